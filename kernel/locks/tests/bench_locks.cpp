// Sleeping-lock and RCU figures: uncontended mutex and priority-inheriting
// mutex lock/unlock pairs, down_read/up_read pairs and call_rcu calls, each beside an
// interrupt-disabling section pair timed in the same boot (the cheapest
// exclusion this machine has).  Not run by default: boot with
// "ktest=bench_locks".
#include "nolvo/kernel.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/mm_util.h"
#include "nolvo/mutex.h"
#include "nolvo/rcupdate.h"
#include "nolvo/rtmutex.h"
#include "nolvo/rwsem.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"

namespace {

constexpr unsigned int pairs = 100000;
constexpr unsigned int callbacks = 10000;
const char *const baseline_name = "irqsave/irqrestore pair";

DEFINE_SPINLOCK(bench_lock);
volatile unsigned int bench_sink;

u64 time_baseline(unsigned int n) {
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < n; i++) {
    unsigned long flags;
    spin_lock_irqsave(&bench_lock, flags);
    bench_sink = i;
    spin_unlock_irqrestore(&bench_lock, flags);
  }
  return ktest_cycles() - start;
}

void t_bench_mutex(struct ktest *t) {
  static DEFINE_MUTEX(m);
  u64 base = time_baseline(pairs);
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < pairs; i++) {
    mutex_lock(&m);
    bench_sink = i;
    mutex_unlock(&m);
  }
  u64 cycles = ktest_cycles() - start;
  KT_EXPECT_FALSE(t, mutex_is_locked(&m));
  ktest_bench_note_vs(pairs, cycles, pairs, base, baseline_name, "bench_locks: mutex_lock+mutex_unlock");
}

void t_bench_rt_mutex(struct ktest *t) {
  static DEFINE_RT_MUTEX(m);
  u64 base = time_baseline(pairs);
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < pairs; i++) {
    rt_mutex_lock(&m);
    bench_sink = i;
    rt_mutex_unlock(&m);
  }
  u64 cycles = ktest_cycles() - start;
  KT_EXPECT_FALSE(t, rt_mutex_is_locked(&m));
  ktest_bench_note_vs(pairs, cycles, pairs, base, baseline_name, "bench_locks: rt_mutex_lock+rt_mutex_unlock");
}

void t_bench_down_read(struct ktest *t) {
  static DECLARE_RWSEM(sem);
  u64 base = time_baseline(pairs);
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < pairs; i++) {
    down_read(&sem);
    bench_sink = i;
    up_read(&sem);
  }
  u64 cycles = ktest_cycles() - start;
  KT_EXPECT_EQ(t, atomic_long_read(&sem.count), 0L);
  ktest_bench_note_vs(pairs, cycles, pairs, base, baseline_name, "bench_locks: down_read+up_read");
}

unsigned int rcu_ran;
void count_cb(struct rcu_entry *) { rcu_ran++; }

void t_bench_call_rcu(struct ktest *t) {
  // The heads (some 80 KB) live until every callback has run.
  auto *heads = (struct rcu_entry *)kvcalloc(callbacks, sizeof(struct rcu_entry), GFP_KERNEL);
  KT_ASSERT_TRUE(t, heads != nullptr);
  rcu_ran = 0;
  u64 base = time_baseline(callbacks);
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < callbacks; i++) call_rcu(&heads[i], count_cb);
  u64 cycles = ktest_cycles() - start;
  rcu_barrier();  // not timed: the callbacks run after a grace period
  kvfree(heads);
  KT_EXPECT_EQ(t, rcu_ran, callbacks);
  ktest_bench_note_vs(callbacks, cycles, callbacks, base, baseline_name, "bench_locks: call_rcu");
}

const struct ktest_case bench_cases[] = {
    KTEST_CASE(t_bench_mutex),
    KTEST_CASE(t_bench_rt_mutex),
    KTEST_CASE(t_bench_down_read),
    KTEST_CASE(t_bench_call_rcu),
};

}  // namespace

KTEST_SUITE_CONFIGURED(bench_locks, bench_cases);
