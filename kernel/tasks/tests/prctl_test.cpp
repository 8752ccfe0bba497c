// The process-control call: the parent-death signal's range, the name cut
// to 15 characters, dumpable and no-new-privileges refusals, the timer
// slack, the machine-check kill policy table, the I/O flusher bits, the
// child-subreaper bit and unknown options.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/mman.h"
#include "nolvo/rwsem.h"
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

// Option 35 checks the whole set of boundaries after changing one.
void t_set_mm_fields(struct ktest *t) {
  ktest_user_window win(t, UADDR, 1);
  KT_ASSERT_TRUE(t, win);
  // A space of its own with one area over the window, for the case only.
  struct mm_struct *mm = mm_struct_alloc_for_current();
  KT_ASSERT_TRUE(t, mm != nullptr);
  struct vm_area_struct *area = vm_area_struct_alloc(mm);
  KT_ASSERT_TRUE(t, area != nullptr);
  area->start = UADDR;
  area->end = UADDR + PAGE_SIZE;
  area->file_pgoff = UADDR >> PAGE_SHIFT;
  area->flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
  area->page_prot = vm_get_page_prot(area->flags);
  down_write(&mm->mmap_lock);
  KT_EXPECT_EQ(t, vm_area_insert(mm, area), 0);
  mm->total_pages = 1;
  up_write(&mm->mmap_lock);
  struct mm_struct *own = current_task->mm;
  current_task->mm = mm;
  mm->code_start = 0x10000, mm->code_end = 0x20000, mm->data_start = 0x20000, mm->data_end = 0x30000;
  mm->heap_start = 0x40000, mm->heap_end = 0x50000;
  mm->stack_start = mm->arg_start = mm->arg_end = mm->env_start = mm->env_end = UADDR + 64;
  struct set_case {
    unsigned long field, value, a4, a5;
    long result;
  };
  static const set_case cases[] = {
      {7, 0x28000, 0, 0, -EINVAL},        // heap end below the end of data
      {6, 0x30000, 0, 0, -EINVAL},        // heap start must lie above it
      {7, 0x60000, 0, 0, 0},
      {2, 0x10000, 0, 0, -EINVAL},        // code must not be empty
      {1, 0x800, 0, 0, -EINVAL},          // below the lowest mappable address
      {4, 0xc0000000, 0, 0, -EINVAL},
      {1, 0x11000, 1, 0, -EINVAL}, {1, 0x11000, 0, 1, -EINVAL},
      {9, UADDR + 128, 0, 0, 0},
      {8, 0xbff00000, 0, 0, -EINVAL},     // past its end
      {11, 0xbff00000, 0, 0, -EFAULT},    // above every mapping
      {14, 0x11000, 0, 0, -EINVAL}, {12, UADDR, 185, 0, -EINVAL},
  };
  for (const set_case &c : cases) {
    long r = prctl(35, c.field, c.value, c.a4, c.a5);
    if (r != c.result) KT_FAIL(t, "field %lu = %#lx: %ld, expected %ld", c.field, c.value, r, c.result);
  }
  KT_EXPECT_EQ(t, mm->heap_end, 0x60000ul);
  KT_EXPECT_EQ(t, mm->arg_end, UADDR + 128);
  // The saved vector: its last pair is always zero.
  for (int i = 0; i < MM_SAVED_AUXV_WORDS; i++) win.obj<u32>(4 * i) = 0x100 + i;
  KT_EXPECT_EQ(t, prctl(35, 12, UADDR, sizeof(mm->saved_auxv)), 0);
  KT_EXPECT_EQ(t, mm->saved_auxv[0], 0x100ul);
  KT_EXPECT_EQ(t, mm->saved_auxv[MM_SAVED_AUXV_WORDS - 3], 0x100ul + MM_SAVED_AUXV_WORDS - 3);
  KT_EXPECT_EQ(t, mm->saved_auxv[MM_SAVED_AUXV_WORDS - 2], 0ul);
  KT_EXPECT_EQ(t, mm->saved_auxv[MM_SAVED_AUXV_WORDS - 1], 0ul);
  current_task->mm = own;
  mmput(mm);
}

// Option 36 marks every descendant process, also those made by another
// thread of the caller's process and by a thread of a child: S's thread T
// makes C, C's thread CT makes G; S sets the bit.
constexpr u64 THREAD = CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM;

struct subreaper_run {
  int stage;  // 1 S sets the bit, 2 all end
  long result;
  struct task_struct *s, *t, *c, *ct, *g;
};
subreaper_run srun;

void srun_sleep_until(int value) {
  while (READ_ONCE(srun.stage) < value) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (READ_ONCE(srun.stage) < value) schedule();
    __set_current_state(TASK_RUNNING);
  }
}

int srun_g_body(void *) {
  srun.g = current_task;
  srun_sleep_until(2);
  return 0;
}

int srun_ct_body(void *) {
  struct clone_request req = task_test::kthread_request(0, srun_g_body, nullptr, SIGCHLD);
  if (clone_new_task(&req) <= 0) return 1;
  srun.ct = current_task;
  srun_sleep_until(2);
  return 0;
}

int srun_c_body(void *) {
  struct clone_request req = task_test::kthread_request(THREAD, srun_ct_body, nullptr);
  if (clone_new_task(&req) <= 0) return 1;
  srun.c = current_task;
  srun_sleep_until(2);
  return 0;
}

int srun_t_body(void *) {
  struct clone_request req = task_test::kthread_request(0, srun_c_body, nullptr, SIGCHLD);
  if (clone_new_task(&req) <= 0) return 1;
  srun.t = current_task;
  srun_sleep_until(2);
  return 0;
}

int srun_s_body(void *) {
  srun.s = current_task;
  struct clone_request req = task_test::kthread_request(THREAD, srun_t_body, nullptr);
  if (clone_new_task(&req) <= 0) return 1;
  srun_sleep_until(1);
  WRITE_ONCE(srun.result, prctl(36, 1));
  srun_sleep_until(2);
  while (kernel_wait4(-1, nullptr, WAIT_ALL_CHILDREN, nullptr) > 0) {
  }
  return 0;
}

void t_subreaper_marks_all_threads_children(struct ktest *t) {
  srun = {0, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
  struct task_struct *s = task_test::start(srun_s_body, nullptr, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(s));
  bool made = task_test::run_until([] { return srun.t && srun.c && srun.ct && srun.g; });
  KT_EXPECT_TRUE(t, made);
  if (made) {
    KT_EXPECT_FALSE(t, srun.c->signal_group_ref->has_child_subreaper);
    WRITE_ONCE(srun.stage, 1);
    wake_up_process(s);
    KT_EXPECT_TRUE(t, task_test::run_until([] { return READ_ONCE(srun.result) != -1; }));
    KT_EXPECT_EQ(t, srun.result, 0L);
    KT_EXPECT_TRUE(t, srun.c->signal_group_ref->has_child_subreaper);
    KT_EXPECT_TRUE(t, srun.g->signal_group_ref->has_child_subreaper);
    KT_EXPECT_FALSE(t, s->signal_group_ref->has_child_subreaper);
  }
  WRITE_ONCE(srun.stage, 2);
  struct task_struct *all[] = {srun.g, srun.ct, srun.c, srun.t, s};
  for (struct task_struct *p : all)
    if (p) wake_up_process(p);
  KT_EXPECT_EQ(t, task_test::reap_status(s), 0);
  task_ref_put(s);
  // An orphan the namespace's reaper (this task) took.
  task_test::run_others();
  task_test::reap_exited_children();
}

const struct ktest_case prctl_cases[] = {
    KTEST_CASE(t_option_table),
    KTEST_CASE(t_names_and_stores),
    KTEST_CASE(t_set_mm_fields),
    KTEST_CASE(t_subreaper_marks_all_threads_children),
};

} // namespace

KTEST_SUITE(prctl, prctl_cases);
