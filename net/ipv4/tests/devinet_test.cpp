// Device addresses: lifetimes and their cap, the list order of primaries
// by scope and of secondaries, the refusals of duplicates, the removal or
// promotion of secondaries when their primary goes (and the notices sent),
// the hash lookup, source address choice, and 127.0.0.1/8 on lo.
#include "../af_inet_internal.h"
#include "../../core/tests/dev_fixture.h"
#include "net/inetdevice.h"
#include "net/net_namespace.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/jiffies.h"
#include "nolvo/string.h"

namespace {

// Exercises the address code directly on a test device and on lo, without going through requests.
// Small helpers add and delete entries of a device's list and copy it out for comparison, while a
// notifier callback records in the global notices what the chain reports. The add and delete
// helpers are called under rtnl. In the ordering test each stage starts from the list the previous
// one left, so its steps depend on their order. Addresses are in network byte order; ip(10, 0, 0,
// 1) swaps 0x0a000001 into 0x0100000a.
constexpr __be32 ip(u32 a, u32 b, u32 c, u32 d) { return __builtin_bswap32((a << 24) | (b << 16) | (c << 8) | d); }

void t_lifetimes(struct ktest *t) {
  // A wanted lifetime of 0 is told apart by the flags: infinite valid gives 0 with PERMANENT,
  // preferred 0 gives 0 with DEPRECATED, and infinite preferred beside a finite valid gives 0 with
  // neither. Finite values are capped at 21474836, the whole part of 0x7fffffff / 100, so 21474837
  // is cut and 21474835 passes.
  const struct { u32 valid, preferred, want_valid, want_preferred, flags; } cases[] = {
      {INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, 0, 0, IFA_F_PERMANENT},
      {30, 0, 30, 0, IFA_F_DEPRECATED},
      {30, 10, 30, 10, 0},
      {0x7fffffff, 0x7fffffff, 21474836, 21474836, 0},
      {21474837, 5, 21474836, 5, 0},
      {21474835, INFINITY_LIFE_TIME, 21474835, 0, 0},
  };
  for (auto &c : cases) {
    struct in_address ifa = {};
    // Both flags start set, so the rows that want 0 show that stale ones are cleared.
    ifa.ifa_flags = IFA_F_PERMANENT | IFA_F_DEPRECATED;
    set_address_lifetime(&ifa, c.valid, c.preferred);
    KT_EXPECT_EQ(t, ifa.ifa_valid_lft, c.want_valid);
    KT_EXPECT_EQ(t, ifa.ifa_preferred_lft, c.want_preferred);
    KT_EXPECT_EQ(t, ifa.ifa_flags, c.flags);
    KT_EXPECT_TRUE(t, ifa.ifa_cstamp != 0 && ifa.ifa_cstamp == ifa.ifa_tstamp);
  }
}

// Counts the address notices and keeps the order of their addresses.
struct notice_log {
  struct notifier_block nb;
  int events[16];
  __be32 addrs[16];
  int n;
};
notice_log notices;
int log_notice(struct notifier_block *nb, unsigned long event, void *ptr) {
  auto *ifa = (struct in_address *)ptr;
  // Notices beyond the sixteenth are dropped, which keeps the index inside both arrays.
  if (notices.n < 16) {
    notices.events[notices.n] = (int)event;
    // The address is copied, since the entry may be gone by the time the test compares it.
    notices.addrs[notices.n++] = ifa->ifa_local;
  }
  return NOTIFY_DONE;
}

int add(struct in_device *in_dev, __be32 local, int plen, u8 scope, const char *label = nullptr) {
  struct in_address *ifa = inet_alloc_address(in_dev);
  if (!ifa) return -ENOMEM;
  ifa->ifa_local = ifa->ifa_address = local;
  ifa->ifa_prefixlen = (u8)plen;
  ifa->ifa_mask = inet_make_mask(plen);
  ifa->ifa_scope = scope;
  strcpy(ifa->ifa_label, label ? label : in_dev->dev->name);
  set_address_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  return insert_address(ifa, nullptr, 0, nullptr);
}

// The device's addresses in list order, with S for secondaries.
int list_of(struct in_device *in_dev, __be32 *out, bool *sec, int max) {
  int n = 0;
  // Stops at max; callers pass 8 and expect at most five entries, so a surplus one shows in the
  // count.
  for (struct in_address *ifa = in_dev->ifa_list; ifa && n < max; ifa = ifa->ifa_next, n++) {
    out[n] = ifa->ifa_local;
    sec[n] = ifa->ifa_flags & IFA_F_SECONDARY;
  }
  return n;
}

void del(struct in_device *in_dev, __be32 local) {
  // Walks the links rather than the entries, because delete_address is handed the pointer that
  // leads to the entry. The walk ends there, as that entry is no longer to be followed. An address
  // not in the list is passed over silently.
  for (struct in_address **ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
    if ((*ifap)->ifa_local == local) return delete_address(in_dev, ifap, 1, nullptr, 0);
  }
}

void t_order_and_promotion(struct ktest *t) {
  struct net_device *dev = dev_test::tst_create();
  KT_EXPECT_TRUE(t, dev != nullptr);
  if (!dev) return;
  notices = {};
  notices.nb.notifier_call = log_notice;
  register_inetaddr_notifier(&notices.nb);
  rtnl_lock();
  struct in_device *in_dev = (struct in_device *)dev->ip_ptr;
  KT_EXPECT_TRUE(t, in_dev != nullptr);
  if (!in_dev) {
    rtnl_unlock();
    return;
  }
  // Primaries by scope (host first), then secondaries in order of arrival.
  KT_EXPECT_EQ(t, add(in_dev, ip(10, 0, 0, 1), 24, RT_SCOPE_UNIVERSE), 0);
  KT_EXPECT_EQ(t, add(in_dev, ip(10, 0, 0, 2), 24, RT_SCOPE_UNIVERSE, "tst0:3"), 0);
  KT_EXPECT_EQ(t, add(in_dev, ip(192, 168, 1, 1), 16, RT_SCOPE_LINK), 0);
  KT_EXPECT_EQ(t, add(in_dev, ip(10, 0, 0, 3), 24, RT_SCOPE_UNIVERSE), 0);
  KT_EXPECT_EQ(t, add(in_dev, ip(10, 0, 0, 9), 32, RT_SCOPE_UNIVERSE), 0);  // a /32 beside the /24
  // Refusals: the same local address, and another scope in the same subnet.
  KT_EXPECT_EQ(t, add(in_dev, ip(10, 0, 0, 1), 24, RT_SCOPE_UNIVERSE), -EEXIST);
  KT_EXPECT_EQ(t, add(in_dev, ip(10, 0, 0, 4), 24, RT_SCOPE_LINK), -EINVAL);
  KT_EXPECT_EQ(t, add(in_dev, 0, 24, RT_SCOPE_UNIVERSE), 0);  // nothing added
  __be32 got[8];
  bool sec[8];
  const __be32 want1[] = {ip(192, 168, 1, 1), ip(10, 0, 0, 1), ip(10, 0, 0, 9), ip(10, 0, 0, 2), ip(10, 0, 0, 3)};
  const bool sec1[] = {false, false, false, true, true};
  KT_EXPECT_EQ(t, list_of(in_dev, got, sec, 8), 5);
  for (int i = 0; i < 5; i++) {
    KT_EXPECT_EQ(t, got[i], want1[i]);
    KT_EXPECT_EQ(t, sec[i], sec1[i]);
  }
  KT_EXPECT_TRUE(t, address_hash_lookup(&init_net, ip(10, 0, 0, 2)) != nullptr);
  KT_EXPECT_TRUE(t, !strcmp(address_hash_lookup(&init_net, ip(10, 0, 0, 2))->ifa_label, "tst0:3") ||
                        dev->name[3] != '0');
  KT_EXPECT_EQ(t, inet_select_addr(dev, ip(10, 0, 0, 77), RT_SCOPE_UNIVERSE), ip(10, 0, 0, 1));
  KT_EXPECT_EQ(t, inet_select_addr(dev, ip(172, 16, 0, 1), RT_SCOPE_LINK), ip(192, 168, 1, 1));
  KT_EXPECT_TRUE(t, address_on_link(in_dev, ip(10, 0, 0, 200), 0));
  KT_EXPECT_TRUE(t, address_by_prefix(in_dev, ip(10, 0, 0, 0), inet_make_mask(24)) != nullptr);

  // With promotion the first secondary moves up behind the last primary
  // of its scope (10.0.0.9) and becomes primary.
  ipv4_setting_set(&in_dev->cnf, IPV4_DEVCONF_PROMOTE_SECONDARIES, 1);
  // Forgets the notices of the additions, so index 0 below is the first of the deletion.
  notices.n = 0;
  del(in_dev, ip(10, 0, 0, 1));
  const __be32 want2[] = {ip(192, 168, 1, 1), ip(10, 0, 0, 9), ip(10, 0, 0, 2), ip(10, 0, 0, 3)};
  const bool sec2[] = {false, false, false, true};
  KT_EXPECT_EQ(t, list_of(in_dev, got, sec, 8), 4);
  for (int i = 0; i < 4; i++) {
    KT_EXPECT_EQ(t, got[i], want2[i]);
    KT_EXPECT_EQ(t, sec[i], sec2[i]);
  }
  KT_EXPECT_EQ(t, notices.n, 2);  // the primary down, the promoted one up
  KT_EXPECT_EQ(t, notices.events[0], 2);
  KT_EXPECT_EQ(t, notices.addrs[0], ip(10, 0, 0, 1));
  KT_EXPECT_EQ(t, notices.events[1], 1);
  KT_EXPECT_EQ(t, notices.addrs[1], ip(10, 0, 0, 2));

  // Without promotion the primary takes its secondaries with it.
  ipv4_setting_set(&in_dev->cnf, IPV4_DEVCONF_PROMOTE_SECONDARIES, 0);
  notices.n = 0;
  del(in_dev, ip(10, 0, 0, 2));
  KT_EXPECT_EQ(t, list_of(in_dev, got, sec, 8), 2);
  KT_EXPECT_EQ(t, notices.n, 2);  // the secondary, then the primary: both down
  KT_EXPECT_EQ(t, notices.addrs[0], ip(10, 0, 0, 3));
  KT_EXPECT_EQ(t, notices.addrs[1], ip(10, 0, 0, 2));
  KT_EXPECT_EQ(t, notices.events[0] + notices.events[1], 4);
  KT_EXPECT_TRUE(t, address_hash_lookup(&init_net, ip(10, 0, 0, 3)) == nullptr);
  rtnl_unlock();
  // Off the chain before the device goes, so the two addresses left on it are not logged.
  unregister_inetaddr_notifier(&notices.nb);
  dev_test::tst_destroy(dev);
  KT_EXPECT_TRUE(t, address_hash_lookup(&init_net, ip(10, 0, 0, 2)) == nullptr);
}

void t_expiry(struct ktest *t) {
  struct net_device *dev = dev_test::tst_create();
  if (!dev) return;
  rtnl_lock();
  struct in_device *in_dev = (struct in_device *)dev->ip_ptr;
  struct in_address *ifa = inet_alloc_address(in_dev);
  ifa->ifa_local = ifa->ifa_address = ip(10, 9, 0, 1);
  ifa->ifa_prefixlen = 24;
  ifa->ifa_mask = inet_make_mask(24);
  strcpy(ifa->ifa_label, dev->name);
  set_address_lifetime(ifa, 100, 50);
  KT_EXPECT_EQ(t, insert_address(ifa, nullptr, 0, nullptr), 0);
  // Aged past the preferred lifetime: deprecated; past the valid one: gone.
  ifa->ifa_tstamp = jiffies - 60 * HZ;
  rtnl_unlock();
  // At 60 seconds the address is past its preferred 50 but short of its valid 100. Backdating the
  // stamp replaces the wait.
  address_lifetime_run();
  KT_EXPECT_TRUE(t, ifa->ifa_flags & IFA_F_DEPRECATED);
  KT_EXPECT_TRUE(t, address_hash_lookup(&init_net, ip(10, 9, 0, 1)) == ifa);
  ifa->ifa_tstamp = jiffies - 101 * HZ;
  address_lifetime_run();
  // The entry may be freed by now, so the checks go through the hash and the list and no longer
  // through ifa.
  KT_EXPECT_TRUE(t, address_hash_lookup(&init_net, ip(10, 9, 0, 1)) == nullptr);
  KT_EXPECT_TRUE(t, in_dev->ifa_list == nullptr);
  dev_test::tst_destroy(dev);
}

void t_loopback_address(struct ktest *t) {
  // Bringing lo up gives it 127.0.0.1/8, host scope, for good.
  struct net_device *lo = init_net.loopback_dev;
  rtnl_lock();
  unsigned int was = lo->flags;
  KT_EXPECT_EQ(t, dev_change_flags(lo, was | IFF_UP, nullptr), 0);
  rtnl_unlock();
  struct in_address *ifa = address_hash_lookup(&init_net, ip(127, 0, 0, 1));
  KT_EXPECT_TRUE(t, ifa != nullptr);
  if (!ifa) return;
  KT_EXPECT_EQ(t, ifa->ifa_mask, ip(255, 0, 0, 0));
  KT_EXPECT_EQ(t, ifa->ifa_scope, RT_SCOPE_HOST);
  KT_EXPECT_TRUE(t, ifa->ifa_flags & IFA_F_PERMANENT);
  KT_EXPECT_TRUE(t, !strcmp(ifa->ifa_label, "lo"));
  KT_EXPECT_TRUE(t, __ip_dev_find(&init_net, ip(127, 0, 0, 1), false) == ifa->ifa_dev->dev);
  KT_EXPECT_EQ(t, inet_select_addr(ifa->ifa_dev->dev, 0, RT_SCOPE_HOST), ip(127, 0, 0, 1));
  // A host-scope address must not serve as source for a wider scope, hence 0, no address.
  KT_EXPECT_EQ(t, inet_select_addr(ifa->ifa_dev->dev, 0, RT_SCOPE_UNIVERSE), 0u);
  rtnl_lock();
  // Back to the saved flags: lo goes down here only if it was down before the test.
  dev_change_flags(lo, was, nullptr);
  rtnl_unlock();
  // Down, it keeps the address.
  KT_EXPECT_TRUE(t, address_hash_lookup(&init_net, ip(127, 0, 0, 1)) == ifa);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_lifetimes),
    KTEST_CASE(t_order_and_promotion),
    KTEST_CASE(t_expiry),
    KTEST_CASE(t_loopback_address),
};

} // namespace

KTEST_SUITE(devinet, cases);
