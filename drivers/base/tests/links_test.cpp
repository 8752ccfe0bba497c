// Tests of device links on a test bus: the flags a link may be made with,
// the shutdown order a link sets, probing in supplier order, unbinding of
// consumers with their supplier and the autoremove flags, sync_state held
// until the late step, stateless references, the devlink files; and the
// binding-time glue: module links of drivers and the initial pin state.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/module.h"
#include "nolvo/pinctrl.h"
#include "nolvo/clk-provider.h"
#include "nolvo/clkdev.h"
#include "nolvo/pm_clock.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../../../kernel/module/internal.h"
#include "../base.h"
#include "device_fixture.h"

using namespace device_fixture;

namespace {

struct bus_type ktlbus = {.name = "ktlbus"};

unsigned int sync_calls;
void kt_sync_state(struct device *dev) { sync_calls++; }

int kt_probe(struct device *dev) { return container_of(dev, struct test_device, dev)->probe_result; }

// "s*" devices bind to the supplier driver, "c*" to the consumer driver.
int kt_match(struct device *dev, struct device_driver *drv) { return dev_name(dev)[0] == drv->name[2]; }

struct device_driver supdrv = {.name = "kts", .bus = &ktlbus, .probe = kt_probe, .sync_state = kt_sync_state};
struct device_driver condrv = {.name = "ktc", .bus = &ktlbus, .probe = kt_probe};

struct test_device *kt_add(const char *name) {
  struct test_device *td = test_device_new();
  dev_set_name(&td->dev, "%s", name);
  td->dev.bus = &ktlbus;
  device_register(&td->dev);
  return td;
}

// Position of the device in the order shutdown walks backwards.
int order_of(struct device *dev) {
  int i = 0;
  struct kobject *k;
  list_for_each_entry(k, &devices_set->members, entry) {
    if (k == &dev->kobj) return i;
    i++;
  }
  return -1;
}

void read_file(struct mount *mnt, const char *path, char *buf, size_t size) {
  buf[0] = 0;
  ssize_t n = kernfs_fixture::read_text(mnt, path, buf, size);
  if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = 0;
}

void setup() {
  ktlbus.match = kt_match;
  sync_calls = 0;
  bus_register(&ktlbus);
}

void teardown() {
  if (supdrv.core_state) driver_unregister(&supdrv);
  if (condrv.core_state) driver_unregister(&condrv);
  bus_unregister(&ktlbus);
}

} // namespace

static void t_add_flags(struct ktest *t) {
  setup();
  struct test_device *c = kt_add("c1"), *s = kt_add("s1");
  static const struct {
    u32 flags;
    bool made;
  } cases[] = {
      {0x81, false},  // sync-state-only goes with nothing else
      {0x40, false},  // the core's own flag
      {0x100, false}, // unknown bit
      {0x03, false},  // stateless with an autoremove flag
      {0x21, false},  // stateless with reprobe
      {0x22, false},  // reprobe with an autoremove flag
      {0x30, false},
      {0x80, true},
  };
  for (const auto &cs : cases) {
    struct device_link *link = device_link_add(&c->dev, &s->dev, cs.flags);
    KT_EXPECT_EQ(t, link != nullptr, cs.made);
    if (link) {
      KT_EXPECT_EQ(t, link->flags, 0xc0u);
      KT_EXPECT_EQ(t, link->status, (int)DL_STATE_DORMANT);
    }
  }
  // A sync-state-only link leaves the order alone; a managed one moves the consumer behind.
  KT_EXPECT_LT(t, order_of(&c->dev), order_of(&s->dev));
  struct device_link *link = device_link_add(&c->dev, &s->dev, 0);
  KT_ASSERT_TRUE(t, link != nullptr);
  KT_EXPECT_EQ(t, link->flags, (u32)dl::core_managed);
  KT_EXPECT_GT(t, order_of(&c->dev), order_of(&s->dev));
  // Same pair again: the same link; the reverse direction would be a cycle.
  KT_EXPECT_TRUE(t, device_link_add(&c->dev, &s->dev, 0) == link);
  KT_EXPECT_TRUE(t, device_link_add(&s->dev, &c->dev, 0) == nullptr);
  KT_EXPECT_TRUE(t, device_link_add(&c->dev, &c->dev, 0) == nullptr);
  KT_EXPECT_TRUE(t, device_link_add(nullptr, &s->dev, 0) == nullptr);
  // An unregistered supplier gives none.
  struct test_device *loose = test_device_new();
  device_initialize(&loose->dev);
  KT_EXPECT_TRUE(t, device_link_add(&c->dev, &loose->dev, 0) == nullptr);
  put_device(&loose->dev);

  struct mount *mnt = sys_mount();
  char text[64];
  static const struct {
    const char *file, *text;
  } files[] = {{"status", "dormant"}, {"auto_remove_on", "never"}, {"runtime_pm", "0"}, {"sync_state_only", "0"}};
  for (const auto &f : files) {
    char path[96];
    snprintf(path, sizeof(path), "class/devlink/ktlbus:s1--ktlbus:c1/%s", f.file);
    read_file(mnt, path, text, sizeof(text));
    KT_EXPECT_STREQ(t, text, f.text);
  }
  KT_EXPECT_TRUE(t, sys_exists(mnt, "devices/s1/consumer:ktlbus:c1"));
  KT_EXPECT_TRUE(t, sys_exists(mnt, "devices/c1/supplier:ktlbus:s1"));
  KT_EXPECT_TRUE(t, sys_exists(mnt, "class/devlink/ktlbus:s1--ktlbus:c1/supplier"));
  device_unregister(&c->dev);
  // The consumer's deletion takes the link with it.
  KT_EXPECT_FALSE(t, sys_exists(mnt, "class/devlink/ktlbus:s1--ktlbus:c1"));
  KT_EXPECT_FALSE(t, sys_exists(mnt, "devices/s1/consumer:ktlbus:c1"));
  kernfs_fixture::unmount(mnt);
  device_unregister(&s->dev);
  teardown();
}

static void t_probe_in_supplier_order(struct ktest *t) {
  setup();
  KT_ASSERT_EQ(t, driver_register(&condrv), 0);
  struct test_device *s = kt_add("s2");
  struct test_device *c = test_device_new();
  dev_set_name(&c->dev, "c2");
  c->dev.bus = &ktlbus;
  device_initialize(&c->dev);
  // The link exists before the consumer is added, as a creator on the consumer's side would make it.
  KT_ASSERT_EQ(t, device_add(&c->dev), 0);
  device_release_driver(&c->dev);
  struct device_link *link = device_link_add(&c->dev, &s->dev, dl::remove_on_supplier_unbind);
  KT_ASSERT_TRUE(t, link != nullptr);
  KT_EXPECT_EQ(t, link->status, (int)DL_STATE_DORMANT);
  // The consumer waits while its supplier has no driver.
  device_attach(&c->dev);
  KT_EXPECT_FALSE(t, device_is_bound(&c->dev));
  KT_EXPECT_EQ(t, link->status, (int)DL_STATE_DORMANT);
  // The supplier's driver arrives: the parked consumer binds after it.
  KT_ASSERT_EQ(t, driver_register(&supdrv), 0);
  wait_for_device_probe();
  KT_EXPECT_TRUE(t, device_is_bound(&s->dev));
  KT_EXPECT_TRUE(t, device_is_bound(&c->dev));
  KT_EXPECT_EQ(t, link->status, (int)DL_STATE_ACTIVE);
  // A link made between two bound devices starts active.
  struct test_device *c3 = kt_add("c3");
  KT_EXPECT_TRUE(t, device_is_bound(&c3->dev));
  struct device_link *l3 = device_link_add(&c3->dev, &s->dev, 0);
  KT_ASSERT_TRUE(t, l3 != nullptr);
  KT_EXPECT_EQ(t, l3->status, (int)DL_STATE_ACTIVE);

  // Unbinding the supplier unbinds both consumers first; the autoremove link goes.
  struct mount *mnt = sys_mount();
  device_release_driver(&s->dev);
  KT_EXPECT_FALSE(t, device_is_bound(&c->dev));
  KT_EXPECT_FALSE(t, device_is_bound(&c3->dev));
  KT_EXPECT_FALSE(t, sys_exists(mnt, "class/devlink/ktlbus:s2--ktlbus:c2"));
  KT_EXPECT_EQ(t, l3->status, (int)DL_STATE_DORMANT);
  char text[32];
  read_file(mnt, "class/devlink/ktlbus:s2--ktlbus:c3/status", text, sizeof(text));
  KT_EXPECT_STREQ(t, text, "dormant");
  kernfs_fixture::unmount(mnt);
  device_unregister(&c3->dev);
  device_unregister(&c->dev);
  device_unregister(&s->dev);
  teardown();
}

static void t_consumer_autoremove_and_failed_probe(struct ktest *t) {
  setup();
  KT_ASSERT_EQ(t, driver_register(&supdrv), 0);
  KT_ASSERT_EQ(t, driver_register(&condrv), 0);
  struct test_device *s = kt_add("s4");
  struct test_device *c = kt_add("c4");
  struct test_device *c5 = kt_add("c5");
  struct device_link *gone = device_link_add(&c->dev, &s->dev, dl::remove_on_consumer_unbind);
  struct device_link *kept = device_link_add(&c5->dev, &s->dev, 0);
  KT_ASSERT_TRUE(t, gone && kept);
  KT_EXPECT_EQ(t, gone->status, (int)DL_STATE_ACTIVE);
  struct mount *mnt = sys_mount();
  char text[32];
  read_file(mnt, "class/devlink/ktlbus:s4--ktlbus:c4/auto_remove_on", text, sizeof(text));
  KT_EXPECT_STREQ(t, text, "consumer unbind");
  device_release_driver(&c->dev);
  KT_EXPECT_FALSE(t, sys_exists(mnt, "class/devlink/ktlbus:s4--ktlbus:c4"));
  // A consumer whose probe fails leaves its link available for the next try.
  device_release_driver(&c5->dev);
  KT_EXPECT_EQ(t, kept->status, (int)DL_STATE_AVAILABLE);
  c5->probe_result = -EIO;
  device_attach(&c5->dev);
  KT_EXPECT_FALSE(t, device_is_bound(&c5->dev));
  KT_EXPECT_EQ(t, kept->status, (int)DL_STATE_AVAILABLE);
  c5->probe_result = 0;
  KT_EXPECT_EQ(t, device_attach(&c5->dev), 1);
  KT_EXPECT_EQ(t, kept->status, (int)DL_STATE_ACTIVE);
  kernfs_fixture::unmount(mnt);
  device_unregister(&c5->dev);
  device_unregister(&c->dev);
  device_unregister(&s->dev);
  teardown();
}

static void t_sync_state_after_late_step(struct ktest *t) {
  setup();
  device_links_supplier_sync_state_pause();
  KT_ASSERT_EQ(t, driver_register(&supdrv), 0);
  KT_ASSERT_EQ(t, driver_register(&condrv), 0);
  struct test_device *s = kt_add("s6");
  struct test_device *c = kt_add("c6");
  KT_ASSERT_TRUE(t, device_link_add(&c->dev, &s->dev, 0) != nullptr);
  // Rebinding the consumer makes every consumer active while held back.
  device_release_driver(&c->dev);
  KT_EXPECT_EQ(t, device_attach(&c->dev), 1);
  KT_EXPECT_EQ(t, sync_calls, 0u);
  device_links_supplier_sync_state_resume();
  KT_EXPECT_EQ(t, sync_calls, 1u);
  struct mount *mnt = sys_mount();
  char text[16];
  read_file(mnt, "devices/s6/state_synced", text, sizeof(text));
  KT_EXPECT_STREQ(t, text, "1");
  // Once synced, it is not called again.
  device_release_driver(&c->dev);
  device_attach(&c->dev);
  KT_EXPECT_EQ(t, sync_calls, 1u);
  kernfs_fixture::unmount(mnt);
  device_unregister(&c->dev);
  device_unregister(&s->dev);
  teardown();
}

static void t_stateless_references(struct ktest *t) {
  setup();
  struct test_device *c = kt_add("c7"), *s = kt_add("s7");
  struct device_link *link = device_link_add(&c->dev, &s->dev, dl::no_state_tracking);
  KT_ASSERT_TRUE(t, link != nullptr);
  KT_EXPECT_TRUE(t, device_link_add(&c->dev, &s->dev, dl::no_state_tracking) == link);
  KT_EXPECT_EQ(t, link->refs, 2);
  struct mount *mnt = sys_mount();
  char text[32];
  read_file(mnt, "class/devlink/ktlbus:s7--ktlbus:c7/status", text, sizeof(text));
  KT_EXPECT_STREQ(t, text, "not tracked");
  device_link_remove(&c->dev, &s->dev);
  KT_EXPECT_TRUE(t, sys_exists(mnt, "class/devlink/ktlbus:s7--ktlbus:c7"));
  device_link_del(link);
  KT_EXPECT_FALSE(t, sys_exists(mnt, "class/devlink/ktlbus:s7--ktlbus:c7"));
  kernfs_fixture::unmount(mnt);
  device_unregister(&c->dev);
  device_unregister(&s->dev);
  teardown();
}

// ---- module links ---------------------------------------------------------------------------------

namespace {
struct module_kobject builtin_mod;
void builtin_mod_release(struct kobject *kobj) {}
const struct kobject_kind builtin_mod_kind = {builtin_mod_release, nullptr};
} // namespace

static void t_module_links(struct ktest *t) {
  setup();
  // A built-in module's directory, as /sys/module holds for built-in code.
  memset(&builtin_mod, 0, sizeof(builtin_mod));
  builtin_mod.kobj.kset = module_kset;
  KT_ASSERT_EQ(t, kobject_init_and_add(&builtin_mod.kobj, &builtin_mod_kind, nullptr, "ktbar"), 0);
  struct device_driver foo = {.name = "ktfoo", .bus = &ktlbus, .module_name = "ktbar"};
  struct device_driver plain = {.name = "ktplain", .bus = &ktlbus};
  KT_ASSERT_EQ(t, driver_register(&foo), 0);
  KT_ASSERT_EQ(t, driver_register(&plain), 0);
  struct mount *mnt = sys_mount();
  KT_EXPECT_TRUE(t, sys_exists(mnt, "module/ktbar/drivers/ktlbus:ktfoo"));
  KT_EXPECT_TRUE(t, sys_exists(mnt, "bus/ktlbus/drivers/ktfoo/module"));
  KT_EXPECT_FALSE(t, sys_exists(mnt, "bus/ktlbus/drivers/ktplain/module"));
  char target[128];
  KT_EXPECT_GT(t, kernfs_fixture::link_body(mnt, "bus/ktlbus/drivers/ktfoo/module", target, sizeof(target)), 0);
  KT_EXPECT_TRUE(t, strstr(target, "module/ktbar") != nullptr);
  driver_unregister(&foo);
  driver_unregister(&plain);
  KT_EXPECT_FALSE(t, sys_exists(mnt, "module/ktbar/drivers/ktlbus:ktfoo"));
  kernfs_fixture::unmount(mnt);
  kobject_put(builtin_mod.drivers_dir);
  kobject_del(&builtin_mod.kobj);
  kobject_put(&builtin_mod.kobj);
  teardown();
}

// ---- pin states -----------------------------------------------------------------------------------

namespace {
struct pin_case {
  int get_error;       // 0: a handle
  bool has_default, has_init;
  int select_error;
  int result;
  const char *selected;
};
const struct pin_case *pin_now;
const char *pin_selected;
int pin_token;

struct pinctrl *pin_get(struct device *dev) {
  return pin_now->get_error ? (struct pinctrl *)ERR_PTR(pin_now->get_error) : (struct pinctrl *)&pin_token;
}
struct pinctrl_state *pin_lookup(struct pinctrl *p, const char *name) {
  bool has = !strcmp(name, "default") ? pin_now->has_default : !strcmp(name, "init") ? pin_now->has_init : false;
  return has ? (struct pinctrl_state *)name : (struct pinctrl_state *)ERR_PTR(-ENODEV);
}
int pin_select(struct pinctrl *p, struct pinctrl_state *s) {
  pin_selected = (const char *)s;
  return pin_now->select_error;
}
const struct pinctrl_test_ops pin_ops = {pin_get, nullptr, pin_lookup, pin_select};
} // namespace

static void t_pin_states(struct ktest *t) {
  static const struct pin_case cases[] = {
      {-ENODEV, false, false, 0, 0, nullptr},          // no pin control: probe goes on
      {-EPROBE_DEFER, false, false, 0, -EPROBE_DEFER, nullptr},  // controller not there yet
      {0, false, false, 0, 0, nullptr},                // no default state
      {0, true, false, 0, 0, "default"},
      {0, true, true, 0, 0, "init"},
      {0, true, false, -EIO, 0, "default"},            // other failures are not fatal
      {0, true, false, -EINVAL, -EINVAL, "default"},
  };
  setup();
  struct test_device *d = kt_add("d8");
  pinctrl_set_test_ops(&pin_ops);
  for (const auto &c : cases) {
    pin_now = &c;
    pin_selected = nullptr;
    KT_EXPECT_EQ(t, device_bind_pin_states(&d->dev), c.result);
    if (c.selected)
      KT_EXPECT_STREQ(t, pin_selected ? pin_selected : "", c.selected);
    else
      KT_EXPECT_TRUE(t, pin_selected == nullptr);
    KT_EXPECT_EQ(t, d->dev.pins != nullptr, c.result == 0 && c.selected && !c.select_error);
    devres_unwind_device(&d->dev);
    d->dev.pins = nullptr;
  }
  // A deferring controller parks the device's probe.
  static const struct pin_case defer = {-EPROBE_DEFER, false, false, 0, 0, nullptr};
  pin_now = &defer;
  KT_ASSERT_EQ(t, driver_register(&supdrv), 0);
  struct test_device *s = kt_add("s8");
  KT_EXPECT_FALSE(t, device_is_bound(&s->dev));
  pinctrl_set_test_ops(nullptr);
  KT_EXPECT_EQ(t, device_attach(&s->dev), 1);
  device_unregister(&s->dev);
  device_unregister(&d->dev);
  teardown();
}


// ---- bus clocks -----------------------------------------------------------------------------------

// A device whose bus names a clock has it on while a driver is bound, and
// off again when the driver goes or its probe fails.
static void t_bus_clocks(struct ktest *t) {
  static u32 gate_reg;
  gate_reg = 0;
  struct clk *gate = clk_register_gate(nullptr, "ktl-busclk", nullptr, 0, &gate_reg, 0, 0, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(gate));
  struct clkdev_lookup *cl = clkdev_create(gate, "fclk", "%s", "c9");
  KT_ASSERT_TRUE(t, cl != nullptr);
  static const char *const ids[] = {"fclk", "missing", nullptr};
  static struct pm_clk_notifier_block clknb = {{}, ids};
  setup();
  pm_clk_add_notifier(&ktlbus, &clknb);
  pm_clk_add_notifier(nullptr, &clknb);  // ignored
  struct test_device *c = kt_add("c9");
  KT_EXPECT_EQ(t, gate_reg, 0u);
  KT_ASSERT_EQ(t, driver_register(&condrv), 0);
  KT_EXPECT_TRUE(t, device_is_bound(&c->dev));
  KT_EXPECT_EQ(t, gate_reg, 1u);
  KT_EXPECT_EQ(t, clk_get_enable_count(gate), 1u);
  device_release_driver(&c->dev);
  KT_EXPECT_EQ(t, gate_reg, 0u);
  KT_EXPECT_EQ(t, clk_get_enable_count(gate), 0u);
  c->probe_result = -EIO;  // a failed probe switches it off again
  KT_EXPECT_TRUE(t, device_attach(&c->dev) <= 0);
  KT_EXPECT_EQ(t, gate_reg, 0u);
  KT_EXPECT_EQ(t, clk_get_enable_count(gate), 0u);
  device_unregister(&c->dev);
  bus_unregister_notifier(&ktlbus, &clknb.nb);
  teardown();
  clkdev_drop(cl);
  clk_unregister_gate(gate);
}

static const struct ktest_case device_links_cases[] = {
    KTEST_CASE(t_add_flags),
    KTEST_CASE(t_probe_in_supplier_order),
    KTEST_CASE(t_consumer_autoremove_and_failed_probe),
    KTEST_CASE(t_sync_state_after_late_step),
    KTEST_CASE(t_stateless_references),
    KTEST_CASE(t_module_links),
    KTEST_CASE(t_pin_states),
    KTEST_CASE(t_bus_clocks),
};
KTEST_SUITE(device_links, device_links_cases);
