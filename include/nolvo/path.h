// A place in the file tree: a mount and a dentry within it.
#pragma once

struct mount;
struct dentry;

struct path {
  struct mount *mnt;
  struct dentry *dentry;
};

// Take / drop the references of both parts.
void path_get(const struct path *path);
void path_put(const struct path *path);
// The path's name from the task's root, at the end of buf, or an error pointer.
char *d_path(const struct path *path, char *buf, int buflen);
// True when execution is forbidden on the path's mount.
bool path_on_noexec_mount(const struct path *path);
