// The root filesystem type ("rootfs"): the first mount of the initial
// namespace, under which everything else is mounted.  It is tmpfs unless
// the boot asked for a root device or for other filesystem types, ramfs
// otherwise.
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/fs.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_super.h"
#include "nolvo/kernel.h"
#include "nolvo/ramfs.h"
#include "nolvo/shmem_fs.h"
#include "boot_services.h"

namespace {

bool rootfs_is_tmpfs;

int rootfs_context_init(struct fs_context *fc) {
  return rootfs_is_tmpfs ? shmem_init_fs_context(fc) : ramfs_mount_init(fc);
}

void rootfs_kill(struct super_block *sb) {
  if (sb->s_magic == TMPFS_MAGIC)
    kill_litter_super(sb);
  else
    ramfs_mount_kill(sb);
}

struct fs_type rootfs_fs_type = {
    .name = "rootfs",
    .init_fs_context = rootfs_context_init,
    .kill_sb = rootfs_kill,
};

} // namespace

void __init init_rootfs(void) {
  int err = register_filesystem(&rootfs_fs_type);
  if (err) panic("Can't register rootfs: %d", err);
  rootfs_is_tmpfs = !IS_ERR_OR_NULL(shmem_internal_mount) && root_wants_tmpfs();
}
