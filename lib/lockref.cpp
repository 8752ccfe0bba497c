// Lock-guarded reference counts.
#include "nolvo/lockref.h"

// Changes a reference count under its spinlock, with a negative count meaning dead. The variants
// differ in the lowest count they accept.
void lockref_get(struct lockref *lockref) {
  spin_guard g(&lockref->lock);
  lockref->count++;
}

bool lockref_get_not_zero(struct lockref *lockref) {
  spin_guard g(&lockref->lock);
  if (lockref->count <= 0) return false;
  lockref->count++;
  return true;
}

bool lockref_get_not_dead(struct lockref *lockref) {
  spin_guard g(&lockref->lock);
  if (lockref->count < 0) return false;
  lockref->count++;
  return true;
}

bool lockref_put_not_zero(struct lockref *lockref) {
  spin_guard g(&lockref->lock);
  if (lockref->count <= 1) return false;
  lockref->count--;
  return true;
}

// On false the lock stays held, so the caller can act on the count and must then unlock.
bool lockref_get_or_lock(struct lockref *lockref) {
  spin_lock(&lockref->lock);
  if (lockref->count <= 0) return false;
  lockref->count++;
  spin_unlock(&lockref->lock);
  return true;
}

// A count of 1 is not dropped here: false returns with the lock held and the last reference still
// counted.
bool lockref_put_or_lock(struct lockref *lockref) {
  spin_lock(&lockref->lock);
  if (lockref->count <= 1) return false;
  lockref->count--;
  spin_unlock(&lockref->lock);
  return true;
}

int lockref_put_return(struct lockref *) { return -1; }

void lockref_mark_dead(struct lockref *lockref) {
  assert_spin_locked(&lockref->lock);
  lockref->count = LOCKREF_DEAD;
}
