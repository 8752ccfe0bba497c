// A permanent address (no duplicate detection) on a test device, with the
// route of its prefix, as the IPv6 suites set their devices up.
#pragma once

#include "net/addrconf.h"
#include "net/rtnetlink.h"
#include "nolvo/err.h"
#include "nolvo/in6.h"

namespace ip6_addr_fixture {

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

}  // namespace ip6_addr_fixture
