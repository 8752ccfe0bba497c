// Tests of the control-group core on groups made below the default root:
// shared state sets and their release, populated counts, the thread-mode
// rules, controller masks applied to a subtree (dependencies and refused
// states included), walks past a released position, CPU-time folding, the
// freezer's group states and new control-group namespaces.
#include "nolvo/cputime.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernfs.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/task_work.h"
#include "nolvo/signal.h"
#include "../cgroup_internal.h"
#include "cgroup_fixture.h"
#include "../../credentials/tests/cred_test_util.h"
#include "../../tasks/tests/task_test_util.h"

namespace {

using cgroup_fixture::make_group;
using cgroup_fixture::remove_group;

// A stand-in task that only carries the fields the set lists use.
struct fake_task {
  struct task_struct *task;
  explicit fake_task() {
    task = (struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);
    if (task) INIT_LIST_HEAD(&task->cgroup_link);
  }
  ~fake_task() { kfree(task); }
  void move(struct cgroup_state_set *from, struct cgroup_state_set *to) {
    unsigned long flags;
    spin_lock_irqsave(&state_set_lock, flags);
    state_set_move_task(task, from, to, false);
    spin_unlock_irqrestore(&state_set_lock, flags);
  }
};

struct cgroup_state_set *own_set() { return task_state_set(current_task); }

void t_state_sets_shared_and_released(struct ktest *t) {
  struct cgroup *a = make_group(t, nullptr, "kt_share");
  KT_ASSERT_TRUE(t, a);
  int count = state_set_count;
  struct cgroup_state_set *s1 = state_set_find(own_set(), a);
  struct cgroup_state_set *s2 = state_set_find(own_set(), a);
  KT_ASSERT_TRUE(t, s1 && s2);
  KT_EXPECT_EQ(t, s1, s2);
  KT_EXPECT_EQ(t, state_set_count, count + 1);
  KT_EXPECT_EQ(t, s1->v2_group, a);
  KT_EXPECT_EQ(t, refcount_read(&s1->refs), 2u);
  // Back to the root: the caller's own set is found again, not a new one.
  struct cgroup_state_set *back = state_set_find(s1, &cgrp_dfl_root.root_group);
  KT_EXPECT_EQ(t, back, own_set());
  state_set_put(back);
  state_set_put(s2);
  KT_EXPECT_EQ(t, state_set_count, count + 1);
  // The last reference unhashes the set at once.
  state_set_put(s1);
  KT_EXPECT_EQ(t, state_set_count, count);
  KT_EXPECT_EQ(t, remove_group(a), 0);
}

void t_populated_propagation(struct ktest *t) {
  struct cgroup *a = make_group(t, nullptr, "kt_pop");
  KT_ASSERT_TRUE(t, a);
  struct cgroup *b = make_group(t, a, "b");
  KT_ASSERT_TRUE(t, b);
  struct cgroup_state_set *sb = state_set_find(own_set(), b);
  KT_ASSERT_TRUE(t, sb);
  fake_task x, y;
  KT_ASSERT_TRUE(t, x.task && y.task);
  x.move(nullptr, sb);
  KT_EXPECT_EQ(t, b->populated_sets, 1);
  KT_EXPECT_EQ(t, a->populated_sets, 0);
  KT_EXPECT_EQ(t, a->populated_domain_children, 1);
  KT_EXPECT_TRUE(t, cgroup_is_populated(a));
  // A second task changes nothing above: the walk stops where nothing changed.
  y.move(nullptr, sb);
  KT_EXPECT_EQ(t, b->populated_sets, 1);
  KT_EXPECT_EQ(t, a->populated_domain_children, 1);
  KT_EXPECT_EQ(t, remove_group(b), -EBUSY);
  KT_EXPECT_EQ(t, remove_group(a), -EBUSY);
  x.move(sb, nullptr);
  KT_EXPECT_TRUE(t, cgroup_is_populated(b));
  y.move(sb, nullptr);
  KT_EXPECT_FALSE(t, cgroup_is_populated(b));
  KT_EXPECT_FALSE(t, cgroup_is_populated(a));
  state_set_put(sb);
  KT_EXPECT_EQ(t, remove_group(a), -EBUSY);  // an online child
  KT_EXPECT_EQ(t, remove_group(b), 0);
  KT_EXPECT_EQ(t, remove_group(a), 0);
}

// What "cgroup.type" reads for a group.
const char *type_of(struct cgroup *cgrp) {
  if (cgroup_is_threaded(cgrp)) return "threaded";
  if (!cgroup_is_valid_domain(cgrp)) return "domain invalid";
  if (cgroup_is_thread_root(cgrp)) return "domain threaded";
  return "domain";
}

void t_thread_mode(struct ktest *t) {
  struct cgroup *p = make_group(t, nullptr, "kt_thr");
  KT_ASSERT_TRUE(t, p);
  struct cgroup *c1 = make_group(t, p, "c1");
  struct cgroup *c2 = make_group(t, p, "c2");
  KT_ASSERT_TRUE(t, c1 && c2);
  KT_EXPECT_STREQ(t, type_of(c1), "domain");
  // A populated domain child keeps the parent from becoming a thread root.
  struct cgroup_state_set *s2 = state_set_find(own_set(), c2);
  KT_ASSERT_TRUE(t, s2);
  fake_task x;
  KT_ASSERT_TRUE(t, x.task);
  x.move(nullptr, s2);
  KT_EXPECT_FALSE(t, cgroup_can_be_thread_root(p));
  x.move(s2, nullptr);
  state_set_put(s2);
  KT_EXPECT_TRUE(t, cgroup_can_be_thread_root(p));
  // c1 threaded: p becomes a thread root and c2 an invalid domain.
  mutex_lock(&cgroup_tree_lock);
  cgroup_control_save(c1);
  c1->domain = p;
  int ret = cgroup_control_apply(c1);
  if (!ret) p->threaded_children++;
  cgroup_control_finish(c1, ret);
  mutex_unlock(&cgroup_tree_lock);
  KT_EXPECT_EQ(t, ret, 0);
  KT_EXPECT_STREQ(t, type_of(c1), "threaded");
  KT_EXPECT_STREQ(t, type_of(p), "domain threaded");
  KT_EXPECT_STREQ(t, type_of(c2), "domain invalid");
  // A threaded group's sets point at the domain's set.
  struct cgroup_state_set *s1 = state_set_find(own_set(), c1);
  KT_ASSERT_TRUE(t, s1);
  KT_EXPECT_EQ(t, s1->domain_set->v2_group, p);
  state_set_put(s1);
  KT_EXPECT_EQ(t, remove_group(c1), 0);
  KT_EXPECT_EQ(t, p->threaded_children, 0);
  KT_EXPECT_EQ(t, remove_group(c2), 0);
  KT_EXPECT_EQ(t, remove_group(p), 0);
}

// Writes `mask` as the group's enabled controllers, as "cgroup.subtree_control" does.
int set_subtree_control(struct cgroup *cgrp, u16 mask) {
  mutex_lock(&cgroup_tree_lock);
  cgroup_control_save(cgrp);
  cgrp->child_control = mask;
  int ret = cgroup_control_apply(cgrp);
  cgroup_control_finish(cgrp, ret);
  mutex_unlock(&cgroup_tree_lock);
  return ret;
}

void t_subtree_mask(struct ktest *t) {
  struct cgroup *p = make_group(t, nullptr, "kt_mask");
  KT_ASSERT_TRUE(t, p);
  struct cgroup *c = make_group(t, p, "c");
  struct cgroup *d = make_group(t, p, "d");
  KT_ASSERT_TRUE(t, c && d);
  KT_EXPECT_TRUE(t, c->states[pids_cgrp_id] == nullptr);
  struct cgroup *root = &cgrp_dfl_root.root_group;
  u16 root_saved = root->child_control;
  KT_ASSERT_EQ(t, set_subtree_control(root, root_saved | (1u << pids_cgrp_id)), 0);
  KT_EXPECT_TRUE(t, p->states[pids_cgrp_id] != nullptr);
  int ret = set_subtree_control(p, 1u << pids_cgrp_id);
  KT_ASSERT_EQ(t, ret, 0);
  KT_EXPECT_EQ(t, p->child_effective, 1u << pids_cgrp_id);
  struct cgroup_css *cs = c->states[pids_cgrp_id], *ds = d->states[pids_cgrp_id];
  KT_ASSERT_TRUE(t, cs && ds);
  KT_EXPECT_TRUE(t, css_is_online(cs));
  KT_EXPECT_GE(t, cs->id, 2);
  KT_EXPECT_NE(t, cs->id, ds->id);
  KT_EXPECT_EQ(t, initial_state_set.states[pids_cgrp_id]->id, 1);
  KT_EXPECT_EQ(t, cs->parent, p->states[pids_cgrp_id]);
  struct kernfs_node *kn = kernfs_find_and_get(c->dir_node, "pids.max");
  KT_EXPECT_TRUE(t, kn != nullptr);
  if (kn) kernfs_put(kn);
  // Taking it away kills the states and removes their files.
  KT_EXPECT_EQ(t, set_subtree_control(p, 0), 0);
  KT_EXPECT_TRUE(t, cs->flags & CSS_DYING);
  kn = kernfs_find_and_get(c->dir_node, "pids.max");
  KT_EXPECT_TRUE(t, kn == nullptr);
  if (kn) kernfs_put(kn);
  // Enabling a controller not offered to the group leaves it out.
  mutex_lock(&cgroup_tree_lock);
  cgroup_control_save(c);
  c->child_control = 1u << pids_cgrp_id;
  cgroup_control_propagate(c);
  KT_EXPECT_EQ(t, c->child_control, 0u);
  mutex_unlock(&cgroup_tree_lock);
  KT_EXPECT_EQ(t, remove_group(c), 0);
  KT_EXPECT_EQ(t, remove_group(d), 0);
  KT_EXPECT_EQ(t, remove_group(p), 0);
  KT_EXPECT_EQ(t, set_subtree_control(root, root_saved), 0);
}

// A controller file that cannot be made (a child group already has its
// name) fails the change with that error, and nothing is left enabled.
void t_file_clash_error(struct ktest *t) {
  struct cgroup *root = &cgrp_dfl_root.root_group;
  u16 root_saved = root->child_control;
  KT_ASSERT_TRUE(t, !(root_saved & (1u << pids_cgrp_id)));
  struct cgroup *p = make_group(t, nullptr, "kt_clash");
  KT_ASSERT_TRUE(t, p);
  struct cgroup *c = make_group(t, p, "pids.max");
  KT_ASSERT_TRUE(t, c);
  KT_EXPECT_EQ(t, set_subtree_control(root, root_saved | (1u << pids_cgrp_id)), -EEXIST);
  KT_EXPECT_EQ(t, root->child_control, root_saved);
  KT_EXPECT_TRUE(t, p->states[pids_cgrp_id] == nullptr || css_is_dying(p->states[pids_cgrp_id]));
  KT_EXPECT_EQ(t, remove_group(c), 0);
  KT_EXPECT_EQ(t, remove_group(p), 0);
}

// A walk of threads shows a thread that has begun exiting until the exit
// hook takes it out, and nothing from the exited list.
void t_walk_exiting_threads(struct ktest *t) {
  struct cgroup *a = make_group(t, nullptr, "kt_walk");
  KT_ASSERT_TRUE(t, a);
  struct cgroup_state_set *s = state_set_find(own_set(), a);
  KT_ASSERT_TRUE(t, s);
  fake_task x, y;
  KT_ASSERT_TRUE(t, x.task && y.task);
  refcount_set(&x.task->ref_count, 1);
  refcount_set(&y.task->ref_count, 1);
  x.move(nullptr, s);
  y.move(nullptr, s);
  x.task->flags |= PF_EXITING;
  y.task->flags |= PF_EXITING;
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  state_set_move_task(y.task, s, nullptr, false);
  list_add_tail(&y.task->cgroup_link, &s->exited_tasks);
  spin_unlock_irqrestore(&state_set_lock, flags);
  struct css_task_walk it;
  css_task_walk_start(&a->own_state, 0, &it);
  int seen_x = 0, seen_y = 0;
  struct task_struct *tsk;
  while ((tsk = css_task_walk_next(&it))) {
    if (tsk == x.task) seen_x++;
    if (tsk == y.task) seen_y++;
  }
  css_task_walk_end(&it);
  KT_EXPECT_EQ(t, seen_x, 1);
  KT_EXPECT_EQ(t, seen_y, 0);
  spin_lock_irqsave(&state_set_lock, flags);
  list_del_init(&y.task->cgroup_link);
  spin_unlock_irqrestore(&state_set_lock, flags);
  x.task->flags &= ~PF_EXITING;
  x.move(s, nullptr);
  state_set_put(s);
  KT_EXPECT_EQ(t, remove_group(a), 0);
}

void t_cputime_folds_three_levels(struct ktest *t) {
  struct cgroup *r1 = make_group(t, nullptr, "kt_stat");
  KT_ASSERT_TRUE(t, r1);
  struct cgroup *r2 = make_group(t, r1, "r2");
  KT_ASSERT_TRUE(t, r2);
  struct cgroup *r3 = make_group(t, r2, "r3");
  KT_ASSERT_TRUE(t, r3);
  cgroup_group_account_cputime(r3, 3000);
  cgroup_group_account_cputime_field(r3, CPUTIME_SYSTEM, 1000);
  cgroup_group_account_cputime_field(r2, CPUTIME_NICE, 2000);
  // Idle and steal are no group's user or system time.
  cgroup_group_account_cputime_field(r3, CPUTIME_IDLE, 5000);
  cgroup_group_account_cputime_field(r3, CPUTIME_STEAL, 5000);
  cgroup_stats_flush(r1);
  KT_EXPECT_EQ(t, r3->stats.run_time, 3000u);
  KT_EXPECT_EQ(t, r3->stats.system_time, 1000u);
  KT_EXPECT_EQ(t, r2->stats.run_time, 3000u);
  KT_EXPECT_EQ(t, r2->stats.user_time, 2000u);
  KT_EXPECT_EQ(t, r1->stats.run_time, 3000u);
  KT_EXPECT_EQ(t, r1->stats.user_time, 2000u);
  KT_EXPECT_EQ(t, r1->stats.system_time, 1000u);
  // A second fold adds nothing; a later charge only what is new.
  cgroup_stats_flush(r1);
  KT_EXPECT_EQ(t, r1->stats.run_time, 3000u);
  cgroup_group_account_cputime(r3, 500);
  cgroup_stats_flush(r2);
  KT_EXPECT_EQ(t, r2->stats.run_time, 3500u);
  cgroup_stats_flush(r1);
  KT_EXPECT_EQ(t, r1->stats.run_time, 3500u);
  // A group removed with unfolded changes is folded first.
  cgroup_group_account_cputime(r3, 100);
  KT_EXPECT_EQ(t, remove_group(r3), 0);
  KT_EXPECT_EQ(t, remove_group(r2), 0);
  KT_EXPECT_EQ(t, remove_group(r1), 0);
}

void t_freezer_group_states(struct ktest *t) {
  struct cgroup *p = make_group(t, nullptr, "kt_frz");
  KT_ASSERT_TRUE(t, p);
  struct cgroup *c = make_group(t, p, "c");
  KT_ASSERT_TRUE(t, c);
  mutex_lock(&cgroup_tree_lock);
  // Empty groups are frozen at once.
  cgroup_freeze_set(c, true);
  KT_EXPECT_TRUE(t, c->flags & CGRP_FROZEN);
  KT_EXPECT_FALSE(t, p->flags & CGRP_FROZEN);
  cgroup_freeze_set(p, true);
  KT_EXPECT_TRUE(t, p->flags & CGRP_FROZEN);
  KT_EXPECT_EQ(t, c->freeze_state.freeze_effective, 2);
  // Thawing the parent leaves the child frozen by its own request.
  cgroup_freeze_set(p, false);
  KT_EXPECT_FALSE(t, p->flags & CGRP_FROZEN);
  KT_EXPECT_TRUE(t, c->flags & CGRP_FROZEN);
  cgroup_freeze_set(c, false);
  KT_EXPECT_FALSE(t, c->flags & (CGRP_FROZEN | CGRP_FREEZE));
  mutex_unlock(&cgroup_tree_lock);
  // A new group below a frozen one starts frozen.
  mutex_lock(&cgroup_tree_lock);
  cgroup_freeze_set(p, true);
  mutex_unlock(&cgroup_tree_lock);
  struct cgroup *n = make_group(t, p, "n");
  KT_ASSERT_TRUE(t, n);
  KT_EXPECT_TRUE(t, (n->flags & (CGRP_FREEZE | CGRP_FROZEN)) == (CGRP_FREEZE | CGRP_FROZEN));
  KT_EXPECT_EQ(t, p->freeze_state.frozen_descendants, 2);
  mutex_lock(&cgroup_tree_lock);
  cgroup_freeze_set(p, false);
  mutex_unlock(&cgroup_tree_lock);
  KT_EXPECT_EQ(t, remove_group(n), 0);
  KT_EXPECT_EQ(t, remove_group(c), 0);
  KT_EXPECT_EQ(t, remove_group(p), 0);
}

// Task work queued like a signal to a task asleep in the freeze trap runs
// in the task, which then goes back to sleep frozen (it does not go round
// the trap without running it).
int trap_work_runs;
struct task_struct *trap_work_ran_in;
void trap_work(struct task_work_item *) {
  trap_work_runs++;
  trap_work_ran_in = current_task;
}

void t_freezer_trap_runs_task_work(struct ktest *t) {
  static struct task_work_item w;
  static struct task_test::user_loop l;
  w = {nullptr, trap_work};
  l = {};
  trap_work_runs = 0;
  trap_work_ran_in = nullptr;
  struct cgroup *g = make_group(t, nullptr, "kt_frz_work");
  KT_ASSERT_TRUE(t, g);
  struct task_struct *p = task_test::start(task_test::user_loop_body, &l, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_TRUE(t, task_test::wait_asleep(p, TASK_INTERRUPTIBLE));
  mutex_lock(&cgroup_tree_lock);
  KT_EXPECT_EQ(t, cgroup_task_attach(g, p, false), 0);
  cgroup_freeze_set(g, true);
  mutex_unlock(&cgroup_tree_lock);
  KT_EXPECT_TRUE(t, task_test::run_until([g] { return (READ_ONCE(g->flags) & CGRP_FROZEN) != 0; }));
  KT_EXPECT_TRUE(t, task_test::wait_asleep(p, TASK_INTERRUPTIBLE));
  KT_EXPECT_TRUE(t, p->frozen);
  int rounds = l.rounds;

  KT_EXPECT_EQ(t, task_work_queue(p, &w, TASK_WORK_NOTIFY_SIGNAL), 0);
  KT_EXPECT_TRUE(t, task_test::run_until([] { return READ_ONCE(trap_work_runs) > 0; }));
  KT_EXPECT_TRUE(t, task_test::wait_asleep(p, TASK_INTERRUPTIBLE));
  KT_EXPECT_EQ(t, trap_work_runs, 1);
  KT_EXPECT_EQ(t, trap_work_ran_in, p);
  KT_EXPECT_FALSE(t, p->job_control & JOB_TASK_WORK);
  KT_EXPECT_TRUE(t, p->job_control & JOB_TRAP_FREEZE);
  KT_EXPECT_TRUE(t, p->frozen);
  KT_EXPECT_TRUE(t, g->flags & CGRP_FROZEN);
  KT_EXPECT_EQ(t, g->freeze_state.frozen_tasks, 1);
  KT_EXPECT_EQ(t, l.rounds, rounds);  // still in the trap, not back in the loop

  // Thawed, it leaves the trap and the frozen count.
  mutex_lock(&cgroup_tree_lock);
  cgroup_freeze_set(g, false);
  mutex_unlock(&cgroup_tree_lock);
  KT_EXPECT_TRUE(t, task_test::run_until([rounds] { return READ_ONCE(l.rounds) > rounds; }));
  KT_EXPECT_FALSE(t, p->frozen);
  KT_EXPECT_EQ(t, g->freeze_state.frozen_tasks, 0);
  mutex_lock(&cgroup_tree_lock);
  KT_EXPECT_EQ(t, cgroup_task_attach(&cgrp_dfl_root.root_group, p, false), 0);
  mutex_unlock(&cgroup_tree_lock);
  l.stop = true;
  wake_up_process(p);
  KT_EXPECT_EQ(t, task_test::reap_status(p), 0);
  task_ref_put(p);
  KT_EXPECT_EQ(t, remove_group(g), 0);
}

void t_limits(struct ktest *t) {
  struct cgroup *p = make_group(t, nullptr, "kt_lim");
  KT_ASSERT_TRUE(t, p);
  p->depth_limit = 0;
  struct kernfs_node *pkn = p->dir_node;
  kernfs_active_ref_get(pkn);
  KT_EXPECT_EQ(t, cgroup_dir_create(pkn, "x", 0755), -EAGAIN);
  p->depth_limit = CGROUP_LIMIT_MAX;
  p->descendant_limit = 1;
  KT_EXPECT_EQ(t, cgroup_dir_create(pkn, "x", 0755), 0);
  KT_EXPECT_EQ(t, cgroup_dir_create(pkn, "y", 0755), -EAGAIN);
  KT_EXPECT_EQ(t, cgroup_dir_create(pkn, "bad\nname", 0755), -EINVAL);
  kernfs_active_ref_put(pkn);
  struct kernfs_node *kn = kernfs_find_and_get(pkn, "x");
  KT_ASSERT_TRUE(t, kn);
  struct cgroup *x = cgroup_of_node(kn);
  kernfs_put(kn);
  KT_EXPECT_EQ(t, remove_group(x), 0);
  KT_EXPECT_EQ(t, p->descendant_count, 0);
  kernfs_active_ref_get(pkn);
  KT_EXPECT_EQ(t, cgroup_dir_create(pkn, "y", 0755), 0);
  kernfs_active_ref_put(pkn);
  kn = kernfs_find_and_get(pkn, "y");
  KT_ASSERT_TRUE(t, kn);
  struct cgroup *y = cgroup_of_node(kn);
  kernfs_put(kn);
  KT_EXPECT_EQ(t, remove_group(y), 0);
  KT_EXPECT_EQ(t, remove_group(p), 0);
}

// "io" needs "memory": enabling io alone has memory in the effective mask
// (and memory states below) but not in the enabled controls.
void t_dependency_enabled(struct ktest *t) {
  struct cgroup *root = &cgrp_dfl_root.root_group;
  u16 io = 1u << io_cgrp_id, mem = 1u << memory_cgrp_id;
  KT_ASSERT_EQ(t, root->child_control & (io | mem), 0u);
  KT_ASSERT_EQ(t, cgroup_control(root) & (io | mem), io | mem);
  struct cgroup *p = make_group(t, nullptr, "kt_dep");
  KT_ASSERT_TRUE(t, p);
  u16 root_saved = root->child_control;
  KT_ASSERT_EQ(t, set_subtree_control(root, root_saved | io), 0);
  KT_EXPECT_EQ(t, root->child_control & (io | mem), io);
  KT_EXPECT_EQ(t, root->child_effective & (io | mem), io | mem);
  KT_EXPECT_TRUE(t, p->states[io_cgrp_id] != nullptr);
  KT_EXPECT_TRUE(t, p->states[memory_cgrp_id] != nullptr);
  KT_EXPECT_EQ(t, cgroup_control(p) & mem, 0u);
  KT_EXPECT_EQ(t, set_subtree_control(root, root_saved), 0);
  KT_EXPECT_EQ(t, root->child_effective & (io | mem), 0u);
  KT_EXPECT_EQ(t, remove_group(p), 0);
}

// A walk whose position was released meanwhile goes on with the first
// sibling made after it.
void t_walk_after_released(struct ktest *t) {
  static struct cgroup_css parent, kids[3];
  memset(&parent, 0, sizeof(parent));
  INIT_LIST_HEAD(&parent.child_list);
  INIT_LIST_HEAD(&parent.sibling_link);
  for (int i = 0; i < 3; i++) {
    memset(&kids[i], 0, sizeof(kids[i]));
    INIT_LIST_HEAD(&kids[i].child_list);
    kids[i].parent = &parent;
    kids[i].serial = 10 + (u64)i;
    list_add_tail(&kids[i].sibling_link, &parent.child_list);
  }
  KT_EXPECT_EQ(t, css_next_descendant_pre(&parent, &parent), &kids[0]);
  // The position leaves its parent's list while the walk stands on it.
  kids[0].flags |= CSS_RELEASED;
  list_del(&kids[0].sibling_link);
  KT_EXPECT_EQ(t, css_child_after(&kids[0], &parent), &kids[1]);
  KT_EXPECT_EQ(t, css_next_descendant_pre(&kids[0], &parent), &kids[1]);
  kids[1].flags |= CSS_RELEASED;
  list_del(&kids[1].sibling_link);
  KT_EXPECT_EQ(t, css_walk_post_order_next(&kids[1], &parent), &kids[2]);
  kids[2].flags |= CSS_RELEASED;
  list_del(&kids[2].sibling_link);
  KT_EXPECT_TRUE(t, css_child_after(&kids[2], &parent) == nullptr);
  KT_EXPECT_EQ(t, css_walk_post_order_next(&kids[2], &parent), &parent);
}

// A controller that refuses to bring its new states online.
struct cgroup_css *refused_css;
int refused_id;
int refuse_online(struct cgroup_css *css) {
  refused_css = css;
  refused_id = css->id;
  return -ENOSPC;
}

// A refused state is not left behind: the change fails with the refusal,
// the controls are back as they were, the group has no state and the id
// no longer finds it; a group whose state is refused is not created.
void t_online_refusal(struct ktest *t) {
  struct cgroup *p = make_group(t, nullptr, "kt_refuse");
  KT_ASSERT_TRUE(t, p);
  struct cgroup *root = &cgrp_dfl_root.root_group;
  u16 root_saved = root->child_control;
  u16 pids = 1u << pids_cgrp_id;
  KT_ASSERT_EQ(t, root_saved & pids, 0u);
  struct cgroup_subsys *ss = &pids_cgrp_subsys;
  KT_ASSERT_TRUE(t, ss->state_online == nullptr);
  refused_css = nullptr;
  ss->state_online = refuse_online;
  KT_EXPECT_EQ(t, set_subtree_control(root, root_saved | pids), -ENOSPC);
  ss->state_online = nullptr;
  KT_EXPECT_TRUE(t, refused_css != nullptr);
  KT_EXPECT_GE(t, refused_id, 2);
  KT_EXPECT_EQ(t, root->child_control, root_saved);
  KT_EXPECT_EQ(t, root->child_effective & pids, 0u);
  KT_EXPECT_TRUE(t, p->states[pids_cgrp_id] == nullptr);
  rcu_read_lock();
  struct cgroup_css *found = css_lookup_by_id(ss, refused_id);
  rcu_read_unlock();
  KT_EXPECT_TRUE(t, found == nullptr);

  // With pids on, a new group whose pids state is refused is undone.
  KT_ASSERT_EQ(t, set_subtree_control(root, root_saved | pids), 0);
  int count = root->descendant_count;
  struct kernfs_node *rkn = root->dir_node;
  KT_EXPECT_TRUE(t, kernfs_active_ref_get(rkn) != nullptr);
  refused_css = nullptr;
  ss->state_online = refuse_online;
  KT_EXPECT_EQ(t, cgroup_dir_create(rkn, "kt_refused", 0755), -ENOSPC);
  ss->state_online = nullptr;
  kernfs_active_ref_put(rkn);
  KT_EXPECT_TRUE(t, refused_css != nullptr);
  KT_EXPECT_EQ(t, root->descendant_count, count);
  struct kernfs_node *kn = kernfs_find_and_get(rkn, "kt_refused");
  KT_EXPECT_TRUE(t, kn == nullptr);
  if (kn) kernfs_put(kn);
  rcu_read_lock();
  found = css_lookup_by_id(ss, refused_id);
  rcu_read_unlock();
  KT_EXPECT_TRUE(t, found == nullptr);
  KT_EXPECT_EQ(t, remove_group(p), 0);
  KT_EXPECT_EQ(t, set_subtree_control(root, root_saved), 0);
}

// A new control-group namespace is rooted at its maker's set and charged
// to its user; without the flag the old one is shared; over the limit or
// without CAP_SYS_ADMIN nothing is made and nothing stays charged.
void t_namespace_copy(struct ktest *t) {
  int before = cred_test::count_of(&init_user_ns, 0, UCOUNT_CGROUP_NAMESPACES);
  struct cgroup_namespace *ns = cgroup_ns_copy(CLONE_NEW_CGROUP_NS, &init_user_ns, &initial_cgroup_ns);
  KT_ASSERT_TRUE(t, !IS_ERR(ns));
  KT_EXPECT_EQ(t, ns->root_set, own_set());
  KT_EXPECT_EQ(t, refcount_read(&ns->count), 1u);
  KT_EXPECT_EQ(t, ns->ns.ops, &cgroupns_kind_ops);
  KT_EXPECT_NE(t, ns->ns.inum, PROC_CGROUP_INIT_INO);
  KT_EXPECT_EQ(t, ns->userns, &init_user_ns);
  KT_EXPECT_EQ(t, cred_test::count_of(&init_user_ns, 0, UCOUNT_CGROUP_NAMESPACES), before + 1);
  KT_EXPECT_EQ(t, cgroup_ns_copy(0, &init_user_ns, ns), ns);
  KT_EXPECT_EQ(t, refcount_read(&ns->count), 2u);
  cgroup_ns_put(ns);
  int saved = init_user_ns.limits[UCOUNT_CGROUP_NAMESPACES];
  init_user_ns.limits[UCOUNT_CGROUP_NAMESPACES] = 0;
  KT_EXPECT_EQ(t, PTR_ERR(cgroup_ns_copy(CLONE_NEW_CGROUP_NS, &init_user_ns, ns)), -ENOSPC);
  init_user_ns.limits[UCOUNT_CGROUP_NAMESPACES] = saved;
  KT_EXPECT_EQ(t, cred_test::count_of(&init_user_ns, 0, UCOUNT_CGROUP_NAMESPACES), before + 1);
  {
    cred_test::cred_restore restore;
    KT_ASSERT_EQ(t, cred_test::commit_changed([](struct cred *n) { cred_test::make_unprivileged(n, 4321); }), 0);
    KT_EXPECT_EQ(t, PTR_ERR(cgroup_ns_copy(CLONE_NEW_CGROUP_NS, &init_user_ns, ns)), -EPERM);
  }
  KT_EXPECT_EQ(t, refcount_read(&ns->count), 1u);
  cgroup_ns_put(ns);
  KT_EXPECT_EQ(t, cred_test::count_of(&init_user_ns, 0, UCOUNT_CGROUP_NAMESPACES), before);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_state_sets_shared_and_released),
    KTEST_CASE(t_populated_propagation),
    KTEST_CASE(t_thread_mode),
    KTEST_CASE(t_subtree_mask),
    KTEST_CASE(t_cputime_folds_three_levels),
    KTEST_CASE(t_freezer_group_states),
    KTEST_CASE(t_limits),
    KTEST_CASE(t_online_refusal),
    KTEST_CASE(t_dependency_enabled),
    KTEST_CASE(t_walk_after_released),
    KTEST_CASE(t_namespace_copy),
    KTEST_CASE(t_file_clash_error),
    KTEST_CASE(t_walk_exiting_threads),
    KTEST_CASE(t_freezer_trap_runs_task_work),
};

} // namespace

KTEST_SUITE(cgroup, cases);
