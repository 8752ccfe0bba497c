// The VFS services the start-up sequence calls: the caches, and the mount
// checks other parts ask for.
#include "nolvo/kernel.h"
#include "nolvo/bdev.h"
#include "nolvo/cdev.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/limits.h"
#include "nolvo/mount.h"
#include "nolvo/path.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"
#include "../startup/boot_services.h"

// The dentry and inode hash tables, while boot memory still serves.
void __init vfs_caches_setup_early(void) {
  dcache_setup_early();
  inode_cache_setup_early();
}

// The VFS caches: "names_cache" and "dentry", "inode_cache", "filp" with the open-file limit, then the mount
// machinery with the initial mount namespace, "bdev_cache" with the "bdev" filesystem, and the
// character-device regions.
void __init vfs_caches_setup(void) {
  dcache_setup();
  inode_cache_setup();
  files_setup();
  mount_init();
  bdev_cache_setup();
  chrdev_setup();
}

bool path_on_noexec_mount(const struct path *path) {
  return (path->mnt->mnt_flags & mnt_noexec) || (path->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

bool current_chrooted(void) { return mount_current_chrooted(); }
