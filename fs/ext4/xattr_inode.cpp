// ext4 EA inodes: regular-file inodes flagged EXT4_EA_INODE_FL whose data
// is one large attribute value.  The access-time seconds hold the value's
// hash; the change-time seconds and the change counter's low word hold a
// 64-bit count of the entries pointing at the inode.  Identical values are
// shared through the mount's EA-inode cache (value hash -> inode number).
#include "xattr.h"

#include "nolvo/buffer_head.h"
#include "nolvo/dcache.h"
#include "nolvo/fs_attr.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/mbcache.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

namespace {

// Stores large attribute values in inodes of their own and shares one such inode between entries
// with the same value. A store first looks for an equal value through the cache and takes a
// reference on it; otherwise it creates an inode, writes the value and only then enters it in the
// cache. Reading checks size and hashes before the value is accepted. The reference count decides
// the inode's life: reaching zero clears the link count, puts the inode on the orphan list and
// removes it from the cache. Changes run inside the caller's journal handle.
s64 ref_count(struct inode *ea_inode) {
  return (s64)((u64)(u32)ea_inode->i_ctime.tv_sec << 32 | (u32)ea_inode->i_version);
}

// Splits the count into two 32-bit halves that ref_count joins again: 0x100000002 is kept as 1 in
// the seconds and 2 in the counter. A count of -1 fills both halves and reads back as -1, which
// lets the warnings on negative counts work.
void set_ref_count(struct inode *ea_inode, s64 count) {
  ea_inode->i_ctime.tv_sec = (s64)(u32)((u64)count >> 32);
  ea_inode->i_ctime.tv_nsec = 0;
  ea_inode->i_version = (u32)count;
}

void set_hash(struct inode *ea_inode, u32 hash) {
  ea_inode->i_atime.tv_sec = hash;
  ea_inode->i_atime.tv_nsec = 0;
}

// Reads the whole value of an EA inode into buffer (size = its length).
int ext4_xattr_inode_read(struct inode *ea_inode, void *buffer, size_t size) {
  u32 blocksize = (u32)ea_inode->i_sb->s_blocksize;
  // Rounds up to whole blocks: 10000 bytes in 4096-byte blocks need 3, and the last one supplies
  // 10000 - 8192 = 1808 bytes.
  unsigned int count = (unsigned int)((size + blocksize - 1) / blocksize);
  struct buffer_head *stack_bhs[8];
  struct buffer_head **bhs = stack_bhs;
  // Up to 8 buffer pointers fit on the stack; a longer value needs an allocated array, which is
  // freed at the end.
  if (count > 8) {
    bhs = (struct buffer_head **)kmalloc_array(count, sizeof(*bhs), GFP_NOFS);
    if (!bhs) return -ENOMEM;
  }
  int err = ext4_read_inode_blocks(ea_inode, 0, count, true, bhs);
  if (!err) {
    size_t done = 0;
    for (unsigned int i = 0; i < count; i++) {
      // A missing buffer is a hole in the file. A value is written without holes, so this counts
      // as corruption.
      if (!bhs[i]) {
        err = -EFSCORRUPTED;
        break;
      }
      size_t n = size - done < blocksize ? size - done : blocksize;
      memcpy((u8 *)buffer + done, bhs[i]->b_bytes, n);
      done += n;
    }
    // Runs after an early break as well, so the buffers behind a hole are released too.
    for (unsigned int i = 0; i < count; i++) brelse(bhs[i]);
  }
  if (bhs != stack_bhs) kfree(bhs);
  return err;
}

}  // namespace

// On success the caller owns a reference to the inode in *ea_inode; on failure *ea_inode is not
// written and the reference has been dropped.
int ext4_xattr_inode_iget(struct inode *parent, unsigned long ea_ino, u32 ea_inode_hash, struct inode **ea_inode) {
  struct super_block *sb = parent->i_sb;
  struct inode *inode = ext4_iget(sb, ea_ino, 0);
  if (IS_ERR(inode)) {
    int err = (int)PTR_ERR(inode);
    ext4_report_fs_error(sb, "ext4_xattr_inode_iget", __LINE__, -err, 0, "error while reading EA inode %lu err=%d",
                         ea_ino, err);
    return err;
  }
  if (is_bad_inode(inode)) {
    ext4_report_fs_error(sb, "ext4_xattr_inode_iget", __LINE__, EIO, 0, "error while reading EA inode %lu is_bad_inode",
                         ea_ino);
    iput(inode);
    return -EIO;
  }
  // The inode number comes from an entry on disk and could name an ordinary file, so the flag is
  // required before its time fields are taken as hash and count.
  if (!(EXT4_I(inode)->i_flags & EXT4_EA_INODE_FL)) {
    ext4_report_fs_error(sb, "ext4_xattr_inode_iget", __LINE__, EINVAL, 0,
                         "EA inode %lu does not have EXT4_EA_INODE_FL flag", ea_ino);
    iput(inode);
    return -EINVAL;
  }
  // The older layout kept a back pointer to its one owner instead of a hash.
  if (ext4_xattr_inode_get_hash(inode) != ea_inode_hash && (u32)inode->i_mtime.tv_sec == (u32)parent->i_ino &&
      inode->i_generation == parent->i_generation) {
    // The state bit makes ext4_xattr_inode_get skip the hash checks, as this layout stores none.
    // With a single owner the count is set to 1.
    EXT4_I(inode)->i_state_bits |= EXT4_STATE_OLD_EA_INODE;
    set_ref_count(inode, 1);
  }
  *ea_inode = inode;
  return 0;
}

int ext4_xattr_inode_get(struct inode *inode, struct ext4_disk_xattr_entry *entry, void *buffer, size_t size) {
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  struct inode *ea_inode;
  int err = ext4_xattr_inode_iget(inode, entry->e_value_inum, entry->e_hash, &ea_inode);
  if (err) return err;
  // The caller's buffer is sized from the entry, so a file of another length is refused before its
  // data is read.
  if ((u64)ea_inode->i_size != size) {
    ext4_report_inode_warning(ea_inode, "ext4_xattr_inode_get", __LINE__, "ea_inode file size=%llu entry size=%zu",
                              (unsigned long long)ea_inode->i_size, size);
    err = -EFSCORRUPTED;
    goto out;
  }
  err = ext4_xattr_inode_read(ea_inode, buffer, size);
  if (err) goto out;
  // Two checks: the hash of the data must equal the one stored in the inode, and the entry hash,
  // built from the name and that one word, must equal the entry's. The second ties the inode to
  // this entry. Only a value that passes both is entered in the cache.
  if (!ext4_xattr_inode_old_layout(ea_inode)) {
    u32 hash = ext4_xattr_inode_value_hash(sbi, buffer, size);
    u32 entry_hash = ext4_xattr_entry_hash(entry->e_name, entry->e_name_len, &hash, 1);
    if (hash != ext4_xattr_inode_get_hash(ea_inode) || entry_hash != entry->e_hash) {
      ext4_report_inode_warning(ea_inode, "ext4_xattr_inode_get", __LINE__, "EA inode hash validation failed");
      err = -EFSCORRUPTED;
      goto out;
    }
    if (sbi->s_xattr_inode_cache)
      mb_cache_entry_create(sbi->s_xattr_inode_cache, GFP_NOFS, hash, ea_inode->i_ino, true);
  }
out:
  iput(ea_inode);
  return err;
}

// Adds delta to the count and writes the inode in the caller's transaction. The inode lock covers
// the read, the change and the write, so that two updates cannot lose one another.
int ext4_xattr_inode_update_ref(handle_t *handle, struct inode *ea_inode, int delta) {
  struct ext4_fs_info *sbi = EXT4_SB(ea_inode->i_sb);
  inode_lock(ea_inode);
  struct ext4_inode_loc loc;
  int err = ext4_reserve_inode_write(handle, ea_inode, &loc);
  if (err) goto out;
  {
    s64 count = ref_count(ea_inode) + delta;
    set_ref_count(ea_inode, count);
    if (delta > 0) {
      WARN_ONCE(count <= 0, "EA inode %lu ref_count=%lld", ea_inode->i_ino, (long long)count);
      // Going from 0 to 1 brings an unreferenced inode back: it gets its link, leaves the orphan
      // list and can be found in the cache again. A step from 1 to 2 changes the count alone.
      if (count == 1) {
        WARN_ONCE(ea_inode->i_nlink, "EA inode %lu i_nlink=%u", ea_inode->i_ino, ea_inode->i_nlink);
        set_nlink(ea_inode, 1);
        ext4_orphan_del(handle, ea_inode);
        if (sbi->s_xattr_inode_cache)
          mb_cache_entry_create(sbi->s_xattr_inode_cache, GFP_NOFS, ext4_xattr_inode_get_hash(ea_inode),
                                ea_inode->i_ino, true);
      }
    } else {
      WARN_ONCE(count < 0, "EA inode %lu ref_count=%lld", ea_inode->i_ino, (long long)count);
      // With the last reference gone the link count is cleared, so the final iput frees the inode.
      // The orphan list lets recovery finish this after a crash, and leaving the cache keeps new
      // entries from finding it.
      if (count == 0) {
        WARN_ONCE(ea_inode->i_nlink != 1, "EA inode %lu i_nlink=%u", ea_inode->i_ino, ea_inode->i_nlink);
        clear_nlink(ea_inode);
        ext4_orphan_add(handle, ea_inode);
        if (sbi->s_xattr_inode_cache)
          mb_cache_entry_delete(sbi->s_xattr_inode_cache, ext4_xattr_inode_get_hash(ea_inode), ea_inode->i_ino);
      }
    }
    err = ext4_do_update_inode(handle, ea_inode, &loc);
    if (err) ext4_report_inode_warning(ea_inode, "ext4_xattr_inode_update_ref", __LINE__,
                                       "ext4_mark_iloc_dirty() failed ret=%d", err);
  }
out:
  inode_unlock(ea_inode);
  return err;
}

namespace {

// A cached EA inode holding exactly this value, with a new inode reference.
struct inode *ext4_xattr_inode_cache_find(struct inode *inode, const void *value, size_t value_len, u32 hash) {
  struct mb_cache *cache = EXT4_SB(inode->i_sb)->s_xattr_inode_cache;
  if (!cache) return nullptr;
  struct mb_cache_entry *ce = mb_cache_entry_find_first(cache, hash);
  if (!ce) return nullptr;
  // Failing to get the scratch buffer counts as a cache miss. The caller then writes a new inode,
  // which costs space but stays correct.
  void *scratch = kvmalloc(value_len, GFP_NOFS);
  if (!scratch) {
    mb_cache_entry_put(cache, ce);
    return nullptr;
  }
  struct inode *found = nullptr;
  for (; ce; ce = mb_cache_entry_find_next(cache, ce)) {
    struct inode *ea = ext4_iget(inode->i_sb, (unsigned long)ce->e_payload, 0);
    if (IS_ERR(ea)) continue;
    // The cache is only a hint keyed by a 32-bit hash, so a candidate must prove itself. The size
    // test comes before the read because scratch holds exactly value_len bytes, and the final
    // memcmp rules out different values with equal hashes.
    if (!is_bad_inode(ea) && (EXT4_I(ea)->i_flags & EXT4_EA_INODE_FL) && (u64)ea->i_size == value_len &&
        !ext4_xattr_inode_read(ea, scratch, value_len) &&
        ext4_xattr_inode_value_hash(EXT4_SB(inode->i_sb), scratch, value_len) == ext4_xattr_inode_get_hash(ea) &&
        !memcmp(value, scratch, value_len)) {
      mb_cache_entry_touch(cache, ce);
      mb_cache_entry_put(cache, ce);
      found = ea;
      break;
    }
    iput(ea);
  }
  kvfree(scratch);
  return found;
}

// Allocates the blocks first and then fills them through the journal; the size is set last, once
// the data is in place. On failure the blocks already allocated stay with the inode, and the
// caller disposes of it.
int ext4_xattr_inode_write(handle_t *handle, struct inode *ea_inode, const void *value, size_t value_len) {
  u32 blocksize = (u32)ea_inode->i_sb->s_blocksize;
  u32 blocks = (u32)((value_len + blocksize - 1) / blocksize);
  int retries = 0, err = 0;
  for (u32 done = 0; done < blocks;) {
    struct ext4_map_request map = {};
    map.m_lblock = done;
    map.m_len = blocks - done;
    // One call may map fewer blocks than asked. If 3 are needed and the first call maps 2, the
    // next asks for 1 block starting at 2.
    int n = ext4_map_blocks(handle, ea_inode, &map, EXT4_GET_BLOCKS_CREATE);
    if (n <= 0) {
      ext4_journal_mark_inode_dirty(handle, ea_inode, "ext4_xattr_inode_write", __LINE__);
      // A retry goes on from `done` and keeps the blocks mapped so far.
      if (n == -ENOSPC && ext4_alloc_retry_allowed(ea_inode->i_sb, &retries)) continue;
      return n < 0 ? n : -ENOSPC;
    }
    done += (u32)n;
  }
  size_t off = 0;
  for (u32 b = 0; b < blocks; b++) {
    struct buffer_head *bh = ext4_getblk(handle, ea_inode, b, 0);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    // Every block was mapped by the loop above, and this call does not ask for allocation, so a
    // null buffer means that the mapping is inconsistent.
    if (!bh) {
      ext4_report_inode_warning(ea_inode, "ext4_xattr_inode_write", __LINE__, "ext4_getblk() return bh = NULL");
      return -EFSCORRUPTED;
    }
    err = ext4_journal_get_write_access(handle, bh);
    if (err) {
      brelse(bh);
      return err;
    }
    size_t n = value_len - off < blocksize ? value_len - off : blocksize;
    // Clearing the whole block keeps old disk content out of the tail behind a last, partly filled
    // piece.
    memset(bh->b_bytes, 0, blocksize);
    memcpy(bh->b_bytes, (const u8 *)value + off, n);
    off += n;
    set_buffer_uptodate(bh);
    err = ext4_handle_dirty_metadata(handle, ea_inode, bh);
    brelse(bh);
    if (err) return err;
  }
  inode_lock(ea_inode);
  i_size_write(ea_inode, (loff_t)value_len);
  EXT4_I(ea_inode)->i_disksize = (s64)value_len;
  inode_unlock(ea_inode);
  return ext4_journal_mark_inode_dirty(handle, ea_inode, "ext4_xattr_inode_write", __LINE__);
}

// Returns an inode whose count is already 1, standing for the entry the caller is about to write,
// so the caller must not add a reference for it.
struct inode *ext4_xattr_inode_create(handle_t *handle, struct inode *inode, u32 hash) {
  struct super_block *sb = inode->i_sb;
  u32 owner[2] = {inode->i_uid, inode->i_gid};
  // Without a root dentry the attribute's owner serves as the parent directory argument instead.
  struct inode *root = sb->s_root ? sb->s_root->d_inode : inode;
  handle_t *h = handle;
  // The number after the owner's is passed as the allocation goal, and the owner's uid and gid are
  // given to the new inode.
  struct inode *ea = __ext4_new_inode(&h, root, S_IFREG | 0600, nullptr, (u32)inode->i_ino + 1, owner,
                                      EXT4_EA_INODE_FL, 0, __LINE__, 0);
  if (IS_ERR(ea)) return ea;
  ext4_set_file_operations(ea);
  unlock_new_inode(ea);
  set_ref_count(ea, 1);
  set_hash(ea, hash);
  int err = ext4_journal_mark_inode_dirty(handle, ea, "ext4_xattr_inode_create", __LINE__);
  if (!err) err = ext4_attach_journal_inode(ea);
  if (err) {
    // With no links left, dropping the reference frees the new inode instead of leaving it
    // allocated.
    clear_nlink(ea);
    iput(ea);
    return (struct inode *)ERR_PTR(err);
  }
  return ea;
}

}  // namespace

struct inode *ext4_xattr_inode_lookup_create(handle_t *handle, struct inode *inode, const void *value,
                                             size_t value_len, u32 hash) {
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  struct inode *ea = ext4_xattr_inode_cache_find(inode, value, value_len, hash);
  // A shared inode needs one more count for the new entry. If that fails, the inode reference from
  // the search is dropped and no new inode is tried.
  if (ea) {
    int err = ext4_xattr_inode_update_ref(handle, ea, 1);
    if (err) {
      iput(ea);
      return (struct inode *)ERR_PTR(err);
    }
    return ea;
  }
  ea = ext4_xattr_inode_create(handle, inode, hash);
  if (IS_ERR(ea)) return ea;
  int err = ext4_xattr_inode_write(handle, ea, value, value_len);
  if (err) {
    // Nothing points at it: the unlinked inode is freed when dropped.
    clear_nlink(ea);
    // Blocks may already belong to the inode, so it goes on the orphan list in case a crash comes
    // before it is freed.
    ext4_orphan_add(handle, ea);
    iput(ea);
    return (struct inode *)ERR_PTR(err);
  }
  // Entered only after the write, so a search by hash does not meet a half-written value.
  if (sbi->s_xattr_inode_cache) mb_cache_entry_create(sbi->s_xattr_inode_cache, GFP_NOFS, hash, ea->i_ino, true);
  return ea;
}

// Takes over the caller's inode reference on success only; after -EINVAL or -ENOMEM the caller
// still owns it and the old list is intact. Growing moves the list, so *list must be read again
// after each call.
int ext4_expand_inode_list(struct ext4_ea_inode_list **list, struct inode *inode) {
  if (!list) return -EINVAL;
  struct ext4_ea_inode_list *l = *list;
  if (!l) {
    l = (struct ext4_ea_inode_list *)kzalloc(sizeof(*l) + 15 * sizeof(struct inode *), GFP_NOFS);
    // The first allocation has 15 slots and each growth adds 16, so the list is full at 15, 31, 47
    // and so on. No capacity is stored; the modulo test derives it from count and must stay in
    // step with both allocation sizes.
    if (!l) return -ENOMEM;
    *list = l;
  } else if (l->count >= 15 && (l->count - 15) % 16 == 0) {
    size_t old = sizeof(*l) + l->count * sizeof(struct inode *);
    auto *n = (struct ext4_ea_inode_list *)kzalloc(old + 16 * sizeof(struct inode *), GFP_NOFS);
    if (!n) return -ENOMEM;
    memcpy(n, l, old);
    kfree(l);
    *list = l = n;
  }
  l->inodes[l->count++] = inode;
  return 0;
}

// Drops the reference held for each inode, then the list itself. For an inode without links this
// may be the last one, which frees its blocks.
void ext4_ea_inode_list_free(struct ext4_ea_inode_list *list) {
  if (!list) return;
  for (unsigned int i = 0; i < list->count; i++) iput(list->inodes[i]);
  kfree(list);
}
