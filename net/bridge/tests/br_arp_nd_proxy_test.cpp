// Proxy ARP and neighbour suppression: replies built from the bridge's
// neighbour table and forwarding database for proxyarp ports, gratuitous
// ARP and duplicate-address detection kept from neigh_suppress ports,
// requests for the bridge's own address left to the host, and the bridge
// option that follows the ports' neigh_suppress flags.
#include "br_fixture.h"
#include "../../ipv4/tests/ipv4_fixture.h"
#include "net/arp.h"
#include "net/checksum.h"
#include "net/ndisc.h"
#include "net/neighbour.h"
#include "nolvo/bottom_half.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

using br_test::rig;
using ipv4_test::ip;

const u8 HOST_A[ETH_ALEN] = {0x02, 0xaa, 0, 0, 0, 1};  // the requester, behind port 0
const u8 HOST_B[ETH_ALEN] = {0x02, 0xbb, 0, 0, 0, 2};  // the neighbour, behind port 1
const u8 BCAST[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const __be32 BR_IP = ip(10, 0, 0, 1), B_IP = ip(10, 0, 0, 2), A_IP = ip(10, 0, 0, 9);

void send_frame(struct rig *r, unsigned int port, const u8 *dest, const u8 *src, u16 type, const void *payload,
                unsigned int len) {
  struct net_device *dev = r->port_dev[port];
  struct skbuff *skb = dev_test::tst_frame(dev, type, ETH_HLEN + len);
  if (!skb) return;
  struct ethhdr *eh = (struct ethhdr *)skb->data;
  memcpy(eh->h_dest, dest, ETH_ALEN);
  memcpy(eh->h_source, src, ETH_ALEN);
  eh->h_proto = eth_proto(type);
  memcpy(skb->data + ETH_HLEN, payload, len);
  skb->protocol = eth_type_trans(skb, dev);
  local_bh_disable();
  netif_receive_skb(skb);
  local_bh_enable();
}

struct arp_packet {
  struct arp_header h;
  u8 sha[ETH_ALEN];
  u8 sip[4];
  u8 tha[ETH_ALEN];
  u8 tip[4];
} __attribute__((packed));
static_assert(sizeof(arp_packet) == 28);

void send_arp(struct rig *r, unsigned int port, u16 op, const u8 *sha, __be32 sip, __be32 tip) {
  struct arp_packet a = {};
  a.h.hw_type = eth_proto(1);
  a.h.proto_type = eth_proto(0x0800);
  a.h.hw_len = ETH_ALEN;
  a.h.proto_len = 4;
  a.h.op = eth_proto(op);
  memcpy(a.sha, sha, ETH_ALEN);
  memcpy(a.sip, &sip, 4);
  memcpy(a.tip, &tip, 4);
  send_frame(r, port, BCAST, sha, 0x0806, &a, sizeof(a));
}

// br0 10.0.0.1/24 over three ports; 10.0.0.2 is HOST_B in br0's ARP
// table and HOST_B is learned behind port 1.
struct proxy_rig {
  struct rig r;
  struct neighbour *n;
};

bool proxy_make(struct proxy_rig *pr, const char *name) {
  pr->n = nullptr;
  if (!br_test::rig_make(&pr->r, name, 3, true)) return false;
  // Replies sent on port 0 get a real Ethernet header.
  pr->r.port_dev[0]->header_ops = &eth_header_ops;
  if (ipv4_test::add_address(pr->r.br_dev, BR_IP, 24)) return false;
  send_frame(&pr->r, 1, HOST_A, HOST_B, 0x88b5, "x", 1);
  pr->n = __neigh_create(&arp_tbl, &B_IP, pr->r.br_dev, true);
  if (IS_ERR_OR_NULL(pr->n)) {
    pr->n = nullptr;
    return false;
  }
  neigh_update(pr->n, HOST_B, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
  return true;
}

void proxy_destroy(struct proxy_rig *pr) {
  if (pr->n) neigh_release(pr->n);
  br_test::rig_destroy(&pr->r);
}

void set_flag(struct rig *r, unsigned int port, u32 flag) {
  struct br_port *p = br_test::rig_port(r, port);
  rtnl_lock();
  p->flags |= flag;
  br_port_flags_changed(p, flag);
  rtnl_unlock();
}

void t_proxy_reply(struct ktest *t) {
  struct proxy_rig pr;
  KT_ASSERT_TRUE(t, proxy_make(&pr, "brpa0"));
  struct rig *r = &pr.r;
  struct br_test::tap tap;
  br_test::tap_attach(&tap, r->port_dev[0]);
  tap.ignore_igmp = true;
  tap.chatter_of = r->br_dev;
  tap.only_type = 0x0806;  // the case's ARP, whatever else the stack sends meanwhile
  // Without proxyarp on port 0 the request is only flooded.
  send_arp(r, 0, ARPOP_REQUEST, HOST_A, A_IP, B_IP);
  KT_EXPECT_EQ(t, tap.count, 0u);
  // With it the bridge answers on port 0 with HOST_B's address.
  set_flag(r, 0, BR_PROXYARP);
  send_arp(r, 0, ARPOP_REQUEST, HOST_A, A_IP, B_IP);
  KT_ASSERT_EQ(t, tap.count, 1u);
  // The link header as the port's driver got it; the ARP body from the tap.
  KT_ASSERT_GE(t, tap.len, (unsigned int)sizeof(arp_packet));
  const struct ethhdr *eh = (const struct ethhdr *)dev_test::tst(r->port_dev[0])->last_head;
  const struct arp_packet *a = (const struct arp_packet *)(tap.frame + tap.len - sizeof(arp_packet));
  KT_EXPECT_MEMEQ(t, eh->h_dest, HOST_A, ETH_ALEN);
  KT_EXPECT_EQ(t, eh->h_proto, eth_proto(0x0806));
  KT_EXPECT_EQ(t, a->h.op, eth_proto(ARPOP_REPLY));
  KT_EXPECT_MEMEQ(t, a->sha, HOST_B, ETH_ALEN);
  KT_EXPECT_MEMEQ(t, a->sip, &B_IP, 4);
  KT_EXPECT_MEMEQ(t, a->tha, HOST_A, ETH_ALEN);
  KT_EXPECT_MEMEQ(t, a->tip, &A_IP, 4);
  // Targets that are never answered: loopback and multicast addresses, and
  // an address the table does not know.
  const __be32 never[] = {ip(127, 0, 0, 2), ip(224, 0, 0, 5), ip(10, 0, 0, 77)};
  for (__be32 target : never) send_arp(r, 0, ARPOP_REQUEST, HOST_A, A_IP, target);
  KT_EXPECT_EQ(t, tap.count, 1u);
  br_test::tap_detach(&tap);
  proxy_destroy(&pr);
}

// Frames from port 0 with neigh_suppress on port 2: which reach port 2.
struct suppress_case {
  const char *name;
  u16 op;
  __be32 sip, tip;
  bool reaches_port2;
  bool answered_on_port0;
};
const suppress_case SUPPRESS_CASES[] = {
    {"gratuitous request", ARPOP_REQUEST, B_IP, B_IP, false, false},
    {"probe", ARPOP_REQUEST, 0, ip(10, 0, 0, 50), false, false},
    // Not by proxy: the host's own ARP answers.
    {"request for the bridge's own address", ARPOP_REQUEST, A_IP, BR_IP, false, true},
    {"request for an unknown address", ARPOP_REQUEST, A_IP, ip(10, 0, 0, 77), true, false},
    {"request for a neighbour behind a plain port", ARPOP_REQUEST, A_IP, B_IP, false, false},
};

void t_suppression(struct ktest *t) {
  struct proxy_rig pr;
  KT_ASSERT_TRUE(t, proxy_make(&pr, "brpa1"));
  struct rig *r = &pr.r;
  KT_EXPECT_FALSE(t, r->br->options & BROPT_NEIGH_SUPPRESS);
  set_flag(r, 2, BR_NEIGH_SUPPRESS);
  KT_EXPECT_TRUE(t, r->br->options & BROPT_NEIGH_SUPPRESS);
  struct br_test::tap tap;
  br_test::tap_attach(&tap, r->port_dev[0]);
  tap.ignore_igmp = true;
  tap.chatter_of = r->br_dev;
  tap.only_type = 0x0806;  // the case's ARP, whatever else the stack sends meanwhile
  for (const suppress_case &c : SUPPRESS_CASES) {
    unsigned int to1 = br_test::rig_sent(r, 1), to2 = br_test::rig_sent(r, 2), replies = tap.count;
    send_arp(r, 0, c.op, HOST_A, c.sip, c.tip);
    if (!KT_EXPECT_EQ(t, br_test::rig_sent(r, 1), to1 + 1)) KT_FAIL(t, "not flooded to port 1: %s", c.name);
    if (!KT_EXPECT_EQ(t, br_test::rig_sent(r, 2) - to2, c.reaches_port2 ? 1u : 0u)) KT_FAIL(t, "port 2: %s", c.name);
    if (!KT_EXPECT_EQ(t, tap.count - replies, c.answered_on_port0 ? 1u : 0u)) KT_FAIL(t, "reply: %s", c.name);
  }
  // An address of a device above the bridge is the host's own too: left to
  // the host and kept from port 2, like the bridge's own address.
  struct net_device *upper = dev_test::tst_create();
  KT_ASSERT_TRUE(t, upper != nullptr);
  const __be32 UPPER_IP = ip(10, 0, 5, 1);
  rtnl_lock();
  int linked = netdev_upper_dev_link(r->br_dev, upper, nullptr);
  rtnl_unlock();
  KT_EXPECT_EQ(t, linked, 0);
  KT_EXPECT_EQ(t, dev_test::tst_open(upper), 0);
  KT_EXPECT_EQ(t, ipv4_test::add_address(upper, UPPER_IP, 24), 0);
  unsigned int to2 = br_test::rig_sent(r, 2);
  send_arp(r, 0, ARPOP_REQUEST, HOST_A, A_IP, UPPER_IP);
  KT_EXPECT_EQ(t, br_test::rig_sent(r, 2), to2);
  rtnl_lock();
  if (!linked) netdev_upper_dev_unlink(r->br_dev, upper);
  rtnl_unlock();
  dev_test::tst_destroy(upper);
  // With neigh_suppress on the neighbour's port too, the bridge answers for it.
  set_flag(r, 1, BR_NEIGH_SUPPRESS);
  unsigned int replies = tap.count;
  send_arp(r, 0, ARPOP_REQUEST, HOST_A, A_IP, B_IP);
  KT_EXPECT_EQ(t, tap.count, replies + 1);
  KT_EXPECT_MEMEQ(t, dev_test::tst(r->port_dev[0])->last_head + ETH_ALEN, HOST_B, ETH_ALEN);
  br_test::tap_detach(&tap);
  // The option goes when the last port drops the flag.
  rtnl_lock();
  for (unsigned int i = 1; i <= 2; i++) {
    struct br_port *p = br_test::rig_port(r, i);
    p->flags &= ~BR_NEIGH_SUPPRESS;
    br_port_flags_changed(p, BR_NEIGH_SUPPRESS);
    KT_EXPECT_EQ(t, (r->br->options & BROPT_NEIGH_SUPPRESS) != 0, i == 1);
  }
  rtnl_unlock();
  proxy_destroy(&pr);
}

// Duplicate-address detection: a solicitation from :: is marked answered
// (so it skips neigh_suppress ports) and never answered by proxy.
void t_nd_dad(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brpa2", 3, true));
  set_flag(&r, 2, BR_NEIGH_SUPPRESS);
  struct br_test::tap tap;
  br_test::tap_attach(&tap, r.port_dev[0]);
  tap.ignore_igmp = true;
  tap.chatter_of = r.br_dev;
  tap.only_type = 0x86DD;  // the case's IPv6, whatever else the stack sends meanwhile
  u8 pkt[40 + 24] = {};
  pkt[0] = 0x60;
  pkt[5] = 24;   // payload length
  pkt[6] = 58;   // ICMPv6
  pkt[7] = 255;
  // Destination: the solicited-node group ff02::1:ff00:2.
  const u8 group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 2};
  memcpy(pkt + 24, group, 16);
  pkt[40] = NDISC_NEIGHBOUR_SOLICITATION;
  const u8 target[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  memcpy(pkt + 48, target, 16);
  const u8 mcast[ETH_ALEN] = {0x33, 0x33, 0xff, 0, 0, 2};
  unsigned int to1 = br_test::rig_sent(&r, 1), to2 = br_test::rig_sent(&r, 2);
  send_frame(&r, 0, mcast, HOST_A, 0x86DD, pkt, sizeof(pkt));
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 1), to1 + 1);
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 2), to2);
  KT_EXPECT_EQ(t, tap.count, 0u);
  br_test::tap_detach(&tap);
  br_test::rig_destroy(&r);
}

// A solicitation for a neighbour behind a neigh_suppress port is answered
// with an advertisement to the solicitation's source link-layer address.
void t_nd_advertisement(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brpa3", 3, true));
  r.port_dev[0]->header_ops = &eth_header_ops;
  send_frame(&r, 1, HOST_A, HOST_B, 0x88b5, "x", 1);
  const u8 target[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const u8 source[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  struct neighbour *n = __neigh_create(&nd_tbl, target, r.br_dev, true);
  if (IS_ERR_OR_NULL(n)) {
    KT_FAIL(t, "no IPv6 neighbour entry on the bridge");
    br_test::rig_destroy(&r);
    return;
  }
  neigh_update(n, HOST_B, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
  set_flag(&r, 1, BR_NEIGH_SUPPRESS);
  struct br_test::tap tap;
  br_test::tap_attach(&tap, r.port_dev[0]);
  tap.ignore_igmp = true;
  tap.chatter_of = r.br_dev;
  tap.only_type = 0x86DD;  // the case's IPv6, whatever else the stack sends meanwhile
  tap.only_src = HOST_B;   // sent on the neighbour's behalf, not the bridge's own
  u8 pkt[40 + 24 + 8] = {};
  pkt[0] = 0x60;
  pkt[5] = 32;
  pkt[6] = 58;
  pkt[7] = 255;
  memcpy(pkt + 8, source, 16);
  const u8 group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 2};
  memcpy(pkt + 24, group, 16);
  pkt[40] = NDISC_NEIGHBOUR_SOLICITATION;
  memcpy(pkt + 48, target, 16);
  pkt[64] = ND_OPT_SOURCE_LL_ADDR;
  pkt[65] = 1;
  const u8 slla[ETH_ALEN] = {0x02, 0xaa, 0, 0, 0, 0x77};
  memcpy(pkt + 66, slla, ETH_ALEN);
  const u8 mcast[ETH_ALEN] = {0x33, 0x33, 0xff, 0, 0, 2};
  send_frame(&r, 0, mcast, HOST_A, 0x86DD, pkt, sizeof(pkt));
  KT_ASSERT_EQ(t, tap.count, 1u);
  const u8 *head = dev_test::tst(r.port_dev[0])->last_head;
  KT_EXPECT_MEMEQ(t, head, slla, ETH_ALEN);
  KT_EXPECT_MEMEQ(t, head + ETH_ALEN, HOST_B, ETH_ALEN);
  KT_ASSERT_GE(t, tap.len, 72u);
  const u8 *ip6 = tap.frame + tap.len - 72;
  KT_EXPECT_EQ(t, ip6[0] >> 4, 6);
  KT_EXPECT_EQ(t, ip6[5], 32);
  KT_EXPECT_EQ(t, ip6[6], 58);
  KT_EXPECT_EQ(t, ip6[7], 255);
  KT_EXPECT_MEMEQ(t, ip6 + 8, target, 16);
  KT_EXPECT_MEMEQ(t, ip6 + 24, source, 16);
  const u8 *na = ip6 + 40;
  KT_EXPECT_EQ(t, na[0], NDISC_NEIGHBOUR_ADVERTISEMENT);
  KT_EXPECT_EQ(t, na[4], ND_NA_SOLICITED | ND_NA_OVERRIDE);
  KT_EXPECT_MEMEQ(t, na + 8, target, 16);
  KT_EXPECT_EQ(t, na[24], ND_OPT_TARGET_LL_ADDR);
  KT_EXPECT_EQ(t, na[25], 1);
  KT_EXPECT_MEMEQ(t, na + 26, HOST_B, ETH_ALEN);
  // The checksum over the pseudo header and the message verifies.
  KT_EXPECT_EQ(t, csum_ipv6_magic(ip6 + 8, ip6 + 24, 32, 58, csum_partial(na, 32, 0)), 0);
  br_test::tap_detach(&tap);
  neigh_release(n);
  br_test::rig_destroy(&r);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_proxy_reply),
    KTEST_CASE(t_suppression),
    KTEST_CASE(t_nd_dad),
    KTEST_CASE(t_nd_advertisement),
};

} // namespace

KTEST_SUITE(br_arp_nd_proxy, cases);
