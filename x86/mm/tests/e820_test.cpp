// The firmware memory map on private tables: sanitising, retyping and
// cutting, the "mem" and "memmap" words, queries, the PCI gap; the
// firmware memory-map list and the boot-parameter file contents.
#include "nolvo/bootparam.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/memblock.h"
#include "nolvo/ioport.h"
#include "nolvo/slab.h"
#include "nolvo/startup.h"
#include "nolvo/x86/e820.h"
#include "nolvo/x86/pgtable.h"

namespace {
// Shared by the table tests below. Each of them first sets nr_entries, through set_table or to
// zero, so entries left behind by an earlier test lie past the count and are ignored.
struct e820_table tbl;

struct ent {
  u64 addr, size;
  u32 type;
};

// Writes the entries directly instead of appending them, so a test can plant unsorted, overlapping
// or wrapping input exactly as given. Nothing checks n here; it must not exceed E820_MAX_ENTRIES.
void set_table(struct e820_table *t, const ent *e, unsigned int n) {
  t->nr_entries = n;
  for (unsigned int i = 0; i < n; i++) t->entries[i] = {e[i].addr, e[i].size, e[i].type};
}

// Order matters: entry i must equal e[i] in address, size and type. On a mismatch the whole actual
// table is printed, and the result lets the caller add a note naming its case.
bool table_is(struct ktest *t, const struct e820_table *tb, const ent *e, unsigned int n) {
  // A wrong count keeps the loop from starting, so e is not read past its n entries when the table
  // is longer.
  bool ok = tb->nr_entries == n;
  for (unsigned int i = 0; ok && i < n; i++)
    ok = tb->entries[i].addr == e[i].addr && tb->entries[i].size == e[i].size && tb->entries[i].type == e[i].type;
  if (!ok) {
    KT_FAIL(t, "table has %u entries, expected %u", tb->nr_entries, n);
    for (unsigned int i = 0; i < tb->nr_entries; i++)
      ktest_note("  [%#llx +%#llx) type %u", (unsigned long long)tb->entries[i].addr,
                 (unsigned long long)tb->entries[i].size, tb->entries[i].type);
  }
  return ok;
}

// Sorts what the edits appended, as start-up does after its edits.
void settle(struct e820_table *t) { e820__sanitize_table(t); }
} // namespace

static void t_sanitize_cases(struct ktest *t) {
  // Where ranges overlap, the higher type number wins. In the first case usable memory ends at
  // 0xa0000 and the reserved range starts at 0x9f000, so the shared page goes to type 2 and the
  // usable entry shrinks to 0x9f000. Neighbours of one type are joined, except type 12, whose
  // entries keep their borders.
  static const struct {
    const char *what;
    ent in[6];
    unsigned int nin;
    ent out[6];
    unsigned int nout;
  } cases[] = {
      {"overlap: reserved wins",
       {{0, 0xa0000, 1}, {0x9f000, 0x61000, 2}}, 2,
       {{0, 0x9f000, 1}, {0x9f000, 0x61000, 2}}, 2},
      {"unordered input is sorted",
       {{0x100000, 0x100000, 1}, {0, 0x9f000, 1}, {0xf0000, 0x10000, 2}}, 3,
       {{0, 0x9f000, 1}, {0xf0000, 0x10000, 2}, {0x100000, 0x100000, 1}}, 3},
      {"zero-size entries vanish",
       {{0, 0x1000, 1}, {0x5000, 0, 2}, {0x1000, 0x1000, 3}}, 3,
       {{0, 0x1000, 1}, {0x1000, 0x1000, 3}}, 2},
      {"adjacent usable merges",
       {{0, 0x1000, 1}, {0x1000, 0x1000, 1}, {0x2000, 0x1000, 1}}, 3,
       {{0, 0x3000, 1}}, 1},
      {"adjacent legacy persistent stays apart",
       {{0, 0x1000, 12}, {0x1000, 0x1000, 12}}, 2,
       {{0, 0x1000, 12}, {0x1000, 0x1000, 12}}, 2},
      {"higher type inside a range splits it",
       {{0, 0x10000, 1}, {0x4000, 0x1000, 4}, {0x8000, 0x2000, 3}}, 3,
       {{0, 0x4000, 1}, {0x4000, 0x1000, 4}, {0x5000, 0x3000, 1}, {0x8000, 0x2000, 3}, {0xa000, 0x6000, 1}}, 5},
      {"soft reserved over everything",
       {{0, 0x4000, 2}, {0x1000, 0x1000, 0xefffffff}}, 2,
       {{0, 0x1000, 2}, {0x1000, 0x1000, 0xefffffff}, {0x2000, 0x2000, 2}}, 3},
  };
  for (const auto &c : cases) {
    set_table(&tbl, c.in, c.nin);
    KT_EXPECT_EQ(t, e820__sanitize_table(&tbl), 0);
    // The failure text shows only the tables, so the note says which case produced them.
    if (!table_is(t, &tbl, c.out, c.nout)) ktest_note("case: %s", c.what);
  }
  // Fewer than two entries, or an entry that wraps: refused, unchanged.
  static const ent one[] = {{0x1000, 0x1000, 1}};
  // A single entry gives -1 although nothing is wrong with it, so -1 does not by itself mean a bad
  // map. settle drops the result for this reason among others: the comparison after it is what
  // decides.
  set_table(&tbl, one, 1);
  KT_EXPECT_EQ(t, e820__sanitize_table(&tbl), -1);
  table_is(t, &tbl, one, 1);
  // The second entry ends at 0xfffffffffffff000 + 0x2000, which wraps to 0x1000 in 64 bits, below
  // its own start.
  static const ent wrap[] = {{0, 0x1000, 1}, {0xfffffffffffff000ULL, 0x2000, 2}};
  set_table(&tbl, wrap, 2);
  KT_EXPECT_EQ(t, e820__sanitize_table(&tbl), -1);
  table_is(t, &tbl, wrap, 2);
}

// Both edits return the number of bytes they really changed, not the size that was asked for, and
// the checks rely on that to tell a partial hit from a full one.
static void t_retype_and_cut(struct ktest *t) {
  static const ent base[] = {{0, 0x10000, 1}, {0x20000, 0x10000, 1}};
  set_table(&tbl, base, 2);
  // Inside one entry: three pieces; over the end of the other: two.
  KT_EXPECT_EQ(t, __e820__retype_range(&tbl, 0x4000, 0x1000, 1, 2), 0x1000ull);
  // The request runs to 0x38000 but the entry ends at 0x30000, so only 0x8000 bytes change type.
  KT_EXPECT_EQ(t, __e820__retype_range(&tbl, 0x28000, 0x10000, 1, 3), 0x8000ull);
  // Another type is not touched.
  KT_EXPECT_EQ(t, __e820__retype_range(&tbl, 0x4000, 0x1000, 1, 5), 0ull);
  // The comparison goes by position, so the table has to be sorted before it is checked.
  settle(&tbl);
  static const ent want[] = {{0, 0x4000, 1}, {0x4000, 0x1000, 2}, {0x5000, 0xb000, 1}, {0x20000, 0x8000, 1},
                             {0x28000, 0x8000, 3}};
  table_is(t, &tbl, want, 5);

  set_table(&tbl, base, 2);
  // A cut inside, a cut over a whole entry, checked type only.
  KT_EXPECT_EQ(t, __e820__cut_range(&tbl, 0x8000, 0x1000, 1, true), 0x1000ull);
  // With the type check on, a cut for type 2 finds only type 1 in this range and removes nothing.
  KT_EXPECT_EQ(t, __e820__cut_range(&tbl, 0x1f000, 0x20000, 2, true), 0ull);
  // The same range with the check off ignores the type argument. It spans 0x1f000 to 0x3f000 and
  // so swallows the entry at 0x20000 whole, 0x10000 bytes.
  KT_EXPECT_EQ(t, __e820__cut_range(&tbl, 0x1f000, 0x20000, 0, false), 0x10000ull);
  settle(&tbl);
  static const ent want2[] = {{0, 0x8000, 1}, {0x9000, 0x7000, 1}};
  table_is(t, &tbl, want2, 2);
}

static void t_mem_word(struct ktest *t) {
  // The parser works on the private table, but this flag is global, so it is kept here and put
  // back at the end.
  bool saved_user = e820_user_defined;
  static const ent map[] = {{0, 0x9f000, 1}, {0x100000, 0x3ff00000, 1}, {0xfffc0000, 0x40000, 2}};
  set_table(&tbl, map, 3);
  char arg[] = "512M";
  // 512M is 0x20000000. The RAM entry starting at 0x100000 keeps 0x1ff00000 bytes below that
  // limit, while the reserved entry near 4 GiB stays, because the limit removes RAM only.
  KT_EXPECT_EQ(t, e820__parse_mem(&tbl, arg), 0);
  settle(&tbl);
  static const ent want[] = {{0, 0x9f000, 1}, {0x100000, 0x1ff00000, 1}, {0xfffc0000, 0x40000, 2}};
  table_is(t, &tbl, want, 3);
  char zero[] = "0", empty[] = "";
  // A zero, empty or null word is refused. The comparison after these calls shows that the
  // refusals left the already limited table alone.
  KT_EXPECT_EQ(t, e820__parse_mem(&tbl, zero), -EINVAL);
  KT_EXPECT_EQ(t, e820__parse_mem(&tbl, empty), -EINVAL);
  KT_EXPECT_EQ(t, e820__parse_mem(&tbl, nullptr), -EINVAL);
  table_is(t, &tbl, want, 3);
  e820_user_defined = saved_user;
}

static void t_memmap_word(struct ktest *t) {
  bool saved_user = e820_user_defined;
  static const ent map[] = {{0, 0x9f000, 1}, {0x100000, 0x7f00000, 1}};
  // Each word is applied to a fresh copy of map. The sign picks the type: @ gives 1, # gives 3, $
  // gives 2 and ! gives 12. After %, -N limits the edit to type N and +N names the new type;
  // without +N the range is cut out. A bare size is a limit: 64M is 0x4000000, leaving 0x3f00000
  // bytes from 0x100000.
  static const struct {
    const char *arg;
    ent out[5];
    unsigned int nout;
  } cases[] = {
      {"exactmap,640K@0,511M@1M", {{0, 0xa0000, 1}, {0x100000, 0x1ff00000, 1}}, 2},
      {"1M#0x9000000", {{0, 0x9f000, 1}, {0x100000, 0x7f00000, 1}, {0x9000000, 0x100000, 3}}, 3},
      {"16M$64M", {{0, 0x9f000, 1}, {0x100000, 0x3f00000, 1}, {0x4000000, 0x1000000, 2}, {0x5000000, 0x3000000, 1}}, 4},
      {"1M!0x9000000", {{0, 0x9f000, 1}, {0x100000, 0x7f00000, 1}, {0x9000000, 0x100000, 12}}, 3},
      {"1M%0x2000000-1+4", {{0, 0x9f000, 1}, {0x100000, 0x1f00000, 1}, {0x2000000, 0x100000, 4}, {0x2100000, 0x5f00000, 1}}, 4},
      {"1M%0x9000000+2", {{0, 0x9f000, 1}, {0x100000, 0x7f00000, 1}, {0x9000000, 0x100000, 2}}, 3},
      {"1M%0x2000000-2", {{0, 0x9f000, 1}, {0x100000, 0x7f00000, 1}}, 2},
      {"1M%0x2000000", {{0, 0x9f000, 1}, {0x100000, 0x1f00000, 1}, {0x2100000, 0x5f00000, 1}}, 3},
      {"64M", {{0, 0x9f000, 1}, {0x100000, 0x3f00000, 1}}, 2},
      {"1M%0x2000000-1+4junk", {{0, 0x9f000, 1}, {0x100000, 0x7f00000, 1}}, 2},
      {"1M%0x2000000-1+1", {{0, 0x9f000, 1}, {0x100000, 0x7f00000, 1}}, 2},
      {"nonsense,@1M", {{0, 0x9f000, 1}, {0x100000, 0x7f00000, 1}}, 2},
  };
  for (const auto &c : cases) {
    set_table(&tbl, map, 2);
    // The word is parsed from a copy, so c.arg is still whole for the note even if the parser
    // changes its input.
    char buf[64];
    strscpy(buf, c.arg, sizeof(buf));
    // The result is 0 for malformed words too, such as trailing junk or a missing size. Only the
    // unchanged table shows that such a word was ignored.
    KT_EXPECT_EQ(t, e820__parse_memmap(&tbl, buf), 0);
    settle(&tbl);
    if (!table_is(t, &tbl, c.out, c.nout)) ktest_note("memmap=%s", c.arg);
  }
  e820_user_defined = saved_user;
}

static void t_table_full(struct ktest *t) {
  tbl.nr_entries = 0;
  // Entries are 0x1000 long at steps of 0x2000, so each has its own address and the last one can
  // be recognised afterwards.
  for (unsigned int i = 0; i < E820_MAX_ENTRIES; i++) __e820__append_range(&tbl, (u64)i * 0x2000, 0x1000, 1);
  KT_EXPECT_EQ(t, tbl.nr_entries, (u32)E820_MAX_ENTRIES);
  // An append to a full table is dropped: the count stays and the last entry is not overwritten.
  __e820__append_range(&tbl, 0x10000000, 0x1000, 1);
  KT_EXPECT_EQ(t, tbl.nr_entries, (u32)E820_MAX_ENTRIES);
  KT_EXPECT_EQ(t, tbl.entries[E820_MAX_ENTRIES - 1].addr, (u64)(E820_MAX_ENTRIES - 1) * 0x2000);
  // A firmware list with an entry that wraps stops there.
  static const struct e820_entry fw[] = {{0, 0x1000, 1}, {0xffffffffffff0000ULL, 0x20000, 1}, {0x5000, 0x1000, 1}};
  tbl.nr_entries = 0;
  KT_EXPECT_EQ(t, e820__append_firmware_list(&tbl, fw, 3), -1);
  // The entry ahead of the wrapping one remains in the table, and the valid one behind it is not
  // added.
  KT_EXPECT_EQ(t, tbl.nr_entries, 1u);
}

static void t_queries(struct ktest *t) {
  // The last entry ends at 0x400000 + 0xfffff000 = 0x1003ff000, a little above 4 GiB, which the
  // page frame check needs.
  static const ent map[] = {{0, 0x9f000, 1}, {0x100000, 0x100000, 1}, {0x200000, 0x100000, 3},
                            {0x400000, 0x0fffff000ULL, 1}};
  set_table(&tbl, map, 4);
  KT_EXPECT_TRUE(t, __e820__mapped_any(&tbl, 0x9e000, 0xa0000, 1));
  // Range ends are exclusive and type 0 matches any type. This range is exactly the hole between
  // two entries, so touching both of them does not count as overlap.
  KT_EXPECT_FALSE(t, __e820__mapped_any(&tbl, 0x9f000, 0x100000, 0));
  KT_EXPECT_TRUE(t, __e820__mapped_any(&tbl, 0x2ff000, 0x300000, 3));
  // Two adjacent entries of types 1 and 3 cover the range together, which is enough for type 0 but
  // not for type 1 alone.
  KT_EXPECT_TRUE(t, __e820__covered_by_type(&tbl, 0x100000, 0x300000, 0));
  KT_EXPECT_FALSE(t, __e820__covered_by_type(&tbl, 0x100000, 0x300000, 1));
  // The hole from 0x300000 to 0x400000 breaks the coverage.
  KT_EXPECT_FALSE(t, __e820__covered_by_type(&tbl, 0x200000, 0x400001, 0));
  // RAM past 4 GiB is cut at frame 0x100000.
  KT_EXPECT_EQ(t, __e820__last_ram_pfn(&tbl), 0x100000ul);
  // Lowering the count hides the last two entries. RAM then ends at 0x200000, which is frame 0x200
  // with 4 KiB pages.
  tbl.nr_entries = 2;
  KT_EXPECT_EQ(t, __e820__last_ram_pfn(&tbl), 0x200ul);
}

static void t_pci_gap(struct ktest *t) {
  unsigned long start, size;
  // The largest gap below 4 GiB; among equal ones the lower.
  static const ent qemu[] = {{0, 0x9fc00, 1}, {0x100000, 0x7ee0000, 1}, {0x7fe0000, 0x20000, 2},
                             {0xfffc0000, 0x40000, 2}};
  // The second and third entries meet at 0x7fe0000 and end at 0x8000000, so the gap runs from
  // there to the reserved block at 0xfffc0000.
  set_table(&tbl, qemu, 4);
  e820__find_pci_gap(&tbl, &start, &size);
  KT_EXPECT_EQ(t, start, 0x8000000ul);
  KT_EXPECT_EQ(t, size, 0xfffc0000ul - 0x8000000ul);
  static const ent ties[] = {{0, 0x10000000, 1}, {0x20000000, 0x10000000, 1}, {0x40000000, 0xc0000000ULL, 2}};
  // The gaps at 0x10000000 and 0x30000000 are both 0x10000000 long, and the last entry reaches 4
  // GiB, so no third gap exists above it.
  set_table(&tbl, ties, 3);
  e820__find_pci_gap(&tbl, &start, &size);
  KT_EXPECT_EQ(t, start, 0x10000000ul);
  KT_EXPECT_EQ(t, size, 0x10000000ul);
  // Only a 2 MiB gap: too small, the default window.
  static const ent small[] = {{0, 0x7fe00000, 1}, {0x80000000, 0x80000000ULL, 2}};
  set_table(&tbl, small, 2);
  e820__find_pci_gap(&tbl, &start, &size);
  KT_EXPECT_EQ(t, start, 0x10000000ul);
}

// Type names and resource records.
static void t_names(struct ktest *t) {
  static const struct {
    u32 type;
    const char *name, *res;
  } cases[] = {
      {1, "usable", "System RAM"},  {2, "reserved", "Reserved"},
      {3, "ACPI data", "ACPI Tables"}, {4, "ACPI NVS", "ACPI Non-volatile Storage"},
      {5, "unusable", "Unusable memory"}, {7, "persistent (type 7)", "Persistent Memory"},
      {12, "persistent (type 12)", "Persistent Memory (legacy)"}, {0x80, "usable", "System RAM"},
      {0xefffffff, "soft reserved", "Soft Reserved"}, {9, "type 9", "Unknown E820 type"},
  };
  for (const auto &c : cases) {
    char buf[32];
    // An unknown type has its number written into the name, so the caller supplies the buffer.
    e820_type_name(c.type, buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, c.name);
    KT_EXPECT_STREQ(t, e820_resource_name(c.type), c.res);
  }
  // An entry stores a size but a resource stores its last address: 0x100000 + 0x1000 - 1 =
  // 0x100fff.
  struct e820_entry e = {0x100000, 0x1000, 1};
  struct resource r = {};
  e820__fill_resource(&e, &r);
  KT_EXPECT_EQ(t, r.start, 0x100000u);
  KT_EXPECT_EQ(t, r.end, 0x100fffu);
  KT_EXPECT_EQ(t, r.flags, 0x1000200ul);
  // The same resource is filled again on purpose. RAM had set an extra flag bit, and the exact
  // comparison with 0x200 shows that the old flags are replaced, not added to.
  e = {0x200000, 0x1000, 3};
  e820__fill_resource(&e, &r);
  KT_EXPECT_EQ(t, r.flags, 0x200ul);
  KT_EXPECT_EQ(t, r.desc, 2ul);
}

// The kernel's tables after boot: sane, and the raw one lists what the
// boot block gave.
static void t_boot_map(struct ktest *t) {
  const struct e820_table *cur = e820_table_current;
  // Comparing i + 1 with the count, instead of i with the count less one, avoids unsigned
  // wrap-around on an empty table.
  for (u32 i = 0; i + 1 < cur->nr_entries; i++)
    KT_EXPECT_LE(t, cur->entries[i].addr + cur->entries[i].size, cur->entries[i + 1].addr);
  KT_EXPECT_TRUE(t, e820__covered_by_type(__pa(_text), __pa(_end), E820_TYPE_RAM));
  KT_EXPECT_EQ(t, pci_mem_start != 0xaeedbabe, true);
  unsigned long gs, gz;
  // Working the gap out again from the current table must give the start address chosen during
  // boot.
  e820__find_pci_gap(cur, &gs, &gz);
  KT_EXPECT_EQ(t, pci_mem_start, gs);
  // The firmware memory-map list mirrors the raw table.
  for (u32 i = 0; i < e820_table_raw->nr_entries; i++) {
    const struct firmware_map_entry *f = firmware_map_entry_at(i);
    // Checked before the fields are read, since a list shorter than the raw table yields null
    // here.
    KT_ASSERT_TRUE(t, f != nullptr);
    KT_EXPECT_EQ(t, f->start, e820_table_raw->entries[i].addr);
    KT_EXPECT_EQ(t, f->end, e820_table_raw->entries[i].addr + e820_table_raw->entries[i].size - 1);
    KT_EXPECT_STREQ(t, f->type, e820_resource_name(e820_table_raw->entries[i].type));
  }
  KT_EXPECT_TRUE(t, firmware_map_entry_at(e820_table_raw->nr_entries) == nullptr);
  const struct firmware_map_entry *f0 = firmware_map_entry_at(0);
  char buf[64], want[64];
  firmware_map_start_show(f0, buf);
  snprintf(want, sizeof(want), "0x%llx\n", (unsigned long long)f0->start);
  KT_EXPECT_STREQ(t, buf, want);
  firmware_map_end_show(f0, buf);
  snprintf(want, sizeof(want), "0x%llx\n", (unsigned long long)f0->end);
  KT_EXPECT_STREQ(t, buf, want);
  // This check expects the first raw entry to be RAM, unlike the loop above, which accepts any
  // type.
  firmware_map_type_show(f0, buf);
  KT_EXPECT_STREQ(t, buf, "System RAM\n");
}

// A private chain of set-up data nodes hung into the boot block for the
// duration of a test.
namespace {
// Packed to 16 bytes, the layout the chain walkers read. len counts the bytes after the header,
// and a next of 0 ends the chain.
struct node_header {
  u64 next;
  u32 type;
  u32 len;
} __packed;
struct node_plain {
  struct node_header h;
  u8 data[8];
} __packed;
// Here the data is a record that points at a payload elsewhere by type, length and physical
// address.
struct node_indirect {
  struct node_header h;
  struct setup_indirect ind;
} __packed;
} // namespace

static void t_boot_params_files(struct ktest *t) {
  char buf[4096];
  // Seven characters: "0x", four hex digits and the newline.
  KT_EXPECT_EQ(t, boot_params_version_show(buf), 7);
  char want[16];
  snprintf(want, sizeof(want), "0x%04x\n", boot_block.version);
  KT_EXPECT_STREQ(t, buf, want);
  KT_EXPECT_EQ(t, boot_params_data_read(buf, 0x206, 2), 2);
  KT_EXPECT_MEMEQ(t, buf, (const char *)&boot_block + 0x206, 2);
  // The block is read as a 4096-byte file: 100 bytes from offset 4090 are shortened to 6, and a
  // read at the very end gives 0.
  KT_EXPECT_EQ(t, boot_params_data_read(buf, 4090, 100), 6);
  KT_EXPECT_EQ(t, boot_params_data_read(buf, 4096, 1), 0);

  auto *n0 = (node_plain *)kzalloc(sizeof(node_plain), GFP_KERNEL);
  auto *n1 = (node_plain *)kzalloc(sizeof(node_plain), GFP_KERNEL);
  auto *n2 = (node_indirect *)kzalloc(sizeof(node_indirect), GFP_KERNEL);
  auto *payload = (u8 *)kzalloc(32, GFP_KERNEL);
  KT_ASSERT_TRUE(t, n0 && n1 && n2 && payload);
  for (int i = 0; i < 32; i++) payload[i] = (u8)(0xa0 + i);
  *n0 = {{__pa(n1), 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}};
  *n1 = {{__pa(n2), SETUP_E820_EXT + 1, 4}, {0x11, 0x22, 0x33, 0x44}};
  *n2 = {{0, SETUP_INDIRECT, sizeof(struct setup_indirect)}, {5, 0, 32, __pa(payload)}};
  u64 saved = boot_block.setup_data;
  // From here until the saved value returns, the boot block sees only these three nodes. They are
  // linked by physical address, and the allocations are checked before the chain is hung in.
  boot_block.setup_data = __pa(n0);

  KT_EXPECT_EQ(t, boot_params_setup_data_count(), 3);
  boot_params_setup_data_type_show("0", buf);
  KT_EXPECT_STREQ(t, buf, "0x7\n");
  boot_params_setup_data_type_show("2", buf);
  KT_EXPECT_STREQ(t, buf, "0x5\n");  // the indirect record's type
  KT_EXPECT_EQ(t, boot_params_setup_data_type_show("3", buf), -EINVAL);
  KT_EXPECT_EQ(t, boot_params_setup_data_type_show("x", buf), -EINVAL);
  // The size comes from the header's len of 4, not from the 8 bytes the node has room for.
  KT_EXPECT_EQ(t, boot_params_setup_data_size(1), 4l);
  // For an indirect node the size is that of the payload it points at, not of the record in the
  // node.
  KT_EXPECT_EQ(t, boot_params_setup_data_size(2), 32l);
  KT_EXPECT_EQ(t, boot_params_setup_data_read(1, buf, 1, 100), 3);
  KT_EXPECT_MEMEQ(t, buf, n1->data + 1, 3);
  // An offset equal to the length is an ordinary end of file and gives 0; one byte further is an
  // error.
  KT_EXPECT_EQ(t, boot_params_setup_data_read(1, buf, 4, 1), 0);
  KT_EXPECT_EQ(t, boot_params_setup_data_read(1, buf, 5, 1), -EINVAL);
  KT_EXPECT_EQ(t, boot_params_setup_data_read(2, buf, 30, 8), 2);
  KT_EXPECT_MEMEQ(t, buf, payload + 30, 2);

  // The chain is put back before the nodes are freed, so the boot block never points at freed
  // memory.
  boot_block.setup_data = saved;
  kfree(payload);
  kfree(n2);
  kfree(n1);
  kfree(n0);
}

namespace {
// One region has to contain the whole range, with end exclusive; two neighbouring regions that
// cover it only together do not count.
bool reserved_covers(const struct memblock_type *type, u64 start, u64 end) {
  for (unsigned long i = 0; i < type->cnt; i++)
    if (type->regions[i].base <= start && end <= (u64)type->regions[i].base + type->regions[i].size) return true;
  return false;
}
} // namespace

// Lengths in the set-up data chain come from the boot loader: an indirect
// node whose length reaches past 4 GiB is reserved up to the end of the
// physical address space (not a few wrapped bytes), its record is still
// honoured, and the e820 walk reports that it cannot map the node.
static void t_setup_data_lengths_from_outside(struct ktest *t) {
  auto *n0 = (node_plain *)kzalloc(sizeof(node_plain), GFP_KERNEL);
  auto *n1 = (node_indirect *)kzalloc(sizeof(node_indirect), GFP_KERNEL);
  KT_ASSERT_TRUE(t, n0 && n1);
  // Only the address matters. The test checks that this range gets reserved and does not itself
  // read or write there.
  constexpr u64 payload = 0x00700000;
  *n0 = {{__pa(n1), 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}};
  *n1 = {{0, SETUP_INDIRECT, 0xfffffff8u}, {5, 0, 32, payload}};
  u64 saved_chain = boot_block.setup_data;
  // The second node's 16-byte header plus its length of 0xfffffff8 makes 0x100000008, which 32-bit
  // arithmetic would shorten to 8 bytes.
  boot_block.setup_data = __pa(n0);

  static struct memblock_region regions[8];
  struct memblock_type saved_reserved = memblock.reserved;
  // The walk records into an empty private array, so the real reservations are not touched.
  memblock.reserved = {0, ARRAY_SIZE(regions), 0, regions, "reserved"};
  memblock_reserve_setup_data();
  // This copy still points at the static array, so the result can be examined after the real list
  // is back in place.
  struct memblock_type walked = memblock.reserved;
  memblock.reserved = saved_reserved;

  KT_EXPECT_TRUE(t, reserved_covers(&walked, __pa(n0), __pa(n0) + sizeof(*n0)));
  KT_EXPECT_TRUE(t, reserved_covers(&walked, __pa(n1), PHYS_ADDR_MAX));
  KT_EXPECT_TRUE(t, reserved_covers(&walked, payload, payload + 32));

  // The tables live on the heap by now, each sized to its entries: only
  // those are saved and put back.
  static struct e820_table saved_current, saved_kexec;
  const u32 n_current = e820_table_current->nr_entries, n_kexec = e820_table_kexec->nr_entries;
  memcpy(saved_current.entries, e820_table_current->entries, n_current * sizeof(struct e820_entry));
  memcpy(saved_kexec.entries, e820_table_kexec->entries, n_kexec * sizeof(struct e820_entry));
  static char cap_buf[4096];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, cap_buf, sizeof(cap_buf));
  e820__protect_setup_data();
  ktest_capture_end(&cap);
  // Retyping can split an entry and raise the count, as t_retype_and_cut shows, so entries and
  // counts are both restored, and before any check that might fail.
  memcpy(e820_table_current->entries, saved_current.entries, n_current * sizeof(struct e820_entry));
  e820_table_current->nr_entries = n_current;
  memcpy(e820_table_kexec->entries, saved_kexec.entries, n_kexec * sizeof(struct e820_entry));
  e820_table_kexec->nr_entries = n_kexec;
  KT_EXPECT_TRUE(t, strstr(cap_buf, "e820: failed to memremap indirect setup_data\n") != nullptr);

  boot_block.setup_data = saved_chain;
  kfree(n1);
  kfree(n0);
}

// What drivers in modules reach of the memory map.
static void t_e820_exported(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(e820__mapped_any), KTEST_EXPORT(e820__mapped_raw_any), KTEST_EXPORT(pci_mem_start)};
  ktest_expect_exported(t, exports);
}

// A test runs only if it is listed here. The order is free, because no test relies on what another
// left in tbl.
static const struct ktest_case e820_cases[] = {
    KTEST_CASE(t_sanitize_cases), KTEST_CASE(t_retype_and_cut), KTEST_CASE(t_mem_word),
    KTEST_CASE(t_memmap_word),    KTEST_CASE(t_table_full),     KTEST_CASE(t_queries),
    KTEST_CASE(t_pci_gap),        KTEST_CASE(t_names),          KTEST_CASE(t_boot_map),
    KTEST_CASE(t_boot_params_files), KTEST_CASE(t_setup_data_lengths_from_outside),
    KTEST_CASE(t_e820_exported),
};
KTEST_SUITE(e820, e820_cases);
