// Stacked devices: an "upper" device over two test lowers, linked and
// unlinked with their records, depths, events and sysfs links; the
// refusals and the nesting limit; the two-step change of upper device;
// the walks, the address mask and the forward path.
#include "dev_fixture.h"
#include "../net_ns_internal.h"
#include "net/net_namespace.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mount.h"
#include "nolvo/sched/task.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/user_namespace.h"
#include "../../../fs/kernfs/tests/kernfs_fixture.h"

using namespace dev_test;

namespace {

// The adjacency events seen for the devices of a case.
struct upper_events {
  struct notifier_block nb;
  struct net_device *lowers[2];
  unsigned long event[8];
  struct net_device *upper[8];
  bool master[8], linking[8];
  unsigned int n;
  unsigned long refuse;  // an event to refuse with -EPERM
};
upper_events ev;

int record_upper(struct notifier_block *nb, unsigned long event, void *ptr) {
  if (event != NETDEV_PRECHANGEUPPER && event != NETDEV_CHANGEUPPER) return NOTIFY_DONE;
  auto *info = (struct netdev_notifier_changeupper_info *)ptr;
  if (info->info.dev != ev.lowers[0] && info->info.dev != ev.lowers[1]) return NOTIFY_DONE;
  if (ev.n < 8) {
    ev.event[ev.n] = event;
    ev.upper[ev.n] = info->upper_dev;
    ev.master[ev.n] = info->master;
    ev.linking[ev.n++] = info->linking;
  }
  return event == ev.refuse ? notifier_from_errno(-EPERM) : NOTIFY_DONE;
}

void listen(struct net_device *a, struct net_device *b) {
  ev = {};
  ev.nb.notifier_call = record_upper;
  ev.lowers[0] = a;
  ev.lowers[1] = b;
  register_netdevice_notifier(&ev.nb);
}

struct sysfs_view {
  struct mount *mnt;
  explicit sysfs_view(struct net_namespace *net = &init_net)
      : mnt(kernfs_fixture::mount_tree(kernfs_tree_of(sysfs_root_node), net)) {}
  ~sysfs_view() {
    if (!IS_ERR(mnt)) kernfs_fixture::unmount(mnt);
  }
  // The body of class/net/DEV/LINK, or the error.
  int link(const struct net_device *dev, const char *prefix, const char *name, char *body, size_t size) {
    char path[96];
    snprintf(path, sizeof(path), "class/net/%s/%s%s", dev->name, prefix, name);
    return kernfs_fixture::link_body(mnt, path, body, size);
  }
  bool has(const struct net_device *dev, const char *prefix, const char *name) {
    char body[128];
    return link(dev, prefix, name, body, sizeof(body)) > 0;
  }
};

void t_link_and_unlink(struct ktest *t) {
  struct net_device *a = tst_create(), *b = tst_create(), *up = tst_create("upper%d");
  KT_ASSERT_TRUE(t, a && b && up);
  listen(a, b);
  int token_a, token_b;
  rtnl_lock();
  KT_EXPECT_EQ(t, netdev_upper_dev_link(a, up, nullptr), 0);
  KT_EXPECT_EQ(t, netdev_master_upper_dev_link(b, up, &token_b, nullptr, nullptr), 0);
  rtnl_unlock();
  const unsigned long linked[] = {NETDEV_PRECHANGEUPPER, NETDEV_CHANGEUPPER, NETDEV_PRECHANGEUPPER,
                                  NETDEV_CHANGEUPPER};
  KT_EXPECT_EQ(t, ev.n, 4u);
  for (unsigned int i = 0; i < 4 && i < ev.n; i++) {
    KT_EXPECT_EQ(t, ev.event[i], linked[i]);
    KT_EXPECT_TRUE(t, ev.upper[i] == up && ev.linking[i] && ev.master[i] == (i >= 2));
  }

  rtnl_lock();
  KT_EXPECT_TRUE(t, netdev_has_upper_dev(a, up) && netdev_has_any_upper_dev(b) && !netdev_has_any_upper_dev(up));
  KT_EXPECT_TRUE(t, netdev_master_upper_dev_get(a) == nullptr && netdev_master_upper_dev_get(b) == up);
  rtnl_unlock();
  KT_EXPECT_EQ(t, (int)a->upper_depth, 2);
  KT_EXPECT_EQ(t, (int)up->lower_depth, 2);
  KT_EXPECT_EQ(t, (int)up->upper_depth, 1);
  // The upper device lists its lowers in linking order, with their private values.
  struct list_head *iter;
  struct net_device *lower, *seen[3] = {};
  int count = 0;
  netdev_for_each_lower_dev(up, lower, iter) if (count < 3) seen[count++] = lower;
  KT_EXPECT_TRUE(t, count == 2 && seen[0] == a && seen[1] == b);
  KT_EXPECT_TRUE(t, netdev_lower_dev_get_private(up, b) == &token_b);
  KT_EXPECT_TRUE(t, netdev_lower_dev_get_private(up, a) == nullptr && netdev_lower_dev_get_private(up, up) == nullptr);
  (void)token_a;

  {
    sysfs_view v;
    KT_ASSERT_TRUE(t, !IS_ERR(v.mnt));
    char body[128], want[64];
    KT_EXPECT_GT(t, v.link(a, "upper_", up->name, body, sizeof(body)), 0);
    snprintf(want, sizeof(want), "/%s", up->name);
    KT_EXPECT_TRUE(t, strstr(body, want) != nullptr);
    KT_EXPECT_TRUE(t, v.has(up, "lower_", a->name) && v.has(up, "lower_", b->name));
    KT_EXPECT_TRUE(t, v.has(b, "master", "") && !v.has(a, "master", ""));
  }

  ev.n = 0;
  rtnl_lock();
  netdev_upper_dev_unlink(b, up);
  netdev_upper_dev_unlink(a, up);
  rtnl_unlock();
  KT_EXPECT_EQ(t, ev.n, 4u);
  for (unsigned int i = 0; i < 4 && i < ev.n; i++) {
    KT_EXPECT_EQ(t, ev.event[i], linked[i]);
    KT_EXPECT_TRUE(t, !ev.linking[i] && ev.master[i] == (i < 2));
  }
  KT_EXPECT_TRUE(t, list_empty(&a->upper_adjacency) && list_empty(&up->lower_adjacency));
  KT_EXPECT_EQ(t, (int)a->upper_depth, 1);
  KT_EXPECT_EQ(t, (int)up->lower_depth, 1);
  {
    sysfs_view v;
    KT_EXPECT_TRUE(t, !v.has(a, "upper_", up->name) && !v.has(up, "lower_", b->name) && !v.has(b, "master", ""));
  }
  // A relation that does not exist is reported, and nothing breaks.
  ktest_capture_buffer<2048> cap;
  cap.start();
  rtnl_lock();
  netdev_upper_dev_unlink(a, up);
  rtnl_unlock();
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Adjacency does not exist for device"));
  unregister_netdevice_notifier(&ev.nb);
  tst_destroy(a);
  tst_destroy(b);
  tst_destroy(up);
}

// What linking refuses, and that a refusal leaves nothing behind.
void t_link_refused(struct ktest *t) {
  struct net_device *a = tst_create(), *b = tst_create(), *up = tst_create("upper%d"), *up2 = tst_create("upper%d");
  KT_ASSERT_TRUE(t, a && b && up && up2);
  rtnl_lock();
  KT_EXPECT_EQ(t, netdev_upper_dev_link(a, up, nullptr), 0);
  KT_EXPECT_EQ(t, netdev_master_upper_dev_link(b, up, nullptr, nullptr, nullptr), 0);
  struct {
    struct net_device *lower, *upper;
    bool master;
    int result;
  } const cases[] = {
      {a, a, false, -EBUSY},   // itself
      {up, a, false, -EBUSY},  // a loop
      {a, up, false, -EEXIST},
      {b, up, true, -EEXIST},  // already its master
      {b, up2, true, -EBUSY},  // another master exists
  };
  for (const auto &c : cases) {
    int r = c.master ? netdev_master_upper_dev_link(c.lower, c.upper, nullptr, nullptr, nullptr)
                     : netdev_upper_dev_link(c.lower, c.upper, nullptr);
    if (r != c.result) KT_FAIL(t, "%s over %s: %d, not %d", c.upper->name, c.lower->name, r, c.result);
  }
  netdev_upper_dev_unlink(a, up);
  netdev_upper_dev_unlink(b, up);
  rtnl_unlock();

  // A listener refusing either event: the error, no records and no links.
  const unsigned long refused[] = {NETDEV_PRECHANGEUPPER, NETDEV_CHANGEUPPER};
  for (unsigned long event : refused) {
    listen(a, b);
    ev.refuse = event;
    rtnl_lock();
    KT_EXPECT_EQ(t, netdev_master_upper_dev_link(a, up, nullptr, nullptr, nullptr), -EPERM);
    rtnl_unlock();
    unregister_netdevice_notifier(&ev.nb);
    KT_EXPECT_TRUE(t, list_empty(&a->upper_adjacency) && list_empty(&up->lower_adjacency));
    KT_EXPECT_EQ(t, (int)a->upper_depth, 1);
    sysfs_view v;
    KT_EXPECT_TRUE(t, !v.has(a, "upper_", up->name) && !v.has(a, "master", ""));
  }
  tst_destroy(a);
  tst_destroy(b);
  tst_destroy(up);
  tst_destroy(up2);
}

// A chain of eight devices is as deep as stacking goes; a ninth is refused.
void t_nesting_limit(struct ktest *t) {
  struct net_device *d[9];
  for (auto &dev : d) {
    dev = tst_create();
    KT_ASSERT_TRUE(t, dev != nullptr);
  }
  rtnl_lock();
  for (int i = 0; i < 7; i++) KT_EXPECT_EQ(t, netdev_upper_dev_link(d[i], d[i + 1], nullptr), 0);
  KT_EXPECT_EQ(t, (int)d[0]->upper_depth, 8);
  KT_EXPECT_EQ(t, (int)d[7]->lower_depth, 8);
  KT_EXPECT_EQ(t, (int)d[3]->upper_depth, 5);
  KT_EXPECT_EQ(t, (int)d[3]->lower_depth, 4);
  KT_EXPECT_EQ(t, netdev_upper_dev_link(d[7], d[8], nullptr), -EMLINK);
  KT_EXPECT_EQ(t, netdev_upper_dev_link(d[8], d[0], nullptr), -EMLINK);
  KT_EXPECT_TRUE(t, netdev_has_upper_dev(d[0], d[7]) && !netdev_has_upper_dev(d[7], d[0]));
  // Every device above d[0] is visited, each again on the way back.
  int visits = 0;
  netdev_walk_all_upper_dev_rcu(
      d[0], [](struct net_device *, void *p) { return ++*(int *)p, 0; }, &visits);
  KT_EXPECT_EQ(t, visits, 7 + 6);
  // Cutting the chain in the middle gives both halves their depths back.
  netdev_upper_dev_unlink(d[3], d[4]);
  KT_EXPECT_EQ(t, (int)d[0]->upper_depth, 4);
  KT_EXPECT_EQ(t, (int)d[7]->lower_depth, 4);
  KT_EXPECT_EQ(t, netdev_upper_dev_link(d[7], d[8], nullptr), 0);
  netdev_upper_dev_unlink(d[7], d[8]);
  for (int i = 0; i < 7; i++)
    if (i != 3) netdev_upper_dev_unlink(d[i], d[i + 1]);
  rtnl_unlock();
  for (auto *dev : d) tst_destroy(dev);
}

// Moving a lower device from one upper device to another in two steps, the
// address mask of stacked devices and the links after a rename.
void t_change_upper(struct ktest *t) {
  struct net_device *a = tst_create(), *old_up = tst_create("upper%d"), *new_up = tst_create("upper%d");
  KT_ASSERT_TRUE(t, a && old_up && new_up);
  static const u8 other[6] = {0x02, 0, 0, 0, 0, 0x03};
  memcpy(new_up->address, other, 6);
  rtnl_lock();
  KT_EXPECT_EQ(t, netdev_upper_dev_link(a, old_up, nullptr), 0);
  KT_EXPECT_EQ(t, netdev_adjacent_change_prepare(old_up, new_up, a, nullptr), 0);
  KT_EXPECT_TRUE(t, netdev_has_upper_dev(a, old_up) && netdev_has_upper_dev(a, new_up));
  KT_EXPECT_EQ(t, (int)a->upper_depth, 2);
  KT_EXPECT_EQ(t, (int)a->upper_addr_mask[5], 0x02);
  netdev_adjacent_change_abort(old_up, new_up, a);
  KT_EXPECT_TRUE(t, netdev_has_upper_dev(a, old_up) && !netdev_has_upper_dev(a, new_up));
  KT_EXPECT_EQ(t, (int)a->upper_addr_mask[5], 0);
  KT_EXPECT_EQ(t, netdev_adjacent_change_prepare(old_up, new_up, a, nullptr), 0);
  netdev_adjacent_change_commit(old_up, new_up, a);
  KT_EXPECT_TRUE(t, !netdev_has_upper_dev(a, old_up) && netdev_has_upper_dev(a, new_up));
  KT_EXPECT_TRUE(t, list_empty(&old_up->lower_adjacency));
  KT_EXPECT_EQ(t, (int)old_up->lower_depth, 1);

  // A rename of the lower device renames its link in the upper device.
  char oldname[NETDEV_NAME_SIZE];
  memcpy(oldname, a->name, NETDEV_NAME_SIZE);
  KT_EXPECT_GE(t, device_change_name(a, "renamed_low"), 0);
  rtnl_unlock();
  {
    sysfs_view v;
    KT_EXPECT_TRUE(t, v.has(new_up, "lower_", "renamed_low") && !v.has(new_up, "lower_", oldname));
    KT_EXPECT_TRUE(t, v.has(a, "upper_", new_up->name));
  }
  rtnl_lock();
  netdev_upper_dev_unlink(a, new_up);
  rtnl_unlock();
  tst_destroy(a);
  tst_destroy(old_up);
  tst_destroy(new_up);
}

// A lower device moved to another namespace loses the links between it
// and its upper device, and gets them back when it returns.
void t_namespace_move(struct ktest *t) {
  struct net_namespace *net = net_namespace_copy(CLONE_NEW_NET_NS, &init_user_ns, &init_net);
  KT_ASSERT_TRUE(t, !IS_ERR(net));
  struct net_device *a = tst_create(), *up = tst_create("upper%d");
  KT_ASSERT_TRUE(t, a && up);
  rtnl_lock();
  KT_EXPECT_EQ(t, netdev_upper_dev_link(a, up, nullptr), 0);
  KT_EXPECT_EQ(t, dev_change_net_namespace(a, net, nullptr), 0);
  rtnl_unlock();
  {
    sysfs_view v, there(net);
    KT_EXPECT_FALSE(t, v.has(up, "lower_", a->name));
    KT_EXPECT_FALSE(t, there.has(a, "upper_", up->name));
  }
  rtnl_lock();
  KT_EXPECT_TRUE(t, netdev_has_upper_dev(a, up));
  KT_EXPECT_EQ(t, dev_change_net_namespace(a, &init_net, nullptr), 0);
  rtnl_unlock();
  {
    sysfs_view v;
    KT_EXPECT_TRUE(t, v.has(up, "lower_", a->name) && v.has(a, "upper_", up->name));
  }
  rtnl_lock();
  netdev_upper_dev_unlink(a, up);
  rtnl_unlock();
  tst_destroy(a);
  tst_destroy(up);
  put_net(net);
  net_cleanup_flush();
}

// The forward path: each device whose driver fills a hop names the next
// one (its `next`), ending with a plain Ethernet hop.
int fill_hop(struct net_device_path_ctx *ctx, struct net_device_path *path) {
  struct net_device *dev = (struct net_device *)ctx->dev;
  path->type = 1;
  path->dev = dev;
  ctx->dev = tst(dev)->next;
  return tst(dev)->forward_rc;
}

void t_forward_path(struct ktest *t) {
  static struct netdev_driver_ops hop_ops;
  hop_ops = tst_ops;
  hop_ops.ndo_fill_forward_path = fill_hop;
  struct net_device *d1 = tst_create(), *d2 = tst_create(), *d3 = tst_create();
  KT_ASSERT_TRUE(t, d1 && d2 && d3);
  d1->driver_ops = d2->driver_ops = &hop_ops;
  static const u8 daddr[6] = {0x02, 0, 0, 0, 0, 9};
  const struct {
    struct net_device *next1, *next2;
    int rc1;
    int result, hops;
  } cases[] = {
      {d2, d3, 0, 0, 3},       // two filled hops and the Ethernet one
      {nullptr, d3, 7, 7, 1},  // the driver ends the path: its result
      {d1, d3, 0, -1, 1},      // a driver that does not move on
      {d2, d3, -5, -1, 1},     // a driver's failure
      {d2, d1, 0, -1, 5},      // a ring fills the stack
  };
  ktest_capture_buffer<4096> cap;
  cap.start();
  for (const auto &c : cases) {
    tst(d1)->next = c.next1;
    tst(d2)->next = c.next2;
    tst(d1)->forward_rc = c.rc1;
    struct net_device_path_stack stack;
    memset(&stack, 0xff, sizeof(stack));
    int r = dev_fill_forward_path(d1, daddr, &stack);
    if (r != c.result || stack.num_paths != c.hops)
      KT_FAIL(t, "case %d: %d with %d hops", (int)(&c - cases), r, stack.num_paths);
    if (c.result == 0 && c.hops == 3)
      KT_EXPECT_TRUE(t, stack.path[0].dev == d1 && stack.path[1].dev == d2 && stack.path[2].dev == d3 &&
                            stack.path[2].type == DEV_PATH_ETHERNET && stack.path[0].type == 1);
  }
  cap.stop();
  struct net_device_path_stack stack;
  stack.num_paths = 3;
  KT_EXPECT_EQ(t, dev_fill_forward_path(nullptr, daddr, &stack), 0);
  KT_EXPECT_EQ(t, stack.num_paths, 0);
  d1->driver_ops = d2->driver_ops = &tst_ops;
  tst_destroy(d1);
  tst_destroy(d2);
  tst_destroy(d3);
}

// A stacked device without an identity of its own answers for its lowers:
// their common parent identity (a test lower's is one byte, its
// forward_rc; a negative forward_rc is the driver's error).
int parent_id_of(struct net_device *dev, struct netdev_phys_item_id *ppid) {
  int rc = tst(dev)->forward_rc;
  if (rc < 0) return rc;
  ppid->id[0] = (u8)rc;
  ppid->id_len = 1;
  return 0;
}

void t_port_parent_id(struct ktest *t) {
  static struct netdev_driver_ops id_ops;
  id_ops = tst_ops;
  id_ops.ndo_get_port_parent_id = parent_id_of;
  struct net_device *a = tst_create(), *b = tst_create(), *up = tst_create("upper%d");
  KT_ASSERT_TRUE(t, a && b && up);
  a->driver_ops = b->driver_ops = &id_ops;
  struct netdev_phys_item_id id = {};
  rtnl_lock();
  // No lower device: no identity.
  KT_EXPECT_EQ(t, dev_get_port_parent_id(up, &id, true), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, netdev_upper_dev_link(a, up, nullptr), 0);
  KT_EXPECT_EQ(t, netdev_upper_dev_link(b, up, nullptr), 0);
  const struct {
    int id_a, id_b;
    bool recurse;
    int result, id;
  } cases[] = {
      {7, 7, true, 0, 7},                 // the lowers agree
      {7, 8, true, -EOPNOTSUPP, 0},       // they differ
      {7, -EIO, true, -EIO, 0},           // a lower's error ends the walk
      {7, 7, false, -EOPNOTSUPP, 0},      // not asked to look below
  };
  for (const auto &c : cases) {
    tst(a)->forward_rc = c.id_a;
    tst(b)->forward_rc = c.id_b;
    id = {};
    int r = dev_get_port_parent_id(up, &id, c.recurse);
    if (r != c.result || (r == 0 && (id.id_len != 1 || id.id[0] != c.id)))
      KT_FAIL(t, "case %d: %d with id length %d", (int)(&c - cases), r, (int)id.id_len);
  }
  tst(a)->forward_rc = tst(b)->forward_rc = 7;
  KT_EXPECT_TRUE(t, netdev_port_same_parent_id(up, a));
  tst(b)->forward_rc = 8;
  KT_EXPECT_FALSE(t, netdev_port_same_parent_id(up, a));
  netdev_upper_dev_unlink(a, up);
  netdev_upper_dev_unlink(b, up);
  rtnl_unlock();
  a->driver_ops = b->driver_ops = &tst_ops;
  tst_destroy(up);
  tst_destroy(a);
  tst_destroy(b);
}

const struct ktest_case adjacency_cases[] = {
    KTEST_CASE(t_link_and_unlink),
    KTEST_CASE(t_link_refused),
    KTEST_CASE(t_nesting_limit),
    KTEST_CASE(t_change_upper),
    KTEST_CASE(t_namespace_move),
    KTEST_CASE(t_forward_path),
    KTEST_CASE(t_port_parent_id),
};

} // namespace

KTEST_SUITE(dev_adjacency, adjacency_cases);
