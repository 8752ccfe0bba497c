// Classic packet-filter programs: the checker, the conversion into
// extended programs (inlined packet loads with their out-of-line load
// routines, ancillary loads), and programs made from classic programs.
#include "net/flow_dissector.h"
#include "net/netlink.h"
#include "net/netdevice.h"
#include "net/skbuff.h"
#include "net/socket.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

// ---- the checker ------------------------------------------------------------------------------------------

// The accepted codes.
constexpr u16 accepted_codes[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0c, 0x14, 0x15, 0x16, 0x1c, 0x1d, 0x20, 0x24, 0x25,
    0x28, 0x2c, 0x2d, 0x30, 0x34, 0x35, 0x3c, 0x3d, 0x40, 0x44, 0x45, 0x48, 0x4c, 0x4d, 0x50, 0x54, 0x5c,
    0x60, 0x61, 0x64, 0x6c, 0x74, 0x7c, 0x80, 0x81, 0x84, 0x87, 0x94, 0x9c, 0xa4, 0xac, 0xb1,
};
static_assert(sizeof(accepted_codes) / sizeof(accepted_codes[0]) == 49);

struct code_table {
  bool ok[256];
  constexpr code_table() : ok() {
    for (u16 c : accepted_codes) ok[c] = true;
  }
};
constexpr code_table accepted;

bool is_cond_jump(u16 code) {
  switch (code) {
  case 0x15: case 0x1d: case 0x25: case 0x2d: case 0x35: case 0x3d: case 0x45: case 0x4d: return true;
  default: return false;
  }
}

// Every load of a memory slot must follow a store to it on every path.
int classic_slot_init_check(const struct classic_insn *filter, unsigned int flen) {
  u16 *masks = (u16 *)kmalloc_array(flen, sizeof(*masks), GFP_KERNEL);
  if (!masks) return -ENOMEM;
  memset(masks, 0xff, flen * sizeof(*masks));
  u16 memvalid = 0;
  int ret = 0;
  for (unsigned int pc = 0; pc < flen; pc++) {
    memvalid &= masks[pc];
    const struct classic_insn *ins = &filter[pc];
    switch (ins->code) {
    case 0x02: case 0x03: memvalid |= (u16)(1u << ins->k); break;
    case 0x60: case 0x61:
      if (!(memvalid & (1u << ins->k))) {
        ret = -EINVAL;
        goto out;
      }
      break;
    case 0x05:
      masks[pc + 1 + ins->k] &= memvalid;
      memvalid = 0xffff;
      break;
    default:
      if (is_cond_jump(ins->code)) {
        masks[pc + 1 + ins->jt] &= memvalid;
        masks[pc + 1 + ins->jf] &= memvalid;
        memvalid = 0xffff;
      }
      break;
    }
  }
out:
  kfree(masks);
  return ret;
}

bool ancillary_offset_ok(u32 k) {
  if (k < SKF_AD_OFF) return true;
  u32 off = k - SKF_AD_OFF;
  return off % 4 == 0 && off / 4 <= 15;
}

} // namespace

int classic_filter_check(const struct classic_insn *filter, unsigned int flen) {
  if (flen == 0 || flen > BPF_MAXINSNS) return -EINVAL;
  for (unsigned int pc = 0; pc < flen; pc++) {
    const struct classic_insn *ins = &filter[pc];
    if (ins->code > 0xff || !accepted.ok[ins->code]) return -EINVAL;
    switch (ins->code) {
    case 0x05:
      if (ins->k >= (u32)(flen - pc - 1)) return -EINVAL;
      break;
    case 0x02: case 0x03: case 0x60: case 0x61:
      if (ins->k >= (u32)BPF_MEMWORDS) return -EINVAL;
      break;
    case 0x34: case 0x94:
      if (ins->k == 0) return -EINVAL;
      break;
    case 0x64: case 0x74:
      if (ins->k >= 32) return -EINVAL;
      break;
    case 0x20: case 0x28: case 0x30:
      if (!ancillary_offset_ok(ins->k)) return -EINVAL;
      break;
    default:
      if (is_cond_jump(ins->code) && (pc + 1 + ins->jt >= flen || pc + 1 + ins->jf >= flen)) return -EINVAL;
      break;
    }
  }
  u16 last = filter[flen - 1].code;
  if (last != 0x06 && last != 0x16) return -EINVAL;
  return classic_slot_init_check(filter, flen);
}

// ---- load routines of converted programs ---------------------------------------------------------------

namespace {

// Offsets of the packet fields converted programs read.
constexpr s16 OFF_DATA = __builtin_offsetof(struct skbuff, data);
constexpr s16 OFF_LEN = __builtin_offsetof(struct skbuff, len);
constexpr s16 OFF_PAGED = __builtin_offsetof(struct skbuff, paged_len);
constexpr s16 OFF_PROTOCOL = __builtin_offsetof(struct skbuff, protocol);
constexpr s16 OFF_DEV = __builtin_offsetof(struct skbuff, dev);
constexpr s16 OFF_MARK = __builtin_offsetof(struct skbuff, mark);
constexpr s16 OFF_QUEUE = __builtin_offsetof(struct skbuff, queue_index);
constexpr s16 OFF_HASH = __builtin_offsetof(struct skbuff, hash);
constexpr s16 OFF_VLAN_TCI = __builtin_offsetof(struct skbuff, vlan_tag);
constexpr s16 OFF_VLAN_PROTO = __builtin_offsetof(struct skbuff, vlan_tpid);
constexpr s16 OFF_IFINDEX = __builtin_offsetof(struct net_device, ifindex);
constexpr s16 OFF_HATYPE = __builtin_offsetof(struct net_device, type);
static_assert(sizeof(((struct skbuff *)nullptr)->data) == 4 && sizeof(((struct net_device *)nullptr)->type) == 2);

// Where a bit field of the packet record lives: its byte and lowest bit.
struct bit_place {
  s16 byte;
  u8 shift;
};
template <typename Set>
bit_place find_bits(Set set) {
  alignas(struct skbuff) static u8 probe[sizeof(struct skbuff)];
  memset(probe, 0, sizeof(probe));
  set((struct skbuff *)probe);
  for (unsigned int i = 0; i < sizeof(probe); i++)
    if (probe[i]) return {(s16)i, (u8)__builtin_ctz(probe[i])};
  return {0, 0};
}
bit_place pkttype_place() {
  static bit_place p = find_bits([](struct skbuff *s) { s->pkttype = 7; });
  return p;
}
bit_place vlan_present_place() {
  static bit_place p = find_bits([](struct skbuff *s) { s->vlan_tag_present = 1; });
  return p;
}

// The s-byte big-endian value at offset k, or -EFAULT.
s64 classic_load(const struct skbuff *skb, const u8 *data, u32 head_len, int k, unsigned int s) {
  u8 buf[4];
  const u8 *p;
  if (k < 0) {
    p = (const u8 *)bpf_skb_negative_offset_ptr(skb, k, s);
    if (!p) return -EFAULT;
  } else if ((u32)k + s <= head_len) {
    p = data + k;
  } else {
    if (skb_copy_bits(skb, k, buf, (int)s)) return -EFAULT;
    p = buf;
  }
  u32 v = 0;
  for (unsigned int i = 0; i < s; i++) v = v << 8 | p[i];
  return v;
}

u64 classic_load_byte(u64 skb, u64 data, u64 head_len, u64 off, u64) {
  return (u64)classic_load((const struct skbuff *)(unsigned long)skb, (const u8 *)(unsigned long)data, (u32)head_len,
                           (int)off, 1);
}
u64 classic_load_half(u64 skb, u64 data, u64 head_len, u64 off, u64) {
  return (u64)classic_load((const struct skbuff *)(unsigned long)skb, (const u8 *)(unsigned long)data, (u32)head_len,
                           (int)off, 2);
}
u64 classic_load_word(u64 skb, u64 data, u64 head_len, u64 off, u64) {
  return (u64)classic_load((const struct skbuff *)(unsigned long)skb, (const u8 *)(unsigned long)data, (u32)head_len,
                           (int)off, 4);
}

u64 classic_aux_nlattr(u64 ctx, u64 a, u64 x, u64, u64) {
  auto *skb = (const struct skbuff *)(unsigned long)ctx;
  if (skb->paged_len || skb->len < sizeof(struct nlattr) || (u32)a > skb->len - sizeof(struct nlattr)) return 0;
  const struct nlattr *nla = nla_find((const struct nlattr *)(skb->data + (u32)a), (int)(skb->len - (u32)a), (int)x);
  return nla ? (u64)((const u8 *)nla - skb->data) : 0;
}

u64 classic_aux_nlattr_nest(u64 ctx, u64 a, u64 x, u64, u64) {
  auto *skb = (const struct skbuff *)(unsigned long)ctx;
  if (skb->paged_len || skb->len < sizeof(struct nlattr) || (u32)a > skb->len - sizeof(struct nlattr)) return 0;
  const struct nlattr *nla = (const struct nlattr *)(skb->data + (u32)a);
  if (nla->len > skb->len - (u32)a) return 0;
  nla = nla_find_nested(nla, (int)x);
  return nla ? (u64)((const u8 *)nla - skb->data) : 0;
}

u64 classic_aux_payload_offset(u64 ctx, u64, u64, u64, u64) {
  return skb_payload_offset((const struct skbuff *)(unsigned long)ctx);
}

typedef u64 (*helper_fn)(u64, u64, u64, u64, u64);
s32 call_imm(helper_fn fn) { return (s32)((unsigned long)fn - (unsigned long)__bpf_call_base); }

// ---- the emitter --------------------------------------------------------------------------------------

constexpr int A = BPF_REG_0, X = BPF_REG_7, TMP = BPF_REG_2, CTX = BPF_REG_6, D = BPF_REG_8, H = BPF_REG_9,
              FP = BPF_REG_10;

constexpr struct bpf_insn mk(u8 code, int dst, int src, s16 off, s32 imm) {
  struct bpf_insn i = {};
  i.code = code;
  i.dst_reg = (u8)dst;
  i.src_reg = (u8)src;
  i.off = off;
  i.imm = imm;
  return i;
}
constexpr struct bpf_insn alu32_imm(u8 op, int dst, s32 imm) { return mk(BPF_ALU | op | BPF_K, dst, 0, 0, imm); }
constexpr struct bpf_insn alu32_reg(u8 op, int dst, int src) { return mk(BPF_ALU | op | BPF_X, dst, src, 0, 0); }
constexpr struct bpf_insn alu64_imm(u8 op, int dst, s32 imm) { return mk(BPF_ALU64 | op | BPF_K, dst, 0, 0, imm); }
constexpr struct bpf_insn mov64(int dst, int src) { return mk(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
constexpr struct bpf_insn ldx(u8 size, int dst, int src, s16 off) { return mk(BPF_LDX | BPF_MEM | size, dst, src, off, 0); }
constexpr struct bpf_insn stx(u8 size, int dst, int src, s16 off) { return mk(BPF_STX | BPF_MEM | size, dst, src, off, 0); }
constexpr struct bpf_insn jmp_imm(u8 op, int dst, s32 imm, s16 off) { return mk(BPF_JMP | op | BPF_K, dst, 0, off, imm); }
constexpr struct bpf_insn ja(s16 off) { return mk(BPF_JMP | BPF_JA, 0, 0, off, 0); }
constexpr struct bpf_insn call(s32 imm) { return mk(BPF_JMP | BPF_CALL, 0, 0, 0, imm); }
constexpr struct bpf_insn bpf_exit() { return mk(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
constexpr struct bpf_insn bswap(int dst, int width) { return mk(BPF_ALU | BPF_END | BPF_TO_BE, dst, 0, 0, width); }

// The instructions of one classic instruction.
struct expansion {
  struct bpf_insn insn[32];
  int n = 0;
  void add(struct bpf_insn i) { insn[n++] = i; }
};

void emit_call(expansion &e, helper_fn fn) {
  e.add(mov64(BPF_REG_1, CTX));
  e.add(mov64(BPF_REG_2, A));
  e.add(mov64(BPF_REG_3, X));
  e.add(call(call_imm(fn)));
}

// A 16-bit field loaded and turned to host order, or a plain load.
void emit_field(expansion &e, u8 size, s16 off, bool swap16) {
  e.add(ldx(size, A, CTX, off));
  if (swap16) e.add(bswap(A, 16));
}

void emit_bits(expansion &e, bit_place p, u32 mask) {
  e.add(ldx(BPF_B, A, CTX, p.byte));
  if (p.shift) e.add(alu32_imm(BPF_RSH, A, p.shift));
  e.add(alu32_imm(BPF_AND, A, (s32)mask));
}

// The ancillary loads; false when k is a packet offset.
bool emit_ancillary(expansion &e, u32 k) {
  if (k < SKF_AD_OFF) return false;
  switch (k - SKF_AD_OFF) {
  case 0: emit_field(e, BPF_H, OFF_PROTOCOL, true); break;
  case 4: emit_bits(e, pkttype_place(), 7); break;
  case 8: case 28:
    e.add(ldx(BPF_W, TMP, CTX, OFF_DEV));
    e.add(jmp_imm(BPF_JNE, TMP, 0, 1));
    e.add(bpf_exit());
    e.add(k - SKF_AD_OFF == 8 ? ldx(BPF_W, A, TMP, OFF_IFINDEX) : ldx(BPF_H, A, TMP, OFF_HATYPE));
    break;
  case 12: emit_call(e, classic_aux_nlattr); break;
  case 16: emit_call(e, classic_aux_nlattr_nest); break;
  case 20: emit_field(e, BPF_W, OFF_MARK, false); break;
  case 24: emit_field(e, BPF_H, OFF_QUEUE, false); break;
  case 32: emit_field(e, BPF_W, OFF_HASH, false); break;
  case 36: emit_call(e, bpf_prog_processor_id); break;
  case 40: e.add(alu32_reg(BPF_XOR, A, X)); break;
  case 44: emit_field(e, BPF_H, OFF_VLAN_TCI, false); break;
  case 48: emit_bits(e, vlan_present_place(), 1); break;
  case 52: emit_call(e, classic_aux_payload_offset); break;
  case 56:
    bpf_random_state_seed_once();
    emit_call(e, bpf_prog_random_u32);
    break;
  case 60: emit_field(e, BPF_H, OFF_VLAN_PROTO, true); break;
  default: return false;
  }
  return true;
}

// A packet load of s bytes at k (absolute) or X + k (indirect) into A.
void emit_packet_load(expansion &e, u16 code, u32 k) {
  unsigned int s = (code & 0x18) == BPF_B ? 1 : (code & 0x18) == BPF_H ? 2 : 4;
  u8 size = (u8)(code & 0x18);
  bool absolute = (code & 0xe0) == BPF_ABS;
  helper_fn fn = s == 1 ? classic_load_byte : s == 2 ? classic_load_half : classic_load_word;
  if (absolute && (s32)k >= 0) {
    bool far = k > 32767;
    e.add(mov64(TMP, H));
    if (k) e.add(alu64_imm(BPF_SUB, TMP, (s32)k));
    e.add(mk(BPF_JMP | BPF_JSLT | BPF_K, TMP, 0, (s16)(2 + (s > 1 ? 1 : 0) + (far ? 2 : 0)), (s32)s));
    if (far) {
      e.add(mov64(TMP, D));
      e.add(alu64_imm(BPF_ADD, TMP, (s32)k));
      e.add(ldx(size, A, TMP, 0));
    } else {
      e.add(ldx(size, A, D, (s16)k));
    }
    if (s > 1) e.add(bswap(A, (int)s * 8));
    e.add(ja(8));
  }
  e.add(mov64(BPF_REG_1, CTX));
  e.add(mov64(BPF_REG_2, D));
  e.add(mov64(BPF_REG_3, H));
  if (absolute) {
    e.add(alu64_imm(BPF_MOV, BPF_REG_4, (s32)k));
  } else {
    e.add(mov64(BPF_REG_4, X));
    if (k) e.add(alu64_imm(BPF_ADD, BPF_REG_4, (s32)k));
  }
  e.add(call(call_imm(fn)));
  e.add(jmp_imm(BPF_JSGE, BPF_REG_0, 0, 2));
  e.add(alu32_reg(BPF_XOR, A, A));
  e.add(bpf_exit());
}

struct conversion {
  const struct classic_insn *prog;
  int len;
  int *positions;      // null while counting
  bool positions_valid;
  bool *seen_packet_load;
  int stack_depth;
};

// A jump at index i of pc's expansion to classic target t.
bool jump_off(conversion &c, int pc, int i, int t, s16 *off) {
  if (t < 0 || t >= c.len) return false;
  if (!c.positions) {
    *off = 0;
    return true;
  }
  int v = c.positions[t] - c.positions[pc] - 1 - i;
  if (c.positions_valid && (v < -32768 || v > 32767)) return false;
  *off = (s16)v;
  return true;
}

int expand(conversion &c, int pc, expansion &e) {
  const struct classic_insn *fp = &c.prog[pc];
  u16 code = fp->code;
  u32 k = fp->k;
  switch (code) {
  // Arithmetic: the same operation on the low halves.
  case 0x04: case 0x0c: case 0x14: case 0x1c: case 0x24: case 0x2c: case 0x34: case 0x3c: case 0x44: case 0x4c:
  case 0x54: case 0x5c: case 0x64: case 0x6c: case 0x74: case 0x7c: case 0x84: case 0x94: case 0x9c: case 0xa4:
  case 0xac:
    if (code == 0x3c || code == 0x9c) {
      // Division by a zero X ends the program with 0.
      e.add(alu32_reg(BPF_MOV, X, X));
      e.add(jmp_imm(BPF_JNE, X, 0, 2));
      e.add(alu32_reg(BPF_XOR, A, A));
      e.add(bpf_exit());
    }
    e.add(mk((u8)code, A, X, 0, (s32)k));
    return 0;
  case 0x00: e.add(alu32_imm(BPF_MOV, A, (s32)k)); return 0;
  case 0x01: e.add(alu32_imm(BPF_MOV, X, (s32)k)); return 0;
  case 0x07: e.add(mov64(X, A)); return 0;
  case 0x87: e.add(mov64(A, X)); return 0;
  case 0x02: case 0x03: case 0x60: case 0x61: {
    s16 slot = (s16)(-4 * ((int)k + 1));
    if (c.stack_depth < 4 * ((int)k + 1)) c.stack_depth = 4 * ((int)k + 1);
    if (code == 0x02) e.add(stx(BPF_W, FP, A, slot));
    else if (code == 0x03) e.add(stx(BPF_W, FP, X, slot));
    else e.add(ldx(BPF_W, code == 0x60 ? A : X, FP, slot));
    return 0;
  }
  case 0x80: e.add(ldx(BPF_W, A, CTX, OFF_LEN)); return 0;
  case 0x81: e.add(ldx(BPF_W, X, CTX, OFF_LEN)); return 0;
  case 0x06:
    e.add(alu32_imm(BPF_MOV, A, (s32)k));
    e.add(bpf_exit());
    return 0;
  case 0x16: e.add(bpf_exit()); return 0;
  case 0x05: {
    s16 off;
    if (!jump_off(c, pc, 0, pc + 1 + (int)k, &off)) return -EINVAL;
    e.add(ja(off));
    return 0;
  }
  case 0x15: case 0x1d: case 0x25: case 0x2d: case 0x35: case 0x3d: case 0x45: case 0x4d: {
    u8 op = (u8)(code & 0xf0);
    bool by_x = code & BPF_X;
    int src = X;
    if (!by_x && (k & 0x80000000u)) {
      e.add(alu32_imm(BPF_MOV, TMP, (s32)k));
      by_x = true;
      src = TMP;
    }
    auto cmp = [&](u8 cop, s16 off) {
      e.add(by_x ? mk(BPF_JMP | cop | BPF_X, A, src, off, 0) : mk(BPF_JMP | cop | BPF_K, A, 0, off, (s32)k));
    };
    int tt = pc + 1 + fp->jt, tf = pc + 1 + fp->jf;
    s16 off;
    if (fp->jf == 0) {
      if (!jump_off(c, pc, e.n, tt, &off)) return -EINVAL;
      cmp(op, off);
      return 0;
    }
    if (fp->jt == 0 && op != BPF_JSET) {
      u8 inv = op == BPF_JEQ ? BPF_JNE : op == BPF_JGT ? BPF_JLE : BPF_JLT;
      if (!jump_off(c, pc, e.n, tf, &off)) return -EINVAL;
      cmp(inv, off);
      return 0;
    }
    if (!jump_off(c, pc, e.n, tt, &off)) return -EINVAL;
    cmp(op, off);
    if (!jump_off(c, pc, e.n, tf, &off)) return -EINVAL;
    e.add(ja(off));
    return 0;
  }
  case 0x20: case 0x28: case 0x30:
    if (emit_ancillary(e, k)) return 0;
    [[fallthrough]];
  case 0x40: case 0x48: case 0x50:
    *c.seen_packet_load = true;
    emit_packet_load(e, code, k);
    return 0;
  case 0xb1:
    *c.seen_packet_load = true;
    e.add(mov64(X, A));
    emit_packet_load(e, 0x30, k);
    e.add(alu32_imm(BPF_AND, A, 0xf));
    e.add(alu32_imm(BPF_LSH, A, 2));
    e.add(mov64(TMP, X));
    e.add(mov64(X, A));
    e.add(mov64(A, TMP));
    return 0;
  case 0x21: e.add(ldx(BPF_W, A, CTX, (s16)k)); return 0;
  default: return -EINVAL;
  }
}

// One pass: the length emitted, or an error.
int convert_pass(conversion &c, struct bpf_insn *out) {
  int n = 0;
  expansion pro;
  pro.add(alu32_reg(BPF_XOR, A, A));
  pro.add(alu32_reg(BPF_XOR, X, X));
  pro.add(mov64(CTX, BPF_REG_1));
  if (out && *c.seen_packet_load) {
    pro.add(ldx(BPF_W, D, CTX, OFF_DATA));
    pro.add(ldx(BPF_W, H, CTX, OFF_LEN));
    pro.add(ldx(BPF_W, TMP, CTX, OFF_PAGED));
    pro.add(alu32_reg(BPF_SUB, H, TMP));
  }
  if (out) memcpy(out, pro.insn, sizeof(struct bpf_insn) * (size_t)pro.n);
  n += pro.n;
  for (int pc = 0; pc < c.len; pc++) {
    if (c.positions) c.positions[pc] = n;
    expansion e;
    int err = expand(c, pc, e);
    if (err) return err;
    if (out) memcpy(out + n, e.insn, sizeof(struct bpf_insn) * (size_t)e.n);
    n += e.n;
  }
  if (!out && *c.seen_packet_load) n += 4;
  return n;
}

} // namespace

int classic_to_extended(const struct classic_insn *prog, int len, struct bpf_insn *out, int *new_len,
                        bool *seen_packet_load) {
  if (len <= 0 || len > (int)BPF_MAXINSNS) return -EINVAL;
  conversion c = {prog, len, nullptr, false, seen_packet_load, 0};
  if (!out) {
    int n = convert_pass(c, nullptr);
    if (n < 0) return n;
    *new_len = n;
    return 0;
  }
  c.positions = (int *)kcalloc((size_t)len, sizeof(int), GFP_KERNEL);
  if (!c.positions) return -ENOMEM;
  int err = -EINVAL, prev = -1;
  for (int pass = 0; pass < 3; pass++) {
    int n = convert_pass(c, out);
    if (n < 0) {
      err = n;
      break;
    }
    c.positions_valid = true;
    if (n == prev) {
      err = n == *new_len ? 0 : -EINVAL;
      break;
    }
    prev = n;
  }
  kfree(c.positions);
  return err;
}

// Converted programs keep their slots at the top of the stack.
namespace {
int converted_stack_depth(const struct classic_insn *prog, int len) {
  int depth = 0;
  for (int i = 0; i < len; i++) {
    u16 code = prog[i].code;
    if (code == 0x02 || code == 0x03 || code == 0x60 || code == 0x61)
      if (4 * ((int)prog[i].k + 1) > depth) depth = 4 * ((int)prog[i].k + 1);
  }
  return depth;
}

void release_program(struct bpf_prog *fp) {
  if (fp->type == BPF_PROG_TYPE_SOCKET_FILTER || fp->type == BPF_PROG_TYPE_SK_REUSEPORT) {
    bpf_prog_put(fp);
    return;
  }
  // The record may be sealed read-only: it is only read here.
  if (fp->orig_prog) {
    kfree(fp->orig_prog->filter);
    kfree(fp->orig_prog);
  }
  bpf_prog_free(fp);
}

int classic_filter_save_copy(struct bpf_prog *fp, const struct classic_prog_desc *fprog) {
  struct saved_classic_prog *saved = (struct saved_classic_prog *)kmalloc(sizeof(*saved), GFP_KERNEL);
  if (!saved) return -ENOMEM;
  size_t bytes = (size_t)fprog->len * sizeof(struct classic_insn);
  saved->len = fprog->len;
  saved->filter = (struct classic_insn *)kmalloc(bytes, GFP_KERNEL | __GFP_NOWARN);
  if (!saved->filter) {
    kfree(saved);
    return -ENOMEM;
  }
  memcpy(saved->filter, fp->insnsi, bytes);
  fp->orig_prog = saved;
  return 0;
}

// Checks and converts the classic instructions held in the program's
// instruction area; the program, perhaps moved, or an error pointer.
struct bpf_prog *classic_filter_prepare(struct bpf_prog *fp, classic_extra_check_fn extra_check) {
  fp->bpf_func = nullptr;
  fp->jited = 0;
  auto *classic = (struct classic_insn *)fp->insnsi;
  int len = (int)fp->len;
  int err = classic_filter_check(classic, (unsigned int)len);
  if (!err && extra_check) err = extra_check(classic, (unsigned int)len);
  if (err) {
    release_program(fp);
    return (struct bpf_prog *)ERR_PTR(err);
  }
  // The conversion overwrites the instruction area: work from a copy.
  auto *copy = (struct classic_insn *)kmemdup(classic, sizeof(*classic) * (size_t)len, GFP_KERNEL | __GFP_NOWARN);
  struct bpf_prog *old_fp;
  int new_len = 0;
  bool seen = false;
  err = -ENOMEM;
  if (!copy) goto out_err_free;
  err = classic_to_extended(copy, len, nullptr, &new_len, &seen);
  if (err) goto out_err_free;
  old_fp = fp;
  fp = bpf_prog_grow(old_fp, bpf_prog_size((unsigned int)new_len), 0);
  if (!fp) {
    fp = old_fp;
    err = -ENOMEM;
    goto out_err_free;
  }
  fp->len = (u32)new_len;
  fp->aux->stack_depth = (u32)converted_stack_depth(copy, len);
  err = classic_to_extended(copy, len, fp->insnsi, &new_len, &seen);
  if (err) goto out_err_free;
  kfree(copy);
  fp = bpf_prog_select_runtime(fp, &err);
  if (err) {
    release_program(fp);
    return (struct bpf_prog *)ERR_PTR(err);
  }
  return fp;
out_err_free:
  kfree(copy);
  release_program(fp);
  return (struct bpf_prog *)ERR_PTR(err);
}

} // namespace

int bpf_prog_create(struct bpf_prog **pfp, const struct classic_prog_desc *fprog) {
  if (!fprog->filter || fprog->len == 0 || fprog->len > BPF_MAXINSNS) return -EINVAL;
  unsigned int fsize = fprog->len * sizeof(struct classic_insn);
  struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
  if (!fp) return -ENOMEM;
  memcpy(fp->insnsi, fprog->filter, fsize);
  fp->len = fprog->len;
  fp->orig_prog = nullptr;
  fp = classic_filter_prepare(fp, nullptr);
  if (IS_ERR(fp)) return (int)PTR_ERR(fp);
  *pfp = fp;
  return 0;
}

int copy_bpf_fprog_from_user(struct classic_prog_desc *dst, struct sockopt_value src, int len) {
  if (len != (int)sizeof(*dst)) return -EINVAL;
  return sockopt_copy_in(dst, src, sizeof(*dst)) ? -EFAULT : 0;
}

int bpf_prog_create_from_user(struct bpf_prog **pfp, const struct classic_prog_desc *fprog,
                              classic_extra_check_fn extra_check, bool save_classic) {
  if (!fprog->filter || fprog->len == 0 || fprog->len > BPF_MAXINSNS) return -EINVAL;
  unsigned int fsize = fprog->len * sizeof(struct classic_insn);
  struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
  if (!fp) return -ENOMEM;
  if (_copy_from_user(fp->insnsi, (const void __user *)fprog->filter, fsize)) {
    bpf_prog_free_memory(fp);
    return -EFAULT;
  }
  fp->len = fprog->len;
  fp->orig_prog = nullptr;
  if (save_classic) {
    int err = classic_filter_save_copy(fp, fprog);
    if (err) {
      bpf_prog_free_memory(fp);
      return -ENOMEM;
    }
  }
  fp = classic_filter_prepare(fp, extra_check);
  if (IS_ERR(fp)) return (int)PTR_ERR(fp);
  *pfp = fp;
  return 0;
}

void bpf_prog_destroy(struct bpf_prog *fp) { release_program(fp); }
void sk_filter_prog_release(struct bpf_prog *fp) {
  if (fp) release_program(fp);
}
