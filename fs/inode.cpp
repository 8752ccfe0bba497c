// The inode cache: allocation and initialisation, the hash of (instance,
// number or key) with the lookups that wait for new and dying inodes,
// references and the final iput, eviction, the instance LRU and its
// shrinker scan, and deferred freeing.
//
// One processor and no preemption inside these sequences: the hash,
// instance-list and per-inode locks reduce to not sleeping.
#include "nolvo/bdev.h"
#include "nolvo/bug.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fsnotify.h"
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/large_hash.h"
#include "nolvo/list_lru.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/setup.h"
#include "nolvo/shrinker.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "nolvo/vmscan.h"
#include "nolvo/vmstat.h"
#include "nolvo/wait_bit.h"
#include "nolvo/writeback.h"
#include "inode_internal.h"

// The total rises in inode_init_always and falls in destroy_inode_state; the unused count follows
// membership of an instance's LRU. Both are signed, and readers clamp them at 0.
long inode_count_total, inode_count_unused;
struct inode_state inode_state_record;

const struct inode_ops empty_inode_ops = {};

// The open operation of an inode nobody gave a file table: no device or file behind it.
static int open_refused(struct inode *inode, struct file *file) { return -ENXIO; }
const struct file_ops open_refused_file_ops = {.open = open_refused};

namespace {

struct kmem_cache *inode_cache;
struct hlist_head *inode_hash_table;
unsigned int inode_hash_shift, inode_hash_mask;
unsigned long ihash_entries;

constexpr u32 GOLDEN_RATIO_32 = 0x61C88647u;

// Mixes the instance's address into the key, so equal numbers on two instances usually fall in
// different chains. Just the low 32 bits of the key take part: 5 and 0x100000005 share a chain
// within an instance, so a walker must compare the full key and the instance itself. The mask
// picks the chain: with 0xFFF, a mixed value of 0x12345 gives chain 0x345.
inline struct hlist_head *inode_chain(const struct super_block *sb, unsigned long key) {
  u32 v = (u32)key, s = (u32)(unsigned long)sb;
  u32 t = (v * s) ^ ((v + GOLDEN_RATIO_32) >> 6);
  t = t ^ ((t ^ GOLDEN_RATIO_32) >> inode_hash_shift);
  return inode_hash_table + (t & inode_hash_mask);
}

inline bool resched_due(void) { return test_task_thread_flag(current_task, TIF_NEED_RESCHED); }

} // namespace

// Falls back to the initial namespace for a null instance as well as for one without a namespace
// of its own.
struct user_namespace *inode_sb_userns(const struct super_block *sb) {
  return sb && sb->s_user_ns ? sb->s_user_ns : &init_user_ns;
}

void inode_state_update(void) {
  inode_state_record.nr_inodes = max(inode_count_total, 0L);
  inode_state_record.nr_unused = max(inode_count_unused, 0L);
}

// Counts each inode that is not on an LRU as if dirty, so clean inodes in use are included: 1000
// in total with 300 unused gives 700. Clamping each term first keeps a negative unused count from
// raising the result.
long inodes_dirty_estimate(void) {
  long total = max(inode_count_total, 0L), unused = max(inode_count_unused, 0L);
  return max(total - unused, 0L);
}

// ---- start-up ----------------------------------------------------------------------------------

static int __init ihash_entries_setup(char *str) {
  // Base 0 lets the number be written in decimal, octal or with 0x. It has to be parsed before
  // inode_cache_setup_early reads it to size the table.
  if (str) ihash_entries = simple_strtoul(str, &str, 0);
  return 1;
}
__setup("ihash_entries=", ihash_entries_setup);

void __init inode_cache_setup_early(void) {
  // Also fills in the shift and mask that inode_chain depends on, so it must run before the first
  // inode is hashed or looked up. A zeroed head is an empty chain, which is why no loop
  // initialises the heads.
  inode_hash_table = (struct hlist_head *)large_hash_table_alloc(
      "Inode-cache", sizeof(struct hlist_head), ihash_entries, 14, HASH_EARLY | HASH_ZERO, &inode_hash_shift,
      &inode_hash_mask, 0, 0);
}

// Runs when the slab creates an object, not at each allocation. A freed inode must therefore go
// back with its list heads empty, as the next user gets them as they were left.
static void inode_cache_ctor(void *obj) { inode_init_once((struct inode *)obj); }

void __init inode_cache_setup(void) {
  // SLAB_PANIC stops the boot if the cache cannot be made, so the result needs no test.
  inode_cache = kmem_cache_create("inode_cache", sizeof(struct inode), 0,
                                  SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_ACCOUNT, inode_cache_ctor);
}

// ---- allocation --------------------------------------------------------------------------------

void inode_init_once(struct inode *inode) {
  // Sets up what lasts across reuses of the same memory. inode_init_always does not repeat these
  // list heads, and inode_alloc does not call this for an inode from a filesystem's alloc_inode,
  // so such memory needs it done on its own side.
  memset(inode, 0, sizeof(*inode));
  INIT_HLIST_NODE(&inode->i_hash);
  INIT_LIST_HEAD(&inode->i_devices);
  INIT_LIST_HEAD(&inode->i_io_list);
  INIT_LIST_HEAD(&inode->i_wb_list);
  INIT_LIST_HEAD(&inode->i_lru);
  INIT_LIST_HEAD(&inode->i_sb_list);
  address_space_init_once(&inode->i_data);
}

// Resets the fields that a previous use of the object may have left behind. i_state and i_ino are
// not touched: callers of inode_alloc must set the state before they hash or list the inode.
int inode_init_always(struct super_block *sb, struct inode *inode) {
  struct address_space *const mapping = &inode->i_data;
  struct user_namespace *ns = inode_sb_userns(sb);
  inode->i_sb = sb;
  inode->i_blkbits = sb->s_blocksize_bits;
  inode->i_flags = 0;
  inode->i_sequence = 0;
  // The one reference belongs to whoever asked for the allocation.
  atomic_set(&inode->i_count, 1);
  inode->i_op = &empty_inode_ops;
  inode->i_fop = &open_refused_file_ops;
  // Starts at 1 because destroy_inode_state takes 0 for an unlinked inode and would lower
  // s_unlinked_in_use, which was not raised for this one.
  inode->i_nlink = 1;
  inode->i_opflags = sb->s_xattr_handlers ? IOPF_XATTR : 0;
  inode->i_uid = make_kuid(ns, 0);
  inode->i_gid = make_kgid(ns, 0);
  atomic_set(&inode->i_writecount, 0);
  inode->i_size = 0;
  inode->i_write_hint = 0;
  inode->i_blocks = 0;
  inode->i_bytes = 0;
  inode->i_generation = 0;
  inode->i_dir_seq = 0;
  inode->i_rdev = 0;
  inode->dirtied_when = 0;
  inode->i_wb_frn_winner = 0;
  inode->i_wb_frn_avg_time = 0;
  inode->i_wb_frn_history = 0;
  init_rwsem(&inode->i_rwsem);
  atomic_set(&inode->i_dio_count, 0);
  mapping->aops = &empty_aops;
  mapping->host = inode;
  mapping->flags = 0;
  if (sb->s_type && (sb->s_type->flags & FS_TYPE_THP_SUPPORT)) mapping->flags |= 1UL << AS_THP_SUPPORT;
  mapping->wb_error_seq = 0;
  atomic_set(&mapping->writable_map_count, 0);
  mapping->page_alloc_flags = GFP_HIGHUSER_MOVABLE;
  mapping->private_data = nullptr;
  mapping->writeback_cursor = 0;
  inode->i_private = nullptr;
  // The inode begins with its own embedded mapping; code that wants the pages goes through
  // i_mapping, while eviction here works on i_data.
  inode->i_mapping = mapping;
  INIT_HLIST_HEAD(&inode->i_dentry);
  // The marker means "not looked up yet", as distinct from null; acl_is_cached keeps
  // destroy_inode_state from releasing it as if it were an ACL.
  inode->i_acl = inode->i_default_acl = ACL_NOT_CACHED;
  inode->i_fsnotify_mask = 0;
  inode->i_flctx = nullptr;
  inode_count_total++;
  return 0;
}

void free_inode_nonrcu(struct inode *inode) { kmem_cache_free(inode_cache, inode); }

// Normally runs after the grace period that inode_destroy requests. Without a filesystem hook the
// memory goes back to inode_cache, so a filesystem with its own allocator has to supply free_inode
// or do all the freeing in destroy_inode.
static void inode_free_rcu(struct rcu_entry *head) {
  struct inode *inode = container_of(head, struct inode, i_rcu);
  if (inode->free_inode)
    inode->free_inode(inode);
  else
    free_inode_nonrcu(inode);
}

// An ACL pointer holds an ACL, not null or a marker (bit 0 set).
static inline bool acl_is_cached(const struct posix_acl *acl) { return acl && !((unsigned long)acl & 1); }

// Releases what the inode holds besides its memory.
static void destroy_inode_state(struct inode *inode) {
  // Buffers still associated with the inode would keep pointing into memory about to be freed.
  BUG_ON(inode_has_buffer_list(inode));
  // Only a cleared inode should still name its writeback owner.
  if (inode->i_wb) WARN_ON_ONCE(!(inode->i_state & ISTATE_CLEAR));
  inode_detach_wb(inode);
  __fsnotify_inode_delete(inode);
  lock_ctx_free(inode);
  // An inode whose link count fell to 0 was added to s_unlinked_in_use by drop_nlink or
  // clear_nlink; its destruction settles that entry.
  if (!inode->i_nlink) {
    WARN_ON(atomic_read(&inode->i_sb->s_unlinked_in_use) == 0);
    atomic_dec(&inode->i_sb->s_unlinked_in_use);
  }
  if (acl_is_cached(inode->i_acl)) posix_acl_release(inode->i_acl);
  if (acl_is_cached(inode->i_default_acl)) posix_acl_release(inode->i_default_acl);
  inode_count_total--;
}

// Tears down the state at once and the memory by the hooks present. With destroy_inode alone, the
// filesystem frees the memory itself; with both hooks, destroy_inode runs now and free_inode after
// the grace period; with neither, the memory returns to inode_cache after the grace period.
static void inode_destroy(struct inode *inode) {
  const struct super_ops *ops = inode->i_sb->s_op;
  BUG_ON(!list_empty(&inode->i_lru));
  destroy_inode_state(inode);
  if (ops->destroy_inode) {
    ops->destroy_inode(inode);
    if (!ops->free_inode) return;
  }
  // Kept in the inode so that the callback need not reach through i_sb once the grace period is
  // over.
  inode->free_inode = ops->free_inode;
  // The delay keeps the memory readable for walkers that hold no reference, such as those in
  // find_inode_rcu.
  call_rcu(&inode->i_rcu, inode_free_rcu);
}

// Gives an inode with one reference that is neither hashed nor on the instance's list, or null.
// Since nobody else can find it yet, a caller may still discard it with inode_destroy.
struct inode *inode_alloc(struct super_block *sb) {
  const struct super_ops *ops = sb->s_op;
  struct inode *inode =
      ops->alloc_inode ? ops->alloc_inode(sb) : (struct inode *)kmem_cache_alloc(inode_cache, GFP_KERNEL);
  if (!inode) return nullptr;
  if (inode_init_always(sb, inode)) {
    if (ops->destroy_inode) {
      ops->destroy_inode(inode);
      if (!ops->free_inode) return nullptr;
    }
    inode->free_inode = ops->free_inode;
    // Called directly, with no grace period, because the inode was not published to any walker.
    inode_free_rcu(&inode->i_rcu);
    return nullptr;
  }
  return inode;
}

void inode_sb_list_add(struct inode *inode) { list_add(&inode->i_sb_list, &inode->i_sb->s_inodes); }

// The emptiness test lets inodes from new_inode_unlisted, which were not put on the list, go
// through the same eviction.
static void inode_sb_list_del(struct inode *inode) {
  if (!list_empty(&inode->i_sb_list)) list_del_init(&inode->i_sb_list);
}

// An inode left off s_inodes is not found by evict_unused_inodes, so it goes away through its
// references alone.
struct inode *new_inode_unlisted(struct super_block *sb) {
  struct inode *inode = inode_alloc(sb);
  if (inode) {
    inode->i_state = 0;
    INIT_LIST_HEAD(&inode->i_sb_list);
  }
  return inode;
}

struct inode *new_inode(struct super_block *sb) {
  struct inode *inode = new_inode_unlisted(sb);
  if (inode) inode_sb_list_add(inode);
  return inode;
}

unsigned long get_next_ino_last;

unsigned long get_next_ino(void) {
  unsigned long res = ++get_next_ino_last;
  // Zero is skipped when the counter wraps: after the largest value the increment gives 0, and a
  // second one gives 1. Numbers can repeat from then on.
  if (unlikely(!res)) res = ++get_next_ino_last;
  return res;
}

// ---- the hash ----------------------------------------------------------------------------------

void __insert_inode_hash(struct inode *inode, unsigned long key) {
  // Links without looking for a duplicate; a caller that needs the key to be unique must have
  // checked it, or use the insert_inode_locked forms.
  hlist_add_head(&inode->i_hash, inode_chain(inode->i_sb, key));
}

void __remove_inode_hash(struct inode *inode) {
  // `next` stays for lock-free walkers still on the chain.
  __hlist_del(&inode->i_hash);
  // A null pprev is what marks the inode as unhashed. inode_ready and generic_drop_inode both
  // decide by that.
  inode->i_hash.pprev = nullptr;
}

void remove_inode_hash(struct inode *inode) {
  // A pprev that points at the inode's own next means it counts as hashed but sits on no chain, so
  // there is nothing to unlink.
  if (!inode_unhashed(inode) && inode->i_hash.pprev != &inode->i_hash.next) __remove_inode_hash(inode);
}

// Sleeps until the dying inode woke its waiters (at the end of eviction).
static void wait_on_freeing_inode(struct inode *inode) {
  struct bit_wait_entry we;
  we.key = {&inode->i_state, ISTATE_NEW_BIT, 0};
  init_waitqueue_func_entry(&we.wq_entry, wake_bit_function, current_task);
  // The queue is looked up before sleeping, because after the wake-up the inode's memory may be
  // gone; finish_wait then touches the queue and the local entry alone. For the same reason the
  // state is not tested again here, and the caller starts its walk over.
  struct wait_queue_head *wq = bit_waitqueue(&inode->i_state, ISTATE_NEW_BIT);
  // The caller saw the dying state and has not slept since, so the wake-up at the end of eviction
  // cannot have come before this entry is queued.
  prepare_to_wait(wq, &we.wq_entry, TASK_UNINTERRUPTIBLE);
  schedule();
  finish_wait(wq, &we.wq_entry);
}

static void wait_on_inode(struct inode *inode) {
  wait_on_bit(&inode->i_state, ISTATE_NEW_BIT, TASK_UNINTERRUPTIBLE);
}

// The inode matching `match` in the chain, referenced; -ESTALE for one being
// created; null.  Waits for dying ones to go.
template <typename Match>
static struct inode *find_inode(struct super_block *sb, struct hlist_head *head, Match match) {
repeat:
  struct inode *inode;
  hlist_for_each_entry(inode, head, i_hash) {
    if (inode->i_sb != sb || !match(inode)) continue;
    if (inode->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE)) {
      wait_on_freeing_inode(inode);
      // Both the inode and its chain link may have been freed during the sleep, so the walk
      // restarts from the head.
      goto repeat;
    }
    // A half-created inode is reported instead of waited for; iget_locked and the ilookup forms
    // turn the error into null.
    if (unlikely(inode->i_state & ISTATE_CREATING)) return (struct inode *)ERR_PTR(-ESTALE);
    // Nothing sleeps between the state test and this increment, so the final iput cannot start in
    // between.
    atomic_inc(&inode->i_count);
    return inode;
  }
  return nullptr;
}

static struct inode *find_inode_fast(struct super_block *sb, struct hlist_head *head, unsigned long ino) {
  return find_inode(sb, head, [ino](struct inode *i) { return i->i_ino == ino; });
}

// Waits for a found inode to be filled; false (reference dropped) when its
// filesystem failed to read it, so the caller looks again.
static bool inode_ready(struct inode *inode) {
  // The reference taken by find_inode keeps the inode in memory during this sleep, which makes the
  // unhashed test afterwards valid.
  wait_on_inode(inode);
  if (unlikely(inode_unhashed(inode))) {
    iput(inode);
    return false;
  }
  return true;
}

// Returns a referenced inode, or null when memory ran out or the number is just being created. If
// ISTATE_NEW is set in the result, the caller has to fill it and then call unlock_new_inode; until
// then every other iget_locked for that number sleeps in inode_ready.
struct inode *iget_locked(struct super_block *sb, unsigned long ino) {
  struct hlist_head *head = inode_chain(sb, ino);
again:
  struct inode *inode = find_inode_fast(sb, head, ino);
  if (inode) {
    if (IS_ERR(inode)) return nullptr;
    if (!inode_ready(inode)) goto again;
    return inode;
  }
  inode = inode_alloc(sb);
  if (!inode) return nullptr;
  // The allocation may have slept.
  struct inode *old = find_inode_fast(sb, head, ino);
  if (!old) {
    inode->i_ino = ino;
    // The state is set before the inode is hashed, so whoever finds it waits and does not read
    // empty fields.
    inode->i_state = ISTATE_NEW;
    hlist_add_head(&inode->i_hash, head);
    inode_sb_list_add(inode);
    return inode;
  }
  // Another task inserted the number while this one was allocating. The spare was neither hashed
  // nor listed, so it can be destroyed outright.
  inode_destroy(inode);
  if (IS_ERR(old)) return nullptr;
  if (!inode_ready(old)) goto again;
  return old;
}

// Returns `inode` itself, now hashed and new, or a referenced existing match, or null when `set`
// fails or the match is still being created. Unless the result is `inode`, the caller still owns
// it and must dispose of it.
struct inode *inode_insert5(struct inode *inode, unsigned long key, int (*test)(struct inode *, void *),
                            int (*set)(struct inode *, void *), void *data) {
  struct hlist_head *head = inode_chain(inode->i_sb, key);
  bool creating = inode->i_state & ISTATE_CREATING;
again:
  struct inode *old = find_inode(inode->i_sb, head, [&](struct inode *i) { return test(i, data); });
  if (old) {
    if (IS_ERR(old)) return nullptr;
    if (!inode_ready(old)) goto again;
    return old;
  }
  // `set` writes the key into the inode before it is hashed, so that `test` can recognise it from
  // the moment it is visible.
  if (set && set(inode, data)) return nullptr;
  inode->i_state |= ISTATE_NEW;
  hlist_add_head(&inode->i_hash, head);
  // An inode passed in with ISTATE_CREATING is taken to be on the instance's list already; adding
  // it twice would corrupt the list.
  if (!creating) inode_sb_list_add(inode);
  return inode;
}

// What it leaves out is the wait for a new inode: the result may still have ISTATE_NEW set and be
// unfilled. It can still sleep, since find_inode waits for dying ones.
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long key, int (*test)(struct inode *, void *),
                              void *data) {
  struct inode *inode = find_inode(sb, inode_chain(sb, key), [&](struct inode *i) { return test(i, data); });
  return IS_ERR(inode) ? nullptr : inode;
}

struct inode *ilookup5(struct super_block *sb, unsigned long key, int (*test)(struct inode *, void *), void *data) {
  struct inode *inode;
  do {
    inode = ilookup5_nowait(sb, key, test, data);
  } while (inode && !inode_ready(inode));
  return inode;
}

struct inode *iget5_locked(struct super_block *sb, unsigned long key, int (*test)(struct inode *, void *),
                           int (*set)(struct inode *, void *), void *data) {
  // Looking first spares the allocation when the inode is cached. inode_insert5 looks again, as
  // the allocation may have slept.
  struct inode *inode = ilookup5(sb, key, test, data);
  if (inode) return inode;
  struct inode *fresh = inode_alloc(sb);
  if (!fresh) return nullptr;
  // inode_alloc leaves the state as it found it, and a stale ISTATE_CREATING would make
  // inode_insert5 skip the instance's list.
  fresh->i_state = 0;
  inode = inode_insert5(fresh, key, test, set, data);
  // Covers both an existing match and null, so the spare is not leaked when `set` refuses.
  if (inode != fresh) inode_destroy(fresh);
  return inode;
}

// The lookup half of iget_locked: it waits for new and dying inodes but creates nothing, so null
// can mean simply not cached.
struct inode *ilookup(struct super_block *sb, unsigned long ino) {
  struct hlist_head *head = inode_chain(sb, ino);
  struct inode *inode;
  do {
    inode = find_inode_fast(sb, head, ino);
    if (IS_ERR(inode)) return nullptr;
  } while (inode && !inode_ready(inode));
  return inode;
}

struct inode *find_inode_nowait(struct super_block *sb, unsigned long key,
                                int (*match)(struct inode *, unsigned long, void *), void *data) {
  struct inode *inode;
  hlist_for_each_entry(inode, inode_chain(sb, key), i_hash) {
    if (inode->i_sb != sb) continue;
    // `match` steers the walk: 0 goes on to the next inode, 1 returns this one, and any other
    // value ends the search with null. No reference is taken here, so a `match` that wants the
    // inode kept must take it itself.
    int m = match(inode, key, data);
    if (m == 0) continue;
    return m == 1 ? inode : nullptr;
  }
  return nullptr;
}

// Takes no reference and does not wait, so the result is good only while the caller's RCU read
// section lasts. Dying inodes are skipped, but new and half-created ones can be returned.
struct inode *find_inode_rcu(struct super_block *sb, unsigned long key, int (*test)(struct inode *, void *),
                             void *data) {
  struct inode *inode;
  hlist_for_each_entry(inode, inode_chain(sb, key), i_hash) {
    if (inode->i_sb == sb && !(READ_ONCE(inode->i_state) & (ISTATE_FREEING | ISTATE_WILL_FREE)) &&
        test(inode, data))
      return inode;
  }
  return nullptr;
}

struct inode *find_inode_by_ino_rcu(struct super_block *sb, unsigned long ino) {
  struct inode *inode;
  hlist_for_each_entry(inode, inode_chain(sb, ino), i_hash) {
    if (inode->i_ino == ino && inode->i_sb == sb &&
        !(READ_ONCE(inode->i_state) & (ISTATE_FREEING | ISTATE_WILL_FREE)))
      return inode;
  }
  return nullptr;
}

// Claims the number in i_ino for an inode being created: 0 with the inode hashed as new and
// creating, or -EBUSY. Dying holders of the number are passed over, not waited for.
int insert_inode_locked(struct inode *inode) {
  struct super_block *sb = inode->i_sb;
  unsigned long ino = inode->i_ino;
  struct hlist_head *head = inode_chain(sb, ino);
  for (;;) {
    struct inode *old = nullptr, *i;
    hlist_for_each_entry(i, head, i_hash) {
      if (i->i_ino != ino || i->i_sb != sb) continue;
      if (i->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE)) continue;
      old = i;
      break;
    }
    if (!old) {
      inode->i_state |= ISTATE_NEW | ISTATE_CREATING;
      hlist_add_head(&inode->i_hash, head);
      return 0;
    }
    if (old->i_state & ISTATE_CREATING) return -EBUSY;
    atomic_inc(&old->i_count);
    wait_on_inode(old);
    // Read before iput, which may free the inode. Still hashed means the other one was completed
    // and owns the number; unhashed means its setup failed, and the loop tries again.
    bool hashed = !inode_unhashed(old);
    iput(old);
    if (hashed) return -EBUSY;
  }
}

int insert_inode_locked4(struct inode *inode, unsigned long key, int (*test)(struct inode *, void *), void *data) {
  // Set before the call because inode_insert5 uses it to leave the instance's list alone.
  inode->i_state |= ISTATE_CREATING;
  struct inode *old = inode_insert5(inode, key, test, nullptr, data);
  // Null arrives here too, when the match is itself being created; iput ignores null, and both
  // cases mean the key is taken.
  if (old != inode) {
    iput(old);
    return -EBUSY;
  }
  return 0;
}

// Finds a number above `max_reserved` that no hashed inode of the instance uses. The counter is
// shared by all instances. With `max_reserved` 2 and a counter of 0, the counter is lifted to 3,
// and 3 is returned if free, otherwise 4 is tried. After a 32-bit wrap the same lift steps over
// the reserved range again.
unsigned long iunique(struct super_block *sb, unsigned long max_reserved) {
  static unsigned int counter;
  for (;;) {
    if (counter <= max_reserved) counter = (unsigned int)max_reserved + 1;
    unsigned long res = counter++;
    bool used = false;
    struct inode *inode;
    hlist_for_each_entry(inode, inode_chain(sb, res), i_hash) {
      if (inode->i_ino == res && inode->i_sb == sb) {
        used = true;
        break;
      }
    }
    if (!used) return res;
  }
}

void unlock_new_inode(struct inode *inode) {
  WARN_ON(!(inode->i_state & ISTATE_NEW));
  // The bits go before the wake-up, since woken waiters test ISTATE_NEW again and would go back to
  // sleep.
  inode->i_state &= ~(ISTATE_NEW | ISTATE_CREATING);
  wake_up_bit(&inode->i_state, ISTATE_NEW_BIT);
}

// Gives up on an inode that could not be completed. ISTATE_NEW must be cleared before the iput, as
// iput_final warns about it, while ISTATE_CREATING stays so that find_inode still refuses the
// inode.
void discard_new_inode(struct inode *inode) {
  WARN_ON(!(inode->i_state & ISTATE_NEW));
  inode->i_state &= ~ISTATE_NEW;
  wake_up_bit(&inode->i_state, ISTATE_NEW_BIT);
  iput(inode);
}

// ---- references, the final iput and eviction ---------------------------------------------------

void ihold(struct inode *inode) { WARN_ON(atomic_inc_return(&inode->i_count) < 2); }

// Refuses an inode whose freeing has begun. One with no references may be revived while still on
// the LRU; inode_lru_isolate takes it off when the scan reaches it.
struct inode *igrab(struct inode *inode) {
  if (inode->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE)) return nullptr;
  atomic_inc(&inode->i_count);
  return inode;
}

int generic_delete_inode(struct inode *inode) { return 1; }

// With no name left, or no hash entry to be found by, caching the inode would serve nobody.
static int generic_drop_inode(struct inode *inode) { return !inode->i_nlink || inode_unhashed(inode); }

static void inode_lru_list_add(struct inode *inode) {
  // A failed add means the inode is on the LRU already; the flag then earns it one more round in
  // inode_lru_isolate, and the count stays right.
  if (list_lru_add(&inode->i_sb->s_inode_lru, &inode->i_lru))
    inode_count_unused++;
  else
    inode->i_state |= ISTATE_REFERENCED;
}

static void inode_lru_list_del(struct inode *inode) {
  if (list_lru_del(&inode->i_sb->s_inode_lru, &inode->i_lru)) inode_count_unused--;
}

// Onto the LRU when clean and unused on an active instance.
void inode_add_lru(struct inode *inode) {
  if (!(inode->i_state & (ISTATE_DIRTY | ISTATE_SYNC | ISTATE_FREEING | ISTATE_WILL_FREE)) &&
      !atomic_read(&inode->i_count) && (inode->i_sb->s_flags & SB_ACTIVE))
    inode_lru_list_add(inode);
}

// The last step of an evict_inode hook, after its pages, buffers and writeback links are gone. It
// overwrites the whole state, and inode_evict checks for exactly these two bits.
void clear_inode(struct inode *inode) {
  BUG_ON(inode->i_data.nr_cached_pages);
  BUG_ON(!mapping_empty(&inode->i_data));
  BUG_ON(!list_empty(&inode->i_data.private_list));
  BUG_ON(!(inode->i_state & ISTATE_FREEING));
  BUG_ON(inode->i_state & ISTATE_CLEAR);
  BUG_ON(!list_empty(&inode->i_wb_list));
  inode->i_state = ISTATE_FREEING | ISTATE_CLEAR;
}

static void inode_evict(struct inode *inode) {
  const struct super_ops *op = inode->i_sb->s_op;
  BUG_ON(!(inode->i_state & ISTATE_FREEING));
  BUG_ON(!list_empty(&inode->i_lru));
  if (!list_empty(&inode->i_io_list)) inode_io_list_del(inode);
  inode_sb_list_del(inode);
  // Comes before the pages are dropped, so that a writeback already running does not work on a
  // mapping being torn down.
  inode_wait_for_writeback(inode);
  if (op->evict_inode) {
    op->evict_inode(inode);
  } else {
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
  }
  if (S_ISBLK(inode->i_mode) && inode->i_bdev) inode_forget_bdev(inode);
  if (S_ISCHR(inode->i_mode) && inode->i_cdev) cdev_forget_inode(inode);
  // Unhashed only now, after the filesystem has finished: until then a lookup of the same key
  // finds the dying inode and waits, instead of reading it anew while its old copy is still being
  // evicted. The wake-up follows the unhashing so that the repeated walk no longer meets it.
  remove_inode_hash(inode);
  wake_up_bit(&inode->i_state, ISTATE_NEW_BIT);
  BUG_ON(inode->i_state != (ISTATE_FREEING | ISTATE_CLEAR));
  inode_destroy(inode);
}

static void iput_final(struct inode *inode) {
  struct super_block *sb = inode->i_sb;
  const struct super_ops *op = sb->s_op;
  WARN_ON(inode->i_state & ISTATE_NEW);
  int drop = op->drop_inode ? op->drop_inode(inode) : generic_drop_inode(inode);
  // On an active instance an inode worth keeping stays hashed with no references. inode_add_lru
  // declines a dirty one, which then stays cached but off the LRU.
  if (!drop && !(inode->i_state & ISTATE_DONTCACHE) && (sb->s_flags & SB_ACTIVE)) {
    inode_add_lru(inode);
    return;
  }
  if (!drop) {
    // The write may sleep while the count is 0. This bit makes igrab refuse the inode and lookups
    // wait in the meantime; ISTATE_FREEING takes over below without a sleep between.
    inode->i_state |= ISTATE_WILL_FREE;
    write_inode_now(inode, 1);
    WARN_ON(inode->i_state & ISTATE_NEW);
    inode->i_state &= ~ISTATE_WILL_FREE;
  }
  inode->i_state |= ISTATE_FREEING;
  if (!list_empty(&inode->i_lru)) inode_lru_list_del(inode);
  inode_evict(inode);
}

void iput(struct inode *inode) {
  if (!inode) return;
  BUG_ON(inode->i_state & ISTATE_CLEAR);
  for (;;) {
    if (!atomic_dec_and_test(&inode->i_count)) return;
    // An inode without links is going away, so its pending times are not worth writing. Otherwise
    // the reference is taken back for the marking and dropped again by the loop, which also
    // notices anyone who took one meanwhile.
    if (!inode->i_nlink || !(inode->i_state & ISTATE_DIRTY_TIME)) break;
    // Lazily dirty times are written before the inode is let go.
    atomic_inc(&inode->i_count);
    mark_inode_dirty_sync(inode);
  }
  iput_final(inode);
}

static void dispose_list(struct list_head *head) {
  while (!list_empty(head)) {
    struct inode *inode = list_first_entry(head, struct inode, i_lru);
    // i_lru serves as the link of the dispose list once the inode is off the LRU. It must be empty
    // again before inode_evict, which checks it.
    list_del_init(&inode->i_lru);
    inode_evict(inode);
    _cond_resched();
  }
}

// Evicts every inode of the instance that is unused and neither new nor
// dying, and dirty ones only with `kill_dirty`: 1 when one in use or dirty
// was left.
static int evict_unused_inodes(struct super_block *sb, bool kill_dirty) {
  int busy = 0;
  LIST_HEAD(dispose);
again:
  struct inode *inode, *next;
  list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
    if (inode->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE)) continue;
    if (atomic_read(&inode->i_count) || ((inode->i_state & ISTATE_DIRTY) && !kill_dirty)) {
      busy = 1;
      continue;
    }
    // Claims the inode: lookups now wait for it and igrab refuses it, so its count stays at 0
    // until it is disposed of.
    inode->i_state |= ISTATE_FREEING;
    // Has to leave the real LRU first, since the next line uses the same link for the dispose
    // list.
    inode_lru_list_del(inode);
    list_add(&inode->i_lru, &dispose);
    if (resched_due()) {
      dispose_list(&dispose);
      _cond_resched();
      // Evicting may have slept and freed the saved `next`, so the walk starts again. The claimed
      // inodes are off the list by then, so each pass is shorter.
      goto again;
    }
  }
  dispose_list(&dispose);
  return busy;
}

void evict_inodes(struct super_block *sb) { evict_unused_inodes(sb, true); }

int inode_invalidate_all(struct super_block *sb, bool kill_dirty) { return evict_unused_inodes(sb, kill_dirty); }

// ---- the LRU scan ------------------------------------------------------------------------------

static enum list_lru_walk_result inode_lru_isolate(struct list_head *item, struct list_lru_list *list, void *arg) {
  struct inode *inode = container_of(item, struct inode, i_lru);
  // An inode in use or in any state beyond referenced is dropped from the LRU here instead of when
  // it was picked up; its last iput can put it back.
  if (atomic_read(&inode->i_count) || (inode->i_state & ~ISTATE_REFERENCED)) {
    list_lru_isolate(list, &inode->i_lru);
    inode_count_unused--;
    return WALK_REMOVED;
  }
  // A second chance: the first scan clears the mark and moves the inode to the far end, and a
  // later one may take it.
  if (inode->i_state & ISTATE_REFERENCED) {
    inode->i_state &= ~ISTATE_REFERENCED;
    return WALK_ROTATE;
  }
  if (inode_has_buffer_list(inode) || inode->i_data.nr_cached_pages) {
    // The reference holds the inode while dropping buffers and pages, which may sleep. The list
    // may have changed by then, hence the restart.
    atomic_inc(&inode->i_count);
    if (inode_drop_clean_buffer_list(inode)) {
      unsigned long reap = invalidate_mapping_pages(&inode->i_data, 0, ~0UL);
      // The reclaim daemon's steals count apart from direct ones; a
      // reclaiming caller is credited with the pages.
      count_vm_events(current_is_kswapd() ? KSWAPD_INODESTEAL : PGINODESTEAL, (long)reap);
      if (current_task && current_task->reclaim_credit) current_task->reclaim_credit->slab_pages_freed += reap;
    }
    iput(inode);
    return WALK_RESTART;
  }
  WARN_ON(inode->i_state & ISTATE_NEW);
  // Just claimed and moved here; inode_lru_scan_sb evicts after the walk has ended, because
  // eviction can sleep.
  inode->i_state |= ISTATE_FREEING;
  list_lru_isolate_move(list, &inode->i_lru, (struct list_head *)arg);
  inode_count_unused--;
  return WALK_REMOVED;
}

unsigned long inode_lru_scan_sb(struct super_block *sb, struct shrink_request *req) {
  LIST_HEAD(freeable);
  unsigned long freed =
      list_lru_walk_one(&sb->s_inode_lru, req->node, req->memcg, inode_lru_isolate, &freeable, &req->to_scan);
  dispose_list(&freeable);
  return freed;
}
