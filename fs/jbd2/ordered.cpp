// Ordered file data and page release: the per-file record that makes a
// transaction's commit write and wait for the file's data first, and what
// the journal does when the page cache invalidates or releases pages whose
// buffers it still needs.
#include "jbd2_internal.h"

#include "nolvo/backing-dev.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/wait_bit.h"
#include "nolvo/writeback.h"

void jbd2_journal_init_jbd_inode(struct jbd2_inode *jinode, struct inode *inode) {
  jinode->ji_tx = nullptr;
  jinode->ji_next_tx = nullptr;
  INIT_LIST_HEAD(&jinode->ji_link);
  jinode->ji_vfs_inode = inode;
  jinode->ji_flags = 0;
  jinode->ji_dirty_start = 0;
  jinode->ji_dirty_end = 0;
}

static int track_inode_range(handle_t *handle, struct jbd2_inode *jinode, unsigned long flags, loff_t start,
                             loff_t end) {
  if (is_handle_aborted(handle)) return -EROFS;
  struct jbd2_transaction *tx = handle->h_tx;
  journal_t *journal = tx->tx_journal;
  spin_lock(&journal->j_lists_guard);
  jinode->ji_flags |= flags;
  if (jinode->ji_dirty_end) {
    start = min(start, jinode->ji_dirty_start);
    end = max(end, jinode->ji_dirty_end);
  }
  jinode->ji_dirty_start = start;
  jinode->ji_dirty_end = end;
  if (jinode->ji_tx != tx && jinode->ji_next_tx != tx) {
    // The device's cache must be flushed before the commit block.
    tx->tx_data_flush_needed = 1;
    if (jinode->ji_tx) {
      BUG_ON(jinode->ji_tx != journal->j_commit_transaction || jinode->ji_next_tx);
      jinode->ji_next_tx = tx;
    } else {
      jinode->ji_tx = tx;
      list_add(&jinode->ji_link, &tx->tx_inodes);
    }
  }
  spin_unlock(&journal->j_lists_guard);
  return 0;
}

int jbd2_journal_inode_ranged_write(handle_t *handle, struct jbd2_inode *jinode, loff_t start, loff_t length) {
  return track_inode_range(handle, jinode, JI_WRITE_DATA | JI_WAIT_DATA, start, start + length - 1);
}

int jbd2_journal_inode_ranged_wait(handle_t *handle, struct jbd2_inode *jinode, loff_t start, loff_t length) {
  return track_inode_range(handle, jinode, JI_WAIT_DATA, start, start + length - 1);
}

void jbd2_journal_release_jbd_inode(journal_t *journal, struct jbd2_inode *jinode) {
  if (!journal) return;
  for (;;) {
    spin_lock(&journal->j_lists_guard);
    // A commit writing this file's data finishes with the record first.
    if (!(jinode->ji_flags & JI_COMMIT_RUNNING)) break;
    spin_unlock(&journal->j_lists_guard);
    wait_on_bit(&jinode->ji_flags, JI_COMMIT_RUNNING_BIT, TASK_UNINTERRUPTIBLE);
  }
  if (jinode->ji_tx) {
    list_del_init(&jinode->ji_link);
    jinode->ji_tx = nullptr;
  }
  spin_unlock(&journal->j_lists_guard);
}

int jbd2_journal_begin_ordered_truncate(journal_t *journal, struct jbd2_inode *jinode, loff_t new_size) {
  if (!jinode->ji_tx) return 0;
  // Data beyond the new end that the committing transaction still needs
  // reaches the disk before the truncate discards its pages.
  down_read(&journal->j_state_guard);
  struct jbd2_transaction *committing = journal->j_commit_transaction;
  spin_lock(&journal->j_lists_guard);
  bool needed = jinode->ji_tx == committing;
  spin_unlock(&journal->j_lists_guard);
  up_read(&journal->j_state_guard);
  if (!needed) return 0;
  int err = filemap_fdatawrite_range(jinode->ji_vfs_inode->i_mapping, new_size, LLONG_MAX);
  if (err) jbd2_journal_abort(journal, err);
  return err;
}

int jbd2_journal_submit_inode_data_buffers(struct jbd2_inode *jinode) {
  struct address_space *mapping = jinode->ji_vfs_inode->i_mapping;
  if (!mapping_can_writeback(mapping) || !mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) return 0;
  struct writeback_request wbc = {};
  wbc.mode = SYNC_ALL;
  wbc.pages_to_write = (s32)min(2ul * mapping->nr_cached_pages, 0x7FFFFFFFul);
  wbc.start_byte = jinode->ji_dirty_start;
  wbc.end_byte = jinode->ji_dirty_end;
  wbc_attach_and_unlock_inode(&wbc, mapping->host);
  int err = mapping_writepages(mapping, &wbc);
  wbc_detach_inode(&wbc);
  return err;
}

int jbd2_journal_finish_inode_data_buffers(struct jbd2_inode *jinode) {
  return filemap_fdatawait_range_keep_errors(jinode->ji_vfs_inode->i_mapping, jinode->ji_dirty_start,
                                             jinode->ji_dirty_end);
}

int jbd2_submit_inode_data(struct jbd2_inode *jinode) {
  if (!jinode || !(jinode->ji_flags & JI_WRITE_DATA)) return 0;
  return jbd2_journal_submit_inode_data_buffers(jinode);
}

int jbd2_wait_inode_data(journal_t *, struct jbd2_inode *jinode) {
  if (!jinode || !(jinode->ji_flags & JI_WAIT_DATA) || !jinode->ji_vfs_inode ||
      !jinode->ji_vfs_inode->i_mapping)
    return 0;
  return filemap_fdatawait_range_keep_errors(jinode->ji_vfs_inode->i_mapping, jinode->ji_dirty_start,
                                             jinode->ji_dirty_end);
}

// ---- the commit's use of the records ------------------------------------------------------------

// Runs one of the owner's data calls on every record with `flag`, marking
// the record busy meanwhile: the first error.
static int run_inode_data(journal_t *journal, struct jbd2_transaction *tx, unsigned long flag,
                          int (*call)(struct jbd2_inode *)) {
  int err = 0;
  spin_lock(&journal->j_lists_guard);
  struct jbd2_inode *jinode;
  list_for_each_entry(jinode, &tx->tx_inodes, ji_link) {
    if (!(jinode->ji_flags & flag)) continue;
    jinode->ji_flags |= JI_COMMIT_RUNNING;
    spin_unlock(&journal->j_lists_guard);
    if (call) {
      int ret = call(jinode);
      if (ret && !err) err = ret;
    }
    spin_lock(&journal->j_lists_guard);
    BUG_ON(jinode->ji_tx != tx);
    __sync_synchronize();
    jinode->ji_flags &= ~JI_COMMIT_RUNNING;
    wake_up_bit(&jinode->ji_flags, JI_COMMIT_RUNNING_BIT);
  }
  spin_unlock(&journal->j_lists_guard);
  return err;
}

int jbd2_commit_submit_data(journal_t *journal, struct jbd2_transaction *tx) {
  int err = run_inode_data(journal, tx, JI_WRITE_DATA, journal->j_submit_inode_data);
  if (err) jbd2_journal_abort(journal, err);
  return err;
}

void jbd2_commit_wait_data(journal_t *journal, struct jbd2_transaction *tx) {
  int err = run_inode_data(journal, tx, JI_WAIT_DATA, journal->j_finish_inode_data);
  // Every record leaves the committed transaction: on to the running one
  // that wrote the file again meanwhile, or free of any.
  spin_lock(&journal->j_lists_guard);
  while (!list_empty(&tx->tx_inodes)) {
    struct jbd2_inode *jinode = list_first_entry(&tx->tx_inodes, struct jbd2_inode, ji_link);
    list_del_init(&jinode->ji_link);
    if (jinode->ji_next_tx) {
      jinode->ji_tx = jinode->ji_next_tx;
      jinode->ji_next_tx = nullptr;
      list_add(&jinode->ji_link, &jinode->ji_tx->tx_inodes);
    } else {
      jinode->ji_tx = nullptr;
      jinode->ji_dirty_start = 0;
      jinode->ji_dirty_end = 0;
    }
  }
  spin_unlock(&journal->j_lists_guard);
  if (err) {
    printk(KERN_WARNING "JBD2: Detected IO errors while flushing file data on %s\n", journal->j_dev_name);
    if (journal->j_state_flags & JF_ABORT_ON_DATA_ERROR) jbd2_journal_abort(journal, err);
  }
}

// ---- pages ---------------------------------------------------------------------------------------

namespace {

// The buffer forgets its block: the page may be dropped.
void zap_buffer(struct buffer_head *bh) {
  clear_buffer_dirty(bh);
  WARN_ON(buffer_jbddirty(bh));
  clear_buffer_mapped(bh);
  clear_buffer_req(bh);
  clear_buffer_new(bh);
  clear_buffer_delay(bh);
  clear_buffer_unwritten(bh);
  bh->b_device = nullptr;
}

// Takes the head off its owner for transaction tx (j_lists_guard held):
// 1 when it may be freed, 0 when it waits on tx's forget list for the
// commit that completes its old checkpoint.
int dispose_buffer(struct jbd2_journal_head *jh, struct jbd2_transaction *tx) {
  struct buffer_head *bh = jh->b_buffer;
  if (jh->b_checkpoint_tx) {
    // Off its list first, so that its journalled-dirty state goes too:
    // the forget list only completes the old checkpoint, and a block the
    // file no longer owns is never written home again.
    if (jh->b_transaction) jbd2_unlink_buffer(jh);
    clear_buffer_dirty(bh);
    jbd2_file_buffer(jh, tx, JL_FORGET);
    return 0;
  }
  if (jh->b_transaction) jbd2_unfile_buffer(tx->tx_journal, jh);
  return 1;
}

// 1: may be freed, 0: kept by the journal, -EBUSY: retry after the commit.
int unmap_buffer(journal_t *journal, struct buffer_head *bh, bool partial) {
  struct jbd2_journal_head *jh = jbd2_journal_grab_journal_head(bh);
  if (!jh) {
    zap_buffer(bh);
    return 1;
  }
  int may_free = 1;
  down_write(&journal->j_state_guard);
  spin_lock(&jh->b_state_guard);
  spin_lock(&journal->j_lists_guard);
  struct jbd2_transaction *running = journal->j_running_transaction;
  struct jbd2_transaction *committing = journal->j_commit_transaction;
  struct jbd2_transaction *owner = jh->b_transaction;
  if (!owner) {
    if (jh->b_checkpoint_tx) {
      if (!buffer_dirty(bh) && !buffer_jbddirty(bh)) {
        jbd2_remove_from_checkpoint(jh);
      } else if (running || committing) {
        may_free = dispose_buffer(jh, running ? running : committing);
      } else {
        clear_buffer_jbddirty(bh);
        jbd2_remove_from_checkpoint(jh);
      }
    }
  } else if (owner == committing) {
    if (partial) {
      spin_unlock(&journal->j_lists_guard);
      spin_unlock(&jh->b_state_guard);
      up_write(&journal->j_state_guard);
      jbd2_journal_put_journal_head(jh);
      return -EBUSY;
    }
    // The commit still logs it: it is freed when the commit is done.
    set_buffer_freed(bh);
    if (running && buffer_jbddirty(bh)) jh->b_next_transaction = running;
    jh->b_dirtied_in_tx = 0;
    spin_unlock(&journal->j_lists_guard);
    spin_unlock(&jh->b_state_guard);
    up_write(&journal->j_state_guard);
    jbd2_journal_put_journal_head(jh);
    return 0;
  } else {
    BUG_ON(owner != running);
    may_free = dispose_buffer(jh, owner);
  }
  jh->b_dirtied_in_tx = 0;
  spin_unlock(&journal->j_lists_guard);
  spin_unlock(&jh->b_state_guard);
  up_write(&journal->j_state_guard);
  jbd2_journal_put_journal_head(jh);
  zap_buffer(bh);
  return may_free;
}

}  // namespace

int jbd2_journal_invalidatepage(journal_t *journal, struct page *page, unsigned int offset, unsigned int length) {
  BUG_ON(!PageLocked(page));
  if (!page_has_buffers(page)) return 0;
  if (offset > 4096 || length > 4096 - offset) {
    WARN_ON(1);
    return 0;
  }
  bool partial = offset != 0 || length < 4096;
  unsigned int stop = offset + length;
  struct buffer_head *head = page_buffers(page), *bh = head;
  unsigned int start = 0;
  bool may_free = true;
  do {
    struct buffer_head *next = bh->b_page_next;
    unsigned int end = start + bh->b_size;
    if (end > stop) return 0;
    if (offset <= start) {
      lock_buffer(bh);
      int ret = unmap_buffer(journal, bh, partial);
      unlock_buffer(bh);
      if (ret < 0) return ret;
      may_free &= ret == 1;
    }
    start = end;
    bh = next;
  } while (bh != head);
  if (!partial && may_free && try_to_free_buffers(page)) BUG_ON(page_has_buffers(page));
  return 0;
}

int jbd2_journal_try_to_free_buffers(journal_t *journal, struct page *page) {
  BUG_ON(!PageLocked(page));
  struct buffer_head *head = page_buffers(page), *bh = head;
  bool write_error = false;
  int ret = 0;
  do {
    struct jbd2_journal_head *jh = jbd2_journal_grab_journal_head(bh);
    if (!jh) {
      bh = bh->b_page_next;
      continue;
    }
    spin_lock(&jh->b_state_guard);
    if (!buffer_locked(bh) && !buffer_dirty(bh) && !jh->b_transaction && !jh->b_next_transaction) {
      spin_lock(&journal->j_lists_guard);
      jbd2_remove_from_checkpoint(jh);
      spin_unlock(&journal->j_lists_guard);
    }
    spin_unlock(&jh->b_state_guard);
    jbd2_journal_put_journal_head(jh);
    if (buffer_jbd(bh)) goto busy;  // the journal still needs it
    if (buffer_write_io_error(bh)) {
      printk(KERN_ERR "JBD2: Error while async write back metadata bh %llu.\n", (unsigned long long)bh->b_blocknr);
      write_error = true;
    }
    bh = bh->b_page_next;
  } while (bh != head);
  ret = try_to_free_buffers(page);
busy:
  // A metadata block that failed to go home must not be lost unnoticed.
  if (write_error) jbd2_journal_abort(journal, -EIO);
  return ret;
}
