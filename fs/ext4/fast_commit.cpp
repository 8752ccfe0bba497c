// ext4 fast commits: what changed since the last full commit (inodes, their
// block ranges, created, linked and unlinked names) is tracked per
// transaction, and an fsync writes just that as tag-length-value records
// into the fast-commit area at the end of the journal.  Anything the
// records cannot express makes the transaction ineligible, and the fsync
// then falls back to a full commit.  The replay is fc_replay.cpp's.
#include "ext4.h"

#include "nolvo/blk_mq.h"
#include "nolvo/blkdev.h"
#include "nolvo/crc32.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"

namespace {

// Notes changes as they happen and writes them out in compact form when asked. The ext4_fc_note_
// calls feed note_change and note_dentry, which queue inodes and names on the main queues, or on
// staging while a commit runs. ext4_fc_commit_inode_changes claims the journal and calls
// fc_perform_commit, which settles file data and then writes head, names, ranges, inodes and tail;
// fc_cleanup afterwards empties main and moves staging into it. fc_guard covers changes to the
// queues, flags and statistics. ext4_fc_init and ext4_fc_init_dentry_cache have to run before
// tracking starts.
const char *const fc_reason_text[EXT4_FC_REASON_MAX] = {
    "Extended attributes changed", "Cross rename",       "Journal flag changed", "Insufficient memory",
    "Swap boot",                   "Resize",             "Dir renamed",          "Falloc range op",
    "Data journalling",            "FC Commit Failed",
};

struct ext4_fc_info *FC(struct super_block *sb) { return &EXT4_SB(sb)->s_fc; }

// Replay changes the filesystem too, and those changes must not be tracked as new ones, so the
// replay state switches tracking off.
bool fc_enabled(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  return sbi->s_journal && test_opt2(sb, EXT4_MOUNT2_JOURNAL_FAST_COMMIT) && !(sbi->s_mount_state & EXT4_FC_REPLAY);
}

// There are two sources: the flag stays up until fc_cleanup clears it, while the counter covers
// operations that are still running.
bool fc_ineligible(struct super_block *sb) {
  return (EXT4_SB(sb)->s_mount_flags & EXT4_MF_FC_INELIGIBLE) || atomic_read(&FC(sb)->fc_ineligible_ops) > 0;
}

void count_reason(struct ext4_fc_info *fc, int reason) {
  spin_lock(&fc->fc_guard);
  fc->fc_stats.fc_ineligible_reason_count[reason]++;
  spin_unlock(&fc->fc_guard);
}

// Returns 0 where there is no journal transaction behind the handle.
tid_t handle_tid(handle_t *handle) { return ext4_handle_valid(handle) && handle->h_tx ? handle->h_tx->tx_tid : 0; }

// ---- noting changes ------------------------------------------------------------------------------------------

enum class fc_update { range, inode };

// Runs one tracking update under i_fc_lock; queues the inode when asked.
int note_change(handle_t *handle, struct inode *inode, fc_update kind, u32 first, u32 last, bool enqueue) {
  struct super_block *sb = inode->i_sb;
  if (!fc_enabled(sb)) return 0;
  if (fc_ineligible(sb)) return -EINVAL;
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct ext4_fc_info *fc = FC(sb);
  mutex_lock(&ei->i_fc.i_fc_lock);
  tid_t tid = handle_tid(handle);
  bool same_tx = tid == ei->i_fsync_tid;
  // A range noted under another transaction is discarded, not merged into this one.
  if (!same_tx) {
    ei->i_fc.i_fc_block_count = 0;
    ei->i_fsync_tid = tid;
  }
  if (kind == fc_update::range) {
    if (same_tx && ei->i_fc.i_fc_block_count) {
      // With blocks 10 to 19 noted, a change to blocks 30 to 34 gives first 10 and count 25.
      u32 old_last = ei->i_fc.i_fc_first_block + ei->i_fc.i_fc_block_count - 1;
      u32 lo = first < ei->i_fc.i_fc_first_block ? first : ei->i_fc.i_fc_first_block;
      u32 hi = last > old_last ? last : old_last;
      ei->i_fc.i_fc_first_block = lo;
      ei->i_fc.i_fc_block_count = hi - lo + 1;
    } else {
      ei->i_fc.i_fc_first_block = first;
      ei->i_fc.i_fc_block_count = last - first + 1;
    }
  }
  mutex_unlock(&ei->i_fc.i_fc_lock);
  if (enqueue) {
    spin_lock(&fc->fc_guard);
    // The single link puts an inode on one queue at a time; one that is already queued keeps its
    // place.
    if (list_empty(&ei->i_fc.i_fc_link)) {
      int q = (EXT4_SB(sb)->s_mount_flags & EXT4_MF_FC_COMMITTING) ? EXT4_FC_Q_STAGING : EXT4_FC_Q_MAIN;
      list_add_tail(&ei->i_fc.i_fc_link, &fc->fc_inode_queues[q]);
    }
    spin_unlock(&fc->fc_guard);
  }
  return 0;
}

// The records of name changes waiting for the next fast commit.
struct kmem_cache *ext4_fc_dentry_cachep;

// A short name lives in fd_iname inside the record, so only a separately allocated one is freed on
// its own.
void free_dentry_update(struct ext4_fc_dentry_update *fd) {
  if (fd->fd_name != fd->fd_iname) kfree((void *)fd->fd_name);
  kmem_cache_free(ext4_fc_dentry_cachep, fd);
}

// A name change: a record on the main (or, while a commit runs, staging) dentry queue.
void note_dentry(handle_t *, struct inode *inode, struct dentry *dentry, int op) {
  struct super_block *sb = inode->i_sb;
  if (!fc_enabled(sb) || fc_ineligible(sb)) return;
  if (S_ISDIR(inode->i_mode)) {
    // Directories have no inode records, and the parent's link count changes with them: the
    // name could not be replayed, so a full commit must carry it.
    struct ext4_fc_info *fc = FC(sb);
    spin_lock(&fc->fc_guard);
    EXT4_SB(sb)->s_mount_flags |= EXT4_MF_FC_INELIGIBLE;
    spin_unlock(&fc->fc_guard);
    return;
  }
  struct inode *dir = d_inode(dentry->d_parent);
  u32 len = dentry->d_name.len;
  // GFP_NOFS keeps memory reclaim from re-entering the filesystem while a transaction is open.
  auto *fd = (struct ext4_fc_dentry_update *)kmem_cache_zalloc(ext4_fc_dentry_cachep, GFP_NOFS);
  u8 *name = fd ? fd->fd_iname : nullptr;
  // A name longer than the inline field gets its own buffer. If either allocation fails, fd ends
  // up null, and the change is left to a full commit instead of being lost.
  if (fd && len > EXT4_FC_INLINE_NAME) {
    name = (u8 *)kmalloc(len, GFP_NOFS);
    if (!name) {
      kmem_cache_free(ext4_fc_dentry_cachep, fd);
      fd = nullptr;
    }
  }
  if (!fd) {
    ext4_fc_flag_ineligible(sb, EXT4_FC_REASON_NOMEM);
    return;
  }
  fd->fd_op = op;
  fd->fd_parent = (u32)dir->i_ino;
  fd->fd_ino = (u32)inode->i_ino;
  fd->fd_name_len = len;
  memcpy(name, dentry->d_name.name, len);
  fd->fd_name = name;
  struct ext4_fc_info *fc = FC(sb);
  spin_lock(&fc->fc_guard);
  // A running commit is walking the main queue, so a new record waits in staging until fc_cleanup
  // moves it over.
  int q = (EXT4_SB(sb)->s_mount_flags & EXT4_MF_FC_COMMITTING) ? EXT4_FC_Q_STAGING : EXT4_FC_Q_MAIN;
  list_add_tail(&fd->fd_list, &fc->fc_dentry_queues[q]);
  spin_unlock(&fc->fc_guard);
}

// An inode that is not queued is not being written, whatever its state bit says. fc_cleanup
// unlinks the inode and clears the bit before waking waiters.
bool inode_committing(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  return !list_empty(&ei->i_fc.i_fc_link) && (ei->i_state_bits & EXT4_STATE_FC_COMMITTING);
}

// Waits (fc_guard held, released while sleeping) until no fast commit writes the inode.
void wait_not_committing(struct ext4_fc_info *fc, struct inode *inode) {
  // The condition is tested again with fc_guard held, since another commit may start between the
  // wakeup and taking the lock.
  while (inode_committing(inode)) {
    spin_unlock(&fc->fc_guard);
    wait_event(EXT4_I(inode)->i_fc.i_fc_wait, !inode_committing(inode));
    spin_lock(&fc->fc_guard);
  }
}

// ---- writing records ----------------------------------------------------------------------------------------


void fc_end_io(struct buffer_head *bh, int uptodate) {
  if (uptodate)
    set_buffer_uptodate(bh);
  else
    clear_buffer_uptodate(bh);
  unlock_buffer(bh);
}

// Sends off the current block and forgets it, so that the next fc_reserve takes a fresh one.
// Nothing is waited for here; ext4_fc_commit_inode_changes waits for all the blocks of a commit
// together.
void fc_submit_block(struct super_block *sb) {
  struct ext4_fc_info *fc = FC(sb);
  struct buffer_head *bh = fc->fc_block_bh;
  if (!bh) return;
  unsigned int flags = REQ_SYNC_IO;
  // With barriers on, writes that the device has completed before are made durable ahead of this
  // block, and the block itself is durable when its write completes.
  if (test_opt(sb, EXT4_MOUNT_BARRIER)) flags |= REQ_PREFLUSH | REQ_FUA_WRITE;
  lock_buffer(bh);
  clear_buffer_dirty(bh);
  set_buffer_uptodate(bh);
  bh->b_done = fc_end_io;
  submit_bh(REQ_OP_WRITE, flags, bh);
  fc->fc_block_bh = nullptr;
}

// n bytes for a record in the current block, or after a pad in a new one; null when the area is full.
u8 *fc_reserve(struct super_block *sb, u32 n, u32 *crc) {
  struct ext4_fc_info *fc = FC(sb);
  u32 bsize = sb->s_blocksize;
  // The four extra bytes keep room for a pad header behind even the largest record.
  if (n + 4 > bsize) return nullptr;
  if (!fc->fc_block_bh) {
    if (jbd2_fc_get_buf(EXT4_SB(sb)->s_journal, &fc->fc_block_bh) || !fc->fc_block_bh) {
      fc->fc_block_bh = nullptr;
      return nullptr;
    }
    memset(fc->fc_block_bh->b_bytes, 0, bsize);
  }
  // fc_bytes runs on over several fast commits, and its remainder is the position in the current
  // block.
  u32 off = (u32)fc->fc_bytes % bsize;
  // The strict test leaves space for a later pad header: at offset 4000 of a 4096-byte block, at
  // most 90 bytes fit.
  if (n + 4 < bsize - off - 1) {
    fc->fc_bytes += (s32)n;
    return (u8 *)fc->fc_block_bh->b_bytes + off;
  }
  // Pad out the block: the pad's header, then zeros to its end, all in the CRC.
  u8 *dst = (u8 *)fc->fc_block_bh->b_bytes + off;
  struct ext4_fc_tl tl = {EXT4_FC_TAG_PAD, (u16)(bsize - off - 5)};
  memcpy(dst, &tl, sizeof(tl));
  memset(dst + sizeof(tl), 0, bsize - off - sizeof(tl));
  if (crc) *crc = ext4_chksum(EXT4_SB(sb), *crc, dst, bsize - off);
  fc_submit_block(sb);
  if (jbd2_fc_get_buf(EXT4_SB(sb)->s_journal, &fc->fc_block_bh) || !fc->fc_block_bh) {
    fc->fc_block_bh = nullptr;
    return nullptr;
  }
  memset(fc->fc_block_bh->b_bytes, 0, bsize);
  // The count skips the padded rest of the old block: with 4096-byte blocks, 100 bytes that do not
  // fit at 4000 take fc_bytes to 4196.
  fc->fc_bytes = (s32)(((u32)fc->fc_bytes / bsize + 1) * bsize + n);
  return (u8 *)fc->fc_block_bh->b_bytes;
}

// One record from a header and up to two value pieces.
bool fc_add_tlv(struct super_block *sb, u16 tag, const void *v1, u32 n1, const void *v2, u32 n2, u32 *crc) {
  u32 len = n1 + n2;
  u8 *dst = fc_reserve(sb, (u32)sizeof(struct ext4_fc_tl) + len, crc);
  if (!dst) return false;
  struct ext4_fc_tl tl = {tag, (u16)len};
  memcpy(dst, &tl, sizeof(tl));
  if (n1) memcpy(dst + sizeof(tl), v1, n1);
  if (n2) memcpy(dst + sizeof(tl) + n1, v2, n2);
  // The CRC grows in the order the records are laid out, header and value alike, so that the
  // tail's checksum can stand for everything before it in the commit.
  if (crc) *crc = ext4_chksum(EXT4_SB(sb), *crc, dst, sizeof(tl) + len);
  return true;
}

bool fc_put_head(struct super_block *sb, u32 *crc) {
  journal_t *journal = EXT4_SB(sb)->s_journal;
  struct ext4_fc_head head = {0, journal->j_running_transaction ? journal->j_running_transaction->tx_tid : 0};
  return fc_add_tlv(sb, EXT4_FC_TAG_HEAD, &head, sizeof(head), nullptr, 0, crc);
}

// Closes a commit. The stored CRC covers the records before it and the tail's own header and
// transaction id, but not the CRC field. The block goes out even when it is mostly empty.
int fc_put_tail(struct super_block *sb, u32 crc) {
  struct ext4_fc_info *fc = FC(sb);
  u32 bsize = sb->s_blocksize;
  u8 *dst = fc_reserve(sb, (u32)(sizeof(struct ext4_fc_tl) + sizeof(struct ext4_fc_tail)), &crc);
  if (!dst) return -ENOSPC;
  u32 off = (u32)fc->fc_bytes % bsize;
  struct ext4_fc_tl tl = {EXT4_FC_TAG_TAIL, (u16)(bsize - off - 1 + sizeof(struct ext4_fc_tail))};
  // Rounding up makes the next fast commit start in a block of its own: with 4096-byte blocks,
  // 4208 becomes 8192. The remainder above must therefore be taken first.
  fc->fc_bytes = (s32)(((u32)fc->fc_bytes + bsize - 1) / bsize * bsize);
  journal_t *journal = EXT4_SB(sb)->s_journal;
  struct ext4_fc_tail tail = {journal->j_running_transaction ? journal->j_running_transaction->tx_tid : 0, 0};
  memcpy(dst, &tl, sizeof(tl));
  memcpy(dst + sizeof(tl), &tail.fc_tid, sizeof(tail.fc_tid));
  crc = ext4_chksum(EXT4_SB(sb), crc, dst, sizeof(tl) + sizeof(tail.fc_tid));
  memcpy(dst + sizeof(tl) + sizeof(tail.fc_tid), &crc, sizeof(crc));
  fc_submit_block(sb);
  return 0;
}

int fc_put_inode_record(struct inode *inode, u32 *crc) {
  struct ext4_inode_loc loc;
  int err = __ext4_get_inode_loc_noinmem(inode, &loc);
  if (err) return err;
  // The record holds the base inode and the extra fields in use: 128 bytes plus an i_extra_isize
  // of 32 make 160.
  u32 len = EXT4_GOOD_OLD_INODE_SIZE;
  if (EXT4_SB(inode->i_sb)->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE) len += EXT4_I(inode)->i_extra_isize;
  struct ext4_fc_inode rec = {(u32)inode->i_ino};
  bool ok = fc_add_tlv(inode->i_sb, EXT4_FC_TAG_INODE, &rec, sizeof(rec), ext4_raw_inode(&loc), len, crc);
  // The raw inode points into this buffer, so it is released only after fc_add_tlv has copied the
  // bytes.
  brelse(loc.bh);
  return ok ? 0 : -ECANCELED;
}

// The inode's tracked range as add-range and del-range records.
int fc_put_ranges(struct inode *inode, u32 *crc) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct super_block *sb = inode->i_sb;
  mutex_lock(&ei->i_fc.i_fc_lock);
  u32 first = ei->i_fc.i_fc_first_block, count = ei->i_fc.i_fc_block_count;
  // The range is taken and cleared under one lock. A new file's ranges go out with its name in
  // fc_put_dentries, and the later walk over the inodes then finds a count of zero and does not
  // write them twice.
  ei->i_fc.i_fc_block_count = 0;
  mutex_unlock(&ei->i_fc.i_fc_lock);
  if (!count) return 0;
  u32 cur = first, end = first + count - 1;
  while (cur <= end) {
    struct ext4_map_request map = {};
    map.m_lblock = cur;
    map.m_len = end - cur + 1;
    // Without a handle and with no flags this only looks the mapping up and allocates nothing.
    int ret = ext4_map_blocks(nullptr, inode, &map, 0);
    if (ret < 0) return -ECANCELED;
    if (map.m_len == 0) {
      // An empty answer still has to move forward by a block, and a wrap to 0 means that the
      // highest block number has been passed.
      cur++;
      if (!cur) break;
      continue;
    }
    if (ret == 0) {
      // A hole within the tracked range is recorded as a deletion, so that replay drops blocks
      // which the last full commit still had there.
      struct ext4_fc_del_range del = {(u32)inode->i_ino, map.m_lblock, map.m_len};
      if (!fc_add_tlv(sb, EXT4_FC_TAG_DEL_RANGE, &del, sizeof(del), nullptr, 0, crc)) return -ENOSPC;
    } else {
      bool unwritten = map.m_flags & EXT4_MAP_UNWRITTEN;
      u32 max = unwritten ? EXT4_EXT_UNWRITTEN_MAX_LEN : EXT4_EXT_INIT_MAX_LEN;
      // An on-disk extent can hold 32768 written blocks, or one fewer if unwritten. A run of 40000
      // written blocks thus becomes records of 32768 and 7232, the second from the next pass.
      if (map.m_len > max) map.m_len = max;
      struct ext4_disk_extent ex = {};
      ex.ee_block = map.m_lblock;
      ext4_ext_set_len(&ex, map.m_len, unwritten);
      ext4_ext_store_pblock(&ex, map.m_pblock);
      struct ext4_fc_add_range add = {(u32)inode->i_ino, ex.ee_block, ex.ee_len, ex.ee_pblk_hi, ex.ee_pblk_lo};
      if (!fc_add_tlv(sb, EXT4_FC_TAG_ADD_RANGE, &add, sizeof(add), nullptr, 0, crc)) return -ENOSPC;
    }
    u32 next = cur + map.m_len;
    // Stops when the block number wraps past its maximum, where the loop condition alone would
    // start over at the beginning.
    if (next <= cur) break;
    cur = next;
  }
  return 0;
}

// Searches by number, because a name record holds no pointer to its inode, which may have been
// untracked since. The result is null in that case.
struct ext4_incore_inode *main_queue_inode(struct ext4_fc_info *fc, u32 ino) {
  struct ext4_incore_inode *ei;
  list_for_each_entry(ei, &fc->fc_inode_queues[EXT4_FC_Q_MAIN], i_fc.i_fc_link) if (ei->vfs_inode.i_ino == ino)
      return ei;
  return nullptr;
}

// Records go out in queue order, which is the order the changes were noted in. For a created file
// the inode and its ranges come before the name, so the name does not refer to an inode that
// replay has yet to see.
int fc_put_dentries(struct super_block *sb, u32 *crc) {
  struct ext4_fc_info *fc = FC(sb);
  struct ext4_fc_dentry_update *fd;
  list_for_each_entry(fd, &fc->fc_dentry_queues[EXT4_FC_Q_MAIN], fd_list) {
    if (fd->fd_op == EXT4_FC_TAG_CREAT) {
      // Written only while the inode is still tracked (a file deleted since has none).
      struct ext4_incore_inode *ei = main_queue_inode(fc, fd->fd_ino);
      if (!ei) continue;
      int err = fc_put_inode_record(&ei->vfs_inode, crc);
      if (!err) err = fc_put_ranges(&ei->vfs_inode, crc);
      if (err) return err;
    }
    struct ext4_fc_dentry_info di = {fd->fd_parent, fd->fd_ino};
    if (!fc_add_tlv(sb, (u16)fd->fd_op, &di, sizeof(di), fd->fd_name, fd->fd_name_len, crc)) return -ENOSPC;
  }
  return 0;
}

// Works in strict stages: mark the inodes and wait for their open updates, start their data
// writes, wait for those, and only then write records. Records that became durable before the data
// could expose stale blocks after a crash. An early return leaves the marks set; fc_cleanup
// removes them after the full commit that follows.
int fc_perform_commit(journal_t *journal) {
  struct super_block *sb = (struct super_block *)journal->j_owner;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_fc_info *fc = FC(sb);
  struct ext4_incore_inode *ei;
  int err = 0;
  spin_lock(&fc->fc_guard);
  sbi->s_mount_flags |= EXT4_MF_FC_COMMITTING;
  list_for_each_entry(ei, &fc->fc_inode_queues[EXT4_FC_Q_MAIN], i_fc.i_fc_link) {
    // Set before the update count is read: ext4_fc_begin_inode_update waits on this bit, so no
    // further update joins and the count can only fall.
    ei->i_state_bits |= EXT4_STATE_FC_COMMITTING;
    while (atomic_read(&ei->i_fc.i_fc_updates)) {
      spin_unlock(&fc->fc_guard);
      // The update may itself wait for a full commit (a handle that finds
      // the transaction full, a journal flush), and the full commit waits
      // for this fast commit: once one waits, this commit gives way and
      // falls back to it.
      if (READ_ONCE(journal->j_state_flags) & JF_FULL_COMMIT_RUNNING) err = -EAGAIN;
      else wait_event_timeout(ei->i_fc.i_fc_wait, !atomic_read(&ei->i_fc.i_fc_updates), 1);
      spin_lock(&fc->fc_guard);
      if (err) break;
    }
    if (err) break;
    // Submitting data can sleep, which is not allowed under a spinlock.
    spin_unlock(&fc->fc_guard);
    if (ei->jinode) err = jbd2_submit_inode_data(ei->jinode);
    spin_lock(&fc->fc_guard);
    if (err) break;
  }
  spin_unlock(&fc->fc_guard);
  if (err) return err;
  // The queue only changes under the fast-commit exclusion, so it can be walked unlocked from here.
  list_for_each_entry(ei, &fc->fc_inode_queues[EXT4_FC_Q_MAIN], i_fc.i_fc_link) {
    if (!(ei->i_state_bits & EXT4_STATE_FC_COMMITTING) || !ei->jinode) continue;
    err = jbd2_wait_inode_data(journal, ei->jinode);
    if (err) return err;
  }
  // Flushes sent with the journal blocks do not reach a separate data device, so that one is
  // flushed here, before any record refers to its blocks.
  if (journal->j_fs_device != journal->j_device) blkdev_issue_flush(journal->j_fs_device, GFP_NOFS);
  struct task_plug plug;
  blk_start_plug(&plug);
  u32 crc = 0;
  // fc_bytes is zero just for the first fast commit after a full one, so the head is written once.
  // Later commits append behind the previous tail, each with a CRC starting from zero.
  if (fc->fc_bytes == 0 && !fc_put_head(sb, &crc)) err = -ENOSPC;
  if (!err) err = fc_put_dentries(sb, &crc);
  if (!err) {
    list_for_each_entry(ei, &fc->fc_inode_queues[EXT4_FC_Q_MAIN], i_fc.i_fc_link) {
      if (!(ei->i_state_bits & EXT4_STATE_FC_COMMITTING)) continue;
      err = fc_put_ranges(&ei->vfs_inode, &crc);
      if (!err) err = fc_put_inode_record(&ei->vfs_inode, &crc);
      if (err) break;
    }
  }
  if (!err) err = fc_put_tail(sb, crc);
  blk_finish_plug(&plug);
  return err;
}

// After a fast commit (full 0) or every full commit (full 1).
void fc_cleanup(journal_t *journal, int full) {
  struct super_block *sb = (struct super_block *)journal->j_owner;
  if (!sb || !EXT4_SB(sb)) return;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_fc_info *fc = FC(sb);
  // The buffers are released next, so the pointer to a partly filled block must not outlive them.
  if (full && fc->fc_block_bh) fc->fc_block_bh = nullptr;
  jbd2_fc_release_bufs(journal);
  LIST_HEAD(freed);
  spin_lock(&fc->fc_guard);
  struct ext4_incore_inode *ei, *ein;
  list_for_each_entry_safe(ei, ein, &fc->fc_inode_queues[EXT4_FC_Q_MAIN], i_fc.i_fc_link) {
    list_del_init(&ei->i_fc.i_fc_link);
    ei->i_state_bits &= ~EXT4_STATE_FC_COMMITTING;
    ei->i_fc.i_fc_block_count = 0;
    // Wakes those in wait_not_committing, for whom the inode is now neither linked nor marked.
    wake_up_all(&ei->i_fc.i_fc_wait);
  }
  list_splice_init(&fc->fc_dentry_queues[EXT4_FC_Q_MAIN], &freed);
  list_splice_init(&fc->fc_inode_queues[EXT4_FC_Q_STAGING], &fc->fc_inode_queues[EXT4_FC_Q_MAIN]);
  list_splice_init(&fc->fc_dentry_queues[EXT4_FC_Q_STAGING], &fc->fc_dentry_queues[EXT4_FC_Q_MAIN]);
  sbi->s_mount_flags &= ~(EXT4_MF_FC_COMMITTING | EXT4_MF_FC_INELIGIBLE);
  // A full commit makes the earlier records obsolete, so the area is filled from its start again.
  // After a fast commit the count stays, and the next one appends.
  if (full) fc->fc_bytes = 0;
  spin_unlock(&fc->fc_guard);
  struct ext4_fc_dentry_update *fd, *fdn;
  list_for_each_entry_safe(fd, fdn, &freed, fd_list) {
    list_del(&fd->fd_list);
    free_dentry_update(fd);
  }
}

}  // namespace

// ---- tracking interfaces ---------------------------------------------------------------------------------

void ext4_fc_init(struct super_block *sb) {
  struct ext4_fc_info *fc = FC(sb);
  memset(fc, 0, sizeof(*fc));
  for (int q = 0; q < 2; q++) {
    INIT_LIST_HEAD(&fc->fc_inode_queues[q]);
    INIT_LIST_HEAD(&fc->fc_dentry_queues[q]);
  }
  spin_lock_init(&fc->fc_guard);
}

void ext4_fc_inode_setup(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  INIT_LIST_HEAD(&ei->i_fc.i_fc_link);
  ei->i_fc.i_fc_first_block = 0;
  ei->i_fc.i_fc_block_count = 0;
  atomic_set(&ei->i_fc.i_fc_updates, 0);
  init_waitqueue_head(&ei->i_fc.i_fc_wait);
  mutex_init(&ei->i_fc.i_fc_lock);
}

// Waiting and counting happen under one hold of fc_guard, so a commit either sees this update in
// the count or has finished with the inode. Needs a matching ext4_fc_end_inode_update; until that
// comes, a fast commit with this inode queued keeps waiting, or gives way to a full one.
void ext4_fc_begin_inode_update(struct inode *inode) {
  if (!fc_enabled(inode->i_sb)) return;
  struct ext4_fc_info *fc = FC(inode->i_sb);
  spin_lock(&fc->fc_guard);
  wait_not_committing(fc, inode);
  atomic_inc(&EXT4_I(inode)->i_fc.i_fc_updates);
  spin_unlock(&fc->fc_guard);
}

void ext4_fc_end_inode_update(struct inode *inode) {
  if (!fc_enabled(inode->i_sb)) return;
  struct ext4_incore_inode *ei = EXT4_I(inode);
  // The last update to finish wakes the commit that waits for the count to reach zero.
  if (atomic_dec_and_test(&ei->i_fc.i_fc_updates)) wake_up_all(&ei->i_fc.i_fc_wait);
}

// Takes the inode off its queue, waiting first for a commit that is still using it. Its name
// records stay queued, which is why they refer to it by number.
void ext4_fc_untrack_inode(struct inode *inode) {
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  if (!sbi || !sbi->s_journal) return;
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct ext4_fc_info *fc = FC(inode->i_sb);
  spin_lock(&fc->fc_guard);
  if (!list_empty(&ei->i_fc.i_fc_link)) {
    wait_not_committing(fc, inode);
    // The commit waited for may have unlinked the inode already; removing an entry that links to
    // itself does nothing.
    list_del_init(&ei->i_fc.i_fc_link);
  }
  spin_unlock(&fc->fc_guard);
}

// Without fast commits (or during their replay) nothing is counted or flagged.
void ext4_fc_flag_ineligible(struct super_block *sb, int reason) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (!fc_enabled(sb)) return;
  // A reason outside the table is a caller's fault: the full commit still follows.
  const bool known = reason >= 0 && reason < EXT4_FC_REASON_MAX;
  WARN_ON(!known);
  struct ext4_fc_info *fc = FC(sb);
  spin_lock(&fc->fc_guard);
  sbi->s_mount_flags |= EXT4_MF_FC_INELIGIBLE;
  if (known) fc->fc_stats.fc_ineligible_reason_count[reason]++;
  spin_unlock(&fc->fc_guard);
}

// For an operation that takes a while: fast commits are refused as long as the count is above
// zero. It is a counter because several such operations can overlap, and each call needs its
// ext4_fc_end_ineligible_op.
void ext4_fc_begin_ineligible_op(struct super_block *sb, int reason) {
  if (!fc_enabled(sb)) return;
  struct ext4_fc_info *fc = FC(sb);
  if (reason >= 0 && reason < EXT4_FC_REASON_MAX) count_reason(fc, reason);
  atomic_inc(&fc->fc_ineligible_ops);
}

void ext4_fc_end_ineligible_op(struct super_block *sb) {
  if (!fc_enabled(sb)) return;
  struct ext4_fc_info *fc = FC(sb);
  // The flag goes up before the count drops, so there is no moment at which the finished change
  // looks fit for a fast commit.
  spin_lock(&fc->fc_guard);
  EXT4_SB(sb)->s_mount_flags |= EXT4_MF_FC_INELIGIBLE;
  spin_unlock(&fc->fc_guard);
  atomic_dec(&fc->fc_ineligible_ops);
}

void ext4_fc_note_unlink_of(handle_t *handle, struct inode *inode, struct dentry *dentry) {
  note_dentry(handle, inode, dentry, EXT4_FC_TAG_UNLINK);
}
void ext4_fc_note_link_of(handle_t *handle, struct inode *inode, struct dentry *dentry) {
  note_dentry(handle, inode, dentry, EXT4_FC_TAG_LINK);
}
void ext4_fc_note_create_of(handle_t *handle, struct inode *inode, struct dentry *dentry) {
  note_dentry(handle, inode, dentry, EXT4_FC_TAG_CREAT);
}
void ext4_fc_note_unlink(handle_t *handle, struct dentry *dentry) {
  ext4_fc_note_unlink_of(handle, d_inode(dentry), dentry);
}
void ext4_fc_note_link(handle_t *handle, struct dentry *dentry) {
  ext4_fc_note_link_of(handle, d_inode(dentry), dentry);
}
void ext4_fc_note_create(handle_t *handle, struct dentry *dentry) {
  ext4_fc_note_create_of(handle, d_inode(dentry), dentry);
}

void ext4_fc_note_inode(handle_t *handle, struct inode *inode) {
  if (S_ISDIR(inode->i_mode) || !fc_enabled(inode->i_sb)) return;
  // Records describe inodes, ranges and names but carry no file contents, so journalled data needs
  // a full commit.
  if (ext4_inode_journals_data(inode)) {
    ext4_fc_flag_ineligible(inode->i_sb, EXT4_FC_REASON_INODE_JOURNAL_DATA);
    return;
  }
  // Leaves a range noted in the same transaction as it is; the two zeros are not used for this
  // kind.
  note_change(handle, inode, fc_update::inode, 0, 0, true);
}

void ext4_fc_note_range(handle_t *handle, struct inode *inode, u32 first, u32 last) {
  if (S_ISDIR(inode->i_mode) || !fc_enabled(inode->i_sb)) return;
  // Reserved inodes, numbered below s_first_ino, have no ranges tracked, and an inverted range is
  // ignored.
  if (inode->i_ino < EXT4_SB(inode->i_sb)->s_first_ino || last < first) return;
  note_change(handle, inode, fc_update::range, first, last, true);
}

// ---- the commit --------------------------------------------------------------------------------------------

int ext4_fc_commit_inode_changes(journal_t *journal, tid_t tid) {
  struct super_block *sb = (struct super_block *)journal->j_owner;
  struct ext4_fc_info *fc = FC(sb);
  enum { ok, ineligible, already, start_failed, failed } reason = ok;
  u64 start = ktime_get_mono_fast_ns();
  // Read before trying, so that a fast commit finished by someone else in the meantime can be
  // noticed.
  int subtid = atomic_read(&fc->fc_subtid);
  u32 nblocks = 0;
  if (!test_opt2(sb, EXT4_MOUNT2_JOURNAL_FAST_COMMIT) || fc_ineligible(sb)) {
    reason = ineligible;
  } else {
    int err;
    for (;;) {
      err = jbd2_fc_begin_commit(journal, tid);
      if (err != -EALREADY) break;
      // Another commit is in progress. As long as no fast commit has finished since entry and tid
      // is not committed, try again; otherwise the other commit counts as having covered this
      // request.
      if (atomic_read(&fc->fc_subtid) == subtid && tid > journal->j_committed_tid) continue;
      reason = already;
      break;
    }
    if (reason == ok && err) {
      count_reason(fc, EXT4_FC_REASON_COMMIT_FAILED);
      reason = start_failed;
    } else if (reason == ok) {
      u32 bsize = sb->s_blocksize;
      u32 before = ((u32)fc->fc_bytes + bsize - 1) / bsize;
      err = fc_perform_commit(journal);
      if (!err) {
        // Blocks used by this commit alone: with 4096-byte blocks, going from 8192 to 16384 bytes
        // means 4 minus 2, so 2 blocks to wait for.
        nblocks = ((u32)fc->fc_bytes + bsize - 1) / bsize - before;
        err = jbd2_fc_wait_bufs(journal, (int)nblocks);
      }
      if (err) {
        count_reason(fc, EXT4_FC_REASON_COMMIT_FAILED);
        reason = failed;
      } else {
        // Raised before the journal is handed back, so that callers retrying above see the new
        // value once they can proceed.
        atomic_inc(&fc->fc_subtid);
        jbd2_fc_end_commit(journal);
      }
    }
  }
  if (reason == ok && fc_ineligible(sb)) {
    count_reason(fc, EXT4_FC_REASON_COMMIT_FAILED);
    reason = ineligible;
  }
  u64 elapsed = ktime_get_mono_fast_ns() - start;
  spin_lock(&fc->fc_guard);
  if (reason == ok || reason == already) {
    fc->fc_stats.fc_num_commits++;
    fc->fc_stats.fc_numblks += nblocks;
  } else {
    fc->fc_stats.fc_ineligible_commits++;
  }
  u64 avg = fc->fc_stats.s_fc_avg_commit_time;
  // A moving average in which the new time weighs a quarter: an average of 400 and a time of 800
  // give 500. The first sample is taken as it is, and the time of a fallback full commit is not
  // included.
  fc->fc_stats.s_fc_avg_commit_time = avg ? (elapsed + 3 * avg) / 4 : elapsed;
  spin_unlock(&fc->fc_guard);
  // After a failure midway the journal is still claimed by this fast commit, so the fallback has
  // to end that claim as well. In the cases below no claim is held.
  if (reason == failed) return jbd2_fc_end_commit_fallback(journal);
  if (reason == start_failed || reason == ineligible) return jbd2_complete_transaction(journal, tid);
  return 0;
}

void ext4_fc_attach_journal(struct super_block *sb, journal_t *journal) {
  // Set whatever the mount options are, since a journal may hold fast-commit records from an
  // earlier mount that had them on.
  journal->j_fc_replay = ext4_fc_replay_block;
  if (test_opt2(sb, EXT4_MOUNT2_JOURNAL_FAST_COMMIT)) journal->j_fc_cleanup = fc_cleanup;
}

int ext4_fc_show_stats(struct seq_file *seq, void *) {
  struct super_block *sb = (struct super_block *)seq->private_data;
  struct ext4_fc_info *fc = FC(sb);
  struct ext4_fc_stats s;
  // Copied under the lock and printed from the copy, so the figures belong together and no
  // printing happens under a spinlock.
  spin_lock(&fc->fc_guard);
  s = fc->fc_stats;
  spin_unlock(&fc->fc_guard);
  seq_printf(seq, "fc stats:\n%ld commits\n%ld ineligible\n%ld numblks\n%lluus avg_commit_time\n",
             (long)s.fc_num_commits, (long)s.fc_ineligible_commits, (long)s.fc_numblks,
             (unsigned long long)(s.s_fc_avg_commit_time / 1000));
  seq_puts(seq, "Ineligible reasons:\n");
  for (int i = 0; i < EXT4_FC_REASON_MAX; i++)
    seq_printf(seq, "\"%s\":\t%d\n", fc_reason_text[i], (int)s.fc_ineligible_reason_count[i]);
  return 0;
}

// Has to succeed before the first name change is noted, because note_dentry allocates its records
// from this cache.
int ext4_fc_init_dentry_cache(void) {
  ext4_fc_dentry_cachep = kmem_cache_create("ext4_fc_dentry_update", sizeof(struct ext4_fc_dentry_update), 0,
                                            SLAB_RECLAIM_ACCOUNT, nullptr);
  return ext4_fc_dentry_cachep ? 0 : -ENOMEM;
}

// The name records must have been freed by now, as a cache with objects in use cannot be
// destroyed.
void ext4_fc_destroy_dentry_cache(void) {
  kmem_cache_destroy(ext4_fc_dentry_cachep);
  ext4_fc_dentry_cachep = nullptr;
}
