// Services of later parts of the file layer that open files, descriptor
// tables and file I/O call, in their smallest forms (each says what it
// stands for).
#include "file_neighbours.h"
#include "nolvo/errno.h"

// Smallest form: no notification group exists yet, so no one hears of the access.
void fsnotify_hook_access(struct file *file) {}
// Smallest form: no notification group exists yet, so no one hears of the change.
void fsnotify_hook_modify(struct file *file) {}
// Smallest form: no notification group exists yet, so no one hears of the close.
void fsnotify_hook_close(struct file *file) {}
// Smallest form: no notification group exists yet, so no one hears of the open.
void fsnotify_hook_open(struct file *file) {}
// Smallest form: no notification group exists yet, so no one hears of the removal.
void fsnotify_hook_unlink(struct inode *dir, struct dentry *dentry) {}
// Smallest form: no notification group exists yet, so no one hears of the removal.
void fsnotify_hook_rmdir(struct inode *dir, struct dentry *dentry) {}
// Smallest form: epoll instances do not exist yet, so no file is watched.
void epoll_forget_file(struct file *file) {}
// Smallest form: files carry no locks or leases before file locks exist.
void locks_release_file(struct file *file) {}
// Smallest form: files carry no record locks before file locks exist.
void locks_remove_posix(struct file *file, void *owner) {}
// Smallest form: no directory-notification request can be made yet.
void dnotify_flush(struct file *file, void *owner) {}
