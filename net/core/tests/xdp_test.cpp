// XDP: the frame-bounds helpers at their limits, redirect by map with its
// fallback verdicts, receive-queue and memory-model registration with the
// driver warnings, the generic redirect's checks, the invalid-verdict
// warning, the context rules, and generic XDP on received buffers (a
// program that drops ICMP, headroom growth, a moved frame start) and the
// references a driver's program slot holds.
#include "net/xdp.h"
#include "net/bpf_net.h"
#include "net/napi.h"
#include "net/arp.h"
#include "net/dev_xdp.h"
#include "net/ipv6.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/page_pool.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "dev_fixture.h"
#include "net_prog_fixture.h"
#include "skbuff_fixture.h"
#include "net/zerocopy.h"
#include "../../ipv4/tests/ipv4_fixture.h"
#include "../../ipv6/tests/ip6_dev_fixture.h"

using namespace dev_test;
using namespace net_prog;

namespace {

// A frame buffer of 512 bytes: 256 of headroom, then len bytes of frame.
struct frame_buf {
  u8 mem[1024];
  struct xdp_rxq_info rxq;
  struct xdp_run_buf xdp;
  void init(u32 len, bool meta = true) {
    memset(mem, 0, sizeof(mem));
    xdp.buf_start = mem;
    xdp.frame_start = mem + 256;
    xdp.frame_end = xdp.frame_start + len;
    xdp.meta_start = meta ? xdp.frame_start : xdp.frame_start + 1;
    xdp.frame_sz = sizeof(mem);
    xdp.rx_queue = &rxq;
    xdp.tx_queue = nullptr;
  }
};

void adjust_head_limits(struct ktest *t) {
  static frame_buf f;
  const s32 room = (s32)sizeof(struct xdp_frame);
  struct row {
    u32 metalen;
    s32 delta;
    int err;
  } rows[] = {
      {0, -(256 - room), 0},        // exactly the frame record left in front
      {0, -(256 - room) - 1, -EINVAL},
      {8, -(256 - room - 8), 0},    // the metadata needs room too
      {8, -(256 - room - 8) - 1, -EINVAL},
      {0, 100 - 14, 0},             // one Ethernet header remains
      {0, 100 - 13, -EINVAL},       // 13 bytes would remain
  };
  for (const row &r : rows) {
    f.init(100);
    if (r.metalen) {
      f.xdp.meta_start -= r.metalen;
      memset(f.xdp.meta_start, 0xab, r.metalen);
    }
    u8 *start = f.xdp.frame_start;
    KT_EXPECT_EQ(t, xdp_adjust_head(&f.xdp, r.delta), r.err);
    if (!r.err) {
      KT_EXPECT_TRUE(t, f.xdp.frame_start == start + r.delta);
      KT_EXPECT_EQ(t, (u32)(f.xdp.frame_start - f.xdp.meta_start), r.metalen);
      if (r.metalen) KT_EXPECT_EQ(t, f.xdp.meta_start[0], 0xab);
    } else {
      KT_EXPECT_TRUE(t, f.xdp.frame_start == start);
    }
  }
}

void adjust_meta_and_tail(struct ktest *t) {
  static frame_buf f;
  struct row {
    bool meta;
    s32 delta;
    int err;
  } meta_rows[] = {{true, -32, 0}, {true, -36, -EACCES}, {true, -6, -EACCES}, {true, 4, -EINVAL},
                   {false, -4, -ENOTSUPP}};
  for (const row &r : meta_rows) {
    f.init(100, r.meta);
    KT_EXPECT_EQ(t, xdp_adjust_meta(&f.xdp, r.delta), r.err);
  }
  // The tail: up to the end less the shared-info room, down to 14 bytes.
  f.init(100);
  memset(f.xdp.frame_end, 0xee, 16);
  KT_EXPECT_EQ(t, xdp_adjust_tail(&f.xdp, 16), 0);
  KT_EXPECT_EQ(t, f.xdp.frame_end[-1], 0);  // grown bytes are zeroed
  s32 max_grow = (s32)(f.mem + sizeof(f.mem) - SKB_SHINFO_SPACE - f.xdp.frame_end);
  KT_EXPECT_EQ(t, xdp_adjust_tail(&f.xdp, max_grow + 1), -EINVAL);
  KT_EXPECT_EQ(t, xdp_adjust_tail(&f.xdp, max_grow), 0);
  f.init(100);
  KT_EXPECT_EQ(t, xdp_adjust_tail(&f.xdp, -87), -EINVAL);
  KT_EXPECT_EQ(t, xdp_adjust_tail(&f.xdp, -86), 0);
  KT_EXPECT_EQ(t, (u32)(f.xdp.frame_end - f.xdp.frame_start), 14u);
}

void redirect_requests(struct ktest *t) {
  // A map of another kind than device or CPU maps never holds a target.
  static struct bpf_map array = {};
  array.map_type = 2;
  const struct helper_proto *redirect_map = xdp_verifier_ops.get_func_proto(51, nullptr);
  const struct helper_proto *redirect = xdp_verifier_ops.get_func_proto(23, nullptr);
  KT_ASSERT_TRUE(t, redirect_map && redirect);
  bpf_redirect_info.map = &array;
  KT_EXPECT_EQ(t, redirect_map->func((unsigned long)&array, 7, 2, 0, 0), (u64)XDP_PASS);
  KT_EXPECT_TRUE(t, bpf_redirect_info.map == nullptr);
  KT_EXPECT_EQ(t, redirect_map->func((unsigned long)&array, 7, 4, 0, 0), (u64)XDP_ABORTED);
  KT_EXPECT_EQ(t, redirect_map->func((unsigned long)&array, 7, 1, 0, 0), (u64)XDP_DROP);
  KT_EXPECT_EQ(t, redirect->func(5, 0, 0, 0, 0), (u64)XDP_REDIRECT);
  KT_EXPECT_EQ(t, bpf_redirect_info.tgt_index, 5u);
  KT_EXPECT_EQ(t, redirect->func(5, 1, 0, 0, 0), (u64)XDP_ABORTED);
  // Traffic-control requests: bad flags shoot the packet.
  KT_EXPECT_EQ(t, tc_redirect_proto.func(3, 1, 0, 0, 0), 7u);
  KT_EXPECT_EQ(t, bpf_redirect_info.flags, BPF_RI_F_INGRESS);
  KT_EXPECT_EQ(t, tc_redirect_proto.func(3, 2, 0, 0, 0), 2u);
  KT_EXPECT_EQ(t, tc_redirect_peer_proto.func(3, 0, 0, 0, 0), 7u);
  KT_EXPECT_EQ(t, bpf_redirect_info.flags, BPF_RI_F_PEER);
  struct bpf_nh_params nh = {2, {10, 0, 0, 1}};
  KT_EXPECT_EQ(t, tc_redirect_neigh_proto.func(3, (unsigned long)&nh, 19, 0, 0), 2u);
  KT_EXPECT_EQ(t, tc_redirect_neigh_proto.func(3, (unsigned long)&nh, 20, 0, 0), 7u);
  KT_EXPECT_EQ(t, bpf_redirect_info.flags, BPF_RI_F_NEIGH | BPF_RI_F_NH);
  KT_EXPECT_EQ(t, bpf_redirect_info.nh.nh_addr[3], 1);
  KT_EXPECT_EQ(t, tc_redirect_neigh_proto.func(3, 0, 0, 0, 0), 7u);
  KT_EXPECT_EQ(t, bpf_redirect_info.flags, BPF_RI_F_NEIGH);
  // A record given with size 0 is no next hop: the neighbour table decides.
  KT_EXPECT_EQ(t, tc_redirect_neigh_proto.func(3, (unsigned long)&nh, 0, 0, 0), 7u);
  KT_EXPECT_EQ(t, bpf_redirect_info.flags, BPF_RI_F_NEIGH);
  KT_EXPECT_EQ(t, tc_redirect_neigh_proto.func(3, 0, 0, 1, 0), 2u);
  memset(&bpf_redirect_info, 0, sizeof(bpf_redirect_info));
}

void rxq_registration(struct ktest *t) {
  struct net_device *dev = tst_create("xdq%d");
  KT_ASSERT_TRUE(t, dev != nullptr);
  // Every receive queue of a device is registered with it.
  KT_EXPECT_TRUE(t, xdp_rxq_info_is_reg(&dev->rx_queue_array[0].xdp_rxq));
  KT_EXPECT_TRUE(t, dev->rx_queue_array[0].xdp_rxq.dev == dev);

  static struct xdp_rxq_info q;
  memset(&q, 0, sizeof(q));
  ktest_capture_buffer<2048> cap;
  cap.start();
  KT_EXPECT_EQ(t, xdp_rxq_info_reg(&q, dev, 3), 0);
  KT_EXPECT_EQ(t, xdp_rxq_info_reg(&q, dev, 4), 0);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("Missing unregister, handled but fix driver"), 1u);
  KT_EXPECT_TRUE(t, xdp_rxq_info_is_reg(&q));
  KT_EXPECT_EQ(t, q.queue_index, 4u);

  KT_EXPECT_EQ(t, xdp_rxq_info_reg_mem_model(&q, MEM_TYPE_PAGE_POOL, nullptr), -EINVAL);
  KT_EXPECT_EQ(t, xdp_rxq_info_reg_mem_model(&q, 4, nullptr), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, xdp_rxq_info_reg_mem_model(&q, MEM_TYPE_PAGE_ORDER0, nullptr), 0);
  KT_EXPECT_EQ(t, q.mem.type, (u32)MEM_TYPE_PAGE_ORDER0);
  KT_EXPECT_EQ(t, q.mem.id, 0u);

  // A page-pool model gets an id and is found by it.
  struct page_pool_params pp = {};
  pp.pool_size = 16;
  struct page_pool *pool = page_pool_create(&pp);
  KT_ASSERT_TRUE(t, !IS_ERR(pool));
  KT_EXPECT_EQ(t, xdp_rxq_info_reg_mem_model(&q, MEM_TYPE_PAGE_POOL, pool), 0);
  KT_EXPECT_GE(t, q.mem.id, 1u);
  rcu_read_lock();
  struct xdp_mem_pool_entry *xa = xdp_mem_lookup(q.mem.id);
  KT_EXPECT_TRUE(t, xa && xa->pool == pool);
  rcu_read_unlock();
  u32 id = q.mem.id;
  // Unregistering drops the model's hold on the pool; once the driver
  // destroys it too, its drain removes the record.
  xdp_rxq_info_unreg(&q);
  KT_EXPECT_EQ(t, q.reg_state, (u32)RXQ_STATE_UNREG);
  rcu_read_lock();
  KT_EXPECT_TRUE(t, xdp_mem_lookup(id) != nullptr);
  rcu_read_unlock();
  page_pool_destroy(pool);
  synchronize_rcu();
  rcu_read_lock();
  KT_EXPECT_TRUE(t, xdp_mem_lookup(id) == nullptr);
  rcu_read_unlock();

  cap.start();
  xdp_rxq_info_unused(&q);
  KT_EXPECT_EQ(t, xdp_rxq_info_reg(&q, dev, 0), -EINVAL);
  xdp_rxq_info_unreg(&q);  // an unused queue is left alone
  KT_EXPECT_EQ(t, xdp_rxq_info_reg(&q, nullptr, 0), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Driver promised not to register this"));
  memset(&q, 0, sizeof(q));
  cap.start();
  KT_EXPECT_EQ(t, xdp_rxq_info_reg(&q, nullptr, 0), -ENODEV);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("XDP_WARN: xdp_rxq_info_reg(line:"));
  KT_EXPECT_TRUE(t, cap.has("Missing net_device from driver"));
  tst_destroy(dev);
}

// A driver's program slot: each install hands over one reference, and the
// program recorded before loses its own, the same program installed again
// included.
void attachment_setup_references(struct ktest *t) {
  const struct bpf_insn q[] = {I(MOV_K, 0, 0, 0, XDP_PASS), I(EXIT)};
  struct bpf_prog *a = make(BPF_PROG_TYPE_XDP, q, 2), *b = make(BPF_PROG_TYPE_XDP, q, 2);
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  struct xdp_attachment_info info = {};
  bpf_prog_inc(a);
  xdp_attachment_setup(&info, a, 2);
  KT_EXPECT_TRUE(t, info.prog == a && info.flags == 2u);
  KT_EXPECT_EQ(t, (long)atomic64_read(&a->aux->refs), 2L);
  bpf_prog_inc(a);
  xdp_attachment_setup(&info, a, 4);
  KT_EXPECT_EQ(t, (long)atomic64_read(&a->aux->refs), 2L);
  KT_EXPECT_EQ(t, info.flags, 4u);
  bpf_prog_inc(b);
  xdp_attachment_setup(&info, b, 0);
  KT_EXPECT_EQ(t, (long)atomic64_read(&a->aux->refs), 1L);
  KT_EXPECT_EQ(t, (long)atomic64_read(&b->aux->refs), 2L);
  xdp_attachment_setup(&info, nullptr, 0);
  KT_EXPECT_EQ(t, (long)atomic64_read(&b->aux->refs), 1L);
  KT_EXPECT_TRUE(t, info.prog == nullptr);
  bpf_prog_put(a);
  bpf_prog_put(b);
}

void generic_redirect_checks(struct ktest *t) {
  struct net_device *in = tst_create("xdi%d"), *out = tst_create("xdo%d");
  KT_ASSERT_TRUE(t, in && out);
  out->hard_header_len = 14;
  struct row {
    bool up;
    int ifindex_delta;  // 0: the target, 1000: none
    u32 len;
    int err;
  } rows[] = {
      {false, 0, 100, -ENETDOWN}, {true, 1000, 100, -EINVAL}, {true, 0, 1518, 0}, {true, 0, 1519, -EMSGSIZE},
  };
  for (const row &r : rows) {
    if (r.up && !(out->flags & IFF_UP)) KT_ASSERT_EQ(t, tst_open(out), 0);
    struct skbuff *skb = tst_frame(in, ETH_P_IP, r.len);
    KT_ASSERT_TRUE(t, skb != nullptr);
    unsigned int sent = tst(out)->xmit_count;
    bpf_redirect_info.tgt_index = (u32)(out->ifindex + r.ifindex_delta);
    int err = xdp_generic_redirect(in, skb, nullptr, nullptr);
    KT_EXPECT_EQ(t, err, r.err);
    KT_EXPECT_EQ(t, bpf_redirect_info.tgt_index, 0u);
    if (err) kfree_skb(skb);
    KT_EXPECT_EQ(t, tst(out)->xmit_count, sent + (err ? 0 : 1));
  }
  tst_destroy(in);
  tst_destroy(out);
}

void invalid_verdict_warning(struct ktest *t) {
  ktest_capture_buffer<1024> cap;
  cap.start();
  bpf_warn_invalid_xdp_action(7);
  bpf_warn_invalid_xdp_action(3);
  cap.stop();
  // Only the first call of the boot prints; an earlier test may have had it.
  KT_EXPECT_LE(t, cap.count("XDP return value"), 1u);
  if (cap.count("XDP return value")) KT_EXPECT_TRUE(t, cap.has("Illegal XDP return value 7, expect packet loss!"));
  cap.start();
  bpf_warn_invalid_xdp_action(9);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("XDP return value"), 0u);
}

void context_rules(struct ktest *t) {
  struct row {
    u8 code;
    s16 off;
    u32 attach;
    bool ok;
  } rows[] = {
      {LDX_W, 0, 0, true},   {LDX_W, 12, 0, true},  {LDX_W, 16, 0, true},  {LDX_H, 16, 0, false},
      {LDX_W, 20, 0, false}, {LDX_W, 20, BPF_XDP_DEVMAP, true}, {LDX_W, 24, 0, false}, {STX_W, 16, 0, false},
      {LDX_W, 2, 0, false},
  };
  for (const row &r : rows) {
    struct bpf_insn p[3];
    if (r.code == STX_W) p[0] = I(STX_W, 1, 1, r.off);
    else p[0] = I(r.code, 2, 1, r.off);
    p[1] = I(MOV_K, 0, 0, 0, XDP_PASS);
    p[2] = I(EXIT);
    KT_EXPECT_EQ(t, verdict(BPF_PROG_TYPE_XDP, p, 3, r.attach) == 0, r.ok);
  }
  // The ingress interface and queue index read through the queue record.
  const struct bpf_insn q[] = {I(LDX_W, 2, 1, 12), I(LDX_W, 3, 1, 16), I(MOV_X, 0, 2), I(0x67, 0, 0, 0, 8),
                               I(0x4f, 0, 3), I(EXIT)};
  struct bpf_prog *p = make(BPF_PROG_TYPE_XDP, q, 6);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  static frame_buf f;
  f.init(60);
  static struct net_device fake;
  fake.ifindex = 77;
  f.rxq.dev = &fake;
  f.rxq.queue_index = 3;
  KT_EXPECT_EQ(t, bpf_prog_run_xdp(p, &f.xdp), (77u << 8) | 3);
  bpf_prog_put(p);
}

// ---- generic XDP on received frames ----

unsigned int seen;
// Counts the IPv4 frames of a case (an opened device may send IPv6 listener reports meanwhile).
int count_frames(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  if (skb->protocol == eth_proto(ETH_P_IP)) seen++;
  kfree_skb(skb);
  return 0;
}

// An Ethernet frame carrying IPv4 with the given protocol, as a driver
// hands it over (link header pulled), with `headroom` in front.
struct skbuff *ip_frame(struct net_device *dev, u8 proto, unsigned int len, unsigned int headroom) {
  struct skbuff *skb = alloc_skb(headroom + len + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, (int)headroom);
  u8 *p = skb_put(skb, len);
  memset(p, 0, len);
  memcpy(p, dev->address, 6);
  p[6] = 0x02;
  p[12] = 0x08;
  p[13] = 0x00;
  p[14] = 0x45;
  p[23] = proto;
  skb->dev = dev;
  skb->protocol = eth_type_trans(skb, dev);
  return skb;
}

void generic_run_drops_icmp(struct ktest *t) {
  struct net_device *dev = tst_create("xdr%d");
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, tst_open(dev), 0);
  // Drops IPv4 ICMP, passes everything else.
  const struct bpf_insn drop_icmp[] = {
      I(LDX_W, 2, 1, 4),           // data_end
      I(LDX_W, 1, 1, 0),           // data
      I(MOV_X, 3, 1), I(ADD_K, 3, 0, 0, 34),
      I(JGT_X, 3, 2, 6),           // too short: pass
      I(LDX_H, 4, 1, 12), I(JNE_K, 4, 0, 4, 0x0008),
      I(LDX_B, 4, 1, 23), I(JNE_K, 4, 0, 2, 1),
      I(MOV_K, 0, 0, 0, XDP_DROP), I(EXIT),
      I(MOV_K, 0, 0, 0, XDP_PASS), I(EXIT),
  };
  struct bpf_prog *prog = make(BPF_PROG_TYPE_XDP, drop_icmp, sizeof(drop_icmp) / sizeof(drop_icmp[0]));
  KT_ASSERT_EQ(t, PTR_ERR_OR_ZERO(prog), 0);
  static struct rx_protocol_handler tap;
  memset(&tap, 0, sizeof(tap));
  tap.proto_type = eth_proto(ETH_P_ALL);
  tap.bound_dev = dev;
  tap.receive_fn = count_frames;
  dev_add_pack(&tap);

  rtnl_lock();
  KT_EXPECT_EQ(t, device_xdp_attach(dev, nullptr, nullptr, prog, nullptr, XDP_FLAGS_SKB_MODE), 0);
  rtnl_unlock();
  struct row {
    u8 proto;
    bool delivered;
  } rows[] = {{1, false}, {6, true}, {17, true}, {1, false}};
  for (const row &r : rows) {
    seen = 0;
    struct skbuff *skb = ip_frame(dev, r.proto, 98, 64);
    KT_ASSERT_TRUE(t, skb != nullptr);
    netif_receive_skb(skb);
    KT_EXPECT_EQ(t, seen, r.delivered ? 1u : 0u);
  }
  rtnl_lock();
  KT_EXPECT_EQ(t, device_xdp_attach(dev, nullptr, nullptr, nullptr, nullptr, XDP_FLAGS_SKB_MODE), 0);
  rtnl_unlock();
  seen = 0;
  netif_receive_skb(ip_frame(dev, 1, 98, 64));
  KT_EXPECT_EQ(t, seen, 1u);  // without the program ICMP passes again
  dev_remove_pack(&tap);
  tst_destroy(dev);
}

void generic_run_reshapes(struct ktest *t) {
  struct net_device *dev = tst_create("xds%d");
  KT_ASSERT_TRUE(t, dev != nullptr);
  // Moves the frame start 14 bytes forward and passes.
  const struct bpf_insn pull14[] = {I(MOV_K, 2, 0, 0, 14), I(CALL, 0, 0, 0, 44), I(MOV_K, 0, 0, 0, XDP_PASS),
                                    I(EXIT)};
  struct bpf_prog *prog = make(BPF_PROG_TYPE_XDP, pull14, 4);
  KT_ASSERT_TRUE(t, !IS_ERR(prog));
  struct skbuff *skb = ip_frame(dev, 6, 60, 32);
  KT_ASSERT_TRUE(t, skb != nullptr);
  // The first 14 bytes of the IPv4 header become the new link header: its
  // type field reads the bytes at 26-27, which differ from 0x0800.
  skb->data[12] = 0x12;
  skb->data[13] = 0x34;
  KT_EXPECT_EQ(t, skb->len, 46u);
  u16 mac = skb->mac_off;
  struct xdp_run_buf xdp = {};
  KT_EXPECT_EQ(t, generic_xdp_run(skb, &xdp, prog), (u32)XDP_PASS);
  // 32 bytes of headroom got 224, rounded up to 256, more.
  KT_EXPECT_GE(t, (u32)(skb_mac_header(skb) - skb->head), 256u + 32u);
  KT_EXPECT_EQ(t, skb->len, 32u);
  KT_EXPECT_EQ(t, (u32)(skb->data - skb_mac_header(skb)), 14u);
  KT_EXPECT_EQ(t, skb->protocol, eth_proto(0x1234));
  (void)mac;
  kfree_skb(skb);

  // A verdict above 4 is reported and handled as abort.
  const struct bpf_insn bad[] = {I(MOV_K, 0, 0, 0, 9), I(EXIT)};
  struct bpf_prog *badp = make(BPF_PROG_TYPE_XDP, bad, 2);
  KT_ASSERT_TRUE(t, !IS_ERR(badp));
  skb = ip_frame(dev, 6, 60, 300);
  KT_EXPECT_EQ(t, do_xdp_generic(badp, skb), 1);
  bpf_prog_put(badp);
  bpf_prog_put(prog);
  tst_destroy(dev);
}


int lent_completions;
void lent_pages_done(struct zc_record *, bool) { lent_completions++; }

void tc_redirects(struct ktest *t) {
  struct net_device *in = tst_create("xti%d"), *out = tst_create("xto%d");
  KT_ASSERT_TRUE(t, in && out);
  KT_ASSERT_EQ(t, tst_open(out), 0);
  // A frame at the link header, as classifiers see it.
  auto frame = [&](void) {
    struct skbuff *skb = tst_frame(in, ETH_P_IP, 60);
    skb->network_off = (u16)(skb->mac_off + 14);
    return skb;
  };
  struct row {
    u32 flags;
    int ifindex_delta;
    u16 depth;
    int result;
    unsigned int sent;
  } rows[] = {
      {0, 0, 0, 0, 1},                    // egress
      {0, 0, 9, -ENETDOWN, 0},            // nine transmissions nested already
      {0, 1000, 0, -EINVAL, 0},           // no such device
      {BPF_RI_F_PEER, 0, 0, -EINVAL, 0},  // no device has a peer
      {BPF_RI_F_NEIGH, 0, 9, 1, 0},       // dropped on the neighbour path
  };
  for (const row &r : rows) {
    unsigned int sent = tst(out)->xmit_count;
    unsigned long errors = out->legacy_stats.tx_errors;
    bpf_redirect_info.flags = r.flags;
    bpf_redirect_info.tgt_index = (u32)(out->ifindex + r.ifindex_delta);
    u16 saved = softnet_state.xmit_depth;
    softnet_state.xmit_depth = r.depth;
    ktest_capture_buffer<1024> cap;
    cap.start();
    int got = skb_apply_bpf_redirect(frame());
    cap.stop();
    softnet_state.xmit_depth = saved;
    KT_EXPECT_EQ(t, got, r.result);
    KT_EXPECT_EQ(t, tst(out)->xmit_count, sent + r.sent);
    KT_EXPECT_EQ(t, bpf_redirect_info.tgt_index, 0u);
    if (r.result == -ENETDOWN)
      KT_EXPECT_TRUE(t, cap.has("bpf: recursion limit reached on datapath, buggy bpf program?"));
    if (r.flags & BPF_RI_F_NEIGH) KT_EXPECT_EQ(t, out->legacy_stats.tx_errors, errors + 1);
  }
  // A device without link-layer headers gets the packet from its network
  // header on, whether the classifier saw it at the link header (egress) or
  // after it (ingress).
  out->type = 0xfffe;
  for (int pass = 0; pass < 2; pass++) {
    bool pulled = pass == 1;
    struct skbuff *skb = frame();
    if (pulled) __skb_pull(skb, 14);
    unsigned int sent = tst(out)->xmit_count;
    bpf_redirect_info.flags = 0;
    bpf_redirect_info.tgt_index = (u32)out->ifindex;
    KT_EXPECT_EQ(t, skb_apply_bpf_redirect(skb), 0);
    KT_EXPECT_EQ(t, tst(out)->xmit_count, sent + 1);
    if (tst(out)->last_len != 46) KT_FAIL(t, "%s: %u bytes sent", pulled ? "ingress" : "egress", tst(out)->last_len);
  }
  // Redirected to its ingress, a packet carrying pages another sender lent
  // gets copies of them first: the lender hears that its pages are free.
  {
    struct skbuff *skb = frame();
    KT_ASSERT_TRUE(t, skb != nullptr && fx_add_frag(skb, 0, 100));
    static struct zc_record rec;
    rec = {};
    rec.callback = lent_pages_done;
    refcount_set(&rec.refs, 1);
    skb_shinfo(skb)->zc_arg = &rec;
    skb_shinfo(skb)->txflags |= SKBTX_ZEROCOPY_FRAG;
    lent_completions = 0;
    bpf_redirect_info.flags = BPF_F_INGRESS;
    bpf_redirect_info.tgt_index = (u32)out->ifindex;
    KT_EXPECT_EQ(t, skb_apply_bpf_redirect(skb), 0);
    KT_EXPECT_EQ(t, lent_completions, 1);
    tst_drain();
  }
  out->type = ARPHRD_ETHER;
  // A clone goes out; the program keeps the packet with a private head.
  struct skbuff *skb = frame();
  unsigned int sent = tst(out)->xmit_count;
  const struct helper_proto *clone = bpf_net_verifier_ops(BPF_PROG_TYPE_SCHED_CLS)->get_func_proto(13, nullptr);
  KT_ASSERT_TRUE(t, clone != nullptr);
  KT_EXPECT_EQ(t, (s64)clone->func((unsigned long)skb, (u64)out->ifindex, 2, 0, 0), -EINVAL);
  KT_EXPECT_EQ(t, (s64)clone->func((unsigned long)skb, (u64)out->ifindex + 1000, 0, 0, 0), -EINVAL);
  KT_EXPECT_EQ(t, (s64)clone->func((unsigned long)skb, (u64)out->ifindex, 0, 0, 0), 0);
  KT_EXPECT_EQ(t, tst(out)->xmit_count, sent + 1);
  KT_EXPECT_FALSE(t, skb_cloned(skb));
  KT_EXPECT_TRUE(t, helper_changes_packet_data(clone->func));
  kfree_skb(skb);
  tst_destroy(in);
  tst_destroy(out);
}

// The neighbour path of a traffic-control redirect: the link-layer header
// comes off and the next hop's entry sends the packet (a device without
// header operations sends at once), by a given next hop or the route found
// for the packet; what cannot go is dropped as a transmit error, and a
// packet without a unicast link-layer header or of another protocol is
// refused; an IPv4 route's IPv6 gateway is resolved in the IPv6 table.
void tc_redirect_neighbour(struct ktest *t) {
  struct net_device *in = tst_create("xni%d");
  struct net_device *out = ipv4_test::device_with_address(ipv4_test::ip(10, 77, 1, 1), 24);
  KT_ASSERT_TRUE(t, in && out);
  struct in6_addr self6 = {};
  self6.s6_addr[0] = 0x20, self6.s6_addr[1] = 0x01, self6.s6_addr[2] = 0x0d, self6.s6_addr[3] = 0xb8;
  self6.s6_addr[5] = 0x77, self6.s6_addr[15] = 1;
  KT_ASSERT_EQ(t, ip6_dev_fixture::add_addr(out, self6), 0);
  tst(out)->skip_chatter_of = out;
  struct row {
    const char *what;
    u16 proto;
    u32 nh_family;  // 0: no next hop given
    u8 last;        // the destination's (or given next hop's) last byte
    bool routed_away, multicast_mac;  // routed away: toward 2001:db9::, where no route leads
    int result;
    bool sent, error;
  } rows[] = {
      {"IPv4 to a given next hop", 0x0800, 2, 9, false, false, 0, true, false},
      {"IPv6 to a given next hop", 0x86dd, 10, 9, false, false, 0, true, false},
      {"IPv4 on the connected route", 0x0800, 0, 7, false, false, 0, true, false},
      {"IPv6 on the connected route", 0x86dd, 0, 7, false, false, 0, true, false},
      {"IPv6 without a route", 0x86dd, 0, 7, true, false, 1, false, true},
      {"a next hop of another family", 0x0800, 7, 9, false, false, 1, false, true},
      {"a multicast link-layer destination", 0x0800, 2, 9, false, true, -EOPNOTSUPP, false, false},
      {"another protocol", 0x0806, 2, 9, false, false, -ENOTSUPP, false, false},
  };
  for (const row &r : rows) {
    bool v6 = r.proto == 0x86dd;
    unsigned int len = 14 + (v6 ? 40u : 20u) + 8;
    struct skbuff *skb = tst_frame(in, r.proto, len);
    KT_ASSERT_TRUE(t, skb != nullptr);
    u8 *f = skb->data;
    memset(f, 0, len);
    f[0] = r.multicast_mac ? 0x01 : 0x02;
    f[12] = (u8)(r.proto >> 8), f[13] = (u8)r.proto;
    u8 *h = f + 14;
    if (v6) {
      h[0] = 0x60, h[5] = 8, h[6] = 59, h[7] = 64;
      memcpy(h + 24, &self6, 16);
      if (r.routed_away) h[27] = 0xb9;  // 2001:db9:
      h[39] = r.last;
    } else {
      h[0] = 0x45, h[3] = (u8)(20 + 8), h[8] = 64, h[9] = 17;
      h[16] = 10, h[17] = 77, h[18] = 1, h[19] = r.last;
    }
    skb->network_off = (u16)(skb->mac_off + 14);
    bpf_redirect_info.flags = BPF_RI_F_NEIGH | (r.nh_family ? BPF_RI_F_NH : 0);
    bpf_redirect_info.tgt_index = (u32)out->ifindex;
    bpf_redirect_info.nh = {};
    bpf_redirect_info.nh.nh_family = r.nh_family;
    if (r.nh_family == 10) {
      memcpy(bpf_redirect_info.nh.nh_addr, &self6, 16);
      bpf_redirect_info.nh.nh_addr[15] = r.last;
    } else {
      const u8 v4[4] = {10, 77, 1, r.last};
      memcpy(bpf_redirect_info.nh.nh_addr, v4, 4);
    }
    unsigned int sent = tst(out)->xmit_count;
    unsigned long errors = out->legacy_stats.tx_errors;
    int got = skb_apply_bpf_redirect(skb);
    tst_drain();
    bool ok = KT_EXPECT_EQ(t, got, r.result);
    ok &= KT_EXPECT_EQ(t, tst(out)->xmit_count, sent + (r.sent ? 1 : 0));
    ok &= KT_EXPECT_EQ(t, out->legacy_stats.tx_errors, errors + (r.error ? 1 : 0));
    if (r.sent) ok &= KT_EXPECT_EQ(t, tst(out)->last_head[0], v6 ? 0x60 : 0x45);  // no link-layer header left
    if (!ok) ktest_note("%s", r.what);
  }
  // An IPv4 route through an IPv6 gateway: the gateway's entry in the IPv6
  // neighbour table sends, no IPv4 entry is made.
  struct in6_addr gw6 = {};
  gw6.s6_addr[0] = 0xfe, gw6.s6_addr[1] = 0x80, gw6.s6_addr[15] = 0x21;
  struct fib_route_config c = ipv4_test::main_route_config();
  c.gw_family = 10;
  c.gw6 = gw6;
  c.oif = out->ifindex;
  KT_ASSERT_EQ(t, ipv4_test::add_main_route(c, ipv4_test::ip(10, 78, 0, 0), 16), 0);
  struct skbuff *skb = tst_frame(in, 0x0800, 14 + 20 + 8);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u8 *f = skb->data;
  memset(f, 0, skb->len);
  f[0] = 0x02, f[12] = 0x08;
  u8 *h = f + 14;
  h[0] = 0x45, h[3] = 28, h[8] = 64, h[9] = 17;
  h[12] = 10, h[13] = 77, h[14] = 1, h[15] = 1;
  h[16] = 10, h[17] = 78, h[18] = 0, h[19] = 5;
  skb->network_off = (u16)(skb->mac_off + 14);
  bpf_redirect_info.flags = BPF_RI_F_NEIGH;
  bpf_redirect_info.tgt_index = (u32)out->ifindex;
  unsigned int sent = tst(out)->xmit_count;
  KT_EXPECT_EQ(t, skb_apply_bpf_redirect(skb), 0);
  tst_drain();
  KT_EXPECT_EQ(t, tst(out)->xmit_count, sent + 1);
  KT_EXPECT_EQ(t, tst(out)->last_head[0], 0x45);
  struct neighbour *n6 = neigh_lookup(ipv6_stub->nd_tbl, &gw6, out);
  KT_EXPECT_TRUE(t, n6 != nullptr);
  if (n6) neigh_release(n6);
  const __be32 any = 0;
  struct neighbour *n4 = neigh_lookup(&arp_tbl, &any, out);
  KT_EXPECT_TRUE(t, n4 == nullptr);
  if (n4) neigh_release(n4);
  tst_destroy(in);
  tst_destroy(out);
}

const struct ktest_case cases[] = {
    KTEST_CASE(adjust_head_limits),   KTEST_CASE(adjust_meta_and_tail),     KTEST_CASE(redirect_requests),
    KTEST_CASE(rxq_registration),     KTEST_CASE(generic_redirect_checks),  KTEST_CASE(invalid_verdict_warning),
    KTEST_CASE(context_rules),        KTEST_CASE(generic_run_drops_icmp),   KTEST_CASE(generic_run_reshapes),
    KTEST_CASE(tc_redirects),         KTEST_CASE(tc_redirect_neighbour),    KTEST_CASE(attachment_setup_references),
};

}  // namespace

KTEST_SUITE(xdp, cases);
