// Network namespaces: the registry of per-namespace operations, creation on
// clone and unshare, the deferred clean-up on "netns", the lookups by
// process and by namespace file, the cookie and the namespace-file kind.
#include "net/net_namespace.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/key.h"
#include "nolvo/nsfs.h"
#include "nolvo/nsproxy.h"
#include "nolvo/panic.h"
#include "nolvo/proc_fs.h"
#include "nolvo/random.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "net_ns_internal.h"

namespace {

// The cache and the workqueue are created in net_ns_init, which panics if either fails, so later
// code uses them unchecked.
struct kmem_cache *net_cachep;
struct workqueue *netns_wq;

// Registered operations: subsystems, then (from first_device on) devices.
LIST_HEAD(pernet_list);
// Subsystems are inserted just before this entry and devices at the list's end. With A, B and
// device D listed, a new subsystem C gives A, B, C, D. While no device exists it is the list head
// itself, so subsystems go to the end too.
struct list_head *first_device = &pernet_list;

DEFINE_IDA(net_generic_ids);
// Raised under pernet_ops_rwsem when an id is handed out and never lowered: a largest id of 7
// makes it 8, and freeing that id leaves it at 8.
unsigned int max_gen_ptrs = NET_GENERIC_FIRST_ID;  // the generic array's length: largest id + 1

// Namespaces whose count reached zero, pushed by __put_net and taken as one batch by cleanup_net.
struct llist_head cleanup_list;
void cleanup_net(struct work_item *work);
DECLARE_WORK(net_cleanup_work, cleanup_net);

// RCU-safe list changes of the namespace list: readers walking forward
// never see a half-linked record.
void list_add_tail_published(struct list_head *n, struct list_head *head) {
  // The new entry's own links must be visible before prev->next points at it, hence the barrier; a
  // reader arriving through prev then finds a valid next. Writers still need net_rwsem against
  // each other.
  struct list_head *prev = head->prev;
  n->next = head;
  n->prev = prev;
  smp_wmb();
  WRITE_ONCE(prev->next, n);
  head->prev = n;
}
// The removed entry keeps its own next pointer, so a reader standing on it can still walk on. Its
// memory must therefore stay until a grace period has passed.
void list_del_published(struct list_head *entry) { __list_del_entry(entry); }

// The length counts pointer-sized slots from the start of the allocation, including the leading
// ones that the header with len and rcu takes up.
struct net_generic *net_alloc_generic(void) {
  unsigned int len = max_gen_ptrs;
  struct net_generic *ng = (struct net_generic *)kzalloc(len * sizeof(void *), GFP_KERNEL);
  if (ng) ng->s.len = len;
  return ng;
}

// Stores data at slot id of the namespace's array, growing it when short.
int net_assign_generic(struct net_namespace *net, unsigned int id, void *data) {
  // Arrays are sized when allocated, so a namespace older than a registration may be short. With
  // length 8 and id 8, the registration has already raised max_gen_ptrs to at least 9, so the new
  // array is sure to have the slot.
  struct net_generic *ng = net->gen;
  if (ng->s.len > id) {
    WRITE_ONCE(ng->ptr[id], data);
    return 0;
  }
  struct net_generic *grown = net_alloc_generic();
  if (!grown) return -ENOMEM;
  // Copying starts at NET_GENERIC_FIRST_ID so that the new array's own length in the header is not
  // overwritten by the old one.
  memcpy(&grown->ptr[NET_GENERIC_FIRST_ID], &ng->ptr[NET_GENERIC_FIRST_ID],
         (ng->s.len - NET_GENERIC_FIRST_ID) * sizeof(void *));
  grown->ptr[id] = data;
  // Publish only after the copy and the new slot are in place. Readers may still hold the old
  // array, so it is freed after a grace period.
  rcu_assign_pointer(net->gen, grown);
  kfree_rcu(ng, s.rcu);
  return 0;
}

// Both an id and a size are needed. A record with an id alone still gets a slot number, but
// nothing is allocated or freed for it here.
bool has_private(const struct pernet_ops_record *ops) { return ops->id && ops->size; }

// The private data is stored before init runs, so init can already find it by id. A failing init
// must undo its own work: callers run the exits only for set-ups that succeeded, and here just the
// slot is cleared and the data freed.
int ops_init(const struct pernet_ops_record *ops, struct net_namespace *net) {
  void *data = nullptr;
  if (has_private(ops)) {
    data = kzalloc(ops->size, GFP_KERNEL);
    if (!data) return -ENOMEM;
    int err = net_assign_generic(net, *ops->id, data);
    if (err) {
      kfree(data);
      return err;
    }
  }
  int err = ops->init ? ops->init(net) : 0;
  if (err && data) {
    net->gen->ptr[*ops->id] = nullptr;
    kfree(data);
  }
  return err;
}

// First tear-down phase. Callers wait for a grace period after it, so readers that started before
// the early exits are gone when the real exits run.
void ops_pre_exit_list(const struct pernet_ops_record *ops, struct list_head *net_exit_list) {
  if (!ops->exit_early) return;
  struct net_namespace *net;
  list_for_each_entry(net, net_exit_list, exit_list) ops->exit_early(net);
}

// Calls exit once per namespace, then exit_many once for the whole batch; a record may have
// either, both or neither.
void ops_exit_list(const struct pernet_ops_record *ops, struct list_head *net_exit_list) {
  struct net_namespace *net;
  if (ops->exit) {
    list_for_each_entry(net, net_exit_list, exit_list) {
      ops->exit(net);
      _cond_resched();
    }
  }
  if (ops->exit_many) ops->exit_many(net_exit_list);
}

// Callers run this after the exits, since those may still use the private data. The slot is
// cleared so that no stale pointer remains in the array.
void ops_free_list(const struct pernet_ops_record *ops, struct list_head *net_exit_list) {
  if (!has_private(ops)) return;
  struct net_namespace *net;
  list_for_each_entry(net, net_exit_list, exit_list) {
    kfree(net->gen->ptr[*ops->id]);
    net->gen->ptr[*ops->id] = nullptr;
  }
}

// The records before `failed`, walked back to the first: early exits, a
// grace period, exits, then their private data.
void undo_before(struct pernet_ops_record *failed, struct list_head *net_exit_list) {
  // The failed record is left out because ops_init already cleaned up after it. If C fails after A
  // and B, each pass visits B, then A; if the first record fails, the passes visit nothing.
  struct pernet_ops_record *ops;
  for (ops = list_prev_entry(failed, list); &ops->list != &pernet_list; ops = list_prev_entry(ops, list))
    ops_pre_exit_list(ops, net_exit_list);
  synchronize_rcu();
  for (ops = list_prev_entry(failed, list); &ops->list != &pernet_list; ops = list_prev_entry(ops, list))
    ops_exit_list(ops, net_exit_list);
  for (ops = list_prev_entry(failed, list); &ops->list != &pernet_list; ops = list_prev_entry(ops, list))
    ops_free_list(ops, net_exit_list);
  // Waits for RCU callbacks the exits may have queued, which could still refer to the namespace
  // that the caller is about to free.
  rcu_barrier();
}

// Runs every registered record for a new namespace; called with
// pernet_ops_rwsem held.
int setup_net(struct net_namespace *net, struct user_namespace *user_ns) {
  refcount_set(&net->count, 1);
  refcount_set(&net->passive, 1);
  net->hash_mix = get_random_u32();
  net->dev_base_seq = 1;
  net->user_ns = user_ns;
  idr_init(&net->netns_ids);
  spin_lock_init(&net->nsid_lock);
  mutex_init(&net->ipv4.ra_mutex);
  INIT_LIST_HEAD(&net->exit_list);

  struct pernet_ops_record *ops;
  int err = 0;
  // Holding pernet_ops_rwsem keeps the record list fixed, and registration needs it for writing.
  // So a new record either is seen by this loop or finds the finished namespace on the namespace
  // list; none is missed.
  list_for_each_entry(ops, &pernet_list, list) {
    err = ops_init(ops, net);
    if (err < 0) break;
  }
  if (err < 0) {
    // A list of one lets the undo share the batch helpers with cleanup_net. The head is on the
    // stack, so the namespace is unlinked before returning.
    LIST_HEAD(net_exit_list);
    list_add(&net->exit_list, &net_exit_list);
    undo_before(ops, &net_exit_list);
    list_del_init(&net->exit_list);
    return err;
  }
  // The namespace is listed only after every record has succeeded, so a walk of the list does not
  // meet a half-built one.
  down_write(&net_rwsem);
  list_add_tail_published(&net->list, &net_namespace_list);
  up_write(&net_rwsem);
  return 0;
}

struct net_namespace *net_alloc(void) {
  struct net_generic *ng = net_alloc_generic();
  if (!ng) return nullptr;
  struct net_namespace *net = (struct net_namespace *)kmem_cache_zalloc(net_cachep, GFP_KERNEL);
  if (!net) goto out_free_gen;
  net->key_domain = key_domain_tag_alloc();
  if (!net->key_domain) goto out_free_net;
  // Set here as well as in setup_net, because net_namespace_copy drops this reference even when
  // setup_net never ran.
  refcount_set(&net->passive, 1);
  rcu_assign_pointer(net->gen, ng);
  return net;
out_free_net:
  kmem_cache_free(net_cachep, net);
out_free_gen:
  kfree(ng);
  return nullptr;
}

// Frees the pointer array and the record only; the private data behind the slots went earlier, in
// ops_free_list.
void net_free(struct net_namespace *net) {
  kfree(rcu_dereference(net->gen));
  kmem_cache_free(net_cachep, net);
}

void cleanup_net(struct work_item *work) {
  // Takes everything queued so far in one step, so many dying namespaces share the grace periods
  // below. One added after this finds the list empty and queues the work again.
  struct llist_node *kill_list = llist_del_all(&cleanup_list);
  LIST_HEAD(net_exit_list);
  // Held for reading until the private data is freed, so that no record is registered or removed
  // between the passes. New namespaces can still be created meanwhile, as they also take it for
  // reading.
  down_read(&pernet_ops_rwsem);

  // Unlinks the whole batch under one lock hold. The initial namespace is refused by __put_net and
  // so stays listed, which means a last live entry exists.
  down_write(&net_rwsem);
  for (struct llist_node *n = kill_list; n; n = n->next)
    list_del_published(&container_of(n, struct net_namespace, cleanup_list)->list);
  // The namespaces the dying ones may have ids in: up to the last live one.
  struct net_namespace *last = list_last_entry(&net_namespace_list, struct net_namespace, list);
  up_write(&net_rwsem);

  for (struct llist_node *n = kill_list; n; n = n->next) {
    struct net_namespace *net = container_of(n, struct net_namespace, cleanup_list);
    netns_ids_unhash(net, last);
    list_add_tail(&net->exit_list, &net_exit_list);
  }
  synchronize_rcu();  // readers of the namespace list have left the dying ones

  struct pernet_ops_record *ops;
  // Reverse registration order: devices are torn down before the subsystems they may rely on. Each
  // phase finishes for all records before the next starts, so an exit can still read another
  // record's private data.
  list_for_each_entry_reverse(ops, &pernet_list, list) ops_pre_exit_list(ops, &net_exit_list);
  synchronize_rcu();
  list_for_each_entry_reverse(ops, &pernet_list, list) ops_exit_list(ops, &net_exit_list);
  list_for_each_entry_reverse(ops, &pernet_list, list) ops_free_list(ops, &net_exit_list);
  up_read(&pernet_ops_rwsem);

  // Lets RCU callbacks queued by the exits finish before the records they may point to are
  // released.
  rcu_barrier();

  struct net_namespace *net, *tmp;
  // The safe walk is needed because net_passive_put may free the entry. The charge, key domain and
  // user namespace go first, while the record can still be read; the record itself lives on if
  // someone else holds a passive reference.
  list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list) {
    list_del_init(&net->exit_list);
    user_ns_count_uncharge(net->ucounts, UCOUNT_NET_NAMESPACES);
    key_domain_tag_remove(net->key_domain);
    put_user_ns(net->user_ns);
    net_passive_put(net);
  }
}

int register_pernet_operations(struct list_head *where, struct pernet_ops_record *ops) {
  if (ops->id) {
    int id = ida_alloc_range(&net_generic_ids, NET_GENERIC_FIRST_ID, INT_MAX, GFP_KERNEL);
    if (id < 0) return id;
    *ops->id = (unsigned int)id;
    // Must come before ops_init runs below, since net_assign_generic relies on a newly allocated
    // array being long enough for this id.
    if (max_gen_ptrs < (unsigned int)id + 1) max_gen_ptrs = (unsigned int)id + 1;
  }
  list_add_tail(&ops->list, where);
  int err = 0;
  // A record with neither init nor private data has nothing to do for existing namespaces and is
  // only listed.
  if (ops->init || has_private(ops)) {
    LIST_HEAD(net_exit_list);
    struct net_namespace *net;
    for_each_net(net) {
      err = ops_init(ops, net);
      if (err) break;
      // Only namespaces that were set up join the list, so an error undoes exactly those. If the
      // third of four fails, the first two are torn down and the fourth is never touched.
      list_add_tail(&net->exit_list, &net_exit_list);
    }
    if (err) {
      list_del(&ops->list);
      ops_pre_exit_list(ops, &net_exit_list);
      synchronize_rcu();
      ops_exit_list(ops, &net_exit_list);
      ops_free_list(ops, &net_exit_list);
      struct net_namespace *tmp;
      list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list) list_del_init(&net->exit_list);
      rcu_barrier();
      // The id is given back last, once no slot holds this record's data, so its next owner starts
      // with empty slots.
      if (ops->id) ida_free(&net_generic_ids, *ops->id);
    } else {
      struct net_namespace *tmp;
      list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list) list_del_init(&net->exit_list);
    }
  }
  return err;
}

// Runs with pernet_ops_rwsem held for writing, so no namespace can appear or be cleaned up between
// collecting the list and the exits.
void unregister_pernet_operations(struct pernet_ops_record *ops) {
  list_del(&ops->list);
  LIST_HEAD(net_exit_list);
  struct net_namespace *net;
  for_each_net(net) list_add_tail(&net->exit_list, &net_exit_list);
  ops_pre_exit_list(ops, &net_exit_list);
  synchronize_rcu();
  ops_exit_list(ops, &net_exit_list);
  ops_free_list(ops, &net_exit_list);
  struct net_namespace *tmp;
  list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list) list_del_init(&net->exit_list);
  rcu_barrier();
  if (ops->id) ida_free(&net_generic_ids, *ops->id);
}

} // namespace

// The generic array is still missing here and the inode number is 0; net_ns_init supplies the
// array, then the number through net_ns_ops.
struct net_namespace init_net = {
    .passive = REFCOUNT_INIT(1),
    .count = REFCOUNT_INIT(1),
    .dev_base_seq = 1,
    .list = LIST_HEAD_INIT(init_net.list),
    .exit_list = LIST_HEAD_INIT(init_net.exit_list),
    .cleanup_list = {},
    .key_domain = nullptr,
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .netns_ids = IDR_INIT(init_net.netns_ids),
    .nsid_lock = {},
    .ns = {0, &netns_kind_ops, nullptr},
    .hash_mix = 0,
    .device_list = LIST_HEAD_INIT(init_net.device_list),
};

LIST_HEAD(net_namespace_list);
DECLARE_RWSEM(net_rwsem);
DECLARE_RWSEM(pernet_ops_rwsem);

// Takes no reference. A task without a namespace set falls back to the initial namespace, so the
// result is never null.
struct net_namespace *current_net(void) {
  struct nsproxy *ns = current_task->nsproxy;
  return ns && ns->net_space ? ns->net_space : &init_net;
}

// ---- registration ----------------------------------------------------------------------------------

int register_pernet_subsys(struct pernet_ops_record *ops) {
  down_write(&pernet_ops_rwsem);
  int err = register_pernet_operations(first_device, ops);
  up_write(&pernet_ops_rwsem);
  return err;
}

void unregister_pernet_subsys(struct pernet_ops_record *ops) {
  down_write(&pernet_ops_rwsem);
  unregister_pernet_operations(ops);
  up_write(&pernet_ops_rwsem);
}

int register_pernet_device(struct pernet_ops_record *ops) {
  down_write(&pernet_ops_rwsem);
  int err = register_pernet_operations(&pernet_list, ops);
  // Only the first device moves the marker, and only on success; a failed record has already left
  // the list.
  if (!err && first_device == &pernet_list) first_device = &ops->list;
  up_write(&pernet_ops_rwsem);
  return err;
}

void unregister_pernet_device(struct pernet_ops_record *ops) {
  down_write(&pernet_ops_rwsem);
  // Step past the record before it is unlinked. If it was the only device, next is the list head,
  // which is the "no devices" state again.
  if (&ops->list == first_device) first_device = first_device->next;
  unregister_pernet_operations(ops);
  up_write(&pernet_ops_rwsem);
}

// True when b is reached walking forward from a, so a is set up before b and torn down after it. A
// record also counts as before itself.
bool pernet_ops_before(const struct pernet_ops_record *a, const struct pernet_ops_record *b) {
  for (const struct list_head *p = &a->list; p != &pernet_list; p = p->next)
    if (p == &b->list) return true;
  return false;
}
bool pernet_ops_is_first_device(const struct pernet_ops_record *ops) { return first_device == &ops->list; }

void net_cleanup_flush(void) { flush_workqueue(netns_wq); }

// Taking the lock for writing waits for the creations and clean-ups that hold it for reading;
// nothing needs doing inside.
void net_ns_barrier(void) {
  down_write(&pernet_ops_rwsem);
  up_write(&pernet_ops_rwsem);
}

// ---- creation and release --------------------------------------------------------------------------

struct net_namespace *net_namespace_copy(u64 flags, struct user_namespace *user_ns, struct net_namespace *old) {
  if (!(flags & CLONE_NEW_NET_NS)) return get_net(old);
  // Charged to the caller's effective user id before anything is allocated; no charge means the
  // limit is reached, reported as -ENOSPC. cleanup_net gives the charge back.
  struct user_ns_counts *ucounts = user_ns_count_charge(user_ns, current_cred()->euid, UCOUNT_NET_NAMESPACES);
  if (!ucounts) return (struct net_namespace *)ERR_PTR(-ENOSPC);
  struct net_namespace *net = net_alloc();
  if (!net) {
    user_ns_count_uncharge(ucounts, UCOUNT_NET_NAMESPACES);
    return (struct net_namespace *)ERR_PTR(-ENOMEM);
  }
  net->ucounts = ucounts;
  get_user_ns(user_ns);
  // A fatal signal can end the wait, in which case setup_net never ran. The error path below fits
  // both cases, because setup_net undoes its own records.
  int err = down_read_killable(&pernet_ops_rwsem);
  if (!err) {
    err = setup_net(net, user_ns);
    up_read(&pernet_ops_rwsem);
  }
  if (err) {
    key_domain_tag_remove(net->key_domain);
    put_user_ns(user_ns);
    net_passive_put(net);
    user_ns_count_uncharge(ucounts, UCOUNT_NET_NAMESPACES);
    return (struct net_namespace *)ERR_PTR(err);
  }
  return net;
}

void __put_net(struct net_namespace *net) {
  if (WARN_ON_ONCE(net == &init_net)) return;
  // llist_add reports whether the list was empty, so only the first of a batch queues the work.
  // The clean-up may sleep, which the dropper of the last reference may not be able to do.
  if (llist_add(&net->cleanup_list, &cleanup_list)) queue_work(netns_wq, &net_cleanup_work);
}

// The count keeps a namespace in use, while passive keeps only its memory. Reaching zero here
// frees the record at once, with no exits run; those belong to cleanup_net.
void net_passive_put(struct net_namespace *net) {
  if (refcount_dec_and_test(&net->passive)) net_free(net);
}

// The namespace set's kinds.
struct net_namespace *net_ns_copy(u64 flags, struct user_namespace *userns, struct net_namespace *old) {
  return net_namespace_copy(flags, userns, old);
}
void net_ns_put(struct net_namespace *ns) { put_net(ns); }
struct net_namespace *net_ns_get(struct net_namespace *ns) { return get_net(ns); }

// ---- lookups ---------------------------------------------------------------------------------------

struct net_namespace *get_net_ns_by_pid(int pid) {
  struct net_namespace *net = (struct net_namespace *)ERR_PTR(-ESRCH);
  rcu_read_lock();
  struct task_struct *task = get_pid_task(find_vpid(pid), PIDTYPE_PID);
  rcu_read_unlock();
  if (!task) return net;
  task_lock(task);
  if (task->nsproxy) net = get_net(task->nsproxy->net_space);
  task_unlock(task);
  task_ref_put(task);
  return net;
}

struct net_namespace *get_net_ns_by_fd(int fd) {
  struct file *file = namespace_file_get(fd);
  if (IS_ERR(file)) return (struct net_namespace *)file;
  struct namespace_header *ns = namespace_of_file(file);
  struct net_namespace *net = (struct net_namespace *)ERR_PTR(-EINVAL);
  // The ops pointer identifies the kind, and container_of is valid only for a network namespace;
  // other kinds give -EINVAL. The reference is taken before the file is let go.
  if (ns->ops == &netns_kind_ops) net = get_net(container_of(ns, struct net_namespace, ns));
  fput(file);
  return net;
}

// Reports whom the namespace's root maps to: if id 0 maps to 100000, uid is 100000. An unmapped
// id, or no namespace, leaves 0.
void net_ns_get_ownership(const struct net_namespace *net, u32 *uid, u32 *gid) {
  *uid = 0;
  *gid = 0;
  if (!net) return;
  u32 kuid = make_kuid(net->user_ns, 0), kgid = make_kgid(net->user_ns, 0);
  if (kuid != (u32)-1) *uid = kuid;
  if (kgid != (u32)-1) *gid = kgid;
}

// ---- cookie ----------------------------------------------------------------------------------------

namespace {
u64 cookie_last;  // the generator: the last value handed out
} // namespace

// The draw and the store run with interrupts off: on this one processor
// nothing comes between them, so a stored cookie never changes and no two
// namespaces share one.
u64 net_cookie_get_or_assign(struct net_namespace *net) {
  // Zero means "not assigned yet", so the counter is raised before use. The initial namespace
  // draws 1 during boot, and the next one to ask gets 2.
  unsigned long flags = arch_local_irq_save();
  if (!net->cookie) net->cookie = ++cookie_last;
  u64 cookie = net->cookie;
  arch_local_irq_restore(flags);
  return cookie;
}

// ---- the namespace-file kind -----------------------------------------------------------------------

namespace {

struct net_namespace *to_net_ns(struct namespace_header *ns) { return container_of(ns, struct net_namespace, ns); }

// Returns the header with a counted reference that netns_put drops, or null when the task has no
// namespace set.
struct namespace_header *netns_get(struct task_struct *task) {
  struct net_namespace *net = nullptr;
  task_lock(task);
  if (task->nsproxy) net = get_net(task->nsproxy->net_space);
  task_unlock(task);
  return net ? &net->ns : nullptr;
}

void netns_put(struct namespace_header *ns) { put_net(to_net_ns(ns)); }

int netns_install(struct ns_join_set *set, struct namespace_header *ns) {
  struct net_namespace *net = to_net_ns(ns);
  // The caller needs CAP_NET_ADMIN twice: over the user namespace owning the target, and in the
  // one its new credentials belong to.
  if (!ns_capable(net->user_ns, CAP_NET_ADMIN) || !ns_capable(set->cred->userns, CAP_NET_ADMIN)) return -EPERM;
  // The change goes into the set being prepared, not into the running task.
  struct nsproxy *nsproxy = set->nsproxy;
  put_net(nsproxy->net_space);
  nsproxy->net_space = get_net(net);
  return 0;
}

struct user_namespace *netns_owner(struct namespace_header *ns) { return to_net_ns(ns)->user_ns; }

// The namespace's own record: its /proc inode number.
int net_ns_net_init(struct net_namespace *net) {
  // New records come zeroed, so the kind must be set here before get_net_ns_by_fd can recognise
  // them.
  net->ns.ops = &netns_kind_ops;
  return proc_inode_number_alloc(&net->ns.inum);
}
void net_ns_net_exit(struct net_namespace *net) { proc_inode_number_free(net->ns.inum); }
struct pernet_ops_record net_ns_ops = {.list = {}, .init = net_ns_net_init, .exit = net_ns_net_exit};

// Per-namespace defaults of the socket layer.
int net_defaults_init_net(struct net_namespace *net) {
  net->sysctl_somaxconn = 4096;
  return 0;
}
struct pernet_ops_record net_defaults_ops = {.list = {}, .init = net_defaults_init_net};

// The order matters: setup_net needs the generic array in place, and registering net_ns_ops
// reaches the initial namespace only because setup_net has listed it.
int __init net_ns_init(void) {
  net_cachep = kmem_cache_create("net_namespace", sizeof(struct net_namespace), 0,
                                 SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
  // An ordered queue runs one clean-up at a time, and WQ_MEM_RECLAIM lets it make progress when
  // memory is short.
  netns_wq = alloc_ordered_workqueue("netns", WQ_MEM_RECLAIM);
  if (!netns_wq) panic("Could not create netns workq");
  struct net_generic *ng = net_alloc_generic();
  if (!ng) panic("Could not allocate generic netns");
  rcu_assign_pointer(init_net.gen, ng);
  init_net.key_domain = key_domain_tag_alloc();
  net_cookie_get_or_assign(&init_net);
  down_write(&pernet_ops_rwsem);
  if (!init_net.key_domain || setup_net(&init_net, &init_user_ns)) panic("Could not setup the initial network namespace");
  up_write(&pernet_ops_rwsem);
  if (register_pernet_subsys(&net_ns_ops)) panic("Could not register network namespace subsystems");
  netns_ids_setup();
  return 0;
}

int __init net_defaults_init(void) {
  if (register_pernet_subsys(&net_defaults_ops)) panic("Cannot initialize net default settings");
  return 0;
}

} // namespace

pure_initcall(net_ns_init);
// Core initcalls run after pure ones, so the initial namespace is already listed and gets its
// defaults on registration.
core_initcall(net_defaults_init);

// The address of this table also serves as the kind's identity in get_net_ns_by_fd.
const struct ns_kind_ops netns_kind_ops = {
    .name = "net",
    .alt_name = nullptr,
    .clone_flag = CLONE_NEW_NET_NS,
    .get = netns_get,
    .put = netns_put,
    .join = netns_install,
    .owning_userns = netns_owner,
    .parent_of = nullptr,
};
