// squashfs images: the filesystem type "squashfs" on a block device, the
// superblock checks and table-layout checks of a mount, the state of a
// mounted image, statfs, and the inode cache.  Only format 4.0 images
// compressed with xz are read; other compressors are known by name and
// refused.
#include "squashfs.h"

#include "nolvo/bdev.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/exportfs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_parser.h"
#include "nolvo/fs_super.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

namespace {

// Registers the "squashfs" filesystem type and turns a block device into a mounted read-only
// image. A mount runs from squashfs_init_fs_context through squashfs_get_tree to
// squashfs_fill_super, which reads the superblock, has it checked, creates the caches and
// decompressor, loads the table indexes and finally builds the root inode. All per-image state
// hangs off sb->s_fs_private, and free_image_state releases it both after a failed mount and at
// unmount. The inode slab cache below is shared by all mounts, so it must exist before the type is
// registered.
struct kmem_cache *squashfs_inode_cachep;

struct inode *squashfs_alloc_inode(struct super_block *) {
  auto *ei = (struct squashfs_incore_inode *)kmem_cache_alloc(squashfs_inode_cachep, GFP_KERNEL);
  // vfs_inode is embedded in the larger record and need not lie at offset 0, so a failed
  // allocation is tested here instead of taking the member's address from a null pointer.
  return ei ? &ei->vfs_inode : nullptr;
}

void squashfs_free_inode(struct inode *inode) { kmem_cache_free(squashfs_inode_cachep, squashfs_i(inode)); }

// Works on partly built state: a mount can fail before some caches or tables exist, and an image
// without fragments never gets a fragment cache or index, so the members may be null here. Error
// pointers are not expected, which is why squashfs_fill_super resets a member to null when its
// loader fails.
void free_image_state(struct super_block *sb) {
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  if (!msblk) return;
  squashfs_cache_destroy(msblk->meta_cache);
  squashfs_cache_destroy(msblk->fragment_cache);
  squashfs_cache_destroy(msblk->data_cache);
  squashfs_stream_destroy(msblk);
  kfree(msblk->id_index);
  kfree(msblk->fragment_index);
  kfree(msblk->meta_index);
  kfree(msblk->export_index);
  kfree(msblk);
  // Clearing the pointer makes a second call return at the null test above instead of freeing the
  // state twice.
  sb->s_fs_private = nullptr;
}

void squashfs_put_super(struct super_block *sb) { free_image_state(sb); }

int squashfs_statfs(struct dentry *dentry, struct statfs_record *buf) {
  struct super_block *sb = dentry->d_sb;
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  u32 id = new_encode_dev(sb->s_dev);
  buf->f_type = SQUASHFS_MAGIC;
  buf->f_bsize = msblk->block_size;
  // Rounds up to whole blocks: with block_log 12, 4096 bytes give (4095 >> 12) + 1 = 1 and 4097
  // bytes give 2.
  buf->f_blocks = (((u64)msblk->image_bytes - 1) >> msblk->block_log) + 1;
  buf->f_bfree = buf->f_bavail = 0;
  buf->f_files = msblk->inode_count;
  buf->f_ffree = 0;
  buf->f_namelen = SQUASHFS_NAME_LEN;
  buf->f_fsid[0] = id;
  buf->f_fsid[1] = 0;
  return 0;
}

const struct super_ops squashfs_super_ops = {
    .alloc_inode = squashfs_alloc_inode,
    .free_inode = squashfs_free_inode,
    .put_super = squashfs_put_super,
    .statfs = squashfs_statfs,
};

// The superblock fields the checks below use, in order.
int check_superblock(struct super_block *sb, struct fs_context *fc, const struct squashfs_super_block *sblk) {
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  // Silences the wrong-magic message only; the later refusals are logged even for a silent mount.
  bool silent = fc->sb_flags & SB_SILENT;
  sb->s_magic = sblk->magic;
  if (sb->s_magic != SQUASHFS_MAGIC) {
    if (!silent) errorf(fc, "Can't find a SQUASHFS superblock on %pg", sb->s_bdev);
    return -EINVAL;
  }
  // As signed 16-bit values, a major of 0x8000 or more turns negative and is refused as an older
  // format.
  s16 major = (s16)sblk->version_major, minor = (s16)sblk->version_minor;
  if (major < 4) {
    errorf(fc, "Major/Minor mismatch, older Squashfs %d.%d filesystems are unsupported", major, minor);
    return -EINVAL;
  }
  if (major > 4 || minor > 0) {
    errorf(fc, "Major/Minor mismatch, trying to mount newer %d.%d filesystem", major, minor);
    errorf(fc, "Please update your kernel");
    return -EINVAL;
  }
  // An unknown id still yields an entry, named "unknown" and not readable, so the result is used
  // without a null test.
  msblk->decompressor = squashfs_compressor_find(sblk->compressor_id);
  if (!msblk->decompressor->readable) {
    errorf(fc, "Filesystem uses \"%s\" compression. This is not supported", msblk->decompressor->name);
    return -EINVAL;
  }
  // Replaces the provisional size set before the superblock was read; block reads are bounded by
  // it from now on. An on-disk size with the top bit set becomes negative and is refused below.
  msblk->image_bytes = (s64)sblk->image_bytes;
  if (msblk->image_bytes < 0 || msblk->image_bytes > bdev_size(sb->s_bdev)) return -EINVAL;
  msblk->block_size = sblk->block_size;
  if (msblk->block_size > SQUASHFS_FILE_MAX_SIZE) goto insanity;
  if (msblk->block_size < SQUASHFS_PAGE_SIZE) {
    errorf(fc, "Page size > filesystem block size (%d).  This is currently not supported!", msblk->block_size);
    return -EINVAL;
  }
  msblk->block_log = sblk->block_log;
  // Must come before the shift below, which is undefined for a count of 32 or more.
  if (msblk->block_log > SQUASHFS_FILE_MAX_LOG) return -EINVAL;
  // Size and log are stored separately and must agree: 131072 with log 16 fails, since 1 << 16 is
  // 65536.
  if (msblk->block_size != 1u << msblk->block_log) goto insanity;
  // The low 16 bits of an inode reference are the offset inside the unpacked metadata block, so
  // 8193 is refused.
  if ((sblk->root_inode_ref & 0xFFFF) > SQUASHFS_METADATA_SIZE) goto insanity;
  msblk->inode_table_start = sblk->inode_table_start;
  msblk->dir_table_start = sblk->dir_table_start;
  msblk->inode_count = sblk->inode_count;
  msblk->fragment_count = sblk->fragment_count;
  msblk->id_count = sblk->id_count;
  return 0;
insanity:
  errorf(fc, "squashfs image failed sanity check");
  return -EINVAL;
}

int squashfs_fill_super(struct super_block *sb, struct fs_context *fc) {
  struct squashfs_sb_info *msblk;
  struct squashfs_super_block *sblk = nullptr;
  struct inode *root;
  u64 next_table;
  int err;

  msblk = (struct squashfs_sb_info *)kzalloc(sizeof(*msblk), GFP_KERNEL);
  if (!msblk) {
    printk(KERN_ERR "squashfs: SQUASHFS error: Failed to allocate squashfs_sb_info\n");
    return -ENOMEM;
  }
  sb->s_fs_private = msblk;
  msblk->dev_block_size = sb_min_blocksize(sb, 1024);
  if (!msblk->dev_block_size) {
    err = -EINVAL;
    goto failed_mount;
  }
  // The block size is a power of two, so its trailing zero count is its log: 1024 gives 10.
  msblk->dev_block_log = __builtin_ctz((unsigned int)msblk->dev_block_size);
  __mutex_init(&msblk->meta_index_mutex, "&msblk->meta_index_mutex", nullptr);
  // Until the superblock is read, the image is as large as the superblock.
  msblk->image_bytes = SQUASHFS_SB_BYTES;

  sblk = (struct squashfs_super_block *)squashfs_read_raw_table(sb, 0, SQUASHFS_SB_BYTES);
  if (IS_ERR(sblk)) {
    errorf(fc, "unable to read squashfs_super_block");
    err = (int)PTR_ERR(sblk);
    // The exit path passes sblk to kfree, which accepts null but not an error pointer.
    sblk = nullptr;
    goto failed_mount;
  }
  err = check_superblock(sb, fc, sblk);
  if (err) goto failed_mount;

  sb->s_flags |= SB_RDONLY;
  // Has to be set before new_inode below, which allocates the root through alloc_inode.
  sb->s_op = &squashfs_super_ops;
  sb->s_time_min = 0;
  sb->s_time_max = 0xFFFFFFFFll;
  sb->s_maxbytes = (loff_t)0xFFFFFFFFll << 12;

  // Preset for the two cache creations that follow, which report failure only by null.
  err = -ENOMEM;
  msblk->meta_cache = squashfs_cache_create("metadata", SQUASHFS_CACHED_METADATA, SQUASHFS_METADATA_SIZE);
  if (!msblk->meta_cache) goto failed_mount;
  msblk->data_cache = squashfs_cache_create("data", squashfs_stream_count(), (int)msblk->block_size);
  if (!msblk->data_cache) {
    errorf(fc, "Failed to allocate read_page block");
    goto failed_mount;
  }
  msblk->decomp_stream = squashfs_decomp_setup(sb, sblk->flags);
  if (IS_ERR(msblk->decomp_stream)) {
    err = (int)PTR_ERR(msblk->decomp_stream);
    msblk->decomp_stream = nullptr;
    goto insanity;
  }

  // The tables from the end of the image backwards: extended attributes,
  // ids, exports, fragments; each index ends where the next table starts.
  sb->s_xattr_handlers = nullptr;
  if (sblk->xattr_index_start == SQUASHFS_INVALID_BLK) {
    next_table = (u64)msblk->image_bytes;
  } else {
    // Only the first of the two words is used: the start of the attribute table, which is where
    // the id index has to end.
    u64 *xattr_id = (u64 *)squashfs_read_raw_table(sb, sblk->xattr_index_start, 16);
    if (IS_ERR(xattr_id)) {
      errorf(fc, "unable to read xattr id index table");
      err = (int)PTR_ERR(xattr_id);
      goto failed_mount;
    }
    msblk->xattr_table_start = xattr_id[0];
    kfree(xattr_id);
    printk(KERN_ERR "squashfs: SQUASHFS error: Xattrs in filesystem, these will be ignored\n");
    errorf(fc, "unable to read xattr id index table");
    next_table = msblk->xattr_table_start;
  }

  // The index must fill the gap up to next_table exactly. Two ids of 4 bytes fit in one metadata
  // block, so the index is one 8-byte entry and next_table must be id_index_start + 8.
  msblk->id_index = squashfs_load_id_index(sb, sblk->id_index_start, next_table, msblk->id_count);
  if (IS_ERR(msblk->id_index)) {
    errorf(fc, "unable to read id index table");
    err = (int)PTR_ERR(msblk->id_index);
    msblk->id_index = nullptr;
    goto failed_mount;
  }
  // Entries ascend, so the first one is the lowest position of the id blocks and bounds whatever
  // table lies before them. The loader refuses a count of zero, so entry 0 exists.
  next_table = msblk->id_index[0];

  if (sblk->export_index_start != SQUASHFS_INVALID_BLK) {
    msblk->export_index = squashfs_load_export_index(sb, sblk->export_index_start, next_table, msblk->inode_count);
    if (IS_ERR(msblk->export_index)) {
      errorf(fc, "unable to read inode lookup table");
      err = (int)PTR_ERR(msblk->export_index);
      msblk->export_index = nullptr;
      goto failed_mount;
    }
    next_table = msblk->export_index[0];
    // Set only when the image has an export table; without one, file handles cannot be decoded.
    sb->s_export_op = &squashfs_export_ops;
  }

  // Skipping a count of zero also guarantees that fragment_index[0], read below, exists. Unlike
  // the other two indexes, this one may end before next_table.
  if (msblk->fragment_count) {
    msblk->fragment_cache = squashfs_cache_create("fragment", SQUASHFS_CACHED_FRAGMENTS, (int)msblk->block_size);
    if (!msblk->fragment_cache) {
      err = -ENOMEM;
      goto failed_mount;
    }
    msblk->fragment_index =
        squashfs_load_fragment_index(sb, sblk->fragment_index_start, next_table, msblk->fragment_count);
    if (IS_ERR(msblk->fragment_index)) {
      errorf(fc, "unable to read fragment index table");
      err = (int)PTR_ERR(msblk->fragment_index);
      msblk->fragment_index = nullptr;
      goto failed_mount;
    }
    next_table = msblk->fragment_index[0];
  }

  // next_table is now the lowest start among the loaded tables; the directory table may not start
  // beyond it, and the inode table must start before the directory table.
  if (msblk->dir_table_start > next_table || msblk->inode_table_start >= msblk->dir_table_start) {
    err = -EINVAL;
    goto insanity;
  }

  root = new_inode(sb);
  if (!root) {
    err = -ENOMEM;
    goto failed_mount;
  }
  // Needs the metadata cache and the id index, so it comes after all the table loading.
  err = squashfs_inode_load(root, sblk->root_inode_ref);
  if (err) {
    make_bad_inode(root);
    iput(root);
    goto failed_mount;
  }
  insert_inode_hash(root);
  // d_make_root takes over the inode reference even when it fails, so the error path below has no
  // iput.
  sb->s_root = d_make_root(root);
  if (!sb->s_root) {
    printk(KERN_ERR "squashfs: SQUASHFS error: Root inode create failed\n");
    err = -ENOMEM;
    goto failed_mount;
  }
  kfree(sblk);
  return 0;

insanity:
  errorf(fc, "squashfs image failed sanity check");
failed_mount:
  // Also clears s_fs_private, so a later teardown of this superblock finds nothing left to free.
  free_image_state(sb);
  kfree(sblk);
  return err;
}

int squashfs_get_tree(struct fs_context *fc) { return get_tree_bdev(fc, squashfs_fill_super); }

// A remount never makes the image writable.
int squashfs_reconfigure(struct fs_context *fc) {
  sync_filesystem(fc->root->d_sb);
  fc->sb_flags |= SB_RDONLY;
  return 0;
}

// Options are ignored; the source goes to the VFS.
int squashfs_parse_param(struct fs_context *, struct fs_parameter *param) {
  return strcmp(param->key, "source") == 0 ? -ENOPARAM : 0;
}

const struct fs_context_callbacks squashfs_context_ops = {
    .parse_param = squashfs_parse_param,
    .get_tree = squashfs_get_tree,
    .reconfigure = squashfs_reconfigure,
};

int squashfs_init_fs_context(struct fs_context *fc) {
  fc->ops = &squashfs_context_ops;
  return 0;
}

struct fs_type squashfs_fs_type = {
    .name = "squashfs",
    .flags = fs_type_needs_device,
    .init_fs_context = squashfs_init_fs_context,
    .kill_sb = kill_block_super,
};

// Slab constructor: it runs when the cache sets up an object, not on each allocation, so an inode
// must go back to the cache in its initialised state.
void init_once(void *obj) { inode_init_once(&((struct squashfs_incore_inode *)obj)->vfs_inode); }

int init_squashfs_fs(void) {
  squashfs_inode_cachep = kmem_cache_create("squashfs_inode_cache", sizeof(struct squashfs_incore_inode), 0,
                                            SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT, init_once);
  if (!squashfs_inode_cachep) return -ENOMEM;
  // Comes after the cache creation because a mount may start as soon as the type is registered.
  int err = register_filesystem(&squashfs_fs_type);
  if (err) {
    // Waits for pending RCU callbacks, which could still return inodes to the cache, before the
    // cache is destroyed.
    rcu_barrier();
    kmem_cache_destroy(squashfs_inode_cachep);
    squashfs_inode_cachep = nullptr;
    return err;
  }
  pr_info("squashfs: image format 4.0, xz compression\n");
  return 0;
}

} // namespace

fs_initcall(init_squashfs_fs);
