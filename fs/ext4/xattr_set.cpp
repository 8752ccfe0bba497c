// ext4 extended attributes, changing side: one entry of an area written or
// removed, the in-inode area and its header, the attribute block (changed in
// place when this inode is its only user, else copied; identical blocks
// shared through the mount's block cache up to 1024 users), the release of
// a block and of EA-inode references, and the deletion of all attributes of
// an inode being evicted.
#include "mballoc.h"
#include "xattr.h"

#include "nolvo/buffer_head.h"
#include "nolvo/fs_attr.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/mbcache.h"
#include "nolvo/rwsem.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/time.h"
#include "nolvo/xattr.h"

namespace {

constexpr int HANDLE_XATTR = 10;
// Freeing an attribute block frees metadata, which the journal revokes: one
// record for the one block (its buffer is forgotten with it).
constexpr int BLOCK_FREE_REVOKES = 1;

// Size of one allocation cluster, the unit in which an attribute block is charged to an inode.
// With 4096-byte blocks and a ratio of 16 this is 65536. The cast comes before the shift so that
// the product is formed in 64 bits.
loff_t cluster_bytes(struct super_block *sb) { return (loff_t)EXT4_SB(sb)->s_cluster_ratio << sb->s_blocksize_bits; }
// Bytes charged to an inode for a value kept in an EA inode: the length rounded up to whole
// clusters. With 4096-byte clusters 5000 becomes (5000 + 4095) / 4096 * 4096 = 8192, and 0 stays
// 0. Charging and refunding both go through this function, so they cancel as long as they are
// given the same length.
loff_t value_charge(struct super_block *sb, size_t len) {
  loff_t c = cluster_bytes(sb);
  return ((loff_t)len + c - 1) / c * c;
}

bool has_ea_inode(struct super_block *sb) { return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE); }

// One walk of an area's entry list: its terminating word (`last`), the
// lowest offset from `base` of the values kept in the area (the area size
// when there are none) and the bytes the entries take.  False when an
// entry's successor does not lie before the area's end.
bool xattr_area_scan(struct ext4_disk_xattr_entry *first, u8 *base, u8 *end, struct ext4_disk_xattr_entry **last,
                     u32 *min_offs, u32 *entry_bytes) {
  // Starting from the area size makes an area without stored values look free up to its end.
  u32 lowest = (u32)(end - base), bytes = 0;
  struct ext4_disk_xattr_entry *e = first;
  for (; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
    // The successor is checked before the loop condition reads its first word, so the walk does
    // not run past the area even when the terminating word is lost.
    if ((u8 *)ext4_xattr_next(e) >= end) return false;
    bytes += ext4_xattr_entry_len(e->e_name_len);
    // Empty values and values in EA inodes take no bytes here, so their offsets say nothing about
    // the room left.
    if (!e->e_value_inum && e->e_value_size && e->e_value_offs < lowest) lowest = e->e_value_offs;
  }
  *last = e;
  *min_offs = lowest;
  if (entry_bytes) *entry_bytes = bytes;
  return true;
}

// The result of one entry change: the EA inode now holding the new value
// (one inode reference, its count already raised), if any.
struct entry_change {
  struct inode *new_ea;
};

// Adds, replaces or removes (null req->value) the entry that `s` points to; when nothing was
// found, s->here must be the place to insert it. What can fail comes before the first byte of the
// area moves, so after an error such as -ENOSPC the caller still has the old contents and may try
// elsewhere. On success out->new_ea passes an inode reference to the caller, who has to iput it.
int ext4_xattr_set_entry(struct ext4_xattr_request *req, struct ext4_xattr_search_state *s, handle_t *handle,
                         struct inode *inode, bool is_block, struct entry_change *out,
                         struct ext4_ea_inode_list **drops) {
  struct super_block *sb = inode->i_sb;
  struct ext4_disk_xattr_entry *here = s->here, *last;
  u8 *base = (u8 *)s->base;
  size_t name_len = strlen(req->name);
  bool found = !s->not_found;
  // Both sizes count bytes inside the area, so a value held in an EA inode, an empty one and a
  // missing one all give 0. That 0 also keeps such values out of the overwrite below.
  u32 old_size = found && !here->e_value_inum ? ext4_xattr_pad(here->e_value_size) : 0;
  u32 new_size = req->value && !req->in_inode ? ext4_xattr_pad((u32)req->value_len) : 0;
  struct inode *old_ea = nullptr, *new_ea = nullptr;
  u32 min_offs;
  int err;

  // 1. A value of the same padded size is overwritten where it lies.
  if (found && req->value && old_size && old_size == new_size) {
    u8 *val = base + here->e_value_offs;
    // The padding is cleared as well, so no bytes of a longer old value stay behind the new one.
    // With 4-byte padding, a 7-byte value replaced by a 5-byte one still fills 8 bytes, the last 3
    // of them zero.
    memset(val + req->value_len, 0, new_size - req->value_len);
    if (req->value == EXT4_ZERO_XATTR_VALUE)
      memset(val, 0, req->value_len);
    else
      memcpy(val, req->value, req->value_len);
    here->e_value_size = (u32)req->value_len;
    goto hash;
  }
  // 2. The end of the list and the lowest value offset.
  if (!xattr_area_scan(s->first, base, (u8 *)s->end, &last, &min_offs, nullptr)) {
    ext4_report_inode_error(inode, "ext4_xattr_set_entry", __LINE__, 0, EFSCORRUPTED, "corrupted xattr entries");
    return -EFSCORRUPTED;
  }
  // 3. Room.
  if (req->value) {
    // The gap between list and values, less the 4 bytes of the terminating word: with min_offs
    // 4000 and `last` at offset 100 it is 3896. The sum is signed, so a list that reaches into the
    // values gives a negative result instead of a huge one.
    s64 free = (s64)min_offs - ((u8 *)last - base) - 4;
    // A replaced entry gives back its own bytes and its value's, so a replacement can fit where an
    // addition would not.
    if (found) free += ext4_xattr_entry_len(here->e_name_len) + old_size;
    if (free < (s64)(ext4_xattr_entry_len((u32)name_len) + new_size)) return -ENOSPC;
    // With EA inodes available, values may not fill a block down to its entry list: they must stay
    // above the smaller of an eighth of the block and 1024 bytes, which is 512 for a 4096-byte
    // block. The -ENOSPC makes ext4_xattr_set_in_handle retry with the value in an EA inode, where
    // new_size is 0 and this test is skipped.
    u32 reserve = (u32)sb->s_blocksize / 8 < 1024 ? (u32)sb->s_blocksize / 8 : 1024;
    if (is_block && has_ea_inode(sb) && new_size && (s64)min_offs + old_size - new_size < (s64)reserve)
      return -ENOSPC;
  }
  // 4. The EA inodes of the old and the new value.
  if (found && here->e_value_inum) {
    // Taken while nothing has been changed yet, so a failure can simply return.
    err = ext4_xattr_inode_iget(inode, here->e_value_inum, here->e_hash, &old_ea);
    if (err) return err;
  }
  if (req->value && req->in_inode) {
    // The charge is made ahead of the EA inode and taken back if that cannot be had.
    inode_add_bytes(inode, value_charge(sb, req->value_len));
    u32 hash = ext4_xattr_inode_value_hash(EXT4_SB(sb), req->value, req->value_len);
    new_ea = ext4_xattr_inode_lookup_create(handle, inode, req->value, req->value_len, hash);
    if (IS_ERR(new_ea)) {
      inode_sub_bytes(inode, value_charge(sb, req->value_len));
      if (old_ea) iput(old_ea);
      return (int)PTR_ERR(new_ea);
    }
  }
  // 5. The old value's reference.
  if (old_ea) {
    // The old reference goes before the area is edited. If dropping it fails, the new value's
    // reference, charge and inode are given back, and the entry still names the old EA inode.
    err = ext4_xattr_inode_update_ref(handle, old_ea, -1);
    if (err) {
      if (new_ea) {
        int e2 = ext4_xattr_inode_update_ref(handle, new_ea, -1);
        if (e2) ext4_report_inode_warning(new_ea, "ext4_xattr_set_entry", __LINE__, "dec ref new_ea_inode err=%d", e2);
        inode_sub_bytes(inode, value_charge(sb, req->value_len));
        iput(new_ea);
      }
      iput(old_ea);
      return err;
    }
    // The refund needs the old e_value_size, which step 7 overwrites, so it has to be made here.
    if (!ext4_xattr_inode_old_layout(old_ea)) inode_sub_bytes(inode, value_charge(sb, here->e_value_size));
    // Dropped after the transaction: its eviction must not run inside this handle.
    if (ext4_expand_inode_list(drops, old_ea)) iput(old_ea);
  }
  // 6. From here nothing fails.  An old value kept in the area goes.
  if (old_size) {
    // Values are packed towards the area's end, so the hole is closed by moving up what lies below
    // it. With min_offs 100 and a 20-byte old value at 140, bytes 100 to 139 move to 120 to 159,
    // bytes 100 to 119 are cleared and min_offs becomes 120.
    u32 offs = here->e_value_offs;
    memmove(base + min_offs + old_size, base + min_offs, offs - min_offs);
    memset(base + min_offs, 0, old_size);
    // Values below the hole moved up by old_size and their offsets follow; those above it stayed.
    // The changed entry's own offset is now stale, and step 7 removes or resets it.
    for (struct ext4_disk_xattr_entry *e = s->first; !ext4_xattr_is_last(e); e = ext4_xattr_next(e))
      if (!e->e_value_inum && e->e_value_size && e->e_value_offs < offs) e->e_value_offs += (u16)old_size;
    min_offs += old_size;
  }
  // 7. The entry itself.
  if (!req->value) {
    // The size is read before the move overwrites the entry. The rest of the list slides down
    // together with its terminating word, and the bytes freed behind it are cleared.
    u32 size = ext4_xattr_entry_len(here->e_name_len);
    u8 *tail = (u8 *)last + 4;
    memmove(here, (u8 *)here + size, (size_t)(tail - ((u8 *)here + size)));
    memset(tail - size, 0, size);
    // A removal has no entry left to hash, but a block's own hash must still be renewed.
    goto hash;
  }
  if (!found) {
    u32 size = ext4_xattr_entry_len((u32)name_len);
    // The tail moves up with its terminating word, hence the 4 extra bytes. Step 3 has made sure
    // that it does not run into the values.
    memmove((u8 *)here + size, here, (size_t)((u8 *)last + 4 - (u8 *)here));
    // Clearing the whole slot also zeroes the padding after the name and the value fields that
    // step 8 may leave alone.
    memset(here, 0, size);
    here->e_name_index = (u8)req->name_index;
    here->e_name_len = (u8)name_len;
    memcpy(here->e_name, req->name, name_len);
  } else {
    // A kept entry loses its old value's place, so an empty value or one in an EA inode does not
    // leave a stale offset or inode number.
    here->e_value_inum = 0;
    here->e_value_offs = 0;
    here->e_value_size = 0;
  }
  // 8. The value.
  if (new_ea) {
    here->e_value_inum = (u32)new_ea->i_ino;
  } else if (req->value_len) {
    // The new value goes directly below the lowest one: with min_offs 4000, 5 bytes padded to 8
    // start at 3992 and the last 3 bytes are zero.
    u32 offs = min_offs - new_size;
    u8 *val = base + offs;
    memset(val + req->value_len, 0, new_size - req->value_len);
    if (req->value == EXT4_ZERO_XATTR_VALUE)
      memset(val, 0, req->value_len);
    else
      memcpy(val, req->value, req->value_len);
    here->e_value_offs = (u16)offs;
  }
  // Set for a value in an EA inode too; later refunds and reads take the length from the entry.
  here->e_value_size = (u32)req->value_len;
hash:
  if (req->value) {
    if (new_ea) {
      // For a value in an EA inode the entry hash is built from the name and the value's stored
      // hash as a single word, without reading the value again.
      u32 crc = ext4_xattr_inode_get_hash(new_ea);
      here->e_hash = ext4_xattr_entry_hash(here->e_name, here->e_name_len, &crc, 1);
    } else if (is_block) {
      ext4_xattr_rehash_entry(here, here->e_value_size ? base + here->e_value_offs : nullptr);
    } else {
      // Entries in the inode body whose value lies in the area carry no hash; the block cache,
      // which searches by hash, deals with blocks alone.
      here->e_hash = 0;
    }
  }
  // Runs after the entry's own hash is set, so that the block hash used for sharing reflects the
  // final list.
  if (is_block) ext4_xattr_rehash_block((struct ext4_disk_xattr_block_header *)base, s->first);
  out->new_ea = new_ea;
  return 0;
}

// Applies one change to the area inside the inode record and keeps its header in step. An inode
// without such an area gives -ENOSPC, the same answer as a full area, so the caller goes on to the
// attribute block.
int ext4_xattr_ibody_update(handle_t *handle, struct inode *inode, struct ext4_xattr_request *req,
                            struct ext4_xattr_body_search *is, struct entry_change *out,
                            struct ext4_ea_inode_list **drops) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (!ei->i_extra_isize || !is->s.base) return -ENOSPC;
  int err = ext4_xattr_set_entry(req, &is->s, handle, inode, false, out, drops);
  if (err) return err;
  // The header is the single word directly before the first entry, and value offsets count from
  // behind it.
  u32 *header = (u32 *)is->s.base - 1;
  // Magic and state bit must change together: ext4_xattr_set_in_handle clears the whole area when
  // the bit is missing, which would wipe entries left without it.
  if (!ext4_xattr_is_last(is->s.first)) {
    *header = EXT4_XATTR_MAGIC;
    ei->i_state_bits |= EXT4_STATE_XATTR;
  } else {
    *header = 0;
    ei->i_state_bits &= ~EXT4_STATE_XATTR;
  }
  return 0;
}

// Decides whether two blocks can stand for each other. Equal hashes are just a hint, so names and
// values are compared byte by byte. Reference counts and value offsets are left out, since blocks
// may hold the same attributes with values laid out differently; the entries must come in the same
// order, though.
bool same_block_contents(struct ext4_disk_xattr_block_header *h1, struct ext4_disk_xattr_block_header *h2) {
  auto *e1 = (struct ext4_disk_xattr_entry *)(h1 + 1), *e2 = (struct ext4_disk_xattr_entry *)(h2 + 1);
  while (!ext4_xattr_is_last(e1)) {
    if (ext4_xattr_is_last(e2)) return false;
    if (e1->e_hash != e2->e_hash || e1->e_name_index != e2->e_name_index || e1->e_name_len != e2->e_name_len ||
        e1->e_value_size != e2->e_value_size || e1->e_value_inum != e2->e_value_inum ||
        memcmp(e1->e_name, e2->e_name, e1->e_name_len))
      return false;
    // For values in EA inodes the inode numbers compared above are enough.
    if (!e1->e_value_inum &&
        memcmp((u8 *)h1 + e1->e_value_offs, (u8 *)h2 + e2->e_value_offs, e1->e_value_size))
      return false;
    e1 = ext4_xattr_next(e1);
    e2 = ext4_xattr_next(e2);
  }
  // The first list has ended; if the second goes on, it holds more attributes and the blocks
  // differ.
  return ext4_xattr_is_last(e2);
}

// A cached block with the same contents, its cache entry referenced in *pce.
struct buffer_head *ext4_xattr_block_cache_find(struct inode *inode, struct ext4_disk_xattr_block_header *h,
                                                struct mb_cache_entry **pce) {
  struct mb_cache *cache = EXT4_SB(inode->i_sb)->s_xattr_block_cache;
  // A hash of 0 marks contents that are not looked up for sharing.
  if (!cache || !h->h_hash) return nullptr;
  // Fetching the next entry gives up the reference on the current one, so going round the loop
  // needs no put, while leaving it early does.
  for (struct mb_cache_entry *ce = mb_cache_entry_find_first(cache, h->h_hash); ce;
       ce = mb_cache_entry_find_next(cache, ce)) {
    struct buffer_head *bh = ext4_xattr_read_block(inode, ce->e_payload, "ext4_xattr_block_cache_find", __LINE__);
    if (IS_ERR(bh)) {
      // Sharing is optional: when memory runs out the search ends with no match, and the caller
      // keeps or writes a block of its own.
      if (PTR_ERR(bh) == -ENOMEM) {
        mb_cache_entry_put(cache, ce);
        return nullptr;
      }
      ext4_report_inode_warning(inode, "ext4_xattr_block_cache_find", __LINE__, "block %lu read error",
                                (unsigned long)ce->e_payload);
      continue;
    }
    if (same_block_contents(h, ext4_xattr_bhdr(bh))) {
      *pce = ce;
      // The caller now owns two references, one on the buffer and one on the cache entry.
      return bh;
    }
    brelse(bh);
  }
  return nullptr;
}

// One more reference on every EA inode a new block names; undone on failure.
int ext4_xattr_inode_inc_ref_all(handle_t *handle, struct inode *parent, struct ext4_disk_xattr_entry *first) {
  int err = 0;
  struct ext4_disk_xattr_entry *e, *failed = nullptr;
  for (e = first; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
    if (!e->e_value_inum) continue;
    struct inode *ea;
    // The inode is held just long enough to raise its count; the count on disk is what keeps it
    // for the block.
    err = ext4_xattr_inode_iget(parent, e->e_value_inum, e->e_hash, &ea);
    if (!err) {
      err = ext4_xattr_inode_update_ref(handle, ea, 1);
      iput(ea);
    }
    if (err) {
      ext4_report_inode_warning(parent, "ext4_xattr_inode_inc_ref_all", __LINE__, "inc ref error %d", err);
      failed = e;
      break;
    }
  }
  if (!failed) return 0;
  // The undo stops before the entry that failed, since that one gained no reference. Its own
  // errors go to e2, so the first error is what the caller gets.
  for (e = first; e != failed; e = ext4_xattr_next(e)) {
    if (!e->e_value_inum) continue;
    struct inode *ea;
    int e2 = ext4_xattr_inode_iget(parent, e->e_value_inum, e->e_hash, &ea);
    if (e2) {
      ext4_report_warning(parent->i_sb, "ext4_xattr_inode_inc_ref_all", __LINE__, "cleanup ea_ino %u iget error %d",
                          e->e_value_inum, e2);
      continue;
    }
    e2 = ext4_xattr_inode_update_ref(handle, ea, -1);
    if (e2)
      ext4_report_warning(parent->i_sb, "ext4_xattr_inode_inc_ref_all", __LINE__, "cleanup dec ref error %d", e2);
    iput(ea);
  }
  return err;
}

// Makes one change to the attribute block in two stages. First the entry is set, either in the
// block itself, in a private copy of a shared block, or in a fresh empty image. Then the result
// finds its home: an identical cached block, the block changed in place, or a newly allocated one.
// Finally i_xattr_block is switched in memory and the former block released; writing the inode
// record is not done here.
int ext4_xattr_block_set(handle_t *handle, struct inode *inode, struct ext4_xattr_request *req,
                         struct ext4_xattr_block_search *bs, struct ext4_ea_inode_list **drops) {
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct mb_cache *cache = sbi->s_xattr_block_cache;
  u32 blocksize = (u32)sb->s_blocksize;
  struct buffer_head *new_bh = nullptr;
  struct mb_cache_entry *ce = nullptr;
  // A second search state that can be pointed into the private copy, while bs->s keeps describing
  // the block on disk.
  struct ext4_xattr_search_state s = bs->s;
  struct entry_change change = {};
  u8 *copy = nullptr;
  bool in_place = false;
  // Length of a replaced value whose EA inode stays with the shared block; its charge is refunded
  // once the new block is settled.
  size_t old_ea_quota = 0;
  int err;

  if (bs->bh) {
    // The journal must know of the buffer before it is modified. The reference count is then read
    // under the buffer lock, which is also held where sharers raise or lower it.
    err = ext4_journal_get_write_access(handle, bs->bh);
    if (err) goto cleanup;
    lock_buffer(bs->bh);
    struct ext4_disk_xattr_block_header *h = ext4_xattr_bhdr(bs->bh);
    if (h->h_refcount == 1) {
      in_place = true;
      // The cache finds blocks by hash, so the block leaves it before its contents change;
      // otherwise another inode could share it by its old hash. ext4_xattr_block_cache_insert
      // below enters it again under the new one.
      if (cache && h->h_hash) mb_cache_entry_delete(cache, h->h_hash, bs->bh->b_blocknr);
      err = ext4_xattr_set_entry(req, &bs->s, handle, inode, true, &change, drops);
      // The checksum is renewed before the lock is dropped, so others do not meet new contents
      // with an old checksum.
      ext4_xattr_block_csum_set(inode, bs->bh);
      unlock_buffer(bs->bh);
      if (err == -EFSCORRUPTED)
        ext4_report_inode_error(inode, "ext4_xattr_block_set", __LINE__, bs->bh->b_blocknr, EFSCORRUPTED,
                                "bad block %llu", (unsigned long long)EXT4_I(inode)->i_xattr_block);
      if (err) goto cleanup;
      err = ext4_handle_dirty_metadata(handle, inode, bs->bh);
      if (err) goto cleanup;
      goto inserted;
    }
    unlock_buffer(bs->bh);
    // Other inodes still use this block, so the edit is made on a copy. GFP_NOFS keeps the
    // allocation from re-entering the filesystem while a transaction is open.
    copy = (u8 *)kmemdup(bs->bh->b_bytes, blocksize, GFP_NOFS);
    if (!copy) {
      err = -ENOMEM;
      goto cleanup;
    }
    ((struct ext4_disk_xattr_block_header *)copy)->h_refcount = 1;
    // The found positions are carried over as offsets: an entry 96 bytes into the block is 96
    // bytes into the copy.
    s.base = copy;
    s.first = (struct ext4_disk_xattr_entry *)(copy + ((u8 *)bs->s.first - (u8 *)bs->bh->b_bytes));
    s.here = (struct ext4_disk_xattr_entry *)(copy + ((u8 *)bs->s.here - (u8 *)bs->bh->b_bytes));
    s.end = copy + blocksize;
    if (!s.not_found && s.here->e_value_inum) {
      // The shared block keeps its own reference to that EA inode.
      struct inode *ea;
      err = ext4_xattr_inode_iget(inode, s.here->e_value_inum, s.here->e_hash, &ea);
      if (err) goto cleanup;
      if (!ext4_xattr_inode_old_layout(ea)) old_ea_quota = s.here->e_value_size;
      iput(ea);
      // Blanked in the copy, the old value looks empty to ext4_xattr_set_entry, which then neither
      // drops a reference nor tries to close a gap.
      s.here->e_value_inum = 0;
      s.here->e_value_size = 0;
    }
  } else {
    copy = (u8 *)kzalloc(blocksize, GFP_NOFS);
    if (!copy) {
      err = -ENOMEM;
      goto cleanup;
    }
    auto *h = (struct ext4_disk_xattr_block_header *)copy;
    h->h_magic = EXT4_XATTR_MAGIC;
    h->h_blocks = 1;
    h->h_refcount = 1;
    s.base = copy;
    // The zeroed memory behind the header already reads as the terminating word, so this is a
    // valid empty list and the new entry goes to its start.
    s.first = s.here = (struct ext4_disk_xattr_entry *)(h + 1);
    s.end = copy + blocksize;
    s.not_found = -ENODATA;
  }
  err = ext4_xattr_set_entry(req, &s, handle, inode, true, &change, drops);
  if (err == -EFSCORRUPTED)
    ext4_report_inode_error(inode, "ext4_xattr_block_set", __LINE__, 0, EFSCORRUPTED, "bad block %llu",
                            (unsigned long long)EXT4_I(inode)->i_xattr_block);
  if (err) goto cleanup;

inserted: {
  auto *h = in_place ? ext4_xattr_bhdr(bs->bh) : (struct ext4_disk_xattr_block_header *)copy;
  // A block without entries is not stored. new_bh stays null, so i_xattr_block becomes 0 below and
  // the old block is released.
  if (ext4_xattr_is_last(h + 1)) goto done;
again:
  new_bh = ext4_xattr_block_cache_find(inode, h, &ce);
  if (new_bh) {
    if (new_bh == bs->bh) {
      // The block changed in place equals itself: nothing to share.
    } else {
      // Each inode sharing a block is charged a cluster for it, as if it had its own;
      // ext4_xattr_release_block refunds it when a sharer leaves.
      inode_add_bytes(inode, cluster_bytes(sb));
      err = ext4_journal_get_write_access(handle, new_bh);
      if (err) {
        inode_sub_bytes(inode, cluster_bytes(sb));
        goto cleanup;
      }
      lock_buffer(new_bh);
      struct ext4_disk_xattr_block_header *nh = ext4_xattr_bhdr(new_bh);
      // The block was found without its lock, so it is checked again under it. If the cache entry
      // is gone or the block has no room for another user, everything taken for it is given back
      // and the search starts afresh.
      if (!ce->e_hash_link.pprev || !ce->e_shareable || nh->h_refcount >= EXT4_XATTR_REFCOUNT_MAX) {
        // Freed or filled up since it was found.
        unlock_buffer(new_bh);
        inode_sub_bytes(inode, cluster_bytes(sb));
        brelse(new_bh);
        new_bh = nullptr;
        mb_cache_entry_put(cache, ce);
        ce = nullptr;
        goto again;
      }
      nh->h_refcount++;
      // The user who raises the count from 1023 to 1024 closes the block to further sharing;
      // ext4_xattr_release_block opens it again at 1023.
      if (nh->h_refcount == EXT4_XATTR_REFCOUNT_MAX) ce->e_shareable = 0;
      // The count is part of the checksummed block, so both change under one hold of the lock.
      ext4_xattr_block_csum_set(inode, new_bh);
      unlock_buffer(new_bh);
      err = ext4_handle_dirty_metadata(handle, inode, new_bh);
      if (err) goto cleanup;
      // The discarded private copy held the new value's only extra reference.
      if (!in_place && change.new_ea) {
        int e2 = ext4_xattr_inode_update_ref(handle, change.new_ea, -1);
        if (e2) ext4_report_inode_warning(inode, "ext4_xattr_block_set", __LINE__, "dec ref error=%d", e2);
      }
    }
    // Marks the cache entry as used, then gives back the reference that the search took.
    mb_cache_entry_touch(cache, ce);
    mb_cache_entry_put(cache, ce);
    ce = nullptr;
  } else if (in_place) {
    new_bh = bs->bh;
    // new_bh and bs->bh are now the same buffer and each gets released, here and by the caller, so
    // it needs a second reference.
    get_bh(new_bh);
    ext4_xattr_block_cache_insert(cache, new_bh);
  } else {
    // The search for a free block starts in the inode's home group. Inodes mapped without extents
    // store 32-bit block numbers, so their goal is cut to 32 bits.
    u64 goal = ext4_group_first_block(sb, EXT4_I(inode)->i_home_group);
    if (!(EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL)) goal &= 0xFFFFFFFFull;
    u64 block = ext4_alloc_meta_blocks(handle, inode, goal, 0, nullptr, &err);
    if (err) goto cleanup;
    new_bh = sb_getblk(sb, block);
    if (!new_bh) {
      err = -ENOMEM;
      // From here until the buffer is handed to the journal, each failure has to give the
      // allocated block back.
      ext4_free_blocks(handle, inode, nullptr, block, 1, EXT4_FREE_METADATA);
      goto cleanup;
    }
    // Every EA inode the block names gets a reference, the new value's too. That one was already
    // counted when it was obtained, so its count goes from n to n+1, then n+2, and the drop below
    // returns it to n+1.
    err = ext4_xattr_inode_inc_ref_all(handle, inode, (struct ext4_disk_xattr_entry *)(h + 1));
    if (err) {
      brelse(new_bh);
      new_bh = nullptr;
      ext4_free_blocks(handle, inode, nullptr, block, 1, EXT4_FREE_METADATA);
      goto cleanup;
    }
    if (change.new_ea) {
      int e2 = ext4_xattr_inode_update_ref(handle, change.new_ea, -1);
      if (e2) ext4_report_inode_warning(inode, "ext4_xattr_block_set", __LINE__, "dec ref error=%d", e2);
    }
    lock_buffer(new_bh);
    // The block is new and about to be overwritten completely, so the journal gets create access
    // and the old contents are not read from disk.
    err = ext4_journal_get_create_access(handle, new_bh);
    if (err) {
      unlock_buffer(new_bh);
      brelse(new_bh);
      new_bh = nullptr;
      err = -EIO;
      ext4_free_blocks(handle, inode, nullptr, block, 1, EXT4_FREE_METADATA);
      goto cleanup;
    }
    memcpy(new_bh->b_bytes, copy, blocksize);
    ext4_xattr_block_csum_set(inode, new_bh);
    // Set after the copy is complete; from then on readers take the buffer as it is instead of
    // reading the block from disk.
    set_buffer_uptodate(new_bh);
    set_bit(BH_BITMAP_VERIFIED, &new_bh->b_state);
    unlock_buffer(new_bh);
    ext4_xattr_block_cache_insert(cache, new_bh);
    err = ext4_handle_dirty_metadata(handle, inode, new_bh);
    if (err) goto cleanup;
  }
}
done:
  // Every successful path comes through here, so the refund for the value left in the shared block
  // is made once.
  if (old_ea_quota) inode_sub_bytes(inode, value_charge(sb, old_ea_quota));
  EXT4_I(inode)->i_xattr_block = new_bh ? new_bh->b_blocknr : 0;
  // The old block is given up after i_xattr_block has moved on. When old and new are the same
  // buffer, the inode keeps its reference and nothing is released.
  if (bs->bh && bs->bh != new_bh) err = ext4_xattr_release_block(handle, inode, bs->bh, drops, 0);
cleanup:
  if (change.new_ea) {
    // If the change failed on the private copy, no block names the new EA inode, so its reference
    // and charge are returned. In a block changed in place the entry already names it, and both
    // must stay.
    if (err && !in_place) {
      int e2 = ext4_xattr_inode_update_ref(handle, change.new_ea, -1);
      if (e2) ext4_report_inode_warning(inode, "ext4_xattr_block_set", __LINE__, "dec ref error=%d", e2);
      // The charge was made for the value's length, read back here as the EA inode's size, so this
      // has to come before the iput.
      inode_sub_bytes(inode, value_charge(sb, (size_t)change.new_ea->i_size));
    }
    iput(change.new_ea);
  }
  if (ce) mb_cache_entry_put(cache, ce);
  brelse(new_bh);
  kfree(copy);
  return err;
}

}  // namespace

// Stores an attribute strictly in the inode body, with -ENOSPC instead of a move to the block or
// to an EA inode. It takes no xattr_sem, does no search and does not write the record: `is` must
// already hold the result of a search.
int ext4_xattr_ibody_store(handle_t *handle, struct inode *inode, struct ext4_xattr_request *req,
                           struct ext4_xattr_body_search *is) {
  // The inline-data value is always kept in the area itself.
  if (!EXT4_I(inode)->i_extra_isize || !is->s.base || req->in_inode) return -ENOSPC;
  struct entry_change out = {};
  int err = ext4_xattr_ibody_update(handle, inode, req, is, &out, nullptr);
  if (!err && out.new_ea) iput(out.new_ea);
  return err;
}

// Drops the reference that each entry of an area holds on an EA inode and blanks the entry's value
// fields. Failures are logged and that entry skipped, so one bad EA inode does not stop the rest,
// and nothing is returned. block_csum says that `bh` is an attribute block with a checksum of its
// own; skip_quota says that the charges are not to be refunded here.
void ext4_xattr_inode_dec_ref_all(handle_t *handle, struct inode *parent, struct buffer_head *bh,
                                  struct ext4_disk_xattr_entry *first, bool block_csum,
                                  struct ext4_ea_inode_list **list, int extra_credits, bool skip_quota) {
  bool dirty = false;
  for (struct ext4_disk_xattr_entry *e = first; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
    if (!e->e_value_inum) continue;
    struct inode *ea;
    if (ext4_xattr_inode_iget(parent, e->e_value_inum, e->e_hash, &ea)) continue;
    // Once on the list, the inode reference belongs to it, which is why the later error paths go
    // on without an iput. The caller releases the list after its handle has stopped.
    int err = ext4_expand_inode_list(list, ea);
    if (err) {
      ext4_report_inode_warning(ea, "ext4_xattr_inode_dec_ref_all", __LINE__, "Expand inode array err=%d", err);
      iput(ea);
      continue;
    }
    if (ext4_handle_valid(handle)) {
      // The block these entries sit in may be freed after them: a restarted
      // handle keeps its revoke record.
      int c = 2 + extra_credits;
      err = ext4_handle_top_up_credits(handle, c, c, BLOCK_FREE_REVOKES);
      if (err < 0) {
        ext4_report_inode_warning(ea, "ext4_xattr_inode_dec_ref_all", __LINE__, "Ensure credits err=%d", err);
        continue;
      }
      // A positive result means the running transaction cannot grow. The entries blanked so far
      // must commit together with the reference drops already made, so the buffer is written
      // before the restart. Write access belongs to one transaction and has to be asked for again.
      if (err > 0 && bh) {
        // A fresh transaction: the area goes with the old one first.
        if (block_csum) ext4_xattr_block_csum_set(parent, bh);
        int e2 = ext4_handle_dirty_metadata(handle, parent, bh);
        if (e2) ext4_report_warning(parent->i_sb, "ext4_xattr_inode_dec_ref_all", __LINE__,
                                    "Handle metadata (error %d)", e2);
        e2 = jbd2__journal_restart(handle, c, BLOCK_FREE_REVOKES, GFP_NOFS);
        if (!e2) e2 = ext4_journal_get_write_access(handle, bh);
        if (e2) {
          ext4_report_inode_warning(ea, "ext4_xattr_inode_dec_ref_all", __LINE__, "Re-get write access err=%d", e2);
          continue;
        }
      }
    }
    err = ext4_xattr_inode_update_ref(handle, ea, -1);
    if (err) {
      ext4_report_inode_warning(ea, "ext4_xattr_inode_dec_ref_all", __LINE__, "ea_inode dec ref err=%d", err);
      continue;
    }
    // The length is read before it is cleared below.
    if (!skip_quota && !ext4_xattr_inode_old_layout(ea))
      inode_sub_bytes(parent, value_charge(parent->i_sb, e->e_value_size));
    // With the inode number gone, another walk over the same area will not drop this reference a
    // second time.
    e->e_value_inum = 0;
    e->e_value_size = 0;
    dirty = true;
  }
  // If no entry was changed, the buffer is not written.
  if (dirty) {
    if (block_csum) ext4_xattr_block_csum_set(parent, bh);
    int err = ext4_handle_dirty_metadata(handle, parent, bh);
    if (err) ext4_report_inode_warning(parent, "ext4_xattr_inode_dec_ref_all", __LINE__,
                                       "handle dirty metadata err=%d", err);
  }
}

// Takes one user away from an attribute block: the last one frees it and its EA-inode references,
// an earlier one lowers the count. The caller keeps its reference on `bh` and must make sure that
// the inode no longer points to the block.
int ext4_xattr_release_block(handle_t *handle, struct inode *inode, struct buffer_head *bh,
                             struct ext4_ea_inode_list **list, int extra_credits) {
  struct super_block *sb = inode->i_sb;
  struct mb_cache *cache = EXT4_SB(sb)->s_xattr_block_cache;
  int err = ext4_journal_get_write_access(handle, bh);
  if (err) goto out;
  {
    lock_buffer(bh);
    struct ext4_disk_xattr_block_header *h = ext4_xattr_bhdr(bh);
    u32 hash = h->h_hash, ref = h->h_refcount;
    if (ref == 1) {
      // Done under the buffer lock: ext4_xattr_block_set looks at the cache entry again under the
      // same lock and so notices that the block is going away.
      if (cache && hash) mb_cache_entry_delete(cache, hash, bh->b_blocknr);
      // The lock is given up first because dropping the EA-inode references can restart the
      // transaction.
      unlock_buffer(bh);
      if (has_ea_inode(sb))
        ext4_xattr_inode_dec_ref_all(handle, inode, bh, ext4_xattr_bfirst(bh), true, list, extra_credits, true);
      ext4_free_blocks(handle, inode, nullptr, bh->b_blocknr, 1, EXT4_FREE_METADATA | EXT4_FREE_FORGET);
    } else {
      h->h_refcount = --ref;
      // Falling from 1024 to 1023 makes room for one more user, so the block may be shared again.
      // At lower counts the flag was already set.
      if (ref == EXT4_XATTR_REFCOUNT_MAX - 1 && cache) {
        struct mb_cache_entry *ce = mb_cache_entry_get(cache, hash, bh->b_blocknr);
        if (ce) {
          ce->e_shareable = 1;
          mb_cache_entry_put(cache, ce);
        }
      }
      ext4_xattr_block_csum_set(inode, bh);
      // Under a journal the buffer is marked dirty while still locked, so changes of the count by
      // other inodes cannot mix in. Without one, marking it may write it out at once, which takes
      // the buffer lock itself, so the lock must be released first.
      if (ext4_handle_valid(handle)) {
        err = ext4_handle_dirty_metadata(handle, inode, bh);
        unlock_buffer(bh);
      } else {
        unlock_buffer(bh);
        err = ext4_handle_dirty_metadata(handle, inode, bh);
      }
      if (inode_is_sync(inode)) ext4_handle_sync(handle);
      inode_sub_bytes(inode, cluster_bytes(sb));
    }
  }
out:
  if (err) ext4_report_errno(sb, "ext4_xattr_release_block", __LINE__, err);
  return err;
}

// Sets, replaces or, with a null value, removes one attribute inside a running handle, with
// xattr_sem held for writing throughout. The inode body is tried first, then the attribute block,
// then an EA inode. The new copy is stored before an old one elsewhere is removed, so a name does
// not end up in both places. Inodes put on `drops` must be released after the handle has stopped.
int ext4_xattr_set_in_handle(handle_t *handle, struct inode *inode, int name_index, const char *name,
                             const void *value, size_t value_len, int flags, struct ext4_ea_inode_list **drops) {
  struct super_block *sb = inode->i_sb;
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct ext4_xattr_request req = {name_index, name, value, value_len, false};
  struct ext4_xattr_body_search is = {};
  struct ext4_xattr_block_search bs = {};
  // In a search state 0 means found, so both start as not found; the block may never be searched.
  is.s.not_found = -ENODATA;
  bs.s.not_found = -ENODATA;
  if (!name) return -EINVAL;
  if (strlen(name) > 255) return -ERANGE;
  down_write(&ei->xattr_sem);
  // The previous bit is remembered and put back at the end. While it is set, the growth of the
  // extra fields, which itself moves attributes, is held off.
  bool no_expand = ei->i_state_bits & EXT4_STATE_NO_EXPAND;
  ei->i_state_bits |= EXT4_STATE_NO_EXPAND;
  int err = 0;
  if (ext4_handle_valid(handle)) {
    struct buffer_head *bh = ext4_xattr_get_block(inode);
    if (IS_ERR(bh)) {
      err = (int)PTR_ERR(bh);
      goto cleanup;
    }
    int credits = ext4_xattr_credits_for(inode, bh, value_len, flags & XATTR_CREATE);
    brelse(bh);
    // The handle was opened by a caller with its own estimate, so the need is worked out again
    // under the semaphore. Stopping here leaves everything unchanged.
    if (jbd2_handle_buffer_credits(handle) < credits) {
      err = -ENOSPC;
      goto cleanup;
    }
  }
  err = ext4_reserve_inode_write(handle, inode, &is.iloc);
  if (err) goto cleanup;
  // A record never written yet starts from zero here, as its first write
  // would have started it; from now on the attribute area must survive writes.
  if (ei->i_state_bits & EXT4_STATE_NEW) {
    struct ext4_disk_inode *raw = ext4_raw_inode(&is.iloc);
    memset(raw, 0, EXT4_SB(sb)->s_inode_size);
    // Records of the basic size end before this field, so it is written just for larger ones.
    if (EXT4_SB(sb)->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE) raw->i_extra_isize = ei->i_extra_isize;
    ei->i_state_bits &= ~EXT4_STATE_NEW;
  }
  // An area without the magic holds nothing: whatever bytes a damaged
  // record leaves there are cleared before entries go in.
  if (!(ei->i_state_bits & EXT4_STATE_XATTR)) {
    u32 *header;
    void *end;
    if (ext4_xattr_ibody_bounds(inode, ext4_raw_inode(&is.iloc), &header, &end))
      memset(header, 0, (size_t)((u8 *)end - (u8 *)header));
  }
  err = ext4_xattr_ibody_find(inode, &req, &is);
  if (err) goto cleanup;
  // The block is searched only if the body does not have the name. After a hit in the body bs.bh
  // is therefore null even if the inode has a block, which matters further down.
  if (is.s.not_found) {
    err = ext4_xattr_block_find(inode, &req, &bs);
    if (err) goto cleanup;
  }
  {
    bool found_ibody = !is.s.not_found, found_block = bs.bh && !bs.s.not_found;
    bool removed = false;
    struct entry_change change = {};
    // Nothing to replace is an error with XATTR_REPLACE; without it, removing a missing attribute
    // succeeds and does nothing.
    if (!found_ibody && !found_block) {
      if (flags & XATTR_REPLACE) {
        err = -ENODATA;
        goto cleanup;
      }
      if (!value) goto cleanup;
    } else if (flags & XATTR_CREATE) {
      err = -EEXIST;
      goto cleanup;
    }
    if (!value) {
      if (found_ibody)
        err = ext4_xattr_ibody_update(handle, inode, &req, &is, &change, drops);
      else
        err = ext4_xattr_block_set(handle, inode, &req, &bs, drops);
      removed = true;
    } else {
      // The same value again changes nothing.
      struct ext4_xattr_search_state *fs = found_ibody ? &is.s : found_block ? &bs.s : nullptr;
      // EXT4_ZERO_XATTR_VALUE is a marker recognised by its address, not a buffer, so it must not
      // reach memcmp. Two empty values are equal without a comparison.
      if (fs && value != EXT4_ZERO_XATTR_VALUE && fs->here->e_value_size == value_len && !fs->here->e_value_inum &&
          (!value_len || !memcmp((u8 *)fs->base + fs->here->e_value_offs, value, value_len)))
        goto cleanup;
      if (fs && fs->here->e_value_inum && fs->here->e_value_size == value_len) {
        // A value in an EA inode is read into a temporary buffer to be compared. If memory or the
        // read fails, `same` is false and the value is just written again.
        void *old = kvmalloc(value_len, GFP_NOFS);
        bool same = old && !ext4_xattr_inode_get(inode, fs->here, old, value_len) && !memcmp(old, value, value_len);
        kvfree(old);
        if (same) goto cleanup;
      }
      // A value that could not fit in a block goes directly to an EA inode. With 4096-byte blocks
      // the limit is 4040: a value of 4041 bytes is padded beyond it.
      if (has_ea_inode(sb) && value != EXT4_ZERO_XATTR_VALUE &&
          ext4_xattr_pad((u32)value_len) > (u32)sb->s_blocksize - 56)
        req.in_inode = true;
    retry_inode:
      change = {};
      err = ext4_xattr_ibody_update(handle, inode, &req, &is, &change, drops);
      if (!err) {
        if (change.new_ea) iput(change.new_ea);
        // The value now lives in the body, so the old entry in the block is removed. req.value is
        // null for that call and then restored.
        if (found_block) {
          req.value = nullptr;
          err = ext4_xattr_block_set(handle, inode, &req, &bs, drops);
          req.value = value;
        }
      } else if (err == -ENOSPC) {
        // The block was not searched when the name was found in the body. It is needed now,
        // because ext4_xattr_block_set without a buffer would start an empty block and lose the
        // attributes of the existing one.
        if (ei->i_xattr_block && !bs.bh) {
          err = ext4_xattr_block_find(inode, &req, &bs);
          if (err) goto cleanup;
          found_block = !bs.s.not_found;
        }
        err = ext4_xattr_block_set(handle, inode, &req, &bs, drops);
        // The block has the new value, so the old entry may leave the body. In this order a failed
        // block write leaves the old value readable.
        if (!err && found_ibody) {
          req.value = nullptr;
          err = ext4_xattr_ibody_update(handle, inode, &req, &is, &change, drops);
          req.value = value;
        } else if (err == -ENOSPC && has_ea_inode(sb) && value_len && !req.in_inode &&
                   value != EXT4_ZERO_XATTR_VALUE) {
          // The block was not changed: search it again and store the value in an EA inode.
          brelse(bs.bh);
          bs = {};
          bs.s.not_found = -ENODATA;
          err = ext4_xattr_block_find(inode, &req, &bs);
          if (err) goto cleanup;
          found_block = bs.bh && !bs.s.not_found;
          // The condition above requires this flag to be unset, so there is at most one retry.
          req.in_inode = true;
          goto retry_inode;
        }
      }
    }
    if (err) goto cleanup;
    // Success.
    if (!ext4_has_compat(sb, EXT4_FEATURE_COMPAT_EXT_ATTR)) {
      if (!ext4_journal_get_write_access(handle, EXT4_SB(sb)->s_super_buffer)) {
        EXT4_SB(sb)->s_disk_super->s_compat_features |= EXT4_FEATURE_COMPAT_EXT_ATTR;
        ext4_handle_dirty_super(handle, sb);
      }
    }
    inode->i_ctime = current_time(inode);
    inode->i_version += 2;
    // A removal may have freed the room the extra fields lacked, so the bit is cleared at the end
    // even if it was set on entry.
    if (removed) no_expand = false;
    // Writes the record with the changed body and the new i_xattr_block. The call takes over the
    // buffer reference in is.iloc, hence the null before the common cleanup.
    err = ext4_do_update_inode(handle, inode, &is.iloc);
    is.iloc.bh = nullptr;
    if (!err && inode_is_sync(inode)) ext4_handle_sync(handle);
    // An attribute change cannot be expressed in a fast commit, so a full commit is required.
    ext4_fc_flag_ineligible(sb, EXT4_FC_REASON_XATTR);
  }
cleanup:
  brelse(is.iloc.bh);
  brelse(bs.bh);
  if (!no_expand) ei->i_state_bits &= ~EXT4_STATE_NO_EXPAND;
  up_write(&ei->xattr_sem);
  return err;
}

// Sets or removes one attribute in a transaction of its own. When space runs out the whole attempt
// is repeated as long as ext4_alloc_retry_allowed agrees, since a commit may free blocks.
int ext4_xattr_set(struct inode *inode, int name_index, const char *name, const void *value, size_t value_len,
                   int flags) {
  struct super_block *sb = inode->i_sb;
  int retries = 0, err;
  do {
    // Worked out anew for each attempt, because the inode's attributes may have changed in
    // between.
    int credits = 0;
    err = ext4_xattr_set_credits(inode, value_len, flags & XATTR_CREATE, &credits);
    if (err) return err;
    // A change that empties a block, or finds its new contents in another
    // one, frees the old block.
    handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, HANDLE_XATTR, credits, 0, BLOCK_FREE_REVOKES);
    if (IS_ERR(handle)) return (int)PTR_ERR(handle);
    struct ext4_ea_inode_list *drops = nullptr;
    err = ext4_xattr_set_in_handle(handle, inode, name_index, name, value, value_len, flags, &drops);
    // The handle stops before the dropped EA inodes are released: the last iput evicts an inode,
    // which needs a transaction of its own.
    int e2 = ext4_stop_journal_handle(handle);
    ext4_ea_inode_list_free(drops);
    // An error from the change itself takes precedence over one from closing the handle.
    if (!err) err = e2;
  } while (err == -ENOSPC && ext4_alloc_retry_allowed(sb, &retries));
  ext4_fc_flag_ineligible(sb, EXT4_FC_REASON_XATTR);
  return err;
}

// Gives up everything the attributes of a dying inode hold: the EA inodes named in its body, then
// its attribute block. The caller releases `list` after stopping the handle. An error means that
// the work was left part way.
int ext4_xattr_delete_inode(handle_t *handle, struct inode *inode, struct ext4_ea_inode_list **list,
                            int extra_credits) {
  struct super_block *sb = inode->i_sb;
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct buffer_head *bh = nullptr;
  // The attribute block is freed as metadata, which needs a revoke record
  // besides the credits.
  int revokes = ei->i_xattr_block ? BLOCK_FREE_REVOKES : 0;
  int err = ext4_handle_top_up_credits(handle, extra_credits, extra_credits, revokes);
  if (err < 0) {
    ext4_report_inode_error(inode, "ext4_xattr_delete_inode", __LINE__, 0, -err, "ensure credits (error %d)", err);
    return err;
  }
  if (err > 0) {
    err = jbd2__journal_restart(handle, extra_credits, revokes, GFP_NOFS);
    if (err) return err;
  }
  // Without EA inodes the attributes in the body own nothing outside the record and disappear with
  // it.
  if (has_ea_inode(sb) && (ei->i_state_bits & EXT4_STATE_XATTR)) {
    struct ext4_inode_loc loc;
    err = __ext4_get_inode_loc_noinmem(inode, &loc);
    if (err) {
      ext4_report_inode_error(inode, "ext4_xattr_delete_inode", __LINE__, 0, -err, "inode loc (error %d)", err);
      return err;
    }
    err = ext4_journal_get_write_access(handle, loc.bh);
    if (err) {
      ext4_report_inode_error(inode, "ext4_xattr_delete_inode", __LINE__, 0, -err, "write access (error %d)", err);
      brelse(loc.bh);
      return err;
    }
    u32 *header;
    void *end;
    // ext4_xattr_inode_dec_ref_all does not check bounds, so the magic and the entries are checked
    // first. A damaged area is passed over and the deletion goes on with the block.
    if (ext4_xattr_ibody_bounds(inode, ext4_raw_inode(&loc), &header, &end) && *header == EXT4_XATTR_MAGIC &&
        !ext4_xattr_check_entries((struct ext4_disk_xattr_entry *)(header + 1), end, header + 1))
      ext4_xattr_inode_dec_ref_all(handle, inode, loc.bh, (struct ext4_disk_xattr_entry *)(header + 1), false, list,
                                   extra_credits, false);
    brelse(loc.bh);
  }
  if (ei->i_xattr_block) {
    bh = ext4_xattr_read_block(inode, 0, "ext4_xattr_delete_inode", __LINE__);
    if (IS_ERR(bh)) {
      err = (int)PTR_ERR(bh);
      if (err == -EIO)
        ext4_report_inode_error(inode, "ext4_xattr_delete_inode", __LINE__, ei->i_xattr_block, EIO,
                                "block %llu read error", (unsigned long long)ei->i_xattr_block);
      return err;
    }
    // ext4_xattr_release_block does not refund EA-inode charges, so they are returned here, before
    // it may clear the sizes. This also holds for a shared block, since each of its users was
    // charged for the values.
    if (has_ea_inode(sb))
      for (struct ext4_disk_xattr_entry *e = ext4_xattr_bfirst(bh); !ext4_xattr_is_last(e); e = ext4_xattr_next(e))
        if (e->e_value_inum) inode_sub_bytes(inode, value_charge(sb, e->e_value_size));
    ext4_xattr_release_block(handle, inode, bh, list, extra_credits);
    brelse(bh);
    // Cleared and written to the record in the same transaction, so the inode does not go on
    // pointing to a block that may be freed.
    ei->i_xattr_block = 0;
    err = ext4_journal_mark_inode_dirty(handle, inode, "ext4_xattr_delete_inode", __LINE__);
    if (err) {
      ext4_report_inode_error(inode, "ext4_xattr_delete_inode", __LINE__, 0, -err, "mark inode dirty (error %d)",
                              err);
      return err;
    }
    ext4_fc_flag_ineligible(sb, EXT4_FC_REASON_XATTR);
  }
  return 0;
}

// ---- growing the extra fields ----------------------------------------------------------------------------

namespace {

// Free bytes of an area between the end of its entry list and its lowest
// value; `total` gets the bytes the header word, the entries and the
// terminating word take.
// (The area was checked: its entries lie inside it.)
u32 xattr_area_free(struct ext4_disk_xattr_entry *first, u8 *base, u8 *end, u32 *total) {
  struct ext4_disk_xattr_entry *last;
  u32 min_offs, entries = 0;
  bool ok = xattr_area_scan(first, base, end, &last, &min_offs, &entries);
  // The header word and the terminating word take 4 bytes each, so 40 bytes of entries give 48. If
  // the scan fails, the area counts as having no free bytes.
  if (total) *total = 8 + entries;
  if (!ok) return 0;
  s64 free = (s64)min_offs - ((u8 *)last - base) - 4;
  return free > 0 ? (u32)free : 0;
}

// Recognises the entry that holds a file's inline data, which has to stay in the inode body. The
// name is not null-terminated on disk, hence the length check and memcmp.
bool is_inline_data_entry(const struct ext4_disk_xattr_entry *e) {
  return e->e_name_index == EXT4_XATTR_INDEX_SYSTEM && e->e_name_len == 4 && !memcmp(e->e_name, "data", 4);
}

// Moves one in-body entry to the attribute block.  The entry is set in the
// block before it leaves the record, so a move that fails loses nothing.
int ext4_xattr_move_to_block(handle_t *handle, struct inode *inode, struct ext4_disk_inode *raw,
                             struct ext4_disk_xattr_entry *entry, struct ext4_ea_inode_list **drops) {
  // Name lengths are stored in one byte, so 255 characters and the added terminator fit.
  char name[256];
  memcpy(name, entry->e_name, entry->e_name_len);
  name[entry->e_name_len] = 0;
  u32 value_size = entry->e_value_size;
  void *value = nullptr;
  if (value_size) {
    value = kvmalloc(value_size, GFP_NOFS);
    if (!value) return -ENOMEM;
  }
  // A null value would mean removal, so an empty one is passed as an empty string. A value that
  // was in an EA inode is kept in one.
  struct ext4_xattr_request req = {entry->e_name_index, name, value_size ? value : "", value_size,
                                   entry->e_value_inum != 0};
  struct ext4_xattr_block_search bs = {};
  bs.s.not_found = -ENODATA;
  int err = 0;
  if (entry->e_value_inum) {
    // A positive result is not a failure here and is turned into 0.
    err = ext4_xattr_inode_get(inode, entry, value, value_size);
    if (err > 0) err = 0;
  } else if (value_size) {
    u32 *header;
    void *end;
    ext4_xattr_ibody_bounds(inode, raw, &header, &end);
    // Value offsets in the body count from the first entry, one word behind the header.
    memcpy(value, (u8 *)(header + 1) + entry->e_value_offs, value_size);
  }
  if (!err) err = ext4_xattr_block_find(inode, &req, &bs);
  if (!err) err = ext4_xattr_block_set(handle, inode, &req, &bs, drops);
  if (!err) {
    // Now out of the record.
    struct ext4_xattr_body_search is = {};
    u32 *header;
    void *end;
    ext4_xattr_ibody_bounds(inode, raw, &header, &end);
    // The search result is filled in by hand: the entry is known, and setting the attribute in the
    // block has left the body as it was.
    is.s.base = is.s.first = (struct ext4_disk_xattr_entry *)(header + 1);
    is.s.here = entry;
    is.s.end = end;
    is.s.not_found = 0;
    struct entry_change change = {};
    req.value = nullptr;
    req.value_len = 0;
    req.in_inode = false;
    err = ext4_xattr_ibody_update(handle, inode, &req, &is, &change, drops);
  }
  brelse(bs.bh);
  kvfree(value);
  return err;
}

}  // namespace

// Enlarges the fixed extra fields of an inode record to new_extra_isize by pushing the attribute
// area behind them towards the record's end. If the gap between entries and values is too small,
// attributes are first moved to the block. If that is not enough, the superblock's minimum size is
// tried before giving up with -ENOSPC.
int ext4_expand_extra_isize_ea(struct inode *inode, unsigned int new_extra_isize, struct ext4_disk_inode *raw,
                               handle_t *handle) {
  struct super_block *sb = inode->i_sb;
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_ea_inode_list *drops = nullptr;
  bool tried_min = false;
  int err = 0;
retry:
  if (ei->i_extra_isize >= new_extra_isize) goto out;
  {
    u32 diff = new_extra_isize - ei->i_extra_isize;
    u32 *header;
    void *end;
    if (!ext4_xattr_ibody_bounds(inode, raw, &header, &end)) {
      err = -EFSCORRUPTED;
      goto out;
    }
    err = ext4_xattr_check_ibody(inode, header, end, "ext4_expand_extra_isize_ea", __LINE__);
    if (err) goto out;
    u32 total;
    u32 ifree = xattr_area_free((struct ext4_disk_xattr_entry *)(header + 1), (u8 *)(header + 1), (u8 *)end, &total);
    if (ifree < diff) {
      // An inode without a block is taken to have a whole one free; whether an entry really fits
      // is decided when it is moved.
      u32 bfree = (u32)sb->s_blocksize;
      if (ei->i_xattr_block) {
        struct buffer_head *bh = ext4_xattr_read_block(inode, 0, "ext4_expand_extra_isize_ea", __LINE__);
        if (IS_ERR(bh)) {
          err = (int)PTR_ERR(bh);
          goto out;
        }
        bfree = xattr_area_free(ext4_xattr_bfirst(bh), (u8 *)bh->b_bytes, (u8 *)bh->b_bytes + bh->b_size, nullptr);
        brelse(bh);
        // Even together the two areas lack the bytes, so no attribute is moved in vain.
        if (bfree + ifree < diff) goto no_room;
      }
      // Each round moves the smallest entry that closes the gap alone, or failing that the last
      // one seen that is too small, and then looks again. With diff 32, ifree 8 and entries of 20,
      // 48 and 28 bytes, 24 are missing: 20 is the fallback, 48 is chosen, then 28 replaces it.
      while (ifree < diff) {
        struct ext4_disk_xattr_entry *chosen = nullptr, *fallback = nullptr;
        u32 chosen_total = 0, fallback_total = 0, bound = ~0u;
        for (auto *e = (struct ext4_disk_xattr_entry *)(header + 1); !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
          if (is_inline_data_entry(e)) continue;
          u32 t = ext4_xattr_entry_len(e->e_name_len) + (e->e_value_inum ? 0 : ext4_xattr_pad(e->e_value_size));
          if (t > bfree || t >= bound) continue;
          if (t + ifree >= diff) {
            chosen = e;
            chosen_total = t;
            bound = t;
          } else {
            fallback = e;
            fallback_total = t;
          }
        }
        if (!chosen) {
          chosen = fallback;
          chosen_total = fallback_total;
        }
        if (!chosen) goto no_room;
        // Read before the move, which overwrites the entry's place in the record.
        u32 entry_size = ext4_xattr_entry_len(chosen->e_name_len);
        err = ext4_xattr_move_to_block(handle, inode, raw, chosen, &drops);
        if (err) goto out;
        // The gap grows by the entry and its value, but `total` counts list bytes, so it shrinks
        // by the entry alone.
        ifree += chosen_total;
        bfree -= chosen_total;
        total -= entry_size;
      }
    }
    // Shift the header, the entries and the terminator; the values stay, so
    // every value offset (counted from the first entry) drops by the growth.
    u8 *from = (u8 *)header, *to = (u8 *)raw + EXT4_GOOD_OLD_INODE_SIZE + new_extra_isize;
    // Source and target overlap, so memmove is needed. Growing from 28 to 32 bytes shifts the list
    // by 4; those 4 bytes are cleared and become the new extra fields, and a value at offset 60 is
    // then at 56.
    memmove(to, from, total);
    memset(from, 0, diff);
    for (auto *e = (struct ext4_disk_xattr_entry *)(to + 4); !ext4_xattr_is_last(e); e = ext4_xattr_next(e))
      if (!e->e_value_inum && e->e_value_size) e->e_value_offs = (u16)(e->e_value_offs - diff);
    // Changed last, after the area has moved to where the new size expects it.
    ei->i_extra_isize = (u16)new_extra_isize;
    goto out;
  }
no_room:
  // The smaller target is tried once, guarded by tried_min. Attributes already moved stay in the
  // block, and the free room is measured again.
  if (!tried_min && sbi->s_disk_super->s_min_extra_isize &&
      sbi->s_disk_super->s_min_extra_isize < new_extra_isize) {
    tried_min = true;
    new_extra_isize = sbi->s_disk_super->s_min_extra_isize;
    goto retry;
  }
  err = -ENOSPC;
out:
  // The mount count is remembered with the warning, so it appears once per mount and not for each
  // inode that cannot grow.
  if (err && sbi->s_disk_super->s_mount_count != sbi->s_expand_warned_mount_count) {
    ext4_report_inode_warning(inode, "ext4_expand_extra_isize_ea", __LINE__,
                              "Unable to expand inode %lu. Delete some EAs or run e2fsck.", inode->i_ino);
    sbi->s_expand_warned_mount_count = sbi->s_disk_super->s_mount_count;
  }
  ext4_ea_inode_list_free(drops);
  return err;
}
