// Tests of exit and wait: one thread's exit against the group's, a leader
// that waits as a zombie for its threads, children reaped at once for a
// parent that ignores SIGCHLD, the wait calls' checks and reports (exited
// with and without WNOWAIT, stopped, continued) and where orphans go.
// The cases run in the first task, the initial namespace's reaper.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/limits.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "task_test_util.h"
#include "../../seccomp_internal.h"

using namespace task_test;

namespace {

constexpr unsigned long user_base = 0x10200000UL;
constexpr u64 THREAD = CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM;
constexpr unsigned long NR_EXIT = 1, NR_WAIT4 = 114, NR_EXIT_GROUP = 252, NR_WAITID = 284, NR_KILL = 37;

// Sleeps until *word reaches `value`.
void sleep_until(const int *word, int value) {
  while (READ_ONCE(*word) < value) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (READ_ONCE(*word) < value) schedule();
    __set_current_state(TASK_RUNNING);
  }
}

void stage_set(int *word, int value, struct task_struct *wake) {
  WRITE_ONCE(*word, value);
  if (wake) wake_up_process(wake);
}

// ---- exit against exit_group, and the zombie leader ------------------------------------------------

// A process of a leader and one thread: the thread makes its call once
// thread_go is set, the leader exits with code 7 once leader_go is.
struct group_run {
  unsigned long thread_call;
  int thread_code;
  int thread_go, leader_go;
  struct task_struct *thread;
};
group_run grun;

int group_thread_body(void *) {
  grun.thread = current_task;
  sleep_until(&grun.thread_go, 1);
  syscall(grun.thread_call, (unsigned long)grun.thread_code);
  return 1;  // not reached
}

int group_leader_body(void *) {
  struct clone_request req = kthread_request(THREAD, group_thread_body, nullptr);
  if (clone_new_task(&req) <= 0) return 1;
  // As a user task it takes the group's kill on its way back to user mode.
  ktest_user_stand_in user;
  struct saved_regs regs = {};
  regs.cs = __USER_CS;
  regs.orig_ax = (unsigned long)-1;
  while (!READ_ONCE(grun.leader_go)) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (!READ_ONCE(grun.leader_go)) schedule();
    __set_current_state(TASK_RUNNING);
    local_irq_disable();
    user_return_work_loop(&regs, READ_ONCE(current_task->thread_flags));
    local_irq_enable();
  }
  syscall(NR_EXIT, 7);
  return 1;
}

void t_exit_and_group_exit(struct ktest *t) {
  struct group_case {
    const char *name;
    unsigned long thread_call;
    bool leader_first;
    int status;
  };
  static const group_case cases[] = {
      {"thread exits, then the leader", NR_EXIT, false, 7 << 8},
      {"thread exits the group", NR_EXIT_GROUP, false, 5 << 8},
      {"leader exits first", NR_EXIT, true, 7 << 8},
  };
  for (const auto &c : cases) {
    ktest_note("%s", c.name);
    grun = {c.thread_call, c.thread_call == NR_EXIT ? 3 : 5, 0, 0, nullptr};
    struct task_struct *p = start(group_leader_body, nullptr, SIGCHLD);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    KT_ASSERT_TRUE(t, run_until([] { return READ_ONCE(grun.thread) != nullptr; }));
    struct task_struct *thread = grun.thread;
    task_ref_get(thread);
    const int pid = task_pid_vnr(p);
    int status = -1;
    if (c.leader_first) {
      stage_set(&grun.leader_go, 1, p);
      KT_EXPECT_TRUE(t, run_until([p] { return READ_ONCE(p->exit_phase) == EXIT_ZOMBIE; }));
      // A zombie leader is not reported while its thread lives.
      run_others();
      KT_EXPECT_EQ(t, kernel_wait4(pid, &status, WNOHANG, nullptr), 0L);
      KT_EXPECT_EQ(t, thread->exit_phase, 0);
      stage_set(&grun.thread_go, 1, thread);
    } else {
      stage_set(&grun.thread_go, 1, thread);
      KT_EXPECT_TRUE(t, run_until([thread] { return READ_ONCE(thread->state) == TASK_DEAD; }));
      if (c.thread_call == NR_EXIT) {
        // One thread's exit leaves the process running.
        run_others();
        KT_EXPECT_EQ(t, p->exit_phase, 0);
        KT_EXPECT_EQ(t, atomic_read(&p->signal_group_ref->live_threads), 1);
        KT_EXPECT_EQ(t, kernel_wait4(pid, &status, WNOHANG, nullptr), 0L);
        stage_set(&grun.leader_go, 1, p);
      }
    }
    KT_EXPECT_EQ(t, kernel_wait4(pid, &status, 0, nullptr), (long)pid);
    KT_EXPECT_EQ(t, status, c.status);
    wait_dead(p);
    task_ref_put(thread);
    task_ref_put(p);
  }
}

// ---- SIGCHLD ignored ---------------------------------------------------------------------------------

struct ignoring_parent {
  void *handler;
  unsigned long flags;
  int go;            // the child may exit
  int child_nr;
  long wait_result;
  bool child_gone;
  struct task_struct *self;
};
ignoring_parent iparent;

int quick_child_body(void *) {
  sleep_until(&iparent.go, 1);
  return 0;
}

int ignoring_parent_body(void *) {
  iparent.self = current_task;
  struct sigaction_entry act = {iparent.handler, iparent.flags, nullptr, 0};
  signal_action_change(SIGCHLD, &act, nullptr);
  struct clone_request req = kthread_request(0, quick_child_body, nullptr, SIGCHLD);
  iparent.child_nr = (int)clone_new_task(&req);
  iparent.wait_result = syscall(NR_WAIT4, (unsigned long)-1, 0, 0, 0);
  iparent.child_gone = task_lookup_in_own_ns(iparent.child_nr) == nullptr;
  return 0;
}

// A parent that ignores SIGCHLD, or asks for no zombies, has its children
// reaped as they exit; its blocked wait4 then finds no child: -ECHILD.
void t_ignored_sigchld_reaps(struct ktest *t) {
  static const struct {
    void *handler;
    unsigned long flags;
  } cases[] = {{SIG_IGN, 0}, {SIG_DFL, SA_NOCLDWAIT}};
  for (const auto &c : cases) {
    iparent = {c.handler, c.flags, 0, 0, 1, false, nullptr};
    struct task_struct *p = start(ignoring_parent_body, nullptr, SIGCHLD);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    // The parent sleeps in wait4 while its child lives.
    KT_EXPECT_TRUE(t, wait_asleep(p, TASK_INTERRUPTIBLE));
    KT_EXPECT_EQ(t, iparent.wait_result, 1L);
    KT_EXPECT_GT(t, iparent.child_nr, 0);
    iparent.go = 1;
    struct task_struct *child = task_lookup_in_own_ns(iparent.child_nr);
    if (child) wake_up_process(child);
    KT_EXPECT_EQ(t, reap_status(p), 0);
    KT_EXPECT_EQ(t, iparent.wait_result, (long)-ECHILD);
    KT_EXPECT_TRUE(t, iparent.child_gone);
    task_ref_put(p);
  }
}

// ---- the calls' checks ---------------------------------------------------------------------------------

void t_wait_argument_checks(struct ktest *t) {
  ktest_user_window uw(t, user_base);
  if (!uw) return;
  static const struct {
    unsigned long nr;
    long a, b, c;
    long result;
  } cases[] = {
      {NR_WAIT4, INT_MIN, 0, WNOHANG, -ESRCH},
      {NR_WAIT4, -1, 0, 0x10, -EINVAL},
      {NR_WAIT4, -1, 0, WNOWAIT, -EINVAL},
      {NR_WAIT4, -1, 0, WEXITED, -EINVAL},
      {NR_WAITID, P_ALL, 0, 0, -EINVAL},                      // no event asked for
      {NR_WAITID, 7, 0, WEXITED, -EINVAL},                    // no such id type
      {NR_WAITID, P_PID, 0, WEXITED, -EINVAL},
      {NR_WAITID, P_PGID, -1, WEXITED, -EINVAL},
      {NR_WAITID, P_PIDFD, 0, WEXITED, -EBADF},
      {NR_WAITID, P_PID, INT_MAX, WEXITED | WNOHANG, -ECHILD},  // nobody has that number
  };
  for (const auto &c : cases) {
    long got = c.nr == NR_WAIT4 ? syscall(NR_WAIT4, (unsigned long)c.a, 0, (unsigned long)c.c, 0)
                                : syscall(NR_WAITID, (unsigned long)c.a, (unsigned long)c.b, 0, (unsigned long)c.c, 0);
    if (got != c.result) KT_FAIL(t, "%lu(%ld, %ld, %#lx): %ld, expected %ld", c.nr, c.a, c.b, c.c, got, c.result);
  }
  // An information record that would run past the end of user space.
  KT_EXPECT_EQ(t, syscall(NR_WAITID, P_ALL, 0, USER_SPACE_LIMIT - 64, WEXITED | WNOHANG, 0), (long)-EFAULT);
}

// ---- waiting for one pid -------------------------------------------------------------------------------

int exit_with_code(void *code) {
  syscall(NR_EXIT, (unsigned long)code);
  return 1;
}

// Sixteen exited children, each waited for by its pid in a scrambled
// order: every wait returns that child and its own status.
void t_wait_pid_among_many(struct ktest *t) {
  constexpr int N = 16;
  struct task_struct *kids[N];
  int pids[N];
  for (int i = 0; i < N; i++) {
    kids[i] = start(exit_with_code, (void *)(unsigned long)(i + 1), SIGCHLD);
    KT_ASSERT_TRUE(t, !IS_ERR(kids[i]));
    pids[i] = task_pid_vnr(kids[i]);
  }
  for (int i = 0; i < N; i++)
    KT_EXPECT_TRUE(t, run_until([p = kids[i]] { return READ_ONCE(p->exit_phase) == EXIT_ZOMBIE; }));
  for (int k = 0; k < N; k++) {
    int i = (k * 7 + 3) % N;
    int status = -1;
    if (!KT_EXPECT_EQ(t, kernel_wait4(pids[i], &status, WNOHANG, nullptr), (long)pids[i]) ||
        !KT_EXPECT_EQ(t, status, (i + 1) << 8))
      ktest_note("child %d", i);
  }
  for (int i = 0; i < N; i++) reap(kids[i]);
  // Reaped, a child is no longer there to wait for.
  KT_EXPECT_EQ(t, kernel_wait4(pids[0], nullptr, WNOHANG, nullptr), (long)-ECHILD);
}

// What a wait for one pid does not find: the caller itself, a live
// process that is not its child, nobody, and the thread of a child (only
// a process is a child); a live child with WNOHANG gives 0.
struct pid_targets {
  int stage;
  struct task_struct *thread;
};
pid_targets targets;

int target_thread_body(void *) {
  WRITE_ONCE(targets.thread, current_task);
  sleep_until(&targets.stage, 1);
  return 0;
}

int target_process_body(void *) {
  struct clone_request req = kthread_request(THREAD, target_thread_body, nullptr);
  if (clone_new_task(&req) <= 0) return 1;
  sleep_until(&targets.stage, 1);
  return 0;
}

void t_wait_pid_not_a_child(struct ktest *t) {
  targets = {};
  struct task_struct *p = start(target_process_body, nullptr, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_ASSERT_TRUE(t, run_until([] { return READ_ONCE(targets.thread) != nullptr; }));
  struct task_struct *thread = targets.thread;
  task_ref_get(thread);
  const struct {
    const char *what;
    int pid;
    unsigned int options;
    long result;
  } cases[] = {
      {"the caller", task_pid_vnr(current_task), WNOHANG, -ECHILD},
      {"the kernel-thread daemon", 2, WNOHANG, -ECHILD},
      {"nobody", INT_MAX, WNOHANG, -ECHILD},
      {"a child's thread", task_pid_vnr(thread), WNOHANG | WAIT_ALL_CHILDREN, -ECHILD},
      {"a live child", task_pid_vnr(p), WNOHANG, 0},
  };
  for (const auto &c : cases)
    if (!KT_EXPECT_EQ(t, kernel_wait4(c.pid, nullptr, c.options, nullptr), c.result)) ktest_note("%s", c.what);
  stage_set(&targets.stage, 1, p);
  wake_up_process(thread);
  int status = -1;
  KT_EXPECT_EQ(t, kernel_wait4(task_pid_vnr(p), &status, 0, nullptr), (long)task_pid_vnr(p));
  KT_EXPECT_EQ(t, status, 0);
  wait_dead(thread);
  task_ref_put(thread);
  reap(p);
}

// A child of another thread of the caller's process is found by a wait
// for its pid, unless the wait is for the caller's own children only.
struct sibling_run {
  int stage;
  struct task_struct *child;
};
sibling_run srun;

int sibling_thread_body(void *) {
  struct clone_request req = kthread_request(0, exit_with_code, (void *)3UL, SIGCHLD);
  int pid = clone_new_task(&req);
  if (pid > 0) WRITE_ONCE(srun.child, task_lookup_in_own_ns_get(pid));
  sleep_until(&srun.stage, 1);
  return 0;
}

void t_wait_pid_of_group_child(struct ktest *t) {
  srun = {};
  struct clone_request req = kthread_request(THREAD, sibling_thread_body, nullptr);
  int tid = clone_new_task(&req);
  KT_ASSERT_TRUE(t, tid > 0);
  KT_ASSERT_TRUE(t, run_until([] { return READ_ONCE(srun.child) != nullptr; }));
  struct task_struct *c = srun.child;
  const int pid = task_pid_vnr(c);
  KT_EXPECT_TRUE(t, run_until([c] { return READ_ONCE(c->exit_phase) == EXIT_ZOMBIE; }));
  KT_EXPECT_NE(t, c->natural_parent, current_task);
  int status = -1;
  KT_EXPECT_EQ(t, kernel_wait4(pid, &status, WNOHANG | WAIT_OWN_CHILDREN_ONLY, nullptr), (long)-ECHILD);
  KT_EXPECT_EQ(t, kernel_wait4(pid, &status, WNOHANG, nullptr), (long)pid);
  KT_EXPECT_EQ(t, status, 3 << 8);
  wait_dead(c);
  task_ref_put(c);
  struct task_struct *thread = task_lookup_in_own_ns_get(tid);
  KT_ASSERT_TRUE(t, thread != nullptr);
  stage_set(&srun.stage, 1, thread);
  wait_dead(thread);
  task_ref_put(thread);
}

// ---- WNOWAIT, stopped and continued ---------------------------------------------------------------------

int exit_nine(void *) {
  syscall(NR_EXIT, 9);
  return 1;
}

// waitid with WNOWAIT reports an exited child and leaves it waitable; the
// plain call reaps it, after which it cannot be found.
void t_waitid_nowait(struct ktest *t) {
  ktest_user_window uw(t, user_base);
  if (!uw) return;
  s32 *info = &uw.obj<s32>(0);
  struct task_struct *p = start(exit_nine, nullptr, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  const int pid = task_pid_vnr(p);
  KT_EXPECT_TRUE(t, run_until([p] { return READ_ONCE(p->exit_phase) == EXIT_ZOMBIE; }));
  static const unsigned int rounds[] = {WEXITED | WNOWAIT, WEXITED | WNOWAIT, WEXITED};
  for (unsigned int options : rounds) {
    for (int i = 0; i < 32; i++) info[i] = -1;
    KT_EXPECT_EQ(t, syscall(NR_WAITID, P_PID, (unsigned long)pid, uw.user(0), options, 0), 0L);
    KT_EXPECT_EQ(t, info[0], SIGCHLD);
    KT_EXPECT_EQ(t, info[1], 0);
    KT_EXPECT_EQ(t, info[2], CLD_EXITED);
    KT_EXPECT_EQ(t, info[3], pid);
    KT_EXPECT_EQ(t, info[4], 0);
    KT_EXPECT_EQ(t, info[5], 9);
    KT_EXPECT_EQ(t, info[6], -1);  // six words only
  }
  KT_EXPECT_EQ(t, syscall(NR_WAITID, P_PID, (unsigned long)pid, uw.user(0), WEXITED | WNOHANG, 0), (long)-ECHILD);
  wait_dead(p);
  task_ref_put(p);
}

// A stopped child is reported once with (SIGSTOP << 8) | 0x7f, and again
// only after it stops anew; a continued one once with 0xffff.  Killed, it
// is reported with the signal.
void t_wait_stopped_continued(struct ktest *t) {
  ktest_user_window uw(t, user_base);
  if (!uw) return;
  int *ustatus = &uw.obj<int>(0);
  static struct user_loop l;
  l = {};
  struct task_struct *p = start(user_loop_body, &l, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  const int pid = task_pid_vnr(p);
  constexpr long STOPPED = TASK_STOPPED | TASK_WAKEKILL;
  auto wait_once = [&](unsigned long options) {
    *ustatus = -1;
    return syscall(NR_WAIT4, (unsigned long)pid, uw.user(0), options | WNOHANG, 0);
  };
  for (int round = 0; round < 2; round++) {
    KT_EXPECT_TRUE(t, wait_asleep(p, TASK_INTERRUPTIBLE));
    KT_EXPECT_EQ(t, syscall(NR_KILL, (unsigned long)pid, SIGSTOP), 0L);
    KT_EXPECT_TRUE(t, run_until([p] { return READ_ONCE(p->state) == STOPPED; }));
    KT_EXPECT_TRUE(t, p->signal_group_ref->flags & GROUP_STOPPED);
    KT_EXPECT_EQ(t, wait_once(WCONTINUED), 0L);  // not asked for
    KT_EXPECT_EQ(t, wait_once(WSTOPPED), (long)pid);
    KT_EXPECT_EQ(t, *ustatus, (SIGSTOP << 8) | 0x7f);
    KT_EXPECT_EQ(t, wait_once(WSTOPPED), 0L);
    KT_EXPECT_EQ(t, syscall(NR_KILL, (unsigned long)pid, SIGCONT), 0L);
    KT_EXPECT_TRUE(t, wait_asleep(p, TASK_INTERRUPTIBLE));
    KT_EXPECT_FALSE(t, p->signal_group_ref->flags & GROUP_STOPPED);
    KT_EXPECT_EQ(t, wait_once(WSTOPPED | WCONTINUED), (long)pid);
    KT_EXPECT_EQ(t, *ustatus, 0xffff);
    KT_EXPECT_EQ(t, wait_once(WSTOPPED | WCONTINUED), 0L);
  }
  KT_EXPECT_EQ(t, syscall(NR_KILL, (unsigned long)pid, SIGKILL), 0L);
  *ustatus = -1;
  KT_EXPECT_EQ(t, syscall(NR_WAIT4, (unsigned long)pid, uw.user(0), 0, 0), (long)pid);
  KT_EXPECT_EQ(t, *ustatus, SIGKILL);
  wait_dead(p);
  task_ref_put(p);
}

// ---- reparenting ---------------------------------------------------------------------------------------

// Process S (a subreaper or not) makes process P; P makes a thread T and
// a child C, then P's leader exits: C goes to T.  Then T exits: C goes to
// S when S is a subreaper, else to this task, the namespace's reaper;
// either way its exit signal becomes SIGCHLD.
struct reparent_run {
  bool subreaper;
  int stage;  // 1 P's leader exits, 2 T exits, 3 C exits, 4 S reaps and ends
  struct task_struct *s, *p, *thread, *c;
};
reparent_run rrun;

int reparent_c_body(void *) {
  rrun.c = current_task;
  sleep_until(&rrun.stage, 3);
  return 0;
}

int reparent_t_body(void *) {
  rrun.thread = current_task;
  sleep_until(&rrun.stage, 2);
  return 0;
}

int reparent_p_body(void *) {
  rrun.p = current_task;
  struct clone_request child = kthread_request(0, reparent_c_body, nullptr, 5);
  struct clone_request thread = kthread_request(THREAD, reparent_t_body, nullptr);
  if (clone_new_task(&child) <= 0 || clone_new_task(&thread) <= 0) return 1;
  sleep_until(&rrun.stage, 1);
  return 0;
}

int reparent_s_body(void *) {
  rrun.s = current_task;
  current_task->signal_group_ref->is_child_subreaper = rrun.subreaper;
  struct clone_request req = kthread_request(0, reparent_p_body, nullptr, SIGCHLD);
  if (clone_new_task(&req) <= 0) return 1;
  sleep_until(&rrun.stage, 4);
  while (kernel_wait4(-1, nullptr, WAIT_ALL_CHILDREN, nullptr) > 0) {
  }
  return 0;
}

void t_reparenting_order(struct ktest *t) {
  static const bool variants[] = {true, false};
  for (bool subreaper : variants) {
    ktest_note("%s", subreaper ? "with a subreaper" : "without a subreaper");
    rrun = {subreaper, 0, nullptr, nullptr, nullptr, nullptr};
    struct task_struct *s = start(reparent_s_body, nullptr, SIGCHLD);
    KT_ASSERT_TRUE(t, !IS_ERR(s));
    KT_ASSERT_TRUE(t, run_until([] { return rrun.p && rrun.thread && rrun.c; }));
    struct task_struct *p = rrun.p, *thread = rrun.thread, *c = rrun.c;
    task_ref_get(p);
    task_ref_get(thread);
    task_ref_get(c);
    KT_EXPECT_TRUE(t, p->signal_group_ref->has_child_subreaper == subreaper);
    KT_EXPECT_EQ(t, c->natural_parent, p);

    stage_set(&rrun.stage, 1, p);
    KT_EXPECT_TRUE(t, run_until([p] { return READ_ONCE(p->exit_phase) == EXIT_ZOMBIE; }));
    KT_EXPECT_EQ(t, c->natural_parent, thread);  // a live thread of the same process
    KT_EXPECT_EQ(t, c->exit_notify_signal, 5);

    stage_set(&rrun.stage, 2, thread);
    KT_EXPECT_TRUE(t, run_until([thread] { return READ_ONCE(thread->state) == TASK_DEAD; }));
    struct task_struct *expected = subreaper ? s : current_task;
    KT_EXPECT_EQ(t, c->natural_parent, expected);
    KT_EXPECT_EQ(t, c->notify_parent, expected);
    KT_EXPECT_EQ(t, c->exit_notify_signal, SIGCHLD);
    bool listed = false;
    struct task_struct *q;
    list_for_each_entry(q, &expected->child_list, sibling_link) listed |= q == c;
    KT_EXPECT_TRUE(t, listed);

    stage_set(&rrun.stage, 3, c);
    wait_dead(c);  // reaped here when it came to this task
    stage_set(&rrun.stage, 4, s);
    KT_EXPECT_EQ(t, reap_status(s), 0);
    KT_EXPECT_EQ(t, p->exit_phase, EXIT_DEAD);  // P was reaped by S
    task_ref_put(c);
    task_ref_put(thread);
    task_ref_put(p);
    task_ref_put(s);
  }
}

// ---- release ------------------------------------------------------------------------------------------

// Reaping a process lets go of its secure-computing filters at once, so a
// supervisor's notification file hangs up then, not when the last
// reference to the task record goes.
void t_release_drops_the_filters(struct ktest *t) {
  struct sfilter f = {};
  refcount_set(&f.refs, 2);  // the child's and this test's
  atomic_set(&f.task_users, 1);
  mutex_init(&f.notify_lock);
  init_waitqueue_head(&f.wqh);
  struct task_struct *p = build(0, exit_now, nullptr, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_ref_get(p);
  p->seccomp.filter = &f;
  sched_start_new_task(p);
  wait_dead(p);  // reaped; the test still holds the record
  KT_EXPECT_EQ(t, READ_ONCE(p->exit_phase), EXIT_DEAD);
  KT_EXPECT_TRUE(t, p->seccomp.filter == nullptr);
  KT_EXPECT_EQ(t, atomic_read(&f.task_users), 0);
  KT_EXPECT_EQ(t, refcount_read(&f.refs), 1u);
  if (p->seccomp.filter == &f) p->seccomp.filter = nullptr;  // the stack filter must not outlive the case
  task_ref_put(p);
}

const struct ktest_case exit_cases[] = {
    KTEST_CASE(t_exit_and_group_exit),
    KTEST_CASE(t_ignored_sigchld_reaps),
    KTEST_CASE(t_wait_argument_checks),
    KTEST_CASE(t_wait_pid_among_many),
    KTEST_CASE(t_wait_pid_not_a_child),
    KTEST_CASE(t_wait_pid_of_group_child),
    KTEST_CASE(t_waitid_nowait),
    KTEST_CASE(t_wait_stopped_continued),
    KTEST_CASE(t_reparenting_order),
    KTEST_CASE(t_release_drops_the_filters),
};

// The first process ends with code 42: the system stops.  Booted with
// "ktest=init_exit_probe" by a boot test, which checks the panic.
void t_first_process_exits(struct ktest *t) {
  syscall(NR_EXIT, 42);
  KT_FAIL(t, "the first process came back from exit");
}

const struct ktest_case init_exit_probe_cases[] = {
    KTEST_CASE(t_first_process_exits),
};

} // namespace

KTEST_SUITE(exit, exit_cases);
KTEST_SUITE_CONFIGURED(init_exit_probe, init_exit_probe_cases);
