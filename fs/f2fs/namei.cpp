// f2fs name operations: lookup (re-creating missing dots), creation of files, device nodes, directories,
// symbolic links and temporary files, links, unlinking and renaming (with whiteouts and exchange); the
// temperature of new files by the extension lists; and the export operations of file handles.
#include "dir.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/exportfs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/jiffies.h"
#include "nolvo/libfs.h"
#include "nolvo/namei.h"
#include "nolvo/namei_dir.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

namespace {

constexpr u32 SYNC_FL = 0x8, NODUMP_FL = 0x40, NOATIME_FL = 0x80, COMPR_FL = 0x4, NOCOMP_FL = 0x400,
              INDEX_FL = 0x1000, DIRSYNC_FL = 0x10000, PROJ_INHERIT_FL = 0x20000000, CASEFOLD_FL = 0x40000000;
// Bits a new inode may copy from its parent directory. INDEX_FL is left out because make_inode
// sets it on every directory itself, whatever the parent carries.
constexpr u32 INHERIT_FLMASK =
    SYNC_FL | NODUMP_FL | NOATIME_FL | DIRSYNC_FL | PROJ_INHERIT_FL | CASEFOLD_FL | COMPR_FL | NOCOMP_FL;
// The three bits removed here mean something only on a directory, so a regular file never stores
// them.
constexpr u32 REG_FLMASK = INHERIT_FLMASK & ~(DIRSYNC_FL | PROJ_INHERIT_FL | CASEFOLD_FL);
constexpr u32 OTHER_FLMASK = NODUMP_FL | NOATIME_FL;
constexpr u16 NEW_EXTRA_ISIZE = 36;
constexpr u8 FADVISE_COLD_BIT = 0x01, FADVISE_HOT_BIT = 0x20;

// `b` is a bit number, not a mask: state 3 would set 0x8 in state_bits.
void set_state(struct inode *inode, f2fs_inode_state b) { F2FS_I(inode)->state_bits |= 1ul << b; }
void clear_state(struct inode *inode, f2fs_inode_state b) { F2FS_I(inode)->state_bits &= ~(1ul << b); }

// A directory counts as synchronous if its own flag, the mount's flag or the general inode test
// says so; any one is enough.
bool dir_is_sync(struct inode *dir) {
  return (dir->i_flags & IF_DIRSYNC) || (dir->i_sb->s_flags & SB_DIRSYNC) || inode_is_sync(dir);
}

// Callers run this after releasing cp_rwsem. Keep it outside the read section, so that a
// checkpoint started by the sync does not wait for this thread's own read hold.
void sync_if_needed(struct inode *dir) {
  if (dir_is_sync(dir)) f2fs_sync_instance(dir->i_sb, 1);
}

int ready_check(f2fs_instance *fs) { return f2fs_cp_pause_space_ok(fs) ? 0 : -ENOSPC; }

// Narrows inherited flags to those that fit the new inode's type. From a parent with SYNC_FL and
// DIRSYNC_FL (0x10008) a directory keeps both, a regular file keeps 0x8, and a symbolic link or
// device node keeps nothing.
u32 mask_flags(u16 mode, u32 flags) {
  if (S_ISDIR(mode)) return flags;
  if (S_ISREG(mode)) return flags & REG_FLMASK;
  return flags & OTHER_FLMASK;
}

// The common creation step: a new inode, locked and hashed, with its node id taken.
struct inode *make_inode(struct inode *dir, u16 mode) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  struct inode *inode = new_inode(dir->i_sb);
  if (!inode) return (struct inode *)ERR_PTR(-ENOMEM);
  f2fs_mem_inode *fi = F2FS_I(inode);
  u32 nid;
  // The node id is taken under the read side of cp_rwsem, which is dropped at once: the rest of
  // this method runs without it, and callers take it again to add the name.
  down_read(&fs->cp_rwsem);
  const bool got = f2fs_take_free_nid(fs, &nid);
  up_read(&fs->cp_rwsem);
  if (!got) {
    // The inode has no number or f2fs state yet, so it is marked bad before the last reference
    // goes, which keeps it from being torn down as a real file.
    make_bad_inode(inode);
    iput(inode);
    return (struct inode *)ERR_PTR(-ENOSPC);
  }
  // Sets the owner and the final mode. The tests below read inode->i_mode rather than `mode`,
  // since the parent can influence the stored bits.
  inode_init_owner(inode, dir, mode);
  inode->i_ino = nid;
  inode->i_blocks = 0;
  inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
  fi->crtime = inode->i_mtime;
  inode->i_generation = prandom_u32();
  if (S_ISDIR(inode->i_mode)) fi->dir_depth = 1;
  // Hashes the inode under its number and leaves it locked, so that a concurrent lookup of the
  // same number waits until creation ends with d_instantiate_new or unlock_new_inode. The id is
  // returned by hand on failure because FI_FREE_NID is not set yet.
  if (insert_inode_locked(inode) < 0) {
    // The number is in use already: give it back and drop the inode unhashed.
    f2fs_nid_alloc_abort(fs, nid);
    make_bad_inode(inode);
    iput(inode);
    return (struct inode *)ERR_PTR(-EINVAL);
  }
  // The project id is inherited only if the feature is on and the parent has PROJ_INHERIT_FL;
  // otherwise it is 0. project_differs later compares this value for links and renames.
  if (f2fs_has_feature(fs, FEAT_PRJQUOTA) && (F2FS_I(dir)->file_flags & PROJ_INHERIT_FL))
    fi->project_id = F2FS_I(dir)->project_id;
  else
    fi->project_id = 0;
  fi->state_bits |= 1ul << FI_FREE_NID;  // returned to the free list unless committed
  if (f2fs_inode_encrypted(dir)) {
    // The inode is hashed and locked by now, so it must be unlocked before iput. With no links it
    // is not kept in the cache, and FI_FREE_NID makes its node id go back without a separate abort
    // call.
    clear_nlink(inode);
    unlock_new_inode(inode);
    iput(inode);
    return (struct inode *)ERR_PTR(-EOPNOTSUPP);
  }
  set_state(inode, FI_NEW_INODE);
  if (f2fs_has_feature(fs, FEAT_EXTRA_ATTR)) {
    set_state(inode, FI_EXTRA_ATTR);
    fi->i_extra_isize = NEW_EXTRA_ISIZE;
  }
  if (f2fs_test_opt(fs, OPT_INLINE_XATTR)) set_state(inode, FI_INLINE_XATTR);
  if (f2fs_inline_dentry_allowed(inode)) set_state(inode, FI_INLINE_DENTRY);
  // Inline entries count as well as inline attributes: without the flexible feature, either one
  // reserves the default attribute area, so the two layouts agree on where the inline space ends.
  const bool inline_any = f2fs_inode_has_state(inode, FI_INLINE_XATTR) || f2fs_inode_has_state(inode, FI_INLINE_DENTRY);
  if (f2fs_has_feature(fs, FEAT_FLEXIBLE_INLINE_XATTR)) {
    // A flexible size needs the extra attribute area to be recorded in. A volume with one feature
    // and not the other is inconsistent, so it is marked for checking and creation goes on.
    if (WARN_ON(!f2fs_has_feature(fs, FEAT_EXTRA_ATTR))) f2fs_set_need_fsck(fs);
    fi->i_inline_xattr_size =
        f2fs_inode_has_state(inode, FI_INLINE_XATTR) ? (u16)fs->opts.inline_xattr_size : (u16)0;
  } else {
    fi->i_inline_xattr_size = inline_any ? (u16)DEF_INLINE_XATTR_SIZE : (u16)0;
  }
  f2fs_extent_tree_setup_from_page(inode, nullptr);
  // Replaces file_flags as a whole, so the flags added for directories and compression have to
  // come after it.
  fi->file_flags = mask_flags(inode->i_mode, F2FS_I(dir)->file_flags & INHERIT_FLMASK);
  if (S_ISDIR(inode->i_mode)) fi->file_flags |= INDEX_FL;
  if (fi->file_flags & PROJ_INHERIT_FL) set_state(inode, FI_PROJ_INHERIT);
  // A regular file or directory made in a compressed directory is compressed too, with the mount's
  // algorithm and cluster size, so that its record carries fields its next read accepts.
  if (f2fs_has_feature(fs, FEAT_COMPRESSION) && (F2FS_I(dir)->file_flags & COMPR_FL) &&
      (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))) {
    fi->compress_algorithm = (u8)fs->opts.compress_algorithm;
    fi->log_cluster_size = (u8)fs->opts.compress_log_size;
    // The size in pages follows from its logarithm: a log_cluster_size of 2 gives 1 << 2 = 4. The
    // two must always be changed together.
    fi->cluster_size = 1u << fi->log_cluster_size;
    fi->file_flags |= COMPR_FL;
    set_state(inode, FI_COMPRESSED_FILE);
    f2fs_note_inode_dirty(inode, false);
  }
  // Decided late on purpose: the test is given the inode, and by now its type, flags and
  // compression state are in place.
  if (f2fs_test_opt(fs, OPT_INLINE_DATA) && f2fs_inline_data_allowed(inode)) set_state(inode, FI_INLINE_DATA);
  f2fs_set_vfs_inode_flags(inode);
  f2fs_stat_update_inode_kinds(inode, false);
  return inode;
}

// The first cold or hot extension (in that order) the file's name matches sets its temperature.
void set_temperature(struct inode *inode, const u8 *name, u32 len) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  // With this mount option the name has no influence and advise stays as it was.
  if (f2fs_test_opt(fs, OPT_DISABLE_EXT_IDENTIFY)) return;
  // The lists live in the super block record and can be edited while mounted, so they are read
  // under sb_lock. Both counts are taken under the same hold to match the entries.
  down_read(&fs->sb_lock);
  const f2fs_disk_super *sr = fs->super_record;
  const u32 cold = sr->extension_count, hot = sr->hot_extension_count;
  // Cold entries come first and hot ones follow directly, so one index covers both. The cap keeps
  // counts read from disk from running past the array.
  const u32 total = cold + hot <= MAX_EXTENSION ? cold + hot : MAX_EXTENSION;
  for (u32 i = 0; i < total; i++) {
    char ext[9];
    memcpy(ext, sr->extension_list[i], 8);
    // An entry of exactly 8 characters fills its slot and has no terminator, so the copy has a
    // ninth byte for one before strlen sees it.
    ext[8] = 0;
    if (!f2fs_extension_matches(name, len, ext, true)) continue;
    // With 3 cold and 2 hot entries, indexes 0 to 2 are cold and 3 to 4 are hot. The loop stops at
    // the first match, so a name matching both lists becomes cold.
    F2FS_I(inode)->advise |= i < cold ? FADVISE_COLD_BIT : FADVISE_HOT_BIT;
    f2fs_note_inode_dirty(inode, true);
    break;
  }
  up_read(&fs->sb_lock);
}

// After a failed add: the inode goes back (its node id through the orphan list when written).
void discard(struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  // Takes cp_rwsem for reading and has no up_read here. f2fs_discard_failed_inode is entered with
  // the semaphore held, and make_tmpfile likewise returns straight after it; do not add a release
  // to one caller alone.
  down_read(&fs->cp_rwsem);
  f2fs_discard_failed_inode(inode);
}

// Adds the dentry's name for the new inode and finishes the creation.
int add_new_inode(struct inode *dir, struct dentry *dentry, struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  down_read(&fs->cp_rwsem);
  int err = f2fs_dir_add_link(dir, (const u8 *)dentry->d_name.name, dentry->d_name.len, inode,
                              (u32)inode->i_ino, inode->i_mode);
  up_read(&fs->cp_rwsem);
  if (err) {
    // The read section above has ended, because discard takes the semaphore again itself.
    discard(inode);
    return err;
  }
  // From here the name refers to the node id, so it is committed and FI_FREE_NID is cleared. If
  // the flag stayed set, eviction would put a number in use back on the free list.
  f2fs_nid_alloc_commit(fs, (u32)inode->i_ino);
  clear_state(inode, FI_FREE_NID);
  // Attaches the inode to the dentry and also unlocks it, ending the lock taken by
  // insert_inode_locked. It comes after the id is settled so that others see only a finished
  // inode.
  d_instantiate_new(dentry, inode);
  sync_if_needed(dir);
  f2fs_balance_free_space(fs, true);
  return 0;
}

// Re-creates "." and ".." of a directory that lost them, pointing ".." at `parent`.
int recover_dots(struct inode *dir, struct inode *parent) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  // Nothing can be written on a read-only mount, so the lookup succeeds as it is and
  // FI_INLINE_DOTS stays set for a later writable one.
  if (sb_rdonly(dir->i_sb)) {
    f2fs_sb_printk(fs, KERN_INFO "skip recovering inline_dots inode (ino:%lu, pino:%u) in readonly mountpoint",
                   dir->i_ino, (u32)parent->i_ino);
    return 0;
  }
  // Called before cp_rwsem is taken, as everywhere here: freeing space can need a checkpoint,
  // which the read hold would block.
  f2fs_balance_free_space(fs, true);
  down_read(&fs->cp_rwsem);
  int err = 0;
  struct page *page;
  // A null entry has two meanings, told apart by `page`: an error pointer is a failed read,
  // anything else is a plain miss. Only a miss may add the entry; treating an error as a miss
  // could create a second ".".
  if (!f2fs_dir_find_entry(dir, (const u8 *)".", 1, &page)) {
    if (IS_ERR(page)) err = (int)PTR_ERR(page);
    else err = f2fs_dir_add_link(dir, (const u8 *)".", 1, nullptr, (u32)dir->i_ino, S_IFDIR);
  } else {
    f2fs_dir_put_page(page);
  }
  if (!err) {
    if (!f2fs_dir_find_entry(dir, (const u8 *)"..", 2, &page)) {
      if (IS_ERR(page)) err = (int)PTR_ERR(page);
      else err = f2fs_dir_add_link(dir, (const u8 *)"..", 2, nullptr, (u32)parent->i_ino, S_IFDIR);
    } else {
      f2fs_dir_put_page(page);
    }
  }
  if (!err) {
    // Cleared only once both entries are known to exist. After a failure the flag stays, and the
    // next lookup tries again; an entry already added is then found and not added twice.
    clear_state(dir, FI_INLINE_DOTS);
    f2fs_note_inode_dirty(dir, false);
  }
  up_read(&fs->cp_rwsem);
  return err;
}

// A checkpoint error wins over lack of space. With `ready` false only the error is tested, which
// is how directory creation uses it.
int check_fs(f2fs_instance *fs, bool ready) {
  if (f2fs_checkpoint_error(fs)) return -EIO;
  return ready ? ready_check(fs) : 0;
}

// A directory that passes on its project id accepts only inodes of the same project. Callers turn
// a mismatch into -EXDEV, which tools such as mv answer by copying.
bool project_differs(struct inode *dir, struct inode *inode) {
  return f2fs_inode_has_state(dir, FI_PROJ_INHERIT) && F2FS_I(dir)->project_id != F2FS_I(inode)->project_id;
}

// A temporary file or a whiteout: an inode on the orphan list with no name.
int make_tmpfile(struct inode *dir, struct dentry *dentry, u16 mode, struct inode **whiteout) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  // `whiteout` selects the variant: null gives a regular temporary file tied to `dentry`;
  // otherwise `dentry` is unused and the caller receives the inode with a reference it must drop.
  int err = check_fs(fs, true);
  if (err) return err;
  struct inode *inode = make_inode(dir, mode);
  if (IS_ERR(inode)) return (int)PTR_ERR(inode);
  if (whiteout) {
    init_special_inode(inode, inode->i_mode, 0);
    inode->i_op = &f2fs_special_inode_ops;
  } else {
    inode->i_op = &f2fs_file_inode_ops;
    inode->i_fop = &f2fs_file_ops;
    inode->i_mapping->aops = &f2fs_data_aops;
  }
  down_read(&fs->cp_rwsem);
  // Room on the orphan list is reserved before anything is written, so the later
  // f2fs_orphan_list_add has no failure to handle. A failure in between must give the reservation
  // back.
  err = f2fs_orphan_reserve(fs);
  if (err) {
    f2fs_discard_failed_inode(inode);
    return err;
  }
  err = f2fs_dir_make_tmpfile(inode, dir);
  if (err) {
    f2fs_orphan_unreserve(fs);
    f2fs_discard_failed_inode(inode);
    return err;
  }
  f2fs_orphan_list_add(inode);
  f2fs_nid_alloc_commit(fs, (u32)inode->i_ino);
  clear_state(inode, FI_FREE_NID);
  if (whiteout) {
    // A whiteout has no dentry for d_tmpfile, so its link is dropped here. ISTATE_LINKABLE marks
    // that an inode without links may still get a name, which plain_rename does next.
    f2fs_drop_link(inode);
    inode->i_state |= ISTATE_LINKABLE;
    *whiteout = inode;
  } else {
    d_tmpfile(dentry, inode);
  }
  up_read(&fs->cp_rwsem);
  unlock_new_inode(inode);
  f2fs_balance_free_space(fs, true);
  return 0;
}

}  // namespace

// ---- extension lists --------------------------------------------------------------------------------------

bool f2fs_extension_matches(const u8 *name, u32 len, const char *ext, bool allow_suffix) {
  // Compares without regard to case. "*" matches every name. Otherwise the name needs at least one
  // character, a dot and the extension: for "mp4" that is 3 + 2 = 5 characters, so ".mp4" does not
  // match.
  const u32 elen = (u32)strlen(ext);
  if (elen == 1 && ext[0] == '*') return true;
  if (len < elen + 2) return false;
  if (!allow_suffix) return name[len - elen - 1] == '.' && !strncasecmp((const char *)name + len - elen, ext, elen);
  // With allow_suffix the extension may follow any dot except a leading one, so "a.mp4.tmp"
  // matches "mp4" at i = 1. The bound i + elen < len keeps the comparison inside the name, which
  // need not be terminated.
  for (u32 i = 1; i + elen < len; i++) {
    if (name[i] == '.' && !strncasecmp((const char *)name + i + 1, ext, elen)) return true;
  }
  return false;
}

// Changes only the record in memory. The array has no gap: cold entries fill [0, cold) and hot
// ones [cold, total), and every path must keep that, since set_temperature tells the kinds apart
// by index alone.
int f2fs_edit_extension_list(f2fs_instance *fs, const char *ext, bool hot, bool set) {
  f2fs_disk_super *sr = fs->super_record;
  u8 (*list)[8] = sr->extension_list;
  const u32 cold = sr->extension_count, hot_count = sr->hot_extension_count, total = cold + hot_count;
  if (set && total >= MAX_EXTENSION) return -EINVAL;
  if (!set && ((!hot && !cold) || (hot && !hot_count))) return -EINVAL;
  // Only the chosen list is searched, so the same extension may stand in both; a duplicate within
  // one list is refused.
  const u32 start = hot ? cold : 0, end = hot ? total : cold;
  for (u32 i = start; i < end; i++) {
    if (strncmp((const char *)list[i], ext, 8)) continue;
    if (set) return -EINVAL;
    // Closes the gap by moving all later entries, hot ones included, down by one. With 3 cold and
    // 2 hot entries, removing index 1 moves 5 - 1 - 1 = 3 entries, and the freed last slot is
    // cleared.
    memmove(list[i], list[i + 1], 8 * (total - i - 1));
    memset(list[total - 1], 0, 8);
    if (hot) sr->hot_extension_count = (u8)(hot_count - 1);
    else sr->extension_count = cold - 1;
    return 0;
  }
  if (!set) return -EINVAL;
  if (hot) {
    strncpy((char *)list[total], ext, 8);
    sr->hot_extension_count = (u8)(hot_count + 1);
  } else {
    // A new cold entry goes at the boundary, so the hot list first moves up one slot. With 3 cold
    // and 2 hot, entries 3 and 4 move to 4 and 5 and the new one takes 3. The areas overlap, hence
    // memmove.
    memmove(list[cold + 1], list[cold], 8 * hot_count);
    memset(list[cold], 0, 8);
    strncpy((char *)list[cold], ext, 8);
    sr->extension_count = cold + 1;
  }
  return 0;
}

// ---- the directory operations ---------------------------------------------------------------------------

struct dentry *f2fs_lookup_name(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  (void)flags;
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  if (dentry->d_name.len > F2FS_NAME_LEN) return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
  f2fs_name_key key;
  int err = f2fs_name_key_from_dentry(dir, dentry, &key);
  // A name that cannot exist here is not a failure: the dentry becomes negative, the same result
  // as a miss in the directory.
  if (err == -ENOENT) return d_splice_alias(nullptr, dentry);
  if (err) return (struct dentry *)ERR_PTR(err);
  struct page *page;
  f2fs_disk_dirent *de = f2fs_dir_lookup(dir, &key, &page);
  f2fs_name_key_release(&key);
  if (!de) {
    if (IS_ERR(page)) return ERR_CAST<struct dentry>(page);
    return d_splice_alias(nullptr, dentry);
  }
  // `de` points into the page, so the number is copied out before the page is released.
  const u32 ino = de->ino;
  f2fs_dir_put_page(page);
  struct inode *inode = f2fs_get_inode(dir->i_sb, ino);
  if (IS_ERR(inode)) return ERR_CAST<struct dentry>(inode);
  // The root has no parent whose lookup would repair it, so it is repaired when something inside
  // it is looked up, with itself as its parent. Other directories are repaired when found, with
  // `dir` as parent.
  if (dir->i_ino == fs->root_ino && f2fs_inode_has_state(dir, FI_INLINE_DOTS)) err = recover_dots(dir, dir);
  if (!err && f2fs_inode_has_state(inode, FI_INLINE_DOTS)) err = recover_dots(inode, dir);
  if (err) {
    iput(inode);
    return (struct dentry *)ERR_PTR(err);
  }
  if (f2fs_inode_encrypted(dir) && (S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode))) {
    f2fs_sb_printk(fs, KERN_WARNING "Inconsistent encryption contexts: %lu/%lu", dir->i_ino, inode->i_ino);
    iput(inode);
    return (struct dentry *)ERR_PTR(-EPERM);
  }
  // Hands over the inode reference. If the directory already has a dentry, that one is returned
  // and must be used in place of the argument.
  return d_splice_alias(inode, dentry);
}

int f2fs_create_file(struct inode *dir, struct dentry *dentry, unsigned short mode, bool excl) {
  (void)excl;
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  int err = check_fs(fs, true);
  if (err) return err;
  struct inode *inode = make_inode(dir, mode);
  if (IS_ERR(inode)) return (int)PTR_ERR(inode);
  // Runs before the name is added, so the temperature is already in the inode when
  // f2fs_dir_add_link handles it.
  set_temperature(inode, (const u8 *)dentry->d_name.name, dentry->d_name.len);
  inode->i_op = &f2fs_file_inode_ops;
  inode->i_fop = &f2fs_file_ops;
  inode->i_mapping->aops = &f2fs_data_aops;
  return add_new_inode(dir, dentry, inode);
}

int f2fs_make_node(struct inode *dir, struct dentry *dentry, unsigned short mode, u32 dev) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  int err = check_fs(fs, true);
  if (err) return err;
  struct inode *inode = make_inode(dir, mode);
  if (IS_ERR(inode)) return (int)PTR_ERR(inode);
  init_special_inode(inode, inode->i_mode, dev);
  inode->i_op = &f2fs_special_inode_ops;
  return add_new_inode(dir, dentry, inode);
}

int f2fs_make_directory(struct inode *dir, struct dentry *dentry, unsigned short mode) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  int err = check_fs(fs, false);
  if (err) return err;
  struct inode *inode = make_inode(dir, (u16)(S_IFDIR | mode));
  if (IS_ERR(inode)) return (int)PTR_ERR(inode);
  inode->i_op = &f2fs_dir_inode_ops;
  inode->i_fop = &f2fs_dir_file_ops;
  inode->i_mapping->aops = &f2fs_data_aops;
  // Memory allocated for directory pages must not call back into the file system to reclaim, since
  // it can happen while cp_rwsem and other locks are held.
  mapping_set_gfp_mask(inode->i_mapping, GFP_NOFS);
  // Set before f2fs_dir_add_link, which is given the inode, and taken back here only on failure.
  // f2fs_link_name and the whiteout step of plain_rename set it the same way.
  set_state(inode, FI_INC_LINK);
  down_read(&fs->cp_rwsem);
  err = f2fs_dir_add_link(dir, (const u8 *)dentry->d_name.name, dentry->d_name.len, inode, (u32)inode->i_ino,
                          inode->i_mode);
  up_read(&fs->cp_rwsem);
  if (err) {
    clear_state(inode, FI_INC_LINK);
    discard(inode);
    return err;
  }
  f2fs_nid_alloc_commit(fs, (u32)inode->i_ino);
  clear_state(inode, FI_FREE_NID);
  d_instantiate_new(dentry, inode);
  sync_if_needed(dir);
  f2fs_balance_free_space(fs, true);
  return 0;
}

int f2fs_create_symlink(struct inode *dir, struct dentry *dentry, const char *target) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  int err = check_fs(fs, true);
  if (err) return err;
  if (f2fs_inode_encrypted(dir)) return -EOPNOTSUPP;
  const u32 len = (u32)strlen(target);
  // The terminating zero is stored too, so the longest target has BLKSIZE - 1 characters. Testing
  // before make_inode means there is nothing to undo.
  if (len + 1 > BLKSIZE) return -ENAMETOOLONG;
  struct inode *inode = make_inode(dir, (u16)(S_IFLNK | 0777));
  if (IS_ERR(inode)) return (int)PTR_ERR(inode);
  inode->i_op = &f2fs_symlink_inode_ops;
  // Following the link reads the target straight from the page, which therefore must have a
  // permanent kernel address.
  inode_nohighmem(inode);
  inode->i_mapping->aops = &f2fs_data_aops;
  down_read(&fs->cp_rwsem);
  err = f2fs_dir_add_link(dir, (const u8 *)dentry->d_name.name, dentry->d_name.len, inode, (u32)inode->i_ino,
                          inode->i_mode);
  up_read(&fs->cp_rwsem);
  if (err) {
    discard(inode);
    return err;
  }
  f2fs_nid_alloc_commit(fs, (u32)inode->i_ino);
  clear_state(inode, FI_FREE_NID);
  // Writing the target comes after the name is added and cp_rwsem is released, because the page
  // write goes through the file system again.
  err = page_symlink(inode, target, (int)len + 1);
  d_instantiate_new(dentry, inode);
  if (err) {
    // The target could not be written: the name goes again and the inode with it.
    clear_nlink(inode);
    f2fs_unlink_name(dir, dentry);
    d_drop(dentry);
  } else {
    // The end offset is inclusive, so byte `len` is the terminating zero: a target of 5 characters
    // is written as offsets 0 to 5. Waiting here gets the target to disk before the call returns.
    filemap_write_and_wait_range(inode->i_mapping, 0, len);
    sync_if_needed(dir);
  }
  f2fs_balance_free_space(fs, true);
  return err;
}

int f2fs_link_name(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry) {
  struct inode *inode = old_dentry->d_inode;
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  int err = check_fs(fs, true);
  if (err) return err;
  if (f2fs_inode_encrypted(dir)) return -EOPNOTSUPP;
  if (project_differs(dir, inode)) return -EXDEV;
  f2fs_balance_free_space(fs, true);
  inode->i_ctime = current_time(inode);
  // The new dentry needs its own reference. d_instantiate takes it over, and the failure path
  // drops it.
  ihold(inode);
  set_state(inode, FI_INC_LINK);
  down_read(&fs->cp_rwsem);
  err = f2fs_dir_add_link(dir, (const u8 *)dentry->d_name.name, dentry->d_name.len, inode, (u32)inode->i_ino,
                          inode->i_mode);
  up_read(&fs->cp_rwsem);
  if (err) {
    clear_state(inode, FI_INC_LINK);
    iput(inode);
    return err;
  }
  d_instantiate(dentry, inode);
  sync_if_needed(dir);
  return 0;
}

int f2fs_unlink_name(struct inode *dir, struct dentry *dentry) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  struct inode *inode = dentry->d_inode;
  if (f2fs_checkpoint_error(fs)) return -EIO;
  struct page *page;
  f2fs_disk_dirent *de = f2fs_dir_find_entry(dir, (const u8 *)dentry->d_name.name, dentry->d_name.len, &page);
  if (!de) return IS_ERR(page) ? (int)PTR_ERR(page) : 0;
  f2fs_balance_free_space(fs, true);
  down_read(&fs->cp_rwsem);
  // Reserved before the entry is touched, because this may be the last link and the inode then
  // goes on the orphan list. If there is no room, the directory is still unchanged.
  int err = f2fs_orphan_reserve(fs);
  if (err) {
    up_read(&fs->cp_rwsem);
    f2fs_dir_put_page(page);
    return err;
  }
  // Takes over `page`, so only the failure path above releases it. Passing the inode makes this
  // drop its link, unlike the call in plain_rename, which passes null.
  f2fs_dir_delete_entry(de, page, dir, inode);
  up_read(&fs->cp_rwsem);
  sync_if_needed(dir);
  return 0;
}

int f2fs_remove_directory(struct inode *dir, struct dentry *dentry) {
  if (!f2fs_dir_is_empty(dentry->d_inode)) return -ENOTEMPTY;
  return f2fs_unlink_name(dir, dentry);
}

int f2fs_make_tmpfile(struct inode *dir, struct dentry *dentry, unsigned short mode) {
  return make_tmpfile(dir, dentry, mode, nullptr);
}

namespace {

// Records which directory holds the inode, or with `lost` marks that the stored parent number is
// not to be relied on; the old number then stays in place. i_sem keeps the change whole for other
// readers.
void set_parent(struct inode *inode, struct inode *dir, bool lost) {
  down_write(&F2FS_I(inode)->i_sem);
  if (lost) F2FS_I(inode)->advise |= FADVISE_LOST_PINO_BIT;
  else F2FS_I(inode)->pino = (u32)dir->i_ino;
  up_write(&F2FS_I(inode)->i_sem);
}

// Works in two phases: everything that can be looked up or made in advance is done first, then the
// names change under cp_rwsem, so a checkpoint sees them together. A non-null old_dir_entry also
// serves as the sign that a directory is being moved.
int plain_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
                 unsigned int flags) {
  f2fs_instance *fs = F2FS_SB(old_dir->i_sb);
  struct inode *old_inode = old_dentry->d_inode, *new_inode = new_dentry->d_inode, *whiteout = nullptr;
  struct page *old_page = nullptr, *old_dir_page = nullptr, *new_page = nullptr;
  f2fs_disk_dirent *old_dir_entry = nullptr, *old_entry, *new_entry;
  int err = check_fs(fs, true);
  if (err) return err;
  if (project_differs(new_dir, old_inode)) return -EXDEV;
  // Adding a name to this same directory could convert it from inline form and move its entries.
  // Doing that first keeps old_entry, found below, pointing at the right place.
  if (old_dir == new_dir && !new_inode) {
    err = f2fs_inline_dir_convert_for_rename(new_dir, new_dentry);
    if (err) return err;
  }
  if (flags & RENAME_WHITEOUT) {
    // Made before any page is held or name changed. make_tmpfile takes and releases cp_rwsem
    // itself, so it cannot run in the section below.
    err = make_tmpfile(old_dir, nullptr, (u16)(S_IFCHR | 0), &whiteout);
    if (err) return err;
  }
  old_entry = f2fs_dir_find_entry(old_dir, (const u8 *)old_dentry->d_name.name, old_dentry->d_name.len, &old_page);
  if (!old_entry) {
    err = IS_ERR(old_page) ? (int)PTR_ERR(old_page) : -ENOENT;
    old_page = nullptr;
    goto out;
  }
  if (S_ISDIR(old_inode->i_mode)) {
    // Finds the ".." entry while failing is still harmless; it is rewritten near the end. A
    // directory without one is damaged, hence -EIO.
    old_dir_entry = f2fs_dir_parent_entry(old_inode, &old_dir_page);
    if (!old_dir_entry) {
      err = IS_ERR(old_dir_page) ? (int)PTR_ERR(old_dir_page) : -EIO;
      old_dir_page = nullptr;
      goto out_old;
    }
  }
  if (new_inode) {
    if (old_dir_entry && !f2fs_dir_is_empty(new_inode)) {
      err = -ENOTEMPTY;
      goto out_dir;
    }
    new_entry = f2fs_dir_find_entry(new_dir, (const u8 *)new_dentry->d_name.name, new_dentry->d_name.len,
                                    &new_page);
    if (!new_entry) {
      err = IS_ERR(new_page) ? (int)PTR_ERR(new_page) : -ENOENT;
      goto out_dir;
    }
    f2fs_balance_free_space(fs, true);
    down_read(&fs->cp_rwsem);
    err = f2fs_orphan_reserve(fs);
    if (err) {
      f2fs_dir_put_page(new_page);
      goto out_unlock;
    }
    // The existing entry is redirected to the moved inode in place, so the target name never
    // disappears. The call takes over new_page.
    f2fs_dir_set_link(new_dir, new_entry, new_page, old_inode);
    new_inode->i_ctime = current_time(new_inode);
    down_write(&F2FS_I(new_inode)->i_sem);
    // A replaced directory is empty and has two links, its name and its own ".", so both go: 2 - 2
    // = 0. A replaced file loses one; with 3 links it keeps 2, and the orphan reservation is
    // returned.
    if (old_dir_entry) f2fs_drop_link(new_inode);
    f2fs_drop_link(new_inode);
    up_write(&F2FS_I(new_inode)->i_sem);
    if (!new_inode->i_nlink) f2fs_orphan_list_add(new_inode);
    else f2fs_orphan_unreserve(fs);
  } else {
    f2fs_balance_free_space(fs, true);
    down_read(&fs->cp_rwsem);
    err = f2fs_dir_add_link(new_dir, (const u8 *)new_dentry->d_name.name, new_dentry->d_name.len, old_inode,
                            (u32)old_inode->i_ino, old_inode->i_mode);
    if (err) goto out_unlock;
    if (old_dir_entry) {
      inc_nlink(new_dir);
      f2fs_note_inode_dirty(new_dir, true);
    }
  }
  // Only a moved directory without a whiteout gets the new parent number; in every other case the
  // number is marked as lost.
  set_parent(old_inode, new_dir, !old_dir_entry || whiteout);
  old_inode->i_ctime = current_time(old_inode);
  f2fs_note_inode_dirty(old_inode, false);
  // The old entry goes without dropping a link: the inode keeps the one it has under its new name.
  f2fs_dir_delete_entry(old_entry, old_page, old_dir, nullptr);
  // The page was consumed by the delete; clearing the pointer keeps the failure path below from
  // releasing it twice.
  old_page = nullptr;
  if (whiteout) {
    set_state(whiteout, FI_INC_LINK);
    err = f2fs_dir_add_link(old_dir, (const u8 *)old_dentry->d_name.name, old_dentry->d_name.len, whiteout,
                            (u32)whiteout->i_ino, whiteout->i_mode);
    if (err) goto out_unlock;
    // The whiteout has a name now, so it is an ordinary inode again, and the reference from
    // make_tmpfile is dropped. Clearing the pointer marks it as done.
    whiteout->i_state &= ~ISTATE_LINKABLE;
    iput(whiteout);
    whiteout = nullptr;
  }
  if (old_dir_entry) {
    // A directory moved to another parent names it in its ".." entry, a whiteout left behind or not:
    // an entry still naming the old parent would disagree with both parents' link counts.
    if (old_dir != new_dir) f2fs_dir_set_link(old_inode, old_dir_entry, old_dir_page, new_dir);
    else f2fs_dir_put_page(old_dir_page);
    old_dir_page = nullptr;
    // Balances inc_nlink above. Moving from A to a new name in B gives B + 1 and A - 1; within one
    // directory the two cancel. If a directory was replaced, the target parent's count stays and
    // only old_dir loses one.
    f2fs_drop_link(old_dir);
  }
  // Only strict mode notes the directories involved; the moved inode itself is added just when it
  // is a directory.
  if (fs->opts.fsync_mode == FSYNC_MODE_STRICT) {
    f2fs_ino_list_add(fs, (u32)new_dir->i_ino, TRANS_DIR_INO);
    if (S_ISDIR(old_inode->i_mode)) f2fs_ino_list_add(fs, (u32)old_inode->i_ino, TRANS_DIR_INO);
  }
  up_read(&fs->cp_rwsem);
  if (dir_is_sync(old_dir) || dir_is_sync(new_dir)) f2fs_sync_instance(old_dir->i_sb, 1);
  f2fs_note_event_time(fs, f2fs_event::request);
  return 0;
// The labels undo in reverse order of acquisition and fall through. out_unlock is for jumps made
// with cp_rwsem held; jumping there without it would release a lock not taken.
out_unlock:
  up_read(&fs->cp_rwsem);
out_dir:
  if (old_dir_page) f2fs_dir_put_page(old_dir_page);
out_old:
  if (old_page) f2fs_dir_put_page(old_page);
out:
  if (whiteout) iput(whiteout);
  return err;
}

// Rewrites both entries in place, so no entry is added or deleted. Every check and lookup that can
// fail comes before cp_rwsem is taken; after that nothing returns an error.
int exchange_names(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                   struct dentry *new_dentry) {
  f2fs_instance *fs = F2FS_SB(old_dir->i_sb);
  struct inode *old_inode = old_dentry->d_inode, *new_inode = new_dentry->d_inode;
  struct page *old_page, *new_page, *old_dir_page = nullptr, *new_dir_page = nullptr;
  f2fs_disk_dirent *old_dir_entry = nullptr, *new_dir_entry = nullptr;
  int err = check_fs(fs, true);
  if (err) return err;
  if (project_differs(new_dir, old_inode) || project_differs(old_dir, new_inode)) return -EXDEV;
  f2fs_disk_dirent *old_entry =
      f2fs_dir_find_entry(old_dir, (const u8 *)old_dentry->d_name.name, old_dentry->d_name.len, &old_page);
  if (!old_entry) return IS_ERR(old_page) ? (int)PTR_ERR(old_page) : -ENOENT;
  f2fs_disk_dirent *new_entry =
      f2fs_dir_find_entry(new_dir, (const u8 *)new_dentry->d_name.name, new_dentry->d_name.len, &new_page);
  if (!new_entry) {
    err = IS_ERR(new_page) ? (int)PTR_ERR(new_page) : -ENOENT;
    goto out_old;
  }
  // Within one directory neither ".." nor a link count changes, so both dir entries stay null and
  // all the steps that depend on them are skipped.
  if (old_dir != new_dir) {
    if (S_ISDIR(old_inode->i_mode)) {
      old_dir_entry = f2fs_dir_parent_entry(old_inode, &old_dir_page);
      if (!old_dir_entry) {
        err = IS_ERR(old_dir_page) ? (int)PTR_ERR(old_dir_page) : -EIO;
        old_dir_page = nullptr;
        goto out_new;
      }
    }
    if (S_ISDIR(new_inode->i_mode)) {
      new_dir_entry = f2fs_dir_parent_entry(new_inode, &new_dir_page);
      if (!new_dir_entry) {
        err = IS_ERR(new_dir_page) ? (int)PTR_ERR(new_dir_page) : -EIO;
        new_dir_page = nullptr;
        goto out_old_dir;
      }
    }
  }
  // When exactly one of the two is a directory, the directory receiving it gains a link.
  if ((old_dir_entry != nullptr) != (new_dir_entry != nullptr)) {
    struct inode *gains = old_dir_entry ? new_dir : old_dir;
    // One more link would wrap the 32-bit count to 0, so the exchange is refused while both names
    // are still untouched.
    if (gains->i_nlink == 0xFFFFFFFFu) {
      err = -EMLINK;
      goto out_new_dir;
    }
  }
  f2fs_balance_free_space(fs, true);
  down_read(&fs->cp_rwsem);
  if (old_dir_entry) f2fs_dir_set_link(old_inode, old_dir_entry, old_dir_page, new_dir);
  if (new_dir_entry) f2fs_dir_set_link(new_inode, new_dir_entry, new_dir_page, old_dir);
  // Each f2fs_dir_set_link takes over the page it is given, so after these calls the success path
  // has no pages to release.
  f2fs_dir_set_link(old_dir, old_entry, old_page, new_inode);
  // The parent number is updated for a directory and marked as lost for any other type.
  set_parent(new_inode, old_dir, !S_ISDIR(new_inode->i_mode));
  new_inode->i_ctime = current_time(new_inode);
  f2fs_note_inode_dirty(new_inode, false);
  f2fs_dir_set_link(new_dir, new_entry, new_page, old_inode);
  set_parent(old_inode, new_dir, !S_ISDIR(old_inode->i_mode));
  old_inode->i_ctime = current_time(old_inode);
  f2fs_note_inode_dirty(old_inode, false);
  // A file exchanged with a subdirectory moves one link between the parents: old_dir goes from 5
  // to 4 and new_dir from 2 to 3. If both or neither are directories, the counts stay.
  if (old_dir_entry && !new_dir_entry) {
    f2fs_drop_link(old_dir);
    inc_nlink(new_dir);
    f2fs_note_inode_dirty(new_dir, true);
  } else if (new_dir_entry && !old_dir_entry) {
    f2fs_drop_link(new_dir);
    inc_nlink(old_dir);
    f2fs_note_inode_dirty(old_dir, true);
  }
  if (fs->opts.fsync_mode == FSYNC_MODE_STRICT) {
    f2fs_ino_list_add(fs, (u32)old_dir->i_ino, TRANS_DIR_INO);
    f2fs_ino_list_add(fs, (u32)new_dir->i_ino, TRANS_DIR_INO);
  }
  up_read(&fs->cp_rwsem);
  if (dir_is_sync(old_dir) || dir_is_sync(new_dir)) f2fs_sync_instance(old_dir->i_sb, 1);
  f2fs_note_event_time(fs, f2fs_event::request);
  return 0;
out_new_dir:
  if (new_dir_page) f2fs_dir_put_page(new_dir_page);
out_old_dir:
  if (old_dir_page) f2fs_dir_put_page(old_dir_page);
out_new:
  f2fs_dir_put_page(new_page);
out_old:
  f2fs_dir_put_page(old_page);
  return err;
}

}  // namespace

int f2fs_rename_name(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                     struct dentry *new_dentry, unsigned int flags) {
  // Unknown flags are refused first, so a caller is never told that a request was met when it was
  // ignored. RENAME_NOREPLACE is accepted but changes nothing below.
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
  if (f2fs_inode_encrypted(old_dir) || f2fs_inode_encrypted(new_dir)) return -EOPNOTSUPP;
  if (flags & RENAME_EXCHANGE) return exchange_names(old_dir, old_dentry, new_dir, new_dentry);
  return plain_rename(old_dir, old_dentry, new_dir, new_dentry, flags);
}

// ---- export ---------------------------------------------------------------------------------------------

namespace {

struct inode *export_get_inode(struct super_block *sb, u64 ino, u32 generation) {
  f2fs_instance *fs = F2FS_SB(sb);
  // The number comes from a file handle kept by a client and can be anything. Values below the
  // root inode or past the node table are refused as stale before any node is read.
  if (ino < fs->root_ino || ino >= fs->nm->nid_limit) return (struct inode *)ERR_PTR(-ESTALE);
  struct inode *inode = f2fs_get_inode(sb, (unsigned long)ino);
  if (IS_ERR(inode)) return inode;
  // Node ids are reused, so the generation tells the old file from a new one: a handle with 7
  // against an inode with 9 is stale. A generation of 0 skips the test. The reference is dropped
  // on a mismatch.
  if (generation && inode->i_generation != generation) {
    iput(inode);
    return (struct inode *)ERR_PTR(-ESTALE);
  }
  return inode;
}

struct dentry *fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type) {
  return generic_fh_to_dentry(sb, fid, fh_len, fh_type, export_get_inode);
}

struct dentry *fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type) {
  return generic_fh_to_parent(sb, fid, fh_len, fh_type, export_get_inode);
}

// Finds the parent from the ".." entry on disk, which is why renames must keep that entry right.
// Number 0 means not found, and `page` then tells a read error from a missing entry.
struct dentry *export_get_parent(struct dentry *child) {
  struct page *page;
  const u32 ino = f2fs_dir_inode_by_name(child->d_inode, (const u8 *)"..", 2, &page);
  if (!ino) {
    if (IS_ERR(page)) return ERR_CAST<struct dentry>(page);
    return (struct dentry *)ERR_PTR(-ENOENT);
  }
  // Needs no check of its own: d_obtain_alias passes an error pointer through and otherwise takes
  // over the inode reference.
  return d_obtain_alias(f2fs_get_inode(child->d_inode->i_sb, ino));
}

}  // namespace

const struct export_ops f2fs_export_ops = {
    .fh_to_dentry = fh_to_dentry,
    .fh_to_parent = fh_to_parent,
    .get_parent = export_get_parent,
};
