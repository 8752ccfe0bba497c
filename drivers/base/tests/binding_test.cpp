// Tests of driver binding on a test bus: probe results and what each
// leaves behind, deferral with its reasons and the late start-up step,
// asynchronous probing, the bind, unbind and drivers_probe files,
// registration errors, resources present before probing, and device
// messages with their identity.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/setup.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../base.h"
#include "device_fixture.h"

using namespace device_fixture;

namespace {

// Registers a private bus, ktbus, with fake devices whose probe outcome is chosen per device, and
// checks what the driver core makes of them. kt_device stores the wanted result in the fixture's
// test_device; kt_probe reads it back and counts the call. The binding tests share the static bus,
// the driver ktdrv and the counters, so they start with setup and must unregister devices, drivers
// and the bus before the next one registers them again. Outcomes are read from the counters,
// device fields, sysfs files, captured log text and uevents. t_timeout_option stands apart and
// feeds strings to the handler of a boot option.
int kt_uevent(struct device *dev, struct uevent_env *env) { return add_uevent_var(env, "MODALIAS=ktbus:%s", dev_name(dev)); }

struct bus_type ktbus = {.name = "ktbus", .uevent = kt_uevent};
// Stays unregistered, so that t_registration_errors can offer a driver for a bus the core does not
// know.
struct bus_type unregistered_bus = {.name = "ktnobus"};

unsigned int probes, removes;

int kt_probe(struct device *dev) {
  probes++;
  // Holds because devices on ktbus come from kt_device, where dev is embedded in a test_device.
  struct test_device *td = container_of(dev, struct test_device, dev);
  // Two errors pass through dev_err_probe to exercise its message: the text for -EPROBE_DEFER
  // becomes the reason shown in devices_deferred, while the one for -EIO is logged. Other results
  // are returned without a word.
  switch (td->probe_result) {
    case -EPROBE_DEFER: return dev_err_probe(dev, -EPROBE_DEFER, "waiting for supply\n");
    case -EIO: return dev_err_probe(dev, -EIO, "no luck\n");
    default: return td->probe_result;
  }
}

void kt_remove(struct device *dev) { removes++; }

struct device_driver ktdrv = {.name = "ktdrv", .bus = &ktbus, .probe = kt_probe, .remove = kt_remove};

// Only prepares the device. Registering it may call kt_probe at once, so probe_result has to be in
// place before that.
struct test_device *kt_device(const char *name, int probe_result) {
  struct test_device *td = test_device_new();
  dev_set_name(&td->dev, "%s", name);
  td->dev.bus = &ktbus;
  td->probe_result = probe_result;
  return td;
}

// The "devices_deferred" text.
void deferred_text(char *buf, size_t size) {
  ktest_seq_show(buf, size, [](struct seq_file *s) { devices_deferred_show(s, nullptr); });
}

void setup() {
  probes = removes = 0;
  released = 0;
  bus_register(&ktbus);
}

// Fits only tests that registered ktdrv; the others call bus_unregister alone, because
// unregistering a driver that is not registered logs a complaint.
void teardown() {
  driver_unregister(&ktdrv);
  bus_unregister(&ktbus);
}

} // namespace

static void t_probe_results(struct ktest *t) {
  setup();
  KT_ASSERT_EQ(t, driver_register(&ktdrv), 0);
  // -ENXIO and -ENODEV are expected to fail silently, -EIO to be logged as error -5, and
  // -EPROBE_DEFER to stay out of the log but appear in the deferred list.
  static const struct {
    int result;
    bool bound;
    const char *log;  // expected, or null for a silent failure
    bool deferred;
  } cases[] = {
      {0, true, nullptr, false},
      {-ENXIO, false, nullptr, false},
      {-ENODEV, false, nullptr, false},
      {-EIO, false, "ktdrv: probe of ktdev failed with error -5", false},
      {-EPROBE_DEFER, false, nullptr, true},
  };
  struct mount *mnt = sys_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  for (const auto &c : cases) {
    // The name is the same in each round, which works because the round ends by unregistering its
    // device.
    struct test_device *td = kt_device("ktdev", c.result);
    ktest_capture_buffer<2048> cap;
    cap.start();
    // Registration succeeds whatever the probe returned; the outcome shows only in the fields and
    // files checked below.
    KT_EXPECT_EQ(t, device_register(&td->dev), 0);
    cap.stop();
    KT_EXPECT_EQ(t, td->dev.driver == &ktdrv, c.bound);
    KT_EXPECT_EQ(t, sys_exists(mnt, "devices/ktdev/driver"), c.bound);
    KT_EXPECT_EQ(t, sys_exists(mnt, "bus/ktbus/drivers/ktdrv/ktdev"), c.bound);
    KT_EXPECT_EQ(t, td->dev.link_state, c.bound ? DL_DEV_DRIVER_BOUND : DL_DEV_NO_DRIVER);
    if (c.log) {
      KT_EXPECT_TRUE(t, cap.has(c.log));
      // A second message for the same failure: this one comes from dev_err_probe inside kt_probe,
      // the one above from the core.
      KT_EXPECT_TRUE(t, cap.has("ktdrv ktdev: error -EIO: no luck"));
    } else {
      KT_EXPECT_FALSE(t, cap.has("probe of"));
      KT_EXPECT_FALSE(t, cap.has("error"));
    }
    char text[512];
    deferred_text(text, sizeof(text));
    KT_EXPECT_EQ(t, strstr(text, "ktdev\tktdrv: waiting for supply\n") != nullptr, c.deferred);
    device_unregister(&td->dev);
    deferred_text(text, sizeof(text));
    // Unregistering also takes a device that still waits off the deferred list.
    KT_EXPECT_TRUE(t, strstr(text, "ktdev") == nullptr);
  }
  // Five cases must give five releases, so a failed probe may not leave a reference behind. Remove
  // runs once, for the single case that bound.
  KT_EXPECT_EQ(t, released, ARRAY_SIZE(cases));
  KT_EXPECT_EQ(t, removes, 1u);
  KT_EXPECT_EQ(t, driver_probe_done(), 0);
  kernfs_fixture::unmount(mnt);
  teardown();
}

static void t_deferred_late_step(struct ktest *t) {
  setup();
  KT_ASSERT_EQ(t, driver_register(&ktdrv), 0);
  // Back to boot before the late step: bindings count triggers but retry nothing.
  deferral_state_reset_for_test();
  struct test_device *x = kt_device("ktx", -EPROBE_DEFER);
  struct test_device *y = kt_device("kty", 0);
  KT_ASSERT_EQ(t, device_register(&x->dev), 0);
  KT_ASSERT_EQ(t, device_register(&y->dev), 0);
  wait_for_device_probe();
  // One probe for each device: ktx defers and kty binds, but that binding does not yet retry ktx.
  KT_EXPECT_EQ(t, probes, 2u);
  KT_EXPECT_TRUE(t, y->dev.driver == &ktdrv);
  KT_EXPECT_TRUE(t, x->dev.driver == nullptr);

  // The late step retries once when enabled and once more after boot is done.
  probes = 0;
  deferred_probe_initcall();
  // Both probes are retries of ktx, which still defers; kty is bound and not probed again.
  KT_EXPECT_EQ(t, probes, 2u);
  KT_EXPECT_TRUE(t, x->dev.driver == nullptr);

  // Now a binding elsewhere retries it, and it binds.
  x->probe_result = 0;
  probes = 0;
  struct test_device *z = kt_device("ktz", 0);
  KT_ASSERT_EQ(t, device_register(&z->dev), 0);
  wait_for_device_probe();
  // One probe for ktz and one retry of ktx, set off by the binding of ktz.
  KT_EXPECT_EQ(t, probes, 2u);
  KT_EXPECT_TRUE(t, x->dev.driver == &ktdrv);
  char text[256];
  deferred_text(text, sizeof(text));
  KT_EXPECT_TRUE(t, strstr(text, "ktx") == nullptr);
  device_unregister(&x->dev);
  device_unregister(&y->dev);
  device_unregister(&z->dev);
  teardown();
}

static void t_async_probing(struct ktest *t) {
  setup();
  struct device_driver async_drv = {.name = "ktasync", .bus = &ktbus, .probe_mode = PROBE_PREFER_ASYNCHRONOUS,
                                    .probe = kt_probe, .remove = kt_remove};
  // A device that waits for a driver, then one that comes after it.
  struct test_device *a = kt_device("kta1", 0);
  KT_ASSERT_EQ(t, device_register(&a->dev), 0);
  KT_ASSERT_EQ(t, driver_register(&async_drv), 0);
  struct test_device *b = kt_device("kta2", 0);
  KT_ASSERT_EQ(t, device_register(&b->dev), 0);
  // Asynchronous probes may still be running when the register calls return, so the driver fields
  // can be checked only after this.
  wait_for_device_probe();
  KT_EXPECT_TRUE(t, a->dev.driver == &async_drv);
  KT_EXPECT_TRUE(t, b->dev.driver == &async_drv);
  driver_unregister(&async_drv);
  // Unregistering the driver unbinds both devices, but they stay registered and are removed
  // separately below.
  KT_EXPECT_EQ(t, removes, 2u);
  KT_EXPECT_TRUE(t, a->dev.driver == nullptr);
  device_unregister(&a->dev);
  device_unregister(&b->dev);
  bus_unregister(&ktbus);
}

static void t_bind_files(struct ktest *t) {
  setup();
  KT_ASSERT_EQ(t, driver_register(&ktdrv), 0);
  struct mount *mnt = sys_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  char text[64];
  // A successful write returns the bytes taken, newline included: 2 for "0\n".
  KT_EXPECT_EQ(t, sys_write(mnt, "bus/ktbus/drivers_autoprobe", "0\n"), 2);
  KT_EXPECT_GT(t, kernfs_fixture::read_text(mnt, "bus/ktbus/drivers_autoprobe", text, sizeof(text)), 0);
  KT_EXPECT_STREQ(t, text, "0\n");
  struct test_device *w = kt_device("ktw", 0);
  KT_ASSERT_EQ(t, device_register(&w->dev), 0);
  KT_EXPECT_TRUE(t, w->dev.driver == nullptr);

  listen_uevents();
  // The steps act on one device in order, each starting from the state the one before left. A
  // successful "ktw\n" returns 4 and "ktw" returns 3, so the name is accepted with or without its
  // newline.
  static const struct {
    const char *file, *text;
    ssize_t ret;
    bool bound_after;
  } steps[] = {
      {"bus/ktbus/drivers/ktdrv/bind", "ktw\n", 4, true},
      {"bus/ktbus/drivers/ktdrv/bind", "ktw\n", -ENODEV, true},
      {"bus/ktbus/drivers/ktdrv/unbind", "ktw", 3, false},
      {"bus/ktbus/drivers/ktdrv/unbind", "ktw", -ENODEV, false},
      {"bus/ktbus/drivers/ktdrv/bind", "nosuch", -ENODEV, false},
      {"bus/ktbus/drivers_probe", "ktw\n", 4, true},
      {"bus/ktbus/drivers_probe", "nosuch", -ENODEV, true},
  };
  for (const auto &s : steps) {
    KT_EXPECT_EQ(t, sys_write(mnt, s.file, s.text), s.ret);
    KT_EXPECT_EQ(t, w->dev.driver == &ktdrv, s.bound_after);
    // The return value selects the event to look for: in this table 3 occurs only for the step
    // that unbinds and 4 only for those that bind. Steps that fail are not checked for events.
    if (s.ret == 3) {
      // The unbind event goes out without MODALIAS.
      KT_EXPECT_TRUE(t, uevent_starts("unbind@/devices/ktw"));
      KT_EXPECT_FALSE(t, uevent_has("MODALIAS=ktbus:ktw"));
      KT_EXPECT_TRUE(t, uevent_has("SUBSYSTEM=ktbus"));
    } else if (s.ret == 4) {
      KT_EXPECT_TRUE(t, uevent_starts("bind@/devices/ktw"));
      KT_EXPECT_TRUE(t, uevent_has("MODALIAS=ktbus:ktw"));
      KT_EXPECT_TRUE(t, uevent_has("DRIVER=ktdrv"));
    }
  }
  stop_uevents();
  // Only the one successful unbind has called remove so far; the last steps leave the device
  // bound.
  KT_EXPECT_EQ(t, removes, 1u);
  KT_EXPECT_EQ(t, sys_write(mnt, "bus/ktbus/drivers_autoprobe", "yes"), 3);
  KT_EXPECT_GT(t, kernfs_fixture::read_text(mnt, "bus/ktbus/drivers_autoprobe", text, sizeof(text)), 0);
  // The file shows the switch in its own form, "1", not the word that was written.
  KT_EXPECT_STREQ(t, text, "1\n");
  device_unregister(&w->dev);
  kernfs_fixture::unmount(mnt);
  teardown();
}

static void t_registration_errors(struct ktest *t) {
  setup();
  KT_ASSERT_EQ(t, driver_register(&ktdrv), 0);
  // A different struct with the same name on the same bus: the name alone must cause the clash.
  struct device_driver twin = {.name = "ktdrv", .bus = &ktbus};
  struct device_driver stray = {.name = "ktstray", .bus = &unregistered_bus};
  ktest_capture_buffer<2048> cap;
  cap.start();
  int twice = driver_register(&twin);
  int no_bus = driver_register(&stray);
  // stray was refused above, so this call is meant to provoke the "Unexpected driver unregister!"
  // message.
  driver_unregister(&stray);
  cap.stop();
  KT_EXPECT_EQ(t, twice, -EBUSY);
  KT_EXPECT_EQ(t, no_bus, -EINVAL);
  KT_EXPECT_TRUE(t, cap.has("Error: Driver 'ktdrv' is already registered, aborting..."));
  KT_EXPECT_TRUE(t, cap.has("Driver 'ktstray' was unable to register with bus_type 'ktnobus' because the bus was "
                            "not initialized."));
  KT_EXPECT_TRUE(t, cap.has("Unexpected driver unregister!"));
  // The refused twin must not have displaced the driver that was there first.
  KT_EXPECT_TRUE(t, driver_find("ktdrv", &ktbus) == &ktdrv);
  teardown();
  KT_EXPECT_TRUE(t, ktdrv.core_state == nullptr);
}

static void t_resources_before_probing(struct ktest *t) {
  setup();
  KT_ASSERT_EQ(t, driver_register(&ktdrv), 0);
  // Keeps registration from binding the device, so that a managed resource can be attached to it
  // while it has no driver.
  ktbus.subsys->drivers_autoprobe = false;
  struct test_device *r = kt_device("ktres", 0);
  KT_ASSERT_EQ(t, device_register(&r->dev), 0);
  // This allocation is what makes the bind below fail with -EBUSY.
  KT_ASSERT_TRUE(t, devm_kmalloc(&r->dev, 8, GFP_KERNEL) != nullptr);
  struct mount *mnt = sys_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  ktest_capture_buffer<1024> cap;
  cap.start();
  KT_EXPECT_EQ(t, sys_write(mnt, "bus/ktbus/drivers/ktdrv/bind", "ktres"), -EBUSY);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("ktbus ktres: Resources present before probing"));
  // The refusal comes before the driver's probe is called, and it must not leave a probe counted
  // as pending.
  KT_EXPECT_EQ(t, probes, 0u);
  KT_EXPECT_EQ(t, driver_probe_done(), 0);
  KT_EXPECT_TRUE(t, r->dev.driver == nullptr);
  kernfs_fixture::unmount(mnt);
  // The resources go with the device.
  device_unregister(&r->dev);
  KT_EXPECT_EQ(t, released, 1u);
  teardown();
}

static void t_device_messages(struct ktest *t) {
  setup();
  struct test_device *m = kt_device("ktmsg", 0);
  KT_ASSERT_EQ(t, device_register(&m->dev), 0);
  struct dev_printk_info info;
  // Without a device number the identity is "+", the subsystem, ":" and the device name. With one
  // it is the type letter and the numbers, so MKDEV(4, 64) gives "c4:64"; the letter is b when the
  // subsystem is called "block".
  static const struct {
    dev_t devt;
    const char *bus_name;
    const char *subsystem, *device;
  } ids[] = {
      {0, "ktbus", "ktbus", "+ktbus:ktmsg"},
      {MKDEV(4, 64), "ktbus", "ktbus", "c4:64"},
      {MKDEV(8, 0), "block", "block", "b8:0"},
  };
  for (const auto &c : ids) {
    m->dev.devt = c.devt;
    ktbus.name = c.bus_name;
    dev_log_identity(&m->dev, &info);
    KT_EXPECT_STREQ(t, info.subsystem, c.subsystem);
    KT_EXPECT_STREQ(t, info.device, c.device);
  }
  // The loop changed the shared bus and the device; the message checks below expect the prefix
  // "ktbus" again.
  ktbus.name = "ktbus";
  m->dev.devt = 0;
  ktest_capture_buffer<1024> cap;
  cap.start();
  _dev_info(&m->dev, "hello %d\n", 7);
  dev_printk(KERN_INFO, nullptr, "nobody\n");
  // With -EPROBE_DEFER the text stays out of the log, and the error is handed back so that a probe
  // can return it directly.
  int deferred = dev_err_probe(&m->dev, -EPROBE_DEFER, "later\n");
  cap.stop();
  // The device has no driver, so the bus name is the prefix; in t_probe_results it is the driver's
  // name, "ktdrv".
  KT_EXPECT_TRUE(t, cap.has("ktbus ktmsg: hello 7\n"));
  KT_EXPECT_TRUE(t, cap.has("(NULL device *): nobody\n"));
  KT_EXPECT_FALSE(t, cap.has("later"));
  KT_EXPECT_EQ(t, deferred, -EPROBE_DEFER);
  device_unregister(&m->dev);
  bus_unregister(&ktbus);
}

namespace {
unsigned int sif_adds;
// The comma expression counts the call and then returns 0 for success.
int sif_add(struct device *dev, struct subsys_interface *sif) { return ++sif_adds, 0; }
// Names order the devices; equal first letters compare equal.
int by_first_letter(const struct device *a, const struct device *b) { return dev_name(a)[2] - dev_name(b)[2]; }
// Skips "kt", so "kta1" adds "a1". out must already hold a string, since strcat appends to it;
// returning 0 keeps the walk going.
int append_name(struct device *dev, void *out) {
  strcat((char *)out, dev_name(dev) + 2);
  return 0;
}
} // namespace

static void t_bus_walks(struct ktest *t) {
  setup();
  const char *names[] = {"ktb1", "kta1", "ktb2", "kta2"};
  struct test_device *tds[4];
  for (int i = 0; i < 4; i++) {
    tds[i] = kt_device(names[i], 0);
    KT_ASSERT_EQ(t, device_register(&tds[i]->dev), 0);
  }
  struct subsys_interface sif = {.name = "ktsif", .subsys = &ktbus, .add_dev = sif_add};
  sif_adds = 0;
  KT_EXPECT_EQ(t, subsys_interface_register(&sif), 0);
  // The interface is registered after the devices, so it must be called for the four that are
  // already there.
  KT_EXPECT_EQ(t, sif_adds, 4u);
  // A comparison of 0 puts the later device first.
  bus_sort_breadthfirst(&ktbus, by_first_letter);
  char order[32] = "";
  KT_EXPECT_EQ(t, bus_for_each_dev(&ktbus, nullptr, order, append_name), 0);
  // Taking b1, a1, b2, a2 in turn, the list grows as b1; a1 b1; a1 b2 b1; a2 a1 b2 b1. The later
  // device of each letter ends up in front.
  KT_EXPECT_STREQ(t, order, "a2a1b2b1");
  subsys_interface_unregister(&sif);
  for (struct test_device *td : tds) device_unregister(&td->dev);
  bus_unregister(&ktbus);
  // Walking an unregistered bus is an error, not an empty walk.
  KT_EXPECT_EQ(t, bus_for_each_dev(&ktbus, nullptr, order, append_name), -EINVAL);
}

static void t_reprobe(struct ktest *t) {
  setup();
  KT_ASSERT_EQ(t, driver_register(&ktdrv), 0);
  ktbus.subsys->drivers_autoprobe = false;
  struct test_device *u = kt_device("ktre1", 0);
  struct test_device *b = kt_device("ktre2", 0);
  KT_ASSERT_EQ(t, device_register(&u->dev), 0);
  KT_ASSERT_EQ(t, device_register(&b->dev), 0);
  // An explicit attach works with automatic probing off, and 1 reports that a driver was bound.
  KT_ASSERT_EQ(t, device_attach(&b->dev), 1);
  ktbus.subsys->drivers_autoprobe = true;
  // An unbound device is attached; a bound one is unbound and bound again.
  KT_EXPECT_EQ(t, device_reprobe(&u->dev), 0);
  KT_EXPECT_TRUE(t, u->dev.driver == &ktdrv);
  // Cleared after the probe of ktre1, so that the counts cover only the unbinding and new binding
  // of ktre2.
  removes = probes = 0;
  KT_EXPECT_EQ(t, device_reprobe(&b->dev), 0);
  KT_EXPECT_TRUE(t, b->dev.driver == &ktdrv);
  KT_EXPECT_EQ(t, removes, 1u);
  KT_EXPECT_EQ(t, probes, 1u);
  device_unregister(&u->dev);
  device_unregister(&b->dev);
  teardown();
}

namespace {
// Matches every device but "ktbad", for which the match itself fails.
int failing_match(struct device *dev, struct device_driver *drv) {
  // A positive result is a match; a negative one is an error that driver_register is expected to
  // pass on.
  return strcmp(dev_name(dev), "ktbad") ? 1 : -ENOMEM;
}
} // namespace

static void t_attach_error_undoes_bindings(struct ktest *t) {
  static const u8 modes[] = {PROBE_FORCE_SYNCHRONOUS, PROBE_PREFER_ASYNCHRONOUS};
  for (u8 mode : modes) {
    setup();
    ktbus.match = failing_match;
    struct device_driver drv = {.name = "ktfail", .bus = &ktbus, .probe_mode = mode, .probe = kt_probe,
                                .remove = kt_remove};
    // ktgood is registered first, so that it may already be bound, or on its way, when the match
    // for ktbad fails.
    struct test_device *good = kt_device("ktgood", 0);
    struct test_device *bad = kt_device("ktbad", 0);
    KT_ASSERT_EQ(t, device_register(&good->dev), 0);
    KT_ASSERT_EQ(t, device_register(&bad->dev), 0);
    KT_EXPECT_EQ(t, driver_register(&drv), -ENOMEM);
    wait_for_device_probe();
    // Nothing stays bound to the driver that did not register.
    KT_EXPECT_TRUE(t, drv.core_state == nullptr);
    KT_ASSERT_TRUE(t, good->dev.driver == nullptr);
    // Compared with each other instead of a fixed number: what matters in both modes is that a
    // probe that ran was undone by a remove.
    KT_EXPECT_EQ(t, probes, removes);
    // ktbus is shared with the other tests, so the failing match must not stay in place.
    ktbus.match = nullptr;
    device_unregister(&good->dev);
    device_unregister(&bad->dev);
    bus_unregister(&ktbus);
  }
}

static void t_timeout_option(struct ktest *t) {
  const struct setup_word *word = nullptr;
  // Finds the handler by its key among the registered boot options, so the test covers the table
  // entry as well as the parsing.
  for (const struct setup_word *w = __setup_start; w < __setup_end; w++)
    if (!strcmp(w->key, "deferred_probe_timeout=")) word = w;
  KT_ASSERT_TRUE(t, word != nullptr);
  // Text that is not wholly a decimal number leaves the 3 in place. "010" gives 10, not the octal
  // 8, and "5s" is not cut down to 5.
  static const struct {
    const char *text;
    int timeout;  // after the word, starting from 3
  } cases[] = {
      {"7", 7}, {"010", 10}, {"-2", -2}, {"5s", 3}, {"0x10", 3}, {"", 3}, {"seven", 3},
  };
  int saved = driver_deferred_probe_timeout;
  for (const auto &c : cases) {
    char text[16];
    strlcpy(text, c.text, sizeof(text));
    driver_deferred_probe_timeout = 3;
    // The handler reports the option as handled with 1 even when it rejects the value.
    KT_EXPECT_EQ(t, word->handler(text), 1);
    KT_EXPECT_EQ(t, driver_deferred_probe_timeout, c.timeout);
  }
  // The timeout is global, so the value from before the test is put back.
  driver_deferred_probe_timeout = saved;
}

static const struct ktest_case driver_binding_cases[] = {
    KTEST_CASE(t_probe_results),
    KTEST_CASE(t_deferred_late_step),
    KTEST_CASE(t_async_probing),
    KTEST_CASE(t_bind_files),
    KTEST_CASE(t_registration_errors),
    KTEST_CASE(t_resources_before_probing),
    KTEST_CASE(t_device_messages),
    KTEST_CASE(t_bus_walks),
    KTEST_CASE(t_reprobe),
    KTEST_CASE(t_attach_error_undoes_bindings),
    KTEST_CASE(t_timeout_option),
};
KTEST_SUITE(driver_binding, driver_binding_cases);
