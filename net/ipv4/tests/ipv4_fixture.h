// What the IPv4 packet and routing tests share: a test device that is up
// and has an address, and crafted IPv4 packets.
#pragma once

#include "../route_internal.h"
#include "../../core/tests/dev_fixture.h"
#include "net/inetdevice.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

namespace ipv4_test {

constexpr __be32 ip(u32 a, u32 b, u32 c, u32 d) { return ipv4_addr(a, b, c, d); }

// Adds local/plen (with its broadcast on a broadcast device) to a device: insert_address's result.
inline int add_address(struct net_device *dev, __be32 local, int plen, u8 scope = RT_SCOPE_UNIVERSE) {
  rtnl_lock();
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  struct in_address *ifa = in_dev ? inet_alloc_address(in_dev) : nullptr;
  int err = -ENOMEM;
  if (ifa) {
    ifa->ifa_local = ifa->ifa_address = local;
    ifa->ifa_prefixlen = (u8)plen;
    ifa->ifa_mask = inet_make_mask(plen);
    if ((dev->flags & IFF_BROADCAST) && plen < 31) ifa->ifa_broadcast = local | ~ifa->ifa_mask;
    ifa->ifa_scope = scope;
    memcpy(ifa->ifa_label, dev->name, 16);
    set_address_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    err = insert_address(ifa, nullptr, 0, nullptr);
  }
  rtnl_unlock();
  return err;
}

// Builds a route record from c and adds dst/plen to the main table with it
// (of c's type, unicast when none): the add's result.
inline int add_main_route(struct fib_route_config &c, __be32 dst, u8 plen, u16 flags = NLM_F_CREATE_FLAG) {
  rtnl_lock();
  struct fib_info *fi = fib_info_build(&c, nullptr);
  int err = (int)PTR_ERR(fi);
  if (!IS_ERR(fi)) {
    struct fib_route_request req = {dst, plen, 0, c.type ? c.type : (u8)RTN_UNICAST, flags, fi};
    err = fib_table_add_route(fib_table_find(&init_net, RT_TABLE_MAIN), &req, nullptr);
  }
  rtnl_unlock();
  return err;
}

// A route record of the initial namespace's main table, of type and scope,
// protocol 3 (boot); the caller fills in the rest.
inline struct fib_route_config main_route_config(u8 type = RTN_UNICAST, u8 scope = RT_SCOPE_UNIVERSE) {
  struct fib_route_config c = {};
  c.net = &init_net;
  c.table = RT_TABLE_MAIN;
  c.type = type;
  c.scope = scope;
  c.protocol = 3;
  return c;
}

// A gateway route of universe scope in the main table: dst/plen through gw
// on dev (protocol 3): the add's result.
inline int add_gateway_route(struct net_device *dev, __be32 dst, u8 plen, __be32 gw,
                             u16 flags = NLM_F_CREATE_FLAG) {
  struct fib_route_config c = main_route_config();
  c.gw_family = 2;
  c.gw4 = gw;
  c.oif = dev->ifindex;
  return add_main_route(c, dst, plen, flags);
}

// Brings lo up unless it is; *was_up says whether it already was.
inline int loopback_up(bool *was_up) {
  struct net_device *lo = init_net.loopback_dev;
  rtnl_lock();
  *was_up = lo->flags & IFF_UP;
  int err = *was_up ? 0 : dev_change_flags(lo, lo->flags | IFF_UP, nullptr);
  rtnl_unlock();
  return err;
}

// Puts lo back down when loopback_up brought it up.
inline void loopback_restore(bool was_up) {
  if (was_up) return;
  struct net_device *lo = init_net.loopback_dev;
  rtnl_lock();
  dev_change_flags(lo, lo->flags & ~IFF_UP, nullptr);
  rtnl_unlock();
}

// A test device that is up with 10.1.1.1/24, or null.
inline struct net_device *device_with_address(__be32 local = ip(10, 1, 1, 1), int plen = 24) {
  struct net_device *dev = dev_test::tst_create();
  if (!dev) return nullptr;
  if (dev_test::tst_open(dev) || add_address(dev, local, plen)) {
    dev_test::tst_destroy(dev);
    return nullptr;
  }
  return dev;
}

// A received IPv4 packet: a 20-byte header (checksummed) and payload bytes of 0x5a.
struct packet_shape {
  __be32 saddr, daddr;
  u8 protocol = 253;
  unsigned int payload = 8;
  u8 tos = 0;
  u16 frag_off = 0;
};

inline struct skbuff *ipv4_packet(struct net_device *dev, const packet_shape &p, const u8 *options = nullptr,
                                  unsigned int optlen = 0) {
  unsigned int hlen = 20 + optlen;
  struct skbuff *skb = dev_test::tst_frame(dev, 0x0800, hlen + p.payload);
  if (!skb) return nullptr;
  skb_reset_network_header(skb);
  auto *iph = (struct ipv4_header *)skb->data;
  memset(iph, 0, hlen);
  iph->ver_ihl = (u8)(0x40 | (hlen / 4));
  iph->tos = p.tos;
  iph->tot_len = __builtin_bswap16((u16)(hlen + p.payload));
  iph->frag_off = __builtin_bswap16(p.frag_off);
  iph->ttl = 64;
  iph->protocol = p.protocol;
  iph->saddr = p.saddr;
  iph->daddr = p.daddr;
  if (optlen) memcpy(iph + 1, options, optlen);
  ip_send_check(iph);
  skb->iif = dev->ifindex;
  return skb;
}

} // namespace ipv4_test
