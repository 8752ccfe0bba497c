// ACPI tables: the machine's own tables as the table manager found them,
// crafted tables for the subtable walker and the checksums, the mappings of
// firmware memory, the _OSI table and the global lock words.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/bootparam.h"
#include "nolvo/startup.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/gfp.h"
#include "nolvo/dmi.h"
#include "nolvo/highmem.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/string.h"

namespace {

char cap_buf[4096];
struct ktest_capture capture_rec;
void cap_start() { ktest_capture_begin(&capture_rec, cap_buf, sizeof(cap_buf)); }
void cap_stop() { ktest_capture_end(&capture_rec); }
bool cap_has(const char *needle) { return strstr(cap_buf, needle) != nullptr; }

bool have_table(const char *sig) {
  for (unsigned int i = 0; i < acpi_table_count; i++)
    if (!memcmp(acpi_initial_tables[i].signature, sig, 4)) return true;
  return false;
}

// A crafted table in kernel memory, listed in the root table array while a
// case runs.  It stays within one page, as RAM mappings must.
alignas(256) u8 fake_table[256];

void fake_begin(const u8 *subtables, unsigned int len) {
  memset(fake_table, 0, sizeof(fake_table));
  struct acpi_table_header *h = (struct acpi_table_header *)fake_table;
  memcpy(h->signature, "KTST", 4);
  h->length = (u32)(sizeof(struct acpi_table_madt) + len);
  memcpy(fake_table + sizeof(struct acpi_table_madt), subtables, len);
  h->checksum = (u8)(0 - acpi_checksum(fake_table, h->length));
  struct acpi_table_desc *d = &acpi_initial_tables[acpi_table_count++];
  d->address = __pa(fake_table);
  d->length = h->length;
  memcpy(d->signature, "KTST", 4);
}

void fake_end() { memset(&acpi_initial_tables[--acpi_table_count], 0, sizeof(struct acpi_table_desc)); }

int handled;
int fail_first_calls;
int h_ok(struct acpi_subtable_header *, const unsigned long) {
  handled++;
  return 0;
}
int h_fail_first(struct acpi_subtable_header *, const unsigned long) { return fail_first_calls++ == 0 ? -1 : 0; }

} // namespace

static void t_machine_tables(struct ktest *t) {
  // QEMU's firmware lists these; the FADT brings the DSDT and the FACS.
  static const char *const sigs[] = {"FACP", "APIC", "DSDT", "FACS"};
  for (const char *sig : sigs) KT_EXPECT_TRUE(t, have_table(sig));
  KT_EXPECT_LE(t, acpi_table_count, (unsigned int)ACPI_MAX_TABLES);
  KT_EXPECT_EQ(t, memcmp(acpi_gbl_FADT.header.signature, "FACP", 4), 0);
  // The FADT names the PM timer's port; the timer's start-up checks may
  // still refuse it (its rate against the PIT is off when the host holds
  // the guest back), which leaves the port 0.
  KT_EXPECT_NE(t, acpi_gbl_FADT.pm_timer_block, 0u);
  KT_EXPECT_TRUE(t, pmtmr_ioport == 0 || pmtmr_ioport == acpi_gbl_FADT.pm_timer_block ||
                        pmtmr_ioport == (u32)acpi_gbl_FADT.xpm_timer_block.address);
  u64 rsdp = acpi_find_root_pointer();
  KT_ASSERT_NE(t, rsdp, 0ull);
  KT_EXPECT_GE(t, rsdp, 0xe0000ull);
  struct acpi_table_rsdp *p = (struct acpi_table_rsdp *)acpi_os_map_memory(rsdp, sizeof(*p));
  KT_ASSERT_TRUE(t, p != nullptr);
  KT_EXPECT_EQ(t, acpi_validate_rsdp(p), AE_OK);
  acpi_os_unmap_memory(p, sizeof(*p));
  // Every listed table sums to zero.
  for (unsigned int i = 0; i < acpi_table_count; i++) {
    struct acpi_table_desc *d = &acpi_initial_tables[i];
    if (!memcmp(d->signature, "FACS", 4)) continue;
    void *v = acpi_os_map_memory(d->address, d->length);
    KT_ASSERT_TRUE(t, v != nullptr);
    KT_EXPECT_EQ(t, acpi_checksum(v, d->length), 0);
    acpi_os_unmap_memory(v, d->length);
  }
}

static void t_rsdp_validation(struct ktest *t) {
  struct acpi_table_rsdp r = {};
  memcpy(r.signature, "RSD PTR ", 8);
  r.revision = 2;
  r.length = sizeof(r);
  r.checksum = (u8)(0 - acpi_checksum(&r, ACPI_RSDP_CHECKSUM_LENGTH));
  r.extended_checksum = (u8)(0 - acpi_checksum(&r, sizeof(r)));
  KT_EXPECT_EQ(t, acpi_validate_rsdp(&r), AE_OK);
  struct acpi_table_rsdp bad = r;
  bad.signature[0] = 'X';
  KT_EXPECT_EQ(t, acpi_validate_rsdp(&bad), AE_NOT_FOUND);
  bad = r;
  bad.oem_id[0] ^= 1;  // breaks both sums
  KT_EXPECT_EQ(t, acpi_validate_rsdp(&bad), AE_ERROR);
  bad = r;
  bad.extended_checksum ^= 1;  // only the extended one
  KT_EXPECT_EQ(t, acpi_validate_rsdp(&bad), AE_ERROR);
  bad.revision = 0;  // an old pointer has no extended part
  bad.checksum = (u8)(bad.checksum + 2);
  KT_EXPECT_EQ(t, acpi_validate_rsdp(&bad), AE_OK);
}

static void t_root_pointer_sources(struct ktest *t) {
  u64 found = acpi_find_root_pointer();
  u64 saved_block = boot_block.acpi_rsdp_addr;
  u64 saved_cmdline = acpi_rsdp_cmdline;
  // The boot block's record is used when set.
  boot_block.acpi_rsdp_addr = 0x1234560;
  acpi_rsdp_cmdline = 0;
  KT_EXPECT_EQ(t, acpi_os_get_root_pointer(), 0x1234560ull);
  // A command-line address wins and is recorded in the boot block.
  acpi_rsdp_cmdline = found;
  KT_EXPECT_EQ(t, acpi_os_get_root_pointer(), found);
  KT_EXPECT_EQ(t, boot_block.acpi_rsdp_addr, found);
  // Neither: the scan.
  boot_block.acpi_rsdp_addr = 0;
  acpi_rsdp_cmdline = 0;
  KT_EXPECT_EQ(t, acpi_os_get_root_pointer(), found);
  boot_block.acpi_rsdp_addr = saved_block;
  acpi_rsdp_cmdline = saved_cmdline;
}

static void t_subtable_walk(struct ktest *t) {
  // Three type-2 entries of 10 bytes and one type-9 entry.
  u8 subs[40] = {};
  for (int i = 0; i < 3; i++) {
    subs[i * 10] = 2;
    subs[i * 10 + 1] = 10;
  }
  subs[30] = 9;
  subs[31] = 10;
  fake_begin(subs, sizeof(subs));
  handled = 0;
  KT_EXPECT_EQ(t, acpi_table_parse_entries("KTST", sizeof(struct acpi_table_madt), 2, h_ok, 0), 3);
  KT_EXPECT_EQ(t, handled, 3);
  handled = 0;
  KT_EXPECT_EQ(t, acpi_table_parse_entries("KTST", sizeof(struct acpi_table_madt), 2, h_ok, 1), 1);
  KT_EXPECT_EQ(t, handled, 1);
  // A failing handler is called once; the rest are counted, and the walk fails.
  struct acpi_subtable_proc procs[2] = {{2, h_fail_first, 0}, {2, h_ok, 0}};
  fail_first_calls = 0;
  handled = 0;
  KT_EXPECT_EQ(t, acpi_parse_entries_array("KTST", sizeof(struct acpi_table_madt), procs, 2, 0), -EINVAL);
  KT_EXPECT_EQ(t, fail_first_calls, 1);
  KT_EXPECT_EQ(t, procs[0].count, 2);
  KT_EXPECT_EQ(t, procs[1].count, 1);
  KT_EXPECT_EQ(t, handled, 0);
  fake_end();

  // A zero-length subtable ends the walk after one error line.
  u8 zero[20] = {2, 10, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0};
  fake_begin(zero, sizeof(zero));
  handled = 0;
  cap_start();
  KT_EXPECT_EQ(t, acpi_table_parse_entries("KTST", sizeof(struct acpi_table_madt), 2, h_ok, 0), -EINVAL);
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("ACPI: [KTST:0x02] Invalid zero length"));
  KT_EXPECT_EQ(t, handled, 2);
  fake_end();

  KT_EXPECT_EQ(t, acpi_table_parse_entries("NONE", sizeof(struct acpi_table_madt), 2, h_ok, 0), -ENODEV);
  KT_EXPECT_EQ(t, acpi_table_parse_entries(nullptr, sizeof(struct acpi_table_madt), 2, h_ok, 0), -EINVAL);
}

static void t_print_madt_entry(struct ktest *t) {
  static const struct {
    u8 bytes[12];
    const char *text;  // null: nothing printed
  } cases[] = {
      {{2, 10, 0, 0, 2, 0, 0, 0, 0, 0}, "ACPI: INT_SRC_OVR (bus 0 bus_irq 0 global_irq 2 dfl dfl)"},
      {{2, 10, 0, 9, 9, 0, 0, 0, 0x0d, 0}, "ACPI: INT_SRC_OVR (bus 0 bus_irq 9 global_irq 9 high level)"},
      {{2, 10, 0, 5, 5, 0, 0, 0, 0x1f, 0}, "ACPI: INT_SRC_OVR unexpected reserved flags: 0x10"},
      {{4, 6, 0xff, 0x05, 0, 1}, "ACPI: LAPIC_NMI (acpi_id[0xff] high edge lint[0x1])"},
      {{3, 8, 0x0f, 0, 7, 0, 0, 0}, "ACPI: NMI_SRC (low level global_irq 7)"},
      {{9, 16}, nullptr},
      {{13, 4}, "ACPI: Found unsupported MADT entry (type = 0xd)"},
  };
  for (const auto &c : cases) {
    cap_start();
    acpi_table_print_madt_entry((struct acpi_subtable_header *)c.bytes);
    cap_stop();
    if (c.text)
      KT_EXPECT_TRUE(t, cap_has(c.text));
    else
      KT_EXPECT_EQ(t, capture_rec.len, 0u);
  }
}

static void t_mappings(struct ktest *t) {
  struct acpi_table_desc *d = &acpi_initial_tables[0];
  void *a = acpi_os_map_memory(d->address, d->length);
  void *b = acpi_os_map_memory(d->address, d->length);
  KT_ASSERT_TRUE(t, a != nullptr);
  KT_EXPECT_TRUE(t, a == b);
  acpi_os_unmap_memory(a, d->length);
  // Still mapped: a read through it works.
  KT_EXPECT_EQ(t, memcmp(b, d->signature, 4), 0);
  acpi_os_unmap_memory(b, d->length);
  // Never mapped: a warning, nothing changes.
  static u8 unmapped[8];
  cap_start();
  acpi_os_unmap_memory(unmapped, sizeof(unmapped));
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("ACPI: acpi_os_unmap_iomem: bad address"));
  // Two bytes across a RAM page boundary fail; on firmware memory they span two pages.
  u64 ram = __pa(fake_table) | 0xfff;
  KT_EXPECT_TRUE(t, acpi_os_map_memory(ram, 2) == nullptr);
  u64 fw = (d->address & ~0xfffull) | 0xfff;
  void *two = acpi_os_map_memory(fw, 2);
  KT_EXPECT_TRUE(t, two != nullptr);
  if (two) acpi_os_unmap_memory(two, 2);
  KT_EXPECT_TRUE(t, acpi_os_map_memory(0x100000000ull - 4, 8) == nullptr);
}

// A RAM page above the direct mapping is reached through a kmap slot.
static void t_highmem_mapping(struct ktest *t) {
  struct page *page = alloc_page(GFP_HIGHUSER);
  KT_ASSERT_TRUE(t, page != nullptr);
  if (!PageHighMem(page)) {
    __free_page(page);
    return ktest_note("no high memory in this machine");
  }
  u32 *k = (u32 *)kmap(page);
  k[4] = 0x4d415053u;
  kunmap(page);
  u64 phys = (u64)page_to_pfn(page) << 12;
  void *a = acpi_os_map_memory(phys + 16, 4);
  KT_ASSERT_TRUE(t, a != nullptr);
  KT_EXPECT_EQ(t, *(volatile u32 *)a, 0x4d415053u);
  u64 v = 0;
  KT_EXPECT_EQ(t, acpi_os_read_memory(phys + 16, &v, 32), AE_OK);
  KT_EXPECT_EQ(t, v, 0x4d415053ull);
  acpi_os_unmap_memory(a, 4);
  __free_page(page);
}

// A header copy matches the table's own; errors are named by acpi_exception.
static void t_table_header_copy(struct ktest *t) {
  struct acpi_table_header h = {}, *full;
  KT_ASSERT_EQ(t, acpi_get_table("FACP", 0, &full), AE_OK);
  KT_EXPECT_EQ(t, acpi_get_table_header("FACP", 0, &h), AE_OK);
  KT_EXPECT_EQ(t, memcmp(&h, full, sizeof(h)), 0);
  acpi_put_table(full);
  KT_EXPECT_EQ(t, acpi_get_table_header("FACP", 2, &h), AE_NOT_FOUND);
  KT_EXPECT_EQ(t, acpi_get_table_header("NONE", 0, &h), AE_NOT_FOUND);
  KT_EXPECT_EQ(t, acpi_get_table_header(nullptr, 0, &h), AE_BAD_PARAMETER);
  KT_EXPECT_EQ(t, acpi_get_table_header("FACP", 0, nullptr), AE_BAD_PARAMETER);
  cap_start();
  acpi_exception("kt", 1, AE_NOT_FOUND, "looking for %s", "\\_XYZ");
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("ACPI Exception: AE_NOT_FOUND, looking for \\_XYZ"));
}

static void t_osi_setup(struct ktest *t) {
  struct acpi_osi_entry saved[OSI_STRING_ENTRIES_MAX];
  memcpy(saved, osi_setup_entries, sizeof(saved));
  u8 saved_level = osi_config_default_disabling;
  acpi_osi_setup("!*");
  acpi_osi_setup("Module Device");
  KT_EXPECT_EQ(t, osi_config_default_disabling, 7);
  for (const auto &e : osi_setup_entries)
    if (e.string[0]) KT_EXPECT_EQ(t, e.enable, !strcmp(e.string, "Module Device"));
  acpi_osi_setup("!Windows 2012");
  bool added = false;
  for (const auto &e : osi_setup_entries)
    if (!strcmp(e.string, "Windows 2012")) added = !e.enable;
  KT_EXPECT_TRUE(t, added);
  acpi_osi_setup("!!");
  KT_EXPECT_EQ(t, osi_config_default_disabling, 0);
  acpi_osi_setup("!");
  KT_EXPECT_EQ(t, osi_config_default_disabling, 5);
  memcpy(osi_setup_entries, saved, sizeof(saved));
  osi_config_default_disabling = saved_level;
  KT_EXPECT_TRUE(t, acpi_osi_available());
}

static void t_global_lock(struct ktest *t) {
  static const struct {
    bool acquire;
    u32 before, after;
    int result;
  } cases[] = {
      {true, 0, 2, -1},  // free: taken
      {true, 2, 3, 0},   // owned: pending set
      {false, 3, 0, 1},  // release with pending: signal the firmware
      {false, 2, 0, 0},
  };
  for (const auto &c : cases) {
    u32 word = c.before;
    int r = c.acquire ? acpi_global_lock_acquire(&word) : acpi_global_lock_release(&word);
    KT_EXPECT_EQ(t, word, c.after);
    KT_EXPECT_EQ(t, r, c.result);
  }
  // The machine's FACS word (the FACS is 64-byte aligned).
  KT_ASSERT_NE(t, acpi_gbl_FACS_address, 0u);
  struct acpi_table_facs *f = (struct acpi_table_facs *)acpi_os_map_memory(acpi_gbl_FACS_address, sizeof(*f));
  KT_ASSERT_TRUE(t, f != nullptr);
  KT_EXPECT_EQ(t, memcmp(f->signature, "FACS", 4), 0);
  u32 old = f->global_lock;
  KT_EXPECT_EQ(t, acpi_global_lock_acquire(&f->global_lock), -1);
  KT_EXPECT_EQ(t, acpi_global_lock_release(&f->global_lock), 0);
  KT_EXPECT_EQ(t, f->global_lock, old & ~3u);
  acpi_os_unmap_memory(f, sizeof(*f));
}

// The broken-firmware list is matched on the DSDT the table array lists:
// here the machine's own descriptor points at a crafted header while a row
// runs.
static void t_blacklist(struct ktest *t) {
  // QEMU's own firmware is not on the list.
  KT_EXPECT_EQ(t, acpi_blacklisted(), 0);
  struct acpi_table_desc *d = nullptr;
  for (unsigned int i = 0; i < acpi_table_count && !d; i++)
    if (!memcmp(acpi_initial_tables[i].signature, "DSDT", 4)) d = &acpi_initial_tables[i];
  KT_ASSERT_TRUE(t, d != nullptr);
  const struct acpi_table_desc saved = *d;
  static const struct {
    const char *oem_table_id;
    u32 revision;
    int result;
  } rows[] = {
      {"TP600E  ", 0x105, 1},  // the listed revision
      {"TP600E  ", 0x100, 1},  // an earlier one
      {"TP600E  ", 0x106, 0},  // a later one is fixed
      {"TP600X  ", 0x100, 0},  // another system
  };
  for (const auto &r : rows) {
    memset(fake_table, 0, sizeof(fake_table));
    struct acpi_table_header *h = (struct acpi_table_header *)fake_table;
    memcpy(h->signature, "DSDT", 4);
    h->length = sizeof(*h);
    memcpy(h->oem_id, "IBM   ", 6);
    memcpy(h->oem_table_id, r.oem_table_id, 8);
    h->oem_revision = r.revision;
    d->address = __pa(fake_table);
    d->length = sizeof(*h);
    cap_start();
    int got = acpi_blacklisted();
    cap_stop();
    *d = saved;
    KT_EXPECT_EQ(t, got, r.result);
    KT_EXPECT_EQ(t, cap_has("has a known ACPI BIOS problem."), r.result != 0);
    // The message names the list's row, whatever revision matched.
    if (r.result) {
      KT_EXPECT_TRUE(t, cap_has("ACPI: Vendor \"IBM   \" System \"TP600E  \" Revision 0x105 has a known ACPI BIOS problem."));
      KT_EXPECT_TRUE(t, cap_has("ACPI: Reason: Incorrect _ADR. This is a non-recoverable error"));
    }
  }
}

static void t_osi_queries(struct ktest *t) {
  cap_start();
  KT_EXPECT_TRUE(t, acpi_osi_handler("Nolvo", true));
  KT_EXPECT_FALSE(t, acpi_osi_handler("Nolvo", false));
  KT_EXPECT_TRUE(t, acpi_osi_handler("Darwin", true));
  KT_EXPECT_TRUE(t, acpi_osi_handler("Windows 2009", true));
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("ACPI: [Firmware Bug]: BIOS _OSI(Nolvo) query ignored\n"));
  KT_EXPECT_TRUE(t, cap_has("ACPI: BIOS _OSI(Darwin) query ignored\n"));
  // Logged once each.
  KT_EXPECT_TRUE(t, strstr(strstr(cap_buf, "_OSI(Nolvo)") + 1, "_OSI(Nolvo)") == nullptr);
}

// A machine of both quirk lists (QEMU's SMBIOS names it a Dell Inspiron
// 7537): _REV answers 5 and "Windows 2012" is switched off.
static void t_machine_quirks(struct ktest *t) {
  if (!dmi_match(DMI_PRODUCT_NAME, "Inspiron 7537")) return ktest_note("no quirked machine");
  KT_EXPECT_TRUE(t, acpi_rev_override);
  bool listed = false, enabled = true;
  for (const auto &e : osi_setup_entries)
    if (!strcmp(e.string, "Windows 2012")) {
      listed = true;
      enabled = e.enable;
    }
  KT_EXPECT_TRUE(t, listed);
  KT_EXPECT_FALSE(t, enabled);
}

// "acpi_force_32bit_fadt_addr": a block whose extended address differs from
// its 32-bit one is used at the 32-bit port; equal or missing ones stay.
static void t_fadt_32bit_addresses(struct ktest *t) {
  static struct acpi_table_fadt f;
  memset(&f, 0, sizeof(f));
  f.facs = 0x1000;
  f.xfacs = 0x2000;
  f.xdsdt = 0x3000;  // no 32-bit DSDT address: the extended one stands
  f.pm1a_event_block = 0x600;
  f.xpm1a_event_block = {ACPI_ADR_SPACE_SYSTEM_MEMORY, 32, 0, 3, 0xfed00600ull};
  f.pm_timer_block = 0x608;
  f.xpm_timer_block = {ACPI_ADR_SPACE_SYSTEM_IO, 32, 0, 3, 0x608};
  f.xgpe0_block = {ACPI_ADR_SPACE_SYSTEM_IO, 64, 0, 1, 0xafe0};  // no 32-bit GPE0 address
  acpi_fadt_prefer_32bit(&f);
  KT_EXPECT_EQ(t, f.xfacs, 0ull);
  KT_EXPECT_EQ(t, f.xdsdt, 0x3000ull);
  KT_EXPECT_EQ(t, f.xpm1a_event_block.address, 0x600ull);
  KT_EXPECT_EQ(t, f.xpm1a_event_block.space_id, ACPI_ADR_SPACE_SYSTEM_IO);
  KT_EXPECT_EQ(t, f.xpm_timer_block.address, 0x608ull);
  KT_EXPECT_EQ(t, f.xgpe0_block.address, 0xafe0ull);
  KT_EXPECT_EQ(t, f.xpm1b_event_block.address, 0ull);
}

static const struct ktest_case acpi_tables_cases[] = {
    KTEST_CASE(t_fadt_32bit_addresses),
    KTEST_CASE(t_machine_quirks),
    KTEST_CASE(t_blacklist),
    KTEST_CASE(t_osi_queries),
    KTEST_CASE(t_machine_tables),
    KTEST_CASE(t_rsdp_validation),
    KTEST_CASE(t_root_pointer_sources),
    KTEST_CASE(t_subtable_walk),
    KTEST_CASE(t_print_madt_entry),
    KTEST_CASE(t_mappings), KTEST_CASE(t_highmem_mapping),
    KTEST_CASE(t_osi_setup),
    KTEST_CASE(t_global_lock),
    KTEST_CASE(t_table_header_copy),
};
KTEST_SUITE(acpi_tables, acpi_tables_cases);
KTEST_CONFIG(acpi_tables, "q35", "-machine q35", "");
KTEST_CONFIG(acpi_tables, "1G", "-m 1G", "");
KTEST_CONFIG(acpi_tables, "dell", "-smbios 'type=1,manufacturer=Dell Inc.,product=Inspiron 7537'", "");

// "acpi=off": no table is read; "acpi_osi=" without a value turns _OSI off.
static void t_acpi_off(struct ktest *t) {
  KT_EXPECT_EQ(t, acpi_disabled, 1);
  KT_EXPECT_EQ(t, acpi_table_count, 0u);
  KT_EXPECT_EQ(t, pmtmr_ioport, 0u);
  KT_EXPECT_EQ(t, acpi_table_parse_madt(2, h_ok, 0), -ENODEV);
  KT_EXPECT_FALSE(t, acpi_osi_available());
  // Later words have no effect.
  acpi_osi_setup("Extra");
  for (const auto &e : osi_setup_entries) KT_EXPECT_TRUE(t, strcmp(e.string, "Extra") != 0);
}

static const struct ktest_case acpi_off_cases[] = {KTEST_CASE(t_acpi_off)};
KTEST_SUITE_CONFIGURED(acpi_off, acpi_off_cases);
KTEST_CONFIG(acpi_off, "pc", "", "acpi=off acpi_osi=");
