// Anonymous-inode files: open files with no name in any filesystem (event
// counters, epoll instances, signal and timer descriptors, pidfds, ...),
// all on one shared inode of an internal pseudo filesystem.  Their
// behaviour is the caller's file table and private pointer.
#pragma once

#include "nolvo/types.h"

struct file;
struct file_ops;
struct inode;
struct mount;

#define ANON_INODE_FS_MAGIC 0x09041934u

// The internal mount and the inode every anonymous file points at.
extern struct mount *anon_inode_mount;
extern struct inode *anon_inode_shared_inode;

// A new file called `name` (shown as "anon_inode:<name>"), with only the
// access mode and O_NONBLOCK of `flags`: the file or an error pointer.
struct file *anon_inode_getfile(const char *name, const struct file_ops *fops, void *priv, unsigned int flags);
// The same installed at a new descriptor (O_CLOEXEC honoured): the descriptor or an error.
int anon_inode_getfd(const char *name, const struct file_ops *fops, void *priv, unsigned int flags);
