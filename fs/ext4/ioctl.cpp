// ext4's ioctl table, shared by regular files and directories: inode flags
// and the extended flag record, the generation number, the extent-status
// cache commands, trimming, shutdown, the boot-loader inode swap and the
// space-map query; resizing, extent moves and migration are dispatched to
// their own code. The whole call runs inside a fast-commit update of the inode.
#include "ext4.h"
#include "ext4_dir.h"
#include "fast_commit.h"
#include "inline.h"
#include "mballoc.h"

#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/capability.h"
#include "nolvo/fiemap.h"
#include "nolvo/file.h"
#include "nolvo/gendisk.h"
#include "nolvo/mount.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

// The numbers follow the usual ioctl layout: direction in the top two bits, then argument size,
// type byte and command number. The sizes must match the structures copied below: CMD_FITRIM
// carries 0x18, the 24 bytes asserted in ioctl_fitrim, and CMD_FSGETXATTR carries 0x1C, the 28
// bytes of fsxattr_user.
constexpr unsigned int CMD_GETFLAGS = 0x80046601, CMD_SETFLAGS = 0x40046602, CMD_GETVERSION = 0x80047601,
                       CMD_GETVERSION_OLD = 0x80046603, CMD_SETVERSION = 0x40047602, CMD_SETVERSION_OLD = 0x40046604,
                       CMD_GROUP_EXTEND = 0x40046607, CMD_GROUP_ADD = 0x40246608, CMD_MOVE_EXT = 0xC028660F,
                       CMD_MIGRATE = 0x00006609, CMD_ALLOC_DA_BLKS = 0x0000660C, CMD_RESIZE_FS = 0x40086610,
                       CMD_SWAP_BOOT = 0x00006611, CMD_PRECACHE_EXTENTS = 0x00006612,
                       CMD_CLEAR_ES_CACHE = 0x00006628, CMD_GETSTATE = 0x40046629, CMD_GET_ES_CACHE = 0xC020662A,
                       CMD_SHUTDOWN = 0x8004587D, CMD_FITRIM = 0xC0185879, CMD_FSGETXATTR = 0x801C581F,
                       CMD_FSSETXATTR = 0x401C5820, CMD_GETFSMAP = 0xC0C0583B;

// Encryption and verity commands: not supported here.
constexpr unsigned int unsupported_cmds[] = {0x800C6613, 0x40106614, 0x400C6615, 0xC0096616, 0xC0506617,
                                             0xC0406618, 0xC0406619, 0xC080661A, 0x8010661B, 0x40806685, 0xC0046686};

// Modifiable is a subset of visible. ioctl_setflags refuses bits outside the first mask and
// silently drops those that are only in the first, such as 0x100000.
constexpr u32 FL_USER_VISIBLE = 0x725BDFFF, FL_USER_MODIFIABLE = 0x624BC0FF;
constexpr u32 FL_NODUMP = 0x40, FL_TOPDIR = 0x20000, FL_DAX = 0x2000000, FL_PROJINHERIT = 0x20000000;
// Flags only directories may carry; the only ones other non-regular files may carry.
constexpr u32 FL_DIR_ONLY = FL_PROJINHERIT | EXT4_CASEFOLD_FL | EXT4_DIRSYNC_FL | FL_TOPDIR;
constexpr u32 FL_OTHER_ALLOWED = EXT4_NOATIME_FL | FL_NODUMP;
// The flags the extended flag record covers.
constexpr u32 FL_XFLAG_VISIBLE = 0x220000F8;
constexpr u32 FL_DAX_CONFLICTS = EXT4_VERITY_FL | EXT4_ENCRYPT_FL | EXT4_JOURNAL_DATA_FL | EXT4_INLINE_DATA_FL;
// Pins the header's flag values, since this file mixes them with literal masks.
static_assert(FL_DAX_CONFLICTS == 0x10104800);
constexpr u32 STATE_VERITY_IN_PROGRESS = 1u << 10;

// The extended flag record's bits and the inode flags they stand for.
struct xflag_map {
  u32 xflag, iflag;
};
// Each row pairs one bit with one bit, so a conversion there and back loses nothing. A new row
// also needs its left value in XFLAG_SUPPORTED and its right value in FL_XFLAG_VISIBLE.
constexpr xflag_map xflag_table[] = {{0x8, EXT4_IMMUTABLE_FL}, {0x10, EXT4_APPEND_FL},   {0x20, EXT4_SYNC_FL},
                                     {0x40, EXT4_NOATIME_FL},  {0x80, FL_NODUMP},        {0x200, FL_PROJINHERIT},
                                     {0x8000, FL_DAX}};
// The left column of the table added up: 0x8 to 0x80 give 0xF8, and 0x200 and 0x8000 make it
// 0x82F8.
constexpr u32 XFLAG_SUPPORTED = 0x82F8;

// The extended flag record as user space passes it.
struct fsxattr_user {
  u32 fsx_xflags, fsx_extsize, fsx_nextents, fsx_projid, fsx_cowextsize;
  u8 fsx_pad[8];
};
// Five u32 fields and eight padding bytes. The whole record is copied in both directions, so its
// size is part of the user interface.
static_assert(sizeof(fsxattr_user) == 28);

// Inode flags without a table row are dropped. The two numberings overlap and must not be mixed:
// FL_NODUMP is 0x40 as an inode flag but 0x80 as an xflag.
u32 iflags_to_xflags(u32 iflags) {
  u32 x = 0;
  for (const xflag_map &m : xflag_table)
    if (iflags & m.iflag) x |= m.xflag;
  return x;
}

// Unknown bits vanish here without an error, so the caller must test against XFLAG_SUPPORTED
// first.
u32 xflags_to_iflags(u32 xflags) {
  u32 f = 0;
  for (const xflag_map &m : xflag_table)
    if (xflags & m.xflag) f |= m.iflag;
  return f;
}

// The per-type restriction of set-flags: E when the flags do not fit the inode's type.
int check_flags_for_type(const struct inode *inode, u32 flags) {
  // Directories take any flag. Regular files take all but the directory-only ones, and everything
  // else, such as a device node, is limited to FL_OTHER_ALLOWED.
  if (S_ISDIR(inode->i_mode)) return 0;
  if (flags & FL_DIR_ONLY) return -EOPNOTSUPP;
  if (!S_ISREG(inode->i_mode) && (flags & ~FL_OTHER_ALLOWED)) return -EOPNOTSUPP;
  return 0;
}

// The get commands call this without the inode lock, so they report a snapshot that a concurrent
// set may already have replaced.
u32 visible_flags(const struct inode *inode) {
  u32 flags = EXT4_I(inode)->i_flags & FL_USER_VISIBLE;
  if (S_ISREG(inode->i_mode)) flags &= ~FL_PROJINHERIT;
  return flags;
}

bool is_quota_file(const struct inode *) {
  // Quotas are not kept by this system, so no inode is a quota file.
  return false;
}

// Expects the inode lock to be held, so that the flags compared here are still current when
// ext4_ioctl_setflags changes them.
int ext4_ioctl_check_immutable(struct inode *inode, u32 new_projid, u32 flags) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  u32 old = ei->i_flags;
  // The restriction applies only if the inode is immutable and stays so. A call that clears the
  // flag may change other flags at the same time.
  if (!(old & EXT4_IMMUTABLE_FL) || !(flags & EXT4_IMMUTABLE_FL)) return 0;
  // Only modifiable bits count, because the caller may have masked the others out of the new
  // value. With an immutable inode, asking for immutable plus FL_NODUMP differs in 0x40 and is
  // refused.
  if ((old ^ flags) & FL_USER_MODIFIABLE) return -EPERM;
  if (ext4_has_ro_compat(inode->i_sb, EXT4_FEATURE_RO_COMPAT_PROJECT) && new_projid != ei->i_project_id)
    return -EPERM;
  return 0;
}

// Takes the complete wanted flag set, not a delta. The caller holds the inode lock and write
// access to the mount. All checks come before the journal handle, so a refusal leaves the flags
// untouched.
int ext4_ioctl_setflags(struct inode *inode, u32 flags) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct super_block *sb = inode->i_sb;
  u32 old = ei->i_flags;
  u32 changed = old ^ flags;
  if (is_quota_file(inode)) return -EPERM;
  int err = vfs_ioc_setflags_prepare(inode, old, flags);
  if (err) return err;
  // Tests the changed bits, so clearing data journalling needs the capability just as setting it
  // does.
  if ((changed & EXT4_JOURNAL_DATA_FL) && !capable(CAP_SYS_RESOURCE)) return -EPERM;
  // DAX and the flags it cannot live with (directories ignore inline data here).
  u32 conflicts = FL_DAX_CONFLICTS & ~(S_ISDIR(inode->i_mode) ? EXT4_INLINE_DATA_FL : 0u);
  // Turning DAX on is refused if the inode already carries a conflicting flag or verity is still
  // being built on it.
  if ((flags & FL_DAX) && !(old & FL_DAX) &&
      ((old & conflicts) || (ei->i_state_bits & STATE_VERITY_IN_PROGRESS)))
    return -EOPNOTSUPP;
  // With DAX on and staying on, only conflicting flags that are newly requested are refused.
  if ((old & FL_DAX) && (flags & FL_DAX) && (flags & ~old & conflicts)) return -EOPNOTSUPP;
  // Case folding changes how names are hashed and compared, so entries already in the directory
  // could no longer be found. Hence it may be switched, either way, only while the directory is
  // empty.
  if (changed & EXT4_CASEFOLD_FL) {
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_CASEFOLD)) return -EOPNOTSUPP;
    if (!S_ISDIR(inode->i_mode)) return -ENOTDIR;
    if (!ext4_empty_dir(inode)) return -ENOTEMPTY;
  }
  // A file about to become immutable first has its direct I/O finished and its dirty pages
  // written. This happens before a handle is open, since writeback may need transactions of its
  // own.
  if (S_ISREG(inode->i_mode) && !(old & EXT4_IMMUTABLE_FL) && (flags & EXT4_IMMUTABLE_FL)) {
    inode_dio_wait(inode);
    err = filemap_write_and_wait_range(inode->i_mapping, 0, LLONG_MAX);
    if (err) return err;
  }
  handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, 1, 1, 0, 0);
  if (IS_ERR(handle)) return (int)PTR_ERR(handle);
  // For a synchronous inode the transaction is marked so that stopping the handle waits for the
  // commit.
  if (inode_needs_sync(inode)) ext4_handle_sync(handle);
  // The record is reserved before the flags change: a failure leaves them as they were.
  struct ext4_inode_loc loc;
  err = ext4_reserve_inode_write(handle, inode, &loc);
  if (err) {
    __ext4_journal_stop("ext4_ioctl_setflags", __LINE__, handle);
    return err;
  }
  // Keeps the inode from staying cached after its last user lets go, so that the next load reads
  // it afresh with the new DAX setting.
  if ((changed & FL_DAX) && !S_ISDIR(inode->i_mode) && !test_opt2(sb, EXT4_MOUNT2_DAX_NEVER))
    inode->i_state |= ISTATE_DONTCACHE;
  // Two modifiable flags are held back because changing them means more than setting a bit: data
  // journalling is switched further down, the extent format by migrate_if_asked. With extents set
  // in old and only 0x40 requested, the result is extents plus 0x40.
  constexpr u32 copied = FL_USER_MODIFIABLE & ~(EXT4_JOURNAL_DATA_FL | EXT4_EXTENTS_FL);
  ei->i_flags = (old & ~copied) | (flags & copied);
  ext4_sync_vfs_flags(inode);
  inode->i_ctime = current_time(inode);
  ext4_fc_note_inode(handle, inode);
  err = ext4_do_update_inode(handle, inode, &loc);
  // The handle is stopped even if the inode update failed, and the first error is the one
  // returned.
  int err2 = __ext4_journal_stop("ext4_ioctl_setflags", __LINE__, handle);
  if (!err) err = err2;
  // Done only after the handle is stopped, as a separate step. A nonzero second argument switches
  // data journalling on, zero switches it off.
  if (!err && (changed & EXT4_JOURNAL_DATA_FL))
    err = ext4_change_inode_journal_flag(inode, flags & EXT4_JOURNAL_DATA_FL);
  return err;
}

// A change of the extent format: the migration either way, after the flag change released the inode.
int migrate_if_asked(struct file *file, u32 old, u32 flags) {
  // The format bit in the inode is still the old one here, as ext4_ioctl_setflags leaves it alone.
  // So the caller's saved value and the requested one decide the direction.
  if (!((old ^ flags) & EXT4_EXTENTS_FL)) return 0;
  if (flags & EXT4_EXTENTS_FL) return ext4_ioctl_migrate(file);
  struct inode *inode = file_inode(file);
  // This branch takes write access and the inode lock itself, so the caller must have released
  // both.
  int err = mnt_want_write_file(file);
  if (err) return err;
  inode_lock(inode);
  err = ext4_ind_migrate(inode);
  inode_unlock(inode);
  mnt_drop_write_file(file);
  return err;
}

int ioctl_setflags(struct file *file, unsigned long arg) {
  struct inode *inode = file_inode(file);
  if (!inode_owner_or_capable(inode)) return -EACCES;
  u32 flags;
  // The copy routines return the number of bytes left uncopied, so any nonzero result means a
  // fault.
  if (_copy_from_user(&flags, (const void __user *)arg, sizeof(flags))) return -EFAULT;
  // The refusal must come before the masking below, which would hide unknown bits. Visible but
  // unmodifiable bits pass, so a program can write back a value it has just read.
  if (flags & ~FL_USER_VISIBLE) return -EOPNOTSUPP;
  flags &= FL_USER_MODIFIABLE;
  int err = check_flags_for_type(inode, flags);
  if (err) return err;
  err = mnt_want_write_file(file);
  if (err) return err;
  inode_lock(inode);
  // Saved under the lock and before the change, for the migration decision after the lock is
  // released.
  u32 old = EXT4_I(inode)->i_flags;
  // Passing the inode's own project id makes the project test pass, as this command cannot change
  // it.
  err = ext4_ioctl_check_immutable(inode, EXT4_I(inode)->i_project_id, flags);
  if (!err) err = ext4_ioctl_setflags(inode, flags);
  inode_unlock(inode);
  mnt_drop_write_file(file);
  if (!err) err = migrate_if_asked(file, old, flags);
  return err;
}

// The record is cleared first, so the size fields and padding reach user space as zeros and no
// stack bytes leak out.
void fill_fsxattr(struct inode *inode, fsxattr_user *fa) {
  *fa = {};
  fa->fsx_xflags = iflags_to_xflags(visible_flags(inode));
  if (ext4_has_ro_compat(inode->i_sb, EXT4_FEATURE_RO_COMPAT_PROJECT)) fa->fsx_projid = EXT4_I(inode)->i_project_id;
}

int ioctl_fsgetxattr(struct inode *inode, unsigned long arg) {
  fsxattr_user fa;
  fill_fsxattr(inode, &fa);
  return _copy_to_user((void __user *)arg, &fa, sizeof(fa)) ? -EFAULT : 0;
}

int ioctl_fssetxattr(struct file *file, unsigned long arg) {
  struct inode *inode = file_inode(file);
  fsxattr_user ufa;
  if (_copy_from_user(&ufa, (const void __user *)arg, sizeof(ufa))) return -EFAULT;
  if (!inode_owner_or_capable(inode)) return -EACCES;
  if (ufa.fsx_xflags & ~XFLAG_SUPPORTED) return -EOPNOTSUPP;
  u32 flags = xflags_to_iflags(ufa.fsx_xflags);
  int err = check_flags_for_type(inode, flags);
  if (err) return err;
  err = mnt_want_write_file(file);
  if (err) return err;
  inode_lock(inode);
  fsxattr_user cur;
  // The current state is put in the same form as the request, so that the generic check can
  // compare old and new field by field.
  fill_fsxattr(inode, &cur);
  struct fsxattr_record old_fa = {cur.fsx_xflags, cur.fsx_extsize, cur.fsx_nextents, cur.fsx_projid,
                                  cur.fsx_cowextsize};
  struct fsxattr_record fa = {ufa.fsx_xflags, ufa.fsx_extsize, ufa.fsx_nextents, ufa.fsx_projid,
                              ufa.fsx_cowextsize};
  err = vfs_ioc_fssetxattr_check(inode, &old_fa, &fa);
  if (!err) {
    // Replaces only the flags the record can express and keeps the rest. An inode with extents and
    // FL_NODUMP, given just xflag 0x40, ends up with extents and noatime. As the extent bit is
    // carried over, no migration follows here.
    flags = (EXT4_I(inode)->i_flags & ~FL_XFLAG_VISIBLE) | flags;
    err = ext4_ioctl_check_immutable(inode, fa.fsx_projid, flags);
  }
  if (!err) err = ext4_ioctl_setflags(inode, flags);
  inode_unlock(inode);
  mnt_drop_write_file(file);
  if (err) return err;
  // Project ids cannot be changed in this system.
  return fa.fsx_projid ? -EOPNOTSUPP : 0;
}

int ioctl_setversion(struct file *file, unsigned long arg) {
  struct inode *inode = file_inode(file);
  struct super_block *sb = inode->i_sb;
  if (!inode_owner_or_capable(inode)) return -EPERM;
  // With metadata checksums the generation is part of the inode's checksum seed, so a new value
  // would invalidate checksums already stored in its metadata blocks.
  if (ext4_has_metadata_csum(sb)) {
    ext4_report_warning(sb, "__ext4_ioctl", __LINE__,
                        "Setting inode version is not supported with metadata_csum enabled.");
    return -ENOTTY;
  }
  int err = mnt_want_write_file(file);
  if (err) return err;
  u32 generation;
  if (_copy_from_user(&generation, (const void __user *)arg, sizeof(generation))) {
    err = -EFAULT;
    // The inode lock is not yet taken, so only the mount's write access is given back.
    goto out_drop;
  }
  inode_lock(inode);
  {
    handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, 1, 1, 0, 0);
    if (IS_ERR(handle)) {
      err = (int)PTR_ERR(handle);
    } else {
      struct ext4_inode_loc loc;
      // As with the flags, the inode record is reserved first, so a failure leaves the generation
      // and change time as they were.
      err = ext4_reserve_inode_write(handle, inode, &loc);
      if (!err) {
        inode->i_ctime = current_time(inode);
        inode->i_generation = generation;
        ext4_fc_note_inode(handle, inode);
        err = ext4_do_update_inode(handle, inode, &loc);
      }
      int err2 = __ext4_journal_stop("__ext4_ioctl", __LINE__, handle);
      if (!err) err = err2;
    }
  }
  inode_unlock(inode);
out_drop:
  mnt_drop_write_file(file);
  return err;
}

// Translates the in-core state bits into fixed numbers for user space, so the internal values can
// change freely. A precached inode that also has the allocate-on-close bit reports 0x1 | 0x8 =
// 0x9.
int ioctl_getstate(struct inode *inode, unsigned long arg) {
  u32 bits = EXT4_I(inode)->i_state_bits, state = 0;
  if (bits & EXT4_STATE_EXT_PRECACHED) state |= 0x1;
  if (bits & EXT4_STATE_NEW) state |= 0x2;
  if (bits & EXT4_STATE_NEW_ENTRY) state |= 0x4;
  if (bits & EXT4_STATE_DA_ALLOC_CLOSE) state |= 0x8;
  return _copy_to_user((void __user *)arg, &state, sizeof(state)) ? -EFAULT : 0;
}

int ioctl_get_es_cache(struct inode *inode, unsigned long arg) {
  struct fiemap fm;
  struct fiemap __user *ufm = (struct fiemap __user *)arg;
  if (_copy_from_user(&fm, ufm, sizeof(fm))) return -EFAULT;
  // Bounds the count before it is used to describe the size of the user's extent array.
  if (fm.fm_extent_count > FIEMAP_MAX_EXTENTS) return -EINVAL;
  // The extent array starts right behind the header in the user's buffer. Only its address is
  // passed on, and the results go there directly.
  struct fiemap_extent_info info = {fm.fm_flags, 0, fm.fm_extent_count,
                                    (struct fiemap_extent __user *)((char __user *)ufm + sizeof(fm))};
  int err = ext4_get_es_cache(inode, &info, fm.fm_start, fm.fm_length);
  // The header is written back even if the query failed, so the caller sees the returned flags. A
  // fault in this copy replaces the earlier error.
  fm.fm_flags = info.fi_flags;
  fm.fm_mapped_extents = info.fi_extents_mapped;
  if (_copy_to_user(ufm, &fm, sizeof(fm))) err = -EFAULT;
  return err;
}

// Any missing link from the device to its queue counts as no discard support, as does a limit of
// zero.
bool bdev_discards(struct bdev *bdev) {
  return bdev && bdev->bd_gendisk && bdev->bd_gendisk->queue && bdev->bd_gendisk->queue->limits.discard_sectors_cap;
}

int ioctl_fitrim(struct super_block *sb, unsigned long arg) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (!bdev_discards(sb->s_bdev)) return -EOPNOTSUPP;
  // With the journal left unreplayed, the bitmaps on disk may be out of date, and trimming by them
  // could discard blocks that are in use.
  if (test_opt(sb, EXT4_MOUNT_NOLOAD) && ext4_has_compat(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL)) return -EROFS;
  struct ext4_trim_range range;
  static_assert(sizeof(range) == 24);
  if (_copy_from_user(&range, (const void __user *)arg, sizeof(range))) return -EFAULT;
  // The range is both input and output: the trim gets it by address, and it is copied back on
  // success.
  int err = ext4_trim_free_space(sb, &range);
  if (err < 0) return err;
  return _copy_to_user((void __user *)arg, &range, sizeof(range)) ? -EFAULT : 0;
}

int ioctl_shutdown(struct super_block *sb, unsigned long arg) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  u32 mode;
  if (_copy_from_user(&mode, (const void __user *)arg, sizeof(mode))) return -EFAULT;
  if (mode > 2) return -EINVAL;
  // A repeated shutdown succeeds without doing anything, whatever its mode.
  if (ext4_forced_shutdown(sbi)) return 0;
  ext4_msg(sb, KERN_ALERT, "shut down requested (%d)", (int)mode);
  journal_t *journal = sbi->s_journal;
  switch (mode) {
    case 0: {
      // Mode 0 freezes first, which brings everything to disk, and sets the flag while still
      // frozen so that no write slips in between. If freezing fails, the file system stays up.
      struct super_block *frozen = freeze_bdev(sb->s_bdev);
      if (IS_ERR(frozen)) return (int)PTR_ERR(frozen);
      sbi->s_ext4_flags |= EXT4_FLAGS_SHUTDOWN;
      thaw_bdev(sb->s_bdev, frozen);
      break;
    }
    case 1:
      sbi->s_ext4_flags |= EXT4_FLAGS_SHUTDOWN;
      // Mode 1 stops new work with the flag, then commits what the journal holds before aborting
      // it. The commit has to precede the abort, after which nothing more can be committed.
      if (journal && !is_journal_aborted(journal)) {
        (void)ext4_force_commit(sb);
        jbd2_journal_abort(journal, -ESHUTDOWN);
      }
      break;
    case 2:
      sbi->s_ext4_flags |= EXT4_FLAGS_SHUTDOWN;
      // Mode 2 aborts at once, so updates not yet committed are lost.
      if (journal && !is_journal_aborted(journal)) jbd2_journal_abort(journal, -ESHUTDOWN);
      break;
  }
  sbi->s_mount_opt &= ~EXT4_MOUNT_DISCARD;
  return 0;
}

// ---- the boot-loader inode swap --------------------------------------------------------------------------

void swap_inode_data(struct inode *a, struct inode *b) {
  // Applying this twice puts the exchanged fields back, which is how the caller rolls back. Block
  // counts, change times and generations are not touched here and are the caller's business. Both
  // i_data_sem locks must be held.
  struct ext4_incore_inode *ea = EXT4_I(a), *eb = EXT4_I(b);
  auto swap = [](auto &x, auto &y) {
    auto t = x;
    x = y;
    y = t;
  };
  swap(a->i_version, b->i_version);
  swap(a->i_atime, b->i_atime);
  swap(a->i_mtime, b->i_mtime);
  for (unsigned int i = 0; i < EXT4_N_BLOCKS; i++) swap(ea->i_block_area[i], eb->i_block_area[i]);
  // These two flags describe how the block area and block count are to be read, so they travel
  // with the data. All other flags stay with their inode.
  constexpr u32 moved = EXT4_HUGE_FILE_FL | EXT4_EXTENTS_FL;
  u32 fa = ea->i_flags & moved, fb = eb->i_flags & moved;
  ea->i_flags = (ea->i_flags & ~moved) | fb;
  eb->i_flags = (eb->i_flags & ~moved) | fa;
  swap(ea->i_disksize, eb->i_disksize);
  // The cached extent status still describes the mapping each inode has just given away.
  ext4_es_drop_range(a, 0, 0xFFFFFFFF);
  ext4_es_drop_range(b, 0, 0xFFFFFFFF);
  loff_t sa = i_size_read(a), sb = i_size_read(b);
  i_size_write(a, sb);
  i_size_write(b, sa);
}

// Gives an unused boot inode the form of an empty regular file owned by root, without permission
// bits, so that it can take part in the swap.
void init_boot_inode(handle_t *handle, struct inode *boot) {
  struct ext4_incore_inode *ei = EXT4_I(boot);
  set_nlink(boot, 1);
  boot->i_uid = 0;
  boot->i_gid = 0;
  ei->i_flags = 0;
  boot->i_version = 1;
  i_size_write(boot, 0);
  ei->i_disksize = 0;
  boot->i_mode = S_IFREG;
  memset(ei->i_block_area, 0, sizeof(ei->i_block_area));
  // Without the extents feature the zeroed block area already is a valid empty block map; with it,
  // the area needs an extent header.
  if (ext4_has_incompat(boot->i_sb, EXT4_FEATURE_INCOMPAT_EXTENTS)) {
    ei->i_flags |= EXT4_EXTENTS_FL;
    ext4_ext_tree_init(handle, boot);
  }
}

void couldnt_mark_dirty(struct inode *inode, int err) {
  ext4_report_warning(inode->i_sb, "swap_inode_boot_loader", __LINE__, "couldn't mark inode #%lu dirty (err %d)",
                      inode->i_ino, err);
}

int swap_inode_boot_loader(struct file *file) {
  struct inode *inode = file_inode(file);
  struct super_block *sb = inode->i_sb;
  if (!(file->f_mode & FM_WRITE)) return -EBADF;
  int err = mnt_want_write_file(file);
  if (err) return err;
  // The reserved inode number is accepted only because of the special flag. The reference gained
  // here is dropped at the end, after unlocking.
  struct inode *boot = ext4_iget(sb, EXT4_BOOT_LOADER_INO, EXT4_IGET_SPECIAL);
  if (IS_ERR(boot)) {
    mnt_drop_write_file(file);
    return (int)PTR_ERR(boot);
  }
  struct ext4_incore_inode *ei = EXT4_I(inode), *eb = EXT4_I(boot);
  lock_two_nondirectories(inode, boot);
  // Tested under both inode locks. The swap moves only the plain block map, so files whose
  // contents depend on more than that, such as encrypted or inline data, are refused.
  if (inode->i_nlink != 1 || !S_ISREG(inode->i_mode) || (inode->i_flags & IF_SWAPFILE) || (ei->i_flags & EXT4_ENCRYPT_FL) ||
      (ei->i_flags & EXT4_JOURNAL_DATA_FL) || ext4_has_inline_data(inode)) {
    err = -EINVAL;
    goto out_unlock;
  }
  if (sb_rdonly(sb) || (inode->i_flags & (IF_APPEND | IF_IMMUTABLE)) || !inode_owner_or_capable(inode) ||
      !capable(CAP_SYS_ADMIN)) {
    err = -EPERM;
    goto out_unlock;
  }
  // Holds off page faults on the file, which could otherwise bring pages back in between the flush
  // and the swap.
  down_write(&ei->i_mmap_sem);
  err = filemap_write_and_wait_range(inode->i_mapping, 0, LLONG_MAX);
  if (!err) err = filemap_write_and_wait_range(boot->i_mapping, 0, LLONG_MAX);
  if (err) goto out_mmap;
  inode_dio_wait(inode);
  inode_dio_wait(boot);
  // Cached pages belong to the old blocks and would show the wrong contents after the swap. They
  // are dropped only after the writeback above, or dirty data would be lost.
  truncate_inode_pages(inode->i_mapping, 0);
  truncate_inode_pages(boot->i_mapping, 0);
  {
    handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, 9, 2, 0, 0);
    if (IS_ERR(handle)) {
      err = -EINVAL;
      goto out_mmap;
    }
    // A fast commit cannot describe this exchange, so until the matching end call the file system
    // must use full commits.
    ext4_fc_begin_ineligible_op(sb, EXT4_FC_REASON_SWAP_BOOT);
    // Both data semaphores, in address order.
    struct ext4_incore_inode *first = ei < eb ? ei : eb, *second = ei < eb ? eb : ei;
    // A fixed order keeps two tasks that need the same pair of semaphores from deadlocking.
    down_write(&first->i_data_sem);
    down_write(&second->i_data_sem);
    if (!boot->i_nlink) init_boot_inode(handle, boot);
    // Both counts are saved before anything changes, in bytes, from units of 512. If the file has
    // 16 and the boot inode 8, these are 8192 and 4096, and afterwards the boot inode gets 16 and
    // the file 8.
    u64 bytes = inode->i_blocks << 9, boot_bytes = boot->i_blocks << 9;
    swap_inode_data(inode, boot);
    inode->i_ctime = boot->i_ctime = current_time(inode);
    // New generations make file handles that refer to the old contents stale.
    inode->i_generation = get_random_u32();
    boot->i_generation = get_random_u32();
    // The seed depends on the generation, so it is renewed after that and before the inodes are
    // written out with their checksums.
    ext4_refresh_checksum_seed(inode);
    ext4_refresh_checksum_seed(boot);
    // Blocks preallocated for the file were chosen for the mapping it no longer has.
    ext4_discard_preallocations(inode, 0);
    err = ext4_journal_mark_inode_dirty(handle, inode, "swap_inode_boot_loader", __LINE__);
    if (err < 0) {
      couldnt_mark_dirty(inode, err);
      // Nothing has been recorded for the boot inode yet, so swapping back and writing the file
      // again is enough. The new generations stay in place.
      swap_inode_data(inode, boot);
      ext4_journal_mark_inode_dirty(handle, inode, "swap_inode_boot_loader", __LINE__);
    } else {
      boot->i_blocks = bytes >> 9;
      err = ext4_journal_mark_inode_dirty(handle, boot, "swap_inode_boot_loader", __LINE__);
      if (err < 0) {
        couldnt_mark_dirty(boot, err);
        // Here the boot inode has already taken the file's count, so that is restored too, and
        // both inodes are written again.
        boot->i_blocks = boot_bytes >> 9;
        swap_inode_data(inode, boot);
        ext4_journal_mark_inode_dirty(handle, inode, "swap_inode_boot_loader", __LINE__);
        ext4_journal_mark_inode_dirty(handle, boot, "swap_inode_boot_loader", __LINE__);
      } else {
        // The file keeps its old count less what it gave away plus what it got.
        inode->i_blocks = boot_bytes >> 9;
        ext4_journal_mark_inode_dirty(handle, inode, "swap_inode_boot_loader", __LINE__);
      }
    }
    __ext4_journal_stop("swap_inode_boot_loader", __LINE__, handle);
    up_write(&second->i_data_sem);
    up_write(&first->i_data_sem);
    ext4_fc_end_ineligible_op(sb);
  }
// The labels unwind in reverse order of acquisition, and a failure jumps to the one matching what
// it holds. The boot inode is released after unlocking, since its lock lives inside it.
out_mmap:
  up_write(&ei->i_mmap_sem);
out_unlock:
  unlock_two_nondirectories(inode, boot);
  iput(boot);
  mnt_drop_write_file(file);
  return err;
}

// Permission checks are left to the individual commands. Returning from the middle is fine,
// because the wrapper below closes the fast-commit update.
long __ext4_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct inode *inode = file_inode(file);
  struct super_block *sb = inode->i_sb;
  switch (cmd) {
    case CMD_GETFLAGS: {
      u32 flags = visible_flags(inode);
      return _copy_to_user((void __user *)arg, &flags, sizeof(flags)) ? -EFAULT : 0;
    }
    case CMD_SETFLAGS:
      return ioctl_setflags(file, arg);
    case CMD_GETVERSION:
    case CMD_GETVERSION_OLD: {
      u32 generation = inode->i_generation;
      return _copy_to_user((void __user *)arg, &generation, sizeof(generation)) ? -EFAULT : 0;
    }
    case CMD_SETVERSION:
    case CMD_SETVERSION_OLD:
      return ioctl_setversion(file, arg);
    case CMD_GROUP_EXTEND:
      return ext4_ioctl_group_extend(file, arg);
    case CMD_GROUP_ADD:
      return ext4_ioctl_group_add(file, arg);
    case CMD_RESIZE_FS:
      return ext4_ioctl_resize_fs(file, arg);
    case CMD_MOVE_EXT:
      return ext4_ioctl_move_ext(file, arg);
    case CMD_MIGRATE:
      if (!inode_owner_or_capable(inode)) return -EACCES;
      return ext4_ioctl_migrate(file);
    case CMD_ALLOC_DA_BLKS: {
      if (!inode_owner_or_capable(inode)) return -EACCES;
      // Allocating delayed blocks writes to the file system, so write access to the mount is held
      // around it.
      int err = mnt_want_write_file(file);
      if (err) return err;
      err = ext4_flush_delalloc_pages(inode);
      mnt_drop_write_file(file);
      return err;
    }
    case CMD_SWAP_BOOT:
      return swap_inode_boot_loader(file);
    case CMD_PRECACHE_EXTENTS:
      return ext4_ext_precache_if_extents(inode);
    case CMD_CLEAR_ES_CACHE:
      if (!inode_owner_or_capable(inode)) return -EACCES;
      ext4_es_clear_inode_cache(inode);
      return 0;
    case CMD_GETSTATE:
      return ioctl_getstate(inode, arg);
    case CMD_GET_ES_CACHE:
      return ioctl_get_es_cache(inode, arg);
    case CMD_SHUTDOWN:
      return ioctl_shutdown(sb, arg);
    case CMD_FITRIM:
      return ioctl_fitrim(sb, arg);
    case CMD_FSGETXATTR:
      return ioctl_fsgetxattr(inode, arg);
    case CMD_FSSETXATTR:
      return ioctl_fssetxattr(file, arg);
    case CMD_GETFSMAP:
      return ext4_ioctl_getfsmap(sb, arg);
  }
  // Known but unsupported commands get a different error from unknown ones, so callers can tell a
  // missing feature from a wrong command.
  for (unsigned int c : unsupported_cmds)
    if (c == cmd) return -EOPNOTSUPP;
  return -ENOTTY;
}

}  // namespace

// Every path through the dispatcher comes back here, so the begin and end calls always pair up,
// for failed and read-only commands as well.
long ext4_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct inode *inode = file_inode(file);
  ext4_fc_begin_inode_update(inode);
  long ret = __ext4_ioctl(file, cmd, arg);
  ext4_fc_end_inode_update(inode);
  return ret;
}
