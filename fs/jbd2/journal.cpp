// A journal as a whole: creation over a device or a journal file, the
// superblock checks and load, the superblock writes (log tail, error code,
// clean mark), abort and the error calls, the feature words, wipe, flush
// and destroy, and the fast-commit buffer calls.
#include "jbd2_internal.h"

#include "crypto/hash.h"
#include "nolvo/bio.h"
#include "nolvo/bdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/gendisk.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

// Keeps one in-memory journal record in step with its on-disk superblock, from creation to
// destruction. A creation call returns a record that still counts as aborted and has read nothing;
// a load then checks the superblock, runs recovery, clears the aborted state, lays out the log and
// starts the commit thread. Superblock changes are made in the cached buffer under its lock, and
// jbd2_write_super sends them out and releases that lock. A failed write aborts the journal, after
// which flush and destroy leave the log unmarked, so a later load can still recover it.
bool is_journal_aborted(const journal_t *journal) { return journal->j_state_flags & JF_ABORTED; }

// Turns a log block number into a block of the journal's device. Without an inode the number is
// handed back unchanged; with one, the file's own block map decides.
int jbd2_journal_bmap(journal_t *journal, u32 blocknr, u64 *retp) {
  if (!journal->j_inode_ref) {
    *retp = blocknr;
    return 0;
  }
  unsigned long block = blocknr;
  int err = bmap(journal->j_inode_ref, &block);
  // A mapping to block 0 means a hole in the file, which cannot hold log data, so it becomes -EIO
  // when bmap itself reported no error.
  if (err || !block) {
    printk(KERN_ERR "%s: journal block not found at offset %u on %s\n", __func__, blocknr, journal->j_dev_name);
    return err ? err : -EIO;
  }
  *retp = block;
  return 0;
}

// ---- creation ------------------------------------------------------------------------------------

static void free_journal_record(journal_t *journal) {
  // This also runs for a half-built record when creation fails, so the buffer and the hash engine
  // are tested first, while kfree accepts null. The record itself goes last because the rest is
  // reached through it.
  if (journal->j_super_bh) brelse(journal->j_super_bh);
  jbd2_destroy_revoke(journal);
  if (journal->j_crc32c) crypto_free_shash(journal->j_crc32c);
  kfree(journal->j_fc_bufs);
  kfree(journal->j_log_bufs);
  kfree(journal);
}

// Builds a zeroed record and returns null on any failure, with everything already obtained given
// back. The superblock buffer is only obtained here; journal_get_superblock reads it later. The
// len argument is an upper bound that the superblock may lower.
static journal_t *journal_init_common(struct bdev *bdev, struct bdev *fs_bdev, u64 start, u32 len, int blocksize) {
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 3072 & 3071 is
  // 2048 and is refused.
  if (blocksize < 1024 || blocksize > 65536 || (blocksize & (blocksize - 1))) return nullptr;
  journal_t *journal = (journal_t *)kzalloc(sizeof(*journal), GFP_KERNEL);
  if (!journal) return nullptr;
  init_waitqueue_head(&journal->j_wait_transaction_locked);
  init_waitqueue_head(&journal->j_wait_done_commit);
  init_waitqueue_head(&journal->j_wait_commit);
  init_waitqueue_head(&journal->j_wait_updates);
  init_waitqueue_head(&journal->j_wait_reserved);
  init_waitqueue_head(&journal->j_fc_wait);
  mutex_init(&journal->j_abort_mutex);
  mutex_init(&journal->j_barrier);
  mutex_init(&journal->j_checkpoint_mutex);
  init_rwsem(&journal->j_state_guard);
  spin_lock_init(&journal->j_lists_guard);
  spin_lock_init(&journal->j_stats_guard);
  journal->j_commit_interval_ticks = JBD2_DEFAULT_MAX_COMMIT_AGE;
  journal->j_min_batch_us = 0;
  journal->j_max_batch_us = JBD2_DEFAULT_MAX_BATCH_US;
  atomic_set(&journal->j_reserved_credit_count, 0);
  // A journal counts as aborted until it is loaded.
  journal->j_state_flags = JF_ABORTED;
  jbd2_commit_timer_init(journal);
  if (jbd2_init_revoke(journal, JBD2_REVOKE_DEFAULT_HASH)) goto fail;
  journal->j_block_size = blocksize;
  journal->j_device = bdev;
  journal->j_fs_device = fs_bdev;
  journal->j_super_block_nr = start;
  journal->j_length = len;
  // One slot for every 8 bytes of a block, so 4096-byte blocks give 512 slots.
  journal->j_log_bufs_size = blocksize / 8;
  journal->j_log_bufs = (struct buffer_head **)kcalloc((size_t)journal->j_log_bufs_size, sizeof(struct buffer_head *), GFP_KERNEL);
  if (!journal->j_log_bufs) goto fail;
  journal->j_super_bh = __getblk_gfp(bdev, start, (unsigned)blocksize, GFP_KERNEL);
  if (!journal->j_super_bh) {
    printk(KERN_ERR "%s: Cannot get buffer for journal superblock\n", "journal_init_common");
    goto fail;
  }
  // j_super points into the buffer's own bytes: a change through it is what the next superblock
  // write sends, and it is valid only while j_super_bh is held.
  journal->j_super = (struct jbd2_disk_super *)journal->j_super_bh->b_bytes;
  return journal;
fail:
  free_journal_record(journal);
  return nullptr;
}

// The device's name with every '/' turned into '!'.
static void set_dev_name(journal_t *journal, struct bdev *bdev) {
  char name[32];
  bdevname(bdev, name);
  strscpy(journal->j_dev_name, name, sizeof(journal->j_dev_name));
  strreplace(journal->j_dev_name, '/', '!');
}

// For a log that lies directly on a device. j_inode_ref stays null, which makes jbd2_journal_bmap
// pass block numbers through and destroy skip its iput.
journal_t *jbd2_journal_init_dev(struct bdev *bdev, struct bdev *fs_bdev, u64 start, u32 len, int blocksize) {
  journal_t *journal = journal_init_common(bdev, fs_bdev, start, len, blocksize);
  if (!journal) return nullptr;
  set_dev_name(journal, bdev);
  jbd2_stats_proc_init(journal);
  return journal;
}

// For a log kept in a file, whose block 0 holds the superblock. The record stores the inode
// without taking a reference, yet jbd2_journal_destroy drops one, so the caller's reference passes
// to the record on success and stays with the caller on null.
journal_t *jbd2_journal_init_inode(struct inode *inode) {
  unsigned long block = 0;
  int err = bmap(inode, &block);
  if (err || !block) {
    printk(KERN_ERR "%s: Cannot locate journal superblock\n", "jbd2_journal_init_inode");
    return nullptr;
  }
  struct super_block *sb = inode->i_sb;
  // The file size in whole blocks: 128 MiB with 4096-byte blocks is 134217728 >> 12 = 32768. Log
  // block numbers are 32 bits wide, so a larger count is capped in the call below.
  u64 blocks = (u64)inode->i_size >> sb->s_blocksize_bits;
  journal_t *journal = journal_init_common(sb->s_bdev, sb->s_bdev, block, blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)blocks,
                                           (int)sb->s_blocksize);
  if (!journal) return nullptr;
  journal->j_inode_ref = inode;
  set_dev_name(journal, sb->s_bdev);
  size_t n = strlen(journal->j_dev_name);
  // The inode number is added in the room that is left, giving a name such as "sda1-8". A name
  // that does not fit is cut, never written past the array.
  snprintf(journal->j_dev_name + n, sizeof(journal->j_dev_name) - n, "-%lu", inode->i_ino);
  jbd2_stats_proc_init(journal);
  return journal;
}

// ---- the superblock ------------------------------------------------------------------------------

static int load_crc32c(journal_t *journal) {
  // The engine is loaded once per record, so the checks, the setup and the feature calls can each
  // ask for it without knowing who came first.
  if (journal->j_crc32c) return 0;
  struct crypto_shash *tfm = crypto_alloc_shash("crc32c", 0, 0);
  if (IS_ERR(tfm)) {
    printk(KERN_ERR "JBD2: Cannot load crc32c driver.\n");
    return (int)PTR_ERR(tfm);
  }
  journal->j_crc32c = tfm;
  return 0;
}

// The record's view of a superblock that passed the checks: its format
// version, the CRC32C engine and seed with block checksums, and the
// revoke records per block.
static int superblock_setup(journal_t *journal) {
  struct jbd2_disk_super *sb = journal->j_super;
  journal->j_version = jbd2_be32(sb->s_header.h_blocktype) == JBD2_SUPERBLOCK_V1 ? 1 : 2;
  if (jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_CSUM_V3)) {
    int err = load_crc32c(journal);
    if (err) return err;
    // The seed is the checksum of the UUID started from all ones, and it needs the engine loaded
    // just above.
    journal->j_crc_seed = jbd2_chksum(journal, ~0u, sb->s_uuid, sizeof(sb->s_uuid));
  }
  // This count follows from the feature words, which is why setting or clearing features computes
  // it again.
  journal->j_revokes_per_block = jbd2_revokes_per_block(journal);
  return 0;
}

// A superblock length below the record's lowers the record's length.
static u32 superblock_length(journal_t *journal) {
  u32 maxlen = jbd2_be32(journal->j_super->s_maxlen);
  if (maxlen < journal->j_length) journal->j_length = maxlen;
  return maxlen;
}

// Reads the superblock (once) and applies the checks in order.  A
// superblock whose buffer is still cached from an earlier journal record
// over the same device was checked then; this record only takes its
// length, version, engine, seed and revoke records per block from it.
static int journal_get_superblock(journal_t *journal) {
  struct buffer_head *bh = journal->j_super_bh;
  if (!buffer_uptodate(bh)) {
    lock_buffer(bh);
    // Success is judged by the uptodate bit after the read and not by the call's result.
    bh_submit_read(bh);
    if (!buffer_uptodate(bh)) {
      printk(KERN_ERR "JBD2: IO error reading journal superblock\n");
      return -EIO;
    }
  }
  if (buffer_verified(bh)) {
    superblock_length(journal);
    return superblock_setup(journal);
  }
  struct jbd2_disk_super *sb = journal->j_super;
  // Fields on disk are big-endian, and jbd2_be32 converts in both directions. The block size has
  // to match the owner's because the superblock buffer was obtained with that size.
  if (jbd2_be32(sb->s_header.h_magic) != JBD2_MAGIC || jbd2_be32(sb->s_blocksize) != (u32)journal->j_block_size) {
    printk(KERN_WARNING "JBD2: no valid journal superblock found\n");
    return -EINVAL;
  }
  switch (jbd2_be32(sb->s_header.h_blocktype)) {
    case JBD2_SUPERBLOCK_V1: journal->j_version = 1; break;
    case JBD2_SUPERBLOCK_V2: journal->j_version = 2; break;
    default:
      printk(KERN_WARNING "JBD2: unrecognised superblock format ID\n");
      return -EINVAL;
  }
  // The call has already lowered j_length to a smaller disk value, so only a superblock that
  // claims more than the device or file offers fails here. With 1000 blocks available, 800 on disk
  // passes and sets the length to 800, while 1024 is refused.
  if (superblock_length(journal) > journal->j_length) {
    printk(KERN_WARNING "JBD2: journal file too short\n");
    return -EINVAL;
  }
  u32 first = jbd2_be32(sb->s_first);
  // Block 0 is the superblock, so the log proper has to start at 1 or later and inside the
  // journal.
  if (first == 0 || first >= journal->j_length) {
    printk(KERN_WARNING "JBD2: Invalid start block of journal: %u\n", first);
    return -EINVAL;
  }
  bool v2 = jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_CSUM_V2);
  bool v3 = jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_CSUM_V3);
  if (v2 && v3) {
    printk(KERN_ERR "JBD2: Can't enable checksumming v2 and v3 at the same time!\n");
    return -EINVAL;
  }
  // The older checksum feature sits in the compat word and the newer two in the incompat word, so
  // each pair needs its own test.
  if ((v2 || v3) && jbd2_has_feature_compat(journal, JBD2_FEATURE_COMPAT_CHECKSUM)) {
    printk(KERN_ERR "JBD2: Can't enable checksumming v1 and v2/3 at the same time!\n");
    return -EINVAL;
  }
  if (v2 || v3) {
    if (sb->s_checksum_type != JBD2_CRC32C_CHKSUM) {
      printk(KERN_ERR "JBD2: Unknown checksum type\n");
      return -EINVAL;
    }
    int err = load_crc32c(journal);
    if (err) return err;
    // The engine has to be loaded before this comparison, since superblock_setup, which would load
    // it too, runs only after the sum has matched.
    if (jbd2_be32(sb->s_checksum) != jbd2_superblock_csum(journal, sb)) {
      printk(KERN_ERR "JBD2: journal checksum error\n");
      return -EBADMSG;
    }
  }
  int err = superblock_setup(journal);
  if (err) return err;
  // The mark is set only after every check has passed. A failure leaves it clear, so the next call
  // goes through all the checks again.
  set_buffer_verified(bh);
  return 0;
}

// The fast-commit area is usable only when N + 1024 <= total_blocks;
// fc_block_count comes from the disk, so the test never subtracts it.
static u32 fc_blocks(const struct jbd2_disk_super *sb) {
  // A count of 0 on disk selects the default size of the area.
  u32 n = jbd2_be32(sb->s_num_fc_blks);
  return n ? n : JBD2_DEFAULT_FC_BLOCKS;
}

// The sum is formed in 64 bits: a count of 0xFFFFFFFF plus 1024 would wrap to 1023 in 32 bits and
// seem to fit.
static bool fc_area_fits(u32 total, u32 n) { return (u64)n + JBD2_MIN_JOURNAL_BLOCKS <= (u64)total; }

// Copies the log's position and error from the checked superblock into the record, for load and
// wipe alike. A start block of 0 means the log is clean.
static int load_superblock(journal_t *journal) {
  int err = journal_get_superblock(journal);
  if (err) return err;
  struct jbd2_disk_super *sb = journal->j_super;
  journal->j_tail_tid = jbd2_be32(sb->s_sequence);
  journal->j_log_tail = jbd2_be32(sb->s_start);
  journal->j_log_first = jbd2_be32(sb->s_first);
  // The error is stored as the 32-bit pattern of a negative number, so 0xFFFFFFFB reads back as
  // -5.
  journal->j_error = (s32)jbd2_be32(sb->s_errno);
  journal->j_log_end = jbd2_be32(sb->s_maxlen);
  if (jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_FAST_COMMIT)) {
    u32 total = jbd2_be32(sb->s_maxlen);
    u32 n = fc_blocks(sb);
    journal->j_fc_end = total;
    // With 8192 blocks and an area of 256, the log ends at 7936 and the area starts at 7937. When
    // the area does not fit, the log keeps its full length and the area starts beyond j_fc_end, so
    // jbd2_fc_get_buf hands out nothing.
    if (fc_area_fits(total, n)) journal->j_log_end = total - n;
    journal->j_fc_next = 0;
    journal->j_fc_first_block = journal->j_log_end + 1;
  }
  return 0;
}

// ---- superblock writes ---------------------------------------------------------------------------

int jbd2_write_super(journal_t *journal, unsigned int op_flags) {
  // The caller has locked this buffer. It is unlocked on each way out: directly when it is
  // unmapped, otherwise by the end routine of the write.
  struct buffer_head *bh = journal->j_super_bh;
  if (!buffer_mapped(bh)) {
    unlock_buffer(bh);
    return -EIO;
  }
  // Without barriers in use, the cache flush and forced-unit-access requests are dropped whatever
  // the caller asked for.
  if (!(journal->j_state_flags & JF_BARRIER)) op_flags &= ~(REQ_PREFLUSH | REQ_FUA_WRITE);
  if (buffer_write_io_error(bh)) {
    printk(KERN_ERR "JBD2: previous I/O error detected for journal superblock update for %s.\n",
           journal->j_dev_name);
    // A failed write leaves the buffer marked not up to date although memory still holds the
    // newest contents, so both marks are put right before the next attempt.
    clear_buffer_write_io_error(bh);
    set_buffer_uptodate(bh);
  }
  // The sum covers the fields as they stand now, so callers have to finish their changes before
  // calling.
  if (jbd2_journal_has_csum_v2or3(journal))
    journal->j_super->s_checksum = jbd2_be32(jbd2_superblock_csum(journal, journal->j_super));
  // This reference belongs to the write; end_buffer_write_sync drops it when the write completes.
  get_bh(bh);
  bh->b_done = end_buffer_write_sync;
  int ret = submit_bh(REQ_OP_WRITE, op_flags, bh);
  wait_on_buffer(bh);
  if (!ret && !buffer_uptodate(bh)) ret = -EIO;
  if (ret) {
    printk(KERN_ERR "JBD2: Error %d detected when updating journal superblock for %s.\n", ret,
           journal->j_dev_name);
    // The abort path writes the superblock itself, with the aborted flag already set. This test
    // stops a second failure from calling the abort again while j_abort_mutex is held.
    if (!is_journal_aborted(journal)) jbd2_journal_abort(journal, ret);
  }
  return ret;
}

// Records where recovery has to start and with which transaction. Nothing is written once the
// journal is aborted, so the last tail on disk stays in force.
int jbd2_store_log_tail(journal_t *journal, tid_t tail_tid, u32 tail_block, unsigned int op_flags) {
  if (is_journal_aborted(journal)) return -EIO;
  WARN_ON(!tail_tid);
  lock_buffer(journal->j_super_bh);
  journal->j_super->s_sequence = jbd2_be32(tail_tid);
  journal->j_super->s_start = jbd2_be32(tail_block);
  int ret = jbd2_write_super(journal, op_flags);
  if (!ret) {
    down_write(&journal->j_state_guard);
    // The log now has a tail on disk and no longer counts as flushed; the flag is left alone if
    // the write failed.
    journal->j_state_flags &= ~JF_FLUSHED;
    up_write(&journal->j_state_guard);
  }
  return ret;
}

void jbd2_mark_log_clean(journal_t *journal, unsigned int op_flags) {
  struct jbd2_disk_super *sb = journal->j_super;
  // A start of 0 already means clean, so there is nothing to write.
  if (!sb->s_start) return;
  lock_buffer(journal->j_super_bh);
  sb->s_sequence = jbd2_be32(journal->j_tail_tid);
  sb->s_start = 0;
  // A clean journal never carries the fast-commit bit.
  bool had_fc = jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
  if (had_fc) sb->s_feature_incompat &= ~jbd2_be32(JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
  jbd2_write_super(journal, op_flags);
  // The bit was taken out only for the image on disk. jbd2_write_super waits for the write to end,
  // so putting it back here cannot reach that image, and a journal still in use keeps its
  // fast-commit area.
  if (had_fc) sb->s_feature_incompat |= jbd2_be32(JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
  down_write(&journal->j_state_guard);
  journal->j_state_flags |= JF_FLUSHED;
  up_write(&journal->j_state_guard);
}

void jbd2_journal_update_sb_errno(journal_t *journal) {
  if (!journal->j_super_bh) return;   // released by a load that found the journal too short
  lock_buffer(journal->j_super_bh);
  // A shutdown is not recorded on disk as an error; it is written as 0, while j_error in memory
  // keeps -ESHUTDOWN.
  s32 err = journal->j_error == -ESHUTDOWN ? 0 : journal->j_error;
  journal->j_super->s_errno = jbd2_be32((u32)err);
  jbd2_write_super(journal, REQ_SYNC_IO | REQ_FUA_WRITE);
}

// ---- abort and errors ----------------------------------------------------------------------------

void jbd2_journal_abort(journal_t *journal, int errnum) {
  // One abort runs at a time, so the first error is stored and written before a later caller looks
  // at the flag.
  mutex_lock(&journal->j_abort_mutex);
  if (is_journal_aborted(journal)) {
    // Only a shutdown replaces an earlier error.
    if (errnum == -ESHUTDOWN && journal->j_error != -ESHUTDOWN) {
      journal->j_error = errnum;
      jbd2_journal_update_sb_errno(journal);
    }
    mutex_unlock(&journal->j_abort_mutex);
    return;
  }
  printk(KERN_ERR "Aborting journal on device %s.\n", journal->j_dev_name);
  down_write(&journal->j_state_guard);
  // The flag goes up before the superblock write below, which relies on it to avoid aborting
  // again.
  journal->j_state_flags |= JF_ABORTED;
  journal->j_error = errnum;
  struct jbd2_transaction *tx = journal->j_running_transaction;
  // The tid is read under the guard because the transaction may be gone once the guard is
  // released; after that only the number is used.
  tid_t tid = tx ? tx->tx_tid : 0;
  up_write(&journal->j_state_guard);
  // The running transaction is pushed into commit, so that it does not stay open on a journal that
  // takes no more work.
  if (tx) jbd2_log_start_commit(journal, tid);
  jbd2_journal_update_sb_errno(journal);
  mutex_unlock(&journal->j_abort_mutex);
}

// While the journal is aborted the answer is -EROFS, whatever error caused the abort; the stored
// error shows only before that.
int jbd2_journal_errno(journal_t *journal) { return is_journal_aborted(journal) ? -EROFS : journal->j_error; }

// Clears the error in memory only; the copy in the superblock stays until another write of
// s_errno. An abort cannot be undone this way.
int jbd2_journal_clear_err(journal_t *journal) {
  if (is_journal_aborted(journal)) return -EROFS;
  journal->j_error = 0;
  return 0;
}

void jbd2_journal_ack_err(journal_t *journal) {
  if (journal->j_error) journal->j_state_flags |= JF_ERROR_ACKED;
}

// ---- features ------------------------------------------------------------------------------------

int jbd2_journal_check_used_features(journal_t *journal, u32 compat, u32 ro, u32 incompat) {
  // Asking for no feature succeeds even when there is no superblock to look at.
  if (!compat && !ro && !incompat) return 1;
  if (!journal->j_super_bh) return 0;
  // The superblock is read on demand, so this also works before a load. A superblock that fails
  // its checks counts as having none of the features.
  if (!(journal->j_version && buffer_verified(journal->j_super_bh)) && journal_get_superblock(journal)) return 0;
  if (journal->j_version == 1) return 0;
  struct jbd2_disk_super *sb = journal->j_super;
  // Every requested bit has to be present: asking for 3 when the disk has 1 gives 1, which differs
  // from 3.
  return (jbd2_be32(sb->s_feature_compat) & compat) == compat &&
         (jbd2_be32(sb->s_feature_ro_compat) & ro) == ro &&
         (jbd2_be32(sb->s_feature_incompat) & incompat) == incompat;
}

// Tells whether this code could support the features, not whether they are on. It needs a version
// 2 superblock, and no read-only-compatible feature is accepted.
int jbd2_journal_check_available_features(journal_t *journal, u32 compat, u32 ro, u32 incompat) {
  if (!compat && !ro && !incompat) return 1;
  if (journal->j_version != 2) return 0;
  return !(compat & ~JBD2_KNOWN_COMPAT_FEATURES) && !ro && !(incompat & ~JBD2_KNOWN_INCOMPAT_FEATURES);
}

// Returns 1 when the features are on afterwards and 0 when they cannot be had. The words change in
// the cached superblock only; a later superblock write carries them to disk.
int jbd2_journal_set_features(journal_t *journal, u32 compat, u32 ro, u32 incompat) {
  if (jbd2_journal_check_used_features(journal, compat, ro, incompat)) return 1;
  if (!jbd2_journal_check_available_features(journal, compat, ro, incompat)) return 0;
  // A request for the second checksum version is served by the third, so the steps below need to
  // handle only that one.
  if (incompat & JBD2_FEATURE_INCOMPAT_CSUM_V2) {
    incompat &= ~JBD2_FEATURE_INCOMPAT_CSUM_V2;
    incompat |= JBD2_FEATURE_INCOMPAT_CSUM_V3;
  }
  if (incompat & JBD2_FEATURE_INCOMPAT_CSUM_V3) compat &= ~JBD2_FEATURE_COMPAT_CHECKSUM;
  struct jbd2_disk_super *sb = journal->j_super;
  if ((incompat & JBD2_FEATURE_INCOMPAT_FAST_COMMIT) &&
      !jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_FAST_COMMIT)) {
    u32 n = fc_blocks(sb);
    // In a record whose superblock has not been loaded, j_log_end is still 0 and no area fits, so
    // fast commits have to be asked for after the load.
    if (!fc_area_fits(journal->j_log_end, n)) {
      printk(KERN_ERR "JBD2: Cannot enable fast commits.\n");
      return 0;
    }
    // The array is obtained before any field changes, so running out of memory leaves the log's
    // layout as it was.
    struct buffer_head **bufs = (struct buffer_head **)kcalloc(n, sizeof(struct buffer_head *), GFP_KERNEL);
    if (!bufs) {
      printk(KERN_ERR "JBD2: Cannot enable fast commits.\n");
      return 0;
    }
    kfree(journal->j_fc_bufs);
    journal->j_fc_bufs = bufs;
    journal->j_fc_bufs_size = (s32)n;
    journal->j_fc_end = journal->j_log_end;
    // The area is cut from the end of the log: with an end of 8192 and 256 blocks, the log ends at
    // 7936, the area starts at 7937, and a transaction may take (8192 - 256) / 4 = 1984 blocks.
    journal->j_log_end -= n;
    journal->j_fc_first_block = journal->j_log_end + 1;
    journal->j_fc_next = 0;
    // The free count is set to the whole range, which holds only while no transaction occupies the
    // log.
    journal->j_log_free = journal->j_log_end - journal->j_log_first;
    journal->j_max_tx_blocks = (s32)((journal->j_length - n) / 4);
  }
  bool csum3_on = (incompat & JBD2_FEATURE_INCOMPAT_CSUM_V3) &&
                  !jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_CSUM_V3);
  bool csum1_on = (compat & JBD2_FEATURE_COMPAT_CHECKSUM) &&
                  !jbd2_has_feature_compat(journal, JBD2_FEATURE_COMPAT_CHECKSUM);
  // The engine and the seed are made ready before the feature bit is set, as the next superblock
  // write already computes a sum.
  if (csum3_on && !journal->j_crc32c) {
    if (load_crc32c(journal)) return 0;
    journal->j_crc_seed = jbd2_chksum(journal, ~0u, sb->s_uuid, sizeof(sb->s_uuid));
  }
  lock_buffer(journal->j_super_bh);
  if (csum3_on) {
    sb->s_checksum_type = JBD2_CRC32C_CHKSUM;
    sb->s_feature_compat &= ~jbd2_be32(JBD2_FEATURE_COMPAT_CHECKSUM);
  }
  // The two checksum schemes exclude each other, and journal_get_superblock refuses both together,
  // so turning one on takes the other out.
  if (csum1_on) sb->s_feature_incompat &= ~jbd2_be32(JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_CSUM_V3);
  sb->s_feature_compat |= jbd2_be32(compat);
  sb->s_feature_ro_compat |= jbd2_be32(ro);
  sb->s_feature_incompat |= jbd2_be32(incompat);
  unlock_buffer(journal->j_super_bh);
  journal->j_revokes_per_block = jbd2_revokes_per_block(journal);
  return 1;
}

void jbd2_journal_clear_features(journal_t *journal, u32 compat, u32 ro, u32 incompat) {
  struct jbd2_disk_super *sb = journal->j_super;
  sb->s_feature_compat &= ~jbd2_be32(compat);
  sb->s_feature_ro_compat &= ~jbd2_be32(ro);
  sb->s_feature_incompat &= ~jbd2_be32(incompat);
  journal->j_revokes_per_block = jbd2_revokes_per_block(journal);
}

// ---- load ----------------------------------------------------------------------------------------

static int journal_reset(journal_t *journal) {
  u32 first = jbd2_be32(journal->j_super->s_first);
  u32 last = jbd2_be32(journal->j_super->s_maxlen);
  // With a first block of 1 the last has to be 1024 or more: 1 + 1024 > 1024 + 1 is false, while a
  // last block of 1023 is refused. The 64-bit sums keep large disk values from wrapping.
  if ((u64)first + JBD2_MIN_JOURNAL_BLOCKS > (u64)last + 1) {
    printk(KERN_ERR "JBD2: Journal too short (blocks %llu-%llu).\n", (unsigned long long)first,
           (unsigned long long)last);
    // Nothing more is written to such a journal, not even the clean mark of destroy.
    brelse(journal->j_super_bh);
    journal->j_super_bh = nullptr;
    // Other calls take the null buffer as the sign that there is no superblock; the error write,
    // the feature check and destroy all test for it.
    journal->j_super = nullptr;
    return -EINVAL;
  }
  journal->j_log_first = first;
  journal->j_log_end = last;
  // Head and tail meet at the first block, so the log starts out empty and all of it is free.
  journal->j_log_head = journal->j_log_tail = first;
  journal->j_log_free = last - first;
  journal->j_tail_tid = journal->j_next_tid;
  // Everything before the next tid counts as committed. If the next is 10, the last committed and
  // the last requested are both 9.
  journal->j_committed_tid = journal->j_requested_tid = journal->j_next_tid - 1;
  journal->j_max_tx_blocks = (s32)((journal->j_length - (u32)journal->j_fc_bufs_size) / 4);
  // The owner sets the fast-commit bit again when it wants the area.
  journal->j_super->s_feature_incompat &= ~jbd2_be32(JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
  // The superblock already says clean, so no write is needed. Otherwise the old start block has to
  // be replaced, as the log now begins again at its first block.
  if (!journal->j_super->s_start) {
    journal->j_state_flags |= JF_FLUSHED;
    return 0;
  }
  mutex_lock(&journal->j_checkpoint_mutex);
  int err = jbd2_store_log_tail(journal, journal->j_tail_tid, journal->j_log_tail, REQ_SYNC_IO | REQ_FUA_WRITE);
  mutex_unlock(&journal->j_checkpoint_mutex);
  return err;
}

// The order matters: superblock, feature check, copy cache, recovery, and only then the reset that
// empties the log and the commit thread. Any failure returns before JF_LOADED is set.
int jbd2_journal_load(journal_t *journal) {
  int err = load_superblock(journal);
  if (err) return err;
  // Unknown compat bits are tolerated, whereas any read-only-compatible bit and any unknown
  // incompat bit stop the load, before recovery touches the log.
  if (journal->j_version == 2 && (journal->j_super->s_feature_ro_compat ||
                                  (jbd2_be32(journal->j_super->s_feature_incompat) & ~JBD2_KNOWN_INCOMPAT_FEATURES))) {
    printk(KERN_WARNING "JBD2: Unrecognised features on journal\n");
    return -EINVAL;
  }
  err = jbd2_copy_cache_create(journal->j_block_size);
  if (err) return err;
  if (jbd2_recover_log(journal)) {
    printk(KERN_WARNING "JBD2: recovery failed\n");
    return -EIO;
  }
  if (journal->j_bad_commit_tid) {
    printk(KERN_ERR "JBD2: journal transaction %u on %s is corrupt.\n", journal->j_bad_commit_tid,
           journal->j_dev_name);
    return -EUCLEAN;
  }
  // This has to come before the reset, because jbd2_store_log_tail returns -EIO while the journal
  // is aborted.
  journal->j_state_flags &= ~JF_ABORTED;
  if (journal_reset(journal) || jbd2_start_commit_thread(journal)) {
    printk(KERN_WARNING "JBD2: recovery failed\n");
    return -EIO;
  }
  journal->j_state_flags |= JF_LOADED;
  return 0;
}

// ---- wipe, flush, destroy ------------------------------------------------------------------------

int jbd2_journal_wipe(journal_t *journal, int write) {
  // Discards what recovery would replay. With write at 0 the disk is left as it is; otherwise the
  // log is marked clean, even when skipping returned an error, and that error is still returned.
  int err = load_superblock(journal);
  if (err) return err;
  // A tail of 0 means the log is clean and there is nothing to skip.
  if (!journal->j_log_tail) return 0;
  printk(KERN_WARNING "JBD2: %s recovery information on journal\n", write ? "Clearing" : "Ignoring");
  err = jbd2_skip_log(journal);
  if (write) {
    // The clean mark's start sequence is the next load's first tid: past
    // the skipped transactions, as destroy's is, so that no old commit
    // still in the log can follow a new transaction as its successor.
    if (tid_gt(journal->j_next_tid, journal->j_tail_tid)) journal->j_tail_tid = journal->j_next_tid;
    mutex_lock(&journal->j_checkpoint_mutex);
    jbd2_mark_log_clean(journal, REQ_SYNC_IO | REQ_FUA_WRITE);
    mutex_unlock(&journal->j_checkpoint_mutex);
  }
  return err;
}

// Checkpoints until no transaction waits on the ring or a checkpoint
// fails: 0 or that failure.
static int checkpoint_all(journal_t *journal) {
  int err = 0;
  for (;;) {
    // The ring is looked at afresh in each round, and the checkpoint mutex is taken only for one
    // step, so other users of it can get in between.
    spin_lock(&journal->j_lists_guard);
    bool waiting = journal->j_checkpoint_ring != nullptr;
    spin_unlock(&journal->j_lists_guard);
    if (!waiting) return 0;
    mutex_lock(&journal->j_checkpoint_mutex);
    err = jbd2_checkpoint_oldest(journal);
    mutex_unlock(&journal->j_checkpoint_mutex);
    if (err < 0) return err;
    _cond_resched();
  }
}

// Commits what is running or committing, waits for it, writes every
// committed buffer home and marks the log clean.
int jbd2_journal_flush(journal_t *journal) {
  // The running transaction is the newer one, so waiting for it covers the committing one too; the
  // latter is chosen only when nothing is running.
  down_write(&journal->j_state_guard);
  struct jbd2_transaction *tx = journal->j_running_transaction ? journal->j_running_transaction
                                                               : journal->j_commit_transaction;
  tid_t tid = tx ? tx->tx_tid : 0;
  up_write(&journal->j_state_guard);
  if (tx) {
    // A commit is requested only if the transaction is still running; one that is already
    // committing just has to be waited for.
    if (journal->j_running_transaction == tx) jbd2_log_start_commit(journal, tid);
    jbd2_log_wait_commit(journal, tid);
  }
  int cp_err = checkpoint_all(journal);
  // An aborted journal is not marked clean, so its log stays available for recovery.
  if (is_journal_aborted(journal)) return -EIO;
  mutex_lock(&journal->j_checkpoint_mutex);
  if (!cp_err) {
    int err = jbd2_trim_log_tail(journal);
    if (err < 0) {
      mutex_unlock(&journal->j_checkpoint_mutex);
      return err;
    }
  }
  jbd2_mark_log_clean(journal, REQ_SYNC_IO | REQ_FUA_WRITE);
  mutex_unlock(&journal->j_checkpoint_mutex);
  return cp_err;
}

int jbd2_journal_destroy(journal_t *journal) {
  int err = 0;
  // The commit thread stops first, so that the last running transaction can be committed from here
  // without it.
  jbd2_stop_commit_thread(journal);
  if (journal->j_running_transaction) jbd2_journal_commit_transaction(journal);
  // Everything committed goes home; a checkpoint that fails drops the rest.
  if (checkpoint_all(journal) < 0) jbd2_drop_all_checkpoints(journal);
  if (journal->j_super_bh) {
    if (!is_journal_aborted(journal)) {
      mutex_lock(&journal->j_checkpoint_mutex);
      // The clean mark carries an unused tid for the next load to start from: if the next tid was
      // 10, it becomes 11 and is written as the tail.
      journal->j_next_tid++;
      journal->j_tail_tid = journal->j_next_tid;
      // The flush before this write puts the buffers written home on stable storage first; once
      // the log is marked clean, recovery no longer replays them.
      jbd2_mark_log_clean(journal, REQ_SYNC_IO | REQ_PREFLUSH | REQ_FUA_WRITE);
      mutex_unlock(&journal->j_checkpoint_mutex);
    } else {
      // An aborted journal gets no clean mark, and the caller learns of it through -EIO.
      err = -EIO;
    }
  }
  jbd2_stats_proc_exit(journal);
  // Gives up the inode reference that came with jbd2_journal_init_inode.
  if (journal->j_inode_ref) iput(journal->j_inode_ref);
  free_journal_record(journal);
  return err;
}

// ---- fast-commit buffers -------------------------------------------------------------------------

int jbd2_fc_begin_commit(journal_t *journal, tid_t tid) {
  if (is_journal_aborted(journal)) return -EIO;
  if (!journal->j_run_stats.ts_tid) return -EINVAL;
  down_write(&journal->j_state_guard);
  // A full commit has already covered this transaction, so there is nothing left to do fast.
  if (tid <= journal->j_committed_tid) {
    up_write(&journal->j_state_guard);
    return -EALREADY;
  }
  if (journal->j_state_flags & (JF_FULL_COMMIT_RUNNING | JF_FAST_COMMIT_RUNNING)) {
    // On the queue before the lock goes, so that the end of the running
    // commit cannot wake the queue before this task is on it.
    struct wait_entry w;
    init_wait_entry(&w, 0);
    prepare_to_wait(&journal->j_fc_wait, &w, TASK_UNINTERRUPTIBLE);
    up_write(&journal->j_state_guard);
    // The caller sleeps until the other commit ends and then gets -EALREADY, not a turn of its
    // own; it has to check for itself what is still needed.
    schedule();
    finish_wait(&journal->j_fc_wait, &w);
    return -EALREADY;
  }
  // Set under the same hold of the guard as the test above, so two callers cannot both start a
  // fast commit.
  journal->j_state_flags |= JF_FAST_COMMIT_RUNNING;
  up_write(&journal->j_state_guard);
  return 0;
}

static int fc_end(journal_t *journal, bool fallback) {
  // The owner's cleanup runs while the flag is still set, so no other fast commit can begin during
  // it.
  if (journal->j_fc_cleanup) journal->j_fc_cleanup(journal, 0);
  down_write(&journal->j_state_guard);
  journal->j_state_flags &= ~JF_FAST_COMMIT_RUNNING;
  // The full-commit flag goes up as the fast one goes down, under one hold of the guard, which
  // leaves no gap for a new fast commit before the fallback.
  if (fallback) journal->j_state_flags |= JF_FULL_COMMIT_RUNNING;
  up_write(&journal->j_state_guard);
  wake_up(&journal->j_fc_wait);
  return 0;
}

int jbd2_fc_end_commit(journal_t *journal) { return fc_end(journal, false); }

int jbd2_fc_end_commit_fallback(journal_t *journal) {
  down_read(&journal->j_state_guard);
  // The tid is noted before the fast commit ends, because the running transaction may change once
  // others can proceed; 0 stands for none.
  tid_t tid = journal->j_running_transaction ? journal->j_running_transaction->tx_tid : 0;
  up_read(&journal->j_state_guard);
  fc_end(journal, true);
  return jbd2_complete_transaction(journal, tid);
}

int jbd2_fc_get_buf(journal_t *journal, struct buffer_head **bh_out) {
  // j_fc_next counts the blocks handed out and j_fc_end is exclusive. With a first block of 7937
  // and an end of 8192, the last block given is 8191.
  if (journal->j_fc_first_block + journal->j_fc_next >= journal->j_fc_end) return -EINVAL;
  u32 block = journal->j_fc_first_block + journal->j_fc_next;
  u64 pblock;
  // A block that cannot be had is not handed out: an empty entry below
  // j_fc_next would stop jbd2_fc_release_bufs short of the buffers under it.
  int err = jbd2_journal_bmap(journal, block, &pblock);
  if (err) return err;
  struct buffer_head *bh = __getblk_gfp(journal->j_device, pblock, (unsigned)journal->j_block_size, GFP_NOFS);
  if (!bh) return -ENOMEM;
  // The array keeps the reference from __getblk_gfp, which jbd2_fc_wait_bufs or
  // jbd2_fc_release_bufs drops later.
  journal->j_fc_bufs[journal->j_fc_next++] = bh;
  *bh_out = bh;
  return 0;
}

int jbd2_fc_wait_bufs(journal_t *journal, int count) {
  // More buffers than were handed out cannot be waited for; the unsigned comparison turns a
  // negative count away as well.
  if ((u32)count > journal->j_fc_next) return -EINVAL;
  // Takes the newest count buffers from the top down: with 5 handed out and a count of 2, entries
  // 4 and 3.
  for (int i = (int)journal->j_fc_next - 1; i >= (int)journal->j_fc_next - count; i--) {
    struct buffer_head *bh = journal->j_fc_bufs[i];
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) {
      // The failed buffer keeps its reference and becomes the top entry, so jbd2_fc_release_bufs
      // starts with it and does not stop at the empty entries above.
      journal->j_fc_next = (u32)i + 1;
      return -EIO;
    }
    put_bh(bh);
    journal->j_fc_bufs[i] = nullptr;
  }
  return 0;
}

int jbd2_fc_release_bufs(journal_t *journal) {
  for (int i = (int)journal->j_fc_next - 1; i >= 0; i--) {
    struct buffer_head *bh = journal->j_fc_bufs[i];
    // An empty entry marks where an earlier wait already dropped the references, so the walk ends
    // there.
    if (!bh) break;
    put_bh(bh);
    journal->j_fc_bufs[i] = nullptr;
  }
  return 0;
}

// For 4096-byte pages: 1024-byte blocks give 4096 >> 10 = 4, and 4096-byte blocks give 1.
int jbd2_journal_blocks_per_page(struct inode *inode) { return (int)(4096u >> inode->i_sb->s_blocksize_bits); }
