// Path names to places: the path-name record every walk consumes, the
// walk itself (component by component through the dentry cache, across
// mounts and symbolic links, lock-free first), lookups of one name in a
// directory already held, moving a path across mounts, the standard
// symbolic-link bodies, and the walk that ends in an open.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/dcache.h"
#include "nolvo/path.h"
#include "nolvo/uaccess.h"

struct inode;
struct file;
struct cred;

// ---- lookup flags ------------------------------------------------------------------------------

enum : unsigned int {
  LF_FOLLOW = 0x1,           // follow a symbolic link in the final component
  LF_DIRECTORY = 0x2,        // the final component must be a directory
  LF_AUTOMOUNT = 0x4,        // trigger automounts even on a plain final lookup
  LF_ROOT_GRABBED = 0x8,     // `root` holds references that termination drops
  LF_PARENT = 0x10,          // walking intermediate components
  LF_REVAL = 0x20,           // revalidate cached dentries (third attempt)
  LF_RCU = 0x40,             // lockless mode
  LF_MOUNTPOINT = 0x80,      // cross mounts on the final dentry too
  LF_OPEN = 0x100,           // intent: open
  LF_CREATE = 0x200,         // intent: create
  LF_EXCL = 0x400,           // intent: exclusive create
  LF_RENAME_TARGET = 0x800,  // intent: rename target
  LF_JUMPED = 0x1000,        // the walk jumped: the final dentry gets weak_revalidate
  LF_ROOT = 0x2000,          // the caller supplied `root` (and the start)
  LF_EMPTY = 0x4000,         // an empty path name is accepted
  LF_DOWN = 0x8000,          // cross mounts on the starting dentry first
  LF_NO_SYMLINKS = 0x10000,  // any symbolic link fails with -ELOOP
  LF_NO_MAGICLINKS = 0x20000,  // jumps by get_link fail with -ELOOP
  LF_NO_XDEV = 0x40000,      // never cross a mount (-EXDEV)
  LF_BENEATH = 0x80000,      // never leave the starting directory
  LF_IN_ROOT = 0x100000,     // treat the starting directory as the root
};
constexpr unsigned int LF_SCOPED = LF_BENEATH | LF_IN_ROOT;

// The directory descriptor that stands for the working directory.
#define AT_FDCWD (-100)

// Links followed by one walk in all, shared with the task's nested walks;
// link levels held without an allocation.
constexpr int WALK_MAX_LINKS = 40;
constexpr int WALK_EMBEDDED_LINKS = 2;

// Kinds of the last component.
enum : int { LAST_NORM = 0, LAST_ROOT = 1, LAST_DOT = 2, LAST_DOTDOT = 3 };

// The release of what get_link handed out; run once the walk is done with
// the body (null fn: nothing to release).
struct link_done {
  void (*fn)(void *arg);
  void *arg;
};
static inline void link_done_set(struct link_done *done, void (*fn)(void *), void *arg) {
  done->fn = fn;
  done->arg = arg;
}
static inline void link_done_run(struct link_done *done) {
  if (done->fn) done->fn(done->arg);
  done->fn = nullptr;
}

// One symbolic link being followed.
struct walk_link {
  struct path link;
  struct link_done done;
  const char *name;  // the rest of the text to resume after the body
  u32 seq;           // d_seq of the link dentry (lockless mode)
};

struct filename;

// One walk, on the caller's stack; the task points at its innermost one.
struct walk_state {
  struct path path;            // current position; referenced only in reference mode
  struct hashed_name last;     // the component being or last looked up
  struct path root;            // for absolute names and ".."; null mount until needed
  struct inode *inode;         // of path.dentry
  unsigned int flags;          // LF_*
  u32 seq;                     // d_seq of path.dentry (lockless mode)
  u32 m_seq;                   // mount_seq at the start
  u32 r_seq;                   // rename_lock at the start
  int last_type;               // LAST_*
  unsigned int depth;          // links being followed (entries in use on stack)
  int total_link_count;        // shared with the enclosing walks of the task
  struct walk_link *stack;     // internal, or an array of WALK_MAX_LINKS
  struct walk_link internal[WALK_EMBEDDED_LINKS];
  struct filename *name;
  struct walk_state *saved;    // the enclosing walk of the task
  u32 root_seq;                // d_seq of root.dentry (lockless mode)
  int dfd;
  u32 dir_uid;                 // owner and mode of the directory that holds the final component
  u16 dir_mode;
};

// ---- path-name records -------------------------------------------------------------------------

// One 4096-byte object of "names_cache": the header and the text when it
// fits; a longer name takes the whole object and a separate header.
struct filename {
  const char *text;
  const char __user *user_source;  // null for kernel names
  int refcount;
  void *audit_name;                // always null
  char inline_text[4080];
};
static_assert(sizeof(struct filename) == 4096);
constexpr unsigned int FILENAME_INLINE_MAX = sizeof(((struct filename *)nullptr)->inline_text);
#define FILENAME_HEADER_SIZE __builtin_offsetof(struct filename, inline_text)

struct filename *filename_copy_from_user(const char __user *text);
// With LF_EMPTY in flags an empty name is accepted; *empty (if given) tells.
struct filename *name_copy_from_user_flags(const char __user *text, unsigned int flags, int *empty);
struct filename *name_copy_from_kernel(const char *text);
void filename_release(struct filename *name);

// ---- path lookups ------------------------------------------------------------------------------

// The generic lookup; consumes the record (which may be an error pointer).
int lookup_path_at(int dfd, struct filename *name, unsigned int flags, struct path *path, const struct path *root);
int kern_path(const char *name, unsigned int flags, struct path *path);
// Relative to, and confined under, (dentry, mnt).
int vfs_path_lookup(struct dentry *dentry, struct mount *mnt, const char *name, unsigned int flags,
                    struct path *path);
int user_path_at_empty(int dfd, const char __user *name, unsigned int flags, struct path *path, int *empty);
static inline int user_path_at(int dfd, const char __user *name, unsigned int flags, struct path *path) {
  return user_path_at_empty(dfd, name, flags, path, nullptr);
}
// Everything but the last component: the parent (referenced), the last
// component (pointing into the record's text) and its kind.  Returns the
// record, or an error pointer after releasing it.
struct filename *lookup_parent_at(int dfd, struct filename *name, unsigned int flags, struct path *parent,
                                  struct hashed_name *last, int *type);
// For get_link of process-information files: moves the current walk to
// `path`, taking over its references (released on failure): 0, -ELOOP, -EXDEV.
int path_walk_jump_to_link(struct path *path);
// The dentry of the last component of `name` (from the working directory),
// with the parent's inode locked exclusive and the parent in *parent.
struct dentry *kern_path_parent_locked(const char *name, struct path *parent);

// The walk of the calling task that encloses the caller, or null.
struct walk_state *current_walk(void);

// ---- single names in a directory already held -----------------------------------------------

// The caller holds the directory's inode lock.
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len);
// The directory lock is taken (shared) here when the cache misses.
struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len);
// As lookup_one_len_unlocked, -ENOENT for a negative result.
struct dentry *lookup_positive_unlocked(const char *name, struct dentry *base, int len);
// Cache lookup with revalidation: the dentry, null or an error.
struct dentry *lookup_cached_revalidated(const struct hashed_name *name, struct dentry *dir, unsigned int flags);
// Cache lookup, else allocation and the filesystem's lookup (directory locked exclusive).
struct dentry *lookup_or_create_child(const struct hashed_name *name, struct dentry *dir, unsigned int flags);
// The in-lookup protocol (directory locked shared by the caller).
struct dentry *lookup_slow_locked(const struct hashed_name *name, struct dentry *dir, unsigned int flags);

// ---- moving across mounts ---------------------------------------------------------------------

// 1 moved to the mountpoint in the parent mount, 0 at the top.
int follow_up(struct path *path);
// 1 moved to the root of what is mounted on the path, 0 nothing mounted.
int follow_down_one(struct path *path);
// Crosses everything mounted and managed on the path: 0 or an error.
int follow_down(struct path *path);
// Replaces a multiplexer node's path by "pts" beside it and what is mounted there: 0 or -ENOENT.
int devpts_find_pts_dir(struct path *path);

// ---- symbolic-link bodies --------------------------------------------------------------------

const char *vfs_get_link(struct dentry *dentry, struct link_done *done);
int vfs_readlink(struct dentry *dentry, char __user *buffer, int buflen);
// A null dentry means a lockless walk: only a cached, up-to-date page serves (-ECHILD otherwise).
const char *page_get_link(struct dentry *dentry, struct inode *inode, struct link_done *done);
void page_put_link(void *page);
int page_readlink(struct dentry *dentry, char __user *buffer, int buflen);
// len counts the terminating zero.
int __page_symlink(struct inode *inode, const char *text, int len, bool nofs);
int page_symlink(struct inode *inode, const char *text, int len);
extern const struct inode_ops page_symlink_inode_operations;
