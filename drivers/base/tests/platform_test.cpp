// Tests of the platform bus: device names by instance id, resources claimed
// and given back, the driver_override file and matching, interrupt and
// resource lookups, drivers that probe only the devices present, and the
// registration helpers that undo what they did on a failure.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/irq.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "device_fixture.h"

using namespace device_fixture;

namespace {

// Both ends are inclusive, so mem(0xe0100000, 0xe0100fff) covers 0x1000 bytes. The fields are
// filled by position, and the name stays null; t_resource_claims relies on that to see the name
// that the add fills in.
struct resource mem(resource_size_t start, resource_size_t end) {
  return {start, end, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
}
struct resource io(resource_size_t start, resource_size_t end) {
  return {start, end, nullptr, IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
}
// An interrupt is a range of a single number, hence start equal to end. The trigger bits share the
// flags word with the type bit, so they are ORed in and leave the type readable.
struct resource irq(resource_size_t n, const char *name = nullptr, unsigned long trigger = 0) {
  return {n, n, name, IORESOURCE_IRQ | trigger, 0, nullptr, nullptr, nullptr};
}

// Allocates a device but does not put it on the bus. The caller owns the result: a device that was
// added is given back with platform_device_unregister, one that was not added, or whose add
// failed, with platform_device_put.
struct platform_device *make(const char *name, int id, const struct resource *res = nullptr, unsigned int n = 0) {
  struct platform_device *pdev = platform_device_alloc(name, id);
  if (pdev && res) platform_device_add_resources(pdev, res, n);
  return pdev;
}

// A resource of the tree that starts at `start`, searched from `root`.
bool claimed_at(struct resource *root, resource_size_t start) {
  // Siblings do not overlap, so at most one of them can contain the address and the walk may
  // descend into it without coming back. With just 0xe0100000-0xe0100fff claimed, a search for
  // 0xe0100800 enters that range, finds no child starting there and answers false: lying inside a
  // claim is not the same as being one.
  for (struct resource *r = root->child; r; r = r->sibling) {
    if (r->start == start) return true;
    if (r->start < start && r->end >= start) return claimed_at(r, start);
  }
  return false;
}

// The names are not "serial8250": the 8250 driver owns that device.
void t_device_names(struct ktest *t) {
  struct mount *sys = sys_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(sys));
  struct name_case {
    int id;
    const char *name, *path;
  };
  // Start-up devices (such as "alarmtimer") may hold the lowest automatic
  // ids: the expected name is the first free one's.
  struct platform_device *first = make("ktuart8250", PLATFORM_DEVID_AUTO);
  KT_ASSERT_TRUE(t, first != nullptr);
  KT_ASSERT_EQ(t, platform_device_add(first), 0);
  char auto_name[48], auto_path[96];
  // The name and path are copied out because `first` may be freed by the unregister below, while
  // the table and the check after the loop still need the text.
  snprintf(auto_name, sizeof(auto_name), "%s", dev_name(&first->dev));
  snprintf(auto_path, sizeof(auto_path), "bus/platform/devices/%s", auto_name);
  platform_device_unregister(first);
  const name_case cases[] = {
      {PLATFORM_DEVID_NONE, "ktuart8250", "devices/platform/ktuart8250"},
      {2, "ktuart8250.2", "devices/platform/ktuart8250.2"},
      {PLATFORM_DEVID_AUTO, auto_name, auto_path},
  };
  for (const name_case &c : cases) {
    struct platform_device *pdev = make("ktuart8250", c.id);
    KT_ASSERT_TRUE(t, pdev != nullptr);
    // Listening covers the add alone, so the MODALIAS event found further down belongs to this
    // device and not to the previous round.
    listen_uevents();
    KT_EXPECT_EQ(t, platform_device_add(pdev), 0);
    stop_uevents();
    KT_EXPECT_STREQ(t, dev_name(&pdev->dev), c.name);
    KT_EXPECT_TRUE(t, sys_exists(sys, c.path));
    KT_EXPECT_TRUE(t, uevent_has("MODALIAS=platform:ktuart8250"));
    KT_EXPECT_EQ(t, pdev->dev.parent, &platform_bus);
    char text[64];
    char path[96];
    // The directory carries the instance id but the alias does not: for id 2 the file is under
    // ktuart8250.2 and still reads "platform:ktuart8250", since drivers are matched by the bare
    // name.
    snprintf(path, sizeof(path), "devices/platform/%s/modalias", c.name);
    KT_EXPECT_GT(t, kernfs_fixture::read_text(sys, path, text, sizeof(text)), 0);
    KT_EXPECT_STREQ(t, text, "platform:ktuart8250\n");
    snprintf(path, sizeof(path), "devices/platform/%s/numa_node", c.name);
    KT_EXPECT_FALSE(t, sys_exists(sys, path));
    // Removal is done in two steps, because the id and the vanished path are checked in between.
    // Unregistering would drop the reference as well, and pdev->id could then be read from freed
    // memory.
    platform_device_del(pdev);
    KT_EXPECT_EQ(t, pdev->id, c.id);  // an automatic id goes back
    KT_EXPECT_FALSE(t, sys_exists(sys, c.path));
    platform_device_put(pdev);
  }
  // The automatic id given back is the next one's.
  struct platform_device *again = make("ktuart8250", PLATFORM_DEVID_AUTO);
  KT_EXPECT_EQ(t, platform_device_add(again), 0);
  KT_EXPECT_STREQ(t, dev_name(&again->dev), auto_name);
  platform_device_unregister(again);
  // These two calls have no result to compare; they pass by returning. Cleanup code may hand over
  // a null or error pointer after a failed allocation.
  platform_device_del(nullptr);
  platform_device_unregister((struct platform_device *)ERR_PTR(-ENOMEM));
  kernfs_fixture::unmount(sys);
}

void t_resource_claims(struct ktest *t) {
  ktest_capture_buffer<1024> log;
  const struct resource first[] = {mem(0xe0100000, 0xe0100fff), irq(9)};
  const struct resource second[] = {mem(0xe0100800, 0xe01017ff)};
  // The memory range at index 1 overlaps the last 16 bytes of the first device's range (0xe0100ff0
  // to 0xe0100fff). The ports at index 0 are free and get claimed before that failure, so this
  // device shows the rollback of an earlier claim, and the message must name resource 1.
  const struct resource third[] = {io(0x2e0, 0x2e7), mem(0xe0100ff0, 0xe010100f), io(0x2e8, 0x2ef)};
  struct platform_device *a = make("kt-claim", 0, first, 2);
  struct platform_device *b = make("kt-claim", 1, second, 1);
  struct platform_device *c = make("kt-claim", PLATFORM_DEVID_AUTO, third, 3);
  KT_ASSERT_EQ(t, platform_device_add(a), 0);
  KT_EXPECT_TRUE(t, claimed_at(&iomem_resource, 0xe0100000));
  KT_EXPECT_STREQ(t, a->resources[0].name, "kt-claim.0");  // named after the device
  KT_EXPECT_TRUE(t, a->resources[1].parent == nullptr);     // interrupts are not inserted
  log.start();
  KT_EXPECT_EQ(t, platform_device_add(b), -EBUSY);
  KT_EXPECT_EQ(t, platform_device_add(c), -EBUSY);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("failed to claim resource 0: [mem 0xe0100800-0xe01017ff]\n"));
  KT_EXPECT_TRUE(t, log.has("failed to claim resource 1: [mem 0xe0100ff0-0xe010100f]\n"));
  // Nothing of the failed devices stays claimed; the automatic id went back.
  KT_EXPECT_FALSE(t, claimed_at(&iomem_resource, 0xe0100800));
  KT_EXPECT_FALSE(t, claimed_at(&ioport_resource, 0x2e0));
  KT_EXPECT_TRUE(t, c->resources[0].parent == nullptr);
  KT_EXPECT_EQ(t, c->id, PLATFORM_DEVID_AUTO);
  // A failed add leaves the caller with the reference from the allocation, so these two are put;
  // unregistering would try to remove devices that are not on the bus.
  platform_device_put(b);
  platform_device_put(c);
  platform_device_unregister(a);
  KT_EXPECT_FALSE(t, claimed_at(&iomem_resource, 0xe0100000));
}

// Shared by the probe callbacks and by several tests. A test that checks it sets it to zero first,
// as the count left by an earlier test would otherwise be added in.
int probes;
int count_probe(struct platform_device *) {
  probes++;
  return 0;
}

void t_driver_override(struct ktest *t) {
  struct mount *sys = sys_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(sys));
  struct platform_driver by_name = {}, foo = {};
  by_name.driver.name = "kt-ovr";
  by_name.probe = count_probe;
  foo.driver.name = "foo";
  foo.probe = count_probe;
  struct platform_device *pdev = make("kt-ovr", PLATFORM_DEVID_NONE);
  KT_ASSERT_EQ(t, platform_device_add(pdev), 0);
  const char *file = "devices/platform/kt-ovr/driver_override";
  char text[32];
  // An override that is not set prints as "(null)": six characters and the newline make the 7
  // bytes expected here.
  KT_EXPECT_EQ(t, kernfs_fixture::read_text(sys, file, text, sizeof(text)), 7);
  KT_EXPECT_STREQ(t, text, "(null)\n");
  // The write reports all 4 bytes as taken, newline included, but the stored text is without the
  // newline. Keeping it would make the comparison with the driver name "foo" fail.
  KT_EXPECT_EQ(t, sys_write(sys, file, "foo\n"), 4);
  KT_EXPECT_STREQ(t, pdev->driver_override, "foo");
  kernfs_fixture::read_text(sys, file, text, sizeof(text));
  KT_EXPECT_STREQ(t, text, "foo\n");
  probes = 0;
  // The device is already on the bus, so registering a driver is what triggers matching. The
  // override replaces the name comparison: "kt-ovr" registers without a probe although it equals
  // the device name, and "foo" then binds.
  KT_EXPECT_EQ(t, platform_driver_register(&by_name), 0);
  KT_EXPECT_EQ(t, probes, 0);  // the name no longer matches
  KT_EXPECT_EQ(t, platform_driver_register(&foo), 0);
  KT_EXPECT_EQ(t, probes, 1);
  KT_EXPECT_EQ(t, pdev->dev.driver, &foo.driver);
  platform_driver_unregister(&foo);
  // A lone newline removes the override. The pointer must be null again, not an empty text,
  // because a text that is set takes part in matching.
  KT_EXPECT_EQ(t, sys_write(sys, file, "\n"), 1);
  KT_EXPECT_TRUE(t, pdev->driver_override == nullptr);
  // A text longer than 4094 bytes is refused.
  char *big = (char *)kmalloc(4096, GFP_KERNEL);
  // 4095 characters is the shortest text over the limit, so this checks the boundary itself.
  memset(big, 'x', 4095);
  big[4095] = 0;
  KT_EXPECT_EQ(t, sys_write(sys, file, big), -EINVAL);
  kfree(big);
  platform_driver_unregister(&by_name);
  platform_device_unregister(pdev);
  kernfs_fixture::unmount(sys);
}

void t_id_table_match(struct ktest *t) {
  // Static because a bound device keeps a pointer into the table: matched_id is expected to be
  // &ids[1] itself, not a copy, so the entries must outlive the binding.
  static const struct platform_device_id ids[] = {{"kt-uart-a", 1}, {"kt-uart-b", 2}, {"", 0}};
  struct platform_driver drv = {};
  drv.driver.name = "kt-uart";
  drv.id_table = ids;
  drv.probe = count_probe;
  struct platform_device *b = make("kt-uart-b", 0), *plain = make("kt-uart", 0);
  probes = 0;
  // Here the driver comes first and the devices follow, so the probes run inside
  // platform_device_add, the reverse of the order in t_driver_override.
  KT_ASSERT_EQ(t, platform_driver_register(&drv), 0);
  KT_EXPECT_EQ(t, platform_device_add(b), 0);
  KT_EXPECT_EQ(t, platform_device_add(plain), 0);
  KT_EXPECT_EQ(t, probes, 1);  // with a table the driver's own name does not match
  KT_EXPECT_EQ(t, b->matched_id, &ids[1]);
  KT_EXPECT_TRUE(t, plain->dev.driver == nullptr);
  struct device *found = platform_find_device_by_driver(nullptr, &drv.driver);
  KT_EXPECT_EQ(t, found, &b->dev);
  // The lookup returns its device with a reference held; without this put the device would outlive
  // its unregister.
  put_device(found);
  platform_device_unregister(b);
  platform_device_unregister(plain);
  platform_driver_unregister(&drv);
}

void t_irq_lookup(struct ktest *t) {
  ktest_capture_buffer<1024> log;
  // Four entries, of which the first three are added at the start; the whole list is installed
  // later in the test. The memory range sits between the interrupts so that positions in the list
  // and interrupt indices differ.
  const struct resource res[] = {irq(5, "rx"), mem(0xe0200000, 0xe0200fff), irq(7, "tx"),
                                 irq(200, "gone", IORESOURCE_IRQ_HIGHEDGE)};
  struct platform_device *pdev = make("kt-irq", PLATFORM_DEVID_NONE, res, 3);
  KT_ASSERT_EQ(t, platform_device_add(pdev), 0);
  KT_EXPECT_EQ(t, platform_get_irq(pdev, 0), 5);
  // The index counts resources of the wanted type, not list positions. Index 1 skips the memory
  // range and lands on resources[2], which gives interrupt 7.
  KT_EXPECT_EQ(t, platform_get_irq(pdev, 1), 7);
  log.start();
  KT_EXPECT_EQ(t, platform_get_irq(pdev, 2), -ENXIO);
  KT_EXPECT_EQ(t, platform_get_irq_byname(pdev, "none"), -ENXIO);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("kt-irq: IRQ index 2 not found\n"));
  KT_EXPECT_TRUE(t, log.has("kt-irq: IRQ none not found\n"));
  KT_EXPECT_EQ(t, platform_get_irq_optional(pdev, 3), -ENXIO);
  KT_EXPECT_EQ(t, platform_irq_count(pdev), 2);
  KT_EXPECT_EQ(t, platform_get_irq_byname(pdev, "tx"), 7);
  KT_EXPECT_EQ(t, platform_get_resource(pdev, IORESOURCE_MEM, 0), &pdev->resources[1]);
  KT_EXPECT_TRUE(t, platform_get_resource(pdev, IORESOURCE_MEM, 1) == nullptr);
  KT_EXPECT_EQ(t, platform_get_resource(pdev, IORESOURCE_IRQ, 1), &pdev->resources[2]);
  KT_EXPECT_EQ(t, platform_get_resource_byname(pdev, IORESOURCE_IRQ, "rx"), &pdev->resources[0]);
  // A lookup by name filters on the type too: "rx" exists, but as an interrupt.
  KT_EXPECT_TRUE(t, platform_get_resource_byname(pdev, IORESOURCE_MEM, "rx") == nullptr);
  // Trigger bits set the line's default trigger; an unknown line is missing.
  KT_EXPECT_EQ(t, platform_device_add_resources(pdev, res, 4), 0);
  KT_EXPECT_EQ(t, platform_get_irq_optional(pdev, 3), -ENXIO);
  struct irq_data *d = irq_get_irq_data(5);
  KT_ASSERT_TRUE(t, d != nullptr);
  u32 saved = d->common->state;
  pdev->resources[0].flags |= IORESOURCE_IRQ_LOWLEVEL;
  KT_EXPECT_EQ(t, platform_get_irq_optional(pdev, 0), 5);
  KT_EXPECT_EQ(t, irqd_get_trigger_type(d), (u32)IORESOURCE_IRQ_LOWLEVEL);
  KT_EXPECT_TRUE(t, irqd_test(d, IRQL_TRIGGER_RECORDED));
  d->common->state = saved;
  platform_device_unregister(pdev);
}

// Deferral normally asks the driver core to retry later. A driver registered through
// platform_driver_probe has no later chance, so the caller sees -ENODEV instead.
int defer_probe(struct platform_device *) {
  probes++;
  return -EPROBE_DEFER;
}

void t_probe_only_present(struct ktest *t) {
  ktest_capture_buffer<2048> log;
  // No device: -ENODEV and the driver is gone; a later device is not probed.
  struct platform_driver once = {};
  once.driver.name = "kt-once";
  probes = 0;
  KT_EXPECT_EQ(t, platform_driver_probe(&once, count_probe), -ENODEV);
  KT_EXPECT_TRUE(t, driver_find("kt-once", &platform_bus_type) == nullptr);
  struct platform_device *late = make("kt-once", PLATFORM_DEVID_NONE);
  KT_EXPECT_EQ(t, platform_device_add(late), 0);
  KT_EXPECT_EQ(t, probes, 0);

  // With the device present it binds once; a second device is refused.
  struct platform_driver present = {};
  // Reusing the name works because the failed registration above left no driver behind. `late` is
  // on the bus by now, so this time the probe finds a device.
  present.driver.name = "kt-once";
  KT_EXPECT_EQ(t, platform_driver_probe(&present, count_probe), 0);
  KT_EXPECT_EQ(t, probes, 1);
  KT_EXPECT_EQ(t, late->dev.driver, &present.driver);
  // The name matches and the driver is still registered, yet the count stays at 1: such a driver
  // probes during its registration and not afterwards.
  struct platform_device *second = make("kt-once", 1);
  KT_EXPECT_EQ(t, platform_device_add(second), 0);
  KT_EXPECT_EQ(t, probes, 1);
  KT_EXPECT_TRUE(t, second->dev.driver == nullptr);
  platform_device_unregister(second);
  platform_device_unregister(late);
  platform_driver_unregister(&present);

  // Deferral is refused for such drivers; asynchronous ones are refused.
  struct platform_device *dev = make("kt-defer", PLATFORM_DEVID_NONE);
  KT_EXPECT_EQ(t, platform_device_add(dev), 0);
  struct platform_driver defer = {}, async = {};
  defer.driver.name = "kt-defer";
  log.start();
  // The device is present and its probe does run, but nothing ends up bound, which gives the same
  // -ENODEV as having no device. Both registrations in this block fail, so the device alone has to
  // be unregistered.
  KT_EXPECT_EQ(t, platform_driver_probe(&defer, defer_probe), -ENODEV);
  async.driver.name = "kt-async";
  async.driver.probe_mode = PROBE_PREFER_ASYNCHRONOUS;
  KT_EXPECT_EQ(t, platform_driver_probe(&async, count_probe), -EINVAL);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("kt-defer: probe deferral not supported\n"));
  KT_EXPECT_TRUE(t, log.has("kt-async: drivers registered with __platform_driver_probe can not be probed asynchronously\n"));
  KT_EXPECT_TRUE(t, dev->dev.driver == nullptr);
  platform_device_unregister(dev);

  // A bundle: the device named after the driver and probed at once.
  struct platform_driver bundle = {};
  bundle.driver.name = "kt-bundle";
  const struct resource res[] = {io(0x2f0, 0x2f7)};
  static const int data = 42;
  struct platform_device *pdev = __platform_create_bundle(&bundle, count_probe, res, 1, &data, sizeof(data), nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(pdev));
  KT_EXPECT_STREQ(t, dev_name(&pdev->dev), "kt-bundle");
  // The data is copied into the device: the value is 42 at an address other than that of `data`,
  // so a caller may pass a local variable.
  KT_EXPECT_EQ(t, *(int *)pdev->dev.board_data, 42);
  KT_EXPECT_TRUE(t, pdev->dev.board_data != &data);
  KT_EXPECT_TRUE(t, claimed_at(&ioport_resource, 0x2f0));
  platform_device_unregister(pdev);
  platform_driver_unregister(&bundle);
  KT_EXPECT_FALSE(t, claimed_at(&ioport_resource, 0x2f0));
}

// The devices using this are static storage with nothing to free, but the driver core warns when a
// device goes away without a release function.
void static_release(struct device *) {}

void t_registration_helpers(struct ktest *t) {
  ktest_capture_buffer<1024> log;
  // The second driver's name is taken: the first is unregistered again.
  struct platform_driver holder = {}, d1 = {}, d2 = {};
  holder.driver.name = "kt-taken";
  d1.driver.name = "kt-first";
  d2.driver.name = "kt-taken";
  KT_ASSERT_EQ(t, platform_driver_register(&holder), 0);
  struct platform_driver *const drivers[] = {&d1, &d2};
  log.start();
  KT_EXPECT_LT(t, platform_register_drivers(drivers, 2), 0);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("failed to register platform driver "));
  KT_EXPECT_TRUE(t, driver_find("kt-first", &platform_bus_type) == nullptr);
  platform_driver_unregister(&holder);
  // The same array registers once the name is free, which also shows that the failed attempt left
  // d1 and d2 fit for reuse.
  KT_EXPECT_EQ(t, platform_register_drivers(drivers, 2), 0);
  platform_unregister_drivers(drivers, 2);
  KT_EXPECT_TRUE(t, driver_find("kt-first", &platform_bus_type) == nullptr);

  // A device whose resource is taken undoes the ones added before it.
  static struct platform_device p1, p2;
  static struct resource r1[1], r2[1];
  r1[0] = io(0x2d0, 0x2d7);
  // Ports 0x2d4 to 0x2d7 are in both ranges. The first device is added, the second gets -EBUSY,
  // and the first must then be taken off again.
  r2[0] = io(0x2d4, 0x2db);
  // Static objects keep what an earlier run left in them, so both devices are cleared before they
  // are filled in.
  p1 = {};
  p2 = {};
  p1.name = "kt-static";
  p1.id = 1;
  p1.resources = r1;
  p1.resource_count = 1;
  p2.name = "kt-static";
  p2.id = 2;
  p2.resources = r2;
  p2.resource_count = 1;
  p1.dev.release = static_release;
  p2.dev.release = static_release;
  struct platform_device *devs[] = {&p1, &p2};
  log.start();
  KT_EXPECT_EQ(t, platform_add_devices(devs, 2), -EBUSY);
  log.stop();
  KT_EXPECT_FALSE(t, claimed_at(&ioport_resource, 0x2d0));
  // The caller left the mask at zero; the registration supplies a 32-bit default, and it remains
  // after the device was removed.
  KT_EXPECT_EQ(t, p1.dev.coherent_mask, 0xffffffffULL);

  // Full registration copies the data and takes the DMA mask.
  struct platform_device_params params = {};
  params.name = "kt-full";
  params.id = PLATFORM_DEVID_NONE;
  params.data = "abc";
  // Four bytes include the terminator of "abc", which the string comparison of the copy depends
  // on.
  params.data_size = 4;
  params.dma_mask_value = 0xffffff;
  struct platform_device *full = platform_device_register_full(&params);
  KT_ASSERT_TRUE(t, !IS_ERR(full));
  KT_EXPECT_STREQ(t, (const char *)full->dev.board_data, "abc");
  KT_EXPECT_EQ(t, *full->dev.streaming_mask, 0xffffffULL);
  KT_EXPECT_EQ(t, full->dev.coherent_mask, 0xffffffULL);
  platform_device_unregister(full);
}

// The mapping helpers take memory resources only and report a missing one
// as an error pointer; the resource given back is then null.
void t_mapping_helpers(struct ktest *t) {
  // Neither entry is memory: index 0 is a port range and the name "ktmem" belongs to an interrupt,
  // so lookups by index and by name both have something of the wrong type to pass over.
  const struct resource res[] = {io(0x2f8, 0x2ff), irq(7, "ktmem")};
  struct platform_device *pdev = make("ktmapper", PLATFORM_DEVID_NONE, res, 2);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  // Preset to a valid resource, so the null check after the call proves that the helper overwrote
  // it.
  struct resource *found = &pdev->resources[0];
  KT_EXPECT_EQ(t, PTR_ERR(devm_platform_get_and_ioremap_resource(pdev, 0, &found)), -EINVAL);
  KT_EXPECT_TRUE(t, found == nullptr);
  KT_EXPECT_EQ(t, PTR_ERR(devm_platform_ioremap_resource(pdev, 0)), -EINVAL);
  KT_EXPECT_EQ(t, PTR_ERR(devm_platform_ioremap_resource_byname(pdev, "ktmem")), -EINVAL);
  platform_device_put(pdev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_device_names),   KTEST_CASE(t_resource_claims),    KTEST_CASE(t_driver_override),
    KTEST_CASE(t_id_table_match), KTEST_CASE(t_irq_lookup),         KTEST_CASE(t_probe_only_present),
    KTEST_CASE(t_registration_helpers), KTEST_CASE(t_mapping_helpers),
};

} // namespace

KTEST_SUITE(platform, cases);
