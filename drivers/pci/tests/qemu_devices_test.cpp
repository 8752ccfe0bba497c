// QEMU's edu, rtl8139 and pci-testdev functions and a function behind a
// PCI-to-PCI bridge: what the scan found, the ROM, enabling with the
// bridge chain, regions, and PCI drivers binding by id, by dynamic id and
// by override, with managed enabling undone when they unbind.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/sprintf.h"
#include "nolvo/x86/io.h"
#include "../../../kernel/credentials/tests/cred_test_util.h"
#include "nolvo/errno.h"
#include "nolvo/io.h"
#include "nolvo/iomap.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/pci.h"
#include "nolvo/string.h"
#include "pci_sysfs_file.h"

namespace {

// Shared by the tests that check messages; each starts it just before the call that should log and
// stops it right after.
ktest_capture_buffer<8192> cap;

// Looks in domain 0 and drops the reference before returning, so callers must not put the result.
// The slot numbers used with it are those given to QEMU in the configuration at the end.
struct pci_dev *find(unsigned int bus, unsigned int slot, unsigned int fn) {
  struct pci_dev *dev = pci_get_domain_bus_and_slot(0, bus, PCI_DEVFN(slot, fn));
  pci_dev_put(dev);
  return dev;
}

void t_devices_found(struct ktest *t) {
  struct pci_dev *edu = find(0, 8, 0), *nic = find(0, 6, 0), *testdev = find(0, 7, 0);
  struct pci_dev *bridge = find(0, 5, 0), *behind = find(1, 3, 0);
  KT_ASSERT_TRUE(t, edu && nic && testdev && bridge && behind);
  KT_EXPECT_EQ(t, edu->vendor, 0x1234);
  KT_EXPECT_EQ(t, edu->device, 0x11e8);
  KT_EXPECT_EQ(t, edu->class_code, 0x00ff00u);
  KT_EXPECT_EQ(t, pci_resource_len(edu, 0), 1u << 20);
  // rtl8139: 256 ports, 256 bytes of registers, a ROM.
  KT_EXPECT_EQ(t, nic->vendor, 0x10ec);
  KT_EXPECT_EQ(t, nic->device, 0x8139);
  KT_EXPECT_EQ(t, nic->class_code, 0x020000u);
  KT_EXPECT_TRUE(t, pci_resource_flags(nic, 0) & IORESOURCE_IO);
  KT_EXPECT_EQ(t, pci_resource_len(nic, 0), 256u);
  KT_EXPECT_TRUE(t, pci_resource_flags(nic, 1) & IORESOURCE_MEM);
  KT_EXPECT_EQ(t, pci_resource_len(nic, 1), 256u);
  KT_EXPECT_GT(t, pci_resource_len(nic, PCI_ROM_RESOURCE), 0u);
  KT_EXPECT_EQ(t, testdev->vendor, 0x1b36);
  KT_EXPECT_EQ(t, testdev->device, 0x0005);
  KT_EXPECT_EQ(t, pci_resource_len(testdev, 0), 4096u);
  KT_EXPECT_TRUE(t, pci_resource_flags(testdev, 1) & IORESOURCE_IO);
  // The bridge and the bus behind it.
  KT_EXPECT_EQ(t, bridge->header_type, PCI_HEADER_TYPE_BRIDGE);
  // The shift drops the programming interface byte and leaves base class and subclass.
  KT_EXPECT_EQ(t, bridge->class_code >> 8, (u32)PCI_CLASS_BRIDGE_PCI);
  struct pci_bus *sub = bridge->subordinate;
  KT_ASSERT_TRUE(t, sub != nullptr);
  KT_EXPECT_EQ(t, sub->number, 1);
  KT_EXPECT_EQ(t, sub->primary_number, 0);
  KT_EXPECT_EQ(t, sub->bus_numbers.start, 1u);
  KT_EXPECT_EQ(t, sub->bus_numbers.end, 1u);
  KT_EXPECT_STREQ(t, sub->name, "PCI Bus 0000:01");
  KT_EXPECT_TRUE(t, sub->restriction_flags & PCI_BUS_FLAGS_NO_EXTCFG);
  KT_EXPECT_TRUE(t, behind->bus == sub);
  KT_EXPECT_TRUE(t, behind->dev.parent == &bridge->dev);
  u32 buses;
  pci_read_config_dword(bridge, PCI_PRIMARY_BUS, &buses);
  // The low three bytes are the primary, secondary and subordinate bus numbers: 0, 1 and 1 read as
  // 0x010100. The mask leaves out the top byte, the latency timer.
  KT_EXPECT_EQ(t, buses & 0xffffff, 0x010100u);
  // Its memory window holds the function's BAR and is claimed.
  struct resource *win = &bridge->resource[PCI_BRIDGE_RESOURCES + 1];
  // The second bridge resource is the memory window. The checks below follow the chain from the
  // function's BAR to this window, to the host bridge's window, to iomem_resource.
  KT_EXPECT_TRUE(t, win->flags & IORESOURCE_MEM);
  // In the host bridge's memory window from ACPI.
  KT_EXPECT_TRUE(t, win->parent && win->parent->parent == &iomem_resource);
  KT_EXPECT_TRUE(t, behind->resource[0].parent == win);
  KT_EXPECT_TRUE(t, pci_find_parent_resource(behind, &behind->resource[0]) == win);
  static char text[8192];
  ktest_seq_show(text, sizeof(text), [&](struct seq_file *m) { resource_tree_show(m, &iomem_resource, true); });
  char line[96];
  // Inside the root bus's window, one level down.
  snprintf(line, sizeof(line), "  %08x-%08x : PCI Bus 0000:01\n    %08x-%08x : 0000:01:03.0\n", win->start, win->end,
           behind->resource[0].start, behind->resource[0].end);
  // Both lines must be adjacent, so the BAR has to be the first entry printed under the bridge's
  // window. The leading spaces, two and then four, check the depth of each.
  KT_EXPECT_TRUE(t, strstr(text, line) != nullptr);
  ktest_seq_show(text, sizeof(text), [&](struct seq_file *m) { resource_tree_show(m, &ioport_resource, true); });
  snprintf(line, sizeof(line), "%04x-%04x : 0000:00:06.0\n", nic->resource[0].start, nic->resource[0].end);
  // The search begins at the first digit, so this line may stand at any depth.
  KT_EXPECT_TRUE(t, strstr(text, line) != nullptr);
}

void t_rom_map(struct ktest *t) {
  struct pci_dev *nic = find(0, 6, 0);
  size_t size = 0;
  // Mapping switches on the ROM's address decoding and unmapping switches it off again, which the
  // two register reads below confirm through the enable bit.
  void *rom = pci_map_rom(nic, &size);
  KT_ASSERT_TRUE(t, rom != nullptr);
  // The two signature bytes 0x55 0xaa that start a PCI ROM image, read as a little-endian word.
  KT_EXPECT_EQ(t, readw(rom), 0xaa55);
  KT_EXPECT_GT(t, size, 0u);
  // The size reported is that of the ROM's contents, which may be smaller than the BAR but never
  // larger.
  KT_EXPECT_LE(t, size, (size_t)pci_resource_len(nic, PCI_ROM_RESOURCE));
  u32 reg;
  pci_read_config_dword(nic, PCI_ROM_ADDRESS, &reg);
  KT_EXPECT_TRUE(t, reg & PCI_ROM_ADDRESS_ENABLE);
  pci_unmap_rom(nic, rom);
  pci_read_config_dword(nic, PCI_ROM_ADDRESS, &reg);
  KT_EXPECT_FALSE(t, reg & PCI_ROM_ADDRESS_ENABLE);
  // A function without a ROM maps none.
  KT_EXPECT_TRUE(t, pci_map_rom(find(0, 8, 0), &size) == nullptr);
}

// The functions the enable stage saw, in order.
bool recording;
struct pci_dev *enabled_order[8];
int enabled_count;

// Runs for each function that gets enabled, in this suite or elsewhere. The flag limits the record
// to the calls a test brackets with it, and entries past the eighth are dropped.
void note_enable(struct pci_dev *dev) {
  if (recording && enabled_count < 8) enabled_order[enabled_count++] = dev;
}

} // namespace

// Vendor, device and class are all wildcards, so the hook is called for any function at the enable
// stage.
DECLARE_PCI_FIXUP_SECTION(enable, PCI_ANY_FIXUP_ID, PCI_ANY_FIXUP_ID, PCI_ANY_FIXUP_CLASS, 0, note_enable);

namespace {

u16 command(struct pci_dev *dev) {
  u16 cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  return cmd;
}

void t_enable_counts(struct ktest *t) {
  struct pci_dev *dev = find(0, 7, 0);
  // The counts below are absolute, so the test needs a function that nobody has enabled yet.
  KT_ASSERT_EQ(t, dev->enable_count, 0);
  recording = true;
  enabled_count = 0;
  KT_EXPECT_EQ(t, pci_enable_device(dev), 0);
  KT_EXPECT_EQ(t, pci_enable_device(dev), 0);
  recording = false;
  KT_EXPECT_EQ(t, dev->enable_count, 2);
  // The second enable did nothing.
  KT_EXPECT_EQ(t, enabled_count, 1);
  // Both bits are expected because this function has a memory BAR 0 and an I/O BAR 1.
  KT_EXPECT_EQ(t, command(dev) & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY), PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
  KT_EXPECT_TRUE(t, pci_is_enabled(dev));
  pci_set_master(dev);
  KT_EXPECT_TRUE(t, command(dev) & PCI_COMMAND_MASTER);
  KT_EXPECT_TRUE(t, dev->bus_master_on);
  // The count goes from 2 to 1, so the function is still in use and bus mastering stays on. Only
  // the next disable, from 1 to 0, turns it off.
  pci_disable_device(dev);
  KT_EXPECT_TRUE(t, command(dev) & PCI_COMMAND_MASTER);
  pci_disable_device(dev);
  KT_EXPECT_FALSE(t, command(dev) & PCI_COMMAND_MASTER);
  KT_EXPECT_FALSE(t, dev->bus_master_on);
  KT_EXPECT_EQ(t, dev->enable_count, 0);
  // Disabling once more warns (once per boot) and goes on.
  cap.start();
  pci_disable_device(dev);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("disabling already-disabled device"));
  KT_EXPECT_EQ(t, dev->enable_count, -1);
  // Put back by hand after the deliberate extra disable left -1; later tests start by expecting 0
  // on this same function.
  dev->enable_count = 0;
  // The kinds asked for: I/O only.
  KT_EXPECT_EQ(t, pci_enable_device_io(dev), 0);
  // Sets the function up again without taking another count, so the single disable that follows
  // balances the enable above.
  KT_EXPECT_EQ(t, pci_reenable_device(dev), 0);
  pci_disable_device(dev);
  // The result is a bit mask of BAR numbers: the memory BAR 0 gives 1 and the I/O BAR 1 gives 2.
  KT_EXPECT_EQ(t, pci_select_bars(dev, IORESOURCE_MEM), 1);
  KT_EXPECT_EQ(t, pci_select_bars(dev, IORESOURCE_IO), 2);
}

void t_enable_below_bridge(struct ktest *t) {
  struct pci_dev *behind = find(1, 3, 0), *bridge = find(0, 5, 0);
  // The bridge may have been enabled before this test. In that case it is not enabled again, and
  // only the function itself would be recorded.
  int bridge_count = bridge->enable_count;
  recording = true;
  enabled_count = 0;
  KT_EXPECT_EQ(t, pci_enable_device(behind), 0);
  recording = false;
  KT_EXPECT_TRUE(t, pci_is_enabled(bridge));
  // A bridge passes on memory requests from the devices below it only when its own bus mastering
  // is on, so enabling the function has to set this too.
  KT_EXPECT_TRUE(t, command(bridge) & PCI_COMMAND_MASTER);
  KT_EXPECT_TRUE(t, command(bridge) & PCI_COMMAND_MEMORY);
  if (bridge_count == 0) {
    // The bridge must come first: until it forwards accesses, the function behind it cannot be
    // reached through its BARs.
    KT_ASSERT_EQ(t, enabled_count, 2);
    KT_EXPECT_TRUE(t, enabled_order[0] == bridge);
    KT_EXPECT_TRUE(t, enabled_order[1] == behind);
  }
  pci_disable_device(behind);
}

void t_regions(struct ktest *t) {
  // Unlike find(), this keeps its reference for the whole test and drops it on the last line.
  struct pci_dev *vga = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(2, 0));
  KT_ASSERT_TRUE(t, vga != nullptr);
  // BAR 2 is busy: BAR 0 is given back and the request fails.
  struct resource *busy = request_mem_region(pci_resource_start(vga, 2), pci_resource_len(vga, 2), "kt busy");
  KT_ASSERT_TRUE(t, busy != nullptr);
  cap.start();
  KT_EXPECT_EQ(t, pci_request_regions(vga, "kt"), -EBUSY);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("BAR 2: can't reserve [mem "));
  // This succeeds only if the failed call gave back the BAR 0 it had already taken before it met
  // the busy BAR 2.
  struct resource *bar0 = request_mem_region(pci_resource_start(vga, 0), pci_resource_len(vga, 0), "kt bar0");
  KT_EXPECT_TRUE(t, bar0 != nullptr);
  if (bar0) release_mem_region(pci_resource_start(vga, 0), pci_resource_len(vga, 0));
  release_mem_region(pci_resource_start(vga, 2), pci_resource_len(vga, 2));
  // Free: all taken, then all given back.
  KT_EXPECT_EQ(t, pci_request_regions(vga, "kt"), 0);
  // One byte is enough to probe: any overlap with a claimed region makes the request fail.
  KT_EXPECT_TRUE(t, request_mem_region(pci_resource_start(vga, 2), 1, "kt again") == nullptr);
  pci_release_regions(vga);
  struct resource *again = request_mem_region(pci_resource_start(vga, 2), 1, "kt again");
  KT_EXPECT_TRUE(t, again != nullptr);
  if (again) release_mem_region(pci_resource_start(vga, 2), 1);
  // The exclusive form marks the region.
  KT_EXPECT_EQ(t, pci_request_selected_regions_exclusive(vga, 1 << 2, "kt"), 0);
  // A claim is entered in the resource tree as a child of the BAR it covers, so looking below BAR
  // 2 finds it. After the release the same lookup gives null.
  struct resource *claimed = resource_find_child_at(&vga->resource[2], pci_resource_start(vga, 2));
  KT_EXPECT_TRUE(t, claimed && (claimed->flags & IORESOURCE_EXCLUSIVE));
  pci_release_selected_regions(vga, 1 << 2);
  KT_EXPECT_TRUE(t, resource_find_child_at(&vga->resource[2], pci_resource_start(vga, 2)) == nullptr);
  // Lookups: the BAR and the window holding a range.
  struct resource inner = {pci_resource_start(vga, 2) + 16, pci_resource_start(vga, 2) + 31, "x", IORESOURCE_MEM,
                           0, nullptr, nullptr, nullptr};
  // The range is bytes 16 to 31 of BAR 2. It is matched by address and type alone, since this
  // local resource was never put in the tree.
  KT_EXPECT_TRUE(t, pci_find_resource(vga, &inner) == &vga->resource[2]);
  struct resource *window = pci_find_parent_resource(vga, &inner);
  KT_EXPECT_TRUE(t, window && window->parent == &iomem_resource);
  KT_EXPECT_STREQ(t, window ? window->name : "", "PCI Bus 0000:00");
  // An I/O BAR cannot be mapped as memory.
  struct pci_dev *nic = find(0, 6, 0);
  cap.start();
  // BAR 0 of this card is its I/O port range, so there is no memory to map; BAR 1 holds the
  // registers in memory and maps.
  KT_EXPECT_TRUE(t, pci_ioremap_bar(nic, 0) == nullptr);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("can't ioremap BAR 0: [io  0x"));
  void *regs = pci_ioremap_bar(nic, 1);
  KT_EXPECT_TRUE(t, regs != nullptr);
  if (regs) iounmap(regs);
  pci_dev_put(vga);
}

// ---- a driver for edu ---------------------------------------------------------------------------

struct edu_state {
  // What the probe and remove callbacks leave for the test to check. Both edu functions write to
  // it, so ident and second_iomap_refused are from the last one probed.
  int probes, removes;
  u32 ident;
  bool second_iomap_refused;
  struct pci_dev *bound[4];
} edu_seen;

int edu_probe(struct pci_dev *dev, const struct pci_id_entry *id) {
  // The enable and the region with its mapping are both managed, so the early returns need no
  // cleanup and edu_remove() has nothing to undo.
  int rc = pcim_enable_device(dev);
  if (rc) return rc;
  // The mask asks for BAR 0 alone, which is reserved and mapped in one step. The table read next
  // is indexed by BAR number.
  rc = pcim_iomap_regions(dev, 1 << 0, "kt-edu");
  if (rc) return rc;
  void *regs = pcim_iomap_table(dev)[0];
  edu_seen.ident = ioread32(regs);
  // BAR 0 is already mapped through the table, so mapping it again is expected to fail.
  edu_seen.second_iomap_refused = pcim_iomap(dev, 0, 0) == nullptr;
  pci_set_master(dev);
  // The mask keeps the index within the four entries, however many probes run.
  edu_seen.bound[edu_seen.probes++ & 3] = dev;
  return 0;
}

void edu_remove(struct pci_dev *dev) { edu_seen.removes++; }

const struct pci_id_entry edu_ids[] = {PCI_DEVICE_ID_ENTRY(0x1234, 0x11e8), {}};
struct pci_driver_record edu_driver = {.name = "kt-edu", .id_table = edu_ids, .probe = edu_probe, .remove = edu_remove};

void t_driver_binds_edu(struct ktest *t) {
  memset(&edu_seen, 0, sizeof(edu_seen));
  struct pci_dev *edu = find(0, 8, 0);
  // Registration probes the functions already present before it returns, which is why the results
  // can be checked right away.
  KT_ASSERT_EQ(t, pci_register_driver(&edu_driver), 0);
  // Both edu functions, the one behind the bridge too.
  KT_EXPECT_EQ(t, edu_seen.probes, 2);
  // The low byte is left out of the comparison.
  KT_EXPECT_EQ(t, edu_seen.ident >> 8, 0x010000u);
  KT_EXPECT_TRUE(t, edu_seen.second_iomap_refused);
  KT_EXPECT_TRUE(t, edu->bound_driver == &edu_driver);
  KT_EXPECT_TRUE(t, pci_dev_driver(edu) == &edu_driver);
  KT_EXPECT_TRUE(t, edu->dev.driver == &edu_driver.driver);
  KT_EXPECT_TRUE(t, edu->managed);
  KT_EXPECT_EQ(t, edu->enable_count, 1);
  KT_EXPECT_TRUE(t, pcim_bar_requested(edu, 0));
  resource_size_t start = pci_resource_start(edu, 0), len = pci_resource_len(edu, 0);
  // The range is still claimed by the bound driver. The same request after the unbinding succeeds.
  KT_EXPECT_TRUE(t, request_mem_region(start, len, "kt") == nullptr);
  // Unbinding undoes the managed enable and gives the region back.
  device_release_driver(&edu->dev);
  KT_EXPECT_EQ(t, edu_seen.removes, 1);
  KT_EXPECT_TRUE(t, edu->bound_driver == nullptr);
  KT_EXPECT_EQ(t, edu->enable_count, 0);
  KT_EXPECT_FALSE(t, command(edu) & PCI_COMMAND_MASTER);
  struct resource *r = request_mem_region(start, len, "kt");
  KT_EXPECT_TRUE(t, r != nullptr);
  if (r) release_mem_region(start, len);
  pci_unregister_driver(&edu_driver);
  // Only one function was released by hand; unregistering unbinds the other, the one behind the
  // bridge, and brings the count to 2.
  KT_EXPECT_EQ(t, edu_seen.removes, 2);
  KT_EXPECT_EQ(t, find(1, 3, 0)->enable_count, 0);
}

// ---- override, dynamic ids and probe results ------------------------------------------------------

struct probe_log {
  // One log per driver. The test sets result before it registers the driver; the probe counts the
  // call, copies the id entry it was given and returns that result.
  int probes;
  struct pci_id_entry id;
  int result;
};

probe_log foo_log, bar_log;

int foo_probe(struct pci_dev *, const struct pci_id_entry *id) {
  foo_log.probes++;
  foo_log.id = *id;
  return foo_log.result;
}
int bar_probe(struct pci_dev *, const struct pci_id_entry *id) {
  bar_log.probes++;
  bar_log.id = *id;
  return bar_log.result;
}

// Holds nothing but the terminating entry, so foo can bind only through an override or an id added
// at run time.
const struct pci_id_entry no_ids[] = {{}};
const struct pci_id_entry testdev_ids[] = {PCI_DEVICE_ID_ENTRY(0x1b36, 0x0005), {}};
struct pci_driver_record foo_driver = {.name = "foo", .id_table = no_ids, .probe = foo_probe};
struct pci_driver_record bar_driver = {.name = "bar", .id_table = testdev_ids, .probe = bar_probe};

void t_driver_override(struct ktest *t) {
  struct pci_dev *dev = find(0, 7, 0);
  memset(&foo_log, 0, sizeof(foo_log));
  memset(&bar_log, 0, sizeof(bar_log));
  // Set before either driver is registered: bar's table lists this function, but an override
  // naming another driver keeps bar from being tried.
  KT_ASSERT_EQ(t, pci_set_driver_override(dev, "foo"), 0);
  KT_ASSERT_EQ(t, pci_register_driver(&bar_driver), 0);
  KT_EXPECT_EQ(t, bar_log.probes, 0);
  KT_ASSERT_EQ(t, pci_register_driver(&foo_driver), 0);
  // Bound without an id: the placeholder entry reaches the probe.
  KT_EXPECT_EQ(t, foo_log.probes, 1);
  KT_EXPECT_EQ(t, foo_log.id.vendor, PCI_ANY_ID);
  KT_EXPECT_EQ(t, foo_log.id.subsys_device, PCI_ANY_ID);
  KT_EXPECT_EQ(t, foo_log.id.class_select, 0u);
  KT_EXPECT_TRUE(t, dev->bound_driver == &foo_driver);
  pci_unregister_driver(&foo_driver);
  KT_EXPECT_TRUE(t, dev->bound_driver == nullptr);
  // Without the override the id table decides.
  KT_ASSERT_EQ(t, pci_set_driver_override(dev, nullptr), 0);
  // Bar was registered earlier and passed over, so the function has to be offered to the drivers
  // again. A result of 1 means that one was bound.
  KT_EXPECT_EQ(t, device_attach(&dev->dev), 1);
  KT_EXPECT_EQ(t, bar_log.probes, 1);
  KT_EXPECT_EQ(t, bar_log.id.device, 0x0005u);
  pci_unregister_driver(&bar_driver);
}

void t_dynamic_ids(struct ktest *t) {
  memset(&bar_log, 0, sizeof(bar_log));
  // Refusing each function keeps everything unbound while ids come and go; registration still
  // succeeds.
  bar_log.result = -ENODEV;
  KT_ASSERT_EQ(t, pci_register_driver(&bar_driver), 0);
  // Fields are hexadecimal, and vendor and device are required. A short line naming ids already in
  // the table is refused, but the full seven-field form is taken if its last value, the driver
  // data, occurs in the table: 0 does, 5 does not. Success returns the length of the text, 33 or 9
  // here.
  static const struct {
    const char *text;
    ssize_t result;
  } adds[] = {
      {"1b36", -EINVAL},
      {"1b36 0005", -EEXIST},
      {"1b36 0005 ffffffff ffffffff 0 0 5", -EINVAL},
      {"1b36 0005 ffffffff ffffffff 0 0 0", 33},
      {"1234 11e8", 9},
  };
  for (const auto &c : adds) KT_EXPECT_EQ(t, pci_driver_new_id(&bar_driver, c.text, strlen(c.text)), c.result);
  // The new id tried the edu functions (refused by this probe).
  KT_EXPECT_GE(t, bar_log.probes, 2);
  // The rows depend on their order: the third removes the id that the fourth no longer finds. The
  // second fails because its subsystem ids differ from those of the added entry. The last one
  // removes the seven-field entry without naming its class, and returns its length of 27.
  static const struct {
    const char *text;
    ssize_t result;
  } removes[] = {
      {"1234", -EINVAL},
      {"1234 11e8 1 1", -ENODEV},
      {"1234 11e8", 9},
      {"1234 11e8", -ENODEV},
      {"1b36 0005 ffffffff ffffffff", 27},
  };
  for (const auto &c : removes) KT_EXPECT_EQ(t, pci_driver_remove_id(&bar_driver, c.text, strlen(c.text)), c.result);
  pci_unregister_driver(&bar_driver);
  bar_log.result = 0;
}

void t_probe_returns_positive(struct ktest *t) {
  struct pci_dev *dev = find(0, 7, 0);
  memset(&bar_log, 0, sizeof(bar_log));
  // A positive result is reported but counts as success, so the function is bound. Only the
  // negative one further down leaves it free.
  bar_log.result = 1;
  cap.start();
  KT_ASSERT_EQ(t, pci_register_driver(&bar_driver), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("0000:00:07.0: Driver probe function unexpectedly returned 1"));
  KT_EXPECT_TRUE(t, dev->bound_driver == &bar_driver);
  KT_EXPECT_TRUE(t, dev->dev.driver == &bar_driver.driver);
  pci_unregister_driver(&bar_driver);
  // A negative result leaves it unbound.
  bar_log.result = -EIO;
  // A failing probe does not fail the registration, so the driver still has to be unregistered.
  KT_ASSERT_EQ(t, pci_register_driver(&bar_driver), 0);
  KT_EXPECT_TRUE(t, dev->bound_driver == nullptr);
  KT_EXPECT_TRUE(t, dev->dev.driver == nullptr);
  pci_unregister_driver(&bar_driver);
  // The log is shared with the other tests, so the failure set here must not stay behind.
  bar_log.result = 0;
}

// ---- the functions' sysfs files ---------------------------------------------------------------------

// One read or write of `len` bytes at `pos` of the function's sysfs file
// `name`, as a plain user without capabilities when `plain`: the result.
ssize_t sysfs_io(struct pci_dev *dev, const char *name, bool write, void *buf, size_t len, loff_t pos,
                 bool plain = false) {
  // Opened before the credentials change, so `plain` affects only the read or write itself and not
  // the right to open the file.
  struct file *f = pci_sysfs_open(dev, name, write ? O_WRONLY : O_RDONLY);
  if (IS_ERR(f)) return PTR_ERR(f);
  struct cred *creds = plain ? prepare_creds() : nullptr;
  const struct cred *saved = nullptr;
  // Null when the call is to run with the task's own rights; the matching block after the transfer
  // then has nothing to restore.
  if (creds) {
    cred_test::make_unprivileged(creds, 1000);
    saved = override_creds(creds);
  }
  ssize_t n = write ? kernel_write(f, buf, len, &pos) : kernel_read(f, buf, len, &pos);
  if (creds) {
    // Restored before the put, so the credentials in force never lose their reference.
    revert_creds(saved);
    cred_put(creds);
  }
  filp_close(f, nullptr);
  return n;
}

unsigned int lines_of(struct pci_dev *dev, const char *name) {
  static char text[2048];
  // Reads at most 2047 bytes in one call. An error is negative, so the loop does not run and the
  // count is 0.
  ssize_t n = sysfs_io(dev, name, false, text, sizeof(text) - 1, 0);
  unsigned int lines = 0;
  for (ssize_t i = 0; i < n; i++) lines += text[i] == '\n';
  return lines;
}

void t_sysfs_files(struct ktest *t) {
  struct pci_dev *edu = find(0, 8, 0), *nic = find(0, 6, 0), *testdev = find(0, 7, 0), *bridge = find(0, 5, 0);
  KT_ASSERT_TRUE(t, edu && nic && testdev && bridge);
  static u8 buf[256];
  // "config": the whole space for root, the standard header for others.
  static const struct {
    loff_t pos;
    size_t len;
    bool plain;
    ssize_t want;
  } config_rows[] = {{0, 256, false, 256}, {60, 16, true, 4}, {64, 4, true, 0}, {60, 16, false, 16}};
  // A plain user is stopped at byte 64: 16 bytes at 60 give 4, and a read at 64 gives 0. With full
  // rights the same 16 bytes at 60 all arrive.
  for (const auto &r : config_rows) KT_EXPECT_EQ(t, sysfs_io(edu, "config", false, buf, r.len, r.pos, r.plain), r.want);
  // Six bytes from offset 1 (a byte, two words, a byte) read as the header holds them.
  KT_EXPECT_EQ(t, sysfs_io(edu, "config", false, buf, 6, 1), 6);
  for (int i = 0; i < 6; i++) {
    u8 v;
    // Reads each byte on its own as the reference, so a mistake in joining accesses of different
    // widths would show.
    pci_read_config_byte(edu, 1 + i, &v);
    KT_EXPECT_EQ(t, buf[i], v);
  }
  // An I/O BAR: one port access of 1, 2 or 4 bytes inside the BAR; the
  // file's size cuts a read that would pass the end.
  KT_ASSERT_EQ(t, pci_resource_len(nic, 0), 256u);
  static const struct {
    loff_t pos;
    size_t len;
    ssize_t want;
  } io_rows[] = {{0, 4, 4}, {0, 3, -EINVAL}, {2, 2, 2}, {255, 2, 1}, {256, 2, 0}};
  // Three bytes fit no single port access and are refused. Two bytes at 255 are cut to one, which
  // is a valid access, and offset 256 is the end of the file.
  for (const auto &r : io_rows) KT_EXPECT_EQ(t, sysfs_io(nic, "resource0", false, buf, r.len, r.pos), r.want);
  u32 port = 0;
  KT_EXPECT_EQ(t, sysfs_io(nic, "resource0", false, &port, 4, 0), 4);
  // Compares the file with a direct port read, which holds as long as the register keeps its value
  // between the two reads.
  KT_EXPECT_EQ(t, port, inl((u16)pci_resource_start(nic, 0)));
  // "rom": unreadable until written; "0\n" at offset 0 turns reading off, "0" alone on.
  KT_EXPECT_EQ(t, sysfs_io(nic, "rom", false, buf, 2, 0), (ssize_t)-EINVAL);
  KT_EXPECT_EQ(t, sysfs_io(nic, "rom", true, (void *)"1", 1, 0), 1);
  KT_EXPECT_EQ(t, sysfs_io(nic, "rom", false, buf, 2, 0), 2);
  KT_EXPECT_EQ(t, buf[0] | buf[1] << 8, 0xaa55);
  KT_EXPECT_EQ(t, sysfs_io(nic, "rom", true, (void *)"0\n", 2, 0), 2);
  KT_EXPECT_EQ(t, sysfs_io(nic, "rom", false, buf, 2, 0), (ssize_t)-EINVAL);
  // A lone "0" without the newline is not the form that turns reading off, so the ROM can be read
  // again after it. The last write uses the two-byte form to leave it off.
  KT_EXPECT_EQ(t, sysfs_io(nic, "rom", true, (void *)"0", 1, 0), 1);
  KT_EXPECT_EQ(t, sysfs_io(nic, "rom", false, buf, 2, 0), 2);
  KT_EXPECT_EQ(t, sysfs_io(nic, "rom", true, (void *)"0\n", 2, 0), 2);
  // "enable": privilege, a bound driver, nothing to disable.
  KT_ASSERT_EQ(t, testdev->enable_count, 0);
  // The file is opened with full rights, so the refusal comes from a check made at the write. The
  // rows after it have those rights and fail for other reasons.
  KT_EXPECT_EQ(t, sysfs_io(testdev, "enable", true, (void *)"1", 1, 0, true), (ssize_t)-EPERM);
  KT_EXPECT_EQ(t, sysfs_io(testdev, "enable", true, (void *)"0", 1, 0), (ssize_t)-EIO);
  KT_EXPECT_EQ(t, sysfs_io(testdev, "enable", true, (void *)"x", 1, 0), (ssize_t)-EINVAL);
  memset(&foo_log, 0, sizeof(foo_log));
  KT_ASSERT_EQ(t, pci_set_driver_override(testdev, "foo"), 0);
  KT_ASSERT_EQ(t, pci_register_driver(&foo_driver), 0);
  KT_EXPECT_TRUE(t, testdev->bound_driver == &foo_driver);
  // A bound driver is enough for the refusal, although foo_probe() never enables the function.
  KT_EXPECT_EQ(t, sysfs_io(testdev, "enable", true, (void *)"1", 1, 0), (ssize_t)-EBUSY);
  pci_unregister_driver(&foo_driver);
  KT_ASSERT_EQ(t, pci_set_driver_override(testdev, nullptr), 0);
  // None of the refused writes may have changed the count.
  KT_EXPECT_EQ(t, testdev->enable_count, 0);
  // "resource": 13 lines, 17 for a bridge with its windows.
  KT_EXPECT_EQ(t, lines_of(edu, "resource"), 13u);
  // The four extra lines are the bridge's own window resources.
  KT_EXPECT_EQ(t, lines_of(bridge, "resource"), 17u);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_devices_found),     KTEST_CASE(t_rom_map),           KTEST_CASE(t_enable_counts),
    KTEST_CASE(t_enable_below_bridge), KTEST_CASE(t_regions),         KTEST_CASE(t_driver_binds_edu),
    KTEST_CASE(t_driver_override),   KTEST_CASE(t_dynamic_ids),       KTEST_CASE(t_probe_returns_positive),
    KTEST_CASE(t_sysfs_files),
};

} // namespace

KTEST_SUITE_CONFIGURED(pci_devices, cases);
// Sets up the machine that the lookups rely on: addr=5.0 is found as find(0, 5, 0), and the edu on
// bus b1 at 3.0 as find(1, 3, 0). Moving a device here means changing those calls and the bus
// names expected in the messages.
KTEST_CONFIG(pci_devices, "pc",
             "-device pci-bridge,chassis_nr=1,id=b1,addr=5.0 -device edu,bus=b1,addr=3.0 -device rtl8139,addr=6.0 "
             "-device pci-testdev,addr=7.0 -device edu,addr=8.0",
             "");
