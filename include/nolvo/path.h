// A place in the file tree: a mount and a dentry within it.
#pragma once

struct mount;
struct dentry;

struct path {
  struct mount *mnt;
  struct dentry *dentry;
};
