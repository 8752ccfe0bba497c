// The VFS services the start-up sequence calls, in their smallest form
// until filesystems exist: no file can be found, opened or executed.
#include "nolvo/kernel.h"
#include "nolvo/file.h"
#include "../startup/boot_services.h"

// Smallest form: nothing; the dentry and inode hash tables come with the dentry and inode caches.
__weak void __init vfs_caches_setup_early(void) {}

// Smallest form: nothing; "names_cache", "dentry" and the mount tree come with the VFS.
__weak void __init vfs_caches_setup(void) {}

// Smallest form: nothing; the "seq_file" cache comes with sequential files.
__weak void __init seq_file_setup(void) {}

// Smallest form: succeeds; the internal "nsfs" mount comes with namespace files.
__weak int __init nsfs_setup(void) { return 0; }

// Smallest form: no filesystem is mounted, so nothing can be opened (-ENOENT).
__weak struct file *filp_open(const char *path, int flags, unsigned short mode) {
  return (struct file *)ERR_PTR(-ENOENT);
}

// Smallest form: no descriptor table exists, so no descriptor can be reserved (-EMFILE).
__weak int get_unused_fd_flags(unsigned int flags) { return -EMFILE; }

// Smallest form: nothing to install into without a descriptor table.
__weak void fd_install(unsigned int fd, struct file *file) {}

// Smallest form: files are never opened, so there is no reference to take.
__weak struct file *get_file(struct file *file) { return file; }

// Smallest form: files are never opened, so there is no reference to drop.
__weak void fput(struct file *file) {}

// Smallest form: no filesystem is mounted, so no path resolves (-ENOENT).
__weak int kern_path(const char *name, unsigned int flags, struct path *path) { return -ENOENT; }

// Smallest form: refuses (-EACCES): no inode can be reached.
__weak int path_permission(const struct path *path, int mask) { return -EACCES; }

// Smallest form: lookups never succeed, so there is no reference to drop.
__weak void path_put(const struct path *path) {}

// Smallest form: no filesystem holds programs yet, so the file is missing (-ENOENT).
__weak int exec_from_kernel(const char *filename, const char *const *argv, const char *const *envp) {
  return -ENOENT;
}
