// The packet program types: which context fields each type may read and
// write, the rewriting of context accesses into loads and stores on the
// packet record, the write prologue, the packet-load generator, and the
// verifier operation records of every networking type.
#include "net/bpf_net.h"

#include "net/bpf_sock_ctx.h"
#include "net/dev_xdp.h"
#include "net/netdevice.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/xdp.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

// Bytes of the packet record that hold bit fields programs read.
inline constexpr u32 SKB_CLONED_BYTE = __builtin_offsetof(skbuff, queue_index) + 2;
// C++ has no offsetof for a bit field, so the byte is found from a named member beside it. The
// masks in packet_ctx_convert and write_prologue pick the bits, so moving members around in the
// record means revisiting both the offset and the mask.
inline constexpr u32 SKB_PKTTYPE_BYTE = __builtin_offsetof(skbuff, header_start);
inline constexpr u32 SKB_VLAN_PRESENT_BYTE = __builtin_offsetof(skbuff, header_start) + 2;

// Converted programs read data_end and data_meta from these copies in the control block, but read
// data from the record itself. The copies go stale when the head moves or the linear length
// changes, so they must be computed again before a program runs. With data at 0x1000, 64 linear
// bytes and 8 bytes of metadata, data_end is 0x1040 and data_meta is 0xff8. Bytes outside the
// linear part are not covered.
void bpf_compute_data_pointers(struct skbuff *skb) {
  struct bpf_pkt_cb *cb = bpf_pkt_cb_of(skb);
  cb->data_meta = skb->data - skb_shinfo(skb)->xdp_meta_len;
  cb->data_end = skb->data + skb_headlen(skb);
}

// The sk_skb counterpart uses a different control block layout and has no data_meta, which
// type_rule refuses for that type.
void bpf_compute_stream_data_end(struct skbuff *skb) { bpf_stream_cb_of(skb)->data_end = skb->data + skb_headlen(skb); }

namespace {

using ctx = struct bpf_packet_ctx;
#define CTX_OFF(f) ((s32)__builtin_offsetof(bpf_packet_ctx, f))
#define SKB_OFF(f) ((s32)__builtin_offsetof(skbuff, f))
// Control block fields are addressed from the start of the packet record, so one load or store off
// the context register reaches them.
#define CB_OFF(f) ((s32)(__builtin_offsetof(skbuff, control_block) + __builtin_offsetof(bpf_pkt_cb, f)))
#define SCB_OFF(f) ((s32)(__builtin_offsetof(skbuff, control_block) + __builtin_offsetof(bpf_stream_cb, f)))

// Both ranges are half open. The socket range runs from family up to data_meta, so a field added
// between those two in the context falls under the socket rules below.
constexpr s32 SOCK_FIRST = CTX_OFF(family), SOCK_END = CTX_OFF(data_meta);
constexpr s32 CB_FIRST = CTX_OFF(cb), CB_END = CTX_OFF(cb) + 20;

bool in_range(s32 off, s32 lo, s32 end) { return off >= lo && off < end; }

// Write includes read: packet_ctx_ok turns a read away on refuse alone.
enum class rule { refuse, read, write };

// The type's own rule for one field.
rule type_rule(u32 type, s32 off, const struct bpf_prog *) {
  // The comparisons below are exact, so off must already be the start of a field, as field_start
  // returns it. An offset that no branch names falls through to read in the known types, and
  // bpf_packet_ctx_check has to reject padding and gaps afterwards.
  bool sockf = in_range(off, SOCK_FIRST, SOCK_END);
  bool cb = in_range(off, CB_FIRST, CB_END);
  // The flow dissector does not come through here; flow_ctx_ok admits this field for it.
  if (off == CTX_OFF(flow_keys)) return rule::refuse;
  switch (type) {
  case BPF_PROG_TYPE_SOCKET_FILTER:
    if (off == CTX_OFF(tc_classid) || off == CTX_OFF(data) || off == CTX_OFF(data_end) || sockf ||
        off == CTX_OFF(data_meta) || off == CTX_OFF(tstamp) || off == CTX_OFF(wire_len))
      return rule::refuse;
    // The scratch words are the one thing a socket filter may write. It has no direct packet
    // pointers and reads packet bytes through the calls made by packet_load_gen.
    return cb ? rule::write : rule::read;
  case BPF_PROG_TYPE_SCHED_CLS:
  case BPF_PROG_TYPE_SCHED_ACT:
    if (sockf) return rule::refuse;
    if (off == CTX_OFF(mark) || off == CTX_OFF(queue_mapping) || off == CTX_OFF(priority) ||
        off == CTX_OFF(tc_index) || cb || off == CTX_OFF(tc_classid) || off == CTX_OFF(tstamp))
      return rule::write;
    return rule::read;
  case BPF_PROG_TYPE_CGROUP_SKB:
    if (off == CTX_OFF(tc_classid) || off == CTX_OFF(data_meta) || off == CTX_OFF(wire_len)) return rule::refuse;
    // Direct packet pointers need one of the two capabilities. The test is on the task running the
    // check, so the same program can be accepted for one loader and refused for another.
    if ((off == CTX_OFF(data) || off == CTX_OFF(data_end)) && !capable(CAP_BPF) && !capable(CAP_SYS_ADMIN))
      return rule::refuse;
    if (off == CTX_OFF(tstamp)) return capable(CAP_BPF) ? rule::write : rule::read;
    if (off == CTX_OFF(mark) || off == CTX_OFF(priority) || cb) return rule::write;
    return rule::read;
  case BPF_PROG_TYPE_LWT_IN:
  case BPF_PROG_TYPE_LWT_OUT:
  case BPF_PROG_TYPE_LWT_XMIT:
  case BPF_PROG_TYPE_LWT_SEG6LOCAL:
    if (off == CTX_OFF(tc_classid) || sockf || off == CTX_OFF(data_meta) || off == CTX_OFF(tstamp) ||
        off == CTX_OFF(wire_len))
      return rule::refuse;
    if (off == CTX_OFF(mark) || off == CTX_OFF(priority) || cb) return rule::write;
    return rule::read;
  // Unlike the other packet types, sk_skb gets the scratch words read-only: cb is missing from the
  // write list and drops to the final read.
  case BPF_PROG_TYPE_SK_SKB:
    if (off == CTX_OFF(mark) || off == CTX_OFF(tc_classid) || off == CTX_OFF(data_meta) || off == CTX_OFF(tstamp) ||
        off == CTX_OFF(wire_len))
      return rule::refuse;
    if (off == CTX_OFF(priority) || off == CTX_OFF(tc_index)) return rule::write;
    return rule::read;
  default:
    return rule::refuse;
  }
}

// The start of the field an offset falls in: a narrow read inside a field
// is judged by that field's rule.
s32 field_start(s32 off) {
  // These two stretches hold 8-byte fields, so rounding goes to 8 there and to 4 elsewhere; offset
  // 157 becomes 152 in the first case and 156 in the second. Rounding to 4 would give the upper
  // half of tstamp a start that type_rule does not name, and it would be judged readable.
  if (in_range(off, CTX_OFF(flow_keys), CTX_OFF(wire_len)) || in_range(off, CTX_OFF(sk), CTX_OFF(gso_size)))
    return off & ~7;
  return off & ~3;
}

} // namespace

// Checks shape rather than permission: bounds, alignment and width for the field, whatever the
// program type. It reports the field's width and, for pointer fields, the register type that a
// load produces.
bool bpf_packet_ctx_check(s32 off, int size, int kind, const struct bpf_prog *, struct ctx_access_info *info) {
  // The size test must come before the modulo, which would otherwise divide by zero.
  if (off < 0 || off >= (s32)sizeof(ctx) || size <= 0 || off % size) return false;
  s32 fld = field_start(off);
  if (fld == CTX_OFF(pad) || fld == CTX_OFF(flow_keys)) return false;
  if (in_range(off, CB_FIRST, CB_END)) {
    // The reported width is the access's own, so scratch accesses of different sizes are each
    // taken as whole. The end test still matters: 8 bytes at cb + 16 would reach cb + 24, past the
    // 20-byte array.
    info->ctx_field_size = size;
    return off + size <= CB_END;
  }
  if (fld == CTX_OFF(data) || fld == CTX_OFF(data_end) || fld == CTX_OFF(data_meta) ||
      in_range(off, CTX_OFF(remote_ip4), CTX_OFF(remote_port))) {
    // Part of a pointer or address is refused. Once the size is 4 and the offset is aligned, off
    // equals fld, which is why the tests below can use off directly.
    if (size != 4) return false;
    info->ctx_field_size = 4;
    if (off == CTX_OFF(data)) info->reg_type = REG_PKT;
    else if (off == CTX_OFF(data_end)) info->reg_type = REG_PKT_END;
    else if (off == CTX_OFF(data_meta)) info->reg_type = REG_PKT_META;
    return true;
  }
  if (fld == CTX_OFF(tstamp)) {
    info->ctx_field_size = 8;
    return size == 8;
  }
  if (fld == CTX_OFF(sk)) {
    // The pointer may be null, and the register type says so; a program cannot replace it.
    if (kind == ACCESS_WRITE || size != 8) return false;
    info->ctx_field_size = 8;
    info->reg_type = REG_SOCK_COMMON_OR_NULL;
    return true;
  }
  // Words between the 8-byte fields.
  if (fld > CTX_OFF(sk) || in_range(fld, CTX_OFF(flow_keys), CTX_OFF(wire_len))) {
    // The flow_keys and tstamp cases have already returned, so what is left in the first range is
    // refused, and past sk just gso_size remains.
    if (fld != CTX_OFF(gso_size)) return false;
  }
  // Reads may be narrow, such as 2 bytes at mark + 2, but a write has to cover the whole word. The
  // reported field size stays 4 for a narrow read.
  if (kind == ACCESS_WRITE && size != 4) return false;
  if (size != 1 && size != 2 && size != 4) return false;
  info->ctx_field_size = 4;
  return true;
}

namespace {

// The type's own rules first, then the common check.
bool packet_ctx_ok(u32 type, s32 off, int size, int kind, const struct bpf_prog *prog, struct ctx_access_info *info) {
  // Bounds are tested here as well as in the common check, because type_rule runs first and
  // answers read for offsets it does not know.
  if (off < 0 || off >= (s32)sizeof(ctx) || size <= 0 || off % size) return false;
  rule r = type_rule(type, field_start(off), prog);
  if (r == rule::refuse || (kind == ACCESS_WRITE && r != rule::write)) return false;
  return bpf_packet_ctx_check(off, size, kind, prog, info);
}

constexpr u8 LDX = BPF_LDX | BPF_MEM, STX = BPF_STX | BPF_MEM;

u8 size_code(u32 bytes) { return bytes == 1 ? BPF_B : bytes == 2 ? BPF_H : bytes == 8 ? BPF_DW : BPF_W; }
// The width sits in bits 3 and 4 of the opcode, in the order word, half, byte, double word. For
// 0x69, a half-word load, 0x69 >> 3 is 13, 13 & 3 is 1, and the table gives 2.
u32 insn_bytes(const struct bpf_insn *insn) {
  static const u32 bytes[4] = {4, 2, 1, 8};
  return bytes[(insn->code >> 3) & 3];
}

// A load or store of a field of the given width on the record in the
// access's base register.
u32 field_access(int kind, const struct bpf_insn *insn, struct bpf_insn *buf, s32 field_off, u32 width,
                 u32 *target_size) {
  *target_size = width;
  // A load has its base in src and a store has it in dst, so passing both registers through
  // unchanged serves either direction. target_size reports the width on the record, which may be
  // less than the context's: protocol is a 4-byte field there but 2 bytes here.
  u8 code = (kind == ACCESS_WRITE ? STX : LDX) | size_code(width);
  buf[0] = bpf_raw_insn(code, insn->dst_reg, insn->src_reg, (s16)field_off, 0);
  return 1;
}

// Returns the number of instructions written to buf, or 0 when the offset has no translation.
// Cases that emit loads without looking at kind depend on type_rule never granting write for those
// fields. Pointers are fetched with word loads, so the code takes a pointer to be 32 bits wide.
u32 packet_ctx_convert(u32 type, int kind, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *prog,
                       u32 *target_size) {
  // For a load, dst and src may be the same register. Multi-step reads therefore use src in the
  // first instruction and work on dst alone after that.
  u8 dst = insn->dst_reg, src = insn->src_reg;
  s32 off = insn->off;
  if (in_range(off, CB_FIRST, CB_END)) {
    // Marks the program as one that touches the scratch area.
    prog->cb_access = 1;
    u32 bytes = insn_bytes(insn);
    // The scratch bytes sit at different places in the two control block layouts. The distance
    // into cb carries over: cb + 6 becomes scratch + 6.
    s32 at = (type == BPF_PROG_TYPE_SK_SKB ? SCB_OFF(scratch) : CB_OFF(scratch)) + (off - CB_FIRST);
    return field_access(kind, insn, buf, at, bytes, target_size);
  }
  switch (off) {
  case CTX_OFF(len): return field_access(kind, insn, buf, SKB_OFF(len), 4, target_size);
  case CTX_OFF(pkt_type):
    buf[0] = bpf_raw_insn(LDX | BPF_B, dst, src, (s16)SKB_PKTTYPE_BYTE, 0);
    buf[1] = bpf_raw_insn(BPF_ALU | BPF_AND | BPF_K, dst, 0, 0, 7);
    *target_size = 1;
    return 2;
  case CTX_OFF(mark): return field_access(kind, insn, buf, SKB_OFF(mark), 4, target_size);
  case CTX_OFF(priority): return field_access(kind, insn, buf, SKB_OFF(priority), 4, target_size);
  case CTX_OFF(queue_mapping):
    if (kind == ACCESS_WRITE) {
      // 0xffff means no queue and can never be set.
      buf[0] = bpf_raw_insn(BPF_JMP | BPF_JGE | BPF_K, src, 0, 1, 0xffff);
      // The jump above skips this store when the 64-bit source is 0xffff or more. A value of
      // 0x10005 is thus ignored as well, rather than being cut down to queue 5.
      buf[1] = bpf_raw_insn(STX | BPF_H, dst, src, (s16)SKB_OFF(queue_index), 0);
      *target_size = 2;
      return 2;
    }
    return field_access(kind, insn, buf, SKB_OFF(queue_index), 2, target_size);
  case CTX_OFF(protocol): return field_access(kind, insn, buf, SKB_OFF(protocol), 2, target_size);
  case CTX_OFF(vlan_present):
    buf[0] = bpf_raw_insn(LDX | BPF_B, dst, src, (s16)SKB_VLAN_PRESENT_BYTE, 0);
    buf[1] = bpf_raw_insn(BPF_ALU | BPF_AND | BPF_K, dst, 0, 0, 1);
    *target_size = 1;
    return 2;
  case CTX_OFF(vlan_tci): return field_access(kind, insn, buf, SKB_OFF(vlan_tag), 2, target_size);
  case CTX_OFF(vlan_proto): return field_access(kind, insn, buf, SKB_OFF(vlan_tpid), 2, target_size);
  case CTX_OFF(ingress_ifindex): return field_access(kind, insn, buf, SKB_OFF(iif), 4, target_size);
  case CTX_OFF(ifindex): {
    u32 n = 0;
    buf[n++] = bpf_raw_insn(LDX | BPF_W, dst, src, (s16)SKB_OFF(dev), 0);
    // For the types other than the two scheduler ones, a null device skips the second load and
    // leaves 0 in dst, so ifindex reads as 0. Scheduler programs go without the test and rely on
    // dev being set.
    if (type != BPF_PROG_TYPE_SCHED_CLS && type != BPF_PROG_TYPE_SCHED_ACT)
      buf[n++] = bpf_raw_insn(BPF_JMP | BPF_JEQ | BPF_K, dst, 0, 1, 0);
    buf[n++] = bpf_raw_insn(LDX | BPF_W, dst, dst, (s16)__builtin_offsetof(net_device, ifindex), 0);
    *target_size = 4;
    return n;
  }
  case CTX_OFF(tc_index): return field_access(kind, insn, buf, SKB_OFF(tc_class_index), 2, target_size);
  case CTX_OFF(hash): return field_access(kind, insn, buf, SKB_OFF(hash), 4, target_size);
  // This lives in the control block, and type_rule lets just the scheduler types reach it.
  case CTX_OFF(tc_classid): return field_access(kind, insn, buf, CB_OFF(tc_classid), 2, target_size);
  case CTX_OFF(data): return field_access(kind, insn, buf, SKB_OFF(data), 4, target_size);
  case CTX_OFF(data_end):
    return field_access(kind, insn, buf, type == BPF_PROG_TYPE_SK_SKB ? SCB_OFF(data_end) : CB_OFF(data_end), 4,
                        target_size);
  case CTX_OFF(data_meta): return field_access(kind, insn, buf, CB_OFF(data_meta), 4, target_size);
  case CTX_OFF(napi_id):
    buf[0] = bpf_raw_insn(LDX | BPF_W, dst, src, (s16)SKB_OFF(rx_napi_id), 0);
    // Values below 2 are reported as 0: a stored 1 reads as 0, while 2 jumps over the clearing
    // move and is kept.
    buf[1] = bpf_raw_insn(BPF_JMP | BPF_JGE | BPF_K, dst, 0, 1, 2);
    buf[2] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, 0);
    *target_size = 4;
    return 3;
  case CTX_OFF(wire_len): return field_access(kind, insn, buf, CB_OFF(pkt_len), 4, target_size);
  case CTX_OFF(tstamp): return field_access(kind, insn, buf, SKB_OFF(timestamp), 8, target_size);
  case CTX_OFF(gso_segs):
  case CTX_OFF(gso_size):
    // The shared info begins at the packet's end pointer, so this first load yields its base and
    // the second picks the field from it.
    buf[0] = bpf_raw_insn(LDX | BPF_W, dst, src, (s16)SKB_OFF(end), 0);
    buf[1] = bpf_raw_insn(LDX | BPF_H, dst, dst,
                          (s16)(off == CTX_OFF(gso_segs) ? __builtin_offsetof(shinfo, gso_segs)
                                                         : __builtin_offsetof(shinfo, gso_size)),
                          0);
    *target_size = 2;
    return 2;
  case CTX_OFF(sk):
    // A word load clears the upper half of the register, so the result fills the 8-byte context
    // field and target_size can say 8.
    buf[0] = bpf_raw_insn(LDX | BPF_W, dst, src, (s16)SKB_OFF(sk), 0);
    *target_size = 8;
    return 1;
  default: break;
  }
  // The type rules let cgroup and sk_skb programs through to these fields. The generated code
  // follows sk without a null test, so it needs a packet that has a socket attached.
  if (in_range(off, SOCK_FIRST, SOCK_END)) {
    s32 at;
    u32 width = 4;
    if (off == CTX_OFF(family)) at = (s32)__builtin_offsetof(sock_common, family), width = 2;
    else if (off == CTX_OFF(remote_ip4)) at = (s32)__builtin_offsetof(sock_common, dest_addr);
    else if (off == CTX_OFF(local_ip4)) at = (s32)__builtin_offsetof(sock_common, bound_addr);
    else if (in_range(off, CTX_OFF(remote_ip6), CTX_OFF(local_ip6)))
      at = (s32)__builtin_offsetof(sock_common, v6_dest_addr) + (off - CTX_OFF(remote_ip6));
    else if (in_range(off, CTX_OFF(local_ip6), CTX_OFF(remote_port)))
      at = (s32)__builtin_offsetof(sock_common, v6_bound_addr) + (off - CTX_OFF(local_ip6));
    else if (off == CTX_OFF(remote_port)) at = (s32)__builtin_offsetof(sock_common, dest_port), width = 2;
    else at = (s32)__builtin_offsetof(sock_common, local_port), width = 2;
    u32 n = 0;
    buf[n++] = bpf_raw_insn(LDX | BPF_W, dst, src, (s16)SKB_OFF(sk), 0);
    buf[n++] = bpf_raw_insn(LDX | size_code(width), dst, dst, (s16)at, 0);
    // Moves the 16-bit port into the upper half of the word: a loaded 0x5000 becomes 0x50000000.
    if (off == CTX_OFF(remote_port)) buf[n++] = bpf_raw_insn(BPF_ALU | BPF_LSH | BPF_K, dst, 0, 0, 16);
    *target_size = width;
    return n;
  }
  // Reached by an offset that matches no field start above.
  return 0;
}

// The write prologue: a cloned packet gets a private head before the
// program may write it; when that fails the packet is dropped unrun.
int write_prologue(struct bpf_insn *buf, bool direct_write, const struct bpf_prog *prog, s32 drop_verdict) {
  // A program that never writes packet bytes directly needs no private head, and 0 leaves its
  // first instruction in place.
  if (!direct_write) return 0;
  int n = 0;
  buf[n++] = bpf_raw_insn(LDX | BPF_B, BPF_REG_6, BPF_REG_1, (s16)SKB_CLONED_BYTE, 0);
  buf[n++] = bpf_raw_insn(BPF_ALU | BPF_AND | BPF_K, BPF_REG_6, 0, 0, 1);
  // Jump distances count from the next instruction. This is instruction 2, so 7 lands on 10, the
  // program's own first instruction, when the packet is not cloned. Adding or removing an
  // instruction in between means changing this distance.
  buf[n++] = bpf_raw_insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_6, 0, 7, 0);
  // Calls overwrite r1 to r5 but preserve r6, so the context waits there. Using r6 is harmless at
  // this point because the program has not yet run and expects just r1 to be set.
  buf[n++] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0);
  buf[n++] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_2, 0, 0, 0);
  buf[n++] = bpf_raw_insn(BPF_JMP | BPF_CALL, 0, 0, 0, 39);
  // A zero result jumps from 6 to 9, where r1 is restored. Any other result falls into the two
  // instructions that return the drop verdict.
  buf[n++] = bpf_raw_insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 2, 0);
  buf[n++] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, drop_verdict);
  buf[n++] = bpf_raw_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
  buf[n++] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_1, BPF_REG_6, 0, 0);
  // The prologue takes the place of the program's first instruction, so that instruction is
  // repeated here and included in the returned count of 11.
  buf[n++] = prog->insnsi[0];
  return n;
}
// Also used by lwt_xmit programs; 2 is the verdict they return when the copy fails.
int tc_prologue(struct bpf_insn *buf, bool w, const struct bpf_prog *prog) { return write_prologue(buf, w, prog, 2); }
int sk_skb_prologue(struct bpf_insn *buf, bool w, const struct bpf_prog *prog) {
  return write_prologue(buf, w, prog, 0);
}

// The loads a converted packet load calls: the big-endian value at off,
// or a negative error.
s64 packet_load(const struct skbuff *skb, s32 off, u32 size) {
  // Holds the largest load, 4 bytes; size must not exceed that.
  u8 tmp[4];
  const u8 *p;
  if (off < 0) {
    p = (const u8 *)bpf_skb_negative_offset_ptr(skb, off, size);
    if (!p) return -EFAULT;
  } else if ((u32)off + size <= skb_headlen(skb)) {
    p = skb->data + off;
  } else {
    // The bytes run past the linear part and are gathered into tmp. With 60 linear bytes, a 4-byte
    // load at 58 ends at 62 and comes here. As off is not negative, the sum in the test above
    // cannot wrap.
    if (skb_copy_bits(skb, off, tmp, (int)size)) return -EFAULT;
    p = tmp;
  }
  u32 v = 0;
  // Bytes 0x08 0x00 give 0x0800 on any host. The 64-bit signed result keeps a loaded 0xffffffff
  // positive, so it cannot be mistaken for an error.
  for (u32 i = 0; i < size; i++) v = v << 8 | p[i];
  return v;
}
u64 pkt_load_b(u64 skb, u64 off, u64, u64, u64) {
  // Just the low 32 bits of the offset count, read as signed: 0xfffffffc means -4.
  return (u64)packet_load((const struct skbuff *)(unsigned long)skb, (s32)off, 1);
}
u64 pkt_load_h(u64 skb, u64 off, u64, u64, u64) {
  return (u64)packet_load((const struct skbuff *)(unsigned long)skb, (s32)off, 2);
}
u64 pkt_load_w(u64 skb, u64 off, u64, u64, u64) {
  return (u64)packet_load((const struct skbuff *)(unsigned long)skb, (s32)off, 4);
}

// Replaces one packet-load instruction with a call to a loader, writing 6 instructions, or 7 for
// an indirect load with a nonzero immediate. The program must keep its context in r6.
int packet_load_gen(const struct bpf_insn *orig, struct bpf_insn *buf) {
  bool indirect = (orig->code & 0xe0) == BPF_IND;
  u8 size = orig->code & 0x18;
  bpf_helper_fn fn = size == BPF_B ? pkt_load_b : size == BPF_H ? pkt_load_h : pkt_load_w;
  int n = 0;
  if (indirect) {
    // The index register may be r1, so it has to be copied before r1 is overwritten with the
    // context.
    buf[n++] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_2, orig->src_reg, 0, 0);
    if (orig->imm) buf[n++] = bpf_raw_insn(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_2, 0, 0, orig->imm);
  } else {
    buf[n++] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_2, 0, 0, orig->imm);
  }
  buf[n++] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_1, BPF_REG_6, 0, 0);
  // The call is encoded as the function's distance from __bpf_call_base, whereas the write
  // prologue puts in a helper number.
  buf[n++] = bpf_raw_insn(BPF_JMP | BPF_CALL, 0, 0, 0, (s32)((unsigned long)fn - (unsigned long)__bpf_call_base));
  // A non-negative result skips the next two instructions and the program carries on with the
  // value in r0. A negative one ends the whole program with return value 0.
  buf[n++] = bpf_raw_insn(BPF_JMP | BPF_JSGE | BPF_K, BPF_REG_0, 0, 2, 0);
  buf[n++] = bpf_raw_insn(BPF_ALU | BPF_XOR | BPF_X, BPF_REG_0, BPF_REG_0, 0, 0);
  buf[n++] = bpf_raw_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
  return n;
}

// ---- per-type slots ----

#define PACKET_TYPE_SLOTS(name, type)                                                                          \
  bool name##_ctx_ok(s32 off, int size, int kind, const struct bpf_prog *prog, struct ctx_access_info *info) { \
    return packet_ctx_ok(type, off, size, kind, prog, info);                                                   \
  }                                                                                                            \
  u32 name##_convert(int kind, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *prog,       \
                     u32 *target_size) {                                                                       \
    return packet_ctx_convert(type, kind, insn, buf, prog, target_size);                                       \
  }

// Each use fixes one type number into a check and convert pair. The scheduler types share the tc
// pair and the four lwt types share the lwt pair, which works because type_rule and
// packet_ctx_convert treat the members of each group alike. Giving one member its own rule would
// need a separate pair.
PACKET_TYPE_SLOTS(sk_filter, BPF_PROG_TYPE_SOCKET_FILTER)
PACKET_TYPE_SLOTS(tc, BPF_PROG_TYPE_SCHED_CLS)
PACKET_TYPE_SLOTS(cg_skb, BPF_PROG_TYPE_CGROUP_SKB)
PACKET_TYPE_SLOTS(lwt, BPF_PROG_TYPE_LWT_IN)
PACKET_TYPE_SLOTS(sk_skb, BPF_PROG_TYPE_SK_SKB)

// The flow dissector sees three fields of the same layout.
bool flow_ctx_ok(s32 off, int size, int kind, const struct bpf_prog *, struct ctx_access_info *info) {
  // This check stands apart from type_rule, which refuses flow_keys. Access is read-only and must
  // cover a whole field.
  if (kind == ACCESS_WRITE || off < 0 || off >= (s32)sizeof(ctx) || size <= 0 || off % size) return false;
  if (off == CTX_OFF(data) || off == CTX_OFF(data_end)) {
    if (size != 4) return false;
    info->ctx_field_size = 4;
    info->reg_type = off == CTX_OFF(data) ? REG_PKT : REG_PKT_END;
    return true;
  }
  if (off == CTX_OFF(flow_keys)) {
    if (size != 8) return false;
    info->ctx_field_size = 8;
    info->reg_type = REG_FLOW_KEYS;
    return true;
  }
  return false;
}
// The context offsets are those of the packet types, but the base register points to a
// bpf_flow_dissector, so packet_ctx_convert cannot be used for this type.
u32 flow_convert(int, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *, u32 *target_size) {
  s32 at;
  *target_size = 4;
  if (insn->off == CTX_OFF(data)) {
    at = (s32)__builtin_offsetof(bpf_flow_dissector, data);
  } else if (insn->off == CTX_OFF(data_end)) {
    at = (s32)__builtin_offsetof(bpf_flow_dissector, data_end);
  } else if (insn->off == CTX_OFF(flow_keys)) {
    at = (s32)__builtin_offsetof(bpf_flow_dissector, flow_keys);
    *target_size = 8;
  } else {
    return 0;
  }
  // All three are pointers and are fetched as words; for flow_keys the zeroed upper half completes
  // the 8-byte field.
  buf[0] = bpf_raw_insn(LDX | BPF_W, insn->dst_reg, insn->src_reg, (s16)at, 0);
  return 1;
}

} // namespace

// Helper lookups per type live beside the helpers.
const struct helper_proto *sk_filter_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *tc_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *cg_skb_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *lwt_in_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *lwt_out_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *lwt_xmit_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *lwt_seg6_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *sk_skb_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *flow_func_proto(s32 id, const struct bpf_prog *prog);

// The entries are positional: helper lookup, packet-load generator, access check, prologue,
// convert. A null entry means the type does not supply that step; the generator is given to socket
// filters and scheduler programs alone.
const struct bpf_verifier_ops sk_filter_verifier_ops = {sk_filter_func_proto, packet_load_gen, sk_filter_ctx_ok,
                                                        nullptr, sk_filter_convert};
const struct bpf_verifier_ops tc_cls_act_verifier_ops = {tc_func_proto, packet_load_gen, tc_ctx_ok, tc_prologue,
                                                         tc_convert};
const struct bpf_verifier_ops cg_skb_verifier_ops = {cg_skb_func_proto, nullptr, cg_skb_ctx_ok, nullptr,
                                                     cg_skb_convert};
const struct bpf_verifier_ops lwt_in_verifier_ops = {lwt_in_func_proto, nullptr, lwt_ctx_ok, nullptr, lwt_convert};
const struct bpf_verifier_ops lwt_out_verifier_ops = {lwt_out_func_proto, nullptr, lwt_ctx_ok, nullptr, lwt_convert};
// Of the lwt types, this is the one with a write prologue.
const struct bpf_verifier_ops lwt_xmit_verifier_ops = {lwt_xmit_func_proto, nullptr, lwt_ctx_ok, tc_prologue,
                                                       lwt_convert};
const struct bpf_verifier_ops lwt_seg6local_verifier_ops = {lwt_seg6_func_proto, nullptr, lwt_ctx_ok, nullptr,
                                                            lwt_convert};
const struct bpf_verifier_ops sk_skb_verifier_ops = {sk_skb_func_proto, nullptr, sk_skb_ctx_ok, sk_skb_prologue,
                                                     sk_skb_convert};
const struct bpf_verifier_ops flow_dissector_verifier_ops = {flow_func_proto, nullptr, flow_ctx_ok, nullptr,
                                                             flow_convert};

// Maps a program type to its record and returns null for a type not listed, which the caller has
// to handle.
const struct bpf_verifier_ops *bpf_net_verifier_ops(u32 type) {
  switch (type) {
  case BPF_PROG_TYPE_SOCKET_FILTER: return &sk_filter_verifier_ops;
  case BPF_PROG_TYPE_SCHED_CLS:
  case BPF_PROG_TYPE_SCHED_ACT: return &tc_cls_act_verifier_ops;
  case BPF_PROG_TYPE_XDP: return &xdp_verifier_ops;
  case BPF_PROG_TYPE_CGROUP_SKB: return &cg_skb_verifier_ops;
  case BPF_PROG_TYPE_LWT_IN: return &lwt_in_verifier_ops;
  case BPF_PROG_TYPE_LWT_OUT: return &lwt_out_verifier_ops;
  case BPF_PROG_TYPE_LWT_XMIT: return &lwt_xmit_verifier_ops;
  case BPF_PROG_TYPE_SK_SKB: return &sk_skb_verifier_ops;
  case BPF_PROG_TYPE_LWT_SEG6LOCAL: return &lwt_seg6local_verifier_ops;
  case BPF_PROG_TYPE_FLOW_DISSECTOR: return &flow_dissector_verifier_ops;
  // These types are matched by bare number, so the values must stay in step with the program type
  // numbering. A number equal to one of the named types above would not compile, as a duplicate
  // case.
  case 9: return &cg_sock_verifier_ops;
  case 13: return &sock_ops_verifier_ops;
  case 16: return &sk_msg_verifier_ops;
  case 18: return &cg_sock_addr_verifier_ops;
  case 21: return &sk_reuseport_verifier_ops;
  case 30: return &sk_lookup_verifier_ops;
  default: return nullptr;
  }
}
