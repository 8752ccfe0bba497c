// Buffer access: the journal head of every metadata buffer a transaction
// touches (its owner, the transaction that wants it next, the owner's list
// it is on and the copies that keep logged contents stable), the three
// kinds of access a handle takes (write, undo, create), dirtying a buffer
// in a handle, forgetting one, and filing heads on the transactions' lists.
#include "jbd2_internal.h"

#include "nolvo/bdev.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/mm.h"
#include "nolvo/printk.h"
#include "nolvo/printk_safe.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/wait_bit.h"

namespace {

// Gives the address of the list's first-head pointer, so that the ring calls can change it. A
// value without a list, such as JL_NONE, gives null, and callers take that as nothing to link or
// unlink.
struct jbd2_journal_head **list_of(struct jbd2_transaction *tx, u32 jlist) {
  switch (jlist) {
    case JL_METADATA: return &tx->tx_metadata_bufs;
    case JL_FORGET: return &tx->tx_forget_bufs;
    case JL_SHADOW: return &tx->tx_shadow_bufs;
    case JL_RESERVED: return &tx->tx_reserved_bufs;
    default: return nullptr;
  }
}

// Appends at the tail of a ring kept by its first head.
void ring_append(struct jbd2_journal_head **ring, struct jbd2_journal_head *jh) {
  struct jbd2_journal_head *first = *ring;
  if (!first) {
    // A lone head points at itself both ways, so the ring has no null links to test for.
    jh->b_tx_next = jh->b_tx_prev = jh;
    *ring = jh;
    return;
  }
  // The tail is the first head's predecessor, so appending needs no walk and leaves the first head
  // in place.
  struct jbd2_journal_head *last = first->b_tx_prev;
  last->b_tx_next = jh;
  jh->b_tx_prev = last;
  jh->b_tx_next = first;
  first->b_tx_prev = jh;
}

// The first-head pointer moves on before the links are cut. If the next head is the same one, it
// was alone and the ring becomes empty.
void ring_remove(struct jbd2_journal_head **ring, struct jbd2_journal_head *jh) {
  if (*ring == jh) {
    *ring = jh->b_tx_next;
    if (*ring == jh) *ring = nullptr;
  }
  jh->b_tx_prev->b_tx_next = jh->b_tx_next;
  jh->b_tx_next->b_tx_prev = jh->b_tx_prev;
  // Null links show that the head is on no ring.
  jh->b_tx_next = jh->b_tx_prev = nullptr;
}

void warn_dirty_buffer(struct buffer_head *bh) {
  printk(KERN_WARNING
         "JBD2: Spotted dirty metadata buffer (dev = %pg, blocknr = %llu). There's a risk of filesystem corruption "
         "in case of system crash.\n",
         bh->b_device, (unsigned long long)bh->b_blocknr);
}

void release_journal_head(struct jbd2_journal_head *jh) {
  struct buffer_head *bh = jh->b_buffer;
  // Only a head that no transaction, checkpoint or list refers to may go; anything else would
  // leave a pointer to freed memory.
  BUG_ON(jh->b_transaction || jh->b_next_transaction || jh->b_checkpoint_tx || jh->jlist != JL_NONE);
  // The buffer is cut loose from the head before the head is freed, so that a lookup through the
  // buffer does not find it.
  clear_buffer_jbd(bh);
  bh->b_owner_data = nullptr;
  // Copies should be gone by now; one that is left is reported and freed, so it does not leak.
  if (jh->b_frozen_data) {
    printk(KERN_WARNING "%s: freeing b_frozen_data\n", "journal_release_journal_head");
    jbd2_free_copy(jh->b_frozen_data, bh->b_size);
  }
  if (jh->b_committed_data) {
    printk(KERN_WARNING "%s: freeing b_committed_data\n", "journal_release_journal_head");
    jbd2_free_copy(jh->b_committed_data, bh->b_size);
  }
  kmem_cache_free(jbd2_journal_head_cache, jh);
  // Drops the buffer reference taken when the head was attached. The buffer may go away here, so
  // nothing touches it afterwards.
  __brelse(bh);
}

// The handle may already write the buffer: no lock is taken; the head's
// owner is read before its buffer.
bool write_access_granted(handle_t *handle, struct buffer_head *bh, bool undo) {
  // A dirty buffer needs the slow path, which turns its dirty mark into the journal's own.
  if (buffer_dirty(bh) || !buffer_jbd(bh)) return false;
  struct jbd2_journal_head *jh = bh2jh(bh);
  if (!jh) return false;
  struct jbd2_transaction *tx = handle->h_tx;
  if (READ_ONCE(jh->b_transaction) != tx && READ_ONCE(jh->b_next_transaction) != tx) return false;
  // Undo access also promises a committed copy, so write access alone is not enough for it.
  if (undo && !READ_ONCE(jh->b_committed_data)) return false;
  __sync_synchronize();
  // If the head now belongs to another buffer, the answer read above was not about this one, and
  // the caller takes the slow path.
  return READ_ONCE(jh->b_buffer) == bh;
}

// Takes write access for the handle's transaction, making a frozen copy
// when the committing transaction logs the buffer (or when asked to).
int take_write_access(handle_t *handle, struct jbd2_journal_head *jh, bool force_copy) {
  struct buffer_head *bh = jh->b_buffer;
  struct jbd2_transaction *tx = handle->h_tx;
  journal_t *journal = tx->tx_journal;
  char *frozen = nullptr;
  int err = 0;
  for (;;) {
    lock_buffer(bh);
    spin_lock(&jh->b_state_guard);
    // A dirty buffer is from now on written home only through the journal.
    if (buffer_dirty(bh)) {
      // Finding the normal dirty mark on a buffer that a transaction owns means something bypassed
      // the journal, hence the warning; on an unowned buffer it is ordinary.
      if (jh->b_transaction) {
        BUG_ON(jh->b_transaction != tx && jh->b_transaction != journal->j_commit_transaction);
        BUG_ON(jh->b_next_transaction && jh->b_next_transaction != tx);
        warn_dirty_buffer(bh);
      }
      clear_buffer_dirty(bh);
      set_buffer_jbddirty(bh);
    }
    unlock_buffer(bh);
    if (is_handle_aborted(handle)) {
      spin_unlock(&jh->b_state_guard);
      err = -EROFS;
      goto out;
    }
    // The transaction already owns the buffer or is next in line, so no copy and no filing is
    // needed.
    if (jh->b_transaction == tx || jh->b_next_transaction == tx) break;
    // The buffer is new to this transaction, so its first dirtying there has to use a credit
    // again.
    jh->b_dirtied_in_tx = 0;
    if (!jh->b_transaction) {
      BUG_ON(jh->b_next_transaction);
      spin_lock(&journal->j_lists_guard);
      // Nobody owns the buffer, so it is reserved for this transaction;
      // jbd2_journal_dirty_metadata moves it to the metadata list later.
      jbd2_file_buffer(jh, tx, JL_RESERVED);
      spin_unlock(&journal->j_lists_guard);
      break;
    }
    // A frozen copy already holds what the commit needs, so the live contents may change and only
    // the next owner has to be recorded.
    if (jh->b_frozen_data) {
      BUG_ON(jh->b_next_transaction);
      jh->b_next_transaction = tx;
      break;
    }
    // The committing transaction owns the buffer.
    BUG_ON(jh->b_transaction != journal->j_commit_transaction);
    // In the shadow state the live contents are themselves being written to the log, so they
    // cannot change yet. The state guard is released for the sleep, and everything is checked
    // again afterwards.
    if (buffer_shadow(bh)) {
      spin_unlock(&jh->b_state_guard);
      wait_on_bit(&bh->b_state, BH_Shadow, TASK_UNINTERRUPTIBLE);
      continue;
    }
    if (jh->jlist == JL_METADATA || force_copy) {
      if (!frozen) {
        // The allocation may sleep, which a spin lock forbids. The loop then starts over, since
        // the owner, the list or the shadow state may have changed in between.
        spin_unlock(&jh->b_state_guard);
        frozen = (char *)jbd2_alloc_copy(bh->b_size, GFP_NOFS | __GFP_NOFAIL);
        continue;
      }
      jh->b_frozen_data = frozen;
      frozen = nullptr;
      jbd2_freeze_jh_data(jh);
    }
    // The copy is complete before the head names its next owner.
    __sync_synchronize();
    jh->b_next_transaction = tx;
    break;
  }
  spin_unlock(&jh->b_state_guard);
  jbd2_drop_revoke(handle, jh);
out:
  // Another pass may find that the copy is no longer needed, so one that was allocated but not
  // attached is freed here.
  if (frozen) jbd2_free_copy(frozen, bh->b_size);
  return err;
}

}  // namespace

// ---- copies ------------------------------------------------------------------------------------

static unsigned int copy_order(size_t size) {
  // The smallest power-of-two number of 4096-byte pages that holds the size: 4096 gives order 0,
  // 8192 gives 1 and 65536 gives 4.
  unsigned int order = 0;
  while ((4096ul << order) < size) order++;
  return order;
}

// Sizes below a page come from the cache for that size and larger ones are whole pages.
// jbd2_free_copy picks the same way, so it has to be given the size used here.
void *jbd2_alloc_copy(size_t size, gfp_t gfp) {
  BUG_ON(size & (size - 1));
  if (size < 4096) {
    struct kmem_cache *cache = jbd2_copy_cache((int)size);
    BUG_ON(!cache);
    return kmem_cache_alloc(cache, gfp);
  }
  return (void *)__get_free_pages(gfp, copy_order(size));
}

void jbd2_free_copy(void *ptr, size_t size) {
  if (!ptr) return;
  if (size < 4096)
    kmem_cache_free(jbd2_copy_cache((int)size), ptr);
  else
    free_pages((unsigned long)ptr, copy_order(size));
}

void jbd2_freeze_jh_data(struct jbd2_journal_head *jh) {
  struct buffer_head *bh = jh->b_buffer;
  // Contents that are not up to date are only reported; the copy is still made.
  if (!buffer_uptodate(bh)) {
    printk(KERN_ERR "JBD2 unexpected failure: %s: %s;\n", "jbd2_freeze_jh_data", "buffer_uptodate(bh)");
    printk(KERN_ERR "Possible IO failure.\n\n");
  }
  struct jbd2_trigger_set *triggers = jh->b_trigger_set;
  char *data = jbd2_map_bytes(bh);
  // The trigger runs on the live bytes before they are copied, so whatever it changes is in the
  // frozen copy too.
  if (triggers && triggers->frozen) triggers->frozen(triggers, bh, data, bh->b_size);
  memcpy(jh->b_frozen_data, data, bh->b_size);
  jbd2_unmap_bytes(bh, data);
  // Remembers which triggers belong to the frozen contents, as the head's current set may be
  // replaced while the copy is in use.
  jh->b_frozen_trigger_set = jh->b_trigger_set;
}

// ---- journal heads -----------------------------------------------------------------------------

struct jbd2_journal_head *jbd2_journal_grab_journal_head(struct buffer_head *bh) {
  // Returns null when the buffer has no head and never makes one. A head that is returned carries
  // a reference the caller has to drop.
  if (!buffer_jbd(bh)) return nullptr;
  struct jbd2_journal_head *jh = bh2jh(bh);
  jh->b_refcount++;
  return jh;
}

// Returns the buffer's head, making one if needed, with a reference for the caller. It does not
// fail: if the first allocation does, the second one retries until it succeeds.
struct jbd2_journal_head *jbd2_attach_journal_head(struct buffer_head *bh) {
  struct jbd2_journal_head *spare = nullptr;
  if (!buffer_jbd(bh)) {
    spare = (struct jbd2_journal_head *)kmem_cache_zalloc(jbd2_journal_head_cache, GFP_NOFS);
    if (!spare) {
      if (__printk_ratelimit(__func__)) printk(KERN_NOTICE "ENOMEM in %s, retrying.\n", "journal_alloc_journal_head");
      spare = (struct jbd2_journal_head *)kmem_cache_zalloc(jbd2_journal_head_cache, GFP_NOFS | __GFP_NOFAIL);
    }
  }
  struct jbd2_journal_head *jh;
  // The allocation may have slept while another task attached a head, so the test is repeated; in
  // that case the spare is freed below.
  if (buffer_jbd(bh)) {
    jh = bh2jh(bh);
  } else {
    // The buffer has to be kept alive by a reference or by a page that still has a mapping;
    // otherwise it could vanish under its new head.
    BUG_ON(atomic_read(&bh->b_refs) <= 0 && !(bh->b_host_page && bh->b_host_page->mapping));
    jh = spare;
    spare = nullptr;
    spin_lock_init(&jh->b_state_guard);
    jh->b_buffer = bh;
    bh->b_owner_data = jh;
    set_buffer_jbd(bh);
    // The head holds its own reference on the buffer until release_journal_head drops it.
    get_bh(bh);
  }
  jh->b_refcount++;
  if (spare) kmem_cache_free(jbd2_journal_head_cache, spare);
  return jh;
}

void jbd2_journal_put_journal_head(struct jbd2_journal_head *jh) {
  BUG_ON(jh->b_refcount <= 0);
  // Being owned by a transaction counts as a reference, so a head that is still filed does not
  // reach zero when its temporary users let go.
  if (--jh->b_refcount == 0) release_journal_head(jh);
}

// ---- lists -------------------------------------------------------------------------------------

void jbd2_unlink_buffer(struct jbd2_journal_head *jh) {
  // Takes the head off its list but leaves b_transaction and the owner's reference to the caller.
  struct jbd2_transaction *tx = jh->b_transaction;
  struct buffer_head *bh = jh->b_buffer;
  struct jbd2_journal_head **ring = list_of(tx, jh->jlist);
  if (ring) {
    ring_remove(ring, jh);
    if (jh->jlist == JL_METADATA) tx->tx_metadata_count--;
  }
  jh->jlist = JL_NONE;
  // After an abort the change must not reach its home block, so the journal's dirty mark is
  // dropped instead of becoming a normal one.
  if (is_journal_aborted(tx->tx_journal))
    clear_buffer_jbddirty(bh);
  else if (test_clear_buffer_jbddirty(bh))
    mark_buffer_dirty(bh);  // it may go home the normal way now
}

void jbd2_file_buffer(struct jbd2_journal_head *jh, struct jbd2_transaction *tx, u32 jlist) {
  struct buffer_head *bh = jh->b_buffer;
  // A head has one owner at a time; moving between transactions goes through jbd2_refile_buffer.
  BUG_ON(jh->b_transaction && jh->b_transaction != tx);
  if (jh->b_transaction == tx && jh->jlist == jlist) return;
  bool was_dirty = false;
  if (jlist >= JL_METADATA && jlist <= JL_RESERVED) {
    if (buffer_dirty(bh)) warn_dirty_buffer(bh);
    // The single | is needed: with || a set first bit would skip the second call and leave the
    // journal's dirty mark in place. The result is saved because unlinking would otherwise hand
    // the buffer to normal writeback.
    if (test_clear_buffer_dirty(bh) | test_clear_buffer_jbddirty(bh)) was_dirty = true;
  }
  if (jh->b_transaction)
    jbd2_unlink_buffer(jh);
  else
    jh->b_refcount++;  // the list's reference
  jh->b_transaction = tx;
  struct jbd2_journal_head **ring = list_of(tx, jlist);
  // A target without a list leaves the head owned but unfiled, and such a head may not carry
  // copies.
  if (!ring) {
    BUG_ON(jh->b_frozen_data || jh->b_committed_data);
    return;
  }
  ring_append(ring, jh);
  if (jlist == JL_METADATA) tx->tx_metadata_count++;
  jh->jlist = jlist;
  // The mark goes back only when the head is on its new list, so the move itself does not lose the
  // dirty state.
  if (was_dirty) set_buffer_jbddirty(bh);
}

void jbd2_unfile_buffer(journal_t *, struct jbd2_journal_head *jh) {
  struct buffer_head *bh = jh->b_buffer;
  // Dropping the last head reference also drops the head's hold on the buffer, so a separate one
  // is kept until the end.
  get_bh(bh);
  jbd2_unlink_buffer(jh);
  BUG_ON(jh->b_next_transaction);
  jh->b_transaction = nullptr;
  jbd2_journal_put_journal_head(jh);
  __brelse(bh);
}

int jbd2_refile_buffer(struct jbd2_journal_head *jh) {
  struct jbd2_transaction *next = jh->b_next_transaction;
  if (!next) {
    // Off its owner; the caller drops the reference the owner held.
    jbd2_unlink_buffer(jh);
    jh->b_transaction = nullptr;
    return 1;
  }
  struct buffer_head *bh = jh->b_buffer;
  // The mark is taken before unlinking, which would turn it into a normal dirty mark although the
  // next transaction has yet to log the buffer.
  bool was_dirty = test_clear_buffer_jbddirty(bh);
  jbd2_unlink_buffer(jh);
  // With the new owner set beforehand, jbd2_file_buffer sees a head already owned by it and takes
  // no second reference; the old owner's reference passes on.
  jh->b_transaction = next;
  jh->b_next_transaction = nullptr;
  // A freed buffer waits on the forget list whatever else holds, one dirtied for the next
  // transaction is to be logged, and one merely accessed is only reserved.
  u32 jlist = buffer_freed(bh) ? JL_FORGET : jh->b_dirtied_in_tx ? JL_METADATA : JL_RESERVED;
  BUG_ON(next->tx_state != TXS_OPEN);
  jbd2_file_buffer(jh, next, jlist);
  if (was_dirty) set_buffer_jbddirty(bh);
  return 0;
}

void jbd2_refile_and_release(journal_t *journal, struct jbd2_journal_head *jh) {
  struct buffer_head *bh = jh->b_buffer;
  get_bh(bh);
  // The head's guard comes before the journal's list guard, the same order as in the access calls;
  // reversing it here could deadlock.
  spin_lock(&jh->b_state_guard);
  spin_lock(&journal->j_lists_guard);
  int dropped = jbd2_refile_buffer(jh);
  spin_unlock(&journal->j_lists_guard);
  spin_unlock(&jh->b_state_guard);
  // The reference is dropped after both guards are released, because it may free the head that
  // contains one of them.
  if (dropped) jbd2_journal_put_journal_head(jh);
  __brelse(bh);
}

// ---- access --------------------------------------------------------------------------------------

int jbd2_journal_get_write_access(handle_t *handle, struct buffer_head *bh) {
  if (is_handle_aborted(handle)) return -EROFS;
  if (write_access_granted(handle, bh, false)) return 0;
  struct jbd2_journal_head *jh = jbd2_attach_journal_head(bh);
  int err = take_write_access(handle, jh, false);
  // This drops only the reference taken by the attach; a head filed on a transaction is kept by
  // that transaction's own.
  jbd2_journal_put_journal_head(jh);
  return err;
}

int jbd2_journal_get_undo_access(handle_t *handle, struct buffer_head *bh) {
  if (is_handle_aborted(handle)) return -EROFS;
  if (write_access_granted(handle, bh, true)) return 0;
  struct jbd2_journal_head *jh = jbd2_attach_journal_head(bh);
  // The frozen copy stands for the contents after the committing
  // transaction; the committed copy is the last committed contents.
  int err = take_write_access(handle, jh, true);
  char *committed = nullptr;
  if (!err) {
    // Allocated before the guard is taken, since it may sleep. The test is repeated under the
    // guard, and a copy that another task made unnecessary is freed at the end.
    if (!jh->b_committed_data) committed = (char *)jbd2_alloc_copy(bh->b_size, GFP_NOFS | __GFP_NOFAIL);
    spin_lock(&jh->b_state_guard);
    if (!jh->b_committed_data) {
      jh->b_committed_data = committed;
      committed = nullptr;
      char *data = jbd2_map_bytes(bh);
      memcpy(jh->b_committed_data, data, bh->b_size);
      jbd2_unmap_bytes(bh, data);
    }
    spin_unlock(&jh->b_state_guard);
  }
  jbd2_journal_put_journal_head(jh);
  if (committed) jbd2_free_copy(committed, bh->b_size);
  return err;
}

// Meant for a newly allocated block, whose old contents do not matter, so no frozen copy is made.
// The caller has to hold the buffer lock.
int jbd2_journal_get_create_access(handle_t *handle, struct buffer_head *bh) {
  struct jbd2_transaction *tx = handle->h_tx;
  struct jbd2_journal_head *jh = jbd2_attach_journal_head(bh);
  int err = 0;
  if (is_handle_aborted(handle)) {
    err = -EROFS;
  } else {
    journal_t *journal = tx->tx_journal;
    spin_lock(&jh->b_state_guard);
    // The buffer may be ours, unowned, or on the committing transaction's forget list; with any
    // other owner, the contents about to be overwritten would still be needed.
    BUG_ON(!(jh->b_transaction == tx || !jh->b_transaction ||
             (jh->b_transaction == journal->j_commit_transaction && jh->jlist == JL_FORGET)));
    BUG_ON(jh->b_next_transaction);
    BUG_ON(!buffer_locked(bh));
    if (!jh->b_transaction) {
      // A leftover dirty mark belongs to the block's former use and must not send those contents
      // home.
      clear_buffer_dirty(bh);
      jh->b_dirtied_in_tx = 0;
      spin_lock(&journal->j_lists_guard);
      jbd2_file_buffer(jh, tx, JL_RESERVED);
      spin_unlock(&journal->j_lists_guard);
    } else if (jh->b_transaction == journal->j_commit_transaction) {
      jh->b_dirtied_in_tx = 0;
      // The committing transaction keeps the head until its commit refiles it on this one.
      jh->b_next_transaction = tx;
    }
    spin_unlock(&jh->b_state_guard);
    // The block is in use again, so a revoke from its earlier life must not make recovery skip the
    // new contents.
    jbd2_drop_revoke(handle, jh);
  }
  jbd2_journal_put_journal_head(jh);
  return err;
}

int jbd2_journal_dirty_metadata(handle_t *handle, struct buffer_head *bh) {
  // Without a head no access was ever taken on the buffer, which is reported instead of being put
  // right.
  if (!buffer_jbd(bh)) return -EUCLEAN;
  struct jbd2_journal_head *jh = bh2jh(bh);
  struct jbd2_transaction *tx = handle->h_tx;
  journal_t *journal = tx->tx_journal;
  int err = 0;
  spin_lock(&jh->b_state_guard);
  BUG_ON(jh->b_transaction != tx && jh->b_next_transaction != tx);
  // Dirtying again in the same transaction costs nothing: two calls on one buffer use a single
  // credit. This comes before the abort test, so such a repeat returns 0 even on an aborted
  // handle.
  if (jh->b_dirtied_in_tx == 1) {
    if (jh->b_transaction == tx && jh->jlist != JL_METADATA) {
      printk(KERN_ERR "JBD2: assertion failure: h_type=%u h_line_no=%u block_no=%llu jlist=%u\n",
             (unsigned)handle->h_type, (unsigned)handle->h_line_no, (unsigned long long)bh->b_blocknr, jh->jlist);
      BUG();
    }
    goto out;
  }
  if (is_handle_aborted(handle)) {
    err = -EROFS;
    goto out;
  }
  // The first dirtying in this transaction uses up one of the handle's credits.
  if (jbd2_handle_buffer_credits(handle) <= 0) {
    WARN_ON(1);
    err = -ENOSPC;
    goto out;
  }
  jh->b_dirtied_in_tx = 1;
  handle->h_credits--;
  // The buffer is already on the metadata list and needs no filing, provided the handle's
  // transaction is still the running one.
  if (jh->b_transaction == tx && jh->jlist == JL_METADATA) {
    struct jbd2_transaction *running = journal->j_running_transaction;
    if (tx != running) {
      printk(KERN_ERR "JBD2: %s: jh->b_transaction (%llu, %p, %u) != journal->j_running_transaction (%p, %u)\n",
             journal->j_dev_name, (unsigned long long)bh->b_blocknr, (void *)tx, tx->tx_tid, (void *)running,
             running ? running->tx_tid : 0);
      err = -EINVAL;
    }
    goto out;
  }
  // From here only the journal may write the buffer home; unlinking it later turns this into a
  // normal dirty mark.
  set_buffer_jbddirty(bh);
  if (jh->b_transaction != tx) {
    // The committing transaction logs it; its commit files it on ours.
    if (jh->b_transaction != journal->j_commit_transaction || jh->b_next_transaction != tx) {
      struct jbd2_transaction *owner = jh->b_transaction, *next = jh->b_next_transaction;
      printk(KERN_ERR
             "jbd2_journal_dirty_metadata: %s: bad jh for block %llu: transaction (%p, %u), jh->b_transaction (%p, "
             "%u), jh->b_next_transaction (%p, %u), jlist %u\n",
             journal->j_dev_name, (unsigned long long)bh->b_blocknr, (void *)tx, tx->tx_tid, (void *)owner,
             owner ? owner->tx_tid : 0, (void *)next, next ? next->tx_tid : 0, jh->jlist);
      WARN_ON(1);
      err = -EINVAL;
    }
    goto out;
  }
  // A frozen copy belongs to an older commit, so it should be gone by the time this transaction
  // owns the buffer.
  BUG_ON(jh->b_frozen_data);
  spin_lock(&journal->j_lists_guard);
  jbd2_file_buffer(jh, tx, JL_METADATA);
  spin_unlock(&journal->j_lists_guard);
out:
  spin_unlock(&jh->b_state_guard);
  return err;
}

int jbd2_journal_forget(handle_t *handle, struct buffer_head *bh) {
  if (is_handle_aborted(handle)) return -EROFS;
  struct jbd2_journal_head *jh = jbd2_journal_grab_journal_head(bh);
  if (!jh) {
    // A buffer the journal does not know is simply discarded. This uses up the caller's buffer
    // reference, as the __brelse on the longer path does.
    __bforget(bh);
    return 0;
  }
  struct jbd2_transaction *tx = handle->h_tx;
  journal_t *journal = tx->tx_journal;
  int err = 0;
  bool credit_back = false;
  spin_lock(&jh->b_state_guard);
  if (jh->b_committed_data) {
    // A bitmap block under undo protection cannot be freed.
    printk(KERN_ERR "JBD2 unexpected failure: %s: %s;\n", "jbd2_journal_forget", "!jh->b_committed_data");
    printk(KERN_ERR "inconsistent data on disk\n");
    err = -EIO;
  } else {
    bool was_dirtied = jh->b_dirtied_in_tx;
    // The flag is cleared so that a later refiling does not put the buffer back on a metadata
    // list, and so that dirtying it again uses a credit.
    jh->b_dirtied_in_tx = 0;
    if (jh->b_transaction == tx) {
      BUG_ON(jh->b_frozen_data);
      clear_buffer_dirty(bh);
      clear_buffer_jbddirty(bh);
      // The block will not be logged after all, so the credit its first dirtying used goes back to
      // the handle.
      credit_back = was_dirtied;
      spin_lock(&journal->j_lists_guard);
      // On a checkpoint ring the head waits on the forget list, so that
      // this commit completes the old checkpoint.
      if (jh->b_checkpoint_tx)
        jbd2_file_buffer(jh, tx, JL_FORGET);
      else
        jbd2_unfile_buffer(journal, jh);
      spin_unlock(&journal->j_lists_guard);
    } else if (jh->b_transaction) {
      BUG_ON(jh->b_transaction != journal->j_commit_transaction);
      // The commit still needs the buffer, so it is only marked. With this transaction as the next
      // owner, jbd2_refile_buffer then puts it on the forget list.
      set_buffer_freed(bh);
      if (!jh->b_next_transaction) {
        spin_lock(&journal->j_lists_guard);
        jh->b_next_transaction = tx;
        spin_unlock(&journal->j_lists_guard);
      } else {
        BUG_ON(jh->b_next_transaction != tx);
        credit_back = was_dirtied;
      }
    } else if (jh->b_checkpoint_tx) {
      spin_lock(&journal->j_lists_guard);
      // A clean buffer has already gone home, so its checkpoint can let go. A dirty one must not
      // be written any more, yet the old log copy has to last until this transaction commits, so
      // it is filed on the forget list.
      if (!buffer_dirty(bh)) {
        jbd2_remove_from_checkpoint(jh);
      } else {
        clear_buffer_dirty(bh);
        jbd2_file_buffer(jh, tx, JL_FORGET);
      }
      spin_unlock(&journal->j_lists_guard);
    }
  }
  spin_unlock(&jh->b_state_guard);
  // Drops the caller's reference first; the head still holds one, so the buffer stays valid until
  // the head's own reference is dropped.
  __brelse(bh);
  jbd2_journal_put_journal_head(jh);
  if (credit_back) handle->h_credits++;
  return err;
}
