// VLAN devices on "tst" devices: the id registry and its hardware filter
// calls, the ioctl's names, tagged frames reaching the right VLAN device
// with their priority, transmit with the egress map, flags and MTU limits,
// following the real device down, up and away, and the link kind's checks.
#include "../../core/tests/dev_fixture.h"
#include "nolvo/if_vlan.h"
#include "net/addrconf.h"
#include "net/dev_ioctl.h"
#include "net/etherdevice.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "net/ethtool.h"
#include "net/phy.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"

namespace {

using namespace dev_test;

constexpr __be16 Q = eth_proto(ETH_P_8021Q);
constexpr __be16 AD = eth_proto(ETH_P_8021AD);

// A real device with a hardware VLAN filter that counts its calls and
// refuses one id.
int filter_adds, filter_kills;
u16 refused_vid = 0xffff;
int tst_filter_add(struct net_device *, __be16, u16 vid) {
  if (vid == refused_vid) return -EIO;
  filter_adds++;
  return 0;
}
int tst_filter_kill(struct net_device *, __be16, u16) {
  filter_kills++;
  return 0;
}
struct netdev_driver_ops filter_ops;

struct net_device *real_with_filter() {
  struct net_device *dev = tst_create();
  if (!dev) return nullptr;
  filter_ops = tst_ops;
  filter_ops.ndo_vlan_rx_add_vid = tst_filter_add;
  filter_ops.ndo_vlan_rx_kill_vid = tst_filter_kill;
  dev->driver_ops = &filter_ops;
  dev->features |= NETIF_F_HW_VLAN_CTAG_FILTER;
  filter_adds = filter_kills = 0;
  refused_vid = 0xffff;
  return dev;
}

// A VLAN device as the ioctl makes one; null with *errp set on failure.
struct net_device *make_vlan(struct net_device *real, u16 vid, const char *name, int *errp = nullptr,
                             __be16 proto = Q) {
  rtnl_lock();
  struct net_device *dev = alloc_netdev(sizeof(struct vlan_dev_state), name, NET_NAME_UNKNOWN, vlan_device_setup);
  int err = -ENOMEM;
  if (dev) {
    dev_net_set(dev, dev_net(real));
    dev->mtu = real->mtu;
    struct vlan_dev_state *vlan = vlan_dev_priv(dev);
    vlan->vlan_proto = proto;
    vlan->vlan_id = vid;
    vlan->real_dev = real;
    vlan->flags = VLAN_FLAG_REORDER_HDR;
    dev->link_kind = &vlan_link_kind;
    err = vlan_register_device(dev, nullptr);
    if (err) {
      free_netdev(dev);
      dev = nullptr;
    }
  }
  rtnl_unlock();
  if (errp) *errp = err;
  return dev;
}

void del_vlan(struct net_device *dev) {
  rtnl_lock();
  vlan_unregister_device(dev, nullptr);
  rtnl_unlock();
}

int set_up(struct net_device *dev, bool up) {
  rtnl_lock();
  int err = dev_change_flags(dev, up ? dev->flags | IFF_UP : dev->flags & ~IFF_UP, nullptr);
  rtnl_unlock();
  return err;
}

void t_vid_registry(struct ktest *t) {
  struct net_device *real = real_with_filter();
  struct net_device *src = tst_create();
  KT_ASSERT_TRUE(t, real != nullptr);
  KT_ASSERT_TRUE(t, src != nullptr);
  rtnl_lock();
  // The same (protocol, id) twice programs the filter once; the second delete removes it.
  KT_EXPECT_EQ(t, vlan_vid_add(real, Q, 10), 0);
  KT_EXPECT_EQ(t, vlan_vid_add(real, Q, 10), 0);
  KT_EXPECT_EQ(t, filter_adds, 1);
  vlan_vid_del(real, Q, 10);
  KT_EXPECT_EQ(t, filter_kills, 0);
  vlan_vid_del(real, Q, 10);
  KT_EXPECT_EQ(t, filter_kills, 1);
  KT_EXPECT_TRUE(t, real->vlan_info == nullptr);
  // Service tags have no filter on this device: registered without a driver call.
  KT_EXPECT_EQ(t, vlan_vid_add(real, AD, 7), 0);
  KT_EXPECT_EQ(t, filter_adds, 1);
  KT_EXPECT_EQ(t, vlan_info_of(real)->nr_vids, 1u);
  // A driver refusal is returned and leaves no entry.
  refused_vid = 8;
  KT_EXPECT_EQ(t, vlan_vid_add(real, Q, 8), -EIO);
  KT_EXPECT_EQ(t, vlan_info_of(real)->nr_vids, 1u);
  vlan_vid_del(real, AD, 7);
  KT_EXPECT_TRUE(t, real->vlan_info == nullptr);

  // Copying another device's ids stops at the first refusal and takes back what it added.
  static const u16 vids[] = {20, 30, 40};
  for (u16 vid : vids) vlan_vid_add(src, Q, vid);  // newest first: 40, 30, 20
  refused_vid = 20;
  filter_adds = filter_kills = 0;
  KT_EXPECT_EQ(t, vlan_vids_add_by_dev(real, src), -EIO);
  KT_EXPECT_EQ(t, filter_adds, 2);
  KT_EXPECT_EQ(t, filter_kills, 2);
  KT_EXPECT_TRUE(t, real->vlan_info == nullptr);
  refused_vid = 0xffff;
  KT_EXPECT_EQ(t, vlan_vids_add_by_dev(real, src), 0);
  KT_EXPECT_EQ(t, vlan_info_of(real)->nr_vids, 3u);
  vlan_vids_del_by_dev(real, src);
  KT_EXPECT_TRUE(t, real->vlan_info == nullptr);
  for (u16 vid : vids) vlan_vid_del(src, Q, vid);
  KT_EXPECT_TRUE(t, src->vlan_info == nullptr);
  rtnl_unlock();
  tst_destroy(src);

  // Bringing a filtering device up registers id 0 on it once; down takes it away.
  filter_adds = filter_kills = 0;
  KT_EXPECT_EQ(t, tst_open(real), 0);
  KT_EXPECT_EQ(t, filter_adds, 1);
  KT_ASSERT_TRUE(t, vlan_info_of(real) != nullptr);
  KT_EXPECT_EQ(t, vlan_info_of(real)->nr_vids, 1u);
  KT_EXPECT_EQ(t, set_up(real, false), 0);
  KT_EXPECT_EQ(t, filter_kills, 1);
  KT_EXPECT_TRUE(t, real->vlan_info == nullptr);
  tst_destroy(real);
}

void t_names(struct ktest *t) {
  struct row {
    u16 type;
    u16 vid;
    const char *want;
  };
  static const row rows[] = {
      {VLAN_NAME_TYPE_PLUS_VID, 5, "vlan0005"},
      {VLAN_NAME_TYPE_RAW_PLUS_VID, 5, "vtst0.0005"},
      {VLAN_NAME_TYPE_PLUS_VID_NO_PAD, 5, "vlan5"},
      {VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD, 5, "vtst0.5"},
      {VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD, 4094, "vtst0.4094"},
      {9, 12, "vlan0012"},  // an unknown type names like type 0
  };
  struct net_device real = {};
  strscpy(real.name, "vtst0", sizeof(real.name));
  for (const row &r : rows) {
    char name[NETDEV_NAME_SIZE];
    vlan_format_name(name, r.type, &real, r.vid);
    KT_EXPECT_STREQ(t, name, r.want);
  }
  // Names are cut to 15 characters.
  strscpy(real.name, "abcdefghijklmn", sizeof(real.name));
  char name[NETDEV_NAME_SIZE];
  vlan_format_name(name, VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD, &real, 4000);
  KT_EXPECT_STREQ(t, name, "abcdefghijklmn.");
  // The default name type of a namespace is "eth0.5" style.
  KT_EXPECT_EQ(t, vlan_ns_of(&init_net)->name_type, VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD);
}

// A received frame on dev with an out-of-band tag: data at the network
// header, the Ethernet header before it.
struct skbuff *tagged_frame(struct net_device *dev, __be16 tpid, u16 tci, const u8 *dst) {
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  u8 *eth = skb_put(skb, ETH_HLEN + 20);
  memcpy(eth, dst, ETH_ALEN);
  memset(eth + ETH_ALEN, 0x22, ETH_ALEN);
  eth[12] = 0x08;
  eth[13] = 0x00;
  memset(eth + ETH_HLEN, 0x45, 20);
  skb_reset_mac_header(skb);
  skb_pull(skb, ETH_HLEN);
  skb->link_hdr_len = ETH_HLEN;
  skb->dev = dev;
  skb->protocol = eth_proto(ETH_P_IP);
  skb->pkttype = PACKET_OTHERHOST;
  __vlan_hwaccel_put_tag(skb, tpid, tci);
  return skb;
}

void t_receive(struct ktest *t) {
  struct net_device *real = tst_create();
  KT_ASSERT_TRUE(t, real != nullptr);
  KT_ASSERT_EQ(t, tst_open(real), 0);
  struct net_device *v10 = make_vlan(real, 10, "vt.10");
  struct net_device *v600 = make_vlan(real, 600, "vt.600");  // in the second part of the table
  struct net_device *s10 = make_vlan(real, 10, "vt.s10", nullptr, AD);
  KT_ASSERT_TRUE(t, v10 != nullptr);
  KT_ASSERT_TRUE(t, v600 != nullptr);
  KT_ASSERT_TRUE(t, s10 != nullptr);
  KT_EXPECT_EQ(t, vlan_info_of(real)->grp.nr_vlan_devs, 3u);
  struct net_device *all[] = {v10, v600, s10};
  for (struct net_device *d : all) KT_EXPECT_EQ(t, set_up(d, true), 0);
  rtnl_lock();
  vlan_set_ingress_map(v10, 3, 5);
  rtnl_unlock();

  struct row {
    __be16 tpid;
    u16 tci;
    struct net_device *want;
    u32 priority;
  };
  const row rows[] = {
      {Q, 10 | 0xa000, v10, 3},  // priority bits 5 map to 3
      {Q, 10 | 0x2000, v10, 0},
      {Q, 600, v600, 0},
      {AD, 10, s10, 0},
      {Q, 11, nullptr, 0},       // no device: left to the core, buffer kept
      {AD, 600, nullptr, 0},
  };
  for (const row &r : rows) {
    struct skbuff *skb = tagged_frame(real, r.tpid, r.tci, real->address);
    KT_ASSERT_TRUE(t, skb != nullptr);
    bool taken = vlan_receive_tagged(&skb);
    KT_EXPECT_EQ(t, taken, r.want != nullptr);
    KT_ASSERT_TRUE(t, skb != nullptr);
    if (r.want) {
      KT_EXPECT_EQ(t, skb->dev, r.want);
      KT_EXPECT_EQ(t, skb->priority, r.priority);
      KT_EXPECT_EQ(t, skb->vlan_tag_present, 0);
      KT_EXPECT_EQ(t, skb->pkttype, PACKET_HOST);  // addressed to the VLAN device's (taken-over) address
    } else {
      KT_EXPECT_EQ(t, skb->dev, real);
      KT_EXPECT_EQ(t, skb->vlan_tag_present, 1);
    }
    kfree_skb(skb);
  }
  struct rtnl_link_stats64 st = {};
  dev_get_stats(v10, &st);
  KT_EXPECT_EQ(t, st.rx_packets, 2ull);
  KT_EXPECT_EQ(t, st.rx_bytes, 40ull);

  // Without REORDER_HDR the frame keeps its tag behind the addresses.
  rtnl_lock();
  KT_EXPECT_EQ(t, vlan_change_flags(v600, 0, VLAN_FLAG_REORDER_HDR), 0);
  rtnl_unlock();
  struct skbuff *skb = tagged_frame(real, Q, 600 | 0x4000, real->address);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u8 *net_hdr = skb->data;
  KT_EXPECT_TRUE(t, vlan_receive_tagged(&skb));
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, skb->data, net_hdr);
  const u8 *mac = skb_mac_header(skb);
  static const u8 want_tag[] = {0x81, 0x00, 0x42, 0x58, 0x08, 0x00};
  KT_EXPECT_EQ(t, memcmp(mac + 12, want_tag, sizeof(want_tag)), 0);
  KT_EXPECT_EQ(t, mac[0], real->address[0]);
  KT_EXPECT_EQ(t, skb->link_hdr_len, (u16)(ETH_HLEN + VLAN_HLEN));
  kfree_skb(skb);

  // A VLAN device that is down drops the frame.
  KT_EXPECT_EQ(t, set_up(s10, false), 0);
  skb = tagged_frame(real, AD, 10, real->address);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_FALSE(t, vlan_receive_tagged(&skb));
  KT_EXPECT_TRUE(t, skb == nullptr);

  // Removing the real device removes its VLAN devices.
  tst_destroy(real);
  rtnl_lock();
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "vt.10") == nullptr);
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "vt.s10") == nullptr);
  rtnl_unlock();
}

void t_transmit(struct ktest *t) {
  struct net_device *real = tst_create();
  KT_ASSERT_TRUE(t, real != nullptr);
  // No IPv6 on either device: their own neighbour and listener messages,
  // sent when their timers choose, would add to the frames counted.
  if (struct inet6_device *idev = __in6_dev_get(real)) idev->cnf.disable_ipv6 = 1;
  KT_ASSERT_EQ(t, tst_open(real), 0);
  struct net_device *v = make_vlan(real, 10, "vt.10");
  KT_ASSERT_TRUE(t, v != nullptr);
  if (struct inet6_device *idev = __in6_dev_get(v)) idev->cnf.disable_ipv6 = 1;
  KT_ASSERT_EQ(t, set_up(v, true), 0);
  rtnl_lock();
  KT_EXPECT_EQ(t, vlan_set_egress_map(v, 17, 5), 0);
  KT_EXPECT_EQ(t, vlan_set_egress_map(v, 1, 2), 0);  // same bucket as 17
  KT_EXPECT_EQ(t, vlan_set_egress_map(v, 1, 0), 0);  // replaced, no longer counted
  rtnl_unlock();
  KT_EXPECT_EQ(t, vlan_dev_priv(v)->nr_egress_mappings, 1u);
  struct row {
    u32 priority;
    u16 frame_type;
    bool reorder;
    u8 want[4];  // bytes 12-15 as the real device got them
  };
  static const row rows[] = {
      {17, 0x0800, true, {0x81, 0x00, 0xa0, 0x0a}},
      {1, 0x0800, true, {0x81, 0x00, 0x00, 0x0a}},
      {33, 0x0800, true, {0x81, 0x00, 0x00, 0x0a}},  // bucket 1, no mapping
      {17, 0x8100, true, {0x81, 0x00, 0xa0, 0x0a}},  // tagged again out of band
      {17, 0x8100, false, {0x81, 0x00, 0x00, 0x07}}, // already tagged in the frame: sent unchanged
  };
  for (const row &r : rows) {
    rtnl_lock();
    vlan_change_flags(v, r.reorder ? VLAN_FLAG_REORDER_HDR : 0, VLAN_FLAG_REORDER_HDR);
    rtnl_unlock();
    struct skbuff *skb = tst_frame(v, r.frame_type, 60);
    KT_ASSERT_TRUE(t, skb != nullptr);
    memcpy(skb->data, real->address, ETH_ALEN);
    skb->data[12] = (u8)(r.frame_type >> 8);
    skb->data[13] = (u8)r.frame_type;
    skb->data[14] = 0x00;
    skb->data[15] = 0x07;
    skb->priority = r.priority;
    tst(real)->xmit_count = 0;
    KT_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, tst(real)->xmit_count, 1u);
    KT_EXPECT_EQ(t, memcmp(tst(real)->last_head + 12, r.want, 4), 0);
  }
  struct rtnl_link_stats64 st = {};
  dev_get_stats(v, &st);
  KT_EXPECT_EQ(t, st.tx_packets, 5ull);
  tst_destroy(real);
}

void t_flags_mtu_open(struct ktest *t) {
  struct net_device *real = tst_create();
  KT_ASSERT_TRUE(t, real != nullptr);
  struct net_device *v = make_vlan(real, 20, "vt.20");
  KT_ASSERT_TRUE(t, v != nullptr);
  rtnl_lock();
  u16 before = vlan_dev_priv(v)->flags;
  KT_EXPECT_EQ(t, vlan_change_flags(v, 0x20, 0x20), -EINVAL);
  KT_EXPECT_EQ(t, vlan_dev_priv(v)->flags, before);
  KT_EXPECT_EQ(t, dev_set_mtu(v, 1500), 0);
  KT_EXPECT_EQ(t, dev_set_mtu(v, 1501), -ERANGE);
  KT_EXPECT_EQ(t, v->mtu, 1500u);
  // A real device whose MTU counts a tag leaves four bytes less; one whose
  // user chose the receive-hash table is no such device.
  KT_EXPECT_EQ(t, dev_set_mtu(v, 1400), 0);
  real->priv_flags |= IFF_RXFH_CONFIGURED;
  KT_EXPECT_EQ(t, dev_set_mtu(v, 1500), 0);
  real->priv_flags &= ~IFF_RXFH_CONFIGURED;
  real->priv_flags |= IFF_PHONY_HEADROOM_VLAN;
  KT_EXPECT_EQ(t, dev_set_mtu(v, 1497), -ERANGE);
  KT_EXPECT_EQ(t, dev_set_mtu(v, 1496), 0);
  real->priv_flags &= ~IFF_PHONY_HEADROOM_VLAN;
  KT_EXPECT_EQ(t, dev_set_mtu(v, 1500), 0);
  // The real device is down: opening fails unless the binding is loose.
  KT_EXPECT_EQ(t, dev_open(v, nullptr), -ENETDOWN);
  KT_EXPECT_EQ(t, vlan_change_flags(v, VLAN_FLAG_LOOSE_BINDING, VLAN_FLAG_LOOSE_BINDING), 0);
  KT_EXPECT_EQ(t, dev_open(v, nullptr), 0);
  dev_close(v);
  KT_EXPECT_EQ(t, vlan_change_flags(v, 0, VLAN_FLAG_LOOSE_BINDING), 0);
  rtnl_unlock();

  // A VLAN device follows its real device down and up.
  KT_ASSERT_EQ(t, tst_open(real), 0);
  KT_EXPECT_EQ(t, set_up(v, true), 0);
  KT_EXPECT_EQ(t, set_up(real, false), 0);
  KT_EXPECT_FALSE(t, v->flags & IFF_UP);
  KT_EXPECT_EQ(t, set_up(real, true), 0);
  KT_EXPECT_TRUE(t, v->flags & IFF_UP);
  del_vlan(v);
  KT_EXPECT_TRUE(t, real->vlan_info == nullptr);
  tst_destroy(real);
}

void t_register_refusals(struct ktest *t) {
  struct net_device *real = tst_create();
  KT_ASSERT_TRUE(t, real != nullptr);
  int err = 0;
  // "config" is the listing's own name.
  KT_EXPECT_TRUE(t, make_vlan(real, 5, "config", &err) == nullptr);
  KT_EXPECT_EQ(t, err, -EINVAL);
  KT_EXPECT_TRUE(t, real->vlan_info == nullptr);
  struct net_device *v = make_vlan(real, 5, "vt.5");
  KT_ASSERT_TRUE(t, v != nullptr);
  rtnl_lock();
  KT_EXPECT_EQ(t, vlan_check_real_device(real, Q, 5, nullptr), -EEXIST);
  KT_EXPECT_EQ(t, vlan_check_real_device(real, AD, 5, nullptr), 0);
  real->features |= NETIF_F_VLAN_CHALLENGED;
  KT_EXPECT_EQ(t, vlan_check_real_device(real, Q, 6, nullptr), -EOPNOTSUPP);
  real->features &= ~NETIF_F_VLAN_CHALLENGED;
  KT_EXPECT_EQ(t, vlan_dev_real_dev(v), real);
  KT_EXPECT_EQ(t, vlan_dev_vlan_id(v), 5);
  KT_EXPECT_EQ(t, dev_get_iflink(v), real->ifindex);
  KT_EXPECT_TRUE(t, vlan_uses_dev(real));
  rtnl_unlock();
  tst_destroy(real);
}

// The real device's own ioctl sees the request under its name.
int ioctl_calls;
char ioctl_name[IFNAMSIZ];
int tst_ioctl(struct net_device *, struct ifreq_record *ifr, int cmd) {
  ioctl_calls++;
  memcpy(ioctl_name, ifr->name, sizeof(ioctl_name));
  ifr->data[0] = (u8)cmd;
  return 0;
}
struct netdev_driver_ops ioctl_ops;

void t_ioctl_passthrough(struct ktest *t) {
  struct net_device *real = tst_create();
  KT_ASSERT_TRUE(t, real != nullptr);
  ioctl_ops = tst_ops;
  ioctl_ops.ndo_do_ioctl = tst_ioctl;
  real->driver_ops = &ioctl_ops;
  struct net_device *v = make_vlan(real, 7, "vt.7");
  KT_ASSERT_TRUE(t, v != nullptr);
  struct row {
    int cmd;
    int want;
  };
  static const row rows[] = {{0x8947, 0}, {0x8949, 0}, {0x89b1, 0}, {0x89b0, 0}, {0x8946, -EOPNOTSUPP}, {0x89f0, -EOPNOTSUPP}};
  for (const row &r : rows) {
    struct ifreq_record ifr = {};
    strscpy(ifr.name, v->name, sizeof(ifr.name));
    ioctl_calls = 0;
    rtnl_lock();
    KT_EXPECT_EQ(t, v->driver_ops->ndo_do_ioctl(v, &ifr, r.cmd), r.want);
    rtnl_unlock();
    KT_EXPECT_EQ(t, ioctl_calls, r.want ? 0 : 1);
    if (!r.want) {
      KT_EXPECT_STREQ(t, ioctl_name, real->name);
      KT_EXPECT_EQ(t, ifr.data[0], (u8)r.cmd);
      KT_EXPECT_STREQ(t, ifr.name, v->name);
    }
  }
  tst_destroy(real);
}

int speed_1000(struct net_device *, struct link_settings_record *ls) {
  ls->base.speed = 1000;
  ls->base.duplex = DUPLEX_FULL;
  return 0;
}

int real_ts_info(struct net_device *, struct ts_info_record *info) {
  info->so_timestamping = 0x5f;
  info->phc_index = 3;
  return 0;
}

// The VLAN device's tool table: its driver strings, and link settings and
// time-stamping taken from the real device (its PHY's timestamper first,
// software stamps without either).
void t_ethtool_table(struct ktest *t) {
  struct net_device *real = tst_create();
  KT_ASSERT_TRUE(t, real != nullptr);
  static struct ethtool_ops real_ops;
  real_ops = {};
  real->ethtool_ops = &real_ops;
  struct net_device *v = make_vlan(real, 8, "vt.8");
  KT_ASSERT_TRUE(t, v != nullptr);
  struct driver_info_record info = {};
  v->ethtool_ops->get_drvinfo(v, &info);
  KT_EXPECT_STREQ(t, info.driver, "802.1Q VLAN Support");
  KT_EXPECT_STREQ(t, info.version, "1.8");
  KT_EXPECT_STREQ(t, info.fw_version, "N/A");
  struct link_settings_record ls;
  struct ts_info_record ts;
  rtnl_lock();
  KT_EXPECT_EQ(t, __ethtool_get_link_ksettings(v, &ls), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, ethtool_get_ts_info_common(v, &ts), 0);
  KT_EXPECT_EQ(t, ts.so_timestamping, 0x18u);
  KT_EXPECT_EQ(t, ts.phc_index, -1);
  real_ops.get_link_ksettings = speed_1000;
  real_ops.get_ts_info = real_ts_info;
  KT_EXPECT_EQ(t, __ethtool_get_link_ksettings(v, &ls), 0);
  KT_EXPECT_EQ(t, ls.base.speed, 1000u);
  KT_EXPECT_EQ(t, ls.base.duplex, DUPLEX_FULL);
  KT_EXPECT_EQ(t, ethtool_get_ts_info_common(v, &ts), 0);
  KT_EXPECT_EQ(t, ts.so_timestamping, 0x5fu);
  KT_EXPECT_EQ(t, ts.phc_index, 3);
  // A timestamper on the real device's PHY answers before its driver; a PHY
  // without one leaves the answer to the driver.
  static struct phy_timestamper stamper = {[](struct phy_timestamper *, struct ts_info_record *rec) {
    rec->so_timestamping = 0x41;
    rec->phc_index = 9;
    return 0;
  }};
  static struct phy_device phy;
  memset(&phy, 0, sizeof(phy));
  real->phydev = &phy;
  KT_EXPECT_EQ(t, ethtool_get_ts_info_common(v, &ts), 0);
  KT_EXPECT_EQ(t, ts.phc_index, 3);
  phy.timestamper = &stamper;
  KT_EXPECT_EQ(t, ethtool_get_ts_info_common(v, &ts), 0);
  KT_EXPECT_EQ(t, ts.so_timestamping, 0x41u);
  KT_EXPECT_EQ(t, ts.phc_index, 9);
  real->phydev = nullptr;
  rtnl_unlock();
  tst_destroy(real);
}

// One attribute in buf at *off.
struct nlattr *put_attr(u8 *buf, unsigned int *off, u16 type, const void *data, u16 len) {
  struct nlattr *a = (struct nlattr *)(buf + *off);
  a->len = (u16)(NLA_HDRLEN + len);
  a->type = type;
  memcpy(a + 1, data, len);
  *off += nla_align(a->len);
  return a;
}

void t_link_validate(struct ktest *t) {
  struct row {
    u16 proto_host;   // 0: no protocol attribute
    u16 vid;
    u32 flags, mask;  // mask 0: no flags attribute
    int want;
  };
  static const row rows[] = {
      {0, 10, 0, 0, 0},
      {0x88a8, 4094, 0, 0, 0},
      {0x9100, 10, 0, 0, -EPROTONOSUPPORT},
      {0, 4095, 0, 0, -ERANGE},
      {0, 10, 0x20, 0x20, -EINVAL},
      {0, 10, 0x20, 0x1, 0},  // bits outside the mask are not looked at
  };
  for (const row &r : rows) {
    u8 buf[64] __aligned(4) = {};
    unsigned int off = 0;
    struct nlattr *data[6] = {};
    struct nlattr *tb[8] = {};
    data[1] = put_attr(buf, &off, 1, &r.vid, 2);
    if (r.proto_host) {
      __be16 p = eth_proto(r.proto_host);
      data[5] = put_attr(buf, &off, 5, &p, 2);
    }
    if (r.mask) {
      u32 f[2] = {r.flags, r.mask};
      data[2] = put_attr(buf, &off, 2, f, 8);
    }
    KT_EXPECT_EQ(t, vlan_link_kind.validate(tb, data, nullptr), r.want);
  }
  struct nlattr *tb[8] = {};
  KT_EXPECT_EQ(t, vlan_link_kind.validate(tb, nullptr, nullptr), -EINVAL);
}

// The forward path through stacked VLAN devices: one VLAN hop each, down
// to the real device; a third VLAN does not fit the path's context.
void t_forward_path(struct ktest *t) {
  struct net_device *real = tst_create();
  KT_ASSERT_TRUE(t, real != nullptr);
  struct net_device *v10 = make_vlan(real, 10, "vt.10");
  KT_ASSERT_TRUE(t, v10 != nullptr);
  struct net_device *v20 = make_vlan(v10, 20, "vt.20", nullptr, AD);
  KT_ASSERT_TRUE(t, v20 != nullptr);
  struct net_device *v30 = make_vlan(v20, 30, "vt.30");
  KT_ASSERT_TRUE(t, v30 != nullptr);
  static const u8 daddr[6] = {0x02, 0, 0, 0, 0, 9};
  struct net_device_path_stack stack;
  KT_EXPECT_EQ(t, dev_fill_forward_path(v20, daddr, &stack), 0);
  KT_ASSERT_EQ(t, stack.num_paths, 3);
  const struct {
    int type;
    struct net_device *dev;
    unsigned long id, proto;
  } want[] = {{DEV_PATH_VLAN, v20, 20, AD}, {DEV_PATH_VLAN, v10, 10, Q}, {DEV_PATH_ETHERNET, real, 0, 0}};
  for (int i = 0; i < 3; i++) {
    KT_EXPECT_EQ(t, stack.path[i].type, want[i].type);
    KT_EXPECT_TRUE(t, stack.path[i].dev == want[i].dev);
    KT_EXPECT_EQ(t, stack.path[i].data[0], want[i].id);
    KT_EXPECT_EQ(t, stack.path[i].data[1], want[i].proto);
  }
  KT_EXPECT_EQ(t, dev_fill_forward_path(v30, daddr, &stack), -1);
  tst_destroy(real);
}

// What the real device announces: a filter reset pushes every customer id
// again and takes back what it pushed when the driver refuses one, a drop
// removes them all, a smaller MTU lowers the VLAN device's, a type change
// is refused while VLAN devices exist.  The lookups and the walk in list
// order (newest first); a protocol of neither kind is reported.
int walk_vids[4], walk_devs;
unsigned int walk_n;
int walk_action(struct net_device *dev, int vid, void *) {
  if (walk_n < 4) walk_vids[walk_n++] = vid;
  if (dev) walk_devs++;
  return 0;
}
void t_real_events(struct ktest *t) {
  static ktest_capture_buffer<4096> cap;
  struct net_device *real = real_with_filter();
  KT_ASSERT_TRUE(t, real != nullptr);
  struct net_device *v = make_vlan(real, 5, "rf.5");
  KT_ASSERT_TRUE(t, v != nullptr);
  rtnl_lock();
  KT_EXPECT_EQ(t, vlan_vid_add(real, Q, 6), 0);
  KT_EXPECT_EQ(t, vlan_vid_add(real, AD, 9), 0);
  walk_n = 0;
  walk_devs = 0;
  KT_EXPECT_EQ(t, vlan_for_each(real, walk_action, nullptr), 0);
  KT_ASSERT_EQ(t, walk_n, 3u);
  KT_EXPECT_EQ(t, walk_vids[0], 9);
  KT_EXPECT_EQ(t, walk_vids[1], 6);
  KT_EXPECT_EQ(t, walk_vids[2], 5);
  KT_EXPECT_EQ(t, walk_devs, 1);

  // Newest first: AD 9 (no filter for it), Q 6, then Q 5 refused.
  filter_adds = filter_kills = 0;
  refused_vid = 5;
  KT_EXPECT_EQ(t, notifier_to_errno(call_netdevice_notifiers(NETDEV_CVLAN_FILTER_PUSH_INFO, real)), -EIO);
  KT_EXPECT_EQ(t, filter_adds, 1);
  KT_EXPECT_EQ(t, filter_kills, 1);
  refused_vid = 0xffff;
  filter_adds = filter_kills = 0;
  KT_EXPECT_EQ(t, notifier_to_errno(call_netdevice_notifiers(NETDEV_CVLAN_FILTER_PUSH_INFO, real)), 0);
  KT_EXPECT_EQ(t, filter_adds, 2);
  call_netdevice_notifiers(NETDEV_CVLAN_FILTER_DROP_INFO, real);
  KT_EXPECT_EQ(t, filter_kills, 2);
  KT_EXPECT_EQ(t, vlan_info_of(real)->nr_vids, 3u);

  KT_EXPECT_EQ(t, dev_set_mtu(real, 1400), 0);
  KT_EXPECT_EQ(t, v->mtu, 1400u);
  KT_EXPECT_EQ(t, call_netdevice_notifiers(NETDEV_PRE_TYPE_CHANGE, real), NOTIFY_BAD);

  rcu_read_lock();
  KT_EXPECT_TRUE(t, __vlan_find_dev_deep_rcu(real, Q, 5) == v);
  KT_EXPECT_TRUE(t, __vlan_find_dev_deep_rcu(real, AD, 5) == nullptr);
  cap.start();
  KT_EXPECT_TRUE(t, __vlan_find_dev_deep_rcu(real, eth_proto(0x9100), 5) == nullptr);
  cap.stop();
  rcu_read_unlock();
  KT_EXPECT_TRUE(t, cap.has("invalid VLAN protocol: 0x9100\n"));
  vlan_vid_del(real, Q, 6);
  vlan_vid_del(real, AD, 9);
  rtnl_unlock();
  tst_destroy(real);
}

// The VLAN device's lookups need the routing-netlink lock like the rest of
// the core: with it they stay quiet, without it each place warns once,
// naming the core.
void t_lookup_lock_warnings(struct ktest *t) {
  static ktest_capture_buffer<4096> cap;
  struct net_device *real = tst_create();
  KT_ASSERT_TRUE(t, real != nullptr);
  struct net_device *v = make_vlan(real, 7, "vl.7", nullptr, AD);
  KT_ASSERT_TRUE(t, v != nullptr);
  cap.start();
  rtnl_lock();
  KT_EXPECT_EQ(t, vlan_dev_real_dev(v), real);
  rtnl_unlock();
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("RTNL: assertion failed"));
  cap.start();
  KT_EXPECT_EQ(t, vlan_dev_real_dev(v), real);
  KT_EXPECT_EQ(t, vlan_dev_vlan_id(v), 7);
  KT_EXPECT_EQ(t, vlan_dev_vlan_proto(v), AD);
  KT_EXPECT_TRUE(t, vlan_uses_dev(real));
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("RTNL: assertion failed at net/8021q/vlan_core ("), 4u);
  tst_destroy(real);
}

const struct ktest_case vlan_cases[] = {
    KTEST_CASE(t_vid_registry),
    KTEST_CASE(t_names),
    KTEST_CASE(t_ethtool_table),
    KTEST_CASE(t_receive),
    KTEST_CASE(t_transmit),
    KTEST_CASE(t_flags_mtu_open),
    KTEST_CASE(t_register_refusals),
    KTEST_CASE(t_ioctl_passthrough),
    KTEST_CASE(t_link_validate),
    KTEST_CASE(t_forward_path),
    KTEST_CASE(t_real_events),
    KTEST_CASE(t_lookup_lock_warnings),
};
KTEST_SUITE(vlan, vlan_cases);

} // namespace
