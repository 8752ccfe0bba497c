// Mount namespaces: the record, named and anonymous ones, the copy a new
// task or an unshare gets, release, the namespace-kind operations (joining
// included), the files that stand for a mount namespace, the checks that
// keep a less privileged namespace from seeing more than it is given, and
// the start-up of the mount machinery with the initial namespace over
// rootfs.
#include "nolvo/mount.h"

#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/fs.h"
#include "nolvo/fs_struct.h"
#include "nolvo/fs_super.h"
#include "nolvo/kernfs.h"
#include "nolvo/kobject.h"
#include "nolvo/sysfs.h"
#include "nolvo/libfs.h"
#include "nolvo/namei.h"
#include "nolvo/panic.h"
#include "nolvo/nsfs.h"
#include "nolvo/nsproxy.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/proc_ns.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/sysctl.h"
#include "mount_internal.h"
#include "../startup/boot_services.h"

namespace {

// The last creation sequence number given out; the initial namespace gets 2.
u64 mount_ns_last_seq = 1;

// Valid only for a header embedded in a mount_namespace, since container_of subtracts a fixed
// offset without checking the kind; mount_ns_of_ns_file tests the kind first for that reason.
inline struct mount_namespace *to_mount_ns(struct namespace_header *ns) {
  return container_of(ns, struct mount_namespace, ns);
}

} // namespace

// ---- the record ---------------------------------------------------------------------------------

struct mount_namespace *mount_namespace_alloc(struct user_namespace *user_ns, bool anon) {
  // The creator is charged before any memory is taken, so a refused charge ends in -ENOSPC with
  // nothing to undo. Both later failures give the charge back.
  struct user_ns_counts *charge = user_ns_count_charge(user_ns, current_cred()->euid, UCOUNT_MNT_NAMESPACES);
  if (!charge) return (struct mount_namespace *)ERR_PTR(-ENOSPC);
  // The zeroing matters: an anonymous namespace keeps inum and seq at 0, and mount_namespace_free
  // takes an inum of 0 to mean that no number has to be released.
  struct mount_namespace *ns = (struct mount_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL_ACCOUNT);
  if (!ns) {
    user_ns_count_uncharge(charge, UCOUNT_MNT_NAMESPACES);
    return (struct mount_namespace *)ERR_PTR(-ENOMEM);
  }
  ns->ns.ops = &mntns_kind_ops;
  if (!anon) {
    int err = proc_inode_number_alloc(&ns->ns.inum);
    if (err) {
      kfree(ns);
      user_ns_count_uncharge(charge, UCOUNT_MNT_NAMESPACES);
      return (struct mount_namespace *)ERR_PTR(err);
    }
    ns->seq = ++mount_ns_last_seq;
  }
  refcount_set(&ns->count, 1);
  INIT_LIST_HEAD(&ns->list);
  init_waitqueue_head(&ns->poll);
  // The record holds its owning user namespace until mount_namespace_free drops it.
  ns->user_ns = get_user_ns(user_ns);
  ns->count_charge = charge;
  return ns;
}

// Releases what the record itself holds and leaves ns->root alone. mount_namespace_copy can
// therefore call it directly when the tree copy fails, while root is still null.
void mount_namespace_free(struct mount_namespace *ns) {
  if (ns->ns.inum) proc_inode_number_free(ns->ns.inum);
  if (ns->count_charge) user_ns_count_uncharge(ns->count_charge, UCOUNT_MNT_NAMESPACES);
  put_user_ns(ns->user_ns);
  kfree(ns);
}

void mount_namespace_put(struct mount_namespace *ns) {
  if (!refcount_dec_and_test(&ns->count)) return;
  // The tree goes before the record, because its mounts point back to the record through mnt_ns.
  if (ns->root) mount_drop_tree(ns->root);
  mount_namespace_free(ns);
}

struct mount_namespace *mount_namespace_copy(u64 flags, struct mount_namespace *ns, struct user_namespace *user_ns,
                                             struct task_fs *fs) {
  BUG_ON(!ns);
  // Without the flag the task goes on sharing ns, and the caller gets a reference to it just as it
  // would get one to a new namespace.
  if (!(flags & CLONE_NEW_MNT_NS)) return mount_namespace_get(ns);
  struct mount_namespace *new_ns = mount_namespace_alloc(user_ns, false);
  if (IS_ERR(new_ns)) return new_ns;
  unsigned int copy_flags = CL_EXPIRE | CL_COPY_UNBINDABLE;
  // Shared mounts of a more privileged namespace only receive propagation.
  if (user_ns != ns->user_ns) copy_flags |= CL_SHARED_TO_SLAVE;
  // Held from the copy to the end of the paired walk, so that the old tree and its copy keep
  // matching shapes.
  mount_tree_lock();
  struct mount *old = ns->root;
  struct mount *copy = mount_copy_tree(old, old->mnt_root, copy_flags);
  if (IS_ERR(copy)) {
    mount_tree_unlock();
    mount_namespace_free(new_ns);
    return ERR_CAST<struct mount_namespace>(copy);
  }
  // A namespace with another owner gets its copied mounts locked together, so that it cannot take
  // one off and uncover what lies beneath.
  if (user_ns != ns->user_ns) {
    mount_seq_write_begin();
    mount_lock_tree(copy);
    mount_seq_write_end();
  }
  new_ns->root = copy;
  // Adding the head "before" the copied root splices it into the ring that the copies already
  // form, so a walk from new_ns->list starts at the root.
  list_add_tail(&new_ns->list, &copy->mnt_list);
  // Side by side: the copies join the namespace, and the root and working
  // directory move onto the copies of their mounts.
  struct mount *rootmnt = nullptr, *pwdmnt = nullptr;
  struct mount *p = old, *q = copy;
  while (p) {
    q->mnt_ns = new_ns;
    new_ns->mounts++;
    // Only the mount pointers change. The dentries stay valid, since a copy shows the same
    // filesystem tree as its source. A null fs means there are no directories to move.
    if (fs) {
      if (p == fs->root.mnt) {
        fs->root.mnt = mntget(q);
        rootmnt = p;
      }
      if (p == fs->pwd.mnt) {
        fs->pwd.mnt = mntget(q);
        pwdmnt = p;
      }
    }
    // Both walks advance together, and a differing mnt_root shows that p has no copy. With old
    // mounts A, B (not copied, with child C below it) and D, and copies A' and D', the step after
    // A gives p = B and q = D'; skipping B's subtree passes C and brings p to D.
    p = next_mnt(p, old);
    q = next_mnt(q, copy);
    // The copies are used up; old mounts that remain were not copied.
    if (!q) break;
    // Mounts that were not copied have no counterpart, nor has anything mounted below them.
    while (p->mnt_root != q->mnt_root) p = next_mnt(skip_mnt_tree(p), old);
  }
  mount_tree_unlock();
  // These are the references fs held on the old mounts. They are dropped only after the tree lock
  // is released, since a final mntput may have to do teardown work.
  if (rootmnt) mntput(rootmnt);
  if (pwdmnt) mntput(pwdmnt);
  return new_ns;
}

// Consumes the caller's reference to mnt, on failure as well. A temporary anonymous namespace
// gives the lookup a tree to walk in. On success the caller gets a referenced dentry, an active
// reference on its superblock, and s_umount held for writing.
struct dentry *mount_subtree(struct mount *mnt, const char *name) {
  struct mount_namespace *ns = mount_namespace_alloc(&init_user_ns, true);
  if (IS_ERR(ns)) {
    mntput(mnt);
    return ERR_CAST<struct dentry>(ns);
  }
  ns->root = mnt;
  ns->mounts = 1;
  mnt->mnt_ns = ns;
  list_add(&mnt->mnt_list, &ns->list);
  struct path path;
  int err = vfs_path_lookup(mnt->mnt_root, mnt, name, LF_FOLLOW | LF_AUTOMOUNT, &path);
  // Dropped before err is examined, so both outcomes dismantle the temporary tree. After a
  // successful lookup, path still holds its own mount and dentry.
  mount_namespace_put(ns);
  if (err) return (struct dentry *)ERR_PTR(err);
  // The tree is gone with the namespace; the instance stays active for the caller.
  struct super_block *sb = path.dentry->d_sb;
  // Taken while path.mnt still pins the superblock; with the two steps swapped, the mntput could
  // shut the instance down. Only the mount is put, because the dentry reference goes to the
  // caller.
  atomic_inc(&sb->s_active);
  mntput(path.mnt);
  down_write(&sb->s_umount);
  return path.dentry;
}

// ---- the namespace-kind operations --------------------------------------------------------------

namespace {

struct namespace_header *mntns_get(struct task_struct *task) {
  struct mount_namespace *ns = nullptr;
  // The task lock keeps nsproxy from changing between the test and the taking of the reference. A
  // task without an nsproxy yields null.
  task_lock(task);
  if (task->nsproxy) ns = mount_namespace_get(task->nsproxy->mount_space);
  task_unlock(task);
  return ns ? &ns->ns : nullptr;
}

void mntns_put(struct namespace_header *ns) { mount_namespace_put(to_mount_ns(ns)); }

// All permission and state checks come before the first change, so a refusal leaves the set as it
// was. The caller needs CAP_SYS_ADMIN over the target's owner, and both CAP_SYS_CHROOT and
// CAP_SYS_ADMIN in the user namespace of the set's credentials.
int mntns_install(struct ns_join_set *set, struct namespace_header *header) {
  struct mount_namespace *mnt_ns = to_mount_ns(header);
  struct nsproxy *nsproxy = set->nsproxy;
  struct task_fs *fs = set->fs;
  if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(set->cred->userns, CAP_SYS_CHROOT) ||
      !ns_capable(set->cred->userns, CAP_SYS_ADMIN))
    return -EPERM;
  if (mount_ns_is_anon(mnt_ns)) return -EINVAL;
  // Root and working directory are about to be replaced, which would also move any other task
  // sharing this fs.
  if (fs->users != 1) return -EINVAL;
  mount_namespace_get(mnt_ns);
  // The old reference is kept until the lookup has succeeded, so that a failure can put the old
  // namespace back without having to take it again.
  struct mount_namespace *old_ns = nsproxy->mount_space;
  nsproxy->mount_space = mnt_ns;
  // "/" of the new namespace, below everything mounted on its root.
  struct path root;
  int err = vfs_path_lookup(mnt_ns->root->mnt_root, mnt_ns->root, "/", LF_DOWN, &root);
  if (err) {
    nsproxy->mount_space = old_ns;
    mount_namespace_put(mnt_ns);
    return err;
  }
  mount_namespace_put(old_ns);
  fs_struct_set_pwd(fs, &root);
  fs_struct_set_root(fs, &root);
  // Drops the reference the lookup returned, once both directories have been set from it.
  path_put(&root);
  return 0;
}

// Returns the owner without taking a reference, so the pointer is good only while the namespace is
// held.
struct user_namespace *mntns_owner(struct namespace_header *ns) { return to_mount_ns(ns)->user_ns; }

} // namespace

// The address of this table also serves as the kind's identity: mount_namespace_alloc stores it in
// each record, and is_mnt_ns_file compares against it.
const struct ns_kind_ops mntns_kind_ops = {
    .name = "mnt",
    .alt_name = nullptr,
    .clone_flag = CLONE_NEW_MNT_NS,
    .get = mntns_get,
    .put = mntns_put,
    .join = mntns_install,
    .owning_userns = mntns_owner,
    .parent_of = nullptr,
};

// ---- mount-namespace files ---------------------------------------------------------------------

bool is_mnt_ns_file(struct dentry *dentry) { return namespace_dentry_kind(dentry) == &mntns_kind_ops; }

// Returns null for any other file. No reference is taken, so the result relies on the dentry
// staying held.
struct mount_namespace *mount_ns_of_ns_file(struct dentry *dentry) {
  return is_mnt_ns_file(dentry) ? to_mount_ns(namespace_of_dentry(dentry)) : nullptr;
}

// ---- policy for less privileged namespaces ------------------------------------------------------

bool mount_can_change_locked_flags(const struct mount *mnt, unsigned int mnt_flags) {
  // A lock bit forbids only loosening. If read-only is locked, new flags without mnt_readonly
  // fail, while adding a restriction passes. Access-time modes have no such order, so a locked one
  // must match exactly.
  unsigned int fl = mnt->mnt_flags;
  if ((fl & mnt_lock_readonly) && !(mnt_flags & mnt_readonly)) return false;
  if ((fl & mnt_lock_nodev) && !(mnt_flags & mnt_nodev)) return false;
  if ((fl & mnt_lock_nosuid) && !(mnt_flags & mnt_nosuid)) return false;
  if ((fl & mnt_lock_noexec) && !(mnt_flags & mnt_noexec)) return false;
  if ((fl & mnt_lock_atime) && ((fl & mnt_atime_mask) != (mnt_flags & mnt_atime_mask))) return false;
  return true;
}

namespace {

// A mount of the same type in ns that shows the whole instance at least as
// permissively as the new flags ask, with nothing hidden under a locked child.
bool mount_already_visible(struct mount_namespace *ns, const struct super_block *sb, unsigned int *new_mnt_flags) {
  bool visible = false;
  down_read(&mount_tree_sem);
  struct mount *mnt;
  list_for_each_entry(mnt, &ns->list, mnt_list) {
    // Cursors are position markers in the list, not real mounts.
    if (mnt->mnt_flags & mnt_list_cursor) continue;
    if (mnt->mnt_sb->s_type != sb->s_type) continue;
    // A mount of a mere subdirectory does not prove that the whole instance was already visible.
    if (mnt->mnt_root != mnt->mnt_sb->s_root) continue;
    unsigned int mnt_flags = mnt->mnt_flags;
    // A read-only superblock counts as a locked read-only mount, so a writable new mount cannot be
    // justified by it.
    if (sb_rdonly(mnt->mnt_sb)) mnt_flags |= mnt_lock_readonly;
    if ((mnt_flags & mnt_lock_readonly) && !(*new_mnt_flags & mnt_readonly)) continue;
    if ((mnt_flags & mnt_lock_atime) && ((mnt_flags & mnt_atime_mask) != (*new_mnt_flags & mnt_atime_mask))) continue;
    bool hides = false;
    struct mount *child;
    list_for_each_entry(child, &mnt->mnt_children, mnt_child) {
      if (!(child->mnt_flags & mnt_locked)) continue;
      // A locked mount over a permanently empty directory conceals nothing; over any other
      // directory it may hide entries that a fresh mount would expose.
      if (!inode_is_empty_dir(child->mnt_mountpoint->d_inode)) {
        hides = true;
        break;
      }
    }
    // The match hands its read-only and access-time locks on to the new flags, so that the new
    // mount cannot shed them later.
    if (hides) continue;
    *new_mnt_flags |= mnt_flags & (mnt_lock_readonly | mnt_lock_atime);
    visible = true;
    break;
  }
  up_read(&mount_tree_sem);
  return visible;
}

} // namespace

// True means the mount must be refused. The initial user namespace is exempt, and so are
// filesystems without SB_I_USERNS_VISIBLE. On success new_mnt_flags may gain lock bits, so the
// caller must use the updated value.
bool mount_too_revealing(const struct super_block *sb, unsigned int *new_mnt_flags) {
  constexpr unsigned long required_iflags = SB_I_NOEXEC | SB_I_NODEV;
  struct mount_namespace *ns = current_mount_ns();
  if (ns->user_ns == &init_user_ns) return false;
  unsigned int s_iflags = sb->s_iflags;
  if (!(s_iflags & SB_I_USERNS_VISIBLE)) return false;
  // Both bits are required; an instance with only one of them is refused, with a single warning.
  if ((s_iflags & required_iflags) != required_iflags) {
    WARN_ONCE(1, "Expected s_iflags to contain 0x%lx\n", required_iflags);
    return true;
  }
  return !mount_already_visible(ns, sb, new_mnt_flags);
}

// The largest number of mounts in one namespace, at least 1.
struct sysctl_table fs_namespace_sysctls[] = {
    {.name = "mount-max", .data = &sysctl_mount_max, .maxlen = sizeof(unsigned int), .mode = 0644,
     .child = nullptr, .handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ONE, .extra2 = nullptr},
    {},
};

// ---- start-up -----------------------------------------------------------------------------------

namespace {

// Failures here panic, since no task can resolve a path without a root mount.
void __init init_mount_tree(void) {
  struct fs_type *type = get_fs_type("rootfs");
  if (!type) panic("Can't create rootfs");
  struct mount *mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
  filesystem_type_put(type);
  if (IS_ERR(mnt)) panic("Can't create rootfs");
  struct mount_namespace *ns = mount_namespace_alloc(&init_user_ns, false);
  if (IS_ERR(ns)) panic("Can't allocate initial namespace");
  ns->root = mnt;
  ns->mounts = 1;
  mnt->mnt_ns = ns;
  list_add(&mnt->mnt_list, &ns->list);
  initial_nsproxy.mount_space = ns;
  // The count is now 2 with one nsproxy pointing here, so that nsproxy's put alone does not free
  // the initial namespace.
  mount_namespace_get(ns);
  mnt->mnt_flags |= mnt_locked;
  struct path root = {mnt, mnt->mnt_root};
  fs_struct_set_pwd(current_task->fs, &root);
  fs_struct_set_root(current_task->fs, &root);
}

} // namespace

// The order matters: the mount caches come before anything that mounts, sysfs before the "fs"
// object placed in it, and init_mount_tree last, because it looks rootfs up by name and panics if
// the type is unknown. Sysfs trouble only produces a warning.
void __init mount_init(void) {
  mount_caches_setup();
  // Kernfs and sysfs, and /sys/fs for the filesystems' objects.
  kernfs_init();
  int err = sysfs_init();
  if (err) pr_warn("%s: sysfs_init error: %d\n", "mnt_init", err);
  fs_kobj = kobject_create_and_add("fs", nullptr);
  if (!fs_kobj) pr_warn("%s: kobj create error\n", "mnt_init");
  shmem_init();
  init_rootfs();
  init_mount_tree();
}
