// UTS namespaces: the initial names, copies made at clone and unshare,
// release, the namespace-file operations and the "kernel" sysctl files
// that read and write the strings of the caller's namespace.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/nsproxy.h"
#include "nolvo/proc_ns.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/utsname.h"
#include "nolvo/sched/task.h"

static struct kmem_cache *uts_ns_cachep;
DECLARE_RWSEM(uts_lock);

struct uts_namespace init_uts_ns = {
    .ref_count = REFCOUNT_INIT(2),
    .name = {UTS_SYSNAME, UTS_NODENAME, UTS_RELEASE, UTS_VERSION, UTS_MACHINE, UTS_DOMAINNAME},
    .owner_ns = &init_user_ns,
    .creator_count = nullptr,
    .ns = {PROC_UTS_INIT_INO, &utsns_kind_ops},
};

void __init uts_ns_setup(void) {
  uts_ns_cachep = kmem_cache_create_usercopy("uts_namespace", sizeof(struct uts_namespace), 0,
                                             SLAB_PANIC | SLAB_ACCOUNT, __builtin_offsetof(struct uts_namespace, name),
                                             sizeof(struct new_utsname), nullptr);
  if (!uts_ns_cachep) panic("cannot create the uts_namespace cache");
}

struct new_utsname *utsname(void) { return &current_task->nsproxy->uts_space->name; }

struct uts_namespace *uts_copy(u64 flags, struct user_namespace *userns, struct uts_namespace *old) {
  uts_ns_get(old);
  if (!(flags & CLONE_NEW_UTS_NS)) return old;

  struct uts_namespace *ns = (struct uts_namespace *)ERR_PTR(-ENOSPC);
  struct user_ns_counts *counts = user_ns_count_charge(userns, current_cred()->euid, UCOUNT_UTS_NAMESPACES);
  if (!counts) goto out;
  ns = (struct uts_namespace *)kmem_cache_alloc(uts_ns_cachep, GFP_KERNEL);
  if (!ns) {
    user_ns_count_uncharge(counts, UCOUNT_UTS_NAMESPACES);
    ns = (struct uts_namespace *)ERR_PTR(-ENOMEM);
    goto out;
  }
  refcount_set(&ns->ref_count, 1);
  ns->creator_count = counts;
  {
    int err = proc_inode_number_alloc(&ns->ns.inum);
    if (err) {
      kmem_cache_free(uts_ns_cachep, ns);
      user_ns_count_uncharge(counts, UCOUNT_UTS_NAMESPACES);
      ns = (struct uts_namespace *)ERR_PTR(err);
      goto out;
    }
  }
  ns->ns.ops = &utsns_kind_ops;
  ns->ns.cached_dentry = nullptr;
  down_read(&uts_lock);
  memcpy(&ns->name, &old->name, sizeof(ns->name));
  ns->owner_ns = get_user_ns(userns);
  up_read(&uts_lock);
out:
  uts_ns_put(old);
  return ns;
}

void uts_free(struct uts_namespace *ns) {
  if (WARN_ON_ONCE(ns == &init_uts_ns)) return;
  user_ns_count_uncharge(ns->creator_count, UCOUNT_UTS_NAMESPACES);
  put_user_ns(ns->owner_ns);
  proc_inode_number_free(ns->ns.inum);
  kmem_cache_free(uts_ns_cachep, ns);
}

// ---- namespace files --------------------------------------------------------------

static struct uts_namespace *to_uts_ns(struct namespace_header *ns) { return container_of(ns, struct uts_namespace, ns); }

static struct namespace_header *utsns_ref_task(struct task_struct *task) {
  struct uts_namespace *ns = nullptr;
  task_lock(task);
  if (task->nsproxy) ns = uts_ns_get(task->nsproxy->uts_space);
  task_unlock(task);
  return ns ? &ns->ns : nullptr;
}

static void utsns_release(struct namespace_header *ns) { uts_ns_put(to_uts_ns(ns)); }

static int utsns_enter(struct ns_join_set *set, struct namespace_header *header) {
  struct uts_namespace *ns = to_uts_ns(header);
  if (!ns_join_capable(set, ns->owner_ns)) return -EPERM;
  struct nsproxy *nsproxy = set->nsproxy;
  uts_ns_get(ns);
  uts_ns_put(nsproxy->uts_space);
  nsproxy->uts_space = ns;
  return 0;
}

static struct user_namespace *utsns_owning_userns(struct namespace_header *ns) { return to_uts_ns(ns)->owner_ns; }

const struct ns_kind_ops utsns_kind_ops = {
    .name = "uts",
    .alt_name = nullptr,
    .clone_flag = CLONE_NEW_UTS_NS,
    .get = utsns_ref_task,
    .put = utsns_release,
    .join = utsns_enter,
    .owning_userns = utsns_owning_userns,
    .parent_of = nullptr,
};

// ---- the host-name sysctls -----------------------------------------------------------

static struct sysctl_poll hostname_poll = SYSCTL_POLL_INIT(hostname_poll);
static struct sysctl_poll domainname_poll = SYSCTL_POLL_INIT(domainname_poll);

struct sysctl_table uts_kern_table[] = {
    {.name = "ostype", .data = init_uts_ns.name.sysname, .maxlen = sizeof(init_uts_ns.name.sysname), .mode = 0444,
     .handler = uts_string_handler},
    {.name = "osrelease", .data = init_uts_ns.name.release, .maxlen = sizeof(init_uts_ns.name.release), .mode = 0444,
     .handler = uts_string_handler},
    {.name = "version", .data = init_uts_ns.name.version, .maxlen = sizeof(init_uts_ns.name.version), .mode = 0444,
     .handler = uts_string_handler},
    {.name = "hostname", .data = init_uts_ns.name.nodename, .maxlen = sizeof(init_uts_ns.name.nodename), .mode = 0644,
     .handler = uts_string_handler, .poll = &hostname_poll},
    {.name = "domainname", .data = init_uts_ns.name.domainname, .maxlen = sizeof(init_uts_ns.name.domainname),
     .mode = 0644, .handler = uts_string_handler, .poll = &domainname_poll},
    {},
};

// The same string in the caller's namespace as the entry names in the initial one.
static char *uts_string_of_caller(const struct sysctl_table *entry) {
  size_t offset = (size_t)((char *)entry->data - (char *)&init_uts_ns);
  return (char *)current_task->nsproxy->uts_space + offset;
}

int uts_string_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  char tmp[NEW_UTS_LEN + 1];
  struct sysctl_table copy = *entry;
  copy.data = tmp;
  char *which = uts_string_of_caller(entry);
  down_read(&uts_lock);
  memcpy(tmp, which, sizeof(tmp));
  up_read(&uts_lock);
  int r = proc_dostring(&copy, write, buffer, lenp, ppos);
  if (write) {
    down_write(&uts_lock);
    memcpy(which, tmp, sizeof(tmp));
    up_write(&uts_lock);
    sysctl_poll_notify(entry->poll);
  }
  return r;
}

void uts_sysctl_poll_wake(int index) { sysctl_poll_notify(uts_kern_table[index].poll); }
