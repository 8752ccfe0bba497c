// /proc/meminfo: memory counters in kB, one row each, then the
// architecture's direct-mapping rows.
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/mmzone.h"
#include "nolvo/percpu.h"
#include "nolvo/proc_fixed.h"
#include "nolvo/seq_file.h"
#include "nolvo/swap.h"
#include "nolvo/vmalloc.h"
#include "nolvo/vmstat.h"
#include "nolvo/x86/set_memory.h"

// Prints the memory report in two steps: counters used more than once or needing correction are
// gathered into locals first, then the rows are written in a fixed order. Page counts go through
// show_kb, which shifts them by PAGE_SHIFT - 10, so with 4 KiB pages 256 pages print as 1024 kB.
// The count is widened before the shift, so a large one does not overflow a 32-bit long. Values
// already in kB or in bytes bypass it.
static void show_kb(struct seq_file *m, const char *name, unsigned long pages) {
  seq_puts(m, name);
  seq_put_decimal_ull_width(m, "", (unsigned long long)pages << (PAGE_SHIFT - 10), 8);
  seq_puts(m, " kB\n");
}

int proc_meminfo_show(struct seq_file *m, void *v) {
  struct sysinfo_mem i;
  si_meminfo(&i);
  unsigned long swap_total, swap_free;
  swap_info_totals(&swap_total, &swap_free);
  unsigned long swap_cached = swap_cache_page_count();
  long cached = (long)global_node_page_state(NR_FILE_PAGES) - (long)swap_cached - (long)i.bufferram;
  // The counters are read at different moments, so the difference can dip below zero: 100 file
  // pages less 60 in swap cache and 45 buffers gives -5. Unclamped, it would print as a huge
  // unsigned number.
  if (cached < 0) cached = 0;
  unsigned long pages[NR_LRU_LISTS];
  // Relies on the node counters from NR_INACTIVE_ANON onward being in the same order as the LRU
  // lists; reordering either enum would mislabel the rows.
  for (int lru = 0; lru < NR_LRU_LISTS; lru++) pages[lru] = global_node_page_state((enum node_stat_item)(NR_INACTIVE_ANON + lru));
  long available = si_mem_available();
  unsigned long slab_reclaimable = global_node_page_state(NR_SLAB_RECLAIMABLE);
  unsigned long slab_unreclaimable = global_node_page_state(NR_SLAB_UNRECLAIMABLE);

  show_kb(m, "MemTotal:       ", i.totalram);
  show_kb(m, "MemFree:        ", i.freeram);
  show_kb(m, "MemAvailable:   ", available < 0 ? 0 : (unsigned long)available);
  show_kb(m, "Buffers:        ", i.bufferram);
  show_kb(m, "Cached:         ", (unsigned long)cached);
  show_kb(m, "SwapCached:     ", swap_cached);
  // The combined rows add the same snapshot values as the split rows below, so the sums match
  // within one report.
  show_kb(m, "Active:         ", pages[LRU_ACTIVE_ANON] + pages[LRU_ACTIVE_FILE]);
  show_kb(m, "Inactive:       ", pages[LRU_INACTIVE_ANON] + pages[LRU_INACTIVE_FILE]);
  show_kb(m, "Active(anon):   ", pages[LRU_ACTIVE_ANON]);
  show_kb(m, "Inactive(anon): ", pages[LRU_INACTIVE_ANON]);
  show_kb(m, "Active(file):   ", pages[LRU_ACTIVE_FILE]);
  show_kb(m, "Inactive(file): ", pages[LRU_INACTIVE_FILE]);
  show_kb(m, "Unevictable:    ", pages[LRU_UNEVICTABLE]);
  show_kb(m, "Mlocked:        ", global_zone_page_state(NR_MLOCK));
  show_kb(m, "HighTotal:      ", i.totalhigh);
  show_kb(m, "HighFree:       ", i.freehigh);
  // Low memory is whatever is not high memory, so the two totals add up to MemTotal.
  show_kb(m, "LowTotal:       ", i.totalram - i.totalhigh);
  show_kb(m, "LowFree:        ", i.freeram - i.freehigh);
  show_kb(m, "SwapTotal:      ", swap_total);
  show_kb(m, "SwapFree:       ", swap_free);
  show_kb(m, "Dirty:          ", global_node_page_state(NR_FILE_DIRTY));
  show_kb(m, "Writeback:      ", global_node_page_state(NR_WRITEBACK));
  show_kb(m, "AnonPages:      ", global_node_page_state(NR_ANON_MAPPED));
  show_kb(m, "Mapped:         ", global_node_page_state(NR_FILE_MAPPED));
  show_kb(m, "Shmem:          ", i.sharedram);
  show_kb(m, "KReclaimable:   ", slab_reclaimable + global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE));
  show_kb(m, "Slab:           ", slab_reclaimable + slab_unreclaimable);
  show_kb(m, "SReclaimable:   ", slab_reclaimable);
  show_kb(m, "SUnreclaim:     ", slab_unreclaimable);
  // This counter is kept in kB, so show_kb would scale it a second time.
  seq_printf(m, "KernelStack:    %8lu kB\n", global_node_page_state(NR_KERNEL_STACK_KB));
  show_kb(m, "PageTables:     ", global_zone_page_state(NR_PAGETABLE));
  // A constant zero, as is VmallocChunk below; the row remains for programs that look it up by
  // name.
  show_kb(m, "NFS_Unstable:   ", 0);
  show_kb(m, "Bounce:         ", global_zone_page_state(NR_BOUNCE));
  show_kb(m, "WritebackTmp:   ", global_node_page_state(NR_WRITEBACK_TEMP));
  show_kb(m, "CommitLimit:    ", commit_limit_pages());
  show_kb(m, "Committed_AS:   ", vm_memory_committed());
  // The area's size is in bytes, hence the shift by 10: 0x8000000 bytes print as 131072 kB.
  seq_printf(m, "VmallocTotal:   %8lu kB\n", (vmalloc_end() - vmalloc_start()) >> 10);
  show_kb(m, "VmallocUsed:    ", vmalloc_nr_pages());
  show_kb(m, "VmallocChunk:   ", 0);
  show_kb(m, "Percpu:         ", cpu_area_pages());
  x86_meminfo_direct_map(m);
  return 0;
}
