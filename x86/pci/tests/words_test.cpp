// The "pci=" words that change the mechanism choice and the root-bus
// search, each checked in a boot of its own: without the BIOS, with MMCONFIG
// refused on q35, with a last bus that reaches an expander's peer root bus,
// with type 2 forced on a machine that has only type 1, with the BIOS
// alone, and with MMCONFIG left to the late set-up on q35.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/pci.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/x86/pci-direct.h"
#include "nolvo/x86/pci_x86.h"

namespace {

char rec_text[512];

// Whether a record of the log starts with `prefix`.
bool logged(const char *prefix) {
  struct printk_info info;
  struct prb_record r = {&info, rec_text, sizeof(rec_text) - 1};
  size_t n = strlen(prefix);
  for (u64 seq = 0; prb_read_record(prb, seq, &r); seq = info.seq + 1) {
    rec_text[min((unsigned int)info.text_len, (unsigned int)sizeof(rec_text) - 1)] = 0;
    if (!strncmp(rec_text, prefix, n)) return true;
  }
  return false;
}

struct pci_dev *find(unsigned int bus, unsigned int slot) {
  struct pci_dev *dev = pci_get_domain_bus_and_slot(0, bus, PCI_DEVFN(slot, 0));
  pci_dev_put(dev);
  return dev;
}

void check_nobios(struct ktest *t) {
  KT_EXPECT_FALSE(t, pcibios_present);
  KT_EXPECT_FALSE(t, logged("PCI: PCI BIOS revision"));
  KT_EXPECT_TRUE(t, logged("PCI: Using configuration type 1 for base access"));
  KT_EXPECT_TRUE(t, base_config_ops == &config_type1);
  struct pci_dev *host = find(0, 0);
  KT_ASSERT_TRUE(t, host != nullptr);
  KT_EXPECT_EQ(t, host->device, 0x1237);
}

void check_nommconf(struct ktest *t) {
  KT_EXPECT_TRUE(t, list_empty(&mmconfig_regions));
  KT_EXPECT_TRUE(t, ext_config_ops == nullptr);
  KT_EXPECT_FALSE(t, logged("PCI: MMCONFIG for domain"));
  // MMCONFIG no longer stands in for the BIOS, which is found again.
  KT_EXPECT_TRUE(t, pcibios_present);
  KT_EXPECT_TRUE(t, base_config_ops == &config_type1);
  u32 v;
  KT_EXPECT_EQ(t, raw_config_read(0, 0, 0, 0x100, 4, &v), -EINVAL);
  struct pci_dev *host = find(0, 0);
  KT_ASSERT_TRUE(t, host != nullptr);
  KT_EXPECT_EQ(t, host->device, 0x29c0);
}

// The expander's bus 3 is reached only by the peer search up to the last bus.
void check_lastbus(struct ktest *t) {
  KT_EXPECT_EQ(t, pcibios_last_bus, 3);
  KT_EXPECT_TRUE(t, logged("PCI: PCI BIOS revision 2.10 entry at 0x"));
  struct pci_bus *peer = pci_find_bus(0, 3);
  KT_ASSERT_TRUE(t, peer != nullptr);
  KT_EXPECT_TRUE(t, pci_is_root_bus(peer));
  KT_EXPECT_TRUE(t, pci_find_next_bus(pci_find_bus(0, 0)) == peer);
  KT_EXPECT_TRUE(t, pci_find_next_bus(peer) == nullptr);
  KT_EXPECT_EQ(t, peer->bus_numbers.end, 4u);
  struct pci_dev *edu = find(4, 0);
  KT_ASSERT_TRUE(t, edu != nullptr);
  KT_EXPECT_EQ(t, edu->vendor, 0x1234);
  KT_EXPECT_EQ(t, edu->device, 0x11e8);
  KT_EXPECT_TRUE(t, pci_dev_is_added(edu));
  KT_EXPECT_TRUE(t, edu->resource[0].parent != nullptr);
}

void check_conf2(struct ktest *t) {
  KT_EXPECT_TRUE(t, logged("PCI: Fatal: No config space access function found"));
  KT_EXPECT_TRUE(t, logged("PCI: System does not support PCI"));
  KT_EXPECT_TRUE(t, base_config_ops == nullptr);
  KT_EXPECT_TRUE(t, ext_config_ops == nullptr);
  KT_EXPECT_TRUE(t, no_pci_devices());
  KT_EXPECT_TRUE(t, pci_find_next_bus(nullptr) == nullptr);
  u32 v;
  KT_EXPECT_EQ(t, raw_config_read(0, 0, 0, 0, 4, &v), -EINVAL);
}

// The BIOS alone: every configuration access is a far call.
void check_bios(struct ktest *t) {
  KT_EXPECT_TRUE(t, pcibios_present);
  KT_EXPECT_TRUE(t, base_config_ops == &config_bios);
  KT_EXPECT_TRUE(t, ext_config_ops == nullptr);
  KT_EXPECT_EQ(t, pci_probe_flags & PCI_PROBE_MASK, (u32)PCI_PROBE_BIOS);
  KT_EXPECT_FALSE(t, logged("PCI: Using configuration type"));
  KT_EXPECT_FALSE(t, early_config_allowed());
  u32 v = 0;
  KT_EXPECT_EQ(t, raw_config_read(0, 0, 0, PCI_VENDOR_ID, 2, &v), 0);
  KT_EXPECT_EQ(t, v, 0x8086u);
  KT_EXPECT_EQ(t, raw_config_read(0, 0, 0, 0x100, 4, &v), -EINVAL);
  struct pci_dev *host = find(0, 0);
  KT_ASSERT_TRUE(t, host != nullptr);
  KT_EXPECT_EQ(t, host->device, 0x1237);
  // Writes go through the BIOS too.
  struct pci_dev *isa = find(0, 1);
  KT_ASSERT_TRUE(t, isa != nullptr);
  u8 line = 0, back = 0;
  pci_read_config_byte(isa, PCI_INTERRUPT_LINE, &line);
  pci_write_config_byte(isa, PCI_INTERRUPT_LINE, 0x5a);
  pci_read_config_byte(isa, PCI_INTERRUPT_LINE, &back);
  pci_write_config_byte(isa, PCI_INTERRUPT_LINE, line);
  KT_EXPECT_EQ(t, back, 0x5a);
}

// Without the early set-up MMCONFIG comes from the ACPI set-up's late step,
// whose reservation check asks the motherboard resources first.
void check_noearly(struct ktest *t) {
  KT_EXPECT_TRUE(t, logged("PCI: MMCONFIG for domain 0000 [bus 00-ff] at [mem 0xb0000000-0xbfffffff]"));
  KT_EXPECT_TRUE(t, logged("PCI: [Firmware Info]: MMCONFIG at [mem 0xb0000000-0xbfffffff] not reserved in ACPI motherboard resources") ||
                        logged("PCI: MMCONFIG at [mem 0xb0000000-0xbfffffff] reserved in ACPI motherboard resources"));
  KT_EXPECT_TRUE(t, ext_config_ops == &config_mmio);
  KT_EXPECT_EQ(t, pci_probe_flags & PCI_PROBE_MASK, (u32)PCI_PROBE_MMCONF);
  // The BIOS was probed before the late step took its place.
  KT_EXPECT_TRUE(t, pcibios_present);
  u32 v = 0;
  KT_EXPECT_EQ(t, raw_config_read(0, 0, 0, 0x100, 4, &v), 0);
  struct mmconfig_region *r = mmconfig_lookup(0, 0);
  KT_ASSERT_TRUE(t, r != nullptr);
  KT_EXPECT_TRUE(t, r->res.parent == &iomem_resource);
}

void t_words(struct ktest *t) {
  static const struct {
    const char *word;
    void (*check)(struct ktest *t);
  } table[] = {
      {"pci=nobios", check_nobios},
      {"pci=nommconf", check_nommconf},
      {"pci=lastbus=3", check_lastbus},
      {"pci=conf2", check_conf2},
      {"pci=bios", check_bios},
      {"pci=noearly", check_noearly},
  };
  for (const auto &c : table) {
    if (strstr(saved_cmdline, c.word)) {
      c.check(t);
      return;
    }
  }
  KT_FAIL(t, "no pci= word on the command line");
}

const struct ktest_case cases[] = {KTEST_CASE(t_words)};

} // namespace

KTEST_SUITE_CONFIGURED(pci_words, cases);
KTEST_CONFIG(pci_words, "nobios", "", "pci=nobios");
KTEST_CONFIG(pci_words, "nommconf", "-machine q35", "pci=nommconf");
KTEST_CONFIG(pci_words, "lastbus", "-device pxb,id=pxb1,bus_nr=3,bus=pci.0 -device edu,bus=pxb1", "pci=lastbus=3");
KTEST_CONFIG(pci_words, "conf2", "", "pci=conf2");
KTEST_CONFIG(pci_words, "bios", "", "pci=bios");
KTEST_CONFIG(pci_words, "noearly", "-machine q35", "pci=noearly");
