// The loop heads one VM's JIT has put in their quiet form in the VM's copy of their code
// (core/vm/adaptive_forms.h): a while loop's backward Jump or a counting loop's ForRangeInt at
// which the JIT has nothing more to do, so that the dispatch loop runs it exactly as it does
// with the JIT off, with no test of its own. Each site is kept with its code, and everything
// that may give the JIT work at a head again (a recording starting, compiled code installed, the
// JIT switched off or on, the VM's end) puts every one back, so a quiet form never outlives the
// answer it stands for. The list is bounded: past it a settled head keeps only its quiet marks.
// Used on the VM's thread only; never decides anything, it only records what the hooks settled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/vm/opcode.h"
#include "runtime/code/code_object.h"

namespace velmor::vm {

class JitQuietHeads {
 public:
  // A few loops' heads per program is the common case; the bound keeps a restore short.
  static constexpr std::size_t kMostSites = 64;

  JitQuietHeads() = default;
  JitQuietHeads(const JitQuietHeads&) = delete;
  JitQuietHeads& operator=(const JitQuietHeads&) = delete;
  ~JitQuietHeads() { restore(); }

  // Puts `form` at `pc` of the copy of `code` where the copy holds `generic` (not yet quiet);
  // false, with nothing changed, when it does not or the list is full.
  bool quiet(const CodeRef& code, uint64_t pc, OpCode generic, OpCode form) {
    if (!code || sites_.size() >= kMostSites || pc >= code->bytecode.size()) return false;
    const Instruction* run = code->run_bytecode.get();
    if (!run || run[pc].op != generic) return false;
    code->run_bytecode.rewrite(pc, form);
    sites_.push_back(Site{code, static_cast<uint32_t>(pc), generic, form});
    return true;
  }

  // Every site back to its generic instruction (a site another VM restored stays as it is).
  void restore() noexcept {
    for (const Site& s : sites_)
      if (s.code->run_bytecode.get()[s.pc].op == s.form) s.code->run_bytecode.rewrite(s.pc, s.generic);
    sites_.clear();
  }

  std::size_t size() const noexcept { return sites_.size(); }

 private:
  struct Site {
    CodeRef code;
    uint32_t pc;
    OpCode generic;
    OpCode form;
  };
  std::vector<Site> sites_;
};

}  // namespace velmor::vm
