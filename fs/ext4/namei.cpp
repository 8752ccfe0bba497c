// ext4 directory lookup: checked reads of directory blocks, the hashed
// index (its checksum, the descent from the root to the leaf that holds a
// hash, the walk from leaf to leaf, and the gathering of names for
// hash-order readdir), the linear search with read-ahead that every lookup
// falls back to, and the lookup and get-parent operations.
#include "ext4.h"
#include "inline.h"
#include "ext4_dir.h"

#include "nolvo/buffer_head.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

namespace {

// Also the size of the buffer array that linear_walk keeps on the stack, so a batch must be
// clamped to it.
constexpr unsigned int NAMEI_RA_BLOCKS = 8;
// A caller hash with bit 0 set: go on to the next leaf whatever its hash.
constexpr u32 HASH_NB_ALWAYS = 1;

// The flag stays on the buffer once its contents have been accepted, so later reads of a cached
// block skip the checksum.
bool block_verified(const struct buffer_head *bh) { return test_bit(BH_BITMAP_VERIFIED, &bh->b_state); }
void set_block_verified(struct buffer_head *bh) { set_bit(BH_BITMAP_VERIFIED, &bh->b_state); }

// Trusts rec_len: a caller must have validated the entry first, since a length of zero would never
// move on.
struct ext4_disk_dir_entry *next_entry(struct ext4_disk_dir_entry *de) {
  return (struct ext4_disk_dir_entry *)((char *)de + de->rec_len);
}

// Count and limit overlay the first entry slot. Entry 0 therefore has a block number but no usable
// hash, and searches start at entry 1.
struct ext4_disk_dx_countlimit *countlimit(struct ext4_disk_dx_entry *entries) {
  return (struct ext4_disk_dx_countlimit *)entries;
}

// Where count and limit lie in an index block: the entries, with the
// offset of the count in *offset; null when the block has neither shape.
struct ext4_disk_dx_countlimit *get_dx_countlimit(struct inode *inode, struct ext4_disk_dir_entry *dirent,
                                                  unsigned int *offset) {
  const unsigned int blocksize = inode->i_sb->s_blocksize;
  unsigned int count_offset;
  // One entry spanning the block marks an interior node. A 12-byte first entry marks the root,
  // where the second entry must cover the rest: with 4096-byte blocks, 12 and then 4084.
  if (dirent->rec_len == blocksize) {
    count_offset = sizeof(struct ext4_disk_dir_entry);
  } else if (dirent->rec_len == 12) {
    auto *dp = (struct ext4_disk_dir_entry *)((char *)dirent + 12);
    if (dp->rec_len != blocksize - 12) return nullptr;
    auto *info = (struct ext4_disk_dx_root_info *)((char *)dirent + EXT4_DX_ROOT_INFO_OFFSET);
    // Only the known root info size is accepted, because the position of the entries is computed
    // from it.
    if (info->reserved_zero || info->info_length != sizeof(struct ext4_disk_dx_root_info)) return nullptr;
    count_offset = EXT4_DX_ROOT_INFO_OFFSET + sizeof(struct ext4_disk_dx_root_info);
  } else {
    return nullptr;
  }
  if (offset) *offset = count_offset;
  return (struct ext4_disk_dx_countlimit *)((char *)dirent + count_offset);
}

// Covers the block from its start through the first count entries, then the tail. Slots between
// count and limit are left out, so whatever lies there does not matter.
u32 ext4_dx_csum(struct inode *inode, struct ext4_disk_dir_entry *dirent, unsigned int count_offset,
                 unsigned int count, struct ext4_disk_dx_tail *t) {
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  const u32 zero = 0;
  u32 csum = ext4_chksum(sbi, EXT4_I(inode)->i_checksum_seed, dirent, count_offset + count * 8);
  csum = ext4_chksum(sbi, csum, &t->dt_reserved, 4);
  // Four zero bytes stand in for the stored checksum, so the result does not depend on the field
  // it is written to.
  return ext4_chksum(sbi, csum, &zero, 4);
}

}  // namespace

unsigned int dx_get_count(struct ext4_disk_dx_entry *entries) { return countlimit(entries)->count; }
unsigned int dx_get_limit(struct ext4_disk_dx_entry *entries) { return countlimit(entries)->limit; }
// The masked-off high bits are not part of the block number, so readers of an entry go through
// here and not to the raw field.
u32 dx_get_block(const struct ext4_disk_dx_entry *e) { return e->block & EXT4_DX_BLOCK_MASK; }

struct ext4_disk_dx_root_info *dx_root_info(struct buffer_head *bh) {
  return (struct ext4_disk_dx_root_info *)(bh->b_bytes + EXT4_DX_ROOT_INFO_OFFSET);
}
struct ext4_disk_dx_entry *dx_node_entries(struct buffer_head *bh) {
  return (struct ext4_disk_dx_entry *)(bh->b_bytes + sizeof(struct ext4_disk_dir_entry));
}

// How many 8-byte slots fit in the root, counting the one that holds count and limit. With a
// 4096-byte block, root info at 24 and 8 bytes long, that is 4064 / 8 = 508, or 507 when a
// checksum tail is reserved. The descent demands exactly this number.
unsigned int dx_root_limit(struct inode *dir, unsigned int infosize) {
  unsigned int room = dir->i_sb->s_blocksize - EXT4_DX_ROOT_INFO_OFFSET - infosize;
  if (ext4_has_metadata_csum(dir->i_sb)) room -= sizeof(struct ext4_disk_dx_tail);
  return room / sizeof(struct ext4_disk_dx_entry);
}
// Interior nodes have only an entry header before the slots, so they hold more than the root: 511
// for a 4096-byte block with an 8-byte header, or 510 with the tail.
unsigned int dx_node_limit(struct inode *dir) {
  unsigned int room = dir->i_sb->s_blocksize - sizeof(struct ext4_disk_dir_entry);
  if (ext4_has_metadata_csum(dir->i_sb)) room -= sizeof(struct ext4_disk_dx_tail);
  return room / sizeof(struct ext4_disk_dx_entry);
}

// An exclusive bound on the indirect levels a root may claim. A bound of 2 allows 0 or 1, which
// means one or two frames in use.
unsigned int dx_htree_levels(struct super_block *sb) {
  return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_LARGEDIR) ? EXT4_HTREE_LEVEL : EXT4_HTREE_LEVEL_COMPAT;
}

// Both must hold: the filesystem feature and the flag on this directory. Either one missing sends
// lookups to the linear search.
bool ext4_dir_has_index_flag(struct inode *inode) {
  return ext4_has_compat(inode->i_sb, EXT4_FEATURE_COMPAT_DIR_INDEX) && (EXT4_I(inode)->i_flags & EXT4_INDEX_FL);
}

// Returns 1 for a match and also when the filesystem has no metadata checksums; 0 means a mismatch
// or a block whose layout leaves nowhere to find the checksum.
int ext4_dx_csum_verify(struct inode *inode, struct ext4_disk_dir_entry *dirent) {
  if (!ext4_has_metadata_csum(inode->i_sb)) return 1;
  unsigned int count_offset;
  struct ext4_disk_dx_countlimit *c = get_dx_countlimit(inode, dirent, &count_offset);
  if (!c) {
    ext4_error_inode(inode, "ext4_dx_csum_verify", __LINE__, 0, "dir seems corrupt?  Run e2fsck -D.");
    return 0;
  }
  const unsigned int limit = c->limit, count = c->count;
  // The limit comes from disk, so it is checked against the block size before it is used to locate
  // the tail.
  if (count_offset + limit * sizeof(struct ext4_disk_dx_entry) >
      inode->i_sb->s_blocksize - sizeof(struct ext4_disk_dx_tail)) {
    ext4_report_inode_warning(inode, __func__, __LINE__, "No space for directory leaf checksum. Please run e2fsck -D.");
    return 0;
  }
  // A count beyond the limit would checksum bytes past the entries and the
  // tail; such a block cannot match.
  if (count > limit) return 0;
  // The tail follows the last possible slot and not the last used one, so it stays put as entries
  // are added.
  auto *t = (struct ext4_disk_dx_tail *)((struct ext4_disk_dx_entry *)c + limit);
  return t->dt_checksum == ext4_dx_csum(inode, dirent, count_offset, count, t) ? 1 : 0;
}

// Must run after the last change to the count, the entries or the header, since all of them are
// summed. On a malformed block the old checksum is left as it was.
void ext4_dx_csum_set(struct inode *inode, struct ext4_disk_dir_entry *dirent) {
  if (!ext4_has_metadata_csum(inode->i_sb)) return;
  unsigned int count_offset;
  struct ext4_disk_dx_countlimit *c = get_dx_countlimit(inode, dirent, &count_offset);
  if (!c) {
    ext4_error_inode(inode, "ext4_dx_csum_set", __LINE__, 0, "dir seems corrupt?  Run e2fsck -D.");
    return;
  }
  const unsigned int limit = c->limit, count = c->count;
  if (count_offset + limit * sizeof(struct ext4_disk_dx_entry) >
      inode->i_sb->s_blocksize - sizeof(struct ext4_disk_dx_tail)) {
    ext4_report_inode_warning(inode, __func__, __LINE__, "No space for directory leaf checksum. Please run e2fsck -D.");
    return;
  }
  if (count > limit) return;
  auto *t = (struct ext4_disk_dx_tail *)((struct ext4_disk_dx_entry *)c + limit);
  t->dt_checksum = ext4_dx_csum(inode, dirent, count_offset, count, t);
}

// Returns a referenced buffer the caller must release, an error pointer, or null for a hole. Null
// can come back only for kinds other than index and hashed_leaf, so callers asking for those two
// need test only for errors.
struct buffer_head *__ext4_dir_read_block(struct inode *inode, u32 block, dir_block_kind kind,
                                          const char *function, unsigned int line) {
  struct super_block *sb = inode->i_sb;
  // Compares in whole blocks: with i_size 8192 and 4096-byte blocks, blocks 0 and 1 pass and block
  // 2 is refused.
  if ((u64)block >= (u64)inode->i_size >> sb->s_blocksize_bits) {
    ext4_error_inode(inode, function, line, block,
                     "Attempting to read directory block (%u) that is past i_size (%llu)", block,
                     (unsigned long long)inode->i_size);
    return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
  }
  struct buffer_head *bh = ext4_bread(nullptr, inode, block, 0);
  if (IS_ERR(bh)) {
    ext4_report_warning(sb, function, line, "inode #%lu: lblock %lu: comm %s: error %ld reading directory block",
                        inode->i_ino, (unsigned long)block, current_task->comm, PTR_ERR(bh));
    return bh;
  }
  // An index entry must point at a real block, so a hole reached through the index is corruption,
  // while other callers may just skip it.
  if (!bh && (kind == dir_block_kind::index || kind == dir_block_kind::hashed_leaf)) {
    ext4_error_inode(inode, function, line, block, "Directory hole found for htree %s block",
                     kind == dir_block_kind::index ? "index" : "leaf");
    return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
  }
  if (!bh) return nullptr;
  auto *dirent = (struct ext4_disk_dir_entry *)bh->b_bytes;
  // In an indexed directory block 0 is the root, and an interior node shows itself by a first
  // entry as long as the block.
  const bool is_dx_block = ext4_dir_has_index_flag(inode) && (block == 0 || dirent->rec_len == sb->s_blocksize);
  if (!is_dx_block && kind == dir_block_kind::index) {
    ext4_error_inode(inode, function, line, block, "directory leaf block found instead of index block");
    brelse(bh);
    return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
  }
  // Shape was checked above even for a verified buffer, because the flag says nothing about which
  // kind of block the caller wants.
  if (!ext4_has_metadata_csum(sb) || block_verified(bh)) return bh;
  // Only a request for an index block runs the index checksum. For other kinds the flag stays
  // clear, so a later read as an index still checks it.
  if (is_dx_block) {
    if (kind == dir_block_kind::index) {
      if (!ext4_dx_csum_verify(inode, dirent)) {
        ext4_error_inode_err(inode, function, line, block, EFSBADCRC, "Directory index failed checksum");
        brelse(bh);
        return (struct buffer_head *)ERR_PTR(-EFSBADCRC);
      }
      set_block_verified(bh);
    }
    return bh;
  }
  if (!ext4_dirblock_csum_verify(inode, bh)) {
    ext4_error_inode_err(inode, function, line, block, EFSBADCRC, "Directory block failed checksum");
    brelse(bh);
    return (struct buffer_head *)ERR_PTR(-EFSBADCRC);
  }
  set_block_verified(bh);
  return bh;
}

// ---- the descent ------------------------------------------------------------------------------------

// Every frame a descent filled holds its block (the descent starts from
// zeroed frames); an insertion that deepened the tree may hold one more
// level than the root said when the descent began.
void dx_release(struct ext4_dx_frame *frames) {
  for (unsigned int i = 0; i < EXT4_HTREE_LEVEL; i++) {
    brelse(frames[i].bh);
    // Cleared so that a second release finds nothing left to drop.
    frames[i].bh = nullptr;
  }
}

// Walks from the root to the entry covering the hash and returns the deepest frame, whose at names
// the leaf; the leaf itself is not read. On success the frames hold buffer references that the
// caller must drop with dx_release. On failure they are already dropped and an error pointer comes
// back. hinfo receives the hash version, the seed and, when a name is given, its hash.
struct ext4_dx_frame *dx_probe(const struct hashed_name *name, struct inode *dir, struct ext4_dx_hash_info *hinfo,
                               struct ext4_dx_frame *frames) {
  struct ext4_fs_info *sbi = EXT4_SB(dir->i_sb);
  struct ext4_dx_frame *frame = frames;
  // The default error means the index is unusable, which makes __ext4_find_entry fall back to the
  // linear search. Read errors replace it below.
  struct ext4_dx_frame *ret_err = (struct ext4_dx_frame *)ERR_PTR(ERR_BAD_DX_DIR);
  u32 blocks[EXT4_HTREE_LEVEL];
  unsigned int level = 0, indirect;
  struct ext4_disk_dx_root_info *info;
  struct ext4_disk_dx_entry *entries;
  u32 hash;

  // dx_release visits every level, so unused frames must hold null.
  memset(frames, 0, sizeof(*frames) * EXT4_HTREE_LEVEL);
  frame->bh = ext4_dir_read_block(dir, 0, dir_block_kind::index);
  if (IS_ERR(frame->bh)) {
    ret_err = (struct ext4_dx_frame *)frame->bh;
    // The error pointer is moved out of the frame so that nothing later tries to release it as a
    // buffer.
    frame->bh = nullptr;
    return ret_err;
  }
  info = dx_root_info(frame->bh);
  if (info->hash_version > EXT4_DX_HASH_TEA) {
    ext4_report_inode_warning(dir, __func__, __LINE__, "Unrecognised inode hash code %u", info->hash_version);
    goto fail;
  }
  hinfo->hash_version = info->hash_version;
  // The root stores the base hash code; the filesystem-wide offset is added so that names hash the
  // same way as when they were indexed.
  if (hinfo->hash_version <= EXT4_DX_HASH_TEA) hinfo->hash_version += (int)sbi->s_hash_unsigned;
  hinfo->seed = sbi->s_hash_seed;
  // Without a name, hinfo->hash is the caller's own value: readdir uses this to resume at a given
  // hash.
  if (name) ext4_dir_name_hash(dir, name->name, (int)name->len, hinfo);
  hash = hinfo->hash;
  if (info->unused_flags & 1) {
    ext4_report_inode_warning(dir, __func__, __LINE__, "Unimplemented hash flags: %#06x", info->unused_flags);
    goto fail;
  }
  indirect = info->indirect_levels;
  // Besides refusing unsupported depth, this keeps frame and blocks[] within their
  // EXT4_HTREE_LEVEL elements.
  if (indirect >= dx_htree_levels(dir->i_sb)) {
    ext4_warning(dir->i_sb, "Directory (ino: %lu) htree depth %#06x exceedsupported value", dir->i_ino,
                 dx_htree_levels(dir->i_sb));
    if (dx_htree_levels(dir->i_sb) < EXT4_HTREE_LEVEL)
      ext4_warning(dir->i_sb, "Enable large directory feature to access it");
    goto fail;
  }
  entries = (struct ext4_disk_dx_entry *)((char *)info + info->info_length);
  // The entries were located with a length read from disk; an exact match of the limit confirms
  // that length before any entry is used.
  if (dx_get_limit(entries) != dx_root_limit(dir, info->info_length)) {
    ext4_report_inode_warning(dir, __func__, __LINE__, "dx entry: limit %u != root limit %u", dx_get_limit(entries),
                              dx_root_limit(dir, info->info_length));
    goto fail;
  }
  blocks[0] = 0;
  for (;;) {
    const unsigned int count = dx_get_count(entries);
    // The count includes entry 0, so even a node with a single child has a count of 1, and zero is
    // invalid.
    if (!count || count > dx_get_limit(entries)) {
      ext4_report_inode_warning(dir, __func__, __LINE__, "dx entry: count %u beyond limit %u", count,
                                dx_get_limit(entries));
      goto fail;
    }
    // The last entry whose hash is not above the one looked for.
    struct ext4_disk_dx_entry *p = entries + 1, *q = entries + count - 1;
    // With hashes 0x20, 0x40, 0x60 in entries 1 to 3 and 0x50 sought, m is entry 2 (p moves to 3),
    // then entry 3 (q moves to 2), and p - 1 is entry 2. A hash below 0x20 leaves p at 1 and picks
    // entry 0, the leftmost child.
    while (p <= q) {
      struct ext4_disk_dx_entry *m = p + (q - p) / 2;
      if (m->hash > hash)
        q = m - 1;
      else
        p = m + 1;
    }
    frame->entries = entries;
    frame->at = p - 1;
    const u32 block = dx_get_block(frame->at);
    // The child must not be a block already on the path. This runs before the level test, so a
    // leaf pointer back to the root or to a node above is caught too.
    for (unsigned int i = 0; i <= level; i++) {
      if (blocks[i] == block) {
        ext4_report_inode_warning(dir, __func__, __LINE__, "dx entry: tree cycle block %u points back to block %u",
                                  blocks[level], block);
        goto fail;
      }
    }
    // With indirect 0 the root's entry already names the leaf and the descent ends here; with 1,
    // one interior node is read first.
    if (++level > indirect) return frame;
    blocks[level] = block;
    frame++;
    frame->bh = ext4_dir_read_block(dir, block, dir_block_kind::index);
    if (IS_ERR(frame->bh)) {
      ret_err = (struct ext4_dx_frame *)frame->bh;
      frame->bh = nullptr;
      goto fail;
    }
    entries = dx_node_entries(frame->bh);
    if (dx_get_limit(entries) != dx_node_limit(dir)) {
      ext4_report_inode_warning(dir, __func__, __LINE__, "dx entry: limit %u != node limit %u", dx_get_limit(entries),
                                dx_node_limit(dir));
      goto fail;
    }
  }
fail:
  // Drops the current frame and those above it. Deeper frames were never filled.
  while (frame >= frames) {
    brelse(frame->bh);
    frame->bh = nullptr;
    frame--;
  }
  if (ret_err == (struct ext4_dx_frame *)ERR_PTR(ERR_BAD_DX_DIR))
    ext4_report_inode_warning(dir, __func__, __LINE__, "Corrupt directory, running e2fsck is recommended");
  return ret_err;
}

// Moves the frames to the next leaf in hash order. Returns 1 when frame->at names a leaf to read,
// 0 when there is none or its hash does not continue the one sought, or a negative error. After 0
// or an error the positions are no longer meaningful and the frames can only be released.
int ext4_htree_next_block(struct inode *dir, u32 hash, struct ext4_dx_frame *frame, struct ext4_dx_frame *frames,
                          u32 *start_hash) {
  struct ext4_dx_frame *p = frame;
  int num_frames = 0;
  for (;;) {
    // Climbs until some level has another entry; num_frames counts the levels below it that must
    // be refilled.
    if (++p->at < p->entries + dx_get_count(p->entries)) break;
    // The root is used up. *start_hash is left untouched, so a caller presets it with its own end
    // value.
    if (p == frames) return 0;
    num_frames++;
    p--;
  }
  const u32 bhash = p->at->hash;
  if (start_hash) *start_hash = bhash;
  // Bit 0 of an index hash marks a run of equal hashes carried over from the previous leaf. For
  // hash 0x40, a next entry of 0x41 continues the search and 0x60 ends it. A caller passing
  // HASH_NB_ALWAYS skips this test.
  if ((hash & 1) == 0 && (bhash & ~1u) != hash) return 0;
  while (num_frames--) {
    // The new node is read before the old one is released, so on a read error each frame still
    // holds a buffer that dx_release can drop.
    struct buffer_head *bh = ext4_dir_read_block(dir, dx_get_block(p->at), dir_block_kind::index);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    p++;
    brelse(p->bh);
    p->bh = bh;
    // Entry 0 is the leftmost child, which is where the next leaf in order is found.
    p->at = p->entries = dx_node_entries(bh);
    // The node is walked by its count: one that the descent would refuse
    // must not send the walk past the end of its block.
    if (dx_get_limit(p->entries) != dx_node_limit(dir) || !dx_get_count(p->entries) ||
        dx_get_count(p->entries) > dx_get_limit(p->entries)) {
      ext4_report_inode_warning(dir, __func__, __LINE__, "dx entry: count %u beyond limit %u",
                                dx_get_count(p->entries), dx_get_limit(p->entries));
      return ERR_BAD_DX_DIR;
    }
  }
  return 1;
}

// ---- gathering names for hash-order readdir -------------------------------------------------------------

namespace {

// Hashes each name in one leaf and stores those at or after the starting position. Returns how
// many were stored, or a negative error.
int htree_dirblock_to_tree(struct file *dir_file, struct inode *dir, u32 block, struct ext4_dx_hash_info *hinfo,
                           u32 start_hash, u32 start_minor_hash) {
  const unsigned int blocksize = dir->i_sb->s_blocksize;
  struct buffer_head *bh = ext4_dir_read_block(dir, block, dir_block_kind::hashed_leaf);
  if (IS_ERR(bh)) return (int)PTR_ERR(bh);
  if (EXT4_I(dir)->i_flags & EXT4_ENCRYPT_FL) {
    brelse(bh);
    return -EOPNOTSUPP;
  }
  int count = 0;
  auto *de = (struct ext4_disk_dir_entry *)bh->b_bytes;
  // Stops short of the end so that an entry header is never read from beyond the block.
  const char *top = bh->b_bytes + blocksize - ext4_dir_rec_len(0);
  for (; (const char *)de < top; de = next_entry(de)) {
    // A bad entry ends this block but not the listing: the names stored so far count, and its
    // untrusted length is never used to step on.
    if (ext4_validate_dir_entry(dir, nullptr, de, bh, bh->b_bytes, (int)blocksize,
                                block * blocksize + (unsigned int)((char *)de - bh->b_bytes)))
      break;
    // Hashing writes its result into the structure, so a copy keeps the shared version and seed
    // intact for the next name.
    struct ext4_dx_hash_info h = *hinfo;
    ext4_dir_name_hash(dir, (const u8 *)de->name, de->name_len, &h);
    // Position is the pair of hash and minor hash. Starting from (0x40, 7), a name at (0x40, 5) is
    // skipped, while (0x40, 7) and (0x42, 0) are kept.
    if (h.hash < start_hash || (h.hash == start_hash && h.minor_hash < start_minor_hash)) continue;
    // Inode 0 marks an unused entry.
    if (!de->inode) continue;
    int err = ext4_dir_hash_name_store(dir_file, h.hash, h.minor_hash, de, de->name, de->name_len);
    if (err) {
      brelse(bh);
      return err;
    }
    count++;
  }
  brelse(bh);
  return count;
}

}  // namespace

// Gathers one batch of names from the given position on and returns their number or a negative
// error. *next_hash tells where the next batch starts, with ~0u meaning the end.
int ext4_dx_gather_names(struct file *dir_file, u32 start_hash, u32 start_minor_hash, u32 *next_hash) {
  struct inode *dir = file_inode(dir_file);
  struct ext4_fs_info *sbi = EXT4_SB(dir->i_sb);
  struct ext4_dx_hash_info hinfo = {.hash = start_hash, .minor_hash = 0, .hash_version = 0, .seed = nullptr};
  struct ext4_dx_frame frames[EXT4_HTREE_LEVEL];
  // With no index there is no root to give the hash version, so the superblock default is used.
  // This branch covers inline data or block 0 alone and finishes in one call.
  if (!(EXT4_I(dir)->i_flags & EXT4_INDEX_FL)) {
    hinfo.hash_version = (int)sbi->s_default_hash_version;
    if (hinfo.hash_version <= EXT4_DX_HASH_TEA) hinfo.hash_version += (int)sbi->s_hash_unsigned;
    hinfo.seed = sbi->s_hash_seed;
    if (ext4_has_inline_data(dir)) {
      int has_inline = 1;
      int count = ext4_inlinedir_to_tree(dir_file, dir, &hinfo, start_hash, start_minor_hash, &has_inline);
      // If the helper clears has_inline, the entries are not inline after all and block 0 is read
      // instead.
      if (has_inline) {
        *next_hash = ~0u;
        return count;
      }
    }
    int count = htree_dirblock_to_tree(dir_file, dir, 0, &hinfo, start_hash, start_minor_hash);
    *next_hash = ~0u;
    return count;
  }
  struct ext4_dx_frame *frame = dx_probe(nullptr, dir, &hinfo, frames);
  if (IS_ERR(frame)) return (int)PTR_ERR(frame);
  int count = 0, err = 0;
  auto *root = (struct ext4_disk_dir_entry *)frames[0].bh->b_bytes;
  // "." and ".." sit in the root block, which the leaf loop does not read, so they are stored here
  // under the fixed hashes 0 and 2 to sort first.
  if (!start_hash && !start_minor_hash) {
    err = ext4_dir_hash_name_store(dir_file, 0, 0, root, root->name, root->name_len);
    if (err) goto out;
    count++;
  }
  // Resuming at exactly (2, 0) still owes the caller ".."; any later position has passed it.
  if (start_hash < 2 || (start_hash == 2 && start_minor_hash == 0)) {
    auto *dotdot = (struct ext4_disk_dir_entry *)((char *)root + 12);
    err = ext4_dir_hash_name_store(dir_file, 2, 0, dotdot, dotdot->name, dotdot->name_len);
    if (err) goto out;
    count++;
  }
  for (;;) {
    // A large directory may take many leaf reads in one call, so a killed task leaves between
    // leaves.
    if (task_fatal_signal_pending(current_task)) {
      err = -ERESTARTSYS;
      goto out;
    }
    _cond_resched();
    int ret = htree_dirblock_to_tree(dir_file, dir, dx_get_block(frame->at), &hinfo, start_hash, start_minor_hash);
    if (ret < 0) {
      err = ret;
      goto out;
    }
    count += ret;
    // Stays ~0u when the walk runs out of leaves, which is the end mark for *next_hash.
    u32 hashval = ~0u;
    ret = ext4_htree_next_block(dir, HASH_NB_ALWAYS, frame, frames, &hashval);
    *next_hash = hashval;
    if (ret < 0) {
      err = ret;
      goto out;
    }
    // Goes on while nothing was found, so an empty leaf does not look like the end, and while bit
    // 0 says the next leaf continues the same hash. With 5 names gathered, a next hash of 0x61
    // reads on, while 0x60 stops and becomes the resume point.
    if (ret == 0 || (count && (hashval & 1) == 0)) break;
  }
  // In a sound index the next range starts above the one gathered from; an
  // index whose hashes do not ascend would send readdir back over the same
  // names for ever, so it ends the listing instead.
  if (*next_hash != ~0u && *next_hash <= start_hash) *next_hash = ~0u;
out:
  dx_release(frames);
  // An error hides the count even if names were already stored.
  return err ? err : count;
}

// ---- finding a name -------------------------------------------------------------------------------------

int ext4_search_dir(struct buffer_head *bh, char *search_buf, int buf_size, struct inode *dir,
                    const struct hashed_name *name, unsigned int offset, struct ext4_disk_dir_entry **res_dir) {
  auto *de = (struct ext4_disk_dir_entry *)search_buf;
  const char *dlimit = search_buf + buf_size;
  // At least ten bytes must remain, so the 8-byte header can be read. The difference is signed: a
  // length that jumps past the end makes it negative and ends the loop.
  while (dlimit - (const char *)de > 9) {
    // The end of the name is checked against the limit before the bytes are compared, so the
    // compare stays inside the buffer.
    if ((const char *)de + 8 + de->name_len <= dlimit && de->inode && de->name_len == name->len &&
        !memcmp(de->name, name->name, name->len)) {
      // Full validation is kept for the matching entry, which spares the cost on every entry
      // passed over.
      if (ext4_validate_dir_entry(dir, nullptr, de, bh, search_buf, buf_size, offset)) return -1;
      *res_dir = de;
      return 1;
    }
    const unsigned int de_len = de->rec_len;
    // A zero length would repeat the same entry for ever.
    if (!de_len) return -1;
    offset += de_len;
    de = (struct ext4_disk_dir_entry *)((char *)de + de_len);
  }
  return 0;
}

namespace {

int search_dirblock(struct buffer_head *bh, struct inode *dir, const struct hashed_name *name, unsigned int offset,
                    struct ext4_disk_dir_entry **res_dir) {
  return ext4_search_dir(bh, bh->b_bytes, (int)dir->i_sb->s_blocksize, dir, name, offset, res_dir);
}

// Tells the linear search which blocks carry an index checksum, so that they are not tested with
// the leaf one.
bool is_dx_internal_node(struct inode *dir, u32 block, const struct ext4_disk_dir_entry *de) {
  if (!ext4_dir_has_index_flag(dir)) return false;
  return block == 0 || (de->inode == 0 && de->rec_len == dir->i_sb->s_blocksize);
}

// Searches the leaf for the name's hash, then following leaves while they continue that hash.
// Returns the referenced leaf buffer, null when absent, or an error pointer, where ERR_BAD_DX_DIR
// asks the caller to search linearly.
struct buffer_head *ext4_dx_find_entry(struct inode *dir, const struct hashed_name *name,
                                       struct ext4_disk_dir_entry **res_dir) {
  struct ext4_dx_hash_info hinfo = {};
  struct ext4_dx_frame frames[EXT4_HTREE_LEVEL];
  struct buffer_head *bh;
  struct ext4_dx_frame *frame = dx_probe(name, dir, &hinfo, frames);
  if (IS_ERR(frame)) return (struct buffer_head *)frame;
  int retval;
  do {
    const u32 block = dx_get_block(frame->at);
    bh = ext4_dir_read_block(dir, block, dir_block_kind::hashed_leaf);
    if (IS_ERR(bh)) goto out;
    retval = search_dirblock(bh, dir, name, block << dir->i_sb->s_blocksize_bits, res_dir);
    // Leaves before brelse because the reference passes to the caller, whose *res_dir points into
    // this buffer.
    if (retval == 1) goto out;
    brelse(bh);
    if (retval == -1) {
      bh = (struct buffer_head *)ERR_PTR(ERR_BAD_DX_DIR);
      goto out;
    }
    // Names with equal hashes can be split over two leaves, so a miss in the first leaf does not
    // yet settle the matter.
    retval = ext4_htree_next_block(dir, hinfo.hash, frame, frames, nullptr);
    if (retval < 0) {
      ext4_report_inode_warning(dir, __func__, __LINE__, "error %d reading directory index block", retval);
      bh = (struct buffer_head *)ERR_PTR(retval);
      goto out;
    }
  } while (retval == 1);
  bh = nullptr;
out:
  // Drops only the index blocks; the leaf in bh is not held by any frame.
  dx_release(frames);
  return bh;
}

bool is_dot_or_dotdot(const struct hashed_name *name) {
  return name->len <= 2 && name->len >= 1 && name->name[0] == '.' && (name->len == 1 || name->name[1] == '.');
}

}  // namespace

namespace {

// Walks blocks start .. nblocks - 1, then lo .. start - 1, reading ahead up to
// eight blocks at a time without waiting.  The buffer holding the name, null
// when it is not there (or a block is corrupt), or an error pointer.
struct buffer_head *linear_walk(struct inode *dir, const struct hashed_name *name, u32 lo, u32 start, u32 nblocks,
                                struct ext4_disk_dir_entry **res_dir) {
  struct buffer_head *bh_use[NAMEI_RA_BLOCKS];
  struct buffer_head *ret = nullptr;
  const unsigned int bits = dir->i_sb->s_blocksize_bits;
  unsigned int ra_max = 0, ra_ptr = 0;
  u32 block = start;
  // With lo 0, start 3 and nblocks 5 the order is 3, 4, 0, 1, 2, read as batches of two and three.
  // No batch crosses the wrap, so bh_use[ra_ptr] always belongs to block.
  do {
    if (ra_ptr >= ra_max) {
      // The next batch: up to the starting block once the walk has wrapped,
      // else up to the end.
      ra_ptr = 0;
      ra_max = block < start ? start - block : nblocks - block;
      if (ra_max > NAMEI_RA_BLOCKS) ra_max = NAMEI_RA_BLOCKS;
      int err = ext4_read_inode_blocks(dir, block, ra_max, false, bh_use);
      if (err) {
        // Keeps the cleanup loop from releasing slots of a batch that failed to start.
        ra_max = 0;
        ret = (struct buffer_head *)ERR_PTR(err);
        goto out;
      }
    }
    // A null slot is a hole and is skipped. ra_ptr moves on first, so the cleanup loop does not
    // release this buffer a second time.
    if (struct buffer_head *bh = bh_use[ra_ptr++]) {
      // The read was only started with the batch; the contents mean nothing until it completes.
      wait_on_buffer(bh);
      if (!buffer_uptodate(bh)) {
        ext4_error_inode_err(dir, "__ext4_find_entry", __LINE__, block, EIO, "reading directory lblock %lu",
                             (unsigned long)block);
        brelse(bh);
        ret = (struct buffer_head *)ERR_PTR(-EIO);
        goto out;
      }
      if (!block_verified(bh) && !is_dx_internal_node(dir, block, (struct ext4_disk_dir_entry *)bh->b_bytes) &&
          !ext4_dirblock_csum_verify(dir, bh)) {
        ext4_error_inode_err(dir, "__ext4_find_entry", __LINE__, block, EFSBADCRC, "checksumming directory block %lu",
                             (unsigned long)block);
        brelse(bh);
        ret = (struct buffer_head *)ERR_PTR(-EFSBADCRC);
        goto out;
      }
      set_block_verified(bh);
      int i = search_dirblock(bh, dir, name, block << bits, res_dir);
      if (i == 1) {
        // The next linear search of this directory begins at this block, which favours lookups of
        // neighbouring names.
        EXT4_I(dir)->i_dir_lookup_start = block;
        ret = bh;
        goto out;
      }
      brelse(bh);
      if (i < 0) goto out;
    }
    if (++block >= nblocks) block = lo;
  } while (block != start);
out:
  // Finding the name early leaves read-ahead buffers unvisited, and each still holds a reference.
  for (; ra_ptr < ra_max; ra_ptr++) brelse(bh_use[ra_ptr]);
  return ret;
}

}  // namespace

// Returns the buffer holding the name, null when it is not found, or an error pointer. *res_dir
// points into that buffer, so the caller must copy what it needs before brelse.
struct buffer_head *__ext4_find_entry(struct inode *dir, const struct hashed_name *name,
                                      struct ext4_disk_dir_entry **res_dir, int *inlined) {
  const unsigned int bits = dir->i_sb->s_blocksize_bits;
  *res_dir = nullptr;
  if (name->len > EXT4_NAME_LEN) return nullptr;
  if (ext4_has_inline_data(dir)) {
    int has_inline = 1;
    // ".." of an inline directory is its parent number, read as an entry's inode field.
    if (name->len == 2 && name->name[0] == '.' && name->name[1] == '.') {
      int err;
      struct buffer_head *bh = ext4_get_first_inline_block(dir, res_dir, &err);
      if (inlined) *inlined = 1;
      return bh ? bh : (struct buffer_head *)ERR_PTR(err);
    }
    struct buffer_head *ret = ext4_find_inline_entry(dir, name, res_dir, &has_inline);
    // Inline data may have been moved out to a block since the test above; has_inline then comes
    // back zero and the search goes on through the blocks.
    if (has_inline) {
      if (inlined) *inlined = 1;
      return ret;
    }
  }
  // "." and ".." live in block 0.
  if (is_dot_or_dotdot(name)) return linear_walk(dir, name, 0, 0, 1, res_dir);
  if (ext4_dir_has_index_flag(dir)) {
    struct buffer_head *ret = ext4_dx_find_entry(dir, name, res_dir);
    // Only a damaged index falls through to the linear search, which does not need it. A clean
    // miss or a read error is final.
    if (!IS_ERR(ret) || PTR_ERR(ret) != ERR_BAD_DX_DIR) return ret;
  }
  u32 nblocks = (u32)((u64)dir->i_size >> bits);
  if (!nblocks) return nullptr;
  u32 start = EXT4_I(dir)->i_dir_lookup_start;
  // The remembered block may lie beyond the end if the directory is now shorter.
  if (start >= nblocks) start = 0;
  struct buffer_head *ret = linear_walk(dir, name, 0, start, nblocks, res_dir);
  // Error pointers are returned here too, not only a hit.
  if (ret) return ret;
  // The directory may have grown while it was searched: look at the new blocks too.
  const u32 old_end = nblocks;
  nblocks = (u32)((u64)dir->i_size >> bits);
  if (old_end < nblocks) return linear_walk(dir, name, old_end, old_end, nblocks, res_dir);
  return nullptr;
}

namespace {

// Accepts the root inode or a number from the first ordinary inode up to the inode count. Zero and
// the other reserved numbers are refused before they reach ext4_iget.
bool valid_inum(struct super_block *sb, u32 ino) {
  return ino == EXT4_ROOT_INO || (ino >= EXT4_SB(sb)->s_first_ino && ino <= EXT4_SB(sb)->s_disk_super->s_inode_count);
}

}  // namespace

// Finds the name, checks the inode number it gives, loads the inode and attaches it to the dentry.
// A missing name is not an error: inode stays null and d_splice_alias makes a negative dentry.
struct dentry *ext4_lookup(struct inode *dir, struct dentry *dentry, unsigned int) {
  struct super_block *sb = dir->i_sb;
  struct ext4_disk_dir_entry *de;
  struct inode *inode = nullptr;
  if (dentry->d_name.len > EXT4_NAME_LEN) return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
  struct buffer_head *bh = __ext4_find_entry(dir, &dentry->d_name, &de, nullptr);
  if (IS_ERR(bh)) return (struct dentry *)bh;
  if (bh) {
    // Copied out first, because de points into the buffer released on the next line.
    const u32 ino = de->inode;
    brelse(bh);
    if (!valid_inum(sb, ino)) {
      ext4_error_inode(dir, __func__, __LINE__, 0, "bad inode number: %u", ino);
      return (struct dentry *)ERR_PTR(-EFSCORRUPTED);
    }
    // A child name that leads back to its own directory would make a loop in the tree.
    if (ino == dir->i_ino) {
      ext4_error_inode(dir, __func__, __LINE__, 0, "'%pd' linked to parent dir", dentry);
      return (struct dentry *)ERR_PTR(-EFSCORRUPTED);
    }
    inode = ext4_iget(sb, ino, 0);
    // A name still present must not refer to a deleted inode, so a stale result is reported as
    // corruption.
    if (inode == (struct inode *)ERR_PTR(-ESTALE)) {
      ext4_error_inode(dir, __func__, __LINE__, 0, "deleted inode referenced: %u", ino);
      return (struct dentry *)ERR_PTR(-EFSCORRUPTED);
    }
    // In an encrypted directory, subdirectories and symlinks are refused while other file types
    // pass. The inode reference must be dropped, as no dentry will take it over.
    if (!IS_ERR(inode) && (EXT4_I(dir)->i_flags & EXT4_ENCRYPT_FL) &&
        (S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode))) {
      ext4_warning(sb, "Inconsistent encryption contexts: %lu/%lu", dir->i_ino, inode->i_ino);
      iput(inode);
      return (struct dentry *)ERR_PTR(-EPERM);
    }
  }
  return d_splice_alias(inode, dentry);
}

// Finds the parent by looking up ".." in the child's own blocks or inline data, so it needs no
// cached parent dentry.
struct dentry *ext4_get_parent(struct dentry *child) {
  static const struct hashed_name dotdot = HASHED_NAME_INIT("..", 2);
  struct inode *dir = d_inode(child);
  struct ext4_disk_dir_entry *de;
  struct buffer_head *bh = __ext4_find_entry(dir, &dotdot, &de, nullptr);
  if (IS_ERR(bh)) return (struct dentry *)bh;
  // Every directory should have a "..", so here a miss is an error, unlike in ext4_lookup.
  if (!bh) return (struct dentry *)ERR_PTR(-ENOENT);
  const u32 ino = de->inode;
  brelse(bh);
  if (!valid_inum(dir->i_sb, ino)) {
    ext4_error_inode(dir, __func__, __LINE__, 0, "bad parent inode number: %u", ino);
    return (struct dentry *)ERR_PTR(-EFSCORRUPTED);
  }
  // An error pointer from ext4_iget goes straight through, since d_obtain_alias hands such errors
  // back to its caller.
  return d_obtain_alias(ext4_iget(dir->i_sb, ino, 0));
}
