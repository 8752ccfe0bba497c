// The /proc entry registry: creation, lookup, listing and removal of the
// named entries below the root entry, with the run-down that waits for
// the operations and open files of an entry being removed.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/completion.h"
#include "nolvo/dcache.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/libfs.h"
#include "nolvo/namei.h"
#include "nolvo/fs_attr.h"
#include "nolvo/stat.h"
#include "nolvo/writeback.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "internal.h"

struct kmem_cache *proc_dir_entry_cache;

static const char *pde_name(const struct proc_dir_entry *de) { return de->name; }

// Shorter names first, then bytes.
static int proc_name_cmp(const char *name, unsigned int len, const struct proc_dir_entry *de) {
  if (len < de->name_length) return -1;
  if (len > de->name_length) return 1;
  return memcmp(name, de->name, len);
}

static struct proc_dir_entry *sibling_of(struct rb_tree_node *n) {
  return n ? rb_entry(n, struct proc_dir_entry, sibling_node) : nullptr;
}

struct proc_dir_entry *proc_entry_find_child(struct proc_dir_entry *dir, const char *name, unsigned int len) {
  struct rb_tree_node *n = dir->children.node;
  while (n) {
    struct proc_dir_entry *de = sibling_of(n);
    int c = proc_name_cmp(name, len, de);
    if (c < 0)
      n = n->left;
    else if (c > 0)
      n = n->right;
    else
      return de;
  }
  return nullptr;
}

static bool proc_child_insert(struct proc_dir_entry *dir, struct proc_dir_entry *de) {
  struct rb_tree_node **link = &dir->children.node, *parent = nullptr;
  while (*link) {
    struct proc_dir_entry *here = sibling_of(*link);
    int c = proc_name_cmp(de->name, de->name_length, here);
    parent = *link;
    if (c < 0)
      link = &(*link)->left;
    else if (c > 0)
      link = &(*link)->right;
    else
      return false;
  }
  rb_link_node(&de->sibling_node, parent, link);
  rb_insert_color(&de->sibling_node, &dir->children);
  return true;
}

static void proc_child_detach(struct proc_dir_entry *de) {
  rb_erase(&de->sibling_node, &de->parent->children);
  RB_CLEAR_NODE(&de->sibling_node);
}

static struct proc_dir_entry *first_child(struct proc_dir_entry *dir) { return sibling_of(rb_first(&dir->children)); }

// The directory that holds the last component of `name`, and that component.
static int proc_path_resolve(const char *name, struct proc_dir_entry **dirp, const char **residual) {
  struct proc_dir_entry *dir = *dirp ? *dirp : &proc_root_entry;
  const char *cp = name;
  for (;;) {
    const char *slash = strchr(cp, '/');
    if (!slash) break;
    struct proc_dir_entry *next = proc_entry_find_child(dir, cp, (unsigned int)(slash - cp));
    if (!next) {
      WARN(1, "name '%s'\n", name);
      return -ENOENT;
    }
    dir = next;
    cp = slash + 1;
  }
  *residual = cp;
  *dirp = dir;
  return 0;
}

static void pde_free(struct proc_dir_entry *de) {
  if (S_ISLNK(de->mode)) kfree(de->data);
  if (de->name != de->inline_name) kfree(de->name);
  kmem_cache_free(proc_dir_entry_cache, de);
}

struct proc_dir_entry *proc_entry_alloc(struct proc_dir_entry **parent, const char *name, u16 mode,
                                        unsigned int link_count) {
  const char *fn;
  if (proc_path_resolve(name, parent, &fn)) return nullptr;
  size_t len = strlen(fn);
  if (WARN(len < 1 || len > 255, "name len %u\n", (unsigned int)len)) return nullptr;
  if (WARN(len == 1 && fn[0] == '.', "name '.'\n")) return nullptr;
  if (WARN(len == 2 && fn[0] == '.' && fn[1] == '.', "name '..'\n")) return nullptr;
  // Decimal names in the root belong to processes: the same parse as their lookup.
  if (WARN(*parent == &proc_root_entry && proc_name_to_number(fn, (unsigned int)len) != ~0u,
           "create '/proc/%s' by hand\n", fn))
    return nullptr;
  if (WARN(S_ISDIR((*parent)->mode) && !(*parent)->inode_ops, "attempt to add to permanently empty directory"))
    return nullptr;
  struct proc_dir_entry *de = (struct proc_dir_entry *)kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL);
  if (!de) return nullptr;
  if (len < PROC_INLINE_NAME) {
    de->name = de->inline_name;
  } else {
    de->name = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!de->name) {
      kmem_cache_free(proc_dir_entry_cache, de);
      return nullptr;
    }
  }
  memcpy(de->name, fn, len + 1);
  de->name_length = (u8)len;
  de->mode = mode;
  de->link_count = link_count;
  refcount_set(&de->refcount, 1);
  INIT_LIST_HEAD(&de->openers);
  RB_CLEAR_NODE(&de->sibling_node);
  de->uid = (*parent)->uid;
  de->gid = (*parent)->gid;
  de->dentry_ops =
      (*parent)->dentry_ops == &proc_entry_nocache_dentry_ops ? &proc_entry_nocache_dentry_ops : &proc_entry_dentry_ops;
  return de;
}

struct proc_dir_entry *proc_entry_register(struct proc_dir_entry *dir, struct proc_dir_entry *de) {
  if (proc_inode_number_alloc(&de->inode_number)) {
    pde_free(de);
    return nullptr;
  }
  de->parent = dir;
  if (!proc_child_insert(dir, de)) {
    WARN(1, "proc_dir_entry '%s/%s' already registered\n", pde_name(dir), pde_name(de));
    proc_inode_number_free(de->inode_number);
    pde_free(de);
    return nullptr;
  }
  dir->link_count++;
  return de;
}

// ---- the creators -------------------------------------------------------------------------------

static struct proc_dir_entry *proc_create_reg(const char *name, u16 mode, struct proc_dir_entry **parent,
                                              void *data) {
  if ((mode & S_IFMT) == 0) mode |= S_IFREG;
  if ((mode & 07777) == 0) mode |= 0444;
  if (WARN_ON_ONCE(!S_ISREG(mode))) return nullptr;
  struct proc_dir_entry *de = proc_entry_alloc(parent, name, mode, 1);
  if (!de) return nullptr;
  de->data = data;
  de->inode_ops = &proc_file_inode_ops;
  return de;
}

struct proc_dir_entry *proc_create_data(const char *name, u16 mode, struct proc_dir_entry *parent,
                                        const struct proc_entry_ops *ops, void *data) {
  struct proc_dir_entry *de = proc_create_reg(name, mode, &parent, data);
  if (!de) return nullptr;
  de->ops = ops;
  if (ops->proc_flags & PROC_ENTRY_PERMANENT) de->flags |= PROC_ENTRY_PERMANENT;
  return proc_entry_register(parent, de);
}

struct proc_dir_entry *proc_create(const char *name, u16 mode, struct proc_dir_entry *parent,
                                   const struct proc_entry_ops *ops) {
  return proc_create_data(name, mode, parent, ops, nullptr);
}

struct proc_dir_entry *proc_create_seq_private(const char *name, u16 mode, struct proc_dir_entry *parent,
                                               const struct seq_ops *ops, unsigned int private_size, void *data) {
  struct proc_dir_entry *de = proc_create_reg(name, mode, &parent, data);
  if (!de) return nullptr;
  de->ops = &proc_seq_entry_ops;
  de->seq_ops = ops;
  de->private_size = private_size;
  return proc_entry_register(parent, de);
}

struct proc_dir_entry *proc_create_single_data(const char *name, u16 mode, struct proc_dir_entry *parent,
                                               proc_show_fn show, void *data) {
  struct proc_dir_entry *de = proc_create_reg(name, mode, &parent, data);
  if (!de) return nullptr;
  de->ops = &proc_single_entry_ops;
  de->show = show;
  return proc_entry_register(parent, de);
}

struct proc_dir_entry *_proc_mkdir(const char *name, u16 mode, struct proc_dir_entry *parent, void *data,
                                   bool force_lookup) {
  if (mode == 0) mode = S_IFDIR | 0555;
  if ((mode & S_IFMT) == 0) mode |= S_IFDIR;
  struct proc_dir_entry *de = proc_entry_alloc(&parent, name, mode, 2);
  if (!de) return nullptr;
  de->data = data;
  de->dir_ops = &proc_dir_file_ops;
  de->inode_ops = &proc_dir_inode_ops;
  if (force_lookup) de->dentry_ops = &proc_entry_nocache_dentry_ops;
  return proc_entry_register(parent, de);
}

struct proc_dir_entry *proc_mkdir_data(const char *name, u16 mode, struct proc_dir_entry *parent, void *data) {
  return _proc_mkdir(name, mode, parent, data, false);
}
struct proc_dir_entry *proc_mkdir_mode(const char *name, u16 mode, struct proc_dir_entry *parent) {
  return _proc_mkdir(name, mode, parent, nullptr, false);
}
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent) {
  return _proc_mkdir(name, 0, parent, nullptr, false);
}

struct proc_dir_entry *proc_create_mount_point(const char *name) {
  struct proc_dir_entry *parent = nullptr;
  struct proc_dir_entry *de = proc_entry_alloc(&parent, name, S_IFDIR | 0555, 2);
  if (!de) return nullptr;
  return proc_entry_register(parent, de);
}

struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *target) {
  struct proc_dir_entry *de = proc_entry_alloc(&parent, name, S_IFLNK | 0777, 1);
  if (!de) return nullptr;
  size_t len = strlen(target);
  de->data = kmemdup(target, len + 1, GFP_KERNEL);
  if (!de->data) {
    de->mode = S_IFREG;  // nothing to free as a target
    pde_free(de);
    return nullptr;
  }
  de->size = (s64)len;
  de->inode_ops = &proc_link_inode_ops;
  return proc_entry_register(parent, de);
}

void proc_set_size(struct proc_dir_entry *de, s64 size) { de->size = size; }
void proc_set_user(struct proc_dir_entry *de, u32 uid, u32 gid) {
  de->uid = uid;
  de->gid = gid;
}
void *PDE_DATA(const struct inode *inode) { return PDE(inode)->data; }
void *proc_get_parent_data(const struct inode *inode) { return PDE(inode)->parent->data; }

// ---- references and removal ---------------------------------------------------------------------

void proc_entry_put(struct proc_dir_entry *de) {
  if (!refcount_dec_and_test(&de->refcount)) return;
  proc_inode_number_free(de->inode_number);
  pde_free(de);
}

void proc_entry_run_down(struct proc_dir_entry *de) {
  struct completion c;
  init_completion(&c);
  de->run_down_done = &c;
  if (atomic_fetch_add(PROC_ENTRY_BIAS, &de->active_users) != 0) wait_for_completion(&c);
  while (!list_empty(&de->openers)) {
    struct pde_opener *op = list_first_entry(&de->openers, struct pde_opener, link);
    if (op->closing) {
      struct completion closed;
      init_completion(&closed);
      op->close_done = &closed;
      wait_for_completion(&closed);
    } else {
      proc_opener_close(de, op);
    }
  }
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent) {
  const char *fn;
  if (proc_path_resolve(name, &parent, &fn)) return;
  struct proc_dir_entry *de = proc_entry_find_child(parent, fn, (unsigned int)strlen(fn));
  if (de && (de->flags & PROC_ENTRY_PERMANENT)) {
    WARN(1, "removing permanent /proc entry '%s'", pde_name(de));
    de = nullptr;
  }
  if (de) {
    proc_child_detach(de);
    if (S_ISDIR(de->mode)) parent->link_count--;
  }
  if (!de) {
    WARN(1, "name '%s'\n", name);
    return;
  }
  proc_entry_run_down(de);
  struct proc_dir_entry *child = first_child(de);
  if (child)
    WARN(1, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", "remove_proc_entry",
         pde_name(de->parent), pde_name(de), pde_name(child));
  proc_entry_put(de);
}

int remove_proc_subtree(const char *name, struct proc_dir_entry *parent) {
  const char *fn;
  if (proc_path_resolve(name, &parent, &fn)) return -ENOENT;
  struct proc_dir_entry *root = proc_entry_find_child(parent, fn, (unsigned int)strlen(fn));
  if (!root) return -ENOENT;
  if (root->flags & PROC_ENTRY_PERMANENT) {
    WARN(1, "removing permanent /proc entry '%s/%s'", pde_name(root->parent), pde_name(root));
    return -EINVAL;
  }
  proc_child_detach(root);
  struct proc_dir_entry *de = root;
  for (;;) {
    struct proc_dir_entry *next = first_child(de);
    if (next) {
      if (next->flags & PROC_ENTRY_PERMANENT) {
        WARN(1, "removing permanent /proc entry '%s/%s'", pde_name(next->parent), pde_name(next));
        return -EINVAL;
      }
      proc_child_detach(next);
      de = next;
      continue;
    }
    next = de->parent;
    if (S_ISDIR(de->mode)) next->link_count--;
    proc_entry_run_down(de);
    if (de == root) break;
    proc_entry_put(de);
    de = next;
  }
  proc_entry_put(root);
  return 0;
}

int proc_remove(struct proc_dir_entry *de) {
  if (!de) return 0;
  return remove_proc_subtree(de->name, de->parent);
}

// ---- lookup and listing -------------------------------------------------------------------------

struct dentry *proc_entry_lookup(struct inode *dir, struct dentry *dentry, struct proc_dir_entry *de) {
  struct proc_dir_entry *child = proc_entry_find_child(de, (const char *)dentry->d_name.name, dentry->d_name.len);
  if (!child) return (struct dentry *)ERR_PTR(-ENOENT);
  proc_entry_get(child);
  struct inode *inode = proc_entry_make_inode(dir->i_sb, child);
  if (!inode) return (struct dentry *)ERR_PTR(-ENOMEM);
  d_set_d_op(dentry, child->dentry_ops);
  return d_splice_alias(inode, dentry);
}

int proc_entry_readdir(struct file *file, struct dir_context *ctx, struct proc_dir_entry *de) {
  struct inode *inode = file_inode(file);
  if (ctx->pos == 0) {
    if (!dir_emit_dot(file, ctx, inode->i_ino)) return 0;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    if (!dir_emit_dotdot(ctx, file->f_path.dentry->d_parent->d_inode->i_ino)) return 0;
    ctx->pos = 2;
  }
  // Fewer children than the position skips ends the call; exactly that many
  // is a listing that is complete.
  struct proc_dir_entry *child = first_child(de);
  for (loff_t i = ctx->pos - 2; i > 0; i--) {
    if (!child) return 0;
    child = sibling_of(rb_next(&child->sibling_node));
  }
  while (child) {
    proc_entry_get(child);
    if (!dir_emit(ctx, child->name, child->name_length, child->inode_number, child->mode >> 12)) {
      proc_entry_put(child);
      return 0;
    }
    ctx->pos++;
    struct proc_dir_entry *next = sibling_of(rb_next(&child->sibling_node));
    proc_entry_put(child);
    child = next;
  }
  return 1;
}

static struct dentry *proc_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  if (proc_sb_info(dir->i_sb)->pid_only) return (struct dentry *)ERR_PTR(-ENOENT);
  return proc_entry_lookup(dir, dentry, PDE(dir));
}

int proc_dir_readdir(struct file *file, struct dir_context *ctx) {
  struct inode *inode = file_inode(file);
  if (proc_sb_info(inode->i_sb)->pid_only) return 1;
  return proc_entry_readdir(file, ctx, PDE(inode));
}

// The slot: the listing's answer to the VFS is 0 or an error.
static int proc_dir_iterate(struct file *file, struct dir_context *ctx) {
  int ret = proc_dir_readdir(file, ctx);
  return ret < 0 ? ret : 0;
}

struct dentry *proc_dir_lookup_entry(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  return proc_dir_lookup(dir, dentry, flags);
}

// ---- attributes ---------------------------------------------------------------------------------

static int proc_entry_getattr(const struct path *path, struct stat_record *stat, u32 request_mask,
                              unsigned int query_flags) {
  struct inode *inode = d_inode(path->dentry);
  struct proc_dir_entry *de = PDE(inode);
  if (de && de->link_count) set_nlink(inode, de->link_count);
  generic_fillattr(inode, stat);
  return 0;
}

static int proc_entry_setattr(struct dentry *dentry, struct attr_request *attr) {
  struct inode *inode = d_inode(dentry);
  struct proc_dir_entry *de = PDE(inode);
  int err = setattr_prepare(dentry, attr);
  if (err) return err;
  setattr_copy(inode, attr);
  __mark_inode_dirty(inode, ISTATE_DIRTY_SYNC);
  proc_set_user(de, inode->i_uid, inode->i_gid);
  de->mode = inode->i_mode;
  return 0;
}

const struct inode_ops proc_dir_inode_ops = {
    .lookup = proc_dir_lookup,
    .setattr = proc_entry_setattr,
    .getattr = proc_entry_getattr,
};
const struct inode_ops proc_file_inode_ops = {.setattr = proc_entry_setattr};
const struct file_ops proc_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_dir_iterate,
};

// ---- dentries -----------------------------------------------------------------------------------

static int proc_entry_revalidate(struct dentry *dentry, unsigned int flags) {
  if (flags & LF_RCU) return -ECHILD;
  struct inode *inode = d_inode(dentry);
  if (!inode) return 1;
  return atomic_read(&PDE(inode)->active_users) >= 0;
}

static int proc_entry_delete_dentry(const struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  return inode && atomic_read(&PDE(inode)->active_users) < 0;
}

static int proc_entry_revalidate_never(struct dentry *dentry, unsigned int flags) { return 0; }

const struct dentry_ops proc_entry_dentry_ops = {
    .revalidate = proc_entry_revalidate,
    .delete_dentry = proc_entry_delete_dentry,
};
const struct dentry_ops proc_entry_nocache_dentry_ops = {
    .revalidate = proc_entry_revalidate_never,
    .delete_dentry = always_delete_dentry,
};
