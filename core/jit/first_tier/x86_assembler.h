// A small x86-64 assembler for the first tier: the instructions its templates use, encoded
// from their operands (REX prefix, ModRM, SIB, displacement, immediate), and labels whose
// rel32 uses are patched when the code is finished. It knows nothing of traces or values, and
// never makes memory executable (executable_code.h does, from the finished bytes).
#pragma once

#include <cstdint>
#include <vector>

namespace velmor::jit::x86 {

enum class Reg : uint8_t { rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15 };
enum class Xmm : uint8_t { xmm0, xmm1, xmm2, xmm3, xmm4, xmm5, xmm6, xmm7, xmm8, xmm9, xmm10, xmm11, xmm12, xmm13, xmm14, xmm15 };

// Condition codes, as the low nibble of Jcc, SETcc and CMOVcc.
enum class Cond : uint8_t {
  O = 0x0, NO = 0x1, B = 0x2, AE = 0x3, E = 0x4, NE = 0x5, BE = 0x6, A = 0x7,
  S = 0x8, NS = 0x9, P = 0xA, NP = 0xB, L = 0xC, GE = 0xD, LE = 0xE, G = 0xF,
};

// A memory operand [base + disp].
struct Mem {
  Reg base;
  int32_t disp = 0;
};

struct Label {
  uint32_t id = 0;
};

// The group of the two-operand integer instructions (the /digit of their immediate form).
enum class Alu : uint8_t { Add = 0, Or = 1, And = 4, Sub = 5, Xor = 6, Cmp = 7 };
// Scalar double instructions (the second opcode byte after F2 0F).
enum class Sse : uint8_t { Add = 0x58, Mul = 0x59, Sub = 0x5C, Div = 0x5E };

class Assembler {
 public:
  Label new_label();
  void bind(Label label);
  // The bytes with every label use patched; false when a used label was never bound.
  bool finish(std::vector<uint8_t>& out);

  void push(Reg r);
  void pop(Reg r);
  void ret() { byte(0xC3); }
  void mov(Reg dst, Reg src);
  void mov(Reg dst, Mem src);
  void mov(Mem dst, Reg src);
  void mov(Reg dst, int64_t imm);  // the shortest form that sign-extends to `imm`
  void mov(Mem dst, int32_t imm);  // sign-extended to 64 bits
  void lea(Reg dst, Mem src);
  void alu(Alu op, Reg dst, Reg src);
  void alu(Alu op, Reg dst, Mem src);
  void alu(Alu op, Reg dst, int32_t imm);
  // The imm32 form whatever the value; its offset, for patch32 once the value is known.
  std::size_t alu_imm32(Alu op, Reg dst);
  void patch32(std::size_t at, uint32_t value);
  void cmp32(Reg r, int32_t imm);  // of the low 32 bits
  void imul(Reg dst, Reg src);
  void neg(Reg r);
  void not_(Reg r);
  void test(Reg a, Reg b);
  void cqo();
  void idiv(Reg divisor);
  void shl(Reg r, uint8_t count);
  void sar(Reg r, uint8_t count);
  void setcc(Cond c, Reg dst8);  // the low byte of rax, rcx, rdx or rbx
  void movzx_byte(Reg dst, Reg src8);
  void cmov(Cond c, Reg dst, Reg src);
  void cmp_byte(Mem m, uint8_t imm);
  void jmp(Label target);
  void jcc(Cond c, Label target);
  void call(Reg target);

  void movsd(Xmm dst, Mem src);
  void movsd(Mem dst, Xmm src);
  void movapd(Xmm dst, Xmm src);
  void sse(Sse op, Xmm dst, Xmm src);
  void ucomisd(Xmm a, Xmm b);
  void xorpd(Xmm dst, Xmm src);
  void cvtsi2sd(Xmm dst, Reg src);
  void movq(Xmm dst, Reg src);
  void movq(Reg dst, Xmm src);

 private:
  void byte(uint8_t b) { code_.push_back(b); }
  void imm32(uint32_t v);
  void rex(bool w, uint8_t reg, uint8_t base, bool force = false);
  void modrm_reg(uint8_t reg, uint8_t rm);
  void modrm_mem(uint8_t reg, Mem m);
  // REX.W (when `w`), `opcode` (one or two bytes: 0x0F first), then ModRM of reg and rm.
  void op_rr(bool w, std::initializer_list<uint8_t> opcode, uint8_t reg, uint8_t rm);
  void op_rm(bool w, std::initializer_list<uint8_t> opcode, uint8_t reg, Mem m);
  void rel32_use(Label target);

  std::vector<uint8_t> code_;
  std::vector<int64_t> bound_;  // per label: its offset, or -1
  struct Use {
    std::size_t at;  // the rel32's offset
    uint32_t label;
  };
  std::vector<Use> uses_;
};

}  // namespace velmor::jit::x86
