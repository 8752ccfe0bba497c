// The configuration mechanisms: type-1 and type-2 addresses and their
// refusals, the "pci=" words of the platform, the MCFG table and the
// reservation checks of MMCONFIG regions, and the early accessors.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/pci-direct.h"
#include "nolvo/x86/pci_x86.h"

namespace {

void t_type1_address(struct ktest *t) {
  u32 v = 0;
  KT_EXPECT_EQ(t, config_type1.read(0, 0, 0, 0x100, 4, &v), 0);
  // Register bits 8-11 go to address bits 24-27.
  KT_EXPECT_EQ(t, inl(0xcf8), 0x81000000u);
  // Bus 1 lands in bits 16-23 and devfn 0x13 in bits 8-15. Register 0x47 is rounded down to the
  // dword at 0x44, since the address port selects whole dwords.
  KT_EXPECT_EQ(t, config_type1.read(0, 1, PCI_DEVFN(2, 3), 0x47, 1, &v), 0);
  KT_EXPECT_EQ(t, inl(0xcf8), 0x80011344u);
  KT_EXPECT_EQ(t, config_type1.read(0, 0, 0, PCI_VENDOR_ID, 2, &v), 0);
  KT_EXPECT_EQ(t, v, 0x8086u);
}

// Runs on both machines, so checks that depend on whether MMCONFIG is available are guarded by a
// condition.
void t_bad_addresses(struct ktest *t) {
  const struct raw_config_ops *ops[] = {&config_type1, &config_type2, &config_mmio};
  for (const struct raw_config_ops *o : ops) {
    // The value is preset before each read so that the all-ones result proves the refusal wrote
    // it, and did not just leave it alone.
    u32 v = 0x1234;
    KT_EXPECT_EQ(t, o->read(0, 256, 0, 0, 4, &v), -EINVAL);
    KT_EXPECT_EQ(t, v, 0xffffffffu);
    v = 0x1234;
    KT_EXPECT_EQ(t, o->read(0, 0, 256, 0, 4, &v), -EINVAL);
    KT_EXPECT_EQ(t, v, 0xffffffffu);
    KT_EXPECT_EQ(t, o->write(0, 256, 0, 0, 4, 0), -EINVAL);
  }
  u32 v = 0x1234;
  // The limits differ: type 1 takes registers up to 4095, type 2 up to 255, and each is probed
  // with the first number past its end.
  KT_EXPECT_EQ(t, config_type1.read(0, 0, 0, 4096, 4, &v), -EINVAL);
  KT_EXPECT_EQ(t, config_type2.read(0, 0, 0, 256, 4, &v), -EINVAL);
  // Type 2 reaches 16 slots: slot 16 is not there, no port is used.
  v = 0x1234;
  // Unlike the range errors above, this address is well formed, so the answer is a positive
  // PCIBIOS code and the value stays as it was.
  KT_EXPECT_EQ(t, config_type2.read(0, 0, PCI_DEVFN(16, 0), 0, 4, &v), PCIBIOS_DEVICE_NOT_FOUND);
  KT_EXPECT_EQ(t, v, 0x1234u);
  KT_EXPECT_EQ(t, config_type2.write(0, 0, PCI_DEVFN(31, 7), 0, 4, 0), PCIBIOS_DEVICE_NOT_FOUND);
  // Without a region MMCONFIG answers nothing.
  if (!mmconfig_lookup(7, 0)) {
    // Segment 7 is looked up first, because the refusal is expected only where no region covers
    // it.
    v = 0;
    KT_EXPECT_EQ(t, config_mmio.read(7, 0, 0, 0, 4, &v), -EINVAL);
    KT_EXPECT_EQ(t, v, 0xffffffffu);
  }
  // The raw access refuses what no mechanism serves.
  if (!ext_config_available()) KT_EXPECT_EQ(t, raw_config_read(0, 0, 0, 0x100, 4, &v), -EINVAL);
  KT_EXPECT_EQ(t, raw_config_read(0, 0, 0, 0, 4, &v), 0);
}

void t_option_words(struct ktest *t) {
  // The parser works on global settings that the running kernel uses, so all four are saved here
  // and put back at the end.
  u32 flags = pci_probe_flags;
  int last_bus = pcibios_last_bus, reroute = ioapic_reroute_off, sort = pci_breadth_first_sort;
  static const struct {
    const char *word;
    // The rows show three effects on 0xf: "conf1" replaces the mechanism bits (0x402), "nobios"
    // clears one (0xe), and "noearly" adds one (0x1f).
    u32 start, want;
  } table[] = {
      {"conf1", 0xf, 0x402},  {"conf2", 0xf, 0x404}, {"bios", 0xf, 0x1},     {"off", 0xf, 0},
      {"nobios", 0xf, 0xe},   {"nommconf", 0xf, 0x7}, {"noearly", 0xf, 0x1f}, {"norom", 0xf, 0x8000f},
      {"nobar", 0xf, 0x20000f}, {"rom", 0xf, 0x100f},  {"assign-busses", 0xf, 0x400f},
      {"skip_isa_align", 0xf, 0x800f},
  };
  for (const auto &c : table) {
    // Each row starts from its own flags, so the effect of one word does not leak into the next.
    pci_probe_flags = c.start;
    char word[32];
    // The parser takes a writable string, so the literal is copied. The longest word has 14
    // characters and fits well within 32.
    strlcpy(word, c.word, sizeof(word));
    // A null result means the word was consumed here; an unknown word comes back to the caller, as
    // "earlydump" shows below.
    KT_EXPECT_TRUE(t, pci_option_parse(word) == nullptr);
    KT_EXPECT_EQ(t, pci_probe_flags, c.want);
  }
  char lastbus[] = "lastbus=3";
  KT_EXPECT_TRUE(t, pci_option_parse(lastbus) == nullptr);
  KT_EXPECT_EQ(t, pcibios_last_bus, 3);
  char bfsort[] = "bfsort";
  KT_EXPECT_TRUE(t, pci_option_parse(bfsort) == nullptr);
  KT_EXPECT_EQ(t, pci_breadth_first_sort, 2);
  // Turned off with the IO-APIC, the reroute setting no longer changes.
  ioapic_reroute_off = -1;
  char noreroute[] = "noioapicreroute";
  KT_EXPECT_TRUE(t, pci_option_parse(noreroute) == nullptr);
  KT_EXPECT_EQ(t, ioapic_reroute_off, -1);
  ioapic_reroute_off = 0;
  // The same word now takes effect, because the setting starts at 0 instead of -1. The array is
  // parsed twice, so the parser has to leave its text intact.
  KT_EXPECT_TRUE(t, pci_option_parse(noreroute) == nullptr);
  KT_EXPECT_EQ(t, ioapic_reroute_off, 1);
  // Words of the core pass through.
  char earlydump[] = "earlydump";
  KT_EXPECT_TRUE(t, pci_option_parse(earlydump) == earlydump);
  pci_probe_flags = flags;
  pcibios_last_bus = last_bus;
  ioapic_reroute_off = reroute;
  pci_breadth_first_sort = sort;
}

// Mirrors the ACPI layout: a 36-byte header and 8 reserved bytes make 44, and each entry adds 16.
// The tests pass 44, 60 or 76 as the length to expose zero, one or two entries.
struct mcfg_table {
  struct acpi_table_header header;
  u8 reserved[8];
  struct __packed {
    u64 address;
    u16 segment;
    u8 start_bus, end_bus;
    u32 reserved;
  } entries[2];
};
static_assert(sizeof(mcfg_table) == 44 + 32);

void t_mcfg_parsing(struct ktest *t) {
  // The checks below expect an empty list and finish by freeing every region, which would take
  // away the ones a real machine is using.
  if (!list_empty(&mmconfig_regions)) {
    ktest_note("the machine has MMCONFIG regions; their parsing is checked on a machine without");
    return;
  }
  static mcfg_table table;
  static ktest_capture_buffer<2048> cap;
  memset(&table, 0, sizeof(table));
  memcpy(table.header.signature, "MCFG", 4);
  table.header.revision = 0;
  // Each bus takes 1 MiB, so buses 00-3f cover 64 MiB, ending at 0xc3ffffff as the log line says.
  table.entries[0] = {0xc0000000ull, 0, 0, 0x3f, 0};
  table.entries[1] = {0x1e0000000ull, 1, 0, 0xff, 0};
  cap.start();
  // A second region above 4 GiB turns MMCONFIG off as a whole.
  KT_EXPECT_EQ(t, mmconfig_parse_mcfg(&table, 44 + 32), -ENODEV);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("PCI: MMCONFIG for domain 0000 [bus 00-3f] at [mem 0xc0000000-0xc3ffffff] (base 0xc0000000)"));
  KT_EXPECT_TRUE(t, cap.has("PCI: MCFG region for 0001 [bus 00-ff] at 0x1e0000000 is above 4GB, ignored"));
  // The first entry was acceptable and already logged, so an empty list shows that it was removed
  // again when the second failed.
  KT_EXPECT_TRUE(t, list_empty(&mmconfig_regions));
  // A region that would end above 4 GiB cannot be reached either.
  table.entries[0] = {0xf8000000ull, 0, 0, 0xff, 0};
  // The base is below 4 GiB, but 256 buses need 256 MiB, and 0xf8000000 + 0x10000000 = 0x108000000
  // passes the limit.
  KT_EXPECT_EQ(t, mmconfig_parse_mcfg(&table, 44 + 16), -ENODEV);
  KT_EXPECT_TRUE(t, list_empty(&mmconfig_regions));
  cap.start();
  KT_EXPECT_EQ(t, mmconfig_parse_mcfg(&table, 44), -ENODEV);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("PCI: MMCONFIG has no entries"));
  // Kept sorted by segment, then start bus.
  table.entries[0] = {0xd0000000ull, 0, 0x10, 0x1f, 0};
  // The lower bus range comes second in the table, so finding it first in the list proves the
  // sorting.
  table.entries[1] = {0xc0000000ull, 0, 0x00, 0x0f, 0};
  KT_EXPECT_EQ(t, mmconfig_parse_mcfg(&table, 44 + 32), 0);
  struct mmconfig_region *r = mmconfig_lookup(0, 0x12);
  KT_ASSERT_TRUE(t, r != nullptr);
  KT_EXPECT_STREQ(t, r->name, "PCI MMCONFIG 0000 [bus 10-1f]");
  // The base address belongs to bus 0, not to the first bus of the region: 0xd0000000 + (0x10 <<
  // 20) = 0xd1000000.
  KT_EXPECT_EQ(t, r->res.start, 0xd1000000u);
  KT_EXPECT_EQ(t, r->res.end, 0xd1ffffffu);
  struct mmconfig_region *first = list_first_entry(&mmconfig_regions, struct mmconfig_region, list);
  KT_EXPECT_EQ(t, first->start_bus, 0);
  KT_EXPECT_TRUE(t, mmconfig_lookup(0, 0x20) == nullptr);
  // Leaves the list empty again, which t_pc_choice checks later in the same suite.
  mmconfig_free_regions();
}

u64 reserved_end;
// Stands in for a firmware memory map. It ignores the start, so moving reserved_end is enough to
// choose how much of the region counts as reserved.
bool reserved_below(u64 start, u64 end) { return end <= reserved_end; }

void t_reservation_coverage(struct ktest *t) {
  static struct mmconfig_region r;
  memset(&r, 0, sizeof(r));
  r.address = 0xc0000000ull;
  r.start_bus = 0;
  r.end_bus = 0xff;
  r.res.start = 0xc0000000u;
  r.res.end = 0xcfffffffu;
  r.res.flags = IORESOURCE_MEM | IORESOURCE_BUSY;
  // The resource shares the region's own name buffer, so a name rewritten after shrinking shows up
  // in both.
  r.res.name = r.name;
  static ktest_capture_buffer<1024> cap;
  // Only the first 64 MiB are reserved: the region shrinks to 64 buses.
  reserved_end = 0xc4000000ull;
  cap.start();
  KT_EXPECT_TRUE(t, mmconfig_covered(nullptr, &r, reserved_below, "E820"));
  cap.stop();
  // 0xc4000000 - 0xc0000000 is 64 MiB, or 0x40 buses, so the last one is 0x3f.
  KT_EXPECT_EQ(t, r.end_bus, 0x3f);
  KT_EXPECT_EQ(t, r.res.end, 0xc3ffffffu);
  KT_EXPECT_STREQ(t, r.name, "PCI MMCONFIG 0000 [bus 00-3f]");
  KT_EXPECT_TRUE(t, cap.has("(size reduced!)"));
  // Less than 16 MiB reserved: refused.
  r.end_bus = 0xff;
  // The first check shrank the region, so the full size is put back before the next one.
  r.res.end = 0xcfffffffu;
  reserved_end = 0xc0800000ull;
  KT_EXPECT_FALSE(t, mmconfig_covered(nullptr, &r, reserved_below, "E820"));
  // Wholly reserved: kept as it is.
  reserved_end = 0xd0000000ull;
  // The region is not reset here, so this also relies on the refused call having left its size
  // alone.
  KT_EXPECT_TRUE(t, mmconfig_covered(nullptr, &r, reserved_below, "E820"));
  KT_EXPECT_EQ(t, r.end_bus, 0xff);
}

void t_early_accessors(struct ktest *t) {
  u32 raw = 0;
  KT_ASSERT_EQ(t, raw_config_read(0, 0, 0, 0, 4, &raw), 0);
  // The dword read through the raw path is the reference for the narrower reads: with 0x29c08086,
  // the word at 2 is 0x29c0 and the byte at 1 is 0x80.
  KT_EXPECT_EQ(t, early_config_read32(0, 0, 0, 0), raw);
  KT_EXPECT_EQ(t, early_config_read16(0, 0, 0, 2), raw >> 16);
  KT_EXPECT_EQ(t, early_config_read8(0, 0, 0, 1), (raw >> 8) & 0xff);
  // The interrupt line register is plain storage for software, so it can be overwritten to test a
  // write; the old value is restored below.
  u8 line = early_config_read8(0, 2, 0, PCI_INTERRUPT_LINE);
  early_config_write8(0, 2, 0, PCI_INTERRUPT_LINE, 0x5a);
  KT_EXPECT_EQ(t, early_config_read8(0, 2, 0, PCI_INTERRUPT_LINE), 0x5a);
  early_config_write8(0, 2, 0, PCI_INTERRUPT_LINE, line);
  KT_EXPECT_TRUE(t, pci_sanity_check(&config_type1));
  KT_EXPECT_TRUE(t, reboot_cf9_allowed);
}

// The pc machine: the BIOS was found and left, type 1 does the work.
void t_pc_choice(struct ktest *t) {
  KT_EXPECT_TRUE(t, early_config_allowed());
  KT_EXPECT_TRUE(t, pcibios_present);
  KT_EXPECT_TRUE(t, base_config_ops == &config_type1);
  KT_EXPECT_TRUE(t, ext_config_ops == nullptr);
  KT_EXPECT_TRUE(t, list_empty(&mmconfig_regions));
  u32 v = 0;
  // The BIOS mechanism still answers.
  KT_EXPECT_EQ(t, config_bios.read(0, 0, 0, PCI_VENDOR_ID, 2, &v), 0);
  KT_EXPECT_EQ(t, v, 0x8086u);
  KT_EXPECT_EQ(t, config_bios.read(0, 0, 0, 0, 4, nullptr), -EINVAL);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_type1_address),      KTEST_CASE(t_bad_addresses),   KTEST_CASE(t_option_words),
    KTEST_CASE(t_mcfg_parsing),       KTEST_CASE(t_reservation_coverage), KTEST_CASE(t_early_accessors),
    KTEST_CASE(t_pc_choice),
};

// q35: the MCFG region from the firmware, reached through the fixed page.
void t_q35_mmconfig(struct ktest *t) {
  struct mmconfig_region *r = mmconfig_lookup(0, 0);
  KT_ASSERT_TRUE(t, r != nullptr);
  KT_EXPECT_STREQ(t, r->name, "PCI MMCONFIG 0000 [bus 00-ff]");
  KT_EXPECT_EQ(t, r->res.start, 0xb0000000u);
  KT_EXPECT_TRUE(t, r->res.parent == &iomem_resource);
  KT_EXPECT_TRUE(t, ext_config_ops == &config_mmio);
  KT_EXPECT_TRUE(t, base_config_ops == &config_type1);
  KT_EXPECT_FALSE(t, pcibios_present);
  KT_EXPECT_EQ(t, pci_probe_flags & PCI_PROBE_MASK, (u32)PCI_PROBE_MMCONF);
  // MMCONFIG took the place of mechanism 1 in the probe mask.
  KT_EXPECT_FALSE(t, early_config_allowed());
  KT_EXPECT_EQ(t, pcibios_last_bus, 0xff);
  u32 a = 0, b = 0;
  KT_EXPECT_EQ(t, config_mmio.read(0, 0, 0, 0, 4, &a), 0);
  KT_EXPECT_EQ(t, config_type1.read(0, 0, 0, 0, 4, &b), 0);
  // Both mechanisms must reach the same device, so their answers are compared with each other
  // before the value itself is checked.
  KT_EXPECT_EQ(t, a, b);
  KT_EXPECT_EQ(t, a, 0x29c08086u);
  // Registers above 255 go to MMCONFIG.
  KT_EXPECT_EQ(t, raw_config_read(0, 0, 0, 0x100, 4, &a), 0);
  // Three refusals, each with its own error: a range that is already covered, an end bus below the
  // start bus, and a segment with no region.
  KT_EXPECT_EQ(t, mmconfig_add_for_bridge(nullptr, 0, 0, 0xff, 0xb0000000ull), -EEXIST);
  KT_EXPECT_EQ(t, mmconfig_add_for_bridge(nullptr, 0, 5, 4, 0xb0000000ull), -EINVAL);
  KT_EXPECT_EQ(t, mmconfig_remove_for_bridge(3, 0, 0xff), -ENOENT);
}

// A host bridge's region above 4 GiB cannot be reached through the
// fixed-map page: it is refused, and nothing of it stays behind.
void t_q35_region_above_4g(struct ktest *t) {
  // The lookup takes a reference on the device, which pci_dev_put drops at the end.
  struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, 0);
  KT_ASSERT_TRUE(t, host != nullptr);
  static ktest_capture_buffer<1024> cap;
  cap.start();
  int rc = mmconfig_add_for_bridge(&host->dev, 1, 0, 0, 0x1e0000000ull);
  cap.stop();
  KT_EXPECT_EQ(t, rc, -EBUSY);
  KT_EXPECT_TRUE(t, cap.has("fail to map MMCONFIG"));
  KT_EXPECT_TRUE(t, mmconfig_lookup(1, 0) == nullptr);
  u32 v = 0;
  KT_EXPECT_EQ(t, config_mmio.read(1, 0, 0, 0, 4, &v), -EINVAL);
  KT_EXPECT_EQ(t, v, 0xffffffffu);
  // If the region was added against expectation, it is removed so that later tests do not find it.
  if (mmconfig_lookup(1, 0)) mmconfig_remove_for_bridge(1, 0, 0);
  pci_dev_put(host);
}

// The address and accessor tests are repeated here because they hold on either machine. The MCFG
// parsing test is left out, since it needs an empty region list.
const struct ktest_case q35_cases[] = {
    KTEST_CASE(t_q35_mmconfig),
    KTEST_CASE(t_q35_region_above_4g),
    KTEST_CASE(t_type1_address),
    KTEST_CASE(t_bad_addresses),
    KTEST_CASE(t_early_accessors),
};

} // namespace

KTEST_SUITE(pci_mech, cases);
KTEST_SUITE_CONFIGURED(pci_mech_q35, q35_cases);
KTEST_CONFIG(pci_mech_q35, "q35", "-machine q35", "");
