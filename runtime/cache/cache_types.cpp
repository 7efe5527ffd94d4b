// CacheType, its iterator, CacheKey and CacheEntry.
#include "runtime/cache/cache_types.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>

#include "runtime/cache/cache_messages.h"
#include "runtime/module_registration.h"

namespace velmor::cache {

namespace {

// Each `__iter__` call makes a fresh iterator, so nested loops keep separate places. `position` is
// the index of the next entry of kCacheTypes; the flag guards it because `__next__` changes it.
struct PyCacheTypeIterator {
  uint64_t position = 0;
  AccessFlag flag;
};

// These words go into the material that key_string has signed as well as into the CacheKey repr,
// so a new spelling here changes what each key string is computed from.
std::string_view flag_text(bool b) { return b ? "true" : "false"; }

// Reads one attribute of the host package that must be a str.
std::string str_attribute(py::handle module, const char* name) {
  py::object value = module.attr(name);
  if (!PyUnicode_Check(value.ptr())) raise_argument_type(value, "str", name);
  return text_of(value);
}

}  // namespace

// These words are stored data: they are part of the key string, and disk_cache.cpp writes them
// into its records and turns them back with parse_cache_type. Changing one cuts the cache off from
// what is already stored.
std::string_view cache_type_value(CacheType type) {
  switch (type) {
    case CacheType::Source: return "source";
    case CacheType::Ast: return "ast";
    case CacheType::Bytecode: return "bytecode";
    case CacheType::Result: return "result";
  }
  return "source";
}

std::string_view cache_type_short(CacheType type) {
  switch (type) {
    case CacheType::Source: return "Source";
    case CacheType::Ast: return "Ast";
    case CacheType::Bytecode: return "Bytecode";
    case CacheType::Result: return "Result";
  }
  return "Source";
}

py::object cache_type_object(CacheType type) {
  // Made once and kept for the life of the process (never released at exit).
  static std::array<py::object*, 4> members{};
  // The enumerators start at 1, so Source (1) uses slot 0 and Result (4) slot 3. A fifth
  // enumerator needs a longer array here, or this index runs past the end.
  py::object*& slot = members[static_cast<size_t>(type) - 1];
  // The object sits behind a plain pointer so that no static destructor drops a Python reference
  // after the interpreter has shut down. Handing out the same object each time lets Python code
  // compare members with `is`.
  if (!slot) slot = new py::object(py::cast(PyCacheType{type}));
  return *slot;
}

CacheType cache_type_argument(py::handle value, const char* param) {
  if (!py::isinstance<PyCacheType>(value)) raise_argument_type(value, "CacheType", param);
  return value.cast<PyCacheType&>().type;
}

// Joins the host package's language id, version and build date with all five fields of the key,
// has the host sign that text, and puts the type word before the signature. A field added to
// CacheKeyData must join the material too, or two keys that differ just in that field would get
// the same string.
std::string key_string(const CacheKeyData& key) {
  py::module_ version = py::module_::import("velmor._version");
  const std::string lang = str_attribute(version, "__lang_id__");
  const std::string number = str_attribute(version, "__version__");
  // The build date may be None; a fixed text from cache_messages.h then takes its place, so the
  // material keeps its shape.
  py::object date = version.attr("_get_build_date")();
  std::string build_date(msg::kNoBuildDate);
  if (!date.is_none()) {
    if (!PyUnicode_Check(date.ptr())) raise_argument_type(date, "str", "_get_build_date");
    build_date = text_of(date);
  }
  const std::string material = fmt::format(msg::kMaterial, lang, number, build_date, key.content,
                                           cache_type_value(key.type), flag_text(key.optimize),
                                           flag_text(key.tco_enabled), key.module_policy_hash);
  py::object signature = py::module_::import("velmor.utils").attr("compute_signature")(py::str(material));
  if (!PyUnicode_Check(signature.ptr())) raise_argument_type(signature, "str", "compute_signature");
  return fmt::format(msg::kKeyString, cache_type_value(key.type), text_of(signature));
}

// The reference points into the Python object, so it is valid for as long as the caller keeps that
// object alive. No access flag is taken here; key_string_of adds one for the length of its call.
PyCacheKey& cache_key_argument(py::handle value, const char* param) {
  if (!py::isinstance<PyCacheKey>(value)) raise_argument_type(value, "CacheKey", param);
  return value.cast<PyCacheKey&>();
}

std::string key_string_of(py::handle key, const char* param) {
  PyCacheKey& k = cache_key_argument(key, param);
  // key_string runs Python code, which could try to change this same key meanwhile. With the
  // shared access held, such a setter is refused instead of altering fields that are being
  // formatted, while other reads still go through.
  SharedAccess use(k.flag);
  return key_string(k.data);
}

py::object make_cache_key(CacheKeyData data) { return py::cast(PyCacheKey{std::move(data), {}}); }

// The parameters run key, value, metadata, type, but the struct's fields run key, value, type,
// metadata, and the aggregate follows the fields. Metadata is stored without the dict check that
// the Python constructor makes, so passing a dict is up to the caller.
py::object make_cache_entry(std::string key, py::object value, py::object metadata, CacheType type) {
  return py::cast(PyCacheEntry{std::move(key), std::move(value), type, std::move(metadata), {}});
}

bool is_cache_entry(py::handle object) { return py::isinstance<PyCacheEntry>(object); }

std::string shortened_quoted(std::string_view text) {
  // With 29 ASCII bytes followed by a two-byte character, index 30 holds that character's second
  // byte, so the cut moves back to 29 and the character is left out whole. Text of 30 bytes or
  // fewer is kept in full.
  size_t cut = std::min<size_t>(text.size(), 30);
  // Back up to the start of a character: continuation bytes are 10xxxxxx.
  if (cut < text.size()) {
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out = "\"";
  for (size_t i = 0; i < cut;) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0x41 means one byte, 0xC3 two, 0xE2 three, 0xF0 four. For C3
    // A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives code point 0xE9.
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len && i + k < cut; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(text.substr(i, std::min(len, cut - i)));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

// CacheType's members, its four instances among them.
void define_cache_type_members(py::class_<PyCacheType>& type_cls) {
  type_cls.def_property_readonly("value", [](const PyCacheType& t) { return std::string(cache_type_value(t.type)); })
      .def("__repr__",
           [](const PyCacheType& t) {
             std::string upper(cache_type_value(t.type));
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return "CacheType." + upper;
           })
      .def("__str__", [](const PyCacheType& t) { return std::string(cache_type_value(t.type)); })
      .def("__int__", [](const PyCacheType& t) { return static_cast<int>(t.type); })
      .def("__hash__", [](const PyCacheType& t) { return static_cast<int>(t.type); })
      .def("__iter__", [](const PyCacheType&) { return PyCacheTypeIterator{}; });
  // One lambda serves all six operators, told apart by the captured name. For an operand of
  // another type it returns NotImplemented, so Python tries the other side and `==` then falls
  // back to identity: a member compared with the str "ast" gives False.
  for (const char* op : {"__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__"}) {
    const std::string name = op;
    type_cls.def(op, [name](const PyCacheType& a, py::handle b) -> py::object {
      if (!py::isinstance<PyCacheType>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
      const CacheType other = b.cast<PyCacheType&>().type;
      if (name == "__eq__") return py::bool_(a.type == other);
      if (name == "__ne__") return py::bool_(a.type != other);
      return py::bool_(false);
    });
  }
  for (CacheType t : kCacheTypes) {
    std::string upper(cache_type_value(t));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    type_cls.attr(upper.c_str()) = cache_type_object(t);
  }
}

// Every property of these classes refuses `del` with the one text they share (the builtin
// property's own text names the class).
template <class T>
void refuse_deletion(py::class_<T>& cls, std::initializer_list<const char*> names) {
  // A property cannot be given a deleter in place, so each one is rebuilt from its old getter,
  // setter and docstring plus the shared deleter. The properties must therefore be defined before
  // this runs.
  py::handle property = reinterpret_cast<PyObject*>(&PyProperty_Type);
  py::cpp_function deleter([](py::handle) { throw py::attribute_error(msg::kNoDeleter); });
  for (const char* name : names) {
    py::object old = cls.attr("__dict__")[name];
    cls.attr(name) = property(old.attr("fget"), old.attr("fset"), deleter, old.attr("__doc__"));
  }
}

// The constructor and the setters check an argument before storing anything, and a setter takes
// its exclusive access after that check, so a refused value leaves both the key and its flag as
// they were.
void define_cache_key_members(py::class_<PyCacheKey>& cls) {
  cls.def(py::init([](py::handle content, py::handle type, py::handle optimize, py::handle tco, py::handle policy) {
             CacheKeyData d;
             d.content = str_argument(content, "content");
             d.type = cache_type_argument(type, "cache_type");
             d.optimize = bool_argument(optimize, "optimize");
             d.tco_enabled = bool_argument(tco, "tco_enabled");
             d.module_policy_hash = policy.ptr() ? str_argument(policy, "module_policy_hash") : std::string();
             return PyCacheKey{std::move(d), {}};
           }),
           py::arg("content"), py::arg("cache_type"), py::arg("optimize") = true, py::arg("tco_enabled") = true,
           py::arg("module_policy_hash") = py::str(""))
      .def_property(
          "content", [](const PyCacheKey& k) { SharedAccess use(k.flag); return k.data.content; },
          [](PyCacheKey& k, py::handle v) { std::string s = str_argument(v, "content"); ExclusiveAccess use(k.flag); k.data.content = std::move(s); })
      .def_property(
          "cache_type", [](const PyCacheKey& k) { SharedAccess use(k.flag); return cache_type_object(k.data.type); },
          [](PyCacheKey& k, py::handle v) { CacheType t = cache_type_argument(v, "cache_type"); ExclusiveAccess use(k.flag); k.data.type = t; })
      .def_property(
          "optimize", [](const PyCacheKey& k) { SharedAccess use(k.flag); return k.data.optimize; },
          [](PyCacheKey& k, py::handle v) { bool b = bool_argument(v, "optimize"); ExclusiveAccess use(k.flag); k.data.optimize = b; })
      .def_property(
          "tco_enabled", [](const PyCacheKey& k) { SharedAccess use(k.flag); return k.data.tco_enabled; },
          [](PyCacheKey& k, py::handle v) { bool b = bool_argument(v, "tco_enabled"); ExclusiveAccess use(k.flag); k.data.tco_enabled = b; })
      .def_property(
          "module_policy_hash", [](const PyCacheKey& k) { SharedAccess use(k.flag); return k.data.module_policy_hash; },
          [](PyCacheKey& k, py::handle v) { std::string s = str_argument(v, "module_policy_hash"); ExclusiveAccess use(k.flag); k.data.module_policy_hash = std::move(s); })
      .def("to_string", [](const PyCacheKey& k) { SharedAccess use(k.flag); return key_string(k.data); }, msg::kToStringDoc)
      .def("__repr__", [](const PyCacheKey& k) {
        SharedAccess use(k.flag);
        // The module policy hash is not shown, so two keys with the same repr can still have
        // different key strings.
        return fmt::format(msg::kCacheKeyRepr, shortened_quoted(k.data.content), cache_type_short(k.data.type),
                           flag_text(k.data.optimize), flag_text(k.data.tco_enabled));
      });
  refuse_deletion(cls, {"content", "cache_type", "optimize", "tco_enabled", "module_policy_hash"});
}

void define_cache_entry_members(py::class_<PyCacheEntry>& cls) {
  cls.def(py::init([](py::handle key, py::object value, py::handle type, py::handle metadata) {
             // None as metadata becomes a new empty dict here, whereas the metadata setter passes
             // `none_allowed` as false and refuses None.
             return PyCacheEntry{str_argument(key, "key"), std::move(value), cache_type_argument(type, "cache_type"),
                                 dict_argument(metadata, "metadata"), {}};
           }),
           py::arg("key"), py::arg("value"), py::arg("cache_type"), py::arg("metadata") = py::none())
      .def_property(
          "key", [](const PyCacheEntry& e) { SharedAccess use(e.flag); return e.key; },
          [](PyCacheEntry& e, py::handle v) { std::string s = str_argument(v, "key"); ExclusiveAccess use(e.flag); e.key = std::move(s); })
      .def_property(
          "value", [](const PyCacheEntry& e) { SharedAccess use(e.flag); return e.value; },
          [](PyCacheEntry& e, py::object v) { ExclusiveAccess use(e.flag); e.value = std::move(v); })
      .def_property(
          "cache_type", [](const PyCacheEntry& e) { SharedAccess use(e.flag); return cache_type_object(e.type); },
          [](PyCacheEntry& e, py::handle v) { CacheType t = cache_type_argument(v, "cache_type"); ExclusiveAccess use(e.flag); e.type = t; })
      .def_property(
          "metadata", [](const PyCacheEntry& e) { SharedAccess use(e.flag); return e.metadata; },
          [](PyCacheEntry& e, py::handle v) { py::dict d = dict_argument(v, "metadata", false); ExclusiveAccess use(e.flag); e.metadata = std::move(d); })
      .def("__repr__", [](const PyCacheEntry& e) {
        SharedAccess use(e.flag);
        return fmt::format(msg::kCacheEntryRepr, shortened_quoted(e.key), cache_type_short(e.type));
      });
  refuse_deletion(cls, {"key", "value", "cache_type", "metadata"});
}

}  // namespace

void register_cache_types(py::module_& m) {
  // The members of each class are defined at its first use (see module_registration.h).
  py::class_<PyCacheType> type_cls(m, "CacheType", msg::kCacheTypeDoc);
  define_members_on_first_use(type_cls, define_cache_type_members);
  use_bare_class_name(m, "CacheType");

  py::class_<PyCacheTypeIterator> iterator_cls(m, "CacheTypeIterator", msg::kCacheTypeIteratorDoc);
  define_members_on_first_use(iterator_cls, +[](py::class_<PyCacheTypeIterator>& cls) {
    cls.def("__iter__", [](py::object self) { return self; }).def("__next__", [](PyCacheTypeIterator& it) {
      ExclusiveAccess use(it.flag);
      // The position moves on before the test: positions 0 to 3 give the four members, and each
      // later call stops again. The exclusive access is released as the exception unwinds.
      const uint64_t position = it.position++;
      if (position >= 4) throw py::stop_iteration();
      return cache_type_object(kCacheTypes[position]);
    });
  });
  use_bare_class_name(m, "CacheTypeIterator");

  py::class_<PyCacheKey> key_cls(m, "CacheKey", msg::kCacheKeyDoc);
  define_members_on_first_use(key_cls, define_cache_key_members);
  use_bare_class_name(m, "CacheKey");
  split_class_doc(m, "CacheKey");

  py::class_<PyCacheEntry> entry_cls(m, "CacheEntry", msg::kCacheEntryDoc);
  define_members_on_first_use(entry_cls, define_cache_entry_members);
  use_bare_class_name(m, "CacheEntry");
  split_class_doc(m, "CacheEntry");
}

}  // namespace velmor::cache
