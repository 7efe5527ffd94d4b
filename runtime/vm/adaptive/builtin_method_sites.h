// Method calls that adapt to exact built-in receivers (core/vm/adaptive_forms.h). A CallMethod
// of the VM's copy that has met, a few times, an exact str, list, dict, tuple, set, frozenset,
// bytes or bytearray whose type holds a method descriptor of the name becomes CallMethodBuiltin:
// the entry keeps the type and the descriptor (both live as long as the process: these types'
// dictionaries never change), and the dispatch loop calls the descriptor with the receiver and
// the arguments read off the stack, with no name lookup, while the receiver's type is exactly
// the remembered one; `get` of a dict and `append` of a list are answered in place there as the
// generic instruction answers them. The entry's `kind` keeps how the descriptor's C function is
// called (runtime/vm/calls/dict_method_call.h: DescriptorCall), and a call without arguments
// right after, adapted too, runs on the first call's result in the same step. A site of another
// name than `get` that adapts gives its receiver's load back its plain opcode in the copy (the
// fused `d.get(k)` read's mark, of no use there). Nothing here changes what a call does or
// reports: a guard that fails (another type, a subclass, a receiver that is no Python object)
// runs the generic CallMethod.
//
// A keyword call of a method, `x.m(a, k=b)`, compiles to the read of m, the arguments, the names
// and a CallKw; its receiver may be any expression. A GetAttr of the copy that has met, a few
// times, such a receiver whose m is a method descriptor taking keywords by the fast calling
// convention (`split`, `encode`, `decode`), with its value taken by the CallKw of straight-line
// arguments, remembers the receiver's type in its entry (no opcode of its own: an arm more tips
// the dispatch loop's register allocation, 5,257 -> 6,555 stack references). While the type is
// exactly the remembered one it leaves the receiver on the stack, its word marked
// (kUnboundReceiverBit), in place of a bound method, and the CallKw calls the descriptor its
// entry keeps with the receiver and the words above (runtime/vm/calls/call_instructions.cpp:
// call_kw_instruction). The read of a built-in
// type's method runs no code and cannot fail, so doing it at the call instead, where the CallKw
// cannot take the marked receiver as it is (another type remembered since, an argument it does
// not pass straight), changes nothing; a receiver of another type, a struct or a Python object
// runs the GetAttr as it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/vm/inline_cache.h"
#include "runtime/code/code_object.h"
#include "runtime/value/value.h"
#include "runtime/vm/instructions/attribute_instructions.h"
#include "runtime/vm/vm.h"

namespace velmor::vm::adaptive {

// The generic CallMethod at index `at` of the copy of `code` met the handle word `receiver` for
// the name `name_index` with `argc` arguments: counts it and adapts the instruction when its
// turn has come. Runs no Python code.
void adapt_builtin_method(VM& vm, const CodeObject& code, std::size_t at, uint32_t name_index, std::size_t argc,
                          Value receiver);

// The generic GetAttr at index `at` of the copy of `code`, reading the name `name_index` of the
// handle word on top of `stack`: true, with that word marked (kUnboundReceiverBit) and nothing
// else done, when the site is a keyword call's method read that remembered the receiver's exact
// type; false otherwise (the GetAttr runs), with the site counted and adapted to the receiver
// when its turn has come and the read is a keyword call's method of a built-in receiver. Runs
// no Python code.
bool leave_unbound_receiver(VM& vm, const CodeObject& code, std::size_t at, uint32_t name_index, OperandStack& stack);

// The generic GetAttr at index `at` of the copy of `code`: leave_unbound_receiver on a handle
// while nothing observes the run (an observer sees every read make its attribute), else the
// attribute read (get_attr_instruction).
AccessResult get_attr_at_site(VM& vm, const CodeObject& code, OperandStack& stack, uint32_t name_index,
                              std::size_t at);

}  // namespace velmor::vm::adaptive
