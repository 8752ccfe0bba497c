// Sleeping locks, smallest form: one task runs and nothing preempts it, so a
// mutex is a held flag; taking a held mutex could only wait forever, which
// is reported instead.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/bug.h"

struct mutex {
  bool locked;
  const char *name;  // the lock class name, for reports
};

#define __MUTEX_INITIALIZER(lockname) {false, #lockname}
#define DEFINE_MUTEX(lockname) struct mutex lockname = __MUTEX_INITIALIZER(lockname)

static inline void __mutex_init(struct mutex *lock, const char *name) {
  lock->locked = false;
  lock->name = name;
}
#define mutex_init(lock) __mutex_init((lock), #lock)

static inline void mutex_lock(struct mutex *lock) {
  WARN_ON_ONCE(lock->locked);
  lock->locked = true;
  barrier();
}
static inline bool mutex_trylock(struct mutex *lock) {
  if (lock->locked) return false;
  lock->locked = true;
  barrier();
  return true;
}
static inline void mutex_unlock(struct mutex *lock) {
  barrier();
  WARN_ON_ONCE(!lock->locked);
  lock->locked = false;
}
static inline bool mutex_is_locked(const struct mutex *lock) { return lock->locked; }
