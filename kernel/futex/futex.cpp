// Futexes: the bucket hash, word identities, wait and wake (with bitsets),
// requeue, wake-op, and the user-word primitives.  One processor: bucket
// lists are changed with interrupts disabled; the user word only with
// page faults disabled while they are.
#include "nolvo/futex.h"
#include "futex_internal.h"

#include "nolvo/fs.h"
#include "nolvo/hrtimer.h"
#include "nolvo/init.h"
#include "nolvo/jhash.h"
#include "nolvo/kernel.h"
#include "nolvo/large_hash.h"
#include "nolvo/mm.h"
#include "nolvo/mm_types.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_pages.h"

// Puts tasks to sleep on a user-space word and wakes or moves them by the word's identity.
// futex_ident_get turns an address into an identity, futex_bucket_of hashes that to a bucket, and
// the bucket's chain holds the waiters; different words may share a bucket, so walks compare
// identities. A waiter checks the word and queues itself with interrupts off, and a waker clears
// its bucket pointer to say it was woken. Wakers collect tasks on a wake queue and run it once
// interrupts are restored. A word that cannot be accessed with interrupts off is faulted in and
// the operation starts again.
unsigned int futex_queue_count;
bool futex_cmpxchg_ok;
struct futex_bucket *futex_buckets;

// ---- user words -------------------------------------------------------------------------

int futex_user_cmpxchg(u32 *cur, u32 __user *uaddr, u32 old, u32 desired) {
  if (!access_ok(uaddr, sizeof(u32))) return -EFAULT;
  int err = 0;
  u32 prev = old;
  // With page faults disabled a missing or read-only page ends in the fixup code as -EFAULT
  // instead of sleeping, which futex_atomic_op needs because it runs with interrupts off.
  pagefault_disable();
  __uaccess_begin_nospec();
  // cmpxchg leaves the value it found in eax, so the exchange took place when err is 0 and *cur
  // equals old. On a fault the fixup at 3 sets err and jumps back to 2, so that __uaccess_end and
  // pagefault_enable still run. prev then still holds old, so callers must test the error first.
  __asm__ __volatile__("1: lock; cmpxchgl %3, %2\n"
                       "2:\n"
                       " .pushsection .fixup, \"ax\"\n"
                       "3: movl %4, %0\n"
                       " jmp 2b\n"
                       " .popsection\n" EXTABLE_UACCESS_ASM("1b", "3b")
                       : "+r"(err), "+a"(prev), "+m"(*uaddr)
                       : "r"(desired), "i"(-EFAULT)
                       : "memory", "cc");
  __uaccess_end();
  pagefault_enable();
  *cur = prev;
  return err;
}

int futex_user_read(u32 *val, u32 __user *uaddr) {
  pagefault_disable();
  int err = __get_user_4(val, uaddr);
  pagefault_enable();
  return err;
}

// With interrupts off (saved in irqflags): 0 while the word still holds
// expected, interrupts left off. Otherwise interrupts are back on and the
// result is -EAGAIN for another value, -EFAULT for a word that cannot be
// read, or 1 when it was faulted in and the caller should start again.
int futex_word_check(u32 __user *uaddr, u32 expected, unsigned long irqflags) {
  u32 cur;
  if (futex_user_read(&cur, uaddr)) {
    local_irq_restore(irqflags);
    // This read may sleep, which is allowed now that interrupts are restored. Its value is thrown
    // away, because the word can change again before the caller has interrupts off.
    return __get_user_4(&cur, uaddr) ? -EFAULT : 1;
  }
  if (cur == expected) return 0;
  local_irq_restore(irqflags);
  return -EAGAIN;
}

// Faults the word in for writing under the map lock: 0 or the error.
int futex_fault_in_writable(u32 __user *uaddr) {
  struct mm_struct *mm = current_task->mm;
  down_read(&mm->mmap_lock);
  int ret = fixup_user_fault(mm, (unsigned long)uaddr, FAULT_ON_WRITE, nullptr);
  up_read(&mm->mmap_lock);
  return ret < 0 ? ret : 0;
}

// ---- identities and buckets --------------------------------------------------------------

struct futex_bucket *futex_bucket_of(const struct futex_ident *ident) {
  // The identity's first three words are hashed with the offset as the seed, so all of it counts.
  // The mask works because futex_queue_count is a power of two.
  u32 hash = jhash2((const u32 *)ident, 3, ident->offset);
  return &futex_buckets[hash & (futex_queue_count - 1)];
}

static u64 futex_inode_counter;

// Gives the inode a number that is not reused, unlike its address, which a later inode may get
// while a waiter still holds the old identity. 0 means not yet numbered, and counting starts at 1.
u64 futex_inode_sequence(struct inode *inode) {
  u64 seq = READ_ONCE(inode->i_sequence);
  if (seq) return seq;
  unsigned long flags;
  local_irq_save(flags);
  // Concurrent first users agree: the first to install wins.
  if (!inode->i_sequence) inode->i_sequence = ++futex_inode_counter;
  seq = inode->i_sequence;
  local_irq_restore(flags);
  return seq;
}

int futex_ident_get(u32 __user *uaddr, bool shared, struct futex_ident *ident, bool for_write) {
  unsigned long address = (unsigned long)uaddr;
  u32 offset = address % PAGE_SIZE;
  if (address % sizeof(u32)) return -EINVAL;
  if (!access_ok(uaddr, sizeof(u32))) return -EFAULT;
  address -= offset;
  struct mm_struct *mm = current_task->mm;
  // A private word needs no page lookup: the address space and the address are enough. Its offset
  // carries no flag, so it does not match a shared identity of the same word, and waiter and waker
  // must agree on shared.
  if (!shared) {
    *ident = futex_ident{(u64)(unsigned long)mm, (u32)address, offset};
    return 0;
  }
  for (;;) {
    struct page *page;
    bool read_only = false;
    // Asking for write access first breaks copy-on-write, so that the page looked at is the one
    // the task will write. Callers that do not need to write may fall back to a read-only page.
    int err = get_user_pages_fast(address, 1, GET_WRITE, &page);
    if (err == -EFAULT && !for_write) {
      err = get_user_pages_fast(address, 1, 0, &page);
      read_only = true;
    }
    if (err < 0) return err;
    if (err == 0) return -EFAULT;
    struct page *head = compound_head(page);
    struct address_space *mapping = READ_ONCE(head->mapping);
    if (!mapping) {
      // A page between owners: settle it under its lock, then look again.
      lock_page(head);
      bool gained = READ_ONCE(head->mapping) != nullptr;
      unlock_page(head);
      put_page(page);
      if (gained) continue;
      return -EFAULT;
    }
    if (PageAnon(head)) {
      put_page(page);
      if (read_only) return -EFAULT;
      *ident = futex_ident{(u64)(unsigned long)mm, (u32)address, offset | FUTEX_OFFSET_MM};
      return 0;
    }
    struct inode *inode = mapping->host;
    if (!inode) {
      put_page(page);
      return -EFAULT;
    }
    unsigned long index = head->index + (unsigned long)(page - head);
    u64 seq = futex_inode_sequence(inode);
    // The page may have left the file while the number was read; the identity is used only if the
    // mapping is still the same.
    bool changed = READ_ONCE(head->mapping) != mapping;
    put_page(page);
    if (changed) continue;
    *ident = futex_ident{seq, (u32)index, offset | FUTEX_OFFSET_INODE};
    return 0;
  }
}

// ---- queueing ---------------------------------------------------------------------------

void futex_waiter_init(struct futex_waiter *w, u32 bitset) {
  struct task_struct *cur = current_task;
  // Real-time tasks queue ahead in priority order; all others FIFO at 100.
  // The task's own priority counts, not one lent to it through a lock.
  prio_list_node_init(&w->node, min(cur->base_prio, 100));
  w->task = cur;
  w->bucket = nullptr;
  w->pi_futex_ref = nullptr;
  w->proxy_waiter = nullptr;
  w->requeue_target = futex_ident{};
  w->bitset = bitset;
}

// With interrupts off.
void futex_queue(struct futex_waiter *w, struct futex_bucket *bucket) {
  w->bucket = bucket;
  prio_list_insert(&w->node, &bucket->chain);
}

// The waiter leaves its bucket and its task goes on the wake queue; the
// record may vanish the moment its bucket pointer is cleared.
static void futex_mark_wake(struct wake_queue_list *wake, struct futex_waiter *w) {
  struct task_struct *task = w->task;
  // The wake queue runs later, when the waiter may have seen its cleared bucket and exited; the
  // reference keeps the task record until then.
  task_ref_get(task);
  prio_list_remove(&w->node, &w->bucket->chain);
  wake_queue_add_safe(wake, task);
  WRITE_ONCE(w->bucket, nullptr);
}

void futex_unqueue(struct futex_waiter *w) {
  // A waiter handed a lock by a requeue points at a bucket it is not on.
  if (w->bucket && !prio_list_node_unlinked(&w->node)) prio_list_remove(&w->node, &w->bucket->chain);
  w->bucket = nullptr;
}

// The chain is sorted by priority and by arrival within one priority, so the first match is the
// most urgent waiter; null when none waits on the identity.
struct futex_waiter *futex_top_waiter(struct futex_bucket *bucket, const struct futex_ident *ident) {
  struct futex_waiter *w, *tmp;
  futex_for_each_waiter_safe(w, tmp, bucket) {
    if (futex_ident_equal(&w->ident, ident)) return w;
  }
  return nullptr;
}

// ---- wait -------------------------------------------------------------------------------

static long futex_wait_restart_fn(struct restart_record *restart);

void futex_timeout_init(struct hrtimer_sleep_rec *to, unsigned int flags, s64 abs_time) {
  struct task_struct *cur = current_task;
  hrtimer_init_sleeper(to, (flags & FUTEX_FLAG_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRT_ABS);
  // Real-time tasks get no slack. For others the timer may fire between the soft and the hard
  // expiry: abs_time 1000000 with slack 50000 allows 1000000 to 1050000.
  u64 slack = cur->active_prio < 100 ? 0 : cur->timer_slack_ns;
  to->timer.soft_expires = abs_time;
  to->timer.queue_node.expiry = ktime_add_safe(abs_time, (s64)slack);
}

int futex_wait_queue_sleep(u32 __user *uaddr, unsigned int flags, u32 val, struct futex_waiter *w,
                           struct hrtimer_sleep_rec *to, const struct futex_ident *not_ident) {
  for (;;) {
    int ret = futex_ident_get(uaddr, flags & FUTEX_FLAG_SHARED, &w->ident, false);
    if (ret) return ret;
    if (not_ident && futex_ident_equal(&w->ident, not_ident)) return -EINVAL;
    struct futex_bucket *bucket = futex_bucket_of(&w->ident);
    unsigned long irqflags;
    local_irq_save(irqflags);
    // Checked with interrupts off, which stay off until the waiter is queued: a waker that changed
    // the word in between would find no one, and the sleep would miss it. On any result other than
    // 0 interrupts are already restored.
    ret = futex_word_check(uaddr, val, irqflags);
    if (ret > 0) continue;
    if (ret) return ret;
    // Set before interrupts are restored, so a wake that comes right after makes the task runnable
    // again; set later, it would overwrite that wake.
    set_current_state(TASK_INTERRUPTIBLE);
    futex_queue(w, bucket);
    local_irq_restore(irqflags);
    if (to) hrtimer_sleeper_start_expires(to, HRT_ABS);
    // Skips the sleep when a waker has cleared the bucket or the timer has already fired. The 0
    // returned below says only that the sleep is over; the caller finds out why.
    if (READ_ONCE(w->bucket) && (!to || READ_ONCE(to->task))) schedule();
    __set_current_state(TASK_RUNNING);
    return 0;
  }
}

int futex_wait_core(u32 __user *uaddr, unsigned int flags, u32 val, const s64 *abs_time, u32 bitset) {
  if (!bitset) return -EINVAL;
  struct task_struct *cur = current_task;
  struct hrtimer_sleep_rec sleeper, *to = nullptr;
  if (abs_time) {
    to = &sleeper;
    futex_timeout_init(to, flags, *abs_time);
  }
  struct futex_waiter w;
  int ret;
  for (;;) {
    futex_waiter_init(&w, bitset);
    ret = futex_wait_queue_sleep(uaddr, flags, val, &w, to, nullptr);
    if (ret) break;
    unsigned long irqflags;
    local_irq_save(irqflags);
    // Read before futex_unqueue clears the pointer. A wake is tested ahead of timeout and signal,
    // since the waker has counted this task and reporting anything else would lose the wake.
    bool woken = !w.bucket;
    futex_unqueue(&w);
    local_irq_restore(irqflags);
    if (woken) {
      ret = 0;
      break;
    }
    if (to && !to->task) {
      ret = -ETIMEDOUT;
      break;
    }
    if (!task_signal_pending(cur)) continue;  // a spurious wake-up: wait again
    // Without a timeout the call can simply be repeated. With one, the absolute expiry is saved so
    // that the restarted wait ends at the original time.
    if (!to) {
      ret = -ERESTARTSYS;
      break;
    }
    struct restart_record *restart = &cur->restart;
    restart->fn = futex_wait_restart_fn;
    restart->restart_futex.uaddr = uaddr;
    restart->restart_futex.val = val;
    restart->restart_futex.bitset = bitset;
    restart->restart_futex.flags = flags | FUTEX_FLAG_HAS_TIMEOUT;
    restart->restart_expiry = *abs_time;
    ret = -ERESTART_RESTARTBLOCK;
    break;
  }
  // The timer lives on this stack and may still be armed, so it has to be stopped before
  // returning.
  if (to) hrtimer_cancel(&to->timer);
  return ret;
}

static long futex_wait_restart_fn(struct restart_record *restart) {
  u32 __user *uaddr = (u32 __user *)restart->restart_futex.uaddr;
  unsigned int flags = restart->restart_futex.flags;
  // Copied out because futex_wait_core may fill the same record again if another signal arrives.
  s64 t = restart->restart_expiry;
  restart->fn = nullptr;
  return futex_wait_core(uaddr, flags, restart->restart_futex.val, (flags & FUTEX_FLAG_HAS_TIMEOUT) ? &t : nullptr,
                         restart->restart_futex.bitset);
}

// ---- wake -------------------------------------------------------------------------------

static bool futex_waiter_is_pi(const struct futex_waiter *w) { return w->pi_futex_ref || w->proxy_waiter; }

// Wakes up to n waiters of the identity whose bitset meets `bitset`;
// with interrupts off.  The count, or -EINVAL when a PI waiter was met.
static int futex_wake_locked(struct wake_queue_list *wake, struct futex_bucket *bucket,
                             const struct futex_ident *ident, int n, u32 bitset) {
  int woken = 0;
  struct futex_waiter *w, *tmp;
  futex_for_each_waiter_safe(w, tmp, bucket) {
    if (!futex_ident_equal(&w->ident, ident)) continue;
    // Tested before the bitset, so a PI waiter refuses the call even if its bits do not match.
    // Waiters marked earlier stay marked, and callers run the wake queue on errors too.
    if (futex_waiter_is_pi(w)) {
      pr_warn_once("refusing to wake PI futex\n");
      return -EINVAL;
    }
    if (!(w->bitset & bitset)) continue;
    futex_mark_wake(wake, w);
    // The limit is tested after a wake, so an n of 0 still wakes one waiter.
    if (++woken >= n) break;
  }
  return woken;
}

int futex_wake_core(u32 *uaddr, unsigned int flags, int n, u32 bitset) {
  if (!bitset) return -EINVAL;
  struct futex_ident ident;
  int ret = futex_ident_get((u32 __user *)uaddr, flags & FUTEX_FLAG_SHARED, &ident, false);
  if (ret) return ret;
  struct futex_bucket *bucket = futex_bucket_of(&ident);
  if (prio_list_empty(&bucket->chain)) return 0;
  DEFINE_WAKE_QUEUE(wake);
  unsigned long irqflags;
  local_irq_save(irqflags);
  ret = futex_wake_locked(&wake, bucket, &ident, n, bitset);
  local_irq_restore(irqflags);
  wake_queue_run(&wake);
  return ret;
}

// ---- wake-op ----------------------------------------------------------------------------

static inline s32 sign_extend_12(u32 v) { return (s32)(v << 20) >> 20; }

// Applies the encoded operation to the word: 0 with the old value, -EFAULT, -ENOSYS.
static int futex_atomic_op(u32 encoded, u32 __user *uaddr, u32 *old) {
  // Layout of encoded: bit 31 makes oparg a shift count, bits 28 to 30 hold the operation, 24 to
  // 27 the comparison, 12 to 23 oparg and 0 to 11 the comparison's argument. 0x90005000 adds 1 <<
  // 5, or 32, to the word.
  unsigned int op = (encoded >> 28) & 7;
  // The helper drops the bits above the field and copies its top bit down: 0xfff becomes -1, 0x7ff
  // stays 2047.
  s32 oparg = sign_extend_12(encoded >> 12);
  if (encoded & 0x80000000u) {
    if ((u32)oparg > 31) {
      static DEFINE_RATELIMIT_RECORD(shift_rs, 5 * HZ, 10);
      if (__ratelimit(&shift_rs))
        pr_info("futex_wake_op: %s tries to shift op by %d; fix this program\n", current_task->comm, oparg);
      oparg &= 31;
    }
    oparg = (s32)(1u << oparg);
  }
  if (op > 4) return -ENOSYS;
  u32 val;
  int err = futex_user_read(&val, uaddr);
  if (err) return err;
  for (;;) {
    u32 next;
    switch (op) {
    case 0: next = (u32)oparg; break;
    case 1: next = val + (u32)oparg; break;
    case 2: next = val | (u32)oparg; break;
    case 3: next = val & ~(u32)oparg; break;
    default: next = val ^ (u32)oparg; break;
    }
    u32 seen;
    err = futex_user_cmpxchg(&seen, uaddr, val, next);
    if (err) return err;
    // Otherwise another writer got in between the read and the exchange, and the result is
    // computed again from the value it left.
    if (seen == val) break;
    val = seen;
  }
  *old = val;
  return 0;
}

// The comparison of wake-op: 1 held, 0 not, -ENOSYS unknown.
static int futex_op_compare(u32 encoded, u32 old) {
  // The comparison is signed: an old value of 0xffffffff is less than 0.
  s32 arg = sign_extend_12(encoded), v = (s32)old;
  switch ((encoded >> 24) & 15) {
  case 0: return v == arg;
  case 1: return v != arg;
  case 2: return v < arg;
  case 3: return v <= arg;
  case 4: return v > arg;
  case 5: return v >= arg;
  default: return -ENOSYS;
  }
}

int futex_wake_op_core(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int n1, int n2, u32 encoded) {
  struct futex_ident id1, id2;
  for (;;) {
    int ret = futex_ident_get(uaddr1, flags & FUTEX_FLAG_SHARED, &id1, false);
    if (ret) return ret;
    ret = futex_ident_get(uaddr2, flags & FUTEX_FLAG_SHARED, &id2, true);
    if (ret) return ret;
    struct futex_bucket *b1 = futex_bucket_of(&id1), *b2 = futex_bucket_of(&id2);
    DEFINE_WAKE_QUEUE(wake);
    unsigned long irqflags;
    local_irq_save(irqflags);
    u32 old;
    int op_ret = futex_atomic_op(encoded, uaddr2, &old);
    if (op_ret == -EFAULT) {
      local_irq_restore(irqflags);
      // Faulting in may sleep and let the mappings change, so both identities are looked up anew
      // afterwards.
      ret = futex_fault_in_writable(uaddr2);
      if (ret) return ret;
      yield();
      continue;
    }
    if (op_ret) {
      local_irq_restore(irqflags);
      return op_ret;
    }
    int cmp = futex_op_compare(encoded, old);
    if (cmp < 0) {
      local_irq_restore(irqflags);
      return cmp;
    }
    ret = futex_wake_locked(&wake, b1, &id1, n1, FUTEX_BITSET_MATCH_ANY);
    // Waiters of the second word are woken only when the comparison held for its old value; the
    // result counts both groups.
    if (ret >= 0 && cmp) {
      int more = futex_wake_locked(&wake, b2, &id2, n2, FUTEX_BITSET_MATCH_ANY);
      ret = more < 0 ? more : ret + more;
    }
    local_irq_restore(irqflags);
    wake_queue_run(&wake);
    return ret;
  }
}

// ---- requeue ----------------------------------------------------------------------------

void futex_requeue_waiter(struct futex_waiter *w, struct futex_bucket *to, const struct futex_ident *ident) {
  // Within one bucket only the identity changes; otherwise the node moves with its priority and
  // takes its due place in the new chain. Interrupts must be off.
  if (w->bucket != to) {
    prio_list_remove(&w->node, &w->bucket->chain);
    futex_queue(w, to);
  }
  w->ident = *ident;
}

int futex_requeue_core(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int n_wake, int n_requeue,
                       const u32 *cmpval, bool pi) {
  if (n_wake < 0 || n_requeue < 0) return -EINVAL;
  if (pi) return futex_requeue_pi_core(uaddr1, flags, uaddr2, n_wake, n_requeue, cmpval);
  struct futex_ident id1, id2;
  for (;;) {
    int ret = futex_ident_get(uaddr1, flags & FUTEX_FLAG_SHARED, &id1, false);
    if (ret) return ret;
    ret = futex_ident_get(uaddr2, flags & FUTEX_FLAG_SHARED, &id2, false);
    if (ret) return ret;
    struct futex_bucket *b1 = futex_bucket_of(&id1), *b2 = futex_bucket_of(&id2);
    DEFINE_WAKE_QUEUE(wake);
    unsigned long irqflags;
    local_irq_save(irqflags);
    if (cmpval) {
      ret = futex_word_check(uaddr1, *cmpval, irqflags);
      // futex_word_check has already restored interrupts on both of these paths.
      if (ret > 0) continue;
      if (ret) return ret;
    }
    int handled = 0;
    ret = 0;
    struct futex_waiter *w, *tmp;
    futex_for_each_waiter_safe(w, tmp, b1) {
      // Written as a difference because n_wake + n_requeue could overflow. With 1 and 2 the first
      // waiter is woken, two are moved, and at handled 3 the walk stops; the result 3 counts both
      // kinds.
      if (handled - n_wake >= n_requeue) break;
      if (!futex_ident_equal(&w->ident, &id1)) continue;
      if (futex_waiter_is_pi(w)) {
        ret = -EINVAL;
        break;
      }
      handled++;
      if (handled <= n_wake) {
        futex_mark_wake(&wake, w);
        continue;
      }
      futex_requeue_waiter(w, b2, &id2);
    }
    local_irq_restore(irqflags);
    wake_queue_run(&wake);
    return ret ? ret : handled;
  }
}

// ---- start-up ---------------------------------------------------------------------------

static int __init futex_setup(void) {
  unsigned int log2;
  futex_buckets = (struct futex_bucket *)large_hash_table_alloc("futex", sizeof(struct futex_bucket),
                                                                FUTEX_HASH_SIZE, 0, HASH_ZERO, &log2, nullptr,
                                                                FUTEX_HASH_SIZE, FUTEX_HASH_SIZE);
  futex_queue_count = 1u << log2;
  for (unsigned int i = 0; i < futex_queue_count; i++) prio_list_head_init(&futex_buckets[i].chain);
  // A compare-and-exchange on the null address must fault cleanly.
  u32 cur;
  // Old and new are both 0, so even an exchange that went through would leave the word as it was.
  futex_cmpxchg_ok = futex_user_cmpxchg(&cur, nullptr, 0, 0) == -EFAULT;
  return 0;
}
core_initcall(futex_setup);
