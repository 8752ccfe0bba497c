// Tests of the saturating reference count, its misuse reports, the
// decrement-and-lock forms, lock-guarded counts, run-once sites and the
// atomic operations beneath them.
#include "nolvo/ktest.h"
#include "nolvo/workqueue.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/atomic.h"
#include "nolvo/console.h"
#include "nolvo/limits.h"
#include "nolvo/lockref.h"
#include "nolvo/mutex.h"
#include "nolvo/once.h"
#include "nolvo/startup.h"
#include "nolvo/static_key.h"
#include "nolvo/printk.h"
#include "nolvo/refcount.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

namespace {

// ---- console capture ----

char capture_buf[2048];
struct ktest_capture capture;
#define capture_len (capture.len)

void capture_start() { ktest_capture_begin(&capture, capture_buf, sizeof(capture_buf)); }
void capture_stop() { ktest_capture_end(&capture); }

constexpr unsigned int SAT = 0xc0000000u;
constexpr int SAT_S = (int)0xc0000000;

const char msg_saturated[] = "refcount_t: saturated; leaking memory.\n";
const char msg_add_uaf[] = "refcount_t: addition on 0; use-after-free.\n";
const char msg_underflow[] = "refcount_t: underflow; use-after-free.\n";
const char msg_dec_leak[] = "refcount_t: decrement hit 0; leaking memory.\n";
const char msg_unknown[] = "refcount_t: unknown saturation event!?.\n";

// ---- operations driven by the tables ----

enum class op {
  inc,
  add2,
  inc_not_zero,
  add_not_zero2,
  dec_and_test,
  sub_and_test2,
  dec,
  dec_if_one,
  dec_not_one,
  warn_unknown,
};

const char *op_name(op o) {
  static const char *const names[] = {"inc", "add(2)", "inc_not_zero", "add_not_zero(2)",
                                      "dec_and_test", "sub_and_test(2)", "dec", "dec_if_one",
                                      "dec_not_one", "warn_saturate(7)"};
  return names[(int)o];
}

// Runs one operation; the result is the operation's truth value, or -1 for
// the operations that return nothing.
int run_op(op o, refcount_t *r) {
  switch (o) {
  case op::inc: refcount_inc(r); return -1;
  case op::add2: refcount_add(2, r); return -1;
  case op::inc_not_zero: return refcount_inc_not_zero(r);
  case op::add_not_zero2: return refcount_add_not_zero(2, r);
  case op::dec_and_test: return refcount_dec_and_test(r);
  case op::sub_and_test2: return refcount_sub_and_test(2, r);
  case op::dec: refcount_dec(r); return -1;
  case op::dec_if_one: return refcount_dec_if_one(r);
  case op::dec_not_one: return refcount_dec_not_one(r);
  case op::warn_unknown: refcount_warn_saturate(r, (enum refcount_saturation_type)7); return -1;
  }
  return -2;
}

struct rc_case {
  op o;
  unsigned int before;
  unsigned int after;
  int result;
  const char *report;  // text the warning must carry, or null: nothing printed
};

void run_cases(struct ktest *t, const rc_case *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const rc_case &c = cases[i];
    refcount_t r = REFCOUNT_INIT((int)c.before);
    capture_start();
    int res = run_op(c.o, &r);
    capture_stop();
    bool ok = KT_EXPECT_EQ(t, refcount_read(&r), c.after);
    ok &= KT_EXPECT_EQ(t, res, c.result);
    if (c.report)
      ok &= KT_EXPECT_TRUE(t, strstr(capture_buf, c.report) != nullptr);
    else
      ok &= KT_EXPECT_EQ(t, capture_len, 0u);
    if (!ok) ktest_note("row %u: %s on %#x; printed \"%s\"", (unsigned)i, op_name(c.o), c.before, capture_buf);
  }
}

// The misuse reports, each kind printed once.  This case must run before any
// other case saturates a counter.  Kinds 0 and 1 share their text but not
// their flag; the underflow found by dec_not_one has a flag of its own.
void t_reports_once(struct ktest *t) {
  static const rc_case cases[] = {
      {op::inc, INT_MAX, SAT, -1, msg_saturated},               // kind 1
      {op::inc, INT_MAX, SAT, -1, nullptr},                     // kind 1 again: silent
      {op::add2, INT_MAX - 1, SAT, -1, nullptr},                // kind 1, sum negative
      {op::inc_not_zero, INT_MAX, SAT, 1, msg_saturated},       // kind 0: its own flag
      {op::add_not_zero2, INT_MAX - 1, SAT, 1, nullptr},
      {op::inc, 0, SAT, -1, msg_add_uaf},                       // kind 2
      {op::add2, 0, SAT, -1, nullptr},
      {op::dec_and_test, 0, SAT, 0, msg_underflow},             // kind 3
      {op::sub_and_test2, 1, SAT, 0, nullptr},                  // kind 3, result negative
      {op::dec, 1, SAT, -1, msg_dec_leak},                      // kind 4
      {op::dec, 0, SAT, -1, nullptr},
      {op::dec_not_one, 0, 0, 1, msg_underflow},                // own flag, counter kept
      {op::dec_not_one, 0, 0, 1, nullptr},
      {op::warn_unknown, 5, SAT, -1, msg_unknown},              // other kinds
      {op::warn_unknown, 5, SAT, -1, nullptr},
  };
  run_cases(t, cases, ARRAY_SIZE(cases));
}

// Values and results at the edges of the valid range and of saturation.
void t_saturation_edges(struct ktest *t) {
  static const rc_case cases[] = {
      {op::inc, 1, 2, -1, nullptr},
      {op::inc, INT_MAX - 1, INT_MAX, -1, nullptr},             // the maximum itself is valid
      {op::add2, INT_MAX - 2, INT_MAX, -1, nullptr},
      {op::inc, SAT, SAT, -1, nullptr},                         // stays pinned
      {op::dec_and_test, SAT, SAT, 0, nullptr},                 // never frees
      {op::dec, SAT, SAT, -1, nullptr},
      {op::inc_not_zero, 0, 0, 0, nullptr},                     // gives up on 0, no warning
      {op::add_not_zero2, 0, 0, 0, nullptr},
      {op::inc_not_zero, 5, 6, 1, nullptr},
      {op::inc_not_zero, SAT, SAT, 1, nullptr},
      {op::dec_and_test, 1, 0, 1, nullptr},
      {op::dec_and_test, 2, 1, 0, nullptr},
      {op::sub_and_test2, 2, 0, 1, nullptr},
      {op::sub_and_test2, 3, 1, 0, nullptr},
      {op::dec, 2, 1, -1, nullptr},
      {op::dec_if_one, 1, 0, 1, nullptr},
      {op::dec_if_one, 2, 2, 0, nullptr},
      {op::dec_if_one, 0, 0, 0, nullptr},
      {op::dec_not_one, 1, 1, 0, nullptr},
      {op::dec_not_one, 2, 1, 1, nullptr},
      {op::dec_not_one, SAT, SAT, 1, nullptr},                  // saturated: true, unchanged
  };
  run_cases(t, cases, ARRAY_SIZE(cases));
}

void t_dec_and_lock(struct ktest *t) {
  DEFINE_SPINLOCK(lock);

  refcount_t r = REFCOUNT_INIT(2);
  KT_EXPECT_FALSE(t, refcount_dec_and_lock(&r, &lock));   // not the last: no lock
  KT_EXPECT_EQ(t, refcount_read(&r), 1u);
  KT_EXPECT_TRUE(t, refcount_dec_and_lock(&r, &lock));    // the last: lock held
  KT_EXPECT_EQ(t, refcount_read(&r), 0u);
  spin_unlock(&lock);

  // Saturated counters are never released through the lock either.
  refcount_set(&r, SAT_S);
  KT_EXPECT_FALSE(t, refcount_dec_and_lock(&r, &lock));
  KT_EXPECT_EQ(t, refcount_read(&r), SAT);

  // The mutex form: false without the mutex until the last reference, then
  // true with it held; an underflow under the mutex releases it again.
  DEFINE_MUTEX(mtx);
  refcount_set(&r, 2);
  KT_EXPECT_FALSE(t, refcount_dec_and_mutex_lock(&r, &mtx));
  KT_EXPECT_FALSE(t, mutex_is_locked(&mtx));
  KT_EXPECT_EQ(t, refcount_read(&r), 1u);
  KT_EXPECT_TRUE(t, refcount_dec_and_mutex_lock(&r, &mtx));
  KT_EXPECT_TRUE(t, mutex_is_locked(&mtx));
  KT_EXPECT_EQ(t, refcount_read(&r), 0u);
  mutex_unlock(&mtx);
  refcount_set(&r, SAT_S);
  KT_EXPECT_FALSE(t, refcount_dec_and_mutex_lock(&r, &mtx));
  KT_EXPECT_FALSE(t, mutex_is_locked(&mtx));
  KT_EXPECT_EQ(t, refcount_read(&r), SAT);

  // The irqsave form returns with interrupts disabled and their previous
  // state in flags; its false answers leave the interrupt state alone.
  const bool was_disabled = irqs_disabled();
  unsigned long flags = 0;
  refcount_set(&r, 3);
  KT_EXPECT_FALSE(t, refcount_dec_and_lock_irqsave(&r, &lock, &flags));
  KT_EXPECT_EQ(t, irqs_disabled(), was_disabled);
  refcount_set(&r, 1);
  KT_EXPECT_TRUE(t, refcount_dec_and_lock_irqsave(&r, &lock, &flags));
  KT_EXPECT_TRUE(t, irqs_disabled());
  KT_EXPECT_EQ(t, arch_irqs_disabled_flags(flags), was_disabled);
  KT_EXPECT_EQ(t, refcount_read(&r), 0u);
  spin_unlock_irqrestore(&lock, flags);
  KT_EXPECT_EQ(t, irqs_disabled(), was_disabled);

  // Plain atomic counters: decrement unless 1, else decrement under the lock.
  struct dl_case {
    int before, after;
    bool locked;
  };
  static const dl_case cases[] = {{3, 2, false}, {2, 1, false}, {1, 0, true}, {0, -1, false}};
  for (const dl_case &c : cases) {
    atomic_t a = ATOMIC_INIT(c.before);
    bool locked = atomic_dec_and_lock(&a, &lock);
    if (locked) spin_unlock(&lock);
    if (!KT_EXPECT_EQ(t, locked, c.locked) | !KT_EXPECT_EQ(t, atomic_read(&a), c.after))
      ktest_note("atomic_dec_and_lock on %d", c.before);
  }
}

void t_lockref(struct ktest *t) {
  enum class lop { get, get_not_zero, get_not_dead, put_not_zero, get_or_lock, put_or_lock, put_return };
  struct lr_case {
    lop o;
    int before, after, result;
  };
  static const lr_case cases[] = {
      {lop::get, 0, 1, -1},
      {lop::get, 5, 6, -1},
      {lop::get_not_zero, 0, 0, 0},
      {lop::get_not_zero, LOCKREF_DEAD, LOCKREF_DEAD, 0},
      {lop::get_not_zero, 1, 2, 1},
      {lop::get_not_dead, 0, 1, 1},                      // zero is not dead
      {lop::get_not_dead, LOCKREF_DEAD, LOCKREF_DEAD, 0},
      {lop::get_not_dead, -1, -1, 0},
      {lop::put_not_zero, 1, 1, 0},                      // would drop the last one
      {lop::put_not_zero, 2, 1, 1},
      {lop::get_or_lock, 0, 0, 0},                       // false, lock left held
      {lop::get_or_lock, 3, 4, 1},
      {lop::put_or_lock, 1, 1, 0},
      {lop::put_or_lock, 3, 2, 1},
      {lop::put_return, 3, 3, -1},                       // always the slow path
  };
  for (const lr_case &c : cases) {
    struct lockref lr = {{}, c.before};
    int res = -1;
    switch (c.o) {
    case lop::get: lockref_get(&lr); break;
    case lop::get_not_zero: res = lockref_get_not_zero(&lr); break;
    case lop::get_not_dead: res = lockref_get_not_dead(&lr); break;
    case lop::put_not_zero: res = lockref_put_not_zero(&lr); break;
    case lop::get_or_lock:
      res = lockref_get_or_lock(&lr);
      if (!res) spin_unlock(&lr.lock);
      break;
    case lop::put_or_lock:
      res = lockref_put_or_lock(&lr);
      if (!res) spin_unlock(&lr.lock);
      break;
    case lop::put_return: res = lockref_put_return(&lr); break;
    }
    if (!KT_EXPECT_EQ(t, lr.count, c.after) | !KT_EXPECT_EQ(t, res, c.result))
      ktest_note("lockref op %d on %d", (int)c.o, c.before);
  }

  // Marking dead stops new references; the lock is the caller's.
  struct lockref lr = {{}, 2};
  spin_lock(&lr.lock);
  lockref_mark_dead(&lr);
  spin_unlock(&lr.lock);
  KT_EXPECT_EQ(t, lr.count, -128);
  KT_EXPECT_TRUE(t, __lockref_is_dead(&lr));
  KT_EXPECT_FALSE(t, lockref_get_not_dead(&lr));
  KT_EXPECT_EQ(t, lr.count, -128);
}

// ---- run-once sites ----

int once_runs;
void once_body(int add) { once_runs += add; }

bool site_a() { return DO_ONCE(once_body, 1); }
bool site_b() { return DO_ONCE(once_body, 10); }

void t_do_once(struct ktest *t) {
  once_runs = 0;
  KT_EXPECT_TRUE(t, site_a());
  KT_EXPECT_EQ(t, once_runs, 1);
  for (int i = 0; i < 3; i++) KT_EXPECT_FALSE(t, site_a());
  KT_EXPECT_EQ(t, once_runs, 1);
  // Another site has its own flag.
  KT_EXPECT_TRUE(t, site_b());
  KT_EXPECT_FALSE(t, site_b());
  KT_EXPECT_EQ(t, once_runs, 11);
}

void t_once_start_done(struct ktest *t) {
  bool done = false;
  static struct static_key key;
  key = STATIC_KEY_INIT_TRUE;
  const bool was_disabled = irqs_disabled();
  unsigned long flags = 0;

  // The first caller runs with interrupts disabled until done.
  KT_ASSERT_TRUE(t, __do_once_start(&done, &flags));
  KT_EXPECT_TRUE(t, irqs_disabled());
  KT_EXPECT_EQ(t, arch_irqs_disabled_flags(flags), was_disabled);
  capture_start();
  __do_once_done(&done, &key, &flags, THIS_MODULE);
  capture_stop();
  KT_EXPECT_EQ(t, irqs_disabled(), was_disabled);
  KT_EXPECT_TRUE(t, done);
  // A worker of the system workqueue turns the switch off.
  KT_EXPECT_TRUE(t, static_key_enabled(&key));
  flush_workqueue(system_wq);
  KT_EXPECT_EQ(t, atomic_read(&key.enabled), 0);   // the switch is off
  KT_EXPECT_FALSE(t, static_key_enabled(&key));
  KT_EXPECT_EQ(t, capture_len, 0u);

  // A second entry is refused at the start and leaves interrupts alone.
  KT_EXPECT_FALSE(t, __do_once_start(&done, &flags));
  KT_EXPECT_EQ(t, irqs_disabled(), was_disabled);

  // The sleeping variant holds the run-once mutex between start and done.
  bool slow_done = false;
  static struct static_key slow_key;
  slow_key = STATIC_KEY_INIT_TRUE;
  KT_ASSERT_TRUE(t, __do_once_slow_start(&slow_done));
  __do_once_slow_done(&slow_done, &slow_key, THIS_MODULE);
  KT_EXPECT_TRUE(t, slow_done);
  KT_EXPECT_FALSE(t, __do_once_slow_start(&slow_done));
  flush_workqueue(system_wq);
  KT_EXPECT_FALSE(t, static_key_enabled(&slow_key));
}

// A deferred switch: the lowering that would turn it off waits (an hour
// here, so only the flush carries it out); the others are at once.
struct static_key_deferred deferred_key = STATIC_KEY_DEFERRED_INIT(deferred_key, 360000);

void t_deferred_switch(struct ktest *t) {
  struct static_key_deferred *k = &deferred_key;
  static_key_slow_inc(&k->key);
  static_key_slow_inc(&k->key);
  static_key_slow_dec_deferred(k);
  KT_EXPECT_EQ(t, atomic_read(&k->key.enabled), 1);
  KT_EXPECT_FALSE(t, delayed_work_pending(&k->work));

  static_key_slow_dec_deferred(k);             // the last user: waits
  KT_EXPECT_TRUE(t, static_key_enabled(&k->key));
  KT_EXPECT_TRUE(t, delayed_work_pending(&k->work));
  static_key_slow_inc(&k->key);                // a raise meanwhile keeps it on
  static_key_deferred_flush(k);
  KT_EXPECT_EQ(t, atomic_read(&k->key.enabled), 1);
  KT_EXPECT_FALSE(t, delayed_work_pending(&k->work));

  static_key_slow_dec_deferred(k);
  static_key_deferred_flush(k);
  KT_EXPECT_FALSE(t, static_key_enabled(&k->key));
  static_key_deferred_flush(k);                // nothing waiting: no change
  KT_EXPECT_EQ(t, atomic_read(&k->key.enabled), 0);
}

// Used before the static-switch machinery is initialised, each user of a
// switch names itself in a warning and still counts.
void t_switch_before_init(struct ktest *t) {
  struct static_key_deferred *k = &deferred_key;
  static_key_slow_inc(&k->key);
  struct {
    const char *name;
    int after;
  } const rows[] = {
      {"static_key_slow_inc()", 2},
      {"static_key_slow_dec()", 1},
      {"static_key_slow_inc()", 2},
      {"static_key_slow_dec_deferred()", 1},
      {"static_key_deferred_flush()", 1},
  };
  for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
    capture_start();
    static_key_initialized = false;
    switch (i) {
    case 0: case 2: static_key_slow_inc(&k->key); break;
    case 1: static_key_slow_dec(&k->key); break;
    case 3: static_key_slow_dec_deferred(k); break;
    case 4: static_key_deferred_flush(k); break;
    }
    static_key_initialized = true;
    capture_stop();
    bool ok = KT_EXPECT_EQ(t, atomic_read(&k->key.enabled), rows[i].after);
    ok &= KT_EXPECT_TRUE(t, strstr(capture_buf, rows[i].name) != nullptr);
    ok &= KT_EXPECT_TRUE(t, strstr(capture_buf, "' used before call to jump_label_init()") != nullptr);
    if (!ok) ktest_note("row %u: printed \"%s\"", i, capture_buf);
  }
  static_key_slow_dec_deferred(k);
  static_key_deferred_flush(k);
  KT_EXPECT_FALSE(t, static_key_enabled(&k->key));
}

// ---- atomics ----

void t_atomics(struct ktest *t) {
  atomic_t v = ATOMIC_INIT(5);
  KT_EXPECT_EQ(t, atomic_fetch_add(3, &v), 5);
  KT_EXPECT_EQ(t, atomic_add_return(2, &v), 10);
  KT_EXPECT_EQ(t, atomic_fetch_sub(10, &v), 10);
  atomic_set(&v, -1);
  KT_EXPECT_TRUE(t, atomic_inc_and_test(&v));
  KT_EXPECT_FALSE(t, atomic_dec_and_test(&v));          // 0 -> -1
  KT_EXPECT_TRUE(t, atomic_add_negative(-1, &v));       // -2
  KT_EXPECT_TRUE(t, atomic_sub_and_test(-2, &v));       // 0
  KT_EXPECT_EQ(t, atomic_dec_if_positive(&v), -1);      // refused at 0
  KT_EXPECT_EQ(t, atomic_read(&v), 0);
  KT_EXPECT_FALSE(t, atomic_inc_not_zero(&v));
  KT_EXPECT_FALSE(t, atomic_add_unless(&v, 4, 0));
  atomic_set(&v, 0x0f0);
  KT_EXPECT_EQ(t, atomic_fetch_or(0xf00, &v), 0x0f0);
  KT_EXPECT_EQ(t, atomic_fetch_and(0x0ff, &v), 0xff0);
  KT_EXPECT_EQ(t, atomic_fetch_xor(0x00f, &v), 0x0f0);
  KT_EXPECT_EQ(t, atomic_read(&v), 0x0ff);
  KT_EXPECT_EQ(t, atomic_xchg(&v, INT_MIN), 0x0ff);
  KT_EXPECT_EQ(t, atomic_inc_return(&v), INT_MIN + 1);

  // Compare-and-exchange: a failure hands back the value found.
  int old = 7;
  KT_EXPECT_FALSE(t, atomic_try_cmpxchg(&v, &old, 1));
  KT_EXPECT_EQ(t, old, INT_MIN + 1);
  KT_EXPECT_TRUE(t, atomic_try_cmpxchg(&v, &old, 1));
  KT_EXPECT_EQ(t, atomic_cmpxchg(&v, 2, 9), 1);          // no store
  KT_EXPECT_EQ(t, atomic_cmpxchg(&v, 1, 9), 1);
  KT_EXPECT_EQ(t, atomic_read(&v), 9);

  // Narrow objects: only the addressed bytes change.
  struct {
    u8 b[4];
    u16 h[2];
  } w = {{1, 2, 3, 4}, {0x1111, 0x2222}};
  KT_EXPECT_EQ(t, cmpxchg(&w.b[1], 2, 0xee), 2);
  KT_EXPECT_EQ(t, xchg(&w.h[0], 0xabcd), 0x1111);
  u8 expect_b[4] = {1, 0xee, 3, 4};
  KT_EXPECT_MEMEQ(t, w.b, expect_b, 4);
  KT_EXPECT_EQ(t, w.h[0], 0xabcd);
  KT_EXPECT_EQ(t, w.h[1], 0x2222);
  u16 oh = 0x2222;
  KT_EXPECT_TRUE(t, try_cmpxchg(&w.h[1], &oh, 0x3333));
  KT_EXPECT_EQ(t, w.h[1], 0x3333);

  atomic_long_t l = ATOMIC_LONG_INIT(1);
  KT_EXPECT_EQ(t, atomic_long_fetch_add(LONG_MAX, &l), 1L);
  KT_EXPECT_EQ(t, atomic_long_read(&l), LONG_MIN);       // wraps like the processor
  KT_EXPECT_FALSE(t, atomic_long_dec_and_test(&l));
}

const struct ktest_case refcount_cases[] = {
    KTEST_CASE(t_reports_once),   // first: the once-only reports
    KTEST_CASE(t_saturation_edges),
    KTEST_CASE(t_dec_and_lock),
    KTEST_CASE(t_lockref),
    KTEST_CASE(t_do_once),
    KTEST_CASE(t_once_start_done),
    KTEST_CASE(t_deferred_switch),
    KTEST_CASE(t_switch_before_init),
    KTEST_CASE(t_atomics),
};

} // namespace

KTEST_SUITE(refcount, refcount_cases);
