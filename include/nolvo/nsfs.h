// Namespace files of the internal "nsfs" filesystem: a namespace as a path
// or an open file, its name, and the checks the namespace-joining call uses.
#pragma once

#include "nolvo/types.h"

struct dentry;
struct file;
struct path;
struct task_struct;
struct namespace_header;
struct ns_kind_ops;

// The task's namespace of a kind as an nsfs path (references held): 0, -ENOENT or -ENOMEM.
int ns_get_path_for_task(struct path *path, struct task_struct *task, const struct ns_kind_ops *ops);
// The same for the namespace a callback returns with a reference (null: -ENOENT; or an error pointer).
int ns_get_path_via_callback(struct path *path, struct namespace_header *(*get)(void *), void *data);
// "kind:[inode]" of the task's namespace: the length, or -ENOENT.
int namespace_format_name(char *buf, size_t size, struct task_struct *task, const struct ns_kind_ops *ops);
bool namespace_file_check(const struct file *file);
// The kind of namespace an nsfs dentry stands for (its own operations), or null for any other dentry.
const struct ns_kind_ops *namespace_dentry_kind(const struct dentry *dentry);
// The namespace of an nsfs dentry (valid while the dentry is held), or null for any other dentry.
struct namespace_header *namespace_of_dentry(const struct dentry *dentry);
// The namespace an nsfs file stands for (valid while the file is open).
struct namespace_header *namespace_of_file(const struct file *file);
// The namespace file of a descriptor with a reference: -EBADF, or -EINVAL for another kind of file.
struct file *namespace_file_get(int fd);
// A new descriptor (close-on-exec) for the namespace `related` returns for ns (with a reference).
int open_related_ns(struct namespace_header *ns, struct namespace_header *(*related)(struct namespace_header *ns));
bool namespace_match(const struct namespace_header *ns, dev_t dev, unsigned long ino);
extern const struct file_ops ns_file_operations;
