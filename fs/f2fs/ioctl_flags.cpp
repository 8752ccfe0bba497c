// f2fs inode flags through the flag and fsxattr commands (turning compression on or off and checking
// case-folding on the way), the generation, the UTF-16 volume label and the feature bits; and the
// compression, verity and encryption commands, answered without those engines.
#include "dir.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/mount.h"
#include "nolvo/nls.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"
#include "nolvo/uuid.h"

namespace {

// The commands f2fs_ioctl_flags answers; a number outside this group gets -ENOTTY there.
constexpr unsigned int CMD_GETFLAGS = 0x80046601, CMD_SETFLAGS = 0x40046602, CMD_GETVERSION = 0x80047601,
                       CMD_FSGETXATTR = 0x801C581F, CMD_FSSETXATTR = 0x401C5820, CMD_GETFSLABEL = 0x81009431,
                       CMD_SETFSLABEL = 0x41009432, CMD_GET_FEATURES = 0x8004F50C;
constexpr unsigned int CMD_GET_COMPRESS_BLOCKS = 0x8008F511, CMD_RELEASE_COMPRESS_BLOCKS = 0x8008F512,
                       CMD_RESERVE_COMPRESS_BLOCKS = 0x8008F513, CMD_SET_ENCRYPTION_POLICY = 0x800C6613,
                       CMD_GET_ENCRYPTION_PWSALT = 0x40106614, CMD_ENABLE_VERITY = 0x40806685,
                       CMD_ENABLE_VERITY_NO_ARG = 0x6685;


constexpr u32 COMPR_FL = 0x4, SYNC_FL = 0x8, IMMUTABLE_FL = 0x10, APPEND_FL = 0x20, NODUMP_FL = 0x40,
              NOATIME_FL = 0x80, NOCOMP_FL = 0x400, ENCRYPT_FL = 0x800, INDEX_FL = 0x1000, DIRSYNC_FL = 0x10000,
              VERITY_FL = 0x100000, NOCOW_FL = 0x800000, INLINE_DATA_FL = 0x10000000, PROJINHERIT_FL = 0x20000000,
              CASEFOLD_FL = 0x40000000;
// GETTABLE is wider than SETTABLE: INDEX_FL, for one, can be read but not changed. REG_MASK leaves
// out DIRSYNC_FL, PROJINHERIT_FL and CASEFOLD_FL (together 0x60010000); OTHER_MASK is NODUMP_FL |
// NOATIME_FL.
constexpr u32 GETTABLE = 0x70911CFC, SETTABLE = 0x600104FC, REG_MASK = 0x9FFEFFFF, OTHER_MASK = 0xC0;
// The inode flags the flag commands exchange keep the same values on disk and in the VFS form.
constexpr u32 TABLE = COMPR_FL | SYNC_FL | IMMUTABLE_FL | APPEND_FL | NODUMP_FL | NOATIME_FL | NOCOMP_FL | INDEX_FL |
                      DIRSYNC_FL | PROJINHERIT_FL | CASEFOLD_FL;
// Beyond the stored bits, a get may report just the four that get_flags works out from other inode
// state.
static_assert((GETTABLE & ~(ENCRYPT_FL | VERITY_FL | NOCOW_FL | INLINE_DATA_FL)) == TABLE);
static_assert((SETTABLE & ~TABLE) == 0);
constexpr u8 FADVISE_VERITY_BIT = 0x40;

// Needed because the two numberings clash: 0x8 is SYNC_FL in the inode flags but the immutable bit
// in the fsxattr record.
struct xflag_row {
  u32 iflag, xflag;
};
// Read in both directions by fill_fsxattr and xflags_to_iflags. A new row also needs its bit in
// XFLAGS_SUPPORTED, or ioctl_fssetxattr refuses it.
constexpr xflag_row XFLAGS[] = {{SYNC_FL, 0x20},   {IMMUTABLE_FL, 0x8}, {APPEND_FL, 0x10},
                                {NODUMP_FL, 0x80}, {NOATIME_FL, 0x40},  {PROJINHERIT_FL, 0x200}};
// The second column ORed together: 0x20 | 0x8 | 0x10 | 0x80 | 0x40 | 0x200.
constexpr u32 XFLAGS_SUPPORTED = 0x2F8;

// The fsxattr record as user space passes it.
struct fsxattr_arg {
  u32 xflags, extsize, nextents, projid, cowextsize;
  u8 pad[8];
};
// Five 4-byte fields plus 8 bytes of padding: 20 + 8 = 28, the size copied to and from user space.
static_assert(sizeof(fsxattr_arg) == 28);

constexpr u32 LABEL_UNITS = 512, LABEL_USER_BYTES = 256;

f2fs_instance *fs_of(struct inode *inode) { return F2FS_SB(inode->i_sb); }

// Joins the bits stored in file_flags with computed ones for encrypted, verity, inline and pinned
// inodes. The computed ones lie outside SETTABLE, so a set cannot change them.
u32 get_flags(struct inode *inode) {
  u32 fl = F2FS_I(inode)->file_flags & TABLE;
  if (f2fs_inode_encrypted(inode)) fl |= ENCRYPT_FL;
  if (F2FS_I(inode)->advise & FADVISE_VERITY_BIT) fl |= VERITY_FL;
  if (f2fs_inode_has_state(inode, FI_INLINE_DATA) || f2fs_inode_has_state(inode, FI_INLINE_DENTRY))
    fl |= INLINE_DATA_FL;
  if (f2fs_inode_has_state(inode, FI_PIN_FILE)) fl |= NOCOW_FL;
  return fl & GETTABLE;
}

// The flags a type of inode may carry: a directory takes all, a regular file all but the directory
// ones, anything else only no-dump and no-atime.
int check_type_mask(struct inode *inode, u32 flags) {
  if (S_ISDIR(inode->i_mode)) return 0;
  const u32 mask = S_ISREG(inode->i_mode) ? REG_MASK : OTHER_MASK;
  // A bit the type may not carry vanishes in the AND and the comparison fails: DIRSYNC_FL
  // (0x10000) on a regular file leaves 0, so the answer is -EOPNOTSUPP.
  return (flags & mask) == flags ? 0 : -EOPNOTSUPP;
}

// f2fs_apply_inode_flags calls this before it stores the other flags, so a refusal here leaves the
// whole request without effect.
int change_compression(struct inode *inode, bool on) {
  f2fs_instance *fs = fs_of(inode);
  f2fs_mem_inode *fi = F2FS_I(inode);
  if (!on) {
    if (!S_ISREG(inode->i_mode) || !f2fs_inode_has_state(inode, FI_COMPRESSED_FILE)) return 0;
    return f2fs_uncompress_empty_file(inode) ? 0 : -EINVAL;
  }
  if ((inode->i_flags & IF_SWAPFILE) || f2fs_inode_has_state(inode, FI_PIN_FILE) ||
      f2fs_inode_has_state(inode, FI_ATOMIC_FILE) || f2fs_inode_has_state(inode, FI_VOLATILE_FILE))
    return -EINVAL;
  if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode)) return -EINVAL;
  // Blocks already written are not arranged in clusters, so a regular file can take compression
  // only while its size is 0.
  if (S_ISREG(inode->i_mode) && i_size_read(inode)) return -EINVAL;
  fi->compress_algorithm = (u8)fs->opts.compress_algorithm;
  fi->log_cluster_size = (u8)fs->opts.compress_log_size;
  // The option holds a logarithm: 2 gives 1 << 2 = 4 blocks a cluster. The size is therefore a
  // power of two, which the rounding in walk_clusters depends on.
  fi->cluster_size = 1u << fi->log_cluster_size;
  fi->file_flags |= COMPR_FL;
  fi->state_bits |= 1ul << FI_COMPRESSED_FILE;
  f2fs_note_inode_dirty(inode, false);
  return 0;
}

}  // namespace

// Fails without touching the inode if it still holds data blocks. Otherwise the flag users see and
// the state bit the cluster commands test are cleared together.
bool f2fs_uncompress_empty_file(struct inode *inode) {
  if (f2fs_holds_data_blocks(inode)) return false;
  f2fs_mem_inode *fi = F2FS_I(inode);
  fi->file_flags &= ~COMPR_FL;
  fi->state_bits &= ~(1ul << FI_COMPRESSED_FILE);
  f2fs_note_inode_dirty(inode, true);
  return true;
}

// Changes the inode flags selected by mask to those of flags; the caller holds the inode lock.
int f2fs_apply_inode_flags(struct inode *inode, u32 flags, u32 mask) {
  f2fs_instance *fs = fs_of(inode);
  f2fs_mem_inode *fi = F2FS_I(inode);
  // With old 0x1048 and mask SETTABLE, masked is 0x48. Asking for flags 0x40 then gives a
  // difference of 0x8, so just SYNC_FL changes; INDEX_FL (0x1000) lies outside the mask and does
  // not count.
  const u32 old = fi->file_flags, masked = old & mask;
  // No quota files exist here, so no inode is exempt from quotas.
  if ((flags ^ masked) & CASEFOLD_FL) {
    if (!f2fs_has_feature(fs, FEAT_CASEFOLD)) return -EOPNOTSUPP;
    // Turning case-folding on or off changes how names are hashed and compared, so entries already
    // present could no longer be found.
    if (!f2fs_dir_is_empty(inode)) return -ENOTEMPTY;
  }
  // Tested on the requested flags, not on the difference: a request that merely keeps COMPR_FL
  // also needs the feature.
  if (flags & (COMPR_FL | NOCOMP_FL)) {
    if (!f2fs_has_feature(fs, FEAT_COMPRESSION)) return -EOPNOTSUPP;
    if ((flags & COMPR_FL) && (flags & NOCOMP_FL)) return -EINVAL;
  }
  if ((flags ^ masked) & COMPR_FL) {
    int err = change_compression(inode, !(masked & COMPR_FL));
    if (err) return err;
  }
  // Bits outside the mask keep their stored value. In the example above, 0x40 | 0x1000 stores
  // 0x1040.
  fi->file_flags = (flags & mask) | (fi->file_flags & ~mask);
  if (fi->file_flags & PROJINHERIT_FL) fi->state_bits |= 1ul << FI_PROJ_INHERIT;
  else fi->state_bits &= ~(1ul << FI_PROJ_INHERIT);
  inode->i_ctime = current_time(inode);
  f2fs_set_vfs_inode_flags(inode);
  f2fs_note_inode_dirty(inode, true);
  return 0;
}

// Nothing to move: this kernel keeps no quotas.
int f2fs_move_project_quota(struct inode *inode, u32 project_id) {
  (void)inode;
  (void)project_id;
  return 0;
}

namespace {

int ioctl_setflags(struct file *file, unsigned long arg) {
  struct inode *inode = file_inode(file);
  if (!inode_owner_or_capable(inode)) return -EACCES;
  u32 fsflags = 0;
  if (_copy_from_user(&fsflags, (const void __user *)arg, sizeof(fsflags))) return -EFAULT;
  // An unknown bit is an error, while a known bit that cannot be set is dropped: 0x2 is refused,
  // but 0x1040 goes on as 0x40.
  if (fsflags & ~GETTABLE) return -EOPNOTSUPP;
  fsflags &= SETTABLE;
  int err = check_type_mask(inode, fsflags);
  if (err) return err;
  if ((err = mnt_want_write_file(file))) return err;
  inode_lock(inode);
  // The old flags are read under the inode lock that also covers the store below; otherwise
  // another set could slip in between the check and the change.
  err = vfs_ioc_setflags_prepare(inode, F2FS_I(inode)->file_flags & TABLE, fsflags);
  if (!err) err = f2fs_apply_inode_flags(inode, fsflags, SETTABLE);
  inode_unlock(inode);
  mnt_drop_write_file(file);
  return err;
}

// Zeroes the whole record first, since it goes to user space with its padding and stale stack
// bytes would go along. The fields other than xflags and projid stay 0.
void fill_fsxattr(struct inode *inode, fsxattr_arg *fa) {
  *fa = {};
  const u32 fl = F2FS_I(inode)->file_flags;
  for (const xflag_row &r : XFLAGS)
    if (fl & r.iflag) fa->xflags |= r.xflag;
  if (f2fs_has_feature(fs_of(inode), FEAT_PRJQUOTA)) fa->projid = F2FS_I(inode)->project_id;
}

// Ignores bits without a row, so the caller has to reject those first. 0x28 becomes 0x8 | 0x10 =
// 0x18, SYNC_FL and IMMUTABLE_FL.
u32 xflags_to_iflags(u32 xflags) {
  u32 fl = 0;
  for (const xflag_row &r : XFLAGS)
    if (xflags & r.xflag) fl |= r.iflag;
  return fl;
}

// Gives 0x200000F8. As the mask for f2fs_apply_inode_flags it preserves flags the record cannot
// express, such as COMPR_FL and CASEFOLD_FL, instead of clearing them for being absent.
constexpr u32 xflag_iflags() {
  u32 m = 0;
  for (const xflag_row &r : XFLAGS) m |= r.iflag;
  return m;
}

int ioctl_fssetxattr(struct file *file, unsigned long arg) {
  struct inode *inode = file_inode(file);
  fsxattr_arg fa;
  if (_copy_from_user(&fa, (const void __user *)arg, sizeof(fa))) return -EFAULT;
  if (!inode_owner_or_capable(inode)) return -EACCES;
  if (fa.xflags & ~XFLAGS_SUPPORTED) return -EOPNOTSUPP;
  const u32 iflags = xflags_to_iflags(fa.xflags);
  int err = check_type_mask(inode, iflags);
  if (err) return err;
  if ((err = mnt_want_write_file(file))) return err;
  inode_lock(inode);
  fsxattr_arg cur;
  fill_fsxattr(inode, &cur);
  fsxattr_record old_rec = {cur.xflags, cur.extsize, cur.nextents, cur.projid, cur.cowextsize};
  fsxattr_record new_rec = {fa.xflags, fa.extsize, fa.nextents, fa.projid, fa.cowextsize};
  err = vfs_ioc_fssetxattr_check(inode, &old_rec, &new_rec);
  if (!err) err = f2fs_apply_inode_flags(inode, iflags, xflag_iflags());
  // The flags are kept; another project id cannot be set.
  if (!err && fa.projid) err = -EOPNOTSUPP;
  inode_unlock(inode);
  mnt_drop_write_file(file);
  return err;
}

int ioctl_getfslabel(f2fs_instance *fs, unsigned long arg) {
  // The UTF-8 form, then the record's UTF-16 copy (the record is packed, so it is copied out first).
  u8 *buf = (u8 *)kzalloc(LABEL_UNITS + sizeof(fs->super_record->volume_label), GFP_KERNEL);
  if (!buf) return -ENOMEM;
  wchar_t16 *units = (wchar_t16 *)(buf + LABEL_UNITS);
  // The lock covers just the copy of the label. The conversion and the copy to user space, which
  // may sleep, work on the private buffer.
  down_read(&fs->sb_lock);
  memcpy(units, fs->super_record->volume_label, sizeof(fs->super_record->volume_label));
  up_read(&fs->sb_lock);
  const int n = utf16s_to_utf8s(units, LABEL_UNITS, UTF16_LITTLE_ENDIAN, buf, LABEL_UNITS);
  // Clamped to 0..256: n = 300 sends 256 bytes, and an n of 0 or less copies nothing and still
  // returns 0.
  const u32 len = (u32)min(n > 0 ? n : 0, (int)LABEL_USER_BYTES);
  int err = _copy_to_user((void __user *)arg, buf, len) ? -EFAULT : 0;
  kfree(buf);
  return err;
}

int ioctl_setfslabel(struct file *file, f2fs_instance *fs, unsigned long arg) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  char *label = strndup_user((const char __user *)arg, LABEL_USER_BYTES);
  if (IS_ERR(label)) return (int)PTR_ERR(label);
  // Allocated at the full size of the superblock field and zeroed, so that copying it whole also
  // wipes the tail of a longer old label.
  wchar_t16 *units = (wchar_t16 *)kzalloc(sizeof(fs->super_record->volume_label), GFP_KERNEL);
  // Either failure skips the block below and ends at the shared kfree calls, which accept a null
  // pointer.
  int err = units ? mnt_want_write_file(file) : -ENOMEM;
  if (!err) {
    const int n = utf8s_to_utf16s((const u8 *)label, (int)strlen(label), UTF16_LITTLE_ENDIAN, units, LABEL_UNITS);
    down_write(&fs->sb_lock);
    if (n < 0) {
      err = n;
    } else {
      memcpy(fs->super_record->volume_label, units, sizeof(fs->super_record->volume_label));
      err = f2fs_rewrite_superblock(fs, false);
    }
    up_write(&fs->sb_lock);
    mnt_drop_write_file(file);
  }
  kfree(units);
  kfree(label);
  return err;
}

// change_compression also sets the state bit on directories, so the type has to be tested too.
bool compressed_regular(struct inode *inode) {
  return S_ISREG(inode->i_mode) && f2fs_inode_has_state(inode, FI_COMPRESSED_FILE);
}

int put_u64(unsigned long arg, u64 v) { return _copy_to_user((void __user *)arg, &v, sizeof(v)) ? -EFAULT : 0; }

// Sets or clears the immutable flag with the change time, for the next sync.
void set_immutable(struct inode *inode, bool on) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  if (on) fi->file_flags |= IMMUTABLE_FL;
  else fi->file_flags &= ~IMMUTABLE_FL;
  f2fs_set_vfs_inode_flags(inode);
  inode->i_ctime = current_time(inode);
  f2fs_note_inode_dirty(inode, true);
}

// Release and reserve work on the bookkeeping of compressed clusters alone: a compressed cluster starts
// with the marker, then the addresses of its compressed blocks, then slots reserved (new marker) for the
// blocks it saves while they stay charged.
// The checks both cluster commands start with; on 0 the caller holds write access to the mount.
int compress_blocks_begin(struct file *file) {
  struct inode *inode = file_inode(file);
  f2fs_instance *fs = fs_of(inode);
  if (!f2fs_has_feature(fs, FEAT_COMPRESSION)) return -EOPNOTSUPP;
  if (!compressed_regular(inode)) return -EINVAL;
  if (fs->read_only || sb_rdonly(fs->vfs_super)) return -EROFS;
  // Comes last, so that an earlier refusal has nothing to give back.
  return mnt_want_write_file(file);
}

bool valid_address(u32 a) { return a != NULL_ADDR && a != NEW_ADDR && a != COMPRESS_ADDR; }

u32 slot_of(f2fs_dnode_handle *dn, u32 ofs) {
  return f2fs_node_slot_address(f2fs_node_of(dn->node_page), dn->node_page == dn->inode_page, dn->geometry, ofs);
}

// Moves the handle's offset to the changed slot, so a caller walking several slots has to put
// ofs_in_node back when done.
void store_slot(f2fs_dnode_handle *dn, u32 ofs, u32 a) {
  dn->ofs_in_node = ofs;
  dn->data_blkaddr = a;
  f2fs_dnode_store_blkaddr(dn);
}

// Every valid address among `count` slots from the handle's slot passes the strict check.
int check_cluster_slots(f2fs_dnode_handle *dn, u32 count) {
  // Both cluster functions run this before their first store, so a bad address is found while the
  // node is still unchanged.
  for (u32 i = 0; i < count; i++) {
    const u32 a = slot_of(dn, dn->ofs_in_node + i);
    if (valid_address(a) && !f2fs_check_block_address(dn->fs, a, DATA_GENERIC_ENHANCE)) return -EUCLEAN;
  }
  return 0;
}

// Saved blocks of the file (and of the instance) up or down by n.
void change_saved_blocks(struct inode *inode, u64 n, bool add) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  // Subtraction stops at 0 instead of wrapping: 7 less 3 leaves 4, 3 less 4 leaves 0.
  fi->i_compr_blocks = add ? fi->i_compr_blocks + n : (fi->i_compr_blocks > n ? fi->i_compr_blocks - n : 0);
  f2fs_note_inode_dirty(inode, true);  // the instance's compressed-block count follows
}

// Walks the direct nodes of blocks 0 .. ceil(size / 4096) - 1 a node at a time with `step` (handle, slots):
// the released or reserved total, or the first error.
template <typename Step>
long walk_clusters(struct inode *inode, Step step) {
  f2fs_instance *fs = fs_of(inode);
  const u32 cluster = F2FS_I(inode)->cluster_size;
  // Rounds up, so a partly filled last block counts: a size of 10000 gives (10000 + 4095) / 4096 =
  // 3, blocks 0 to 2.
  const u64 last = ((u64)i_size_read(inode) + BLKSIZE - 1) / BLKSIZE;
  long total = 0;
  for (u64 index = 0; index < last;) {
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
    dn.inode = inode;
    int err = f2fs_find_dnode_for_index(&dn, index, DNODE_LOOKUP);
    // No node covers this index, so the walk jumps past the hole. A jump that does not advance
    // would loop for ever, hence the test before it is taken.
    if (err == -ENOENT) {
      const u64 next = f2fs_next_dnode_page_offset(dn.geometry, index, dn.max_level, dn.cur_level);
      if (next <= index) break;
      index = next;
      continue;
    }
    if (err) return err;
    const u32 slots = dn.node_page == dn.inode_page ? dn.geometry.addrs_per_inode : dn.geometry.addrs_per_block;
    const u32 room = slots > dn.ofs_in_node ? slots - dn.ofs_in_node : 0;
    u64 count = min((u64)room, last - index);
    // Takes in the whole last cluster. With clusters of 4 and 5 blocks to go, count becomes 8; if
    // the node has room for 6, it drops to 4, so a step does not see part of a cluster.
    count = (count + cluster - 1) & ~(u64)(cluster - 1);
    if (count > room) count = room & ~(cluster - 1);
    // Less than one cluster fits, so index could not advance; the layout is taken as corrupt.
    if (!count) {
      f2fs_dnode_handle_release(&dn);
      return -EUCLEAN;
    }
    const long got = step(&dn, (u32)count);
    // Released before the result is looked at, so an error return does not keep the node held.
    f2fs_dnode_handle_release(&dn);
    if (got < 0) return got;
    index += count;
    total += got;
  }
  return total;
}

void warn_partial(struct inode *inode, const char *what, const char *fn, long done) {
  f2fs_instance *fs = fs_of(inode);
  f2fs_set_need_fsck(fs);
  f2fs_sb_printk(fs, KERN_WARNING "%s: partial blocks were released i_ino=%lx iblocks=%llu, %s=%u, compr_blocks=%u, "
                 "run fsck to fix.", fn, inode->i_ino, (unsigned long long)inode->i_blocks, what, (u32)done,
                 (u32)F2FS_I(inode)->i_compr_blocks);
}

}  // namespace

// ofs_in_node must stand at the start of a cluster. Take four slots holding marker, address,
// address, NEW_ADDR: compressed is 2, the last slot becomes NULL_ADDR and 4 - 2 = 2 blocks are
// released. The marker stays, so a later reserve still finds the cluster.
long f2fs_release_cluster_blocks(f2fs_dnode_handle *dn, u32 count) {
  struct inode *inode = dn->inode;
  const u32 cluster = F2FS_I(inode)->cluster_size;
  const u32 first = dn->ofs_in_node;
  if (check_cluster_slots(dn, count)) return -EUCLEAN;
  long total = 0;
  for (u32 c = first; c + cluster <= first + count; c += cluster) {
    if (slot_of(dn, c) != COMPRESS_ADDR) continue;
    u32 compressed = 0;
    for (u32 i = 1; i < cluster; i++) {
      const u32 a = slot_of(dn, c + i);
      if (valid_address(a)) compressed++;
      else if (a == NEW_ADDR) store_slot(dn, c + i, NULL_ADDR);
    }
    const u32 released = cluster - compressed;
    if (F2FS_I(inode)->i_compr_blocks) change_saved_blocks(inode, released, false);
    f2fs_release_valid_blocks(dn->fs, inode, released);
    total += released;
  }
  // store_slot moved the offset; the caller gets the handle back as it passed it.
  dn->ofs_in_node = first;
  return total;
}

namespace {

// Charges the saved blocks of the compressed clusters among `count` slots again, reserving their slots;
// `done` counts them cluster by cluster, so that a failure midway still tells what was reserved.
long reserve_cluster_blocks(f2fs_dnode_handle *dn, u32 count, long *done) {
  struct inode *inode = dn->inode;
  const u32 cluster = F2FS_I(inode)->cluster_size;
  const u32 first = dn->ofs_in_node;
  if (check_cluster_slots(dn, count)) return -EUCLEAN;
  long total = 0;
  for (u32 c = first; c + cluster <= first + count; c += cluster) {
    if (slot_of(dn, c) != COMPRESS_ADDR) continue;
    u32 compressed = 0;
    for (u32 i = 1; i < cluster; i++) {
      const u32 a = slot_of(dn, c + i);
      if (valid_address(a)) compressed++;
      else store_slot(dn, c + i, NEW_ADDR);
    }
    // The marker's own slot counts as saved too: for marker, address, address, NULL_ADDR,
    // compressed is 2 and 4 - 2 = 2 blocks are charged.
    const u64 want = cluster - compressed;
    u64 got = want;
    int err = f2fs_charge_valid_blocks(dn->fs, inode, &got);
    // The charge may grant less than asked. A cluster takes all or nothing, so 1 granted of 2 is
    // given back and reported as -ENOSPC.
    if (!err && got < want) {
      f2fs_release_valid_blocks(dn->fs, inode, (u32)got);
      err = -ENOSPC;
    }
    if (err) {
      dn->ofs_in_node = first;
      return err;
    }
    change_saved_blocks(inode, want, true);
    total += (long)want;
    *done += (long)want;
  }
  dn->ofs_in_node = first;
  return total;
}

int ioctl_release_compress_blocks(struct file *file, unsigned long arg) {
  struct inode *inode = file_inode(file);
  f2fs_instance *fs = fs_of(inode);
  f2fs_mem_inode *fi = F2FS_I(inode);
  int err = compress_blocks_begin(file);
  if (err) return err;
  f2fs_balance_free_space(fs, true);
  inode_lock(inode);
  // This file itself is one writer if it was opened for writing, so the expected count is 1 then
  // and 0 otherwise; more means another writer.
  const int writers = atomic_read(&inode->i_writecount);
  long released = 0;
  // Write-back comes last in this chain: dirty pages must have their blocks before the walk counts
  // the addresses.
  if ((file->f_mode & FM_WRITE) ? writers != 1 : writers != 0) err = -EBUSY;
  else if (inode->i_flags & IF_IMMUTABLE) err = -EINVAL;
  else err = filemap_write_and_wait_range(inode->i_mapping, 0, LLONG_MAX);
  if (!err) {
    // Stays set when the command ends, because the released slots have no charge left to take new
    // data. ioctl_reserve_compress_blocks clears it again.
    set_immutable(inode, true);
    if (fi->i_compr_blocks) {
      // Both cluster commands take these two locks in this order and drop them in reverse; taking
      // them the other way round could deadlock.
      down_write(&fi->i_gc_rwsem[1]);
      down_write(&fi->i_mmap_sem);
      long done = 0;
      // A node's clusters are released all or none (the slots are checked first).
      released = walk_clusters(inode, [&done](f2fs_dnode_handle *dn, u32 count) {
        const long got = f2fs_release_cluster_blocks(dn, count);
        if (got > 0) done += got;
        return got;
      });
      up_write(&fi->i_mmap_sem);
      up_write(&fi->i_gc_rwsem[1]);
      if (released < 0) {
        err = (int)released;
        if (done && fi->i_compr_blocks) warn_partial(inode, "released", "f2fs_release_compress_blocks", done);
      }
    }
  }
  inode_unlock(inode);
  mnt_drop_write_file(file);
  // released is still 0 if the file had no saved blocks. A failed copy gives -EFAULT but does not
  // undo the release.
  return err ? err : put_u64(arg, (u64)released);
}

int ioctl_reserve_compress_blocks(struct file *file, unsigned long arg) {
  struct inode *inode = file_inode(file);
  f2fs_instance *fs = fs_of(inode);
  f2fs_mem_inode *fi = F2FS_I(inode);
  int err = compress_blocks_begin(file);
  if (err) return err;
  // Saved blocks still counted have not been released, so there is nothing to reserve. The write
  // access taken by compress_blocks_begin has to be dropped on this way out too.
  if (fi->i_compr_blocks) {
    mnt_drop_write_file(file);
    return put_u64(arg, 0);
  }
  f2fs_balance_free_space(fs, true);
  inode_lock(inode);
  long reserved = 0;
  if (!(inode->i_flags & IF_IMMUTABLE)) {
    err = -EINVAL;
  } else {
    down_write(&fi->i_gc_rwsem[1]);
    down_write(&fi->i_mmap_sem);
    long done = 0;
    reserved = walk_clusters(inode,
                             [&done](f2fs_dnode_handle *dn, u32 count) { return reserve_cluster_blocks(dn, count, &done); });
    up_write(&fi->i_mmap_sem);
    up_write(&fi->i_gc_rwsem[1]);
    set_immutable(inode, false);
    if (reserved < 0) {
      err = (int)reserved;
      if (done && fi->i_compr_blocks) warn_partial(inode, "reserved", "f2fs_reserve_compress_blocks", done);
    }
  }
  inode_unlock(inode);
  mnt_drop_write_file(file);
  return err ? err : put_u64(arg, (u64)reserved);
}

int ioctl_get_pwsalt(struct file *file, f2fs_instance *fs, unsigned long arg) {
  if (!f2fs_has_feature(fs, FEAT_ENCRYPT)) return -EOPNOTSUPP;
  int err = mnt_want_write_file(file);
  if (err) return err;
  // Taken for writing because the first request creates the salt; two callers at once could
  // otherwise each make their own.
  down_write(&fs->sb_lock);
  u8 *salt = fs->super_record->password_salt;
  bool empty = true;
  // Sixteen zero bytes stand for a salt not made yet. Once one is stored, later calls return that
  // same salt.
  for (u32 i = 0; i < 16; i++) empty &= salt[i] == 0;
  if (empty) {
    generate_random_uuid(salt);
    // A salt that could not be written is wiped again, so the next call makes a new one instead of
    // handing out bytes the disk may not hold.
    if ((err = f2fs_rewrite_superblock(fs, false))) memset(salt, 0, 16);
  }
  // salt points into the shared superblock record, not to a copy, so the lock is kept until the
  // bytes are out.
  if (!err && _copy_to_user((void __user *)arg, salt, 16)) err = -EFAULT;
  up_write(&fs->sb_lock);
  mnt_drop_write_file(file);
  return err;
}

}  // namespace

int f2fs_ioctl_flags(struct file *file, unsigned int cmd, unsigned long arg) {
  struct inode *inode = file_inode(file);
  f2fs_instance *fs = fs_of(inode);
  switch (cmd) {
    case CMD_GETFLAGS: {
      const u32 fl = get_flags(inode);
      return _copy_to_user((void __user *)arg, &fl, sizeof(fl)) ? -EFAULT : 0;
    }
    case CMD_SETFLAGS:
      return ioctl_setflags(file, arg);
    case CMD_GETVERSION: {
      const u32 generation = inode->i_generation;
      return _copy_to_user((void __user *)arg, &generation, sizeof(generation)) ? -EFAULT : 0;
    }
    case CMD_FSGETXATTR: {
      fsxattr_arg fa;
      fill_fsxattr(inode, &fa);
      return _copy_to_user((void __user *)arg, &fa, sizeof(fa)) ? -EFAULT : 0;
    }
    case CMD_FSSETXATTR:
      return ioctl_fssetxattr(file, arg);
    case CMD_GETFSLABEL:
      return ioctl_getfslabel(fs, arg);
    case CMD_SETFSLABEL:
      return ioctl_setfslabel(file, fs, arg);
    case CMD_GET_FEATURES: {
      const u32 features = fs->super_record->features | 0x4;  // atomic writes are supported
      return _copy_to_user((void __user *)arg, &features, sizeof(features)) ? -EFAULT : 0;
    }
    default:
      return -ENOTTY;
  }
}

int f2fs_ioctl_compress_verity_crypt(struct file *file, unsigned int cmd, unsigned long arg) {
  struct inode *inode = file_inode(file);
  f2fs_instance *fs = fs_of(inode);
  switch (cmd) {
    case CMD_GET_COMPRESS_BLOCKS:
      if (!f2fs_has_feature(fs, FEAT_COMPRESSION)) return -EOPNOTSUPP;
      if (!compressed_regular(inode)) return -EINVAL;
      return put_u64(arg, F2FS_I(inode)->i_compr_blocks);
    case CMD_RELEASE_COMPRESS_BLOCKS:
      return ioctl_release_compress_blocks(file, arg);
    case CMD_RESERVE_COMPRESS_BLOCKS:
      return ioctl_reserve_compress_blocks(file, arg);
    case CMD_ENABLE_VERITY:
    case CMD_ENABLE_VERITY_NO_ARG:
      f2fs_note_event_time(fs, f2fs_event::request);
      // The feature decides just whether a warning is logged; the answer is -EOPNOTSUPP with it or
      // without it.
      if (!f2fs_has_feature(fs, FEAT_VERITY))
        f2fs_sb_printk(fs, KERN_WARNING
                       "Can't enable fs-verity on inode %lu: the verity feature is not enabled on this filesystem.\n",
                       inode->i_ino);
      return -EOPNOTSUPP;
    case CMD_SET_ENCRYPTION_POLICY:
      if (f2fs_has_feature(fs, FEAT_ENCRYPT)) f2fs_note_event_time(fs, f2fs_event::request);
      return -EOPNOTSUPP;
    case CMD_GET_ENCRYPTION_PWSALT:
      return ioctl_get_pwsalt(file, fs, arg);
    default:
      // The verity measurement and the other encryption commands: no engine here.
      return -EOPNOTSUPP;
  }
}
