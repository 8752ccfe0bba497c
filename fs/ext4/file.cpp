// ext4 regular files: the open, read, seek and mapping operations (buffered
// reads through the page cache, direct reads through iomap, SEEK_DATA and
// SEEK_HOLE from the block map), the page operations of the mappings, and
// the inode operations of regular files and symlinks kept in a block.
#include "ext4.h"
#include "inline.h"
#include "xattr.h"
#include "mballoc.h"

#include "nolvo/backing-dev.h"
#include "nolvo/blk_mq.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_iomap.h"
#include "nolvo/kernel.h"
#include "nolvo/libfs.h"
#include "nolvo/mm.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/pagemap.h"
#include "nolvo/path.h"
#include "nolvo/read_write.h"
#include "nolvo/splice.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"
#include "nolvo/buffer_head.h"
#include "nolvo/writeback.h"
#include "nolvo/vfs_file_io.h"

namespace {

bool inode_has_inline_data(const struct inode *inode) { return EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL; }

// Full data journalling and inline data have no direct I/O.
bool dio_supported(struct inode *inode) {
  if (inode_has_inline_data(inode)) return false;
  return !ext4_inode_journals_data(inode);
}

bool no_atime_update(struct file *file) { return file->f_flags & O_NOATIME; }

// The first open on a writable mount records the mount point in the
// superblock's last-mounted-on field.
int sample_last_mounted(struct super_block *sb, struct file *file) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if ((sbi->s_mount_flags & EXT4_MF_MNTDIR_SAMPLED) || sb_rdonly(sb)) return 0;
  // Single processor, no preemption: an unfrozen filesystem stays so while the protection is taken.
  if (sb->s_writers.frozen != SB_UNFROZEN) return 0;
  sb_start_intwrite(sb);
  sbi->s_mount_flags |= EXT4_MF_MNTDIR_SAMPLED;
  char buf[64] = {};
  struct path root = {file->f_path.mnt, file->f_path.mnt->mnt_root};
  char *cp = d_path(&root, buf, sizeof(buf));
  int err = 0;
  if (!IS_ERR(cp)) {
    handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, 0, 1, 0, 0);
    err = IS_ERR(handle) ? (int)PTR_ERR(handle) : 0;
    if (!err) {
      err = __ext4_journal_get_write_access("ext4_sample_last_mounted", __LINE__, handle, sbi->s_super_buffer);
      if (!err) {
        u8 *field = (u8 *)sbi->s_disk_super->s_last_mounted;
        memset(field, 0, 64);
        memcpy(field, cp, strnlen(cp, 64));
        ext4_handle_dirty_super(handle, sb);
      }
      ext4_stop_journal_handle(handle);
    }
  }
  sb_end_intwrite(sb);
  return err;
}

int ext4_file_open(struct inode *inode, struct file *file) {
  struct super_block *sb = inode->i_sb;
  if (ext4_forced_shutdown(EXT4_SB(sb))) return -EIO;
  if (int err = sample_last_mounted(sb, file)) return err;
  if (EXT4_I(inode)->i_flags & (EXT4_ENCRYPT_FL | EXT4_VERITY_FL)) return -EOPNOTSUPP;
  if ((file->f_mode & FM_WRITE) && ext4_attach_journal_inode(inode)) return -ENOMEM;
  file->f_mode |= FM_NOWAIT | FM_BUF_RASYNC;
  return generic_file_open(inode, file);
}

ssize_t ext4_file_read_iter(struct kiocb *iocb, struct iov_iter *to) {
  struct file *file = iocb->ki_file;
  struct inode *inode = file_inode(file);
  if (ext4_forced_shutdown(EXT4_SB(inode->i_sb))) return -EIO;
  if (!iov_iter_count(to)) return 0;
  if (!(iocb->ki_flags & KI_DIRECT)) return generic_file_read_iter(iocb, to);
  if (iocb->ki_flags & KI_NOWAIT) {
    if (!inode_trylock_shared(inode)) return -EAGAIN;
  } else {
    inode_lock_shared(inode);
  }
  if (!dio_supported(inode)) {
    inode_unlock_shared(inode);
    iocb->ki_flags &= ~KI_DIRECT;
    return generic_file_read_iter(iocb, to);
  }
  ssize_t ret = iomap_dio_rw(iocb, to, &ext4_iomap_ops_alloc, nullptr, iocb->ki_complete == nullptr);
  inode_unlock_shared(inode);
  if (!no_atime_update(file)) touch_atime(&file->f_path);
  return ret;
}

// Immutable files refuse; indirect-mapped files stop at their size limit.
ssize_t ext4_write_checks(struct kiocb *iocb, struct iov_iter *from) {
  struct inode *inode = file_inode(iocb->ki_file);
  if ((inode->i_flags & IF_IMMUTABLE)) return -EPERM;
  ssize_t ret = generic_write_checks(iocb, from);
  if (ret <= 0) return ret;
  if (!(EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL)) {
    s64 limit = EXT4_SB(inode->i_sb)->s_block_mapped_max_bytes;
    if (iocb->ki_pos >= limit) return -EFBIG;
    if ((s64)iov_iter_count(from) > limit - iocb->ki_pos) iov_iter_truncate(from, (size_t)(limit - iocb->ki_pos));
  }
  return (ssize_t)iov_iter_count(from);
}

ssize_t ext4_buffered_write_iter(struct kiocb *iocb, struct iov_iter *from) {
  struct inode *inode = file_inode(iocb->ki_file);
  if (iocb->ki_flags & KI_NOWAIT) return -EOPNOTSUPP;
  // A fast commit never writes the inode halfway through a write.
  ext4_fc_begin_inode_update(inode);
  inode_lock(inode);
  ssize_t ret = ext4_write_checks(iocb, from);
  if (ret > 0) ret = file_modified(iocb->ki_file);
  if (ret >= 0) {
    // Reclaim may write back this device's pages for the writer.
    current_task->backing_dev = inode_to_bdi(inode);
    ret = generic_perform_write(iocb->ki_file, from, iocb->ki_pos);
    current_task->backing_dev = nullptr;
  }
  inode_unlock(inode);
  ext4_fc_end_inode_update(inode);
  if (ret > 0) {
    iocb->ki_pos += ret;
    if (iocb->ki_flags & KI_DSYNC) {
      int err = vfs_fsync_range(iocb->ki_file, iocb->ki_pos - ret, iocb->ki_pos - 1,
                                (iocb->ki_flags & KI_SYNC) ? 0 : 1);
      if (err) ret = err;
    }
  }
  return ret;
}

// The size after an extending direct write: raised to what was written, the
// inode off the orphan list, and blocks beyond a short write truncated.
ssize_t handle_inode_extension(struct inode *inode, loff_t pos, ssize_t written, size_t count) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  WARN_ON_ONCE(i_size_read(inode) < ei->i_disksize);
  handle_t *handle;
  if (pos + (loff_t)count <= ei->i_disksize) {
    // Write-back already pushed the size: only the orphan entry goes (from
    // the in-memory list alone when no handle can be started).
    if (!list_empty(&ei->i_orphan_link) && inode->i_nlink) {
      handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, 1, 2, 0, 0);
      if (IS_ERR(handle)) {
        ext4_orphan_del(nullptr, inode);
        return PTR_ERR(handle);
      }
      ext4_orphan_del(handle, inode);
      ext4_stop_journal_handle(handle);
    }
    return written;
  }
  if (written < 0) goto truncate;
  handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, 1, 2, 0, 0);
  if (IS_ERR(handle)) {
    written = PTR_ERR(handle);
    goto truncate;
  }
  if (pos + written > inode->i_size || pos + written > ei->i_disksize) {
    if (pos + written > inode->i_size) i_size_write(inode, pos + written);
    down_write(&ei->i_data_sem);
    if (pos + written > ei->i_disksize) ei->i_disksize = pos + written;
    up_write(&ei->i_data_sem);
    int err = ext4_journal_mark_inode_dirty(handle, inode, "ext4_handle_inode_extension", __LINE__);
    if (err) {
      written = err;
      ext4_stop_journal_handle(handle);
      goto truncate;
    }
  }
  {
    loff_t bs = inode->i_sb->s_blocksize;
    bool short_write = ((pos + written + bs - 1) & ~(bs - 1)) < ((pos + (loff_t)count + bs - 1) & ~(bs - 1));
    if (short_write && ext4_inode_can_truncate(inode)) {
      ext4_stop_journal_handle(handle);
      goto truncate;
    }
    if (inode->i_nlink) ext4_orphan_del(handle, inode);
    ext4_stop_journal_handle(handle);
    return written;
  }
truncate:
  ext4_truncate_failed_write(inode);
  if (inode->i_nlink) ext4_orphan_del(nullptr, inode);
  return written;
}

int ext4_dio_write_end_io(struct kiocb *iocb, ssize_t size, int error, unsigned int flags) {
  struct inode *inode = file_inode(iocb->ki_file);
  if (error) return error;
  if (size && (flags & IOMAP_DIO_UNWRITTEN)) {
    int err = ext4_convert_unwritten_extents(nullptr, inode, iocb->ki_pos, size);
    if (err) return err;
  }
  if (iocb->ki_pos + size > i_size_read(inode)) i_size_write(inode, iocb->ki_pos + size);
  return 0;
}

const struct iomap_dio_ops ext4_dio_write_ops = {.end_io = ext4_dio_write_end_io};

// Whether [pos, pos + len) lies inside the size on blocks all mapped and written.
bool dio_overwrite(struct inode *inode, loff_t pos, size_t len) {
  if (!len || pos + (loff_t)len > i_size_read(inode)) return false;
  unsigned int bits = inode->i_blkbits;
  struct ext4_map_request map = {};
  map.m_lblock = (u32)(pos >> bits);
  u32 blocks = (u32)(((pos + (loff_t)len - 1) >> bits) - (pos >> bits) + 1);
  map.m_len = blocks;
  int r = ext4_map_blocks(nullptr, inode, &map, 0);
  return r == (int)blocks && (map.m_flags & EXT4_MAP_MAPPED) && !(map.m_flags & EXT4_MAP_UNWRITTEN);
}

void dio_unlock(struct inode *inode, bool shared) {
  if (shared) inode_unlock_shared(inode);
  else inode_unlock(inode);
}

ssize_t ext4_dio_write_iter(struct kiocb *iocb, struct iov_iter *from) {
  struct file *file = iocb->ki_file;
  struct inode *inode = file_inode(file);
  unsigned int bmask = inode->i_sb->s_blocksize - 1;
  bool nowait = iocb->ki_flags & KI_NOWAIT;
  loff_t pos = iocb->ki_pos;
  size_t count = iov_iter_count(from);
  bool unaligned = (pos & bmask) || (iov_iter_alignment(from) & bmask);
  bool extend = false;
  // Overwrites inside the size run with the inode lock shared; unaligned and
  // extending writes hold it exclusively.
  bool shared = !unaligned && pos + (loff_t)count <= i_size_read(inode);
  if (nowait) {
    if (!(shared ? down_read_trylock(&inode->i_rwsem) : down_write_trylock(&inode->i_rwsem))) return -EAGAIN;
  } else if (shared) {
    inode_lock_shared(inode);
  } else {
    inode_lock(inode);
  }
  if (!dio_supported(inode)) {
    dio_unlock(inode, shared);
    iocb->ki_flags &= ~KI_DIRECT;
    return ext4_buffered_write_iter(iocb, from);
  }
  ssize_t ret;
  for (;;) {
    // The checks may move the position (appending) and cut the count: all that follows uses what they leave.
    ret = ext4_write_checks(iocb, from);
    if (ret <= 0) goto out;
    pos = iocb->ki_pos;
    count = iov_iter_count(from);
    unaligned = (pos & bmask) || (iov_iter_alignment(from) & bmask);
    extend = pos + (loff_t)count > i_size_read(inode) || pos + (loff_t)count > EXT4_I(inode)->i_disksize;
    if (!shared || ((inode->i_flags & IF_NOSEC) && !extend && !unaligned && dio_overwrite(inode, pos, count))) break;
    if (nowait) {
      ret = -EAGAIN;
      goto out;
    }
    inode_unlock_shared(inode);
    inode_lock(inode);
    shared = false;
  }
  ret = file_modified(file);
  if (ret) goto out;
  if ((iocb->ki_flags & KI_NOWAIT) && (unaligned || extend)) {
    ret = -EAGAIN;
    goto out;
  }
  // Data written around the page cache cannot live in the inode.
  EXT4_I(inode)->i_state_bits &= ~EXT4_STATE_MAY_INLINE_DATA;
  if (unaligned) inode_dio_wait(inode);
  if (extend) {
    handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, 1, 2, 0, 0);
    if (IS_ERR(handle)) {
      ret = PTR_ERR(handle);
      goto out;
    }
    ext4_fc_begin_inode_update(inode);
    ret = ext4_orphan_add(handle, inode);
    ext4_fc_end_inode_update(inode);
    int err = __ext4_journal_stop("ext4_dio_write_iter", __LINE__, handle);
    if (!ret) ret = err;
    if (ret) goto out;
  }
  ret = iomap_dio_rw(iocb, from, shared ? &ext4_iomap_ops_overwrite : &ext4_iomap_ops_alloc, &ext4_dio_write_ops,
                     iocb->ki_complete == nullptr || unaligned || extend);
  if (ret == -ENOTBLK) ret = 0;
  if (extend) ret = handle_inode_extension(inode, pos, ret, count);
out:
  dio_unlock(inode, shared);
  if (ret >= 0 && iov_iter_count(from)) {
    // What could not go directly (holes of indirect-mapped files) goes
    // through the page cache, then to disk, then out of the cache.
    loff_t offset = iocb->ki_pos;
    iocb->ki_flags &= ~KI_DIRECT;
    ssize_t buffered = ext4_buffered_write_iter(iocb, from);
    iocb->ki_flags |= KI_DIRECT;
    if (buffered < 0) return buffered;
    ret += buffered;
    // A write-back error stays recorded for fsync; the result is what was written.
    if (!filemap_write_and_wait_range(inode->i_mapping, offset, offset + buffered - 1))
      invalidate_mapping_pages(inode->i_mapping, (unsigned long)(offset >> PAGE_SHIFT),
                               (unsigned long)((offset + buffered - 1) >> PAGE_SHIFT));
  }
  return ret;
}

ssize_t ext4_file_write_iter(struct kiocb *iocb, struct iov_iter *from) {
  if (ext4_forced_shutdown(EXT4_SB(file_inode(iocb->ki_file)->i_sb))) return -EIO;
  if (iocb->ki_flags & KI_DIRECT) return ext4_dio_write_iter(iocb, from);
  return ext4_buffered_write_iter(iocb, from);
}

}  // namespace

loff_t ext4_llseek(struct file *file, loff_t offset, int whence) {
  struct inode *inode = file->f_mapping->host;
  loff_t maxbytes = (EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL) ? inode->i_sb->s_maxbytes
                                                               : EXT4_SB(inode->i_sb)->s_block_mapped_max_bytes;
  if (whence != SEEK_DATA && whence != SEEK_HOLE)
    return generic_file_llseek_size(file, offset, whence, maxbytes, i_size_read(inode));
  inode_lock_shared(inode);
  loff_t ret = whence == SEEK_HOLE ? iomap_seek_hole(inode, offset, &ext4_iomap_ops_report)
                                   : iomap_seek_data(inode, offset, &ext4_iomap_ops_report);
  inode_unlock_shared(inode);
  if (ret < 0) return ret;
  return vfs_setpos(file, ret, maxbytes);
}

namespace {

unsigned int ext4_filemap_fault(struct fault_desc *desc) {
  struct inode *inode = file_inode(desc->area->file);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  down_read(&ei->i_mmap_sem);
  unsigned int ret = filemap_fault(desc);
  up_read(&ei->i_mmap_sem);
  return ret;
}

// Fully journalled data: the page's buffers are prepared and logged in a
// handle; the page is returned locked.  0 or an error.
int journalled_page_mkwrite(struct inode *inode, struct page *page, int *retries) {
  struct address_space *mapping = inode->i_mapping;
  int err;
  for (;;) {
    handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, 2, ext4_page_write_credits(inode), 0, 0);
    if (IS_ERR(handle)) return -EIO;
    lock_page(page);
    loff_t size = i_size_read(inode);
    if (page->mapping != mapping || (loff_t)page->index << PAGE_SHIFT >= size) {
      unlock_page(page);
      __ext4_journal_stop("ext4_page_mkwrite", __LINE__, handle);
      return -EFAULT;
    }
    unsigned int len = page->index == (unsigned long)(size >> PAGE_SHIFT) ? (unsigned int)(size & (PAGE_SIZE - 1))
                                                                         : (unsigned int)PAGE_SIZE;
    err = __block_write_begin(page, 0, len, ext4_getblock_cb);
    if (!err) {
      struct buffer_head *head = page_buffers(page), *bh = head;
      unsigned int start = 0;
      int lerr = 0;
      do {
        if (start < len) {
          lerr = ext4_journal_access_fn(handle, bh);
          if (!lerr) lerr = ext4_write_end_fn(handle, inode, bh);
          if (lerr) break;
        }
        start += bh->b_size;
        bh = bh->b_page_next;
      } while (bh != head);
      if (!lerr && EXT4_I(inode)->jinode)
        lerr = jbd2_journal_inode_ranged_write(handle, EXT4_I(inode)->jinode, (loff_t)page->index << PAGE_SHIFT,
                                               len);
      if (lerr) {
        // A page that cannot be logged is a bus error, whatever the cause.
        unlock_page(page);
        __ext4_journal_stop("ext4_page_mkwrite", __LINE__, handle);
        return -EIO;
      }
      EXT4_I(inode)->i_state_bits |= EXT4_STATE_JDATA_PENDING;
    } else {
      unlock_page(page);
    }
    // The page is locked on success: a failing stop must not turn that into an error.
    __ext4_journal_stop("ext4_page_mkwrite", __LINE__, handle);
    if (err == -ENOSPC && ext4_alloc_retry_allowed(inode->i_sb, retries)) continue;
    if (err) return err == -ENOSPC || err == -ENOMEM || err == -EFAULT || err == -EAGAIN ? err : -EIO;
    wait_for_stable_page(page);
    return 0;
  }
}

// A page of a shared mapping whose blocks are all mapped already: 1 with the
// page locked and stable; 0 (unlocked) when some block still needs mapping;
// -EFAULT when the page left the mapping or lies beyond the size.
int mapped_page_ready(struct inode *inode, struct page *page) {
  lock_page(page);
  loff_t size = i_size_read(inode);
  if (page->mapping != inode->i_mapping || (loff_t)page->index << PAGE_SHIFT >= size) {
    unlock_page(page);
    return -EFAULT;
  }
  unsigned int len = page->index == (unsigned long)(size >> PAGE_SHIFT) ? (unsigned int)(size & (PAGE_SIZE - 1))
                                                                       : (unsigned int)PAGE_SIZE;
  if (page_has_buffers(page)) {
    struct buffer_head *head = page_buffers(page), *bh = head;
    unsigned int start = 0;
    bool mapped = true;
    do {
      if (start < len && !buffer_mapped(bh)) mapped = false;
      start += bh->b_size;
      bh = bh->b_page_next;
    } while (bh != head);
    if (mapped) {
      wait_for_stable_page(page);
      return 1;
    }
  }
  unlock_page(page);
  return 0;
}

unsigned int ext4_page_mkwrite(struct fault_desc *desc) {
  struct vm_area_struct *area = desc->area;
  struct inode *inode = file_inode(area->file);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if ((inode->i_flags & IF_IMMUTABLE)) return VM_FAULT_BUS_ERROR;
  sb_start_pagefault(inode->i_sb);
  file_update_time(area->file);
  down_read(&ei->i_mmap_sem);
  // A file written through a mapping needs its data in a block.
  int err = ext4_has_inline_data(inode) ? ext4_convert_inline_data(inode) : 0;
  int retries = 0;
  get_block_fn getter = ext4_writes_to_unwritten(inode) ? ext4_getblock_unwritten_cb : ext4_getblock_cb;
  if (err) {
    // the conversion's error is the fault's
  } else if (test_opt(inode->i_sb, EXT4_MOUNT_DELALLOC) && !ext4_inode_journals_data(inode) &&
      !ext4_delalloc_should_stop(inode->i_sb)) {
    do {
      err = block_page_mkwrite(area, desc, ext4_da_prepare_block);
    } while (err == -ENOSPC && ext4_alloc_retry_allowed(inode->i_sb, &retries));
  } else if (!ext4_inode_journals_data(inode)) {
    err = mapped_page_ready(inode, desc->page);
    if (err == 1) {
      err = 0;  // every block is mapped: the page goes back locked, without a transaction
    } else if (!err) {
      do {
        handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, 2, ext4_page_write_credits(inode), 0, 0);
        if (IS_ERR(handle)) {
          err = -EIO;
          break;
        }
        err = block_page_mkwrite(area, desc, getter);
        __ext4_journal_stop("ext4_page_mkwrite", __LINE__, handle);
      } while (err == -ENOSPC && ext4_alloc_retry_allowed(inode->i_sb, &retries));
    }
  } else {
    err = journalled_page_mkwrite(inode, desc->page, &retries);
  }
  unsigned int ret;
  if (err == 0) ret = VM_FAULT_PAGE_LOCKED;
  else if (err == -EFAULT || err == -EAGAIN) ret = VM_FAULT_ENTRY_SET;
  else if (err == -ENOMEM) ret = VM_FAULT_OOM;
  else ret = VM_FAULT_BUS_ERROR;
  up_read(&ei->i_mmap_sem);
  sb_end_pagefault(inode->i_sb);
  return ret;
}

const struct vm_operations_struct ext4_file_vm_ops = [] {
  struct vm_operations_struct ops = {};
  ops.fault = ext4_filemap_fault;
  ops.map_pages = filemap_map_pages;
  ops.page_mkwrite = ext4_page_mkwrite;
  return ops;
}();

int ext4_file_mmap(struct file *file, struct vm_area_struct *area) {
  struct inode *inode = file->f_mapping->host;
  if (ext4_forced_shutdown(EXT4_SB(inode->i_sb))) return -EIO;
  if (area->flags & VM_SYNC) return -EOPNOTSUPP;
  if (!no_atime_update(file)) touch_atime(&file->f_path);
  area->ops = &ext4_file_vm_ops;
  return 0;
}

// A file truncated to 0 gets its delayed blocks allocated at close; the last
// writer's close drops the inode's block preallocations.
int ext4_release_file(struct inode *inode, struct file *file) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (ei->i_state_bits & EXT4_STATE_DA_ALLOC_CLOSE) {
    ext4_flush_delalloc_pages(inode);
    ei->i_state_bits &= ~EXT4_STATE_DA_ALLOC_CLOSE;
  }
  if ((file->f_mode & FM_WRITE) && atomic_read(&inode->i_writecount) == 1 && !ei->i_reserved_data_blocks) {
    down_write(&ei->i_data_sem);
    ext4_discard_preallocations(inode, 0);
    up_write(&ei->i_data_sem);
  }
  return 0;
}

}  // namespace

int ext4_swap_activate(void *swap_area, struct file *file, unsigned long *span) {
  u64 pages = 0;
  int ret = iomap_swapfile_activate((struct swap_info *)swap_area, file, &pages, &ext4_iomap_ops_report);
  *span = (unsigned long)pages;
  return ret;
}


namespace {

// Without a journal a new name reaches the disk only with its directory:
// from the file up, while an inode was just linked, the directory holding
// it is written (its blocks, then its record).
int sync_new_entry_parents(struct dentry *dentry) {
  struct dentry *d = dget(dentry);
  int ret = 0;
  while (d && d_inode(d) && (EXT4_I(d_inode(d))->i_state_bits & EXT4_STATE_NEW_ENTRY)) {
    EXT4_I(d_inode(d))->i_state_bits &= ~EXT4_STATE_NEW_ENTRY;
    struct dentry *parent = dget_parent(d);
    dput(d);
    d = parent;
    if (!d || !d_inode(d)) break;
    ret = sync_mapping_buffers(d_inode(d)->i_mapping);
    if (!ret) ret = sync_inode_metadata(d_inode(d), 1);
    if (ret) break;
  }
  dput(d);
  return ret;
}

}  // namespace

int ext4_sync_file(struct file *file, loff_t start, loff_t end, int datasync) {
  struct inode *inode = file->f_mapping->host;
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (ext4_forced_shutdown(sbi)) return -EIO;
  // A caller inside a handle would wait for a commit that waits for its handle.
  if (WARN_ON_ONCE(current_task->journal_info)) return -EIO;
  int ret = 0;
  bool needs_barrier = false;
  journal_t *journal = sbi->s_journal;
  if (sb_rdonly(sb)) {
    if (sbi->s_mount_flags & EXT4_MF_FS_ABORTED) ret = -EROFS;
  } else {
    ret = file_write_and_wait_range(file, start, end);
    if (!ret && !journal) {
      // Without a journal: the metadata buffers the file dirtied, then its inode record.
      ret = sync_mapping_buffers(inode->i_mapping);
      if (!ret && (inode->i_state & (datasync ? ISTATE_DIRTY_DATASYNC : (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC))))
        ret = sync_inode_metadata(inode, 1);
      if (!ret) {
        struct ext4_inode_loc loc;
        ret = __ext4_get_inode_loc_noinmem(inode, &loc);
        if (!ret) {
          if (buffer_dirty(loc.bh)) ret = sync_dirty_buffer(loc.bh);
          brelse(loc.bh);
        }
      }
      if (!ret) ret = sync_new_entry_parents(file->f_path.dentry);
      if (test_opt(sb, EXT4_MOUNT_BARRIER)) needs_barrier = true;
    } else if (!ret && journal) {
      if (ext4_inode_journals_data(inode)) {
        // Journalled data need not leave the inode dirty: only a full commit covers it.
        ret = ext4_force_commit(sb);
      } else {
        // A fast commit of the inode's changes, which falls back to a full commit.
        tid_t tid = datasync ? EXT4_I(inode)->i_fdatasync_tid : EXT4_I(inode)->i_fsync_tid;
        if ((journal->j_state_flags & JF_BARRIER) && !jbd2_trans_will_send_data_barrier(journal, tid))
          needs_barrier = true;
        ret = ext4_fc_commit_inode_changes(journal, tid);
      }
    }
  }
  if (needs_barrier) {
    int err = blkdev_issue_flush(sb->s_bdev, GFP_KERNEL);
    if (!ret) ret = err;
  }
  int err = file_check_and_advance_wb_err(file);
  return ret ? ret : err;
}

const struct file_ops ext4_regular_file_ops = [] {
  struct file_ops ops = {};
  ops.llseek = ext4_llseek;
  ops.read_iter = ext4_file_read_iter;
  ops.write_iter = ext4_file_write_iter;
  ops.poll_completions = iomap_dio_iopoll;
  ops.ioctl = ext4_ioctl;
  ops.mmap = ext4_file_mmap;
  ops.mmap_flags = 0x80000;  // the synchronous-mapping flag is seen, then refused
  ops.open = ext4_file_open;
  ops.release = ext4_release_file;
  ops.fsync = ext4_sync_file;
  ops.splice_write = iter_file_splice_write;
  ops.splice_read = generic_file_splice_read;
  ops.fallocate = ext4_fallocate;
  return ops;
}();

const struct aops *ext4_pick_address_space_ops(struct inode *inode) {
  u32 mode = EXT4_SB(inode->i_sb)->s_mount_opt & EXT4_MOUNT_DATA_FLAGS;
  // By the inode's data mode: a regular file's own journal-data flag counts
  // (chattr +j on a "nodelalloc" mount), and a symlink kept in a block has
  // its text journalled whenever there is a journal.
  if (mode == EXT4_MOUNT_JOURNAL_DATA || ext4_inode_journals_data(inode)) return &ext4_journalled_data_aops;
  return test_opt(inode->i_sb, EXT4_MOUNT_DELALLOC) ? &ext4_delalloc_aops : &ext4_plain_aops;
}

const struct inode_ops ext4_regular_inode_ops = {.setattr = ext4_setattr,
                                                 .getattr = ext4_regular_getattr,
                                                 .listxattr = ext4_xattr_list_names,
                                                 .fiemap = ext4_fiemap};
const struct inode_ops ext4_symlink_inode_ops = {.get_link = page_get_link,
                                                 .setattr = ext4_setattr,
                                                 .getattr = ext4_getattr_common,
                                                 .listxattr = ext4_xattr_list_names};

void ext4_set_file_operations(struct inode *inode) {
  inode->i_op = &ext4_regular_inode_ops;
  inode->i_fop = &ext4_regular_file_ops;
  inode->i_mapping->aops = ext4_pick_address_space_ops(inode);
}

void ext4_set_block_symlink_operations(struct inode *inode) {
  inode->i_op = &ext4_symlink_inode_ops;
  inode_nohighmem(inode);
  inode->i_mapping->aops = ext4_pick_address_space_ops(inode);
}
