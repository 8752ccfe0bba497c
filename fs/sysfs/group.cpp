// Sysfs attribute groups: named subdirectories or flat sets of files in
// an object's directory, each attribute shown or hidden by the group's
// visibility callback; updates redo the files, a failed creation leaves
// nothing behind; merging into and unmerging from an existing group;
// links inside groups; ownership changes of whole groups.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "sysfs_internal.h"

// Group files may carry the preallocation bit and at most 0664.
#define SYSFS_GROUP_MODE_MASK (SYSFS_PREALLOC | 0664)
// 0664 is 0x1b4, so this also pins the preallocation bit at 0x1000, outside the permission bits.
static_assert(SYSFS_GROUP_MODE_MASK == 0x11b4);

// Works from the names in both lists and ignores the result of each removal, because some files
// may be absent: hidden by the visibility callback, or not yet added when a creation stopped
// halfway.
static void sysfs_group_remove_files(struct kernfs_node *parent, const struct sysfs_attribute_group *grp) {
  if (grp->attrs)
    for (struct sysfs_attribute *const *attr = grp->attrs; *attr; attr++)
      kernfs_remove_child(parent, (*attr)->name, nullptr);
  if (grp->bin_attrs)
    for (struct sysfs_bin_attribute *const *battr = grp->bin_attrs; *battr; battr++)
      kernfs_remove_child(parent, (*battr)->attr.name, nullptr);
}

// The mode a group attribute gets: 0 leaves it out.
static u16 sysfs_group_mode(const char *name, u16 mode) {
  // Stray bits are reported but are no error. A mode of 0755 warns and comes out as 0644, because
  // 0755 & 0664 drops the execute bits.
  if (mode & ~SYSFS_GROUP_MODE_MASK) WARN(1, "Attribute %s: Invalid permissions 0%o\n", name, mode);
  return mode & SYSFS_GROUP_MODE_MASK;
}

static int sysfs_group_create_files(struct kernfs_node *parent, struct kobject *kobj, u32 uid, u32 gid,
                                    const struct sysfs_attribute_group *grp, bool update) {
  int error = 0;
  if (grp->attrs) {
    int i = 0;
    // The index moves on even when a hidden file is skipped, so the callback gets the attribute's
    // position in the list, not a count of the visible files.
    for (struct sysfs_attribute *const *attr = grp->attrs; *attr; attr++, i++) {
      u16 mode = (*attr)->mode;
      // An update removes the file first and adds it again if it is still visible.
      if (update) kernfs_remove_child(parent, (*attr)->name, nullptr);
      if (grp->attr_visible) {
        // The callback's answer replaces the attribute's own mode. On an update the old file is
        // already gone at this point, so a 0 here is what hides a file that used to be visible.
        mode = grp->attr_visible(kobj, *attr, i);
        if (!mode) continue;
      }
      error = sysfs_add_file_with_mode(parent, *attr, false, sysfs_group_mode((*attr)->name, mode), uid, gid,
                                       nullptr);
      if (unlikely(error)) break;
    }
    if (error) goto fail;
  }
  if (grp->bin_attrs) {
    // The binary list has its own index, which starts again at 0, and its own callback.
    int i = 0;
    for (struct sysfs_bin_attribute *const *battr = grp->bin_attrs; *battr; battr++, i++) {
      u16 mode = (*battr)->attr.mode;
      if (update) kernfs_remove_child(parent, (*battr)->attr.name, nullptr);
      if (grp->bin_attr_visible) {
        mode = grp->bin_attr_visible(kobj, *battr, i);
        if (!mode) continue;
      }
      error = sysfs_add_file_with_mode(parent, &(*battr)->attr, true,
                                       sysfs_group_mode((*battr)->attr.name, mode), uid, gid, nullptr);
      if (error) break;
    }
    if (error) goto fail;
  }
  return 0;
fail:
  // Clears both lists, so a failure among the binary files also takes away the plain files added
  // before it. A failed update ends here too and does not bring back the earlier files.
  sysfs_group_remove_files(parent, grp);
  return error;
}

static int sysfs_group_create_internal(struct kobject *kobj, bool update, const struct sysfs_attribute_group *grp) {
  // Updates may come before the object is in sysfs.
  if (WARN_ON(!kobj || (!update && !kobj->node))) return -EINVAL;
  // A creation without a directory was caught with a warning above; an update without one fails
  // here without a warning.
  if (!kobj->node) return -EINVAL;
  // One list is enough. A group with neither is refused before a directory is made for it.
  if (!grp->attrs && !grp->bin_attrs) {
    WARN(1, "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobject_name(kobj),
         grp->name ? grp->name : "");
    return -EINVAL;
  }
  u32 uid, gid;
  // The same owner is used for the group's directory and for its files.
  kobject_owner_ids(kobj, &uid, &gid);
  struct kernfs_node *kn;
  if (grp->name) {
    if (update) {
      // The lookup takes a reference, which the second kernfs_put at the end gives back.
      kn = kernfs_find_and_get(kobj->node, grp->name);
      if (!kn) {
        pr_warn("Can't update unknown attr grp name: %s/%s\n", kobject_name(kobj), grp->name);
        return -EINVAL;
      }
    } else {
      kn = kernfs_make_dir(kobj->node, grp->name, 0755, uid, gid, kobj, nullptr);
      if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST) sysfs_warn_duplicate(kobj->node, grp->name);
        return (int)PTR_ERR(kn);
      }
    }
  } else {
    // A group without a name puts its files straight into the object's own directory.
    kn = kobj->node;
  }
  // This reference keeps kn valid until the end, even when the failure path below removes the
  // node.
  kernfs_get(kn);
  int error = sysfs_group_create_files(kn, kobj, uid, gid, grp, update);
  // Only a named group has a directory of its own to remove. For an unnamed one kn is the object's
  // directory, which has to stay. A failed update removes the group's directory as well.
  if (error && grp->name) kernfs_remove_node(kn);
  kernfs_put(kn);
  if (grp->name && update) kernfs_put(kn);
  return error;
}

int sysfs_create_group(struct kobject *kobj, const struct sysfs_attribute_group *grp) {
  return sysfs_group_create_internal(kobj, false, grp);
}

int sysfs_update_group(struct kobject *kobj, const struct sysfs_attribute_group *grp) {
  return sysfs_group_create_internal(kobj, true, grp);
}

void sysfs_remove_group(struct kobject *kobj, const struct sysfs_attribute_group *grp) {
  struct kernfs_node *parent = kobj->node, *kn;
  if (!parent) return;
  if (grp->name) {
    kn = kernfs_find_and_get(parent, grp->name);
    if (!kn) {
      WARN(1, KERN_WARNING "sysfs group '%s' not found for kobject '%s'\n", grp->name, kobject_name(kobj));
      return;
    }
  } else {
    kn = parent;
    // Taken so that both branches hold one reference and the single kernfs_put below fits either.
    kernfs_get(kn);
  }
  sysfs_group_remove_files(kn, grp);
  // Files go first, then the group's own directory; the object's directory is left alone when the
  // group has no name.
  if (grp->name) kernfs_remove_node(kn);
  kernfs_put(kn);
}

static int sysfs_groups_create_internal(struct kobject *kobj, bool update,
                                        const struct sysfs_attribute_group *const *groups) {
  if (!groups) return 0;
  for (int i = 0; groups[i]; i++) {
    int error = sysfs_group_create_internal(kobj, update, groups[i]);
    // The failing group has cleaned up after itself, so the undo starts one below it: a failure at
    // index 2 removes groups 1 and 0. This holds for updates too, where the earlier groups are
    // removed, not restored.
    if (error) {
      while (--i >= 0) sysfs_remove_group(kobj, groups[i]);
      return error;
    }
  }
  return 0;
}

int sysfs_create_groups(struct kobject *kobj, const struct sysfs_attribute_group *const *groups) {
  return sysfs_groups_create_internal(kobj, false, groups);
}

int sysfs_update_groups(struct kobject *kobj, const struct sysfs_attribute_group *const *groups) {
  return sysfs_groups_create_internal(kobj, true, groups);
}

void sysfs_remove_groups(struct kobject *kobj, const struct sysfs_attribute_group *const *groups) {
  if (!groups) return;
  for (int i = 0; groups[i]; i++) sysfs_remove_group(kobj, groups[i]);
}

int sysfs_merge_group(struct kobject *kobj, const struct sysfs_attribute_group *grp) {
  // The named directory must exist already; merging does not make one.
  struct kernfs_node *parent = kernfs_find_and_get(kobj->node, grp->name);
  if (!parent) return -ENOENT;
  u32 uid, gid;
  kobject_owner_ids(kobj, &uid, &gid);
  int error = 0, i;
  // Modes are taken from the attributes unmasked, and neither the visibility callback nor the
  // binary list is consulted. If index 2 fails, files 1 and 0 are removed but not 2, whose name
  // may belong to a file that was there before.
  for (i = 0; grp->attrs[i]; i++) {
    error = sysfs_add_file_with_mode(parent, grp->attrs[i], false, grp->attrs[i]->mode, uid, gid, nullptr);
    if (error) break;
  }
  // Only the files this call added go again.
  if (error)
    while (--i >= 0) kernfs_remove_child(parent, grp->attrs[i]->name, nullptr);
  kernfs_put(parent);
  return error;
}

void sysfs_unmerge_group(struct kobject *kobj, const struct sysfs_attribute_group *grp) {
  struct kernfs_node *parent = kernfs_find_and_get(kobj->node, grp->name);
  if (!parent) return;
  // The directory and the files of the group merged into stay.
  for (struct sysfs_attribute *const *attr = grp->attrs; *attr; attr++)
    kernfs_remove_child(parent, (*attr)->name, nullptr);
  kernfs_put(parent);
}

int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
                            const char *link_name) {
  struct kernfs_node *parent = kernfs_find_and_get(kobj->node, group_name);
  if (!parent) return -ENOENT;
  // Warns about a duplicate name, as sysfs_link_create_at does for its callers.
  int error = sysfs_link_create_at(parent, target, link_name);
  kernfs_put(parent);
  return error;
}

void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name) {
  struct kernfs_node *parent = kernfs_find_and_get(kobj->node, group_name);
  if (!parent) return;
  kernfs_remove_child(parent, link_name, nullptr);
  kernfs_put(parent);
}

// Re-owns each file of the group by name: 0, -ENOENT for a missing one, or an error.
static int sysfs_group_files_change_owner(struct kernfs_node *grp_kn, const struct sysfs_attribute_group *grp,
                                          u32 uid, u32 gid) {
  auto one = [&](const char *name) {
    struct kernfs_node *kn = kernfs_find_and_get(grp_kn, name);
    if (!kn) return -ENOENT;
    // The reference from the lookup is dropped on failure as well, as the error is kept until
    // after the put.
    int error = sysfs_change_node_owner(kn, uid, gid);
    kernfs_put(kn);
    return error;
  };
  // Stops at the first error; files handled before it keep their new owner.
  if (grp->attrs)
    for (struct sysfs_attribute *const *attr = grp->attrs; *attr; attr++)
      if (int error = one((*attr)->name)) return error;
  if (grp->bin_attrs)
    for (struct sysfs_bin_attribute *const *battr = grp->bin_attrs; *battr; battr++)
      if (int error = one((*battr)->attr.name)) return error;
  return 0;
}

int sysfs_group_change_owner(struct kobject *kobj, const struct sysfs_attribute_group *grp, u32 uid, u32 gid) {
  if (!kobj->in_sysfs) return -EINVAL;
  struct kernfs_node *grp_kn;
  if (grp->name) {
    grp_kn = kernfs_find_and_get(kobj->node, grp->name);
  } else {
    kernfs_get(kobj->node);
    grp_kn = kobj->node;
  }
  if (!grp_kn) return -ENOENT;
  // With an unnamed group this is the object's own directory, so that changes owner along with the
  // files.
  int error = sysfs_change_node_owner(grp_kn, uid, gid);
  if (!error) error = sysfs_group_files_change_owner(grp_kn, grp, uid, gid);
  kernfs_put(grp_kn);
  return error;
}

int sysfs_groups_change_owner(struct kobject *kobj, const struct sysfs_attribute_group *const *groups, u32 uid,
                              u32 gid) {
  if (!kobj->in_sysfs) return -EINVAL;
  if (!groups) return 0;
  // There is no undo: if a later group fails, the earlier ones keep the new owner.
  for (int i = 0; groups[i]; i++) {
    int error = sysfs_group_change_owner(kobj, groups[i], uid, gid);
    if (error) return error;
  }
  return 0;
}
