// Memory statistics: the zone, node and event counters.
//
// One processor: every update is a plain addition, done with interrupts off
// where an interrupt may race with the caller; there are no per-processor
// differentials to fold.  Every zone or node update also goes to the global
// array of its kind.
#pragma once

#include "nolvo/mmzone.h"
#include "nolvo/spinlock.h"

enum vm_event_item : int {
  PGPGIN,
  PGPGOUT,
  PSWPIN,
  PSWPOUT,
  PGALLOC_DMA,
  PGALLOC_NORMAL,
  PGALLOC_HIGH,
  PGALLOC_MOVABLE,
  ALLOCSTALL_DMA,
  ALLOCSTALL_NORMAL,
  ALLOCSTALL_HIGH,
  ALLOCSTALL_MOVABLE,
  PGSKIP_DMA,
  PGSKIP_NORMAL,
  PGSKIP_HIGH,
  PGSKIP_MOVABLE,
  PGFREE,
  PGACTIVATE,
  PGDEACTIVATE,
  PGLAZYFREE,
  PGFAULT,
  PGMAJFAULT,
  PGLAZYFREED,
  PGREFILL,
  PGREUSE,
  PGSTEAL_KSWAPD,
  PGSTEAL_DIRECT,
  PGSCAN_KSWAPD,
  PGSCAN_DIRECT,
  PGSCAN_DIRECT_THROTTLE,
  PGSCAN_ANON,
  PGSCAN_FILE,
  PGSTEAL_ANON,
  PGSTEAL_FILE,
  PGINODESTEAL,
  SLABS_SCANNED,
  KSWAPD_INODESTEAL,
  KSWAPD_LOW_WMARK_HIT_QUICKLY,
  KSWAPD_HIGH_WMARK_HIT_QUICKLY,
  PAGEOUTRUN,
  PGROTATED,
  DROP_PAGECACHE,
  DROP_SLAB,
  OOM_KILL,
  PGMIGRATE_SUCCESS,
  PGMIGRATE_FAIL,
  THP_MIGRATION_SUCCESS,
  THP_MIGRATION_FAIL,
  THP_MIGRATION_SPLIT,
  COMPACTMIGRATE_SCANNED,
  COMPACTFREE_SCANNED,
  COMPACTISOLATED,
  COMPACTSTALL,
  COMPACTFAIL,
  COMPACTSUCCESS,
  KCOMPACTD_WAKE,
  KCOMPACTD_MIGRATE_SCANNED,
  KCOMPACTD_FREE_SCANNED,
  UNEVICTABLE_PGCULLED,
  UNEVICTABLE_PGSCANNED,
  UNEVICTABLE_PGRESCUED,
  UNEVICTABLE_PGMLOCKED,
  UNEVICTABLE_PGMUNLOCKED,
  UNEVICTABLE_PGCLEARED,
  UNEVICTABLE_PGSTRANDED,
  SWAP_RA,
  SWAP_RA_HIT,
  NR_VM_EVENT_ITEMS
};
static_assert(NR_VM_EVENT_ITEMS == 67);

// Writeback thresholds: computed when read, not stored.
#define NR_VM_WRITEBACK_STAT_ITEMS 2
// The statistics file: zone counters, node counters, the two thresholds,
// then the events.
#define NR_VMSTAT_ITEMS                                                               \
  ((int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NODE_STAT_ITEMS + NR_VM_WRITEBACK_STAT_ITEMS + \
   (int)NR_VM_EVENT_ITEMS)
static_assert(NR_VMSTAT_ITEMS == 118);
extern const char *const vmstat_text[NR_VMSTAT_ITEMS];

extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];

// The event counts of the one processor.
struct vm_event_state {
  unsigned long event[NR_VM_EVENT_ITEMS];
};
extern struct vm_event_state vm_event_states;

// Fills `ret` with every event count (zeroed first, then summed).
void all_vm_events(unsigned long *ret);
// Adds a departed processor's events to this one's (never needed on one).
void vm_events_fold_dead_cpu(int cpu);

static inline void __count_vm_event(enum vm_event_item item) { vm_event_states.event[item]++; }
static inline void __count_vm_events(enum vm_event_item item, long delta) {
  vm_event_states.event[item] += delta;
}
static inline void count_vm_event(enum vm_event_item item) {
  unsigned long flags;
  local_irq_save(flags);
  __count_vm_event(item);
  local_irq_restore(flags);
}
static inline void count_vm_events(enum vm_event_item item, long delta) {
  unsigned long flags;
  local_irq_save(flags);
  __count_vm_events(item, delta);
  local_irq_restore(flags);
}
// The per-zone event of a family ("pgalloc_dma" + zone index ...).
static inline void __count_zid_vm_events(enum vm_event_item base, int zid, long delta) {
  __count_vm_events((enum vm_event_item)(base + zid), delta);
}

// ---- zone counters -------------------------------------------------------------

static inline void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta) {
  atomic_long_add(delta, &zone->vm_stat[item]);
  atomic_long_add(delta, &vm_zone_stat[item]);
}
static inline void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta) {
  unsigned long flags;
  local_irq_save(flags);
  __mod_zone_page_state(zone, item, delta);
  local_irq_restore(flags);
}
static inline void __inc_zone_page_state(struct page *page, enum zone_stat_item item) {
  __mod_zone_page_state(page_zone(page), item, 1);
}
static inline void __dec_zone_page_state(struct page *page, enum zone_stat_item item) {
  __mod_zone_page_state(page_zone(page), item, -1);
}
static inline void inc_zone_page_state(struct page *page, enum zone_stat_item item) {
  mod_zone_page_state(page_zone(page), item, 1);
}
static inline void dec_zone_page_state(struct page *page, enum zone_stat_item item) {
  mod_zone_page_state(page_zone(page), item, -1);
}
static inline void __mod_zone_freepage_state(struct zone *zone, long nr_pages, int migratetype) {
  (void)migratetype;
  __mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
}

// A counter read never goes below zero (a racing decrement may lead it).
static inline unsigned long zone_page_state(const struct zone *zone, enum zone_stat_item item) {
  long x = atomic_long_read(&zone->vm_stat[item]);
  return x < 0 ? 0 : (unsigned long)x;
}
// The exact count: equal to the plain one on this single-processor build.
static inline unsigned long zone_page_state_snapshot(const struct zone *zone,
                                                     enum zone_stat_item item) {
  return zone_page_state(zone, item);
}
static inline unsigned long global_zone_page_state(enum zone_stat_item item) {
  long x = atomic_long_read(&vm_zone_stat[item]);
  return x < 0 ? 0 : (unsigned long)x;
}

// ---- node counters ---------------------------------------------------------------

static inline void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item,
                                         long delta) {
  atomic_long_add(delta, &pgdat->vm_stat[item]);
  atomic_long_add(delta, &vm_node_stat[item]);
}
static inline void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item,
                                       long delta) {
  unsigned long flags;
  local_irq_save(flags);
  __mod_node_page_state(pgdat, item, delta);
  local_irq_restore(flags);
}
static inline unsigned long node_page_state(const struct pglist_data *pgdat,
                                            enum node_stat_item item) {
  long x = atomic_long_read(&pgdat->vm_stat[item]);
  return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long global_node_page_state(enum node_stat_item item) {
  long x = atomic_long_read(&vm_node_stat[item]);
  return x < 0 ? 0 : (unsigned long)x;
}

// Free pages of the whole system.
static inline unsigned long nr_free_pages(void) { return global_zone_page_state(NR_FREE_PAGES); }
