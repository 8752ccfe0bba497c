// The firmware memory map.  Three tables of typed ranges: the current view
// (every change goes here), the view handed to a kexec'd kernel and the raw
// view as firmware and boot loader gave it.  Start-up builds them from the
// boot block, sanitises them, applies the "mem" and "memmap" words and the
// boot loader's extra data, hands RAM to the boot memory allocator,
// registers resources and chooses the PCI window.  This file also holds the
// firmware memory-map list, the /sys/kernel/boot_params contents and the
// Simple Boot Flag.
#include "nolvo/bootparam.h"
#include "nolvo/kernel.h"
#include "nolvo/cmdline.h"
#include "nolvo/export.h"
#include "nolvo/acpi.h"
#include "nolvo/init.h"
#include "nolvo/io.h"
#include "nolvo/ioport.h"
#include "nolvo/kstrtox.h"
#include "nolvo/memblock.h"
#include "nolvo/slab.h"
#include "nolvo/sort.h"
#include "nolvo/startup.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/e820.h"
#include "nolvo/x86/fixmap.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/x86_init.h"

// Edits a memory map as loose pieces and then puts it in order. Appending, retyping and cutting
// leave entries unsorted, overlapping or blank; e820__sanitize_table sorts them and settles
// overlaps, and the coverage queries and the PCI gap search depend on that order. At start-up the
// map is built and copied to the other two views, extended or edited, and then fed to the boot
// allocator and the resource tree, where part of the entries wait for a later step. The boot
// loader's linked chain is walked with early mappings during start-up and with memremap by the
// boot_params readers. Tables and scratch arrays are shared without a lock.
static struct e820_table e820_table_init __initdata;
static struct e820_table e820_table_kexec_init __initdata;
static struct e820_table e820_table_raw_init __initdata;

// Code reaches the tables through these pointers because e820__move_tables_to_heap later redirects
// them. The static tables are init data, which is discarded after boot, so the move has to come
// before that.
struct e820_table *e820_table_current = &e820_table_init;
struct e820_table *e820_table_kexec = &e820_table_kexec_init;
struct e820_table *e820_table_raw = &e820_table_raw_init;

// Start of the address window offered to PCI devices. It keeps this initial value until
// e820__choose_pci_gap stores the gap it found.
unsigned long pci_mem_start = 0xaeedbabe;
EXPORT_SYMBOL(pci_mem_start);
// Set once a "mem" size or a "memmap" item has been parsed; e820__check_user_map does nothing
// without it.
bool e820_user_defined;

// Once the tables live on the heap they hold exactly their entries: edits
// that would add one are refused instead of writing past the copy.
static bool e820_tables_moved;
// Entry limits after the move, indexed 0 for the current view, 1 for the kexec view and 2 for the
// raw view.
static u32 heap_capacity[3];

// The table is recognised by comparing its address with the three view pointers, so a table that
// is none of them gets the full static limit even after the move.
static u32 table_capacity(const struct e820_table *t) {
  if (!e820_tables_moved) return E820_MAX_ENTRIES;
  if (t == e820_table_current) return heap_capacity[0];
  if (t == e820_table_kexec) return heap_capacity[1];
  if (t == e820_table_raw) return heap_capacity[2];
  return E820_MAX_ENTRIES;
}

// ---- names ------------------------------------------------------------------

void e820_type_name(u32 type, char *buf, size_t size) {
  // Memory reserved for the kernel's own use prints as "usable", just like plain RAM, so the two
  // cannot be told apart in the printed map.
  switch (type) {
    case E820_TYPE_RAM:
    case E820_TYPE_RESERVED_KERN: scnprintf(buf, size, "usable"); break;
    case E820_TYPE_RESERVED: scnprintf(buf, size, "reserved"); break;
    case E820_TYPE_SOFT_RESERVED: scnprintf(buf, size, "soft reserved"); break;
    case E820_TYPE_ACPI: scnprintf(buf, size, "ACPI data"); break;
    case E820_TYPE_NVS: scnprintf(buf, size, "ACPI NVS"); break;
    case E820_TYPE_UNUSABLE: scnprintf(buf, size, "unusable"); break;
    case E820_TYPE_PMEM:
    case E820_TYPE_PRAM: scnprintf(buf, size, "persistent (type %u)", type); break;
    default: scnprintf(buf, size, "type %u", type); break;
  }
}

static void e820_print_type(u32 type) {
  char name[32];
  e820_type_name(type, name, sizeof(name));
  pr_cont("%s", name);
}

// Returns string constants. The resource tree and the firmware list keep the pointer instead of a
// copy, so the names have to live forever.
const char *e820_resource_name(u32 type) {
  switch (type) {
    case E820_TYPE_RESERVED_KERN:
    case E820_TYPE_RAM: return "System RAM";
    case E820_TYPE_ACPI: return "ACPI Tables";
    case E820_TYPE_NVS: return "ACPI Non-volatile Storage";
    case E820_TYPE_UNUSABLE: return "Unusable memory";
    case E820_TYPE_PRAM: return "Persistent Memory (legacy)";
    case E820_TYPE_PMEM: return "Persistent Memory";
    case E820_TYPE_RESERVED: return "Reserved";
    case E820_TYPE_SOFT_RESERVED: return "Soft Reserved";
    default: return "Unknown E820 type";
  }
}

// Turns an address and size into a resource with an inclusive end: address 0x100000 with size
// 0x1000 ends at 0x100fff. RAM and kernel-reserved RAM both become system RAM; their descriptor
// stays at the default, as does that of unusable memory.
void e820__fill_resource(const struct e820_entry *e, struct resource *res) {
  res->start = (resource_size_t)e->addr;
  res->end = (resource_size_t)(e->addr + e->size - 1);
  res->name = e820_resource_name(e->type);
  res->flags = (e->type == E820_TYPE_RAM || e->type == E820_TYPE_RESERVED_KERN) ? IORESOURCE_SYSTEM_RAM
                                                                                : IORESOURCE_MEM;
  switch (e->type) {
    case E820_TYPE_ACPI: res->desc = IORES_DESC_ACPI_TABLES; break;
    case E820_TYPE_NVS: res->desc = IORES_DESC_ACPI_NV_STORAGE; break;
    case E820_TYPE_PMEM: res->desc = IORES_DESC_PERSISTENT_MEMORY; break;
    case E820_TYPE_PRAM: res->desc = IORES_DESC_PERSISTENT_MEMORY_LEGACY; break;
    case E820_TYPE_RESERVED: res->desc = IORES_DESC_RESERVED; break;
    case E820_TYPE_SOFT_RESERVED: res->desc = IORES_DESC_SOFT_RESERVED; break;
    default: res->desc = IORES_DESC_NONE; break;
  }
}

// ---- printing -----------------------------------------------------------------

void e820__print_table_of(const struct e820_table *table, const char *who) {
  for (u32 i = 0; i < table->nr_entries; i++) {
    const struct e820_entry *e = &table->entries[i];
    pr_info("%s: [mem %#018llx-%#018llx] ", who, (unsigned long long)e->addr,
            (unsigned long long)(e->addr + e->size - 1));
    e820_print_type(e->type);
    pr_cont("\n");
  }
}

void e820__print_map(const char *who) { e820__print_table_of(e820_table_current, who); }

// ---- edits ----------------------------------------------------------------------

void __e820__append_range(struct e820_table *table, u64 start, u64 size, u32 type) {
  // The entry goes to the end with no look at order or overlap, so callers sanitise the table
  // afterwards. When the table is full the range is logged and dropped, and the caller is not
  // told.
  u32 x = table->nr_entries;
  if (x >= table_capacity(table)) {
    pr_err("too many entries; ignoring [mem %#010llx-%#010llx]\n", (unsigned long long)start,
           (unsigned long long)(start + size - 1));
    return;
  }
  table->entries[x].addr = start;
  table->entries[x].size = size;
  table->entries[x].type = type;
  table->nr_entries++;
}

void e820__append_range(u64 start, u64 size, u32 type) {
  __e820__append_range(e820_table_current, start, size, type);
}

// Changes the type of whatever part of [start, start + size) has old_type and returns how many
// bytes changed. Other types inside the range are left alone. An entry can lie inside the range,
// surround it or overlap one side, and each case is handled separately below. New pieces land at
// the end of the table, so it needs sanitising afterwards.
u64 __e820__retype_range(struct e820_table *table, u64 start, u64 size, u32 old_type, u32 new_type) {
  BUG_ON(old_type == new_type);
  u64 updated = 0;
  // Clamps the size so that the end cannot wrap. With start 0x1000 and size ~0, the end becomes ~0
  // instead of 0xfff.
  if (size > ~0ULL - start) size = ~0ULL - start;
  u64 end = start + size;
  printk(KERN_DEBUG "e820: update [mem %#010llx-%#010llx] ", (unsigned long long)start,
         (unsigned long long)(end - 1));
  e820_print_type(old_type);
  pr_cont(" ==> ");
  e820_print_type(new_type);
  pr_cont("\n");
  // The count is read again on each turn, so appended pieces are visited too. They are not changed
  // twice: a retyped piece no longer has old_type, and a leftover tail begins at the end of the
  // range.
  for (u32 i = 0; i < table->nr_entries; i++) {
    struct e820_entry *e = &table->entries[i];
    if (e->type != old_type) continue;
    u64 e_end = e->addr + e->size;
    if (e->addr >= start && e_end <= end) {
      e->type = new_type;
      updated += e->size;
      continue;
    }
    // The entry surrounds the range and becomes three: the old entry shrinks to the head, and the
    // middle and the tail are appended. Retyping [0x2000, 0x3000) inside [0x1000, 0x5000) leaves
    // 0x1000 bytes at 0x1000 and adds [0x2000, 0x3000) and [0x3000, 0x5000). The tail must be
    // appended before the size is cut only in the sense that e_end was saved earlier.
    if (e->addr < start && e_end > end) {
      __e820__append_range(table, start, size, new_type);
      __e820__append_range(table, end, e_end - end, e->type);
      e->size = start - e->addr;
      updated += size;
      continue;
    }
    // Only one side overlaps. For entry [0x1000, 0x5000) and range [0x3000, 0x8000) the shared
    // part is [0x3000, 0x5000): it is appended with the new type, and the entry keeps 0x2000
    // bytes.
    u64 fstart = max(start, e->addr), fend = min(end, e_end);
    if (fstart >= fend) continue;
    __e820__append_range(table, fstart, fend - fstart, new_type);
    updated += fend - fstart;
    e->size -= fend - fstart;
    // When the head of the entry survives, its address stays. Otherwise the front was taken away,
    // and the entry now begins where the range ends.
    if (e->addr < fstart) continue;
    e->addr = fend;
  }
  return updated;
}

u64 e820__retype_range(u64 start, u64 size, u32 old_type, u32 new_type) {
  return __e820__retype_range(e820_table_current, start, size, old_type, new_type);
}

u64 e820__retype_range_kexec(u64 start, u64 size, u32 old_type, u32 new_type) {
  return __e820__retype_range(e820_table_kexec, start, size, old_type, new_type);
}

// Removes a range from the table and returns the number of bytes removed. With check_type false,
// old_type is ignored and entries of every type are cut. The cases mirror those of
// __e820__retype_range, but the cut part is not added back.
u64 __e820__cut_range(struct e820_table *table, u64 start, u64 size, u32 old_type, bool check_type) {
  u64 removed = 0;
  if (size > ~0ULL - start) size = ~0ULL - start;
  u64 end = start + size;
  printk(KERN_DEBUG "e820: remove [mem %#010llx-%#010llx] ", (unsigned long long)start,
         (unsigned long long)(end - 1));
  if (check_type) e820_print_type(old_type);
  pr_cont("\n");
  for (u32 i = 0; i < table->nr_entries; i++) {
    struct e820_entry *e = &table->entries[i];
    if (check_type && e->type != old_type) continue;
    u64 e_end = e->addr + e->size;
    if (e->addr >= start && e_end <= end) {
      removed += e->size;
      // A fully covered entry is blanked rather than taken out, so the indexes of the others stay
      // put during the loop. Its zero size makes the next sanitising pass drop it.
      memset(e, 0, sizeof(*e));
      continue;
    }
    if (e->addr < start && e_end > end) {
      __e820__append_range(table, end, e_end - end, e->type);
      e->size = start - e->addr;
      removed += size;
      continue;
    }
    u64 fstart = max(start, e->addr), fend = min(end, e_end);
    if (fstart >= fend) continue;
    removed += fend - fstart;
    e->size -= fend - fstart;
    if (e->addr < fstart) continue;
    e->addr = fend;
  }
  return removed;
}

u64 e820__cut_range(u64 start, u64 size, u32 old_type, bool check_type) {
  return __e820__cut_range(e820_table_current, start, size, old_type, check_type);
}

// ---- sanitising ----------------------------------------------------------------

namespace {
// One edge of an entry. It counts as the start when addr equals the entry's own address and as the
// end otherwise, which works only for entries that are not empty.
struct change_member {
  const struct e820_entry *entry;
  u64 addr;
};

// Scratch space of the sweep; sanitising runs single-threaded.
struct change_member change_point_list[2 * E820_MAX_ENTRIES];
// Sorting moves these pointers, not the records they point to.
struct change_member *change_point[2 * E820_MAX_ENTRIES];
const struct e820_entry *overlap_list[E820_MAX_ENTRIES];
struct e820_entry new_entries[E820_MAX_ENTRIES];

// Starts come first at equal addresses so that touching ranges merge. For RAM [0, 0x1000) and RAM
// [0x1000, 0x2000), the second range is already active when the first one ends, so the type never
// drops to 0 and a single entry results.
int cpcompare(const void *a, const void *b) {
  const struct change_member *ap = *(const struct change_member *const *)a;
  const struct change_member *bp = *(const struct change_member *const *)b;
  if (ap->addr != bp->addr) return ap->addr > bp->addr ? 1 : -1;
  // At one address a start sorts before an end.
  return (ap->addr != ap->entry->addr) - (bp->addr != bp->entry->addr);
}

// Neighbouring ranges of these types stay separate entries, even when they touch.
bool e820_nomerge(u32 type) { return type == E820_TYPE_PRAM || type == E820_TYPE_SOFT_RESERVED; }
} // namespace

// Rebuilds the table sorted and free of overlaps by sweeping over the start and end of each entry.
// Where ranges overlap, the numerically highest type wins. RAM (1) at [0, 0x9000) with reserved
// (2) at [0x8000, 0xa000) gives RAM [0, 0x8000) and reserved [0x8000, 0xa000). Returns -1 with the
// table untouched if it has fewer than two entries or one whose end wraps.
int e820__sanitize_table(struct e820_table *table) {
  const u32 max_nr = E820_MAX_ENTRIES;
  if (table->nr_entries < 2) return -1;
  BUG_ON(table->nr_entries > max_nr);
  for (u32 i = 0; i < table->nr_entries; i++)
    if (table->entries[i].addr + table->entries[i].size < table->entries[i].addr) return -1;

  u32 chg_nr = 0;
  for (u32 i = 0; i < 2 * table->nr_entries; i++) change_point[i] = &change_point_list[i];
  for (u32 i = 0; i < table->nr_entries; i++) {
    const struct e820_entry *e = &table->entries[i];
    // Both edges of an empty entry would look like starts, and the entry would then stay active to
    // the end of the sweep.
    if (!e->size) continue;
    change_point[chg_nr]->addr = e->addr;
    change_point[chg_nr++]->entry = e;
    change_point[chg_nr]->addr = e->addr + e->size;
    change_point[chg_nr++]->entry = e;
  }
  sort(change_point, chg_nr, sizeof(change_point[0]), cpcompare, nullptr);

  u32 overlap_entries = 0, new_nr = 0, last_type = 0;
  u64 last_addr = 0;
  for (u32 c = 0; c < chg_nr; c++) {
    const struct change_member *cp = change_point[c];
    if (cp->addr == cp->entry->addr) {
      overlap_list[overlap_entries++] = cp->entry;
    } else {
      // The last active entry fills the hole. The order of this list does not matter, since the
      // search below looks through all of it for the highest type.
      for (u32 i = 0; i < overlap_entries; i++) {
        if (overlap_list[i] == cp->entry) {
          overlap_list[i] = overlap_list[--overlap_entries];
          break;
        }
      }
    }
    u32 current_type = 0;
    for (u32 i = 0; i < overlap_entries; i++)
      if (overlap_list[i]->type > current_type) current_type = overlap_list[i]->type;
    // An output entry is closed and a new one opened only where the winning type changes. For the
    // types that must not merge, each edge does so.
    if (current_type != last_type || e820_nomerge(current_type)) {
      if (last_type) {
        new_entries[new_nr].size = cp->addr - last_addr;
        // A piece of zero length does not advance the index, so the next piece overwrites it. This
        // happens when touching ranges of an unmergeable type meet: the second range starts, then
        // the first one ends at the same address.
        if (new_entries[new_nr].size != 0 && ++new_nr >= max_nr) break;
      }
      // Type 0 means that no entry covers this address, so a hole produces no output.
      if (current_type) {
        new_entries[new_nr].addr = cp->addr;
        new_entries[new_nr].type = current_type;
        last_addr = cp->addr;
      }
      last_type = current_type;
    }
  }
  // The result is built aside because the active list points into the table during the sweep.
  // Copying earlier would change entries still in use.
  memcpy(table->entries, new_entries, new_nr * sizeof(new_entries[0]));
  table->nr_entries = new_nr;
  return 0;
}

void e820__sanitize_and_print(void) {
  if (e820__sanitize_table(e820_table_current)) return;
  pr_info("modified physical RAM map:\n");
  e820__print_map("modified");
}

// Entries ahead of a wrapping one have already been appended when this returns -1, so a caller
// that wants all or nothing must clear the table itself. Empty entries are let through; sanitising
// removes them.
int e820__append_firmware_list(struct e820_table *table, const struct e820_entry *entries, u32 nr) {
  for (u32 i = 0; i < nr; i++) {
    u64 start = entries[i].addr, size = entries[i].size, end = start + size - 1;
    // An entry that wraps past the top of the address space ends the list.
    if (start > end && size) return -1;
    __e820__append_range(table, start, size, entries[i].type);
  }
  return 0;
}

// ---- queries -------------------------------------------------------------------

bool __e820__mapped_any(const struct e820_table *table, u64 start, u64 end, u32 type) {
  for (u32 i = 0; i < table->nr_entries; i++) {
    const struct e820_entry *e = &table->entries[i];
    // Type 0 matches any type. Ranges are half-open, so an entry that ends exactly at start does
    // not count as overlapping.
    if (type && e->type != type) continue;
    if (e->addr >= end || e->addr + e->size <= start) continue;
    return true;
  }
  return false;
}

bool e820__mapped_any(u64 start, u64 end, u32 type) {
  return __e820__mapped_any(e820_table_current, start, end, type);
}
EXPORT_SYMBOL(e820__mapped_any);

bool e820__mapped_raw_any(u64 start, u64 end, u32 type) {
  return __e820__mapped_any(e820_table_raw, start, end, type);
}
EXPORT_SYMBOL(e820__mapped_raw_any);

// The entry that completes the coverage of [start, end), walking the table
// in order, or null.
static const struct e820_entry *e820_covering_entry(const struct e820_table *table, u64 start, u64 end,
                                                    u32 type) {
  for (u32 i = 0; i < table->nr_entries; i++) {
    const struct e820_entry *e = &table->entries[i];
    if (type && e->type != type) continue;
    if (e->addr >= end || e->addr + e->size <= start) continue;
    // Coverage grows only from the front, so the table has to be sorted. For [0x2000, 0x4000) over
    // [0x1000, 0x3000) and [0x3000, 0x5000), start moves to 0x3000 and then to 0x5000, and the
    // second entry is returned. With the two in reverse order the result would be null.
    if (e->addr <= start) start = e->addr + e->size;
    if (start >= end) return e;
  }
  return nullptr;
}

bool __e820__covered_by_type(const struct e820_table *table, u64 start, u64 end, u32 type) {
  return e820_covering_entry(table, start, end, type) != nullptr;
}

bool e820__covered_by_type(u64 start, u64 end, u32 type) {
  return __e820__covered_by_type(e820_table_current, start, end, type);
}

// If several entries cover the range together, the type returned is that of the entry that
// completes it. A gap gives -EINVAL.
int e820__covering_type(u64 start, u64 end) {
  const struct e820_entry *e = e820_covering_entry(e820_table_current, start, end, 0);
  return e ? (int)e->type : -EINVAL;
}

// Number of 4 KiB pages below 4 GiB.
#define MAX_ARCH_PFN 0x100000UL

unsigned long __e820__last_ram_pfn(const struct e820_table *table) {
  unsigned long last_pfn = 0;
  for (u32 i = 0; i < table->nr_entries; i++) {
    const struct e820_entry *e = &table->entries[i];
    if (e->type != E820_TYPE_RAM) continue;
    // The end is rounded down, so a partly filled last page is not counted: RAM ending at
    // 0x1ffff800 gives 0x1ffff.
    u64 start_pfn = e->addr >> 12, end_pfn = (e->addr + e->size) >> 12;
    if (start_pfn >= MAX_ARCH_PFN) continue;
    // RAM crossing the limit already gives the largest possible answer, so the search can stop.
    if (end_pfn > MAX_ARCH_PFN) {
      last_pfn = MAX_ARCH_PFN;
      break;
    }
    if (end_pfn > last_pfn) last_pfn = (unsigned long)end_pfn;
  }
  return last_pfn;
}

unsigned long e820__last_ram_pfn(void) {
  unsigned long last_pfn = __e820__last_ram_pfn(e820_table_current);
  pr_info("last_pfn = %#lx max_arch_pfn = %#lx\n", last_pfn, MAX_ARCH_PFN);
  return last_pfn;
}

// ---- building the map ------------------------------------------------------------

#define LOWMEMSIZE 0x9f000ULL
#define HIGH_MEMORY_START 0x100000ULL

const char *e820__build_map_default(void) {
  const char *who = "BIOS-e820";
  u32 nr = min_t<u32>(boot_block.e820_entries, BP_E820_MAX);
  struct e820_table *t = e820_table_current;
  // A firmware list with fewer than two entries is not used. The map is then put together from a
  // plain count of memory above 1 MiB, taking the larger of two reported sizes.
  if (nr < 2 || e820__append_firmware_list(t, boot_block.e820_table, nr) < 0) {
    u64 mem_size;
    if (boot_block.alt_mem_k < boot_block.screen_info.ext_mem_k) {
      mem_size = boot_block.screen_info.ext_mem_k;
      who = "BIOS-88";
    } else {
      mem_size = boot_block.alt_mem_k;
      who = "BIOS-e801";
    }
    // Throws away the entries that were appended before the list turned out to be unusable.
    t->nr_entries = 0;
    __e820__append_range(t, 0, LOWMEMSIZE, E820_TYPE_RAM);
    // The count is in KiB, hence the shift by 10. A value of 0xfc00 (63 MiB) gives RAM from
    // 0x100000 up to 0x4000000.
    __e820__append_range(t, HIGH_MEMORY_START, mem_size << 10, E820_TYPE_RAM);
  }
  e820__sanitize_table(t);
  return who;
}

// The platform table's memory-map operation, by default the boot block.
const char *e820_memory_map_setup(void) { return e820__build_map_default(); }

void __init e820__build_map(void) {
  const char *who = x86_setup_hooks.memory_map_setup ? x86_setup_hooks.memory_map_setup()
                                                     : e820__build_map_default();
  // These copies span a whole static table, while the heap copies hold just their entries. They
  // must therefore run before e820__move_tables_to_heap, as must those in
  // e820__append_setup_data_map.
  memcpy(e820_table_kexec, e820_table_current, sizeof(*e820_table_kexec));
  memcpy(e820_table_raw, e820_table_current, sizeof(*e820_table_raw));
  pr_info("BIOS-provided physical RAM map:\n");
  e820__print_map(who);
}

void __init e820__append_setup_data_map(u64 phys, u32 data_len) {
  struct setup_data *sdata = (struct setup_data *)early_memremap(phys, data_len);
  if (!sdata) {
    pr_warn("e820: failed to memremap setup_data entry\n");
    return;
  }
  // The length is read again from the node, so it is limited to the bytes actually mapped behind
  // the header.
  u32 len = min_t<u32>(sdata->len, data_len - (u32)sizeof(*sdata));
  e820__append_firmware_list(e820_table_current, (const struct e820_entry *)sdata->data,
                             len / (u32)sizeof(struct e820_entry));
  e820__sanitize_table(e820_table_current);
  // Both other views are overwritten with the extended current one, so changes made to them
  // earlier would be lost.
  memcpy(e820_table_kexec, e820_table_current, sizeof(*e820_table_kexec));
  memcpy(e820_table_raw, e820_table_current, sizeof(*e820_table_raw));
  early_memunmap(sdata, data_len);
  pr_info("extended physical RAM map:\n");
  e820__print_map("extended");
}

// Every type-1 node of the boot loader's chain extends the map.
void __init e820__apply_setup_data_chain(void) {
  u64 pa = boot_block.setup_data;
  while (pa) {
    struct setup_data *data = (struct setup_data *)early_memremap(pa, sizeof(*data));
    if (!data) {
      pr_warn("e820: failed to memremap setup_data entry\n");
      return;
    }
    // The fields are copied out because the header cannot be read once it is unmapped, and the
    // call below maps the node again at its full size.
    u64 next = data->next;
    u32 type = data->type, len = data->len;
    early_memunmap(data, sizeof(*data));
    // The length check keeps the 32-bit sum of payload and header from wrapping round to a small
    // mapping.
    if (type == SETUP_E820_EXT && len <= 0xffffffffu - sizeof(*data))
      e820__append_setup_data_map(pa, len + (u32)sizeof(*data));
    pa = next;
  }
}

// Marks the boot loader's chain as kernel-reserved. The allocator and the resource tree still
// treat such memory as RAM; only the type differs.
void __init e820__protect_setup_data(void) {
  u64 pa = boot_block.setup_data;
  if (!pa) return;
  while (pa) {
    struct setup_data *data = (struct setup_data *)early_memremap(pa, sizeof(*data));
    if (!data) {
      pr_warn("e820: failed to memremap setup_data entry\n");
      return;
    }
    // Follows the size of the current mapping, which the unmap at the end of the loop has to be
    // given. It changes when an indirect node is mapped again.
    unsigned long len = sizeof(*data);
    u64 next = data->next;
    u32 type = data->type, dlen = data->len;
    e820__retype_range(pa, sizeof(*data) + (u64)dlen, E820_TYPE_RAM, E820_TYPE_RESERVED_KERN);
    // A PCI node is marked in the current view only and stays plain RAM for a kexec'd kernel.
    if (type != SETUP_PCI)
      e820__retype_range_kexec(pa, sizeof(*data) + (u64)dlen, E820_TYPE_RAM, E820_TYPE_RESERVED_KERN);
    if (type == SETUP_INDIRECT) {
      early_memunmap(data, len);
      // The length comes from outside: a sum past 32 bits cannot be mapped.
      u64 full = sizeof(*data) + (u64)dlen;
      len = full <= ULONG_MAX ? (unsigned long)full : 0;
      data = len ? (struct setup_data *)early_memremap(pa, len) : nullptr;
      if (!data) {
        pr_warn("e820: failed to memremap indirect setup_data\n");
        return;
      }
      // The record is read only if the payload can hold one. A record that itself names an
      // indirect type is not followed.
      if (dlen >= sizeof(struct setup_indirect)) {
        const struct setup_indirect *ind = (const struct setup_indirect *)data->data;
        if (ind->type != SETUP_INDIRECT) {
          e820__retype_range(ind->addr, ind->len, E820_TYPE_RAM, E820_TYPE_RESERVED_KERN);
          e820__retype_range_kexec(ind->addr, ind->len, E820_TYPE_RAM, E820_TYPE_RESERVED_KERN);
        }
      }
    }
    early_memunmap(data, len);
    pa = next;
  }
  // Retyping has split entries and appended the pieces at the end, so both changed views are put
  // in order again.
  e820__sanitize_table(e820_table_current);
  e820__sanitize_table(e820_table_kexec);
  pr_info("extended physical RAM map:\n");
  e820__print_map("reserve setup_data");
}

// ---- "mem" and "memmap" --------------------------------------------------------

int e820__parse_mem(struct e820_table *table, char *p) {
  if (!p) return -EINVAL;
  // This word switches off large pages and sets no memory limit.
  if (!strcmp(p, "nopentium")) {
    cpu_setup_clear_feature(X86_FEATURE_PSE);
    return 0;
  }
  e820_user_defined = true;
  u64 mem_size = memparse(p, &p);
  if (!mem_size) return -EINVAL;
  // Only RAM above the limit is removed; reserved and ACPI ranges there stay. For "mem=512M" RAM
  // is cut from 0x20000000 upwards.
  __e820__cut_range(table, mem_size, ~0ULL - mem_size, E820_TYPE_RAM, true);
  return 0;
}

static int parse_memmap_one(struct e820_table *table, char *p) {
  // Empties the table, so the items that follow describe the whole map. Only the first eight
  // characters are compared.
  if (!strncmp(p, "exactmap", 8)) {
    table->nr_entries = 0;
    e820_user_defined = true;
    return 0;
  }
  char *oldp = p;
  u64 mem_size = memparse(p, &p);
  if (p == oldp) return -EINVAL;
  e820_user_defined = true;
  u64 start_at;
  // The size comes first, then a sign for the type, then the start: "64K$0x1000000" reserves
  // [0x1000000, 0x1010000). A size with no sign after it works as a limit, like "mem".
  switch (*p) {
    case '@': start_at = memparse(p + 1, &p); __e820__append_range(table, start_at, mem_size, E820_TYPE_RAM); break;
    case '#': start_at = memparse(p + 1, &p); __e820__append_range(table, start_at, mem_size, E820_TYPE_ACPI); break;
    case '$': start_at = memparse(p + 1, &p); __e820__append_range(table, start_at, mem_size, E820_TYPE_RESERVED); break;
    case '!': start_at = memparse(p + 1, &p); __e820__append_range(table, start_at, mem_size, E820_TYPE_PRAM); break;
    case '%': {
      u32 from = 0, to = 0;
      start_at = memparse(p + 1, &p);
      // Both types are optional, and 0 counts as not given. "1M%16M-1+2" turns RAM (1) at
      // [0x1000000, 0x1100000) into reserved (2). With only "+" the range is added, with only "-"
      // that type is cut, and with neither everything in the range is cut.
      if (*p == '-') from = (u32)simple_strtoull(p + 1, &p, 0);
      if (*p == '+') to = (u32)simple_strtoull(p + 1, &p, 0);
      // Checked before the edit, so trailing characters leave the table as it was. The other forms
      // change the table first and report the error afterwards.
      if (*p != '\0') return -EINVAL;
      if (from && to) {
        // Retyping a range to its own type changes nothing.
        if (from != to) __e820__retype_range(table, start_at, mem_size, from, to);
      } else if (to) {
        __e820__append_range(table, start_at, mem_size, to);
      } else if (from) {
        __e820__cut_range(table, start_at, mem_size, from, true);
      } else {
        __e820__cut_range(table, start_at, mem_size, 0, false);
      }
      break;
    }
    default: __e820__cut_range(table, mem_size, ~0ULL - mem_size, E820_TYPE_RAM, true); break;
  }
  return *p == '\0' ? 0 : -EINVAL;
}

int e820__parse_memmap(struct e820_table *table, char *str) {
  if (!str) return -EINVAL;
  while (str) {
    char *k = strchr(str, ',');
    // Splits the string in place, so the caller's buffer is changed.
    if (k) *k++ = 0;
    // The result is ignored: a malformed item does not stop the ones after it.
    parse_memmap_one(table, str);
    str = k;
  }
  return 0;
}

static int __init parse_memopt(char *p) { return e820__parse_mem(e820_table_current, p); }
early_param("mem", parse_memopt);

static int __init parse_memmap_opt(char *p) { return e820__parse_memmap(e820_table_current, p); }
early_param("memmap", parse_memmap_opt);

void __init e820__check_user_map(void) {
  if (!e820_user_defined) return;
  // Sanitising fails on fewer than two entries, so a user map that ends up with one range stops
  // the boot here.
  if (e820__sanitize_table(e820_table_current) < 0) panic("Invalid user supplied memory map");
  pr_info("user-defined physical RAM map:\n");
  e820__print_map("user");
}

// ---- the boot allocator -----------------------------------------------------------

void __init e820__feed_boot_allocator(void) {
  // Lets the allocator enlarge its region arrays, as the map may have more ranges than they hold
  // at first.
  memblock_allow_resize();
  for (u32 i = 0; i < e820_table_current->nr_entries; i++) {
    const struct e820_entry *e = &e820_table_current->entries[i];
    u64 end = e->addr + e->size;
    // An entry that ends above 4 GiB is skipped whole, including its part below that limit.
    if (end > 0x100000000ULL) continue;
    // Soft-reserved memory is marked as taken but not added as RAM, because the next check skips
    // it.
    if (e->type == E820_TYPE_SOFT_RESERVED) memblock_reserve((phys_addr_t)e->addr, (phys_addr_t)e->size);
    if (e->type != E820_TYPE_RAM && e->type != E820_TYPE_RESERVED_KERN) continue;
    // The last byte below 4 GiB cannot be expressed as an end: the
    // allocator keeps the range one byte short there.
    memblock_add((phys_addr_t)e->addr, end == 0x100000000ULL ? (phys_addr_t)(e->size - 1) : (phys_addr_t)e->size);
  }
  // Firmware ranges can begin or end inside a page; trimming leaves whole pages. A range ending at
  // 4 GiB, entered one byte short, therefore loses its last page.
  memblock_trim_memory(4096);
  memblock_dump_all();
}

u64 e820__memblock_alloc_reserved(u64 size, u64 align) {
  u64 addr = memblock_phys_alloc((phys_addr_t)size, (phys_addr_t)align);
  if (addr) {
    // Only the kexec view learns of this block: the next kernel will see it as reserved, while the
    // current view still calls it RAM. Returns 0 with nothing changed if the allocation fails.
    e820__retype_range_kexec(addr, size, E820_TYPE_RAM, E820_TYPE_RESERVED);
    pr_info("update e820_table_kexec for e820__memblock_alloc_reserved()\n");
    e820__sanitize_table(e820_table_kexec);
  }
  return addr;
}

// ---- resources ---------------------------------------------------------------------

static struct resource *e820_res;
static u32 e820_res_count;

// Decides which entries enter the resource tree at once. Everything starting below 1 MiB does;
// above that, reserved and persistent ranges wait for e820__insert_deferred_resources.
static bool e820_res_busy_now(u32 type, const struct resource *res) {
  if (res->start < 0x100000) return true;
  switch (type) {
    case E820_TYPE_RESERVED:
    case E820_TYPE_SOFT_RESERVED:
    case E820_TYPE_PRAM:
    case E820_TYPE_PMEM: return false;
    default: return true;
  }
}

void __init e820__reserve_resources(void) {
  u32 n = e820_table_current->nr_entries;
  size_t bytes = sizeof(struct resource) * n;
  struct resource *res = (struct resource *)memblock_alloc(bytes, 64);
  // An empty map asks for zero bytes, so a null result is an error only when something was
  // requested.
  if (!res && bytes) panic("%s: Failed to allocate %zu bytes\n", "e820__reserve_resources", bytes);
  e820_res = res;
  e820_res_count = n;
  for (u32 i = 0; i < n; i++, res++) {
    const struct e820_entry *e = &e820_table_current->entries[i];
    u64 end = e->addr + e->size - 1;
    // The slot stays zeroed, as memblock_alloc returns cleared memory. The deferred step
    // recognises it by its zero end.
    if (end > 0xffffffffULL) continue;
    e820__fill_resource(e, res);
    if (e820_res_busy_now(e->type, res)) {
      res->flags |= IORESOURCE_BUSY;
      insert_resource(&iomem_resource, res);
    }
  }
  // The firmware list is taken from the raw view, so it does not show the user's "mem" and
  // "memmap" changes.
  for (u32 i = 0; i < e820_table_raw->nr_entries; i++) {
    const struct e820_entry *e = &e820_table_raw->entries[i];
    char *name = (char *)e820_resource_name(e->type);
    firmware_map_add_early(e->addr, e->addr + e->size, name);
  }
}

// Step to which the end of RAM is rounded up: 64 KiB below 1 MiB, 1 MiB below 16 MiB, and 64 MiB
// from there on.
static u64 ram_alignment(u64 pos) {
  u64 mb = pos >> 20;
  if (!mb) return 64 * 1024;
  if (mb < 16) return 1024 * 1024;
  return 64 * 1024 * 1024;
}

// Runs once: at the PCI resource survey, or as the late step without PCI.
int e820__insert_deferred_resources(void) {
  static bool inserted;
  if (inserted) return 0;
  inserted = true;
  struct resource *res = e820_res;
  for (u32 i = 0; res && i < e820_res_count; i++, res++) {
    // An entry inserted earlier has a parent and is passed over, and a zero end marks a slot that
    // was never filled.
    if (!res->parent && res->end) {
      res->flags |= IORESOURCE_BUSY;
      resource_insert_expanding(&iomem_resource, res);
    }
  }
  for (u32 i = 0; i < e820_table_current->nr_entries; i++) {
    const struct e820_entry *e = &e820_table_current->entries[i];
    if (e->type != E820_TYPE_RAM) continue;
    u64 start = e->addr + e->size;
    // Claims the space between the end of RAM and the next boundary, so device windows are not
    // placed right behind RAM. RAM ending at 0x1ff00000 gives the buffer 0x1ff00000 to 0x1fffffff.
    // If RAM ends on a boundary, end falls below start and nothing is reserved.
    u64 end = ALIGN_UP(start, ram_alignment(start)) - 1;
    if (end > 0xffffffffULL) end = 0xffffffffULL;
    if (start >= end) continue;
    printk(KERN_DEBUG "e820: reserve RAM buffer [mem %#010llx-%#010llx]\n", (unsigned long long)start,
           (unsigned long long)end);
    reserve_region_with_split(&iomem_resource, (resource_size_t)start, (resource_size_t)end, "RAM buffer");
  }
  return 0;
}
late_initcall(e820__insert_deferred_resources);

// ACPI non-volatile regions are saved across suspend.
static int __init e820__register_nvs_regions(void) {
  for (u32 i = 0; i < e820_table_current->nr_entries; i++) {
    const struct e820_entry *e = &e820_table_current->entries[i];
    if (e->type == E820_TYPE_NVS) acpi_nvs_register(e->addr, e->size);
  }
  return 0;
}
core_initcall(e820__register_nvs_regions);

// ---- the PCI window ------------------------------------------------------------

void e820__find_pci_gap(const struct e820_table *table, unsigned long *gapstart, unsigned long *gapsize) {
  u64 last = 0x100000000ULL;
  unsigned long best_start = 0x10000000, best_size = 0x400000;
  bool found = false;
  // Walks a sorted table from the top down, with last holding the lowest start seen so far. With
  // RAM up to 0x20000000 and a reserved range from 0xfec00000 to 4 GiB, the hole starts at
  // 0x20000000 and is 0xdec00000 long. Space below the first entry is not considered.
  for (int i = (int)table->nr_entries - 1; i >= 0; i--) {
    u64 start = table->entries[i].addr, end = start + table->entries[i].size;
    if (last > end) {
      unsigned long gap = (unsigned long)(last - end);
      // A hole must be at least 4 MiB to count. Of two equally large holes, the lower one wins
      // because it is met later.
      if (gap >= best_size) {
        best_size = gap;
        best_start = (unsigned long)end;
        found = true;
      }
    }
    if (start < last) last = start;
  }
  if (!found) {
    best_start = 0x10000000;
    best_size = 0x400000;
  }
  *gapstart = best_start;
  *gapsize = best_size;
}

void __init e820__choose_pci_gap(void) {
  unsigned long gapstart, gapsize;
  e820__find_pci_gap(e820_table_current, &gapstart, &gapsize);
  pci_mem_start = gapstart;
  pr_info("[mem %#010lx-%#010lx] available for PCI devices\n", gapstart, gapstart + gapsize - 1);
}

// ---- moving the tables -------------------------------------------------------------

static struct e820_table *e820_table_copy(const struct e820_table *t) {
  // Copies the header and the used entries only, which is why the capacity shrinks to the entry
  // count.
  size_t size = __builtin_offsetof(struct e820_table, entries) + sizeof(struct e820_entry) * t->nr_entries;
  struct e820_table *n = (struct e820_table *)kmemdup(t, size, GFP_KERNEL);
  BUG_ON(!n);
  return n;
}

void e820__move_tables_to_heap(void) {
  if (e820_tables_moved) return;
  // The limits are taken before the pointers change, and the flag is set last, so table_capacity
  // does not use them before they are ready. A second call returns early.
  heap_capacity[0] = e820_table_current->nr_entries;
  heap_capacity[1] = e820_table_kexec->nr_entries;
  heap_capacity[2] = e820_table_raw->nr_entries;
  e820_table_current = e820_table_copy(e820_table_current);
  e820_table_kexec = e820_table_copy(e820_table_kexec);
  e820_table_raw = e820_table_copy(e820_table_raw);
  e820_tables_moved = true;
}

// ---- the firmware memory-map list ---------------------------------------------------

static struct firmware_map_entry *firmware_map_head, *firmware_map_tail;

// Takes an exclusive end and stores an inclusive one. The entry comes from the boot allocator and
// is linked at the tail, so the list keeps the order of the calls. The type string is stored as a
// pointer and must outlive the entry.
int firmware_map_add_early(u64 start, u64 end, const char *type) {
  struct firmware_map_entry *e =
      (struct firmware_map_entry *)memblock_alloc(sizeof(*e), alignof(struct firmware_map_entry));
  if (WARN_ON(!e)) return -ENOMEM;
  e->start = start;
  e->end = end - 1;
  e->type = type;
  e->next = nullptr;
  if (firmware_map_tail) firmware_map_tail->next = e;
  else firmware_map_head = e;
  firmware_map_tail = e;
  return 0;
}

// Counts along the list from the head; an index past the last entry gives null.
const struct firmware_map_entry *firmware_map_entry_at(unsigned int n) {
  const struct firmware_map_entry *e = firmware_map_head;
  for (; e && n; n--) e = e->next;
  return e;
}

// The three show functions assume a buffer of 4096 bytes.
ssize_t firmware_map_start_show(const struct firmware_map_entry *e, char *buf) {
  return scnprintf(buf, 4096, "0x%llx\n", (unsigned long long)e->start);
}
ssize_t firmware_map_end_show(const struct firmware_map_entry *e, char *buf) {
  return scnprintf(buf, 4096, "0x%llx\n", (unsigned long long)e->end);
}
ssize_t firmware_map_type_show(const struct firmware_map_entry *e, char *buf) {
  return scnprintf(buf, 4096, "%s\n", e->type);
}

// ---- /sys/kernel/boot_params contents ---------------------------------------------

ssize_t boot_params_version_show(char *buf) { return scnprintf(buf, 4096, "0x%04x\n", boot_block.version); }

ssize_t boot_params_data_read(char *buf, loff_t off, size_t count) {
  // Reading at or past the end returns 0, which a reader takes as end of file. The count is then
  // cut to what remains.
  if (off < 0 || off >= (loff_t)sizeof(boot_block)) return 0;
  count = min(count, (size_t)(sizeof(boot_block) - (size_t)off));
  memcpy(buf, (const char *)&boot_block + off, count);
  return (ssize_t)count;
}

static int get_setup_data_paddr(int nr, u64 *paddr) {
  int i = 0;
  u64 pa = boot_block.setup_data;
  while (pa) {
    // Compared before the node is mapped, so finding node 0 needs no mapping. A negative or too
    // large number runs to the end of the chain and gives -EINVAL.
    if (nr == i) {
      *paddr = pa;
      return 0;
    }
    struct setup_data *data = (struct setup_data *)memremap(pa, sizeof(*data), MEMREMAP_WB);
    if (!data) return -ENOMEM;
    pa = data->next;
    memunmap(data);
    i++;
  }
  return -EINVAL;
}

int boot_params_setup_data_count(void) {
  int n = 0;
  u64 pa = boot_block.setup_data;
  while (pa) {
    struct setup_data *data = (struct setup_data *)memremap(pa, sizeof(*data), MEMREMAP_WB);
    if (!data) return -ENOMEM;
    pa = data->next;
    memunmap(data);
    n++;
  }
  return n;
}

// The node header, and for an indirect node its indirect record, read out.
static int read_setup_node(u64 pa, struct setup_data *hdr, struct setup_indirect *ind, bool *has_ind) {
  struct setup_data *data = (struct setup_data *)memremap(pa, sizeof(*data), MEMREMAP_WB);
  if (!data) return -ENOMEM;
  *hdr = *data;
  memunmap(data);
  *has_ind = false;
  // The first mapping covers the header alone, as the payload length is known only after reading
  // it. A payload too short for a record leaves has_ind false, and the node is then treated as an
  // ordinary one.
  if (hdr->type == SETUP_INDIRECT && hdr->len >= sizeof(*ind)) {
    data = (struct setup_data *)memremap(pa, sizeof(*data) + hdr->len, MEMREMAP_WB);
    if (!data) return -ENOMEM;
    memcpy(ind, data->data, sizeof(*ind));
    memunmap(data);
    *has_ind = true;
  }
  return 0;
}

long boot_params_setup_data_size(int nr) {
  u64 pa;
  int ret = get_setup_data_paddr(nr, &pa);
  if (ret) return ret;
  struct setup_data hdr;
  struct setup_indirect ind;
  bool has_ind;
  ret = read_setup_node(pa, &hdr, &ind, &has_ind);
  if (ret) return ret;
  // Reports the size of the data pointed to, matching what boot_params_setup_data_read returns. A
  // record pointing to another indirect one is not followed, so the node's own length is used.
  if (has_ind && ind.type != SETUP_INDIRECT) return (long)ind.len;
  return (long)hdr.len;
}

// The directory name is the node's decimal position in the chain. For an indirect node the type
// shown is that of its record.
ssize_t boot_params_setup_data_type_show(const char *dirname, char *buf) {
  int nr;
  int ret = kstrtoint(dirname, 10, &nr);
  if (ret) return ret;
  u64 pa;
  ret = get_setup_data_paddr(nr, &pa);
  if (ret) return ret;
  struct setup_data hdr;
  struct setup_indirect ind;
  bool has_ind;
  ret = read_setup_node(pa, &hdr, &ind, &has_ind);
  if (ret) return ret;
  return scnprintf(buf, 4096, "0x%x\n", has_ind ? ind.type : hdr.type);
}

ssize_t boot_params_setup_data_read(int nr, char *buf, loff_t off, size_t count) {
  u64 pa;
  int ret = get_setup_data_paddr(nr, &pa);
  if (ret) return ret;
  struct setup_data hdr;
  struct setup_indirect ind;
  bool has_ind;
  ret = read_setup_node(pa, &hdr, &ind, &has_ind);
  if (ret) return ret;
  u64 paddr, len;
  if (has_ind && ind.type != SETUP_INDIRECT) {
    paddr = ind.addr;
    len = ind.len;
  } else {
    paddr = pa + sizeof(struct setup_data);
    len = hdr.len;
  }
  // An offset equal to the length is allowed and returns 0 bytes below; anything beyond it is an
  // error.
  if (off < 0 || (u64)off > len) return -EINVAL;
  // Written as a subtraction so that offset plus count cannot overflow. With length 100, offset 96
  // and count 16, 4 bytes are copied.
  if (count > len - (u64)off) count = (size_t)(len - (u64)off);
  if (!count) return 0;
  char *p = (char *)memremap(paddr, (size_t)len, MEMREMAP_WB);
  if (!p) return -ENOMEM;
  memcpy(buf, p + off, count);
  memunmap(p);
  return (ssize_t)count;
}

// ---- Simple Boot Flag ---------------------------------------------------------------

// The CMOS index of the flag, from the firmware's boot table (-1: none).
int sbf_port = -1;

#define SBF_RESERVED 0x78
#define SBF_PNPOS 0x01
#define SBF_PARITY 0x80

// Returns 1 if an odd number of bits is set, 0 otherwise.
static int parity8(u8 v) {
  int x = 0;
  for (int i = 0; i < 8; i++, v >>= 1) x ^= v & 1;
  return x;
}

// Reading CMOS takes two steps, index then data. Interrupts stay off in between so that a handler
// on this CPU cannot select another index.
static u8 cmos_read_irqsoff(int idx) {
  unsigned long f = native_save_fl();
  local_irq_disable();
  outb((u8)idx, 0x70);
  u8 v = inb(0x71);
  // Bit 0x200 of the flags is the interrupt flag. Interrupts come back on only if they were on
  // before the call.
  if (f & 0x200) local_irq_enable();
  return v;
}

static void cmos_write_irqsoff(u8 v, int idx) {
  unsigned long f = native_save_fl();
  local_irq_disable();
  outb((u8)idx, 0x70);
  outb(v, 0x71);
  if (f & 0x200) local_irq_enable();
}

static int __init sbf_init(void) {
  if (sbf_port == -1) return 0;
  u8 v = cmos_read_irqsoff(sbf_port);
  // A valid value has odd parity and no reserved bits set. An invalid one only causes a warning;
  // the flag is rewritten either way.
  if ((v & SBF_RESERVED) || !parity8(v))
    printk(KERN_WARNING "Simple Boot Flag value 0x%x read from CMOS RAM was invalid\n", v);
  // Keeps just the lowest bit and then sets the top bit if parity needs it: 0x83 becomes 0x01,
  // which is already odd, and 0x00 becomes 0x80.
  v &= SBF_PNPOS;
  if (!parity8(v)) v |= SBF_PARITY;
  printk(KERN_INFO "Simple Boot Flag at 0x%x set to 0x%x\n", sbf_port, v);
  cmos_write_irqsoff(v, sbf_port);
  return 0;
}
arch_initcall(sbf_init);
