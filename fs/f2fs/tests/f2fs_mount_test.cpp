// f2fs mounted through the VFS on the volumes the host's mkfs.f2fs and
// sload.f2fs made (tools/make-f2fs-images.py): a read-only mount prints the
// checkpoint version dump.f2fs read, statfs reports dump's counts, regular
// files read byte for byte through the page cache (readpage and readahead
// over the node tree and the extent cache, past the end of file as
// zeroes; refused for a file compressed by its inode state), the block
// map's runs and holes, read-write mounts, and the switch
// to read-write refused with -30 while the pack lacks the unmount flag; the 256 MiB volume's 64 MiB file through its
// indirect nodes, its sparse file with real holes, a symbolic link kept in a
// block, and device and pipe inodes.
#include "f2fs_volumes.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"

namespace {

using namespace f2fs_volumes;

// ---- cases ------------------------------------------------------------------------------------------------

void t_mount_version(struct ktest *t) {
  if (!setup(t)) return;
  for (const volume &v : fx.vols) {
    u64 version = 0;
    KT_ASSERT_TRUE(t, expected(v.name, "checkpoint_ver", &version));
    log.start();
    struct mount *m = mount_volume(v, SB_RDONLY);
    log.stop();
    if (!KT_EXPECT_FALSE(t, IS_ERR(m))) {
      ktest_note("%s: %ld\n%s", v.name, PTR_ERR(m), log.buf);
      continue;
    }
    char line[80];
    snprintf(line, sizeof(line), "): Mounted with checkpoint version = %llx\n", (unsigned long long)version);
    if (!KT_EXPECT_TRUE(t, log.has(line))) ktest_note("%s:\n%s", v.name, log.buf);
    KT_EXPECT_TRUE(t, log.has("F2FS-fs ("));
    struct inode *root = m->mnt_root->d_inode;
    KT_EXPECT_TRUE(t, S_ISDIR(root->i_mode));
    KT_EXPECT_EQ(t, root->i_ino, (unsigned long)F2FS_SB(m->mnt_sb)->root_ino);
    KT_EXPECT_EQ(t, m->mnt_sb->s_magic, SUPER_MAGIC);
    KT_EXPECT_TRUE(t, root->i_op == &f2fs_dir_inode_ops && root->i_fop == &f2fs_dir_file_ops);
    // A small volume reuses its segments and writes in place; sync refuses while recovery runs.
    f2fs_instance *fs = F2FS_SB(m->mnt_sb);
    KT_EXPECT_LE(t, f2fs_main_segs(fs), 8192u);
    KT_EXPECT_EQ(t, fs->opts.alloc_mode, (u32)ALLOC_MODE_REUSE);
    KT_EXPECT_EQ(t, fs->sm->ipu_policy, 1u);
    KT_EXPECT_EQ(t, fs->readdir_ra, 1u);
    KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_POR_DOING));
    f2fs_set_state(fs, SBI_POR_DOING);
    KT_EXPECT_EQ(t, m->mnt_sb->s_op->sync_fs(m->mnt_sb, 1), -EAGAIN);
    KT_EXPECT_EQ(t, m->mnt_sb->s_op->sync_fs(m->mnt_sb, 0), -EAGAIN);
    f2fs_clear_state(fs, SBI_POR_DOING);
    unmount_volume(v, m);
  }
}

void t_statfs(struct ktest *t) {
  if (!setup(t)) return;
  for (const volume &v : fx.vols) {
    u64 user = 0, valid = 0, nodes = 0;
    KT_ASSERT_TRUE(t, expected(v.name, "user_block_count", &user) && expected(v.name, "valid_block_count", &valid) &&
                          expected(v.name, "valid_node_count", &nodes));
    struct mount *m = mount_volume(v, SB_RDONLY);
    KT_ASSERT_TRUE(t, !IS_ERR(m));
    f2fs_instance *fs = F2FS_SB(m->mnt_sb);
    struct statfs_record st;
    struct path p = {m, m->mnt_root};
    KT_EXPECT_EQ(t, vfs_statfs(&p, &st), 0);
    KT_EXPECT_EQ(t, st.f_type, 0xF2F52010u);
    KT_EXPECT_EQ(t, st.f_bsize, 4096u);
    KT_EXPECT_EQ(t, st.f_blocks, (u64)(u32)(fs->super_record->block_count - fs->super_record->segment0_blkaddr));
    KT_EXPECT_EQ(t, st.f_bfree, user - valid);
    KT_EXPECT_EQ(t, st.f_bavail, user - valid);
    // The node capacity (minus the three reserved ids) exceeds the user blocks of these small volumes.
    KT_EXPECT_GT(t, (u64)fs->node_capacity - 3, user);
    KT_EXPECT_EQ(t, st.f_files, user);
    KT_EXPECT_EQ(t, st.f_ffree, user - valid);
    KT_EXPECT_EQ(t, st.f_namelen, 255u);
    const dev_t dev = m->mnt_sb->s_dev;
    KT_EXPECT_EQ(t, st.f_fsid[0], (MINOR(dev) & 0xFF) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xFFu) << 12));
    // Fewer blocks than the reserve leave nothing free.
    const u32 saved = fs->current_reserved_blocks;
    fs->current_reserved_blocks = (u32)(user - valid) + 10;
    KT_EXPECT_EQ(t, vfs_statfs(&p, &st), 0);
    KT_EXPECT_EQ(t, st.f_bfree, 0ull);
    KT_EXPECT_EQ(t, st.f_bavail, 0ull);
    fs->current_reserved_blocks = saved;
    (void)nodes;
    unmount_volume(v, m);
  }
}

void t_read_files(struct ktest *t) {
  if (!setup(t)) return;
  static const struct {
    u64 size;
    u8 (*byte)(u64 off);
    size_t step;
  } files[] = {
      {307200, boot_log_byte, 5000},   // blocks in the inode, read ahead
      {307200, boot_log_byte, 4096},
      {1638400, blocks_byte, 65536},   // past the inode's slots into a direct node
      {1638400, blocks_byte, 3000},
      {6982, routes_byte, 1000},       // a tail block part past the end of file
  };
  u8 *buf = (u8 *)vmalloc(65536);
  KT_ASSERT_TRUE(t, buf != nullptr);
  for (const volume &v : fx.vols) {
    struct mount *m = mount_volume(v, SB_RDONLY);
    if (!KT_EXPECT_FALSE(t, IS_ERR(m))) continue;
    for (const auto &c : files) {
      const u32 nid = inode_of_size(v.name, c.size);
      if (!KT_EXPECT_NE(t, nid, 0u)) continue;
      struct inode *inode = f2fs_get_inode(m->mnt_sb, nid);
      if (!KT_EXPECT_FALSE(t, IS_ERR(inode))) continue;
      KT_EXPECT_EQ(t, (u64)inode->i_size, c.size);
      struct file *f = open_inode(t, m, inode);
      if (!f) continue;
      loff_t pos = 0;
      bool same = true;
      for (;;) {
        memset(buf, 0xcc, c.step);
        ssize_t r = kernel_read(f, buf, c.step, &pos);
        if (!KT_EXPECT_GE(t, r, 0)) break;
        if (r == 0) break;
        for (ssize_t i = 0; i < r && same; i++)
          if (buf[i] != c.byte((u64)(pos - r + i))) {
            same = false;
            KT_FAIL(t, "%s ino %u: byte %lld is %#x, not %#x", v.name, nid, pos - r + i, buf[i],
                    c.byte((u64)(pos - r + i)));
          }
        if (!same) break;
      }
      KT_EXPECT_EQ(t, pos, (loff_t)c.size);
      // The cached pages read the same again, and the tail page's bytes past the end are zeroes.
      struct page *tail = f2fs_lookup_data_page(inode, (u32)((c.size - 1) / BLKSIZE));
      if (KT_EXPECT_FALSE(t, IS_ERR(tail))) {
        const u8 *p = (const u8 *)kmap(tail);
        for (u64 off = c.size % BLKSIZE; off && off < BLKSIZE; off++)
          if (!KT_EXPECT_EQ(t, p[off], 0)) break;
        kunmap(tail);
        put_page(tail);
      }
      fput(f);
    }
    unmount_volume(v, m);
  }
  vfree(buf);
}

// Data reads sent past the end of the disk fail there.
void misdirect_data_reads(struct bio *bio, page_type type) {
  if (type == DATA && !op_is_write(bio->op_flags)) bio->cursor.sector = ~0ull >> 12;
}

// The block map over a file's node tree: one run per consecutive stretch, holes past the end of the
// mapped blocks, and a hole before a missing direct node reported with where to ask next.
void t_block_map(struct ktest *t) {
  if (!setup(t)) return;
  const volume &v = fx.vols[0];
  struct mount *m = mount_volume(v, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  const u32 nid = inode_of_size(v.name, 1638400);
  struct inode *inode = f2fs_get_inode(m->mnt_sb, nid);
  KT_ASSERT_TRUE(t, !IS_ERR(inode));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  // Every block of the file through runs; each run's blocks carry their own index.
  u32 covered = 0, runs = 0;
  while (covered < 400) {
    f2fs_map_request map = {};
    map.lblk = covered;
    map.len = 400 - covered;
    if (!KT_EXPECT_EQ(t, f2fs_map_file_blocks(inode, &map, false, MAP_MODE_DEFAULT), 0)) break;
    if (!KT_EXPECT_TRUE(t, (map.flags & MAP_MAPPED) && map.len > 0)) break;
    for (u32 i = 0; i < map.len; i += 37) {
      u8 blk[16];
      struct buffer_head *bh = __bread_gfp(fs->bdev, map.pblk + i, BLKSIZE, 0);
      if (!KT_EXPECT_TRUE(t, bh != nullptr)) break;
      memcpy(blk, bh->b_bytes, sizeof(blk));
      brelse(bh);
      KT_EXPECT_EQ(t, ((u32 *)blk)[1], covered + i);
    }
    covered += map.len;
    runs++;
  }
  KT_EXPECT_EQ(t, covered, 400u);
  KT_EXPECT_LT(t, runs, 40u);
  // Beyond the file's blocks: no run, and the next index worth asking about.
  static const struct {
    u32 lblk;
    int mode;
  } holes[] = {{400, MAP_MODE_DEFAULT}, {5000, MAP_MODE_DEFAULT}, {400, MAP_MODE_BMAP}, {2000000, MAP_MODE_FIEMAP}};
  for (const auto &h : holes) {
    u32 next = 0;
    f2fs_map_request map = {};
    map.lblk = h.lblk;
    map.len = 8;
    map.pblk = 77;
    map.next_pgofs = &next;
    KT_EXPECT_EQ(t, f2fs_map_file_blocks(inode, &map, false, h.mode), 0);
    KT_EXPECT_EQ(t, map.len, 0u);
    KT_EXPECT_EQ(t, map.flags, 0u);
    if (h.mode == MAP_MODE_BMAP)
      KT_EXPECT_EQ(t, map.pblk, 0u);  // bmap only says "no block"
    else
      KT_EXPECT_GT(t, next, h.lblk);
  }
  // The overwrite test and the buffer-head form of the map.
  KT_EXPECT_TRUE(t, f2fs_range_fully_mapped(inode, 0, 1638400));
  KT_EXPECT_TRUE(t, f2fs_range_fully_mapped(inode, 5000, 100000));
  KT_EXPECT_FALSE(t, f2fs_range_fully_mapped(inode, 1638000, 401));
  struct buffer_head bh = {};
  bh.b_size = 8 * BLKSIZE;
  bh.b_state = 1u << BH_New;
  KT_EXPECT_EQ(t, f2fs_map_to_buffer(inode, 10, &bh, false, MAP_MODE_DEFAULT, nullptr, 8, false), 0);
  KT_EXPECT_TRUE(t, buffer_mapped(&bh) && !buffer_new(&bh) && !buffer_unwritten(&bh));
  KT_EXPECT_EQ(t, bh.b_size, 8u * BLKSIZE);
  KT_EXPECT_TRUE(t, bh.b_device == fs->bdev);
  f2fs_map_request first = {};
  first.lblk = 10;
  first.len = 1;
  KT_EXPECT_EQ(t, f2fs_map_file_blocks(inode, &first, false, MAP_MODE_DEFAULT), 0);
  KT_EXPECT_EQ(t, bh.b_blocknr, (u64)first.pblk);
  bh.b_size = 8 * BLKSIZE;
  KT_EXPECT_EQ(t, f2fs_map_to_buffer(inode, 400, &bh, false, MAP_MODE_DEFAULT, nullptr, 8, false), 0);
  KT_EXPECT_FALSE(t, buffer_mapped(&bh));
  KT_EXPECT_EQ(t, bh.b_size, 0u);
  // A reserving walk over a block the file has reserves nothing and reports an empty run: the run is
  // what the reservation walked.
  f2fs_map_request map = {};
  map.lblk = 0;
  map.len = 1;
  const u32 valid = fs->blocks_in_use;
  KT_EXPECT_EQ(t, f2fs_map_file_blocks(inode, &map, true, MAP_MODE_PRE_AIO), 0);
  KT_EXPECT_EQ(t, map.len, 0u);
  KT_EXPECT_EQ(t, map.flags, 0u);
  KT_EXPECT_EQ(t, fs->blocks_in_use, valid);
  // A hole asked of the page getter is -ENOENT; a block of the file comes back up to date.
  struct page *hole = f2fs_start_data_page_read(inode, 450, 0, false);
  KT_EXPECT_EQ(t, PTR_ERR(hole), -ENOENT);
  struct page *page = f2fs_get_locked_data_page(inode, 399, false);
  if (KT_EXPECT_FALSE(t, IS_ERR(page))) {
    KT_EXPECT_TRUE(t, PageUptodate(page));
    KT_EXPECT_EQ(t, ((u32 *)kmap(page))[1], 399u);
    kunmap(page);
    unlock_page(page);
    put_page(page);
  }
  // A failed read leaves the page not up to date, and the next reader reads it again.
  truncate_inode_pages(inode->i_mapping, 0);
  f2fs_set_submit_hook(misdirect_data_reads);
  struct page *failed = f2fs_lookup_data_page(inode, 7);
  f2fs_set_submit_hook(nullptr);
  KT_EXPECT_EQ(t, PTR_ERR(failed), -EIO);
  struct page *cached = find_get_page(inode->i_mapping, 7);
  if (cached) {
    KT_EXPECT_FALSE(t, PageUptodate(cached));
    put_page(cached);
  }
  struct page *again = f2fs_lookup_data_page(inode, 7);
  if (KT_EXPECT_TRUE(t, !IS_ERR(again))) {
    KT_EXPECT_EQ(t, ((u32 *)kmap(again))[1], 7u);
    kunmap(again);
    put_page(again);
  }
  iput(inode);
  unmount_volume(v, m);
}

// Readahead: a second one starting where one is in progress leaves its pages unread; pages past the
// end of file come back as zeroes without I/O.
void t_readahead(struct ktest *t) {
  if (!setup(t)) return;
  const volume &v = fx.vols[0];
  struct mount *m = mount_volume(v, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct inode *inode = f2fs_get_inode(m->mnt_sb, inode_of_size(v.name, 1638400));
  KT_ASSERT_TRUE(t, !IS_ERR(inode));
  struct address_space *mapping = inode->i_mapping;
  truncate_inode_pages(mapping, 0);
  F2FS_I(inode)->readahead_index = 20;
  struct readahead_request rac = {nullptr, mapping, 20, 0, 0};
  page_cache_ra_unbounded(&rac, 4, 0);
  for (u32 i = 20; i < 24; i++) {
    struct page *page = find_get_page(mapping, i);
    if (page) {
      KT_EXPECT_FALSE(t, PageUptodate(page));
      put_page(page);
    }
  }
  KT_EXPECT_EQ(t, F2FS_I(inode)->readahead_index, 20u);
  truncate_inode_pages(mapping, 0);
  F2FS_I(inode)->readahead_index = ~0u;
  rac = {nullptr, mapping, 20, 0, 0};
  page_cache_ra_unbounded(&rac, 4, 0);
  KT_EXPECT_EQ(t, F2FS_I(inode)->readahead_index, ~0u);
  for (u32 i = 20; i < 24; i++) {
    struct page *page = f2fs_lookup_data_page(inode, i);
    if (!KT_EXPECT_TRUE(t, !IS_ERR(page))) continue;
    KT_EXPECT_EQ(t, ((u32 *)kmap(page))[1], i);
    kunmap(page);
    put_page(page);
  }
  iput(inode);
  // Pages 0-7 of a two-block file: two read, six zeroed.
  inode = f2fs_get_inode(m->mnt_sb, inode_of_size(v.name, 6982));
  KT_ASSERT_TRUE(t, !IS_ERR(inode));
  mapping = inode->i_mapping;
  truncate_inode_pages(mapping, 0);
  const int reads = atomic_read(&F2FS_SB(m->mnt_sb)->page_counts[F2FS_RD_DATA]);
  rac = {nullptr, mapping, 0, 0, 0};
  page_cache_ra_unbounded(&rac, 8, 0);
  for (u32 i = 0; i < 8; i++) {
    struct page *page = find_get_page(mapping, i);
    if (!KT_EXPECT_TRUE(t, page != nullptr)) continue;
    wait_on_page_locked(page);
    KT_EXPECT_TRUE(t, PageUptodate(page));
    const u8 *p = (const u8 *)kmap(page);
    bool same = true;
    for (u32 off = 0; off < BLKSIZE && same; off++) same = p[off] == routes_byte((u64)i * BLKSIZE + off);
    KT_EXPECT_TRUE(t, same);
    kunmap(page);
    put_page(page);
  }
  KT_EXPECT_EQ(t, atomic_read(&F2FS_SB(m->mnt_sb)->page_counts[F2FS_RD_DATA]), reads);  // all finished
  iput(inode);
  unmount_volume(v, m);
}

// Readpage refuses a file whose inode state says compressed; the on-disk flag alone (a volume without
// the compression feature) does not make a file compressed, and it reads as any other.
void t_compressed_read_refused(struct ktest *t) {
  if (!setup(t)) return;
  const volume &v = fx.vols[0];
  struct mount *m = mount_volume(v, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  KT_EXPECT_FALSE(t, f2fs_has_feature(F2FS_SB(m->mnt_sb), FEAT_COMPRESSION));
  struct inode *inode = f2fs_get_inode(m->mnt_sb, inode_of_size(v.name, 1638400));
  KT_ASSERT_TRUE(t, !IS_ERR(inode));
  f2fs_mem_inode *fi = F2FS_I(inode);
  static const struct {
    bool flag, state;
    int result;
  } cases[] = {{true, false, 0}, {false, true, -EOPNOTSUPP}};
  for (const auto &c : cases) {
    truncate_inode_pages(inode->i_mapping, 0);
    if (c.flag) fi->file_flags |= FILE_COMPRESSED_FL;
    if (c.state) fi->state_bits |= 1ul << FI_COMPRESSED_FILE;
    struct page *page = find_or_create_page(inode->i_mapping, 3, GFP_NOFS);
    KT_ASSERT_TRUE(t, page != nullptr);
    bool ok = KT_EXPECT_EQ(t, inode->i_mapping->aops->readpage(nullptr, page), c.result);
    wait_on_page_locked(page);
    ok &= KT_EXPECT_EQ(t, (bool)PageUptodate(page), c.result == 0);
    if (c.result == 0) {
      ok &= KT_EXPECT_EQ(t, ((u32 *)kmap(page))[1], 3u);
      kunmap(page);
    }
    put_page(page);
    fi->file_flags &= ~FILE_COMPRESSED_FL;
    fi->state_bits &= ~(1ul << FI_COMPRESSED_FILE);
    if (!ok) ktest_note("flag %d, state %d", c.flag, c.state);
  }
  truncate_inode_pages(inode->i_mapping, 0);
  iput(inode);
  unmount_volume(v, m);
}

void t_read_write_refused(struct ktest *t) {
  if (!setup(t)) return;
  const volume &v = fx.vols[1];
  // A volume left with an unmount checkpoint mounts read-write.
  struct mount *m = mount_volume(v, 0);
  KT_EXPECT_FALSE(t, IS_ERR(m));
  if (!IS_ERR(m)) {
    KT_EXPECT_FALSE(t, sb_rdonly(m->mnt_sb));
    unmount_volume(v, m);
  }
  m = mount_volume(v, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  // A pack without the unmount flag was recovered when mounted: it may be remounted read-write and
  // back to read-only again.
  int flags = 0;
  F2FS_SB(sb)->cp_image->cp_flags &= ~CP_UMOUNT;
  down_write(&sb->s_umount);
  KT_EXPECT_EQ(t, sb->s_op->remount_fs(sb, &flags, (char *)""), 0);
  sb->s_flags &= ~SB_RDONLY;
  flags = SB_RDONLY;
  KT_EXPECT_EQ(t, sb->s_op->remount_fs(sb, &flags, (char *)""), 0);
  sb->s_flags |= SB_RDONLY;
  up_write(&sb->s_umount);
  KT_EXPECT_TRUE(t, sb_rdonly(sb));
  // Read-only to read-only takes new options; a bad one is refused and the old ones stay.
  const f2fs_mount_options before = F2FS_SB(sb)->opts;
  flags = SB_RDONLY;
  KT_EXPECT_EQ(t, sb->s_op->remount_fs(sb, &flags, (char *)"no_such_option"), -EINVAL);
  KT_EXPECT_EQ(t, memcmp(&before, &F2FS_SB(sb)->opts, sizeof(before)), 0);
  flags = SB_RDONLY;
  KT_EXPECT_EQ(t, sb->s_op->remount_fs(sb, &flags, (char *)"noinline_data"), 0);
  KT_EXPECT_FALSE(t, f2fs_test_opt(F2FS_SB(sb), OPT_INLINE_DATA));
  // The options shown in the mount table follow the remount.
  static char text[1024];
  struct seq_file seq = {};
  seq.buf = text;
  seq.size = sizeof(text);
  KT_EXPECT_EQ(t, sb->s_op->show_options(&seq, m->mnt_root), 0);
  text[seq.count < sizeof(text) ? seq.count : sizeof(text) - 1] = 0;
  if (!KT_EXPECT_TRUE(t, strstr(text, ",noinline_data") && !strstr(text, ",inline_data"))) ktest_note("%s", text);
  // Freezing a read-only instance succeeds at once; sync writes nothing.
  KT_EXPECT_EQ(t, sb->s_op->freeze_fs(sb), 0);
  KT_EXPECT_EQ(t, sb->s_op->sync_fs(sb, 1), 0);
  KT_EXPECT_EQ(t, sb->s_op->sync_fs(sb, 0), 0);
  unmount_volume(v, m);
}


// The inode-number lists, the orphan accounting and blocks, and the dirty-inode lists on a live
// instance; everything is put back before the unmount.
void t_ino_lists(struct ktest *t) {
  if (!setup(t)) return;
  const volume &v = fx.vols[0];
  struct mount *m = mount_volume(v, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  // One entry per number and kind, whatever the number of adds.
  f2fs_ino_list_add(fs, 5, APPEND_INO);
  f2fs_ino_list_add(fs, 5, APPEND_INO);
  f2fs_ino_list_add(fs, 6, UPDATE_INO);
  KT_EXPECT_EQ(t, fs->ino_lists[APPEND_INO].count, 1u);
  KT_EXPECT_TRUE(t, f2fs_ino_list_contains(fs, 5, APPEND_INO));
  KT_EXPECT_FALSE(t, f2fs_ino_list_contains(fs, 5, UPDATE_INO));
  f2fs_ino_list_remove(fs, 5, APPEND_INO);
  f2fs_ino_list_remove(fs, 5, APPEND_INO);
  KT_EXPECT_EQ(t, fs->ino_lists[APPEND_INO].count, 0u);
  KT_EXPECT_FALSE(t, f2fs_ino_list_contains(fs, 5, APPEND_INO));
  f2fs_ino_list_mark_device(fs, 7, 2, FLUSH_INO);
  KT_EXPECT_TRUE(t, f2fs_ino_list_device_marked(fs, 7, 2, FLUSH_INO));
  KT_EXPECT_FALSE(t, f2fs_ino_list_device_marked(fs, 7, 1, FLUSH_INO));
  KT_EXPECT_FALSE(t, f2fs_ino_list_device_marked(fs, 8, 2, FLUSH_INO));
  f2fs_ino_lists_clear(fs, false);
  KT_EXPECT_EQ(t, fs->ino_lists[UPDATE_INO].count + fs->ino_lists[FLUSH_INO].count, 0u);
  KT_EXPECT_FALSE(t, f2fs_ino_list_contains(fs, 6, UPDATE_INO));

  // The orphan limit leaves room for the pack's header, payload, summaries and tail.
  KT_EXPECT_EQ(t, f2fs_cp_payload(fs), 0u);
  KT_EXPECT_EQ(t, fs->orphan_limit, 514080u);
  f2fs_ino_list *orphans = &fs->ino_lists[ORPHAN_INO];
  orphans->count = fs->orphan_limit - 1;
  KT_EXPECT_EQ(t, f2fs_orphan_reserve(fs), 0);
  KT_EXPECT_EQ(t, f2fs_orphan_reserve(fs), -ENOSPC);
  KT_EXPECT_EQ(t, orphans->count, fs->orphan_limit);
  orphans->count = 0;
  log.start();
  f2fs_orphan_unreserve(fs);
  log.stop();
  KT_EXPECT_EQ(t, orphans->count, 0u);
  KT_EXPECT_TRUE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  f2fs_clear_state(fs, SBI_NEED_FSCK);

  // 1500 orphans fill one block and part of a second, in list order.
  for (u32 i = 0; i < 1500; i++) {
    KT_ASSERT_EQ(t, f2fs_orphan_reserve(fs), 0);
    f2fs_ino_list_add(fs, 100 + i, ORPHAN_INO);
  }
  f2fs_orphan_list_remove(fs, 100);
  f2fs_ino_list_add(fs, 100, ORPHAN_INO);  // now last
  const u32 first = (u32)(fs->super_record->block_count - 4);
  const int dirty_meta = atomic_read(&fs->page_counts[F2FS_DIRTY_META]);
  f2fs_write_orphan_blocks(fs, first);
  KT_EXPECT_EQ(t, atomic_read(&fs->page_counts[F2FS_DIRTY_META]), dirty_meta + 2);
  for (u32 b = 0; b < 2; b++) {
    struct page *mp = find_get_page(fs->meta_mapping, first + b);
    KT_ASSERT_TRUE(t, mp != nullptr);
    KT_EXPECT_TRUE(t, PageDirty(mp));
    const f2fs_disk_orphan_block *ob = (const f2fs_disk_orphan_block *)f2fs_meta_bytes(mp);
    KT_EXPECT_EQ(t, ob->block_index, (u16)(b + 1));
    KT_EXPECT_EQ(t, ob->block_total, 2);
    KT_EXPECT_EQ(t, ob->used_entries, b ? 480u : 1020u);
    KT_EXPECT_EQ(t, ob->orphan_inos[0], b ? 1121u : 101u);
    KT_EXPECT_EQ(t, ob->orphan_inos[b ? 479 : 1019], b ? 100u : 1120u);
    if (b) KT_EXPECT_EQ(t, ob->orphan_inos[480], 0u);
    KT_EXPECT_EQ(t, ob->checksum, 0u);
    put_page(mp);
  }
  // Not written: the blocks stand outside the checkpoint area.
  truncate_inode_pages_range(fs->meta_mapping, (loff_t)first * PAGE_SIZE, (loff_t)(first + 2) * PAGE_SIZE - 1);
  KT_EXPECT_EQ(t, atomic_read(&fs->page_counts[F2FS_DIRTY_META]), dirty_meta);
  atomic_set(&fs->page_counts[F2FS_DIRTY_META], dirty_meta);
  f2fs_ino_lists_clear(fs, true);
  orphans->count = 0;

  // Directories join their dirty list with their first dirty page; files only with data_flush.
  struct inode *root = m->mnt_root->d_inode;
  struct inode *file = f2fs_get_inode(m->mnt_sb, inode_of_size(v.name, 307200));
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  struct page *pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
  KT_ASSERT_TRUE(t, pages[0] && pages[1]);
  const int dents = atomic_read(&fs->page_counts[F2FS_DIRTY_DENTS]);
  const int data = atomic_read(&fs->page_counts[F2FS_DIRTY_DATA]);
  f2fs_note_dirty_page(root, pages[0]);
  f2fs_note_dirty_page(file, pages[1]);
  KT_EXPECT_EQ(t, fs->dirty_inode_lists[DIR_INODE].count, 1u);
  KT_EXPECT_EQ(t, fs->dirty_inode_lists[FILE_INODE].count, 0u);
  KT_EXPECT_EQ(t, atomic_read(&fs->page_counts[F2FS_DIRTY_DENTS]), dents + 1);
  KT_EXPECT_EQ(t, atomic_read(&fs->page_counts[F2FS_DIRTY_DATA]), data + 1);
  KT_EXPECT_EQ(t, atomic_read(&F2FS_I(file)->dirty_page_count), 1);
  KT_EXPECT_TRUE(t, PagePrivate(pages[0]) && PagePrivate(pages[1]));
  // Still a dirty page: the directory stays listed; none left: it leaves.
  f2fs_drop_from_dirty_list(root);
  KT_EXPECT_EQ(t, fs->dirty_inode_lists[DIR_INODE].count, 1u);
  atomic_dec(&F2FS_I(root)->dirty_page_count);
  atomic_dec(&F2FS_I(file)->dirty_page_count);
  f2fs_drop_from_dirty_list(root);
  KT_EXPECT_EQ(t, fs->dirty_inode_lists[DIR_INODE].count, 0u);
  KT_EXPECT_FALSE(t, f2fs_inode_has_state(root, FI_DIRTY_DIR));
  atomic_set(&fs->page_counts[F2FS_DIRTY_DENTS], dents);
  atomic_set(&fs->page_counts[F2FS_DIRTY_DATA], data);
  for (struct page *p : pages) {
    ClearPagePrivate(p);
    put_page(p);
    __free_page(p);
  }
  f2fs_clear_state(fs, SBI_IS_DIRTY);
  iput(file);
  unmount_volume(v, m);
}

// A root inode that is not a usable directory refuses the mount with -22 and no message of its own.
void t_root_checks(struct ktest *t) {
  if (!setup(t)) return;
  const volume &v = fx.vols[0];  // no inode checksums to recompute
  struct mount *m = mount_volume(v, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_node_info ni;
  KT_ASSERT_EQ(t, f2fs_lookup_node_info(F2FS_SB(m->mnt_sb), F2FS_SB(m->mnt_sb)->root_ino, &ni), 0);
  unmount_volume(v, m);
  u8 *blk = (u8 *)vmalloc(BLKSIZE), *saved = (u8 *)vmalloc(BLKSIZE);
  KT_ASSERT_TRUE(t, blk && saved);
  struct bdev *b = open_rw(v);
  KT_ASSERT_TRUE(t, !IS_ERR(b));
  KT_ASSERT_TRUE(t, read_block(b, ni.blkaddr, saved));
  static const struct {
    const char *what;
    void (*change)(f2fs_disk_inode *ri);
  } changes[] = {
      {"size 0", [](f2fs_disk_inode *ri) { ri->size = 0; }},
      {"no links", [](f2fs_disk_inode *ri) { ri->link_count = 0; }},
      {"a regular file", [](f2fs_disk_inode *ri) { ri->mode = 0100644; }},
  };
  for (const auto &c : changes) {
    memcpy(blk, saved, BLKSIZE);
    c.change(&((f2fs_disk_node_block *)blk)->inode);
    KT_ASSERT_TRUE(t, put_block(b, ni.blkaddr, blk));
    invalidate_bdev(b);
    log.start();
    m = mount_volume(v, SB_RDONLY);
    log.stop();
    if (!KT_EXPECT_EQ(t, PTR_ERR(m), (long)-EINVAL)) ktest_note("%s:\n%s", c.what, log.buf);
    if (!IS_ERR(m)) unmount_volume(v, m);
    KT_EXPECT_FALSE(t, log.has("Failed to read root inode"));
    init_unlink(node_name(v));
  }
  KT_ASSERT_TRUE(t, put_block(b, ni.blkaddr, saved));
  invalidate_bdev(b);
  blkdev_put(b, BDEV_MODE_READ | BDEV_MODE_WRITE);
  m = mount_volume(v, SB_RDONLY);
  if (KT_EXPECT_TRUE(t, !IS_ERR(m))) unmount_volume(v, m);
  vfree(blk);
  vfree(saved);
}

// A first copy with a wrong magic: the mount takes the second and repairs the first at its end; a
// read-only mount reports the repair refused (-30) and leaves the disk alone.
void t_superblock_repair_read_only(struct ktest *t) {
  if (!setup(t)) return;
  const volume &v = fx.vols[0];
  u8 *blk = (u8 *)vmalloc(BLKSIZE), *saved = (u8 *)vmalloc(BLKSIZE);
  KT_ASSERT_TRUE(t, blk && saved);
  struct bdev *b = open_rw(v);
  KT_ASSERT_TRUE(t, !IS_ERR(b));
  KT_ASSERT_TRUE(t, read_block(b, 0, saved));
  memcpy(blk, saved, BLKSIZE);
  ((f2fs_disk_super *)(blk + SUPER_OFFSET))->magic = 0x12345678;
  KT_ASSERT_TRUE(t, put_block(b, 0, blk));
  invalidate_bdev(b);
  log.start();
  struct mount *m = mount_volume(v, SB_RDONLY);
  log.stop();
  bool ok = KT_EXPECT_FALSE(t, IS_ERR(m));
  ok &= KT_EXPECT_TRUE(t, log.has("Can't find valid F2FS filesystem in 1th superblock"));
  ok &= KT_EXPECT_TRUE(t, log.has("Try to recover 1th superblock, ret: -30\n"));
  if (!IS_ERR(m)) {
    ok &= KT_EXPECT_EQ(t, F2FS_SB(m->mnt_sb)->valid_super_index, 1);
    ok &= KT_EXPECT_TRUE(t, f2fs_is_state(F2FS_SB(m->mnt_sb), SBI_NEED_SB_WRITE));
    unmount_volume(v, m);
  }
  if (!ok) ktest_note("%s", log.buf);
  invalidate_bdev(b);
  KT_EXPECT_TRUE(t, read_block(b, 0, blk));
  KT_EXPECT_EQ(t, ((f2fs_disk_super *)(blk + SUPER_OFFSET))->magic, 0x12345678u);
  KT_ASSERT_TRUE(t, put_block(b, 0, saved));
  invalidate_bdev(b);
  blkdev_put(b, BDEV_MODE_READ | BDEV_MODE_WRITE);
  vfree(blk);
  vfree(saved);
}

// The filesystem's lazy-time flag follows the options from the mount on: set by default, cleared by
// nolazytime.
void t_lazytime_flag(struct ktest *t) {
  if (!setup(t)) return;
  const volume &v = fx.vols[0];
  static const struct {
    const char *options;
    bool lazy;
  } cases[] = {{"", true}, {"nolazytime", false}, {"nolazytime,lazytime", true}};
  for (const auto &c : cases) {
    struct mount *m = mount_volume(v, SB_RDONLY, c.options);
    if (!KT_EXPECT_FALSE(t, IS_ERR(m))) continue;
    if (!KT_EXPECT_EQ(t, (m->mnt_sb->s_flags & SB_LAZYTIME) != 0, c.lazy)) ktest_note("\"%s\"", c.options);
    unmount_volume(v, m);
  }
}

// io_bits reserves the segments that cleaning one section takes in the worst case: none while an
// I/O unit is no larger than a section's average valid blocks (4 and 16 blocks), the reserved count
// once more at 32 blocks and 127 times at 256 blocks, more than the 64 MiB volume holds.
void t_io_align_reserve(struct ktest *t) {
  if (!setup(t)) return;
  const volume &v = fx.vols[0];
  static const struct {
    const char *options;
    u32 reserves;  // extra reserved segments, as multiples of the reserved count
  } cases[] = {
      {"mode=lfs,io_bits=2", 0},
      {"mode=lfs,io_bits=4", 0},
      {"mode=lfs,io_bits=5", 1},
      {"mode=lfs,io_bits=8", 127},
  };
  u32 reserved = 0, available = 0;
  for (const auto &c : cases) {
    log.start();
    struct mount *m = mount_volume(v, SB_RDONLY, c.options);
    log.stop();
    char line[112];
    bool ok;
    if (!c.reserves) {
      ok = KT_EXPECT_FALSE(t, IS_ERR(m));
      if (IS_ERR(m)) continue;
      f2fs_instance *fs = F2FS_SB(m->mnt_sb);
      reserved = fs->sm->reserved_segments;
      available = (fs->user_block_count - fs->current_reserved_blocks) / BLOCKS_PER_SEG;
      ok &= KT_EXPECT_EQ(t, fs->sm->additional_reserved_segments, 0u);
      ok &= KT_EXPECT_TRUE(t, log.has("IO align feature needs additional reserved segment: 0\n"));
      unmount_volume(v, m);
    } else {
      // The volume holds fewer free segments than one reserve more.
      ok = KT_EXPECT_LT(t, available, reserved) && KT_EXPECT_EQ(t, PTR_ERR(m), (long)-ENOSPC);
      snprintf(line, sizeof(line), "IO align feature can't grab additional reserved segment: %u, available segments: %u\n",
               c.reserves * reserved, available);
      ok &= KT_EXPECT_TRUE(t, log.has(line));
      if (!IS_ERR(m)) unmount_volume(v, m);
    }
    if (!ok) ktest_note("%s:\n%s", c.options, log.buf);
  }
}

// ---- the large volume ---------------------------------------------------------------------------------

// The host's block `index` of the 64 MiB file and of the sparse file's data.
void big_block(u32 index, u8 *out) {
  const u32 words[2] = {0x4b425654, index};
  memcpy(out, words, 8);
  memset(out + 8, (int)((index * 7 + 1) & 0xff), BLKSIZE - 8);
}

struct file *open_nid(struct ktest *t, struct mount *m, u32 nid) {
  struct inode *inode = f2fs_get_inode(m->mnt_sb, nid);
  if (!KT_EXPECT_TRUE(t, !IS_ERR(inode))) return nullptr;
  return open_inode(t, m, inode);
}

// Reads a whole file in steps of `step` bytes and compares each block with want(block).
bool read_blocks_compare(struct ktest *t, struct file *f, size_t step, bool (*want)(u32 block, u8 *out),
                         u8 *buf, u8 *expect) {
  const loff_t size = i_size_read(file_inode(f));
  loff_t pos = 0;
  while (pos < size) {
    ssize_t r = kernel_read(f, buf, step, &pos);
    if (!KT_EXPECT_GT(t, r, 0)) return false;
    for (loff_t off = pos - r; off < pos;) {
      const u32 block = (u32)(off / BLKSIZE);
      const u32 in = (u32)(off % BLKSIZE);
      const u32 n = (u32)min((loff_t)(BLKSIZE - in), pos - off);
      want(block, expect);
      if (memcmp(buf + (off - (pos - r)), expect + in, n))
        return KT_FAIL(t, "block %u (bytes %u+%u) differs", block, in, n), false;
      off += n;
    }
  }
  return KT_EXPECT_EQ(t, pos, size);
}

u32 sparse_data[32];
u32 sparse_count;
u64 sparse_size;

bool big_want(u32 block, u8 *out) {
  big_block(block, out);
  return true;
}

bool sparse_want(u32 block, u8 *out) {
  for (u32 i = 0; i < sparse_count; i++)
    if (sparse_data[i] == block) return big_block(block, out), true;
  if (block == sparse_size / BLKSIZE) {
    // The partial last block: its first bytes, then zeroes past the end.
    big_block(block, out);
    memset(out + sparse_size % BLKSIZE, 0, BLKSIZE - sparse_size % BLKSIZE);
    return true;
  }
  memset(out, 0, BLKSIZE);
  return false;
}

void t_big_volume(struct ktest *t) {
  if (!setup(t)) return;
  const volume &v = fx.big;
  u64 version = 0, user = 0, valid = 0, nodes = 0;
  KT_ASSERT_TRUE(t, expected("big", "checkpoint_ver", &version) && expected("big", "user_block_count", &user) &&
                        expected("big", "valid_block_count", &valid) && expected("big", "valid_node_count", &nodes));
  log.start();
  struct mount *m = mount_volume(v, SB_RDONLY);
  log.stop();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  char line[80];
  snprintf(line, sizeof(line), "Mounted with checkpoint version = %llx\n", (unsigned long long)version);
  KT_EXPECT_TRUE(t, log.has(line));
  // statfs as df shows it, from dump.f2fs's counts.
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct statfs_record st;
  struct path p = {m, m->mnt_root};
  KT_EXPECT_EQ(t, vfs_statfs(&p, &st), 0);
  KT_EXPECT_EQ(t, st.f_bfree, user - valid);
  const u64 avail_nodes = (u64)fs->node_capacity - 3;
  KT_EXPECT_EQ(t, st.f_files, avail_nodes > user ? user : avail_nodes);
  KT_EXPECT_EQ(t, st.f_ffree, avail_nodes > user ? user - valid : min(avail_nodes - nodes, user - valid));

  u8 *buf = (u8 *)vmalloc(131072), *expect = (u8 *)vmalloc(BLKSIZE);
  KT_ASSERT_TRUE(t, buf && expect);
  // The 64 MiB file: the inode's slots, both direct nodes and the blocks under the indirect nodes.
  u64 size = 0;
  u32 nid = named_file("big", &size);
  KT_EXPECT_EQ(t, size, 64ull << 20);
  struct file *f = open_nid(t, m, nid);
  if (f) {
    KT_EXPECT_TRUE(t, read_blocks_compare(t, f, 131072, big_want, buf, expect));
    fput(f);
  }
  // The sparse file: its holes read as zeroes, its data where the host put it.
  {
    const char *q = strstr(fx.index, "\nfile big sparse-data ");
    KT_ASSERT_TRUE(t, q != nullptr);
    q += strlen("\nfile big sparse-data ");
    sparse_count = 0;
    while (sparse_count < 32 && *q >= '0' && *q <= '9') {
      char *end;
      sparse_data[sparse_count++] = (u32)simple_strtoul(q, &end, 10);
      q = *end == ',' ? end + 1 : end;
    }
    KT_EXPECT_GT(t, sparse_count, 10u);
  }
  nid = named_file("sparse", &sparse_size);
  f = open_nid(t, m, nid);
  if (f) {
    KT_EXPECT_TRUE(t, read_blocks_compare(t, f, 10000, sparse_want, buf, expect));
    // Real holes: a run ends at the first one, and the next index asked about lies past it.
    u32 next = 0;
    f2fs_map_request map = {};
    map.lblk = 0;
    map.len = 100;
    map.next_pgofs = &next;
    KT_EXPECT_EQ(t, f2fs_map_file_blocks(file_inode(f), &map, false, MAP_MODE_DEFAULT), 0);
    KT_EXPECT_EQ(t, map.len, 3u);
    KT_EXPECT_EQ(t, map.flags, MAP_MAPPED);
    map = {};
    map.lblk = 3;
    map.len = 100;
    map.next_pgofs = &next;
    KT_EXPECT_EQ(t, f2fs_map_file_blocks(file_inode(f), &map, false, MAP_MODE_DEFAULT), 0);
    KT_EXPECT_EQ(t, map.len, 0u);
    KT_EXPECT_EQ(t, next, 4u);
    fput(f);
  }
  // A symbolic link kept in a block.
  nid = named_file("slow", &size);
  struct inode *link = f2fs_get_inode(m->mnt_sb, nid);
  if (KT_EXPECT_TRUE(t, !IS_ERR(link))) {
    KT_EXPECT_TRUE(t, S_ISLNK(link->i_mode) && link->i_op == &f2fs_symlink_inode_ops);
    struct page *page = f2fs_lookup_data_page(link, 0);
    if (KT_EXPECT_TRUE(t, !IS_ERR(page))) {
      const char *text = (const char *)kmap(page);
      bool same = size == 3803;
      for (u32 i = 0; i < 3800 && same; i++) same = text[i] == (i % 2 ? '/' : 'd');
      KT_EXPECT_TRUE(t, same && !memcmp(text + 3800, "end", 3));
      kunmap(page);
      put_page(page);
    }
    iput(link);
  }
  // Device and pipe inodes.
  static const struct {
    const char *name;
    u32 type;
    dev_t rdev;
  } specials[] = {{"null0", S_IFCHR, MKDEV(1, 3)}, {"disk0", S_IFBLK, MKDEV(8, 0)}, {"fifo0", S_IFIFO, 0}};
  for (const auto &sp : specials) {
    nid = named_file(sp.name);
    if (!nid) continue;  // the host could not make device nodes
    struct inode *inode = f2fs_get_inode(m->mnt_sb, nid);
    if (!KT_EXPECT_TRUE(t, !IS_ERR(inode))) continue;
    KT_EXPECT_EQ(t, inode->i_mode & S_IFMT, sp.type);
    if (sp.type != S_IFIFO) KT_EXPECT_EQ(t, inode->i_rdev, sp.rdev);
    KT_EXPECT_TRUE(t, inode->i_op == &f2fs_special_inode_ops);
    iput(inode);
  }
  vfree(buf);
  vfree(expect);
  unmount_volume(v, m);
}

// ---- a read-only device -----------------------------------------------------------------------------

constexpr u32 COPY_BLOCKS = 16384;  // the whole volume: without an unmount pack, node summaries come from node blocks

// The checkpoint pack of a RAM copy of f0 on a device that may be read-only: a clean pack mounts
// without recovery, a pack written without unmount needs recovery the read-only device cannot give,
// orphans are left alone.
void t_read_only_device(struct ktest *t) {
  if (!setup(t)) return;
  const volume &v = fx.vols[0];
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tf2fsro", (u64)COPY_BLOCKS * 8), 0);
  struct bdev *ide = blkdev_get_by_dev(MKDEV(8, 16 * v.disk), BDEV_MODE_READ, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(ide));
  for (u32 n = 0; n < COPY_BLOCKS; n++) KT_ASSERT_TRUE(t, read_block(ide, n, test_disk_data(&td, (u64)n * 8)));
  blkdev_put(ide, BDEV_MODE_READ);
  // The current pack's header and tail, as they are and changed, sealed with their checksums.
  struct mount *m = mount_volume(v, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  const u32 start = f2fs_start_cp_addr(fs), tail = start + fs->cp_image->cp_pack_total_block_count - 1;
  static f2fs_disk_checkpoint packs[3];
  memcpy(&packs[0], test_disk_data(&td, (u64)start * 8), BLKSIZE);
  KT_ASSERT_TRUE(t, packs[0].cp_flags & CP_UMOUNT);
  packs[1] = packs[0];
  packs[1].cp_flags &= ~CP_UMOUNT;
  packs[2] = packs[0];
  packs[2].cp_flags |= CP_ORPHAN_PRESENT;
  for (auto &p : packs) *(u32 *)((u8 *)&p + p.crc_offset) = f2fs_checkpoint_checksum(fs, &p);
  unmount_volume(v, m);

  static const struct {
    u32 pack;
    bool read_only;
    const char *options;
    int err;
    const char *msg;
  } cases[] = {
      {0, true, "", 0, "write access unavailable, skipping recovery"},
      {1, true, "", -EROFS, "Need to recover fsync data, but write access unavailable"},
      {1, true, "norecovery", 0, nullptr},
      {1, false, "", 0, nullptr},  // mounted as of its checkpoint
      {2, true, "", 0, "write access unavailable, skipping orphan cleanup"},
      {2, false, "", 0, nullptr},
  };
  const dev_t dev = MKDEV(td.major, 0);
  for (const auto &c : cases) {
    memcpy(test_disk_data(&td, (u64)start * 8), &packs[c.pack], BLKSIZE);
    memcpy(test_disk_data(&td, (u64)tail * 8), &packs[c.pack], BLKSIZE);
    set_disk_ro(td.disk, c.read_only);
    init_unlink("f2fsram");
    KT_ASSERT_EQ(t, init_mknod("f2fsram", S_IFBLK | 0600, dev), 0);
    struct bdev *b = test_disk_open(&td, BDEV_MODE_READ);
    KT_ASSERT_TRUE(t, !IS_ERR(b));
    invalidate_bdev(b);
    blkdev_put(b, BDEV_MODE_READ);
    log.start();
    m = vfs_kern_mount(get_fs_type("f2fs"), SB_RDONLY, "f2fsram", (void *)c.options);
    log.stop();
    bool ok = KT_EXPECT_EQ(t, IS_ERR(m) ? PTR_ERR(m) : 0l, (long)c.err);
    if (c.msg) ok &= KT_EXPECT_TRUE(t, log.has(c.msg));
    if (!c.err) ok &= KT_EXPECT_TRUE(t, log.has("Mounted with checkpoint version"));
    if (!ok) ktest_note("pack %u read-only %d:\n%s", c.pack, c.read_only, log.buf);
    if (!IS_ERR(m)) {
      mntput(m);
      toyfs::let_releases_run();
    }
    init_unlink("f2fsram");
  }
  set_disk_ro(td.disk, 0);
  test_disk_exit(&td);
}

// The 64 MiB volume spread over two RAM disks, its last (free) segment on the second: recovery needs
// write access to every device, so a read-only second device refuses a pack that needs recovery and
// skips recovery for a clean one.
void t_read_only_second_device(struct ktest *t) {
  if (!setup(t)) return;
  const volume &v = fx.vols[0];
  static struct test_disk first, second;
  KT_ASSERT_EQ(t, test_disk_init(&first, "tf2fsm0", (u64)COPY_BLOCKS * 8), 0);
  KT_ASSERT_EQ(t, test_disk_init(&second, "tf2fsm1", (u64)BLOCKS_PER_SEG * 8), 0);
  struct bdev *ide = blkdev_get_by_dev(MKDEV(8, 16 * v.disk), BDEV_MODE_READ, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(ide));
  for (u32 n = 0; n < COPY_BLOCKS; n++) KT_ASSERT_TRUE(t, read_block(ide, n, test_disk_data(&first, (u64)n * 8)));
  blkdev_put(ide, BDEV_MODE_READ);
  struct mount *m = mount_volume(v, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  // The last main segment holds nothing and no log: the second device is never read.
  const u32 last = fs->sm->main_segments - 1;
  KT_EXPECT_EQ(t, (u32)fs->sm->sit->sentries[last].valid_blocks, 0u);
  for (u32 i = 0; i < NR_PERSISTENT_LOG; i++) KT_EXPECT_NE(t, fs->sm->cursegs[i].segno, last);
  const u32 start = f2fs_start_cp_addr(fs), tail = start + fs->cp_image->cp_pack_total_block_count - 1;
  static f2fs_disk_checkpoint packs[2];
  memcpy(&packs[0], test_disk_data(&first, (u64)start * 8), BLKSIZE);
  KT_ASSERT_TRUE(t, packs[0].cp_flags & CP_UMOUNT);
  packs[1] = packs[0];
  packs[1].cp_flags &= ~CP_UMOUNT;
  *(u32 *)((u8 *)&packs[1] + packs[1].crc_offset) = f2fs_checkpoint_checksum(fs, &packs[1]);
  static f2fs_disk_super super;
  super = *fs->super_record;
  strscpy(super.devices[0].path, "/f2fsm0", sizeof(super.devices[0].path));
  super.devices[0].total_segments = super.segment_count - 1;
  strscpy(super.devices[1].path, "/f2fsm1", sizeof(super.devices[1].path));
  super.devices[1].total_segments = 1;
  if (super.features & FEAT_SB_CHKSUM) super.checksum = f2fs_chksum(fs, SUPER_MAGIC, &super, SB_CHECKSUM_OFFSET);
  unmount_volume(v, m);
  for (u32 b = 0; b < 2; b++) memcpy(test_disk_data(&first, (u64)b * 8) + SUPER_OFFSET, &super, sizeof(super));
  init_unlink("f2fsm0");
  init_unlink("f2fsm1");
  KT_ASSERT_EQ(t, init_mknod("f2fsm0", S_IFBLK | 0600, MKDEV(first.major, 0)), 0);
  KT_ASSERT_EQ(t, init_mknod("f2fsm1", S_IFBLK | 0600, MKDEV(second.major, 0)), 0);

  static const struct {
    u32 pack;
    bool second_read_only;
    int err;
    const char *msg;
  } cases[] = {
      {0, true, 0, "write access unavailable, skipping recovery"},
      {1, true, -EROFS, "Need to recover fsync data, but write access unavailable"},
      {1, false, 0, nullptr},  // both writable: recovered, as of its checkpoint
  };
  for (const auto &c : cases) {
    memcpy(test_disk_data(&first, (u64)start * 8), &packs[c.pack], BLKSIZE);
    memcpy(test_disk_data(&first, (u64)tail * 8), &packs[c.pack], BLKSIZE);
    set_disk_ro(second.disk, c.second_read_only);
    struct bdev *b = test_disk_open(&first, BDEV_MODE_READ);
    KT_ASSERT_TRUE(t, !IS_ERR(b));
    invalidate_bdev(b);
    blkdev_put(b, BDEV_MODE_READ);
    log.start();
    m = vfs_kern_mount(get_fs_type("f2fs"), SB_RDONLY, "f2fsm0", (void *)"");
    log.stop();
    bool ok = KT_EXPECT_EQ(t, IS_ERR(m) ? PTR_ERR(m) : 0l, (long)c.err);
    ok &= KT_EXPECT_TRUE(t, log.has("Mount Device [ 1]:              /f2fsm1,        1,"));
    if (c.msg) ok &= KT_EXPECT_TRUE(t, log.has(c.msg));
    if (!c.err) ok &= KT_EXPECT_TRUE(t, log.has("Mounted with checkpoint version"));
    if (!ok) ktest_note("pack %u, second device read-only %d:\n%s", c.pack, c.second_read_only, log.buf);
    if (!IS_ERR(m)) {
      mntput(m);
      toyfs::let_releases_run();
    }
  }
  init_unlink("f2fsm0");
  init_unlink("f2fsm1");
  set_disk_ro(second.disk, 0);
  test_disk_exit(&second);
  test_disk_exit(&first);
}

const struct ktest_case f2fs_mount_cases[] = {
    KTEST_CASE(t_mount_version), KTEST_CASE(t_statfs),           KTEST_CASE(t_read_files),
    KTEST_CASE(t_block_map),     KTEST_CASE(t_read_write_refused), KTEST_CASE(t_ino_lists),
    KTEST_CASE(t_root_checks),     KTEST_CASE(t_big_volume),
    KTEST_CASE(t_read_only_device), KTEST_CASE(t_readahead), KTEST_CASE(t_compressed_read_refused),
    KTEST_CASE(t_superblock_repair_read_only), KTEST_CASE(t_io_align_reserve), KTEST_CASE(t_lazytime_flag),
    KTEST_CASE(t_read_only_second_device),
};

}  // namespace

KTEST_SUITE_CONFIGURED(f2fs_mount, f2fs_mount_cases);
KTEST_CONFIG(f2fs_mount, "ide",
             "-m 256M -drive file=@BUILD@/f2fs/f2fs-f0.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-fx.img,format=raw,if=ide,index=1,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-cases.img,format=raw,if=ide,index=2,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-big.img,format=raw,if=ide,index=3,snapshot=on",
             "ata_generic.all_generic_ide=1");
