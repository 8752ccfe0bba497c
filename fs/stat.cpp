// File status: an inode's attributes gathered into the attribute record,
// the copies into the user layouts with their overflow rules, the stat
// calls by descriptor, the mode and type conversions, and the inode's byte
// count.
#include "nolvo/stat.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"
#include "nolvo/x86/ptrace.h"
#include "path_retry.h"

// ---- types ------------------------------------------------------------------------------------

unsigned char fs_ftype_to_dtype(unsigned int filetype) {
  // Indexed by the FT_ value itself, so the entries must stay in the numeric order of those
  // constants.
  static constexpr unsigned char dtype[FT_MAX] = {DT_UNKNOWN, DT_REG, DT_DIR, DT_CHR, DT_BLK, DT_FIFO, DT_SOCK, DT_LNK};
  // The parameter is unsigned, so a negative value passed by a caller arrives as a huge number and
  // also ends as DT_UNKNOWN instead of reading outside the table.
  return filetype < FT_MAX ? dtype[filetype] : DT_UNKNOWN;
}

unsigned char fs_umode_to_ftype(unsigned int mode) {
  // By the mode's top four bits.
  static constexpr unsigned char ftype[16] = {FT_UNKNOWN, FT_FIFO,    FT_CHRDEV,  FT_UNKNOWN, FT_DIR,     FT_UNKNOWN,
                                              FT_BLKDEV,  FT_UNKNOWN, FT_REG_FILE, FT_UNKNOWN, FT_SYMLINK, FT_UNKNOWN,
                                              FT_SOCK,    FT_UNKNOWN, FT_UNKNOWN, FT_UNKNOWN};
  // The mask leaves four bits, so the index stays within 0 to 15 and needs no range check. A
  // regular file, 0100644, gives 0100000 >> 12 = 8, which is FT_REG_FILE; a directory, 040755,
  // gives 4, which is FT_DIR.
  return ftype[(mode & S_IFMT) >> 12];
}

// Goes through the FT_ value so that both tables stay the single source of each mapping; a mode
// with an unassigned type ends as DT_UNKNOWN.
unsigned char fs_umode_to_dtype(unsigned int mode) { return fs_ftype_to_dtype(fs_umode_to_ftype(mode)); }

// ---- attributes -------------------------------------------------------------------------------

void generic_fillattr(struct inode *inode, struct stat_record *stat) {
  // An inode without a superblock reports device 0.
  stat->dev = inode->i_sb ? inode->i_sb->s_dev : 0;
  stat->ino = inode->i_ino;
  stat->mode = inode->i_mode;
  stat->nlink = inode->i_nlink;
  stat->uid = inode->i_uid;
  stat->gid = inode->i_gid;
  stat->rdev = inode->i_rdev;
  stat->size = i_size_read(inode);
  stat->atime = inode->i_atime;
  stat->mtime = inode->i_mtime;
  stat->ctime = inode->i_ctime;
  // The inode keeps the block size as a power of two: 12 bits give 4096.
  stat->blksize = 1u << inode->i_blkbits;
  // Counted in 512-byte units whatever blksize says. The remainder held in i_bytes is not
  // reported.
  stat->blocks = inode->i_blocks;
}

// Sets up the parts of the record common to all file systems, then lets the inode's own getattr
// fill the rest, or generic_fillattr when there is none.
int vfs_getattr_nosec(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int query_flags) {
  struct inode *inode = d_inode(path->dentry);
  // Clearing comes first because generic_fillattr leaves btime, mnt_id and the attributes alone;
  // they must read as zero, not as whatever was on the caller's stack.
  memset(stat, 0, sizeof(*stat));
  stat->result_mask = STATX_BASIC_STATS;
  // A file system mounted without access times does not vouch for atime, so its bit is withdrawn,
  // though the field itself may still be filled.
  if (inode->i_sb && (inode->i_sb->s_flags & SB_NOATIME)) stat->result_mask &= ~STATX_ATIME;
  if (inode->i_flags & IF_AUTOMOUNT) stat->attributes |= STATX_ATTR_AUTOMOUNT;
  // Names the attribute bits that carry an answer: a bit set here but clear in attributes means
  // "no", not "unknown".
  stat->attributes_mask = STATX_ATTR_AUTOMOUNT | STATX_ATTR_DAX;
  // The operation replaces generic_fillattr and is not preceded by it, so it has to fill the basic
  // fields itself. Of the query flags it sees just the sync bits.
  if (inode->i_op && inode->i_op->getattr)
    return inode->i_op->getattr(path, stat, request_mask, query_flags & AT_STATX_SYNC_TYPE);
  generic_fillattr(inode, stat);
  return 0;
}

int vfs_getattr(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int query_flags) {
  return vfs_getattr_nosec(path, stat, request_mask, query_flags);
}

int vfs_fstat(int fd, struct stat_record *stat) {
  struct fd_ref f = fdget_raw_light((unsigned int)fd);
  struct file *file = fd_file(f);
  // Nothing was obtained for a bad descriptor, so this return skips fdput.
  if (!file) return -EBADF;
  int err = vfs_getattr(&file->f_path, stat, STATX_BASIC_STATS, 0);
  // The reference is dropped after the attributes are read, since f_path belongs to the file.
  fdput(f);
  return err;
}

int stat_at(int dfd, const char __user *filename, unsigned int flags, struct stat_record *stat, u32 request_mask) {
  // Unknown flag bits are refused before any lookup is tried.
  if (flags & ~AT_STATX_VALID) return -EINVAL;
  unsigned int lookup_flags = 0;
  // The first two user flags are negative and the lookup flags positive, so with flags 0 a final
  // symlink is followed and automounts are triggered.
  if (!(flags & AT_SYMLINK_NOFOLLOW)) lookup_flags |= LF_FOLLOW;
  if (!(flags & AT_NO_AUTOMOUNT)) lookup_flags |= LF_AUTOMOUNT;
  if (flags & AT_EMPTY_PATH) lookup_flags |= LF_EMPTY;
  return (int)on_user_path(dfd, filename, lookup_flags, [&](struct path *path) {
    // Has to run before the mount fields are set, because it clears the whole record. They are
    // filled even when it fails, which does no harm as the callers in this file drop the record on
    // error.
    int err = vfs_getattr(path, stat, request_mask, flags);
    stat->mnt_id = (u64)path->mnt->mnt_id;
    stat->result_mask |= STATX_MNT_ID;
    // The path is a mount's root when its dentry is the one the mount starts at.
    if (path->mnt->mnt_root == path->dentry) stat->attributes |= STATX_ATTR_MOUNT_ROOT;
    stat->attributes_mask |= STATX_ATTR_MOUNT_ROOT;
    return err;
  });
}

int vfs_fstatat(int dfd, const char __user *filename, struct stat_record *stat, unsigned int flags) {
  // Forcing AT_NO_AUTOMOUNT means the older stat calls do not set off an automount merely by
  // looking; statx goes to stat_at directly and leaves that choice to its caller.
  return stat_at(dfd, filename, flags | AT_NO_AUTOMOUNT, stat, STATX_BASIC_STATS);
}

// ---- the user layouts -------------------------------------------------------------------------

namespace {

// Ids as the caller's namespace sees them; 16-bit fields take the
// overflow id for anything above 65535.
u32 user_uid(u32 kuid) { return from_kuid_munged(current_user_ns(), kuid); }
u32 user_gid(u32 kgid) { return from_kgid_munged(current_user_ns(), kgid); }
// The test is on the id after mapping, not on the kernel id: a mapped 65535 is passed on as it is,
// 65536 becomes overflowuid.
u16 user_uid16(u32 kuid) {
  u32 id = user_uid(kuid);
  return (u16)(id > 0xffff ? (u32)overflowuid : id);
}
u16 user_gid16(u32 kgid) {
  u32 id = user_gid(kgid);
  return (u16)(id > 0xffff ? (u32)overflowgid : id);
}

template <typename T> int copy_layout(T __user *buf, const T &rec) {
  // _copy_to_user returns the number of bytes it could not copy, so a partial copy also counts as
  // -EFAULT.
  return _copy_to_user(buf, &rec, sizeof(rec)) ? -EFAULT : 0;
}

// The three times as 32-bit seconds and nanoseconds, which the status
// and 64-bit status layouts share.
template <typename Layout> void copy_times32(Layout &rec, const struct stat_record *stat) {
  // Times have no overflow error: seconds keep their low 32 bits, so -1, one second before 1970,
  // is stored as 0xffffffff.
  rec.st_atime = (u32)stat->atime.tv_sec;
  rec.st_atime_nsec = (u32)stat->atime.tv_nsec;
  rec.st_mtime = (u32)stat->mtime.tv_sec;
  rec.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
  rec.st_ctime = (u32)stat->ctime.tv_sec;
  rec.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
}

// The old stat calls announce themselves for the first few uses.
constexpr int OLD_STAT_WARNINGS = 5;
// One counter for the whole system, not one per process.
int old_stat_warnings;

void old_stat_warn(void) {
  if (old_stat_warnings >= OLD_STAT_WARNINGS) return;
  old_stat_warnings++;
  pr_warn("VFS: Warning: %s using old stat() call. Recompile your binary.\n", current_task->comm);
}

} // namespace

int stat_copy_old(const struct stat_record *stat, struct old_stat_layout __user *buf) {
  old_stat_warn();
  // Values that would be cut short fail the call, while wide user and group ids are replaced by
  // the overflow id. Inode 65536 fails here, as its low 16 bits would read as 0.
  if (stat->ino > 0xffff || stat->nlink > 0xffff || stat->size > MAX_NON_LFS) return -EOVERFLOW;
  struct old_stat_layout rec = {};
  rec.st_dev = old_encode_dev(stat->dev);
  rec.st_ino = (u16)stat->ino;
  rec.st_mode = stat->mode;
  rec.st_nlink = (u16)stat->nlink;
  rec.st_uid = user_uid16(stat->uid);
  rec.st_gid = user_gid16(stat->gid);
  rec.st_rdev = old_encode_dev(stat->rdev);
  rec.st_size = (u32)stat->size;
  rec.st_atime = (u32)stat->atime.tv_sec;
  rec.st_mtime = (u32)stat->mtime.tv_sec;
  rec.st_ctime = (u32)stat->ctime.tv_sec;
  return copy_layout(buf, rec);
}

int stat_copy_new(const struct stat_record *stat, struct stat_layout __user *buf) {
  // Inode numbers get 32 bits here, but the link count is still held to 16.
  if (stat->size > MAX_NON_LFS || stat->ino > 0xffffffffull || stat->nlink > 0xffff) return -EOVERFLOW;
  struct stat_layout rec = {};
  rec.st_dev = new_encode_dev(stat->dev);
  rec.st_ino = (u32)stat->ino;
  rec.st_mode = stat->mode;
  rec.st_nlink = (u16)stat->nlink;
  rec.st_uid = user_uid16(stat->uid);
  rec.st_gid = user_gid16(stat->gid);
  rec.st_rdev = new_encode_dev(stat->rdev);
  rec.st_size = (u32)stat->size;
  rec.st_blksize = stat->blksize;
  rec.st_blocks = (u32)stat->blocks;
  copy_times32(rec, stat);
  return copy_layout(buf, rec);
}

int stat_copy_64(const struct stat_record *stat, struct stat64_layout __user *buf) {
  struct stat64_layout rec = {};
  rec.st_dev = new_encode_dev(stat->dev);
  // The low half of the inode number; st_ino below carries all of it, so no overflow check is
  // needed. Inode 0x100000002 shows 2 here.
  rec.st_ino32 = (u32)stat->ino;
  rec.st_mode = stat->mode;
  rec.st_nlink = stat->nlink;
  rec.st_uid = user_uid(stat->uid);
  rec.st_gid = user_gid(stat->gid);
  rec.st_rdev = new_encode_dev(stat->rdev);
  rec.st_size = (u64)stat->size;
  rec.st_blksize = stat->blksize;
  rec.st_blocks = stat->blocks;
  copy_times32(rec, stat);
  rec.st_ino = stat->ino;
  return copy_layout(buf, rec);
}

int stat_copy_statx(const struct stat_record *stat, struct statx_layout __user *buf) {
  struct statx_layout rec = {};
  auto time = [](const struct sec_nsec64 &t) { return statx_time_layout{t.tv_sec, (u32)t.tv_nsec, 0}; };
  // Tells the caller which fields to believe. btime, for one, stays zero unless a file system's
  // getattr fills it.
  rec.stx_mask = stat->result_mask;
  rec.stx_blksize = stat->blksize;
  rec.stx_attributes = stat->attributes;
  rec.stx_nlink = stat->nlink;
  rec.stx_uid = user_uid(stat->uid);
  rec.stx_gid = user_gid(stat->gid);
  rec.stx_mode = stat->mode;
  rec.stx_ino = stat->ino;
  rec.stx_size = (u64)stat->size;
  rec.stx_blocks = stat->blocks;
  rec.stx_attributes_mask = stat->attributes_mask;
  rec.stx_atime = time(stat->atime);
  rec.stx_btime = time(stat->btime);
  rec.stx_ctime = time(stat->ctime);
  rec.stx_mtime = time(stat->mtime);
  // Device numbers go out as separate major and minor fields, without the packed encodings of the
  // other layouts.
  rec.stx_rdev_major = MAJOR(stat->rdev);
  rec.stx_rdev_minor = MINOR(stat->rdev);
  rec.stx_dev_major = MAJOR(stat->dev);
  rec.stx_dev_minor = MINOR(stat->dev);
  rec.stx_mnt_id = stat->mnt_id;
  return copy_layout(buf, rec);
}

// ---- the calls by descriptor --------------------------------------------------------------------

template <typename Layout> static long fstat_into(unsigned long fd, unsigned long buf,
                                                  int (*copy)(const struct stat_record *, Layout __user *)) {
  // Layout is deduced from the copy function, so the buffer's type cannot disagree with the
  // copier.
  struct stat_record stat;
  int err = vfs_fstat((int)fd, &stat);
  // On failure the user's buffer is left untouched and the copier does not run, so a bad
  // descriptor does not use up an old-stat warning.
  return err ? err : copy(&stat, (Layout __user *)buf);
}

extern "C" long sys_oldfstat(struct saved_regs *regs) { return fstat_into(regs->bx, regs->cx, stat_copy_old); }
extern "C" long sys_newfstat(struct saved_regs *regs) { return fstat_into(regs->bx, regs->cx, stat_copy_new); }
extern "C" long sys_fstat64(struct saved_regs *regs) { return fstat_into(regs->bx, regs->cx, stat_copy_64); }

// ---- the calls by path -------------------------------------------------------------------------

template <typename Layout>
static long stat_into(int dfd, unsigned long name, unsigned int flags, unsigned long buf,
                      int (*copy)(const struct stat_record *, Layout __user *)) {
  // Same shape as fstat_into, with the record filled from a path lookup.
  struct stat_record stat;
  int err = vfs_fstatat(dfd, (const char __user *)name, &stat, flags);
  return err ? err : copy(&stat, (Layout __user *)buf);
}

// path, buffer.
extern "C" long sys_oldstat(struct saved_regs *regs) { return stat_into(AT_FDCWD, regs->bx, 0, regs->cx, stat_copy_old); }
// The lstat forms differ from the stat forms by this one flag, which makes a final symlink report
// itself instead of its target.
extern "C" long sys_oldlstat(struct saved_regs *regs) {
  return stat_into(AT_FDCWD, regs->bx, AT_SYMLINK_NOFOLLOW, regs->cx, stat_copy_old);
}
extern "C" long sys_newstat(struct saved_regs *regs) { return stat_into(AT_FDCWD, regs->bx, 0, regs->cx, stat_copy_new); }
extern "C" long sys_newlstat(struct saved_regs *regs) {
  return stat_into(AT_FDCWD, regs->bx, AT_SYMLINK_NOFOLLOW, regs->cx, stat_copy_new);
}
extern "C" long sys_stat64(struct saved_regs *regs) { return stat_into(AT_FDCWD, regs->bx, 0, regs->cx, stat_copy_64); }
extern "C" long sys_lstat64(struct saved_regs *regs) {
  return stat_into(AT_FDCWD, regs->bx, AT_SYMLINK_NOFOLLOW, regs->cx, stat_copy_64);
}
// dfd, path, buffer, flags.
extern "C" long sys_fstatat64(struct saved_regs *regs) {
  // Flags are the fourth argument, in si, but the third parameter of stat_into, hence the swapped
  // order of the last two registers.
  return stat_into((int)regs->bx, regs->cx, (unsigned int)regs->si, regs->dx, stat_copy_64);
}

// dfd, path, flags, mask, buffer.
extern "C" long sys_statx(struct saved_regs *regs) {
  unsigned int flags = (unsigned int)regs->dx, mask = (unsigned int)regs->si;
  if (mask & STATX_RESERVED) return -EINVAL;
  // The sync type is a choice between forcing and avoiding a sync; both bits together contradict
  // each other.
  if ((flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE) return -EINVAL;
  struct stat_record stat;
  int err = stat_at((int)regs->bx, (const char __user *)regs->cx, flags, &stat, mask);
  return err ? err : stat_copy_statx(&stat, (struct statx_layout __user *)regs->di);
}

// ---- link bodies ------------------------------------------------------------------------------

static long readlink_at(int dfd, const char __user *pathname, char __user *buf, int bufsiz) {
  // The size is signed, so zero and negative sizes are turned away before the lookup.
  if (bufsiz <= 0) return -EINVAL;
  // LF_FOLLOW is left out so that a final symlink is found itself. LF_EMPTY lets an empty path
  // through, so dfd can refer to the link directly.
  unsigned int lookup_flags = LF_EMPTY;
  int err;
  do {
    int empty = 0;
    struct path path;
    err = user_path_at_empty(dfd, pathname, lookup_flags, &path, &empty);
    // A failed lookup leaves no path to release, so this leaves the loop past path_put and without
    // a retry.
    if (err) break;
    struct inode *inode = d_inode(path.dentry);
    // The answer if the object is no link: -ENOENT when the path was empty, -EINVAL otherwise.
    err = empty ? -ENOENT : -EINVAL;
    // An inode that is not a symlink still qualifies if it supplies a readlink operation.
    if (d_is_symlink(path.dentry) || inode->i_op->readlink) {
      touch_atime(&path);
      err = vfs_readlink(path.dentry, buf, bufsiz);
    }
    // Released before the retry test, as another pass looks the path up afresh, with flags
    // retry_estale may have changed.
    path_put(&path);
  } while (retry_estale(err, &lookup_flags));
  return err;
}

// path, buffer, size.
extern "C" long sys_readlink(struct saved_regs *regs) {
  return readlink_at(AT_FDCWD, (const char __user *)regs->bx, (char __user *)regs->cx, (int)regs->dx);
}
// dfd, path, buffer, size.
extern "C" long sys_readlinkat(struct saved_regs *regs) {
  return readlink_at((int)regs->bx, (const char __user *)regs->cx, (char __user *)regs->dx, (int)regs->si);
}

// ---- the byte count ---------------------------------------------------------------------------

void __inode_add_bytes(struct inode *inode, loff_t bytes) {
  // The count is kept as whole 512-byte blocks plus a remainder below 512. Adding 1000 to 2 blocks
  // and 300 bytes gives 3 and 788, then the carry makes it 4 and 276.
  inode->i_blocks += (u64)bytes >> 9;
  inode->i_bytes += (u16)(bytes & 511);
  // One carry is enough, since two remainders sum to at most 1022.
  if (inode->i_bytes >= 512) {
    inode->i_blocks++;
    inode->i_bytes -= 512;
  }
}

void __inode_sub_bytes(struct inode *inode, loff_t bytes) {
  // The caller must not take away more than the inode holds, as nothing here stops the block count
  // from wrapping.
  inode->i_blocks -= (u64)bytes >> 9;
  u16 rem = (u16)(bytes & 511);
  // Borrows a block before subtracting so the remainder cannot drop below zero. Taking 1000 from 4
  // blocks and 276 bytes gives 3 and 276, then 2 and 788, and ends at 2 and 300.
  if (inode->i_bytes < rem) {
    inode->i_blocks--;
    inode->i_bytes += 512;
  }
  inode->i_bytes -= rem;
}

// One processor: nothing can run between the steps of the plain forms.
void inode_add_bytes(struct inode *inode, loff_t bytes) { __inode_add_bytes(inode, bytes); }
void inode_sub_bytes(struct inode *inode, loff_t bytes) { __inode_sub_bytes(inode, bytes); }

// 4 blocks and 276 bytes give 2048 + 276 = 2324.
loff_t inode_get_bytes(struct inode *inode) { return (loff_t)((inode->i_blocks << 9) + inode->i_bytes); }

// Replaces the old count and splits the new one so that i_bytes stays below 512, as the add and
// subtract forms expect.
void inode_set_bytes(struct inode *inode, loff_t bytes) {
  inode->i_blocks = (u64)bytes >> 9;
  inode->i_bytes = (u16)(bytes & 511);
}
