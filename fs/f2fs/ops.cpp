// f2fs: the operation tables of inodes (directories, regular files,
// symbolic links, device and pipe inodes), the data address-space table, and
// the choice of tables when an inode is read.
#include "f2fs.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/libfs.h"
#include "nolvo/namei.h"
#include "nolvo/pagemap.h"
#include "nolvo/read_write.h"
#include "nolvo/splice.h"

// ---- the slots of the name, directory and file operations ------------------------------------------------

// Smallest form: a lookup finds no name and a directory lists nothing until the directory
// operations are built.
struct dentry *f2fs_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  (void)dir;
  (void)flags;
  return d_splice_alias(nullptr, dentry);
}
int f2fs_readdir(struct file *file, struct dir_context *ctx) {
  (void)file;
  (void)ctx;
  return 0;
}

// Smallest form: regular files are read through the page cache with the generic helpers, and symbolic
// links from their first block, until the file operations are built.
ssize_t f2fs_file_read_iter(struct kiocb *iocb, struct iov_iter *to) { return generic_file_read_iter(iocb, to); }
loff_t f2fs_llseek(struct file *file, loff_t offset, int whence) { return generic_file_llseek(file, offset, whence); }
int f2fs_file_mmap(struct file *file, struct vm_area_struct *area) { return generic_file_readonly_mmap(file, area); }
int f2fs_file_open(struct inode *inode, struct file *file) { return generic_file_open(inode, file); }
const char *f2fs_get_link(struct dentry *dentry, struct inode *inode, struct link_done *done) {
  return page_get_link(dentry, inode, done);
}

namespace {

ssize_t dir_read(struct file *file, char *buf, size_t count, loff_t *pos) {
  return generic_read_dir(file, buf, count, pos);
}

}  // namespace

// ---- the tables --------------------------------------------------------------------------------------------

const struct aops f2fs_data_aops = {
    .readpage = f2fs_data_readpage,
    .readahead = f2fs_data_readahead,
};

const struct inode_ops f2fs_dir_inode_ops = {
    .lookup = f2fs_lookup,
};

const struct file_ops f2fs_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = dir_read,
    .iterate_shared = f2fs_readdir,
};

const struct inode_ops f2fs_file_inode_ops = {};

const struct file_ops f2fs_file_ops = {
    .llseek = f2fs_llseek,
    .read_iter = f2fs_file_read_iter,
    .mmap = f2fs_file_mmap,
    .open = f2fs_file_open,
    .splice_read = generic_file_splice_read,
};

const struct inode_ops f2fs_symlink_inode_ops = {
    .get_link = f2fs_get_link,
};

const struct inode_ops f2fs_special_inode_ops = {};

int f2fs_set_inode_operations(struct inode *inode) {
  const unsigned short mode = inode->i_mode;
  if (S_ISREG(mode)) {
    inode->i_op = &f2fs_file_inode_ops;
    inode->i_fop = &f2fs_file_ops;
    inode->i_mapping->aops = &f2fs_data_aops;
  } else if (S_ISDIR(mode)) {
    inode->i_op = &f2fs_dir_inode_ops;
    inode->i_fop = &f2fs_dir_file_ops;
    inode->i_mapping->aops = &f2fs_data_aops;
    mapping_set_gfp_mask(inode->i_mapping, GFP_NOFS);
  } else if (S_ISLNK(mode)) {
    inode->i_op = &f2fs_symlink_inode_ops;
    inode_nohighmem(inode);
    inode->i_mapping->aops = &f2fs_data_aops;
  } else if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
    inode->i_op = &f2fs_special_inode_ops;
  } else {
    return -EIO;
  }
  return 0;
}
