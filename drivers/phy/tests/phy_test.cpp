// Tests of the generic PHY framework on a test provider whose operations
// count their calls: the counted init and power calls and their failures,
// lookups and gets (names, connection names, optional gets, firmware
// nodes, module pinning, device links), managed forms, providers and the
// translation by firmware node, names and ids, the class and the other
// operations.
#include "nolvo/kernel.h"
#include "nolvo/atomic.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/module.h"
#include "nolvo/phy.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "../../base/tests/device_fixture.h"

using namespace device_fixture;

namespace {

// Exercises the PHY framework through a fake provider whose operations bump the shared counters in
// calls and answer op_result, so a test can tell what reached the driver and choose whether it
// fails. Tests that read the counters begin with reset_calls, register a parent device (and a
// consumer where one is needed), create PHYs under it and compare return values, counts and
// captured log text. Each test removes its own lookups, PHYs and devices before it ends, because
// the fixed device names are used again by the next one.
struct op_counts {
  unsigned int init, exit, power_on, power_off, set_mode, configure, validate, reset, calibrate, release;
};
op_counts calls;
int op_result;  // what every counted operation answers

// The counter goes up before op_result is returned, so a call that fails is counted too. The
// counted operations below follow the same pattern.
int t_init(struct phy *) { calls.init++; return op_result; }
int t_exit(struct phy *) { calls.exit++; return op_result; }
int t_power_on(struct phy *) { calls.power_on++; return op_result; }
int t_power_off(struct phy *) { calls.power_off++; return op_result; }
int t_set_mode(struct phy *, int, int) { calls.set_mode++; return op_result; }
int t_configure(struct phy *, union phy_configure_opts *) { calls.configure++; return op_result; }
int t_validate(struct phy *, int, int, union phy_configure_opts *) { calls.validate++; return op_result; }
int t_reset(struct phy *) { calls.reset++; return op_result; }
int t_calibrate(struct phy *) { calls.calibrate++; return op_result; }
// Release returns nothing, so op_result has no effect on it; only the count shows that it ran.
void t_release(struct phy *) { calls.release++; }

// No owner is set here; the module cases in t_lookups_and_gets build their own tables for that.
const struct phy_ops full_ops = {.init = t_init, .exit = t_exit, .power_on = t_power_on, .power_off = t_power_off,
                                 .set_mode = t_set_mode, .configure = t_configure, .validate = t_validate,
                                 .reset = t_reset, .calibrate = t_calibrate, .release = t_release};
// Every slot is empty, which shows what the framework answers by itself when the driver offers no
// operation.
const struct phy_ops bare_ops = {};

// Clears op_result as well as the counters, so an error left set by an earlier test cannot leak
// into the next one.
void reset_calls() {
  memset(&calls, 0, sizeof(calls));
  op_result = 0;
}

// The name must be set before registration and matters to the tests: a parent's name becomes part
// of its PHYs' names, and a consumer's name is what a lookup is matched against. The caller
// unregisters the device.
struct test_device *named_device(const char *name) {
  struct test_device *td = test_device_new();
  dev_set_name(&td->dev, "%s", name);
  device_register(&td->dev);
  return td;
}

// Shared by the tests; only messages logged between start and stop are meant to be looked at with
// has or count.
ktest_capture_buffer<4096> cap;

// Walks the consumer's own list of supplier links, so it answers for this direction only: a link
// in which the two roles are swapped is not found.
bool linked(struct device *consumer, struct device *supplier) {
  struct device_link *l;
  list_for_each_entry(l, &consumer->supplier_links, consumer_node) if (l->supplier == supplier) return true;
  return false;
}

} // namespace

// Nested pairs: only the first init / power-on and the last exit / power-off
// reach the driver; a failure leaves the count as it was.
static void t_counted_calls(struct ktest *t) {
  reset_calls();
  struct test_device *parent = named_device("ktphyp");
  struct phy *phy = phy_create(&parent->dev, nullptr, &full_ops);
  KT_ASSERT_TRUE(t, !IS_ERR(phy));
  // Two consumers power on, one powers off.
  KT_EXPECT_EQ(t, phy_power_on(phy), 0);
  // The count goes 1, 2 and back to 1 over these three calls, so the driver has seen one power-on
  // and no power-off yet.
  KT_EXPECT_EQ(t, phy_power_on(phy), 0);
  KT_EXPECT_EQ(t, phy_power_off(phy), 0);
  KT_EXPECT_EQ(t, calls.power_on, 1u);
  KT_EXPECT_EQ(t, calls.power_off, 0u);
  KT_EXPECT_EQ(t, phy_power_off(phy), 0);
  KT_EXPECT_EQ(t, calls.power_off, 1u);
  KT_EXPECT_EQ(t, phy->power_count, 0);

  // Init/exit and power-on/power-off must obey the same rules, so one sequence runs over both. The
  // count pointer refers to the live field in phy, so each row watches its own counter.
  const struct {
    int (*first)(struct phy *);
    int (*last)(struct phy *);
    const char *first_message, *last_message;
    int *count;
  } pairs[] = {
      {phy_init, phy_exit, "phy init failed --> -5\n", "phy exit failed --> -5\n", &phy->init_count},
      {phy_power_on, phy_power_off, "phy poweron failed --> -5\n", "phy poweroff failed --> -5\n", &phy->power_count},
  };
  for (const auto &p : pairs) {
    // A failing first call must leave the count at 0; otherwise the next caller would be taken for
    // a second user and the driver would never be started. EIO is 5, hence the "-5" in the
    // expected messages.
    op_result = -EIO;
    cap.start();
    KT_EXPECT_EQ(t, p.first(phy), -EIO);
    cap.stop();
    KT_EXPECT_TRUE(t, cap.has(p.first_message));
    KT_EXPECT_EQ(t, *p.count, 0);
    // With the count still 0, the first of these two calls goes to the driver again and succeeds;
    // the second only raises the count to 2.
    op_result = 0;
    KT_EXPECT_EQ(t, p.first(phy), 0);
    KT_EXPECT_EQ(t, p.first(phy), 0);
    KT_EXPECT_EQ(t, *p.count, 2);
    // The driver would now fail if asked. Going from 2 to 1 must still return 0, which shows that
    // it was not asked.
    op_result = -EIO;
    KT_EXPECT_EQ(t, p.last(phy), 0);  // not the last: the driver is not asked
    cap.start();
    // This is the last user, so the driver is asked and its error comes back. The count stays at
    // 1, which lets the same call be tried again below.
    KT_EXPECT_EQ(t, p.last(phy), -EIO);
    cap.stop();
    KT_EXPECT_TRUE(t, cap.has(p.last_message));
    KT_EXPECT_EQ(t, *p.count, 1);
    op_result = 0;
    KT_EXPECT_EQ(t, p.last(phy), 0);
    KT_EXPECT_EQ(t, *p.count, 0);
  }
  // Four init and exit calls reached the driver: one failing and one successful init, one failing
  // and one successful exit. The nested calls between them added nothing.
  KT_EXPECT_EQ(t, calls.init, 2u);
  KT_EXPECT_EQ(t, calls.exit, 2u);
  // A PHY without operations counts all the same.
  struct phy *bare = phy_create(&parent->dev, nullptr, &bare_ops);
  KT_ASSERT_TRUE(t, !IS_ERR(bare));
  KT_EXPECT_EQ(t, phy_init(bare), 0);
  KT_EXPECT_EQ(t, phy_power_on(bare), 0);
  KT_EXPECT_EQ(t, bare->init_count, 1);
  KT_EXPECT_EQ(t, bare->power_count, 1);
  // Destroyed with both of its counts still at 1; nothing winds them back first.
  phy_destroy(bare);
  phy_destroy(phy);
  // The parent goes last, after the PHYs created under it.
  device_unregister(&parent->dev);
}

// The other operations, with and without their slots, and null PHYs.
static void t_other_operations(struct ktest *t) {
  reset_calls();
  struct test_device *parent = named_device("ktphyp");
  struct phy *phy = phy_create(&parent->dev, nullptr, &full_ops);
  struct phy *bare = phy_create(&parent->dev, nullptr, &bare_ops);
  KT_ASSERT_TRUE(t, !IS_ERR(phy) && !IS_ERR(bare));
  // Mode: recorded only when set.
  KT_EXPECT_EQ(t, phy_set_mode_ext(phy, 3, 1), 0);
  // Only the mode, 3, is kept in attrs; the submode 1 is not what is compared here.
  KT_EXPECT_EQ(t, phy->attrs.mode, 3);
  op_result = -EIO;
  // The driver refuses mode 5, so the recorded mode must stay at 3, the last one it accepted.
  KT_EXPECT_EQ(t, phy_set_mode(phy, 5), -EIO);
  KT_EXPECT_EQ(t, phy->attrs.mode, 3);
  KT_EXPECT_EQ(t, phy_reset(phy), -EIO);
  KT_EXPECT_EQ(t, phy_calibrate(phy), -EIO);
  KT_EXPECT_EQ(t, phy_configure(phy, nullptr), -EIO);
  KT_EXPECT_EQ(t, phy_validate(phy, 1, 0, nullptr), -EIO);
  // Six calls: set_mode twice (mode 3 accepted, mode 5 refused) and the other four once each.
  // Failed calls count as well.
  KT_EXPECT_EQ(t, calls.set_mode + calls.reset + calls.calibrate + calls.configure + calls.validate, 6u);
  op_result = 0;
  static const struct {
    struct phy *phy;
    int mode, reset, calibrate, configure, validate;
  } cases[] = {
      {nullptr, 0, 0, 0, -EINVAL, -EINVAL},
      {bare, 0, 0, 0, -EOPNOTSUPP, -EOPNOTSUPP},
  };
  // A missing PHY and a missing slot are both treated as success for mode, reset and calibrate.
  // Configure and validate are refused instead, with an error that tells the two cases apart:
  // -EINVAL for no PHY, -EOPNOTSUPP for no slot.
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, phy_set_mode(c.phy, 7), c.mode);
    KT_EXPECT_EQ(t, phy_reset(c.phy), c.reset);
    KT_EXPECT_EQ(t, phy_calibrate(c.phy), c.calibrate);
    KT_EXPECT_EQ(t, phy_configure(c.phy, nullptr), c.configure);
    KT_EXPECT_EQ(t, phy_validate(c.phy, 1, 0, nullptr), c.validate);
  }
  // Setting mode 7 on bare returned 0 above, yet nothing was recorded: without a set_mode slot the
  // call succeeds and leaves attrs alone.
  KT_EXPECT_EQ(t, bare->attrs.mode, 0);
  // Configure without its slot is refused even on a powered PHY.
  KT_EXPECT_EQ(t, phy_power_on(bare), 0);
  KT_EXPECT_EQ(t, phy_configure(bare, nullptr), -EOPNOTSUPP);
  // Null PHYs: every call accepts them.
  KT_EXPECT_EQ(t, phy_init(nullptr), 0);
  KT_EXPECT_EQ(t, phy_exit(nullptr), 0);
  KT_EXPECT_EQ(t, phy_power_on(nullptr), 0);
  KT_EXPECT_EQ(t, phy_power_off(nullptr), 0);
  // No run-time power management.
  int (*const runtime[])(struct phy *) = {phy_pm_runtime_get, phy_pm_runtime_get_sync, phy_pm_runtime_put,
                                          phy_pm_runtime_put_sync};
  // Null counts as success, a real PHY gets -ENOTSUPP. That is a different code from the
  // -EOPNOTSUPP that configure and validate return for an empty slot.
  for (auto fn : runtime) {
    KT_EXPECT_EQ(t, fn(nullptr), 0);
    KT_EXPECT_EQ(t, fn(phy), -ENOTSUPP);
  }
  // These two calls are made only to show that they return, one with a PHY and one with null;
  // there is no result to compare.
  phy_pm_runtime_allow(phy);
  phy_pm_runtime_forbid(nullptr);
  phy_destroy(bare);
  phy_destroy(phy);
  device_unregister(&parent->dev);
}

// Names "phy-<parent>.<id>" with ids from 0, returned at release; the class.
static void t_names_and_ids(struct ktest *t) {
  reset_calls();
  struct test_device *parent = named_device("ktphyp");
  struct phy *phys[3];
  // Taken by reference so the array itself is filled. On a fresh parent the three PHYs get ids 0,
  // 1 and 2.
  for (auto &p : phys) {
    p = phy_create(&parent->dev, nullptr, &full_ops);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
  }
  KT_EXPECT_STREQ(t, dev_name(&phys[2]->dev), "phy-ktphyp.2");
  KT_EXPECT_EQ(t, phys[2]->id, 2);
  KT_EXPECT_TRUE(t, phys[2]->dev.parent == &parent->dev);
  {
    // The view exists only for this block, long enough to see the class entries before and after a
    // PHY is destroyed.
    sysfs_view sys;
    KT_EXPECT_TRUE(t, sys_exists(sys.mnt, "class/phy/phy-ktphyp.0"));
    KT_EXPECT_TRUE(t, sys_exists(sys.mnt, "class/phy/phy-ktphyp.2"));
    // Removing the middle PHY leaves a hole at id 1 between two ids in use, which the next
    // creation has to fill.
    phy_destroy(phys[1]);
    KT_EXPECT_FALSE(t, sys_exists(sys.mnt, "class/phy/phy-ktphyp.1"));
  }
  // The lowest free id comes back.
  phys[1] = phy_create(&parent->dev, nullptr, &full_ops);
  KT_ASSERT_TRUE(t, !IS_ERR(phys[1]));
  // Ids 0 and 2 are taken, so the new PHY becomes 1 and not 3.
  KT_EXPECT_STREQ(t, dev_name(&phys[1]->dev), "phy-ktphyp.1");
  // The firmware node: the one given, else the parent's.
  static struct fwnode_handle node_a, node_b;
  // The parent carries a node only while these two PHYs are created. It is cleared before the
  // checks, so inherit can pass only if the pointer was stored in the PHY at creation.
  parent->dev.fwnode = &node_a;
  struct phy *inherit = phy_create(&parent->dev, nullptr, &full_ops);
  struct phy *own = phy_create(&parent->dev, &node_b, &full_ops);
  parent->dev.fwnode = nullptr;
  KT_ASSERT_TRUE(t, !IS_ERR(inherit) && !IS_ERR(own));
  KT_EXPECT_TRUE(t, inherit->dev.fwnode == &node_a);
  KT_EXPECT_TRUE(t, own->dev.fwnode == &node_b);
  // Translation by firmware node.
  struct of_phandle_args args = {.np = &node_b};
  // The node in args is compared with those of the PHYs: node_b belongs to own, so own is returned
  // and not its sibling inherit.
  KT_EXPECT_TRUE(t, of_phy_simple_xlate(&parent->dev, &args) == own);
  static struct fwnode_handle node_c;
  args.np = &node_c;
  // No PHY carries node_c, so the translation ends with -ENODEV.
  KT_EXPECT_EQ(t, PTR_ERR(of_phy_simple_xlate(&parent->dev, &args)), -ENODEV);
  // The nodes are bare static structures made for this test, so they are detached before the PHYs
  // are destroyed.
  inherit->dev.fwnode = own->dev.fwnode = nullptr;
  phy_destroy(inherit);
  phy_destroy(own);
  for (auto p : phys) phy_destroy(p);
  // Six PHYs were destroyed by now: the old id 1, inherit, own and the three in phys. None of that
  // reached t_release.
  KT_EXPECT_EQ(t, calls.release, 0u);  // the driver's release is for puts
  cap.start();
  // A PHY needs a parent device. Passing null is reported with a warning as well as -EINVAL, so
  // the log is captured around the call.
  KT_EXPECT_EQ(t, PTR_ERR(phy_create(nullptr, nullptr, &full_ops)), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("WARNING:"));
  device_unregister(&parent->dev);
}

// Follows lookups from creation to removal. A lookup ties a PHY to a connection name and a
// consumer's device name, and both must match for a get to succeed. Gets that return a PHY are
// paired with a put, and lookups are removed before their PHY is destroyed.
static void t_lookups_and_gets(struct ktest *t) {
  reset_calls();
  struct test_device *parent = named_device("ktphyp");
  struct test_device *con = named_device("ktusb0");
  struct phy *phy = phy_create(&parent->dev, nullptr, &full_ops);
  KT_ASSERT_TRUE(t, !IS_ERR(phy));
  // Each of the three parts is required; leaving out any one gives -EINVAL.
  KT_EXPECT_EQ(t, phy_create_lookup(nullptr, "usb", "ktusb0"), -EINVAL);
  KT_EXPECT_EQ(t, phy_create_lookup(phy, nullptr, "ktusb0"), -EINVAL);
  KT_EXPECT_EQ(t, phy_create_lookup(phy, "usb", nullptr), -EINVAL);
  // The device name given here is the one con was registered with, which is how the gets below
  // find the PHY.
  KT_ASSERT_EQ(t, phy_create_lookup(phy, "usb", "ktusb0"), 0);

  static const struct {
    const char *con_id;
    long get, optional;  // 0: the PHY; 1: null
  } cases[] = {
      {"usb", 0, 0},
      {"usb3", -ENODEV, 1},  // the device matches, the connection does not
  };
  for (const auto &c : cases) {
    struct phy *got = phy_get(&con->dev, c.con_id);
    // When the row expects a PHY this compares 0 with 0 and passes; the pointer itself is checked
    // on the next line.
    KT_EXPECT_EQ(t, c.get ? PTR_ERR(got) : 0L, c.get);
    if (!c.get) KT_EXPECT_TRUE(t, got == phy);
    // An error pointer is turned into null before the put, so the "usb3" row puts null and adds
    // nothing to the release count.
    phy_put(&con->dev, IS_ERR(got) ? nullptr : got);
    struct phy *opt = phy_optional_get(&con->dev, c.con_id);
    KT_EXPECT_TRUE(t, opt == (c.optional ? nullptr : phy));
    // For "usb3" opt is null, and init and exit still return 0: a driver can use an optional PHY
    // without testing for it.
    KT_EXPECT_EQ(t, phy_init(opt), 0);
    KT_EXPECT_EQ(t, phy_exit(opt), 0);
    phy_put(&con->dev, opt);
  }
  // The "usb" row puts the PHY twice, once from the plain and once from the optional get; the
  // "usb3" row puts null twice.
  KT_EXPECT_EQ(t, calls.release, 2u);  // one per put of the PHY
  // Another device by that connection name finds nothing.
  struct test_device *other = named_device("ktusb1");
  KT_EXPECT_EQ(t, PTR_ERR(phy_get(&other->dev, "usb")), -ENODEV);
  device_unregister(&other->dev);
  // A get links the consumer to the PHY's device; put removes the link.
  struct phy *got = phy_get(&con->dev, "usb");
  KT_ASSERT_TRUE(t, !IS_ERR(got));
  KT_EXPECT_TRUE(t, linked(&con->dev, &phy->dev));
  phy_put(&con->dev, got);
  KT_EXPECT_FALSE(t, linked(&con->dev, &phy->dev));
  // A get holds the PHY's device: destroyed, it is still there to use.
  got = phy_get(&con->dev, "usb");
  // The lookup goes first so that no new get can find the PHY. The reference in got is then what
  // keeps it alive through phy_destroy.
  phy_remove_lookup(phy, "usb", "ktusb0");
  phy_destroy(phy);
  KT_EXPECT_EQ(t, phy_power_on(got), 0);
  KT_EXPECT_EQ(t, got->power_count, 1);
  // Neither got nor phy may be used after this until they are assigned again.
  phy_put(&con->dev, got);  // the last reference
  // A null string warns; a consumer with a firmware node finds nothing here.
  phy = phy_create(&parent->dev, nullptr, &full_ops);
  KT_ASSERT_TRUE(t, !IS_ERR(phy));
  KT_ASSERT_EQ(t, phy_create_lookup(phy, "usb", "ktusb0"), 0);
  cap.start();
  // The lookup for this device exists, but without a connection name the get is refused before it
  // can be used, and the message names the consumer.
  KT_EXPECT_EQ(t, PTR_ERR(phy_get(&con->dev, nullptr)), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has(" ktusb0: missing string\n"));
  static struct fwnode_handle node;
  // The lookup registered above would match, yet it is not consulted once the consumer has a
  // firmware node. The optional get turns the same -ENODEV into null.
  con->dev.fwnode = &node;
  KT_EXPECT_EQ(t, PTR_ERR(phy_get(&con->dev, "usb")), -ENODEV);
  KT_EXPECT_TRUE(t, phy_optional_get(&con->dev, "usb") == nullptr);
  con->dev.fwnode = nullptr;
  // A PHY whose module is going away: -517.
  static struct module going;
  // The PHY and its lookup are found, but a module on its way out cannot be pinned. The caller is
  // told to try again later; the failed get gives nothing to put.
  going.state = MODULE_STATE_GOING;
  static const struct phy_ops going_ops = {.release = t_release, .owner = &going};
  struct phy *leaving = phy_create(&parent->dev, nullptr, &going_ops);
  KT_ASSERT_TRUE(t, !IS_ERR(leaving));
  KT_ASSERT_EQ(t, phy_create_lookup(leaving, "otg", "ktusb0"), 0);
  KT_EXPECT_EQ(t, PTR_ERR(phy_get(&con->dev, "otg")), -EPROBE_DEFER);
  // A live module is pinned between get and put.
  static struct module live;
  live.state = MODULE_STATE_LIVE;
  // Starts at 1 so the effect of a get is visible: 2 while the PHY is held, 1 again after the put.
  // This table has no release slot, so the put must also cope without one.
  atomic_set(&live.refcnt, 1);
  static const struct phy_ops live_ops = {.owner = &live};
  struct phy *pinned = phy_create(&parent->dev, nullptr, &live_ops);
  KT_ASSERT_TRUE(t, !IS_ERR(pinned));
  KT_ASSERT_EQ(t, phy_create_lookup(pinned, "hsic", "ktusb0"), 0);
  got = phy_get(&con->dev, "hsic");
  KT_EXPECT_TRUE(t, got == pinned);
  KT_EXPECT_EQ(t, atomic_read(&live.refcnt), 2);
  phy_put(&con->dev, got);
  KT_EXPECT_EQ(t, atomic_read(&live.refcnt), 1);
  // Removing a lookup (the first that matches all three).
  phy_remove_lookup(phy, "usb", "ktusb1");  // no match: kept
  KT_EXPECT_TRUE(t, !IS_ERR(phy_optional_get(&con->dev, "usb")));
  // Returns the reference taken by the optional get just above; it was for phy, so phy is the
  // pointer to put.
  phy_put(&con->dev, phy);
  phy_remove_lookup(phy, "usb", "ktusb0");
  KT_EXPECT_EQ(t, PTR_ERR(phy_get(&con->dev, "usb")), -ENODEV);
  // Removing with a null PHY is accepted. The two removals after it clear the remaining lookups
  // before their PHYs are destroyed.
  phy_remove_lookup(nullptr, "usb", "ktusb0");
  phy_remove_lookup(leaving, "otg", "ktusb0");
  phy_remove_lookup(pinned, "hsic", "ktusb0");
  phy_destroy(pinned);
  phy_destroy(leaving);
  phy_destroy(phy);
  flush_workqueue(system_long_wq);  // removed links let go of the PHYs' devices
  device_unregister(&con->dev);
  device_unregister(&parent->dev);
}

// Managed forms go with their device; the managed removals find their
// record, and warn once for the whole system when there is none.
static void t_managed(struct ktest *t) {
  reset_calls();
  struct test_device *parent = named_device("ktphyp");
  struct test_device *con = named_device("ktusb0");
  // The record for the PHY is kept on the parent and those of the gets on the consumer, so each
  // side can be unwound by itself.
  struct phy *phy = devm_phy_create(&parent->dev, nullptr, &full_ops);
  KT_ASSERT_TRUE(t, !IS_ERR(phy));
  KT_ASSERT_EQ(t, phy_create_lookup(phy, "usb", "ktusb0"), 0);
  struct phy *got = devm_phy_get(&con->dev, "usb");
  KT_EXPECT_TRUE(t, got == phy);
  KT_EXPECT_STREQ(t, dev_name(&phy->dev), "phy-ktphyp.0");
  KT_EXPECT_TRUE(t, devm_phy_optional_get(&con->dev, "usb3") == nullptr);
  KT_EXPECT_EQ(t, PTR_ERR(devm_phy_get(&con->dev, "usb3")), -ENODEV);
  // The "usb" get left a record; the optional and the failing "usb3" gets did not. Unwinding does
  // the put, seen in the release count and the vanished link.
  KT_EXPECT_EQ(t, devres_unwind_device(&con->dev), 1);  // only the PHY's record was kept
  KT_EXPECT_EQ(t, calls.release, 1u);
  KT_EXPECT_FALSE(t, linked(&con->dev, &phy->dev));
  got = devm_phy_get(&con->dev, "usb");
  // Puts the PHY early and takes its record away, so nothing is left on the consumer for a second
  // put to find.
  devm_phy_put(&con->dev, got);
  KT_EXPECT_EQ(t, calls.release, 2u);
  cap.start();
  devm_phy_put(&con->dev, got);  // nothing left
  devm_phy_put(&con->dev, got);
  devm_phy_put(&con->dev, nullptr);
  cap.stop();
  // Three puts found no record, but the message appears once, and the release count stays at 2
  // because none of them reached the PHY.
  KT_EXPECT_EQ(t, cap.count("couldn't find PHY resource\n"), 1u);
  KT_EXPECT_EQ(t, calls.release, 2u);
  phy_remove_lookup(phy, "usb", "ktusb0");
  {
    sysfs_view sys;
    KT_EXPECT_TRUE(t, sys_exists(sys.mnt, "class/phy/phy-ktphyp.0"));
    // Unwinding the parent destroys the PHY, which the class directory shows. Id 0 is then free
    // again, so the next PHY has the same name.
    devres_unwind_device(&parent->dev);
    KT_EXPECT_FALSE(t, sys_exists(sys.mnt, "class/phy/phy-ktphyp.0"));
    phy = devm_phy_create(&parent->dev, nullptr, &full_ops);
    KT_ASSERT_TRUE(t, !IS_ERR(phy));
    devm_phy_destroy(&parent->dev, phy);
    KT_EXPECT_FALSE(t, sys_exists(sys.mnt, "class/phy/phy-ktphyp.0"));
  }
  // Firmware trees name no PHY.
  KT_EXPECT_EQ(t, PTR_ERR(of_phy_get(nullptr, "usb")), -ENODEV);
  // The failing managed gets must leave no record behind, which the empty list below confirms.
  KT_EXPECT_EQ(t, PTR_ERR(devm_of_phy_get(&con->dev, nullptr, "usb")), -ENODEV);
  KT_EXPECT_EQ(t, PTR_ERR(devm_of_phy_get_by_index(&con->dev, nullptr, 0)), -ENODEV);
  KT_EXPECT_TRUE(t, devres_list_empty(&con->dev));
  of_phy_put(nullptr);
  // Error pointers are accepted like null, so a caller can hand back whatever a failed get
  // returned.
  of_phy_put((struct phy *)ERR_PTR(-ENODEV));
  device_unregister(&con->dev);
  device_unregister(&parent->dev);
}

// Registers providers with and without an explicit children node. The parent has a node of its own
// during the test, because that node is both the default and what a given one is checked against.
static void t_providers(struct ktest *t) {
  struct test_device *parent = named_device("ktphyp");
  static struct fwnode_handle own_node, foreign_node;
  parent->dev.fwnode = &own_node;
  // foreign_node has no tie to the parent's node, so it cannot hold the provider's children and is
  // refused.
  KT_EXPECT_EQ(t, PTR_ERR(__of_phy_provider_register(&parent->dev, &foreign_node, nullptr,
                                                     of_phy_simple_xlate)),
               -EINVAL);
  struct phy_provider *p = __of_phy_provider_register(&parent->dev, nullptr, nullptr, of_phy_simple_xlate);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_TRUE(t, p->children == &own_node);  // the device's own node
  KT_EXPECT_TRUE(t, p->of_xlate == of_phy_simple_xlate);
  of_phy_provider_unregister(p);
  of_phy_provider_unregister((struct phy_provider *)ERR_PTR(-EINVAL));
  p = __devm_of_phy_provider_register(&parent->dev, &own_node, nullptr, of_phy_simple_xlate);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  // Unregistering early also drops the record, so a later unwind has nothing to do for this
  // provider.
  devm_of_phy_provider_unregister(&parent->dev, p);
  KT_EXPECT_TRUE(t, devres_list_empty(&parent->dev));
  cap.start();
  // Here p serves only as the key to look for a record. Two misses give a single message.
  devm_of_phy_provider_unregister(&parent->dev, p);
  devm_of_phy_provider_unregister(&parent->dev, p);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("couldn't find PHY provider device resource\n"), 1u);
  p = __devm_of_phy_provider_register(&parent->dev, nullptr, nullptr, of_phy_simple_xlate);
  // This provider is left registered on purpose: the one record released shows that unwinding
  // takes care of it.
  KT_EXPECT_EQ(t, devres_unwind_device(&parent->dev), 1);
  parent->dev.fwnode = nullptr;
  device_unregister(&parent->dev);
}

// Modules reach every call of the framework.
static void t_exports(struct ktest *t) {
  // Only names listed here are checked, so a newly exported call needs a row of its own.
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(phy_create),
      KTEST_EXPORT(phy_destroy),
      KTEST_EXPORT(devm_phy_create),
      KTEST_EXPORT(devm_phy_destroy),
      KTEST_EXPORT(phy_create_lookup),
      KTEST_EXPORT(phy_remove_lookup),
      KTEST_EXPORT(phy_get),
      KTEST_EXPORT(phy_optional_get),
      KTEST_EXPORT(of_phy_put),
      KTEST_EXPORT(phy_put),
      KTEST_EXPORT(devm_phy_get),
      KTEST_EXPORT(devm_phy_optional_get),
      KTEST_EXPORT(devm_phy_put),
      KTEST_EXPORT(of_phy_get),
      KTEST_EXPORT(devm_of_phy_get),
      KTEST_EXPORT(devm_of_phy_get_by_index),
      KTEST_EXPORT(of_phy_simple_xlate),
      KTEST_EXPORT(__of_phy_provider_register),
      KTEST_EXPORT(of_phy_provider_unregister),
      KTEST_EXPORT(__devm_of_phy_provider_register),
      KTEST_EXPORT(devm_of_phy_provider_unregister),
      KTEST_EXPORT(phy_init),
      KTEST_EXPORT(phy_exit),
      KTEST_EXPORT(phy_power_on),
      KTEST_EXPORT(phy_power_off),
      KTEST_EXPORT(phy_set_mode_ext),
      KTEST_EXPORT(phy_reset),
      KTEST_EXPORT(phy_calibrate),
      KTEST_EXPORT(phy_configure),
      KTEST_EXPORT(phy_validate),
      KTEST_EXPORT(phy_pm_runtime_get),
      KTEST_EXPORT(phy_pm_runtime_get_sync),
      KTEST_EXPORT(phy_pm_runtime_put),
      KTEST_EXPORT(phy_pm_runtime_put_sync),
      KTEST_EXPORT(phy_pm_runtime_allow),
      KTEST_EXPORT(phy_pm_runtime_forbid),
  };
  ktest_expect_exported(t, exports);
}

// A test runs only if it has an entry here.
static const struct ktest_case phy_cases[] = {
    KTEST_CASE(t_counted_calls),  KTEST_CASE(t_other_operations), KTEST_CASE(t_names_and_ids),
    KTEST_CASE(t_lookups_and_gets), KTEST_CASE(t_managed),       KTEST_CASE(t_providers),
    KTEST_CASE(t_exports),
};
KTEST_SUITE(generic_phy, phy_cases);
