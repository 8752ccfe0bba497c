// Bridge multicast snooping: the IGMP check on a table of good and broken
// packets; IGMPv2/v3 and MLDv1/v2 reports received on ports making group
// traffic reach member and router ports only; leaves, fast leave and
// timeouts (timers driven by hand) taking members away; router ports and
// their modes; multicast-to-unicast members; the group limit; counters,
// settings and the querier test; the bridge's own queries (captured on a
// port) and received queries electing a querier; IGMPv3 source records
// changing members' source lists, and forwarding by source.
#include "br_fixture.h"
#include "../../ipv4/tests/ipv4_fixture.h"
#include "../../ipv6/tests/ip6_dev_fixture.h"
#include "../../ipv4/af_inet_internal.h"
#include "net/checksum.h"
#include "net/igmp.h"
#include "net/route.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

using br_test::rig;

const u8 HOST_A[ETH_ALEN] = {0x02, 0xaa, 0, 0, 0, 1};
const u8 HOST_B[ETH_ALEN] = {0x02, 0xbb, 0, 0, 0, 2};
const u8 HOST_C[ETH_ALEN] = {0x02, 0xcc, 0, 0, 0, 3};

constexpr u32 ip4(u8 a, u8 b, u8 c, u8 d) { return (u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d; }
constexpr u32 G1 = ip4(239, 1, 1, 1), G2 = ip4(239, 2, 2, 2), ALL_HOSTS = ip4(224, 0, 0, 1);
constexpr u32 SRC_A = ip4(10, 0, 0, 1);

void put16(u8 *p, unsigned int v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}
void put32(u8 *p, u32 v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}

// A frame under construction: Ethernet header, then the network packet.
struct frame {
  u8 b[400];
  unsigned int len;
};

void eth_for_ip4(struct frame *f, u32 dst, const u8 *src_mac) {
  const u8 d[ETH_ALEN] = {0x01, 0x00, 0x5e, (u8)((dst >> 16) & 0x7f), (u8)(dst >> 8), (u8)dst};
  memcpy(f->b, d, ETH_ALEN);
  memcpy(f->b + 6, src_mac, ETH_ALEN);
  put16(f->b + 12, 0x0800);
}

// How an IGMP packet is spoiled.
enum spoil : unsigned int {
  SPOIL_NONE = 0,
  SPOIL_IP_CSUM = 1,
  SPOIL_IGMP_CSUM = 2,
  SPOIL_VERSION = 4,
  SPOIL_IHL = 8,
  SPOIL_TOTLEN_LONG = 16,
  SPOIL_NO_RA = 32,
  SPOIL_TTL = 64,
  SPOIL_PAD = 128,  // Ethernet padding behind the packet
};

// An IPv4 packet of protocol proto carrying msg (mlen bytes): a 24-byte
// header with the router alert option, TTL 1.
void ip4_packet(struct frame *f, u32 src, u32 dst, u8 proto, const u8 *msg, unsigned int mlen, unsigned int how,
                const u8 *src_mac = HOST_A) {
  memset(f, 0, sizeof(*f));
  eth_for_ip4(f, dst, src_mac);
  u8 *ip = f->b + ETH_HLEN;
  unsigned int hlen = (how & SPOIL_NO_RA) ? 20 : 24;
  ip[0] = (u8)(0x40 | hlen / 4);
  ip[1] = 0xc0;
  put16(ip + 2, hlen + mlen);
  ip[8] = (how & SPOIL_TTL) ? 64 : 1;
  ip[9] = proto;
  put32(ip + 12, src);
  put32(ip + 16, dst);
  if (hlen == 24) {
    ip[20] = 0x94;
    ip[21] = 0x04;
  }
  memcpy(ip + hlen, msg, mlen);
  if (proto == 2) {
    u16 sum = csum_fold(csum_partial(ip + hlen, (int)mlen, 0));
    memcpy(ip + hlen + 2, &sum, 2);
    if (how & SPOIL_IGMP_CSUM) ip[hlen + 2] ^= 0x10;
  }
  if (how & SPOIL_TOTLEN_LONG) put16(ip + 2, hlen + mlen + 40);
  ip_send_check((struct ipv4_header *)ip);
  if (how & SPOIL_IP_CSUM) ip[10] ^= 0x01;
  if (how & SPOIL_VERSION) ip[0] = (u8)(0x60 | (ip[0] & 0xf));
  if (how & SPOIL_IHL) ip[0] = 0x44;
  f->len = ETH_HLEN + hlen + mlen + ((how & SPOIL_PAD) ? 18 : 0);
}

// An IGMP message of mlen bytes (8 or more): type, code, group; the rest zero.
void igmp(struct frame *f, u8 type, u8 code, u32 group, u32 dst, unsigned int how = SPOIL_NONE,
          unsigned int mlen = 8, const u8 *src_mac = HOST_A) {
  u8 msg[64] = {};
  msg[0] = type;
  msg[1] = code;
  put32(msg + 4, group);
  ip4_packet(f, SRC_A, dst, 2, msg, mlen, how, src_mac);
}

// An IGMPv3 report with records {type, group, sources}.
struct v3rec {
  u8 type;
  u32 group;
  unsigned int nsrcs;
};
void igmp_v3_report(struct frame *f, const v3rec *recs, unsigned int n, unsigned int cut = 0,
                    const u8 *src_mac = HOST_A) {
  u8 msg[200] = {};
  msg[0] = IGMPV3_HOST_MEMBERSHIP_REPORT;
  put16(msg + 6, n);
  unsigned int pos = 8;
  for (unsigned int i = 0; i < n; i++) {
    msg[pos] = recs[i].type;
    put16(msg + pos + 2, recs[i].nsrcs);
    put32(msg + pos + 4, recs[i].group);
    pos += 8;
    for (unsigned int s = 0; s < recs[i].nsrcs; s++, pos += 4) put32(msg + pos, ip4(10, 9, 9, (u8)(s + 1)));
  }
  ip4_packet(f, SRC_A, ip4(224, 0, 0, 22), 2, msg, pos - cut, SPOIL_NONE, src_mac);
}

// A UDP-like data packet to group.
void data4(struct frame *f, u32 group, const u8 *src_mac = HOST_C) {
  u8 payload[16] = {0x12, 0x34, 0x56, 0x78, 0, 16};
  ip4_packet(f, ip4(10, 0, 0, 9), group, 17, payload, sizeof(payload), SPOIL_NO_RA, src_mac);
}

// ---- IPv6 ----

struct in6 {
  u8 a[16];
};
in6 group6(u16 first, u16 last) {
  in6 g = {};
  put16(g.a, first);
  put16(g.a + 14, last);
  return g;
}
const in6 LL_SRC = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}};

// An IPv6 packet to dst with a hop-by-hop header (router alert) before
// ICMPv6 msg when hbh, else msg straight after the header as next header nh.
void ip6_packet(struct frame *f, const in6 &dst, const u8 *msg, unsigned int mlen, bool hbh, u8 nh, bool bad_csum,
                const u8 *src_mac = HOST_B) {
  memset(f, 0, sizeof(*f));
  const u8 d[ETH_ALEN] = {0x33, 0x33, dst.a[12], dst.a[13], dst.a[14], dst.a[15]};
  memcpy(f->b, d, ETH_ALEN);
  memcpy(f->b + 6, src_mac, ETH_ALEN);
  put16(f->b + 12, 0x86dd);
  u8 *ip = f->b + ETH_HLEN;
  ip[0] = 0x60;
  unsigned int ext = hbh ? 8 : 0;
  put16(ip + 4, ext + mlen);
  ip[6] = hbh ? 0 : nh;
  ip[7] = 1;
  memcpy(ip + 8, LL_SRC.a, 16);
  memcpy(ip + 24, dst.a, 16);
  u8 *p = ip + 40;
  if (hbh) {
    const u8 h[8] = {nh, 0, 5, 2, 0, 0, 1, 0};
    memcpy(p, h, 8);
    p += 8;
  }
  memcpy(p, msg, mlen);
  if (nh == 58) {
    u32 s = csum_partial(p, (int)mlen, 0);
    u16 sum = csum_ipv6_magic(ip + 8, ip + 24, mlen, 58, s);
    memcpy(p + 2, &sum, 2);
    if (bad_csum) p[2] ^= 0x10;
  }
  f->len = ETH_HLEN + 40 + ext + mlen;
}

void mld(struct frame *f, u8 type, const in6 &group, const in6 &dst, bool bad_csum = false) {
  u8 msg[24] = {};
  msg[0] = type;
  memcpy(msg + 8, group.a, 16);
  ip6_packet(f, dst, msg, 24, true, 58, bad_csum);
}

// An MLDv2 report with one record of type t for group, no sources.
void mld_v2_report(struct frame *f, u8 t, const in6 &group) {
  u8 msg[28] = {};
  msg[0] = 143;
  put16(msg + 6, 1);
  msg[8] = t;
  memcpy(msg + 12, group.a, 16);
  ip6_packet(f, group6(0xff02, 0x16), msg, 28, true, 58, false);
}

void data6(struct frame *f, const in6 &group) {
  u8 payload[16] = {0x12, 0x34, 0x56, 0x78, 0, 16};
  ip6_packet(f, group, payload, sizeof(payload), false, 17, false, HOST_C);
}

// ---- rig ----

// The own-query timers of the bridge and its ports are stopped after every
// injected frame unless a case looks at the queries themselves, so that no
// general query leaves a port in the middle of a count.
bool keep_queries = false;

void quiet(struct rig *r) {
  del_timer(&r->br->mcast.ip4_own_query.timer);
  del_timer(&r->br->mcast.ip6_own_query.timer);
  for (unsigned int i = 0; i < r->nports; i++) {
    struct br_port *p = br_test::rig_port(r, i);
    del_timer(&p->mcast.ip4_own_query.timer);
    del_timer(&p->mcast.ip6_own_query.timer);
  }
}

void inject(struct rig *r, unsigned int i, const struct frame *f) {
  struct net_device *dev = r->port_dev[i];
  struct skbuff *skb = dev_test::tst_frame(dev, 0, f->len);
  if (!skb) return;
  memcpy(skb->data, f->b, f->len);
  skb->protocol = eth_type_trans(skb, dev);
  local_bh_disable();
  netif_receive_skb(skb);
  if (!keep_queries) quiet(r);
  local_bh_enable();
}

struct sent {
  unsigned int port[br_test::MAX_PORTS];
  u64 host;
};
void snapshot(struct rig *r, struct sent *s) {
  for (unsigned int i = 0; i < r->nports; i++) s->port[i] = br_test::rig_sent(r, i);
  s->host = r->br->stats->rx_packets;
}
// Which ports (bit i) sent something since s, and whether the host got it.
unsigned int reached(struct rig *r, const struct sent *s, bool *host = nullptr) {
  unsigned int mask = 0;
  for (unsigned int i = 0; i < r->nports; i++)
    if (br_test::rig_sent(r, i) != s->port[i]) mask |= 1u << i;
  if (host) *host = r->br->stats->rx_packets != s->host;
  return mask;
}
// Injects f on port i and reports where it went.
unsigned int deliver(struct rig *r, unsigned int i, const struct frame *f, bool *host = nullptr) {
  struct sent s;
  snapshot(r, &s);
  inject(r, i, f);
  return reached(r, &s, host);
}

// Without `ipv6` the bridge device has no IPv6: its own listener reports,
// sent some ticks after it comes up (later still on a loaded host), would
// join groups of their own to the table a case fills.
bool make(struct rig *r, const char *name, unsigned int n, bool ipv6 = true) {
  if (!br_test::rig_make(r, name, n, ipv6)) return false;
  rtnl_lock();
  if (!ipv6) {
    if (struct inet6_device *idev = __in6_dev_get(r->br_dev)) idev->cnf.disable_ipv6 = 1;
    dev_open(r->br_dev, nullptr);
  }
  for (unsigned int i = 0; i < n; i++) br_port_state_set(br_test::rig_port(r, i), BR_STATE_FORWARDING);
  rtnl_unlock();
  return true;
}

// The bridge queries itself, and the querier's start-up delay is over.
void querier_on(struct rig *r) {
  local_bh_disable();
  mcast_set_querier(r->br, 1);
  if (!keep_queries) quiet(r);
  local_bh_enable();
  r->br->mcast.ip4_other_query.delay_time = jiffies;
  r->br->mcast.ip6_other_query.delay_time = jiffies;
}

struct mcast_key key4(u32 group, u16 vid = 0) {
  struct mcast_key k;
  memset(&k, 0, sizeof(k));
  put32(k.group, group);
  k.proto = __builtin_bswap16(0x0800);
  k.vid = vid;
  return k;
}
struct mcast_key key6(const in6 &group) {
  struct mcast_key k;
  memset(&k, 0, sizeof(k));
  memcpy(k.group, group.a, 16);
  k.proto = __builtin_bswap16(0x86dd);
  return k;
}

struct mdb_group *find(struct rig *r, const struct mcast_key &k) { return mdb_group_find(r->br, &k); }

unsigned int members(struct mdb_group *g) {
  unsigned int n = 0;
  for (struct mdb_port_group *pg = g ? g->ports : nullptr; pg; pg = pg->next) n++;
  return n;
}

struct mdb_port_group *member_of(struct mdb_group *g, struct br_port *p) {
  for (struct mdb_port_group *pg = g ? g->ports : nullptr; pg; pg = pg->next)
    if (pg->key.port == p) return pg;
  return nullptr;
}

// Runs a timer's expiry now, as the timer softirq would.
void expire(struct wheel_timer *t) {
  del_timer(t);
  local_bh_disable();
  t->callback(t);
  local_bh_enable();
}

// A member's timer runs out, then (at once, as it would) its group's if it
// was the last; softirqs are held off so that no tick runs them first.
void expire_member(struct rig *r, struct mdb_port_group *pg, const struct mcast_key &k) {
  local_bh_disable();
  expire(&pg->timer);
  struct mdb_group *g = find(r, k);
  if (g && !g->ports && !g->host_joined) expire(&g->timer);
  local_bh_enable();
}

// Ticks since start.  A time a step sets d ticks ahead lies between start + d and
// jiffies + d when start is read before the step: jiffies may move on while the
// case runs (a tick, or the whole machine held up by a loaded host).
unsigned long elapsed(unsigned long start) { return jiffies - start; }

// ---- cases ----

void t_igmp_check(struct ktest *t) {
  struct row {
    const char *what;
    u8 type;
    u32 group, dst;
    unsigned int how, mlen;
    int expect;
  };
  static const row rows[] = {
      {"v2 report", IGMPV2_HOST_MEMBERSHIP_REPORT, G1, G1, SPOIL_NONE, 8, 0},
      {"v1 report", IGMP_HOST_MEMBERSHIP_REPORT, G1, G1, SPOIL_NONE, 8, 0},
      {"leave", IGMP_HOST_LEAVE_MESSAGE, G1, ip4(224, 0, 0, 2), SPOIL_NONE, 8, 0},
      {"v3 report", IGMPV3_HOST_MEMBERSHIP_REPORT, 0, ip4(224, 0, 0, 22), SPOIL_NONE, 8, 0},
      {"general query", IGMP_HOST_MEMBERSHIP_QUERY, 0, ALL_HOSTS, SPOIL_NONE, 8, 0},
      {"v3 query", IGMP_HOST_MEMBERSHIP_QUERY, G1, G1, SPOIL_NONE, 12, 0},
      {"general query off all-hosts", IGMP_HOST_MEMBERSHIP_QUERY, 0, G1, SPOIL_NONE, 8, -EINVAL},
      {"query of 9 bytes", IGMP_HOST_MEMBERSHIP_QUERY, G1, G1, SPOIL_NONE, 9, -EINVAL},
      {"bad IP checksum", IGMPV2_HOST_MEMBERSHIP_REPORT, G1, G1, SPOIL_IP_CSUM, 8, -EINVAL},
      {"bad IGMP checksum", IGMPV2_HOST_MEMBERSHIP_REPORT, G1, G1, SPOIL_IGMP_CSUM, 8, -EINVAL},
      {"short message", IGMPV2_HOST_MEMBERSHIP_REPORT, G1, G1, SPOIL_NONE, 6, -EINVAL},
      {"total length past the frame", IGMPV2_HOST_MEMBERSHIP_REPORT, G1, G1, SPOIL_TOTLEN_LONG, 8, -EINVAL},
      {"version 6 header", IGMPV2_HOST_MEMBERSHIP_REPORT, G1, G1, SPOIL_VERSION, 8, -EINVAL},
      {"header of 4 words", IGMPV2_HOST_MEMBERSHIP_REPORT, G1, G1, SPOIL_IHL, 8, -EINVAL},
      {"router advertisement", IGMP_MRDISC_ADV, 0, ip4(224, 0, 0, 106), SPOIL_NONE, 8, -ENOMSG},
      // The check looks at neither TTL nor router alert; padding is not message.
      {"TTL 64", IGMPV2_HOST_MEMBERSHIP_REPORT, G1, G1, SPOIL_TTL, 8, 0},
      {"no router alert", IGMPV2_HOST_MEMBERSHIP_REPORT, G1, G1, SPOIL_NO_RA, 8, 0},
      {"Ethernet padding", IGMPV2_HOST_MEMBERSHIP_REPORT, G1, G1, SPOIL_PAD, 8, 0},
  };
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  for (const row &r : rows) {
    struct frame f;
    igmp(&f, r.type, 0, r.group, r.dst, r.how, r.mlen);
    struct skbuff *skb = dev_test::tst_frame(dev, 0, f.len);
    KT_ASSERT_TRUE(t, skb != nullptr);
    memcpy(skb->data, f.b, f.len);
    skb->protocol = eth_type_trans(skb, dev);
    skb_reset_network_header(skb);
    int got = ip_mc_check_igmp(skb);
    if (got != r.expect) KT_FAIL(t, "%s: %d, wanted %d", r.what, got, r.expect);
    if (!r.expect) KT_EXPECT_EQ(t, skb_transport_offset(skb), (int)(r.how & SPOIL_NO_RA ? 20 : 24));
    kfree_skb(skb);
  }
  // Not IGMP at all.
  struct frame f;
  data4(&f, G1);
  struct skbuff *skb = dev_test::tst_frame(dev, 0, f.len);
  KT_ASSERT_TRUE(t, skb != nullptr);
  memcpy(skb->data, f.b, f.len);
  skb->protocol = eth_type_trans(skb, dev);
  skb_reset_network_header(skb);
  KT_EXPECT_EQ(t, ip_mc_check_igmp(skb), -ENOMSG);
  kfree_skb(skb);
  dev_test::tst_destroy(dev);
}

void t_igmp_v2_members(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brm0", 3));
  struct br_port *p0 = br_test::rig_port(&r, 0), *p1 = br_test::rig_port(&r, 1);
  struct frame rep, d1, d2, local;
  igmp(&rep, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, G1, G1);
  data4(&d1, G1);
  data4(&d2, G2);

  // Snooping learns at once, but without a querier everything is flooded.
  bool host = false;
  KT_EXPECT_EQ(t, deliver(&r, 0, &rep), 0x6u);
  struct mdb_group *g = find(&r, key4(G1));
  KT_ASSERT_TRUE(t, g != nullptr);
  KT_EXPECT_EQ(t, members(g), 1u);
  struct mdb_port_group *pg = member_of(g, p0);
  KT_ASSERT_TRUE(t, pg != nullptr);
  KT_EXPECT_EQ(t, pg->filter_mode, MCAST_EXCLUDE);
  KT_EXPECT_TRUE(t, timer_pending(&pg->timer));
  KT_EXPECT_LE(t, (long)(pg->timer.expires - jiffies), 26000L);
  KT_EXPECT_GT(t, pg->timer.expires - jiffies, 25000ul);
  KT_EXPECT_EQ(t, deliver(&r, 2, &d1, &host), 0x3u);
  KT_EXPECT_TRUE(t, host);

  // With a querier the group goes to its member only, and an unknown group
  // (for routers only) to no port and not to the host.
  querier_on(&r);
  KT_EXPECT_EQ(t, deliver(&r, 2, &d1, &host), 0x1u);
  KT_EXPECT_FALSE(t, host);
  KT_EXPECT_EQ(t, deliver(&r, 2, &d2, &host), 0x0u);
  KT_EXPECT_FALSE(t, host);
  // Reports go to router ports only.
  KT_EXPECT_EQ(t, deliver(&r, 0, &rep), 0x0u);
  KT_EXPECT_EQ(t, members(find(&r, key4(G1))), 1u);

  // A router port gets both groups and the reports; the bridge as router gets
  // them too.
  spin_lock_bh(&r.br->mcast.lock);
  KT_EXPECT_EQ(t, mcast_set_port_router(p1, MCAST_ROUTER_PERMANENT), 0);
  spin_unlock_bh(&r.br->mcast.lock);
  KT_EXPECT_EQ(t, deliver(&r, 2, &d1), 0x3u);
  KT_EXPECT_EQ(t, deliver(&r, 2, &d2), 0x2u);
  KT_EXPECT_EQ(t, deliver(&r, 0, &rep), 0x2u);
  KT_EXPECT_EQ(t, mcast_set_bridge_router(r.br, MCAST_ROUTER_PERMANENT), 0);
  KT_EXPECT_EQ(t, deliver(&r, 2, &d2, &host), 0x2u);
  KT_EXPECT_TRUE(t, host);
  KT_EXPECT_EQ(t, mcast_set_bridge_router(r.br, MCAST_ROUTER_LEARNED), 0);

  // Link-local groups are never snooped and always flooded.
  igmp(&local, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, ip4(224, 0, 0, 251), ip4(224, 0, 0, 251));
  KT_EXPECT_EQ(t, deliver(&r, 0, &local), 0x2u);  // still for routers only
  KT_EXPECT_TRUE(t, find(&r, key4(ip4(224, 0, 0, 251))) == nullptr);
  data4(&local, ip4(224, 0, 0, 251));
  KT_EXPECT_EQ(t, deliver(&r, 2, &local, &host), 0x3u);
  KT_EXPECT_TRUE(t, host);

  // Snooping off: flooding.
  rtnl_lock();
  KT_EXPECT_EQ(t, mcast_set_snooping(r.br, 0), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, deliver(&r, 2, &d1), 0x3u);
  rtnl_lock();
  KT_EXPECT_EQ(t, mcast_set_snooping(r.br, 1), 0);
  rtnl_unlock();
  quiet(&r);
  KT_EXPECT_EQ(t, deliver(&r, 2, &d1), 0x3u);
  br_test::rig_destroy(&r);
}

void t_two_members_order(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brm1", 4));
  querier_on(&r);
  struct frame rep, d1;
  igmp(&rep, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, G1, G1);
  data4(&d1, G1);
  inject(&r, 2, &rep);
  inject(&r, 0, &rep);
  inject(&r, 3, &rep);
  inject(&r, 0, &rep);  // again: no second member
  struct mdb_group *g = find(&r, key4(G1));
  KT_ASSERT_TRUE(t, g != nullptr);
  KT_EXPECT_EQ(t, members(g), 3u);
  for (struct mdb_port_group *pg = g->ports; pg && pg->next; pg = pg->next)
    KT_EXPECT_TRUE(t, mcast_port_lower(pg->next->key.port, pg->key.port));
  // A member that is also a router port gets one copy.
  spin_lock_bh(&r.br->mcast.lock);
  mcast_set_port_router(br_test::rig_port(&r, 2), MCAST_ROUTER_PERMANENT);
  mcast_set_port_router(br_test::rig_port(&r, 1), MCAST_ROUTER_PERMANENT);
  spin_unlock_bh(&r.br->mcast.lock);
  struct sent s;
  snapshot(&r, &s);
  inject(&r, 3, &d1);
  for (unsigned int i = 0; i < 3; i++) KT_EXPECT_EQ(t, br_test::rig_sent(&r, i) - s.port[i], 1u);
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 3), s.port[3]);
  br_test::rig_destroy(&r);
}

void t_leave_and_expiry(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brm2", 3));
  querier_on(&r);
  struct br_port *p0 = br_test::rig_port(&r, 0), *p1 = br_test::rig_port(&r, 1);
  spin_lock_bh(&r.br->mcast.lock);
  mcast_set_port_router(br_test::rig_port(&r, 2), MCAST_ROUTER_PERMANENT);
  spin_unlock_bh(&r.br->mcast.lock);
  struct frame rep, leave, d1;
  igmp(&rep, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, G1, G1);
  igmp(&leave, IGMP_HOST_LEAVE_MESSAGE, 0, G1, ip4(224, 0, 0, 2));
  data4(&d1, G1);
  inject(&r, 0, &rep);
  KT_EXPECT_EQ(t, deliver(&r, 2, &d1), 0x1u);

  // A leave while a foreign querier is heard changes no timer.
  struct mdb_port_group *pg = member_of(find(&r, key4(G1)), p0);
  KT_ASSERT_TRUE(t, pg != nullptr);
  unsigned long before = pg->timer.expires;
  mod_timer(&r.br->mcast.ip4_other_query.timer, jiffies + 100000);
  inject(&r, 0, &leave);
  KT_EXPECT_EQ(t, pg->timer.expires, before);
  del_timer(&r.br->mcast.ip4_other_query.timer);

  // Otherwise the member is given the last member query time ...
  inject(&r, 0, &leave);
  KT_EXPECT_TRUE(t, member_of(find(&r, key4(G1)), p0) == pg);
  KT_EXPECT_TRUE(t, timer_pending(&pg->timer));
  KT_EXPECT_LE(t, (long)(pg->timer.expires - jiffies), 200L);
  // ... and when it runs out the member goes, then the empty group.
  struct mdb_group *g = find(&r, key4(G1));
  local_bh_disable();
  unsigned long start = jiffies;
  expire(&pg->timer);
  KT_EXPECT_EQ(t, members(g), 0u);
  KT_EXPECT_TRUE(t, timer_pending(&g->timer));
  KT_EXPECT_LE(t, g->timer.expires - start, 1 + elapsed(start));
  KT_EXPECT_TRUE(t, find(&r, key4(G1)) == g);
  expire(&g->timer);
  KT_EXPECT_TRUE(t, find(&r, key4(G1)) == nullptr);
  local_bh_enable();
  // The former member no longer gets the group; the router port still does.
  KT_EXPECT_EQ(t, deliver(&r, 1, &d1), 0x4u);

  // A member that is never refreshed times out on its own.
  inject(&r, 1, &rep);
  pg = member_of(find(&r, key4(G1)), p1);
  KT_ASSERT_TRUE(t, pg != nullptr);
  KT_EXPECT_EQ(t, deliver(&r, 0, &d1), 0x6u);
  expire_member(&r, pg, key4(G1));
  KT_EXPECT_TRUE(t, find(&r, key4(G1)) == nullptr);
  KT_EXPECT_EQ(t, deliver(&r, 0, &d1), 0x4u);

  // Fast leave removes at once; a permanent member stays.
  p0->flags |= BR_MULTICAST_FAST_LEAVE;
  inject(&r, 0, &rep);
  KT_EXPECT_EQ(t, members(find(&r, key4(G1))), 1u);
  inject(&r, 0, &leave);
  KT_EXPECT_EQ(t, members(find(&r, key4(G1))), 0u);
  inject(&r, 0, &rep);
  pg = member_of(find(&r, key4(G1)), p0);
  KT_ASSERT_TRUE(t, pg != nullptr);
  pg->flags |= PG_PERMANENT;
  inject(&r, 0, &leave);
  KT_EXPECT_TRUE(t, member_of(find(&r, key4(G1)), p0) == pg);
  // A permanent member does not expire; a disabled port keeps it too.
  expire(&pg->timer);
  KT_EXPECT_TRUE(t, member_of(find(&r, key4(G1)), p0) == pg);
  inject(&r, 1, &rep);
  rtnl_lock();
  spin_lock_bh(&r.br->lock);
  br_stp_disable_port(p1);
  br_stp_disable_port(br_test::rig_port(&r, 2));
  spin_unlock_bh(&r.br->lock);
  rtnl_unlock();
  g = find(&r, key4(G1));
  KT_EXPECT_TRUE(t, member_of(g, p1) == nullptr);
  KT_EXPECT_TRUE(t, member_of(g, p0) == pg);
  KT_EXPECT_TRUE(t, list_empty(&r.br->mcast.router_list));
  br_test::rig_destroy(&r);
}

void t_igmp_v3_records(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brm3", 3));
  querier_on(&r);
  struct br_port *p0 = br_test::rig_port(&r, 0);
  struct frame f, d1;
  data4(&d1, G1);
  const u32 G3 = ip4(239, 3, 3, 3);
  // Old-version mode (IGMP version 2): records only join and leave.
  const v3rec joins[] = {{4, G1, 0}, {5, G2, 2}, {9, G3, 0}, {2, ip4(224, 0, 0, 251), 0}};
  igmp_v3_report(&f, joins, 4);
  // Version-3 reports go to the link-local 224.0.0.22 and are flooded.
  KT_EXPECT_EQ(t, deliver(&r, 0, &f), 0x6u);
  struct mdb_port_group *pg = member_of(find(&r, key4(G1)), p0);
  KT_ASSERT_TRUE(t, pg != nullptr);
  KT_EXPECT_EQ(t, pg->filter_mode, MCAST_EXCLUDE);
  KT_EXPECT_LE(t, (long)(pg->timer.expires - jiffies), 26000L);
  KT_EXPECT_TRUE(t, member_of(find(&r, key4(G2)), p0) != nullptr);
  KT_EXPECT_TRUE(t, find(&r, key4(G3)) == nullptr);  // unknown record type
  KT_EXPECT_TRUE(t, find(&r, key4(ip4(224, 0, 0, 251))) == nullptr);
  KT_EXPECT_EQ(t, deliver(&r, 2, &d1), 0x1u);
  // TO_INCLUDE without sources is a leave.
  const v3rec leave[] = {{3, G1, 0}};
  igmp_v3_report(&f, leave, 1);
  inject(&r, 0, &f);
  KT_EXPECT_LE(t, (long)(pg->timer.expires - jiffies), 200L);
  // A truncated second record: the first one took effect, the frame is dropped.
  spin_lock_bh(&r.br->mcast.lock);
  mcast_set_port_router(br_test::rig_port(&r, 1), MCAST_ROUTER_PERMANENT);
  spin_unlock_bh(&r.br->mcast.lock);
  const v3rec two[] = {{4, G3, 0}, {4, ip4(239, 4, 4, 4), 1}};
  igmp_v3_report(&f, two, 2, 2);
  KT_EXPECT_EQ(t, deliver(&r, 0, &f), 0x0u);
  KT_EXPECT_TRUE(t, member_of(find(&r, key4(G3)), p0) != nullptr);
  KT_EXPECT_TRUE(t, find(&r, key4(ip4(239, 4, 4, 4))) == nullptr);
  // In version 3 a record joins in INCLUDE mode, and INCLUDE members of a
  // (*,G) get their traffic through source entries only (ALLOW keeps the
  // member in INCLUDE mode; the data's source is not among its sources).
  KT_EXPECT_EQ(t, mcast_set_igmp_version(r.br, 3), 0);
  const v3rec v3join[] = {{5, ip4(239, 5, 5, 5), 1}};
  igmp_v3_report(&f, v3join, 1);
  inject(&r, 2, &f);
  struct mdb_port_group *inc = member_of(find(&r, key4(ip4(239, 5, 5, 5))), br_test::rig_port(&r, 2));
  KT_ASSERT_TRUE(t, inc != nullptr);
  KT_EXPECT_EQ(t, inc->filter_mode, MCAST_INCLUDE);
  data4(&d1, ip4(239, 5, 5, 5));
  KT_EXPECT_EQ(t, deliver(&r, 0, &d1), 0x2u);
  br_test::rig_destroy(&r);
}

void t_mld(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brm4", 3));
  querier_on(&r);
  struct br_port *p1 = br_test::rig_port(&r, 1);
  const in6 g = group6(0xff0e, 0x0103), g2 = group6(0xff0e, 0x0104), all = group6(0xff02, 1);
  struct frame f, d;
  data6(&d, g);
  // Without a report the group is for routers only.
  KT_EXPECT_EQ(t, deliver(&r, 0, &d), 0x0u);
  mld(&f, 131, g, g);
  KT_EXPECT_EQ(t, deliver(&r, 1, &f), 0x0u);
  KT_ASSERT_TRUE(t, member_of(find(&r, key6(g)), p1) != nullptr);
  KT_EXPECT_EQ(t, deliver(&r, 0, &d), 0x2u);
  // All-nodes is never snooped and reaches everyone.
  mld(&f, 131, all, all);
  inject(&r, 1, &f);
  KT_EXPECT_TRUE(t, find(&r, key6(all)) == nullptr);
  data6(&f, all);
  KT_EXPECT_EQ(t, deliver(&r, 0, &f), 0x6u);
  // Done: the member gets the last member query time; expiry removes it.
  mld(&f, 132, g, group6(0xff02, 2));
  inject(&r, 1, &f);
  // The bridge has no IPv6 address here, so its group query after the done
  // was dropped and its own querier stopped counting for MLD; the rest of
  // the case stands for a bridge that has one.
  KT_EXPECT_FALSE(t, r.br->options & BROPT_HAS_IPV6_ADDR);
  r.br->options |= BROPT_HAS_IPV6_ADDR;
  struct mdb_port_group *pg = member_of(find(&r, key6(g)), p1);
  KT_ASSERT_TRUE(t, pg != nullptr);
  KT_EXPECT_LE(t, (long)(pg->timer.expires - jiffies), 200L);
  expire_member(&r, pg, key6(g));
  KT_EXPECT_TRUE(t, find(&r, key6(g)) == nullptr);
  KT_EXPECT_EQ(t, deliver(&r, 0, &d), 0x0u);
  // An MLDv2 report in MLD version 1 joins with EXCLUDE.
  mld_v2_report(&f, 4, g2);
  inject(&r, 2, &f);
  pg = member_of(find(&r, key6(g2)), br_test::rig_port(&r, 2));
  KT_ASSERT_TRUE(t, pg != nullptr);
  KT_EXPECT_EQ(t, pg->filter_mode, MCAST_EXCLUDE);
  data6(&d, g2);
  KT_EXPECT_EQ(t, deliver(&r, 0, &d), 0x4u);
  // Broken MLD is dropped and learns nothing; a report without hop-by-hop
  // header is no MLD and is for routers only.
  spin_lock_bh(&r.br->mcast.lock);
  mcast_set_port_router(br_test::rig_port(&r, 0), MCAST_ROUTER_PERMANENT);
  spin_unlock_bh(&r.br->mcast.lock);
  const in6 g3 = group6(0xff0e, 0x0105);
  mld(&f, 131, g3, g3, true);
  KT_EXPECT_EQ(t, deliver(&r, 1, &f), 0x0u);
  KT_EXPECT_TRUE(t, find(&r, key6(g3)) == nullptr);
  u8 msg[24] = {131};
  memcpy(msg + 8, g3.a, 16);
  ip6_packet(&f, g3, msg, 24, false, 58, false);
  KT_EXPECT_EQ(t, deliver(&r, 1, &f), 0x1u);
  KT_EXPECT_TRUE(t, find(&r, key6(g3)) == nullptr);
  br_test::rig_destroy(&r);
}

void t_malformed_reports(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brm5", 3));
  querier_on(&r);
  r.br->options |= BROPT_MULTICAST_STATS_ENABLED;
  struct br_port *p0 = br_test::rig_port(&r, 0);
  static const unsigned int spoils[] = {SPOIL_IP_CSUM, SPOIL_IGMP_CSUM, SPOIL_TOTLEN_LONG, SPOIL_VERSION, SPOIL_IHL};
  unsigned int n = 0;
  for (unsigned int how : spoils) {
    struct frame f;
    igmp(&f, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, G1, G1, how);
    bool host = true;
    KT_EXPECT_EQ(t, deliver(&r, 0, &f, &host), 0x0u);
    KT_EXPECT_FALSE(t, host);
    KT_EXPECT_TRUE(t, find(&r, key4(G1)) == nullptr);
    n++;
  }
  struct frame f;
  igmp(&f, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, G1, G1, SPOIL_NONE, 6);
  inject(&r, 0, &f);
  n++;
  KT_EXPECT_TRUE(t, find(&r, key4(G1)) == nullptr);
  struct mcast_counters c;
  mcast_stats_read(r.br, p0, &c);
  KT_EXPECT_EQ(t, c.igmp_parse_errors, (u64)n);
  KT_EXPECT_EQ(t, c.igmp_v2reports[0], 0ull);
  // Good messages are counted by kind.
  igmp(&f, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, G1, G1);
  inject(&r, 0, &f);
  igmp(&f, IGMP_HOST_MEMBERSHIP_REPORT, 0, G2, G2);
  inject(&r, 0, &f);
  igmp(&f, IGMP_HOST_MEMBERSHIP_QUERY, 100, 0, ALL_HOSTS);
  inject(&r, 0, &f);
  igmp(&f, IGMP_HOST_MEMBERSHIP_QUERY, 0, 0, ALL_HOSTS);
  inject(&r, 0, &f);
  igmp(&f, IGMP_HOST_MEMBERSHIP_QUERY, 100, 0, ALL_HOSTS, SPOIL_NONE, 12);
  inject(&r, 0, &f);
  mld(&f, 131, group6(0xff0e, 7), group6(0xff0e, 7), true);
  inject(&r, 0, &f);
  mcast_stats_read(r.br, p0, &c);
  KT_EXPECT_EQ(t, c.igmp_v2reports[0], 1ull);
  KT_EXPECT_EQ(t, c.igmp_v1reports[0], 1ull);
  KT_EXPECT_EQ(t, c.igmp_v2queries[0], 1ull);
  KT_EXPECT_EQ(t, c.igmp_v1queries[0], 1ull);
  KT_EXPECT_EQ(t, c.igmp_v3queries[0], 1ull);
  KT_EXPECT_EQ(t, c.mld_parse_errors, 1ull);
  // A flooded report counts as sent on every port it leaves by.
  const v3rec rec[] = {{4, G1, 0}};
  igmp_v3_report(&f, rec, 1);
  KT_EXPECT_EQ(t, deliver(&r, 0, &f), 0x6u);
  for (unsigned int i = 0; i < 3; i++) {
    mcast_stats_read(r.br, br_test::rig_port(&r, i), &c);
    KT_EXPECT_EQ(t, c.igmp_v3reports[0], i == 0 ? 1ull : 0ull);
    KT_EXPECT_EQ(t, c.igmp_v3reports[1], i == 0 ? 0ull : 1ull);
  }
  // The host's copy counts for the bridge; bytes and packets read as zero.
  mcast_stats_read(r.br, nullptr, &c);
  KT_EXPECT_EQ(t, c.igmp_v3reports[0], 1ull);
  KT_EXPECT_EQ(t, c.mcast_packets[0] + c.mcast_bytes[0], 0ull);
  br_test::rig_destroy(&r);
}

void t_router_ports(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brm6", 3));
  struct br_port *p1 = br_test::rig_port(&r, 1);
  struct frame hello;
  u8 pim[4] = {0x20, 0, 0, 0};
  ip4_packet(&hello, SRC_A, ip4(224, 0, 0, 13), 103, pim, 4, SPOIL_NO_RA);
  auto on_list = [&](struct br_port *p) { return !list_empty(&p->mcast.router_link); };

  // A PIM hello makes a learning port a router port for the querier interval.
  inject(&r, 1, &hello);
  KT_EXPECT_TRUE(t, on_list(p1));
  KT_EXPECT_TRUE(t, timer_pending(&p1->mcast.router_timer));
  KT_EXPECT_LE(t, (long)(p1->mcast.router_timer.expires - jiffies), 25500L);
  expire(&p1->mcast.router_timer);
  KT_EXPECT_FALSE(t, on_list(p1));

  struct row {
    unsigned long mode;
    int err;
    bool listed_after;   // without a signal
    bool listed_signal;  // after a hello
  };
  static const row rows[] = {
      {0, 0, false, false},
      {2, 0, true, true},
      {1, 0, false, true},
      {3, 0, true, true},
      {4, -EINVAL, true, true},
      {0, 0, false, false},
  };
  for (const row &w : rows) {
    spin_lock_bh(&r.br->mcast.lock);
    int err = mcast_set_port_router(p1, w.mode);
    spin_unlock_bh(&r.br->mcast.lock);
    KT_EXPECT_EQ(t, err, w.err);
    KT_EXPECT_EQ(t, on_list(p1), w.listed_after);
    inject(&r, 1, &hello);
    KT_EXPECT_EQ(t, on_list(p1), w.listed_signal);
  }
  // A temporary router port falls back to learning when its time runs out.
  spin_lock_bh(&r.br->mcast.lock);
  mcast_set_port_router(p1, MCAST_ROUTER_TEMP);
  spin_unlock_bh(&r.br->mcast.lock);
  expire(&p1->mcast.router_timer);
  KT_EXPECT_FALSE(t, on_list(p1));
  KT_EXPECT_EQ(t, p1->mcast.router_mode, MCAST_ROUTER_LEARNED);
  // The router list keeps descending port order.
  spin_lock_bh(&r.br->mcast.lock);
  for (unsigned int i = 0; i < 3; i++) mcast_set_port_router(br_test::rig_port(&r, i), MCAST_ROUTER_PERMANENT);
  spin_unlock_bh(&r.br->mcast.lock);
  struct br_port *prev = nullptr, *q;
  unsigned int n = 0;
  list_for_each_entry(q, &r.br->mcast.router_list, mcast.router_link) {
    if (prev) KT_EXPECT_TRUE(t, mcast_port_lower(q, prev));
    prev = q;
    n++;
  }
  KT_EXPECT_EQ(t, n, 3u);
  // The bridge's own router role.
  KT_EXPECT_EQ(t, mcast_set_bridge_router(r.br, 5), -EINVAL);
  KT_EXPECT_FALSE(t, br_multicast_router(r.br_dev));
  KT_EXPECT_EQ(t, mcast_set_bridge_router(r.br, 2), 0);
  KT_EXPECT_TRUE(t, br_multicast_router(r.br_dev));
  KT_EXPECT_EQ(t, mcast_set_bridge_router(r.br, 1), 0);
  spin_lock_bh(&r.br->mcast.lock);
  mcast_router_signal(r.br, nullptr);
  spin_unlock_bh(&r.br->mcast.lock);
  KT_EXPECT_TRUE(t, br_multicast_router(r.br_dev));
  KT_EXPECT_EQ(t, mcast_set_bridge_router(r.br, 0), 0);
  KT_EXPECT_FALSE(t, br_multicast_router(r.br_dev));
  br_test::rig_destroy(&r);
}

void t_router_signals(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brm12", 2));
  enum kind { PIM, PIM_SHORT, IGMP_ADV, MLD_ADV };
  struct row {
    const char *what;
    kind k;
    u8 first;  // PIM: version and type byte; adverts: message type
    u32 dst;
    bool signal;
  };
  static const row rows[] = {
      {"PIM v2 hello", PIM, 0x20, ip4(224, 0, 0, 13), true},
      {"PIM v1", PIM, 0x10, ip4(224, 0, 0, 13), false},
      {"PIM v2 register", PIM, 0x21, ip4(224, 0, 0, 13), false},
      {"PIM header of 2 bytes", PIM_SHORT, 0x20, ip4(224, 0, 0, 13), false},
      {"PIM hello elsewhere", PIM, 0x20, ip4(224, 0, 0, 14), false},
      {"IGMP router advertisement", IGMP_ADV, IGMP_MRDISC_ADV, ip4(224, 0, 0, 106), true},
      {"IGMP router advertisement elsewhere", IGMP_ADV, IGMP_MRDISC_ADV, ip4(224, 0, 0, 2), false},
      {"MLD router advertisement", MLD_ADV, 151, 0, true},
      {"other ICMPv6 to all-snoopers", MLD_ADV, 152, 0, false},
  };
  struct br_port *p1 = br_test::rig_port(&r, 1);
  for (const row &w : rows) {
    struct frame f;
    if (w.k == PIM || w.k == PIM_SHORT) {
      u8 pim[4] = {w.first, 0, 0, 0};
      ip4_packet(&f, SRC_A, w.dst, 103, pim, w.k == PIM ? 4 : 2, SPOIL_NO_RA);
    } else if (w.k == IGMP_ADV) {
      igmp(&f, w.first, 0, 0, w.dst);
    } else {
      u8 msg[8] = {w.first};
      ip6_packet(&f, group6(0xff02, 0x6a), msg, 8, true, 58, false);
    }
    inject(&r, 1, &f);
    bool listed = !list_empty(&p1->mcast.router_link);
    if (listed != w.signal) KT_FAIL(t, "%s: router port %d", w.what, listed);
    spin_lock_bh(&r.br->mcast.lock);
    mcast_set_port_router(p1, MCAST_ROUTER_DISABLED);
    mcast_set_port_router(p1, MCAST_ROUTER_LEARNED);
    spin_unlock_bh(&r.br->mcast.lock);
  }
  br_test::rig_destroy(&r);
}

void t_to_unicast(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brm7", 2));
  querier_on(&r);
  struct br_port *p0 = br_test::rig_port(&r, 0);
  p0->flags |= BR_MULTICAST_TO_UNICAST;
  struct frame f, d1;
  igmp(&f, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, G1, G1, SPOIL_NONE, 8, HOST_A);
  inject(&r, 0, &f);
  igmp(&f, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, G1, G1, SPOIL_NONE, 8, HOST_B);
  inject(&r, 0, &f);
  inject(&r, 0, &f);
  struct mdb_group *g = find(&r, key4(G1));
  KT_ASSERT_EQ(t, members(g), 2u);
  KT_EXPECT_TRUE(t, g->ports->key.port == p0 && g->ports->next->key.port == p0);
  KT_EXPECT_TRUE(t, memcmp(g->ports->eth_addr, g->ports->next->eth_addr, ETH_ALEN) != 0);
  // Each host gets its own copy, addressed to it.
  data4(&d1, G1);
  unsigned int before = br_test::rig_sent(&r, 0);
  inject(&r, 1, &d1);
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 0) - before, 2u);
  const u8 *last = dev_test::tst(r.port_dev[0])->last_head;
  KT_EXPECT_TRUE(t, !memcmp(last, HOST_A, ETH_ALEN) || !memcmp(last, HOST_B, ETH_ALEN));
  // Fast leave on such a port removes only that host.
  p0->flags |= BR_MULTICAST_FAST_LEAVE;
  igmp(&f, IGMP_HOST_LEAVE_MESSAGE, 0, G1, ip4(224, 0, 0, 2), SPOIL_NONE, 8, HOST_A);
  inject(&r, 0, &f);
  KT_ASSERT_EQ(t, members(g), 1u);
  KT_EXPECT_TRUE(t, !memcmp(g->ports->eth_addr, HOST_B, ETH_ALEN));
  br_test::rig_destroy(&r);
}

void t_group_limit(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brm8", 3, false));
  querier_on(&r);
  r.br->mcast.hash_max = 2;
  spin_lock_bh(&r.br->mcast.lock);
  mcast_set_port_router(br_test::rig_port(&r, 1), MCAST_ROUTER_PERMANENT);
  spin_unlock_bh(&r.br->mcast.lock);
  struct frame f, d1;
  igmp(&f, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, G1, G1);
  inject(&r, 0, &f);
  igmp(&f, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, G2, G2);
  inject(&r, 0, &f);
  data4(&d1, G1);
  KT_EXPECT_EQ(t, deliver(&r, 2, &d1), 0x3u);
  // One group too many: snooping goes off and the report is dropped.
  igmp(&f, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, ip4(239, 9, 9, 9), ip4(239, 9, 9, 9));
  KT_EXPECT_EQ(t, deliver(&r, 0, &f), 0x0u);
  KT_EXPECT_FALSE(t, br_multicast_enabled(r.br_dev));
  KT_EXPECT_TRUE(t, find(&r, key4(ip4(239, 9, 9, 9))) == nullptr);
  bool host = false;
  KT_EXPECT_EQ(t, deliver(&r, 2, &d1, &host), 0x3u);
  KT_EXPECT_TRUE(t, host);
  br_test::rig_destroy(&r);
}

void t_host_join(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brm9", 2));
  querier_on(&r);
  // The host's own report, sent through the bridge device.
  struct frame f, d1;
  igmp(&f, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, G1, G1, SPOIL_NONE, 8, r.br_dev->address);
  struct skbuff *skb = alloc_skb(f.len + 32, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_reserve(skb, 16);
  memcpy(skb_put(skb, f.len), f.b, f.len);
  skb->dev = r.br_dev;
  skb->protocol = __builtin_bswap16(0x0800);
  local_bh_disable();
  dev_queue_xmit(skb);
  local_bh_enable();
  struct mdb_group *g = find(&r, key4(G1));
  KT_ASSERT_TRUE(t, g != nullptr);
  KT_EXPECT_TRUE(t, g->host_joined);
  KT_EXPECT_EQ(t, members(g), 0u);
  data4(&d1, G1);
  bool host = false;
  KT_EXPECT_EQ(t, deliver(&r, 0, &d1, &host), 0x0u);
  KT_EXPECT_TRUE(t, host);
  // The group's timer ends the host's membership.
  expire(&g->timer);
  KT_EXPECT_TRUE(t, find(&r, key4(G1)) == nullptr);
  KT_EXPECT_EQ(t, deliver(&r, 0, &d1, &host), 0x0u);
  KT_EXPECT_FALSE(t, host);
  br_test::rig_destroy(&r);
}

void t_settings_and_querier(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brm10", 2));
  struct br_bridge *br = r.br;
  // Defaults.
  KT_EXPECT_EQ(t, br->mcast.hash_max, 4096u);
  KT_EXPECT_EQ(t, mcast_lmqt(br), 200ul);
  KT_EXPECT_EQ(t, mcast_gmi(br), 26000ul);
  KT_EXPECT_TRUE(t, br_multicast_enabled(r.br_dev));
  struct vrow {
    int (*set)(struct br_bridge *, unsigned long);
    unsigned long value;
    int err;
  };
  static const vrow versions[] = {
      {mcast_set_igmp_version, 1, -EINVAL}, {mcast_set_igmp_version, 3, 0}, {mcast_set_igmp_version, 4, -EINVAL},
      {mcast_set_igmp_version, 2, 0},       {mcast_set_mld_version, 0, -EINVAL}, {mcast_set_mld_version, 2, 0},
      {mcast_set_mld_version, 3, -EINVAL},  {mcast_set_mld_version, 1, 0},
  };
  for (const vrow &v : versions) KT_EXPECT_EQ(t, v.set(br, v.value), v.err);
  KT_EXPECT_EQ(t, br->mcast.igmp_version, 2);
  KT_EXPECT_EQ(t, br->mcast.mld_version, 1);

  // The querier test.
  KT_EXPECT_FALSE(t, mcast_querier_present(br, 0x0800));
  // The own queries it starts are held off: the bridge's first one would forget the recorded
  // querier's port and, with no address on the bridge yet, drop its IPv6 flag.
  local_bh_disable();
  unsigned long before = jiffies;
  KT_EXPECT_EQ(t, mcast_set_querier(br, 1), 0);
  unsigned long after = jiffies;
  quiet(&r);
  local_bh_enable();
  // Not yet: the start-up delay of a query response interval, counted from the call. The answer
  // is "not yet" only while the clock is still before the delay's end, which a stalled host may
  // have passed by now: it is asked only when the clock read after asking is still before it.
  unsigned long delay4 = br->mcast.ip4_other_query.delay_time;
  KT_EXPECT_TRUE(t, !time_before(delay4, before + 1000) && !time_after(delay4, after + 1000));
  KT_EXPECT_TRUE(t, br->mcast.ip6_other_query.delay_time == delay4);
  bool present = mcast_querier_present(br, 0x0800);
  if (time_before(jiffies, delay4)) KT_EXPECT_FALSE(t, present);
  br->mcast.ip4_other_query.delay_time = jiffies;
  br->mcast.ip6_other_query.delay_time = jiffies;
  KT_EXPECT_TRUE(t, mcast_querier_present(br, 0x0800));
  KT_EXPECT_TRUE(t, mcast_querier_present(br, 0x86dd));
  KT_EXPECT_FALSE(t, mcast_querier_present(br, 0x0806));
  // Without an IPv6 address the own querier does not count for MLD.
  br->options &= ~BROPT_HAS_IPV6_ADDR;
  KT_EXPECT_FALSE(t, mcast_querier_present(br, 0x86dd));
  // A foreign querier counts in its place.
  mod_timer(&br->mcast.ip6_other_query.timer, jiffies + 10000);
  KT_EXPECT_TRUE(t, mcast_querier_present(br, 0x86dd));
  KT_EXPECT_TRUE(t, br_multicast_has_querier_anywhere(r.port_dev[0], 0x86dd));
  KT_EXPECT_FALSE(t, br_multicast_has_querier_anywhere(r.br_dev, 0x86dd));
  br->mcast.ip6_querier.port = br_test::rig_port(&r, 0);
  KT_EXPECT_FALSE(t, br_multicast_has_querier_adjacent(r.port_dev[0], 0x86dd));
  KT_EXPECT_TRUE(t, br_multicast_has_querier_adjacent(r.port_dev[1], 0x86dd));
  del_timer(&br->mcast.ip6_other_query.timer);
  br->mcast.ip6_querier.port = nullptr;

  // Groups of the other ports.
  struct frame f;
  igmp(&f, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, G1, G1);
  inject(&r, 1, &f);
  struct list_head list;
  INIT_LIST_HEAD(&list);
  KT_EXPECT_EQ(t, br_multicast_list_adjacent(r.port_dev[1], &list), 0);
  KT_EXPECT_EQ(t, br_multicast_list_adjacent(r.port_dev[0], &list), 1);
  KT_EXPECT_EQ(t, br_multicast_list_adjacent(r.br_dev, &list), 0);
  struct br_ip_list *e = list_first_entry(&list, struct br_ip_list, list);
  struct mcast_key k = key4(G1);
  KT_EXPECT_MEMEQ(t, &e->addr, &k, sizeof(k));
  list_del(&e->list);
  kfree(e);

  // Snooping off and on: reports learn nothing while off.
  rtnl_lock();
  KT_EXPECT_EQ(t, mcast_set_snooping(br, 0), 0);
  rtnl_unlock();
  igmp(&f, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, G2, G2);
  inject(&r, 1, &f);
  KT_EXPECT_TRUE(t, find(&r, key4(G2)) == nullptr);
  // Switching it on again restarts every port's own queries from the start.
  br_test::rig_port(&r, 0)->mcast.ip4_own_query.startup_sent = 2;
  br_test::rig_port(&r, 1)->mcast.ip6_own_query.startup_sent = 2;
  rtnl_lock();
  KT_EXPECT_EQ(t, mcast_set_snooping(br, 1), 0);
  rtnl_unlock();
  // (A tick may already have sent the first query of the new sequence.)
  KT_EXPECT_LE(t, br_test::rig_port(&r, 0)->mcast.ip4_own_query.startup_sent, 1u);
  KT_EXPECT_LE(t, br_test::rig_port(&r, 1)->mcast.ip6_own_query.startup_sent, 1u);
  quiet(&r);
  igmp(&f, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, G2, G2);
  inject(&r, 1, &f);
  KT_EXPECT_TRUE(t, find(&r, key4(G2)) != nullptr);
  br_test::rig_destroy(&r);
}

// Puts an 802.1Q tag with vid into the frame.
void tag(struct frame *f, u16 vid) {
  memmove(f->b + 16, f->b + 12, f->len - 12);
  put16(f->b + 12, 0x8100);
  put16(f->b + 14, vid);
  f->len += 4;
}

void t_vlan_keys(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brm11", 3));
  rtnl_lock();
  bool changed;
  for (unsigned int i = 0; i < 3; i++) KT_EXPECT_EQ(t, vlan_port_add(br_test::rig_port(&r, i), 10, 0, &changed), 0);
  KT_EXPECT_EQ(t, vlan_set_filtering(r.br, 1), 0);
  rtnl_unlock();
  querier_on(&r);
  struct frame f, d;
  igmp(&f, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, G1, G1);
  tag(&f, 10);
  inject(&r, 0, &f);
  // The group is known in VLAN 10 only.
  KT_EXPECT_TRUE(t, member_of(find(&r, key4(G1, 10)), br_test::rig_port(&r, 0)) != nullptr);
  KT_EXPECT_TRUE(t, find(&r, key4(G1, 1)) == nullptr);
  data4(&d, G1);
  tag(&d, 10);
  KT_EXPECT_EQ(t, deliver(&r, 2, &d), 0x1u);
  data4(&d, G1);
  KT_EXPECT_EQ(t, deliver(&r, 2, &d), 0x0u);
  // A port that goes takes its members with it.
  rtnl_lock();
  KT_EXPECT_EQ(t, br_port_detach(r.br, r.port_dev[0]), 0);
  rtnl_unlock();
  struct mdb_group *g = find(&r, key4(G1, 10));
  KT_EXPECT_EQ(t, members(g), 0u);
  br_test::rig_destroy(&r);
}

// ---- querier and queries ----

u32 get32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// An IGMP query from src: code, group, byte 8 (suppress flag and robustness)
// and the source count of a version-3 query (mlen 12).
void query4(struct frame *f, u32 src, u8 code, u32 group, unsigned int mlen = 8, u8 b8 = 0, u16 nsrcs = 0) {
  u8 msg[16] = {};
  msg[0] = IGMP_HOST_MEMBERSHIP_QUERY;
  msg[1] = code;
  put32(msg + 4, group);
  msg[8] = b8;
  put16(msg + 10, nsrcs);
  ip4_packet(f, src, group ? group : ALL_HOSTS, 2, msg, mlen + 4 * nsrcs, SPOIL_NONE);
}

// An IGMPv3 report with one record naming the given sources.
void v3_record(struct frame *f, u8 type, u32 group, const u32 *srcs, unsigned int n, const u8 *src_mac = HOST_A) {
  u8 msg[8 + 8 + 4 * 40] = {};
  msg[0] = IGMPV3_HOST_MEMBERSHIP_REPORT;
  put16(msg + 6, 1);
  msg[8] = type;
  put16(msg + 10, n);
  put32(msg + 12, group);
  for (unsigned int i = 0; i < n; i++) put32(msg + 16 + 4 * i, srcs[i]);
  ip4_packet(f, SRC_A, ip4(224, 0, 0, 22), 2, msg, 16 + 4 * n, SPOIL_NONE, src_mac);
}

void data4_from(struct frame *f, u32 src, u32 group) {
  u8 payload[16] = {0x12, 0x34, 0x56, 0x78, 0, 16};
  ip4_packet(f, src, group, 17, payload, sizeof(payload), SPOIL_NO_RA, HOST_C);
}

struct mcast_key key4_sg(u32 src, u32 group) {
  struct mcast_key k = key4(group);
  put32(k.src, src);
  return k;
}

// What a captured IGMP query says; false when its headers or checksums are
// not those of a query the bridge sends.
struct seen_query {
  u8 dmac[6];
  u32 saddr, daddr, group;
  unsigned int mlen;
  u8 code, b8, qqic;
  unsigned int nsrcs;
  u32 srcs[8];
};
bool parse_query(struct ktest *t, struct br_test::tap *tap, struct br_bridge *br, struct seen_query *q) {
  const u8 *f = tap->frame;
  if (tap->len < ETH_HLEN + 24 + 8) return false;
  memcpy(q->dmac, f, 6);
  KT_EXPECT_MEMEQ(t, f + 6, br->dev->address, ETH_ALEN);
  KT_EXPECT_EQ(t, f[12] << 8 | f[13], 0x0800);
  const u8 *ip = f + ETH_HLEN;
  KT_EXPECT_EQ(t, ip[0], 0x46);
  KT_EXPECT_EQ(t, ip[1], 0xc0);
  KT_EXPECT_EQ(t, ip[4] << 8 | ip[5], 0);        // identification
  KT_EXPECT_EQ(t, ip[6] << 8 | ip[7], 0x4000);   // don't fragment
  KT_EXPECT_EQ(t, ip[8], 1);
  KT_EXPECT_EQ(t, ip[9], 2);
  KT_EXPECT_EQ(t, ip_header_sum(ip, 6), 0);
  const u8 ra[4] = {0x94, 0x04, 0, 0};
  KT_EXPECT_MEMEQ(t, ip + 20, ra, 4);
  unsigned int tot = (unsigned int)(ip[2] << 8 | ip[3]);
  q->mlen = tot - 24;
  if (ETH_HLEN + tot > tap->len || q->mlen < 8) return false;
  q->saddr = get32(ip + 12);
  q->daddr = get32(ip + 16);
  const u8 *m = ip + 24;
  KT_EXPECT_EQ(t, m[0], 0x11);
  KT_EXPECT_EQ(t, csum_fold(csum_partial(m, (int)q->mlen, 0)), 0);
  q->code = m[1];
  q->group = get32(m + 4);
  q->b8 = q->qqic = 0;
  q->nsrcs = 0;
  if (q->mlen >= 12) {
    q->b8 = m[8];
    q->qqic = m[9];
    q->nsrcs = (unsigned int)(m[10] << 8 | m[11]);
    KT_EXPECT_EQ(t, q->mlen, 12 + 4 * q->nsrcs);
    for (unsigned int i = 0; i < q->nsrcs && i < 8; i++) q->srcs[i] = get32(m + 12 + 4 * i);
  }
  return true;
}

// Holds timers off for a scope (or until released), so that none runs between a step and its
// checks.  Tearing a rig down waits for RCU and may sleep: the hold must end first.
struct bh_off {
  bool held = true;
  bh_off() { local_bh_disable(); }
  ~bh_off() { release(); }
  void release() {
    if (held) local_bh_enable();
    held = false;
  }
};

bool make_querying(struct rig *r, const char *name, unsigned int n) {
  if (!make(r, name, n)) return false;
  // Switched on while the queries are still stopped after every step, so that none runs before
  // the case starts.
  querier_on(r);
  keep_queries = true;
  return true;
}
void done(struct rig *r) {
  br_test::rig_destroy(r);
  keep_queries = false;
}

void t_general_queries(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make_querying(&r, "brq0", 2));
  struct br_port *p0 = br_test::rig_port(&r, 0);
  struct br_test::tap tap;
  br_test::tap_attach(&tap, r.port_dev[0]);
  tap.ignore_igmp = true;
  struct mcast_own_query *own = &p0->mcast.ip4_own_query;
  bh_off hold;
  // Switching the querier on starts every port's own queries at once.
  unsigned long start = jiffies;
  mcast_set_querier(r.br, 0);
  mcast_set_querier(r.br, 1);
  KT_EXPECT_TRUE(t, timer_pending(&own->timer));
  KT_EXPECT_LE(t, own->timer.expires - start, 1 + elapsed(start));
  quiet(&r);
  r.br->options |= BROPT_MULTICAST_STATS_ENABLED;
  // Start-up queries at the start-up interval, then the query interval.
  static const unsigned long gaps[] = {3125, 12500, 12500};
  for (unsigned long gap : gaps) {
    unsigned int before = tap.count;
    start = jiffies;
    expire(&own->timer);
    KT_EXPECT_EQ(t, tap.count, before + 1);
    KT_EXPECT_TRUE(t, timer_pending(&own->timer));
    KT_EXPECT_LE(t, own->timer.expires - start, gap + elapsed(start));
    KT_EXPECT_GT(t, own->timer.expires - start, gap - 50);
  }
  // Each counts as a version-2 query sent by the port.
  struct mcast_counters counts;
  mcast_stats_read(r.br, p0, &counts);
  KT_EXPECT_EQ(t, counts.igmp_v2queries[MCAST_DIR_TX], 3ull);
  KT_EXPECT_EQ(t, counts.igmp_v2queries[MCAST_DIR_RX], 0ull);
  struct seen_query q;
  KT_ASSERT_TRUE(t, parse_query(t, &tap, r.br, &q));
  const u8 all_hosts_mac[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
  KT_EXPECT_MEMEQ(t, q.dmac, all_hosts_mac, 6);
  KT_EXPECT_EQ(t, q.mlen, 8u);
  KT_EXPECT_EQ(t, q.saddr, 0u);
  KT_EXPECT_EQ(t, q.daddr, ALL_HOSTS);
  KT_EXPECT_EQ(t, q.group, 0u);
  KT_EXPECT_EQ(t, q.code, 100);

  // The code byte for long response intervals: IGMPv2 holds the longest
  // value it can, IGMPv3 switches to its exponent form (never longer than
  // the interval).
  struct row {
    unsigned long interval;
    u8 version, code;
    unsigned int tenths;  // what the code means
  };
  static const row rows[] = {
      {1000, 2, 100, 100},   {1000, 3, 100, 100},  {1270, 3, 127, 127},   {1280, 3, 0x80, 128},
      {3000, 2, 255, 255},   {3000, 3, 0x92, 288}, {20000, 2, 255, 255},  {20000, 3, 0xbf, 1984},
      {400000, 3, 0xff, 31744},
  };
  for (const row &w : rows) {
    r.br->mcast.query_response_interval = w.interval;
    KT_EXPECT_EQ(t, mcast_set_igmp_version(r.br, w.version), 0);
    expire(&own->timer);
    KT_ASSERT_TRUE(t, parse_query(t, &tap, r.br, &q));
    if (q.code != w.code) KT_FAIL(t, "interval %lu v%u: code %#x, wanted %#x", w.interval, w.version, q.code, w.code);
    KT_EXPECT_EQ(t, q.mlen, w.version == 2 ? 8u : 12u);
    if (w.version == 3) {
      KT_EXPECT_EQ(t, q.b8, 0x02);
      KT_EXPECT_EQ(t, q.qqic, 125);
      KT_EXPECT_EQ(t, q.nsrcs, 0u);
      unsigned int c = q.code;
      unsigned int meant = c < 128 ? c : ((c & 0x0f) | 0x10) << (((c >> 4) & 7) + 3);
      KT_EXPECT_EQ(t, meant, w.tenths);
      KT_EXPECT_LE(t, meant * 10ul, w.interval < 317440 ? w.interval : 317440ul);
    }
  }
  // QQIC beyond 127 seconds takes the exponent form too.
  r.br->mcast.query_interval = 30000;
  expire(&own->timer);
  KT_ASSERT_TRUE(t, parse_query(t, &tap, r.br, &q));
  KT_EXPECT_EQ(t, q.qqic, 0x92);  // (2 | 0x10) << 4 = 288 s, not 300 wrapped to 44
  r.br->mcast.query_interval = 12500;
  r.br->mcast.query_response_interval = 1000;

  // No general query while a foreign querier is heard; the timer stops.
  mod_timer(&r.br->mcast.ip4_other_query.timer, jiffies + 100000);
  unsigned int before = tap.count;
  expire(&own->timer);
  KT_EXPECT_EQ(t, tap.count, before);
  KT_EXPECT_FALSE(t, timer_pending(&own->timer));
  // When it falls silent the own querier starts over.
  expire(&r.br->mcast.ip4_other_query.timer);
  KT_EXPECT_TRUE(t, timer_pending(&own->timer));
  KT_EXPECT_EQ(t, own->startup_sent, 0u);
  expire(&own->timer);
  KT_EXPECT_EQ(t, tap.count, before + 1);
  // Querier off: nothing.
  mcast_set_querier(r.br, 0);
  expire(&own->timer);
  KT_EXPECT_EQ(t, tap.count, before + 1);
  mcast_set_querier(r.br, 1);
  quiet(&r);
  // No IPv6 address on the bridge: no MLD query, and the own querier no
  // longer counts for MLD.
  expire(&p0->mcast.ip6_own_query.timer);
  KT_EXPECT_EQ(t, tap.count, before + 1);
  KT_EXPECT_FALSE(t, r.br->options & BROPT_HAS_IPV6_ADDR);
  // The bridge's own query goes to the host's stack and records its source
  // as the bridge's querier address.
  r.br->mcast.ip4_querier.addr.v4 = 0x01020304;
  r.br->mcast.ip4_querier.port = p0;
  expire(&r.br->mcast.ip4_own_query.timer);
  KT_EXPECT_EQ(t, r.br->mcast.ip4_querier.addr.v4, 0u);
  KT_EXPECT_TRUE(t, r.br->mcast.ip4_querier.port == nullptr);
  br_test::tap_detach(&tap);
  quiet(&r);
  hold.release();
  done(&r);
}

void t_querier_election(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make_querying(&r, "brq1", 3));
  struct br_bridge *br = r.br;
  struct br_port *p1 = br_test::rig_port(&r, 1), *p2 = br_test::rig_port(&r, 2);
  struct mcast_other_querier *other = &br->mcast.ip4_other_query;
  struct frame f;
  // The bridge has sent its own query into the host: recorded address 0.0.0.0,
  // so a foreign general query wins.
  expire(&br->mcast.ip4_own_query.timer);
  query4(&f, ip4(192, 168, 1, 1), 50, 0);
  unsigned long start = jiffies;
  inject(&r, 1, &f);
  KT_EXPECT_EQ(t, br->mcast.ip4_querier.addr.v4, __builtin_bswap32(ip4(192, 168, 1, 1)));
  KT_EXPECT_TRUE(t, br->mcast.ip4_querier.port == p1);
  KT_EXPECT_TRUE(t, timer_pending(&other->timer));
  KT_EXPECT_LE(t, other->timer.expires - start, 25500 + elapsed(start));
  KT_EXPECT_GT(t, other->timer.expires - start, 25000ul);
  KT_EXPECT_LE(t, other->delay_time - start, 500 + elapsed(start));  // the max delay of code 50
  KT_EXPECT_GT(t, other->delay_time - start, 400ul);
  KT_EXPECT_FALSE(t, list_empty(&p1->mcast.router_link));
  KT_EXPECT_TRUE(t, br_multicast_has_querier_adjacent(r.port_dev[0], 0x0800));
  KT_EXPECT_FALSE(t, br_multicast_has_querier_adjacent(r.port_dev[1], 0x0800));

  // Higher addresses lose and change nothing; lower or equal ones win.
  struct row {
    u32 src;
    unsigned int port;
    bool wins;
  };
  static const row rows[] = {
      {ip4(192, 168, 1, 5), 2, false},
      {ip4(192, 168, 1, 1), 2, true},
      {ip4(192, 168, 1, 0), 1, true},
      {ip4(192, 168, 1, 1), 2, false},
      {ip4(10, 0, 0, 1), 2, true},
  };
  for (const row &w : rows) {
    struct mcast_querier_id was = br->mcast.ip4_querier;
    unsigned long until = other->timer.expires;
    mod_timer(&other->timer, jiffies + 20000);
    until = other->timer.expires;
    query4(&f, w.src, 100, 0);
    inject(&r, w.port, &f);
    struct br_port *on = br_test::rig_port(&r, w.port);
    if (w.wins) {
      KT_EXPECT_EQ(t, br->mcast.ip4_querier.addr.v4, __builtin_bswap32(w.src));
      KT_EXPECT_TRUE(t, br->mcast.ip4_querier.port == on);
      KT_EXPECT_GT(t, other->timer.expires - jiffies, 25000ul);
    } else {
      KT_EXPECT_EQ(t, br->mcast.ip4_querier.addr.v4, was.addr.v4);
      KT_EXPECT_TRUE(t, br->mcast.ip4_querier.port == was.port);
      KT_EXPECT_EQ(t, other->timer.expires, until);
    }
  }
  KT_EXPECT_FALSE(t, list_empty(&p2->mcast.router_link));

  // A version-3 query naming sources is ignored entirely.
  KT_EXPECT_EQ(t, mcast_set_igmp_version(br, 3), 0);
  del_timer(&other->timer);
  br->mcast.ip4_querier.addr.v4 = __builtin_bswap32(ip4(1, 1, 1, 1));
  br->mcast.ip4_querier.port = nullptr;
  mod_timer(&br->mcast.ip4_own_query.timer, jiffies + 10000);
  query4(&f, ip4(1, 1, 1, 0), 100, 0, 12, 0x02, 1);
  inject(&r, 1, &f);
  KT_EXPECT_FALSE(t, timer_pending(&other->timer));
  query4(&f, ip4(1, 1, 1, 0), 100, 0, 12, 0x02, 0);
  inject(&r, 1, &f);
  KT_EXPECT_TRUE(t, timer_pending(&other->timer));

  // The max delay a received query announces, read back as the delay time.
  struct drow {
    unsigned int mlen;
    u8 code;
    unsigned long ticks;
  };
  static const drow delays[] = {
      {8, 100, 1000}, {8, 0, 1000}, {8, 7, 70}, {12, 0, 1}, {12, 100, 1000}, {12, 0x92, 2880}, {12, 0xbf, 19840},
  };
  for (const drow &d : delays) {
    del_timer(&other->timer);
    query4(&f, ip4(1, 1, 1, 0), d.code, 0, d.mlen, 0x02);
    unsigned long now = jiffies;
    inject(&r, 1, &f);
    unsigned long got = other->delay_time - now;
    if (got < d.ticks || got > d.ticks + 20 + elapsed(now)) KT_FAIL(t, "len %u code %#x: delay %lu, wanted %lu", d.mlen, d.code, got, d.ticks);
  }
  del_timer(&other->timer);
  done(&r);
}

// An MLD query: maximum response delay (or code), group, and for MLDv2
// (mlen 28) the source count.
void query6(struct frame *f, unsigned int delay, const in6 &group, unsigned int mlen = 24, u16 nsrcs = 0) {
  u8 msg[28 + 16] = {};
  msg[0] = 130;
  put16(msg + 4, delay);
  memcpy(msg + 8, group.a, 16);
  if (mlen >= 28) {
    msg[24] = 0x02;
    put16(msg + 26, nsrcs);
  }
  static const in6 none = {};
  bool general = !memcmp(group.a, none.a, 16);
  ip6_packet(f, general ? group6(0xff02, 1) : group, msg, mlen + 16 * nsrcs, true, 58, false);
}

void t_mld_queries(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make_querying(&r, "brq5", 2));
  struct br_port *p1 = br_test::rig_port(&r, 1);
  struct mcast_other_querier *other = &r.br->mcast.ip6_other_query;
  const in6 any = {}, g = group6(0xff0e, 0x0201);
  struct row {
    const char *what;
    unsigned int delay, mlen;
    u16 nsrcs;
    bool heard;
    unsigned long ticks;  // the delay time it sets
  };
  static const row rows[] = {
      {"MLDv1 with delay 0", 0, 24, 0, false, 0},
      {"MLDv1 general", 10000, 24, 0, true, 1000},
      {"MLDv1 short delay", 15, 24, 0, true, 2},
      {"MLDv2 general", 5000, 28, 0, true, 500},
      {"MLDv2 code 0", 0, 28, 0, true, 1},
      {"MLDv2 exponent code", 0x8100, 28, 0, true, 3482},  // (0x100 | 0x1000) << 3 = 34816 ms
      {"MLDv2 with a source", 5000, 28, 1, false, 0},
  };
  for (const row &w : rows) {
    del_timer(&other->timer);
    struct frame f;
    query6(&f, w.delay, any, w.mlen, w.nsrcs);
    unsigned long now = jiffies;
    inject(&r, 1, &f);
    if (timer_pending(&other->timer) != w.heard) {
      KT_FAIL(t, "%s: heard %d", w.what, !w.heard);
      continue;
    }
    if (!w.heard) continue;
    unsigned long got = other->delay_time - now;
    if (got < w.ticks || got > w.ticks + 20 + elapsed(now)) KT_FAIL(t, "%s: delay %lu, wanted %lu", w.what, got, w.ticks);
    KT_EXPECT_MEMEQ(t, &r.br->mcast.ip6_querier.addr.v6, LL_SRC.a, 16);
    KT_EXPECT_TRUE(t, r.br->mcast.ip6_querier.port == p1);
  }
  // A group query lowers a member's timer to delay times the last member count.
  struct frame f;
  mld(&f, 131, g, g);
  inject(&r, 0, &f);
  struct mdb_port_group *pg = member_of(find(&r, key6(g)), br_test::rig_port(&r, 0));
  KT_ASSERT_TRUE(t, pg != nullptr);
  {
    bh_off hold;
    query6(&f, 500, g);
    unsigned long start = jiffies;
    inject(&r, 1, &f);
    KT_EXPECT_LE(t, pg->timer.expires - start, 100 + elapsed(start));
    KT_EXPECT_GT(t, pg->timer.expires - start, 80ul);
  }
  del_timer(&other->timer);
  quiet(&r);
  done(&r);
}

void t_query_ifaddr(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make_querying(&r, "brq6", 2));
  KT_EXPECT_EQ(t, ipv4_test::add_address(r.br_dev, __builtin_bswap32(ip4(192, 168, 1, 1)), 24), 0);
  r.br->options |= BROPT_MULTICAST_QUERY_USE_IFADDR;
  struct br_port *p0 = br_test::rig_port(&r, 0);
  struct br_test::tap tap;
  br_test::tap_attach(&tap, r.port_dev[0]);
  tap.ignore_igmp = true;
  {
    bh_off hold;
    // Queries come from the bridge's address, and its own query into the
    // host records that address as the querier's.
    expire(&p0->mcast.ip4_own_query.timer);
    struct seen_query q;
    KT_EXPECT_TRUE(t, parse_query(t, &tap, r.br, &q) && q.saddr == ip4(192, 168, 1, 1));
    expire(&r.br->mcast.ip4_own_query.timer);
    KT_EXPECT_EQ(t, r.br->mcast.ip4_querier.addr.v4, __builtin_bswap32(ip4(192, 168, 1, 1)));
    // A higher foreign address loses and changes nothing ...
    struct frame f;
    query4(&f, ip4(192, 168, 1, 5), 100, 0);
    inject(&r, 1, &f);
    KT_EXPECT_FALSE(t, timer_pending(&r.br->mcast.ip4_other_query.timer));
    KT_EXPECT_EQ(t, r.br->mcast.ip4_querier.addr.v4, __builtin_bswap32(ip4(192, 168, 1, 1)));
    // ... a lower one wins and silences the bridge's general queries.
    query4(&f, ip4(192, 168, 1, 0), 100, 0);
    inject(&r, 1, &f);
    KT_EXPECT_TRUE(t, timer_pending(&r.br->mcast.ip4_other_query.timer));
    KT_EXPECT_GT(t, r.br->mcast.ip4_other_query.timer.expires - jiffies, 25000ul);
    expire(&p0->mcast.ip4_own_query.timer);
    KT_EXPECT_FALSE(t, timer_pending(&p0->mcast.ip4_own_query.timer));
    del_timer(&r.br->mcast.ip4_other_query.timer);
  }
  br_test::tap_detach(&tap);
  quiet(&r);
  done(&r);
}

void t_mld_query_build(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make_querying(&r, "brq7", 2));
  const in6 mine = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99}};
  struct in6_addr a;
  memcpy(&a, mine.a, 16);
  KT_ASSERT_EQ(t, ip6_dev_fixture::add_addr(r.br_dev, a), 0);
  struct br_port *p0 = br_test::rig_port(&r, 0);
  struct br_test::tap tap;
  br_test::tap_attach(&tap, r.port_dev[0]);
  tap.ignore_igmp = true;
  struct row {
    u8 version;
    unsigned long interval;
    unsigned int field;  // maximum response delay or code
  };
  static const row rows[] = {
      {1, 1000, 10000}, {1, 7000, 0xffff},  // 70000 ms does not fit: the longest it can say
      {2, 1000, 10000}, {2, 4000, 0x8388},  // (0x388 | 0x1000) << 3 = 40000 ms
  };
  {
    bh_off hold;
    for (const row &w : rows) {
      KT_EXPECT_EQ(t, mcast_set_mld_version(r.br, w.version), 0);
      r.br->mcast.query_response_interval = w.interval;
      unsigned int before = tap.count;
      expire(&p0->mcast.ip6_own_query.timer);
      if (tap.count != before + 1) {
        KT_FAIL(t, "MLDv%u %lu: no query", w.version, w.interval);
        continue;
      }
      const u8 *f = tap.frame;
      const u8 mac[6] = {0x33, 0x33, 0, 0, 0, 1};
      KT_EXPECT_MEMEQ(t, f, mac, 6);
      KT_EXPECT_EQ(t, f[12] << 8 | f[13], 0x86dd);
      const u8 *ip6 = f + ETH_HLEN;
      unsigned int mlen = w.version == 1 ? 24 : 28;
      const u8 head[8] = {0x60, 0, 0, 0, 0, (u8)(8 + mlen), 0, 1};
      KT_EXPECT_MEMEQ(t, ip6, head, 8);
      KT_EXPECT_MEMEQ(t, ip6 + 8, mine.a, 16);
      const in6 all = group6(0xff02, 1);
      KT_EXPECT_MEMEQ(t, ip6 + 24, all.a, 16);
      const u8 hbh[8] = {58, 0, 5, 2, 0, 0, 0, 0};
      KT_EXPECT_MEMEQ(t, ip6 + 40, hbh, 8);
      const u8 *m = ip6 + 48;
      KT_EXPECT_EQ(t, m[0], 130);
      KT_EXPECT_EQ(t, m[1], 0);
      KT_EXPECT_EQ(t, csum_ipv6_magic(ip6 + 8, ip6 + 24, mlen, 58, csum_partial(m, (int)mlen, 0)), 0);
      unsigned int field = (unsigned int)(m[4] << 8 | m[5]);
      if (field != w.field) KT_FAIL(t, "MLDv%u %lu: field %#x, wanted %#x", w.version, w.interval, field, w.field);
      if (w.version == 2) {
        KT_EXPECT_EQ(t, m[24], 0x02);
        KT_EXPECT_EQ(t, m[25], 125);
        KT_EXPECT_EQ(t, m[26] << 8 | m[27], 0);
      }
    }
    KT_EXPECT_TRUE(t, r.br->options & BROPT_HAS_IPV6_ADDR);
  }
  br_test::tap_detach(&tap);
  quiet(&r);
  done(&r);
}

void group_query_steps(struct ktest *t, struct rig *rp, struct br_test::tap *tp);

void t_group_queries(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make_querying(&r, "brq2", 2));
  struct br_test::tap tap;
  br_test::tap_attach(&tap, r.port_dev[0]);
  tap.ignore_igmp = true;
  group_query_steps(t, &r, &tap);
  br_test::tap_detach(&tap);
  quiet(&r);
  done(&r);
}

void group_query_steps(struct ktest *t, struct rig *rp, struct br_test::tap *tp) {
  struct rig &r = *rp;
  struct br_test::tap &tap = *tp;
  struct br_port *p0 = br_test::rig_port(&r, 0);
  bh_off hold;
  struct frame f;
  igmp(&f, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, G1, G1);
  inject(&r, 0, &f);
  struct mdb_port_group *pg = member_of(find(&r, key4(G1)), p0);
  KT_ASSERT_TRUE(t, pg != nullptr);
  // A leave: a group query to all hosts naming the group, with the last
  // member interval as its code; the own query comes back after LMQT.
  unsigned int before = tap.count;
  igmp(&f, IGMP_HOST_LEAVE_MESSAGE, 0, G1, ip4(224, 0, 0, 2));
  inject(&r, 0, &f);
  KT_EXPECT_EQ(t, tap.count, before + 1);
  struct seen_query q;
  KT_ASSERT_TRUE(t, parse_query(t, &tap, r.br, &q));
  KT_EXPECT_EQ(t, q.daddr, ALL_HOSTS);
  KT_EXPECT_EQ(t, q.group, G1);
  KT_EXPECT_EQ(t, q.code, 10);
  KT_EXPECT_EQ(t, q.mlen, 8u);
  KT_EXPECT_LE(t, (long)(pg->timer.expires - jiffies), 200L);
  KT_EXPECT_TRUE(t, timer_pending(&p0->mcast.ip4_own_query.timer));
  KT_EXPECT_LE(t, (long)(p0->mcast.ip4_own_query.timer.expires - jiffies), 200L);
  quiet(&r);

  // A foreign group query lowers the member's timer to its max delay times
  // the last member count.
  igmp(&f, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, G1, G1);
  inject(&r, 0, &f);
  KT_EXPECT_GT(t, pg->timer.expires - jiffies, 25000ul);
  query4(&f, ip4(10, 0, 0, 200), 3, G1);
  unsigned long start = jiffies;
  inject(&r, 1, &f);
  KT_EXPECT_LE(t, pg->timer.expires - start, 60 + elapsed(start));
  KT_EXPECT_GT(t, pg->timer.expires - start, 40ul);
  // A group query for an unknown group changes nothing.
  query4(&f, ip4(10, 0, 0, 200), 3, G2);
  inject(&r, 1, &f);
  KT_EXPECT_TRUE(t, find(&r, key4(G2)) == nullptr);

  // Version 3: TO_INCLUDE without sources from an INCLUDE member with
  // sources is no leave; its sources are lowered to LMQT and queried out of
  // the port, to the group itself, then retransmitted.
  KT_EXPECT_EQ(t, mcast_set_igmp_version(r.br, 3), 0);
  const u32 S1 = ip4(10, 1, 0, 1), S2 = ip4(10, 1, 0, 2);
  const u32 two[] = {S1, S2};
  v3_record(&f, 1, G2, two, 2);
  inject(&r, 0, &f);
  struct mdb_port_group *inc = member_of(find(&r, key4(G2)), p0);
  KT_ASSERT_TRUE(t, inc != nullptr);
  KT_EXPECT_EQ(t, inc->src_count, 2u);
  before = tap.count;
  v3_record(&f, 3, G2, nullptr, 0);
  inject(&r, 0, &f);
  KT_EXPECT_TRUE(t, member_of(find(&r, key4(G2)), p0) == inc);
  struct mdb_source *s;
  list_for_each_entry(s, &inc->src_list, link) {
    KT_EXPECT_TRUE(t, timer_pending(&s->timer));
    KT_EXPECT_LE(t, (long)(s->timer.expires - jiffies), 200L);
    KT_EXPECT_EQ(t, s->src_query_rexmit_cnt, 1);
  }
  KT_EXPECT_EQ(t, tap.count, before + 1);
  KT_ASSERT_TRUE(t, parse_query(t, &tap, r.br, &q));
  const u8 g2_mac[6] = {0x01, 0x00, 0x5e, 0x02, 0x02, 0x02};
  KT_EXPECT_MEMEQ(t, q.dmac, g2_mac, 6);
  KT_EXPECT_EQ(t, q.daddr, G2);
  KT_EXPECT_EQ(t, q.group, G2);
  KT_EXPECT_EQ(t, q.b8, 0x0a);
  KT_EXPECT_EQ(t, q.nsrcs, 2u);
  KT_EXPECT_EQ(t, q.srcs[0], S2);  // newest first
  KT_EXPECT_EQ(t, q.srcs[1], S1);
  KT_EXPECT_TRUE(t, timer_pending(&inc->rexmit_timer));
  KT_EXPECT_LE(t, (long)(inc->rexmit_timer.expires - jiffies), 100L);
  // The retransmission: without the suppress flag; the last one re-arms nothing.
  expire(&inc->rexmit_timer);
  KT_EXPECT_EQ(t, tap.count, before + 2);
  KT_ASSERT_TRUE(t, parse_query(t, &tap, r.br, &q));
  KT_EXPECT_EQ(t, q.b8, 0x02);
  KT_EXPECT_EQ(t, q.nsrcs, 2u);
  KT_EXPECT_FALSE(t, timer_pending(&inc->rexmit_timer));
  expire(&inc->rexmit_timer);
  KT_EXPECT_EQ(t, tap.count, before + 2);

  // TO_INCLUDE in EXCLUDE mode: a group query to the group, retransmitted
  // once more, and the member timer lowered to LMQT.
  v3_record(&f, 4, G1, nullptr, 0);
  inject(&r, 0, &f);
  pg = member_of(find(&r, key4(G1)), p0);
  KT_ASSERT_TRUE(t, pg != nullptr);
  KT_EXPECT_EQ(t, pg->filter_mode, MCAST_EXCLUDE);
  before = tap.count;
  v3_record(&f, 3, G1, &S1, 1);
  inject(&r, 0, &f);
  KT_EXPECT_EQ(t, tap.count, before + 1);
  KT_ASSERT_TRUE(t, parse_query(t, &tap, r.br, &q));
  KT_EXPECT_EQ(t, q.daddr, G1);
  KT_EXPECT_EQ(t, q.group, G1);
  KT_EXPECT_EQ(t, q.nsrcs, 0u);
  KT_EXPECT_EQ(t, q.b8, 0x02);
  KT_EXPECT_EQ(t, pg->grp_query_rexmit_cnt, 1);
  KT_EXPECT_LE(t, (long)(pg->timer.expires - jiffies), 200L);
  KT_EXPECT_TRUE(t, timer_pending(&pg->rexmit_timer));
  expire(&pg->rexmit_timer);
  KT_EXPECT_EQ(t, pg->grp_query_rexmit_cnt, 0);
  KT_ASSERT_TRUE(t, parse_query(t, &tap, r.br, &q));
  KT_EXPECT_EQ(t, q.group, G1);
  KT_EXPECT_EQ(t, q.b8, 0x0a);  // the group query retransmitted, suppress set
}

// ---- source filtering ----

constexpr u32 SA = ip4(10, 2, 0, 1), SB = ip4(10, 2, 0, 2), SC = ip4(10, 2, 0, 3);
const u32 SRC_OF[3] = {SA, SB, SC};

// Sources as bits: 1 A, 2 B, 4 C.
unsigned int list_of(unsigned int mask, u32 *out) {
  unsigned int n = 0;
  for (unsigned int i = 0; i < 3; i++)
    if (mask & (1u << i)) out[n++] = SRC_OF[i];
  return n;
}

void t_source_records(struct ktest *t) {
  enum start { NEW, INC_AB, EXC_AB };
  enum : u8 { IS_IN = 1, IS_EX = 2, TO_IN = 3, TO_EX = 4, ALLOW = 5, BLOCK = 6 };
  struct row {
    const char *what;
    start from;
    u8 type;
    unsigned int listed;
    bool removed;          // the member is gone
    u8 mode;
    unsigned int have;     // sources after
    unsigned int running;  // of those, with a running timer
    unsigned int low;      // of those, lowered to LMQT
    int member_timer;      // 0 not running, 1 about GMI, 2 unchanged, 3 at most LMQT
  };
  static const row rows[] = {
      {"new + IS_IN {A,B}", NEW, IS_IN, 3, false, MCAST_INCLUDE, 3, 3, 0, 0},
      {"new + ALLOW {A}", NEW, ALLOW, 1, false, MCAST_INCLUDE, 1, 1, 0, 0},
      {"IN {A,B} + IS_IN {C}", INC_AB, IS_IN, 4, false, MCAST_INCLUDE, 7, 7, 0, 0},
      {"IN {A,B} + IS_EX {B,C}", INC_AB, IS_EX, 6, false, MCAST_EXCLUDE, 6, 2, 0, 1},
      {"IN {A,B} + TO_EX {B,C}", INC_AB, TO_EX, 6, false, MCAST_EXCLUDE, 6, 2, 2, 1},
      {"IN {A,B} + TO_IN {B}", INC_AB, TO_IN, 2, false, MCAST_INCLUDE, 3, 3, 1, 0},
      {"IN {A,B} + BLOCK {A,C}", INC_AB, BLOCK, 5, false, MCAST_INCLUDE, 3, 3, 1, 0},
      {"EX {A,B} + IS_EX {B,C}", EXC_AB, IS_EX, 6, false, MCAST_EXCLUDE, 6, 4, 0, 1},
      {"EX {A,B} + TO_EX {B,C}", EXC_AB, TO_EX, 6, false, MCAST_EXCLUDE, 6, 4, 4, 1},
      {"EX {A,B} + BLOCK {C}", EXC_AB, BLOCK, 4, false, MCAST_EXCLUDE, 7, 4, 4, 2},
      {"EX {A,B} + ALLOW {A}", EXC_AB, ALLOW, 1, false, MCAST_EXCLUDE, 3, 1, 0, 2},
      {"EX {A,B} + TO_IN {A}", EXC_AB, TO_IN, 1, false, MCAST_EXCLUDE, 3, 1, 0, 3},
      {"EX {A,B} + IS_IN {C}", EXC_AB, IS_IN, 4, false, MCAST_EXCLUDE, 7, 4, 0, 2},
  };
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brq3", 2));
  KT_EXPECT_EQ(t, mcast_set_igmp_version(r.br, 3), 0);
  struct br_port *p0 = br_test::rig_port(&r, 0);
  unsigned int n = 0;
  local_bh_disable();
  for (const row &w : rows) {
    const u32 g = ip4(239, 9, 0, (u8)++n);
    struct frame f;
    u32 l[3];
    if (w.from == INC_AB) {
      v3_record(&f, IS_IN, g, l, list_of(3, l));
      inject(&r, 0, &f);
    } else if (w.from == EXC_AB) {
      v3_record(&f, IS_EX, g, l, list_of(3, l));
      inject(&r, 0, &f);
    }
    struct mdb_port_group *pg = member_of(find(&r, key4(g)), p0);
    unsigned long mt = pg ? pg->timer.expires : 0;
    v3_record(&f, w.type, g, l, list_of(w.listed, l));
    inject(&r, 0, &f);
    pg = member_of(find(&r, key4(g)), p0);
    if (w.removed) {
      if (pg) KT_FAIL(t, "%s: member left", w.what);
      continue;
    }
    if (!pg) {
      KT_FAIL(t, "%s: no member", w.what);
      continue;
    }
    if (pg->filter_mode != w.mode) KT_FAIL(t, "%s: mode %u", w.what, pg->filter_mode);
    unsigned int have = 0, running = 0, low = 0, count = 0;
    struct mdb_source *s;
    list_for_each_entry(s, &pg->src_list, link) {
      count++;
      for (unsigned int i = 0; i < 3; i++) {
        struct mcast_key k = key4_sg(SRC_OF[i], g);
        if (memcmp(&s->addr, &k, sizeof(k))) continue;
        have |= 1u << i;
        if (timer_pending(&s->timer)) running |= 1u << i;
        if (timer_pending(&s->timer) && (long)(s->timer.expires - jiffies) <= 200) low |= 1u << i;
        // Every source has its (S,G) entry, blocked exactly while its timer is stopped.
        struct mdb_port_group *sg = member_of(find(&r, k), p0);
        if (!sg || !(s->flags & SRC_INSTALLED)) {
          KT_FAIL(t, "%s: source %u has no entry", w.what, i);
        } else {
          if (!(sg->flags & PG_BLOCKED) != timer_pending(&s->timer)) KT_FAIL(t, "%s: source %u blocked %d", w.what, i, sg->flags & PG_BLOCKED);
          if (timer_pending(&sg->timer)) KT_FAIL(t, "%s: source %u entry keeps its own timer", w.what, i);
        }
      }
    }
    if (have != w.have || count != pg->src_count) KT_FAIL(t, "%s: sources %#x (%u)", w.what, have, pg->src_count);
    if (running != w.running) KT_FAIL(t, "%s: running %#x", w.what, running);
    if (low != w.low) KT_FAIL(t, "%s: lowered %#x", w.what, low);
    bool on = timer_pending(&pg->timer);
    long left = (long)(pg->timer.expires - jiffies);
    bool ok = w.member_timer == 0   ? !on
              : w.member_timer == 1 ? on && left > 25000 && left <= 26000
              : w.member_timer == 2 ? pg->timer.expires == mt
                                    : on && left <= 200;
    if (!ok) KT_FAIL(t, "%s: member timer %d %ld", w.what, on, left);
    // Sources no longer listed have lost their entries.
    for (unsigned int i = 0; i < 3; i++) {
      if (have & (1u << i)) continue;
      if (member_of(find(&r, key4_sg(SRC_OF[i], g)), p0)) KT_FAIL(t, "%s: entry of gone source %u", w.what, i);
    }
  }
  local_bh_enable();

  // Limits: invalid sources and a 33rd are never recorded.
  struct frame f;
  const u32 bad[] = {0, ip4(239, 1, 1, 1), ip4(224, 0, 0, 5), SA};
  v3_record(&f, IS_IN, G1, bad, 4);
  inject(&r, 0, &f);
  struct mdb_port_group *pg = member_of(find(&r, key4(G1)), p0);
  KT_ASSERT_TRUE(t, pg != nullptr);
  KT_EXPECT_EQ(t, pg->src_count, 1u);
  u32 many[33];
  for (unsigned int i = 0; i < 33; i++) many[i] = ip4(10, 3, 0, (u8)(i + 1));
  v3_record(&f, ALLOW, G1, many, 33);
  inject(&r, 0, &f);
  KT_EXPECT_EQ(t, pg->src_count, 32u);
  struct mcast_key last = key4_sg(many[32], G1), first = key4_sg(many[0], G1);
  KT_EXPECT_TRUE(t, mdb_source_find(pg, &last) == nullptr);
  KT_EXPECT_TRUE(t, mdb_source_find(pg, &first) != nullptr);
  // A permanent member is left alone.
  pg->flags |= PG_PERMANENT;
  const u32 more[] = {SB};
  v3_record(&f, IS_IN, G1, more, 1);
  inject(&r, 0, &f);
  KT_EXPECT_EQ(t, pg->src_count, 32u);
  pg->flags &= (u8)~PG_PERMANENT;

  // When the last source of an INCLUDE member times out, the member goes
  // with its (S,G) entry.
  v3_record(&f, IS_IN, G2, &SA, 1);
  inject(&r, 0, &f);
  pg = member_of(find(&r, key4(G2)), p0);
  KT_ASSERT_TRUE(t, pg != nullptr);
  struct mdb_source *s = list_first_entry(&pg->src_list, struct mdb_source, link);
  expire(&s->timer);
  KT_EXPECT_TRUE(t, member_of(find(&r, key4(G2)), p0) == nullptr);
  KT_EXPECT_TRUE(t, member_of(find(&r, key4_sg(SA, G2)), p0) == nullptr);
  // In IGMP version 2 the records only join.
  KT_EXPECT_EQ(t, mcast_set_igmp_version(r.br, 2), 0);
  const u32 g3 = ip4(239, 9, 9, 3);
  v3_record(&f, TO_EX, g3, &SA, 1);
  inject(&r, 0, &f);
  pg = member_of(find(&r, key4(g3)), p0);
  KT_ASSERT_TRUE(t, pg != nullptr);
  KT_EXPECT_EQ(t, pg->filter_mode, MCAST_EXCLUDE);
  KT_EXPECT_EQ(t, pg->src_count, 0u);
  KT_EXPECT_GT(t, pg->timer.expires - jiffies, 25000ul);
  br_test::rig_destroy(&r);
}

// MLDv2 group records: 20-byte headers and 16-byte sources.  An IS_INCLUDE
// with valid and invalid sources records the valid ones, each with its
// (S,G) entry; a record whose sources reach past the payload changes
// nothing.
void t_mld_sources(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brm6", 2));
  KT_EXPECT_EQ(t, mcast_set_mld_version(r.br, 2), 0);
  struct br_port *p0 = br_test::rig_port(&r, 0);
  const in6 g = group6(0xff0e, 0x0201);
  const in6 a = group6(0x2001, 1), b = group6(0x2001, 2), c = group6(0x2001, 3);
  struct mld_case {
    u8 type;
    in6 srcs[4];
    u16 claimed;  // the record's source count
    unsigned int have;
  };
  const mld_case rows[] = {
      {1, {a, {}, group6(0xff0e, 5), b}, 4, 2},  // :: and ff0e::5 are no sources
      {5, {c, a, b, b}, 5, 2},                   // five claimed, four there
  };
  for (const auto &row : rows) {
    u8 msg[8 + 20 + 4 * 16] = {};
    msg[0] = 143;
    put16(msg + 6, 1);
    msg[8] = row.type;
    put16(msg + 10, row.claimed);
    memcpy(msg + 12, g.a, 16);
    for (unsigned int i = 0; i < 4; i++) memcpy(msg + 28 + 16 * i, row.srcs[i].a, 16);
    struct frame f;
    ip6_packet(&f, group6(0xff02, 0x16), msg, sizeof(msg), true, 58, false);
    inject(&r, 0, &f);
    struct mdb_port_group *pg = member_of(find(&r, key6(g)), p0);
    KT_ASSERT_TRUE(t, pg != nullptr);
    KT_EXPECT_EQ(t, pg->filter_mode, MCAST_INCLUDE);
    KT_EXPECT_EQ(t, pg->src_count, row.have);
  }
  struct mdb_port_group *pg = member_of(find(&r, key6(g)), p0);
  KT_ASSERT_TRUE(t, pg != nullptr);
  const in6 wanted[] = {a, b};
  for (const in6 &src : wanted) {
    struct mcast_key k = key6(g);
    memcpy(k.src, src.a, 16);
    struct mdb_source *s = mdb_source_find(pg, &k);
    KT_ASSERT_TRUE(t, s != nullptr);
    KT_EXPECT_TRUE(t, timer_pending(&s->timer) && (s->flags & SRC_INSTALLED));
    struct mdb_port_group *sg = member_of(find(&r, k), p0);
    KT_EXPECT_TRUE(t, sg != nullptr && !(sg->flags & PG_BLOCKED) && sg->filter_mode == MCAST_INCLUDE);
  }
  struct mcast_key kc = key6(g);
  memcpy(kc.src, c.a, 16);
  KT_EXPECT_TRUE(t, mdb_source_find(pg, &kc) == nullptr);
  br_test::rig_destroy(&r);
}

void t_source_forwarding(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brq4", 3));
  querier_on(&r);
  KT_EXPECT_EQ(t, mcast_set_igmp_version(r.br, 3), 0);
  struct br_port *p1 = br_test::rig_port(&r, 1);
  struct frame f, da, db;
  data4_from(&da, SA, G1);
  data4_from(&db, SB, G1);
  // Port 0 wants G1 from A only.
  v3_record(&f, 1, G1, &SA, 1);
  inject(&r, 0, &f);
  KT_EXPECT_EQ(t, deliver(&r, 2, &da), 0x1u);
  KT_EXPECT_EQ(t, deliver(&r, 2, &db), 0x0u);
  // Port 1 wants G1 from everyone: it gets A through a star-excluded entry.
  v3_record(&f, 2, G1, nullptr, 0);
  inject(&r, 1, &f);
  struct mdb_port_group *sx = member_of(find(&r, key4_sg(SA, G1)), p1);
  KT_ASSERT_TRUE(t, sx != nullptr);
  KT_EXPECT_TRUE(t, sx->flags & PG_STAR_EXCLUDED);
  KT_EXPECT_EQ(t, deliver(&r, 2, &da), 0x3u);
  KT_EXPECT_EQ(t, deliver(&r, 2, &db), 0x2u);
  // When port 1's member falls back to INCLUDE (and goes, having no
  // sources), the star-excluded entry goes too.
  struct mdb_port_group *pg = member_of(find(&r, key4(G1)), p1);
  KT_ASSERT_TRUE(t, pg != nullptr);
  expire(&pg->timer);
  KT_EXPECT_TRUE(t, member_of(find(&r, key4_sg(SA, G1)), p1) == nullptr);
  KT_EXPECT_EQ(t, deliver(&r, 2, &da), 0x1u);
  // Port 1 now excludes A: B reaches it, A does not.
  v3_record(&f, 2, G1, &SA, 1);
  inject(&r, 1, &f);
  sx = member_of(find(&r, key4_sg(SA, G1)), p1);
  KT_ASSERT_TRUE(t, sx != nullptr);
  KT_EXPECT_TRUE(t, sx->flags & PG_BLOCKED);
  KT_EXPECT_FALSE(t, sx->flags & PG_STAR_EXCLUDED);
  KT_EXPECT_EQ(t, deliver(&r, 2, &da), 0x1u);
  KT_EXPECT_EQ(t, deliver(&r, 2, &db), 0x2u);
  // ALLOW A unblocks it.
  v3_record(&f, 5, G1, &SA, 1);
  inject(&r, 1, &f);
  KT_EXPECT_FALSE(t, sx->flags & PG_BLOCKED);
  KT_EXPECT_EQ(t, deliver(&r, 2, &da), 0x3u);
  // The host's join is copied to the source entries of the group.
  struct mdb_group *star = find(&r, key4(G1));
  spin_lock_bh(&r.br->mcast.lock);
  mdb_host_join(star, false);
  bool sg_host = find(&r, key4_sg(SA, G1))->host_joined;
  mdb_host_leave(star, false);
  bool sg_after = find(&r, key4_sg(SA, G1))->host_joined;
  spin_unlock_bh(&r.br->mcast.lock);
  KT_EXPECT_TRUE(t, sg_host);
  KT_EXPECT_FALSE(t, sg_after);
  // A source entry made while the host is joined takes the host's membership
  // with it, for as long as the (*,G) has it: a membership interval later the
  // host still gets the source's traffic.
  spin_lock_bh(&r.br->mcast.lock);
  mdb_host_join(star, false);
  spin_unlock_bh(&r.br->mcast.lock);
  v3_record(&f, 5, G1, &SB, 1);
  inject(&r, 0, &f);
  struct mdb_group *sgb = find(&r, key4_sg(SB, G1));
  KT_ASSERT_TRUE(t, sgb != nullptr);
  KT_EXPECT_TRUE(t, sgb->host_joined);
  if (timer_pending(&sgb->timer)) expire(&sgb->timer);
  sgb = find(&r, key4_sg(SB, G1));
  KT_ASSERT_TRUE(t, sgb != nullptr);
  KT_EXPECT_TRUE(t, sgb->host_joined);
  bool host = false;
  KT_EXPECT_EQ(t, deliver(&r, 2, &db, &host), 0x3u);
  KT_EXPECT_TRUE(t, host);
  br_test::rig_destroy(&r);
}

// Sends f from the host through the bridge device.
void host_send(struct rig *r, const struct frame *f) {
  struct skbuff *skb = alloc_skb(f->len + 32, GFP_KERNEL);
  if (!skb) return;
  skb_reserve(skb, 16);
  memcpy(skb_put(skb, f->len), f->b, f->len);
  skb->dev = r->br_dev;
  skb->protocol = __builtin_bswap16(0x0800);
  local_bh_disable();
  dev_queue_xmit(skb);
  if (!keep_queries) quiet(r);
  local_bh_enable();
}

// A general query the host itself sends through the bridge device makes the
// bridge device a multicast router: traffic of groups nobody joined then
// reaches the host too.
void t_host_query(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brq8", 2));
  querier_on(&r);
  KT_EXPECT_FALSE(t, br_multicast_router(r.br_dev));
  struct frame f, d;
  query4(&f, 0, 100, 0);
  host_send(&r, &f);
  KT_EXPECT_TRUE(t, timer_pending(&r.br->mcast.ip4_other_query.timer));
  KT_EXPECT_TRUE(t, br_multicast_router(r.br_dev));
  // The querier test holds once the query's delay time is over.
  r.br->mcast.ip4_other_query.delay_time = jiffies;
  data4(&d, G2);
  bool host = false;
  KT_EXPECT_EQ(t, deliver(&r, 0, &d, &host), 0x0u);
  KT_EXPECT_TRUE(t, host);
  // Router mode 0 takes the role away at once.
  KT_EXPECT_EQ(t, mcast_set_bridge_router(r.br, MCAST_ROUTER_DISABLED), 0);
  KT_EXPECT_FALSE(t, br_multicast_router(r.br_dev));
  KT_EXPECT_EQ(t, deliver(&r, 0, &d, &host), 0x0u);
  KT_EXPECT_FALSE(t, host);
  br_test::rig_destroy(&r);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_igmp_check),     KTEST_CASE(t_igmp_v2_members), KTEST_CASE(t_two_members_order),
    KTEST_CASE(t_leave_and_expiry), KTEST_CASE(t_igmp_v3_records), KTEST_CASE(t_mld),
    KTEST_CASE(t_malformed_reports), KTEST_CASE(t_router_ports),  KTEST_CASE(t_to_unicast),
    KTEST_CASE(t_group_limit),    KTEST_CASE(t_host_join),       KTEST_CASE(t_settings_and_querier),
    KTEST_CASE(t_vlan_keys),      KTEST_CASE(t_router_signals),  KTEST_CASE(t_general_queries),
    KTEST_CASE(t_querier_election), KTEST_CASE(t_mld_queries), KTEST_CASE(t_query_ifaddr), KTEST_CASE(t_mld_query_build),
    KTEST_CASE(t_group_queries), KTEST_CASE(t_source_records), KTEST_CASE(t_mld_sources),
    KTEST_CASE(t_source_forwarding), KTEST_CASE(t_host_query),
};

// Each case's bridge joins the snoopers' group 224.0.0.106 as it comes up
// and reports it again at a random time within the unsolicited-report
// interval; a report sent in the middle of a case (on a loaded host the
// guest's clock passes that interval within a case) would be counted among
// the case's own.  The suite's bridges keep their link-local groups quiet.
int saved_link_local_reports;

int suite_init(void) {
  struct inet_net_defaults *d = inet_net_defaults(&init_net);
  saved_link_local_reports = d->igmp_link_local_mcast_reports;
  d->igmp_link_local_mcast_reports = 0;
  return 0;
}

void suite_exit(void) { inet_net_defaults(&init_net)->igmp_link_local_mcast_reports = saved_link_local_reports; }

} // namespace

KTEST_SUITE_SETUP(br_multicast, cases, suite_init, suite_exit);
