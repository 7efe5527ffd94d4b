// Helpers shared by the IR tests: building node lists from move-only nodes, showing nodes in
// failure messages, and hex byte strings.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/ir/ir.h"
#include "core/ir/ir_debug_text.h"

namespace velmor::ir {

// GoogleTest prints nodes through their debug text.
inline void PrintTo(const IR& node, std::ostream* os) { *os << ir_debug_text(node); }

}  // namespace velmor::ir

namespace velmor::ir::test {

template <class... Nodes>
NodeList nodes(Nodes&&... items) {
  NodeList out;
  out.reserve(sizeof...(items));
  (out.push_back(std::forward<Nodes>(items)), ...);
  return out;
}

inline IR op(IROpCode code, NodeList args, std::uint64_t start = 0, std::uint64_t end = 0) {
  OpNode n;
  n.opcode = code;
  n.args = std::move(args);
  n.start_byte = start;
  n.end_byte = end;
  return make_op(std::move(n));
}

// "09 00 02" -> bytes.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Runs `body` on a thread with a stack of `bytes` (scaled up under AddressSanitizer, whose
// redzones multiply frame sizes), so a test can show that deep work fits a given stack.
inline void run_with_stack(std::size_t bytes, const std::function<void()>& body) {
#if defined(__SANITIZE_ADDRESS__)
  bytes *= 64;
#endif
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace velmor::ir::test
