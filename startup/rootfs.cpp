// The root filesystem type ("rootfs"): the first mount of the initial
// namespace, under which everything else is mounted.
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/fs.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_super.h"
#include "nolvo/kernel.h"
#include "nolvo/libfs.h"
#include "boot_services.h"

namespace {

constexpr unsigned int ROOTFS_MAGIC = 0x858458f6;

const struct file_table_entry no_files[] = {{"", nullptr, 0}};

int rootfs_fill(struct super_block *sb, struct fs_context *fc) { return simple_fill_super(sb, ROOTFS_MAGIC, no_files); }

int rootfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, rootfs_fill); }

const struct fs_context_callbacks rootfs_context_ops = {.get_tree = rootfs_get_tree};

// Smallest form: an empty library directory, so that "/" resolves, until the in-memory filesystems it hands over to exist.
int rootfs_context_init(struct fs_context *fc) {
  fc->ops = &rootfs_context_ops;
  return 0;
}

struct fs_type rootfs_fs_type = {
    .name = "rootfs",
    .init_fs_context = rootfs_context_init,
    .kill_sb = kill_litter_super,
};

} // namespace

void __init init_rootfs(void) {
  int err = register_filesystem(&rootfs_fs_type);
  if (err) panic("Can't register rootfs: %d", err);
}
