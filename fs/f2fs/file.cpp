// f2fs file operations of regular files: open, flush and release, reads through the page cache,
// buffered writes, seeks to data and holes through the node tree, and the
// attributes stat reports.
#include "dir.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/namei.h"
#include "nolvo/pagemap.h"
#include "nolvo/read_write.h"
#include "nolvo/stat.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"

namespace {

constexpr u32 IMMUTABLE_FL = 0x10, APPEND_FL = 0x20, NODUMP_FL = 0x40;
constexpr u8 FADVISE_VERITY_BIT = 0x40;
constexpr u64 STATX_ATTR_COMPRESSED = 0x4, STATX_ATTR_IMMUTABLE = 0x10, STATX_ATTR_APPEND = 0x20,
              STATX_ATTR_NODUMP = 0x40, STATX_ATTR_ENCRYPTED = 0x800, STATX_ATTR_VERITY = 0x100000;
constexpr u32 CRTIME_END = __builtin_offsetof(f2fs_disk_inode, extra.crtime) + 8;

bool compressed_file(struct inode *inode) {
  return S_ISREG(inode->i_mode) && f2fs_inode_has_state(inode, FI_COMPRESSED_FILE);
}

bool verity_file(struct inode *inode) { return F2FS_I(inode)->advise & FADVISE_VERITY_BIT; }

bool valid_data_address(u32 blkaddr) { return blkaddr != NULL_ADDR && blkaddr != NEW_ADDR && blkaddr != COMPRESS_ADDR; }

// Whether slot address `blkaddr` of file block `index` ends the search for data or a hole.
bool seek_stops_at(struct inode *inode, u32 blkaddr, u64 index, int whence) {
  if (whence == SEEK_HOLE) return blkaddr == NULL_ADDR;
  if (valid_data_address(blkaddr)) return true;
  // A reserved block not written yet holds data when its page is dirty.
  return blkaddr == NEW_ADDR && xa_get_mark(&inode->i_mapping->pages, (u32)index, PAGECACHE_TAG_DIRTY);
}

loff_t seek_data_or_hole(struct file *file, loff_t offset, int whence) {
  struct inode *inode = file_inode(file);
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  const loff_t maxbytes = inode->i_sb->s_maxbytes;
  if (offset < 0) return -ENXIO;
  inode_lock(inode);
  const loff_t isize = i_size_read(inode);
  loff_t pos = offset;
  if (offset >= isize) goto fail;
  if (f2fs_inode_has_state(inode, FI_INLINE_DATA)) {
    if (whence == SEEK_HOLE) pos = isize;
    goto found;
  }
  for (u64 index = (u64)offset / BLKSIZE; pos < isize; pos = (loff_t)(index * BLKSIZE)) {
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
    dn.inode = inode;
    int err = f2fs_find_dnode_for_index(&dn, index, DNODE_LOOKUP);
    if (err == -ENOENT) {
      if (whence == SEEK_HOLE) goto found;
      const u64 next = f2fs_next_dnode_page_offset(dn.geometry, index, dn.max_level, dn.cur_level);
      if (next <= index) goto fail;
      index = next;
      continue;
    }
    if (err) goto fail;
    const bool in_inode = dn.node_page == dn.inode_page;
    const u32 end = in_inode ? dn.geometry.addrs_per_inode : dn.geometry.addrs_per_block;
    const f2fs_disk_node_block *node = f2fs_node_of(dn.node_page);
    for (; dn.ofs_in_node < end && pos < isize; dn.ofs_in_node++, index++, pos = (loff_t)(index * BLKSIZE)) {
      const u32 blkaddr = f2fs_node_slot_address(node, in_inode, dn.geometry, dn.ofs_in_node);
      if (valid_data_address(blkaddr) && !f2fs_check_block_address(fs, blkaddr, DATA_GENERIC_ENHANCE)) {
        f2fs_dnode_handle_release(&dn);
        goto fail;
      }
      if (seek_stops_at(inode, blkaddr, index, whence)) {
        f2fs_dnode_handle_release(&dn);
        goto found;
      }
    }
    f2fs_dnode_handle_release(&dn);
  }
  if (whence == SEEK_DATA) goto fail;
found:
  if (whence == SEEK_HOLE && pos > isize) pos = isize;
  inode_unlock(inode);
  return vfs_setpos(file, pos, maxbytes);
fail:
  inode_unlock(inode);
  return -ENXIO;
}

}  // namespace

int f2fs_file_open(struct inode *inode, struct file *file) {
  // No decryption, decompression or verity engine here.
  if (f2fs_inode_encrypted(inode) || compressed_file(inode) || verity_file(inode)) return -EOPNOTSUPP;
  file->f_mode |= FM_NOWAIT;
  return generic_file_open(inode, file);
}

int f2fs_file_flush(struct file *file, void *owner) {
  (void)owner;
  return f2fs_atomic_on_flush(file);
}

int f2fs_file_release(struct inode *inode, struct file *file) { return f2fs_atomic_on_release(inode, file); }

ssize_t f2fs_file_read_iter(struct kiocb *iocb, struct iov_iter *to) {
  struct inode *inode = file_inode(iocb->ki_file);
  if (compressed_file(inode)) return -EOPNOTSUPP;
  const ssize_t ret = generic_file_read_iter(iocb, to);
  if (ret > 0) f2fs_iostat_account(F2FS_SB(inode->i_sb), APP_READ_IO, (u64)ret);
  return ret;
}

ssize_t f2fs_file_write_iter(struct kiocb *iocb, struct iov_iter *from) {
  struct file *file = iocb->ki_file;
  struct inode *inode = file_inode(file);
  if (f2fs_checkpoint_error(F2FS_SB(inode->i_sb))) return -EIO;
  if (compressed_file(inode)) return -EOPNOTSUPP;
  if (iocb->ki_flags & KI_NOWAIT) {
    if (!down_write_trylock(&inode->i_rwsem)) return -EAGAIN;
  } else {
    inode_lock(inode);
  }
  if (inode->i_flags & IF_IMMUTABLE) {
    inode_unlock(inode);
    return -EPERM;
  }
  ssize_t ret = generic_write_checks(iocb, from);
  if (ret > 0) {
    f2fs_mem_inode *fi = F2FS_I(inode);
    const size_t count = iov_iter_count(from);
    // A buffer that cannot be faulted in now is copied without reservations.
    if (iov_iter_fault_in_readable(from, count)) fi->state_bits |= 1ul << FI_NO_PREALLOC;
    const bool forced = f2fs_dio_falls_back(inode, iocb, from);
    if (iocb->ki_flags & KI_NOWAIT) {
      // A write that may not block only overwrites blocks it already has, through the path asked for.
      if (!f2fs_range_fully_mapped(inode, iocb->ki_pos, count) || f2fs_inode_has_state(inode, FI_INLINE_DATA) ||
          forced) {
        fi->state_bits &= ~(1ul << FI_NO_PREALLOC);
        inode_unlock(inode);
        return -EAGAIN;
      }
      fi->state_bits |= 1ul << FI_NO_PREALLOC;
    }
    if ((iocb->ki_flags & KI_DIRECT) && forced) iocb->ki_flags &= ~KI_DIRECT;
    // Buffered writes reserve their whole blocks up front, one direct node at a time; direct writes
    // allocate them. Whatever part of a direct write the page cache takes reserves page by page.
    const bool direct = iocb->ki_flags & KI_DIRECT;
    bool prealloc = !(fi->state_bits & (1ul << FI_NO_PREALLOC));
    const loff_t target = iocb->ki_pos + (loff_t)count;
    int err = direct && prealloc ? f2fs_convert_inline_to_blocks(inode) : 0;
    // Under mode=lfs a direct write that stayed direct (so block-aligned) takes new blocks as it
    // writes: nothing is reserved for it.
    if (direct && F2FS_SB(inode->i_sb)->opts.mode == FS_MODE_LFS) prealloc = false;
    if (!err && prealloc)
      err = f2fs_preallocate_for_write(inode, iocb->ki_pos, count, direct, f2fs_hint_to_log(iocb->ki_hint));
    if (direct) fi->state_bits |= 1ul << FI_NO_PREALLOC;
    ret = err ? err : __generic_file_write_iter(iocb, from);
    fi->state_bits &= ~(1ul << FI_NO_PREALLOC);
    // Blocks reserved beyond what the write reached are given back.
    if (prealloc && !err && i_size_read(inode) < target) f2fs_truncate_to_size(inode);
  }
  inode_unlock(inode);
  if (ret > 0) f2fs_iostat_account(F2FS_SB(inode->i_sb), APP_WRITE_IO, (u64)ret);
  if (ret > 0 && (iocb->ki_flags & KI_DSYNC)) {
    int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1, (iocb->ki_flags & KI_SYNC) ? 0 : 1);
    if (err < 0) ret = err;
  }
  return ret;
}

loff_t f2fs_file_llseek(struct file *file, loff_t offset, int whence) {
  struct inode *inode = file_inode(file);
  switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
    case SEEK_END:
      return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
    case SEEK_DATA:
    case SEEK_HOLE:
      return seek_data_or_hole(file, offset, whence);
    default:
      return -EINVAL;
  }
}

int f2fs_file_getattr(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int flags) {
  (void)request_mask;
  (void)flags;
  struct inode *inode = d_inode(path->dentry);
  f2fs_mem_inode *fi = F2FS_I(inode);
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  if (f2fs_inode_has_state(inode, FI_EXTRA_ATTR) && f2fs_has_feature(fs, FEAT_INODE_CRTIME) &&
      fi->i_extra_isize + __builtin_offsetof(f2fs_disk_inode, addr) >= CRTIME_END) {
    stat->result_mask |= STATX_BTIME;
    stat->btime = fi->crtime;
  }
  if (fi->file_flags & FILE_COMPRESSED_FL) stat->attributes |= STATX_ATTR_COMPRESSED;
  if (fi->file_flags & APPEND_FL) stat->attributes |= STATX_ATTR_APPEND;
  if (f2fs_inode_encrypted(inode)) stat->attributes |= STATX_ATTR_ENCRYPTED;
  if (fi->file_flags & IMMUTABLE_FL) stat->attributes |= STATX_ATTR_IMMUTABLE;
  if (fi->file_flags & NODUMP_FL) stat->attributes |= STATX_ATTR_NODUMP;
  if (verity_file(inode)) stat->attributes |= STATX_ATTR_VERITY;
  stat->attributes_mask |= STATX_ATTR_COMPRESSED | STATX_ATTR_APPEND | STATX_ATTR_ENCRYPTED | STATX_ATTR_IMMUTABLE |
                           STATX_ATTR_NODUMP | STATX_ATTR_VERITY;
  generic_fillattr(inode, stat);
  // Inline content takes no data block, but counts as if it did.
  if ((S_ISREG(inode->i_mode) && f2fs_inode_has_state(inode, FI_INLINE_DATA)) ||
      f2fs_inode_has_state(inode, FI_INLINE_DENTRY))
    stat->blocks += ((u64)i_size_read(inode) + 511) >> 9;
  return 0;
}

const char *f2fs_follow_link(struct dentry *dentry, struct inode *inode, struct link_done *done) {
  const char *link = page_get_link(dentry, inode, done);
  if (!IS_ERR(link) && !*link) {
    // An empty target: a broken link.
    link_done_run(done);
    return (const char *)ERR_PTR(-ENOENT);
  }
  return link;
}

// An encrypted link's target is ciphertext, which this kernel cannot decrypt: its page is read (a read
// error is the answer), then the link is refused. A lockless walk leaves it to the walk that may sleep.
const char *f2fs_follow_encrypted_link(struct dentry *dentry, struct inode *inode, struct link_done *done) {
  (void)done;
  if (!dentry) return (const char *)ERR_PTR(-ECHILD);
  struct page *page = read_cache_page(inode->i_mapping, 0, nullptr, nullptr);
  if (IS_ERR(page)) return (const char *)page;
  put_page(page);
  return (const char *)ERR_PTR(-EOPNOTSUPP);
}

int f2fs_encrypted_link_getattr(const struct path *path, struct stat_record *stat, u32 request_mask,
                                unsigned int flags) {
  f2fs_file_getattr(path, stat, request_mask, flags);
  return -EOPNOTSUPP;
}
