// ext4 mapping migration and extent moves on the host-made migrate.img
// (mkfs.ext3 with 1 KiB blocks, the extent feature switched on afterwards;
// tools/make-ext4-images.py) mounted read-write as a snapshot: block-mapped
// files become extent trees of the same blocks (runs gathered, the indirect
// blocks freed, holes kept) and back; the refusals of both directions; an
// allocation ending the migrating state; a swap passing over shared holes;
// the argument checks of the extent move as a table; a whole file moved
// onto a donor's blocks with its contents kept, and moved again after a
// write through its pages.
#include "ext4_test_image.h"

#include "nolvo/file.h"
#include "nolvo/open.h"
#include "nolvo/pagemap.h"
#include "nolvo/read_write.h"
#include "nolvo/rwsem.h"
#include "nolvo/vfs_file_io.h"

namespace {

using ext4_image::block_says;
using ext4_image::file_inode_named;

struct mount *mount_rw(struct ktest *t) {
  struct mount *m = ext4_image::mount_node(t, "e4mig", 0, 0, "");
  if (m) ext4_image::reports_unlimited(m);
  return m;
}

void unmount_rw(struct mount *m) { ext4_image::unmount_node(m, "e4mig"); }

// The physical block of a logical block; 0 for a hole, all ones on error.
u64 pblock_of(struct inode *inode, u32 lblk) {
  struct ext4_map_request map = {};
  map.m_lblock = lblk;
  map.m_len = 1;
  int r = ext4_map_blocks(nullptr, inode, &map, 0);
  if (r < 0) return ~0ull;
  return r ? map.m_pblock : 0;
}

// Makes the next read of a block go to the disk, past the block device's
// cached buffer of it; false when no buffer could be had.
bool forget_cached_block(struct super_block *sb, u64 pblk) {
  struct buffer_head *bh = sb_getblk(sb, pblk);
  if (!bh) return false;
  lock_buffer(bh);
  clear_buffer_uptodate(bh);
  unlock_buffer(bh);
  brelse(bh);
  return true;
}

// What the disk holds at a block says its logical block, past any cached buffer of the block device (file
// data reaches the disk through the file's pages).
bool disk_says(struct super_block *sb, u64 pblk, u32 lblk) {
  return forget_cached_block(sb, pblk) && block_says(sb, pblk, lblk);
}

// Every listed logical block maps to a disk block holding its numbered contents.
bool blocks_read_back(struct inode *inode, const u32 *lblks, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) {
    u64 p = pblock_of(inode, lblks[i]);
    if (!p || p == ~0ull || !disk_says(inode->i_sb, p, lblks[i])) return false;
  }
  return true;
}

// The file's pages are written back first: a move leaves the data in them.
bool range_reads_back(struct inode *inode, u32 first, u32 count) {
  if (filemap_write_and_wait_range(inode->i_mapping, 0, (loff_t)(first + count) << inode->i_blkbits)) return false;
  for (u32 b = first; b < first + count; b++) {
    if (!blocks_read_back(inode, &b, 1)) {
      ktest_note("block %u of inode %lu (disk block %llu) lost its contents", b, inode->i_ino,
                 (unsigned long long)pblock_of(inode, b));
      return false;
    }
  }
  return true;
}

bool is_extent_mapped(struct inode *inode) { return EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL; }

// The cases share the disk of one boot: a file an earlier case migrated stays extent-mapped.
int to_extents(struct inode *inode) { return is_extent_mapped(inode) ? 0 : ext4_ext_migrate(inode); }

// ---- cases ---------------------------------------------------------------------------------------------------

void t_migrate_refusals(struct ktest *t) {
  struct mount *m = mount_rw(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *link = file_inode_named(t, sb, "link");
  struct inode *small = file_inode_named(t, sb, "small");
  if (link && small) {
    // A fast symbolic link keeps its target where the map would be.
    u32 before[EXT4_N_BLOCKS];
    memcpy(before, EXT4_I(link)->i_block_area, sizeof(before));
    KT_EXPECT_EQ(t, ext4_ext_migrate(link), 0);
    KT_EXPECT_FALSE(t, is_extent_mapped(link));
    KT_EXPECT_EQ(t, memcmp(before, EXT4_I(link)->i_block_area, sizeof(before)), 0);
    // Going back needs an extent-mapped file; migrating again needs a block-mapped one.
    KT_EXPECT_EQ(t, ext4_ind_migrate(small), -EINVAL);
    KT_EXPECT_EQ(t, ext4_ext_migrate(small), 0);
    KT_EXPECT_EQ(t, ext4_ext_migrate(small), -EINVAL);
  }
  if (link) iput(link);
  if (small) iput(small);
  unmount_rw(m);
}

// A block allocated for the file ends the migrating state, so a migration running meanwhile gives up.
void t_allocation_ends_migrating_state(struct ktest *t) {
  struct mount *m = mount_rw(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *grown = file_inode_named(t, sb, "grown");
  if (grown) {
    struct ext4_incore_inode *ei = EXT4_I(grown);
    ei->i_state_bits |= EXT4_STATE_MIGRATING;
    // A lookup of a mapped block leaves it.
    KT_EXPECT_NE(t, pblock_of(grown, 0), 0ull);
    KT_EXPECT_TRUE(t, ei->i_state_bits & EXT4_STATE_MIGRATING);
    handle_t *h = ext4_start_journal_handle(sb, 3, 16);
    if (KT_EXPECT_FALSE(t, IS_ERR(h))) {
      struct ext4_map_request map = {};
      map.m_lblock = 10;
      map.m_len = 1;
      KT_EXPECT_EQ(t, ext4_map_blocks(h, grown, &map, EXT4_GET_BLOCKS_CREATE), 1);
      // As a write there would: the file now ends with that block.
      i_size_write(grown, 11 * 1024);
      ei->i_disksize = 11 * 1024;
      ext4_journal_mark_inode_dirty(h, grown, "t_allocation_ends_migrating_state", __LINE__);
      ext4_stop_journal_handle(h);
    }
    KT_EXPECT_FALSE(t, ei->i_state_bits & EXT4_STATE_MIGRATING);
    // The new block is part of the tree a migration builds now.
    KT_EXPECT_EQ(t, ext4_ext_migrate(grown), 0);
    KT_EXPECT_TRUE(t, range_reads_back(grown, 0, 4));
    KT_EXPECT_NE(t, pblock_of(grown, 10), 0ull);
    KT_EXPECT_EQ(t, pblock_of(grown, 9), 0ull);
    KT_EXPECT_FALSE(t, ei->i_state_bits & EXT4_STATE_MIGRATING);
    iput(grown);
  }
  unmount_rw(m);
}

// Both files have holes at the same places: the swap passes over them and exchanges the four blocks.
void t_swap_skips_holes(struct ktest *t) {
  struct mount *m = mount_rw(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *a = file_inode_named(t, sb, "holes");
  struct inode *b = file_inode_named(t, sb, "holes2");
  if (a && b && KT_EXPECT_EQ(t, to_extents(a), 0) && KT_EXPECT_EQ(t, to_extents(b), 0)) {
    const u32 written[] = {0, 1, 20, 300};
    u64 was_a[4], was_b[4];
    for (int i = 0; i < 4; i++) {
      was_a[i] = pblock_of(a, written[i]);
      was_b[i] = pblock_of(b, written[i]);
    }
    handle_t *h = ext4_start_journal_handle(sb, 9, 64);
    if (KT_EXPECT_FALSE(t, IS_ERR(h))) {
      int err = 77;
      lock_two_nondirectories(a, b);
      ext4_data_sem_lock_pair(a, b);
      u32 swapped = ext4_swap_extents(h, a, b, 0, 0, 301, false, &err);
      ext4_data_sem_unlock_pair(a, b);
      unlock_two_nondirectories(a, b);
      ext4_stop_journal_handle(h);
      KT_EXPECT_EQ(t, swapped, 4u);
      KT_EXPECT_EQ(t, err, 0);
    }
    for (int i = 0; i < 4; i++) {
      KT_EXPECT_EQ(t, pblock_of(a, written[i]), was_b[i]);
      KT_EXPECT_EQ(t, pblock_of(b, written[i]), was_a[i]);
    }
    KT_EXPECT_EQ(t, pblock_of(a, 2), 0ull);
    KT_EXPECT_EQ(t, pblock_of(b, 299), 0ull);
  }
  if (a) iput(a);
  if (b) iput(b);
  unmount_rw(m);
}

void t_migrate_to_extents(struct ktest *t) {
  struct mount *m = mount_rw(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *big = file_inode_named(t, sb, "big");
  struct inode *holes = file_inode_named(t, sb, "holes");
  if (big && holes) {
    u64 first = pblock_of(big, 0), p12 = pblock_of(big, 12), p268 = pblock_of(big, 268);
    u64 sectors = big->i_blocks;
    KT_EXPECT_TRUE(t, range_reads_back(big, 0, 300));
    KT_EXPECT_EQ(t, ext4_ext_migrate(big), 0);
    KT_EXPECT_TRUE(t, is_extent_mapped(big));
    // Three runs (the indirect blocks sit between them), the same blocks, the three indirect blocks freed.
    struct ext4_disk_extent_header *eh = ext4_ext_root_header(big);
    KT_EXPECT_EQ(t, eh->eh_magic, EXT4_EXT_MAGIC);
    KT_EXPECT_EQ(t, eh->eh_depth, 0);
    KT_EXPECT_EQ(t, eh->eh_entries, 3);
    struct ext4_disk_extent *ex = EXT_FIRST_EXTENT(eh);
    KT_EXPECT_EQ(t, ex[0].ee_block, 0u);
    KT_EXPECT_EQ(t, ex[0].ee_len, 12);
    KT_EXPECT_EQ(t, ext4_ext_pblock(&ex[0]), first);
    KT_EXPECT_EQ(t, ex[1].ee_block, 12u);
    KT_EXPECT_EQ(t, ex[1].ee_len, 256);
    KT_EXPECT_EQ(t, ext4_ext_pblock(&ex[1]), p12);
    KT_EXPECT_EQ(t, ex[2].ee_block, 268u);
    KT_EXPECT_EQ(t, ex[2].ee_len, 32);
    KT_EXPECT_EQ(t, ext4_ext_pblock(&ex[2]), p268);
    KT_EXPECT_EQ(t, big->i_blocks, sectors - 3 * 2);
    KT_EXPECT_TRUE(t, range_reads_back(big, 0, 300));

    // Holes stay holes: one run per written block, block 300 behind the double indirect map.
    const u32 written[] = {0, 1, 20, 300};
    KT_EXPECT_EQ(t, ext4_ext_migrate(holes), 0);
    KT_EXPECT_TRUE(t, is_extent_mapped(holes));
    KT_EXPECT_TRUE(t, blocks_read_back(holes, written, 4));
    KT_EXPECT_EQ(t, pblock_of(holes, 2), 0ull);
    KT_EXPECT_EQ(t, pblock_of(holes, 299), 0ull);
    KT_EXPECT_EQ(t, ext4_ext_root_header(holes)->eh_entries, 3);
  }
  if (big) iput(big);
  if (holes) iput(holes);
  unmount_rw(m);
}

void t_migrate_round_trip(struct ktest *t) {
  struct mount *m = mount_rw(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *small = file_inode_named(t, sb, "small");
  struct inode *big = file_inode_named(t, sb, "big");
  if (small && big) {
    u64 first = pblock_of(small, 0);
    KT_EXPECT_EQ(t, to_extents(small), 0);
    KT_EXPECT_EQ(t, ext4_ext_root_header(small)->eh_entries, 1);
    struct ext4_disk_extent *ex = EXT_FIRST_EXTENT(ext4_ext_root_header(small));
    // Only one extent ending by block 12 goes back; an unwritten one counts its stored length.
    static const struct {
      u32 start, len;
      bool unwritten;
      int want;
    } cases[] = {
        {0, 13, false, -EOPNOTSUPP},
        {1, 12, false, -EOPNOTSUPP},
        {0, 4, true, -EOPNOTSUPP},
    };
    struct ext4_disk_extent saved = *ex;
    for (const auto &c : cases) {
      ex->ee_block = c.start;
      ext4_ext_set_len(ex, c.len, c.unwritten);
      KT_EXPECT_EQ(t, ext4_ind_migrate(small), c.want);
      KT_EXPECT_TRUE(t, is_extent_mapped(small));
      *ex = saved;
    }
    KT_EXPECT_EQ(t, ext4_ind_migrate(small), 0);
    KT_EXPECT_FALSE(t, is_extent_mapped(small));
    for (u32 i = 0; i < 8; i++) KT_EXPECT_EQ(t, EXT4_I(small)->i_block_area[i], (u32)(first + i));
    KT_EXPECT_EQ(t, EXT4_I(small)->i_block_area[8], 0u);
    ext4_es_drop_range(small, 0, 0xFFFFFFFF);
    KT_EXPECT_TRUE(t, range_reads_back(small, 0, 8));
    // And forward again.
    KT_EXPECT_EQ(t, ext4_ext_migrate(small), 0);
    KT_EXPECT_TRUE(t, range_reads_back(small, 0, 8));

    // More than one extent stays an extent tree.
    KT_EXPECT_EQ(t, to_extents(big), 0);
    KT_EXPECT_EQ(t, ext4_ind_migrate(big), -EOPNOTSUPP);
    KT_EXPECT_TRUE(t, is_extent_mapped(big));
  }
  if (small) iput(small);
  if (big) iput(big);
  unmount_rw(m);
}

// What a case changes on the two inodes before the move, undone after it.
enum class tweak { none, donor_suid, donor_sgid, donor_append, donor_immutable, orig_swap, orig_block_map,
                   donor_empty };

void apply(struct inode *orig, struct inode *donor, tweak w, bool undo) {
  switch (w) {
    case tweak::none: break;
    case tweak::donor_suid: donor->i_mode ^= S_ISUID; break;
    case tweak::donor_sgid: donor->i_mode ^= S_ISGID; break;
    case tweak::donor_append: EXT4_I(donor)->i_flags ^= EXT4_APPEND_FL; break;
    case tweak::donor_immutable: EXT4_I(donor)->i_flags ^= EXT4_IMMUTABLE_FL; break;
    case tweak::orig_swap: orig->i_flags ^= IF_SWAPFILE; break;
    case tweak::orig_block_map: EXT4_I(orig)->i_flags ^= EXT4_EXTENTS_FL; break;
    case tweak::donor_empty: i_size_write(donor, undo ? 300 * 1024 : 0); break;
  }
}

void t_move_argument_checks(struct ktest *t) {
  struct mount *m = mount_rw(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *orig = file_inode_named(t, sb, "big");
  struct inode *donor = file_inode_named(t, sb, "donor");
  struct inode *root = ext4_iget(sb, EXT4_ROOT_INO, 0);
  if (orig && donor && !IS_ERR(root) && KT_EXPECT_EQ(t, to_extents(orig), 0) &&
      KT_EXPECT_EQ(t, to_extents(donor), 0)) {
    static const struct {
      const char *what;
      tweak w;
      u64 o, d, len;
      int want;
      u64 moved;
    } cases[] = {
        {"donor set-user-id", tweak::donor_suid, 0, 0, 4, -EINVAL, 0},
        {"donor set-group-id", tweak::donor_sgid, 0, 0, 4, -EINVAL, 0},
        {"donor append-only", tweak::donor_append, 0, 0, 4, -EPERM, 0},
        {"donor immutable", tweak::donor_immutable, 0, 0, 4, -EPERM, 0},
        {"active swap file", tweak::orig_swap, 0, 0, 4, -EBUSY, 0},
        {"block-mapped source", tweak::orig_block_map, 0, 0, 4, -EOPNOTSUPP, 0},
        {"empty donor", tweak::donor_empty, 0, 0, 4, -EINVAL, 0},
        {"offsets 3 and 2 in their pages", tweak::none, 3, 6, 1, -EINVAL, 0},
        {"start at the 32-bit limit", tweak::none, 0xFFFFFFFF, 3, 1, -EINVAL, 0},
        {"count above 32 bits", tweak::none, 0, 0, 0x100000000ull, -EINVAL, 0},
        {"range reaching the limit", tweak::none, 0, 4, 0xFFFFFFFBull, -EINVAL, 0},
        {"start at the source's end", tweak::none, 300, 0, 4, -EINVAL, 0},
        {"start at the donor's end", tweak::none, 0, 300, 4, -EINVAL, 0},
        {"offsets 3 and 3 in their pages", tweak::none, 3, 7, 1, 0, 1},
        {"count cut to the end", tweak::none, 296, 4, 100, 0, 4},
    };
    for (const auto &c : cases) {
      apply(orig, donor, c.w, false);
      u64 moved = 77;
      int r = ext4_move_extent_range(orig, donor, c.o, c.d, c.len, &moved);
      apply(orig, donor, c.w, true);
      if (!KT_EXPECT_EQ(t, r, c.want) || !KT_EXPECT_EQ(t, moved, c.moved)) ktest_note("case: %s", c.what);
    }
    u64 moved = 0;
    KT_EXPECT_EQ(t, ext4_move_extent_range(orig, orig, 0, 0, 4, &moved), -EINVAL);
    KT_EXPECT_EQ(t, ext4_move_extent_range(orig, root, 0, 0, 4, &moved), -EINVAL);
    // The moved blocks kept their contents.
    KT_EXPECT_TRUE(t, range_reads_back(orig, 0, 300));
  }
  if (!IS_ERR(root)) iput(root);
  if (orig) iput(orig);
  if (donor) iput(donor);
  unmount_rw(m);
}

void t_move_whole_file(struct ktest *t) {
  struct mount *m = mount_rw(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *orig = file_inode_named(t, sb, "big");
  struct inode *donor = file_inode_named(t, sb, "donor");
  if (orig && donor && KT_EXPECT_EQ(t, to_extents(orig), 0) && KT_EXPECT_EQ(t, to_extents(donor), 0)) {
    static u64 was_orig[300], was_donor[300];
    for (u32 i = 0; i < 300; i++) {
      was_orig[i] = pblock_of(orig, i);
      was_donor[i] = pblock_of(donor, i);
    }
    u64 sectors = orig->i_blocks;
    u64 moved = 0;
    KT_EXPECT_EQ(t, ext4_move_extent_range(orig, donor, 0, 0, 300, &moved), 0);
    KT_EXPECT_EQ(t, moved, 300ull);
    // The source now lies on the donor's former blocks with its own contents; the donor got the old blocks.
    unsigned int wrong = 0;
    for (u32 i = 0; i < 300; i++) {
      if (pblock_of(orig, i) != was_donor[i] || pblock_of(donor, i) != was_orig[i]) wrong++;
    }
    KT_EXPECT_EQ(t, wrong, 0u);
    KT_EXPECT_TRUE(t, range_reads_back(orig, 0, 300));
    KT_EXPECT_EQ(t, orig->i_blocks, sectors);
  }
  if (orig) iput(orig);
  if (donor) iput(donor);
  unmount_rw(m);
}

// What the disk holds at a block, past any cached buffer of it: every byte `byte`.
bool disk_block_is(struct super_block *sb, u64 pblk, u8 byte) {
  if (!forget_cached_block(sb, pblk)) return false;
  struct buffer_head *bh = sb_bread(sb, pblk);
  if (!bh) return false;
  bool same = true;
  for (u32 i = 0; i < sb->s_blocksize; i++) same = same && ((u8 *)bh->b_bytes)[i] == byte;
  brelse(bh);
  return same;
}

// A file moved once, then written through its pages, moves again with what
// was written, not with what the block device's buffers kept of the first
// move.
void t_move_after_page_write(struct ktest *t) {
  struct mount *m = mount_rw(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *orig = file_inode_named(t, sb, "big");
  struct inode *donor = file_inode_named(t, sb, "donor");
  struct file *f = file_open_root(m->mnt_root, m, "big", O_RDWR | O_LARGEFILE, 0);
  if (orig && donor && KT_EXPECT_FALSE(t, IS_ERR(f)) && KT_EXPECT_EQ(t, to_extents(orig), 0) &&
      KT_EXPECT_EQ(t, to_extents(donor), 0)) {
    u64 moved = 0;
    KT_EXPECT_EQ(t, ext4_move_extent_range(orig, donor, 0, 0, 300, &moved), 0);
    // Read back from the disk, where the pages put the data.
    KT_EXPECT_TRUE(t, range_reads_back(orig, 0, 300));
    static u8 page[1024];
    memset(page, 'N', sizeof(page));
    loff_t pos = 5 * 1024;
    KT_EXPECT_EQ(t, kernel_write(f, page, sizeof(page), &pos), (ssize_t)sizeof(page));
    KT_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
    KT_EXPECT_EQ(t, ext4_move_extent_range(orig, donor, 0, 0, 300, &moved), 0);
    KT_EXPECT_EQ(t, moved, 300ull);
    // The moved data reaches its new blocks through the file's pages.
    KT_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
    KT_EXPECT_TRUE(t, disk_block_is(sb, pblock_of(orig, 5), 'N'));
    KT_EXPECT_TRUE(t, range_reads_back(orig, 6, 294));
  }
  if (!IS_ERR(f)) fput(f);
  if (orig) iput(orig);
  if (donor) iput(donor);
  unmount_rw(m);
}

const struct ktest_case ext4_migrate_cases[] = {
    KTEST_CASE(t_migrate_refusals),
    KTEST_CASE(t_migrate_to_extents),
    KTEST_CASE(t_migrate_round_trip),
    KTEST_CASE(t_allocation_ends_migrating_state),
    KTEST_CASE(t_swap_skips_holes),
    KTEST_CASE(t_move_argument_checks),
    KTEST_CASE(t_move_whole_file),
    KTEST_CASE(t_move_after_page_write),
};

}  // namespace

KTEST_SUITE_CONFIGURED(ext4_migrate, ext4_migrate_cases);
KTEST_CONFIG(ext4_migrate, "ide",
             "-m 256M -drive file=@BUILD@/user/ext4-images/migrate.img,format=raw,if=ide,index=0,snapshot=on",
             "ata_generic.all_generic_ide=1");
