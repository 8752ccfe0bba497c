// The networking BPF program types: their verifier operation records, the
// program-visible packet context, the control-buffer area packet programs
// use, and the packet helpers shared between the types.
#pragma once

#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/filter.h"
#include "nolvo/types.h"

struct skbuff;

// Program types with a networking context.
inline constexpr u32 BPF_PROG_TYPE_SCHED_CLS = 3, BPF_PROG_TYPE_SCHED_ACT = 4, BPF_PROG_TYPE_CGROUP_SKB = 8,
                     BPF_PROG_TYPE_LWT_IN = 10, BPF_PROG_TYPE_LWT_OUT = 11, BPF_PROG_TYPE_LWT_XMIT = 12,
                     BPF_PROG_TYPE_SK_SKB = 14, BPF_PROG_TYPE_LWT_SEG6LOCAL = 19, BPF_PROG_TYPE_FLOW_DISSECTOR = 22;

// The verifier operations of a networking program type, or null for
// types that are not networking ones.
const struct bpf_verifier_ops *bpf_net_verifier_ops(u32 type);
extern const struct bpf_verifier_ops xdp_verifier_ops, sk_filter_verifier_ops, tc_cls_act_verifier_ops,
    cg_skb_verifier_ops, lwt_in_verifier_ops, lwt_out_verifier_ops, lwt_xmit_verifier_ops, lwt_seg6local_verifier_ops,
    sk_skb_verifier_ops, flow_dissector_verifier_ops;

// The program-visible packet context (184 bytes).
struct bpf_packet_ctx {
  u32 len, pkt_type, mark, queue_mapping, protocol, vlan_present, vlan_tci, vlan_proto, priority, ingress_ifindex,
      ifindex, tc_index, cb[5], hash, tc_classid, data, data_end, napi_id, family, remote_ip4, local_ip4,
      remote_ip6[4], local_ip6[4], remote_port, local_port, data_meta;
  u64 flow_keys;
  u64 tstamp;
  u32 wire_len, gso_segs;
  u64 sk;
  u32 gso_size, pad;
};
static_assert(sizeof(struct bpf_packet_ctx) == 184, "user ABI record");
static_assert(__builtin_offsetof(bpf_packet_ctx, cb) == 48 && __builtin_offsetof(bpf_packet_ctx, data) == 76 &&
                  __builtin_offsetof(bpf_packet_ctx, family) == 88 &&
                  __builtin_offsetof(bpf_packet_ctx, data_meta) == 140 &&
                  __builtin_offsetof(bpf_packet_ctx, tstamp) == 152 && __builtin_offsetof(bpf_packet_ctx, sk) == 168 &&
                  __builtin_offsetof(bpf_packet_ctx, gso_size) == 176,
              "user ABI layout");

// The check every packet type makes after its own rules: the offset inside
// the layout and a multiple of the size, the widths of the scratch words,
// the pointer, address, time-stamp and socket fields, and of the others.
bool bpf_packet_ctx_check(s32 off, int size, int kind, const struct bpf_prog *prog, struct ctx_access_info *info);

// What packet programs keep in a packet's control buffer: the recorded
// wire length and class id, the program scratch words, and the derived
// pointers of direct packet access.
struct bpf_pkt_cb {
  u32 pkt_len;
  u16 queue_map;
  u16 tc_classid;
  u32 scratch[5];
  u8 *data_meta;
  u8 *data_end;
};
static_assert(sizeof(struct bpf_pkt_cb) == 36);
static inline struct bpf_pkt_cb *bpf_pkt_cb_of(struct skbuff *skb);
// Recomputes the derived pointers after the packet's data moved.
void bpf_compute_data_pointers(struct skbuff *skb);

// What stream-verdict programs keep in the control buffer instead: their own
// scratch words and end of the linear data, apart from the words above that
// the other packet helpers rewrite.
struct bpf_stream_cb {
  u32 scratch[5];
  u8 *data_end;
};
static_assert(sizeof(struct bpf_stream_cb) == 24 && sizeof(struct bpf_stream_cb) <= __builtin_offsetof(bpf_pkt_cb, data_meta));
static inline struct bpf_stream_cb *bpf_stream_cb_of(struct skbuff *skb);
// Recomputes the stream data end after the packet's data moved.
void bpf_compute_stream_data_end(struct skbuff *skb);

// The flow-dissector context behind the same layout.
struct bpf_flow_dissector {
  void *flow_keys;
  const struct skbuff *skb;
  u8 *data;
  u8 *data_end;
};

static inline struct bpf_insn bpf_ldx(u8 code, u8 dst, u8 src, unsigned long off) {
  return bpf_raw_insn(code, dst, src, (s16)off, 0);
}

// The test-run operations of the packet types, XDP, the flow dissector and the socket lookup.
extern const struct bpf_prog_ops packet_test_run_ops, xdp_test_run_ops, flow_dissector_test_run_ops,
    sk_lookup_test_run_ops;

// "bpf_perf_event_output" of the packet types and of XDP.
extern const struct helper_proto skb_event_output_proto, xdp_event_output_proto;
// "bpf_skb_output" and "bpf_xdp_output" (ids 111 and 121): the same, with a
// typed packet or XDP buffer pointer as the first argument.
extern const struct helper_proto skb_output_proto, xdp_output_proto;
// Helpers more than one type offers.
extern const struct helper_proto csum_diff_proto, tc_redirect_proto, tc_redirect_peer_proto, tc_redirect_neigh_proto,
    tc_clone_redirect_proto;
// The route lookup (XDP and packet variants) and the segment-routing helpers.
extern const struct helper_proto xdp_fib_lookup_proto, skb_fib_lookup_proto, seg6_store_bytes_proto,
    seg6_adjust_srh_proto, seg6_action_proto, lwt_in_push_encap_proto, lwt_xmit_push_encap_proto;
// Whether a segment-routing helper may move or change packet data.
bool seg6_helper_changes_packet_data(bpf_helper_fn fn);
// The generic packet primitives: grow the data at its start by len bytes
// after its first off bytes (which move to the new start; the new bytes are
// zero), remove len bytes after the first off (0 or -ENOMEM), and make room
// for len more bytes in front (enlarged in 64-byte steps; 0 or -ENOMEM).
void bpf_generic_push(struct skbuff *skb, u32 off, u32 len);
int bpf_generic_pop(struct skbuff *skb, u32 off, u32 len);
int bpf_ensure_headroom(struct skbuff *skb, u32 len);
// The socket-storage helpers: the control-group socket programs' get (the context is the socket), and the others'.
extern const struct helper_proto sk_storage_get_proto, sk_storage_get_cg_sock_proto, sk_storage_delete_proto;
// Socket-diagnostics reports of a socket's storage values: the maps a
// request names (attributes of type 1 in its nest, each a map descriptor),
// the reply's array nest of one storage nest per value, and the request's
// release.  The reply's array type is the caller's.
struct nlattr;
struct sock;
struct storage_diag_req {
  u32 nr_maps;
  struct bpf_map *maps[];
};
struct storage_diag_req *bpf_sk_storage_diag_alloc(const struct nlattr *nla_stgs);
int bpf_sk_storage_diag_put(struct storage_diag_req *diag, struct sock *sk, struct skbuff *skb, int stg_array_type,
                            unsigned int *res_diag_size);
void bpf_sk_storage_diag_free(struct storage_diag_req *diag);
// The port-reuse variants of the byte loads, which read the selection record's packet.
extern const struct helper_proto reuseport_load_bytes_proto, reuseport_load_bytes_relative_proto;
bool helper_is_clone_redirect(bpf_helper_fn fn);
struct net_device;
// Carries out the redirect a traffic-control program asked for: 0, -11
// (a peer redirect: receive processing restarts on the new device), or
// the transmit or receive result; the packet is always consumed.
int skb_apply_bpf_redirect(struct skbuff *skb);
// Sends the packet to dev's ingress (flags bit 0) or egress.
int skb_redirect_to_device(struct skbuff *skb, struct net_device *dev, u32 flags);
// The socket base set, then the generic set.
const struct helper_proto *bpf_sock_base_proto(s32 id, const struct bpf_prog *prog);
// The XDP frame-bounds helper entries.
u64 xdp_adjust_head_helper(u64 xdp, u64 delta, u64, u64, u64);
u64 xdp_adjust_meta_helper(u64 xdp, u64 delta, u64, u64, u64);
u64 xdp_adjust_tail_helper(u64 xdp, u64 delta, u64, u64, u64);
// The tunnel metadata helpers (the setting ones only once this
// processor's metadata route could be made), or null.
const struct helper_proto *bpf_tunnel_helper_proto(s32 id);
// Whether the helper may move or change packet data.
bool helper_changes_packet_data(bpf_helper_fn fn);
// The helper table of the packet types (a type's set decides which it gets).
const struct helper_proto *bpf_pkt_helper_proto(s32 id);

#include "net/skbuff.h"
static inline struct bpf_pkt_cb *bpf_pkt_cb_of(struct skbuff *skb) { return (struct bpf_pkt_cb *)skb->control_block; }
// Runs a packet program on skb; a program that reads the scratch words of
// the control buffer finds them zeroed, not what an earlier layer left there.
static inline unsigned int bpf_prog_run_scratch_cleared(const struct bpf_prog *prog, struct skbuff *skb) {
  if (prog->cb_access) __builtin_memset(bpf_pkt_cb_of(skb)->scratch, 0, sizeof(bpf_pkt_cb_of(skb)->scratch));
  return bpf_prog_run(prog, skb);
}
static inline struct bpf_stream_cb *bpf_stream_cb_of(struct skbuff *skb) {
  return (struct bpf_stream_cb *)skb->control_block;
}
