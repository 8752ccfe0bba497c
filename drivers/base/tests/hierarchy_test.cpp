// Tests of the operations on registered devices: offline and online with
// the "online" file and its uevents, moves with their place in the shutdown
// order, renames, child lookups by name, primary and secondary firmware
// nodes, and files bound to a variable.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/container.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/gfp.h"
#include "nolvo/mm.h"
#include "nolvo/slab.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../base.h"
#include "device_fixture.h"

using namespace device_fixture;

namespace {

// Counting bus callbacks with a scripted offline result let the cases tell whether a request
// reached the bus or was settled before it. kt_add puts devices on that bus and order_of reads
// their place in devices_set, the list shutdown walks backwards. Cases that use kthbus register it
// before their first device and unregister it after the last one is gone. The firmware node and
// value file cases register no device and call the helpers on local objects.
unsigned int offlines, onlines;
int offline_result;
// Counts before it answers, so a call that is refused through offline_result is counted too.
int kt_offline(struct device *dev) {
  offlines++;
  return offline_result;
}
int kt_online(struct device *dev) {
  onlines++;
  return 0;
}

struct bus_type kthbus = {.name = "kthbus", .online = kt_online, .offline = kt_offline};

// Name, bus and parent have to be set before device_register, which builds the sysfs path from
// them. A null parent puts the device directly under "devices", as with "devices/kthp".
struct test_device *kt_add(const char *name, struct device *parent) {
  struct test_device *td = test_device_new();
  dev_set_name(&td->dev, "%s", name);
  td->dev.bus = &kthbus;
  td->dev.parent = parent;
  device_register(&td->dev);
  return td;
}

// Zero-based place in devices_set, or -1 when the device is not on the list. A higher number means
// an earlier shutdown.
int order_of(struct device *dev) {
  int i = 0;
  struct kobject *k;
  list_for_each_entry(k, &devices_set->members, entry) {
    if (k == &dev->kobj) return i;
    i++;
  }
  return -1;
}

} // namespace

static void t_offline_online(struct ktest *t) {
  // The counters outlive a run of the case, so they are reset for the exact counts checked below.
  offlines = onlines = 0;
  offline_result = 0;
  bus_register(&kthbus);
  struct test_device *p = kt_add("kthp", nullptr);
  struct test_device *c = kt_add("kthc", &p->dev);
  // An online child keeps its parent online.
  KT_EXPECT_EQ(t, device_go_offline(&p->dev), -EBUSY);
  // Still zero: the refusal came from the child's state, before the bus callback was tried.
  KT_EXPECT_EQ(t, offlines, 0u);
  struct mount *mnt = sys_mount();
  listen_uevents();
  static const struct {
    const char *text;
    ssize_t result;
    bool offline;
    const char *uevent;  // expected last message, or null for none
  } writes[] = {
      {"0", 1, true, "offline@/devices/kthp/kthc"},
      {"0", 1, true, nullptr},  // already offline: not an error
      {"maybe", -EINVAL, true, nullptr},
      {"1\n", 2, false, "online@/devices/kthp/kthc"},
      {"1", 1, false, nullptr},
  };
  // The rows build on each other: each write meets the state the row before it left, so their
  // order matters.
  for (const auto &w : writes) {
    // Taken before the write, so that a row without a message can show that the count did not
    // move.
    unsigned int seen = uevents_seen;
    KT_EXPECT_EQ(t, sys_write(mnt, "devices/kthp/kthc/online", w.text), w.result);
    KT_EXPECT_EQ(t, c->dev.offline, w.offline);
    if (w.uevent)
      KT_EXPECT_TRUE(t, uevent_starts(w.uevent));
    else
      KT_EXPECT_EQ(t, uevents_seen, seen);
  }
  // Five writes, but one callback each way: the repeated "0" and "1" and the rejected "maybe"
  // never reach the bus.
  KT_EXPECT_EQ(t, offlines, 1u);
  KT_EXPECT_EQ(t, onlines, 1u);
  char text[8];
  KT_EXPECT_EQ(t, kernfs_fixture::read_text(mnt, "devices/kthp/kthc/online", text, sizeof(text)), 2);
  KT_EXPECT_STREQ(t, text, "1\n");
  // With the child offline the parent may go; a failing callback leaves it online.
  KT_EXPECT_EQ(t, device_go_offline(&c->dev), 0);
  offline_result = -EIO;
  KT_EXPECT_EQ(t, device_go_offline(&p->dev), -EIO);
  KT_EXPECT_FALSE(t, p->dev.offline);
  offline_result = 0;
  KT_EXPECT_EQ(t, device_go_offline(&p->dev), 0);
  KT_EXPECT_TRUE(t, p->dev.offline);
  // A device that may never go offline.
  p->dev.no_offline = true;
  // The device is already offline here, which alone would not be an error, so the no_offline check
  // has to come first.
  KT_EXPECT_EQ(t, device_go_offline(&p->dev), -EPERM);
  stop_uevents();
  kernfs_fixture::unmount(mnt);
  device_unregister(&c->dev);
  device_unregister(&p->dev);
  bus_unregister(&kthbus);
}

// A container device on the "container" bus goes offline through its own
// step when it has one, and at once when it has none.
static int container_refuses(struct container_dev *) { return -EBUSY; }
// The device is embedded in the container_dev, so dropping its last reference frees the whole
// allocation.
static void container_release(struct device *dev) { kfree(container_of(dev, struct container_dev, dev)); }

static void t_container_offline(struct ktest *t) {
  static const struct {
    int (*offline)(struct container_dev *);
    int result;
    bool offline_after;
  } cases[] = {{container_refuses, -EBUSY, false}, {nullptr, 0, true}};
  for (const auto &c : cases) {
    // Each row needs its own allocation, because unregistering at the end of the row lets the
    // release callback free it.
    struct container_dev *cdev = (struct container_dev *)kzalloc(sizeof(*cdev), GFP_KERNEL);
    KT_ASSERT_TRUE(t, cdev != nullptr);
    cdev->offline = c.offline;
    cdev->dev.bus = &container_subsys;
    cdev->dev.release = container_release;
    dev_set_name(&cdev->dev, "ktcontainer");
    KT_ASSERT_EQ(t, device_register(&cdev->dev), 0);
    // The callback's own error comes back unchanged and leaves the device online; a null callback
    // counts as success.
    KT_EXPECT_EQ(t, device_go_offline(&cdev->dev), c.result);
    KT_EXPECT_EQ(t, (bool)cdev->dev.offline, c.offline_after);
    device_unregister(&cdev->dev);
  }
}

static void t_move_and_rename(struct ktest *t) {
  bus_register(&kthbus);
  struct test_device *a = kt_add("ktha", nullptr), *b = kt_add("kthb", nullptr);
  struct test_device *x = kt_add("kthx", &a->dev);
  struct mount *mnt = sys_mount();
  static const struct {
    bool to_b;
    enum dpm_order order;
    const char *path;
  } moves[] = {
      {true, DPM_ORDER_DEV_AFTER_PARENT, "devices/kthb/kthx"},
      {false, DPM_ORDER_DEV_LAST, "devices/kthx"},
      {true, DPM_ORDER_PARENT_BEFORE_DEV, "devices/kthb/kthx"},
  };
  // Each move starts where the last one ended: kthx goes from ktha to kthb, then to the top level,
  // then back to kthb.
  for (const auto &m : moves) {
    struct device *np = m.to_b ? &b->dev : nullptr;
    KT_ASSERT_EQ(t, device_move(&x->dev, np, m.order), 0);
    KT_EXPECT_TRUE(t, x->dev.parent == np);
    KT_EXPECT_TRUE(t, sys_exists(mnt, m.path));
    switch (m.order) {
      case DPM_ORDER_DEV_AFTER_PARENT:
      // One order places the device behind its parent, the other the parent ahead of the device.
      // Both end with the two side by side, so with kthb at 5, kthx is at 6.
      case DPM_ORDER_PARENT_BEFORE_DEV: KT_EXPECT_EQ(t, order_of(&x->dev), order_of(&b->dev) + 1); break;
      // The list is circular, so the entry before its head is the last one.
      default: KT_EXPECT_TRUE(t, devices_set->members.prev == &x->dev.kobj.entry); break;
    }
  }
  KT_EXPECT_FALSE(t, sys_exists(mnt, "devices/ktha/kthx"));
  // The child list follows the move; lookups ignore a trailing newline.
  struct device *found = device_find_child_by_name(&b->dev, "kthx\n");
  KT_EXPECT_TRUE(t, found == &x->dev);
  // The lookup returned a counted reference, which would keep kthx from being released if it were
  // not dropped.
  put_device(found);
  KT_EXPECT_TRUE(t, device_find_child_by_name(&a->dev, "kthx") == nullptr);
  KT_EXPECT_TRUE(t, device_find_child_by_name(nullptr, "kthx") == nullptr);
  KT_EXPECT_EQ(t, device_rename(&x->dev, "kthy"), 0);
  KT_EXPECT_TRUE(t, sys_exists(mnt, "devices/kthb/kthy"));
  KT_EXPECT_STREQ(t, dev_name(&x->dev), "kthy");
  KT_EXPECT_EQ(t, device_rename(nullptr, "z"), -EINVAL);
  kernfs_fixture::unmount(mnt);
  // After the last move kthx is a child of kthb, so it goes before kthb does.
  device_unregister(&x->dev);
  device_unregister(&a->dev);
  device_unregister(&b->dev);
  bus_unregister(&kthbus);
}

static void t_fwnodes(struct ktest *t) {
  struct fwnode_handle primary = {}, secondary = {}, other = {};
  struct device dev = {};
  set_primary_fwnode(&dev, &primary);
  set_secondary_fwnode(&dev, &secondary);
  KT_EXPECT_TRUE(t, dev.fwnode == &primary && primary.secondary == &secondary);
  // A node in second place holds an error pointer in its own secondary field, which tells it from
  // a primary with nothing behind it, where the field is null.
  KT_EXPECT_TRUE(t, IS_ERR(secondary.secondary));
  // A new primary keeps the secondary behind it.
  set_primary_fwnode(&dev, &other);
  KT_EXPECT_TRUE(t, dev.fwnode == &other && other.secondary == &secondary);
  // Dropping the primary leaves the secondary.
  set_primary_fwnode(&dev, nullptr);
  KT_EXPECT_TRUE(t, dev.fwnode == &secondary);
  // The dropped primary is unhooked as well, so it no longer leads to a node the device still
  // uses.
  KT_EXPECT_TRUE(t, other.secondary == nullptr);
  // With just the secondary left, a second null empties the pointer.
  set_primary_fwnode(&dev, nullptr);
  KT_EXPECT_TRUE(t, dev.fwnode == nullptr);
  // Lookups by ACPI companion: only the device whose node is that ACPI device.
  struct acpi_device *adev = (struct acpi_device *)kzalloc(sizeof(*adev), GFP_KERNEL);
  KT_ASSERT_TRUE(t, adev != nullptr);
  acpi_device_fwnode_init(adev);
  KT_EXPECT_EQ(t, device_match_acpi_dev(&dev, adev), 0);
  acpi_companion_set(&dev, adev);
  KT_EXPECT_EQ(t, device_match_acpi_dev(&dev, adev), 1);
  set_secondary_fwnode(&dev, &secondary);
  KT_EXPECT_EQ(t, device_match_acpi_dev(&dev, adev), 1);
  // The device does hold this node, but behind the ACPI one, and it is not the companion.
  KT_EXPECT_EQ(t, device_match_acpi_dev(&dev, &secondary), 0);
  // This must come before the kfree, or dev would still point into adev. The secondary stays
  // behind and does not match.
  set_primary_fwnode(&dev, nullptr);
  KT_EXPECT_EQ(t, device_match_acpi_dev(&dev, adev), 0);
  kfree(adev);
}

static void t_value_files(struct ktest *t) {
  unsigned long ul = 0;
  int i = 0;
  bool b = false;
  // The pointer has to fit the type that the paired show and store functions work on.
  struct device_value_attribute ulf = {{{"u", 0644}, device_show_ulong, device_store_ulong}, &ul};
  struct device_value_attribute intf = {{{"i", 0644}, device_show_int, device_store_int}, &i};
  struct device_value_attribute boolf = {{{"b", 0644}, device_show_bool, device_store_bool}, &b};
  // Rows for one file share its variable, so a rejected input must show the former value: "-1"
  // leaves 1f in place. Integers follow their prefix, so "010" is octal 8, and the unsigned long
  // is shown in hex without one. For a bool the first letter is enough, so "nope" stores false and
  // still consumes 4 bytes.
  static const struct {
    int which;  // 0 ulong, 1 int, 2 bool
    const char *in;
    ssize_t result;
    const char *shown;
  } cases[] = {
      {0, "0x1f", 4, "1f\n"}, {0, "-1", -EINVAL, "1f\n"}, {1, "-12", 3, "-12\n"}, {1, "010", 3, "8\n"},
      {1, "x", -EINVAL, "8\n"}, {2, "y", 1, "1\n"},    {2, "nope", 4, "0\n"},    {2, "q", -EINVAL, "0\n"},
  };
  struct device_value_attribute *files[] = {&ulf, &intf, &boolf};
  // Show functions write into a sysfs page.
  char *buf = (char *)get_zeroed_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, buf != nullptr);
  for (const auto &c : cases) {
    struct device_attribute_file *f = &files[c.which]->attr;
    // The device may be null because these functions find the variable through the attribute
    // alone.
    KT_EXPECT_EQ(t, f->store(nullptr, f, c.in, strlen(c.in)), c.result);
    // Wiped so that a show that wrote nothing could not pass on the text of the row before.
    memset(buf, 0, 32);
    f->show(nullptr, f, buf);
    KT_EXPECT_STREQ(t, buf, c.shown);
  }
  free_page((unsigned long)buf);
}

static const struct ktest_case device_hierarchy_cases[] = {
    KTEST_CASE(t_offline_online),
    KTEST_CASE(t_move_and_rename),
    KTEST_CASE(t_fwnodes),
    KTEST_CASE(t_value_files),
    KTEST_CASE(t_container_offline),
};
KTEST_SUITE(device_hierarchy, device_hierarchy_cases);
