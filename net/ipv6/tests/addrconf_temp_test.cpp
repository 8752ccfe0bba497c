// Temporary addresses on a test device: none while use_tempaddr is 0; with
// the start values a new one shares the public prefix, gets a random
// identifier, a desync factor below 600 s and lifetimes bounded by the
// temporary ones less that factor; a public address about to be deprecated
// gets none; one preferred no longer than the advance is replaced at once; too many attempts turn the feature off; and lifetimes set to
// 0 through the public address reach its temporary ones; a refresh of a
// public address with 17 temporary ones announces every one of them.
#include "../../core/tests/dev_fixture.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/ipv6.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/socket.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

namespace {

using in6_addr_fixture::a6;

unsigned int temporaries_of(struct inet6_device *idev, const struct inet6_address *pub,
                            struct inet6_address **last = nullptr) {
  unsigned int n = 0;
  spin_lock_bh(&idev->lock);
  struct inet6_address *ift;
  list_for_each_entry(ift, &idev->tempaddr_list, tmp_list) {
    if (ift->ifpub != pub) continue;
    if (last && !n) *last = ift;  // newest first
    n++;
  }
  spin_unlock_bh(&idev->lock);
  return n;
}

int create(struct inet6_address *pub) {
  rtnl_lock();
  int rc = ipv6_create_tempaddr(pub, true);
  rtnl_unlock();
  return rc;
}

void t_temporary_addresses(struct ktest *t) {
  const struct in6_addr pub_addr = a6(0xfd00, 0, 0, 0, 1);
  struct net_device *dev = ip6_dev_fixture::up_device(pub_addr);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct inet6_device *idev = __in6_dev_get(dev);
  struct inet6_address *pub = ipv6_address_get(&init_net, &pub_addr, dev, 1);
  KT_ASSERT_TRUE(t, pub != nullptr);

  // Switched off: nothing.
  idev->cnf.use_tempaddr = 0;
  KT_EXPECT_EQ(t, create(pub), -1);
  KT_EXPECT_EQ(t, temporaries_of(idev, pub), 0u);

  // The start values: advance 3 s, a desync factor below 600 s.
  idev->cnf.use_tempaddr = 2;
  KT_EXPECT_EQ(t, idev->cnf.temp_prefered_lft, 86400);
  KT_EXPECT_EQ(t, ipv6_temp_regen_advance(idev), 3u);
  KT_EXPECT_EQ(t, create(pub), 0);
  struct inet6_address *tmp = nullptr;
  KT_ASSERT_EQ(t, temporaries_of(idev, pub, &tmp), 1u);
  KT_EXPECT_TRUE(t, idev->desync_factor < 600);
  KT_EXPECT_TRUE(t, (tmp->flags & IFA6_F_TEMPORARY) != 0);
  KT_EXPECT_EQ(t, memcmp(tmp->addr.s6_addr, pub_addr.s6_addr, 8), 0);
  KT_EXPECT_TRUE(t, memcmp(tmp->addr.s6_addr + 8, pub_addr.s6_addr + 8, 8) != 0);
  KT_EXPECT_EQ(t, tmp->prefix_len, 64u);
  KT_EXPECT_EQ(t, tmp->valid_lft, (u32)idev->cnf.temp_valid_lft);
  KT_EXPECT_EQ(t, tmp->prefered_lft, 86400u - idev->desync_factor);

  // A public address with 2 s of preference left gets none (it must exceed the advance).
  u32 saved_pref = pub->prefered_lft;
  pub->prefered_lft = 2;
  pub->regen_count = 0;
  KT_EXPECT_EQ(t, create(pub), -1);
  KT_EXPECT_EQ(t, temporaries_of(idev, pub), 1u);
  pub->prefered_lft = saved_pref;

  // A temporary address preferred no longer than the advance is replaced at the next lifetime check, once.
  spin_lock_bh(&tmp->lock);
  tmp->flags &= ~IFA6_F_TENTATIVE;
  tmp->prefered_lft = 2;
  tmp->regen_count = 0;
  spin_unlock_bh(&tmp->lock);
  rtnl_lock();
  addrconf_lifetime_check();
  rtnl_unlock();
  KT_EXPECT_EQ(t, tmp->regen_count, 1);
  struct inet6_address *newest = nullptr;
  KT_EXPECT_EQ(t, temporaries_of(idev, pub, &newest), 2u);
  KT_EXPECT_TRUE(t, newest != tmp);
  rtnl_lock();
  addrconf_lifetime_check();
  rtnl_unlock();
  KT_EXPECT_EQ(t, temporaries_of(idev, pub), 2u);
  if (newest && newest != tmp) {
    rtnl_lock();
    inet6_address_hold(newest);
    inet6_address_delete(newest);
    rtnl_unlock();
  }
  KT_EXPECT_EQ(t, temporaries_of(idev, pub), 1u);

  // Attempts beyond regen_max_retry turn temporary addresses off on the device.
  pub->regen_count = idev->cnf.regen_max_retry;
  KT_EXPECT_EQ(t, create(pub), -1);
  KT_EXPECT_EQ(t, idev->cnf.use_tempaddr, -1);
  KT_EXPECT_EQ(t, create(pub), -1);
  KT_EXPECT_EQ(t, temporaries_of(idev, pub), 1u);

  // Refreshing the public address with 0 lifetimes (a delete with the manage flag) reaches the temporary
  // one (read under the lock, before the lifetime check can retire it).
  rtnl_lock();
  ipv6_temp_addresses_update(idev, pub, 0, 0, false, jiffies);
  KT_EXPECT_EQ(t, tmp->valid_lft, 0u);
  KT_EXPECT_EQ(t, tmp->prefered_lft, 0u);
  rtnl_unlock();

  inet6_address_put(pub);
  dev_test::tst_destroy(dev);
}

// A routing-netlink socket in the IPv6 address group (9).
struct socket *address_listener(void) {
  struct socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) return nullptr;
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 1u << 8};
  if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

// The new-address notices waiting on s (20), each for pub's prefix; the queue is left empty.
unsigned int new_address_notices(struct socket *s, const struct in6_addr &pub) {
  unsigned int n = 0;
  for (;;) {
    u8 buf[512];
    struct sockaddr_storage name = {};
    struct sock_msg msg = {};
    msg.name = &name;
    struct kvec v = {buf, sizeof(buf)};
    int len = kernel_recvmsg(s, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
    if (len <= 0) return n;
    auto *nlh = (struct nlmsg_header *)buf;
    if (nlh->type != 20) continue;  // a new address
    // The address attribute follows the 8-byte address header.
    const u8 *attr = buf + NLMSG_HDRLEN + 8;
    if (memcmp(attr + 4, pub.s6_addr, 8) == 0) n++;
  }
}

void t_refresh_announces_all(struct ktest *t) {
  const struct in6_addr pub_addr = a6(0xfd00, 0, 0, 0x17, 1);
  struct net_device *dev = ip6_dev_fixture::up_device(pub_addr);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct inet6_device *idev = __in6_dev_get(dev);
  struct inet6_address *pub = ipv6_address_get(&init_net, &pub_addr, dev, 1);
  KT_ASSERT_TRUE(t, pub != nullptr);
  idev->cnf.use_tempaddr = 1;
  idev->cnf.accept_dad = 0;
  constexpr unsigned int TEMPORARIES = 17;
  for (unsigned int i = 0; i < TEMPORARIES; i++) {
    pub->regen_count = 0;
    KT_EXPECT_EQ(t, create(pub), 0);
  }
  KT_ASSERT_EQ(t, temporaries_of(idev, pub), TEMPORARIES);
  // Detection (none here) has made them usable, and announced them, before the listener comes.
  for (unsigned long end_at = jiffies + 20 * HZ; time_before(jiffies, end_at); msleep(10)) {
    unsigned int tentative = 0;
    spin_lock_bh(&idev->lock);
    struct inet6_address *ift;
    list_for_each_entry(ift, &idev->tempaddr_list, tmp_list) tentative += (ift->flags & IFA6_F_TENTATIVE) != 0;
    spin_unlock_bh(&idev->lock);
    if (!tentative) break;
  }
  struct socket *l = address_listener();
  KT_ASSERT_TRUE(t, l != nullptr);
  rtnl_lock();
  ipv6_temp_addresses_update(idev, pub, 3600, 1800, false, jiffies);
  rtnl_unlock();
  KT_EXPECT_EQ(t, new_address_notices(l, pub_addr), TEMPORARIES);
  sock_release(l);
  inet6_address_put(pub);
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_temporary_addresses),
    KTEST_CASE(t_refresh_announces_all),
};

} // namespace

KTEST_SUITE(ipv6_tempaddr, cases);
