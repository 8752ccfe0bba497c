// File locks: POSIX byte-range locks (owned by a descriptor table), OFD
// locks and flock locks (owned by an open file), the lock commands of
// fcntl, the flock call, the release at close, /proc/locks and the lock
// lines of fdinfo.  Every inode that was ever locked has a context with one
// list per kind; each owner's POSIX locks are kept together, ordered by start.
#include "nolvo/filelock.h"
#include "nolvo/bug.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/gfp.h"
#include "nolvo/init.h"
#include "nolvo/kdev_t.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/rcupdate.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"
#include "control_neighbours.h"
#include "proc/internal.h"

// Grants, queues and drops file locks. A caller fills a file_lock as a request; posix_lock_apply
// or flock_lock_apply checks it against the inode's list, then grants it as a record of its own,
// merges it into existing ones, refuses it, or hangs it under the lock that blocks it and returns
// FILE_LOCK_DEFERRED. The waiting loops sleep on that result and apply the request again after a
// wake, since a wake is no grant. Granted locks are also on a global list for /proc/locks, and
// waiting POSIX requests are hashed by owner for the deadlock search.
static struct kmem_cache *flctx_cache, *filelock_cache;

// Every granted lock, newest first (one processor: one list).
static struct hlist_head global_lock_list;
// Waiting POSIX requests by owner.
#define BLOCKED_HASH_BITS 7
// Leads from the holder of a lock to the request that holder is itself waiting with, which is the
// step posix_deadlock repeats. lock_insert_waiter adds entries and lock_unqueue_waiter takes them
// out.
static struct hlist_head blocked_owner_hash[1u << BLOCKED_HASH_BITS];
// Lock-list changes take it for reading; /proc/locks for writing.
static struct rwsem file_lock_rwsem;

// Bounds the deadlock search, which could otherwise circle for ever in a cycle that does not
// include the caller.
static constexpr int MAX_DEADLK_ITERATIONS = 10;

// The multiplication spreads nearby pointers, and the shift by 32 - 7 = 25 keeps the top 7 bits,
// an index from 0 to 127.
static inline unsigned int owner_bucket(const void *owner) {
  return ((u32)(unsigned long)owner * 0x61c88647u) >> (32 - BLOCKED_HASH_BITS);
}
static inline bool is_posix(const struct file_lock *fl) { return fl->fl_flags & FL_POSIX; }
static inline bool is_flock(const struct file_lock *fl) { return fl->fl_flags & FL_FLOCK; }
// OFD locks carry FL_POSIX as well, so is_posix is true for them too; code that treats them apart
// must test this one.
static inline bool is_ofd(const struct file_lock *fl) { return fl->fl_flags & FL_OFDLCK; }
static inline bool is_lease(const struct file_lock *fl) { return fl->fl_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT); }

// Records store process ids as the initial namespace numbers them; lock_pid_translate turns them
// into a reader's numbers.
static inline int current_tgid(void) { return task_tgid_nr_ns(current_task, &init_pid_ns); }

void file_lock_lists_read_lock(void) { down_read(&file_lock_rwsem); }
void file_lock_lists_read_unlock(void) { up_read(&file_lock_rwsem); }

// ---- records -------------------------------------------------------------------------------

void locks_init_lock(struct file_lock *fl) {
  // The links must be valid empty lists even in a record that is never queued, because
  // locks_release_private checks them and locks_delete_block unlinks without asking.
  memset(fl, 0, sizeof(*fl));
  INIT_LIST_HEAD(&fl->fl_ctx_link);
  INIT_HLIST_NODE(&fl->fl_global_link);
  INIT_LIST_HEAD(&fl->fl_waiters);
  INIT_LIST_HEAD(&fl->fl_waiter_link);
  __init_waitqueue_head(&fl->fl_wait, "&fl->fl_wait", nullptr);
}

struct file_lock *locks_alloc_lock(void) {
  struct file_lock *fl = (struct file_lock *)kmem_cache_alloc(filelock_cache, GFP_KERNEL);
  if (fl) locks_init_lock(fl);
  return fl;
}

// A record may be given up only when nobody sleeps on it and it is on no list. The hooks are
// cleared after they run, so a second call does not run them again.
void locks_release_private(struct file_lock *fl) {
  BUG_ON(waitqueue_active(&fl->fl_wait));
  BUG_ON(!list_empty(&fl->fl_ctx_link));
  BUG_ON(!list_empty(&fl->fl_waiters));
  BUG_ON(!list_empty(&fl->fl_waiter_link));
  BUG_ON(!hlist_unhashed(&fl->fl_global_link));
  if (fl->fl_ops) {
    if (fl->fl_ops->release_private) fl->fl_ops->release_private(fl);
    fl->fl_ops = nullptr;
  }
  if (fl->fl_lm_ops) {
    if (fl->fl_lm_ops->put_owner) {
      // Gives back the owner reference that get_owner took in locks_copy_conflock.
      fl->fl_lm_ops->put_owner(fl->fl_owner);
      fl->fl_owner = nullptr;
    }
    fl->fl_lm_ops = nullptr;
  }
}

void locks_free_lock(struct file_lock *fl) {
  locks_release_private(fl);
  kmem_cache_free(filelock_cache, fl);
}

// Records wait here on fl_ctx_link, which is free again once they have left the inode's list. Each
// must be unlinked before it is freed, or the check in locks_release_private stops the kernel.
void locks_dispose_list(struct list_head *dispose) {
  while (!list_empty(dispose)) {
    struct file_lock *fl = list_first_entry(dispose, struct file_lock, fl_ctx_link);
    list_del_init(&fl->fl_ctx_link);
    locks_free_lock(fl);
  }
}

// Copies just what describes a lock to someone else. File and fl_ops stay null, so the copy can
// outlive the lock it was taken from without pointing at its file.
void locks_copy_conflock(struct file_lock *dst, struct file_lock *src) {
  dst->fl_owner = src->fl_owner;
  dst->fl_pid = src->fl_pid;
  dst->fl_file = nullptr;
  dst->fl_flags = src->fl_flags;
  dst->fl_type = src->fl_type;
  dst->fl_start = src->fl_start;
  dst->fl_end = src->fl_end;
  dst->fl_lm_ops = src->fl_lm_ops;
  dst->fl_ops = nullptr;
  // The copy holds an owner reference of its own where the lock manager counts them, and
  // locks_release_private drops it.
  if (dst->fl_lm_ops && dst->fl_lm_ops->get_owner) dst->fl_owner = dst->fl_lm_ops->get_owner(src->fl_owner);
}

// For a record that will stand as a lock itself: file and private state come along. The target
// must have no fl_ops yet, as they would be overwritten without being released.
void locks_copy_lock(struct file_lock *dst, struct file_lock *src) {
  WARN_ON_ONCE(dst->fl_ops);
  locks_copy_conflock(dst, src);
  dst->fl_file = src->fl_file;
  dst->fl_ops = src->fl_ops;
  if (src->fl_ops && src->fl_ops->copy_lock) src->fl_ops->copy_lock(dst, src);
}

// An unlock never creates a context, since without one there is nothing to unlock. Null therefore
// means "no locks" for F_UNLCK and "no memory" for the other types.
struct file_lock_ctx *lock_ctx_get(struct inode *inode, int type) {
  struct file_lock_ctx *ctx = __atomic_load_n(&inode->i_flctx, __ATOMIC_ACQUIRE);
  if (ctx || type == F_UNLCK) return ctx;
  struct file_lock_ctx *fresh = (struct file_lock_ctx *)kmem_cache_alloc(flctx_cache, GFP_KERNEL);
  if (!fresh) return nullptr;
  INIT_LIST_HEAD(&fresh->flc_flock);
  INIT_LIST_HEAD(&fresh->flc_posix);
  INIT_LIST_HEAD(&fresh->flc_lease);
  struct file_lock_ctx *expected = nullptr;
  // Two tasks may both find no context. The exchange lets one install its own; the loser frees its
  // copy and uses the winner's, which the failed exchange has put in expected.
  if (!__atomic_compare_exchange_n(&inode->i_flctx, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    kmem_cache_free(flctx_cache, fresh);
    return expected;
  }
  return fresh;
}

static void lock_ctx_dump(const struct list_head *list, const char *name) {
  struct file_lock *fl;
  list_for_each_entry(fl, list, fl_ctx_link)
    pr_warn("%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", name, fl->fl_owner, fl->fl_flags,
            fl->fl_type, fl->fl_pid);
}

// Locks still listed at this point are reported with their owners; the context is freed either
// way.
void lock_ctx_free(struct inode *inode) {
  struct file_lock_ctx *ctx = inode->i_flctx;
  if (!ctx) return;
  if (!list_empty(&ctx->flc_flock) || !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_lease)) {
    pr_warn("Leaked locks on dev=0x%x:0x%x ino=0x%lx:\n", MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev),
            (unsigned long)inode->i_ino);
    lock_ctx_dump(&ctx->flc_flock, "FLOCK");
    lock_ctx_dump(&ctx->flc_posix, "POSIX");
    lock_ctx_dump(&ctx->flc_lease, "LEASE");
  }
  inode->i_flctx = nullptr;
  kmem_cache_free(flctx_cache, ctx);
}

// ---- waiters -------------------------------------------------------------------------------

static void lock_unqueue_waiter(struct file_lock *waiter) {
  // This link has two uses: in a waiting request it sits in the owner hash, in a granted lock on
  // the global list. A record must leave the one before it enters the other.
  hlist_del_init(&waiter->fl_global_link);
  list_del_init(&waiter->fl_waiter_link);
}

// Empties the queue completely instead of choosing a successor. Each woken request is applied
// again by its own task and may end up queued once more, perhaps behind another lock.
void lock_wake_waiters(struct file_lock *blocker) {
  while (!list_empty(&blocker->fl_waiters)) {
    struct file_lock *waiter = list_first_entry(&blocker->fl_waiters, struct file_lock, fl_waiter_link);
    lock_unqueue_waiter(waiter);
    if (waiter->fl_lm_ops && waiter->fl_lm_ops->notify_unblocked)
      waiter->fl_lm_ops->notify_unblocked(waiter);
    else
      wake_up(&waiter->fl_wait);
    // Cleared last, because locks_delete_block reads a null here, with no waiters left, as the
    // sign that the waker is done with the record. Its task may free it after that.
    __atomic_store_n(&waiter->fl_blocked_on, (struct file_lock *)nullptr, __ATOMIC_RELEASE);
  }
}

// Takes a request out of the wait tree, whether it was granted, refused or interrupted. Returns 0
// if it was still blocked and -ENOENT if it was not. Requests queued behind it are woken, as they
// would otherwise hang on a record about to be freed.
int locks_delete_block(struct file_lock *waiter) {
  if (!READ_ONCE(waiter->fl_blocked_on) && list_empty(&waiter->fl_waiters)) return -ENOENT;
  int status = waiter->fl_blocked_on ? 0 : -ENOENT;
  lock_wake_waiters(waiter);
  lock_unqueue_waiter(waiter);
  waiter->fl_blocked_on = nullptr;
  return status;
}

// Waiters form a tree. If a request for bytes 0-9 already waits on the blocker and a conflicting
// one for 5-6 arrives, the second is hung under the first, so releasing the blocker wakes only the
// first. The caller passes the conflict rule of its lock kind and must have the waiter off every
// queue.
void lock_insert_waiter(struct file_lock *blocker, struct file_lock *waiter,
                        bool (*conflict)(struct file_lock *, struct file_lock *)) {
  BUG_ON(!list_empty(&waiter->fl_waiter_link));
descend:
  struct file_lock *fl;
  list_for_each_entry(fl, &blocker->fl_waiters, fl_waiter_link) {
    if (conflict(fl, waiter)) {
      blocker = fl;
      goto descend;
    }
  }
  waiter->fl_blocked_on = blocker;
  list_add_tail(&waiter->fl_waiter_link, &blocker->fl_waiters);
  // Only process-owned locks take part in the deadlock search; waits for flock or OFD locks are
  // not hashed.
  if (is_posix(blocker) && !is_ofd(blocker))
    hlist_add_head(&waiter->fl_global_link, &blocked_owner_hash[owner_bucket(waiter->fl_owner)]);
  // Requests behind this one may conflict with other locks first, so they are sent to find their
  // place again.
  lock_wake_waiters(waiter);
}

// When a request is granted as a new record, those waiting on the request now wait on the record.
// Their back pointers must follow, or the chain walk would end at the caller's temporary copy.
static void lock_move_waiters(struct file_lock *dst, struct file_lock *src) {
  if (list_empty(&src->fl_waiters)) return;
  list_splice_init(&src->fl_waiters, &dst->fl_waiters);
  struct file_lock *f;
  list_for_each_entry(f, &dst->fl_waiters, fl_waiter_link) f->fl_blocked_on = dst;
}

// Adding at the tail of an entry puts the lock directly before that entry; given the list head, it
// goes to the end.
void locks_insert_lock_ctx(struct file_lock *fl, struct list_head *before) {
  fl->fl_list_cpu = 0;
  hlist_add_head(&fl->fl_global_link, &global_lock_list);
  list_add_tail(&fl->fl_ctx_link, before);
}

// With a dispose list the record is only moved there, to be freed once the semaphore is released;
// with null it is freed at once.
void locks_delete_lock_ctx(struct file_lock *fl, struct list_head *dispose) {
  hlist_del_init(&fl->fl_global_link);
  list_del_init(&fl->fl_ctx_link);
  lock_wake_waiters(fl);
  if (dispose)
    list_add(&fl->fl_ctx_link, dispose);
  else
    locks_free_lock(fl);
}

// ---- conflicts and deadlocks ---------------------------------------------------------------

static inline bool ranges_overlap(const struct file_lock *a, const struct file_lock *b) {
  // Both ends are inclusive. Bytes 0-9 and 10-19 do not overlap, since 10 <= 9 fails; 0-10 and
  // 10-19 share byte 10.
  return a->fl_start <= b->fl_end && b->fl_start <= a->fl_end;
}

static bool posix_conflict(struct file_lock *caller, struct file_lock *sys_fl) {
  // An owner never conflicts with itself: its new request changes or replaces what it holds.
  if (caller->fl_owner == sys_fl->fl_owner) return false;
  if (!ranges_overlap(caller, sys_fl)) return false;
  return caller->fl_type == F_WRLCK || sys_fl->fl_type == F_WRLCK;
}

static bool flock_conflict(struct file_lock *caller, struct file_lock *sys_fl) {
  // Ownership goes by open file, so duplicated descriptors share one flock lock while two separate
  // opens of a file can block each other.
  if (caller->fl_file == sys_fl->fl_file) return false;
  if ((caller->fl_type & LOCK_MAND) || (sys_fl->fl_type & LOCK_MAND)) return false;
  return caller->fl_type == F_WRLCK || sys_fl->fl_type == F_WRLCK;
}

// The lock at the end of the wait chain of block_fl's owner, or null.
static struct file_lock *what_owner_is_waiting_for(struct file_lock *block_fl) {
  struct file_lock *fl;
  // Different owners can share a bucket, so the owner is compared. From the match the blocked_on
  // pointers are followed to the lock that is held, past any requests queued in between.
  hlist_for_each_entry(fl, &blocked_owner_hash[owner_bucket(block_fl->fl_owner)], fl_global_link) {
    if (fl->fl_owner == block_fl->fl_owner) {
      while (fl->fl_blocked_on) fl = fl->fl_blocked_on;
      return fl;
    }
  }
  return nullptr;
}

// Follows holder to holder. If A asks for a lock of B while B waits for a lock of A, the first
// step goes from B to the lock it waits for, whose owner is A, and the request is refused. OFD
// locks belong to an open file and not to a process, so no single waiter stands for them.
static bool posix_deadlock(struct file_lock *caller, struct file_lock *block_fl) {
  if (is_ofd(caller)) return false;
  int i = 0;
  while ((block_fl = what_owner_is_waiting_for(block_fl))) {
    // Steps with i from 0 to 10 are examined; the twelfth gives up and reports no deadlock, so the
    // request sleeps.
    if (i++ > MAX_DEADLK_ITERATIONS) return false;
    if (caller->fl_owner == block_fl->fl_owner) return true;
  }
  return false;
}

// ---- applying ------------------------------------------------------------------------------

static int posix_lock_apply(struct inode *inode, struct file_lock *request, struct file_lock *conflock) {
  struct file_lock_ctx *ctx = lock_ctx_get(inode, request->fl_type);
  if (!ctx) return request->fl_type == F_UNLCK ? 0 : -ENOMEM;
  struct file_lock *new_fl = nullptr, *new_fl2 = nullptr;
  // The spares are allocated before the semaphore is taken, as the list walk must not stop for
  // memory. Unlocking the whole range can never split or add a lock, so it needs none and cannot
  // fail for lack of memory. A failed allocation matters only where a spare is really used.
  if (!(request->fl_flags & FL_ACCESS) &&
      (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != OFFSET_MAX)) {
    new_fl = locks_alloc_lock();
    new_fl2 = locks_alloc_lock();
  }
  LIST_HEAD(dispose);
  struct list_head *head = &ctx->flc_posix, *pos, *next;
  struct file_lock *left = nullptr, *right = nullptr;
  bool added = false;
  int error;
  down_read(&file_lock_rwsem);
  if (request->fl_type != F_UNLCK) {
    struct file_lock *fl;
    // Every owner's locks are checked before anything changes, so a refused or deferred request
    // leaves the list as it was.
    list_for_each_entry(fl, head, fl_ctx_link) {
      if (!posix_conflict(request, fl)) continue;
      if (conflock) locks_copy_conflock(conflock, fl);
      error = -EAGAIN;
      if (!(request->fl_flags & FL_SLEEP)) goto out;
      // Those waiting behind this request go first, so that the deadlock search does not meet
      // requests blocked on the request itself.
      lock_wake_waiters(request);
      error = -EDEADLK;
      if (!posix_deadlock(request, fl)) {
        error = FILE_LOCK_DEFERRED;
        lock_insert_waiter(fl, request, posix_conflict);
      }
      goto out;
    }
  }
  error = 0;
  // An access test wants only the answer about conflicts and takes no lock.
  if (request->fl_flags & FL_ACCESS) goto out;

  // The first lock of this owner, then every lock of it in order.
  for (pos = head->next; pos != head; pos = pos->next)
    if (list_entry(pos, struct file_lock, fl_ctx_link)->fl_owner == request->fl_owner) break;
  for (; pos != head; pos = next) {
    next = pos->next;
    struct file_lock *fl = list_entry(pos, struct file_lock, fl_ctx_link);
    // One owner's locks are adjacent in the list, so the first foreign one ends the walk.
    if (fl->fl_owner != request->fl_owner) break;
    // With 0-9 held and 10-19 requested, 9 < 10 - 1 fails, so the two join as 0-19. The tests
    // subtract one from a start instead of adding one to an end, which would overflow at
    // OFFSET_MAX.
    if (request->fl_type == fl->fl_type) {
      // Adjacent or overlapping locks of one type merge.
      if (fl->fl_end < request->fl_start - 1) continue;
      if (fl->fl_start - 1 > request->fl_end) break;
      // Both records are widened to the union, so the caller's request may come back with a larger
      // range than it asked for.
      if (fl->fl_start > request->fl_start)
        fl->fl_start = request->fl_start;
      else
        request->fl_start = fl->fl_start;
      if (fl->fl_end < request->fl_end)
        fl->fl_end = request->fl_end;
      else
        request->fl_end = fl->fl_end;
      // The request already lives in an earlier lock of the list, which has now taken over this
      // range as well, so this one is surplus.
      if (added) {
        locks_delete_lock_ctx(fl, &dispose);
        continue;
      }
      // From here on the existing lock plays the request, and later neighbours are merged into it.
      request = fl;
      added = true;
    } else {
      if (fl->fl_end < request->fl_start) continue;
      if (fl->fl_start > request->fl_end) break;
      // An unlock adds no record; the flag says that something was found to remove or trim.
      if (request->fl_type == F_UNLCK) added = true;
      // This lock keeps the part before the request, and its end is cut after the loop.
      if (fl->fl_start < request->fl_start) left = fl;
      // This lock keeps the part after the request. Nothing later can overlap, since an owner's
      // locks are ordered and disjoint. A lock reaching past both ends becomes left and right at
      // once.
      if (fl->fl_end > request->fl_end) {
        right = fl;
        break;
      }
      if (fl->fl_start >= request->fl_start) {
        // Entirely inside the request: replaced by it, or removed.
        if (added) {
          locks_delete_lock_ctx(fl, &dispose);
          continue;
        }
        // The new record takes the place of the first lock it covers, which keeps the order by
        // start. Further covered locks are then just deleted.
        error = -ENOLCK;
        if (!new_fl) goto out;
        locks_copy_lock(new_fl, request);
        lock_move_waiters(new_fl, request);
        request = new_fl;
        new_fl = nullptr;
        locks_insert_lock_ctx(request, &fl->fl_ctx_link);
        locks_delete_lock_ctx(fl, &dispose);
        added = true;
      }
    }
  }
  // A split of one lock in two needs the second spare.
  error = -ENOLCK;
  // Checked before the split touches anything: a lock that starts before the request is the first
  // one it overlaps, so nothing has been deleted or merged yet.
  if (right && left == right && !new_fl2) goto out;
  error = 0;
  if (!added) {
    if (request->fl_type == F_UNLCK) {
      // Only callers that set FL_EXISTS learn that there was nothing to unlock; for the others
      // that is success.
      if (request->fl_flags & FL_EXISTS) error = -ENOENT;
      goto out;
    }
    if (!new_fl) {
      error = -ENOLCK;
      goto out;
    }
    locks_copy_lock(new_fl, request);
    lock_move_waiters(new_fl, request);
    // The walk stopped at the first entry that belongs behind the new lock, or at the list head,
    // so inserting before it keeps the owner's order.
    locks_insert_lock_ctx(new_fl, pos);
    // If a split follows, the left part has to go before the new lock and not between it and the
    // right part.
    pos = &new_fl->fl_ctx_link;
    new_fl = nullptr;
  }
  if (right) {
    // Unlocking 10-19 inside a held 0-99: the second spare becomes a copy on the left and ends at
    // 9, while the old record starts at 20. The left part must be copied before the start is
    // moved.
    if (left == right) {
      left = new_fl2;
      new_fl2 = nullptr;
      locks_copy_lock(left, right);
      locks_insert_lock_ctx(left, pos);
    }
    right->fl_start = request->fl_end + 1;
    // The lock now covers less, so requests that waited for the part given up may go ahead; they
    // test again themselves.
    lock_wake_waiters(right);
  }
  if (left) {
    left->fl_end = request->fl_start - 1;
    lock_wake_waiters(left);
  }
out:
  up_read(&file_lock_rwsem);
  // Spares that were used have been set to null on the way, so these are the leftovers.
  if (new_fl) locks_free_lock(new_fl);
  if (new_fl2) locks_free_lock(new_fl2);
  locks_dispose_list(&dispose);
  return error;
}

// An open file holds at most one flock lock on an inode. To change its type, the old lock is
// dropped first and the new one requested after, so the change is not atomic: if another file
// conflicts, the caller ends up with neither.
static int flock_lock_apply(struct inode *inode, struct file_lock *request) {
  struct file_lock_ctx *ctx = lock_ctx_get(inode, request->fl_type);
  if (!ctx) {
    if (request->fl_type != F_UNLCK) return -ENOMEM;
    return (request->fl_flags & FL_EXISTS) ? -ENOENT : 0;
  }
  struct file_lock *new_fl = nullptr;
  if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
    new_fl = locks_alloc_lock();
    if (!new_fl) return -ENOMEM;
  }
  LIST_HEAD(dispose);
  int error = 0;
  bool found = false;
  struct file_lock *fl;
  down_read(&file_lock_rwsem);
  if (!(request->fl_flags & FL_ACCESS)) {
    list_for_each_entry(fl, &ctx->flc_flock, fl_ctx_link) {
      if (request->fl_file != fl->fl_file) continue;
      // Asking again for the type already held succeeds without a change.
      if (request->fl_type == fl->fl_type) goto out;
      found = true;
      // Deleting also wakes the waiters, who can then compete with this request for the new lock.
      locks_delete_lock_ctx(fl, &dispose);
      break;
    }
    if (request->fl_type == F_UNLCK) {
      if ((request->fl_flags & FL_EXISTS) && !found) error = -ENOENT;
      goto out;
    }
  }
  // A separate pass over all locks, now that the file's own old one is gone.
  list_for_each_entry(fl, &ctx->flc_flock, fl_ctx_link) {
    if (!flock_conflict(request, fl)) continue;
    error = -EAGAIN;
    if (!(request->fl_flags & FL_SLEEP)) goto out;
    error = FILE_LOCK_DEFERRED;
    lock_insert_waiter(fl, request, flock_conflict);
    goto out;
  }
  if (request->fl_flags & FL_ACCESS) goto out;
  // The spare is certain to exist here: its allocation was checked above, and unlocks and access
  // tests have already left.
  locks_copy_lock(new_fl, request);
  lock_move_waiters(new_fl, request);
  locks_insert_lock_ctx(new_fl, &ctx->flc_flock);
  new_fl = nullptr;
  error = 0;
out:
  up_read(&file_lock_rwsem);
  if (new_fl) locks_free_lock(new_fl);
  locks_dispose_list(&dispose);
  return error;
}

int posix_lock_file(struct file *file, struct file_lock *fl, struct file_lock *conflock) {
  return posix_lock_apply(file_inode(file), fl, conflock);
}

int vfs_lock_file(struct file *file, unsigned int cmd, struct file_lock *fl, struct file_lock *conf) {
  // A filesystem with its own lock operation decides alone, and the conf argument is then not
  // filled in.
  if (file->f_op->lock) return file->f_op->lock(file, (int)cmd, fl);
  return posix_lock_file(file, fl, conf);
}

// Answers in the request itself: it is overwritten with the first conflicting lock, or only its
// type becomes F_UNLCK when there is none. Nothing is queued.
void posix_test_lock(struct file *file, struct file_lock *fl) {
  struct file_lock_ctx *ctx = __atomic_load_n(&file_inode(file)->i_flctx, __ATOMIC_ACQUIRE);
  if (ctx && !list_empty(&ctx->flc_posix)) {
    struct file_lock *cfl;
    list_for_each_entry(cfl, &ctx->flc_posix, fl_ctx_link) {
      if (posix_conflict(fl, cfl)) {
        locks_copy_conflock(fl, cfl);
        return;
      }
    }
  }
  fl->fl_type = F_UNLCK;
}

int vfs_test_lock(struct file *file, struct file_lock *fl) {
  if (file->f_op->lock) return file->f_op->lock(file, F_GETLK, fl);
  posix_test_lock(file, fl);
  return 0;
}

int vfs_cancel_lock(struct file *file, struct file_lock *fl) {
  if (file->f_op->lock) return file->f_op->lock(file, F_CANCELLK, fl);
  return 0;
}

// Sleeps until the request is no longer queued: 0 or -ERESTARTSYS.
static int lock_wait_unqueued(struct file_lock *fl) {
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  int ret = 0;
  for (;;) {
    // The task is put on the queue before the condition is tested, so a wake that comes between
    // the test and schedule is not lost.
    long r = prepare_to_wait_event(&fl->fl_wait, &wait, TASK_INTERRUPTIBLE);
    // Tested before the signal, so a request that was already released counts as woken even if a
    // signal is pending.
    if (list_empty(&fl->fl_waiter_link)) break;
    if (r) {
      ret = -ERESTARTSYS;
      break;
    }
    schedule();
  }
  finish_wait(&fl->fl_wait, &wait);
  return ret;
}

// The request must be a POSIX or a flock one; any other kind stops the kernel.
int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl) {
  int error;
  for (;;) {
    if (fl->fl_flags & FL_POSIX)
      error = posix_lock_apply(inode, fl, nullptr);
    else if (fl->fl_flags & FL_FLOCK)
      error = flock_lock_apply(inode, fl);
    else
      BUG();
    if (error != FILE_LOCK_DEFERRED) break;
    error = lock_wait_unqueued(fl);
    if (error) break;
  }
  // After a signal the request is still queued and must come off before the caller frees it. After
  // a grant by merging, others may still be waiting on it.
  locks_delete_block(fl);
  return error;
}

// Like locks_lock_inode_wait, but each attempt goes through vfs_lock_file, so a filesystem's own
// lock operation is used if there is one.
static int lock_file_wait(struct file *file, unsigned int cmd, struct file_lock *fl) {
  int error;
  for (;;) {
    error = vfs_lock_file(file, cmd, fl, nullptr);
    if (error != FILE_LOCK_DEFERRED) break;
    error = lock_wait_unqueued(fl);
    if (error) break;
  }
  locks_delete_block(fl);
  return error;
}

// ---- release at close ----------------------------------------------------------------------

void locks_remove_posix(struct file *file, void *owner) {
  struct file_lock_ctx *ctx = __atomic_load_n(&file_inode(file)->i_flctx, __ATOMIC_ACQUIRE);
  if (!ctx || list_empty(&ctx->flc_posix)) return;
  struct file_lock lock;
  locks_init_lock(&lock);
  lock.fl_type = F_UNLCK;
  lock.fl_flags = FL_POSIX | FL_CLOSE;
  lock.fl_start = 0;
  lock.fl_end = OFFSET_MAX;
  lock.fl_owner = owner;
  lock.fl_pid = current_tgid();
  lock.fl_file = file;
  vfs_lock_file(file, F_SETLK, &lock, nullptr);
  // The record is on the stack and never goes through locks_free_lock, so private state a
  // filesystem attached is released by hand.
  if (lock.fl_ops && lock.fl_ops->release_private) lock.fl_ops->release_private(&lock);
}

static void flock_release_file(struct file *file, struct file_lock_ctx *ctx) {
  if (list_empty(&ctx->flc_flock)) return;
  struct file_lock fl;
  locks_init_lock(&fl);
  fl.fl_type = F_UNLCK;
  fl.fl_flags = FL_FLOCK | FL_CLOSE;
  fl.fl_start = 0;
  fl.fl_end = OFFSET_MAX;
  // The open file is the owner, as in sys_flock, so the lock goes with the file and not with the
  // process that took it.
  fl.fl_owner = file;
  fl.fl_pid = current_tgid();
  fl.fl_file = file;
  if (file->f_op->flock)
    file->f_op->flock(file, F_SETLKW, &fl);
  else
    flock_lock_apply(file_inode(file), &fl);
  if (fl.fl_ops && fl.fl_ops->release_private) fl.fl_ops->release_private(&fl);
}

// Warns of locks that still point to the file after release; it removes nothing.
static void locks_check_leaked(struct file *file, const struct list_head *list, const char *name) {
  struct inode *inode = file_inode(file);
  struct file_lock *fl;
  list_for_each_entry(fl, list, fl_ctx_link) {
    if (fl->fl_file != file) continue;
    pr_warn("Leaked %s lock on dev=0x%x:0x%x ino=0x%lx  fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", name,
            MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev), (unsigned long)inode->i_ino, fl->fl_owner,
            fl->fl_flags, fl->fl_type, fl->fl_pid);
  }
}

void locks_release_file(struct file *file) {
  struct file_lock_ctx *ctx = __atomic_load_n(&file_inode(file)->i_flctx, __ATOMIC_ACQUIRE);
  if (!ctx) return;
  // With the file as owner, this removes the OFD locks. Those owned by a descriptor table are not
  // matched here.
  locks_remove_posix(file, file);
  flock_release_file(file, ctx);
  locks_remove_leases(file, ctx);
  locks_check_leaked(file, &ctx->flc_posix, "POSIX");
  locks_check_leaked(file, &ctx->flc_flock, "FLOCK");
  locks_check_leaked(file, &ctx->flc_lease, "LEASE");
}

// ---- the lock commands ---------------------------------------------------------------------

// The request for a user range (the 64-bit form): 0 or -EINVAL, -EOVERFLOW.
static int flock64_to_lock(struct file *filp, struct file_lock *fl, const struct user_flock64 *l) {
  s64 base;
  switch (l->l_whence) {
  case SEEK_SET: base = 0; break;
  case SEEK_CUR: base = filp->f_pos; break;
  case SEEK_END: base = i_size_read(file_inode(filp)); break;
  default: return -EINVAL;
  }
  // The sum is tested before it is formed, because signed overflow is undefined. A negative start
  // is allowed as long as the result is not: position 5 with start -10 gives -5 and -EINVAL.
  if (l->l_start > OFFSET_MAX - base) return -EOVERFLOW;
  fl->fl_start = base + l->l_start;
  if (fl->fl_start < 0) return -EINVAL;
  if (l->l_len > 0) {
    // The end is inclusive: start 100 with length 10 covers 100-109. Taking one off the length
    // first lets a lock reach OFFSET_MAX exactly.
    if (l->l_len - 1 > OFFSET_MAX - fl->fl_start) return -EOVERFLOW;
    fl->fl_end = fl->fl_start + (l->l_len - 1);
  } else if (l->l_len < 0) {
    // A negative length counts backwards from the start: 100 with -10 covers 90-99. The end must
    // be set before the start is moved.
    if (fl->fl_start + l->l_len < 0) return -EINVAL;
    fl->fl_end = fl->fl_start - 1;
    fl->fl_start += l->l_len;
  } else {
    // Length 0 means up to the end of the file however far it grows, kept as OFFSET_MAX.
    fl->fl_end = OFFSET_MAX;
  }
  // The descriptor table is the default owner, shared by threads that share their descriptors; the
  // OFD commands replace it with the open file.
  fl->fl_owner = current_task->files;
  fl->fl_pid = current_tgid();
  fl->fl_file = filp;
  fl->fl_flags = FL_POSIX;
  fl->fl_ops = nullptr;
  fl->fl_lm_ops = nullptr;
  switch (l->l_type) {
  case F_RDLCK:
  case F_WRLCK:
  case F_UNLCK: fl->fl_type = (unsigned char)l->l_type; break;
  default: return -EINVAL;
  }
  return 0;
}

static struct user_flock64 widen(const struct user_flock *l) {
  return {l->l_type, l->l_whence, l->l_start, l->l_len, l->l_pid};
}

// A pid as the given namespace sees it: -1 for OFD locks, 0 when it has none.
static int lock_pid_translate(const struct file_lock *fl, struct pid_namespace *ns) {
  if (is_ofd(fl)) return -1;
  if (!fl->fl_pid || ns == &init_pid_ns) return fl->fl_pid;
  rcu_read_lock();
  struct pid *pid = find_pid_ns(fl->fl_pid, &init_pid_ns);
  int nr = pid ? pid_nr_ns(pid, ns) : 0;
  rcu_read_unlock();
  return nr;
}

static long lock_cmd_getlk_common(struct file *filp, unsigned int cmd, struct user_flock64 *l, bool narrow) {
  struct file_lock *fl = locks_alloc_lock();
  if (!fl) return -ENOMEM;
  long error = -EINVAL;
  // Only a read or write lock can be tested; F_UNLCK is refused, being the value that reports "no
  // conflict".
  if (l->l_type != F_RDLCK && l->l_type != F_WRLCK) goto out;
  error = flock64_to_lock(filp, fl, l);
  if (error) goto out;
  if (cmd == F_OFD_GETLK) {
    error = -EINVAL;
    // The OFD commands insist on a zero pid field.
    if (l->l_pid != 0) goto out;
    fl->fl_flags |= FL_OFDLCK;
    fl->fl_owner = filp;
  }
  error = vfs_test_lock(filp, fl);
  if (error) goto out;
  l->l_type = fl->fl_type;
  if (fl->fl_type != F_UNLCK) {
    // The record now describes the lock in the way, so an OFD holder is reported as -1 even if a
    // process-owned lock was asked about.
    l->l_pid = lock_pid_translate(fl, task_active_pid_ns(current_task));
    if (narrow) {
      // Start, end and length must all fit the 16-byte record: a lock of
      // bytes 0 to 2^31 - 1 has a length of 2^31, which it cannot hold.
      error = -EOVERFLOW;
      if (fl->fl_start > 0x7fffffffLL || (fl->fl_end != OFFSET_MAX && fl->fl_end > 0x7fffffffLL)) goto out;
      if (fl->fl_end != OFFSET_MAX && fl->fl_end - fl->fl_start + 1 > 0x7fffffffLL) goto out;
    }
    l->l_start = fl->fl_start;
    // The inclusive end turns back into a length: 90-99 gives 10, and OFFSET_MAX gives 0, the form
    // flock64_to_lock reads.
    l->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
    l->l_whence = SEEK_SET;
  }
  error = 0;
out:
  locks_free_lock(fl);
  return error;
}

static long lock_cmd_setlk_common(unsigned int fd, struct file *filp, unsigned int cmd, struct user_flock64 *l) {
  struct file_lock *fl = locks_alloc_lock();
  // Setting a lock reports lack of memory as -ENOLCK, whereas the query above gives -ENOMEM.
  if (!fl) return -ENOLCK;
  long error = flock64_to_lock(filp, fl, l);
  if (error) goto out;
  error = -EBADF;
  // A read lock needs a file open for reading and a write lock one open for writing; unlocking
  // needs neither.
  if (fl->fl_type == F_RDLCK && !(filp->f_mode & FM_READ)) goto out;
  if (fl->fl_type == F_WRLCK && !(filp->f_mode & FM_WRITE)) goto out;
  switch (cmd) {
  case F_OFD_SETLK:
  case F_OFD_SETLKW:
    error = -EINVAL;
    if (l->l_pid != 0) goto out;
    fl->fl_flags |= FL_OFDLCK;
    fl->fl_owner = filp;
    if (cmd == F_OFD_SETLKW) fl->fl_flags |= FL_SLEEP;
    // The flags already say it is an OFD lock, so a filesystem's lock operation sees just the
    // plain 64-bit commands.
    cmd = cmd == F_OFD_SETLKW ? F_SETLKW64 : F_SETLK64;
    break;
  case F_SETLKW:
  case F_SETLKW64: fl->fl_flags |= FL_SLEEP; break;
  default: break;
  }
  error = lock_file_wait(filp, cmd, fl);
  // A descriptor closed meanwhile by another thread: the lock is undone.
  if (!error && fl->fl_type != F_UNLCK && !(fl->fl_flags & FL_OFDLCK)) {
    struct file *f = fget_raw(fd);
    bool same = f == filp;
    if (f) fput(f);
    if (!same) {
      fl->fl_type = F_UNLCK;
      // An undo must not wait.
      fl->fl_flags &= ~FL_SLEEP;
      int undo = vfs_lock_file(filp, F_SETLK, fl, nullptr);
      WARN_ON_ONCE(undo);
      error = -EBADF;
    }
  }
out:
  locks_free_lock(fl);
  return error;
}

long lock_cmd_getlk(struct file *file, unsigned int cmd, void __user *urec) {
  struct user_flock l;
  if (_copy_from_user(&l, urec, sizeof(l))) return -EFAULT;
  struct user_flock64 w = widen(&l);
  long err = lock_cmd_getlk_common(file, cmd, &w, true);
  if (err) return err;
  l.l_type = w.l_type;
  l.l_whence = w.l_whence;
  // The casts lose nothing: the common part has checked a reported lock against the 32-bit limits,
  // and without a conflict the values are the caller's own.
  l.l_start = (s32)w.l_start;
  l.l_len = (s32)w.l_len;
  l.l_pid = w.l_pid;
  return _copy_to_user(urec, &l, sizeof(l)) ? -EFAULT : 0;
}

long lock_cmd_setlk(unsigned int fd, struct file *file, unsigned int cmd, void __user *urec) {
  struct user_flock l;
  if (_copy_from_user(&l, urec, sizeof(l))) return -EFAULT;
  struct user_flock64 w = widen(&l);
  return lock_cmd_setlk_common(fd, file, cmd, &w);
}

long lock_cmd_getlk64(struct file *file, unsigned int cmd, void __user *urec) {
  struct user_flock64 l;
  if (_copy_from_user(&l, urec, sizeof(l))) return -EFAULT;
  long err = lock_cmd_getlk_common(file, cmd, &l, false);
  if (err) return err;
  return _copy_to_user(urec, &l, sizeof(l)) ? -EFAULT : 0;
}

long lock_cmd_setlk64(unsigned int fd, struct file *file, unsigned int cmd, void __user *urec) {
  struct user_flock64 l;
  if (_copy_from_user(&l, urec, sizeof(l))) return -EFAULT;
  return lock_cmd_setlk_common(fd, file, cmd, &l);
}

// ---- the flock call ------------------------------------------------------------------------

#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8

// Descriptor, operation.
extern "C" long sys_flock(struct saved_regs *regs) {
  unsigned int fd = (unsigned int)regs->bx, cmd = (unsigned int)regs->cx;
  struct fd_ref f = __fdget(fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  long error;
  // LOCK_NB is an option and not an operation: 6 is LOCK_EX with LOCK_NB, and clearing the 4
  // leaves 2.
  unsigned int op = cmd & ~LOCK_NB;
  int type;
  struct file_lock *fl;
  if (op == LOCK_UN) {
    type = F_UNLCK;
  } else {
    error = -EBADF;
    // Any open mode that permits reading or writing will do for either lock type, unlike the fcntl
    // locks, which ask for the matching one. Unlocking skips the test.
    if (!(cmd & LOCK_MAND) && !(file->f_mode & (FM_READ | FM_WRITE))) goto out;
    if (cmd & LOCK_MAND) {
      // The type keeps these bits as they are, and flock_conflict lets such locks pass without
      // conflict.
      type = (int)(cmd & (LOCK_MAND | LOCK_READ | LOCK_WRITE));
    } else if (op == LOCK_SH) {
      type = F_RDLCK;
    } else if (op == LOCK_EX) {
      type = F_WRLCK;
    } else {
      error = -EINVAL;
      goto out;
    }
  }
  error = -ENOMEM;
  fl = locks_alloc_lock();
  if (!fl) goto out;
  fl->fl_file = file;
  fl->fl_owner = file;
  fl->fl_pid = current_tgid();
  fl->fl_flags = FL_FLOCK;
  fl->fl_type = (unsigned char)type;
  fl->fl_start = 0;
  fl->fl_end = OFFSET_MAX;
  // Without this flag flock_lock_apply answers a conflict with -EAGAIN instead of queueing the
  // request.
  if (!(cmd & LOCK_NB)) fl->fl_flags |= FL_SLEEP;
  if (file->f_op->flock)
    error = file->f_op->flock(file, (cmd & LOCK_NB) ? F_SETLK : F_SETLKW, fl);
  else
    error = locks_lock_inode_wait(file_inode(file), fl);
  // A granted lock is a separate record made by flock_lock_apply, so the request can go in either
  // case.
  locks_free_lock(fl);
out:
  fdput(f);
  return error;
}

// ---- /proc/locks and fdinfo ----------------------------------------------------------------

static void lock_status_print(struct seq_file *m, struct file_lock *fl, long long id, const char *pfx,
                              struct pid_namespace *ns) {
  // The file may be null, and the line then shows a placeholder instead of device and inode.
  struct inode *inode = fl->fl_file ? file_inode(fl->fl_file) : nullptr;
  int pid = lock_pid_translate(fl, ns);
  seq_printf(m, "%lld:%s ", id, pfx);
  if (is_posix(fl)) {
    if (fl->fl_flags & FL_ACCESS)
      seq_puts(m, "ACCESS");
    else if (is_ofd(fl))
      seq_puts(m, "OFDLCK");
    else
      seq_puts(m, "POSIX ");
    seq_printf(m, " %s ", inode ? "ADVISORY " : "*NOINODE*");
  } else if (is_flock(fl)) {
    seq_puts(m, (fl->fl_type & LOCK_MAND) ? "FLOCK  MSNFS     " : "FLOCK  ADVISORY  ");
  } else if (is_lease(fl)) {
    seq_puts(m, (fl->fl_flags & FL_DELEG) ? "DELEG  " : "LEASE  ");
    if (fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING))
      seq_puts(m, "BREAKING  ");
    else if (fl->fl_file)
      seq_puts(m, "ACTIVE    ");
    else
      seq_puts(m, "BREAKER   ");
  } else {
    seq_puts(m, "UNKNOWN UNKNOWN  ");
  }
  const char *mode;
  if (fl->fl_type & LOCK_MAND) {
    mode = (fl->fl_type & LOCK_READ) ? ((fl->fl_type & LOCK_WRITE) ? "RW   " : "READ ")
                                     : ((fl->fl_type & LOCK_WRITE) ? "WRITE" : "NONE ");
  } else {
    int type = fl->fl_type;
    // A lease that is being broken is shown with the type it is on its way to, not the one it
    // still has.
    if (is_lease(fl)) {
      if (fl->fl_flags & FL_UNLOCK_PENDING)
        type = F_UNLCK;
      else if (fl->fl_flags & FL_DOWNGRADE_PENDING)
        type = F_RDLCK;
    }
    mode = type == F_WRLCK ? "WRITE" : type == F_RDLCK ? "READ" : "UNLCK";
  }
  seq_printf(m, "%s ", mode);
  if (inode)
    seq_printf(m, "%d %02x:%02x:%lu ", pid, MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev),
               (unsigned long)inode->i_ino);
  else
    seq_printf(m, "%d <none>:0 ", pid);
  if (is_posix(fl)) {
    if (fl->fl_end == OFFSET_MAX)
      seq_printf(m, "%lld EOF\n", (long long)fl->fl_start);
    else
      seq_printf(m, "%lld %lld\n", (long long)fl->fl_start, (long long)fl->fl_end);
  } else {
    // Locks of the other kinds cover the whole file, so the range is fixed.
    seq_puts(m, "0 EOF\n");
  }
}

struct locks_iter {
  int cpu;
  long long counter;
};

// Walks from the newest lock and returns null past the end, which ends the listing.
static struct hlist_node *global_nth(loff_t n) {
  struct hlist_node *node = global_lock_list.first;
  while (node && n-- > 0) node = node->next;
  return node;
}

static void *locks_start(struct seq_file *m, loff_t *pos) {
  struct locks_iter *it = (struct locks_iter *)m->private_data;
  // Numbers shown start at 1, while positions start at 0.
  it->counter = *pos + 1;
  // Held until locks_stop, so no lock can be granted or freed while the lines of one pass are
  // printed.
  down_write(&file_lock_rwsem);
  return global_nth(*pos);
}

static void *locks_next(struct seq_file *m, void *v, loff_t *pos) {
  struct locks_iter *it = (struct locks_iter *)m->private_data;
  ++*pos;
  ++it->counter;
  return ((struct hlist_node *)v)->next;
}

static void locks_stop(struct seq_file *, void *) { up_write(&file_lock_rwsem); }

static int locks_show(struct seq_file *m, void *v) {
  struct locks_iter *it = (struct locks_iter *)m->private_data;
  struct file_lock *fl = hlist_entry((struct hlist_node *)v, struct file_lock, fl_global_link);
  struct pid_namespace *ns = proc_inode_pid_ns(file_inode(m->file));
  // A process that the namespace cannot see translates to 0, and its lock is left out together
  // with its waiters. The counter has moved on all the same, so the numbers shown can have gaps.
  // OFD locks give -1 and are listed.
  if (!lock_pid_translate(fl, ns)) return 0;
  lock_status_print(m, fl, it->counter, "", ns);
  struct file_lock *bfl;
  // Waiting requests carry the number of the lock that blocks them.
  list_for_each_entry(bfl, &fl->fl_waiters, fl_waiter_link) lock_status_print(m, bfl, it->counter, " ->", ns);
  return 0;
}

static const struct seq_ops locks_seq_ops = {
    .start = locks_start,
    .stop = locks_stop,
    .next = locks_next,
    .show = locks_show,
};

static void fd_locks_list(struct seq_file *m, struct file *file, struct files_table *files,
                          struct list_head *list, long long *id, struct pid_namespace *ns) {
  struct file_lock *fl;
  list_for_each_entry(fl, list, fl_ctx_link) {
    if (fl->fl_file != file) continue;
    // Of the locks taken through this file, only those owned by the given descriptor table or by
    // the file itself belong in its fdinfo.
    if (fl->fl_owner != files && fl->fl_owner != file) continue;
    seq_puts(m, "lock:\t");
    lock_status_print(m, fl, (*id)++, "", ns);
  }
}

// Pids as the proc instance the fdinfo file is read through numbers them,
// as in /proc/locks, whatever the reader's own namespace.
void fd_locks_show(struct seq_file *m, struct file *file, struct files_table *files) {
  struct file_lock_ctx *ctx = __atomic_load_n(&file_inode(file)->i_flctx, __ATOMIC_ACQUIRE);
  if (!ctx) return;
  struct pid_namespace *ns = proc_inode_pid_ns(file_inode(m->file));
  // One counter runs through all three lists, so the numbers do not start over for each kind.
  long long id = 1;
  fd_locks_list(m, file, files, &ctx->flc_flock, &id, ns);
  fd_locks_list(m, file, files, &ctx->flc_posix, &id, ns);
  fd_locks_list(m, file, files, &ctx->flc_lease, &id, ns);
}

// ---- start-up ------------------------------------------------------------------------------

static int __init filelock_init(void) {
  // Failure here panics, so the allocators can rely on both caches being present.
  flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(struct file_lock_ctx), 0, SLAB_PANIC, nullptr);
  filelock_cache = kmem_cache_create("file_lock_cache", sizeof(struct file_lock), 0, SLAB_PANIC, nullptr);
  __init_rwsem(&file_lock_rwsem, "file_lock_rwsem", nullptr);
  return 0;
}
core_initcall(filelock_init);

static int __init proc_locks_init(void) {
  // The size makes the seq_file layer supply one locks_iter for each open, so readers do not share
  // a counter.
  proc_create_seq_private("locks", 0, nullptr, &locks_seq_ops, sizeof(struct locks_iter), nullptr);
  return 0;
}
// Runs at a later initcall level than filelock_init, so the semaphore is set up before /proc/locks
// can be read.
fs_initcall(proc_locks_init);
