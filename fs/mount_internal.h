// What the mount files share: the record's allocation, the hash lookups,
// the deferred puts and the tree walks.
#pragma once

#include "nolvo/mount.h"

// Detached mounts awaiting their final put, and mountpoint records
// (with their dentry reference) awaiting their drop, until mount_tree_sem
// is released.
extern struct hlist_head unmounted_list;
extern struct hlist_head deferred_mp_list;

struct mount *mount_alloc(const char *name);
void mount_free(struct mount *mnt);
// Frees a record that never held an instance, with its ID.
void mount_free_unused(struct mount *mnt);
// The mountpoint record of a dentry with one more user, or null (mount_seq held).
struct mountpoint *mountpoint_lookup(struct dentry *dentry);
// Drops the dentries of records queued by mountpoint_put.
void mountpoint_drop_list(struct hlist_head *list);
// The child list and the mount hash.
void mount_hash_insert(struct mount *mnt, struct mount *parent, struct dentry *mountpoint);

static inline bool mount_has_parent(const struct mount *mnt) { return mnt != mnt->mnt_parent; }

// The next mount of the tree under root, depth first, or null.
static inline struct mount *next_mnt(struct mount *p, struct mount *root) {
  struct list_head *next = p->mnt_children.next;
  if (next == &p->mnt_children) {
    for (;;) {
      if (p == root) return nullptr;
      next = p->mnt_child.next;
      if (next != &p->mnt_parent->mnt_children) break;
      p = p->mnt_parent;
    }
  }
  return list_entry(next, struct mount, mnt_child);
}

// The last mount of p's subtree in the order of next_mnt.
static inline struct mount *skip_mnt_tree(struct mount *p) {
  struct list_head *prev = p->mnt_children.prev;
  while (prev != &p->mnt_children) {
    p = list_entry(prev, struct mount, mnt_child);
    prev = p->mnt_children.prev;
  }
  return p;
}

static inline void set_mnt_shared(struct mount *mnt) {
  mnt->mnt_flags &= ~mnt_unbindable;
  mnt->mnt_flags |= mnt_shared;
}

// Moves every node of `from` to `to` (which must be empty).
static inline void hlist_move_all(struct hlist_head *from, struct hlist_head *to) {
  to->first = from->first;
  if (to->first) to->first->pprev = &to->first;
  from->first = nullptr;
}

// Gives the mount (with recurse: its whole tree) peer-group IDs where it
// has none; on failure the IDs given here go again.
int mount_invent_group_ids(struct mount *mnt, bool recurse);
// Whether a locked mount sits on or below dentry in mnt.
bool has_locked_children(struct mount *mnt, struct dentry *dentry);
// The mount namespace a mount-namespace file refers to, or null.
struct mount_namespace *mount_ns_of_ns_file(struct dentry *dentry);

// CAP_SYS_ADMIN over the owner of the caller's mount namespace.
bool may_mount(void);
// The caller's mount namespace, or null.
struct mount_namespace *current_mount_ns(void);
// Frees a namespace record that no task uses.
void mount_namespace_free(struct mount_namespace *ns);
// Namespace files: whether the dentry is a mount-namespace file.
bool is_mnt_ns_file(struct dentry *dentry);
// Filesystem pins and notification marks of a mount being released.
void mount_pins_kill(struct mount *mnt);
void fsnotify_vfsmount_delete(struct mount *mnt);
