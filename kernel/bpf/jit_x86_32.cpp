// The x86-32 compiler of BPF programs.  BPF registers are 64 bits wide and
// live in a scratch area of the native frame (ebp points at it), so every
// instruction loads its operands into eax:edx and ecx:ebx, works on 32-bit
// halves and stores the result back.  The hidden blinding register lives
// in esi (low) and edi (high).  Passes repeat until the length settles;
// whatever cannot be translated leaves the whole program interpreted.
#include "bpf_array.h"
#include "nolvo/bpf_core.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/hex.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/set_memory.h"

namespace {

constexpr u32 PROLOGUE_BYTES = 35, TAIL_CALL_BYTES = 64, SCRATCH_BYTES = 96, FRAME_TO_SCRATCH = 108;
constexpr u32 MAX_INSN_BYTES = 128, BUF_BYTES = MAX_INSN_BYTES + 64, MAX_PASSES = 20;
constexpr u8 TCC_LO = 88, TCC_HI = 92;  // the tail-call counter's slot

// x86 registers.
enum : u8 { EAX = 0, ECX = 1, EDX = 2, EBX = 3, ESP = 4, EBP = 5, ESI = 6, EDI = 7 };

// x86 condition codes of the short conditional jumps (0x70 + cc).
constexpr u8 JCC_INVALID = 0;

constexpr u32 ARRAY_MAX_ENTRIES_OFF =
    __builtin_offsetof(struct bpf_array, map) + __builtin_offsetof(bpf_map, max_entries);
constexpr u32 ARRAY_SLOTS_OFF = __builtin_offsetof(struct bpf_array, value);
constexpr u32 PROG_FUNC_OFF = __builtin_offsetof(struct bpf_prog, bpf_func);
static_assert(ARRAY_MAX_ENTRIES_OFF < 128 && PROG_FUNC_OFF < 128, "one-byte displacements in the tail call");

struct jit_ctx {
  u32 cleanup_addr;   // the epilogue's offset
  bool seen_exit;     // the epilogue was emitted in this pass
};

// One instruction's code being built.
struct emitter {
  u8 *buf;
  u32 len;
  void b(u8 v) { buf[len++] = v; }
  void b2(u8 v1, u8 v2) { b(v1), b(v2); }
  void b3(u8 v1, u8 v2, u8 v3) { b(v1), b(v2), b(v3); }
  void w32(u32 v) {
    memcpy(buf + len, &v, 4);
    len += 4;
  }
};

u8 lo_off(u8 reg) { return (u8)(reg * 8); }
u8 hi_off(u8 reg) { return (u8)(reg * 8 + 4); }

// mov x86, half of BPF register reg.
void load_half(emitter &e, u8 x86, u8 reg, bool hi) {
  if (reg == BPF_REG_AX)
    e.b2(0x89, (u8)(0xc0 | ((hi ? EDI : ESI) << 3) | x86));
  else
    e.b3(0x8b, (u8)(0x45 | (x86 << 3)), hi ? hi_off(reg) : lo_off(reg));
}

void store_half(emitter &e, u8 reg, bool hi, u8 x86) {
  if (reg == BPF_REG_AX)
    e.b2(0x89, (u8)(0xc0 | (x86 << 3) | (hi ? EDI : ESI)));
  else
    e.b3(0x89, (u8)(0x45 | (x86 << 3)), hi ? hi_off(reg) : lo_off(reg));
}

void load_reg(emitter &e, u8 lo, u8 hi, u8 reg) {
  load_half(e, lo, reg, false);
  load_half(e, hi, reg, true);
}

void store_reg(emitter &e, u8 reg, u8 lo, u8 hi) {
  store_half(e, reg, false, lo);
  store_half(e, reg, true, hi);
}

void mov_imm(emitter &e, u8 x86, u32 imm) {
  if (!imm) {
    e.b2(0x31, (u8)(0xc0 | (x86 << 3) | x86));  // xor x86, x86
  } else {
    e.b((u8)(0xb8 + x86));
    e.w32(imm);
  }
}

// The high half of a 32-bit result: cleared unless the verifier put in
// explicit zero extensions, which then clear it themselves.
void clear_hi(emitter &e, u8 reg, bool zext) {
  if (zext) return;
  mov_imm(e, EDX, 0);
  store_half(e, reg, true, EDX);
}

// reg-to-reg ALU opcodes (op r/m32, r32) for add, sub, or, and, xor; and their carry forms for the high half.
bool alu_opcodes(u8 op, u8 *lo_code, u8 *hi_code) {
  switch (op) {
  case BPF_ADD: *lo_code = 0x01, *hi_code = 0x11; return true;
  case BPF_SUB: *lo_code = 0x29, *hi_code = 0x19; return true;
  case BPF_OR: *lo_code = 0x09, *hi_code = 0x09; return true;
  case BPF_AND: *lo_code = 0x21, *hi_code = 0x21; return true;
  case BPF_XOR: *lo_code = 0x31, *hi_code = 0x31; return true;
  default: return false;
  }
}

// The source operand into ecx (low) and ebx (high): a register, or the immediate and its sign.
void load_source(emitter &e, const struct bpf_insn *insn, bool x) {
  if (x) {
    load_reg(e, ECX, EBX, insn->src_reg);
  } else {
    mov_imm(e, ECX, (u32)insn->imm);
    mov_imm(e, EBX, insn->imm < 0 ? 0xffffffffu : 0);
  }
}

int emit_alu(emitter &e, u8 op, bool is64, u8 dst, bool zext) {
  u8 lo_code, hi_code;
  // eax:edx = dst, ecx:ebx = source.
  switch (op) {
  case BPF_MOV:
    store_half(e, dst, false, ECX);
    if (is64) store_half(e, dst, true, EBX);
    else clear_hi(e, dst, zext);
    return 0;
  case BPF_MUL:
    if (!is64) {
      e.b3(0x0f, 0xaf, 0xc1);  // imul eax, ecx
      store_half(e, dst, false, EAX);
      clear_hi(e, dst, zext);
      return 0;
    }
    e.b3(0x0f, 0xaf, 0xd1);  // imul edx, ecx: high x low
    e.b3(0x0f, 0xaf, 0xd8);  // imul ebx, eax: low x high
    e.b2(0x01, 0xd3);        // add ebx, edx
    e.b2(0xf7, 0xe1);        // mul ecx: edx:eax = low x low
    e.b2(0x01, 0xda);        // add edx, ebx
    store_reg(e, dst, EAX, EDX);
    return 0;
  case BPF_DIV:
  case BPF_MOD:
    e.b2(0x31, 0xd2);  // xor edx, edx
    e.b2(0xf7, 0xf1);  // div ecx
    store_half(e, dst, false, op == BPF_DIV ? EAX : EDX);
    clear_hi(e, dst, zext);
    return 0;
  case BPF_LSH:
  case BPF_RSH:
  case BPF_ARSH: {
    u8 ext = op == BPF_LSH ? 4 : op == BPF_RSH ? 5 : 7;
    if (!is64) {
      e.b2(0xd3, (u8)(0xc0 | (ext << 3)));  // shift eax by cl
      store_half(e, dst, false, EAX);
      clear_hi(e, dst, zext);
      return 0;
    }
    if (op == BPF_LSH) {
      e.b3(0x0f, 0xa5, 0xc2);  // shld edx, eax, cl
      e.b2(0xd3, 0xe0);        // shl eax, cl
      e.b3(0x83, 0xf9, 0x20);  // cmp ecx, 32
      e.b2(0x72, 0x04);        // jb: done
      e.b2(0x89, 0xc2);        // mov edx, eax
      e.b2(0x31, 0xc0);        // xor eax, eax
    } else {
      e.b3(0x0f, 0xad, 0xd0);               // shrd eax, edx, cl
      e.b2(0xd3, op == BPF_RSH ? 0xea : 0xfa);  // shr / sar edx, cl
      e.b3(0x83, 0xf9, 0x20);               // cmp ecx, 32
      e.b2(0x72, op == BPF_RSH ? 0x04 : 0x05);
      e.b2(0x89, 0xd0);                     // mov eax, edx
      if (op == BPF_RSH)
        e.b2(0x31, 0xd2);  // xor edx, edx
      else
        e.b3(0xc1, 0xfa, 0x1f);  // sar edx, 31
    }
    store_reg(e, dst, EAX, EDX);
    return 0;
  }
  default:
    if (!alu_opcodes(op, &lo_code, &hi_code)) return -EINVAL;
    e.b2(lo_code, 0xc8);  // op eax, ecx
    if (is64) {
      e.b2(hi_code, 0xda);  // op edx, ebx
      store_reg(e, dst, EAX, EDX);
    } else {
      store_half(e, dst, false, EAX);
      clear_hi(e, dst, zext);
    }
    return 0;
  }
}

// Shifts by a constant: one half, or the pair with a double-precision shift.
void emit_shift_imm(emitter &e, u8 op, bool is64, u8 dst, u32 count, bool zext) {
  u8 ext = op == BPF_LSH ? 4 : op == BPF_RSH ? 5 : 7;
  if (!is64) {
    count &= 31;
    if (count) e.b3(0xc1, (u8)(0xc0 | (ext << 3)), (u8)count);
    store_half(e, dst, false, EAX);
    clear_hi(e, dst, zext);
    return;
  }
  if (count >= 64) {
    if (op == BPF_ARSH) {
      e.b3(0xc1, 0xfa, 0x1f);  // sar edx, 31
      e.b2(0x89, 0xd0);        // mov eax, edx
    } else {
      e.b2(0x31, 0xc0);
      e.b2(0x31, 0xd2);
    }
  } else if (count >= 32) {
    u8 rest = (u8)(count - 32);
    if (op == BPF_LSH) {
      e.b2(0x89, 0xc2);  // mov edx, eax
      if (rest) e.b3(0xc1, 0xe2, rest);
      e.b2(0x31, 0xc0);
    } else {
      e.b2(0x89, 0xd0);  // mov eax, edx
      if (rest) e.b3(0xc1, (u8)(0xc0 | (ext << 3)), rest);
      if (op == BPF_RSH)
        e.b2(0x31, 0xd2);
      else
        e.b3(0xc1, 0xfa, 0x1f);
    }
  } else if (count) {
    if (op == BPF_LSH) {
      e.b(0x0f), e.b3(0xa4, 0xc2, (u8)count);  // shld edx, eax, count
      e.b3(0xc1, 0xe0, (u8)count);
    } else {
      e.b(0x0f), e.b3(0xac, 0xd0, (u8)count);  // shrd eax, edx, count
      e.b3(0xc1, (u8)(0xc2 | (ext << 3)), (u8)count);
    }
  }
  store_reg(e, dst, EAX, EDX);
}

// A jump whose displacement is disp from the end of this instruction's code:
// cc 0 is the unconditional form.
void emit_jump(emitter &e, u8 cc, s32 disp) {
  if (cc == 0) {
    if (disp >= -128 && disp <= 127) {
      e.b2(0xeb, (u8)(s8)disp);
    } else {
      e.b(0xe9);
      e.w32((u32)disp);
    }
    return;
  }
  if (disp >= -128 && disp <= 127) {
    e.b2(cc, (u8)(s8)disp);
  } else {
    e.b2(0x0f, (u8)(cc + 0x10));
    e.w32((u32)disp);
  }
}

u32 jump_size(u8 cc, s32 disp) {
  if (disp >= -128 && disp <= 127) return 2;
  return cc ? 6 : 5;
}

}  // namespace

// The x86 condition of a BPF compare; low-half compares of a signed 64-bit
// test use the unsigned counterparts.
u8 bpf_jit_cond_opcode(u8 op, bool low_half) {
  switch (op) {
  case BPF_JEQ: return 0x74;
  case BPF_JNE: case BPF_JSET: return 0x75;
  case BPF_JGT: return 0x77;
  case BPF_JGE: return 0x73;
  case BPF_JLT: return 0x72;
  case BPF_JLE: return 0x76;
  case BPF_JSGT: return low_half ? 0x77 : 0x7f;
  case BPF_JSGE: return low_half ? 0x73 : 0x7d;
  case BPF_JSLT: return low_half ? 0x72 : 0x7c;
  case BPF_JSLE: return low_half ? 0x76 : 0x7e;
  default: return JCC_INVALID;
  }
}

void bpf_jit_fill_hole(void *area, unsigned int size) { memset(area, 0xcc, size); }

bool bpf_jit_wants_zext(void) { return true; }

namespace {

void emit_prologue(emitter &e, u32 stack_depth) {
  u32 frame = ((stack_depth + 7) & ~7u) + SCRATCH_BYTES;
  e.b(0x55);              // push ebp
  e.b2(0x89, 0xe5);       // mov ebp, esp
  e.b3(0x57, 0x56, 0x53);  // push edi, esi, ebx
  e.b2(0x81, 0xec);       // sub esp, frame
  e.w32(frame);
  e.b3(0x83, 0xed, FRAME_TO_SCRATCH);  // sub ebp, 108
  e.b2(0x31, 0xdb);                    // xor ebx, ebx
  e.b3(0x89, 0x6d, lo_off(BPF_REG_10));  // R10 = ebp
  e.b3(0x89, 0x5d, hi_off(BPF_REG_10));
  e.b3(0x89, 0x45, lo_off(BPF_REG_1));  // R1 = the context
  e.b3(0x89, 0x5d, hi_off(BPF_REG_1));
  e.b3(0x89, 0x5d, TCC_LO);
  e.b3(0x89, 0x5d, TCC_HI);
}

void emit_epilogue(emitter &e) {
  load_reg(e, EAX, EDX, BPF_REG_0);
  e.b3(0x83, 0xc5, FRAME_TO_SCRATCH);  // add ebp, 108
  e.b3(0x8b, 0x5d, 0xf4);              // ebx, esi, edi back
  e.b3(0x8b, 0x75, 0xf8);
  e.b3(0x8b, 0x7d, 0xfc);
  e.b2(0xc9, 0xc3);  // leave; ret
}

// The tail call, exactly 64 bytes; "out" is its end.  False if the size came out otherwise.
bool emit_tail_call(emitter &e) {
  u32 start = e.len;
  load_half(e, EAX, BPF_REG_2, false);                     // the program array
  load_half(e, EDX, BPF_REG_3, false);                     // the index
  e.b3(0x39, 0x50, (u8)ARRAY_MAX_ENTRIES_OFF);             // cmp [eax + max_entries], edx
  e.b2(0x76, 0x35);                                        // jbe out
  e.b3(0x8b, 0x4d, TCC_LO);                                // ecx:ebx = counter
  e.b3(0x8b, 0x5d, TCC_HI);
  e.b3(0x83, 0xfb, 0x00);                                  // cmp ebx, 0
  e.b2(0x75, 0x2a);                                        // jne out
  e.b3(0x83, 0xf9, 0x20);                                  // cmp ecx, 32
  e.b2(0x73, 0x25);                                        // jae out
  e.b3(0x83, 0xc1, 0x01);                                  // add ecx, 1
  e.b3(0x83, 0xd3, 0x00);                                  // adc ebx, 0
  e.b3(0x89, 0x4d, TCC_LO);
  e.b3(0x89, 0x5d, TCC_HI);
  e.b3(0x8b, 0x94, 0x90);                                  // mov edx, [eax + edx * 4 + slots]
  e.w32(ARRAY_SLOTS_OFF);
  e.b2(0x85, 0xd2);                                        // test edx, edx
  e.b2(0x74, 0x0e);                                        // je out
  e.b3(0x8b, 0x52, (u8)PROG_FUNC_OFF);                     // edx = its entry
  e.b3(0x83, 0xc2, PROLOGUE_BYTES);                        // past its prologue
  load_half(e, EAX, BPF_REG_1, false);
  e.b3(0x0f, 0x1f, 0x00);                                  // nop
  e.b2(0xff, 0xe2);                                        // jmp edx
  return e.len - start == TAIL_CALL_BYTES;
}

// The explicit zero extension the verifier inserts after a 32-bit
// definition whose upper half is read: a 32-bit register move with imm 1.
bool is_zext_move(const struct bpf_insn *insn) {
  return insn->code == (BPF_ALU | BPF_MOV | BPF_X) && insn->imm == 1;
}

// The end offset of instruction k as recorded so far; -1 is the prologue's end.
u32 end_of(const u32 *addrs, s32 k) { return k < 0 ? PROLOGUE_BYTES : addrs[k]; }

int emit_insn(emitter &e, const struct bpf_prog *prog, u32 i, const u32 *addrs, u8 *image, u32 at,
              struct jit_ctx *ctx, bool *skip_next) {
  const struct bpf_insn *insn = &prog->insnsi[i];
  bool zext = prog->aux->verifier_zext;
  u8 code = insn->code, cls = code & 0x07, op = code & 0xf0, dst = insn->dst_reg;
  bool x = code & BPF_X;
  switch (cls) {
  case BPF_ALU:
  case BPF_ALU64: {
    bool is64 = cls == BPF_ALU64;
    if ((is64 && (op == BPF_DIV || op == BPF_MOD))) return -EFAULT;
    if (op == BPF_NEG) {
      load_reg(e, EAX, EDX, dst);
      if (!is64) {
        e.b2(0xf7, 0xd8);
        store_half(e, dst, false, EAX);
        clear_hi(e, dst, zext);
      } else {
        e.b2(0xf7, 0xd8);        // neg eax
        e.b3(0x83, 0xd2, 0x00);  // adc edx, 0
        e.b2(0xf7, 0xda);        // neg edx
        store_reg(e, dst, EAX, EDX);
      }
      return 0;
    }
    if (op == BPF_END) {
      if (is64) return -EINVAL;
      load_reg(e, EAX, EDX, dst);
      bool be = code & BPF_TO_BE;
      switch (insn->imm) {
      case 16:
        if (be) e.b(0x66), e.b3(0xc1, 0xc0, 0x08);  // rol ax, 8
        e.b3(0x0f, 0xb7, 0xc0);                      // movzx eax, ax
        store_half(e, dst, false, EAX);
        clear_hi(e, dst, false);
        return 0;
      case 32:
        if (be) e.b2(0x0f, 0xc8);  // bswap eax
        store_half(e, dst, false, EAX);
        clear_hi(e, dst, false);
        return 0;
      case 64:
        if (!be) return 0;
        e.b2(0x0f, 0xc8);
        e.b2(0x0f, 0xca);  // bswap edx
        store_reg(e, dst, EDX, EAX);
        return 0;
      default: return -EINVAL;
      }
    }
    if (op > BPF_END) return -EINVAL;
    if (!x && (op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH)) {
      load_reg(e, EAX, EDX, dst);
      emit_shift_imm(e, op, is64, dst, (u32)insn->imm, zext);
      return 0;
    }
    if (op != BPF_MOV) load_reg(e, EAX, EDX, dst);
    load_source(e, insn, x);
    if (!is64 && !x && (op == BPF_DIV || op == BPF_MOD) && !insn->imm) return -EINVAL;
    // The verifier's zero extension (a 32-bit move with imm 1) always clears the high half.
    if (is_zext_move(insn)) zext = false;
    return emit_alu(e, op, is64, dst, zext);
  }
  case BPF_LD:
    if (code != (BPF_LD | BPF_IMM | BPF_DW)) return -EINVAL;
    mov_imm(e, EAX, (u32)insn[0].imm);
    mov_imm(e, EDX, (u32)insn[1].imm);
    store_reg(e, dst, EAX, EDX);
    *skip_next = true;
    return 0;
  case BPF_LDX: {
    if ((code & 0xe0) != BPF_MEM) return -EINVAL;
    u8 size = code & 0x18;
    load_half(e, ECX, insn->src_reg, false);
    u32 off = (u32)(s32)insn->off;
    switch (size) {
    case BPF_B: e.b3(0x0f, 0xb6, 0x81); break;  // movzx eax, byte [ecx + off]
    case BPF_H: e.b3(0x0f, 0xb7, 0x81); break;
    default: e.b2(0x8b, 0x81); break;            // mov eax, [ecx + off]
    }
    e.w32(off);
    if (size == BPF_DW) {
      e.b2(0x8b, 0x91);  // mov edx, [ecx + off + 4]
      e.w32(off + 4);
      store_reg(e, dst, EAX, EDX);
    } else {
      store_half(e, dst, false, EAX);
      clear_hi(e, dst, zext);
    }
    return 0;
  }
  case BPF_ST:
  case BPF_STX: {
    u8 mode = code & 0xe0, size = code & 0x18;
    if (cls == BPF_ST && mode == BPF_XADD && size == BPF_W) {
      // The speculation barrier.
      if (boot_cpu_has(X86_FEATURE_SSE2)) e.b3(0x0f, 0xae, 0xe8);
      return 0;
    }
    if (cls == BPF_STX && mode == BPF_XADD) return -EFAULT;
    if (mode != BPF_MEM) return -EINVAL;
    u32 off = (u32)(s32)insn->off;
    load_half(e, ECX, dst, false);
    if (cls == BPF_ST) {
      switch (size) {
      case BPF_B: e.b2(0xc6, 0x81), e.w32(off), e.b((u8)insn->imm); break;
      case BPF_H: e.b(0x66), e.b2(0xc7, 0x81), e.w32(off), e.b2((u8)insn->imm, (u8)(insn->imm >> 8)); break;
      default:
        e.b2(0xc7, 0x81), e.w32(off), e.w32((u32)insn->imm);
        if (size == BPF_DW) e.b2(0xc7, 0x81), e.w32(off + 4), e.w32((u32)(insn->imm >> 31));
        break;
      }
      return 0;
    }
    load_half(e, EAX, insn->src_reg, false);
    switch (size) {
    case BPF_B: e.b2(0x88, 0x81); break;
    case BPF_H: e.b(0x66), e.b2(0x89, 0x81); break;
    default: e.b2(0x89, 0x81); break;
    }
    e.w32(off);
    if (size == BPF_DW) {
      load_half(e, EAX, insn->src_reg, true);
      e.b2(0x89, 0x81), e.w32(off + 4);
    }
    return 0;
  }
  case BPF_JMP:
  case BPF_JMP32: {
    bool is32 = cls == BPF_JMP32;
    if (op == BPF_EXIT) {
      if (is32) return -EINVAL;
      if (!ctx->seen_exit) {
        ctx->seen_exit = true;
        ctx->cleanup_addr = at;
        emit_epilogue(e);
      } else {
        s32 disp = (s32)ctx->cleanup_addr - (s32)(at + e.len + 2);
        if (disp < -128) disp = (s32)ctx->cleanup_addr - (s32)(at + e.len + 5);
        emit_jump(e, 0, disp);
      }
      return 0;
    }
    if (op == BPF_CALL) {
      if (is32) return -EINVAL;
      if (!insn->imm) return -ENOENT;
      for (int reg = BPF_REG_5; reg >= BPF_REG_1; reg--) {
        e.b3(0xff, 0x75, hi_off((u8)reg));  // push high, then low
        e.b3(0xff, 0x75, lo_off((u8)reg));
      }
      unsigned long target = (unsigned long)__bpf_call_base + (long)insn->imm;
      e.b(0xe8);
      unsigned long next = image ? (unsigned long)image + at + e.len + 4 : 0;
      e.w32((u32)(target - next));
      e.b3(0x83, 0xc4, 0x28);  // the 40 argument bytes
      store_reg(e, BPF_REG_0, EAX, EDX);
      return 0;
    }
    if (code == (BPF_JMP | 0xf0)) return emit_tail_call(e) ? 0 : -EFAULT;
    if (op == BPF_JA) {
      if (is32) return -EINVAL;
      if (insn->off == -1) {
        e.b2(0xeb, 0xfe);
        return 0;
      }
      s32 disp = (s32)end_of(addrs, (s32)i + insn->off) - (s32)addrs[i];
      if (disp) emit_jump(e, 0, disp);
      return 0;
    }
    if (op > BPF_JSLE || code == (BPF_JMP | 0xe0)) return -EINVAL;
    // eax:edx = dst, ecx:ebx = source.
    load_reg(e, EAX, EDX, dst);
    if (x) {
      load_reg(e, ECX, EBX, insn->src_reg);
    } else {
      mov_imm(e, ECX, (u32)insn->imm);
      if (!is32) mov_imm(e, EBX, insn->imm < 0 ? 0xffffffffu : 0);
    }
    s32 disp = (s32)end_of(addrs, (s32)i + insn->off) - (s32)addrs[i];
    if (op == BPF_JSET) {
      if (is32) {
        e.b2(0x85, 0xc8);  // test eax, ecx
      } else {
        e.b2(0x21, 0xc8);  // and eax, ecx
        e.b2(0x21, 0xda);  // and edx, ebx
        e.b2(0x09, 0xd0);  // or eax, edx
      }
      emit_jump(e, 0x75, disp);
      return 0;
    }
    u8 cc = bpf_jit_cond_opcode(op, false);
    if (cc == JCC_INVALID) return -EFAULT;
    bool is_signed = op == BPF_JSGT || op == BPF_JSGE || op == BPF_JSLT || op == BPF_JSLE;
    if (is32) {
      e.b2(0x39, 0xc8);  // cmp eax, ecx
      emit_jump(e, cc, disp);
      return 0;
    }
    if (!is_signed) {
      e.b2(0x39, 0xda);  // cmp edx, ebx
      e.b2(0x75, 0x02);  // jne: the high halves decide
      e.b2(0x39, 0xc8);  // cmp eax, ecx
      emit_jump(e, cc, disp);
      return 0;
    }
    // Signed: unequal high halves decide by a signed compare, equal ones by an unsigned compare of the low halves.
    u8 ucc = bpf_jit_cond_opcode(op, true);
    u32 ssize = jump_size(cc, disp);
    s32 udisp = disp + 2 + (s32)ssize;
    u32 usize = jump_size(ucc, udisp);
    e.b2(0x39, 0xda);                         // cmp edx, ebx
    e.b2(0x75, (u8)(2 + usize + 2));          // jne: to the high-half jump
    e.b2(0x39, 0xc8);                         // cmp eax, ecx
    emit_jump(e, ucc, udisp);
    e.b2(0xeb, (u8)ssize);                    // over the high-half jump
    emit_jump(e, cc, disp);
    return 0;
  }
  default:
    return -EINVAL;
  }
}

// Codes not translated yet: alu64 division and modulo, atomic adds, and
// calls of other functions of the same program.
bool not_yet(u8 code, u8 src_reg) {
  switch (code) {
  case 0x37: case 0x3f: case 0x97: case 0x9f: case 0xc3: case 0xdb: return true;
  case BPF_JMP | BPF_CALL: return src_reg == 1;
  default: return false;
  }
}

// One pass: the image length, or a negative error.
int emit_prog(const struct bpf_prog *prog, u32 *addrs, u8 *image, int oldproglen, struct jit_ctx *ctx) {
  u8 buf[BUF_BYTES];
  emitter e = {buf, 0};
  emit_prologue(e, prog->aux->stack_depth);
  if (image) memcpy(image, buf, e.len);
  u32 proglen = e.len;
  ctx->seen_exit = false;
  for (u32 i = 0; i < prog->len; i++) {
    e.len = 0;
    bool skip_next = false;
    const struct bpf_insn *insn = &prog->insnsi[i];
    if (not_yet(insn->code, insn->src_reg)) {
      pr_info_once("*** NOT YET: opcode %02x ***\n", insn->code);
      return -EFAULT;
    }
    int err = emit_insn(e, prog, i, addrs, image, proglen, ctx, &skip_next);
    if (err == -ENOENT) {
      pr_err("unsupported BPF func %d addr %p image %p\n", insn->imm, (void *)__bpf_call_base, image);
      return -EINVAL;
    }
    if (err == -EINVAL) pr_err("bpf_jit: unknown opcode %02x\n", insn->code);
    if (err) return err;
    if (e.len > MAX_INSN_BYTES) {
      pr_err("bpf_jit: fatal insn size error\n");
      return -EFAULT;
    }
    u32 idx = skip_next ? i + 1 : i;
    if (image) {
      if (proglen + e.len > (u32)oldproglen || proglen + e.len != addrs[idx]) {
        pr_err("bpf_jit: fatal error\n");
        return -EFAULT;
      }
      memcpy(image + proglen, buf, e.len);
    }
    proglen += e.len;
    addrs[idx] = proglen;
    if (skip_next) i++;
  }
  return (int)proglen;
}

}  // namespace

struct bpf_prog *bpf_jit_compile_prog(struct bpf_prog *prog) {
  if (!prog->jit_requested) return prog;
  struct bpf_prog *orig = prog;
  struct bpf_prog *tmp = bpf_prog_blind_constants(prog);
  if (IS_ERR(tmp)) return orig;
  bool blinded = tmp != orig;
  prog = tmp;

  u32 *addrs = nullptr;
  struct bpf_jit_image *hdr = nullptr;
  u8 *image = nullptr;
  int proglen = 0, oldproglen = 0;
  u32 pass = 0;
  struct jit_ctx ctx = {};
  if (prog->len < (1u << 30)) addrs = (u32 *)kvmalloc((size_t)prog->len * sizeof(u32), GFP_KERNEL);
  if (!addrs) goto out;
  for (u32 i = 0; i < prog->len; i++) addrs[i] = 64 * (i + 1);
  ctx.cleanup_addr = 64 * prog->len;

  for (pass = 0; pass < MAX_PASSES || image; pass++) {
    proglen = emit_prog(prog, addrs, image, oldproglen, &ctx);
    if (proglen <= 0) {
      image = nullptr;
      if (hdr) bpf_jit_image_free(hdr);
      hdr = nullptr;
      goto out_addrs;
    }
    if (image) {
      if (proglen != oldproglen) {
        pr_err("bpf_jit: proglen=%d != oldproglen=%d\n", proglen, oldproglen);
        bpf_jit_image_free(hdr);
        hdr = nullptr;
        image = nullptr;
        goto out_addrs;
      }
      break;
    }
    if (proglen == oldproglen) {
      hdr = bpf_jit_image_alloc((unsigned int)proglen, &image, 1, bpf_jit_fill_hole);
      if (!hdr) {
        image = nullptr;
        goto out_addrs;
      }
    }
    oldproglen = proglen;
    _cond_resched();
  }

  if (bpf_jit_enable > 1) {
    pr_err("flen=%u proglen=%u pass=%u image=%pK from=%s pid=%d\n", prog->len, (u32)proglen, pass + 1, image,
           current_task->comm, current_task->pid);
    if (image) print_hex_dump(KERN_ERR, "JIT code: ", DUMP_PREFIX_OFFSET, 16, 1, image, (size_t)proglen, false);
  }
  if (image) {
    struct kernel_vm_area *area = vmalloc_area_find((unsigned long)hdr);
    if (area) area->flags |= KVA_FLUSH_RESET_PERMS;
    x86_pages_make_readonly((unsigned long)hdr, (int)hdr->pages);
    x86_pages_make_executable((unsigned long)hdr, (int)hdr->pages);
    prog->jited = 1;
    prog->jited_len = (u32)proglen;
    prog->bpf_func = (bpf_run_fn)(void *)image;
  }

out_addrs:
  kvfree(addrs);
out:
  if (blinded) {
    if (prog->jited) {
      bpf_prog_promote_clone(prog, orig);
    } else {
      bpf_prog_promote_clone(orig, prog);
      prog = orig;
    }
  }
  return prog;
}
