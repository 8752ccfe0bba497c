// The BPF interpreter: the instruction-by-instruction core over a register
// file and a stack in the entry's frame, and the sixteen run and call
// entries, one per 32-byte step of stack size.
#include "bpf_array.h"
#include "nolvo/atomic64.h"
#include "nolvo/filter.h"
#include "nolvo/printk.h"
#include "nolvo/x86/cpufeature.h"

// Executes BPF instructions one at a time against an array of registers and a stack supplied by
// the entry function. An entry sets R10 to the top of its stack, loads the argument registers and
// hands over to the core loop, which runs until an exit instruction. Calls are encoded as a signed
// distance from the function on this line, so its address matters and its body does not. Calls to
// other BPF functions enter through a second family of entries, which gives each callee its own
// registers and stack.
u64 __bpf_call_base(u64, u64, u64, u64, u64) { return 0; }

namespace {

typedef u64 (*bpf_helper_fn)(u64, u64, u64, u64, u64);
typedef u64 (*bpf_callee_fn)(u64, u64, u64, u64, u64, const struct bpf_insn *);

// The limit is tested with "greater than" against a counter that starts at 0, so 33 attempts get
// past it and the 34th is refused.
constexpr u32 MAX_TAIL_CALL_CNT = 32;

u64 swab16(u64 v) { return (u16)(((v & 0xff) << 8) | ((v >> 8) & 0xff)); }
u64 swab32(u64 v) { return __builtin_bswap32((u32)v); }

// Reports the opcode and then traps. The loop keeps the noreturn promise even if execution resumes
// after the trap.
[[noreturn]] void unknown_opcode(u8 code) {
  pr_warn("BPF interpreter: unknown opcode %02x\n", code);
  for (;;) asm volatile("ud2");
}

u64 bpf_interp_core(u64 *regs, const struct bpf_insn *insn) {
  // Belongs to this run of the core, so a BPF function called from here counts its own tail calls
  // from 0.
  u32 tail_calls = 0;
#define DST regs[insn->dst_reg]
#define SRC regs[insn->src_reg]
#define IMM insn->imm
#define MEM(type, base) (*(type *)(unsigned long)((base) + (s64)insn->off))
  for (;;) {
    switch (insn->code) {
    // 32-bit arithmetic: low halves, results zero-extended.
#define ALU(op, name)                                           \
  case BPF_ALU | name | BPF_X: DST = (u32)((u32)DST op (u32)SRC); break;      \
  case BPF_ALU | name | BPF_K: DST = (u32)((u32)DST op (u32)IMM); break;      \
  case BPF_ALU64 | name | BPF_X: DST = DST op SRC; break;                     \
  case BPF_ALU64 | name | BPF_K: DST = DST op (u64)(s64)IMM; break;
    // The 32-bit forms clear the upper half: 0xffffffff plus 1 gives 0, while the 64-bit form
    // gives 0x100000000. In the 64-bit forms the immediate is sign-extended, so adding -1
    // subtracts one.
    ALU(+, BPF_ADD)
    ALU(-, BPF_SUB)
    ALU(|, BPF_OR)
    ALU(&, BPF_AND)
    ALU(^, BPF_XOR)
    ALU(*, BPF_MUL)
#undef ALU
    case BPF_ALU | BPF_LSH | BPF_X: DST = (u32)((u32)DST << ((u32)SRC & 31)); break;
    // Shift counts are masked to the operand width, so a 32-bit shift by 33 shifts by 1. Without
    // the mask an oversized count would be undefined behaviour in C++.
    case BPF_ALU | BPF_LSH | BPF_K: DST = (u32)((u32)DST << ((u32)IMM & 31)); break;
    case BPF_ALU64 | BPF_LSH | BPF_X: DST = DST << (SRC & 63); break;
    case BPF_ALU64 | BPF_LSH | BPF_K: DST = DST << ((u32)IMM & 63); break;
    case BPF_ALU | BPF_RSH | BPF_X: DST = (u32)((u32)DST >> ((u32)SRC & 31)); break;
    case BPF_ALU | BPF_RSH | BPF_K: DST = (u32)((u32)DST >> ((u32)IMM & 31)); break;
    case BPF_ALU64 | BPF_RSH | BPF_X: DST = DST >> (SRC & 63); break;
    case BPF_ALU64 | BPF_RSH | BPF_K: DST = DST >> ((u32)IMM & 63); break;
    // The signed cast makes the shift copy the sign bit, and the outer u32 cast then clears the
    // upper half: 0xfffffff0 shifted by 4 gives 0x00000000ffffffff.
    case BPF_ALU | BPF_ARSH | BPF_X: DST = (u32)((s32)DST >> ((u32)SRC & 31)); break;
    case BPF_ALU | BPF_ARSH | BPF_K: DST = (u32)((s32)DST >> ((u32)IMM & 31)); break;
    case BPF_ALU64 | BPF_ARSH | BPF_X: DST = (u64)((s64)DST >> (SRC & 63)); break;
    case BPF_ALU64 | BPF_ARSH | BPF_K: DST = (u64)((s64)DST >> ((u32)IMM & 63)); break;
    case BPF_ALU | BPF_NEG: DST = (u32)-(u32)DST; break;
    case BPF_ALU64 | BPF_NEG: DST = (u64)-(s64)DST; break;
    case BPF_ALU | BPF_MOV | BPF_X: DST = (u32)SRC; break;
    // An immediate of -1 gives 0x00000000ffffffff here but all 64 bits set in the 64-bit move.
    case BPF_ALU | BPF_MOV | BPF_K: DST = (u32)IMM; break;
    case BPF_ALU64 | BPF_MOV | BPF_X: DST = SRC; break;
    case BPF_ALU64 | BPF_MOV | BPF_K: DST = (u64)(s64)IMM; break;
    // Division and modulo by a register were guarded at load time.
    case BPF_ALU | BPF_DIV | BPF_X: DST = (u32)SRC ? (u32)DST / (u32)SRC : 0; break;
    case BPF_ALU | BPF_DIV | BPF_K: DST = (u32)IMM ? (u32)DST / (u32)IMM : 0; break;
    case BPF_ALU64 | BPF_DIV | BPF_X: DST = SRC ? DST / SRC : 0; break;
    // Division is unsigned even though the immediate is sign-extended, so dividing by -1 divides
    // by the largest u64 and gives 0 unless the register holds that same value. A zero divisor
    // yields 0 instead of a processor fault.
    case BPF_ALU64 | BPF_DIV | BPF_K: DST = IMM ? DST / (u64)(s64)IMM : 0; break;
    // Modulo by zero keeps the dividend instead of producing 0. The 32-bit form still clears the
    // upper half.
    case BPF_ALU | BPF_MOD | BPF_X: DST = (u32)SRC ? (u32)DST % (u32)SRC : (u32)DST; break;
    case BPF_ALU | BPF_MOD | BPF_K: DST = (u32)IMM ? (u32)DST % (u32)IMM : (u32)DST; break;
    case BPF_ALU64 | BPF_MOD | BPF_X: DST = SRC ? DST % SRC : DST; break;
    case BPF_ALU64 | BPF_MOD | BPF_K: DST = IMM ? DST % (u64)(s64)IMM : DST; break;
    case BPF_ALU | BPF_END | BPF_TO_LE:
      // The processor is already little-endian, so no bytes move and only the width is cut. A
      // width of 64 leaves the register unchanged.
      if (IMM == 16) DST = (u16)DST;
      else if (IMM == 32) DST = (u32)DST;
      break;
    case BPF_ALU | BPF_END | BPF_TO_BE:
      // Swaps the low bytes and drops the rest. From 0x1122334455667788, width 16 gives 0x8877 and
      // width 32 gives 0x88776655.
      if (IMM == 16) DST = swab16(DST);
      else if (IMM == 32) DST = swab32(DST);
      else if (IMM == 64) DST = __builtin_bswap64(DST);
      break;

    // Jumps: the jmp class compares 64 bits (IMM sign-extended), jmp32 the low halves.
#define JMP(cond_op, name, utype, stype)                                                               \
  case BPF_JMP | name | BPF_X: if ((utype)DST cond_op (utype)SRC) insn += insn->off; break;            \
  case BPF_JMP | name | BPF_K: if ((utype)DST cond_op (utype)(s64)IMM) insn += insn->off; break;       \
  case BPF_JMP32 | name | BPF_X: if ((stype)DST cond_op (stype)SRC) insn += insn->off; break;          \
  case BPF_JMP32 | name | BPF_K: if ((stype)DST cond_op (stype)IMM) insn += insn->off; break;
    // The last two macro arguments are the 64-bit and 32-bit comparison types, and they alone
    // separate signed from unsigned jumps. With a register of 5 and an immediate of -1, JGT is not
    // taken because -1 becomes the largest u64, while JSGT is taken.
    JMP(==, BPF_JEQ, u64, u32)
    JMP(!=, BPF_JNE, u64, u32)
    JMP(>, BPF_JGT, u64, u32)
    JMP(>=, BPF_JGE, u64, u32)
    JMP(<, BPF_JLT, u64, u32)
    JMP(<=, BPF_JLE, u64, u32)
    JMP(>, BPF_JSGT, s64, s32)
    JMP(>=, BPF_JSGE, s64, s32)
    JMP(<, BPF_JSLT, s64, s32)
    JMP(<=, BPF_JSLE, s64, s32)
#undef JMP
    case BPF_JMP | BPF_JSET | BPF_X: if (DST & SRC) insn += insn->off; break;
    case BPF_JMP | BPF_JSET | BPF_K: if (DST & (u64)(s64)IMM) insn += insn->off; break;
    case BPF_JMP32 | BPF_JSET | BPF_X: if ((u32)DST & (u32)SRC) insn += insn->off; break;
    case BPF_JMP32 | BPF_JSET | BPF_K: if ((u32)DST & (u32)IMM) insn += insn->off; break;
    case BPF_JMP | BPF_JA: insn += insn->off; break;
    case BPF_JMP | BPF_CALL: {
      // The immediate was prepared as a distance from __bpf_call_base, so adding it back gives the
      // helper's address. All five argument registers are passed whatever the helper uses.
      auto fn = (bpf_helper_fn)((unsigned long)__bpf_call_base + (long)IMM);
      regs[0] = fn(regs[1], regs[2], regs[3], regs[4], regs[5]);
      break;
    }
    case BPF_JMP | 0xe0: {
      auto fn = (bpf_callee_fn)((unsigned long)__bpf_call_base + (long)IMM);
      // The callee starts at the instruction after this one plus the offset: a call at index 10
      // with offset 4 enters at index 15. The caller's R6 to R9 survive because the callee works
      // on its own register array.
      regs[0] = fn(regs[1], regs[2], regs[3], regs[4], regs[5], insn + insn->off + 1);
      break;
    }
    case BPF_JMP | 0xf0: {
      auto *array = (struct bpf_array *)(unsigned long)regs[2];
      u32 index = (u32)regs[3];
      // A refused tail call is not an error: the break lets the program carry on with the
      // instruction after it.
      if (index >= array->map.max_entries || tail_calls > MAX_TAIL_CALL_CNT) break;
      tail_calls++;
      // The acquire load ensures that the contents of a program published in the slot are seen
      // along with its pointer. An empty slot falls through like a refused call, though it has
      // already been counted.
      auto *next = (struct bpf_prog *)__atomic_load_n(&array_ptrs(array)[index], __ATOMIC_ACQUIRE);
      if (!next) break;
      insn = next->insnsi;
      // Skips the increment at the bottom of the loop, so the new program starts at its first
      // instruction. It inherits the current registers and stack and never returns to the old
      // program.
      continue;
    }
    case BPF_JMP | BPF_EXIT: return regs[0];

    // Memory.
    case BPF_LDX | BPF_MEM | BPF_B: DST = MEM(u8, SRC); break;
    // Narrow loads zero-extend into the 64-bit register. The offset is signed, so R10 with offset
    // -8 addresses the topmost stack slot.
    case BPF_LDX | BPF_MEM | BPF_H: DST = MEM(u16, SRC); break;
    case BPF_LDX | BPF_MEM | BPF_W: DST = MEM(u32, SRC); break;
    case BPF_LDX | BPF_MEM | BPF_DW: DST = MEM(u64, SRC); break;
    // Guarded loads read nothing here: the destination becomes 0.
    case BPF_LDX | 0x20 | BPF_B:
    case BPF_LDX | 0x20 | BPF_H:
    case BPF_LDX | 0x20 | BPF_W:
    case BPF_LDX | 0x20 | BPF_DW: DST = 0; break;
    case BPF_ST | BPF_MEM | BPF_B: MEM(u8, DST) = (u8)IMM; break;
    case BPF_ST | BPF_MEM | BPF_H: MEM(u16, DST) = (u16)IMM; break;
    case BPF_ST | BPF_MEM | BPF_W: MEM(u32, DST) = (u32)IMM; break;
    // The immediate has only 32 bits and is sign-extended, so storing -1 writes eight 0xff bytes.
    case BPF_ST | BPF_MEM | BPF_DW: MEM(u64, DST) = (u64)(s64)IMM; break;
    // The speculation barrier: a load fence on processors where it
    // serialises (the feature the processor set-up sets), else nothing.
    case BPF_ST | BPF_XADD | BPF_W:
      // The empty asm in the other branch emits no instruction but still stops the compiler from
      // moving memory accesses across this point.
      if (boot_cpu_has(X86_FEATURE_LFENCE_RDTSC))
        asm volatile("lfence" ::: "memory");
      else
        asm volatile("" ::: "memory");
      break;
    case BPF_STX | BPF_MEM | BPF_B: MEM(u8, DST) = (u8)SRC; break;
    case BPF_STX | BPF_MEM | BPF_H: MEM(u16, DST) = (u16)SRC; break;
    case BPF_STX | BPF_MEM | BPF_W: MEM(u32, DST) = (u32)SRC; break;
    case BPF_STX | BPF_MEM | BPF_DW: MEM(u64, DST) = SRC; break;
    // The addition is atomic but relaxed, so it orders no other memory access. The old value is
    // discarded and the source register stays as it was.
    case BPF_STX | BPF_XADD | BPF_W: __atomic_fetch_add(&MEM(u32, DST), (u32)SRC, __ATOMIC_RELAXED); break;
    case BPF_STX | BPF_XADD | BPF_DW: atomic64_add((s64)SRC, (atomic64_t *)(unsigned long)(DST + (s64)insn->off)); break;
    case BPF_LD | BPF_IMM | BPF_DW:
      // The constant spans two instruction slots, low half first. The u32 casts keep a negative
      // low half from filling the upper one: halves of -1 and 1 give 0x00000001ffffffff.
      DST = (u64)(u32)insn[0].imm | ((u64)(u32)insn[1].imm << 32);
      // Steps onto the second slot, so the common increment below moves past it instead of
      // executing it.
      insn++;
      break;
    default: unknown_opcode(insn->code);
    }
    // Taken jumps arrive here as well, which makes their offsets relative to the following
    // instruction: offset 2 at index 5 continues at index 8, and offset 0 simply falls through.
    insn++;
  }
#undef DST
#undef SRC
#undef IMM
#undef MEM
}

// R10 points just past the end of the array because BPF stacks are addressed downwards. Only R1
// and R10 are set, so a program must write any other register before reading it. The result is cut
// to 32 bits.
template <unsigned int N>
BPF_RUN_CC unsigned int bpf_interp_run(const void *ctx, const struct bpf_insn *insn) {
  u64 stack[N / sizeof(u64)] __aligned(8);
  u64 regs[12];
  regs[BPF_REG_10] = (u64)(unsigned long)&stack[N / sizeof(u64)];
  regs[BPF_REG_1] = (u64)(unsigned long)ctx;
  return (unsigned int)bpf_interp_core(regs, insn);
}

// Unlike the run entry, this takes five arguments and returns the full 64-bit R0 to the calling
// BPF function.
template <unsigned int N>
u64 bpf_interp_call(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn) {
  u64 stack[N / sizeof(u64)] __aligned(8);
  u64 regs[12];
  regs[BPF_REG_10] = (u64)(unsigned long)&stack[N / sizeof(u64)];
  regs[1] = r1, regs[2] = r2, regs[3] = r3, regs[4] = r4, regs[5] = r5;
  return bpf_interp_core(regs, insn);
}

} // namespace

// For callers that provide the stack themselves: stack_top is the address just past its highest
// byte, and the memory below it must cover the program's stack depth.
u64 bpf_interp_run_on_stack(const void *ctx, void *stack_top, const struct bpf_insn *insn) {
  u64 regs[12];
  regs[BPF_REG_10] = (u64)(unsigned long)stack_top;
  regs[BPF_REG_1] = (u64)(unsigned long)ctx;
  return bpf_interp_core(regs, insn);
}

// Entry i provides 32 * (i + 1) bytes, so entry 3 has 128 and entry 15 has 512. The order matters
// because entries are picked by index.
const bpf_run_fn bpf_interp_run_table[16] = {
    bpf_interp_run<32>,  bpf_interp_run<64>,  bpf_interp_run<96>,  bpf_interp_run<128>,
    bpf_interp_run<160>, bpf_interp_run<192>, bpf_interp_run<224>, bpf_interp_run<256>,
    bpf_interp_run<288>, bpf_interp_run<320>, bpf_interp_run<352>, bpf_interp_run<384>,
    bpf_interp_run<416>, bpf_interp_run<448>, bpf_interp_run<480>, bpf_interp_run<512>,
};

namespace {
// Must keep the same size order as the run table, since the index is computed from the stack
// depth.
const bpf_callee_fn bpf_interp_call_table[16] = {
    bpf_interp_call<32>,  bpf_interp_call<64>,  bpf_interp_call<96>,  bpf_interp_call<128>,
    bpf_interp_call<160>, bpf_interp_call<192>, bpf_interp_call<224>, bpf_interp_call<256>,
    bpf_interp_call<288>, bpf_interp_call<320>, bpf_interp_call<352>, bpf_interp_call<384>,
    bpf_interp_call<416>, bpf_interp_call<448>, bpf_interp_call<480>, bpf_interp_call<512>,
};
} // namespace

// Rewrites a call to another function of an interpreted program.
void bpf_interp_patch_call(struct bpf_insn *insn, u32 stack_depth) {
  // The target distance has to move into the offset field before the immediate is overwritten
  // below. It must fit in 16 signed bits, and a second pass over the same instruction would
  // mistake the entry distance for a target.
  insn->off = (s16)insn->imm;
  insn->code = BPF_JMP | 0xe0;
  // Stores the entry as a distance from the same base that the core adds back when it executes the
  // call. The stack depth chosen here is the callee's, since that entry allocates the callee's
  // frame.
  insn->imm = (s32)((unsigned long)bpf_interp_call_table[bpf_interp_index(stack_depth)] -
                    (unsigned long)__bpf_call_base);
}
