// A place in the file tree: a mount and a dentry within it.
#pragma once

struct mount;
struct dentry;

struct path {
  struct mount *mnt;
  struct dentry *dentry;
};

// True when execution is forbidden on the path's mount.
bool path_on_noexec_mount(const struct path *path);
