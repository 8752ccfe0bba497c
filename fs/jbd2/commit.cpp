// The commit of the running transaction to the log: closing it to new
// handles, draining its handles and switching it out so that new handles
// make the next transaction; then its ordered data, revoke blocks,
// descriptor blocks with the logged metadata and the commit block.
#include "jbd2_internal.h"

#include "nolvo/blk_mq.h"
#include "nolvo/blkdev.h"
#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/buffer_head.h"
#include "nolvo/bug.h"
#include "nolvo/crc32.h"
#include "nolvo/errno.h"
#include "nolvo/jbd2_format.h"
#include "nolvo/pagemap.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/wait_bit.h"
#include "nolvo/jiffies.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/wait.h"

// Returns the transaction now set as j_commit_transaction, or null if none was running. In the
// null case JF_FULL_COMMIT_RUNNING stays set and the caller clears it.
struct jbd2_transaction *jbd2_commit_switch(journal_t *journal) {
  // A fast commit never overlaps a full one.
  down_write(&journal->j_state_guard);
  journal->j_state_flags |= JF_FULL_COMMIT_RUNNING;
  while (journal->j_state_flags & JF_FAST_COMMIT_RUNNING) {
    struct wait_entry w;
    init_wait_entry(&w, 0);
    // The task queues itself before giving up the guard, so a wake-up between the unlock and
    // schedule is not lost.
    prepare_to_wait(&journal->j_fc_wait, &w, TASK_UNINTERRUPTIBLE);
    up_write(&journal->j_state_guard);
    schedule();
    finish_wait(&journal->j_fc_wait, &w);
    down_write(&journal->j_state_guard);
  }
  struct jbd2_transaction *tx = journal->j_running_transaction;
  if (!tx) {
    up_write(&journal->j_state_guard);
    return nullptr;
  }
  // Only one transaction commits at a time; the previous one has to clear this pointer at the end
  // of jbd2_commit_finish first.
  BUG_ON(journal->j_commit_transaction);
  journal->j_fc_next = 0;
  BUG_ON(tx->tx_state != TXS_OPEN);
  tx->tx_state = TXS_CLOSING;
  struct jbd2_stats *st = &journal->j_commit_stats;
  memset(st, 0, sizeof(*st));
  u32 now = (u32)jiffies;
  st->rs_wait = tx->tx_longest_wait;
  st->rs_request_delay = tx->tx_request_tick ? jbd2_time_diff(tx->tx_request_tick, now) : 0;
  st->rs_running = jbd2_time_diff(tx->tx_start_tick, now);
  // ts_tid serves as a scratch field here: it keeps the tick at which closing began until
  // rs_locked is computed from it below.
  st->ts_tid = now;
  // Every handle of the transaction stops before it is switched out.
  while (atomic_read(&tx->tx_active_handles)) {
    struct wait_entry w;
    init_wait_entry(&w, 0);
    prepare_to_wait(&journal->j_wait_updates, &w, TASK_UNINTERRUPTIBLE);
    // The count is read again once the task is queued. If the last handle stopped in between, its
    // wake-up may already have passed, and sleeping now could last forever.
    if (atomic_read(&tx->tx_active_handles)) {
      up_write(&journal->j_state_guard);
      schedule();
      down_write(&journal->j_state_guard);
    }
    finish_wait(&journal->j_wait_updates, &w);
  }
  tx->tx_state = TXS_SWITCHING;
  WARN_ON(atomic_read(&tx->tx_credits_outstanding) > journal->j_max_tx_blocks);
  up_write(&journal->j_state_guard);

  // Buffers given write access but never dirtied go on to the next owner, or off.
  while (tx->tx_reserved_bufs) {
    // The list head is taken anew each round; refiling removes the buffer from the list, which is
    // what ends the loop.
    struct jbd2_journal_head *jh = tx->tx_reserved_bufs;
    if (jh->b_committed_data) {
      jbd2_free_copy(jh->b_committed_data, jh->b_buffer->b_size);
      jh->b_committed_data = nullptr;
    }
    jbd2_refile_and_release(journal, jh);
  }
  // Buffers of older transactions that went home leave their rings.
  spin_lock(&journal->j_lists_guard);
  // This is a cheap chance to free finished transactions, which may let the log tail advance later
  // in this commit.
  jbd2_prune_checkpoints(journal, false);
  spin_unlock(&journal->j_lists_guard);
  // The revoke state is turned over while the transaction is still the running one but closed to
  // handles, so the next transaction begins with its own table.
  jbd2_clear_revoked_flags(journal);
  jbd2_switch_revoke_table(journal);

  down_write(&journal->j_state_guard);
  // Credits of reserved handles move to the next transaction.
  atomic_sub(atomic_read(&journal->j_reserved_credit_count), &tx->tx_credits_outstanding);
  now = (u32)jiffies;
  st->rs_locked = jbd2_time_diff(st->ts_tid, now);
  // rs_flushing likewise holds a start tick for now; jbd2_commit_finish replaces it with the
  // elapsed time.
  st->rs_flushing = now;
  tx->tx_state = TXS_FLUSHING_DATA;
  tx->tx_start_time_ns = ktime_get();
  // Both pointers and tx_log_start change under one hold of the guard, so jbd2_find_log_tail
  // cannot see the transaction in neither place or with an unset start block.
  journal->j_commit_transaction = tx;
  journal->j_running_transaction = nullptr;
  tx->tx_log_start = journal->j_log_head;
  up_write(&journal->j_state_guard);
  // Wakes tasks held back while the transaction was closing; with no running transaction left they
  // can begin a new one.
  wake_up(&journal->j_wait_transaction_locked);
  return tx;
}

// ---- the log write -----------------------------------------------------------------------------

int jbd2_advance_log_head(journal_t *journal, u64 *block) {
  // Hands out the next log block and stores its device block number in *block. The head wraps
  // through jbd2_log_next, so consecutive calls may yield blocks at opposite ends of the log.
  down_write(&journal->j_state_guard);
  // One block stays unused, so the head never catches up with the tail and a full log cannot look
  // like an empty one.
  if (WARN_ON(journal->j_log_free <= 1)) {
    up_write(&journal->j_state_guard);
    return -ENOSPC;
  }
  u32 b = journal->j_log_head;
  journal->j_log_head = jbd2_log_next(journal, b);
  journal->j_log_free--;
  up_write(&journal->j_state_guard);
  return jbd2_journal_bmap(journal, b, block);
}

// Returns a zeroed log block with its header filled in, holding a reference that the caller must
// drop, or null if no block could be had. Besides descriptors it also serves for the commit block.
struct buffer_head *jbd2_get_log_descriptor(struct jbd2_transaction *tx, u32 type) {
  journal_t *journal = tx->tx_journal;
  u64 block;
  if (jbd2_advance_log_head(journal, &block)) return nullptr;
  struct buffer_head *bh = __getblk_gfp(journal->j_device, block, (unsigned)journal->j_block_size, GFP_NOFS);
  if (!bh) return nullptr;
  // The log block is paid for from the credits the transaction's handles reserved.
  atomic_dec(&tx->tx_credits_outstanding);
  lock_buffer(bh);
  memset(bh->b_bytes, 0, bh->b_size);
  struct jbd2_disk_header *h = (struct jbd2_disk_header *)bh->b_bytes;
  h->h_magic = jbd2_be32(JBD2_MAGIC);
  h->h_blocktype = jbd2_be32(type);
  h->h_sequence = jbd2_be32(tx->tx_tid);
  set_buffer_uptodate(bh);
  unlock_buffer(bh);
  return bh;
}

// Completion of a journal block of our own (descriptor, revoke, commit).
void jbd2_end_log_write(struct buffer_head *bh, int uptodate) {
  if (uptodate)
    set_buffer_uptodate(bh);
  else
    clear_buffer_uptodate(bh);
  unlock_buffer(bh);
}

namespace {

// Completion of a metadata block's log copy: the journalled buffer may be
// written to again.
void end_copy_write(struct buffer_head *bh, int uptodate) {
  if (uptodate)
    set_buffer_uptodate(bh);
  else
    clear_buffer_uptodate(bh);
  struct buffer_head *orig = (struct buffer_head *)bh->b_owner_data;
  // The shadow bit goes before the copy is unlocked, so whoever has waited for the copy also finds
  // the journalled buffer released. The barrier makes the cleared bit visible before the wait
  // queue is examined; otherwise a sleeper could be missed.
  clear_buffer_shadow(orig);
  __sync_synchronize();
  wake_up_bit(&orig->b_state, BH_Shadow);
  unlock_buffer(bh);
}

void set_bytes(struct buffer_head *tmp, struct page *page, const char *bytes) {
  // set_bh_page wants an offset within the page. A highmem page has no permanent mapping, and its
  // buffer's b_bytes already is that offset; for other pages the low bits of the address give it.
  unsigned long offset = PageHighMem(page) ? (unsigned long)bytes : (unsigned long)bytes & (PAGE_SIZE - 1);
  set_bh_page(tmp, page, offset);
}

// The temporary buffer writing the journalled buffer's contents to log
// block `block`: bit 0 of the result when the copy had to be escaped,
// bit 1 when it is written from a private copy; or -ENOMEM.
int make_log_copy(struct jbd2_transaction *tx, struct jbd2_journal_head *jh, struct buffer_head **out, u64 block) {
  journal_t *journal = tx->tx_journal;
  struct buffer_head *bh = jh->b_buffer;
  WARN_ON(!buffer_jbddirty(bh));
  // The temporary buffer head usually points at the journalled buffer's own page, so most blocks
  // reach the log without being copied.
  struct buffer_head *tmp = alloc_buffer_head(GFP_NOFS | __GFP_NOFAIL);
  atomic_set(&tmp->b_refs, 1);
  int flags = 0;
  for (;;) {
    spin_lock(&jh->b_state_guard);
    char *src;
    // A frozen copy exists when a later transaction has begun changing the buffer. It holds the
    // contents as this transaction left them, so it is logged in place of the live data.
    bool private_copy = jh->b_frozen_data != nullptr;
    if (private_copy) {
      src = jh->b_frozen_data;
    } else {
      src = jbd2_map_bytes(bh);
      struct jbd2_trigger_set *triggers = jh->b_trigger_set;
      // The trigger may still alter the bytes before they are logged, so it runs ahead of the look
      // at the first word. A frozen copy does not get this call here.
      if (triggers && triggers->frozen) triggers->frozen(triggers, bh, src, bh->b_size);
    }
    u32 first;
    memcpy(&first, src, 4);
    if (!private_copy) jbd2_unmap_bytes(bh, src);
    // Recovery recognises the log's own blocks by the magic number in their first four bytes. A
    // metadata block that happens to start with it would be mistaken for one, so its copy is
    // logged with that word zeroed and the tag notes the escape.
    if (first != jbd2_be32(JBD2_MAGIC)) {
      spin_unlock(&jh->b_state_guard);
      if (private_copy) {
        flags |= 2;
        set_bytes(tmp, virt_to_page(src), src);
      } else {
        set_bytes(tmp, bh->b_host_page, bh->b_bytes);
      }
      break;
    }
    if (!private_copy) {
      // The allocation may sleep, so the spinlock is released around it and b_frozen_data has to
      // be checked again afterwards.
      spin_unlock(&jh->b_state_guard);
      char *copy = (char *)jbd2_alloc_copy(bh->b_size, GFP_NOFS);
      if (!copy) {
        free_buffer_head(tmp);
        return -ENOMEM;
      }
      spin_lock(&jh->b_state_guard);
      if (jh->b_frozen_data) {
        // Another copy appeared meanwhile: use that one.
        spin_unlock(&jh->b_state_guard);
        jbd2_free_copy(copy, bh->b_size);
        continue;
      }
      char *data = jbd2_map_bytes(bh);
      memcpy(copy, data, bh->b_size);
      jbd2_unmap_bytes(bh, data);
      // The copy now belongs to the journal head, and forget_committed_buffer or a later step
      // releases it. Zeroing the first word touches only this copy, never the live buffer.
      jh->b_frozen_data = copy;
      jh->b_frozen_trigger_set = jh->b_trigger_set;
      src = copy;
    }
    memset(src, 0, 4);
    spin_unlock(&jh->b_state_guard);
    flags |= 3;
    set_bytes(tmp, virt_to_page(src), src);
    break;
  }
  tmp->b_size = bh->b_size;
  tmp->b_device = journal->j_device;
  tmp->b_blocknr = block;
  // end_copy_write and the wait loop in jbd2_commit_finish find the journalled buffer again
  // through this pointer.
  tmp->b_owner_data = bh;
  set_buffer_mapped(tmp);
  set_buffer_dirty(tmp);
  spin_lock(&journal->j_lists_guard);
  spin_lock(&jh->b_state_guard);
  jbd2_file_buffer(jh, tx, JL_SHADOW);
  set_buffer_shadow(bh);
  spin_unlock(&jh->b_state_guard);
  spin_unlock(&journal->j_lists_guard);
  *out = tmp;
  return flags;
}

void submit_log_block(struct buffer_head *bh, unsigned int op_flags) {
  lock_buffer(bh);
  clear_buffer_dirty(bh);
  set_buffer_uptodate(bh);
  bh->b_done = jbd2_end_log_write;
  submit_bh(REQ_OP_WRITE, op_flags, bh);
}

// The commit block, submitted (not waited for): 0, or 1 when no log
// block could be had for it.
int write_commit_block(journal_t *journal, struct jbd2_transaction *tx, u32 crc, struct buffer_head **out) {
  *out = nullptr;
  struct buffer_head *bh = jbd2_get_log_descriptor(tx, JBD2_COMMIT_BLOCK);
  if (!bh) return 1;
  struct jbd2_disk_commit *c = (struct jbd2_disk_commit *)bh->b_bytes;
  struct sec_nsec64 now;
  ktime_get_coarse_real_ts64(&now);
  c->h_commit_sec = jbd2_be64((u64)now.tv_sec);
  c->h_commit_nsec = jbd2_be32((u32)now.tv_nsec);
  // This is the older scheme of one running checksum over the logged blocks, carried in crc;
  // jbd2_commit_block_csum_set handles the block's own checksum.
  if (jbd2_has_feature_compat(journal, JBD2_FEATURE_COMPAT_CHECKSUM)) {
    c->h_chksum_type = JBD2_CRC32_CHKSUM;
    c->h_chksum_size = JBD2_CRC32_CHKSUM_SIZE;
    c->h_chksum[0] = jbd2_be32(crc);
  }
  jbd2_commit_block_csum_set(journal, bh);
  bool async = jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT);
  unsigned int op_flags = REQ_SYNC_IO;
  // The preflush makes the log blocks written so far durable before the commit block, and FUA
  // makes the commit block itself durable. An asynchronous commit does without both and flushes
  // the device afterwards.
  if ((journal->j_state_flags & JF_BARRIER) && !async) op_flags |= REQ_PREFLUSH | REQ_FUA_WRITE;
  submit_log_block(bh, op_flags);
  *out = bh;
  return 0;
}

// The buffer of a committed transaction: its copies, an older checkpoint
// it completes, a freed block forgotten, then onto this transaction's
// checkpoint ring or off the journal (phase of forgetting).
void forget_committed_buffer(journal_t *journal, struct jbd2_transaction *tx, struct jbd2_journal_head *jh) {
  struct buffer_head *bh = jh->b_buffer;
  get_bh(bh);
  bool release_page = false;
  spin_lock(&jh->b_state_guard);
  // With b_committed_data in use, the frozen copy holds the contents just committed, so it takes
  // over as the new committed version. Without it, the frozen copy has served its purpose and is
  // freed.
  if (jh->b_committed_data) {
    jbd2_free_copy(jh->b_committed_data, bh->b_size);
    jh->b_committed_data = nullptr;
    if (jh->b_frozen_data) {
      jh->b_committed_data = jh->b_frozen_data;
      jh->b_frozen_data = nullptr;
      jh->b_frozen_trigger_set = nullptr;
    }
  } else if (jh->b_frozen_data) {
    jbd2_free_copy(jh->b_frozen_data, bh->b_size);
    jh->b_frozen_data = nullptr;
    jh->b_frozen_trigger_set = nullptr;
  }
  spin_lock(&journal->j_lists_guard);
  if (struct jbd2_transaction *older = jh->b_checkpoint_tx) {
    // Logged again here: the older checkpoint no longer needs it.
    older->tx_checkpoint_stats.cs_dropped++;
    // This has to happen before the buffer joins the new checkpoint below, as
    // jbd2_add_to_checkpoint stops on a buffer that still belongs to one. It may also free the
    // older transaction.
    jbd2_remove_from_checkpoint(jh);
  }
  if (buffer_freed(bh) && !jh->b_next_transaction) {
    // Freed while this commit logged it: it is not written home, and a
    // file's buffer forgets the block the file no longer owns.
    clear_buffer_freed(bh);
    clear_buffer_jbddirty(bh);
    struct address_space *mapping = bh->b_host_page ? bh->b_host_page->mapping : nullptr;
    if (mapping && mapping->host && !sb_is_blkdev_sb(mapping->host->i_sb)) {
      clear_buffer_mapped(bh);
      clear_buffer_new(bh);
      clear_buffer_req(bh);
      bh->b_device = nullptr;
    }
  }
  // Only contents that still need writing home make a checkpoint entry. A buffer that is no longer
  // jbddirty and has no next transaction leaves the journal, and its page may be freed.
  if (buffer_jbddirty(bh)) {
    jbd2_add_to_checkpoint(jh, tx);
    if (is_journal_aborted(journal)) clear_buffer_jbddirty(bh);
  } else if (!jh->b_next_transaction) {
    release_page = true;
  }
  spin_unlock(&journal->j_lists_guard);
  spin_unlock(&jh->b_state_guard);
  jbd2_refile_and_release(journal, jh);
  // The page of a truncated file loses its buffers once nothing holds them.
  struct page *page = bh->b_host_page;
  // A count of 1 is the reference taken at the top of this function, so nobody else uses the
  // buffer; a page without a mapping has been truncated. The page lock is only tried, so a busy
  // page is left alone.
  if (release_page && !buffer_dirty(bh) && atomic_read(&bh->b_refs) == 1 && page && !page->mapping &&
      trylock_page(page)) {
    // The page reference keeps the page alive while its buffers, and with them their hold on it,
    // go away.
    get_page(page);
    __brelse(bh);
    try_to_free_buffers(page);
    unlock_page(page);
    put_page(page);
  } else {
    __brelse(bh);
  }
  _cond_resched();
}

// A buffer of an aborted commit leaves without being logged.
void drop_unlogged_buffer(journal_t *journal, struct jbd2_journal_head *jh) {
  struct buffer_head *bh = jh->b_buffer;
  clear_buffer_jbddirty(bh);
  // If a frozen copy exists, it was made under the triggers saved with it; the current set may
  // already belong to the next transaction.
  struct jbd2_trigger_set *triggers = jh->b_frozen_data ? jh->b_frozen_trigger_set : jh->b_trigger_set;
  if (triggers && triggers->abort) triggers->abort(triggers, bh);
  // Nothing will log the frozen contents now; the copy is not carried on.
  spin_lock(&jh->b_state_guard);
  char *frozen = jh->b_frozen_data;
  jh->b_frozen_data = nullptr;
  jh->b_frozen_trigger_set = nullptr;
  spin_unlock(&jh->b_state_guard);
  if (frozen) jbd2_free_copy(frozen, bh->b_size);
  jbd2_refile_and_release(journal, jh);
}

int wait_log_block(struct buffer_head *bh) {
  wait_on_buffer(bh);
  return buffer_uptodate(bh) ? 0 : -EIO;
}

}  // namespace

// Carries the switched-out transaction through to TXS_DONE. After an error the journal is aborted,
// but all stages still run, so that buffers are released and waiters woken.
void jbd2_commit_finish(journal_t *journal, struct jbd2_transaction *tx) {
  int err = 0;
  jbd2_commit_submit_data(journal, tx);

  // log_bufs collects revoke and descriptor blocks, io_bufs the temporary copies of metadata. They
  // are kept apart because they are released in different ways.
  struct list_head log_bufs, io_bufs;
  INIT_LIST_HEAD(&log_bufs);
  INIT_LIST_HEAD(&io_bufs);
  struct task_plug plug;
  blk_start_plug(&plug);
  jbd2_write_revoke_blocks(tx, &log_bufs);

  tx->tx_state = TXS_LOGGING;
  struct jbd2_stats *st = &journal->j_commit_stats;
  u32 logging_start = (u32)jiffies;
  st->rs_flushing = jbd2_time_diff(st->rs_flushing, logging_start);
  st->rs_blocks = (u32)atomic_read(&tx->tx_credits_outstanding);
  u32 logged = 0;
  WARN_ON(atomic_read(&tx->tx_credits_outstanding) < tx->tx_metadata_count);
  u32 crc = 0xFFFFFFFFu;
  const int tag_bytes = jbd2_tag_size(journal);
  const int tail_bytes = jbd2_journal_has_csum_v2or3(journal) ? (int)sizeof(struct jbd2_disk_tail) : 0;
  const bool csum = jbd2_journal_has_csum_v2or3(journal);
  const bool v3 = jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_CSUM_V3);
  const bool wide = jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_64BIT);
  const bool data_crc = journal->j_version >= 2 && jbd2_has_feature_compat(journal, JBD2_FEATURE_COMPAT_CHECKSUM);
  struct buffer_head **batch = journal->j_log_bufs;
  struct buffer_head *descriptor = nullptr;
  int count = 0, space = 0;
  char *tagp = nullptr, *last_tag = nullptr;
  bool first_tag = true;

  while (tx->tx_metadata_bufs) {
    struct jbd2_journal_head *jh = tx->tx_metadata_bufs;
    if (is_journal_aborted(journal)) {
      drop_unlogged_buffer(journal, jh);
      // An abort can come after a descriptor and some copies were gathered. They are already on
      // the wait lists, so they must still be submitted, or the waits below would take unwritten
      // blocks for finished ones.
      if (!tx->tx_metadata_bufs && count) goto submit;
      continue;
    }
    if (!descriptor) {
      descriptor = jbd2_get_log_descriptor(tx, JBD2_DESCRIPTOR_BLOCK);
      if (!descriptor) {
        jbd2_journal_abort(journal, -EIO);
        // The buffer is still on the metadata list; the next round sees the abort and drops it
        // there.
        continue;
      }
      set_bit(BH_JWrite, &descriptor->b_state);
      set_buffer_dirty(descriptor);
      // The descriptor takes slot 0 and goes out ahead of its blocks, leaving j_log_bufs_size - 1
      // slots for copies.
      batch[0] = descriptor;
      count = 1;
      list_add_tail(&descriptor->b_assoc_link, &log_bufs);
      tagp = descriptor->b_bytes + sizeof(struct jbd2_disk_header);
      space = (int)descriptor->b_size - (int)sizeof(struct jbd2_disk_header);
      first_tag = true;
      last_tag = nullptr;
    }
    {
      u64 block;
      int ret = jbd2_advance_log_head(journal, &block);
      if (ret) {
        jbd2_journal_abort(journal, ret);
        continue;
      }
      atomic_dec(&tx->tx_credits_outstanding);
      struct buffer_head *bh = jh->b_buffer;
      // Held until the log copy has been waited for, when the matching put_bh follows.
      get_bh(bh);
      set_bit(BH_JWrite, &bh->b_state);
      struct buffer_head *tmp;
      ret = make_log_copy(tx, jh, &tmp, block);
      if (ret < 0) {
        clear_bit(BH_JWrite, &bh->b_state);
        put_bh(bh);
        jbd2_journal_abort(journal, ret);
        continue;
      }
      batch[count++] = tmp;
      list_add_tail(&tmp->b_assoc_link, &io_bufs);

      // Recovery needs the escape flag to restore the magic number. Only the first tag is followed
      // by the UUID; later tags say that they share it.
      u16 tag_flags = (ret & 1 ? JBD2_FLAG_ESCAPE : 0) | (first_tag ? 0 : JBD2_FLAG_SAME_UUID);
      memset(tagp, 0, (size_t)tag_bytes);
      if (v3) {
        struct jbd2_disk_tag3 *t3 = (struct jbd2_disk_tag3 *)tagp;
        t3->t_blocknr = jbd2_be32((u32)bh->b_blocknr);
        t3->t_flags = jbd2_be32(tag_flags);
        if (wide) t3->t_blocknr_high = jbd2_be32((u32)(bh->b_blocknr >> 32));
      } else {
        struct jbd2_disk_tag *t = (struct jbd2_disk_tag *)tagp;
        t->t_blocknr = jbd2_be32((u32)bh->b_blocknr);
        t->t_flags = jbd2_be16(tag_flags);
        if (wide) t->t_blocknr_high = jbd2_be32((u32)(bh->b_blocknr >> 32));
      }
      if (csum) {
        char *bytes = jbd2_map_bytes(tmp);
        // The checksum is taken over tmp, the bytes that really go to the log, which can differ
        // from the live buffer after escaping or freezing.
        jbd2_block_tag_csum_set(journal, tagp, bytes, tx->tx_tid);
        jbd2_unmap_bytes(tmp, bytes);
      }
      last_tag = tagp;
      tagp += tag_bytes;
      space -= tag_bytes;
      if (first_tag) {
        memcpy(tagp, journal->j_uuid16, 16);
        tagp += 16;
        space -= 16;
        first_tag = false;
      }
    }
    // A descriptor closes when the batch is full, the buffers run out, or another tag might not
    // fit. With a 4096-byte block, a 12-byte header, 16-byte tags and a 4-byte tail, 4052 bytes
    // remain after the first tag and UUID; the limit is 36, so it closes after 253 tags with 20
    // left.
    if (count == journal->j_log_bufs_size || !tx->tx_metadata_bufs || space < tag_bytes + 16 + tail_bytes) {
    submit:
      // last_tag is null if the journal was aborted before any block was added; there is then no
      // tag to mark. Recovery stops reading tags at the marked one, and the checksum follows
      // because it covers the flag.
      if (descriptor && last_tag) {
        if (v3) {
          struct jbd2_disk_tag3 *t3 = (struct jbd2_disk_tag3 *)last_tag;
          t3->t_flags |= jbd2_be32(JBD2_FLAG_LAST_TAG);
        } else {
          struct jbd2_disk_tag *t = (struct jbd2_disk_tag *)last_tag;
          t->t_flags |= jbd2_be16(JBD2_FLAG_LAST_TAG);
        }
        jbd2_descriptor_block_csum_set(journal, descriptor);
      }
      for (int i = 0; i < count; i++) {
        struct buffer_head *bh = batch[i];
        if (data_crc) {
          char *bytes = jbd2_map_bytes(bh);
          // The value runs on from batch to batch and takes in the finished descriptor, so it
          // depends on the order in which the blocks are sent.
          crc = crc32_be(crc, (const u8 *)bytes, bh->b_size);
          jbd2_unmap_bytes(bh, bytes);
        }
        lock_buffer(bh);
        clear_buffer_dirty(bh);
        set_buffer_uptodate(bh);
        // Slot 0 is the descriptor, which has no journalled buffer behind it; for the others
        // b_owner_data is set and the shadow bit has to be cleared.
        bh->b_done = i == 0 ? jbd2_end_log_write : end_copy_write;
        submit_bh(REQ_OP_WRITE, REQ_SYNC_IO, bh);
      }
      _cond_resched();
      count = 0;
      descriptor = nullptr;
    }
  }

  jbd2_commit_wait_data(journal, tx);

  // The tail moves only when that frees at least a quarter of the log.
  tid_t tail_tid;
  u32 tail_block;
  // The numbers are taken now but applied only after the commit block has been waited for. With a
  // log of 32768 blocks, 256 of them for fast commits, the gain must reach 32512 / 4 = 8128 blocks
  // to be worth a superblock write.
  bool move_tail = jbd2_find_log_tail(journal, &tail_tid, &tail_block) &&
                   jbd2_log_tail_gain(journal, tail_block) >= (journal->j_length - (u32)journal->j_fc_bufs_size) / 4;

  tx->tx_state = TXS_WAIT_DATA_FLUSH;
  // The commit block's preflush reaches only the journal's device. File data on a separate device
  // needs a flush of its own before the commit block can vouch for it.
  if (tx->tx_data_flush_needed && journal->j_fs_device != journal->j_device && (journal->j_state_flags & JF_BARRIER))
    blkdev_issue_flush(journal->j_fs_device, GFP_NOFS);
  struct buffer_head *cbh = nullptr;
  const bool async = jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT);
  bool commit_written = false;
  // An asynchronous commit sends its commit block along with the log blocks instead of waiting for
  // them first.
  if (async && journal->j_version >= 2 && !is_journal_aborted(journal)) {
    if (write_commit_block(journal, tx, crc, &cbh)) jbd2_journal_abort(journal, -EIO);
    commit_written = cbh != nullptr;
  }
  // The plug ends before the waits, so that requests gathered in it go out to the device.
  blk_finish_plug(&plug);

  // The log copies, newest first; each journalled buffer leaves the shadow list.
  while (!list_empty(&io_bufs)) {
    struct buffer_head *tmp = list_entry(io_bufs.prev, struct buffer_head, b_assoc_link);
    if (wait_log_block(tmp)) err = -EIO;
    list_del_init(&tmp->b_assoc_link);
    logged++;
    struct buffer_head *bh = (struct buffer_head *)tmp->b_owner_data;
    free_buffer_head(tmp);
    // Copies and shadow entries were queued in the same order, so taking both from the end pairs
    // each copy with its own journal head. A change to either order would break this.
    struct jbd2_journal_head *jh = tx->tx_shadow_bufs->b_tx_prev;
    clear_bit(BH_JWrite, &bh->b_state);
    WARN_ON(!buffer_jbddirty(bh) || buffer_shadow(bh));
    spin_lock(&journal->j_lists_guard);
    spin_lock(&jh->b_state_guard);
    // From the forget list, forget_committed_buffer later decides whether the buffer needs a
    // checkpoint.
    jbd2_file_buffer(jh, tx, JL_FORGET);
    spin_unlock(&jh->b_state_guard);
    spin_unlock(&journal->j_lists_guard);
    put_bh(bh);
  }
  WARN_ON(tx->tx_shadow_bufs);

  // Descriptor and revoke blocks, newest first.
  while (!list_empty(&log_bufs)) {
    struct buffer_head *bh = list_entry(log_bufs.prev, struct buffer_head, b_assoc_link);
    if (wait_log_block(bh)) err = -EIO;
    clear_bit(BH_JWrite, &bh->b_state);
    list_del_init(&bh->b_assoc_link);
    logged++;
    __brelse(bh);
  }
  // Aborting here keeps the commit block below from being written, so recovery will not replay a
  // transaction whose log blocks failed.
  if (err) jbd2_journal_abort(journal, err);

  tx->tx_state = TXS_WAIT_LOG_IO;
  if (!async && !is_journal_aborted(journal)) {
    if (write_commit_block(journal, tx, crc, &cbh)) jbd2_journal_abort(journal, -EIO);
    commit_written = cbh != nullptr;
  }
  if (commit_written) {
    clear_buffer_dirty(cbh);
    if (wait_log_block(cbh)) err = -EIO;
    logged++;
    __brelse(cbh);
  }
  // The asynchronous commit block went out without a flush or FUA, so the whole transaction is
  // made durable here, before anyone is told that it committed.
  if (async && (journal->j_state_flags & JF_BARRIER)) blkdev_issue_flush(journal->j_device, GFP_NOFS);
  if (err) jbd2_journal_abort(journal, err);
  WARN_ON(atomic_read(&tx->tx_credits_outstanding) < 0);
  if (move_tail) jbd2_move_log_tail(journal, tail_tid, tail_block);

  WARN_ON(tx->tx_metadata_bufs || tx->tx_shadow_bufs || tx->tx_checkpoint_bufs || !list_empty(&tx->tx_inodes));
  while (tx->tx_forget_bufs) forget_committed_buffer(journal, tx, tx->tx_forget_bufs);
  WARN_ON(tx->tx_reserved_bufs);

  spin_lock(&journal->j_lists_guard);
  WARN_ON(tx->tx_state != TXS_WAIT_LOG_IO);
  // The transaction joins the ring before it stops being j_commit_transaction, so
  // jbd2_find_log_tail finds it in one place or the other throughout.
  jbd2_append_checkpoint_tx(journal, tx);
  spin_unlock(&journal->j_lists_guard);
  tx->tx_start_tick = (u32)jiffies;

  st->rs_logging = jbd2_time_diff(logging_start, (u32)jiffies);
  st->rs_handle_count = (u32)atomic_read(&tx->tx_handle_total);
  st->rs_blocks_logged = logged;
  st->ts_requested = tx->tx_request_tick ? 1 : 0;

  down_write(&journal->j_state_guard);
  tx->tx_state = TXS_CALLBACKS;
  journal->j_committed_tid = tx->tx_tid;
  journal->j_commit_transaction = nullptr;
  u64 commit_ns = (u64)(ktime_get() - tx->tx_start_time_ns);
  // A moving average with a quarter of the weight on the new value: an average of 8 ms and a
  // commit of 16 ms give (16 + 24) / 4 = 10 ms. The first commit sets it directly.
  journal->j_avg_commit_ns = journal->j_avg_commit_ns ? (commit_ns + 3 * journal->j_avg_commit_ns) / 4 : commit_ns;
  if (journal->j_on_commit_done) journal->j_on_commit_done(journal, tx);
  if (journal->j_fc_cleanup) journal->j_fc_cleanup(journal, 1);
  journal->j_state_flags &= ~(JF_FULL_COMMIT_RUNNING | JF_FAST_COMMIT_RUNNING);
  spin_lock(&journal->j_lists_guard);
  // The state and the look at the rings share one hold of j_lists_guard. So either this code frees
  // the transaction or the last jbd2_remove_from_checkpoint does, but not both.
  tx->tx_state = TXS_DONE;
  // Nothing left to write home: the transaction is finished.
  bool finished = !tx->tx_checkpoint_bufs && !tx->tx_checkpoint_io_bufs;
  if (finished) jbd2_drop_tx(journal, tx);
  spin_unlock(&journal->j_lists_guard);
  up_write(&journal->j_state_guard);
  // Freed only after the guards are released; nothing below may touch tx, and the totals are taken
  // from st.
  if (finished) kmem_cache_free(jbd2_transaction_cache, tx);
  wake_up_all(&journal->j_wait_done_commit);
  wake_up_all(&journal->j_fc_wait);

  spin_lock(&journal->j_stats_guard);
  struct jbd2_stats *run = &journal->j_run_stats;
  // In the running totals ts_tid counts commits rather than holding a tick, so the sums below can
  // be averaged.
  run->ts_tid++;
  run->ts_requested += st->ts_requested;
  run->rs_wait += st->rs_wait;
  run->rs_request_delay += st->rs_request_delay;
  run->rs_running += st->rs_running;
  run->rs_locked += st->rs_locked;
  run->rs_flushing += st->rs_flushing;
  run->rs_logging += st->rs_logging;
  run->rs_handle_count += st->rs_handle_count;
  run->rs_blocks += st->rs_blocks;
  run->rs_blocks_logged += st->rs_blocks_logged;
  spin_unlock(&journal->j_stats_guard);
}

void jbd2_journal_commit_transaction(journal_t *journal) {
  // A log marked clean is marked in use before anything is written into it.
  if (journal->j_state_flags & JF_FLUSHED) {
    // The mutex keeps the tail from moving while its two values are read and stored.
    mutex_lock(&journal->j_checkpoint_mutex);
    jbd2_store_log_tail(journal, journal->j_tail_tid, journal->j_log_tail, REQ_SYNC_IO);
    mutex_unlock(&journal->j_checkpoint_mutex);
  }
  struct jbd2_transaction *tx = jbd2_commit_switch(journal);
  if (tx) {
    jbd2_commit_finish(journal, tx);
    return;
  }
  // Nothing runs: the request is complete.
  down_write(&journal->j_state_guard);
  // jbd2_commit_switch set this flag before it found nothing to commit, and jbd2_commit_finish,
  // which normally clears it, does not run here.
  journal->j_state_flags &= ~JF_FULL_COMMIT_RUNNING;
  journal->j_committed_tid = journal->j_requested_tid;
  up_write(&journal->j_state_guard);
  wake_up_all(&journal->j_wait_done_commit);
}
