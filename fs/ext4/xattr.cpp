// ext4 extended attributes, reading side: the checks of the in-inode area
// and of attribute blocks, entry and block hashes, block checksums, the
// lookup of one value, the listing of names, the searches a change starts
// from, the journal credits of a change, and the prefix handlers.
#include "xattr.h"

#include "nolvo/bio.h"
#include "nolvo/bitops.h"
#include "nolvo/dcache.h"
#include "nolvo/buffer_head.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/mbcache.h"
#include "nolvo/rwsem.h"
#include "nolvo/string.h"
#include "nolvo/xattr.h"

// Finds, checks and reads extended attributes, which sit in two places: the tail of the inode
// record and a separate block named by i_xattr_block. Lookups and listings hold xattr_sem for
// reading and go through the record first, then the block; a lookup hands a value kept in an EA
// inode to ext4_xattr_inode_get. Both areas have passed ext4_xattr_check_entries before their
// entries are used, so later walks can rely on a list that ends inside its area. The two find
// functions leave their position in a search record for the code that makes a change, and the
// prefix handlers at the end route named requests into these calls.
bool ext4_xattr_ibody_bounds(struct inode *inode, struct ext4_disk_inode *raw, u32 **header, void **end) {
  u32 isize = EXT4_SB(inode->i_sb)->s_inode_size;
  u32 extra = EXT4_I(inode)->i_extra_isize;
  // The 8 bytes are the magic word plus the zero word of an empty list. With a 256-byte record and
  // 32 extra bytes the header sits at 128 + 32 = 160, which leaves 96 bytes for the area.
  if (isize <= EXT4_GOOD_OLD_INODE_SIZE || !extra || EXT4_GOOD_OLD_INODE_SIZE + extra + 8 > isize) return false;
  *header = (u32 *)((u8 *)raw + EXT4_GOOD_OLD_INODE_SIZE + extra);
  *end = (u8 *)raw + isize;
  return true;
}

// Works in two passes. The first proves that the list ends before `end` and leaves `e` on the
// terminating word; the second walks the same steps without bounds tests and uses `e` as the lower
// limit for values, so the passes cannot be swapped. value_start is the point that offsets count
// from: the first entry in the inode record, the block start in a block.
int ext4_xattr_check_entries(struct ext4_disk_xattr_entry *entry, void *end, void *value_start) {
  struct ext4_disk_xattr_entry *e = entry;
  // The names: every successor before the end, no zero byte inside a name.
  while (!ext4_xattr_is_last(e)) {
    struct ext4_disk_xattr_entry *next = ext4_xattr_next(e);
    // The loop reads the successor's first word next, so landing exactly on `end` already fails:
    // no room would be left for the terminator.
    if ((u8 *)next >= (u8 *)end) return -EFSCORRUPTED;
    for (u32 i = 0; i < e->e_name_len; i++)
      if (!e->e_name[i]) return -EFSCORRUPTED;
    e = next;
  }
  // The values: within the area and after the terminating word.
  for (; !ext4_xattr_is_last(entry); entry = ext4_xattr_next(entry)) {
    u32 size = entry->e_value_size;
    if (size > EXT4_XATTR_SIZE_MAX) return -EFSCORRUPTED;
    // An empty value, or one held in an EA inode, has no bytes in this area, so its offset is not
    // judged.
    if (!size || entry->e_value_inum) continue;
    u32 offs = entry->e_value_offs;
    // Testing the offset before the pointer is formed keeps the subtractions from `end` below from
    // going negative.
    if (offs > (u32)((u8 *)end - (u8 *)value_start)) return -EFSCORRUPTED;
    u8 *value = (u8 *)value_start + offs;
    // A value that starts below this point would overlap the entries or the zero word that ends
    // them.
    if (value < (u8 *)e + sizeof(u32)) return -EFSCORRUPTED;
    // Values occupy whole words, so the padded size has to fit as well. With 6 bytes left, a
    // 5-byte value passes the first test but fails the second, which needs 8.
    if (size > (u32)((u8 *)end - value) || ext4_xattr_pad(size) > (u32)((u8 *)end - value)) return -EFSCORRUPTED;
  }
  return 0;
}

// The length is tested first so that the magic is not read from an area too short to hold it. A
// short area, a wrong magic and bad entries end in the same -EFSCORRUPTED, reported under the
// caller's name and line.
int ext4_xattr_check_ibody(struct inode *inode, u32 *header, void *end, const char *function, unsigned int line) {
  int err = -EFSCORRUPTED;
  if ((u8 *)end - (u8 *)header >= 8 && *header == EXT4_XATTR_MAGIC)
    err = ext4_xattr_check_entries((struct ext4_disk_xattr_entry *)(header + 1), end, header + 1);
  if (err) ext4_report_inode_error(inode, function, line, 0, EFSCORRUPTED, "corrupted in-inode xattr");
  return err;
}

// Rotates by 5 bits for each name byte and by 16 for each value word. For the name "ab", 0x61
// becomes 0xC20, and xor with 0x62 gives 0xC42; a value word of 1 then gives 0x0C420001. A name
// byte of 0xE9 enters as 0xFFFFFFE9, so plain char must not replace signed char here.
u32 ext4_xattr_entry_hash(const char *name, u32 name_len, const u32 *value, u32 value_words) {
  u32 hash = 0;
  // Name bytes enter sign-extended, as the on-disk format was first written.
  for (u32 i = 0; i < name_len; i++) hash = rol32(hash, 5) ^ (u32)(s32)(signed char)name[i];
  for (u32 i = 0; i < value_words; i++) hash = rol32(hash, 16) ^ value[i];
  return hash;
}

// Hashes whole words, so `value` must be readable up to its padded size and the padding takes
// part: 5 bytes are hashed as 2 words. For a value in an EA inode the hash is built differently,
// from the single word that ext4_xattr_inode_value_hash returns.
void ext4_xattr_rehash_entry(struct ext4_disk_xattr_entry *entry, const void *value) {
  u32 words = ext4_xattr_pad(entry->e_value_size) / 4;
  entry->e_hash = ext4_xattr_entry_hash(entry->e_name, entry->e_name_len, (const u32 *)value, words);
}

// Combines the entry hashes in list order, so they must be up to date before this runs. One entry
// with hash 0 makes the whole block hash 0, and ext4_xattr_block_cache_insert leaves such a block
// out of the cache.
void ext4_xattr_rehash_block(struct ext4_disk_xattr_block_header *header, struct ext4_disk_xattr_entry *first) {
  u32 hash = 0;
  for (struct ext4_disk_xattr_entry *e = first; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
    if (!e->e_hash) {
      hash = 0;  // never shared
      break;
    }
    hash = rol32(hash, 16) ^ e->e_hash;
  }
  header->h_hash = hash;
}

// The filesystem's checksum seed enters first, so equal bytes can hash differently on two
// filesystems. The result is compared with the hash kept in the EA inode and also feeds the entry
// hash as its one value word.
u32 ext4_xattr_inode_value_hash(struct ext4_fs_info *sbi, const void *buffer, size_t size) {
  return ext4_chksum(sbi, sbi->s_checksum_seed, buffer, size);
}

namespace {

// The block number goes in first, so a block's content found at another address does not match.
// Bytes 16 to 19, the checksum field itself, are replaced by four zero bytes; the result is
// therefore the same before and after the field is stored.
u32 block_csum(struct inode *inode, u64 block, struct buffer_head *bh) {
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  u32 blocksize = (u32)inode->i_sb->s_blocksize;
  u64 le_block = block;
  u32 zero = 0;
  u32 csum = ext4_chksum(sbi, sbi->s_checksum_seed, &le_block, sizeof(le_block));
  csum = ext4_chksum(sbi, csum, bh->b_bytes, 16);
  csum = ext4_chksum(sbi, csum, &zero, sizeof(zero));
  return ext4_chksum(sbi, csum, bh->b_bytes + 20, blocksize - 20);
}

}  // namespace

// Has to follow the last change to the block, since the reference count and h_hash in the header
// are covered too.
void ext4_xattr_block_csum_set(struct inode *inode, struct buffer_head *bh) {
  if (ext4_has_metadata_csum(inode->i_sb)) ext4_xattr_bhdr(bh)->h_checksum = block_csum(inode, bh->b_blocknr, bh);
}

// Returns the buffer with a reference that the caller drops, or an ERR_PTR; the result is not
// null. Error paths drop the reference here.
struct buffer_head *ext4_xattr_read_block(struct inode *inode, u64 block, const char *function, unsigned int line) {
  struct super_block *sb = inode->i_sb;
  if (!block) block = EXT4_I(inode)->i_xattr_block;
  struct buffer_head *bh = __getblk_gfp(sb->s_bdev, block, (unsigned int)sb->s_blocksize, 0);
  if (!bh) return (struct buffer_head *)ERR_PTR(-ENOMEM);
  if (!buffer_uptodate(bh)) {
    lock_buffer(bh);
    int err = ext4_read_locked_buffer(bh, REQ_META_IO | REQ_PRIO_IO);
    if (err) {
      brelse(bh);
      return (struct buffer_head *)ERR_PTR(err);
    }
  }
  struct ext4_disk_xattr_block_header *h = ext4_xattr_bhdr(bh);
  int err = 0, code = EFSCORRUPTED;
  // The magic and block count are tested on each call, while the checksum and the entries are
  // tested only until the buffer carries the verified bit.
  if (h->h_magic != EXT4_XATTR_MAGIC || h->h_blocks != 1) {
    err = -EFSCORRUPTED;
  } else if (!test_bit(BH_BITMAP_VERIFIED, &bh->b_state)) {
    // The checksum is tried before the entries, so a damaged block is reported as -EFSBADCRC
    // rather than by whichever entry happens to look wrong.
    if (ext4_has_metadata_csum(sb) && h->h_checksum != block_csum(inode, block, bh)) {
      err = -EFSBADCRC;
      code = EFSBADCRC;
    } else {
      err = ext4_xattr_check_entries(ext4_xattr_bfirst(bh), bh->b_bytes + bh->b_size, bh->b_bytes);
    }
  }
  if (err) {
    ext4_report_inode_error(inode, function, line, block, code, "corrupted xattr block %llu",
                            (unsigned long long)block);
    brelse(bh);
    return (struct buffer_head *)ERR_PTR(err);
  }
  // The bit stays with the cached buffer and spares later readers the full check. Code that edits
  // the block in place must therefore keep its entries well formed.
  set_bit(BH_BITMAP_VERIFIED, &bh->b_state);
  return bh;
}

// Null means that the inode has no attribute block and an ERR_PTR that reading it failed, so
// callers have to tell the two apart.
struct buffer_head *ext4_xattr_get_block(struct inode *inode) {
  if (!EXT4_I(inode)->i_xattr_block) return nullptr;
  return ext4_xattr_read_block(inode, 0, "ext4_xattr_get_block", __LINE__);
}

// A block whose reference count has reached 1024 is still entered, but marked as not reusable,
// because it cannot take another owner.
void ext4_xattr_block_cache_insert(struct mb_cache *cache, struct buffer_head *bh) {
  if (!cache) return;
  struct ext4_disk_xattr_block_header *h = ext4_xattr_bhdr(bh);
  if (!h->h_hash) return;
  mb_cache_entry_create(cache, GFP_NOFS, h->h_hash, bh->b_blocknr, h->h_refcount < EXT4_XATTR_REFCOUNT_MAX);
}

// Compares the name index first, then the name length, then the bytes. On a match *pentry is the
// entry; on -ENODATA it is the place where the search stopped, which in a sorted list is where a
// new entry belongs. After -EFSCORRUPTED or -EINVAL it is unchanged.
int xattr_find_entry(struct inode *inode, struct ext4_disk_xattr_entry **pentry, void *end, int name_index,
                     const char *name, bool sorted) {
  if (!name) return -EINVAL;
  size_t name_len = strlen(name);
  struct ext4_disk_xattr_entry *e = *pentry;
  for (; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
    struct ext4_disk_xattr_entry *next = ext4_xattr_next(e);
    // The bound comes before the comparison, so an entry that is returned lies inside the area
    // with its whole name.
    if ((u8 *)next >= (u8 *)end) {
      ext4_report_inode_error(inode, "xattr_find_entry", __LINE__, 0, EFSCORRUPTED, "corrupted xattr entries");
      return -EFSCORRUPTED;
    }
    int cmp = name_index - (int)e->e_name_index;
    if (!cmp) cmp = (int)name_len - (int)e->e_name_len;
    if (!cmp) cmp = memcmp(name, e->e_name, name_len);
    if (!cmp) {
      *pentry = e;
      return 0;
    }
    // In a sorted block a key smaller than the current entry cannot follow later. Looking for
    // index 1 with a 3-byte name stops at the first index 1 entry whose name has 4 bytes.
    if (cmp < 0 && sorted) break;
  }
  *pentry = e;
  return -ENODATA;
}

namespace {

// The value of a found entry (`base` is where its offset counts from).
int copy_found_value(struct inode *inode, struct ext4_disk_xattr_entry *e, void *base, void *end, void *buffer,
                     size_t size) {
  u32 vsize = e->e_value_size;
  if (vsize > EXT4_XATTR_SIZE_MAX) return -ERANGE;
  // A null buffer asks for the length alone. It is taken from the entry, so an EA inode is not
  // opened for this.
  if (!buffer) return (int)vsize;
  if (vsize > size) return -ERANGE;
  // For such a value e_value_offs does not locate anything, so this branch must come before the
  // pointer is formed.
  if (e->e_value_inum) {
    int err = ext4_xattr_inode_get(inode, e, buffer, vsize);
    return err < 0 ? err : (int)vsize;
  }
  if (!vsize) return 0;
  u8 *value = (u8 *)base + e->e_value_offs;
  // The entries may have been checked on an earlier read of the buffer, so the copy tests its own
  // range once more.
  if (value + vsize > (u8 *)end || value < (u8 *)base) return -ERANGE;
  memcpy(buffer, value, vsize);
  return (int)vsize;
}

// Called with xattr_sem held. Entries in a block are kept sorted, so the search may stop early.
// Reading also enters the block into the cache, where it can be found by its hash.
int block_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t size) {
  if (!EXT4_I(inode)->i_xattr_block) return -ENODATA;
  struct buffer_head *bh = ext4_xattr_read_block(inode, 0, "ext4_xattr_block_get", __LINE__);
  if (IS_ERR(bh)) return (int)PTR_ERR(bh);
  ext4_xattr_block_cache_insert(EXT4_SB(inode->i_sb)->s_xattr_block_cache, bh);
  struct ext4_disk_xattr_entry *e = ext4_xattr_bfirst(bh);
  void *end = bh->b_bytes + bh->b_size;
  int err = xattr_find_entry(inode, &e, end, name_index, name, true);
  if (!err) err = copy_found_value(inode, e, bh->b_bytes, end, buffer, size);
  brelse(bh);
  return err;
}

}  // namespace

// Entries in the inode record are in no fixed order, so the search runs to the end of the list. A
// record without an area gives -ENODATA, which sends ext4_xattr_get_value on to the block.
int ext4_xattr_ibody_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t size) {
  if (!(EXT4_I(inode)->i_state_bits & EXT4_STATE_XATTR)) return -ENODATA;
  struct ext4_inode_loc loc;
  int err = __ext4_get_inode_loc_noinmem(inode, &loc);
  if (err) return err;
  u32 *header;
  void *end;
  if (!ext4_xattr_ibody_bounds(inode, ext4_raw_inode(&loc), &header, &end)) {
    brelse(loc.bh);
    return -ENODATA;
  }
  err = ext4_xattr_check_ibody(inode, header, end, "ext4_xattr_ibody_get", __LINE__);
  if (!err) {
    struct ext4_disk_xattr_entry *e = (struct ext4_disk_xattr_entry *)(header + 1);
    err = xattr_find_entry(inode, &e, end, name_index, name, false);
    if (!err) err = copy_found_value(inode, e, header + 1, end, buffer, size);
  }
  brelse(loc.bh);
  return err;
}

int ext4_xattr_get_value(struct inode *inode, int name_index, const char *name, void *buffer, size_t size) {
  if (ext4_forced_shutdown(EXT4_SB(inode->i_sb))) return -EIO;
  // The entry stores the name length in one byte, so a longer name cannot exist on disk.
  if (strlen(name) > 255) return -ERANGE;
  down_read(&EXT4_I(inode)->xattr_sem);
  int err = ext4_xattr_ibody_get(inode, name_index, name, buffer, size);
  // Only a missing name leads on to the block. A corrupted record or a buffer that is too small
  // ends the lookup with its own error.
  if (err == -ENODATA) err = block_get(inode, name_index, name, buffer, size);
  up_read(&EXT4_I(inode)->xattr_sem);
  return err;
}

// ---- listing ---------------------------------------------------------------------------------------

namespace {

// Null hides an entry from the listing: user and gnu names when the mount option is off, trusted
// names from callers without CAP_SYS_ADMIN, and indices without a case here.
const char *entry_prefix(struct dentry *dentry, int name_index) {
  switch (name_index) {
  case EXT4_XATTR_INDEX_USER:
  case EXT4_XATTR_INDEX_GNU:
    return test_opt(dentry->d_sb, EXT4_MOUNT_XATTR_USER)
               ? (name_index == EXT4_XATTR_INDEX_USER ? XATTR_USER_PREFIX : "gnu.")
               : nullptr;
  case EXT4_XATTR_INDEX_TRUSTED:
    return capable(CAP_SYS_ADMIN) ? XATTR_TRUSTED_PREFIX : nullptr;
  default:
    return nullptr;
  }
}

// Appends the names of one area: the bytes they take, or -ERANGE.
ssize_t list_entries(struct dentry *dentry, struct ext4_disk_xattr_entry *e, char *buffer, size_t room) {
  size_t used = 0;
  for (; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
    const char *prefix = entry_prefix(dentry, e->e_name_index);
    if (!prefix) continue;
    // The 1 is for the zero byte that ends each listed name: "user." with a 4-byte name takes 10
    // bytes.
    size_t plen = strlen(prefix), total = plen + e->e_name_len + 1;
    if (buffer) {
      // While copying, `used` grows only after this test has passed, so room - used cannot wrap.
      if (total > room - used) return -ERANGE;
      memcpy(buffer + used, prefix, plen);
      memcpy(buffer + used + plen, e->e_name, e->e_name_len);
      buffer[used + total - 1] = 0;
    }
    used += total;
  }
  return (ssize_t)used;
}

}  // namespace

ssize_t ext4_xattr_list_names(struct dentry *dentry, char *buffer, size_t size) {
  struct inode *inode = dentry->d_inode;
  struct ext4_incore_inode *ei = EXT4_I(inode);
  // Without a buffer the names are only counted, which tells the caller how much room a listing
  // needs.
  if (!size) buffer = nullptr;
  ssize_t total = 0;
  down_read(&ei->xattr_sem);
  if (ei->i_state_bits & EXT4_STATE_XATTR) {
    struct ext4_inode_loc loc;
    int err = __ext4_get_inode_loc_noinmem(inode, &loc);
    if (err) {
      total = err;
      goto out;
    }
    u32 *header;
    void *end;
    if (ext4_xattr_ibody_bounds(inode, ext4_raw_inode(&loc), &header, &end)) {
      err = ext4_xattr_check_ibody(inode, header, end, "ext4_xattr_ibody_list", __LINE__);
      total = err ? err : list_entries(dentry, (struct ext4_disk_xattr_entry *)(header + 1), buffer, size);
    }
    brelse(loc.bh);
    // A negative total must not reach the block part, where it would serve as an offset into the
    // buffer.
    if (total < 0) goto out;
  }
  if (ei->i_xattr_block) {
    struct buffer_head *bh = ext4_xattr_read_block(inode, 0, "ext4_xattr_block_list", __LINE__);
    if (IS_ERR(bh)) {
      total = PTR_ERR(bh);
      goto out;
    }
    ext4_xattr_block_cache_insert(EXT4_SB(inode->i_sb)->s_xattr_block_cache, bh);
    // The block's names follow directly after those of the record and get the room that is left.
    ssize_t n = list_entries(dentry, ext4_xattr_bfirst(bh), buffer ? buffer + total : nullptr,
                             buffer ? size - (size_t)total : 0);
    brelse(bh);
    total = n < 0 ? n : total + n;
  }
out:
  up_read(&ei->xattr_sem);
  return total;
}

// ---- searches for a change ---------------------------------------------------------------------------

int ext4_xattr_ibody_find(struct inode *inode, struct ext4_xattr_request *req, struct ext4_xattr_body_search *is) {
  u32 *header;
  void *end;
  if (!ext4_xattr_ibody_bounds(inode, ext4_raw_inode(&is->iloc), &header, &end)) return 0;
  is->s.base = is->s.first = (struct ext4_disk_xattr_entry *)(header + 1);
  is->s.here = is->s.first;
  is->s.end = end;
  // Without this state bit the area is not examined: `here` stays at the first entry and not_found
  // keeps the caller's value.
  if (EXT4_I(inode)->i_state_bits & EXT4_STATE_XATTR) {
    int err = ext4_xattr_check_ibody(inode, header, end, "ext4_xattr_ibody_find", __LINE__);
    if (err) return err;
    is->s.not_found = xattr_find_entry(inode, &is->s.here, end, req->name_index, req->name, false);
    // -ENODATA is an ordinary outcome, kept in not_found while the function returns 0; other
    // errors stop the change.
    if (is->s.not_found && is->s.not_found != -ENODATA) return is->s.not_found;
  }
  return 0;
}

// An inode without a block gives 0 with bs->bh untouched. After a successful read the reference
// stays in bs->bh, even if the search then fails, so the caller releases it.
int ext4_xattr_block_find(struct inode *inode, struct ext4_xattr_request *req, struct ext4_xattr_block_search *bs) {
  if (!EXT4_I(inode)->i_xattr_block) return 0;
  bs->bh = ext4_xattr_read_block(inode, 0, "ext4_xattr_block_find", __LINE__);
  if (IS_ERR(bs->bh)) {
    int err = (int)PTR_ERR(bs->bh);
    // Clearing the field keeps the caller's cleanup from treating the ERR_PTR as a buffer.
    bs->bh = nullptr;
    return err;
  }
  bs->s.base = bs->bh->b_bytes;
  bs->s.first = bs->s.here = ext4_xattr_bfirst(bs->bh);
  bs->s.end = bs->bh->b_bytes + bs->bh->b_size;
  bs->s.not_found = xattr_find_entry(inode, &bs->s.here, bs->s.end, req->name_index, req->name, true);
  if (bs->s.not_found && bs->s.not_found != -ENODATA) return bs->s.not_found;
  return 0;
}

// ---- journal credits ---------------------------------------------------------------------------------

int ext4_xattr_credits_for(struct inode *inode, struct buffer_head *bh, size_t value_len, bool is_create) {
  struct super_block *sb = inode->i_sb;
  if (!EXT4_SB(sb)->s_journal) return 0;
  u32 blocksize = (u32)sb->s_blocksize;
  int c = 7;
  if (EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL) c += ext4_page_write_credits(inode) + 1;
  if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE)) return c;
  // The block count is rounded up and one is added. A 10000-byte value in 4096-byte blocks gives 3
  // + 1 = 4, so 4 + 12 = 16 credits come on top.
  c += 4 + 3 * (int)((value_len + blocksize - 1) / blocksize + 1);
  // A change that may replace an old value also counts the blocks of up to 65536 bytes: with
  // 4096-byte blocks 4 + 2 * 17 = 38 more.
  if (!is_create) c += 4 + 2 * (int)(65536 / blocksize + 1);
  if (bh)
    for (struct ext4_disk_xattr_entry *e = ext4_xattr_bfirst(bh); !ext4_xattr_is_last(e); e = ext4_xattr_next(e))
      if (e->e_value_inum) c++;
  return c;
}

int ext4_xattr_set_credits(struct inode *inode, size_t value_len, bool is_create, int *credits) {
  *credits = 0;
  if (!EXT4_SB(inode->i_sb)->s_journal) return 0;
  down_read(&EXT4_I(inode)->xattr_sem);
  struct buffer_head *bh = ext4_xattr_get_block(inode);
  up_read(&EXT4_I(inode)->xattr_sem);
  if (IS_ERR(bh)) return (int)PTR_ERR(bh);
  *credits = ext4_xattr_credits_for(inode, bh, value_len, is_create);
  brelse(bh);
  return 0;
}

// ---- the prefix handlers ---------------------------------------------------------------------------------

namespace {

bool user_list(struct dentry *dentry) { return test_opt(dentry->d_sb, EXT4_MOUNT_XATTR_USER); }
bool trusted_list(struct dentry *) { return capable(CAP_SYS_ADMIN); }

int handler_get(const struct xattr_ns_handler *handler, struct dentry *, struct inode *inode, const char *name,
                void *buffer, size_t size) {
  if (handler->flags != EXT4_XATTR_INDEX_TRUSTED && !test_opt(inode->i_sb, EXT4_MOUNT_XATTR_USER))
    return -EOPNOTSUPP;
  // Size 0 becomes a null buffer, so the lookup returns the value's length instead of -ERANGE.
  return ext4_xattr_get_value(inode, handler->flags, name, size ? buffer : nullptr, size);
}

int handler_set(const struct xattr_ns_handler *handler, struct dentry *, struct inode *inode, const char *name,
                const void *value, size_t size, int flags) {
  // The mount option governs user and gnu names; trusted names are passed on whatever it says.
  if (handler->flags != EXT4_XATTR_INDEX_TRUSTED && !test_opt(inode->i_sb, EXT4_MOUNT_XATTR_USER))
    return -EOPNOTSUPP;
  return ext4_xattr_set(inode, handler->flags, name, value, size, flags);
}

const struct xattr_ns_handler user_handler = {
    .name = nullptr, .prefix = XATTR_USER_PREFIX, .flags = EXT4_XATTR_INDEX_USER, .list = user_list,
    .get = handler_get, .set = handler_set};
const struct xattr_ns_handler trusted_handler = {
    .name = nullptr, .prefix = XATTR_TRUSTED_PREFIX, .flags = EXT4_XATTR_INDEX_TRUSTED, .list = trusted_list,
    .get = handler_get, .set = handler_set};
const struct xattr_ns_handler gnu_handler = {
    .name = nullptr, .prefix = "gnu.", .flags = EXT4_XATTR_INDEX_GNU, .list = user_list,
    .get = handler_get, .set = handler_set};

}  // namespace

// The null entry ends the table for code that walks it.
const struct xattr_ns_handler *const ext4_xattr_handlers[] = {&user_handler, &trusted_handler, &gnu_handler,
                                                              nullptr};
