// The dentry cache: one record per directory entry looked at, positive
// (naming an inode) or negative (the name does not exist), in a tree that
// mirrors each filesystem instance's directories, found by name through a
// global hash table without locks.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/seqcount.h"

struct inode;
struct super_block;
struct path;
struct mount;
struct wait_queue_head;

// The name of a dentry and the key of a lookup.
struct hashed_name {
  u32 hash;                   // salted with the parent
  u32 len;                    // bytes, without the terminating zero
  const unsigned char *name;  // always followed by a zero byte
};
static_assert(sizeof(struct hashed_name) == 12);

#define HASHED_NAME_INIT(text, length) {0, (length), (const unsigned char *)(text)}

static inline u64 hashed_name_hashlen(const struct hashed_name *n) { return ((u64)n->len << 32) | n->hash; }

extern const struct hashed_name slash_name;
extern const struct hashed_name empty_name;

// The salted name hash (salt: the parent dentry's address).
u32 full_name_hash(const void *salt, const char *name, unsigned int len);
// Hash and length of a zero-terminated text: length in the upper, hash in the lower half.
u64 hashlen_string(const void *salt, const char *name);

// Names of up to this many bytes minus one live in the dentry itself.
#define DNAME_INLINE_LEN 40

struct dentry_ops;

struct dentry {
  u32 d_flags;                // DF_* and the entry type
  u32 d_seq;                  // odd while a change is in progress
  struct hlist_node d_hash;   // hashed while d_hash.pprev is set
  struct dentry *d_parent;    // a root points to itself
  struct hashed_name d_name;  // name points into d_iname or a long-name block
  struct inode *d_inode;      // null for a negative dentry
  unsigned char d_iname[DNAME_INLINE_LEN];
  s32 d_count;                // references; -128 while it is being freed
  const struct dentry_ops *d_op;
  struct super_block *d_sb;
  u32 d_time;                 // the filesystem's
  void *d_fsdata;             // the filesystem's
  union {
    struct list_head d_lru;           // on an LRU or dispose list
    struct wait_queue_head *d_wait;   // in lookup: whom to wake when it ends
  };
  struct list_head d_child;   // in the parent's d_subdirs
  struct list_head d_subdirs;
  union {
    struct hlist_node d_alias;           // in the inode's i_dentry
    struct hlist_node d_in_lookup_hash;  // in lookup
    struct rcu_entry d_rcu;              // being freed
  };
};
static_assert(__builtin_offsetof(struct dentry, d_parent) == 16);
static_assert(__builtin_offsetof(struct dentry, d_iname) == 36);
static_assert(__builtin_offsetof(struct dentry, d_count) == 76);
static_assert(sizeof(struct dentry) == 128);

#define DENTRY_DEAD (-128)

// Bits of d_flags.
#define DF_OP_HASH 0x1u
#define DF_OP_COMPARE 0x2u
#define DF_OP_REVALIDATE 0x4u
#define DF_OP_DELETE 0x8u
#define DF_OP_PRUNE 0x10u
#define DF_DISCONNECTED 0x20u       // root of a disconnected subtree
#define DF_REFERENCED 0x40u         // used since it was put on the LRU
#define DF_DONTCACHE 0x80u          // not kept after the last reference
#define DF_CANT_MOUNT 0x100u
#define DF_GENOCIDE 0x200u
#define DF_SHRINK_LIST 0x400u       // on a private dispose list
#define DF_OP_WEAK_REVALIDATE 0x800u
#define DF_FS_RENAMED 0x1000u
#define DF_PARENT_WATCHED 0x4000u
#define DF_KILLED 0x8000u
#define DF_MOUNTED 0x10000u
#define DF_NEED_AUTOMOUNT 0x20000u
#define DF_MANAGE_TRANSIT 0x40000u
#define DF_LRU_LIST 0x80000u
#define DF_ENTRY_TYPE 0x700000u
#define DF_MISS_TYPE 0x000000u      // negative
#define DF_DIRECTORY_TYPE 0x200000u
#define DF_AUTODIR_TYPE 0x300000u   // directory without lookup: automount point only
#define DF_REGULAR_TYPE 0x400000u
#define DF_SPECIAL_TYPE 0x500000u
#define DF_SYMLINK_TYPE 0x600000u
#define DF_MAY_FREE 0x800000u
#define DF_FALLTHRU 0x1000000u
#define DF_OP_REAL 0x4000000u
#define DF_PAR_LOOKUP 0x10000000u
#define DF_CURSOR 0x20000000u
#define DF_NORCU 0x40000000u

// The dentry operations of a filesystem, 13 slots.  Any slot may be empty;
// d_flags records which of the hot ones are set.
struct dentry_ops {
  int (*revalidate)(struct dentry *dentry, unsigned int flags);
  int (*weak_revalidate)(struct dentry *dentry, unsigned int flags);
  int (*hash)(const struct dentry *parent, struct hashed_name *name);
  int (*compare)(const struct dentry *dentry, unsigned int len, const char *str, const struct hashed_name *name);
  int (*delete_dentry)(const struct dentry *dentry);
  int (*init)(struct dentry *dentry);
  void (*release)(struct dentry *dentry);
  void (*prune)(struct dentry *dentry);
  void (*put_inode)(struct dentry *dentry, struct inode *inode);
  char *(*dynamic_name)(struct dentry *dentry, char *buf, int len);
  struct mount *(*automount)(struct path *path);
  int (*manage)(const struct path *path, bool lockless);
  struct dentry *(*underlying)(struct dentry *dentry, const struct inode *inode);
};
static_assert(__builtin_offsetof(struct dentry_ops, delete_dentry) == 4 * sizeof(void *));
static_assert(__builtin_offsetof(struct dentry_ops, underlying) == 12 * sizeof(void *));

// A copy of a dentry's name that stays valid across renames.
struct name_snapshot {
  struct hashed_name name;
  unsigned char inline_name[DNAME_INLINE_LEN];
};

// Sequence lock of every rename in the tree: odd while a move runs.
extern u32 rename_lock;
static inline u32 rename_lock_read_begin(void) { return seqcount_read_begin(&rename_lock); }
static inline bool rename_lock_read_retry(u32 seq) { return seqcount_read_retry(&rename_lock, seq); }

extern int sysctl_vfs_cache_pressure;
extern struct kmem_cache *names_cachep;

// The counts behind "dentry-state": allocated, unused (on an LRU or
// dispose list), negative on an LRU; and the record the sysctl prints.
extern long dentry_count_total, dentry_count_unused, dentry_count_negative;
struct dentry_state {
  long nr_dentry, nr_unused, age_limit, want_pages, nr_negative, dummy;
};
extern struct dentry_state dentry_state_record;
// Stores the counts (each at least 0) into dentry_state_record.
void dentry_state_update(void);
// The "dentry-state", "inode-nr" and "inode-state" entries of the "fs"
// sysctl table.
struct sysctl_table;
extern struct sysctl_table fs_cache_sysctls[];

// Tests of the flags and the entry type.
static inline bool d_unhashed(const struct dentry *d) { return !READ_ONCE(d->d_hash.pprev); }
static inline bool IS_ROOT(const struct dentry *d) { return d == d->d_parent; }
static inline bool d_unlinked(const struct dentry *d) { return d_unhashed(d) && !IS_ROOT(d); }
static inline bool d_in_lookup(const struct dentry *d) { return d->d_flags & DF_PAR_LOOKUP; }
static inline bool d_mountpoint(const struct dentry *d) { return d->d_flags & DF_MOUNTED; }
static inline unsigned int d_entry_type(const struct dentry *d) { return READ_ONCE(d->d_flags) & DF_ENTRY_TYPE; }
static inline bool d_is_miss(const struct dentry *d) { return d_entry_type(d) == DF_MISS_TYPE; }
static inline bool d_is_dir(const struct dentry *d) {
  unsigned int t = d_entry_type(d);
  return t == DF_DIRECTORY_TYPE || t == DF_AUTODIR_TYPE;
}
static inline bool d_is_reg(const struct dentry *d) { return d_entry_type(d) == DF_REGULAR_TYPE; }
static inline bool d_is_symlink(const struct dentry *d) { return d_entry_type(d) == DF_SYMLINK_TYPE; }
static inline bool d_is_negative(const struct dentry *d) { return d_is_miss(d); }
static inline bool d_is_positive(const struct dentry *d) { return !d_is_negative(d); }
static inline struct inode *d_inode(const struct dentry *d) { return d->d_inode; }
static inline struct inode *d_inode_rcu(const struct dentry *d) { return READ_ONCE(d->d_inode); }
static inline bool d_really_is_negative(const struct dentry *d) { return !d->d_inode; }
static inline bool d_really_is_positive(const struct dentry *d) { return d->d_inode; }
// A name of DNAME_INLINE_LEN bytes or more lives in a block of its own.
static inline bool d_name_is_long(const struct dentry *d) { return d->d_name.name != d->d_iname; }

static inline struct dentry *dget(struct dentry *d) {
  if (d) d->d_count++;
  return d;
}

// Allocation and attachment.
struct dentry *d_alloc(struct dentry *parent, const struct hashed_name *name);
struct dentry *d_alloc_anon(struct super_block *sb);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *dentry_alloc_dir_cursor(struct dentry *parent);
struct dentry *dentry_alloc_unhashed_norcu(struct super_block *sb, const struct hashed_name *name);
void d_set_d_op(struct dentry *dentry, const struct dentry_ops *op);
void d_set_fallthru(struct dentry *dentry);
void d_instantiate(struct dentry *dentry, struct inode *inode);
void d_instantiate_new(struct dentry *dentry, struct inode *inode);
struct dentry *d_make_root(struct inode *root_inode);
void d_tmpfile(struct dentry *dentry, struct inode *inode);
struct dentry *d_instantiate_anon(struct dentry *dentry, struct inode *inode);
struct dentry *d_obtain_alias(struct inode *inode);
struct dentry *d_obtain_root(struct inode *inode);
void d_add(struct dentry *dentry, struct inode *inode);
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, const struct hashed_name *name);
struct dentry *d_exact_alias(struct dentry *entry, struct inode *inode);

// Lookup.
struct dentry *d_lookup(const struct dentry *parent, const struct hashed_name *name);
struct dentry *d_hash_and_lookup(struct dentry *dir, struct hashed_name *name);
struct dentry *dentry_lookup_rcu(const struct dentry *parent, const struct hashed_name *name, u32 *seqp);
struct dentry *d_alloc_parallel(struct dentry *parent, const struct hashed_name *name, struct wait_queue_head *wq);
void __d_lookup_done(struct dentry *dentry);
struct dentry *d_find_any_alias(struct inode *inode);
struct dentry *d_find_alias(struct inode *inode);
struct dentry *dget_parent(struct dentry *dentry);
// Takes a reference unless the dentry is dead (being killed): whether it was taken.
bool dentry_get_not_dead(struct dentry *d);
bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);
struct dentry *dentry_find_ancestor_child(struct dentry *p1, struct dentry *p2);
bool path_has_submounts(const struct path *parent);

// Release and removal.
void dput(struct dentry *dentry);
void dentry_put_to_dispose(struct dentry *dentry, struct list_head *list);
void __d_drop(struct dentry *dentry);
void d_drop(struct dentry *dentry);
void d_rehash(struct dentry *dentry);
void d_delete(struct dentry *dentry);
void d_invalidate(struct dentry *dentry);
void d_prune_aliases(struct inode *inode);
void d_mark_dontcache(struct inode *inode);
void shrink_dcache_sb(struct super_block *sb);
void shrink_dcache_parent(struct dentry *parent);
void d_genocide(struct dentry *root);
void dentry_tree_release_for_umount(struct super_block *sb);
int dentry_mark_mounted(struct dentry *dentry);
void d_move(struct dentry *dentry, struct dentry *target);
void d_exchange_pair(struct dentry *dentry1, struct dentry *dentry2);
void take_dentry_name_snapshot(struct name_snapshot *name, struct dentry *dentry);
void release_dentry_name_snapshot(struct name_snapshot *name);

// Tree walks: each step answers one of these.
enum dentry_walk_step : int {
  DWALK_CONTINUE = 0,
  DWALK_QUIT = 1,
  DWALK_NORETRY = 2,  // continue, but do not restart after a rename
  DWALK_SKIP = 3,     // do not descend into this one
};
void dentry_tree_walk(struct dentry *root, void *data, enum dentry_walk_step (*step)(void *data, struct dentry *d));

// The superblock shrinker's scan of the instance's dentry LRU: the number freed.
struct shrink_request;
unsigned long dentry_lru_scan_sb(struct super_block *sb, struct shrink_request *req);

// Start-up: the hash tables (early) and the "names_cache" and "dentry" caches.
void dcache_setup_early(void);
void dcache_setup(void);
