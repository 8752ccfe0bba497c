// Kernfs directories in the VFS: lookup of a child, validation of cached
// entries against the tree, listing by name hash (so a listing resumes
// where it stopped whatever changed before it), and the directory calls a
// tree may offer.
#include "nolvo/kernel.h"
#include "nolvo/dcache.h"
#include "nolvo/dirent.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/libfs.h"
#include "nolvo/limits.h"
#include "nolvo/namei.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "kernfs_internal.h"

// The tag a directory's listing and lookups use on this mount.
static const void *kernfs_dir_tag(struct kernfs_node *parent, struct super_block *sb) {
  return kernfs_ns_enabled(parent) ? kernfs_info(sb)->ns_tag : nullptr;
}

static struct dentry *kernfs_iop_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  struct kernfs_node *parent = kernfs_node_of_inode(dir);
  struct inode *inode = nullptr;
  mutex_lock(&kernfs_mutex);
  struct kernfs_node *kn =
      kernfs_lookup_child(parent, (const char *)dentry->d_name.name, kernfs_dir_tag(parent, dir->i_sb));
  // A missing or removed node gives a negative entry.
  if (kn && kernfs_active(kn)) {
    inode = kernfs_inode_get(dir->i_sb, kn);
    if (!inode) inode = (struct inode *)ERR_PTR(-ENOMEM);
  }
  struct dentry *ret = d_splice_alias(inode, dentry);
  mutex_unlock(&kernfs_mutex);
  return ret;
}

static int kernfs_dop_revalidate(struct dentry *dentry, unsigned int flags) {
  if (flags & LF_RCU) return -ECHILD;
  // A negative entry may have become positive: look again.
  if (d_really_is_negative(dentry)) return 0;
  struct kernfs_node *kn = kernfs_node_of_inode(d_inode(dentry));
  int valid = 0;
  mutex_lock(&kernfs_mutex);
  if (!kernfs_active(kn)) goto out;
  if (d_really_is_negative(dentry->d_parent) || kn->parent != kernfs_node_of_inode(d_inode(dentry->d_parent)))
    goto out;
  if (strcmp((const char *)dentry->d_name.name, kn->name)) goto out;
  if (kn->parent && kernfs_ns_enabled(kn->parent) && kernfs_info(dentry->d_sb)->ns_tag != kn->ns_tag) goto out;
  valid = 1;
out:
  mutex_unlock(&kernfs_mutex);
  return valid;
}

const struct dentry_ops kernfs_dentry_ops = {
    .revalidate = kernfs_dop_revalidate,
};

// ---- listing --------------------------------------------------------------------------------------

// Where a listing at `hash` goes on: the node remembered by the previous
// call if it still stands at that hash, else the child found by hash; then
// on over removed and foreign-tagged nodes.  Drops the remembered reference.
static struct kernfs_node *kernfs_dir_position(const void *ns_tag, struct kernfs_node *parent, loff_t hash,
                                               struct kernfs_node *pos) {
  if (pos) {
    bool valid = kernfs_active(pos) && pos->parent == parent && hash == (loff_t)pos->name_hash;
    kernfs_put(pos);
    if (!valid) pos = nullptr;
  }
  if (!pos && hash > 1 && hash < INT_MAX) {
    struct rb_tree_node *node = parent->dir.children.node;
    while (node) {
      pos = kernfs_sibling_node(node);
      if (hash < (loff_t)pos->name_hash)
        node = node->left;
      else if (hash > (loff_t)pos->name_hash)
        node = node->right;
      else
        break;
    }
  }
  while (pos && (!kernfs_active(pos) || pos->ns_tag != ns_tag)) pos = kernfs_sibling_node(rb_next(&pos->sibling_link));
  return pos;
}

static struct kernfs_node *kernfs_dir_next(const void *ns_tag, struct kernfs_node *parent, loff_t hash,
                                           struct kernfs_node *pos) {
  pos = kernfs_dir_position(ns_tag, parent, hash, pos);
  if (pos) {
    do {
      pos = kernfs_sibling_node(rb_next(&pos->sibling_link));
    } while (pos && (!kernfs_active(pos) || pos->ns_tag != ns_tag));
  }
  return pos;
}

static int kernfs_dir_read(struct file *file, struct dir_context *ctx) {
  struct dentry *dentry = file->f_path.dentry;
  struct kernfs_node *parent = kernfs_node_of_inode(d_inode(dentry));
  struct kernfs_node *pos = (struct kernfs_node *)file->private_data;
  if (!dir_emit_dots(file, ctx)) return 0;
  mutex_lock(&kernfs_mutex);
  const void *ns_tag = kernfs_dir_tag(parent, dentry->d_sb);
  for (pos = kernfs_dir_position(ns_tag, parent, ctx->pos, pos); pos;
       pos = kernfs_dir_next(ns_tag, parent, ctx->pos, pos)) {
    // The name is copied while the mutex holds renames off: a rename
    // frees the old name, and emitting may sleep.
    char stack_name[NAME_MAX + 1];
    size_t len = strlen(pos->name);
    char *name = len < sizeof(stack_name) ? stack_name : (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!name) {
      // The remembered node's reference went with the step to this one.
      file->private_data = nullptr;
      mutex_unlock(&kernfs_mutex);
      return -ENOMEM;
    }
    memcpy(name, pos->name, len + 1);
    unsigned int type = (pos->mode >> 12) & 15;
    u64 ino = kernfs_ino(pos);
    ctx->pos = pos->name_hash;
    file->private_data = pos;
    kernfs_get(pos);
    mutex_unlock(&kernfs_mutex);
    bool more = dir_emit(ctx, name, (int)len, ino, type);
    if (name != stack_name) kfree(name);
    if (!more) return 0;
    mutex_lock(&kernfs_mutex);
  }
  mutex_unlock(&kernfs_mutex);
  file->private_data = nullptr;
  ctx->pos = INT_MAX;
  return 0;
}

static int kernfs_dir_release(struct inode *inode, struct file *file) {
  kernfs_put((struct kernfs_node *)file->private_data);
  return 0;
}

const struct file_ops kernfs_dir_fops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = kernfs_dir_read,
    .release = kernfs_dir_release,
};

// ---- the directory calls --------------------------------------------------------------------------

static const struct kernfs_tree_ops *kernfs_tree_ops_of(struct kernfs_node *kn) { return kernfs_tree_of(kn)->tree_ops; }

static int kernfs_iop_mkdir(struct inode *dir, struct dentry *dentry, unsigned short mode) {
  struct kernfs_node *parent = kernfs_node_of_inode(dir);
  const struct kernfs_tree_ops *ops = kernfs_tree_ops_of(parent);
  if (!ops || !ops->mkdir) return -EPERM;
  if (!kernfs_active_ref_get(parent)) return -ENODEV;
  int ret = ops->mkdir(parent, (const char *)dentry->d_name.name, mode);
  kernfs_active_ref_put(parent);
  return ret;
}

static int kernfs_iop_rmdir(struct inode *dir, struct dentry *dentry) {
  struct kernfs_node *kn = kernfs_node_of_inode(d_inode(dentry));
  const struct kernfs_tree_ops *ops = kernfs_tree_ops_of(kn);
  if (!ops || !ops->rmdir) return -EPERM;
  if (!kernfs_active_ref_get(kn)) return -ENODEV;
  int ret = ops->rmdir(kn);
  kernfs_active_ref_put(kn);
  return ret;
}

static int kernfs_iop_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                             struct dentry *new_dentry, unsigned int flags) {
  if (flags) return -EINVAL;
  struct kernfs_node *kn = kernfs_node_of_inode(d_inode(old_dentry));
  struct kernfs_node *new_parent = kernfs_node_of_inode(new_dir);
  const struct kernfs_tree_ops *ops = kernfs_tree_ops_of(kn);
  if (!ops || !ops->rename) return -EPERM;
  if (!kernfs_active_ref_get(kn)) return -ENODEV;
  if (!kernfs_active_ref_get(new_parent)) {
    kernfs_active_ref_put(kn);
    return -ENODEV;
  }
  int ret = ops->rename(kn, new_parent, (const char *)new_dentry->d_name.name);
  kernfs_active_ref_put(new_parent);
  kernfs_active_ref_put(kn);
  return ret;
}

const struct inode_ops kernfs_dir_iops = {
    .lookup = kernfs_iop_lookup,
    .permission = kernfs_iop_permission,
    .mkdir = kernfs_iop_mkdir,
    .rmdir = kernfs_iop_rmdir,
    .rename = kernfs_iop_rename,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};
