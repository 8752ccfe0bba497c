// A test device up with one permanent IPv6 address and its prefix route,
// for the IPv6 packet suites.
#pragma once

#include "../../core/tests/dev_fixture.h"
#include "ip6_addr_fixture.h"
#include "net/addrconf.h"
#include "net/rtnetlink.h"
#include "nolvo/err.h"
#include "nolvo/in6.h"

namespace ip6_dev_fixture {

// A "tst%d" device, opened, with a on it (a /64), or null.
inline struct net_device *up_device(const struct in6_addr &a) {
  struct net_device *dev = dev_test::tst_create();
  if (!dev) return nullptr;
  if (dev_test::tst_open(dev) || ip6_addr_fixture::add_addr(dev, a, 64)) {
    dev_test::tst_destroy(dev);
    return nullptr;
  }
  return dev;
}

}  // namespace ip6_dev_fixture
