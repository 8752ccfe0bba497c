// Credentials: what decides what a task may do (ids, capability sets,
// keyrings, its user record, user namespace and supplementary groups).
// Records ("cred_jar") are shared by reference count and never change once
// another party can see them: a task prepares a private copy, changes it
// and commits it in one step.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/user_struct.h"

struct key;
struct inode;
struct task_struct;
struct user_namespace;

#define INVALID_UID 0xffffffffu
#define INVALID_GID 0xffffffffu
static inline bool uid_valid(u32 uid) { return uid != INVALID_UID; }
static inline bool gid_valid(u32 gid) { return gid != INVALID_GID; }

// ---- supplementary groups ------------------------------------------------------

// Sorted ascending (unsigned) kernel gids.
struct group_list {
  atomic_t ref_count;
  int count;
  u32 gid[];
};
#define NGROUPS_MAX 65536

extern struct group_list initial_group_list;

// A list of `count` ids (not filled) with one reference, or null.
struct group_list *groups_alloc(int count);
void groups_free(struct group_list *list);
void groups_sort(struct group_list *list);
static inline struct group_list *groups_get(struct group_list *list) {
  atomic_inc(&list->ref_count);
  return list;
}
static inline void groups_put(struct group_list *list) {
  if (atomic_dec_and_test(&list->ref_count)) groups_free(list);
}
// 1 when the sorted list holds gid; 0 for a null list.
int group_list_contains(const struct group_list *list, u32 gid);

// ---- the record ------------------------------------------------------------------

struct cred {
  atomic_t ref_count;
  unsigned int uid, gid;      // real
  unsigned int suid, sgid;    // saved
  unsigned int euid, egid;    // effective
  unsigned int fsuid, fsgid;  // filesystem access
  unsigned int secure_bits;
  kernel_cap_t caps_inheritable, caps_permitted, caps_effective, caps_bounding, caps_ambient;
  u8 default_keyring_choice;
  struct key *keyring_session, *keyring_process, *keyring_thread, *request_auth_key;
  struct user_struct *user;
  struct user_namespace *userns;
  struct group_list *groups;
  // Set: never seen by RCU readers, freed without a grace period.  The
  // same storage carries the RCU callback of a delayed release.
  union {
    int free_now;
    struct rcu_entry rcu_record;
  };
};

extern struct cred initial_cred;

static inline const struct cred *cred_get(const struct cred *c) {
  struct cred *cred = (struct cred *)c;
  cred->free_now = 0;
  atomic_inc(&cred->ref_count);
  return c;
}
void __put_cred(struct cred *cred);
static inline void cred_put(const struct cred *c) {
  struct cred *cred = (struct cred *)c;
  if (atomic_dec_and_test(&cred->ref_count)) __put_cred(cred);
}
void put_cred_rcu(struct rcu_entry *rcu);

// The protocol, on the current task.
struct cred *prepare_creds(void);
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *override_creds(const struct cred *new_cred);
void revert_creds(const struct cred *old);
// Credentials for a kernel service: a copy of the daemon's, or of the initial ones.
struct cred *prepare_kernel_cred(struct task_struct *daemon);
// A task's objective credentials with a reference (called under RCU).
const struct cred *get_task_cred(struct task_struct *task);
// Fork, task release and exec.
int cred_copy_for_fork(struct task_struct *child, u64 clone_flags);
void cred_release_task(struct task_struct *task);
struct cred *cred_prepare_for_exec(void);
struct cred *cred_alloc_zeroed(void);
// Orders two records by their filesystem identity: -1, 0 or 1.
int cred_fscmp(const struct cred *a, const struct cred *b);
// Files created under `new_cred` are owned like the inode: 0 or -EINVAL.
int set_create_files_as(struct cred *new_cred, const struct inode *inode);
int set_security_override(struct cred *new_cred, u32 secid);
int set_security_override_from_ctx(struct cred *new_cred, const char *secctx);
// Creates "cred_jar".
void cred_cache_setup(void);

// The current task's subjective credentials and their user namespace.
static inline const struct cred *current_cred(void) { return current_task->subjective_cred; }
static inline struct user_namespace *current_user_ns(void) { return current_cred()->userns; }

// Groups of credentials records.
void set_groups(struct cred *new_cred, struct group_list *list);
int set_current_groups(struct group_list *list);
int in_group_p(u32 gid);
int in_egroup_p(u32 gid);
bool setgroups_allowed(void);

struct saved_regs;
extern "C" {
long sys_getgroups(struct saved_regs *regs);
long sys_setgroups(struct saved_regs *regs);
}
