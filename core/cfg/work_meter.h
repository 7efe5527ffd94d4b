// A count of the elementary steps the graph passes take on this thread (nodes walked, statements
// scanned, blocks visited, lookups through predecessors). Tests hold its growth against the
// growth of the input to catch work that grows with the square of the program, without timing.
#pragma once

#include <cstdint>

namespace velmor::cfg {

inline thread_local std::uint64_t graph_work_steps = 0;

inline void count_work(std::uint64_t steps = 1) { graph_work_steps += steps; }

}  // namespace velmor::cfg
