// Helpers for the pure compiler's construct tests: IR builders, programs from source text,
// readable listings of code and constants, and compile-or-fail wrappers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ir/ir.h"
#include "engine/compiler/pure_compiler.h"

namespace velmor::engine::testing {

ir::IR op(ir::IROpCode code, ir::NodeList args = {});
ir::IR op_kw(ir::IROpCode code, ir::NodeList args, ir::KwargsMap kwargs);

using Kw = std::pair<std::string, ir::IR>;
template <class... T>
ir::KwargsMap kwargs(T&&... items) {
  ir::KwargsMap map;
  (ir::set_kwarg(map, std::move(items.first), std::move(items.second)), ...);
  return map;
}

template <class... T>
ir::NodeList nodes(T&&... items) {
  ir::NodeList l;
  (l.push_back(std::forward<T>(items)), ...);
  return l;
}
template <class... T>
ir::IR program(T&&... items) {
  return ir::make_program(nodes(std::forward<T>(items)...));
}
template <class... T>
ir::IR tuple(T&&... items) {
  return ir::make_tuple(nodes(std::forward<T>(items)...));
}
template <class... T>
ir::IR list(T&&... items) {
  return ir::make_list(nodes(std::forward<T>(items)...));
}
template <class... T>
ir::IR block(T&&... items) {
  return op(ir::IROpCode::OpBlock, nodes(std::forward<T>(items)...));
}
inline ir::IR ref(const char* name) { return ir::make_ref(name); }
inline ir::IR str(const char* text) { return ir::make_string(text); }
ir::IR call(ir::IR callee, ir::NodeList args = {}, ir::KwargsMap kwargs = {}, bool tail = false);
// `name = value` as the transforms write it.
ir::IR assign(const char* name, ir::IR value);

// The IR of a source text (parse and transform); fails the test on a syntax or transform error.
ir::IR parse_program(std::string_view source);

// "LoadConst 0\nHalt 0\n": one line per instruction.
std::string listing(const PureCodeObject& code);
// Constants separated by " | ": ints, floats, 'strings', b'bytes', true, nil, big n, fn#k,
// tuples (a, b) and lists [a, b].
std::string describe(PureValue v);
std::string constants(const PureCodeObject& code);
std::string describe_pattern(const PurePattern& p, const PureCodeObject& code);

// The whole output; fails the test (and returns an empty output) on a compile error.
PureCompileOutput compile_program_ok(const ir::IR& prog);
PureCodeObject compile_ok(const ir::IR& prog);
// The printed error ("Kind: message"); fails the test when the compilation succeeds.
std::string compile_error_text(const ir::IR& prog);

}  // namespace velmor::engine::testing
