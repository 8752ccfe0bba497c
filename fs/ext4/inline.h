// ext4 inline data: small files and directories kept inside their own inode
// record, in the 60 bytes of the block area followed by the value of the
// in-inode attribute "data" of the system index.  File contents are
// inline.cpp, directories inline_dir.cpp.
#pragma once

#include "ext4.h"
#include "ext4_dir.h"

struct address_space;
struct dir_context;
struct ext4_dx_hash_info;
struct file;
struct hashed_name;
struct iomap;
struct page;

constexpr unsigned int EXT4_MIN_INLINE_DATA_SIZE = 60;  // the block area
constexpr unsigned int EXT4_INLINE_DOTDOT_SIZE = 4;     // a directory's parent number
constexpr const char *EXT4_INLINE_XATTR_NAME = "data";
// The write_begin private value of a delayed write whose inline data became page 0.
constexpr uintptr_t EXT4_CONVERTED_INLINE_WRITE = 2;

static inline bool ext4_has_inline_data(const struct inode *inode) {
  const struct ext4_incore_inode *ei = EXT4_I(inode);
  return (ei->i_flags & EXT4_INLINE_DATA_FL) && ei->i_inline_offset;
}

// ---- contents (inline.cpp) -----------------------------------------------------------------------------

// At inode read: locates "data" in the record's attribute area.
int ext4_find_inline_data_nolock(struct inode *inode, struct ext4_disk_inode *raw);
int ext4_get_max_inline_size(struct inode *inode);
int ext4_prepare_inline_data(handle_t *handle, struct inode *inode, unsigned int len);
int ext4_create_inline_data(handle_t *handle, struct inode *inode, unsigned int len);
int ext4_update_inline_data(handle_t *handle, struct inode *inode, unsigned int len);
int ext4_read_inline_data(struct inode *inode, void *buffer, unsigned int len, struct ext4_inode_loc *loc);
void ext4_write_inline_data(struct inode *inode, struct ext4_inode_loc *loc, const void *buffer, unsigned int pos,
                            unsigned int len);
int ext4_destroy_inline_data(handle_t *handle, struct inode *inode);
int ext4_readpage_inline(struct inode *inode, struct page *page);
// 1: the write goes inline (page locked, handle running); 0: write the blocks; or an error.
int ext4_try_to_write_inline_data(struct address_space *mapping, struct inode *inode, loff_t pos, unsigned int len,
                                  unsigned int flags, struct page **pagep);
int ext4_write_inline_data_end(struct inode *inode, loff_t pos, unsigned int len, unsigned int copied,
                               struct page *page);
// Journalled write-out of page 0 into the area: the record's buffer for the
// caller to dirty, or null when the record could not be read.
struct buffer_head *ext4_journalled_write_inline_data(struct inode *inode, unsigned int len, struct page *page);
int ext4_da_write_inline_data_begin(struct address_space *mapping, struct inode *inode, loff_t pos, unsigned int len,
                                    unsigned int flags, struct page **pagep, void **fsdata);
int ext4_da_write_inline_data_end(struct inode *inode, loff_t pos, unsigned int len, unsigned int copied,
                                  struct page *page);
int ext4_inline_data_truncate(struct inode *inode, int *has_inline);
int ext4_convert_inline_data(struct inode *inode);
// Moves a directory's entries to a new block 0; the caller holds xattr_sem for writing.
int ext4_convert_inline_data_nolock(handle_t *handle, struct inode *inode, struct ext4_inode_loc *loc);
int ext4_inline_data_iomap(struct inode *inode, struct iomap *iomap);

// ---- directories (inline_dir.cpp) ----------------------------------------------------------------------

int ext4_try_create_inline_dir(handle_t *handle, struct inode *parent, struct inode *inode);
int ext4_read_inline_dir(struct file *file, struct dir_context *ctx, int *has_inline);
int ext4_inlinedir_to_tree(struct file *dir_file, struct inode *dir, struct ext4_dx_hash_info *hinfo, u32 start_hash,
                           u32 start_minor_hash, int *has_inline);
struct buffer_head *ext4_find_inline_entry(struct inode *dir, const struct hashed_name *name,
                                           struct ext4_disk_dir_entry **res_dir, int *has_inline);
// 1 added inline, 0 converted to block 0 (the caller adds there), or an error.
int ext4_try_add_inline_entry(handle_t *handle, const struct hashed_name *name, struct inode *dir,
                              struct inode *inode);
int ext4_delete_inline_entry(handle_t *handle, struct inode *dir, struct ext4_disk_dir_entry *de_del,
                             struct buffer_head *bh, int *has_inline);
bool empty_inline_dir(struct inode *dir, int *has_inline);
// The record's buffer and the parent number, which rename uses as the inode field of "..".
struct buffer_head *ext4_get_first_inline_block(struct inode *inode, struct ext4_disk_dir_entry **parent_de,
                                                int *retval);
int ext4_inline_set_entry_inode(handle_t *handle, struct inode *dir, struct ext4_disk_dir_entry *de,
                                struct buffer_head *bh, struct inode *inode, u8 type);
// Called by the contents conversion: lays the entries out in block 0.
int ext4_finish_convert_inline_dir(handle_t *handle, struct inode *inode, struct buffer_head *bh, void *buf,
                                   unsigned int inline_size);
