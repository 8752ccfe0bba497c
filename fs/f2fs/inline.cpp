// f2fs inline data and inline directories: the inline area of an inode block, which files may keep
// their content there, page 0 filled from it, and small directories whose entries live in it
// (lookup, the emptiness test and listing).
#include "dir.h"
#include "nolvo/bug.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/highmem.h"
#include "nolvo/pagemap.h"
#include "nolvo/page-flags.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

// ---- the inline area ---------------------------------------------------------------------------------

u32 f2fs_inline_max(struct inode *inode) {
  const f2fs_mem_inode *fi = F2FS_I(inode);
  // The address array less the extra attributes, the inline xattrs and the slot kept for block 0.
  const s32 words = (s32)(ADDRS_PER_INODE - 1) - (s32)(fi->i_extra_isize / 4) - (s32)fi->i_inline_xattr_size;
  return words > 0 ? 4 * (u32)words : 0;
}

u8 *f2fs_inline_area(struct inode *inode, struct page *inode_page) {
  return (u8 *)&f2fs_node_of(inode_page)->inode.addr[F2FS_I(inode)->i_extra_isize / 4 + 1];
}

bool f2fs_inline_data_allowed(struct inode *inode) {
  if (f2fs_inode_has_state(inode, FI_ATOMIC_FILE)) return false;
  if (!S_ISREG(inode->i_mode) && !S_ISLNK(inode->i_mode)) return false;
  if (i_size_read(inode) > (loff_t)f2fs_inline_max(inode)) return false;
  // Regular files whose content needs work after reading (decryption, decompression) stay in blocks.
  if (S_ISREG(inode->i_mode) && (f2fs_inode_encrypted(inode) || f2fs_inode_has_state(inode, FI_COMPRESSED_FILE)))
    return false;
  return true;
}

bool f2fs_inline_dentry_allowed(struct inode *inode) {
  return f2fs_test_opt(F2FS_SB(inode->i_sb), OPT_INLINE_DENTRY) && S_ISDIR(inode->i_mode);
}

void f2fs_copy_inline_data_to_page(struct page *page, struct page *inode_page) {
  if (PageUptodate(page)) return;
  struct inode *inode = page->mapping->host;
  if (WARN_ON(page->index)) f2fs_set_need_fsck(F2FS_SB(inode->i_sb));
  const u32 max = f2fs_inline_max(inode);
  u8 *dst = (u8 *)kmap_atomic(page);
  memcpy(dst, f2fs_inline_area(inode, inode_page), max);
  memset(dst + max, 0, BLKSIZE - max);
  kunmap_atomic(dst);
  SetPageUptodate(page);
}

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

// ---- inline directories --------------------------------------------------------------------------------

namespace {

// Slots of an inline directory: each costs an entry record, a name slot and one bitmap bit.
u32 inline_dir_slots(struct inode *dir) {
  return f2fs_inline_max(dir) * 8 / (8 * (sizeof(f2fs_disk_dirent) + DENTRY_SLOT_LEN) + 1);
}

}  // namespace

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
  if (!IS_ERR(ipage)) f2fs_inline_view(v, dir, f2fs_inline_area(dir, ipage));
  return ipage;
}

}  // namespace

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
  return f2fs_view_find_room(v.bitmap, f2fs_dir_slots(key->disk_name_len), v.max_slots) < v.max_slots;
}

bool f2fs_inline_dir_is_empty(struct inode *dir) {
  f2fs_dentry_view v;
  struct page *ipage = inline_dir_page(dir, &v);
  if (IS_ERR(ipage)) return false;
  const bool empty = f2fs_next_used_slot(v.bitmap, v.max_slots, 2) >= v.max_slots;
  f2fs_put_node_page(ipage, true);
  return empty;
}

int f2fs_inline_dir_readdir(struct file *file, struct dir_context *ctx) {
  struct inode *dir = file_inode(file);
  if (ctx->pos == (loff_t)inline_dir_slots(dir)) return 0;  // listed to the end
  f2fs_dentry_view v;
  struct page *ipage = inline_dir_page(dir, &v);
  if (IS_ERR(ipage)) return (int)PTR_ERR(ipage);
  unlock_page(ipage);
  int err = f2fs_fill_dentries(ctx, &v, 0);
  if (!err) ctx->pos = v.max_slots;
  put_page(ipage);
  return err < 0 ? err : 0;
}
