// Init calls: table and level order, the per-level parameter pass, the
// debug lines and the repair of what an init function leaves unbalanced.
#define MODULE_PARAM_PREFIX "ktest_startup."
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/moduleparam.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/startup.h"
#include "nolvo/x86/processor.h"

extern int console_loglevel;

// ---- what the boot's init calls recorded ---------------------------------

namespace {
int order_log[16];
unsigned int order_len;
int level6_param;               // "ktest_startup.level6", set by the device pass
int level6_seen_at_fs = -1;     // its value when the fs level ran
int level6_seen_at_device = -1; // ... and when the device level ran
bool irqs_on_in_levels = true;
} // namespace

device_param_cb(level6, &param_ops_int, &level6_param, 0);

static void note(int id) {
  if (order_len < ARRAY_SIZE(order_log)) order_log[order_len++] = id;
  if (id >= 10 && !(native_save_fl() & 0x200)) irqs_on_in_levels = false;
}

static int __init ic_console(void) { note(1); return 0; }
static int __init ic_early(void) { note(2); return 0; }
static int __init ic_pure(void) { note(10); return 0; }
static int __init ic_core(void) { note(11); return 0; }
static int __init ic_postcore(void) { note(12); return 0; }
static int __init ic_arch(void) { note(13); return 0; }
static int __init ic_subsys(void) { note(14); return -19; }  // a failure changes nothing
static int __init ic_fs(void) { level6_seen_at_fs = level6_param; note(15); return 0; }
static int __init ic_device_a(void) { level6_seen_at_device = level6_param; note(16); return 0; }
static int __init ic_device_b(void) { note(17); return 0; }
static int __init ic_late(void) { note(18); return 0; }

// Registered out of level order on purpose: the level decides, not the
// place of registration; within a level the table order does.
late_initcall(ic_late);
device_initcall(ic_device_a);
device_initcall(ic_device_b);
fs_initcall(ic_fs);
subsys_initcall(ic_subsys);
arch_initcall(ic_arch);
postcore_initcall(ic_postcore);
core_initcall(ic_core);
pure_initcall(ic_pure);
early_initcall(ic_early);
console_initcall(ic_console);

static void t_levels_run_in_order(struct ktest *t) {
  static const int expected[] = {1, 2, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  KT_ASSERT_EQ(t, order_len, ARRAY_SIZE(expected));
  KT_EXPECT_MEMEQ(t, order_log, expected, sizeof(expected));
  KT_EXPECT_TRUE(t, irqs_on_in_levels);
}

// ---- capturing what a call prints ------------------------------------------

namespace {
struct captured {
  char text[2048];
  struct ktest_capture capture;
};
captured cap;

unsigned int count_of(const char *hay, const char *needle) {
  unsigned int n = 0;
  for (const char *p = hay; (p = strstr(p, needle)); p++) n++;
  return n;
}

// Runs fn through the runner with the capture console registered and every
// level printed; the printed text is in cap.text.
int run_captured(initcall_t fn, bool debug) {
  bool old_debug = initcall_debug;
  int old_level = console_loglevel;
  ktest_capture_begin(&cap.capture, cap.text, sizeof(cap.text));
  console_loglevel = 8;
  initcall_debug = debug;
  int ret = run_one_init_call(fn);
  initcall_debug = old_debug;
  console_loglevel = old_level;
  ktest_capture_end(&cap.capture);
  return ret;
}

int fn_returns_minus5(void) { return -5; }
int fn_returns_0(void) { return 0; }
int fn_returns_7(void) { return 7; }
int fn_irqs_off(void) {
  local_irq_disable();
  return 0;
}
int fn_preempt_and_irqs(void) {
  __preempt_count += 2;
  local_irq_disable();
  return 3;
}
} // namespace

static void t_debug_lines(struct ktest *t) {
  int ret = run_captured(fn_returns_minus5, true);
  KT_EXPECT_EQ(t, ret, -5);
  char calling[96], returned[96];
  int pid = current_task ? current_task->pid : 0;
  snprintf(calling, sizeof(calling), "calling  %pS @ %i\n", (void *)fn_returns_minus5, pid);
  snprintf(returned, sizeof(returned), "initcall %pS returned -5 after ", (void *)fn_returns_minus5);
  const char *c = strstr(cap.text, calling), *r = strstr(cap.text, returned);
  KT_EXPECT_TRUE(t, c != nullptr);
  KT_EXPECT_TRUE(t, r != nullptr);
  KT_EXPECT_TRUE(t, c && r && c < r);
  // The call's time in units of 1024 ns, then " usecs".
  if (r) {
    const char *n = r + strlen(returned), *e = n;
    while (*e >= '0' && *e <= '9') e++;
    KT_EXPECT_TRUE(t, e > n && !strncmp(e, " usecs\n", 7));
  }
  KT_EXPECT_EQ(t, count_of(cap.text, "cut here"), 0u);
}

static void t_balanced_calls_are_quiet(struct ktest *t) {
  static const struct {
    initcall_t fn;
    int result;
  } cases[] = {{fn_returns_0, 0}, {fn_returns_minus5, -5}, {fn_returns_7, 7}};
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, run_captured(c.fn, false), c.result);
    KT_EXPECT_EQ(t, cap.capture.len, 0u);
  }
}

static void t_disabled_interrupts_warn_once(struct ktest *t) {
  // The tick may flip the need-resched bit meanwhile; the count is the rest.
  u32 count_before = __preempt_count & ~PREEMPT_NEED_RESCHED;
  KT_EXPECT_EQ(t, run_captured(fn_irqs_off, false), 0);
  KT_EXPECT_TRUE(t, native_save_fl() & 0x200);
  KT_EXPECT_EQ(t, __preempt_count & ~PREEMPT_NEED_RESCHED, count_before);
  KT_EXPECT_EQ(t, count_of(cap.text, "cut here"), 1u);
  char line[96];
  snprintf(line, sizeof(line), "initcall %pS returned with disabled interrupts \n", (void *)fn_irqs_off);
  KT_EXPECT_TRUE(t, strstr(cap.text, line) != nullptr);
  KT_EXPECT_EQ(t, count_of(cap.text, "preemption imbalance"), 0u);
}

static void t_both_imbalances_in_one_warning(struct ktest *t) {
  u32 count_before = __preempt_count & ~PREEMPT_NEED_RESCHED;
  KT_EXPECT_EQ(t, run_captured(fn_preempt_and_irqs, false), 3);
  KT_EXPECT_TRUE(t, native_save_fl() & 0x200);
  KT_EXPECT_EQ(t, __preempt_count & ~PREEMPT_NEED_RESCHED, count_before);
  KT_EXPECT_EQ(t, count_of(cap.text, "cut here"), 1u);
  char line[112];
  snprintf(line, sizeof(line), "initcall %pS returned with preemption imbalance disabled interrupts \n",
           (void *)fn_preempt_and_irqs);
  KT_EXPECT_TRUE(t, strstr(cap.text, line) != nullptr);
}

// A change of the need-resched bit alone is no imbalance and is kept.
static int fn_flips_resched_bit(void) {
  __preempt_count ^= 0x80000000u;
  return 0;
}
static void t_resched_bit_is_not_counted(struct ktest *t) {
  u32 before = __preempt_count;
  run_captured(fn_flips_resched_bit, false);
  KT_EXPECT_EQ(t, cap.capture.len, 0u);
  __preempt_count = before;
  // Kept.  A tick may set or clear the bit itself, so an attempt counts
  // only when no tick came in between (a call that ran with interrupts
  // off would end with them turned on and a warning, during which ticks
  // do come).
  u32 after = 0, expect = 0;
  for (int attempt = 0; attempt < 100; attempt++) {
    unsigned long start = jiffies;
    before = __preempt_count;
    run_one_init_call(fn_flips_resched_bit);
    after = __preempt_count;
    expect = before ^ 0x80000000u;
    __preempt_count = before;
    if (jiffies == start) break;
  }
  KT_EXPECT_EQ(t, after, expect);
}

static const struct ktest_case initcall_cases[] = {
    KTEST_CASE(t_levels_run_in_order),
    KTEST_CASE(t_debug_lines),
    KTEST_CASE(t_balanced_calls_are_quiet),
    KTEST_CASE(t_disabled_interrupts_warn_once),
    KTEST_CASE(t_both_imbalances_in_one_warning),
    KTEST_CASE(t_resched_bit_is_not_counted),
};
KTEST_SUITE(initcalls, initcall_cases);

// ---- a boot with words for the level passes and the start-up words --------

// "ktest_startup.level6=7" is declared for level 6: the "Booting kernel"
// pass and levels 0 to 5 leave it alone, the device pass sets it just
// before the level-6 functions run.
static void t_level6_parameter_set_by_device_pass(struct ktest *t) {
  KT_EXPECT_EQ(t, level6_seen_at_fs, 0);
  KT_EXPECT_EQ(t, level6_seen_at_device, 7);
  KT_EXPECT_EQ(t, level6_param, 7);
}

// "a1 rdinit=/rd a2 init=/x a3": "rdinit=" and "init=" each discard the init
// arguments collected before them; "initcall_blacklist=" is not consumed and
// reaches the environment; "rodata=off" turns protection off.
static void t_startup_words(struct ktest *t) {
  KT_EXPECT_STREQ(t, init_program, "/x");
  KT_EXPECT_STREQ(t, init_argv[1], "a3");
  KT_EXPECT_TRUE(t, init_argv[2] == nullptr);
  KT_EXPECT_FALSE(t, rodata_protection);
  bool found = false;
  for (int i = 0; i < INIT_VECTOR_SLOTS && init_envp[i]; i++)
    if (!strcmp(init_envp[i], "initcall_blacklist=fn_x")) found = true;
  KT_EXPECT_TRUE(t, found);
  // Nothing is skipped: every init call ran.
  KT_EXPECT_EQ(t, order_len, 11u);
  // "/rd" is not in any filesystem: the first task drops it after the
  // tests (and prepares the root instead), so it is never tried.
  KT_EXPECT_STREQ(t, ramdisk_init_program, "/rd");
  KT_EXPECT_NE(t, init_path_accessible(ramdisk_init_program), 0);
}

static const struct ktest_case startup_word_cases[] = {
    KTEST_CASE(t_level6_parameter_set_by_device_pass),
    KTEST_CASE(t_startup_words),
};
KTEST_SUITE_CONFIGURED(startup_words, startup_word_cases);
KTEST_CONFIG(startup_words, "words", "",
             "a1 rdinit=/rd a2 init=/x a3 rodata=off initcall_blacklist=fn_x ktest_startup.level6=7");
