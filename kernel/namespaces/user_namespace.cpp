// User namespaces: the initial namespace, creation by clone and unshare,
// release from a work item, the ancestry tests, entry through the
// namespace-set call and the namespace-file operations.
#include "nolvo/fs_struct.h"
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/fs.h"
#include "nolvo/key.h"
#include "nolvo/limits.h"
#include "nolvo/nsproxy.h"
#include "nolvo/proc_ns.h"
#include "nolvo/slab.h"
#include "nolvo/user_namespace.h"
#include "nolvo/sched/task.h"

static struct kmem_cache *user_ns_cachep;
// Guards the flags of a namespace, and lets userns_may_setgroups read them together with the state
// of the gid map.
DEFINE_MUTEX(userns_state_mutex);

int overflowuid = DEFAULT_OVERFLOWUID;
int overflowgid = DEFAULT_OVERFLOWGID;

// Maps 0 to 4294967294 onto themselves. Id 4294967295 stays out, as it is the value for no
// mapping.
#define IDENTITY_MAP {.extent_count = 1, .extent = {{0, 0, 4294967295u}}}

struct user_namespace init_user_ns = {
    .uid_map = IDENTITY_MAP,
    .gid_map = IDENTITY_MAP,
    .projid_map = IDENTITY_MAP,
    .count = ATOMIC_INIT(3),
    .parent = nullptr,
    .level = 0,
    .owner = 0,
    .group = 0,
    .ns = {PROC_USER_INIT_INO, &userns_kind_ops},
    .flags = USERNS_INIT_FLAGS,
    .keyring_list = {&init_user_ns.keyring_list, &init_user_ns.keyring_list},
    .keyring_sem = RWSEM_INITIALIZER(init_user_ns.keyring_sem),
};

// Has to run before the first userns_create, which allocates from this cache.
void __init user_ns_setup(void) {
  user_ns_cachep = kmem_cache_create("user_namespace", sizeof(struct user_namespace), 0, SLAB_PANIC | SLAB_ACCOUNT,
                                     nullptr);
  if (!user_ns_cachep) panic("cannot create the user_namespace cache");
  BUG_ON(!user_ns_sysctls_setup(&init_user_ns));
}

// The credentials live in ns from now on, with every capability in it.
static void set_cred_user_ns(struct cred *cred, struct user_namespace *ns) {
  cred->secure_bits = 0;
  cred->caps_inheritable = CAP_EMPTY_SET;
  cred->caps_ambient = CAP_EMPTY_SET;
  cred->caps_permitted = CAP_FULL_SET;
  cred->caps_effective = CAP_FULL_SET;
  cred->caps_bounding = CAP_FULL_SET;
  // The pointer is cleared because the reference behind it has just been given up.
  key_put(cred->request_auth_key);
  cred->request_auth_key = nullptr;
  // Takes over the caller's reference on ns and does not drop the one on the old namespace. The
  // caller settles that first: userns_create hands it to the child, userns_enter puts it.
  cred->userns = ns;
}

static void userns_free(struct work_item *work);

// On success the credentials are in the new namespace. On failure they are unchanged and still
// hold their reference on the old one, so the caller can simply drop them.
int userns_create(struct cred *cred) {
  struct user_namespace *parent = cred->userns;
  // A parent at USERNS_MAX_LEVEL still passes, so the deepest namespace is at USERNS_MAX_LEVEL +
  // 1.
  if (parent->level > USERNS_MAX_LEVEL) return -ENOSPC;
  // Charged before anything is allocated; every later failure leaves through the fail label, which
  // returns the charge.
  struct user_ns_counts *counts = user_ns_count_charge(parent, cred->euid, UCOUNT_USER_NAMESPACES);
  if (!counts) return -ENOSPC;

  int err = -EPERM;
  struct user_namespace *ns = nullptr;
  // The new namespace brings a full capability set, which a task confined to a changed root must
  // not gain this way.
  if (current_chrooted()) goto fail;
  if (!kuid_has_mapping(parent, cred->euid) || !kgid_has_mapping(parent, cred->egid)) goto fail;
  err = -ENOMEM;
  ns = (struct user_namespace *)kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL);
  if (!ns) goto fail;
  // Recorded now, because set_cred_user_ns later raises every capability and the creator's real
  // set can no longer be seen.
  ns->creator_had_setfcap = cap_raised(cred->caps_effective, CAP_SETFCAP);
  err = proc_inode_number_alloc(&ns->ns.inum);
  if (err) goto fail_free;
  ns->ns.ops = &userns_kind_ops;
  atomic_set(&ns->count, 1);
  // The credentials' reference on the parent becomes the child's.
  ns->parent = parent;
  ns->level = parent->level + 1;
  ns->owner = cred->euid;
  ns->group = cred->egid;
  INIT_WORK(&ns->work, userns_free);
  for (int &limit : ns->limits) limit = INT_MAX;
  mutex_lock(&userns_state_mutex);
  // The child starts with the parent's setgroups state, so a denial made earlier in the parent
  // also holds in it.
  ns->flags = parent->flags;
  mutex_unlock(&userns_state_mutex);
  INIT_LIST_HEAD(&ns->keyring_list);
  __init_rwsem(&ns->keyring_sem, "&ns->keyring_sem", nullptr);
  err = -ENOMEM;
  // The last step that can fail. The credentials are untouched until here, so the unwinding below
  // only has to release what belongs to ns.
  if (!user_ns_sysctls_setup(ns)) goto fail_inum;
  ns->creator_count = counts;
  set_cred_user_ns(cred, ns);
  return 0;

fail_inum:
  proc_inode_number_free(ns->ns.inum);
fail_free:
  kmem_cache_free(user_ns_cachep, ns);
fail:
  user_ns_count_uncharge(counts, UCOUNT_USER_NAMESPACES);
  return err;
}

// Without the flag this returns 0 and leaves *out alone, so 0 by itself does not mean that new
// credentials exist.
int userns_unshare(unsigned long unshare_flags, struct cred **out) {
  if (!(unshare_flags & CLONE_NEW_USER_NS)) return 0;
  struct cred *cred = prepare_creds();
  if (!cred) return -ENOMEM;
  int err = userns_create(cred);
  if (err) {
    cred_put(cred);
    return err;
  }
  *out = cred;
  return 0;
}

static void id_map_free(struct id_map *map) {
  // Small maps keep their extents inside the structure, and a map that was never written has a
  // count of 0. Only larger ones own the two arrays.
  if (map->extent_count <= ID_MAP_INLINE_EXTENTS) return;
  kfree(map->forward);
  kfree(map->reverse);
}

// Frees the namespace and, while their counts drop to 0, its ancestors.
static void userns_free(struct work_item *work) {
  struct user_namespace *ns = container_of(work, struct user_namespace, work);
  for (;;) {
    // Both pointers are read now because ns is freed before they are used.
    struct user_namespace *parent = ns->parent;
    struct user_ns_counts *counts = ns->creator_count;
    user_ns_keys_release(ns);
    id_map_free(&ns->gid_map);
    id_map_free(&ns->uid_map);
    id_map_free(&ns->projid_map);
    user_ns_sysctls_retire(ns);
    proc_inode_number_free(ns->ns.inum);
    kmem_cache_free(user_ns_cachep, ns);
    // The charge was made in the parent, so it is returned while this namespace's reference still
    // keeps the parent alive.
    user_ns_count_uncharge(counts, UCOUNT_USER_NAMESPACES);
    // The loop replaces recursion: if a chain of three is held only by its deepest member, one
    // work item frees all three. It stops at a parent that still has users, or below the
    // statically allocated initial namespace.
    if (parent == &init_user_ns || !atomic_dec_and_test(&parent->count)) return;
    ns = parent;
  }
}

// Only queues the release, so the inode number and the charge stay in use until the work item has
// run.
void __put_user_ns(struct user_namespace *ns) { schedule_work(&ns->work); }

// Each parent is exactly one level up, so climbing to the ancestor's level leaves one candidate:
// from level 5 to level 2 takes three steps. If ns starts above the ancestor, the loop does not
// run and the answer is false.
bool userns_within(struct user_namespace *ancestor, struct user_namespace *ns) {
  while (ns->level > ancestor->level) ns = ns->parent;
  return ns == ancestor;
}

bool current_in_userns(struct user_namespace *ns) { return userns_within(ns, current_user_ns()); }

bool userns_may_setgroups(struct user_namespace *ns) {
  mutex_lock(&userns_state_mutex);
  // Without a gid map the answer is no, whatever the flag says.
  bool allowed = READ_ONCE(ns->gid_map.extent_count) && (ns->flags & USERNS_SETGROUPS_ALLOWED);
  mutex_unlock(&userns_state_mutex);
  return allowed;
}

struct user_namespace *ns_owner_lookup(struct user_namespace *owner) {
  struct user_namespace *mine = current_user_ns();
  // Climbs from owner until it meets the caller's namespace. The loop condition is tested first,
  // so a caller in the initial namespace finds its match there instead of the error. Success
  // returns a new reference that the caller must drop.
  for (struct user_namespace *p = owner; p != mine; p = p->parent)
    if (p == &init_user_ns) return (struct user_namespace *)ERR_PTR(-EPERM);
  return get_user_ns(owner);
}

// ---- namespace files ----------------------------------------------------------------

static struct user_namespace *to_user_ns(struct namespace_header *ns) {
  return container_of(ns, struct user_namespace, ns);
}

static struct namespace_header *userns_ref_task(struct task_struct *task) {
  const struct cred *cred = get_task_cred(task);
  // The namespace reference is taken before the credentials are put, as they may be what keeps the
  // namespace alive.
  struct user_namespace *ns = get_user_ns(cred->userns);
  cred_put(cred);
  return &ns->ns;
}

static void userns_release(struct namespace_header *ns) { put_user_ns(to_user_ns(ns)); }

static int userns_enter(struct ns_join_set *set, struct namespace_header *header) {
  struct user_namespace *ns = to_user_ns(header);
  struct task_struct *cur = current_task;
  // Joining the own namespace would give back capabilities.
  if (ns == current_user_ns()) return -EINVAL;
  if (!list_empty(&cur->group_threads_link)) return -EINVAL;  // other threads
  if (cur->fs->users > 1) return -EINVAL;  // a shared filesystem context
  // The capability is required in the namespace being joined, not in the one being left.
  if (!ns_capable(ns, CAP_SYS_ADMIN)) return -EPERM;
  if (!(set->flags & CLONE_NEW_USER_NS)) return -EINVAL;
  struct cred *cred = set->cred;
  // Changes the credentials prepared in the set, not those of the running task. The reference from
  // get_user_ns passes to them.
  put_user_ns(cred->userns);
  set_cred_user_ns(cred, get_user_ns(ns));
  return 0;
}

// Returns the parent without taking a reference, unlike userns_parent_of.
static struct user_namespace *userns_parent_as_owner(struct namespace_header *ns) { return to_user_ns(ns)->parent; }

static struct namespace_header *userns_parent_of(struct namespace_header *ns) {
  struct user_namespace *parent = to_user_ns(ns)->parent;
  if (!parent) return (struct namespace_header *)ERR_PTR(-EPERM);
  struct user_namespace *owner = ns_owner_lookup(parent);
  // An error pointer is passed on unchanged, since taking the address of a member would shift its
  // value. Otherwise the reference from ns_owner_lookup goes to the caller.
  return IS_ERR(owner) ? (struct namespace_header *)owner : &owner->ns;
}

const struct ns_kind_ops userns_kind_ops = {
    .name = "user",
    .alt_name = nullptr,
    .clone_flag = CLONE_NEW_USER_NS,
    .get = userns_ref_task,
    .put = userns_release,
    .join = userns_enter,
    .owning_userns = userns_parent_as_owner,
    .parent_of = userns_parent_of,
};
