// The text follows Python's formatter (Python/formatter_unicode.c): the format string (the
// field's layout) is read in the same order, the digits come from the same routines (decimal
// digits of the int; for a float PyOS_double_to_string in mode 'f', or mode 'r' with ".0" added
// when the layout has no type and no precision), a leading '-' of the digits is taken as the
// sign, '+' or ' ' stand for the sign of other numbers, and the padding goes left ('>', the
// default for numbers), right ('<') or half left and the rest right ('^'). Layouts using '=',
// 'z', '#', '0'-padding, a grouping character, another type, or a width or precision of more
// than four digits, bools, and conversions other than `!s` without a layout take the general
// road. An exact str field without a layout is left on the stack as it is.
#include "runtime/vm/instructions/number_format.h"

#include <Python.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "runtime/value/object_table.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/py_ref.h"

namespace velmor::vm {
namespace {

struct FieldLayout {
  char fill = ' ';
  char align = '>';
  char sign = '-';
  int width = -1;
  int precision = -1;
  char type = '\0';
};

// Up to four decimal digits at `pos`; false when there are more (left to Python).
bool read_count(std::string_view text, std::size_t& pos, int& out) {
  std::size_t start = pos;
  int n = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    n = n * 10 + (text[pos] - '0');
    ++pos;
  }
  if (pos - start > 4) return false;
  if (pos > start) out = n;
  return true;
}

bool is_align(char c) { return c == '<' || c == '>' || c == '^' || c == '='; }

// The layout when it uses nothing beyond fill, align, sign, width, precision and one type
// character; empty for anything else (which includes every layout Python refuses).
std::optional<FieldLayout> parse_layout(std::string_view text) {
  FieldLayout layout;
  std::size_t pos = 0;
  bool fill_given = false;
  if (text.size() >= 2 && is_align(text[1])) {
    layout.fill = text[0];
    layout.align = text[1];
    fill_given = true;
    pos = 2;
  } else if (!text.empty() && is_align(text[0])) {
    layout.align = text[0];
    pos = 1;
  }
  if (layout.align == '=') return std::nullopt;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-' || text[pos] == ' ')) layout.sign = text[pos++];
  // A leading 0 without a fill asks for zero padding after the sign.
  if (!fill_given && pos < text.size() && text[pos] == '0') return std::nullopt;
  if (!read_count(text, pos, layout.width)) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    if (!read_count(text, pos, layout.precision) || pos == start) return std::nullopt;
  }
  if (text.size() - pos > 1) return std::nullopt;
  if (pos < text.size()) layout.type = text[pos];
  return layout;
}

// Python's digits of the number for this layout: an int's decimal digits, a float's from
// PyOS_double_to_string. False when the type is not one handled here.
class Digits {
 public:
  bool make(Value value, const FieldLayout& layout) {
    if (value.is_int()) {
      if ((layout.type != '\0' && layout.type != 'd') || layout.precision >= 0) return false;
      int_text_.emplace(value.as_int());
      text_ = std::string_view(int_text_->data(), int_text_->size());
      return true;
    }
    char mode = 0;
    int precision = 0;
    int flags = 0;
    if (layout.type == 'f') {
      mode = 'f';
      precision = layout.precision < 0 ? 6 : layout.precision;
    } else if (layout.type == '\0' && layout.precision < 0) {
      mode = 'r';
      flags = Py_DTSF_ADD_DOT_0;
    } else {
      return false;
    }
    float_text_ = PyOS_double_to_string(value.as_float(), mode, precision, flags, nullptr);
    if (!float_text_) return false;
    text_ = float_text_;
    return true;
  }
  ~Digits() {
    if (float_text_) PyMem_Free(float_text_);
  }
  std::string_view text() const { return text_; }
  // PyOS_double_to_string failed: its MemoryError is pending.
  bool failed() const { return !int_text_ && !float_text_ && PyErr_Occurred(); }

 private:
  std::optional<fmt::format_int> int_text_;
  char* float_text_ = nullptr;
  std::string_view text_;
};

// The laid-out text as a new str of ASCII characters.
PyRef lay_out(std::string_view digits, const FieldLayout& layout) {
  char sign = 0;
  if (!digits.empty() && digits[0] == '-') {
    sign = '-';
    digits.remove_prefix(1);
  } else if (layout.sign == '+' || layout.sign == ' ') {
    sign = layout.sign;
  }
  const Py_ssize_t body = static_cast<Py_ssize_t>(digits.size()) + (sign ? 1 : 0);
  const Py_ssize_t padding = layout.width > body ? layout.width - body : 0;
  Py_ssize_t left = padding;
  if (layout.align == '<') left = 0;
  else if (layout.align == '^') left = padding / 2;
  PyRef out = PyRef::steal(PyUnicode_New(body + padding, 127));
  if (!out) return out;
  char* p = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(out.get()));
  std::memset(p, layout.fill, static_cast<std::size_t>(left));
  p += left;
  if (sign) *p++ = sign;
  std::memcpy(p, digits.data(), digits.size());
  p += digits.size();
  std::memset(p, layout.fill, static_cast<std::size_t>(padding - left));
  return out;
}

// The text of an exact ASCII str of at most kLayoutChars characters; empty for anything else.
constexpr std::size_t kLayoutChars = 32;
std::optional<std::string_view> layout_text(PyObject* layout) {
  if (!PyUnicode_CheckExact(layout) || !PyUnicode_IS_ASCII(layout)) return std::nullopt;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(layout);
  if (length > static_cast<Py_ssize_t>(kLayoutChars)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(layout)), static_cast<std::size_t>(length));
}

// The layouts last read, each under the text it was read from: a field's layout is a constant
// of its code, read again at every run of the field. An entry is chosen by the str's address
// and used only when its text is the same, so a str freed and another made at its address
// never gets a stale layout. One table per thread: the module runs without the interpreter lock
// where Python allows it.
struct RememberedLayout {
  uint8_t size = 0;
  bool handled = false;
  bool used = false;
  char text[kLayoutChars];
  FieldLayout layout;
};
constexpr std::size_t kRememberedLayouts = 16;
thread_local RememberedLayout remembered_layouts[kRememberedLayouts];

std::optional<FieldLayout> layout_of(PyObject* object, std::string_view text) {
  RememberedLayout& entry = remembered_layouts[(reinterpret_cast<uintptr_t>(object) >> 4) % kRememberedLayouts];
  if (entry.used && entry.size == text.size() && std::memcmp(entry.text, text.data(), text.size()) == 0)
    return entry.handled ? std::optional<FieldLayout>(entry.layout) : std::nullopt;
  std::optional<FieldLayout> parsed = parse_layout(text);
  entry.used = true;
  entry.size = static_cast<uint8_t>(text.size());
  std::memcpy(entry.text, text.data(), text.size());
  entry.handled = parsed.has_value();
  if (parsed) entry.layout = *parsed;
  return parsed;
}

}  // namespace

std::optional<tl::expected<void, VMError>> format_field_natively(OperandStack& stack, uint32_t flags) {
  const bool has_layout = (flags & 1) != 0;
  const uint32_t conversion = (flags >> 1) & 3;
  if (stack.size() < (has_layout ? 2u : 1u)) return std::nullopt;
  const Value value = stack[stack.size() - (has_layout ? 2 : 1)];
  // An exact str without a layout, as it is or through `!s`, is its own text: the word stays.
  if (value.is(Tag::Handle) && !has_layout && conversion <= 1) {
    // The word holds its object while it is looked at.
    if (PyObject* object = object_table().borrow(value.index()); object && PyUnicode_CheckExact(object))
      return tl::expected<void, VMError>();
    return std::nullopt;
  }
  if (!value.is_int() && !value.is_float()) return std::nullopt;
  // `!s` of an int or a float is its str, which is also its format with an empty layout.
  if (conversion != 0 && !(conversion == 1 && !has_layout)) return std::nullopt;

  FieldLayout layout;
  Value layout_word = kNil;
  if (has_layout) {
    layout_word = stack.back();
    if (!layout_word.is(Tag::Handle)) return std::nullopt;
    // The layout's word holds its str while it is read.
    PyObject* object = object_table().borrow(layout_word.index());
    const std::optional<std::string_view> text = layout_text(object);
    if (!text) return std::nullopt;
    std::optional<FieldLayout> parsed = layout_of(object, *text);
    if (!parsed) return std::nullopt;
    layout = *parsed;
  }
  Digits digits;
  if (!digits.make(value, layout)) {
    if (digits.failed()) PyErr_Clear();  // the general road makes its own answer
    return std::nullopt;
  }
  PyRef text = lay_out(digits.text(), layout);
  if (!text) return tl::expected<void, VMError>(tl::unexpected(pyerr_to_vm_error(PyError::fetch())));
  // The text stored and the layout given back in one visit; the number word owns nothing.
  Value word = kNil;
  {
    ObjectTable::Visit visit(object_table());
    word = handle_value(visit.insert(std::move(text)));
    if (has_layout) visit.release(layout_word.index());
  }
  stack.resize(stack.size() - (has_layout ? 2 : 1));
  stack.push_back(word);
  return tl::expected<void, VMError>();
}

}  // namespace velmor::vm
