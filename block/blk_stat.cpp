// Request latency statistics: windows that sort finished requests into
// buckets, accumulate their service times and hand the folded results to
// their owner when the window's timer fires.  One processor: each window
// has one set of accumulators.
#include "nolvo/blk-stat.h"
#include "nolvo/blk_mq.h"
#include "nolvo/blkdev.h"
#include "nolvo/bug.h"
#include "nolvo/jiffies.h"
#include "nolvo/math64.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/x86/processor.h"
#include "blk_internal.h"

// Sorts the service times of finished requests into buckets over a timed window.
// stat_record_request adds samples to cpu_stat of the running windows on the queue's list; when a
// window's timer fires, stat_window_end folds them into stat and calls the owner. Changes to the
// list take the lock, while recording walks it under the RCU read lock, which is why windows are
// freed through call_rcu. An owner creates, attaches and activates a window, and detaches it
// before freeing it.
void stat_reset(struct stat_sample *s) {
  s->mean = 0;
  // The largest value, so that the first sample becomes the minimum.
  s->min = ~0ull;
  s->max = 0;
  s->nr_samples = 0;
  s->batch = 0;
}

void stat_add_sample(struct stat_sample *s, u64 value) {
  if (value < s->min) s->min = value;
  if (value > s->max) s->max = value;
  // The sum alone is kept here; the mean is left for stat_merge, which saves a division per
  // request.
  s->batch += value;
  s->nr_samples++;
}

// Expects src to be an accumulator whose sum is in batch; its mean is not read. A dst with mean
// 100 over 2 samples and a src with batch 400 over 2 give (400 + 200) / 4 = 150. An empty src
// returns early, which also rules out a division by zero.
void stat_merge(struct stat_sample *dst, const struct stat_sample *src) {
  if (!src->nr_samples) return;
  if (src->min < dst->min) dst->min = src->min;
  if (src->max > dst->max) dst->max = src->max;
  dst->mean = div64_u64(src->batch + dst->mean * dst->nr_samples, (u64)dst->nr_samples + src->nr_samples);
  dst->nr_samples += src->nr_samples;
}

struct queue_stats *queue_stats_create(void) {
  auto *stats = (struct queue_stats *)kzalloc(sizeof(struct queue_stats), GFP_KERNEL);
  if (!stats) return nullptr;
  INIT_LIST_HEAD(&stats->callbacks);
  spin_lock_init(&stats->lock);
  stats->enable_accounting = false;
  return stats;
}

// Null is accepted. The windows must be detached by now, since they would keep links into the
// freed list head.
void queue_stats_destroy(struct queue_stats *stats) {
  if (!stats) return;
  WARN_ON(!list_empty(&stats->callbacks));
  kfree(stats);
}

namespace {

void stat_window_end(struct wheel_timer *timer) {
  struct stat_callback *cb = container_of(timer, struct stat_callback, timer);
  // Clearing stat first makes the owner see this window alone and no sum over earlier ones.
  for (unsigned int b = 0; b < cb->buckets; b++) stat_reset(&cb->stat[b]);
  for (unsigned int b = 0; b < cb->buckets; b++) {
    stat_merge(&cb->stat[b], &cb->cpu_stat[b]);
    stat_reset(&cb->cpu_stat[b]);
  }
  // The timer is not armed again here; an owner that wants another window calls stat_cb_activate.
  cb->timer_fn(cb);
}

void stat_cb_free_rcu(struct rcu_entry *head) {
  struct stat_callback *cb = container_of(head, struct stat_callback, rcu);
  kfree(cb->cpu_stat);
  kfree(cb->stat);
  kfree(cb);
}

struct queue_stats *stats_of(struct request_queue *q) { return (struct queue_stats *)q->stat_windows; }

} // namespace

struct stat_callback *stat_cb_create(void (*timer_fn)(struct stat_callback *), int (*bucket_fn)(const struct request *),
                                     unsigned int buckets, void *data) {
  // The upper bound keeps the byte size of each array within 32 bits.
  if (!buckets || buckets > 0xffffffffu / sizeof(struct stat_sample)) return nullptr;
  struct stat_callback *cb = (struct stat_callback *)kzalloc(sizeof(*cb), GFP_KERNEL);
  if (!cb) return nullptr;
  cb->stat = (struct stat_sample *)kcalloc(buckets, sizeof(struct stat_sample), GFP_KERNEL);
  cb->cpu_stat = (struct stat_sample *)kcalloc(buckets, sizeof(struct stat_sample), GFP_KERNEL);
  // Either allocation may have failed; kfree ignores a null pointer, so one path covers both.
  if (!cb->stat || !cb->cpu_stat) {
    kfree(cb->stat);
    kfree(cb->cpu_stat);
    kfree(cb);
    return nullptr;
  }
  INIT_LIST_HEAD(&cb->list);
  cb->timer_fn = timer_fn;
  cb->bucket_fn = bucket_fn;
  cb->buckets = buckets;
  cb->data = data;
  init_timer_key(&cb->timer, stat_window_end, 0, "cb->timer", nullptr);
  return cb;
}

void stat_cb_attach(struct request_queue *q, struct stat_callback *cb) {
  struct queue_stats *stats = stats_of(q);
  // This must precede the linking, as samples may arrive once the window is on the list. Zeroed
  // memory would not do, because a minimum of 0 could never be replaced.
  for (unsigned int b = 0; b < cb->buckets; b++) stat_reset(&cb->cpu_stat[b]);
  unsigned long flags;
  spin_lock_irqsave(&stats->lock, flags);
  list_add_tail(&cb->list, &stats->callbacks);
  blk_queue_flag_set(QUEUE_FLAG_STATS, q);
  spin_unlock_irqrestore(&stats->lock, flags);
}

void stat_cb_detach(struct request_queue *q, struct stat_callback *cb) {
  struct queue_stats *stats = stats_of(q);
  unsigned long flags;
  spin_lock_irqsave(&stats->lock, flags);
  list_del_init(&cb->list);
  // The flag stays while another window or enabled accounting still needs the statistics.
  if (list_empty(&stats->callbacks) && !stats->enable_accounting) blk_queue_flag_clear(QUEUE_FLAG_STATS, q);
  spin_unlock_irqrestore(&stats->lock, flags);
  // A window end still running finishes before the window may go.
  while (try_to_del_timer_sync(&cb->timer) < 0) cpu_relax();
}

// Detach the window first: the delay protects readers already on it, but does not take it off the
// list.
void stat_cb_free(struct stat_callback *cb) {
  if (cb) call_rcu(&cb->rcu, stat_cb_free_rcu);
}

// Activating a window that is already running moves its end to ticks from now.
void stat_cb_activate(struct stat_callback *cb, unsigned long ticks) { mod_timer(&cb->timer, jiffies + ticks); }

void blk_stat_enable_accounting(struct request_queue *q) {
  struct queue_stats *stats = stats_of(q);
  unsigned long flags;
  spin_lock_irqsave(&stats->lock, flags);
  // Nothing here turns this off again, so detaching the last window no longer clears the queue's
  // flag.
  stats->enable_accounting = true;
  blk_queue_flag_set(QUEUE_FLAG_STATS, q);
  spin_unlock_irqrestore(&stats->lock, flags);
}

void stat_record_request(struct request *rq, u64 now) {
  struct request_queue *q = rq->queue;
  struct queue_stats *stats = stats_of(q);
  if (!stats) return;
  // A start time later than now counts as 0, where the unsigned difference would wrap to a huge
  // value.
  u64 value = now >= rq->io_start_time_ns ? now - rq->io_start_time_ns : 0;
  rcu_read_lock();
  struct stat_callback *cb;
  list_for_each_entry(cb, &stats->callbacks, list) {
    if (!stat_cb_active(cb)) continue;
    int bucket = cb->bucket_fn(rq);
    // A negative bucket means the owner doesn't want this request. Other results must be below
    // cb->buckets, as they index the array directly.
    if (bucket < 0) continue;
    stat_add_sample(&cb->cpu_stat[bucket], value);
  }
  rcu_read_unlock();
}

// Fits as a window's timer_fn when data is the queue and the window has at least
// POLL_STATS_BUCKETS buckets. Buckets without samples keep the figures of an earlier window.
void poll_stats_publish(struct stat_callback *cb) {
  auto *q = (struct request_queue *)cb->data;
  for (unsigned int b = 0; b < POLL_STATS_BUCKETS; b++)
    if (cb->stat[b].nr_samples) q->poll_stat[b] = cb->stat[b];
}
