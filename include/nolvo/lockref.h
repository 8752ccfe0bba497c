// Lock-guarded reference counts: a count protected by a spin lock, with
// operations that refuse to count a dead object or hand the held lock to the
// caller's slow path.  A count of -128 marks the object dead.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/spinlock.h"

struct lockref {
  spinlock_t lock;
  int count;
};

#define LOCKREF_DEAD (-128)

// Each takes and releases the lock unless said otherwise.
void lockref_get(struct lockref *lockref);
// count > 0: count + 1, true.  Otherwise false.
bool lockref_get_not_zero(struct lockref *lockref);
// count >= 0: count + 1, true.  Otherwise (dead) false.
bool lockref_get_not_dead(struct lockref *lockref);
// count > 1: count - 1, true.  Otherwise false.
bool lockref_put_not_zero(struct lockref *lockref);
// count > 0: count + 1, true.  Otherwise false with the lock left held.
bool lockref_get_or_lock(struct lockref *lockref);
// count > 1: count - 1, true.  Otherwise false with the lock left held.
bool lockref_put_or_lock(struct lockref *lockref);
// No lock-free fast path exists here: always -1, telling the caller to take
// the locked path; nothing changes.
int lockref_put_return(struct lockref *lockref);
// The caller holds the lock.
void lockref_mark_dead(struct lockref *lockref);

static inline bool __lockref_is_dead(const struct lockref *l) { return l->count < 0; }
