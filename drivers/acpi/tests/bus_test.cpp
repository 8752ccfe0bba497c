// The ACPI bus on QEMU's own firmware (pc and q35, with and without the
// test SSDT): the namespace as devices on the "acpi" bus and their sysfs
// files, id matching, companions and their links, _OSC, _DEP counts,
// _PRW wake data, power states, the PCI root bridge, interrupt links and
// the routing of edu's INTA through _PRT.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/acpi_resource.h"
#include "nolvo/acpi_processor.h"
#include "nolvo/interrupt.h"
#include "nolvo/completion.h"
#include "nolvo/io.h"
#include "nolvo/iomap.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/reboot.h"
#include "nolvo/slab.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/workqueue.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/cpufeatures.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/x86/quirks.h"
#include "../../base/tests/device_fixture.h"

namespace {

struct acpi_device *adev_at(const char *path) {
  acpi_handle h;
  struct acpi_device *adev;
  if (acpi_get_handle(nullptr, path, &h) || acpi_bus_get_device(h, &adev)) return nullptr;
  return adev;
}

bool has_ssdt() {
  acpi_handle h;
  return !acpi_get_handle(nullptr, "\\_SB.HANG", &h);
}

// q35's root bridge is a PCI Express one.
bool is_q35() {
  struct acpi_device *pci0 = adev_at("\\_SB.PCI0");
  return pci0 && !strcmp(acpi_device_hid(pci0), "PNP0A08");
}

} // namespace

int acpi_sci_irq_number(void);

// Devices named by their first id and instance, owned by the right scan
// handler, with the files of their directory.
static void t_namespace_devices(struct ktest *t) {
  // q35's root bridge is a PCI Express one, "PNP0A03" only among its ids;
  // without ACPI PCI support no handler takes it.
  const char *root_name = is_q35() ? "PNP0A08:00" : "PNP0A03:00";
  bool rooted = !acpi_pci_disabled;
  const struct {
    const char *path, *name, *device_name;
    bool handled;
  } cases[] = {
      {"\\", "KRVSYSTM:00", "", false},
      {"\\_SB", "KRVSYBUS:00", "System Bus", false},
      {"\\_SB.PCI0", root_name, rooted ? "PCI Root Bridge" : "", rooted},
  };
  for (const auto &c : cases) {
    struct acpi_device *adev = adev_at(c.path);
    KT_ASSERT_TRUE(t, adev != nullptr);
    KT_EXPECT_STREQ(t, dev_name(&adev->dev), c.name);
    KT_EXPECT_STREQ(t, adev->pnp.device_name, c.device_name);
    KT_EXPECT_EQ(t, adev->handler != nullptr, c.handled);
    KT_EXPECT_TRUE(t, adev->dev.bus == &acpi_bus_type);
  }
  KT_EXPECT_TRUE(t, adev_at("\\_SB.PCI0")->parent == adev_at("\\_SB"));
  KT_EXPECT_TRUE(t, acpi_dev_found(is_q35() ? "PNP0A08" : "PNP0A03"));
  KT_EXPECT_TRUE(t, acpi_dev_present("PNP0A03", nullptr, -1));
  KT_EXPECT_FALSE(t, acpi_dev_found("NOLV9999"));
  struct acpi_device *first = acpi_dev_get_first_match_dev("PNP0A03", nullptr, -1);
  KT_EXPECT_TRUE(t, first == adev_at("\\_SB.PCI0"));
  if (first) put_device(&first->dev);

  struct mount *mnt = device_fixture::sys_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  char dir[64], file[96], want[32];
  snprintf(dir, sizeof(dir), "bus/acpi/devices/%s", root_name);
  snprintf(want, sizeof(want), "%.7s\n", root_name);
  const struct {
    const char *name, *text;
  } files[] = {
      {"path", "\\_SB_.PCI0\n"},
      {"hid", want},
      {"adr", "0x00000000\n"},
  };
  char buf[128];
  for (const auto &f : files) {
    snprintf(file, sizeof(file), "%s/%s", dir, f.name);
    ssize_t n = kernfs_fixture::read_text(mnt, file, buf, sizeof(buf));
    KT_EXPECT_GT(t, n, 0);
    KT_EXPECT_STREQ(t, n > 0 ? buf : "", f.text);
  }
  ssize_t n = kernfs_fixture::read_text(mnt, "bus/acpi/devices/KRVSYSTM:00/path", buf, sizeof(buf));
  KT_EXPECT_STREQ(t, n > 0 ? buf : "", "\\\n");
  n = kernfs_fixture::read_text(mnt, "bus/acpi/devices/KRVPWRBN:00/hid", buf, sizeof(buf));
  KT_EXPECT_STREQ(t, n > 0 ? buf : "", "KRVPWRBN\n");
  // The modalias lists every id of a present device; "PNP0A03" on q35 too.
  snprintf(file, sizeof(file), "%s/modalias", dir);
  n = kernfs_fixture::read_text(mnt, file, buf, sizeof(buf));
  KT_EXPECT_GT(t, n, 0);
  KT_EXPECT_TRUE(t, n > 0 && !strncmp(buf, "acpi:", 5) && strstr(buf, ":PNP0A03:") != nullptr);
  // The host bridge is the root bridge's physical node, and back.
  snprintf(file, sizeof(file), "%s/physical_node", dir);
  KT_EXPECT_EQ(t, device_fixture::sys_exists(mnt, file), rooted);
  KT_EXPECT_EQ(t, device_fixture::sys_exists(mnt, "devices/pci0000:00/firmware_node"), rooted);
  snprintf(file, sizeof(file), "%s/physical_node1", dir);
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(mnt, file));
  kernfs_fixture::unmount(mnt);
}

// Plain ids and class codes under their masks.
static void t_id_matching(struct ktest *t) {
  static const struct acpi_device_id ids[] = {
      {"PNP0C0F", 1, 0, 0},
      {"", 2, 0x0c0330, 0xffffff},
      {"", 3, 0x010600, 0xffff00},
      {"", 0, 0, 0},
  };
  static const struct {
    const char *hwid;
    unsigned long data;  // 0: no match
  } cases[] = {
      {"PNP0C0F", 1}, {"PNP0C0", 0},   {"0c0330", 2}, {"0c0331", 0}, {"010601", 3},
      {"010600", 3},  {"010700", 0},   {"0C0330", 0}, {"", 0},
  };
  for (const auto &c : cases) {
    const struct acpi_device_id *e = acpi_match_id(c.hwid, ids);
    KT_EXPECT_EQ(t, e ? e->driver_data : 0ul, c.data);
  }
  // With mask 0xffff00 the programming interface is ignored.
  static const struct acpi_device_id usb[] = {{"", 7, 0x0c0330, 0xffff00}, {"", 0, 0, 0}};
  KT_EXPECT_TRUE(t, acpi_match_id("0c0310", usb) != nullptr);
  KT_EXPECT_TRUE(t, acpi_match_id("0c0330", usb) != nullptr);
}

// Descriptors as resources: validity at the edges of the spaces, windows
// the processor cannot reach, the interrupts 0 and 2, and a filter's error.
static void t_resource_conversion(struct ktest *t) {
  static const struct {
    u16 min;
    u8 len;
    bool valid;
    u32 end;
  } ios[] = {{0xfff0, 0x13, true, 0x10002}, {0xfff0, 0x14, false, 0x10003}, {0x60, 0, false, 0x5f}, {0x60, 1, true, 0x60}};
  for (const auto &c : ios) {
    struct acpi_resource ares = {};
    ares.type = ACPI_RESOURCE_TYPE_IO;
    ares.data.io.minimum = c.min;
    ares.data.io.address_length = c.len;
    ares.data.io.io_decode = 1;
    struct resource res = {};
    KT_EXPECT_EQ(t, acpi_dev_resource_io(&ares, &res), c.valid);
    KT_EXPECT_EQ(t, res.end, c.end);
    KT_EXPECT_NE(t, res.flags & IORESOURCE_IO, 0ul);
  }
  // A 64-bit window above 4 GiB is refused; one below becomes a window.
  static const struct {
    u64 min, max;
    bool valid;
  } wins[] = {{0x100000000ull, 0x17fffffffull, false}, {0xe0000000ull, 0xefffffffull, true}};
  for (const auto &c : wins) {
    struct acpi_resource ares = {};
    ares.type = ACPI_RESOURCE_TYPE_ADDRESS64;
    ares.data.address = {ACPI_MEMORY_RANGE, ACPI_PRODUCER, 0, 1, 1, 0x7, 0, c.min, c.max, 0, c.max - c.min + 1};
    struct resource_win win = {};
    KT_EXPECT_EQ(t, acpi_dev_resource_address_space(&ares, &win), c.valid);
    if (c.valid) {
      KT_EXPECT_EQ(t, win.res.start, (u32)c.min);
      KT_EXPECT_NE(t, win.res.flags & IORESOURCE_WINDOW, 0ul);
      KT_EXPECT_NE(t, win.res.flags & IORESOURCE_PREFETCH, 0ul);
    }
  }
  // Interrupts 0 and 2 are accepted as invalid entries; an index past
  // the list ends the descriptor.
  struct acpi_resource irq = {};
  irq.type = ACPI_RESOURCE_TYPE_IRQ;
  irq.data.irq.interrupt_count = 2;
  irq.data.irq.interrupts[0] = 2;
  irq.data.irq.interrupts[1] = 0;
  struct resource res = {};
  for (int i = 0; i < 2; i++) {
    KT_EXPECT_TRUE(t, acpi_dev_resource_interrupt(&irq, i, &res));
    KT_EXPECT_NE(t, res.flags & IORESOURCE_DISABLED, 0ul);
  }
  KT_EXPECT_FALSE(t, acpi_dev_resource_interrupt(&irq, 2, &res));
  KT_EXPECT_EQ(t, acpi_dev_irq_flags(ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW, ACPI_SHARED),
                (unsigned long)(IORESOURCE_IRQ | IORESOURCE_IRQ_LOWLEVEL | IORESOURCE_IRQ_SHAREABLE));
  KT_EXPECT_EQ(t, acpi_dev_get_irq_type(ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH), 1u);
  KT_EXPECT_EQ(t, acpi_dev_get_irq_type(ACPI_LEVEL_SENSITIVE, 2), 0u);
  // The root bridge's _CRS as a list; a filter's error ends the walk.
  struct acpi_device *pci0 = adev_at("\\_SB.PCI0");
  KT_ASSERT_TRUE(t, pci0 != nullptr);
  LIST_HEAD(list);
  KT_EXPECT_GT(t, acpi_dev_get_resources(pci0, &list, nullptr, nullptr), 3);
  KT_EXPECT_EQ(t, acpi_dev_get_resources(pci0, &list, nullptr, nullptr), -EINVAL);  // not empty
  acpi_dev_free_resource_list(&list);
  struct busy {
    static int filter(struct acpi_resource *, void *) { return -EBUSY; }
  };
  KT_EXPECT_EQ(t, acpi_dev_get_resources(pci0, &list, busy::filter, nullptr), -EBUSY);
  KT_EXPECT_TRUE(t, list_empty(&list));
}

// Node numbers are the lowest free ones; binding twice keeps one link.
static void t_physical_nodes(struct ktest *t) {
  struct acpi_device *adev = adev_at("\\_SB");
  KT_ASSERT_TRUE(t, adev != nullptr);
  struct device_fixture::test_device *d[4];
  for (int i = 0; i < 4; i++) {
    d[i] = device_fixture::test_device_new();
    KT_ASSERT_TRUE(t, d[i] != nullptr);
    dev_set_name(&d[i]->dev, "kt-acpi-node%d", i);
    KT_ASSERT_EQ(t, device_register(&d[i]->dev), 0);
  }
  u32 before = adev->physical_node_count;
  for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, acpi_bind_one(&d[i]->dev, adev), 0);
  KT_EXPECT_EQ(t, adev->physical_node_count, before + 3);
  KT_EXPECT_TRUE(t, acpi_companion(&d[1]->dev) == adev);
  // Again with the companion already set: refused.
  KT_EXPECT_EQ(t, acpi_bind_one(&d[1]->dev, adev), -EINVAL);
  // Without naming one: the same binding, counted once.
  KT_EXPECT_EQ(t, acpi_bind_one(&d[1]->dev, nullptr), 0);
  KT_EXPECT_EQ(t, adev->physical_node_count, before + 3);
  struct mount *mnt = device_fixture::sys_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  char base[64];
  snprintf(base, sizeof(base), "devices/%s", dev_name(&adev->dev));
  static const char *const expected[] = {"physical_node", "physical_node1", "physical_node2"};
  if (before == 0) {
    char p[96];
    for (const char *e : expected) {
      snprintf(p, sizeof(p), "bus/acpi/devices/%s/%s", dev_name(&adev->dev), e);
      KT_EXPECT_TRUE(t, device_fixture::sys_exists(mnt, p));
    }
    KT_EXPECT_TRUE(t, device_fixture::sys_exists(mnt, "devices/kt-acpi-node1/firmware_node"));
    acpi_unbind_one(&d[1]->dev);
    KT_EXPECT_TRUE(t, acpi_companion(&d[1]->dev) == nullptr);
    snprintf(p, sizeof(p), "bus/acpi/devices/%s/physical_node1", dev_name(&adev->dev));
    KT_EXPECT_FALSE(t, device_fixture::sys_exists(mnt, p));
    KT_EXPECT_EQ(t, acpi_bind_one(&d[3]->dev, adev), 0);
    KT_EXPECT_TRUE(t, device_fixture::sys_exists(mnt, p));
    KT_EXPECT_TRUE(t, acpi_get_first_physical_node(adev) == &d[0]->dev);
  }
  kernfs_fixture::unmount(mnt);
  for (int i = 0; i < 4; i++) {
    acpi_unbind_one(&d[i]->dev);
    device_unregister(&d[i]->dev);
  }
  KT_EXPECT_EQ(t, adev->physical_node_count, before);
}

// _OSC: errors in the returned first word, the query bit, the length.
static void t_osc(struct ktest *t) {
  if (!has_ssdt()) return ktest_note("no test SSDT in this machine");
  static const struct {
    const char *path, *uuid;
    u32 word0;
    acpi_status status;
  } cases[] = {
      // The test firmware sets "capabilities masked" in its answer.
      {"\\_SB.OSC0", "0811B06E-4A27-44F9-8D60-3CBBC22E7B48", OSC_QUERY_ENABLE, AE_OK},
      {"\\_SB.OSC0", "0811B06E-4A27-44F9-8D60-3CBBC22E7B48", 0, AE_SUPPORT},
      {"\\_SB.OSC1", "0811B06E-4A27-44F9-8D60-3CBBC22E7B48", OSC_QUERY_ENABLE, AE_TYPE},
      {"\\_SB.OSC0", "not-a-uuid", OSC_QUERY_ENABLE, AE_ERROR},
      {"\\_SB.ABSN", "0811B06E-4A27-44F9-8D60-3CBBC22E7B48", OSC_QUERY_ENABLE, AE_NOT_FOUND},
  };
  for (const auto &c : cases) {
    acpi_handle h;
    KT_ASSERT_EQ(t, acpi_get_handle(nullptr, c.path, &h), AE_OK);
    u32 caps[2] = {c.word0, 0x208e};
    struct acpi_osc_context ctx = {c.uuid, 1, {sizeof(caps), caps}, {0, nullptr}};
    KT_EXPECT_EQ(t, acpi_run_osc(h, &ctx), c.status);
    if (c.status == AE_OK) {
      KT_ASSERT_EQ(t, ctx.ret.length, 8u);
      KT_EXPECT_EQ(t, ((u32 *)ctx.ret.pointer)[0], 0x11u);
      KT_EXPECT_EQ(t, ((u32 *)ctx.ret.pointer)[1], 0x208eu);
    } else {
      KT_EXPECT_TRUE(t, ctx.ret.pointer == nullptr);
    }
    kfree(ctx.ret.pointer);
  }
}

// Absent devices, unmet dependencies, wake data and power states of the
// test SSDT's devices.
static void t_ssdt_devices(struct ktest *t) {
  if (!has_ssdt()) return ktest_note("no test SSDT in this machine");
  struct acpi_device *absn = adev_at("\\_SB.ABSN"), *dep1 = adev_at("\\_SB.DEP1"), *dep2 = adev_at("\\_SB.DEP2"),
                     *dup0 = adev_at("\\_SB.DUP0"), *hang = adev_at("\\_SB.HANG");
  KT_ASSERT_TRUE(t, absn && dep1 && dep2 && dup0 && hang);
  // Created, but neither attached nor matchable.
  KT_EXPECT_EQ(t, absn->status, 0u);
  KT_EXPECT_EQ(t, absn->flags & (ACPI_DEV_VISITED | ACPI_DEV_MATCH_DRIVER), 0u);
  // The _STA that never ends counts as a failure: not present.
  KT_EXPECT_EQ(t, hang->status, 0u);
  KT_EXPECT_EQ(t, dep1->dep_unmet, 2u);
  KT_EXPECT_EQ(t, dep2->dep_unmet, 1u);
  KT_EXPECT_EQ(t, dup0->dep_unmet, 2u);
  // One supplier becoming usable settles both of its records.
  acpi_walk_dep_device_list(dep2->handle);
  KT_EXPECT_EQ(t, dup0->dep_unmet, 0u);
  KT_EXPECT_EQ(t, dep1->dep_unmet, 1u);
  KT_EXPECT_EQ(t, dep2->dep_unmet, 1u);

  static const struct {
    const char *path;
    u64 gpe, sleep_state;
  } wakes[] = {{"\\_SB.LID0", 0x0b, 3}, {"\\_SB.LID1", 0x0c, 4}};
  for (const auto &w : wakes) {
    struct acpi_device *lid = adev_at(w.path);
    KT_ASSERT_TRUE(t, lid != nullptr);
    KT_EXPECT_NE(t, lid->wakeup.flags & ACPI_WAKE_VALID, 0u);
    KT_EXPECT_EQ(t, lid->wakeup.gpe_number, w.gpe);
    KT_EXPECT_EQ(t, lid->wakeup.sleep_state, w.sleep_state);
    bool listed = false;
    struct acpi_device *e;
    list_for_each_entry(e, &acpi_wakeup_device_list, wakeup_list) listed |= e == lid;
    KT_EXPECT_TRUE(t, listed);
  }
  // A device bound to a companion with wake data can wake the system.
  struct device_fixture::test_device *woken = device_fixture::test_device_new();
  KT_ASSERT_TRUE(t, woken != nullptr);
  dev_set_name(&woken->dev, "kt-acpi-wake");
  KT_ASSERT_EQ(t, device_register(&woken->dev), 0);
  KT_EXPECT_FALSE(t, woken->dev.power.can_wakeup);
  KT_EXPECT_EQ(t, acpi_bind_one(&woken->dev, adev_at("\\_SB.LID0")), 0);
  KT_EXPECT_TRUE(t, woken->dev.power.can_wakeup);
  acpi_unbind_one(&woken->dev);
  device_unregister(&woken->dev);

  struct acpi_device *pwr = adev_at("\\_SB.PWR0");
  KT_ASSERT_TRUE(t, pwr != nullptr);
  KT_EXPECT_NE(t, pwr->flags & ACPI_DEV_POWER_MANAGEABLE, 0u);
  // A description fills the file's page but its last byte: 4094 bytes,
  // then the newline.
  {
    struct acpi_device *str0 = adev_at("\\_SB.STR0");
    KT_ASSERT_TRUE(t, str0 != nullptr);
    struct mount *mnt = device_fixture::sys_mount();
    KT_ASSERT_TRUE(t, !IS_ERR(mnt));
    char file[64];
    snprintf(file, sizeof(file), "bus/acpi/devices/%s/description", dev_name(&str0->dev));
    char *text = (char *)kmalloc(4200, GFP_KERNEL);
    ssize_t n = text ? kernfs_fixture::read_text(mnt, file, text, 4200) : -ENOMEM;
    KT_EXPECT_EQ(t, n, 4095);
    if (n == 4095) KT_EXPECT_TRUE(t, text[4093] == 'A' && text[4094] == '\n');
    kfree(text);
    kernfs_fixture::unmount(mnt);
  }
  // Start-up ran _INI once on the present device, never on the absent one.
  static const struct {
    const char *path;
    u64 runs;
  } inis[] = {{"\\_SB.PWR0.INCN", 1}, {"\\_SB.ABSN.INCN", 0}};
  for (const auto &c : inis) {
    u64 runs = 0xff;
    KT_EXPECT_EQ(t, acpi_evaluate_integer(nullptr, c.path, nullptr, &runs), AE_OK);
    KT_EXPECT_EQ(t, runs, c.runs);
  }
  KT_EXPECT_EQ(t, pwr->power.state, ACPI_STATE_D0);
  u64 before;
  KT_ASSERT_EQ(t, acpi_evaluate_integer(pwr->handle, "P0CN", nullptr, &before), AE_OK);
  static const struct {
    int target, result, recorded;
  } steps[] = {
      {ACPI_STATE_D1, -ENODEV, ACPI_STATE_D0},          // no _PS1
      {ACPI_STATE_D3_COLD, 0, ACPI_STATE_D3_HOT},       // no D3cold: carried out and kept as D3hot
      {ACPI_STATE_D3_HOT, 0, ACPI_STATE_D3_HOT},        // already there
      {ACPI_STATE_D0, 0, ACPI_STATE_D0},                // runs _PS0
      {ACPI_STATE_D3_COLD + 1, -EINVAL, ACPI_STATE_D0}, // no such state
  };
  for (const auto &s : steps) {
    KT_EXPECT_EQ(t, acpi_device_set_power(pwr, s.target), s.result);
    KT_EXPECT_EQ(t, pwr->power.state, s.recorded);
  }
  u64 after;
  KT_ASSERT_EQ(t, acpi_evaluate_integer(pwr->handle, "P0CN", nullptr, &after), AE_OK);
  KT_EXPECT_EQ(t, after - before, 1ull);
  // A parent in D3hot holds the device back unless the device ignores it.
  KT_ASSERT_TRUE(t, pwr->parent != nullptr);
  KT_ASSERT_EQ(t, acpi_device_set_power(pwr, ACPI_STATE_D3_HOT), 0);
  int parent_state = pwr->parent->power.state;
  pwr->parent->power.state = ACPI_STATE_D3_HOT;
  KT_EXPECT_EQ(t, acpi_device_set_power(pwr, ACPI_STATE_D0), -ENODEV);
  KT_EXPECT_EQ(t, pwr->power.state, ACPI_STATE_D3_HOT);
  pwr->power.flags |= ACPI_POWER_IGNORE_PARENT;
  KT_EXPECT_EQ(t, acpi_device_set_power(pwr, ACPI_STATE_D0), 0);
  KT_EXPECT_EQ(t, pwr->power.state, ACPI_STATE_D0);
  pwr->power.flags &= ~ACPI_POWER_IGNORE_PARENT;
  pwr->parent->power.state = parent_state;
  KT_EXPECT_STREQ(t, acpi_power_state_string(ACPI_STATE_D3_HOT), "D3hot");
  KT_EXPECT_STREQ(t, acpi_power_state_string(7), "(unknown)");
}

namespace {
bool accept_sub(const struct acpi_subtable_header *, const struct acpi_probe_entry *) { return true; }
bool refuse_sub(const struct acpi_subtable_header *, const struct acpi_probe_entry *) { return false; }
int probe_ok(const struct acpi_table_header *, const struct acpi_subtable_header *) { return 0; }
int probe_fails(const struct acpi_table_header *, const struct acpi_subtable_header *) { return -ENODEV; }
} // namespace

// Probe tables: MADT subtables of a type count when accepted and probed,
// any other table counts when it exists.
static void t_probe_table(struct ktest *t) {
  static const struct {
    struct acpi_probe_entry entry;
    int found;
  } cases[] = {
      {{"APIC", 0, accept_sub, probe_ok}, 1},     // the one local APIC
      {{"APIC", 0, refuse_sub, probe_ok}, 0},     // the check refuses it
      {{"APIC", 0, accept_sub, probe_fails}, 0},  // the probe fails
      {{"APIC", 1, nullptr, probe_ok}, 1},     // the I/O APIC
      {{"FACP", 0, nullptr, probe_fails}, 1},     // found: counts whatever the probe says
      {{"XXXX", 0, nullptr, probe_ok}, 0},
  };
  for (const auto &c : cases) KT_EXPECT_EQ(t, acpi_probe_device_table(&c.entry, 1), c.found);
}

// The boot processor's object is the CPU device's companion.
static void t_processor(struct ktest *t) {
  struct device *cpu = get_cpu_device(0);
  KT_ASSERT_TRUE(t, cpu != nullptr);
  struct acpi_device *adev = acpi_companion(cpu);
  KT_ASSERT_TRUE(t, adev != nullptr);
  KT_EXPECT_STREQ(t, adev->pnp.bus_id, "CPU0");
  KT_EXPECT_STREQ(t, adev->pnp.device_name, "Processor");
  struct acpi_processor *pr = (struct acpi_processor *)acpi_driver_data(adev);
  KT_ASSERT_TRUE(t, pr != nullptr);
  KT_EXPECT_EQ(t, pr->id, 0);
  KT_EXPECT_EQ(t, pr->phys_id, 0);
  KT_EXPECT_EQ(t, acpi_get_cpuid(adev->handle, 0, 1), -EINVAL);  // an id the MADT does not list
  KT_EXPECT_EQ(t, acpi_processor_pdc_bits() & 0x200u, boot_cpu_has(X86_FEATURE_MONITOR) ? 0x200u : 0u);
}

// _CST with only C2 and C3: slots 2 and 3, slot 1 kept for C1.
static void t_cst(struct ktest *t) {
  if (!has_ssdt()) return ktest_note("no test SSDT in this machine");
  struct acpi_device *adev = adev_at("\\_SB.CST0");
  KT_ASSERT_TRUE(t, adev != nullptr);
  static struct acpi_processor_power info;
  KT_ASSERT_EQ(t, acpi_processor_evaluate_cst(adev->handle, 0, &info), 0);
  KT_EXPECT_EQ(t, info.count, 3);
  KT_EXPECT_EQ(t, info.states[1].type, 0);
  static const struct {
    int slot;
    u8 type;
    u64 port;
    u32 latency;
    const char *desc;
  } states[] = {{2, 2, 0x514, 100, "ACPI IOPORT 0x514"}, {3, 3, 0x515, 200, "ACPI IOPORT 0x515"}};
  for (const auto &c : states) {
    KT_EXPECT_EQ(t, info.states[c.slot].type, c.type);
    KT_EXPECT_EQ(t, info.states[c.slot].address, c.port);
    KT_EXPECT_EQ(t, info.states[c.slot].entry_method, 0);
    KT_EXPECT_EQ(t, info.latency[c.slot], c.latency);
    KT_EXPECT_STREQ(t, info.states[c.slot].desc, c.desc);
  }
  // Not a _CST at all.
  KT_EXPECT_EQ(t, acpi_processor_evaluate_cst(adev_at("\\_SB.PWR0")->handle, 0, &info), -ENODEV);
}

bool acpi_queue_hotplug_work(struct work_item *work);

namespace {

struct hotplug_barrier {
  struct work_item work;
  struct completion done;
};

void hotplug_barrier_fn(struct work_item *work) { complete(&container_of(work, struct hotplug_barrier, work)->done); }

// Returns once the hot-plug events queued so far have been handled (their
// queue runs one item at a time, in order).
void hotplug_settle() {
  struct hotplug_barrier b;
  INIT_WORK(&b.work, hotplug_barrier_fn);
  init_completion(&b.done);
  if (acpi_queue_hotplug_work(&b.work)) wait_for_completion(&b.done);
}

// The _OST answer a notification of the device gets.
void notify_answer(struct acpi_device *adev, u32 type, u64 *event, u64 *status) {
  *event = *status = 0xff;
  if (acpi_evaluate_ost(adev->handle, 0xff, 0xff, nullptr)) return;
  acpi_bus_notify(adev->handle, type, nullptr);
  hotplug_settle();
  acpi_evaluate_integer(adev->handle, "OSTE", nullptr, event);
  acpi_evaluate_integer(adev->handle, "OSTS", nullptr, status);
}

// Physical nodes that refuse to go offline.
int stubborn_online(struct device *) { return 0; }
int stubborn_offline(struct device *) { return -EBUSY; }
struct bus_type stubborn_bus;

} // namespace

// Hot-plug events are answered through _OST: a device check on a present
// container succeeds, a bus check reaches its children (one gone is
// trimmed, one back is attached), an eject while a physical node refuses
// to go offline is busy and leaves it all in place, an eject request trims
// and ejects it; the eject file takes only "1".
static void t_hotplug_answers(struct ktest *t) {
  if (!has_ssdt()) return ktest_note("no test SSDT in this machine");
  struct acpi_device *ost = adev_at("\\_SB.OST0");
  struct acpi_device *child = adev_at("\\_SB.OST0.BCC0");
  KT_ASSERT_TRUE(t, ost != nullptr && child != nullptr);
  KT_EXPECT_NE(t, ost->flags & ACPI_DEV_HOTPLUG_NOTIFY, 0u);
  KT_EXPECT_NE(t, child->flags & ACPI_DEV_VISITED, 0u);
  static const struct {
    u64 present;
    u32 visited;
  } bus_checks[] = {{0, 0}, {0x0F, ACPI_DEV_VISITED | ACPI_DEV_MATCH_DRIVER}};
  for (const auto &c : bus_checks) {
    KT_ASSERT_EQ(t, acpi_execute_simple_method(child->handle, "BCSS", c.present), AE_OK);
    u64 event, status;
    notify_answer(ost, 0, &event, &status);
    KT_EXPECT_EQ(t, event, 0ull);
    KT_EXPECT_EQ(t, status, 0ull);
    // Gone: trimmed (no longer matchable); back: attached again.
    KT_EXPECT_EQ(t, child->flags & (ACPI_DEV_VISITED | ACPI_DEV_MATCH_DRIVER), c.visited);
  }

  if (!stubborn_bus.name) {
    stubborn_bus.name = "ktacpistubborn";
    stubborn_bus.online = stubborn_online;
    stubborn_bus.offline = stubborn_offline;
    KT_ASSERT_EQ(t, bus_register(&stubborn_bus), 0);
  }
  struct device_fixture::test_device *node = device_fixture::test_device_new();
  KT_ASSERT_TRUE(t, node != nullptr);
  dev_set_name(&node->dev, "kt-acpi-stubborn");
  node->dev.bus = &stubborn_bus;
  KT_ASSERT_EQ(t, device_register(&node->dev), 0);
  KT_EXPECT_EQ(t, acpi_bind_one(&node->dev, child), 0);
  u64 event, status, ejected = 0xff;
  notify_answer(ost, 3, &event, &status);
  KT_EXPECT_EQ(t, event, 3ull);
  KT_EXPECT_EQ(t, status, 0x82ull);
  KT_EXPECT_FALSE(t, node->dev.offline);
  KT_EXPECT_NE(t, child->flags & ACPI_DEV_VISITED, 0u);
  acpi_evaluate_integer(ost->handle, "EJCN", nullptr, &ejected);
  KT_EXPECT_EQ(t, ejected, 0ull);
  acpi_unbind_one(&node->dev);
  device_unregister(&node->dev);

  static const struct {
    u32 event, answer;
  } cases[] = {{1, 0}, {0, 0}, {3, 0}};
  struct mount *mnt = device_fixture::sys_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  char eject[64];
  snprintf(eject, sizeof(eject), "bus/acpi/devices/%s/eject", dev_name(&ost->dev));
  KT_EXPECT_EQ(t, device_fixture::sys_write(mnt, eject, "0"), -EINVAL);
  kernfs_fixture::unmount(mnt);
  KT_EXPECT_NE(t, ost->flags & ACPI_DEV_VISITED, 0u);
  for (const auto &c : cases) {
    // An eject first says "in progress" (0x84), then gives its answer.
    notify_answer(ost, c.event, &event, &status);
    KT_EXPECT_EQ(t, event, (u64)c.event);
    KT_EXPECT_EQ(t, status, (u64)c.answer);
  }
  ejected = 0;
  acpi_evaluate_integer(ost->handle, "EJCN", nullptr, &ejected);
  KT_EXPECT_EQ(t, ejected, 1ull);
  KT_EXPECT_EQ(t, ost->flags & (ACPI_DEV_VISITED | ACPI_DEV_MATCH_DRIVER), 0u);
}

// Root bus 0 comes from the root bridge, with its companion.
static void t_root_bridge(struct ktest *t) {
  if (acpi_pci_disabled) return ktest_note("ACPI PCI support is off: bus 0 comes from the legacy scan");
  struct acpi_device *adev = adev_at("\\_SB.PCI0");
  KT_ASSERT_TRUE(t, adev != nullptr);
  struct acpi_pci_root *root = acpi_pci_find_root(adev->handle);
  KT_ASSERT_TRUE(t, root != nullptr);
  KT_EXPECT_TRUE(t, acpi_is_root_bridge(adev->handle));
  KT_EXPECT_FALSE(t, acpi_is_root_bridge(adev_at("\\_SB")->handle));
  KT_EXPECT_TRUE(t, root->bus == pci_find_bus(0, 0));
  KT_EXPECT_EQ(t, root->segment, 0);
  KT_EXPECT_EQ(t, root->secondary.start, 0u);
  KT_EXPECT_EQ(t, root->secondary.end, 0xffu);
  struct pci_host_bridge *host = pci_find_host_bridge(root->bus);
  KT_EXPECT_TRUE(t, acpi_companion(&host->dev) == adev);
  // No window covers the configuration ports.
  for (int i = 0; struct resource *r = pci_bus_resource_n(root->bus, i); i++)
    if (resource_type(r) == IORESOURCE_IO) KT_EXPECT_FALSE(t, r->start <= 0xcf8 && r->end >= 0xcff);
  // The PCI function behind an ACPI node with an address.
  if (!is_q35()) {
    struct acpi_device *isa = adev_at("\\_SB.PCI0.S08");
    KT_ASSERT_TRUE(t, isa != nullptr);
    struct pci_dev *pdev = acpi_get_pci_dev(isa->handle);
    KT_ASSERT_TRUE(t, pdev != nullptr);
    KT_EXPECT_EQ(t, pdev->devfn, PCI_DEVFN(1, 0));
    pci_dev_put(pdev);
  }
  // Apple firmware is not asked: the system owns every control but PME.
  if (x86_machine_is_apple) {
    KT_EXPECT_EQ(t, root->osc_control_set, ~0x4u);
    KT_EXPECT_FALSE(t, host->own_pme);
    KT_EXPECT_TRUE(t, host->own_aer && host->own_pcie_hotplug && host->own_ltr);
  }
  char text[80];
  acpi_osc_bits_text(text, sizeof(text), 0x119, false);
  KT_EXPECT_STREQ(t, text, "ExtendedConfig Segments MSI HPX-Type3");
  acpi_osc_bits_text(text, sizeof(text), 0x85, true);
  KT_EXPECT_STREQ(t, text, "PCIeHotplug PME DPC");
}

// The choice among a link's IRQs: ties go to the later entry, an active
// IRQ stays unless balancing.  IRQs above 15 carry only link penalties,
// and no link offers these.
static void t_link_choice(struct ktest *t) {
  static const u32 high[] = {40, 41, 42};
  static const struct {
    const u32 *possible;
    int count;
    u32 active;
    bool balance;
    int index;
  } cases[] = {
      {high, 3, 0, false, 2},
      {high, 3, 41, false, 1},
      {high, 3, 41, true, 1},  // equal penalties: the active one stays
      {high, 3, 77, false, 2},  // not among them: as if none were active
      {high, 1, 0, true, 0},
      {high, 0, 0, true, -1},
  };
  for (const auto &c : cases) KT_EXPECT_EQ(t, acpi_pci_link_choose(c.possible, c.count, c.active, c.balance), c.index);
  // IRQ 0 to 2 are never usable for PCI; above 15 anything is.
  KT_EXPECT_FALSE(t, acpi_isa_irq_available(0));
  KT_EXPECT_FALSE(t, acpi_isa_irq_available(2));
  KT_EXPECT_TRUE(t, acpi_isa_irq_available(20));
  KT_EXPECT_FALSE(t, acpi_isa_irq_available(-1));
}

namespace {
struct edu_state {
  volatile u32 *regs;
  int calls;
} edu;

irqreturn_t edu_handler(int, void *) {
  u32 status = edu.regs[0x24 / 4];
  if (!status) return IRQ_UNCLAIMED;
  edu.calls++;
  edu.regs[0x64 / 4] = status;
  return IRQ_CLAIMED;
}
} // namespace

// edu's INTA through _PRT (a link on pc, a fixed GSI on q35): the link is
// programmed in the south bridge's routing register and the interrupt
// reaches its handler.
static void t_edu_through_prt(struct ktest *t) {
  struct pci_dev *pdev = pci_get_device(0x1234, 0x11e8, nullptr);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  KT_ASSERT_EQ(t, pci_enable_device_mem(pdev), 0);
  KT_ASSERT_GE(t, (int)pdev->irq, 1);
  KT_EXPECT_EQ(t, pdev->irq_routed, !acpi_noirq);
  if (!acpi_noirq && !is_q35()) {
    // PIIX3 registers 0x60-0x63 route PIRQA-D; one is now edu's IRQ.
    struct pci_dev *isa = pci_get_slot(pci_find_bus(0, 0), PCI_DEVFN(1, 0));
    KT_ASSERT_TRUE(t, isa != nullptr);
    bool routed = false;
    for (int i = 0; i < 4; i++) {
      u8 v;
      pci_read_config_byte(isa, 0x60 + i, &v);
      routed |= !(v & 0x80) && v == pdev->irq;
    }
    KT_EXPECT_TRUE(t, routed);
    pci_dev_put(isa);
  }
  edu.regs = (volatile u32 *)pci_iomap(pdev, 0, 4096);
  KT_ASSERT_TRUE(t, edu.regs != nullptr);
  KT_ASSERT_EQ(t, request_irq(pdev->irq, edu_handler, IRQ_REQ_SHARED, "edu", &edu), 0);
  edu.calls = 0;
  edu.regs[0x60 / 4] = 1;
  for (int i = 0; i < 100 && READ_ONCE(edu.calls) < 1; i++) msleep(2);
  KT_EXPECT_EQ(t, edu.calls, 1);
  free_irq(pdev->irq, &edu);
  pci_iounmap(pdev, (void *)edu.regs);
  pci_disable_device(pdev);
  pci_dev_put(pdev);
}

// Package extraction by format: sizes, refusals and the raw bytes of an
// integer taken as a string.
static void t_extract_package(struct ktest *t) {
  union acpi_object elems[2];
  elems[0].integer = {ACPI_TYPE_INTEGER, 0x1122334455667788ull};
  elems[1].integer = {ACPI_TYPE_INTEGER, 7};
  union acpi_object pkg;
  pkg.package = {ACPI_TYPE_PACKAGE, 2, elems};
  static const struct {
    const char *format;
    u32 length;
    acpi_status status;
    u32 length_after;
  } cases[] = {
      {"NN", 16, AE_OK, 16},           {"NN", 20, AE_BAD_PARAMETER, 20}, {"NN", 8, AE_BUFFER_OVERFLOW, 16},
      {"NNN", 16, AE_BAD_DATA, 16},    {"BN", 16, AE_BAD_DATA, 16},      {"", 16, AE_BAD_PARAMETER, 16},
      {"SN", 4 + 9 + 8, AE_OK, 21},
  };
  u8 out[32];
  for (const auto &c : cases) {
    struct acpi_buffer fmt = {(u32)strlen(c.format) + 1, const_cast<char *>(c.format)};
    struct acpi_buffer buf = {c.length, out};
    KT_EXPECT_EQ(t, acpi_extract_package(&pkg, &fmt, &buf), c.status);
    KT_EXPECT_EQ(t, buf.length, c.length_after);
  }
  // "SN": a pointer to the 8 value bytes and a terminator, then the number.
  struct acpi_buffer fmt = {3, const_cast<char *>("SN")};
  struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
  KT_ASSERT_EQ(t, acpi_extract_package(&pkg, &fmt, &buf), AE_OK);
  KT_EXPECT_EQ(t, buf.length, 21u);
  u8 *text;
  memcpy(&text, buf.pointer, sizeof(text));
  u64 raw, second;
  memcpy(&raw, text, 8);
  memcpy(&second, (u8 *)buf.pointer + 4, 8);
  KT_EXPECT_EQ(t, raw, 0x1122334455667788ull);
  KT_EXPECT_EQ(t, text[8], 0);
  KT_EXPECT_EQ(t, second, 7ull);
  kfree(buf.pointer);
  union acpi_object empty;
  empty.package = {ACPI_TYPE_PACKAGE, 0, nullptr};
  KT_EXPECT_EQ(t, acpi_extract_package(&empty, &fmt, &buf), AE_BAD_PARAMETER);
}

// _PLD's bit fields, with the offsets of revision 2.
static void t_pld_decode(struct ktest *t) {
  const u32 words[5] = {0x82u | 0x112233u << 8, 0x00100020u,
                        1u | 1u << 2 | 3u << 3 | 5u << 10 | 7u << 15 | 9u << 23,
                        1u | 4u << 2 | 6u << 19, 0x00050003u};
  struct acpi_pld_info *p = nullptr;
  KT_ASSERT_EQ(t, acpi_decode_pld_buffer((const u8 *)words, sizeof(words), &p), AE_OK);
  const struct {
    const char *field;
    unsigned v, want;
  } fields[] = {
      {"revision", p->revision, 2}, {"ignore_color", p->ignore_color, 1}, {"red", p->red, 0x33},
      {"blue", p->blue, 0x11},      {"width", p->width, 0x20},           {"height", p->height, 0x10},
      {"user_visible", p->user_visible, 1}, {"dock", p->dock, 0},       {"lid", p->lid, 1},
      {"panel", p->panel, 3},       {"shape", p->shape, 5},              {"group_token", p->group_token, 7},
      {"group_position", p->group_position, 9}, {"ejectable", p->ejectable, 1},
      {"cabinet_number", p->cabinet_number, 4}, {"rotation", p->rotation, 6},
      {"vertical_offset", p->vertical_offset, 3}, {"horizontal_offset", p->horizontal_offset, 5},
  };
  for (const auto &f : fields) {
    if (f.v != f.want) ktest_note("field %s", f.field);
    KT_EXPECT_EQ(t, f.v, f.want);
  }
  kfree(p);
  KT_EXPECT_EQ(t, acpi_decode_pld_buffer((const u8 *)words, 15, &p), AE_BAD_PARAMETER);
  KT_EXPECT_EQ(t, acpi_get_physical_device_location(adev_at("\\_SB.PCI0")->handle, &p), AE_NOT_FOUND);
}

namespace {
int wake_calls;
bool wake_no(void *) {
  wake_calls++;
  return false;
}
bool wake_yes(void *) {
  wake_calls++;
  return true;
}
} // namespace

// Wake-up handlers: only for the SCI, asked in turn until one says yes.
static void t_wakeup_handlers(struct ktest *t) {
  KT_EXPECT_EQ(t, acpi_register_wakeup_handler(1, wake_yes, nullptr), 0);
  wake_calls = 0;
  KT_EXPECT_FALSE(t, acpi_check_wakeup_handlers());
  KT_EXPECT_EQ(t, wake_calls, 0);
  int irq = acpi_sci_irq_number();
  KT_ASSERT_GE(t, irq, 0);
  KT_EXPECT_EQ(t, acpi_register_wakeup_handler(irq + 1, wake_yes, nullptr), 0);
  KT_ASSERT_EQ(t, acpi_register_wakeup_handler(irq, wake_no, nullptr), 0);
  KT_ASSERT_EQ(t, acpi_register_wakeup_handler(irq, wake_yes, &wake_calls), 0);
  wake_calls = 0;
  // In the order registered: the one that says no, then the one that says yes.
  bool woke = acpi_check_wakeup_handlers();
  int calls_to_wake = wake_calls;
  acpi_unregister_wakeup_handler(wake_yes, &wake_calls);
  bool after = acpi_check_wakeup_handlers();
  acpi_unregister_wakeup_handler(wake_no, nullptr);
  KT_EXPECT_TRUE(t, woke);
  KT_EXPECT_EQ(t, calls_to_wake, 2);
  KT_EXPECT_FALSE(t, after);
}

// Device (\_SB.NLTL) { Name (_HID, "NLVT0001") }
static const u8 aml_late_device[] = {0x5b, 0x82, 0x1a, 0x5c, 0x2e, '_', 'S', 'B', '_', 'N', 'L', 'T', 'L', 0x08,
                                     '_',  'H',  'I',  'D',  0x0d, 'N', 'L', 'V', 'T', '0', '0', '0', '1', 0x00};

// A table loaded after the first scan: its device joins the bus once the
// rescan the load queued has run.
static void t_table_load_devices(struct ktest *t) {
  struct acpi_table_header *tb =
      (struct acpi_table_header *)kzalloc(sizeof(*tb) + sizeof(aml_late_device), GFP_KERNEL);
  KT_ASSERT_TRUE(t, tb != nullptr);
  memcpy(tb->signature, "SSDT", 4);
  tb->length = (u32)(sizeof(*tb) + sizeof(aml_late_device));
  tb->revision = 2;
  memcpy((u8 *)(tb + 1), aml_late_device, sizeof(aml_late_device));
  acpi_status s = acpi_load_table(tb);
  kfree(tb);
  KT_ASSERT_EQ(t, s, AE_OK);
  flush_workqueue(system_wq);
  struct acpi_device *adev = adev_at("\\_SB.NLTL");
  KT_ASSERT_TRUE(t, adev != nullptr);
  KT_EXPECT_STREQ(t, dev_name(&adev->dev), "NLVT0001:00");
  KT_EXPECT_NE(t, adev->flags & ACPI_DEV_VISITED, 0u);
}

namespace {
int pnp_driver_adds;
int pnp_driver_add(struct acpi_device *) {
  pnp_driver_adds++;
  return 0;
}
const struct acpi_device_id pnp_driver_ids[] = {{"PNP0303", 0, 0, 0}, {"", 0, 0, 0}};
struct acpi_driver pnp_driver = {"test-pnp", "test", pnp_driver_ids, 0, pnp_driver_add, nullptr, nullptr, {}, nullptr};
const struct acpi_device_id cpu_driver_ids[] = {{"KRVCPU", 0, 0, 0}, {"ACPI0007", 0, 0, 0}, {"", 0, 0, 0}};
struct acpi_driver cpu_driver = {"test-cpu", "test", cpu_driver_ids, 0, pnp_driver_add, nullptr, nullptr, {}, nullptr};
} // namespace

// A device the PnP handler claimed still binds an ACPI driver; one another
// scan handler owns (the processor's) does not.
static void t_handler_owned_probe(struct ktest *t) {
  struct acpi_device *kbd = acpi_dev_get_first_match_dev("PNP0303", nullptr, -1);
  KT_ASSERT_TRUE(t, kbd != nullptr);
  put_device(&kbd->dev);
  KT_ASSERT_TRUE(t, acpi_is_pnp_device(kbd));
  pnp_driver_adds = 0;
  KT_ASSERT_EQ(t, acpi_bus_register_driver(&pnp_driver), 0);
  bool bound = kbd->driver == &pnp_driver;
  acpi_bus_unregister_driver(&pnp_driver);
  KT_EXPECT_TRUE(t, bound);
  KT_EXPECT_EQ(t, pnp_driver_adds, 1);
  KT_EXPECT_TRUE(t, kbd->driver == nullptr);
  pnp_driver_adds = 0;
  KT_ASSERT_EQ(t, acpi_bus_register_driver(&cpu_driver), 0);
  acpi_bus_unregister_driver(&cpu_driver);
  KT_EXPECT_EQ(t, pnp_driver_adds, 0);
}

namespace {
char tts_cap_buf[1024];
struct ktest_capture tts_capture;
void cap_start() { ktest_capture_begin(&tts_capture, tts_cap_buf, sizeof(tts_cap_buf)); }
void cap_stop() { ktest_capture_end(&tts_capture); }
bool cap_has(const char *s) { return strstr(tts_cap_buf, s) != nullptr; }
int tts_first_calls;
int tts_first(struct notifier_block *, unsigned long, void *) {
  tts_first_calls++;
  return NOTIFY_DONE;
}
} // namespace

// The reboot notifier: registered at start-up, it evaluates \_TTS with 5;
// a failing _TTS logs a notice, a missing one nothing.
static void t_tts_reboot_notifier(struct ktest *t) {
  // A block of the highest priority goes first: the chain from it must
  // reach the ACPI one.
  struct notifier_block first = {tts_first, nullptr, 0x7fffffff};
  KT_ASSERT_EQ(t, register_reboot_notifier(&first), 0);
  bool on_chain = false;
  for (struct notifier_block *nb = first.next; nb; nb = nb->next) on_chain |= nb == &acpi_tts_notifier;
  unregister_reboot_notifier(&first);
  KT_EXPECT_TRUE(t, on_chain);
  KT_EXPECT_EQ(t, tts_first_calls, 0);
  cap_start();
  acpi_tts_notifier.notifier_call(&acpi_tts_notifier, SYS_POWER_OFF, nullptr);
  cap_stop();
  KT_EXPECT_FALSE(t, cap_has("_TTS"));
  if (!has_ssdt()) return ktest_note("no test SSDT in this machine");
  u64 arg = 0;
  KT_EXPECT_EQ(t, acpi_evaluate_integer(nullptr, "\\TTSA", nullptr, &arg), AE_OK);
  KT_EXPECT_EQ(t, arg, 5ull);
  KT_ASSERT_EQ(t, acpi_execute_simple_method(nullptr, "\\TTSE", 1), AE_OK);
  cap_start();
  acpi_tts_notifier.notifier_call(&acpi_tts_notifier, SYS_RESTART, nullptr);
  cap_stop();
  acpi_execute_simple_method(nullptr, "\\TTSE", 0);
  KT_EXPECT_TRUE(t, cap_has("Failure in evaluating _TTS object"));
}

static const struct ktest_case acpi_bus_cases[] = {
    KTEST_CASE(t_tts_reboot_notifier),
    KTEST_CASE(t_extract_package), KTEST_CASE(t_pld_decode), KTEST_CASE(t_wakeup_handlers), KTEST_CASE(t_table_load_devices), KTEST_CASE(t_handler_owned_probe), KTEST_CASE(t_resource_conversion),
    KTEST_CASE(t_namespace_devices), KTEST_CASE(t_id_matching), KTEST_CASE(t_physical_nodes),
    KTEST_CASE(t_osc),               KTEST_CASE(t_ssdt_devices), KTEST_CASE(t_root_bridge),
    KTEST_CASE(t_link_choice),       KTEST_CASE(t_edu_through_prt), KTEST_CASE(t_hotplug_answers), KTEST_CASE(t_cst), KTEST_CASE(t_processor), KTEST_CASE(t_probe_table),
};
KTEST_SUITE_CONFIGURED(acpi_bus, acpi_bus_cases);

KTEST_CONFIG(acpi_bus, "pc", "-device edu", "");
KTEST_CONFIG(acpi_bus, "q35", "-M q35 -device edu", "");
KTEST_CONFIG(acpi_bus, "ssdt", "-device edu -acpitable file=@BUILD@/acpi-test-ssdt.aml", "");
KTEST_CONFIG(acpi_bus, "noirq", "-device edu", "acpi=noirq");
KTEST_CONFIG(acpi_bus, "apple", "-device edu -smbios 'type=1,manufacturer=Apple Inc.'", "");

// edu behind a PCI-to-PCI bridge whose own _PRT sends INTA to GSI 22: a
// reroute variant on the bridge (Intel's boot-interrupt fixup) moves it to
// the legacy input (GSI mod 4) + 16; an unknown variant keeps it.
static void t_boot_interrupt_reroute(struct ktest *t) {
  struct pci_dev *pdev = pci_get_device(0x1234, 0x11e8, nullptr);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  struct pci_dev *bridge = pdev->bus->bridge_dev;
  KT_ASSERT_TRUE(t, bridge != nullptr);
  // Each case's line, and whether its IRQ is the one of the bridge's GSI.
  static const struct {
    u8 variant;
    const char *line;
    bool own_gsi;
  } cases[] = {
      {0, nullptr, true},
      {1, "PCI IRQ 22 -> rerouted to legacy IRQ 18", false},
      {2, "Cannot reroute IRQ 22 to legacy IRQ: unknown mapping", true},
  };
  int quirk_off = ioapic_quirk_off, reroute_off = ioapic_reroute_off;
  ioapic_quirk_off = ioapic_reroute_off = 0;
  unsigned int own_irq = 0;
  for (const auto &c : cases) {
    bridge->irq_reroute_variant = c.variant & 3;
    static ktest_capture_buffer<4096> cap;
    cap.start();
    int r = pci_enable_device_mem(pdev);
    cap.stop();
    KT_EXPECT_EQ(t, r, 0);
    KT_EXPECT_TRUE(t, pdev->irq_routed);
    if (!c.variant) own_irq = pdev->irq;
    KT_EXPECT_EQ(t, pdev->irq == own_irq, c.own_gsi);
    if (c.line) KT_EXPECT_TRUE(t, cap.has(c.line));
    else KT_EXPECT_FALSE(t, cap.has("reroute"));
    pci_disable_device(pdev);
  }
  bridge->irq_reroute_variant = 0;
  ioapic_quirk_off = quirk_off;
  ioapic_reroute_off = reroute_off;
  pci_dev_put(pdev);
}

// A link set through _SRS keeps the IRQ it was given when the firmware can
// then read neither its status nor its current IRQ (the SSDT's LKT3).
static void t_link_set_unreadable(struct ktest *t) {
  acpi_handle h;
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB.LKT3", &h), AE_OK);
  static ktest_capture_buffer<2048> cap;
  cap.start();
  int irq = acpi_pci_link_allocate_irq(h, 0, nullptr, nullptr, nullptr);
  cap.stop();
  KT_EXPECT_TRUE(t, irq == 5 || irq == 10 || irq == 11);
  KT_EXPECT_TRUE(t, cap.has("ACPI: Unable to read status"));
  char line[96];
  snprintf(line, sizeof(line), "ACPI: PCI Interrupt Link [LKT3] BIOS reported IRQ 0, using IRQ %d", irq);
  KT_EXPECT_TRUE(t, cap.has(line));
  snprintf(line, sizeof(line), "ACPI: PCI Interrupt Link [LKT3] enabled at IRQ %d", irq);
  KT_EXPECT_TRUE(t, cap.has(line));
  KT_EXPECT_FALSE(t, cap.has("Unable to set IRQ"));
  // A second user is given the same IRQ without _SRS.
  KT_EXPECT_EQ(t, acpi_pci_link_allocate_irq(h, 0, nullptr, nullptr, nullptr), irq);
}

namespace {
u64 root_answers() {
  acpi_handle h;
  u64 v = 0;
  if (!acpi_get_handle(nullptr, "\\_SB.PCI6.OSTC", &h)) acpi_evaluate_integer(h, nullptr, nullptr, &v);
  return v;
}

// Sets \_SB.PCI6's _STA and notifies it; waits for the hot-plug work's
// _OST answer.
bool plug_pci6(u64 sta) {
  acpi_handle sb;
  u64 before = root_answers();
  if (acpi_get_handle(nullptr, "\\_SB", &sb) || acpi_execute_simple_method(sb, "HPL6", sta)) return false;
  for (int i = 0; i < 1000 && root_answers() == before; i++) msleep(10);
  return root_answers() != before;
}
} // namespace

// A root whose _CRS cannot be read has no windows to give its bus: the
// attach fails and leaves nothing behind (the SSDT's \_SB.PCI6, bus 0x60).
static void t_root_crs_fails(struct ktest *t) {
  acpi_handle root;
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB.PCI6", &root), AE_OK);
  enum system_states saved_state = system_state;
  WRITE_ONCE(system_state, SYSTEM_RUNNING);
  static ktest_capture_buffer<8192> cap;
  cap.start();
  bool answered = plug_pci6(0x0f);
  cap.stop();
  KT_EXPECT_TRUE(t, answered);
  KT_EXPECT_TRUE(t, cap.has("[Firmware Bug]: no secondary bus range in _CRS"));
  KT_EXPECT_TRUE(t, cap.has("failed to parse _CRS method, error code"));
  KT_EXPECT_TRUE(t, cap.has("Bus 0000:60 not present in PCI namespace"));
  KT_EXPECT_TRUE(t, acpi_pci_find_root(root) == nullptr);
  KT_EXPECT_TRUE(t, pci_find_bus(0, 0x60) == nullptr);
  KT_EXPECT_TRUE(t, plug_pci6(0));
  WRITE_ONCE(system_state, saved_state);
}

// The penalty of an IRQ above 15 comes from the links: 4096 for each link
// active at it, and 256 shared among a link's offers once for each link
// that offers it (LKT4 offers GSI 20 twice and is active at it).
static void t_link_penalty_above_15(struct ktest *t) {
  KT_EXPECT_EQ(t, acpi_irq_penalty(20), 4096 + 256 / 2);
  KT_EXPECT_EQ(t, acpi_irq_penalty(21), 0);
}

static const struct ktest_case acpi_prt_cases[] = {
    KTEST_CASE(t_link_penalty_above_15),
    KTEST_CASE(t_boot_interrupt_reroute),
    KTEST_CASE(t_link_set_unreadable),
    KTEST_CASE(t_root_crs_fails),
};
KTEST_SUITE_CONFIGURED(acpi_prt, acpi_prt_cases);
KTEST_CONFIG(acpi_prt, "pc",
             "-device pci-bridge,id=br5,chassis_nr=1,addr=5 -device edu,bus=br5,addr=0 "
             "-acpitable file=@BUILD@/acpi-prt-ssdt.aml",
             "");
