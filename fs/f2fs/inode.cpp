// f2fs inode records: the checksum of an inode block and the consistency checks of a record read
// from disk.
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

// ---- in-memory inodes -------------------------------------------------------------------------------------

struct kmem_cache *f2fs_inode_cache;

namespace {

constexpr u32 PROJ_INHERIT_FL = 0x20000000;
constexpr u32 SYNC_FL = 0x8, IMMUTABLE_FL = 0x10, APPEND_FL = 0x20, NOATIME_FL = 0x80, DIRSYNC_FL = 0x10000;
constexpr u8 FADVISE_VERITY_BIT = 0x40;
constexpr u32 PROJECT_ID_EXTRA = 8, CRTIME_EXTRA = 20;

void inode_init_once_slot(void *obj) {
  f2fs_mem_inode *fi = (f2fs_mem_inode *)obj;
  inode_init_once(&fi->vfs_inode);
}

struct inode *alloc_mem_inode(struct super_block *sb) {
  f2fs_mem_inode *fi = (f2fs_mem_inode *)kmem_cache_alloc(f2fs_inode_cache, GFP_NOFS);
  if (!fi) return nullptr;
  // Everything after the VFS part starts zeroed; the VFS part keeps what its one-time set-up made.
  memset((u8 *)fi + sizeof(fi->vfs_inode), 0, sizeof(*fi) - sizeof(fi->vfs_inode));
  (void)sb;
  return &fi->vfs_inode;
}

void free_mem_inode(struct inode *inode) { kmem_cache_free(f2fs_inode_cache, F2FS_I(inode)); }

// Smallest form: a read-only mount only lets inodes go: their pages and extent tree are dropped; the
// write path's eviction (truncation of unlinked files, the inode lists, free ids) comes with file
// truncation and node removal.
void evict_inode_slot(struct inode *inode) {
  truncate_inode_pages_final(&inode->i_data);
  f2fs_destroy_extent_tree(inode);
  clear_inode(inode);
}

void set_state(f2fs_mem_inode *fi, f2fs_inode_state b, bool on) {
  if (on) fi->state_bits |= 1ul << b;
}

void copy_record(f2fs_instance *fs, struct inode *inode, const f2fs_disk_node_block *n) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  const f2fs_disk_inode *ri = &n->inode;
  struct user_namespace *ns = inode_sb_userns(inode->i_sb);
  inode->i_mode = ri->mode;
  inode->i_uid = make_kuid(ns, ri->uid);
  inode->i_gid = make_kgid(ns, ri->gid);
  set_nlink(inode, ri->link_count);
  inode->i_size = (loff_t)ri->size;
  inode->i_blocks = (ri->i_blocks - 1) << 3;  // sectors, without the inode block
  inode->i_atime = {(s64)ri->atime, (s32)ri->atime_ns};
  inode->i_ctime = {(s64)ri->ctime, (s32)ri->ctime_ns};
  inode->i_mtime = {(s64)ri->mtime, (s32)ri->mtime_ns};
  inode->i_generation = ri->generation;
  if (S_ISDIR(inode->i_mode))
    fi->dir_depth = ri->dir_depth;
  else if (S_ISREG(inode->i_mode))
    fi->pin_gc_failures = (u16)ri->dir_depth;
  fi->xattr_nid = ri->xattr_nid;
  fi->file_flags = ri->file_flags;
  if (S_ISREG(inode->i_mode)) fi->file_flags &= ~PROJ_INHERIT_FL;
  fi->advise = ri->advise;
  fi->pino = ri->pino;
  fi->dir_level = ri->dir_level;
  f2fs_init_extent_tree(inode, &ri->largest_extent);
  const u8 fl = ri->inline_flags;
  set_state(fi, FI_INLINE_XATTR, fl & INLINE_XATTR);
  set_state(fi, FI_INLINE_DATA, fl & INLINE_DATA);
  set_state(fi, FI_INLINE_DENTRY, fl & INLINE_DENTRY);
  set_state(fi, FI_DATA_EXIST, fl & DATA_EXIST);
  set_state(fi, FI_INLINE_DOTS, fl & INLINE_DOTS);
  set_state(fi, FI_EXTRA_ATTR, fl & EXTRA_ATTR);
  set_state(fi, FI_PIN_FILE, fl & PIN_FILE);
  fi->i_extra_isize = (fl & EXTRA_ATTR) ? ri->extra.i_extra_isize : 0;
  if (f2fs_has_feature(fs, FEAT_FLEXIBLE_INLINE_XATTR))
    fi->i_inline_xattr_size = (fl & EXTRA_ATTR) ? ri->extra.i_inline_xattr_size : 0;
  else
    fi->i_inline_xattr_size = (fl & (INLINE_XATTR | INLINE_DENTRY)) ? DEF_INLINE_XATTR_SIZE : 0;
}

// The extra attributes a record carries, each only when the extra area covers it and its feature is on.
void copy_extra(f2fs_instance *fs, struct inode *inode, const f2fs_disk_inode *ri) {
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
    fi->cluster_size = 1u << fi->log_cluster_size;
    fi->state_bits |= 1ul << FI_COMPRESSED_FILE;
  }
}

// Device numbers live in the first usable address slot (old 16-bit form) or the next one (new form).
void decode_device(struct inode *inode, const f2fs_disk_node_block *n, const f2fs_node_geometry &g) {
  u32 first = f2fs_node_slot_address(n, true, g, 0);
  dev_t dev = first ? MKDEV((first >> 8) & 0xff, first & 0xff) : new_decode_dev(f2fs_node_slot_address(n, true, g, 1));
  init_special_inode(inode, inode->i_mode, dev);
}

// Reads the record of a new VFS inode from its node page; 0 or a negative error.
int read_record(f2fs_instance *fs, struct inode *inode) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  if (f2fs_check_nid_range(fs, (u32)inode->i_ino)) return -EINVAL;
  struct page *page = f2fs_read_node_page(fs, (u32)inode->i_ino);
  if (IS_ERR(page)) return (int)PTR_ERR(page);
  const f2fs_disk_node_block *n = f2fs_node_of(page);
  copy_record(fs, inode, n);
  int err = f2fs_sanity_check_inode(fs, n);
  if (err) {
    f2fs_put_node_page(page, true);
    return err;
  }
  const f2fs_node_geometry g = f2fs_node_geometry_of_block(fs, n);
  // Smallest form: a read-only mount leaves a record's inline-data-present bit and cold mark as found;
  // inline data and node write-back bring their repair on read.
  if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode) || S_ISFIFO(inode->i_mode) || S_ISSOCK(inode->i_mode))
    decode_device(inode, n, g);
  if (S_ISREG(inode->i_mode) && !(n->inode.inline_flags & INLINE_DATA)) {
    u32 first = f2fs_node_slot_address(n, true, g, 0);
    if (first != NULL_ADDR && first != NEW_ADDR && first != COMPRESS_ADDR) fi->state_bits |= 1ul << FI_FIRST_BLOCK_WRITTEN;
  }
  // The size on disk is durable unless the inode block changed since it was last made so.
  if (!f2fs_inode_block_needs_update(fs, (u32)inode->i_ino)) fi->durable_size = inode->i_size;
  copy_extra(fs, inode, &n->inode);
  fi->disk_times[0] = inode->i_atime;
  fi->disk_times[1] = inode->i_ctime;
  fi->disk_times[2] = inode->i_mtime;
  fi->disk_times[3] = fi->crtime;
  f2fs_put_node_page(page, true);
  return 0;
}

}  // namespace

const struct super_ops f2fs_super_ops = {
    .alloc_inode = alloc_mem_inode,
    .free_inode = free_mem_inode,
    .evict_inode = evict_inode_slot,
};

int f2fs_inode_cache_create() {
  f2fs_inode_cache = kmem_cache_create("f2fs_inode_cache", sizeof(f2fs_mem_inode), 0,
                                       SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT, inode_init_once_slot);
  return f2fs_inode_cache ? 0 : -ENOMEM;
}

void f2fs_inode_cache_destroy() {
  kmem_cache_destroy(f2fs_inode_cache);
  f2fs_inode_cache = nullptr;
}

// Smallest form: the dirty-inode bit is set; the dirty-inode lists and inode write-back bring the
// counting, the list of inodes to sync and the record's way to disk.
void f2fs_note_inode_dirty(struct inode *inode, bool sync) {
  (void)sync;
  F2FS_I(inode)->state_bits |= 1ul << FI_DIRTY_INODE;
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
  inode_set_flags(inode, flags, IF_SYNC | IF_APPEND | IF_IMMUTABLE | IF_NOATIME | IF_DIRSYNC);
}

struct inode *f2fs_get_inode(struct super_block *sb, unsigned long ino) {
  f2fs_instance *fs = F2FS_SB(sb);
  struct inode *inode = iget_locked(sb, ino);
  if (!inode) return (struct inode *)ERR_PTR(-ENOMEM);
  if (!(inode->i_state & ISTATE_NEW)) return inode;
  int err = 0;
  if (ino == fs->node_ino) {
    // Smallest form: node pages live in the node manager's own mapping; the node inode's page
    // operations come with node write-back.
    mapping_set_gfp_mask(inode->i_mapping, GFP_NOFS);
  } else if (ino == fs->meta_ino) {
    // Smallest form: metadata lives in the device's buffers; the metadata inode's operations come with
    // the page-cache metadata path.
    mapping_set_gfp_mask(inode->i_mapping, GFP_NOFS);
  } else {
    err = read_record(fs, inode);
    if (!err) {
      // Smallest form: the file, directory and link operation tables come with the file, directory and
      // name operations; until then the VFS defaults stand, and only the type is checked.
      if (S_ISDIR(inode->i_mode)) {
        mapping_set_gfp_mask(inode->i_mapping, GFP_NOFS);
      } else if (S_ISLNK(inode->i_mode)) {
        mapping_set_gfp_mask(inode->i_mapping, GFP_USER);
      } else if (!S_ISREG(inode->i_mode) && !S_ISCHR(inode->i_mode) && !S_ISBLK(inode->i_mode) &&
                 !S_ISFIFO(inode->i_mode) && !S_ISSOCK(inode->i_mode)) {
        err = -EIO;
      }
    }
  }
  if (err) {
    // A refused record's run was never checked: it must not outlive the inode as a zombie tree.
    f2fs_extent_tree_free_nodes(inode);
    f2fs_destroy_extent_tree(inode);
    F2FS_I(inode)->state_bits &= ~(1ul << FI_DIRTY_INODE);
    iget_failed(inode);
    return (struct inode *)ERR_PTR(err);
  }
  f2fs_set_vfs_inode_flags(inode);
  unlock_new_inode(inode);
  return inode;
}
