// The root filesystem type ("rootfs"): the first mount of the initial
// namespace, under which everything else is mounted.
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/fs.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_super.h"
#include "nolvo/kernel.h"
#include "boot_services.h"

namespace {

constexpr unsigned int ROOTFS_MAGIC = 0x858458f6;

struct dentry *rootfs_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  // Nothing exists that the cache does not hold.
  d_add(dentry, nullptr);
  return nullptr;
}

const struct inode_ops rootfs_dir_ops = {.lookup = rootfs_lookup};

const struct super_ops rootfs_super_ops = {.drop_inode = generic_delete_inode};

int rootfs_fill(struct super_block *sb, struct fs_context *fc) {
  sb->s_magic = ROOTFS_MAGIC;
  sb->s_op = &rootfs_super_ops;
  sb->s_time_granularity = 1;
  struct inode *inode = new_inode(sb);
  if (!inode) return -ENOMEM;
  inode->i_ino = get_next_ino();
  inode_init_owner(inode, nullptr, S_IFDIR | 0755);
  inode->i_op = &rootfs_dir_ops;
  set_nlink(inode, 2);
  sb->s_root = d_make_root(inode);
  return sb->s_root ? 0 : -ENOMEM;
}

int rootfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, rootfs_fill); }

const struct fs_context_callbacks rootfs_context_ops = {.get_tree = rootfs_get_tree};

// Smallest form: an empty directory until the in-memory filesystems it hands over to exist.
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
