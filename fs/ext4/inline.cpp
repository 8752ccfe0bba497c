// ext4 inline data: a small file keeps its bytes in its own inode record, the
// first 60 in the block area and the rest in the value of the in-inode
// attribute "data" (system index).  This file sizes, creates, grows, reads,
// writes, truncates and drops that area, hooks it into the buffered write
// path, and converts it to an ordinary block when the data outgrows it.
#include "inline.h"
#include "xattr.h"

#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/fs_iomap.h"
#include "nolvo/highmem.h"
#include "nolvo/jbd2.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

namespace {

// Both are passed as the handle type to __ext4_journal_start_sb. The in-place write and truncate
// paths use the first, and the conversions that move the bytes out to a block use the second.
constexpr int HANDLE_INODE = 1, HANDLE_WRITE_PAGE = 2;
constexpr u32 DATA_ENTRY_LEN = 20;  // the entry of a 4-byte name
// A zero-length value still needs a non-null pointer, because a request with a null value asks the
// store to remove the entry. This byte is only pointed at, always with length 0.
const char empty_value[1] = {0};

// Each lookup, store and removal of the area goes through this request. Null with length 0 serves
// both for a plain search and for removal; callers that store after searching fill in value and
// value_len in between.
struct ext4_xattr_request data_request(const void *value, size_t len) {
  return {EXT4_XATTR_INDEX_SYSTEM, EXT4_INLINE_XATTR_NAME, value, len, false};
}

// The "data" entry of a read record and where its value lies, checked
// against the attribute area; null when the record has none (or a damaged
// one).  The entry's offset is refreshed: other attributes may have moved it.
struct ext4_disk_xattr_entry *data_entry(struct inode *inode, struct ext4_disk_inode *raw, u8 **value) {
  u32 *header;
  void *end;
  if (!ext4_xattr_ibody_bounds(inode, raw, &header, &end) || *header != EXT4_XATTR_MAGIC) return nullptr;
  auto *e = (struct ext4_disk_xattr_entry *)(header + 1);
  if (xattr_find_entry(inode, &e, end, EXT4_XATTR_INDEX_SYSTEM, EXT4_INLINE_XATTR_NAME, false)) return nullptr;
  if (e->e_value_inum) return nullptr;
  // Value offsets count from the first entry, just past the header word, while i_inline_offset set
  // below counts from the start of the inode record. The two bases must not be mixed.
  u8 *v = (u8 *)(header + 1) + e->e_value_offs;
  if (e->e_value_size && (v < (u8 *)(header + 1) || e->e_value_size > (u32)((u8 *)end - v))) return nullptr;
  EXT4_I(inode)->i_inline_offset = (u16)((u8 *)e - (u8 *)raw);
  *value = v;
  return e;
}

// On success loc.bh carries a buffer reference that the caller has to drop or hand on; on error
// there is nothing to release.
int read_loc(struct inode *inode, struct ext4_inode_loc *loc) { return __ext4_get_inode_loc_noinmem(inode, loc); }

// Writers of the area hold xattr_sem for writing with the extra fields kept
// from growing meanwhile; the unlock restores the earlier state.
bool write_lock_xattr(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  down_write(&ei->xattr_sem);
  bool no_expand = ei->i_state_bits & EXT4_STATE_NO_EXPAND;
  ei->i_state_bits |= EXT4_STATE_NO_EXPAND;
  return no_expand;
}

// no_expand must be the value write_lock_xattr returned. If the bit was already set before the
// lock, it belongs to someone else and stays set.
void write_unlock_xattr(struct inode *inode, bool no_expand) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (!no_expand) ei->i_state_bits &= ~EXT4_STATE_NO_EXPAND;
  up_write(&ei->xattr_sem);
}

// Searches the record's attribute area for "data".
int find_data(struct inode *inode, struct ext4_inode_loc *loc, struct ext4_xattr_request *req,
              struct ext4_xattr_body_search *is) {
  *is = {};
  is->s.not_found = -ENODATA;
  is->iloc = *loc;
  int err = ext4_xattr_ibody_find(inode, req, is);
  // Inline data has to lie in the inode record itself, so a value kept in a separate inode is
  // treated as corruption and not followed.
  if (!err && !is->s.not_found && is->s.here->e_value_inum) err = -EFSCORRUPTED;
  return err;
}

// Tells whether i_block_area holds a block map in use. The inline flag is tested first because the
// same words then hold file bytes, which would look like block numbers. An extent root counts as
// used only with entries in it, since its header alone is already non-zero.
bool maps_blocks(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (ei->i_flags & EXT4_INLINE_DATA_FL) return false;
  if (ei->i_flags & EXT4_EXTENTS_FL) return ext4_ext_root_header(inode)->eh_entries != 0;
  for (u32 word : ei->i_block_area)
    if (word) return true;
  return false;
}

// Drops the area; the caller holds xattr_sem for writing.
int destroy_inline_data_nolock(handle_t *handle, struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (!ext4_has_inline_data(inode)) return 0;
  struct ext4_inode_loc loc;
  int err = read_loc(inode, &loc);
  if (err) return err;
  struct ext4_xattr_request req = data_request(nullptr, 0);
  struct ext4_xattr_body_search is;
  err = find_data(inode, &loc, &req, &is);
  // Write access comes before the first change to the record, so that a failure here leaves the
  // inline bytes untouched. The null request then removes the entry; a record without one just
  // skips that step and still has its block area cleared.
  if (!err) err = __ext4_journal_get_write_access("ext4_destroy_inline_data_nolock", __LINE__, handle, loc.bh);
  if (!err && !is.s.not_found) err = ext4_xattr_ibody_store(handle, inode, &req, &is);
  if (err) {
    brelse(loc.bh);
    return err;
  }
  struct ext4_disk_inode *raw = ext4_raw_inode(&loc);
  // The record and the in-memory copy are both cleared, because the old file bytes would otherwise
  // be read as an extent header or as block numbers once the inline flag is gone.
  memset(raw->i_block_area, 0, EXT4_MIN_INLINE_DATA_SIZE);
  memset(ei->i_block_area, 0, sizeof(ei->i_block_area));
  // Only directories, regular files and symlinks on an extents filesystem get an empty extent
  // tree. Otherwise the zeroed area already is a valid empty block map.
  if (ext4_has_incompat(inode->i_sb, EXT4_FEATURE_INCOMPAT_EXTENTS) &&
      (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode))) {
    ei->i_flags |= EXT4_EXTENTS_FL;
    ext4_ext_tree_init(handle, inode);
  }
  ei->i_flags &= ~EXT4_INLINE_DATA_FL;
  // The reference on loc.bh goes with this call: the earlier error paths release it, but nothing
  // does after this point. The same holds for the other callers of ext4_do_update_inode in the
  // file.
  err = ext4_do_update_inode(handle, inode, &loc);
  ei->i_inline_offset = 0;
  ei->i_inline_size = 0;
  // With this bit clear, ext4_prepare_inline_data answers -ENOSPC, so the file does not drift back
  // inline. The restore paths have to set it again.
  ei->i_state_bits &= ~EXT4_STATE_MAY_INLINE_DATA;
  return err;
}

// Copies the whole area into page 0, zeroing the rest; the count copied or an error.
int read_inline_page(struct inode *inode, struct page *page) {
  struct ext4_inode_loc loc;
  int err = read_loc(inode, &loc);
  if (err) return err;
  // The area can be larger than the file, as it never counts less than 60 bytes, so the copy stops
  // at i_size. With an area of 160 bytes and a size of 100, 100 bytes are copied and the remainder
  // of the page is zeroed.
  unsigned int len = EXT4_I(inode)->i_inline_size;
  if ((loff_t)len > i_size_read(inode)) len = (unsigned int)i_size_read(inode);
  u8 *kaddr = (u8 *)kmap_atomic(page);
  int ret = ext4_read_inline_data(inode, kaddr, len, &loc);
  if (ret >= 0) memset(kaddr + ret, 0, PAGE_SIZE - (unsigned int)ret);
  kunmap_atomic(kaddr);
  if (ret >= 0) SetPageUptodate(page);
  brelse(loc.bh);
  return ret;
}

// Called once the handle is stopped. It trims what the failed write left past i_size, then takes
// the inode off the orphan list; an inode with no links stays listed, as it is still to be
// deleted.
void after_failed_write(struct inode *inode) {
  ext4_truncate_failed_write(inode);
  if (inode->i_nlink) ext4_orphan_del(nullptr, inode);
}

// A conversion that failed after the area was dropped (no block could be
// mapped, -ENOSPC most often): the bytes go back into the inode from page 0,
// which holds them; the caller holds xattr_sem for writing.
void restore_inline_from_page(handle_t *handle, struct inode *inode, struct page *page, unsigned int size) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  // A block mapped before the failure stays the file's: the page keeps the bytes for it.
  if (maps_blocks(inode)) return;
  // The area must be zeroed before ext4_create_inline_data runs. With the extents flag cleared,
  // maps_blocks looks at the raw words, and a leftover extent header would pass for block numbers
  // and make the creation refuse with -ENOSPC.
  memset(ei->i_block_area, 0, sizeof(ei->i_block_area));
  ei->i_flags &= ~EXT4_EXTENTS_FL;
  ei->i_state_bits |= EXT4_STATE_MAY_INLINE_DATA;
  // This recreates an area of the old size filled with zeros, and the bytes from the page are then
  // written into it. ext4_write_inline_data drops what does not fit, so the area has to exist at
  // full size first.
  int err = ext4_create_inline_data(handle, inode, size);
  if (!err) {
    struct ext4_inode_loc loc;
    err = read_loc(inode, &loc);
    if (!err) {
      u8 *kaddr = (u8 *)kmap_atomic(page);
      ext4_write_inline_data(inode, &loc, kaddr, 0, size);
      kunmap_atomic(kaddr);
      err = ext4_do_update_inode(handle, inode, &loc);
    }
  }
  if (err)
    ext4_sb_printk(inode->i_sb, KERN_EMERG,
                   "error restoring inline_data for inode -- potential data loss! (inode %lu, error %d)",
                   inode->i_ino, err);
}

// Moves a file's inline bytes to page 0 over a newly mapped block (non-delayed writes).
int convert_inline_data_to_extent(struct address_space *mapping, struct inode *inode, unsigned int flags) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  // This test runs without xattr_sem and only saves work. The one that counts is repeated below
  // under the lock, as another writer may convert the file in between.
  if (!ext4_has_inline_data(inode)) {
    ei->i_state_bits &= ~EXT4_STATE_MAY_INLINE_DATA;
    return 0;
  }
  int retries = 0, ret;
retry:
  // Cleared again on each retry, so that the error path restores the area only if this very
  // attempt dropped it.
  bool destroyed = false;
  handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, HANDLE_WRITE_PAGE,
                                             ext4_page_write_credits(inode), 0, 0);
  if (IS_ERR(handle)) return (int)PTR_ERR(handle);
  // The page is taken with the handle already open, so its allocation must not re-enter the
  // filesystem, hence AOP_FLAG_NOFS.
  struct page *page = grab_cache_page_write_begin(mapping, 0, flags | AOP_FLAG_NOFS);
  if (!page) {
    ext4_stop_journal_handle(handle);
    return -ENOMEM;
  }
  bool no_expand = write_lock_xattr(inode);
  ret = 0;
  if (ext4_has_inline_data(inode)) {
    // Saved now because destroy_inline_data_nolock sets i_inline_size to 0, while the block
    // mapping, the commit and a restore all need the old length.
    unsigned int to = ei->i_inline_size;
    // The page must hold the bytes before the area is dropped, since from then on it is their only
    // copy. A page already up to date is not read again, as it may be newer than the inode.
    if (!PageUptodate(page)) {
      ret = read_inline_page(inode, page);
      if (ret > 0) ret = 0;
    }
    if (!ret) {
      ret = destroy_inline_data_nolock(handle, inode);
      destroyed = !ret;
    }
    if (!ret) {
      if (!page_has_buffers(page)) create_empty_buffers(page, inode->i_sb->s_blocksize, 0);
      ret = __block_write_begin(page, 0, to,
                                ext4_writes_to_unwritten(inode) ? ext4_getblock_unwritten_cb : ext4_getblock_cb);
    }
    // With journalled data, each buffer that overlaps [0, to) needs write access before it is
    // changed. With 1024-byte buffers and to = 160, only the buffer at start 0 qualifies.
    if (!ret && ext4_inode_journals_data(inode)) {
      struct buffer_head *head = page_buffers(page), *bh = head;
      unsigned int start = 0;
      do {
        if (start < to && !ret) ret = ext4_journal_access_fn(handle, bh);
        start += bh->b_size;
        bh = bh->b_page_next;
      } while (bh != head);
    }
    if (ret) {
      // The restore needs the page still locked, the handle still open and xattr_sem still held
      // for writing, so it comes before all the releases below.
      if (destroyed) restore_inline_from_page(handle, inode, page, to);
      unlock_page(page);
      put_page(page);
      // The inode goes on the orphan list while the handle is open, so that a crash before the
      // truncation in after_failed_write still gets the leftovers cleaned up. That helper runs
      // after the handle is stopped and the page unlocked, and a retry starts over with a new
      // handle.
      ext4_orphan_add(handle, inode);
      write_unlock_xattr(inode, no_expand);
      ext4_stop_journal_handle(handle);
      after_failed_write(inode);
      if (ret == -ENOSPC && ext4_alloc_retry_allowed(inode->i_sb, &retries)) goto retry;
      return ret;
    }
    block_commit_write(page, 0, to);
  }
  unlock_page(page);
  put_page(page);
  write_unlock_xattr(inode, no_expand);
  int stop = ext4_stop_journal_handle(handle);
  return ret ? ret : stop;
}

// Makes page 0 the delayed-allocation home of the inline bytes; the area
// itself goes when write-back maps the page.
int da_convert_inline_data_to_extent(struct address_space *mapping, struct inode *inode, unsigned int flags,
                                     void **fsdata) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct page *page = grab_cache_page_write_begin(mapping, 0, flags | AOP_FLAG_NOFS);
  if (!page) return -ENOMEM;
  int ret = 0;
  // Shared access is enough, because the inline bytes are only copied to the page here and the
  // area itself stays as it is.
  down_read(&ei->xattr_sem);
  if (!ext4_has_inline_data(inode)) {
    ei->i_state_bits &= ~EXT4_STATE_MAY_INLINE_DATA;
    goto out;
  }
  {
    unsigned int inline_size = ei->i_inline_size;
    if (!PageUptodate(page)) {
      ret = read_inline_page(inode, page);
      if (ret < 0) goto out;
      ret = 0;
    }
    if (!page_has_buffers(page)) create_empty_buffers(page, inode->i_sb->s_blocksize, 0);
    ret = __block_write_begin(page, 0, inline_size, ext4_da_prepare_block);
    // The locks are dropped before the truncation, which may need to lock this same page.
    if (ret) {
      up_read(&ei->xattr_sem);
      unlock_page(page);
      put_page(page);
      ext4_truncate_failed_write(inode);
      return ret;
    }
    SetPageUptodate(page);
    set_page_dirty(page);
    // Clearing this bit while the inline flag stays set is what marks a delayed conversion in
    // flight; ext4_convert_inline_data tests for exactly this pair. *fsdata reports the conversion
    // to the caller.
    ei->i_state_bits &= ~EXT4_STATE_MAY_INLINE_DATA;
    *fsdata = (void *)EXT4_CONVERTED_INLINE_WRITE;
  }
out:
  up_read(&ei->xattr_sem);
  unlock_page(page);
  put_page(page);
  return ret;
}

// Raises the VFS and on-disk sizes to the end of an inline copy.
void raise_sizes(struct inode *inode, loff_t end) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (end > inode->i_size) i_size_write(inode, end);
  if (end > ei->i_disksize) {
    // The first test avoids the lock when nothing grows. It is repeated under i_data_sem because
    // another task may have raised i_disksize meanwhile, and the size must not be moved back.
    down_write(&ei->i_data_sem);
    if (end > ei->i_disksize) ei->i_disksize = end;
    up_write(&ei->i_data_sem);
  }
}

}  // namespace

// ---- the area ------------------------------------------------------------------------------------------------

int ext4_find_inline_data_nolock(struct inode *inode, struct ext4_disk_inode *raw) {
  // The fields are cleared first so that each early return of 0 leaves the inode described as
  // having no inline data. Success alone therefore does not mean that an area was found;
  // i_inline_offset tells.
  struct ext4_incore_inode *ei = EXT4_I(inode);
  ei->i_inline_offset = 0;
  ei->i_inline_size = 0;
  if (!ext4_has_incompat(inode->i_sb, EXT4_FEATURE_INCOMPAT_INLINE_DATA) || !ei->i_extra_isize) return 0;
  u32 *header;
  void *end;
  if (!ext4_xattr_ibody_bounds(inode, raw, &header, &end) || *header != EXT4_XATTR_MAGIC) return 0;
  int err = ext4_xattr_check_ibody(inode, header, end, "ext4_find_inline_data_nolock", __LINE__);
  if (err) return err;
  auto *e = (struct ext4_disk_xattr_entry *)(header + 1);
  err = xattr_find_entry(inode, &e, end, EXT4_XATTR_INDEX_SYSTEM, EXT4_INLINE_XATTR_NAME, false);
  if (err == -ENODATA) return 0;
  if (err) return err;
  if (e->e_value_inum) {
    ext4_report_inode_error(inode, "ext4_find_inline_data_nolock", __LINE__, 0, EFSCORRUPTED,
                            "inline data xattr refers to an external xattr inode");
    return -EFSCORRUPTED;
  }
  ei->i_inline_offset = (u16)((u8 *)e - (u8 *)raw);
  // The 60 bytes of the block area always count, even if the value is empty. A value of 100 bytes
  // gives an inline size of 160.
  ei->i_inline_size = (u16)(EXT4_MIN_INLINE_DATA_SIZE + e->e_value_size);
  ei->i_state_bits |= EXT4_STATE_MAY_INLINE_DATA;
  return 0;
}

// Returns how many bytes the inode could hold inline, counting the space its present data already
// uses. The answer is 0 when the record has no extra fields or cannot be read, which sends writers
// to a block. No xattr_sem is taken here, so the result can be outdated by the time it is used.
int ext4_get_max_inline_size(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (!ei->i_extra_isize) return 0;
  struct ext4_inode_loc loc;
  int err = read_loc(inode, &loc);
  if (err) {
    ext4_report_inode_error(inode, "ext4_get_max_inline_size", __LINE__, 0, -err, "can't get inode location %lu",
                            inode->i_ino);
    return 0;
  }
  struct ext4_disk_inode *raw = ext4_raw_inode(&loc);
  u32 *header;
  void *end;
  int max = 0;
  if (ext4_xattr_ibody_bounds(inode, raw, &header, &end)) {
    u8 *first = (u8 *)(header + 1);
    s64 space = (u8 *)end - first;
    if (!(ei->i_state_bits & EXT4_STATE_XATTR)) {
      // No attributes yet: what is left is the space less the entry, its rounding and the 4-byte
      // end mark. Taking off 3 before padding up to a multiple of 4 rounds down overall. With
      // space = 92, v is 65, padded to 68, and the total becomes 128.
      s64 v = space - DATA_ENTRY_LEN - 3 - 4;
      max = v > 0 ? (int)ext4_xattr_pad((u32)v) : 0;
    } else {
      // Entries grow up from the start and values lie towards the end, so the free gap runs from
      // the end of the entry list to the lowest value offset. Empty values and values held in
      // other inodes take no room here and are left out.
      s64 min_offs = space;
      auto *e = (struct ext4_disk_xattr_entry *)first;
      struct ext4_disk_xattr_entry *data = nullptr;
      for (; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
        if ((u8 *)ext4_xattr_next(e) >= (u8 *)end) break;
        if (!e->e_value_inum && e->e_value_size && e->e_value_offs < min_offs) min_offs = e->e_value_offs;
        if (e->e_name_index == EXT4_XATTR_INDEX_SYSTEM && e->e_name_len == 4 && !memcmp(e->e_name, "data", 4))
          data = e;
      }
      s64 free = min_offs - ((u8 *)e - first) - 4;
      if (data) {
        // The old value can be overwritten and its entry is already counted. With a 20-byte entry
        // and a 40-byte value at offset 52, free is 52 - 20 - 4 = 28, then 68 with the old value,
        // and the total is 128.
        free += ext4_xattr_pad(data->e_value_size);
      } else {
        // A new entry has to fit as well, and what remains is rounded down to a multiple of 4,
        // since values are stored padded.
        free -= DATA_ENTRY_LEN;
        free = free > 3 ? (free & ~3ll) : 0;
      }
      max = free > 0 ? (int)free : 0;
    }
    max += EXT4_MIN_INLINE_DATA_SIZE;
  }
  brelse(loc.bh);
  return max;
}

// Builds a zero-filled area of at least len bytes; the caller holds xattr_sem for writing and
// copies the data in afterwards. -ENOSPC tells it to use a block instead.
int ext4_create_inline_data(handle_t *handle, struct inode *inode, unsigned int len) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  // An inode that already maps blocks keeps its map: its data never moves inline.
  if (maps_blocks(inode)) {
    ei->i_state_bits &= ~EXT4_STATE_MAY_INLINE_DATA;
    return -ENOSPC;
  }
  struct ext4_inode_loc loc;
  int err = read_loc(inode, &loc);
  if (err) return err;
  err = __ext4_journal_get_write_access("ext4_create_inline_data", __LINE__, handle, loc.bh);
  if (err) goto out;
  {
    struct ext4_disk_inode *raw = ext4_raw_inode(&loc);
    // A record never written yet starts from zero here, as its first write
    // would have started it; from now on the area must survive writes.
    if (ei->i_state_bits & EXT4_STATE_NEW) {
      memset(raw, 0, EXT4_SB(inode->i_sb)->s_inode_size);
      if (EXT4_SB(inode->i_sb)->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE) raw->i_extra_isize = ei->i_extra_isize;
      ei->i_state_bits &= ~EXT4_STATE_NEW;
    }
    // Without attributes the space after the extra fields may hold stale bytes. Zeroing it, header
    // included, keeps the search below from taking them for entries.
    if (!(ei->i_state_bits & EXT4_STATE_XATTR)) {
      u32 *header;
      void *end;
      if (ext4_xattr_ibody_bounds(inode, raw, &header, &end)) memset(header, 0, (size_t)((u8 *)end - (u8 *)header));
    }
    // Only the part past the block area goes into the value, so len = 100 gives 40 bytes. For len
    // up to 60 the entry is still created, with an empty value, because
    // ext4_find_inline_data_nolock recognizes the area by that entry.
    size_t value_len = len > EXT4_MIN_INLINE_DATA_SIZE ? len - EXT4_MIN_INLINE_DATA_SIZE : 0;
    struct ext4_xattr_request req = data_request(value_len ? EXT4_ZERO_XATTR_VALUE : empty_value, value_len);
    struct ext4_xattr_body_search is;
    err = find_data(inode, &loc, &req, &is);
    if (err) goto out;
    if (!is.s.not_found) {
      err = -EFSCORRUPTED;
      goto out;
    }
    err = ext4_xattr_ibody_store(handle, inode, &req, &is);
    if (err) {
      if (err == -ENOSPC) ei->i_state_bits &= ~EXT4_STATE_MAY_INLINE_DATA;
      goto out;
    }
    memset(raw->i_block_area, 0, EXT4_MIN_INLINE_DATA_SIZE);
    memset(ei->i_block_area, 0, sizeof(ei->i_block_area));
    ei->i_inline_offset = (u16)((u8 *)is.s.here - (u8 *)raw);
    ei->i_inline_size = (u16)(EXT4_MIN_INLINE_DATA_SIZE + value_len);
    // The two flags are exchanged together, after the store has succeeded, since they decide how
    // i_block_area is read. Any failure before this point leaves the inode's former format in
    // force.
    ei->i_flags &= ~EXT4_EXTENTS_FL;
    ei->i_flags |= EXT4_INLINE_DATA_FL;
    return ext4_do_update_inode(handle, inode, &loc);
  }
out:
  brelse(loc.bh);
  return err;
}

// Grows an existing area and never shrinks it; a shorter len returns 0 at once. The caller holds
// xattr_sem for writing.
int ext4_update_inline_data(handle_t *handle, struct inode *inode, unsigned int len) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (len <= ei->i_inline_size) return 0;
  struct ext4_inode_loc loc;
  int err = read_loc(inode, &loc);
  if (err) return err;
  struct ext4_xattr_request req = data_request(nullptr, 0);
  struct ext4_xattr_body_search is;
  err = find_data(inode, &loc, &req, &is);
  if (err || is.s.not_found) {
    brelse(loc.bh);
    return err;
  }
  // This cannot underflow: len exceeds i_inline_size here, and that is at least 60 for an inode
  // with inline data.
  size_t value_len = len - EXT4_MIN_INLINE_DATA_SIZE;
  // The old value is copied out before the store, which may move or overwrite it within the
  // record. The zeroed buffer makes the newly gained bytes read as zero.
  u8 *value = (u8 *)kzalloc(value_len, GFP_NOFS);
  if (!value) {
    brelse(loc.bh);
    return -ENOMEM;
  }
  u32 old = is.s.here->e_value_size;
  if (old) memcpy(value, (u8 *)is.s.base + is.s.here->e_value_offs, min((size_t)old, value_len));
  err = __ext4_journal_get_write_access("ext4_update_inline_data", __LINE__, handle, loc.bh);
  if (!err) {
    req.value = value;
    req.value_len = value_len;
    err = ext4_xattr_ibody_store(handle, inode, &req, &is);
  }
  kfree(value);
  if (err) {
    brelse(loc.bh);
    return err;
  }
  ei->i_inline_offset = (u16)((u8 *)is.s.here - (u8 *)ext4_raw_inode(&loc));
  ei->i_inline_size = (u16)len;
  ei->i_state_bits |= EXT4_STATE_MAY_INLINE_DATA;
  return ext4_do_update_inode(handle, inode, &loc);
}

// The step each inline write takes before its page is filled: it makes the area reach len by
// creating or growing it. -ENOSPC is not a final failure but the signal on which both write_begin
// paths convert the file.
int ext4_prepare_inline_data(handle_t *handle, struct inode *inode, unsigned int len) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (!(ei->i_state_bits & EXT4_STATE_MAY_INLINE_DATA)) return -ENOSPC;
  if ((unsigned int)ext4_get_max_inline_size(inode) < len) return -ENOSPC;
  down_write(&ei->xattr_sem);
  bool no_expand = ei->i_state_bits & EXT4_STATE_NO_EXPAND;
  ei->i_state_bits |= EXT4_STATE_NO_EXPAND;
  int ret = ext4_has_inline_data(inode) ? ext4_update_inline_data(handle, inode, len)
                                        : ext4_create_inline_data(handle, inode, len);
  if (!no_expand) ei->i_state_bits &= ~EXT4_STATE_NO_EXPAND;
  up_write(&ei->xattr_sem);
  return ret;
}

// Returns the bytes copied, which can be fewer than asked for, as len is cut to the area and then
// to the stored value. For len = 100, 60 bytes come from the block area and 40 from the value.
int ext4_read_inline_data(struct inode *inode, void *buffer, unsigned int len, struct ext4_inode_loc *loc) {
  struct ext4_disk_inode *raw = ext4_raw_inode(loc);
  if (len > EXT4_I(inode)->i_inline_size) len = EXT4_I(inode)->i_inline_size;
  unsigned int cp = min(len, EXT4_MIN_INLINE_DATA_SIZE);
  memcpy(buffer, raw->i_block_area, cp);
  if (len <= EXT4_MIN_INLINE_DATA_SIZE) return (int)cp;
  u8 *value;
  struct ext4_disk_xattr_entry *e = data_entry(inode, raw, &value);
  if (!e) return -EFSCORRUPTED;
  unsigned int rest = min(len - EXT4_MIN_INLINE_DATA_SIZE, e->e_value_size);
  if (rest) memcpy((u8 *)buffer + cp, value, rest);
  return (int)(cp + rest);
}

// Copies into an area that must already be large enough, since bytes beyond it are dropped without
// an error. It makes no journal calls, so write access to loc.bh has to be taken beforehand. With
// pos = 50 and len = 30, 10 bytes go to the block area and 20 to the start of the value.
void ext4_write_inline_data(struct inode *inode, struct ext4_inode_loc *loc, const void *buffer, unsigned int pos,
                            unsigned int len) {
  if (ext4_forced_shutdown(EXT4_SB(inode->i_sb))) return;
  struct ext4_disk_inode *raw = ext4_raw_inode(loc);
  const u8 *src = (const u8 *)buffer;
  if (pos < EXT4_MIN_INLINE_DATA_SIZE) {
    unsigned int cp = min(len, EXT4_MIN_INLINE_DATA_SIZE - pos);
    memcpy((u8 *)raw->i_block_area + pos, src, cp);
    src += cp;
    pos += cp;
    len -= cp;
  }
  if (!len) return;
  u8 *value;
  struct ext4_disk_xattr_entry *e = data_entry(inode, raw, &value);
  if (!e) return;
  unsigned int at = pos - EXT4_MIN_INLINE_DATA_SIZE;
  if (at >= e->e_value_size) return;
  memcpy(value + at, src, min(len, e->e_value_size - at));
}

int ext4_destroy_inline_data(handle_t *handle, struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  down_write(&ei->xattr_sem);
  bool no_expand = ei->i_state_bits & EXT4_STATE_NO_EXPAND;
  ei->i_state_bits |= EXT4_STATE_NO_EXPAND;
  int ret = destroy_inline_data_nolock(handle, inode);
  if (!no_expand) ei->i_state_bits &= ~EXT4_STATE_NO_EXPAND;
  up_write(&ei->xattr_sem);
  return ret;
}

// ---- reading ---------------------------------------------------------------------------------------------

int ext4_readpage_inline(struct inode *inode, struct page *page) {
  // -EAGAIN leaves the page locked, so that the caller can read it the ordinary way. On every
  // other return the page has been unlocked here.
  struct ext4_incore_inode *ei = EXT4_I(inode);
  down_read(&ei->xattr_sem);
  if (!ext4_has_inline_data(inode)) {
    up_read(&ei->xattr_sem);
    return -EAGAIN;
  }
  int ret = 0;
  if (!page->index) {
    ret = read_inline_page(inode, page);
  } else if (!PageUptodate(page)) {
    // Nothing past page 0 is on the disk; but a write past the inline data
    // waiting for write-back keeps its bytes in the page's buffers, which
    // must not be zeroed.
    if (page_has_buffers(page)) {
      struct buffer_head *head = page_buffers(page), *bh = head;
      unsigned int start = 0;
      do {
        if (!buffer_uptodate(bh)) {
          zero_page_segments(page, start, start + (unsigned int)bh->b_size);
          set_buffer_uptodate(bh);
        }
        start += (unsigned int)bh->b_size;
        bh = bh->b_page_next;
      } while (bh != head);
    } else {
      zero_page_segments(page, 0, PAGE_SIZE);
    }
    SetPageUptodate(page);
  }
  up_read(&ei->xattr_sem);
  unlock_page(page);
  return ret >= 0 ? 0 : ret;
}

// ---- the write path ----------------------------------------------------------------------------------------

int ext4_try_to_write_inline_data(struct address_space *mapping, struct inode *inode, loff_t pos, unsigned int len,
                                  unsigned int flags, struct page **pagep) {
  // Returns 1 with page 0 locked in *pagep and the handle still open, 0 when the caller should go
  // on with an ordinary block write, or a negative error. In the last two cases neither a page nor
  // a handle is left held.
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (pos + len > ext4_get_max_inline_size(inode)) return convert_inline_data_to_extent(mapping, inode, flags);
  struct ext4_inode_loc loc;
  int ret = read_loc(inode, &loc);
  if (ret) return ret;
  handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, HANDLE_INODE, 1, 0, 0);
  if (IS_ERR(handle)) {
    brelse(loc.bh);
    return (int)PTR_ERR(handle);
  }
  ret = ext4_prepare_inline_data(handle, inode, (unsigned int)(pos + len));
  if (ret == -ENOSPC) {
    // The conversion starts a handle of its own with more credits, so this small one has to be
    // stopped first.
    ext4_stop_journal_handle(handle);
    brelse(loc.bh);
    return convert_inline_data_to_extent(mapping, inode, flags);
  }
  struct page *page = nullptr;
  if (!ret) ret = __ext4_journal_get_write_access("ext4_try_to_write_inline_data", __LINE__, handle, loc.bh);
  if (!ret) {
    page = grab_cache_page_write_begin(mapping, 0, flags | AOP_FLAG_NOFS);
    if (!page) ret = -ENOMEM;
  }
  if (!ret) {
    down_read(&ei->xattr_sem);
    // xattr_sem was released after the area was prepared, so the file may have been converted
    // meanwhile. Everything is then undone, and 0 sends the caller to the block path.
    if (!ext4_has_inline_data(inode)) {
      up_read(&ei->xattr_sem);
      unlock_page(page);
      put_page(page);
      ext4_stop_journal_handle(handle);
      brelse(loc.bh);
      return 0;
    }
    if (!PageUptodate(page)) ret = read_inline_page(inode, page);
    up_read(&ei->xattr_sem);
    if (ret >= 0) {
      brelse(loc.bh);
      *pagep = page;
      return 1;
    }
    unlock_page(page);
    put_page(page);
  }
  ext4_stop_journal_handle(handle);
  brelse(loc.bh);
  return ret;
}

int ext4_write_inline_data_end(struct inode *inode, loff_t pos, unsigned int len, unsigned int copied,
                               struct page *page) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  // After a short copy into a page that was not up to date, the bytes not copied are unknown.
  // Reporting 0 makes the caller treat the write as not done.
  if (copied < len && !PageUptodate(page)) return 0;
  struct ext4_inode_loc loc;
  int ret = read_loc(inode, &loc);
  if (ret) {
    ext4_report_errno(inode->i_sb, "ext4_write_inline_data_end", __LINE__, ret);
    return ret;
  }
  bool no_expand = write_lock_xattr(inode);
  // The area was sized for pos + len when the write began. If it no longer covers the copied
  // bytes, ext4_write_inline_data would cut them silently, so this is reported as corruption.
  if (!ext4_has_inline_data(inode) || pos + copied > ei->i_inline_size) {
    WARN_ON(1);
    write_unlock_xattr(inode, no_expand);
    brelse(loc.bh);
    return -EFSCORRUPTED;
  }
  u8 *kaddr = (u8 *)kmap_atomic(page);
  ext4_write_inline_data(inode, &loc, kaddr + pos, (unsigned int)pos, copied);
  kunmap_atomic(kaddr);
  SetPageUptodate(page);
  // The bytes live in the inode now: the page has nothing to write back.
  ClearPageDirty(page);
  write_unlock_xattr(inode, no_expand);
  brelse(loc.bh);
  raise_sizes(inode, pos + copied);
  return (int)copied;
}

// Copies the first len bytes of page 0 back into the inode and returns the inode's buffer with its
// reference held. The caller has to release it; null means that nothing was written.
struct buffer_head *ext4_journalled_write_inline_data(struct inode *inode, unsigned int len, struct page *page) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct ext4_inode_loc loc;
  int ret = read_loc(inode, &loc);
  if (ret) {
    ext4_report_errno(inode->i_sb, "ext4_journalled_write_inline_data", __LINE__, ret);
    return nullptr;
  }
  bool no_expand = write_lock_xattr(inode);
  // Page 0 of a file still kept inline, and no more than the area holds.
  if (WARN_ON(!ext4_has_inline_data(inode) || page->index || len > ei->i_inline_size)) {
    write_unlock_xattr(inode, no_expand);
    brelse(loc.bh);
    return nullptr;
  }
  u8 *kaddr = (u8 *)kmap_atomic(page);
  ext4_write_inline_data(inode, &loc, kaddr, 0, len);
  kunmap_atomic(kaddr);
  write_unlock_xattr(inode, no_expand);
  return loc.bh;
}

int ext4_da_write_inline_data_begin(struct address_space *mapping, struct inode *inode, loff_t pos, unsigned int len,
                                    unsigned int flags, struct page **pagep, void **fsdata) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  int retries = 0;
  struct ext4_inode_loc loc;
  int ret = read_loc(inode, &loc);
  if (ret) return ret;
retry:
  handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, HANDLE_INODE, 1, 0, 0);
  if (IS_ERR(handle)) {
    brelse(loc.bh);
    return (int)PTR_ERR(handle);
  }
  // Preset so that a write too large for the inode and a refusal by ext4_prepare_inline_data take
  // the same conversion path below.
  ret = -ENOSPC;
  if (pos + len <= ext4_get_max_inline_size(inode))
    ret = ext4_prepare_inline_data(handle, inode, (unsigned int)(pos + len));
  if (ret && ret != -ENOSPC) goto stop;
  if (ret == -ENOSPC) {
    ext4_stop_journal_handle(handle);
    ret = da_convert_inline_data_to_extent(mapping, inode, flags, fsdata);
    // loc.bh is kept over the retry, as it is read only once above the label, while the handle is
    // already stopped and gets started anew.
    if (ret == -ENOSPC && ext4_alloc_retry_allowed(inode->i_sb, &retries)) goto retry;
    brelse(loc.bh);
    return ret;
  }
  {
    struct page *page = grab_cache_page_write_begin(mapping, 0, flags | AOP_FLAG_NOFS);
    if (!page) {
      ret = -ENOMEM;
      goto stop;
    }
    down_read(&ei->xattr_sem);
    if (!ext4_has_inline_data(inode)) {
      up_read(&ei->xattr_sem);
      unlock_page(page);
      put_page(page);
      ret = 0;
      goto stop;
    }
    if (!PageUptodate(page)) ret = read_inline_page(inode, page);
    up_read(&ei->xattr_sem);
    // This also replaces the byte count from read_inline_page, so from here on ret is 0 or an
    // error.
    if (ret >= 0) ret = __ext4_journal_get_write_access("ext4_da_write_inline_data_begin", __LINE__, handle, loc.bh);
    if (ret < 0) {
      unlock_page(page);
      put_page(page);
      goto stop;
    }
    brelse(loc.bh);
    *pagep = page;
    return 1;
  }
stop:
  ext4_stop_journal_handle(handle);
  brelse(loc.bh);
  return ret;
}

int ext4_da_write_inline_data_end(struct inode *inode, loff_t pos, unsigned int len, unsigned int copied,
                                  struct page *page) {
  int ret = ext4_write_inline_data_end(inode, pos, len, copied, page);
  unlock_page(page);
  put_page(page);
  if (ret < 0) return ret;
  // This is the handle opened when the write began, found again through the task. It is used to
  // log the new size and is not stopped here, neither on success nor on error.
  handle_t *handle = (handle_t *)current_task->journal_info;
  int err = ext4_journal_mark_inode_dirty(handle, inode, "ext4_da_write_inline_data_end", __LINE__);
  return err ? err : ret;
}

// ---- truncation and conversion --------------------------------------------------------------------------------

int ext4_inline_data_truncate(struct inode *inode, int *has_inline) {
  // Cuts the area to i_size, which the caller has already set. *has_inline is changed only when
  // there is no inline data: 0 then tells the caller to truncate blocks instead.
  struct ext4_incore_inode *ei = EXT4_I(inode);
  handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, HANDLE_INODE, ext4_page_write_credits(inode), 0,
                                             0);
  if (IS_ERR(handle)) return (int)PTR_ERR(handle);
  down_write(&ei->xattr_sem);
  if (!ext4_has_inline_data(inode)) {
    up_write(&ei->xattr_sem);
    *has_inline = 0;
    ext4_stop_journal_handle(handle);
    return 0;
  }
  bool no_expand = ei->i_state_bits & EXT4_STATE_NO_EXPAND;
  ei->i_state_bits |= EXT4_STATE_NO_EXPAND;
  // The inode is listed as an orphan while the area is being cut and taken off again below if it
  // still has links.
  int err = ext4_orphan_add(handle, inode);
  // Zeroed because the brelse below is reached even when the orphan step failed and the record was
  // never read.
  struct ext4_inode_loc loc = {};
  if (!err) err = read_loc(inode, &loc);
  if (!err) err = __ext4_journal_get_write_access("ext4_inline_data_truncate", __LINE__, handle, loc.bh);
  if (!err) {
    down_write(&ei->i_data_sem);
    loff_t size = inode->i_size;
    ei->i_disksize = size;
    if (size < ei->i_inline_size) {
      if (ei->i_inline_size > EXT4_MIN_INLINE_DATA_SIZE) {
        struct ext4_xattr_request req = data_request(nullptr, 0);
        struct ext4_xattr_body_search is;
        err = find_data(inode, &loc, &req, &is);
        if (!err && !is.s.not_found) {
          // Bytes of the value that survive. Cutting an area of 160 to size 100 keeps 40 of them;
          // cutting it to 30 keeps none.
          size_t keep = size > EXT4_MIN_INLINE_DATA_SIZE ? (size_t)size - EXT4_MIN_INLINE_DATA_SIZE : 0;
          u8 *value = keep ? (u8 *)kmalloc(keep, GFP_NOFS) : nullptr;
          if (keep && !value) {
            err = -ENOMEM;
          } else {
            if (keep) memcpy(value, (u8 *)is.s.base + is.s.here->e_value_offs, keep);
            // The pointer stays non-null for an empty value, so the store shrinks the entry and
            // does not remove it: the file remains inline.
            req.value = keep ? (const void *)value : (const void *)empty_value;
            req.value_len = keep;
            err = ext4_xattr_ibody_store(handle, inode, &req, &is);
            kfree(value);
          }
        }
      }
      if (!err) {
        // The tail of the block area is cleared so that a later extension reads zeros and not the
        // old bytes. For size 30, bytes 30 to 59 are zeroed while the inline size stays 60.
        if (size < EXT4_MIN_INLINE_DATA_SIZE)
          memset((u8 *)ext4_raw_inode(&loc)->i_block_area + size, 0, EXT4_MIN_INLINE_DATA_SIZE - (size_t)size);
        ei->i_inline_size = (u16)(size > EXT4_MIN_INLINE_DATA_SIZE ? size : EXT4_MIN_INLINE_DATA_SIZE);
        u8 *value;
        // Called only for its side effect of refreshing i_inline_offset after the store; the value
        // it finds is not used.
        data_entry(inode, ext4_raw_inode(&loc), &value);
      }
    }
    up_write(&ei->i_data_sem);
  }
  brelse(loc.bh);
  if (!no_expand) ei->i_state_bits &= ~EXT4_STATE_NO_EXPAND;
  up_write(&ei->xattr_sem);
  if (inode->i_nlink) ext4_orphan_del(handle, inode);
  if (!err) {
    inode->i_mtime = inode->i_ctime = current_time(inode);
    err = ext4_journal_mark_inode_dirty(handle, inode, "ext4_inline_data_truncate", __LINE__);
    if (inode_is_sync(inode)) ext4_handle_sync(handle);
  }
  ext4_stop_journal_handle(handle);
  return err;
}

// Directories: copies the entries into a new block 0; the caller holds xattr_sem for writing.
int ext4_convert_inline_data_nolock(handle_t *handle, struct inode *inode, struct ext4_inode_loc *loc) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct super_block *sb = inode->i_sb;
  unsigned int inline_size = ei->i_inline_size;
  u8 *buf = (u8 *)kmalloc(inline_size, GFP_NOFS);
  if (!buf) return -ENOMEM;
  int err = ext4_read_inline_data(inode, buf, inline_size, loc);
  // The copy in buf is about to become the only one, so anything short of the full area is treated
  // as corruption before something is dropped.
  if (err >= 0 && (unsigned int)err != inline_size) err = -EFSCORRUPTED;
  if (err < 0) goto out;
  // The entries are checked while the inline area still exists, so a damaged directory is refused
  // unchanged. The leading EXT4_INLINE_DOTDOT_SIZE bytes are skipped, as they are not ordinary
  // entries.
  err = ext4_check_all_de(inode, loc->bh, buf + EXT4_INLINE_DOTDOT_SIZE, (int)(inline_size - EXT4_INLINE_DOTDOT_SIZE));
  if (err) goto out;
  err = destroy_inline_data_nolock(handle, inode);
  if (err) goto out;
  {
    struct ext4_map_request map = {};
    map.m_lblock = 0;
    map.m_len = 1;
    err = ext4_map_blocks(handle, inode, &map, EXT4_GET_BLOCKS_CREATE);
    if (err >= 0 && !(map.m_flags & EXT4_MAP_MAPPED)) err = -EIO;
    struct buffer_head *bh = nullptr;
    if (err >= 0) {
      bh = sb_getblk(sb, map.m_pblock);
      err = bh ? 0 : -ENOMEM;
    }
    if (!err) {
      // The buffer is passed to ext4_finish_convert_inline_dir still locked; only the path where
      // create access fails unlocks it here.
      lock_buffer(bh);
      err = __ext4_journal_get_create_access("ext4_convert_inline_data_nolock", __LINE__, handle, bh);
      if (err) {
        unlock_buffer(bh);
        err = -EIO;
      } else {
        memset(bh->b_bytes, 0, sb->s_blocksize);
        err = ext4_finish_convert_inline_dir(handle, inode, bh, buf, inline_size);
      }
    }
    brelse(bh);
    if (err) {
      // Put the old contents back where they were (a block already mapped is given up).
      memset(ei->i_block_area, 0, sizeof(ei->i_block_area));
      ei->i_flags &= ~EXT4_EXTENTS_FL;
      int e2 = ext4_create_inline_data(handle, inode, inline_size);
      if (!e2) {
        struct ext4_inode_loc again;
        e2 = read_loc(inode, &again);
        if (!e2) {
          ext4_write_inline_data(inode, &again, buf, 0, inline_size);
          ei->i_state_bits |= EXT4_STATE_MAY_INLINE_DATA;
          e2 = ext4_do_update_inode(handle, inode, &again);
        }
      }
      if (e2)
        ext4_sb_printk(sb, KERN_EMERG,
                       "error restoring inline_data for inode -- potential data loss! (inode %lu, error %d)",
                       inode->i_ino, e2);
    }
  }
out:
  kfree(buf);
  return err;
}

// Forces the data out of the inode, whatever its size. Files go through page 0, while directories
// have their entries rebuilt in a block under a handle opened here.
int ext4_convert_inline_data(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (!ext4_has_inline_data(inode)) {
    ei->i_state_bits &= ~EXT4_STATE_MAY_INLINE_DATA;
    return 0;
  }
  if (!(ei->i_state_bits & EXT4_STATE_MAY_INLINE_DATA)) {
    // A delayed conversion is in flight: write-back finishes it.
    int err = filemap_flush(inode->i_mapping);
    if (err || !ext4_has_inline_data(inode)) return err;
  }
  if (!S_ISDIR(inode->i_mode)) return convert_inline_data_to_extent(inode->i_mapping, inode, 0);
  struct ext4_inode_loc loc;
  int err = read_loc(inode, &loc);
  if (err) return err;
  handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, HANDLE_WRITE_PAGE,
                                             ext4_page_write_credits(inode), 0, 0);
  if (IS_ERR(handle)) {
    brelse(loc.bh);
    return (int)PTR_ERR(handle);
  }
  down_write(&ei->xattr_sem);
  bool no_expand = ei->i_state_bits & EXT4_STATE_NO_EXPAND;
  ei->i_state_bits |= EXT4_STATE_NO_EXPAND;
  // Tested again under the lock, as the file may have been converted since the first check; err is
  // still 0 from read_loc in that case.
  if (ext4_has_inline_data(inode)) err = ext4_convert_inline_data_nolock(handle, inode, &loc);
  if (!no_expand) ei->i_state_bits &= ~EXT4_STATE_NO_EXPAND;
  up_write(&ei->xattr_sem);
  brelse(loc.bh);
  int stop = ext4_stop_journal_handle(handle);
  return err ? err : stop;
}

int ext4_inline_data_iomap(struct inode *inode, struct iomap *iomap) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  down_read(&ei->xattr_sem);
  // Stays the result when the file has no inline data, telling the caller to map blocks instead.
  int err = -EAGAIN;
  if (ext4_has_inline_data(inode)) {
    struct ext4_inode_loc loc;
    err = read_loc(inode, &loc);
    if (!err) {
      // Byte address on the device of the block area within the inode table. For block 100 of 4096
      // bytes, a record at offset 256 and the area 40 bytes into it, this is 409600 + 256 + 40 =
      // 409896.
      iomap->addr = ((u64)loc.bh->b_blocknr << inode->i_blkbits) + loc.offset +
                    __builtin_offsetof(struct ext4_disk_inode, i_block_area);
      iomap->offset = 0;
      // The length is cut to i_size, as the area can be larger than the file. It also counts the
      // bytes in the attribute value, though addr points only at the block area.
      u64 len = ei->i_inline_size;
      if ((loff_t)len > i_size_read(inode)) len = (u64)i_size_read(inode);
      iomap->length = len;
      iomap->type = IOMAP_INLINE;
      iomap->flags = 0;
      brelse(loc.bh);
    }
  }
  up_read(&ei->xattr_sem);
  return err;
}
