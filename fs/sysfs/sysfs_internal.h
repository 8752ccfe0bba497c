// What the parts of sysfs share.
#pragma once

#include "nolvo/kernfs.h"
#include "nolvo/spinlock.h"
#include "nolvo/sysfs.h"

// Held only to read and pin another object's directory node, and to clear
// an object's node at removal.
extern spinlock_t sysfs_link_target_lock;

int sysfs_add_file_with_mode(struct kernfs_node *parent, const struct sysfs_attribute *attr, bool is_bin, u16 mode,
                             u32 uid, u32 gid, const void *ns_tag);
// Owner and group of one node.
int sysfs_change_node_owner(struct kernfs_node *kn, u32 uid, u32 gid);
