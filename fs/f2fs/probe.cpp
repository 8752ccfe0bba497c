// f2fs: the test-only probe of a volume: the steps of a mount built so far
// (both superblock copies, the instance, the options, the checkpoint pack,
// the current segments with their summaries and the SIT), a report of what
// was read, and the tear-down.
#include "f2fs.h"
#include "crypto/hash.h"
#include "nolvo/backing-dev.h"
#include "nolvo/bdev.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagemap.h"
#include "nolvo/percpu-rwsem.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// The probe runs the mount's steps on a device without the VFS's mount, so that tests can look at
// the live instance between the steps and the tear-down.

namespace {

// Builds an f2fs_instance step by step, each step relying on what earlier ones left in it, and
// sends every later failure to one exit that tears down whatever exists by then. The superblock
// gives the geometry and checksum seed, a private super_block then gives the inode cache, and the
// checkpoint, segment manager and node manager are loaded through it. After that the root inode
// and, on request, the other inodes are read and their block maps compared with what the inode and
// the cached extent claim. Results go to the log and, if the caller passes one, into an
// f2fs_probe_result. The instance does not outlive the call, so a caller can reach it only from
// the inspect callback.
f2fs_instance *instance_alloc(struct bdev *bdev) { return f2fs_instance_create(bdev); }

// The VFS instance whose inode cache the probe fills: read-only, never published, so inodes are let
// go at their last reference.
struct super_block *probe_sb_alloc(f2fs_instance *fs) {
  struct super_block *sb = (struct super_block *)kzalloc(sizeof(*sb), GFP_KERNEL);
  if (!sb) return nullptr;
  INIT_LIST_HEAD(&sb->s_list);
  INIT_LIST_HEAD(&sb->s_mount_list);
  INIT_LIST_HEAD(&sb->s_inodes);
  INIT_LIST_HEAD(&sb->s_inodes_wb);
  sb->s_backing_dev = &noop_backing_dev_info;
  sb->s_flags = SB_RDONLY;
  sb->s_op = &f2fs_super_ops;
  sb->s_fs_private = fs;
  sb->s_blocksize = BLKSIZE;
  // This is the base-2 logarithm of the 4096-byte block, so it has to change together with
  // s_blocksize.
  sb->s_blocksize_bits = 12;
  // The cast comes before the multiplication, so the byte limit is computed in 64 bits.
  sb->s_maxbytes = (loff_t)fs->file_block_limit * BLKSIZE;
  sb->s_time_granularity = 1;
  for (int i = 0; i < SB_FREEZE_LEVELS; i++) {
    // A failure at index 2 frees the semaphores at 1 and 0 and leaves the failed one alone, as it
    // was never set up.
    if (percpu_init_rwsem(&sb->s_writers.rw_sem[i])) {
      while (--i >= 0) percpu_free_rwsem(&sb->s_writers.rw_sem[i]);
      kfree(sb);
      return nullptr;
    }
  }
  // The pointer is set only after the last step that can fail, so instance_free sees either null
  // or a complete super_block.
  fs->vfs_super = sb;
  return sb;
}

// Serves success and failure alike, so it may meet an instance whose later parts were never set
// up: the super_block and its inodes are tested for null, and the other teardown calls run in any
// case.
void instance_free(f2fs_instance *fs) {
  mutex_lock(&fs->umount_mutex);
  if (fs->vfs_super) {
    // The internal inodes go last: evicting the others drops their node pages.
    evict_inodes(fs->vfs_super);
    // Both slots must hold either null or a real inode, because only null is tested before iput.
    struct inode **slots[] = {&fs->node_inode, &fs->meta_data_inode};
    for (struct inode **slot : slots) {
      if (!*slot) continue;
      iput(*slot);
      *slot = nullptr;
    }
    // The mappings belong to the inodes just let go, so the pointers are cleared before anything
    // below can follow them. The node manager may not exist yet after an early failure.
    if (fs->nm) fs->nm->node_mapping = nullptr;
    fs->meta_mapping = nullptr;
    // A second pass is needed because the internal inodes were still referenced during the first
    // one.
    evict_inodes(fs->vfs_super);
    for (int i = 0; i < SB_FREEZE_LEVELS; i++) percpu_free_rwsem(&fs->vfs_super->s_writers.rw_sem[i]);
    kfree(fs->vfs_super);
    fs->vfs_super = nullptr;
  }
  f2fs_shrinker_remove_fs(fs);
  f2fs_ino_lists_clear(fs, true);
  xa_destroy(&fs->ec.tree_index);
  f2fs_node_manager_teardown(fs);
  f2fs_destroy_segment_manager(fs);
  f2fs_io_align_pool_teardown(fs);
  f2fs_destroy_write_io(fs);
  // kvfree takes memory from either kmalloc or vmalloc.
  kvfree(fs->cp_image);
  kfree(fs->super_record);
  // f2fs_probe_volume stores the result of crypto_alloc_shash unchecked, so the field can hold an
  // encoded error that must not be freed.
  if (fs->checksum_driver && !IS_ERR(fs->checksum_driver)) crypto_free_shash(fs->checksum_driver);
  // The mutex is a member of the instance, so it has to be unlocked before the memory goes.
  mutex_unlock(&fs->umount_mutex);
  kfree(fs);
}

// Reads the checkpoint image, the segment manager, the SIT and the free-segment data without null
// checks, so it may run only after those are built. The superblock copy is printed counting from
// 1: index 0 appears as super 1.
void report(f2fs_instance *fs, bool recovery) {
  const f2fs_disk_checkpoint *cp = fs->cp_image;
  f2fs_sb_printk(fs, KERN_INFO "probe: super %d recovery %d need_fsck %d", fs->valid_super_index + 1, recovery,
                 f2fs_is_state(fs, SBI_NEED_FSCK));
  f2fs_sb_printk(fs, KERN_INFO "probe: checkpoint_ver 0x%llx pack %u flags 0x%x", (unsigned long long)cp->cp_version,
                 fs->current_pack, cp->cp_flags);
  f2fs_sb_printk(fs, KERN_INFO "probe: user_block_count %u valid_block_count %u valid_node_count %u "
                 "valid_inode_count %u free_segment_count %u",
                 (u32)cp->user_block_count, (u32)cp->valid_user_blocks, cp->valid_node_count, cp->valid_inodes,
                 cp->free_segments);
  for (u32 i = 0; i < NR_PERSISTENT_LOG; i++) {
    const f2fs_curseg *c = &fs->sm->cursegs[i];
    f2fs_sb_printk(fs, KERN_INFO "probe: log %u segno %u blkoff %u alloc_type %u", i, c->segno, c->next_blkoff,
                   c->alloc_type);
  }
  // These totals come from the segment manager and not from the checkpoint image, so they can
  // differ from the line printed above.
  f2fs_sb_printk(fs, KERN_INFO "probe: sit valid_blocks %u free_segments %u", fs->sm->sit->written_valid_blocks,
                 fs->sm->free->free_segments);
}

// Reads the root inode through the inode cache and the NAT; its record must pass the inode checks.
int read_root(f2fs_instance *fs, f2fs_probe_result *out) {
  // The lookup gives an inode reference or an encoded error; the reference is dropped at the end
  // whether or not the NAT lookup worked.
  struct inode *root = f2fs_get_inode(fs->vfs_super, fs->root_ino);
  if (IS_ERR(root)) return (int)PTR_ERR(root);
  f2fs_node_info ni;
  int err = f2fs_lookup_node_info(fs, fs->root_ino, &ni);
  if (!err)
    f2fs_sb_printk(fs, KERN_INFO "probe: root ino %u blkaddr %u mode 0%o links %u", fs->root_ino, ni.blkaddr,
                   root->i_mode, root->i_nlink);
  if (out && !err) {
    out->root_blkaddr = ni.blkaddr;
    out->root_mode = root->i_mode;
  }
  iput(root);
  return err;
}

// Data blocks written by the test scripts start with this tag and their file block index.
constexpr u32 BLOCK_TAG = 0x4b425654;  // "TVBK"

// Maps every block of one inode through its node tree: data blocks must be valid main-area addresses,
// and the inode block, its xattr node, the nodes met on the way and the data blocks add up to i_blocks.
int map_inode(f2fs_instance *fs, u32 ino, const f2fs_disk_inode *ri, f2fs_probe_inode *pi) {
  // Rounds up to whole blocks: a size of 4097 gives 2, and a size of 0 gives 0, so the loop does
  // not run.
  u64 blocks = (ri->size + BLKSIZE - 1) / BLKSIZE;
  // No node has offset ~0u, so the first node met on each level is counted. Indexes only rise, so
  // the blocks of one node come in one run and remembering the last offset per level is enough.
  u32 last_offset[4] = {~0u, ~0u, ~0u, ~0u};
  u64 nodes = 0;
  for (u64 index = 0; index < blocks;) {
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init(&dn, fs, ino, nullptr, nullptr, 0);
    int err = f2fs_find_dnode_for_index(&dn, index, DNODE_LOOKUP);
    if (err == -ENOENT) {
      // A node on the path is missing, so the whole range below it is a hole. The handle still
      // tells at which level the lookup stopped, which decides how far the index jumps.
      index = f2fs_next_dnode_page_offset(dn.geometry, index, dn.max_level, dn.cur_level);
      continue;
    }
    if (err) return err;
    f2fs_node_path_result path;
    int level = f2fs_node_path(dn.geometry, index, &path);
    // Level 0 is the inode block itself and is left out. If the offsets at one level run 1, 1, 2
    // over three blocks, two nodes are counted.
    for (int l = 1; l <= level; l++)
      if (path.offset[l] != last_offset[l]) {
        last_offset[l] = path.offset[l];
        nodes++;
      }
    // The address is copied out because the handle is released before the block is read.
    u32 addr = dn.data_blkaddr;
    f2fs_dnode_handle_release(&dn);
    // NULL_ADDR is a hole and NEW_ADDR a reserved block that has not been written, so neither has
    // anything on disk to read.
    if (addr != NULL_ADDR && addr != NEW_ADDR) {
      if (!f2fs_check_block_address(fs, addr, DATA_GENERIC_ENHANCE)) return -EUCLEAN;
      pi->data_blocks++;
      struct page *mp = f2fs_read_recovery_page(fs, addr);
      if (IS_ERR(mp)) return (int)PTR_ERR(mp);
      const u32 *words = (const u32 *)f2fs_meta_bytes(mp);
      // Blocks without the tag are not judged. A tagged block found at index 3 whose second word
      // is 5 raises both misplaced and tagged.
      if (words[0] == BLOCK_TAG) {
        if (words[1] != (u32)index) pi->misplaced++;
        pi->tagged++;
      }
      f2fs_put_meta_page(mp);
      // The block was read through the meta mapping, so its copy is dropped there once the page
      // reference is gone, and file data does not pile up in that cache.
      f2fs_drop_meta_cache_block(fs, addr);
    }
    index++;
  }
  pi->node_blocks = (u32)nodes;
  return 0;
}

// Every block of the cached largest run must be where the node tree puts it.
int check_extent(f2fs_instance *fs, struct inode *inode, f2fs_probe_inode *pi) {
  for (u32 i = 0; i < pi->extent.len; i++) {
    f2fs_extent_info found;
    // The cache may answer with another run than the largest one, which is why the comparison
    // below uses the start of the run found. An index the cache does not know counts as
    // corruption.
    if (!f2fs_extent_cache_find(inode, pi->extent.start_index + i, &found)) return -EUCLEAN;
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
    int err = f2fs_find_dnode_for_index(&dn, pi->extent.start_index + i, DNODE_LOOKUP);
    // A missing node is treated as a hole, and NULL_ADDR then simply fails to match.
    u32 addr = err ? NULL_ADDR : dn.data_blkaddr;
    if (!err) f2fs_dnode_handle_release(&dn);
    if (err && err != -ENOENT) return err;
    // With a run starting at index 10 and block 5000, index 12 must map to 5002. A mismatch is no
    // error here; it leaves extent_agrees below the length of the run.
    if (addr == found.start_blkaddr + (pi->extent.start_index + i - found.start_index)) pi->extent_agrees++;
  }
  return 0;
}

// Every inode the NAT names is read through its node page; files and directories kept in blocks are
// mapped block by block.
int read_all_inodes(f2fs_instance *fs, f2fs_probe_result *out) {
  for (u32 nid = fs->root_ino; nid < fs->nm->nid_limit; nid++) {
    f2fs_node_info ni;
    int err = f2fs_lookup_node_info(fs, nid, &ni);
    if (err) return err;
    // Skips unused numbers and nodes that are not inodes: a node with nid 9 that belongs to inode
    // 5 has ino 5.
    if (ni.blkaddr == NULL_ADDR || ni.ino != nid) continue;
    struct inode *inode = f2fs_get_inode(fs->vfs_super, nid);
    if (IS_ERR(inode)) {
      f2fs_sb_printk(fs, KERN_ERR "probe: inode %u unreadable (%d)", nid, (int)PTR_ERR(inode));
      return (int)PTR_ERR(inode);
    }
    f2fs_mem_inode *fi = F2FS_I(inode);
    f2fs_probe_inode pi = {};
    pi.ino = nid;
    pi.mode = inode->i_mode;
    pi.size = (u64)inode->i_size;
    pi.links = inode->i_nlink;
    // The VFS counts 512-byte sectors without the inode block, so 16 sectors become 2 blocks, plus
    // 1 for the inode itself.
    pi.i_blocks = (inode->i_blocks >> 3) + 1;
    // Rebuilds the on-disk flag byte from the in-memory state bits, so it shows what the loaded
    // inode believes and not what the record says.
    pi.inline_flags = (u8)((fi->state_bits >> FI_INLINE_XATTR & 1 ? INLINE_XATTR : 0) |
                           (fi->state_bits >> FI_INLINE_DATA & 1 ? INLINE_DATA : 0) |
                           (fi->state_bits >> FI_INLINE_DENTRY & 1 ? INLINE_DENTRY : 0) |
                           (fi->state_bits >> FI_DATA_EXIST & 1 ? DATA_EXIST : 0) |
                           (fi->state_bits >> FI_INLINE_DOTS & 1 ? INLINE_DOTS : 0) |
                           (fi->state_bits >> FI_EXTRA_ATTR & 1 ? EXTRA_ATTR : 0) |
                           (fi->state_bits >> FI_PIN_FILE & 1 ? PIN_FILE : 0));
    pi.xattr_nid = fi->xattr_nid;
    // Without an extent tree pi.extent stays zero, and its zero length later skips check_extent.
    if (fi->extent_tree) f2fs_extent_cache_find(inode, fi->extent_tree->largest.start_index, &pi.extent);
    u16 type = inode->i_mode & 0170000;
    struct page *page = f2fs_read_node_page(fs, nid);
    if (IS_ERR(page)) {
      iput(inode);
      return (int)PTR_ERR(page);
    }
    // The record is copied so that the node page can be given back before map_inode looks up the
    // same inode page again.
    f2fs_disk_inode copy;
    memcpy(&copy, &f2fs_node_of(page)->inode, sizeof(copy));
    f2fs_put_node_page(page, true);
    // Regular files, directories and symbolic links can own data blocks; device nodes, pipes and
    // sockets have none. Inline content sits in the inode block, so there is nothing to map.
    if ((type == 0100000 || type == 0040000 || type == 0120000) &&
        !(copy.inline_flags & (INLINE_DATA | INLINE_DENTRY))) {
      err = map_inode(fs, nid, &copy, &pi);
      if (!err && pi.extent.len) err = check_extent(fs, inode, &pi);
      if (err) {
        iput(inode);
        f2fs_sb_printk(fs, KERN_ERR "probe: inode %u cannot be mapped (%d)", nid, err);
        return err;
      }
    }
    f2fs_sb_printk(fs, KERN_INFO "probe: inode %u mode 0%o size %llu links %u i_blocks %llu inline 0x%x "
                   "data %u nodes %u tagged %u extent %u+%u agrees %u", nid, pi.mode, (unsigned long long)pi.size, pi.links,
                   (unsigned long long)pi.i_blocks, pi.inline_flags, pi.data_blocks, pi.node_blocks, pi.tagged,
                   pi.extent.start_index, pi.extent.len, pi.extent_agrees);
    iput(inode);
    // The count goes on rising when the array is full, so a reader must limit its index to
    // F2FS_PROBE_INODES. Counting starts from the value the caller left in inode_count.
    if (out && out->inode_count < F2FS_PROBE_INODES) out->inodes[out->inode_count] = pi;
    if (out) out->inode_count++;
  }
  return 0;
}

}  // namespace

// Returns 0 or a negative errno. The result may be null, and after a failure it holds just the
// fields filled up to that point.
int f2fs_probe_volume(struct bdev *bdev, const char *options, bool repair, f2fs_probe_result *out,
                      bool read_inodes) {
  f2fs_instance *fs = instance_alloc(bdev);
  if (!fs) return -ENOMEM;
  bool recovery = false;
  int err;
  fs->checksum_driver = crypto_alloc_shash("crc32", 0, 0);
  if (IS_ERR(fs->checksum_driver)) {
    f2fs_sb_printk(fs, KERN_ERR "Cannot load crc32 driver.");
    err = (int)PTR_ERR(fs->checksum_driver);
    goto out;
  }
  err = f2fs_read_super_copies(fs, &recovery);
  if (err) goto out;
  f2fs_init_geometry(fs);
  // The feature bit and the UUID come from the superblock and the hash from the driver, so both
  // must be loaded first.
  if (f2fs_has_feature(fs, FEAT_INODE_CHKSUM))
    fs->checksum_seed = f2fs_chksum(fs, 0xFFFFFFFFu, fs->super_record->uuid, sizeof(fs->super_record->uuid));
  // Defaults go in first so that the parsed options override them.
  f2fs_default_options(fs);
  err = f2fs_parse_options(fs, options, false, fs->read_only);
  if (err) goto out;
  err = f2fs_init_write_io(fs);
  if (!err) err = f2fs_io_align_pool_setup(fs);
  if (err) goto out;
  if (!probe_sb_alloc(fs)) {
    err = -ENOMEM;
    goto out;
  }
  // The meta inode has to exist before the checkpoint is loaded, since metadata blocks are cached
  // in its mapping.
  fs->meta_data_inode = f2fs_get_inode(fs->vfs_super, fs->meta_ino);
  if (IS_ERR(fs->meta_data_inode)) {
    err = (int)PTR_ERR(fs->meta_data_inode);
    // Replacing the encoded error with null keeps instance_free from calling iput on it.
    fs->meta_data_inode = nullptr;
    goto out;
  }
  err = f2fs_load_checkpoint(fs);
  if (err) {
    f2fs_sb_printk(fs, KERN_ERR "Failed to get valid F2FS checkpoint");
    goto out;
  }
  if (f2fs_cp_flag(fs, CP_FSCK)) f2fs_set_need_fsck(fs);
  // The running counters start from the checkpoint's totals. Both block counters begin equal,
  // meaning that nothing has been allocated since the checkpoint.
  fs->nodes_in_use = fs->cp_image->valid_node_count;
  fs->inodes_in_use = fs->cp_image->valid_inodes;
  fs->user_block_count = (u32)fs->cp_image->user_block_count;
  fs->blocks_in_use = (u32)fs->cp_image->valid_user_blocks;
  fs->blocks_in_use_at_cp = fs->blocks_in_use;
  err = f2fs_build_segment_manager(fs);
  if (err) {
    f2fs_sb_printk(fs, KERN_ERR "Failed to initialize F2FS segment manager (%d)", err);
    goto out;
  }
  err = f2fs_node_manager_setup(fs);
  if (err) {
    f2fs_sb_printk(fs, KERN_ERR "Failed to initialize F2FS node manager (%d)", err);
    goto out;
  }
  fs->node_inode = f2fs_get_inode(fs->vfs_super, fs->node_ino);
  if (IS_ERR(fs->node_inode)) {
    err = (int)PTR_ERR(fs->node_inode);
    fs->node_inode = nullptr;
    goto out;
  }
  f2fs_shrinker_add_fs(fs);
  report(fs, recovery);
  if (out) {
    out->valid_super_index = fs->valid_super_index;
    out->recovery = recovery;
    out->need_fsck = f2fs_is_state(fs, SBI_NEED_FSCK);
    out->cp_version = fs->cp_image->cp_version;
    out->cur_cp_pack = fs->current_pack;
    out->free_segments = fs->sm->free->free_segments;
    out->sit_valid_blocks = fs->sm->sit->written_valid_blocks;
    for (u32 i = 0; i < NR_PERSISTENT_LOG; i++) {
      out->segno[i] = fs->sm->cursegs[i].segno;
      out->blkoff[i] = fs->sm->cursegs[i].next_blkoff;
    }
  }
  err = read_root(fs, out);
  if (err) {
    f2fs_sb_printk(fs, KERN_ERR "Failed to read root inode (%d)", err);
    // Reading the root may itself have raised the fsck flag, so the value stored above is
    // refreshed.
    if (out) out->need_fsck = f2fs_is_state(fs, SBI_NEED_FSCK);
    goto out;
  }
  if (read_inodes) {
    err = read_all_inodes(fs, out);
    if (err) goto out;
  }
  // The callback sees the live instance, which is freed right after, so it must not keep pointers
  // into it.
  if (out && out->inspect) out->inspect(fs, out->inspect_arg);
  // Writes to the device only if the caller allowed it. With copy index 0 valid the message names
  // superblock 2, with index 1 it names superblock 1, and the result of the rewrite becomes the
  // return value.
  if (recovery && repair) {
    err = f2fs_rewrite_superblock(fs, true);
    f2fs_sb_printk(fs, KERN_INFO "Try to recover %dth superblock, ret: %d", fs->valid_super_index ? 1 : 2, err);
  }
out:
  instance_free(fs);
  return err;
}
