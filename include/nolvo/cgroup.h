// Control groups: the records of the framework that controllers plug
// into.  Every task is in exactly one group of every hierarchy; the
// per-controller states that apply to it are shared in one state set.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/percpu-refcount.h"
#include "nolvo/rcupdate.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"
#include "nolvo/idr.h"
#include "nolvo/timer.h"
#include "nolvo/cputime.h"
#include "nolvo/refcount.h"
#include "nolvo/bpf_cgroup.h"

struct cgroup;
struct cgroup_css;
struct cgroup_subsys;
struct cgroup_state_set;
struct cgroup_hierarchy;
struct cgroup_move_set;
struct cgroup_file_type;
struct kernfs_node;
struct kernfs_tree;
struct kernfs_file_handle;
struct seq_file;
struct task_struct;
struct clone_request;
struct poll_table;
struct cgroup_namespace;

// Controller ids: bit numbers in every 16-bit controller mask.
enum cgroup_subsys_id : int {
  cpu_cgrp_id = 0,
  cpuacct_cgrp_id = 1,
  io_cgrp_id = 2,
  memory_cgrp_id = 3,
  net_cls_cgrp_id = 4,
  pids_cgrp_id = 5,
  rdma_cgrp_id = 6,
  CGROUP_SUBSYS_COUNT = 7,
};

// Bits of a state's `flags`.
#define CSS_NO_REF 0x1u    // not reference counted (root states)
#define CSS_ONLINE 0x2u
#define CSS_RELEASED 0x4u
#define CSS_VISIBLE 0x8u   // its files exist
#define CSS_DYING 0x10u

// One controller's state in one group (or, with no controller, the
// group's own state).
struct cgroup_css {
  struct cgroup *group;
  struct cgroup_subsys *controller;  // null for a group's own state
  struct percpu_ref refs;
  struct list_head sibling_link;     // in the parent's child_list
  struct list_head child_list;
  struct list_head stats_link;       // in the group's stats_flush_list
  int id;                            // -1 until allocated, 1 for a root
  unsigned int flags;
  u64 serial;
  atomic_t online_count;             // itself while online plus its online children
  struct work_item release_work;
  struct rcu_work_item free_work;
  struct work_item offline_work;
  struct cgroup_css *parent;
};

// Bits of a group's `flags`.
#define CGRP_NOTIFY_ON_RELEASE 0x1u
#define CGRP_CPUSET_CLONE_CHILDREN 0x2u
#define CGRP_FREEZE 0x4u   // freeze requested (effective)
#define CGRP_FROZEN 0x8u

#define CGROUP_LIMIT_MAX 2147483647

// A file that change notices are sent for.
struct cgroup_file_slot {
  struct kernfs_node *node;
  unsigned long last_notice;
  struct wheel_timer notice_timer;
};

// CPU-time counters in nanoseconds.
struct cgroup_cputime {
  u64 system_time;
  u64 user_time;
  u64 run_time;
};

// A group's per-CPU statistics record (one CPU here).
struct cgroup_stats_cpu {
  struct cgroup_cputime stats;
  struct cgroup_cputime stats_last;
  struct cgroup *changed_children;   // the group itself when empty
  struct cgroup *changed_next;       // null when not on the parent's list
};

struct cgroup_freeze_state {
  bool freeze_requested;     // the group's own "cgroup.freeze"
  int freeze_effective;      // requests that apply: its own and its ancestors'
  int frozen_descendants;
  int frozen_tasks;
};

struct cgroup {
  struct cgroup_css own_state;
  unsigned long flags;
  int level;
  int depth_limit;
  int descendant_count;
  int dying_descendant_count;
  int descendant_limit;
  int populated_sets;
  int populated_domain_children;
  int populated_threaded_children;
  int threaded_children;
  struct kernfs_node *dir_node;
  struct cgroup_file_slot procs_file_slot;
  struct cgroup_file_slot events_file_slot;
  u16 child_control;
  u16 child_effective;
  u16 saved_child_control;
  u16 saved_child_effective;
  struct cgroup_css *states[CGROUP_SUBSYS_COUNT];
  struct cgroup_hierarchy *hierarchy;
  struct list_head set_links;
  struct list_head effective_sets[CGROUP_SUBSYS_COUNT];
  struct cgroup *domain;
  struct cgroup *saved_domain;
  struct cgroup_stats_cpu *stats_percpu;
  struct list_head stats_flush_list;
  struct cgroup_cputime stats_last;
  struct cgroup_cputime stats;
  struct prev_cputime cputime_history;
  struct list_head pid_lists;
  struct mutex pidlist_mutex;
  struct wait_queue_head offline_waitq;
  struct work_item release_notice_work;
  struct cgroup_freeze_state freeze_state;
  struct cgroup_bpf_state bpf;
  u64 ancestor_id_path[1];  // level + 1 ids (allocated past the record), the group's own last
};

// Bits of a hierarchy's `flags`.
#define CGRP_ROOT_NOPREFIX 0x2u
#define CGRP_ROOT_XATTR 0x4u
#define CGRP_ROOT_NS_DELEGATE 0x8u
#define CGRP_ROOT_CPUSET_V2_MODE 0x10u
#define CGRP_ROOT_MEMORY_LOCAL_EVENTS 0x20u
#define CGRP_ROOT_MEMORY_RECURSIVE_PROT 0x40u

struct cgroup_hierarchy {
  struct kernfs_tree *file_tree;
  u16 controller_mask;
  int id;
  int group_count;
  struct list_head hierarchy_link;
  unsigned int flags;
  char release_agent[4096];
  char name[64];
  struct cgroup root_group;   // last: its one ancestor id ends the record
};

// The states that apply to a set of tasks, shared by all of them.
struct cgroup_state_set {
  struct cgroup_css *states[CGROUP_SUBSYS_COUNT];
  refcount_t refs;
  struct cgroup_state_set *domain_set;
  struct cgroup *v2_group;
  int task_count;
  struct list_head tasks;
  struct list_head migrating_tasks;
  struct list_head exited_tasks;
  struct list_head walkers;
  struct list_head effective_links[CGROUP_SUBSYS_COUNT];
  struct list_head threaded_sets;
  struct list_head threaded_link;
  struct list_head hash_link;
  struct list_head group_links;
  struct list_head mig_src_link;
  struct list_head mig_dst_link;
  struct list_head mig_link;
  struct cgroup *mig_src_group;
  struct cgroup *mig_dst_group;
  struct cgroup_state_set *mig_dst_set;
  bool dead;
  struct rcu_entry rcu;
};

// A set's membership in one hierarchy.
struct cgroup_set_link {
  struct cgroup *root_group;   // the linked group (named after its use as the hierarchy's entry)
  struct cgroup_state_set *set;
  struct list_head group_side;
  struct list_head set_side;
};

// Controller flags.
#define CGROUP_SUBSYS_EARLY_SETUP 0x1u
#define CGROUP_SUBSYS_IMPLICIT_ON_V2 0x2u
#define CGROUP_SUBSYS_THREADED_OK 0x4u
#define CGROUP_SUBSYS_PARTIAL_HIERARCHY 0x8u
#define CGROUP_SUBSYS_PARTIAL_HIERARCHY_WARNED 0x10u

struct cgroup_subsys {
  struct cgroup_css *(*css_alloc)(struct cgroup_css *parent);
  int (*state_online)(struct cgroup_css *css);
  void (*state_offline)(struct cgroup_css *css);
  void (*state_released)(struct cgroup_css *css);
  void (*css_free)(struct cgroup_css *css);
  void (*state_reset)(struct cgroup_css *css);
  void (*state_stats_flush)(struct cgroup_css *css, int cpu);
  int (*state_extra_stats_show)(struct seq_file *sf, struct cgroup_css *css);
  int (*attach_check)(struct cgroup_move_set *tset);
  void (*attach_cancel)(struct cgroup_move_set *tset);
  void (*attach_commit)(struct cgroup_move_set *tset);
  void (*attach_done)(void);
  int (*fork_check)(struct task_struct *task, struct cgroup_state_set *set);
  void (*fork_cancel)(struct task_struct *task, struct cgroup_state_set *set);
  void (*fork_commit)(struct task_struct *task);
  void (*task_exit)(struct task_struct *task);
  void (*task_release)(struct task_struct *task);
  void (*bind_root)(struct cgroup_css *root_css);
  unsigned int flags;
  int id;
  const char *name;
  const char *v1_name;
  struct cgroup_hierarchy *hierarchy;
  struct idr state_id_table;
  struct list_head file_arrays;
  struct cgroup_file_type *v2_files;
  struct cgroup_file_type *v1_files;
  u16 requires_mask;
};

// ---- control files -----------------------------------------------------------------------

#define CFTYPE_ONLY_ON_ROOT 0x1u
#define CFTYPE_NOT_ON_ROOT 0x2u
#define CFTYPE_NS_DELEGATABLE 0x4u
#define CFTYPE_NO_PREFIX 0x8u
#define CFTYPE_WORLD_WRITABLE 0x10u
#define CFTYPE_DEBUG 0x20u
#define CFTYPE_ONLY_ON_DFL 0x10000u
#define CFTYPE_NOT_ON_DFL 0x20000u

struct kernfs_file_ops;
struct cgroup_file_type {
  char name[64];
  unsigned long private_value;
  size_t write_limit;
  unsigned int flags;
  unsigned int slot_offset;   // of a cgroup_file_slot in the owning state, or 0
  struct cgroup_subsys *controller;
  struct list_head array_link;
  struct kernfs_file_ops *file_ops;
  int (*open)(struct kernfs_file_handle *of);
  void (*release)(struct kernfs_file_handle *of);
  u64 (*read_unsigned)(struct cgroup_css *css, struct cgroup_file_type *cft);
  s64 (*read_signed)(struct cgroup_css *css, struct cgroup_file_type *cft);
  int (*show)(struct seq_file *sf, void *v);
  void *(*walk_start)(struct seq_file *sf, loff_t *ppos);
  void *(*walk_next)(struct seq_file *sf, void *v, loff_t *ppos);
  void (*walk_stop)(struct seq_file *sf, void *v);
  int (*write_unsigned)(struct cgroup_css *css, struct cgroup_file_type *cft, u64 val);
  int (*write_signed)(struct cgroup_css *css, struct cgroup_file_type *cft, s64 val);
  ssize_t (*write)(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off);
  unsigned int (*poll)(struct kernfs_file_handle *of, struct poll_table *pt);
};

// The state a control file belongs to.
struct cgroup_css *of_css(struct kernfs_file_handle *of);
struct cgroup_css *seq_css(struct seq_file *sf);
struct cgroup_file_type *of_cft(struct kernfs_file_handle *of);

int cgroup_control_files_add(struct cgroup_subsys *ss, struct cgroup_file_type *cfts);
int cgroup_control_files_add_v2(struct cgroup_subsys *ss, struct cgroup_file_type *cfts);
int cgroup_control_files_add_v1(struct cgroup_subsys *ss, struct cgroup_file_type *cfts);
int cgroup_control_files_remove(struct cgroup_file_type *cfts);
void cgroup_file_changed_notify(struct cgroup_file_slot *slot);

// ---- globals -----------------------------------------------------------------------------

extern struct cgroup_hierarchy cgrp_dfl_root;
extern struct cgroup_state_set initial_state_set;
extern struct mutex cgroup_tree_lock;
extern spinlock_t state_set_lock;
extern struct cgroup_subsys *cgroup_subsys[CGROUP_SUBSYS_COUNT];
extern struct cgroup_subsys pids_cgrp_subsys;
extern struct cgroup_subsys net_cls_cgrp_subsys;
// A task's state in the "net_cls" controller.
struct cgroup_css *task_cls_state(struct task_struct *task);
extern struct cgroup_subsys cpu_cgrp_subsys;
extern struct cgroup_subsys cpuacct_cgrp_subsys;
extern struct cgroup_subsys rdma_cgrp_subsys;
extern struct cgroup_subsys memory_cgrp_subsys;
extern struct cgroup_subsys io_cgrp_subsys;

// Per-controller keys: enabled unless disabled at boot; bound to the
// default hierarchy.  Memory's pair lives with the memory controller.
extern bool cpu_cgrp_subsys_enabled_key, cpu_cgrp_subsys_on_dfl_key;
extern bool cpuacct_cgrp_subsys_enabled_key, cpuacct_cgrp_subsys_on_dfl_key;
extern bool io_cgrp_subsys_enabled_key, io_cgrp_subsys_on_dfl_key;
extern bool net_cls_cgrp_subsys_enabled_key, net_cls_cgrp_subsys_on_dfl_key;
extern bool pids_cgrp_subsys_enabled_key, pids_cgrp_subsys_on_dfl_key;
extern bool rdma_cgrp_subsys_enabled_key, rdma_cgrp_subsys_on_dfl_key;

// The "memory_recursiveprot" option of the default hierarchy's mount.
extern bool cgroup_memory_recursive_prot;

// ---- states ------------------------------------------------------------------------------

static inline bool css_is_online(const struct cgroup_css *css) { return css->flags & CSS_ONLINE; }
static inline bool css_is_dying(const struct cgroup_css *css) {
  return !(css->flags & CSS_NO_REF) && percpu_ref_is_dying(const_cast<struct percpu_ref *>(&css->refs));
}
static inline void css_get(struct cgroup_css *css) {
  if (!(css->flags & CSS_NO_REF)) percpu_ref_get(&css->refs);
}
// Takes a reference unless the count already reached 0.
static inline bool css_tryget(struct cgroup_css *css) {
  return (css->flags & CSS_NO_REF) ? true : percpu_ref_tryget(&css->refs);
}
// Takes a reference unless the state is dying.
static inline bool css_tryget_online(struct cgroup_css *css) {
  return (css->flags & CSS_NO_REF) ? true : percpu_ref_tryget_live(&css->refs);
}
static inline void css_put(struct cgroup_css *css) {
  if (!(css->flags & CSS_NO_REF)) percpu_ref_put(&css->refs);
}

// A state kept outside the framework by a controller that is not
// registered (the memory controller's groups): online below parent (null
// for a root, which is not counted), with one reference.
void css_init(struct cgroup_css *css, struct cgroup_css *parent);
// Takes such a state out of its parent's children (it has none itself).
void css_unlink(struct cgroup_css *css);

struct cgroup_css *css_next_descendant_pre(struct cgroup_css *pos, struct cgroup_css *root);
struct cgroup_css *css_walk_post_order_next(struct cgroup_css *pos, struct cgroup_css *root);
struct cgroup_css *css_child_after(struct cgroup_css *pos, struct cgroup_css *parent);
struct cgroup_css *css_last_descendant(struct cgroup_css *pos);
bool css_online_children_exist(struct cgroup_css *css);
struct cgroup_css *css_lookup_by_id(struct cgroup_subsys *ss, int id);

struct cgroup_css *cgroup_effective_css(struct cgroup *cgrp, struct cgroup_subsys *ss);
struct cgroup_css *cgroup_effective_css_get(struct cgroup *cgrp, struct cgroup_subsys *ss);

static inline struct cgroup *cgroup_parent(struct cgroup *cgrp) {
  struct cgroup_css *p = cgrp->own_state.parent;
  return p ? p->group : nullptr;
}
static inline bool cgroup_on_dfl(const struct cgroup *cgrp) { return cgrp->hierarchy == &cgrp_dfl_root; }
static inline u64 cgroup_id(const struct cgroup *cgrp) { return cgrp->ancestor_id_path[cgrp->level]; }
static inline bool cgroup_is_populated(const struct cgroup *cgrp) {
  return cgrp->populated_sets + cgrp->populated_domain_children + cgrp->populated_threaded_children;
}
static inline bool cgroup_is_threaded(const struct cgroup *cgrp) { return cgrp->domain != cgrp; }
static inline void cgroup_get(struct cgroup *cgrp) { css_get(&cgrp->own_state); }
static inline bool cgroup_tryget(struct cgroup *cgrp) { return css_tryget(&cgrp->own_state); }
static inline void cgroup_put(struct cgroup *cgrp) { css_put(&cgrp->own_state); }
// Whether cgrp is ancestor or ancestor's descendant.
static inline bool cgroup_is_descendant(const struct cgroup *cgrp, const struct cgroup *ancestor) {
  return cgrp->hierarchy == ancestor->hierarchy && cgrp->level >= ancestor->level &&
         cgrp->ancestor_id_path[ancestor->level] == cgroup_id(ancestor);
}

// The task's state set (read under RCU or state_set_lock).
struct cgroup_state_set *task_state_set(struct task_struct *task);
struct cgroup *task_dfl_cgroup(struct task_struct *task);
// Turns version-2 group matching of new sockets off for good (net_cls
// calls it when a class id is first used); says so once.
void cgroup_socket_matching_disable(void);
struct cgroup_css *task_css(struct task_struct *task, int ss_id);

// ---- migration ---------------------------------------------------------------------------

struct cgroup_move_set {
  struct list_head src_sets;
  struct list_head dst_sets;
  int task_count;
  int current_controller;
  struct list_head *sets;
  struct list_head *cur_set;
  struct list_head *walk_task;
};
struct task_struct *cgroup_migration_first_task(struct cgroup_move_set *tset, struct cgroup_css **dst_css);
struct task_struct *cgroup_migration_next_task(struct cgroup_move_set *tset, struct cgroup_css **dst_css);

// Task walkers.
#define CSS_TASK_WALK_PROCS 0x1u
#define CSS_TASK_WALK_THREADED 0x2u
#define CSS_TASK_WALK_SKIPPED 0x10000u
struct css_task_walk {
  struct cgroup_subsys *controller;
  unsigned int flags;
  struct list_head *set_pos;
  struct list_head *set_head;
  struct list_head *tset_pos;
  struct list_head *tset_head;
  struct list_head *task_cursor;
  struct list_head *task_list_in_use;
  struct cgroup_state_set *cur_set;
  struct cgroup_state_set *cur_domain_set;
  struct task_struct *walk_task;
  struct list_head walker_link;
};
void css_task_walk_start(struct cgroup_css *css, unsigned int flags, struct css_task_walk *it);
struct task_struct *css_task_walk_next(struct css_task_walk *it);
void css_task_walk_end(struct css_task_walk *it);

// Fork and exit.
void cgroup_task_exit(struct task_struct *task);
void cgroup_task_release(struct task_struct *task);

// Continues a log line with the group's path.
void pr_cont_cgroup_path(struct cgroup *cgrp);

// ---- lookups and paths -------------------------------------------------------------------

struct cgroup *cgroup_get_from_path(const char *path);
struct cgroup *cgroup_get_from_fd(int fd);
struct dentry;
// The online state of controller ss (the group's own with none) of a group
// directory, with a reference: -EBADF for anything else, -ENOENT.
struct cgroup_css *css_get_from_cgroup_dir(struct dentry *dentry, struct cgroup_subsys *ss);
int cgroup_path_ns(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns);
int task_cgroup_path(struct task_struct *task, char *buf, size_t buflen);
struct pid_namespace;
struct pid;
int cgroup_proc_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);

// ---- statistics --------------------------------------------------------------------------

int cgroup_stats_init(struct cgroup *cgrp);
void cgroup_stats_exit(struct cgroup *cgrp);
void cgroup_stats_mark_updated(struct cgroup *cgrp, int cpu);
void cgroup_account_cputime(struct task_struct *task, u64 delta_ns);
void cgroup_account_cputime_field(struct task_struct *task, int kind, u64 delta_ns);
void cgroup_stats_flush(struct cgroup *cgrp);
void cgroup_stats_flush_irqsafe(struct cgroup *cgrp);
void cgroup_stats_flush_hold(struct cgroup *cgrp);
void cgroup_stats_flush_release(void);
void cgroup_cputime_show(struct seq_file *sf);
// The same group-level operations on a group rather than a task.
void cgroup_group_account_cputime(struct cgroup *cgrp, u64 delta_ns);
void cgroup_group_account_cputime_field(struct cgroup *cgrp, int kind, u64 delta_ns);

// ---- namespaces --------------------------------------------------------------------------

struct user_namespace;
struct user_ns_counts;
#include "nolvo/user_namespace.h"
struct cgroup_namespace {
  refcount_t count;
  struct namespace_header ns;
  struct user_namespace *userns;
  struct user_ns_counts *charge;
  struct cgroup_state_set *root_set;
};
extern struct cgroup_namespace initial_cgroup_ns;
extern const struct ns_kind_ops cgroupns_kind_ops;
void free_cgroup_ns(struct cgroup_namespace *ns);
static inline struct cgroup_namespace *cgroup_ns_get(struct cgroup_namespace *ns) {
  refcount_inc(&ns->count);
  return ns;
}
struct cgroup_namespace *current_cgroup_ns(void);

// ---- the freezer -------------------------------------------------------------------------

void cgroup_freeze_set(struct cgroup *cgrp, bool freeze);
void cgroup_freezer_task_moved(struct task_struct *task, struct cgroup *src, struct cgroup *dst);
void cgroup_frozen_recount(struct cgroup *cgrp);
void task_frozen_enter(void);
void task_frozen_leave(bool always_leave);
// The signal path's freeze trap: sleeps while the task's group is frozen.
void cgroup_freezer_trap(void);

// ---- start-up ----------------------------------------------------------------------------

void cgroup_setup_early(void);
void cgroup_setup(void);
