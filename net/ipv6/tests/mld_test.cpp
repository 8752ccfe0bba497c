// Multicast listener discovery on a test device: the version 2 reports of
// a join (repeated robustness times) and of a leave, with their hop-by-hop
// Router Alert and checksum; the checks that turn queries away; the decoded
// response code and the clamped robustness of a version 2 query; version 1
// fallback after a 24-byte query and the version 1 report it answers with;
// another listener's version 1 report suppressing ours; a second user of a
// group unblocking a source; the initial reports after address detection;
// and the sources reported anew when a device comes back up.
#include "../../core/tests/dev_fixture.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/checksum.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/mcast6.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "../mcast_internal.h"

namespace {

using in6_addr_fixture::a6;

// ---- the frames the device sends ----

constexpr unsigned int MAX_SEEN = 32, SEEN_BYTES = 256;
struct seen_packet {
  unsigned int len;
  u8 bytes[SEEN_BYTES];  // from the IPv6 header on
};
seen_packet seen[MAX_SEEN];
unsigned int seen_count;
spinlock_t seen_lock;
struct net_device *watched;

int tap_receive(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *, struct net_device *) {
  if (dev == watched && skb->len > 14) {
    const u8 *p = skb->data;
    unsigned int len = skb->len;
    if (p[12] == 0x86 && p[13] == 0xdd) {
      p += 14;
      len -= 14;
    }
    spin_lock_bh(&seen_lock);
    if (seen_count < MAX_SEEN && (p[0] >> 4) == 6) {
      seen[seen_count].len = len < SEEN_BYTES ? len : SEEN_BYTES;
      memcpy(seen[seen_count].bytes, p, seen[seen_count].len);
      seen_count++;
    }
    spin_unlock_bh(&seen_lock);
  }
  kfree_skb(skb);
  return 0;
}

struct rx_protocol_handler tap;

void watch(struct net_device *dev) {
  spin_lock_init(&seen_lock);
  seen_count = 0;
  watched = dev;
  tap = {};
  tap.proto_type = eth_proto(ETH_P_ALL);
  tap.receive_fn = tap_receive;
  dev_add_pack(&tap);
}
void unwatch() {
  dev_remove_pack(&tap);
  watched = nullptr;
}

u16 be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

// The ICMPv6 message of a captured packet with the hop-by-hop header, or null.
const u8 *mld_message(const seen_packet &p) {
  if (p.len < 48 + 8 || p.bytes[6] != 0) return nullptr;
  return p.bytes + 48;
}

// Index of the first captured packet from `from` on with a version 2 record
// (type, group), or -1; waits up to 20 s for it.
int wait_v2_record(unsigned int from, u8 rtype, const struct in6_addr &group, u16 *nsrcs = nullptr) {
  for (unsigned long end_at = jiffies + 20 * 100; time_before(jiffies, end_at);) {
    spin_lock_bh(&seen_lock);
    unsigned int n = seen_count;
    spin_unlock_bh(&seen_lock);
    for (unsigned int i = from; i < n; i++) {
      const u8 *m = mld_message(seen[i]);
      if (!m || m[0] != 143) continue;
      unsigned int ngrec = be16(m + 6), off = 8;
      const u8 *end = seen[i].bytes + seen[i].len;
      for (unsigned int r = 0; r < ngrec && m + off + 20 <= end; r++) {
        const u8 *rec = m + off;
        if (rec[0] == rtype && !memcmp(rec + 4, &group, 16)) {
          if (nsrcs) *nsrcs = be16(rec + 2);
          return (int)i;
        }
        off += 20 + 16u * be16(rec + 2);
      }
    }
    msleep(10);
  }
  return -1;
}

// Index of the first captured version 1 message of a type for group from `from` on, or -1 (waits up to 20 s).
int wait_v1(unsigned int from, u8 type, const struct in6_addr &group) {
  for (unsigned long end_at = jiffies + 20 * 100; time_before(jiffies, end_at);) {
    spin_lock_bh(&seen_lock);
    unsigned int n = seen_count;
    spin_unlock_bh(&seen_lock);
    for (unsigned int i = from; i < n; i++) {
      const u8 *m = mld_message(seen[i]);
      if (m && m[0] == type && !memcmp(m + 8, &group, 16)) return (int)i;
    }
    msleep(10);
  }
  return -1;
}

bool checksum_ok(const seen_packet &p) {
  unsigned int mlen = be16(p.bytes + 4) - 8;
  if (48 + mlen > p.len) return false;
  __wsum sum = csum_partial(p.bytes + 48, (int)mlen, 0);
  return csum_ipv6_magic(p.bytes + 8, p.bytes + 24, mlen, 58, sum) == 0;
}

// ---- queries handed to the receive side ----

struct query {
  struct in6_addr src;
  u8 hop_limit;
  bool router_alert;
  unsigned int len;  // 24 (version 1), 26 (neither), 28+ (version 2)
  struct in6_addr group;
  u16 mrc;
  u8 qrv, qqic;
  u16 nsrcs;
};

struct skbuff *query_skb(struct net_device *dev, const query &q, u8 type = 130) {
  struct skbuff *skb = alloc_skb(64 + 40 + q.len + 16u * q.nsrcs, GFP_KERNEL);
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  u8 *h = (u8 *)skb_put(skb, 40);
  memset(h, 0, 40);
  h[0] = 0x60;
  unsigned int plen = q.len + 16u * q.nsrcs;
  h[4] = (u8)(plen >> 8);
  h[5] = (u8)plen;
  h[6] = 58;
  h[7] = q.hop_limit;
  memcpy(h + 8, &q.src, 16);
  memcpy(h + 24, &in6addr_linklocal_allnodes, 16);
  u8 *m = (u8 *)skb_put(skb, plen);
  memset(m, 0, plen);
  m[0] = type;
  m[4] = (u8)(q.mrc >> 8);
  m[5] = (u8)q.mrc;
  memcpy(m + 8, &q.group, 16);
  if (q.len >= 28) {
    m[24] = q.qrv;
    m[25] = q.qqic;
    m[26] = (u8)(q.nsrcs >> 8);
    m[27] = (u8)q.nsrcs;
  }
  __skb_pull(skb, 40);
  skb->dev = dev;
  skb->pkttype = PACKET_MULTICAST;
  auto *cb = (struct ipv6_skb_cb *)skb->control_block;
  memset(cb, 0, sizeof(*cb));
  if (q.router_alert) cb->flags = IP6SKB_ROUTERALERT;
  return skb;
}

int hand_query(struct net_device *dev, const query &q) {
  struct skbuff *skb = query_skb(dev, q);
  local_bh_disable();
  int rc = mld_query_receive(skb);
  local_bh_enable();
  kfree_skb(skb);
  return rc;
}

constexpr struct in6_addr GROUP = {{{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}}};
constexpr struct in6_addr ROUTER_LL = {{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99}}};

struct net_device *device() { return ip6_dev_fixture::up_device(a6(0xfd00, 0, 0, 0, 1)); }

void t_join_leave_reports(struct ktest *t) {
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct inet6_device *idev = __in6_dev_get(dev);
  watch(dev);
  unsigned int start = seen_count;
  rtnl_lock();
  KT_EXPECT_EQ(t, ipv6_dev_mc_inc(dev, &GROUP), 0);
  rtnl_unlock();
  // The join: a change-to-exclude record with no sources, sent robustness (2) times.
  u16 nsrcs = 99;
  int first = wait_v2_record(start, 4, GROUP, &nsrcs);
  KT_ASSERT_TRUE(t, first >= 0);
  KT_EXPECT_EQ(t, nsrcs, 0u);
  const seen_packet &p = seen[first];
  KT_EXPECT_EQ(t, p.bytes[6], 0u);  // a hop-by-hop header follows the IPv6 header
  KT_EXPECT_EQ(t, p.bytes[7], 1u);  // hop limit 1
  const u8 hbh[8] = {58, 0, 5, 2, 0, 0, 1, 0};
  KT_EXPECT_EQ(t, memcmp(p.bytes + 40, hbh, 8), 0);
  const u8 all_mld_routers[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16};
  KT_EXPECT_EQ(t, memcmp(p.bytes + 24, all_mld_routers, 16), 0);
  KT_EXPECT_TRUE(t, checksum_ok(p));
  KT_EXPECT_TRUE(t, wait_v2_record((unsigned int)first + 1, 4, GROUP) > first);
  // The leave: a change-to-include record with no sources, also twice.
  unsigned int before_leave = seen_count;
  rtnl_lock();
  KT_EXPECT_EQ(t, ipv6_dev_mc_dec(dev, &GROUP), 0);
  rtnl_unlock();
  int leave = wait_v2_record(before_leave, 3, GROUP, &nsrcs);
  KT_ASSERT_TRUE(t, leave >= 0);
  KT_EXPECT_EQ(t, nsrcs, 0u);
  KT_EXPECT_TRUE(t, wait_v2_record((unsigned int)leave + 1, 3, GROUP) > leave);
  // Both sends done, the deleted record goes.
  for (int i = 0; i < 3000 && (idev->mc.tomb_list || timer_pending(&idev->mc.ifc_timer)); i++) msleep(10);
  KT_EXPECT_TRUE(t, idev->mc.tomb_list == nullptr);
  unwatch();
  dev_test::tst_destroy(dev);
}

void t_query_checks(struct ktest *t) {
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct inet6_device *idev = __in6_dev_get(dev);
  const struct in6_addr global = a6(0x2001, 0xdb8, 0, 0, 1), any = {};
  struct {
    query q;
    int rc;
  } rows[] = {
      {{global, 1, true, 28, any, 1000, 2, 125, 0}, -EINVAL},        // not from a link-local address
      {{ROUTER_LL, 2, true, 28, any, 1000, 2, 125, 0}, -EINVAL},     // hop limit 2
      {{ROUTER_LL, 1, false, 28, any, 1000, 2, 125, 0}, -EINVAL},    // no Router Alert
      {{ROUTER_LL, 1, true, 28, global, 1000, 2, 125, 0}, -EINVAL},  // a unicast group
      {{ROUTER_LL, 1, true, 26, any, 1000, 0, 0, 0}, -EINVAL},       // neither version's length
      {{ROUTER_LL, 1, true, 28, any, 1000, 2, 125, 1}, -EINVAL},     // a general query with a source
  };
  for (auto &r : rows) KT_EXPECT_EQ(t, hand_query(dev, r.q), r.rc);
  KT_EXPECT_FALSE(t, timer_pending(&idev->mc.gq_timer));
  // Forced to version 2, a version 1 query is ignored.
  idev->cnf.force_mld_version = 2;
  KT_EXPECT_EQ(t, hand_query(dev, {ROUTER_LL, 1, true, 24, any, 1000, 0, 0, 0}), -EINVAL);
  idev->cnf.force_mld_version = 0;
  KT_EXPECT_FALSE(t, mld_in_v1_mode(idev));

  // A version 2 general query: code 0x8000 is 32768 ms, robustness 1 is raised to 2, QQIC 125 is 125 s.
  KT_EXPECT_EQ(t, hand_query(dev, {ROUTER_LL, 1, true, 28, any, 0x8000, 1, 125, 0}), 0);
  unsigned long max = __msecs_to_jiffies(32768);
  KT_EXPECT_EQ(t, idev->mc.qri, max);
  KT_EXPECT_EQ(t, idev->mc.maxdelay, max);
  KT_EXPECT_EQ(t, (unsigned long)idev->mc.robustness, 2ul);
  KT_EXPECT_EQ(t, idev->mc.qi, 12500ul);
  KT_EXPECT_EQ(t, (unsigned int)idev->mc.gq_running, 1u);
  KT_EXPECT_TRUE(t, timer_pending(&idev->mc.gq_timer));
  KT_EXPECT_TRUE(t, (long)(idev->mc.gq_timer.expires - jiffies) <= (long)(max + 2));
  // Code 0: no response interval, but a delay of at least one tick.
  KT_EXPECT_EQ(t, hand_query(dev, {ROUTER_LL, 1, true, 28, any, 0, 2, 125, 0}), 0);
  KT_EXPECT_EQ(t, idev->mc.qri, 0ul);
  KT_EXPECT_EQ(t, idev->mc.maxdelay, 1ul);
  dev_test::tst_destroy(dev);
}

void t_version1_fallback(struct ktest *t) {
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct inet6_device *idev = __in6_dev_get(dev);
  const struct in6_addr any = {};
  rtnl_lock();
  KT_EXPECT_EQ(t, ipv6_dev_mc_inc(dev, &GROUP), 0);
  rtnl_unlock();
  // A 24-byte query: version 1 for robustness x query interval + response interval (260 s).
  unsigned long before = jiffies;
  KT_EXPECT_EQ(t, hand_query(dev, {ROUTER_LL, 1, true, 24, any, 10000, 0, 0, 0}), 0);
  KT_EXPECT_TRUE(t, mld_in_v1_mode(idev));
  long span = (long)(idev->mc.v1_seen - before);
  KT_EXPECT_TRUE(t, span >= 26000 && span <= 26000 + (long)(jiffies - before));
  KT_EXPECT_FALSE(t, timer_pending(&idev->mc.ifc_timer));
  KT_EXPECT_TRUE(t, idev->mc.tomb_list == nullptr);

  // Meanwhile a 28-byte group query is answered the version 1 way: a type 131 report to the group.
  watch(dev);
  KT_EXPECT_EQ(t, hand_query(dev, {ROUTER_LL, 1, true, 28, GROUP, 10, 1, 0, 0}), 0);
  KT_EXPECT_EQ(t, (unsigned long)idev->mc.robustness, 2ul);  // the version 2 fields were not read
  int rep = wait_v1(0, 131, GROUP);
  KT_ASSERT_TRUE(t, rep >= 0);
  KT_EXPECT_TRUE(t, checksum_ok(seen[rep]));
  KT_EXPECT_EQ(t, memcmp(seen[rep].bytes + 24, &GROUP, 16), 0);
  KT_EXPECT_EQ(t, seen[rep].bytes[7], 1u);

  // Another listener's report cancels ours, but only when it came to the group, not to this host alone.
  KT_EXPECT_EQ(t, hand_query(dev, {ROUTER_LL, 1, true, 24, GROUP, 30000, 0, 0, 0}), 0);
  struct mld_group *mc = idev->mc.list;
  while (mc && !ipv6_addr_equal(&mc->addr, &GROUP)) mc = mc->next;
  KT_ASSERT_TRUE(t, mc != nullptr);
  KT_EXPECT_TRUE(t, (mc->flags & MAF_TIMER_RUNNING) != 0);
  struct skbuff *other = query_skb(dev, {ROUTER_LL, 1, false, 24, GROUP, 0, 0, 0, 0}, 131);
  other->pkttype = PACKET_HOST;
  local_bh_disable();
  KT_EXPECT_EQ(t, mld_report_receive(other), 0);
  local_bh_enable();
  kfree_skb(other);
  KT_EXPECT_TRUE(t, (mc->flags & MAF_TIMER_RUNNING) != 0);
  other = query_skb(dev, {ROUTER_LL, 1, false, 24, GROUP, 0, 0, 0, 0}, 131);
  local_bh_disable();
  KT_EXPECT_EQ(t, mld_report_receive(other), 0);
  local_bh_enable();
  kfree_skb(other);
  KT_EXPECT_EQ(t, mc->flags & (MAF_TIMER_RUNNING | MAF_LAST_REPORTER), 0u);
  KT_EXPECT_FALSE(t, timer_pending(&mc->timer));

  // Leaving in version 1 after another host reported last sends no done message.
  unsigned int mark = seen_count;
  rtnl_lock();
  KT_EXPECT_EQ(t, ipv6_dev_mc_dec(dev, &GROUP), 0);
  rtnl_unlock();
  msleep(50);
  bool done_sent = false;
  for (unsigned int i = mark; i < seen_count; i++) {
    const u8 *m = mld_message(seen[i]);
    if (m && m[0] == 132) done_sent = true;
  }
  KT_EXPECT_FALSE(t, done_sent);
  unwatch();
  dev_test::tst_destroy(dev);
}

// The device's link-local address has passed detection and no report is pending.
void wait_quiet(struct net_device *dev) {
  struct inet6_device *idev = __in6_dev_get(dev);
  struct in6_addr ll;
  for (int i = 0; i < 1000 && ipv6_link_local_lookup(dev, &ll, IFA6_F_TENTATIVE); i++) msleep(10);
  for (int i = 0; i < 3000 && (timer_pending(&idev->mc.dad_timer) || timer_pending(&idev->mc.ifc_timer)); i++)
    msleep(10);
}

// A second user of a group without sources takes a source out of the exclude list the first user
// kept: the change goes out as an allow-new-sources record naming it.
void t_second_user_unblocks(struct ktest *t) {
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct inet6_device *idev = __in6_dev_get(dev);
  const struct in6_addr source = a6(0x2001, 0xdb8, 0, 0, 0x55);
  watch(dev);
  rtnl_lock();
  KT_EXPECT_EQ(t, ipv6_dev_group_add(dev, &GROUP, MCAST_EXCLUDE), 0);
  KT_EXPECT_EQ(t, mld_group_sources_add(idev, &GROUP, MCAST_EXCLUDE, 1, &source, true), 0);
  rtnl_unlock();
  // The join's change to exclude mode is reported in full first (while it is, no source is listed).
  wait_quiet(dev);
  unsigned int mark = seen_count;
  rtnl_lock();
  KT_EXPECT_EQ(t, ipv6_dev_group_add(dev, &GROUP, MCAST_EXCLUDE), 0);
  rtnl_unlock();
  u16 nsrcs = 0;
  int allow = wait_v2_record(mark, 5, GROUP, &nsrcs);
  KT_EXPECT_TRUE(t, allow >= 0);
  KT_EXPECT_EQ(t, nsrcs, 1u);
  rtnl_lock();
  ipv6_dev_group_release(idev, &GROUP);
  ipv6_dev_group_release(idev, &GROUP);
  rtnl_unlock();
  unwatch();
  dev_test::tst_destroy(dev);
}

// Each completed address detection starts robustness initial reports anew, in version 2 only.
void t_initial_reports(struct ktest *t) {
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct inet6_device *idev = __in6_dev_get(dev);
  watch(dev);
  rtnl_lock();
  KT_EXPECT_EQ(t, ipv6_dev_mc_inc(dev, &GROUP), 0);
  rtnl_unlock();
  wait_quiet(dev);
  KT_EXPECT_EQ(t, (unsigned int)idev->mc.dad_count, 0u);
  unsigned int mark = seen_count;
  rtnl_lock();
  ipv6_mc_dad_done(idev);
  rtnl_unlock();
  int first = wait_v2_record(mark, 4, GROUP);
  KT_EXPECT_TRUE(t, first >= 0);
  if (first >= 0) KT_EXPECT_TRUE(t, wait_v2_record((unsigned int)first + 1, 4, GROUP) > first);
  // Forced to version 1: no version 2 report.
  for (int i = 0; i < 3000 && timer_pending(&idev->mc.dad_timer); i++) msleep(10);
  idev->cnf.force_mld_version = 1;
  mark = seen_count;
  rtnl_lock();
  ipv6_mc_dad_done(idev);
  rtnl_unlock();
  msleep(50);
  bool v2 = false;
  for (unsigned int i = mark; i < seen_count; i++) {
    const u8 *m = mld_message(seen[i]);
    if (m && m[0] == 143) v2 = true;
  }
  KT_EXPECT_FALSE(t, v2);
  idev->cnf.force_mld_version = 0;
  rtnl_lock();
  ipv6_dev_mc_dec(dev, &GROUP);
  rtnl_unlock();
  unwatch();
  dev_test::tst_destroy(dev);
}

// A device that goes down and comes back up reports the sources of its include-mode group anew
// (the record its going down kept is taken back): two state-change allow records besides the two
// initial reports after address detection.
void t_down_up_reports(struct ktest *t) {
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct inet6_device *idev = __in6_dev_get(dev);
  const struct in6_addr source = a6(0x2001, 0xdb8, 0, 0, 0x66);
  rtnl_lock();
  KT_EXPECT_EQ(t, ipv6_dev_group_add(dev, &GROUP, MCAST_INCLUDE), 0);
  KT_EXPECT_EQ(t, mld_group_sources_add(idev, &GROUP, MCAST_INCLUDE, 1, &source, true), 0);
  rtnl_unlock();
  wait_quiet(dev);
  rtnl_lock();
  dev_close(dev);
  rtnl_unlock();
  watch(dev);
  KT_ASSERT_EQ(t, dev_test::tst_open(dev), 0);
  wait_quiet(dev);
  // Every captured report's allow records for the group, each naming the source.
  unsigned int allows = 0;
  spin_lock_bh(&seen_lock);
  unsigned int n = seen_count;
  spin_unlock_bh(&seen_lock);
  for (unsigned int i = 0; i < n; i++) {
    const u8 *m = mld_message(seen[i]);
    if (!m || m[0] != 143) continue;
    const u8 *end = seen[i].bytes + seen[i].len;
    unsigned int off = 8;
    for (unsigned int r = 0; r < be16(m + 6) && m + off + 20 <= end; r++) {
      const u8 *rec = m + off;
      if (rec[0] == 5 && !memcmp(rec + 4, &GROUP, 16)) {
        allows++;
        KT_EXPECT_TRUE(t, be16(rec + 2) == 1 && m + off + 36 <= end && !memcmp(rec + 20, &source, 16));
      }
      off += 20 + 16u * be16(rec + 2);
    }
  }
  KT_EXPECT_EQ(t, allows, 4u);
  rtnl_lock();
  ipv6_dev_group_release(idev, &GROUP);
  rtnl_unlock();
  unwatch();
  dev_test::tst_destroy(dev);
}

// A report counts as sent (its type's output counter) only when the
// device took it; one the driver dropped does not.
void t_sent_counters(struct ktest *t) {
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct inet6_device *idev = __in6_dev_get(dev);
  struct ipv6_netns_state *s = ipv6_net(&init_net);
  constexpr unsigned int V1_REPORT_OUT = 256 + 131;
  const struct {
    dev_test::tst_mode mode;
    unsigned long counted;
  } rows[] = {{dev_test::tst_mode::record, 1}, {dev_test::tst_mode::drop, 0}};
  dev_test::tst(dev)->keep_listener_messages = true;
  for (const auto &c : rows) {
    dev_test::tst(dev)->mode = c.mode;
    unsigned long ns_type = s->mib.icmpv6msg[V1_REPORT_OUT], dev_type = idev->stats.icmpv6msg[V1_REPORT_OUT];
    mld_v1_send(&GROUP, dev, 131);
    dev_test::tst_drain();
    KT_EXPECT_EQ(t, s->mib.icmpv6msg[V1_REPORT_OUT] - ns_type, c.counted);
    KT_EXPECT_EQ(t, idev->stats.icmpv6msg[V1_REPORT_OUT] - dev_type, c.counted);
  }
  dev_test::tst(dev)->mode = dev_test::tst_mode::record;
  dev_test::tst(dev)->keep_listener_messages = false;
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_join_leave_reports),
    KTEST_CASE(t_query_checks),
    KTEST_CASE(t_version1_fallback),
    KTEST_CASE(t_second_user_unblocks),
    KTEST_CASE(t_initial_reports),
    KTEST_CASE(t_down_up_reports),
    KTEST_CASE(t_sent_counters),
};

} // namespace

KTEST_SUITE(mld, cases);
