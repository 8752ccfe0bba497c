// The process-control call: the parent-death signal's range, the name cut
// to 15 characters, dumpable and no-new-privileges refusals, the timer
// slack, the machine-check kill policy table, the I/O flusher bits, the
// child-subreaper bit and unknown options.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/string.h"
#include "task_test_util.h"

using task_test::syscall;

namespace {

constexpr unsigned long NR_PRCTL = 172;
constexpr unsigned long UADDR = 0x38000000;

// Puts back what the cases change on the test task.
struct task_state_guard {
  struct task_struct *cur = current_task;
  int pdeath = cur->parent_death_signal;
  unsigned int attr = cur->task_attr_flags, flags = cur->flags;
  u64 slack = cur->timer_slack_ns;
  bool subreaper = cur->signal_group_ref->is_child_subreaper;
  char comm[TASK_COMM_LEN];
  task_state_guard() { memcpy(comm, cur->comm, sizeof(comm)); }
  ~task_state_guard() {
    cur->parent_death_signal = pdeath;
    cur->task_attr_flags = attr;
    cur->flags = flags;
    cur->timer_slack_ns = slack;
    cur->signal_group_ref->is_child_subreaper = subreaper;
    memcpy(cur->comm, comm, sizeof(comm));
  }
};

long prctl(unsigned long option, unsigned long a2 = 0, unsigned long a3 = 0, unsigned long a4 = 0,
           unsigned long a5 = 0) {
  return syscall(NR_PRCTL, option, a2, a3, a4, a5);
}

void t_option_table(struct ktest *t) {
  task_state_guard guard;
  ktest_user_window win(t, UADDR, 1);
  KT_ASSERT_TRUE(t, win);
  struct call_case {
    unsigned long option, a2, a3, a4, a5;
    long result;
  };
  static const call_case cases[] = {
      {1, 65, 0, 0, 0, -EINVAL}, {1, 9, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0},    // parent-death signal
      {4, 2, 0, 0, 0, -EINVAL},  {5, 0, 0, 0, 0, -EINVAL}, {12, 0, 0, 0, 0, -EINVAL},
      {13, 0, 0, 0, 0, 0},       {14, 1, 0, 0, 0, -EINVAL}, {14, 0, 0, 0, 0, 0},
      {38, 2, 0, 0, 0, -EINVAL}, {38, 1, 0, 0, 1, -EINVAL}, {39, 1, 0, 0, 0, -EINVAL},
      {29, 50000, 0, 0, 0, 0},   {30, 0, 0, 0, 0, 50000},
      // Machine-check kill policy: set early, late, default; refusals.
      {33, 1, 1, 0, 0, 0},       {34, 0, 0, 0, 0, 1},      {33, 1, 0, 0, 0, 0},   {34, 0, 0, 0, 0, 0},
      {33, 1, 3, 0, 0, -EINVAL}, {34, 0, 0, 0, 0, 0},      {33, 1, 2, 0, 0, 0},   {34, 0, 0, 0, 0, 2},
      {33, 0, 1, 0, 0, -EINVAL}, {33, 2, 0, 0, 0, -EINVAL}, {33, 1, 1, 1, 0, -EINVAL}, {34, 1, 0, 0, 0, -EINVAL},
      {57, 2, 0, 0, 0, -EINVAL}, {57, 1, 0, 0, 0, 0},      {58, 0, 0, 0, 0, 1},   {57, 0, 0, 0, 0, 0},
      {58, 0, 0, 0, 0, 0},       {42, 0, 0, 0, 0, 0},      {41, 1, 0, 0, 0, 0},   {42, 0, 0, 0, 0, 1},
      {41, 0, 0, 0, 0, 0},       {42, 0, 1, 0, 0, -EINVAL},
      {40, 0, 0, 0, 0, -EINVAL}, {1000, 0, 0, 0, 0, -EINVAL},
  };
  // Without an address space the huge-page bit cannot be kept.
  bool has_mm = current_task->mm != nullptr;
  for (const call_case &c : cases) {
    if (!has_mm && (c.option == 41 || c.option == 42)) continue;
    long r = prctl(c.option, c.a2, c.a3, c.a4, c.a5);
    if (r != c.result)
      KT_FAIL(t, "option %lu (%lu, %lu, %lu, %lu): %ld, expected %ld", c.option, c.a2, c.a3, c.a4, c.a5, r,
              c.result);
  }
  // The slack back to the default.
  KT_EXPECT_EQ(t, prctl(29, 0), 0);
  KT_EXPECT_EQ(t, current_task->timer_slack_ns, current_task->default_timer_slack_ns);
  // No new privileges: set once, then no option clears it.
  KT_EXPECT_EQ(t, prctl(38, 1), 0);
  KT_EXPECT_EQ(t, prctl(39), 1);
  KT_EXPECT_EQ(t, prctl(38, 0), -EINVAL);
  KT_EXPECT_EQ(t, prctl(39), 1);
}

void t_names_and_stores(struct ktest *t) {
  task_state_guard guard;
  ktest_user_window win(t, UADDR, 1);
  KT_ASSERT_TRUE(t, win);
  strcpy(&win.obj<char>(0), "abcdefghijklmnopqrst");  // 20 characters
  KT_EXPECT_EQ(t, prctl(15, UADDR), 0);
  KT_EXPECT_STREQ(t, current_task->comm, "abcdefghijklmno");
  memset(&win.obj<char>(100), 0x55, 32);
  KT_EXPECT_EQ(t, prctl(16, UADDR + 100), 0);
  KT_EXPECT_STREQ(t, &win.obj<char>(100), "abcdefghijklmno");
  KT_EXPECT_EQ(t, (u8)win.obj<char>(116), 0x55);
  KT_EXPECT_EQ(t, prctl(15, UADDR + 4096), -EFAULT);
  KT_EXPECT_EQ(t, prctl(16, UADDR + 4090), -EFAULT);
  // Parent-death signal and subreaper bit stored as 32-bit words.
  KT_EXPECT_EQ(t, prctl(1, 10), 0);
  KT_EXPECT_EQ(t, prctl(2, UADDR + 200), 0);
  KT_EXPECT_EQ(t, win.obj<u32>(200), 10u);
  KT_EXPECT_EQ(t, prctl(36, 1), 0);
  KT_EXPECT_EQ(t, prctl(37, UADDR + 204), 0);
  KT_EXPECT_EQ(t, win.obj<u32>(204), 1u);
  KT_EXPECT_EQ(t, prctl(36, 0), 0);
  KT_EXPECT_EQ(t, prctl(37, UADDR + 204), 0);
  KT_EXPECT_EQ(t, win.obj<u32>(204), 0u);
  KT_EXPECT_EQ(t, prctl(2, UADDR + 4094), -EFAULT);
}

const struct ktest_case prctl_cases[] = {
    KTEST_CASE(t_option_table),
    KTEST_CASE(t_names_and_stores),
};

} // namespace

KTEST_SUITE(prctl, prctl_cases);
