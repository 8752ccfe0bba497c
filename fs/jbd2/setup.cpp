// Start-up of the journal: the record caches, the block-copy caches made
// per block size by the first load of such a journal, the proc directory
// "fs/jbd2" and each journal's "info" statistics file.
#include "jbd2_internal.h"

#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"

// Sets up the memory caches and proc entries that journals share. jbd2_journal_setup runs once as
// an initcall, fills these pointers from a table and undoes everything if one cache fails.
// Block-copy caches are instead made on demand under a mutex and looked up later without it. Each
// journal then hangs its directory under the common proc root, and reading its file prints
// averages from a locked copy of the counters.
struct kmem_cache *jbd2_revoke_record_cache;
struct kmem_cache *jbd2_revoke_table_cache;
struct kmem_cache *jbd2_journal_head_cache;
struct kmem_cache *jbd2_handle_cache;
struct kmem_cache *jbd2_inode_cache;
struct kmem_cache *jbd2_transaction_cache;

// Stays null if the directory could not be made; jbd2_stats_proc_init then does nothing.
static struct proc_dir_entry *jbd2_proc_root;

// ---- block-copy caches ---------------------------------------------------------------------------

static const char *const copy_cache_names[8] = {"jbd2_1k",  "jbd2_2k",  "jbd2_4k",  "jbd2_8k",
                                                "jbd2_16k", "jbd2_32k", "jbd2_64k", "jbd2_128k"};
// Shared by journals whose block sizes round to the same power of two. A slot once filled is not
// emptied here.
static struct kmem_cache *copy_caches[8];
static DEFINE_MUTEX(copy_cache_mutex);

// k = ceil(log2 size) - 10, at least 0.
static int copy_cache_index(int size) {
  // 1024 gives 0, 4096 gives 2, and 5000 rounds up to 3, the 8K cache.
  int k = 0;
  while ((1 << (k + 10)) < size) k++;
  return k;
}

// Takes no mutex, so jbd2_copy_cache_create must have succeeded for this size first. Null means
// too large a size or an empty slot, as can be the case for 4096, for which no cache is made.
struct kmem_cache *jbd2_copy_cache(int size) {
  int k = copy_cache_index(size);
  return k < 8 ? copy_caches[k] : nullptr;
}

int jbd2_copy_cache_create(int size) {
  if (size == 4096) return 0;
  int k = copy_cache_index(size);
  if (k > 7) return -EINVAL;
  mutex_lock(&copy_cache_mutex);
  // Checked under the mutex so that two journals loading at once create one cache. After a failure
  // the slot is still null and the next load tries again.
  if (!copy_caches[k]) {
    unsigned int bytes = 1u << (k + 10);
    // The alignment equals the object size, so each copy starts on a multiple of its own size.
    copy_caches[k] = kmem_cache_create(copy_cache_names[k], bytes, bytes, 0, nullptr);
  }
  struct kmem_cache *c = copy_caches[k];
  mutex_unlock(&copy_cache_mutex);
  if (!c) {
    printk(KERN_EMERG "JBD2: no memory for jbd2_slab cache\n");
    return -ENOMEM;
  }
  return 0;
}

// ---- statistics ----------------------------------------------------------------------------------

static u32 ticks_to_ms(u32 ticks) { return ticks * 10; }

static int jbd2_info_show(struct seq_file *m, void *) {
  journal_t *journal = (journal_t *)m->private_data;
  // The file has a single record; any later index prints nothing.
  if (m->index != 0) return 0;
  struct jbd2_stats s;
  spin_lock(&journal->j_stats_guard);
  // Copied under the lock so that the counters belong together and the formatting runs without
  // holding a spinlock.
  s = journal->j_run_stats;
  spin_unlock(&journal->j_stats_guard);
  seq_printf(m, "%lu transactions (%lu requested), each up to %u blocks\n", (unsigned long)s.ts_tid,
             (unsigned long)s.ts_requested, (unsigned)journal->j_max_tx_blocks);
  // The tid field serves as the transaction count and the divisor below, so zero has to stop here.
  if (!s.ts_tid) return 0;
  u32 n = s.ts_tid;
  // The division comes before the conversion and drops part ticks: 70 ticks over 20 transactions
  // give 3 ticks, shown as 30 ms rather than 35.
  seq_printf(m, "average: \n  %ums waiting for transaction\n", ticks_to_ms(s.rs_wait / n));
  // Needs its own zero check, as transactions may have run without any being requested.
  seq_printf(m, "  %ums request delay\n", s.ts_requested ? ticks_to_ms(s.rs_request_delay / s.ts_requested) : 0);
  seq_printf(m, "  %ums running transaction\n", ticks_to_ms(s.rs_running / n));
  seq_printf(m, "  %ums transaction was being locked\n", ticks_to_ms(s.rs_locked / n));
  seq_printf(m, "  %ums flushing data (in ordered mode)\n", ticks_to_ms(s.rs_flushing / n));
  seq_printf(m, "  %ums logging transaction\n", ticks_to_ms(s.rs_logging / n));
  seq_printf(m, "  %lluus average transaction commit time\n", (unsigned long long)(journal->j_avg_commit_ns / 1000));
  seq_printf(m, "  %lu handles per transaction\n", (unsigned long)(s.rs_handle_count / n));
  seq_printf(m, "  %lu blocks per transaction\n", (unsigned long)(s.rs_blocks / n));
  seq_printf(m, "  %lu logged blocks per transaction\n", (unsigned long)(s.rs_blocks_logged / n));
  return 0;
}

void jbd2_stats_proc_init(journal_t *journal) {
  if (!jbd2_proc_root) return;
  journal->j_proc_dir = proc_mkdir(journal->j_dev_name, jbd2_proc_root);
  if (journal->j_proc_dir) proc_create_single_data("info", 0444, journal->j_proc_dir, jbd2_info_show, journal);
}

void jbd2_stats_proc_exit(journal_t *journal) {
  if (!journal->j_proc_dir) return;
  // The file goes before its directory, which must be empty when removed.
  remove_proc_entry("info", journal->j_proc_dir);
  remove_proc_entry(journal->j_dev_name, jbd2_proc_root);
  // Makes a second call return at once.
  journal->j_proc_dir = nullptr;
}

// ---- ordered-data records of the filesystem's inodes --------------------------------------------

struct jbd2_inode *jbd2_alloc_inode(gfp_t gfp) { return (struct jbd2_inode *)kmem_cache_zalloc(jbd2_inode_cache, gfp); }

void jbd2_free_inode(struct jbd2_inode *jinode) {
  if (jinode) kmem_cache_free(jbd2_inode_cache, jinode);
}

// ---- start-up ------------------------------------------------------------------------------------

struct cache_spec {
  // Address of the global pointer, so one loop can both fill it and reset it.
  struct kmem_cache **slot;
  const char *name;
  unsigned int size;
  const char *failure;
};

static const cache_spec record_caches[] = {
    {&jbd2_revoke_record_cache, "jbd2_revoke_record_s", sizeof(struct jbd2_revoke_record_s),
     "JBD2: failed to create revoke_record cache\n"},
    {&jbd2_revoke_table_cache, "jbd2_revoke_table_s", sizeof(struct jbd2_revoke_table_s),
     "JBD2: failed to create revoke_table cache\n"},
    {&jbd2_journal_head_cache, "jbd2_journal_head", sizeof(struct jbd2_journal_head),
     "JBD2: no memory for journal_head cache\n"},
    {&jbd2_handle_cache, "jbd2_journal_handle", sizeof(struct jbd2_handle), "JBD2: failed to create handle cache\n"},
    {&jbd2_inode_cache, "jbd2_inode", sizeof(struct jbd2_inode), "JBD2: failed to create inode cache\n"},
    {&jbd2_transaction_cache, "jbd2_transaction_s", sizeof(struct jbd2_transaction),
     "JBD2: failed to create transaction cache\n"},
};

static int jbd2_journal_setup(void) {
  for (size_t i = 0; i < sizeof(record_caches) / sizeof(record_caches[0]); i++) {
    const cache_spec &c = record_caches[i];
    *c.slot = kmem_cache_create(c.name, c.size, 0, 0, nullptr);
    if (!*c.slot) {
      printk(KERN_EMERG "%s", c.failure);
      // Undoes in reverse, starting below the failed entry: a failure at index 3 destroys 2, 1 and
      // 0. The failed slot is already null.
      while (i--) {
        kmem_cache_destroy(*record_caches[i].slot);
        *record_caches[i].slot = nullptr;
      }
      return -ENOMEM;
    }
  }
  // A failure here is not an error: journals work without statistics files.
  jbd2_proc_root = proc_mkdir("fs/jbd2", nullptr);
  return 0;
}
fs_initcall(jbd2_journal_setup);
