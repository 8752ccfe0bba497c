// ext4's messages and error reports: plain messages, warnings, errors
// about the filesystem, an inode, a group or an error number, and the
// abort.  An error is printed (rate-limited), recorded in the superblock's
// error area and written out, and then the errors= policy acts.  A timer
// repeats a summary of the recorded errors once a day.
#include "ext4.h"

#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_struct.h"
#include "nolvo/gendisk.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sprintf.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"

namespace {

// A day in timer ticks: at 100 ticks per second this is 86400 * 100 = 8640000 jiffies. It sets the
// delay to the first summary and the gap between later ones.
constexpr unsigned long ERROR_REPORT_TICKS = 24ul * 60 * 60 * HZ;

// In these states errors=panic is not carried out: apply_error_policy turns the filesystem
// read-only instead, and ext4_abort_fs leaves out its panic.
bool system_going_down() {
  return system_state == SYSTEM_HALT || system_state == SYSTEM_POWER_OFF || system_state == SYSTEM_RESTART;
}

// Runs after the record was written, since the panic branch does not come back. A filesystem that
// is already read-only is left alone, so a second error after the switch to read-only neither
// aborts the journal again nor panics.
void apply_error_policy(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (test_opt(sb, EXT4_MOUNT_WARN_ON_ERROR)) WARN_ON_ONCE(1);
  if (sb_rdonly(sb) || test_opt(sb, EXT4_MOUNT_ERRORS_CONT)) return;
  // From here on record_through_journal answers false, so later records are written in place and
  // not through the journal that is about to be aborted.
  sbi->s_mount_flags |= EXT4_MF_FS_ABORTED;
  if (sbi->s_journal) jbd2_journal_abort(sbi->s_journal, -EIO);
  // The shutdown test comes before the panic test, so an error during a reboot with errors=panic
  // ends in a read-only filesystem.
  if (test_opt(sb, EXT4_MOUNT_ERRORS_RO) || system_going_down()) {
    ext4_msg(sb, KERN_CRIT, "Remounting filesystem read-only");
    // Keeps the compiler from moving the read-only flag ahead of the abort steps above.
    barrier();
    sb->s_flags |= SB_RDONLY;
  } else if (test_opt(sb, EXT4_MOUNT_ERRORS_PANIC)) {
    panic("EXT4-fs (device %s): panic forced after error\n", sb->s_id);
  }
}

// With errors=continue and a running journal the superblock buffer may be
// part of a transaction: written home directly it would carry that
// transaction's changes before their commit.  The record then goes through
// the journal, from a work item since the caller may hold a handle or a lock.
bool record_through_journal(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // The answer can change between two calls: an abort or a switch to read-only makes it false.
  // ext4_error_record_work therefore asks again when it runs, and does not rely on the answer that
  // queued it.
  return test_opt(sb, EXT4_MOUNT_ERRORS_CONT) && sbi->s_journal && !is_journal_aborted(sbi->s_journal) &&
         !sb_rdonly(sb) && !(sbi->s_mount_flags & EXT4_MF_FS_ABORTED);
}

// Expects the record to be in the superblock already, as ext4_record_error_in_sb leaves it. `sync`
// matters for the in-place write alone; the queued path returns before anything is written.
void write_error_record(struct super_block *sb, bool sync) {
  if (bdev_read_only(sb->s_bdev)) return;
  if (record_through_journal(sb))
    schedule_work(&EXT4_SB(sb)->s_error_work);
  else
    ext4_write_superblock(sb, sync);
}

void write_error_record(struct super_block *sb) { write_error_record(sb, true); }

}  // namespace

// Maps a positive error number to the small code kept on disk. Zero, which ext4_error and
// ext4_error_inode pass, shares code 5 with EUCLEAN, so an error without a number is recorded as
// corruption. Numbers without a code of their own, negative ones included, give 1.
u8 ext4_error_code(int error) {
  switch (error) {
  case 0: return 5;
  case EIO: return 2;
  case ENOMEM: return 3;
  case EFAULT: return 17;
  case EBUSY: return 13;
  case EEXIST: return 10;
  case ENOTDIR: return 14;
  case EFBIG: return 9;
  case ENOSPC: return 6;
  case EROFS: return 8;
  case ERANGE: return 11;
  case ENOTEMPTY: return 15;
  case EBADMSG: return 4;
  case EOVERFLOW: return 12;
  case ESHUTDOWN: return 16;
  case EUCLEAN: return 5;
  case ENOKEY: return 7;
  default: return 1;
  }
}

// Takes a negative error number, unlike ext4_error_code. The result is either a constant string or
// `buf` itself, so it must not be used after the caller's buffer is gone. With a null `buf`,
// errors without a fixed text give null; with a buffer, -22 gives "error 22".
const char *ext4_error_text(struct super_block *sb, int error, char buf[16]) {
  switch (error) {
  case -EUCLEAN: return "Corrupt filesystem";
  case -EBADMSG: return "Filesystem failed CRC";
  case -EIO: return "IO failure";
  case -ENOMEM: return "Out of memory";
  case -EROFS:
    // -EROFS has two causes, told apart by the journal's state. Without a superblock to ask, the
    // abort is assumed.
    if (!sb || (EXT4_SB(sb)->s_journal && is_journal_aborted(EXT4_SB(sb)->s_journal)))
      return "Journal has aborted";
    return "Readonly filesystem";
  default:
    if (!buf) return nullptr;
    snprintf(buf, 16, "error %d", -error);
    return buf;
  }
}

// Changes the record in memory; the caller has to write it out afterwards. The last-error fields
// are overwritten by each recorded error, while the first-error fields stay as they are once their
// time is set. An `ino` or `block` of 0 means none is known.
void ext4_record_error_in_sb(struct super_block *sb, int error, u32 ino, u64 block, const char *function,
                             unsigned int line) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_disk_super *es = sbi->s_disk_super;
  // Set before the read-only test, so the mount remembers the error even when the device cannot
  // take a record.
  sbi->s_mount_state |= EXT4_ERROR_FS;
  if (sb->s_bdev && bdev_read_only(sb->s_bdev)) return;
  es->s_state |= EXT4_ERROR_FS;
  s64 now = ktime_get_real_seconds();
  u8 code = ext4_error_code(error);
  // The field holds 32 bytes and a name of 32 or more characters fills it with no terminating
  // zero, so readers must bound the length as report_one does.
  size_t len = strnlen(function, 32);
  ext4_time_store(&es->s_last_error_time, &es->s_last_error_time_hi, now);
  // Clears what a longer, earlier name left behind: "ext4_nfs_get_inode" fills 18 bytes and the
  // other 14 must be zero.
  memset(es->s_last_error_function, 0, sizeof(es->s_last_error_function));
  memcpy(es->s_last_error_function, function, len);
  es->s_last_error_line = line;
  es->s_last_error_inode = ino;
  es->s_last_error_block = block;
  es->s_last_error_code = code;
  // A zero time marks the first-error fields as unused. They are copied from the last-error
  // fields, which therefore have to be filled first.
  if (!es->s_first_error_time) {
    es->s_first_error_time = es->s_last_error_time;
    es->s_first_error_time_hi = es->s_last_error_time_hi;
    memcpy(es->s_first_error_function, es->s_last_error_function, sizeof(es->s_first_error_function));
    es->s_first_error_line = line;
    es->s_first_error_inode = ino;
    es->s_first_error_block = block;
    es->s_first_error_code = code;
  }
  // Tested before the count is raised, so the first error alone starts the timer. Restarting it
  // here for later errors would keep pushing the summary back.
  if (!es->s_error_count) mod_timer(&sbi->s_error_report_timer, jiffies + ERROR_REPORT_TICKS);
  es->s_error_count++;
}

void ext4_sb_printk(struct super_block *sb, const char *level, const char *fmt, ...) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // Counted before the rate limit, so the counter includes messages that were not printed.
  atomic_inc(&sbi->s_message_count);
  if (!___ratelimit(&sbi->s_message_ratelimit, "ext4_msg")) return;
  struct va_format vaf;
  va_list args;
  va_start(args, fmt);
  vaf.fmt = fmt;
  // %pV expands the caller's format and arguments inside this one printk. It reads them through
  // the pointer, so the printk must come before va_end.
  vaf.va = &args;
  printk("%sEXT4-fs (%s): %pV\n", level, sb->s_id, &vaf);
  va_end(args);
}

void ext4_report_warning(struct super_block *sb, const char *function, unsigned int line, const char *fmt, ...) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  atomic_inc(&sbi->s_warning_count);
  if (!___ratelimit(&sbi->s_warning_ratelimit, "ext4_warning")) return;
  struct va_format vaf;
  va_list args;
  va_start(args, fmt);
  vaf.fmt = fmt;
  vaf.va = &args;
  printk(KERN_WARNING "EXT4-fs warning (device %s): %s:%u: %pV\n", sb->s_id, function, line, &vaf);
  va_end(args);
}

void ext4_report_inode_warning(struct inode *inode, const char *function, unsigned int line, const char *fmt, ...) {
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  atomic_inc(&sbi->s_warning_count);
  if (!___ratelimit(&sbi->s_warning_ratelimit, "ext4_warning_inode")) return;
  struct va_format vaf;
  va_list args;
  va_start(args, fmt);
  vaf.fmt = fmt;
  vaf.va = &args;
  printk(KERN_WARNING "EXT4-fs warning (device %s): %s:%u: inode #%lu: comm %s: %pV\n", inode->i_sb->s_id,
         function, line, inode->i_ino, current_task->comm, &vaf);
  va_end(args);
}

// The rate limit drops the message alone: a suppressed error is still recorded, written and acted
// on. After a forced shutdown nothing happens at all. `error` is a positive number, or 0 when
// there is none.
void ext4_report_fs_error(struct super_block *sb, const char *function, unsigned int line, int error, u64 block,
                          const char *fmt, ...) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (ext4_forced_shutdown(sbi)) return;
  if (___ratelimit(&sbi->s_error_ratelimit, "ext4_error")) {
    struct va_format vaf;
    va_list args;
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: comm %s: %pV\n", sb->s_id, function, line,
           current_task->comm, &vaf);
    va_end(args);
  }
  ext4_record_error_in_sb(sb, error, 0, block, function, line);
  // Must precede the policy: with errors=panic the record is written in place here, before the
  // panic stops the machine.
  write_error_record(sb);
  apply_error_policy(sb);
}

void ext4_report_inode_error(struct inode *inode, const char *function, unsigned int line, u64 block, int error,
                             const char *fmt, ...) {
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (ext4_forced_shutdown(sbi)) return;
  if (___ratelimit(&sbi->s_error_ratelimit, "ext4_error_inode")) {
    struct va_format vaf;
    va_list args;
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    if (block)
      printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: inode #%lu: block %llu: comm %s: %pV\n", sb->s_id,
             function, line, inode->i_ino, (unsigned long long)block, current_task->comm, &vaf);
    else
      printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: inode #%lu: comm %s: %pV\n", sb->s_id, function, line,
             inode->i_ino, current_task->comm, &vaf);
    va_end(args);
  }
  ext4_record_error_in_sb(sb, error, (u32)inode->i_ino, block, function, line);
  write_error_record(sb);
  apply_error_policy(sb);
}

// Adds the file's path to the message. There is no error parameter, so the record gets EUCLEAN,
// code 5.
void ext4_report_file_error(struct file *file, const char *function, unsigned int line, u64 block, const char *fmt,
                            ...) {
  struct inode *inode = file->f_inode;
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (ext4_forced_shutdown(sbi)) return;
  if (___ratelimit(&sbi->s_error_ratelimit, "ext4_error_file")) {
    char pathname[80];
    // The path is built inside `pathname` but need not begin at its start, so the returned pointer
    // is what gets printed. A path that does not fit in 80 bytes comes back as an error pointer
    // and is shown as "(unknown)".
    char *path = d_path(&file->f_path, pathname, sizeof(pathname));
    if (IS_ERR(path)) path = (char *)"(unknown)";
    struct va_format vaf;
    va_list args;
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    if (block)
      printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: inode #%lu: block %llu: comm %s: path %s: %pV\n",
             sb->s_id, function, line, inode->i_ino, (unsigned long long)block, current_task->comm, path, &vaf);
    else
      printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: inode #%lu: comm %s: path %s: %pV\n", sb->s_id,
             function, line, inode->i_ino, current_task->comm, path, &vaf);
    va_end(args);
  }
  ext4_record_error_in_sb(sb, EUCLEAN, (u32)inode->i_ino, block, function, line);
  write_error_record(sb);
  apply_error_policy(sb);
}

void ext4_report_errno(struct super_block *sb, const char *function, unsigned int line, int error) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (ext4_forced_shutdown(sbi)) return;
  // On a read-only filesystem, -EROFS outside a transaction is the expected answer to a write
  // attempt and no sign of damage, so it is neither printed nor recorded.
  if (error == -EROFS && !journal_current_handle() && sb_rdonly(sb)) return;
  if (___ratelimit(&sbi->s_error_ratelimit, "__ext4_std_error")) {
    char buf[16];
    printk(KERN_CRIT "EXT4-fs error (device %s) in %s:%u: %s\n", sb->s_id, function, line,
           ext4_error_text(sb, error, buf));
  }
  // The sign is turned because the code table works on positive numbers: -EIO becomes EIO and is
  // stored as 2.
  ext4_record_error_in_sb(sb, -error, 0, 0, function, line);
  write_error_record(sb);
  apply_error_policy(sb);
}

void ext4_report_group_error(const char *function, unsigned int line, struct super_block *sb, u32 group,
                             unsigned long ino, u64 block, const char *fmt, ...) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (ext4_forced_shutdown(sbi)) return;
  ext4_record_error_in_sb(sb, EUCLEAN, (u32)ino, block, function, line);
  if (___ratelimit(&sbi->s_error_ratelimit, "__ext4_grp_locked_error")) {
    struct va_format vaf;
    va_list args;
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    // The line is put together from several printks, with the inode and block parts left out when
    // they are 0; the last piece supplies the newline.
    printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: group %u, ", sb->s_id, function, line, group);
    if (ino) printk(KERN_CONT "inode %lu: ", ino);
    if (block) printk(KERN_CONT "block %llu:", (unsigned long long)block);
    printk(KERN_CONT "%pV\n", &vaf);
    va_end(args);
  }
  if (test_opt(sb, EXT4_MOUNT_WARN_ON_ERROR)) WARN_ON_ONCE(1);
  // With errors=continue the policy would do nothing beyond the warning above, so the function
  // ends after a write that is not asked to be synchronous.
  if (test_opt(sb, EXT4_MOUNT_ERRORS_CONT)) {
    write_error_record(sb, false);
    return;
  }
  // The group lock is empty on this uniprocessor build: nothing to drop around the write.
  write_error_record(sb);
  apply_error_policy(sb);
}

// Stronger than the error reports: the journal is aborted and the filesystem made read-only even
// with errors=continue, and the message is not rate-limited. On a filesystem that is already
// read-only those steps are skipped, but errors=panic still applies.
void ext4_abort_fs(struct super_block *sb, const char *function, unsigned int line, int error, const char *fmt,
                   ...) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (ext4_forced_shutdown(sbi)) return;
  ext4_record_error_in_sb(sb, error, 0, 0, function, line);
  // With errors=continue and a live journal this merely queues the work item. If the abort below
  // comes before the work runs, the work finds the journal unusable and writes in place.
  write_error_record(sb);
  struct va_format vaf;
  va_list args;
  va_start(args, fmt);
  vaf.fmt = fmt;
  vaf.va = &args;
  printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: %pV\n", sb->s_id, function, line, &vaf);
  va_end(args);
  if (!sb_rdonly(sb)) {
    sbi->s_mount_flags |= EXT4_MF_FS_ABORTED;
    if (sbi->s_journal) jbd2_journal_abort(sbi->s_journal, -EIO);
    ext4_msg(sb, KERN_CRIT, "Remounting filesystem read-only");
    barrier();
    sb->s_flags |= SB_RDONLY;
  }
  if (test_opt(sb, EXT4_MOUNT_ERRORS_PANIC) && !system_going_down())
    panic("EXT4-fs panic from previous error\n");
}

void ext4_error_record_work(struct work_item *work) {
  struct ext4_fs_info *sbi = container_of(work, struct ext4_fs_info, s_error_work);
  struct super_block *sb = sbi->s_sb;
  if (bdev_read_only(sb->s_bdev)) return;
  if (record_through_journal(sb)) {
    // One block of credit is enough, since the superblock's buffer is the one block changed.
    handle_t *handle = ext4_start_journal_handle(sb, 0, 1);
    if (!IS_ERR(handle)) {
      // The journal must be given the buffer before its contents change, so the refresh waits
      // until this has succeeded.
      int err = ext4_journal_get_write_access(handle, sbi->s_super_buffer);
      if (!err) {
        ext4_superblock_refresh(sb);
        err = ext4_handle_dirty_super(handle, sb);
      }
      // The handle is stopped even after a failure above, or the transaction would stay open.
      // Unless both results are 0, the in-place write below takes over.
      int err2 = ext4_stop_journal_handle(handle);
      if (!err && !err2) return;
    }
  }
  // No journal to carry it (any more): the record is written in place.
  ext4_write_superblock(sb, true);
}

namespace {

// Prints one saved error as a single line. The name is limited to 32 characters because the field
// may lack a terminating zero, and an inode or block of 0 is left out.
void report_one(struct super_block *sb, const char *which, u32 time, u8 time_hi, const u8 *function, u32 line,
                u32 ino, u64 block) {
  printk(KERN_NOTICE "EXT4-fs (%s): %s error at time %llu: %.*s:%u", sb->s_id, which,
         (unsigned long long)ext4_time_load(time, time_hi), 32, (const char *)function, line);
  if (ino) printk(KERN_CONT ": inode %u", ino);
  if (block) printk(KERN_CONT ": block %llu", (unsigned long long)block);
  printk(KERN_CONT "\n");
}

}  // namespace

// Reads the superblock record itself, so errors saved there by an earlier mount are reported too.
void ext4_error_report_timer_fn(struct wheel_timer *timer) {
  struct ext4_fs_info *sbi = container_of(timer, struct ext4_fs_info, s_error_report_timer);
  struct super_block *sb = sbi->s_sb;
  const struct ext4_disk_super *es = sbi->s_disk_super;
  if (es->s_error_count) ext4_msg(sb, KERN_NOTICE, "error count since last fsck: %u", es->s_error_count);
  if (es->s_first_error_time)
    report_one(sb, "initial", es->s_first_error_time, es->s_first_error_time_hi, es->s_first_error_function,
               es->s_first_error_line, es->s_first_error_inode, es->s_first_error_block);
  if (es->s_last_error_time)
    report_one(sb, "last", es->s_last_error_time, es->s_last_error_time_hi, es->s_last_error_function,
               es->s_last_error_line, es->s_last_error_inode, es->s_last_error_block);
  // The timer rearms itself even when nothing was printed. It has to be stopped for good before
  // `sbi` is freed.
  mod_timer(&sbi->s_error_report_timer, jiffies + ERROR_REPORT_TICKS);
}
