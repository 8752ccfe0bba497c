// Cache dropping: /proc/sys/vm/drop_caches throws away clean cached data.
// 1 drops the clean, unmapped pages of every file's page cache, 2 asks
// every shrinker to free what it can, 3 does both; bit 4 silences the log
// line from then on.
#include "nolvo/drop_caches.h"

#include "nolvo/fs.h"
#include "nolvo/fs_super.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/sysctl.h"
#include "nolvo/vmscan.h"
#include "nolvo/vmstat.h"

int drop_caches_value;
int drop_caches_quiet;

void drop_pagecache_of_sb(struct super_block *sb, void *unused) {
  (void)unused;
  // Pages still waiting in the batches are held by them: let them go first.
  lru_drain_all_batches();
  struct inode *inode, *toput = nullptr;
  list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
    if ((inode->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE | ISTATE_NEW)) || !inode->i_mapping ||
        inode->i_mapping->nr_cached_pages == 0)
      continue;
    // Pinned by its reference, the inode stays on the list while its cache is dropped.
    inode_ref_get(inode);
    if (toput) iput(toput);
    invalidate_mapping_pages(inode->i_mapping, 0, ~0UL);
    _cond_resched();
    toput = inode;
  }
  if (toput) iput(toput);
}

void drop_caches_apply(int value) {
  if (value & 1) {
    for_each_superblock(drop_pagecache_of_sb, nullptr);
    count_vm_event(DROP_PAGECACHE);
  }
  if (value & 2) {
    shrink_slab_all_nodes();
    count_vm_event(DROP_SLAB);
  }
}

static int drop_caches_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  int err = proc_dointvec_minmax(entry, write, buffer, lenp, ppos);
  if (err || !write) return err;
  int v = drop_caches_value;
  drop_caches_apply(v);
  if (!drop_caches_quiet) pr_info("%s (%d): drop_caches: %d\n", current_task->comm, current_task->process_id, v);
  drop_caches_quiet |= v & 4;
  return 0;
}

static const int drop_caches_max = 4;

static struct sysctl_table drop_caches_table[] = {
    {.name = "drop_caches", .data = &drop_caches_value, .maxlen = sizeof(int), .mode = 0200,
     .handler = drop_caches_handler, .extra1 = SYSCTL_ONE, .extra2 = (void *)&drop_caches_max},
    {},
};

static int __init drop_caches_init(void) {
  register_sysctl("vm", drop_caches_table);
  return 0;
}
device_initcall(drop_caches_init);
