// Unregistration in two phases and namespace moves: the events a down
// device and a batch get, the wait for a held reference with its
// reminders and its message, moves with their name and index rules and
// the sysfs links of stacked devices, and the devices a dying namespace
// gives back.
#include "dev_fixture.h"
#include "../net_ns_internal.h"
#include "net/net_namespace.h"
#include "nolvo/completion.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernfs.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/timer.h"

using namespace dev_test;

namespace {

// Events of the watched devices, and what was listed at NETDEV_UNREGISTER.
struct watcher {
  struct notifier_block nb;
  struct net_device *devs[3];
  unsigned long events[32];
  unsigned int n;
  unsigned int unregisters;
  bool listed_at_unregister;
};
watcher w;

int watch_event(struct notifier_block *nb, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  bool ours = false;
  for (struct net_device *d : w.devs) ours |= d == dev;
  if (!ours) return NOTIFY_DONE;
  if (w.n < 32) w.events[w.n++] = event;
  if (event == NETDEV_UNREGISTER) {
    w.unregisters++;
    for (struct net_device *d : w.devs)
      if (d && d->ifindex && __dev_get_by_index(dev_net(d), d->ifindex) == d) w.listed_at_unregister = true;
  }
  return NOTIFY_DONE;
}

void watch(struct net_device *a, struct net_device *b = nullptr, struct net_device *c = nullptr) {
  w = {};
  w.nb.notifier_call = watch_event;
  w.devs[0] = a;
  w.devs[1] = b;
  w.devs[2] = c;
  register_netdevice_notifier(&w.nb);
  w.n = 0;
  w.unregisters = 0;
}

void unwatch(void) { unregister_netdevice_notifier(&w.nb); }

unsigned int count_event(unsigned long event) {
  unsigned int n = 0;
  for (unsigned int i = 0; i < w.n; i++) n += w.events[i] == event;
  return n;
}

// A down device is not closed again but is announced gone.
void t_down_device(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  watch(dev);
  tst_destroy(dev);
  unwatch();
  KT_EXPECT_EQ(t, count_event(NETDEV_GOING_DOWN), 0u);
  KT_EXPECT_EQ(t, count_event(NETDEV_DOWN), 0u);
  KT_EXPECT_EQ(t, count_event(NETDEV_UNREGISTER), 1u);
}

// A batch is closed and unlisted as a whole before any device hears it goes.
void t_batch(struct ktest *t) {
  struct net_device *devs[3];
  for (struct net_device *&d : devs) {
    d = tst_create();
    KT_ASSERT_TRUE(t, d != nullptr);
    KT_ASSERT_EQ(t, tst_open(d), 0);
  }
  watch(devs[0], devs[1], devs[2]);
  rtnl_lock();
  LIST_HEAD(batch);
  for (struct net_device *d : devs) unregister_netdevice_queue(d, &batch);
  unregister_netdevice_many(&batch);
  KT_EXPECT_TRUE(t, list_empty(&batch));
  // The first phase is done; the devices wait for the lock's release.
  for (struct net_device *d : devs) KT_EXPECT_EQ(t, d->reg_state, NETREG_UNREGISTERING);
  rtnl_unlock();
  unwatch();
  KT_EXPECT_EQ(t, count_event(NETDEV_GOING_DOWN), 3u);
  KT_EXPECT_EQ(t, count_event(NETDEV_UNREGISTER), 3u);
  KT_EXPECT_FALSE(t, w.listed_at_unregister);
  // All three went down before the first was announced gone.
  unsigned int last_down = 0, first_unregister = 32;
  for (unsigned int i = 0; i < w.n; i++) {
    if (w.events[i] == NETDEV_DOWN) last_down = i;
    if (w.events[i] == NETDEV_UNREGISTER && i < first_unregister) first_unregister = i;
  }
  KT_EXPECT_LT(t, last_down, first_unregister);
}

struct unregister_job {
  struct net_device *dev;
  struct completion done;
};

int unregister_thread(void *data) {
  struct unregister_job *job = (struct unregister_job *)data;
  unregister_netdev(job->dev);
  complete(&job->done);
  return 0;
}

// An extra reference holds the second phase: holders are reminded about
// every second, and after 10 seconds one message names the device.
void t_waits_for_reference(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct device *node = get_device(&dev->dev_node);
  dev_hold(dev);
  watch(dev);
  static struct unregister_job job;
  job.dev = dev;
  init_completion(&job.done);
  static ktest_capture_buffer<4096> cap;
  cap.start();
  struct task_struct *k = kthread_run(unregister_thread, &job, "unreg-test");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  msleep(14000);
  bool still_waiting = !completion_done(&job.done);
  u8 state = dev->reg_state;
  dev_put(dev);
  wait_for_completion(&job.done);
  cap.stop();
  unwatch();
  KT_EXPECT_TRUE(t, still_waiting);
  KT_EXPECT_EQ(t, state, NETREG_UNREGISTERED);
  char line[96];
  snprintf(line, sizeof(line), "unregister_netdevice: waiting for %s to become free. Usage count = 1", dev->name);
  KT_EXPECT_EQ(t, cap.count(line), 1u);
  // The first announcement and about one reminder a second.
  KT_EXPECT_GE(t, w.unregisters, 9u);
  KT_EXPECT_LE(t, w.unregisters, 15u);
  KT_EXPECT_EQ(t, dev->reg_state, NETREG_RELEASED);
  put_device(node);
}

struct net_namespace *new_net(void) { return net_namespace_copy(CLONE_NEW_NET_NS, &init_user_ns, &init_net); }

void end_net(struct net_namespace *net) {
  put_net(net);
  net_cleanup_flush();
}

// A test device registered in a namespace under a name and an index.
struct net_device *tst_in(struct net_namespace *net, const char *name, int ifindex = 0) {
  struct net_device *dev = alloc_netdev(sizeof(struct tst_priv), name, NET_NAME_ENUM, [](struct net_device *d) {
    d->driver_ops = &tst_ops;
    d->addr_len = 6;
  });
  if (!dev) return nullptr;
  dev_net_set(dev, net);
  dev->ifindex = ifindex;
  dev->free_on_unregister = true;
  if (register_netdev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  return dev;
}

int move(struct net_device *dev, struct net_namespace *net, const char *pat) {
  rtnl_lock();
  int err = dev_change_net_namespace(dev, net, pat);
  rtnl_unlock();
  return err;
}

// Moves: the refusals, a name clash with and without a template, the index
// kept when it is free, and the sysfs node that follows into the new view.
void t_move(struct ktest *t) {
  struct net_namespace *net = new_net();
  KT_ASSERT_TRUE(t, !IS_ERR(net));
  struct net_device *lo = __dev_get_by_name(&init_net, "lo");
  KT_EXPECT_EQ(t, move(lo, net, nullptr), -EINVAL);
  KT_EXPECT_EQ(t, move(lo, &init_net, nullptr), -EINVAL);

  struct net_device *there = tst_in(net, "mv0");
  struct net_device *dev = tst_in(&init_net, "mv0");
  KT_ASSERT_TRUE(t, there && dev);
  KT_EXPECT_EQ(t, move(dev, &init_net, nullptr), 0);  // already there
  int index = dev->ifindex;
  KT_EXPECT_EQ(t, move(dev, net, nullptr), -EEXIST);
  KT_EXPECT_TRUE(t, dev_net(dev) == &init_net);
  KT_ASSERT_EQ(t, tst_open(dev), 0);
  watch(dev);
  KT_EXPECT_EQ(t, move(dev, net, "mv%d"), 0);
  unsigned int seen = w.n;  // unwatching replays an unregistration
  unwatch();
  KT_EXPECT_TRUE(t, dev_net(dev) == net);
  KT_EXPECT_STREQ(t, dev->name, "mv1");
  KT_EXPECT_EQ(t, dev->ifindex, index);
  KT_EXPECT_FALSE(t, dev->flags & IFF_UP);
  KT_EXPECT_EQ(t, dev->reg_state, NETREG_REGISTERED);
  rtnl_lock();
  KT_EXPECT_TRUE(t, __dev_get_by_index(net, index) == dev);
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "mv1") == nullptr);
  rtnl_unlock();
  const unsigned long events[] = {NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_UNREGISTER, NETDEV_REGISTER};
  KT_EXPECT_EQ(t, seen, 4u);
  for (unsigned int i = 0; i < 4 && i < seen; i++) KT_EXPECT_EQ(t, w.events[i], events[i]);
  // The node now carries the new namespace's tag.
  struct kernfs_node *cls = dev->dev_node.class_ ? kernfs_find_and_get(sysfs_root_node, "class") : nullptr;
  struct kernfs_node *netdir = cls ? kernfs_find_and_get(cls, "net") : nullptr;
  KT_ASSERT_TRUE(t, netdir != nullptr);
  struct kernfs_node *in_new = kernfs_find_and_get_ns(netdir, "mv1", net);
  struct kernfs_node *in_old = kernfs_find_and_get_ns(netdir, "mv1", &init_net);
  KT_EXPECT_TRUE(t, in_new != nullptr);
  KT_EXPECT_TRUE(t, in_old == nullptr);
  KT_EXPECT_TRUE(t, dev->dev_node.kobj.node->ns_tag == net);
  kernfs_put(in_new);
  kernfs_put(in_old);
  kernfs_put(netdir);
  kernfs_put(cls);

  // Alternative names go with the device; one taken there refuses the move.
  rtnl_lock();
  KT_EXPECT_EQ(t, netdev_name_node_alt_create(dev, kstrdup("mvalt", GFP_KERNEL)), 0);
  rtnl_unlock();
  struct net_device *holder = tst_in(&init_net, "mvalt");
  KT_ASSERT_TRUE(t, holder != nullptr);
  KT_EXPECT_EQ(t, move(dev, &init_net, nullptr), -EEXIST);
  KT_EXPECT_TRUE(t, dev_net(dev) == net);
  tst_destroy(holder);
  KT_EXPECT_EQ(t, move(dev, &init_net, nullptr), 0);
  rtnl_lock();
  struct name_node *found = netdev_name_node_lookup(&init_net, "mvalt");
  KT_EXPECT_TRUE(t, found && found->dev == dev);
  KT_EXPECT_TRUE(t, netdev_name_node_lookup(net, "mvalt") == nullptr);
  rtnl_unlock();
  KT_EXPECT_EQ(t, move(dev, net, nullptr), 0);

  // An index taken in the target gives a new one there.
  struct net_device *back = tst_in(&init_net, "mv%d", index);
  KT_ASSERT_TRUE(t, back != nullptr);
  KT_EXPECT_EQ(t, move(dev, &init_net, nullptr), 0);
  KT_EXPECT_NE(t, dev->ifindex, index);
  tst_destroy(back);
  tst_destroy(dev);
  end_net(net);
}

bool has_link(struct net_device *dev, const char *name) {
  struct kernfs_node *kn = kernfs_find_and_get(dev->dev_node.kobj.node, name);
  kernfs_put(kn);
  return kn != nullptr;
}

// The sysfs links of a stacked pair exist only while both devices share a
// namespace: a move takes them away and a move back makes them again.
void t_move_adjacency(struct ktest *t) {
  struct net_namespace *net = new_net();
  KT_ASSERT_TRUE(t, !IS_ERR(net));
  struct net_device *lower = tst_in(&init_net, "adjlo0"), *upper = tst_in(&init_net, "adjup0");
  KT_ASSERT_TRUE(t, lower && upper);
  rtnl_lock();
  KT_EXPECT_EQ(t, netdev_upper_dev_link(lower, upper, nullptr), 0);
  rtnl_unlock();
  const struct {
    struct net_device *dev;
    struct net_namespace *to;
    bool linked;  // both devices in one namespace afterwards
  } steps[] = {
      {upper, net, false},
      {lower, net, true},
      {lower, &init_net, false},
      {upper, &init_net, true},
  };
  for (const auto &s : steps) {
    KT_EXPECT_EQ(t, move(s.dev, s.to, nullptr), 0);
    if (has_link(lower, "upper_adjup0") != s.linked || has_link(upper, "lower_adjlo0") != s.linked)
      KT_FAIL(t, "step %d: links %d %d, want %d", (int)(&s - steps), has_link(lower, "upper_adjup0"),
              has_link(upper, "lower_adjlo0"), s.linked);
  }
  rtnl_lock();
  netdev_upper_dev_unlink(lower, upper);
  rtnl_unlock();
  KT_EXPECT_FALSE(t, has_link(lower, "upper_adjup0"));
  KT_EXPECT_FALSE(t, has_link(upper, "lower_adjlo0"));
  tst_destroy(upper);
  tst_destroy(lower);
  end_net(net);
}

// A dying namespace gives its devices back: under their own name when it is
// free, as "dev" and their index when it is not; "lo" goes with it.
void t_namespace_exit(struct ktest *t) {
  struct net_namespace *net = new_net();
  KT_ASSERT_TRUE(t, !IS_ERR(net));
  struct net_device *taken = tst_in(&init_net, "ex0");
  struct net_device *clash = tst_in(net, "ex0", 3);
  struct net_device *free_name = tst_in(net, "exfree0");
  KT_ASSERT_TRUE(t, taken && clash && free_name);
  // An alternative name taken in the initial namespace does not keep it there.
  rtnl_lock();
  KT_EXPECT_EQ(t, netdev_name_node_alt_create(free_name, kstrdup("exheld", GFP_KERNEL)), 0);
  rtnl_unlock();
  struct net_device *held = tst_in(&init_net, "exheld");
  KT_ASSERT_TRUE(t, held != nullptr);
  end_net(net);
  rtnl_lock();
  struct net_device *dev3 = __dev_get_by_name(&init_net, "dev3");
  struct net_device *same = __dev_get_by_name(&init_net, "exfree0");
  rtnl_unlock();
  KT_EXPECT_TRUE(t, dev3 == clash);
  KT_EXPECT_TRUE(t, same == free_name);
  if (dev3) {
    KT_EXPECT_TRUE(t, dev_net(dev3) == &init_net);
    tst_destroy(dev3);
  }
  rtnl_lock();
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "exheld") == held);
  rtnl_unlock();
  if (same) tst_destroy(same);
  tst_destroy(held);
  tst_destroy(taken);
}

const struct ktest_case netdev_unregister_cases[] = {
    KTEST_CASE(t_down_device),
    KTEST_CASE(t_batch),
    KTEST_CASE(t_move),
    KTEST_CASE(t_move_adjacency),
    KTEST_CASE(t_namespace_exit),
    KTEST_CASE(t_waits_for_reference),
};

} // namespace

KTEST_SUITE(netdev_unregister, netdev_unregister_cases);
// The unregistration's wait for references is timed.
KTEST_TIMING(netdev_unregister);
