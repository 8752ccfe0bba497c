// ext4's multiple-mount protection: a filesystem on shared storage must not
// be mounted read-write by two machines at once.  The MMP block holds a
// record whose sequence number the machine using the filesystem keeps
// changing; a machine about to mount watches it for a while and refuses
// when someone else changes it.  Once mounted, the thread "kmmpd-<device>"
// rewrites the record every update interval and checks that nobody else
// wrote it meanwhile; at the end it marks the record cleanly released.
#include "ext4.h"

#include "nolvo/bio.h"
#include "nolvo/jiffies.h"
#include "nolvo/string.h"
#include "nolvo/kthread.h"
#include "nolvo/random.h"
#include "nolvo/timekeeping.h"
#include "nolvo/utsname.h"

namespace {

constexpr u32 EXT4_MMP_MIN_CHECK_INTERVAL = 5;
constexpr u32 EXT4_MMP_MAX_CHECK_INTERVAL = 300;
constexpr u32 EXT4_MMP_CHECK_MULT = 2;

// What the thread works with: the filesystem and the record it last wrote,
// kept apart from the buffer so that a check really compares the disk's
// record with ours.
struct kmmpd_state {
  struct super_block *sb;
  struct ext4_mmp_record ours;
};

struct ext4_mmp_record *mmp_of(struct buffer_head *bh) { return (struct ext4_mmp_record *)bh->b_bytes; }

// A warning with the text and what the record says about its last updater.
void report(struct super_block *sb, const struct ext4_mmp_record *mmp, const char *function, unsigned int line,
            const char *msg) {
  ext4_report_warning(sb, function, line, "%s", msg);
  ext4_report_warning(sb, function, line,
                      "MMP failure info: last update time: %llu, last update node: %.*s, last update device: %.*s",
                      (unsigned long long)mmp->mmp_time, (int)sizeof(mmp->mmp_nodename),
                      (const char *)mmp->mmp_nodename, (int)sizeof(mmp->mmp_bdevname),
                      (const char *)mmp->mmp_bdevname);
}

size_t bounded_len(const char *s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) n++;
  return n;
}

// Sleeps `seconds` unless a signal comes: false on a signal.
bool sleep_seconds(u32 seconds) {
  long left = (long)seconds * HZ;
  while (left > 0) {
    left = schedule_timeout_interruptible(left);
    if (task_signal_pending(current_task)) return false;
  }
  return true;
}

int kmmpd(void *data) {
  auto *st = (struct kmmpd_state *)data;
  struct super_block *sb = st->sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_disk_super *es = sbi->s_disk_super;
  struct buffer_head *bh = sbi->s_mmp_buffer;
  struct ext4_mmp_record *mmp = &st->ours;
  const u64 mmp_block = es->s_mmp_block;
  const u32 update_interval = es->s_mmp_interval;
  u32 check_interval = update_interval * EXT4_MMP_CHECK_MULT;
  if (check_interval < EXT4_MMP_MIN_CHECK_INTERVAL) check_interval = EXT4_MMP_MIN_CHECK_INTERVAL;
  u32 seq = 0;
  unsigned long failed_writes = 0;
  int retval = 0;

  memcpy(mmp, mmp_of(bh), sizeof(*mmp));
  mmp->mmp_time = (u64)ktime_get_real_seconds();
  mmp->mmp_check_interval = (u16)check_interval;
  const size_t devlen = bounded_len(sb->s_id, sizeof(mmp->mmp_bdevname));
  memset(mmp->mmp_bdevname, 0, sizeof(mmp->mmp_bdevname));
  memcpy(mmp->mmp_bdevname, sb->s_id, devlen);
  down_read(&uts_lock);
  memcpy(mmp->mmp_nodename, init_uts_ns.name.nodename, sizeof(mmp->mmp_nodename));
  up_read(&uts_lock);

  while (!kthread_should_stop() && !sb_rdonly(sb)) {
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MMP)) {
      ext4_warning(sb, "kmmpd being stopped since MMP feature has been disabled.");
      goto wait_to_exit;
    }
    if (++seq > EXT4_MMP_SEQ_MAX) seq = 1;
    mmp->mmp_seq = seq;
    mmp->mmp_time = (u64)ktime_get_real_seconds();
    const unsigned long last_update = jiffies;
    memcpy(mmp_of(bh), mmp, sizeof(*mmp));
    retval = ext4_write_mmp_block(sb, bh);
    if (retval) {
      if (failed_writes % 60 == 0) ext4_error_err(sb, -retval, "Error writing to MMP block");
      failed_writes++;
    }
    // An update interval of 0 would rewrite the block without pause: such
    // a record is rewritten once a second.
    const unsigned long period = (unsigned long)(update_interval ? update_interval : 1) * HZ;
    unsigned long diff = jiffies - last_update;
    if (diff < period) schedule_timeout_interruptible((long)(period - diff));
    diff = jiffies - last_update;
    if (diff > (unsigned long)check_interval * HZ) {
      // The check reads the disk's record through a reference of its own
      // (the block's buffer is the thread's one, read again): a failed read
      // releases that reference only, and the thread's stays held until the
      // thread is stopped.
      get_bh(bh);
      struct buffer_head *check = bh;
      retval = ext4_read_mmp_block(sb, &check, mmp_block);
      if (retval) {
        ext4_error_err(sb, -retval, "error reading MMP data: %d", retval);
        goto wait_to_exit;
      }
      const struct ext4_mmp_record *disk = mmp_of(check);
      const bool foreign =
          disk->mmp_seq != mmp->mmp_seq || memcmp(disk->mmp_nodename, mmp->mmp_nodename, sizeof(mmp->mmp_nodename));
      if (foreign) {
        report(sb, disk, __func__, __LINE__,
               "Error while updating MMP info. The filesystem seems to have been multiply mounted.");
        ext4_error_err(sb, EBUSY, "abort");
        retval = -EBUSY;
      }
      brelse(check);
      if (foreign) goto wait_to_exit;
    }
    u32 next = (u32)(EXT4_MMP_CHECK_MULT * diff / HZ);
    if (next > EXT4_MMP_MAX_CHECK_INTERVAL) next = EXT4_MMP_MAX_CHECK_INTERVAL;
    if (next < EXT4_MMP_MIN_CHECK_INTERVAL) next = EXT4_MMP_MIN_CHECK_INTERVAL;
    check_interval = next;
    mmp->mmp_check_interval = (u16)check_interval;
  }
  // Left normally (unmount, read-only): the record says it is free again.
  mmp->mmp_seq = EXT4_MMP_SEQ_CLEAN;
  mmp->mmp_time = (u64)ktime_get_real_seconds();
  memcpy(mmp_of(bh), mmp, sizeof(*mmp));
  retval = ext4_write_mmp_block(sb, bh);

wait_to_exit:
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  kfree(st);
  return retval;
}

}  // namespace

u32 ext4_mmp_checksum(struct super_block *sb, const struct ext4_mmp_record *mmp) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  return ext4_chksum(sbi, sbi->s_checksum_seed, mmp, offsetof(struct ext4_mmp_record, mmp_checksum));
}

int ext4_read_mmp_block(struct super_block *sb, struct buffer_head **bhp, u64 block) {
  int err = 0;
  if (*bhp)
    clear_buffer_uptodate(*bhp);
  else
    *bhp = sb_getblk(sb, block);
  if (!*bhp) {
    err = -ENOMEM;
    goto warn;
  }
  lock_buffer(*bhp);
  err = ext4_read_locked_buffer(*bhp, REQ_SYNC_IO | REQ_META_IO | REQ_PRIO_IO);
  if (err) goto warn;
  {
    const struct ext4_mmp_record *mmp = mmp_of(*bhp);
    if (mmp->mmp_magic != EXT4_MMP_MAGIC)
      err = -EFSCORRUPTED;
    else if (ext4_has_metadata_csum(sb) && mmp->mmp_checksum != ext4_mmp_checksum(sb, mmp))
      err = -EFSBADCRC;
  }
  if (!err) return 0;
warn:
  if (*bhp) brelse(*bhp);
  *bhp = nullptr;
  ext4_report_warning(sb, "read_mmp_block", __LINE__, "Error %d while reading MMP block %llu", err,
                      (unsigned long long)block);
  return err;
}

int ext4_write_mmp_block(struct super_block *sb, struct buffer_head *bh) {
  // Write access to the filesystem: a frozen one holds the update here.
  sb_start_write(sb);
  struct ext4_mmp_record *mmp = mmp_of(bh);
  if (ext4_has_metadata_csum(sb)) mmp->mmp_checksum = ext4_mmp_checksum(sb, mmp);
  lock_buffer(bh);
  bh->b_done = end_buffer_write_sync;
  get_bh(bh);
  submit_bh(REQ_OP_WRITE, REQ_SYNC_IO | REQ_META_IO | REQ_PRIO_IO, bh);
  wait_on_buffer(bh);
  sb_end_write(sb);
  return buffer_uptodate(bh) ? 0 : -EIO;
}

int ext4_multi_mount_protect(struct super_block *sb, u64 mmp_block) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_disk_super *es = sbi->s_disk_super;
  struct buffer_head *bh = nullptr;
  struct ext4_mmp_record *mmp;
  u32 wait_time = 0, seq;
  struct kmmpd_state *st;
  struct task_struct *task;
  int devlen;

  if (mmp_block < es->s_first_data_block || mmp_block >= ext4_blocks_count(sb)) {
    ext4_warning(sb, "Invalid MMP block in superblock");
    goto failed;
  }
  if (ext4_read_mmp_block(sb, &bh, mmp_block)) goto failed;
  mmp = mmp_of(bh);
  {
    u32 check = es->s_mmp_interval;
    if (check < EXT4_MMP_MIN_CHECK_INTERVAL) check = EXT4_MMP_MIN_CHECK_INTERVAL;
    if (check < mmp->mmp_check_interval) check = mmp->mmp_check_interval;
    seq = mmp->mmp_seq;
    if (seq != EXT4_MMP_SEQ_CLEAN) {
      if (seq == EXT4_MMP_SEQ_FSCK) {
        report(sb, mmp, __func__, __LINE__, "fsck is running on the filesystem");
        goto failed;
      }
      wait_time = check * 2 + 1;
      if (wait_time > check + 60) wait_time = check + 60;
      if (wait_time > 20)
        ext4_warning(sb, "MMP interval %u higher than expected, please wait.\n", wait_time * 2);
      if (!sleep_seconds(wait_time)) {
        ext4_warning(sb, "MMP startup interrupted, failing mount\n");
        goto failed;
      }
      if (ext4_read_mmp_block(sb, &bh, mmp_block)) goto failed;
      mmp = mmp_of(bh);
      if (seq != mmp->mmp_seq) {
        report(sb, mmp, __func__, __LINE__, "Device is already active on another node.");
        goto failed;
      }
    }
  }
  do {
    seq = get_random_u32();
  } while (seq > EXT4_MMP_SEQ_MAX);
  mmp->mmp_seq = seq;
  if (ext4_write_mmp_block(sb, bh)) goto failed;
  if (!sleep_seconds(wait_time)) {
    ext4_warning(sb, "MMP startup interrupted, failing mount");
    goto failed;
  }
  if (ext4_read_mmp_block(sb, &bh, mmp_block)) goto failed;
  mmp = mmp_of(bh);
  if (seq != mmp->mmp_seq) {
    report(sb, mmp, __func__, __LINE__, "Device is already active on another node.");
    goto failed;
  }
  devlen = (int)bounded_len(sb->s_id, sizeof(mmp->mmp_bdevname));
  memset(mmp->mmp_bdevname, 0, sizeof(mmp->mmp_bdevname));
  memcpy(mmp->mmp_bdevname, sb->s_id, (size_t)devlen);
  sbi->s_mmp_buffer = bh;
  st = (struct kmmpd_state *)kzalloc(sizeof(*st), GFP_KERNEL);
  if (st) st->sb = sb;
  task = st ? kthread_run(kmmpd, st, "kmmpd-%.*s", devlen, sb->s_id) : (struct task_struct *)ERR_PTR(-ENOMEM);
  if (IS_ERR(task)) {
    kfree(st);
    sbi->s_mmp_buffer = nullptr;
    ext4_warning(sb, "Unable to create kmmpd thread for %s.", sb->s_id);
    goto failed;
  }
  sbi->s_mmp_thread = task;
  return 0;

failed:
  brelse(bh);
  return 1;
}

void ext4_stop_mmpd(struct ext4_fs_info *sbi) {
  if (!sbi->s_mmp_thread) return;
  kthread_stop(sbi->s_mmp_thread);
  sbi->s_mmp_thread = nullptr;
  brelse(sbi->s_mmp_buffer);
  sbi->s_mmp_buffer = nullptr;
}
