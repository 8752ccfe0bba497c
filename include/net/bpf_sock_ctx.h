// The contexts of the socket program types as programs see them (socket,
// socket address, TCP event, message, port-reuse selection, socket lookup),
// the records the callers pass behind them, and the checks and rewrites
// of the socket, TCP connection and XDP socket views read through pointers.
#pragma once

#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/types.h"

struct sock;
struct skbuff;
struct sockaddr;
struct bpf_prog;

// ---- the program-visible layouts --------------------------------------------------------------

struct bpf_sock_view {
  u32 bind_ifindex, sock_family, sock_type, sock_protocol, sock_mark, sock_priority;
  u32 own_ip4, own_ip6[4], own_port;
  u32 peer_port, peer_ip4, peer_ip6[4];
  u32 sock_state, rxq_binding;
};
static_assert(sizeof(bpf_sock_view) == 80 && __builtin_offsetof(bpf_sock_view, own_port) == 44 &&
                  __builtin_offsetof(bpf_sock_view, sock_state) == 72,
              "user ABI record");

struct bpf_tcp_view {
  u32 cong_window, smooth_rtt, min_rtt_us, slowstart_thresh, rcv_next_seq, snd_next_seq, snd_oldest_unacked, cur_mss;
  u32 ecn_state, deliver_rate_segs, deliver_rate_interval_us, segs_in_flight, retrans_in_flight, retrans_total;
  u32 segs_received, data_segs_received, segs_sent, data_segs_sent, lost_segs, sacked_segs;
  u64 bytes_received_total, bytes_acked_total;
  u32 dsack_count, delivered_segs, delivered_ce_segs, retransmit_count;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(bpf_tcp_view) == 112 && __builtin_offsetof(bpf_tcp_view, bytes_received_total) == 80 &&
                  __builtin_offsetof(bpf_tcp_view, retransmit_count) == 108,
              "user ABI record");

struct sock_addr_prog_ctx {
  u32 addr_family, addr_ip4, addr_ip6[4], addr_port, sock_family, sock_type, sock_protocol;
  u32 send_src_ip4, send_src_ip6[4], pad;
  u64 sock_ref;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(sock_addr_prog_ctx) == 72 && __builtin_offsetof(sock_addr_prog_ctx, send_src_ip6) == 44 &&
                  __builtin_offsetof(sock_addr_prog_ctx, sock_ref) == 64,
              "user ABI record");

struct tcp_event_ctx {
  u32 hook_op, op_args[4], sock_family, peer_ip4, own_ip4, peer_ip6[4], own_ip6[4], peer_port, own_port;
  u32 full_sock_flag, cong_window, smooth_rtt, event_cb_flags, sock_state, min_rtt_us, slowstart_thresh;
  u32 rcv_next_seq, snd_next_seq, snd_oldest_unacked, cur_mss, ecn_state, deliver_rate_segs,
      deliver_rate_interval_us, segs_in_flight, retrans_in_flight, retrans_total, segs_received, data_segs_received,
      segs_sent, data_segs_sent, lost_segs, sacked_segs, tx_hash;
  u64 bytes_received_total, bytes_acked_total, sock_ref, pkt_start, pkt_end;
  u32 pkt_length, seg_tcp_flags;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(tcp_event_ctx) == 216 && __builtin_offsetof(tcp_event_ctx, full_sock_flag) == 72 &&
                  __builtin_offsetof(tcp_event_ctx, tx_hash) == 164 &&
                  __builtin_offsetof(tcp_event_ctx, sock_ref) == 184 &&
                  __builtin_offsetof(tcp_event_ctx, pkt_length) == 208,
              "user ABI record");

struct msg_prog_ctx {
  u64 pkt_start, pkt_end;
  u32 sock_family, peer_ip4, own_ip4, peer_ip6[4], own_ip6[4], peer_port, own_port, msg_size;
  u64 sock_ref;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(msg_prog_ctx) == 80 && __builtin_offsetof(msg_prog_ctx, msg_size) == 68, "user ABI record");

struct reuseport_prog_ctx {
  u64 pkt_start, pkt_end;
  u32 pkt_length, frame_protocol, sock_l4_protocol, any_addr_bound, sel_hash, pad;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(reuseport_prog_ctx) == 40 && __builtin_offsetof(reuseport_prog_ctx, sel_hash) == 32,
              "user ABI record");

struct sk_lookup_prog_ctx {
  u64 sock_ref;
  u32 sock_family, sock_protocol, peer_ip4, peer_ip6[4], peer_port, own_ip4, own_ip6[4], own_port;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(sk_lookup_prog_ctx) == 64 && __builtin_offsetof(sk_lookup_prog_ctx, peer_port) == 36 &&
                  __builtin_offsetof(sk_lookup_prog_ctx, own_port) == 60,
              "user ABI record");

// ---- the records the callers pass ---------------------------------------------------------------

// The socket-address record (bpf_sock_addr_kern) is the control-group hook's: the socket, the
// address (laid out as the IPv4 or IPv6 socket address), the rewriter's
// register save slot and the message source address (IPv4 or IPv6 at 0).

struct tcp_event_record {
  struct sock *sk;
  u32 args[4];  // the first doubles as the reply word
  struct skbuff *syn_skb;
  struct skbuff *skb;
  void *skb_data_end;
  u8 *opt_pos;  // the header-option write position while options are written
  u8 op;
  u8 is_fullsock;
  u8 remaining_opt_len;
  u64 scratch;
};

// The SYN's headers a TCP-event program reads through getsockopt at level 6:
// the TCP header, from the network header, or from the link-layer header.
inline constexpr int TCP_BPF_SYN = 1005, TCP_BPF_SYN_IP = 1006, TCP_BPF_SYN_MAC = 1007;
// Copies them: their length (the rest of the buffer zeroed), -ENOSPC with the
// buffer filled when it is smaller, -ENOENT when no SYN is at hand.
int bpf_sock_ops_get_syn(const struct tcp_event_record *rec, int name, void *out, u32 size);
// bpf_tcp_sock: the TCP view of a full TCP socket, or null (also offered to socket-option programs).
extern const struct helper_proto bpf_tcp_sock_proto;
// The casts between socket views (ids 136 to 140), or null.
const struct helper_proto *bpf_skc_cast_proto(s32 id);
// The socket helpers of packet programs (tc marks the traffic-control types, which also steer and
// check SYN cookies) and of XDP programs, by id, or null.
const struct helper_proto *bpf_skb_sock_proto(s32 id, bool tc);
// The identity helpers of packet programs: class ids, realm, cookie, owner and control groups.
const struct helper_proto *bpf_skb_identity_proto(s32 id);
const struct helper_proto *bpf_xdp_sock_proto(s32 id);
// The SYN-cookie helpers (ids 100 and 110), or null.
const struct helper_proto *bpf_syncookie_proto(s32 id);
// The header-option helpers of TCP-event programs (ids 142 to 144), or null.
const struct helper_proto *tcp_hdr_opt_proto(s32 id);

// Whether a message helper moves the message's data pointers (pull, push, pop).
bool msg_helper_changes_packet_data(bpf_helper_fn fn);

// A message of the socket-message layer: its bytes lie in a ring of
// fragments from slot start up to (not including) slot end, so at most
// MSG_FRAG_SLOTS - 1 are in use; a fragment whose bit is set in copy shares
// its page and must be copied before a program may see its bytes.
inline constexpr u32 MSG_FRAG_SLOTS = 18;
struct msg_frag {
  struct page *page;
  u32 offset, length;
};
struct msg_record {
  void *data;
  void *data_end;
  u32 size;
  struct sock *sk;
  u32 apply_bytes, cork_bytes;
  u32 start, end;
  u32 copy;
  struct msg_frag frags[MSG_FRAG_SLOTS];
};

struct reuseport_record {
  struct skbuff *skb;
  struct sock *sk;
  struct sock *selected_sk;
  void *data_end;
  u32 hash;
  u32 reuseport_id;
  u8 bind_inany;
};

struct sk_lookup_record {
  u16 family, protocol;
  __be16 sport;  // network order
  u16 dport;     // host order
  __be32 v4_saddr, v4_daddr;
  const u8 *v6_saddr, *v6_daddr;  // null for IPv4
  struct sock *selected_sk;
  bool no_reuseport;
};

// ---- the pointer views --------------------------------------------------------------------------

bool bpf_sock_view_check(s32 off, int size, int kind, struct ctx_access_info *info);
bool bpf_sock_common_view_check(s32 off, int size, int kind, struct ctx_access_info *info);
bool bpf_tcp_view_check(s32 off, int size, int kind, struct ctx_access_info *info);
bool bpf_xdp_sock_view_check(s32 off, int size, int kind, struct ctx_access_info *info);
u32 bpf_sock_view_convert(int kind, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *prog,
                          u32 *target_size);
u32 bpf_tcp_view_convert(int kind, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *prog,
                         u32 *target_size);
u32 bpf_xdp_sock_view_convert(int kind, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *prog,
                              u32 *target_size);

extern const struct bpf_verifier_ops cg_sock_verifier_ops, sock_ops_verifier_ops, sk_msg_verifier_ops,
    cg_sock_addr_verifier_ops, sk_reuseport_verifier_ops, sk_lookup_verifier_ops;

// ---- the socket lookup run ------------------------------------------------------------------------

struct net_namespace;
struct bpf_prog_list_array;
enum sk_lookup_verdict { SK_LOOKUP_CONTINUE = 0, SK_LOOKUP_SELECTED, SK_LOOKUP_DROP };
// Runs the programs of array (null: none) in order on the record, as
// bpf_sk_lookup_run does with a namespace's (the test run builds its own).
enum sk_lookup_verdict bpf_sk_lookup_run_array(const struct bpf_prog_list_array *array, struct sk_lookup_record *rec,
                                               struct sock **selected, bool *no_reuseport);
// Runs the namespace's socket-lookup programs in order on the record; each
// sees the selection so far and a passing one may replace it.  SELECTED
// with the chosen socket and its skip-group choice, DROP when a program
// refused and none chose, CONTINUE otherwise.
enum sk_lookup_verdict bpf_sk_lookup_run(struct net_namespace *net, struct sk_lookup_record *rec,
                                         struct sock **selected, bool *no_reuseport);
// For the socket lookups: the socket the programs chose (its port-reuse
// group's choice by reuse_hash unless they asked to skip it), an
// ERR_PTR(-ECONNREFUSED) when they refused, or null to go on with the tables.
struct sock *bpf_sk_lookup_choose(struct net_namespace *net, struct sk_lookup_record *rec, u32 reuse_hash,
                                  struct skbuff *skb, int doff);
