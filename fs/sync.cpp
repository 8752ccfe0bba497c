// Flushing data to storage: the whole system (sync, and the emergency
// sync of the system-request key and panics), one filesystem (syncfs and
// sync_filesystem), one file or range (fsync, fdatasync, sync_file_range).
// Writeback itself belongs to the page cache and the filesystems' slots.
#include "nolvo/bdev.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/errseq.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_super.h"
#include "nolvo/limits.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/syscalls.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/workqueue.h"
#include "nolvo/writeback.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/syscall.h"
#include "super_internal.h"

// Sync-range flags.
enum : unsigned int {
  SYNC_FILE_RANGE_WAIT_BEFORE = 0x1,
  SYNC_FILE_RANGE_WRITE = 0x2,
  SYNC_FILE_RANGE_WAIT_AFTER = 0x4,
};
constexpr unsigned int SYNC_FILE_RANGE_ALL = 0x7;
// The page-cache addressing limit of this 32-bit system: 2^32 pages.
constexpr loff_t PAGE_CACHE_LIMIT = 1ll << 44;

// ---- one file ---------------------------------------------------------------------------------

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync) {
  struct inode *inode = file->f_mapping->host;
  if (!file->f_op || !file->f_op->fsync) return -EINVAL;
  // A full sync writes times that were only dirtied lazily.
  if (!datasync && (inode->i_state & ISTATE_DIRTY_TIME)) mark_inode_dirty_sync(inode);
  return file->f_op->fsync(file, start, end, datasync);
}

int vfs_fsync(struct file *file, int datasync) { return vfs_fsync_range(file, 0, LLONG_MAX, datasync); }

int sync_file_range(struct file *file, loff_t offset, loff_t nbytes, unsigned int flags) {
  if (flags & ~SYNC_FILE_RANGE_ALL) return -EINVAL;
  loff_t endbyte = (loff_t)((u64)offset + (u64)nbytes);
  if (offset < 0 || endbyte < 0 || endbyte < offset) return -EINVAL;
  if (offset >= PAGE_CACHE_LIMIT) return 0;
  if (endbyte >= PAGE_CACHE_LIMIT) nbytes = 0;
  endbyte = nbytes == 0 ? LLONG_MAX : endbyte - 1;
  unsigned int mode = file_inode(file)->i_mode;
  if (!S_ISREG(mode) && !S_ISBLK(mode) && !S_ISDIR(mode) && !S_ISLNK(mode)) return -ESPIPE;
  struct address_space *mapping = file->f_mapping;
  int ret = 0;
  if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
    ret = file_fdatawait_range(file, offset, endbyte);
    if (ret < 0) return ret;
  }
  if (flags & SYNC_FILE_RANGE_WRITE) {
    ret = filemap_writeback_range(mapping, offset, endbyte, flags == SYNC_FILE_RANGE_ALL ? SYNC_ALL : SYNC_NO_WAIT);
    if (ret < 0) return ret;
  }
  if (flags & SYNC_FILE_RANGE_WAIT_AFTER) ret = file_fdatawait_range(file, offset, endbyte);
  return ret;
}

// ---- one filesystem -----------------------------------------------------------------------------

int sync_filesystem(struct super_block *sb) {
  WARN_ON(!rwsem_is_locked(&sb->s_umount));
  if (sb_rdonly(sb)) return 0;
  // Start everything, then wait for everything: the filesystem sees both passes.
  writeback_inodes_sb(sb, WB_REASON_SYNC);
  int ret;
  if (sb->s_op->sync_fs) {
    ret = sb->s_op->sync_fs(sb, 0);
    if (ret) return ret;
  }
  ret = sync_blockdev_nowait(sb->s_bdev);
  if (ret) return ret;
  sync_inodes_sb(sb);
  if (sb->s_op->sync_fs) {
    ret = sb->s_op->sync_fs(sb, 1);
    if (ret) return ret;
  }
  return sync_blockdev(sb->s_bdev);
}

// ---- the whole system ---------------------------------------------------------------------------

namespace {

void sync_inodes_one_sb(struct super_block *sb, void *) {
  if (!sb_rdonly(sb)) sync_inodes_sb(sb);
}

void sync_fs_one_sb(struct super_block *sb, void *arg) {
  if (!sb_rdonly(sb) && !(sb->s_iflags & SB_I_SKIP_SYNC) && sb->s_op->sync_fs) sb->s_op->sync_fs(sb, *(int *)arg);
}

void fdatawrite_one_bdev(struct bdev *bdev, void *) { (void)sync_blockdev_nowait(bdev); }

void fdatawait_one_bdev(struct bdev *bdev, void *) {
  // Errors stay recorded for the device's own users to see.
  (void)sync_blockdev_wait(bdev);
}

void do_sync_work(struct work_item *work) {
  int nowait = 0;
  // Twice: the first pass may leave dirt that the second then gets out.
  for (int i = 0; i < 2; i++) {
    for_each_superblock(sync_inodes_one_sb, nullptr);
    for_each_superblock(sync_fs_one_sb, &nowait);
    for_each_block_device(fdatawrite_one_bdev, nullptr);
  }
  printk("Emergency Sync complete\n");
  kfree(work);
}

} // namespace

void ksys_sync(void) {
  int nowait = 0, wait = 1;
  wakeup_flusher_threads(WB_REASON_SYNC);
  for_each_superblock(sync_inodes_one_sb, nullptr);
  for_each_superblock(sync_fs_one_sb, &nowait);
  for_each_superblock(sync_fs_one_sb, &wait);
  for_each_block_device(fdatawrite_one_bdev, nullptr);
  for_each_block_device(fdatawait_one_bdev, nullptr);
  if (unlikely(laptop_mode)) laptop_sync_completion();
}

void emergency_sync_schedule(void) { super_queue_emergency_work(do_sync_work); }

// ---- the calls ----------------------------------------------------------------------------------

// sync (): always succeeds.
extern "C" long sys_sync(struct saved_regs *regs) {
  ksys_sync();
  return 0;
}

// syncfs (descriptor): the sync error, else a write-back error of the
// instance that this open file has not been told of yet.
extern "C" long sys_syncfs(struct saved_regs *regs) {
  struct fd_ref f = __fdget((unsigned int)regs->bx);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  struct super_block *sb = file->f_path.dentry->d_sb;
  down_read(&sb->s_umount);
  int ret = sync_filesystem(sb);
  up_read(&sb->s_umount);
  int ret2 = errseq_check_and_advance(&sb->s_wb_err, &file->f_sb_err);
  fdput(f);
  return ret ? ret : ret2;
}

namespace {

long fsync_fd(unsigned int fd, int datasync) {
  struct fd_ref f = __fdget(fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  long ret = vfs_fsync(file, datasync);
  fdput(f);
  return ret;
}

} // namespace

// fsync (descriptor) and fdatasync (descriptor).
extern "C" long sys_fsync(struct saved_regs *regs) { return fsync_fd((unsigned int)regs->bx, 0); }
extern "C" long sys_fdatasync(struct saved_regs *regs) { return fsync_fd((unsigned int)regs->bx, 1); }

// The range sync call's body (descriptor, offset, bytes, flags), behind the
// argument wrapper of its split 64-bit words.
extern "C" long ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags) {
  struct fd_ref f = __fdget((unsigned int)fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  long ret = sync_file_range(file, offset, nbytes, flags);
  fdput(f);
  return ret;
}
