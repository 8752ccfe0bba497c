// Tests of process ids: cyclic allocation wrapping to 300, a full range,
// and a pid namespace one level down: numbers from 1 there beside an
// ordinary one outside, ancestors invisible, kill(-1) finding nobody, and
// the namespace killed with its first process.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "task_test_util.h"

using namespace task_test;

namespace {

constexpr unsigned long NR_KILL = 37;

// Once the cursor has passed 300, allocation wraps to 300, not to 1; with
// every number taken it fails with -EAGAIN.
void t_pid_wrap(struct ktest *t) {
  constexpr int low = RESERVED_PIDS, high = RESERVED_PIDS + 40, start = high - 10;
  for (int nr = low; nr < high; nr++) {
    if (find_pid_ns(nr, &init_pid_ns)) {
      ktest_note("number %d is in use: the range is not free", nr);
      return;
    }
  }
  const int saved_max = pid_max;
  const u32 saved_cursor = init_pid_ns.id_tree.next_id;
  pid_max = high;
  init_pid_ns.id_tree.next_id = start;
  static struct pid *pids[high - low];
  int n = 0;
  struct pid *last;
  while (n < high - low && !IS_ERR(last = pid_alloc(&init_pid_ns, nullptr, 0))) pids[n++] = last;
  struct pid *full = pid_alloc(&init_pid_ns, nullptr, 0);
  pid_max = saved_max;
  init_pid_ns.id_tree.next_id = saved_cursor;

  KT_EXPECT_EQ(t, n, high - low);
  for (int i = 0; i < n; i++) {
    int want = i < high - start ? start + i : low + (i - (high - start));
    if (pids[i]->numbers[0].nr != want)
      KT_FAIL(t, "allocation %d: number %d, expected %d", i, pids[i]->numbers[0].nr, want);
    KT_EXPECT_EQ(t, find_pid_ns(want, &init_pid_ns), pids[i]);
  }
  KT_EXPECT_EQ(t, PTR_ERR(full), (long)-EAGAIN);
  if (!IS_ERR(full)) pid_free(full);
  for (int i = 0; i < n; i++) pid_free(pids[i]);
  KT_EXPECT_EQ(t, find_pid_ns(start, &init_pid_ns), (struct pid *)nullptr);
}

// ---- a namespace one level down ------------------------------------------------------------

struct pid_namespace *lonely;
struct nsproxy lonely_set;

struct ns_run {
  struct task_struct *outer_parent;
  int self_nr, parent_nr;
  long kill_alone, kill_with_child;
  int child_nr;
  bool unkillable, reaper;
};
ns_run nrun;

int ns_child_body(void *) {
  // Ends when the namespace is killed.
  while (!task_fatal_signal_pending(current_task)) {
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
  }
  return 0;
}

int ns_first_body(void *) {
  struct task_struct *cur = current_task;
  nrun.self_nr = task_pid_vnr(cur);
  nrun.parent_nr = task_pid_vnr(nrun.outer_parent);
  nrun.unkillable = cur->signal_group_ref->flags & GROUP_UNKILLABLE;
  nrun.reaper = lonely->orphan_adopter == cur;
  nrun.kill_alone = syscall(NR_KILL, (unsigned long)-1, 0);
  struct clone_request req = kthread_request(0, ns_child_body, nullptr, SIGCHLD);
  nrun.child_nr = (int)clone_new_task(&req);
  nrun.kill_with_child = syscall(NR_KILL, (unsigned long)-1, 0);
  return 0;  // the namespace goes with its first process
}

void t_namespace_levels(struct ktest *t) {
  lonely = pidns_copy(CLONE_NEW_PID_NS, current_user_ns(), task_active_pid_ns(current_task));
  KT_ASSERT_TRUE(t, !IS_ERR(lonely));
  KT_EXPECT_EQ(t, lonely->level, 1u);
  KT_EXPECT_EQ(t, lonely->pid_cache, pid_cache_for_level(1));
  lonely_set = initial_nsproxy;
  refcount_set(&lonely_set.count, 1);
  lonely_set.pid_space_for_children = lonely;
  nrun = {current_task, 0, 0, 1, 1, 0, false, false};

  // The child is created with the namespace set naming the new namespace.
  struct task_struct *cur = current_task;
  struct nsproxy *saved = cur->nsproxy;
  cur->nsproxy = &lonely_set;
  struct task_struct *p = build(0, ns_first_body, nullptr, SIGCHLD);
  cur->nsproxy = saved;
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, p->pid_ref->level, 1u);
  KT_EXPECT_EQ(t, pid_nr_ns(p->pid_ref, lonely), 1);
  KT_EXPECT_EQ(t, pid_nr_ns(p->pid_ref, &init_pid_ns), p->thread_id);
  KT_EXPECT_EQ(t, task_pid_vnr(p), p->thread_id);
  KT_EXPECT_EQ(t, task_active_pid_ns(p), lonely);

  KT_EXPECT_EQ(t, start_to_status(p), 0);
  KT_EXPECT_EQ(t, nrun.self_nr, 1);
  KT_EXPECT_EQ(t, nrun.parent_nr, 0);  // an ancestor is not visible
  KT_EXPECT_TRUE(t, nrun.unkillable);
  KT_EXPECT_TRUE(t, nrun.reaper);
  KT_EXPECT_EQ(t, nrun.kill_alone, (long)-ESRCH);
  KT_EXPECT_EQ(t, nrun.child_nr, 2);
  KT_EXPECT_EQ(t, nrun.kill_with_child, 0L);
  // The first process's end killed the other and took no more.
  KT_EXPECT_EQ(t, lonely->ids_in_use, 0u);
  KT_EXPECT_TRUE(t, idr_is_empty(&lonely->id_tree));
  KT_EXPECT_EQ(t, refcount_read(&lonely_set.count), 1u);
  task_ref_put(p);
  rcu_barrier();  // the records go back to the namespace's cache
  put_pid_ns(lonely);
}

const struct ktest_case pid_cases[] = {
    KTEST_CASE(t_pid_wrap),
    KTEST_CASE(t_namespace_levels),
};

} // namespace

KTEST_SUITE(pid, pid_cases);
