// Packet program types: the context rules of each type (a table of
// accesses and verdicts), rewritten accesses run on real packets (queue
// mapping, device index, scratch words, packet type, VLAN flag), the write
// prologue on a cloned packet, converted packet loads, the helper sets,
// and the packet helpers at their edges.
#include "net/bpf_net.h"
#include "net/bpf_sock_ctx.h"
#include "net/dst_metadata.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/skb_ext.h"
#include "net/skb_vlan.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/xdp.h"
#include "net/xfrm.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "dev_fixture.h"
#include "net_prog_fixture.h"

using namespace net_prog;

#define P(x) ((u64)(unsigned long)(x))

namespace {

struct skbuff *packet(unsigned int len, unsigned int headroom = 64) {
  if (!skbuff_head_cache) skb_caches_init();
  struct skbuff *skb = alloc_skb(headroom + len + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, (int)headroom);
  u8 *p = skb_put(skb, len);
  for (unsigned int i = 0; i < len; i++) p[i] = (u8)i;
  skb_reset_mac_header(skb);
  skb_reset_network_header(skb);
  bpf_compute_data_pointers(skb);
  return skb;
}

void context_rules(struct ktest *t) {
  struct row {
    u32 type;
    u8 code;
    s16 off;
    bool ok;
  } rows[] = {
      {1, LDX_W, 76, false},   // socket filters see no packet pointers
      {3, LDX_W, 76, true},
      {14, LDX_W, 8, false},   // stream verdicts may not even read the mark
      {3, LDX_W, 8, true},
      {3, LDX_H, 66, true},    // the last two scratch bytes
      {3, LDX_W, 66, false},
      {3, LDX_W, 152, false},  // the time stamp is 8 bytes
      {3, LDX_DW, 152, true},
      {1, LDX_DW, 152, false},
      {3, LDX_B, 0, true},     // narrow reads of ordinary fields
      {3, LDX_W, 88, false},   // no socket fields for classifiers
      {8, LDX_W, 88, true},
      {3, LDX_W, 144, false},  // flow keys belong to the flow dissector
      {22, LDX_DW, 144, true},
      {22, LDX_W, 0, false},
      {3, LDX_W, 180, false},
      {3, LDX_W, 184, false},
      {3, STX_W, 12, true},    // classifiers write the queue mapping
      {1, STX_W, 8, false},    // socket filters write only scratch words
      {1, STX_W, 48, true},
      {3, STX_H, 8, false},    // writes are 4 bytes wide
      {10, STX_W, 8, true},
      {10, LDX_W, 72, false},
      // A narrow read inside a field is judged by that field's rule.
      {14, LDX_B, 9, false},   // the mark, refused to stream verdicts
      {14, LDX_H, 10, false},
      {3, LDX_B, 9, true},
      {1, LDX_B, 77, false},   // bytes of the packet pointers, not a pointer
      {1, LDX_H, 82, false},
      {3, LDX_B, 77, false},
      {3, LDX_H, 142, false},
      {1, LDX_H, 74, false},   // the class id
      {1, LDX_H, 162, false},  // the wire length
      {8, LDX_B, 163, false},
      {3, LDX_H, 162, true},
      {8, LDX_B, 75, false},
      {10, LDX_B, 73, false},
      {3, LDX_H, 178, true},   // the segment size, narrow
      {3, LDX_W, 172, false},  // inside the socket pointer
      {1, LDX_B, 89, false},   // the socket family, refused to socket filters
      {8, LDX_B, 89, true},
  };
  for (const row &r : rows) {
    struct bpf_insn p[3];
    if ((r.code & 7) == 3) p[0] = I(r.code, 1, 0, r.off);  // stores r0, a scalar
    else p[0] = I(r.code, 2, 1, r.off);
    p[1] = I(MOV_K, 0, 0, 0, 0);
    p[2] = I(EXIT);
    struct bpf_insn with_init[4] = {I(MOV_K, 0, 0, 0, 1), p[0], p[1], p[2]};
    int err = verdict(r.type, with_init, 4);
    if ((err == 0) != r.ok) KT_FAIL(t, "type %u code %#x off %d: %d", r.type, r.code, r.off, err);
  }
}

// Runs a classifier program on a packet.
u32 run(struct bpf_prog *p, struct skbuff *skb) { return bpf_prog_run(p, skb); }

void rewritten_accesses(struct ktest *t) {
  struct net_device *dev = dev_test::tst_create("bpk%d");
  KT_ASSERT_TRUE(t, dev != nullptr);
  // A classifier storing r2 into the queue mapping.
  static const u32 values[] = {5u, 0xffffu};
  for (u32 value : values) {
    const struct bpf_insn st[] = {I(MOV_K, 2, 0, 0, (s32)value), I(STX_W, 1, 2, 12), I(MOV_K, 0, 0, 0, 0), I(EXIT)};
    struct bpf_prog *p = make(BPF_PROG_TYPE_SCHED_CLS, st, 4);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    struct skbuff *skb = packet(60);
    skb->dev = dev;
    skb->queue_index = 3;
    run(p, skb);
    KT_EXPECT_EQ(t, skb->queue_index, value == 5 ? 5u : 3u);
    kfree_skb(skb);
    bpf_prog_put(p);
  }
  // A socket filter returns the device index: 0 without a device.
  const struct bpf_insn ifx[] = {I(LDX_W, 0, 1, 40), I(EXIT)};
  struct bpf_prog *p = make(BPF_PROG_TYPE_SOCKET_FILTER, ifx, 2);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  struct skbuff *skb = packet(60);
  KT_EXPECT_EQ(t, run(p, skb), 0u);
  skb->dev = dev;
  KT_EXPECT_EQ(t, run(p, skb), (u32)dev->ifindex);
  bpf_prog_put(p);
  // Packet type, VLAN flag and a scratch word, in one result.
  const struct bpf_insn mix[] = {I(MOV_K, 2, 0, 0, 0x40), I(STX_W, 1, 2, 52), I(LDX_W, 3, 1, 52),
                                 I(LDX_W, 4, 1, 4), I(LDX_W, 5, 1, 20), I(MOV_X, 0, 3), I(0x67, 4, 0, 0, 8),
                                 I(0x4f, 0, 4), I(0x67, 5, 0, 0, 16), I(0x4f, 0, 5), I(EXIT)};
  p = make(BPF_PROG_TYPE_SOCKET_FILTER, mix, 11);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_TRUE(t, p->cb_access);
  skb->pkttype = PACKET_OTHERHOST;
  skb->vlan_tag_present = 1;
  KT_EXPECT_EQ(t, run(p, skb), 0x40u | (3u << 8) | (1u << 16));
  skb->pkttype = PACKET_HOST;
  skb->vlan_tag_present = 0;
  KT_EXPECT_EQ(t, run(p, skb), 0x40u);
  bpf_prog_put(p);
  kfree_skb(skb);
  dev_test::tst_destroy(dev);
}

void write_prologue_and_loads(struct ktest *t) {
  // A classifier that writes its first packet byte directly.
  const struct bpf_insn wr[] = {
      I(LDX_W, 2, 1, 80), I(LDX_W, 3, 1, 76), I(MOV_X, 4, 3), I(ADD_K, 4, 0, 0, 1), I(JGT_X, 4, 2, 2),
      I(MOV_K, 5, 0, 0, 0x77), I(STX_B, 3, 5, 0), I(MOV_K, 0, 0, 0, 0), I(EXIT)};
  struct bpf_prog *p = make(BPF_PROG_TYPE_SCHED_CLS, wr, 9);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  // The prologue went in front: the cloned-flag test first.
  KT_EXPECT_EQ(t, p->insnsi[0].code, LDX_B);
  KT_EXPECT_EQ(t, p->insnsi[0].off, (s16)(__builtin_offsetof(skbuff, queue_index) + 2));
  struct skbuff *skb = packet(60);
  struct skbuff *clone = skb_clone(skb, GFP_KERNEL);
  KT_ASSERT_TRUE(t, clone != nullptr);
  bpf_compute_data_pointers(skb);
  KT_EXPECT_EQ(t, run(p, skb), 0u);
  KT_EXPECT_EQ(t, skb->data[0], 0x77);
  KT_EXPECT_EQ(t, clone->data[0], 0);  // the clone's bytes were not touched
  kfree_skb(clone);
  kfree_skb(skb);
  bpf_prog_put(p);

  // Packet loads: a byte and a half word, and a failed load ends with 0.
  const struct bpf_insn ld[] = {I(MOV_X, 6, 1), I(LD_ABS_B, 0, 0, 0, 5), I(MOV_X, 7, 0), I(LD_ABS_H, 0, 0, 0, 6),
                                I(0x67, 7, 0, 0, 16), I(0x4f, 0, 7), I(EXIT)};
  p = make(BPF_PROG_TYPE_SOCKET_FILTER, ld, 7);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  skb = packet(60);
  KT_EXPECT_EQ(t, run(p, skb), (5u << 16) | 0x0607u);
  bpf_prog_put(p);
  const struct bpf_insn far[] = {I(MOV_X, 6, 1), I(LD_ABS_H, 0, 0, 0, 59), I(MOV_K, 0, 0, 0, 9), I(EXIT)};
  p = make(BPF_PROG_TYPE_SOCKET_FILTER, far, 4);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, run(p, skb), 0u);
  bpf_prog_put(p);
  kfree_skb(skb);
}

void helper_sets(struct ktest *t) {
  struct row {
    u32 type;
    s32 id;
    bool offered;
  } rows[] = {
      {1, 26, true},  {1, 9, false},  {3, 9, true},   {3, 23, true},  {3, 152, true}, {6, 44, true},
      {6, 9, false},  {6, 23, true},  {8, 9, false},  {12, 23, true}, {11, 23, false}, {14, 39, true},
      {22, 26, true},  {3, 1, true},  {6, 51, true},  {10, 135, false}, {3, 66, true}, {4, 66, true},
      {8, 66, false},
  };
  for (const row &r : rows) {
    const struct helper_proto *fn = bpf_net_verifier_ops(r.type)->get_func_proto(r.id, nullptr);
    if ((fn != nullptr) != r.offered) KT_FAIL(t, "type %u helper %d", r.type, r.id);
  }
  // Packet-changing helpers, as the verifier asks.
  KT_EXPECT_TRUE(t, helper_changes_packet_data(bpf_pkt_helper_proto(9)->func));
  KT_EXPECT_TRUE(t, helper_changes_packet_data(xdp_adjust_head_helper));
  KT_EXPECT_FALSE(t, helper_changes_packet_data(bpf_pkt_helper_proto(26)->func));
  KT_EXPECT_FALSE(t, helper_changes_packet_data(csum_diff_proto.func));
  // Writing a TCP option and pushing an encapsulation on the transmit path
  // count too: packet pointers held across them are forgotten.
  KT_EXPECT_TRUE(t, helper_changes_packet_data(tcp_hdr_opt_proto(143)->func));
  KT_EXPECT_FALSE(t, helper_changes_packet_data(tcp_hdr_opt_proto(142)->func));
  static struct bpf_prog xmit;
  xmit.type = BPF_PROG_TYPE_LWT_XMIT;
  KT_EXPECT_TRUE(t, helper_changes_packet_data(bpf_net_verifier_ops(12)->get_func_proto(73, &xmit)->func));
}

// Every id against every networking type's set: an id is offered when the
// type's set holds it, when it is one of the socket casts 136-140 of a type
// with the socket base set (and a loader with capability 38 or 21), or when
// the generic set offers it; nothing else, not even to a type whose context
// is a socket.
void helper_sets_exact(struct ktest *t) {
  struct set {
    u32 type, attach;
    bool base;
    s32 ids[56];
  };
#define TUNNEL_LWT_SET 8, 17, 24, 25, 26, 28, 33, 34, 39
  static const struct set sets[] = {
      {1, 0, true, {25, 26, 46, 47, 68}},
      {3, 0, true, {8,  9,  10, 11, 13, 17, 18, 19, 20, 21, 23,  24,  25,  26,  28,  29,  30,  31,
                    32, 33, 34, 38, 39, 40, 41, 43, 46, 47, 48,  50,  66,  68,  69,  79,  83,  84,
                    85, 86, 95, 96, 97, 98, 99, 100, 107, 108, 110, 124, 135, 151, 152, 155}},
      {4, 0, true, {8,  9,  10, 11, 13, 17, 18, 19, 20, 21, 23,  24,  25,  26,  28,  29,  30,  31,
                    32, 33, 34, 38, 39, 40, 41, 43, 46, 47, 48,  50,  66,  68,  69,  79,  83,  84,
                    85, 86, 95, 96, 97, 98, 99, 100, 107, 108, 110, 124, 135, 151, 152, 155}},
      {6, 0, true, {8, 23, 25, 28, 44, 51, 54, 65, 69, 84, 85, 86, 99, 100, 110}},
      {8, 0, true, {25, 26, 46, 47, 68, 79, 81, 83, 84, 85, 86, 95, 96, 97, 98, 99, 107, 108, 128, 129}},
      {9, 2, false, {14, 15, 16, 17, 25, 46, 80, 81, 107, 122, 123}},
      {10, 0, true, {TUNNEL_LWT_SET, 73}},
      {11, 0, true, {TUNNEL_LWT_SET}},
      {12, 0, true, {TUNNEL_LWT_SET, 9, 10, 11, 13, 20, 21, 23, 29, 30, 38, 40, 41, 43, 73, 135}},
      {13, 0, true, {25, 46, 49, 57, 59, 81, 96, 107, 108, 142, 143, 144}},
      {14, 0, true, {9, 25, 26, 38, 39, 43, 46, 47, 50, 84, 85, 86, 99}},
      {16, 0, true, {14, 15, 17, 25, 61, 62, 63, 80, 90, 91, 107, 108, 123}},
      {18, 8, true, {14, 15, 16, 17, 25, 46, 80, 81, 84, 85, 86, 99, 107, 108, 122, 123}},
      {18, 10, true, {14, 15, 16, 17, 25, 46, 49, 57, 64, 80, 81, 84, 85, 86, 99, 107, 108, 122, 123}},
      {18, 11, true, {14, 15, 16, 17, 25, 46, 49, 57, 64, 80, 81, 84, 85, 86, 99, 107, 108, 122, 123}},
      {19, 0, true, {TUNNEL_LWT_SET, 74, 75, 76}},
      {21, 0, false, {26, 68, 82}},
      {22, 0, true, {26}},
      {30, 0, true, {25, 86, 124}},
  };
#undef TUNNEL_LWT_SET
  static struct bpf_prog prog;
  auto check = [&](bool casts) {
    for (const set &st : sets) {
      const struct bpf_verifier_ops *ops = bpf_prog_types[st.type]->verifier;
      prog.type = st.type;
      prog.expected_attach = st.attach;
      for (s32 id = 0; id < HELPER_ID_COUNT; id++) {
        bool want = bpf_generic_helper_proto(id) != nullptr || (st.base && casts && id >= 136 && id <= 140);
        for (s32 m : st.ids)
          if (m == id && m) want = true;
        const struct helper_proto *got = ops->get_func_proto(id, &prog);
        if ((got != nullptr) != want)
          KT_FAIL(t, "type %u attach %u helper %d %s: %s%s", st.type, st.attach, id, helper_name(id),
                  want ? "not offered" : "offered", casts ? "" : " (no capability 38 nor 21)");
      }
    }
  };
  KT_ASSERT_TRUE(t, capable(CAP_PERFMON) && capable(CAP_SYS_ADMIN));
  check(true);
  // A loader with capability 38 alone, then with neither 38 nor 21.
  struct cred *plain = prepare_creds();
  KT_ASSERT_TRUE(t, plain != nullptr);
  plain->caps_effective &= ~cap_bit(CAP_SYS_ADMIN);
  const struct cred *old = override_creds(plain);
  check(true);
  plain->caps_effective &= ~cap_bit(CAP_PERFMON);
  check(false);
  revert_creds(old);
  cred_put(plain);
}

// The socket-map helpers have no implementation here: a program calling one
// is refused at load as an unknown function, like any id outside its set.
void socket_map_helpers_refused(struct ktest *t) {
  struct row {
    u32 type;
    s32 id;
  } rows[] = {{13, 53}, {13, 70}, {14, 52}, {14, 72}, {16, 60}, {16, 71}};
  static struct bpf_prog prog;
  for (const row &r : rows) {
    prog.type = r.type;
    if (bpf_prog_types[r.type]->verifier->get_func_proto(r.id, &prog))
      KT_FAIL(t, "type %u offers helper %d", r.type, r.id);
  }
  const struct bpf_insn call52[] = {I(CALL, 0, 0, 0, 52), I(MOV_K, 0, 0, 0, 0), I(EXIT)};
  KT_EXPECT_EQ(t, verdict(BPF_PROG_TYPE_SK_SKB, call52, 3), -EINVAL);
}

// A message program reading and writing the message data directly loads
// (its prologue generator emits nothing).
void message_direct_access(struct ktest *t) {
  const struct bpf_insn rw[] = {I(LDX_DW, 2, 1, 0),     I(LDX_DW, 3, 1, 8),  I(MOV_X, 4, 2), I(ADD_K, 4, 0, 0, 1),
                                I(JGT_X, 4, 3, 2),      I(LDX_B, 5, 2, 0),   I(STX_B, 2, 5, 0), I(MOV_K, 0, 0, 0, 1),
                                I(EXIT)};
  KT_EXPECT_EQ(t, verdict(16, rw, 9), 0);
}

// The event output of the packet types and of XDP checks its flags and the
// packet byte count, then gives what the event-output service gives (no
// events are written in this system); the socket types' variant checks
// only that the upper half of the flags is clear.
void event_output(struct ktest *t) {
  static struct bpf_prog prog;
  prog.type = BPF_PROG_TYPE_SCHED_CLS;
  const struct helper_proto *skb_out = bpf_net_verifier_ops(3)->get_func_proto(25, &prog);
  const struct helper_proto *xdp_out = bpf_net_verifier_ops(6)->get_func_proto(25, &prog);
  prog.type = 9;
  const struct helper_proto *sock_out = bpf_prog_types[9]->verifier->get_func_proto(25, &prog);
  KT_ASSERT_TRUE(t, skb_out && xdp_out && sock_out);
  KT_EXPECT_TRUE(t, skb_out->arg_type[3] == ARG_MEM_OR_NULL && skb_out->arg_type[4] == ARG_SIZE_OR_ZERO);
  struct skbuff *skb = packet(60);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u8 frame[100];
  struct xdp_run_buf xdp = {};
  xdp.frame_start = frame;
  xdp.frame_end = frame + 40;
  struct row {
    u64 flags;
    s64 skb_result, xdp_result;
  } rows[] = {
      {0, -ENOTSUPP, -ENOTSUPP},
      {0xffffffffull, -ENOTSUPP, -ENOTSUPP},          // the slot is the service's to check
      {40ull << 32, -ENOTSUPP, -ENOTSUPP},
      {41ull << 32, -ENOTSUPP, -EFAULT},              // more than the frame
      {60ull << 32, -ENOTSUPP, -EFAULT},
      {61ull << 32, -EFAULT, -EFAULT},                // more than the packet
      {1ull << 52, -EINVAL, -EINVAL},                 // bits 20-31 of the upper half
      {(1ull << 63) | (4ull << 32), -EINVAL, -EINVAL},
  };
  for (const row &r : rows) {
    s64 a = (s64)skb_out->func(P(skb), 0, r.flags, 0, 0), b = (s64)xdp_out->func(P(&xdp), 0, r.flags, 0, 0);
    if (a != r.skb_result || b != r.xdp_result)
      KT_FAIL(t, "flags %#llx: packet %lld (want %lld), frame %lld (want %lld)", r.flags, a, r.skb_result, b,
              r.xdp_result);
    // "bpf_skb_output" and "bpf_xdp_output" give the same for a typed pointer.
    a = (s64)skb_output_proto.func(P(skb), 0, r.flags, 0, 0);
    b = (s64)xdp_output_proto.func(P(&xdp), 0, r.flags, 0, 0);
    if (a != r.skb_result || b != r.xdp_result)
      KT_FAIL(t, "flags %#llx: typed packet %lld (want %lld), typed frame %lld (want %lld)", r.flags, a,
              r.skb_result, b, r.xdp_result);
  }
  // Their first argument is the typed pointer, with its type id's slot as the verifier's record check needs.
  const struct helper_proto *const typed[] = {&skb_output_proto, &xdp_output_proto};
  for (const struct helper_proto *p : typed) {
    KT_EXPECT_TRUE(t, p->arg_type[0] == ARG_BTF_ID && p->arg_btf_id[0] != nullptr);
    KT_EXPECT_TRUE(t, p->arg_type[1] == ARG_MAP_PTR && p->arg_type[2] == ARG_ANY);
    KT_EXPECT_TRUE(t, p->arg_type[3] == ARG_MEM_OR_NULL && p->arg_type[4] == ARG_SIZE_OR_ZERO);
    KT_EXPECT_TRUE(t, p->ret_type == RET_SCALAR && p->arg_btf_id[1] == nullptr && !p->pkt_access);
  }
  KT_EXPECT_EQ(t, (s64)sock_out->func(0, 0, 1ull << 32, 0, 0), -EINVAL);
  KT_EXPECT_EQ(t, (s64)sock_out->func(0, 0, 7, 0, 0), -ENOTSUPP);
  kfree_skb(skb);
}

// Fields read through the packet's socket and its shared information, the
// polling id and the wire length, each by a stream-verdict program (which
// may return any value) returning the field; and indirect packet loads.
void field_reads(struct ktest *t) {
  auto *sk = (struct sock *)kzalloc(sizeof(struct sock), GFP_KERNEL);
  struct skbuff *skb = packet(60);
  KT_ASSERT_TRUE(t, sk && skb);
  sk->common.family = 10;
  sk->common.dest_addr = 0x0a0b0c0d;
  sk->common.bound_addr = 0x01020304;
  sk->common.dest_port = (__be16)__builtin_bswap16(0x1234);
  sk->common.local_port = 8080;
  for (int i = 0; i < 16; i++) sk->common.v6_dest_addr[i] = (u8)(0x10 + i), sk->common.v6_bound_addr[i] = (u8)(0x40 + i);
  skb->sk = sk;
  skb_shinfo(skb)->gso_segs = 3;
  skb_shinfo(skb)->gso_size = 1400;
  skb->rx_napi_id = 1;
  bpf_pkt_cb_of(skb)->pkt_len = 77;
  struct row {
    u8 code;
    s16 off;
    u32 want;
  } rows[] = {
      {LDX_W, 88, 10},
      {LDX_W, 92, 0x0a0b0c0d},
      {LDX_W, 96, 0x01020304},
      {LDX_W, 104, 0x17161514},
      {LDX_W, 128, 0x4f4e4d4c},
      {LDX_W, 132, 0x34120000},  // network order, upper half
      {LDX_W, 136, 8080},
      {LDX_H, 136, 8080},
      {LDX_W, 164, 3},
      {LDX_W, 176, 1400},
      {LDX_W, 84, 0},            // polling ids below 2 read 0
      {LDX_W, 160, 0xffffffff},  // refused to this type: the load fails
  };
  for (const row &r : rows) {
    const struct bpf_insn rd[] = {I(r.code, 0, 1, r.off), I(EXIT)};
    struct bpf_prog *p = make(BPF_PROG_TYPE_SK_SKB, rd, 2);
    if (IS_ERR(p)) {
      if (r.want != 0xffffffff) KT_FAIL(t, "off %d refused: %ld", r.off, PTR_ERR(p));
      continue;
    }
    u32 got = bpf_prog_run(p, skb);
    if (got != r.want) KT_FAIL(t, "off %d code %#x: %#x, want %#x", r.off, r.code, got, r.want);
    bpf_prog_put(p);
  }
  skb->rx_napi_id = 5;
  const struct bpf_insn napi[] = {I(LDX_W, 0, 1, 84), I(EXIT)};
  struct bpf_prog *p = make(BPF_PROG_TYPE_SK_SKB, napi, 2);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, bpf_prog_run(p, skb), 5u);
  bpf_prog_put(p);
  const struct bpf_insn wire[] = {I(LDX_W, 0, 1, 160), I(EXIT)};
  p = make(BPF_PROG_TYPE_SCHED_CLS, wire, 2);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, bpf_prog_run(p, skb), 77u);
  bpf_prog_put(p);
  skb->sk = nullptr;
  kfree(sk);

  // Indirect loads: the source register plus the constant, or alone.
  const struct bpf_insn ind[] = {I(MOV_X, 6, 1), I(MOV_K, 7, 0, 0, 4), I(0x50, 0, 7, 0, 0), I(MOV_X, 8, 0),
                                 I(0x48, 0, 7, 0, 6), I(0x67, 8, 0, 0, 16), I(0x4f, 0, 8), I(EXIT)};
  p = make(BPF_PROG_TYPE_SOCKET_FILTER, ind, 8);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, bpf_prog_run(p, skb), (4u << 16) | 0x0a0bu);
  bpf_prog_put(p);
  kfree_skb(skb);
}

// Stream-verdict programs read their own scratch words and data end, which
// their helpers that move the data keep.
void stream_verdict_context(struct ktest *t) {
  const struct bpf_insn rd[] = {I(LDX_W, 2, 1, 80), I(LDX_W, 3, 1, 76), I(MOV_X, 0, 2), I(0x1f, 0, 3),
                                I(LDX_W, 4, 1, 52), I(0x0f, 0, 4), I(EXIT)};
  struct bpf_prog *p = make(BPF_PROG_TYPE_SK_SKB, rd, 7);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  struct skbuff *skb = packet(60);
  KT_ASSERT_TRUE(t, skb != nullptr);
  bpf_stream_cb_of(skb)->data_end = skb->data + 10;
  bpf_stream_cb_of(skb)->scratch[1] = 0x1000;
  KT_EXPECT_EQ(t, bpf_prog_run(p, skb), 0x100au);
  bpf_prog_put(p);
  // A tail change inside the program: the data end it reads afterwards follows.
  const struct bpf_insn tail[] = {I(MOV_X, 6, 1), I(MOV_K, 2, 0, 0, 80), I(MOV_K, 3, 0, 0, 0), I(CALL, 0, 0, 0, 38),
                                  I(LDX_W, 2, 6, 80), I(LDX_W, 3, 6, 76), I(MOV_X, 0, 2), I(0x1f, 0, 3), I(EXIT)};
  p = make(BPF_PROG_TYPE_SK_SKB, tail, 9);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  bpf_stream_cb_of(skb)->scratch[1] = 0;
  KT_EXPECT_EQ(t, bpf_prog_run(p, skb), 80u);
  KT_EXPECT_TRUE(t, bpf_stream_cb_of(skb)->data_end == skb->data + skb_headlen(skb));
  bpf_prog_put(p);
  kfree_skb(skb);
  // A direct write on a cloned packet: the prologue's pull gives the packet a
  // private head, and the data end the program then reads is the new head's.
  const struct bpf_insn wr[] = {
      I(LDX_W, 2, 1, 80), I(LDX_W, 3, 1, 76), I(MOV_X, 4, 3), I(ADD_K, 4, 0, 0, 1), I(JGT_X, 4, 2, 2),
      I(MOV_K, 5, 0, 0, 0x77), I(STX_B, 3, 5, 0), I(MOV_K, 0, 0, 0, 1), I(EXIT)};
  p = make(BPF_PROG_TYPE_SK_SKB, wr, 9);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  struct skbuff *orig = packet(60);
  KT_ASSERT_TRUE(t, orig != nullptr);
  struct skbuff *clone = skb_clone(orig, GFP_KERNEL);
  KT_ASSERT_TRUE(t, clone != nullptr);
  bpf_compute_stream_data_end(orig);
  KT_EXPECT_EQ(t, bpf_prog_run(p, orig), 1u);
  KT_EXPECT_EQ(t, orig->data[0], 0x77);
  KT_EXPECT_EQ(t, clone->data[0], 0);
  KT_EXPECT_TRUE(t, bpf_stream_cb_of(orig)->data_end == orig->data + skb_headlen(orig));
  kfree_skb(clone);
  kfree_skb(orig);
  bpf_prog_put(p);
}

// The stream type's room adjustment: only mode 0 and no flags, then bytes
// off or zeroed bytes onto the very start, whatever the protocol.
void stream_adjust_room(struct ktest *t) {
  static struct bpf_prog prog;
  prog.type = BPF_PROG_TYPE_SK_SKB;
  const struct helper_proto *adj = bpf_prog_types[BPF_PROG_TYPE_SK_SKB]->verifier->get_func_proto(50, &prog);
  KT_ASSERT_TRUE(t, adj != nullptr);
  struct skbuff *skb = packet(60);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->protocol = 0;
  memset(skb->data, 0xaa, 60);
  bpf_compute_stream_data_end(skb);
  struct row {
    s64 diff;
    u64 mode, flags;
    s64 result;
    u32 len;
  } rows[] = {
      {8, 1, 0, -EINVAL, 60},   {8, 0, 1, -EINVAL, 60},     {4096, 0, 0, -EFAULT, 60},
      {-4096, 0, 0, -EFAULT, 60}, {8, 0, 0, 0, 68},         {-12, 0, 0, 0, 56},
      {-57, 0, 0, -ENOMEM, 56},  {0, 0, 0, 0, 56},
  };
  for (const row &r : rows) {
    s64 got = (s64)adj->func(P(skb), (u64)r.diff, r.mode, r.flags, 0);
    if (got != r.result || skb->len != r.len)
      KT_FAIL(t, "diff %lld mode %llu flags %llu: %lld, length %u (want %lld, %u)", r.diff, r.mode, r.flags, got,
              skb->len, r.result, r.len);
    KT_EXPECT_TRUE(t, bpf_stream_cb_of(skb)->data_end == skb->data + skb_headlen(skb));
    if (r.diff == 8 && !r.result) KT_EXPECT_TRUE(t, !skb->data[0] && !skb->data[7] && skb->data[8] == 0xaa);
  }
  // 8 zeroed bytes went on, then 12 came off: the first 4 bytes are packet bytes again.
  KT_EXPECT_EQ(t, skb->data[0], 0xaa);
  kfree_skb(skb);
}

u64 call(s32 id, u64 a, u64 b = 0, u64 c = 0, u64 d = 0, u64 e = 0) {
  return bpf_pkt_helper_proto(id)->func(a, b, c, d, e);
}
s64 scall(s32 id, u64 a, u64 b = 0, u64 c = 0, u64 d = 0, u64 e = 0) { return (s64)call(id, a, b, c, d, e); }

void bytes_and_checksums(struct ktest *t) {
  struct skbuff *skb = packet(60);
  u8 buf[8];
  memset(buf, 0xcc, sizeof(buf));
  KT_EXPECT_EQ(t, scall(26, P(skb), 58, P(buf), 4), -EFAULT);
  for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, buf[i], 0);  // the size asked is zero-filled
  KT_EXPECT_EQ(t, buf[4], 0xcc);
  KT_EXPECT_EQ(t, scall(26, P(skb), 4, P(buf), 4), 0);
  KT_EXPECT_EQ(t, buf[0], 4);
  KT_EXPECT_EQ(t, scall(68, P(skb), 2, P(buf), 2, 1), 0);
  KT_EXPECT_EQ(t, buf[1], 3);
  KT_EXPECT_EQ(t, scall(68, P(skb), 2, P(buf), 2, 2), -EFAULT);
  KT_EXPECT_EQ(t, scall(68, P(skb), 0x10000, P(buf), 2, 1), -EFAULT);

  const u8 put[2] = {0xaa, 0xbb};
  KT_EXPECT_EQ(t, scall(9, P(skb), 10, P(put), 2, 4), -EINVAL);
  KT_EXPECT_EQ(t, scall(9, P(skb), 10, P(put), 2, 2), 0);
  KT_EXPECT_EQ(t, skb->data[10], 0xaa);

  // Level-3 replacement: odd offsets are refused before anything changes.
  u8 before = skb->data[21];
  KT_EXPECT_EQ(t, scall(10, P(skb), 21, 0, 0, 2), -EFAULT);
  KT_EXPECT_EQ(t, skb->data[21], before);
  // An IPv4-style header checksum updated for a changed word stays valid.
  u16 *w = (u16 *)skb->data;
  memset(skb->data, 0, 20);
  w[0] = 0x0045;
  w[1] = 0x1400;
  u32 sum = 0;
  for (int i = 0; i < 10; i++) sum += w[i];
  w[5] = (u16)~((sum & 0xffff) + (sum >> 16));
  u16 old = w[4];
  w[4] = 0x0140;
  KT_EXPECT_EQ(t, scall(10, P(skb), 10, old, 0x0140, 2), 0);
  sum = 0;
  for (int i = 0; i < 10; i++) sum += w[i];
  sum = (sum & 0xffff) + (sum >> 16);
  KT_EXPECT_EQ(t, (u16)~((sum & 0xffff) + (sum >> 16)), 0);
  KT_EXPECT_EQ(t, scall(10, P(skb), 10, 0, 0, 3), -EINVAL);
  KT_EXPECT_EQ(t, scall(10, P(skb), 10, 1, 0, 0), -EINVAL);

  // Level 4 with a "mangled zero" UDP checksum.
  w[20] = 0;
  KT_EXPECT_EQ(t, scall(11, P(skb), 40, 0x1111, 0x2222, 0x20 | 2), 0);
  KT_EXPECT_EQ(t, w[20], 0);  // a zero checksum means none: left alone
  // Forced, an update whose result is exactly 0 is written as 0xffff.
  KT_EXPECT_EQ(t, scall(11, P(skb), 40, 0, 0, 0x60 | 2), 0);
  KT_EXPECT_EQ(t, w[20], 0xffff);
  w[20] = 0x1234;
  KT_EXPECT_EQ(t, scall(11, P(skb), 40, 0x0001, 0x0002, 2), 0);
  KT_EXPECT_EQ(t, w[20], 0x1233);
  KT_EXPECT_EQ(t, scall(11, P(skb), 40, 0, 0, 0x80), -EINVAL);

  // The checksum difference.
  u32 words[130] = {};
  KT_EXPECT_EQ(t, (s64)csum_diff_proto.func(P(words), 256, P(words), 260, 0), -EINVAL);
  KT_EXPECT_EQ(t, (s64)csum_diff_proto.func(P(words), 6, 0, 0, 0), -EINVAL);
  words[0] = 0x01020304;
  KT_EXPECT_EQ(t, (u32)csum_diff_proto.func(0, 0, P(words), 4, 0), csum_partial(words, 4, 0));

  // The checksum level, and the update of a complete checksum.
  skb->ip_summed = CHECKSUM_COMPLETE;
  KT_EXPECT_EQ(t, scall(135, P(skb), 0), -EACCES);
  u32 before_sum = skb->csum;
  KT_EXPECT_EQ(t, call(40, P(skb), 5), (u64)csum_add(before_sum, 5));
  skb->ip_summed = CHECKSUM_NONE;
  KT_EXPECT_EQ(t, scall(40, P(skb), 5), -ENOTSUPP);
  KT_EXPECT_EQ(t, scall(135, P(skb), 1), 0);
  KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_UNNECESSARY);
  KT_EXPECT_EQ(t, scall(135, P(skb), 0), 0);
  for (int i = 0; i < 4; i++) scall(135, P(skb), 1);
  KT_EXPECT_EQ(t, scall(135, P(skb), 0), 3);
  scall(135, P(skb), 3);
  KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_NONE);
  KT_EXPECT_EQ(t, scall(135, P(skb), 4), -EINVAL);
  kfree_skb(skb);
}

void shape_type_hash_vlan(struct ktest *t) {
  struct skbuff *skb = packet(100);
  skb->transport_off = (u16)(skb->data - skb->head + 40);
  KT_EXPECT_EQ(t, scall(38, P(skb), 16129), -EINVAL);
  KT_EXPECT_EQ(t, scall(38, P(skb), 39), -EINVAL);
  KT_EXPECT_EQ(t, scall(38, P(skb), 40, 1), -EINVAL);
  KT_EXPECT_EQ(t, scall(38, P(skb), 300), 0);
  KT_EXPECT_EQ(t, skb->len, 300u);
  KT_EXPECT_EQ(t, skb->data[299], 0);
  KT_EXPECT_TRUE(t, bpf_pkt_cb_of(skb)->data_end == skb->data + 300);
  KT_EXPECT_EQ(t, scall(38, P(skb), 50), 0);
  KT_EXPECT_EQ(t, skb->len, 50u);
  KT_EXPECT_TRUE(t, bpf_pkt_cb_of(skb)->data_end == skb->data + 50);

  KT_EXPECT_EQ(t, scall(32, P(skb), PACKET_OTHERHOST), 0);
  KT_EXPECT_EQ(t, skb->pkttype, PACKET_OTHERHOST);
  KT_EXPECT_EQ(t, scall(32, P(skb), PACKET_OUTGOING), -EINVAL);

  KT_EXPECT_EQ(t, scall(48, P(skb), 0x1234), 0);
  KT_EXPECT_EQ(t, call(34, P(skb)), 0x1234u);
  KT_EXPECT_EQ(t, scall(41, P(skb)), 0);
  KT_EXPECT_EQ(t, skb->hash, 0u);
  KT_EXPECT_FALSE(t, skb->hash_is_sw);

  // A push with protocol 0x0800 becomes an 802.1Q tag.
  skb->protocol = eth_proto(ETH_P_IP);
  KT_EXPECT_EQ(t, scall(18, P(skb), eth_proto(0x0800), 7), 0);
  KT_EXPECT_TRUE(t, skb->vlan_tag_present);
  KT_EXPECT_EQ(t, skb->vlan_tpid, eth_proto(ETH_P_8021Q));
  KT_EXPECT_EQ(t, skb->vlan_tag, 7);
  KT_EXPECT_EQ(t, scall(19, P(skb)), 0);
  KT_EXPECT_FALSE(t, skb->vlan_tag_present);
  kfree_skb(skb);
}

// Tag moves keep a complete checksum right: at the ingress hook it covers
// the data from the network header, elsewhere from the packet's start.
void vlan_complete_checksum(struct ktest *t) {
  struct row {
    bool ingress;
    bool push;  // push over an out-of-band tag (it goes into the frame), or pop an in-frame one
  } rows[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const row &r : rows) {
    struct skbuff *skb = packet(100);
    for (unsigned int i = 0; i < 100; i++) skb->data[i] = (u8)(i * 7 + 3);
    u8 *d = skb->data;
    d[12] = 0x08, d[13] = 0x00;
    skb->protocol = eth_proto(ETH_P_IP);
    if (r.push) {
      skb->vlan_tag_present = 1;
      skb->vlan_tpid = eth_proto(ETH_P_8021Q);
      skb->vlan_tag = 5;
    } else {
      d[12] = 0x81, d[13] = 0x00, d[16] = 0x08, d[17] = 0x00;
      skb->protocol = eth_proto(ETH_P_8021Q);
    }
    skb->network_off = (u16)(skb->mac_off + (r.push ? 14 : 18));
    skb->link_hdr_len = (u16)(r.push ? 14 : 18);
    skb->at_tc_ingress = r.ingress;
    skb->ip_summed = CHECKSUM_COMPLETE;
    const u8 *from = r.ingress ? skb_network_header(skb) : skb->data;
    skb->csum = csum_partial(from, (int)(skb->tail - from), 0);
    KT_EXPECT_EQ(t, scall(r.push ? 18 : 19, P(skb), eth_proto(ETH_P_8021Q), 9), 0);
    KT_EXPECT_EQ(t, skb->data[12], r.push ? 0x81 : 0x08);
    from = r.ingress ? skb_network_header(skb) : skb->data;
    KT_EXPECT_EQ(t, csum_fold(skb->csum), csum_fold(csum_partial(from, (int)(skb->tail - from), 0)));
    kfree_skb(skb);
  }
}


// An Ethernet + IPv4 (or IPv6) packet as traffic control sees it: data at
// the link header, the network header after it.
struct skbuff *l3_packet(bool v6, unsigned int len = 100) {
  struct skbuff *skb = packet(len);
  memset(skb->data, 0, len);
  skb->network_off = (u16)(skb->mac_off + 14);
  skb->transport_off = (u16)(skb->network_off + (v6 ? 40 : 20));
  skb->protocol = eth_proto(v6 ? ETH_P_IPV6 : ETH_P_IP);
  u8 *nh = skb->data + 14;
  if (v6) {
    nh[0] = 0x60;
  } else {
    nh[0] = 0x45;
    nh[9] = 6;
  }
  return skb;
}

bool ipv4_header_ok(const u8 *nh) {
  u32 sum = 0;
  for (int i = 0; i < 10; i++) sum += (u32)(nh[2 * i] | nh[2 * i + 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}
void ipv4_set_check(u8 *nh) {
  nh[10] = nh[11] = 0;
  u32 sum = 0;
  for (int i = 0; i < 10; i++) sum += (u32)(nh[2 * i] | nh[2 * i + 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  u16 c = (u16)~sum;
  nh[10] = (u8)c;
  nh[11] = (u8)(c >> 8);
}

void room_proto_ecn(struct ktest *t) {
  // Room adjustment: the limits on size and flags.
  struct skbuff *skb = l3_packet(false);
  KT_EXPECT_EQ(t, scall(50, P(skb), 4096, 0, 0), -EFAULT);
  KT_EXPECT_EQ(t, scall(50, P(skb), 8, 0, 2 | 4), -EINVAL);
  KT_EXPECT_EQ(t, scall(50, P(skb), 8, 0, 64), -EINVAL);
  KT_EXPECT_EQ(t, scall(50, P(skb), 8, 2, 0), -ENOTSUPP);
  KT_EXPECT_EQ(t, scall(50, P(skb), -8, 0, 2), -EINVAL);
  u8 ihl = skb->data[14];
  KT_EXPECT_EQ(t, scall(50, P(skb), 8, 0, 0), 0);   // room after the IPv4 header
  KT_EXPECT_EQ(t, skb->len, 108u);
  KT_EXPECT_EQ(t, skb->data[14], ihl);             // the header moved to the front
  KT_EXPECT_EQ(t, skb->data[14 + 20], 0);
  KT_EXPECT_EQ(t, scall(50, P(skb), -8, 0, 0), 0);
  KT_EXPECT_EQ(t, skb->len, 100u);
  KT_EXPECT_EQ(t, scall(50, P(skb), 20, 0, 2), 0);  // encapsulated in IPv4
  KT_EXPECT_TRUE(t, skb->encapsulated);
  KT_EXPECT_EQ(t, skb->inner_proto, eth_proto(ETH_P_IP));
  KT_EXPECT_EQ(t, scall(50, P(skb), 20, 0, 2), -EALREADY);
  KT_EXPECT_TRUE(t, bpf_pkt_cb_of(skb)->data_end == skb->data + skb->len);
  kfree_skb(skb);
  skb = l3_packet(false);
  skb->protocol = eth_proto(0x0806);
  KT_EXPECT_EQ(t, scall(50, P(skb), 8, 0, 0), -ENOTSUPP);
  kfree_skb(skb);

  // IPv4 to IPv6 and back: 20 bytes after the link header.
  skb = l3_packet(false);
  KT_EXPECT_EQ(t, scall(31, P(skb), eth_proto(ETH_P_IP), 0), -ENOTSUPP);
  KT_EXPECT_EQ(t, scall(31, P(skb), eth_proto(ETH_P_IPV6), 1), -EINVAL);
  skb->hash = 9;
  KT_EXPECT_EQ(t, scall(31, P(skb), eth_proto(ETH_P_IPV6), 0), 0);
  KT_EXPECT_EQ(t, skb->protocol, eth_proto(ETH_P_IPV6));
  KT_EXPECT_EQ(t, skb->len, 120u);
  KT_EXPECT_EQ(t, skb->hash, 0u);
  KT_EXPECT_EQ(t, (u32)(skb->network_off - skb->mac_off), 14u);
  KT_EXPECT_EQ(t, scall(31, P(skb), eth_proto(ETH_P_IP), 0), 0);
  KT_EXPECT_EQ(t, skb->protocol, eth_proto(ETH_P_IP));
  KT_EXPECT_EQ(t, skb->len, 100u);
  // A segmented UDP packet cannot change.
  skb_shinfo(skb)->gso_size = 1000;
  skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
  KT_EXPECT_EQ(t, scall(31, P(skb), eth_proto(ETH_P_IPV6), 0), -ENOTSUPP);
  skb_shinfo(skb)->gso_size = 0;
  skb_shinfo(skb)->gso_type = 0;
  kfree_skb(skb);

  // Congestion marks: IPv4 with its header checksum, IPv6 in the traffic class.
  struct row {
    bool v6;
    u8 ecn;
    u64 result;
    u8 after;
  } rows[] = {{false, 0, 0, 0}, {false, 1, 1, 3}, {false, 2, 1, 3}, {false, 3, 1, 3},
              {true, 0, 0, 0},  {true, 2, 1, 3},  {true, 3, 1, 3}};
  for (const row &r : rows) {
    skb = l3_packet(r.v6);
    skb->network_off = (u16)(skb->data - skb->head + 14);
    u8 *nh = skb->data + 14;
    if (r.v6) nh[1] = (u8)(r.ecn << 4);
    else {
      nh[1] = (u8)(0xb8 | r.ecn);
      ipv4_set_check(nh);
    }
    KT_EXPECT_EQ(t, call(97, P(skb)), r.result);
    u8 ecn = r.v6 ? (nh[1] >> 4) & 3 : nh[1] & 3;
    KT_EXPECT_EQ(t, ecn, r.after ? r.after : r.ecn);
    if (!r.v6) KT_EXPECT_TRUE(t, ipv4_header_ok(nh));
    kfree_skb(skb);
  }
  skb = l3_packet(false);
  skb->protocol = eth_proto(0x0806);
  KT_EXPECT_EQ(t, call(97, P(skb)), 0u);
  kfree_skb(skb);
  // A clone of a packet that gave its headers up owns only its head room:
  // the network header it shares stays unmarked.
  skb = l3_packet(false);
  skb->network_off = (u16)(skb->data - skb->head + 14);
  skb->data[14 + 1] = (u8)(0xb8 | 2);
  ipv4_set_check(skb->data + 14);
  skb->payload_only = 1;
  atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->data_refs);
  struct skbuff *peer = skb_clone(skb, GFP_KERNEL);
  KT_ASSERT_TRUE(t, peer != nullptr);
  KT_EXPECT_EQ(t, call(97, P(peer)), 0u);
  KT_EXPECT_EQ(t, skb->data[14 + 1] & 3, 2);
  kfree_skb(peer);
  kfree_skb(skb);

  // Head room: zero bytes in front, the link header at the new start.
  skb = l3_packet(false);
  KT_EXPECT_EQ(t, scall(43, P(skb), 14, 1), -EINVAL);
  KT_EXPECT_EQ(t, scall(43, P(skb), 16100), -EINVAL);
  KT_EXPECT_EQ(t, scall(43, P(skb), 100), 0);  // more than the 64 bytes of headroom
  KT_EXPECT_EQ(t, skb->len, 200u);
  KT_EXPECT_TRUE(t, skb_mac_header(skb) == skb->data);
  KT_EXPECT_EQ(t, skb->data[0], 0);
  KT_EXPECT_EQ(t, (u32)(skb->head + skb->network_off - skb->data), 114u);  // network header stays
  kfree_skb(skb);
}


void tunnel_metadata(struct ktest *t) {
  const struct bpf_verifier_ops *tc = bpf_net_verifier_ops(BPF_PROG_TYPE_SCHED_CLS);
  const struct helper_proto *get_key = tc->get_func_proto(20, nullptr), *set_key = tc->get_func_proto(21, nullptr);
  const struct helper_proto *get_opt = tc->get_func_proto(29, nullptr), *set_opt = tc->get_func_proto(30, nullptr);
  KT_ASSERT_TRUE(t, get_key && set_key && get_opt && set_opt);
  u8 buf[32];
  struct skbuff *skb = packet(60);
  // Options on a packet without the metadata route are refused.
  KT_EXPECT_EQ(t, (s64)set_opt->func(P(skb), P(buf), 8, 0, 0), -EINVAL);
  memset(buf, 0xcc, sizeof(buf));
  KT_EXPECT_EQ(t, (s64)get_key->func(P(skb), P(buf), 28, 0, 0), -EINVAL);  // no tunnel
  KT_EXPECT_EQ(t, buf[0], 0);

  // An IPv6 tunnel read as IPv4 is a protocol error; the buffer is zeroed.
  struct metadata_dst *md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
  KT_ASSERT_TRUE(t, md != nullptr);
  md->u.tun_info.mode = IP_TUNNEL_INFO_IPV6;
  md->u.tun_info.key.tun_id = __builtin_bswap64(42);
  md->u.tun_info.key.u.ipv6.src.s6_addr[15] = 9;
  skb_dst_set(skb, &md->dst);
  memset(buf, 0xcc, sizeof(buf));
  KT_EXPECT_EQ(t, (s64)get_key->func(P(skb), P(buf), 8, 0, 0), -EPROTO);
  KT_EXPECT_EQ(t, buf[0], 0);
  KT_EXPECT_EQ(t, buf[7], 0);
  KT_EXPECT_EQ(t, (s64)get_key->func(P(skb), P(buf), 8, 1, 0), -EINVAL);  // the short record is IPv4 only
  KT_EXPECT_EQ(t, (s64)get_key->func(P(skb), P(buf), 28, 1, 0), 0);
  KT_EXPECT_EQ(t, *(u32 *)buf, 42u);
  KT_EXPECT_EQ(t, buf[4 + 15], 9);
  KT_EXPECT_EQ(t, (s64)get_key->func(P(skb), P(buf), 27, 1, 0), -EINVAL);
  // The records of 22 and 24 bytes hold the IPv6 address too.
  const u64 short_sizes[] = {22, 24};
  for (u64 size : short_sizes) {
    memset(buf, 0xcc, sizeof(buf));
    KT_EXPECT_EQ(t, (s64)get_key->func(P(skb), P(buf), size, 1, 0), 0);
    KT_EXPECT_TRUE(t, *(u32 *)buf == 42u && buf[4 + 15] == 9 && buf[size] == 0xcc);
  }
  KT_EXPECT_EQ(t, (s64)get_opt->func(P(skb), P(buf), 8, 0, 0), -ENOENT);

  // Setting a key puts the shared metadata route on the packet.
  u8 key[28] = {};
  key[0] = 7;
  key[4] = 1;  // 0x00000001 host order: 0.0.0.1 on the wire
  key[20] = 0x10;
  key[21] = 64;
  KT_EXPECT_EQ(t, (s64)set_key->func(P(skb), P(key), 28, 16, 0), -EINVAL);
  key[24] = 5;  // a label without the IPv6 flag
  KT_EXPECT_EQ(t, (s64)set_key->func(P(skb), P(key), 28, 0, 0), -EINVAL);
  key[24] = 0;
  KT_EXPECT_EQ(t, (s64)set_key->func(P(skb), P(key), 22, 4, 0), 0);
  struct tunnel_metadata *info = skb_tunnel_info(skb);
  KT_ASSERT_TRUE(t, info != nullptr && info != &md->u.tun_info);
  KT_EXPECT_EQ(t, __builtin_bswap64(info->key.tun_id), 7u);
  KT_EXPECT_EQ(t, info->key.u.ipv4.dst, __builtin_bswap32(1));
  KT_EXPECT_EQ(t, info->key.ttl, 64);
  KT_EXPECT_TRUE(t, info->key.tun_flags & tunnel_flag(TUNNEL_DONT_FRAGMENT));
  KT_EXPECT_TRUE(t, info->key.tun_flags & tunnel_flag(TUNNEL_CSUM));
  KT_EXPECT_TRUE(t, info->mode & IP_TUNNEL_INFO_TX);
  // Options: multiples of 4 up to 255 bytes.
  u8 opts[256] = {1, 2, 3, 4, 5, 6, 7, 8};
  KT_EXPECT_EQ(t, (s64)set_opt->func(P(skb), P(opts), 6, 0, 0), -EINVAL);
  KT_EXPECT_EQ(t, (s64)set_opt->func(P(skb), P(opts), 256, 0, 0), -ENOMEM);
  KT_EXPECT_EQ(t, (s64)set_opt->func(P(skb), P(opts), 8, 0, 0), 0);
  KT_EXPECT_EQ(t, (s64)get_opt->func(P(skb), P(buf), 4, 0, 0), -ENOMEM);
  KT_EXPECT_EQ(t, (s64)get_opt->func(P(skb), P(buf), 12, 0, 0), 8);
  KT_EXPECT_EQ(t, buf[7], 8);
  KT_EXPECT_EQ(t, buf[8], 0);
  kfree_skb(skb);
}

// The IPsec states of a packet's security path, one record per index;
// anything else zero-fills the record and fails.
void ipsec_states(struct ktest *t) {
  struct skbuff *skb = packet(40);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u32 rec[7];
  memset(rec, 0xa5, sizeof(rec));
  KT_EXPECT_EQ(t, scall(66, P(skb), 0, P(rec), 28, 0), -EINVAL);  // no security path
  KT_EXPECT_EQ(t, rec[0] | rec[6], 0u);
  auto *v4 = (struct xfrm_state *)kzalloc(sizeof(struct xfrm_state), GFP_KERNEL);
  auto *v6 = (struct xfrm_state *)kzalloc(sizeof(struct xfrm_state), GFP_KERNEL);
  auto *sp = (struct secpath *)skb_ext_add(skb, SKB_EXT_SEC_PATH);
  if (v4 && v6 && sp) {
    v4->props.reqid = 7;
    v4->id.spi = 0x11223344;
    v4->props.family = XFRM_AF_INET;
    memset(&v4->props.saddr, 0xee, sizeof(v4->props.saddr));
    v4->props.saddr.a4 = 0x0100000a;
    v6->props.reqid = 9;
    v6->id.spi = 0x55667788;
    v6->props.family = XFRM_AF_INET6;
    for (int i = 0; i < 16; i++) v6->props.saddr.bytes[i] = (u8)(0x20 + i);
    sp->len = 2;
    sp->olen = 0;
    sp->xvec[0] = v4;
    sp->xvec[1] = v6;
    KT_EXPECT_EQ(t, scall(66, P(skb), 0, P(rec), 28, 0), 0);
    KT_EXPECT_EQ(t, rec[0], 7u);
    KT_EXPECT_EQ(t, rec[1], 0x11223344u);
    KT_EXPECT_EQ(t, rec[2], (u32)XFRM_AF_INET);  // family, then 16 bits of zero
    KT_EXPECT_EQ(t, rec[3], 0x0100000au);
    KT_EXPECT_EQ(t, rec[4] | rec[5] | rec[6], 0u);  // an IPv4 address fills the first word only
    KT_EXPECT_EQ(t, scall(66, P(skb), 1, P(rec), 28, 0), 0);
    KT_EXPECT_EQ(t, rec[0], 9u);
    KT_EXPECT_EQ(t, rec[2], (u32)XFRM_AF_INET6);
    KT_EXPECT_EQ(t, memcmp(&rec[3], v6->props.saddr.bytes, 16), 0);
    struct {
      u64 index, size, flags;
    } refused[] = {{2, 28, 0}, {0, 24, 0}, {0, 32, 0}, {0, 28, 1}, {1ull << 32, 28, 0}};
    for (const auto &r : refused) {
      u8 buf[32];
      memset(buf, 0xa5, sizeof(buf));
      if (scall(66, P(skb), r.index, P(buf), r.size, r.flags) != -EINVAL)
        KT_FAIL(t, "index %llu size %llu flags %llu allowed", r.index, r.size, r.flags);
      for (u64 i = 0; i < r.size; i++)
        if (buf[i]) KT_FAIL(t, "index %llu size %llu flags %llu: byte %llu left", r.index, r.size, r.flags, i);
    }
    sp->len = 0;  // the states are not counted in the path
  }
  kfree_skb(skb);
  kfree(v4);
  kfree(v6);
}

const struct ktest_case cases[] = {
    KTEST_CASE(context_rules), KTEST_CASE(rewritten_accesses),  KTEST_CASE(write_prologue_and_loads),
    KTEST_CASE(helper_sets),   KTEST_CASE(bytes_and_checksums), KTEST_CASE(shape_type_hash_vlan), KTEST_CASE(vlan_complete_checksum),
    KTEST_CASE(room_proto_ecn), KTEST_CASE(tunnel_metadata),   KTEST_CASE(ipsec_states),
    KTEST_CASE(helper_sets_exact), KTEST_CASE(socket_map_helpers_refused), KTEST_CASE(event_output), KTEST_CASE(stream_adjust_room),
    KTEST_CASE(stream_verdict_context), KTEST_CASE(field_reads), KTEST_CASE(message_direct_access),
};

}  // namespace

KTEST_SUITE(bpf_packet, cases);
