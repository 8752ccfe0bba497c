// Sharing ranges between files: cloning (the out range comes to share the
// in range's extents) and deduplication (ranges share extents only where
// their contents are equal).  The filesystems' remap_range slots do the
// sharing; the checks every one of them runs first are here.
#include "nolvo/remap_range.h"

#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/fiemap.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_perm.h"
#include "nolvo/fsnotify.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/mount.h"
#include "nolvo/pagemap.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "file_neighbours.h"

namespace {

// Callers run this before using pos + len as an end, so their later comparisons work on
// non-negative values. A length of 0 passes.
bool range_wraps(loff_t pos, loff_t len) { return pos < 0 || len < 0 || pos + len < pos; }

// A page of the file's cache, read if needed; an error pointer when it cannot be had up to date.
struct page *read_page(struct inode *inode, loff_t pos) {
  // On success the caller holds a reference and must drop it with put_page; with an error pointer
  // it holds none.
  struct address_space *mapping = inode->i_mapping;
  struct page *page = read_cache_page_gfp(mapping, (unsigned long)(pos >> PAGE_SHIFT), mapping_gfp_mask(mapping));
  if (IS_ERR(page)) return page;
  if (!PageUptodate(page)) {
    put_page(page);
    return (struct page *)ERR_PTR(-EIO);
  }
  return page;
}

// Whether the two ranges hold the same bytes: 1 same, 0 different, or an error.
int ranges_equal(struct inode *src, loff_t srcoff, struct inode *dst, loff_t dstoff, loff_t len) {
  while (len) {
    loff_t src_left = PAGE_SIZE - (srcoff & (PAGE_SIZE - 1));
    loff_t dst_left = PAGE_SIZE - (dstoff & (PAGE_SIZE - 1));
    // Each step stays within one page on both sides. With 4096-byte pages, srcoff 1024 and dstoff
    // 3072 leave 3072 and 1024 bytes, so 1024 are compared; the next step, at 2048 and 4096,
    // compares up to 2048.
    loff_t cmp = min(len, min(src_left, dst_left));
    struct page *sp = read_page(src, srcoff);
    if (IS_ERR(sp)) return (int)PTR_ERR(sp);
    struct page *dp = read_page(dst, dstoff);
    if (IS_ERR(dp)) {
      put_page(sp);
      return (int)PTR_ERR(dp);
    }
    // Both pages locked, the one of the lower index first.
    bool same_page = sp == dp;
    struct page *first = (sp->index <= dp->index) ? sp : dp, *second = first == sp ? dp : sp;
    lock_page(first);
    // Both offsets can fall in one page of the same file, and locking it twice would make the task
    // wait for itself.
    if (!same_page) lock_page(second);
    bool equal = false;
    // Between the read and the lock a page can be truncated or dropped from its file. Such a page
    // is not compared, and the ranges count as different.
    if (PageUptodate(sp) && PageUptodate(dp) && sp->mapping == src->i_mapping && dp->mapping == dst->i_mapping) {
      char *s = (char *)kmap_atomic(sp);
      char *d = same_page ? s : (char *)kmap_atomic(dp);
      equal = !memcmp(s + (srcoff & (PAGE_SIZE - 1)), d + (dstoff & (PAGE_SIZE - 1)), (size_t)cmp);
      // Atomic mappings nest, so they are undone in reverse order.
      if (!same_page) kunmap_atomic(d);
      kunmap_atomic(s);
    }
    if (!same_page) unlock_page(second);
    unlock_page(first);
    put_page(dp);
    put_page(sp);
    if (!equal) return 0;
    srcoff += cmp;
    dstoff += cmp;
    len -= cmp;
  }
  return 1;
}

// Whether the caller may deduplicate into this file.
bool may_dedupe_into(struct file *file) {
  // One of four grounds is enough: the capability, a file open for writing, ownership, or write
  // permission on the inode. The last two admit a file opened only for reading.
  struct inode *inode = file_inode(file);
  if (capable(CAP_SYS_ADMIN)) return true;
  if (file->f_mode & FM_WRITE) return true;
  if (current_cred()->fsuid == inode->i_uid) return true;
  return inode_permission(inode, AM_WRITE) == 0;
}

}  // namespace

// Leaves the length to share in *len and returns 0, or returns an error. The sizes are read once
// and used to the end, so the caller must keep both files from being resized meanwhile.
int generic_remap_file_range_prep(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, loff_t *len,
                                  unsigned int flags) {
  struct inode *inode_in = file_inode(in), *inode_out = file_inode(out);
  bool same_inode = inode_in == inode_out;
  if (inode_out->i_flags & IF_IMMUTABLE) return -EPERM;
  if ((inode_in->i_flags & IF_SWAPFILE) || (inode_out->i_flags & IF_SWAPFILE)) return -ETXTBSY;
  if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode)) return -EISDIR;
  if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode)) return -EINVAL;
  loff_t size_in = i_size_read(inode_in), size_out = i_size_read(inode_out);
  loff_t count = *len;
  if (count == 0) {
    // A zero length is an empty request for deduplication, but for cloning it means up to the end
    // of the in file: size 10000 and position 4096 give 5904.
    if ((flags & REMAP_FILE_DEDUP) || pos_in == size_in) return 0;
    if (pos_in > size_in) return -EINVAL;
    count = size_in - pos_in;
  }
  // The length asked for: a cut below without the may-shorten flag is refused.
  const loff_t asked = count;
  // Whole blocks of the out filesystem at block-aligned positions.
  u64 bs = inode_out->i_sb->s_blocksize ? inode_out->i_sb->s_blocksize : PAGE_SIZE;
  // Joining the positions with OR tests both at once; the mask relies on the block size being a
  // power of two.
  if (((u64)pos_in | (u64)pos_out) & (bs - 1)) return -EINVAL;
  if (range_wraps(pos_in, count) || range_wraps(pos_out, count)) return -EINVAL;
  // Deduplication needs existing bytes on both sides. A clone may extend the out file, and its
  // length is cut at the end of the in file below.
  if ((flags & REMAP_FILE_DEDUP) && (pos_in + count > size_in || pos_out + count > size_out)) return -EINVAL;
  if (pos_in >= size_in) return -EINVAL;
  count = min(count, size_in - pos_in);
  int ret = write_limits_check(out, pos_out, &count);
  if (ret) return ret;
  // The tail of the in file counts as a whole block; elsewhere only whole blocks are shared.
  loff_t blen;
  // With 4096-byte blocks, size_in 10000 and pos_in 4096, a clone of 5904 bytes reaches the end:
  // count stays 5904 and blen becomes 12288 - 4096 = 8192. A count of 5000 stops short of it, so
  // both become 4096.
  if (pos_in + count == size_in && (!(flags & REMAP_FILE_DEDUP) || pos_out + count == size_out))
    blen = (loff_t)(((u64)size_in + bs - 1) & ~(bs - 1)) - pos_in;
  else
    blen = count = (loff_t)((u64)count & ~(bs - 1));
  // Overlap is judged on whole blocks. In the example above, pos_out 8192 is refused and 12288,
  // just behind the in range, is accepted.
  if (same_inode && pos_out + blen > pos_in && pos_out < pos_in + blen) return -EINVAL;
  if (count != asked && !(flags & REMAP_FILE_CAN_SHORTEN)) return -EINVAL;
  *len = count;
  // Direct I/O in flight has to finish and dirty pages have to be written out before the extents
  // are shared, or the sharing would miss the newest data.
  inode_dio_wait(inode_in);
  if (!same_inode) inode_dio_wait(inode_out);
  ret = filemap_write_and_wait_range(inode_in->i_mapping, pos_in, pos_in + count - 1);
  if (ret) return ret;
  ret = filemap_write_and_wait_range(inode_out->i_mapping, pos_out, pos_out + count - 1);
  if (ret) return ret;
  if (flags & REMAP_FILE_DEDUP) {
    ret = ranges_equal(inode_in, pos_in, inode_out, pos_out, count);
    if (ret < 0) return ret;
    if (!ret) return -EBADE;
  }
  // A partial last block may only be shared where it ends the out file too.
  u64 blocksize_in = inode_in->i_blkbits ? (u64)1 << inode_in->i_blkbits : bs;
  // A count of 5904 leaves 1808 bytes in its last 4096-byte block. If the out file continues
  // behind it, sharing that block would replace bytes outside the range, so the count drops to
  // 4096 or the call fails. After a comparison this only shortens a range already found equal.
  if (((u64)count & (blocksize_in - 1)) && pos_out + count < size_out) {
    if (flags & REMAP_FILE_CAN_SHORTEN) {
      count = (loff_t)((u64)count & ~(blocksize_in - 1));
      *len = count;
    } else {
      return (flags & REMAP_FILE_DEDUP) ? -EBADE : -EINVAL;
    }
  }
  // Only a clone changes what the out file contains; deduplication leaves the bytes the same.
  if (!(flags & REMAP_FILE_DEDUP)) return file_modified(out);
  return 0;
}

// Expects the caller to hold write protection on the out file, as vfs_clone_file_range does. The
// result is what the slot reports and may be less than len.
long long do_clone_file_range(struct file *in, long long pos_in, struct file *out, long long pos_out, long long len,
                              unsigned int flags) {
  WARN_ON_ONCE(flags & REMAP_FILE_DEDUP);
  struct inode *inode_in = file_inode(in), *inode_out = file_inode(out);
  if (inode_in->i_sb != inode_out->i_sb) return -EXDEV;
  int ret = copy_files_check(in, out);
  if (ret) return ret;
  if (!in->f_op->remap_range) return -EOPNOTSUPP;
  if (range_wraps(pos_in, len) || range_wraps(pos_out, len)) return -EINVAL;
  long long cloned = in->f_op->remap_range(in, pos_in, out, pos_out, len, flags);
  if (cloned < 0) return cloned;
  fsnotify_hook_access(in);
  fsnotify_hook_modify(out);
  return cloned;
}

long long vfs_clone_file_range(struct file *in, long long pos_in, struct file *out, long long pos_out, long long len,
                               unsigned int flags) {
  file_start_write(out);
  long long ret = do_clone_file_range(in, pos_in, out, pos_out, len, flags);
  file_end_write(out);
  return ret;
}

long long vfs_dedupe_file_range_one(struct file *src, long long src_pos, struct file *dst, long long dst_pos,
                                    long long len, unsigned int flags) {
  WARN_ON_ONCE(flags & ~(REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN));
  long long ret = mnt_want_write_file(dst);
  if (ret) return ret;
  // The first condition that fails decides the error. Mounts are compared here, so two mounts of
  // one filesystem are refused, while cloning compares superblocks. A zero length succeeds without
  // reaching the slot, but only after the other checks.
  if (range_wraps(dst_pos, len)) ret = -EINVAL;
  else if (!may_dedupe_into(dst)) ret = -EPERM;
  else if (src->f_path.mnt != dst->f_path.mnt) ret = -EXDEV;
  else if (S_ISDIR(file_inode(dst)->i_mode)) ret = -EISDIR;
  else if (!dst->f_op->remap_range) ret = -EINVAL;
  else if (len == 0) ret = 0;
  else ret = dst->f_op->remap_range(src, src_pos, dst, dst_pos, len, flags | REMAP_FILE_DEDUP);
  mnt_drop_write(dst->f_path.mnt);
  return ret;
}

// The return value speaks for the source and the request as a whole; how each destination fared is
// found only in its info entry.
int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same) {
  struct inode *src = file_inode(file);
  if (!(file->f_mode & FM_READ) || same->reserved1 || same->reserved2) return -EINVAL;
  if (S_ISDIR(src->i_mode)) return -EISDIR;
  if (!S_ISREG(src->i_mode)) return -EINVAL;
  if (!file->f_op->remap_range) return -EOPNOTSUPP;
  loff_t off = (loff_t)same->src_offset, len = (loff_t)same->src_length;
  if (range_wraps(off, len) || off + len > i_size_read(src)) return -EINVAL;
  // Comes after the size check, so a long but valid request is cut and not refused.
  len = min(len, (loff_t)DEDUPE_MAX_BYTES);
  unsigned int count = same->dest_count;
  // Preset for all entries, because the loop below can stop early and the entries it did not reach
  // must still hold defined results.
  for (unsigned int i = 0; i < count; i++) {
    same->info[i].bytes_deduped = 0;
    same->info[i].status = 0;
  }
  for (unsigned int i = 0; i < count; i++) {
    struct file_dedupe_range_info *info = &same->info[i];
    struct fd_ref dst = __fdget((unsigned int)info->dest_fd);
    struct file *df = fd_file(dst);
    if (!df || info->dest_fd < 0) {
      info->status = -EBADF;
    } else if (info->reserved) {
      info->status = -EINVAL;
    } else {
      long long r = vfs_dedupe_file_range_one(file, off, df, (long long)info->dest_offset, len,
                                              REMAP_FILE_CAN_SHORTEN);
      // Differing contents are an ordinary outcome, reported as the positive status 1, apart from
      // the negative error codes.
      if (r == -EBADE) info->status = 1;
      else if (r < 0) info->status = (s32)r;
      else info->bytes_deduped = (u64)len;
    }
    if (df) fdput(dst);
    // A task being killed stops between destinations; those already handled keep their results.
    if (task_fatal_signal_pending(current_task)) break;
  }
  return 0;
}
