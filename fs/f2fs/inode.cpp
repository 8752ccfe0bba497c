// f2fs inode records: the checksum of an inode block and the consistency checks of a record read
// from disk.
#include "f2fs.h"
#include "nolvo/mm_types.h"
#include "nolvo/page-flags.h"
#include "nolvo/printk.h"

namespace {

constexpr u32 CHECKSUM_OFFSET = __builtin_offsetof(f2fs_disk_inode, extra.inode_checksum);
constexpr u32 CHECKSUM_EXTRA = CHECKSUM_OFFSET + 4 - __builtin_offsetof(f2fs_disk_inode, addr);  // 12

bool checksum_applies(const f2fs_instance *fs, const f2fs_disk_node_block *n) {
  if (!f2fs_has_feature(fs, FEAT_INODE_CHKSUM) || !f2fs_is_inode_block(n)) return false;
  return (n->inode.inline_flags & EXTRA_ATTR) && n->inode.extra.i_extra_isize >= CHECKSUM_EXTRA;
}

}  // namespace

u32 f2fs_inode_block_checksum(f2fs_instance *fs, const f2fs_disk_node_block *n) {
  const u8 *raw = (const u8 *)n;
  const u32 ino = n->footer.ino, gen = n->inode.generation, zero = 0;
  u32 crc = f2fs_chksum(fs, fs->checksum_seed, &ino, sizeof(ino));
  crc = f2fs_chksum(fs, crc, &gen, sizeof(gen));
  crc = f2fs_chksum(fs, crc, raw, CHECKSUM_OFFSET);
  crc = f2fs_chksum(fs, crc, &zero, sizeof(zero));
  return f2fs_chksum(fs, crc, raw + CHECKSUM_OFFSET + 4, BLKSIZE - CHECKSUM_OFFSET - 4);
}

bool f2fs_inode_checksum_applies(f2fs_instance *fs, struct page *page) {
  return checksum_applies(fs, f2fs_node_of(page));
}

bool f2fs_verify_inode_page_checksum(f2fs_instance *fs, struct page *page) {
  if (f2fs_is_state(fs, SBI_IS_SHUTDOWN) || !f2fs_inode_checksum_applies(fs, page)) return true;
  if (PageDirty(page) || PageWriteback(page)) return true;
  const f2fs_disk_node_block *n = f2fs_node_of(page);
  u32 stored = n->inode.extra.inode_checksum, computed = f2fs_inode_block_checksum(fs, n);
  if (stored == computed) return true;
  f2fs_sb_printk(fs, KERN_WARNING "checksum invalid, nid = %lu, ino_of_node = %x, %x vs. %x",
                 (unsigned long)page->index, n->footer.ino, stored, computed);
  return false;
}

void f2fs_set_inode_page_checksum(f2fs_instance *fs, struct page *page) {
  if (!f2fs_inode_checksum_applies(fs, page)) return;
  f2fs_disk_node_block *n = f2fs_node_of(page);
  n->inode.extra.inode_checksum = f2fs_inode_block_checksum(fs, n);
}

// ---- consistency of an inode record ----------------------------------------------------------------------

namespace {

constexpr u32 CASEFOLD_FL = 0x40000000;
constexpr u8 FADVISE_ENCRYPT_BIT = 0x04;
constexpr u32 MAX_EXTRA_ISIZE = 36;
constexpr u32 COMPRESS_FIELDS_EXTRA = __builtin_offsetof(f2fs_disk_inode, extra.reserved) - 360;  // 34
constexpr u32 MAX_COMPRESS_ALGORITHM = 3, MIN_LOG_CLUSTER = 2, MAX_LOG_CLUSTER = 8;

u32 inline_xattr_words(const f2fs_instance *fs, const f2fs_disk_inode *ri) {
  if (f2fs_has_feature(fs, FEAT_FLEXIBLE_INLINE_XATTR) && (ri->inline_flags & EXTRA_ATTR))
    return ri->extra.i_inline_xattr_size;
  return ri->inline_flags & (INLINE_XATTR | INLINE_DENTRY) ? DEF_INLINE_XATTR_SIZE : 0;
}

// Regular files and symbolic links within the inline area may keep their data inline; a regular
// file that needs processing after read (encrypted or compressed) may not.
bool inline_data_allowed(const f2fs_instance *fs, const f2fs_disk_inode *ri) {
  u16 type = ri->mode & 0170000;
  if (type != 0100000 && type != 0120000) return false;
  u32 extra = ri->inline_flags & EXTRA_ATTR ? ri->extra.i_extra_isize : 0;
  s64 room = 4 * ((s64)(ADDRS_PER_INODE - 1) - extra / 4 - inline_xattr_words(fs, ri));
  if ((s64)ri->size > room) return false;
  if (type == 0100000 && ((ri->advise & FADVISE_ENCRYPT_BIT) || (ri->file_flags & FILE_COMPRESSED_FL))) return false;
  return true;
}

}  // namespace

int f2fs_sanity_check_inode(f2fs_instance *fs, const f2fs_disk_node_block *n) {
  static const char who[] = "sanity_check_inode";
  const f2fs_disk_inode *ri = &n->inode;
  const unsigned long ino = n->footer.nid;
  const bool extra = ri->inline_flags & EXTRA_ATTR;
  const u32 extra_isize = extra ? ri->extra.i_extra_isize : 0;
  const u16 type = ri->mode & 0170000;
#define INODE_BAD(...)                                  \
  do {                                                  \
    f2fs_set_need_fsck(fs);                             \
    f2fs_sb_printk(fs, KERN_WARNING __VA_ARGS__);       \
    return -EUCLEAN;                                    \
  } while (0)
  if (!ri->i_blocks)
    INODE_BAD("%s: corrupted inode i_blocks i_ino=%lx iblocks=%llu, run fsck to fix.", who, ino,
              (unsigned long long)ri->i_blocks);
  if (n->footer.ino != n->footer.nid)
    INODE_BAD("%s: corrupted inode footer i_ino=%lx, ino,nid: [%u, %u] run fsck to fix.", who, ino, n->footer.ino,
              n->footer.nid);
  if (f2fs_has_feature(fs, FEAT_FLEXIBLE_INLINE_XATTR) && !f2fs_has_feature(fs, FEAT_EXTRA_ATTR))
    INODE_BAD("%s: corrupted inode ino=%lx, run fsck to fix.", who, ino);
  if (extra && !f2fs_has_feature(fs, FEAT_EXTRA_ATTR))
    INODE_BAD("%s: inode (ino=%lx) is with extra_attr, but extra_attr feature is off", who, ino);
  if (extra_isize > MAX_EXTRA_ISIZE || extra_isize % 4)
    INODE_BAD("%s: inode (ino=%lx) has corrupted i_extra_isize: %d, max: %zu", who, ino, (int)extra_isize,
              (size_t)MAX_EXTRA_ISIZE);
  if (extra && f2fs_has_feature(fs, FEAT_FLEXIBLE_INLINE_XATTR) && (ri->inline_flags & INLINE_XATTR) &&
      (!ri->extra.i_inline_xattr_size || ri->extra.i_inline_xattr_size > MAX_INLINE_XATTR_SIZE))
    INODE_BAD("%s: inode (ino=%lx) has corrupted i_inline_xattr_size: %d, max: %zu", who, ino,
              (int)ri->extra.i_inline_xattr_size, (size_t)MAX_INLINE_XATTR_SIZE);
  const f2fs_disk_extent &ext = ri->largest_extent;
  if (ext.len && (!f2fs_check_block_address(fs, ext.blk, DATA_GENERIC_ENHANCE) ||
                  !f2fs_check_block_address(fs, ext.blk + ext.len - 1, DATA_GENERIC_ENHANCE)))
    INODE_BAD("%s: inode (ino=%lx) extent info [%u, %u, %u] is incorrect, run fsck to fix", who, ino, ext.blk,
              ext.fofs, ext.len);
  if ((ri->inline_flags & INLINE_DATA) && !inline_data_allowed(fs, ri))
    INODE_BAD("%s: inode (ino=%lx, mode=%u) should not have inline_data, run fsck to fix", who, ino, ri->mode);
  if ((ri->inline_flags & INLINE_DENTRY) && type != 0040000)
    INODE_BAD("%s: inode (ino=%lx, mode=%u) should not have inline_dentry, run fsck to fix", who, ino, ri->mode);
  if ((ri->file_flags & CASEFOLD_FL) && !f2fs_has_feature(fs, FEAT_CASEFOLD))
    INODE_BAD("%s: inode (ino=%lx) has casefold flag, but casefold feature is off", who, ino);
  if (extra && f2fs_has_feature(fs, FEAT_COMPRESSION) && (ri->file_flags & FILE_COMPRESSED_FL) &&
      extra_isize >= COMPRESS_FIELDS_EXTRA) {
    if (ri->extra.compress_algorithm > MAX_COMPRESS_ALGORITHM)
      INODE_BAD("%s: inode (ino=%lx) has unsupported compress algorithm: %u, run fsck to fix", who, ino,
                ri->extra.compress_algorithm);
    if (ri->extra.i_compr_blocks > ri->i_blocks - 1)
      INODE_BAD("%s: inode (ino=%lx) has inconsistent i_compr_blocks:%llu, i_blocks:%llu, run fsck to fix", who, ino,
                (unsigned long long)ri->extra.i_compr_blocks, (unsigned long long)(ri->i_blocks - 1));
    if (ri->extra.log_cluster_size < MIN_LOG_CLUSTER || ri->extra.log_cluster_size > MAX_LOG_CLUSTER)
      INODE_BAD("%s: inode (ino=%lx) has unsupported log cluster size: %u, run fsck to fix", who, ino,
                ri->extra.log_cluster_size);
  }
#undef INODE_BAD
  // A regular file's first block, when written, must be a valid data address.
  if (type == 0100000 && !(ri->inline_flags & INLINE_DATA)) {
    u32 first = f2fs_node_slot_address(n, true, f2fs_node_geometry_of_block(fs, n), 0);
    if (first != NULL_ADDR && first != NEW_ADDR && first != COMPRESS_ADDR &&
        !f2fs_check_block_address(fs, first, DATA_GENERIC_ENHANCE)) {
      f2fs_set_need_fsck(fs);
      return -EUCLEAN;
    }
  }
  return 0;
}
