// Smallest form: control groups as their controllers see them until the control-group core exists; a controller's per-group state is a parent link, a reference count and a list of children.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/list.h"

// Bits of a state's `flags`.
#define CSS_ONLINE 0x2u

// The per-group state of one controller, embedded in the controller's own record.
struct cgroup_css {
  struct cgroup_css *parent;  // null in the root
  atomic_t refcnt;
  unsigned int flags;
  struct list_head children;
  struct list_head sibling;   // in the parent's children
};

// Sets up a new online state below `parent` (null for a root), with one reference.
static inline void css_init(struct cgroup_css *css, struct cgroup_css *parent) {
  css->parent = parent;
  atomic_set(&css->refcnt, 1);
  css->flags = CSS_ONLINE;
  INIT_LIST_HEAD(&css->children);
  INIT_LIST_HEAD(&css->sibling);
  if (parent) list_add_tail(&css->sibling, &parent->children);
}
// Takes the state out of its parent's children (it must have none itself).
static inline void css_unlink(struct cgroup_css *css) {
  css->flags &= ~CSS_ONLINE;
  list_del_init(&css->sibling);
}
static inline void css_get(struct cgroup_css *css) { atomic_inc(&css->refcnt); }
// Takes a reference unless the state is dying (its count reached 0).
static inline bool css_tryget(struct cgroup_css *css) { return atomic_inc_not_zero(&css->refcnt); }
static inline void css_put(struct cgroup_css *css) { atomic_dec(&css->refcnt); }
static inline bool css_is_online(const struct cgroup_css *css) { return css->flags & CSS_ONLINE; }

// The next state of a pre-order walk of root's subtree (root first; pos
// null to start), or null at the end.
static inline struct cgroup_css *css_next_descendant_pre(struct cgroup_css *pos, struct cgroup_css *root) {
  if (!pos) return root;
  if (!list_empty(&pos->children)) return list_first_entry(&pos->children, struct cgroup_css, sibling);
  while (pos != root) {
    struct cgroup_css *parent = pos->parent;
    if (pos->sibling.next != &parent->children) return list_entry(pos->sibling.next, struct cgroup_css, sibling);
    pos = parent;
  }
  return nullptr;
}

// The "memory_recursiveprot" option of the unified hierarchy's mount.
extern bool cgroup_memory_recursive_prot;
