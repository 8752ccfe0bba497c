// Saturating reference counts: the misuse report and the out-of-line
// operations, and decrement-and-lock for plain atomic counters.
#include "nolvo/export.h"
#include "nolvo/refcount.h"
#include "nolvo/bug.h"
#include "nolvo/mutex.h"

// Pins a misused counter at the saturation value, and provides decrements that take a lock for the
// final drop. The lock variants first try a lock-free decrement that refuses to go from 1 to 0,
// and take the lock and decrement again only when it refuses. They return true with the lock still
// held, for the caller to release; on false it is not held.
void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t) {
  refcount_set(r, REFCOUNT_SATURATED);
  // One warning site per kind, so each kind is reported once.
  switch (t) {
  case REFCOUNT_ADD_NOT_ZERO_OVF:
    WARN_ONCE(1, "refcount_t: saturated; leaking memory.\n");
    break;
  case REFCOUNT_ADD_OVF:
    WARN_ONCE(1, "refcount_t: saturated; leaking memory.\n");
    break;
  case REFCOUNT_ADD_UAF:
    WARN_ONCE(1, "refcount_t: addition on 0; use-after-free.\n");
    break;
  case REFCOUNT_SUB_UAF:
    WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
    break;
  case REFCOUNT_DEC_LEAK:
    WARN_ONCE(1, "refcount_t: decrement hit 0; leaking memory.\n");
    break;
  default:
    WARN_ONCE(1, "refcount_t: unknown saturation event!?.\n");
    break;
  }
}
EXPORT_SYMBOL(refcount_warn_saturate);

// Any value other than 1 is left alone and gives false.
bool refcount_dec_if_one(refcount_t *r) {
  int val = 1;
  return atomic_try_cmpxchg(&r->refs, &val, 0);
}

// False means the count was 1 and is untouched. True needs no further action: 3 becomes 2, while a
// saturated or zero count stays as it is.
bool refcount_dec_not_one(refcount_t *r) {
  int val = atomic_read(&r->refs);
  // A failed exchange reloads val, so the checks run again on the fresh value.
  do {
    if (unlikely(val == REFCOUNT_SATURATED)) return true;
    if (val == 1) return false;
    if (unlikely(val == 0)) {
      WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
      return true;
    }
  } while (!atomic_try_cmpxchg(&r->refs, &val, refcount_detail::wrap_sub(val, 1)));
  return true;
}

bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock) {
  if (refcount_dec_not_one(r)) return false;
  spin_lock(lock);
  // The count may have risen while waiting for the lock: 2 here becomes 1, and the lock is
  // dropped.
  if (!refcount_dec_and_test(r)) {
    spin_unlock(lock);
    return false;
  }
  return true;
}

bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock) {
  if (refcount_dec_not_one(r)) return false;
  mutex_lock(lock);
  if (!refcount_dec_and_test(r)) {
    mutex_unlock(lock);
    return false;
  }
  return true;
}

// The lock-free path returns without writing *flags, so it is meaningful to the caller only on
// true.
bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags) {
  if (refcount_dec_not_one(r)) return false;
  spin_lock_irqsave(lock, *flags);
  if (!refcount_dec_and_test(r)) {
    spin_unlock_irqrestore(lock, *flags);
    return false;
  }
  return true;
}

// Only a count of 1 reaches the lock; 5 becomes 4 without it.
bool _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock) {
  // Not the last reference: a plain decrement is enough.
  if (atomic_add_unless(atomic, -1, 1)) return false;
  spin_lock(lock);
  if (atomic_dec_and_test(atomic)) return true;
  spin_unlock(lock);
  return false;
}
