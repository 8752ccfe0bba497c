// The "net" class read and written through mounted sysfs: the attribute
// texts of a test device, the write rules, the statistics and queue
// directories, the byte-queue limits, renames, the namespace view of a
// mount, the release of a device whose node is still held and the wireless
// directory of a wireless device.
#include "dev_fixture.h"
#include "../net_ns_internal.h"
#include "net/iw_handler.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kernfs.h"
#include "nolvo/ktest.h"
#include "nolvo/mount.h"
#include "nolvo/sched/task.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "../../../fs/kernfs/tests/kernfs_fixture.h"

using namespace dev_test;

namespace {

char text[4096];
char path[128];

// sysfs of one namespace mounted for the length of a case.
struct net_view {
  struct mount *mnt;
  explicit net_view(struct net_namespace *net = &init_net) {
    mnt = kernfs_fixture::mount_tree(kernfs_tree_of(sysfs_root_node), net);
  }
  ~net_view() {
    if (!IS_ERR(mnt)) kernfs_fixture::unmount(mnt);
  }
  bool ok() const { return !IS_ERR(mnt); }
  // The text of class/net/DEV/FILE, or the error.
  ssize_t read(struct net_device *dev, const char *file) { return read_name(dev->name, file); }
  ssize_t read_name(const char *name, const char *file) {
    snprintf(path, sizeof(path), "class/net/%s/%s", name, file);
    return kernfs_fixture::read_text(mnt, path, text, sizeof(text));
  }
  ssize_t write(struct net_device *dev, const char *file, const char *value) {
    snprintf(path, sizeof(path), "class/net/%s/%s", dev->name, file);
    struct file *f = kernfs_fixture::open(mnt, path, O_WRONLY);
    if (IS_ERR(f)) return PTR_ERR(f);
    ssize_t n = kernfs_fixture::write_at(f, value, strlen(value), 0);
    kernfs_fixture::close(f);
    return n;
  }
};

struct read_case {
  const char *file;
  const char *text;  // null: the read fails with `error`
  long error;
};

void expect_reads(struct ktest *t, net_view &v, struct net_device *dev, const struct read_case *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    ssize_t len = v.read(dev, cases[i].file);
    if (!cases[i].text) {
      if (len != cases[i].error) KT_FAIL(t, "%s: %ld, not %ld", cases[i].file, (long)len, cases[i].error);
      continue;
    }
    if (len < 0 || strcmp(text, cases[i].text)) KT_FAIL(t, "%s: %ld \"%s\"", cases[i].file, (long)len, text);
  }
}

// A down test device: its files and their formats.
void t_read_texts(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  net_view v;
  KT_ASSERT_TRUE(t, v.ok());
  char ifindex[16];
  snprintf(ifindex, sizeof(ifindex), "%d\n", dev->ifindex);
  dev->dev_id = 0x12;
  const struct read_case cases[] = {
      {"ifindex", ifindex, 0},
      {"iflink", ifindex, 0},
      {"type", "1\n", 0},
      {"dev_id", "0x12\n", 0},
      {"mtu", "1500\n", 0},
      {"flags", "0x1002\n", 0},
      {"address", "02:00:00:00:00:01\n", 0},
      {"addr_len", "6\n", 0},
      {"name_assign_type", "1\n", 0},
      {"tx_queue_len", "1000\n", 0},
      {"ifalias", "", 0},
      {"carrier_changes", "0\n", 0},
      // A down device: "down" whatever its state says, no carrier or dormancy.
      {"operstate", "down\n", 0},
      {"carrier", nullptr, -EINVAL},
      {"dormant", nullptr, -EINVAL},
      {"speed", nullptr, -EINVAL},
      {"phys_port_id", nullptr, -EOPNOTSUPP},
      {"statistics/rx_packets", "0\n", 0},
      {"statistics/rx_nohandler", "0\n", 0},
      {"queues/tx-0/tx_timeout", "0\n", 0},
      {"queues/tx-0/traffic_class", nullptr, -ENOENT},
      {"queues/tx-0/byte_queue_limits/limit_max", "1879048192\n", 0},
      {"queues/tx-0/byte_queue_limits/hold_time", "1000\n", 0},
  };
  dev->operstate = IF_OPER_UP;
  expect_reads(t, v, dev, cases, ARRAY_SIZE(cases));
  dev->operstate = IF_OPER_DOWN;
  // The core counters are part of the statistics.
  dev->core_rx_dropped = 3;
  KT_EXPECT_GT(t, (long)v.read(dev, "statistics/rx_dropped"), 0L);
  KT_EXPECT_STREQ(t, text, "3\n");
  // No receive directory unless the driver asks for one.
  KT_EXPECT_EQ(t, (long)v.read(dev, "queues/rx-0/x"), (long)-ENOENT);
  // The node's uevent text names the interface and its index.
  KT_EXPECT_GT(t, (long)v.read(dev, "uevent"), 0L);
  char want[48];
  snprintf(want, sizeof(want), "INTERFACE=%s\nIFINDEX=%d\n", dev->name, dev->ifindex);
  KT_EXPECT_TRUE(t, strstr(text, want) != nullptr);
  tst_destroy(dev);
}

void t_name_assign_unknown(struct ktest *t) {
  struct net_device *dev = alloc_netdev(sizeof(struct tst_priv), "tst%d", NET_NAME_UNKNOWN, [](struct net_device *d) {
    d->driver_ops = &tst_ops;
    d->addr_len = 6;
  });
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev->free_on_unregister = true;
  KT_ASSERT_EQ(t, register_netdev(dev), 0);
  net_view v;
  KT_ASSERT_TRUE(t, v.ok());
  KT_EXPECT_EQ(t, (long)v.read(dev, "name_assign_type"), (long)-EINVAL);
  tst_destroy(dev);
}

struct write_case {
  const char *file;
  const char *value;
  long result;        // the write's return
  const char *after;  // the file's text afterwards, or null
};

// The write rules: a number in any base, the result of the change, the
// alias and the byte-queue limits.
void t_writes(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, tst_open(dev), 0);
  net_view v;
  KT_ASSERT_TRUE(t, v.ok());
  const struct write_case cases[] = {
      // The user-settable bit 0x1000 goes out and in again, the device stays up.
      {"flags", "0x3", 3, "0x3\n"},
      {"flags", "0x1003", 6, "0x1003\n"},
      {"flags", "up", -EINVAL, nullptr},
      {"mtu", "01000", 5, "512\n"},
      {"mtu", "0x", -EINVAL, "512\n"},
      {"netdev_group", "7", 1, "7\n"},
      {"ifalias", "abc\n", 4, "abc\n"},
      {"carrier", "1", -EOPNOTSUPP, nullptr},
      {"proto_down", "1", -EOPNOTSUPP, nullptr},
      {"threaded", "1", -EOPNOTSUPP, nullptr},
      {"tx_queue_len", "500", 3, "500\n"},
      {"queues/tx-0/byte_queue_limits/limit_max", "max", 3, "1879048192\n"},
      {"queues/tx-0/byte_queue_limits/limit_max", "1879048192", 10, "1879048192\n"},
      {"queues/tx-0/byte_queue_limits/limit_max", "1879048193", -EINVAL, "1879048192\n"},
      {"queues/tx-0/byte_queue_limits/limit_min", "100", 3, "100\n"},
      {"queues/tx-0/byte_queue_limits/hold_time", "250", 3, "250\n"},
  };
  for (const struct write_case &c : cases) {
    ssize_t n = v.write(dev, c.file, c.value);
    if (n != c.result) KT_FAIL(t, "%s to %s: %ld, not %ld", c.value, c.file, (long)n, c.result);
    if (!c.after) continue;
    KT_EXPECT_GE(t, (long)v.read(dev, c.file), 0L);
    KT_EXPECT_STREQ(t, text, c.after);
  }
  KT_EXPECT_TRUE(t, netif_running(dev));
  KT_EXPECT_EQ(t, dev->tx_queue_array[0].dql.hold_time, 25ul);
  tst_destroy(dev);
}

// A down device refuses a carrier change before its driver is asked.
void t_carrier_of_down_device(struct ktest *t) {
  static struct netdev_driver_ops ops = tst_ops;
  ops.ndo_change_carrier = [](struct net_device *, bool) { return 0; };
  struct net_device *dev = alloc_netdev(sizeof(struct tst_priv), "tst%d", NET_NAME_ENUM, [](struct net_device *d) {
    d->driver_ops = &ops;
  });
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev->free_on_unregister = true;
  KT_ASSERT_EQ(t, register_netdev(dev), 0);
  net_view v;
  KT_ASSERT_TRUE(t, v.ok());
  KT_EXPECT_EQ(t, (long)v.read(dev, "carrier"), (long)-EINVAL);
  KT_EXPECT_EQ(t, (long)v.write(dev, "carrier", "1"), (long)-EINVAL);
  tst_destroy(dev);
}

// A queue's traffic class through the device's class map, or through its
// subordinate device's, printed with the subordinate's channel.
void t_traffic_class(struct ktest *t) {
  struct net_device *dev = alloc_netdev_mqs(sizeof(struct tst_priv), "tst%d", NET_NAME_ENUM, [](struct net_device *d) {
    d->driver_ops = &tst_ops;
    d->priv_flags |= IFF_NO_QUEUE;
  }, 4, 1);
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev->free_on_unregister = true;
  KT_ASSERT_EQ(t, register_netdev(dev), 0);
  net_view v;
  KT_ASSERT_TRUE(t, v.ok());
  KT_EXPECT_GT(t, (long)v.read(dev, "queues/tx-3/traffic_class"), 0L);
  KT_EXPECT_STREQ(t, text, "0\n");  // no classes: every queue is class 0
  dev->tc_count = 2;
  dev->tc_queue_map[0] = {1, 0};
  dev->tc_queue_map[1] = {2, 1};
  static struct net_device sub;
  sub.tc_count = -2;
  sub.tc_queue_map[1] = {1, 3};
  const struct read_case cases[] = {
      {"queues/tx-0/traffic_class", "0\n", 0},
      {"queues/tx-2/traffic_class", "1\n", 0},
      {"queues/tx-3/traffic_class", nullptr, -EINVAL},
  };
  expect_reads(t, v, dev, cases, ARRAY_SIZE(cases));
  dev->tx_queue_array[3].subordinate_device = &sub;
  KT_EXPECT_GT(t, (long)v.read(dev, "queues/tx-3/traffic_class"), 0L);
  KT_EXPECT_STREQ(t, text, "1-2\n");
  dev->tx_queue_array[3].subordinate_device = nullptr;
  dev->tc_count = 0;
  tst_destroy(dev);
}

// The node follows a rename; the old name is gone from the class.
void t_rename(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  char old[NETDEV_NAME_SIZE];
  strscpy(old, dev->name, sizeof(old));
  rtnl_lock();
  int err = device_change_name(dev, "ren0");
  rtnl_unlock();
  KT_EXPECT_EQ(t, err, 0);
  net_view v;
  KT_ASSERT_TRUE(t, v.ok());
  KT_EXPECT_GT(t, (long)v.read_name("ren0", "ifindex"), 0L);
  KT_EXPECT_EQ(t, (long)v.read_name(old, "ifindex"), (long)-ENOENT);
  KT_EXPECT_GT(t, (long)kernfs_fixture::list_dir(v.mnt, "devices/virtual/net/ren0", text, sizeof(text)), 0L);
  tst_destroy(dev);
}

// A mount shows the devices of its namespace: each has its own "lo".
void t_namespace_view(struct ktest *t) {
  struct net_namespace *net = net_namespace_copy(CLONE_NEW_NET_NS, &init_user_ns, &init_net);
  KT_ASSERT_TRUE(t, !IS_ERR(net));
  struct net_device *dev = alloc_netdev(sizeof(struct tst_priv), "nsd%d", NET_NAME_ENUM, [](struct net_device *d) {
    d->driver_ops = &tst_ops;
  });
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev_net_set(dev, net);
  dev->free_on_unregister = true;
  KT_ASSERT_EQ(t, register_netdev(dev), 0);
  {
    net_view inner(net), outer;
    KT_ASSERT_TRUE(t, inner.ok() && outer.ok());
    KT_EXPECT_GT(t, (long)inner.read(dev, "ifindex"), 0L);
    KT_EXPECT_EQ(t, (long)outer.read(dev, "ifindex"), (long)-ENOENT);
    KT_EXPECT_GT(t, (long)inner.read_name("lo", "ifindex"), 0L);
    KT_EXPECT_STREQ(t, text, "1\n");
    KT_EXPECT_GT(t, (long)outer.read_name("lo", "ifindex"), 0L);
    KT_EXPECT_STREQ(t, text, "1\n");
    // Both "lo" nodes live in one directory, told apart by their tags.
    int n = kernfs_fixture::list_dir(inner.mnt, "class/net", text, sizeof(text));
    KT_EXPECT_EQ(t, n, 4);  // ".", "..", "lo" and the test device
  }
  put_net(net);
  net_cleanup_flush();
}

// The device's memory stays while its node is referenced; the last
// reference frees it through the class's release.
void t_release_waits_for_node(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct device *node = get_device(&dev->dev_node);
  tst_destroy(dev);
  KT_EXPECT_EQ(t, dev->reg_state, NETREG_RELEASED);
  KT_EXPECT_EQ(t, refcount_read(&node->kobj.refcount), 1u);
  put_device(node);
}

// A device with wireless handlers has a "wireless" directory; others have none.
void t_wireless_directory(struct ktest *t) {
  static struct iw_handler_def handlers;
  net_view v;
  KT_ASSERT_TRUE(t, v.ok());
  struct net_device *wifi = alloc_netdev(sizeof(struct tst_priv), "wls%d", NET_NAME_ENUM, [](struct net_device *d) {
    d->driver_ops = &tst_ops;
    d->wireless_handlers = &handlers;
  });
  KT_ASSERT_TRUE(t, wifi != nullptr);
  wifi->free_on_unregister = true;
  KT_ASSERT_EQ(t, register_netdev(wifi), 0);
  struct net_device *plain = tst_create();
  KT_ASSERT_TRUE(t, plain != nullptr);
  const struct {
    struct net_device *dev;
    long error;
  } cases[] = {{wifi, 0}, {plain, -ENOENT}};
  for (auto &k : cases) {
    snprintf(path, sizeof(path), "class/net/%s/wireless", k.dev->name);
    kernfs_fixture::expect_open(t, v.mnt, path, O_RDONLY | O_DIRECTORY, k.error);
  }
  KT_EXPECT_GT(t, (long)v.read(wifi, "statistics/rx_packets"), 0L);  // the statistics stay
  tst_destroy(plain);
  unregister_netdev(wifi);
}

const struct ktest_case netdev_sysfs_cases[] = {
    KTEST_CASE(t_read_texts),
    KTEST_CASE(t_name_assign_unknown),
    KTEST_CASE(t_writes),
    KTEST_CASE(t_carrier_of_down_device),
    KTEST_CASE(t_traffic_class),
    KTEST_CASE(t_rename),
    KTEST_CASE(t_namespace_view),
    KTEST_CASE(t_release_waits_for_node),
    KTEST_CASE(t_wireless_directory),
};

} // namespace

KTEST_SUITE(netdev_sysfs, netdev_sysfs_cases);
