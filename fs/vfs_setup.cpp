// The VFS services the start-up sequence calls, in their smallest form
// until filesystems exist: no file can be found, opened or executed.
#include "nolvo/kernel.h"
#include "nolvo/file.h"
#include "../startup/boot_services.h"

// Smallest form: nothing; the dentry and inode hash tables come with the dentry and inode caches.
void __init vfs_caches_setup_early(void) {}

// Smallest form: nothing; "names_cache", "dentry" and the mount tree come with the VFS.
void __init vfs_caches_setup(void) {}

// Smallest form: nothing; the "seq_file" cache comes with sequential files.
void __init seq_file_setup(void) {}

// Smallest form: succeeds; the internal "nsfs" mount comes with namespace files.
int __init nsfs_setup(void) { return 0; }

// Smallest form: no filesystem is mounted, so nothing can be opened (-ENOENT).
struct file *filp_open(const char *path, int flags, unsigned short mode) {
  return (struct file *)ERR_PTR(-ENOENT);
}

// Smallest form: no descriptor table exists, so no descriptor can be reserved (-EMFILE).
int get_unused_fd_flags(unsigned int flags) { return -EMFILE; }

// Smallest form: nothing to install into without a descriptor table.
void fd_install(unsigned int fd, struct file *file) {}

// Smallest form: files are never opened, so there is no reference to take.
struct file *get_file(struct file *file) { return file; }

// Smallest form: files are never opened, so there is no reference to drop.
void fput(struct file *file) {}

// Smallest form: no filesystem is mounted, so no path resolves (-ENOENT).
int kern_path(const char *name, unsigned int flags, struct path *path) { return -ENOENT; }

// Smallest form: refuses (-EACCES): no inode can be reached.
int path_permission(const struct path *path, int mask) { return -EACCES; }

// Smallest form: lookups never succeed, so there is no reference to drop.
void path_put(const struct path *path) {}

// Smallest form: no filesystem holds programs yet, so the file is missing (-ENOENT).
int exec_from_kernel(const char *filename, const char *const *argv, const char *const *envp) {
  return -ENOENT;
}
