// The address ioctls called directly (address classes, masks, broadcasts,
// alias labels and their refusals), the interface-list records, and the
// settings files: "default" reaching only devices that never chose, the
// "all" forwarding switch, and the names a device may not have.
#include "ipv4_fixture.h"
#include "../devinet_internal.h"
#include "net/dev_ioctl.h"
#include "nolvo/ktest.h"
#include "nolvo/sprintf.h"
#include "nolvo/sysctl.h"

namespace {

using ipv4_test::ip;

constexpr unsigned int SIOCSIFFLAGS = 0x8914, SIOCGIFADDR = 0x8915, SIOCSIFADDR = 0x8916, SIOCGIFBRDADDR = 0x8919,
                       SIOCGIFNETMASK = 0x891b, SIOCSIFNETMASK = 0x891c;

struct ifreq_record request(const char *name, __be32 addr = 0, u16 family = 2) {
  struct ifreq_record r = {};
  strncpy(r.name, name, sizeof(r.name) - 1);
  memcpy(r.data, &family, 2);
  memcpy(r.data + 4, &addr, 4);
  return r;
}
__be32 address_of(const struct ifreq_record &r) {
  __be32 a;
  memcpy(&a, r.data + 4, 4);
  return a;
}

// The address, mask and broadcast the get requests report for a name (0 when refused).
void read_back(const char *name, __be32 *addr, __be32 *mask, __be32 *brd, int *err) {
  struct ifreq_record r = request(name);
  *err = ipv4_device_ioctl(&init_net, SIOCGIFADDR, &r);
  *addr = *err ? 0 : address_of(r);
  r = request(name);
  *mask = ipv4_device_ioctl(&init_net, SIOCGIFNETMASK, &r) ? 0 : address_of(r);
  r = request(name);
  *brd = ipv4_device_ioctl(&init_net, SIOCGIFBRDADDR, &r) ? 0 : address_of(r);
}

void t_address_ioctls(struct ktest *t) {
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  const char *name = dev->name;
  const struct {
    __be32 addr;
    int err;
    __be32 mask, brd;
  } classes[] = {
      {ip(10, 1, 2, 3), 0, ip(255, 0, 0, 0), ip(10, 255, 255, 255)},
      {ip(192, 168, 1, 1), 0, ip(255, 255, 255, 0), ip(192, 168, 1, 255)},
      {ip(172, 16, 5, 4), 0, ip(255, 255, 0, 0), ip(172, 16, 255, 255)},
      {ip(224, 0, 0, 1), -EINVAL, 0, 0},
  };
  for (auto &c : classes) {
    struct ifreq_record r = request(name, c.addr);
    KT_EXPECT_EQ(t, ipv4_device_ioctl(&init_net, SIOCSIFADDR, &r), c.err);
    if (c.err) continue;
    __be32 a, m, b;
    int err;
    read_back(name, &a, &m, &b, &err);
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, a, c.addr);
    KT_EXPECT_EQ(t, m, c.mask);
    KT_EXPECT_EQ(t, b, c.brd);
  }
  // The mask: holes are refused; a new one carries the broadcast along.
  struct ifreq_record r = request(name, ip(255, 0, 255, 0));
  KT_EXPECT_EQ(t, ipv4_device_ioctl(&init_net, SIOCSIFNETMASK, &r), -EINVAL);
  r = request(name, ip(255, 255, 0, 0));
  KT_EXPECT_EQ(t, ipv4_device_ioctl(&init_net, SIOCSIFNETMASK, &r), 0);
  __be32 a, m, b;
  int err;
  read_back(name, &a, &m, &b, &err);
  KT_EXPECT_EQ(t, m, ip(255, 255, 0, 0));
  KT_EXPECT_EQ(t, b, ip(172, 16, 255, 255));

  // An alias label gets an address of its own; clearing its up flag removes it.
  char alias[16];
  snprintf(alias, sizeof(alias), "%s:1", name);
  r = request(alias, ip(10, 9, 0, 1));
  KT_EXPECT_EQ(t, ipv4_device_ioctl(&init_net, SIOCSIFADDR, &r), 0);
  read_back(alias, &a, &m, &b, &err);
  KT_EXPECT_EQ(t, a, ip(10, 9, 0, 1));
  KT_EXPECT_EQ(t, ipv4_interface_list(dev, nullptr, 0, 32), 64);  // two records of 32 bytes
  r = request(alias);
  KT_EXPECT_EQ(t, ipv4_device_ioctl(&init_net, SIOCSIFFLAGS, &r), 0);
  read_back(alias, &a, &m, &b, &err);
  KT_EXPECT_EQ(t, err, -EADDRNOTAVAIL);
  KT_EXPECT_EQ(t, ipv4_interface_list(dev, nullptr, 0, 32), 32);

  // Refusals.
  r = request("nosuchdev0");
  KT_EXPECT_EQ(t, ipv4_device_ioctl(&init_net, SIOCGIFADDR, &r), -ENODEV);
  r = request(name, ip(10, 1, 1, 1), 10);
  KT_EXPECT_EQ(t, ipv4_device_ioctl(&init_net, SIOCSIFADDR, &r), -EINVAL);
  r = request(name);
  KT_EXPECT_EQ(t, ipv4_device_ioctl(&init_net, 0x8935, &r), -EINVAL);
  dev_test::tst_destroy(dev);
}

int write_setting(const struct ipv4_device_settings *cnf, const char *name, const char *text) {
  const struct sysctl_table *e = ipv4_settings_entry(cnf, name);
  if (!e) return -ENOENT;
  char buf[16];
  strncpy(buf, text, sizeof(buf) - 1);
  buf[sizeof(buf) - 1] = 0;
  size_t len = strlen(buf);
  s64 pos = 0;
  return e->handler(e, 1, buf, &len, &pos);
}

void t_settings_files(struct ktest *t) {
  struct inet_net_defaults *d = inet_net_defaults(&init_net);
  // The built-in values of the two blocks.
  KT_EXPECT_EQ(t, ipv4_setting(&d->devconf_all, DEVCONF_ACCEPT_SOURCE_ROUTE), 0);
  KT_EXPECT_EQ(t, ipv4_setting(&d->devconf_dflt, DEVCONF_ACCEPT_SOURCE_ROUTE), 1);
  KT_EXPECT_EQ(t, ipv4_setting(&d->devconf_dflt, DEVCONF_IGMPV2_INTERVAL), 10000);
  struct net_device *fresh = dev_test::tst_create();
  struct net_device *chosen = dev_test::tst_create();
  KT_ASSERT_TRUE(t, fresh && chosen);
  // An address set by a request counts as choosing every setting.
  struct ifreq_record r = request(chosen->name, ip(10, 1, 1, 1));
  KT_EXPECT_EQ(t, ipv4_device_ioctl(&init_net, SIOCSIFADDR, &r), 0);
  struct in_device *fresh_in = __in_dev_get_rtnl(fresh), *chosen_in = __in_dev_get_rtnl(chosen);
  KT_EXPECT_TRUE(t, ipv4_settings_entry(&fresh_in->cnf, "drop_unicast_in_l2_multicast") != nullptr);

  // "default" reaches the device that never chose, not the one that has an address.
  KT_EXPECT_EQ(t, write_setting(&d->devconf_dflt, "rp_filter", "2"), 0);
  KT_EXPECT_EQ(t, ipv4_setting(&fresh_in->cnf, DEVCONF_RP_FILTER), 2);
  KT_EXPECT_EQ(t, ipv4_setting(&chosen_in->cnf, DEVCONF_RP_FILTER), 0);
  KT_EXPECT_EQ(t, write_setting(&fresh_in->cnf, "rp_filter", "1"), 0);
  KT_EXPECT_EQ(t, write_setting(&d->devconf_dflt, "rp_filter", "0"), 0);
  KT_EXPECT_EQ(t, ipv4_setting(&fresh_in->cnf, DEVCONF_RP_FILTER), 1);  // chosen now

  // Forwarding on for all: redirects off for all, on by default and on every device.
  int gen = rt_genid_ipv4(&init_net);
  KT_EXPECT_EQ(t, write_setting(&d->devconf_all, "forwarding", "1"), 0);
  KT_EXPECT_EQ(t, ipv4_setting(&d->devconf_all, DEVCONF_ACCEPT_REDIRECTS), 0);
  KT_EXPECT_EQ(t, ipv4_setting(&d->devconf_dflt, DEVCONF_FORWARDING), 1);
  KT_EXPECT_EQ(t, ipv4_setting(&fresh_in->cnf, DEVCONF_FORWARDING), 1);
  KT_EXPECT_EQ(t, ipv4_setting(&chosen_in->cnf, DEVCONF_FORWARDING), 1);
  KT_EXPECT_NE(t, rt_genid_ipv4(&init_net), gen);
  KT_EXPECT_EQ(t, write_setting(&d->devconf_all, "forwarding", "0"), 0);
  KT_EXPECT_EQ(t, ipv4_setting(&d->devconf_all, DEVCONF_ACCEPT_REDIRECTS), 1);
  KT_EXPECT_EQ(t, ipv4_setting(&chosen_in->cnf, DEVCONF_FORWARDING), 0);

  // A flushing setting moves the route generation only when it changes.
  gen = rt_genid_ipv4(&init_net);
  KT_EXPECT_EQ(t, write_setting(&chosen_in->cnf, "route_localnet", "0"), 0);
  KT_EXPECT_EQ(t, rt_genid_ipv4(&init_net), gen);
  KT_EXPECT_EQ(t, write_setting(&chosen_in->cnf, "route_localnet", "1"), 0);
  KT_EXPECT_NE(t, rt_genid_ipv4(&init_net), gen);
  dev_test::tst_destroy(fresh);
  dev_test::tst_destroy(chosen);

  // The names of the namespace blocks are no device's.
  KT_EXPECT_TRUE(t, dev_test::tst_create("all") == nullptr);
  KT_EXPECT_TRUE(t, dev_test::tst_create("default") == nullptr);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_address_ioctls),
    KTEST_CASE(t_settings_files),
};

} // namespace

KTEST_SUITE(devinet_settings, cases);
