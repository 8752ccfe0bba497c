// f2fs memory mapping of regular files: read faults through the page cache, and write faults on
// shared mappings that reserve the page's block first, wait for write-back of its old contents and
// zero the bytes past the end of the file.
#include "dir.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/highmem.h"
#include "nolvo/jiffies.h"
#include "nolvo/mm.h"
#include "nolvo/mm_types.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/vfs_file_io.h"

namespace {


unsigned int vm_fault(struct fault_desc *desc) {
  struct inode *inode = file_inode(desc->area->file);
  f2fs_mem_inode *fi = F2FS_I(inode);
  down_read(&fi->i_mmap_sem);
  const unsigned int ret = filemap_fault(desc);
  up_read(&fi->i_mmap_sem);
  // A fault that brought its page counts as one block of mapped reading.
  if (ret & VM_FAULT_PAGE_LOCKED) f2fs_iostat_account(F2FS_SB(inode->i_sb), APP_MAPPED_READ_IO, BLKSIZE);
  return ret;
}

unsigned int to_fault_code(int err) {
  switch (err) {
  case 0: return VM_FAULT_PAGE_LOCKED;
  case -EFAULT:
  case -EAGAIN: return VM_FAULT_ENTRY_SET;  // nothing mapped: the access is retried
  case -ENOMEM: return VM_FAULT_OOM;
  default: return VM_FAULT_BUS_ERROR;
  }
}

unsigned int vm_page_mkwrite(struct fault_desc *desc) {
  struct page *page = desc->page;
  struct file *file = desc->area->file;
  struct inode *inode = file_inode(file);
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  if (inode->i_flags & IF_IMMUTABLE) return VM_FAULT_BUS_ERROR;
  if (f2fs_checkpoint_error(fs)) return to_fault_code(-EIO);
  if (f2fs_is_state(fs, SBI_CP_DISABLED) && f2fs_lacks_free_sections(fs, 0, 0)) return to_fault_code(-ENOSPC);
  f2fs_balance_free_space(fs, true);
  sb_start_pagefault(inode->i_sb);
  if (WARN_ON(f2fs_inode_has_state(inode, FI_INLINE_DATA))) f2fs_set_need_fsck(fs);
  file_update_time(file);
  down_read(&fi->i_mmap_sem);
  lock_page(page);
  int err = 0;
  const loff_t size = i_size_read(inode);
  if (page->mapping != inode->i_mapping || (loff_t)page->index * BLKSIZE >= size || !PageUptodate(page)) {
    unlock_page(page);
    err = -EFAULT;
    goto out;
  }
  u32 blkaddr;
  {
    // The block is found or reserved under the mapping lock of preallocation.
    f2fs_map_lock(fs, MAP_MODE_PRE_AIO, true);
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
    dn.inode = inode;
    err = f2fs_get_block_for_write(&dn, page->index);
    blkaddr = dn.data_blkaddr;
    f2fs_dnode_handle_release(&dn);
    f2fs_map_lock(fs, MAP_MODE_PRE_AIO, false);
    if (err) {
      unlock_page(page);
      goto out;
    }
  }
  f2fs_wait_page_writeback_done(fs, page, DATA, false, true);
  f2fs_wait_block_writeback(inode, blkaddr);
  if (!PageMappedToDisk(page)) {
    if ((loff_t)(page->index + 1) * BLKSIZE > size) zero_page_segments(page, (unsigned)(size & (BLKSIZE - 1)),
                                                                       BLKSIZE, 0, 0);
    set_page_dirty(page);
    if (!PageUptodate(page)) SetPageUptodate(page);
    f2fs_iostat_account(fs, APP_MAPPED_IO, BLKSIZE);
    f2fs_note_event_time(fs, f2fs_event::request);
  }
out:
  up_read(&fi->i_mmap_sem);
  sb_end_pagefault(inode->i_sb);
  return to_fault_code(err);
}

const struct vm_operations_struct f2fs_file_vm_ops = {
    .fault = vm_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = vm_page_mkwrite,
};

}  // namespace

int f2fs_file_mmap(struct file *file, struct vm_area_struct *area) {
  struct inode *inode = file_inode(file);
  if (f2fs_checkpoint_error(F2FS_SB(inode->i_sb))) return -EIO;
  if (f2fs_inode_has_state(inode, FI_COMPRESSED_FILE)) return -EOPNOTSUPP;
  int err = f2fs_convert_inline_to_blocks(inode);
  if (err) return err;
  if (!(file->f_flags & O_NOATIME)) touch_atime(&file->f_path);
  area->ops = &f2fs_file_vm_ops;
  F2FS_I(inode)->state_bits |= 1ul << FI_MMAP_FILE;
  return 0;
}
