// The block control group ("io" on the unified hierarchy, "blkio" on
// version-1 ones): one blkcg per control group, one blkg per pair of
// control group and request queue, and up to five policies that keep
// their own data in both.  One processor: the "per-CPU" counters are a
// single record each.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/atomic64.h"
#include "nolvo/bio.h"
#include "nolvo/cgroup.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/percpu-refcount.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"
#include "nolvo/workqueue.h"
#include "nolvo/xarray.h"

struct request_queue;
struct gendisk;
struct seq_file;
struct blkcg;
struct blkg;

#define BLKCG_MAX_POLS 5

// Counter slots of a blkg_iocount.
enum blkg_io_slot : int { BLKG_IO_READ = 0, BLKG_IO_WRITE = 1, BLKG_IO_DISCARD = 2, BLKG_IO_NR = 3 };

struct blkg_iocount {
  u64 bytes[BLKG_IO_NR];
  u64 ios[BLKG_IO_NR];
};
struct blkg_iocount_pair {
  struct blkg_iocount cur;
  struct blkg_iocount last;
};

// Read/write statistics a policy keeps: read, write, sync, async, discard.
enum blkg_rwstat_slot : int {
  BLKG_RWSTAT_READ = 0,
  BLKG_RWSTAT_WRITE = 1,
  BLKG_RWSTAT_SYNC = 2,
  BLKG_RWSTAT_ASYNC = 3,
  BLKG_RWSTAT_DISCARD = 4,
  BLKG_RWSTAT_NR = 5,
};
struct blkg_rwstat {
  u64 cpu_cnt[BLKG_RWSTAT_NR];
  atomic64_t aux_cnt[BLKG_RWSTAT_NR];
};
struct blkg_rwstat_snapshot {
  u64 cnt[BLKG_RWSTAT_NR];
};

struct blkcg_pstate {
  struct blkcg *blkcg;
  int policy_id;
};
struct blkg_pstate {
  struct blkg *blkg;
  int policy_id;
};

struct blkcg {
  struct cgroup_css css;
  refcount_t online_refs;               // saturating: a fault leaks the groups, never drops them twice
  struct xa_array group_index;          // blkgs by queue id
  struct blkg *last_hit;
  struct list_head group_list;          // newest first
  struct blkcg_pstate *policy_data[BLKCG_MAX_POLS];
  struct list_head registry_link;       // in blkcg_all_list
  struct list_head writeback_list;      // the memory side's writeback records
  bool writeback_dead;                  // offline: no record joins the list
};

struct blkg {
  struct request_queue *queue;
  struct list_head queue_link;          // in the queue's blkg_list, newest first
  struct list_head blkcg_link;          // in the blkcg's group_list
  struct blkcg *blkcg;
  struct blkg *parent;
  struct percpu_ref refs;
  bool online;
  struct blkg_iocount_pair counts_cpu;
  struct blkg_iocount_pair counts;
  struct blkg_pstate *policy_data[BLKCG_MAX_POLS];
  spinlock_t punt_lock;
  struct bio_fifo punt_list;
  struct work_item punt_work;
  atomic_t use_delay;
  atomic64_t delay_nsec;
  atomic64_t delay_window_start;
  u64 delay_left;
  int use_delay_seen;
  struct rcu_entry free_callback;
};

struct blkcg_policy {
  int policy_id;
  struct cgroup_file_type *v2_files;
  struct cgroup_file_type *v1_files;
  struct blkcg_pstate *(*cgroup_data_alloc)(gfp_t gfp);
  void (*cgroup_data_init)(struct blkcg_pstate *cpd);
  void (*cgroup_data_free)(struct blkcg_pstate *cpd);
  void (*cgroup_data_bind)(struct blkcg_pstate *cpd);
  struct blkg_pstate *(*group_data_alloc)(gfp_t gfp, struct request_queue *q, struct blkcg *blkcg);
  void (*group_data_init)(struct blkg_pstate *pd);
  void (*group_data_online)(struct blkg_pstate *pd);
  void (*group_data_offline)(struct blkg_pstate *pd);
  void (*group_data_free)(struct blkg_pstate *pd);
  void (*group_data_reset)(struct blkg_pstate *pd);
  size_t (*group_data_stat)(struct blkg_pstate *pd, char *buf, size_t size);
};

struct blkg_conf_state {
  struct gendisk *disk;
  struct blkg *blkg;
  char *body;
};

extern struct blkcg blkcg_root;
extern struct cgroup_css *const blkcg_root_css;
extern struct cgroup_subsys io_cgrp_subsys;
extern struct blkcg_policy *blkcg_policy_table[BLKCG_MAX_POLS];
extern struct workqueue *blkcg_punt_wq;
extern bool blkcg_debug_stats;
extern struct mutex blkcg_policy_lock;

static inline struct blkcg *css_to_blkcg(struct cgroup_css *css) {
  return css ? container_of(css, struct blkcg, css) : nullptr;
}
static inline struct blkcg *blkcg_parent(struct blkcg *blkcg) { return css_to_blkcg(blkcg->css.parent); }
static inline struct blkg_pstate *blkg_to_pd(struct blkg *blkg, const struct blkcg_policy *pol) {
  return blkg ? blkg->policy_data[pol->policy_id] : nullptr;
}
static inline struct blkg *pd_to_blkg(struct blkg_pstate *pd) { return pd ? pd->blkg : nullptr; }
static inline void blkg_get(struct blkg *blkg) { percpu_ref_get(&blkg->refs); }
static inline bool blkg_tryget(struct blkg *blkg) { return blkg && percpu_ref_tryget(&blkg->refs); }
static inline void blkg_put(struct blkg *blkg) { percpu_ref_put(&blkg->refs); }
// Whether the controller is bound to the unified hierarchy.
static inline bool blkcg_on_dfl(void) { return io_cgrp_subsys_on_dfl_key; }

bool blkcg_policy_active_on(const struct request_queue *q, const struct blkcg_policy *pol);
// The group of blkcg on q, or none (RCU or the queue lock held).
struct blkg *blkg_find(struct blkcg *blkcg, struct request_queue *q, bool update_hint);
struct blkg *blkg_lookup_slowpath(struct blkcg *blkcg, struct request_queue *q, bool update_hint);
const char *blkg_device_name(struct blkg *blkg);

int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, char *input, struct blkg_conf_state *ctx);
void blkg_conf_finish(struct blkg_conf_state *ctx);
int blkcg_policy_register(struct blkcg_policy *pol);
void blkcg_policy_unregister(struct blkcg_policy *pol);
int blkcg_activate_policy(struct request_queue *q, const struct blkcg_policy *pol);
void blkcg_deactivate_policy(struct request_queue *q, const struct blkcg_policy *pol);
void blkcg_drop_groups(struct blkcg *blkcg);

void bio_associate_blkg_from_css(struct bio *bio, struct cgroup_css *css);
void bio_associate_blkg(struct bio *bio);
void bio_clone_blkg_association(struct bio *dst, struct bio *src);
// Drops the bio's group reference.
void bio_disassociate_blkg(struct bio *bio);
// The controller state a bio is charged to (its group's, else the root's).
struct cgroup_css *bio_blkcg_css(struct bio *bio);

// Statistics and delay.
void blkcg_bio_account(struct bio *bio);
void blkcg_stats_fold(struct cgroup_css *css, int cpu);
int blkcg_stat_show(struct seq_file *sf, void *v);
// The lines of "stat" for blkcg.
void blkcg_stat_print(struct seq_file *sf, struct blkcg *blkcg);
int blkcg_stats_reset(struct cgroup_css *css, struct cgroup_file_type *cft, u64 val);
u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_pstate *pd, u64 v);
void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg,
                       u64 (*fill)(struct seq_file *, struct blkg_pstate *, int), const struct blkcg_policy *pol,
                       int data, bool show_total);
u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_pstate *pd, const struct blkg_rwstat_snapshot *rws);
u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_pstate *pd, int off);
int blkg_rwstat_init(struct blkg_rwstat *rwstat, gfp_t gfp);
void blkg_rwstat_exit(struct blkg_rwstat *rwstat);
void blkg_rwstat_add(struct blkg_rwstat *rwstat, u32 op_flags, u64 val);
void blkg_rwstat_recursive_sum(struct blkg *blkg, const struct blkcg_policy *pol, int off,
                               struct blkg_rwstat_snapshot *sum);
void blkg_delay_decay(struct blkg *blkg, u64 now);
void blkcg_arm_task_delay(struct request_queue *q, bool use_memdelay);
void blkcg_delay_current_task(void);
// The task's pending delay queue reference is dropped (task exit).
void blkcg_task_delay_drop(struct task_struct *task);
// Online references of a blkcg (its own, its online children's and
// writeback holders'); the last one tears its groups down.
void blkcg_pin_online(struct blkcg *blkcg);
void blkcg_pin_offline(struct blkcg *blkcg);
