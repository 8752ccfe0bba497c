// Wait/wound mutexes: mutexes that a transaction takes several of at a
// time without deadlock.  Each transaction carries an acquire context
// stamped from its class's counter (smaller is older).  When two
// transactions meet on a lock, the younger one backs off: it gets -EDEADLK,
// must release every lock of the class it holds and start again.
//   wait-die:   a younger transaction that holds locks dies at once rather
//               than wait for an older one;
//   wound-wait: an older transaction wounds a younger holder, whose next
//               contended lock then fails.
// Waiters with a context queue in stamp order.
#pragma once

#include "nolvo/mutex.h"

struct acquire_context {
  struct task_struct *task;
  unsigned long age_stamp;  // compared by signed difference: a - b > 0 means a is younger
  u32 held_count;           // locks of the class this transaction holds
  u16 wound_flag;           // wound-wait: an older transaction wounded this one
  u16 die_mode;             // non-zero: wait-die; zero: wound-wait
};

struct ww_mutex {
  struct mutex base;
  struct acquire_context *holder_context;  // the holder's context; null when free or held without one
};

// The stamp counter of a set of locks taken together, and its algorithm.
struct ww_class {
  atomic_long_t stamp;
  bool wait_die;
};
#define DEFINE_WD_CLASS(classname) struct ww_class classname = {ATOMIC_LONG_INIT(0), true}
#define DEFINE_WW_CLASS(classname) struct ww_class classname = {ATOMIC_LONG_INIT(0), false}

void ww_acquire_init(struct acquire_context *ctx, struct ww_class *ww_class);
void ww_mutex_init(struct ww_mutex *lock);

// 0; -EALREADY when the context holds this lock already; -EDEADLK when the
// transaction must back off.  The interruptible form also gives -EINTR.
// A null context takes the lock like a plain mutex.
int ww_mutex_lock(struct ww_mutex *lock, struct acquire_context *ctx);
int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct acquire_context *ctx);
void ww_mutex_unlock(struct ww_mutex *lock);

// The shared slow path of mutexes and wait/wound mutexes (ww and ctx null
// for a plain mutex).
int mutex_lock_common(struct mutex *lock, long state, struct ww_mutex *ww, struct acquire_context *ctx);
