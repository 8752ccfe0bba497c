// Request quality-of-service policies: a chain per request queue whose
// members watch bios and requests at fixed points of their life, and the
// shared services a policy uses (a wait slot with an in-flight count, a
// fair wait for a slot, the depth-scaling arithmetic).  No policy
// registers in this system, so every chain is empty.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"

struct bio;
struct request;
struct request_queue;
struct qos_policy;

struct qos_policy_ops {
  void (*throttle)(struct qos_policy *p, struct bio *bio);
  void (*track)(struct qos_policy *p, struct request *rq, struct bio *bio);
  void (*merge)(struct qos_policy *p, struct request *rq, struct bio *bio);
  void (*issue)(struct qos_policy *p, struct request *rq);
  void (*requeue)(struct qos_policy *p, struct request *rq);
  void (*done)(struct qos_policy *p, struct request *rq);
  void (*done_bio)(struct qos_policy *p, struct bio *bio);
  void (*cleanup)(struct qos_policy *p, struct bio *bio);
  void (*queue_depth_changed)(struct qos_policy *p);
  void (*exit)(struct qos_policy *p);
};

struct qos_policy {
  const struct qos_policy_ops *ops;
  struct request_queue *queue;
  s32 id;
  struct qos_policy *next;
};

struct qos_wait_slot {
  struct wait_queue_head wait;
  atomic_t inflight;
};

struct qos_depth {
  u32 max_depth;
  s32 scale_step;
  bool scaled_max;
  u32 queue_depth;
  u32 default_depth;
};

// The hook points; callers call them only when the queue's chain is not empty.
void qos_run_throttle(struct request_queue *q, struct bio *bio);
void qos_run_track(struct request_queue *q, struct request *rq, struct bio *bio);
void qos_run_cleanup(struct request_queue *q, struct bio *bio);
void qos_run_merge(struct request_queue *q, struct request *rq, struct bio *bio);
void qos_run_issue(struct request_queue *q, struct request *rq);
void qos_run_requeue(struct request_queue *q, struct request *rq);
void qos_run_done(struct request_queue *q, struct request *rq);
void qos_run_done_bio(struct request_queue *q, struct bio *bio);
void qos_run_depth_changed(struct request_queue *q);
// Unhooks every policy from the head and calls each one's exit.
void qos_exit_all(struct request_queue *q);
// Links a policy at the head of the queue's chain.
void qos_add(struct request_queue *q, struct qos_policy *p);

bool qos_slot_inc_below(struct qos_wait_slot *slot, int limit);
typedef bool (*qos_acquire_fn)(struct qos_wait_slot *slot, void *data);
typedef void (*qos_cleanup_fn)(struct qos_wait_slot *slot, void *data);
void qos_wait_for_slot(struct qos_wait_slot *slot, void *data, qos_acquire_fn acquire, qos_cleanup_fn cleanup);
bool qos_depth_recompute(struct qos_depth *d);
bool qos_depth_step_up(struct qos_depth *d);
bool qos_depth_step_down(struct qos_depth *d, bool hard);
