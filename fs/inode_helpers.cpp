// The small inode helpers used everywhere: link counts, flags, times and
// their truncation, access-time rules, modification times on write,
// set-id removal bits, special files, ownership at creation and the
// attribute-flag checks.
#include "nolvo/bdev.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/mount.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/timekeeping.h"
#include "nolvo/user_namespace.h"
#include "nolvo/utility.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/wait_bit.h"
#include "nolvo/writeback.h"
#include "inode_internal.h"

// ---- links -------------------------------------------------------------------------------------

void drop_nlink(struct inode *inode) {
  // A caller error; the count stays at 0 rather than wrapping.
  if (WARN_ON(inode->i_nlink == 0)) return;
  // Counted on the step from 1 to 0 alone; destroy_inode_state takes the entry back when the inode
  // is freed.
  if (!--inode->i_nlink) atomic_inc(&inode->i_sb->s_unlinked_in_use);
}

void clear_nlink(struct inode *inode) {
  // Skipping an inode already at 0 keeps it from being counted twice in s_unlinked_in_use.
  if (inode->i_nlink) {
    inode->i_nlink = 0;
    atomic_inc(&inode->i_sb->s_unlinked_in_use);
  }
}

void set_nlink(struct inode *inode, unsigned int nlink) {
  if (!nlink) {
    clear_nlink(inode);
    return;
  }
  // Leaving 0 makes the inode linked again, so its entry in s_unlinked_in_use is given back before
  // the count is replaced.
  if (inode->i_nlink == 0) atomic_dec(&inode->i_sb->s_unlinked_in_use);
  inode->i_nlink = nlink;
}

void inc_nlink(struct inode *inode) {
  if (unlikely(inode->i_nlink == 0)) {
    // Raising a count from 0 is expected just for inodes marked linkable, such as a file created
    // without a name; others are warned about but still counted up.
    WARN_ON(!(inode->i_state & ISTATE_LINKABLE));
    atomic_dec(&inode->i_sb->s_unlinked_in_use);
  }
  inode->i_nlink++;
}

// ---- flags, locks, waits -----------------------------------------------------------------------

void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask) {
  WARN_ON_ONCE(flags & ~mask);
  // Replaces the bits under `mask` and keeps the rest: flags 0110 with new bits 0001 and mask 0011
  // become 0101.
  inode->i_flags = (inode->i_flags & ~mask) | (flags & mask);
}

// Pages allocated through this mapping then come from memory the kernel has directly mapped, not
// from high memory.
void inode_nohighmem(struct inode *inode) { inode->i_mapping->page_alloc_flags = GFP_USER; }

int inode_needs_sync(struct inode *inode) {
  if (inode_is_sync(inode)) return 1;
  // The directory-sync settings, whether of the instance or the inode, matter for directories
  // alone.
  if (S_ISDIR(inode->i_mode) && ((inode->i_sb->s_flags & SB_DIRSYNC) || (inode->i_flags & IF_DIRSYNC))) return 1;
  return 0;
}

void lock_two_nondirectories(struct inode *a, struct inode *b) {
  // Locking in address order keeps two tasks that pass the same pair in opposite order from
  // deadlocking. A null sorts first; nulls and directories are skipped, and the same inode given
  // twice is locked once.
  if (a > b) nv::swap(a, b);
  if (a && !S_ISDIR(a->i_mode)) inode_lock(a);
  if (b && !S_ISDIR(b->i_mode) && b != a) inode_lock(b);
}

void unlock_two_nondirectories(struct inode *a, struct inode *b) {
  if (a && !S_ISDIR(a->i_mode)) inode_unlock(a);
  if (b && !S_ISDIR(b->i_mode) && b != a) inode_unlock(b);
}

void inode_dio_wait(struct inode *inode) {
  if (!atomic_read(&inode->i_dio_count)) return;
  struct bit_wait_entry we;
  we.key = {&inode->i_state, ISTATE_DIO_WAKEUP_BIT, 0};
  init_waitqueue_func_entry(&we.wq_entry, wake_bit_function, current_task);
  struct wait_queue_head *wq = bit_waitqueue(&inode->i_state, ISTATE_DIO_WAKEUP_BIT);
  do {
    // Queued before the count is read again, so a wake-up between the test and the sleep is not
    // lost. The loop ends when the count is seen at 0, so a caller must keep new direct I/O from
    // starting if it needs that to last.
    prepare_to_wait(wq, &we.wq_entry, TASK_UNINTERRUPTIBLE);
    if (atomic_read(&inode->i_dio_count)) schedule();
  } while (atomic_read(&inode->i_dio_count));
  finish_wait(wq, &we.wq_entry);
}

// `block` carries the file's block number in and the mapped one out; on -EINVAL it is left as it
// was.
int bmap(struct inode *inode, unsigned long *block) {
  const struct aops *aops = inode->i_mapping->aops;
  if (!aops || !aops->map_block) return -EINVAL;
  *block = aops->map_block(inode->i_mapping, *block);
  return 0;
}

// ---- special files and ownership ----------------------------------------------------------------

void init_special_inode(struct inode *inode, unsigned short mode, u32 rdev) {
  // Sockets keep the file table they had, which inode_init_always set to the refusing one. An
  // unknown type is logged and otherwise treated the same way.
  inode->i_mode = mode;
  if (S_ISCHR(mode)) {
    inode->i_fop = &chrdev_default_file_ops;
    inode->i_rdev = rdev;
  } else if (S_ISBLK(mode)) {
    inode->i_fop = &bdev_file_ops;
    inode->i_rdev = rdev;
  } else if (S_ISFIFO(mode)) {
    inode->i_fop = &pipe_file_ops;
  } else if (!S_ISSOCK(mode)) {
    printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, inode->i_sb->s_id,
           inode->i_ino);
  }
}

void inode_init_owner(struct inode *inode, const struct inode *dir, unsigned short mode) {
  const struct cred *cred = current_cred();
  inode->i_uid = cred->fsuid;
  if (dir && (dir->i_mode & S_ISGID)) {
    inode->i_gid = dir->i_gid;
    // In a set-group-id directory the group is inherited and subdirectories inherit the bit too. A
    // file asked for with 02755 becomes 0755 when the creator is neither in that group nor
    // privileged, so nobody makes a program that runs with a group they do not belong to.
    if (S_ISDIR(mode))
      mode |= S_ISGID;
    else if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) && !in_group_p(inode->i_gid) &&
             !capable_wrt_inode_uidgid(dir, CAP_FSETID))
      mode &= ~S_ISGID;
  } else {
    inode->i_gid = cred->fsgid;
  }
  inode->i_mode = mode;
}

bool inode_owner_or_capable(const struct inode *inode) {
  if (current_cred()->fsuid == inode->i_uid) return true;
  struct user_namespace *ns = current_user_ns();
  // The capability counts only when the owner's id is mapped in the caller's namespace; otherwise
  // privilege there would reach files of users outside it.
  return kuid_has_mapping(ns, inode->i_uid) && ns_capable(ns, CAP_FOWNER);
}

int vfs_ioc_setflags_prepare(struct inode *inode, unsigned int oldflags, unsigned int flags) {
  constexpr unsigned int FS_IMMUTABLE_FL = 0x10, FS_APPEND_FL = 0x20;
  // The XOR leaves the bits that change, so rewriting the present flags needs no privilege: from
  // 0x10 to 0x30 yields 0x20, the append bit, and requires the capability.
  if (((flags ^ oldflags) & (FS_APPEND_FL | FS_IMMUTABLE_FL)) && !capable(CAP_IMMUTABLE)) return -EPERM;
  return 0;
}

int vfs_ioc_fssetxattr_check(struct inode *inode, const struct fsxattr_record *old_fa, struct fsxattr_record *fa) {
  constexpr u32 XF_IMMUTABLE = 0x8, XF_APPEND = 0x10, XF_PROJINHERIT = 0x200, XF_EXTSIZE = 0x800,
                XF_EXTSZINHERIT = 0x1000, XF_DAX = 0x8000, XF_COWEXTSIZE = 0x10000;
  u32 changed = old_fa->fsx_xflags ^ fa->fsx_xflags;
  if ((changed & (XF_APPEND | XF_IMMUTABLE)) && !capable(CAP_IMMUTABLE)) return -EPERM;
  // The project id is changed only from the initial namespace.
  if (current_user_ns() != &init_user_ns) {
    if (old_fa->fsx_projid != fa->fsx_projid) return -EINVAL;
    if (changed & XF_PROJINHERIT) return -EINVAL;
  }
  bool reg = S_ISREG(inode->i_mode), dir = S_ISDIR(inode->i_mode);
  if ((fa->fsx_xflags & XF_EXTSIZE) && !reg) return -EINVAL;
  if ((fa->fsx_xflags & XF_EXTSZINHERIT) && !dir) return -EINVAL;
  if ((fa->fsx_xflags & XF_COWEXTSIZE) && !reg && !dir) return -EINVAL;
  if ((fa->fsx_xflags & XF_DAX) && !reg && !dir) return -EINVAL;
  // A zero size hint withdraws its flags instead of failing, so `fa` may come back changed. The
  // type checks above still see the flags as requested.
  if (fa->fsx_extsize == 0) fa->fsx_xflags &= ~(XF_EXTSIZE | XF_EXTSZINHERIT);
  if (fa->fsx_cowextsize == 0) fa->fsx_xflags &= ~XF_COWEXTSIZE;
  return 0;
}

// ---- times -------------------------------------------------------------------------------------

static inline bool times_equal(const struct sec_nsec64 &a, const struct sec_nsec64 &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
static inline bool time_not_earlier(const struct sec_nsec64 &a, const struct sec_nsec64 &b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

struct sec_nsec64 timestamp_truncate(struct sec_nsec64 t, struct inode *inode) {
  struct super_block *sb = inode->i_sb;
  u32 gran = sb->s_time_granularity;
  t.tv_sec = clamp(t.tv_sec, sb->s_time_min, sb->s_time_max);
  // A time sitting on either limit loses its nanoseconds, since a fraction past the last second
  // would lie beyond the range.
  if (unlikely(t.tv_sec == sb->s_time_max || t.tv_sec == sb->s_time_min)) t.tv_nsec = 0;
  if (gran == 1) {
  } else if (gran == NSEC_PER_SEC) {
    t.tv_nsec = 0;
  } else if (gran > 1 && gran < NSEC_PER_SEC) {
    // Rounds down to the granularity: with 100, a value of 123456789 ns becomes 123456700.
    t.tv_nsec -= t.tv_nsec % (s32)gran;
  } else {
    WARN(1, "invalid file time granularity: %u", gran);
  }
  return t;
}

struct sec_nsec64 current_time(struct inode *inode) {
  struct sec_nsec64 now;
  // The coarse clock moves once per tick, so two changes close together get equal times and
  // file_update_time can skip the second.
  ktime_get_coarse_real_ts64(&now);
  if (unlikely(!inode->i_sb)) {
    WARN(1, "current_time() called with uninitialized super_block in the inode");
    return now;
  }
  return timestamp_truncate(now, inode);
}

int generic_update_time(struct inode *inode, struct sec_nsec64 *time, int which) {
  unsigned int kinds = ISTATE_DIRTY_TIME;
  bool dirty = false;
  if (which & S_ATIME) inode->i_atime = *time;
  // Bit 0 records that the version was read since the last step, and the value proper sits above
  // it. A version of 7 becomes 6 + 2 = 8, which is a new value with the bit clear; with the bit
  // already clear nothing is stepped.
  if ((which & S_VERSION) && (inode->i_version & 1)) {
    // Stepped only when someone looked since the last step.
    inode->i_version = (inode->i_version & ~1ULL) + 2;
    dirty = true;
  }
  if (which & S_CTIME) inode->i_ctime = *time;
  if (which & S_MTIME) inode->i_mtime = *time;
  // On a lazy-time instance changed times alone leave just ISTATE_DIRTY_TIME, and the write is put
  // off; a version step still marks the inode dirty.
  if ((which & (S_ATIME | S_CTIME | S_MTIME)) && !(inode->i_sb->s_flags & SB_LAZYTIME)) dirty = true;
  if (dirty) kinds |= ISTATE_DIRTY_SYNC;
  __mark_inode_dirty(inode, kinds);
  return 0;
}

int inode_update_time(struct inode *inode, struct sec_nsec64 *time, int which) {
  if (inode->i_op->update_time) return inode->i_op->update_time(inode, time, which);
  return generic_update_time(inode, time, which);
}

bool atime_update_due(const struct path *path, struct inode *inode) {
  struct mount *mnt = path->mnt;
  struct super_block *sb = inode->i_sb;
  bool dir = S_ISDIR(inode->i_mode);
  if (inode->i_flags & IF_NOATIME) return false;
  // Writing back ids the VFS does not know would store them wrongly.
  if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid)) return false;
  if (sb->s_flags & (SB_RDONLY | SB_NOATIME)) return false;
  if (dir && (sb->s_flags & SB_NODIRATIME)) return false;
  if (mnt->mnt_flags & mnt_noatime) return false;
  if (dir && (mnt->mnt_flags & mnt_nodiratime)) return false;
  struct sec_nsec64 now = current_time(inode);
  // Under relatime the update is skipped when the access time is strictly later than both the
  // modification and change times and less than 86400 seconds old. An equal time still counts as
  // due, so a reader can tell that the file was read after it was written.
  if ((mnt->mnt_flags & mnt_relatime) && !time_not_earlier(inode->i_mtime, inode->i_atime) &&
      !time_not_earlier(inode->i_ctime, inode->i_atime) && (s32)(now.tv_sec - inode->i_atime.tv_sec) < 24 * 60 * 60)
    return false;
  return !times_equal(inode->i_atime, now);
}

void touch_atime(const struct path *path) {
  struct inode *inode = d_inode(path->dentry);
  if (!atime_update_due(path, inode)) return;
  // A read must not block because the instance is frozen, so the update is simply dropped. The
  // same goes for a mount that cannot be written and for an error from the update itself.
  if (!sb_start_write_trylock(inode->i_sb)) return;
  if (mount_want_write_nofreeze(path->mnt) == 0) {
    struct sec_nsec64 now = current_time(inode);
    inode_update_time(inode, &now, S_ATIME);
    mount_drop_write_nofreeze(path->mnt);
  }
  sb_end_write(inode->i_sb);
}

int file_update_time(struct file *file) {
  struct inode *inode = file->f_inode;
  if (inode->i_flags & IF_NOCMTIME) return 0;
  struct sec_nsec64 now = current_time(inode);
  int which = 0;
  if (!times_equal(inode->i_mtime, now)) which |= S_MTIME;
  if (!times_equal(inode->i_ctime, now)) which |= S_CTIME;
  // Asks for a step only if the version was read since the last one; otherwise a write within the
  // same tick could need no inode update at all.
  if ((inode->i_sb->s_flags & SB_I_VERSION) && (inode->i_version & 1)) which |= S_VERSION;
  if (!which) return 0;
  // Missing write access to the mount means the times stay as they are; it does not fail the
  // caller's write.
  if (mount_want_write_file_nofreeze(file)) return 0;
  int ret = inode_update_time(inode, &now, which);
  mount_drop_write_file_nofreeze(file);
  return ret;
}

int file_modified(struct file *file) {
  // Privileges go first: if they cannot be removed the error is returned and no time is touched.
  int err = file_remove_privs(file);
  if (err) return err;
  if (file->f_mode & FM_NOCMTIME) return 0;
  return file_update_time(file);
}

// ---- set-id removal ----------------------------------------------------------------------------

int should_remove_suid(struct dentry *dentry) {
  unsigned int mode = d_inode(dentry)->i_mode;
  int kill = 0;
  if (unlikely(mode & S_ISUID)) kill = ATTR_KILL_SUID;
  // Set-group-id without group execute is not a set-id program, so it is left alone: 06755 yields
  // both kill bits, 02644 none.
  if (unlikely((mode & S_ISGID) && (mode & S_IXGRP))) kill |= ATTR_KILL_SGID;
  // The bits survive for a holder of CAP_FSETID and on anything but a regular file.
  if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode))) return kill;
  return 0;
}

// Gives the ATTR_KILL bits a write must apply, 0 for none, or a negative error. IF_NOSEC is the
// shortcut for an inode known to have nothing to remove, and it spares the attribute lookup.
int dentry_kill_privs_bits(struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  if (inode->i_flags & IF_NOSEC) return 0;
  int mask = should_remove_suid(dentry);
  // A capability attribute that cannot be read is not taken for absent.
  int caps = inode_file_caps_present(inode);
  if (caps < 0) return caps;
  if (caps) mask |= ATTR_KILL_PRIV;
  return mask;
}
