// Inheritance: at fork the child gets copies of the parent's inheritable
// groups (and a clone context when everything was copied); at the child's
// exit the copies' counts and times fold back into their source events.
#include "perf_internal.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/wait_bit.h"

namespace {

struct perf_event *inherit_event(struct perf_event *ev, struct task_struct *child, struct perf_event *leader,
                                 struct perf_ctx *cctx) {
  struct perf_event *src = ev->parent ? ev->parent : ev;
  struct perf_event *copy = perf_event_create(&src->attr, src->cpu, child, leader, src, nullptr, nullptr, -1);
  if (IS_ERR(copy)) return copy;
  // The child's context gets the per-task PMU data the copy asks for.
  struct pmu *pmu = copy->pmu;
  if ((copy->attach_flags & PERF_ATTACH_TASK_DATA) && pmu->task_data_cache && !cctx->task_pmu_data) {
    void *data = kmem_cache_zalloc(static_cast<struct kmem_cache *>(pmu->task_data_cache), GFP_KERNEL);
    if (!data) {
      perf_event_free_unreferenced(copy);
      return (struct perf_event *)ERR_PTR(-ENOMEM);
    }
    unsigned long flags;
    local_irq_save(flags);
    cctx->task_pmu_data = data;
    local_irq_restore(flags);
  }
  mutex_lock(&src->child_mutex);
  // A source being released, or a PMU gone meanwhile: nothing is copied.
  if (src->state == PERF_STATE_DEAD || READ_ONCE(copy->pmu) == &perf_gone_pmu ||
      !atomic_long_inc_not_zero(&src->refcount)) {
    mutex_unlock(&src->child_mutex);
    perf_event_free_unreferenced(copy);
    return nullptr;
  }
  perf_ctx_get(cctx);
  // The state follows the event in the forking task's context, not the
  // source event: the clone swap at a task switch can hand the source
  // events to a child, whose exit leaves them in state exit while the
  // parent goes on counting in its copies.
  copy->state = ev->state >= PERF_STATE_INACTIVE ? PERF_STATE_INACTIVE : PERF_STATE_OFF;
  if (src->attr.flags & perf_attr_use_frequency) {
    copy->period = src->period;
    copy->period_last = src->period;
    copy->period_remaining = (s64)src->period;
  }
  copy->event_traits = src->event_traits;
  copy->ctx = cctx;
  copy->overflow_handler = src->overflow_handler;
  copy->overflow_handler_context = src->overflow_handler_context;
  perf_event_compute_sizes(copy);
  unsigned long flags;
  local_irq_save(flags);
  perf_ctx_add_event(copy, cctx);
  perf_group_join(copy);
  local_irq_restore(flags);
  list_add_tail(&copy->child_entry, &src->child_list);
  mutex_unlock(&src->child_mutex);
  return copy;
}

int inherit_group(struct perf_event *leader, struct perf_ctx *pctx, struct task_struct *child, int kind,
                  bool *all) {
  if (!(leader->attr.flags & perf_attr_inherit_children)) {
    *all = false;
    return 0;
  }
  struct perf_ctx *cctx = child->perf_ctxs[kind];
  if (!cctx) {
    cctx = perf_ctx_alloc(pctx->pmu, child);
    if (!cctx) return -ENOMEM;
    child->perf_ctxs[kind] = cctx;  // the slot's reference
  }
  struct perf_event *lcopy = inherit_event(leader, child, nullptr, cctx);
  if (IS_ERR(lcopy)) return (int)PTR_ERR(lcopy);
  struct perf_event *s;
  list_for_each_entry(s, &leader->sibling_list, sibling_entry) {
    struct perf_event *c = inherit_event(s, child, lcopy, cctx);
    if (IS_ERR(c)) return (int)PTR_ERR(c);
    // The copy of a sibling partnered with the leader partners its copy.
    if (c && s->aux_event == leader && (!lcopy || !perf_aux_partner_take(c, lcopy))) return -EINVAL;
  }
  return 0;
}

int inherit_tree(struct rb_tree_root *root, struct perf_ctx *pctx, struct task_struct *child, int kind, bool *all) {
  for (struct rb_tree_node *n = rb_first(root); n; n = rb_next(n)) {
    int ret = inherit_group(container_of(n, struct perf_event, group_node), pctx, child, kind, all);
    if (ret) return ret;
  }
  return 0;
}

int inherit_kind(struct task_struct *child, int kind) {
  struct task_struct *parent = current_task;
  struct perf_ctx *pctx = parent->perf_ctxs[kind];
  if (!pctx) return 0;
  unsigned long flags;
  local_irq_save(flags);
  pctx->pins++;
  perf_ctx_get(pctx);
  local_irq_restore(flags);
  mutex_lock(&pctx->mutex);
  bool all = true;
  int ret = inherit_tree(&pctx->pinned_tree, pctx, child, kind, &all);
  if (!ret) {
    local_irq_save(flags);
    pctx->no_rotate = true;
    local_irq_restore(flags);
    ret = inherit_tree(&pctx->flexible_tree, pctx, child, kind, &all);
    local_irq_save(flags);
    pctx->no_rotate = false;
    local_irq_restore(flags);
  }
  struct perf_ctx *cctx = child->perf_ctxs[kind];
  if (!ret && cctx && all) {
    if (pctx->parent) {
      cctx->parent = pctx->parent;
      cctx->parent_generation = pctx->parent_generation;
    } else {
      cctx->parent = pctx;
      cctx->parent_generation = pctx->generation;
    }
    perf_ctx_get(cctx->parent);
  }
  mutex_unlock(&pctx->mutex);
  local_irq_save(flags);
  pctx->pins--;
  local_irq_restore(flags);
  perf_ctx_put(pctx);
  return ret;
}

}  // namespace

int perf_task_init(struct task_struct *child) {
  child->perf_ctxs[0] = child->perf_ctxs[1] = nullptr;
  __mutex_init(&child->perf_event_mutex, "&p->perf_event_mutex", nullptr);
  INIT_LIST_HEAD(&child->perf_owned_events);
  for (int kind = 0; kind < perf_nr_task_contexts; kind++) {
    int ret = inherit_kind(child, kind);
    if (ret) {
      perf_task_free(child);
      return ret;
    }
  }
  return 0;
}

void perf_task_free(struct task_struct *child) {
  for (int kind = 0; kind < perf_nr_task_contexts; kind++) {
    struct perf_ctx *cctx = child->perf_ctxs[kind];
    if (!cctx) continue;
    mutex_lock(&cctx->mutex);
    unsigned long flags;
    local_irq_save(flags);
    child->perf_ctxs[kind] = nullptr;
    cctx->task = PERF_TASK_TOMBSTONE;
    local_irq_restore(flags);
    task_ref_put(child);
    struct perf_event *event, *tmp;
    list_for_each_entry_safe(event, tmp, &cctx->all_events, event_entry) {
      struct perf_event *src = event->parent;
      if (WARN_ON_ONCE(!src)) continue;
      mutex_lock(&src->child_mutex);
      list_del_init(&event->child_entry);
      mutex_unlock(&src->child_mutex);
      perf_event_put(src);
      local_irq_save(flags);
      perf_group_detach(event);
      perf_ctx_del_event(event, cctx);
      local_irq_restore(flags);
      perf_event_free_unreferenced(event);
    }
    mutex_unlock(&cctx->mutex);
    // A release of a source event may still be freeing copies it took:
    // it wakes this wait as it lets go of them.
    struct wait_queue_head *wq = __var_waitqueue(&cctx->refcount);
    struct bit_wait_entry wait;
    init_wait_var_entry(&wait, &cctx->refcount, 0);
    for (;;) {
      prepare_to_wait_event(wq, &wait.wq_entry, TASK_UNINTERRUPTIBLE);
      if (refcount_read(&cctx->refcount) == 1) break;
      schedule();
    }
    finish_wait(wq, &wait.wq_entry);
    perf_ctx_put(cctx);
  }
}

void perf_task_events_detach(struct task_struct *task) {
  mutex_lock(&task->perf_event_mutex);
  struct perf_event *event, *tmp;
  list_for_each_entry_safe(event, tmp, &task->perf_owned_events, owner_entry) {
    WRITE_ONCE(event->owner, nullptr);
    list_del_init(&event->owner_entry);
  }
  mutex_unlock(&task->perf_event_mutex);

  for (int kind = 0; kind < perf_nr_task_contexts; kind++) {
    struct perf_ctx *ctx = task->perf_ctxs[kind];
    if (!ctx) continue;
    unsigned long flags;
    local_irq_save(flags);
    ctx->pins++;
    perf_ctx_get(ctx);
    local_irq_restore(flags);
    mutex_lock(&ctx->mutex);
    local_irq_save(flags);
    struct perf_cpu_ctx *cpuctx = ctx->pmu->cpu_ctx;
    perf_ctx_take_off(ctx, cpuctx, EVENT_ALL);
    if (cpuctx->current_task_ctx == ctx) cpuctx->current_task_ctx = nullptr;
    task->perf_ctxs[kind] = nullptr;
    ctx->task = PERF_TASK_TOMBSTONE;
    struct perf_ctx *parent_ctx = ctx->parent;
    ctx->parent = nullptr;
    local_irq_restore(flags);
    perf_ctx_put(ctx);  // the slot's reference
    task_ref_put(task);  // the context's reference on its task
    perf_record_exit(task, ctx);
    list_for_each_entry_safe(event, tmp, &ctx->all_events, event_entry) {
      local_irq_save(flags);
      if (event->parent) perf_group_detach(event);
      perf_ctx_del_event(event, ctx);
      perf_event_change_state(event, PERF_STATE_EXIT);
      local_irq_restore(flags);
      struct perf_event *src = event->parent;
      if (!src) {
        perf_event_wake(event);
        continue;
      }
      if (event->attr.flags & perf_attr_inherit_counts) perf_record_read(event, task);
      atomic64_add(atomic64_read(&event->count), &src->child_count);
      atomic64_add((s64)event->time_enabled, &src->child_time_enabled);
      atomic64_add((s64)event->time_running, &src->child_time_running);
      mutex_lock(&src->child_mutex);
      list_del_init(&event->child_entry);
      mutex_unlock(&src->child_mutex);
      perf_event_wake(src);
      perf_event_free_unreferenced(event);
      perf_event_put(src);
    }
    mutex_unlock(&ctx->mutex);
    local_irq_save(flags);
    ctx->pins--;
    local_irq_restore(flags);
    perf_ctx_put(ctx);
    if (parent_ctx) perf_ctx_put(parent_ctx);
  }
  // The other events that want the exit: its contexts are gone from the
  // task's slots, so these are the ones on this CPU's side-band list.
  perf_record_exit(task, nullptr);
}

void perf_task_delayed_put(struct task_struct *task) {
  WARN_ON_ONCE(task->perf_ctxs[0] || task->perf_ctxs[1]);
}
