// The per-task filesystem context (root, working directory, file-creation
// mask), shared by tasks created with a shared context, and the builders
// that turn a dentry or a path back into text.
#pragma once

#include "nolvo/path.h"
#include "nolvo/seqcount.h"
#include "nolvo/types.h"

struct task_struct;
struct dentry;
struct inode;
struct kmem_cache;

// One record of "fs_cache".
struct task_fs {
  int users;      // tasks sharing the record
  u32 seq;        // odd while root or pwd is being replaced
  int umask;
  int in_exec;    // a program execution of a sharing task is in progress
  struct path root, pwd;  // both references held
};

extern struct task_fs init_fs;
// "fs_cache", made with the task caches.
extern struct kmem_cache *fs_cachep;

// Fork without sharing and unshare: a copy with new references, or null.
struct task_fs *fs_struct_copy(struct task_fs *old);
void fs_struct_free(struct task_fs *fs);
// The exiting task lets go of its record, freeing it at the last user.
void fs_struct_detach_task(struct task_struct *task);
// A private copy for the caller: 0 or -ENOMEM.
int unshare_fs_struct(void);
// Replace root / working directory (new references taken, old ones dropped).
void fs_struct_set_root(struct task_fs *fs, const struct path *path);
void fs_struct_set_pwd(struct task_fs *fs, const struct path *path);
// Every task whose root or working directory is old_root gets new_root.
void fs_struct_replace_root_refs(const struct path *old_root, const struct path *new_root);
int current_umask(void);

// Copies of root / working directory with references of their own.
void fs_struct_get_root(struct task_fs *fs, struct path *root);
void fs_struct_get_pwd(struct task_fs *fs, struct path *pwd);
// Both words read consistently without references (the caller does not sleep).
void fs_struct_peek_root(struct task_fs *fs, struct path *root);
void fs_struct_peek_pwd(struct task_fs *fs, struct path *pwd);

// ---- path names --------------------------------------------------------------------------------

// Text built backwards from the end of buf: the pointer where it starts, or an error pointer.
char *d_path(const struct path *path, char *buf, int buflen);
// Null when the path is not reachable from root.
char *d_path_under_root(const struct path *path, const struct path *root, char *buf, int buflen);
char *d_path_absolute(const struct path *path, char *buf, int buflen);
char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen);
char *dentry_path_deleted(struct dentry *dentry, char *buf, int buflen);
char *dynamic_dname(struct dentry *dentry, char *buf, int buflen, const char *fmt, ...) __printf(4, 5);
// A dynamic_name op for pseudo files: "/" + name + " (deleted)".
char *d_name_deleted_simple(struct dentry *dentry, char *buf, int buflen);

// ---- stacked filesystems --------------------------------------------------------------------

void fsstack_copy_inode_size(struct inode *dst, const struct inode *src);
void fsstack_copy_attr_all(struct inode *dst, const struct inode *src);
