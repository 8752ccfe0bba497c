// f2fs: the operation tables of inodes (directories, regular files,
// symbolic links, device and pipe inodes), the data address-space table, and
// the choice of tables when an inode is read.
#include "dir.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/libfs.h"
#include "nolvo/namei.h"
#include "nolvo/pagemap.h"
#include "nolvo/read_write.h"
#include "nolvo/splice.h"

namespace {

// Fills in the operation tables that the VFS calls through for f2fs inodes and picks among them by
// file type. f2fs_set_inode_operations reads the type bits of i_mode and stores pointers to the
// constant tables in the inode; from then on calls reach the f2fs functions through those
// pointers. Regular files, directories and symbolic links share one address-space table, so their
// page cache goes through the same data functions. Reading a directory as a byte stream is passed
// to the generic helper, while its entries are listed through iterate_shared.
ssize_t dir_read(struct file *file, char *buf, size_t count, loff_t *pos) {
  return generic_read_dir(file, buf, count, pos);
}

}  // namespace

// ---- the tables --------------------------------------------------------------------------------------------

const struct aops f2fs_data_aops = {
    .writepage = f2fs_data_writepage,
    .readpage = f2fs_data_readpage,
    .writepages = f2fs_data_writepages,
    .mark_dirty = f2fs_data_mark_dirty,
    .readahead = f2fs_data_readahead,
    .write_begin = f2fs_data_write_begin,
    .write_end = f2fs_data_write_end,
    .map_block = f2fs_data_map_block,
    .invalidatepage = f2fs_invalidate_cached_page,
    .releasepage = f2fs_release_cached_page,
    .direct_io = f2fs_data_direct_io,
    .migratepage = f2fs_migrate_cached_page,
    .swap_activate = f2fs_data_swap_activate,
    .swap_deactivate = f2fs_data_swap_deactivate,
};

const struct inode_ops f2fs_dir_inode_ops = {
    .lookup = f2fs_lookup_name,
    .create = f2fs_create_file,
    .link = f2fs_link_name,
    .unlink = f2fs_unlink_name,
    .symlink = f2fs_create_symlink,
    .mkdir = f2fs_make_directory,
    .rmdir = f2fs_remove_directory,
    .mknod = f2fs_make_node,
    .rename = f2fs_rename_name,
    .setattr = f2fs_inode_setattr,
    .getattr = f2fs_file_getattr,
    .listxattr = f2fs_xattr_list,
    .fiemap = f2fs_fiemap,
    .tmpfile = f2fs_make_tmpfile,
};

// The ioctl and fsync entries are the same functions regular files use, so both must cope with a
// directory inode.
const struct file_ops f2fs_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = dir_read,
    .iterate_shared = f2fs_dir_readdir,
    .ioctl = f2fs_file_ioctl,
    .open = f2fs_dir_open,
    .fsync = f2fs_file_fsync,
};

const struct inode_ops f2fs_file_inode_ops = {
    .setattr = f2fs_inode_setattr,
    .getattr = f2fs_file_getattr,
    .listxattr = f2fs_xattr_list,
    .fiemap = f2fs_fiemap,
};

const struct file_ops f2fs_file_ops = {
    .llseek = f2fs_file_llseek,
    .read_iter = f2fs_file_read_iter,
    .write_iter = f2fs_file_write_iter,
    .ioctl = f2fs_file_ioctl,
    .mmap = f2fs_file_mmap,
    .open = f2fs_file_open,
    .flush = f2fs_file_flush,
    .release = f2fs_file_release,
    .fsync = f2fs_file_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
    .fallocate = f2fs_file_fallocate,
};

const struct inode_ops f2fs_symlink_inode_ops = {
    .get_link = f2fs_follow_link,
    .setattr = f2fs_inode_setattr,
    .getattr = f2fs_file_getattr,
    .listxattr = f2fs_xattr_list,
};

// Differs from the plain symlink table only in get_link and getattr; a change to the other entries
// belongs in both tables.
const struct inode_ops f2fs_encrypted_symlink_inode_ops = {
    .get_link = f2fs_follow_encrypted_link,
    .setattr = f2fs_inode_setattr,
    .getattr = f2fs_encrypted_link_getattr,
    .listxattr = f2fs_xattr_list,
};

const struct inode_ops f2fs_special_inode_ops = {
    .setattr = f2fs_inode_setattr,
    .getattr = f2fs_file_getattr,
    .listxattr = f2fs_xattr_list,
};

// Needs i_mode, and for a symlink the encryption state, to be filled in before the call. An
// unknown type returns -EIO with the inode untouched.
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
    // Page-cache allocations for a directory must not re-enter the filesystem through memory
    // reclaim, which could deadlock on locks already held.
    mapping_set_gfp_mask(inode->i_mapping, GFP_NOFS);
  } else if (S_ISLNK(mode)) {
    inode->i_op = f2fs_inode_encrypted(inode) ? &f2fs_encrypted_symlink_inode_ops : &f2fs_symlink_inode_ops;
    // Keeps the link's pages in directly mapped memory, so the target can be read by address
    // without a temporary mapping.
    inode_nohighmem(inode);
    inode->i_mapping->aops = &f2fs_data_aops;
  } else if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
    // Only i_op is set for these types; i_fop and the mapping's table stay as the caller left
    // them.
    inode->i_op = &f2fs_special_inode_ops;
  } else {
    // Reached when the type bits name no known type, for example a mode of 0644 alone.
    return -EIO;
  }
  return 0;
}
