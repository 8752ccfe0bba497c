// Mounting kernfs trees: one instance per tree and namespace tag, its
// superblock operations, file handles made of node ids, and the walk from
// a node to its directory entry in a mounted instance.
#include "nolvo/kernel.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/exportfs.h"
#include "nolvo/fs.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_super.h"
#include "nolvo/libfs.h"
#include "nolvo/mm_types.h"
#include "nolvo/namei.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "kernfs_internal.h"

// Turns a mount request into a superblock for one pair of tree and namespace tag, reusing an
// existing instance when the pair matches. A kernfs_mount_info record ties superblock, tree and
// tag together; it is built before the superblock is looked up, and stays on the tree's list from
// a successful fill until the instance is killed. Inodes are made from nodes under the tree mutex,
// both for the root and for file handles, which carry a node id in two 32-bit words. The last part
// walks the other way, from a node down to its dentry.
static int kernfs_sop_show_options(struct seq_file *sf, struct dentry *dentry) {
  struct kernfs_tree *tree = kernfs_tree_of(kernfs_node_of_inode(d_inode(dentry)));
  if (tree->tree_ops && tree->tree_ops->show_options) return tree->tree_ops->show_options(sf, tree);
  return 0;
}

static int kernfs_sop_show_path(struct seq_file *sf, struct dentry *dentry) {
  struct kernfs_node *kn = kernfs_node_of_inode(d_inode(dentry));
  struct kernfs_tree *tree = kernfs_tree_of(kn);
  if (tree->tree_ops && tree->tree_ops->show_path) return tree->tree_ops->show_path(sf, kn, tree);
  // Without a tree callback the dentry's own path is printed, with blanks, tabs, newlines and
  // backslashes escaped so that the fields of a mount line stay separable.
  seq_dentry(sf, dentry, " \t\n\\");
  return 0;
}

const struct super_ops kernfs_super_ops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = kernfs_inode_evict,
    .statfs = simple_statfs,
    .show_options = kernfs_sop_show_options,
    .show_path = kernfs_sop_show_path,
};

struct kernfs_node *kernfs_node_of_dentry(struct dentry *dentry) {
  // The operations table identifies a kernfs superblock. Only after that test may i_private be
  // read as a node, and a negative dentry has no inode to read it from.
  if (dentry->d_sb->s_op == &kernfs_super_ops && !d_really_is_negative(dentry))
    return kernfs_node_of_inode(d_inode(dentry));
  return nullptr;
}

struct kernfs_tree *kernfs_tree_of_superblock(struct super_block *sb) {
  if (sb->s_op == &kernfs_super_ops) return kernfs_info(sb)->tree;
  return nullptr;
}

// Unlike kernfs_tree_of_superblock this does not test the superblock's type: the caller must pass
// a kernfs instance.
const void *kernfs_mount_ns_tag(struct super_block *sb) { return kernfs_info(sb)->ns_tag; }

// ---- file handles ---------------------------------------------------------------------------------

static int kernfs_encode_handle(struct inode *inode, u32 *fh, int *max_len, struct inode *parent) {
  // With too little room the needed length, 2 words, is reported through max_len and nothing is
  // written to `fh`.
  if (*max_len < 2) {
    *max_len = 2;
    return FILEID_INVALID;
  }
  *max_len = 2;
  u64 id = kernfs_node_of_inode(inode)->node_id;
  // Low word first: id 0x500000012 becomes fh[0] = 0x12 and fh[1] = 5, and kernfs_handle_to_dentry
  // joins them in the same order.
  fh[0] = (u32)id;
  fh[1] = (u32)(id >> 32);
  return FILEID_KERNFS;
}

// Null means a handle of a form not known here, -ESTALE one whose node or inode can no longer be
// had. The node reference from the id lookup is held until the inode exists.
static struct dentry *kernfs_handle_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                              bool get_parent) {
  if (fh_len < 2) return nullptr;
  u64 id;
  switch (fh_type) {
  case FILEID_KERNFS:
    id = (u64)fid->raw[0] | ((u64)fid->raw[1] << 32);
    break;
  case FILEID_INO32_GEN:
  case FILEID_INO32_GEN_PARENT:
    // The older form has the same content: the generation is the upper half of the id, the inode
    // number the lower.
    id = ((u64)fid->i32.gen << 32) | fid->i32.ino;
    break;
  default:
    return nullptr;
  }
  struct kernfs_node *kn = kernfs_node_by_id(kernfs_info(sb)->tree, id);
  if (!kn) return (struct dentry *)ERR_PTR(-ESTALE);
  if (get_parent) {
    // The parent is referenced before the child is let go, and from there on `kn` is the parent. A
    // node without a parent ends in -ESTALE.
    struct kernfs_node *parent = kernfs_parent_get(kn);
    kernfs_put(kn);
    kn = parent;
    if (!kn) return (struct dentry *)ERR_PTR(-ESTALE);
  }
  mutex_lock(&kernfs_mutex);
  struct inode *inode = kernfs_inode_get(sb, kn);
  mutex_unlock(&kernfs_mutex);
  // The inode took its own node reference when it was set up, so the one from the lookup can go.
  kernfs_put(kn);
  if (!inode) return (struct dentry *)ERR_PTR(-ESTALE);
  return d_obtain_alias(inode);
}

static struct dentry *kernfs_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type) {
  return kernfs_handle_to_dentry(sb, fid, fh_len, fh_type, false);
}

static struct dentry *kernfs_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type) {
  return kernfs_handle_to_dentry(sb, fid, fh_len, fh_type, true);
}

static struct dentry *kernfs_handle_parent(struct dentry *child) {
  struct kernfs_node *kn = kernfs_node_of_inode(d_inode(child));
  mutex_lock(&kernfs_mutex);
  // The parent is read and its inode made under one hold of the tree mutex, so the parent cannot
  // change in between. A root yields a null inode, and d_obtain_alias decides the result.
  struct inode *inode = kn->parent ? kernfs_inode_get(child->d_sb, kn->parent) : nullptr;
  mutex_unlock(&kernfs_mutex);
  return d_obtain_alias(inode);
}

static const struct export_ops kernfs_export_ops = {
    .encode_fh = kernfs_encode_handle,
    .fh_to_dentry = kernfs_fh_to_dentry,
    .fh_to_parent = kernfs_fh_to_parent,
    .get_parent = kernfs_handle_parent,
};

// ---- mounting -------------------------------------------------------------------------------------

static int kernfs_fill_super(struct super_block *sb, struct kernfs_mount_request *req) {
  struct kernfs_mount_info *info = kernfs_info(sb);
  // Change notification finds the instance's inodes through it.
  info->sb = sb;
  sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = req->magic;
  sb->s_op = &kernfs_super_ops;
  sb->s_xattr_handlers = kernfs_xattr_handlers;
  // File handles are offered only for trees that ask for them; otherwise the export table is left
  // unset.
  if (info->tree->flags & KERNFS_TREE_EXPORT_HANDLES) sb->s_export_op = &kernfs_export_ops;
  sb->s_time_granularity = 1;
  // Cached entries cost nothing to rebuild: reclaim may take them freely.
  sb->s_shrinker.seek_cost = 0;
  sb->s_default_dentry_ops = &kernfs_dentry_ops;

  mutex_lock(&kernfs_mutex);
  struct inode *inode = kernfs_inode_get(sb, info->tree->root_node);
  mutex_unlock(&kernfs_mutex);
  if (!inode) return -ENOMEM;
  struct dentry *root = d_make_root(inode);
  if (!root) return -ENOMEM;
  // Set only on success, as kernfs_mount_get_tree takes a null s_root to mean an instance not yet
  // filled.
  sb->s_root = root;
  return 0;
}

static int kernfs_test_super(struct super_block *sb, struct fs_context *fc) {
  struct kernfs_mount_info *sb_info = kernfs_info(sb), *info = (struct kernfs_mount_info *)fc->sb_private;
  // Both must match by pointer, so one tree mounted with two different tags gets two instances.
  return sb_info->tree == info->tree && sb_info->ns_tag == info->ns_tag;
}

// Runs only for a new superblock. The request's tag is cleared, but the copy made earlier in the
// mount record remains.
static int kernfs_set_super(struct super_block *sb, struct fs_context *fc) {
  // The new instance owns the tag from now on.
  ((struct kernfs_mount_request *)fc->fs_private)->ns_tag = nullptr;
  return set_anon_super_fc(sb, fc);
}

// The new mount record is only a candidate. A new superblock takes it over; when an existing one
// matches, it stays in fc->sb_private and kernfs_mount_request_free releases it.
int kernfs_mount_get_tree(struct fs_context *fc) {
  struct kernfs_mount_request *req = (struct kernfs_mount_request *)fc->fs_private;
  struct kernfs_mount_info *info = (struct kernfs_mount_info *)kzalloc(sizeof(*info), GFP_KERNEL);
  if (!info) return -ENOMEM;
  info->tree = req->tree;
  info->ns_tag = req->ns_tag;
  // An empty list head lets the list_del in kernfs_mount_kill work on an instance that was never
  // added to the tree's list.
  INIT_LIST_HEAD(&info->mount_link);
  fc->sb_private = info;

  struct super_block *sb = sget_fc(fc, kernfs_test_super, kernfs_set_super);
  if (IS_ERR(sb)) return (int)PTR_ERR(sb);
  if (!sb->s_root) {
    req->new_sb_created = true;
    int error = kernfs_fill_super(sb, req);
    if (error) {
      deactivate_locked_super(sb);
      return error;
    }
    // Marked active and listed only after the fill succeeded, so a walk over the tree's supers
    // does not meet a half-built instance.
    sb->s_flags |= SB_ACTIVE;
    mutex_lock(&kernfs_mutex);
    list_add(&kernfs_info(sb)->mount_link, &req->tree->supers);
    mutex_unlock(&kernfs_mutex);
  }
  // The context gets its own reference to the root, for a new instance and a reused one alike.
  fc->root = dget(sb->s_root);
  return 0;
}

void kernfs_mount_request_free(struct fs_context *fc) {
  // Frees a record that no superblock took over; clearing the pointer makes a second call
  // harmless.
  kfree(fc->sb_private);
  fc->sb_private = nullptr;
}

void kernfs_mount_kill(struct super_block *sb) {
  struct kernfs_mount_info *info = kernfs_info(sb);
  mutex_lock(&kernfs_mutex);
  // Unlisted first, so nobody finds the dying instance through the tree. The record is freed last,
  // because s_fs_private still points to it while kill_anon_super tears the superblock down.
  list_del(&info->mount_link);
  mutex_unlock(&kernfs_mutex);
  kill_anon_super(sb);
  kfree(info);
}

// ---- from nodes to entries ------------------------------------------------------------------------

// The ancestor of child that is a direct child of parent (null: the root).
static struct kernfs_node *kernfs_next_ancestor(struct kernfs_node *child, struct kernfs_node *parent) {
  if (child == parent) {
    printk_once(KERN_CRIT "BUG in find_next_ancestor: called with parent == child");
    return nullptr;
  }
  // For /a/b/c and the root as parent, the climb goes from c to b to a and returns a. Reaching the
  // top without meeting `parent` gives null; with a null parent the top itself is returned.
  while (child->parent != parent) {
    if (!child->parent) return nullptr;
    child = child->parent;
  }
  return child;
}

// Returns a referenced dentry or an error pointer, never null. The tree mutex is not taken here.
struct dentry *kernfs_node_to_dentry(struct kernfs_node *kn, struct super_block *sb) {
  BUG_ON(sb->s_op != &kernfs_super_ops);
  struct dentry *dentry = dget(sb->s_root);
  // A null parent makes this the root of the node's tree, the counterpart of s_root.
  struct kernfs_node *knparent = kernfs_next_ancestor(kn, nullptr);
  if (WARN_ON(!knparent)) {
    dput(dentry);
    return (struct dentry *)ERR_PTR(-EINVAL);
  }
  // At the top of each round `dentry` is the entry of `knparent`. For /a/b the rounds look up "a",
  // then "b", and the third finds kn == knparent. For the root itself the first round returns at
  // once.
  for (;;) {
    if (kn == knparent) return dentry;
    struct kernfs_node *next = kernfs_next_ancestor(kn, knparent);
    if (WARN_ON(!next)) {
      dput(dentry);
      return (struct dentry *)ERR_PTR(-EINVAL);
    }
    struct dentry *child = lookup_positive_unlocked(next->name, dentry, (int)strlen(next->name));
    // The parent's reference is dropped whether or not the lookup worked; a found child brings its
    // own.
    dput(dentry);
    if (IS_ERR(child)) return child;
    knparent = next;
    dentry = child;
  }
}
