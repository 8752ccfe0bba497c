// IPC namespaces: the initial one, copies made at clone and unshare with
// their own message-queue mount and limits, the release that tears down
// every System V object after the last reference, and the namespace-file
// operations of "ipc".
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/init.h"
#include "nolvo/mount.h"
#include "nolvo/nsproxy.h"
#include "nolvo/proc_fs.h"
#include "nolvo/proc_ns.h"
#include "nolvo/slab.h"
#include "nolvo/workqueue.h"
#include "nolvo/sched/task.h"
#include "util.h"

// Creates, shares, joins and releases IPC namespaces by reference count. ipc_ns_copy either takes
// another reference to the old namespace or has ipc_ns_create build a fresh one. ipc_ns_put drops
// a reference, and the last one sends the namespace through a lock-free list to a work item, where
// ipc_ns_free tears it down. The ipcns_ functions at the end reach the same get and put through
// the header embedded in the namespace.
struct ipc_namespace init_ipc_ns = {
    .count = REFCOUNT_INIT(2),
    .owner_ns = &init_user_ns,
    .ns = {PROC_IPC_INIT_INO, &ipcns_kind_ops, nullptr},
};

// ipc_ns_put drops the count and calls mq_ns_clear_sb inside one hold of this lock, so another
// holder never sees a count of zero with that step still to come.
DEFINE_SPINLOCK(mq_lock);

static struct llist_head ipc_ns_free_list;
static void ipc_ns_free_work(struct work_item *work);
static DECLARE_WORK(ipc_ns_free_item, ipc_ns_free_work);

// The teardown calls still use the namespace, so the user namespace, the inode number and the
// memory go after them.
static void ipc_ns_free(struct ipc_namespace *ns) {
  mq_ns_put_mount(ns);
  sem_namespace_teardown(ns);
  msg_namespace_teardown(ns);
  shm_namespace_teardown(ns);
  user_ns_count_uncharge(ns->creator_count, UCOUNT_IPC_NAMESPACES);
  put_user_ns(ns->owner_ns);
  proc_inode_number_free(ns->ns.inum);
  kfree(ns);
}

static void ipc_ns_free_work(struct work_item *) {
  // Takes the whole batch at once. A namespace added later finds the list empty and schedules the
  // work again.
  struct llist_node *node = llist_del_all(&ipc_ns_free_list);
  while (node) {
    // free_link lies inside the namespace that ipc_ns_free releases, so the next node must be read
    // first.
    struct llist_node *next = node->next;
    ipc_ns_free(container_of(node, struct ipc_namespace, free_link));
    node = next;
  }
}

void ipc_ns_put(struct ipc_namespace *ns) {
  if (!ns) return;
  spin_lock(&mq_lock);
  if (!refcount_dec_and_test(&ns->count)) {
    spin_unlock(&mq_lock);
    return;
  }
  // The initial namespace is static storage and must never reach kfree; a count of zero there only
  // warns.
  if (WARN_ON_ONCE(ns == &init_ipc_ns)) {
    spin_unlock(&mq_lock);
    return;
  }
  // Once the lock is dropped the namespace goes on the free list. llist_add returns true only when
  // the list was empty, so one scheduling covers a whole batch.
  mq_ns_clear_sb(ns);
  spin_unlock(&mq_lock);
  // Unmounting may sleep: the rest runs from the work item.
  if (llist_add(&ns->free_link, &ipc_ns_free_list)) schedule_work(&ipc_ns_free_item);
}

// The charge comes first and is undone last; each label releases what was obtained before the
// failing step. The result is a namespace with one reference for the caller, or an ERR_PTR.
static struct ipc_namespace *ipc_ns_create(struct user_namespace *userns) {
  struct user_ns_counts *counts = user_ns_count_charge(userns, current_cred()->euid, UCOUNT_IPC_NAMESPACES);
  if (!counts) return (struct ipc_namespace *)ERR_PTR(-ENOSPC);
  int err = -ENOMEM;
  struct ipc_namespace *ns = (struct ipc_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL_ACCOUNT);
  if (!ns) goto uncharge;
  err = proc_inode_number_alloc(&ns->ns.inum);
  if (err) goto free;
  ns->ns.ops = &ipcns_kind_ops;
  refcount_set(&ns->count, 1);
  ns->owner_ns = get_user_ns(userns);
  ns->creator_count = counts;
  // This is the last step that can fail. The three setups after it therefore need no unwinding.
  err = mq_ns_init(ns);
  if (err) goto put_userns;
  sem_namespace_setup(ns);
  msg_namespace_setup(ns);
  shm_namespace_setup(ns);
  return ns;

put_userns:
  put_user_ns(ns->owner_ns);
  proc_inode_number_free(ns->ns.inum);
free:
  kfree(ns);
uncharge:
  user_ns_count_uncharge(counts, UCOUNT_IPC_NAMESPACES);
  return (struct ipc_namespace *)ERR_PTR(err);
}

struct ipc_namespace *ipc_ns_copy(u64 flags, struct user_namespace *userns, struct ipc_namespace *old) {
  if (!(flags & CLONE_NEW_IPC_NS)) return ipc_ns_get(old);
  return ipc_ns_create(userns);
}

// The initial namespace's tables and limits; its message-queue mount is
// made by the queue filesystem's start-up.
static int __init ipc_namespace_init(void) {
  // A pure_initcall runs before the device_initcall below, so the tables exist before the /proc
  // views of them are registered.
  shm_namespace_setup(&init_ipc_ns);
  sem_namespace_setup(&init_ipc_ns);
  msg_namespace_setup(&init_ipc_ns);
  return 0;
}
pure_initcall(ipc_namespace_init);

// /proc/sysvipc with the three views, and the settings.
static int __init ipc_init(void) {
  proc_mkdir("sysvipc", nullptr);
  sem_proc_register();
  msg_proc_register();
  shm_proc_register();
  ipc_sysctl_register();
  return 0;
}
device_initcall(ipc_init);

// ---- namespace files ----------------------------------------------------------------------

static struct ipc_namespace *to_ipc_ns(struct namespace_header *ns) {
  return container_of(ns, struct ipc_namespace, ns);
}

static struct namespace_header *ipcns_ref_task(struct task_struct *task) {
  struct ipc_namespace *ns = nullptr;
  task_lock(task);
  // The task lock keeps nsproxy in place while the reference is taken; an exiting task may have
  // none, which gives null. The caller gives the reference back through ipcns_release.
  if (task->nsproxy) ns = ipc_ns_get(task->nsproxy->ipc_space);
  task_unlock(task);
  return ns ? &ns->ns : nullptr;
}

static void ipcns_release(struct namespace_header *ns) { ipc_ns_put(to_ipc_ns(ns)); }

static int ipcns_enter(struct ns_join_set *set, struct namespace_header *header) {
  struct ipc_namespace *ns = to_ipc_ns(header);
  if (!ns_join_capable(set, ns->owner_ns)) return -EPERM;
  struct nsproxy *nsproxy = set->nsproxy;
  // Taking the new reference before dropping the old one keeps the count above zero when the task
  // joins the namespace it is already in.
  ipc_ns_get(ns);
  ipc_ns_put(nsproxy->ipc_space);
  nsproxy->ipc_space = ns;
  return 0;
}

static struct user_namespace *ipcns_owning_userns(struct namespace_header *ns) { return to_ipc_ns(ns)->owner_ns; }

const struct ns_kind_ops ipcns_kind_ops = {
    .name = "ipc",
    .alt_name = nullptr,
    .clone_flag = CLONE_NEW_IPC_NS,
    .get = ipcns_ref_task,
    .put = ipcns_release,
    .join = ipcns_enter,
    .owning_userns = ipcns_owning_userns,
    .parent_of = nullptr,
};
