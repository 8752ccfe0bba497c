// Per-processor reference counts: initialisation, mode switches, kill,
// revival and teardown.
//
// A switch to atomic mode sets the atomic bit at once (so new gets and
// puts go to the atomic count) but folds the per-processor counts in only
// from an RCU callback, after every get or put that might still have seen
// per-processor mode has finished.  In per-processor mode the atomic count
// carries a bias of 2^31 so that it cannot reach zero meanwhile.
#include "nolvo/kernel.h"
#include "nolvo/percpu-refcount.h"
#include "nolvo/spinlock.h"

namespace {

DEFINE_SPINLOCK(percpu_ref_switch_lock);

inline unsigned long __percpu *percpu_count_ptr(const struct percpu_ref *ref) {
  return (unsigned long __percpu *)(ref->counter_word & ~__PERCPU_REF_ATOMIC_DEAD);
}

void noop_confirm_switch(struct percpu_ref *) {}

// Waits until no switch to atomic mode is in progress.  The only thing that
// completes a switch is its RCU callback, so waiting here means waiting for
// the callbacks queued so far, with the lock released.
void wait_for_switch(struct percpu_ref_shared *shared, unsigned long *flags) {
  while (READ_ONCE(shared->on_switched)) {
    spin_unlock_irqrestore(&percpu_ref_switch_lock, *flags);
    rcu_barrier();
    spin_lock_irqsave(&percpu_ref_switch_lock, *flags);
  }
}

void free_percpu_counter(struct percpu_ref *ref) {
  unsigned long __percpu *percpu_count = percpu_count_ptr(ref);
  if (!percpu_count) return;
  free_percpu(percpu_count);
  ref->counter_word = __PERCPU_REF_ATOMIC_DEAD;
}

void switch_to_atomic_rcu(struct rcu_entry *rcu) {
  struct percpu_ref_shared *shared = container_of(rcu, struct percpu_ref_shared, rcu);
  struct percpu_ref *ref = shared->owner_ref;
  unsigned long __percpu *percpu_count = percpu_count_ptr(ref);
  unsigned long count = 0;
  int cpu;
  for_each_possible_cpu(cpu) count += *per_cpu_ptr(percpu_count, cpu);

  atomic_add((int)(count - PERCPU_COUNT_BIAS), &shared->count);
  WARN_ONCE(atomic_read(&shared->count) <= 0,
            "percpu ref (%ps) <= 0 (%ld) after switching to atomic", (void *)shared->release,
            (long)atomic_read(&shared->count));

  shared->on_switched(ref);
  WRITE_ONCE(shared->on_switched, (percpu_ref_func_t) nullptr);
  // Waiters let grace periods pass until on_switched is null: nothing more to wake.
  if (!(shared->flags & PERCPU_REF_REVIVABLE)) free_percpu_counter(ref);
  // The reference the switch took.
  percpu_ref_put(ref);
}

void switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t confirm) {
  struct percpu_ref_shared *shared = ref->shared;
  if (ref->counter_word & __PERCPU_REF_ATOMIC) {
    if (confirm) confirm(ref);
    return;
  }
  ref->counter_word |= __PERCPU_REF_ATOMIC;
  shared->on_switched = confirm ? confirm : noop_confirm_switch;
  percpu_ref_get(ref);  // dropped once the switch is confirmed
  call_rcu(&shared->rcu, switch_to_atomic_rcu);
}

void switch_to_percpu(struct percpu_ref *ref) {
  unsigned long __percpu *percpu_count = percpu_count_ptr(ref);
  if (!(ref->counter_word & __PERCPU_REF_ATOMIC)) return;
  // Without the revivable flag the counter is gone: the reference stays atomic.
  if (WARN_ON_ONCE(!(ref->shared->flags & PERCPU_REF_REVIVABLE))) return;
  BUG_ON(!percpu_count);

  atomic_add((int)PERCPU_COUNT_BIAS, &ref->shared->count);
  int cpu;
  for_each_possible_cpu(cpu) *per_cpu_ptr(percpu_count, cpu) = 0;
  // Whoever sees per-processor mode must also see the zeroed counter.
  smp_store_release(&ref->counter_word, ref->counter_word & ~__PERCPU_REF_ATOMIC);
}

// Called with the lock held.
void switch_mode(struct percpu_ref *ref, percpu_ref_func_t confirm, unsigned long *flags) {
  struct percpu_ref_shared *shared = ref->shared;
  wait_for_switch(shared, flags);
  if ((shared->flags & PERCPU_REF_STAY_ATOMIC) || (ref->counter_word & __PERCPU_REF_DEAD))
    switch_to_atomic(ref, confirm);
  else
    switch_to_percpu(ref);
}

} // namespace

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t release, unsigned int flags,
                    gfp_t gfp) {
  size_t align = sizeof(unsigned long) > 4 ? sizeof(unsigned long) : 4;  // frees the flag bits
  unsigned long __percpu *percpu_count =
      (unsigned long __percpu *)__alloc_percpu_gfp(sizeof(unsigned long), align, gfp);
  ref->counter_word = (unsigned long)percpu_count;
  ref->shared = nullptr;
  if (!percpu_count) return -ENOMEM;

  struct percpu_ref_shared *shared = (struct percpu_ref_shared *)kzalloc(sizeof(*shared), gfp);
  if (!shared) {
    free_percpu(percpu_count);
    ref->counter_word = 0;
    return -ENOMEM;
  }

  unsigned long start_count = 0;
  if (flags & PERCPU_REF_INIT_ATOMIC) shared->flags |= PERCPU_REF_STAY_ATOMIC;
  if (flags & PERCPU_REF_ALLOW_REINIT) shared->flags |= PERCPU_REF_REVIVABLE;
  if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
    ref->counter_word |= __PERCPU_REF_ATOMIC;
    shared->flags |= PERCPU_REF_REVIVABLE;
  } else {
    start_count += PERCPU_COUNT_BIAS;
  }
  if (flags & PERCPU_REF_INIT_DEAD)
    ref->counter_word |= __PERCPU_REF_DEAD;
  else
    start_count++;

  atomic_set(&shared->count, (int)start_count);
  shared->release = release;
  shared->on_switched = nullptr;
  shared->owner_ref = ref;
  rcu_head_init(&shared->rcu);
  ref->shared = shared;
  return 0;
}

void percpu_ref_exit(struct percpu_ref *ref) {
  struct percpu_ref_shared *shared = ref->shared;
  unsigned long flags;
  if (shared && WARN_ON_ONCE(READ_ONCE(shared->on_switched))) {
    // The pending switch still uses the counter and the shared part: let it finish first.
    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    wait_for_switch(shared, &flags);
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
  }
  free_percpu_counter(ref);
  if (!shared) return;

  spin_lock_irqsave(&percpu_ref_switch_lock, flags);
  ref->counter_word |= (unsigned long)atomic_read(&shared->count) << __PERCPU_REF_FLAG_BITS;
  ref->shared = nullptr;
  spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
  kfree(shared);
}

void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t confirm) {
  unsigned long flags;
  spin_lock_irqsave(&percpu_ref_switch_lock, flags);
  // A second kill must not drop a reference the caller no longer holds.
  if (WARN_ONCE(ref->counter_word & __PERCPU_REF_DEAD, "%s called more than once on %ps!",
                "percpu_ref_kill_and_confirm", (void *)ref->shared->release)) {
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
    return;
  }
  ref->counter_word |= __PERCPU_REF_DEAD;
  switch_mode(ref, confirm, &flags);
  percpu_ref_put(ref);  // the initial reference
  spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t confirm) {
  unsigned long flags;
  spin_lock_irqsave(&percpu_ref_switch_lock, flags);
  ref->shared->flags |= PERCPU_REF_STAY_ATOMIC;
  switch_mode(ref, confirm, &flags);
  spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref) {
  percpu_ref_switch_to_atomic(ref, nullptr);
  unsigned long flags;
  spin_lock_irqsave(&percpu_ref_switch_lock, flags);
  wait_for_switch(ref->shared, &flags);
  spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_switch_to_percpu(struct percpu_ref *ref) {
  unsigned long flags;
  spin_lock_irqsave(&percpu_ref_switch_lock, flags);
  ref->shared->flags &= (u8)~PERCPU_REF_STAY_ATOMIC;
  switch_mode(ref, nullptr, &flags);
  spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

bool percpu_ref_is_zero(struct percpu_ref *ref) {
  unsigned long __percpu *percpu_count;
  if (__ref_is_percpu(ref, &percpu_count)) return false;
  unsigned long flags;
  spin_lock_irqsave(&percpu_ref_switch_lock, flags);
  long count = ref->shared ? (long)atomic_read(&ref->shared->count)
                           : (long)ref->counter_word >> __PERCPU_REF_FLAG_BITS;
  spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
  return count == 0;
}

void percpu_ref_resurrect(struct percpu_ref *ref) {
  unsigned long __percpu *percpu_count;
  unsigned long flags;
  spin_lock_irqsave(&percpu_ref_switch_lock, flags);
  WARN_ON_ONCE(!(ref->counter_word & __PERCPU_REF_DEAD));
  WARN_ON_ONCE(__ref_is_percpu(ref, &percpu_count));
  ref->counter_word &= ~__PERCPU_REF_DEAD;
  percpu_ref_get(ref);
  switch_mode(ref, nullptr, &flags);
  spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_reinit(struct percpu_ref *ref) {
  WARN_ON_ONCE(!percpu_ref_is_zero(ref));
  percpu_ref_resurrect(ref);
}
