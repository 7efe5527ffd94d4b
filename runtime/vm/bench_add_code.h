// The fixed counting loop behind VM.benchmark_add: sum = 0 + 1 + ... + (n - 1) over two local
// slots, with LoadConst, StoreLocal, LoadLocal, Lt, JumpIfFalse, Add and Jump. It measures the
// dispatch loop itself: every value stays a small int.
#pragma once

#include <cstdint>

#include "runtime/code/code_object.h"

namespace velmor::vm {

// `n` enters the constant pool as the small int of its low 47 bits (larger values wrap).
CodeRef make_bench_add_code(int64_t n);

}  // namespace velmor::vm
