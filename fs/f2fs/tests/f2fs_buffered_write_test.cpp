// f2fs buffered writes and data write-back over the host's sparse file:
// write_begin reserving a hole, reading a partly overwritten block, zeroing a
// page past the end; write_end moving the size and refusing a short copy into
// a page that was not valid; the dirty counts, partial invalidation and
// release; then write-back in place or out of place by mode and policy, with
// the blocks read back from the device; write-back after a checkpoint error;
// the request flags and skips of a write-back (directories and volatile
// files under the device's dirty limit);
// the blocks a direct write allocates before its data moves; the allocating
// mapping walk by mode; charging blocks (shortened, refused, the root
// reserve by user); direct writes that may not block refused unless they
// overwrite blocks the file has; LFS direct overwrites moving every block;
// held atomic pages migrated and revoked.
#include "f2fs_volumes.h"
#include "../dir.h"
#include "nolvo/backing-dev.h"
#include "nolvo/bio.h"
#include "nolvo/bvec.h"
#include "nolvo/capability.h"
#include "nolvo/gfp.h"
#include "nolvo/lru.h"
#include "nolvo/migrate.h"
#include "nolvo/uio.h"
#include "nolvo/writeback.h"

namespace {

using namespace f2fs_volumes;

constexpr u32 TAG = 0x4b425654;

u32 slot_of(f2fs_instance *fs, struct inode *inode, u32 index) {
  f2fs_dnode_handle dn;
  f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
  dn.inode = inode;
  if (f2fs_find_dnode_for_index(&dn, index, DNODE_LOOKUP)) return ~0u;
  u32 a = dn.data_blkaddr;
  f2fs_dnode_handle_release(&dn);
  return a;
}

bool device_block_is(f2fs_instance *fs, u32 blkaddr, u32 off, u8 byte, u32 len) {
  struct buffer_head *bh = __bread_gfp(fs->bdev, blkaddr, BLKSIZE, 0);
  if (!bh) return false;
  bool same = true;
  const u8 *b = (const u8 *)bh->b_bytes;
  for (u32 i = off; i < off + len; i++) same &= b[i] == byte;
  if (!same) ktest_note("block %u at %u holds %02x, not %02x", blkaddr, off, b[off], byte);
  brelse(bh);
  return same;
}

// Whether the device holds only zeros in the block, read past the buffer cache.
bool device_block_zero(f2fs_instance *fs, u32 blkaddr) {
  struct page *page = alloc_page(GFP_KERNEL);
  if (!page) return false;
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  bool zero = false;
  if (bio) {
    f2fs_bio_target_device(fs, blkaddr, bio);
    bio->op_flags = REQ_OP_READ;
    zero = bio_add_page(bio, page, BLKSIZE, 0) == (int)BLKSIZE && submit_bio_wait(bio) == 0;
    bio_put(bio);
  }
  const u8 *b = (const u8 *)kmap(page);
  for (u32 i = 0; zero && i < BLKSIZE; i++) zero = !b[i];
  if (!zero) ktest_note("block %u holds %02x", blkaddr, b[0]);
  kunmap(page);
  __free_pages(page, 0);
  return zero;
}

// One buffered write through the address-space slots: write_begin, the copy, write_end.
int write_through(struct address_space *mapping, loff_t pos, u32 len, u32 copied, u8 byte, struct page **kept = nullptr) {
  struct page *page;
  void *fsdata = nullptr;
  int err = mapping->aops->write_begin(nullptr, mapping, pos, len, 0, &page, &fsdata);
  if (err) return err;
  u8 *p = (u8 *)kmap(page);
  memset(p + (pos & (PAGE_SIZE - 1)), byte, copied);
  kunmap(page);
  if (kept) {
    get_page(page);
    *kept = page;
  }
  return mapping->aops->write_end(nullptr, mapping, pos, len, copied, page, fsdata);
}

void t_write_and_write_back(struct ktest *t) {
  if (!setup(t)) return;
  static const struct {
    const char *what;
    const char *options;
    u32 ipu_policy;  // ~0: as the mount set it (in place, always, on this small volume)
    bool in_place;   // an existing block is rewritten where it is
  } cases[] = {
      {"adaptive, forced in place", "", ~0u, true},
      {"adaptive, no in-place policy", "", 0, false},
      {"lfs", "mode=lfs", ~0u, false},
  };
  u64 size = 0;
  const u32 ino = named_file("sparse", &size);
  KT_ASSERT_TRUE(t, ino != 0);
  for (const auto &c : cases) {
    struct mount *m = mount_volume(fx.big, SB_RDONLY, c.options);
    KT_ASSERT_TRUE(t, !IS_ERR(m));
    f2fs_instance *fs = F2FS_SB(m->mnt_sb);
    if (c.ipu_policy != ~0u) fs->sm->ipu_policy = c.ipu_policy;
    struct inode *inode = f2fs_get_inode(m->mnt_sb, ino);
    KT_ASSERT_TRUE(t, !IS_ERR(inode));
    struct address_space *mapping = inode->i_mapping;
    const u32 valid = fs->blocks_in_use;
    const u64 iblocks = inode->i_blocks;
    const loff_t isize = i_size_read(inode);
    const u32 old1 = slot_of(fs, inode, 1), end_index = (u32)(isize / BLKSIZE) + 1;
    bool ok = KT_EXPECT_EQ(t, slot_of(fs, inode, 5), NULL_ADDR);

    // A hole is reserved and its page zeroed; a block written in part is read first.
    struct page *hole = nullptr;
    ok &= KT_EXPECT_EQ(t, write_through(mapping, 5 * BLKSIZE + 10, 100, 100, 0xAB, &hole), 100);
    ok &= KT_EXPECT_EQ(t, slot_of(fs, inode, 5), NEW_ADDR);
    ok &= KT_EXPECT_EQ(t, fs->blocks_in_use, valid + 1) & KT_EXPECT_EQ(t, (u64)inode->i_blocks, iblocks + 8);
    {
      const u8 *p = (const u8 *)kmap(hole);
      ok &= KT_EXPECT_EQ(t, (u32)p[9], 0u) & KT_EXPECT_EQ(t, (u32)p[10], 0xABu) & KT_EXPECT_EQ(t, (u32)p[110], 0u);
      kunmap(hole);
    }
    struct page *part = nullptr;
    ok &= KT_EXPECT_EQ(t, write_through(mapping, BLKSIZE + 4000, 50, 50, 0xCD, &part), 50);
    {
      const u32 *w = (const u32 *)kmap(part);
      ok &= KT_EXPECT_EQ(t, w[0], TAG) & KT_EXPECT_EQ(t, w[1], 1u);
      kunmap(part);
    }
    ok &= KT_EXPECT_EQ(t, i_size_read(inode), isize);
    // A short copy into a page past the end is refused and moves nothing; a whole one grows the file.
    ok &= KT_EXPECT_EQ(t, write_through(mapping, (loff_t)end_index * BLKSIZE, 200, 100, 0xEF), 0);
    ok &= KT_EXPECT_EQ(t, i_size_read(inode), isize);
    ok &= KT_EXPECT_EQ(t, write_through(mapping, (loff_t)end_index * BLKSIZE, 200, 200, 0xEF), 200);
    ok &= KT_EXPECT_EQ(t, i_size_read(inode), (loff_t)end_index * BLKSIZE + 200);
    ok &= KT_EXPECT_EQ(t, atomic_read(&F2FS_I(inode)->dirty_page_count), 3);
    // Invalidating part of a dirty page changes nothing; a dirty page is not released.
    lock_page(hole);
    f2fs_invalidate_cached_page(hole, 0, 2048);
    ok &= KT_EXPECT_EQ(t, f2fs_release_cached_page(hole, 0), 0);
    unlock_page(hole);
    ok &= KT_EXPECT_EQ(t, atomic_read(&F2FS_I(inode)->dirty_page_count), 3);
    put_page(hole);
    put_page(part);

    // Write-back: holes and reservations always get new blocks; an existing one by the policy.
    ok &= KT_EXPECT_EQ(t, filemap_write_and_wait_range(mapping, 0, LLONG_MAX), 0);
    ok &= KT_EXPECT_EQ(t, atomic_read(&F2FS_I(inode)->dirty_page_count), 0);
    ok &= KT_EXPECT_EQ(t, atomic_read(&fs->page_counts[F2FS_DIRTY_DATA]), 0);
    const u32 new1 = slot_of(fs, inode, 1), new5 = slot_of(fs, inode, 5), newe = slot_of(fs, inode, end_index);
    ok &= KT_EXPECT_EQ(t, new1 == old1, c.in_place);
    ok &= KT_EXPECT_TRUE(t, f2fs_check_block_address(fs, new5, DATA_GENERIC_ENHANCE));
    ok &= KT_EXPECT_TRUE(t, f2fs_check_block_address(fs, newe, DATA_GENERIC_ENHANCE));
    ok &= KT_EXPECT_TRUE(t, device_block_is(fs, new5, 10, 0xAB, 100) && device_block_is(fs, new5, 110, 0, 100));
    ok &= KT_EXPECT_TRUE(t, device_block_is(fs, new1, 4000, 0xCD, 50) && device_block_is(fs, newe, 0, 0xEF, 200));
    ok &= KT_EXPECT_TRUE(t, device_block_is(fs, newe, 200, 0, BLKSIZE - 200));
    // One new block each for the hole and the page past the end; a moved block gives its old one back.
    ok &= KT_EXPECT_EQ(t, fs->blocks_in_use, valid + 2);
    ok &= KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
    if (!ok) ktest_note("case: %s", c.what);
    // Nothing of this reaches the volume's metadata: the mount is read-only.
    truncate_inode_pages(mapping, 0);
    f2fs_clear_inode_dirty_state(inode);
    iput(inode);
    unmount_volume(fx.big, m);
  }
}

// A small file kept in its inode: a write inside the inline area stays there, by write-back or by the
// checkpoint's flush of pending inline data; a write to page 1 first
// moves the data into block 0. Without preallocation a whole-page write reserves nothing itself; on a
// full volume a write fails with -ENOSPC.
void t_inline_writes(struct ktest *t) {
  if (!setup(t)) return;
  u64 size = 0;
  const u32 ino = named_file("s3", &size);
  KT_ASSERT_TRUE(t, ino && size == 901);
  struct mount *m = mount_volume(fx.big, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct inode *inode = f2fs_get_inode(m->mnt_sb, ino);
  KT_ASSERT_TRUE(t, !IS_ERR(inode));
  KT_ASSERT_TRUE(t, f2fs_inode_has_state(inode, FI_INLINE_DATA));
  struct address_space *mapping = inode->i_mapping;
  const u32 valid = fs->blocks_in_use, inline_inodes = fs->inline_data_inodes;
  KT_EXPECT_GT(t, inline_inodes, 0u);
  auto host_byte = [](u32 k) { return (u8)((3 * 31 + k) & 0xff); };
  struct page *p0 = nullptr;
  KT_EXPECT_EQ(t, write_through(mapping, 0, 200, 200, 0x11, &p0), 200);
  KT_EXPECT_TRUE(t, f2fs_inode_has_state(inode, FI_INLINE_DATA));
  {
    const u8 *b = (const u8 *)kmap(p0);
    KT_EXPECT_EQ(t, (u32)b[199], 0x11u);
    KT_EXPECT_EQ(t, (u32)b[300], (u32)host_byte(300));
    kunmap(p0);
  }
  put_page(p0);
  KT_EXPECT_EQ(t, filemap_write_and_wait_range(mapping, 0, LLONG_MAX), 0);
  KT_EXPECT_EQ(t, fs->blocks_in_use, valid);
  KT_EXPECT_EQ(t, slot_of(fs, inode, 0), NULL_ADDR);
  {
    struct page *ip = f2fs_read_node_page(fs, ino);
    KT_ASSERT_TRUE(t, !IS_ERR(ip));
    const u8 *area = f2fs_inline_area(inode, ip);
    KT_EXPECT_EQ(t, (u32)area[0], 0x11u);
    KT_EXPECT_EQ(t, (u32)area[300], (u32)host_byte(300));
    f2fs_put_node_page(ip, true);
  }
  // A checkpoint's flush copies pending inline data into the inode block and leaves page 0 clean.
  KT_EXPECT_EQ(t, write_through(mapping, 0, 50, 50, 0x44, &p0), 50);
  KT_EXPECT_TRUE(t, PageDirty(p0));
  f2fs_flush_all_inline_data(fs);
  KT_EXPECT_FALSE(t, PageDirty(p0));
  KT_EXPECT_EQ(t, atomic_read(&F2FS_I(inode)->dirty_page_count), 0);
  put_page(p0);
  {
    struct page *ip = f2fs_read_node_page(fs, ino);
    KT_ASSERT_TRUE(t, !IS_ERR(ip));
    const u8 *area = f2fs_inline_area(inode, ip);
    KT_EXPECT_EQ(t, (u32)area[49], 0x44u);
    KT_EXPECT_EQ(t, (u32)area[50], 0x11u);
    f2fs_put_node_page(ip, true);
  }
  // Page 1: block 0 is written out first, with the inline content.
  KT_EXPECT_EQ(t, write_through(mapping, BLKSIZE, 10, 10, 0x22), 10);
  KT_EXPECT_FALSE(t, f2fs_inode_has_state(inode, FI_INLINE_DATA));
  KT_EXPECT_EQ(t, fs->inline_data_inodes, inline_inodes - 1);
  {
    // A reader that still took the file for inline meets the conversion: -EAGAIN with the page still
    // locked, for the block read that follows.
    struct page *p = find_or_create_page(mapping, 7, GFP_NOFS);
    KT_ASSERT_TRUE(t, p);
    KT_EXPECT_EQ(t, f2fs_read_inline_page(inode, p), -EAGAIN);
    KT_EXPECT_TRUE(t, PageLocked(p));
    KT_EXPECT_FALSE(t, PageUptodate(p));
    delete_from_page_cache(p);
    unlock_page(p);
    put_page(p);
  }
  const u32 b0 = slot_of(fs, inode, 0);
  KT_EXPECT_TRUE(t, f2fs_check_block_address(fs, b0, DATA_GENERIC_ENHANCE));
  KT_EXPECT_TRUE(t, device_block_is(fs, b0, 0, 0x44, 50) && device_block_is(fs, b0, 50, 0x11, 150) &&
                        device_block_is(fs, b0, 300, host_byte(300), 1));
  KT_EXPECT_EQ(t, filemap_write_and_wait_range(mapping, 0, LLONG_MAX), 0);
  KT_EXPECT_EQ(t, fs->blocks_in_use, valid + 2);
  KT_EXPECT_EQ(t, i_size_read(inode), (loff_t)BLKSIZE + 10);
  // A whole page without preallocation leaves the slot of page 2 alone.
  struct page *p2;
  void *fsdata = nullptr;
  KT_EXPECT_EQ(t, mapping->aops->write_begin(nullptr, mapping, 2 * BLKSIZE, BLKSIZE, 0, &p2, &fsdata), 0);
  KT_EXPECT_EQ(t, slot_of(fs, inode, 2), NULL_ADDR);
  KT_EXPECT_EQ(t, fs->blocks_in_use, valid + 2);
  unlock_page(p2);
  put_page(p2);
  // A full volume: the reservation fails with -ENOSPC and the write leaves nothing behind.
  const u32 user = fs->user_block_count;
  fs->user_block_count = fs->blocks_in_use;
  const loff_t isize = i_size_read(inode);
  KT_EXPECT_EQ(t, write_through(mapping, 3 * BLKSIZE + 5, 100, 100, 0x33), -ENOSPC);
  fs->user_block_count = user;
  KT_EXPECT_EQ(t, slot_of(fs, inode, 3), NULL_ADDR);
  KT_EXPECT_EQ(t, i_size_read(inode), isize);
  KT_EXPECT_EQ(t, fs->blocks_in_use, valid + 2);
  KT_EXPECT_TRUE(t, find_get_page(mapping, 3) == nullptr);
  KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  truncate_inode_pages(mapping, 0);
  f2fs_clear_inode_dirty_state(inode);
  iput(inode);
  unmount_volume(fx.big, m);
}

// A direct write gets real blocks for the whole blocks it covers before any data moves: holes and the
// blocks past the end get addresses of the hinted log, blocks with data keep theirs, partly covered
// blocks are left to the page cache. Holes inside the file are zeroed on the device; past the end the
// truncate after a short write gives the blocks back. With too little room what fits is allocated.
void t_direct_write_allocates(struct ktest *t) {
  if (!setup(t)) return;
  u64 size = 0;
  const u32 ino = named_file("sparse", &size);
  KT_ASSERT_TRUE(t, ino && size == (12u << 20) + 100);
  struct mount *m = mount_volume(fx.big, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct inode *inode = f2fs_get_inode(m->mnt_sb, ino);
  KT_ASSERT_TRUE(t, !IS_ERR(inode));
  // The slots in the inode hold the only real holes: 497-499 and 510-512 are holes, 500-509 hold data;
  // 496 is covered only in part.
  // Data blocks in use (node blocks a walk may add are counted apart).
  auto data_blocks = [fs] { return fs->blocks_in_use - fs->nodes_in_use; };
  const u32 valid = data_blocks();
  u32 before[17];
  for (u32 i = 0; i < 17; i++) before[i] = slot_of(fs, inode, 496 + i);
  KT_ASSERT_EQ(t, before[0], NULL_ADDR);
  KT_ASSERT_EQ(t, before[1], NULL_ADDR);
  KT_ASSERT_TRUE(t, f2fs_check_block_address(fs, before[4], DATA_GENERIC_ENHANCE));
  // Old contents where the warm log goes on (its next blocks, taken in order in a fresh segment).
  f2fs_switch_to_new_segment(fs, CURSEG_WARM_DATA);
  const f2fs_curseg *warm = &fs->sm->cursegs[CURSEG_WARM_DATA];
  const u32 next = fs->sm->main_blkaddr + warm->segno * BLOCKS_PER_SEG + warm->next_blkoff;
  for (u32 n = next; n < next + 6; n++) {
    struct buffer_head *bh = __getblk_gfp(fs->bdev, n, BLKSIZE, 0);
    KT_ASSERT_TRUE(t, bh);
    memset(bh->b_bytes, 0xEE, BLKSIZE);
    set_buffer_uptodate(bh);
    mark_buffer_dirty(bh);
    KT_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
    brelse(bh);
  }
  KT_EXPECT_FALSE(t, device_block_zero(fs, next));
  KT_EXPECT_EQ(t, f2fs_preallocate_for_write(inode, 496 * BLKSIZE + 100, 17 * BLKSIZE - 100, true, CURSEG_WARM_DATA),
               0);
  KT_EXPECT_EQ(t, slot_of(fs, inode, 496), NULL_ADDR);
  for (u32 i = 1; i < 17; i++) {
    const u32 a = slot_of(fs, inode, 496 + i);
    if (before[i] != NULL_ADDR) {
      KT_EXPECT_EQ(t, a, before[i]);
      continue;
    }
    KT_EXPECT_TRUE(t, f2fs_check_block_address(fs, a, DATA_GENERIC_ENHANCE));
    KT_EXPECT_EQ(t, (u32)fs->sm->sit->sentries[f2fs_get_segno(fs, a)].type, (u32)CURSEG_WARM_DATA);
    KT_EXPECT_TRUE(t, a >= next && a < next + 6);
    KT_EXPECT_TRUE(t, device_block_zero(fs, a));
  }
  KT_EXPECT_EQ(t, data_blocks(), valid + 6);
  KT_EXPECT_TRUE(t, f2fs_inode_has_state(inode, FI_APPEND_WRITE));
  // Past the end: allocated, then given back when the write stops at the old size.
  const loff_t isize = i_size_read(inode);
  const u32 end = (u32)((isize + BLKSIZE - 1) / BLKSIZE) + 4;
  KT_EXPECT_EQ(t, f2fs_preallocate_for_write(inode, (loff_t)end * BLKSIZE, 2 * BLKSIZE, true, CURSEG_HOT_DATA), 0);
  KT_EXPECT_TRUE(t, f2fs_check_block_address(fs, slot_of(fs, inode, end + 1), DATA_GENERIC_ENHANCE));
  KT_EXPECT_EQ(t, data_blocks(), valid + 8);
  KT_EXPECT_EQ(t, f2fs_truncate_to_size(inode), 0);
  KT_EXPECT_EQ(t, data_blocks(), valid + 6);
  // Room for two of the three holes 600-602: those two are allocated and the call still succeeds.
  for (u32 i = 600; i < 603; i++) KT_ASSERT_EQ(t, slot_of(fs, inode, i), NULL_ADDR);
  const u32 user = fs->user_block_count;
  fs->user_block_count = fs->blocks_in_use + 2;
  KT_EXPECT_EQ(t, f2fs_preallocate_for_write(inode, 600 * BLKSIZE, 3 * BLKSIZE, true, CURSEG_WARM_DATA), 0);
  fs->user_block_count = user;
  KT_EXPECT_TRUE(t, f2fs_check_block_address(fs, slot_of(fs, inode, 601), DATA_GENERIC_ENHANCE));
  KT_EXPECT_EQ(t, slot_of(fs, inode, 602), NULL_ADDR);
  KT_EXPECT_EQ(t, data_blocks(), valid + 8);
  // No room at all: -ENOSPC and nothing changes.
  fs->user_block_count = fs->blocks_in_use;
  KT_EXPECT_EQ(t, f2fs_preallocate_for_write(inode, 602 * BLKSIZE, BLKSIZE, true, CURSEG_WARM_DATA), -ENOSPC);
  fs->user_block_count = user;
  KT_EXPECT_EQ(t, slot_of(fs, inode, 602), NULL_ADDR);
  KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  truncate_inode_pages(inode->i_mapping, 0);
  f2fs_clear_inode_dirty_state(inode);
  iput(inode);
  unmount_volume(fx.big, m);
}

// The allocating mapping walk: buffered preallocation reserves holes (one unwritten run for fiemap;
// the run it reports ends at the last slot it reserved, and a write short of room reserves what fits),
// direct I/O gives reserved slots real blocks, direct preallocation reports the run it allocated as
// one, and nothing is allocated after a checkpoint error.
void t_mapping_allocates(struct ktest *t) {
  if (!setup(t)) return;
  u64 size = 0;
  const u32 ino = named_file("sparse", &size);
  struct mount *m = mount_volume(fx.big, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct inode *inode = f2fs_get_inode(m->mnt_sb, ino);
  KT_ASSERT_TRUE(t, !IS_ERR(inode));
  auto data_blocks = [fs] { return fs->blocks_in_use - fs->nodes_in_use; };
  static const u32 holes[] = {497, 498, 499, 510, 511, 512};
  for (u32 i : holes) KT_ASSERT_EQ(t, slot_of(fs, inode, i), NULL_ADDR);
  struct row {
    const char *what;
    u32 first, len;
    bool create;
    int mode;
    int err;
    u32 run, flags, added;  // run length, flags and data blocks counted by the call
    bool real;              // the slots hold real blocks afterwards
  };
  static const row rows[] = {
      {"reserve holes", 497, 2, true, MAP_MODE_PRE_AIO, 0, 2, MAP_NEW, 2, false},
      // The run ends at the last slot reserved: 500 and 501 already hold data.
      {"hole before data", 499, 3, true, MAP_MODE_PRE_AIO, 0, 1, MAP_NEW, 1, false},
      {"reserved run", 497, 3, false, MAP_MODE_FIEMAP, 0, 3, MAP_MAPPED | MAP_UNWRITTEN, 0, false},
      {"direct over reserved", 497, 3, true, MAP_MODE_DIO, 0, 3, MAP_NEW | MAP_MAPPED, 0, true},
      {"direct preallocation", 510, 3, true, MAP_MODE_PRE_DIO, 0, 3, MAP_NEW | MAP_MAPPED, 3, true},
  };
  for (const row &r : rows) {
    const u32 before = data_blocks();
    bool empty[3];  // the slots without a real block before the call
    for (u32 i = 0; i < r.len; i++) {
      const u32 a = slot_of(fs, inode, r.first + i);
      empty[i] = a == NULL_ADDR || a == NEW_ADDR;
    }
    f2fs_map_request map = {};
    map.lblk = r.first;
    map.len = r.len;
    map.seg_type = CURSEG_WARM_DATA;
    map.may_create = r.create;
    bool ok = KT_EXPECT_EQ(t, f2fs_map_file_blocks(inode, &map, r.create, r.mode), r.err);
    ok &= KT_EXPECT_EQ(t, map.len, r.run) & KT_EXPECT_EQ(t, map.flags, r.flags);
    ok &= KT_EXPECT_EQ(t, data_blocks() - before, r.added);
    for (u32 i = r.first; i < r.first + r.len; i++) {
      if (!empty[i - r.first]) continue;
      const u32 a = slot_of(fs, inode, i);
      ok &= r.real ? KT_EXPECT_TRUE(t, f2fs_check_block_address(fs, a, DATA_GENERIC_ENHANCE))
                   : KT_EXPECT_EQ(t, a, NEW_ADDR);
    }
    if (!ok) ktest_note("%s", r.what);
  }
  // A buffered write with room for two of the holes 600-602: those two are reserved and the call
  // succeeds, the rest of the write reserving page by page; with no room at all, -ENOSPC.
  for (u32 i = 600; i < 603; i++) KT_ASSERT_EQ(t, slot_of(fs, inode, i), NULL_ADDR);
  const u32 user = fs->user_block_count;
  fs->user_block_count = fs->blocks_in_use + 2;
  KT_EXPECT_EQ(t, f2fs_preallocate_for_write(inode, 600 * BLKSIZE, 3 * BLKSIZE, false, NO_CHECK_TYPE), 0);
  KT_EXPECT_TRUE(t, f2fs_inode_has_state(inode, FI_NO_PREALLOC));
  KT_EXPECT_EQ(t, slot_of(fs, inode, 600), NEW_ADDR);
  KT_EXPECT_EQ(t, slot_of(fs, inode, 601), NEW_ADDR);
  F2FS_I(inode)->state_bits &= ~(1ul << FI_NO_PREALLOC);
  fs->user_block_count = fs->blocks_in_use;
  KT_EXPECT_EQ(t, f2fs_preallocate_for_write(inode, 602 * BLKSIZE, BLKSIZE, false, NO_CHECK_TYPE), -ENOSPC);
  fs->user_block_count = user;
  KT_EXPECT_FALSE(t, f2fs_inode_has_state(inode, FI_NO_PREALLOC));
  KT_EXPECT_EQ(t, slot_of(fs, inode, 602), NULL_ADDR);
  f2fs_halt_checkpoints(fs, false);
  f2fs_map_request map = {};
  map.lblk = 602;
  map.len = 1;
  map.may_create = true;
  KT_EXPECT_EQ(t, f2fs_map_file_blocks(inode, &map, true, MAP_MODE_PRE_AIO), -EIO);
  KT_EXPECT_EQ(t, slot_of(fs, inode, 602), NULL_ADDR);
  truncate_inode_pages(inode->i_mapping, 0);
  f2fs_clear_inode_dirty_state(inode);
  iput(inode);
  unmount_volume(fx.big, m);
}

// Charging blocks: a charge larger than the room left is shortened to it, none left is -ENOSPC with
// every counter as it was, and the root reserve is open to its user only.
void t_charging(struct ktest *t) {
  if (!setup(t)) return;
  u64 size = 0;
  const u32 ino = named_file("sparse", &size);
  struct mount *m = mount_volume(fx.big, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct inode *inode = f2fs_get_inode(m->mnt_sb, ino);
  KT_ASSERT_TRUE(t, !IS_ERR(inode));
  struct row {
    const char *what;
    u32 room;     // blocks beyond those in use
    u32 reserve;  // root-reserved blocks (reserve_root with resuid=1000)
    u32 fsuid;
    u64 want, got;
    int err;
  };
  static const row rows[] = {
      {"shortened", 4, 0, 0, 10, 4, 0},
      {"no room", 0, 0, 0, 10, 0, -ENOSPC},
      {"reserve for its user", 8, 8, 1000, 3, 3, 0},
      {"reserve for another", 8, 8, 2000, 3, 0, -ENOSPC},
  };
  const u32 user = fs->user_block_count;
  const f2fs_mount_options saved_opts = fs->opts;
  for (const row &r : rows) {
    const u32 in_use = fs->blocks_in_use;
    const u64 since_cp = fs->blocks_allocated_since_cp;
    const u64 blocks = inode->i_blocks;
    fs->user_block_count = in_use + fs->current_reserved_blocks + r.room;
    if (r.reserve) f2fs_set_opt(fs, OPT_RESERVE_ROOT);
    fs->opts.root_reserve = r.reserve;
    fs->opts.reserve_uid = 1000;
    struct cred *c = prepare_creds();
    KT_ASSERT_TRUE(t, c != nullptr);
    c->fsuid = r.fsuid;
    c->caps_effective &= ~cap_bit(CAP_SYS_RESOURCE);
    const struct cred *old = override_creds(c);
    u64 count = r.want;
    const int err = f2fs_charge_valid_blocks(fs, inode, &count);
    revert_creds(old);
    cred_put(c);
    bool ok = KT_EXPECT_EQ(t, err, r.err);
    const u64 got = err ? 0 : count;
    ok &= KT_EXPECT_EQ(t, got, r.got);
    ok &= KT_EXPECT_EQ(t, (u64)fs->blocks_in_use, (u64)in_use + r.got);
    ok &= KT_EXPECT_EQ(t, fs->blocks_allocated_since_cp, since_cp + r.got);
    ok &= KT_EXPECT_EQ(t, inode->i_blocks, blocks + r.got * (BLKSIZE / 512));
    if (!ok) ktest_note("%s", r.what);
    fs->blocks_in_use = in_use;
    fs->blocks_allocated_since_cp = since_cp;
    inode->i_blocks = blocks;
    fs->opts = saved_opts;
  }
  fs->user_block_count = user;
  f2fs_clear_inode_dirty_state(inode);
  iput(inode);
  unmount_volume(fx.big, m);
}

// After a checkpoint error a file's dirty page is dropped as written (the mapping records -EIO) while a
// directory's page stays dirty for the next directory operation; a page past the end is dropped.
void t_write_back_after_error(struct ktest *t) {
  if (!setup(t)) return;
  u64 size = 0;
  const u32 ino = named_file("sparse", &size);
  struct mount *m = mount_volume(fx.big, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct inode *file = f2fs_get_inode(m->mnt_sb, ino), *dir = f2fs_get_inode(m->mnt_sb, fs->root_ino);
  KT_ASSERT_TRUE(t, !IS_ERR(file) && !IS_ERR(dir));
  struct writeback_request wbc = {};
  wbc.mode = SYNC_NO_WAIT;
  wbc.pages_to_write = 16;
  // A page wholly past the end of the file: no I/O, nothing left dirty.
  const u32 past = (u32)(size / BLKSIZE) + 2;
  struct page *p = find_or_create_page(file->i_mapping, past, GFP_NOFS);
  KT_ASSERT_TRUE(t, p != nullptr);
  zero_page_segments(p, 0, PAGE_SIZE, 0, 0);
  set_page_dirty(p);
  KT_EXPECT_EQ(t, atomic_read(&F2FS_I(file)->dirty_page_count), 1);
  KT_EXPECT_TRUE(t, clear_page_dirty_for_io(p));
  KT_EXPECT_EQ(t, f2fs_data_writepage(p, &wbc), 0);
  KT_EXPECT_FALSE(t, PageLocked(p) || PageDirty(p) || PageWriteback(p));
  KT_EXPECT_EQ(t, atomic_read(&F2FS_I(file)->dirty_page_count), 0);
  put_page(p);
  f2fs_halt_checkpoints(fs, false);
  static const struct {
    bool is_dir;
    int result;
    bool stays_dirty;
  } cases[] = {{false, 0, false}, {true, AOP_WRITEPAGE_ACTIVATE, true}};
  for (const auto &c : cases) {
    struct inode *inode = c.is_dir ? dir : file;
    struct page *page = f2fs_get_locked_data_page(inode, 0, true);
    KT_ASSERT_TRUE(t, !IS_ERR(page));
    set_page_dirty(page);
    KT_EXPECT_TRUE(t, clear_page_dirty_for_io(page));
    bool ok = KT_EXPECT_EQ(t, f2fs_data_writepage(page, &wbc), c.result);
    ok &= KT_EXPECT_EQ(t, (bool)PageDirty(page), c.stays_dirty) & KT_EXPECT_FALSE(t, PageWriteback(page));
    ok &= KT_EXPECT_EQ(t, atomic_read(&F2FS_I(inode)->dirty_page_count), c.stays_dirty ? 1 : 0);
    if (!c.stays_dirty) ok &= KT_EXPECT_EQ(t, filemap_check_errors(inode->i_mapping), -EIO);
    if (!ok) ktest_note("%s page", c.is_dir ? "directory" : "file");
    if (PageLocked(page)) unlock_page(page);
    put_page(page);
    truncate_inode_pages(inode->i_mapping, 0);
  }
  f2fs_clear_inode_dirty_state(file);
  iput(file);
  iput(dir);
  unmount_volume(fx.big, m);
}

// The DATA write bios a write-back sent, and the request flags seen on them.
u32 data_writes, data_write_flags;
void note_data_writes(struct bio *bio, page_type type) {
  if (type != DATA || !op_is_write(bio->op_flags)) return;
  data_writes++;
  data_write_flags |= bio->op_flags;
}

struct writeback_request range_wbc() {
  struct writeback_request wbc = {};
  wbc.mode = SYNC_NO_WAIT;
  wbc.pages_to_write = 16;
  wbc.start_byte = 0;
  wbc.end_byte = LLONG_MAX;
  return wbc;
}

// The page of the index dirtied, with a reference.
struct page *dirty_page(struct ktest *t, struct inode *inode, u32 index) {
  struct page *page = f2fs_get_locked_data_page(inode, index, true);
  if (!KT_EXPECT_FALSE(t, IS_ERR(page))) return nullptr;
  set_page_dirty(page);
  unlock_page(page);
  return page;
}

// What a write-back asks for: background and cgroup-punt flags reach the data bios; a directory's
// few dirty pages wait (counted as skipped) unless the device is over its dirty limit, and so do a
// volatile file's pages, page 0 always.
void t_write_back_requests(struct ktest *t) {
  if (!setup(t)) return;
  const u32 ino = named_file("sparse");
  KT_ASSERT_TRUE(t, ino != 0);
  struct mount *m = mount_volume(fx.big, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct inode *file = f2fs_get_inode(m->mnt_sb, ino), *dir = f2fs_get_inode(m->mnt_sb, fs->root_ino);
  KT_ASSERT_TRUE(t, !IS_ERR(file) && !IS_ERR(dir));
  struct bdi_wb *wb = &inode_to_bdi(file)->wb;
  const int over_limit = wb->over_limit;
  static const struct {
    bool background, punt;
    u32 flags;
  } requests[] = {{false, false, 0}, {true, false, REQ_BACKGROUND_IO}, {false, true, REQ_CGROUP_PUNT}};
  for (const auto &c : requests) {
    struct page *page = dirty_page(t, file, 1);
    if (!page) break;
    struct writeback_request wbc = range_wbc();
    wbc.background = c.background;
    wbc.punt_to_group = c.punt;
    data_writes = data_write_flags = 0;
    f2fs_set_submit_hook(note_data_writes);
    bool ok = KT_EXPECT_EQ(t, file->i_mapping->aops->writepages(file->i_mapping, &wbc), 0);
    f2fs_set_submit_hook(nullptr);
    wait_on_page_writeback(page);
    ok &= KT_EXPECT_FALSE(t, PageDirty(page)) & KT_EXPECT_GT(t, data_writes, 0u);
    ok &= KT_EXPECT_EQ(t, data_write_flags & (REQ_BACKGROUND_IO | REQ_CGROUP_PUNT), c.flags);
    if (!ok) ktest_note("background %d, punt %d", c.background, c.punt);
    put_page(page);
  }
  static const struct {
    int over_limit;
    bool written;
  } dirs[] = {{0, false}, {1, true}};
  for (const auto &c : dirs) {
    struct page *page = dirty_page(t, dir, 0);
    if (!page) break;
    struct writeback_request wbc = range_wbc();
    wb->over_limit = c.over_limit;
    bool ok = KT_EXPECT_EQ(t, dir->i_mapping->aops->writepages(dir->i_mapping, &wbc), 0);
    wb->over_limit = over_limit;
    wait_on_page_writeback(page);
    ok &= KT_EXPECT_EQ(t, (bool)PageDirty(page), !c.written);
    ok &= KT_EXPECT_EQ(t, wbc.pages_redirtied, c.written ? 0 : 1);
    ok &= KT_EXPECT_EQ(t, atomic_read(&F2FS_I(dir)->dirty_page_count), c.written ? 0 : 1);
    if (!ok) ktest_note("directory page, device over its dirty limit: %d", c.over_limit);
    put_page(page);
    truncate_inode_pages(dir->i_mapping, 0);
  }
  static const struct {
    u32 index;
    int over_limit;
    int result;
  } volatiles[] = {{1, 0, AOP_WRITEPAGE_ACTIVATE}, {1, 1, 0}, {0, 1, AOP_WRITEPAGE_ACTIVATE}};
  F2FS_I(file)->state_bits |= 1ul << FI_VOLATILE_FILE;
  for (const auto &c : volatiles) {
    struct page *page = dirty_page(t, file, c.index);
    if (!page) break;
    lock_page(page);
    KT_EXPECT_TRUE(t, clear_page_dirty_for_io(page));
    struct writeback_request wbc = range_wbc();
    wb->over_limit = c.over_limit;
    bool ok = KT_EXPECT_EQ(t, f2fs_data_writepage(page, &wbc), c.result);
    wb->over_limit = over_limit;
    if (c.result == AOP_WRITEPAGE_ACTIVATE) {
      ok &= KT_EXPECT_TRUE(t, PageLocked(page) && PageDirty(page));
      unlock_page(page);
    }
    wait_on_page_writeback(page);
    if (!ok) ktest_note("volatile page %u, device over its dirty limit: %d", c.index, c.over_limit);
    put_page(page);
  }
  F2FS_I(file)->state_bits &= ~(1ul << FI_VOLATILE_FILE);
  KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  truncate_inode_pages(file->i_mapping, 0);
  f2fs_clear_inode_dirty_state(file);
  iput(file);
  iput(dir);
  unmount_volume(fx.big, m);
}

// A direct write that may not block overwrites only blocks the file already has: into a hole, partly
// into one, over blocks only reserved (placing them would allocate), past the end or into an inline file
// it is refused with -EAGAIN and nothing is reserved.
void t_nowait_writes(struct ktest *t) {
  if (!setup(t)) return;
  u64 size = 0;
  const u32 ino = named_file("sparse", &size), small = named_file("s3");
  KT_ASSERT_TRUE(t, ino && small && size == (12u << 20) + 100);
  struct mount *m = mount_volume(fx.big, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  // The data in pages, as direct I/O takes them.
  struct page *data[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
  KT_ASSERT_TRUE(t, data[0] && data[1]);
  for (struct page *p : data) memset(lowmem_page_address(p), 0x5a, BLKSIZE);
  static const struct {
    const char *what;
    bool small_file;
    u32 block, len;
    long want;
    bool reserved;  // the blocks reserved by a buffered write's preallocation first
  } cases[] = {
      {"hole", false, 497, BLKSIZE, -EAGAIN},
      {"reserved blocks", false, 497, 2 * BLKSIZE, -EAGAIN, true},
      {"partly a hole", false, 499, 2 * BLKSIZE, -EAGAIN},
      {"past the end", false, 3072, 2 * BLKSIZE, -EAGAIN},
      {"inline file", true, 0, BLKSIZE, -EAGAIN},
      {"written blocks", false, 500, 2 * BLKSIZE, 2 * BLKSIZE},
  };
  for (const auto &c : cases) {
    struct inode *inode = f2fs_get_inode(m->mnt_sb, c.small_file ? small : ino);
    if (!KT_EXPECT_TRUE(t, !IS_ERR(inode))) continue;
    if (c.reserved) {
      KT_EXPECT_EQ(t, f2fs_preallocate_for_write(inode, (loff_t)c.block * BLKSIZE, c.len, false, NO_CHECK_TYPE), 0);
      KT_EXPECT_EQ(t, slot_of(fs, inode, c.block), NEW_ADDR);
    }
    const u32 valid = fs->blocks_in_use;
    const u32 before = c.small_file ? NULL_ADDR : slot_of(fs, inode, c.block);
    struct dentry *d = d_obtain_alias(inode);
    if (!KT_EXPECT_FALSE(t, IS_ERR(d))) continue;
    struct path path = {m, d};
    struct file *f = dentry_open(&path, O_WRONLY | O_DIRECT, current_cred());
    dput(d);
    if (!KT_EXPECT_FALSE(t, IS_ERR(f))) continue;
    struct kiocb kio;
    init_sync_kiocb(&kio, f);
    kio.ki_pos = (loff_t)c.block * BLKSIZE;
    kio.ki_flags |= KI_NOWAIT | KI_DIRECT | KI_WRITE;
    const struct bio_vec vec[2] = {{data[0], BLKSIZE, 0}, {data[1], BLKSIZE, 0}};
    struct iov_iter iter;
    iov_iter_bvec(&iter, WRITE, vec, c.len / BLKSIZE, c.len);
    const long got = (long)f->f_op->write_iter(&kio, &iter);
    bool ok = KT_EXPECT_EQ(t, got, c.want);
    if (c.want < 0) {
      ok &= KT_EXPECT_EQ(t, fs->blocks_in_use, valid);
      if (!c.small_file) ok &= KT_EXPECT_EQ(t, slot_of(fs, file_inode(f), c.block), before);
      else ok &= KT_EXPECT_TRUE(t, f2fs_inode_has_state(file_inode(f), FI_INLINE_DATA));
    }
    KT_EXPECT_FALSE(t, f2fs_inode_has_state(file_inode(f), FI_NO_PREALLOC));
    if (!ok) ktest_note("write into %s", c.what);
    fput(f);
  }
  for (struct page *p : data) __free_page(p);
  KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  unmount_volume(fx.big, m);
}

// Pages of an atomic write are held in memory: migration moves a held page only in the synchronous mode,
// with its entry in the held list; once the file's held pages were revoked, a further write is refused
// with -ENOMEM and every atomic write's pages are dropped.
void t_atomic_held_pages(struct ktest *t) {
  if (!setup(t)) return;
  const u32 ino = named_file("sparse");
  KT_ASSERT_TRUE(t, ino);
  struct mount *m = mount_volume(fx.big, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct inode *inode = f2fs_get_inode(m->mnt_sb, ino);
  KT_ASSERT_TRUE(t, !IS_ERR(inode));
  struct dentry *d = d_obtain_alias(inode);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  struct path path = {m, d};
  struct file *f = dentry_open(&path, O_RDWR, current_cred());
  dput(d);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  inode = file_inode(f);
  struct address_space *mapping = inode->i_mapping;
  KT_ASSERT_EQ(t, f2fs_ioctl_start_atomic_write(f), 0);
  struct page *held = nullptr;
  KT_EXPECT_EQ(t, write_through(mapping, 500 * BLKSIZE, BLKSIZE, BLKSIZE, 0x31, &held), (int)BLKSIZE);
  KT_ASSERT_TRUE(t, held);
  KT_EXPECT_TRUE(t, f2fs_is_atomic_page(held));
  KT_EXPECT_EQ(t, atomic_read(&fs->page_counts[F2FS_INMEM_PAGES]), 1);
  lru_drain_local_batches();
  struct page *moved = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, moved);
  lock_page(held);
  lock_page(moved);
  KT_EXPECT_EQ(t, mapping->aops->migratepage(mapping, moved, held, MIGRATE_ASYNC), -EBUSY);
  KT_EXPECT_EQ(t, mapping->aops->migratepage(mapping, moved, held, MIGRATE_SYNC_LIGHT), -EBUSY);
  const int sync = mapping->aops->migratepage(mapping, moved, held, MIGRATE_SYNC);
  KT_EXPECT_EQ(t, sync, 0);
  if (!sync) held->mapping = nullptr;
  unlock_page(moved);
  unlock_page(held);
  put_page(held);
  struct page *cached = find_get_page(mapping, 500);
  KT_EXPECT_TRUE(t, cached == (sync == 0 ? moved : held));
  if (cached) put_page(cached);
  if (!sync) {
    KT_EXPECT_TRUE(t, f2fs_is_atomic_page(moved));
    const u8 *p = (const u8 *)kmap(moved);
    KT_EXPECT_EQ(t, (u32)p[0], 0x31u);
    kunmap(moved);
  }
  // Revoked: the next write fails and the held page (through its moved entry) goes.
  F2FS_I(inode)->state_bits |= 1ul << FI_ATOMIC_REVOKE;
  const loff_t isize = i_size_read(inode);
  KT_EXPECT_EQ(t, write_through(mapping, isize + 2 * BLKSIZE, 100, 100, 0x32), -ENOMEM);
  KT_EXPECT_EQ(t, i_size_read(inode), isize);
  KT_EXPECT_EQ(t, atomic_read(&fs->page_counts[F2FS_INMEM_PAGES]), 0);
  KT_EXPECT_FALSE(t, f2fs_is_atomic_page(moved));
  put_page(moved);
  fput(f);
  KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  unmount_volume(fx.big, m);
}

// Whether the segment table counts the block as holding live data.
bool block_live(f2fs_instance *fs, u32 a) {
  const u32 off = (a - fs->sm->main_blkaddr) % BLOCKS_PER_SEG;
  return fs->sm->sit->sentries[f2fs_get_segno(fs, a)].live_map[off / 8] & (0x80u >> (off % 8));
}

// In LFS mode an aligned direct overwrite goes out of place: every block it covers gets a new address of
// the hinted log before the data goes there, the old blocks are no longer valid, and the file is marked
// as appended to, not updated in place. A misaligned one falls back to the page cache untouched.
void t_lfs_direct_overwrite(struct ktest *t) {
  if (!setup(t)) return;
  const u32 ino = named_file("sparse");
  KT_ASSERT_TRUE(t, ino);
  struct mount *m = mount_volume(fx.big, 0, "mode=lfs");
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct page *data[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
  KT_ASSERT_TRUE(t, data[0] && data[1]);
  for (struct page *p : data) memset(lowmem_page_address(p), 0xa7, BLKSIZE);
  static const struct {
    const char *what;
    u32 offset, len;
    bool moved;
  } cases[] = {
      {"aligned", 0, 2 * BLKSIZE, true},
      {"misaligned", 512, BLKSIZE, false},
  };
  for (const auto &c : cases) {
    struct inode *inode = f2fs_get_inode(m->mnt_sb, ino);
    if (!KT_EXPECT_TRUE(t, !IS_ERR(inode))) continue;
    u32 before[3];
    for (u32 i = 0; i < 3; i++) before[i] = slot_of(fs, inode, 500 + i);
    struct dentry *d = d_obtain_alias(inode);
    if (!KT_EXPECT_FALSE(t, IS_ERR(d))) continue;
    struct path path = {m, d};
    struct file *f = dentry_open(&path, O_WRONLY | O_DIRECT, current_cred());
    dput(d);
    if (!KT_EXPECT_FALSE(t, IS_ERR(f))) continue;
    inode = file_inode(f);
    f2fs_mem_inode *fi = F2FS_I(inode);
    fi->state_bits &= ~((1ul << FI_APPEND_WRITE) | (1ul << FI_UPDATE_WRITE));
    struct kiocb kio;
    init_sync_kiocb(&kio, f);
    kio.ki_pos = 500 * BLKSIZE + c.offset;
    kio.ki_flags |= KI_DIRECT | KI_WRITE;
    const struct bio_vec vec[2] = {{data[0], c.len < BLKSIZE ? c.len : BLKSIZE, 0}, {data[1], BLKSIZE, 0}};
    struct iov_iter iter;
    iov_iter_bvec(&iter, WRITE, vec, c.len > BLKSIZE ? 2 : 1, c.len);
    bool ok = KT_EXPECT_EQ(t, (long)f->f_op->write_iter(&kio, &iter), (long)c.len);
    const u32 covered = c.moved ? 2 : 0;
    for (u32 i = 0; i < 3; i++) {
      const u32 a = slot_of(fs, inode, 500 + i);
      if (i >= covered) {
        ok &= KT_EXPECT_EQ(t, a, before[i]);
        continue;
      }
      ok &= KT_EXPECT_NE(t, a, before[i]);
      ok &= KT_EXPECT_TRUE(t, f2fs_check_block_address(fs, a, DATA_GENERIC_ENHANCE));
      ok &= KT_EXPECT_FALSE(t, block_live(fs, before[i]));
      ok &= KT_EXPECT_TRUE(t, device_block_is(fs, a, 0, 0xa7, BLKSIZE));
    }
    if (c.moved) {
      ok &= KT_EXPECT_TRUE(t, f2fs_inode_has_state(inode, FI_APPEND_WRITE));
      ok &= KT_EXPECT_FALSE(t, f2fs_inode_has_state(inode, FI_UPDATE_WRITE));
    } else {
      // Buffered: the page is dirty in the cache and nothing has moved yet.
      ok &= KT_EXPECT_GT(t, atomic_read(&fi->dirty_page_count), 0);
    }
    if (!ok) ktest_note("%s direct overwrite", c.what);
    fput(f);
  }
  for (struct page *p : data) __free_page(p);
  KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  unmount_volume(fx.big, m);
}

}  // namespace

const struct ktest_case f2fs_buffered_write_cases[] = {
    KTEST_CASE(t_write_and_write_back), KTEST_CASE(t_write_back_requests),
    KTEST_CASE(t_inline_writes),
    KTEST_CASE(t_write_back_after_error), KTEST_CASE(t_direct_write_allocates), KTEST_CASE(t_mapping_allocates), KTEST_CASE(t_charging),
    KTEST_CASE(t_nowait_writes), KTEST_CASE(t_lfs_direct_overwrite),
    KTEST_CASE(t_atomic_held_pages),
};

KTEST_SUITE_CONFIGURED(f2fs_buffered_write, f2fs_buffered_write_cases);
KTEST_CONFIG(f2fs_buffered_write, "ide",
             "-m 256M -drive file=@BUILD@/f2fs/f2fs-f0.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-fx.img,format=raw,if=ide,index=1,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-cases.img,format=raw,if=ide,index=2,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-big.img,format=raw,if=ide,index=3,snapshot=on",
             "ata_generic.all_generic_ide=1");
