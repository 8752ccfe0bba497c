// The BPF filesystem "bpf", mounted on /sys/fs/bpf by user space: an
// in-memory tree of directories and symbolic links with the filesystem's
// own magic, on the same simple inodes as ramfs.
#include "nolvo/fs.h"
#include "nolvo/dcache.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_super.h"
#include "nolvo/init.h"
#include "nolvo/kobject.h"
#include "nolvo/ramfs.h"
#include "nolvo/sysfs.h"

namespace {

constexpr unsigned long BPF_FS_MAGIC = 0xcafe4a11;

// Filled from the ramfs callbacks on the first mount; only get_tree differs.
struct fs_context_callbacks bpffs_context_ops;
int (*ramfs_get_tree_fn)(struct fs_context *fc);

int bpffs_get_tree(struct fs_context *fc) {
  int err = ramfs_get_tree_fn(fc);
  if (!err) fc->root->d_sb->s_magic = BPF_FS_MAGIC;
  return err;
}

// Smallest form: the filesystem holds directories, files and symbolic links but no pinned objects until pinning is built.
int bpffs_init_fs_context(struct fs_context *fc) {
  int err = ramfs_mount_init(fc);
  if (err) return err;
  if (!ramfs_get_tree_fn) {
    bpffs_context_ops = *fc->ops;
    ramfs_get_tree_fn = fc->ops->get_tree;
    bpffs_context_ops.get_tree = bpffs_get_tree;
  }
  fc->ops = &bpffs_context_ops;
  return 0;
}

struct fs_type bpf_fs_type = {
    .name = "bpf",
    .flags = fs_type_userns_mountable,
    .init_fs_context = bpffs_init_fs_context,
    .kill_sb = ramfs_mount_kill,
};

int __init bpffs_register(void) {
  int err = sysfs_create_mount_point(fs_kobj, "bpf");
  if (err) return err;
  err = register_filesystem(&bpf_fs_type);
  if (err) sysfs_remove_mount_point(fs_kobj, "bpf");
  return err;
}
fs_initcall(bpffs_register);

} // namespace
