// The native code generator on LLVM's ORC JIT: lowers an analysed trace (core/jit/
// trace_analysis.h) to LLVM IR, checks it with the verifier, optimises it and links it into
// one LLJIT session whose machine code stays mapped while the backend lives. This is the only
// file that sees LLVM's headers; it is built into libvelmor_jit.so, which the runtime loads
// on its first compilation. The runtime reaches it through the C record of backend_abi.h
// alone (the library exports `velmor_jit_backend_api` and nothing else): a trace comes in as
// its stored bytes and is analysed again here, and no exception, C++ object or allocation of
// this side leaves it.
//
// The frame. Every slot of the trace's `locals` lives in a stack variable that the optimiser
// promotes to registers; so does every operand-stack entry that crosses a block boundary.
// A loop trace keeps a second copy of the slots taken at the start of each pass: every way out
// of a loop trace writes back the written slots as they were at the start of the pass it leaves
// in, so the interpreter resumes at the loop header exactly where that pass began and never
// runs part of a pass twice. A function trace writes nothing back (its slot array is the
// caller's scratch); it returns its value word or -1.
#include <llvm/ADT/StringRef.h>
#include <llvm/ExecutionEngine/ObjectCache.h>
#include <llvm/ExecutionEngine/Orc/CompileUtils.h>
#include <llvm/ExecutionEngine/Orc/Core.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/ExecutionEngine/Orc/ThreadSafeModule.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>
#include <llvm/Transforms/Scalar/ADCE.h>
#include <llvm/Transforms/Scalar/BDCE.h>
#include <llvm/Transforms/Scalar/EarlyCSE.h>
#include <llvm/Transforms/Scalar/IndVarSimplify.h>
#include <llvm/Transforms/Scalar/LICM.h>
#include <llvm/Transforms/Scalar/LoopDeletion.h>
#include <llvm/Transforms/Scalar/LoopInstSimplify.h>
#include <llvm/Transforms/Scalar/LoopPassManager.h>
#include <llvm/Transforms/Scalar/LoopRotation.h>
#include <llvm/Transforms/Scalar/LoopSimplifyCFG.h>
#include <llvm/Transforms/Scalar/SCCP.h>
#include <llvm/Transforms/Scalar/SROA.h>
#include <llvm/Transforms/Scalar/SimplifyCFG.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>

#include "core/export.h"
#include "core/jit/backend_abi.h"
#include "core/jit/code_cache.h"
#include "core/jit/code_entry.h"
#include "core/jit/codegen_backend.h"
#include "core/jit/codegen_messages.h"

namespace velmor::jit {
namespace {

using K = TraceOpKind;

constexpr uint64_t kPayload = 0x00007FFFFFFFFFFFULL;
constexpr uint64_t kIntBase = 0x7FF8000000000000ULL;
constexpr uint64_t kBoolBase = 0x7FF8800000000000ULL;
constexpr uint64_t kCanonicalNaN = 0x7FF0000000000001ULL;
constexpr int64_t kSmallMax = (int64_t{1} << 46) - 1;

std::string error_text(llvm::Error e) {
  std::string s;
  llvm::raw_string_ostream os(s);
  os << e;
  return os.str();
}

// `round(x, digits)` of a float, as the host's own builtin rounds: the decimal expansion of
// `x` cut to `digits` places, its exact value rounded half to even, read back as the nearest
// float. Such digits are at most 323 (past them every float is its own rounding); the longest
// expansion, of the largest float, needs 309 places before the point.
double round_digits(double x, int64_t digits) noexcept {
  if (!std::isfinite(x) || x == 0.0 || digits > 323) return x;
  char text[700];
  const int n = std::snprintf(text, sizeof text, "%.*f", static_cast<int>(digits), x);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return x;
  return std::strtod(text, nullptr);
}

double round_half_even(double x) noexcept {
  const double r = std::round(x);
  return std::fabs(x - r) == 0.5 ? 2.0 * std::round(x / 2.0) : r;
}

// ---- Code cache ----------------------------------------------------------------------------
//
// Entries are made and checked by core/jit/code_entry.h: a read that does not match in every
// field is a miss, and no byte of it is handed to the linker.

bool parse_key(llvm::StringRef id, CodeKey& key) {
  if (id.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    if (id.substr(2 * i, 2).getAsInteger(16, v)) return false;
    key[i] = static_cast<uint8_t>(v);
  }
  return true;
}

class StoreObjectCache : public llvm::ObjectCache {
 public:
  // The runtime's store (no functions: none).
  BackendCodeStore store{};
  uint64_t hits = 0;

  void notifyObjectCompiled(const llvm::Module* m, llvm::MemoryBufferRef obj) override {
    CodeKey key{};
    if (!store.insert || !parse_key(m->getModuleIdentifier(), key)) return;
    const std::vector<uint8_t> entry =
        make_code_entry({reinterpret_cast<const uint8_t*>(obj.getBufferStart()), obj.getBufferSize()}, key);
    store.insert(store.context, key.data(), key.size(), entry.data(), entry.size());
  }

  std::unique_ptr<llvm::MemoryBuffer> getObject(const llvm::Module* m) override {
    CodeKey key{};
    if (!parse_key(m->getModuleIdentifier(), key)) return nullptr;
    std::optional<std::vector<uint8_t>> bytes = read(key);
    if (!bytes) return nullptr;
    std::span<const uint8_t> object = code_entry_object(*bytes, key);
    if (!defines_wanted(object)) return nullptr;
    ++hits;
    return llvm::MemoryBuffer::getMemBufferCopy(
        llvm::StringRef(reinterpret_cast<const char*>(object.data()), object.size()), m->getModuleIdentifier());
  }

  // Whether the store holds a valid entry for the key (without counting it).
  bool has(const CodeKey& key) {
    std::optional<std::vector<uint8_t>> bytes = read(key);
    return bytes && defines_wanted(code_entry_object(*bytes, key));
  }

  // The function the module being compiled defines. An entry made by another process may name
  // it with another counter (the key leaves the counter out): the linker would not find it, so
  // such an entry is compiled again (and replaced).
  std::string wanted;

 private:
  bool defines_wanted(std::span<const uint8_t> object) const {
    if (object.empty()) return false;
    const std::string_view bytes(reinterpret_cast<const char*>(object.data()), object.size());
    const std::string_view name(wanted.c_str(), wanted.size() + 1);  // with its terminator
    return bytes.find(name) != std::string_view::npos;
  }

  // The entry under the key, copied into memory of this side.
  std::optional<std::vector<uint8_t>> read(const CodeKey& key) {
    if (!store.get) return std::nullopt;
    struct Sink {
      std::vector<uint8_t> bytes;
      bool failed = false;
    } sink;
    auto accept = [](void* context, const uint8_t* bytes, uint64_t len) noexcept {
      auto* s = static_cast<Sink*>(context);
      try {
        s->bytes.assign(bytes, bytes + len);
      } catch (...) {
        s->failed = true;
      }
    };
    if (store.get(store.context, key.data(), key.size(), accept, &sink) != 1 || sink.failed) return std::nullopt;
    return std::move(sink.bytes);
  }
};

// ---- Machine code --------------------------------------------------------------------------

// The session's compile step: one target machine, set for each module to the level it is made
// at. Full code is read from and written to the code store; quick code never is (a full
// compilation of the same trace replaces it).
class TieredCompiler final : public llvm::orc::IRCompileLayer::IRCompiler {
 public:
  static constexpr llvm::CodeGenOpt::Level kFullLevel = llvm::CodeGenOpt::Aggressive;

  TieredCompiler(std::unique_ptr<llvm::TargetMachine> machine, llvm::ObjectCache* cache)
      : IRCompiler(llvm::orc::irManglingOptionsFromTargetOptions(machine->Options)),
        machine_(std::move(machine)), cache_(cache) {}

  llvm::Expected<std::unique_ptr<llvm::MemoryBuffer>> operator()(llvm::Module& m) override {
    machine_->setOptLevel(quick ? *quick : kFullLevel);
    // The selector the lowest level picks stays in the machine's options: cleared for each.
    machine_->setFastISel(false);
    return llvm::orc::SimpleCompiler(*machine_, quick ? nullptr : cache_)(m);
  }

  // The level of the module compiled next, when it is quick (set by the thread that adds and
  // looks up the module, on which it is compiled).
  std::optional<llvm::CodeGenOpt::Level> quick;

 private:
  std::unique_ptr<llvm::TargetMachine> machine_;
  llvm::ObjectCache* cache_;
};

// ---- Lowering ------------------------------------------------------------------------------

class Lowering {
 public:
  Lowering(llvm::Module& m, llvm::Function* f, const Trace& t, const TraceAnalysis& a, bool fn_trace,
           llvm::FunctionCallee lookup, llvm::FunctionCallee store, bool wide_ints)
      : C(m.getContext()), B(C), F(f), t(t), a(a), fn(fn_trace), wide(wide_ints && !fn_trace),
        memo_lookup(lookup), memo_store(store) {
    i64 = llvm::Type::getInt64Ty(C);
    i32 = llvm::Type::getInt32Ty(C);
    f64 = llvm::Type::getDoubleTy(C);
    i1 = llvm::Type::getInt1Ty(C);
    // The powers are pure functions of their operands: the optimiser may share or hoist them.
    auto pure = [&](const char* name, llvm::FunctionType* type) {
      llvm::FunctionCallee callee = m.getOrInsertFunction(name, type);
      if (auto* fn = llvm::dyn_cast<llvm::Function>(callee.getCallee())) {
        fn->setDoesNotAccessMemory();
        fn->setDoesNotThrow();
        fn->addFnAttr(llvm::Attribute::WillReturn);
      }
      return callee;
    };
    pow_int = pure("velmor_pow_int", llvm::FunctionType::get(i64, {i64, i64}, false));
    pow_float = pure("velmor_pow_float", llvm::FunctionType::get(f64, {f64, f64}, false));
    round_digits = pure("velmor_round_digits", llvm::FunctionType::get(f64, {f64, i64}, false));
    if (wide) {
      // Reads the big integer a word names: not a pure function of the word.
      unbox_wide = m.getOrInsertFunction("velmor_unbox_wide", llvm::FunctionType::get(i64, {i64}, false));
      box_wide = m.getOrInsertFunction("velmor_box_wide", llvm::FunctionType::get(i64, {i64}, false));
    }
  }

  tl::expected<void, std::string> run();
  // Whether the runtime reads items and fields for compiled code (velmor_item_word and
  // velmor_field_word are defined).
  bool item_reads = false;
  bool field_reads = false;
  // The address of the byte a quick loop code reads at the start of every pass (0: none).
  uint64_t ready_address = 0;

 private:
  using Fail = tl::unexpected<std::string>;

  llvm::Constant* ci(uint64_t v) { return llvm::ConstantInt::get(i64, v); }
  llvm::Value* slot_ptr(uint64_t slot) {
    return B.CreateGEP(i64, slots, ci(slot));
  }
  llvm::Value* unbox_int(llvm::Value* w) { return B.CreateAShr(B.CreateShl(w, 17), 17); }
  llvm::Value* box(llvm::Value* v, ValueKind kind) {
    if (v->getType()->isDoubleTy()) {
      llvm::Value* bits = B.CreateBitCast(v, i64);
      llvm::Value* tagged = B.CreateICmpEQ(B.CreateAnd(bits, ci(kIntBase)), ci(kIntBase));
      return B.CreateSelect(tagged, ci(kCanonicalNaN), bits);
    }
    if (kind == ValueKind::Bool) return B.CreateOr(B.CreateAnd(v, ci(1)), ci(kBoolBase));
    return B.CreateOr(B.CreateAnd(v, ci(kPayload)), ci(kIntBase));
  }
  llvm::Value* truth(llvm::Value* v) {
    if (v->getType()->isDoubleTy()) return B.CreateFCmpUNE(v, llvm::ConstantFP::get(f64, 0.0));
    return B.CreateICmpNE(v, ci(0));
  }
  // An integer as the interpreter converts it: exactly. With wide integers, one past 2^53 (which
  // a float cannot hold) leaves the trace.
  llvm::Value* as_float(llvm::Value* v) {
    if (v->getType()->isDoubleTy()) return v;
    if (wide) side_exit_if(B.CreateICmpUGT(B.CreateAdd(v, ci(uint64_t{1} << 53)), ci(uint64_t{1} << 54)));
    return B.CreateSIToFP(v, f64);
  }
  // An integer result: past the small integers (narrow), or past 64 bits only (wide).
  llvm::Value* int_overflow(llvm::Value* pair) {
    llvm::Value* r = B.CreateExtractValue(pair, 0);
    llvm::Value* flag = B.CreateExtractValue(pair, 1);
    return wide ? flag : B.CreateOr(flag, check_range(r));
  }
  // The divisor `y` of two integers when it is a constant above zero, else 0.
  static uint64_t positive_constant(llvm::Value* x, llvm::Value* y) {
    if (x->getType()->isDoubleTy()) return 0;
    auto* c = llvm::dyn_cast<llvm::ConstantInt>(y);
    return c && c->getSExtValue() > 0 ? static_cast<uint64_t>(c->getSExtValue()) : 0;
  }
  llvm::Type* slot_type(std::size_t pos) { return a.slot_types[pos] == SlotType::Float ? f64 : i64; }

  // Jumps to trace block `b` (or, for block 0, to the start of a pass) with the stack.
  tl::expected<void, std::string> branch_args(std::size_t b, std::string_view mismatch) {
    if (*a.blocks[b].height != stack.size()) return Fail(std::string(mismatch));
    for (std::size_t i = 0; i < stack.size(); ++i) {
      if (stack[i]->getType()->isDoubleTy()) return Fail(std::string(msg::kFloatAtBoundary));
      B.CreateStore(stack[i], stk[i]);
    }
    return {};
  }
  llvm::BasicBlock* block_target(std::size_t b) { return b == 0 ? pass_start : bbs[b]; }
  llvm::BasicBlock* new_block(const char* name) { return llvm::BasicBlock::Create(C, name, F); }
  // Continues in a new block when `fail` is false, leaves by the side exit when it is true.
  void side_exit_if(llvm::Value* fail) {
    llvm::BasicBlock* cont = new_block("ok");
    B.CreateCondBr(fail, side_exit, cont);
    B.SetInsertPoint(cont);
  }
  // A normal way out: a loop trace writes back and returns 0; a function trace returns its value.
  tl::expected<void, std::string> leave() {
    if (!fn) {
      B.CreateBr(normal_exit);
      return {};
    }
    if (stack.empty()) return Fail(std::string(msg::kNoResult));
    B.CreateRet(box(stack.back(), a.result_kind));
    return {};
  }
  void write_back_and_return(uint64_t result);
  tl::expected<void, std::string> lower(std::size_t i, bool& ended);
  tl::expected<void, std::string> call_self(const TraceOp& op);
  // A float without a fraction as an integer; past the integers the trace carries (or NaN,
  // or an infinity) it leaves the trace.
  llvm::Value* float_to_int(llvm::Value* whole);
  llvm::Value* check_range(llvm::Value* r) {
    // Outside the small integers: -2^46 .. 2^46 - 1.
    return B.CreateICmpUGT(B.CreateAdd(r, ci(uint64_t{1} << 46)), ci((uint64_t{1} << 47) - 1));
  }

  llvm::LLVMContext& C;
  llvm::IRBuilder<> B;
  llvm::Function* F;
  const Trace& t;
  const TraceAnalysis& a;
  bool fn;
  // Loop traces keep integers in 64 bits (values past the small integers come in and go out as
  // big integers through the runtime); function traces keep them small.
  bool wide;
  llvm::FunctionCallee memo_lookup, memo_store, pow_int, pow_float, unbox_wide, box_wide, round_digits;
  llvm::FunctionCallee item_word, field_word;  // declared by the first item or field read
  llvm::Type *i64, *i32, *f64, *i1;
  llvm::Value* slots = nullptr;
  llvm::Value* depth = nullptr;
  llvm::BasicBlock *entry = nullptr, *pass_start = nullptr, *side_exit = nullptr, *normal_exit = nullptr;
  std::vector<llvm::BasicBlock*> bbs;
  std::vector<llvm::AllocaInst*> cur, start, stk;
  llvm::AllocaInst* args = nullptr;
  llvm::AllocaInst* passes_left = nullptr;  // a loop trace's passes to its next poll exit
  uint64_t args_len = 0;
  std::vector<llvm::Value*> stack;
};

void Lowering::write_back_and_return(uint64_t result) {
  for (std::size_t i = 0; i < t.locals.size(); ++i) {
    if (!a.written[i]) continue;
    llvm::Value* v = B.CreateLoad(slot_type(i), start[i]);
    B.CreateStore(a.slot_types[i] == SlotType::Int && wide ? B.CreateCall(box_wide, {v}) : box(v, ValueKind::Int),
                  slot_ptr(t.locals[i]));
  }
  // The passes this entry completed (all it began but the one it leaves from), in the word
  // before the slots: the runtime judges by them whether entering the loop is worth it.
  llvm::Value* begun = B.CreateSub(ci(kPassesBetweenPolls), B.CreateLoad(i64, passes_left));
  B.CreateStore(B.CreateSub(begun, ci(1)), B.CreateGEP(i64, slots, ci(~uint64_t{0})));
  B.CreateRet(ci(result));
}

tl::expected<void, std::string> Lowering::run() {
  entry = new_block("entry");
  B.SetInsertPoint(entry);
  auto arg = F->arg_begin();
  slots = B.CreateIntToPtr(&*arg, llvm::PointerType::getUnqual(i64));
  depth = &*(arg + 1);
  for (std::size_t i = 0; i < t.locals.size(); ++i) {
    cur.push_back(B.CreateAlloca(slot_type(i)));
    start.push_back(B.CreateAlloca(slot_type(i)));
  }
  uint64_t max_height = 0;
  for (const TraceBlock& blk : a.blocks)
    if (blk.height) max_height = std::max(max_height, *blk.height);
  for (uint64_t i = 0; i < max_height; ++i) stk.push_back(B.CreateAlloca(i64));
  if (!fn) passes_left = B.CreateAlloca(i64);
  if (a.has_self_call) {
    uint64_t max_slot = 0;
    for (uint64_t s : t.locals) max_slot = std::max(max_slot, s);
    uint64_t max_args = 0;
    for (const TraceOp& op : t.ops)
      if (op.kind == K::CallSelf) max_args = std::max<uint64_t>(max_args, op.arg);
    args_len = std::max(t.locals.empty() ? 0 : max_slot + 1, max_args);
    args = B.CreateAlloca(llvm::ArrayType::get(i64, std::max<uint64_t>(args_len, 1)));
  }

  llvm::BasicBlock* too_deep = new_block("depth_limit");
  llvm::BasicBlock* load = new_block("load");
  B.CreateCondBr(B.CreateICmpSGT(depth, llvm::ConstantInt::get(i32, kMaxCompiledDepth)), too_deep, load);
  B.SetInsertPoint(too_deep);
  B.CreateRet(ci(~uint64_t{0}));

  pass_start = new_block("pass_start");
  side_exit = new_block("side_exit");
  normal_exit = new_block("exit");
  for (std::size_t b = 0; b < a.blocks.size(); ++b) bbs.push_back(a.blocks[b].height ? new_block("trace") : nullptr);

  B.SetInsertPoint(load);
  if (!fn) B.CreateStore(ci(kPassesBetweenPolls), passes_left);
  for (std::size_t i = 0; i < t.locals.size(); ++i) {
    llvm::Value* w = B.CreateLoad(i64, slot_ptr(t.locals[i]));
    llvm::Value* v = a.slot_types[i] == SlotType::Float ? B.CreateBitCast(w, f64)
                     : wide                                ? B.CreateCall(unbox_wide, {w})
                                                           : unbox_int(w);
    B.CreateStore(v, cur[i]);
  }
  B.CreateBr(pass_start);

  B.SetInsertPoint(pass_start);
  if (fn) {
    B.CreateBr(bbs[0]);
  } else {
    for (std::size_t i = 0; i < t.locals.size(); ++i)
      if (a.written[i]) B.CreateStore(B.CreateLoad(slot_type(i), cur[i]), start[i]);
    // Every kPassesBetweenPolls passes the loop leaves at its header for the interpreter's poll.
    llvm::Value* left = B.CreateSub(B.CreateLoad(i64, passes_left), ci(1));
    B.CreateStore(left, passes_left);
    llvm::BasicBlock* poll_exit = new_block("poll_exit");
    llvm::Value* leave_now = B.CreateICmpEQ(left, ci(0));
    if (ready_address) {
      // Quick code whose full code is ready leaves the same way, once a pass of this entry ran.
      llvm::Type* i8 = llvm::Type::getInt8Ty(C);
      llvm::LoadInst* ready = B.CreateLoad(i8, B.CreateIntToPtr(ci(ready_address), llvm::PointerType::getUnqual(i8)));
      ready->setAtomic(llvm::AtomicOrdering::Monotonic);
      ready->setAlignment(llvm::Align(1));
      leave_now = B.CreateOr(leave_now, B.CreateAnd(B.CreateICmpNE(ready, llvm::ConstantInt::get(i8, 0)),
                                                    B.CreateICmpNE(left, ci(kPassesBetweenPolls - 1))));
    }
    B.CreateCondBr(leave_now, poll_exit, bbs[0]);
    B.SetInsertPoint(poll_exit);
    write_back_and_return(static_cast<uint64_t>(kPollExit));
  }

  B.SetInsertPoint(side_exit);
  if (fn) B.CreateRet(ci(~uint64_t{0}));
  else write_back_and_return(~uint64_t{0});
  B.SetInsertPoint(normal_exit);
  if (fn) B.CreateRet(ci(~uint64_t{0}));  // not reached: a function trace returns where it leaves
  else write_back_and_return(0);

  const std::size_t n = t.ops.size();
  for (std::size_t b = 0; b < a.blocks.size(); ++b) {
    const TraceBlock& blk = a.blocks[b];
    if (!blk.height) continue;
    B.SetInsertPoint(bbs[b]);
    stack.clear();
    for (uint64_t i = 0; i < *blk.height; ++i) stack.push_back(B.CreateLoad(i64, stk[i]));
    bool ended = false;
    for (std::size_t i = blk.first; i <= blk.last && !ended; ++i)
      if (auto ok = lower(i, ended); !ok) return ok;
    if (!ended) {
      if (b + 1 < a.blocks.size()) {
        if (auto ok = branch_args(b + 1, msg::kHeightFallthrough); !ok) return ok;
        B.CreateBr(block_target(b + 1));
      } else if (blk.last == n - 1) {
        if (auto ok = leave(); !ok) return ok;
      }
    }
  }
  return {};
}

tl::expected<void, std::string> Lowering::call_self(const TraceOp& op) {
  if (stack.size() < op.arg) return Fail("Stack underflow in CallSelf");
  const bool memo = a.memoised && op.arg == 1;
  llvm::BasicBlock* join = nullptr;
  llvm::AllocaInst* joined = nullptr;
  llvm::Value* key = ci(a.function_hash);
  llvm::Value* x = memo ? stack.back() : nullptr;
  if (memo) {
    joined = new llvm::AllocaInst(i64, 0, "memo", &*entry->getFirstInsertionPt());
    join = new_block("memo_join");
    llvm::Value* w0 = B.CreateCall(memo_lookup, {key, x});
    llvm::BasicBlock* hit = new_block("memo_hit");
    llvm::BasicBlock* miss = new_block("memo_miss");
    B.CreateCondBr(B.CreateICmpNE(w0, ci(~uint64_t{0})), hit, miss);
    B.SetInsertPoint(hit);
    B.CreateStore(unbox_int(w0), joined);
    B.CreateBr(join);
    B.SetInsertPoint(miss);
  }
  for (uint64_t i = 0; i < op.arg; ++i) {
    llvm::Value* v = stack[stack.size() - op.arg + i];
    B.CreateStore(box(v, ValueKind::Int), B.CreateConstGEP2_64(args->getAllocatedType(), args, 0, i));
  }
  for (uint64_t i = op.arg; i < args_len; ++i)
    B.CreateStore(ci(0), B.CreateConstGEP2_64(args->getAllocatedType(), args, 0, i));
  llvm::Value* p = B.CreatePtrToInt(B.CreateConstGEP2_64(args->getAllocatedType(), args, 0, 0), i64);
  llvm::Value* w = B.CreateCall(F, {p, B.CreateAdd(depth, llvm::ConstantInt::get(i32, 1))});
  if (memo) B.CreateCall(memo_store, {key, x, w});
  side_exit_if(B.CreateICmpEQ(w, ci(~uint64_t{0})));
  llvm::Value* v = unbox_int(w);
  stack.resize(stack.size() - op.arg);
  if (memo) {
    B.CreateStore(v, joined);
    B.CreateBr(join);
    B.SetInsertPoint(join);
    v = B.CreateLoad(i64, joined);
  }
  stack.push_back(v);
  return {};
}

tl::expected<void, std::string> Lowering::lower(std::size_t i, bool& ended) {
  const TraceOp& op = t.ops[i];
  const std::size_t n = t.ops.size();
  auto pop = [&] {
    llvm::Value* v = stack.back();
    stack.pop_back();
    return v;
  };
  auto need = [&](std::size_t count, std::string_view text) -> tl::expected<void, std::string> {
    if (stack.size() < count) return Fail(std::string(text));
    return {};
  };
  switch (op.kind) {
    case K::LoadConstInt: stack.push_back(ci(static_cast<uint64_t>(op.value))); return {};
    case K::LoadConstFloat: stack.push_back(llvm::ConstantFP::get(f64, op.fvalue)); return {};
    case K::LoadLocal: {
      auto it = a.slot_index.find(op.arg);
      if (it == a.slot_index.end()) return Fail(fmt::format(msg::kUnknownSlot, op.arg));
      stack.push_back(B.CreateLoad(slot_type(it->second), cur[it->second]));
      return {};
    }
    case K::StoreLocal: {
      if (auto ok = need(1, "Stack underflow on StoreLocal"); !ok) return ok;
      auto it = a.slot_index.find(op.arg);
      if (it == a.slot_index.end()) return Fail(fmt::format(msg::kUnknownSlot, op.arg));
      llvm::Value* v = pop();
      if (v->getType() != slot_type(it->second))
        return Fail(fmt::format(msg::kStoredOtherType, op.arg, slot_type(it->second)->isDoubleTy() ? "f64" : "i64",
                                v->getType()->isDoubleTy() ? "f64" : "i64"));
      B.CreateStore(v, cur[it->second]);
      return {};
    }
    case K::StoreScope:
      if (auto ok = need(1, "Stack underflow on StoreScope"); !ok) return ok;
      pop();
      return {};
    case K::DupTop:
      if (auto ok = need(1, "Stack underflow on DupTop"); !ok) return ok;
      stack.push_back(stack.back());
      return {};
    case K::PopTop:
      if (auto ok = need(1, "Stack underflow on PopTop"); !ok) return ok;
      pop();
      return {};
    case K::AddInt: case K::SubInt: case K::MulInt:
    case K::AddFloat: case K::SubFloat: case K::MulFloat: {
      if (auto ok = need(2, "Stack underflow"); !ok) return ok;
      llvm::Value* y = pop();
      llvm::Value* x = pop();
      const bool add = op.kind == K::AddInt || op.kind == K::AddFloat;
      const bool sub = op.kind == K::SubInt || op.kind == K::SubFloat;
      if (x->getType()->isDoubleTy() || y->getType()->isDoubleTy()) {
        x = as_float(x);
        y = as_float(y);
        stack.push_back(add ? B.CreateFAdd(x, y) : sub ? B.CreateFSub(x, y) : B.CreateFMul(x, y));
        return {};
      }
      const llvm::Intrinsic::ID id = add ? llvm::Intrinsic::sadd_with_overflow
                                     : sub ? llvm::Intrinsic::ssub_with_overflow
                                           : llvm::Intrinsic::smul_with_overflow;
      llvm::Value* pair = B.CreateBinaryIntrinsic(id, x, y);
      llvm::Value* r = B.CreateExtractValue(pair, 0);
      side_exit_if(int_overflow(pair));
      stack.push_back(r);
      return {};
    }
    case K::ModInt: {
      if (auto ok = need(2, "Stack underflow"); !ok) return ok;
      llvm::Value* y = pop();
      llvm::Value* x = pop();
      if (const uint64_t d = positive_constant(x, y)) {
        // A positive constant divisor cannot be zero nor overflow; a power of two keeps the
        // low bits (the floored remainder of two's complement), any other is the truncated
        // remainder moved up by the divisor when negative.
        if ((d & (d - 1)) == 0) {
          stack.push_back(B.CreateAnd(x, ci(d - 1)));
        } else {
          llvm::Value* r = B.CreateSRem(x, y);
          stack.push_back(B.CreateSelect(B.CreateICmpSLT(r, ci(0)), B.CreateAdd(r, y), r));
        }
        return {};
      }
      side_exit_if(B.CreateICmpEQ(y, ci(0)));
      // The one quotient past 64 bits (the remainder would trap).
      if (wide) side_exit_if(B.CreateAnd(B.CreateICmpEQ(x, ci(uint64_t{1} << 63)), B.CreateICmpEQ(y, ci(~uint64_t{0}))));
      llvm::Value* r = B.CreateSRem(x, y);
      llvm::Value* adjust = B.CreateAnd(B.CreateICmpNE(r, ci(0)), B.CreateICmpSLT(B.CreateXor(r, y), ci(0)));
      stack.push_back(B.CreateSelect(adjust, B.CreateAdd(r, y), r));
      return {};
    }
    case K::FloorDivInt: {
      if (auto ok = need(2, "Stack underflow"); !ok) return ok;
      llvm::Value* y = pop();
      llvm::Value* x = pop();
      if (x->getType()->isDoubleTy() || y->getType()->isDoubleTy()) return Fail(fmt::format(msg::kFloatOperand, "FloorDivInt"));
      if (const uint64_t d = positive_constant(x, y)) {
        // A positive constant divisor: no zero, no overflow, and the quotient is no larger than
        // the dividend. A power of two is an arithmetic shift (which floors).
        if ((d & (d - 1)) == 0) {
          stack.push_back(B.CreateAShr(x, ci(static_cast<uint64_t>(__builtin_ctzll(d)))));
        } else {
          llvm::Value* q = B.CreateSDiv(x, y);
          llvm::Value* r = B.CreateSRem(x, y);
          stack.push_back(B.CreateSelect(B.CreateICmpSLT(r, ci(0)), B.CreateSub(q, ci(1)), q));
        }
        return {};
      }
      side_exit_if(B.CreateICmpEQ(y, ci(0)));
      // The one quotient past 64 bits (the division would trap).
      if (wide) side_exit_if(B.CreateAnd(B.CreateICmpEQ(x, ci(uint64_t{1} << 63)), B.CreateICmpEQ(y, ci(~uint64_t{0}))));
      llvm::Value* q = B.CreateSDiv(x, y);
      llvm::Value* r = B.CreateSRem(x, y);
      // Truncated to floored: one less when the remainder is non-zero and its sign differs from
      // the divisor's.
      llvm::Value* adjust = B.CreateAnd(B.CreateICmpNE(r, ci(0)), B.CreateICmpSLT(B.CreateXor(r, y), ci(0)));
      q = B.CreateSelect(adjust, B.CreateSub(q, ci(1)), q);
      if (!wide) side_exit_if(check_range(q));  // -2^46 // -1
      stack.push_back(q);
      return {};
    }
    case K::AndInt: case K::OrInt: case K::XorInt: case K::ShlInt: case K::ShrInt: {
      if (auto ok = need(2, "Stack underflow"); !ok) return ok;
      llvm::Value* y = pop();
      llvm::Value* x = pop();
      if (x->getType()->isDoubleTy() || y->getType()->isDoubleTy())
        return Fail(fmt::format(msg::kFloatOperand, "a bitwise operation"));
      if (op.kind == K::AndInt || op.kind == K::OrInt || op.kind == K::XorInt) {
        // Two integers in range give one in range, narrow or wide.
        stack.push_back(op.kind == K::AndInt ? B.CreateAnd(x, y) : op.kind == K::OrInt ? B.CreateOr(x, y) : B.CreateXor(x, y));
        return {};
      }
      // A negative count raises in the interpreter.
      side_exit_if(B.CreateICmpSLT(y, ci(0)));
      if (op.kind == K::ShrInt) {
        // Counts past 63 shift every bit out: the sign is left, as 63 leaves it.
        llvm::Value* count = B.CreateSelect(B.CreateICmpSGT(y, ci(63)), ci(63), y);
        stack.push_back(B.CreateAShr(x, count));
        return {};
      }
      // A left shift is exact when shifting back gives the operand; a result past the small
      // integers (narrow) or past 64 bits (wide) becomes a big integer, which the trace leaves
      // to the interpreter.
      side_exit_if(B.CreateICmpSGT(y, ci(63)));
      llvm::Value* r = B.CreateShl(x, y);
      llvm::Value* lost = B.CreateICmpNE(B.CreateAShr(r, y), x);
      side_exit_if(wide ? lost : B.CreateOr(lost, check_range(r)));
      stack.push_back(r);
      return {};
    }
    case K::NotInt: {
      if (auto ok = need(1, "Stack underflow"); !ok) return ok;
      llvm::Value* x = pop();
      if (x->getType()->isDoubleTy()) return Fail(fmt::format(msg::kFloatOperand, "NotInt"));
      stack.push_back(B.CreateXor(x, ci(~uint64_t{0})));  // ~x is -x - 1: in range whenever x is
      return {};
    }
    case K::LtInt: case K::LeInt: case K::GtInt: case K::GeInt: case K::EqInt: case K::NeInt:
    case K::LtFloat: case K::LeFloat: case K::GtFloat: case K::GeFloat: case K::EqFloat: case K::NeFloat: {
      if (auto ok = need(2, "Stack underflow"); !ok) return ok;
      llvm::Value* y = pop();
      llvm::Value* x = pop();
      static constexpr K order[] = {K::LtInt, K::LeInt, K::GtInt, K::GeInt, K::EqInt, K::NeInt};
      static constexpr K forder[] = {K::LtFloat, K::LeFloat, K::GtFloat, K::GeFloat, K::EqFloat, K::NeFloat};
      int which = 0;
      for (int j = 0; j < 6; ++j)
        if (op.kind == order[j] || op.kind == forder[j]) which = j;
      llvm::Value* c;
      if (x->getType()->isDoubleTy() || y->getType()->isDoubleTy()) {
        x = as_float(x);
        y = as_float(y);
        static constexpr llvm::CmpInst::Predicate p[] = {llvm::CmpInst::FCMP_OLT, llvm::CmpInst::FCMP_OLE,
                                                         llvm::CmpInst::FCMP_OGT, llvm::CmpInst::FCMP_OGE,
                                                         llvm::CmpInst::FCMP_OEQ, llvm::CmpInst::FCMP_UNE};
        c = B.CreateFCmp(p[which], x, y);
      } else {
        static constexpr llvm::CmpInst::Predicate p[] = {llvm::CmpInst::ICMP_SLT, llvm::CmpInst::ICMP_SLE,
                                                         llvm::CmpInst::ICMP_SGT, llvm::CmpInst::ICMP_SGE,
                                                         llvm::CmpInst::ICMP_EQ, llvm::CmpInst::ICMP_NE};
        c = B.CreateICmp(p[which], x, y);
      }
      stack.push_back(B.CreateZExt(c, i64));
      return {};
    }
    case K::DivInt: case K::DivFloat: {
      // True division as the interpreter does it: both operands as floats (small integers
      // convert exactly), one IEEE division; a zero divisor raises there, so it leaves here.
      if (auto ok = need(2, "Stack underflow"); !ok) return ok;
      llvm::Value* y = as_float(pop());
      llvm::Value* x = as_float(pop());
      side_exit_if(B.CreateFCmpOEQ(y, llvm::ConstantFP::get(f64, 0.0)));
      stack.push_back(B.CreateFDiv(x, y));
      return {};
    }
    case K::PowInt: {
      if (auto ok = need(2, "Stack underflow"); !ok) return ok;
      llvm::Value* y = pop();
      llvm::Value* x = pop();
      if (y->getType()->isDoubleTy() || x->getType()->isDoubleTy()) return Fail(fmt::format(msg::kFloatOperand, "PowInt"));
      if (auto* c = llvm::dyn_cast<llvm::ConstantInt>(y); c && c->getSExtValue() >= 0 && c->getSExtValue() <= 4) {
        // A small constant exponent: repeated products, each checked as a multiplication is.
        llvm::Value* r = ci(1);
        for (int64_t e = 0; e < c->getSExtValue(); ++e) {
          llvm::Value* pair = B.CreateBinaryIntrinsic(llvm::Intrinsic::smul_with_overflow, r, x);
          r = B.CreateExtractValue(pair, 0);
          side_exit_if(B.CreateOr(B.CreateExtractValue(pair, 1), check_range(r)));
        }
        stack.push_back(r);
        return {};
      }
      // A negative exponent gives a float; a result past the small integers a big integer.
      side_exit_if(B.CreateICmpSLT(y, ci(0)));
      llvm::Value* r = B.CreateCall(pow_int, {x, y});
      side_exit_if(B.CreateICmpEQ(r, ci(uint64_t{1} << 63)));
      stack.push_back(r);
      return {};
    }
    case K::PowFloat: {
      if (auto ok = need(2, "Stack underflow"); !ok) return ok;
      llvm::Value* y = pop();
      llvm::Value* x = pop();
      // Two integers give a float only for a negative exponent.
      if (!x->getType()->isDoubleTy() && !y->getType()->isDoubleTy()) side_exit_if(B.CreateICmpSGE(y, ci(0)));
      x = as_float(x);
      y = as_float(y);
      // A negative base to a finite fractional power is a complex number there.
      llvm::Value* fabs_y = B.CreateUnaryIntrinsic(llvm::Intrinsic::fabs, y);
      llvm::Value* fractional = B.CreateAnd(
          B.CreateFCmpOLT(fabs_y, llvm::ConstantFP::getInfinity(f64)),
          B.CreateFCmpUNE(B.CreateUnaryIntrinsic(llvm::Intrinsic::floor, y), y));
      side_exit_if(B.CreateAnd(B.CreateFCmpOLT(x, llvm::ConstantFP::get(f64, 0.0)), fractional));
      stack.push_back(B.CreateCall(pow_float, {x, y}));
      return {};
    }
    case K::Fallback: return Fail(std::string(msg::kHasFallback));
    case K::CallPure: return Fail(std::string(msg::kCallPureLeft));
    case K::GuardInt: case K::GuardFloat: case K::GuardNameValue: return {};
    case K::GuardTrue: case K::GuardFalse: {
      if (auto ok = need(1, "Stack underflow on guard"); !ok) return ok;
      llvm::Value* c = truth(stack.back());
      llvm::BasicBlock* cont = side_exit;
      if (i + 1 < n) {
        if (auto ok = branch_args(a.block_of[i + 1], "Stack height mismatch at branch target"); !ok) return ok;
        cont = block_target(a.block_of[i + 1]);
      }
      if (op.kind == K::GuardTrue) B.CreateCondBr(c, cont, side_exit);
      else B.CreateCondBr(c, side_exit, cont);
      ended = true;
      return {};
    }
    case K::Jump: {
      auto it = a.pc_map.find(op.arg);
      if (it == a.pc_map.end()) {
        if (auto ok = leave(); !ok) return ok;
      } else {
        const std::size_t target = a.block_of[it->second];
        if (auto ok = branch_args(target, "Stack height mismatch at jump"); !ok) return ok;
        if (!fn && target != 0 && target <= a.block_of[i]) {
          // The way back of an inner loop counts towards the poll exit as a pass does, so an
          // inner loop that runs for long still lets the interpreter poll (the outer pass it was
          // in then runs again, interpreted, from its start).
          llvm::Value* left = B.CreateSub(B.CreateLoad(i64, passes_left), ci(1));
          B.CreateStore(left, passes_left);
          llvm::BasicBlock* poll_exit = new_block("inner_poll_exit");
          llvm::BasicBlock* back = new_block("inner_back");
          B.CreateCondBr(B.CreateICmpEQ(left, ci(0)), poll_exit, back);
          B.SetInsertPoint(poll_exit);
          write_back_and_return(static_cast<uint64_t>(kPollExit));
          B.SetInsertPoint(back);
        }
        B.CreateBr(block_target(target));
      }
      ended = true;
      return {};
    }
    case K::JumpIfFalse: case K::JumpIfTrue: {
      if (auto ok = need(1, "Stack underflow on conditional jump"); !ok) return ok;
      llvm::Value* c = truth(pop());
      // A side that leaves the trace goes through a block of its own that leaves.
      auto side = [&](std::optional<std::size_t> target) -> tl::expected<llvm::BasicBlock*, std::string> {
        if (target) {
          if (auto ok = branch_args(a.block_of[*target], "Stack height mismatch at branch target"); !ok)
            return tl::unexpected(ok.error());
          return block_target(a.block_of[*target]);
        }
        llvm::BasicBlock* out = new_block("leave");
        llvm::IRBuilderBase::InsertPointGuard guard(B);
        B.SetInsertPoint(out);
        if (auto ok = leave(); !ok) return tl::unexpected(ok.error());
        return out;
      };
      auto it = a.pc_map.find(op.arg);
      auto taken = side(it == a.pc_map.end() ? std::nullopt : std::optional<std::size_t>(it->second));
      if (!taken) return Fail(taken.error());
      auto fall = side(i + 1 < n ? std::optional<std::size_t>(i + 1) : std::nullopt);
      if (!fall) return Fail(fall.error());
      if (op.kind == K::JumpIfTrue) B.CreateCondBr(c, *taken, *fall);
      else B.CreateCondBr(c, *fall, *taken);
      ended = true;
      return {};
    }
    case K::LoopBack: case K::Continue:
      if (!stack.empty()) return Fail(std::string(msg::kHeightLoopHeader));
      B.CreateBr(pass_start);
      ended = true;
      return {};
    case K::Exit: case K::Break: {
      if (auto ok = leave(); !ok) return ok;
      ended = true;
      return {};
    }
    case K::CallSelf:
      if (!fn) return Fail(std::string(msg::kCallSelfInLoop));
      return call_self(op);
    case K::TailCallSelf: {
      if (!fn) return Fail(std::string(msg::kCallSelfInLoop));
      if (auto ok = need(op.arg, "Stack underflow in TailCallSelf"); !ok) return ok;
      std::vector<llvm::Value*> values(stack.end() - static_cast<std::ptrdiff_t>(op.arg), stack.end());
      stack.resize(stack.size() - op.arg);
      for (std::size_t s = 0; s < t.locals.size(); ++s) {
        const uint64_t slot = t.locals[s];
        if (slot < t.num_params && slot < op.arg) B.CreateStore(values[slot], cur[s]);
      }
      B.CreateBr(pass_start);
      ended = true;
      return {};
    }
    case K::AbsInt: {
      if (auto ok = need(1, "Stack underflow"); !ok) return ok;
      llvm::Value* v = pop();
      llvm::Value* r = B.CreateSelect(B.CreateICmpSLT(v, ci(0)), B.CreateNeg(v), v);
      // abs(-2^46) is no small integer; abs(-2^63) no 64-bit one.
      side_exit_if(wide ? B.CreateICmpSLT(r, ci(0)) : B.CreateICmpSGT(r, ci(kSmallMax)));
      stack.push_back(r);
      return {};
    }
    case K::MinInt: case K::MaxInt: {
      if (auto ok = need(2, "Stack underflow"); !ok) return ok;
      llvm::Value* y = pop();
      llvm::Value* x = pop();
      llvm::Value* c = op.kind == K::MinInt ? B.CreateICmpSLT(y, x) : B.CreateICmpSGT(y, x);
      // Of equal values the first wins, as in the builtins.
      stack.push_back(B.CreateSelect(c, y, x));
      return {};
    }
    case K::RoundInt: case K::IntCastInt:
      if (auto ok = need(1, "Stack underflow on RoundInt/IntCastInt"); !ok) return ok;
      return {};
    case K::BoolInt:
      if (auto ok = need(1, "Stack underflow"); !ok) return ok;
      stack.push_back(B.CreateZExt(truth(pop()), i64));
      return {};
    case K::CallBuiltinPure: {
      if (auto ok = need(op.arg2, "Stack underflow in CallBuiltinPure"); !ok) return ok;
      if (op.arg != 0 || op.arg2 != 1) return Fail(fmt::format(msg::kUnknownBuiltin, op.arg, op.arg2));
      stack.push_back(as_float(pop()));  // float() of an integer or a float, exactly
      return {};
    }
    case K::LoadObjectLocal:
      // The container's word as the loop found it (the trace never writes its slot).
      stack.push_back(B.CreateLoad(i64, slot_ptr(op.arg)));
      return {};
    case K::ItemInt: case K::ItemFloat: {
      if (auto ok = need(2, "Stack underflow on an item read"); !ok) return ok;
      if (!item_reads) return Fail(std::string(msg::kNoItemReads));
      if (!item_word.getCallee()) {
        item_word = F->getParent()->getOrInsertFunction("velmor_item_word", llvm::FunctionType::get(i64, {i64, i64, i64}, false));
        if (auto* fn = llvm::dyn_cast<llvm::Function>(item_word.getCallee())) fn->setDoesNotThrow();
      }
      llvm::Value* index = pop();
      llvm::Value* container = pop();
      const uint64_t shape = (op.arg == kItemOfTuple ? 1 : 0) | (op.kind == K::ItemFloat ? 2 : 0);
      llvm::Value* w = B.CreateCall(item_word, {container, index, ci(shape)});
      side_exit_if(B.CreateICmpEQ(w, ci(~uint64_t{0})));  // no such item: the read fails
      stack.push_back(op.kind == K::ItemFloat ? B.CreateBitCast(w, f64) : unbox_int(w));
      return {};
    }
    case K::FieldInt: case K::FieldFloat: {
      if (auto ok = need(1, "Stack underflow on a field read"); !ok) return ok;
      if (!field_reads) return Fail(std::string(msg::kNoFieldReads));
      if (!field_word.getCallee()) {
        field_word = F->getParent()->getOrInsertFunction("velmor_field_word",
                                                         llvm::FunctionType::get(i64, {i64, i64, i64, i64}, false));
        if (auto* fn = llvm::dyn_cast<llvm::Function>(field_word.getCallee())) fn->setDoesNotThrow();
      }
      const bool is_float = op.kind == K::FieldFloat;
      llvm::Value* w = B.CreateCall(field_word, {pop(), ci(op.arg), ci((op.arg2 << 1) | (is_float ? 1 : 0)),
                                                 ci(static_cast<uint64_t>(op.value))});
      side_exit_if(B.CreateICmpEQ(w, ci(~uint64_t{0})));  // another instance, type or kind
      stack.push_back(is_float ? B.CreateBitCast(w, f64) : unbox_int(w));
      return {};
    }
    case K::AbsFloat: {
      if (auto ok = need(1, "Stack underflow"); !ok) return ok;
      llvm::Value* x = pop();
      if (!x->getType()->isDoubleTy()) return Fail(fmt::format(msg::kNotAFloatOperand, "AbsFloat"));
      stack.push_back(B.CreateUnaryIntrinsic(llvm::Intrinsic::fabs, x));
      return {};
    }
    case K::IntCastFloat: case K::RoundFloat: {
      if (auto ok = need(1, "Stack underflow"); !ok) return ok;
      llvm::Value* x = pop();
      if (!x->getType()->isDoubleTy()) return Fail(fmt::format(msg::kNotAFloatOperand, trace_op_kind_name(op.kind)));
      llvm::Value* whole = B.CreateUnaryIntrinsic(
          op.kind == K::RoundFloat ? llvm::Intrinsic::roundeven : llvm::Intrinsic::trunc, x);
      stack.push_back(float_to_int(whole));
      return {};
    }
    case K::RoundFloatDigits: {
      if (auto ok = need(2, "Stack underflow"); !ok) return ok;
      llvm::Value* digits = pop();
      llvm::Value* x = pop();
      if (!x->getType()->isDoubleTy() || digits->getType()->isDoubleTy())
        return Fail(fmt::format(msg::kNotAFloatOperand, "RoundFloatDigits"));
      side_exit_if(B.CreateICmpSLT(digits, ci(0)));  // rounding to tens and beyond: the interpreter's
      stack.push_back(B.CreateCall(round_digits, {x, digits}));
      return {};
    }
    case K::MinFloat: case K::MaxFloat: {
      if (auto ok = need(2, "Stack underflow"); !ok) return ok;
      llvm::Value* y = pop();
      llvm::Value* x = pop();
      if (!x->getType()->isDoubleTy() || !y->getType()->isDoubleTy())
        return Fail(fmt::format(msg::kNotAFloatOperand, trace_op_kind_name(op.kind)));
      // The second only when it compares less (greater): of equal values, -0.0 and 0.0 among
      // them, the first wins, and a NaN second never does.
      llvm::Value* c = op.kind == K::MinFloat ? B.CreateFCmpOLT(y, x) : B.CreateFCmpOGT(y, x);
      stack.push_back(B.CreateSelect(c, y, x));
      return {};
    }
    case K::FloorDivFloat: case K::ModFloat: {
      if (auto ok = need(2, "Stack underflow"); !ok) return ok;
      llvm::Value* y = pop();
      llvm::Value* x = pop();
      if (!x->getType()->isDoubleTy() && !y->getType()->isDoubleTy())
        return Fail(fmt::format(msg::kNotAFloatOperand, trace_op_kind_name(op.kind)));
      // An integer past the small integers meeting a float takes another road there.
      for (llvm::Value* v : {x, y})
        if (wide && !v->getType()->isDoubleTy()) side_exit_if(check_range(v));
      x = as_float(x);
      y = as_float(y);
      side_exit_if(B.CreateFCmpOEQ(y, llvm::ConstantFP::get(f64, 0.0)));  // -0.0 too
      llvm::Value* q = B.CreateUnaryIntrinsic(llvm::Intrinsic::floor, B.CreateFDiv(x, y));
      stack.push_back(op.kind == K::FloorDivFloat ? q : B.CreateFSub(x, B.CreateFMul(y, q)));
      return {};
    }
  }
  return {};
}

llvm::Value* Lowering::float_to_int(llvm::Value* whole) {
  // `whole` has no fraction; NaN fails both ordered compares.
  const double limit = wide ? 0x1p63 : 0x1p46;
  llvm::Value* in_range = B.CreateAnd(B.CreateFCmpOGE(whole, llvm::ConstantFP::get(f64, -limit)),
                                      B.CreateFCmpOLT(whole, llvm::ConstantFP::get(f64, limit)));
  side_exit_if(B.CreateNot(in_range));
  return B.CreateFPToSI(whole, i64);
}

// ---- The backend ---------------------------------------------------------------------------

class LlvmBackend final {
 public:
  static std::unique_ptr<LlvmBackend> create(const RuntimeSymbolTable& symbols, std::string& error) {
    static std::once_flag once;
    std::call_once(once, [] {
      llvm::InitializeNativeTarget();
      llvm::InitializeNativeTargetAsmPrinter();
    });
    auto self = std::unique_ptr<LlvmBackend>(new LlvmBackend());
    auto jtmb = llvm::orc::JITTargetMachineBuilder::detectHost();
    if (!jtmb) {
      error = fmt::format(msg::kIsaBuilder, error_text(jtmb.takeError()));
      return nullptr;
    }
    jtmb->setCodeGenOptLevel(TieredCompiler::kFullLevel);
    // Runtime entry points may lie anywhere in the address space.
    jtmb->setCodeModel(llvm::CodeModel::Large);
    LlvmBackend* raw = self.get();
    auto jit = llvm::orc::LLJITBuilder()
                   .setJITTargetMachineBuilder(std::move(*jtmb))
                   .setCompileFunctionCreator([raw](llvm::orc::JITTargetMachineBuilder builder)
                                                  -> llvm::Expected<std::unique_ptr<llvm::orc::IRCompileLayer::IRCompiler>> {
                     auto tm = builder.createTargetMachine();
                     if (!tm) return tm.takeError();
                     auto compiler = std::make_unique<TieredCompiler>(std::move(*tm), &raw->cache_);
                     raw->compiler_ = compiler.get();
                     return compiler;
                   })
                   .create();
    if (!jit) {
      error = fmt::format(msg::kBuildIsa, error_text(jit.takeError()));
      return nullptr;
    }
    self->jit_ = std::move(*jit);
    llvm::orc::SymbolMap map;
    auto add = [&](const char* name, void* address) {
      if (address)
        map[self->jit_->mangleAndIntern(name)] = llvm::JITEvaluatedSymbol(
            llvm::pointerToJITTargetAddress(address), llvm::JITSymbolFlags::Exported | llvm::JITSymbolFlags::Callable);
    };
    add("velmor_unbox_int", symbols.unbox_int);
    add("velmor_unbox_float", symbols.unbox_float);
    add("velmor_call_builtin", symbols.call_builtin);
    add("memo_lookup", symbols.memo_lookup);
    add("memo_store", symbols.memo_store);
    add("velmor_pow_int", symbols.pow_int);
    add("velmor_pow_float", symbols.pow_float);
    add("velmor_unbox_wide", symbols.unbox_wide);
    add("velmor_box_wide", symbols.box_wide);
    add("velmor_item_word", symbols.item_word);
    add("velmor_field_word", symbols.field_word);
    add("velmor_round_digits", reinterpret_cast<void*>(&round_digits));
    // The libm functions the selector may call for an intrinsic on a host without an
    // instruction for it.
    add("floor", reinterpret_cast<void*>(static_cast<double (*)(double)>(&::floor)));
    add("trunc", reinterpret_cast<void*>(static_cast<double (*)(double)>(&::trunc)));
    add("roundeven", reinterpret_cast<void*>(&round_half_even));
    self->wide_ = symbols.unbox_wide && symbols.box_wide;
    self->item_reads_ = symbols.item_word != nullptr;
    self->field_reads_ = symbols.field_word != nullptr;
    if (auto err = self->jit_->getMainJITDylib().define(llvm::orc::absoluteSymbols(std::move(map)))) {
      error = fmt::format(msg::kDeclareExternal, error_text(std::move(err)));
      return nullptr;
    }
    self->version_ = llvm_generator_version(
        fmt::format("{}_{}_{}", LLVM_VERSION_MAJOR, LLVM_VERSION_MINOR, LLVM_VERSION_PATCH), self->wide_);
    return self;
  }

  tl::expected<CompiledFn, std::string> compile(const CompileRequest& req, uint64_t ready_address) {
    using Fail = tl::unexpected<std::string>;
    // A name made at the full level before (its quick compilation found the code in the store)
    // is not made again.
    const bool small = req.trace->ops.size() < kSmallTraceOps;
    if (!req.quick && full_names_.contains(req.name)) return address_of(jit_->getMainJITDylib(), req.name);
    auto context = std::make_unique<llvm::LLVMContext>();
    // The key: see core/jit/code_entry.h.
    const CodeKey key = code_key(*req.trace, req.name, req.function_trace, version_, host_code_target());
    const std::string id = code_key_text(key);
    // Quick code is made in a library of its own (the full code of the same name goes to the
    // main one later), with a few cheap passes and the lowest code generation level (its fast
    // instruction selector); code the store holds is never quick. A small trace's full code
    // comes from a lean pipeline (see optimise_small), a long one's from O2.
    cache_.wanted = req.name;
    const bool cached = cache_.has(key);
    llvm::orc::JITDylib* quick = req.quick && !cached ? quick_dylib() : nullptr;

    auto module = std::make_unique<llvm::Module>(id, *context);
    module->setDataLayout(jit_->getDataLayout());
    module->setTargetTriple(jit_->getTargetTriple().str());
    llvm::Type* i64 = llvm::Type::getInt64Ty(*context);
    llvm::Type* i32 = llvm::Type::getInt32Ty(*context);
    auto* type = llvm::FunctionType::get(i64, {i64, i32}, false);
    llvm::Function* f = llvm::Function::Create(type, llvm::Function::ExternalLinkage, req.name, module.get());
    if (!f || f->getName() != req.name) return Fail(fmt::format(msg::kDeclareFunction, req.name));
    f->addFnAttr(llvm::Attribute::NoUnwind);
    llvm::FunctionCallee lookup, store;
    if (req.analysis->memoised) {
      lookup = module->getOrInsertFunction("memo_lookup", llvm::FunctionType::get(i64, {i64, i64}, false));
      store = module->getOrInsertFunction("memo_store",
                                          llvm::FunctionType::get(llvm::Type::getVoidTy(*context), {i64, i64, i64}, false));
    }
    Lowering lowering(*module, f, *req.trace, *req.analysis, req.function_trace, lookup, store, wide_);
    lowering.item_reads = item_reads_;
    lowering.field_reads = field_reads_;
    if (quick) lowering.ready_address = ready_address;
    if (auto ok = lowering.run(); !ok) return Fail(ok.error());
    std::string problems;
    llvm::raw_string_ostream os(problems);
    if (llvm::verifyFunction(*f, &os)) return Fail(fmt::format(msg::kDefineFunction, os.str()));

    // Optimise unless the code store already holds the machine code.
    llvm::orc::JITDylib* dylib = quick ? quick : &jit_->getMainJITDylib();
    compiler_->quick.reset();
    if (quick) {
      compiler_->quick = llvm::CodeGenOpt::None;
      optimise_quickly(*module);
    } else if (!cached) {
      (small ? optimise_small : optimise)(*module);
    }
    if (auto err = jit_->addIRModule(*dylib, llvm::orc::ThreadSafeModule(std::move(module), std::move(context))))
      return Fail(fmt::format(msg::kCompileFunction, error_text(std::move(err))));
    auto code = address_of(*dylib, req.name);
    compiler_->quick.reset();
    if (code && dylib == &jit_->getMainJITDylib()) full_names_.insert(req.name);
    return code;
  }

  const char* version() const { return version_.c_str(); }
  void set_code_store(const BackendCodeStore* store) { cache_.store = store ? *store : BackendCodeStore{}; }
  uint64_t cache_hits() const { return cache_.hits; }

 private:
  LlvmBackend() = default;

  // The function `name` of `dylib`, compiled now if it was not.
  tl::expected<CompiledFn, std::string> address_of(llvm::orc::JITDylib& dylib, const std::string& name) {
    using Fail = tl::unexpected<std::string>;
    auto symbol = jit_->lookup(dylib, name);
    if (!symbol) return Fail(fmt::format(msg::kFinalize, error_text(symbol.takeError())));
    if (!symbol->getAddress()) return Fail(std::string(msg::kNoCompiledCode));
    return reinterpret_cast<CompiledFn>(static_cast<uintptr_t>(symbol->getAddress()));
  }

  // The library of quick code, made on first use (none if it cannot be: the code is then full).
  llvm::orc::JITDylib* quick_dylib() {
    if (!quick_dylib_ && !quick_dylib_failed_) {
      auto made = jit_->createJITDylib("quick");
      if (!made) {
        llvm::consumeError(made.takeError());
        quick_dylib_failed_ = true;
        return nullptr;
      }
      // The runtime's entry points are defined in the main library.
      made->addToLinkOrder(jit_->getMainJITDylib());
      quick_dylib_ = &*made;
    }
    return quick_dylib_;
  }

  // The analyses one run of a pass pipeline over a module asks for, registered and linked.
  struct Analyses {
    llvm::LoopAnalysisManager lam;
    llvm::FunctionAnalysisManager fam;
    llvm::CGSCCAnalysisManager cgam;
    llvm::ModuleAnalysisManager mam;
    llvm::PassBuilder pb;
    Analyses() {
      pb.registerModuleAnalyses(mam);
      pb.registerCGSCCAnalyses(cgam);
      pb.registerFunctionAnalyses(fam);
      pb.registerLoopAnalyses(lam);
      pb.crossRegisterProxies(lam, fam, cgam, mam);
    }
  };

  // The quick pipeline: the frame's stack variables into registers, the operations and the
  // branches folded. With the lowest code generation level it makes code of a long trace in
  // about a fifth of the full time, code that runs slower than the full code which replaces it.
  static void optimise_quickly(llvm::Module& m) {
    Analyses analyses;
    llvm::FunctionPassManager fpm;
    fpm.addPass(llvm::SROAPass());
    fpm.addPass(llvm::InstCombinePass());
    fpm.addPass(llvm::SimplifyCFGPass());
    llvm::ModulePassManager mpm;
    mpm.addPass(llvm::createModuleToFunctionPassAdaptor(std::move(fpm)));
    mpm.run(m, analyses.mam);
  }

  // The pipeline of a small trace (a loop body, a short function): O1's function simplification
  // without its inliner and module passes, which find nothing to do in a module of one function
  // and cost more than the rest together (O1: about 7.8 M instructions on a counting loop, this:
  // 3.7 M; the machine code is as fast within a few per cent, faster on some). The loop passes
  // matter: rotation, and the induction variables rewritten, which drops an overflow check
  // from a counting loop.
  static void optimise_small(llvm::Module& m) {
    Analyses analyses;
    llvm::FunctionPassManager fpm;
    fpm.addPass(llvm::SROAPass());
    fpm.addPass(llvm::EarlyCSEPass(true));
    fpm.addPass(llvm::SimplifyCFGPass());
    fpm.addPass(llvm::InstCombinePass());
    llvm::LoopPassManager hoist;
    hoist.addPass(llvm::LoopInstSimplifyPass());
    hoist.addPass(llvm::LoopSimplifyCFGPass());
    hoist.addPass(llvm::LICMPass());
    hoist.addPass(llvm::LoopRotatePass());
    fpm.addPass(llvm::createFunctionToLoopPassAdaptor(std::move(hoist), true, true));
    fpm.addPass(llvm::SimplifyCFGPass());
    fpm.addPass(llvm::InstCombinePass());
    llvm::LoopPassManager counters;
    counters.addPass(llvm::IndVarSimplifyPass());
    counters.addPass(llvm::LoopDeletionPass());
    fpm.addPass(llvm::createFunctionToLoopPassAdaptor(std::move(counters)));
    fpm.addPass(llvm::SCCPPass());
    fpm.addPass(llvm::BDCEPass());
    fpm.addPass(llvm::InstCombinePass());
    fpm.addPass(llvm::ADCEPass());
    fpm.addPass(llvm::SimplifyCFGPass());
    llvm::ModulePassManager mpm;
    mpm.addPass(llvm::createModuleToFunctionPassAdaptor(std::move(fpm)));
    mpm.run(m, analyses.mam);
  }

  static void optimise(llvm::Module& m) {
    Analyses analyses;
    llvm::ModulePassManager mpm = analyses.pb.buildPerModuleDefaultPipeline(llvm::OptimizationLevel::O2);
    mpm.run(m, analyses.mam);
  }

  StoreObjectCache cache_;
  bool wide_ = false;
  bool item_reads_ = false;
  bool field_reads_ = false;
  std::unique_ptr<llvm::orc::LLJIT> jit_;
  TieredCompiler* compiler_ = nullptr;  // the session's
  llvm::orc::JITDylib* quick_dylib_ = nullptr;
  bool quick_dylib_failed_ = false;
  // Names compiled into the main library.
  std::unordered_set<std::string> full_names_;
  std::string version_;
};

}  // namespace

// ---- The record ----------------------------------------------------------------------------

struct BackendHandle {
  std::unique_ptr<LlvmBackend> backend;
};

namespace {

// A text into the caller's buffer: cut at a character boundary to fit, NUL-terminated.
void put_message(char* message, uint64_t capacity, std::string_view text) noexcept {
  if (!message || capacity == 0) return;
  std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(message, text.data(), n);
  message[n] = '\0';
}

// Runs `body` (which answers a status), turning an exception into a failure with its text.
template <typename Body>
int32_t guarded(char* message, uint64_t capacity, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    put_message(message, capacity, fmt::format(msg::kBackendException, e.what()));
  } catch (...) {
    put_message(message, capacity, fmt::format(msg::kBackendException, "unknown"));
  }
  return BACKEND_FAILED;
}

int32_t api_create(const RuntimeSymbolTable* symbols, BackendHandle** out, char* message, uint64_t capacity) noexcept {
  return guarded(message, capacity, [&] {
    if (!symbols || !out) {
      put_message(message, capacity, msg::kBadBackendRequest);
      return BACKEND_BAD_REQUEST;
    }
    std::string error;
    auto backend = LlvmBackend::create(*symbols, error);
    if (!backend) {
      put_message(message, capacity, error);
      return BACKEND_FAILED;
    }
    *out = new BackendHandle{std::move(backend)};
    return BACKEND_OK;
  });
}

void api_destroy(BackendHandle* backend) noexcept { delete backend; }

const char* api_version(const BackendHandle* backend) noexcept { return backend->backend->version(); }

void api_set_code_store(BackendHandle* backend, const BackendCodeStore* store) noexcept {
  backend->backend->set_code_store(store);
}

int32_t api_compile(BackendHandle* backend, const BackendCompileRequest* request, CompiledFn* code, char* message,
                    uint64_t capacity) noexcept {
  return guarded(message, capacity, [&] {
    if (!backend || !request || !code || (!request->trace && request->trace_len) ||
        (!request->name && request->name_len)) {
      put_message(message, capacity, msg::kBadBackendRequest);
      return BACKEND_BAD_REQUEST;
    }
    // The trace as the runtime stored it, and its analysis (the runtime's passed the same).
    const std::span<const uint8_t> bytes(request->trace, request->trace_len);
    std::size_t pos = 0;
    auto trace = decode_trace(bytes, pos);
    if (trace && pos != bytes.size())
      trace = tl::unexpected(fmt::format(msg::kTraceTrailingBytes, bytes.size() - pos));
    if (!trace) {
      put_message(message, capacity, fmt::format(msg::kUnreadableTrace, trace.error()));
      return BACKEND_BAD_REQUEST;
    }
    const bool function_trace = request->function_trace != 0;
    auto analysis = analyse_trace(*trace, function_trace);
    if (!analysis) {
      put_message(message, capacity, analysis.error());
      return BACKEND_FAILED;
    }
    const CompileRequest req{&*trace, &*analysis, std::string(request->name, request->name_len), function_trace,
                             (request->flags & BACKEND_COMPILE_QUICK) != 0};
    auto compiled = backend->backend->compile(req, reinterpret_cast<uintptr_t>(request->ready));
    if (!compiled) {
      put_message(message, capacity, compiled.error());
      return BACKEND_FAILED;
    }
    *code = *compiled;
    return BACKEND_OK;
  });
}

uint64_t api_cache_hits(const BackendHandle* backend) noexcept { return backend->backend->cache_hits(); }

constexpr BackendApi kApi{
    BACKEND_ABI_MAGIC, BACKEND_ABI_VERSION, sizeof(BackendApi), "llvm", &api_create, &api_destroy, &api_version,
    &api_set_code_store, &api_compile, &api_cache_hits,
};

}  // namespace
}  // namespace velmor::jit

extern "C" VELMOR_EXPORT const velmor::jit::BackendApi* velmor_jit_backend_api() { return &velmor::jit::kApi; }
