// f2fs inode records: the checksum of an inode block, the consistency checks of a record read from
// disk, in-memory inodes read through the inode cache, records written back into their node pages,
// the dirty-inode marks and the superblock's inode slots.
#include "f2fs.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/mm_types.h"
#include "nolvo/pagemap.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "nolvo/page-flags.h"
#include "nolvo/printk.h"
#include "nolvo/backing-dev.h"
#include "nolvo/jiffies.h"
#include "nolvo/fs_attr.h"
#include "nolvo/kdev_t.h"
#include "nolvo/sched.h"
#include "nolvo/writeback.h"

namespace {

// Carries inodes between their node pages and the inode cache. A lookup reads the node page,
// copies the record, checks it, repairs missing marks and only then unlocks the new inode for
// others. Later changes mark the record dirty under dirty_meta_lock, and storing it rebuilds the
// record in its page and ends with a new checksum. Eviction closes the path: it frees the blocks
// and node of an unlinked inode and takes the inode off the dirty lists before its memory goes
// back to the cache.
constexpr u32 CHECKSUM_OFFSET = __builtin_offsetof(f2fs_disk_inode, extra.inode_checksum);
// The smallest i_extra_isize that covers the checksum: 8 bytes of earlier fields plus the 4 of the
// checksum itself.
constexpr u32 CHECKSUM_EXTRA = CHECKSUM_OFFSET + 4 - __builtin_offsetof(f2fs_disk_inode, addr);  // 12

bool checksum_applies(const f2fs_instance *fs, const f2fs_disk_node_block *n) {
  if (!f2fs_has_feature(fs, FEAT_INODE_CHKSUM) || !f2fs_is_inode_block(n)) return false;
  // The extra area shares its bytes with the address slots. In a record whose area is absent or
  // too short, the checksum's offset belongs to a slot and must be neither compared nor
  // overwritten.
  return (n->inode.inline_flags & EXTRA_ATTR) && n->inode.extra.i_extra_isize >= CHECKSUM_EXTRA;
}

}  // namespace

u32 f2fs_inode_block_checksum(f2fs_instance *fs, const f2fs_disk_node_block *n) {
  const u8 *raw = (const u8 *)n;
  const u32 ino = n->footer.ino, gen = n->inode.generation, zero = 0;
  u32 crc = f2fs_chksum(fs, fs->checksum_seed, &ino, sizeof(ino));
  crc = f2fs_chksum(fs, crc, &gen, sizeof(gen));
  crc = f2fs_chksum(fs, crc, raw, CHECKSUM_OFFSET);
  // Four zero bytes take the place of the checksum field, so the result does not depend on what
  // the field holds. The same function can therefore both verify a stored value and produce a new
  // one.
  crc = f2fs_chksum(fs, crc, &zero, sizeof(zero));
  return f2fs_chksum(fs, crc, raw + CHECKSUM_OFFSET + 4, BLKSIZE - CHECKSUM_OFFSET - 4);
}

bool f2fs_inode_checksum_applies(f2fs_instance *fs, struct page *page) {
  return checksum_applies(fs, f2fs_node_of(page));
}

bool f2fs_verify_inode_page_checksum(f2fs_instance *fs, struct page *page) {
  // True also means that there was nothing to compare, so a caller cannot take it as proof that
  // the block carries a checksum.
  if (f2fs_is_state(fs, SBI_IS_SHUTDOWN) || !f2fs_inode_checksum_applies(fs, page)) return true;
  // The page may have changed since its checksum was last set, so a mismatch here would say
  // nothing about the copy on disk.
  if (PageDirty(page) || PageWriteback(page)) return true;
  const f2fs_disk_node_block *n = f2fs_node_of(page);
  u32 stored = n->inode.extra.inode_checksum, computed = f2fs_inode_block_checksum(fs, n);
  if (stored == computed) return true;
  f2fs_sb_printk(fs, KERN_WARNING "checksum invalid, nid = %lu, ino_of_node = %x, %x vs. %x",
                 (unsigned long)page->index, n->footer.ino, stored, computed);
  return false;
}

// The checksum covers the whole block, so this has to follow the last change to it;
// f2fs_store_inode_to_page calls it as its final step.
void f2fs_set_inode_page_checksum(f2fs_instance *fs, struct page *page) {
  if (!f2fs_inode_checksum_applies(fs, page)) return;
  f2fs_disk_node_block *n = f2fs_node_of(page);
  n->inode.extra.inode_checksum = f2fs_inode_block_checksum(fs, n);
}

// ---- consistency of an inode record ----------------------------------------------------------------------

namespace {

constexpr u32 CASEFOLD_FL = 0x40000000;
constexpr u8 FADVISE_ENCRYPT_BIT = 0x04, FADVISE_VERITY_BIT = 0x40;
constexpr u32 MAX_EXTRA_ISIZE = 36;
// i_extra_isize must be a multiple of 4 and at most 36, so in an accepted record only 36 reaches
// this bound.
constexpr u32 COMPRESS_FIELDS_EXTRA = __builtin_offsetof(f2fs_disk_inode, extra.reserved) - 360;  // 34
constexpr u32 MAX_COMPRESS_ALGORITHM = 3, MIN_LOG_CLUSTER = 2, MAX_LOG_CLUSTER = 8;

// The result is in 4-byte words, like the address slots it takes away from the inline area.
u32 inline_xattr_words(const f2fs_instance *fs, const f2fs_disk_inode *ri) {
  if (f2fs_has_feature(fs, FEAT_FLEXIBLE_INLINE_XATTR) && (ri->inline_flags & EXTRA_ATTR))
    return ri->extra.i_inline_xattr_size;
  return ri->inline_flags & (INLINE_XATTR | INLINE_DENTRY) ? DEF_INLINE_XATTR_SIZE : 0;
}

// Regular files and symbolic links within the inline area may keep their data inline; a regular
// file that needs processing after read (encrypted, verity or compressed) may not.
bool inline_data_allowed(const f2fs_instance *fs, const f2fs_disk_inode *ri) {
  u16 type = ri->mode & 0170000;
  if (type != 0100000 && type != 0120000) return false;
  u32 extra = ri->inline_flags & EXTRA_ATTR ? ri->extra.i_extra_isize : 0;
  // One slot is kept back for block 0 after a conversion. If ADDRS_PER_INODE is 923, 36 extra
  // bytes and 50 attribute words leave 4 * (922 - 9 - 50) = 3452 bytes. Signed arithmetic lets
  // oversized areas give a negative room instead of wrapping to a huge one.
  s64 room = 4 * ((s64)(ADDRS_PER_INODE - 1) - extra / 4 - inline_xattr_words(fs, ri));
  if ((s64)ri->size > room) return false;
  if (type == 0100000 &&
      ((ri->advise & (FADVISE_ENCRYPT_BIT | FADVISE_VERITY_BIT)) || (ri->file_flags & FILE_COMPRESSED_FL)))
    return false;
  return true;
}

}  // namespace

// Checks a record against the enabled features and its own layout. The macro marks the filesystem
// for fsck and returns -EUCLEAN at the first failure, so later tests may build on earlier ones.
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
  // The count includes the inode block itself, so a valid record has at least 1. Testing this
  // first also keeps i_blocks - 1 further down from wrapping.
  if (!ri->i_blocks)
    INODE_BAD("%s: corrupted inode i_blocks i_ino=%lx iblocks=%llu, run fsck to fix.", who, ino,
              (unsigned long long)ri->i_blocks);
  if (n->footer.ino != n->footer.nid)
    INODE_BAD("%s: corrupted inode footer i_ino=%lx, ino,nid: [%u, %u] run fsck to fix.", who, ino, n->footer.ino,
              n->footer.nid);
  if (f2fs_has_feature(fs, FEAT_FLEXIBLE_INLINE_XATTR) && !extra)
    INODE_BAD("%s: corrupted inode ino=%lx, run fsck to fix.", who, ino);
  if (extra && !f2fs_has_feature(fs, FEAT_EXTRA_ATTR))
    INODE_BAD("%s: inode (ino=%lx) is with extra_attr, but extra_attr feature is off", who, ino);
  // The area is measured in whole 4-byte slots, so a size that is not a multiple of 4 would put
  // the first address slot in the wrong place.
  if (extra_isize > MAX_EXTRA_ISIZE || extra_isize % 4)
    INODE_BAD("%s: inode (ino=%lx) has corrupted i_extra_isize: %d, max: %zu", who, ino, (int)extra_isize,
              (size_t)MAX_EXTRA_ISIZE);
  if (extra && f2fs_has_feature(fs, FEAT_FLEXIBLE_INLINE_XATTR) && (ri->inline_flags & INLINE_XATTR) &&
      (!ri->extra.i_inline_xattr_size || ri->extra.i_inline_xattr_size > MAX_INLINE_XATTR_SIZE))
    INODE_BAD("%s: inode (ino=%lx) has corrupted i_inline_xattr_size: %d, max: %zu", who, ino,
              (int)ri->extra.i_inline_xattr_size, (size_t)MAX_INLINE_XATTR_SIZE);
  const f2fs_disk_extent &ext = ri->largest_extent;
  // Both ends of the run are tested: a run of 8 blocks at 1000 checks 1000 and 1007. An empty run
  // has no address to check.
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
    // Compressed blocks can be no more than the blocks left after the inode block is taken out.
    if (ri->extra.i_compr_blocks > ri->i_blocks - 1)
      INODE_BAD("%s: inode (ino=%lx) has inconsistent i_compr_blocks:%llu, i_blocks:%llu, run fsck to fix", who, ino,
                (unsigned long long)ri->extra.i_compr_blocks, (unsigned long long)(ri->i_blocks - 1));
    // The stored value is a power of two: 2 stands for clusters of 4 blocks and 8 for clusters of
    // 256. copy_extra shifts by it, so it must be bounded here.
    if (ri->extra.log_cluster_size < MIN_LOG_CLUSTER || ri->extra.log_cluster_size > MAX_LOG_CLUSTER)
      INODE_BAD("%s: inode (ino=%lx) has unsupported log cluster size: %u, run fsck to fix", who, ino,
                ri->extra.log_cluster_size);
  }
#undef INODE_BAD
  // A regular file's first block, when written, must be a valid data address; an inline file's slot is
  // the one its block 0 takes at conversion, so it is checked alike.
  if (type == 0100000) {
    u32 first = f2fs_node_slot_address(n, true, f2fs_node_geometry_of_block(fs, n), 0);
    if (first != NULL_ADDR && first != NEW_ADDR && first != COMPRESS_ADDR &&
        !f2fs_check_block_address(fs, first, DATA_GENERIC_ENHANCE)) {
      f2fs_set_need_fsck(fs);
      return -EUCLEAN;
    }
  }
  return 0;
}

// ---- in-memory inodes -------------------------------------------------------------------------------------

struct kmem_cache *f2fs_inode_cache;

namespace {

constexpr u32 PROJ_INHERIT_FL = 0x20000000;
constexpr u32 SYNC_FL = 0x8, IMMUTABLE_FL = 0x10, APPEND_FL = 0x20, NOATIME_FL = 0x80, DIRSYNC_FL = 0x10000;
// The smallest i_extra_isize at which each field is present; in a shorter area its bytes belong to
// something else.
constexpr u32 PROJECT_ID_EXTRA = 8, CRTIME_EXTRA = 20;

void set_state(f2fs_mem_inode *fi, f2fs_inode_state b, bool on) {
  // A false value leaves the bit as it was. That is enough for a new inode, whose state bits start
  // at zero from f2fs_alloc_mem_inode.
  if (on) fi->state_bits |= 1ul << b;
}

void copy_record(f2fs_instance *fs, struct inode *inode, struct page *page) {
  // The record has not been checked yet at this point. If the check then refuses it,
  // f2fs_get_inode discards the inode with everything copied here, the extent tree included.
  const f2fs_disk_node_block *n = f2fs_node_of(page);
  f2fs_mem_inode *fi = F2FS_I(inode);
  const f2fs_disk_inode *ri = &n->inode;
  struct user_namespace *ns = inode_sb_userns(inode->i_sb);
  inode->i_mode = ri->mode;
  inode->i_uid = make_kuid(ns, ri->uid);
  inode->i_gid = make_kgid(ns, ri->gid);
  set_nlink(inode, ri->link_count);
  inode->i_size = (loff_t)ri->size;
  // A stored count of 9 becomes 8 << 3 = 64 sectors; f2fs_store_inode_to_page reverses this with
  // (64 >> 3) + 1.
  inode->i_blocks = (ri->i_blocks - 1) << 3;  // sectors, without the inode block
  inode->i_atime = {(s64)ri->atime, (s32)ri->atime_ns};
  inode->i_ctime = {(s64)ri->ctime, (s32)ri->ctime_ns};
  inode->i_mtime = {(s64)ri->mtime, (s32)ri->mtime_ns};
  inode->i_generation = ri->generation;
  // One disk field has two uses: the hash depth of a directory, and in its low 16 bits the failure
  // counter of a regular file.
  if (S_ISDIR(inode->i_mode))
    fi->dir_depth = ri->dir_depth;
  else if (S_ISREG(inode->i_mode))
    fi->pin_gc_failures = (u16)ri->dir_depth;
  fi->xattr_nid = ri->xattr_nid;
  fi->file_flags = ri->file_flags;
  // Dropping the bit here also keeps copy_extra from setting FI_PROJ_INHERIT on a regular file.
  if (S_ISREG(inode->i_mode)) fi->file_flags &= ~PROJ_INHERIT_FL;
  fi->advise = ri->advise;
  fi->pino = ri->pino;
  fi->dir_level = ri->dir_level;
  f2fs_extent_tree_setup_from_page(inode, page);
  const u8 fl = ri->inline_flags;
  set_state(fi, FI_INLINE_XATTR, fl & INLINE_XATTR);
  set_state(fi, FI_INLINE_DATA, fl & INLINE_DATA);
  set_state(fi, FI_INLINE_DENTRY, fl & INLINE_DENTRY);
  set_state(fi, FI_DATA_EXIST, fl & DATA_EXIST);
  set_state(fi, FI_INLINE_DOTS, fl & INLINE_DOTS);
  set_state(fi, FI_EXTRA_ATTR, fl & EXTRA_ATTR);
  set_state(fi, FI_PIN_FILE, fl & PIN_FILE);
  // Zero without an extra area lets slot arithmetic such as i_extra_isize / 4 work without a
  // separate test.
  fi->i_extra_isize = (fl & EXTRA_ATTR) ? ri->extra.i_extra_isize : 0;
  if (f2fs_has_feature(fs, FEAT_FLEXIBLE_INLINE_XATTR))
    fi->i_inline_xattr_size = (fl & EXTRA_ATTR) ? ri->extra.i_inline_xattr_size : 0;
  else
    fi->i_inline_xattr_size = (fl & (INLINE_XATTR | INLINE_DENTRY)) ? DEF_INLINE_XATTR_SIZE : 0;
}

// The extra attributes a record carries, each only when the extra area covers it and its feature is on.
void copy_extra(f2fs_instance *fs, struct inode *inode, const f2fs_disk_inode *ri) {
  // Uses FI_EXTRA_ATTR, i_extra_isize and file_flags as copy_record left them, so it has to run
  // after it.
  f2fs_mem_inode *fi = F2FS_I(inode);
  set_state(fi, FI_PROJ_INHERIT, fi->file_flags & PROJ_INHERIT_FL);
  const bool extra = fi->state_bits & (1ul << FI_EXTRA_ATTR);
  const u32 isize = fi->i_extra_isize;
  fi->project_id = extra && isize >= PROJECT_ID_EXTRA && f2fs_has_feature(fs, FEAT_PRJQUOTA) ? ri->extra.project_id : 0;
  if (extra && isize >= CRTIME_EXTRA && f2fs_has_feature(fs, FEAT_INODE_CRTIME))
    fi->crtime = {(s64)ri->extra.crtime, (s32)ri->extra.crtime_ns};
  if (extra && isize >= COMPRESS_FIELDS_EXTRA && f2fs_has_feature(fs, FEAT_COMPRESSION) &&
      (ri->file_flags & FILE_COMPRESSED_FL)) {
    fi->i_compr_blocks = ri->extra.i_compr_blocks;
    fi->compress_algorithm = ri->extra.compress_algorithm;
    fi->log_cluster_size = ri->extra.log_cluster_size;
    // f2fs_sanity_check_inode tested the exponent under these same conditions, so the shift gives
    // between 4 and 256.
    fi->cluster_size = 1u << fi->log_cluster_size;
    fi->state_bits |= 1ul << FI_COMPRESSED_FILE;
  }
}

// Device numbers live in the first usable address slot (old 16-bit form) or the next one (new form).
void decode_device(struct inode *inode, const f2fs_disk_node_block *n, const f2fs_node_geometry &g) {
  u32 first = f2fs_node_slot_address(n, true, g, 0);
  // A nonzero first slot is the old form: 0x0801 gives major 8, minor 1. Zero there sends the
  // reader to the second slot.
  dev_t dev = first ? MKDEV((first >> 8) & 0xff, first & 0xff) : new_decode_dev(f2fs_node_slot_address(n, true, g, 1));
  init_special_inode(inode, inode->i_mode, dev);
}

u8 inline_flags_of(const f2fs_mem_inode *fi);

// An inline file whose inline area holds data but lacks the inline-data-present bit gets it back, and a
// non-directory block without the cold mark gets it; the page keeps both for its next write.
void repair_marks(struct inode *inode, struct page *page) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  f2fs_disk_node_block *n = f2fs_node_of(page);
  if (f2fs_inode_has_state(inode, FI_INLINE_DATA) && !f2fs_inode_has_state(inode, FI_DATA_EXIST)) {
    // The area starts one slot after the extra attributes (that slot maps block 0 once converted).
    const u32 first = fi->i_extra_isize / 4 + 1;
    // With 36 extra bytes the area starts at slot 10, as slots 0 to 9 hold the attributes and
    // block 0's address. The count is signed so that sizes which leave no room give zero or less
    // and the loop does not run.
    const s32 words = (s32)(ADDRS_PER_INODE - 1) - (s32)(fi->i_extra_isize / 4) - (s32)fi->i_inline_xattr_size;
    for (s32 i = 0; i < words; i++) {
      if (!n->inode.addr[first + i]) continue;
      wait_on_page_writeback(page);
      // The state bit must be set before inline_flags_of runs, because the record's flags are
      // built from the state bits. One nonzero word is proof enough, so the scan ends here.
      fi->state_bits |= 1ul << FI_DATA_EXIST;
      f2fs_note_inode_dirty(inode, true);
      n->inode.inline_flags = inline_flags_of(fi);
      f2fs_node_page_mark_dirty(page);
      break;
    }
  }
  if (!S_ISDIR(inode->i_mode) && !(n->footer.flag & NODE_COLD_MARK)) {
    wait_on_page_writeback(page);
    n->footer.flag |= NODE_COLD_MARK;
    f2fs_node_page_mark_dirty(page);
  }
}

// Reads the record of a new VFS inode from its node page; 0 or a negative error.
int read_record(f2fs_instance *fs, struct inode *inode) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  // The number may itself come from disk, as in the orphan replay, so its range is checked before
  // it is used to find a node page.
  if (f2fs_check_nid_range(fs, (u32)inode->i_ino)) return -EINVAL;
  struct page *page = f2fs_read_node_page(fs, (u32)inode->i_ino);
  if (IS_ERR(page)) return (int)PTR_ERR(page);
  const f2fs_disk_node_block *n = f2fs_node_of(page);
  copy_record(fs, inode, page);
  int err = f2fs_sanity_check_inode(fs, n);
  if (err) {
    f2fs_put_node_page(page, true);
    return err;
  }
  const f2fs_node_geometry g = f2fs_node_geometry_of_block(fs, n);
  // Must follow the check: the repair indexes the slots with the record's own sizes, and it
  // dirties the page, which a refused record must not cause.
  repair_marks(inode, page);
  if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode) || S_ISFIFO(inode->i_mode) || S_ISSOCK(inode->i_mode))
    decode_device(inode, n, g);
  if (S_ISREG(inode->i_mode)) {
    u32 first = f2fs_node_slot_address(n, true, g, 0);
    // The three excluded values are markers rather than locations on disk, so none of them shows
    // that the first block was written.
    if (first != NULL_ADDR && first != NEW_ADDR && first != COMPRESS_ADDR) fi->state_bits |= 1ul << FI_FIRST_BLOCK_WRITTEN;
  }
  // The size on disk is durable unless the inode block changed since it was last made so.
  if (!f2fs_inode_block_needs_update(fs, (u32)inode->i_ino)) fi->durable_size = inode->i_size;
  copy_extra(fs, inode, &n->inode);
  // These are the values times_written compares with later. They are taken after copy_extra, which
  // fills in the creation time.
  fi->disk_times[0] = inode->i_atime;
  fi->disk_times[1] = inode->i_ctime;
  fi->disk_times[2] = inode->i_mtime;
  fi->disk_times[3] = fi->crtime;
  f2fs_put_node_page(page, true);
  f2fs_stat_update_inode_kinds(inode, false);
  return 0;
}

}  // namespace

int f2fs_inode_cache_create() {
  f2fs_inode_cache = kmem_cache_create("f2fs_inode_cache", sizeof(f2fs_mem_inode), 0,
                                       SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT, nullptr);
  return f2fs_inode_cache ? 0 : -ENOMEM;
}

void f2fs_inode_cache_destroy() {
  // Inodes have to be back in the cache before this, since a slab cache cannot be destroyed while
  // objects are still in use.
  kmem_cache_destroy(f2fs_inode_cache);
  f2fs_inode_cache = nullptr;
}

void f2fs_set_vfs_inode_flags(struct inode *inode) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  const u32 fl = fi->file_flags;
  unsigned int flags = 0;
  if (fl & SYNC_FL) flags |= IF_SYNC;
  if (fl & APPEND_FL) flags |= IF_APPEND;
  if (fl & IMMUTABLE_FL) flags |= IF_IMMUTABLE;
  if (fl & NOATIME_FL) flags |= IF_NOATIME;
  if (fl & DIRSYNC_FL) flags |= IF_DIRSYNC;
  (void)FADVISE_VERITY_BIT;  // the VFS keeps no encrypted, verity or case-folded inode flags
  // The mask names all five flags, so one missing from file_flags is cleared on the inode, while
  // VFS flags outside the mask keep their value.
  inode_set_flags(inode, flags, IF_SYNC | IF_APPEND | IF_IMMUTABLE | IF_NOATIME | IF_DIRSYNC);
}

// Returns a referenced inode or an error pointer, not null. Failure to load a record reaches the
// caller as the error from reading or checking it.
struct inode *f2fs_get_inode(struct super_block *sb, unsigned long ino) {
  f2fs_instance *fs = F2FS_SB(sb);
  struct inode *inode = iget_locked(sb, ino);
  if (!inode) return (struct inode *)ERR_PTR(-ENOMEM);
  // An inode found in the cache was filled in by an earlier lookup. A new one arrives locked, and
  // each path below must either unlock it or fail it.
  if (!(inode->i_state & ISTATE_NEW)) return inode;
  int err = 0;
  if (ino == fs->node_ino || ino == fs->meta_ino) {
    // The internal inodes are not read: their mappings hold node pages by node id or metadata pages
    // by block address, in low memory and without recursion into the filesystem.
    const bool node = ino == fs->node_ino;
    struct address_space *mapping = inode->i_mapping;
    mapping->aops = node ? &f2fs_node_aops : &f2fs_meta_aops;
    mapping->private_data = fs;
    mapping_set_gfp_mask(mapping, GFP_NOFS);
    if (node) {
      if (fs->nm) fs->nm->node_mapping = mapping;
    } else {
      fs->meta_mapping = mapping;
    }
  } else {
    err = read_record(fs, inode);
    if (!err) {
      err = f2fs_set_inode_operations(inode);
    }
  }
  if (err) {
    // A refused record's run was never checked: it must not outlive the inode as a zombie tree.
    f2fs_extent_tree_free_nodes(inode);
    f2fs_extent_tree_destroy(inode);
    // repair_marks may already have queued the inode as dirty, so it leaves that list before
    // iget_failed marks it bad and drops the reference.
    f2fs_clear_inode_dirty_state(inode);
    iget_failed(inode);
    return (struct inode *)ERR_PTR(err);
  }
  f2fs_set_vfs_inode_flags(inode);
  // Other lookups of this number sleep until this call, so everything they rely on has to be set
  // up above it.
  unlock_new_inode(inode);
  return inode;
}

// Tries again without limit while memory is short and hands any other error to the caller, so the
// orphan replay does not skip an inode for lack of memory.
struct inode *f2fs_iget_retry_nomem(struct super_block *sb, unsigned long ino) {
  for (;;) {
    struct inode *inode = f2fs_get_inode(sb, ino);
    if (!IS_ERR(inode) || PTR_ERR(inode) != -ENOMEM) return inode;
    congestion_wait(0, (long)__msecs_to_jiffies(20));  // writes in flight free memory
  }
}

// ---- writing a record back ------------------------------------------------------------------------------

namespace {

constexpr u32 INLINE_XATTR_SIZE_EXTRA = 4;

// The record's inline flags from the inode's state bits.
u8 inline_flags_of(const f2fs_mem_inode *fi) {
  struct bit_flag {
    f2fs_inode_state bit;
    u8 flag;
  };
  // The pairs must match those copy_record reads. The record's byte is rebuilt from nothing on
  // each store, so a flag missing here would vanish from disk at the next write.
  static constexpr bit_flag map[] = {{FI_INLINE_XATTR, INLINE_XATTR}, {FI_INLINE_DATA, INLINE_DATA},
                                     {FI_INLINE_DENTRY, INLINE_DENTRY}, {FI_DATA_EXIST, DATA_EXIST},
                                     {FI_INLINE_DOTS, INLINE_DOTS},     {FI_EXTRA_ATTR, EXTRA_ATTR},
                                     {FI_PIN_FILE, PIN_FILE}};
  u8 flags = 0;
  for (const bit_flag &m : map)
    if (fi->state_bits & (1ul << m.bit)) flags |= m.flag;
  return flags;
}

// Device numbers go to the first usable slot in the old 16-bit form when both parts fit a byte, else
// to the next slot in the new form (the first then holds 0).
void encode_device(f2fs_disk_inode *ri, u32 first, dev_t dev) {
  // Major 8, minor 1 is stored as 0x0801 in the first slot. Major 259 does not fit a byte, so the
  // first slot gets 0, which is how decode_device recognises the new form.
  if (MAJOR(dev) < 256 && MINOR(dev) < 256) {
    ri->addr[first] = (MAJOR(dev) << 8) | MINOR(dev);
    ri->addr[first + 1] = 0;
  } else {
    ri->addr[first] = 0;
    ri->addr[first + 1] = new_encode_dev(dev);
    ri->addr[first + 2] = 0;
  }
}

// The inline-pending mark of a node page: the inode's inline data has a newer copy in its data page.
void clear_inline_pending(struct page *page) { page_flag_clear(page, PG_owner_priv_1); }

void remember_disk_times(struct inode *inode) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  fi->disk_times[0] = inode->i_atime;
  fi->disk_times[1] = inode->i_ctime;
  fi->disk_times[2] = inode->i_mtime;
  fi->disk_times[3] = fi->crtime;
}

bool same_time(const struct sec_nsec64 &a, const struct sec_nsec64 &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Compares the inode's times with those last loaded or stored. A lazy timestamp update does not
// set FI_DIRTY_INODE, so this comparison is what lets f2fs_write_inode_slot notice it.
bool times_written(struct inode *inode) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  return same_time(fi->disk_times[0], inode->i_atime) && same_time(fi->disk_times[1], inode->i_ctime) &&
         same_time(fi->disk_times[2], inode->i_mtime) && same_time(fi->disk_times[3], fi->crtime);
}

bool internal_inode(f2fs_instance *fs, struct inode *inode) {
  return inode->i_ino == fs->node_ino || inode->i_ino == fs->meta_ino;
}


// Frees every block of an unlinked file being evicted.
int truncate_file(struct inode *inode) { return f2fs_truncate_to_size(inode); }

int reserve_orphan(f2fs_instance *fs) { return f2fs_orphan_reserve(fs); }
void add_orphan(struct inode *inode) { f2fs_orphan_list_add(inode); }

void drop_atomic_pages(struct inode *inode) {
  if (f2fs_inode_has_state(inode, FI_ATOMIC_FILE)) f2fs_discard_atomic_write_pages(inode);
}

// An evicted inode's number: an unlinked one leaves the append, update and flush lists; one that keeps
// its links goes back on the append and update lists its writes since the checkpoint put it on.
void forget_inode_lists(f2fs_instance *fs, struct inode *inode) {
  const u32 ino = (u32)inode->i_ino;
  if (!inode->i_nlink) {
    f2fs_ino_list_remove(fs, ino, APPEND_INO);
    f2fs_ino_list_remove(fs, ino, UPDATE_INO);
    f2fs_ino_list_remove(fs, ino, FLUSH_INO);
    return;
  }
  if (f2fs_inode_has_state(inode, FI_APPEND_WRITE)) f2fs_ino_list_add(fs, ino, APPEND_INO);
  if (f2fs_inode_has_state(inode, FI_UPDATE_WRITE)) f2fs_ino_list_add(fs, ino, UPDATE_INO);
}

}  // namespace

void f2fs_inode_lists_setup(f2fs_instance *fs) {
  // Has to run before an inode can be marked dirty, since marking takes this lock and may link
  // into this list.
  INIT_LIST_HEAD(&fs->dirty_meta_list);
  spin_lock_init(&fs->dirty_meta_lock);
  fs->dirty_inode_count = 0;
}

// Returns 0 when this call made the record dirty and 1 when it already was. With sync set, the
// inode is also queued for f2fs_flush_dirty_inode_records.
int f2fs_mark_inode_record_dirty(struct inode *inode, bool sync) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  int ret = 1;
  unsigned long flags;
  spin_lock_irqsave(&fs->dirty_meta_lock, flags);
  if (!(fi->state_bits & (1ul << FI_DIRTY_INODE))) {
    fi->state_bits |= 1ul << FI_DIRTY_INODE;
    fs->dirty_inode_count++;
    ret = 0;
  }
  // Being queued is tested apart from the dirty bit: an inode first marked without sync is dirty
  // but not listed, and a later call with sync must still queue it. The page count rises once per
  // queued inode, so it matches the list's length.
  if (sync && list_empty(&fi->dirty_meta_link)) {
    list_add_tail(&fi->dirty_meta_link, &fs->dirty_meta_list);
    f2fs_inc_page_count(fs, F2FS_DIRTY_IMETA);
  }
  spin_unlock_irqrestore(&fs->dirty_meta_lock, flags);
  return ret;
}

void f2fs_note_inode_dirty(struct inode *inode, bool sync) {
  // Inline and compression state changes are followed by a dirty record: the counts follow them here.
  f2fs_stat_update_inode_kinds(inode, false);
  // The VFS is told only on the change from clean to dirty. It calls back into
  // f2fs_dirty_inode_slot, which finds the bit already set, so the two do not call each other
  // endlessly.
  if (!f2fs_mark_inode_record_dirty(inode, sync)) mark_inode_dirty_sync(inode);
}

void f2fs_clear_inode_dirty_state(struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  unsigned long flags;
  spin_lock_irqsave(&fs->dirty_meta_lock, flags);
  if (fi->state_bits & (1ul << FI_DIRTY_INODE)) {
    // A dirty inode need not be queued, so the count is lowered only when there was a link to
    // undo.
    if (!list_empty(&fi->dirty_meta_link)) {
      list_del_init(&fi->dirty_meta_link);
      f2fs_dec_page_count(fs, F2FS_DIRTY_IMETA);
    }
    fi->state_bits &= ~((1ul << FI_DIRTY_INODE) | (1ul << FI_AUTO_RECOVER));
    fs->dirty_inode_count--;
  }
  spin_unlock_irqrestore(&fs->dirty_meta_lock, flags);
}

void f2fs_store_inode_to_page(struct inode *inode, struct page *page) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  // The page must not change while it is being written out, or the disk could receive a mix of old
  // and new fields.
  wait_on_page_writeback(page);
  f2fs_node_page_mark_dirty(page);
  // Cleared before the fields are copied: a change made during the copy marks the inode dirty
  // again and is written later. Clearing afterwards would lose that mark.
  f2fs_clear_inode_dirty_state(inode);
  f2fs_disk_inode *ri = &f2fs_node_of(page)->inode;
  struct user_namespace *ns = inode_sb_userns(inode->i_sb);
  ri->mode = inode->i_mode;
  ri->advise = fi->advise;
  ri->uid = from_kuid(ns, inode->i_uid);
  ri->gid = from_kgid(ns, inode->i_gid);
  ri->link_count = inode->i_nlink;
  ri->size = (u64)i_size_read(inode);
  ri->i_blocks = (inode->i_blocks >> 3) + 1;  // the inode block counts too
  if (fi->extent_tree)
    ri->largest_extent = {fi->extent_tree->largest.start_index, fi->extent_tree->largest.start_blkaddr,
                          fi->extent_tree->largest.len};
  else
    ri->largest_extent = {0, 0, 0};
  ri->inline_flags = inline_flags_of(fi);
  f2fs_stat_update_inode_kinds(inode, false);
  ri->atime = (u64)inode->i_atime.tv_sec;
  ri->ctime = (u64)inode->i_ctime.tv_sec;
  ri->mtime = (u64)inode->i_mtime.tv_sec;
  ri->atime_ns = (u32)inode->i_atime.tv_nsec;
  ri->ctime_ns = (u32)inode->i_ctime.tv_nsec;
  ri->mtime_ns = (u32)inode->i_mtime.tv_nsec;
  ri->generation = inode->i_generation;
  if (S_ISDIR(inode->i_mode))
    ri->dir_depth = fi->dir_depth;
  else if (S_ISREG(inode->i_mode))
    ri->dir_depth = (ri->dir_depth & 0xFFFF0000u) | fi->pin_gc_failures;  // only the low half counts
  ri->xattr_nid = fi->xattr_nid;
  ri->file_flags = fi->file_flags;
  ri->pino = fi->pino;
  ri->dir_level = fi->dir_level;
  u32 first = 0;
  if (fi->state_bits & (1ul << FI_EXTRA_ATTR)) {
    const u32 isize = fi->i_extra_isize;
    ri->extra.i_extra_isize = (u16)isize;
    // Address slots begin after the extra area: 36 bytes cover 9 slots, so a device number then
    // goes to slot 9.
    first = isize / 4;
    // Each field is written only when the area reaches it, because beyond the area the same bytes
    // are address slots.
    if (f2fs_has_feature(fs, FEAT_FLEXIBLE_INLINE_XATTR) && isize >= INLINE_XATTR_SIZE_EXTRA)
      ri->extra.i_inline_xattr_size = fi->i_inline_xattr_size;
    if (f2fs_has_feature(fs, FEAT_PRJQUOTA) && isize >= PROJECT_ID_EXTRA) ri->extra.project_id = fi->project_id;
    if (f2fs_has_feature(fs, FEAT_INODE_CRTIME) && isize >= CRTIME_EXTRA) {
      ri->extra.crtime = (u64)fi->crtime.tv_sec;
      ri->extra.crtime_ns = (u32)fi->crtime.tv_nsec;
    }
    if (f2fs_has_feature(fs, FEAT_COMPRESSION) && (fi->file_flags & FILE_COMPRESSED_FL) &&
        isize >= COMPRESS_FIELDS_EXTRA) {
      ri->extra.i_compr_blocks = fi->i_compr_blocks;
      ri->extra.compress_algorithm = fi->compress_algorithm;
      ri->extra.log_cluster_size = fi->log_cluster_size;
    }
  }
  if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode)) encode_device(ri, first, inode->i_rdev);
  if (!inode->i_nlink) clear_inline_pending(page);
  remember_disk_times(inode);
  f2fs_set_inode_page_checksum(fs, page);
}

// Success means that the record is in its node page and the page is marked dirty, not that it has
// reached the disk. Lack of memory is retried without limit.
int f2fs_write_inode_record(struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  for (;;) {
    struct page *page = f2fs_read_node_page(fs, (u32)inode->i_ino);
    if (!IS_ERR(page)) {
      f2fs_store_inode_to_page(inode, page);
      f2fs_put_node_page(page, true);
      return 0;
    }
    const int err = (int)PTR_ERR(page);
    if (err == -ENOMEM) {
      _cond_resched();
      continue;
    }
    // A node that is gone is the caller's to judge; any other failure leaves the record unwritable.
    if (err != -ENOENT) f2fs_halt_checkpoints(fs, false);
    return err;
  }
}

// ---- the superblock's inode slots ------------------------------------------------------------------------

struct inode *f2fs_alloc_mem_inode(struct super_block *sb) {
  // The cache has no constructor: every object starts zeroed and gets its VFS part set up here.
  f2fs_mem_inode *fi = (f2fs_mem_inode *)kmem_cache_zalloc(f2fs_inode_cache, GFP_NOFS);
  if (!fi) return nullptr;
  inode_init_once(&fi->vfs_inode);
  atomic_set(&fi->dirty_page_count, 0);
  init_rwsem(&fi->i_sem);
  spin_lock_init(&fi->size_lock);
  // The links have to be initialised, as zeroed memory is not an empty list. list_empty on
  // dirty_meta_link decides whether the inode is queued, and dirty_link may be removed without
  // ever having been added.
  INIT_LIST_HEAD(&fi->dirty_link);
  INIT_LIST_HEAD(&fi->dirty_meta_link);
  INIT_LIST_HEAD(&fi->inmem_pages);
  INIT_LIST_HEAD(&fi->inmem_ilist);
  mutex_init(&fi->inmem_lock);
  init_rwsem(&fi->i_gc_rwsem[0]);
  init_rwsem(&fi->i_gc_rwsem[1]);
  init_rwsem(&fi->i_mmap_sem);
  init_rwsem(&fi->i_xattr_sem);
  // A starting value for new inodes; copy_record replaces it with the stored level when a record
  // is read.
  fi->dir_level = (u8)F2FS_SB(sb)->dir_level;
  fi->readahead_index = ~0u;
  return &fi->vfs_inode;
}

void f2fs_free_mem_inode(struct inode *inode) { kmem_cache_free(f2fs_inode_cache, F2FS_I(inode)); }

void f2fs_dirty_inode_slot(struct inode *inode, int flags) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  if (internal_inode(fs, inode) || flags == (int)ISTATE_DIRTY_TIME) return;
  F2FS_I(inode)->state_bits &= ~(1ul << FI_AUTO_RECOVER);
  // The VFS is already marking the inode dirty when it calls this, so only the filesystem's own
  // mark is set and the VFS is not notified again.
  f2fs_mark_inode_record_dirty(inode, false);
}

int f2fs_write_inode_slot(struct inode *inode, struct writeback_request *wbc) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  if (internal_inode(fs, inode)) return 0;
  // Skipping needs both tests: a lazy time change leaves the dirty bit clear, and other changes
  // may leave the times equal.
  if (times_written(inode) && !f2fs_inode_has_state(inode, FI_DIRTY_INODE)) return 0;
  // The record stays dirty on this path, so a later writeback can try again.
  if (!f2fs_cp_pause_space_ok(fs)) return -ENOSPC;
  f2fs_write_inode_record(inode);
  if (wbc && wbc->pages_to_write) f2fs_balance_free_space(fs, true);
  return 0;
}

// Nonzero lets the VFS evict the inode now that its last reference is gone; 0 keeps it in the
// cache.
int f2fs_drop_inode_slot(struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  if (f2fs_is_state(fs, SBI_CP_DISABLED) && internal_inode(fs, inode)) return 1;
  // Eviction waits for the inode's writeback to finish, so starting it from within that writeback
  // would wait for itself.
  if (!inode_unhashed(inode) && (inode->i_state & ISTATE_SYNC)) {
    // An unlinked inode written back right now: its pages and blocks go here, the inode stays.
    if (!inode->i_nlink && !is_bad_inode(inode)) {
      // The extra count holds the inode during the truncation. It is given back with a plain
      // decrement below, because iput would lead into this function again.
      atomic_inc(&inode->i_count);
      drop_atomic_pages(inode);
      f2fs_extent_tree_free_nodes(inode);
      sb_start_intwrite(inode->i_sb);
      i_size_write(inode, 0);
      // Truncation waits for pages under writeback, and pages sitting in a merged bio that is not
      // yet submitted would keep it waiting.
      f2fs_flush_merged_bio_if_holds(fs, inode, nullptr, 0, DATA);
      truncate_inode_pages(&inode->i_data, 0);
      if (inode->i_blocks) truncate_file(inode);
      sb_end_intwrite(inode->i_sb);
      atomic_dec(&inode->i_count);
    }
    return 0;
  }
  // The VFS's own rule: unlinked or unhashed inodes go at once.
  return !inode->i_nlink || inode_unhashed(inode);
}

void f2fs_evict_inode_slot(struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  // Saved before the nodes are removed, because the attribute node's cached page still has to be
  // found by its number further down.
  const u32 ino = (u32)inode->i_ino, xnid = fi->xattr_nid;
  drop_atomic_pages(inode);
  truncate_inode_pages_final(&inode->i_data);
  f2fs_stat_update_inode_kinds(inode, true);
  // The internal inodes have no record, blocks or list entries, so emptying their mapping is all
  // there is to do.
  if (internal_inode(fs, inode)) {
    clear_inode(inode);
    return;
  }
  // The pages are gone, so none may still count as dirty. A leftover count would also make
  // f2fs_drop_from_dirty_list leave the inode linked while its memory is freed.
  BUG_ON(atomic_read(&fi->dirty_page_count));
  f2fs_drop_from_dirty_list(inode);
  f2fs_extent_tree_destroy(inode);
  if (!inode->i_nlink && !is_bad_inode(inode)) {
    forget_inode_lists(fs, inode);
    sb_start_intwrite(inode->i_sb);
    fi->state_bits |= 1ul << FI_NO_ALLOC;
    i_size_write(inode, 0);
    for (;;) {
      // The attribute node is part of i_blocks but is not file data. With such a node, 8 sectors
      // are 1 block and nothing is truncated, while 24 sectors are 3 blocks and truncation runs.
      const u64 xattr_blocks = fi->xattr_nid ? 1 : 0;
      int err = (inode->i_blocks >> 3) > xattr_blocks ? truncate_file(inode) : 0;
      if (!err) {
        // A checkpoint holds this semaphore exclusively, so taking it shared keeps the removal of
        // the node from being split across a checkpoint.
        down_read(&fs->cp_rwsem);
        err = f2fs_remove_inode_page(inode);
        up_read(&fs->cp_rwsem);
        if (err == -ENOENT) {
          err = 0;
          // The node was gone already: a record still waiting to be written had nowhere to go.
          if (f2fs_inode_has_state(inode, FI_DIRTY_INODE)) {
            f2fs_sb_printk(fs, KERN_WARNING "f2fs_evict_inode: inconsistent node id, ino:%lu", inode->i_ino);
            f2fs_clear_inode_dirty_state(inode);
            f2fs_set_need_fsck(fs);
          }
        }
      }
      if (err == -ENOMEM) {
        // The next pass looks at the block count afresh, so a truncation that has already finished
        // is not repeated.
        _cond_resched();
        continue;
      }
      if (err) f2fs_write_inode_record(inode);
      break;
    }
    sb_end_intwrite(inode->i_sb);
  }
  // A dirty record at this point was never written; it is dropped with the inode either way, so the
  // dirty-metadata list never keeps a freed inode.
  if (!f2fs_checkpoint_error(fs) && !f2fs_is_state(fs, SBI_CP_DISABLED) &&
      WARN_ON(f2fs_inode_has_state(inode, FI_DIRTY_INODE)))
    f2fs_set_need_fsck(fs);
  f2fs_clear_inode_dirty_state(inode);
  if (fs->nm && fs->nm->node_mapping) {
    // Node pages are cached by node id. Dropping the pages of this inode keeps a later user of the
    // same number from finding stale contents.
    invalidate_mapping_pages(fs->nm->node_mapping, ino, ino);
    if (xnid) invalidate_mapping_pages(fs->nm->node_mapping, xnid, xnid);
  }
  // The unlinked case was handled before the blocks were freed; here an inode that keeps its links
  // is put back on the lists its writes call for.
  if (inode->i_nlink) forget_inode_lists(fs, inode);
  // Set by f2fs_discard_failed_inode when the node was not found at an address, in which case the
  // reserved number is given back.
  if (fi->state_bits & (1ul << FI_FREE_NID)) {
    f2fs_nid_alloc_abort(fs, ino);
    fi->state_bits &= ~(1ul << FI_FREE_NID);
  }
  clear_inode(inode);
}

// Undoes a creation that failed part way. The caller must hold cp_rwsem shared and pass an inode
// still locked as new; the semaphore, that lock and the inode reference are all given up here.
void f2fs_discard_failed_inode(struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  // With no links left, the final iput evicts the inode and frees what it holds instead of keeping
  // it cached.
  clear_nlink(inode);
  f2fs_write_inode_record(inode);
  f2fs_clear_inode_dirty_state(inode);
  unlock_new_inode(inode);
  f2fs_node_info ni;
  if (f2fs_lookup_node_info(fs, (u32)inode->i_ino, &ni)) {
    f2fs_set_need_fsck(fs);
    fi->state_bits |= 1ul << FI_FREE_NID;
    f2fs_sb_printk(fs, KERN_WARNING "May loss orphan inode, run fsck to fix.");
  } else if (ni.blkaddr != NULL_ADDR) {
    // The node exists: the inode is freed through the orphan list after a crash.
    if (reserve_orphan(fs)) {
      // Without a place on the orphan list, a crash before the eviction would leave the inode
      // allocated with no record of it, hence the request for fsck.
      f2fs_set_need_fsck(fs);
      f2fs_sb_printk(fs, KERN_WARNING "Too many orphan inodes, run fsck to fix.");
    } else {
      add_orphan(inode);
    }
    // The node exists under this number, so the number counts as used whether or not the inode
    // could be listed as an orphan.
    f2fs_nid_alloc_commit(fs, (u32)inode->i_ino);
  } else {
    fi->state_bits |= 1ul << FI_FREE_NID;
  }
  // Released before iput, because the eviction that follows takes the same semaphore again and
  // could block behind a waiting checkpoint.
  up_read(&fs->cp_rwsem);
  iput(inode);
}

// The VFS calls these slots. For one inode the order is alloc_inode, then dirty_inode and
// write_inode as it changes, drop_inode at the last reference, evict_inode and finally free_inode.
const struct super_ops f2fs_super_ops = {
    .alloc_inode = f2fs_alloc_mem_inode,
    .free_inode = f2fs_free_mem_inode,
    .dirty_inode = f2fs_dirty_inode_slot,
    .write_inode = f2fs_write_inode_slot,
    .drop_inode = f2fs_drop_inode_slot,
    .evict_inode = f2fs_evict_inode_slot,
    .put_super = f2fs_release_instance,
    .sync_fs = f2fs_sync_instance,
    .freeze_fs = f2fs_freeze_instance,
    .unfreeze_fs = f2fs_unfreeze_instance,
    .statfs = f2fs_report_statfs,
    .remount_fs = f2fs_remount_instance,
    .show_options = f2fs_show_options_slot,
};
