// f2fs direct I/O: the decision whether a request may bypass the page cache (otherwise the caller does
// it buffered), the block-mapping callbacks of the generic direct-I/O engine, and a submit hook that
// counts the direct bios in flight.
#include "dir.h"
#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/direct_io.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/slab.h"
#include "nolvo/uio.h"

struct f2fs_dio_context {
  struct inode *inode;
  void *owner_data;
  bio_end_fn on_complete;
  bool write;
};

void f2fs_dio_bio_end(struct bio *bio) {
  f2fs_dio_context *c = (f2fs_dio_context *)bio->owner_data;
  f2fs_dec_page_count(F2FS_SB(c->inode->i_sb), c->write ? F2FS_DIO_WRITE : F2FS_DIO_READ);
  bio->owner_data = c->owner_data;
  bio->on_complete = c->on_complete;
  kfree(c);
  bio_endio(bio);
}

void f2fs_dio_submit_hook(struct bio *bio, struct inode *inode, loff_t file_offset) {
  (void)file_offset;
  auto *c = (f2fs_dio_context *)kzalloc(sizeof(f2fs_dio_context), GFP_NOFS);
  if (!c) {
    bio_io_error(bio);
    return;
  }
  c->inode = inode;
  c->owner_data = bio->owner_data;
  c->on_complete = bio->on_complete;
  c->write = op_is_write(bio_op(bio));
  bio->owner_data = c;
  bio->on_complete = f2fs_dio_bio_end;
  f2fs_inc_page_count(F2FS_SB(inode->i_sb), c->write ? F2FS_DIO_WRITE : F2FS_DIO_READ);
  submit_bio(bio);
}

// The engine's callbacks. A write maps with creation allowed (a swap file's blocks stay where they
// are): in LFS mode every block it covers is reallocated before the data goes to it, and blocks past the
// end are allocated; inside the file size the engine asks for no allocation, so a hole stops the direct
// part and the caller writes the rest through the page cache.
int f2fs_dio_get_block_read(struct inode *inode, u64 iblock, struct buffer_head *bh, int create) {
  return f2fs_map_to_buffer(inode, (u32)iblock, bh, create != 0, MAP_MODE_DIO, nullptr,
                            f2fs_hint_to_log(inode->i_write_hint), false);
}

int f2fs_dio_get_block_write(struct inode *inode, u64 iblock, struct buffer_head *bh, int create) {
  return f2fs_map_to_buffer(inode, (u32)iblock, bh, create != 0, MAP_MODE_DIO, nullptr,
                            f2fs_hint_to_log(inode->i_write_hint), !(inode->i_flags & IF_SWAPFILE));
}

namespace {

bool block_aligned(struct kiocb *iocb, struct iov_iter *iter) {
  return !(((unsigned long)iocb->ki_pos | iov_iter_alignment(iter)) & (BLKSIZE - 1));
}

}  // namespace

bool f2fs_dio_falls_back(struct inode *inode, struct kiocb *iocb, struct iov_iter *iter) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  const bool write = iov_iter_rw(iter) == WRITE;
  if (S_ISREG(inode->i_mode) && (f2fs_inode_encrypted(inode) || f2fs_inode_has_state(inode, FI_COMPRESSED_FILE)))
    return true;
  if (fs->device_count > 1) return true;
  if (f2fs_has_feature(fs, FEAT_BLKZONED)) return true;
  if (fs->opts.mode == FS_MODE_LFS && write && (!block_aligned(iocb, iter) || fs->opts.io_bits)) return true;
  if (f2fs_is_state(fs, SBI_CP_DISABLED) && !(inode->i_flags & IF_SWAPFILE)) return true;
  return false;
}

ssize_t f2fs_data_direct_io(struct kiocb *iocb, struct iov_iter *iter) {
  struct inode *inode = iocb->ki_file->f_mapping->host;
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  const bool write = iov_iter_rw(iter) == WRITE;
  const loff_t pos = iocb->ki_pos;
  const size_t count = iov_iter_count(iter);
  if (!write && pos >= i_size_read(inode)) return 0;
  const unsigned long align = (unsigned long)pos | iov_iter_alignment(iter);
  if (align & (BLKSIZE - 1)) {
    if (!fs->bdev) return -EINVAL;
    unsigned int lbs = bdev_logical_block_size(fs->bdev);
    if (!lbs) lbs = 512;
    return (align & (lbs - 1)) ? -EINVAL : 0;
  }
  if (f2fs_dio_falls_back(inode, iocb, iter)) return 0;
  // Out of place: every block of the write is reallocated, so the cleaner must not move them meanwhile.
  const bool opu = write && fs->opts.mode == FS_MODE_LFS;
  const u16 hint = iocb->ki_hint;
  if (write && fs->opts.whint_mode == 0) iocb->ki_hint = 0;
  struct rwsem *lock = &fi->i_gc_rwsem[write ? 1 : 0];
  struct rwsem *opu_lock = opu ? &fi->i_gc_rwsem[0] : nullptr;
  if (iocb->ki_flags & KI_NOWAIT) {
    bool got = down_read_trylock(lock);
    if (got && opu_lock && !down_read_trylock(opu_lock)) {
      up_read(lock);
      got = false;
    }
    if (!got) {
      iocb->ki_hint = hint;
      return -EAGAIN;
    }
  } else {
    down_read(lock);
    if (opu_lock) down_read(opu_lock);
  }
  ssize_t ret = __blockdev_direct_IO(iocb, inode, fs->bdev, iter,
                                     write ? f2fs_dio_get_block_write : f2fs_dio_get_block_read, nullptr,
                                     f2fs_dio_submit_hook, write ? DIO_LOCK_READS | DIO_NO_HOLE_FILL : DIO_NO_HOLE_FILL);
  if (opu_lock) up_read(opu_lock);
  up_read(lock);
  // A queued request counts what it has taken so far.
  const u64 moved = ret > 0 ? (u64)ret : ret == -EIOCBQUEUED ? (u64)(count - iov_iter_count(iter)) : 0;
  if (moved) f2fs_iostat_account(fs, write ? APP_DIRECT_IO : APP_DIRECT_READ_IO, moved);
  if (write) {
    if (fs->opts.whint_mode == 0) iocb->ki_hint = hint;
    if (ret > 0 && !opu) fi->state_bits |= 1ul << FI_UPDATE_WRITE;
    else if (ret < 0 && ret != -EIOCBQUEUED) f2fs_undo_failed_write(inode, pos + (loff_t)count);
  }
  return ret;
}
