// "fq_codel" on an Ethernet test device with a hand-stepped CoDel clock:
// defaults and option checks through its dump, flows chosen by priority,
// new flows served before old ones, the overflow drop from the fattest
// flow, and CoDel dropping a flow that stayed past its target for an
// interval (marking ECN-capable packets instead).
#include "net/etherdevice.h"
#include "net/gen_stats.h"
#include "net/netlink.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "test_dev.h"
#include "nolvo/string.h"

namespace {

u32 fake_now;
u32 fake_clock() { return fake_now; }

// An IPv4 packet of `len` bytes with a valid header checksum.
struct skbuff *ipv4_packet(u32 len, u32 mark, u32 priority, u8 ecn) {
  struct skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  skb_reserve(skb, 32);
  u8 *h = (u8 *)skb_put(skb, len);
  memset(h, 0, len);
  skb_reset_network_header(skb);
  skb->protocol = __builtin_bswap16(0x0800);
  h[0] = 0x45;
  h[1] = ecn;
  h[2] = (u8)(len >> 8);
  h[3] = (u8)len;
  h[8] = 64;
  h[9] = 17;
  const u8 addrs[8] = {127, 0, 0, 1, 127, 0, 0, 2};
  memcpy(h + 12, addrs, 8);
  h[20] = (u8)(mark >> 8);  // source port: one flow per mark
  h[21] = (u8)mark;
  u32 sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (u32)(h[i] << 8 | h[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  h[10] = (u8)(~sum >> 8);
  h[11] = (u8)~sum;
  skb->mark = mark;
  skb->priority = priority;
  *(u32 *)skb->control_block = len;
  return skb;
}

bool ipv4_checksum_ok(struct skbuff *skb) {
  const u8 *h = skb_network_header(skb);
  u32 sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (u32)(h[i] << 8 | h[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

void free_list(struct skbuff *skb) {
  while (skb) {
    struct skbuff *next = skb->next;
    skb->next = nullptr;
    kfree_skb(skb);
    skb = next;
  }
}

// Options: pairs of (member, value).
struct opt_buf {
  u8 bytes[128];
  struct nlattr *nla() { return (struct nlattr *)bytes; }
};
void build_opts(opt_buf *b, const u32 (*pairs)[2], int n) {
  struct nlattr *outer = b->nla();
  outer->type = 2;
  u8 *p = b->bytes + NLA_HDRLEN;
  for (int i = 0; i < n; i++) {
    struct nlattr *a = (struct nlattr *)p;
    a->len = NLA_HDRLEN + 4;
    a->type = (u16)pairs[i][0];
    memcpy(p + NLA_HDRLEN, &pairs[i][1], 4);
    p += NLA_HDRLEN + 4;
  }
  outer->len = (u16)(p - b->bytes);
}

struct Qdisc *make(struct net_device *dev, const u32 (*pairs)[2], int n) {
  opt_buf b;
  build_opts(&b, pairs, n);
  struct Qdisc *q = qdisc_alloc(netdev_get_tx_queue(dev, 0), &fq_codel_qdisc_ops, nullptr);
  q->handle = 0x10000;
  q->parent = TC_H_ROOT;
  if (fq_codel_qdisc_ops.init(q, n ? b.nla() : nullptr, nullptr)) {
    qdisc_put(q);
    return nullptr;
  }
  return q;
}

void drop_qdisc(struct Qdisc *q) {
  rtnl_lock();
  qdisc_put(q);
  rtnl_unlock();
}

// The dumped option members.
bool dumped(struct Qdisc *q, u32 out[10]) {
  struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
  bool ok = fq_codel_qdisc_ops.dump(q, skb) > 0;
  memset(out, 0xFF, 10 * sizeof(u32));
  const struct nlattr *pos;
  int rem;
  nla_for_each_nested(pos, (struct nlattr *)skb->data, rem) if (pos->type < 10) memcpy(&out[pos->type], nla_data(pos), 4);
  kfree_skb(skb);
  return ok;
}

void t_options(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x12});
  KT_ASSERT_TRUE(t, dev);
  struct Qdisc *q = make(dev, nullptr, 0);
  KT_ASSERT_TRUE(t, q);
  u32 v[10];
  KT_ASSERT_TRUE(t, dumped(q, v));
  u32 frame = dev->mtu + dev->hard_header_len;
  // target, limit, interval, ecn, flows, quantum, ce threshold (absent), drop batch, memory
  const u32 defaults[10] = {0xFFFFFFFF, 4999, 10240, 99999, 1, 1024, frame, 0xFFFFFFFF, 64, 4194304};
  for (int i = 1; i < 10; i++)
    if (v[i] != defaults[i]) KT_FAIL(t, "member %d dumped %u, expected %u", i, v[i], defaults[i]);
  KT_EXPECT_TRUE(t, q->flags & TCQ_F_CAN_BYPASS);
  struct {
    u32 member, value;
    int err;
    u32 dumped;
  } rows[] = {
      {6, 100, 0, 256},       {6, (1u << 20) + 1, -EINVAL, 256}, {8, 0, 0, 1},
      {9, 0xF0000000u, 0, 1u << 31}, {5, 16, -EINVAL, 1024},     {2, 100, 0, 100},
      {1, 2000, 0, 1999},     {7, 1000, 0, 999},
  };
  for (auto &r : rows) {
    const u32 pair[1][2] = {{r.member, r.value}};
    opt_buf b;
    build_opts(&b, pair, 1);
    KT_EXPECT_EQ(t, fq_codel_qdisc_ops.change(q, b.nla(), nullptr), r.err);
    dumped(q, v);
    if (v[r.member] != r.dumped) KT_FAIL(t, "member %u set to %u dumps %u", r.member, r.value, v[r.member]);
  }
  KT_EXPECT_EQ(t, fq_codel_qdisc_ops.change(q, nullptr, nullptr), -EINVAL);
  drop_qdisc(q);
  // A flow count outside 1..65536 is refused at creation.
  const u32 zero_flows[1][2] = {{5, 0}}, many_flows[1][2] = {{5, 65537}};
  KT_EXPECT_TRUE(t, make(dev, zero_flows, 1) == nullptr);
  KT_EXPECT_TRUE(t, make(dev, many_flows, 1) == nullptr);
  unregister_netdev(dev);
}

unsigned long walked[4];
unsigned int walked_count;
int record_class(struct Qdisc *q, unsigned long cl, struct qdisc_walker *w) {
  if (walked_count < 4) walked[walked_count] = cl;
  walked_count++;
  return 0;
}

void t_flows_and_rounds(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x12});
  KT_ASSERT_TRUE(t, dev);
  const u32 opts[1][2] = {{6, 256}};
  struct Qdisc *q = make(dev, opts, 1);
  KT_ASSERT_TRUE(t, q);
  struct skbuff *to_free = nullptr;
  // Priority 1:3 names flow 2 (class 3); 1:5 flow 4.
  for (u32 i = 0; i < 3; i++) KT_EXPECT_EQ(t, q->enqueue(ipv4_packet(200, 10 + i, 0x10003, 0), q, &to_free), 0);
  struct qdisc_walker walk = {};
  walk.fn = record_class;
  walked_count = 0;
  fq_codel_qdisc_ops.class_ops->walk(q, &walk);
  KT_EXPECT_EQ(t, walk.count, 1024);
  KT_EXPECT_EQ(t, walked_count, 1u);
  KT_EXPECT_EQ(t, walked[0], 3ul);
  // The flow's class statistics: its three packets and 600 bytes, in the
  // nest and in the legacy record, and its record in both forms.
  struct gnet_dump d;
  struct skbuff *st = alloc_skb(512, GFP_KERNEL);
  KT_ASSERT_EQ(t, gnet_stats_start_copy_compat(st, 7, 3, 4, nullptr, &d, 9), 0);
  KT_EXPECT_EQ(t, fq_codel_qdisc_ops.class_ops->dump_stats(q, 3, &d), 0);
  KT_ASSERT_EQ(t, gnet_stats_finish_copy(&d), 0);
  const struct nlattr *nest = nla_find((const struct nlattr *)st->data, (int)st->len, 7);
  KT_ASSERT_TRUE(t, nest);
  const struct nlattr *qs = nla_find((const struct nlattr *)nla_data(nest), nla_len(nest), 3);
  KT_ASSERT_TRUE(t, qs && nla_len(qs) == 20);
  KT_EXPECT_EQ(t, ((const u32 *)nla_data(qs))[0], 3u);
  KT_EXPECT_EQ(t, ((const u32 *)nla_data(qs))[1], 600u);
  const struct nlattr *app = nla_find((const struct nlattr *)nla_data(nest), nla_len(nest), 4);
  KT_ASSERT_TRUE(t, app && nla_len(app) == 40);
  KT_EXPECT_EQ(t, *(const u32 *)nla_data(app), 1u);
  const struct nlattr *legacy = nla_find((const struct nlattr *)st->data, (int)st->len, 3);
  KT_ASSERT_TRUE(t, legacy && nla_len(legacy) == 36);
  KT_EXPECT_EQ(t, ((const struct tc_stats *)nla_data(legacy))->qlen, 3u);
  KT_EXPECT_EQ(t, ((const struct tc_stats *)nla_data(legacy))->backlog, 600u);
  const struct nlattr *x = nla_find((const struct nlattr *)st->data, (int)st->len, 4);
  KT_ASSERT_TRUE(t, x && nla_len(x) == 40);
  KT_EXPECT_EQ(t, *(const u32 *)nla_data(x), 1u);
  kfree_skb(st);
  // A flow arriving later is new and goes ahead of the flow that used up
  // its credit.
  struct skbuff *skb = q->dequeue(q);
  KT_ASSERT_TRUE(t, skb);
  KT_EXPECT_EQ(t, skb->mark, 10u);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, q->enqueue(ipv4_packet(200, 20, 0x10005, 0), q, &to_free), 0);
  const u32 order[] = {11, 20, 12};
  for (u32 m : order) {
    skb = q->dequeue(q);
    KT_ASSERT_TRUE(t, skb);
    KT_EXPECT_EQ(t, skb->mark, m);
    kfree_skb(skb);
  }
  KT_EXPECT_TRUE(t, q->dequeue(q) == nullptr);
  KT_EXPECT_EQ(t, q->q.qlen, 0u);
  KT_EXPECT_EQ(t, q->qstats.backlog, 0u);
  KT_EXPECT_TRUE(t, to_free == nullptr);
  drop_qdisc(q);
  unregister_netdev(dev);
}

void t_overflow(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x12});
  KT_ASSERT_TRUE(t, dev);
  // Past the packet limit of 10240 in one flow: 64 packets leave its head
  // and the sender hears of congestion.
  const u32 opts[1][2] = {{9, 1u << 31}};
  struct Qdisc *q = make(dev, opts, 1);
  KT_ASSERT_TRUE(t, q);
  struct skbuff *to_free = nullptr;
  int ret = 0;
  for (u32 i = 0; i < 10241; i++) ret = q->enqueue(ipv4_packet(60, i, 0x10001, 0), q, &to_free);
  KT_EXPECT_EQ(t, ret, NET_XMIT_CN);
  KT_EXPECT_EQ(t, q->q.qlen, 10241u - 64);
  KT_EXPECT_EQ(t, q->qstats.drops, 64u);
  KT_EXPECT_EQ(t, q->qstats.backlog, (10241u - 64) * 60);
  u32 freed = 0;
  for (struct skbuff *s = to_free; s; s = s->next) freed++;
  KT_EXPECT_EQ(t, freed, 64u);
  KT_EXPECT_EQ(t, to_free->mark, 63u);  // pushed in turn: the last head removed is first
  free_list(to_free);
  struct skbuff *skb = q->dequeue(q);
  KT_EXPECT_EQ(t, skb->mark, 64u);
  kfree_skb(skb);
  drop_qdisc(q);

  // Another flow's packet overflows: the fat flow loses packets until half
  // its bytes are gone, and the new packet is accepted.
  const u32 small[1][2] = {{2, 4}};
  q = make(dev, small, 1);
  KT_ASSERT_TRUE(t, q);
  to_free = nullptr;
  for (u32 i = 0; i < 4; i++) q->enqueue(ipv4_packet(100, i, 0x10001, 0), q, &to_free);
  KT_EXPECT_EQ(t, q->enqueue(ipv4_packet(100, 9, 0x10002, 0), q, &to_free), NET_XMIT_SUCCESS);
  KT_EXPECT_EQ(t, q->q.qlen, 3u);
  KT_EXPECT_EQ(t, q->qstats.drops, 2u);
  free_list(to_free);
  drop_qdisc(q);
  unregister_netdev(dev);
}

// CoDel on one flow of 1000-byte packets queued at time 0: the first
// packet past the target starts the interval; the next one, after the
// interval, is dropped, or marked CE when the packet is ECN-capable.
void t_codel(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x12});
  KT_ASSERT_TRUE(t, dev);
  u32 (*saved)(void) = codel_time_source;
  codel_time_source = fake_clock;
  struct {
    u8 ecn;
    u32 second_mark;
    u32 drops;
    u8 ecn_after;
  } rows[] = {{0, 2, 1, 0}, {2, 1, 0, 3}, {1, 1, 0, 3}, {3, 1, 0, 3}};
  for (auto &r : rows) {
    struct Qdisc *q = make(dev, nullptr, 0);
    KT_ASSERT_TRUE(t, q);
    fake_now = 0;
    struct skbuff *to_free = nullptr;
    for (u32 i = 0; i < 10; i++) q->enqueue(ipv4_packet(1000, i, 0x10001, r.ecn), q, &to_free);
    fake_now = 10000;  // about 10 ms: past the 5 ms target
    struct skbuff *skb = q->dequeue(q);
    KT_EXPECT_EQ(t, skb->mark, 0u);
    KT_EXPECT_EQ(t, q->qstats.drops, 0u);
    kfree_skb(skb);
    fake_now = 10000 + 97656 + 1;  // an interval later
    skb = q->dequeue(q);
    KT_ASSERT_TRUE(t, skb);
    KT_EXPECT_EQ(t, skb->mark, r.second_mark);
    KT_EXPECT_EQ(t, q->qstats.drops, r.drops);
    KT_EXPECT_EQ(t, skb_network_header(skb)[1] & 3, r.ecn_after);
    KT_EXPECT_TRUE(t, ipv4_checksum_ok(skb));
    KT_EXPECT_EQ(t, q->q.qlen, 10u - 2 - r.drops);
    kfree_skb(skb);
    // Still above the target: the next drop waits interval / sqrt(count).
    skb = q->dequeue(q);
    KT_EXPECT_EQ(t, q->qstats.drops, r.drops);
    kfree_skb(skb);
    fake_now += 97656 / 1 + 1;
    skb = q->dequeue(q);
    KT_EXPECT_TRUE(t, skb != nullptr);
    if (!r.ecn) KT_EXPECT_EQ(t, q->qstats.drops, 2u);
    kfree_skb(skb);
    drop_qdisc(q);
  }
  codel_time_source = saved;
  unregister_netdev(dev);
}

// An ECT(0) IPv4 packet as the transmit path hands it over: the frame from
// its Ethernet header, `tags` 802.1Q tags behind the addresses, the network
// header at the IP header.  With a CE threshold of 1 us a packet that waited
// is CE-marked when its protocol can be found behind the tags, 7 at most.
void t_ce_behind_vlan_tags(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x13});
  KT_ASSERT_TRUE(t, dev);
  u32 (*saved)(void) = codel_time_source;
  codel_time_source = fake_clock;
  struct {
    int tags;
    u8 ecn_after;
  } rows[] = {{0, 3}, {1, 3}, {7, 3}, {8, 2}};
  for (auto &r : rows) {
    const u32 opts[1][2] = {{7, 1}};
    struct Qdisc *q = make(dev, opts, 1);
    KT_ASSERT_TRUE(t, q);
    struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 64);
    u8 *f = (u8 *)skb_put(skb, 14 + 4 * r.tags + 40);
    memset(f, 0, 14 + 4 * r.tags + 40);
    skb_reset_mac_header(skb);
    for (int i = 0; i <= r.tags; i++) {
      f[12 + 4 * i] = i < r.tags ? 0x81 : 0x08;
      f[13 + 4 * i] = 0x00;
    }
    skb->protocol = __builtin_bswap16(r.tags ? 0x8100 : 0x0800);
    u8 *h = f + 14 + 4 * r.tags;
    skb_set_network_header(skb, (int)(h - skb->data));
    h[0] = 0x45;
    h[1] = 2;
    h[3] = 40;
    h[8] = 64;
    h[9] = 17;
    u32 sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (u32)(h[i] << 8 | h[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    h[10] = (u8)(~sum >> 8);
    h[11] = (u8)~sum;
    *(u32 *)skb->control_block = skb->len;
    fake_now = 0;
    struct skbuff *to_free = nullptr;
    KT_EXPECT_EQ(t, q->enqueue(skb, q, &to_free), 0);
    fake_now = 100;
    skb = q->dequeue(q);
    KT_ASSERT_TRUE(t, skb);
    KT_EXPECT_EQ(t, skb_network_header(skb)[1] & 3, r.ecn_after);
    KT_EXPECT_TRUE(t, ipv4_checksum_ok(skb));
    kfree_skb(skb);
    drop_qdisc(q);
  }
  codel_time_source = saved;
  unregister_netdev(dev);
}

// The kind's record through the statistics dumper (member 4 of the nest).
bool qdisc_xstats(struct Qdisc *q, u32 out[10]) {
  struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
  struct gnet_dump d;
  bool ok = !gnet_stats_start_copy(skb, 7, nullptr, &d, 9) && !fq_codel_qdisc_ops.dump_stats(q, &d) &&
            !gnet_stats_finish_copy(&d);
  const struct nlattr *nest = ok ? nla_find((const struct nlattr *)skb->data, (int)skb->len, 7) : nullptr;
  const struct nlattr *app = nest ? nla_find((const struct nlattr *)nla_data(nest), nla_len(nest), 4) : nullptr;
  ok = app && nla_len(app) == 40;
  if (ok) memcpy(out, nla_data(app), 40);
  kfree_skb(skb);
  return ok;
}

// A smaller limit drops at once down to it; past the memory limit the
// overflow counts its drops as over memory too.
void t_change_and_memory(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x14});
  KT_ASSERT_TRUE(t, dev);
  struct Qdisc *q = make(dev, nullptr, 0);
  KT_ASSERT_TRUE(t, q);
  struct skbuff *to_free = nullptr;
  for (u32 i = 0; i < 10; i++) q->enqueue(ipv4_packet(100, i, 0x10001, 0), q, &to_free);
  const u32 limit[1][2] = {{2, 4}};
  opt_buf b;
  build_opts(&b, limit, 1);
  rtnl_lock();
  KT_EXPECT_EQ(t, fq_codel_qdisc_ops.change(q, b.nla(), nullptr), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, q->q.qlen, 4u);
  KT_EXPECT_EQ(t, q->qstats.backlog, 400u);
  struct skbuff *skb = q->dequeue(q);
  KT_ASSERT_TRUE(t, skb);
  KT_EXPECT_EQ(t, skb->mark, 6u);
  kfree_skb(skb);
  drop_qdisc(q);

  skb = ipv4_packet(100, 0, 0x10001, 0);
  const u32 memory[1][2] = {{9, 2 * skb->true_size}};
  q = make(dev, memory, 1);
  KT_ASSERT_TRUE(t, q);
  KT_EXPECT_EQ(t, q->enqueue(skb, q, &to_free), NET_XMIT_SUCCESS);
  KT_EXPECT_EQ(t, q->enqueue(ipv4_packet(100, 1, 0x10001, 0), q, &to_free), NET_XMIT_SUCCESS);
  KT_EXPECT_EQ(t, q->enqueue(ipv4_packet(100, 2, 0x10001, 0), q, &to_free), NET_XMIT_CN);
  KT_EXPECT_EQ(t, q->q.qlen, 1u);
  u32 x[10];
  KT_ASSERT_TRUE(t, qdisc_xstats(q, x));
  KT_EXPECT_EQ(t, x[0], 0u);
  KT_EXPECT_EQ(t, x[2], 2u);  // drops over the limit
  KT_EXPECT_EQ(t, x[9], 2u);  // of them over memory
  KT_EXPECT_EQ(t, x[4], 1u);  // new flows
  KT_EXPECT_EQ(t, x[5], 1u);  // on the new list
  free_list(to_free);
  drop_qdisc(q);
  unregister_netdev(dev);
}

const struct ktest_case fq_codel_cases[] = {
    KTEST_CASE(t_options),
    KTEST_CASE(t_flows_and_rounds),
    KTEST_CASE(t_overflow),
    KTEST_CASE(t_codel),
    KTEST_CASE(t_ce_behind_vlan_tags),
    KTEST_CASE(t_change_and_memory),
};

}  // namespace

KTEST_SUITE(fq_codel, fq_codel_cases);
