// The one entry of the flow lints: a lint graph for the module and for every function body, the
// flow analyses over each, then the redundant else and elif lint over the whole tree. Works on
// a tree the caller has parsed; parses nothing, reads no settings, keeps nothing between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <tree_sitter/api.h>

#include "tools/lint_cfg/flow_diagnostic.h"

namespace velmor::lint_cfg {

// The module's W310, W311 and W312, then each function's in pre-order, then every W313. The
// error is an internal one of the analyses, which a graph built from a tree never reaches.
tl::expected<std::vector<FlowDiagnostic>, std::string> cfg_lints(TSNode root, std::string_view source);

}  // namespace velmor::lint_cfg
