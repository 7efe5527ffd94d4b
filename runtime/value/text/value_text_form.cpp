/*
 * Turns a value word into text appended to the caller's string. Floats are split off first and
 * laid out by hand from their shortest decimal digits; a tagged word goes through a switch that
 * picks its text by tag, filling in the slot index, number or address where the pattern has room
 * for one. The form that returns a string only wraps the appending one.
 */
#include "runtime/value/text/value_text_form.h"

#include <gmp.h>

#include <cmath>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "core/ir/float_text.h"

namespace velmor::vm {

namespace {

constexpr std::string_view kTrueText = "true";
constexpr std::string_view kFalseText = "false";
constexpr std::string_view kNilText = "nil";
constexpr std::string_view kSymbol = "sym#{}";
constexpr std::string_view kHandle = "pyobj#{}";
constexpr std::string_view kNaN = "NaN";
constexpr std::string_view kStruct = "struct#{}";
constexpr std::string_view kBigInt = "{}n";
constexpr std::string_view kFunction = "vmfunc#{}";
constexpr std::string_view kCanary = "INVALID(canary)";
constexpr std::string_view kClosure = "closure@0x{:x}";
constexpr std::string_view kUnknown = "\?\?\?(0x{:016x})";

constexpr uint64_t kSignBit = uint64_t{1} << 63;
constexpr uint64_t kPayloadMask = (uint64_t{1} << 47) - 1;

}  // namespace

void append_plain_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += kNaN;
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  // -0.0 < 0 is false, so the sign of a zero has to come from signbit.
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  const ir::ShortestDigits s = ir::shortest_digits(d);
  if (s.negative) out += '-';
  const std::string_view digits(s.digits, static_cast<std::size_t>(s.count));
  // 0.05 has digits "5" and exponent -2, so one zero goes between the point and the digits.
  if (s.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-s.exponent - 1), '0');
    out += digits;
    return;
  }
  // Digits before the point: 1500 (digits "15", exponent 3) has four and is padded with two zeros,
  // while 12.5 ("125", exponent 1) is cut after two.
  const auto whole = static_cast<std::size_t>(s.exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    return;
  }
  out += digits.substr(0, whole);
  out += '.';
  out += digits.substr(whole);
}

void append_value_text_form(std::string& out, Value v) {
  if (v.is_float()) {
    append_plain_float(out, v.as_float());
    return;
  }
  // Boxed words print alike with and without the sign bit.
  const Value w{v.bits & ~kSignBit};
  auto emit = [&out]<class T>(fmt::format_string<const T&> pattern, const T& arg) {
    fmt::format_to(std::back_inserter(out), pattern, arg);
  };
  switch (w.tag()) {
    case Tag::Int:
      emit("{}", w.as_int());
      return;
    case Tag::Bool:
      out += w.as_bool() ? kTrueText : kFalseText;
      return;
    case Tag::Nil:
      out += kNilText;
      return;
    case Tag::EnumVariant:
      emit(kSymbol, w.index());
      return;
    case Tag::Handle:
      if (w.payload() & kNaNHandleBit) out += kNaN;
      else emit(kHandle, w.index());
      return;
    case Tag::Struct:
      emit(kStruct, w.index());
      return;
    case Tag::BigInt: {
      std::unique_ptr<char, void (*)(void*)> text(mpz_get_str(nullptr, 10, w.as_bigint()->value), free);
      emit(kBigInt, text.get());
      return;
    }
    case Tag::Function:
      // The marker's own sign bit is clear, so the comparison needs the masked word.
      if (w.bits == kUnboundMarker.bits) out += kCanary;
      else emit(kFunction, w.index());
      return;
    case Tag::Closure:
      emit(kClosure, w.payload() & kPayloadMask);
      return;
    default:
      // Prints the original word, sign bit included.
      emit(kUnknown, v.bits);
      return;
  }
}

std::string value_text_form(Value v) {
  std::string out;
  append_value_text_form(out, v);
  return out;
}

}  // namespace velmor::vm
