// Replaying the log at load: a scan pass finds the last complete
// transaction, a revoke pass collects the revoke records, a replay pass
// writes the logged blocks of the complete transactions home, skipping
// revoked ones; then the fast-commit area goes to the owner's callback.
#include "jbd2_internal.h"

#include "nolvo/bdev.h"
#include "nolvo/blk_mq.h"
#include "nolvo/buffer_head.h"
#include "nolvo/crc32.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

// Buffers submitted at once by the read-ahead.
constexpr int READAHEAD_BATCH = 8;

// Drops the caller's reference on each buffer right after submission, because ll_rw_block holds
// its own until the read ends. The count goes back to zero so the same array can be filled again.
static void submit_batch(struct buffer_head **bufs, int *nbufs) {
  ll_rw_block(REQ_OP_READ, 0, *nbufs, bufs);
  for (int i = 0; i < *nbufs; i++) brelse(bufs[i]);
  *nbufs = 0;
}

// Reads a window of 128 KiB starting at `start` itself, which is 32 blocks of 4096 bytes. The
// window is cut at the log's length, also when the sum overflows 32 bits. Nothing is reported to
// the caller: a block that can't be mapped or allocated just ends the window.
static void log_readahead(journal_t *journal, u32 start) {
  u32 max = start + 131072u / (u32)journal->j_block_size;
  if (max > journal->j_length || max < start) max = journal->j_length;
  struct buffer_head *bufs[READAHEAD_BATCH];
  int nbufs = 0;
  for (u32 next = start; next < max; next++) {
    u64 blocknr;
    if (jbd2_journal_bmap(journal, next, &blocknr)) {
      printk(KERN_ERR "JBD2: bad block at offset %u\n", next);
      break;
    }
    struct buffer_head *bh = __getblk_gfp(journal->j_device, blocknr, (unsigned)journal->j_block_size, GFP_NOFS);
    if (!bh) break;
    // Buffers already read or locked for I/O need no new request, so only their reference is
    // dropped.
    if (!buffer_uptodate(bh) && !buffer_locked(bh)) {
      bufs[nbufs++] = bh;
      if (nbufs == READAHEAD_BATCH) submit_batch(bufs, &nbufs);
    } else {
      brelse(bh);
    }
  }
  // Also reached after an early break, so a partly filled batch is still submitted and its
  // references released.
  if (nbufs) submit_batch(bufs, &nbufs);
}

// Returns a referenced, up-to-date buffer that the caller must brelse, or an ERR_PTR; it never
// returns null, so callers test with IS_ERR. `offset` counts blocks within the log and is mapped
// to a device block here.
struct buffer_head *jbd2_read_log_block(journal_t *journal, u32 offset) {
  if (offset >= journal->j_length) {
    printk(KERN_ERR "JBD2: corrupted journal superblock\n");
    return (struct buffer_head *)ERR_PTR(-EUCLEAN);
  }
  u64 blocknr;
  int err = jbd2_journal_bmap(journal, offset, &blocknr);
  if (err) {
    printk(KERN_ERR "JBD2: bad block at offset %u\n", offset);
    return (struct buffer_head *)ERR_PTR(err);
  }
  struct buffer_head *bh = __getblk_gfp(journal->j_device, blocknr, (unsigned)journal->j_block_size, GFP_NOFS);
  if (!bh) return (struct buffer_head *)ERR_PTR(-ENOMEM);
  if (!buffer_uptodate(bh)) {
    // A buffer never read starts the read-ahead, which reads it too.
    if (!buffer_req(bh)) log_readahead(journal, offset);
    wait_on_buffer(bh);
  }
  if (!buffer_uptodate(bh)) {
    printk(KERN_ERR "JBD2: Failed to read block at offset %u\n", offset);
    brelse(bh);
    return (struct buffer_head *)ERR_PTR(-EIO);
  }
  return bh;
}

// Where the tags of a descriptor may end.
static u32 tag_space_end(const journal_t *journal) {
  return (u32)journal->j_block_size - (jbd2_journal_has_csum_v2or3(journal) ? sizeof(jbd2_disk_tail) : 0);
}

// Walks the tags of a descriptor; `fn(tag)` returns false to stop.
template <typename Fn>
static void for_each_tag(journal_t *journal, const u8 *block, Fn fn) {
  // The tag size depends on the journal's features. A tag without JBD2_FLAG_SAME_UUID is followed
  // by a 16-byte UUID: with 8-byte tags and a 12-byte header, the first tag is at 12, and the next
  // at 36 if a UUID follows or at 20 if not. The bound on `off` ends the walk even when a damaged
  // block has no last-tag flag.
  u32 tag_bytes = (u32)jbd2_tag_size(journal);
  u32 end = tag_space_end(journal);
  for (u32 off = sizeof(jbd2_disk_header); off + tag_bytes <= end;) {
    const u8 *tag = block + off;
    u16 flags = jbd2_tag_flags(journal, tag);
    if (!fn(tag)) return;
    off += tag_bytes;
    if (!(flags & JBD2_FLAG_SAME_UUID)) off += 16;
    if (flags & JBD2_FLAG_LAST_TAG) return;
  }
}

int jbd2_count_tags(journal_t *journal, struct buffer_head *bh) {
  int n = 0;
  for_each_tag(journal, (const u8 *)bh->b_bytes, [&](const u8 *) {
    n++;
    return true;
  });
  return n;
}

// The log block after `n`, wrapping at the log end.
static u32 wrap(const journal_t *journal, u32 n) {
  // With first 1 and end 1024, block 1024 becomes 1 and 1026 becomes 3. One subtraction is enough
  // only while `n` is less than a ring's length past the end.
  if (n >= journal->j_log_end) n -= journal->j_log_end - journal->j_log_first;
  return n;
}

// Copies the bytes out because the value may sit at an unaligned address.
static u32 be32_at(const void *p) {
  u32 v;
  memcpy(&v, p, 4);
  return jbd2_be32(v);
}

// Returns nonzero only for an error that must stop the pass. A log block that can't be read or
// fails its checksum is noted in `result` and skipped, so the remaining blocks still go home.
static int replay_tag(journal_t *journal, struct jbd2_recovery_info *info, const u8 *tag, u32 io_block, tid_t tid,
                      bool *block_error, int *result) {
  struct buffer_head *obh = jbd2_read_log_block(journal, io_block);
  if (IS_ERR(obh)) {
    int err = (int)PTR_ERR(obh);
    printk(KERN_ERR "JBD2: IO error %d recovering block %ld in log\n", err, (long)io_block);
    *result = err;
    return 0;
  }
  u64 blocknr = jbd2_tag_block(journal, tag);
  // Tested before the checksum, so damage in a revoked copy doesn't count as an error.
  if (jbd2_is_revoked(journal, blocknr, tid)) {
    brelse(obh);
    info->nr_revoke_hits++;
    return 0;
  }
  if (!jbd2_block_tag_csum_verify(journal, tag, obh->b_bytes, tid)) {
    brelse(obh);
    printk(KERN_ERR "JBD2: Invalid checksum recovering data block %llu in log\n", (unsigned long long)blocknr);
    *block_error = true;
    *result = -EBADMSG;
    return 0;
  }
  // The home block isn't read first, since the copy below overwrites all of it.
  struct buffer_head *nbh = __getblk_gfp(journal->j_fs_device, blocknr, (unsigned)journal->j_block_size, GFP_NOFS);
  if (!nbh) {
    printk(KERN_ERR "JBD2: Out of memory during recovery.\n");
    brelse(obh);
    return -ENOMEM;
  }
  lock_buffer(nbh);
  memcpy(nbh->b_bytes, obh->b_bytes, (size_t)journal->j_block_size);
  // A block that began with the journal's magic was logged with those four bytes changed, so that
  // it can't be taken for a journal header. They are put back here.
  if (jbd2_tag_flags(journal, tag) & JBD2_FLAG_ESCAPE) {
    u32 magic = jbd2_be32(JBD2_MAGIC);
    memcpy(nbh->b_bytes, &magic, 4);
  }
  set_buffer_uptodate(nbh);
  // Only dirtied here; sync_blockdev in jbd2_recover_log writes it out.
  mark_buffer_dirty(nbh);
  unlock_buffer(nbh);
  info->nr_replays++;
  brelse(obh);
  brelse(nbh);
  return 0;
}

// Version 1 checksum of a descriptor and the blocks it describes; the log
// position moves past them.
static void crc32_descriptor(journal_t *journal, struct buffer_head *bh, u32 *next_block, u32 *crc) {
  int n = jbd2_count_tags(journal, bh);
  *crc = crc32_be(*crc, bh->b_bytes, (size_t)journal->j_block_size);
  for (int i = 0; i < n; i++) {
    u32 io_block = *next_block;
    *next_block = wrap(journal, *next_block + 1);
    struct buffer_head *obh = jbd2_read_log_block(journal, io_block);
    if (IS_ERR(obh)) {
      printk(KERN_ERR "JBD2: IO error %d recovering block %lu in log\n", (int)PTR_ERR(obh), (unsigned long)io_block);
      return;
    }
    *crc = crc32_be(*crc, obh->b_bytes, (size_t)journal->j_block_size);
    brelse(obh);
  }
}

static int scan_revoke_records(journal_t *journal, struct buffer_head *bh, tid_t tid, struct jbd2_recovery_info *info) {
  // The count is in bytes and includes the header: with a 16-byte header, a count of 32 holds two
  // 8-byte records or four 4-byte ones. It comes from disk, so it is checked against the block
  // before any record is read.
  u32 used = be32_at((const u8 *)bh->b_bytes + __builtin_offsetof(jbd2_disk_revoke_header, r_count));
  if (used > tag_space_end(journal)) return -EINVAL;
  u32 record = jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_64BIT) ? 8 : 4;
  for (u32 off = sizeof(jbd2_disk_revoke_header); off + record <= used; off += record) {
    const u8 *p = (const u8 *)bh->b_bytes + off;
    u64 blocknr = record == 8 ? ((u64)be32_at(p) << 32) | be32_at(p + 4) : be32_at(p);
    int err = jbd2_note_revoke(journal, blocknr, tid);
    if (err) return err;
    info->nr_revokes++;
  }
  return 0;
}

static int fc_pass(journal_t *journal, enum jbd2_pass pass, tid_t expected) {
  for (u32 k = journal->j_fc_first_block; k < journal->j_fc_end; k++) {
    struct buffer_head *bh = jbd2_read_log_block(journal, k);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    // The callback gets the block's index within the fast-commit area. A negative return is an
    // error, zero ends the walk early and a positive value asks for the next block.
    int r = journal->j_fc_replay(journal, bh, pass, (int)(k - journal->j_fc_first_block), expected);
    brelse(bh);
    if (r < 0) return r;
    if (r == 0) break;
  }
  return 0;
}

// The scan sets info->end_transaction, which the other two passes need as their limit, so it must
// run first. That limit is exclusive: if 5 and 6 are complete, it is 7.
int jbd2_recovery_pass(journal_t *journal, struct jbd2_recovery_info *info, enum jbd2_pass pass) {
  struct jbd2_disk_super *sb = journal->j_super;
  tid_t next_tid = jbd2_be32(sb->s_sequence);
  u32 next_block = jbd2_be32(sb->s_start);
  if (pass == PASS_SCAN) info->start_transaction = next_tid;
  u32 crc = ~0u;
  u64 last_commit_time = 0;
  bool need_time_check = false, block_error = false, end_set = pass != PASS_SCAN;
  int result = 0;
  bool has_crc32 = jbd2_has_feature_compat(journal, JBD2_FEATURE_COMPAT_CHECKSUM);
  bool csum = jbd2_journal_has_csum_v2or3(journal);

  // A log never holds more blocks than the ring: one that seems to is
  // damaged and would be read round and round.
  const u64 ring = journal->j_log_end > journal->j_log_first ? journal->j_log_end - journal->j_log_first : 0;
  u64 consumed = 0;
  for (;;) {
    if (pass != PASS_SCAN && !tid_gt(info->end_transaction, next_tid)) break;
    // With a ring of 1023 blocks, a log that fills all of them still passes this test once more
    // and then ends normally at its own first block, whose sequence is older than next_tid.
    if (consumed++ > ring) {
      printk(KERN_ERR "JBD2: log of transaction %u on %s runs past its own start\n", next_tid, journal->j_dev_name);
      return -EUCLEAN;
    }
    struct buffer_head *bh = jbd2_read_log_block(journal, next_block);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    next_block = wrap(journal, next_block + 1);
    const struct jbd2_disk_header *h = (const struct jbd2_disk_header *)bh->b_bytes;
    // The normal end of the log: what follows the last transaction is either no journal block or
    // one left from another sequence.
    if (jbd2_be32(h->h_magic) != JBD2_MAGIC || jbd2_be32(h->h_sequence) != next_tid) {
      brelse(bh);
      break;
    }
    u32 type = jbd2_be32(h->h_blocktype);
    if (type == JBD2_DESCRIPTOR_BLOCK) {
      // Counts the data blocks too, although the scan and revoke passes may step over them without
      // reading.
      consumed += (u64)jbd2_count_tags(journal, bh);
      if (csum && !jbd2_descriptor_block_csum_verify(journal, bh->b_bytes)) {
        if (pass != PASS_SCAN) {
          printk(KERN_ERR "JBD2: Invalid checksum recovering block %lu in log\n", (unsigned long)next_block);
          brelse(bh);
          return -EBADMSG;
        }
        // The scan can't yet tell damage from leftovers of earlier use, so the verdict waits for
        // the commit block's time.
        need_time_check = true;
      }
      if (pass != PASS_REPLAY) {
        if (pass == PASS_SCAN && has_crc32 && !need_time_check && !end_set) {
          crc32_descriptor(journal, bh, &next_block, &crc);
        } else {
          int n = jbd2_count_tags(journal, bh);
          next_block = wrap(journal, next_block + (u32)n);
        }
        brelse(bh);
        continue;
      }
      int err = 0;
      for_each_tag(journal, (const u8 *)bh->b_bytes, [&](const u8 *tag) {
        u32 io_block = next_block;
        // Moves on before the replay, so a revoked or unreadable block still uses up its place in
        // the log.
        next_block = wrap(journal, next_block + 1);
        err = replay_tag(journal, info, tag, io_block, next_tid, &block_error, &result);
        return err == 0;
      });
      brelse(bh);
      if (err) return err;
      continue;
    }
    if (type == JBD2_COMMIT_BLOCK) {
      const struct jbd2_disk_commit *c = (const struct jbd2_disk_commit *)bh->b_bytes;
      u64 commit_time = jbd2_be64(c->h_commit_sec);
      if (pass == PASS_SCAN && need_time_check) {
        brelse(bh);
        // If the last good commit was at 1000, a time of 900 means stale data and 1000 or later
        // means real damage. For the first transaction the last time is 0, so a bad checksum is
        // always an error.
        if (commit_time >= last_commit_time) {
          printk(KERN_ERR "JBD2: Invalid checksum found in transaction %u\n", next_tid);
          return -EBADMSG;
        }
        // The bad descriptor was stale data of an earlier use of the log.
        result = 0;
        break;
      }
      bool checksum_error = false;
      if (pass == PASS_SCAN && has_crc32) {
        if (end_set) {
          journal->j_bad_commit_tid = next_tid;
          brelse(bh);
          continue;
        }
        u32 word0 = jbd2_be32(c->h_chksum[0]);
        // An all-zero checksum field is accepted as a commit written without one.
        bool good = (c->h_chksum_type == JBD2_CRC32_CHKSUM && c->h_chksum_size == JBD2_CRC32_CHKSUM_SIZE &&
                     word0 == crc) ||
                    (c->h_chksum_type == 0 && c->h_chksum_size == 0 && word0 == 0);
        // The running checksum covers one transaction, so it starts afresh for the next.
        if (good) crc = ~0u;
        else checksum_error = true;
      }
      if (pass == PASS_SCAN && csum && !jbd2_commit_block_csum_verify(journal, bh->b_bytes)) checksum_error = true;
      brelse(bh);
      if (checksum_error) {
        if (commit_time < last_commit_time) break;   // stale
        info->end_transaction = next_tid;
        end_set = true;
        if (!jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT)) {
          journal->j_bad_commit_tid = next_tid;
          // next_tid stays as it is, so the blocks of the following transaction fail the sequence
          // test and end the scan.
          continue;
        }
      }
      if (pass == PASS_SCAN) last_commit_time = commit_time;
      next_tid++;
      continue;
    }
    if (type == JBD2_REVOKE_BLOCK) {
      if (pass == PASS_SCAN) {
        if (csum && !jbd2_descriptor_block_csum_verify(journal, bh->b_bytes)) need_time_check = true;
      } else if (pass == PASS_REVOKE) {
        int err = scan_revoke_records(journal, bh, next_tid, info);
        if (err) {
          brelse(bh);
          return err;
        }
      }
      brelse(bh);
      continue;
    }
    brelse(bh);
    break;
  }

  if (pass == PASS_SCAN) {
    if (!end_set) info->end_transaction = next_tid;
  } else if (next_tid != info->end_transaction) {
    printk(KERN_ERR "JBD2: recovery pass %d ended at transaction %u, expected %u\n", pass, next_tid,
           info->end_transaction);
    if (!result) result = -EIO;
  }
  if (jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_FAST_COMMIT) && pass != PASS_REVOKE &&
      journal->j_fc_replay) {
    int err = fc_pass(journal, pass, info->end_transaction);
    if (err) result = err;
  }
  if (block_error && !result) result = -EIO;
  return result;
}

int jbd2_recover_log(journal_t *journal) {
  struct jbd2_disk_super *sb = journal->j_super;
  // A zero start block marks an empty log with nothing to replay; zero needs no byte swap.
  if (!sb->s_start) {
    journal->j_next_tid = jbd2_be32(sb->s_sequence) + 1;
    return 0;
  }
  struct jbd2_recovery_info info = {};
  int err = jbd2_recovery_pass(journal, &info, PASS_SCAN);
  // All revokes must be known before the replay, since a later transaction can revoke a block
  // logged by an earlier one.
  if (!err) err = jbd2_recovery_pass(journal, &info, PASS_REVOKE);
  if (!err) err = jbd2_recovery_pass(journal, &info, PASS_REPLAY);
  journal->j_next_tid = info.end_transaction + 1;
  jbd2_clear_revoke_table(journal);
  // Runs even after a failed pass. The flush then pushes the replayed blocks out of the device's
  // own cache, and an error from the passes takes precedence in the return value.
  int err2 = sync_blockdev(journal->j_fs_device);
  if (!err2 && (journal->j_state_flags & JF_BARRIER)) err2 = blkdev_issue_flush(journal->j_fs_device, GFP_KERNEL);
  return err ? err : err2;
}

// Only scans, writing no logged block home, to learn which transaction numbers the log has used.
int jbd2_skip_log(journal_t *journal) {
  struct jbd2_recovery_info info = {};
  int err = jbd2_recovery_pass(journal, &info, PASS_SCAN);
  if (err) {
    printk(KERN_ERR "JBD2: error %d scanning journal\n", err);
    journal->j_next_tid++;
  } else {
    // Skips the number at the limit as well, because blocks of an incomplete transaction may still
    // carry it.
    journal->j_next_tid = info.end_transaction + 1;
  }
  journal->j_log_tail = 0;
  return err;
}
