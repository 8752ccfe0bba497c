// What the journal's own files share: the record caches made at start-up,
// the statistics file and the commit thread.
#pragma once

#include "nolvo/highmem.h"
#include "nolvo/jbd2.h"

struct kmem_cache;

extern struct kmem_cache *jbd2_revoke_record_cache;
extern struct kmem_cache *jbd2_revoke_table_cache;
extern struct kmem_cache *jbd2_journal_head_cache;
extern struct kmem_cache *jbd2_handle_cache;
extern struct kmem_cache *jbd2_inode_cache;
extern struct kmem_cache *jbd2_transaction_cache;

int jbd2_copy_cache_create(int size);
void jbd2_stats_proc_init(journal_t *journal);
void jbd2_stats_proc_exit(journal_t *journal);

void jbd2_commit_timer_init(journal_t *journal);
int jbd2_start_commit_thread(journal_t *journal);
void jbd2_stop_commit_thread(journal_t *journal);

// Log blocks a new handle may still count on: the free log less a margin
// and what the committing transaction still holds, at least 0.
int jbd2_log_space_left(journal_t *journal);
// Waits until the log has room for a full transaction (state lock held as writer).
void __jbd2_log_wait_for_space(journal_t *journal);

// Checkpoint rings (j_lists_guard held unless said otherwise).  A head on
// a ring holds a head reference; the buffer must be dirty or journalled-dirty.
void jbd2_add_to_checkpoint(struct jbd2_journal_head *jh, struct jbd2_transaction *tx);
// Takes a head off its checkpoint ring: 1 when that freed the transaction.
int jbd2_remove_from_checkpoint(struct jbd2_journal_head *jh);
// A committed transaction joins the ring as its newest; a finished one leaves it.
void jbd2_append_checkpoint_tx(journal_t *journal, struct jbd2_transaction *tx);
void jbd2_drop_tx(journal_t *journal, struct jbd2_transaction *tx);
// Drops entries whose buffers went home (or all of them with `destroy`).
void jbd2_prune_checkpoints(journal_t *journal, bool destroy);
// Prunes with destroy until the ring is empty (takes j_lists_guard).
void jbd2_drop_all_checkpoints(journal_t *journal);
// The log tail the rings allow (tid and block), true when it is after the
// stored one (takes the state lock and j_lists_guard).
bool jbd2_find_log_tail(journal_t *journal, tid_t *tid, u32 *block);
// Log blocks a tail at `block` would free.
u32 jbd2_log_tail_gain(journal_t *journal, u32 block);
// With j_checkpoint_mutex held: stores the tail and frees the log space
// before it; moves it only when the tid is after the stored one (takes the
// mutex); trims to what the rings allow (0 moved, 1 nothing to trim, or an
// error); writes the oldest transaction's buffers home (0 or an error,
// which also aborts the journal).
int jbd2_advance_log_tail(journal_t *journal, tid_t tid, u32 block);
int jbd2_move_log_tail(journal_t *journal, tid_t tid, u32 block);
int jbd2_trim_log_tail(journal_t *journal);
int jbd2_checkpoint_oldest(journal_t *journal);

// Copies of block contents (sizes a power of two).
void *jbd2_alloc_copy(size_t size, gfp_t gfp);
void jbd2_free_copy(void *ptr, size_t size);
// Fills the head's frozen copy from the buffer, running the frozen trigger.
void jbd2_freeze_jh_data(struct jbd2_journal_head *jh);

// Filing heads on a transaction's lists (the head's lock and j_lists_guard held).
void jbd2_file_buffer(struct jbd2_journal_head *jh, struct jbd2_transaction *tx, u32 jlist);
void jbd2_unlink_buffer(struct jbd2_journal_head *jh);
void jbd2_unfile_buffer(journal_t *journal, struct jbd2_journal_head *jh);
// For a head whose owner committed: to the next transaction, or off (1:
// the owner's reference is the caller's to drop).
int jbd2_refile_buffer(struct jbd2_journal_head *jh);
void jbd2_refile_and_release(journal_t *journal, struct jbd2_journal_head *jh);

// The commit's first phases: the running transaction closed, its handles
// drained and switched out as the committing one (none when nothing
// runs); then the rest of the commit of that transaction.
struct jbd2_transaction *jbd2_commit_switch(journal_t *journal);
void jbd2_commit_finish(journal_t *journal, struct jbd2_transaction *tx);
// The commit's ordered-data phases: the owner's write-out of every file
// of the transaction (an error aborts the journal), then its wait, after
// which every record leaves the transaction.
int jbd2_commit_submit_data(journal_t *journal, struct jbd2_transaction *tx);
void jbd2_commit_wait_data(journal_t *journal, struct jbd2_transaction *tx);

// The log block at the head, which then moves on: 0 or an error.
int jbd2_advance_log_head(journal_t *journal, u64 *block);
// A new log block of the transaction holding an empty block of `type`
// (one credit taken), or none.
struct buffer_head *jbd2_get_log_descriptor(struct jbd2_transaction *tx, u32 type);
// Write completion of the journal's own blocks (descriptor, revoke, commit).
void jbd2_end_log_write(struct buffer_head *bh, int uptodate);

// The bytes of a journalled buffer for the processor to read or change.
// A file's data buffer (data journalling) may sit in a high-memory page,
// whose b_bytes is only the offset in the page: the page is mapped
// atomically until jbd2_unmap_bytes, and nothing may sleep meanwhile.
static inline char *jbd2_map_bytes(struct buffer_head *bh) {
  if (!bh->b_host_page) return bh->b_bytes;
  return (char *)kmap_atomic(bh->b_host_page) + ((unsigned long)bh->b_bytes & ~PAGE_MASK);
}
static inline void jbd2_unmap_bytes(struct buffer_head *bh, char *bytes) {
  if (bh->b_host_page) kunmap_atomic(bytes);
}
