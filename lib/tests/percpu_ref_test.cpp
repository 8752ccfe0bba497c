// Tests of per-processor reference counts: the release runs exactly once
// whether the puts come before or after the grace period, dead and
// revivable references, mode switches (and one waiting for another), the
// double-kill warning, and the count kept after teardown.
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/kernel.h"
#include "nolvo/percpu-refcount.h"

namespace {

unsigned int releases, confirms;
void count_release(struct percpu_ref *) { releases++; }
void count_confirm(struct percpu_ref *) { confirms++; }

bool in_percpu_mode(const struct percpu_ref *ref) {
  return !(ref->counter_word & __PERCPU_REF_ATOMIC_DEAD);
}

// Init without flags, three gets, one kill, three puts: one release,
// from the grace period's callback or from the last put.
void t_kill_release_once(struct ktest *t) {
  for (int puts_first = 0; puts_first < 2; puts_first++) {
    struct percpu_ref ref;
    releases = confirms = 0;
    KT_ASSERT_EQ(t, percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    KT_EXPECT_TRUE(t, in_percpu_mode(&ref));
    for (int i = 0; i < 3; i++) percpu_ref_get(&ref);
    percpu_ref_kill_and_confirm(&ref, count_confirm);
    KT_EXPECT_FALSE(t, in_percpu_mode(&ref));
    KT_EXPECT_EQ(t, confirms, 0u);  // confirmed only after a grace period
    if (puts_first) {
      for (int i = 0; i < 3; i++) percpu_ref_put(&ref);
      KT_EXPECT_EQ(t, releases, 0u);
      rcu_barrier();
      KT_EXPECT_EQ(t, releases, 1u);  // the confirmation reference was the last
    } else {
      rcu_barrier();
      KT_EXPECT_EQ(t, confirms, 1u);
      KT_EXPECT_FALSE(t, percpu_ref_is_zero(&ref));
      for (int i = 0; i < 3; i++) {
        KT_EXPECT_EQ(t, releases, 0u);
        percpu_ref_put(&ref);
      }
      KT_EXPECT_EQ(t, releases, 1u);
    }
    KT_EXPECT_EQ(t, confirms, 1u);
    KT_EXPECT_TRUE(t, percpu_ref_is_zero(&ref));
    // Without the re-initialisation flag the counter is gone after the switch.
    KT_EXPECT_EQ(t, ref.counter_word, __PERCPU_REF_ATOMIC_DEAD);
    percpu_ref_exit(&ref);
    KT_EXPECT_TRUE(t, percpu_ref_is_zero(&ref));
  }
}

void t_double_kill(struct ktest *t) {
  struct percpu_ref ref;
  releases = 0;
  KT_ASSERT_EQ(t, percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
  percpu_ref_get(&ref);
  percpu_ref_kill(&ref);
  char buf[1024];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, buf, sizeof(buf));
  percpu_ref_kill(&ref);  // warns, and drops nothing
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, strstr(buf, "percpu_ref_kill_and_confirm called more than once on") != nullptr);
  ktest_capture_begin(&cap, buf, sizeof(buf));
  percpu_ref_kill(&ref);  // once for the whole system
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, strstr(buf, "called more than once") == nullptr);
  rcu_barrier();
  KT_EXPECT_EQ(t, releases, 0u);  // the caller's own reference is still there
  percpu_ref_put(&ref);
  KT_EXPECT_EQ(t, releases, 1u);
  percpu_ref_exit(&ref);
}

// One put too many while per-processor: the fold finds the count at zero,
// warns once and goes on.
void t_fold_at_zero_warns(struct ktest *t) {
  struct percpu_ref ref;
  releases = 0;
  KT_ASSERT_EQ(t, percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
  percpu_ref_put(&ref);  // the initial reference, while still per-processor
  percpu_ref_kill(&ref);  // puts it once more
  char buf[1024];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, buf, sizeof(buf));
  rcu_barrier();
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, strstr(buf, "percpu ref (") != nullptr);
  KT_EXPECT_TRUE(t, strstr(buf, ") <= 0 (0) after switching to atomic") != nullptr);
  KT_EXPECT_EQ(t, releases, 0u);
  KT_EXPECT_EQ(t, ref.counter_word, __PERCPU_REF_ATOMIC_DEAD);
  percpu_ref_exit(&ref);
}

void t_dead_and_reinit(struct ktest *t) {
  struct percpu_ref ref;
  releases = 0;
  KT_ASSERT_EQ(t, percpu_ref_init(&ref, count_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
  KT_EXPECT_TRUE(t, percpu_ref_is_zero(&ref));
  percpu_ref_reinit(&ref);  // one reference, per-processor mode
  KT_EXPECT_TRUE(t, in_percpu_mode(&ref));
  KT_EXPECT_FALSE(t, percpu_ref_is_zero(&ref));
  for (int i = 0; i < 5; i++) percpu_ref_get(&ref);
  for (int i = 0; i < 5; i++) percpu_ref_put(&ref);
  percpu_ref_kill(&ref);
  rcu_barrier();
  KT_EXPECT_EQ(t, releases, 1u);
  KT_EXPECT_TRUE(t, percpu_ref_is_zero(&ref));
  // Revivable: the counter survives, so it can be revived again.
  KT_EXPECT_NE(t, ref.counter_word & ~__PERCPU_REF_ATOMIC_DEAD, 0ul);
  percpu_ref_reinit(&ref);
  KT_EXPECT_TRUE(t, in_percpu_mode(&ref));
  percpu_ref_kill(&ref);
  rcu_barrier();
  KT_EXPECT_EQ(t, releases, 2u);
  percpu_ref_exit(&ref);
}

void t_switch_modes(struct ktest *t) {
  struct percpu_ref ref;
  releases = confirms = 0;
  KT_ASSERT_EQ(t, percpu_ref_init(&ref, count_release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
  percpu_ref_get(&ref);
  // The synchronous switch returns only after the confirm step ran.
  percpu_ref_switch_to_atomic_sync(&ref);
  KT_EXPECT_FALSE(t, in_percpu_mode(&ref));
  KT_EXPECT_EQ(t, ref.shared->on_switched, (percpu_ref_func_t) nullptr);
  KT_EXPECT_EQ(t, atomic_read(&ref.shared->count), 2);
  // Already atomic: the confirmation comes at once.
  percpu_ref_switch_to_atomic(&ref, count_confirm);
  KT_EXPECT_EQ(t, confirms, 1u);
  // Back to per-processor mode: the bias returns and the counter is zeroed.
  percpu_ref_switch_to_percpu(&ref);
  KT_EXPECT_TRUE(t, in_percpu_mode(&ref));
  KT_EXPECT_EQ(t, (u32)atomic_read(&ref.shared->count), (u32)PERCPU_COUNT_BIAS + 2);
  percpu_ref_put(&ref);

  // A second switch request waits for the first to finish.
  percpu_ref_switch_to_atomic(&ref, count_confirm);
  KT_EXPECT_NE(t, ref.shared->on_switched, (percpu_ref_func_t) nullptr);
  percpu_ref_switch_to_percpu(&ref);
  KT_EXPECT_EQ(t, confirms, 2u);  // the first switch completed on the way
  KT_EXPECT_TRUE(t, in_percpu_mode(&ref));
  KT_EXPECT_EQ(t, (u32)atomic_read(&ref.shared->count), (u32)PERCPU_COUNT_BIAS + 1);
  percpu_ref_kill(&ref);
  rcu_barrier();
  KT_EXPECT_EQ(t, releases, 1u);
  percpu_ref_exit(&ref);

  // Without the re-initialisation flag the counter goes away with the
  // switch (the word reads 3, atomic and dead): the reference stays atomic.
  KT_ASSERT_EQ(t, percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
  percpu_ref_switch_to_atomic_sync(&ref);
  KT_EXPECT_EQ(t, ref.counter_word, __PERCPU_REF_ATOMIC_DEAD);
  percpu_ref_switch_to_percpu(&ref);
  KT_EXPECT_FALSE(t, in_percpu_mode(&ref));
  percpu_ref_put(&ref);
  KT_EXPECT_EQ(t, releases, 2u);
  percpu_ref_exit(&ref);
}

void t_exit_keeps_count(struct ktest *t) {
  struct percpu_ref ref;
  releases = 0;
  KT_ASSERT_EQ(t, percpu_ref_init(&ref, count_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
  KT_EXPECT_FALSE(t, in_percpu_mode(&ref));
  percpu_ref_get(&ref);
  percpu_ref_exit(&ref);
  KT_EXPECT_EQ(t, ref.shared, (struct percpu_ref_shared *)nullptr);
  KT_EXPECT_EQ(t, ref.counter_word, (2ul << __PERCPU_REF_FLAG_BITS) | __PERCPU_REF_ATOMIC_DEAD);
  KT_EXPECT_FALSE(t, percpu_ref_is_zero(&ref));

  // Exit with a switch still pending lets the switch finish first.
  KT_ASSERT_EQ(t, percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
  percpu_ref_kill(&ref);
  char buf[1024];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, buf, sizeof(buf));
  percpu_ref_exit(&ref);
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, strstr(buf, "WARNING") != nullptr);
  KT_EXPECT_EQ(t, releases, 1u);
  KT_EXPECT_TRUE(t, percpu_ref_is_zero(&ref));
}

const struct ktest_case percpu_ref_cases[] = {
    KTEST_CASE(t_kill_release_once), KTEST_CASE(t_double_kill),      KTEST_CASE(t_dead_and_reinit),
    KTEST_CASE(t_switch_modes),      KTEST_CASE(t_exit_keeps_count), KTEST_CASE(t_fold_at_zero_warns),
};

} // namespace

KTEST_SUITE(percpu_ref, percpu_ref_cases);
