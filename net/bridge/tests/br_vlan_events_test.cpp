// The bridge's default port VLAN: refused values, the change reaching only
// groups that still have the old default untagged as PVID, groups that
// already have the new value left alone, no default at all and back; and
// a VLAN device bound to the bridge's port memberships, whose carrier
// follows the ports carrying its VLAN and the bridge's own carrier.
#include "../../core/dev_internal.h"
#include "br_fixture.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/socket.h"
#include "nolvo/errno.h"
#include "nolvo/if_vlan.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"

namespace {

using br_test::notice;
using br_test::rig;
using br_test::vlan_listener;
using br_test::expect_notices;

// The group's VLAN vid as seen here: absent, or its flags and whether it is the PVID.
struct vlan_seen {
  bool present;
  bool untagged;
  bool pvid;
};
vlan_seen seen(struct vlan_member_set *vg, u16 vid) {
  struct vlan_entry *v = vlan_find(vg, vid);
  if (!v || !br_vlan_usable(v)) return {false, false, false};
  return {true, (v->flags & VLAN_INFO_UNTAGGED) != 0, vg->pvid == vid};
}

bool untagged_pvid(struct vlan_member_set *vg, u16 vid) {
  vlan_seen s = seen(vg, vid);
  return s.present && s.untagged && s.pvid;
}

int set_default(struct br_bridge *br, unsigned long v) {
  rtnl_lock();
  int err = vlan_set_default_pvid(br, v);
  rtnl_unlock();
  return err;
}

void t_refusals(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brv1", 1, true));
  KT_EXPECT_EQ(t, r.br->default_pvid, 1);
  KT_EXPECT_TRUE(t, untagged_pvid(r.br->vlan_group, 1));
  KT_EXPECT_EQ(t, set_default(r.br, 4095), -EINVAL);
  KT_EXPECT_EQ(t, set_default(r.br, 1), 0);
  rtnl_lock();
  vlan_set_filtering(r.br, 1);
  rtnl_unlock();
  static char buf[2048];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, buf, sizeof(buf));
  int first = set_default(r.br, 5);
  int second = set_default(r.br, 5);
  ktest_capture_end(&cap);
  KT_EXPECT_EQ(t, first, -EPERM);
  KT_EXPECT_EQ(t, second, -EPERM);
  const char *msg = "Please disable vlan filtering to change default_pvid";
  const char *at = strstr(buf, msg);
  KT_EXPECT_TRUE(t, at != nullptr);
  if (at) KT_EXPECT_TRUE(t, strstr(at + 1, msg) == nullptr);
  KT_EXPECT_EQ(t, r.br->default_pvid, 1);
  br_test::rig_destroy(&r);
}

void t_change_follows_defaults(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brv2", 3, true));
  struct br_port *a = br_test::rig_port(&r, 0), *b = br_test::rig_port(&r, 1), *c = br_test::rig_port(&r, 2);
  bool changed;
  rtnl_lock();
  // b: PVID 1 but tagged; c: already has VLAN 5 (tagged, not PVID).
  KT_EXPECT_EQ(t, vlan_port_add(b, 1, VLAN_INFO_PVID, &changed), 0);
  KT_EXPECT_EQ(t, vlan_port_add(c, 5, 0, &changed), 0);
  rtnl_unlock();
  struct socket *ls = vlan_listener(9201);
  KT_ASSERT_TRUE(t, ls != nullptr);
  int bri = r.br_dev->ifindex, ai = r.port_dev[0]->ifindex;
  KT_ASSERT_EQ(t, set_default(r.br, 5), 0);
  // The old default's removal, then the new one, for the bridge and a only.
  const struct notice to5[] = {{113, bri}, {112, bri}, {113, ai}, {112, ai}};
  expect_notices(t, ls, to5, 4);
  KT_EXPECT_EQ(t, r.br->default_pvid, 5);
  KT_EXPECT_TRUE(t, untagged_pvid(r.br->vlan_group, 5));
  KT_EXPECT_FALSE(t, seen(r.br->vlan_group, 1).present);
  KT_EXPECT_TRUE(t, untagged_pvid(a->vlan_group, 5));
  KT_EXPECT_TRUE(t, vlan_find(a->vlan_group, 1) == nullptr);
  // b keeps its own configuration.
  KT_EXPECT_TRUE(t, vlan_find(b->vlan_group, 5) == nullptr);
  KT_EXPECT_EQ(t, b->vlan_group->pvid, 1);
  // c had an entry for 5: unchanged, VLAN 1 untouched too.
  vlan_seen c5 = seen(c->vlan_group, 5);
  KT_EXPECT_TRUE(t, c5.present && !c5.untagged && !c5.pvid);
  KT_EXPECT_TRUE(t, untagged_pvid(c->vlan_group, 1));

  // No default: removed only where it is still the untagged PVID.
  KT_ASSERT_EQ(t, set_default(r.br, 0), 0);
  const struct notice to0[] = {{113, bri}, {113, ai}};
  expect_notices(t, ls, to0, 2);
  KT_EXPECT_EQ(t, r.br->default_pvid, 0);
  KT_EXPECT_FALSE(t, seen(r.br->vlan_group, 5).present);
  KT_EXPECT_TRUE(t, vlan_find(a->vlan_group, 5) == nullptr);
  KT_EXPECT_TRUE(t, vlan_find(c->vlan_group, 5) != nullptr);

  // From none to 7: every group that has no entry for 7 gets it as untagged PVID.
  rtnl_lock();
  KT_EXPECT_EQ(t, vlan_port_add(b, 7, 0, &changed), 0);
  rtnl_unlock();
  KT_ASSERT_EQ(t, set_default(r.br, 7), 0);
  // From no default nothing is removed; the ports follow in the bridge's list order.
  struct notice to7[3] = {{112, bri}};
  unsigned int k = 1;
  struct br_port *p;
  list_for_each_entry(p, &r.br->ports, list) {
    if (p != b && k < 3) to7[k++] = {112, p->dev->ifindex};
  }
  expect_notices(t, ls, to7, 3);
  KT_EXPECT_TRUE(t, untagged_pvid(r.br->vlan_group, 7));
  KT_EXPECT_TRUE(t, untagged_pvid(a->vlan_group, 7));
  KT_EXPECT_TRUE(t, untagged_pvid(c->vlan_group, 7));
  KT_EXPECT_FALSE(t, seen(b->vlan_group, 7).pvid);
  KT_EXPECT_TRUE(t, vlan_find(b->vlan_group, 1) != nullptr);
  KT_EXPECT_TRUE(t, vlan_find(c->vlan_group, 5) != nullptr);
  sock_release(ls);
  br_test::rig_destroy(&r);
}

void t_attach_after_change(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brv3", 0, true));
  KT_ASSERT_EQ(t, set_default(r.br, 9), 0);
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev_test::tst_open(dev);
  rtnl_lock();
  int err = br_port_attach(r.br, dev, nullptr);
  rtnl_unlock();
  KT_EXPECT_EQ(t, err, 0);
  if (!err) KT_EXPECT_TRUE(t, untagged_pvid(br_port_of(dev)->vlan_group, 9));
  rtnl_lock();
  br_port_detach(r.br, dev);
  rtnl_unlock();
  br_test::rig_destroy(&r);
  dev_test::tst_destroy(dev);
}

// A VLAN device for id 10 over the bridge with the bridge-binding flag.
struct net_device *bound_vlan(struct net_device *br_dev, const char *name) {
  struct net_device *v = alloc_netdev(sizeof(struct vlan_dev_state), name, NET_NAME_UNKNOWN, vlan_device_setup);
  if (!v) return nullptr;
  dev_net_set(v, dev_net(br_dev));
  v->mtu = br_dev->mtu;
  struct vlan_dev_state *vs = vlan_dev_priv(v);
  vs->vlan_proto = __builtin_bswap16(0x8100);
  vs->vlan_id = 10;
  vs->real_dev = br_dev;
  vs->flags = VLAN_FLAG_REORDER_HDR | VLAN_FLAG_BRIDGE_BINDING;
  v->link_kind = &vlan_link_kind;
  rtnl_lock();
  int err = vlan_register_device(v, nullptr);
  rtnl_unlock();
  if (err < 0) {
    free_netdev(v);
    return nullptr;
  }
  return v;
}

void t_bound_vlan_carrier(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brv4", 2, true));
  KT_ASSERT_TRUE(t, netif_carrier_ok(r.br_dev));
  struct net_device *v = bound_vlan(r.br_dev, "brv4.10");
  KT_ASSERT_TRUE(t, v != nullptr);
  KT_EXPECT_TRUE(t, (r.br->options & BROPT_VLAN_BRIDGE_BINDING) != 0);
  // No port carries VLAN 10 yet.
  KT_EXPECT_FALSE(t, netif_carrier_ok(v));
  struct br_port *a = br_test::rig_port(&r, 0), *b = br_test::rig_port(&r, 1);
  bool changed;
  rtnl_lock();
  KT_EXPECT_EQ(t, vlan_port_add(a, 10, 0, &changed), 0);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, netif_carrier_ok(v));
  rtnl_lock();
  KT_EXPECT_EQ(t, vlan_port_add(b, 10, 0, &changed), 0);
  KT_EXPECT_EQ(t, vlan_port_delete(a, 10), 0);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, netif_carrier_ok(v));
  // The last port carrying it leaves the VLAN.
  rtnl_lock();
  KT_EXPECT_EQ(t, vlan_port_delete(b, 10), 0);
  rtnl_unlock();
  KT_EXPECT_FALSE(t, netif_carrier_ok(v));
  // The bridge losing its carrier takes the device's with it.
  rtnl_lock();
  KT_EXPECT_EQ(t, vlan_port_add(a, 10, 0, &changed), 0);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, netif_carrier_ok(v));
  rtnl_lock();
  netif_carrier_off(r.br_dev);
  {
    // A change event carries the change record its listeners read.
    struct netdev_notifier_change_info change = {{r.br_dev, nullptr}, 0};
    call_netdevice_notifiers_info(NETDEV_CHANGE, &change.info);
  }
  rtnl_unlock();
  KT_EXPECT_FALSE(t, netif_carrier_ok(v));
  // Unlinking the only bound device clears the bridge's mark.
  rtnl_lock();
  vlan_unregister_device(v, nullptr);
  rtnl_unlock();
  KT_EXPECT_FALSE(t, (r.br->options & BROPT_VLAN_BRIDGE_BINDING) != 0);
  br_test::rig_destroy(&r);
}

const struct ktest_case cases[] = {KTEST_CASE(t_refusals), KTEST_CASE(t_change_follows_defaults),
                                   KTEST_CASE(t_attach_after_change), KTEST_CASE(t_bound_vlan_carrier)};

} // namespace

KTEST_SUITE(br_vlan_events, cases);
