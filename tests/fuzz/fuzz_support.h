// Shared by the fuzz targets: the checks every target makes on an IR it got, and the way a
// target reports a broken invariant (an abort, which libFuzzer and the replay driver both see).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/ir/ir.h"
#include "core/ir/ir_binary.h"
#include "core/ir/ir_json_reader.h"
#include "core/ir/ir_json_writer.h"
#include "core/ir/ir_messages.h"

namespace velmor::fuzz {

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// A node must come back unchanged from the binary encoding and from both JSON layouts.
inline void check_round_trips(const ir::IR& node) {
  const ir::ByteBuffer bytes = ir::encode_ir(node);
  auto decoded = ir::decode_ir(bytes);
  if (!decoded) broken("an encoded IR does not decode");
  if (!(*decoded == node)) broken("an IR changes through the binary encoding");

  for (ir::JsonStyle style : {ir::JsonStyle::Compact, ir::JsonStyle::Pretty}) {
    const std::string text = ir::to_json(node, style);
    auto read = ir::from_json(text);
    // JSON has no form for an infinite or NaN float: the writer puts null in its place, which
    // reads back as something else or not at all. And the reader opens at most 127 containers,
    // fewer than the binary decoder's depth. Everything else must come back.
    if (!read) {
      if (text.find("null") != std::string::npos) continue;
      if (read.error().find(ir::msg::kRecursionLimit) != std::string::npos) continue;
      std::fprintf(stderr, "%s\n%s\n", text.c_str(), read.error().c_str());
      broken("a written IR does not read back from JSON");
    }
    if (!(*read == node) && ir::to_json(*read, style) != text) broken("an IR changes through JSON");
  }
}

}  // namespace velmor::fuzz
