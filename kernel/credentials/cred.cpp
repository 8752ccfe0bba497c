// Credentials records: the cache, the initial credentials, the
// prepare/commit/abort protocol, overrides, kernel-service credentials and
// the copies made at fork and exec.  Other tasks read a task's objective
// credentials under RCU, so a published record is freed one grace period
// after its last reference goes.
#include "nolvo/kernel.h"
#include "nolvo/coredump.h"
#include "nolvo/cred.h"
#include "nolvo/fs.h"
#include "nolvo/key.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "nolvo/sched/task.h"

static struct kmem_cache *cred_jar;

struct group_list initial_group_list = {.ref_count = ATOMIC_INIT(2), .count = 0};

// Every id 0; permitted, effective and bounding sets hold capabilities 0-40.
struct cred initial_cred = {
    .ref_count = ATOMIC_INIT(4),
    .uid = 0, .gid = 0, .suid = 0, .sgid = 0, .euid = 0, .egid = 0, .fsuid = 0, .fsgid = 0,
    .secure_bits = 0,
    .caps_inheritable = CAP_EMPTY_SET,
    .caps_permitted = CAP_FULL_SET,
    .caps_effective = CAP_FULL_SET,
    .caps_bounding = CAP_FULL_SET,
    .caps_ambient = CAP_EMPTY_SET,
    .default_keyring_choice = 0,
    .user = &root_user_record,
    .userns = &init_user_ns,
    .groups = &initial_group_list,
};

void __init cred_cache_setup(void) {
  cred_jar = kmem_cache_create("cred_jar", sizeof(struct cred), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
                               nullptr);
  if (!cred_jar) panic("cannot create cred_jar");
}

// ---- release ------------------------------------------------------------------

void put_cred_rcu(struct rcu_entry *rcu) {
  struct cred *cred = container_of(rcu, struct cred, rcu_record);
  if (atomic_read(&cred->ref_count) != 0)
    panic("CRED: put_cred_rcu() sees %p with usage %d\n", cred, atomic_read(&cred->ref_count));
  key_put(cred->keyring_session);
  key_put(cred->keyring_process);
  key_put(cred->keyring_thread);
  key_put(cred->request_auth_key);
  if (cred->groups) groups_put(cred->groups);
  user_struct_put(cred->user);
  put_user_ns(cred->userns);
  kmem_cache_free(cred_jar, cred);
}

void __put_cred(struct cred *cred) {
  BUG_ON(atomic_read(&cred->ref_count) != 0);
  BUG_ON(cred == current_task->subjective_cred);
  BUG_ON(cred == current_task->objective_cred);
  // The static initial record never reaches 0: its holders outnumber its users.
  BUG_ON(cred == &initial_cred);
  if (cred->free_now)
    put_cred_rcu(&cred->rcu_record);
  else
    call_rcu(&cred->rcu_record, put_cred_rcu);
}

// ---- preparing and committing ----------------------------------------------------

// References of a fresh copy on what the original holds.
static void cred_take_parts(struct cred *n) {
  atomic_set(&n->ref_count, 1);
  n->free_now = 0;
  groups_get(n->groups);
  user_struct_get(n->user);
  get_user_ns(n->userns);
  key_get(n->keyring_session);
  key_get(n->keyring_process);
  key_get(n->keyring_thread);
  key_get(n->request_auth_key);
}

struct cred *prepare_creds(void) {
  struct cred *n = (struct cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
  if (!n) return nullptr;
  memcpy(n, current_task->subjective_cred, sizeof(*n));
  cred_take_parts(n);
  return n;
}

// Whether new's permitted set lies within old's, across namespaces: a
// record in a child namespace that old's euid owns, below old's own, holds
// nothing old does not.
static bool cred_cap_issubset(const struct cred *old, const struct cred *n) {
  if (old->userns == n->userns) return cap_issubset(n->caps_permitted, old->caps_permitted);
  for (struct user_namespace *ns = n->userns; ns != &init_user_ns; ns = ns->parent)
    if (ns->parent == old->userns && ns->owner == old->euid) return true;
  return false;
}

int commit_creds(struct cred *n) {
  struct task_struct *task = current_task;
  const struct cred *old = task->objective_cred;
  BUG_ON(task->subjective_cred != old);
  BUG_ON(atomic_read(&n->ref_count) < 1);
  cred_get(n);

  if (old->euid != n->euid || old->egid != n->egid || old->fsuid != n->fsuid || old->fsgid != n->fsgid ||
      !cred_cap_issubset(old, n)) {
    if (task->mm) mm_set_dumpable_mode(task->mm, suid_dumpable);
    task->parent_death_signal = 0;
    barrier();
  }
  if (old->fsuid != n->fsuid) thread_keyring_set_uid(n);
  if (old->fsgid != n->fsgid) thread_keyring_set_gid(n);

  // Count the new user before publishing and uncount the old one after, so
  // the count never drops below the tasks using a user.
  if (n->user != old->user) atomic_inc(&n->user->process_count);
  rcu_assign_pointer(task->objective_cred, n);
  rcu_assign_pointer(task->subjective_cred, n);
  task->uid = n->uid;
  if (n->user != old->user) atomic_dec(&old->user->process_count);
  cred_put(old);
  cred_put(old);
  return 0;
}

void abort_creds(struct cred *n) {
  BUG_ON(atomic_read(&n->ref_count) < 1);
  cred_put(n);
}

const struct cred *override_creds(const struct cred *n) {
  const struct cred *old = current_task->subjective_cred;
  // Not cred_get: the record only becomes the task-private subjective pointer.
  atomic_inc(&((struct cred *)n)->ref_count);
  rcu_assign_pointer(current_task->subjective_cred, n);
  return old;
}

void revert_creds(const struct cred *old) {
  const struct cred *override = current_task->subjective_cred;
  rcu_assign_pointer(current_task->subjective_cred, old);
  cred_put(override);
}

const struct cred *get_task_cred(struct task_struct *task) {
  struct cred *cred;
  rcu_read_lock();
  for (;;) {
    cred = (struct cred *)READ_ONCE(task->objective_cred);
    BUG_ON(!cred);
    // A count of 0 means the record is being released: read the pointer again.
    int old = atomic_read(&cred->ref_count);
    while (old != 0 && !atomic_try_cmpxchg(&cred->ref_count, &old, old + 1)) {
    }
    if (old != 0) break;
  }
  rcu_read_unlock();
  cred->free_now = 0;
  return cred;
}

struct cred *prepare_kernel_cred(struct task_struct *daemon) {
  struct cred *n = (struct cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
  if (!n) return nullptr;
  const struct cred *old = daemon ? get_task_cred(daemon) : cred_get(&initial_cred);
  memcpy(n, old, sizeof(*n));
  atomic_set(&n->ref_count, 1);
  n->free_now = 0;
  user_struct_get(n->user);
  if (n->userns) get_user_ns(n->userns);
  groups_get(n->groups);
  // No references were taken on the keys.
  n->keyring_session = n->keyring_process = n->keyring_thread = n->request_auth_key = nullptr;
  n->default_keyring_choice = KEY_REQKEY_DEFL_THREAD_KEYRING;
  cred_put(old);
  return n;
}

struct cred *cred_alloc_zeroed(void) {
  struct cred *n = (struct cred *)kmem_cache_zalloc(cred_jar, GFP_KERNEL);
  if (n) atomic_set(&n->ref_count, 1);
  return n;
}

// ---- fork, task release and exec ------------------------------------------------

int cred_copy_for_fork(struct task_struct *p, u64 clone_flags) {
  const struct cred *parent = p->subjective_cred;
  if (!parent->keyring_thread && (clone_flags & CLONE_SAME_GROUP)) {
    p->objective_cred = cred_get(parent);
    p->subjective_cred = cred_get(parent);
    atomic_inc(&parent->user->process_count);
    return 0;
  }

  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  int err;
  if (clone_flags & CLONE_NEW_USER_NS) {
    err = userns_create(n);
    if (err) goto out_put;
  }
  if (n->keyring_thread) {
    key_put(n->keyring_thread);
    n->keyring_thread = nullptr;
    if (clone_flags & CLONE_SAME_GROUP) {
      err = cred_install_thread_keyring(n);
      if (err) goto out_put;
    }
  }
  if (!(clone_flags & CLONE_SAME_GROUP)) {
    key_put(n->keyring_process);
    n->keyring_process = nullptr;
  }
  atomic_inc(&n->user->process_count);
  p->objective_cred = cred_get(n);
  p->subjective_cred = n;
  return 0;

out_put:
  cred_put(n);
  return err;
}

void cred_release_task(struct task_struct *task) {
  const struct cred *cred = task->objective_cred;
  task->objective_cred = nullptr;
  if (cred) cred_put(cred);
  cred = task->subjective_cred;
  task->subjective_cred = nullptr;
  if (cred) cred_put(cred);
}

struct cred *cred_prepare_for_exec(void) {
  struct cred *n = prepare_creds();
  if (!n) return nullptr;
  key_put(n->keyring_thread);
  n->keyring_thread = nullptr;
  key_put(n->keyring_process);
  n->keyring_process = nullptr;
  n->suid = n->fsuid = n->euid;
  n->sgid = n->fsgid = n->egid;
  return n;
}

// ---- comparisons and small changes -----------------------------------------------

int cred_fscmp(const struct cred *a, const struct cred *b) {
  if (a == b) return 0;
  if (a->fsuid != b->fsuid) return a->fsuid < b->fsuid ? -1 : 1;
  if (a->fsgid != b->fsgid) return a->fsgid < b->fsgid ? -1 : 1;
  const struct group_list *ga = a->groups, *gb = b->groups;
  if (ga == gb) return 0;
  if (!ga) return -1;
  if (!gb) return 1;
  if (ga->count != gb->count) return ga->count < gb->count ? -1 : 1;
  for (int i = 0; i < ga->count; i++)
    if (ga->gid[i] != gb->gid[i]) return ga->gid[i] < gb->gid[i] ? -1 : 1;
  return 0;
}

int set_create_files_as(struct cred *n, const struct inode *inode) {
  if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid)) return -EINVAL;
  n->fsuid = inode->i_uid;
  n->fsgid = inode->i_gid;
  return 0;
}

// The system has no security-module layer: these change nothing.
int set_security_override(struct cred *n, u32 secid) { return 0; }
int set_security_override_from_ctx(struct cred *n, const char *secctx) { return -EOPNOTSUPP; }
