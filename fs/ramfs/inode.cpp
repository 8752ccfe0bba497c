// Ramfs: every page written stays in the page cache, pinned by the
// dentries that keep its entries alive; built on the simple-filesystem
// library and the generic page-cache paths.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_parser.h"
#include "nolvo/fs_super.h"
#include "nolvo/init.h"
#include "nolvo/libfs.h"
#include "nolvo/namei.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/ramfs.h"
#include "nolvo/read_write.h"
#include "nolvo/splice.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Builds inodes whose data lives only in memory and ties them to dentries. Mount options are
// allocated in ramfs_mount_init, changed by ramfs_parse_param, handed to the superblock by
// ramfs_fill_super and freed in ramfs_mount_kill. The root and all later entries get their inode
// from ramfs_inode_new, which picks the operation tables by file type. Entries below the root are
// then bound to their name by ramfs_attach, which also stamps the parent directory.
#define RAMFS_DEFAULT_MODE 0755

// Holds permission bits only; S_IFDIR is added when the root inode is made. One owner at a time:
// first the fs_context, then the superblock.
struct ramfs_options {
  u16 mode;
};


// Declared early because ramfs_inode_new needs its address, while the table itself names functions
// that call ramfs_inode_new.
extern const struct inode_ops ramfs_dir_inode_ops;

// Dirtying marks the page only: nothing is ever written back.
static int ramfs_set_page_dirty(struct page *page) { return !test_and_set_bit(PG_dirty, &page->flags); }

static const struct aops ramfs_aops = {
    .readpage = simple_readpage,
    .mark_dirty = ramfs_set_page_dirty,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

static const struct file_ops ramfs_file_ops = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

static const struct inode_ops ramfs_file_inode_ops = {.setattr = simple_setattr, .getattr = simple_getattr};

// Returns an inode bound to no dentry yet, or null when none can be allocated; the caller must
// attach it or drop it with iput. The root has no parent and passes a null dir.
struct inode *ramfs_inode_new(struct super_block *sb, const struct inode *dir, unsigned short mode, u32 dev) {
  struct inode *inode = new_inode(sb);
  if (!inode) return nullptr;
  inode->i_ino = get_next_ino();
  inode_init_owner(inode, dir, mode);
  inode->i_mapping->aops = &ramfs_aops;
  // File pages may come from high memory, so kernel code has to kmap them before touching their
  // bytes.
  mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER);
  // Reclaim must leave these pages alone: there is no backing store to read them from again.
  inode->i_mapping->flags |= 1UL << AS_UNEVICTABLE;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  switch (mode & S_IFMT) {
  case S_IFREG:
    inode->i_op = &ramfs_file_inode_ops;
    inode->i_fop = &ramfs_file_ops;
    break;
  case S_IFDIR:
    inode->i_op = &ramfs_dir_inode_ops;
    inode->i_fop = &simple_dir_operations;
    // A directory also counts its own "." entry, so a new one starts with 2 links.
    inc_nlink(inode);
    break;
  case S_IFLNK:
    inode->i_op = &page_symlink_inode_operations;
    // Link text is read without a kmap, so this replaces the high-memory mask set above. It must
    // happen before page_symlink allocates the page.
    inode_nohighmem(inode);
    break;
  default:
    init_special_inode(inode, mode, dev);
    break;
  }
  return inode;
}

// The new entry stays pinned in the cache: that is what keeps ramfs content alive.
static void ramfs_attach(struct inode *dir, struct dentry *dentry, struct inode *inode) {
  // The dentry takes over the caller's inode reference, so no iput may follow.
  d_instantiate(dentry, inode);
  dget(dentry);
  dir->i_mtime = dir->i_ctime = current_time(dir);
}

static int ramfs_mknod(struct inode *dir, struct dentry *dentry, unsigned short mode, u32 dev) {
  struct inode *inode = ramfs_inode_new(dir->i_sb, dir, mode, dev);
  if (!inode) return -ENOSPC;
  ramfs_attach(dir, dentry, inode);
  return 0;
}

static int ramfs_mkdir(struct inode *dir, struct dentry *dentry, unsigned short mode) {
  int err = ramfs_mknod(dir, dentry, (unsigned short)(mode | S_IFDIR), 0);
  // The child's ".." is a link to the parent: a first subdirectory takes the root from 2 to 3.
  // Counted only once the child exists.
  if (!err) inc_nlink(dir);
  return err;
}

static int ramfs_create(struct inode *dir, struct dentry *dentry, unsigned short mode, bool excl) {
  return ramfs_mknod(dir, dentry, (unsigned short)(mode | S_IFREG), 0);
}

static int ramfs_symlink(struct inode *dir, struct dentry *dentry, const char *target) {
  struct inode *inode = ramfs_inode_new(dir->i_sb, dir, S_IFLNK | 0777, 0);
  if (!inode) return -ENOSPC;
  // The terminating zero is stored too: "ab" gives 3.
  int len = (int)strlen(target) + 1;
  int err = page_symlink(inode, target, len);
  if (err) {
    // No dentry holds the inode yet, so this drops its only reference; the directory is still
    // unchanged.
    iput(inode);
    return err;
  }
  ramfs_attach(dir, dentry, inode);
  return 0;
}

const struct inode_ops ramfs_dir_inode_ops = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
};

static int ramfs_show_options(struct seq_file *m, struct dentry *root) {
  struct ramfs_options *opts = (struct ramfs_options *)root->d_sb->s_fs_private;
  // The default is left out: 0755 prints nothing, 0700 prints ",mode=700".
  if (opts->mode != RAMFS_DEFAULT_MODE) seq_printf(m, ",mode=%o", opts->mode);
  return 0;
}

static const struct super_ops ramfs_super_ops = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = ramfs_show_options,
};

enum { Opt_mode };

static const struct fs_parameter_spec ramfs_fs_parameters[] = {
    fsparam_u32oct("mode", Opt_mode),
    {},
};

static int ramfs_parse_param(struct fs_context *fc, struct fs_parameter *param) {
  struct ramfs_options *opts = (struct ramfs_options *)fc->fs_private;
  struct fs_parse_result result;
  int opt = fs_parse(fc, ramfs_fs_parameters, param, &result);
  // The source is the VFS's; options ramfs does not know (a size, say) are accepted and ignored.
  if (opt == -ENOPARAM) return strcmp(param->key, "source") == 0 ? -ENOPARAM : 0;
  // A known option with a malformed value fails the mount, unlike an unknown one.
  if (opt < 0) return opt;
  // The mask keeps file-type bits out of the root's mode: 01777 passes unchanged, 0100755 becomes
  // 0755.
  if (opt == Opt_mode) opts->mode = (u16)(result.uint_32 & 07777);
  return 0;
}

static int ramfs_fill_super(struct super_block *sb, struct fs_context *fc) {
  struct ramfs_options *opts = (struct ramfs_options *)fc->fs_private;
  sb->s_fs_private = opts;
  // Ownership has moved to the superblock; with null here ramfs_free_fc frees nothing, so the
  // options are not freed twice.
  fc->fs_private = nullptr;
  sb->s_maxbytes = 0xFFFFFFFF000ll;
  sb->s_blocksize = 4096;
  // Must agree with the block size: 1 << 12 is 4096.
  sb->s_blocksize_bits = 12;
  sb->s_magic = RAMFS_MAGIC;
  sb->s_op = &ramfs_super_ops;
  sb->s_time_granularity = 1;
  struct inode *inode = ramfs_inode_new(sb, nullptr, (unsigned short)(S_IFDIR | opts->mode), 0);
  // d_make_root consumes the inode even when it fails, so no iput is needed here.
  sb->s_root = inode ? d_make_root(inode) : nullptr;
  return sb->s_root ? 0 : -ENOMEM;
}

static int ramfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, ramfs_fill_super); }

static void ramfs_free_fc(struct fs_context *fc) { kfree(fc->fs_private); }

static const struct fs_context_callbacks ramfs_context_ops = {
    .free = ramfs_free_fc,
    .parse_param = ramfs_parse_param,
    .get_tree = ramfs_get_tree,
};

int ramfs_mount_init(struct fs_context *fc) {
  struct ramfs_options *opts = (struct ramfs_options *)kzalloc(sizeof(*opts), GFP_KERNEL);
  if (!opts) return -ENOMEM;
  // Set before any option is parsed, so a mount without "mode" keeps it.
  opts->mode = RAMFS_DEFAULT_MODE;
  fc->fs_private = opts;
  fc->ops = &ramfs_context_ops;
  return 0;
}

void ramfs_mount_kill(struct super_block *sb) {
  // Read first, because the superblock may be gone after kill_litter_super. The options are freed
  // last, since they must outlive the superblock's use of them.
  void *opts = sb->s_fs_private;
  kill_litter_super(sb);
  kfree(opts);
}

struct fs_type ramfs_fs_type = {
    .name = "ramfs",
    .flags = fs_type_userns_mountable,
    .init_fs_context = ramfs_mount_init,
    .parameters = ramfs_fs_parameters,
    .kill_sb = ramfs_mount_kill,
};

static int __init ramfs_register(void) { return register_filesystem(&ramfs_fs_type); }
fs_initcall(ramfs_register);
