// Spin locks and the interrupt-flag helpers they stand on.
//
// One processor, no kernel preemption: a lock holder cannot be raced except
// by an interrupt handler, so a spin lock holds no data and spins never; it
// only disables interrupts or bottom halves when its form says so (_irq,
// _irqsave, _bh).
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/bottom_half.h"
#include "nolvo/compiler.h"
#include "nolvo/x86/processor.h"

// ---------------------------------------------------------------------------
// Local interrupt state.  The saved state is the EFLAGS word; only its
// interrupt-enable bit matters on restore.

#define X86_EFLAGS_IF_BIT 9
#define X86_EFLAGS_IF (1UL << X86_EFLAGS_IF_BIT)

static __always_inline bool arch_irqs_disabled_flags(unsigned long flags) {
  return !(flags & X86_EFLAGS_IF);
}
static __always_inline bool irqs_disabled(void) { return arch_irqs_disabled_flags(native_save_fl()); }

static __always_inline unsigned long arch_local_irq_save(void) {
  unsigned long flags = native_save_fl();
  local_irq_disable();
  return flags;
}
static __always_inline void arch_local_irq_restore(unsigned long flags) {
  if (!arch_irqs_disabled_flags(flags)) local_irq_enable();
}

#define local_irq_save(flags) do { (flags) = arch_local_irq_save(); } while (0)
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_save_flags(flags) do { (flags) = native_save_fl(); } while (0)

// ---------------------------------------------------------------------------
// The lock.

struct spinlock_t {};
typedef spinlock_t raw_spinlock_t;

#define __SPIN_LOCK_UNLOCKED(name) spinlock_t{}
#define DEFINE_SPINLOCK(name) spinlock_t name = {}
#define DEFINE_RAW_SPINLOCK(name) DEFINE_SPINLOCK(name)

static __always_inline void spin_lock_init(spinlock_t *) {}

static __always_inline void spin_lock(spinlock_t *) { barrier(); }
static __always_inline void spin_unlock(spinlock_t *) { barrier(); }
static __always_inline bool spin_trylock(spinlock_t *) {
  barrier();
  return true;
}

// Data shared with softirqs: bottom halves are held off while it is held.
static __always_inline void spin_lock_bh(spinlock_t *lock) {
  local_bh_disable();
  spin_lock(lock);
}
static __always_inline void spin_unlock_bh(spinlock_t *lock) {
  spin_unlock(lock);
  local_bh_enable();
}

static __always_inline void spin_lock_irq(spinlock_t *) { local_irq_disable(); }
static __always_inline void spin_unlock_irq(spinlock_t *) { local_irq_enable(); }

static __always_inline unsigned long _spin_lock_irqsave(spinlock_t *) { return arch_local_irq_save(); }
#define spin_lock_irqsave(lock, flags) do { (flags) = _spin_lock_irqsave(lock); } while (0)
static __always_inline void spin_unlock_irqrestore(spinlock_t *, unsigned long flags) {
  arch_local_irq_restore(flags);
}
static __always_inline bool _spin_trylock_irqsave(spinlock_t *lock, unsigned long *flags) {
  *flags = _spin_lock_irqsave(lock);
  return true;
}
#define spin_trylock_irqsave(lock, flags) _spin_trylock_irqsave((lock), &(flags))

#define raw_spin_lock_init spin_lock_init
#define raw_spin_lock spin_lock
#define raw_spin_unlock spin_unlock
#define raw_spin_trylock spin_trylock
#define raw_spin_lock_irq spin_lock_irq
#define raw_spin_unlock_irq spin_unlock_irq
#define raw_spin_lock_irqsave spin_lock_irqsave
#define raw_spin_unlock_irqrestore spin_unlock_irqrestore

// Nothing records an owner, so holding a lock cannot be checked.
#define assert_spin_locked(lock) ((void)(lock))
#define lockdep_assert_held(lock) ((void)(lock))

// Decrements *atomic; when that would reach 0, does it under the lock and
// returns true with the lock held.  Otherwise false, lock not held.
bool _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock);
#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock((atomic), (lock))

// ---------------------------------------------------------------------------
// Scoped holders: the lock is released when the holder goes out of scope.
//   { spin_guard g(&lock); ... }
//   { spin_guard_irqsave g(&lock); ... }

class spin_guard {
public:
  explicit spin_guard(spinlock_t *lock) : lock_(lock) { spin_lock(lock_); }
  ~spin_guard() { spin_unlock(lock_); }
  spin_guard(const spin_guard &) = delete;
  spin_guard &operator=(const spin_guard &) = delete;

private:
  spinlock_t *lock_;
};

class spin_guard_irq {
public:
  explicit spin_guard_irq(spinlock_t *lock) : lock_(lock) { spin_lock_irq(lock_); }
  ~spin_guard_irq() { spin_unlock_irq(lock_); }
  spin_guard_irq(const spin_guard_irq &) = delete;
  spin_guard_irq &operator=(const spin_guard_irq &) = delete;

private:
  spinlock_t *lock_;
};

class spin_guard_irqsave {
public:
  explicit spin_guard_irqsave(spinlock_t *lock) : lock_(lock), flags_(_spin_lock_irqsave(lock)) {}
  ~spin_guard_irqsave() { spin_unlock_irqrestore(lock_, flags_); }
  spin_guard_irqsave(const spin_guard_irqsave &) = delete;
  spin_guard_irqsave &operator=(const spin_guard_irqsave &) = delete;

private:
  spinlock_t *lock_;
  unsigned long flags_;
};

// The lock array of a hashed structure: one lock per bucket group, `size`
// of them, where size is max_size, or min(cpu_mult, max_size) per
// processor when cpu_mult is given; *locks_mask = size - 1.  A spin lock
// has no data on one processor, so no array is made (*locks is null):
// always 0.
int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *locks_mask, size_t max_size, unsigned int cpu_mult,
                             unsigned int gfp, const char *name, void *key);
void free_bucket_spinlocks(spinlock_t *locks);
