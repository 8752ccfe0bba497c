// What the socket layer's files share among themselves and with their tests.
#pragma once

#include "net/socket.h"

struct attr_request;
struct dentry;
struct mount;
struct xattr_ns_handler;

// The release of a socket file.
int socket_file_release(struct inode *inode, struct file *file);

// sockfs: its internal mount, extended-attribute handlers and inode operations.
struct mount *sockfs_mount(void);
const struct xattr_ns_handler *const *sockfs_xattr_table(void);
ssize_t sockfs_listxattr(struct dentry *dentry, char *buffer, size_t size);
int sockfs_setattr(struct dentry *dentry, struct attr_request *attr);
