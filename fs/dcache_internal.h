// What the two halves of the dentry cache share.
#pragma once

#include "nolvo/dcache.h"

struct inode;

// The entry type (DF_*_TYPE, with DF_NEED_AUTOMOUNT) of a dentry naming `inode`.
unsigned int dentry_type_for_inode(struct inode *inode);
void dentry_update_watched(struct dentry *dentry);
bool dentry_name_matches(const struct dentry *dentry, const struct dentry *parent, const struct hashed_name *name);
// Kills a dentry whose count is 0 or 1 (and whose lookup ended): its parent,
// whose reference the caller drops, or null for a root.
struct dentry *dentry_kill(struct dentry *dentry);
// Frees a dead dentry (after a grace period unless DF_NORCU).
void dentry_free(struct dentry *dentry);
// The instance LRU.
void dentry_lru_add(struct dentry *dentry);
void dentry_lru_del(struct dentry *dentry);
// Drops a reference into a dispose list: a dentry already on one just loses
// a count; any other leaves the LRU and joins the list at count 0.
void dentry_put_into_list(struct dentry *dentry, struct list_head *list);
