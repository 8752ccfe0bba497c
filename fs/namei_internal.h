// The pieces of the path walk that the lookups, the open walk and the
// single-name lookups share.
#pragma once

#include "nolvo/namei.h"

// Step modes of one component.
enum : int {
  WALK_TRAILING = 0x1,  // the final component: follow a link only with LF_FOLLOW
  WALK_MORE = 0x2,      // not the final component
  WALK_NOFOLLOW = 0x4,  // never follow ("." and "..")
};

// Links the walk into the task (inheriting the link count) / unlinks it.
void walk_begin(struct walk_state *w, int dfd, struct filename *name, const struct path *root);
void walk_end(struct walk_state *w);
// The start of one attempt: the text to walk, or an error pointer.
const char *walk_init(struct walk_state *w, unsigned int flags);
int walk_path_components(const char *name, struct walk_state *w);
// The cached lookup of w->last: the dentry, null (a miss) or an error.
struct dentry *walk_lookup_fast(struct walk_state *w, struct inode **inodep, u32 *seqp);
// Moves the walk onto dentry (crossing mounts): null, or a link body to walk, or an error.
const char *walk_step_into(struct walk_state *w, int mode, struct dentry *dentry, struct inode *inode, u32 seq);
const char *walk_one_component(struct walk_state *w, int mode);
void walk_put_link(struct walk_state *w);
int walk_complete(struct walk_state *w);
void walk_terminate(struct walk_state *w);
// One attempt of a whole lookup: *path referenced on success; the walk is terminated.
int walk_lookup_at(struct walk_state *w, unsigned int flags, struct path *path);
// Leaves lockless mode: 0 or -ECHILD (the state is then fit for termination).
int walk_leave_rcu(struct walk_state *w);
int walk_leave_rcu_child(struct walk_state *w, struct dentry *child, u32 seq);
int walk_jump_root(struct walk_state *w);
// The reference-mode crossing of mounts and automounts (count null: no link budget).
int mounts_traverse(struct path *path, bool *jumped, int *count, unsigned int lookup_flags);
// Hash and length (upper half) of the component at name.
u64 hash_component(const void *salt, const char *name);
