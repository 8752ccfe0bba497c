// ext4 inodes and their block-map queries on host-made images: alloc1k of
// tools/make-ext4-images.py (journal, 256-byte records with checksums)
// mounted read-write as a snapshot on IDE disk 0, maps.img read-only on
// disk 1, j1k (no journal, 128-byte records) read-write on disk 2.  An
// inode read while a transaction runs is fsynced through it; the record
// written back (ids under "nouid32", the size and fdatasync's transaction,
// the large-file feature, a short extra part grown, lazy time's
// neighbours); iomap's dirty flag until the size is committed; the
// superblock's write_inode with and without a journal; the attributes
// getattr reports; bmap of delayed and journalled blocks and a direct
// overwrite's lookup; address-space operations by data mode; symlinks kept
// in the inode never truncated, encrypted ones refused; a damaged
// never-used count that inode-table zeroing refuses; a block count that
// needs the huge-file feature.
#include "ext4_test_image.h"

#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/namei.h"
#include "nolvo/file.h"
#include "nolvo/fs_iomap.h"
#include "nolvo/jbd2.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/user_namespace.h"
#include "nolvo/writeback.h"

namespace {

using ext4_image::file_inode_named;

struct mount *mount_rw(struct ktest *t, const char *options = "") {
  return ext4_image::mount_disk_rw(t, "e4in", 0, options);
}
void unmount_rw(struct mount *m) { ext4_image::unmount_disk(m, "e4in", 0); }

using ext4_image::open_inode;

// Marks the inode dirty in a handle of its own; the handle's transaction id.
tid_t dirty_in_handle(struct ktest *t, struct inode *inode) {
  handle_t *h = ext4_start_journal_handle(inode->i_sb, 1, 8);
  if (!KT_EXPECT_FALSE(t, IS_ERR(h))) return 0;
  tid_t tid = h->h_tx->tx_tid;
  KT_EXPECT_EQ(t, ext4_journal_mark_inode_dirty(h, inode, "dirty_in_handle", __LINE__), 0);
  KT_EXPECT_EQ(t, ext4_stop_journal_handle(h), 0);
  return tid;
}

// A copy of the inode's whole record as it lies in the table block.
const struct ext4_disk_inode &record_of(struct ktest *t, struct inode *inode) {
  alignas(8) static u8 record[1024];
  memset(record, 0, sizeof(record));
  struct ext4_inode_loc loc;
  if (KT_EXPECT_EQ(t, ext4_get_inode_loc(inode, &loc), 0)) {
    memcpy(record, ext4_raw_inode(&loc), EXT4_SB(inode->i_sb)->s_inode_size);
    brelse(loc.bh);
  }
  return *(const struct ext4_disk_inode *)record;
}

// An inode read from disk while a transaction runs may have changes in it:
// its fsync waits for that transaction.
void t_fsync_after_read(struct ktest *t) {
  struct mount *m = mount_rw(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  journal_t *journal = EXT4_SB(sb)->s_journal;
  struct inode *first = file_inode_named(t, sb, "empty1");
  if (first && KT_EXPECT_TRUE(t, journal != nullptr)) {
    tid_t tid = dirty_in_handle(t, first);
    // Not in the cache yet: read now, with the transaction running or committing.
    struct inode *second = file_inode_named(t, sb, "empty2");
    if (second) {
      KT_EXPECT_EQ(t, EXT4_I(second)->i_fsync_tid, tid);
      KT_EXPECT_EQ(t, EXT4_I(second)->i_fdatasync_tid, tid);
      struct file *f = open_inode(t, m, second, O_RDWR);
      if (f) {
        KT_EXPECT_EQ(t, f->f_op->fsync(f, 0, LLONG_MAX, 0), 0);
        KT_EXPECT_TRUE(t, jbd2_transaction_committed(journal, tid));
        fput(f);
      }
      iput(second);
    }
  }
  if (first) iput(first);
  toyfs::let_releases_run();
  unmount_rw(m);
}

// The fields of a record written back.
void t_write_back(struct ktest *t) {
  // With "nouid32" only the low halves are stored, an id too large for them as the overflow id.
  struct mount *m = mount_rw(t, "nouid32");
  if (!m) return;
  struct inode *inode = file_inode_named(t, m->mnt_sb, "empty1");
  if (inode) {
    inode->i_uid = 70000;
    inode->i_gid = 1000;
    dirty_in_handle(t, inode);
    const struct ext4_disk_inode &raw = record_of(t, inode);
    KT_EXPECT_EQ(t, raw.i_uid_low, (u16)overflowuid);
    KT_EXPECT_EQ(t, raw.i_uid_high, 0);
    KT_EXPECT_EQ(t, raw.i_gid_low, 1000);
    KT_EXPECT_EQ(t, raw.i_gid_high, 0);
    iput(inode);
  }
  toyfs::let_releases_run();
  unmount_rw(m);

  m = mount_rw(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  inode = file_inode_named(t, sb, "empty2");
  if (inode) {
    struct ext4_incore_inode *ei = EXT4_I(inode);
    // A new size is both halves of the record, and fdatasync waits for its transaction.
    ei->i_disksize = inode->i_size = 3ll << 30;
    sbi->s_disk_super->s_ro_compat_features &= ~EXT4_FEATURE_RO_COMPAT_LARGE_FILE;
    tid_t tid = dirty_in_handle(t, inode);
    const struct ext4_disk_inode *raw = &record_of(t, inode);
    KT_EXPECT_EQ(t, (u64)raw->i_size_low | (u64)raw->i_size_high << 32, 3ull << 30);
    KT_EXPECT_EQ(t, ei->i_fdatasync_tid, tid);
    // The first file past 2 GiB sets the large-file feature again.
    KT_EXPECT_TRUE(t, ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_LARGE_FILE));
    ei->i_disksize = inode->i_size = 0;
    dirty_in_handle(t, inode);
    // A short extra part grows to the mount's wanted size when the inode is next dirtied,
    // and the creation time it gains reads as zero.
    ei->i_extra_isize = 4;
    dirty_in_handle(t, inode);
    KT_EXPECT_EQ(t, ei->i_extra_isize, (u16)sbi->s_want_extra_isize);
    raw = &record_of(t, inode);
    KT_EXPECT_EQ(t, raw->i_extra_isize, (u16)sbi->s_want_extra_isize);
    KT_EXPECT_EQ(t, ext4_inode_csum(inode, raw), (u32)raw->i_checksum_low | (u32)raw->i_checksum_high << 16);
    iput(inode);
  }
  toyfs::let_releases_run();
  unmount_rw(m);
}

// With lazy time, writing one record carries the times of a neighbour in
// the same table block whose only dirt is its times, and cleans it.
void t_lazytime_neighbours(struct ktest *t) {
  struct mount *m = ext4_image::mount_node(t, "e4in0", 0, SB_LAZYTIME, "");
  if (!m) return;
  ext4_image::reports_unlimited(m);
  struct super_block *sb = m->mnt_sb;
  struct inode *inode = file_inode_named(t, sb, "empty1");
  const u32 per_block = EXT4_SB(sb)->s_inodes_per_block;
  // The record before it, or after it when it starts its block.
  unsigned long other_ino = inode ? ((inode->i_ino - 1) % per_block ? inode->i_ino - 1 : inode->i_ino + 1) : 0;
  struct inode *other = inode ? ext4_iget(sb, other_ino, EXT4_IGET_SPECIAL) : nullptr;
  if (inode && KT_EXPECT_FALSE(t, IS_ERR(other))) {
    other->i_mtime.tv_sec = 1234567890;
    other->i_mtime.tv_nsec = 0;
    other->i_state |= ISTATE_DIRTY_TIME;
    dirty_in_handle(t, inode);
    KT_EXPECT_EQ(t, other->i_state & ISTATE_DIRTY_TIME, 0u);
    const struct ext4_disk_inode &raw = record_of(t, other);
    KT_EXPECT_EQ(t, raw.i_modify_time, 1234567890u);
    KT_EXPECT_EQ(t, ext4_inode_csum(other, &raw), (u32)raw.i_checksum_low | (u32)raw.i_checksum_high << 16);
    iput(other);
  }
  if (inode) iput(inode);
  toyfs::let_releases_run();
  ext4_image::unmount_node(m, "e4in0");
}

// An iomap answer is "dirty" while the inode's fdatasync transaction is uncommitted.
void t_iomap_dirty(struct ktest *t) {
  struct mount *m = mount_rw(t);
  if (!m) return;
  struct inode *inode = file_inode_named(t, m->mnt_sb, "empty2");
  struct file *f = inode ? open_inode(t, m, inode, O_RDWR) : nullptr;
  if (f) {
    EXT4_I(inode)->i_disksize = inode->i_size = 4096;
    dirty_in_handle(t, inode);
    struct iomap iomap = {}, srcmap = {};
    KT_EXPECT_EQ(t, ext4_iomap_ops_report.iomap_begin(inode, 0, 1024, 0, &iomap, &srcmap), 0);
    KT_EXPECT_TRUE(t, iomap.flags & IOMAP_F_DIRTY);
    KT_EXPECT_EQ(t, f->f_op->fsync(f, 0, LLONG_MAX, 1), 0);
    iomap = {};
    KT_EXPECT_EQ(t, ext4_iomap_ops_report.iomap_begin(inode, 0, 1024, 0, &iomap, &srcmap), 0);
    KT_EXPECT_FALSE(t, iomap.flags & IOMAP_F_DIRTY);
    fput(f);
  }
  if (inode) iput(inode);
  toyfs::let_releases_run();
  unmount_rw(m);
}

// write_inode of a data-integrity write commits the inode's transaction;
// ordinary write-back leaves it to the journal.
void t_write_inode(struct ktest *t) {
  struct mount *m = mount_rw(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *inode = file_inode_named(t, sb, "empty1");
  if (inode && KT_EXPECT_TRUE(t, sb->s_op->write_inode != nullptr)) {
    inode->i_mode ^= 1;
    tid_t tid = dirty_in_handle(t, inode);
    struct writeback_request wbc = {};
    wbc.mode = SYNC_NO_WAIT;
    KT_EXPECT_EQ(t, sb->s_op->write_inode(inode, &wbc), 0);
    wbc.mode = SYNC_ALL;
    KT_EXPECT_EQ(t, sb->s_op->write_inode(inode, &wbc), 0);
    KT_EXPECT_TRUE(t, jbd2_transaction_committed(EXT4_SB(sb)->s_journal, tid));
  }
  if (inode) iput(inode);
  toyfs::let_releases_run();
  unmount_rw(m);
}

// 128-byte records without a journal (j1k on disk 2): no extra part and no
// creation time; a data-integrity write_inode writes the record's block.
void t_small_records(struct ktest *t) {
  struct mount *m = ext4_image::mount_disk_rw(t, "e4in", 2);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *inode = file_inode_named(t, sb, "hello.txt");
  struct file *f = inode ? open_inode(t, m, inode, O_RDONLY) : nullptr;
  if (f) {
    KT_EXPECT_EQ(t, EXT4_I(inode)->i_extra_isize, 0);
    struct stat_record st = {};
    KT_EXPECT_EQ(t, vfs_getattr(&f->f_path, &st, STATX_BASIC_STATS | STATX_BTIME, 0), 0);
    KT_EXPECT_EQ(t, st.result_mask & STATX_BTIME, 0u);
    handle_t *h = ext4_start_journal_handle(sb, 1, 8);
    if (KT_EXPECT_FALSE(t, IS_ERR(h))) {
      inode->i_mode ^= 1;
      KT_EXPECT_EQ(t, ext4_journal_mark_inode_dirty(h, inode, "t_small_records", __LINE__), 0);
      KT_EXPECT_EQ(t, ext4_stop_journal_handle(h), 0);
    }
    KT_EXPECT_EQ(t, EXT4_I(inode)->i_extra_isize, 0);
    struct ext4_inode_loc loc;
    if (KT_EXPECT_EQ(t, ext4_get_inode_loc(inode, &loc), 0)) {
      KT_EXPECT_TRUE(t, buffer_dirty(loc.bh));
      if (KT_EXPECT_TRUE(t, sb->s_op->write_inode != nullptr)) {
        struct writeback_request wbc = {};
        wbc.mode = SYNC_ALL;
        KT_EXPECT_EQ(t, sb->s_op->write_inode(inode, &wbc), 0);
        KT_EXPECT_FALSE(t, buffer_dirty(loc.bh));
      }
      brelse(loc.bh);
    }
    inode->i_mode ^= 1;
    fput(f);
  }
  if (inode) iput(inode);
  toyfs::let_releases_run();
  ext4_image::unmount_disk(m, "e4in", 2);
}

// getattr: the creation time, the flags shown as stat attributes, and
// clusters reserved for delayed blocks counted before they are written;
// bmap writes those blocks first and then finds them.
void t_getattr_and_bmap(struct ktest *t) {
  struct mount *m = mount_rw(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *inode = file_inode_named(t, sb, "empty1");
  struct file *f = inode ? open_inode(t, m, inode, O_RDWR) : nullptr;
  if (f) {
    static char data[3072];
    memset(data, 'x', sizeof(data));
    loff_t pos = 0;
    KT_EXPECT_EQ(t, kernel_write(f, data, sizeof(data), &pos), (ssize_t)sizeof(data));
    EXT4_I(inode)->i_flags |= EXT4_NODUMP_FL | EXT4_COMPR_FL;
    struct stat_record st = {};
    KT_EXPECT_EQ(t, vfs_getattr(&f->f_path, &st, STATX_BASIC_STATS | STATX_BTIME, 0), 0);
    KT_EXPECT_TRUE(t, st.result_mask & STATX_BTIME);
    KT_EXPECT_EQ(t, st.btime.tv_sec, EXT4_I(inode)->i_create_time.tv_sec);
    KT_EXPECT_EQ(t, st.attributes, (u64)(EXT4_NODUMP_FL | EXT4_COMPR_FL));
    KT_EXPECT_EQ(t, st.attributes_mask & 0x100874ull, 0x100874ull);
    // Three delayed 1 KiB blocks: six sectors, none on disk yet.
    KT_EXPECT_EQ(t, EXT4_I(inode)->i_reserved_data_blocks, 3u);
    KT_EXPECT_EQ(t, st.blocks, 6ull);
    EXT4_I(inode)->i_flags &= ~(EXT4_NODUMP_FL | EXT4_COMPR_FL);
    unsigned long block = inode->i_mapping->aops->map_block(inode->i_mapping, 0);
    KT_EXPECT_NE(t, block, 0ul);
    struct ext4_map_request map = {};
    map.m_lblock = 0;
    map.m_len = 1;
    KT_EXPECT_EQ(t, ext4_map_blocks(nullptr, inode, &map, 0), 1);
    KT_EXPECT_EQ(t, (u64)block, map.m_pblock);
    // A direct overwrite of that block is answered by a lookup.
    struct iomap iomap = {}, srcmap = {};
    KT_EXPECT_EQ(t, ext4_iomap_ops_overwrite.iomap_begin(inode, 0, 1024, IOMAP_WRITE | IOMAP_DIRECT, &iomap, &srcmap),
                 0);
    KT_EXPECT_EQ(t, iomap.type, IOMAP_MAPPED);
    KT_EXPECT_EQ(t, iomap.addr, (u64)block << 10);
    fput(f);
  }
  if (inode) iput(inode);
  toyfs::let_releases_run();
  unmount_rw(m);
}

// The address-space operations follow the inode's data mode: the mount's
// options and the file's own journal-data flag (which delayed allocation overrides).
void t_address_space_ops(struct ktest *t) {
  // The symlink rows: "empty1" seen as a symlink kept in one block.
  static const struct {
    const char *options;
    u32 flags;
    bool symlink;
    const struct aops *want;
  } cases[] = {
      {"", 0, false, &ext4_delalloc_aops},
      {"", EXT4_JOURNAL_DATA_FL, false, &ext4_delalloc_aops},
      {"nodelalloc", 0, false, &ext4_plain_aops},
      {"nodelalloc", EXT4_JOURNAL_DATA_FL, false, &ext4_journalled_data_aops},
      {"data=journal", 0, false, &ext4_journalled_data_aops},
      {"", 0, true, &ext4_journalled_data_aops},
      {"data=writeback", 0, true, &ext4_journalled_data_aops},
  };
  for (const auto &c : cases) {
    struct mount *m = mount_rw(t, c.options);
    if (!m) continue;
    struct inode *inode = file_inode_named(t, m->mnt_sb, "empty1");
    if (inode) {
      const u32 saved = EXT4_I(inode)->i_flags;
      const u16 saved_mode = inode->i_mode;
      const u64 saved_blocks = inode->i_blocks;
      EXT4_I(inode)->i_flags |= c.flags;
      if (c.symlink) {
        inode->i_mode = S_IFLNK | 0777;
        inode->i_blocks = m->mnt_sb->s_blocksize >> 9;
      }
      ext4_pick_operations(inode);
      if (!KT_EXPECT_TRUE(t, inode->i_mapping->aops == c.want))
        KT_FAIL(t, "options \"%s\", flags %#x, symlink %d", c.options, c.flags, c.symlink);
      EXT4_I(inode)->i_flags = saved;
      inode->i_mode = saved_mode;
      inode->i_blocks = saved_blocks;
      ext4_pick_operations(inode);
      iput(inode);
    }
    toyfs::let_releases_run();
    unmount_rw(m);
  }
}

// bmap of a file whose data went through the journal flushes the journal
// first, so that the block it names holds the data on disk.
void t_bmap_journalled(struct ktest *t) {
  struct mount *m = mount_rw(t, "data=journal");
  if (!m) return;
  struct inode *inode = file_inode_named(t, m->mnt_sb, "empty2");
  struct file *f = inode ? open_inode(t, m, inode, O_RDWR) : nullptr;
  if (f) {
    static char data[1024];
    memset(data, 'j', sizeof(data));
    loff_t pos = 0;
    KT_EXPECT_EQ(t, kernel_write(f, data, sizeof(data), &pos), (ssize_t)sizeof(data));
    KT_EXPECT_TRUE(t, EXT4_I(inode)->i_state_bits & EXT4_STATE_JDATA_PENDING);
    tid_t tid = EXT4_I(inode)->i_fdatasync_tid;
    KT_EXPECT_NE(t, inode->i_mapping->aops->map_block(inode->i_mapping, 0), 0ul);
    KT_EXPECT_FALSE(t, EXT4_I(inode)->i_state_bits & EXT4_STATE_JDATA_PENDING);
    KT_EXPECT_TRUE(t, jbd2_transaction_committed(EXT4_SB(m->mnt_sb)->s_journal, tid));
    fput(f);
  }
  if (inode) iput(inode);
  toyfs::let_releases_run();
  unmount_rw(m);
}

// Symlinks in the inode and in a block: only the latter has a block map to
// truncate, even when the former has an attribute block, and neither (nor a
// device node) reports extents; flagged encrypted, both are refused.
void t_symlinks(struct ktest *t) {
  struct mount *m = ext4_image::mount_maps(t, 1);
  if (!m) return;
  static const char *const names[] = {"fastlink", "slowlink"};
  for (const char *name : names) {
    struct inode *inode = file_inode_named(t, m->mnt_sb, name);
    if (!inode) continue;
    const bool in_inode = name[0] == 'f';
    struct ext4_incore_inode *ei = EXT4_I(inode);
    KT_EXPECT_EQ(t, ext4_inode_can_truncate(inode), !in_inode);
    // No extent report: the block area is no block map (the VFS answers -EOPNOTSUPP).
    KT_EXPECT_TRUE(t, inode->i_op->fiemap == nullptr);
    if (in_inode) {
      const u64 xattr_block = ei->i_xattr_block, blocks = inode->i_blocks;
      ei->i_xattr_block = 1000;
      inode->i_blocks = m->mnt_sb->s_blocksize >> 9;
      KT_EXPECT_FALSE(t, ext4_inode_can_truncate(inode));
      ei->i_xattr_block = xattr_block;
      inode->i_blocks = blocks;
    }
    EXT4_I(inode)->i_flags |= EXT4_ENCRYPT_FL;
    ext4_pick_operations(inode);
    struct dentry *d = d_obtain_alias(inode);
    if (KT_EXPECT_FALSE(t, IS_ERR(d))) {
      struct link_done done = {};
      KT_EXPECT_EQ(t, inode->i_op->get_link(nullptr, inode, &done), ERR_PTR(-ECHILD));
      KT_EXPECT_EQ(t, inode->i_op->get_link(d, inode, &done), ERR_PTR(-EOPNOTSUPP));
      link_done_run(&done);
      struct path path = {m, d};
      struct stat_record st = {};
      KT_EXPECT_EQ(t, vfs_getattr(&path, &st, STATX_BASIC_STATS, 0), -EOPNOTSUPP);
      // The cached inode goes back to what the disk says.
      EXT4_I(inode)->i_flags &= ~EXT4_ENCRYPT_FL;
      ext4_pick_operations(inode);
      dput(d);  // the inode's reference went to the dentry
    }
  }
  // Nor has a device node: its block area holds the device number.
  struct inode *cdev = file_inode_named(t, m->mnt_sb, "cdev");
  if (cdev) {
    KT_EXPECT_TRUE(t, cdev->i_op->fiemap == nullptr);
    iput(cdev);
  }
  toyfs::let_releases_run();
  ext4_image::unmount_maps(m, 1);
}

// A never-used count above the group's inodes is damage: zeroing the inode
// table refuses (1) and leaves the table and the descriptor as they were,
// whether the count is one above or a whole block above.
void t_itable_unused_damaged(struct ktest *t) {
  struct mount *m = mount_rw(t, "noinit_itable");
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  const u32 group = 1, ipg = sbi->s_inodes_per_group;
  struct ext4_disk_group_desc *gd = KT_EXPECT_GE(t, sbi->s_group_count, 2u) ? ext4_get_group_desc(sb, group, nullptr)
                                                                            : nullptr;
  if (KT_EXPECT_TRUE(t, gd != nullptr)) {
    u8 saved[64];
    memcpy(saved, gd, sbi->s_desc_size);
    const u32 unused[] = {ipg + 1, ipg + sbi->s_inodes_per_block, 0xffff};
    for (u32 count : unused) {
      ext4_group_lock(sb, group);
      gd->gd_flags &= (u16)~(EXT4_BG_INODE_ZEROED | EXT4_BG_INODE_UNINIT);
      ext4_gd_set_itable_unused(sb, gd, count);
      ext4_group_unlock(sb, group);
      KT_EXPECT_EQ(t, ext4_init_inode_table(sb, group, false), 1);
      KT_EXPECT_FALSE(t, gd->gd_flags & EXT4_BG_INODE_ZEROED);
      KT_EXPECT_EQ(t, ext4_gd_itable_unused(sb, gd), count);
    }
    ext4_group_lock(sb, group);
    memcpy(gd, saved, sbi->s_desc_size);
    ext4_group_unlock(sb, group);
  }
  unmount_rw(m);
}

// The project id reads only with the project feature; the mmap-lock check
// answers by i_mmap_sem's state.
void t_project_and_mmap_lock(struct ktest *t) {
  struct mount *m = ext4_image::mount_maps(t, 1);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *inode = file_inode_named(t, sb, "fastlink");
  if (inode) {
    struct ext4_incore_inode *ei = EXT4_I(inode);
    struct ext4_disk_super *es = EXT4_SB(sb)->s_disk_super;
    const u32 saved = es->s_ro_compat_features;
    const u32 saved_id = ei->i_project_id;
    static const bool with_feature[] = {false, true};
    for (bool on : with_feature) {
      es->s_ro_compat_features = on ? saved | EXT4_FEATURE_RO_COMPAT_PROJECT : saved & ~EXT4_FEATURE_RO_COMPAT_PROJECT;
      ei->i_project_id = 4242;
      u32 id = 7;
      KT_EXPECT_EQ(t, ext4_get_project_id(inode, &id), on ? 0 : -EOPNOTSUPP);
      KT_EXPECT_EQ(t, id, on ? 4242u : 7u);
    }
    es->s_ro_compat_features = saved;
    ei->i_project_id = saved_id;
    down_read(&ei->i_mmap_sem);
    KT_EXPECT_EQ(t, ext4_check_mmap_locked(inode), 0);
    up_read(&ei->i_mmap_sem);
    down_write(&ei->i_mmap_sem);
    KT_EXPECT_EQ(t, ext4_check_mmap_locked(inode), 0);
    up_write(&ei->i_mmap_sem);
    KT_EXPECT_EQ(t, ext4_check_mmap_locked(inode), -EINVAL);
    iput(inode);
  }
  ext4_image::unmount_maps(m, 1);
}

// A block count past 32 bits on a filesystem without the huge-file feature
// fails the write-back with -EFBIG, reported as the standard error of the
// record's write; the record keeps its old count.  (Last of the suite: the
// report marks the snapshot's superblock in error.)
void t_blocks_need_huge_file(struct ktest *t) {
  struct mount *m = mount_rw(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *inode = file_inode_named(t, sb, "empty2");
  if (inode) {
    struct ext4_disk_super *es = EXT4_SB(sb)->s_disk_super;
    const u32 saved = es->s_ro_compat_features;
    const u64 saved_blocks = inode->i_blocks;
    es->s_ro_compat_features &= ~EXT4_FEATURE_RO_COMPAT_HUGE_FILE;
    inode->i_blocks = 1ull << 32;
    static ktest_capture_buffer<2048> log;
    log.start();
    handle_t *h = ext4_start_journal_handle(sb, 1, 8);
    if (KT_EXPECT_FALSE(t, IS_ERR(h))) {
      KT_EXPECT_EQ(t, ext4_journal_mark_inode_dirty(h, inode, "t_blocks_need_huge_file", __LINE__), -EFBIG);
      ext4_stop_journal_handle(h);
    }
    log.stop();
    KT_EXPECT_TRUE(t, log.has("in ext4_do_update_inode"));
    KT_EXPECT_TRUE(t, log.has("mark_inode_dirty error"));
    KT_EXPECT_EQ(t, (u64)record_of(t, inode).i_blocks_low, (u64)saved_blocks);
    inode->i_blocks = saved_blocks;
    es->s_ro_compat_features = saved;
    iput(inode);
  }
  toyfs::let_releases_run();
  unmount_rw(m);
}

const struct ktest_case ext4_inode_cases[] = {
    KTEST_CASE(t_fsync_after_read),  KTEST_CASE(t_write_back),         KTEST_CASE(t_lazytime_neighbours),
    KTEST_CASE(t_iomap_dirty), KTEST_CASE(t_write_inode), KTEST_CASE(t_small_records),
    KTEST_CASE(t_getattr_and_bmap), KTEST_CASE(t_bmap_journalled), KTEST_CASE(t_address_space_ops), KTEST_CASE(t_symlinks),
    KTEST_CASE(t_itable_unused_damaged), KTEST_CASE(t_project_and_mmap_lock),
    KTEST_CASE(t_blocks_need_huge_file),
};

}  // namespace

KTEST_SUITE_CONFIGURED(ext4_inode, ext4_inode_cases);
KTEST_CONFIG(ext4_inode, "ide",
             "-m 256M -drive file=@BUILD@/user/ext4-images/alloc1k.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/user/ext4-images/maps.img,format=raw,if=ide,index=1,snapshot=on "
             "-drive file=@BUILD@/user/ext4-images/j1k.img,format=raw,if=ide,index=2,snapshot=on",
             "ata_generic.all_generic_ide=1");
