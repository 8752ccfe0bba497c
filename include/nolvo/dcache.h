// The dentry cache: one record per directory entry looked at.
#pragma once

#include "nolvo/compiler.h"

// The name of a dentry and the key of a lookup.
struct hashed_name {
  u32 hash;
  u32 len;                    // bytes, without the terminating zero
  const unsigned char *name;  // always followed by a zero byte
};

struct inode;

// Smallest form: a dentry is its parent, name and inode until the dentry cache exists.
struct dentry {
  struct dentry *d_parent;  // a root points to itself
  struct hashed_name d_name;
  struct inode *d_inode;    // null for a negative entry
};

static inline bool IS_ROOT(const struct dentry *d) { return d == d->d_parent; }
