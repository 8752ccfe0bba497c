// Request latency statistics: windows of buckets of request service times
// (hand-off to the driver until completion), folded when the window's
// timer fires and handed to the window's owner.
#pragma once

#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"

struct request;
struct request_queue;

struct stat_sample {
  u64 mean;
  u64 min;   // all ones when empty
  u64 max;
  u32 nr_samples;
  u64 batch;  // sum of the samples since the last fold
};

struct stat_callback {
  struct list_head list;            // in the queue's windows (read under RCU)
  struct wheel_timer timer;         // pending: the window is active
  struct stat_sample *cpu_stat;     // one accumulator per bucket (one processor)
  int (*bucket_fn)(const struct request *rq);
  u32 buckets;
  struct stat_sample *stat;         // results, one per bucket
  void (*timer_fn)(struct stat_callback *cb);
  void *data;
  struct rcu_entry rcu;
};

struct queue_stats {
  struct list_head callbacks;
  bool enable_accounting;
  spinlock_t lock;
};

#define POLL_STATS_BUCKETS 16

struct queue_stats *queue_stats_create(void);
void queue_stats_destroy(struct queue_stats *stats);
struct stat_callback *stat_cb_create(void (*timer_fn)(struct stat_callback *), int (*bucket_fn)(const struct request *),
                                     unsigned int buckets, void *data);
void stat_cb_attach(struct request_queue *q, struct stat_callback *cb);
void stat_cb_detach(struct request_queue *q, struct stat_callback *cb);
void stat_cb_free(struct stat_callback *cb);
static inline bool stat_cb_active(struct stat_callback *cb) { return timer_pending(&cb->timer); }
// Starts the window for `ticks`.
void stat_cb_activate(struct stat_callback *cb, unsigned long ticks);
void blk_stat_enable_accounting(struct request_queue *q);
void stat_record_request(struct request *rq, u64 now);
void stat_reset(struct stat_sample *s);
void stat_add_sample(struct stat_sample *s, u64 value);
void stat_merge(struct stat_sample *dst, const struct stat_sample *src);
// The poll window's end: buckets with samples are published on the queue.
void poll_stats_publish(struct stat_callback *cb);
