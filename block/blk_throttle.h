// The throttling policy's records: service queues with their lanes of
// held bios, the per-group limits and budgets, and the per-queue state.
#pragma once

#include "nolvo/blk-cgroup.h"
#include "nolvo/jiffies.h"
#include "nolvo/rbtree.h"
#include "nolvo/timer.h"
#include "nolvo/workqueue.h"

struct throttle_group;

// A list of held bios of one group in one service queue.
struct bio_lane {
  struct list_head link;         // in a lanes list while it holds bios
  struct bio_fifo bios;
  struct throttle_group *owner;
};

struct throttle_service {
  struct throttle_service *parent;  // none for the queue's top one
  struct list_head lanes[2];
  u32 nr_queued[2];
  struct rb_tree_root pending;      // child groups by dispatch time
  struct rb_tree_node *first_pending;
  u32 nr_pending;
  unsigned long first_dispatch;
  struct wheel_timer timer;
};

#define THROTTLE_PENDING 0x1u
#define THROTTLE_WAS_EMPTY 0x2u

struct throttle_queue_state;

struct throttle_group {
  struct blkg_pstate header;
  struct rb_tree_node tree_node;
  struct throttle_queue_state *qstate;
  struct throttle_service service;
  struct bio_lane own_lane[2];
  struct bio_lane up_lane[2];
  unsigned long dispatch_time;
  u32 flags;
  bool has_rules[2];
  u64 bps[2];
  u64 bps_conf[2];
  u32 iops[2];
  u32 iops_conf[2];
  u64 bytes_disp[2];
  u32 io_disp[2];
  unsigned long slice_start[2];
  unsigned long slice_end[2];
  atomic_t split_count[2];
  struct blkg_rwstat stat_bytes;
  struct blkg_rwstat stat_ios;
};

struct throttle_queue_state {
  struct throttle_service top;
  struct request_queue *queue;
  u32 nr_queued[2];
  u32 slice;
  struct work_item release_work;
};

// Slice length, timer horizon (in slices), dispatch batches.
constexpr unsigned long THROTTLE_SLICE = HZ / 10;
constexpr unsigned int THROTTLE_ARM_SLICES = 8;
constexpr unsigned int THROTTLE_GRP_QUANTUM_READS = 6;
constexpr unsigned int THROTTLE_GRP_QUANTUM_WRITES = 2;
constexpr unsigned int THROTTLE_RUN_QUANTUM = 32;
constexpr u64 THROTTLE_DISCARD_CHARGE = 512;

extern struct blkcg_policy throttle_policy;

// True when the policy took the bio (it submits it again later).
bool throttle_bio_check(struct bio *bio);
void throttle_count_split(struct bio *bio);
int throttle_queue_init(struct request_queue *q);
void throttle_queue_exit(struct request_queue *q);
void throttle_queue_register(struct request_queue *q);
void throttle_subsys_init(void);

// Arithmetic open to the test suite.
struct throttle_group *blkg_to_tg(struct blkg *blkg);
bool throttle_may_pass(struct throttle_group *tg, struct bio *bio, unsigned long *wait);
void throttle_slice_restart(struct throttle_group *tg, int rw);
void throttle_slice_trim(struct throttle_group *tg, int rw);
void throttle_charge(struct throttle_group *tg, struct bio *bio);
int throttle_max_apply(struct throttle_group *tg, char *body);
size_t throttle_max_line(struct throttle_group *tg, char *buf, size_t size);
void throttle_config_applied(struct throttle_group *tg);
