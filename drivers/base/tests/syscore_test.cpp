// Tests of the system-core operations registry: shutdown order, records
// without a shutdown hook, the initcall_debug lines and unregistration.
// The records registered at boot are set aside while a case runs.
// And the devices' shutdown walk, on test devices alone (the devices of
// /sys/devices set aside meanwhile): its order, the class, bus and driver
// hooks it calls, its lines, and probing blocked behind it.
#include "nolvo/kernel.h"
#include "nolvo/cpufreq.h"
#include "nolvo/device.h"
#include "nolvo/init.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/syscore_ops.h"
#include "../base.h"
#include "device_fixture.h"

namespace {

char calls[8];
unsigned int ncalls;
void note(char c) {
  if (ncalls + 1 < sizeof(calls)) calls[ncalls++] = c;
  calls[ncalls] = '\0';
}
void shutdown_x() { note('X'); }
void shutdown_y() { note('Y'); }
int suspend_z() {
  note('z');
  return 0;
}

char capture_buf[512];
struct ktest_capture capture;

unsigned int count_of(const char *needle) {
  unsigned int n = 0;
  for (const char *p = capture_buf; (p = strstr(p, needle)); p++) n++;
  return n;
}

} // namespace

static void t_shutdown_newest_first(struct ktest *t) {
  struct list_head boot_records;
  INIT_LIST_HEAD(&boot_records);
  list_splice_init(&syscore_ops_list, &boot_records);
  bool saved_debug = initcall_debug;

  struct syscore_ops x = {{}, nullptr, nullptr, shutdown_x};
  struct syscore_ops z = {{}, suspend_z, nullptr, nullptr};
  struct syscore_ops y = {{}, nullptr, nullptr, shutdown_y};
  register_syscore_ops(&x);
  register_syscore_ops(&z);
  register_syscore_ops(&y);

  static const struct {
    bool debug;
    unsigned int lines;
  } runs[] = {{false, 0}, {true, 2}};
  for (const auto &r : runs) {
    ncalls = 0;
    calls[0] = '\0';
    initcall_debug = r.debug;
    ktest_capture_begin(&capture, capture_buf, sizeof(capture_buf));
    syscore_shutdown_all();
    ktest_capture_end(&capture);
    KT_EXPECT_STREQ(t, calls, "YX");
    KT_EXPECT_EQ(t, count_of("PM: Calling "), r.lines);
  }
  // The lines name the hooks, newest first.
  char first[64];
  snprintf(first, sizeof(first), "PM: Calling %pS\n", (void *)shutdown_y);
  KT_EXPECT_TRUE(t, strstr(capture_buf, first) == capture_buf);
  KT_EXPECT_FALSE(t, mutex_is_locked(&syscore_list_mutex));

  // A record taken off the list is not called any more.
  initcall_debug = false;
  unregister_syscore_ops(&y);
  ncalls = 0;
  syscore_shutdown_all();
  KT_EXPECT_STREQ(t, calls, "X");
  unregister_syscore_ops(&x);
  unregister_syscore_ops(&z);
  KT_EXPECT_TRUE(t, list_empty(&syscore_ops_list));

  initcall_debug = saved_debug;
  list_splice(&boot_records, &syscore_ops_list);
}

namespace {

char shut_log[128];
void shut_note(struct device *dev, const char *what) {
  size_t n = strlen(shut_log);
  snprintf(shut_log + n, sizeof(shut_log) - n, "%s%s:%s", n ? " " : "", dev_name(dev), what);
}
// Each hook notes the device and whether its own and its parent's mutex are held.
void shut_note_locked(struct device *dev, const char *what) {
  bool locked = mutex_is_locked(&dev->mutex) && (!dev->parent || mutex_is_locked(&dev->parent->mutex));
  shut_note(dev, locked ? what : "unlocked");
}
int class_pre(struct device *dev) {
  shut_note_locked(dev, "pre");
  return 0;
}
void bus_shut(struct device *dev) { shut_note_locked(dev, "bus"); }
void drv_shut(struct device *dev) { shut_note_locked(dev, "drv"); }

// A bus with its own shutdown, one without; a driver with a shutdown on each.
struct bus_type shut_bus = {.name = "ktshutbus", .shutdown = bus_shut};
struct bus_type plain_bus = {.name = "ktplainbus"};
struct device_driver shut_bus_drv = {.name = "ktshutdrv", .bus = &shut_bus, .shutdown = drv_shut};
struct device_driver plain_bus_drv = {.name = "ktplaindrv", .bus = &plain_bus, .shutdown = drv_shut};
struct device_class pre_class = {.name = "ktshutclass", .shutdown_pre = class_pre};

device_fixture::test_device *shut_device(const char *name, struct bus_type *bus, struct device *parent) {
  device_fixture::test_device *td = device_fixture::test_device_new();
  dev_set_name(&td->dev, "%s", name);
  td->dev.bus = bus;
  td->dev.parent = parent;
  return td;
}

} // namespace

// Three devices registered P, then Q (P's child, on the bus with a shutdown,
// bound to a driver with one too), then R (of a class with shutdown_pre): R
// goes first with its class hook, Q gets only its bus's, P its driver's last;
// each called under the device's and its parent's mutex. Afterwards the set is empty and a new device is
// left unbound until probing is unblocked.
static void t_devices_shutdown_walk(struct ktest *t) {
  struct list_head boot_devices;
  INIT_LIST_HEAD(&boot_devices);
  bool saved_debug = initcall_debug;
  KT_ASSERT_EQ(t, bus_register(&shut_bus), 0);
  KT_ASSERT_EQ(t, bus_register(&plain_bus), 0);
  KT_ASSERT_EQ(t, class_register(&pre_class), 0);
  KT_ASSERT_EQ(t, driver_register(&shut_bus_drv), 0);
  KT_ASSERT_EQ(t, driver_register(&plain_bus_drv), 0);

  static const struct {
    bool debug;
    unsigned int pre_lines, shutdown_lines;
  } runs[] = {{false, 0, 0}, {true, 1, 2}};
  for (const auto &r : runs) {
    device_fixture::released = 0;
    list_splice_init(&devices_set->members, &boot_devices);
    device_fixture::test_device *p = shut_device("ktshut-p", &plain_bus, nullptr);
    KT_ASSERT_EQ(t, device_register(&p->dev), 0);
    device_fixture::test_device *q = shut_device("ktshut-q", &shut_bus, &p->dev);
    KT_ASSERT_EQ(t, device_register(&q->dev), 0);
    device_fixture::test_device *rd = shut_device("ktshut-r", nullptr, nullptr);
    rd->dev.class_ = &pre_class;
    KT_ASSERT_EQ(t, device_register(&rd->dev), 0);
    KT_EXPECT_TRUE(t, p->dev.driver == &plain_bus_drv && q->dev.driver == &shut_bus_drv);

    shut_log[0] = '\0';
    initcall_debug = r.debug;
    ktest_capture_begin(&capture, capture_buf, sizeof(capture_buf));
    device_shutdown_all();
    ktest_capture_end(&capture);
    initcall_debug = saved_debug;
    KT_EXPECT_STREQ(t, shut_log, "ktshut-r:pre ktshut-q:bus ktshut-p:drv");
    KT_EXPECT_EQ(t, count_of("shutdown_pre\n"), r.pre_lines);
    KT_EXPECT_EQ(t, count_of("shutdown\n"), r.shutdown_lines);
    KT_EXPECT_TRUE(t, list_empty(&devices_set->members));
    KT_EXPECT_FALSE(t, mutex_is_locked(&p->dev.mutex) || mutex_is_locked(&q->dev.mutex) || mutex_is_locked(&rd->dev.mutex));

    // No binding starts behind the walk.
    device_fixture::test_device *late = shut_device("ktshut-late", &plain_bus, nullptr);
    KT_EXPECT_EQ(t, device_register(&late->dev), 0);
    KT_EXPECT_TRUE(t, late->dev.driver == nullptr);
    device_unblock_probing();
    wait_for_device_probe();
    KT_EXPECT_TRUE(t, late->dev.driver == &plain_bus_drv);

    // The devices stay registered, off the list; unregistering them still works.
    KT_EXPECT_TRUE(t, device_is_registered(&p->dev) && device_is_registered(&rd->dev));
    device_unregister(&late->dev);
    device_unregister(&rd->dev);
    device_unregister(&q->dev);
    device_unregister(&p->dev);
    KT_EXPECT_EQ(t, device_fixture::released, 4u);
    list_splice(&boot_devices, &devices_set->members);
    INIT_LIST_HEAD(&boot_devices);
  }
  cpufreq_resume();

  driver_unregister(&plain_bus_drv);
  driver_unregister(&shut_bus_drv);
  class_unregister(&pre_class);
  bus_unregister(&plain_bus);
  bus_unregister(&shut_bus);
}

static const struct ktest_case syscore_cases[] = {
    KTEST_CASE(t_shutdown_newest_first),
    KTEST_CASE(t_devices_shutdown_walk),
};
KTEST_SUITE(syscore, syscore_cases);
