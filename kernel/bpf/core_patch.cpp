// Reshaping a BPF program: replacing one instruction by several and
// removing instructions, both with the jumps across the changed range
// repaired; the program tag; and constant blinding, which hides every
// immediate of a program that is about to be compiled behind a fresh
// random mask.
#include "nolvo/bpf_core.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/sha1.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

// Programs are reshaped here one instruction at a time, and a change of length can move the whole
// program. bpf_prog_patch_insn is the basic step: it gets room from bpf_prog_grow, which may free
// the old pages, so a caller has to go on with the returned pointer. adjust_jumps then corrects
// the branches that cross the changed range. bpf_prog_blind_constants applies that step across a
// clone with the sequences blind_insn builds. Clone and source share one auxiliary record, and
// bpf_prog_promote_clone settles which of them keeps it.
int bpf_jit_enable;
// Zero turns blinding off, 1 blinds programs unless the current task has CAP_SYS_ADMIN, and other
// values blind without asking for the capability.
int bpf_jit_harden;

namespace {

constexpr u8 CLASS_MASK = 0x07, OP_MASK = 0xf0, MODE_MASK = 0xe0, SIZE_MASK = 0x18;
constexpr u8 LD_IMM64 = BPF_LD | BPF_IMM | BPF_DW;
// These are src_reg values whose meaning depends on the opcode, which is why 1 serves both a call
// and a map load.
constexpr u8 PSEUDO_CALL = 1, PSEUDO_MAP_FD = 1, PSEUDO_MAP_VALUE = 2;

constexpr struct bpf_insn make(u8 code, u8 dst, u8 src, s16 off, s32 imm) {
  return bpf_raw_insn(code, dst, src, off, imm);
}

// One walk of the jump repair.  With probe set the program still has its
// old shape: the walk covers the new length and steps over the range that
// the patch will fill, nothing is written, and only the range is checked.
int adjust_jumps(struct bpf_prog *prog, u32 pos, s32 end_old, s32 end_new, bool probe) {
  s32 delta = end_new - end_old;
  s32 count = (s32)prog->len + (probe ? delta : 0);
  struct bpf_insn *insn = prog->insnsi;
  for (s32 i = 0; i < count; i++, insn++) {
    // The index i counts positions in the new layout while insn still reads the old one, so at the
    // patch both jump ahead, but to different ends. A patch of the last instruction leaves nothing
    // behind it, hence the bounds check.
    if (probe && i == (s32)pos) {
      i = end_new;
      insn = prog->insnsi + end_old;
      if (i >= count) break;
    }
    u8 cls = insn->code & CLASS_MASK;
    if (cls != BPF_JMP && cls != BPF_JMP32) continue;
    u8 op = insn->code & OP_MASK;
    if (op == BPF_EXIT) continue;
    bool in_imm = op == BPF_CALL;
    if (in_imm && insn->src_reg != PSEUDO_CALL) continue;
    s64 value = in_imm ? insn->imm : insn->off;
    // A branch is relative to the instruction after it. Replacing instruction 5 by three gives
    // end_old 6, end_new 8 and delta 2. A jump at 2 with offset 4 aimed at 7 and gets 6, reaching
    // 9. A jump now at 12 with offset -8 came from 10 and aimed at 3, so it gets -10. A jump to 5
    // itself from before it stays and lands on the first replacement instruction. Instructions
    // inside the new range match neither case, so a patch must bring offsets that are already
    // right.
    s64 target = i + value + 1;
    if (i < (s32)pos && target >= end_old)
      value += delta;
    else if (i >= end_new && target < end_new)
      value -= delta;
    else
      continue;
    // Calls keep a 32-bit distance in imm and other jumps a 16-bit one in off, so the limit
    // depends on the field that will be written.
    if (in_imm ? (value < -0x80000000LL || value > 0x7fffffffLL) : (value < -32768 || value > 32767)) return -ERANGE;
    if (probe) continue;
    if (in_imm)
      insn->imm = (s32)value;
    else
      insn->off = (s16)value;
  }
  return 0;
}

// The record for the patched instruction itself stays put and so covers the start of its
// replacement; later ones move by delta.
void adjust_line_records(struct bpf_prog *prog, u32 off, u32 delta) {
  struct bpf_prog_aux *aux = prog->aux;
  for (u32 i = 0; aux && aux->linfo && i < aux->nr_linfo; i++)
    if (aux->linfo[i].insn_off > off) aux->linfo[i].insn_off += delta;
}

constexpr u8 valid_opcodes[] = {
    0x04, 0x05, 0x07, 0x0c, 0x0f, 0x14, 0x15, 0x16, 0x17, 0x18, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x24, 0x25, 0x26,
    0x27, 0x28, 0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x34, 0x35, 0x36, 0x37, 0x3c, 0x3d, 0x3e, 0x3f, 0x40, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x4c, 0x4d, 0x4e, 0x4f, 0x50, 0x54, 0x55, 0x56, 0x57, 0x5c, 0x5d, 0x5e, 0x5f, 0x61, 0x62,
    0x63, 0x64, 0x65, 0x66, 0x67, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76,
    0x77, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f, 0x84, 0x85, 0x87, 0x94, 0x95, 0x97, 0x9c, 0x9f, 0xa4, 0xa5,
    0xa6, 0xa7, 0xac, 0xad, 0xae, 0xaf, 0xb4, 0xb5, 0xb6, 0xb7, 0xbc, 0xbd, 0xbe, 0xbf, 0xc3, 0xc4, 0xc5, 0xc6,
    0xc7, 0xcc, 0xcd, 0xce, 0xcf, 0xd4, 0xd5, 0xd6, 0xdb, 0xdc, 0xdd, 0xde,
};
// The count guards the list against an entry lost or added by accident; opcode_table spreads it at
// build time into one flag per byte value.
static_assert(sizeof(valid_opcodes) == 120);

struct opcode_table {
  u8 valid[256];
  constexpr opcode_table() : valid() {
    for (u8 c : valid_opcodes) valid[c] = 1;
  }
};
constexpr opcode_table opcodes;

// These operations have a register form that does the same work with AX as the source. Shifts,
// negation and byte swaps fall through to false and keep their immediate.
bool blindable_alu(u8 op) {
  switch (op) {
  case BPF_ADD: case BPF_SUB: case BPF_MUL: case BPF_DIV: case BPF_OR:
  case BPF_AND: case BPF_MOD: case BPF_XOR: case BPF_MOV: return true;
  default: return false;
  }
}

bool blindable_jump(u8 op) {
  switch (op) {
  case BPF_JEQ: case BPF_JGT: case BPF_JGE: case BPF_JSET: case BPF_JNE: case BPF_JLT:
  case BPF_JLE: case BPF_JSGT: case BPF_JSGE: case BPF_JSLT: case BPF_JSLE: return true;
  default: return false;
  }
}

// The replacement of one instruction, or 0 when it stays.  kept holds the
// two halves of the last wide immediate load as they were loaded.
int blind_insn(const struct bpf_insn *from, const struct bpf_insn *kept, struct bpf_insn *to, bool zext) {
  constexpr u8 AX = BPF_REG_AX;
  // AX is the scratch register that carries the unmasked value, so an instruction already using it
  // cannot be expanded without overwriting its operand.
  if (from->dst_reg == AX || from->src_reg == AX) return 0;
  u32 r = get_random_u32();
  struct bpf_insn *start = to;
  u8 cls = from->code & CLASS_MASK, op = from->code & OP_MASK;
  // A move of zero becomes a register XORed with itself, which needs no immediate and no mask.
  if (from->imm == 0 && (from->code == (BPF_ALU | BPF_MOV | BPF_K) || from->code == (BPF_ALU64 | BPF_MOV | BPF_K))) {
    *to++ = make(BPF_ALU64 | BPF_XOR | BPF_X, from->dst_reg, from->dst_reg, 0, 0);
    return (int)(to - start);
  }
  // An immediate of 0x10 with r 0x1234 is loaded as 0x1224, and the XOR with 0x1234 restores 0x10
  // in AX. In 64-bit form both immediates are sign-extended, and the XOR yields the sign extension
  // of the original.
  if ((cls == BPF_ALU || cls == BPF_ALU64) && (from->code & BPF_X) == BPF_K && blindable_alu(op)) {
    *to++ = make(cls | BPF_MOV | BPF_K, AX, 0, 0, (s32)(r ^ (u32)from->imm));
    *to++ = make(cls | BPF_XOR | BPF_K, AX, 0, 0, (s32)r);
    *to++ = make(cls | op | BPF_X, from->dst_reg, AX, from->off, 0);
  } else if ((cls == BPF_JMP || cls == BPF_JMP32) && (from->code & BPF_X) == BPF_K && blindable_jump(op)) {
    u8 alu = cls == BPF_JMP ? BPF_ALU64 : BPF_ALU;
    // The jump ends up third in its sequence. A forward distance still counts from the end, but a
    // backward one must also cross the two instructions put before it: -5 becomes -7.
    s16 off = from->off < 0 ? (s16)(from->off - 2) : from->off;
    *to++ = make(alu | BPF_MOV | BPF_K, AX, 0, 0, (s32)(r ^ (u32)from->imm));
    *to++ = make(alu | BPF_XOR | BPF_K, AX, 0, 0, (s32)r);
    *to++ = make(cls | op | BPF_X, from->dst_reg, AX, off, 0);
  } else if (from->code == LD_IMM64) {
    *to++ = make(BPF_ALU64 | BPF_MOV | BPF_K, AX, 0, 0, (s32)(r ^ (u32)kept[1].imm));
    *to++ = make(BPF_ALU64 | BPF_XOR | BPF_K, AX, 0, 0, (s32)r);
    *to++ = make(BPF_ALU64 | BPF_LSH | BPF_K, AX, 0, 0, 32);
    *to++ = make(BPF_ALU64 | BPF_MOV | BPF_X, kept[0].dst_reg, AX, 0, 0);
  } else if (from->code == 0) {
    // The second half of a wide immediate load.
    *to++ = make(BPF_ALU | BPF_MOV | BPF_K, AX, 0, 0, (s32)(r ^ (u32)kept[0].imm));
    *to++ = make(BPF_ALU | BPF_XOR | BPF_K, AX, 0, 0, (s32)r);
    // The OR below takes all 64 bits of AX, so its upper half must be zero or it would spoil the
    // high word loaded by the first half.
    if (zext) *to++ = make(BPF_ALU | BPF_MOV | BPF_X, AX, AX, 0, 1);
    *to++ = make(BPF_ALU64 | BPF_OR | BPF_X, kept[0].dst_reg, AX, 0, 0);
  } else if (cls == BPF_ST && (from->code & MODE_MASK) == BPF_MEM) {
    *to++ = make(BPF_ALU64 | BPF_MOV | BPF_K, AX, 0, 0, (s32)(r ^ (u32)from->imm));
    *to++ = make(BPF_ALU64 | BPF_XOR | BPF_K, AX, 0, 0, (s32)r);
    *to++ = make(BPF_STX | BPF_MEM | (from->code & SIZE_MASK), from->dst_reg, AX, from->off, 0);
  }
  return (int)(to - start);
}

// The copy is shallow: the aux pointer is shared, so freeing one program must leave that record
// alone.
struct bpf_prog *clone_prog(struct bpf_prog *prog) {
  unsigned long bytes = (unsigned long)prog->pages * 4096;
  auto *clone = (struct bpf_prog *)vzalloc(bytes);
  if (!clone) return nullptr;
  memcpy(clone, prog, bytes);
  return clone;
}

} // namespace

bool bpf_opcode_is_valid(u8 code) { return opcodes.valid[code] != 0; }

// On an error pointer the given program is unchanged and still the caller's. On success it may
// have been freed, and the result replaces it.
struct bpf_prog *bpf_prog_patch_insn(struct bpf_prog *prog, u32 off, const struct bpf_insn *patch, u32 len) {
  if (len == 1) {
    prog->insnsi[off] = patch[0];
    return prog;
  }
  u32 count = prog->len + len - 1;
  // Up to this length no jump inside the program can exceed 16 bits. Beyond it the check has to
  // come before growing, while the program can still be left as it was.
  if (count > 32767) {
    int err = adjust_jumps(prog, off, (s32)off + 1, (s32)(off + len), true);
    if (err) return (struct bpf_prog *)ERR_PTR(err);
  }
  struct bpf_prog *grown = bpf_prog_grow(prog, bpf_prog_size(count), 0);
  if (!grown) return (struct bpf_prog *)ERR_PTR(-ENOMEM);
  // The tail is counted with the old length. Ten instructions patched at 5 with three leave a tail
  // of 4, moved from 6..9 to 8..11.
  u32 tail = grown->len - off - 1;
  grown->len = count;
  memmove(grown->insnsi + off + len, grown->insnsi + off + 1, (size_t)tail * sizeof(struct bpf_insn));
  memcpy(grown->insnsi + off, patch, (size_t)len * sizeof(struct bpf_insn));
  // Cannot fail: either no 16-bit offset can overflow at this length, or
  // the probe above proved that none does.
  if (adjust_jumps(grown, off, (s32)off + 1, (s32)(off + len), false)) pr_warn("bpf: jump repair failed after its probe\n");
  adjust_line_records(grown, off, len - 1);
  return grown;
}

// The range off to off + cnt must lie within the program. Passing the ends in shrinking order
// makes delta negative: with two removed at 5, a jump from 2 to 9 drops from offset 6 to 4.
int bpf_prog_remove_insns(struct bpf_prog *prog, u32 off, u32 cnt) {
  memmove(prog->insnsi + off, prog->insnsi + off + cnt, (size_t)(prog->len - off - cnt) * sizeof(struct bpf_insn));
  prog->len -= cnt;
  if (adjust_jumps(prog, off, (s32)(off + cnt), (s32)off, false)) {
    pr_warn("bpf: jumps cannot be repaired after removing %u instructions at %u\n", cnt, off);
    return 1;
  }
  return 0;
}

int bpf_prog_compute_tag(struct bpf_prog *prog) {
  u32 bytes = prog->len * 8;
  // SHA-1 padding needs one marker byte and eight length bytes, rounded up to 64. Two instructions
  // take 16 bytes and one block; seven take 56, and 56 + 9 no longer fits, so they take two.
  u32 total = (bytes + 9 + 63) & ~63u;
  auto *raw = (u8 *)vzalloc(total);
  if (!raw) return -ENOMEM;
  auto *dst = (struct bpf_insn *)raw;
  bool after_map_load = false;
  for (u32 i = 0; i < prog->len; i++) {
    dst[i] = prog->insnsi[i];
    if (after_map_load) {
      after_map_load = false;
      if (dst[i].code == 0 && dst[i].dst_reg == 0 && dst[i].src_reg == 0 && dst[i].off == 0) dst[i].imm = 0;
    }
    // Map descriptors differ from load to load, so both halves of the immediate are zeroed in the
    // copy and the tag depends on the code alone. The program itself is not touched.
    if (dst[i].code == LD_IMM64 && (dst[i].src_reg == PSEUDO_MAP_FD || dst[i].src_reg == PSEUDO_MAP_VALUE)) {
      dst[i].imm = 0;
      after_map_load = true;
    }
  }
  raw[bytes] = 0x80;
  u64 bits = (u64)bytes * 8;
  // The bit length goes in big-endian order, lowest byte last.
  for (int b = 0; b < 8; b++) raw[total - 1 - b] = (u8)(bits >> (8 * b));
  u32 state[SHA1_DIGEST_WORDS], ws[SHA1_WORKSPACE_WORDS];
  sha1_init(state);
  for (u32 at = 0; at < total; at += SHA1_BLOCK_SIZE) sha1_transform(state, raw + at, ws);
  for (int w = 0; w < 2; w++)
    for (int b = 0; b < 4; b++) prog->tag[w * 4 + b] = (u8)(state[w] >> (24 - 8 * b));
  vfree(raw);
  return 0;
}

// The aux pointer is cleared and plain vfree used so that the shared record survives with the kept
// program. Growth may have pointed aux->prog at the other copy, so it is set again.
void bpf_prog_promote_clone(struct bpf_prog *kept, struct bpf_prog *dropped) {
  kept->aux->prog = kept;
  dropped->aux = nullptr;
  vfree(dropped);
}

// Returns prog itself when nothing is to be done, a blinded clone, or an error pointer with prog
// intact. After a clone both programs exist until one is dropped.
struct bpf_prog *bpf_prog_blind_constants(struct bpf_prog *prog) {
  if (!prog->jit_requested || !bpf_jit_harden || prog->blinded) return prog;
  if (bpf_jit_harden == 1 && capable(CAP_SYS_ADMIN)) return prog;
  struct bpf_prog *clone = clone_prog(prog);
  if (!clone) return (struct bpf_prog *)ERR_PTR(-ENOMEM);
  struct bpf_insn kept[2] = {}, buf[16];
  bool zext = clone->aux->verifier_zext;
  for (u32 i = 0; i < clone->len; i++) {
    struct bpf_insn *insn = clone->insnsi + i;
    // The second half is visited after the first has been overwritten, so both are saved here for
    // blind_insn.
    if (insn->code == LD_IMM64 && i + 1 < clone->len && insn[1].code == 0) {
      kept[0] = insn[0];
      kept[1] = insn[1];
    }
    int n = blind_insn(insn, kept, buf, zext);
    if (!n) continue;
    struct bpf_prog *tmp = bpf_prog_patch_insn(clone, i, buf, (u32)n);
    if (IS_ERR(tmp)) {
      // The clone may have moved and taken the shared record with it.
      bpf_prog_promote_clone(prog, clone);
      return tmp;
    }
    clone = tmp;
    // Steps past the new instructions, whose own immediates are masks and need no blinding.
    i += (u32)n - 1;
  }
  clone->blinded = 1;
  return clone;
}

int bpf_event_output(void) { return -ENOTSUPP; }

// No read is attempted; the buffer is cleared so that a caller that ignores the error finds zeros.
int bpf_read_kernel_memory(void *dst, u32 size, const void *) {
  memset(dst, 0, size);
  return -EFAULT;
}
