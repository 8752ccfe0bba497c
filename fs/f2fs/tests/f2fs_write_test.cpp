// f2fs writing on the host-made volumes (snapshot disks): block allocation
// moving a log with its summary and SIT updates, the log switched before the
// closed segment is classified, a block replaced through a data log that
// returns to its place, in-place writes refused outside data segments; a
// file's dnodes written with the fsync mark and waited for; write-back of
// the node mapping that does not wait, skipped below its threshold unless
// the device is over its dirty limit, its bios carrying the request's flags;
// checkpoints written by sync into alternating packs with the version
// raised and the node moved out of place, the background count of a checkpoint the balancing asks for, node pages dirtied during a
// checkpoint's write-back written by a further pass; the NAT flush into the
// journal and, at unmount with the NAT trailer, into a new copy of the
// block; checkpoint=disable (after its cleaning passes) then enable, the
// switch to read-only, and disabling refused on a read-only mount; the I/O
// statistics kinds a sync's checkpoint charges; a checkpoint halted by a metadata
// write error (a RAM disk copy failing one sector), the volume staying at its
// last good checkpoint and its discard candidates dropped; with -o discard,
// dead blocks and pre-free segments queued as discards once the pack is on
// disk, and a reused block taken out of its command; the cache-flush and
// cleaning threads started and stopped by remount; the roll-forward chain
// ended by a block of another checkpoint, and a looped one; an inode block remade by
// roll-forward counted within node creation's limits; orphans freed by a
// read-only mount and left out of the checkpoint its unmount writes; a
// truncation failing on an unreadable last block; a name added for a child
// whose preparation fails, in a block and in an inline directory; an inline
// directory with a damaged name re-inserted into blocks.
#include "f2fs_volumes.h"
#include "../dir.h"
#include "nolvo/backing-dev.h"
#include "nolvo/blkdev.h"
#include "nolvo/completion.h"
#include "nolvo/jiffies.h"
#include "nolvo/kthread.h"
#include "nolvo/writeback.h"

namespace {

using namespace f2fs_volumes;

constexpr volume F0 = {"f0", 0}, FX = {"fx", 1};

struct packs {
  u64 version[2];
  bool valid[2];
};

// Both packs as the disk holds them now.
packs read_packs(f2fs_instance *fs) {
  packs p = {};
  const u32 first = fs->super_record->cp_blkaddr;
  invalidate_mapping_pages(fs->meta_mapping, first, first + 2 * BLOCKS_PER_SEG - 1);
  for (u32 i = 0; i < 2; i++) {
    struct page *mp =
        f2fs_validate_checkpoint_pack(fs, fs->super_record->cp_blkaddr + i * BLOCKS_PER_SEG, &p.version[i]);
    p.valid[i] = mp != nullptr;
    if (mp) f2fs_put_meta_page(mp);
  }
  return p;
}

// The root's record stored into its node page: one dirty node page.
void dirty_root(struct mount *m) {
  struct inode *root = m->mnt_root->d_inode;
  f2fs_write_inode_record(root);
}

// A remount as the VFS makes it, under the superblock's lock.
int remount(struct super_block *sb, const char *options, int flags = 0) {
  down_write(&sb->s_umount);
  int err = sb->s_op->remount_fs(sb, &flags, (char *)options);
  up_write(&sb->s_umount);
  return err;
}

// The regular file of the lowest node id after the root's, referenced; or none.
struct inode *first_regular_file(struct mount *m) {
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  for (u32 nid = fs->root_ino + 1; nid < NAT_ENTRY_PER_BLOCK; nid++) {
    f2fs_node_info ni;
    if (f2fs_lookup_node_info(fs, nid, &ni) || ni.blkaddr == NULL_ADDR || ni.ino != nid) continue;
    struct inode *inode = f2fs_get_inode(m->mnt_sb, nid);
    if (IS_ERR(inode)) continue;
    if (S_ISREG(inode->i_mode)) return inode;
    iput(inode);
  }
  return nullptr;
}

u32 root_blkaddr(f2fs_instance *fs) {
  f2fs_node_info ni;
  return f2fs_lookup_node_info(fs, fs->root_ino, &ni) ? NULL_ADDR : ni.blkaddr;
}

// ---- allocation -----------------------------------------------------------------------------------------

void t_allocation(struct ktest *t) {
  struct mount *m = mount_volume(F0, 0, "mode=lfs");
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  f2fs_segment_manager *sm = fs->sm;
  f2fs_curseg *c = &sm->cursegs[CURSEG_COLD_DATA];
  // A fresh segment for the log, filled in order; lfs mode never reuses holes.
  f2fs_switch_to_new_segment(fs, CURSEG_COLD_DATA);
  const u32 segno = c->segno, off = c->next_blkoff, valid = sm->sit->sentries[segno].valid_blocks;
  const f2fs_disk_summary sum = {123, 4, 7};

  // Consecutive blocks of the log; a block given again moves the SIT bit from the old one.
  u32 a = 0, b = 0;
  KT_ASSERT_EQ(t, f2fs_allocate_block_for_write(fs, nullptr, NULL_ADDR, &a, &sum, CURSEG_COLD_DATA, nullptr), 0);
  KT_EXPECT_EQ(t, a, sm->main_blkaddr + segno * BLOCKS_PER_SEG + off);
  KT_EXPECT_EQ(t, (u32)c->next_blkoff, off + 1);
  KT_EXPECT_EQ(t, (u32)sm->sit->sentries[segno].valid_blocks, valid + 1);
  KT_EXPECT_EQ(t, c->sum_blk->entries[off].nid, 123u);
  KT_EXPECT_EQ(t, (u32)c->sum_blk->entries[off].ofs_in_node, 7u);
  KT_EXPECT_TRUE(t, test_bit(segno, sm->sit->dirty_sentries_bitmap));
  KT_ASSERT_EQ(t, f2fs_allocate_block_for_write(fs, nullptr, a, &b, &sum, CURSEG_COLD_DATA, nullptr), 0);
  KT_EXPECT_EQ(t, b, a + 1);
  KT_EXPECT_EQ(t, (u32)sm->sit->sentries[segno].valid_blocks, valid + 1);
  KT_EXPECT_FALSE(t, sm->sit->sentries[segno].live_map[off >> 3] & (0x80u >> (off & 7)));
  f2fs_free_block_address(fs, b);
  KT_EXPECT_EQ(t, (u32)sm->sit->sentries[segno].valid_blocks, valid);

  // The last block of a segment switches the log first; the closed segment is then classified.
  c->next_blkoff = BLOCKS_PER_SEG - 1;
  const u32 free_before = sm->free->free_segments;
  KT_ASSERT_EQ(t, f2fs_allocate_block_for_write(fs, nullptr, NULL_ADDR, &a, &sum, CURSEG_COLD_DATA, nullptr), 0);
  KT_EXPECT_EQ(t, a, sm->main_blkaddr + segno * BLOCKS_PER_SEG + BLOCKS_PER_SEG - 1);
  KT_EXPECT_NE(t, c->segno, segno);
  KT_EXPECT_EQ(t, (u32)c->next_blkoff, 0u);
  KT_EXPECT_EQ(t, sm->free->free_segments, free_before - 1);
  KT_EXPECT_TRUE(t, test_bit(segno, sm->dirty->dirty_segmap[DIRTY]));
  f2fs_free_block_address(fs, a);

  // A block replaced in a segment no log holds goes through the warm data log, which comes back.
  u32 victim = NULL_SEGNO;
  for (u32 type = CURSEG_HOT_DATA; type <= CURSEG_COLD_DATA && victim == NULL_SEGNO; type++)
    if (f2fs_select_victim(fs, &victim, BG_GC, type, SSR, 0)) victim = NULL_SEGNO;
  if (victim != NULL_SEGNO) {
    const f2fs_segment_entry *se = &sm->sit->sentries[victim];
    u32 hole = 0;
    while (hole < BLOCKS_PER_SEG && (se->live_map[hole >> 3] | se->ckpt_map[hole >> 3]) & (0x80u >> (hole & 7))) hole++;
    KT_ASSERT_LT(t, hole, BLOCKS_PER_SEG);
    const f2fs_curseg *warm = &sm->cursegs[CURSEG_WARM_DATA];
    const u32 warm_seg = warm->segno, warm_off = warm->next_blkoff, before = se->valid_blocks;
    const u32 target = sm->main_blkaddr + victim * BLOCKS_PER_SEG + hole;
    f2fs_swap_block_address(fs, &sum, NULL_ADDR, target, true, true, false);
    KT_EXPECT_EQ(t, warm->segno, warm_seg);
    KT_EXPECT_EQ(t, (u32)warm->next_blkoff, warm_off);
    KT_EXPECT_EQ(t, (u32)se->valid_blocks, before + 1);
    struct page *mp = f2fs_get_summary_page(fs, victim);
    KT_ASSERT_TRUE(t, !IS_ERR(mp));
    KT_EXPECT_EQ(t, ((const f2fs_disk_summary_block *)f2fs_meta_bytes(mp))->entries[hole].nid, sum.nid);
    f2fs_put_meta_page(mp);
    f2fs_free_block_address(fs, target);
  } else {
    ktest_note("no partly valid data segment to replace a block in");
  }

  // An in-place write into a node segment is refused as corruption.
  f2fs_io_request req = {};
  req.fs = fs;
  req.type = DATA;
  req.op = REQ_OP_WRITE;
  req.old_blkaddr = sm->main_blkaddr + sm->cursegs[CURSEG_HOT_NODE].segno * BLOCKS_PER_SEG;
  const f2fs_page_placement p = {};
  log.start();
  KT_EXPECT_EQ(t, f2fs_write_data_in_place(&req, p), -EUCLEAN);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("f2fs_inplace_write_data: incorrect segment("));
  KT_EXPECT_TRUE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  f2fs_clear_state(fs, SBI_NEED_FSCK);
  unmount_volume(F0, m);
}

// ---- checkpoints -------------------------------------------------------------------------------------------

// Node write bios seen at submission, and those whose pages the checkpoint's write-back count missed
// (the commit block would not wait for them).
f2fs_instance *watched_fs;
int node_bios, uncounted_node_bios;

void watch_node_bio(struct bio *bio, page_type type) {
  if (type != NODE || !op_is_write(bio_op(bio)) || !watched_fs) return;
  node_bios++;
  if (atomic_read(&watched_fs->page_counts[F2FS_WB_CP_DATA]) <= 0) uncounted_node_bios++;
}

void t_sync_checkpoints(struct ktest *t) {
  struct mount *m = mount_volume(F0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  f2fs_instance *fs = F2FS_SB(sb);
  const u64 v0 = fs->cp_image->cp_version;
  const u32 pack0 = fs->cur_cp_pack;
  // A clean instance writes nothing.
  KT_EXPECT_EQ(t, sb->s_op->sync_fs(sb, 1), 0);
  KT_EXPECT_EQ(t, fs->cp_image->cp_version, v0);
  for (u32 round = 1; round <= 2; round++) {
    const u32 old = root_blkaddr(fs);
    const f2fs_curseg *hot = &fs->sm->cursegs[CURSEG_HOT_NODE];
    const u32 expect = fs->sm->main_blkaddr + hot->segno * BLOCKS_PER_SEG + hot->next_blkoff;
    const u32 old_seg = f2fs_get_segno(fs, old), old_valid = fs->sm->sit->sentries[old_seg].valid_blocks;
    dirty_root(m);
    KT_EXPECT_TRUE(t, f2fs_is_state(fs, SBI_IS_DIRTY));
    watched_fs = fs;
    node_bios = uncounted_node_bios = 0;
    f2fs_set_submit_hook(watch_node_bio);
    const int synced = sb->s_op->sync_fs(sb, 1);
    f2fs_set_submit_hook(nullptr);
    watched_fs = nullptr;
    KT_ASSERT_EQ(t, synced, 0);
    // The node pages went out counted as checkpoint-bound, so the commit block waited for them.
    KT_EXPECT_TRUE(t, node_bios > 0);
    KT_EXPECT_EQ(t, uncounted_node_bios, 0);
    // The root directory's inode went to the hot node log, out of place, with its summary.
    KT_EXPECT_EQ(t, root_blkaddr(fs), expect);
    KT_EXPECT_EQ(t, hot->sum_blk->entries[expect - fs->sm->main_blkaddr - hot->segno * BLOCKS_PER_SEG].nid,
                 fs->root_ino);
    if (old_seg != f2fs_get_segno(fs, expect))
      KT_EXPECT_EQ(t, (u32)fs->sm->sit->sentries[old_seg].valid_blocks, old_valid - 1);
    KT_EXPECT_EQ(t, fs->cp_image->cp_version, v0 + round);
    KT_EXPECT_EQ(t, fs->cur_cp_pack, round == 1 ? 3 - pack0 : pack0);
    KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_IS_DIRTY));
    KT_EXPECT_FALSE(t, f2fs_cp_flag(fs, CP_UMOUNT));
    const packs p = read_packs(fs);
    KT_EXPECT_TRUE(t, p.valid[0] && p.valid[1]);
    KT_EXPECT_EQ(t, p.version[fs->cur_cp_pack - 1], v0 + round);
  }
  // Orphan blocks hold 1020 numbers each and move the summaries behind them.
  static const struct {
    u32 orphans, start_sum;
  } orphan_cases[] = {{1020, 2}, {1021, 3}, {0, 1}};
  for (const auto &c : orphan_cases) {
    for (u32 i = 0; i < c.orphans; i++) {
      KT_ASSERT_EQ(t, f2fs_orphan_reserve(fs), 0);
      f2fs_ino_list_add(fs, 100000 + i, ORPHAN_INO);
    }
    f2fs_set_state(fs, SBI_IS_DIRTY);
    KT_ASSERT_EQ(t, sb->s_op->sync_fs(sb, 1), 0);
    KT_EXPECT_EQ(t, fs->cp_image->cp_pack_start_sum, c.start_sum + f2fs_cp_payload(fs));
    KT_EXPECT_EQ(t, f2fs_cp_flag(fs, CP_ORPHAN_PRESENT), c.orphans != 0);
    for (u32 i = 0; i < c.orphans; i++) {
      f2fs_ino_list_remove(fs, 100000 + i, ORPHAN_INO);
      f2fs_orphan_unreserve(fs);
    }
  }
  const u32 sync_total = fs->cp_image->cp_pack_total_block_count;
  unmount_volume(F0, m);
  // The unmount wrote an unmount checkpoint, three node summary blocks longer; the next mount takes it
  // and reads the root.
  log.start();
  m = mount_volume(F0, SB_RDONLY);
  log.stop();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  fs = F2FS_SB(m->mnt_sb);
  KT_EXPECT_GT(t, fs->cp_image->cp_version, v0 + 2);
  KT_EXPECT_TRUE(t, f2fs_cp_flag(fs, CP_UMOUNT));
  KT_EXPECT_EQ(t, fs->cp_image->cp_pack_total_block_count, sync_total + 3);
  KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  KT_EXPECT_TRUE(t, S_ISDIR(m->mnt_root->d_inode->i_mode));
  KT_EXPECT_TRUE(t, log.has("Mounted with checkpoint version = "));
  unmount_volume(F0, m);
}

// A checkpoint the balancing asks for counts as a background one whoever runs it (here the case's
// task, not the cleaning thread); one a sync asks for counts only among all checkpoints.
void t_background_checkpoint_count(struct ktest *t) {
  struct mount *m = mount_volume(F0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  f2fs_instance *fs = F2FS_SB(sb);
  if (fs->stat) {
    const u32 all = fs->stat->cp_count, bg = fs->stat->bg_cp_count;
    dirty_root(m);
    KT_EXPECT_EQ(t, sb->s_op->sync_fs(sb, 1), 0);
    KT_EXPECT_EQ(t, fs->stat->cp_count, all + 1);
    KT_EXPECT_EQ(t, fs->stat->bg_cp_count, bg);
    // Nothing presses but the checkpoint interval, which has passed.
    const u32 interval = fs->cp_interval;
    fs->cp_interval = 0;
    fs->last_event_ticks[(u32)f2fs_event::checkpoint] = jiffies - 2;
    dirty_root(m);
    f2fs_balance_background(fs, false);
    fs->cp_interval = interval;
    KT_EXPECT_EQ(t, fs->stat->cp_count, all + 2);
    KT_EXPECT_EQ(t, fs->stat->bg_cp_count, bg + 1);
  } else {
    KT_FAIL(t, "no status record");
  }
  unmount_volume(F0, m);
}

void t_nat_flush(struct ktest *t) {
  struct mount *m = mount_volume(F0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  f2fs_node_manager *nm = fs->nm;
  const f2fs_disk_journal *journal = fs->sm->cursegs[CURSEG_HOT_DATA].journal;
  // The nodes of NAT block 0 that have a block, marked dirty with their own addresses.
  f2fs_node_info nodes[8];
  u32 n = 0;
  for (u32 nid = fs->root_ino; nid < NAT_ENTRY_PER_BLOCK && n < 8; nid++) {
    f2fs_node_info ni;
    if (!f2fs_lookup_node_info(fs, nid, &ni) && ni.blkaddr != NULL_ADDR) nodes[n++] = ni;
  }
  KT_ASSERT_GE(t, n, 5u);
  auto dirty = [&](u32 count) {
    for (u32 i = 0; i < count; i++) f2fs_set_node_blkaddr(fs, &nodes[i], nodes[i].blkaddr, false);
  };
  KT_ASSERT_TRUE(t, f2fs_cp_flag(fs, CP_NAT_BITS));
  const u8 copy0 = nm->nat_copy_bitmap[0] & 0x80;

  // A sync checkpoint's flush puts a small set into the journal.
  dirty(5);
  KT_EXPECT_EQ(t, nm->nat_dirty_count, 5u);
  const f2fs_cp_request sync = {CP_REASON_SYNC, 0, 0, 0}, umount = {CP_REASON_UMOUNT, 0, 0, 0};
  KT_ASSERT_EQ(t, f2fs_nat_flush(fs, &sync), 0);
  KT_EXPECT_EQ(t, nm->nat_dirty_count, 0u);
  KT_EXPECT_GE(t, (u32)journal->count, 5u);
  for (u32 i = 0; i < 5; i++)
    KT_EXPECT_GE(t, f2fs_journal_find_slot(fs->sm->cursegs[CURSEG_HOT_DATA].journal, 0, nodes[i].nid, false), 0);
  KT_EXPECT_EQ(t, nm->nat_copy_bitmap[0] & 0x80, copy0);

  // With the NAT trailer an unmount flush empties the journal into a new copy of the block.
  dirty(2);
  KT_ASSERT_EQ(t, f2fs_nat_flush(fs, &umount), 0);
  KT_EXPECT_EQ(t, (u32)journal->count, 0u);
  KT_EXPECT_NE(t, nm->nat_copy_bitmap[0] & 0x80, copy0);
  KT_EXPECT_EQ(t, nm->full_block_bits[0] & 1, 0);
  KT_EXPECT_EQ(t, nm->empty_block_bits[0] & 1, 0);
  // The new copy answers once the cache is dropped.
  f2fs_shed_clean_nats(fs, ~0u);
  for (u32 i = 0; i < n; i++) {
    f2fs_node_info ni;
    KT_EXPECT_EQ(t, f2fs_lookup_node_info(fs, nodes[i].nid, &ni), 0);
    KT_EXPECT_EQ(t, ni.blkaddr, nodes[i].blkaddr);
    KT_EXPECT_EQ(t, ni.ino, nodes[i].ino);
  }
  unmount_volume(F0, m);
  // The unmount checkpoint recorded the copy: the next mount reads the same entries.
  m = mount_volume(F0, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  for (u32 i = 0; i < n; i++) {
    f2fs_node_info ni;
    KT_EXPECT_EQ(t, f2fs_lookup_node_info(F2FS_SB(m->mnt_sb), nodes[i].nid, &ni), 0);
    KT_EXPECT_EQ(t, ni.blkaddr, nodes[i].blkaddr);
  }
  unmount_volume(F0, m);
}

void t_disable_enable(struct ktest *t) {
  struct mount *m = mount_volume(FX, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  f2fs_instance *fs = F2FS_SB(sb);
  const u64 v0 = fs->cp_image->cp_version;
  const u32 gc_calls = fs->stat->call_count;
  log.start();
  KT_ASSERT_EQ(t, remount(sb, "checkpoint=disable"), 0);
  log.stop();
  KT_EXPECT_TRUE(t, f2fs_is_state(fs, SBI_CP_DISABLED));
  KT_EXPECT_TRUE(t, log.has("Start checkpoint disabled!"));
  // Foreground cleaning ran first (its own checkpoints may move the version more than once); the
  // last pack on disk is the pausing checkpoint, which carries the disabled flag.
  KT_EXPECT_GT(t, fs->stat->call_count, gc_calls);
  const u64 v1 = fs->cp_image->cp_version;
  KT_EXPECT_GT(t, v1, v0);
  KT_EXPECT_TRUE(t, f2fs_cp_flag(fs, CP_DISABLED));
  KT_EXPECT_EQ(t, read_packs(fs).version[fs->cur_cp_pack - 1], v1);
  // While disabled nothing is written, whatever the reason.
  dirty_root(m);
  KT_EXPECT_EQ(t, sb->s_op->sync_fs(sb, 1), 0);
  const f2fs_cp_request umount = {CP_REASON_UMOUNT, 0, 0, 0};
  KT_EXPECT_EQ(t, f2fs_run_checkpoint(fs, &umount), 0);
  KT_EXPECT_EQ(t, fs->cp_image->cp_version, v1);
  KT_EXPECT_EQ(t, read_packs(fs).version[fs->cur_cp_pack - 1], v1);
  // Enabling writes a checkpoint without the flag.
  KT_ASSERT_EQ(t, remount(sb, "checkpoint=enable"), 0);
  KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_CP_DISABLED));
  KT_EXPECT_FALSE(t, f2fs_cp_flag(fs, CP_DISABLED));
  const u64 v2 = fs->cp_image->cp_version;
  KT_EXPECT_GT(t, v2, v1);
  KT_EXPECT_EQ(t, read_packs(fs).version[fs->cur_cp_pack - 1], v2);
  // Switching to read-only writes an unmount checkpoint.
  KT_ASSERT_EQ(t, remount(sb, "", SB_RDONLY), 0);
  KT_EXPECT_GT(t, fs->cp_image->cp_version, v2);
  KT_EXPECT_TRUE(t, f2fs_cp_flag(fs, CP_UMOUNT));
  // Disabling while switching a read-only mount to read-write is refused and the old options stay.
  unmount_volume(FX, m);
  m = mount_volume(FX, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  sb = m->mnt_sb;
  log.start();
  KT_EXPECT_EQ(t, remount(sb, "checkpoint=disable"), -EINVAL);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("checkpoint=disable on readonly fs"));
  KT_EXPECT_FALSE(t, f2fs_test_opt(F2FS_SB(sb), OPT_DISABLE_CHECKPOINT));
  KT_EXPECT_TRUE(t, sb_rdonly(sb));
  unmount_volume(FX, m);
  // A read-only mount that asks for it is refused the same way.
  log.start();
  m = mount_volume(FX, SB_RDONLY, "checkpoint=disable");
  log.stop();
  KT_EXPECT_EQ(t, IS_ERR(m) ? PTR_ERR(m) : 0l, (long)-EINVAL);
  KT_EXPECT_TRUE(t, log.has("checkpoint=disable on readonly fs"));
  if (!IS_ERR(m)) unmount_volume(FX, m);
  else init_unlink(node_name(FX));
  // A volume unmounted with checkpoints disabled keeps its pausing pack: a read-only mount takes it
  // (enabling writes nothing there), the next read-write mount enables them with a checkpoint.
  m = mount_volume(FX, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  KT_ASSERT_EQ(t, remount(m->mnt_sb, "checkpoint=disable"), 0);
  unmount_volume(FX, m);
  m = mount_volume(FX, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  fs = F2FS_SB(m->mnt_sb);
  KT_EXPECT_TRUE(t, f2fs_cp_flag(fs, CP_DISABLED));
  KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_CP_DISABLED));
  unmount_volume(FX, m);
  m = mount_volume(FX, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  fs = F2FS_SB(m->mnt_sb);
  KT_EXPECT_FALSE(t, f2fs_cp_flag(fs, CP_DISABLED));
  KT_EXPECT_EQ(t, read_packs(fs).version[fs->cur_cp_pack - 1], fs->cp_image->cp_version);
  unmount_volume(FX, m);
}

// With the statistics on, a sync charges the checkpoint's writes to their kinds: the root's dirty record
// as checkpoint node bytes, the pack as checkpoint metadata bytes; nothing is charged to the application
// or to cleaning, and every write counter holds whole blocks.
void t_iostat_kinds(struct ktest *t) {
  struct mount *m = mount_volume(FX, 0, "background_gc=off");
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  f2fs_instance *fs = F2FS_SB(sb);
  f2fs_iostat_switch(fs, true);
  dirty_root(m);
  KT_EXPECT_EQ(t, sb->s_op->sync_fs(sb, 1), 0);
  KT_EXPECT_GE(t, fs->iostat[FS_CP_NODE_IO], (u64)BLKSIZE);
  KT_EXPECT_GE(t, fs->iostat[FS_CP_META_IO], 2ull * BLKSIZE);
  static const f2fs_io_type none[] = {APP_DIRECT_IO, APP_WRITE_IO, APP_MAPPED_IO, FS_GC_DATA_IO, FS_GC_NODE_IO,
                                      APP_READ_IO, APP_DIRECT_READ_IO, FS_GDATA_READ_IO, FS_CDATA_READ_IO};
  for (f2fs_io_type k : none)
    if (!KT_EXPECT_EQ(t, fs->iostat[k], 0ull)) ktest_note("counter %u", (u32)k);
  for (u32 k = APP_DIRECT_IO; k <= FS_CP_META_IO; k++)
    if (!KT_EXPECT_EQ(t, fs->iostat[k] % BLKSIZE, 0ull)) ktest_note("counter %u", k);
  f2fs_iostat_switch(fs, false);
  unmount_volume(FX, m);
}

// A copy of the 64 MiB volume on a RAM disk that advertises discard (its commands are only queued),
// mounted with the options; the mount or an error pointer.
constexpr u32 RAM_BLOCKS = 16384;
struct test_disk ram;

struct mount *mount_ram_copy(struct ktest *t, const char *options) {
  if (!KT_EXPECT_EQ(t, test_disk_init(&ram, "tf2fswr", (u64)RAM_BLOCKS * 8), 0)) return (struct mount *)ERR_PTR(-EIO);
  blk_queue_max_discard_sectors(ram.disk->queue, 2 * BLOCKS_PER_SEG * 8);
  struct bdev *ide = blkdev_get_by_dev(MKDEV(8, 16 * F0.disk), BDEV_MODE_READ, nullptr);
  bool copied = !IS_ERR(ide);
  for (u32 n = 0; n < RAM_BLOCKS && copied; n++) copied = read_block(ide, n, test_disk_data(&ram, (u64)n * 8));
  if (!IS_ERR(ide)) blkdev_put(ide, BDEV_MODE_READ);
  init_unlink("f2fswr");
  if (!KT_EXPECT_TRUE(t, copied) || !KT_EXPECT_EQ(t, init_mknod("f2fswr", S_IFBLK | 0600, MKDEV(ram.major, 0)), 0)) {
    test_disk_exit(&ram);
    return (struct mount *)ERR_PTR(-EIO);
  }
  return vfs_kern_mount(get_fs_type("f2fs"), 0, "f2fswr", (void *)options);
}

void drop_ram_copy() {
  init_unlink("f2fswr");
  test_disk_exit(&ram);
}

// The first block of the pack the next checkpoint writes fails: the checkpoint halts, the candidates
// it collected are forgotten, and the volume stays at its last good checkpoint.
void t_halted_checkpoint(struct ktest *t) {
  struct mount *m = mount_ram_copy(t, "discard");
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  f2fs_instance *fs = F2FS_SB(sb);
  const packs before = read_packs(fs);
  const u64 v0 = fs->cp_image->cp_version;
  const u32 old_root = root_blkaddr(fs);
  ram.md.b.error_sector = (u64)(fs->super_record->cp_blkaddr + (fs->cur_cp_pack == 1 ? BLOCKS_PER_SEG : 0)) * 8;
  ram.md.b.error_status = BLK_STS_IOERR;
  dirty_root(m);
  log.start();
  KT_EXPECT_EQ(t, sb->s_op->sync_fs(sb, 1), -EIO);
  log.stop();
  KT_EXPECT_TRUE(t, f2fs_checkpoint_error(fs));
  // The root's old block was a candidate; no discard is queued for a pack that never landed.
  KT_EXPECT_NE(t, root_blkaddr(fs), old_root);
  KT_EXPECT_EQ(t, fs->dcc->nr_discards, 0u);
  KT_EXPECT_TRUE(t, list_empty(&fs->dcc->entry_list));
  KT_EXPECT_EQ(t, fs->dcc->undiscard_blks, 0u);
  // Halted: every later checkpoint fails and sync reports nothing more.
  const f2fs_cp_request sync = {CP_REASON_SYNC, 0, 0, 0};
  KT_EXPECT_EQ(t, f2fs_run_checkpoint(fs, &sync), -EIO);
  KT_EXPECT_EQ(t, sb->s_op->sync_fs(sb, 1), 0);
  mntput(m);
  toyfs::let_releases_run();
  // The disk keeps both old packs; the next mount takes the last good checkpoint.
  ram.md.b.error_sector = ~0ull;
  m = vfs_kern_mount(get_fs_type("f2fs"), SB_RDONLY, "f2fswr", (void *)"");
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  fs = F2FS_SB(m->mnt_sb);
  const packs after = read_packs(fs);
  KT_EXPECT_TRUE(t, after.valid[0] == before.valid[0] && after.version[0] == before.version[0]);
  KT_EXPECT_TRUE(t, after.valid[1] == before.valid[1] && after.version[1] == before.version[1]);
  KT_EXPECT_EQ(t, fs->cp_image->cp_version, v0);
  KT_EXPECT_TRUE(t, S_ISDIR(m->mnt_root->d_inode->i_mode));
  mntput(m);
  toyfs::let_releases_run();
  drop_ram_copy();
}

// The first regular file of more than one block whose block 0 is on disk (a reference), and that block.
struct inode *first_file_with_blocks(struct mount *m, u32 *block0) {
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  for (u32 nid = fs->root_ino + 1; nid < NAT_ENTRY_PER_BLOCK; nid++) {
    f2fs_node_info ni;
    if (f2fs_lookup_node_info(fs, nid, &ni) || ni.blkaddr == NULL_ADDR || ni.ino != nid) continue;
    struct inode *inode = f2fs_get_inode(m->mnt_sb, nid);
    if (IS_ERR(inode)) continue;
    if (S_ISREG(inode->i_mode) && !f2fs_inode_has_state(inode, FI_INLINE_DATA) && i_size_read(inode) > BLKSIZE) {
      *block0 = NULL_ADDR;
      f2fs_dnode_handle dn;
      f2fs_dnode_handle_init(&dn, fs, nid, nullptr, nullptr, 0);
      dn.inode = inode;
      if (!f2fs_find_dnode_for_index(&dn, 0, DNODE_LOOKUP)) {
        *block0 = dn.data_blkaddr;
        f2fs_dnode_handle_release(&dn);
      }
      if (*block0 != NULL_ADDR && *block0 != NEW_ADDR) return inode;
    }
    iput(inode);
  }
  return nullptr;
}

// The file's record stored and its dnodes written with the fsync mark and waited for; their sequence.
u32 fsync_dnodes(struct ktest *t, f2fs_instance *fs, struct inode *file) {
  KT_EXPECT_EQ(t, f2fs_write_inode_record(file), 0);
  struct writeback_request wbc = {};
  wbc.mode = SYNC_ALL;
  wbc.pages_to_write = 0x7fffffff;
  u32 seq = 0;
  KT_EXPECT_EQ(t, f2fs_write_fsync_dnodes(fs, file, &wbc, false, &seq), 0);
  KT_EXPECT_EQ(t, f2fs_wait_fsync_node_writeback(fs, seq), 0);
  return seq;
}

// ---- node pages dirtied during a checkpoint ---------------------------------------------------------------

struct checkpointer {
  f2fs_instance *fs;
  int result;
  struct completion done;
};

int checkpointer_fn(void *data) {
  checkpointer *c = (checkpointer *)data;
  const f2fs_cp_request sync = {CP_REASON_SYNC, 0, 0, 0};
  c->result = f2fs_run_checkpoint(c->fs, &sync);
  complete(&c->done);
  return 0;
}

u32 node_blkaddr(f2fs_instance *fs, u32 nid) {
  f2fs_node_info ni;
  return f2fs_lookup_node_info(fs, nid, &ni) ? NULL_ADDR : ni.blkaddr;
}

int dirty_nodes(f2fs_instance *fs) { return atomic_read(&fs->page_counts[F2FS_DIRTY_NODES]); }

// Node pages are dirtied while a checkpoint writes them back (the flusher stores inode records into
// them without cp_rwsem): a pass that leaves as many dirty pages as it found is followed by another,
// and the checkpoint succeeds.  The pass is held on one dirty indirect node (its first round writes
// indirect nodes, in index order) while an indirect node of a lower index, which it has gone by, is
// dirtied.  A pass that puts back every page it takes (the roll-forward state bit set) would be
// repeated forever: it ends the checkpoint with -ENOSPC.
void t_nodes_dirtied_during_checkpoint(struct ktest *t) {
  struct mount *m = mount_volume(F0, 0, "background_gc=off");
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  f2fs_instance *fs = F2FS_SB(sb);
  u32 block0;
  struct inode *file = first_file_with_blocks(m, &block0);
  KT_ASSERT_TRUE(t, file != nullptr);
  // The file's two indirect nodes, each with a direct node under it.
  for (u32 level = 0; level < 2; level++) {
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init_inode(&dn, file);
    down_read(&fs->cp_rwsem);
    int err = f2fs_find_dnode_for_index(&dn, 0, DNODE_LOOKUP);
    if (!err) {
      const u64 first_indirect = dn.geometry.addrs_per_inode + 2ull * NIDS_PER_BLOCK;
      f2fs_dnode_handle_release(&dn);
      f2fs_dnode_handle_init_inode(&dn, file);
      err = f2fs_find_dnode_for_index(&dn, first_indirect + level * (u64)NIDS_PER_BLOCK * NIDS_PER_BLOCK, DNODE_ALLOC);
      if (!err) f2fs_dnode_handle_release(&dn);
    }
    up_read(&fs->cp_rwsem);
    KT_ASSERT_EQ(t, err, 0);
  }
  struct page *ipage = f2fs_read_node_page(fs, (u32)file->i_ino);
  KT_ASSERT_TRUE(t, !IS_ERR(ipage));
  const u32 first = f2fs_node_of(ipage)->inode.nid[2], second = f2fs_node_of(ipage)->inode.nid[3];
  f2fs_put_node_page(ipage, true);
  KT_ASSERT_TRUE(t, first && second);
  const u32 held_nid = max(first, second), behind_nid = min(first, second);
  KT_ASSERT_EQ(t, sb->s_op->sync_fs(sb, 1), 0);
  KT_ASSERT_EQ(t, dirty_nodes(fs), 0);

  struct page *held = f2fs_read_node_page(fs, held_nid);
  KT_ASSERT_TRUE(t, !IS_ERR(held));
  f2fs_node_page_mark_dirty(held);
  const u64 v0 = fs->cp_image->cp_version;
  const u32 behind_addr = node_blkaddr(fs, behind_nid);
  static checkpointer c;
  c.fs = fs;
  init_completion(&c.done);
  KT_ASSERT_TRUE(t, !IS_ERR(kthread_run(checkpointer_fn, &c, "f2fs-cp")));
  // Only the checkpoint's write-back waits for the page: the flusher's only tries its lock.
  while (!page_flag_test(held, PG_waiters) && !completion_done(&c.done)) schedule();
  KT_EXPECT_FALSE(t, completion_done(&c.done));
  struct page *behind = f2fs_read_node_page(fs, behind_nid);
  KT_ASSERT_TRUE(t, !IS_ERR(behind));
  f2fs_node_page_mark_dirty(behind);
  f2fs_put_node_page(behind, true);
  f2fs_put_node_page(held, true);
  wait_for_completion(&c.done);
  KT_EXPECT_EQ(t, c.result, 0);
  KT_EXPECT_EQ(t, dirty_nodes(fs), 0);
  KT_EXPECT_EQ(t, fs->cp_image->cp_version, v0 + 1);
  KT_EXPECT_NE(t, node_blkaddr(fs, behind_nid), behind_addr);
  KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_IS_DIRTY));

  // Nothing can be written: the checkpoint ends, the page stays dirty for the next one.
  const f2fs_cp_request sync = {CP_REASON_SYNC, 0, 0, 0};
  dirty_root(m);
  f2fs_set_state(fs, SBI_POR_DOING);
  KT_EXPECT_EQ(t, f2fs_run_checkpoint(fs, &sync), -ENOSPC);
  f2fs_clear_state(fs, SBI_POR_DOING);
  KT_EXPECT_EQ(t, dirty_nodes(fs), 1);
  KT_EXPECT_EQ(t, f2fs_run_checkpoint(fs, &sync), 0);
  KT_EXPECT_EQ(t, dirty_nodes(fs), 0);
  KT_EXPECT_EQ(t, fs->cp_image->cp_version, v0 + 2);

  // The nodes go again; the file is as it was.
  KT_EXPECT_EQ(t, f2fs_truncate_file_blocks(file, (u64)i_size_read(file), true), 0);
  iput(file);
  unmount_volume(F0, m);
}

// A file fsynced after the last checkpoint whose chain block cannot be read: a read-write mount
// fails its roll-forward with -5, is tried once more without recovery and mounts marked for fsck;
// a read-only mount with norecovery only checks the chain and mounts although it cannot be read.
void t_roll_forward_retry(struct ktest *t) {
  struct mount *m = mount_ram_copy(t, "");
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct inode *file = first_regular_file(m);
  KT_ASSERT_TRUE(t, file != nullptr);
  fsync_dnodes(t, fs, file);
  f2fs_node_info ni;
  KT_ASSERT_EQ(t, f2fs_lookup_node_info(fs, (u32)file->i_ino, &ni), 0);
  iput(file);
  // No checkpoint follows: the chain is the next mount's to replay.
  f2fs_halt_checkpoints(fs, false);
  mntput(m);
  toyfs::let_releases_run();

  ram.md.b.error_sector = (u64)ni.blkaddr * 8;
  ram.md.b.error_status = BLK_STS_IOERR;
  static const struct {
    int flags;
    const char *options;
    const char *msg;  // printed, or null
  } cases[] = {
      {SB_RDONLY, "norecovery", nullptr},
      {0, "", "Cannot recover all fsync data errno=-5"},
  };
  for (const auto &c : cases) {
    log.start();
    m = vfs_kern_mount(get_fs_type("f2fs"), c.flags, "f2fswr", (void *)c.options);
    log.stop();
    bool ok = KT_EXPECT_FALSE(t, IS_ERR(m));
    if (c.msg) ok &= KT_EXPECT_EQ(t, log.count(c.msg), 1u);
    ok &= KT_EXPECT_EQ(t, log.count("Mounted with checkpoint version"), 1u);
    if (!IS_ERR(m)) {
      ok &= KT_EXPECT_EQ(t, f2fs_is_state(F2FS_SB(m->mnt_sb), SBI_NEED_FSCK), c.msg != nullptr);
      ram.md.b.error_sector = ~0ull;  // the block is the log's next: let the unmount write it
      mntput(m);
      toyfs::let_releases_run();
      ram.md.b.error_sector = (u64)ni.blkaddr * 8;
    }
    if (!ok) ktest_note("\"%s\" flags %d:\n%s", c.options, c.flags, log.buf);
  }
  ram.md.b.error_sector = ~0ull;
  drop_ram_copy();
}

// norecovery at a remount is judged by the state the filesystem is in while the text is parsed:
// refused on the way from read-write to read-only, taken once read-only.
void t_remount_norecovery(struct ktest *t) {
  struct mount *m = mount_volume(F0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  KT_EXPECT_EQ(t, remount(sb, "norecovery", SB_RDONLY), -EINVAL);
  KT_EXPECT_FALSE(t, sb_rdonly(sb));
  KT_EXPECT_FALSE(t, f2fs_test_opt(F2FS_SB(sb), OPT_NORECOVERY));
  KT_EXPECT_EQ(t, remount(sb, "", SB_RDONLY), 0);
  sb->s_flags |= SB_RDONLY;  // as the VFS sets it after the filesystem's remount
  KT_EXPECT_EQ(t, remount(sb, "norecovery", SB_RDONLY), 0);
  KT_EXPECT_TRUE(t, f2fs_test_opt(F2FS_SB(sb), OPT_NORECOVERY));
  unmount_volume(F0, m);
}

// The kilobytes written over the volume's life survive an unmount: the unmount checkpoint stores
// them in the hot node log's journal and the next mount reads them back.
void t_lifetime_kbytes(struct ktest *t) {
  struct mount *m = mount_volume(F0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  dirty_root(m);
  KT_EXPECT_EQ(t, m->mnt_sb->s_op->sync_fs(m->mnt_sb, 1), 0);
  const u64 before = f2fs_lifetime_write_kbytes(fs);
  KT_EXPECT_GT(t, before, 0ull);
  unmount_volume(F0, m);
  m = mount_volume(F0, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  fs = F2FS_SB(m->mnt_sb);
  KT_EXPECT_TRUE(t, f2fs_cp_flag(fs, CP_UMOUNT));
  KT_EXPECT_GE(t, f2fs_lifetime_write_kbytes(fs), before);
  unmount_volume(F0, m);
}

// The prepared command covering blkaddr, or none.
f2fs_discard_cmd *command_at(f2fs_instance *fs, u32 blkaddr) {
  f2fs_rb_entry *e = f2fs_rb_lookup(&fs->dcc->root, nullptr, blkaddr);
  return e ? container_of(e, f2fs_discard_cmd, rb) : nullptr;
}

// A truncation inside a block whose block cannot be read fails with the read's error rather than keeping
// the stale tail beyond the new size.
void t_truncate_unreadable_tail(struct ktest *t) {
  struct mount *m = mount_ram_copy(t, "");
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  u32 block0 = NULL_ADDR;
  struct inode *file = first_file_with_blocks(m, &block0);
  KT_ASSERT_TRUE(t, file != nullptr);
  truncate_inode_pages(file->i_mapping, 0);
  ram.md.b.error_sector = (u64)block0 * 8;
  ram.md.b.error_status = BLK_STS_IOERR;
  inode_lock(file);
  i_size_write(file, 100);
  const int err = f2fs_truncate_to_size(file);
  inode_unlock(file);
  ram.md.b.error_sector = ~0ull;
  KT_EXPECT_EQ(t, err, -EIO);
  iput(file);
  mntput(m);
  toyfs::let_releases_run();
  drop_ram_copy();
}

// The status record counts the blocks a cleaning pass tried to move, not those the segment held: a file
// whose cleaning lock is taken keeps its blocks, which are not counted; the pass is one cleaning call
// and no background one.
void t_gc_counts_tried_blocks(struct ktest *t) {
  struct mount *m = mount_ram_copy(t, "background_gc=off");
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  u32 block0 = NULL_ADDR;
  struct inode *file = first_file_with_blocks(m, &block0);
  KT_ASSERT_TRUE(t, file != nullptr);
  const u32 segno = f2fs_get_segno(fs, block0);
  u32 valid = 0;  // of the whole section
  const u32 first = segno - segno % fs->segs_per_sec;
  for (u32 n = 0; n < fs->segs_per_sec; n++) valid += fs->sm->sit->sentries[first + n].valid_blocks;
  const f2fs_stat_record before = *fs->stat;
  down_write(&F2FS_I(file)->i_gc_rwsem[1]);
  down_write(&fs->gc_lock);
  for (u32 type = 0; type < NR_PERSISTENT_LOG; type++)  // the block's section holds no log
    f2fs_move_log_for_resize(fs, type, first, first + fs->segs_per_sec - 1);
  const int err = f2fs_run_gc(fs, true, false, true, segno);
  up_write(&F2FS_I(file)->i_gc_rwsem[1]);
  KT_EXPECT_EQ(t, err, -EAGAIN);  // the file's blocks stay: no section freed
  KT_EXPECT_GT(t, fs->gc_rwsem_skips, 0ull);
  KT_EXPECT_EQ(t, fs->stat->data_segs, before.data_segs + 1);
  KT_EXPECT_LT(t, fs->stat->data_blks - before.data_blks, valid);
  KT_EXPECT_EQ(t, fs->stat->call_count, before.call_count + 1);
  KT_EXPECT_EQ(t, fs->stat->bg_gc, before.bg_gc);
  iput(file);
  mntput(m);
  toyfs::let_releases_run();
  drop_ram_copy();
}

// A node section is cleaned by rewriting its node pages at once: the file's inode block gets a new
// address in the NAT, the section is free, the pass counts a node segment, and the waiting-writer count
// the foreground moves raised is back at 0.
void t_gc_moves_node_segment(struct ktest *t) {
  struct mount *m = mount_ram_copy(t, "background_gc=off");
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  u32 block0 = NULL_ADDR;
  struct inode *file = first_file_with_blocks(m, &block0);
  KT_ASSERT_TRUE(t, file != nullptr);
  f2fs_node_info ni;
  KT_ASSERT_EQ(t, f2fs_lookup_node_info(fs, (u32)file->i_ino, &ni), 0);
  const u32 segno = f2fs_get_segno(fs, ni.blkaddr);
  const u32 first = segno - segno % fs->segs_per_sec;
  KT_ASSERT_GE(t, (u32)fs->sm->sit->sentries[segno].type, CURSEG_HOT_NODE);
  const f2fs_stat_record before = *fs->stat;
  down_write(&fs->gc_lock);
  for (u32 type = 0; type < NR_PERSISTENT_LOG; type++)  // the node's section holds no log
    f2fs_move_log_for_resize(fs, type, first, first + fs->segs_per_sec - 1);
  KT_EXPECT_EQ(t, f2fs_run_gc(fs, true, false, true, segno), 0);
  for (u32 n = 0; n < fs->segs_per_sec; n++) KT_EXPECT_EQ(t, fs->sm->sit->sentries[first + n].valid_blocks, 0u);
  f2fs_node_info now;
  KT_EXPECT_EQ(t, f2fs_lookup_node_info(fs, (u32)file->i_ino, &now), 0);
  KT_EXPECT_NE(t, now.blkaddr, ni.blkaddr);
  KT_EXPECT_EQ(t, fs->stat->node_segs, before.node_segs + 1);
  KT_EXPECT_GT(t, fs->stat->node_blks, before.node_blks);
  KT_EXPECT_EQ(t, atomic_read(&fs->sync_node_writers), 0);
  KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  iput(file);
  mntput(m);
  toyfs::let_releases_run();
  drop_ram_copy();
}

// A compressed file's pages are never read in plain form: cleaning moves its blocks raw, through the
// metadata cache, into the cleaning log. The section becomes free, block 0 keeps its bytes at its new
// address, and no page of the file was read into its cache.
void t_gc_moves_raw_blocks(struct ktest *t) {
  struct mount *m = mount_ram_copy(t, "background_gc=off");
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  f2fs_instance *fs = F2FS_SB(sb);
  u32 block0 = NULL_ADDR;
  struct inode *file = first_file_with_blocks(m, &block0);
  KT_ASSERT_TRUE(t, file != nullptr);
  static u8 before[BLKSIZE];
  memcpy(before, test_disk_data(&ram, (u64)block0 * 8), BLKSIZE);
  truncate_inode_pages(file->i_mapping, 0);
  F2FS_I(file)->state_bits |= 1ul << FI_COMPRESSED_FILE;
  const u32 segno = f2fs_get_segno(fs, block0);
  const u32 first = segno - segno % fs->segs_per_sec;
  down_write(&fs->gc_lock);
  for (u32 type = 0; type < NR_PERSISTENT_LOG; type++)  // the block's section holds no log
    f2fs_move_log_for_resize(fs, type, first, first + fs->segs_per_sec - 1);
  KT_EXPECT_EQ(t, f2fs_run_gc(fs, true, false, true, segno), 0);
  for (u32 n = 0; n < fs->segs_per_sec; n++) KT_EXPECT_EQ(t, fs->sm->sit->sentries[first + n].valid_blocks, 0u);
  u32 moved = NULL_ADDR;
  f2fs_dnode_handle dn;
  f2fs_dnode_handle_init(&dn, fs, (u32)file->i_ino, nullptr, nullptr, 0);
  dn.inode = file;
  if (KT_EXPECT_EQ(t, f2fs_find_dnode_for_index(&dn, 0, DNODE_LOOKUP), 0)) {
    moved = dn.data_blkaddr;
    f2fs_dnode_handle_release(&dn);
  }
  KT_EXPECT_NE(t, moved, block0);
  KT_EXPECT_TRUE(t, f2fs_check_block_address(fs, moved, DATA_GENERIC_ENHANCE));
  struct page *p0 = find_get_page(file->i_mapping, 0);
  KT_EXPECT_TRUE(t, !p0 || !PageUptodate(p0));
  if (p0) put_page(p0);
  KT_ASSERT_EQ(t, sb->s_op->sync_fs(sb, 1), 0);
  KT_EXPECT_EQ(t, memcmp(test_disk_data(&ram, (u64)moved * 8), before, BLKSIZE), 0);
  KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  F2FS_I(file)->state_bits &= ~(1ul << FI_COMPRESSED_FILE);
  iput(file);
  mntput(m);
  toyfs::let_releases_run();
  drop_ram_copy();
}

// With -o discard, blocks the last pack still held become commands once the next pack is on disk:
// node blocks moved by each sync, and a whole segment of overwritten blocks, pre-free until then.
// Nothing piles up between checkpoints, and a block taken by a log has its pending discard withdrawn.
void t_discard_at_checkpoint(struct ktest *t) {
  struct mount *m = mount_ram_copy(t, "discard,mode=lfs");
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  f2fs_instance *fs = F2FS_SB(sb);
  f2fs_segment_manager *sm = fs->sm;
  f2fs_discard_control *dcc = fs->dcc;
  const auto settled = [&](const char *when) {
    bool ok = KT_EXPECT_EQ(t, dcc->nr_discards, 0u);
    ok &= KT_EXPECT_TRUE(t, list_empty(&dcc->entry_list));
    ok &= KT_EXPECT_EQ(t, sm->dirty->nr_dirty[PRE], 0);
    if (!ok) ktest_note("after %s", when);
  };
  // Three syncs each move the root block; its old places are queued, the pending candidates are not.
  u32 old_root[3];
  for (u32 i = 0; i < 3; i++) {
    old_root[i] = root_blkaddr(fs);
    dirty_root(m);
    KT_ASSERT_EQ(t, sb->s_op->sync_fs(sb, 1), 0);
    settled("a root sync");
  }
  for (u32 a : old_root) KT_EXPECT_TRUE(t, command_at(fs, a) != nullptr);
  KT_EXPECT_TRUE(t, command_at(fs, root_blkaddr(fs)) == nullptr);

  // A cold data segment filled, checkpointed, then every block written elsewhere: pre-free.
  f2fs_curseg *c = &sm->cursegs[CURSEG_COLD_DATA];
  f2fs_switch_to_new_segment(fs, CURSEG_COLD_DATA);
  const u32 segno = c->segno, first = sm->main_blkaddr + segno * BLOCKS_PER_SEG;
  KT_ASSERT_EQ(t, (u32)c->next_blkoff, 0u);
  const f2fs_disk_summary sum = {fs->root_ino, 0, 0};
  static u32 addr[BLOCKS_PER_SEG];
  for (u32 &a : addr) KT_ASSERT_EQ(t, f2fs_allocate_block_for_write(fs, nullptr, NULL_ADDR, &a, &sum, CURSEG_COLD_DATA, nullptr), 0);
  KT_ASSERT_NE(t, c->segno, segno);
  dirty_root(m);
  KT_ASSERT_EQ(t, sb->s_op->sync_fs(sb, 1), 0);
  settled("the segment's checkpoint");
  KT_EXPECT_TRUE(t, command_at(fs, first) == nullptr);
  for (u32 &a : addr) KT_ASSERT_EQ(t, f2fs_allocate_block_for_write(fs, nullptr, a, &a, &sum, CURSEG_COLD_DATA, nullptr), 0);
  KT_EXPECT_TRUE(t, test_bit(segno, sm->dirty->dirty_segmap[PRE]));
  dirty_root(m);
  KT_ASSERT_EQ(t, sb->s_op->sync_fs(sb, 1), 0);
  settled("the overwrite's checkpoint");
  KT_EXPECT_FALSE(t, test_bit(segno, sm->dirty->dirty_segmap[PRE]));
  const f2fs_discard_cmd *dc = command_at(fs, first);
  KT_ASSERT_TRUE(t, dc != nullptr);
  KT_EXPECT_TRUE(t, dc->rb.ofs <= first && dc->rb.ofs + dc->rb.len >= first + BLOCKS_PER_SEG);

  // The log's next block has a discard pending: taking it splits the command around it.
  const u32 next = sm->main_blkaddr + c->segno * BLOCKS_PER_SEG + c->next_blkoff;
  KT_ASSERT_TRUE(t, command_at(fs, next) == nullptr);
  mutex_lock(&dcc->cmd_lock);
  f2fs_discard_tree_add(fs, fs->bdev, next, next, 3);
  mutex_unlock(&dcc->cmd_lock);
  u32 got = 0;
  KT_ASSERT_EQ(t, f2fs_allocate_block_for_write(fs, nullptr, NULL_ADDR, &got, &sum, CURSEG_COLD_DATA, nullptr), 0);
  KT_EXPECT_EQ(t, got, next);
  KT_EXPECT_TRUE(t, command_at(fs, next) == nullptr);
  dc = command_at(fs, next + 1);
  KT_ASSERT_TRUE(t, dc != nullptr);
  KT_EXPECT_EQ(t, dc->rb.ofs, next + 1);
  KT_EXPECT_EQ(t, dc->rb.len, 2u);
  f2fs_free_block_address(fs, got);
  for (u32 a : addr) f2fs_free_block_address(fs, a);
  KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  mntput(m);
  toyfs::let_releases_run();
  drop_ram_copy();
}

// The cache-flush thread lives while the volume is read-write with flush_merge (the default); its
// control stays. The cleaning thread lives while the volume is read-write with background_gc not off.
void t_flush_thread_remount(struct ktest *t) {
  struct mount *m = mount_volume(F0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  f2fs_instance *fs = F2FS_SB(sb);
  KT_ASSERT_TRUE(t, fs->fcc && fs->fcc->thread);
  KT_ASSERT_TRUE(t, fs->gc_thread != nullptr);
  char name[32];
  snprintf(name, sizeof(name), "f2fs_flush-%u:%u", MAJOR(fs->bdev->bd_devnum), MINOR(fs->bdev->bd_devnum));
  KT_EXPECT_STREQ(t, fs->fcc->thread->comm, name);
  static const struct {
    const char *options;
    int flags;
    bool thread;
    bool gc;
  } steps[] = {
      {"", SB_RDONLY, false, false},  // read-only: both stopped, and the flush option dropped
      {"", 0, true, true},            // both options are on by default
      {"noflush_merge", 0, false, true},
      {"flush_merge", 0, true, true},
      {"background_gc=off", 0, true, false},
      {"background_gc=sync", 0, true, true},
      {"background_gc=off", SB_RDONLY, false, false},
      {"background_gc=on", SB_RDONLY, false, false},  // read-only stays without a cleaner
      {"", 0, true, true},
  };
  for (const auto &st : steps) {
    KT_ASSERT_EQ(t, remount(sb, st.options, st.flags), 0);
    bool ok = KT_EXPECT_TRUE(t, fs->fcc != nullptr);
    ok &= KT_EXPECT_EQ(t, fs->fcc && fs->fcc->thread, st.thread);
    ok &= KT_EXPECT_EQ(t, f2fs_test_opt(fs, OPT_FLUSH_MERGE), st.thread);
    ok &= KT_EXPECT_EQ(t, fs->gc_thread != nullptr, st.gc);
    if (!ok) ktest_note("remount \"%s\" flags %d", st.options, st.flags);
  }
  unmount_volume(F0, m);
}

// Write-back of the node mapping that does not wait: below eight segments of dirty node pages it is
// skipped unless the device is over its dirty limit, and its node bios carry the request's flags.
u32 node_write_flags;
void note_node_write_flags(struct bio *bio, page_type type) {
  if (type != NODE || !op_is_write(bio_op(bio))) return;
  node_bios++;
  node_write_flags |= bio->op_flags;
}

void t_node_writeback_requests(struct ktest *t) {
  struct mount *m = mount_volume(F0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct address_space *mapping = fs->nm->node_mapping;
  struct bdi_wb *wb = &inode_to_bdi(mapping->host)->wb;
  const int over_limit = wb->over_limit;
  static const struct {
    int over_limit;
    bool background, punt, written;
    u32 flags;
  } rows[] = {{0, true, false, false, 0},
              {1, false, false, true, 0},
              {1, true, false, true, REQ_BACKGROUND_IO},
              {1, false, true, true, REQ_CGROUP_PUNT}};
  for (const auto &c : rows) {
    dirty_root(m);
    struct page *root = find_get_page(mapping, fs->root_ino);
    KT_ASSERT_TRUE(t, root != nullptr);
    const bool was_dirty = PageDirty(root);
    struct writeback_request wbc = {};
    wbc.mode = SYNC_NO_WAIT;
    wbc.pages_to_write = 16;
    wbc.background = c.background;
    wbc.punt_to_group = c.punt;
    node_bios = 0;
    node_write_flags = 0;
    wb->over_limit = c.over_limit;
    f2fs_set_submit_hook(note_node_write_flags);
    bool ok = KT_EXPECT_EQ(t, mapping->aops->writepages(mapping, &wbc), 0);
    f2fs_set_submit_hook(nullptr);
    wb->over_limit = over_limit;
    wait_on_page_writeback(root);
    ok &= KT_EXPECT_TRUE(t, was_dirty);
    ok &= KT_EXPECT_EQ(t, (bool)PageDirty(root), !c.written);
    ok &= KT_EXPECT_EQ(t, node_bios > 0, c.written);
    ok &= KT_EXPECT_EQ(t, node_write_flags & (REQ_BACKGROUND_IO | REQ_CGROUP_PUNT | REQ_SYNC_IO), c.flags);
    if (!ok) ktest_note("over the dirty limit %d, background %d, punt %d", c.over_limit, c.background, c.punt);
    put_page(root);
  }
  unmount_volume(F0, m);
}

// A file's dnodes written for fsync: the inode block carries the fsync mark, the write is tracked
// until it completes, and the NAT records it.
void t_fsync_dnodes(struct ktest *t) {
  struct mount *m = mount_volume(F0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct inode *file = first_regular_file(m);
  KT_ASSERT_TRUE(t, file != nullptr);
  const u32 old = [&] {
    f2fs_node_info ni;
    return f2fs_lookup_node_info(fs, (u32)file->i_ino, &ni) ? NULL_ADDR : ni.blkaddr;
  }();
  KT_EXPECT_GT(t, fsync_dnodes(t, fs, file), 0u);
  KT_EXPECT_EQ(t, fs->fsync_node_count, 0u);
  struct page *page = f2fs_read_node_page(fs, (u32)file->i_ino);
  KT_ASSERT_TRUE(t, !IS_ERR(page));
  const u32 flag = f2fs_node_of(page)->footer.flag;
  f2fs_put_node_page(page, true);
  KT_EXPECT_TRUE(t, flag & NODE_FSYNC_MARK);
  KT_EXPECT_FALSE(t, flag & NODE_DENTRY_MARK);  // the inode is in the checkpoint
  f2fs_node_info ni;
  KT_ASSERT_EQ(t, f2fs_lookup_node_info(fs, (u32)file->i_ino, &ni), 0);
  KT_EXPECT_NE(t, ni.blkaddr, old);
  KT_EXPECT_FALSE(t, f2fs_inode_block_needs_update(fs, (u32)file->i_ino));
  iput(file);
  unmount_volume(F0, m);
}

// Freeing more blocks than an inode counts is reported and leaves its count alone; an unmounted
// volume's warm-node log holds no chain to replay.
void t_release_counts(struct ktest *t) {
  struct mount *m = mount_volume(F0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct inode *file = first_regular_file(m);
  KT_ASSERT_TRUE(t, file != nullptr);
  const u64 iblocks = file->i_blocks;
  const u32 valid = fs->total_valid_block_count;
  const bool need_fsck = f2fs_is_state(fs, SBI_NEED_FSCK);
  f2fs_release_valid_blocks(fs, file, (u32)(iblocks / 8) + 1);
  KT_EXPECT_EQ(t, (u64)file->i_blocks, (u64)iblocks);
  KT_EXPECT_TRUE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  // Put the counts back for the unmount.
  fs->total_valid_block_count = valid;
  if (!need_fsck) fs->state_flags &= ~(1ul << SBI_NEED_FSCK);
  iput(file);
  KT_EXPECT_EQ(t, f2fs_roll_forward(fs, true), 0);
  KT_EXPECT_TRUE(t, f2fs_space_for_roll_forward(fs));
  unmount_volume(F0, m);
}

// The chain roll-forward follows from the warm-node log's next block: a block of another checkpoint
// ends it (nothing to recover), a block naming itself as the next one is a looped chain.
void t_roll_forward_chain(struct ktest *t) {
  struct mount *m = mount_volume(F0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  f2fs_instance *fs = F2FS_SB(sb);
  // Nothing dirty: the failed walk empties the node and metadata caches.
  KT_ASSERT_EQ(t, sb->s_op->sync_fs(sb, 1), 0);
  const f2fs_curseg *c = &fs->sm->cursegs[CURSEG_WARM_NODE];
  const u32 start = fs->sm->main_blkaddr + c->segno * BLOCKS_PER_SEG + c->next_blkoff;
  static const struct {
    bool this_checkpoint;
    int result;
  } rows[] = {{false, 0}, {true, -EINVAL}};
  for (const auto &r : rows) {
    // Only the cached copy changes; the walk drops it again.
    struct page *page = f2fs_prepare_meta_page(fs, start);
    KT_ASSERT_TRUE(t, !IS_ERR(page));
    auto *n = (f2fs_disk_node_block *)f2fs_meta_bytes(page);
    memset(n, 0, sizeof(*n));
    n->footer.nid = n->footer.ino = fs->root_ino;
    n->footer.cpver = f2fs_footer_cp_version(fs) + (r.this_checkpoint ? 0 : 1);
    n->footer.next_blkaddr = start;
    f2fs_put_meta_page(page);
    bool ok = KT_EXPECT_EQ(t, f2fs_roll_forward(fs, true), r.result);
    ok &= KT_EXPECT_FALSE(t, find_get_page(fs->meta_mapping, start));
    if (!ok) ktest_note("block of this checkpoint: %d", r.this_checkpoint);
  }
  unmount_volume(F0, m);
}

// An inode block remade from its log: the inode is always counted; the node, its block and the blocks
// allocated since the checkpoint only when node creation's limits leave room.
void t_recreate_inode_counts(struct ktest *t) {
  struct mount *m = mount_volume(F0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct page *root = f2fs_read_node_page(fs, fs->root_ino);
  KT_ASSERT_TRUE(t, !IS_ERR(root));
  static f2fs_disk_node_block logged;
  memcpy(&logged, f2fs_node_of(root), sizeof(logged));
  f2fs_put_node_page(root, true);
  struct row {
    bool full;
    u32 nodes, inodes, allocated;
  };
  static constexpr row rows[] = {{false, 1, 1, 1}, {true, 0, 1, 0}};
  for (const row &r : rows) {
    const u32 nid = list_first_entry(&fs->nm->free_nid_queue, f2fs_free_nid, list)->nid;
    logged.footer.nid = logged.footer.ino = nid;
    const u32 node_limit = fs->total_node_count;
    if (r.full) fs->total_node_count = fs->total_valid_node_count;
    const u32 nodes = fs->total_valid_node_count, blocks = fs->total_valid_block_count;
    const u64 inodes = fs->total_valid_inode_count, allocated = fs->allocated_blocks_since_cp;
    KT_EXPECT_EQ(t, f2fs_recreate_inode_page(fs, &logged), 0);
    fs->total_node_count = node_limit;
    KT_EXPECT_EQ(t, fs->total_valid_node_count - nodes, r.nodes);
    KT_EXPECT_EQ(t, fs->total_valid_block_count - blocks, r.nodes);
    KT_EXPECT_EQ(t, (u32)(fs->total_valid_inode_count - inodes), r.inodes);
    KT_EXPECT_EQ(t, (u32)(fs->allocated_blocks_since_cp - allocated), r.allocated);
    struct page *page = f2fs_read_node_page(fs, nid);
    KT_ASSERT_TRUE(t, !IS_ERR(page));
    KT_EXPECT_EQ(t, f2fs_node_of(page)->inode.link_count, 1u);
    f2fs_put_node_page(page, true);
    // A second attempt finds the block in the NAT.
    KT_EXPECT_EQ(t, f2fs_recreate_inode_page(fs, &logged), -EINVAL);
  }
  unmount_volume(F0, m);
}

// A link whose child cannot be prepared (here its node may not be allocated) fails with that error, in
// a block directory (the root) and in an inline one: the name is not added and the child's i_sem is
// free again (it was released twice, leaving the next taker a broken lock).
void t_dir_add_failed_child(struct ktest *t) {
  struct mount *m = mount_volume(F0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct inode *root = m->mnt_root->d_inode;
  struct dentry *sub = d_alloc_name(m->mnt_root, "failed-child-dir");
  KT_ASSERT_TRUE(t, sub != nullptr);
  KT_ASSERT_EQ(t, f2fs_make_directory(root, sub, 0755), 0);
  struct inode *file = first_regular_file(m);
  KT_ASSERT_TRUE(t, file != nullptr);
  struct {
    const char *kind;
    struct inode *dir;
    bool inline_dir;
  } rows[] = {{"block", root, false}, {"inline", sub->d_inode, true}};
  struct rwsem *sem = &F2FS_I(file)->i_sem;
  const unsigned long state = F2FS_I(file)->state_bits;
  for (const auto &r : rows) {
    ktest_note("%s directory", r.kind);
    KT_EXPECT_EQ(t, f2fs_inode_has_state(r.dir, FI_INLINE_DENTRY), r.inline_dir);
    F2FS_I(file)->state_bits |= (1ul << FI_NEW_INODE) | (1ul << FI_NO_ALLOC);
    down_read(&fs->cp_rwsem);
    const int err = f2fs_dir_add_link(r.dir, (const u8 *)"failed-child", 12, file, (u32)file->i_ino, file->i_mode);
    up_read(&fs->cp_rwsem);
    F2FS_I(file)->state_bits = state;
    KT_EXPECT_EQ(t, err, -EPERM);
    const long count = atomic_long_read(&sem->count);
    KT_EXPECT_EQ(t, count, 0L);
    if (count) atomic_long_set(&sem->count, 0);  // the rest of the suite runs on a sound lock
    if (KT_EXPECT_TRUE(t, down_write_trylock(sem))) up_write(sem);
    struct page *page = nullptr;
    f2fs_disk_dirent *de = f2fs_dir_find_entry(r.dir, (const u8 *)"failed-child", 12, &page);
    KT_EXPECT_TRUE(t, de == nullptr);
    if (de) f2fs_dir_put_page(page);
  }
  iput(file);
  dput(sub);
  unmount_volume(F0, m);
}

// An inline directory with a level offset is re-inserted into blocks when a name does not fit; one whose
// area holds a name running past its last slot stops with -EUCLEAN and stays inline as it was (the walk
// read that name beyond its copy of the area and stored it in a block).
void t_inline_rehash_damage(struct ktest *t) {
  struct mount *m = mount_volume(F0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct dentry *sub = d_alloc_name(m->mnt_root, "rehash-damage");
  KT_ASSERT_TRUE(t, sub != nullptr);
  KT_ASSERT_EQ(t, f2fs_make_directory(m->mnt_root->d_inode, sub, 0755), 0);
  struct inode *dir = sub->d_inode;
  KT_ASSERT_TRUE(t, f2fs_inode_has_state(dir, FI_INLINE_DENTRY));
  F2FS_I(dir)->dir_level = 2;
  const u32 max = f2fs_inline_max(dir);
  static u8 sound[BLKSIZE], damaged[BLKSIZE];
  struct page *ipage = f2fs_read_node_page(fs, (u32)dir->i_ino);
  KT_ASSERT_TRUE(t, !IS_ERR(ipage));
  u8 *area = f2fs_inline_area(dir, ipage);
  memcpy(sound, area, max);
  f2fs_dentry_view v;
  f2fs_inline_view(&v, dir, area);
  // Follower slots every 16 leave no run of 32 free slots for a 255-byte name; the last slot starts one.
  for (u32 i = 16; i < v.max_slots; i += 16) {
    v.bitmap[i >> 3] |= (u8)(1u << (i & 7));
    v.entries[i].namelen = 0;
  }
  const u32 last = v.max_slots - 1;
  v.bitmap[last >> 3] |= (u8)(1u << (last & 7));
  v.entries[last] = {1, (u32)dir->i_ino, F2FS_NAME_LEN, 1};
  memcpy(damaged, area, max);
  f2fs_node_page_mark_dirty(ipage);
  f2fs_put_node_page(ipage, true);
  static u8 name[F2FS_NAME_LEN];
  memset(name, 'n', sizeof(name));
  const bool need_fsck = f2fs_is_state(fs, SBI_NEED_FSCK);
  log.start();
  down_read(&fs->cp_rwsem);
  KT_EXPECT_EQ(t, f2fs_dir_add_link(dir, name, sizeof(name), nullptr, (u32)dir->i_ino, S_IFREG), -EUCLEAN);
  up_read(&fs->cp_rwsem);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("f2fs_inline_dir_rehash: corrupted namelen=255, run fsck to fix."));
  KT_EXPECT_TRUE(t, f2fs_inode_has_state(dir, FI_INLINE_DENTRY));
  KT_EXPECT_EQ(t, F2FS_I(dir)->dir_depth, 0u);
  KT_EXPECT_EQ(t, (u64)i_size_read(dir), (u64)max);
  ipage = f2fs_read_node_page(fs, (u32)dir->i_ino);
  KT_ASSERT_TRUE(t, !IS_ERR(ipage));
  area = f2fs_inline_area(dir, ipage);
  KT_EXPECT_EQ(t, memcmp(area, damaged, max), 0);
  // The directory made sound again for the cases after this one.
  if (f2fs_inode_has_state(dir, FI_INLINE_DENTRY)) {
    memcpy(area, sound, max);
    f2fs_node_page_mark_dirty(ipage);
  }
  f2fs_put_node_page(ipage, true);
  F2FS_I(dir)->dir_level = 0;
  if (!need_fsck) f2fs_clear_state(fs, SBI_NEED_FSCK);
  dput(sub);
  unmount_volume(F0, m);
}

// A volume on two devices: a checkpoint flushes the cache of the second device, when it was written
// since the last checkpoint, before it commits the pack (the commit block's own flush reaches only the
// first device); a second device left unwritten is not flushed.
struct {
  struct bdev *second;
  f2fs_instance *fs;
  u32 flushes, pack_at_flush;
} extra_flush;

int count_extra_flush(struct bdev *bdev) {
  if (bdev == extra_flush.second) {
    extra_flush.flushes++;
    extra_flush.pack_at_flush = extra_flush.fs->cur_cp_pack;
  }
  return 0;
}

void t_extra_device_flush(struct ktest *t) {
  struct mount *m = mount_volume(FX, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  static struct test_disk second;
  KT_ASSERT_EQ(t, test_disk_init(&second, "tf2fsx", BLOCKS_PER_SEG * 8), 0);
  struct bdev *b2 = test_disk_open(&second, BDEV_MODE_READ | BDEV_MODE_WRITE);
  KT_ASSERT_TRUE(t, !IS_ERR(b2));
  struct super_block *sb = m->mnt_sb;
  f2fs_instance *fs = F2FS_SB(sb);
  // The volume's blocks all on its own disk, a second device of one segment after them.
  const u32 blocks = (u32)fs->super_record->block_count;
  static f2fs_device_info devs[2];
  devs[0] = {fs->bdev, "", blocks / BLOCKS_PER_SEG, 0, blocks - 1};
  devs[1] = {b2, "", 1, blocks, blocks + BLOCKS_PER_SEG - 1};
  f2fs_device_info *const saved_devs = fs->devices;
  const u32 saved_count = fs->device_count;
  fs->devices = devs;
  fs->device_count = 2;
  extra_flush = {b2, fs, 0, 0};
  f2fs_set_flush_hook(count_extra_flush);
  for (u32 round = 0; round < 2; round++) {
    const bool written = round == 0;
    const u32 pack = fs->cur_cp_pack;
    extra_flush.flushes = 0;
    if (written) fs->dirty_device |= 1ul << 1;  // as a write placed on the second device leaves it
    dirty_root(m);
    KT_EXPECT_EQ(t, sb->s_op->sync_fs(sb, 1), 0);
    KT_EXPECT_NE(t, fs->cur_cp_pack, pack);
    if (!KT_EXPECT_EQ(t, extra_flush.flushes, written ? 1u : 0u)) ktest_note("round %u", round);
    if (written) KT_EXPECT_EQ(t, extra_flush.pack_at_flush, pack);  // before the commit switched packs
    KT_EXPECT_FALSE(t, fs->dirty_device & (1ul << 1));
  }
  f2fs_set_flush_hook(nullptr);
  fs->devices = saved_devs;
  fs->device_count = saved_count;
  unmount_volume(FX, m);
  blkdev_put(b2, BDEV_MODE_READ | BDEV_MODE_WRITE);
  test_disk_exit(&second);
}

// An orphan left in the unmount checkpoint is freed by a read-only mount, which stays read-only, and the
// unmount after it writes the checkpoint that no longer lists it.
void t_orphans_read_only(struct ktest *t) {
  struct mount *m = mount_volume(F0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct inode *file = first_regular_file(m);
  KT_ASSERT_TRUE(t, file != nullptr);
  const u32 ino = (u32)file->i_ino;
  iput(file);
  KT_ASSERT_EQ(t, f2fs_orphan_reserve(fs), 0);
  f2fs_ino_list_add(fs, ino, ORPHAN_INO);
  f2fs_set_state(fs, SBI_IS_DIRTY);
  unmount_volume(F0, m);
  auto node_freed = [](f2fs_instance *f, u32 n) {
    f2fs_node_info ni;
    return !f2fs_lookup_node_info(f, n, &ni) && ni.blkaddr == NULL_ADDR;
  };
  for (u32 round = 0; round < 2; round++) {
    log.start();
    m = mount_volume(F0, SB_RDONLY);
    log.stop();
    if (IS_ERR(m)) ktest_note("read-only mount %u: %ld\n%s", round, PTR_ERR(m), log.buf);
    KT_ASSERT_TRUE(t, !IS_ERR(m));
    fs = F2FS_SB(m->mnt_sb);
    bool ok = KT_EXPECT_EQ(t, log.has("orphan cleanup on readonly fs"), round == 0);
    ok &= KT_EXPECT_EQ(t, f2fs_cp_flag(fs, CP_ORPHAN_PRESENT), false);
    ok &= KT_EXPECT_TRUE(t, sb_rdonly(m->mnt_sb));
    ok &= KT_EXPECT_TRUE(t, node_freed(fs, ino));
    ok &= KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
    if (!ok) ktest_note("read-only mount %u:\n%s", round, log.buf);
    unmount_volume(F0, m);
  }
}

const struct ktest_case f2fs_write_cases[] = {
    // First: the later cases leave the volume's counts for fsck to judge.
    KTEST_CASE(t_roll_forward_retry), KTEST_CASE(t_remount_norecovery), KTEST_CASE(t_lifetime_kbytes),
    KTEST_CASE(t_fsync_dnodes), KTEST_CASE(t_node_writeback_requests),
    KTEST_CASE(t_roll_forward_chain),
    KTEST_CASE(t_allocation),     KTEST_CASE(t_sync_checkpoints), KTEST_CASE(t_background_checkpoint_count), KTEST_CASE(t_nat_flush),
    KTEST_CASE(t_disable_enable), KTEST_CASE(t_halted_checkpoint), KTEST_CASE(t_truncate_unreadable_tail), KTEST_CASE(t_gc_counts_tried_blocks), KTEST_CASE(t_gc_moves_node_segment), KTEST_CASE(t_gc_moves_raw_blocks),
    KTEST_CASE(t_discard_at_checkpoint),
    KTEST_CASE(t_flush_thread_remount), KTEST_CASE(t_release_counts), KTEST_CASE(t_iostat_kinds),
    KTEST_CASE(t_orphans_read_only), KTEST_CASE(t_dir_add_failed_child), KTEST_CASE(t_inline_rehash_damage),
    KTEST_CASE(t_nodes_dirtied_during_checkpoint),
    KTEST_CASE(t_recreate_inode_counts),  // the last one leaves f0 damaged
    KTEST_CASE(t_extra_device_flush),
};

}  // namespace

KTEST_SUITE_CONFIGURED(f2fs_write, f2fs_write_cases);
KTEST_CONFIG(f2fs_write, "ide",
             "-m 256M -drive file=@BUILD@/f2fs/f2fs-f0.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-fx.img,format=raw,if=ide,index=1,snapshot=on",
             "ata_generic.all_generic_ide=1");
