// Function traces of several recorded calls. One call of a function records one path through
// its body: the branches it did not take are guards that leave the compiled code. A recursive
// function needs at least two paths (the recursive case and the base case), so the VM records
// a hot function more than once and merges the paths here into one trace whose branches taken
// both ways are real conditional branches again.
//
// A path is mergeable when its pcs never go backwards (a function body without loops), except,
// in a loop pass, right after the Jump back to the head of an inner loop. The
// merged trace lists every recorded instruction once, in pc order, with explicit jumps wherever
// a path does not simply fall through to the next listed instruction. Paths that disagree on
// an instruction (another op kind, another slot type, another scope slot) do not merge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/jit/trace.h"

namespace velmor::jit {

// One function trace of all the recorded paths (calls) of one function, in the order they were
// recorded. The error text says why they do not merge.
tl::expected<Trace, std::string> merge_function_paths(const std::vector<Trace>& paths);

// The same for a loop: one trace of its recorded passes (each from the head to the LoopBack
// that closes it), whose branches taken both ways are real branches. A loop grows this way
// from the side exits of its compiled code (trace trees): the pass that left by a guard is
// recorded again down the other way and joins the passes known.
tl::expected<Trace, std::string> merge_loop_passes(const std::vector<Trace>& passes);

// Whether a merged function trace still has a branch taken one way only (a guard).
bool has_one_sided_branch(const Trace& trace);

// Whether a recorded loop pass went round a loop inside it (a Jump back to a pc at or before
// its own): such a pass is compiled only as merged, where the inner loop is a loop of blocks.
bool has_inner_loop(const Trace& pass);

}  // namespace velmor::jit
