// Anonymous-inode files: one internal instance of "anon_inodefs" and one
// inode on it, shared by every anonymous file, so that making such a file
// costs a file record and a dentry and never an inode.
#include "nolvo/anon_inodes.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_struct.h"
#include "nolvo/fs_super.h"
#include "nolvo/init.h"
#include "nolvo/libfs.h"
#include "nolvo/module.h"
#include "nolvo/mount.h"
#include "nolvo/panic.h"

// At boot anon_inode_init mounts the instance and then allocates the inode from its superblock,
// filling these two pointers. File creation reads them with no lock and no check, so it must not
// run before that initcall has finished. anon_inode_getfd reserves a descriptor, lets
// anon_inode_getfile build the file, and joins the two as its last step.
struct mount *anon_inode_mount;
struct inode *anon_inode_shared_inode;

namespace {

char *anon_inodefs_dynamic_name(struct dentry *dentry, char *buffer, int buflen) {
  // A dentry named "[eventpoll]" reads as "anon_inode:[eventpoll]".
  return dynamic_dname(dentry, buffer, buflen, "anon_inode:%s", (const char *)dentry->d_name.name);
}

const struct dentry_ops anon_inodefs_dentry_ops = {.dynamic_name = anon_inodefs_dynamic_name};

int anon_inodefs_init_context(struct fs_context *fc) {
  struct pseudo_context *ctx = init_pseudo(fc, ANON_INODE_FS_MAGIC);
  if (!ctx) return -ENOMEM;
  ctx->default_dentry_ops = &anon_inodefs_dentry_ops;
  return 0;
}

// Never registered: it is only ever mounted inside the kernel.
struct fs_type anon_inode_fs_type = {
    .name = "anon_inodefs",
    .init_fs_context = anon_inodefs_init_context,
    .kill_sb = kill_anon_super,
};

} // namespace

struct file *anon_inode_getfile(const char *name, const struct file_ops *fops, void *priv, unsigned int flags) {
  if (fops->owner && !try_module_get(fops->owner)) return (struct file *)ERR_PTR(-ENOENT);
  // This reference goes to the new file on success; the error branch drops it, along with the
  // module reference. Only the access mode and O_NONBLOCK pass through to the file, so O_CLOEXEC
  // matters only to the descriptor in anon_inode_getfd.
  ihold(anon_inode_shared_inode);
  struct file *file =
      alloc_file_pseudo(anon_inode_shared_inode, anon_inode_mount, name, flags & (O_ACCMODE | O_NONBLOCK), fops);
  if (IS_ERR(file)) {
    iput(anon_inode_shared_inode);
    module_put(fops->owner);
    return file;
  }
  file->f_mapping = anon_inode_shared_inode->i_mapping;
  file->private_data = priv;
  return file;
}

int anon_inode_getfd(const char *name, const struct file_ops *fops, void *priv, unsigned int flags) {
  int fd = get_unused_fd_flags(flags);
  if (fd < 0) return fd;
  struct file *file = anon_inode_getfile(name, fops, priv, flags);
  if (IS_ERR(file)) {
    put_unused_fd((unsigned int)fd);
    return (int)PTR_ERR(file);
  }
  // Once installed, the file can be used or closed by another thread at once, so nothing that can
  // fail may follow.
  fd_install((unsigned int)fd, file);
  return fd;
}

static int __init anon_inode_init(void) {
  anon_inode_mount = kern_mount(&anon_inode_fs_type);
  // File creation never tests the pointers, so boot stops here instead of going on with an error
  // pointer.
  if (IS_ERR(anon_inode_mount)) panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mount));
  anon_inode_shared_inode = alloc_anon_inode(anon_inode_mount->mnt_sb);
  if (IS_ERR(anon_inode_shared_inode))
    panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_shared_inode));
  return 0;
}
fs_initcall(anon_inode_init);
