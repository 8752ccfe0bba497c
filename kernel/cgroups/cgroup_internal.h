// What the control-group files share among themselves.
#pragma once

#include "nolvo/cgroup.h"
#include "nolvo/fs_context.h"
#include "nolvo/kernfs.h"
#include "nolvo/percpu-rwsem.h"

// Ties the control-group code together through a few shared things: u16 masks with one bit per
// controller, reference-counted state sets that record where tasks belong, and contexts kept per
// open file and per mount. A task points at one state set, so a move finds the set for the
// destination, takes a reference on it and relinks the task under state_set_lock.
// thread_group_move_lock is taken outside that spinlock and keeps forks apart from moves of a
// process. The inline helpers test a flag, cast a pointer or take a reference, and none of them
// locks.
struct kernfs_tree_ops;
struct fs_context;
struct pid_namespace;

// Passes over empty slots of cgroup_subsys. The macro ends in an if, so a following else would
// bind to it, and ss may be null once the loop has run out.
#define for_each_subsys(ss, i) \
  for ((i) = 0; (i) < CGROUP_SUBSYS_COUNT; (i)++) if (((ss) = cgroup_subsys[i]) != nullptr)
// The mask bit is tested first. With mask 0x5 the body runs for i = 0 and i = 2, provided both
// slots are filled; with mask 0 it never runs and ss is left as it was.
#define for_each_subsys_which(ss, i, mask)                                             \
  for ((i) = 0; (i) < CGROUP_SUBSYS_COUNT; (i)++)                                        \
    if ((((mask) >> (i)) & 1) && ((ss) = cgroup_subsys[i]) != nullptr)

// cgroup_fork_check takes this for reading until the fork is committed or cancelled, and movers of
// a process take it for writing. No thread can then join a process while its threads are being
// collected and moved.
extern struct percpu_rwsem thread_group_move_lock;
// Tested both when taking and when releasing the lock, so it must not change between the two or
// the calls would not pair up.
extern bool thread_group_move_lock_ready;
extern struct workqueue *cgroup_destroy_wq;
extern u16 cgrp_dfl_inhibit_mask, cgrp_dfl_implicit_mask, cgrp_dfl_threaded_mask;
// The fork and exit hooks call the callback of each controller in these masks without a null
// check, so a bit may be set only for a controller that has that callback.
extern u16 have_fork_commit_mask, have_exit_mask, have_release_mask, have_fork_check_mask;
extern bool cgroup_debug_files;
extern bool v2_mounted_once;
extern int state_set_count;
extern const char *const cgroup_subsys_names[CGROUP_SUBSYS_COUNT];
extern bool *const cgroup_subsys_enabled_keys[CGROUP_SUBSYS_COUNT];
extern const struct kernfs_tree_ops cgroup_dfl_tree_ops;

// A controller without a key counts as disabled. ssid is not range checked and must lie below
// CGROUP_SUBSYS_COUNT.
static inline bool cgroup_subsys_enabled(int ssid) {
  return cgroup_subsys_enabled_keys[ssid] && *cgroup_subsys_enabled_keys[ssid];
}
// Looks at CSS_ONLINE alone, so a group that has not come online yet also counts as dead.
static inline bool cgroup_is_dead(const struct cgroup *cgrp) { return !(cgrp->own_state.flags & CSS_ONLINE); }

// Masks.
u16 cgroup_control(struct cgroup *cgrp);
u16 cgroup_ss_mask(struct cgroup *cgrp);
u16 cgroup_calc_subtree_ss_mask(u16 subtree_control, u16 this_ss_mask);

// Thread mode.
bool cgroup_is_mixable(struct cgroup *cgrp);
bool cgroup_can_be_thread_root(struct cgroup *cgrp);
bool cgroup_is_thread_root(struct cgroup *cgrp);
bool cgroup_is_valid_domain(struct cgroup *cgrp);

// State sets.
struct cgroup_state_set *state_set_find(struct cgroup_state_set *old, struct cgroup *cgrp);
// For callers that already hold state_set_lock; the others use state_set_put.
void state_set_put_locked(struct cgroup_state_set *set);
void state_set_put(struct cgroup_state_set *set);
// The set must already be kept alive by another reference, as refcount_inc cannot revive a count
// of zero.
static inline void state_set_get(struct cgroup_state_set *set) { refcount_inc(&set->refs); }
bool state_set_populated(const struct cgroup_state_set *set);
// A null from enters a task that is on no set's lists yet, and a null to takes an exiting one out.
// Callers hold state_set_lock and adjust task_count and the references themselves.
void state_set_move_task(struct task_struct *task, struct cgroup_state_set *from, struct cgroup_state_set *to,
                         bool use_migrating);
struct cgroup *state_set_group_in(struct cgroup_state_set *set, struct cgroup_hierarchy *root);

// Groups and states.
int cgroup_dir_create(struct kernfs_node *parent_kn, const char *name, u16 mode);
int cgroup_dir_remove(struct kernfs_node *kn);
struct cgroup *cgroup_lock_live_node(struct kernfs_node *kn, bool drain);
void cgroup_unlock_node(struct kernfs_node *kn);
void cgroup_lock_drained(struct cgroup *cgrp);
void cgroup_control_save(struct cgroup *cgrp);
void cgroup_control_propagate(struct cgroup *cgrp);
int cgroup_control_apply(struct cgroup *cgrp);
void cgroup_control_finish(struct cgroup *cgrp, int ret);
int cgroup_hierarchy_setup(struct cgroup_hierarchy *root, u16 ss_mask);
struct cgroup_css *cgroup_css_of(struct cgroup *cgrp, struct cgroup_subsys *ss);
u64 cgroup_next_serial(void);

// Files (cgroup_files.cpp).
int css_populate_dir(struct cgroup_css *css);
void css_clear_dir(struct cgroup_css *css);
void cgroup_core_files_prepare(void);
void cgroup_fs_register(void);
bool cgroup_on_dfl_delegated_root(struct cgroup *cgrp, struct cgroup_namespace *ns);
void cgroup_populated_notify(struct cgroup *cgrp);
struct cgroup *cgroup_of_node(struct kernfs_node *kn);
struct cgroup_open_context;
int cgroup_path_in(struct cgroup *cgrp, struct cgroup *root, char *buf, size_t buflen);

// Migration (cgroup_migrate.cpp).
int cgroup_task_attach(struct cgroup *dst, struct task_struct *leader, bool whole);
int cgroup_update_v2_sets(struct cgroup *cgrp);
int cgroup_move_permission(struct cgroup *src, struct cgroup *dst, struct super_block *sb, bool whole,
                           struct cgroup_namespace *ns);
// On success the caller owns a task reference and, if locked is set, the write side of
// thread_group_move_lock. cgroup_move_target_put gives both back.
struct task_struct *cgroup_move_target_get(char *buf, bool whole, bool *locked);
void cgroup_move_target_put(struct task_struct *task, bool locked);

// Freezer internals (freezer.cpp).
int cgroup_task_count(struct cgroup *cgrp);
void cgroup_freeze_task(struct task_struct *task, bool freeze);

// Namespaces.
struct cgroup *cgroup_ns_root_in(struct cgroup_namespace *ns, struct cgroup_hierarchy *root);

// Hierarchies: the list (the default one included, newest first) and
// the binding of controllers to them.
extern struct list_head cgroup_hierarchies;
#define for_each_hierarchy(root) list_for_each_entry((root), &cgroup_hierarchies, hierarchy_link)
int cgroup_controllers_rebind(struct cgroup_hierarchy *dst, u16 ss_mask);
void cgroup_hierarchy_init(struct cgroup_hierarchy *root);

// The per-open record of a control file.
struct cgroup_pid_list;
struct cgroup_open_context {
  struct cgroup_namespace *ns;
  bool walk_started;
  // A walk in progress can hold references on sets and on a task, so css_task_walk_end has to run
  // before the record goes away.
  struct css_task_walk walk;
  struct cgroup_pid_list *pid_list;   // found at an earlier read of a version-1 pid file
};
// The cast checks nothing: priv must already point to such a record.
static inline struct cgroup_open_context *of_context(struct kernfs_file_handle *of) {
  return (struct cgroup_open_context *)of->priv;
}

// One mount or remount attempt of "cgroup2" or "cgroup".
struct cgroup_mount_context {
  struct kernfs_mount_request kfc;
  struct cgroup_namespace *ns;
  struct cgroup_hierarchy *hierarchy;
  unsigned int flags;
  // The version-1 options.
  bool clone_children;
  bool none;
  bool all_controllers;
  u16 controller_mask;
  char *name;
  char *release_agent;
};
static inline struct cgroup_mount_context *cgroup_fc2context(struct fs_context *fc) {
  return (struct cgroup_mount_context *)fc->fs_private;
}
int cgroup_do_get_tree(struct fs_context *fc);
void cgroup_fs_context_free(struct fs_context *fc);
int cgroup_show_path_op(struct seq_file *sf, struct kernfs_node *kn, struct kernfs_tree *tree);
extern struct fs_type cgroup_fs_type, cgroup2_fs_type;

// Version 1 (cgroup_v1.cpp).
extern u16 cgroup_no_v1_mask;
extern struct cgroup_file_type cgroup_v1_base_files[];
extern const struct kernfs_tree_ops cgroup_v1_tree_ops;
extern const struct fs_context_callbacks cgroup1_context_ops;
extern const struct fs_parameter_spec cgroup1_fs_parameters[];
void cgroup_v1_release_check(struct cgroup *cgrp);
void cgroup_release_agent_work(struct work_item *work);
void cgroup_pid_lists_destroy(struct cgroup *cgrp);
