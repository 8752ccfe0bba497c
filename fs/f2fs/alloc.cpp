// f2fs: which log a page is written to, when a log needs a new segment and
// where it comes from: a free section taken in log order (LFS) or a partly
// valid segment whose holes are reused (SSR); the write-lifetime hints.
#include "f2fs.h"
#include "nolvo/atomic.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

namespace {

// Execution goes on after the warning: the macro marks the filesystem for fsck but does not
// return, so each user must still leave through a harmless value or an explicit return.
#define F2FS_BUG_ON(fs, cond)                  \
  do {                                         \
    if (WARN_ON(cond)) f2fs_set_need_fsck(fs); \
  } while (0)

constexpr u32 SIT_MAP_BYTES = BLOCKS_PER_SEG / 8;

f2fs_curseg *curseg(f2fs_instance *fs, u32 type) { return &fs->sm->cursegs[type]; }
bool is_node_log(u32 type) { return type >= CURSEG_HOT_NODE && type <= CURSEG_COLD_NODE; }
bool cp_disabled(f2fs_instance *fs) { return f2fs_is_state(fs, SBI_CP_DISABLED); }
u32 blocks_per_sec(f2fs_instance *fs) { return BLOCKS_PER_SEG * fs->segs_per_sec; }
u32 main_secs(f2fs_instance *fs) { return fs->sm->main_segments / fs->segs_per_sec; }
// The two reserves are added before the division, so segments that do not fill a whole section are
// dropped: 7 reserved segments at 4 per section count as 1 section.
u32 reserved_sections(f2fs_instance *fs) {
  return (fs->sm->reserved_segments + fs->sm->additional_reserved_segments) / fs->segs_per_sec;
}
u32 free_sections(f2fs_instance *fs) { return fs->sm->free->free_sections; }
// A negative count is read as zero, because callers do unsigned arithmetic with the result and -1
// would otherwise become a demand for about four billion pages.
u32 pages(f2fs_instance *fs, count_type t) {
  int n = atomic_read(&fs->page_counts[t]);
  return n > 0 ? (u32)n : 0;
}

// The node tree's direct nodes: the inode itself, the xattr node and every node that is not one of
// the indirect ones.
bool is_direct_node(u32 footer_flag) {
  u32 ofs = footer_flag >> NODE_OFFSET_SHIFT;
  return ofs == XATTR_NODE_OFFSET || f2fs_is_dnode_offset(ofs);
}

// The supported log counts are 2, 4 and 6. Any other value warns, marks the filesystem for fsck
// and falls back to the hot log, so the caller still gets a valid index.
u32 choose_data_log(f2fs_instance *fs, const f2fs_page_placement &p) {
  switch (fs->opts.active_logs) {
    case 2: return CURSEG_HOT_DATA;
    case 4: return p.is_dir ? CURSEG_HOT_DATA : CURSEG_COLD_DATA;
    case 6:
      // The order of these tests is the priority: a cold page beats anything said about the inode,
      // cold advice beats hot advice, and the write hint decides when none of them applies.
      if (p.cold_data) return f2fs_test_opt(fs, OPT_ATGC) ? CURSEG_ALL_DATA_ATGC : CURSEG_COLD_DATA;
      if ((p.advise & FADVISE_COLD_BIT) || p.compressed_regular) return CURSEG_COLD_DATA;
      if ((p.advise & FADVISE_HOT_BIT) || p.hot_inode) return CURSEG_HOT_DATA;
      return f2fs_hint_to_log(p.write_hint);
  }
  F2FS_BUG_ON(fs, true);
  return CURSEG_HOT_DATA;
}

// The cold mark matters for direct nodes alone. With six logs a marked direct node goes to the
// warm log and an unmarked one to the hot log; with four logs there is no hot choice, so an
// unmarked direct node joins the indirect ones in the cold log.
u32 choose_node_log(f2fs_instance *fs, const f2fs_page_placement &p) {
  bool direct = is_direct_node(p.footer_flag), cold = p.footer_flag & NODE_COLD_MARK;
  switch (fs->opts.active_logs) {
    case 2: return CURSEG_HOT_NODE;
    case 4: return direct && cold ? CURSEG_WARM_NODE : CURSEG_COLD_NODE;
    case 6:
      if (!direct) return CURSEG_COLD_NODE;
      return cold ? CURSEG_WARM_NODE : CURSEG_HOT_NODE;
  }
  F2FS_BUG_ON(fs, true);
  return CURSEG_HOT_NODE;
}

// Types not named here are cold, which covers CURSEG_ALL_DATA_ATGC as well as the cold data and
// cold node logs.
temp_type log_temperature(u32 type) {
  if (type == CURSEG_HOT_DATA || type == CURSEG_HOT_NODE) return HOT;
  if (type == CURSEG_WARM_DATA || type == CURSEG_WARM_NODE) return WARM;
  return COLD;
}

u32 section_ckpt_valid(f2fs_instance *fs, u32 secno) {
  u32 n = 0, first = secno * fs->segs_per_sec;
  for (u32 s = first; s < first + fs->segs_per_sec; s++) n += fs->sm->sit->sentries[s].ckpt_valid_blocks;
  return n;
}
u32 section_valid(f2fs_instance *fs, u32 secno) {
  // Per-section totals are consulted when sections hold several segments. With one segment per
  // section the section number equals the segment number, so the segment entry gives the answer.
  if (fs->segs_per_sec > 1) return fs->sm->sit->sec_entries[secno].valid_blocks;
  return fs->sm->sit->sentries[secno].valid_blocks;
}

// The log's summaries go to the SSA block of the segment it leaves.
void store_log_summary(f2fs_instance *fs, f2fs_curseg *c) {
  // A log may have no segment yet; its segno is then out of range and there is no SSA block to
  // write. Callers must run this while c->segno still names the segment being left.
  if (c->segno < fs->sm->main_segments) f2fs_update_meta_page(fs, c->sum_blk, fs->sm->ssa_blkaddr + c->segno);
}

// Picks a free segment near the hint, under the free-map lock, and takes it. Returns NULL_SEGNO when the
// maps say no free section exists or the chosen segment is in use: both are consistency failures, and
// nothing is taken then.
u32 take_new_segment(f2fs_instance *fs, u32 hint, bool new_sec, bool go_right, u32 old_zone) {
  // In both maps a set bit means in use, despite the names, so the search looks for zero bits. The
  // map bits and the two free counters change together under segmap_lock.
  f2fs_free_segmap *f = fs->sm->free;
  const u32 S = fs->segs_per_sec, Z = fs->secs_per_zone, nsecs = main_secs(fs), nsegs = fs->sm->main_segments;
  const u32 zones = nsecs / Z;
  if (hint >= nsegs) hint = 0;
  u32 hint_sec = hint / S, segno = NULL_SEGNO;
  bool first_search = true;
  spin_lock(&f->segmap_lock);
  // Stay in the hint's section if a later segment there is free. With 4 segments per section and
  // hint 5, segments 6 and 7 are tried; hint 7 ends its section, so the search goes straight to
  // whole sections.
  if (!new_sec && (hint + 1) % S) {
    u32 end = (hint_sec + 1) * S;
    u32 s = (u32)find_next_zero_bit(f->free_segmap, end, hint + 1);
    if (s < end) segno = s;
  }
  while (segno == NULL_SEGNO) {
    bool walked_left = false;
    // The search runs upward from the hint first. If nothing is free there, a rightward log wraps
    // to the lowest free section, while the others walk down from the hint.
    u32 secno = (u32)find_next_zero_bit(f->free_secmap, nsecs, hint_sec);
    if (secno >= nsecs) {
      secno = (u32)find_first_zero_bit(f->free_secmap, nsecs);
      if (secno >= nsecs) break;  // no free section at all
      if (!go_right) {
        // Walk down from the section before the hint to the nearest free one; from 0 up past the bottom.
        walked_left = true;
        secno = hint_sec;
        do {
          if (!secno) {
            secno = (u32)find_first_zero_bit(f->free_secmap, nsecs);
            break;
          }
          secno--;
        } while (test_bit(secno, f->free_secmap));
      }
    }
    u32 zone = secno / Z;
    // The first candidate is taken at once if zones are single sections or it lies in the log's
    // old zone. Otherwise a zone that some log already occupies is passed over, to keep logs in
    // separate zones.
    bool accept = !first_search || Z == 1 || zone == old_zone;
    if (!accept && !go_right && ((!walked_left && zone + 1 >= zones) || (walked_left && zone == 0))) accept = true;
    if (!accept) {
      bool zone_used = false;
      for (u32 i = 0; i < NR_CURSEG; i++) zone_used |= fs->sm->cursegs[i].zone == zone;
      if (zone_used) {
        // Another zone is tried just once. The second candidate is accepted even if its zone is
        // occupied, which guarantees that the loop ends.
        first_search = false;
        if (walked_left) hint_sec = zone * Z - 1;
        else if (zone + 1 >= zones) hint_sec = 0;
        else hint_sec = (zone + 1) * Z;
        continue;
      }
    }
    segno = secno * S;
  }
  // A section marked free must have a free first segment. Testing the segment map too catches the
  // two maps disagreeing before any bit or counter is changed.
  if (segno == NULL_SEGNO || segno >= nsegs || test_bit(segno, f->free_segmap)) {
    spin_unlock(&f->segmap_lock);
    F2FS_BUG_ON(fs, true);
    return NULL_SEGNO;
  }
  __set_bit(segno, f->free_segmap);
  f->free_segments--;
  // The section count drops when the first segment of a free section is taken; later segments of
  // the same section find the bit already set.
  if (!__test_and_set_bit(segno / S, f->free_secmap)) f->free_sections--;
  spin_unlock(&f->segmap_lock);
  return segno;
}

// A free segment for the log, optionally in a new section. The log keeps its segment when none is found.
void new_lfs_segment(f2fs_instance *fs, u32 type, bool new_sec) {
  f2fs_curseg *c = curseg(fs, type);
  bool has_segment = c->segno < fs->sm->main_segments;
  // The summary is written before the reset, while c->segno still gives its SSA address.
  if (has_segment) store_log_summary(fs, c);
  bool no_heap = f2fs_test_opt(fs, OPT_NOHEAP);
  bool go_right = c->seg_type == CURSEG_WARM_DATA || c->seg_type == CURSEG_COLD_DATA || no_heap;
  u32 hint;
  // The hint decides where the search starts. Large sections continue from the current segment so
  // that the rest of the section gets used; otherwise zero starts at the bottom of the main area,
  // where freed segments can be found again.
  if (fs->segs_per_sec > 1) hint = c->segno;
  else if (!has_segment || cp_disabled(fs) || (no_heap && (c->seg_type == CURSEG_HOT_DATA || is_node_log(c->seg_type))))
    hint = 0;
  else if (fs->sm->dirty->victim_search_start[3]) hint = fs->sm->dirty->victim_search_start[3];
  else if (fs->opts.alloc_mode == ALLOC_MODE_REUSE) hint = 0;
  else hint = c->segno;
  if (hint >= fs->sm->main_segments) hint = 0;
  u32 old_zone = has_segment ? c->segno / fs->segs_per_sec / fs->secs_per_zone : hint / fs->segs_per_sec / fs->secs_per_zone;
  u32 segno = take_new_segment(fs, hint, new_sec, go_right, old_zone);
  if (segno == NULL_SEGNO) return;
  c->next_segno = segno;
  f2fs_curseg_reset(fs, type, true);
  c->alloc_type = LFS;
}

// A partly valid segment for the log: the victim of its own type, else of the other types of its kind,
// else (checkpoints disabled) a dirty segment with no blocks valid now or at the checkpoint.
bool find_ssr_segment(f2fs_instance *fs, u32 type, int mode, u64 age) {
  f2fs_curseg *c = curseg(fs, type);
  u32 t = c->seg_type, segno = NULL_SEGNO;
  // f2fs_select_victim returns zero on success. The choice is handed over in next_segno, which
  // switch_to_ssr reads, so the two must run under the same locks.
  if (!f2fs_select_victim(fs, &segno, t, mode, age)) {
    c->next_segno = segno;
    return true;
  }
  bool node = is_node_log(t);
  u32 low = node ? CURSEG_HOT_NODE : CURSEG_HOT_DATA, high = node ? CURSEG_COLD_NODE : CURSEG_COLD_DATA;
  // Fallback goes to the nearest temperatures from the matching end: a hot log tries warm then
  // cold, a warm log cold then hot, a cold log warm then hot. The log's own type is skipped
  // because it has already failed.
  bool down = t >= low + 1;
  for (u32 k = 0; k < 3; k++) {
    u32 i = down ? high - k : low + k;
    if (i == t) continue;
    segno = NULL_SEGNO;
    if (!f2fs_select_victim(fs, &segno, i, mode, age)) {
      c->next_segno = segno;
      return true;
    }
  }
  if (cp_disabled(fs)) {
    f2fs_dirty_seglist *d = fs->sm->dirty;
    const u32 nsegs = fs->sm->main_segments;
    for (u32 s = (u32)find_first_bit(d->dirty_segmap[DIRTY], nsegs); s < nsegs;
         s = (u32)find_next_bit(d->dirty_segmap[DIRTY], nsegs, s + 1)) {
      const f2fs_segment_entry *se = &fs->sm->sit->sentries[s];
      // Blocks valid at the last checkpoint count even if they are dead now, since that checkpoint
      // still refers to them.
      if (se->valid_blocks || se->ckpt_valid_blocks) continue;
      c->next_segno = s;
      return true;
    }
  }
  return false;
}

void switch_to_ssr(f2fs_instance *fs, u32 type) {
  f2fs_curseg *c = curseg(fs, type);
  u32 segno = c->next_segno;
  if (segno >= fs->sm->main_segments) {
    F2FS_BUG_ON(fs, true);
    return;
  }
  // Order matters: the old summary is saved first, then the new segment is marked in use and taken
  // off the PRE and DIRTY lists, so that it is not offered as a victim while the log writes to it.
  // The free offset is looked up after the reset because it depends on c->segno.
  store_log_summary(fs, c);
  f2fs_segment_take_free(fs, segno);
  mutex_lock(&fs->sm->dirty->seglist_lock);
  f2fs_segment_clear_dirty_class(fs, segno, PRE);
  f2fs_segment_clear_dirty_class(fs, segno, DIRTY);
  mutex_unlock(&fs->sm->dirty->seglist_lock);
  f2fs_curseg_reset(fs, type, true);
  c->alloc_type = SSR;
  f2fs_next_free_offset(fs, type, 0);
  // The segment's live blocks keep their summaries; a failed read leaves them zeroed.
  struct page *mp = f2fs_checkpoint_error(fs) ? nullptr : f2fs_get_summary_page(fs, segno);
  if (!mp || IS_ERR(mp)) {
    memset(c->sum_blk->entries, 0, sizeof(c->sum_blk->entries));
    return;
  }
  memcpy(c->sum_blk->entries, ((const f2fs_disk_summary_block *)f2fs_meta_bytes(mp))->entries, sizeof(c->sum_blk->entries));
  f2fs_put_meta_page(mp);
}

void default_allocate_segment(f2fs_instance *fs, u32 type, bool force) {
  f2fs_curseg *c = curseg(fs, type);
  const u32 next = c->segno + 1;
  if (force) {
    new_lfs_segment(fs, type, true);
  } else if (!f2fs_cp_flag(fs, CP_CRC_RECOVERY) && c->seg_type == CURSEG_WARM_NODE) {
    new_lfs_segment(fs, type, false);
  } else if (c->alloc_type == LFS && !cp_disabled(fs) && c->segno < fs->sm->main_segments &&
             next < fs->sm->main_segments && next % fs->segs_per_sec && !test_bit(next, fs->sm->free->free_segmap)) {
    new_lfs_segment(fs, type, false);
  } else if (f2fs_need_ssr(fs) && find_ssr_segment(fs, type, SSR, 0)) {
    switch_to_ssr(fs, type);
  } else {
    new_lfs_segment(fs, type, false);
  }
  fs->sm->allocated_segments[c->alloc_type == SSR ? 1 : 0]++;
}

// A fresh segment (or section) for a log, unless its segment is still untouched.
void new_segment_for_log(f2fs_instance *fs, u32 type, bool new_sec) {
  f2fs_curseg *c = curseg(fs, type);
  u32 old = c->segno;
  // A log is left alone if nothing has been appended and no block is valid now or at the
  // checkpoint. new_sec widens that test to the whole section; it is not passed on, and the
  // allocation below is forced either way.
  if (c->inited && old < fs->sm->main_segments && !c->next_blkoff) {
    const f2fs_segment_entry *se = &fs->sm->sit->sentries[old];
    bool empty = new_sec && fs->segs_per_sec > 1
                     ? !section_valid(fs, old / fs->segs_per_sec) && !section_ckpt_valid(fs, old / fs->segs_per_sec)
                     : !se->valid_blocks && !se->ckpt_valid_blocks;
    if (empty) return;
  }
  fs->sm->ops->allocate_segment(fs, type, true);
  // The old segment is classified again after the log has moved off it.
  f2fs_segment_refresh_dirty(fs, old);
}

}  // namespace

const f2fs_sit_ops f2fs_default_sit_ops = {default_allocate_segment};

void f2fs_switch_to_ssr(f2fs_instance *fs, u32 type) { switch_to_ssr(fs, type); }

u32 f2fs_hint_to_log(u32 hint) {
  if (hint == WRITE_LIFE_SHORT) return CURSEG_HOT_DATA;
  if (hint == WRITE_LIFE_EXTREME) return CURSEG_COLD_DATA;
  return CURSEG_WARM_DATA;
}

// The caller must pass a data or node request, as everything that is not NODE is treated as data.
// The temperature is stored in the request as a side effect.
u32 f2fs_choose_log(f2fs_io_request *req, const f2fs_page_placement &p) {
  f2fs_instance *fs = req->fs;
  // Metadata has fixed places; only data and node pages are appended to logs.
  u32 type = req->type == NODE ? choose_node_log(fs, p) : choose_data_log(fs, p);
  req->temp = log_temperature(type);
  return type;
}

// User mode passes on a hint for hot and cold data alone, the reverse of f2fs_hint_to_log.
// Filesystem mode also gives hints for warm data, cold nodes and metadata.
u32 f2fs_log_to_hint(const f2fs_instance *fs, page_type type, temp_type temp) {
  switch (fs->opts.whint_mode) {
    case WHINT_MODE_USER:
      if (type != DATA) return WRITE_LIFE_NOT_SET;
      return temp == HOT ? WRITE_LIFE_SHORT : temp == COLD ? WRITE_LIFE_EXTREME : WRITE_LIFE_NOT_SET;
    case WHINT_MODE_FS:
      if (type == DATA) return temp == HOT ? WRITE_LIFE_SHORT : temp == WARM ? WRITE_LIFE_LONG : WRITE_LIFE_EXTREME;
      if (type == NODE) return temp == COLD ? WRITE_LIFE_NONE : WRITE_LIFE_NOT_SET;
      return WRITE_LIFE_MEDIUM;
  }
  return WRITE_LIFE_NOT_SET;
}

bool f2fs_need_ssr(f2fs_instance *fs) {
  // LFS mode is tested first because it forbids reusing holes, even under urgent GC or with
  // checkpoints disabled.
  if (fs->opts.mode == FS_MODE_LFS) return false;
  if (fs->gc_tuning_mode == GC_URGENT_HIGH || cp_disabled(fs)) return true;
  const u32 P = blocks_per_sec(fs);
  // Each kind of dirty page is rounded up to whole sections, and directory pages count twice. With
  // P = 512, 600 dirty nodes and 10 dirty dentry pages need 2 + 2 * 1 = 4 sections, plus the SSR
  // minimum and the reserve.
  u32 need = DIV_ROUND_UP(pages(fs, F2FS_DIRTY_NODES), P) + 2 * DIV_ROUND_UP(pages(fs, F2FS_DIRTY_DENTS), P) +
             DIV_ROUND_UP(pages(fs, F2FS_DIRTY_IMETA), P) + fs->sm->min_ssr_sections + reserved_sections(fs);
  return free_sections(fs) <= need;
}

bool f2fs_lacks_free_sections(f2fs_instance *fs, u32 freed, u32 needed) {
  if (f2fs_is_state(fs, SBI_POR_DOING)) return false;
  const u32 P = blocks_per_sec(fs);
  // Dentry pages count in both T and D, once for the node blocks their writeback may dirty and
  // once for their own data.
  u32 T = pages(fs, F2FS_DIRTY_NODES) + pages(fs, F2FS_DIRTY_DENTS) + pages(fs, F2FS_DIRTY_IMETA);
  u32 D = pages(fs, F2FS_DIRTY_DENTS);
  u32 node_blocks = T % P, dent_blocks = D % P;
  u32 free = free_sections(fs) + freed;
  // lower counts full sections and upper adds one for each remainder. With P = 512, 500 nodes and
  // 100 dentry pages, T = 600 gives 1 section and 88 blocks, D gives 0 and 100, so upper is lower
  // + 2. Between the bounds, the room in the open logs decides.
  u32 lower = T / P + D / P + reserved_sections(fs) + needed;
  u32 upper = lower + (node_blocks != 0) + (dent_blocks != 0);
  if (free > upper) return false;
  if (free <= lower) return true;
  for (u32 i = CURSEG_HOT_NODE; i <= CURSEG_COLD_NODE; i++) {
    u32 segno = curseg(fs, i)->segno;
    if (segno >= fs->sm->main_segments) continue;
    // How the remainder will split among the node logs is not known here, so each log that has a
    // segment must be able to hold all of it.
    if (BLOCKS_PER_SEG - fs->sm->sit->sentries[segno].ckpt_valid_blocks < node_blocks) return true;
  }
  u32 hot = curseg(fs, CURSEG_HOT_DATA)->segno;
  return hot < fs->sm->main_segments && BLOCKS_PER_SEG - fs->sm->sit->sentries[hot].ckpt_valid_blocks < dent_blocks;
}

bool f2fs_cp_pause_space_ok(f2fs_instance *fs) {
  return !f2fs_is_state(fs, SBI_CP_DISABLED) || !f2fs_lacks_free_sections(fs, 0, 0);
}

// Sets next_blkoff to the first block at or after start that is free, or to BLOCKS_PER_SEG if
// there is none or the log has no segment. The merged map is built in the shared tmp_map, so
// callers need sentry_lock held for writing.
void f2fs_next_free_offset(f2fs_instance *fs, u32 type, u32 start) {
  f2fs_curseg *c = curseg(fs, type);
  u32 off = BLOCKS_PER_SEG;
  if (c->segno < fs->sm->main_segments) {
    f2fs_sit_table *sit = fs->sm->sit;
    const f2fs_segment_entry *se = &sit->sentries[c->segno];
    u8 *both = sit->tmp_map;
    // A block dropped since the last checkpoint is still needed to recover to it, so a hole must
    // be clear in both maps.
    for (u32 i = 0; i < SIT_MAP_BYTES; i++) both[i] = se->live_map[i] | se->ckpt_map[i];
    for (u32 o = start; o < BLOCKS_PER_SEG; o++) {
      // Bits run from the most significant end of each byte: offset 10 is byte 1, mask 0x80 >> 2 =
      // 0x20.
      if (!(both[o >> 3] & (0x80u >> (o & 7)))) {
        off = o;
        break;
      }
    }
  }
  static_assert(SIT_MAP_BYTES * 8 == BLOCKS_PER_SEG);
  c->next_blkoff = (u16)off;
}

void f2fs_switch_to_new_segment(f2fs_instance *fs, u32 type) {
  f2fs_curseg *c = curseg(fs, type);
  down_read(&fs->sm->curseg_lock);
  mutex_lock(&c->curseg_mutex);
  down_write(&fs->sm->sit->sentry_lock);
  new_segment_for_log(fs, type, true);
  up_write(&fs->sm->sit->sentry_lock);
  mutex_unlock(&c->curseg_mutex);
  up_read(&fs->sm->curseg_lock);
}

// Each log's mutex comes before sentry_lock, as on the write path.
void f2fs_new_data_segments(f2fs_instance *fs) {
  down_read(&fs->sm->curseg_lock);
  for (u32 i = CURSEG_HOT_DATA; i <= CURSEG_COLD_DATA; i++) {
    mutex_lock(&curseg(fs, i)->curseg_mutex);
    down_write(&fs->sm->sit->sentry_lock);
    new_segment_for_log(fs, i, false);
    up_write(&fs->sm->sit->sentry_lock);
    mutex_unlock(&curseg(fs, i)->curseg_mutex);
  }
  up_read(&fs->sm->curseg_lock);
}

void f2fs_move_log_for_resize(f2fs_instance *fs, u32 type, u32 first, u32 last) {
  f2fs_curseg *c = curseg(fs, type);
  down_read(&fs->sm->curseg_lock);
  mutex_lock(&c->curseg_mutex);
  down_write(&fs->sm->sit->sentry_lock);
  u32 old = c->segno;
  // Both ends of the range are inclusive. The test is made under the locks so that the log cannot
  // move between the check and the switch.
  if (old >= first && old <= last) {
    if (f2fs_need_ssr(fs) && find_ssr_segment(fs, type, SSR, 0)) switch_to_ssr(fs, type);
    else new_lfs_segment(fs, type, true);
    fs->sm->allocated_segments[c->alloc_type == SSR ? 1 : 0]++;
    f2fs_segment_refresh_dirty(fs, old);
  }
  up_write(&fs->sm->sit->sentry_lock);
  mutex_unlock(&c->curseg_mutex);
  up_read(&fs->sm->curseg_lock);
  if (c->segno != old)
    f2fs_sb_printk(fs, KERN_NOTICE "For resize: curseg of type %d: %u ==> %u", (int)type, old, c->segno);
}

void f2fs_atgc_get_segment(f2fs_instance *fs, u32 type, u32 search_type, int mode, u64 age) {
  f2fs_curseg *c = curseg(fs, type);
  // seg_type steers the victim search, so it is set before the call. On success it takes the type
  // of the segment found; on failure it becomes cold data, which makes new_lfs_segment search
  // rightward. Callers hold the locks that f2fs_init_atgc_log takes.
  c->seg_type = (u16)search_type;
  if (find_ssr_segment(fs, type, mode, age)) {
    c->seg_type = (u16)fs->sm->sit->sentries[c->next_segno].type;
    switch_to_ssr(fs, type);
  } else {
    c->seg_type = CURSEG_COLD_DATA;
    new_lfs_segment(fs, type, true);
  }
  fs->sm->allocated_segments[c->alloc_type == SSR ? 1 : 0]++;
}

void f2fs_init_atgc_log(f2fs_instance *fs) {
  if (!f2fs_test_opt(fs, OPT_ATGC)) return;
  f2fs_curseg *c = curseg(fs, CURSEG_ALL_DATA_ATGC);
  down_read(&fs->sm->curseg_lock);
  mutex_lock(&c->curseg_mutex);
  down_write(&fs->sm->sit->sentry_lock);
  f2fs_atgc_get_segment(fs, CURSEG_ALL_DATA_ATGC, CURSEG_COLD_DATA, SSR, 0);
  up_write(&fs->sm->sit->sentry_lock);
  mutex_unlock(&c->curseg_mutex);
  up_read(&fs->sm->curseg_lock);
}

