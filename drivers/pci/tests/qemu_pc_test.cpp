// QEMU's pc machine as the scan found it: the functions' ids, classes
// and BARs, the claims in /proc/iomem and /proc/ioports, the bus numbers,
// the uevent keys, the searches and the device specifier.
#include "nolvo/kernel.h"
#include "nolvo/kobject.h"
#include "nolvo/isa_dma.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/pci.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Looks a function up in domain 0 and gives the reference back before returning, so callers do not
// put the pointer and may use it only while the function stays registered. An absent function
// comes back as null.
struct pci_dev *find(unsigned int bus, unsigned int slot, unsigned int fn) {
  struct pci_dev *dev = pci_get_domain_bus_and_slot(0, bus, PCI_DEVFN(slot, fn));
  pci_dev_put(dev);
  return dev;
}

void t_pc_functions(struct ktest *t) {
  static const struct {
    u8 slot, fn;
    u16 vendor, device;
    u32 class_code;
  } table[] = {
      {0, 0, 0x8086, 0x1237, 0x060000}, {1, 0, 0x8086, 0x7000, 0x060100}, {1, 1, 0x8086, 0x7010, 0x010180},
      {1, 3, 0x8086, 0x7113, 0x068000}, {2, 0, 0x1234, 0x1111, 0x030000}, {3, 0, 0x8086, 0x100e, 0x020000},
  };
  for (const auto &c : table) {
    struct pci_dev *dev = find(0, c.slot, c.fn);
    KT_ASSERT_TRUE(t, dev != nullptr);
    KT_EXPECT_EQ(t, dev->vendor, c.vendor);
    KT_EXPECT_EQ(t, dev->device, c.device);
    KT_EXPECT_EQ(t, dev->class_code, c.class_code);
    // The multifunction bit of the header type register is kept apart: 00:01.0 expects 0 here, yet
    // is_multifunction is set for it further down.
    KT_EXPECT_EQ(t, dev->header_type, 0);
    KT_EXPECT_EQ(t, dev->config_space_size, 256);
    KT_EXPECT_FALSE(t, pci_is_pcie(dev));
    KT_EXPECT_TRUE(t, pci_dev_is_added(dev));
    KT_EXPECT_EQ(t, dev->channel_state, pci_channel_io_normal);
  }
  KT_EXPECT_TRUE(t, find(0, 1, 0)->is_multifunction);
  KT_EXPECT_TRUE(t, find(0, 1, 1)->is_multifunction);
  KT_EXPECT_FALSE(t, find(0, 2, 0)->is_multifunction);
  // The VGA function: 16 MiB of prefetchable memory, 4 KiB of registers,
  // and as the boot display its ROM is the shadowed copy of the legacy range.
  struct pci_dev *vga = find(0, 2, 0);
  KT_EXPECT_EQ(t, pci_resource_len(vga, 0), 16u << 20);
  KT_EXPECT_TRUE(t, pci_resource_flags(vga, 0) & IORESOURCE_PREFETCH);
  KT_EXPECT_EQ(t, pci_resource_len(vga, 1), 0u);
  KT_EXPECT_EQ(t, pci_resource_len(vga, 2), 4096u);
  KT_EXPECT_EQ(t, pci_resource_start(vga, PCI_ROM_RESOURCE), 0xc0000u);
  KT_EXPECT_EQ(t, pci_resource_len(vga, PCI_ROM_RESOURCE), 0x20000u);
  // Equality, not a bit test, so a stray flag such as IORESOURCE_ROM_ENABLE would fail too.
  KT_EXPECT_EQ(t, pci_resource_flags(vga, PCI_ROM_RESOURCE),
               (unsigned long)(IORESOURCE_MEM | IORESOURCE_ROM_SHADOW | IORESOURCE_PCI_FIXED));
  KT_EXPECT_TRUE(t, vga->resource[PCI_ROM_RESOURCE].parent == nullptr);
  // The IDE function: its bus-master block and the fixed legacy ports.
  struct pci_dev *ide = find(0, 1, 1);
  KT_EXPECT_EQ(t, pci_resource_len(ide, 4), 16u);
  KT_EXPECT_TRUE(t, pci_resource_flags(ide, 4) & IORESOURCE_IO);
  // In compatibility mode the IDE function's BARs do not give the ports, so the standard ones are
  // filled in: index 0 is the primary command block at 0x1f0, index 3 the secondary control port
  // at 0x376.
  KT_EXPECT_EQ(t, pci_resource_start(ide, 0), 0x1f0u);
  KT_EXPECT_EQ(t, pci_resource_start(ide, 3), 0x376u);
  // The network function: 128 KiB of registers, 64 ports.
  struct pci_dev *nic = find(0, 3, 0);
  KT_EXPECT_EQ(t, pci_resource_len(nic, 0), 128u << 10);
  KT_EXPECT_EQ(t, pci_resource_len(nic, 1), 64u);
  KT_EXPECT_EQ(t, nic->intx_pin, 1);
  u8 line;
  // The interrupt line is the firmware's choice, so dev->irq is compared with the register and not
  // with a fixed number.
  pci_read_config_byte(nic, PCI_INTERRUPT_LINE, &line);
  KT_EXPECT_EQ(t, nic->irq, (unsigned int)line);
}

// Checks the claims in two ways: through the parent pointers of the resources, then in the printed
// form of both trees. A null parent means that the resource is in no tree.
void t_pc_claims(struct ktest *t) {
  struct pci_dev *vga = find(0, 2, 0), *nic = find(0, 3, 0), *ide = find(0, 1, 1);
  // Claimed in the host bridge's windows, which ACPI's _CRS gives.
  const struct resource *const claimed[] = {&vga->resource[0], &vga->resource[2]};
  for (const struct resource *r : claimed) {
    // Two steps up to the root mean that the BAR lies directly in a host bridge window. r->parent
    // is tested first so that an unclaimed BAR fails the check instead of faulting.
    KT_EXPECT_TRUE(t, r->parent && r->parent->parent == &iomem_resource);
    KT_EXPECT_STREQ(t, r->parent ? r->parent->name : "", "PCI Bus 0000:00");
  }
  KT_EXPECT_TRUE(t, nic->resource[1].parent && nic->resource[1].parent->parent == &ioport_resource);
  // The ROMs are claimed but left switched off.
  KT_EXPECT_TRUE(t, nic->resource[PCI_ROM_RESOURCE].parent != nullptr);
  KT_EXPECT_FALSE(t, nic->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_ENABLE);
  u32 rom;
  pci_read_config_dword(nic, PCI_ROM_ADDRESS, &rom);
  KT_EXPECT_EQ(t, rom & PCI_ROM_ADDRESS_ENABLE, 0u);
  KT_EXPECT_TRUE(t, ide->resource[4].parent != nullptr);
  static char text[8192];
  char line[96];
  ktest_seq_show(text, sizeof(text), [&](struct seq_file *m) { resource_tree_show(m, &iomem_resource, true); });
  // The range is taken from the resource because the BAR's address is not fixed. strstr passes
  // over the indentation before the line, and the newline at the end keeps a longer name from
  // matching.
  snprintf(line, sizeof(line), "%08x-%08x : 0000:00:02.0\n", vga->resource[0].start, vga->resource[0].end);
  KT_EXPECT_TRUE(t, strstr(text, line) != nullptr);
  snprintf(line, sizeof(line), "%08x-%08x : 0000:00:03.0\n", nic->resource[PCI_ROM_RESOURCE].start,
           nic->resource[PCI_ROM_RESOURCE].end);
  KT_EXPECT_TRUE(t, strstr(text, line) != nullptr);
  ktest_seq_show(text, sizeof(text), [&](struct seq_file *m) { resource_tree_show(m, &ioport_resource, true); });
  snprintf(line, sizeof(line), "%04x-%04x : 0000:00:03.0\n", nic->resource[1].start, nic->resource[1].end);
  KT_EXPECT_TRUE(t, strstr(text, line) != nullptr);
  KT_EXPECT_TRUE(t, strstr(text, "0cf8-0cff : PCI conf1\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(text, "01f0-01f7 : 0000:00:01.1\n") != nullptr);
}

void t_pc_bus(struct ktest *t) {
  struct pci_bus *root = pci_find_bus(0, 0);
  KT_ASSERT_TRUE(t, root != nullptr);
  KT_EXPECT_TRUE(t, pci_is_root_bus(root));
  KT_EXPECT_EQ(t, root->bus_numbers.start, 0u);
  KT_EXPECT_EQ(t, root->bus_numbers.end, pci_bus_max_busnr(root));
  KT_EXPECT_TRUE(t, pci_find_next_bus(nullptr) == root);
  KT_EXPECT_STREQ(t, dev_name(&root->dev), "0000:00");
  struct pci_host_bridge *host = pci_find_host_bridge(root);
  KT_ASSERT_TRUE(t, host != nullptr);
  KT_EXPECT_STREQ(t, dev_name(&host->dev), "pci0000:00");
  // The host bridge's windows from ACPI's _CRS, in its order, without the
  // configuration ports 0xcf8-0xcff; the last ends below the IO-APIC.
  static const struct {
    unsigned long type;
    u32 start, end;
  } windows[] = {{IORESOURCE_IO, 0, 0xcf7},
                 {IORESOURCE_IO, 0xd00, 0xffff},
                 {IORESOURCE_MEM, 0xa0000, 0xbffff},
                 {IORESOURCE_MEM, 0, 0xfebfffff}};
  for (unsigned i = 0; i < ARRAY_SIZE(windows); i++) {
    // The bus's own slots take indices 0 to 3 and the host bridge's windows follow, so i from 0 to
    // 3 reads indices 4 to 7. Index 8 is then past the end, which shows that there is no fifth
    // window.
    struct resource *r = pci_bus_resource_n(root, 4 + (int)i);
    KT_ASSERT_TRUE(t, r != nullptr);
    KT_EXPECT_EQ(t, resource_type(r), windows[i].type);
    // A zero start in the table means "not compared", which covers the first I/O window and the
    // last memory window.
    if (windows[i].start) KT_EXPECT_EQ(t, r->start, windows[i].start);
    KT_EXPECT_EQ(t, r->end, windows[i].end);
    KT_EXPECT_STREQ(t, r->name, "PCI Bus 0000:00");
  }
  KT_EXPECT_TRUE(t, pci_bus_resource_n(root, 8) == nullptr);
  KT_EXPECT_TRUE(t, pci_find_bus(0, 0x77) == nullptr);
  KT_EXPECT_FALSE(t, no_pci_devices());
  // Each function once, in the bus type's order.
  int n = 0, on_lists = 0;
  struct pci_dev *dev = nullptr;
  // pci_get_device drops the reference on the dev passed in and takes one on its result. The loop
  // thus releases each function as it moves on and ends with dev null, ready to start the next
  // search.
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
    n++;
    KT_EXPECT_TRUE(t, dev == pci_get_slot(dev->bus, dev->devfn));
    // Balances the reference from pci_get_slot; the loop's own is dropped by the next
    // pci_get_device.
    pci_dev_put(dev);
  }
  struct pci_bus *b = nullptr;
  while ((b = pci_find_next_bus(b))) {
    pci_walk_bus(b, [](struct pci_dev *, void *d) -> int { ++*(int *)d; return 0; }, &on_lists);
  }
  KT_EXPECT_EQ(t, n, on_lists);
  n = 0;
  while ((dev = pci_get_device(0x8086, PCI_ANY_ID, dev))) n++;
  // These are the rows with vendor 0x8086 in the table of t_pc_functions; the sixth row, the VGA
  // function, has another vendor.
  KT_EXPECT_EQ(t, n, 5);
  dev = pci_get_class(0x060000, nullptr);
  KT_EXPECT_TRUE(t, dev == find(0, 0, 0));
  pci_dev_put(dev);
  // The empty entry ends each table. The absent one keeps the vendor and changes only the device,
  // so a match on the vendor alone would be caught.
  static const struct pci_id_entry present[] = {PCI_DEVICE_ID_ENTRY(0x1234, 0x1111), {}};
  static const struct pci_id_entry absent[] = {PCI_DEVICE_ID_ENTRY(0x1234, 0x2222), {}};
  KT_EXPECT_EQ(t, pci_dev_present(present), 1);
  KT_EXPECT_EQ(t, pci_dev_present(absent), 0);
}

void t_pc_uevent(struct ktest *t) {
  struct uevent_env *env = (struct uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
  KT_ASSERT_TRUE(t, env != nullptr);
  struct pci_dev *nic = find(0, 3, 0);
  KT_ASSERT_EQ(t, device_uevent_keys(&nic->dev, env), 0);
  // Other keys may come before the PCI ones, so the checks count from PCI_CLASS and not from index
  // 0.
  int first = -1;
  for (int i = 0; i < env->envp_idx; i++)
    if (!strncmp(env->envp[i], "PCI_CLASS=", 10)) first = i;
  KT_ASSERT_GE(t, first, 0);
  // Guards envp[first + 4], the last entry read below.
  KT_ASSERT_GE(t, env->envp_idx, first + 5);
  // At least four digits, not padded to six.
  KT_EXPECT_STREQ(t, env->envp[first], "PCI_CLASS=20000");
  KT_EXPECT_STREQ(t, env->envp[first + 1], "PCI_ID=8086:100E");
  char want[80];
  snprintf(want, sizeof(want), "PCI_SUBSYS_ID=%04X:%04X", nic->subsystem_vendor, nic->subsystem_device);
  KT_EXPECT_STREQ(t, env->envp[first + 2], want);
  KT_EXPECT_STREQ(t, env->envp[first + 3], "PCI_SLOT_NAME=0000:00:03.0");
  // Vendor and device take eight digits here against four in PCI_ID, and class 0x020000 is split
  // into bc02, sc00 and i00.
  snprintf(want, sizeof(want), "MODALIAS=pci:v00008086d0000100Esv%08Xsd%08Xbc02sc00i00", nic->subsystem_vendor,
           nic->subsystem_device);
  KT_EXPECT_STREQ(t, env->envp[first + 4], want);
  kfree(env);
}

// pci_dev_spec_match gives 1 for a match, 0 for none and a negative error for text it cannot
// parse. In the ID form a zero field matches anything: pci:8086:0000 takes the five Intel
// functions but not the VGA one, while pci:0:0:0:0 takes them all.
void t_pc_specifiers(struct ktest *t) {
  static const struct {
    const char *spec;
    int intel;  // matches among the Intel functions
    int result_of_vga;
  } table[] = {
      {"pci:8086:0000", 5, 0},
      {"pci:1234:1111", 0, 1},
      {"pci:0:0:0:0", 5, 1},
      {"0000:00:02.0", 0, 1},
      {"00:02.0", 0, 1},
      {"0000:00:02.1", 0, 0},
  };
  for (const auto &c : table) {
    int intel = 0;
    struct pci_dev *dev = nullptr;
    while ((dev = pci_get_device(0x8086, PCI_ANY_ID, dev))) {
      const char *end;
      if (pci_dev_spec_match(dev, c.spec, &end) == 1) intel++;
    }
    KT_EXPECT_EQ(t, intel, c.intel);
    const char *end;
    KT_EXPECT_EQ(t, pci_dev_spec_match(find(0, 2, 0), c.spec, &end), c.result_of_vga);
  }
  const char *end;
  KT_EXPECT_EQ(t, pci_dev_spec_match(find(0, 2, 0), "pci:zz", &end), -EINVAL);
  // The address before the slash names the VGA function, yet the bad path element makes the whole
  // specifier an error.
  KT_EXPECT_EQ(t, pci_dev_spec_match(find(0, 2, 0), "0000:00:02.0/x", &end), -EINVAL);
  // A path ends at the list's separators, ";" and ",", whichever comes first.
  static const struct {
    // One call reads one entry and leaves end at the separator after it. For
    // 0000:00:01.0,00:02.0;00:03.0 the result is 0 with end at the comma, although the second
    // entry names the function.
    const char *spec;
    int result;
    char end;
  } lists[] = {
      {"00:02.0;pci:1:2", 1, ';'},
      {"00:02.0,pci:1:2", 1, ','},
      {"00:01.0,00:02.0", 0, ','},
      {"0000:00:01.0,00:02.0;00:03.0", 0, ','},
  };
  for (const auto &c : lists) {
    KT_EXPECT_EQ(t, pci_dev_spec_match(find(0, 2, 0), c.spec, &end), c.result);
    KT_EXPECT_EQ(t, *end, c.end);
  }
}

// The chipset quirks on PIIX3/PIIX4: the ACPI and SMBus ranges of 01.3
// claimed in slots 13 and 14, its SCI on IRQ 9, Passive Release on the
// ISA bridge, and the chipset notes.
void t_pc_quirks(struct ktest *t) {
  struct pci_dev *acpi = find(0, 1, 3), *isa = find(0, 1, 0);
  // The function has header type 0 and so no bridge windows, which leaves these slots free for
  // ranges that no BAR describes: 64 ports from 0x600 and 16 from 0x700.
  static const struct {
    int slot;
    resource_size_t start, end;
  } claims[] = {{PCI_BRIDGE_RESOURCES, 0x600, 0x63f}, {PCI_BRIDGE_RESOURCES + 1, 0x700, 0x70f}};
  for (const auto &c : claims) {
    const struct resource *r = &acpi->resource[c.slot];
    KT_EXPECT_EQ(t, r->start, c.start);
    KT_EXPECT_EQ(t, r->end, c.end);
    KT_EXPECT_EQ(t, r->flags & IORESOURCE_TYPE_BITS, (unsigned long)IORESOURCE_IO);
    KT_EXPECT_TRUE(t, r->parent != nullptr);
    KT_EXPECT_STREQ(t, r->name, "0000:00:01.3");
  }
  KT_EXPECT_EQ(t, acpi->irq, 9u);
  u8 dlc;
  KT_ASSERT_EQ(t, pci_read_config_byte(isa, 0x82, &dlc), 0);
  KT_EXPECT_TRUE(t, dlc & 2);
  KT_EXPECT_EQ(t, isa_dma_bridge_buggy, 1);
  // pci_pci_problems is a set of bits: the one for the chipset present must be there, and the one
  // for a different chipset must not.
  KT_EXPECT_TRUE(t, pci_pci_problems & PCIPCI_NATOMA);
  KT_EXPECT_FALSE(t, pci_pci_problems & PCIPCI_TRITON);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_pc_functions), KTEST_CASE(t_pc_claims),     KTEST_CASE(t_pc_bus),
    KTEST_CASE(t_pc_uevent),    KTEST_CASE(t_pc_specifiers), KTEST_CASE(t_pc_quirks),
};

} // namespace

// The cases expect exact counts, for instance five Intel functions, so a machine with one more
// Intel device would fail.
KTEST_SUITE(pci_pc, cases);
