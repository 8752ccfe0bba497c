// The small shared routines of the overlay: the mount's state, the flags
// of a dentry's stack, the real paths, dentries and inodes behind an
// overlay object, where its data are, and the copy-up coordination.
#include "ovl.h"
#include "attrs.h"

#include "nolvo/bug.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_perm.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/mount.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"

// Mount state.
int ovl_upper_write_begin(struct dentry *dentry) {
  // Layer 0 is the upper layer. A result of 0 must be paired with ovl_upper_write_end, and after
  // an error there is nothing to end.
  return mnt_want_write(OVL_FS(dentry->d_sb)->layer_table[0].clone_mnt);
}

void ovl_upper_write_end(struct dentry *dentry) { mnt_drop_write(OVL_FS(dentry->d_sb)->layer_table[0].clone_mnt); }

struct dentry *ovl_work_dir_of(struct super_block *sb) { return OVL_FS(sb)->work_dir; }
struct dentry *ovl_index_dir_of(struct super_block *sb) { return OVL_FS(sb)->index_dir; }

// Returns the credentials that were in force, which the caller has to put back when done.
const struct cred *ovl_creds_begin(struct super_block *sb) { return override_creds(OVL_FS(sb)->mounter_creds); }

bool ovl_index_all_files(struct super_block *sb) {
  struct ovl_fs_state *ofs = OVL_FS(sb);
  // Both options are needed, since nfs_export without index does not index every file.
  return ofs->opts.nfs_export && ofs->opts.index;
}

bool ovl_verify_lower_origin(struct super_block *sb) { return ovl_index_all_files(sb); }

bool ovl_redirect_enabled(struct super_block *sb) {
  struct ovl_fs_state *ofs = OVL_FS(sb);
  // The second flag can change while mounted: ovl_mark_impure passes its address to the attribute
  // call. The answer is therefore worked out anew on each call.
  return ofs->opts.redirect_dir && !ofs->xattr_unsupported;
}

// The flags of a dentry's stack.
void ovl_stack_set_flag(unsigned long bit, struct dentry *dentry) {
  // A dentry without a stack is passed over silently, and ovl_stack_test_flag then answers false
  // for it.
  if (OVL_E(dentry)) OVL_E(dentry)->flags |= bit;
}

void ovl_stack_clear_flag(unsigned long bit, struct dentry *dentry) {
  if (OVL_E(dentry)) OVL_E(dentry)->flags &= ~bit;
}

bool ovl_stack_test_flag(unsigned long bit, const struct dentry *dentry) {
  return OVL_E(dentry) && (OVL_E(dentry)->flags & bit);
}

bool ovl_dentry_is_opaque(const struct dentry *dentry) { return ovl_stack_test_flag(OVL_E_OPAQUE, dentry); }
void ovl_dentry_mark_opaque(struct dentry *dentry) { ovl_stack_set_flag(OVL_E_OPAQUE, dentry); }
// The opaque flag has two meanings: on a dentry with an inode it marks an opaque object, on a
// negative one a whiteout.
bool ovl_dentry_is_whiteout(const struct dentry *dentry) { return !d_inode(dentry) && ovl_dentry_is_opaque(dentry); }
bool ovl_dentry_has_upper_alias(const struct dentry *dentry) { return ovl_stack_test_flag(OVL_E_UPPER_ALIAS, dentry); }
void ovl_dentry_mark_upper_alias(struct dentry *dentry) { ovl_stack_set_flag(OVL_E_UPPER_ALIAS, dentry); }

// Real dentries.
bool ovl_dentry_is_remote(const struct dentry *real) {
  return real->d_flags & (DF_OP_REVALIDATE | DF_OP_WEAK_REVALIDATE);
}

bool ovl_dentry_is_weird(const struct dentry *real) {
  return real->d_flags & (DF_NEED_AUTOMOUNT | DF_MANAGE_TRANSIT | DF_OP_HASH | DF_OP_COMPARE);
}

bool ovl_is_whiteout_entry(const struct dentry *real) {
  const struct inode *inode = d_inode(real);
  // On a real layer a whiteout is a character device with device number 0.
  return inode && S_ISCHR(inode->i_mode) && inode->i_rdev == 0;
}

// Paths.
void ovl_upper_path(struct dentry *dentry, struct path *path) {
  // Without an upper dentry both members become null, so callers can test either one. No reference
  // is taken on the path.
  struct dentry *upper = ovl_upper_dentry_of(dentry);
  path->mnt = upper ? OVL_FS(dentry->d_sb)->layer_table[0].clone_mnt : nullptr;
  path->dentry = upper;
}

// The lowest entry of the stack holds the data. With three lower entries that is lower[2], while
// ovl_lower_dentry_of gives lower[0]; with one entry the two agree.
void ovl_lower_data_path(struct dentry *dentry, struct path *path) {
  struct ovl_dentry_stack *oe = OVL_E(dentry);
  if (oe && oe->lower_count) {
    path->mnt = oe->lower[oe->lower_count - 1].layer->clone_mnt;
    path->dentry = oe->lower[oe->lower_count - 1].dentry;
  } else {
    path->mnt = nullptr;
    path->dentry = nullptr;
  }
}

// A purely lower object with one layer gives 0, and with two or more OVL_PATH_MERGED. An upper
// directory over a lower one gives OVL_PATH_IN_UPPER with OVL_PATH_MERGED, and OVL_PATH_HAS_ORIGIN
// as well if its inode number is kept constant.
int ovl_path_kind(struct dentry *dentry) {
  struct ovl_dentry_stack *oe = OVL_E(dentry);
  unsigned int lower = oe ? oe->lower_count : 0;
  int kind = 0;
  if (ovl_upper_dentry_of(dentry)) {
    kind = OVL_PATH_IN_UPPER;
    if (lower) {
      struct inode *inode = d_inode(dentry);
      if (inode && (OVL_I(inode)->flags & OVL_I_CONST_INO)) kind |= OVL_PATH_HAS_ORIGIN;
      // A regular file counts as merged while its upper part still lacks the data, because reading
      // it then needs the lower layer too.
      if (d_is_dir(dentry) || (inode && !ovl_inode_has_upper_data(inode))) kind |= OVL_PATH_MERGED;
    }
  } else if (lower > 1) {
    kind = OVL_PATH_MERGED;
  }
  return kind;
}

// Dentries.
struct dentry *ovl_lower_dentry_of(struct dentry *dentry) {
  struct ovl_dentry_stack *oe = OVL_E(dentry);
  return oe && oe->lower_count ? oe->lower[0].dentry : nullptr;
}

struct ovl_layer_desc *ovl_lower_layer_of(struct dentry *dentry) {
  struct ovl_dentry_stack *oe = OVL_E(dentry);
  return oe && oe->lower_count ? oe->lower[0].layer : nullptr;
}

struct dentry *ovl_lower_data_dentry_of(struct dentry *dentry) {
  struct ovl_dentry_stack *oe = OVL_E(dentry);
  return oe && oe->lower_count ? oe->lower[oe->lower_count - 1].dentry : nullptr;
}

struct dentry *ovl_real_dentry_of(struct dentry *dentry) {
  struct dentry *upper = ovl_upper_dentry_of(dentry);
  // The upper object hides the lower one. The result is null when the dentry has neither.
  return upper ? upper : ovl_lower_dentry_of(dentry);
}

// Inodes.
struct dentry *ovl_inode_upper_dentry_of(struct inode *inode) { return READ_ONCE(OVL_I(inode)->upper_dentry); }
struct inode *ovl_lower_inode_of(struct inode *inode) { return OVL_I(inode)->lower_inode; }

struct ovl_readdir_cache *ovl_readdir_cache_of(struct inode *inode) { return OVL_I(inode)->readdir_cache; }
void ovl_set_readdir_cache(struct inode *inode, struct ovl_readdir_cache *cache) { OVL_I(inode)->readdir_cache = cache; }

const char *ovl_redirect_of(struct dentry *dentry) { return OVL_I(d_inode(dentry))->redirect; }

// Takes over `redirect`, which must come from the slab since the next call frees it. The old
// string is gone on return, so no pointer from ovl_redirect_of may be kept across this call.
void ovl_set_redirect_str(struct dentry *dentry, char *redirect) {
  struct ovl_inode *oi = OVL_I(d_inode(dentry));
  kfree(oi->redirect);
  oi->redirect = redirect;
}

u64 ovl_dir_version_of(struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  // The directory's lock keeps the version still while it is compared. A caller without it gets a
  // warning but still the value; ovl_inode_version_of is the form that makes no such demand.
  WARN_ON(!rwsem_is_locked(&inode->i_rwsem));
  return OVL_I(inode)->version;
}

u64 ovl_inode_version_of(struct inode *inode) { return OVL_I(inode)->version; }

// The inode flag remembers that the attribute is set, so later calls return at once. It is raised
// only after success, so a failed attempt is repeated by the next call.
int ovl_mark_impure(struct dentry *dentry, struct dentry *upper) {
  struct ovl_inode *oi = OVL_I(d_inode(dentry));
  if (oi->flags & OVL_I_IMPURE) return 0;
  int err = ovl_set_attr_checked(&OVL_FS(dentry->d_sb)->xattr_unsupported, upper, ovl_xattr::impure, "y", 1, 0);
  if (!err) oi->flags |= OVL_I_IMPURE;
  return err;
}

// Opens a real object for reading or writing with the caller's
// credentials, checked like an open, without access-time updates where
// the caller may ask for that.
struct file *ovl_open_real_path(const struct path *path, unsigned int flags) {
  // Only the access mode and O_LARGEFILE may be passed, and read-write is refused, because the
  // check below asks for either read or write.
  if (WARN_ON(flags & ~(O_ACCMODE | O_LARGEFILE)) || WARN_ON((flags & O_ACCMODE) == O_RDWR))
    return (struct file *)ERR_PTR(-EINVAL);
  struct inode *inode = d_inode(path->dentry);
  int err = inode_permission(inode, AM_OPEN | ((flags & O_ACCMODE) == O_WRONLY ? AM_WRITE : AM_READ));
  if (err) return (struct file *)ERR_PTR(err);
  // O_NOATIME is allowed only to the owner or a capable caller; for others the open goes on
  // without it.
  if (inode_owner_or_capable(inode)) flags |= O_NOATIME;
  return dentry_open(path, flags, current_cred());
}

// Where the data are.
bool ovl_inode_has_upper_data(struct inode *inode) {
  // Without a lower inode the data can be nowhere but in the upper layer, and only regular files
  // can be copied up without their data. The flag matters just for what remains.
  if (!S_ISREG(inode->i_mode) || !OVL_I(inode)->lower_inode) return true;
  return READ_ONCE(OVL_I(inode)->flags) & OVL_I_UPPERDATA;
}

void ovl_inode_mark_upper_data(struct inode *inode) { OVL_I(inode)->flags |= OVL_I_UPPERDATA; }

namespace {

// Adding one turns the access modes into bits: O_RDONLY 0 becomes 1, O_WRONLY 1 becomes 2 and
// O_RDWR 2 becomes 3, so bit 2 means writing. Truncation changes the data even when opened for
// reading.
bool open_wants_data(unsigned int flags) { return ((flags + 1) & 2) != 0 || (flags & O_TRUNC); }

}  // namespace

bool ovl_data_copy_up_needed(struct dentry *dentry, unsigned int flags) {
  return flags && open_wants_data(flags) && !ovl_inode_has_upper_data(d_inode(dentry));
}

// For callers holding the inode's lock. It reads the flag directly, without the exemptions of
// ovl_inode_has_upper_data.
bool ovl_data_copy_up_needed_locked(struct dentry *dentry, unsigned int flags) {
  return flags && open_wants_data(flags) && !(OVL_I(d_inode(dentry))->flags & OVL_I_UPPERDATA);
}

// Copy-up coordination.
bool ovl_copied_up_locked(struct dentry *dentry, unsigned int flags) {
  // Three things must hold: the inode has an upper, this name is linked there, and the data are
  // present if `flags` need them. A second hard link can fail the second while passing the first.
  if (!ovl_inode_upper_dentry_of(d_inode(dentry))) return false;
  // A disconnected entry (decoded from a handle) has no name to link up.
  if (!ovl_dentry_has_upper_alias(dentry) && !(dentry->d_flags & DF_DISCONNECTED)) return false;
  return !ovl_data_copy_up_needed_locked(dentry, flags);
}

// Returns 0 with the lock held, and ovl_copy_up_finish must follow. On 1 (another task has
// finished the work) or a negative error the lock is not held.
int ovl_copy_up_begin(struct dentry *dentry, unsigned int flags) {
  int err = mutex_lock_interruptible(&OVL_I(d_inode(dentry))->lock);
  if (err) return err;
  if (ovl_copied_up_locked(dentry, flags)) {
    mutex_unlock(&OVL_I(d_inode(dentry))->lock);
    return 1;
  }
  return 0;
}

void ovl_copy_up_finish(struct dentry *dentry) { mutex_unlock(&OVL_I(d_inode(dentry))->lock); }

bool ovl_index_needed(struct dentry *dentry) {
  struct dentry *lower = ovl_lower_dentry_of(dentry);
  if (!lower || !OVL_FS(dentry->d_sb)->index_dir) return false;
  if (ovl_index_all_files(dentry->d_sb)) return true;
  // Without indexing of all files, just a lower file with several links needs an index entry, so
  // that its names stay one file after copy-up.
  return !d_is_dir(lower) && d_inode(lower)->i_nlink > 1;
}

bool ovl_dentry_is_metacopy(struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  if (!inode || !S_ISREG(inode->i_mode)) return false;
  struct ovl_dentry_stack *oe = OVL_E(dentry);
  if (ovl_upper_dentry_of(dentry)) return !ovl_inode_has_upper_data(inode);
  // With no upper, more than one lower entry for a regular file means that the top one has only
  // metadata and the last one the data.
  return oe && oe->lower_count > 1;
}
