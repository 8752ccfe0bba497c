// Task switches (with the cheap swap of clone contexts), the rotation of
// flexible groups that do not fit, the tick's unthrottling and frequency
// steering, enabling at exec, and CPU start-up and tear-down.
#include "perf_internal.h"
#include "nolvo/bug.h"
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/timekeeping.h"

// Keeps the events on the CPU in step with the running task and with time. perf_task_switch_out
// either takes the old task's contexts off or, for matching clones, trades them with the next
// task's; perf_task_switch_in then sees from current_task_ctx whether a context is already in
// place. Between switches, perf_mux_timer_fn rotates groups that compete for room, and perf_tick
// restarts throttled events and steers periods towards a frequency. Event lists and states are
// changed with interrupts off and mostly with the PMU disabled, since the same contexts are used
// from switches, timers and ticks.
u64 perf_throttle_seq;
// Taken and cleared by perf_tick; a non-zero value makes it look through contexts that have no
// frequency events too.
u64 perf_throttled_count;
// One bit per CPU number, changed under perf_pmus_lock.
unsigned long perf_online_cpus;

namespace {

// The time perf_tick takes as passed between two ticks: 10 ms, or 100 ticks a second.
constexpr u64 PERF_TICK_NSEC = 10000000ull;

void hooks_without_task_ctx(bool in) {
  struct perf_cpu_ctx *cpuctx;
  list_for_each_entry(cpuctx, &perf_hook_ctxs, hook_entry) {
    // PMUs with a task context in place get their hook from ctx_hook instead. For this split to
    // hold, the function runs before the contexts are taken off in a switch out, and after they
    // are put on in a switch in.
    if (cpuctx->current_task_ctx) continue;
    struct pmu *pmu = cpuctx->ctx.pmu;
    if (!pmu->context_switch) continue;
    perf_pmu_disable_nested(pmu);
    pmu->context_switch(nullptr, in);
    perf_pmu_enable_nested(pmu);
  }
}

void ctx_hook(struct perf_cpu_ctx *cpuctx, struct perf_ctx *ctx, bool in) {
  struct pmu *pmu = cpuctx->ctx.pmu;
  if (!cpuctx->switch_hook_users || !pmu->context_switch) return;
  perf_pmu_disable_nested(pmu);
  pmu->context_switch(ctx, in);
  perf_pmu_enable_nested(pmu);
}

bool related(struct perf_ctx *a, struct perf_ctx *b) {
  return a->parent == b || b->parent == a || (a->parent && a->parent == b->parent);
}

// Tells whether two related contexts can stand in for each other. A clone matches its parent while
// its parent_generation equals the parent's generation: 5 against 5 matches, 5 against 6 does not.
// Two clones match when they have the same parent and the same recorded generation. A pinned
// context never matches, as whoever holds the pin relies on it staying with its task.
bool equivalent(struct perf_ctx *a, struct perf_ctx *b) {
  if (a->pins || b->pins) return false;
  if (a == b->parent) return b->parent_generation == a->generation;
  if (b == a->parent) return a->parent_generation == b->generation;
  return a->parent && a->parent == b->parent && a->parent_generation == b->parent_generation;
}

// Counts of events with inherit_counts stay with their tasks across a swap.
void swap_inherit_counts(struct perf_ctx *a, struct perf_ctx *b) {
  if (!a->nr_inherit_counts) return;
  perf_ctx_update_time(a);
  struct list_head *pa = a->all_events.next, *pb = b->all_events.next;
  // Pairs events by position, which relies on both lists having the same order; equivalent
  // contexts are what makes that hold. The walk ends with the shorter list.
  while (pa != &a->all_events && pb != &b->all_events) {
    struct perf_event *ea = container_of(pa, struct perf_event, event_entry);
    struct perf_event *eb = container_of(pb, struct perf_event, event_entry);
    if ((ea->attr.flags & perf_attr_inherit_counts) && (eb->attr.flags & perf_attr_inherit_counts)) {
      // Active events are read first so that the counts and times exchanged are current.
      if (ea->state == PERF_STATE_ACTIVE) ea->pmu->read(ea);
      if (eb->state == PERF_STATE_ACTIVE) eb->pmu->read(eb);
      perf_event_update_times(ea);
      perf_event_update_times(eb);
      s64 ca = atomic64_read(&ea->count), cb = atomic64_read(&eb->count);
      // The contexts have changed tasks, so exchanging the values puts them back with their own
      // tasks: 100 and 30 become 30 and 100.
      atomic64_set(&ea->count, cb);
      atomic64_set(&eb->count, ca);
      u64 t = ea->time_enabled;
      ea->time_enabled = eb->time_enabled;
      eb->time_enabled = t;
      t = ea->time_running;
      ea->time_running = eb->time_running;
      eb->time_running = t;
      perf_event_update_userpage(ea);
      perf_event_update_userpage(eb);
    }
    pa = pa->next;
    pb = pb->next;
  }
}

}  // namespace

void perf_task_switch_out(struct task_struct *prev, struct task_struct *next) {
  if (perf_hook_users_total && prev != next) hooks_without_task_ctx(false);
  if (atomic_read(&perf_sb_switch_users)) perf_record_switch(prev, next, true);
  for (int kind = 0; kind < perf_nr_task_contexts; kind++) {
    struct perf_ctx *ctx = prev->perf_ctxs[kind];
    if (!ctx) continue;
    struct perf_cpu_ctx *cpuctx = ctx->pmu->cpu_ctx;
    // The context is not on the CPU, so there is nothing to take off.
    if (!cpuctx->current_task_ctx) continue;
    struct perf_ctx *next_ctx = next->perf_ctxs[kind];
    if (next_ctx && (ctx->parent || next_ctx->parent) && related(ctx, next_ctx) && equivalent(ctx, next_ctx)) {
      struct task_struct *t = ctx->task;
      // The cheap path: the events stay on the hardware and only ownership changes.
      // current_task_ctx keeps pointing at ctx, which now belongs to next, and perf_task_switch_in
      // recognises it by that.
      ctx->task = next_ctx->task;
      next_ctx->task = t;
      struct pmu *pmu = ctx->pmu;
      perf_pmu_disable_nested(pmu);
      // Called before the task data is exchanged, so the hook still finds the outgoing task's data
      // in ctx.
      ctx_hook(cpuctx, ctx, false);
      if (pmu->swap_task_data) {
        pmu->swap_task_data(ctx, next_ctx);
      } else {
        // task_pmu_data belongs to the task, not to the events, so it is swapped back to follow
        // its task.
        void *d = ctx->task_pmu_data;
        ctx->task_pmu_data = next_ctx->task_pmu_data;
        next_ctx->task_pmu_data = d;
      }
      perf_pmu_enable_nested(pmu);
      prev->perf_ctxs[kind] = next_ctx;
      next->perf_ctxs[kind] = ctx;
      swap_inherit_counts(ctx, next_ctx);
      continue;
    }
    perf_pmu_disable_nested(ctx->pmu);
    ctx_hook(cpuctx, ctx, false);
    perf_ctx_take_off(ctx, cpuctx, EVENT_ALL);
    perf_pmu_enable_nested(ctx->pmu);
  }
}

void perf_task_switch_in(struct task_struct *prev, struct task_struct *next) {
  for (int kind = 0; kind < perf_nr_task_contexts; kind++) {
    struct perf_ctx *ctx = next->perf_ctxs[kind];
    if (!ctx) continue;
    struct perf_cpu_ctx *cpuctx = ctx->pmu->cpu_ctx;
    // Left in place by the swap in perf_task_switch_out; just the hook is due.
    if (cpuctx->current_task_ctx == ctx) {
      ctx_hook(cpuctx, ctx, true);
      continue;
    }
    if (!ctx->event_count) continue;
    perf_pmu_disable_nested(ctx->pmu);
    // The task's pinned groups come before the CPU's flexible ones, so those give up their room
    // first. perf_ctx_pair_put_on then places both contexts.
    if (!RB_EMPTY_ROOT(&ctx->pinned_tree)) perf_ctx_take_off(&cpuctx->ctx, cpuctx, EVENT_FLEXIBLE);
    perf_ctx_pair_put_on(cpuctx, ctx);
    ctx_hook(cpuctx, ctx, true);
    perf_pmu_enable_nested(ctx->pmu);
  }
  if (atomic_read(&perf_sb_switch_users)) perf_record_switch(next, prev, false);
  if (perf_hook_users_total && prev != next) hooks_without_task_ctx(true);
}

enum hrtimer_restart perf_mux_timer_fn(struct hrtimer *timer) {
  struct perf_cpu_ctx *cpuctx = container_of(timer, struct perf_cpu_ctx, mux_timer);
  struct perf_ctx *task_ctx = cpuctx->current_task_ctx;
  // Nothing is waiting for a turn, so the timer ends, and clearing mux_timer_active records that
  // it must be started again.
  if (!cpuctx->ctx.rotate_wanted && !(task_ctx && task_ctx->rotate_wanted)) {
    cpuctx->mux_timer_active = false;
    return HRT_NORESTART;
  }
  auto pick_of = [](struct perf_ctx *ctx) -> struct perf_event * {
    if (!ctx || !ctx->rotate_wanted) return nullptr;
    ctx->rotate_wanted = false;
    // Prefers a flexible group that is on now, as it has had its turn; if none is on, the first in
    // the tree moves.
    if (!list_empty(&ctx->flexible_on)) return list_first_entry(&ctx->flexible_on, struct perf_event, active_entry);
    struct rb_tree_node *n = rb_first(&ctx->flexible_tree);
    return n ? container_of(n, struct perf_event, group_node) : nullptr;
  };
  struct perf_event *cpu_pick = pick_of(&cpuctx->ctx);
  struct perf_event *task_pick = pick_of(task_ctx);
  struct pmu *pmu = cpuctx->ctx.pmu;
  perf_pmu_disable_nested(pmu);
  // A rotation of the CPU's groups takes the task's flexible groups off as well, so that both sets
  // are placed afresh. A rotation in the task alone leaves the CPU's groups running.
  if (task_ctx && (task_pick || cpu_pick)) perf_ctx_take_off(task_ctx, cpuctx, EVENT_FLEXIBLE);
  if (cpu_pick) perf_ctx_take_off(&cpuctx->ctx, cpuctx, EVENT_FLEXIBLE);
  if (cpu_pick && !cpuctx->ctx.no_rotate) {
    // Deleting and adding again gives the group a new place in the tree, and is done while the
    // flexible groups are off.
    perf_group_tree_del(&cpuctx->ctx, cpu_pick);
    perf_group_tree_add(&cpuctx->ctx, cpu_pick);
  }
  if (task_pick && !task_ctx->no_rotate) {
    perf_group_tree_del(task_ctx, task_pick);
    perf_group_tree_add(task_ctx, task_pick);
  }
  perf_ctx_pair_put_on(cpuctx, task_ctx);
  perf_pmu_enable_nested(pmu);
  hrtimer_forward(timer, ktime_get(), (s64)cpuctx->mux_interval);
  return HRT_RESTART;
}

// The target period is count x 10^9 / (nsec x frequency), computed without
// overflowing 64 bits: operands lose low bits until the products fit.
static unsigned int width(u64 v) { return v ? 64u - (unsigned int)__builtin_clzll(v) : 0; }

// With 1000000 counts in 10 ms and a frequency of 1000, the dividend is 10^15 and the divisor
// 10^10, so the period is 100000. A product fits when the bit widths of its factors add up to at
// most 64.
static u64 target_period(u64 count, u64 nsec, u64 freq) {
  u64 billion = 1000000000ull;
  auto fits = [](u64 a, u64 b) { return width(a) + width(b) <= 64; };
  // While both products are too wide, each pass halves one factor on either side, which keeps the
  // quotient about the same.
  while (!fits(nsec, freq) && !fits(billion, count)) {
    if (width(nsec) > width(freq))
      nsec >>= 1;
    else
      freq >>= 1;
    if (width(billion) > width(count))
      billion >>= 1;
    else
      count >>= 1;
  }
  u64 dividend, divisor;
  // Just the dividend is still too wide: each halving of one of its factors is matched by halving
  // the finished divisor. The other branch does the reverse.
  if (!fits(count, billion)) {
    divisor = nsec * freq;
    while (!fits(count, billion)) {
      if (width(count) > width(billion))
        count >>= 1;
      else
        billion >>= 1;
      divisor >>= 1;
    }
    dividend = count * billion;
  } else {
    dividend = count * billion;
    while (!fits(nsec, freq)) {
      if (width(nsec) > width(freq))
        nsec >>= 1;
      else
        freq >>= 1;
      dividend >>= 1;
    }
    divisor = nsec * freq;
  }
  // A zero divisor, from a zero operand or from halving, must not reach the division.
  return divisor ? dividend / divisor : dividend;
}

void perf_freq_adjust_period(struct perf_event *event, u64 nsec, u64 count, bool restart) {
  u64 target = target_period(count, nsec, event->attr.sample_interval);
  s64 delta = (s64)(target - event->period);
  // Moves an eighth of the way, which damps swings. From 1000 towards 1800 the step is 807 / 8 =
  // 100, giving 1100; towards 200 it is -793 / 8 = -99, giving 901. Adding 7 makes even a gap of 1
  // upwards count, while gaps of up to 14 downwards change nothing.
  delta = (delta + 7) / 8;
  u64 period = event->period + (u64)delta;
  if (!period) period = 1;
  event->period = period;
  // More than eight new periods still remaining would delay the new period for long, so the rest
  // is dropped. A caller that has already stopped the event passes restart as false.
  if (event->period_remaining > (s64)(8 * period)) {
    if (restart) event->pmu->stop(event, PERF_EF_UPDATE);
    event->period_remaining = 0;
    if (restart) event->pmu->start(event, PERF_EF_RELOAD);
  }
}

void perf_tick(void) {
  unsigned long flags;
  local_irq_save(flags);
  perf_throttle_seq++;
  u64 throttled = perf_throttled_count;
  perf_throttled_count = 0;
  struct perf_ctx *ctx;
  list_for_each_entry(ctx, &perf_active_ctxs, active_ctx_entry) {
    // Without frequency events or recent throttling there is nothing to do for this context.
    if (!ctx->freq_count && !throttled) continue;
    perf_pmu_disable_nested(ctx->pmu);
    struct perf_event *event;
    list_for_each_entry(event, &ctx->all_events, event_entry) {
      if (event->state != PERF_STATE_ACTIVE) continue;
      if (event->cpu != -1 && event->cpu != 0) continue;
      if (event->pmu->event_filter && !event->pmu->event_filter(event)) continue;
      perf_pmu_disable_nested(event->pmu);
      if (event->interrupts == PERF_THROTTLED_MARKER) {
        // Clearing the marker ends the throttling; the event's interrupt count begins again from
        // zero.
        event->interrupts = 0;
        perf_throttle_record(event, true);
        event->pmu->start(event, 0);
      }
      if ((event->attr.flags & perf_attr_use_frequency) && event->attr.sample_interval) {
        // Stopping with PERF_EF_UPDATE brings the count up to date, so delta is what was counted
        // since the last tick. sample_interval holds the frequency here. If nothing was counted
        // the period stays as it is, and the event starts again without a reload.
        event->pmu->stop(event, PERF_EF_UPDATE);
        u64 now = (u64)atomic64_read(&event->count);
        s64 delta = (s64)(now - event->freq_last_count);
        event->freq_last_count = now;
        if (delta > 0) perf_freq_adjust_period(event, PERF_TICK_NSEC, (u64)delta, false);
        event->pmu->start(event, delta > 0 ? PERF_EF_RELOAD : 0);
      }
      perf_pmu_enable_nested(event->pmu);
    }
    perf_pmu_enable_nested(ctx->pmu);
  }
  local_irq_restore(flags);
}

void perf_exec_hook(void) {
  struct task_struct *cur = current_task;
  for (int kind = 0; kind < perf_nr_task_contexts; kind++) {
    struct perf_ctx *ctx = cur->perf_ctxs[kind];
    if (!ctx) continue;
    mutex_lock(&ctx->mutex);
    unsigned long flags;
    local_irq_save(flags);
    if (ctx->event_count) {
      struct perf_cpu_ctx *cpuctx = ctx->pmu->cpu_ctx;
      bool was_active = ctx->active_kinds;
      // Time is taken off while states change. It comes back through the reschedule when an event
      // was enabled, or else through the put-on below.
      if (was_active) perf_ctx_take_off(ctx, cpuctx, EVENT_TIME);
      bool enabled = false;
      unsigned int kinds = 0;
      struct perf_event *event;
      list_for_each_entry(event, &ctx->all_events, event_entry) {
        // Collected from all events, not just the newly enabled ones, and taken from the leader,
        // because a group is placed as a whole.
        kinds |= (event->group_leader->attr.flags & perf_attr_pinned) ? EVENT_PINNED : EVENT_FLEXIBLE;
        if (!(event->attr.flags & perf_attr_enable_at_exec)) continue;
        // Cleared so that the flag works for one exec only.
        event->attr.flags &= ~perf_attr_enable_at_exec;
        if (event->state >= PERF_STATE_INACTIVE) continue;
        perf_event_change_state(event, PERF_STATE_INACTIVE);
        enabled = true;
      }
      if (enabled) {
        // Enabling events makes this context differ from its clone relatives, so it must stop
        // passing for their equal in perf_task_switch_out.
        perf_ctx_unclone(ctx);
        perf_ctx_reschedule(cpuctx, ctx, kinds);
      } else if (was_active) {
        perf_ctx_put_on(ctx, cpuctx, EVENT_TIME);
      }
      // Exec clears the ranges of file filters; an inherited event's
      // filters are its parent's.
      list_for_each_entry(event, &ctx->all_events, event_entry) {
        struct perf_event *owner = event->parent ? event->parent : event;
        if (!owner->nr_file_filters || !event->filter_ranges) continue;
        unsigned int i = 0;
        struct perf_addr_filter *f;
        list_for_each_entry(f, &owner->addr_filters, entry) {
          // i follows the position in the filter list, file filter or not: for file, address, file
          // the slots 0 and 2 are cleared and slot 1 is kept. Filters beyond what the PMU has room
          // for have no slot.
          if (i >= event->pmu->nr_addr_filters) break;
          if (f->is_file) event->filter_ranges[i].start = event->filter_ranges[i].size = 0;
          i++;
        }
        event->filters_gen++;
        // A running event is stopped and started again so that it picks up the changed ranges.
        if (event->state == PERF_STATE_ACTIVE) {
          event->pmu->stop(event, PERF_EF_UPDATE);
          event->pmu->start(event, PERF_EF_RELOAD);
        }
      }
    }
    local_irq_restore(flags);
    mutex_unlock(&ctx->mutex);
  }
}

// The caller holds perf_pmus_lock for the walk over the PMUs; each context's own mutex nests
// inside it. Going offline removes all events from the CPU contexts before online is cleared, and
// the walk needs the _safe form because the removal unlinks the entry it stands on.
static void cpu_ctx_set_online(bool online) {
  struct pmu *pmu;
  list_for_each_entry(pmu, &perf_pmus, pmu_list) {
    struct perf_cpu_ctx *cpuctx = pmu->cpu_ctx;
    if (!cpuctx) continue;
    mutex_lock(&cpuctx->ctx.mutex);
    if (!online) {
      unsigned long flags;
      local_irq_save(flags);
      struct perf_ctx *ctx = &cpuctx->ctx;
      if (ctx->active_kinds) perf_ctx_take_off(ctx, cpuctx, EVENT_TIME);
      struct perf_event *e, *tmp;
      list_for_each_entry_safe(e, tmp, &ctx->all_events, event_entry) perf_ctx_remove_event(e, 1);
      local_irq_restore(flags);
    }
    cpuctx->online = online;
    mutex_unlock(&cpuctx->ctx.mutex);
  }
}

void perf_cpu_start(int cpu) {
  // The hash table comes first, so that it is there before the CPU contexts go online and software
  // events can be added.
  perf_sw_hash_cpu_start(cpu);
  mutex_lock(&perf_pmus_lock);
  perf_online_cpus |= 1ul << cpu;
  cpu_ctx_set_online(true);
  mutex_unlock(&perf_pmus_lock);
}

void perf_cpu_stop(int cpu) {
  mutex_lock(&perf_pmus_lock);
  // The reverse of the start: the contexts are emptied while the CPU still counts as online, and
  // then its bit is cleared.
  cpu_ctx_set_online(false);
  perf_online_cpus &= ~(1ul << cpu);
  mutex_unlock(&perf_pmus_lock);
}
