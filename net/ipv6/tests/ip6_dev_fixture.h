// A test device up with one permanent IPv6 address and its prefix route,
// for the IPv6 packet suites.
#pragma once

#include "../../core/tests/dev_fixture.h"
#include "net/addrconf.h"
#include "net/checksum.h"
#include "net/ipv6.h"
#include "net/ndisc.h"
#include "net/neighbour.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/rcupdate.h"
#include "nolvo/in6.h"
#include "nolvo/string.h"

namespace ip6_dev_fixture {

// Adds a permanent address with its prefix route, as an address request does.
inline int add_addr(struct net_device *dev, const struct in6_addr &a, int plen = 64) {
  struct inet6_address_config cfg = {};
  cfg.pfx = &a;
  cfg.plen = (u32)plen;
  cfg.ifa_flags = IFA6_F_PERMANENT | IFA6_F_NODAD;
  cfg.valid_lft = cfg.preferred_lft = IN6_INFINITY_LIFE_TIME;
  cfg.scope = (u16)(ipv6_addr_type(&a) & 0x00f0);
  rtnl_lock();
  struct inet6_address *ifp = inet6_address_create(__in6_dev_get(dev), &cfg, true, nullptr);
  if (IS_ERR(ifp)) {
    rtnl_unlock();
    return (int)PTR_ERR(ifp);
  }
  addrconf_prefix_route_add(&ifp->addr, plen, 0, dev, 0, 0, GFP_KERNEL);
  addrconf_dad_start(ifp);
  inet6_address_put(ifp);
  rtnl_unlock();
  return 0;
}

// A frame for dev of an IPv6 header and payload zero bytes: from src to
// dst, next header nh, hop limit hops; its network header set.  Null when no
// buffer could be had.
inline struct skbuff *ipv6_frame(struct net_device *dev, const struct in6_addr &src, const struct in6_addr &dst, u8 nh,
                                 unsigned int payload, u8 hops = 64) {
  struct skbuff *skb = dev_test::tst_frame(dev, 0x86dd, 40 + payload);
  if (!skb) return nullptr;
  skb_reset_network_header(skb);
  u8 *h = skb->data;
  memset(h, 0, 40 + payload);
  h[0] = 0x60;
  h[4] = (u8)(payload >> 8);
  h[5] = (u8)payload;
  h[6] = nh;
  h[7] = hops;
  memcpy(h + 8, &src, 16);
  memcpy(h + 24, &dst, 16);
  return skb;
}

// A neighbour entry for a on dev, stale with link-layer address mac: 0,
// or the error its creation met.
inline int stale_neighbour(const struct in6_addr &a, struct net_device *dev, const u8 *mac) {
  struct neighbour *n = __neigh_create(&nd_tbl, &a, dev, true);
  if (IS_ERR(n)) return (int)PTR_ERR(n);
  neigh_update(n, mac, NUD_STALE, NEIGH_UPD_OVERRIDE, 0);
  neigh_release(n);
  return 0;
}

// Sends a redirect about skb toward target as the forwarding path does
// (bottom halves off, in a read-side section), and lets it go out.
inline void send_redirect(struct skbuff *skb, const struct in6_addr &target) {
  local_bh_disable();
  rcu_read_lock();
  nd_send_redirect(skb, &target);
  rcu_read_unlock();
  local_bh_enable();
  dev_test::tst_drain();
}

// A "tst%d" device, opened, with a on it (a /64), or null.
inline struct net_device *up_device(const struct in6_addr &a) {
  struct net_device *dev = dev_test::tst_create();
  if (!dev) return nullptr;
  if (dev_test::tst_open(dev) || add_addr(dev, a, 64)) {
    dev_test::tst_destroy(dev);
    return nullptr;
  }
  return dev;
}

// A multicast listener report or done message (behind its hop-by-hop header): opened devices send
// them by themselves a few ticks after coming up, so recorders of a case's own packets skip them.
inline bool listener_report(const struct skbuff *skb) {
  u8 h[49];
  if (skb->len < 49 || skb_copy_bits(skb, skb_network_offset(skb), h, 49)) return false;
  return h[6] == 0 && h[40] == 58 && (h[48] == 143 || h[48] == 131 || h[48] == 132);
}

// What an opened device sends by itself over its first seconds: listener reports, the neighbour
// solicitation that checks its link-local address (from the unspecified address) and its router
// solicitation. Recorders whose cases send none of these skip them all.
inline bool own_chatter(const struct skbuff *skb) {
  if (listener_report(skb)) return true;
  u8 h[41];
  if (skb->len < 41 || skb_copy_bits(skb, skb_network_offset(skb), h, 41) || h[6] != 58) return false;
  u8 source = 0;
  for (int i = 8; i < 24; i++) source |= h[i];
  return h[40] == 133 || (h[40] == 135 && source == 0);
}

// Hands skb to IPv6 input as dev's receive path does, then lets the test
// device's queue run.
inline void receive(struct net_device *dev, struct skbuff *skb) {
  local_bh_disable();
  rcu_read_lock();
  ipv6_receive_entry(skb, dev, nullptr, dev);
  rcu_read_unlock();
  local_bh_enable();
  dev_test::tst_drain();
}

// A redirect without the redirected header, as the router `from` on dev
// sends it to `to`: use target for dest.
inline void receive_redirect(struct net_device *dev, const struct in6_addr &from, const struct in6_addr &to,
                             const struct in6_addr &target, const struct in6_addr &dest) {
  struct skbuff *skb = ipv6_frame(dev, from, to, 58, 40, 255);
  if (!skb) return;
  u8 *m = skb->data + 40;
  m[0] = 137;
  memcpy(m + 8, &target, 16);
  memcpy(m + 24, &dest, 16);
  __sum16 sum = csum_ipv6_magic(from.s6_addr, to.s6_addr, 40, 58, csum_partial(m, 40, 0));
  memcpy(m + 2, &sum, 2);
  skb->pkttype = PACKET_HOST;
  receive(dev, skb);
}

}  // namespace ip6_dev_fixture
