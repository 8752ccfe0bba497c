// Fair bandwidth: a task group may run its fair tasks for `quota` ns of
// every `period`.  The group's queue takes grants from the group's pool as
// it runs; a queue whose grant is gone is throttled (its entity and, as they
// empty, its ancestors' entities leave their queues) until the period timer
// refills the pool and hands it out again.
#include "nolvo/kernel.h"
#include "nolvo/hrtimer.h"
#include "nolvo/jiffies.h"
#include "nolvo/list.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/time.h"
#include "sched_internal.h"

// The grant size in µs (the "kernel" sysctl).
unsigned int sched_cfs_bandwidth_slice_us = 5000;

constexpr s64 min_queue_runtime = 1000000;
constexpr s64 slack_period = 5000000;
constexpr s64 min_expiration = 2000000;
// The sum of the two values above, 5 ms + 2 ms: a slack timer armed with at least this much left
// still fires 2 ms or more ahead of the refill.
constexpr s64 slack_margin = 7000000;
constexpr u64 max_scaled_period = 1000000000;

// The sysctl can change at any time, hence READ_ONCE. Widening to u64 before the multiplication
// keeps large settings from wrapping at 32 bits.
static inline u64 grant_size(void) { return (u64)READ_ONCE(sched_cfs_bandwidth_slice_us) * NSEC_PER_USEC; }
static inline struct fair_bandwidth *bandwidth_of(struct fair_queue *q) { return &q->owner_group->bandwidth; }

static s64 timer_now(struct hrtimer *timer) { return timer->hrt_base->get_time(); }

// Asked separately because a timer whose callback is running need not be queued, so its remaining
// time alone would not show that a refill is under way.
static bool period_timer_running_callback(struct fair_bandwidth *bw) {
  struct hrtimer *t = &bw->refill_timer;
  return t->hrt_base && t->hrt_base->now_running == t;
}

// ns until the period timer fires; negative when it is not queued.
static s64 period_timer_remaining(struct fair_bandwidth *bw) {
  if (!hrtimer_is_queued(&bw->refill_timer)) return -1;
  return hrtimer_get_expires(&bw->refill_timer) - timer_now(&bw->refill_timer);
}

// Sets the pool rather than adding to it, so run time left from one period does not pile up in the
// next.
void fair_bandwidth_refill(struct fair_bandwidth *bw) {
  if (bw->quota != FAIR_QUOTA_UNLIMITED) bw->runtime_pool = bw->quota;
}

void fair_bandwidth_start(struct fair_bandwidth *bw) {
  // The flag stays set until the period callback decides to stop, so repeated grant requests do
  // not restart a running timer.
  if (bw->refill_active) return;
  bw->refill_active = 1;
  struct hrtimer *timer = &bw->refill_timer;
  // Moves the old expiry past now in whole periods, which keeps the timer's phase after an idle
  // stretch.
  hrtimer_forward(timer, timer_now(timer), (s64)bw->period);
  hrtimer_start(timer, hrtimer_get_expires(timer), HRT_ABS | HRT_PINNED | HRT_HARD);
}

// Tops the queue's grant up by `wanted` from the pool: true when the queue
// has run time left afterwards.
static bool request_grant(struct fair_queue *q, u64 wanted) {
  struct fair_bandwidth *bw = bandwidth_of(q);
  u64 amount = 0;
  if (bw->quota == FAIR_QUOTA_UNLIMITED) {
    amount = wanted;
  } else {
    fair_bandwidth_start(bw);
    if (bw->runtime_pool > 0) {
      // May fall short: with 3 ms in the pool and 5.2 ms wanted, the queue gets 3 ms and the pool
      // drops to 0.
      amount = min(bw->runtime_pool, wanted);
      bw->runtime_pool -= amount;
      // Tells period_refill that the pool was used, so the timer runs on for at least another
      // period.
      bw->idle_period = 0;
    }
  }
  q->runtime_left += (s64)amount;
  // A partial grant may not cover the debt, so the balance decides, not the amount received.
  return q->runtime_left > 0;
}

void fair_runtime_charge(struct fair_queue *q, u64 delta) {
  if (!q->bandwidth_enabled) return;
  q->runtime_left -= (s64)delta;
  // A throttled queue is still charged but asks for nothing; its debt is paid off in
  // fair_distribute_runtime.
  if (q->runtime_left > 0 || q->throttled) return;
  // Asks for one grant plus the debt: at -0.2 ms with a 5 ms grant it wants 5.2 ms, ending at 5
  // ms. On failure this only requests a reschedule; the throttling itself is done through
  // fair_check_runtime.
  if (!request_grant(q, (u64)((s64)grant_size() - q->runtime_left)) && q->current_entity)
    resched_current(q->owner_rq);
}

static int throttle_down(struct task_group *tg, void *data) {
  struct fair_queue *q = tg->fair_queues;
  // Runs for each group in the subtree. Only the outermost throttle records the clock, so the test
  // must come before the increment; nested throttles just deepen the count.
  if (!q->throttle_depth) q->throttled_task_clock = q->owner_rq->task_clock;
  q->throttle_depth++;
  return 0;
}

static int unthrottle_up(struct task_group *tg, void *data) {
  struct fair_queue *q = tg->fair_queues;
  if (--q->throttle_depth == 0) q->throttled_task_time += q->owner_rq->task_clock - q->throttled_task_clock;
  return 0;
}

bool fair_throttle_queue(struct fair_queue *q) {
  struct run_queue *rq = q->owner_rq;
  struct task_group *tg = q->owner_group;
  // Last try before throttling, for just enough to reach 1 ns: a balance of -300 asks for 301.
  if (request_grant(q, (u64)(1 - q->runtime_left))) return false;
  list_add_tail(&q->throttled_link, &tg->bandwidth.throttled_queues);
  task_group_tree_walk(tg, throttle_down, task_group_walk_nop, nullptr);
  u32 task_delta = q->group_runnable_count, idle_delta = q->idle_policy_count;
  bool dequeue = true;
  struct fair_entity *se = tg->fair_entities;
  for (; se; se = se->parent) {
    // An entity already off its queue ends the climb with se non-null, so the run queue's total
    // below is left alone.
    if (!se->queued) break;
    struct fair_queue *pq = se->queue;
    if (dequeue)
      fair_dequeue_entity(pq, se, DEQUEUE_SLEEP);
    else if (pq == &rq->fair_queue)
      cpufreq_update_util(rq, 0);
    pq->group_runnable_count -= task_delta;
    pq->idle_policy_count -= idle_delta;
    // The parent queue still has other load, so its own entity must stay queued; from here up only
    // the counts shrink.
    if (pq->load.weight) dequeue = false;
  }
  if (!se) rq->runnable_count -= task_delta;
  q->throttled = 1;
  q->throttled_since = rq->clock;
  return true;
}

bool fair_check_runtime(struct fair_queue *q) {
  if (!q->bandwidth_enabled || q->runtime_left > 0) return false;
  if (q->throttled) return true;
  return fair_throttle_queue(q);
}

void fair_unthrottle_queue(struct fair_queue *q) {
  struct run_queue *rq = q->owner_rq;
  struct task_group *tg = q->owner_group;
  q->throttled = 0;
  // The clock must be fresh before the throttled time is computed from it.
  runqueue_clock_update(rq);
  tg->bandwidth.throttled_time += rq->clock - q->throttled_since;
  list_del_init(&q->throttled_link);
  task_group_tree_walk(tg, task_group_walk_nop, unthrottle_up, nullptr);
  // Nothing became runnable here, so there is no entity to put back; the throttle accounting above
  // is already closed.
  if (!q->load.weight) return;
  u32 task_delta = q->group_runnable_count, idle_delta = q->idle_policy_count;
  struct fair_entity *se = tg->fair_entities;
  for (; se; se = se->parent) {
    // From the first ancestor still queued, the second loop only adds to the counts; enqueuing it
    // again would be wrong.
    if (se->queued) break;
    struct fair_queue *pq = se->queue;
    fair_enqueue_entity(pq, se, ENQUEUE_WAKEUP);
    pq->group_runnable_count += task_delta;
    pq->idle_policy_count += idle_delta;
    // A throttled ancestor keeps these tasks off the CPU, so the run queue's total must not grow
    // yet. They are now in that ancestor's group_runnable_count, which its own unthrottling passes
    // upward.
    if (pq->throttled) goto done;
  }
  for (; se; se = se->parent) {
    struct fair_queue *pq = se->queue;
    if (pq == &rq->fair_queue) cpufreq_update_util(rq, 0);
    pq->group_runnable_count += task_delta;
    pq->idle_policy_count += idle_delta;
    if (pq->throttled) goto done;
  }
  rq->runnable_count += task_delta;
done:
  // The idle task would otherwise keep running although fair work has just appeared.
  if (rq->running == rq->idle_task_ref && rq->fair_queue.entity_count) resched_current(rq);
}

static void slack_timer_arm(struct fair_bandwidth *bw) {
  if (period_timer_running_callback(bw)) return;
  s64 left = period_timer_remaining(bw);
  // The refill is near enough to serve the throttled queues itself. A negative value means no
  // refill is queued, so the slack timer is still worth arming.
  if (left >= 0 && left < slack_margin) return;
  if (bw->slack_armed) return;
  bw->slack_armed = 1;
  hrtimer_start(&bw->slack_return_timer, slack_period, HRT_REL | HRT_HARD);
}

// A queue that went idle keeps 1 ms of its grant and gives the rest back.
void fair_return_runtime(struct fair_queue *q) {
  struct fair_bandwidth *bw = bandwidth_of(q);
  // With 4 ms left, 3 ms go back and 1 ms stays, so a short wakeup needs no new grant.
  s64 slack = q->runtime_left - min_queue_runtime;
  if (slack <= 0) return;
  if (bw->quota != FAIR_QUOTA_UNLIMITED) {
    bw->runtime_pool += (u64)slack;
    // Handing out is left to the slack timer, and only when more than one grant has gathered and
    // someone is waiting for it.
    if (bw->runtime_pool > grant_size() && !list_empty(&bw->throttled_queues)) slack_timer_arm(bw);
  }
  q->runtime_left -= slack;
}

void fair_distribute_runtime(struct fair_bandwidth *bw) {
  struct fair_queue *q, *next;
  // The safe iterator is needed because unthrottling unlinks the queue from this list.
  list_for_each_entry_safe(q, next, &bw->throttled_queues, throttled_link) {
    if (!bw->runtime_pool) break;
    if (!q->throttled) continue;
    // Each queue gets only its debt plus 1 ns, which spreads the pool widely: at -2000000 it takes
    // 2000001 and may run again. Further time comes from its own grant requests.
    u64 amount = min(bw->runtime_pool, (u64)(1 - q->runtime_left));
    bw->runtime_pool -= amount;
    q->runtime_left += (s64)amount;
    if (q->runtime_left > 0) fair_unthrottle_queue(q);
  }
}

// One period's work, `overrun` periods on: true when the timer may stop.
static bool period_refill(struct fair_bandwidth *bw, u64 overrun) {
  if (bw->quota == FAIR_QUOTA_UNLIMITED) return true;
  bool throttled = !list_empty(&bw->throttled_queues);
  bw->period_count += (int)overrun;
  // Stopping takes two quiet periods: the first sets idle_period, and the second finds it still
  // set because no grant was taken in between.
  if (bw->idle_period && !throttled) return true;
  // Several missed periods still bring one quota, though the counters advance by the full overrun.
  fair_bandwidth_refill(bw);
  if (!throttled) {
    bw->idle_period = 1;
    return false;
  }
  bw->throttled_count += (int)overrun;
  while (throttled && bw->runtime_pool > 0) {
    fair_distribute_runtime(bw);
    throttled = !list_empty(&bw->throttled_queues);
  }
  bw->idle_period = 0;
  return false;
}

// Each warning has its own limit, so one cannot hide the other.
static DEFINE_RATELIMIT_RECORD(period_scale_ratelimit, 5 * HZ, 10);
static DEFINE_RATELIMIT_RECORD(period_noscale_ratelimit, 5 * HZ, 10);

// A callback that keeps overrunning: the period (with the quota) doubles
// while it stays below 1 s.
static void period_scale_up(struct fair_bandwidth *bw) {
  u64 new_period = bw->period * 2;
  // From 100 ms the period goes to 200, 400 and 800 ms; 1600 ms is past the limit, so then only
  // the warning remains. Doubling the quota as well keeps the group's share of CPU time.
  if (new_period < max_scaled_period) {
    bw->period = new_period;
    // Doubled with the period: a product with the period would overflow.
    if (bw->quota != FAIR_QUOTA_UNLIMITED) bw->quota *= 2;
    if (__ratelimit(&period_scale_ratelimit))
      pr_warn("cfs_period_timer[cpu%d]: period too short, scaling up (new cfs_period_us = %lld, cfs_quota_us = %lld)\n",
              0, (long long)(bw->period / NSEC_PER_USEC), (long long)(bw->quota / NSEC_PER_USEC));
  } else if (__ratelimit(&period_noscale_ratelimit)) {
    pr_warn("cfs_period_timer[cpu%d]: period too short, but cannot scale up without losing precision "
            "(cfs_period_us = %lld, cfs_quota_us = %lld)\n",
            0, (long long)(bw->period / NSEC_PER_USEC), (long long)(bw->quota / NSEC_PER_USEC));
  }
}

static enum hrtimer_restart sched_cfs_period_timer(struct hrtimer *timer) {
  struct fair_bandwidth *bw = container_of(timer, struct fair_bandwidth, refill_timer);
  unsigned long flags;
  bool idle = false;
  int passes = 0;
  local_irq_save(flags);
  for (;;) {
    // Returns how many periods have passed and moves the expiry beyond now. Zero means the
    // callback has caught up, which ends the loop.
    u64 overrun = hrtimer_forward(timer, timer_now(timer), (s64)bw->period);
    if (!overrun) break;
    idle = period_refill(bw, overrun);
    // The fourth pass in one callback means the work takes longer than the period, so the period
    // is stretched and the count starts over.
    if (++passes > 3) {
      period_scale_up(bw);
      passes = 0;
    }
  }
  // Must go with HRT_NORESTART: with the flag still set, fair_bandwidth_start would never start
  // the timer again.
  if (idle) bw->refill_active = 0;
  local_irq_restore(flags);
  return idle ? HRT_NORESTART : HRT_RESTART;
}

static enum hrtimer_restart fair_slack_timer_expired(struct hrtimer *timer) {
  struct fair_bandwidth *bw = container_of(timer, struct fair_bandwidth, slack_return_timer);
  unsigned long flags;
  local_irq_save(flags);
  // Cleared first, whatever follows, so that later returns can arm the timer again.
  bw->slack_armed = 0;
  s64 left = period_timer_remaining(bw);
  // With a refill running or under 2 ms away, the period timer will hand out run time anyway.
  bool soon = period_timer_running_callback(bw) || (left >= 0 && left < min_expiration);
  if (!soon && bw->quota != FAIR_QUOTA_UNLIMITED && bw->runtime_pool > grant_size()) fair_distribute_runtime(bw);
  local_irq_restore(flags);
  return HRT_NORESTART;
}

void fair_bandwidth_init(struct fair_bandwidth *bw) {
  // An empty pool does no harm while the quota is unlimited, since request_grant then grants
  // without reading it.
  bw->runtime_pool = 0;
  bw->quota = FAIR_QUOTA_UNLIMITED;
  bw->period = 100 * NSEC_PER_MSEC;
  INIT_LIST_HEAD(&bw->throttled_queues);
  hrtimer_init(&bw->refill_timer, CLOCK_MONOTONIC, HRT_ABS | HRT_PINNED | HRT_HARD);
  bw->refill_timer.callback = sched_cfs_period_timer;
  hrtimer_init(&bw->slack_return_timer, CLOCK_MONOTONIC, HRT_REL | HRT_HARD);
  bw->slack_return_timer.callback = fair_slack_timer_expired;
  bw->slack_armed = 0;
}
