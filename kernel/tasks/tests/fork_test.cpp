// Tests of process creation: what each flag set shares or copies, the flag
// and argument checks, limits, vfork waiting, kernel threads, pids and
// pidfd state.  The cases run in the first task, itself a kernel thread,
// so every child is a kernel thread.
#include "nolvo/file.h"
#include "nolvo/fs_struct.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/string.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/workqueue.h"
#include "task_test_util.h"

using namespace task_test;

namespace {

// One page of user memory mapped at `user_base` for the length of a case;
// the objects the user-copy routines read and write are placed in it.
constexpr unsigned long user_base = 0x10000000UL;

struct counts {
  int task_total, leader_count;
  unsigned int files, fs_users, sighand, sig_refs, sig_threads;
  int cred_refs, user_processes;
};

counts snapshot(void) {
  // Records of reaped tasks, and the references they hold, go a grace period later.
  rcu_barrier();
  struct task_struct *cur = current_task;
  return {task_total,
          leader_count,
          refcount_read(&cur->files->count),
          (unsigned int)cur->fs->users,
          refcount_read(&cur->sighand->ref_count),
          refcount_read(&cur->signal_group_ref->ref_count),
          (unsigned int)cur->signal_group_ref->thread_count,
          atomic_read(&((struct cred *)cur->subjective_cred)->ref_count),
          atomic_read(&cur->objective_cred->user->process_count)};
}

// Workers come and go by themselves and count in the totals like every
// kernel thread: a pool makes a spare worker when its last idle one starts
// work.  One item through each system pool leaves every pool with two idle
// workers, so nothing the case does makes another meanwhile.  Files that
// earlier work dropped (an open that failed) are released first: their
// credential references go only after a grace period.
void settle(void) {
  flush_delayed_fput();
  rcu_barrier();
  static struct workqueue *const *const queues[] = {&system_wq, &system_highpri_wq, &system_unbound_wq};
  for (auto *wq : queues) {
    struct work_item probe;
    INIT_WORK(&probe, [](struct work_item *) {});
    queue_work(*wq, &probe);
    flush_work(&probe);
  }
}

counts settled_snapshot(void) {
  settle();
  return snapshot();
}

void expect_counts(struct ktest *t, const counts &a, const counts &b) {
  KT_EXPECT_EQ(t, a.task_total, b.task_total);
  KT_EXPECT_EQ(t, a.leader_count, b.leader_count);
  KT_EXPECT_EQ(t, a.files, b.files);
  KT_EXPECT_EQ(t, a.fs_users, b.fs_users);
  KT_EXPECT_EQ(t, a.sighand, b.sighand);
  KT_EXPECT_EQ(t, a.sig_refs, b.sig_refs);
  KT_EXPECT_EQ(t, a.sig_threads, b.sig_threads);
  KT_EXPECT_EQ(t, a.cred_refs, b.cred_refs);
  KT_EXPECT_EQ(t, a.user_processes, b.user_processes);
}

bool on_list(struct list_head *head, struct list_head *link) {
  for (struct list_head *p = head->next; p != head; p = p->next)
    if (p == link) return true;
  return false;
}

constexpr u64 THREAD = CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM;

// Each flag set against what the child must share (same record, one more
// reference) or copy (a record of its own).
void t_share_or_copy(struct ktest *t) {
  struct share_case {
    const char *name;
    u64 flags;
    bool files, fs, sighand, group;
  };
  static const share_case cases[] = {
      {"none", 0, false, false, false, false},
      {"files", CLONE_SHARE_FILES, true, false, false, false},
      {"fs", CLONE_SHARE_FS, false, true, false, false},
      {"vm+sighand", CLONE_SHARE_VM | CLONE_SHARE_SIGHAND, false, false, true, false},
      {"thread", THREAD, false, false, true, true},
      {"thread+files+fs", THREAD | CLONE_SHARE_FILES | CLONE_SHARE_FS, true, true, true, true},
  };
  struct task_struct *cur = current_task;
  for (const auto &c : cases) {
    ktest_note("flags %s", c.name);
    counts before = settled_snapshot();
    unsigned long forks = fork_total;
    struct task_struct *p = build_plain(c.flags, exit_now, nullptr, 9);
    if (IS_ERR(p)) {
      KT_FAIL(t, "%s: creation failed with %ld", c.name, PTR_ERR(p));
      continue;
    }
    counts during = snapshot();
    KT_EXPECT_EQ(t, fork_total, forks + 1);
    KT_EXPECT_EQ(t, during.task_total, before.task_total + 1);
    KT_EXPECT_EQ(t, during.leader_count, before.leader_count + (c.group ? 0 : 1));

    KT_EXPECT_EQ(t, p->files == cur->files, c.files);
    KT_EXPECT_EQ(t, during.files, before.files + (c.files ? 1 : 0));
    if (!c.files) KT_EXPECT_EQ(t, refcount_read(&p->files->count), 1u);
    KT_EXPECT_EQ(t, p->fs == cur->fs, c.fs);
    KT_EXPECT_EQ(t, during.fs_users, before.fs_users + (c.fs ? 1 : 0));
    if (!c.fs) KT_EXPECT_EQ(t, p->fs->umask, cur->fs->umask);
    KT_EXPECT_EQ(t, p->sighand == cur->sighand, c.sighand);
    KT_EXPECT_EQ(t, during.sighand, before.sighand + (c.sighand ? 1 : 0));
    if (!c.sighand) KT_EXPECT_MEMEQ(t, p->sighand->action, cur->sighand->action, sizeof(cur->sighand->action));

    KT_EXPECT_EQ(t, p->signal_group_ref == cur->signal_group_ref, c.group);
    if (c.group) {
      KT_EXPECT_EQ(t, during.sig_threads, before.sig_threads + 1);
      KT_EXPECT_EQ(t, during.sig_refs, before.sig_refs + 1);
      KT_EXPECT_EQ(t, p->exit_notify_signal, -1);
      KT_EXPECT_EQ(t, p->process_id, cur->process_id);
      KT_EXPECT_EQ(t, p->process_leader, cur->process_leader);
      KT_EXPECT_EQ(t, p->natural_parent, cur->natural_parent);
      KT_EXPECT_TRUE(t, on_list(&cur->process_leader->group_threads_link, &p->group_threads_link));
      KT_EXPECT_FALSE(t, on_list(&cur->child_list, &p->sibling_link));
    } else {
      KT_EXPECT_EQ(t, p->signal_group_ref->thread_count, 1);
      KT_EXPECT_EQ(t, refcount_read(&p->signal_group_ref->ref_count), 1u);
      KT_EXPECT_EQ(t, p->signal_group_ref->pids[PIDTYPE_TGID], p->pid_ref);
      KT_EXPECT_MEMEQ(t, p->signal_group_ref->rlimits, cur->signal_group_ref->rlimits,
                      sizeof(cur->signal_group_ref->rlimits));
      KT_EXPECT_EQ(t, p->exit_notify_signal, 9);
      KT_EXPECT_EQ(t, p->process_id, p->thread_id);
      KT_EXPECT_EQ(t, p->process_leader, p);
      KT_EXPECT_EQ(t, p->natural_parent, cur);
      KT_EXPECT_TRUE(t, on_list(&cur->child_list, &p->sibling_link));
    }
    KT_EXPECT_TRUE(t, on_list(&p->signal_group_ref->threads, &p->signal_thread_link));

    // Credentials: a thread shares the creator's record, a process gets a
    // copy; both references name one record, and the user counts the child.
    KT_EXPECT_EQ(t, p->objective_cred, p->subjective_cred);
    KT_EXPECT_EQ(t, p->objective_cred == cur->subjective_cred, c.group);
    KT_EXPECT_EQ(t, during.cred_refs, before.cred_refs + (c.group ? 2 : 0));
    if (!c.group) {
      KT_EXPECT_EQ(t, atomic_read(&p->objective_cred->ref_count), 2);
      KT_EXPECT_EQ(t, p->objective_cred->euid, cur->subjective_cred->euid);
      KT_EXPECT_EQ(t, p->objective_cred->caps_effective, cur->subjective_cred->caps_effective);
    }
    KT_EXPECT_EQ(t, during.user_processes, before.user_processes + 1);

    // Identity, stack and flags.
    KT_EXPECT_GT(t, p->thread_id, 0);
    KT_EXPECT_EQ(t, task_lookup_in_own_ns(p->thread_id), p);
    KT_EXPECT_EQ(t, pid_vnr(p->pid_ref), p->thread_id);
    KT_EXPECT_EQ(t, (unsigned long)p->kernel_stack % THREAD_SIZE, 0ul);
    KT_EXPECT_EQ(t, p->kernel_stack[0], STACK_END_MAGIC);
    KT_EXPECT_EQ(t, refcount_read(&p->ref_count), 1u);
    KT_EXPECT_EQ(t, refcount_read(&p->visible_refs), 2u);
    KT_EXPECT_EQ(t, refcount_read(&p->stack_refs), 1u);
    KT_EXPECT_EQ(t, p->flags & (PF_FORKNOEXEC | PF_IDLE | PF_KTHREAD), PF_FORKNOEXEC | PF_KTHREAD);
    KT_EXPECT_EQ(t, p->state, (long)TASK_NEW);
    KT_EXPECT_TRUE(t, list_empty(&p->child_list));
    KT_EXPECT_EQ(t, p->private_pending.signal, 0ull);

    start_and_reap(p);
    expect_counts(t, snapshot(), before);
  }
}

// Flag combinations the checks refuse with -EINVAL, and nothing is left behind.
void t_bad_flags(struct ktest *t) {
  static const u64 bad[] = {
      CLONE_NEW_MNT_NS | CLONE_SHARE_FS,
      CLONE_NEW_USER_NS | CLONE_SHARE_FS,
      CLONE_SAME_GROUP | CLONE_SHARE_VM,
      CLONE_SHARE_SIGHAND,
      THREAD | CLONE_NEW_PID_NS,
      THREAD | CLONE_NEW_USER_NS,
      CLONE_RETURN_PIDFD | CLONE_DETACHED_OLD,
      CLONE_RETURN_PIDFD | THREAD,
  };
  counts before = settled_snapshot();
  unsigned long forks = fork_total;
  for (u64 f : bad) {
    struct clone_request req = kthread_request(f, exit_now, nullptr);
    KT_EXPECT_EQ(t, clone_new_task(&req), (long)-EINVAL);
  }
  // The pidfd and the parent's id may not go to the same place.
  ktest_user_window uw(t, user_base);
  if (!uw) return;
  u32 &slot = uw.obj<u32>(0);
  struct clone_request req = kthread_request(CLONE_RETURN_PIDFD | CLONE_PARENT_SET_TID, exit_now, nullptr);
  req.pidfd = req.parent_tid = uw.user_addr(&slot);
  KT_EXPECT_EQ(t, clone_new_task(&req), (long)-EINVAL);
  // The first process of a namespace may not make siblings.
  if (current_task->signal_group_ref->flags & GROUP_UNKILLABLE) {
    req = kthread_request(CLONE_SAME_PARENT, exit_now, nullptr);
    KT_EXPECT_EQ(t, clone_new_task(&req), (long)-EINVAL);
  }
  KT_EXPECT_EQ(t, fork_total, forks);
  expect_counts(t, snapshot(), before);
}

// Any creation while task_total equals task_limit fails, even with every capability.
void t_task_limit(struct ktest *t) {
  counts before = settled_snapshot();
  int saved = task_limit;
  task_limit = task_total;
  KT_EXPECT_TRUE(t, capable(CAP_SYS_ADMIN));
  struct task_struct *p = build(0);
  task_limit = saved;
  KT_EXPECT_EQ(t, PTR_ERR(p), (long)-EAGAIN);
  if (!IS_ERR(p)) start_and_reap(p);
  expect_counts(t, snapshot(), before);
}

// A signal pending for the caller makes the creation restart (-513).
void t_pending_signal_restarts(struct ktest *t) {
  struct task_struct *cur = current_task;
  u64 saved = cur->private_pending.signal;
  cur->private_pending.signal |= 1ULL << (10 - 1);
  set_task_thread_flag(cur, TIF_SIGPENDING);
  struct task_struct *p = build(0);
  cur->private_pending.signal = saved;
  clear_task_thread_flag(cur, TIF_SIGPENDING);
  KT_EXPECT_EQ(t, PTR_ERR(p), (long)-ERESTARTNOINTR);
  if (!IS_ERR(p)) start_and_reap(p);
  KT_EXPECT_TRUE(t, list_empty(&cur->signal_group_ref->forking_list));
}

// SAME_PARENT from a thread: the new process is a sibling of the thread's
// process and takes the exit signal of its leader, not the request's.
struct same_parent_result {
  struct ktest *t;
  struct task_struct *leader;
  bool done;
};

int same_parent_from_thread(void *arg) {
  auto *r = (same_parent_result *)arg;
  struct task_struct *p = build(CLONE_SAME_PARENT, exit_now, nullptr, 5);
  if (IS_ERR(p)) {
    KT_FAIL(r->t, "SAME_PARENT from a thread failed with %ld", PTR_ERR(p));
  } else {
    KT_EXPECT_EQ(r->t, p->exit_notify_signal, r->leader->exit_notify_signal);
    KT_EXPECT_EQ(r->t, p->natural_parent, r->leader->natural_parent);
    KT_EXPECT_EQ(r->t, p->process_leader, p);
    start_and_reap(p);
  }
  r->done = true;
  return 0;
}

int process_with_thread(void *arg) {
  auto *r = (same_parent_result *)arg;
  r->leader = current_task;
  long nr = run_child(THREAD, same_parent_from_thread, r);
  if (nr <= 0) KT_FAIL(r->t, "thread creation failed with %ld", nr);
  return 0;
}

void t_same_parent_from_thread(struct ktest *t) {
  counts before = settled_snapshot();
  same_parent_result r = {t, nullptr, false};
  long nr = run_child(0, process_with_thread, &r, SIGCHLD);
  KT_EXPECT_GT(t, nr, 0L);
  KT_EXPECT_TRUE(t, r.done);
  reap_exited_children();  // the sibling is this task's child
  expect_counts(t, snapshot(), before);
}

// A thread-like process (SHARE_VM alone) gets its alternate stack disabled;
// with VFORK_WAIT as well it keeps the caller's.
void t_altstack_reset(struct ktest *t) {
  struct task_struct *cur = current_task;
  unsigned long base = cur->altstack_base;
  size_t size = cur->altstack_size;
  unsigned int flags = cur->altstack_flags;
  cur->altstack_base = 0x10000;
  cur->altstack_size = 0x4000;
  cur->altstack_flags = 0;
  struct task_struct *a = build(CLONE_SHARE_VM);
  struct task_struct *b = build(CLONE_SHARE_VM | CLONE_VFORK_WAIT);
  struct task_struct *c = build(0);
  cur->altstack_base = base;
  cur->altstack_size = size;
  cur->altstack_flags = flags;
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
  KT_EXPECT_EQ(t, a->altstack_base, 0ul);
  KT_EXPECT_EQ(t, a->altstack_size, (size_t)0);
  KT_EXPECT_EQ(t, a->altstack_flags, 2u);
  KT_EXPECT_EQ(t, b->altstack_base, 0x10000ul);
  KT_EXPECT_EQ(t, b->altstack_size, (size_t)0x4000);
  KT_EXPECT_EQ(t, b->altstack_flags, 0u);
  KT_EXPECT_EQ(t, c->altstack_base, 0x10000ul);
  start_and_reap(a);
  start_and_reap(b);
  start_and_reap(c);
}

// vfork: the caller returns only once the child has released its address
// space (here: exited); a caller killed meanwhile returns, and the child
// goes on unaffected.  The caller that is killed is a process of its own
// (the first process ignores SIGKILL).  After the kill the child waits
// for the caller to be back, ten seconds of ticks at most: a few turns of
// its own would not do, the fair class may keep it on the processor for
// several milliseconds of them while the woken caller waits its turn.
struct vfork_state {
  struct task_struct *parent;
  int steps;
  bool kill_parent;
  bool child_finished;
  long child_nr;
  bool parent_back;
  bool parent_back_before_child_end;
};
vfork_state vstate;

int vfork_child(void *) {
  for (int i = 0; i < 5; i++) {
    vstate.steps++;
    if (vstate.kill_parent && i == 1) {
      send_sig(SIGKILL, vstate.parent, 1);
      run_until([] { return READ_ONCE(vstate.parent_back); });
    }
    schedule();
  }
  WRITE_ONCE(vstate.child_finished, true);
  do_exit(0);
}

int vfork_caller(void *) {
  vstate.parent = current_task;
  struct clone_request req = kthread_request(CLONE_VFORK_WAIT, vfork_child, nullptr, SIGCHLD);
  vstate.child_nr = clone_new_task(&req);
  vstate.parent_back_before_child_end = !READ_ONCE(vstate.child_finished);
  WRITE_ONCE(vstate.parent_back, true);
  return 0;
}

void t_vfork_waits(struct ktest *t) {
  vstate = {nullptr, 0, false, false, 0, false, false};
  KT_EXPECT_GT(t, run_child(0, vfork_caller, nullptr, SIGCHLD), 0L);
  KT_EXPECT_TRUE(t, vstate.child_finished);
  KT_EXPECT_EQ(t, vstate.steps, 5);
  KT_EXPECT_FALSE(t, vstate.parent_back_before_child_end);
  reap_exited_children();

  // Killed while waiting: back early, the child finishes on its own (and
  // comes to this task, the namespace's reaper, when its parent is gone).
  vstate = {nullptr, 0, true, false, 0, false, false};
  KT_EXPECT_GT(t, run_child(0, vfork_caller, nullptr, SIGCHLD), 0L);
  KT_EXPECT_GT(t, vstate.child_nr, 0L);
  KT_EXPECT_TRUE(t, vstate.parent_back_before_child_end);
  struct task_struct *child = task_lookup_in_own_ns_get((int)vstate.child_nr);
  KT_ASSERT_TRUE(t, child != nullptr);
  KT_EXPECT_EQ(t, child->vfork_completion, (struct completion *)nullptr);
  wait_dead(child);
  task_ref_put(child);
  KT_EXPECT_TRUE(t, vstate.child_finished);
}

// spawn_kernel_task: the low byte is the exit signal, the rest are flags
// with SHARE_VM and NO_TRACE added; the child runs fn(arg).
struct spawn_state {
  struct task_struct *self;
  void *arg;
};
spawn_state sstate;

int spawned(void *arg) {
  sstate.self = current_task;
  sstate.arg = arg;
  return 0;  // returning ends a kernel thread that executed no program
}

void t_spawn_kernel_task(struct ktest *t) {
  struct task_struct *cur = current_task;
  counts before = settled_snapshot();
  sstate = {nullptr, nullptr};
  static int token;
  long nr = spawn_kernel_task(spawned, &token, CLONE_SHARE_FS | 5);
  KT_ASSERT_GE(t, nr, 1L);
  struct task_struct *p = task_lookup_in_own_ns_get((int)nr);
  KT_ASSERT_TRUE(t, p != nullptr);
  KT_EXPECT_EQ(t, p->exit_notify_signal, 5);
  KT_EXPECT_EQ(t, p->fs, cur->fs);
  KT_EXPECT_NE(t, p->files, cur->files);
  KT_EXPECT_TRUE(t, p->flags & PF_KTHREAD);
  KT_EXPECT_EQ(t, p->state, (long)TASK_RUNNING);
  wait_dead(p);
  KT_EXPECT_EQ(t, sstate.self, p);
  KT_EXPECT_EQ(t, sstate.arg, (void *)&token);
  task_ref_put(p);
  expect_counts(t, snapshot(), before);
}

// Numbers are handed out in order from the cursor, and a lookup finds a
// task by its number only while the task uses it.
void t_pid_numbers(struct ktest *t) {
  struct task_struct *a = build(0), *b = build(0);
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  KT_EXPECT_EQ(t, b->thread_id, a->thread_id + 1);
  int nr = a->thread_id;
  struct pid *pid = get_pid(a->pid_ref);
  KT_EXPECT_EQ(t, pidfd_poll_mask(pid), 0u);
  char buf[64];
  char want[64];
  snprintf(want, sizeof(want), "Pid:\t%d\nNSpid:\t%d\n", nr, nr);
  pidfd_fdinfo_format(pid, &init_pid_ns, buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, want);
  start_and_reap(a);
  start_and_reap(b);
  // Gone: not found, the pidfd reads as readable and the ids as -1.
  KT_EXPECT_EQ(t, task_lookup_in_own_ns(nr), (struct task_struct *)nullptr);
  KT_EXPECT_EQ(t, pidfd_poll_mask(pid), PIDFD_POLL_READABLE);
  pidfd_fdinfo_format(pid, &init_pid_ns, buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "Pid:\t-1\nNSpid:\t-1\n");
  put_pid(pid);
}

// clone3's argument record: sizes, trailing bytes, ids and signals.
void t_clone3_args(struct ktest *t) {
  ktest_user_window uw(t, user_base);
  if (!uw) return;
  u8 (&raw)[128] = uw.obj<u8[128]>(0);
  struct clone3_args *a = (struct clone3_args *)raw;
  struct clone3_kernel_args k;
  struct arg_case {
    const char *name;
    size_t size;
    u64 set_tid, set_tid_size, exit_signal, flags, cgroup;
    int trailing_byte;  // offset of a non-zero byte past 88, or 0
    int want;
  };
  int (&ids)[2] = uw.obj<int[2]>(128);
  ids[0] = 7;
  ids[1] = 9;
  const u64 ids_addr = (unsigned long)uw.user_addr(ids);
  const arg_case cases[] = {
      {"size 63", 63, 0, 0, 0, 0, 0, 0, -EINVAL},
      {"size 64", 64, 0, 0, 0, 0, 0, 0, 0},
      {"size 4097", 4097, 0, 0, 0, 0, 0, 0, -E2BIG},
      {"size 96, byte 90 set", 96, 0, 0, 0, 0, 0, 90, -E2BIG},
      {"size 96, zeroes", 96, 0, 0, 0, 0, 0, 0, 0},
      {"33 ids", 88, ids_addr, 33, 0, 0, 0, 0, -EINVAL},
      {"ids without a count", 88, ids_addr, 0, 0, 0, 0, 0, -EINVAL},
      {"a count without ids", 88, 0, 1, 0, 0, 0, 0, -EINVAL},
      {"two ids", 88, ids_addr, 2, 0, 0, 0, 0, 0},
      {"exit signal 64", 88, 0, 0, 64, 0, 0, 0, 0},
      {"exit signal 65", 88, 0, 0, 65, 0, 0, 0, -EINVAL},
      {"exit signal 0x111", 88, 0, 0, 0x111, 0, 0, 0, -EINVAL},
      {"cgroup above INT_MAX", 88, 0, 0, 0, CLONE_START_IN_CGROUP, 0x80000000u, 0, -EINVAL},
      {"cgroup with size 80", 80, 0, 0, 0, CLONE_START_IN_CGROUP, 3, 0, -EINVAL},
      {"cgroup 3", 88, 0, 0, 0, CLONE_START_IN_CGROUP, 3, 0, 0},
  };
  for (const auto &c : cases) {
    memset(raw, 0, sizeof(raw));
    a->set_tid = c.set_tid;
    a->set_tid_size = c.set_tid_size;
    a->exit_signal = c.exit_signal;
    a->flags = c.flags;
    a->cgroup = c.cgroup;
    a->stack = 0x1000;
    if (c.trailing_byte) raw[c.trailing_byte] = 1;
    // A record larger than the buffer only needs its size checked.
    int got = clone3_args_fetch(&k, uw.user_addr(a), c.size);
    if (got != c.want) KT_FAIL(t, "%s: %d, expected %d", c.name, got, c.want);
    if (!got && c.set_tid_size == 2) {
      KT_EXPECT_EQ(t, k.req.set_tid, &k.set_tid_array[0]);
      KT_EXPECT_EQ(t, k.set_tid_array[0], 7);
      KT_EXPECT_EQ(t, k.set_tid_array[1], 9);
    }
    if (!got) KT_EXPECT_EQ(t, k.req.stack, 0x1000ul);
  }
  // A record that cannot be read.
  KT_EXPECT_EQ(t, clone3_args_fetch(&k, (const struct clone3_args *)0xbfffffc0, 88), -EFAULT);
}

// clone3's request checks: flags, signals and the stack range.
void t_clone3_request(struct ktest *t) {
  struct req_case {
    const char *name;
    u64 flags;
    int exit_signal;
    unsigned long stack, size;
    int want;
    unsigned long stack_after;
  };
  static const req_case cases[] = {
      {"plain", 0, 17, 0, 0, 0, 0},
      {"bit 34", 1ULL << 34, 0, 0, 0, -EINVAL, 0},
      {"low byte", 17, 0, 0, 0, -EINVAL, 0},
      {"detached", CLONE_DETACHED_OLD, 0, 0, 0, -EINVAL, 0},
      {"clear handlers", CLONE_CLEAR_HANDLERS, 0, 0, 0, 0, 0},
      {"clear handlers + sighand", CLONE_CLEAR_HANDLERS | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM, 0, 0, 0, -EINVAL, 0},
      {"thread with a signal", THREAD, 17, 0, 0, -EINVAL, 0},
      {"same parent with a signal", CLONE_SAME_PARENT, 17, 0, 0, -EINVAL, 0},
      {"thread", THREAD, 0, 0, 0, 0, 0},
      {"stack 0, size 4096", 0, 0, 0, 4096, -EINVAL, 0},
      {"stack without size", 0, 0, 0x1000, 0, -EINVAL, 0},
      {"stack above user space", 0, 0, 0xbffff000, 0x2000, -EINVAL, 0},
      {"stack wrapping", 0, 0, 0xfffff000, 0x2000, -EINVAL, 0},
      {"stack up to the top", 0, 0, 0xbfffe000, 0x2000, 0, 0xc0000000},
      {"stack", 0, 0, 0x10000, 0x1000, 0, 0x11000},
  };
  for (const auto &c : cases) {
    struct clone_request req = {};
    req.flags = c.flags;
    req.exit_notify_signal = c.exit_signal;
    req.stack = c.stack;
    req.stack_size = c.size;
    int got = clone3_request_check(&req);
    if (got != c.want) KT_FAIL(t, "%s: %d, expected %d", c.name, got, c.want);
    if (!got) KT_EXPECT_EQ(t, req.stack, c.stack_after);
  }
}

// threads-max accepts 1..0x3fffffff and changes nothing otherwise; the
// start-up sizing follows the RAM.
void t_task_limit_setting(struct ktest *t) {
  int saved = task_limit;
  struct rlimit nproc = init_signal_group.rlimits[RLIMIT_NPROC];
  struct rlimit sigpending = init_signal_group.rlimits[RLIMIT_SIGPENDING];
  static const int bad[] = {0, -1, 0x40000000};
  for (int v : bad) {
    int value = v;
    KT_EXPECT_EQ(t, threads_max_sysctl(true, &value), -EINVAL);
    KT_EXPECT_EQ(t, task_limit, saved);
  }
  int value = 12345;
  KT_EXPECT_EQ(t, threads_max_sysctl(true, &value), 0);
  value = 0;
  KT_EXPECT_EQ(t, threads_max_sysctl(false, &value), 0);
  KT_EXPECT_EQ(t, value, 12345);

  struct size_case {
    u64 pages;
    int limit;
  };
  static const size_case sizes[] = {
      {0, 20}, {100, 20}, {32768, 2048}, {262144, 16384}, {1ULL << 40, 0x3fffffff}, {1ULL << 62, 0x3fffffff},
  };
  for (const auto &s : sizes) {
    fork_limits_init(s.pages);
    KT_EXPECT_EQ(t, task_limit, s.limit);
    KT_EXPECT_EQ(t, init_signal_group.rlimits[RLIMIT_NPROC].rlim_cur, (unsigned long)s.limit / 2);
    KT_EXPECT_EQ(t, init_signal_group.rlimits[RLIMIT_SIGPENDING].rlim_max, (unsigned long)s.limit / 2);
  }
  task_limit = saved;
  init_signal_group.rlimits[RLIMIT_NPROC] = nproc;
  init_signal_group.rlimits[RLIMIT_SIGPENDING] = sigpending;
}

const struct ktest_case fork_cases[] = {
    KTEST_CASE(t_share_or_copy),
    KTEST_CASE(t_bad_flags),
    KTEST_CASE(t_task_limit),
    KTEST_CASE(t_pending_signal_restarts),
    KTEST_CASE(t_same_parent_from_thread),
    KTEST_CASE(t_altstack_reset),
    KTEST_CASE(t_vfork_waits),
    KTEST_CASE(t_spawn_kernel_task),
    KTEST_CASE(t_pid_numbers),
    KTEST_CASE(t_clone3_args),
    KTEST_CASE(t_clone3_request),
    KTEST_CASE(t_task_limit_setting),
};
} // namespace

KTEST_SUITE(fork, fork_cases);
