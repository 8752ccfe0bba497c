// Memory statistics: the global zone, node and event counters, their names
// in the order of the statistics file, and the node and zone iterators of
// this single-node build.
#include "nolvo/kernel.h"
#include "nolvo/vmstat.h"

// Keeps the running memory statistics in global arrays indexed by item number, and supplies the
// steps for walking nodes, zones and zone lists. The names in vmstat_text run in the order zone
// items, node items, two dirty thresholds, events, so a reader that lays out its values the same
// way can use one index for both value and name. A node walk starts at contig_page_data and ends
// after one step.
atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
struct vm_event_state vm_event_states;

// Index = position in the statistics file.
const char *const vmstat_text[NR_VMSTAT_ITEMS] = {
    // Zone counters.
    "nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
    "nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock",
    "nr_page_table_pages", "nr_bounce", "nr_zspages", "nr_free_cma",
    // Node counters.
    "nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file", "nr_unevictable",
    "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon", "nr_isolated_file",
    "workingset_nodes", "workingset_refault_anon", "workingset_refault_file",
    "workingset_activate_anon", "workingset_activate_file", "workingset_restore_anon",
    "workingset_restore_file", "workingset_nodereclaim", "nr_anon_pages", "nr_mapped",
    "nr_file_pages", "nr_dirty", "nr_writeback", "nr_writeback_temp", "nr_shmem",
    "nr_shmem_hugepages", "nr_shmem_pmdmapped", "nr_file_hugepages", "nr_file_pmdmapped",
    "nr_anon_transparent_hugepages", "nr_vmscan_write", "nr_vmscan_immediate_reclaim",
    "nr_dirtied", "nr_written", "nr_kernel_misc_reclaimable", "nr_foll_pin_acquired",
    "nr_foll_pin_released", "nr_kernel_stack",
    // Writeback thresholds.
    "nr_dirty_threshold", "nr_dirty_background_threshold",
    // Events.
    "pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_dma", "pgalloc_normal", "pgalloc_high",
    "pgalloc_movable", "allocstall_dma", "allocstall_normal", "allocstall_high",
    "allocstall_movable", "pgskip_dma", "pgskip_normal", "pgskip_high", "pgskip_movable",
    "pgfree", "pgactivate", "pgdeactivate", "pglazyfree", "pgfault", "pgmajfault",
    "pglazyfreed", "pgrefill", "pgreuse", "pgsteal_kswapd", "pgsteal_direct", "pgscan_kswapd",
    "pgscan_direct", "pgscan_direct_throttle", "pgscan_anon", "pgscan_file", "pgsteal_anon",
    "pgsteal_file", "pginodesteal", "slabs_scanned", "kswapd_inodesteal",
    "kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly", "pageoutrun", "pgrotated",
    "drop_pagecache", "drop_slab", "oom_kill", "pgmigrate_success", "pgmigrate_fail",
    "thp_migration_success", "thp_migration_fail", "thp_migration_split",
    "compact_migrate_scanned", "compact_free_scanned", "compact_isolated", "compact_stall",
    "compact_fail", "compact_success", "compact_daemon_wake", "compact_daemon_migrate_scanned",
    "compact_daemon_free_scanned", "unevictable_pgs_culled", "unevictable_pgs_scanned",
    "unevictable_pgs_rescued", "unevictable_pgs_mlocked", "unevictable_pgs_munlocked",
    "unevictable_pgs_cleared", "unevictable_pgs_stranded", "swap_ra", "swap_ra_hit",
};

// Overwrites ret, which needs room for NR_VM_EVENT_ITEMS values.
void all_vm_events(unsigned long *ret) {
  // The loop adds into ret, so it must start from zero: vmstat_start passes kmalloc memory that
  // nothing has cleared.
  memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
  // One processor: its copy is the sum.
  for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) ret[i] += vm_event_states.event[i];
}

void vm_events_fold_dead_cpu(int cpu) {
  // Only processor 0 exists; it never goes away.
  (void)cpu;
}

struct pglist_data *first_online_node(void) { return &contig_page_data; }
struct pglist_data *next_online_node(struct pglist_data *pgdat) {
  (void)pgdat;
  return nullptr;
}

struct zone *zone_next(struct zone *zone) {
  // A zone whose zone_node is null is taken to belong to contig_page_data.
  struct pglist_data *pgdat = zone->zone_node ? zone->zone_node : &contig_page_data;
  // Compares addresses, so zone must point into this node's node_zones array, not at a copy.
  // Unpopulated zones are returned too. With four zones, index 2 leads to index 3, and index 3 to
  // null.
  if (zone < pgdat->node_zones + MAX_NR_ZONES - 1) return zone + 1;
  return nullptr;
}

// One node: the mask is not consulted.
struct zoneref *zonelist_next_zone_at_or_below(struct zoneref *z, int highest_zoneidx,
                                               const unsigned long *nodemask) {
  (void)nodemask;
  while (z->zone && z->zone_idx > highest_zoneidx) z++;
  // The entry with a null zone stops the loop, so the end of the list shows as z->zone being null,
  // not as a null z. An entry that already fits is returned itself, so a caller moving on must
  // pass z + 1. With a limit of 1, entries of index 2, 1, 0 give the second.
  return z;
}
