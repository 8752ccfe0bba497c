// System V semaphores: sets of counters changed together in one step, the
// operation call with its two paths (every element checked first, or
// applied one by one), the wake-up order of sleeping operations, the undo
// records applied at exit and shared across fork, the control commands,
// the limits and the /proc/sysvipc/sem line.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/jiffies.h"
#include "nolvo/mm_util.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/ptrace.h"
#include "util.h"

// Applies a list of changes to a set of counters as a whole or not at all. sem_ops_run finds the
// set and undo entry and asks perform_ops, which finishes, fails or says the task must sleep; a
// sleeper queues a record on its own stack. After values change, smart_update retries the queued
// records and gathers the tasks to wake, and the wake queue runs once the set is unlocked. Undo
// entries are linked both to their owner and to their set, so exit and removal can each find them.
#define SEM_UNDO 0x1000
#define SEM_VALUE_MAX 32767
#define SEM_ADJUST_MIN (-32768)
#define SEM_ADJUST_MAX 32767
#define SEM_STACK_OPS 64
#define SEM_STACK_VALUES 256

#define GETPID 11
#define GETVAL 12
#define GETALL 13
#define GETNCNT 14
#define GETZCNT 15
#define SETVAL 16
#define SETALL 17
#define SEM_INDEX_STAT 18
#define SEM_USAGE 19
#define SEM_INDEX_STAT_UNCHECKED 20

// The whole-set lock's hysteresis: taking it sets this many releases before
// single operations lock their own semaphore again.
#define SEM_LOCK_MODE_HYSTERESIS 10
#define SEM_WHOLE_SET (-1)

// Copied from user memory as a raw array, so the layout is fixed at 6 bytes. A negative sem_op
// takes from the value, a positive one adds to it and zero waits for the value to be zero.
struct sembuf {
  u16 sem_num;
  s16 sem_op;
  s16 sem_flg;
};
static_assert(sizeof(sembuf) == 6 && __builtin_offsetof(sembuf, sem_flg) == 4);

// Shared by the tasks whose sysvsem_undo points here; task_count counts them, and the last to exit
// applies the entries.
struct sem_undo_owner {
  refcount_t task_count;
  struct list_head entries;  // most recently used first
};

namespace {

// The two lists hold only single-element operations on this semaphore. sempid is a counted
// reference, replaced through sempid_set.
struct sysv_sem {
  int semval;
  struct pid *sempid;
  struct list_head alter_waiters;
  struct list_head zero_waiters;
  s64 otime;
};

// The set-wide lists hold operations with several elements and, while any of those wait, the
// single-element changes as well, so that all changes queue in one order.
struct sysv_sem_set {
  struct ipc_perm_header perm;
  s64 ctime;
  struct list_head alter_waiters;
  struct list_head zero_waiters;
  struct list_head undos;  // newest first
  int nsems;
  // Number of queued records with more than one element, on either set-wide list. While it is not
  // 0, the waiters stay merged and lock_mode stays up.
  int multi_waiting;
  int lock_mode;
  struct sysv_sem semaphores[];
};

// adjust has one slot per semaphore with the amount to add at exit: taking 3 with SEM_UNDO from a
// fresh entry leaves 3 there, and adding 2 afterwards leaves 1.
struct sem_undo_entry {
  struct list_head proc_link;
  struct rcu_entry free_link;
  struct sem_undo_owner *owner;
  struct list_head set_link;
  int semid;  // -1 once the set is gone
  s16 adjust[];
};

// Lives on the sleeping task's stack and is valid for others only while it is linked and its
// outcome is still -EINTR.
struct sem_wait_op {
  struct list_head link;
  struct task_struct *task;
  struct sem_undo_entry *undo_entry;
  struct pid *pid;
  int outcome;  // -EINTR while waiting
  struct sembuf *ops;
  // The element that stopped the latest attempt; count_set_wide reads it to tell which semaphore
  // the task waits for.
  struct sembuf *blocked_at;
  int op_count;
  bool changes;
  bool may_repeat;
};

// ---- user layouts ------------------------------------------------------------------------------

struct semid64_ds {
  struct ipc64_perm perm;
  u32 otime, otime_high, ctime, ctime_high;
  u32 nsems;
  u32 unused3, unused4;
};
static_assert(sizeof(semid64_ds) == 64 && __builtin_offsetof(semid64_ds, nsems) == 52);

struct semid_old_ds {
  struct ipc_old_perm perm;
  s32 otime, ctime;
  u32 base, pending, pending_last, undo;  // kernel pointers, always 0
  u16 nsems;
  u16 pad;
};
static_assert(sizeof(semid_old_ds) == 44 && __builtin_offsetof(semid_old_ds, nsems) == 40);

struct seminfo {
  s32 semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};
static_assert(sizeof(seminfo) == 40);

struct sysv_sem_set *to_set(struct ipc_perm_header *hdr) { return container_of(hdr, struct sysv_sem_set, perm); }

void sem_set_free_rcu(struct rcu_entry *head) { kvfree(container_of(head, struct sysv_sem_set, perm.free_link)); }
void undo_entry_free_rcu(struct rcu_entry *head) { kvfree(container_of(head, struct sem_undo_entry, free_link)); }

struct pid *task_tgid_ref(struct task_struct *task) { return task_pid_ptr(task, PIDTYPE_TGID); }

void sempid_set(struct sysv_sem *sem, struct pid *pid) {
  // Besides saving work, the early return keeps put_pid from dropping the last reference to the
  // very pid about to be stored.
  if (sem->sempid == pid) return;
  put_pid(sem->sempid);
  sem->sempid = get_pid(pid);
}

// ---- the whole-set lock ----------------------------------------------------------------------------
//
// The locks themselves are empty on one processor; the hysteresis counter
// and the queue placement they carry fix the order of wake-ups.

void sem_lock_all(struct sysv_sem_set *set) { set->lock_mode = SEM_LOCK_MODE_HYSTERESIS; }

// Single-element waiters that had moved set-wide go back to their semaphore.
void unmerge_waiters(struct sysv_sem_set *set) {
  struct sem_wait_op *q, *tmp;
  // Reached only with multi_waiting at 0, so each record here has one element and ops[0] names its
  // semaphore. Moving to the tail keeps their relative order.
  list_for_each_entry_safe(q, tmp, &set->alter_waiters, link) {
    struct sysv_sem *sem = &set->semaphores[q->ops[0].sem_num];
    list_move_tail(&q->link, &sem->alter_waiters);
  }
}

// Taking the whole set puts lock_mode at 10 and this release makes it 9. Nine more single-element
// calls each take one off, after which sem_lock hands out the semaphore's own number again. A
// waiting multi-element record stops the countdown.
void sem_unlock_all(struct sysv_sem_set *set) {
  if (set->multi_waiting) return;
  unmerge_waiters(set);
  if (set->lock_mode > 0) set->lock_mode--;
}

// The lock an operation takes: the whole set or its one semaphore.
int sem_lock(struct sysv_sem_set *set, struct sembuf *ops, int nops) {
  if (nops != 1) {
    sem_lock_all(set);
    return SEM_WHOLE_SET;
  }
  // A single-element call does not raise the counter; its release through sem_unlock_all lowers
  // it.
  if (set->lock_mode) return SEM_WHOLE_SET;
  return ops[0].sem_num;
}

void sem_unlock(struct sysv_sem_set *set, int locknum) {
  if (locknum == SEM_WHOLE_SET) sem_unlock_all(set);
}

// Every semaphore's changing waiters move set-wide, the last semaphore's first.
void merge_waiters(struct sysv_sem_set *set) {
  for (int i = 0; i < set->nsems; i++) list_splice_init(&set->semaphores[i].alter_waiters, &set->alter_waiters);
}

// ---- performing operations -----------------------------------------------------------------------------

// 0 done, 1 must sleep, or a negative error.
int perform_ops(struct sysv_sem_set *set, struct sem_wait_op *q) {
  struct sembuf *ops = q->ops, *end = q->ops + q->op_count, *op;
  struct sem_undo_entry *un = q->undo_entry;
  // Without repeats, each element can be judged against the current values. Nothing is written
  // until all of them pass, so a failure needs no rollback.
  if (!q->may_repeat) {
    for (op = ops; op < end; op++) {
      int value = set->semaphores[op->sem_num].semval;
      if (!op->sem_op && value) goto would_block;
      value += op->sem_op;
      if (value < 0) goto would_block;
      if (value > SEM_VALUE_MAX) return -ERANGE;
      if (op->sem_flg & SEM_UNDO) {
        // The adjustment moves opposite to the value. It is computed as an int so that a result
        // outside the s16 range is caught here and not cut off when stored.
        int adjust = un->adjust[op->sem_num] - op->sem_op;
        if (adjust < SEM_ADJUST_MIN || adjust > SEM_ADJUST_MAX) return -ERANGE;
      }
    }
    // The checks above have passed for every element, so this pass cannot fail halfway.
    for (op = ops; op < end; op++) {
      struct sysv_sem *sem = &set->semaphores[op->sem_num];
      if (op->sem_flg & SEM_UNDO) un->adjust[op->sem_num] = (s16)(un->adjust[op->sem_num] - op->sem_op);
      sem->semval += op->sem_op;
      sempid_set(sem, q->pid);
    }
    return 0;
  }

  int result;
  // Here each element must see the ones before it. With a value of 0, the pair +1, -1 on one
  // semaphore goes 0, 1, 0 and succeeds, whereas checking both against the starting 0 would make
  // the -1 block.
  for (op = ops; op < end; op++) {
    struct sysv_sem *sem = &set->semaphores[op->sem_num];
    int value = sem->semval;
    if (!op->sem_op && value) goto would_block;
    value += op->sem_op;
    if (value < 0) goto would_block;
    if (value > SEM_VALUE_MAX) {
      result = -ERANGE;
      goto undo;
    }
    if (op->sem_flg & SEM_UNDO) {
      int adjust = un->adjust[op->sem_num] - op->sem_op;
      if (adjust < SEM_ADJUST_MIN || adjust > SEM_ADJUST_MAX) {
        result = -ERANGE;
        goto undo;
      }
      un->adjust[op->sem_num] = (s16)adjust;
    }
    sem->semval = value;
  }
  // Pids are set only after the whole list has succeeded, so the rollback has just values and
  // adjustments to restore.
  for (op = end - 1; op >= ops; op--) sempid_set(&set->semaphores[op->sem_num], q->pid);
  return 0;

would_block:
  // Recorded on each blocked attempt, so after a retry it names the element that blocks now.
  q->blocked_at = op;
  result = (op->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
  if (!q->may_repeat) return result;
undo:
  // Stepping back first skips the element that failed, which was never applied. If element 2
  // blocks, elements 1 and 0 are reversed in that order.
  for (op--; op >= ops; op--) {
    set->semaphores[op->sem_num].semval -= op->sem_op;
    if (op->sem_flg & SEM_UNDO) un->adjust[op->sem_num] = (s16)(un->adjust[op->sem_num] + op->sem_op);
  }
  return result;
}

void unlink_waiter(struct sysv_sem_set *set, struct sem_wait_op *q) {
  // Must run before complete_waiter, since the record may vanish with the sleeper's stack frame
  // after that.
  list_del(&q->link);
  if (q->op_count > 1) set->multi_waiting--;
}

// The task is queued first: once the outcome is stored its record may be gone.
void complete_waiter(struct sem_wait_op *q, int result, struct wake_queue_list *wq) {
  wake_queue_add(wq, q->task);
  // The release store pairs with the acquire load in sem_ops_run: a sleeper that sees the outcome
  // may return at once without taking the lock.
  __atomic_store_n(&q->outcome, result, __ATOMIC_RELEASE);
}

// Wait-for-zero operations of one semaphore (or set-wide for -1) that can
// complete now: whether any completed with 0.
bool wake_zero_waiters(struct sysv_sem_set *set, int num, struct wake_queue_list *wq) {
  struct list_head *list = num < 0 ? &set->zero_waiters : &set->semaphores[num].zero_waiters;
  bool completed = false;
  struct sem_wait_op *q, *tmp;
  list_for_each_entry_safe(q, tmp, list, link) {
    int result = perform_ops(set, q);
    // A positive result means still blocked, so the record stays in its place. An error completes
    // the waiter just as success does.
    if (result > 0) continue;
    unlink_waiter(set, q);
    complete_waiter(q, result, wq);
    if (result == 0) completed = true;
  }
  return completed;
}

// Gives wait-for-zero records their chance after a change. With ops it looks only at the
// semaphores named there, and with null at the whole set. These records alter no value, so one
// pass over each list is enough.
bool after_zero_step(struct sysv_sem_set *set, struct sembuf *ops, int nops, struct wake_queue_list *wq) {
  bool completed = false, got_zero = false;
  if (ops) {
    for (int i = 0; i < nops; i++) {
      int num = ops[i].sem_num;
      if (set->semaphores[num].semval == 0) {
        got_zero = true;
        completed |= wake_zero_waiters(set, num, wq);
      }
    }
  } else {
    for (int i = 0; i < set->nsems; i++) {
      if (set->semaphores[i].semval == 0) {
        got_zero = true;
        completed |= wake_zero_waiters(set, i, wq);
      }
    }
  }
  // Set-wide waiters may depend on several semaphores, so they are tried once, after the single
  // lists, and only if some semaphore is at zero.
  if (got_zero) completed |= wake_zero_waiters(set, -1, wq);
  return completed;
}

// Retries changing waiters from the head of one list, a semaphore's own or the set-wide one for
// -1, and returns whether any completed with 0.
bool update_queue(struct sysv_sem_set *set, int num, struct wake_queue_list *wq) {
  struct list_head *list = num < 0 ? &set->alter_waiters : &set->semaphores[num].alter_waiters;
  bool completed = false;
again:
  struct sem_wait_op *q, *tmp;
  list_for_each_entry_safe(q, tmp, list, link) {
    // Changes queued on a single semaphore are all decrements, as an increment never blocks. At 0
    // none of them can go on, so the rest of the list is skipped.
    if (num >= 0 && set->semaphores[num].semval == 0) break;
    int result = perform_ops(set, q);
    if (result > 0) continue;
    unlink_waiter(set, q);
    bool restart = false;
    if (result == 0) {
      completed = true;
      // Zero waiters are served before another changing waiter is tried, because that one could
      // raise the value again.
      after_zero_step(set, q->ops, q->op_count, wq);
      // A completed multi-element operation may have raised a value that an earlier waiter needs,
      // so the scan starts over. A lone decrement cannot help earlier decrements, and the scan
      // goes on. This is worked out before complete_waiter, after which q must not be read.
      restart = !list_empty(&set->alter_waiters) || q->op_count > 1;
    }
    complete_waiter(q, result, wq);
    if (restart) goto again;
  }
  return completed;
}

// Runs after values have changed, with the changed elements or null for a possible change
// anywhere. set_time says the change itself counts as an operation; otherwise the time moves only
// if some waiter completes.
void smart_update(struct sysv_sem_set *set, struct sembuf *ops, int nops, bool set_time, struct wake_queue_list *wq) {
  bool otime = set_time;
  otime |= after_zero_step(set, ops, nops, wq);
  // While changes are queued set-wide, the semaphores' own lists of changes are empty, so this one
  // list covers them all.
  if (!list_empty(&set->alter_waiters)) {
    otime |= update_queue(set, -1, wq);
  } else if (!ops) {
    for (int i = 0; i < set->nsems; i++) otime |= update_queue(set, i, wq);
  } else {
    // Only a raised value can let a decrement through. For the elements +1 on semaphore 0 and -2
    // on semaphore 3, just the list of semaphore 0 is retried.
    for (int i = 0; i < nops; i++)
      if (ops[i].sem_op > 0) otime |= update_queue(set, ops[i].sem_num, wq);
  }
  // The time is kept on one semaphore, the first one named or number 0; set_otime reports the
  // largest of all, so either place will do.
  if (otime) set->semaphores[ops ? ops[0].sem_num : 0].otime = ktime_get_real_seconds();
}

s64 set_otime(const struct sysv_sem_set *set) {
  s64 t = 0;
  for (int i = 0; i < set->nsems; i++)
    if (set->semaphores[i].otime > t) t = set->semaphores[i].otime;
  return t;
}

// ---- sets ------------------------------------------------------------------------------------------------

int sem_set_create(struct ipc_namespace *ns, struct ipc_get_params *params) {
  int n = (int)params->count;
  // sem_get lets a count of 0 through because it is valid for finding an existing set; only
  // creation refuses it.
  if (n == 0) return -EINVAL;
  // The sum is formed in 64 bits, so a large total plus n cannot wrap below the limit.
  if ((s64)ns->sem_total_in_use + n > ns->sem_total_limit) return -ENOSPC;
  u64 size = sizeof(struct sysv_sem_set) + (u64)n * sizeof(struct sysv_sem);
  if (size > INT_MAX) return -ENOMEM;
  struct sysv_sem_set *set = (struct sysv_sem_set *)kvmalloc_node((size_t)size, GFP_KERNEL_ACCOUNT | __GFP_ZERO, -1);
  if (!set) return -ENOMEM;
  memset(set, 0, sizeof(*set));
  set->perm.mode = (u16)(params->flags & 0x1ff);
  set->perm.key = params->key;
  for (int i = 0; i < n; i++) {
    INIT_LIST_HEAD(&set->semaphores[i].alter_waiters);
    INIT_LIST_HEAD(&set->semaphores[i].zero_waiters);
  }
  set->multi_waiting = 0;
  // The new set starts as if its whole-set lock were held, and the sem_unlock_all at the end is
  // the matching release.
  set->lock_mode = SEM_LOCK_MODE_HYSTERESIS;
  INIT_LIST_HEAD(&set->alter_waiters);
  INIT_LIST_HEAD(&set->zero_waiters);
  INIT_LIST_HEAD(&set->undos);
  set->nsems = n;
  set->ctime = ktime_get_real_seconds();
  // The set can be found once it is in the table, so its lists, count and times are all filled in
  // before this.
  int err = ipc_table_insert(sem_ids(ns), &set->perm, ns->sem_sets_limit);
  if (err < 0) {
    ipc_put_ref(&set->perm, sem_set_free_rcu);
    return err;
  }
  // Counted only after the insertion has succeeded, so the failure path has no total to correct.
  ns->sem_total_in_use += n;
  sem_unlock_all(set);
  return set->perm.id;
}

int sem_associate(struct ipc_perm_header *, int) { return 0; }

// An existing set of 4 satisfies a request for 3 or for 0, while a request for 5 fails with
// -EINVAL.
int sem_reuse(struct ipc_perm_header *hdr, struct ipc_get_params *params) {
  return params->count > (unsigned long)to_set(hdr)->nsems ? -EINVAL : 0;
}

const struct ipc_get_ops sem_get_ops = {
    .create = sem_set_create, .associate_check = sem_associate, .reuse_check = sem_reuse};

void fail_waiters(struct list_head *list, struct sysv_sem_set *set, struct wake_queue_list *wq) {
  struct sem_wait_op *q, *tmp;
  list_for_each_entry_safe(q, tmp, list, link) {
    unlink_waiter(set, q);
    complete_waiter(q, -EIDRM, wq);
  }
}

// With the table's rwsem held for writing and the whole set locked.
void sem_set_remove(struct ipc_namespace *ns, struct ipc_perm_header *hdr) {
  struct sysv_sem_set *set = to_set(hdr);
  DEFINE_WAKE_QUEUE(wq);
  struct sem_undo_entry *un, *tu;
  list_for_each_entry_safe(un, tu, &set->undos, set_link) {
    list_del(&un->set_link);
    // A sem_ops_run call may already hold this entry from its lookup. The -1 tells it that the set
    // has gone, and the delayed free keeps the entry readable for RCU readers until then.
    un->semid = -1;
    list_del(&un->proc_link);
    call_rcu(&un->free_link, undo_entry_free_rcu);
  }
  // With all waiters unlinked, multi_waiting is back at 0 before the final unlock. Each sleeper
  // gets -EIDRM and does not touch the set again.
  fail_waiters(&set->zero_waiters, set, &wq);
  fail_waiters(&set->alter_waiters, set, &wq);
  for (int i = 0; i < set->nsems; i++) {
    struct sysv_sem *sem = &set->semaphores[i];
    fail_waiters(&sem->zero_waiters, set, &wq);
    fail_waiters(&sem->alter_waiters, set, &wq);
    put_pid(sem->sempid);
    sem->sempid = nullptr;
  }
  ipc_table_remove(sem_ids(ns), hdr);
  sem_unlock_all(set);
  // Woken after the unlock; the records may be gone by now, as the queue was given the tasks and
  // not the records.
  wake_queue_run(&wq);
  ns->sem_total_in_use -= set->nsems;
  // Gives up the reference held since creation. A call that took its own keeps the memory until it
  // has seen the removed flag, so nsems is read before this line.
  ipc_put_ref(&set->perm, sem_set_free_rcu);
}

// The form passed as a callback to the shared removal helpers: sem_set_remove ends with
// sem_unlock_all and needs the lock taken first.
void sem_set_remove_locked(struct ipc_namespace *ns, struct ipc_perm_header *hdr) {
  sem_lock_all(to_set(hdr));
  sem_set_remove(ns, hdr);
}

// ---- undo records ----------------------------------------------------------------------------------------

struct sem_undo_owner *undo_owner_get(struct task_struct *task) {
  // Made on first use, so a task that never asks for SEM_UNDO or shares its undo state has a null
  // pointer and costs sem_exit nothing.
  struct sem_undo_owner *owner = task->sysvsem_undo;
  if (owner) return owner;
  owner = (struct sem_undo_owner *)kzalloc(sizeof(*owner), GFP_KERNEL_ACCOUNT);
  if (!owner) return nullptr;
  refcount_set(&owner->task_count, 1);
  INIT_LIST_HEAD(&owner->entries);
  task->sysvsem_undo = owner;
  return owner;
}

struct sem_undo_entry *undo_lookup(struct sem_undo_owner *owner, int semid) {
  struct sem_undo_entry *un;
  list_for_each_entry(un, &owner->entries, proc_link) {
    if (un->semid == semid) {
      // Moving the hit to the front makes repeated operations on the same set find it at once. The
      // loop is left right away, so changing the list here does not disturb it.
      list_move(&un->proc_link, &owner->entries);
      return un;
    }
  }
  return nullptr;
}

// Returns the caller's entry for the set, or an ERR_PTR. A new entry needs an allocation that may
// sleep, so the set is pinned across it and both its removal and the lookup are checked again
// under the lock.
struct sem_undo_entry *undo_find_or_create(struct ipc_namespace *ns, int semid) {
  struct sem_undo_owner *owner = undo_owner_get(current_task);
  if (!owner) return (struct sem_undo_entry *)ERR_PTR(-ENOMEM);
  struct sem_undo_entry *un = undo_lookup(owner, semid);
  if (un) return un;
  struct ipc_perm_header *hdr = ipc_lookup_checked(sem_ids(ns), semid);
  if (IS_ERR(hdr)) return ERR_CAST<struct sem_undo_entry>(hdr);
  struct sysv_sem_set *set = to_set(hdr);
  int nsems = set->nsems;
  // Fails when the set is already on its way out, which the caller sees as a removed identifier.
  if (!ipc_get_ref(hdr)) return (struct sem_undo_entry *)ERR_PTR(-EIDRM);
  struct sem_undo_entry *fresh = (struct sem_undo_entry *)kvmalloc_node(
      sizeof(struct sem_undo_entry) + sizeof(s16) * (size_t)nsems, GFP_KERNEL_ACCOUNT | __GFP_ZERO, -1);
  if (!fresh) {
    ipc_put_ref(hdr, sem_set_free_rcu);
    return (struct sem_undo_entry *)ERR_PTR(-ENOMEM);
  }
  sem_lock_all(set);
  ipc_put_ref(hdr, sem_set_free_rcu);
  if (hdr->removed) {
    sem_unlock_all(set);
    kvfree(fresh);
    return (struct sem_undo_entry *)ERR_PTR(-EIDRM);
  }
  // A task sharing this owner may have added an entry for the same set during the allocation. Then
  // that one is used and the fresh one is freed, so adjustments are not split over two entries.
  un = undo_lookup(owner, semid);
  if (un) {
    kvfree(fresh);
  } else {
    un = fresh;
    memset(un->adjust, 0, sizeof(s16) * (size_t)nsems);
    un->owner = owner;
    un->semid = semid;
    // On the owner's list for exit and on the set's list for SETVAL, SETALL and removal.
    list_add(&un->proc_link, &owner->entries);
    list_add(&un->set_link, &set->undos);
  }
  sem_unlock_all(set);
  return un;
}

// ---- the operation call --------------------------------------------------------------------------------------

void queue_waiter(struct sysv_sem_set *set, struct sem_wait_op *q) {
  if (q->op_count == 1) {
    struct sysv_sem *sem = &set->semaphores[q->ops[0].sem_num];
    // A single wait for zero stays with its semaphore even while changes are merged set-wide,
    // since it is checked from there whenever that semaphore reaches zero.
    if (!q->changes)
      list_add_tail(&q->link, &sem->zero_waiters);
    else if (set->multi_waiting)
      list_add_tail(&q->link, &set->alter_waiters);
    else
      list_add_tail(&q->link, &sem->alter_waiters);
    return;
  }
  // The first multi-element waiter pulls the single changes into the set-wide list ahead of
  // itself, so those that waited longer are still tried first.
  if (!set->multi_waiting) merge_waiters(set);
  list_add_tail(&q->link, q->changes ? &set->alter_waiters : &set->zero_waiters);
  set->multi_waiting++;
}

// Scans the operations, finds the undo entry and the set, tries once and otherwise sleeps until a
// waker stores an outcome, a signal arrives or the time runs out. Callers pass at least one
// operation, since ops[0] is read.
long sem_ops_run(struct ipc_namespace *ns, int semid, struct sembuf *ops, int nops, const struct sec_nsec64 *timeout) {
  long ticks_left = 0;
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= NSEC_PER_SEC) return -EINVAL;
    ticks_left = (long)timespec64_to_jiffies(timeout);
  }
  int max = 0;
  bool undos = false, changes = false, may_repeat = false;
  u32 seen = 0;
  for (int i = 0; i < nops; i++) {
    if (ops[i].sem_num > max) max = ops[i].sem_num;
    if (ops[i].sem_flg & SEM_UNDO) undos = true;
    // Any element after a change to the same bit must see that change, a
    // wait for zero as well: checking against the values before the call
    // would let it pass on a value the call itself raised.
    u32 bit = 1u << (ops[i].sem_num % 32);
    if (seen & bit) may_repeat = true;
    if (ops[i].sem_op != 0) {
      seen |= bit;
      changes = true;
    }
  }
  struct sem_undo_entry *un = nullptr;
  if (undos) {
    // Done before the set is looked up, because creating an entry may sleep.
    un = undo_find_or_create(ns, semid);
    if (IS_ERR(un)) return PTR_ERR(un);
  }
  struct ipc_perm_header *hdr = ipc_lookup_checked(sem_ids(ns), semid);
  if (IS_ERR(hdr)) return PTR_ERR(hdr);
  struct sysv_sem_set *set = to_set(hdr);
  // sem_num is unsigned, so the highest one decides for all elements, and perform_ops can index
  // the set without a test.
  if (max >= set->nsems) return -EFBIG;
  if (ipc_check_access(ns, hdr, changes ? 0222 : 0444)) return -EACCES;

  DEFINE_WAKE_QUEUE(wq);
  int locknum = sem_lock(set, ops, nops);
  // The set may have been removed between the lookup and the lock. An undo entry marked -1 lost
  // its set after undo_find_or_create returned it, and must not receive adjustments.
  if (hdr->removed || (un && un->semid == -1)) {
    sem_unlock(set, locknum);
    return -EIDRM;
  }
  struct sem_wait_op q;
  q.ops = ops;
  q.op_count = nops;
  q.undo_entry = un;
  q.pid = task_tgid_ref(current_task);
  q.changes = changes;
  q.may_repeat = may_repeat;
  q.blocked_at = nullptr;
  int result = perform_ops(set, &q);
  if (result == 0) {
    // Waits for zero alter no value, so no other waiter can have become ready and only the time is
    // recorded.
    if (changes)
      smart_update(set, ops, nops, true, &wq);
    else
      set->semaphores[ops[0].sem_num].otime = ktime_get_real_seconds();
    sem_unlock(set, locknum);
    wake_queue_run(&wq);
    return 0;
  }
  if (result < 0) {
    sem_unlock(set, locknum);
    return result;
  }
  queue_waiter(set, &q);
  do {
    WRITE_ONCE(q.outcome, -EINTR);
    q.task = current_task;
    // The state is set before the unlock, so that a wake-up arriving before schedule makes the
    // task runnable again and is not lost.
    __set_current_state(TASK_INTERRUPTIBLE);
    sem_unlock(set, locknum);
    if (timeout)
      ticks_left = schedule_timeout(ticks_left);
    else
      schedule();
    // The waker stores the outcome last and unlinks the record first: a
    // changed outcome means the set may not be touched again.
    result = __atomic_load_n(&q.outcome, __ATOMIC_ACQUIRE);
    if (result != -EINTR) return result;
    // Woken without an outcome, by a signal, a time-out or a stray wake-up: the record is still
    // queued and the lock is needed to decide.
    locknum = sem_lock(set, ops, nops);
    // A waker may have finished the operation just before the lock was taken. It has unlinked the
    // record already, so its outcome wins over the signal or time-out.
    result = READ_ONCE(q.outcome);
    if (result != -EINTR) {
      sem_unlock(set, locknum);
      return result;
    }
    if (timeout && ticks_left == 0) result = -EAGAIN;
  } while (result == -EINTR && !task_signal_pending(current_task));
  // Still linked at this point, and the record is about to leave the stack. The result is -EINTR
  // after a signal or -EAGAIN after a time-out.
  unlink_waiter(set, &q);
  sem_unlock(set, locknum);
  return result;
}

// ---- control --------------------------------------------------------------------------------------------------

long sem_limits(struct ipc_namespace *ns, int cmd, void __user *buf) {
  struct seminfo info;
  memset(&info, 0, sizeof(info));
  info.semmni = ns->sem_sets_limit;
  info.semmns = ns->sem_total_limit;
  info.semmsl = ns->sem_set_size_limit;
  info.semopm = ns->sem_ops_limit;
  info.semvmx = SEM_VALUE_MAX;
  info.semmnu = 1024000000;
  info.semmap = 1024000000;
  info.semume = 500;
  down_read(&sem_ids(ns)->rwsem);
  // SEM_USAGE reuses two fields of the limits layout for live numbers: sets in use and semaphores
  // in use.
  if (cmd == SEM_USAGE) {
    info.semusz = sem_ids(ns)->used_count;
    info.semaem = ns->sem_total_in_use;
  } else {
    info.semusz = 20;
    info.semaem = SEM_ADJUST_MAX;
  }
  int max_index = ipc_table_max_index(sem_ids(ns));
  up_read(&sem_ids(ns)->rwsem);
  if (_copy_to_user(buf, &info, sizeof(info))) return -EFAULT;
  // An empty table gives 0, the same as a table whose only object has index 0.
  return max_index < 0 ? 0 : max_index;
}

long sem_status(struct ipc_namespace *ns, int id, int cmd, void __user *buf, int version) {
  // IPC_STAT takes an identifier and returns 0. The index forms take a table index and return the
  // identifier found there, so a caller can step through the indexes.
  struct ipc_perm_header *hdr = cmd == IPC_STAT ? ipc_lookup_checked(sem_ids(ns), id) : ipc_lookup_index(sem_ids(ns), id);
  if (IS_ERR(hdr)) return PTR_ERR(hdr);
  if (cmd != SEM_INDEX_STAT_UNCHECKED && ipc_check_access(ns, hdr, 0444)) return -EACCES;
  if (hdr->removed) return -EIDRM;
  struct sysv_sem_set *set = to_set(hdr);
  struct semid64_ds out;
  memset(&out, 0, sizeof(out));
  ipc_perm_to_user64(hdr, &out.perm);
  s64 otime = set_otime(set);
  out.otime = (u32)otime;
  out.otime_high = (u32)(otime >> 32);
  out.ctime = (u32)set->ctime;
  out.ctime_high = (u32)(set->ctime >> 32);
  out.nsems = (u32)set->nsems;
  long result = cmd == IPC_STAT ? 0 : hdr->id;
  if (version == IPC_VERSION_64) return _copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : result;
  if (version != 0) return -EINVAL;
  struct semid_old_ds old;
  memset(&old, 0, sizeof(old));
  ipc_perm64_to_old(&out.perm, &old.perm);
  // The old layout has room for 32-bit times and a 16-bit count only, so the upper time halves are
  // dropped.
  old.otime = (s32)otime;
  old.ctime = (s32)set->ctime;
  old.nsems = (u16)set->nsems;
  return _copy_to_user(buf, &old, sizeof(old)) ? -EFAULT : result;
}

bool count_set_wide(struct sem_wait_op *q, int num, bool zero) {
  pr_info_once("semctl(GETNCNT/GETZCNT) counts a waiter only on the semaphore its operation blocked on.\n"
               "The task %s (%d) triggered the difference, watch for misbehavior.\n",
               current_task->comm, task_pid_vnr(current_task));
  struct sembuf *op = q->blocked_at;
  // A record waiting for semaphores 1 and 4 and blocked on 4 counts for 4 only. The sign of the
  // blocking element then decides between waiting for zero and waiting for an increase.
  if (!op || op->sem_num != num) return false;
  return zero ? op->sem_op == 0 : op->sem_op < 0;
}

int count_waiters(struct sysv_sem_set *set, int num, bool zero) {
  int count = 0;
  struct sem_wait_op *q;
  struct sysv_sem *sem = &set->semaphores[num];
  // A record on a semaphore's own list waits for that semaphore in the way its list says, so it
  // counts without a closer look.
  list_for_each_entry(q, zero ? &sem->zero_waiters : &sem->alter_waiters, link) count++;
  // Searched for zero counts too: a multi-element operation that changes values may be blocked on
  // an element that waits for zero.
  list_for_each_entry(q, &set->alter_waiters, link) count += count_set_wide(q, num, zero);
  if (zero)
    list_for_each_entry(q, &set->zero_waiters, link) count += count_set_wide(q, num, zero);
  return count;
}

long sem_values(struct ipc_namespace *ns, int id, int num, int cmd, unsigned long arg) {
  struct ipc_perm_header *hdr = ipc_lookup_checked(sem_ids(ns), id);
  if (IS_ERR(hdr)) return PTR_ERR(hdr);
  struct sysv_sem_set *set = to_set(hdr);
  // Among the commands handled here only SETALL changes values and asks for write access.
  if (ipc_check_access(ns, hdr, cmd == SETALL ? 0222 : 0444)) return -EACCES;
  int nsems = set->nsems;
  u16 stack_values[SEM_STACK_VALUES];
  u16 *values = stack_values;
  long err = 0;
  DEFINE_WAKE_QUEUE(wq);

  if (cmd == GETALL || cmd == SETALL) {
    if (nsems > SEM_STACK_VALUES) {
      // The allocation below may sleep, and the reference keeps the set's memory meanwhile. It
      // does not prevent removal, hence the test of the flag afterwards.
      if (!ipc_get_ref(hdr)) return -EIDRM;
      values = (u16 *)kvmalloc_node(sizeof(u16) * (size_t)nsems, GFP_KERNEL, -1);
      if (!values) {
        ipc_put_ref(hdr, sem_set_free_rcu);
        return -ENOMEM;
      }
      if (cmd == GETALL) {
        sem_lock_all(set);
        ipc_put_ref(hdr, sem_set_free_rcu);
        if (hdr->removed) {
          sem_unlock_all(set);
          err = -EIDRM;
          goto out_free;
        }
        // The values are gathered under the lock as one consistent snapshot and copied out after
        // the unlock, since the user copy may sleep.
        for (int i = 0; i < nsems; i++) values[i] = (u16)set->semaphores[i].semval;
        sem_unlock_all(set);
        if (_copy_to_user((void __user *)arg, values, sizeof(u16) * (size_t)nsems)) err = -EFAULT;
        goto out_free;
      }
      // SETALL: the user copy may sleep, the reference keeps the set.
      if (_copy_from_user(values, (const void __user *)arg, sizeof(u16) * (size_t)nsems)) {
        ipc_put_ref(hdr, sem_set_free_rcu);
        err = -EFAULT;
        goto out_free;
      }
      ipc_put_ref(hdr, sem_set_free_rcu);
    } else if (cmd == GETALL) {
      sem_lock_all(set);
      if (hdr->removed) {
        sem_unlock_all(set);
        return -EIDRM;
      }
      for (int i = 0; i < nsems; i++) values[i] = (u16)set->semaphores[i].semval;
      sem_unlock_all(set);
      return _copy_to_user((void __user *)arg, values, sizeof(u16) * (size_t)nsems) ? -EFAULT : 0;
    } else if (_copy_from_user(values, (const void __user *)arg, sizeof(u16) * (size_t)nsems)) {
      return -EFAULT;
    }
    // SETALL.
    for (int i = 0; i < nsems; i++) {
      // All values are checked before the first is stored, so one bad value leaves the whole set
      // as it was.
      if (values[i] > SEM_VALUE_MAX) {
        err = -ERANGE;
        goto out_free;
      }
    }
    sem_lock_all(set);
    if (hdr->removed) {
      sem_unlock_all(set);
      err = -EIDRM;
      goto out_free;
    }
    for (int i = 0; i < nsems; i++) {
      set->semaphores[i].semval = values[i];
      sempid_set(&set->semaphores[i], task_tgid_ref(current_task));
    }
    struct sem_undo_entry *un;
    // The new values are absolute, so amounts recorded against the old ones no longer apply and no
    // later exit may add them.
    list_for_each_entry(un, &set->undos, set_link) memset(un->adjust, 0, sizeof(s16) * (size_t)nsems);
    set->ctime = ktime_get_real_seconds();
    // Null ops make every semaphore count as changed; false leaves the operation time alone unless
    // a waiter completes.
    smart_update(set, nullptr, 0, false, &wq);
    sem_unlock_all(set);
    wake_queue_run(&wq);
  out_free:
    if (values != stack_values) kvfree(values);
    return err;
  }

  // Only the single-semaphore commands get here; GETALL and SETALL have returned without looking
  // at num.
  if (num < 0 || num >= nsems) return -EINVAL;
  if (hdr->removed) return -EIDRM;
  sem_lock_all(set);
  struct sysv_sem *sem = &set->semaphores[num];
  switch (cmd) {
  case GETVAL: err = sem->semval; break;
  case GETPID: err = pid_vnr(sem->sempid); break;
  case GETNCNT: err = count_waiters(set, num, false); break;
  case GETZCNT: err = count_waiters(set, num, true); break;
  }
  sem_unlock_all(set);
  return err;
}

long sem_setval(struct ipc_namespace *ns, int id, int num, int value) {
  if (value > SEM_VALUE_MAX || value < 0) return -ERANGE;
  struct ipc_perm_header *hdr = ipc_lookup_checked(sem_ids(ns), id);
  if (IS_ERR(hdr)) return PTR_ERR(hdr);
  struct sysv_sem_set *set = to_set(hdr);
  if (num < 0 || num >= set->nsems) return -EINVAL;
  if (ipc_check_access(ns, hdr, 0222)) return -EACCES;
  sem_lock_all(set);
  if (hdr->removed) {
    sem_unlock_all(set);
    return -EIDRM;
  }
  struct sem_undo_entry *un;
  // Only this semaphore's slot is cleared, and in the entries of all owners; adjustments for the
  // rest of the set stay valid.
  list_for_each_entry(un, &set->undos, set_link) un->adjust[num] = 0;
  struct sysv_sem *sem = &set->semaphores[num];
  sem->semval = value;
  sempid_set(sem, task_tgid_ref(current_task));
  set->ctime = ktime_get_real_seconds();
  DEFINE_WAKE_QUEUE(wq);
  smart_update(set, nullptr, 0, false, &wq);
  sem_unlock_all(set);
  wake_queue_run(&wq);
  return 0;
}

long sem_set_or_remove(struct ipc_namespace *ns, int id, int cmd, unsigned long arg, int version) {
  struct semid64_ds in;
  memset(&in, 0, sizeof(in));
  // For removal nothing is read from the user, and the zeroed structure is passed along.
  if (cmd == IPC_SET) {
    if (version == IPC_VERSION_64) {
      if (_copy_from_user(&in, (const void __user *)arg, sizeof(in))) return -EFAULT;
    } else if (version == 0) {
      struct semid_old_ds old;
      if (_copy_from_user(&old, (const void __user *)arg, sizeof(old))) return -EFAULT;
      // The old layout supplies just the owner, the group and the mode; the rest of the structure
      // stays zero.
      in.perm.uid = old.perm.uid;
      in.perm.gid = old.perm.gid;
      in.perm.mode = old.perm.mode;
    } else {
      return -EINVAL;
    }
  }
  return ipc_ctl_remove_or_set(ns, sem_ids(ns), id, cmd, &in.perm, sem_set_remove_locked,
                               [](struct ipc_perm_header *hdr) { to_set(hdr)->ctime = ktime_get_real_seconds(); });
}

// ---- /proc/sysvipc/sem ------------------------------------------------------------------------------------

int sem_proc_show(struct seq_file *m, void *v) {
  struct ipc_perm_header *hdr = (struct ipc_perm_header *)v;
  struct sysv_sem_set *set = to_set(hdr);
  struct user_namespace *userns = ipc_proc_user_ns(m);
  // The show callback already runs under the table's rwsem. This lock adds the hysteresis of any
  // whole-set access, so reading the file also resets lock_mode to 10.
  sem_lock_all(set);
  s64 otime = set_otime(set);
  seq_printf(m, "%10d %10d  %4o %10u %5u %5u %5u %5u %10llu %10llu\n", hdr->key, hdr->id, hdr->mode,
             (unsigned int)set->nsems, from_kuid_munged(userns, hdr->uid), from_kgid_munged(userns, hdr->gid),
             from_kuid_munged(userns, hdr->cuid), from_kgid_munged(userns, hdr->cgid), (unsigned long long)otime,
             (unsigned long long)set->ctime);
  sem_unlock_all(set);
  return 0;
}

} // namespace

void sem_namespace_setup(struct ipc_namespace *ns) {
  ns->sem_set_size_limit = 32000;
  ns->sem_total_limit = 1024000000;
  ns->sem_ops_limit = 500;
  ns->sem_sets_limit = 32000;
  ns->sem_total_in_use = 0;
  ipc_table_init(sem_ids(ns));
}

void sem_namespace_teardown(struct ipc_namespace *ns) {
  // The sets are removed while the table still exists, because sem_set_remove takes each one out
  // of it and adjusts the namespace's total.
  ipc_free_all(ns, sem_ids(ns), sem_set_remove_locked);
  ipc_table_destroy(sem_ids(ns));
}

void sem_proc_register(void) {
  ipc_proc_register("sysvipc/sem",
                    "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
                    IPC_SEM_TABLE, sem_proc_show);
}

long sem_get(int key, int nsems, int flags) {
  struct ipc_namespace *ns = current_ipc_ns();
  if (nsems < 0 || nsems > ns->sem_set_size_limit) return -EINVAL;
  struct ipc_get_params params = {key, flags, (unsigned long)nsems};
  return ipc_get_or_create(ns, sem_ids(ns), &sem_get_ops, &params);
}

long sem_timed_op(int id, void __user *usops, unsigned int nsops, const struct sec_nsec64 *timeout) {
  struct ipc_namespace *ns = current_ipc_ns();
  if (nsops < 1 || id < 0) return -EINVAL;
  // The limit is a setting: compared as the signed value it is.
  if ((long long)nsops > ns->sem_ops_limit) return -E2BIG;
  // Up to 64 operations, 384 bytes, stay on the stack; longer lists get an allocation that is
  // freed on success and failure alike.
  struct sembuf stack_ops[SEM_STACK_OPS];
  struct sembuf *ops = stack_ops;
  if (nsops > SEM_STACK_OPS) {
    ops = (struct sembuf *)kvmalloc_array(nsops, sizeof(struct sembuf), GFP_KERNEL);
    if (!ops) return -ENOMEM;
  }
  long err;
  if (_copy_from_user(ops, usops, sizeof(struct sembuf) * nsops))
    err = -EFAULT;
  else
    err = sem_ops_run(ns, id, ops, (int)nsops, timeout);
  if (ops != stack_ops) kvfree(ops);
  return err;
}

long sem_control(int id, int num, int cmd, unsigned long arg, int version) {
  if (id < 0) return -EINVAL;
  struct ipc_namespace *ns = current_ipc_ns();
  switch (cmd) {
  case IPC_LIMITS:
  case SEM_USAGE: return sem_limits(ns, cmd, (void __user *)arg);
  case IPC_STAT:
  case SEM_INDEX_STAT:
  case SEM_INDEX_STAT_UNCHECKED: return sem_status(ns, id, cmd, (void __user *)arg, version);
  case GETALL:
  case GETVAL:
  case GETPID:
  case GETNCNT:
  case GETZCNT:
  case SETALL: return sem_values(ns, id, num, cmd, arg);
  // For SETVAL the argument is the value itself and not a user address.
  case SETVAL: return sem_setval(ns, id, num, (int)arg);
  case IPC_SET:
  case IPC_RMID: return sem_set_or_remove(ns, id, cmd, arg, version);
  default: return -EINVAL;
  }
}

long sem_control_old(int id, int num, int cmd, unsigned long arg) {
  // The command is passed by address and must be split before sem_control compares it with the
  // plain command numbers.
  int version = ipc_split_version(&cmd);
  return sem_control(id, num, cmd, arg, version);
}

// ---- tasks -------------------------------------------------------------------------------------------------

int sem_undo_share(u64 clone_flags, struct task_struct *child) {
  if (clone_flags & CLONE_SHARE_SEMUNDO) {
    // The parent's owner is made now even if it has no entries yet; otherwise parent and child
    // would each create their own later and share nothing.
    struct sem_undo_owner *owner = undo_owner_get(current_task);
    if (!owner) return -ENOMEM;
    refcount_inc(&owner->task_count);
    child->sysvsem_undo = owner;
  } else {
    // A child without the flag starts with no adjustments, so the parent's changes are not undone
    // a second time when the child exits.
    child->sysvsem_undo = nullptr;
  }
  return 0;
}

const void *sem_undo_list_of(struct task_struct *task) { return task->sysvsem_undo; }

// Only the last task sharing the owner applies the adjustments, set by set. Each pass takes an
// entry off the list or finds it already removed, until the owner can be freed.
void sem_exit(struct task_struct *task) {
  struct sem_undo_owner *owner = task->sysvsem_undo;
  if (!owner) return;
  task->sysvsem_undo = nullptr;
  if (!refcount_dec_and_test(&owner->task_count)) return;
  struct ipc_namespace *ns = task->nsproxy ? task->nsproxy->ipc_space : nullptr;
  while (!list_empty(&owner->entries)) {
    _cond_resched();
    struct sem_undo_entry *un = list_first_entry(&owner->entries, struct sem_undo_entry, proc_link);
    int semid = un->semid;
    struct ipc_perm_header *hdr =
        (semid == -1 || !ns) ? (struct ipc_perm_header *)ERR_PTR(-EINVAL) : ipc_lookup_checked(sem_ids(ns), semid);
    if (IS_ERR(hdr) || hdr->removed) {
      // A set's removal takes its entries off first; this one belongs to no set.
      list_del(&un->proc_link);
      call_rcu(&un->free_link, undo_entry_free_rcu);
      continue;
    }
    struct sysv_sem_set *set = to_set(hdr);
    sem_lock_all(set);
    // Looked up again under the lock, because a removal may have taken the entry off since its
    // semid was read.
    un = undo_lookup(owner, semid);
    if (!un) {
      sem_unlock_all(set);
      continue;
    }
    list_del(&un->set_link);
    list_del(&un->proc_link);
    for (int i = 0; i < set->nsems; i++) {
      if (!un->adjust[i]) continue;
      struct sysv_sem *sem = &set->semaphores[i];
      int value = sem->semval + un->adjust[i];
      // The result is forced into range, as exit cannot wait or fail. A value of 2 with an
      // adjustment of -5 becomes 0, not -3.
      sem->semval = clamp(value, 0, SEM_VALUE_MAX);
      sempid_set(sem, task_tgid_ref(task));
    }
    DEFINE_WAKE_QUEUE(wq);
    // Values may have moved in either direction, so all semaphores are checked, and the undo
    // itself counts as an operation for the time.
    smart_update(set, nullptr, 0, true, &wq);
    sem_unlock_all(set);
    wake_queue_run(&wq);
    call_rcu(&un->free_link, undo_entry_free_rcu);
  }
  kfree(owner);
}

// identifier count flags: key, semaphores, flags.
extern "C" long sys_semget(struct saved_regs *regs) { return sem_get((int)regs->bx, (int)regs->cx, (int)regs->dx); }
// identifier, semaphore number, command, argument (64-bit layouts).
extern "C" long sys_semctl(struct saved_regs *regs) {
  return sem_control((int)regs->bx, (int)regs->cx, (int)regs->dx, regs->si, IPC_VERSION_64);
}
// identifier, operations, count, time-out (64-bit layout) or null.
extern "C" long sys_semtimedop(struct saved_regs *regs) {
  struct sec_nsec64 ts, *timeout = nullptr;
  // A null pointer means waiting without a limit, which is different from a zero time-out.
  if (regs->si) {
    if (get_timespec64(&ts, (const struct user_timespec64 __user *)regs->si)) return -EFAULT;
    timeout = &ts;
  }
  return sem_timed_op((int)regs->bx, (void __user *)regs->cx, (unsigned int)regs->dx, timeout);
}
