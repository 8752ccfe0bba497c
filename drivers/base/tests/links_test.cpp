// Tests of device links on a test bus: the flags a link may be made with,
// the shutdown order a link sets, probing in supplier order, unbinding of
// consumers with their supplier and the autoremove flags, sync_state held
// until the late step, stateless references, the devlink files; and the
// binding-time glue: module links of drivers and the initial pin state.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/ktest.h"
#include "nolvo/kthread.h"
#include "nolvo/module.h"
#include "nolvo/pinconf.h"
#include "nolvo/pinctrl.h"
#include "nolvo/clk-provider.h"
#include "nolvo/clkdev.h"
#include "nolvo/pm_clock.h"
#include "nolvo/pinctrl_machine.h"
#include "nolvo/pinctrl_provider.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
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
// A controller with one pin whose configuration writes are recorded (or
// refused with set_result), and maps for device "d8" naming it ("p8").
unsigned long pin_written;
int pin_set_result;
const struct pinctrl_pin_entry lk_pins[] = {{0, "LK0", nullptr}};
int lk_group_count(struct pinctrl_dev *) { return 0; }
const char *lk_group_label(struct pinctrl_dev *, unsigned int) { return nullptr; }
const struct pinctrl_ops lk_ops = {.group_count = lk_group_count, .group_label = lk_group_label};
int lk_set(struct pinctrl_dev *, unsigned int, unsigned long *configs, unsigned int n) {
  if (pin_set_result) return pin_set_result;
  pin_written = configs[n - 1];
  return 0;
}
const struct pinconf_ops lk_conf = {.pin_config_set = lk_set};
const struct pinctrl_controller_desc lk_desc = {
    .name = "lkpc", .pins = lk_pins, .npins = 1, .ctlops = &lk_ops, .confops = &lk_conf};
unsigned long lk_default[] = {0x101}, lk_init[] = {0x201}, lk_sleep[] = {0x301};
#define LK_MAP(dev, state, ctl, cfg) \
  {dev, state, PIN_MAP_TYPE_CONFIGS_PIN, ctl, {.configs = {"LK0", cfg, 1}}}
const struct pinctrl_map lk_none[] = {LK_MAP("other", "default", "p8", lk_default)};
const struct pinctrl_map lk_absent_ctl[] = {LK_MAP("d8", "default", "nope", lk_default)};
const struct pinctrl_map lk_sleep_only[] = {LK_MAP("d8", "sleep", "p8", lk_sleep)};
const struct pinctrl_map lk_default_only[] = {LK_MAP("d8", "default", "p8", lk_default)};
const struct pinctrl_map lk_both[] = {LK_MAP("d8", "default", "p8", lk_default), LK_MAP("d8", "init", "p8", lk_init)};
const struct pinctrl_map lk_late[] = {LK_MAP("s8", "default", "p9", lk_default)};

struct pin_case {
  const struct pinctrl_map *maps;
  unsigned int nmaps;
  int set_result;
  int result;
  unsigned long written;  // 0: nothing applied
  bool bound;             // pin states kept for the probe
};
} // namespace

static void t_pin_states(struct ktest *t) {
  static const struct pin_case cases[] = {
      {lk_none, 1, 0, 0, 0, false},                         // no maps for the device: probe goes on
      {lk_absent_ctl, 1, 0, -EPROBE_DEFER, 0, false},       // controller not there yet
      {lk_sleep_only, 1, 0, 0, 0, false},                   // no default state
      {lk_default_only, 1, 0, 0, 0x101, true},
      {lk_both, 2, 0, 0, 0x201, true},                      // "init" first
      {lk_default_only, 1, -EIO, 0, 0, false},              // other failures are not fatal
      {lk_default_only, 1, -EINVAL, -EINVAL, 0, false},
  };
  setup();
  struct test_device *pc = kt_add("p8");
  struct pinctrl_dev *pctldev = pinctrl_register(&lk_desc, &pc->dev, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(pctldev));
  struct test_device *d = kt_add("d8");
  for (const auto &c : cases) {
    KT_ASSERT_EQ(t, pinctrl_register_mappings(c.maps, c.nmaps), 0);
    pin_written = 0;
    pin_set_result = c.set_result;
    KT_EXPECT_EQ(t, device_bind_pin_states(&d->dev), c.result);
    KT_EXPECT_EQ(t, pin_written, c.written);
    KT_EXPECT_EQ(t, d->dev.pins != nullptr, c.bound);
    devres_unwind_device(&d->dev);
    d->dev.pins = nullptr;
    pinctrl_unregister_mappings(c.maps);
  }
  pin_set_result = 0;
  // A device in "init" moves to "default" after its probe.
  KT_ASSERT_EQ(t, pinctrl_register_mappings(lk_both, 2), 0);
  KT_EXPECT_EQ(t, device_bind_pin_states(&d->dev), 0);
  KT_EXPECT_EQ(t, pin_written, 0x201ul);
  pinctrl_after_probe(&d->dev);
  KT_EXPECT_EQ(t, pin_written, 0x101ul);
  devres_unwind_device(&d->dev);
  d->dev.pins = nullptr;
  pinctrl_unregister_mappings(lk_both);
  // A deferring controller parks the device's probe until it registers.
  KT_ASSERT_EQ(t, pinctrl_register_mappings(lk_late, 1), 0);
  KT_ASSERT_EQ(t, driver_register(&supdrv), 0);
  struct test_device *s = kt_add("s8");
  KT_EXPECT_FALSE(t, device_is_bound(&s->dev));
  struct test_device *pc9 = kt_add("p9");
  struct pinctrl_dev *pctldev9 = pinctrl_register(&lk_desc, &pc9->dev, nullptr);
  KT_EXPECT_FALSE(t, IS_ERR(pctldev9));
  pin_written = 0;
  KT_EXPECT_EQ(t, device_attach(&s->dev), 1);
  KT_EXPECT_EQ(t, pin_written, 0x101ul);
  device_unregister(&s->dev);
  pinctrl_unregister_mappings(lk_late);
  pinctrl_unregister(pctldev9);
  pinctrl_unregister(pctldev);
  device_unregister(&pc9->dev);
  device_unregister(&pc->dev);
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

// ---- suppliers that firmware nodes describe -------------------------------------------------------

namespace {
// A node whose add-links step answers `result`.
struct kt_fwnode {
  struct fwnode_handle handle;
  int result;
};
int kt_link_suppliers(struct fwnode_handle *fwnode, struct device *dev) {
  return container_of(fwnode, struct kt_fwnode, handle)->result;
}
const struct fwnode_ops kt_fwnode_ops = {.link_suppliers = kt_link_suppliers};

struct test_device *kt_add_with_node(const char *name, struct kt_fwnode *node) {
  struct test_device *td = test_device_new();
  dev_set_name(&td->dev, "%s", name);
  td->dev.bus = &ktlbus;
  node->handle.ops = &kt_fwnode_ops;
  td->dev.fwnode = &node->handle;
  device_register(&td->dev);
  return td;
}
} // namespace

// A device that waits for a missing supplier shows it in "waiting_for_supplier"
// until a later device lets its node make the links; once bound the file goes,
// also when the wait had already ended.
static void t_waiting_for_supplier(struct ktest *t) {
  setup();
  u32 saved_mode = fw_devlink_mode;
  static const struct {
    u32 mode;
    int result;
    const char *waiting;  // "": no file
  } cases[] = {
      {dl::reprobe_consumer, -ENODEV, "1"},
      {dl::sync_state_only, -ENODEV, "0"},  // permissive: the wait never blocks probing
      {dl::reprobe_consumer, -EINVAL, "0"},
      {dl::reprobe_consumer, 0, ""},
      {0, -ENODEV, ""},                     // off
  };
  struct mount *mnt = sys_mount();
  char text[16];
  for (const auto &cs : cases) {
    fw_devlink_mode = cs.mode;
    static struct kt_fwnode node;
    node.result = cs.result;
    struct test_device *c = kt_add_with_node("c11", &node);
    bool has_file = sys_exists(mnt, "devices/c11/waiting_for_supplier");
    KT_EXPECT_EQ(t, has_file, cs.waiting[0] != 0);
    if (has_file) {
      read_file(mnt, "devices/c11/waiting_for_supplier", text, sizeof(text));
      KT_EXPECT_STREQ(t, text, cs.waiting);
    }
    device_unregister(&c->dev);
  }

  fw_devlink_mode = dl::reprobe_consumer;
  static struct kt_fwnode cnode, snode;
  cnode.result = -ENODEV;
  struct test_device *c = kt_add_with_node("c10", &cnode);
  read_file(mnt, "devices/c10/waiting_for_supplier", text, sizeof(text));
  KT_EXPECT_STREQ(t, text, "1");
  // The supplier's arrival retries the waiting device; its node now makes the links.
  cnode.result = 0;
  struct test_device *s = kt_add_with_node("s10", &snode);
  read_file(mnt, "devices/c10/waiting_for_supplier", text, sizeof(text));
  KT_EXPECT_STREQ(t, text, "0");
  KT_ASSERT_EQ(t, driver_register(&condrv), 0);
  KT_EXPECT_TRUE(t, device_is_bound(&c->dev));
  KT_EXPECT_FALSE(t, sys_exists(mnt, "devices/c10/waiting_for_supplier"));
  fw_devlink_mode = saved_mode;
  kernfs_fixture::unmount(mnt);
  device_unregister(&c->dev);
  device_unregister(&s->dev);
  teardown();
}

namespace {
struct mount *reader_mnt;
char reader_text[16];
int reader_done;
int wfs_reader(void *) {
  kernfs_fixture::read_text(reader_mnt, "devices/c12/waiting_for_supplier", reader_text, sizeof(reader_text));
  WRITE_ONCE(reader_done, 1);
  return 0;
}
} // namespace

// A read of "waiting_for_supplier" while the device is binding (its mutex
// held, the file about to go) must not keep the binding from removing it.
static void t_waiting_for_supplier_read_during_bind(struct ktest *t) {
  setup();
  u32 saved_mode = fw_devlink_mode;
  fw_devlink_mode = dl::reprobe_consumer;
  static struct kt_fwnode node;
  node.result = -ENODEV;
  struct test_device *c = kt_add_with_node("c12", &node);
  reader_mnt = sys_mount();
  KT_ASSERT_TRUE(t, sys_exists(reader_mnt, "devices/c12/waiting_for_supplier"));
  reader_done = 0;
  mutex_lock(&c->dev.mutex);
  struct task_struct *k = kthread_run(wfs_reader, nullptr, "kt_wfs_reader");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  // Until the reader has its answer or sleeps on the device mutex.
  while (!READ_ONCE(reader_done) && list_empty(&c->dev.mutex.waiters)) msleep(1);
  device_links_driver_bound(&c->dev);
  mutex_unlock(&c->dev.mutex);
  while (!READ_ONCE(reader_done)) msleep(1);
  KT_EXPECT_STREQ(t, reader_text, "1\n");
  KT_EXPECT_FALSE(t, sys_exists(reader_mnt, "devices/c12/waiting_for_supplier"));
  fw_devlink_mode = saved_mode;
  kernfs_fixture::unmount(reader_mnt);
  device_unregister(&c->dev);
  teardown();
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
    KTEST_CASE(t_waiting_for_supplier),
    KTEST_CASE(t_waiting_for_supplier_read_during_bind),
};
KTEST_SUITE(device_links, device_links_cases);
