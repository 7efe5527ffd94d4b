// The first tier: machine code written straight from an analysed loop trace by the little
// assembler of x86_assembler.h, in microseconds and without the code generator's library, so a
// cold process runs machine code while LLVM's is still on the way. Its code keeps the protocol
// of the generator's exactly (codegen_backend.h, backend_abi.h): the same function type, the
// slots unboxed on entry and the written ones boxed back as they were at the start of the pass
// it leaves in, the passes it completed in the word before the slots, 0 at the loop's end, -1
// for a side exit, kPollExit every kPassesBetweenPolls passes or, once its replacement is ready,
// at the start of the next pass; the passes of all its entries count down to the request for its
// replacement (see FirstTierOptions). The most used slots live in registers, the rest and the operand
// stack in the function's frame: one template per operation, several times faster than the
// interpreter and slower than LLVM's code, which replaces it. An operation outside its set (the
// shifts, item and field reads, `**` of integers or to a power not known when compiling, the
// float forms of `//`, `%`, `int` and `round`) and every function trace leave the whole trace
// to the code generator. Its code is never written to the code cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "core/jit/backend_abi.h"
#include "core/jit/code_entry.h"
#include "core/jit/trace.h"
#include "core/jit/trace_analysis.h"

namespace velmor::jit {

struct FirstTierCode {
  MappedCode memory;  // read and execute only, unmapped with this
  CompiledFn entry = nullptr;
  std::size_t size = 0;  // bytes of machine code
};

struct FirstTierOptions {
  // Integers past the small integers come in and go out through the runtime's conversions
  // (runtime_symbols.h) and stay in 64 bits, as the generator's loop code keeps them.
  bool wide_ints = false;
  // A byte that turns nonzero once the code that replaces this is ready (none: never).
  const std::atomic<uint8_t>* ready = nullptr;
  // The passes before the code's replacement is asked for (none: never): every way out takes
  // the passes it completed off this word, and once it is down to zero or below it writes the
  // word's address into `tier_up_due` (at each later way out too, until the word is set again).
  int64_t* tier_up_passes = nullptr;
  void** tier_up_due = nullptr;
};

// The code of a loop trace that passed the analysis, or why the first tier leaves it to the
// code generator.
tl::expected<FirstTierCode, std::string> compile_first_tier(const Trace& trace, const TraceAnalysis& analysis,
                                                            const FirstTierOptions& options);

// Whether `VELMOR_JIT_FIRST_TIER` leaves the first tier on (the default; "0" turns it off).
bool first_tier_enabled_by_environment();

}  // namespace velmor::jit
