// Taint flags and their text (a taint that leaves lock debugging untrusted
// turns it off), warnings that taint and list the loaded modules, the report
// identifiers, and the start-up words of panic.  The panics themselves end
// the run and are checked by boot tests, through the "panic_probe" and
// "stack_smash" suites below.
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/debug_locks.h"
#include "nolvo/ktest.h"
#include "nolvo/kstrtox.h"
#include "nolvo/oops.h"
#include "nolvo/panic.h"
#include "nolvo/timekeeping.h"
#include "../printk/tests/console_capture.h"

int oops_setup(char *s);
int panic_on_taint_setup(char *s);

namespace {

struct taint_saved {
  unsigned long bits = taint_bits;
  ~taint_saved() { taint_bits = bits; }
};

void t_taint_text(struct ktest *t) {
  taint_saved keep;
  struct text_case {
    unsigned long bits;
    const char *text;
  };
  static const text_case cases[] = {
      {0, "Not tainted"},
      {1ul << TAINT_WARN, "Tainted: G        W        "},
      {1ul << 0, "Tainted: G                 "},
      {(1ul << TAINT_USER) | (1ul << TAINT_DIE), "Tainted: G     UD          "},
      {(1ul << 18) - 1, "Tainted: GFSRMBUDAWCIOELKXT"},
      {1ul << 20, "Tainted: G                 "},  // bits beyond the table print nothing
  };
  for (const text_case &c : cases) {
    taint_bits = c.bits;
    KT_EXPECT_STREQ(t, taint_flags_string(), c.text);
    KT_EXPECT_EQ(t, taint_mask_get(), c.bits);
  }
  // Only the flags that modules also carry are marked so.
  static const char module_letters[] = "GFCOEKXT";
  for (unsigned int i = 0; i < TAINT_FLAGS_COUNT; i++)
    KT_EXPECT_EQ(t, taint_flags[i].module, strchr(module_letters, taint_flags[i].c_true) != nullptr);
}

char cap_text[16384];
capture cap = {cap_text, sizeof(cap_text), 0};
struct console cap_console = CAPTURE_CONSOLE("ktpanic", cap, 0);

// Keeps the lock-debugging switch as it was.
struct debug_locks_saved {
  int on = debug_locks, silent = debug_locks_silent;
  ~debug_locks_saved() {
    debug_locks = on;
    debug_locks_silent = silent;
  }
};

void t_add_and_test_taint(struct ktest *t) {
  taint_saved keep;
  debug_locks_saved keep_locks;
  taint_bits = 0;
  debug_locks = 1;
  register_capture_console(&cap_console);
  capture_reset(&cap);
  add_taint(TAINT_BAD_PAGE, LOCKDEP_STILL_OK);
  KT_EXPECT_EQ(t, debug_locks, 1);
  // A taint that makes lock debugging unreliable turns it off, once.
  add_taint(TAINT_USER, LOCKDEP_NOW_UNRELIABLE);
  KT_EXPECT_EQ(t, debug_locks, 0);
  add_taint(TAINT_USER, LOCKDEP_NOW_UNRELIABLE);
  unregister_console(&cap_console);
  KT_EXPECT_EQ(t, count_of(cap_text, "Disabling lock debugging due to kernel taint\n"), 1u);
  KT_EXPECT_EQ(t, test_taint(TAINT_BAD_PAGE), 1);
  KT_EXPECT_EQ(t, test_taint(TAINT_USER), 1);
  KT_EXPECT_EQ(t, test_taint(TAINT_WARN), 0);
  KT_EXPECT_EQ(t, taint_mask_get(), (1ul << TAINT_BAD_PAGE) | (1ul << TAINT_USER));
  add_taint(40, LOCKDEP_STILL_OK);  // no such bit: ignored
  KT_EXPECT_EQ(t, test_taint(40), 0);
  KT_EXPECT_EQ(t, taint_mask_get(), (1ul << TAINT_BAD_PAGE) | (1ul << TAINT_USER));
}


noinline void warn_here(void) { WARN_ON(1); }

// The identifier of the n-th end marker in the captured text.
bool end_marker_id(unsigned int n, unsigned long long *id) {
  const char *p = cap_text;
  for (unsigned int i = 0; i <= n; i++) {
    p = strstr(p, "---[ end trace ");
    if (!p) return false;
    p += 15;
  }
  char hex[17];
  memcpy(hex, p, 16);
  hex[16] = '\0';
  return strncmp(p + 16, " ]---\n", 6) == 0 && kstrtoull(hex, 16, id) == 0;
}

void t_warning_taints(struct ktest *t) {
  taint_saved keep;
  taint_bits = 0;
  register_capture_console(&cap_console);
  capture_reset(&cap);
  warn_here();
  KT_EXPECT_STREQ(t, taint_flags_string(), "Tainted: G        W        ");
  warn_here();
  unregister_console(&cap_console);
  KT_EXPECT_EQ(t, count_of(cap_text, "WARNING: CPU: 0 PID: "), 2u);
  KT_EXPECT_EQ(t, count_of(cap_text, "Modules linked in:"), 2u);
  KT_EXPECT_EQ(t, count_of(cap_text, "Call Trace:"), 2u);
  // The second report's banner shows the taint of the first.
  KT_EXPECT_EQ(t, count_of(cap_text, "Tainted: G        W"), 1u);
  unsigned long long first = 0, second = 0;
  KT_ASSERT_TRUE(t, end_marker_id(0, &first));
  KT_ASSERT_TRUE(t, end_marker_id(1, &second));
  KT_EXPECT_EQ(t, second, first + 1);
  KT_EXPECT_EQ(t, oops_report_id, second);
}

void t_panic_on_taint_word(struct ktest *t) {
  struct word_case {
    const char *value;  // null: the bare word
    int ret;
    unsigned long mask;
    bool user_lock;
  };
  static const word_case cases[] = {
      {"0x200", 0, 0x200, false},
      {"200,nousertaint", 0, 0x200, true},
      {"fffff", 0, 0x3ffff, false},            // kept to the table's 18 bits
      {"240,other", 0, 0x240, false},
      {"0", -EINVAL, 0, false},
      {"c0000", -EINVAL, 0, false},            // nothing left of it
      {"zz", -EINVAL, 0, false},
      {"", -EINVAL, 0, false},
      {nullptr, -EINVAL, 0, false},
      {"123456789012345678901234567890", -EINVAL, 0, false},
  };
  for (const word_case &c : cases) {
    panic_on_taint = 0;
    panic_on_taint_user_lock = false;
    char value[40];
    if (c.value) strscpy(value, c.value, sizeof(value));
    int ret = panic_on_taint_setup(c.value ? value : nullptr);
    unsigned long mask = panic_on_taint;
    bool lock = panic_on_taint_user_lock;
    panic_on_taint = 0;  // disarmed before anything can taint
    panic_on_taint_user_lock = false;
    KT_EXPECT_EQ(t, ret, c.ret);
    KT_EXPECT_EQ(t, mask, c.mask);
    KT_EXPECT_EQ(t, lock, c.user_lock);
  }
}

void t_oops_word(struct ktest *t) {
  int saved = panic_on_oops;
  KT_EXPECT_EQ(t, oops_setup(nullptr), -EINVAL);
  panic_on_oops = 0;
  char other[] = "other", word[] = "panic";
  KT_EXPECT_EQ(t, oops_setup(other), 0);
  KT_EXPECT_EQ(t, panic_on_oops, 0);
  KT_EXPECT_EQ(t, oops_setup(word), 0);
  KT_EXPECT_EQ(t, panic_on_oops, 1);
  panic_on_oops = saved;
}

void t_oops_console_mode(struct ktest *t) {
  int before = oops_in_progress;
  oops_console_mode(true);
  oops_console_mode(true);
  KT_EXPECT_EQ(t, oops_in_progress, before + 2);
  oops_console_mode(false);
  oops_console_mode(false);
  KT_EXPECT_EQ(t, oops_in_progress, before);
}

// An oops turns lock debugging off first, and ends with the next report
// identifier.  With "pause_on_oops" the
// report's start marks it as printing (fault details are then left out)
// and its end waits that many seconds before clearing the mark.
void t_oops_end_and_pause(struct ktest *t) {
  int saved = pause_on_oops;
  debug_locks_saved keep_locks;
  debug_locks_silent = 1;  // the console keeps its level
  for (int pause = 0; pause <= 1; pause++) {
    pause_on_oops = pause;
    register_capture_console(&cap_console);
    capture_reset(&cap);
    debug_locks = 1;
    oops_start();
    KT_EXPECT_EQ(t, debug_locks, 0);  // lock debugging is off for good
    bool allowed_during = oops_printing_allowed();
    s64 start = ktime_get();
    oops_finish();
    s64 took = ktime_get() - start;
    unregister_console(&cap_console);
    KT_EXPECT_EQ(t, allowed_during, pause == 0);
    KT_EXPECT_TRUE(t, oops_printing_allowed());
    KT_EXPECT_GE(t, took, pause * 1000000000ll);
    unsigned long long id = 0;
    KT_ASSERT_TRUE(t, end_marker_id(0, &id));
    KT_EXPECT_EQ(t, id, oops_report_id);
  }
  pause_on_oops = saved;
}

const struct ktest_case panic_cases[] = {
    KTEST_CASE(t_taint_text),
    KTEST_CASE(t_add_and_test_taint),
    KTEST_CASE(t_warning_taints),
    KTEST_CASE(t_panic_on_taint_word),
    KTEST_CASE(t_oops_word),
    KTEST_CASE(t_oops_console_mode),
    KTEST_CASE(t_oops_end_and_pause),
};

// Warns when the command line armed a panic on warnings or on the warning
// taint; otherwise it does nothing.  Booted with "ktest=panic_probe" by the
// boot tests, which check the panic that follows.
void t_warn_when_armed(struct ktest *t) {
  if (!panic_on_warn && !(panic_on_taint & (1ul << TAINT_WARN))) {
    ktest_note("neither panic_on_warn nor panic_on_taint is armed: nothing to provoke");
    return;
  }
  warn_here();
  KT_FAIL(t, "the warning did not panic");
}

const struct ktest_case panic_probe_cases[] = {
    KTEST_CASE(t_warn_when_armed),
};

// Fills `n` bytes from the start of a local array: when n exceeds the
// array, the bytes behind it, where the stack protector keeps its canary.
noinline void fill_local_array(size_t n) {
  char buf[16];
  volatile char *p = buf;
  for (size_t i = 0; i < n; i++) p[i] = 0x5a;
}

// A frame whose canary was overwritten must not return: the check before
// its return panics.  Booted with "ktest=stack_smash" by a boot test.
void t_smashed_frame_panics(struct ktest *t) {
  size_t n = 16;
  fill_local_array(n);  // within the array: returns
  n += sizeof(long);
  __asm__("" : "+r"(n));  // not a constant the compiler could check
  ktest_note("smashing the frame of 0x%lx", (unsigned long)&fill_local_array);
  fill_local_array(n);
  KT_FAIL(t, "the smashed frame returned");
}

const struct ktest_case stack_smash_cases[] = {
    KTEST_CASE(t_smashed_frame_panics),
};

} // namespace

KTEST_SUITE(panic, panic_cases);
KTEST_SUITE_CONFIGURED(panic_probe, panic_probe_cases);
KTEST_SUITE_CONFIGURED(stack_smash, stack_smash_cases);
