// f2fs directory operations on the write side: entries added level by level (growing the directory),
// deleted (giving back blocks left empty) and repointed, the new child prepared in its inode page, the
// link counts of parent and child kept in step, and the same for directories kept inline in their inode
// with their conversion to blocks when a name no longer fits.
#include "dir.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/jiffies.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

namespace {


// Changes a directory under page locks, with each page's writeback waited for before its bytes
// change. An add tries the inline area first; when the name has no room there, the directory is
// converted and the same add goes on in hashed blocks. Both ways meet in a shared step that
// prepares the child's inode page before the slot is written, then update the parent, then release
// the child's i_sem. The child's FI_NEW_INODE and FI_INC_LINK bits carry the kind of add through
// these steps and are cleared only in the parent update, so that order matters. Deletes clear slot
// bits first and drop link counts last.
void note_request(f2fs_instance *fs) { f2fs_note_event_time(fs, f2fs_event::request); }

// The enum value is a bit number, not a mask. The update is a plain read-modify-write, so callers
// rely on whatever lock already covers the inode's state.
void set_state(struct inode *inode, f2fs_inode_state b) { F2FS_I(inode)->state_bits |= 1ul << b; }
void clear_state(struct inode *inode, f2fs_inode_state b) { F2FS_I(inode)->state_bits &= ~(1ul << b); }

void stamp_mc_time(struct inode *inode) { inode->i_mtime = inode->i_ctime = current_time(inode); }

// The inline-xattr size of a directory that leaves the inline state: without flexible inline xattrs
// and without inline xattrs of its own it had the size only for its inline entries.
void leave_inline_state(struct inode *dir) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  clear_state(dir, FI_INLINE_DENTRY);
  if (!f2fs_has_feature(fs, FEAT_FLEXIBLE_INLINE_XATTR) && !f2fs_inode_has_state(dir, FI_INLINE_XATTR))
    F2FS_I(dir)->i_inline_xattr_size = 0;
}

}  // namespace

// ---- data pages for new content ------------------------------------------------------------------------

struct page *f2fs_new_data_page_for_write(struct inode *inode, struct page *ipage, u32 index, bool extend) {
  // Returns the page of block `index` locked and held, with its block reserved. A given `ipage` is
  // the locked inode page: it stays held on success, while a failure costs the caller one
  // reference and the lock, as the early exit below shows.
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  struct page *page = grab_cache_page_write_begin(inode->i_mapping, index, AOP_FLAG_NOFS);
  if (!page) {
    if (ipage) f2fs_put_node_page(ipage, true);
    return (struct page *)ERR_PTR(-ENOMEM);
  }
  f2fs_dnode_handle dn;
  f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, ipage, nullptr, 0);
  dn.inode = inode;
  dn.inode_page_locked = ipage != nullptr;
  int err = f2fs_reserve_block_at_index(&dn, index);
  if (err) {
    unlock_page(page);
    put_page(page);
    return (struct page *)ERR_PTR(err);
  }
  // With a given inode page the handle keeps it; a separate direct node is released here.
  if (ipage && dn.node_page && dn.node_page != ipage) f2fs_put_node_page(dn.node_page, true);
  // A page already up to date is used as it is. Otherwise a freshly reserved block (NEW_ADDR) has
  // no content on disk and is zeroed, while a block with a real address must be read, or its old
  // entries would be lost.
  if (!PageUptodate(page)) {
    if (dn.data_blkaddr == NEW_ADDR) {
      zero_page_segments(page, 0, PAGE_SIZE, 0, 0);
      SetPageUptodate(page);
    } else {
      unlock_page(page);
      put_page(page);
      // A caller that passes the inode page is building a new inode, whose blocks cannot have an
      // address yet. Finding one means damaged metadata, so fsck is requested and the block is
      // still read.
      if (ipage) {
        WARN_ON(1);
        f2fs_set_need_fsck(fs);
      }
      page = f2fs_get_locked_data_page(inode, index, true);
      if (IS_ERR(page)) return page;
    }
  }
  // Block `index` needs a size of index + 1 blocks: index 2 needs three. A larger size is left
  // alone, so filling a hole inside the directory does not shrink it.
  if (extend && i_size_read(inode) < (loff_t)(index + 1) * BLKSIZE) {
    // Sampled before the size change notes the inode dirty, since afterwards the bit could no
    // longer tell whether the inode was clean. Only a previously clean inode gets FI_AUTO_RECOVER.
    const bool recover = !f2fs_inode_has_state(inode, FI_DIRTY_INODE);
    i_size_write(inode, (loff_t)(index + 1) * BLKSIZE);
    f2fs_note_inode_dirty(inode, true);
    if (recover) set_state(inode, FI_AUTO_RECOVER);
  }
  return page;
}

// ---- the child's inode page and the link counts ---------------------------------------------------------

struct page *f2fs_dir_init_new_inode(struct inode *inode, struct inode *dir, const f2fs_name_key *key,
                                     struct page *dir_ipage) {
  // Returns the child's inode page locked and held, or an error pointer with nothing held. A new
  // inode gets its page here, and a new directory its dot entries too; an existing inode's page is
  // read. Both callers hold the child's i_sem for writing. A null `key` means a child without a
  // name, as for a tmpfile.
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  struct page *page;
  int err = 0;
  if (f2fs_inode_has_state(inode, FI_NEW_INODE)) {
    page = f2fs_create_inode_page(inode);
    if (IS_ERR(page)) return page;
    if (S_ISDIR(inode->i_mode)) {
      if (f2fs_inode_has_state(inode, FI_INLINE_DENTRY)) {
        f2fs_inline_dir_make_empty(inode, dir, page);
      } else {
        // The new inode's page is held: block 0 hangs off it directly.
        get_page(page);
        struct page *dpage = f2fs_new_data_page_for_write(inode, page, 0, true);
        if (IS_ERR(dpage)) {
          err = (int)PTR_ERR(dpage);
          // The getter released our extra hold (unlocking the page): lock it again for the error path.
          lock_page(page);
          goto fail;
        }
        put_page(page);
        f2fs_dentry_view v;
        f2fs_block_view(&v, inode, (f2fs_dir_block *)kmap(dpage));
        f2fs_view_init_dots(inode, dir, &v);
        kunmap(dpage);
        set_page_dirty(dpage);
        unlock_page(dpage);
        put_page(dpage);
      }
    }
    if (f2fs_inode_encrypted(inode)) {
      err = -EOPNOTSUPP;
      goto fail;
    }
  } else {
    page = f2fs_read_node_page(fs, (u32)inode->i_ino);
    if (IS_ERR(page)) return page;
  }
  if (key) {
    // The name is also kept in the child's own inode. The page may be under writeback from an
    // earlier change, so that has to end before its bytes are altered.
    f2fs_wait_page_writeback_done(fs, page, NODE, true, true);
    f2fs_disk_inode *ri = &f2fs_node_of(page)->inode;
    ri->name_len = key->disk_name_len;
    memcpy(ri->name, key->disk_name, key->disk_name_len);
    f2fs_node_page_mark_dirty(page);
    if (f2fs_inode_encrypted(dir)) F2FS_I(inode)->advise |= FADVISE_ENC_NAME_BIT;
  }
  // Set when an inode that already exists gains a name. A count of 0 means the inode is on the
  // orphan list, as a fully unlinked one is; it must leave the list, or it would still be treated
  // as due for deletion although it has a name again.
  if (f2fs_inode_has_state(inode, FI_INC_LINK)) {
    // The inode records a single parent in pino, which cannot describe a file reachable through
    // several names, so the file is marked. Directories have one parent and are left out.
    if (!S_ISDIR(inode->i_mode)) F2FS_I(inode)->advise |= FADVISE_LOST_PINO_BIT;
    if (inode->i_nlink == 0) f2fs_orphan_list_remove(fs, (u32)inode->i_ino);
    inc_nlink(inode);
    f2fs_note_inode_dirty(inode, false);
  }
  return page;
fail:
  // The link count is written as zero into the page before it is released, so the half-made inode
  // does not look like a live one.
  clear_nlink(inode);
  f2fs_store_inode_to_page(inode, page);
  f2fs_put_node_page(page, true);
  return (struct page *)ERR_PTR(err);
}

// Runs after the entry is stored, with the child's i_sem still held. `depth` is the number of hash
// levels in use, 0 for an inline directory. A null `inode`, as in the rehash, moves existing
// entries about: times and depth change, link counts do not.
void f2fs_dir_update_parent(struct inode *dir, struct inode *inode, u32 depth) {
  // A raised link count is marked for sync, so that the checkpoint an fsync may force writes it
  // with the new entry (else the parent lost the link at a power cut).
  bool links = false;
  if (inode && f2fs_inode_has_state(inode, FI_NEW_INODE)) {
    if (S_ISDIR(inode->i_mode)) {
      // The ".." of a new subdirectory is a link to its parent. Plain files add none.
      inc_nlink(dir);
      links = true;
    }
    // Cleared only now because the entry store reads the bit to decide whether the inode must be
    // copied into its page.
    clear_state(inode, FI_NEW_INODE);
    f2fs_note_inode_dirty(inode, true);
  }
  stamp_mc_time(dir);
  f2fs_note_inode_dirty(dir, links);
  if (F2FS_I(dir)->dir_depth != depth) {
    F2FS_I(dir)->dir_depth = depth;
    f2fs_note_inode_dirty(dir, true);
  }
  // The raise was done while the inode page was prepared. A bit left set would raise the count
  // again at the next add.
  if (inode) clear_state(inode, FI_INC_LINK);
}

// Removing a file takes one link from it. Removing a directory takes one from the parent, for
// "..", and two from the directory itself, for its name and its ".": an empty one goes from 2 to
// 0.
void f2fs_dir_drop_nlink(struct inode *dir, struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  down_write(&F2FS_I(inode)->i_sem);
  if (S_ISDIR(inode->i_mode)) f2fs_drop_link(dir);
  inode->i_ctime = current_time(inode);
  f2fs_drop_link(inode);
  if (S_ISDIR(inode->i_mode)) {
    f2fs_drop_link(inode);
    i_size_write(inode, 0);
  }
  up_write(&F2FS_I(inode)->i_sem);
  // An inode without links goes on the orphan list, so its blocks can be freed even if the system
  // stops first. When links remain, the orphan place is given back, so callers come here with one
  // reserved.
  if (inode->i_nlink == 0) f2fs_orphan_list_add(inode);
  else f2fs_orphan_unreserve(fs);
}

void f2fs_drop_link(struct inode *inode) {
  // A link count already at 0 is damage seen by the caller; it stays at 0.
  if (inode->i_nlink) drop_nlink(inode);
  f2fs_note_inode_dirty(inode, true);
}

// ---- entries in directory blocks ------------------------------------------------------------------------

// Stores the entry for `ino` at `slot` of view `v` (in `page`), and finishes the child. The child's
// i_sem is taken here and stays held for the caller, which releases it after updating the parent,
// whatever the result.
static int store_entry(struct inode *dir, const f2fs_name_key *key, struct inode *inode, u32 ino, u16 mode,
                       const f2fs_dentry_view *v, u32 slot, struct page *dir_ipage) {
  struct page *ipage = nullptr;
  if (inode) {
    down_write(&F2FS_I(inode)->i_sem);
    // The step that can fail comes before the slot is written, so an error leaves the directory
    // block as it was.
    ipage = f2fs_dir_init_new_inode(inode, dir, key, dir_ipage);
    if (IS_ERR(ipage)) return (int)PTR_ERR(ipage);
  }
  f2fs_view_store_entry(ino, mode, v, key->disk_name, key->disk_name_len, key->hash, slot);
  if (inode) {
    F2FS_I(inode)->pino = (u32)dir->i_ino;
    f2fs_note_inode_dirty(inode, true);
    // A new inode is copied into its page while that page is still held, so the page leaves here
    // with pino already in it.
    if (f2fs_inode_has_state(inode, FI_NEW_INODE)) f2fs_store_inode_to_page(inode, ipage);
    f2fs_put_node_page(ipage, true);
  }
  return 0;
}

// Tries one bucket per level, upwards from level 0, and takes the first run of free slots long
// enough for the name. When the existing levels are full the depth grows by one. The new depth
// stays local until the entry is stored, so a failed add does not deepen the directory.
int f2fs_dir_add_block_entry(struct inode *dir, const f2fs_name_key *key, struct inode *inode, u32 ino, u16 mode) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  f2fs_mem_inode *fi = F2FS_I(dir);
  const u32 slots = f2fs_dir_slots(key->disk_name_len);
  u32 level = 0, depth = fi->dir_depth;
  // A remembered level for this same hash lets the search skip the lower levels. It is used once
  // and cleared, because the room it points at may be gone after this add.
  if (fi->cached_hash == key->hash) {
    level = fi->cached_level;
    fi->cached_hash = 0;
  }
  for (;; level++) {
    if (depth == MAX_DIR_HASH_DEPTH) return -ENOSPC;
    if (level >= depth) {
      // With depth 2 and a hint of 5 the search goes on at level 2 and the depth becomes 3. An
      // empty directory starts with depth 0, so its first entry makes it 1.
      level = depth;  // a hint beyond the depth starts at the next new level
      depth++;
    }
    // The hash picks the bucket, and a lookup has to repeat the same arithmetic to find the entry.
    // In a level of 4 buckets, hash 13 belongs to bucket 1.
    const u32 bucket = key->hash % f2fs_dir_level_buckets(level, fi->dir_level);
    const u64 first = f2fs_dir_bucket_first_block(level, fi->dir_level, bucket);
    const u64 end = first + f2fs_dir_bucket_blocks(level);
    for (u64 index = first; index < end; index++) {
      if (index >= fs->file_block_limit) return -ENOSPC;
      // Blocks of the bucket that do not exist yet are reserved here and the file size grows to
      // cover them, so the search and the growth are one loop.
      struct page *page = f2fs_new_data_page_for_write(dir, nullptr, (u32)index, true);
      if (IS_ERR(page)) return (int)PTR_ERR(page);
      f2fs_dir_block *block = (f2fs_dir_block *)kmap(page);
      const u32 slot = f2fs_view_find_room(block->bitmap, slots, NR_DENTRY_IN_BLOCK);
      // A result at or past the slot count means no free run of that length. The page is released
      // and the bucket's next block is tried.
      if (slot >= NR_DENTRY_IN_BLOCK) {
        kunmap(page);
        unlock_page(page);
        put_page(page);
        continue;
      }
      f2fs_wait_page_writeback_done(fs, page, DATA, true, true);
      f2fs_dentry_view v;
      f2fs_block_view(&v, dir, block);
      int err = store_entry(dir, key, inode, ino, mode, &v, slot, nullptr);
      kunmap(page);
      if (!err) {
        set_page_dirty(page);
        f2fs_dir_update_parent(dir, inode, depth);
      }
      // The store took the child's i_sem and leaves it held on failure as well, so it is released
      // on both outcomes.
      if (inode) up_write(&F2FS_I(inode)->i_sem);
      unlock_page(page);
      put_page(page);
      return err;
    }
  }
}

int f2fs_dir_add_entry(struct inode *dir, const f2fs_name_key *key, struct inode *inode, u32 ino, u16 mode) {
  // -EAGAIN means "go on in blocks": it is the starting value for a block-based directory and the
  // answer of the inline add after it has converted the directory.
  int err = -EAGAIN;
  if (f2fs_inode_has_state(dir, FI_INLINE_DENTRY)) err = f2fs_inline_dir_add(dir, key, inode, ino, mode);
  if (err == -EAGAIN) err = f2fs_dir_add_block_entry(dir, key, inode, ino, mode);
  note_request(F2FS_SB(dir->i_sb));
  return err;
}

int f2fs_dir_add_link(struct inode *dir, const u8 *name, u32 len, struct inode *inode, u32 ino, u16 mode) {
  f2fs_name_key key;
  int err = f2fs_name_key_setup(dir, name, len, &key);
  if (err) return err;
  if (f2fs_inode_encrypted(dir)) return -EOPNOTSUPP;
  f2fs_mem_inode *fi = F2FS_I(dir);
  // The check for an existing name is skipped only when lookup_task is the current task. Otherwise
  // the name is looked up here, so that two entries with one name cannot arise.
  if (fi->lookup_task != current_task) {
    struct page *page = nullptr;
    f2fs_disk_dirent *de = f2fs_dir_lookup(dir, &key, &page);
    fi->lookup_task = nullptr;
    if (de) {
      f2fs_dir_put_page(page);
      return -EEXIST;
    }
    // A lookup without an entry may still carry an error in `page`. It must be passed on, since
    // "not found" has not been established then.
    if (IS_ERR(page)) return (int)PTR_ERR(page);
  }
  return f2fs_dir_add_entry(dir, &key, inode, ino, mode);
}

// Points an existing entry at another inode; name, hash and slots stay. Consumes the caller's hold
// on `page`. Link counts are not touched here.
void f2fs_dir_set_link(struct inode *dir, f2fs_disk_dirent *de, struct page *page, struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  const bool inline_dir = f2fs_inode_has_state(dir, FI_INLINE_DENTRY);
  lock_page(page);
  // Inline entries live in the inode page, which is a node page, so both the wait and the dirtying
  // depend on the directory's state.
  f2fs_wait_page_writeback_done(fs, page, inline_dir ? NODE : DATA, true, true);
  de->ino = (u32)inode->i_ino;
  de->type_code = f2fs_mode_to_dirent_type(inode->i_mode);
  if (inline_dir) f2fs_node_page_mark_dirty(page);
  else set_page_dirty(page);
  stamp_mc_time(dir);
  f2fs_note_inode_dirty(dir, false);
  unlock_page(page);
  f2fs_dir_put_page(page);
}

// `de` points into `page`, whose hold is consumed. Only the bitmap says whether a slot is in use,
// so clearing its bits is the whole deletion and the entry's bytes stay. A null `inode` leaves
// link counts alone.
void f2fs_dir_delete_entry(f2fs_disk_dirent *de, struct page *page, struct inode *dir, struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  note_request(fs);
  if (fs->opts.fsync_mode == FSYNC_MODE_STRICT) f2fs_ino_list_add(fs, (u32)dir->i_ino, TRANS_DIR_INO);
  if (f2fs_inode_has_state(dir, FI_INLINE_DENTRY)) {
    f2fs_inline_dir_delete(de, page, dir, inode);
    return;
  }
  const u32 slots = f2fs_dir_slots(de->namelen);
  lock_page(page);
  f2fs_wait_page_writeback_done(fs, page, DATA, true, true);
  f2fs_dir_block *block = (f2fs_dir_block *)page_address(page);
  const u32 slot = (u32)(de - block->entries);
  // Bits count from the lowest of each byte, unlike the SIT maps. An entry of three slots at slot
  // 9 clears bits 1, 2 and 3 of byte 1.
  for (u32 i = 0; i < slots && slot + i < NR_DENTRY_IN_BLOCK; i++)
    block->bitmap[(slot + i) >> 3] &= (u8)~(1u << ((slot + i) & 7));
  const bool empty = f2fs_next_used_slot(block->bitmap, NR_DENTRY_IN_BLOCK, 0) >= NR_DENTRY_IN_BLOCK;
  set_page_dirty(page);
  const u32 index = (u32)page->index;
  // A block left empty is given back to the file system. If that fails, the page stays dirty and
  // the empty block remains part of the directory, free for later entries.
  if (empty && !f2fs_free_block_range(dir, index, index + 1)) {
    // The freed block has no place on disk any more, so its page must not be written. The dirty
    // tag, the dirty count, the private reference and the up-to-date mark all go, and a later use
    // of this index has to reserve the block again.
    f2fs_untag_dirty_page(page);
    if (clear_page_dirty_for_io(page)) f2fs_account_clean_page(dir);
    if (PagePrivate(page)) {
      page->private_data = 0;
      ClearPagePrivate(page);
      put_page(page);
    }
    ClearPageUptodate(page);
    page_flag_clear(page, PG_owner_priv_1);  // the cold-data mark
  }
  unlock_page(page);
  f2fs_dir_put_page(page);
  stamp_mc_time(dir);
  f2fs_note_inode_dirty(dir, false);
  if (inode) f2fs_dir_drop_nlink(dir, inode);
}

// Makes an inode without a directory entry, so no name is stored and the parent is not updated.
// FI_NEW_INODE is cleared here instead, so a later link reads the existing inode page rather than
// creating a second one.
int f2fs_dir_make_tmpfile(struct inode *inode, struct inode *dir) {
  down_write(&F2FS_I(inode)->i_sem);
  struct page *page = f2fs_dir_init_new_inode(inode, dir, nullptr, nullptr);
  up_write(&F2FS_I(inode)->i_sem);
  if (IS_ERR(page)) return (int)PTR_ERR(page);
  f2fs_put_node_page(page, true);
  clear_state(inode, FI_NEW_INODE);
  note_request(F2FS_SB(dir->i_sb));
  return 0;
}

// ---- inline directories ---------------------------------------------------------------------------------

void f2fs_inline_dir_make_empty(struct inode *inode, struct inode *parent, struct page *ipage) {
  f2fs_dentry_view v;
  f2fs_inline_view(&v, inode, f2fs_inline_area(inode, ipage));
  f2fs_view_init_dots(inode, parent, &v);
  f2fs_node_page_mark_dirty(ipage);
  // An inline directory's size is the capacity of its inline area, not the space its entries take.
  if (i_size_read(inode) < (loff_t)f2fs_inline_max(inode)) {
    i_size_write(inode, f2fs_inline_max(inode));
    f2fs_note_inode_dirty(inode, false);
  }
}

// Copies the inline entries into block 0, where they keep their slots; the inode page stays held and
// locked on success and is released on failure.
int f2fs_move_inline_dirents(struct inode *dir, struct page *ipage, u8 *area) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  struct page *page = grab_cache_page_write_begin(dir->i_mapping, 0, AOP_FLAG_NOFS);
  if (!page) {
    f2fs_put_node_page(ipage, true);
    return -ENOMEM;
  }
  f2fs_dnode_handle dn;
  f2fs_dnode_handle_init(&dn, fs, (u32)dir->i_ino, ipage, ipage, 0);
  dn.inode = dir;
  dn.inode_page_locked = true;
  int err = f2fs_reserve_block_at_index(&dn, 0);
  if (err) {
    f2fs_dnode_handle_release(&dn);
    goto out;
  }
  // An inline directory has no block 0, so the reservation must yield NEW_ADDR. A real address
  // means the inode is damaged; it is copied for the message before the handle, and with it the
  // inode page, is released.
  if (dn.data_blkaddr != NEW_ADDR) {
    const u32 a = dn.data_blkaddr;
    f2fs_dnode_handle_release(&dn);
    f2fs_set_need_fsck(fs);
    f2fs_sb_printk(fs, KERN_WARNING "%s: corrupted inline inode ino=%lx, i_addr[0]:0x%x, run fsck to fix.",
                   "f2fs_move_inline_dirents", dir->i_ino, a);
    err = -EUCLEAN;
    goto out;
  }
  {
    f2fs_wait_page_writeback_done(fs, page, DATA, true, true);
    f2fs_dentry_view src;
    f2fs_inline_view(&src, dir, area);
    f2fs_dir_block *block = (f2fs_dir_block *)kmap(page);
    memcpy(block->bitmap, src.bitmap, src.bitmap_bytes);
    // The inline bitmap is shorter than a block's. With 23 bytes inline and 27 in a block, the
    // last 4 are cleared, or stale bytes there would show up as used slots.
    memset(block->bitmap + src.bitmap_bytes, 0, DENTRY_BITMAP_BYTES - src.bitmap_bytes);
    memcpy(block->entries, src.entries, sizeof(f2fs_disk_dirent) * src.max_slots);
    memcpy(block->names, src.names, DENTRY_SLOT_LEN * src.max_slots);
    kunmap(page);
    if (!PageUptodate(page)) SetPageUptodate(page);
    set_page_dirty(page);
    // The source views the inode page itself, so the inline area can be cleared only after the
    // three copies.
    f2fs_truncate_inline_data(dir, ipage, 0);
    leave_inline_state(dir);
    F2FS_I(dir)->dir_depth = 1;
    if (i_size_read(dir) < (loff_t)BLKSIZE) i_size_write(dir, BLKSIZE);
    f2fs_note_inode_dirty(dir, true);
  }
out:
  unlock_page(page);
  put_page(page);
  return err;
}

// Re-inserts every inline entry at its hashed place in blocks; a failure restores the inline state.
int f2fs_inline_dir_rehash(struct inode *dir, struct page *ipage, u8 *area) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  const u32 max = f2fs_inline_max(dir);
  u8 *copy = (u8 *)kzalloc(max, GFP_NOFS);
  if (!copy) {
    f2fs_put_node_page(ipage, true);
    return -ENOMEM;
  }
  // The adds below put block addresses into the same inode page, so the entries are read from a
  // copy, which also serves to restore the area after a failure.
  memcpy(copy, area, max);
  f2fs_truncate_inline_data(dir, ipage, 0);
  // Each block add locks the inode page by itself and would wait forever on a lock held here. The
  // reference is kept.
  unlock_page(ipage);
  // The block adds below see a block-based directory.
  clear_state(dir, FI_INLINE_DENTRY);
  f2fs_dentry_view v;
  f2fs_inline_view(&v, dir, copy);
  int err = 0;
  for (u32 slot = 0; slot < v.max_slots;) {
    // A used slot with a zero name length starts no entry and is stepped over singly, as a step of
    // zero slots would never end the loop.
    if (!f2fs_slot_used(v.bitmap, slot) || !v.entries[slot].namelen) {
      slot++;
      continue;
    }
    const f2fs_disk_dirent *de = &v.entries[slot];
    const u32 len = de->namelen;
    // A name running past the area's last slot is damage: its bytes lie beyond the copy. The
    // directory stays inline as it was.
    if (len > F2FS_NAME_LEN || f2fs_dir_slots(len) > v.max_slots - slot) {
      f2fs_set_need_fsck(fs);
      f2fs_sb_printk(fs, KERN_WARNING "%s: corrupted namelen=%d, run fsck to fix.", "f2fs_inline_dir_rehash",
                     (int)len);
      err = -EUCLEAN;
      break;
    }
    // The stored name and hash are reused as they are, so names need not be decoded or hashed
    // again.
    f2fs_name_key key = {v.names[slot], len, v.names[slot], len, de->name_hash};
    // The shift turns a directory-entry type into the file-type bits of a mode: 4 for a directory
    // becomes 0x4000. The null inode keeps link counts as they are, since the entries only move.
    err = f2fs_dir_add_block_entry(dir, &key, nullptr, de->ino, (u16)(f2fs_dirent_type_to_dt(de) << 12));
    if (err) break;
    slot += f2fs_dir_slots(len);
  }
  if (!err) {
    // Locked again so that both conversions hand the inode page back in the same state; callers
    // unlock and release it.
    lock_page(ipage);
    set_state(dir, FI_INLINE_DENTRY);
    leave_inline_state(dir);
    kfree(copy);
    return 0;
  }
  // Undo: cached pages go before the blocks beneath them, then the saved entries are put back, and
  // depth and size return to their inline values. The inode page is released here, so callers must
  // not do it after an error.
  truncate_inode_pages(dir->i_mapping, 0);
  f2fs_truncate_file_blocks(dir, 0, false);
  f2fs_drop_from_dirty_list(dir);
  lock_page(ipage);
  f2fs_wait_page_writeback_done(fs, ipage, NODE, true, true);
  memcpy(f2fs_inline_area(dir, ipage), copy, max);
  set_state(dir, FI_INLINE_DENTRY);
  F2FS_I(dir)->dir_depth = 0;
  i_size_write(dir, max);
  f2fs_note_inode_dirty(dir, true);
  f2fs_node_page_mark_dirty(ipage);
  f2fs_put_node_page(ipage, true);
  kfree(copy);
  return err;
}

namespace {

// Copying into block 0 ignores the hashes, which fits only dir_level 0, where the first level has
// a single bucket. With a higher dir_level the entries have to be placed one by one.
int convert_inline_dir(struct inode *dir, struct page *ipage) {
  u8 *area = f2fs_inline_area(dir, ipage);
  return F2FS_I(dir)->dir_level ? f2fs_inline_dir_rehash(dir, ipage, area) : f2fs_move_inline_dirents(dir, ipage, area);
}

}  // namespace

int f2fs_inline_dir_add(struct inode *dir, const f2fs_name_key *key, struct inode *inode, u32 ino, u16 mode) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  struct page *ipage = f2fs_read_node_page(fs, (u32)dir->i_ino);
  if (IS_ERR(ipage)) return (int)PTR_ERR(ipage);
  f2fs_dentry_view v;
  f2fs_inline_view(&v, dir, f2fs_inline_area(dir, ipage));
  const u32 slot = f2fs_view_find_room(v.bitmap, f2fs_dir_slots(key->disk_name_len), v.max_slots);
  if (slot >= v.max_slots) {
    int err = convert_inline_dir(dir, ipage);
    // The failed conversion has already released the inode page.
    if (err) return err;
    f2fs_put_node_page(ipage, true);
    return -EAGAIN;
  }
  f2fs_wait_page_writeback_done(fs, ipage, NODE, true, true);
  int err = store_entry(dir, key, inode, ino, mode, &v, slot, ipage);
  if (!err) {
    f2fs_node_page_mark_dirty(ipage);
    f2fs_dir_update_parent(dir, inode, 0);
  }
  if (inode) up_write(&F2FS_I(inode)->i_sem);
  f2fs_put_node_page(ipage, true);
  return err;
}

// The inline counterpart of the block deletion. No space is given back when the last entry goes,
// because the area is part of the inode page.
void f2fs_inline_dir_delete(f2fs_disk_dirent *de, struct page *ipage, struct inode *dir, struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  lock_page(ipage);
  f2fs_wait_page_writeback_done(fs, ipage, NODE, true, true);
  f2fs_dentry_view v;
  f2fs_inline_view(&v, dir, f2fs_inline_area(dir, ipage));
  const u32 slot = (u32)(de - v.entries), slots = f2fs_dir_slots(de->namelen);
  for (u32 i = 0; i < slots && slot + i < v.max_slots; i++)
    v.bitmap[(slot + i) >> 3] &= (u8)~(1u << ((slot + i) & 7));
  f2fs_node_page_mark_dirty(ipage);
  f2fs_put_node_page(ipage, true);
  stamp_mc_time(dir);
  f2fs_note_inode_dirty(dir, false);
  if (inode) f2fs_dir_drop_nlink(dir, inode);
}

// Makes sure beforehand that the new name fits, converting the directory if the inline area has no
// room. Returns 0 with nothing changed when it is already block-based or the name fits.
int f2fs_inline_dir_convert_for_rename(struct inode *dir, struct dentry *dentry) {
  if (!f2fs_inode_has_state(dir, FI_INLINE_DENTRY)) return 0;
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  // Held for reading across the conversion, so that a checkpoint cannot capture the directory
  // between its inline and its block form.
  down_read(&fs->cp_rwsem);
  f2fs_name_key key;
  int err = f2fs_name_key_from_dentry(dir, dentry, &key);
  if (!err) {
    struct page *ipage = f2fs_read_node_page(fs, (u32)dir->i_ino);
    if (IS_ERR(ipage)) {
      err = (int)PTR_ERR(ipage);
    } else if (f2fs_inline_dir_has_room(dir, ipage, &key)) {
      f2fs_put_node_page(ipage, true);
    } else {
      err = convert_inline_dir(dir, ipage);
      if (!err) f2fs_put_node_page(ipage, true);
    }
    f2fs_name_key_release(&key);
  }
  up_read(&fs->cp_rwsem);
  return err;
}
