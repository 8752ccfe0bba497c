// The dentry cache: allocation, names, attaching inodes, hashing and the
// lock-free lookup, parallel lookups, references and killing, renames.
// The LRU, dispose lists, tree walks and teardown are in dcache_tree.cpp.
//
// One processor and no preemption inside these sequences: writers exclude
// each other by not sleeping, and lock-free readers rely on d_seq, the
// rename lock, the parent's i_dir_seq and freeing after a grace period.
#include "nolvo/dcache.h"

#include "nolvo/bug.h"
#include "nolvo/bitops.h"
#include "nolvo/err.h"
#include "nolvo/fs.h"
#include "nolvo/fsnotify.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/large_hash.h"
#include "nolvo/mount.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/utility.h"
#include "nolvo/wait.h"
#include "nolvo/wait_bit.h"
#include "nolvo/writeback.h"
#include "dcache_internal.h"

const struct hashed_name slash_name = HASHED_NAME_INIT("/", 1);
const struct hashed_name empty_name = HASHED_NAME_INIT("", 0);

u32 rename_lock;
int sysctl_vfs_cache_pressure = 100;
struct kmem_cache *names_cachep;
long dentry_count_total, dentry_count_unused, dentry_count_negative;
struct dentry_state dentry_state_record = {0, 0, 45, 0, 0, 0};

namespace {

struct kmem_cache *dentry_cache;
struct hlist_head *dentry_hash_table;
unsigned int dentry_hash_shift;
unsigned long dhash_entries;

#define IN_LOOKUP_SHIFT 10
struct hlist_head in_lookup_hash_table[1 << IN_LOOKUP_SHIFT];

constexpr u32 GOLDEN_RATIO_32 = 0x61C88647u;

inline struct hlist_head *d_hash_chain(u32 hash) { return dentry_hash_table + (hash >> dentry_hash_shift); }

inline struct hlist_head *in_lookup_chain(const struct dentry *parent, u32 hash) {
  u32 h = (hash + (u32)((unsigned long)parent / 64)) * GOLDEN_RATIO_32;
  return in_lookup_hash_table + (h >> (32 - IN_LOOKUP_SHIFT));
}

// The block of a name of DNAME_INLINE_LEN bytes or more.
struct dentry_long_name {
  union {
    atomic_t count;
    struct rcu_entry rcu;
  } u;
  unsigned char name[];
};

inline struct dentry_long_name *long_name_of(const unsigned char *name) {
  return container_of((unsigned char(*)[])name, struct dentry_long_name, name);
}
inline struct dentry_long_name *long_name(const struct dentry *d) { return long_name_of(d->d_name.name); }

void long_name_free_rcu(struct rcu_entry *head) {
  kfree(container_of(head, struct dentry_long_name, u.rcu));
}
void long_name_put(struct dentry_long_name *p) {
  if (atomic_dec_and_test(&p->u.count)) call_rcu(&p->u.rcu, long_name_free_rcu);
}

void dentry_free_rcu(struct rcu_entry *head) {
  kmem_cache_free(dentry_cache, container_of(head, struct dentry, d_rcu));
}
void dentry_free_with_name_rcu(struct rcu_entry *head) {
  struct dentry *d = container_of(head, struct dentry, d_rcu);
  kfree(long_name(d));
  kmem_cache_free(dentry_cache, d);
}

// Names compared a word at a time, the last partial word masked.
bool name_bytes_equal(const unsigned char *a, const unsigned char *b, unsigned int len) {
  while (len >= 4) {
    u32 x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    if (x != y) return false;
    a += 4;
    b += 4;
    len -= 4;
  }
  while (len--)
    if (*a++ != *b++) return false;
  return true;
}

} // namespace

// ---- the name hash ----------------------------------------------------------------------------

u32 full_name_hash(const void *salt, const char *name, unsigned int len) {
  u32 x = 0, y = (u32)(unsigned long)salt;
  const unsigned char *p = (const unsigned char *)name;
  for (; len >= 4; len -= 4, p += 4) {
    u32 a = (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
    x ^= a;
    y ^= x;
    x = rol32(x, 7);
    x += y;
    y = rol32(y, 20);
    y *= 9;
  }
  if (len) {
    u32 a = 0;
    for (unsigned int i = 0; i < len; i++) a |= (u32)p[i] << (8 * i);
    x ^= a;
  }
  return ((x * GOLDEN_RATIO_32) ^ y) * GOLDEN_RATIO_32;
}

u64 hashlen_string(const void *salt, const char *name) {
  unsigned int len = (unsigned int)strlen(name);
  return ((u64)len << 32) | full_name_hash(salt, name, len);
}

// ---- the hash table and the caches ----------------------------------------------------------

static int __init dhash_entries_setup(char *str) {
  if (str) dhash_entries = simple_strtoul(str, &str, 0);
  return 1;
}
__setup("dhash_entries=", dhash_entries_setup);

void __init dcache_setup_early(void) {
  for (auto &h : in_lookup_hash_table) INIT_HLIST_HEAD(&h);
  unsigned int log2;
  dentry_hash_table = (struct hlist_head *)large_hash_table_alloc(
      "Dentry cache", sizeof(struct hlist_head), dhash_entries, 13, HASH_EARLY | HASH_ZERO, &log2, nullptr, 0, 0);
  dentry_hash_shift = 32 - log2;
}

void __init dcache_setup(void) {
  names_cachep = kmem_cache_create_usercopy("names_cache", 4096, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, 0, 4096, nullptr);
  // Spreading objects over nodes means nothing on one node.
  dentry_cache = kmem_cache_create_usercopy("dentry", sizeof(struct dentry), __alignof__(struct dentry),
                                            SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_ACCOUNT,
                                            __builtin_offsetof(struct dentry, d_iname), DNAME_INLINE_LEN, nullptr);
}

void dentry_state_update(void) {
  dentry_state_record.nr_dentry = max(dentry_count_total, 0L);
  dentry_state_record.nr_unused = max(dentry_count_unused, 0L);
  dentry_state_record.nr_negative = max(dentry_count_negative, 0L);
}

static_assert(sizeof(struct dentry_state) == 6 * sizeof(long));
static_assert(sizeof(struct inode_state) == 7 * sizeof(long));

// "dentry-state" shows the counts as they are now.
static int proc_nr_dentry(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  dentry_state_update();
  return proc_doulongvec_minmax(entry, write, buffer, lenp, ppos);
}

// "inode-nr" and "inode-state" show the counts as they are now.
static int proc_nr_inodes(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  inode_state_update();
  return proc_doulongvec_minmax(entry, write, buffer, lenp, ppos);
}

// The "fs" entries of the dentry and inode caches, registered under /proc/sys/fs at boot (kernel/sysctl_tables.cpp).
struct sysctl_table fs_cache_sysctls[] = {
    {.name = "dentry-state", .data = &dentry_state_record, .maxlen = sizeof(dentry_state_record), .mode = 0444,
     .child = nullptr, .handler = proc_nr_dentry, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.name = "inode-nr", .data = &inode_state_record, .maxlen = 2 * sizeof(long), .mode = 0444, .child = nullptr,
     .handler = proc_nr_inodes, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.name = "inode-state", .data = &inode_state_record, .maxlen = sizeof(inode_state_record), .mode = 0444,
     .child = nullptr, .handler = proc_nr_inodes, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {},
};

// ---- allocation --------------------------------------------------------------------------------

void d_set_d_op(struct dentry *dentry, const struct dentry_ops *op) {
  WARN_ON_ONCE(dentry->d_op);
  WARN_ON_ONCE(dentry->d_flags & (DF_OP_HASH | DF_OP_COMPARE | DF_OP_REVALIDATE | DF_OP_WEAK_REVALIDATE |
                                  DF_OP_DELETE | DF_OP_REAL));
  dentry->d_op = op;
  if (!op) return;
  if (op->hash) dentry->d_flags |= DF_OP_HASH;
  if (op->compare) dentry->d_flags |= DF_OP_COMPARE;
  if (op->revalidate) dentry->d_flags |= DF_OP_REVALIDATE;
  if (op->weak_revalidate) dentry->d_flags |= DF_OP_WEAK_REVALIDATE;
  if (op->delete_dentry) dentry->d_flags |= DF_OP_DELETE;
  if (op->prune) dentry->d_flags |= DF_OP_PRUNE;
  if (op->underlying) dentry->d_flags |= DF_OP_REAL;
}

// A dentry of `sb` named `name` (null: "/"), its own parent, unhashed and negative.
static struct dentry *dentry_alloc_raw(struct super_block *sb, const struct hashed_name *name) {
  struct dentry *d = (struct dentry *)kmem_cache_alloc(dentry_cache, GFP_KERNEL);
  if (!d) return nullptr;
  d->d_iname[DNAME_INLINE_LEN - 1] = 0;
  if (!name) name = &slash_name;
  unsigned char *dname;
  if (name->len >= DNAME_INLINE_LEN) {
    struct dentry_long_name *p =
        (struct dentry_long_name *)kmalloc(sizeof(*p) + name->len + 1, GFP_KERNEL_ACCOUNT);
    if (!p) {
      kmem_cache_free(dentry_cache, d);
      return nullptr;
    }
    atomic_set(&p->u.count, 1);
    dname = p->name;
  } else {
    dname = d->d_iname;
  }
  memcpy(dname, name->name, name->len);
  dname[name->len] = 0;
  d->d_name.len = name->len;
  d->d_name.hash = name->hash;
  d->d_name.name = dname;
  d->d_count = 1;
  d->d_flags = 0;
  d->d_seq = 0;
  d->d_inode = nullptr;
  d->d_parent = d;
  d->d_sb = sb;
  d->d_op = nullptr;
  d->d_fsdata = nullptr;
  INIT_HLIST_NODE(&d->d_hash);
  INIT_LIST_HEAD(&d->d_lru);
  INIT_LIST_HEAD(&d->d_subdirs);
  INIT_LIST_HEAD(&d->d_child);
  INIT_HLIST_NODE(&d->d_alias);
  d_set_d_op(d, sb->s_default_dentry_ops);
  if (d->d_op && d->d_op->init && d->d_op->init(d)) {
    if (d_name_is_long(d)) kfree(long_name(d));
    kmem_cache_free(dentry_cache, d);
    return nullptr;
  }
  dentry_count_total++;
  return d;
}

struct dentry *d_alloc(struct dentry *parent, const struct hashed_name *name) {
  struct dentry *d = dentry_alloc_raw(parent->d_sb, name);
  if (!d) return nullptr;
  parent->d_count++;
  d->d_parent = parent;
  list_add(&d->d_child, &parent->d_subdirs);
  return d;
}

struct dentry *d_alloc_anon(struct super_block *sb) { return dentry_alloc_raw(sb, nullptr); }

struct dentry *d_alloc_name(struct dentry *parent, const char *name) {
  u64 hl = hashlen_string(parent, name);
  struct hashed_name q = {(u32)hl, (u32)(hl >> 32), (const unsigned char *)name};
  return d_alloc(parent, &q);
}

struct dentry *dentry_alloc_dir_cursor(struct dentry *parent) {
  struct dentry *d = d_alloc_anon(parent->d_sb);
  if (d) {
    d->d_flags |= DF_CURSOR;
    d->d_parent = dget(parent);
  }
  return d;
}

struct dentry *dentry_alloc_unhashed_norcu(struct super_block *sb, const struct hashed_name *name) {
  struct dentry *d = dentry_alloc_raw(sb, name);
  if (d) d->d_flags |= DF_NORCU;
  return d;
}

void d_set_fallthru(struct dentry *dentry) { dentry->d_flags |= DF_FALLTHRU; }

// ---- attaching inodes --------------------------------------------------------------------------

unsigned int dentry_type_for_inode(struct inode *inode) {
  if (!inode) return DF_MISS_TYPE;
  unsigned int flags;
  if (S_ISDIR(inode->i_mode)) {
    flags = DF_DIRECTORY_TYPE;
    if (!(inode->i_opflags & IOPF_LOOKUP)) {
      if (!inode->i_op->lookup)
        flags = DF_AUTODIR_TYPE;
      else
        inode->i_opflags |= IOPF_LOOKUP;
    }
  } else {
    flags = DF_SPECIAL_TYPE;
    if (!(inode->i_opflags & IOPF_NOFOLLOW)) {
      if (inode->i_op->get_link) {
        flags = DF_SYMLINK_TYPE;
        goto type_determined;
      }
      inode->i_opflags |= IOPF_NOFOLLOW;
    }
    if (S_ISREG(inode->i_mode)) flags = DF_REGULAR_TYPE;
  }
type_determined:
  if (inode->i_flags & IF_AUTOMOUNT) flags |= DF_NEED_AUTOMOUNT;
  return flags;
}

// DF_PARENT_WATCHED follows the parent inode's interest in its children's events.
void dentry_update_watched(struct dentry *dentry) {
  struct inode *dir = dentry->d_parent->d_inode;
  constexpr u32 FSN_ON_CHILD = 0x8000000, FSN_CHILD_EVENTS = 0x7103F;
  if (dir && (dir->i_fsnotify_mask & FSN_ON_CHILD) && (dir->i_fsnotify_mask & FSN_CHILD_EVENTS))
    dentry->d_flags |= DF_PARENT_WATCHED;
  else
    dentry->d_flags &= ~DF_PARENT_WATCHED;
}

static void dentry_set_inode_and_type(struct dentry *dentry, struct inode *inode, unsigned int type) {
  seqcount_write_begin(&dentry->d_seq);
  dentry->d_inode = inode;
  dentry->d_flags = (dentry->d_flags & ~(DF_ENTRY_TYPE | DF_FALLTHRU | DF_NEED_AUTOMOUNT)) | type;
  seqcount_write_end(&dentry->d_seq);
}

static inline bool dentry_on_lru(const struct dentry *d) {
  return (d->d_flags & (DF_LRU_LIST | DF_SHRINK_LIST)) == DF_LRU_LIST;
}

// Puts the dentry on the inode's alias list and makes it positive.
static void dentry_attach_inode(struct dentry *dentry, struct inode *inode) {
  unsigned int type = dentry_type_for_inode(inode);
  hlist_add_head(&dentry->d_alias, &inode->i_dentry);
  dentry_set_inode_and_type(dentry, inode, type);
  dentry_update_watched(dentry);
}

static void dentry_instantiate_locked(struct dentry *dentry, struct inode *inode) {
  WARN_ON(d_in_lookup(dentry));
  if (dentry_on_lru(dentry) && !dentry->d_inode) dentry_count_negative--;
  dentry_attach_inode(dentry, inode);
}

void d_instantiate(struct dentry *dentry, struct inode *inode) {
  BUG_ON(!hlist_unhashed(&dentry->d_alias));
  if (!inode) return;
  dentry_instantiate_locked(dentry, inode);
}

void d_instantiate_new(struct dentry *dentry, struct inode *inode) {
  BUG_ON(!hlist_unhashed(&dentry->d_alias));
  BUG_ON(!inode);
  dentry_instantiate_locked(dentry, inode);
  WARN_ON(!(inode->i_state & ISTATE_NEW));
  inode->i_state &= ~(ISTATE_NEW | ISTATE_CREATING);
  wake_up_bit(&inode->i_state, ISTATE_NEW_BIT);
}

struct dentry *d_make_root(struct inode *root_inode) {
  if (!root_inode) return nullptr;
  struct dentry *d = d_alloc_anon(root_inode->i_sb);
  if (d)
    d_instantiate(d, root_inode);
  else
    iput(root_inode);
  return d;
}

void d_tmpfile(struct dentry *dentry, struct inode *inode) {
  drop_nlink(inode);
  mark_inode_dirty(inode);
  BUG_ON(d_name_is_long(dentry) || !hlist_unhashed(&dentry->d_alias) || !d_unlinked(dentry));
  dentry->d_name.len = (u32)snprintf((char *)dentry->d_iname, DNAME_INLINE_LEN, "#%llu",
                                     (unsigned long long)inode->i_ino);
  d_instantiate(dentry, inode);
}

// The first alias of the inode, referenced, or null.
static struct dentry *first_alias(struct inode *inode) {
  if (hlist_empty(&inode->i_dentry)) return nullptr;
  return dget(hlist_entry(inode->i_dentry.first, struct dentry, d_alias));
}

// Attaches an inode whose path is unknown, unless it already has an alias
// (returned instead; the new dentry and the inode reference are dropped).
static struct dentry *dentry_instantiate_anon(struct dentry *dentry, struct inode *inode, bool disconnected) {
  struct dentry *res = first_alias(inode);
  if (res) {
    dput(dentry);
    iput(inode);
    return res;
  }
  unsigned int type = dentry_type_for_inode(inode);
  hlist_add_head(&dentry->d_alias, &inode->i_dentry);
  dentry_set_inode_and_type(dentry, inode, type);
  if (disconnected)
    dentry->d_flags |= DF_DISCONNECTED;
  else
    hlist_add_head(&dentry->d_hash, &dentry->d_sb->s_roots);
  return dentry;
}

struct dentry *d_instantiate_anon(struct dentry *dentry, struct inode *inode) {
  return dentry_instantiate_anon(dentry, inode, true);
}

static struct dentry *obtain_alias(struct inode *inode, bool disconnected) {
  if (!inode) return (struct dentry *)ERR_PTR(-ESTALE);
  if (IS_ERR(inode)) return (struct dentry *)inode;
  struct dentry *res = d_find_any_alias(inode);
  if (!res) {
    struct dentry *d = d_alloc_anon(inode->i_sb);
    if (d) return dentry_instantiate_anon(d, inode, disconnected);
    res = (struct dentry *)ERR_PTR(-ENOMEM);
  }
  iput(inode);
  return res;
}

struct dentry *d_obtain_alias(struct inode *inode) { return obtain_alias(inode, true); }
struct dentry *d_obtain_root(struct inode *inode) { return obtain_alias(inode, false); }

// ---- hashing -----------------------------------------------------------------------------------

static void dentry_rehash_raw(struct dentry *dentry) {
  hlist_add_head(&dentry->d_hash, d_hash_chain(dentry->d_name.hash));
}

void d_rehash(struct dentry *dentry) { dentry_rehash_raw(dentry); }

// Out of its chain (or s_roots); `next` stays for walkers still on it.
static void dentry_unhash_raw(struct dentry *dentry) {
  if (d_unhashed(dentry)) return;
  __hlist_del(&dentry->d_hash);
}

void __d_drop(struct dentry *dentry) {
  if (d_unhashed(dentry)) return;
  dentry_unhash_raw(dentry);
  WRITE_ONCE(dentry->d_hash.pprev, nullptr);
  // Lock-free walkers that sampled the dentry before see it change.
  WRITE_ONCE(dentry->d_seq, dentry->d_seq + 2);
}

void d_drop(struct dentry *dentry) { __d_drop(dentry); }

// A change of the directory's in-lookup insertions: odd while it runs.
static u32 dir_change_begin(struct inode *dir) {
  u32 n = READ_ONCE(dir->i_dir_seq);
  WARN_ON_ONCE(n & 1);
  WRITE_ONCE(dir->i_dir_seq, n + 1);
  return n;
}
static void dir_change_end(struct inode *dir, u32 n) { smp_store_release(&dir->i_dir_seq, n + 2); }

// Ends the lookup of a dentry that is in lookup, inside a change of its
// directory: the directory whose change the caller ends with *n, or null.
static struct inode *dentry_lookup_end_in_change(struct dentry *dentry, u32 *n) {
  if (!d_in_lookup(dentry)) return nullptr;
  struct inode *dir = dentry->d_parent->d_inode;
  *n = dir_change_begin(dir);
  __d_lookup_done(dentry);
  return dir;
}

void __d_lookup_done(struct dentry *dentry) {
  dentry->d_flags &= ~DF_PAR_LOOKUP;
  __hlist_del(&dentry->d_in_lookup_hash);
  struct wait_queue_head *wq = dentry->d_wait;
  if (wq) wake_up_all(wq);
  dentry->d_wait = nullptr;
  INIT_HLIST_NODE(&dentry->d_alias);
  INIT_LIST_HEAD(&dentry->d_lru);
}

static void dentry_add(struct dentry *dentry, struct inode *inode) {
  u32 n = 0;
  struct inode *dir = dentry_lookup_end_in_change(dentry, &n);
  if (inode) dentry_attach_inode(dentry, inode);
  dentry_rehash_raw(dentry);
  if (dir) dir_change_end(dir, n);
}

void d_add(struct dentry *dentry, struct inode *inode) { dentry_add(dentry, inode); }

struct dentry *d_exact_alias(struct dentry *entry, struct inode *inode) {
  struct dentry *alias;
  hlist_for_each_entry(alias, &inode->i_dentry, d_alias) {
    if (alias->d_name.hash != entry->d_name.hash || alias->d_parent != entry->d_parent) continue;
    if (!dentry_name_matches(alias, entry->d_parent, &entry->d_name)) continue;
    if (!d_unhashed(alias)) return nullptr;
    dget(alias);
    dentry_rehash_raw(alias);
    return alias;
  }
  return nullptr;
}

// ---- lookup ------------------------------------------------------------------------------------

bool dentry_name_matches(const struct dentry *dentry, const struct dentry *parent, const struct hashed_name *name) {
  if (parent->d_flags & DF_OP_COMPARE)
    return parent->d_op->compare(dentry, dentry->d_name.len, (const char *)dentry->d_name.name, name) == 0;
  return dentry->d_name.len == name->len && name_bytes_equal(dentry->d_name.name, name->name, name->len);
}

// The hashed child of `parent` with this name, referenced, or null.
static struct dentry *d_lookup_locked(const struct dentry *parent, const struct hashed_name *name) {
  struct dentry *d;
  hlist_for_each_entry(d, d_hash_chain(name->hash), d_hash) {
    if (d->d_name.hash != name->hash || d->d_parent != parent || d_unhashed(d)) continue;
    if (!dentry_name_matches(d, parent, name)) continue;
    d->d_count++;
    return d;
  }
  return nullptr;
}

struct dentry *d_lookup(const struct dentry *parent, const struct hashed_name *name) {
  struct dentry *d;
  u32 seq;
  // A rename meanwhile may have moved the dentry between chains.
  do {
    seq = rename_lock_read_begin();
    d = d_lookup_locked(parent, name);
    if (d) break;
  } while (rename_lock_read_retry(seq));
  return d;
}

struct dentry *d_hash_and_lookup(struct dentry *dir, struct hashed_name *name) {
  name->hash = full_name_hash(dir, (const char *)name->name, name->len);
  if (dir->d_flags & DF_OP_HASH) {
    int err = dir->d_op->hash(dir, name);
    if (err < 0) return (struct dentry *)ERR_PTR(err);
  }
  return d_lookup(dir, name);
}

struct dentry *dentry_lookup_rcu(const struct dentry *parent, const struct hashed_name *name, u32 *seqp) {
  u64 hashlen = hashed_name_hashlen(name);
  struct dentry *d;
  hlist_for_each_entry(d, d_hash_chain(name->hash), d_hash) {
    u32 seq = READ_ONCE(d->d_seq) & ~1u;
    if (READ_ONCE(d->d_parent) != parent || d_unhashed(d)) continue;
    if (parent->d_flags & DF_OP_COMPARE) {
      // The filesystem's comparison gets a name and length read consistently.
      seq = seqcount_read_begin(&d->d_seq);
      if (d->d_name.hash != name->hash) continue;
      unsigned int len = READ_ONCE(d->d_name.len);
      const char *s = (const char *)READ_ONCE(d->d_name.name);
      if (seqcount_read_retry(&d->d_seq, seq)) continue;
      if (parent->d_op->compare(d, len, s, name)) continue;
    } else {
      if (hashed_name_hashlen(&d->d_name) != hashlen) continue;
      if (!name_bytes_equal(d->d_name.name, name->name, name->len)) continue;
    }
    *seqp = seq;
    return d;
  }
  return nullptr;
}

// Takes a reference unless the dentry is dead.
bool dentry_get_not_dead(struct dentry *d) {
  if (d->d_count < 0) return false;
  d->d_count++;
  return true;
}

// Sleeps until the in-lookup dentry's lookup ended.
static void dentry_wait_lookup(struct dentry *d) {
  struct wait_queue_head *wq = d->d_wait;
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  while (d_in_lookup(d)) {
    prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
    if (!d_in_lookup(d)) break;
    schedule();
  }
  // Woken by the end of the lookup, the entry is off the queue already
  // (the queue, on the looker's stack, may be gone): finish_wait leaves it.
  finish_wait(wq, &wait);
}

struct dentry *d_alloc_parallel(struct dentry *parent, const struct hashed_name *name, struct wait_queue_head *wq) {
  struct dentry *fresh = d_alloc(parent, name);
  if (!fresh) return (struct dentry *)ERR_PTR(-ENOMEM);
  struct hlist_head *chain = in_lookup_chain(parent, name->hash);
  for (;;) {
    u32 dir_seq = smp_load_acquire(&parent->d_inode->i_dir_seq);
    u32 r_seq = rename_lock_read_begin();
    u32 d_seq;
    struct dentry *d = dentry_lookup_rcu(parent, name, &d_seq);
    if (d) {
      if (!dentry_get_not_dead(d)) continue;
      if (seqcount_read_retry(&d->d_seq, d_seq)) {
        dput(d);
        continue;
      }
      dput(fresh);
      return d;
    }
    if (rename_lock_read_retry(r_seq) || (dir_seq & 1) || READ_ONCE(parent->d_inode->i_dir_seq) != dir_seq)
      continue;
    // Is another task looking the same name up already?
    bool retry = false;
    hlist_for_each_entry(d, chain, d_in_lookup_hash) {
      if (d->d_name.hash != name->hash || d->d_parent != parent) continue;
      if (!dentry_name_matches(d, parent, name)) continue;
      if (!dentry_get_not_dead(d)) {
        retry = true;
        break;
      }
      dentry_wait_lookup(d);
      // Most likely what a lookup would find now; anything else: start over.
      if (d->d_name.hash == name->hash && d->d_parent == parent && !d_unhashed(d) &&
          dentry_name_matches(d, parent, name)) {
        dput(fresh);
        return d;
      }
      dput(d);
      retry = true;
      break;
    }
    if (retry) continue;
    fresh->d_flags |= DF_PAR_LOOKUP;
    fresh->d_wait = wq;
    hlist_add_head(&fresh->d_in_lookup_hash, chain);
    return fresh;
  }
}

struct dentry *d_find_any_alias(struct inode *inode) { return first_alias(inode); }

struct dentry *d_find_alias(struct inode *inode) {
  if (S_ISDIR(inode->i_mode)) return first_alias(inode);
  struct dentry *d;
  hlist_for_each_entry(d, &inode->i_dentry, d_alias) {
    if (!d_unhashed(d)) return dget(d);
  }
  return nullptr;
}

struct dentry *dget_parent(struct dentry *dentry) {
  struct dentry *p = READ_ONCE(dentry->d_parent);
  BUG_ON(p->d_count <= 0);
  p->d_count++;
  return p;
}

struct dentry *dentry_find_ancestor_child(struct dentry *p1, struct dentry *p2) {
  for (struct dentry *p = p2; !IS_ROOT(p); p = p->d_parent)
    if (p->d_parent == p1) return p;
  return nullptr;
}

bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry) {
  if (new_dentry == old_dentry) return true;
  bool result;
  u32 seq;
  do {
    seq = rename_lock_read_begin();
    result = dentry_find_ancestor_child(old_dentry, new_dentry) != nullptr;
  } while (rename_lock_read_retry(seq));
  return result;
}

// ---- splicing ----------------------------------------------------------------------------------

static void dentry_move_locked(struct dentry *dentry, struct dentry *target, bool exchange);

// Moves the directory's existing alias into the place of `dentry`: 0, or
// -ESTALE when the locks a cross-directory move needs are busy.
static int dentry_unalias(struct dentry *dentry, struct dentry *alias) {
  struct mutex *m1 = nullptr;
  struct inode *m2 = nullptr;
  int ret = -ESTALE;
  if (alias->d_parent != dentry->d_parent) {
    if (!mutex_trylock(&dentry->d_sb->s_vfs_rename_mutex)) goto out;
    m1 = &dentry->d_sb->s_vfs_rename_mutex;
    if (!inode_trylock_shared(alias->d_parent->d_inode)) goto out;
    m2 = alias->d_parent->d_inode;
  }
  dentry_move_locked(alias, dentry, false);
  ret = 0;
out:
  if (m2) inode_unlock_shared(m2);
  if (m1) mutex_unlock(m1);
  return ret;
}

static DEFINE_RATELIMIT_RECORD(splice_loop_rs, 5 * HZ, 10);

struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry) {
  if (IS_ERR(inode)) return (struct dentry *)inode;
  BUG_ON(!d_unhashed(dentry));
  if (inode && S_ISDIR(inode->i_mode)) {
    struct dentry *alias = first_alias(inode);
    if (alias) {
      seqcount_write_begin(&rename_lock);
      if (dentry_find_ancestor_child(alias, dentry)) {
        seqcount_write_end(&rename_lock);
        dput(alias);
        alias = (struct dentry *)ERR_PTR(-ELOOP);
        if (__ratelimit(&splice_loop_rs))
          pr_warn("VFS: Lookup of '%s' in %s %s would have caused loop\n", dentry->d_name.name,
                  inode->i_sb->s_type->name, inode->i_sb->s_id);
      } else if (!IS_ROOT(alias)) {
        struct dentry *old_parent = dget(alias->d_parent);
        int err = dentry_unalias(dentry, alias);
        seqcount_write_end(&rename_lock);
        if (err) {
          dput(alias);
          alias = (struct dentry *)ERR_PTR(err);
        }
        dput(old_parent);
      } else {
        dentry_move_locked(alias, dentry, false);
        seqcount_write_end(&rename_lock);
      }
      iput(inode);
      return alias;
    }
  }
  dentry_add(dentry, inode);
  return nullptr;
}

struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, const struct hashed_name *name) {
  struct hashed_name q = *name;
  struct dentry *found = d_hash_and_lookup(dentry->d_parent, &q);
  if (found) {
    iput(inode);
    return found;
  }
  if (d_in_lookup(dentry)) {
    found = d_alloc_parallel(dentry->d_parent, &q, dentry->d_wait);
    if (IS_ERR(found) || !d_in_lookup(found)) {
      iput(inode);
      return found;
    }
  } else {
    found = d_alloc(dentry->d_parent, &q);
    if (!found) {
      iput(inode);
      return (struct dentry *)ERR_PTR(-ENOMEM);
    }
  }
  struct dentry *res = d_splice_alias(inode, found);
  if (res) {
    if (d_in_lookup(found)) __d_lookup_done(found);
    dput(found);
    return res;
  }
  return found;
}

// ---- killing and dput --------------------------------------------------------------------------

void dentry_free(struct dentry *dentry) {
  WARN_ON(!hlist_unhashed(&dentry->d_alias));
  if (d_name_is_long(dentry)) {
    struct dentry_long_name *p = long_name(dentry);
    if (atomic_dec_and_test(&p->u.count)) {
      call_rcu(&dentry->d_rcu, dentry_free_with_name_rcu);
      return;
    }
  }
  if (dentry->d_flags & DF_NORCU)
    kmem_cache_free(dentry_cache, dentry);
  else
    call_rcu(&dentry->d_rcu, dentry_free_rcu);
}

// Makes the dentry negative and drops its inode.
static void dentry_unlink_inode(struct dentry *dentry) {
  struct inode *inode = dentry->d_inode;
  seqcount_write_begin(&dentry->d_seq);
  dentry->d_flags &= ~(DF_ENTRY_TYPE | DF_FALLTHRU | DF_NEED_AUTOMOUNT);
  WRITE_ONCE(dentry->d_inode, nullptr);
  if (dentry_on_lru(dentry)) dentry_count_negative++;
  hlist_del_init(&dentry->d_alias);
  seqcount_write_end(&dentry->d_seq);
  if (!inode->i_nlink) fsnotify_hook_inode_removed(inode);
  if (dentry->d_op && dentry->d_op->put_inode)
    dentry->d_op->put_inode(dentry, inode);
  else
    iput(inode);
}

// Out of the parent's children; a walker parked on the dentry resumes at
// the next sibling that is not a cursor.
static void dentry_unlist(struct dentry *dentry, struct dentry *parent) {
  dentry->d_flags |= DF_KILLED;
  if (list_empty(&dentry->d_child)) return;
  __list_del_entry(&dentry->d_child);
  while (dentry->d_child.next != &parent->d_subdirs) {
    struct dentry *next = list_entry(dentry->d_child.next, struct dentry, d_child);
    if (!(next->d_flags & DF_CURSOR)) break;
    dentry->d_child.next = next->d_child.next;
  }
}

struct dentry *dentry_kill(struct dentry *dentry) {
  struct dentry *parent = IS_ROOT(dentry) ? nullptr : dentry->d_parent;
  dentry->d_count = DENTRY_DEAD;
  if (dentry->d_flags & DF_OP_PRUNE) dentry->d_op->prune(dentry);
  if (dentry_on_lru(dentry)) dentry_lru_del(dentry);
  __d_drop(dentry);
  dentry_unlist(dentry, dentry->d_parent);
  if (dentry->d_inode) dentry_unlink_inode(dentry);
  dentry_count_total--;
  if (dentry->d_op && dentry->d_op->release) dentry->d_op->release(dentry);
  if (dentry->d_flags & DF_SHRINK_LIST)
    dentry->d_flags |= DF_MAY_FREE;
  else
    dentry_free(dentry);
  return parent;
}

// Whether a dentry whose last reference goes stays cached.
static bool dentry_retained(struct dentry *dentry) {
  if (WARN_ON(d_in_lookup(dentry))) {
    // Its lookup never ended; end it so the in-lookup chain does not keep a
    // dentry that is about to be freed.
    __d_lookup_done(dentry);
    return false;
  }
  if (d_unhashed(dentry) || (dentry->d_flags & (DF_DISCONNECTED | DF_DONTCACHE))) return false;
  if ((dentry->d_flags & DF_OP_DELETE) && dentry->d_op->delete_dentry(dentry)) return false;
  return true;
}

// Drops the last reference of a retained dentry: on the LRU (or referenced there).
static void dentry_retain(struct dentry *dentry) {
  dentry->d_count = 0;
  if (!(dentry->d_flags & DF_LRU_LIST))
    dentry_lru_add(dentry);
  else
    dentry->d_flags |= DF_REFERENCED;
}

void dput(struct dentry *dentry) {
  while (dentry) {
    if (dentry->d_count > 1) {
      dentry->d_count--;
      return;
    }
    if (dentry_retained(dentry)) {
      dentry_retain(dentry);
      return;
    }
    dentry = dentry_kill(dentry);
    _cond_resched();
  }
}

void dentry_put_to_dispose(struct dentry *dentry, struct list_head *list) {
  if (dentry->d_count > 1) {
    dentry->d_count--;
    return;
  }
  if (dentry_retained(dentry))
    dentry_retain(dentry);
  else
    dentry_put_into_list(dentry, list);
}

void d_delete(struct dentry *dentry) {
  if (dentry->d_count == 1) {
    dentry->d_flags &= ~DF_CANT_MOUNT;
    dentry_unlink_inode(dentry);
  } else {
    __d_drop(dentry);
  }
}

void d_prune_aliases(struct inode *inode) {
restart:
  struct dentry *d;
  hlist_for_each_entry(d, &inode->i_dentry, d_alias) {
    if (d->d_count) continue;
    dput(dentry_kill(d));
    goto restart;
  }
}

void d_mark_dontcache(struct inode *inode) {
  struct dentry *d;
  hlist_for_each_entry(d, &inode->i_dentry, d_alias) d->d_flags |= DF_DONTCACHE;
  inode->i_state |= ISTATE_DONTCACHE;
}

// ---- renames -----------------------------------------------------------------------------------

// The dentry takes the target's name: a long one is shared, an inline one copied.
static void dentry_copy_name(struct dentry *dentry, struct dentry *target) {
  struct dentry_long_name *old = d_name_is_long(dentry) ? long_name(dentry) : nullptr;
  if (d_name_is_long(target)) {
    atomic_inc(&long_name(target)->u.count);
    dentry->d_name = target->d_name;
  } else {
    memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
    dentry->d_name.name = dentry->d_iname;
    dentry->d_name.hash = target->d_name.hash;
    dentry->d_name.len = target->d_name.len;
  }
  if (old) long_name_put(old);
}

static void dentry_swap_names(struct dentry *dentry, struct dentry *target) {
  if (d_name_is_long(target)) {
    if (d_name_is_long(dentry)) {
      nv::swap(target->d_name.name, dentry->d_name.name);
    } else {
      memcpy(target->d_iname, dentry->d_name.name, dentry->d_name.len + 1);
      dentry->d_name.name = target->d_name.name;
      target->d_name.name = target->d_iname;
    }
  } else if (d_name_is_long(dentry)) {
    memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
    target->d_name.name = dentry->d_name.name;
    dentry->d_name.name = dentry->d_iname;
  } else {
    unsigned char tmp[DNAME_INLINE_LEN];
    memcpy(tmp, dentry->d_iname, DNAME_INLINE_LEN);
    memcpy(dentry->d_iname, target->d_iname, DNAME_INLINE_LEN);
    memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
  }
  nv::swap(dentry->d_name.hash, target->d_name.hash);
  nv::swap(dentry->d_name.len, target->d_name.len);
}

static void dentry_move_locked(struct dentry *dentry, struct dentry *target, bool exchange) {
  WARN_ON(!dentry->d_inode);
  if (WARN_ON(dentry == target)) return;
  BUG_ON(dentry_find_ancestor_child(dentry, target));
  BUG_ON(dentry_find_ancestor_child(target, dentry));
  u32 n = 0;
  struct inode *dir = dentry_lookup_end_in_change(target, &n);
  seqcount_write_begin(&dentry->d_seq);
  seqcount_write_begin(&target->d_seq);
  dentry_unhash_raw(dentry);
  dentry_unhash_raw(target);
  struct dentry *old_parent = dentry->d_parent;
  dentry->d_parent = target->d_parent;
  if (!exchange) {
    dentry_copy_name(dentry, target);
    target->d_hash.pprev = nullptr;
    dentry->d_parent->d_count++;
    if (dentry != old_parent) WARN_ON(!--old_parent->d_count);
  } else {
    target->d_parent = old_parent;
    dentry_swap_names(dentry, target);
    list_move(&target->d_child, &target->d_parent->d_subdirs);
    dentry_rehash_raw(target);
    dentry_update_watched(target);
  }
  list_move(&dentry->d_child, &dentry->d_parent->d_subdirs);
  dentry_rehash_raw(dentry);
  dentry_update_watched(dentry);
  seqcount_write_end(&target->d_seq);
  seqcount_write_end(&dentry->d_seq);
  if (dir) dir_change_end(dir, n);
}

void d_move(struct dentry *dentry, struct dentry *target) {
  seqcount_write_begin(&rename_lock);
  dentry_move_locked(dentry, target, false);
  seqcount_write_end(&rename_lock);
}

void d_exchange_pair(struct dentry *dentry1, struct dentry *dentry2) {
  seqcount_write_begin(&rename_lock);
  WARN_ON(!dentry1->d_inode);
  WARN_ON(!dentry2->d_inode);
  WARN_ON(IS_ROOT(dentry1));
  WARN_ON(IS_ROOT(dentry2));
  dentry_move_locked(dentry1, dentry2, true);
  seqcount_write_end(&rename_lock);
}

void take_dentry_name_snapshot(struct name_snapshot *name, struct dentry *dentry) {
  name->name = dentry->d_name;
  if (d_name_is_long(dentry)) {
    atomic_inc(&long_name(dentry)->u.count);
  } else {
    memcpy(name->inline_name, dentry->d_iname, dentry->d_name.len + 1);
    name->name.name = name->inline_name;
  }
}

void release_dentry_name_snapshot(struct name_snapshot *name) {
  if (name->name.name != name->inline_name) long_name_put(long_name_of(name->name.name));
}

int dentry_mark_mounted(struct dentry *dentry) {
  int ret = -ENOENT;
  seqcount_write_begin(&rename_lock);
  for (struct dentry *p = dentry->d_parent; !IS_ROOT(p); p = p->d_parent)
    if (d_unhashed(p)) goto out;
  if (!d_unlinked(dentry)) {
    ret = -EBUSY;
    if (!d_mountpoint(dentry)) {
      dentry->d_flags |= DF_MOUNTED;
      ret = 0;
    }
  }
out:
  seqcount_write_end(&rename_lock);
  return ret;
}
