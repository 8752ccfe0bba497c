// A test device up with one permanent IPv6 address and its prefix route,
// for the IPv6 packet suites.
#pragma once

#include "../../core/tests/dev_fixture.h"
#include "net/addrconf.h"
#include "net/rtnetlink.h"
#include "nolvo/err.h"
#include "nolvo/in6.h"

namespace ip6_dev_fixture {

inline int add_addr(struct net_device *dev, const struct in6_addr &a, int plen) {
  struct inet6_address_config cfg = {};
  cfg.pfx = &a;
  cfg.plen = (u32)plen;
  cfg.ifa_flags = IFA6_F_PERMANENT | IFA6_F_NODAD;
  cfg.valid_lft = cfg.preferred_lft = IN6_INFINITY_LIFE_TIME;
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

}  // namespace ip6_dev_fixture
