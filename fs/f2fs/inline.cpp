// f2fs inline data and inline directories: the inline area of an inode block, which files may keep
// their content there, page 0 filled from it, and small directories whose entries live in it
// (lookup, the emptiness test and listing); inline data moved into block 0.
#include "dir.h"
#include "nolvo/bio.h"
#include "nolvo/bug.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fiemap.h"
#include "nolvo/file.h"
#include "nolvo/kernel.h"
#include "nolvo/highmem.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/page-flags.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

// ---- the inline area ---------------------------------------------------------------------------------

u32 f2fs_inline_max(struct inode *inode) {
  // The subtraction is signed because extra attributes and xattrs together can exceed the address
  // array; the result is then 0 instead of a huge unsigned number. With an i_extra_isize of 36 and
  // 50 xattr words, 9 + 50 + 1 = 60 slots are lost, so the area is 240 bytes shorter than the
  // array.
  const f2fs_mem_inode *fi = F2FS_I(inode);
  // The address array less the extra attributes, the inline xattrs and the slot kept for block 0.
  const s32 words = (s32)(ADDRS_PER_INODE - 1) - (s32)(fi->i_extra_isize / 4) - (s32)fi->i_inline_xattr_size;
  return words > 0 ? 4 * (u32)words : 0;
}

// The index skips the extra attributes and then one more slot, the one that holds the address of
// block 0. With an i_extra_isize of 36 that slot is addr[9] and the area starts at addr[10].
// Conversion depends on this gap: it can reserve block 0 while the inline bytes are still in
// place.
u8 *f2fs_inline_area(struct inode *inode, struct page *inode_page) {
  return (u8 *)&f2fs_node_of(inode_page)->inode.addr[F2FS_I(inode)->i_extra_isize / 4 + 1];
}

bool f2fs_inline_data_allowed(struct inode *inode) {
  if (f2fs_inode_has_state(inode, FI_ATOMIC_FILE)) return false;
  if (!S_ISREG(inode->i_mode) && !S_ISLNK(inode->i_mode)) return false;
  // A size equal to the area still fits; one byte more does not.
  if (i_size_read(inode) > (loff_t)f2fs_inline_max(inode)) return false;
  // Regular files whose content needs work after reading (decryption, decompression) stay in blocks.
  if (S_ISREG(inode->i_mode) && (f2fs_inode_encrypted(inode) || f2fs_inode_has_state(inode, FI_COMPRESSED_FILE)))
    return false;
  return true;
}

// Checks an inode that already carries the inline data flag against the conditions under which it
// could have it. Without the flag there is nothing to contradict, so the answer is false.
bool f2fs_inline_flag_inconsistent(struct inode *inode) {
  if (!f2fs_inode_has_state(inode, FI_INLINE_DATA)) return false;
  const f2fs_mem_inode *fi = F2FS_I(inode);
  if (f2fs_inode_has_state(inode, FI_ATOMIC_FILE) || (!S_ISREG(inode->i_mode) && !S_ISLNK(inode->i_mode)) ||
      i_size_read(inode) > (loff_t)f2fs_inline_max(inode))
    return true;
  // Read before the VFS flags are derived: the record's encryption and verity advice and compression flag.
  constexpr u8 ADVISE_VERITY = 0x40;
  // Symlinks are left out here, just as f2fs_inline_data_allowed lets an encrypted symlink stay
  // inline.
  return S_ISREG(inode->i_mode) &&
         ((fi->advise & (FADVISE_ENCRYPT_BIT | ADVISE_VERITY)) || (fi->file_flags & FILE_COMPRESSED_FL));
}

bool f2fs_inline_dentry_allowed(struct inode *inode) {
  return f2fs_test_opt(F2FS_SB(inode->i_sb), OPT_INLINE_DENTRY) && S_ISDIR(inode->i_mode);
}

void f2fs_copy_inline_data_to_page(struct page *page, struct page *inode_page) {
  // A page that is already up to date may hold newer bytes than the inode, so it must not be
  // overwritten.
  if (PageUptodate(page)) return;
  struct inode *inode = page->mapping->host;
  if (WARN_ON(page->index)) f2fs_set_need_fsck(F2FS_SB(inode->i_sb));
  const u32 max = f2fs_inline_max(inode);
  u8 *dst = (u8 *)kmap_atomic(page);
  memcpy(dst, f2fs_inline_area(inode, inode_page), max);
  // The area is smaller than a block, so the rest has to be zeroed or stale memory would show up
  // as file content. With 4096-byte blocks and an area of 3488 bytes, bytes 3488 to 4095 are
  // cleared.
  memset(dst + max, 0, BLKSIZE - max);
  kunmap_atomic(dst);
  SetPageUptodate(page);
}

// Takes a locked page. It is unlocked on success and when the inode page can't be read, but stays
// locked with -EAGAIN, so callers must treat that result differently.
int f2fs_read_inline_page(struct inode *inode, struct page *page) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  struct page *ipage = f2fs_read_node_page(fs, (u32)inode->i_ino);
  if (IS_ERR(ipage)) {
    unlock_page(page);
    return (int)PTR_ERR(ipage);
  }
  if (!f2fs_inode_has_state(inode, FI_INLINE_DATA)) {
    // Converted meanwhile: the caller reads the page from its block, still locked.
    f2fs_put_node_page(ipage, true);
    return -EAGAIN;
  }
  // Inline content reaches no further than page 0, so any later page is a hole and reads as zeros.
  if (page->index) {
    void *dst = kmap_atomic(page);
    memset(dst, 0, BLKSIZE);
    kunmap_atomic(dst);
  } else {
    f2fs_copy_inline_data_to_page(page, ipage);
  }
  if (!PageUptodate(page)) SetPageUptodate(page);
  f2fs_put_node_page(ipage, true);
  unlock_page(page);
  return 0;
}

// ---- moving inline data into a block ---------------------------------------------------------------------

void f2fs_truncate_inline_data(struct inode *inode, struct page *ipage, u64 from) {
  const u32 max = f2fs_inline_max(inode);
  // Besides skipping needless work, this keeps max - from below from wrapping around.
  if (from >= max) return;
  // The inode page may be on its way to disk; its bytes must not change until that write is done.
  f2fs_wait_page_writeback_done(F2FS_SB(inode->i_sb), ipage, NODE, true, true);
  memset(f2fs_inline_area(inode, ipage) + from, 0, max - (u32)from);
  f2fs_node_page_mark_dirty(ipage);
  // Only a cut to 0 leaves no content, so only then is FI_DATA_EXIST cleared. A cut at 100 keeps
  // bytes 0 to 99 and the flag with them.
  if (!from) {
    F2FS_I(inode)->state_bits &= ~(1ul << FI_DATA_EXIST);
    f2fs_note_inode_dirty(inode, true);
  }
}

// Stores page 0 back into the inode instead of writing a data block. -EAGAIN means the file
// stopped being inline in the meantime and nothing was copied.
int f2fs_copy_page_to_inline_data(struct inode *inode, struct page *page) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_dnode_handle dn;
  f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
  dn.inode = inode;
  int err = f2fs_find_dnode_for_index(&dn, 0, DNODE_LOOKUP);
  if (err) return err;
  if (!f2fs_inode_has_state(inode, FI_INLINE_DATA)) {
    f2fs_dnode_handle_release(&dn);
    return -EAGAIN;
  }
  if (WARN_ON(page->index)) f2fs_set_need_fsck(fs);
  f2fs_wait_page_writeback_done(fs, dn.inode_page, NODE, true, true);
  const void *src = kmap_atomic(page);
  // The whole area is copied whatever the file size, so the page's bytes past the end of the file
  // go into the inode too.
  memcpy(f2fs_inline_area(inode, dn.inode_page), src, f2fs_inline_max(inode));
  kunmap_atomic((void *)src);
  f2fs_node_page_mark_dirty(dn.inode_page);
  f2fs_untag_dirty_page(page);
  F2FS_I(inode)->state_bits |= (1ul << FI_APPEND_WRITE) | (1ul << FI_DATA_EXIST);
  f2fs_note_inode_dirty(inode, false);
  page_flag_clear(dn.inode_page, PG_owner_priv_1);  // no longer pending
  f2fs_dnode_handle_release(&dn);
  return 0;
}

// Moves the content in an order that survives failure: reserve block 0, fill the page, write it
// and wait, and only then wipe the inline copy. Until that wipe the inode still holds the data.
// Without FI_DATA_EXIST there is nothing to move, and dropping the inline flag is enough.
int f2fs_convert_inline_page(f2fs_dnode_handle *dn, struct page *page) {
  struct inode *inode = dn->inode;
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  if (fi->state_bits & (1ul << FI_DATA_EXIST)) {
    struct page *ipage = dn->inode_page;
    int err = f2fs_reserve_block_at_index(dn, 0);
    if (err) return err;
    f2fs_node_info ni;
    err = f2fs_lookup_node_info(fs, dn->nid, &ni);
    if (err) {
      // The reservation made above has to be given back, since no data will be written to it.
      f2fs_release_dnode_blocks(dn, 1);
      f2fs_dnode_handle_release(dn);
      return err;
    }
    // A fresh reservation leaves NEW_ADDR in the slot. Any other value means the slot already had
    // an address, which an inline file must not have, so the conversion stops before overwriting
    // anything.
    if (dn->data_blkaddr != NEW_ADDR) {
      const u32 a = dn->data_blkaddr;
      f2fs_dnode_handle_release(dn);
      f2fs_set_need_fsck(fs);
      f2fs_sb_printk(fs, KERN_WARNING "%s: corrupted inline inode ino=%lx, i_addr[0]:0x%x, run fsck to fix.",
                     "f2fs_convert_inline_page", inode->i_ino, a);
      return -EUCLEAN;
    }
    if (WARN_ON(PageWriteback(page))) f2fs_set_need_fsck(fs);
    f2fs_copy_inline_data_to_page(page, ipage);
    // The page is dirtied first so that clear_page_dirty_for_io finds it dirty whatever its
    // earlier state; the result decides below whether the dirty count is lowered.
    set_page_dirty(page);
    const bool dirty = clear_page_dirty_for_io(page);
    set_page_writeback(page);
    ClearPageError(page);
    f2fs_io_request req = {};
    req.fs = fs;
    req.ino = (u32)inode->i_ino;
    req.type = DATA;
    req.op = REQ_OP_WRITE;
    req.op_flags = REQ_SYNC_IO | REQ_PRIO_IO;
    req.old_blkaddr = NEW_ADDR;
    req.page = page;
    req.node_version = ni.version;
    req.io_kind = FS_DATA_IO;
    fi->state_bits |= 1ul << FI_HOT_DATA;
    err = f2fs_write_data_to_new_block(dn, &req, f2fs_data_placement(inode, page));
    // When the write fails, writeback is ended here so that waiters on the page are not left
    // hanging. Otherwise the wait makes sure the block is written before the inline copy is
    // erased.
    if (err) end_page_writeback(page);
    else f2fs_wait_page_writeback_done(fs, page, DATA, true, true);
    if (dirty) f2fs_account_clean_page(inode);
    if (err) {
      // The data stays in the inode; the page becomes dirty again for a later try.
      set_page_dirty(page);
      f2fs_dnode_handle_release(dn);
      return err;
    }
    fi->state_bits |= 1ul << FI_APPEND_WRITE;
    // Starting from 0, this also clears FI_DATA_EXIST.
    f2fs_truncate_inline_data(inode, ipage, 0);
    page_flag_clear(ipage, PG_owner_priv_1);  // the inline-pending mark
  }
  fi->state_bits &= ~(1ul << FI_INLINE_DATA);
  f2fs_note_inode_dirty(inode, true);
  f2fs_dnode_handle_release(dn);
  return 0;
}

// Locks are taken in the order page 0, cp_rwsem, inode page, and the helper runs with all three
// held.
int f2fs_convert_inline_to_blocks(struct inode *inode) {
  // A cheap early exit without locks; the flag is tested again below once the inode page is held,
  // because another task may have converted the file by then.
  if (!f2fs_inode_has_state(inode, FI_INLINE_DATA)) return 0;
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  struct page *page = grab_cache_page_write_begin(inode->i_mapping, 0, AOP_FLAG_NOFS);
  if (!page) return -ENOMEM;
  // Held shared over the whole move, so that whoever takes it exclusively never sees a block
  // reserved but the inline state not yet settled.
  down_read(&fs->cp_rwsem);
  struct page *ipage = f2fs_read_node_page(fs, (u32)inode->i_ino);
  int err = 0;
  bool node_changed = false;
  if (IS_ERR(ipage)) {
    err = (int)PTR_ERR(ipage);
  } else {
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, ipage, ipage, 0);
    dn.inode = inode;
    dn.inode_page_locked = true;
    if (f2fs_inode_has_state(inode, FI_INLINE_DATA)) err = f2fs_convert_inline_page(&dn, page);
    // Read before the handle is released, for use after the locks are dropped.
    node_changed = dn.node_changed;
    f2fs_dnode_handle_release(&dn);
  }
  up_read(&fs->cp_rwsem);
  unlock_page(page);
  put_page(page);
  // Called only after the semaphore and the page have been let go, and only when the conversion
  // succeeded.
  if (!err) f2fs_balance_free_space(fs, node_changed);
  return err;
}

// Roll-forward: the inline state and content of the inode as the logged inode block has them. 1 when
// the inline data came back from the log, 0 when there is none to restore, or an error.
int f2fs_recover_inline_area(struct inode *inode, const f2fs_disk_node_block *logged) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  // The block type is tested first because inline_flags has a meaning only in an inode block.
  const bool logged_inline = f2fs_is_inode_block(logged) && (logged->inode.inline_flags & INLINE_DATA);
  const bool mem_inline = f2fs_inode_has_state(inode, FI_INLINE_DATA);
  // The log has the file in blocks or empty: the inline copy is wiped and the flag dropped, and 0
  // tells the caller that no inline data was restored.
  if (mem_inline && !logged_inline) {
    struct page *ipage = f2fs_read_node_page(fs, (u32)inode->i_ino);
    if (IS_ERR(ipage)) return (int)PTR_ERR(ipage);
    f2fs_truncate_inline_data(inode, ipage, 0);
    F2FS_I(inode)->state_bits &= ~(1ul << FI_INLINE_DATA);
    f2fs_note_inode_dirty(inode, true);
    f2fs_put_node_page(ipage, true);
    return 0;
  }
  if (!logged_inline) return 0;
  // The inline area overlays the address slots, so existing blocks must be freed before the copy;
  // otherwise their addresses would be overwritten and the blocks lost.
  if (!mem_inline) {
    int err = f2fs_truncate_file_blocks(inode, 0, false);
    if (err) return err;
  }
  struct page *ipage = f2fs_read_node_page(fs, (u32)inode->i_ino);
  if (IS_ERR(ipage)) return (int)PTR_ERR(ipage);
  f2fs_wait_page_writeback_done(fs, ipage, NODE, true, true);
  // The logged block is read at the same byte offset as the area in the current inode block, so
  // both must agree on i_extra_isize.
  const u32 ofs = (u32)(f2fs_inline_area(inode, ipage) - (u8 *)f2fs_node_of(ipage));
  memcpy(f2fs_inline_area(inode, ipage), (const u8 *)logged + ofs, f2fs_inline_max(inode));
  F2FS_I(inode)->state_bits |= (1ul << FI_INLINE_DATA) | (1ul << FI_DATA_EXIST);
  // The inode block's inline flags follow with the inode's next write.
  f2fs_note_inode_dirty(inode, true);
  f2fs_node_page_mark_dirty(ipage);
  f2fs_put_node_page(ipage, true);
  return 1;
}

// ---- inline directories --------------------------------------------------------------------------------

namespace {

// Slots of an inline directory: each costs an entry record, a name slot and one bitmap bit.
u32 inline_dir_slots(struct inode *dir) {
  // Counted in bits, because the bitmap share is one bit. With 11-byte records and 8-byte name
  // slots a slot costs 8 * 19 + 1 = 153 bits, so 3488 bytes give 27904 / 153 = 182 slots, rounded
  // down.
  return f2fs_inline_max(dir) * 8 / (8 * (sizeof(f2fs_disk_dirent) + DENTRY_SLOT_LEN) + 1);
}

}  // namespace

// The bitmap sits at the front, while records and names are packed against the end, with any spare
// bytes between. For 182 slots in 3488 bytes, as sized above, the bitmap takes 23 bytes, records
// start at 30 and names at 2032.
void f2fs_inline_view(f2fs_dentry_view *v, struct inode *dir, u8 *area) {
  const u32 max = f2fs_inline_max(dir);
  const u32 n = inline_dir_slots(dir);
  v->dir = dir;
  v->bitmap = area;
  v->bitmap_bytes = (n + 7) / 8;
  v->entries = (f2fs_disk_dirent *)(area + max - (sizeof(f2fs_disk_dirent) + DENTRY_SLOT_LEN) * n);
  v->names = (u8(*)[DENTRY_SLOT_LEN])(area + max - DENTRY_SLOT_LEN * n);
  v->max_slots = n;
}

namespace {

// The directory's inode page, locked, with its inline view; or an error pointer.
struct page *inline_dir_page(struct inode *dir, f2fs_dentry_view *v) {
  struct page *ipage = f2fs_read_node_page(F2FS_SB(dir->i_sb), (u32)dir->i_ino);
  // On an error pointer the view stays unset and must not be used.
  if (!IS_ERR(ipage)) f2fs_inline_view(v, dir, f2fs_inline_area(dir, ipage));
  return ipage;
}

}  // namespace

// The returned entry points into the inode page, so on a hit the caller gets the page reference
// through res_page and must drop it. A null result leaves *res_page untouched when the name is
// absent and puts an error pointer there when the read failed.
f2fs_disk_dirent *f2fs_inline_dir_lookup(struct inode *dir, const f2fs_name_key *key, struct page **res_page) {
  f2fs_dentry_view v;
  struct page *ipage = inline_dir_page(dir, &v);
  if (IS_ERR(ipage)) {
    *res_page = ipage;
    return nullptr;
  }
  f2fs_disk_dirent *de = f2fs_view_find_entry(&v, key, nullptr);
  unlock_page(ipage);
  if (de)
    *res_page = ipage;
  else
    put_page(ipage);
  return de;
}

bool f2fs_inline_dir_has_room(struct inode *dir, struct page *inode_page, const f2fs_name_key *key) {
  f2fs_dentry_view v;
  f2fs_inline_view(&v, dir, f2fs_inline_area(dir, inode_page));
  // The name needs a run of adjacent free slots; a start at or past max_slots means there is none.
  return f2fs_view_find_room(v.bitmap, f2fs_dir_slots(key->disk_name_len), v.max_slots) < v.max_slots;
}

bool f2fs_inline_dir_is_empty(struct inode *dir) {
  f2fs_dentry_view v;
  struct page *ipage = inline_dir_page(dir, &v);
  // A read error counts as not empty, so a directory that could not be checked is not taken for an
  // empty one.
  if (IS_ERR(ipage)) return false;
  // The search starts at slot 2, since slots 0 and 1 belong to "." and "..".
  const bool empty = f2fs_next_used_slot(v.bitmap, v.max_slots, 2) >= v.max_slots;
  f2fs_put_node_page(ipage, true);
  return empty;
}

int f2fs_inline_dir_readdir(struct file *file, struct dir_context *ctx) {
  struct inode *dir = file_inode(file);
  // The position counts slots, and max_slots serves as the end mark set below.
  if (ctx->pos == (loff_t)inline_dir_slots(dir)) return 0;  // listed to the end
  f2fs_dentry_view v;
  struct page *ipage = inline_dir_page(dir, &v);
  if (IS_ERR(ipage)) return (int)PTR_ERR(ipage);
  // Handing out entries can fault on the user's buffer, so the lock is dropped first; the
  // reference keeps the page in memory.
  unlock_page(ipage);
  int err = f2fs_fill_dentries(ctx, &v, 0);
  if (!err) ctx->pos = v.max_slots;
  put_page(ipage);
  // A positive result is not an error: it becomes 0, and the position is not moved to the end
  // mark, so a later call can go on.
  return err < 0 ? err : 0;
}

// ---- fiemap of inline content ------------------------------------------------------------------------------

int f2fs_fiemap_inline(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  struct page *ipage = f2fs_read_node_page(fs, (u32)inode->i_ino);
  if (IS_ERR(ipage)) return (int)PTR_ERR(ipage);
  // Stays the answer when the content is not inline, so the caller can map the blocks instead.
  int err = -EAGAIN;
  const bool inline_here = (S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode))
                               ? f2fs_inode_has_state(inode, FI_INLINE_DATA)
                               : S_ISDIR(inode->i_mode) && f2fs_inode_has_state(inode, FI_INLINE_DENTRY);
  if (inline_here) {
    err = 0;
    u64 ilen = min((u64)f2fs_inline_max(inode), (u64)(u32)i_size_read(inode));
    // Clips the request to the content; a start at or past its end reports no extent and returns
    // 0. With 1000 bytes, start 200 and len 300, ilen becomes 500 and then 300.
    if (start < ilen) {
      if (start + len < ilen) ilen = start + len;
      ilen -= start;
      f2fs_node_info ni;
      err = f2fs_lookup_node_info(fs, (u32)inode->i_ino, &ni);
      if (!err) {
        // The inline area starts one address slot (4 bytes) past the extra attributes; the extent
        // names the area's start whatever part of it was asked for.
        const u64 area = __builtin_offsetof(f2fs_disk_inode, addr) + 4 + F2FS_I(inode)->i_extra_isize;
        // Byte address on the device: the inode block's address scaled to bytes plus the area's
        // offset within it. Block 1000 with 4096-byte blocks gives 4096000 + area.
        const u64 phys = ((u64)ni.blkaddr << fs->log_blocksize) + area;
        err = fiemap_fill_next_extent(info, start, phys, ilen,
                                      FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_LAST);
      }
    }
  }
  f2fs_put_node_page(ipage, true);
  return err;
}
