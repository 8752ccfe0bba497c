// Services of later parts of the file layer that open files, descriptor
// tables and file I/O call, in their smallest forms (each says what it
// stands for).
#include "file_neighbours.h"
#include "nolvo/errno.h"

// Smallest form: epoll instances do not exist yet, so no file is watched.
void epoll_forget_file(struct file *file) {}
// Smallest form: files carry no locks or leases before file locks exist.
void locks_release_file(struct file *file) {}
// Smallest form: files carry no record locks before file locks exist.
void locks_remove_posix(struct file *file, void *owner) {}
// Smallest form: no socket files exist yet.
void sock_update_owner_data(struct file *file) {}
