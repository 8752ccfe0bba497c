// Sysfs: kernel objects as directories of one kernfs tree, their
// attributes as files (text attributes shown into one page, bin attributes
// read and written at offsets), links between objects, attribute groups,
// mount points, and the "sysfs" filesystem that mounts the tree.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/kobject.h"
#include "nolvo/types.h"

struct file;
struct kernfs_node;
struct vm_area_struct;

#define SYSFS_MAGIC 0x62656572
// The mode bit that asks for the preallocated-buffer tables.
#define SYSFS_PREALLOC 0x1000

struct sysfs_attribute {
  const char *name;
  u16 mode;
};

struct sysfs_bin_attribute {
  struct sysfs_attribute attr;
  s64 size;  // 0: unbounded
  void *private_data;
  ssize_t (*read)(struct file *file, struct kobject *kobj, struct sysfs_bin_attribute *attr, char *buf, loff_t off,
                  size_t count);
  ssize_t (*write)(struct file *file, struct kobject *kobj, struct sysfs_bin_attribute *attr, char *buf,
                   loff_t off, size_t count);
  int (*mmap)(struct file *file, struct kobject *kobj, struct sysfs_bin_attribute *attr, struct vm_area_struct *vma);
};

struct sysfs_ops {
  ssize_t (*show)(struct kobject *kobj, struct sysfs_attribute *attr, char *buf);
  ssize_t (*store)(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf, size_t count);
};

// The attributes of plain kobjects (kobj_sysfs_ops dispatches to these).
struct kobject_attribute {
  struct sysfs_attribute attr;
  ssize_t (*show)(struct kobject *kobj, struct kobject_attribute *attr, char *buf);
  ssize_t (*store)(struct kobject *kobj, struct kobject_attribute *attr, const char *buf, size_t count);
};

struct sysfs_attribute_group {
  const char *name;  // null: the files go into the object's directory
  // The mode an attribute gets; 0 leaves it out.
  u16 (*attr_visible)(struct kobject *kobj, struct sysfs_attribute *attr, int index);
  u16 (*bin_attr_visible)(struct kobject *kobj, struct sysfs_bin_attribute *attr, int index);
  struct sysfs_attribute **attrs;          // null-terminated
  struct sysfs_bin_attribute **bin_attrs;  // null-terminated
};

// The tree and its root, the parent of every top-level object directory.
extern struct kernfs_node *sysfs_root_node;

// ---- show buffers ---------------------------------------------------------------------------------

// Formats into a page-aligned show buffer: the characters stored (at most
// 4095), or 0 with a warning for a buffer that does not start a page.
int sysfs_emit(char *buf, const char *fmt, ...) __printf(2, 3);
int sysfs_emit_at(char *buf, int at, const char *fmt, ...) __printf(3, 4);

// ---- attribute files ------------------------------------------------------------------------------

int sysfs_create_file_ns(struct kobject *kobj, const struct sysfs_attribute *attr, const void *ns_tag);
static inline int sysfs_create_file(struct kobject *kobj, const struct sysfs_attribute *attr) {
  return sysfs_create_file_ns(kobj, attr, nullptr);
}
int sysfs_create_files(struct kobject *kobj, const struct sysfs_attribute *const *attrs);
int sysfs_add_file_to_group(struct kobject *kobj, const struct sysfs_attribute *attr, const char *group);
int sysfs_create_bin_file(struct kobject *kobj, const struct sysfs_bin_attribute *attr);
void sysfs_remove_file_ns(struct kobject *kobj, const struct sysfs_attribute *attr, const void *ns_tag);
static inline void sysfs_remove_file(struct kobject *kobj, const struct sysfs_attribute *attr) {
  sysfs_remove_file_ns(kobj, attr, nullptr);
}
void sysfs_remove_files(struct kobject *kobj, const struct sysfs_attribute *const *attrs);
void sysfs_remove_file_from_group(struct kobject *kobj, const struct sysfs_attribute *attr, const char *group);
void sysfs_remove_bin_file(struct kobject *kobj, const struct sysfs_bin_attribute *attr);
bool sysfs_remove_file_self(struct kobject *kobj, const struct sysfs_attribute *attr);
int sysfs_chmod_file(struct kobject *kobj, const struct sysfs_attribute *attr, u16 mode);
int sysfs_file_change_owner(struct kobject *kobj, const char *name, u32 uid, u32 gid);
int sysfs_change_owner(struct kobject *kobj, u32 uid, u32 gid);
struct kernfs_node *sysfs_break_active_protection(struct kobject *kobj, const struct sysfs_attribute *attr);
void sysfs_unbreak_active_protection(struct kernfs_node *kn);
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr);

// ---- object directories ---------------------------------------------------------------------------

int sysfs_create_kobject_dir(struct kobject *kobj, const void *ns_tag);
void sysfs_remove_kobject_dir(struct kobject *kobj);
int sysfs_rename_kobject_dir(struct kobject *kobj, const char *new_name, const void *new_ns_tag);
int sysfs_move_kobject_dir(struct kobject *kobj, struct kobject *new_parent, const void *new_ns_tag);
// Reports a name that is taken, with the directory's full path and a stack dump.
void sysfs_warn_duplicate(struct kernfs_node *parent, const char *name);

// ---- links ----------------------------------------------------------------------------------------

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name);
int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name);
int sysfs_link_create_at(struct kernfs_node *kn, struct kobject *target, const char *name);
void sysfs_remove_link(struct kobject *kobj, const char *name);
void sysfs_remove_link_with_ns(struct kobject *kobj, struct kobject *target, const char *name);
int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *target, const char *old_name, const char *new_name,
                         const void *new_ns_tag);
int sysfs_link_set_owner(struct kobject *kobj, struct kobject *target, const char *name, u32 uid, u32 gid);
int compat_only_sysfs_link_entry_to_kobj(struct kobject *kobj, struct kobject *target, const char *target_name,
                                         const char *link_name);

// ---- groups ---------------------------------------------------------------------------------------

int sysfs_create_group(struct kobject *kobj, const struct sysfs_attribute_group *grp);
int sysfs_update_group(struct kobject *kobj, const struct sysfs_attribute_group *grp);
int sysfs_create_groups(struct kobject *kobj, const struct sysfs_attribute_group *const *groups);
int sysfs_update_groups(struct kobject *kobj, const struct sysfs_attribute_group *const *groups);
void sysfs_remove_group(struct kobject *kobj, const struct sysfs_attribute_group *grp);
void sysfs_remove_groups(struct kobject *kobj, const struct sysfs_attribute_group *const *groups);
int sysfs_merge_group(struct kobject *kobj, const struct sysfs_attribute_group *grp);
void sysfs_unmerge_group(struct kobject *kobj, const struct sysfs_attribute_group *grp);
int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
                            const char *link_name);
void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name);
int sysfs_group_change_owner(struct kobject *kobj, const struct sysfs_attribute_group *grp, u32 uid, u32 gid);
int sysfs_groups_change_owner(struct kobject *kobj, const struct sysfs_attribute_group *const *groups, u32 uid,
                              u32 gid);

// ---- mount points and the filesystem --------------------------------------------------------------

int sysfs_create_mount_point(struct kobject *parent, const char *name);
void sysfs_remove_mount_point(struct kobject *parent, const char *name);
// Start-up: the tree and the "sysfs" type: 0 or an error.
int sysfs_init(void);
extern struct fs_type sysfs_fs_type;
