// Per-processor reference counts: gets and puts touch only a
// processor-local counter while the object is live; killing the reference
// switches it, after an RCU grace period, to one atomic count whose last
// put calls the release function.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/atomic.h"
#include "nolvo/percpu.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"

struct percpu_ref;
typedef void (*percpu_ref_func_t)(struct percpu_ref *ref);

// Initialisation flags.
#define PERCPU_REF_INIT_ATOMIC 0x1u
#define PERCPU_REF_INIT_DEAD 0x2u
#define PERCPU_REF_ALLOW_REINIT 0x4u

// Flag bits in the low bits of counter_word.
#define __PERCPU_REF_ATOMIC 0x1ul
#define __PERCPU_REF_DEAD 0x2ul
#define __PERCPU_REF_ATOMIC_DEAD (__PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD)
#define __PERCPU_REF_FLAG_BITS 2

// The bias the atomic count carries in per-processor mode.
#define PERCPU_COUNT_BIAS (1ul << 31)

#define PERCPU_REF_STAY_ATOMIC 0x1u
#define PERCPU_REF_REVIVABLE 0x2u

struct percpu_ref_shared {
  atomic_t count;
  percpu_ref_func_t release;
  percpu_ref_func_t on_switched;  // non-null exactly while a switch to atomic mode runs
  u8 flags;                       // PERCPU_REF_STAY_ATOMIC, PERCPU_REF_REVIVABLE
  struct rcu_entry rcu;
  struct percpu_ref *owner_ref;
};

struct percpu_ref {
  // The per-processor counter's address | flag bits; after
  // percpu_ref_exit: 3 | final count << 2.
  unsigned long counter_word;
  struct percpu_ref_shared *shared;
};

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t release, unsigned int flags,
                    gfp_t gfp);
void percpu_ref_exit(struct percpu_ref *ref);
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t confirm);
void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t confirm);
void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref);
void percpu_ref_switch_to_percpu(struct percpu_ref *ref);
bool percpu_ref_is_zero(struct percpu_ref *ref);
void percpu_ref_resurrect(struct percpu_ref *ref);
void percpu_ref_reinit(struct percpu_ref *ref);

static inline void percpu_ref_kill(struct percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

// True (with the counter) in per-processor mode.
static __always_inline bool __ref_is_percpu(struct percpu_ref *ref,
                                            unsigned long __percpu **percpu_countp) {
  unsigned long word = READ_ONCE(ref->counter_word);
  if (unlikely(word & __PERCPU_REF_ATOMIC_DEAD)) return false;
  *percpu_countp = (unsigned long __percpu *)word;
  return true;
}

static inline void percpu_ref_get_many(struct percpu_ref *ref, unsigned long nr) {
  unsigned long __percpu *percpu_count;
  rcu_read_lock();
  if (__ref_is_percpu(ref, &percpu_count))
    this_cpu_add_ulong(this_cpu_ptr(percpu_count), nr);
  else
    atomic_add((int)nr, &ref->shared->count);
  rcu_read_unlock();
}
static inline void percpu_ref_get(struct percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

// A reference unless the count already reached zero.
static inline bool percpu_ref_tryget(struct percpu_ref *ref) {
  unsigned long __percpu *percpu_count;
  bool ret;
  rcu_read_lock();
  if (__ref_is_percpu(ref, &percpu_count)) {
    this_cpu_add_ulong(this_cpu_ptr(percpu_count), 1);
    ret = true;
  } else {
    ret = atomic_inc_not_zero(&ref->shared->count);
  }
  rcu_read_unlock();
  return ret;
}
// A reference unless the count was killed.
static inline bool percpu_ref_tryget_live(struct percpu_ref *ref) {
  unsigned long __percpu *percpu_count;
  bool ret = false;
  rcu_read_lock();
  if (__ref_is_percpu(ref, &percpu_count)) {
    this_cpu_add_ulong(this_cpu_ptr(percpu_count), 1);
    ret = true;
  } else if (!(READ_ONCE(ref->counter_word) & __PERCPU_REF_DEAD)) {
    ret = atomic_inc_not_zero(&ref->shared->count);
  }
  rcu_read_unlock();
  return ret;
}
// Whether the count was killed.
static inline bool percpu_ref_is_dying(struct percpu_ref *ref) { return READ_ONCE(ref->counter_word) & __PERCPU_REF_DEAD; }

static inline void percpu_ref_put_many(struct percpu_ref *ref, unsigned long nr) {
  unsigned long __percpu *percpu_count;
  rcu_read_lock();
  if (__ref_is_percpu(ref, &percpu_count))
    this_cpu_sub_ulong(this_cpu_ptr(percpu_count), nr);
  else if (unlikely(atomic_sub_and_test((int)nr, &ref->shared->count)))
    ref->shared->release(ref);
  rcu_read_unlock();
}
static inline void percpu_ref_put(struct percpu_ref *ref) { percpu_ref_put_many(ref, 1); }
