// Sysfs links between objects: made in an object's directory (or the sysfs
// root) to another object's directory, tagged like their target in
// namespace-enabled directories, renamed, re-owned and removed.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "sysfs_internal.h"

// The target's directory node with a reference, read against its removal.
static struct kernfs_node *sysfs_target_node_get(struct kobject *target) {
  // Reading the pointer and taking the reference have to be one step. Without the lock, a removal
  // could clear the node and drop it in between, and the reference would be taken on freed memory.
  spin_lock(&sysfs_link_target_lock);
  struct kernfs_node *kn = target->node;
  kernfs_get(kn);
  spin_unlock(&sysfs_link_target_lock);
  return kn;
}

static int sysfs_link_create(struct kernfs_node *parent, struct kobject *target, const char *name, bool warn) {
  BUG_ON(!name || !parent);
  struct kernfs_node *target_node = sysfs_target_node_get(target);
  // The target has no directory, either not yet or no longer.
  if (!target_node) return -ENOENT;
  struct kernfs_node *kn = kernfs_make_link(parent, name, target_node);
  // The reference only has to cover the call above, so it is dropped whether or not the link was
  // made.
  kernfs_put(target_node);
  if (!IS_ERR(kn)) return 0;
  // The caller gets -EEXIST either way; warn only decides whether the duplicate is reported.
  if (warn && PTR_ERR(kn) == -EEXIST) sysfs_warn_duplicate(parent, name);
  return (int)PTR_ERR(kn);
}

int sysfs_link_create_at(struct kernfs_node *kn, struct kobject *target, const char *name) {
  return sysfs_link_create(kn, target, name, true);
}

static int sysfs_object_link_create(struct kobject *kobj, struct kobject *target, const char *name, bool warn) {
  struct kernfs_node *parent = kobj ? kobj->node : sysfs_root_node;
  // An object without a directory gives -EFAULT, while a target without one gives -ENOENT, so
  // callers can tell them apart.
  if (!parent) return -EFAULT;
  return sysfs_link_create(parent, target, name, warn);
}

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name) {
  return sysfs_object_link_create(kobj, target, name, true);
}

int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name) {
  return sysfs_object_link_create(kobj, target, name, false);
}

void sysfs_remove_link(struct kobject *kobj, const char *name) {
  kernfs_remove_child(kobj ? kobj->node : sysfs_root_node, name, nullptr);
}

void sysfs_remove_link_with_ns(struct kobject *kobj, struct kobject *target, const char *name) {
  const void *ns_tag = nullptr;
  // The tag is read through the target's node, so the lock keeps that node from being cleared
  // between the test and the read. The removal itself runs after the unlock and needs just the tag
  // value.
  spin_lock(&sysfs_link_target_lock);
  if (target->node && kobj->node && (kobj->node->flags & KERNFS_NS)) ns_tag = target->node->ns_tag;
  spin_unlock(&sysfs_link_target_lock);
  kernfs_remove_child(kobj->node, name, ns_tag);
}

// Whether kn is a link to the target object's directory.
static bool sysfs_is_link_to(struct kernfs_node *kn, struct kobject *target) {
  // The type is tested first because the symlink fields are meaningful only for a link.
  return kernfs_type(kn) == KERNFS_LINK && kn->symlink.link_target->owner_data == target;
}

int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *target, const char *old_name, const char *new_name,
                         const void *new_ns_tag) {
  struct kernfs_node *parent = kobj ? kobj->node : sysfs_root_node;
  // A link carries its target's tag, so the old entry has to be looked up under it. Without a
  // target node the lookup uses no tag.
  const void *old_ns_tag = target->node ? target->node->ns_tag : nullptr;
  struct kernfs_node *kn = kernfs_find_and_get_ns(parent, old_name, old_ns_tag);
  if (!kn) return -ENOENT;
  int result = -EINVAL;
  // An entry of that name that is no link, or links to another object, is left as it is and gives
  // -EINVAL.
  if (sysfs_is_link_to(kn, target)) result = kernfs_move_node(kn, parent, new_name, new_ns_tag);
  kernfs_put(kn);
  return result;
}

int sysfs_link_set_owner(struct kobject *kobj, struct kobject *target, const char *name, u32 uid, u32 gid) {
  if (!name || !kobj->in_sysfs || !target->in_sysfs) return -EINVAL;
  // Both objects were found to be in sysfs above, so both nodes can be read here.
  struct kernfs_node *kn = kernfs_find_and_get_ns(kobj->node, name, target->node->ns_tag);
  if (!kn) return -ENOENT;
  int error = -EINVAL;
  if (sysfs_is_link_to(kn, target)) error = sysfs_change_node_owner(kn, uid, gid);
  kernfs_put(kn);
  return error;
}

int compat_only_sysfs_link_entry_to_kobj(struct kobject *kobj, struct kobject *target, const char *target_name,
                                         const char *link_name) {
  struct kernfs_node *target_node = sysfs_target_node_get(target);
  if (!target_node) return -ENOENT;
  // The link will point at this entry inside the target's directory, not at the directory itself.
  struct kernfs_node *entry = kernfs_find_and_get(target_node, target_name);
  if (!entry) {
    kernfs_put(target_node);
    return -ENOENT;
  }
  if (!link_name) link_name = target_name;
  struct kernfs_node *link = kernfs_make_link(kobj->node, link_name, entry);
  // For a successful link PTR_ERR yields the pointer's own value, which lies outside the error
  // range, so the comparison needs no IS_ERR before it.
  if (PTR_ERR(link) == -EEXIST) sysfs_warn_duplicate(kobj->node, link_name);
  // Both references are held until the link exists, then dropped on success and failure alike.
  kernfs_put(entry);
  kernfs_put(target_node);
  return (int)PTR_ERR_OR_ZERO(link);
}
