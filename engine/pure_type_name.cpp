// Type names of PureValue words, as users see them in messages.
#include "engine/heap_object.h"
#include "engine/pure_value.h"

namespace velmor::engine {

// A float word has no tag to read, so is_float() must come before tag(). The tag settles every
// name except that of a Heap word, where the switch breaks and the cell itself is read, so v must
// still refer to a live object.
std::string_view pure_type_name(PureValue v) {
  if (v.is_float()) return "float";
  switch (v.tag()) {
    case PureTag::Int:
    case PureTag::BigInt: return "int";
    case PureTag::Bool: return "bool";
    case PureTag::Nil: return "NoneType";
    case PureTag::Enum: return "enum";
    case PureTag::Function:
    case PureTag::FuncIndex: return "function";
    case PureTag::Struct: return "struct";
    case PureTag::Str: return "str";
    case PureTag::List: return "list";
    case PureTag::Dict: return "dict";
    case PureTag::Tuple: return "tuple";
    case PureTag::Set: return "set";
    case PureTag::Bytes: return "bytes";
    case PureTag::TypeRef: return "type";
    case PureTag::Heap: break;
  }
  const HeapObject* h = v.as_heap();
  // The switch below has no case for modules, so they must be answered here.
  if (h->is_module()) return "module";
  switch (h->kind_word - kHeapKindBase) {
    case static_cast<uint64_t>(HeapKind::Type): return "type";
    case static_cast<uint64_t>(HeapKind::Union): return "union";
    case static_cast<uint64_t>(HeapKind::Meta): return "meta";
    case static_cast<uint64_t>(HeapKind::Complex): return "complex";
    default: return "extended";  // PluginObject, Extension and every kind from 6 up
  }
}

}  // namespace velmor::engine
