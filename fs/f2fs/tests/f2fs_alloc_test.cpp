// f2fs log selection and segment allocation on a made-up instance: which log
// a page goes to, the write-lifetime hints, when holes are reused, where a
// log's next free segment comes from (direction, hints, sections, zones) and
// the switch into a partly valid segment with its summaries read back; the
// SIT flush into the journal or the other copy of a SIT block; discard candidates and the command
// tree, and the merged cache flushes of the flush thread.
#include "../f2fs.h"
#include "crypto/hash.h"
#include "nolvo/bdev.h"
#include "nolvo/bitops.h"
#include "nolvo/blkdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/kthread.h"
#include "nolvo/sched.h"
#include "nolvo/timer.h"
#include "nolvo/gendisk.h"
#include "nolvo/jiffies.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../../../block/tests/test_disk.h"
#include "f2fs_detached_meta.h"

namespace {

ktest_capture_buffer<8192> log;

constexpr u32 NSEGS = 24, SSA = 3584;

// 24 main segments from block 4096, their summaries from block 3584; S segments per section and
// Z sections per zone. Every segment starts free; no log has a segment.
struct made_fs {
  f2fs_instance fs;
  f2fs_disk_super sb;
  f2fs_disk_checkpoint *cp;
  f2fs_segment_manager sm;
  f2fs_sit_table sit;
  f2fs_free_segmap free;
  f2fs_dirty_seglist dirty;
  f2fs_curseg cursegs[NR_CURSEG];
  f2fs_segment_entry entries[NSEGS];
  f2fs_section_entry secs[NSEGS];
  u8 maps[NSEGS * 3 * 64];
  u8 scratch[64];
  u8 sit_bitmap[64];
  unsigned long dirty_bits[8][1], free_bits[1], sec_bits[1], dirty_sec[1], victim[1], sit_dirty[1];
};

struct test_disk disk;

made_fs *make_fs(u32 S = 1, u32 Z = 1) {
  made_fs *m = (made_fs *)kzalloc(sizeof(made_fs), GFP_KERNEL);
  m->cp = (f2fs_disk_checkpoint *)kzalloc(BLKSIZE, GFP_KERNEL);
  f2fs_instance *fs = &m->fs;
  m->sb.segs_per_sec = S;
  m->sb.secs_per_zone = Z;
  m->sb.total_sections = NSEGS / S;
  m->sb.log_blocks_per_segment = LOG_BLOCKS_PER_SEG;
  fs->super_record = &m->sb;
  fs->cp_image = m->cp;
  strscpy(fs->devname, "alloc", sizeof(fs->devname));
  spin_lock_init(&fs->cp_flags_lock);
  f2fs_init_geometry(fs);
  f2fs_default_options(fs);
  f2fs_detached_meta::attach(fs);
  fs->bdev = test_disk_open(&disk, BDEV_MODE_READ | BDEV_MODE_WRITE);
  f2fs_segment_manager *sm = &m->sm;
  fs->sm = sm;
  sm->ops = &f2fs_default_sit_ops;
  sm->sit = &m->sit;
  sm->free = &m->free;
  sm->dirty = &m->dirty;
  sm->cursegs = m->cursegs;
  sm->seg0_blkaddr = 512;
  sm->main_blkaddr = 4096;
  sm->ssa_blkaddr = SSA;
  sm->main_segments = NSEGS;
  init_rwsem(&sm->curseg_lock);
  m->sit.sentries = m->entries;
  m->sit.sec_entries = m->secs;
  m->sit.sit_base_addr = 1536;
  m->sit.sit_blocks = 512;
  m->sit.sit_bitmap = m->sit_bitmap;
  m->sit.bitmap_size = sizeof(m->sit_bitmap);
  m->sit.dirty_sentries_bitmap = m->sit_dirty;
  m->sit.tmp_map = m->scratch;
  INIT_LIST_HEAD(&sm->sit_entry_set);
  init_rwsem(&m->sit.sentry_lock);
  for (u32 s = 0; s < NSEGS; s++) {
    m->entries[s].live_map = m->maps + s * 192;
    m->entries[s].ckpt_map = m->maps + s * 192 + 64;
    m->entries[s].discard_map = m->maps + s * 192 + 128;
  }
  m->free.start_segno = 7;
  m->free.free_segmap = m->free_bits;
  m->free.free_secmap = m->sec_bits;
  m->free.free_segments = NSEGS;
  m->free.free_sections = NSEGS / S;
  spin_lock_init(&m->free.segmap_lock);
  for (u32 i = 0; i < 8; i++) m->dirty.dirty_segmap[i] = m->dirty_bits[i];
  m->dirty.dirty_secmap = m->dirty_sec;
  m->dirty.victim_secmap = m->victim;
  mutex_init(&m->dirty.seglist_lock);
  for (u32 i = 0; i < NR_CURSEG; i++) {
    f2fs_curseg *c = &m->cursegs[i];
    mutex_init(&c->curseg_mutex);
    init_rwsem(&c->journal_rwsem);
    c->sum_blk = (f2fs_disk_summary_block *)kzalloc(BLKSIZE, GFP_KERNEL);
    c->journal = (f2fs_disk_journal *)kzalloc(sizeof(f2fs_disk_journal), GFP_KERNEL);
    c->seg_type = (u16)(i < NR_PERSISTENT_LOG ? i : CURSEG_COLD_DATA);
    c->segno = c->next_segno = c->zone = NULL_SEGNO;
  }
  f2fs_gc_manager_setup(fs);
  m->sit.min_mtime = ~0ull;
  return m;
}

void free_fs(made_fs *m) {
  f2fs_detached_meta::detach(&m->fs);
  for (u32 i = 0; i < NR_CURSEG; i++) {
    kfree(m->cursegs[i].sum_blk);
    kfree(m->cursegs[i].journal);
  }
  blkdev_put(m->fs.bdev, BDEV_MODE_READ | BDEV_MODE_WRITE);
  kfree(m->cp);
  kfree(m);
}

// Marks a segment in use (its section too) with `valid` blocks, the first ones of its maps.
void use(made_fs *m, u32 segno, u32 valid = 0, u32 type = CURSEG_HOT_DATA) {
  f2fs_instance *fs = &m->fs;
  f2fs_segment_take_free(fs, segno);
  f2fs_segment_entry *se = &m->entries[segno];
  se->type = type;
  se->valid_blocks = se->ckpt_valid_blocks = valid;
  m->secs[segno / fs->segs_per_sec].valid_blocks += valid;
  for (u32 b = 0; b < valid; b++) se->live_map[b / 8] = se->ckpt_map[b / 8] |= (u8)(0x80u >> (b % 8));
}

// Puts a log on a segment (taken from the free map) with its next block at `off`.
void place(made_fs *m, u32 log, u32 segno, u16 off = 0) {
  use(m, segno, off, m->cursegs[log].seg_type);
  f2fs_curseg *c = &m->cursegs[log];
  c->segno = segno;
  c->zone = segno / m->fs.segs_per_sec / m->fs.secs_per_zone;
  c->next_blkoff = off;
  c->inited = true;
}

void use_all_but(made_fs *m, u32 free_mask) {
  for (u32 s = 0; s < NSEGS; s++)
    if (!(free_mask & (1u << s)) && !test_bit(s, m->free_bits)) use(m, s);
}

// ---- log choice and hints ---------------------------------------------------------------------------------

void t_choose_log(struct ktest *t) {
  constexpr u32 IND = 3u << NODE_OFFSET_SHIFT, DIND = 2041u << NODE_OFFSET_SHIFT, DN = 5u << NODE_OFFSET_SHIFT;
  constexpr u32 XATTR = XATTR_NODE_OFFSET << NODE_OFFSET_SHIFT, BIG_IND = (2042u + 1019u) << NODE_OFFSET_SHIFT;
  static const struct {
    u32 logs;
    page_type type;
    bool atgc;
    f2fs_page_placement p;
    u32 log;
    temp_type temp;
  } cases[] = {
      {2, DATA, false, {.is_dir = true}, CURSEG_HOT_DATA, HOT},
      {2, NODE, false, {.footer_flag = IND | NODE_COLD_MARK}, CURSEG_HOT_NODE, HOT},
      {4, DATA, false, {.is_dir = true}, CURSEG_HOT_DATA, HOT},
      {4, DATA, false, {}, CURSEG_COLD_DATA, COLD},
      {4, NODE, false, {.footer_flag = DN | NODE_COLD_MARK}, CURSEG_WARM_NODE, WARM},
      {4, NODE, false, {.footer_flag = DN}, CURSEG_COLD_NODE, COLD},
      {4, NODE, false, {.footer_flag = IND | NODE_COLD_MARK}, CURSEG_COLD_NODE, COLD},
      {6, DATA, true, {.cold_data = true, .hot_inode = true}, CURSEG_ALL_DATA_ATGC, COLD},
      {6, DATA, false, {.cold_data = true, .hot_inode = true}, CURSEG_COLD_DATA, COLD},
      {6, DATA, false, {.hot_inode = true, .advise = FADVISE_COLD_BIT}, CURSEG_COLD_DATA, COLD},
      {6, DATA, false, {.compressed_regular = true, .hot_inode = true}, CURSEG_COLD_DATA, COLD},
      {6, DATA, false, {.advise = FADVISE_HOT_BIT, .write_hint = WRITE_LIFE_EXTREME}, CURSEG_HOT_DATA, HOT},
      {6, DATA, false, {.hot_inode = true}, CURSEG_HOT_DATA, HOT},
      {6, DATA, false, {.write_hint = WRITE_LIFE_SHORT}, CURSEG_HOT_DATA, HOT},
      {6, DATA, false, {.write_hint = WRITE_LIFE_EXTREME}, CURSEG_COLD_DATA, COLD},
      {6, DATA, false, {.write_hint = WRITE_LIFE_NOT_SET}, CURSEG_WARM_DATA, WARM},
      {6, DATA, false, {.is_dir = true, .write_hint = WRITE_LIFE_LONG}, CURSEG_WARM_DATA, WARM},
      {6, NODE, false, {.footer_flag = 0}, CURSEG_HOT_NODE, HOT},  // the inode
      {6, NODE, false, {.footer_flag = DN | NODE_COLD_MARK}, CURSEG_WARM_NODE, WARM},
      {6, NODE, false, {.footer_flag = XATTR | NODE_COLD_MARK}, CURSEG_WARM_NODE, WARM},
      {6, NODE, false, {.footer_flag = IND}, CURSEG_COLD_NODE, COLD},
      {6, NODE, false, {.footer_flag = DIND}, CURSEG_COLD_NODE, COLD},
      {6, NODE, false, {.footer_flag = BIG_IND}, CURSEG_COLD_NODE, COLD},
      {6, NODE, false, {.footer_flag = BIG_IND + (1u << NODE_OFFSET_SHIFT)}, CURSEG_HOT_NODE, HOT},
  };
  made_fs *m = make_fs();
  for (const auto &c : cases) {
    m->fs.opts.active_logs = c.logs;
    if (c.atgc) f2fs_set_opt(&m->fs, OPT_ATGC);
    else f2fs_clear_opt(&m->fs, OPT_ATGC);
    f2fs_io_request req = {};
    req.fs = &m->fs;
    req.type = c.type;
    req.temp = NR_TEMP_TYPE;
    u32 log = f2fs_choose_log(&req, c.p);
    bool ok = KT_EXPECT_EQ(t, log, c.log);
    ok &= KT_EXPECT_EQ(t, (u32)req.temp, (u32)c.temp);
    if (!ok)
      ktest_note("active_logs %u type %u footer %x", c.logs, c.type, c.p.footer_flag);
  }
  KT_EXPECT_FALSE(t, f2fs_is_state(&m->fs, SBI_NEED_FSCK));
  free_fs(m);
}

void t_hints(struct ktest *t) {
  static const struct { u32 hint, log; } to_log[] = {
      {WRITE_LIFE_NOT_SET, CURSEG_WARM_DATA}, {WRITE_LIFE_NONE, CURSEG_WARM_DATA},
      {WRITE_LIFE_SHORT, CURSEG_HOT_DATA},    {WRITE_LIFE_MEDIUM, CURSEG_WARM_DATA},
      {WRITE_LIFE_LONG, CURSEG_WARM_DATA},    {WRITE_LIFE_EXTREME, CURSEG_COLD_DATA},
  };
  for (const auto &c : to_log) KT_EXPECT_EQ(t, f2fs_hint_to_log(c.hint), c.log);
  // Columns: data hot, warm, cold; node hot, warm, cold; meta.
  static const struct { u32 mode; u8 hints[7]; } to_hint[] = {
      {WHINT_MODE_OFF, {0, 0, 0, 0, 0, 0, 0}},
      {WHINT_MODE_USER, {2, 0, 5, 0, 0, 0, 0}},
      {WHINT_MODE_FS, {2, 4, 5, 0, 0, 1, 3}},
  };
  made_fs *m = make_fs();
  for (const auto &c : to_hint) {
    m->fs.opts.whint_mode = c.mode;
    for (u32 i = 0; i < 7; i++) {
      page_type type = i < 3 ? DATA : i < 6 ? NODE : META;
      u32 got = f2fs_log_to_hint(&m->fs, type, (temp_type)(i % 3));
      if (!KT_EXPECT_EQ(t, got, (u32)c.hints[i])) ktest_note("whint_mode %u column %u", c.mode, i);
    }
  }
  free_fs(m);
}

// ---- when holes are reused ----------------------------------------------------------------------------------

void t_need_ssr_and_free_sections(struct ktest *t) {
  // P = 1024 blocks per section (S = 2); 12 sections, 2 reserved.
  static const struct {
    u32 mode, gc, free, nodes, dents, imeta, min_ssr;
    bool cp_disabled, por, need_ssr, lacks;
    u32 node_log_valid;  // checkpointed valid blocks of each node log's segment
  } cases[] = {
      {FS_MODE_LFS, GC_URGENT_HIGH, 0, 0, 0, 0, 0, true, false, false, true, 0},
      {FS_MODE_ADAPTIVE, GC_URGENT_HIGH, 12, 0, 0, 0, 0, false, false, true, false, 0},
      {FS_MODE_ADAPTIVE, GC_NORMAL, 12, 0, 0, 0, 0, true, false, true, false, 0},
      {FS_MODE_ADAPTIVE, GC_URGENT_LOW, 12, 0, 0, 0, 0, false, false, false, false, 0},
      // need = 1 + 2*1 + 1 + 2 (min) + 2 (reserved) = 8.
      {FS_MODE_ADAPTIVE, GC_NORMAL, 8, 1, 1, 1, 2, false, false, true, false, 0},
      {FS_MODE_ADAPTIVE, GC_NORMAL, 9, 1, 1, 1, 2, false, false, false, false, 0},
      {FS_MODE_ADAPTIVE, GC_NORMAL, 8, 1025, 0, 0, 0, false, false, false, false, 0},
      // T = 2048 + 5, D = 0: lower = 2 + 2 = 4, upper 5.
      {FS_MODE_ADAPTIVE, GC_NORMAL, 4, 2053, 0, 0, 0, false, false, true, true, 0},
      {FS_MODE_ADAPTIVE, GC_NORMAL, 4, 2053, 0, 0, 0, false, true, true, false, 0},
      {FS_MODE_ADAPTIVE, GC_NORMAL, 6, 2053, 0, 0, 0, false, false, false, false, 0},
      // Between the bounds: the node logs' room decides.
      {FS_MODE_ADAPTIVE, GC_NORMAL, 5, 2053, 0, 0, 0, false, false, true, false, 507},
      {FS_MODE_ADAPTIVE, GC_NORMAL, 5, 2053, 0, 0, 0, false, false, true, true, 508},
  };
  for (const auto &c : cases) {
    made_fs *m = make_fs(2);
    f2fs_instance *fs = &m->fs;
    m->sm.reserved_segments = 4;
    m->sm.min_ssr_sections = c.min_ssr;
    fs->opts.mode = c.mode;
    fs->gc_tuning_mode = c.gc;
    if (c.cp_disabled) f2fs_set_state(fs, SBI_CP_DISABLED);
    if (c.por) f2fs_set_state(fs, SBI_POR_DOING);
    m->free.free_sections = c.free;
    atomic_set(&fs->page_counts[F2FS_DIRTY_NODES], (int)c.nodes);
    atomic_set(&fs->page_counts[F2FS_DIRTY_DENTS], (int)c.dents);
    atomic_set(&fs->page_counts[F2FS_DIRTY_IMETA], (int)c.imeta);
    for (u32 i = 0; i < NR_PERSISTENT_LOG; i++) {
      m->cursegs[i].segno = i;
      m->entries[i].ckpt_valid_blocks = i >= CURSEG_HOT_NODE ? c.node_log_valid : 0;
    }
    bool ok = KT_EXPECT_EQ(t, f2fs_need_ssr(fs), c.need_ssr);
    ok &= KT_EXPECT_EQ(t, f2fs_lacks_free_sections(fs, 0, 0), c.lacks);
    if (!ok) ktest_note("free %u nodes %u dents %u imeta %u", c.free, c.nodes, c.dents, c.imeta);
    free_fs(m);
  }
}

// ---- new segments ----------------------------------------------------------------------------------------

void t_lfs_segment_choice(struct ktest *t) {
  static const struct {
    const char *what;
    u32 S, Z, log, segno, off, free_mask;
    bool force, no_heap, reuse;
    u32 search_hint;
    u32 other_log_segno;  // a second log (cold node) placed here unless NULL_SEGNO
    u32 expect;
  } cases[] = {
      {"next free at or after", 1, 1, CURSEG_HOT_DATA, 5, 10, (1u << 9) | (1u << 2), false, false, false, 0,
       NULL_SEGNO, 9},
      {"left walks down", 1, 1, CURSEG_HOT_DATA, 5, 10, (1u << 1) | (1u << 3), false, false, false, 0, NULL_SEGNO, 3},
      {"right restarts at 0", 1, 1, CURSEG_WARM_DATA, 5, 10, (1u << 1) | (1u << 3), false, false, false, 0,
       NULL_SEGNO, 1},
      {"left from segment 0", 1, 1, CURSEG_HOT_DATA, 0, 10, 1u << 7, false, false, false, 0, NULL_SEGNO, 7},
      {"no_heap hot data from 0", 1, 1, CURSEG_HOT_DATA, 10, 10, (1u << 3) | (1u << 12), false, true, false, 0,
       NULL_SEGNO, 3},
      {"no_heap warm data keeps heap", 1, 1, CURSEG_WARM_DATA, 10, 10, (1u << 3) | (1u << 12), false, true,
       false, 0, NULL_SEGNO, 12},
      {"reuse from 0", 1, 1, CURSEG_HOT_DATA, 10, 10, (1u << 3) | (1u << 12), false, false, true, 0, NULL_SEGNO, 3},
      {"cleaner's hint", 1, 1, CURSEG_HOT_DATA, 10, 10, (1u << 3) | (1u << 12) | (1u << 20), false, false, true,
       15, NULL_SEGNO, 20},
      {"next of section", 2, 1, CURSEG_HOT_DATA, 4, 10, (1u << 5) | (1u << 8) | (1u << 9), false, false, false, 0,
       NULL_SEGNO, 5},
      {"forced new section", 2, 1, CURSEG_HOT_DATA, 4, 10, (1u << 5) | (1u << 8) | (1u << 9), true, false, false,
       0, NULL_SEGNO, 8},
      {"zone of another log", 1, 3, CURSEG_HOT_DATA, 5, 10, (1u << 7) | (1u << 13), false, false, false, 0, 8, 13},
      {"zone of no log", 1, 3, CURSEG_HOT_DATA, 5, 10, (1u << 7) | (1u << 13), false, false, false, 0, 20, 7},
      {"last zone, left", 1, 3, CURSEG_HOT_DATA, 5, 10, 1u << 22, false, false, false, 0, 21, 22},
  };
  for (const auto &c : cases) {
    made_fs *m = make_fs(c.S, c.Z);
    f2fs_instance *fs = &m->fs;
    if (c.no_heap) f2fs_set_opt(fs, OPT_NOHEAP);
    else f2fs_clear_opt(fs, OPT_NOHEAP);
    fs->opts.alloc_mode = c.reuse ? ALLOC_MODE_REUSE : ALLOC_MODE_DEFAULT;
    m->dirty.victim_search_start[3] = c.search_hint;
    m->cursegs[c.log].sum_blk->entries[0].nid = 0x5151;
    place(m, c.log, c.segno, (u16)c.off);
    if (c.other_log_segno != NULL_SEGNO) place(m, CURSEG_COLD_NODE, c.other_log_segno);
    use_all_but(m, c.free_mask);
    u32 free_before = m->free.free_segments;
    m->sm.ops->allocate_segment(fs, c.log, c.force);
    f2fs_curseg *cs = &m->cursegs[c.log];
    bool ok = KT_EXPECT_EQ(t, cs->segno, c.expect);
    ok &= KT_EXPECT_EQ(t, m->free.free_segments, free_before - 1);
    ok &= KT_EXPECT_TRUE(t, test_bit(c.expect, m->free_bits));
    ok &= KT_EXPECT_EQ(t, (u32)cs->next_blkoff, 0u) & KT_EXPECT_EQ(t, (u32)cs->alloc_type, (u32)LFS);
    ok &= KT_EXPECT_EQ(t, m->entries[c.expect].type, (u32)cs->seg_type);
    ok &= KT_EXPECT_EQ(t, m->sm.allocated_segments[0], 1u);
    ok &= KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
    // The old segment's summaries went to its SSA block.
    struct page *mp = f2fs_read_meta_page(fs, SSA + c.segno);
    ok &= KT_EXPECT_FALSE(t, IS_ERR(mp));
    if (!IS_ERR(mp)) {
      ok &= KT_EXPECT_EQ(t, ((f2fs_disk_summary_block *)f2fs_meta_bytes(mp))->entries[0].nid, 0x5151u);
      f2fs_put_meta_page(mp);
    }
    if (!ok) ktest_note("case: %s", c.what);
    free_fs(m);
  }
}

// No free section at all is a consistency failure: the log stays where it is and nothing is taken.
void t_no_free_section(struct ktest *t) {
  static const u32 logs[] = {CURSEG_HOT_DATA, CURSEG_WARM_DATA};
  for (u32 log : logs) {
    made_fs *m = make_fs();
    place(m, log, 5, 10);
    use_all_but(m, 0);
    m->sm.ops->allocate_segment(&m->fs, log, true);
    KT_EXPECT_EQ(t, m->cursegs[log].segno, 5u);
    KT_EXPECT_EQ(t, m->free.free_segments, 0u);
    KT_EXPECT_EQ(t, m->free.free_sections, 0u);
    KT_EXPECT_TRUE(t, f2fs_is_state(&m->fs, SBI_NEED_FSCK));
    free_fs(m);
  }
}

// ---- reusing holes ---------------------------------------------------------------------------------------

void t_ssr_switch(struct ktest *t) {
  static const struct {
    const char *what;
    u32 log;
    u32 dirty[3][2];  // segment, type of up to three dirty segments (segment 0 ends the list)
    bool crc_recovery, cp_disabled;
    u32 expect;
    u8 alloc;
  } cases[] = {
      {"own type", CURSEG_WARM_DATA, {{9, CURSEG_HOT_DATA}, {11, CURSEG_WARM_DATA}}, true, false, 11, SSR},
      {"warm data tries cold first", CURSEG_WARM_DATA, {{9, CURSEG_HOT_DATA}, {12, CURSEG_COLD_DATA}}, true, false,
       12, SSR},
      {"hot data tries warm first", CURSEG_HOT_DATA, {{12, CURSEG_COLD_DATA}, {14, CURSEG_WARM_DATA}}, true, false,
       14, SSR},
      {"node kind only", CURSEG_HOT_NODE, {{9, CURSEG_HOT_DATA}, {13, CURSEG_COLD_NODE}}, true, false, 13, SSR},
      {"no holes of its kind", CURSEG_HOT_NODE, {{9, CURSEG_HOT_DATA}}, true, false, 15, LFS},
      {"warm node without crc recovery", CURSEG_WARM_NODE, {{13, CURSEG_WARM_NODE}}, false, false, 15, LFS},
      {"warm node with crc recovery", CURSEG_WARM_NODE, {{13, CURSEG_WARM_NODE}}, true, false, 13, SSR},
  };
  for (const auto &c : cases) {
    made_fs *m = make_fs();
    f2fs_instance *fs = &m->fs;
    fs->gc_tuning_mode = GC_URGENT_HIGH;
    if (c.crc_recovery) m->cp->cp_flags |= CP_CRC_RECOVERY;
    place(m, c.log, 5, 512);
    use_all_but(m, 1u << 15);
    for (const auto &d : c.dirty) {
      if (!d[0]) break;
      use(m, d[0], 0, d[1]);
      m->entries[d[0]].type = d[1];
      // Blocks 0-2 live, 3 free, 4 valid at the checkpoint only, 5 free.
      m->entries[d[0]].live_map[0] = 0xe0;
      m->entries[d[0]].ckpt_map[0] = 0xe8;
      m->entries[d[0]].valid_blocks = 3;
      f2fs_segment_mark_dirty_class(fs, d[0], DIRTY);
      // Its summaries on disk.
      u8 *ssa = test_disk_data(&disk, (u64)(SSA + d[0]) * 8);
      memset(ssa, 0, BLKSIZE);
      ((f2fs_disk_summary_block *)ssa)->entries[2].nid = 0x7000 + d[0];
    }
    m->sm.ops->allocate_segment(fs, c.log, false);
    f2fs_curseg *cs = &m->cursegs[c.log];
    bool ok = KT_EXPECT_EQ(t, cs->segno, c.expect) & KT_EXPECT_EQ(t, (u32)cs->alloc_type, (u32)c.alloc);
    if (c.alloc == SSR) {
      ok &= KT_EXPECT_EQ(t, (u32)cs->next_blkoff, 3u);
      ok &= KT_EXPECT_EQ(t, cs->sum_blk->entries[2].nid, 0x7000u + c.expect);
      ok &= KT_EXPECT_FALSE(t, test_bit(c.expect, m->dirty_bits[DIRTY]));
      ok &= KT_EXPECT_EQ(t, m->sm.allocated_segments[1], 1u);
      f2fs_next_free_offset(fs, c.log, 4);
      ok &= KT_EXPECT_EQ(t, (u32)cs->next_blkoff, 5u);
    }
    if (!ok) ktest_note("case: %s", c.what);
    free_fs(m);
  }
}

// With checkpoints disabled a dirty segment with nothing valid now or at the checkpoint is taken when
// no victim exists; a checkpoint error leaves the loaded summaries zeroed.
void t_ssr_fallbacks(struct ktest *t) {
  made_fs *m = make_fs();
  f2fs_instance *fs = &m->fs;
  f2fs_set_state(fs, SBI_CP_DISABLED);
  m->cp->cp_flags |= CP_CRC_RECOVERY | CP_ERROR;
  place(m, CURSEG_COLD_DATA, 5, 512);
  use_all_but(m, 1u << 15);
  m->entries[8].ckpt_valid_blocks = 1;  // still needed by the checkpoint
  m->entries[8].type = m->entries[10].type = CURSEG_HOT_NODE;  // no data victim
  f2fs_segment_mark_dirty_class(fs, 8, DIRTY);
  f2fs_segment_mark_dirty_class(fs, 10, DIRTY);
  m->cursegs[CURSEG_COLD_DATA].sum_blk->entries[7].nid = 99;
  m->sm.ops->allocate_segment(fs, CURSEG_COLD_DATA, false);
  f2fs_curseg *cs = &m->cursegs[CURSEG_COLD_DATA];
  KT_EXPECT_EQ(t, cs->segno, 10u);
  KT_EXPECT_EQ(t, (u32)cs->alloc_type, (u32)SSR);
  KT_EXPECT_EQ(t, cs->sum_blk->entries[7].nid, 0u);
  free_fs(m);
}

// ---- whole-log moves ---------------------------------------------------------------------------------------

void t_log_moves(struct ktest *t) {
  made_fs *m = make_fs();
  f2fs_instance *fs = &m->fs;
  // An untouched empty segment is kept.
  place(m, CURSEG_HOT_DATA, 4, 0);
  place(m, CURSEG_WARM_DATA, 6, 3);
  f2fs_switch_to_new_segment(fs, CURSEG_HOT_DATA);
  KT_EXPECT_EQ(t, m->cursegs[CURSEG_HOT_DATA].segno, 4u);
  f2fs_switch_to_new_segment(fs, CURSEG_WARM_DATA);
  KT_EXPECT_EQ(t, m->cursegs[CURSEG_WARM_DATA].segno, 7u);
  KT_EXPECT_TRUE(t, test_bit(6, m->dirty_bits[DIRTY]));  // the old segment is partly valid
  // Resize moves a log only out of the range, with a notice when it moved.
  log.start();
  f2fs_move_log_for_resize(fs, CURSEG_WARM_DATA, 10, 20);
  log.stop();
  KT_EXPECT_EQ(t, m->cursegs[CURSEG_WARM_DATA].segno, 7u);
  KT_EXPECT_FALSE(t, log.has("For resize"));
  log.start();
  f2fs_move_log_for_resize(fs, CURSEG_WARM_DATA, 7, 7);
  log.stop();
  KT_EXPECT_EQ(t, m->cursegs[CURSEG_WARM_DATA].segno, 8u);
  KT_EXPECT_TRUE(t, log.has("For resize: curseg of type 1: 7 ==> 8"));
  // The age-threshold log starts only with its option; it reuses the partly valid warm segment 6
  // and takes on its type.
  f2fs_init_atgc_log(fs);
  KT_EXPECT_EQ(t, m->cursegs[CURSEG_ALL_DATA_ATGC].segno, NULL_SEGNO);
  f2fs_set_opt(fs, OPT_ATGC);
  f2fs_init_atgc_log(fs);
  KT_EXPECT_EQ(t, m->cursegs[CURSEG_ALL_DATA_ATGC].segno, 6u);
  KT_EXPECT_EQ(t, (u32)m->cursegs[CURSEG_ALL_DATA_ATGC].seg_type, CURSEG_WARM_DATA);
  KT_EXPECT_EQ(t, (u32)m->cursegs[CURSEG_ALL_DATA_ATGC].alloc_type, (u32)SSR);
  free_fs(m);
}

// ---- SIT flush ------------------------------------------------------------------------------------------

void t_sit_flush(struct ktest *t) {
  static const struct {
    const char *what;
    u32 journal_segs;  // segments 10.. already in the journal
    bool resizing;
    bool to_block;     // the entries end in the other copy of SIT block 0
    u32 journal_after;
  } cases[] = {
      {"three into the journal", 0, false, false, 3},
      {"journal with room", 3, false, false, 6},
      {"full journal emptied into the block", 6, false, true, 0},
      {"resizing writes the block", 1, true, true, 0},
  };
  static const u32 dirty[] = {2, 9, 17};
  for (const auto &c : cases) {
    made_fs *m = make_fs();
    f2fs_instance *fs = &m->fs;
    if (c.resizing) f2fs_set_state(fs, SBI_IS_RESIZEFS);
    f2fs_curseg *cold = &m->cursegs[CURSEG_COLD_DATA];
    for (u32 i = 0; i < c.journal_segs; i++) {
      cold->journal->sit.entries[i].segno = 10 + i;
      cold->journal->sit.entries[i].se.block_count_type = 1;  // stale: memory has 10 + i blocks
    }
    cold->journal->count = (u16)c.journal_segs;
    for (u32 s = 0; s < NSEGS; s++) use(m, s, s, s % NR_PERSISTENT_LOG);
    for (u32 s : dirty) {
      // A block became live since the checkpoint.
      m->entries[s].live_map[40] = 0x80;
      m->entries[s].valid_blocks++;
      __set_bit(s, m->sit_dirty);
      m->sit.dirty_sentries++;
    }
    // A pre-free segment becomes free in the free map only.
    __set_bit(20, m->dirty_bits[PRE]);
    f2fs_cp_request req = {};
    f2fs_write_dirty_sit_entries(fs, &req);
    bool ok = KT_EXPECT_EQ(t, m->sit.dirty_sentries, 0u) & KT_EXPECT_EQ(t, m->sit_dirty[0], 0ul);
    ok &= KT_EXPECT_TRUE(t, list_empty(&m->sm.sit_entry_set));
    ok &= KT_EXPECT_EQ(t, (u32)cold->journal->count, c.journal_after);
    for (u32 s : dirty) {
      ok &= KT_EXPECT_EQ(t, m->entries[s].ckpt_valid_blocks, s + 1);
      ok &= KT_EXPECT_EQ(t, memcmp(m->entries[s].ckpt_map, m->entries[s].live_map, 64), 0);
    }
    if (!c.to_block) {
      ok &= KT_EXPECT_EQ(t, (u32)m->sit_bitmap[0], 0u);
      for (u32 i = 0; i < c.journal_after; i++) {
        u32 segno = cold->journal->sit.entries[i].segno;
        u32 want = segno < 10 || segno >= 10 + c.journal_segs ? segno + 1 : 1;  // journaled ones untouched
        ok &= KT_EXPECT_EQ(t, cold->journal->sit.entries[i].se.block_count_type & SIT_VBLOCKS_MASK, want);
      }
    } else {
      ok &= KT_EXPECT_EQ(t, (u32)m->sit_bitmap[0], 0x80u);
      struct page *mp = f2fs_read_meta_page(fs, 1536 + 512);
      ok &= KT_EXPECT_FALSE(t, IS_ERR(mp));
      if (!IS_ERR(mp)) {
        const f2fs_disk_sit_block *blk = (const f2fs_disk_sit_block *)f2fs_meta_bytes(mp);
        for (u32 s = 0; s < NSEGS; s++) {
          u32 want = s + (s == 2 || s == 9 || s == 17);
          ok &= KT_EXPECT_EQ(t, blk->entries[s].block_count_type & SIT_VBLOCKS_MASK, want);
          ok &= KT_EXPECT_EQ(t, (u32)(blk->entries[s].block_count_type >> SIT_TYPE_SHIFT), s % NR_PERSISTENT_LOG);
        }
        f2fs_put_meta_page(mp);
      }
    }
    ok &= KT_EXPECT_FALSE(t, test_bit(20, m->free_bits)) & KT_EXPECT_TRUE(t, test_bit(20, m->dirty_bits[PRE]));
    ok &= KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
    if (!ok) ktest_note("case: %s", c.what);
    free_fs(m);
  }
}

// An entry whose count disagrees with its map is still written, with the message and need-fsck.
void t_sit_flush_mismatch(struct ktest *t) {
  made_fs *m = make_fs();
  use(m, 4, 4);
  m->entries[4].valid_blocks = 5;
  __set_bit(4, m->sit_dirty);
  m->sit.dirty_sentries = 1;
  f2fs_cp_request req = {};
  log.start();
  f2fs_write_dirty_sit_entries(&m->fs, &req);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("Mismatch valid blocks 5 vs. 4"));
  KT_EXPECT_TRUE(t, f2fs_is_state(&m->fs, SBI_NEED_FSCK));
  KT_EXPECT_EQ(t, m->sit.dirty_sentries, 0u);
  KT_EXPECT_EQ(t, (u32)m->cursegs[CURSEG_COLD_DATA].journal->count, 1u);
  free_fs(m);
}

// ---- discard candidates and commands ----------------------------------------------------------------

// The device takes discards of up to 20 blocks.
constexpr u32 MAX_DISCARD = 20;

void set_discard_cap(u32 blocks) { disk.disk->queue->limits.discard_sectors_cap = blocks * 8; }

struct span {
  u32 lstart, len;
};

// The tree holds exactly `want` in order, each on the pending list of its length, and the counts agree.
bool tree_is(struct ktest *t, f2fs_instance *fs, const span *want, u32 n) {
  f2fs_discard_control *dcc = fs->dcc;
  u32 i = 0, sum = 0;
  bool ok = true;
  for (struct rb_tree_node *r = rb_first(&dcc->root.root); r; r = rb_next(r), i++) {
    f2fs_discard_cmd *dc = container_of(rb_entry(r, f2fs_rb_entry, rb), f2fs_discard_cmd, rb);
    if (i < n) ok &= KT_EXPECT_EQ(t, dc->rb.ofs, want[i].lstart) & KT_EXPECT_EQ(t, dc->rb.len, want[i].len);
    ok &= KT_EXPECT_EQ(t, dc->start, dc->rb.ofs);
    bool listed = false;
    f2fs_discard_cmd *e;
    list_for_each_entry(e, &dcc->pend_list[dc->rb.len < MAX_PLIST_NUM ? dc->rb.len - 1 : MAX_PLIST_NUM - 1], list)
      listed |= e == dc;
    ok &= KT_EXPECT_TRUE(t, listed);
    sum += dc->rb.len;
  }
  ok &= KT_EXPECT_EQ(t, i, n) & KT_EXPECT_EQ(t, dcc->undiscard_blks, sum);
  ok &= KT_EXPECT_EQ(t, (u32)atomic_read(&dcc->discard_cmd_cnt), n);
  return ok;
}

void t_discard_tree(struct ktest *t) {
  made_fs *m = make_fs();
  f2fs_instance *fs = &m->fs;
  set_discard_cap(MAX_DISCARD);
  KT_ASSERT_EQ(t, f2fs_start_discard_control(fs), 0);
  enum { ADD, REUSE, SUBMIT };
  static const struct {
    int op;
    u32 a, n;
    span want[5];
    u32 count;
  } steps[] = {
      {ADD, 100, 10, {{100, 10}}, 1},
      {ADD, 110, 4, {{100, 14}}, 1},                                // merged behind
      {ADD, 96, 4, {{96, 18}}, 1},                                  // merged in front
      {ADD, 114, 4, {{96, 18}, {114, 4}}, 2},                       // 22 blocks: over the device's limit
      {ADD, 90, 40, {{90, 6}, {96, 18}, {114, 16}}, 3},             // only the gaps are added
      {REUSE, 100, 0, {{90, 6}, {96, 4}, {101, 13}, {114, 16}}, 4}, // a reused block splits its command
      {REUSE, 90, 0, {{91, 5}, {96, 4}, {101, 13}, {114, 16}}, 4},
      {REUSE, 95, 0, {{91, 4}, {96, 4}, {101, 13}, {114, 16}}, 4},
      {SUBMIT, 114, 0, {{91, 4}, {96, 4}, {101, 13}, {114, 16}}, 4},
      {ADD, 130, 2, {{91, 4}, {96, 4}, {101, 13}, {114, 16}, {130, 2}}, 5},  // no merge with a sent one
      {REUSE, 131, 0, {{91, 4}, {96, 4}, {101, 13}, {114, 16}, {130, 1}}, 5},
      {REUSE, 130, 0, {{91, 4}, {96, 4}, {101, 13}, {114, 16}}, 4},  // a one-block command goes
  };
  for (const auto &st : steps) {
    f2fs_discard_control *dcc = fs->dcc;
    if (st.op == ADD) {
      mutex_lock(&dcc->cmd_lock);
      f2fs_discard_tree_add(fs, fs->bdev, st.a, st.a, st.n);
      mutex_unlock(&dcc->cmd_lock);
    } else if (st.op == REUSE) {
      f2fs_discard_wait_block(fs, st.a);
    } else {
      container_of(f2fs_rb_lookup(&dcc->root, nullptr, st.a), f2fs_discard_cmd, rb)->state = DISCARD_SUBMIT;
    }
    if (!tree_is(t, fs, st.want, st.count)) ktest_note("step %d at %u", st.op, st.a);
  }
  container_of(f2fs_rb_lookup(&fs->dcc->root, nullptr, 114), f2fs_discard_cmd, rb)->state = DISCARD_PREP;
  // Failed commands tell why, except for a device that does not discard at all.
  f2fs_discard_cmd *dc = container_of(f2fs_rb_lookup(&fs->dcc->root, nullptr, 91), f2fs_discard_cmd, rb);
  dc->error = -EOPNOTSUPP;
  log.start();
  __remove_discard_cmd(fs, dc);
  log.stop();
  KT_EXPECT_FALSE(t, log.has("Issue discard"));
  dc = container_of(f2fs_rb_lookup(&fs->dcc->root, nullptr, 96), f2fs_discard_cmd, rb);
  dc->error = -EIO;
  log.start();
  __remove_discard_cmd(fs, dc);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("F2FS-fs (alloc): Issue discard(96, 96, 4) failed, ret: -5"));
  KT_EXPECT_TRUE(t, f2fs_drop_pending_discards(fs));
  KT_EXPECT_TRUE(t, tree_is(t, fs, nullptr, 0));
  KT_EXPECT_FALSE(t, f2fs_drop_pending_discards(fs));
  KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  f2fs_destroy_discard_control(fs);
  free_fs(m);
}

// Blocks freed since the checkpoint become candidates at the SIT flush and commands after the
// checkpoint, with whole pre-free segments; without the discard option neither happens.
void t_discard_candidates(struct ktest *t) {
  static const bool modes[] = {true, false};
  for (bool realtime : modes) {
    made_fs *m = make_fs();
    f2fs_instance *fs = &m->fs;
    set_discard_cap(BLOCKS_PER_SEG);
    if (realtime) f2fs_set_opt(fs, OPT_DISCARD);
    else f2fs_clear_opt(fs, OPT_DISCARD);
    KT_ASSERT_EQ(t, f2fs_start_discard_control(fs), 0);
    use(m, 3, 10);
    use(m, 5, 0);
    f2fs_segment_entry *se = &m->entries[3];
    fs->discard_block_count = 1000;
    // Blocks 3-5 and 9 died; dead blocks are not marked discarded.
    se->live_map[0] = 0xE3;  // 0-2, 6-7
    se->live_map[1] = 0x80;  // 8
    se->valid_blocks = 6;
    memcpy(se->discard_map, se->live_map, 64);
    __set_bit(3, m->sit_dirty);
    m->sit.dirty_sentries = 1;
    __set_bit(5, m->dirty_bits[PRE]);
    m->dirty.nr_dirty[PRE] = 1;
    f2fs_cp_request req = {};
    // The last request is long past: the device is idle for discards, so the issuer is woken.
    fs->last_event_ticks[(u32)f2fs_event::discard] = jiffies - 2 * fs->discard_idle_interval * HZ;
    f2fs_write_dirty_sit_entries(fs, &req);
    f2fs_discard_control *dcc = fs->dcc;
    bool ok = KT_EXPECT_EQ(t, dcc->nr_discards, realtime ? 4u : 0u);
    ok &= KT_EXPECT_EQ(t, list_empty(&dcc->entry_list), !realtime);
    f2fs_release_prefree_segments(fs, &req);
    const u32 seg3 = 4096 + 3 * 512, seg5 = 4096 + 5 * 512;
    const span want[] = {{seg3 + 3, 3}, {seg3 + 9, 1}, {seg5, 512}};
    ok &= KT_EXPECT_TRUE(t, tree_is(t, fs, want, realtime ? 3 : 0));
    ok &= KT_EXPECT_EQ(t, dcc->nr_discards, 0u) & KT_EXPECT_TRUE(t, list_empty(&dcc->entry_list));
    ok &= KT_EXPECT_EQ(t, m->dirty.nr_dirty[PRE], 0) & KT_EXPECT_FALSE(t, test_bit(5, m->dirty_bits[PRE]));
    // The discarded blocks are marked in the SIT's discard maps.
    ok &= KT_EXPECT_EQ(t, fs->discard_block_count, realtime ? 1000u - 4 - 512 : 1000u);
    ok &= KT_EXPECT_EQ(t, (u32)se->discard_map[0], realtime ? 0xFFu : 0xE3u);
    ok &= KT_EXPECT_EQ(t, (u32)se->discard_map[1], realtime ? 0xC0u : 0x80u);
    ok &= KT_EXPECT_EQ(t, (u32)m->entries[5].discard_map[63], realtime ? 0xFFu : 0u);
    ok &= KT_EXPECT_EQ(t, dcc->wake, realtime);
    if (!ok) ktest_note("realtime discard %d", realtime);
    f2fs_destroy_discard_control(fs);
    free_fs(m);
  }
}

// A trim request finds the blocks neither checkpointed nor discarded, skipping short runs inside a
// segment, and only looks when asked to check.
void t_trim_candidates(struct ktest *t) {
  made_fs *m = make_fs();
  f2fs_instance *fs = &m->fs;
  set_discard_cap(BLOCKS_PER_SEG);
  KT_ASSERT_EQ(t, f2fs_start_discard_control(fs), 0);
  for (u32 s = 0; s < NSEGS; s++) {
    use(m, s, BLOCKS_PER_SEG);
    memset(m->entries[s].discard_map, 0xFF, 64);
  }
  // Segment 4: blocks 16-17 free and undiscarded (a short run inside), segment 6: 500-511 (at the end).
  auto free_run = [&](u32 s, u32 a, u32 n) {
    for (u32 b = a; b < a + n; b++) {
      u8 bit = (u8)(0x80u >> (b % 8));
      m->entries[s].live_map[b / 8] &= (u8)~bit;
      m->entries[s].ckpt_map[b / 8] &= (u8)~bit;
      m->entries[s].discard_map[b / 8] &= (u8)~bit;
    }
    m->entries[s].valid_blocks -= n;
  };
  free_run(4, 16, 2);
  f2fs_cp_request req = {CP_REASON_DISCARD, 0, 5, 4};
  KT_EXPECT_FALSE(t, f2fs_trim_candidates_exist(fs, &req));
  req.trim_minlen = 2;
  KT_EXPECT_TRUE(t, f2fs_trim_candidates_exist(fs, &req));
  KT_EXPECT_EQ(t, req.trim_start, 0ull);
  KT_EXPECT_TRUE(t, list_empty(&fs->dcc->entry_list));
  free_run(6, 500, 12);
  req = {CP_REASON_DISCARD, 5, 7, 64};
  KT_EXPECT_TRUE(t, f2fs_trim_candidates_exist(fs, &req));
  // Collected for real by the SIT flush of the trim.
  f2fs_write_dirty_sit_entries(fs, &req);
  KT_EXPECT_EQ(t, fs->dcc->nr_discards, 12u);
  KT_EXPECT_EQ(t, req.trim_start, 5ull);
  f2fs_destroy_discard_control(fs);
  free_fs(m);
}

// ---- cache flushes ----------------------------------------------------------------------------------

struct flush_rig {
  struct wait_queue_head wq;
  bool open;
  int calls;
  int results[4];
  struct task_struct *callers[4];
} frig;

int gated_flush(struct bdev *) {
  int n = frig.calls;
  frig.callers[n & 3] = current_task;
  WRITE_ONCE(frig.calls, n + 1);
  wake_up_all(&frig.wq);
  wait_event(frig.wq, READ_ONCE(frig.open));
  return frig.results[n & 3];
}

struct flusher {
  f2fs_instance *fs;
  int ret;
  struct completion done;
};

int flusher_fn(void *data) {
  flusher *f = (flusher *)data;
  f->ret = f2fs_issue_flush(f->fs, 7);
  complete(&f->done);
  return 0;
}

// With flush_merge a lone caller flushes itself; callers that queue while the thread is busy are all
// answered by its next single flush, with its result.
void t_flush_merge(struct ktest *t) {
  made_fs *m = make_fs();
  f2fs_instance *fs = &m->fs;
  f2fs_set_opt(fs, OPT_FLUSH_MERGE);
  KT_ASSERT_EQ(t, f2fs_start_flush_thread(fs), 0);
  KT_ASSERT_TRUE(t, fs->fcc && fs->fcc->thread);
  init_waitqueue_head(&frig.wq);
  frig.open = false;
  frig.calls = 0;
  frig.results[0] = 0;
  frig.results[1] = 0;
  frig.results[2] = -EIO;
  f2fs_set_flush_hook(gated_flush);
  static flusher f[5];
  for (int i = 0; i < 5; i++) {
    f[i].fs = fs;
    f[i].ret = 1;
    init_completion(&f[i].done);
    // 0 flushes itself, the thread takes 1; 2-4 queue behind the thread's flush in progress.
    KT_ASSERT_TRUE(t, !IS_ERR(kthread_run(flusher_fn, &f[i], "f2fs-flusher")));
    if (i < 2) wait_event(frig.wq, READ_ONCE(frig.calls) == i + 1);
    for (int k = 0; i == 4 && k < 1000 && atomic_read(&fs->fcc->queued) != 5; k++) msleep(10);
  }
  KT_EXPECT_EQ(t, atomic_read(&fs->fcc->queued), 5);
  WRITE_ONCE(frig.open, true);
  wake_up_all(&frig.wq);
  for (int i = 0; i < 5; i++) wait_for_completion(&f[i].done);
  f2fs_set_flush_hook(nullptr);
  KT_EXPECT_EQ(t, frig.calls, 3);
  KT_EXPECT_TRUE(t, frig.callers[0] != fs->fcc->thread);
  KT_EXPECT_TRUE(t, frig.callers[1] == fs->fcc->thread && frig.callers[2] == fs->fcc->thread);
  static const int want[] = {0, 0, -EIO, -EIO, -EIO};
  for (int i = 0; i < 5; i++)
    if (!KT_EXPECT_EQ(t, f[i].ret, want[i])) ktest_note("caller %d", i);
  KT_EXPECT_EQ(t, atomic_read(&fs->fcc->issued), 3);
  KT_EXPECT_EQ(t, atomic_read(&fs->fcc->queued), 0);
  // nobarrier sends nothing; a real flush reaches the disk.
  f2fs_set_opt(fs, OPT_NOBARRIER);
  KT_EXPECT_EQ(t, f2fs_issue_flush(fs, 7), 0);
  KT_EXPECT_EQ(t, atomic_read(&fs->fcc->issued), 3);
  f2fs_clear_opt(fs, OPT_NOBARRIER);
  KT_EXPECT_EQ(t, f2fs_issue_flush(fs, 7), 0);
  f2fs_stop_flush_thread(fs, false);
  KT_EXPECT_TRUE(t, fs->fcc && !fs->fcc->thread);
  f2fs_stop_flush_thread(fs, true);
  KT_EXPECT_TRUE(t, !fs->fcc);
  free_fs(m);
}

void t_setup(struct ktest *t) {
  KT_ASSERT_EQ(t, test_disk_init(&disk, "tf2fsa", 4096 * 8), 0);
  KT_ASSERT_EQ(t, f2fs_segment_caches_create(), 0);  // made at start-up; asking again changes nothing
}
void t_teardown(struct ktest *) { test_disk_exit(&disk); }


// ---- cleaning victims ---------------------------------------------------------------------------------------

// A dirty data segment with `valid` blocks last changed at `age`.
void dirty_seg(made_fs *m, u32 segno, u32 valid, u64 age) {
  use(m, segno, valid, CURSEG_WARM_DATA);
  m->entries[segno].modified_age = age;
  f2fs_segment_mark_dirty_class(&m->fs, segno, DIRTY);
}

void t_victim_select(struct ktest *t) {
  enum { BG, FG, BG2_FG };  // one background pick, one foreground pick, two background then foreground
  static const struct {
    const char *what;
    u32 tuning;
    u32 seg[2][3];  // segment, valid blocks, modified age
    int how;
    int err;
    u32 expect[3];
  } cases[] = {
      {"greedy takes fewest valid", GC_NORMAL, {{9, 300, 5}, {11, 100, 5}}, FG, 0, {11}},
      {"greedy keeps the first of a tie", GC_NORMAL, {{9, 100, 5}, {11, 100, 9}}, FG, 0, {9}},
      {"cost-benefit prefers the older", GC_NORMAL, {{9, 100, 50}, {11, 100, 10}}, BG, 0, {11}},
      {"cost-benefit finds nothing among equals", GC_NORMAL, {{9, 100, 7}, {11, 300, 7}}, BG, -ENODATA, {}},
      {"idle greedy in the background", GC_IDLE_GREEDY, {{9, 300, 1}, {11, 100, 9}}, BG, 0, {11}},
      {"background never repeats; foreground takes its pick", GC_IDLE_GREEDY, {{9, 100, 1}, {11, 300, 1}}, BG2_FG,
       0, {9, 11, 9}},
      {"nothing dirty", GC_NORMAL, {}, FG, -ENODATA, {}},
  };
  for (const auto &c : cases) {
    made_fs *m = make_fs();
    f2fs_instance *fs = &m->fs;
    fs->gc_tuning_mode = c.tuning;
    place(m, CURSEG_WARM_DATA, 5, 10);
    for (const auto &d : c.seg)
      if (d[0]) dirty_seg(m, d[0], d[1], d[2]);
    bool ok = true;
    const int picks = c.how == BG2_FG ? 3 : 1;
    for (int i = 0; i < picks; i++) {
      const bool fg = c.how == FG || (c.how == BG2_FG && i == 2);
      u32 segno = NULL_SEGNO;
      const int err = f2fs_select_victim(fs, &segno, fg ? FG_GC : BG_GC, NO_CHECK_TYPE, LFS, 0);
      ok &= KT_EXPECT_EQ(t, err, c.err);
      if (!err) ok &= KT_EXPECT_EQ(t, segno, c.expect[i]);
      if (!err && fg) ok &= KT_EXPECT_EQ(t, fs->gc_victim_section, c.expect[i]);
      if (!err && !fg) ok &= KT_EXPECT_TRUE(t, test_bit(c.expect[i], m->victim));
    }
    if (!ok) ktest_note("case: %s", c.what);
    free_fs(m);
  }
}

// A named segment: free of valid blocks gives -ENODATA, a log's section -EBUSY; and a capped background
// search resumes after the candidates it examined.
void t_victim_given_and_resume(struct ktest *t) {
  made_fs *m = make_fs();
  f2fs_instance *fs = &m->fs;
  place(m, CURSEG_WARM_DATA, 5, 10);
  dirty_seg(m, 9, 100, 1);
  dirty_seg(m, 11, 50, 1);
  dirty_seg(m, 13, 20, 1);
  static const struct {
    u32 segno;
    int err;
  } given[] = {{9, 0}, {12, -ENODATA}, {5, -EBUSY}};
  for (const auto &g : given) {
    u32 segno = g.segno;
    KT_EXPECT_EQ(t, f2fs_select_victim(fs, &segno, FG_GC, NO_CHECK_TYPE, LFS, 0), g.err);
    KT_EXPECT_EQ(t, segno, g.segno);
  }
  fs->gc_tuning_mode = GC_IDLE_GREEDY;
  fs->max_victim_search = 2;
  u32 segno = NULL_SEGNO;
  KT_EXPECT_EQ(t, f2fs_select_victim(fs, &segno, BG_GC, NO_CHECK_TYPE, LFS, 0), 0);
  KT_EXPECT_EQ(t, segno, 11u);
  KT_EXPECT_EQ(t, m->dirty.victim_search_start[1], 12u);
  segno = NULL_SEGNO;
  KT_EXPECT_EQ(t, f2fs_select_victim(fs, &segno, BG_GC, NO_CHECK_TYPE, LFS, 0), 0);
  KT_EXPECT_EQ(t, segno, 13u);
  free_fs(m);
}

// Sections of two segments: a named segment with no valid blocks of its own is no victim though its
// section holds some; the segment background cleaning left half done comes first for foreground cleaning.
void t_victim_large_sections(struct ktest *t) {
  made_fs *m = make_fs(2);
  f2fs_instance *fs = &m->fs;
  place(m, CURSEG_WARM_DATA, 4, 10);
  dirty_seg(m, 9, 100, 1);  // section 4, whose segment 8 is empty
  dirty_seg(m, 13, 50, 1);  // section 6, the greedy choice
  u32 segno = 8;
  KT_EXPECT_EQ(t, f2fs_select_victim(fs, &segno, FG_GC, NO_CHECK_TYPE, LFS, 0), -ENODATA);
  fs->next_victim_seg[0] = 9;
  segno = NULL_SEGNO;
  KT_EXPECT_EQ(t, f2fs_select_victim(fs, &segno, FG_GC, NO_CHECK_TYPE, LFS, 0), 0);
  KT_EXPECT_EQ(t, segno, 9u);
  KT_EXPECT_EQ(t, fs->next_victim_seg[0], NULL_SEGNO);
  KT_EXPECT_EQ(t, fs->gc_victim_section, 4u);
  free_fs(m);
}

// Hole reuse by background selection, asked through the table the cleaning set-up installs, passes over
// a segment that background cleaning has marked.
void t_victim_ssr_skips_marked(struct ktest *t) {
  made_fs *m = make_fs();
  f2fs_instance *fs = &m->fs;
  place(m, CURSEG_WARM_DATA, 5, 10);
  dirty_seg(m, 9, 100, 1);
  dirty_seg(m, 11, 50, 1);
  KT_ASSERT_TRUE(t, m->dirty.v_ops && m->dirty.v_ops->select_victim == f2fs_select_victim);
  u32 segno = NULL_SEGNO;
  KT_EXPECT_EQ(t, m->dirty.v_ops->select_victim(fs, &segno, BG_GC, CURSEG_WARM_DATA, SSR, 0), 0);
  KT_EXPECT_EQ(t, segno, 11u);
  __set_bit(11, m->victim);
  segno = NULL_SEGNO;
  KT_EXPECT_EQ(t, m->dirty.v_ops->select_victim(fs, &segno, BG_GC, CURSEG_WARM_DATA, SSR, 0), 0);
  KT_EXPECT_EQ(t, segno, 9u);
  free_fs(m);
}

// On a multi-device volume of one-segment sections new segments are first sought past device 0's end.
void t_gc_setup_multi_device(struct ktest *t) {
  static const struct {
    u32 end_blk;
    u32 start;
  } cases[] = {{4096 + 3 * 512 + 511, 4}, {NULL_ADDR, 0}, {NEW_ADDR, 0}};
  for (const auto &c : cases) {
    made_fs *m = make_fs();
    f2fs_instance *fs = &m->fs;
    f2fs_device_info devs[2] = {};
    devs[0].end_blk = c.end_blk;
    fs->devices = devs;
    fs->device_count = 2;
    f2fs_gc_manager_setup(fs);
    if (!KT_EXPECT_EQ(t, m->dirty.victim_search_start[3], c.start)) ktest_note("end block %u", c.end_blk);
    fs->devices = nullptr;
    fs->device_count = 0;
    free_fs(m);
  }
}

// Age-threshold selection: sections younger than the threshold (seven days behind the newest) are not
// candidates on an old volume; a young volume tries again without the threshold; among candidates age
// weighs 60 and free space 40, so an old fuller section beats a new emptier one that greedy would take.
void t_victim_age_threshold(struct ktest *t) {
  static const struct {
    const char *what;
    bool enabled;
    u32 tuning;
    u64 elapsed;
    u32 seg[3][3];  // segment, valid blocks, modified age
    bool fg;
    int err;
    u32 expect;
    u32 cap;  // max_victim_search, 0 for the default
  } cases[] = {
      {"young volume: no threshold, the old section wins", true, GC_NORMAL, 0,
       {{9, 100, 1000}, {13, 150, 0}}, false, 0, 13},
      {"old volume: the young section is no candidate", true, GC_NORMAL, 2000000,
       {{9, 50, 800000}, {11, 300, 0}, {13, 100, 100}}, false, 0, 13},
      {"old volume: an old full section beats young empty ones", true, GC_NORMAL, 2000000,
       {{9, 300, 800000}, {11, 450, 0}, {13, 10, 700000}}, false, 0, 11},
      {"the same without age-threshold: cost-benefit takes the young empty one", false, GC_NORMAL, 2000000,
       {{9, 300, 800000}, {11, 450, 0}, {13, 10, 700000}}, false, 0, 13},
      {"old volume: every section young", true, GC_NORMAL, 2000000, {{9, 50, 800000}, {11, 300, 800001}}, false,
       -ENODATA, 0},
      {"idle age-threshold rules the foreground too", false, GC_IDLE_AT, 0, {{9, 100, 1000}, {13, 150, 0}}, true,
       0, 13},
      {"without it the foreground is greedy", true, GC_NORMAL, 0, {{9, 100, 1000}, {13, 150, 0}}, true, 0, 9},
      {"max_victim_search does not bound the age scan", true, GC_NORMAL, 0, {{9, 100, 1000}, {13, 150, 0}},
       false, 0, 13, 1},
  };
  for (const auto &c : cases) {
    made_fs *m = make_fs();
    f2fs_instance *fs = &m->fs;
    fs->atgc_enabled = c.enabled;
    fs->gc_tuning_mode = c.tuning;
    m->sit.elapsed_time = c.elapsed;
    if (c.cap) fs->max_victim_search = c.cap;
    place(m, CURSEG_WARM_DATA, 5, 10);
    for (const auto &d : c.seg)
      if (d[0]) dirty_seg(m, d[0], d[1], d[2]);
    u32 segno = NULL_SEGNO;
    bool ok = KT_EXPECT_EQ(t, f2fs_select_victim(fs, &segno, c.fg ? FG_GC : BG_GC, NO_CHECK_TYPE, LFS, 0), c.err);
    if (!c.err) ok &= KT_EXPECT_EQ(t, segno, c.expect);
    if (!c.err && !c.fg) ok &= KT_EXPECT_TRUE(t, test_bit(c.expect, m->victim));
    // The candidates live only during the selection.
    ok &= KT_EXPECT_EQ(t, fs->atgc.entry_count, 0u);
    ok &= KT_EXPECT_TRUE(t, RB_EMPTY_ROOT(&fs->atgc.tree.root) && list_empty(&fs->atgc.entries));
    ok &= KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
    if (!ok) ktest_note("case: %s", c.what);
    free_fs(m);
  }
}

// ---- balancing ----------------------------------------------------------------------------------------------

struct balancer {
  f2fs_instance *fs;
  struct completion done;
};

int balancer_fn(void *data) {
  balancer *b = (balancer *)data;
  f2fs_balance_free_space(b->fs, true);
  complete(&b->done);
  return 0;
}

// A writer short of free sections waits while a cleaning pass holds gc_lock (going on would spend the
// sections that pass needs), then runs its own pass, which releases the lock; the holder of gc_lock
// itself is not held up. The pass ends at once here: the superblock has no root.
void t_balance_waits_for_cleaning(struct ktest *t) {
  made_fs *m = make_fs(2);
  f2fs_instance *fs = &m->fs;
  static struct super_block sb;
  memset(&sb, 0, sizeof(sb));
  fs->vfs_super = &sb;
  init_rwsem(&fs->gc_lock);
  m->sm.reserved_segments = 4;
  m->free.free_sections = 2;
  KT_ASSERT_TRUE(t, f2fs_lacks_free_sections(fs, 0, 0));
  down_write(&fs->gc_lock);  // a cleaning pass in progress
  f2fs_balance_free_space(fs, true);
  KT_EXPECT_TRUE(t, rwsem_write_held_by(&fs->gc_lock, current_task));
  static balancer b;
  b.fs = fs;
  init_completion(&b.done);
  KT_ASSERT_TRUE(t, !IS_ERR(kthread_run(balancer_fn, &b, "f2fs-balance")));
  while (!(atomic_long_read(&fs->gc_lock.count) & RWSEM_FLAG_WAITERS) && !completion_done(&b.done)) schedule();
  KT_EXPECT_FALSE(t, completion_done(&b.done));
  up_write(&fs->gc_lock);
  wait_for_completion(&b.done);
  KT_EXPECT_FALSE(t, rwsem_is_locked(&fs->gc_lock));
  // With room enough the writer neither waits nor cleans.
  m->free.free_sections = 12;
  down_write(&fs->gc_lock);
  init_completion(&b.done);
  KT_ASSERT_TRUE(t, !IS_ERR(kthread_run(balancer_fn, &b, "f2fs-balance")));
  wait_for_completion(&b.done);
  up_write(&fs->gc_lock);
  fs->vfs_super = nullptr;
  free_fs(m);
}

const struct ktest_case f2fs_alloc_cases[] = {
    KTEST_CASE(t_setup),         KTEST_CASE(t_choose_log),     KTEST_CASE(t_hints),
    KTEST_CASE(t_need_ssr_and_free_sections),                  KTEST_CASE(t_lfs_segment_choice),
    KTEST_CASE(t_no_free_section), KTEST_CASE(t_ssr_switch),   KTEST_CASE(t_ssr_fallbacks),
    KTEST_CASE(t_log_moves),     KTEST_CASE(t_sit_flush),      KTEST_CASE(t_sit_flush_mismatch),
    KTEST_CASE(t_discard_tree),  KTEST_CASE(t_discard_candidates), KTEST_CASE(t_trim_candidates),
    KTEST_CASE(t_flush_merge),   KTEST_CASE(t_victim_select),  KTEST_CASE(t_victim_given_and_resume),
    KTEST_CASE(t_victim_age_threshold), KTEST_CASE(t_victim_large_sections), KTEST_CASE(t_victim_ssr_skips_marked),
    KTEST_CASE(t_gc_setup_multi_device), KTEST_CASE(t_balance_waits_for_cleaning),
    KTEST_CASE(t_teardown),
};

}  // namespace

KTEST_SUITE(f2fs_alloc, f2fs_alloc_cases);
