// I/O contexts: a task's I/O priority and its links to the per-queue
// records of an I/O scheduler, shared by the threads that share I/O state.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/compiler.h"
#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/workqueue.h"
#include "nolvo/xarray.h"

struct io_ctx_link;
struct request_queue;
struct task_struct;
struct kmem_cache;

struct io_ctx {
  atomic_t refs;          // the context is freed at 0
  atomic_t active_users;  // at 0 the links are told the context exits
  atomic_t task_count;    // tasks sharing the context
  u16 io_priority;
  struct xa_array link_tree;       // links by queue id (nodes allocated atomically)
  struct io_ctx_link *link_hint;   // the last link found
  struct list_head link_list;
  struct work_item reaper;         // destroys the links and frees the context
};

#define ICQ_EXITED 0x4u
#define ICQ_DESTROYED 0x8u

struct io_ctx_link {
  struct request_queue *queue;
  struct io_ctx *ctx;
  struct list_head queue_entry;
  union {
    struct list_head ctx_entry;
    struct rcu_entry rcu;
  };
  struct kmem_cache *cache;  // remembered before the RCU head takes ctx_entry's place
  unsigned int flags;
};

// What a scheduler type gives the links of its queues: their cache and its
// init and exit operations.
struct io_link_type {
  struct kmem_cache *cache;
  void (*init_link)(struct io_ctx_link *link);
  void (*exit_link)(struct io_ctx_link *link);
};

// The part of an attached scheduler instance (request_queue::io_sched)
// that the context links read.
struct io_sched_instance {
  const struct io_link_type *links;
};

void io_ctx_get(struct io_ctx *ioc);
void io_ctx_put(struct io_ctx *ioc);
void io_ctx_put_active(struct io_ctx *ioc);
void ioc_task_release(struct task_struct *task);
int io_ctx_create_for_task(struct task_struct *task, gfp_t flags, int node);
struct io_ctx *io_ctx_get_for_task(struct task_struct *task, gfp_t flags, int node);
struct io_ctx_link *ioc_lookup_icq(struct io_ctx *ioc, struct request_queue *q);
struct io_ctx_link *io_ctx_link_create(struct io_ctx *ioc, struct request_queue *q, gfp_t flags);
void io_ctx_queue_clear(struct request_queue *q);
// At creation: share the caller's context (CLONE_SHARE_IO) or give the
// child one with the caller's non-default priority (none when out of
// memory): 0.
int io_context_fork(u64 clone_flags, struct task_struct *child);

// ---- I/O priorities -----------------------------------------------------------------------------

#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_PRIO_MASK ((1u << IOPRIO_CLASS_SHIFT) - 1)
#define IOPRIO_PRIO_CLASS(v) ((unsigned int)(v) >> IOPRIO_CLASS_SHIFT)
#define IOPRIO_PRIO_DATA(v) ((unsigned int)(v) & IOPRIO_PRIO_MASK)
#define IOPRIO_PRIO_VALUE(cls, data) (((unsigned int)(cls) << IOPRIO_CLASS_SHIFT) | (unsigned int)(data))

enum ioprio_class : unsigned int {
  IOPRIO_CLASS_NONE = 0,
  IOPRIO_CLASS_RT = 1,
  IOPRIO_CLASS_BE = 2,
  IOPRIO_CLASS_IDLE = 3,
};
#define IOPRIO_BE_NR 8
#define IOPRIO_NORM 4
#define IOPRIO_WHO_PROCESS 1
#define IOPRIO_WHO_PGRP 2
#define IOPRIO_WHO_USER 3
// Reported for a task without a context; used for class 0 when comparing.
#define IOPRIO_DEFAULT IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, IOPRIO_NORM)
#define IOPRIO_COMPARE_NONE IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM)

int ioprio_validate_for_caller(int ioprio);
int set_task_ioprio(struct task_struct *task, int ioprio);
int ioprio_pick_best(int a, int b);
// The task's priority value, IOPRIO_DEFAULT without a context.
int task_ioprio_value(struct task_struct *task);
