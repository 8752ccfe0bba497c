// The overlay filesystem's shared records: the state of a mount with its
// layers, the stack of real dentries behind each overlay dentry, and the
// overlay inode wrapping the real inodes.
#pragma once

#include "params.h"
#include "nolvo/fs.h"
#include "nolvo/mutex.h"
#include "nolvo/dcache.h"
#include "nolvo/errseq.h"
#include "nolvo/path.h"
#include "nolvo/rcupdate.h"
#include "nolvo/types.h"

struct cred;
struct mount;
struct dentry;

struct ovl_layer_fs {
  struct super_block *fs_super;
  dev_t anon_dev;       // the device number files of this filesystem report
  bool uuid_unusable;
  bool used_by_lower;
};

struct ovl_layer_desc {
  struct mount *clone_mnt;  // private clone; lower clones are read-only
  struct inode *root_trap;  // trap inode of the layer's root directory
  struct ovl_layer_fs *layer_fs;
  int index;                // 0 upper, then the lower layers from top to bottom
  int fs_index;
};

struct ovl_fs_state {
  u32 layer_count;
  u32 fs_count;
  struct ovl_layer_desc *layer_table;
  struct ovl_layer_fs *layer_fs;
  struct path upper;             // the "upperdir=" directory (mnt null when none)
  struct path work_base;         // the "workdir=" directory
  struct dentry *work_dir;       // "work" under the work base (the index with the index on); null: read-only mount
  struct dentry *index_dir;      // "index" under the work base, or null
  struct dentry *shared_whiteout;  // a whiteout in "work" that new whiteouts link to (work locked)
  bool whiteout_sharing;         // whiteouts are links of `shared_whiteout`; cleared when a link fails
  long name_max;
  struct ovl_mount_opts opts;
  struct cred *mounter_creds;
  bool upper_tmpfile_ok;
  bool xattr_unsupported;
  bool holds_upper_inuse;
  bool holds_work_inuse;
  int xino_bits;
  int stack_depth;               // the deepest stack of overlays among the layers (the mount itself is one deeper)
  errseq_t upper_errseq;         // the upper filesystem's write-back errors seen at a volatile mount
  atomic_long_t next_ino;
  struct inode *work_base_trap;   // trap inodes of the work base, "work" and "index"
  struct inode *work_dir_trap;
  struct inode *index_dir_trap;
};

static inline struct ovl_fs_state *OVL_FS(struct super_block *sb) { return (struct ovl_fs_state *)sb->s_fs_private; }
static inline bool ovl_has_upper(const struct ovl_fs_state *ofs) { return ofs->upper.mnt != nullptr; }

struct ovl_lower_ref {
  struct ovl_layer_desc *layer;
  struct dentry *dentry;  // reference held
};

enum : unsigned long { OVL_E_UPPER_ALIAS = 0x1, OVL_E_OPAQUE = 0x2, OVL_E_CONNECTED = 0x4 };

// The private record of every overlay dentry.
struct ovl_dentry_stack {
  unsigned long flags;
  unsigned int lower_count;
  struct rcu_entry rcu;  // the block is freed after a grace period when its dentry goes
  struct ovl_lower_ref lower[];
};

struct ovl_dentry_stack *ovl_stack_alloc(unsigned int count);
void ovl_stack_free(struct ovl_dentry_stack *oe);
// At dentry release: the lower references go now, the block after a grace
// period (walkers in RCU mode may still read it).
void ovl_stack_release(struct ovl_dentry_stack *oe);
static inline struct ovl_dentry_stack *OVL_E(const struct dentry *d) { return (struct ovl_dentry_stack *)d->d_fsdata; }

enum : unsigned long {
  OVL_I_IMPURE = 0x1,
  OVL_I_WHITEOUTS = 0x2,
  OVL_I_INDEX = 0x4,
  OVL_I_UPPERDATA = 0x8,
  OVL_I_CONST_INO = 0x10,
};

struct ovl_readdir_cache;
struct ovl_readdir_entry;

struct ovl_inode {
  struct mutex lock;  // serialises copy-ups of this entry
  char *redirect;
  u64 version;        // bumped by every change of a directory's names
  union {
    struct ovl_readdir_cache *readdir_cache;  // directories
    struct inode *lower_data_inode;           // regular files: the data below a metadata-only copy (referenced)
  };
  unsigned long flags;
  struct inode vfs_inode;
  struct dentry *upper_dentry;  // reference held; set once
  struct inode *lower_inode;    // reference held
};

static inline struct ovl_inode *OVL_I(struct inode *inode) { return container_of(inode, struct ovl_inode, vfs_inode); }

// The real objects behind an overlay dentry.
struct dentry *ovl_upper_dentry_of(struct dentry *dentry);
struct inode *ovl_upper_inode_of(struct inode *inode);
struct inode *ovl_real_inode_of(struct inode *inode);
// A regular file's lower inode that holds its data: the one below a
// metadata-only copy, else the first lower one; null for other types.
struct inode *ovl_lower_data_inode_of(struct inode *inode);
// The topmost real path (upper, else first lower) and the dentry's path
// kind (ovl_path_kind), or -ENOENT without any.
int ovl_real_path(struct dentry *dentry, struct path *path);
// The first lower path, if any (mnt null otherwise).
void ovl_lower_path(struct dentry *dentry, struct path *path);


// Shared routines (util.cpp).
// Write access on the upper layer's clone mount.
int ovl_upper_write_begin(struct dentry *dentry);
void ovl_upper_write_end(struct dentry *dentry);
struct dentry *ovl_work_dir_of(struct super_block *sb);
struct dentry *ovl_index_dir_of(struct super_block *sb);
// Switches to the mounter's credentials; the previous ones are restored with revert_creds.
const struct cred *ovl_creds_begin(struct super_block *sb);
// Both: nfs_export and index are on.
bool ovl_index_all_files(struct super_block *sb);
bool ovl_verify_lower_origin(struct super_block *sb);
// redirect_dir on, and the upper filesystem stores the overlay's attributes.
bool ovl_redirect_enabled(struct super_block *sb);
void ovl_stack_set_flag(unsigned long bit, struct dentry *dentry);
void ovl_stack_clear_flag(unsigned long bit, struct dentry *dentry);
bool ovl_stack_test_flag(unsigned long bit, const struct dentry *dentry);
bool ovl_dentry_is_opaque(const struct dentry *dentry);
void ovl_dentry_mark_opaque(struct dentry *dentry);
// A negative overlay dentry that an upper whiteout makes negative.
bool ovl_dentry_is_whiteout(const struct dentry *dentry);
bool ovl_dentry_has_upper_alias(const struct dentry *dentry);
void ovl_dentry_mark_upper_alias(struct dentry *dentry);
// A real dentry that needs revalidation.
bool ovl_dentry_is_remote(const struct dentry *real);
// A real dentry whose names or crossing the overlay cannot handle: an
// automount point, a managed transit, own hashing or comparison.
bool ovl_dentry_is_weird(const struct dentry *real);
// A real whiteout: a character device 0/0.
bool ovl_is_whiteout_entry(const struct dentry *real);
// (upper clone, upper dentry); (last lower's clone, last lower dentry),
// where a file's data are; both empty when absent.
void ovl_upper_path(struct dentry *dentry, struct path *path);
void ovl_lower_data_path(struct dentry *dentry, struct path *path);
// The path kind of an overlay dentry: bits of the values below.
enum : int { OVL_PATH_IN_UPPER = 1, OVL_PATH_MERGED = 2, OVL_PATH_HAS_ORIGIN = 4 };
int ovl_path_kind(struct dentry *dentry);
struct dentry *ovl_lower_dentry_of(struct dentry *dentry);
struct ovl_layer_desc *ovl_lower_layer_of(struct dentry *dentry);
struct dentry *ovl_lower_data_dentry_of(struct dentry *dentry);
// The upper dentry, else the first lower one.
struct dentry *ovl_real_dentry_of(struct dentry *dentry);
struct dentry *ovl_inode_upper_dentry_of(struct inode *inode);
struct inode *ovl_lower_inode_of(struct inode *inode);
struct ovl_readdir_cache *ovl_readdir_cache_of(struct inode *inode);
void ovl_set_readdir_cache(struct inode *inode, struct ovl_readdir_cache *cache);
const char *ovl_redirect_of(struct dentry *dentry);
// Replaces the inode's redirect (the old text is freed).
void ovl_set_redirect_str(struct dentry *dentry, char *redirect);
// A directory's version (its inode locked).
u64 ovl_dir_version_of(struct dentry *dentry);
u64 ovl_inode_version_of(struct inode *inode);
// True unless a regular file with a lower inode lacks its data in upper.
bool ovl_inode_has_upper_data(struct inode *inode);
void ovl_inode_mark_upper_data(struct inode *inode);
// Open flags that write or truncate, on a file whose data are not in upper
// (the locked form tests only the inode's upper-data flag).
bool ovl_data_copy_up_needed(struct dentry *dentry, unsigned int flags);
bool ovl_data_copy_up_needed_locked(struct dentry *dentry, unsigned int flags);
// In upper as an upper alias (or disconnected), with no data copy-up needed.
bool ovl_copied_up_locked(struct dentry *dentry, unsigned int flags);
// Takes the inode's lock: 0 with it held, 1 (released) when already copied
// up, or the interrupted wait's error; ovl_copy_up_finish releases it.
int ovl_copy_up_begin(struct dentry *dentry, unsigned int flags);
void ovl_copy_up_finish(struct dentry *dentry);
// A lower object that needs an index entry when copied up.
bool ovl_index_needed(struct dentry *dentry);
// Opens a real object read-only or write-only (plus the large-file flag,
// nothing else) with the caller's credentials, checked like an open;
// without access-time updates when the caller owns it or is capable.
struct file *ovl_open_real_path(const struct path *path, unsigned int flags);
// Marks an overlay directory impure ("impure" = "y" on its upper directory), once.
int ovl_mark_impure(struct dentry *dentry, struct dentry *upper);
// A regular file whose data lie below: an upper without its data, or no upper and a deeper data layer.
bool ovl_dentry_is_metacopy(struct dentry *dentry);

// Inodes (inode.cpp).
int ovl_inode_cache_init(void);
struct inode *ovl_alloc_inode(struct super_block *sb);
void ovl_destroy_inode(struct inode *inode);
void ovl_free_inode(struct inode *inode);
// What lookup (or create, or a decoded handle) found for an overlay inode.
struct ovl_inode_request {
  struct inode *prealloc_inode;      // made by ovl_inode_new for a new object, or null
  struct dentry *upper;              // reference taken over (cleared once consumed)
  struct ovl_lower_ref *lower_refs;  // the first lower entry, or null
  bool index;                        // an index entry was found for the object
  unsigned int lower_count;
  char *redirect;                    // owned; moved into the inode
  struct dentry *lower_data;         // a metadata-only file's data, below its first lower entry, or null
};
// The overlay inode of a looked-up entry, found in the cache by the real
// inode it is keyed by (the lower one when its number must survive
// copy-up, else the upper one), or made; -ESTALE when the cached inode has
// other real inodes.
struct inode *ovl_get_inode(struct super_block *sb, struct ovl_inode_request *req);
// A new overlay inode of the given type, not hashed, or null.
struct inode *ovl_inode_new(struct super_block *sb, unsigned short mode, u32 rdev);
// Ties a new overlay inode to its real objects (taking over the upper
// reference) and gives it its attributes and number.
void ovl_inode_attach(struct inode *inode, struct dentry *upper, struct dentry *lower, struct dentry *lower_data,
                      unsigned long ino);
// Trap inodes: a real directory the mount sits on, kept in the inode cache
// under that directory so that reaching it by lookup is noticed: the trap,
// -ENOTDIR, -ENOMEM, or -ELOOP when the directory already is one.
struct inode *ovl_make_trap_inode(struct super_block *sb, struct dentry *dir);
bool ovl_is_trap_inode(struct super_block *sb, struct inode *dir);
// The cached overlay inode above a real object (referenced), null, or
// -ESTALE when the cached one stands for other real inodes.
struct inode *ovl_inode_find_by_real(struct super_block *sb, struct dentry *real, bool is_upper);
bool ovl_inode_matches_real(struct inode *inode, struct dentry *lower, struct dentry *upper, bool strict);
// Publishes the upper object of a copied-up inode; an inode that is not
// hashed yet is hashed by it.
void ovl_inode_set_upper(struct inode *inode, struct dentry *upper);
// The link-count attribute of an upper object.
int ovl_store_upper_nlink(struct dentry *dentry);
int ovl_store_lower_nlink(struct dentry *dentry);
unsigned int ovl_get_nlink(struct dentry *lower, struct dentry *upper, unsigned int fallback);
void ovl_copyattr(struct inode *real, struct inode *inode);
// The sync, no-atime, append and immutable flags of the real inode.
void ovl_copy_real_flags(struct inode *real, struct inode *inode);
extern const struct inode_ops ovl_dir_inode_operations;

// Lookup and dentry operations (lookup.cpp).
// The real directories of a dentry in turn: step 0 gives the upper one (or,
// without it, the first lower one), then each lower one; the index of the
// next step, or -1 after the last.
int ovl_path_step(int idx, struct dentry *dentry, struct path *path);
// Whether a lower layer below the parent still shows this name (so that
// removing it must leave a whiteout).  A lookup error counts as an entry.
bool ovl_lower_has_entry(struct dentry *dentry);
struct dentry *ovl_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
// The dentry's revalidation flags in `mask` become those of its real dentries
// (the upper one, or none, and its stack's lower ones): a stack of local
// layers is never revalidated.
void ovl_stack_update_reval(struct dentry *dentry, struct dentry *upper, unsigned int mask);
struct ovl_handle_record;
// The real object of a handle record in one layer: none when the uuid is
// not the layer filesystem's, the object is gone from a lower layer or the
// result is unusable; else the dentry or an error.  `connected` accepts a
// directory only while it is hashed and below the layer's root.
struct dentry *ovl_decode_real_handle(const struct ovl_handle_record *rec, struct ovl_layer_desc *layer,
                                      bool connected);
// The origin of a record in the lower layers, stored in *found: 0, -ESTALE
// when no layer has it, -EIO when it is not of the upper entry's type.
int ovl_check_origin_fh(struct ovl_fs_state *ofs, const struct ovl_handle_record *rec, bool connected,
                        struct dentry *upper, struct ovl_lower_ref *found);
// The index (lookup.cpp): entries of the index directory are named by the
// hexadecimal text of their origin's handle record.
char *ovl_index_name_of(struct dentry *origin);
// The index entry of a lower origin (checked against the upper entry when
// `verify`): the entry, null, or an error.
struct dentry *ovl_lookup_index(struct ovl_fs_state *ofs, struct dentry *upper, struct dentry *origin, bool verify);
// The index entry named by a handle record: null when absent, -ESTALE for a whiteout.
struct dentry *ovl_index_entry_for_handle(struct ovl_fs_state *ofs, const struct ovl_handle_record *rec);
// The upper object of an index entry (the entry itself for a non-directory).
struct dentry *ovl_index_upper(struct ovl_fs_state *ofs, struct dentry *index);
// 0 for a sound index entry, -ENOENT for an orphan, or another error.
int ovl_verify_index(struct ovl_fs_state *ofs, struct dentry *index);
// Removes stale and orphan entries of the index directory at mount.
int ovl_index_cleanup(struct ovl_fs_state *ofs);
// The export operations (installed with nfs_export=on).
extern const struct export_ops ovl_export_operations;
extern const struct dentry_ops ovl_dentry_operations;

// Copy-up (copy_up.cpp): 0 once the entry is in the upper layer, as far
// as a change of its metadata, a data change or the open flags need.
struct stat_record;
int ovl_copy_up_entry(struct dentry *dentry);
int ovl_copy_up_entry_data(struct dentry *dentry);
int ovl_copy_up_for_open(struct dentry *dentry, unsigned int flags);
int ovl_copy_up_chain(struct dentry *dentry, unsigned int flags);
// Records the lower object a copy came from: its handle record when the
// lower filesystem can decode handles, else an empty value, which still
// tells lookup that the object is a copy.
int ovl_set_origin_attr(struct ovl_fs_state *ofs, struct dentry *lower, struct dentry *upper);
int ovl_copy_data(struct ovl_fs_state *ofs, const struct path *src, const struct path *dst, loff_t len);
int ovl_copy_attr_list(struct dentry *newd, struct dentry *oldd);
int ovl_apply_stat_attrs(struct dentry *upper, const struct stat_record *stat);
int ovl_apply_stat_times(struct dentry *upper, const struct stat_record *stat);

// Around a change of a non-directory's links: an indexed file gets its
// upper name first and its link count recorded; the index entry of a file
// whose last name went is cleaned up.  begin returns 0 with the inode's
// lock held; end releases it.
int ovl_link_count_begin(struct dentry *dentry);
void ovl_link_count_end(struct dentry *dentry);
// The index entry of a copied-up file whose last overlay name went: removed,
// or a whiteout when every file is indexed; a copy still linked in upper
// keeps it, with its count stored.
void ovl_cleanup_index(struct dentry *dentry);

// Name operations of overlay directories (dir_ops.cpp).
int ovl_create(struct inode *dir, struct dentry *dentry, unsigned short mode, bool excl);
int ovl_mkdir(struct inode *dir, struct dentry *dentry, unsigned short mode);
int ovl_mknod(struct inode *dir, struct dentry *dentry, unsigned short mode, u32 dev);
int ovl_symlink(struct inode *dir, struct dentry *dentry, const char *target);
int ovl_unlink(struct inode *dir, struct dentry *dentry);
int ovl_rmdir(struct inode *dir, struct dentry *dentry);
int ovl_link(struct dentry *old, struct inode *dir, struct dentry *newd);
int ovl_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
               unsigned int flags);

// Puts a whiteout in place of an upper entry (its directory and the work
// directory locked).
int ovl_replace_by_whiteout(struct ovl_fs_state *ofs, struct inode *udir, struct dentry *cur);
// Takes the rename lock of the work and an upper directory: 0, or -EIO
// (logged) when they are one directory or one contains the other.
int ovl_lock_work_and_upper(struct dentry *work, struct dentry *upper);
// Removes one real object (rmdir for a directory), the error logged.
int ovl_remove_real_entry(struct inode *dir, struct dentry *dentry);
// A negative dentry under the next temporary name of the work directory (locked), or -EIO
// when a leftover object already holds that name.
struct dentry *ovl_temp_name_lookup(struct dentry *work);
// A directory's names changed (its inode locked): its attributes come from
// the upper directory again, and when its listing is merged or the change
// touched an entry copied up from below (`impurity`), its version moves so
// that readers build the listing afresh.
void ovl_dir_changed(struct dentry *dir, bool impurity);

// Files (file.cpp).
extern const struct file_ops ovl_file_operations;
// The cache of asynchronous request records ("ovl_aio_req").
int ovl_aio_cache_init(void);
void ovl_aio_cache_destroy(void);
// The flag ioctls of overlay files and directories.
long ovl_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
// Whether a sync reaches the upper layer: 1 unless the mount is volatile;
// on a volatile mount 0, or the write-back error the upper filesystem
// recorded since the mount.
int ovl_upper_sync_state(struct ovl_fs_state *ofs);

// Directory reading (readdir.cpp).
extern const struct file_ops ovl_dir_operations;
struct file *ovl_dir_current_real_file(struct file *file, bool want_upper);
int ovl_cache_update_ino(const struct path *dirpath, struct ovl_readdir_entry *e);
// A lower layer's inode number as readdir reports it with `xino_bits` > 0:
// its layer's filesystem index in the high bits; a number too big for
// them is kept (warned about when `warn`).
u64 ovl_remap_lower_ino(u64 ino, int xino_bits, int fsid, const char *name, int namelen, bool warn);
// 0 when nothing but whiteouts is visible (the upper ones are left in
// `list`, to be freed with ovl_readdir_list_free), -ENOTEMPTY or an error.
int ovl_dir_empty_check(struct dentry *dentry, struct list_head *list);
void ovl_readdir_list_free(struct list_head *list);
// Removes the upper whiteouts of such a list from the real directory.
void ovl_remove_upper_whiteouts(struct dentry *upper, struct list_head *list);
// 1 when the real directory reports entry types, 0 when not, or an error.
int ovl_dtype_supported(const struct path *realpath);
// Removes a leftover of the work directory (its parent locked); -EINVAL
// for an "incompat" feature that forbids the mount.
int ovl_work_cleanup(struct inode *dir, struct mount *mnt, struct dentry *dentry, int level);
void ovl_readdir_cache_free(struct inode *inode);
