// Event contexts: the pinned and flexible group trees, event states and
// time accounting, putting groups on the PMU and taking them off, adding
// and removing events, and enable, disable, period and refresh, each of
// the last run through the call on the CPU where the context is current
// (with one processor: here, with interrupts off).
#include "perf_internal.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/signal.h"
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/sched_clock.h"
#include "nolvo/slab.h"
#include "nolvo/timekeeping.h"

// Puts perf events on their PMUs by way of contexts, each belonging to a CPU or a task. A context
// keeps its group leaders in two trees and the groups now on in two lists, and active_kinds says
// which kinds and whether the clock are on. Installing, removing, enabling, disabling and changing
// a period are small functions run through perf_ctx_call_on_cpu with interrupts off. Event times
// derive from the context's clock, which must be brought up to date or stopped before a state
// changes. The outer calls first take the context's mutex and a reference through
// perf_event_lock_ctx.
LIST_HEAD(perf_active_ctxs);

u64 perf_clock(void) { return sched_clock(); }

// ---- contexts and references ----

void perf_ctx_init(struct perf_ctx *ctx, struct pmu *pmu) {
  ctx->pmu = pmu;
  __mutex_init(&ctx->mutex, "&ctx->mutex", nullptr);
  ctx->pinned_tree = RB_ROOT;
  ctx->flexible_tree = RB_ROOT;
  INIT_LIST_HEAD(&ctx->all_events);
  INIT_LIST_HEAD(&ctx->pinned_on);
  INIT_LIST_HEAD(&ctx->flexible_on);
  INIT_LIST_HEAD(&ctx->active_ctx_entry);
  refcount_set(&ctx->refcount, 1);
}

struct perf_ctx *perf_ctx_alloc(struct pmu *pmu, struct task_struct *task) {
  struct perf_ctx *ctx = (struct perf_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
  if (!ctx) return nullptr;
  perf_ctx_init(ctx, pmu);
  if (task) {
    // The context holds its task until the last perf_ctx_put, unless the task pointer has been
    // replaced by the tombstone.
    task_ref_get(task);
    ctx->task = task;
  }
  return ctx;
}

void perf_ctx_get(struct perf_ctx *ctx) { refcount_inc(&ctx->refcount); }

static void ctx_free_rcu(struct rcu_entry *head) {
  struct perf_ctx *ctx = container_of(head, struct perf_ctx, rcu);
  kfree(ctx->task_pmu_data);
  kfree(ctx);
}

// Dropping the last reference also drops the one on the parent context, which may in turn free
// that one. The memory itself waits for a grace period, so RCU readers may still look at it.
void perf_ctx_put(struct perf_ctx *ctx) {
  if (!refcount_dec_and_test(&ctx->refcount)) return;
  WARN_ON(ctx->is_cpu_ctx);
  if (ctx->parent) perf_ctx_put(ctx->parent);
  if (ctx->task && ctx->task != PERF_TASK_TOMBSTONE) task_ref_put(ctx->task);
  call_rcu(&ctx->rcu, ctx_free_rcu);
}

// A context that changes is no longer a clone of its parent's.
void perf_ctx_unclone(struct perf_ctx *ctx) {
  struct perf_ctx *parent = ctx->parent;
  if (!parent) return;
  // Unlinked before the put, as this reference may be the last one on the parent. The new
  // generation marks the context as changed.
  ctx->parent = nullptr;
  ctx->generation++;
  perf_ctx_put(parent);
}

// ---- times ----

void perf_ctx_update_time(struct perf_ctx *ctx) {
  u64 now = perf_clock();
  ctx->clock_time += now - ctx->clock_stamp;
  ctx->clock_stamp = now;
  // The offset lets perf_ctx_time_now work out the time without writing. With clock_time 100,
  // stamp 1000 and now 1050, clock_time becomes 150 and the offset -900 in wrapping arithmetic; at
  // clock 1060 the sum is 160.
  ctx->clock_offset = ctx->clock_time - now;
}

u64 perf_ctx_time_now(struct perf_ctx *ctx) {
  // While the clock is stopped the stored time stands still, so the offset must not be used.
  if (ctx->active_kinds & EVENT_TIME) return perf_clock() + ctx->clock_offset;
  return ctx->clock_time;
}

// A member cannot run while its leader is off or in error, so the leader's state then counts for
// it.
int perf_event_effective_state(const struct perf_event *event) {
  const struct perf_event *leader = event->group_leader;
  if (leader->state <= PERF_STATE_OFF) return leader->state;
  return event->state;
}

void perf_event_update_times(struct perf_event *event) {
  if (!event->ctx) return;
  // Uses the stored context time, not the clock itself: callers bring the context up to date
  // first, or the last stretch is missing. An inactive event gains enabled time only, an active
  // one both.
  u64 now = event->ctx->clock_time;
  u64 delta = now - event->time_stamp;
  int state = perf_event_effective_state(event);
  if (state >= PERF_STATE_INACTIVE) event->time_enabled += delta;
  if (state == PERF_STATE_ACTIVE) event->time_running += delta;
  event->time_stamp = now;
}

void perf_event_change_state(struct perf_event *event, int state) {
  if (event->state == state) return;
  // The time since the last stamp belongs to the old state, so it is booked before the state
  // changes.
  perf_event_update_times(event);
  // Crossing this border on a leader changes the effective state of every sibling, so their times
  // are booked under the old state as well.
  bool sign_changes = (event->state < PERF_STATE_INACTIVE) != (state < PERF_STATE_INACTIVE);
  if (sign_changes && event->group_leader == event) {
    struct perf_event *s;
    list_for_each_entry(s, &event->sibling_list, sibling_entry) perf_event_update_times(s);
  }
  event->state = state;
}

// ---- group trees ----

static struct rb_tree_root *tree_of(struct perf_ctx *ctx, struct perf_event *event) {
  return (event->attr.flags & perf_attr_pinned) ? &ctx->pinned_tree : &ctx->flexible_tree;
}

// Orders by CPU first and then by sequence, so the groups of one CPU form one run in the tree,
// oldest first.
static bool group_less(const struct perf_event *a, int cpu, u64 seq) {
  if (a->group_cpu != cpu) return a->group_cpu < cpu;
  return a->group_seq < seq;
}

void perf_group_tree_add(struct perf_ctx *ctx, struct perf_event *event) {
  bool pinned = event->attr.flags & perf_attr_pinned;
  struct rb_tree_root *root = tree_of(ctx, event);
  // A new sequence number places the group last in its CPU's run. Taking a group out and adding it
  // again therefore moves it behind the others.
  event->group_seq = pinned ? ++ctx->pinned_seq : ++ctx->flexible_seq;
  event->group_cpu = event->cpu;
  struct rb_tree_node **link = &root->node, *parent = nullptr;
  while (*link) {
    parent = *link;
    struct perf_event *e = container_of(parent, struct perf_event, group_node);
    if (group_less(event, e->group_cpu, e->group_seq))
      link = &parent->left;
    else
      link = &parent->right;
  }
  rb_link_node(&event->group_node, parent, link);
  rb_insert_color(&event->group_node, root);
}

void perf_group_tree_del(struct perf_ctx *ctx, struct perf_event *event) {
  if (RB_EMPTY_NODE(&event->group_node)) return;
  rb_erase(&event->group_node, tree_of(ctx, event));
  // A cleared node marks the group as being in no tree, so a second removal returns early.
  RB_CLEAR_NODE(&event->group_node);
}

// The first group of a tree bound to `cpu`, or none.
static struct perf_event *tree_first_of_cpu(struct rb_tree_root *root, int cpu) {
  struct rb_tree_node *node = root->node;
  struct perf_event *match = nullptr;
  while (node) {
    struct perf_event *e = container_of(node, struct perf_event, group_node);
    if (e->group_cpu < cpu) {
      node = node->right;
    } else {
      // A match is kept while the search goes on to the left, so that it ends at the lowest
      // sequence of this CPU.
      if (e->group_cpu == cpu) match = e;
      node = node->left;
    }
  }
  return match;
}

static struct perf_event *tree_next_same_cpu(struct perf_event *event) {
  struct rb_tree_node *next = rb_next(&event->group_node);
  if (!next) return nullptr;
  struct perf_event *e = container_of(next, struct perf_event, group_node);
  return e->group_cpu == event->group_cpu ? e : nullptr;
}

// ---- adding to and removing from a context ----

void perf_ctx_add_event(struct perf_event *event, struct perf_ctx *ctx) {
  if (WARN_ON_ONCE(event->attach_flags & PERF_ATTACH_CONTEXT)) return;
  event->attach_flags |= PERF_ATTACH_CONTEXT;
  // Starts from the context's present time, so the event gets no time from before it joined.
  event->time_stamp = ctx->clock_time;
  if (event->group_leader == event) {
    // A leader starts with its own traits; perf_group_join then narrows them to what all members
    // share. Only leaders go into the tree, siblings are reached through them.
    event->group_traits = event->event_traits;
    perf_group_tree_add(ctx, event);
  }
  list_add_tail(&event->event_entry, &ctx->all_events);
  ctx->event_count++;
  if (event->attr.flags & perf_attr_inherit_counts) ctx->nr_inherit_counts++;
  ctx->generation++;
}

// The group's read values grew or shrank: the leader's and every member's
// sample sizes follow.
static void group_sizes(struct perf_event *leader) {
  perf_event_compute_sizes(leader);
  struct perf_event *s;
  list_for_each_entry(s, &leader->sibling_list, sibling_entry) perf_event_compute_sizes(s);
}

void perf_group_join(struct perf_event *event) {
  if (event->attach_flags & PERF_ATTACH_GROUP) return;
  event->attach_flags |= PERF_ATTACH_GROUP;
  struct perf_event *leader = event->group_leader;
  if (leader == event) return;
  // The software trait survives only if every member has it: one hardware sibling makes the whole
  // group compete for counters.
  leader->group_traits &= event->event_traits;
  list_add_tail(&event->sibling_entry, &leader->sibling_list);
  leader->sibling_count++;
  group_sizes(leader);
}

void perf_ctx_del_event(struct perf_event *event, struct perf_ctx *ctx) {
  if (!(event->attach_flags & PERF_ATTACH_CONTEXT)) return;
  event->attach_flags &= ~PERF_ATTACH_CONTEXT;
  ctx->event_count--;
  if (event->attr.flags & perf_attr_inherit_counts) ctx->nr_inherit_counts--;
  list_del_init(&event->event_entry);
  if (event->group_leader == event) perf_group_tree_del(ctx, event);
  // An event in error keeps that state; only one above off is turned off.
  if (event->state > PERF_STATE_OFF) perf_event_change_state(event, PERF_STATE_OFF);
  ctx->generation++;
}

// Takes an event out of its group. A sibling just leaves; a leader leaves each sibling behind as a
// group of its own. The partner links go first, while the sibling list can still be walked.
void perf_group_detach(struct perf_event *event) {
  if (!(event->attach_flags & PERF_ATTACH_GROUP)) return;
  event->attach_flags &= ~PERF_ATTACH_GROUP;
  perf_aux_partner_drop(event);
  struct perf_event *leader = event->group_leader;
  struct perf_ctx *ctx = event->ctx;
  if (leader != event) {
    list_del_init(&event->sibling_entry);
    leader->sibling_count--;
    group_sizes(leader);
    return;
  }
  struct perf_event *s, *tmp;
  list_for_each_entry_safe(s, tmp, &event->sibling_list, sibling_entry) {
    // Such an event cannot run without its leader, so it is taken off and put in error;
    // perf_event_enable_nolock will not revive it once it leads itself.
    if ((s->event_traits & PERF_EV_SIBLING_ONLY) && ctx) {
      perf_event_take_off(s, ctx->pmu->cpu_ctx, ctx);
      perf_event_change_state(s, PERF_STATE_ERROR);
    }
    list_del_init(&s->sibling_entry);
    s->group_leader = s;
    // The narrowed traits of the old group are kept rather than worked out again.
    s->group_traits = event->group_traits;
    if (ctx && (s->attach_flags & PERF_ATTACH_CONTEXT)) {
      // A new leader must be in the tree to be visited, and on the active list if it is running,
      // or perf_ctx_take_off would not find it.
      perf_group_tree_add(ctx, s);
      if (s->state == PERF_STATE_ACTIVE)
        list_add_tail(&s->active_entry, (s->attr.flags & perf_attr_pinned) ? &ctx->pinned_on : &ctx->flexible_on);
    }
    perf_event_compute_sizes(s);
  }
  event->sibling_count = 0;
  perf_event_compute_sizes(event);
}

// ---- putting events on and taking them off ----

static bool event_filter_ok(struct perf_event *event) {
  return !event->pmu->event_filter || event->pmu->event_filter(event);
}

// Whether the PMU of the event and of each of its siblings accepts it.
static bool members_filter_ok(struct perf_event *event) {
  if (!event_filter_ok(event)) return false;
  struct perf_event *s;
  list_for_each_entry(s, &event->sibling_list, sibling_entry) if (!event_filter_ok(s)) return false;
  return true;
}

static int event_put_on(struct perf_event *event, struct perf_cpu_ctx *cpuctx, struct perf_ctx *ctx) {
  // An event that is off counts as success, so it does not keep the rest of its group from going
  // on.
  if (event->state <= PERF_STATE_OFF) return 0;
  event->on_cpu = 0;
  perf_event_change_state(event, PERF_STATE_ACTIVE);
  // Going on ends a throttle, and the record tells the reader that samples resume.
  if (event->interrupts == PERF_THROTTLED_MARKER) {
    event->interrupts = 0;
    perf_throttle_record(event, true);
  }
  perf_pmu_disable_nested(event->pmu);
  perf_record_itrace_start(event);
  int ret = event->pmu->add(event, PERF_EF_START);
  perf_pmu_enable_nested(event->pmu);
  if (ret) {
    perf_event_change_state(event, PERF_STATE_INACTIVE);
    event->on_cpu = -1;
    return -EAGAIN;
  }
  if (!perf_event_is_software(event)) cpuctx->active_hw++;
  // The context is on the list of active contexts exactly while nr_on is above zero;
  // perf_event_take_off removes it at zero.
  if (!ctx->nr_on++) list_add_tail(&ctx->active_ctx_entry, &perf_active_ctxs);
  if ((event->attr.flags & perf_attr_use_frequency) && event->attr.sample_interval) ctx->freq_count++;
  if (event->attr.flags & perf_attr_exclusive) cpuctx->exclusive_on = true;
  return 0;
}

// Undoes event_put_on count by count. An event that is not active is left alone, so callers may
// pass any member of a group.
void perf_event_take_off(struct perf_event *event, struct perf_cpu_ctx *cpuctx, struct perf_ctx *ctx) {
  if (event->state != PERF_STATE_ACTIVE) return;
  list_del_init(&event->active_entry);
  perf_pmu_disable_nested(event->pmu);
  event->pmu->del(event, 0);
  perf_pmu_enable_nested(event->pmu);
  event->on_cpu = -1;
  int state = PERF_STATE_INACTIVE;
  // A disable still waiting for the pending work is carried out here: the event ends up off rather
  // than inactive, and the cleared mark leaves nothing for the work to do.
  if (event->disable_pending_cpu >= 0) {
    event->disable_pending_cpu = -1;
    state = PERF_STATE_OFF;
  }
  perf_event_change_state(event, state);
  if (!perf_event_is_software(event)) cpuctx->active_hw--;
  if (!--ctx->nr_on) list_del_init(&ctx->active_ctx_entry);
  // The same test as when it went on. It gives the same answer because perf_event_period_nolock
  // refuses a zero value.
  if ((event->attr.flags & perf_attr_use_frequency) && event->attr.sample_interval) ctx->freq_count--;
  // Ends exclusive use when the exclusive event leaves, or when no hardware event is left.
  if ((event->attr.flags & perf_attr_exclusive) || !cpuctx->active_hw) cpuctx->exclusive_on = false;
}

void perf_group_take_off(struct perf_event *leader, struct perf_cpu_ctx *cpuctx, struct perf_ctx *ctx) {
  if (leader->state != PERF_STATE_ACTIVE) return;
  perf_pmu_disable_nested(ctx->pmu);
  perf_event_take_off(leader, cpuctx, ctx);
  struct perf_event *s;
  list_for_each_entry(s, &leader->sibling_list, sibling_entry) perf_event_take_off(s, cpuctx, ctx);
  perf_pmu_enable_nested(ctx->pmu);
}

// All or nothing: the PMU judges the whole group at the commit, and any failure takes off the
// members already on and returns -EAGAIN.
int perf_group_put_on(struct perf_event *leader, struct perf_cpu_ctx *cpuctx, struct perf_ctx *ctx) {
  if (leader->state == PERF_STATE_OFF) return 0;
  struct pmu *pmu = ctx->pmu;
  pmu->txn_begin(pmu, PERF_PMU_TXN_ADD);
  struct perf_event *failed = nullptr, *s;
  if (event_put_on(leader, cpuctx, ctx)) {
    pmu->txn_cancel(pmu);
    return -EAGAIN;
  }
  list_for_each_entry(s, &leader->sibling_list, sibling_entry) {
    if (event_put_on(s, cpuctx, ctx)) {
      failed = s;
      break;
    }
  }
  if (!failed && !pmu->txn_commit(pmu)) return 0;
  list_for_each_entry(s, &leader->sibling_list, sibling_entry) {
    // The failed member never went on, and those behind it were not tried, so the undo stops here.
    if (s == failed) break;
    perf_event_take_off(s, cpuctx, ctx);
  }
  perf_event_take_off(leader, cpuctx, ctx);
  pmu->txn_cancel(pmu);
  return -EAGAIN;
}

static bool group_may_try(struct perf_event *leader, struct perf_cpu_ctx *cpuctx, struct perf_ctx *ctx,
                          bool can_add_hw) {
  // Software groups need no hardware counters, so neither exclusive use nor an earlier failure
  // holds them back.
  if (leader->group_traits & PERF_EV_SOFTWARE) return true;
  if (cpuctx->exclusive_on) return false;
  if (leader->attr.flags & perf_attr_exclusive) {
    // No group of its kind may be on.
    struct perf_ctx *c = &cpuctx->ctx;
    struct perf_ctx *t = cpuctx->current_task_ctx;
    bool pinned = leader->attr.flags & perf_attr_pinned;
    struct perf_ctx *both[2] = {c, t};
    for (struct perf_ctx *x : both) {
      if (!x) continue;
      if (!list_empty(pinned ? &x->pinned_on : &x->flexible_on)) return false;
    }
    (void)ctx;
  }
  // False once a group of this pass did not fit, so later hardware groups do not overtake it.
  return can_add_hw;
}

// An event with a mapped ring of its own: its times and its user page now.
static void mapped_member_refresh(struct perf_event *event) {
  if (!atomic_read(&event->mmap_count)) return;
  perf_event_update_times(event);
  perf_event_update_userpage(event);
}

// One group's turn in a pass.
static void visit_group(struct perf_event *leader, struct perf_cpu_ctx *cpuctx, struct perf_ctx *ctx,
                        bool *can_add_hw) {
  if (leader->state < PERF_STATE_INACTIVE) return;
  // Still on from before: a pass only fills what is missing.
  if (leader->state == PERF_STATE_ACTIVE) return;
  if (!members_filter_ok(leader)) return;
  struct perf_event *s;
  bool pinned = leader->attr.flags & perf_attr_pinned;
  if (group_may_try(leader, cpuctx, ctx, *can_add_hw) && !perf_group_put_on(leader, cpuctx, ctx)) {
    list_add_tail(&leader->active_entry, pinned ? &ctx->pinned_on : &ctx->flexible_on);
    return;
  }
  // perf_group_put_on has returned the leader to inactive when the PMU refused it.
  if (leader->state != PERF_STATE_INACTIVE) return;
  if (pinned) {
    // A pinned group must be on whenever its context is, so failing once puts it in error until it
    // is enabled again.
    perf_event_change_state(leader, PERF_STATE_ERROR);
  } else {
    // Flexible groups share the counters in turn: the mark and the timer ask for a rotation.
    ctx->rotate_wanted = true;
    perf_rotation_start(cpuctx);
    // Readers of a member's user page see the time it waits.
    mapped_member_refresh(leader);
    list_for_each_entry(s, &leader->sibling_list, sibling_entry) mapped_member_refresh(s);
  }
  *can_add_hw = false;
}

// Visits the groups of a tree for any CPU (-1) and for this CPU in
// group_seq order: the two runs are merged by a two-entry heap.
static void visit_tree(struct rb_tree_root *root, struct perf_cpu_ctx *cpuctx, struct perf_ctx *ctx) {
  // Starts true for each tree and context, so a failure holds back only later groups of the same
  // pass.
  bool can_add_hw = true;
  struct perf_event *heap[2] = {tree_first_of_cpu(root, -1), tree_first_of_cpu(root, 0)};
  for (;;) {
    int pick;
    if (heap[0] && heap[1])
      pick = heap[0]->group_seq < heap[1]->group_seq ? 0 : 1;
    else if (heap[0])
      pick = 0;
    else if (heap[1])
      pick = 1;
    else
      break;
    struct perf_event *e = heap[pick];
    // The next group is fetched first and the visit does not change the tree. With sequences 1 and
    // 4 for any CPU and 2 and 3 for this one, the order is 1, 2, 3, 4.
    heap[pick] = tree_next_same_cpu(e);
    visit_group(e, cpuctx, ctx, &can_add_hw);
  }
}

// Turns on the requested kinds that are not on yet, and always the clock. Asking for EVENT_TIME
// alone just restarts the clock.
void perf_ctx_put_on(struct perf_ctx *ctx, struct perf_cpu_ctx *cpuctx, unsigned int kinds) {
  if (!ctx->event_count) return;
  unsigned int was = ctx->active_kinds;
  ctx->active_kinds |= (kinds & EVENT_ALL) | EVENT_TIME;
  if (!ctx->is_cpu_ctx) {
    // A task context already on is the one scheduled with its CPU context.
    WARN_ON_ONCE(was && cpuctx->current_task_ctx != ctx);
    cpuctx->current_task_ctx = ctx;
  }
  if (!(was & EVENT_TIME)) {
    // The stamp starts at the present, so the time the context was off is not counted.
    ctx->clock_stamp = perf_clock();
    ctx->clock_offset = ctx->clock_time - ctx->clock_stamp;
  }
  unsigned int todo = kinds & ~was & EVENT_ALL;
  if (todo & EVENT_PINNED) visit_tree(&ctx->pinned_tree, cpuctx, ctx);
  if (todo & EVENT_FLEXIBLE) visit_tree(&ctx->flexible_tree, cpuctx, ctx);
}

// Turns kinds off. With EVENT_TIME alone the clock is brought up to date and stopped while the
// groups stay on, which lets install_fn and enable_fn change events at a fixed time.
void perf_ctx_take_off(struct perf_ctx *ctx, struct perf_cpu_ctx *cpuctx, unsigned int kinds) {
  if (!ctx->event_count) return;
  unsigned int was = ctx->active_kinds;
  if (was & EVENT_TIME) perf_ctx_update_time(ctx);
  ctx->active_kinds &= ~kinds;
  // Without any groups on, the clock has no reason to run, and the context counts as off
  // altogether.
  if (!(ctx->active_kinds & EVENT_ALL)) ctx->active_kinds = 0;
  if (!ctx->is_cpu_ctx && !ctx->active_kinds && cpuctx->current_task_ctx == ctx) cpuctx->current_task_ctx = nullptr;
  unsigned int removed = was & ~ctx->active_kinds & EVENT_ALL;
  if (!removed || !ctx->nr_on) return;
  perf_pmu_disable_nested(ctx->pmu);
  struct perf_event *e, *tmp;
  if (removed & EVENT_PINNED)
    list_for_each_entry_safe(e, tmp, &ctx->pinned_on, active_entry) perf_group_take_off(e, cpuctx, ctx);
  if (removed & EVENT_FLEXIBLE) {
    // The safe walk is needed, as each group leaves this list when it goes off.
    list_for_each_entry_safe(e, tmp, &ctx->flexible_on, active_entry) perf_group_take_off(e, cpuctx, ctx);
    ctx->rotate_wanted = false;
  }
  perf_pmu_enable_nested(ctx->pmu);
}

void perf_ctx_pair_put_on(struct perf_cpu_ctx *cpuctx, struct perf_ctx *task_ctx) {
  // The order is the priority: all pinned groups come before any flexible one, and within a kind
  // the CPU's come before the task's.
  perf_ctx_put_on(&cpuctx->ctx, cpuctx, EVENT_PINNED);
  if (task_ctx) perf_ctx_put_on(task_ctx, cpuctx, EVENT_PINNED);
  perf_ctx_put_on(&cpuctx->ctx, cpuctx, EVENT_FLEXIBLE);
  if (task_ctx) perf_ctx_put_on(task_ctx, cpuctx, EVENT_FLEXIBLE);
}

// Takes off only what ranks at or below the changed kind, then refills in order of priority. A
// pinned task event takes off the task's pinned and flexible groups and the CPU's flexible ones;
// the CPU's pinned groups stay on. A flexible task event leaves the CPU context untouched.
void perf_ctx_reschedule(struct perf_cpu_ctx *cpuctx, struct perf_ctx *task_ctx, unsigned int kinds) {
  unsigned int k = kinds & EVENT_ALL;
  if (k & EVENT_PINNED) k |= EVENT_FLEXIBLE;
  perf_pmu_disable_nested(cpuctx->ctx.pmu);
  if (task_ctx) perf_ctx_take_off(task_ctx, cpuctx, k);
  if (kinds & EVENT_CPU)
    perf_ctx_take_off(&cpuctx->ctx, cpuctx, k);
  else if (k & EVENT_PINNED)
    perf_ctx_take_off(&cpuctx->ctx, cpuctx, EVENT_FLEXIBLE);
  perf_ctx_pair_put_on(cpuctx, task_ctx);
  perf_pmu_enable_nested(cpuctx->ctx.pmu);
}

// ---- install and remove ----

bool perf_event_installable(struct perf_event *event, struct perf_ctx *ctx) {
  struct pmu *pmu = event->pmu;
  if (!(pmu->capabilities & PERF_PMU_CAP_EXCLUSIVE)) return true;
  struct perf_event *e;
  list_for_each_entry(e, &ctx->all_events, event_entry) {
    if (e->pmu != pmu || e == event) continue;
    if (e->cpu == event->cpu || e->cpu == -1 || event->cpu == -1) return false;
  }
  return true;
}

static unsigned int event_kinds(struct perf_event *event, struct perf_ctx *ctx) {
  // The leader decides, since a sibling goes on and off with its group.
  unsigned int k = (event->group_leader->attr.flags & perf_attr_pinned) ? EVENT_PINNED : EVENT_FLEXIBLE;
  if (ctx->is_cpu_ctx) k |= EVENT_CPU;
  return k;
}

static bool ctx_is_current(struct perf_ctx *ctx) { return ctx->is_cpu_ctx || ctx->task == current_task; }

static void add_to_ctx(struct perf_event *event, struct perf_ctx *ctx) {
  perf_ctx_add_event(event, ctx);
  perf_group_join(event);
}

// The install itself, where the context is current (or on nowhere).
static int install_fn(struct perf_event *event, struct perf_cpu_ctx *cpuctx, struct perf_ctx *ctx, void *) {
  if (ctx_is_current(ctx)) {
    // Stops the clock at the present moment so that the new event starts from it; the reschedule
    // turns it on again.
    if (ctx->active_kinds) perf_ctx_take_off(ctx, cpuctx, EVENT_TIME);
    add_to_ctx(event, ctx);
    perf_ctx_reschedule(cpuctx, ctx->is_cpu_ctx ? cpuctx->current_task_ctx : ctx, event_kinds(event, ctx));
  } else {
    add_to_ctx(event, ctx);
  }
  return 0;
}

void perf_ctx_install_event(struct perf_ctx *ctx, struct perf_event *event, int cpu) {
  WARN_ON_ONCE(!perf_event_installable(event, ctx));
  if (event->cpu != -1) event->cpu = cpu;
  event->ctx = ctx;
  // The first event of a context does not take this path: it has to go through install_fn, which
  // turns the context on.
  if (perf_event_effective_state(event) == PERF_STATE_OFF && ctx->event_count) {
    // Nothing to schedule: the enable that follows does it.  An exited
    // task stops it quietly.
    unsigned long flags;
    local_irq_save(flags);
    if (ctx->task != PERF_TASK_TOMBSTONE) add_to_ctx(event, ctx);
    local_irq_restore(flags);
    return;
  }
  if (WARN_ON_ONCE(ctx->task == PERF_TASK_TOMBSTONE)) return;
  perf_ctx_call_on_cpu(event, install_fn, nullptr);
}

// ---- the call on the CPU where a context is current ----

namespace {

// What runs "on the CPU": the context must still be the current one of its
// CPU context, a task context with its task running.
int call_where_current(struct perf_event *event, perf_ctx_fn fn, void *data) {
  struct perf_ctx *ctx = event->ctx;
  struct perf_cpu_ctx *cpuctx = ctx->pmu->cpu_ctx;
  // -ESRCH means the context is not on here; perf_ctx_call_on_cpu then looks again under its lock.
  if (!ctx->is_cpu_ctx && (cpuctx->current_task_ctx != ctx || ctx->task != current_task)) return -ESRCH;
  return fn(event, cpuctx, ctx, data);
}

}  // namespace

// One processor: the call on another CPU is a call here with interrupts
// off, and the context's lock is interrupts off.
int perf_ctx_call_on_cpu(struct perf_event *event, perf_ctx_fn fn, void *data) {
  struct perf_ctx *ctx = event->ctx;
  unsigned long flags;
  if (ctx->is_cpu_ctx) {
    local_irq_save(flags);
    int ret = call_where_current(event, fn, data);
    local_irq_restore(flags);
    return ret;
  }
  for (;;) {
    struct task_struct *task = READ_ONCE(ctx->task);
    // The task has exited and its context will not run again, so there is nothing to call.
    if (task == PERF_TASK_TOMBSTONE) return 0;
    local_irq_save(flags);
    int ret = task_curr(task) ? call_where_current(event, fn, data) : -ESRCH;
    local_irq_restore(flags);
    if (ret != -ESRCH) return ret;
    local_irq_save(flags);
    if (ctx->task == PERF_TASK_TOMBSTONE) {
      local_irq_restore(flags);
      return 0;
    }
    // The task came back meanwhile: call it there again.  A context that
    // is on while its task is not current breaks an invariant; it is
    // called here rather than waited for.
    if (ctx->active_kinds && !WARN_ON_ONCE(!task_curr(ctx->task))) {
      local_irq_restore(flags);
      continue;
    }
    // The context is off, so fn works on its lists and states directly. fn must therefore cope
    // with a context that is not on, as install_fn does through ctx_is_current.
    ret = fn(event, ctx->pmu->cpu_ctx, ctx, data);
    local_irq_restore(flags);
    return ret;
  }
}

namespace {

int remove_fn(struct perf_event *event, struct perf_cpu_ctx *cpuctx, struct perf_ctx *ctx, void *data) {
  unsigned int flags = *(unsigned int *)data;
  // Booked first, so the event's times include the stretch up to its removal.
  if (ctx->active_kinds & EVENT_TIME) perf_ctx_update_time(ctx);
  perf_event_take_off(event, cpuctx, ctx);
  // Detaching comes before leaving the context, so that siblings of a removed leader become
  // leaders while its context is still at hand. Without the flag the group links stay.
  if (flags & 1) perf_group_detach(event);
  perf_ctx_del_event(event, ctx);
  if (!ctx->event_count && ctx->active_kinds) {
    // perf_ctx_take_off returns at once for an empty context, so the last removal has to clear
    // this state itself.
    ctx->active_kinds = 0;
    if (!ctx->is_cpu_ctx && cpuctx->current_task_ctx == ctx) cpuctx->current_task_ctx = nullptr;
  }
  return 0;
}

}  // namespace

void perf_ctx_remove_event(struct perf_event *event, unsigned int flags) {
  struct perf_ctx *ctx = event->ctx;
  // A context whose task has exited is off the PMU for good: the event
  // still leaves it (and its group) under the context's lock, so that no
  // list keeps an event that is being freed.
  if (ctx->task == PERF_TASK_TOMBSTONE) {
    unsigned long irq;
    local_irq_save(irq);
    remove_fn(event, ctx->pmu->cpu_ctx, ctx, &flags);
    local_irq_restore(irq);
    return;
  }
  perf_ctx_call_on_cpu(event, remove_fn, &flags);
}

// ---- enable, disable, period, refresh ----

namespace {

int disable_fn(struct perf_event *event, struct perf_cpu_ctx *cpuctx, struct perf_ctx *ctx, void *) {
  if (event->state < PERF_STATE_INACTIVE) return 0;
  if (ctx->active_kinds & EVENT_TIME) perf_ctx_update_time(ctx);
  // Taking a leader off takes its siblings along. Their own state stays inactive, but
  // perf_event_effective_state reports them as off through the leader.
  if (event->group_leader == event)
    perf_group_take_off(event, cpuctx, ctx);
  else
    perf_event_take_off(event, cpuctx, ctx);
  perf_event_change_state(event, PERF_STATE_OFF);
  return 0;
}

}  // namespace

// On this CPU, where the event's context is current (or not on at all).
void perf_event_disable_here(struct perf_event *event) {
  struct perf_ctx *ctx = event->ctx;
  disable_fn(event, ctx->pmu->cpu_ctx, ctx, nullptr);
}

void perf_event_disable_nolock(struct perf_event *event) {
  if (event->state <= PERF_STATE_OFF) return;
  perf_ctx_call_on_cpu(event, disable_fn, nullptr);
}

// The pending work of an event: a disable asked for where the event's
// lists may not change (a delivery walking them, an NMI), wake-ups of the
// ring's readers and the notification signal.
void perf_event_pending_work(struct irq_work *work) {
  struct perf_event *event = container_of(work, struct perf_event, pending_work);
  // Holding a recursion level keeps software events raised by the work below from being counted in
  // turn. A negative level means none was free and none is given back.
  int level = perf_swevent_get_recursion_context();
  unsigned long flags;
  local_irq_save(flags);
  if (event->disable_pending_cpu >= 0) {
    // Cleared before the disable, so that perf_event_take_off does not see the request again.
    event->disable_pending_cpu = -1;
    if (event->ctx) perf_event_disable_here(event);
  }
  local_irq_restore(flags);
  if (event->pending_wakeup) {
    event->pending_wakeup = false;
    struct perf_event *owner = event->parent ? event->parent : event;
    rcu_read_lock();
    struct perf_ring *ring = READ_ONCE(owner->ring);
    if (ring) {
      spin_lock_irqsave(&ring->event_lock, flags);
      struct perf_event *e;
      // Several events may write into one ring, and a reader may be waiting on any of them.
      list_for_each_entry(e, &ring->event_list, ring_entry) wake_up_all(&e->waitq);
      spin_unlock_irqrestore(&ring->event_lock, flags);
    } else {
      wake_up_all(&owner->waitq);
    }
    rcu_read_unlock();
    // The signal goes out only along with a wake-up, and through the parent, whose fasync list the
    // readers joined.
    int code = event->pending_sigcode;
    if (code) {
      kill_fasync(&owner->fasync, SIGIO, code);
      event->pending_sigcode = 0;
    }
  }
  if (level >= 0) perf_swevent_release_recursion(level);
}

void perf_event_disable_deferred(struct perf_event *event) {
  // Any value from 0 up means a request is pending and -1 means none; 0 is the only CPU there is.
  event->disable_pending_cpu = 0;
  irq_work_queue(&event->pending_work);
}

namespace {

// The state changes while the clock is stopped, so the time spent off is not booked as enabled. A
// group that cannot go on just gets the clock back.
int enable_fn(struct perf_event *event, struct perf_cpu_ctx *cpuctx, struct perf_ctx *ctx, void *) {
  if (event->state != PERF_STATE_OFF) return 0;
  if (ctx->active_kinds) perf_ctx_take_off(ctx, cpuctx, EVENT_TIME);
  perf_event_change_state(event, PERF_STATE_INACTIVE);
  if (!ctx->active_kinds) return 0;
  struct perf_event *leader = event->group_leader;
  if (!members_filter_ok(event) || (leader != event && leader->state != PERF_STATE_ACTIVE))
    perf_ctx_put_on(ctx, cpuctx, EVENT_TIME);
  else
    perf_ctx_reschedule(cpuctx, ctx->is_cpu_ctx ? cpuctx->current_task_ctx : ctx, event_kinds(event, ctx));
  return 0;
}

}  // namespace

void perf_event_enable_nolock(struct perf_event *event) {
  if (event->state >= PERF_STATE_INACTIVE || event->state <= PERF_STATE_EXIT) return;
  if (event->state == PERF_STATE_ERROR) {
    if ((event->event_traits & PERF_EV_SIBLING_ONLY) && event->group_leader == event) return;
    // Error is left here, outside the call, so that enable_fn finds the event off. If it then
    // fails to go on, error shows up afresh.
    event->state = PERF_STATE_OFF;
  }
  perf_ctx_call_on_cpu(event, enable_fn, nullptr);
}

namespace {

int period_fn(struct perf_event *event, struct perf_cpu_ctx *, struct perf_ctx *, void *data) {
  u64 value = *(u64 *)data;
  event->attr.sample_interval = value;
  // In frequency mode the value is a rate, and event->period is left as it is.
  if (!(event->attr.flags & perf_attr_use_frequency)) event->period = value;
  bool active = event->state == PERF_STATE_ACTIVE;
  if (active) {
    perf_pmu_disable_nested(event->pmu);
    if (event->interrupts == PERF_THROTTLED_MARKER) {
      event->interrupts = 0;
      perf_throttle_record(event, true);
    }
    event->pmu->stop(event, PERF_EF_UPDATE);
  }
  // Set between stop and start: the stop may still update the remainder, and the start then begins
  // a whole new period.
  event->period_remaining = 0;
  if (active) {
    event->pmu->start(event, PERF_EF_RELOAD);
    perf_pmu_enable_nested(event->pmu);
  }
  return 0;
}

}  // namespace

int perf_event_period_nolock(struct perf_event *event, u64 value) {
  if (!perf_is_sampling(event) || !value) return -EINVAL;
  bool freq = event->attr.flags & perf_attr_use_frequency;
  // In frequency mode the value is samples per second, held to the configured maximum; as a plain
  // period it must leave the top bit clear.
  if (freq && value > (u64)sysctl_perf_event_max_sample_rate) return -EINVAL;
  if (event->pmu->validate_period(event, value)) return -EINVAL;
  if (!freq && (value & (1ull << 63))) return -EINVAL;
  return perf_ctx_call_on_cpu(event, period_fn, &value);
}

int perf_event_refresh_nolock(struct perf_event *event, int count) {
  if ((event->attr.flags & perf_attr_inherit_children) || !perf_is_sampling(event)) return -EINVAL;
  // Raised before the enable, so that an event stopped at its limit has overflows left when it
  // goes on.
  event->overflow_limit += count;
  perf_event_enable_nolock(event);
  return 0;
}

// The event can move to another context while this waits for the mutex, so the pointer is checked
// again under it and the loop starts over if it changed. A context whose count has reached zero is
// skipped by reading the pointer again.
struct perf_ctx *perf_event_lock_ctx(struct perf_event *event) {
  for (;;) {
    struct perf_ctx *ctx = READ_ONCE(event->ctx);
    if (!refcount_inc_not_zero(&ctx->refcount)) continue;
    mutex_lock(&ctx->mutex);
    if (event->ctx == ctx) return ctx;
    mutex_unlock(&ctx->mutex);
    perf_ctx_put(ctx);
  }
}

void perf_event_unlock_ctx(struct perf_event *, struct perf_ctx *ctx) {
  mutex_unlock(&ctx->mutex);
  if (!ctx->is_cpu_ctx)
    perf_ctx_put(ctx);
  else
    refcount_dec(&ctx->refcount);
}

void perf_event_enable(struct perf_event *event) {
  struct perf_ctx *ctx = perf_event_lock_ctx(event);
  perf_event_enable_nolock(event);
  perf_event_unlock_ctx(event, ctx);
}

void perf_event_disable(struct perf_event *event) {
  struct perf_ctx *ctx = perf_event_lock_ctx(event);
  perf_event_disable_nolock(event);
  perf_event_unlock_ctx(event, ctx);
}

int perf_event_period(struct perf_event *event, u64 value) {
  struct perf_ctx *ctx = perf_event_lock_ctx(event);
  int ret = perf_event_period_nolock(event, value);
  perf_event_unlock_ctx(event, ctx);
  return ret;
}

int perf_event_refresh(struct perf_event *event, int count) {
  struct perf_ctx *ctx = perf_event_lock_ctx(event);
  int ret = perf_event_refresh_nolock(event, count);
  perf_event_unlock_ctx(event, ctx);
  return ret;
}

// Disables first, so the count cannot move between the read and the reset. The result leaves out
// the children's counts.
u64 perf_event_pause(struct perf_event *event, bool reset) {
  struct perf_ctx *ctx = perf_event_lock_ctx(event);
  WARN_ON_ONCE(event->parent);
  perf_event_disable_nolock(event);
  perf_event_read_update(event, false);
  u64 count = (u64)atomic64_read(&event->count);
  if (reset) atomic64_set(&event->count, 0);
  perf_event_unlock_ctx(event, ctx);
  return count;
}

// Brings an event (or its whole group) up to date: an active one is read
// by its PMU, and the times follow the context's.
void perf_event_read_update(struct perf_event *event, bool group) {
  struct perf_ctx *ctx = event->ctx;
  if (!ctx) return;
  unsigned long flags;
  local_irq_save(flags);
  if (ctx->active_kinds & EVENT_TIME) perf_ctx_update_time(ctx);
  struct perf_event *leader = group ? event->group_leader : event;
  if (group && leader->state == PERF_STATE_ACTIVE) {
    struct pmu *pmu = leader->pmu;
    // The transaction lets the PMU read the leader and its siblings together. A group whose leader
    // is not active has no member on, so only the times are updated.
    pmu->txn_begin(pmu, PERF_PMU_TXN_READ);
    pmu->read(leader);
    struct perf_event *s;
    list_for_each_entry(s, &leader->sibling_list, sibling_entry) if (s->state == PERF_STATE_ACTIVE) s->pmu->read(s);
    pmu->txn_commit(pmu);
  } else if (!group && event->state == PERF_STATE_ACTIVE) {
    event->pmu->read(event);
  }
  perf_event_update_times(leader);
  if (group) {
    struct perf_event *s;
    list_for_each_entry(s, &leader->sibling_list, sibling_entry) perf_event_update_times(s);
  }
  local_irq_restore(flags);
}

u64 perf_event_count(struct perf_event *event) {
  // child_count holds what child events have handed over, so the sum covers the event and them.
  return (u64)atomic64_read(&event->count) + (u64)atomic64_read(&event->child_count);
}

void perf_rotation_start(struct perf_cpu_ctx *cpuctx) {
  // Software events do not compete for counters and need no rotation. The flag keeps one timer
  // running, however many groups fail to fit.
  if (cpuctx->ctx.pmu->task_ctx_kind == perf_sw_context || cpuctx->mux_timer_active) return;
  cpuctx->mux_timer_active = true;
  // The expiry is absolute: now plus one interval.
  hrtimer_start(&cpuctx->mux_timer, ktime_get() + (s64)cpuctx->mux_interval, HRT_ABS | HRT_PINNED | HRT_HARD);
}
