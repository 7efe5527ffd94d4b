// Block scopes, exception handlers, raising, and the instructions that read the execution
// environment (Globals, Locals). The handler records and the unwinding that consumes them are
// in frame_unwind; here are the instructions that create, end and inspect them. None of these
// touches another frame.
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

tl::expected<void, VMError> push_block(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg);
tl::expected<void, VMError> pop_block(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg);

void setup_handler(Frame& frame, uint32_t target, HandlerKind kind);

// Raise always fails: the error is the result.
VMError raise_instruction(VM& vm, Frame& frame, uint32_t arg);
tl::expected<void, VMError> check_exc_match(Frame& frame, uint32_t constant_index);
tl::expected<void, VMError> load_exception(Frame& frame, uint32_t arg);
void clear_exception(Frame& frame);

// ResumeUnwind: Continue goes on with the next instruction, Return continues as the Return
// instruction (the value is on top of the stack); anything else is the instruction's error.
enum class ResumeStep : uint8_t { Continue, Return };
tl::expected<ResumeStep, VMError> resume_unwind(Frame& frame);

tl::expected<Value, VMError> globals_dict(VM& vm, const host::HostHandle& host);
tl::expected<Value, VMError> locals_dict(VM& vm, const Frame& frame, const host::HostHandle& host);

}  // namespace velmor::vm
