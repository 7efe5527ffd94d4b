/*
 * Appends x86-64 instructions as bytes to one buffer, code_, and resolves jumps at the end. An
 * instruction method chooses the opcode and usually hands its register numbers to op_rr or op_rm,
 * which lay down REX, opcode and ModRM in that order; an immediate is appended after them. A jump
 * notes in uses_ where its 4-byte distance sits and leaves zeros there, bind stores a label's
 * offset in bound_, and finish fills the zeros from both. Labels must come from new_label of the
 * same assembler, since their id indexes bound_.
 */
#include "core/jit/first_tier/x86_assembler.h"

#include <initializer_list>

namespace velmor::jit::x86 {
namespace {

uint8_t num(Reg r) { return static_cast<uint8_t>(r); }
uint8_t num(Xmm r) { return static_cast<uint8_t>(r); }
bool fits_i8(int64_t v) { return v >= -128 && v <= 127; }
bool fits_i32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

Label Assembler::new_label() {
  bound_.push_back(-1);
  return Label{static_cast<uint32_t>(bound_.size() - 1)};
}

// Works before or after the jumps to the label, as distances are computed only in finish; binding
// a label twice would move every use to the later place.
void Assembler::bind(Label label) { bound_[label.id] = static_cast<int64_t>(code_.size()); }

bool Assembler::finish(std::vector<uint8_t>& out) {
  for (const Use& use : uses_) {
    const int64_t target = bound_[use.label];
    if (target < 0) return false;
    // The distance counts from the end of the rel32 field. A jmp at offset 10 has its field at 11
    // and ends at 15, so a label bound at 5 gives 5 - 15 = -10, stored as F6 FF FF FF.
    const auto rel = static_cast<uint32_t>(static_cast<int32_t>(target - static_cast<int64_t>(use.at + 4)));
    for (int i = 0; i < 4; ++i) code_[use.at + i] = static_cast<uint8_t>(rel >> (8 * i));
  }
  out = code_;
  return true;
}

void Assembler::imm32(uint32_t v) {
  for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
}

void Assembler::rex(bool w, uint8_t reg, uint8_t base, bool force) {
  // Bit 3 of each register number goes into the prefix, since ModRM holds only the low three. A
  // 64-bit mov of rax into r8 has reg 0 and base 8, giving 0x40 | 8 | 1 = 0x49. A bare 0x40
  // carries no bits and is dropped unless forced.
  const uint8_t r = static_cast<uint8_t>(0x40 | (w ? 8 : 0) | ((reg >> 3) << 2) | (base >> 3));
  if (r != 0x40 || force) byte(r);
}

void Assembler::modrm_reg(uint8_t reg, uint8_t rm) { byte(static_cast<uint8_t>(0xC0 | (reg & 7) << 3 | (rm & 7))); }

void Assembler::modrm_mem(uint8_t reg, Mem m) {
  // Always the disp32 form; a base of rsp or r12 needs a SIB byte with no index.
  const uint8_t base = num(m.base) & 7;
  // Mod 10 with a full disp32 also avoids the special case of mod 00, where a base of rbp or r13
  // would not mean [base].
  byte(static_cast<uint8_t>(0x80 | (reg & 7) << 3 | base));
  if (base == 4) byte(0x24);
  imm32(static_cast<uint32_t>(m.disp));
}

void Assembler::op_rr(bool w, std::initializer_list<uint8_t> opcode, uint8_t reg, uint8_t rm) {
  rex(w, reg, rm);
  for (uint8_t b : opcode) byte(b);
  modrm_reg(reg, rm);
}

void Assembler::op_rm(bool w, std::initializer_list<uint8_t> opcode, uint8_t reg, Mem m) {
  rex(w, reg, num(m.base));
  for (uint8_t b : opcode) byte(b);
  modrm_mem(reg, m);
}

void Assembler::rel32_use(Label target) {
  // The offset is taken before the placeholder is written, so it points at the first of the four
  // bytes that finish overwrites.
  uses_.push_back(Use{code_.size(), target.id});
  imm32(0);
}

void Assembler::push(Reg r) {
  rex(false, 0, num(r));
  byte(static_cast<uint8_t>(0x50 | (num(r) & 7)));
}

void Assembler::pop(Reg r) {
  rex(false, 0, num(r));
  byte(static_cast<uint8_t>(0x58 | (num(r) & 7)));
}

// Opcode 0x89 stores the reg field into rm, so the source goes first; the 0x8B load below has the
// two the other way round.
void Assembler::mov(Reg dst, Reg src) { op_rr(true, {0x89}, num(src), num(dst)); }
void Assembler::mov(Reg dst, Mem src) { op_rm(true, {0x8B}, num(dst), src); }
void Assembler::mov(Mem dst, Reg src) { op_rm(true, {0x89}, num(src), dst); }

void Assembler::mov(Reg dst, int64_t imm) {
  // The C7 form sign-extends its imm32, so -1 fits here, while 0x80000000 would turn negative and
  // takes the zero-extending form below. Anything else needs all eight immediate bytes, low half
  // first.
  if (fits_i32(imm)) {
    op_rr(true, {0xC7}, 0, num(dst));
    imm32(static_cast<uint32_t>(imm));
  } else if (imm >= 0 && imm <= INT64_C(0xFFFFFFFF)) {
    // A 32-bit move clears the upper half.
    rex(false, 0, num(dst));
    byte(static_cast<uint8_t>(0xB8 | (num(dst) & 7)));
    imm32(static_cast<uint32_t>(imm));
  } else {
    rex(true, 0, num(dst));
    byte(static_cast<uint8_t>(0xB8 | (num(dst) & 7)));
    const auto u = static_cast<uint64_t>(imm);
    imm32(static_cast<uint32_t>(u));
    imm32(static_cast<uint32_t>(u >> 32));
  }
}

void Assembler::mov(Mem dst, int32_t imm) {
  op_rm(true, {0xC7}, 0, dst);
  imm32(static_cast<uint32_t>(imm));
}

void Assembler::lea(Reg dst, Mem src) { op_rm(true, {0x8D}, num(dst), src); }

void Assembler::alu(Alu op, Reg dst, Reg src) {
  // The operation sits in bits 3 to 5 of the opcode: Sub is 5 << 3 | 1 = 0x29 with the destination
  // in rm, and 0x2B in the memory form below, where the destination is in reg.
  op_rr(true, {static_cast<uint8_t>(static_cast<uint8_t>(op) << 3 | 1)}, num(src), num(dst));
}

void Assembler::alu(Alu op, Reg dst, Mem src) {
  op_rm(true, {static_cast<uint8_t>(static_cast<uint8_t>(op) << 3 | 3)}, num(dst), src);
}

void Assembler::alu(Alu op, Reg dst, int32_t imm) {
  // Opcode 0x83 sign-extends its single byte, so 127 and -128 use it and 128 needs the imm32 form.
  if (fits_i8(imm)) {
    op_rr(true, {0x83}, static_cast<uint8_t>(op), num(dst));
    byte(static_cast<uint8_t>(imm));
  } else {
    op_rr(true, {0x81}, static_cast<uint8_t>(op), num(dst));
    imm32(static_cast<uint32_t>(imm));
  }
}

std::size_t Assembler::alu_imm32(Alu op, Reg dst) {
  op_rr(true, {0x81}, static_cast<uint8_t>(op), num(dst));
  // Taken after the opcode and ModRM, so it is the offset of the immediate itself. The value must
  // be patched before finish copies the buffer out.
  const std::size_t at = code_.size();
  imm32(0);
  return at;
}

void Assembler::patch32(std::size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) code_[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void Assembler::cmp32(Reg r, int32_t imm) {
  // Without REX.W the comparison ignores the upper half of the register.
  op_rr(false, {0x81}, static_cast<uint8_t>(Alu::Cmp), num(r));
  imm32(static_cast<uint32_t>(imm));
}

void Assembler::imul(Reg dst, Reg src) { op_rr(true, {0x0F, 0xAF}, num(dst), num(src)); }
void Assembler::neg(Reg r) { op_rr(true, {0xF7}, 3, num(r)); }
void Assembler::not_(Reg r) { op_rr(true, {0xF7}, 2, num(r)); }
void Assembler::test(Reg a, Reg b) { op_rr(true, {0x85}, num(b), num(a)); }
// Sign-extends rax into rdx:rax, the dividend that idiv reads. It must come right before the
// division with rdx free, as idiv leaves the quotient in rax and the remainder in rdx.
void Assembler::cqo() {
  byte(0x48);
  byte(0x99);
}
// The processor faults on a zero divisor and on INT64_MIN / -1, so emitted code has to branch away
// from both first.
void Assembler::idiv(Reg divisor) { op_rr(true, {0xF7}, 7, num(divisor)); }

void Assembler::shl(Reg r, uint8_t count) {
  op_rr(true, {0xC1}, 4, num(r));
  byte(count);
}

void Assembler::sar(Reg r, uint8_t count) {
  op_rr(true, {0xC1}, 7, num(r));
  byte(count);
}

// Writes only the low byte and leaves the rest of the register as it was; movzx_byte is what makes
// a full 0 or 1 of it.
void Assembler::setcc(Cond c, Reg dst8) {
  // Without a REX prefix, byte registers 4..7 would be ah..bh: one is forced for them.
  rex(false, 0, num(dst8), num(dst8) >= 4);
  byte(0x0F);
  byte(static_cast<uint8_t>(0x90 | static_cast<uint8_t>(c)));
  modrm_reg(0, num(dst8));
}

void Assembler::movzx_byte(Reg dst, Reg src8) {
  // Only the source is a byte register here, so it alone decides whether the prefix is forced. The
  // 32-bit destination write clears the upper half.
  rex(false, num(dst), num(src8), num(src8) >= 4);
  byte(0x0F);
  byte(0xB6);
  modrm_reg(num(dst), num(src8));
}

void Assembler::cmov(Cond c, Reg dst, Reg src) {
  op_rr(true, {0x0F, static_cast<uint8_t>(0x40 | static_cast<uint8_t>(c))}, num(dst), num(src));
}

void Assembler::cmp_byte(Mem m, uint8_t imm) {
  op_rm(false, {0x80}, 7, m);
  byte(imm);
}

void Assembler::jmp(Label target) {
  // The rel32 form is used even for near targets, so code size never depends on distances and
  // recorded offsets stay valid.
  byte(0xE9);
  rel32_use(target);
}

void Assembler::jcc(Cond c, Label target) {
  byte(0x0F);
  byte(static_cast<uint8_t>(0x80 | static_cast<uint8_t>(c)));
  rel32_use(target);
}

// A near call through a register is 64 bits wide by default in long mode, so no REX.W is needed.
void Assembler::call(Reg target) { op_rr(false, {0xFF}, 2, num(target)); }

// The SSE forms: the mandatory prefix comes before any REX prefix.
void Assembler::movsd(Xmm dst, Mem src) {
  byte(0xF2);
  op_rm(false, {0x0F, 0x10}, num(dst), src);
}

void Assembler::movsd(Mem dst, Xmm src) {
  byte(0xF2);
  op_rm(false, {0x0F, 0x11}, num(src), dst);
}

void Assembler::movapd(Xmm dst, Xmm src) {
  byte(0x66);
  op_rr(false, {0x0F, 0x28}, num(dst), num(src));
}

void Assembler::sse(Sse op, Xmm dst, Xmm src) {
  byte(0xF2);
  op_rr(false, {0x0F, static_cast<uint8_t>(op)}, num(dst), num(src));
}

// A NaN operand sets ZF, PF and CF together, so E, B and BE also hold for unordered values; a test
// that must exclude NaN has to look at P as well.
void Assembler::ucomisd(Xmm a, Xmm b) {
  byte(0x66);
  op_rr(false, {0x0F, 0x2E}, num(a), num(b));
}

void Assembler::xorpd(Xmm dst, Xmm src) {
  byte(0x66);
  op_rr(false, {0x0F, 0x57}, num(dst), num(src));
}

void Assembler::cvtsi2sd(Xmm dst, Reg src) {
  // The prefix F2 precedes the REX.W that selects a 64-bit integer source. Only the low double of
  // the destination is written.
  byte(0xF2);
  op_rr(true, {0x0F, 0x2A}, num(dst), num(src));
}

void Assembler::movq(Xmm dst, Reg src) {
  byte(0x66);
  op_rr(true, {0x0F, 0x6E}, num(dst), num(src));
}

void Assembler::movq(Reg dst, Xmm src) {
  byte(0x66);
  // In the 0x7E form the xmm register is in the reg field and the integer register in rm, the same
  // layout as 0x6E above, so here the source comes first.
  op_rr(true, {0x0F, 0x7E}, num(src), num(dst));
}

}  // namespace velmor::jit::x86
