// /proc/vmstat: every zone, node and event counter under its name, in the
// fixed order user programs parse, from one snapshot per read.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/vmstat.h"
#include "nolvo/writeback.h"

namespace {

// Positions of the two thresholds and of the first event.
constexpr int DIRTY_THRESHOLD_AT = (int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NODE_STAT_ITEMS;
// With the 12 zone and 37 node names in vmstat_text, the thresholds sit at 49 and 50 and the
// events start at 51.
constexpr int EVENTS_AT = DIRTY_THRESHOLD_AT + 2;
static_assert(EVENTS_AT + NR_VM_EVENT_ITEMS == NR_VMSTAT_ITEMS);

void *vmstat_start(struct seq_file *m, loff_t *pos) {
  if (*pos >= NR_VMSTAT_ITEMS) return nullptr;
  unsigned long *v = (unsigned long *)kmalloc(NR_VMSTAT_ITEMS * sizeof(unsigned long), GFP_KERNEL);
  // Stored before the check, so a failed allocation leaves null here for vmstat_stop.
  m->private_data = v;
  if (!v) return ERR_PTR(-ENOMEM);
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) v[i] = (unsigned long)global_zone_page_state((enum zone_stat_item)i);
  for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
    v[NR_VM_ZONE_STAT_ITEMS + i] = (unsigned long)global_node_page_state((enum node_stat_item)i);
  // The background threshold is the first argument but the second slot, as in vmstat_text.
  global_dirty_thresholds(&v[DIRTY_THRESHOLD_AT + 1], &v[DIRTY_THRESHOLD_AT]);
  all_vm_events(v + EVENTS_AT);
  // Counted in sectors, shown in kilobytes.
  v[EVENTS_AT + PGPGIN] /= 2;
  // Halves the copy, not the live counter; 7 sectors show as 3.
  v[EVENTS_AT + PGPGOUT] /= 2;
  return v + *pos;
}

void *vmstat_next(struct seq_file *m, void *arg, loff_t *pos) {
  (void)arg;
  (*pos)++;
  // The position has already moved, so a later vmstat_start also sees the end.
  if (*pos >= NR_VMSTAT_ITEMS) return nullptr;
  return (unsigned long *)m->private_data + *pos;
}

int vmstat_show(struct seq_file *m, void *arg) {
  unsigned long *v = (unsigned long *)arg;
  // The distance from the snapshot's start is the name index: v + 49 gives "nr_dirty_threshold".
  long i = v - (unsigned long *)m->private_data;
  seq_puts(m, vmstat_text[i]);
  seq_put_decimal_ull(m, " ", *v);
  seq_puts(m, "\n");
  // This line has no slot in the table, so it rides on the last item.
  if (i == NR_VMSTAT_ITEMS - 1) seq_puts(m, "nr_unstable 0\n");
  return 0;
}

void vmstat_stop(struct seq_file *m, void *arg) {
  (void)arg;
  // vmstat_start returns past the end without touching private_data; the null set below keeps the
  // next stop from freeing this snapshot twice.
  kfree(m->private_data);
  m->private_data = nullptr;
}

const struct seq_ops vmstat_ops = {
    .start = vmstat_start,
    .stop = vmstat_stop,
    .next = vmstat_next,
    .show = vmstat_show,
};

int __init vmstat_file_init(void) {
  proc_create_seq_private("vmstat", 0444, nullptr, &vmstat_ops, 0, nullptr);
  return 0;
}

} // namespace

fs_initcall(vmstat_file_init);
