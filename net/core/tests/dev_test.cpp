// The device registry: names from templates, interface indexes, the
// notifier chain and its replay, state changes, the hardware address
// lists, statistics and log helpers, and the /proc device files.
#include "../dev_internal.h"
#include "dev_fixture.h"
#include "net/dev_ioctl.h"
#include "net/net_namespace.h"
#include "nolvo/dynamic_debug.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "net/qdisc.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

extern const struct seq_ops *const dev_proc_seq_ops[4];

using namespace dev_test;

namespace {

int name_unit(const char *tmpl) {
  struct net_device *probe = alloc_netdev(0, "probe", NET_NAME_UNKNOWN, [](struct net_device *) {});
  rtnl_lock();
  int unit = dev_alloc_name(probe, tmpl);
  rtnl_unlock();
  free_netdev(probe);
  return unit;
}

// ---- names ----

void t_names(struct ktest *t) {
  struct net_device *e0 = tst_create("eth0"), *e1 = tst_create("eth1"), *e3 = tst_create("eth3");
  KT_ASSERT_TRUE(t, e0 && e1 && e3);
  KT_EXPECT_EQ(t, name_unit("eth%d"), 2);
  // An alternative name takes its unit.
  rtnl_lock();
  KT_EXPECT_EQ(t, netdev_name_node_alt_create(e3, kstrdup("eth2", GFP_KERNEL)), 0);
  char *dup = kstrdup("eth2", GFP_KERNEL);
  KT_EXPECT_EQ(t, netdev_name_node_alt_create(e1, dup), -EEXIST);
  kfree(dup);
  rtnl_unlock();
  KT_EXPECT_EQ(t, name_unit("eth%d"), 4);
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "eth2") == e3);
  rtnl_lock();
  KT_EXPECT_EQ(t, netdev_name_node_alt_destroy(e3, "eth3"), -EINVAL);
  KT_EXPECT_EQ(t, netdev_name_node_alt_destroy(e3, "eth9"), -ENOENT);
  KT_EXPECT_EQ(t, netdev_name_node_alt_destroy(e0, "eth2"), -EINVAL);
  KT_EXPECT_EQ(t, netdev_name_node_alt_destroy(e3, "eth2"), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, name_unit("eth%d"), 2);
  // Long alternative names are whole names: two sharing their first 16
  // bytes are both taken, a third of that prefix names no device.
  char *one = kstrdup("abcdefghijklmnop-one", GFP_KERNEL), *two = kstrdup("abcdefghijklmnop-two", GFP_KERNEL);
  KT_EXPECT_EQ(t, netdev_name_node_alt_create(e0, one), 0);
  KT_EXPECT_EQ(t, netdev_name_node_alt_create(e1, two), 0);
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "abcdefghijklmnop-one") == e0);
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "abcdefghijklmnop-two") == e1);
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "abcdefghijklmnop-NOSUCH") == nullptr);
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "abcdefghijklmnop") == nullptr);
  KT_EXPECT_EQ(t, netdev_name_node_alt_destroy(e0, "abcdefghijklmnop-NOSUCH"), -ENOENT);
  KT_EXPECT_EQ(t, netdev_name_node_alt_destroy(e1, "abcdefghijklmnop-one"), -EINVAL);
  // A primary name is no prefix either.
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "eth1x") == nullptr);
  // A plain name registers as it is, and only once.
  KT_EXPECT_TRUE(t, tst_create("eth1") == nullptr);
  // Renaming to the template: its own name still counts as used.
  rtnl_lock();
  KT_EXPECT_EQ(t, device_change_name(e0, "eth%d"), 2);
  KT_EXPECT_STREQ(t, e0->name, "eth2");
  KT_EXPECT_EQ(t, (int)e0->name_assign_type, (int)NET_NAME_RENAMED);
  KT_EXPECT_EQ(t, device_change_name(e0, "eth2"), 0);
  KT_EXPECT_EQ(t, device_change_name(e0, "eth1"), -EEXIST);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "eth0") == nullptr);
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "eth2") == e0);
  tst_destroy(e0);
  tst_destroy(e1);
  tst_destroy(e3);
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "eth1") == nullptr);

  // Leading zeros do not print back: vx007 leaves unit 7 free.
  struct net_device *vx[8];
  const char *names[] = {"vx0", "vx1", "vx2", "vx3", "vx4", "vx5", "vx6", "vx007"};
  for (int i = 0; i < 8; i++) vx[i] = tst_create(names[i]);
  KT_EXPECT_EQ(t, name_unit("vx%d"), 7);
  for (struct net_device *d : vx) tst_destroy(d);

  static const struct {
    const char *tmpl;
    int result;
  } templates[] = {{"a%d%d", -EINVAL}, {"a%s", -EINVAL}, {"a%", -EINVAL}, {"plain", 0}, {"", -EINVAL},
                   {"0123456789abc%d", 0}, {"0123456789abcd%d", -EINVAL}};
  for (const auto &c : templates) KT_EXPECT_EQ(t, name_unit(c.tmpl), c.result);

  static const struct {
    const char *name;
    bool valid;
  } valid[] = {{"123456789012345", true}, {"1234567890123456", false}, {".", false},   {"..", false},
               {"a:b", false},            {"a/b", false},              {"a b", false}, {"a\tb", false},
               {"...", true},             {"a\xa0", false}};
  for (const auto &c : valid) KT_EXPECT_EQ(t, dev_valid_name(c.name), c.valid);
}

void t_alloc_defaults(struct ktest *t) {
  ktest_capture_buffer<1024> cap;
  cap.start();
  struct net_device *none = alloc_netdev_mqs(0, "x%d", 0, [](struct net_device *) {}, 0, 1);
  struct net_device *norx = alloc_netdev_mqs(0, "x%d", 0, [](struct net_device *) {}, 1, 0);
  cap.stop();
  KT_EXPECT_TRUE(t, none == nullptr && norx == nullptr);
  KT_EXPECT_TRUE(t, cap.has("alloc_netdev: Unable to allocate device with zero queues"));
  KT_EXPECT_TRUE(t, cap.has("alloc_netdev: Unable to allocate device with zero RX queues"));

  struct net_device *dev = alloc_netdev_mqs(100, "x%d", 3, [](struct net_device *) {}, 4, 2);
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_EQ(t, ((unsigned long)dev) & 31, 0u);
  KT_EXPECT_EQ(t, ((unsigned long)netdev_priv(dev)) & 31, 0u);
  KT_EXPECT_EQ(t, dev->tx_queue_len, 1000u);
  KT_EXPECT_TRUE(t, dev->priv_flags & IFF_NO_QUEUE);
  KT_EXPECT_TRUE(t, dev->ethtool_ops == &default_ethtool_ops);
  KT_EXPECT_EQ(t, dev->tx_queue_count, 4u);
  KT_EXPECT_EQ(t, netdev_get_tx_queue(dev, 3)->lock_owner_cpu, -1);
  KT_EXPECT_EQ(t, dev->gso_size_limit, 65536u);
  KT_EXPECT_EQ(t, (int)dev->name_assign_type, 3);
  KT_EXPECT_TRUE(t, dev->address != nullptr);
  free_netdev(dev);
}

// A driver that offers VLAN filtering must have both VLAN slots.
void t_vlan_filter_refused(struct ktest *t) {
  static struct netdev_driver_ops ops = tst_ops;
  struct net_device *dev = alloc_netdev(sizeof(struct tst_priv), "tst%d", 0, [](struct net_device *d) {
    d->driver_ops = &ops;
    d->features = NETIF_F_HW_VLAN_CTAG_FILTER;
  });
  ktest_capture_buffer<1024> cap;
  cap.start();
  int err = register_netdev(dev);
  cap.stop();
  KT_EXPECT_EQ(t, err, -EINVAL);
  KT_EXPECT_EQ(t, tst(dev)->init_calls, 1u);
  KT_EXPECT_EQ(t, tst(dev)->uninit_calls, 1u);
  KT_EXPECT_TRUE(t, cap.has("netdevice: tst"));
  KT_EXPECT_TRUE(t, cap.has(" (uninitialized): Buggy VLAN acceleration in driver!"));
  free_netdev(dev);
}

void t_ifindex(struct ktest *t) {
  init_net.last_ifindex = 0x7fffffff;
  int expect = 1;
  while (__dev_get_by_index(&init_net, expect)) expect++;
  struct net_device *a = tst_create();
  KT_ASSERT_TRUE(t, a != nullptr);
  KT_EXPECT_EQ(t, a->ifindex, expect);
  KT_EXPECT_EQ(t, init_net.last_ifindex, expect);
  // A wanted index that is taken refuses the registration.
  KT_EXPECT_TRUE(t, tst_create("tst%d", a->ifindex) == nullptr);
  KT_EXPECT_TRUE(t, dev_get_by_index(&init_net, a->ifindex) == a);
  // Registration, the lookup, each transmit queue's sysfs directory, the IPv4 record with its ARP
  // parameters and the IPv6 record with its neighbour-discovery parameters.
  KT_EXPECT_EQ(t, netdev_refcnt_read(a), 6 + (int)a->real_tx_queue_count);
  dev_put(a);
  tst_destroy(a);
  // An empty batch is nothing to do, with or without the lock.
  LIST_HEAD(none);
  ktest_capture_buffer<2048> cap;
  cap.start();
  unregister_netdevice_many(&none);
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("RTNL: assertion failed"));
}

// ---- notifiers ----

struct recorder {
  struct notifier_block nb;
  struct net_device *devs[2];
  unsigned long events[16];
  struct net_device *event_dev[16];
  unsigned int n;
  struct net_device *refuse_register;
  int answer;
};

int record_event(struct notifier_block *nb, unsigned long event, void *ptr) {
  struct recorder *r = container_of(nb, struct recorder, nb);
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  if (event == NETDEV_REGISTER && dev == r->refuse_register) return notifier_from_errno(-EPERM);
  if (dev != r->devs[0] && dev != r->devs[1]) return NOTIFY_DONE;
  if (r->n < 16) {
    r->event_dev[r->n] = dev;
    r->events[r->n++] = event;
  }
  return r->answer;
}

void t_notifier_replay(struct ktest *t) {
  struct net_device *a = tst_create(), *b = tst_create();
  KT_ASSERT_TRUE(t, a && b);
  KT_EXPECT_EQ(t, tst_open(a), 0);
  static struct recorder r;
  r = {};
  r.nb.notifier_call = record_event;
  r.devs[0] = a;
  r.devs[1] = b;
  KT_EXPECT_EQ(t, register_netdevice_notifier(&r.nb), 0);
  const unsigned long replay[] = {NETDEV_REGISTER, NETDEV_UP, NETDEV_REGISTER};
  KT_EXPECT_EQ(t, r.n, 3u);
  for (unsigned int i = 0; i < 3 && i < r.n; i++) KT_EXPECT_EQ(t, r.events[i], replay[i]);
  KT_EXPECT_TRUE(t, r.event_dev[0] == a && r.event_dev[2] == b);
  r.n = 0;
  KT_EXPECT_EQ(t, unregister_netdevice_notifier(&r.nb), 0);
  const unsigned long down[] = {NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_UNREGISTER, NETDEV_UNREGISTER};
  KT_EXPECT_EQ(t, r.n, 4u);
  for (unsigned int i = 0; i < 4 && i < r.n; i++) KT_EXPECT_EQ(t, r.events[i], down[i]);

  // Refusing the second device: only the first gets the unregister replay.
  r = {};
  r.nb.notifier_call = record_event;
  r.devs[0] = a;
  r.devs[1] = b;
  r.refuse_register = b;
  KT_EXPECT_EQ(t, register_netdevice_notifier(&r.nb), -EPERM);
  const unsigned long refused[] = {NETDEV_REGISTER, NETDEV_UP, NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_UNREGISTER};
  KT_EXPECT_EQ(t, r.n, 5u);
  for (unsigned int i = 0; i < 5 && i < r.n; i++) KT_EXPECT_EQ(t, r.events[i], refused[i]);
  // It is not left on the chain.
  r.n = 0;
  rtnl_lock();
  {
    // A change event carries the change record its listeners read.
    struct netdev_notifier_change_info change = {{a, nullptr}, 0};
    call_netdevice_notifiers_info(NETDEV_CHANGE, &change.info);
  }
  rtnl_unlock();
  KT_EXPECT_EQ(t, r.n, 0u);

  // A namespace listener that stops the walk keeps the global chain out.
  static struct recorder stopper, global;
  stopper = {};
  stopper.nb.notifier_call = record_event;
  stopper.devs[0] = a;
  stopper.answer = NOTIFY_STOP;
  global = {};
  global.nb.notifier_call = record_event;
  global.devs[0] = a;
  KT_EXPECT_EQ(t, register_netdevice_notifier_net(&init_net, &stopper.nb), 0);
  KT_EXPECT_EQ(t, register_netdevice_notifier(&global.nb), 0);
  stopper.n = global.n = 0;
  rtnl_lock();
  int ret;
  {
    // A change event carries the change record its listeners read.
    struct netdev_notifier_change_info change = {{a, nullptr}, 0};
    ret = call_netdevice_notifiers_info(NETDEV_CHANGE, &change.info);
  }
  rtnl_unlock();
  KT_EXPECT_EQ(t, ret, NOTIFY_STOP);
  KT_EXPECT_EQ(t, stopper.n, 1u);
  KT_EXPECT_EQ(t, global.n, 0u);
  KT_EXPECT_EQ(t, unregister_netdevice_notifier_net(&init_net, &stopper.nb), 0);
  KT_EXPECT_EQ(t, unregister_netdevice_notifier(&global.nb), 0);
  KT_EXPECT_EQ(t, unregister_netdevice_notifier(&global.nb), -ENOENT);
  tst_destroy(a);
  tst_destroy(b);

  KT_EXPECT_STREQ(t, netdev_cmd_to_name(0), "UNKNOWN_NETDEV_EVENT");
  KT_EXPECT_STREQ(t, netdev_cmd_to_name(35), "UNKNOWN_NETDEV_EVENT");
  KT_EXPECT_STREQ(t, netdev_cmd_to_name(34), "NETDEV_SVLAN_FILTER_DROP_INFO");
  KT_EXPECT_STREQ(t, netdev_cmd_to_name(17), "NETDEV_POST_INIT");
}

// A listener that refuses a registration: the device is taken down again
// and freeing it under the lock waits for the unregistration to finish.
void t_register_refused(struct ktest *t) {
  static struct recorder r;
  r = {};
  r.nb.notifier_call = [](struct notifier_block *, unsigned long event, void *ptr) {
    // "lo", replayed at registration, is let through.
    bool lo = netdev_notifier_info_to_dev(ptr)->flags & IFF_LOOPBACK;
    return event == NETDEV_REGISTER && !lo ? notifier_from_errno(-EBUSY) : NOTIFY_DONE;
  };
  KT_EXPECT_EQ(t, register_netdevice_notifier(&r.nb), 0);
  struct net_device *dev = alloc_netdev(sizeof(struct tst_priv), "tst%d", 0, [](struct net_device *d) {
    d->driver_ops = &tst_ops;
  });
  rtnl_lock();
  int err = register_netdevice(dev);
  u8 state = dev->reg_state;
  char name[NETDEV_NAME_SIZE];
  strscpy(name, dev->name, sizeof(name));
  free_netdev(dev);
  bool deferred = dev->free_on_unregister;
  unsigned int uninit = tst(dev)->uninit_calls;
  rtnl_unlock();
  KT_EXPECT_EQ(t, err, -EBUSY);
  KT_EXPECT_EQ(t, (int)state, (int)NETREG_UNREGISTERING);
  KT_EXPECT_TRUE(t, deferred);
  KT_EXPECT_EQ(t, uninit, 1u);
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, name) == nullptr);
  KT_EXPECT_EQ(t, unregister_netdevice_notifier(&r.nb), 0);
}

// ---- state changes ----

void t_flags(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  static struct recorder r;
  r = {};
  r.nb.notifier_call = record_event;
  r.devs[0] = dev;
  KT_EXPECT_EQ(t, register_netdevice_notifier(&r.nb), 0);
  r.n = 0;
  ktest_capture_buffer<1024> cap;
  cap.start();
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_change_flags(dev, IFF_UP | IFF_PROMISC, nullptr), 0);
  rtnl_unlock();
  cap.stop();
  KT_EXPECT_TRUE(t, dev->flags & IFF_UP);
  KT_EXPECT_TRUE(t, netif_running(dev));
  KT_EXPECT_EQ(t, (unsigned int)dev->user_flags, IFF_PROMISC);
  KT_EXPECT_EQ(t, dev->promiscuity, 1u);
  KT_EXPECT_EQ(t, tst(dev)->open_calls, 1u);
  char msg[64];
  snprintf(msg, sizeof(msg), "device %s entered promiscuous mode", dev->name);
  KT_EXPECT_TRUE(t, cap.has(msg));
  KT_EXPECT_EQ(t, tst(dev)->last_rx_flags, (int)IFF_PROMISC);
  // PRE_UP then UP.
  KT_EXPECT_TRUE(t, r.n >= 2 && r.events[0] == NETDEV_PRE_UP && r.events[1] == NETDEV_UP);

  rtnl_lock();
  // A repeated user request does not stack; the counter interface does.
  KT_EXPECT_EQ(t, dev_change_flags(dev, IFF_UP | IFF_PROMISC, nullptr), 0);
  KT_EXPECT_EQ(t, dev->promiscuity, 1u);
  KT_EXPECT_EQ(t, dev_set_promiscuity(dev, 1), 0);
  KT_EXPECT_EQ(t, dev_set_promiscuity(dev, 1), 0);
  KT_EXPECT_EQ(t, dev->promiscuity, 3u);
  // The device-owned bits do not move.
  unsigned int before = dev->flags;
  KT_EXPECT_EQ(t, dev_change_flags(dev, IFF_UP | IFF_PROMISC | IFF_RUNNING | IFF_LOWER_UP, nullptr), 0);
  KT_EXPECT_EQ(t, dev->flags, before);
  // Running with carrier but operationally down: lower-up, not running.
  dev->operstate = IF_OPER_DOWN;
  unsigned int f = dev_get_flags(dev);
  KT_EXPECT_TRUE(t, (f & IFF_LOWER_UP) && !(f & IFF_RUNNING));
  dev->operstate = IF_OPER_UP;
  KT_EXPECT_TRUE(t, dev_get_flags(dev) & IFF_RUNNING);
  // A counter that would wrap is refused.
  dev->promiscuity = ~0u;
  cap.start();
  KT_EXPECT_EQ(t, dev_set_promiscuity(dev, 1), -EOVERFLOW);
  cap.stop();
  KT_EXPECT_EQ(t, dev->promiscuity, ~0u);
  KT_EXPECT_TRUE(t, cap.has("promiscuity touches roof"));
  dev->promiscuity = 1;
  // Renaming an up device is refused.
  KT_EXPECT_EQ(t, device_change_name(dev, "tstup"), -EBUSY);
  // Down: the core close and the DOWN event.
  r.n = 0;
  KT_EXPECT_EQ(t, dev_change_flags(dev, 0, nullptr), 0);
  rtnl_unlock();
  KT_EXPECT_FALSE(t, dev->flags & IFF_UP);
  KT_EXPECT_FALSE(t, dev->flags & IFF_PROMISC);
  KT_EXPECT_EQ(t, tst(dev)->stop_calls, 1u);
  KT_EXPECT_TRUE(t, r.n >= 2 && r.events[0] == NETDEV_GOING_DOWN && r.events[1] == NETDEV_DOWN);
  KT_EXPECT_EQ(t, unregister_netdevice_notifier(&r.nb), 0);

  // A rename to the current name sends nothing.
  r = {};
  r.nb.notifier_call = record_event;
  r.devs[0] = dev;
  KT_EXPECT_EQ(t, register_netdevice_notifier_net(&init_net, &r.nb), 0);
  r.n = 0;
  rtnl_lock();
  KT_EXPECT_EQ(t, device_change_name(dev, dev->name), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, r.n, 0u);
  KT_EXPECT_EQ(t, unregister_netdevice_notifier_net(&init_net, &r.nb), 0);
  tst_destroy(dev);
}

void t_mtu_alias(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  rtnl_lock();
  dev->mtu_min = 68;
  dev->mtu_max = 9000;
  struct netlink_extended_ack extack = {};
  KT_EXPECT_EQ(t, device_set_mtu_ext(dev, 0, &extack), -EINVAL);
  KT_EXPECT_STREQ(t, extack.msg, "mtu less than device minimum");
  extack = {};
  KT_EXPECT_EQ(t, device_set_mtu_ext(dev, 9001, &extack), -EINVAL);
  KT_EXPECT_STREQ(t, extack.msg, "mtu greater than device maximum");
  KT_EXPECT_EQ(t, device_set_mtu_ext(dev, -1, nullptr), -EINVAL);
  KT_EXPECT_EQ(t, dev_set_mtu(dev, 9000), 0);
  KT_EXPECT_EQ(t, dev->mtu, 9000u);
  dev->mtu_min = dev->mtu_max = 0;
  KT_EXPECT_EQ(t, dev_set_mtu(dev, 0), 0);
  KT_EXPECT_EQ(t, dev_set_mtu(dev, 100000), 0);
  // Not present: -ENODEV.
  netif_device_detach(dev);
  KT_EXPECT_EQ(t, dev_set_mtu(dev, 1500), -ENODEV);
  netif_device_attach(dev);
  rtnl_unlock();

  static char text[257];
  memset(text, 'a', 256);
  KT_EXPECT_EQ(t, dev_set_alias(dev, text, 256), -EINVAL);
  KT_EXPECT_EQ(t, dev_set_alias(dev, text, 255), 255);
  char out[300];
  KT_EXPECT_EQ(t, device_alias_get(dev, out, sizeof(out)), 255);
  KT_EXPECT_EQ(t, dev_set_alias(dev, "", 0), 0);
  KT_EXPECT_EQ(t, device_alias_get(dev, out, sizeof(out)), 0);

  struct sockaddr_hw sa = {ARPHRD_ETHER, {}};
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_set_mac_address(dev, &sa, nullptr), -EOPNOTSUPP);
  rtnl_unlock();
  KT_EXPECT_EQ(t, dev_get_mac_address(&sa, &init_net, dev->name), 0);
  KT_EXPECT_EQ(t, (int)(u8)sa.sa_data[0], 0x02);
  KT_EXPECT_EQ(t, dev_get_mac_address(&sa, &init_net, (char *)"nosuchdev"), -ENODEV);
  tst_destroy(dev);
}


// Refused changes are undone: MTU, name and queue length.
struct refuser {
  struct notifier_block nb;
  struct net_device *dev;
  unsigned long event;
  int refusals_left;
  unsigned int calls;
  u32 mtu_seen[4];
};

int refuse_event(struct notifier_block *nb, unsigned long event, void *ptr) {
  struct refuser *r = container_of(nb, struct refuser, nb);
  if (netdev_notifier_info_to_dev(ptr) != r->dev || event != r->event) return NOTIFY_DONE;
  if (r->calls < 4 && event == NETDEV_CHANGEMTU) r->mtu_seen[r->calls] = ((struct netdev_notifier_info_ext *)ptr)->ext.mtu;
  r->calls++;
  if (r->refusals_left == 0) return NOTIFY_DONE;
  if (r->refusals_left > 0) r->refusals_left--;
  return notifier_from_errno(-EPERM);
}

void t_refused_changes(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  static struct refuser r;
  r = {};
  r.nb.notifier_call = refuse_event;
  r.dev = dev;
  KT_EXPECT_EQ(t, register_netdevice_notifier(&r.nb), 0);
  ktest_capture_buffer<2048> cap;

  // MTU: the change is put back and announced again with the refused value.
  r.event = NETDEV_CHANGEMTU;
  r.refusals_left = 1;
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_set_mtu(dev, 1400), -EPERM);
  rtnl_unlock();
  KT_EXPECT_EQ(t, dev->mtu, 1500u);
  KT_EXPECT_EQ(t, r.calls, 2u);
  KT_EXPECT_EQ(t, r.mtu_seen[0], 1500u);
  KT_EXPECT_EQ(t, r.mtu_seen[1], 1400u);

  // Name: a refused rename is rolled back once.
  char old[NETDEV_NAME_SIZE];
  strscpy(old, dev->name, sizeof(old));
  r = {};
  r.nb.notifier_call = refuse_event;
  r.dev = dev;
  r.event = NETDEV_CHANGENAME;
  r.refusals_left = 1;
  cap.start();
  rtnl_lock();
  KT_EXPECT_EQ(t, device_change_name(dev, "tstnew"), -EPERM);
  rtnl_unlock();
  cap.stop();
  KT_EXPECT_STREQ(t, dev->name, old);
  KT_EXPECT_EQ(t, r.calls, 2u);
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, old) == dev);
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "tstnew") == nullptr);
  KT_EXPECT_TRUE(t, cap.has("renamed from "));
  // A refusal of the way back too is reported.
  r.calls = 0;
  r.refusals_left = -1;
  cap.start();
  rtnl_lock();
  KT_EXPECT_EQ(t, device_change_name(dev, "tstnew"), -EPERM);
  rtnl_unlock();
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("name change rollback failed: -1"));

  // Queue length.
  r.event = NETDEV_CHANGE_TX_QUEUE_LEN;
  r.refusals_left = 1;
  unsigned int len = dev->tx_queue_len;
  cap.start();
  rtnl_lock();
  KT_EXPECT_EQ(t, device_change_tx_queue_len(dev, len + 1), -EPERM);
  rtnl_unlock();
  cap.stop();
  KT_EXPECT_EQ(t, dev->tx_queue_len, len);
  KT_EXPECT_TRUE(t, cap.has("refused to change device tx_queue_len"));
  rtnl_lock();
  KT_EXPECT_EQ(t, device_change_tx_queue_len(dev, len + 1), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, dev->tx_queue_len, len + 1);
  KT_EXPECT_EQ(t, unregister_netdevice_notifier(&r.nb), 0);
  tst_destroy(dev);
}

// Carrier and the operational state, applied by the link watch.
void lw_flush() {
  rtnl_lock();
  link_watch_run_queue();
  rtnl_unlock();
}

void t_carrier(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  netif_carrier_off(dev);
  // A device that is not running waits for the batch.
  KT_EXPECT_EQ(t, (int)dev->operstate, (int)IF_OPER_UNKNOWN);
  KT_EXPECT_TRUE(t, test_bit(LINK_WATCH_PENDING, &dev->link_state_bits));
  lw_flush();
  KT_EXPECT_EQ(t, (int)dev->operstate, (int)IF_OPER_DOWN);
  KT_EXPECT_FALSE(t, test_bit(LINK_WATCH_PENDING, &dev->link_state_bits));
  KT_EXPECT_EQ(t, tst_open(dev), 0);
  KT_EXPECT_FALSE(t, dev_get_flags(dev) & IFF_LOWER_UP);
  // Without carrier the queues stay inactive.
  KT_EXPECT_TRUE(t, netdev_get_tx_queue(dev, 0)->active_qdisc == &noop_qdisc);
  netif_carrier_on(dev);
  // Carrier back while the queue still waits for its qdisc: urgent, at once
  // from the work item.
  for (int i = 0; i < 100 && test_bit(LINK_WATCH_PENDING, &dev->link_state_bits); i++) msleep(10);
  KT_EXPECT_EQ(t, (int)dev->operstate, (int)IF_OPER_UP);
  KT_EXPECT_TRUE(t, netdev_get_tx_queue(dev, 0)->active_qdisc->ops == &noqueue_qdisc_ops);
  KT_EXPECT_EQ(t, dev->carrier_up_count, 1u);
  KT_EXPECT_EQ(t, dev->carrier_down_count, 1u);
  // With link mode 1 an up reports dormant.
  dev->link_mode = 1;
  netif_dormant_on(dev);
  lw_flush();
  netif_dormant_off(dev);
  lw_flush();
  KT_EXPECT_EQ(t, (int)dev->operstate, (int)IF_OPER_DORMANT);
  // Flaps of a running device with a stable qdisc are one pending event.
  for (int i = 0; i < 10; i++) {
    netif_carrier_off(dev);
    netif_carrier_on(dev);
  }
  netif_carrier_off(dev);
  KT_EXPECT_EQ(t, (int)dev->operstate, (int)IF_OPER_DORMANT);
  lw_flush();
  KT_EXPECT_TRUE(t, netdev_get_tx_queue(dev, 0)->active_qdisc == &noop_qdisc);
  KT_EXPECT_EQ(t, (int)dev->operstate, (int)IF_OPER_DOWN);
  rtnl_lock();
  KT_EXPECT_TRUE(t, __dev_get_by_flags(&init_net, 0, 0) == list_first_entry(&init_net.device_list, struct net_device,
                                                                             namespace_link));
  KT_EXPECT_TRUE(t, __dev_get_by_flags(&init_net, IFF_UP, IFF_UP) == dev);
  KT_EXPECT_TRUE(t, __dev_getfirstbyhwtype(&init_net, ARPHRD_ETHER) != nullptr);
  rtnl_unlock();
  const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
  KT_EXPECT_TRUE(t, dev_getbyhwaddr_rcu(&init_net, ARPHRD_ETHER, mac) != nullptr);
  tst_destroy(dev);
}

// Presence: a detached running device has its queues stopped and its
// transmit watchdog left to lapse; attaching wakes the queues and starts
// the watchdog again.
void t_presence(struct ktest *t) {
  static struct netdev_driver_ops wd_ops;
  wd_ops = tst_ops;
  wd_ops.ndo_tx_timeout = [](struct net_device *, unsigned int) {};
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev->driver_ops = &wd_ops;
  KT_ASSERT_EQ(t, tst_open(dev), 0);
  KT_EXPECT_TRUE(t, timer_pending(&dev->watchdog_timer));
  netif_device_detach(dev);
  KT_EXPECT_FALSE(t, netif_device_present(dev));
  KT_EXPECT_TRUE(t, netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)));
  // The watchdog's next expiry finds the device absent and does not re-arm.
  if (del_timer(&dev->watchdog_timer)) dev_put(dev);
  netif_device_attach(dev);
  KT_EXPECT_TRUE(t, netif_device_present(dev));
  KT_EXPECT_FALSE(t, netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)));
  KT_EXPECT_TRUE(t, timer_pending(&dev->watchdog_timer));
  tst_destroy(dev);
}

// Interface requests: an alias label addresses its base device and keeps
// its ':' in the answer; the refusals of the command table, also for a
// device registered without a driver table.
void t_ioctls(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct ifreq_record ifr;
  bool copy = false;
  auto request = [&](unsigned int cmd, const char *name) {
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.name, sizeof(ifr.name), "%s", name);
    return device_ioctl(&init_net, cmd, &ifr, &copy);
  };
  char alias[IFNAMSIZ];
  snprintf(alias, sizeof(alias), "%s:1", dev->name);
  KT_EXPECT_EQ(t, request(0x8913, alias), 0);
  u16 flags;
  memcpy(&flags, ifr.data, sizeof(flags));
  KT_EXPECT_EQ(t, (unsigned int)flags, dev_get_flags(dev) & 0xffff);
  KT_EXPECT_TRUE(t, !strcmp(ifr.name, alias) && copy);
  const u8 addr_len = dev->addr_len;
  const struct netdev_driver_ops *ops = dev->driver_ops;
  const struct {
    unsigned int cmd;
    u8 addr_len;
    bool no_table;
    int result;
  } cases[] = {
      {0x89f0, 6, false, -EOPNOTSUPP},  // a private request the driver cannot take
      {0x89e0, 6, false, -ENOTTY},      // outside the table
      {0x8971, 6, false, -EOPNOTSUPP},  // no hardware map operation
      {0x8924, 20, false, -EINVAL},     // an address longer than a socket address holds
      {0x8971, 6, true, -EOPNOTSUPP},
      {0x8931, 6, true, -EINVAL},
      {0x89f0, 6, true, -EOPNOTSUPP},
  };
  for (const auto &c : cases) {
    dev->addr_len = c.addr_len;
    dev->driver_ops = c.no_table ? nullptr : ops;
    int r = request(c.cmd, dev->name);
    if (r != c.result) KT_FAIL(t, "case %d: %d", (int)(&c - cases), r);
  }
  dev->addr_len = addr_len;
  dev->driver_ops = ops;
  tst_destroy(dev);
}

void t_boot_settings(struct ktest *t) {
  KT_EXPECT_EQ(t, netdev_boot_setup("5,0x300,0xd0000,0xd4000,bootx9"), 1);
  KT_EXPECT_EQ(t, netdev_boot_setup("7,0x310"), 1);  // no name: ignored
  struct net_device *dev = alloc_netdev(0, "bootx9", 0, [](struct net_device *) {});
  KT_EXPECT_EQ(t, netdev_boot_setup_check(dev), 1);
  KT_EXPECT_EQ(t, dev->irq_line, 5);
  KT_EXPECT_EQ(t, dev->io_base, 0x300u);
  KT_EXPECT_EQ(t, dev->io_mem_start, 0xd0000u);
  KT_EXPECT_EQ(t, dev->io_mem_end, 0xd4000u);
  free_netdev(dev);
  KT_EXPECT_EQ(t, netdev_boot_base_lookup("bootx", 9), 0x300u);
  KT_EXPECT_EQ(t, netdev_boot_base_lookup("bootx", 8), 0u);
}

// ---- address lists ----

void t_address_lists(struct ktest *t) {
  struct net_device *dev = tst_create(), *upper = tst_create();
  KT_ASSERT_TRUE(t, dev && upper);
  const u8 mc[6] = {0x01, 0x00, 0x5e, 0, 0, 1}, uc[6] = {0x02, 1, 2, 3, 4, 5};
  // The device's own groups (IPv6 all-nodes) are already in the list.
  const int base = netdev_mc_count(dev);
  auto entry_refs = [&]() {
    struct hw_addr_entry *e;
    list_for_each_entry(e, &dev->mc.list, list) if (!memcmp(e->addr, mc, 6)) return e->refcount;
    return 0;
  };
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_mc_add(dev, mc), 0);
  KT_EXPECT_EQ(t, dev_mc_add(dev, mc), 0);
  KT_EXPECT_EQ(t, netdev_mc_count(dev), base + 1);
  KT_EXPECT_EQ(t, entry_refs(), 2);
  KT_EXPECT_EQ(t, dev_mc_del(dev, mc), 0);
  KT_EXPECT_EQ(t, netdev_mc_count(dev), base + 1);
  KT_EXPECT_EQ(t, dev_mc_del(dev, mc), 0);
  KT_EXPECT_EQ(t, netdev_mc_count(dev), base);
  KT_EXPECT_EQ(t, dev_mc_del(dev, mc), -ENOENT);
  // The global user holds one reference however often it adds.
  KT_EXPECT_EQ(t, dev_mc_del_global(dev, mc), -ENOENT);
  KT_EXPECT_EQ(t, dev_mc_add_global(dev, mc), 0);
  KT_EXPECT_EQ(t, dev_mc_add_global(dev, mc), 0);
  KT_EXPECT_EQ(t, entry_refs(), 1);
  KT_EXPECT_EQ(t, dev_mc_del_global(dev, mc), 0);
  KT_EXPECT_EQ(t, netdev_mc_count(dev), base);
  // Exclusive adds.
  KT_EXPECT_EQ(t, dev_uc_add(dev, uc), 0);
  KT_EXPECT_EQ(t, dev_uc_add_excl(dev, uc), -EEXIST);
  KT_EXPECT_EQ(t, dev_uc_del(dev, uc), 0);
  KT_EXPECT_EQ(t, dev_uc_add_excl(dev, uc), 0);
  KT_EXPECT_EQ(t, dev_uc_del(dev, uc), 0);
  // The current address cannot be removed.
  KT_EXPECT_EQ(t, dev_addr_del(dev, dev->address, NETDEV_HW_ADDR_T_LAN), -ENOENT);

  // An upper device's address synced down, then deleted upstairs.
  KT_EXPECT_EQ(t, dev_uc_add(upper, uc), 0);
  spin_lock_bh(&upper->addr_list_lock);
  KT_EXPECT_EQ(t, dev_uc_sync(dev, upper), 0);
  spin_unlock_bh(&upper->addr_list_lock);
  KT_EXPECT_EQ(t, netdev_uc_count(dev), 1);
  struct hw_addr_entry *up_ha = list_first_entry(&upper->uc.list, struct hw_addr_entry, list);
  KT_EXPECT_EQ(t, up_ha->sync_cnt, 1);
  KT_EXPECT_EQ(t, up_ha->refcount, 2);
  KT_EXPECT_EQ(t, dev_uc_del(upper, uc), 0);
  spin_lock_bh(&upper->addr_list_lock);
  KT_EXPECT_EQ(t, dev_uc_sync(dev, upper), 0);
  spin_unlock_bh(&upper->addr_list_lock);
  KT_EXPECT_EQ(t, netdev_uc_count(dev), 0);
  KT_EXPECT_EQ(t, netdev_uc_count(upper), 0);

  // Addresses are at most 32 bytes.
  u8 old_len = dev->addr_len;
  dev->addr_len = 33;
  static const u8 long_addr[33] = {1};
  KT_EXPECT_EQ(t, dev_addr_add(dev, long_addr, NETDEV_HW_ADDR_T_LAN), -EINVAL);
  KT_EXPECT_EQ(t, dev_mc_add(dev, long_addr), -EINVAL);
  KT_EXPECT_EQ(t, dev_uc_add_excl(dev, long_addr), -EINVAL);
  dev->addr_len = old_len;
  rtnl_unlock();
  tst_destroy(dev);
  tst_destroy(upper);
}

// What a driver's filter table was told: +1 per add, -1 per removal (or
// the counts given), by the last byte of the address. Only the IPv4 groups
// the cases add count: the device's own IPv6 groups (33:33:...) are ignored.
int table[4];
int table_fail;
int hw_add(struct net_device *, const unsigned char *a) {
  if (table_fail) return table_fail;
  if (a[0] == 0x01) table[a[5]]++;
  return 0;
}
int hw_del(struct net_device *, const unsigned char *a) {
  if (a[0] == 0x01) table[a[5]]--;
  return 0;
}
int hw_ref_add(struct net_device *, const unsigned char *a, int count) {
  if (a[0] == 0x01) table[a[5]] += count;
  return 0;
}
int hw_ref_del(struct net_device *, const unsigned char *a, int count) {
  if (a[0] == 0x01) table[a[5]] = count;
  return 0;
}

struct hw_addr_entry *mc_entry(struct net_device *dev, u8 last) {
  struct hw_addr_entry *ha;
  netdev_hw_addr_list_for_each(ha, &dev->mc) if (ha->addr[0] == 0x01 && ha->addr[5] == last) return ha;
  return nullptr;
}

// Syncing a list to a driver's table: new addresses are added once,
// addresses their users dropped are removed; the counted form passes the
// number of users and keeps two references per user.
void t_driver_sync(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  const u8 a1[6] = {0x01, 0x00, 0x5e, 0, 0, 1}, a2[6] = {0x01, 0x00, 0x5e, 0, 0, 2}, a3[6] = {0x01, 0x00, 0x5e, 0, 0, 3};
  memset(table, 0, sizeof(table));
  table_fail = 0;
  rtnl_lock();
  dev_mc_add(dev, a1);
  dev_mc_add(dev, a2);
  spin_lock_bh(&dev->addr_list_lock);
  KT_EXPECT_EQ(t, __hw_addr_sync_dev(&dev->mc, dev, hw_add, hw_del), 0);
  KT_EXPECT_EQ(t, __hw_addr_sync_dev(&dev->mc, dev, hw_add, hw_del), 0);
  spin_unlock_bh(&dev->addr_list_lock);
  KT_EXPECT_EQ(t, table[1], 1);
  KT_EXPECT_EQ(t, table[2], 1);
  KT_EXPECT_EQ(t, mc_entry(dev, 1)->refcount, 2);
  dev_mc_del(dev, a1);
  dev_mc_add(dev, a3);
  table_fail = -ENOSPC;
  spin_lock_bh(&dev->addr_list_lock);
  KT_EXPECT_EQ(t, __hw_addr_sync_dev(&dev->mc, dev, hw_add, hw_del), -ENOSPC);
  table_fail = 0;
  KT_EXPECT_EQ(t, __hw_addr_sync_dev(&dev->mc, dev, hw_add, hw_del), 0);
  spin_unlock_bh(&dev->addr_list_lock);
  KT_EXPECT_EQ(t, table[1], 0);
  KT_EXPECT_TRUE(t, mc_entry(dev, 1) == nullptr);
  KT_EXPECT_EQ(t, table[3], 1);
  spin_lock_bh(&dev->addr_list_lock);
  __hw_addr_unsync_dev(&dev->mc, dev, hw_del);
  spin_unlock_bh(&dev->addr_list_lock);
  KT_EXPECT_EQ(t, table[2], 0);
  KT_EXPECT_EQ(t, table[3], 0);
  KT_EXPECT_EQ(t, mc_entry(dev, 2)->refcount, 1);
  dev_mc_flush(dev);

  // Counted: two users, then one, then none.
  memset(table, 0, sizeof(table));
  dev_mc_add(dev, a1);
  dev_mc_add(dev, a1);
  spin_lock_bh(&dev->addr_list_lock);
  KT_EXPECT_EQ(t, __hw_addr_ref_sync_dev(&dev->mc, dev, hw_ref_add, hw_ref_del), 0);
  spin_unlock_bh(&dev->addr_list_lock);
  KT_EXPECT_EQ(t, table[1], 2);
  KT_EXPECT_EQ(t, mc_entry(dev, 1)->refcount, 4);
  KT_EXPECT_EQ(t, mc_entry(dev, 1)->sync_cnt, 2);
  dev_mc_del(dev, a1);
  spin_lock_bh(&dev->addr_list_lock);
  KT_EXPECT_EQ(t, __hw_addr_ref_sync_dev(&dev->mc, dev, hw_ref_add, hw_ref_del), 0);
  spin_unlock_bh(&dev->addr_list_lock);
  KT_EXPECT_EQ(t, table[1], 1);
  KT_EXPECT_EQ(t, mc_entry(dev, 1)->refcount, 2);
  dev_mc_del(dev, a1);
  spin_lock_bh(&dev->addr_list_lock);
  KT_EXPECT_EQ(t, __hw_addr_ref_sync_dev(&dev->mc, dev, hw_ref_add, hw_ref_del), 0);
  spin_unlock_bh(&dev->addr_list_lock);
  KT_EXPECT_EQ(t, table[1], 0);
  KT_EXPECT_TRUE(t, mc_entry(dev, 1) == nullptr);
  // Unsyncing hands the driver each entry's users and keeps the users' references.
  dev_mc_add(dev, a2);
  dev_mc_add(dev, a2);
  spin_lock_bh(&dev->addr_list_lock);
  __hw_addr_ref_sync_dev(&dev->mc, dev, hw_ref_add, hw_ref_del);
  table[2] = -1;
  __hw_addr_ref_unsync_dev(&dev->mc, dev, hw_ref_del);
  spin_unlock_bh(&dev->addr_list_lock);
  KT_EXPECT_EQ(t, table[2], 2);
  KT_EXPECT_EQ(t, mc_entry(dev, 2)->refcount, 2);
  KT_EXPECT_EQ(t, mc_entry(dev, 2)->sync_cnt, 0);
  dev_mc_flush(dev);
  rtnl_unlock();
  tst_destroy(dev);
}

// Without a unicast filter, a non-empty unicast list on an up device takes promiscuous mode.
void t_unicast_promisc(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_EQ(t, tst_open(dev), 0);
  const u8 uc[6] = {0x02, 9, 9, 9, 9, 9};
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_uc_add(dev, uc), 0);
  KT_EXPECT_TRUE(t, dev->unicast_promisc);
  KT_EXPECT_EQ(t, dev->promiscuity, 1u);
  KT_EXPECT_EQ(t, dev_uc_del(dev, uc), 0);
  KT_EXPECT_FALSE(t, dev->unicast_promisc);
  KT_EXPECT_EQ(t, dev->promiscuity, 0u);
  rtnl_unlock();
  tst_destroy(dev);
}

// ---- statistics and messages ----

void t_stats_and_messages(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev->legacy_stats.rx_packets = 5;
  dev->legacy_stats.rx_dropped = 2;
  dev->legacy_stats.tx_compressed = 9;
  dev->core_rx_dropped = 3;
  dev->core_tx_dropped = 4;
  dev->core_rx_nohandler = 6;
  struct rtnl_link_stats64 s;
  dev_get_stats(dev, &s);
  KT_EXPECT_EQ(t, s.rx_packets, 5u);
  KT_EXPECT_EQ(t, s.rx_dropped, 5u);
  KT_EXPECT_EQ(t, s.tx_dropped, 4u);
  KT_EXPECT_EQ(t, s.tx_compressed, 9u);
  KT_EXPECT_EQ(t, s.rx_nohandler, 6u);

  static ktest_capture_buffer<16384> cap;
  char line[80];
  struct net_device *fresh = alloc_netdev(0, "eth%d", 0, [](struct net_device *) {});
  cap.start();
  netdev_info(fresh, "hello %d\n", 1);
  netdev_warn(nullptr, "nobody\n");
  netdev_err(dev, "registered\n");
  fresh->reg_state = 9;
  netdev_info(fresh, "odd\n");
  netdev_info(fresh, "odd again\n");
  fresh->reg_state = NETREG_UNINITIALIZED;
  // With a parent: its driver and name come first.
  static struct device_driver drv = {};
  drv.name = "rtl8139";
  static struct device parent = {};
  parent.initial_name = "0000:00:03.0";
  parent.driver = &drv;
  u8 saved_state = dev->reg_state;
  SET_NETDEV_DEV(dev, &parent);
  dev->reg_state = NETREG_UNREGISTERING;
  netdev_err(dev, "going\n");
  dev->reg_state = saved_state;
  SET_NETDEV_DEV(dev, nullptr);
  cap.stop();
  free_netdev(fresh);
  snprintf(line, sizeof(line), "rtl8139 0000:00:03.0 %s (unregistering): going", dev->name);
  KT_EXPECT_TRUE(t, cap.has(line));
  KT_EXPECT_TRUE(t, cap.has("(unnamed net_device) (uninitialized): hello 1"));
  KT_EXPECT_TRUE(t, cap.has("(NULL net_device): nobody"));
  snprintf(line, sizeof(line), "%s: registered", dev->name);
  KT_EXPECT_TRUE(t, cap.has(line));
  KT_EXPECT_EQ(t, cap.count("unknown reg_state 9"), 1u);
  KT_EXPECT_EQ(t, cap.count(" (unknown): odd"), 2u);
  // The log's identity of a "net" class node is the device's index.
  struct dev_printk_info info;
  dev_log_identity(&dev->dev_node, &info);
  snprintf(line, sizeof(line), "n%d", dev->ifindex);
  KT_EXPECT_STREQ(t, info.subsystem, "net");
  KT_EXPECT_STREQ(t, info.device, line);
  tst_destroy(dev);
}

// A switchable debug message of a network device: the device's name and
// state as in its other messages; the site's prefix only before a parent
// device's driver and name.
void t_dynamic_debug_messages(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  static struct dyndbg_descriptor site = {"ktmod", "fn", "dev_test.cpp", "fmt",
                                          (DYNDBG_FLAGS_PRINT | DYNDBG_FLAGS_MODNAME) << 18 | 1, 0};
  static ktest_capture_buffer<4096> cap;
  static struct device_driver drv = {};
  drv.name = "rtl8139";
  static struct device parent = {};
  parent.initial_name = "0000:00:03.0";
  parent.driver = &drv;
  int level = console_loglevel;
  console_loglevel = 8;  // the messages are at debug level
  cap.start();
  __dynamic_netdev_dbg(&site, nullptr, "nobody %d\n", 1);
  __dynamic_netdev_dbg(&site, dev, "plain\n");
  u8 saved_state = dev->reg_state;
  dev->reg_state = NETREG_UNREGISTERING;
  SET_NETDEV_DEV(dev, &parent);
  __dynamic_netdev_dbg(&site, dev, "going\n");
  SET_NETDEV_DEV(dev, nullptr);
  dev->reg_state = saved_state;
  cap.stop();
  console_loglevel = level;
  char line[96];
  KT_EXPECT_TRUE(t, cap.has("(NULL net_device): nobody 1"));
  snprintf(line, sizeof(line), "\n%s: plain", dev->name);
  KT_EXPECT_TRUE(t, cap.has(line));
  snprintf(line, sizeof(line), "ktmod: rtl8139 0000:00:03.0 %s (unregistering): going", dev->name);
  KT_EXPECT_TRUE(t, cap.has(line));
  tst_destroy(dev);
}

// A managed device goes with its physical device's resources: unregistered,
// then freed; one allocated by hand is refused.
void t_managed(struct ktest *t) {
  // A registered physical device: the network device's node goes under it.
  static struct device phys;
  memset(&phys, 0, sizeof(phys));
  phys.initial_name = "phys0";
  phys.release = [](struct device *) {};
  KT_ASSERT_EQ(t, device_register(&phys), 0);
  struct net_device *plain = alloc_netdev(0, "mg%d", NET_NAME_ENUM, [](struct net_device *) {});
  KT_ASSERT_TRUE(t, plain != nullptr);
  static ktest_capture_buffer<4096> cap;
  cap.start();
  KT_EXPECT_EQ(t, devm_register_netdev(&phys, plain), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("WARNING"));
  KT_EXPECT_EQ(t, plain->reg_state, NETREG_UNINITIALIZED);
  free_netdev(plain);

  struct net_device *dev = devm_alloc_etherdev_mqs(&phys, 16, 1, 1);
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_EQ(t, dev->type, ARPHRD_ETHER);
  SET_NETDEV_DEV(dev, &phys);
  KT_ASSERT_EQ(t, devm_register_netdev(&phys, dev), 0);
  int ifindex = dev->ifindex;
  rtnl_lock();
  KT_EXPECT_TRUE(t, __dev_get_by_index(&init_net, ifindex) == dev);
  rtnl_unlock();
  KT_EXPECT_EQ(t, devres_unwind_device(&phys), 2);
  rtnl_lock();
  KT_EXPECT_TRUE(t, __dev_get_by_index(&init_net, ifindex) == nullptr);
  rtnl_unlock();
  device_unregister(&phys);
}

// ---- /proc files ----

void show_all(const struct seq_ops *ops, char *text, size_t size) {
  struct seq_file m = {};
  m.buf = text;
  m.size = size;
  struct seq_net_private view = {&init_net};
  m.private_data = &view;
  loff_t pos = 0;
  void *v = ops->start(&m, &pos);
  while (v) {
    ops->show(&m, v);
    v = ops->next(&m, v, &pos);
  }
  ops->stop(&m, v);
  text[m.count < size ? m.count : size - 1] = 0;
}

// The same, stopping after every record and starting again at the position
// reached, as reads of a few bytes at a time do.
void show_restarting(const struct seq_ops *ops, char *text, size_t size) {
  struct seq_file m = {};
  m.buf = text;
  m.size = size;
  struct seq_net_private view = {&init_net};
  m.private_data = &view;
  loff_t pos = 0;
  for (int guard = 0; guard < 64; guard++) {
    void *v = ops->start(&m, &pos);
    if (!v) {
      ops->stop(&m, v);
      break;
    }
    ops->show(&m, v);
    v = ops->next(&m, v, &pos);
    ops->stop(&m, v);
  }
  text[m.count < size ? m.count : size - 1] = 0;
}

int rx_nothing(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  kfree_skb(skb);
  return 0;
}

void t_proc_files(struct ktest *t) {
  struct net_device *d1 = tst_create("pa", 3), *d2 = tst_create("pb", 4), *d257 = tst_create("pc", 259);
  KT_ASSERT_TRUE(t, d1 && d2 && d257);
  d2->legacy_stats.rx_bytes = 1234;
  static char text[4096];
  show_all(dev_proc_seq_ops[0], text, sizeof(text));
  const char *header = "Inter-|   Receive                                                |  Transmit\n"
                       " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
                       "drop fifo colls carrier compressed\n";
  KT_EXPECT_TRUE(t, !strncmp(text, header, strlen(header)));
  const char *p1 = strstr(text, "    pa:"), *p2 = strstr(text, "    pb:"), *p3 = strstr(text, "    pc:");
  KT_EXPECT_TRUE(t, p1 && p2 && p3 && p3 < p1 && p1 < p2);
  KT_EXPECT_TRUE(t, strstr(text, "    pb:    1234       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0\n") != nullptr);
  static char again[4096];
  show_restarting(dev_proc_seq_ops[0], again, sizeof(again));
  KT_EXPECT_STREQ(t, again, text);

  // Multicast addresses: one line each, after the device's IPv6 all-nodes group.
  const u8 mc[6] = {0x01, 0x00, 0x5e, 0, 0, 0xfb};
  rtnl_lock();
  dev_mc_add(d2, mc);
  rtnl_unlock();
  show_all(dev_proc_seq_ops[3], text, sizeof(text));
  KT_EXPECT_TRUE(t, strstr(text, "4    pb              1     0     333300000001\n"
                                 "4    pb              1     0     01005e0000fb\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(text, "pa              1     0     01005e") == nullptr);
  rtnl_lock();
  dev_mc_del(d2, mc);
  rtnl_unlock();

  static struct rx_protocol_handler ip = {};
  ip.proto_type = eth_proto(ETH_P_IP);
  ip.receive_fn = rx_nothing;
  dev_add_pack(&ip);
  show_all(dev_proc_seq_ops[2], text, sizeof(text));
  show_restarting(dev_proc_seq_ops[2], again, sizeof(again));
  dev_remove_pack(&ip);
  KT_EXPECT_STREQ(t, again, text);
  KT_EXPECT_TRUE(t, !strncmp(text, "Type Device      Function\n0800          0x", 42));

  show_all(dev_proc_seq_ops[1], text, sizeof(text));
  KT_EXPECT_EQ(t, strlen(text), 13u * 9u);
  tst_destroy(d1);
  tst_destroy(d2);
  tst_destroy(d257);
}

// The core's feature defaults, by the bit numbers of the feature names:
// 14 "rx-gro" on, 57 "rx-gro-list" changeable only, 41 "tx-nocache-copy"
// changeable except on a loopback device.
void t_feature_defaults(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  const netdev_features_t gro = (netdev_features_t)1 << 14, gro_list = (netdev_features_t)1 << 57,
                          nocache = (netdev_features_t)1 << 41;
  KT_EXPECT_TRUE(t, (dev->features & gro) && (dev->hw_feature_mask & gro));
  KT_EXPECT_TRUE(t, (dev->hw_feature_mask & gro_list) && !(dev->features & gro_list));
  KT_EXPECT_TRUE(t, dev->hw_feature_mask & nocache);
  struct net_device *lo = __dev_get_by_name(&init_net, "lo");
  KT_ASSERT_TRUE(t, lo != nullptr);
  KT_EXPECT_FALSE(t, lo->hw_feature_mask & nocache);
  tst_destroy(dev);
}

const struct ktest_case netdev_cases[] = {
    KTEST_CASE(t_feature_defaults),
    KTEST_CASE(t_names),          KTEST_CASE(t_alloc_defaults),  KTEST_CASE(t_vlan_filter_refused),
    KTEST_CASE(t_ifindex),        KTEST_CASE(t_notifier_replay), KTEST_CASE(t_register_refused),
    KTEST_CASE(t_flags),          KTEST_CASE(t_mtu_alias),       KTEST_CASE(t_refused_changes),
    KTEST_CASE(t_carrier),        KTEST_CASE(t_boot_settings),   KTEST_CASE(t_address_lists),
    KTEST_CASE(t_driver_sync),    KTEST_CASE(t_unicast_promisc), KTEST_CASE(t_stats_and_messages), KTEST_CASE(t_dynamic_debug_messages),
    KTEST_CASE(t_managed),        KTEST_CASE(t_proc_files),      KTEST_CASE(t_presence),
    KTEST_CASE(t_ioctls),
};

} // namespace

KTEST_SUITE(netdev, netdev_cases);
