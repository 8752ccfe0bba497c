// ext4 inline directories: the parent number in the first 4 bytes of the
// block area, a run of entries over its other 56 bytes and a second run over
// the value of "data".  Creation, readdir in both orders, lookup, adding and
// removing names, the emptiness test, ".." for rename, and the move of the
// entries to block 0 when they no longer fit.
#include "inline.h"
#include "xattr.h"

#include "nolvo/buffer_head.h"
#include "nolvo/dcache.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/jbd2.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

namespace {

// The block area holds 60 bytes: the parent number takes the first 4 and records fill the
// remaining 60 - 4 = 56. Every walk of the first run therefore starts at area offset 4, never at
// 0.
constexpr unsigned int FIRST_RUN = EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE;  // 56 bytes
// Readdir positions: "." is 0, ".." is 12, an entry at area offset k is k + 20.
constexpr loff_t DOTDOT_POS = 12, FIRST_POS = 24, POS_SHIFT = 20;

// Points into the table block buffer and not at the in-memory copy, so the pointer is good only
// while the caller holds its reference on loc->bh.
u8 *block_area(struct ext4_inode_loc *loc) { return (u8 *)ext4_raw_inode(loc)->i_block_area; }

// The value run of the directory: its bytes and length (0 when there is none).
u8 *value_run(struct inode *dir, struct ext4_inode_loc *loc, unsigned int *len) {
  *len = 0;
  // An inline size of exactly 60 means the block area is the whole directory, so there is no
  // attribute to look for.
  if (EXT4_I(dir)->i_inline_size <= EXT4_MIN_INLINE_DATA_SIZE) return nullptr;
  u8 *value = nullptr;
  u32 *header;
  void *end;
  struct ext4_disk_inode *raw = ext4_raw_inode(loc);
  if (!ext4_xattr_ibody_bounds(dir, raw, &header, &end) || *header != EXT4_XATTR_MAGIC) return nullptr;
  auto *e = (struct ext4_disk_xattr_entry *)(header + 1);
  if (xattr_find_entry(dir, &e, end, EXT4_XATTR_INDEX_SYSTEM, EXT4_INLINE_XATTR_NAME, false) || e->e_value_inum)
    return nullptr;
  // Value offsets count from the first attribute entry, just after the 4-byte magic, which is why
  // header + 1 is the base here and in the bounds test that follows.
  value = (u8 *)(header + 1) + e->e_value_offs;
  if (value < (u8 *)(header + 1) || e->e_value_size > (u32)((u8 *)end - value)) return nullptr;
  // The run is what the directory size claims beyond 60 bytes, cut to what the attribute really
  // holds. An inline size of 156 with a 96-byte value gives 96; with an 80-byte value it gives 80.
  unsigned int n = EXT4_I(dir)->i_inline_size - EXT4_MIN_INLINE_DATA_SIZE;
  *len = min(n, e->e_value_size);
  return value;
}

// Places a name in one run; 1 added, -ENOSPC without room, or an error.
int add_dirent_to_inline(handle_t *handle, const struct hashed_name *name, struct inode *dir, struct inode *inode,
                         struct ext4_inode_loc *loc, u8 *area, unsigned int size) {
  struct ext4_disk_dir_entry *de = nullptr;
  // The search for room comes before the journal call, so a full run returns -ENOSPC with the
  // buffer untouched and the caller can go on to the next run.
  int err = ext4_find_dest_de(dir, inode, loc->bh, area, size, name, &de);
  if (err) return err;
  err = __ext4_journal_get_write_access("ext4_add_dirent_to_inline", __LINE__, handle, loc->bh);
  if (err) return err;
  ext4_dir_entry_fill(dir, de, name, inode);
  return 1;
}

// Grows an inline directory into the largest "data" value its record allows.
int update_inline_dir(handle_t *handle, struct inode *dir) {
  int max = ext4_get_max_inline_size(dir) - (int)EXT4_MIN_INLINE_DATA_SIZE;
  // The arithmetic is signed because the maximum may be below 60, which makes max negative. A
  // value of 12 bytes or less, the length of a record with a one-character name, is not worth
  // having and also counts as no room.
  if (max <= (int)ext4_dir_rec_len(1)) return -ENOSPC;
  int err = ext4_update_inline_data(handle, dir, EXT4_MIN_INLINE_DATA_SIZE + (unsigned int)max);
  if (err) return err;
  struct ext4_inode_loc loc;
  err = __ext4_get_inode_loc_noinmem(dir, &loc);
  if (err) return err;
  unsigned int len;
  // The value is looked up again after the update, since its place in the record is known only
  // then. Anything but exactly max bytes means that the attribute and the inline size disagree.
  u8 *value = value_run(dir, &loc, &len);
  if (!value || len != (unsigned int)max) {
    brelse(loc.bh);
    return -EFSCORRUPTED;
  }
  // One record with inode 0 spanning the whole value marks it all as free. Without it a later walk
  // would read a rec_len out of whatever bytes the value holds.
  auto *de = (struct ext4_disk_dir_entry *)value;
  de->inode = 0;
  de->rec_len = (u16)len;
  de->name_len = 0;
  de->file_type = 0;
  // The size of an inline directory is its inline size, so both size fields must follow the
  // growth. With max = 96 all three become 156.
  dir->i_size = EXT4_I(dir)->i_disksize = EXT4_I(dir)->i_inline_size;
  brelse(loc.bh);
  return 0;
}

}  // namespace

// Builds an empty inline directory: the parent number, then one free record of 56 bytes. No "." or
// ".." record is stored; readdir makes them up from the inode number and the parent number.
int ext4_try_create_inline_dir(handle_t *handle, struct inode *parent, struct inode *inode) {
  int err = ext4_prepare_inline_data(handle, inode, EXT4_MIN_INLINE_DATA_SIZE);
  if (err) return err;
  struct ext4_inode_loc loc;
  err = __ext4_get_inode_loc_noinmem(inode, &loc);
  if (err) return err;
  err = __ext4_journal_get_write_access("ext4_try_create_inline_dir", __LINE__, handle, loc.bh);
  if (err) {
    brelse(loc.bh);
    return err;
  }
  u8 *area = block_area(&loc);
  u32 parent_ino = (u32)parent->i_ino;
  // The area is written straight into the table block. ext4_do_update_inode does not copy the
  // in-memory block area over the record of an inode flagged as inline data, so these bytes stay
  // as written.
  memcpy(area, &parent_ino, sizeof(parent_ino));
  auto *de = (struct ext4_disk_dir_entry *)(area + EXT4_INLINE_DOTDOT_SIZE);
  de->inode = 0;
  de->rec_len = (u16)FIRST_RUN;
  de->name_len = 0;
  de->file_type = 0;
  // Two links from the start: the name in the parent and the directory's own ".", which counts
  // although no record for it exists.
  set_nlink(inode, 2);
  inode->i_size = EXT4_MIN_INLINE_DATA_SIZE;
  EXT4_I(inode)->i_disksize = EXT4_MIN_INLINE_DATA_SIZE;
  // This call takes over the reference on loc.bh and drops it on every path, so there must be no
  // brelse after it. The error paths above still own the buffer and release it themselves.
  return ext4_do_update_inode(handle, inode, &loc);
}

namespace {

// A copy of the whole inline area, read under xattr_sem; null with *has_inline cleared when it is gone.
u8 *copy_inline_area(struct inode *dir, int *has_inline, unsigned int *size, int *err) {
  struct ext4_incore_inode *ei = EXT4_I(dir);
  struct ext4_inode_loc loc;
  *err = __ext4_get_inode_loc_noinmem(dir, &loc);
  if (*err) return nullptr;
  down_read(&ei->xattr_sem);
  u8 *buf = nullptr;
  if (!ext4_has_inline_data(dir)) {
    *has_inline = 0;
  } else {
    *size = ei->i_inline_size;
    buf = (u8 *)kmalloc(*size, GFP_NOFS);
    if (!buf) {
      *err = -ENOMEM;
    } else {
      int n = ext4_read_inline_data(dir, buf, *size, &loc);
      // A short read is taken as corruption: the callers walk up to *size and would otherwise run
      // into bytes that were never filled in.
      if (n >= 0 && (unsigned int)n != *size) n = -EFSCORRUPTED;
      if (n < 0) {
        kfree(buf);
        buf = nullptr;
        *err = n;
      }
    }
  }
  up_read(&ei->xattr_sem);
  brelse(loc.bh);
  return buf;
}

}  // namespace

// Emits "." and ".." from numbers, then the stored records from the copy. A return of 0 may also
// mean that the directory is not inline, so the caller must look at *has_inline before it takes
// the listing as done.
int ext4_read_inline_dir(struct file *file, struct dir_context *ctx, int *has_inline) {
  struct inode *inode = file_inode(file);
  unsigned int size;
  int err;
  u8 *buf = copy_inline_area(inode, has_inline, &size, &err);
  if (!buf) return err;
  // Positions run 20 ahead of area offsets, because "." and ".." take 24 positions but only 4
  // stored bytes. The first record, at offset 4, has position 24, and a 60-byte directory ends at
  // position 80.
  const loff_t end = (loff_t)size + POS_SHIFT;
  // Bit 0 of the counter only says that it was queried. It is masked off so that a mere query does
  // not look like a change to the directory.
  const u64 version = inode->i_version & ~1ull;
  // The directory changed since the last call: find a record boundary at or before the position.
  if (file->f_version != version) {
    loff_t pos = 0;
    while (pos < ctx->pos && pos < end) {
      if (pos == 0) {
        pos = DOTDOT_POS;
        continue;
      }
      if (pos == DOTDOT_POS) {
        pos = FIRST_POS;
        continue;
      }
      loff_t off = pos - POS_SHIFT;
      if (off + 8 > (loff_t)size) break;
      auto *de = (struct ext4_disk_dir_entry *)(buf + off);
      // A length too small for a one-character name would stall or misguide the walk, so it stops
      // there and the record check in the main loop judges the entry. Otherwise the walk steps
      // over whole records: with a saved position of 30 and a 16-byte record at 24, it lands on
      // 40.
      if (de->rec_len < ext4_dir_rec_len(1)) break;
      pos += de->rec_len;
    }
    ctx->pos = pos;
    file->f_version = version;
  }
  u32 parent;
  memcpy(&parent, buf, sizeof(parent));
  while (ctx->pos < end) {
    if (ctx->pos == 0) {
      // When dir_emit refuses a name, the position still points at that name, so the next call
      // offers it again and nothing is skipped.
      if (!dir_emit(ctx, ".", 1, inode->i_ino, DT_DIR)) goto out;
      ctx->pos = DOTDOT_POS;
      continue;
    }
    if (ctx->pos == DOTDOT_POS) {
      if (!dir_emit(ctx, "..", 2, parent, DT_DIR)) goto out;
      ctx->pos = FIRST_POS;
      continue;
    }
    {
      unsigned int off = (unsigned int)(ctx->pos - POS_SHIFT);
      if (off + 8 > size) break;
      auto *de = (struct ext4_disk_dir_entry *)(buf + off);
      if (__ext4_check_dir_entry("ext4_read_inline_dir", __LINE__, inode, file, de, nullptr, (const char *)buf,
                                 (int)size, off))
        goto out;
      // Free records have inode 0. They are not emitted, but their length still moves the
      // position.
      if (de->inode &&
          !dir_emit(ctx, de->name, de->name_len, de->inode, ext4_filetype_to_dtype(inode->i_sb, de->file_type)))
        goto out;
      ctx->pos += de->rec_len;
    }
  }
out:
  kfree(buf);
  return 0;
}

// Feeds the names into the hash-ordered readdir tree and returns how many were stored. Names that
// sort before the pair of start hashes are left out, so a listing can resume in the middle. A
// corrupt record ends the walk with the count so far, while a failed store returns its error
// instead.
int ext4_inlinedir_to_tree(struct file *dir_file, struct inode *dir, struct ext4_dx_hash_info *hinfo, u32 start_hash,
                           u32 start_minor_hash, int *has_inline) {
  unsigned int size;
  int err;
  u8 *buf = copy_inline_area(dir, has_inline, &size, &err);
  if (!buf) return err;
  int count = 0;
  // Made-up "." and ".." records, then the stored ones.
  alignas(4) u8 fake_buf[sizeof(struct ext4_disk_dir_entry) + 4] = {};
  auto *fake = (struct ext4_disk_dir_entry *)fake_buf;
  u32 parent;
  memcpy(&parent, buf, sizeof(parent));
  // Here pos is a plain area offset with two special values: 0 stands for "." and 2 for "..". Real
  // records start at 4, so neither value can be mistaken for one.
  unsigned int pos = 0;
  while (pos < size) {
    struct ext4_disk_dir_entry *de;
    if (pos == 0) {
      fake->inode = (u32)dir->i_ino;
      fake->name_len = 1;
      fake->rec_len = (u16)ext4_dir_rec_len(1);
      fake->name[0] = '.';
      fake->name[1] = 0;
      fake->file_type = ext4_dir_type_code(dir->i_sb, S_IFDIR);
      de = fake;
      pos = 2;
    } else if (pos == 2) {
      fake->inode = parent;
      fake->name_len = 2;
      fake->rec_len = (u16)ext4_dir_rec_len(2);
      fake->name[0] = fake->name[1] = '.';
      de = fake;
      pos = EXT4_INLINE_DOTDOT_SIZE;
    } else {
      de = (struct ext4_disk_dir_entry *)(buf + pos);
      if (pos + 8 > size || __ext4_check_dir_entry("ext4_inlinedir_to_tree", __LINE__, dir, dir_file, de, nullptr,
                                                   (const char *)buf, (int)size, pos))
        break;
      pos += de->rec_len;
    }
    // Each name starts from a fresh copy of the caller's hash settings, so the result for one name
    // does not leak into the next.
    struct ext4_dx_hash_info h = *hinfo;
    ext4_dir_name_hash(dir, (const u8 *)de->name, de->name_len, &h);
    if (h.hash < start_hash || (h.hash == start_hash && h.minor_hash < start_minor_hash)) continue;
    if (!de->inode) continue;
    err = ext4_dir_hash_name_store(dir_file, h.hash, h.minor_hash, de, de->name, de->name_len);
    if (err) {
      count = err;
      break;
    }
    count++;
  }
  kfree(buf);
  return count;
}

// Searches the first run and then, if needed, the second. On a match the returned buffer carries a
// reference the caller must drop, and *res_dir points into it. Null means no match, or, with
// *has_inline cleared, that the directory has to be searched as blocks. A failure to get the table
// block comes back as an error pointer.
struct buffer_head *ext4_find_inline_entry(struct inode *dir, const struct hashed_name *name,
                                           struct ext4_disk_dir_entry **res_dir, int *has_inline) {
  struct ext4_incore_inode *ei = EXT4_I(dir);
  struct ext4_inode_loc loc;
  *res_dir = nullptr;
  int err = __ext4_get_inode_loc_noinmem(dir, &loc);
  if (err) return (struct buffer_head *)ERR_PTR(err);
  down_read(&ei->xattr_sem);
  if (!ext4_has_inline_data(dir)) {
    *has_inline = 0;
  } else {
    int ret = ext4_search_dir(loc.bh, (char *)block_area(&loc) + EXT4_INLINE_DOTDOT_SIZE, (int)FIRST_RUN, dir, name,
                              0, res_dir);
    if (ret == 0) {
      unsigned int len;
      u8 *value = value_run(dir, &loc, &len);
      if (value && len) ret = ext4_search_dir(loc.bh, (char *)value, (int)len, dir, name, 0, res_dir);
    }
    if (ret == 1) {
      up_read(&ei->xattr_sem);
      return loc.bh;
    }
    *res_dir = nullptr;
  }
  up_read(&ei->xattr_sem);
  brelse(loc.bh);
  return nullptr;
}

// Returns 1 when the name was added, 0 when the caller must add it to a block because the
// directory is not or no longer inline, and a negative error otherwise. Room is sought in the
// first run, then in the second, which is created if missing; only then are the entries moved out
// to block 0.
int ext4_try_add_inline_entry(handle_t *handle, const struct hashed_name *name, struct inode *dir,
                              struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(dir);
  struct ext4_inode_loc loc;
  int ret = __ext4_get_inode_loc_noinmem(dir, &loc);
  if (ret) return ret;
  down_write(&ei->xattr_sem);
  bool no_expand = ei->i_state_bits & EXT4_STATE_NO_EXPAND;
  // Keeps the record's extra part from growing while pointers into its attributes are in use,
  // since growth moves them. The previous state is remembered so that a bit set by someone else
  // survives the exit path.
  ei->i_state_bits |= EXT4_STATE_NO_EXPAND;
  if (!ext4_has_inline_data(dir)) {
    ret = 0;
    goto out;
  }
  ret = add_dirent_to_inline(handle, name, dir, inode, &loc, block_area(&loc) + EXT4_INLINE_DOTDOT_SIZE, FIRST_RUN);
  if (ret != -ENOSPC) goto out;
  if (ei->i_inline_size == EXT4_MIN_INLINE_DATA_SIZE) {
    ret = update_inline_dir(handle, dir);
    // -ENOSPC is no failure here: the inline size is still 60, the next step is skipped and
    // control falls through to the conversion.
    if (ret && ret != -ENOSPC) goto out;
  }
  if (ei->i_inline_size > EXT4_MIN_INLINE_DATA_SIZE) {
    unsigned int len;
    u8 *value = value_run(dir, &loc, &len);
    ret = value && len ? add_dirent_to_inline(handle, name, dir, inode, &loc, value, len) : -EFSCORRUPTED;
    if (ret != -ENOSPC) goto out;
  }
  ret = ext4_convert_inline_data_nolock(handle, dir, &loc);
out:
  if (!no_expand) ei->i_state_bits &= ~EXT4_STATE_NO_EXPAND;
  up_write(&ei->xattr_sem);
  brelse(loc.bh);
  // Runs after xattr_sem is dropped, because the attempt to grow the extra part takes that lock
  // with a trylock, which cannot succeed while this function holds it.
  int err = ext4_journal_mark_inode_dirty(handle, dir, "ext4_try_add_inline_entry", __LINE__);
  return ret < 0 || err == 0 ? ret : err;
}

// Frees one record in whichever run holds it. The caller must set *has_inline to nonzero
// beforehand: it is only ever cleared here, and it is read again at the end to decide whether the
// inode gets marked dirty.
int ext4_delete_inline_entry(handle_t *handle, struct inode *dir, struct ext4_disk_dir_entry *de_del,
                             struct buffer_head *, int *has_inline) {
  struct ext4_incore_inode *ei = EXT4_I(dir);
  struct ext4_inode_loc loc;
  int err = __ext4_get_inode_loc_noinmem(dir, &loc);
  if (err) return err;
  down_write(&ei->xattr_sem);
  bool no_expand = ei->i_state_bits & EXT4_STATE_NO_EXPAND;
  ei->i_state_bits |= EXT4_STATE_NO_EXPAND;
  if (!ext4_has_inline_data(dir)) {
    *has_inline = 0;
    goto out;
  }
  {
    u8 *area;
    unsigned int size;
    // The address tells which run the record is in: inside the 60 bytes of the block area it is
    // the first, anything else is taken as the second. This works because de_del points into the
    // same table block buffer that was just located.
    if ((u8 *)de_del >= block_area(&loc) && (u8 *)de_del < block_area(&loc) + EXT4_MIN_INLINE_DATA_SIZE) {
      area = block_area(&loc) + EXT4_INLINE_DOTDOT_SIZE;
      size = FIRST_RUN;
    } else {
      area = value_run(dir, &loc, &size);
    }
    err = -ENOENT;
    if (area) err = __ext4_journal_get_write_access("ext4_delete_inline_entry", __LINE__, handle, loc.bh);
    if (area && !err) err = ext4_generic_delete_entry(dir, de_del, loc.bh, area, size, 0);
  }
out:
  if (!no_expand) ei->i_state_bits &= ~EXT4_STATE_NO_EXPAND;
  up_write(&ei->xattr_sem);
  brelse(loc.bh);
  if (!err && *has_inline) err = ext4_journal_mark_inode_dirty(handle, dir, "ext4_delete_inline_entry", __LINE__);
  // A name that is not there is an ordinary answer for the caller, so -ENOENT is returned without
  // being recorded as a filesystem error.
  if (err && err != -ENOENT) ext4_report_errno(dir->i_sb, "ext4_delete_inline_entry", __LINE__, err);
  return err;
}

// Walks both runs as one range of offsets and stops at the first record in use. A directory that
// cannot be read, has no parent number or holds a bad record counts as not empty. If the directory
// is not inline the result is true with *has_inline cleared, so that flag must be checked first.
bool empty_inline_dir(struct inode *dir, int *has_inline) {
  struct ext4_incore_inode *ei = EXT4_I(dir);
  struct ext4_inode_loc loc;
  int err = __ext4_get_inode_loc_noinmem(dir, &loc);
  if (err) {
    ext4_report_inode_error(dir, "empty_inline_dir", __LINE__, 0, -err, "error %d getting inode %lu block", err,
                            dir->i_ino);
    return false;
  }
  bool empty = true;
  down_read(&ei->xattr_sem);
  if (!ext4_has_inline_data(dir)) {
    *has_inline = 0;
    goto out;
  }
  {
    u32 parent;
    memcpy(&parent, block_area(&loc), sizeof(parent));
    if (!parent) {
      ext4_report_warning(dir->i_sb, "empty_inline_dir", __LINE__, "bad inline directory (dir #%lu) - no `..'",
                          dir->i_ino);
      empty = false;
      goto out;
    }
    unsigned int value_len = 0;
    u8 *value = value_run(dir, &loc, &value_len);
    unsigned int offset = EXT4_INLINE_DOTDOT_SIZE;
    while (offset < ei->i_inline_size) {
      u8 *area;
      unsigned int size, at;
      if (offset < EXT4_MIN_INLINE_DATA_SIZE) {
        area = block_area(&loc);
        size = EXT4_MIN_INLINE_DATA_SIZE;
        at = offset;
      } else {
        area = value;
        size = value_len;
        // Offsets from 60 on belong to the value and are rebased to its start: offset 72 is byte
        // 12 of the value.
        at = offset - EXT4_MIN_INLINE_DATA_SIZE;
      }
      auto *de = (struct ext4_disk_dir_entry *)(area + at);
      if (!area || at + 8 > size ||
          __ext4_check_dir_entry("empty_inline_dir", __LINE__, dir, nullptr, de, loc.bh, (const char *)area,
                                 (int)size, offset)) {
        ext4_report_warning(dir->i_sb, "empty_inline_dir", __LINE__,
                            "bad inline directory (dir #%lu) - inode %u, rec_len %u, name_len %dinline size %d",
                            dir->i_ino, area && at + 8 <= size ? de->inode : 0,
                            area && at + 8 <= size ? de->rec_len : 0, area && at + 8 <= size ? de->name_len : 0,
                            (int)size);
        empty = false;
        goto out;
      }
      if (de->inode) {
        empty = false;
        goto out;
      }
      offset += de->rec_len;
    }
  }
out:
  up_read(&ei->xattr_sem);
  brelse(loc.bh);
  return empty;
}

// Gives rename access to the parent number. The block area is presented as a directory entry
// because the inode field comes first in one, so reading or setting (*parent_de)->inode reaches
// exactly those 4 bytes. The other fields overlap stored records and mean nothing here. The caller
// drops the returned reference.
struct buffer_head *ext4_get_first_inline_block(struct inode *inode, struct ext4_disk_dir_entry **parent_de,
                                                int *retval) {
  struct ext4_inode_loc loc;
  *retval = __ext4_get_inode_loc_noinmem(inode, &loc);
  if (*retval) return nullptr;
  *parent_de = (struct ext4_disk_dir_entry *)block_area(&loc);
  return loc.bh;
}

// Builds directory block 0 from a copy of the inline area. The buffer must arrive locked and is
// unlocked here. Records are copied unchanged, since rec_len is relative and the two runs simply
// join up.
int ext4_finish_convert_inline_dir(handle_t *handle, struct inode *inode, struct buffer_head *bh, void *buf,
                                   unsigned int inline_size) {
  struct super_block *sb = inode->i_sb;
  const unsigned int blocksize = sb->s_blocksize;
  const unsigned int csum_size = ext4_has_metadata_csum(sb) ? sizeof(struct ext4_disk_dir_tail) : 0;
  u8 *block = (u8 *)bh->b_bytes;
  u32 parent;
  memcpy(&parent, buf, sizeof(parent));
  auto *de = (struct ext4_disk_dir_entry *)(block + ext4_dir_rec_len(1));
  ext4_dir_init_dots(inode, (struct ext4_disk_dir_entry *)block, blocksize, csum_size, parent, true);
  const unsigned int first = ext4_dir_rec_len(1) + ext4_dir_rec_len(2);
  const unsigned int stored = inline_size - EXT4_INLINE_DOTDOT_SIZE;
  memcpy(block + first, (u8 *)buf + EXT4_INLINE_DOTDOT_SIZE, stored);
  // The last record absorbs the rest of the block (up to the checksum tail).
  unsigned int off = first;
  struct ext4_disk_dir_entry *last = de;
  // Finds the final record by following the lengths, which must be nonzero and add up to exactly
  // the stored bytes.
  while (off < first + stored) {
    last = (struct ext4_disk_dir_entry *)(block + off);
    off += last->rec_len;
  }
  // For example, a 60-byte area in a 4096-byte block with a 12-byte tail: the records fill bytes
  // 24 to 79, so the last one grows by 4084 - 80 = 4004. An empty directory's single 56-byte
  // record becomes 4060.
  last->rec_len = (u16)(last->rec_len + (blocksize - csum_size) - (first + stored));
  if (csum_size) ext4_dir_tail_init((struct ext4_disk_dir_tail *)(block + blocksize - csum_size), blocksize);
  inode->i_size = blocksize;
  EXT4_I(inode)->i_disksize = blocksize;
  // The checksum covers the finished records, so it is set after the last length change and before
  // the buffer is unlocked and handed to the journal.
  if (csum_size) ext4_dirblock_csum_set(inode, bh);
  set_buffer_uptodate(bh);
  unlock_buffer(bh);
  int err = __ext4_handle_dirty_metadata("ext4_finish_convert_inline_dir", __LINE__, handle, inode, bh);
  if (err) return err;
  // Built here whole: block 0 needs no check when it is read next.
  set_bit(BH_BITMAP_VERIFIED, &bh->b_state);
  return ext4_journal_mark_inode_dirty(handle, inode, "ext4_finish_convert_inline_dir", __LINE__);
}
