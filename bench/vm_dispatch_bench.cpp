// Dispatch throughput of the VM on a tight counting loop in hand-built bytecode (the loop of
// VM.benchmark_add: LoadLocal, LoadConst, Lt, JumpIfFalse, Add, StoreLocal, Jump on small
// ints), reported as instructions per second, with every hook switch off and then with the
// profile switch on (the observation path). Times are processor time of the process.
//
//   bench_vm_dispatch_bench [ITERATIONS]      (default 20000000)
#include <pybind11/embed.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "runtime/vm/bench_add_code.h"
#include "runtime/vm/execution.h"
#include "runtime/vm/vm.h"

namespace py = pybind11;
using namespace velmor;

namespace {

void measure(const char* label, vm::VM& machine, int64_t iterations) {
  vm::CodeRef code = vm::make_bench_add_code(iterations);
  const uint64_t before = machine.instruction_count;
  // Processor time of this process: on a shared machine the wall clock measures the neighbours.
  const std::clock_t start = std::clock();
  vm::RunResult r = vm::execute_code(machine, code, {}, nullptr);
  const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  if (!r) {
    std::fprintf(stderr, "run failed\n");
    std::exit(1);
  }
  vm::release_vm_value(machine, *r);
  const double instructions = static_cast<double>(machine.instruction_count - before);
  std::printf("%-10s %12.0f instructions in %7.3f s: %8.1f M instructions/s, %6.2f ns each\n", label, instructions,
              seconds, instructions / seconds / 1e6, seconds * 1e9 / instructions);
}

}  // namespace

int main(int argc, char** argv) {
  py::scoped_interpreter interpreter;
  const int64_t iterations = argc > 1 ? std::atoll(argv[1]) : 20000000;
  vm::VM machine;
  measure("warm-up", machine, 1000);
  measure("plain", machine, iterations);
  machine.hooks.profile_enabled = 1;
  measure("profiled", machine, iterations / 4);
  return 0;
}
