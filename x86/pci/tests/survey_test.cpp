// The x86 PCI set-up: the alignment rule, the search for peer root buses,
// the survey's claims with the firmware addresses it keeps for BARs it
// could not claim, the interrupt hooks of enabling, and option-ROM images
// the boot loader passes.
#include "nolvo/kernel.h"
#include "nolvo/bootparam.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/slab.h"
#include "nolvo/startup.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/x86/pgtable.h"
#include "../../../drivers/pci/tests/fake_pci.h"

namespace {

ktest_capture_buffer<8192> cap;
struct fake_pci fk;

void t_alignment_rule(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(1, 0), 0x1234, 0x0001, 0x020000, 0);
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  static const struct {
    unsigned long flags;
    resource_size_t start, want;
    bool skip_isa;
  } table[] = {
      {IORESOURCE_IO, 0x1100, 0x1400, false},   {IORESOURCE_IO, 0x1000, 0x1000, false},
      {IORESOURCE_IO, 0x1400, 0x1400, false},   {IORESOURCE_IO, 0x1300, 0x1400, false},
      {IORESOURCE_IO, 0x1100, 0x1100, true},    {IORESOURCE_MEM, 0xa0000, 0x100000, false},
      {IORESOURCE_MEM, 0x200000, 0x200000, false}, {IORESOURCE_BUS, 0x10, 0x10, false},
  };
  u32 flags = pci_probe_flags;
  for (const auto &c : table) {
    pci_probe_flags = c.skip_isa ? (flags | PCI_CAN_SKIP_ISA_ALIGN) : (flags & ~PCI_CAN_SKIP_ISA_ALIGN);
    struct resource r = {c.start, c.start + 0xff, "x", c.flags, 0, nullptr, nullptr, nullptr};
    KT_EXPECT_EQ(t, pcibios_align_resource(dev, &r, 0x100, 0x100), c.want);
  }
  // With ISA enable on the bridge the skip does not apply.
  pci_probe_flags = flags | PCI_CAN_SKIP_ISA_ALIGN;
  dev->bus->bridge_control = PCI_BRIDGE_CTL_ISA;
  struct resource r = {0x1100, 0x11ff, "x", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
  KT_EXPECT_EQ(t, pcibios_align_resource(dev, &r, 0x100, 0x100), 0x1400u);
  pci_probe_flags = flags;
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

// A raw mechanism that answers for bus 3 alone (one function there) and
// notes which buses were looked at; everything else goes to the real one.
const struct raw_config_ops *real_ops;
u32 looked_at;  // bit per bus below 32

int peer_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val) {
  if (bus < 32) looked_at |= 1u << bus;
  if (bus != 3) return real_ops->read(seg, bus, devfn, reg, len, val);
  if (devfn != PCI_DEVFN(2, 0)) {
    *val = len == 4 ? 0xffffffffu : (1u << (len * 8)) - 1;
    return 0;
  }
  static const u32 cfg[16] = {0x11e81234u, 0, 0x00ff0001u, 0};
  u32 d = reg < 64 ? cfg[reg / 4] : 0;
  *val = (d >> ((reg & 3) * 8)) & (len == 4 ? 0xffffffffu : (1u << (len * 8)) - 1);
  return 0;
}

int peer_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 val) {
  if (bus != 3) return real_ops->write(seg, bus, devfn, reg, len, val);
  return 0;
}

const struct raw_config_ops peer_ops = {peer_read, peer_write};

void t_peer_buses(struct ktest *t) {
  int last = pcibios_last_bus;
  real_ops = base_config_ops;
  base_config_ops = &peer_ops;
  static const struct {
    int last_bus;
    u32 looked;
  } table[] = {{0, 0}, {256, 0}, {-1, 0}};
  for (const auto &c : table) {
    looked_at = 0;
    pcibios_last_bus = c.last_bus;
    pcibios_fixup_peer_bridges();
    KT_EXPECT_EQ(t, looked_at, c.looked);
  }
  // Up to bus 3: the known bus 0 is skipped, 1 and 2 are empty, 3 is a root.
  looked_at = 0;
  pcibios_last_bus = 3;
  cap.start();
  pcibios_fixup_peer_bridges();
  cap.stop();
  base_config_ops = real_ops;
  pcibios_last_bus = last;
  KT_EXPECT_TRUE(t, looked_at & (1u << 1));
  KT_EXPECT_TRUE(t, looked_at & (1u << 2));
  KT_EXPECT_TRUE(t, looked_at & (1u << 3));
  KT_EXPECT_TRUE(t, cap.has("PCI: root bus 03: using default resources"));
  struct pci_bus *peer = pci_find_bus(0, 3);
  KT_ASSERT_TRUE(t, peer != nullptr);
  KT_EXPECT_TRUE(t, pci_is_root_bus(peer));
  KT_EXPECT_EQ(t, peer->bus_numbers.end, 3u);
  struct pci_dev *dev = pci_get_slot(peer, PCI_DEVFN(2, 0));
  KT_EXPECT_TRUE(t, dev && dev->vendor == 0x1234);
  KT_EXPECT_TRUE(t, dev && pci_dev_is_added(dev));
  pci_dev_put(dev);
  // Gone again, with its host bridge.
  base_config_ops = &peer_ops;
  struct pci_host_bridge *host = pci_find_host_bridge(peer);
  pci_stop_root_bus(peer);
  pci_remove_root_bus(peer);
  put_device(&host->dev);
  base_config_ops = real_ops;
  KT_EXPECT_TRUE(t, pci_find_bus(0, 3) == nullptr);
}

// Two functions firmware put at the same place in a window below 1 MiB,
// where the alignment rule never lets the allocator place anything.
void t_survey_and_firmware_addresses(struct ktest *t) {
  fake_pci_begin(&fk);
  fk.mem_window.start = 0x000a0000u;
  fk.mem_window.end = 0x000bffffu;
  struct fake_fn *a = fake_fn_add(&fk, 0, PCI_DEVFN(1, 0), 0x1234, 0x0001, 0x020000, 0);
  fake_bar(a, 0, 0x1000, 0, 0x000a0000u);
  struct fake_fn *b = fake_fn_add(&fk, 0, PCI_DEVFN(2, 0), 0x1234, 0x0002, 0x020000, 0);
  fake_bar(b, 0, 0x1000, 0, 0x000a0000u);
  fake_poke(a, PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
  fake_poke(b, PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *da = fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0)), *db = fake_pci_dev(&fk, 0, PCI_DEVFN(2, 0));
  KT_EXPECT_EQ(t, da->resource[0].start, 0x000a0000u);
  bool done = fw_bar_addresses_done;
  fw_bar_addresses_done = false;
  pcibios_resource_survey_bus(fk.root);
  KT_EXPECT_TRUE(t, da->resource[0].parent == &fk.mem_window);
  // The second one lost: unassigned, its address remembered.
  KT_EXPECT_TRUE(t, db->resource[0].parent == nullptr);
  KT_EXPECT_EQ(t, db->resource[0].start, 0u);
  KT_EXPECT_EQ(t, db->resource[0].end, 0xfffu);
  KT_EXPECT_EQ(t, pcibios_fw_bar_address(db, 0), 0x000a0000u);
  KT_EXPECT_EQ(t, pcibios_fw_bar_address(da, 0), 0u);
  // No space the allocator may use: the firmware address is tried, and
  // holds once the first function gave its range back.
  pci_release_resource(da, 0);
  cap.start();
  KT_EXPECT_EQ(t, pci_assign_resource(db, 0), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("BAR 0: no space for [mem size 0x00001000]"));
  KT_EXPECT_TRUE(t, cap.has("BAR 0: trying firmware assignment [mem 0x000a0000-0x000a0fff]"));
  KT_EXPECT_EQ(t, db->resource[0].start, 0x000a0000u);
  KT_EXPECT_TRUE(t, db->resource[0].parent == &fk.mem_window);
  // Without a kept address nothing more is tried.
  KT_EXPECT_EQ(t, pci_assign_resource(da, 0), -ENOMEM);
  KT_EXPECT_TRUE(t, da->resource[0].flags & IORESOURCE_UNSET);
  pcibios_fw_addr_list_del();
  KT_EXPECT_EQ(t, pcibios_fw_bar_address(db, 0), 0u);
  fw_bar_addresses_done = done;
  fake_pci_end(&fk);
}

int enable_calls, disable_calls;
int count_enable(struct pci_dev *) { return ++enable_calls, 0; }
void count_disable(struct pci_dev *) { disable_calls++; }

void t_interrupt_hooks(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(1, 0), 0x1234, 0x0001, 0x020000, 0);
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  int (*enable)(struct pci_dev *) = pci_irq_enable_hook;
  void (*disable)(struct pci_dev *) = pci_irq_disable_hook;
  pci_irq_enable_hook = count_enable;
  pci_irq_disable_hook = count_disable;
  KT_EXPECT_EQ(t, pcibios_enable_device(dev, 0), 0);
  pcibios_disable_device(dev);
  KT_EXPECT_EQ(t, enable_calls, 1);
  KT_EXPECT_EQ(t, disable_calls, 1);
  // With MSI on, the legacy interrupt is left alone.
  dev->msi_on = 1;
  KT_EXPECT_EQ(t, pcibios_enable_device(dev, 0), 0);
  pcibios_disable_device(dev);
  KT_EXPECT_EQ(t, enable_calls, 1);
  KT_EXPECT_EQ(t, disable_calls, 1);
  pci_irq_enable_hook = enable;
  pci_irq_disable_hook = disable;
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

// The boot loader's chain: only an element of the PCI-ROM type that names
// the function gives it its image, found right behind the element's header.
struct __packed rom_element {
  u64 next;
  u32 type, len;
  u16 vendor, devid;
  u64 pcilen;
  u32 segment, bus, device, function;
  u8 image[16];
};
static_assert(__builtin_offsetof(rom_element, image) == 44);

void t_setup_data_rom(struct ktest *t) {
  static rom_element other_kind, extra_e820, wrong_fn, rom;
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(5, 2), 0x10ec, 0x8139, 0x020000, 0);
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  KT_ASSERT_TRUE(t, dev != nullptr);
  const rom_element match = {0, 3, 44, 0x10ec, 0x8139, 0x800, FAKE_DOMAIN, 0, 5, 2, {}};
  other_kind = match;
  other_kind.type = 4;
  other_kind.next = __pa(&extra_e820);
  extra_e820 = {};
  extra_e820.type = 1;
  extra_e820.len = 20;
  extra_e820.next = __pa(&wrong_fn);
  wrong_fn = match;
  wrong_fn.function = 1;
  wrong_fn.next = __pa(&rom);
  rom = match;
  u64 saved = boot_block.setup_data;
  boot_block.setup_data = __pa(&other_kind);
  int ret = pcibios_add_device(dev);
  boot_block.setup_data = saved;
  KT_EXPECT_EQ(t, ret, 0);
  size_t size = 0;
  void *image = pcibios_dev_rom_image(dev, &size);
  KT_EXPECT_EQ(t, (unsigned long)image, __pa(&rom) + 44);
  KT_EXPECT_EQ(t, size, 0x800u);
  KT_EXPECT_TRUE(t, dev->host_sysdata == &fk.sysdata);
  kfree(dev->platform_data);
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_alignment_rule),
    KTEST_CASE(t_peer_buses),
    KTEST_CASE(t_survey_and_firmware_addresses),
    KTEST_CASE(t_interrupt_hooks),
    KTEST_CASE(t_setup_data_rom),
};

} // namespace

KTEST_SUITE(pci_survey, cases);
