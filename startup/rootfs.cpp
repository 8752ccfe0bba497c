// The root filesystem type ("rootfs"): the first mount of the initial
// namespace, under which everything else is mounted.
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/fs.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_super.h"
#include "nolvo/kernel.h"
#include "nolvo/ramfs.h"
#include "boot_services.h"

namespace {

// Smallest form: ramfs serves whether or not tmpfs was chosen for the root, until tmpfs exists.
int rootfs_context_init(struct fs_context *fc) { return ramfs_mount_init(fc); }

struct fs_type rootfs_fs_type = {
    .name = "rootfs",
    .init_fs_context = rootfs_context_init,
    .kill_sb = ramfs_mount_kill,
};

} // namespace

void __init init_rootfs(void) {
  int err = register_filesystem(&rootfs_fs_type);
  if (err) panic("Can't register rootfs: %d", err);
}
