// Filesystem statistics: an instance's statistics record with the flags of
// the mount it was reached through, the statfs layouts, and the calls by
// descriptor and by device number.
#include "nolvo/stat.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_super.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/path.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"
#include "path_retry.h"

// Four system calls reach the filesystem's statfs operation by path or descriptor, a fifth by
// device number, and their results all come through statfs_of_dentry. It zeroes the record before
// the filesystem fills it, so a field left unset reads as zero in user space, and it takes f_bsize
// for a missing f_frsize. vfs_statfs adds the flags, which need the mount as well as the instance.
// The narrow calls finish in statfs_copy_user, while the 64 calls copy the whole record once the
// caller's size matches.
int statfs_of_dentry(struct dentry *dentry, struct statfs_record *buf) {
  struct super_block *sb = dentry->d_sb;
  if (!sb->s_op || !sb->s_op->statfs) return -ENOSYS;
  memset(buf, 0, sizeof(*buf));
  int err = sb->s_op->statfs(dentry, buf);
  if (err == 0 && buf->f_frsize == 0) buf->f_frsize = buf->f_bsize;
  return err;
}

// Mount bits are translated one by one, while the three superblock bits are copied unchanged. A
// mount with mnt_noexec on a read-only instance gives ST_VALID | ST_RDONLY | ST_NOEXEC, even if
// the mount itself is writable.
unsigned int statfs_flags_of(unsigned int mnt_flags, unsigned int sb_flags) {
  static constexpr struct {
    unsigned int mnt, st;
  } by_mount[] = {
      {mnt_nosuid, ST_NOSUID},       {mnt_nodev, ST_NODEV},         {mnt_noexec, ST_NOEXEC},
      {mnt_noatime, ST_NOATIME},     {mnt_nodiratime, ST_NODIRATIME}, {mnt_relatime, ST_RELATIME},
      {mnt_readonly, ST_RDONLY},     {mnt_nosymfollow, ST_NOSYMFOLLOW},
  };
  unsigned int flags = ST_VALID | (sb_flags & (SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK));
  for (const auto &m : by_mount)
    if (mnt_flags & m.mnt) flags |= m.st;
  return flags;
}
// The unchanged copy of superblock bits in statfs_flags_of holds only while these values agree;
// renumbering either side stops the build.
static_assert(SB_RDONLY == ST_RDONLY && SB_SYNCHRONOUS == ST_SYNCHRONOUS && SB_MANDLOCK == ST_MANDLOCK);

int vfs_statfs(const struct path *path, struct statfs_record *buf) {
  int err = statfs_of_dentry(path->dentry, buf);
  // Replaces whatever the filesystem's operation left in f_flags.
  if (err == 0) buf->f_flags = statfs_flags_of(path->mnt->mnt_flags, path->dentry->d_sb->s_flags);
  return err;
}

int vfs_get_fsid(struct dentry *dentry, u32 fsid[2]) {
  struct statfs_record st;
  int err = statfs_of_dentry(dentry, &st);
  // On an error the caller's array keeps its old content.
  if (err == 0) {
    fsid[0] = st.f_fsid[0];
    fsid[1] = st.f_fsid[1];
  }
  return err;
}

int fd_statfs(int fd, struct statfs_record *st) {
  struct fd_ref f = fdget_raw_light((unsigned int)fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  int err = vfs_statfs(&file->f_path, st);
  // The reference must last until vfs_statfs returns, because the path it reads lies inside the
  // open file.
  fdput(f);
  return err;
}

int statfs_copy_user(const struct statfs_record *st, struct statfs_layout __user *buf) {
  // A count of all ones means "unknown" and passes as 0xffffffff.
  auto fits = [](u64 v) { return v <= 0xffffffffull; };
  auto fits_or_unknown = [&](u64 v) { return fits(v) || v == ~0ull; };
  // All range checks come before the copy, so an overflow leaves the user's buffer untouched. A
  // block count of 0xffffffff passes, 0x100000000 gives -EOVERFLOW.
  if (!fits(st->f_blocks) || !fits(st->f_bfree) || !fits(st->f_bavail)) return -EOVERFLOW;
  // A size with bit 31 set would turn negative in a signed 32-bit field: 0x7fffffff passes,
  // 0x80000000 is refused.
  if ((s32)st->f_bsize < 0 || (s32)st->f_frsize < 0) return -EOVERFLOW;
  if (!fits_or_unknown(st->f_files) || !fits_or_unknown(st->f_ffree)) return -EOVERFLOW;
  struct statfs_layout rec = {};
  rec.f_type = st->f_type;
  rec.f_bsize = st->f_bsize;
  rec.f_blocks = (u32)st->f_blocks;
  rec.f_bfree = (u32)st->f_bfree;
  rec.f_bavail = (u32)st->f_bavail;
  rec.f_files = (u32)st->f_files;
  rec.f_ffree = (u32)st->f_ffree;
  rec.f_fsid[0] = st->f_fsid[0];
  rec.f_fsid[1] = st->f_fsid[1];
  rec.f_namelen = st->f_namelen;
  rec.f_frsize = st->f_frsize;
  rec.f_flags = st->f_flags;
  return _copy_to_user(buf, &rec, sizeof(rec)) ? -EFAULT : 0;
}

int user_statfs(const char __user *pathname, struct statfs_record *st) {
  return (int)on_user_path(AT_FDCWD, pathname, LF_FOLLOW | LF_AUTOMOUNT,
                           [&](struct path *path) { return vfs_statfs(path, st); });
}

// path, buffer.
extern "C" long sys_statfs(struct saved_regs *regs) {
  struct statfs_record st;
  int err = user_statfs((const char __user *)regs->bx, &st);
  return err ? err : statfs_copy_user(&st, (struct statfs_layout __user *)regs->cx);
}

// path, size, buffer.
extern "C" long sys_statfs64(struct saved_regs *regs) {
  // Checked before the path is looked up, so a caller with another record layout gets -EINVAL and
  // no partial copy.
  if (regs->cx != sizeof(struct statfs_record)) return -EINVAL;
  struct statfs_record st;
  int err = user_statfs((const char __user *)regs->bx, &st);
  if (err) return err;
  return _copy_to_user((void __user *)regs->dx, &st, sizeof(st)) ? -EFAULT : 0;
}

extern "C" long sys_fstatfs(struct saved_regs *regs) {
  struct statfs_record st;
  int err = fd_statfs((int)regs->bx, &st);
  return err ? err : statfs_copy_user(&st, (struct statfs_layout __user *)regs->cx);
}

extern "C" long sys_fstatfs64(struct saved_regs *regs) {
  if (regs->cx != sizeof(struct statfs_record)) return -EINVAL;
  struct statfs_record st;
  int err = fd_statfs((int)regs->bx, &st);
  if (err) return err;
  return _copy_to_user((void __user *)regs->dx, &st, sizeof(st)) ? -EFAULT : 0;
}

// The old statistics call: by the device number of a mounted instance.
extern "C" long sys_ustat(struct saved_regs *regs) {
  struct super_block *sb = super_get_by_dev(new_decode_dev((u32)regs->bx));
  if (!sb) return -EINVAL;
  struct statfs_record st;
  int err = statfs_of_dentry(sb->s_root, &st);
  // The lookup returned s_umount held for reading plus a passive reference, which kept s_root in
  // place for the call above. From here on only the local copy in st is used.
  drop_super(sb);
  if (err) return err;
  struct ustat_layout rec = {};
  rec.f_tfree = (u32)st.f_bfree;
  rec.f_tinode = (u32)st.f_ffree;
  return _copy_to_user((void __user *)regs->cx, &rec, sizeof(rec)) ? -EFAULT : 0;
}
