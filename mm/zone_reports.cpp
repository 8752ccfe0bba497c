// The zone reports under /proc and debugfs: "zoneinfo" (every zone's
// counters, watermarks, protection and page set), "buddyinfo" (free blocks
// per order), "pagetypeinfo" (free blocks per migrate type and order, page
// blocks per type), and the fragmentation files "extfrag/unusable_index"
// and "extfrag/extfrag_index".
#include "nolvo/compaction.h"
#include "nolvo/debugfs.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/list.h"
#include "nolvo/mm_types.h"
#include "nolvo/mmzone.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/vmstat.h"
#include "internal.h"

namespace {

constexpr unsigned long FREE_COUNT_LIMIT = 100000;  // free-list walks stop counting here

// The node's first populated zone carries the node's counters.
struct zone *first_populated(struct pglist_data *pgdat) {
  // Null when no zone has pages; zoneinfo_zone then matches no zone and leaves out the node
  // counters.
  for (int i = 0; i < MAX_NR_ZONES; i++)
    if (populated_zone(&pgdat->node_zones[i])) return &pgdat->node_zones[i];
  return nullptr;
}

void zoneinfo_zone(struct seq_file *m, struct pglist_data *pgdat, struct zone *zone) {
  seq_printf(m, "Node %d, zone %8s", pgdat->node_id, zone->name);
  if (zone == first_populated(pgdat)) {
    seq_puts(m, "\n  per-node stats");
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
      seq_printf(m, "\n      %-12s %lu", vmstat_text[NR_VM_ZONE_STAT_ITEMS + i],
                 node_page_state(pgdat, (enum node_stat_item)i));
  }
  seq_printf(m,
             "\n  pages free     %lu\n        min      %lu\n        low      %lu\n        high     %lu\n"
             "        spanned  %lu\n        present  %lu\n        managed  %lu",
             zone_page_state(zone, NR_FREE_PAGES), min_wmark_pages(zone), low_wmark_pages(zone),
             high_wmark_pages(zone), zone->spanned_pages, zone->present_count, zone_managed_pages(zone));
  // Index i is the reserve held against allocations that could have used zone i. The first value
  // is printed apart so that the commas fall only between values.
  seq_printf(m, "\n        protection: (%ld", zone->lowmem_reserve[0]);
  for (int i = 1; i < MAX_NR_ZONES; i++) seq_printf(m, ", %ld", zone->lowmem_reserve[i]);
  seq_putc(m, ')');
  // An empty zone still shows its sizes, watermarks and protection, but ends here. The pieces
  // above begin with a newline and leave their last line open, so this path has to close it.
  if (!populated_zone(zone)) {
    seq_putc(m, '\n');
    return;
  }
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
    seq_printf(m, "\n      %-12s %lu", vmstat_text[i], zone_page_state(zone, (enum zone_stat_item)i));
  seq_puts(m, "\n  pagesets");
  // The page set pointer may be null, in which case count, high and batch print as 0.
  const struct per_cpu_pages *pcp = zone->cpu_pages;
  seq_printf(m, "\n    cpu: %i\n              count: %i\n              high:  %i\n              batch: %i", 0,
             pcp ? pcp->count : 0, pcp ? pcp->high : 0, pcp ? pcp->batch : 0);
  // The flag turns to 1 at the sixteenth reclaim failure: 15 prints 0, 16 prints 1.
  seq_printf(m, "\n  node_unreclaimable:  %u\n  start_pfn:           %lu", pgdat->reclaim_failures >= 16 ? 1u : 0u,
             zone->start_pfn);
  seq_putc(m, '\n');
}

int zoneinfo_show(struct seq_file *m, void *) {
  struct pglist_data *pgdat = NODE_DATA(0);
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    unsigned long flags;
    // Interrupts are off for one zone at a time, which keeps handlers from changing its counters
    // halfway through, and come back on between zones to keep each pause short.
    local_irq_save(flags);
    zoneinfo_zone(m, pgdat, &pgdat->node_zones[i]);
    local_irq_restore(flags);
  }
  return 0;
}

// One line per populated zone, read with interrupts off: "Node N, zone NAME "
// and then what cell(zone, order) prints for each order.
template <typename Cell> void per_order_lines(struct seq_file *m, Cell cell) {
  struct pglist_data *pgdat = NODE_DATA(0);
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    if (!populated_zone(zone)) continue;
    unsigned long flags;
    local_irq_save(flags);
    seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
    // cell runs with interrupts off, so it must not sleep.
    for (unsigned int o = 0; o < MAX_ORDER; o++) cell(zone, o);
    seq_putc(m, '\n');
    local_irq_restore(flags);
  }
}

int buddyinfo_show(struct seq_file *m, void *) {
  per_order_lines(m, [m](struct zone *zone, unsigned int o) {
    // Counts blocks, not pages: 3 at order 2 stand for 12 free pages.
    seq_printf(m, "%6lu ", zone->free_area[o].free_blocks);
  });
  return 0;
}

int pagetypeinfo_show(struct seq_file *m, void *) {
  struct pglist_data *pgdat = NODE_DATA(0);
  seq_printf(m, "Page block order: %d\n", pageblock_order);
  seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
  seq_putc(m, '\n');
  // The 43 columns and a space match the row prefix below: "Node %4d, zone %8s, type %12s " is 44
  // characters wide as long as no field overflows, so the orders line up in columns of seven.
  seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
  for (unsigned int o = 0; o < MAX_ORDER; o++) seq_printf(m, "%6d ", o);
  seq_putc(m, '\n');
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    if (!populated_zone(zone)) continue;
    for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
      seq_printf(m, "Node %4d, zone %8s, type %12s ", pgdat->node_id, zone->name, migratetype_names[mt]);
      for (unsigned int o = 0; o < MAX_ORDER; o++) {
        unsigned long flags;
        // Interrupts are off for a single list, so the list cannot change under the walk, but the
        // figures in a row come from different moments.
        local_irq_save(flags);
        unsigned long n = 0;
        const struct list_head *head = &zone->free_area[o].free_list[mt];
        // free_blocks has no split by migrate type, so the list itself is counted. An empty list
        // points back to its head and gives 0.
        for (const struct list_head *p = head->next; p != head && n < FREE_COUNT_LIMIT; p = p->next) n++;
        local_irq_restore(flags);
        // The walk stops at the limit, so ">100000" means at least 100000, and a list of exactly
        // that length gets the sign too.
        seq_printf(m, "%s%6lu ", n >= FREE_COUNT_LIMIT ? ">" : "", n);
        // Has to come after local_irq_restore, since it may switch to another task.
        _cond_resched();
      }
      seq_putc(m, '\n');
    }
  }
  seq_printf(m, "\n%-23s", "Number of blocks type ");
  for (int mt = 0; mt < MIGRATE_TYPES; mt++) seq_printf(m, "%12s ", migratetype_names[mt]);
  seq_putc(m, '\n');
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    if (!populated_zone(zone)) continue;
    unsigned long count[MIGRATE_TYPES] = {};
    // Looks at one page per block and lets it speak for the whole block. With 512-page blocks, a
    // zone spanning 1200 pages from pfn 0 is sampled at 0, 512 and 1024, so the partial last block
    // counts as one.
    for (unsigned long pfn = zone->start_pfn; pfn < zone_end_pfn(zone); pfn += pageblock_nr_pages) {
      // The span may contain holes; pfn_to_page is used only once the pfn is known to be valid.
      if (!pfn_valid(pfn)) continue;
      struct page *page = pfn_to_page(pfn);
      // A page inside the span can belong to another zone, and its block must not be counted here.
      if (page_zone(page) != zone) continue;
      int mt = get_pageblock_migratetype(page);
      if (mt >= 0 && mt < MIGRATE_TYPES) count[mt]++;
    }
    seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
    for (int mt = 0; mt < MIGRATE_TYPES; mt++) seq_printf(m, "%12lu ", count[mt]);
    seq_putc(m, '\n');
  }
  return 0;
}

// Per populated zone and order: the unusable free-space index, or the fragmentation index (x 1000).
template <bool fragmentation> int index_show(struct seq_file *m, void *) {
  // The template argument picks the index at compile time, so both files share the line layout and
  // number format. For the unusable index, a zone without free pages prints 1.000 and
  // unusable_share is not called.
  per_order_lines(m, [m](struct zone *zone, unsigned int o) {
    struct free_block_summary s;
    summarize_free_blocks(zone, o, &s);
    int index;
    if (fragmentation)
      index = frag_index(o, &s);
    else
      index = s.free_page_total ? (int)unusable_share(&s, o, 1000) : 1000;
    // The sign is printed by hand because -500 / 1000 is 0 and would lose it: -500 comes out as
    // "-0.500", 250 as "0.250".
    if (index < 0)
      seq_printf(m, "-%d.%03d ", -index / 1000, -index % 1000);
    else
      seq_printf(m, "%d.%03d ", index / 1000, index % 1000);
  });
  return 0;
}

// single_open ties the chosen index_show to this open file, and single_release in the tables below
// is its counterpart; the two must stay paired.
int unusable_open(struct inode *inode, struct file *file) { return single_open(file, index_show<false>, nullptr); }
int extfrag_open(struct inode *inode, struct file *file) { return single_open(file, index_show<true>, nullptr); }

const struct file_ops unusable_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = unusable_open, .release = single_release};
const struct file_ops extfrag_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = extfrag_open, .release = single_release};

int __init zone_reports_init(void) {
  proc_create_single_data("zoneinfo", 0444, nullptr, zoneinfo_show, nullptr);
  proc_create_single_data("buddyinfo", 0444, nullptr, buddyinfo_show, nullptr);
  // Readable by the owner alone, unlike the other reports, which anyone may read as far as their
  // file modes go.
  proc_create_single_data("pagetypeinfo", 0400, nullptr, pagetypeinfo_show, nullptr);
  // The directory must exist first, as its dentry is the parent of both index files.
  struct dentry *dir = debugfs_create_dir("extfrag", nullptr);
  debugfs_create_file("unusable_index", 0444, dir, nullptr, &unusable_fops);
  debugfs_create_file("extfrag_index", 0444, dir, nullptr, &extfrag_fops);
  return 0;
}

}  // namespace

fs_initcall(zone_reports_init);
