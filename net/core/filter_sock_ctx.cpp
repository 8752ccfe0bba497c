// The socket program contexts: for the socket, socket-address, TCP event,
// message, port-reuse selection and socket lookup types, which offsets and
// sizes a program may touch, and the loads and stores each access becomes
// on the records behind them; the same for the socket, TCP connection and
// XDP socket views read through socket pointers.
#include "net/bpf_sock_ctx.h"

#include "net/skbuff.h"
#include "net/sock.h"
#include "net/tcp.h"
#include "nolvo/filter.h"

namespace {

// The opcode bits shared by plain memory loads and stores. size_code supplies the remaining bits,
// so a 2-byte load is LDX | BPF_H.
constexpr u8 LDX = BPF_LDX | BPF_MEM, STX = BPF_STX | BPF_MEM;

// An instruction keeps its offset in a signed 16-bit field, hence the casts: a record field has to
// start below 32768 for its offset to survive them.
#define SK_OFF(f) ((s16)__builtin_offsetof(sock, f))
#define TP_OFF(f) ((s16)__builtin_offsetof(tcp_sock, f))
#define SKB_OFF(f) ((s16)__builtin_offsetof(skbuff, f))

// Widths other than 1, 2 and 8 fall through to the word code, so callers must pass a real access
// width; a 3 would silently become a 4-byte access.
u8 size_code(u32 bytes) { return bytes == 1 ? BPF_B : bytes == 2 ? BPF_H : bytes == 8 ? BPF_DW : BPF_W; }
u32 insn_bytes(const struct bpf_insn *insn) {
  // Indexed by the two size bits of the opcode, whose BPF order is word, half word, byte, double
  // word: a BPF_DW opcode carries 3 there and yields 8. This is the inverse of size_code.
  static const u32 bytes[4] = {4, 2, 1, 8};
  return bytes[(insn->code >> 3) & 3];
}
// Emits dst = *(src + off). Record pointers go through here with width 4, and a BPF word load
// clears the upper half of the register, so the pointer arrives zero-extended to 64 bits even
// where the access reports 8 bytes.
struct bpf_insn ld(u32 width, u8 dst, u8 src, s32 off) {
  return bpf_raw_insn(LDX | size_code(width), dst, src, (s16)off, 0);
}
struct bpf_insn st(u32 width, u8 base, u8 val, s32 off) {
  return bpf_raw_insn(STX | size_code(width), base, val, (s16)off, 0);
}
// The 64-bit move sign-extends its immediate, so -1 fills the whole register and not just the
// lower 32 bits.
struct bpf_insn mov_imm(u8 dst, s32 imm) { return bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
// The skip counts instructions after the jump itself: a skip of 2 at buf[2] resumes at buf[5].
// Adding or removing an instruction inside a skipped stretch means changing the count too.
struct bpf_insn jeq0(u8 reg, s16 skip) { return bpf_raw_insn(BPF_JMP | BPF_JEQ | BPF_K, reg, 0, skip, 0); }
struct bpf_insn ja(s16 skip) { return bpf_raw_insn(BPF_JMP | BPF_JA, 0, 0, skip, 0); }

// The end is exclusive, which lets callers pass the offset of the following field as the bound.
// Such ranges depend on the declaration order of the context structures, so moving a field there
// changes what is accepted here.
bool in(s32 off, s32 lo, s32 end) { return off >= lo && off < end; }
bool narrow_size(int size) { return size == 1 || size == 2 || size == 4; }

// A register for the rewriter to borrow: r9 downwards, past the instruction's own.
u8 scratch_reg(const struct bpf_insn *insn) {
  // At most two steps down can happen, so the result is r9, r8 or r7: with dst r9 and src r8 it is
  // r7. The program may be using that register, so whoever borrows it must save and restore it.
  u8 r = BPF_REG_9;
  while (r == insn->dst_reg || r == insn->src_reg) r--;
  return r;
}

// Where a socket field sits in the socket record, and its width.
struct sock_field {
  s32 off;
  // Bytes the record really holds, which can be fewer than the program sees: the family is 2 bytes
  // behind a 4-byte view field.
  u32 width;
};

// The socket fields the views and the contexts name.
enum class sf { family, type, protocol, mark, priority, ifindex, own_ip4, own_ip6, own_port, peer_port, peer_ip4,
                peer_ip6, state };
// The word argument picks a 32-bit piece of an IPv6 address and matters to own_ip6 and peer_ip6
// alone: word 3 lands 12 bytes past the start of the address.
sock_field sock_field_of(sf f, s32 word = 0) {
  switch (f) {
  case sf::family: return {SK_OFF(common.family), 2};
  case sf::type: return {SK_OFF(type), 2};
  case sf::protocol: return {SK_OFF(protocol), 2};
  case sf::mark: return {SK_OFF(mark), 4};
  case sf::priority: return {SK_OFF(priority), 4};
  case sf::ifindex: return {SK_OFF(common.bound_ifindex), 4};
  case sf::own_ip4: return {SK_OFF(common.bound_addr), 4};
  case sf::own_ip6: return {SK_OFF(common.v6_bound_addr) + word * 4, 4};
  case sf::own_port: return {SK_OFF(common.local_port), 2};
  case sf::peer_port: return {SK_OFF(common.dest_port), 2};
  case sf::peer_ip4: return {SK_OFF(common.dest_addr), 4};
  case sf::peer_ip6: return {SK_OFF(common.v6_dest_addr) + word * 4, 4};
  case sf::state: return {SK_OFF(common.state), 1};
  }
  return {0, 4};
}

// ---- the socket view -----------------------------------------------------------------------------

using sv = struct bpf_sock_view;
#define SV(f) ((s32)__builtin_offsetof(bpf_sock_view, f))

// Decides whether an access fits the view and reports the width of the touched field in info. The
// kind is not consulted, so a caller that must refuse writes has to do that itself, as both
// pointer views and cg_sock_ctx_ok do.
bool sock_view_check(s32 off, int size, int kind, struct ctx_access_info *info, bool common_only) {
  // The size test stands before the modulo, which would otherwise divide by zero. The modulo
  // demands natural alignment, so later tests need not consider an access that straddles two
  // 4-byte fields.
  if (off < 0 || off >= (s32)sizeof(sv) || size <= 0 || off % size) return false;
  // Type, protocol, mark and priority live in the full socket record, outside the common part that
  // request and time-wait sockets share, so a common view must not reach them.
  if (common_only && in(off, SV(sock_type), SV(own_ip4))) return false;
  info->ctx_field_size = 4;
  if (in(off, SV(bind_ifindex), SV(sock_family)) || in(off, SV(sock_mark), SV(own_ip4))) return size == 4;
  // Reads of 1, 2 or 4 bytes pass but must begin at the field's first byte: one byte at sock_type
  // is accepted, one byte at sock_type + 1 is not.
  if (in(off, SV(sock_family), SV(sock_mark))) return off % 4 == 0 && narrow_size(size);
  // The port fills the first two bytes of a 4-byte slot. A 4-byte read is reported against a
  // 4-byte field, while a 2-byte read, or one byte at +0 or +1, is reported against a 2-byte
  // field.
  if (in(off, SV(peer_port), SV(peer_ip4))) {
    if (off >= SV(peer_port) + 2) return false;  // the upper half holds nothing
    if (size == 4) return true;
    info->ctx_field_size = 2;
    return size == 1 || size == 2;
  }
  (void)kind;
  return narrow_size(size);
}

// The socket field behind a view offset (the field's start, the word inside it).
bool sock_view_field(s32 off, sock_field *out) {
  // Dropping the two low bits maps a byte inside a field to the whole field: own_ip4 + 3 gives the
  // same entry as own_ip4.
  s32 field = off & ~3;
  if (field == SV(bind_ifindex)) *out = sock_field_of(sf::ifindex);
  else if (field == SV(sock_family)) *out = sock_field_of(sf::family);
  else if (field == SV(sock_type)) *out = sock_field_of(sf::type);
  else if (field == SV(sock_protocol)) *out = sock_field_of(sf::protocol);
  else if (field == SV(sock_mark)) *out = sock_field_of(sf::mark);
  else if (field == SV(sock_priority)) *out = sock_field_of(sf::priority);
  else if (field == SV(own_ip4)) *out = sock_field_of(sf::own_ip4);
  else if (in(field, SV(own_ip6), SV(own_port))) *out = sock_field_of(sf::own_ip6, (field - SV(own_ip6)) / 4);
  else if (field == SV(own_port)) *out = sock_field_of(sf::own_port);
  else if (field == SV(peer_port)) *out = sock_field_of(sf::peer_port);
  else if (field == SV(peer_ip4)) *out = sock_field_of(sf::peer_ip4);
  else if (in(field, SV(peer_ip6), SV(sock_state))) *out = sock_field_of(sf::peer_ip6, (field - SV(peer_ip6)) / 4);
  else if (field == SV(sock_state)) *out = sock_field_of(sf::state);
  else return false;
  return true;
}

// Turns one view access into record instructions in buf and returns their number; 0 means the
// offset has no field behind it. target_size receives how many bytes the emitted access covers,
// which may be less than the view field's 4.
u32 sock_view_rewrite(int kind, const struct bpf_insn *insn, struct bpf_insn *buf, u32 *target_size) {
  s32 off = insn->off;
  if ((off & ~3) == SV(rxq_binding)) {
    buf[0] = mov_imm(insn->dst_reg, -1);
    *target_size = 2;
    return 1;
  }
  sock_field f;
  if (!sock_view_field(off, &f)) return 0;
  *target_size = f.width;
  // For a store, dst holds the socket pointer and src the value. The fixed width of 4 is right
  // because the access checks let writes through for the interface index, mark and priority alone,
  // and those are 4 bytes wide in the record.
  if (kind == ACCESS_WRITE) {
    buf[0] = st(4, insn->dst_reg, insn->src_reg, f.off);
    *target_size = 4;
    return 1;
  }
  buf[0] = ld(f.width, insn->dst_reg, insn->src_reg, f.off);
  return 1;
}

// ---- the TCP connection view ------------------------------------------------------------------------

#define TV(f) ((s32)__builtin_offsetof(bpf_tcp_view, f))

// The connection field behind a TCP view offset.
bool tcp_field(s32 off, sock_field *out) {
  // Matches exact offsets without rounding, so an offset in the middle of a field finds nothing
  // and the conversion returns 0 instructions. The widths are those of the connection record:
  // ecn_flags and the retransmit count are single bytes behind view fields that are read as 4.
  switch (off) {
  case TV(cong_window): *out = {TP_OFF(snd_cwnd), 4}; return true;
  case TV(smooth_rtt): *out = {TP_OFF(srtt_us), 4}; return true;
  case TV(min_rtt_us): *out = {TP_OFF(rtt_min[0].v), 4}; return true;
  case TV(slowstart_thresh): *out = {TP_OFF(snd_ssthresh), 4}; return true;
  case TV(rcv_next_seq): *out = {TP_OFF(rcv_nxt), 4}; return true;
  case TV(snd_next_seq): *out = {TP_OFF(snd_nxt), 4}; return true;
  case TV(snd_oldest_unacked): *out = {TP_OFF(snd_una), 4}; return true;
  case TV(cur_mss): *out = {TP_OFF(mss_cur), 4}; return true;
  case TV(ecn_state): *out = {TP_OFF(ecn_flags), 1}; return true;
  case TV(deliver_rate_segs): *out = {TP_OFF(rate_delivered), 4}; return true;
  case TV(deliver_rate_interval_us): *out = {TP_OFF(rate_interval_us), 4}; return true;
  case TV(segs_in_flight): *out = {TP_OFF(packets_out), 4}; return true;
  case TV(retrans_in_flight): *out = {TP_OFF(retrans_out), 4}; return true;
  case TV(retrans_total): *out = {TP_OFF(total_retrans), 4}; return true;
  case TV(segs_received): *out = {TP_OFF(segs_in), 4}; return true;
  case TV(data_segs_received): *out = {TP_OFF(data_segs_in), 4}; return true;
  case TV(segs_sent): *out = {TP_OFF(segs_out), 4}; return true;
  case TV(data_segs_sent): *out = {TP_OFF(data_segs_out), 4}; return true;
  case TV(lost_segs): *out = {TP_OFF(lost_out), 4}; return true;
  case TV(sacked_segs): *out = {TP_OFF(sacked_out), 4}; return true;
  case TV(bytes_received_total): *out = {TP_OFF(bytes_received), 8}; return true;
  case TV(bytes_acked_total): *out = {TP_OFF(bytes_acked), 8}; return true;
  case TV(dsack_count): *out = {TP_OFF(dsack_count), 4}; return true;
  case TV(delivered_segs): *out = {TP_OFF(delivered), 4}; return true;
  case TV(delivered_ce_segs): *out = {TP_OFF(delivered_ce), 4}; return true;
  case TV(retransmit_count): *out = {TP_OFF(csk.retransmits), 1}; return true;
  default: return false;
  }
}

// ---- the socket type (9) ----------------------------------------------------------------------------

constexpr u32 ATTACH_SOCK_CREATE = 2, ATTACH_SOCK_RELEASE = 34, ATTACH_POST_BIND4 = 12, ATTACH_POST_BIND6 = 13;

bool cg_sock_ctx_ok(s32 off, int size, int kind, const struct bpf_prog *prog, struct ctx_access_info *info) {
  if (!sock_view_check(off, size, kind, info, false)) return false;
  u32 at = prog->expected_attach;
  s32 field = off & ~3;
  // These three fields are the writable ones, and even reading them takes a create or release
  // hook. The test has to come before the general refusal of writes below, or they could not be
  // written at all.
  if (field == SV(bind_ifindex) || field == SV(sock_mark) || field == SV(sock_priority))
    return at == ATTACH_SOCK_CREATE || at == ATTACH_SOCK_RELEASE;
  if (kind == ACCESS_WRITE) return false;
  // Bound addresses open up in the post-bind hook of their own family and the port in either one.
  // Fields not named in these tests, such as the family, stay readable under any attach type.
  if (field == SV(own_ip4)) return at == ATTACH_POST_BIND4;
  if (in(field, SV(own_ip6), SV(own_port))) return at == ATTACH_POST_BIND6;
  if (field == SV(own_port)) return at == ATTACH_POST_BIND4 || at == ATTACH_POST_BIND6;
  return true;
}

u32 cg_sock_convert(int kind, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *,
                    u32 *target_size) {
  return sock_view_rewrite(kind, insn, buf, target_size);
}

// ---- the socket-address type (18) ----------------------------------------------------------------

#define SA(f) ((s32)__builtin_offsetof(sock_addr_prog_ctx, f))
#define SAR(f) ((s16)__builtin_offsetof(bpf_sock_addr_kern, f))

bool attach_in(u32 at, const u32 *set, unsigned int n) {
  for (unsigned int i = 0; i < n; i++)
    if (set[i] == at) return true;
  return false;
}

bool cg_sock_addr_ctx_ok(s32 off, int size, int kind, const struct bpf_prog *prog, struct ctx_access_info *info) {
  if (off < 0 || off >= (s32)sizeof(sock_addr_prog_ctx) || size <= 0 || off % size) return false;
  // Hooks by expected_attach number, split by the family of the address they carry. A program sees
  // just the form its hook has: at 10, addr_ip4 is open and addr_ip6 is refused.
  static const u32 ip4_types[] = {8, 10, 14, 19, 29, 31}, ip6_types[] = {9, 11, 15, 20, 30, 32};
  u32 at = prog->expected_attach;
  // Marks the fields that belong to the address in flight, the only ones a program may write. The
  // port passes under any attach type, while addr_family lies outside both ranges and stays
  // read-only.
  bool user_field = in(off, SA(addr_ip4), SA(sock_family)) || in(off, SA(send_src_ip4), SA(send_src_ip6) + 16);
  if (user_field) {
    if (in(off, SA(addr_ip4), SA(addr_ip6)) && !attach_in(at, ip4_types, 6)) return false;
    if (in(off, SA(addr_ip6), SA(addr_port)) && !attach_in(at, ip6_types, 6)) return false;
    if (in(off, SA(send_src_ip4), SA(send_src_ip6)) && at != 14) return false;
    if (in(off, SA(send_src_ip6), SA(send_src_ip6) + 16) && at != 15) return false;
    // Starting points for an 8-byte access to an IPv6 address. The alignment test above already
    // demands a multiple of 8, which inside the source address leaves +4, covering bytes 4 to 11;
    // a start at +12 would run past its 16 bytes.
    bool wide_ok = off == SA(addr_ip6) || off == SA(addr_ip6) + 8 || off == SA(send_src_ip6) + 4;
    if (size == 8) {
      info->ctx_field_size = 8;
      return wide_ok;
    }
    info->ctx_field_size = 4;
    // A write must cover the whole 4-byte field, as the conversion picks the store width from the
    // field and not from a partial access.
    if (kind == ACCESS_WRITE) return size == 4;
    return narrow_size(size);
  }
  if (kind == ACCESS_WRITE) return false;
  if (off == SA(addr_family) || off == SA(sock_family) || off == SA(sock_type) || off == SA(sock_protocol)) {
    info->ctx_field_size = 4;
    return size == 4;
  }
  if (off == SA(sock_ref)) {
    info->ctx_field_size = 8;
    info->reg_type = REG_SOCK;
    return size == 8;
  }
  return false;
}

// For an access to a user-address field: the record's pointer to load and
// the position behind it.
bool sock_addr_target(s32 off, s16 *ptr, s32 *at, u32 *width) {
  // The fixed positions are those of the socket address structures: family at 0, port at 2, IPv4
  // address at 4, IPv6 address at 8. For the third word of addr_ip6, off is addr_ip6 + 8 and the
  // position 16. The source addresses start at 0 behind their own pointer.
  s32 field = off & ~3;
  if (field == SA(addr_family)) *ptr = SAR(uaddr), *at = 0, *width = 2;
  else if (field == SA(addr_ip4)) *ptr = SAR(uaddr), *at = 4, *width = 4;
  else if (in(off, SA(addr_ip6), SA(addr_port))) *ptr = SAR(uaddr), *at = 8 + (off - SA(addr_ip6)), *width = 4;
  else if (field == SA(addr_port)) *ptr = SAR(uaddr), *at = 2, *width = 2;
  else if (field == SA(send_src_ip4)) *ptr = SAR(t_ctx), *at = 0, *width = 4;
  else if (in(off, SA(send_src_ip6), SA(send_src_ip6) + 16))
    *ptr = SAR(t_ctx), *at = off - SA(send_src_ip6), *width = 4;
  else return false;
  return true;
}

u32 cg_sock_addr_convert(int kind, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *,
                         u32 *target_size) {
  s32 off = insn->off;
  u8 dst = insn->dst_reg, src = insn->src_reg;
  u32 bytes = insn_bytes(insn);
  if (kind == ACCESS_READ) {
    if (off == SA(sock_ref)) {
      buf[0] = ld(4, dst, src, SAR(sk));
      *target_size = 8;
      return 1;
    }
    sock_field f;
    if (off == SA(sock_family)) f = sock_field_of(sf::family);
    else if (off == SA(sock_type)) f = sock_field_of(sf::type);
    else if (off == SA(sock_protocol)) f = sock_field_of(sf::protocol);
    else f = {-1, 0};
    // An offset of -1 stands for "no socket field", since 0 can be a real position in the record.
    if (f.off >= 0) {
      buf[0] = ld(4, dst, src, SAR(sk));
      // The socket pointer lands in dst and is then replaced by the field. No other register is
      // needed, and dst may equal src because the context is not used after the first load.
      buf[1] = ld(f.width, dst, dst, f.off);
      *target_size = f.width;
      return 2;
    }
    s16 ptr;
    s32 at;
    u32 width;
    if (!sock_addr_target(off, &ptr, &at, &width)) return 0;
    // An 8-byte access takes two address words at once. The check allows it inside the IPv6
    // addresses alone, so the narrower family and port are not widened here.
    if (bytes == 8) width = 8;
    buf[0] = ld(4, dst, src, ptr);
    buf[1] = ld(width, dst, dst, at);
    *target_size = width;
    return 2;
  }
  // A store borrows a register to hold the pointer, saved in the record.
  s16 ptr;
  s32 at;
  u32 width;
  if (!sock_addr_target(off, &ptr, &at, &width)) return 0;
  if (bytes == 8) width = 8;
  u8 tmp = scratch_reg(insn);
  // The borrowed register's value is parked in the record, reached through dst, which stays intact
  // throughout. That is what lets the last instruction restore it after the store.
  buf[0] = st(8, dst, tmp, SAR(tmp_reg));
  buf[1] = ld(4, tmp, dst, ptr);
  // For the port the width stays 2 although the program writes 4 bytes: the port occupies bytes 2
  // and 3 of the address, and a 4-byte store would spill into the IPv4 address at 4.
  buf[2] = st(width, tmp, src, at);
  buf[3] = ld(8, tmp, dst, SAR(tmp_reg));
  *target_size = bytes;
  return 4;
}

// ---- the TCP event type (13) ------------------------------------------------------------------------

#define TE(f) ((s32)__builtin_offsetof(tcp_event_ctx, f))
#define TER(f) ((s16)__builtin_offsetof(tcp_event_record, f))

bool sock_ops_ctx_ok(s32 off, int size, int kind, const struct bpf_prog *, struct ctx_access_info *info) {
  if (off < 0 || off >= (s32)sizeof(tcp_event_ctx) || size <= 0 || off % size) return false;
  info->ctx_field_size = size;
  // Two places take writes, the first op_args word and the transmit hash, each as a full 4 bytes.
  if (kind == ACCESS_WRITE) return (off == TE(op_args) || off == TE(tx_hash)) && size == 4;
  switch (off) {
  case TE(bytes_received_total): case TE(bytes_acked_total): return size == 8;
  // The pointer can be null, because full_sock_read yields 0 when the event's socket is not a full
  // one; this type makes the program test it before use.
  case TE(sock_ref): info->reg_type = REG_SOCK_OR_NULL; return size == 8;
  case TE(pkt_start): info->reg_type = REG_PKT; return size == 8;
  case TE(pkt_end): info->reg_type = REG_PKT_END; return size == 8;
  default: break;
  }
  if (in(off, TE(seg_tcp_flags), TE(seg_tcp_flags) + 4)) {
    info->ctx_field_size = 4;
    return narrow_size(size);
  }
  if (off >= TE(bytes_received_total) && off < TE(pkt_length)) return false;  // inside an 8-byte field
  return size == 4;
}

// The connection field of a full-socket offset of the TCP event context.
bool tcp_event_full_field(s32 off, sock_field *f) {
  if (off == TE(event_cb_flags)) {
    *f = {TP_OFF(sock_ops_cb_flags), 1};
    return true;
  }
  if (off == TE(tx_hash)) {
    *f = {SK_OFF(tx_hash), 4};
    return true;
  }
  if (off == TE(cong_window)) return tcp_field(TV(cong_window), f);
  if (off == TE(smooth_rtt)) return tcp_field(TV(smooth_rtt), f);
  // One distance serves both layouts: the gap from min_rtt_us in the event context is applied to
  // the TCP view. This holds only while the fields between min_rtt_us and tx_hash keep the same
  // order and spacing in both structures.
  if (in(off, TE(min_rtt_us), TE(tx_hash))) return tcp_field(TV(min_rtt_us) + (off - TE(min_rtt_us)), f);
  if (off == TE(bytes_received_total)) return tcp_field(TV(bytes_received_total), f);
  if (off == TE(bytes_acked_total)) return tcp_field(TV(bytes_acked_total), f);
  return false;
}

// A read guarded by the full-socket flag: the socket's field (or the
// socket itself when f is null), or 0 for a request or time-wait socket.
u32 full_sock_read(const struct bpf_insn *insn, struct bpf_insn *buf, const sock_field *f) {
  u8 dst = insn->dst_reg, src = insn->src_reg;
  u32 n = 0;
  // With separate registers the flag can be loaded straight into dst. If it is 0, the jump skips
  // the remaining loads and that same 0 is already the result.
  if (dst != src) {
    buf[n++] = ld(1, dst, src, TER(is_fullsock));
    buf[n++] = jeq0(dst, f ? 2 : 1);
    buf[n++] = ld(4, dst, src, TER(sk));
    if (f) buf[n++] = ld(f->width, dst, dst, f->off);
    return n;
  }
  // Here dst is also the context, so the flag needs a borrowed register. With a field, the jump at
  // buf[2] skips 4 and lands on the restore at buf[7], followed by the zero result. The full path
  // restores at buf[3], before dst loses the context, and its final jump passes over both of those
  // instructions.
  u8 tmp = scratch_reg(insn);
  buf[n++] = st(8, src, tmp, TER(scratch));
  buf[n++] = ld(1, tmp, src, TER(is_fullsock));
  buf[n++] = jeq0(tmp, f ? 4 : 3);
  buf[n++] = ld(8, tmp, src, TER(scratch));
  buf[n++] = ld(4, dst, src, TER(sk));
  if (f) buf[n++] = ld(f->width, dst, dst, f->off);
  buf[n++] = ja(2);
  buf[n++] = ld(8, tmp, src, TER(scratch));
  buf[n++] = mov_imm(dst, 0);
  return n;
}

// A field of the event's socket, read whether or not it is full.
u32 event_sock_read(const struct bpf_insn *insn, struct bpf_insn *buf, s16 ptr_off, sock_field f, bool upper_port,
                    u32 *target_size) {
  // No full-socket test is needed: the fields handed in here by both callers lie in the common
  // part, which request and time-wait sockets have too.
  u32 n = 0;
  buf[n++] = ld(4, insn->dst_reg, insn->src_reg, ptr_off);
  buf[n++] = ld(f.width, insn->dst_reg, insn->dst_reg, f.off);
  // Moves the 2-byte port into the upper half of a 32-bit value. Port 8080 is stored as bytes 1f
  // 90, loads as 0x901f and becomes 0x901f0000, which is 8080 as a 4-byte number in network order.
  if (upper_port) buf[n++] = bpf_raw_insn(BPF_ALU | BPF_LSH | BPF_K, insn->dst_reg, 0, 0, 16);
  *target_size = upper_port ? 4 : f.width;
  return n;
}

// The socket fields shared by the TCP event and message contexts, as
// offsets from the family field.
bool addr_field(s32 rel, sock_field *f, bool *upper_port) {
  *upper_port = false;
  // The distances hold for both contexts, so their address blocks must keep one layout. A distance
  // of 32 falls in the own IPv6 address and selects word 1 of it.
  if (rel == 0) *f = sock_field_of(sf::family);
  else if (rel == 4) *f = sock_field_of(sf::peer_ip4);
  else if (rel == 8) *f = sock_field_of(sf::own_ip4);
  else if (in(rel, 12, 28)) *f = sock_field_of(sf::peer_ip6, (rel - 12) / 4);
  else if (in(rel, 28, 44)) *f = sock_field_of(sf::own_ip6, (rel - 28) / 4);
  else if (rel == 44) *f = sock_field_of(sf::peer_port), *upper_port = true;
  else if (rel == 48) *f = sock_field_of(sf::own_port);
  else return false;
  return true;
}

u32 sock_ops_convert(int kind, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *,
                     u32 *target_size) {
  s32 off = insn->off;
  u8 dst = insn->dst_reg, src = insn->src_reg;
  if (kind == ACCESS_WRITE) {
    if (in(off, TE(op_args), TE(sock_family))) {
      buf[0] = st(4, dst, src, TER(args) + (off - TE(op_args)));
      *target_size = 4;
      return 1;
    }
    if (off != TE(tx_hash)) return 0;
    // The transmit hash belongs to the full socket, so the store is conditional. A zero flag skips
    // the pointer load and the store and lands on the restore at buf[5], which therefore runs on
    // both paths; the write is then dropped without an error.
    u8 tmp = scratch_reg(insn);
    buf[0] = st(8, dst, tmp, TER(scratch));
    buf[1] = ld(1, tmp, dst, TER(is_fullsock));
    buf[2] = jeq0(tmp, 2);
    buf[3] = ld(4, tmp, dst, TER(sk));
    buf[4] = st(4, tmp, src, SK_OFF(tx_hash));
    buf[5] = ld(8, tmp, dst, TER(scratch));
    *target_size = 4;
    return 6;
  }
  if (off == TE(hook_op)) {
    buf[0] = ld(1, dst, src, TER(op));
    *target_size = 1;
    return 1;
  }
  if (in(off, TE(op_args), TE(sock_family))) {
    buf[0] = ld(4, dst, src, TER(args) + (off - TE(op_args)));
    *target_size = 4;
    return 1;
  }
  sock_field f;
  bool upper;
  if (in(off, TE(sock_family), TE(full_sock_flag)) && addr_field(off - TE(sock_family), &f, &upper))
    return event_sock_read(insn, buf, TER(sk), f, upper, target_size);
  if (off == TE(full_sock_flag)) {
    buf[0] = ld(1, dst, src, TER(is_fullsock));
    *target_size = 1;
    return 1;
  }
  if (off == TE(sock_state)) return event_sock_read(insn, buf, TER(sk), sock_field_of(sf::state), false, target_size);
  if (off == TE(sock_ref)) {
    *target_size = 8;
    return full_sock_read(insn, buf, nullptr);
  }
  if (tcp_event_full_field(off, &f)) {
    *target_size = f.width;
    return full_sock_read(insn, buf, &f);
  }
  if (off == TE(pkt_end)) {
    buf[0] = ld(4, dst, src, TER(skb_data_end));
    *target_size = 8;
    return 1;
  }
  s32 at;
  u32 width;
  if (off == TE(pkt_start)) at = SKB_OFF(data), width = 4;
  else if (off == TE(pkt_length)) at = SKB_OFF(len), width = 4;
  else if (off == TE(seg_tcp_flags))
    at = SKB_OFF(control_block) + (s32)__builtin_offsetof(tcp_segment_cb, tcp_flags), width = 1;
  else return 0;
  buf[0] = ld(4, dst, src, TER(skb));
  // An event may have no packet. The jump then leaves the null pointer in dst, so the start of the
  // data, the length and the segment flags all read as 0.
  buf[1] = jeq0(dst, 1);
  buf[2] = ld(width, dst, dst, at);
  *target_size = off == TE(pkt_start) ? 8 : width;
  return 3;
}

// ---- the message type (16) ----------------------------------------------------------------------

#define MC(f) ((s32)__builtin_offsetof(msg_prog_ctx, f))
#define MR(f) ((s16)__builtin_offsetof(msg_record, f))

bool sk_msg_ctx_ok(s32 off, int size, int kind, const struct bpf_prog *, struct ctx_access_info *info) {
  if (kind == ACCESS_WRITE || off < 0 || off >= (s32)sizeof(msg_prog_ctx) || size <= 0 || off % size) return false;
  info->ctx_field_size = size;
  if (off == MC(pkt_start) || off == MC(pkt_end) || off == MC(sock_ref)) {
    info->reg_type = off == MC(pkt_start) ? REG_PKT : off == MC(pkt_end) ? REG_PKT_END : REG_SOCK;
    return size == 8;
  }
  // Past the three pointers, what remains is the address block and the message size, each read as
  // a whole 4-byte word; narrower reads are refused.
  return in(off, MC(sock_family), MC(sock_ref)) && size == 4;
}

u32 sk_msg_convert(int, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *, u32 *target_size) {
  s32 off = insn->off;
  u8 dst = insn->dst_reg, src = insn->src_reg;
  // Starts at -1 because 0 is a possible position for a pointer in the record.
  s16 at = -1;
  if (off == MC(pkt_start)) at = MR(data);
  else if (off == MC(pkt_end)) at = MR(data_end);
  else if (off == MC(sock_ref)) at = MR(sk);
  if (at >= 0) {
    buf[0] = ld(4, dst, src, at);
    *target_size = 8;
    return 1;
  }
  if (off == MC(msg_size)) {
    buf[0] = ld(4, dst, src, MR(size));
    *target_size = 4;
    return 1;
  }
  sock_field f;
  bool upper;
  if (!addr_field(off - MC(sock_family), &f, &upper)) return 0;
  return event_sock_read(insn, buf, MR(sk), f, upper, target_size);
}

// ---- the port-reuse selection type (21) -------------------------------------------------------------

#define RC(f) ((s32)__builtin_offsetof(reuseport_prog_ctx, f))
#define RR(f) ((s16)__builtin_offsetof(reuseport_record, f))

bool sk_reuseport_ctx_ok(s32 off, int size, int kind, const struct bpf_prog *, struct ctx_access_info *info) {
  if (kind == ACCESS_WRITE || off < 0 || off >= RC(pad) || size <= 0 || off % size) return false;
  info->ctx_field_size = size;
  if (off == RC(pkt_start) || off == RC(pkt_end)) {
    info->reg_type = off == RC(pkt_start) ? REG_PKT : REG_PKT_END;
    return size == 8;
  }
  s32 field = off & ~3;
  // The hash is read whole. The fields tested after it may be read in part, which is why their
  // field size is set to 4 first.
  if (field == RC(sel_hash)) return size == 4;
  info->ctx_field_size = 4;
  if (field == RC(frame_protocol)) return size == 2 || size == 4;
  return in(field, RC(pkt_length), RC(sel_hash)) && narrow_size(size);
}

u32 sk_reuseport_convert(int, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *,
                         u32 *target_size) {
  s32 off = insn->off;
  u8 dst = insn->dst_reg, src = insn->src_reg;
  switch (off) {
  case RC(pkt_start):
    // The packet pointer is followed without a null test: reuseport_select_by_prog dereferences
    // the packet while filling the record, before the program runs.
    buf[0] = ld(4, dst, src, RR(skb));
    buf[1] = ld(4, dst, dst, SKB_OFF(data));
    *target_size = 8;
    return 2;
  case RC(pkt_end):
    buf[0] = ld(4, dst, src, RR(data_end));
    *target_size = 8;
    return 1;
  case RC(sel_hash):
    buf[0] = ld(4, dst, src, RR(hash));
    *target_size = 4;
    return 1;
  case RC(any_addr_bound):
    buf[0] = ld(1, dst, src, RR(bind_inany));
    *target_size = 1;
    return 1;
  case RC(pkt_length):
    buf[0] = ld(4, dst, src, RR(skb));
    buf[1] = ld(4, dst, dst, SKB_OFF(len));
    *target_size = 4;
    return 2;
  case RC(frame_protocol):
    buf[0] = ld(4, dst, src, RR(skb));
    buf[1] = ld(2, dst, dst, SKB_OFF(protocol));
    *target_size = 2;
    return 2;
  case RC(sock_l4_protocol):
    buf[0] = ld(4, dst, src, RR(sk));
    buf[1] = ld(2, dst, dst, SK_OFF(protocol));
    *target_size = 2;
    return 2;
  default: return 0;
  }
}

// ---- the socket lookup type (30) --------------------------------------------------------------------

#define LC(f) ((s32)__builtin_offsetof(sk_lookup_prog_ctx, f))
#define LR(f) ((s16)__builtin_offsetof(sk_lookup_record, f))

bool sk_lookup_ctx_ok(s32 off, int size, int kind, const struct bpf_prog *, struct ctx_access_info *info) {
  if (kind == ACCESS_WRITE || off < 0 || off >= (s32)sizeof(sk_lookup_prog_ctx) || size <= 0 || off % size)
    return false;
  if (off == LC(sock_ref)) {
    info->ctx_field_size = 8;
    // Each lookup starts with no socket chosen, so the first program of the array finds null here.
    info->reg_type = REG_SOCK_OR_NULL;
    return size == 8;
  }
  // Rejects offsets in the pointer's range that did not match its start, such as its second half.
  if (off < LC(sock_family)) return false;
  info->ctx_field_size = 4;
  return narrow_size(size);
}

u32 sk_lookup_convert(int, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *, u32 *target_size) {
  s32 off = insn->off;
  u8 dst = insn->dst_reg, src = insn->src_reg;
  s16 at = -1;
  u32 width = 4;
  if (off == LC(sock_ref)) at = LR(selected_sk), width = 8;
  else if (off == LC(sock_family)) at = LR(family), width = 2;
  else if (off == LC(sock_protocol)) at = LR(protocol), width = 2;
  else if (off == LC(peer_ip4)) at = LR(v4_saddr);
  else if (off == LC(peer_port)) at = LR(sport), width = 2;
  else if (off == LC(own_ip4)) at = LR(v4_daddr);
  else if (off == LC(own_port)) at = LR(dport), width = 2;
  if (at >= 0) {
    // A width of 8 stands for the socket pointer: it is loaded as 4 bytes, zero-extended by the
    // load, and still reported as 8.
    buf[0] = ld(width == 8 ? 4 : width, dst, src, at);
    *target_size = width;
    return 1;
  }
  s16 ptr;
  s32 word;
  if (in(off, LC(peer_ip6), LC(peer_port))) ptr = LR(v6_saddr), word = off - LC(peer_ip6);
  else if (in(off, LC(own_ip6), LC(own_port))) ptr = LR(v6_daddr), word = off - LC(own_ip6);
  else return 0;
  buf[0] = ld(4, dst, src, ptr);
  // When the record has no IPv6 address the pointer is null; the jump keeps that 0 as the result
  // instead of following it.
  buf[1] = jeq0(dst, 1);
  buf[2] = ld(4, dst, dst, word);
  *target_size = 4;
  return 3;
}

}  // namespace

// ---- the pointer views ------------------------------------------------------------------------------

bool bpf_sock_view_check(s32 off, int size, int kind, struct ctx_access_info *info) {
  return kind == ACCESS_READ && sock_view_check(off, size, kind, info, false);
}

// The view for sockets that may be request or time-wait sockets: as the check above, but without
// the fields that exist in full sockets alone.
bool bpf_sock_common_view_check(s32 off, int size, int kind, struct ctx_access_info *info) {
  return kind == ACCESS_READ && sock_view_check(off, size, kind, info, true);
}

bool bpf_tcp_view_check(s32 off, int size, int kind, struct ctx_access_info *info) {
  if (kind != ACCESS_READ || off < 0 || off >= (s32)sizeof(bpf_tcp_view) || size <= 0 || off % size) return false;
  info->ctx_field_size = size;
  if (off == TV(bytes_received_total) || off == TV(bytes_acked_total)) return size == 8;
  // The two byte counters were accepted above as whole 8-byte reads. Any other start in their
  // range, such as a 4-byte read at bytes_received_total + 4, would split a counter.
  if (in(off, TV(bytes_received_total), TV(dsack_count))) return false;
  return size == 4;
}

bool bpf_xdp_sock_view_check(s32 off, int size, int kind, struct ctx_access_info *info) {
  info->ctx_field_size = 4;
  return kind == ACCESS_READ && off == 0 && size == 4;
}

u32 bpf_sock_view_convert(int kind, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *,
                          u32 *target_size) {
  return sock_view_rewrite(kind, insn, buf, target_size);
}

u32 bpf_tcp_view_convert(int, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *,
                         u32 *target_size) {
  sock_field f;
  if (!tcp_field(insn->off, &f)) return 0;
  buf[0] = ld(f.width, insn->dst_reg, insn->src_reg, f.off);
  *target_size = f.width;
  return 1;
}

u32 bpf_xdp_sock_view_convert(int, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *,
                              u32 *target_size) {
  // This system builds no XDP socket kind (and no XDP socket map), so no program ever holds an XDP socket
  // pointer; the view's queue id reads 0.
  buf[0] = mov_imm(insn->dst_reg, 0);
  *target_size = 2;
  return 1;
}

// The helper lookups live beside the helpers.
const struct helper_proto *cg_sock_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *sock_ops_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *sk_msg_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *cg_sock_addr_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *sk_reuseport_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *sk_lookup_func_proto(s32 id, const struct bpf_prog *prog);

// The slots go by position: helper lookup, an empty one, access check, prologue, conversion. Check
// and conversion work as a pair: an offset newly accepted by the check needs a case in the
// conversion, which returns 0 instructions for offsets it does not know.
const struct bpf_verifier_ops cg_sock_verifier_ops = {cg_sock_func_proto, nullptr, cg_sock_ctx_ok, nullptr,
                                                      cg_sock_convert};
const struct bpf_verifier_ops sock_ops_verifier_ops = {sock_ops_func_proto, nullptr, sock_ops_ctx_ok, nullptr,
                                                       sock_ops_convert};
// Message programs reach the message data directly and need nothing in
// front of them for it.
static int sk_msg_prologue(struct bpf_insn *, bool, const struct bpf_prog *) { return 0; }

const struct bpf_verifier_ops sk_msg_verifier_ops = {sk_msg_func_proto, nullptr, sk_msg_ctx_ok, sk_msg_prologue,
                                                     sk_msg_convert};
const struct bpf_verifier_ops cg_sock_addr_verifier_ops = {cg_sock_addr_func_proto, nullptr, cg_sock_addr_ctx_ok,
                                                           nullptr, cg_sock_addr_convert};
const struct bpf_verifier_ops sk_reuseport_verifier_ops = {sk_reuseport_func_proto, nullptr, sk_reuseport_ctx_ok,
                                                           nullptr, sk_reuseport_convert};
const struct bpf_verifier_ops sk_lookup_verifier_ops = {sk_lookup_func_proto, nullptr, sk_lookup_ctx_ok, nullptr,
                                                        sk_lookup_convert};
