// Sysfs object directories: one directory per added kernel object under
// its parent's (or the sysfs root), removed, renamed and moved with it;
// empty directories as mount points; the report of a taken name.
#include "nolvo/kernel.h"
#include "nolvo/dump_stack.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/limits.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "sysfs_internal.h"

// Ties each kernel object to its kernfs directory through kobj->node, which creation sets and
// removal clears. Rename and move go through the same kernfs call, one keeping the parent and the
// other the name. This lock covers the clearing of kobj->node, so that code making a link under it
// sees either the directory or null.
spinlock_t sysfs_link_target_lock;

void sysfs_warn_duplicate(struct kernfs_node *parent, const char *name) {
  char *buf = (char *)kzalloc(PATH_MAX, GFP_KERNEL);
  // Without memory for the path the warning is still printed, with "(null)" in its place.
  if (buf) kernfs_path(parent, buf, PATH_MAX);
  pr_warn("sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "(null)", name);
  dump_stack();
  kfree(buf);
}

int sysfs_create_kobject_dir(struct kobject *kobj, const void *ns_tag) {
  if (WARN_ON(!kobj)) return -EINVAL;
  struct kernfs_node *parent = kobj->parent ? kobj->parent->node : sysfs_root_node;
  // The parent object has no directory of its own, or the sysfs root does not exist yet.
  if (!parent) return -ENOENT;
  u32 uid, gid;
  kobject_owner_ids(kobj, &uid, &gid);
  struct kernfs_node *kn = kernfs_make_dir(parent, kobject_name(kobj), 0755, uid, gid, kobj, ns_tag);
  if (IS_ERR(kn)) {
    if (PTR_ERR(kn) == -EEXIST) sysfs_warn_duplicate(parent, kobject_name(kobj));
    return (int)PTR_ERR(kn);
  }
  // Set only on success, so a failed creation leaves kobj->node as it was.
  kobj->node = kn;
  return 0;
}

void sysfs_remove_kobject_dir(struct kobject *kobj) {
  // Links made from now on find no directory to point at.
  spin_lock(&sysfs_link_target_lock);
  struct kernfs_node *kn = kobj->node;
  kobj->node = nullptr;
  spin_unlock(&sysfs_link_target_lock);
  // The node was detached under the lock, so a second call finds null and does nothing; the
  // removal itself runs with the spinlock released.
  if (kn) {
    WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
    kernfs_remove_node(kn);
  }
}

int sysfs_rename_kobject_dir(struct kobject *kobj, const char *new_name, const void *new_ns_tag) {
  struct kernfs_node *kn = kobj->node;
  return kernfs_move_node(kn, kn->parent, new_name, new_ns_tag);
}

int sysfs_move_kobject_dir(struct kobject *kobj, struct kobject *new_parent, const void *new_ns_tag) {
  struct kernfs_node *kn = kobj->node;
  // No new parent, or one without a directory, puts the object under the sysfs root.
  struct kernfs_node *parent = new_parent && new_parent->node ? new_parent->node : sysfs_root_node;
  return kernfs_move_node(kn, parent, kn->name, new_ns_tag);
}

int sysfs_create_mount_point(struct kobject *parent, const char *name) {
  struct kernfs_node *kn = kernfs_make_empty_dir(parent->node, name);
  if (IS_ERR(kn)) {
    if (PTR_ERR(kn) == -EEXIST) sysfs_warn_duplicate(parent->node, name);
    return (int)PTR_ERR(kn);
  }
  return 0;
}

void sysfs_remove_mount_point(struct kobject *parent, const char *name) {
  kernfs_remove_child(parent->node, name, nullptr);
}
