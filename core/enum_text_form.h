// The text form of a runtime enum value: a one-line rendering of its variant name and payload,
// the shape in which VM errors, JIT trace operations, worker responses and frozen values reach
// users (error messages, the trace dump). Only the rule lives here; each enum renders its own
// variants with these pieces.
//
//   no payload       Pong
//   unnamed payload  Exit(3), GuardNameValue("x", 5)
//   named fields     CallSelf { num_args: 2 }
//
// Inside payloads: texts quoted with backslash escapes, integers in decimal, floats in their
// shortest round-trip form with ".0" after a whole number, bools as true/false, sequences in
// brackets and pairs in parentheses.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::core {

std::string quoted_text_form(std::string_view text);  // quoted and escaped
std::string int_text_form(int64_t n);
std::string unsigned_text_form(uint64_t n);
std::string float_text_form(double x);
std::string bool_text_form(bool b);

// Items already rendered.
std::string sequence_text_form(const std::vector<std::string>& items);
std::string pair_text_form(std::string_view first, std::string_view second);
std::string tuple_variant_text_form(std::string_view variant, std::initializer_list<std::string> items);
std::string tuple_variant_text_form(std::string_view variant, const std::vector<std::string>& items);
std::string struct_variant_text_form(std::string_view variant,
                                     std::initializer_list<std::pair<std::string_view, std::string>> fields);

}  // namespace velmor::core
