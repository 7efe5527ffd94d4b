// The plugin-side toolkit. The depth counter, the display path and the message slot are per
// thread, so nothing here takes a lock. Container elements are read under the container's shared
// borrow, each with a reference held until its text is made. The display recurses once per
// nesting level and never deeper than the depth limit.
#include "plugins/kit/plugin_kit.h"

#include <gmp.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <memory>

#include "core/ir/utf8.h"
#include "engine/cells/number_cells.h"
#include "engine/collections/pure_dict.h"
#include "engine/collections/pure_set.h"
#include "engine/heap_object.h"
#include "engine/plugin/plugin_object.h"
#include "engine/pure_cells.h"
#include "plugins/kit/plugin_messages.h"

namespace velmor::plugins {

using engine::PureRef;
using engine::PureTag;

namespace {

// Levels of display now active on this thread. Scalars count too, so it can exceed the length of
// `display_path`, which holds containers only.
thread_local uint64_t display_depth = 0;
// The cells of the containers being displayed, outermost first: a container met again on its
// own path is a cycle and shows the depth marker. Never longer than the depth limit.
thread_local std::vector<const void*> display_path;
// Backs the message pointer of the latest formatted error on this thread; the next formatted error
// overwrites it.
thread_local std::string error_slot;

// The cell of a list, dict, set or tuple; null for every other value.
const void* container_cell(PureValue v) {
  // A float carries no tag, so this test has to come before `tag()`. The other functions that
  // switch on a tag keep the same order.
  if (v.is_float()) return nullptr;
  switch (v.tag()) {
    case PureTag::List: return v.as_list();
    case PureTag::Dict: return v.as_dict();
    case PureTag::Set: return v.as_set();
    case PureTag::Tuple: return v.as_tuple();
    default: return nullptr;
  }
}

bool on_display_path(const void* cell) {
  return std::find(display_path.begin(), display_path.end(), cell) != display_path.end();
}

// One level of the display: the depth counted and, for a container, its cell on the path, both
// given back on every return.
struct DepthScope {
  explicit DepthScope(const void* cell) : cell_(cell) {
    if (cell_) display_path.push_back(cell_);
    ++display_depth;
  }
  ~DepthScope() {
    if (display_depth > 0) --display_depth;
    if (cell_ && !display_path.empty()) display_path.pop_back();
  }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  const void* cell_;
};

std::string join_with_comma(const std::vector<PureRef>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += pure_value_element_repr(items[i].get());
  }
  return out;
}

// Takes a reference to every item so the list can be shown after its borrow has ended. Without the
// copy, the borrow would be held through the whole recursion into the elements.
std::vector<PureRef> snapshot(const std::vector<PureRef>& items) {
  std::vector<PureRef> out;
  out.reserve(items.size());
  for (const PureRef& item : items) out.push_back(PureRef::share(item.get()));
  return out;
}

// The kind must be confirmed before each cast, since the heap pointer alone does not say which
// object it leads to. A kind not handled here shows as "<extended>".
std::string heap_display(PureValue v) {
  const engine::HeapObject* h = v.as_heap();
  if (h->is_module()) return fmt::format(msg::kModule, reinterpret_cast<const engine::ModuleObject*>(h)->name);
  if (h->is(engine::HeapKind::Union)) return reinterpret_cast<const engine::UnionObject*>(h)->name;
  if (h->is(engine::HeapKind::Meta)) return "<META>";
  if (h->is(engine::HeapKind::PluginObject))
    return fmt::format(msg::kPluginObject, reinterpret_cast<const engine::PluginObject*>(h)->handle);
  if (h->is(engine::HeapKind::Complex)) {
    const auto* c = reinterpret_cast<const engine::ComplexObject*>(h);
    return pure_complex_repr(c->re, c->im);
  }
  return "<extended>";
}

std::string display_by_table(PureValue v) {
  if (v.is_float()) return pure_float_repr(v.as_float());
  switch (v.tag()) {
    case PureTag::Int: return fmt::format("{}", v.as_int());
    case PureTag::Bool: return v.as_bool() ? "True" : "False";
    case PureTag::Nil: return "None";
    case PureTag::Function: return "<function>";
    case PureTag::Struct: return "<struct>";
    case PureTag::BigInt: return bigint_decimal_text(v);
    case PureTag::FuncIndex: return fmt::format(msg::kFunctionIndex, v.index());
    case PureTag::Str: return v.as_str()->text;
    case PureTag::List: {
      std::vector<PureRef> items;
      {
        // The braces end the borrow as soon as the snapshot is made, before any element is
        // displayed. The dict and set cases do the same.
        engine::ReadBorrow borrow(v.as_list()->borrow);
        items = snapshot(v.as_list()->items);
      }
      return "[" + join_with_comma(items) + "]";
    }
    case PureTag::Dict: {
      std::vector<std::pair<PureRef, PureRef>> entries;
      {
        engine::ReadBorrow borrow(v.as_dict()->borrow);
        // Keys are stored as hash keys and turned back into values, and that new reference is
        // adopted; the mapped value already belongs to the dict, so it is shared. Swapping the two
        // would leak the key or release the value once too often.
        for (const auto& entry : v.as_dict()->dict)
          entries.emplace_back(PureRef::adopt(engine::hash_key_to_value(entry.first)), PureRef::share(entry.second.get()));
      }
      std::string out = "{";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out += pure_value_element_repr(entries[i].first.get());
        out += ": ";
        out += pure_value_element_repr(entries[i].second.get());
      }
      return out + "}";
    }
    case PureTag::Tuple: {
      const std::vector<PureRef>& items = v.as_tuple()->items;
      // A tuple of one gets a trailing comma, "(1,)", so it cannot be mistaken for a value in
      // parentheses.
      if (items.size() == 1) return "(" + pure_value_element_repr(items[0].get()) + ",)";
      return "(" + join_with_comma(items) + ")";
    }
    case PureTag::Set: {
      std::vector<PureRef> items;
      {
        engine::ReadBorrow borrow(v.as_set()->borrow);
        for (const engine::HashKey& key : v.as_set()->set) items.push_back(PureRef::adopt(engine::hash_key_to_value(key)));
      }
      // The empty set needs its own text because "{}" is what an empty dict shows.
      if (items.empty()) return "set()";
      return "{" + join_with_comma(items) + "}";
    }
    case PureTag::Bytes: return "b'" + pure_bytes_display(v.as_bytes()->data) + "'";
    case PureTag::TypeRef: return fmt::format(msg::kTypeRef, static_cast<uint32_t>(v.payload()));
    case PureTag::Heap: return heap_display(v);
    default: return fmt::format(msg::kOtherWord, v.bits);
  }
}

// The shortest digits that read back as `d` (finite, not zero-signed specially), in scientific
// form: the digits without a point and the decimal exponent of the first one.
std::pair<std::string, int> shortest_digits(double d) {
  char buffer[64];
  // Without a precision argument `to_chars` gives the shortest text that reads back as the same
  // double. 1234.5 becomes "1.2345e+03", which is returned as the digits "12345" and the exponent
  // 3. The sign is removed here and added by the caller.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(d), std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // `from_chars` does not accept a leading plus sign, though it does accept a minus.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  return {digits, exponent};
}

}  // namespace

std::string pure_float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Taken from the sign bit and not from a comparison, so negative zero shows as "-0.0".
  const std::string sign = std::signbit(d) ? "-" : "";
  if (d == 0) return sign + "0.0";
  auto [digits, x] = shortest_digits(d);
  // Exponents from -4 to 15 are written out in full and others in scientific form: 0.0001 stays
  // "0.0001", 0.00001 becomes "1e-05", and 1e16 becomes "1e+16". The exponent has at least two
  // digits.
  if (x < -4 || x > 15) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    return fmt::format("{}{}e{}{:02}", sign, mantissa, x < 0 ? "-" : "+", x < 0 ? -x : x);
  }
  std::string out;
  // The point goes before, after or inside the digits. For 0.05, x is -2 and one zero is inserted:
  // "0.05". For 100, the digits "1" with x = 2 get two zeros and ".0". For 1234.5, x = 3 puts the
  // point after four digits.
  if (x < 0) {
    out = "0." + std::string(static_cast<size_t>(-x - 1), '0') + digits;
  } else if (static_cast<size_t>(x) + 1 >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(x) + 1 - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<size_t>(x) + 1) + "." + digits.substr(static_cast<size_t>(x) + 1);
  }
  return sign + out;
}

std::string pure_complex_repr(double re, double im) {
  const std::string imag = pure_float_repr(std::fabs(im));
  // The sign is kept apart from the digits so that it can stand between the two parts; a NaN is
  // always shown with plus. A real part of positive zero is left out, so 0 and 2 give "2.0j",
  // while 1 and -2 give "(1.0-2.0j)".
  const bool negative = std::signbit(im) && !std::isnan(im);
  const char* sign = negative ? "-" : "+";
  if (re == 0 && !std::signbit(re)) return negative ? "-" + imag + "j" : imag + "j";
  return fmt::format("({}{}{}j)", pure_float_repr(re), sign, imag);
}

std::string pure_bytes_display(std::string_view bytes) {
  std::string out;
  // The byte must be unsigned here, or values from 0x80 up could turn negative and format wrongly.
  // Bytes 32 to 126 appear as they are and others as two hex digits, so 41 0A shows as "A\x0a".
  for (unsigned char b : bytes) {
    if (b >= 32 && b <= 126) out.push_back(static_cast<char>(b));
    else out += fmt::format("\\x{:02x}", b);
  }
  return out;
}

std::string bigint_decimal_text(PureValue big) {
  const BigIntCell* cell = big.as_bigint();
  // Given a null buffer, GMP allocates the text with its own allocation function, which is
  // `malloc` by default; `std::free` matches it only as long as nobody installs another allocator
  // in GMP.
  std::unique_ptr<char, void (*)(void*)> text(mpz_get_str(nullptr, 10, cell->value), std::free);
  return text ? std::string(text.get()) : std::string("0");
}

// Entry point of the display and of each nested step, reached again through
// `pure_value_element_repr`. Both checks must come before the scope is made, because the scope
// puts this very cell on the path and the value would then look like a cycle. A list that appears
// twice side by side is shown both times, since its cell leaves the path after the first.
std::string pure_value_display(PureValue v) {
  if (display_depth >= DISPLAY_DEPTH_LIMIT) return std::string(msg::kDepthMarker);
  const void* cell = container_cell(v);
  if (cell && on_display_path(cell)) return std::string(msg::kDepthMarker);
  DepthScope depth(cell);
  return display_by_table(v);
}

// The form a value takes inside a container. Strings are quoted, with backslash and quote escaped,
// so that ["a, b"] and ["a", "b"] stay distinct, whereas a string displayed on its own is bare
// text. A union also shows its variants here.
std::string pure_value_element_repr(PureValue v) {
  if (!v.is_float() && v.tag() == PureTag::Str) {
    std::string out = "'";
    for (char c : v.as_str()->text) {
      if (c == '\\') out += "\\\\";
      else if (c == '\'') out += "\\'";
      else out.push_back(c);
    }
    return out + "'";
  }
  if (!v.is_float() && v.tag() == PureTag::Heap && v.as_heap()->is(engine::HeapKind::Union)) {
    const auto* u = reinterpret_cast<const engine::UnionObject*>(v.as_heap());
    if (u->variants.empty()) return fmt::format(msg::kUnion, u->name);
    return fmt::format(msg::kUnionParams, u->name, fmt::join(u->variants, ", "));
  }
  return pure_value_display(v);
}

// Numbers are false when zero and text, bytes and containers when empty. NaN is true because it
// compares unequal to 0.0. Lists, dicts and sets are looked at under their shared borrow, and tags
// not listed count as true.
bool pure_truthy(PureValue v) {
  if (v.is_float()) return v.as_float() != 0.0;
  switch (v.tag()) {
    case PureTag::Int: return v.as_int() != 0;
    case PureTag::Bool: return v.as_bool();
    case PureTag::Nil: return false;
    case PureTag::BigInt: return mpz_sgn(v.as_bigint()->value) != 0;
    case PureTag::Str: return !v.as_str()->text.empty();
    case PureTag::Bytes: return !v.as_bytes()->data.empty();
    case PureTag::List: {
      engine::ReadBorrow borrow(v.as_list()->borrow);
      return !v.as_list()->items.empty();
    }
    case PureTag::Tuple: return !v.as_tuple()->items.empty();
    case PureTag::Dict: {
      engine::ReadBorrow borrow(v.as_dict()->borrow);
      return !v.as_dict()->dict.empty();
    }
    case PureTag::Set: {
      engine::ReadBorrow borrow(v.as_set()->borrow);
      return !v.as_set()->set.empty();
    }
    default: return true;
  }
}

// The returned pointer stays valid until the next call on the same thread, so it must be used or
// copied before then. Zero bytes become '?' because a reader of a C string would stop at the first
// one and lose the rest of the message.
const char* plugin_error_message(std::string_view text) {
  std::string copy(text);
  for (char& c : copy)
    if (c == '\0') c = '?';
  error_slot = std::move(copy);
  return error_slot.c_str();
}

PluginResult nil_result() { return {engine::kPureNil.bits, engine::PLUGIN_OK, 0, nullptr}; }
PluginResult scalar_result(PureValue v) { return {v.bits, engine::PLUGIN_OK, 0, nullptr}; }
// The flag distinguishes a word made by a host builder from a plain scalar, and the next
// function's flag marks the word as an object handle. Without the flag, a handle of 3 would be
// taken for a value word.
PluginResult built_result(uint64_t word) { return {word, engine::PLUGIN_OK, engine::PLUGIN_RESULT_HOST_BUILT, nullptr}; }
PluginResult object_result(uint64_t handle) { return {handle, engine::PLUGIN_OK, engine::PLUGIN_RESULT_OBJECT, nullptr}; }
// Keeps the pointer as it is, so `message` must outlive the result; texts made at run time go
// through `formatted_error`.
PluginResult static_error(const char* message) { return {0, 1, 0, message}; }
PluginResult formatted_error(std::string_view text) { return {0, 1, 0, plugin_error_message(text)}; }

PluginResult unexpected_keyword_result(std::string_view function, std::string_view name) {
  return formatted_error(fmt::format(msg::kUnexpectedKeyword, function, name));
}

PluginResult multiple_values_result(std::string_view function, std::string_view name) {
  return formatted_error(fmt::format(msg::kMultipleValues, function, name));
}

// Pairs each name with its value in the order given. A null array or a count of zero gives an
// empty list, which callers read as no keywords. A null or invalid UTF-8 name becomes empty but
// keeps its entry, so the caller still sees that a keyword was passed.
Keywords gather_keywords(const char* const* names, const uint64_t* values, uint64_t count) {
  Keywords out;
  if (!names || !values || count == 0) return out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    std::string_view name = names[i] ? std::string_view(names[i]) : std::string_view();
    out.emplace_back(ir::is_valid_utf8(name) ? std::string(name) : std::string(), PureValue{values[i]});
  }
  return out;
}

// Takes the number as a parameter so the caller reads `errno` right after the failing call, before
// anything else can change it.
std::string os_error_text(int error_number) {
  return fmt::format(msg::kOsError, std::strerror(error_number), error_number);
}

// Writes straight to the descriptor and returns 0 or an errno value. After a short write it goes
// on with the remainder, and after an interrupted call it tries again. A call that writes nothing
// is reported as EIO, since repeating it could loop forever. On failure part of the text may
// already be out.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size() > 0x7FFFFFFF ? 0x7FFFFFFF : text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace velmor::plugins
