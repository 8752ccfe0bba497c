// f2fs: segment state: the SIT entries and their validity maps, the block
// adjustments with their consistency checks, ages, the free and dirty
// segment maps; summary blocks, journals and the current segments with
// the normal and compacted summaries read back at mount.
#include "f2fs.h"
#include "nolvo/bitmap.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/hweight.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/vmalloc.h"

namespace {

// One bit per block of a segment. Each segment has three maps of this size, for live, checkpointed
// and discard state, and they share the bit order.
constexpr u32 SIT_MAP_BYTES = BLOCKS_PER_SEG / 8;

// A consistency failure: the warning report, need-fsck, and carry on.
#define F2FS_BUG_ON(fs, cond)          \
  do {                                 \
    if (WARN_ON(cond)) f2fs_set_need_fsck(fs); \
  } while (0)

// The 64-byte maps count bits from the most significant one of each byte.
bool map_test(const u8 *map, u32 off) { return map[off >> 3] & (0x80u >> (off & 7)); }
// Returns the bit's former value, so a caller can detect a block that was already set. Offset 10
// is byte 1 with mask 0x20. The update is a plain read and write, so callers need exclusive access
// to the map.
bool map_test_set(u8 *map, u32 off) {
  bool was = map_test(map, off);
  map[off >> 3] |= (u8)(0x80u >> (off & 7));
  return was;
}
bool map_test_clear(u8 *map, u32 off) {
  bool was = map_test(map, off);
  map[off >> 3] &= (u8)~(0x80u >> (off & 7));
  return was;
}
// Adds up the set bits four bytes at a time; the memcpy avoids an unaligned or mistyped load from
// the byte map.
u32 map_weight(const u8 *map) {
  u32 n = 0;
  for (u32 i = 0; i < SIT_MAP_BYTES; i += 4) {
    u32 w;
    memcpy(&w, map + i, 4);
    n += hweight32(w);
  }
  return n;
}

u32 seg_to_sec(f2fs_instance *fs, u32 segno) { return segno / fs->segs_per_sec; }
u32 usable_blocks(f2fs_instance *fs) { return f2fs_has_feature(fs, FEAT_BLKZONED) ? 0 : BLOCKS_PER_SEG; }
u32 usable_segs_in_sec(f2fs_instance *fs) { return f2fs_has_feature(fs, FEAT_BLKZONED) ? 0 : fs->segs_per_sec; }

// Covers the in-memory logs as well as the persistent ones. NULL_SEGNO would match any log that
// has no segment, so f2fs_segment_refresh_dirty tests for it first.
bool is_curseg(f2fs_instance *fs, u32 segno) {
  for (u32 i = 0; i < NR_CURSEG; i++)
    if (fs->sm->cursegs[i].segno == segno) return true;
  return false;
}
bool is_cursec(f2fs_instance *fs, u32 secno) {
  // Logs without a segment are skipped, because dividing NULL_SEGNO by the section size would give
  // a meaningless section number.
  for (u32 i = 0; i < NR_CURSEG; i++)
    if (fs->sm->cursegs[i].segno != NULL_SEGNO && seg_to_sec(fs, fs->sm->cursegs[i].segno) == secno) return true;
  return false;
}
// Section entries are allocated just for sections of more than one segment; with one segment per
// section the segment's own count is the section's count.
u32 sec_valid_blocks(f2fs_instance *fs, u32 segno) {
  f2fs_sit_table *sit = fs->sm->sit;
  if (fs->segs_per_sec > 1) return sit->sec_entries[seg_to_sec(fs, segno)].valid_blocks;
  return sit->sentries[segno].valid_blocks;
}

}  // namespace

// Numbers segments from the start of the main area. If segment 0 begins at block 512 and the main
// area at segment 20, block 11781 is 11269 blocks in, thus segment 22 overall and 2 here. An
// address below the main area wraps to a huge number, so callers with unchecked addresses must
// compare the result with main_segments.
u32 f2fs_get_segno(f2fs_instance *fs, u32 blkaddr) {
  if (blkaddr == NULL_ADDR || blkaddr == NEW_ADDR || blkaddr == COMPRESS_ADDR) return NULL_SEGNO;
  return ((blkaddr - fs->sm->seg0_blkaddr) >> LOG_BLOCKS_PER_SEG) - fs->sm->free->start_segno;
}

// ---- SIT entries ----------------------------------------------------------------------------------

void f2fs_sit_adjust_block(f2fs_instance *fs, u32 blkaddr, int delta) {
  // Callers hold sentry_lock for writing, as f2fs_free_block_address does, because the maps and
  // the counts change together. delta is +1 for a block taken and -1 for one released.
  f2fs_sit_table *sit = fs->sm->sit;
  u32 segno = f2fs_get_segno(fs, blkaddr);
  if (segno == NULL_SEGNO) return;
  u32 off = (blkaddr - fs->sm->seg0_blkaddr) & (BLOCKS_PER_SEG - 1);
  f2fs_segment_entry *se = &sit->sentries[segno];
  int nv = (int)se->valid_blocks + delta;
  // The test uses the signed sum, since the mask applied below would turn a negative count into a
  // plausible positive one.
  F2FS_BUG_ON(fs, nv < 0 || nv > (int)usable_blocks(fs));
  se->valid_blocks = (u32)nv & SIT_VBLOCKS_MASK;

  if (delta > 0) {
    // A block that was already live must not be counted twice. The segment count is put back, say
    // from 8 to 7, and delta becomes 0 so that the section and written totals further down stay
    // unchanged.
    if (map_test_set(se->live_map, off)) {
      f2fs_sb_printk(fs, KERN_ERR "Bitmap was wrongly set, blk:%u", blkaddr);
      F2FS_BUG_ON(fs, true);
      se->valid_blocks = (se->valid_blocks - 1) & SIT_VBLOCKS_MASK;
      delta = 0;
    }
    // A clear bit in discard_map marks a block that may still be discarded, and
    // discard_block_count counts those bits. Using the block again withdraws it.
    if (!map_test_set(se->discard_map, off)) fs->discard_block_count--;
    // With checkpoints enabled a new block enters ckpt_map at once. If it is freed again before
    // the next checkpoint, its slot still counts as taken in f2fs_segment_free_slot_exists until
    // the live map is copied over.
    if (!f2fs_is_state(fs, SBI_CP_DISABLED) && !map_test_set(se->ckpt_map, off))
      se->ckpt_valid_blocks = (se->ckpt_valid_blocks + 1) & SIT_VBLOCKS_MASK;
  } else if (delta < 0) {
    // Mirror of the case above: releasing a block that was not live restores the count and cancels
    // delta for the totals.
    if (!map_test_clear(se->live_map, off)) {
      f2fs_sb_printk(fs, KERN_ERR "Bitmap was wrongly cleared, blk:%u", blkaddr);
      F2FS_BUG_ON(fs, true);
      se->valid_blocks = (se->valid_blocks + 1) & SIT_VBLOCKS_MASK;
      delta = 0;
    } else if (f2fs_is_state(fs, SBI_CP_DISABLED) && map_test(se->ckpt_map, off)) {
      // While checkpoints are disabled, a freed block that the last checkpoint still holds cannot
      // be reused, so it is counted as unusable space.
      fs->unusable_blocks++;
    }
    if (map_test_clear(se->discard_map, off)) fs->discard_block_count++;
  }
  // Handles blocks outside ckpt_map. With checkpoints disabled, a new block moves the count from
  // 10 to 11 and freeing it again returns it to 10. A block inside the map was counted earlier and
  // keeps its place after being freed.
  if (!map_test(se->ckpt_map, off)) se->ckpt_valid_blocks = (u32)((int)se->ckpt_valid_blocks + delta) & SIT_VBLOCKS_MASK;
  // dirty_sentries must equal the number of set bits, because the SIT flush compares it with the
  // free journal slots. It therefore rises just when the bit changes.
  if (!__test_and_set_bit(segno, sit->dirty_sentries_bitmap)) sit->dirty_sentries++;
  sit->written_valid_blocks += (u32)delta;
  if (fs->segs_per_sec > 1) sit->sec_entries[seg_to_sec(fs, segno)].valid_blocks += (u32)delta;
}

// Ages count seconds of mounted time: the time up to the last checkpoint plus the boot-clock
// seconds since the mount.
static u64 sit_age_now(f2fs_instance *fs, bool base_time) {
  f2fs_sit_table *sit = fs->sm->sit;
  u64 now = (u64)ktime_get_boottime() / 1000000000ull;
  // With 1000 seconds stored by the checkpoint, a mount at boot second 50 and a clock now at 80,
  // the age is 1030.
  if (now >= sit->mounted_time) return sit->elapsed_time + now - sit->mounted_time;
  // The clock reads earlier than at mount. A caller asking for base time gets the stored seconds;
  // otherwise the gap is subtracted, stopping at zero so the unsigned result cannot wrap.
  if (base_time) return sit->elapsed_time;
  u64 d = sit->mounted_time - now;
  return sit->elapsed_time >= d ? sit->elapsed_time - d : 0;
}

// Keeps a running average weighted by the valid blocks: age 100 with 3 valid blocks and a new time
// of 200 gives (300 + 200) / 4 = 125. An old_age of 0 means the current time is used. When
// freeing, it runs before the block count drops.
void f2fs_sit_update_age(f2fs_instance *fs, u32 blkaddr, u64 old_age) {
  u32 segno = f2fs_get_segno(fs, blkaddr);
  if (segno == NULL_SEGNO) return;
  f2fs_segment_entry *se = &fs->sm->sit->sentries[segno];
  u64 ctime = sit_age_now(fs, false);
  u64 m = old_age ? old_age : ctime;
  // Zero stands for a segment with no age yet, so the first value is taken whole instead of being
  // averaged with zero.
  if (!se->modified_age) se->modified_age = m;
  else se->modified_age = (se->modified_age * se->valid_blocks + m) / (se->valid_blocks + 1);
  if (ctime > fs->sm->sit->max_mtime) fs->sm->sit->max_mtime = ctime;
}

// ---- free and dirty maps ---------------------------------------------------------------------------------

void f2fs_segment_mark_dirty_class(f2fs_instance *fs, u32 segno, u32 cls) {
  // The caller holds seglist_lock. nr_dirty rises just when a bit changes, so marking a segment
  // twice is harmless to the count. Segments of current logs are ignored.
  f2fs_dirty_seglist *d = fs->sm->dirty;
  if (is_curseg(fs, segno)) return;
  if (!__test_and_set_bit(segno, d->dirty_segmap[cls])) d->nr_dirty[cls]++;
  // The DIRTY class alone is also sorted by segment type and by section; a pre-free segment gets
  // just its class bit.
  if (cls != DIRTY) return;
  u32 t = fs->sm->sit->sentries[segno].type;
  if (t >= NR_PERSISTENT_LOG) {
    F2FS_BUG_ON(fs, true);
    return;
  }
  if (!__test_and_set_bit(segno, d->dirty_segmap[t])) d->nr_dirty[t]++;
  if (fs->segs_per_sec > 1) {
    u32 v = sec_valid_blocks(fs, segno);
    F2FS_BUG_ON(fs, !v || v >= usable_segs_in_sec(fs) * BLOCKS_PER_SEG);
    // A section that a log is still writing to stays out of dirty_secmap, even if one of its other
    // segments is dirty.
    if (!is_cursec(fs, seg_to_sec(fs, segno))) __set_bit(seg_to_sec(fs, segno), d->dirty_secmap);
  }
}

// Unlike marking, clearing does not skip the segments of current logs. Callers that move a segment
// from one class to another must test for logs themselves, or the segment would leave one class
// without entering the next.
void f2fs_segment_clear_dirty_class(f2fs_instance *fs, u32 segno, u32 cls) {
  f2fs_dirty_seglist *d = fs->sm->dirty;
  if (__test_and_clear_bit(segno, d->dirty_segmap[cls])) d->nr_dirty[cls]--;
  if (cls != DIRTY) return;
  u32 t = fs->sm->sit->sentries[segno].type;
  if (t < NR_PERSISTENT_LOG && __test_and_clear_bit(segno, d->dirty_segmap[t])) d->nr_dirty[t]--;
  u32 v = sec_valid_blocks(fs, segno);
  u32 sec = seg_to_sec(fs, segno);
  // An empty section has nothing left to move, so its victim mark is dropped.
  if (!v) __clear_bit(sec, d->victim_secmap);
  if (fs->segs_per_sec > 1) {
    // Losing one dirty segment does not settle the section. It leaves the map if it is entirely
    // empty or full; if it is partly valid, it is kept or entered unless a log is using it.
    if (!v || v == usable_segs_in_sec(fs) * BLOCKS_PER_SEG) __clear_bit(sec, d->dirty_secmap);
    else if (!is_cursec(fs, sec)) __set_bit(sec, d->dirty_secmap);
  }
}

// Sorts a segment by its current counts: empty goes to PRE, partly valid to DIRTY, full to
// neither. It must run after f2fs_sit_adjust_block so that it sees the new count.
void f2fs_segment_refresh_dirty(f2fs_instance *fs, u32 segno) {
  if (segno == NULL_SEGNO || is_curseg(fs, segno)) return;
  mutex_lock(&fs->sm->dirty->seglist_lock);
  const f2fs_segment_entry *se = &fs->sm->sit->sentries[segno];
  u32 v = se->valid_blocks, w = se->ckpt_valid_blocks, u = usable_blocks(fs);
  // With checkpoints disabled, an empty segment moves to PRE only if its checkpoint count is full.
  // With 512 blocks, a checkpoint count of 100 leaves it DIRTY by the next branch, while 512 makes
  // it PRE.
  if (!v && (!f2fs_is_state(fs, SBI_CP_DISABLED) || w == u)) {
    f2fs_segment_mark_dirty_class(fs, segno, PRE);
    f2fs_segment_clear_dirty_class(fs, segno, DIRTY);
  } else if (v < u) {
    f2fs_segment_mark_dirty_class(fs, segno, DIRTY);
  } else {
    f2fs_segment_clear_dirty_class(fs, segno, DIRTY);
  }
  mutex_unlock(&fs->sm->dirty->seglist_lock);
}

// A set bit in the free maps means in use. The free counters rise just when a bit really clears,
// so releasing a free segment again changes nothing.
void f2fs_segment_release_free(f2fs_instance *fs, u32 segno, bool in_memory_log) {
  f2fs_free_segmap *f = fs->sm->free;
  u32 sec = seg_to_sec(fs, segno);
  spin_lock(&f->segmap_lock);
  if (__test_and_clear_bit(segno, f->free_segmap)) f->free_segments++;
  // A section that holds a current log is not given back. An in-memory log releasing its own
  // segment passes true, because its section would otherwise match the log itself.
  if (in_memory_log || !is_cursec(fs, sec)) {
    u32 first = sec * fs->segs_per_sec;
    bool busy = false;
    // The section is free once none of its segments is in use. With 4 segments per section,
    // releasing segment 9 scans segments 8 to 11.
    for (u32 s = first; s < first + usable_segs_in_sec(fs); s++) busy |= test_bit(s, f->free_segmap);
    if (!busy && __test_and_clear_bit(sec, f->free_secmap)) f->free_sections++;
  }
  spin_unlock(&f->segmap_lock);
}

// Counterpart of the release. The section counter falls with the first segment taken from a free
// section; later segments find the section bit already set.
void f2fs_segment_take_free(f2fs_instance *fs, u32 segno) {
  f2fs_free_segmap *f = fs->sm->free;
  u32 sec = seg_to_sec(fs, segno);
  spin_lock(&f->segmap_lock);
  if (!__test_and_set_bit(segno, f->free_segmap)) {
    f->free_segments--;
    if (!__test_and_set_bit(sec, f->free_secmap)) f->free_sections--;
  }
  spin_unlock(&f->segmap_lock);
}

// True means the block must not be reused. Addresses that name no block on disk also give true, so
// callers need no separate test for them.
bool f2fs_block_valid_in_checkpoint(f2fs_instance *fs, u32 blkaddr) {
  if (blkaddr == NULL_ADDR || blkaddr == NEW_ADDR) return true;
  u32 segno = f2fs_get_segno(fs, blkaddr);
  if (segno >= fs->sm->main_segments) return true;  // no segment: nothing of it to reuse
  u32 off = (blkaddr - fs->sm->seg0_blkaddr) & (BLOCKS_PER_SEG - 1);
  // Read access suffices here, but it is needed: the SIT flush rewrites ckpt_map under the same
  // lock held for writing.
  down_read(&fs->sm->sit->sentry_lock);
  bool v = map_test(fs->sm->sit->sentries[segno].ckpt_map, off);
  up_read(&fs->sm->sit->sentry_lock);
  return v;
}

void f2fs_move_empty_dirty_to_prefree(f2fs_instance *fs) {
  f2fs_dirty_seglist *d = fs->sm->dirty;
  mutex_lock(&d->seglist_lock);
  for (u32 s = 0; s < fs->sm->main_segments; s++) {
    // Logs are excluded here because marking ignores their segments while clearing does not; a
    // log's empty segment would otherwise drop out of DIRTY without reaching PRE.
    if (!test_bit(s, d->dirty_segmap[DIRTY]) || fs->sm->sit->sentries[s].valid_blocks || is_curseg(fs, s)) continue;
    f2fs_segment_mark_dirty_class(fs, s, PRE);
    f2fs_segment_clear_dirty_class(fs, s, DIRTY);
  }
  mutex_unlock(&d->seglist_lock);
}

// The block's cached metadata page (a read by recovery or cleaning) goes with it.
void f2fs_free_block_address(f2fs_instance *fs, u32 blkaddr) {
  // These two values mark reserved or compressed positions, not a block in a segment, so there is
  // no count to lower. A null address, in contrast, is reported as an inconsistency.
  if (blkaddr == NEW_ADDR || blkaddr == COMPRESS_ADDR) return;
  if (blkaddr == NULL_ADDR) {
    F2FS_BUG_ON(fs, true);
    return;
  }
  f2fs_drop_meta_cache_block(fs, blkaddr);
  down_write(&fs->sm->sit->sentry_lock);
  // The age is averaged while the block still counts as valid, so this comes before the
  // adjustment.
  f2fs_sit_update_age(fs, blkaddr, 0);
  f2fs_sit_adjust_block(fs, blkaddr, -1);
  up_write(&fs->sm->sit->sentry_lock);
  // Runs after sentry_lock is dropped, takes seglist_lock itself and classifies the segment by the
  // lowered count.
  f2fs_segment_refresh_dirty(fs, f2fs_get_segno(fs, blkaddr));
}

// Estimates the space lost if checkpoints are disabled: the holes in dirty segments, data and node
// apart, less the spare room. With 3000 data holes, 1000 node holes and 4 spare segments, the
// result is 3000 - 2048 = 952.
u32 f2fs_count_unusable_blocks(f2fs_instance *fs) {
  u32 holes[2] = {0, 0};  // data, node
  f2fs_dirty_seglist *d = fs->sm->dirty;
  mutex_lock(&d->seglist_lock);
  for (u32 s = 0; s < fs->sm->main_segments; s++) {
    if (!test_bit(s, d->dirty_segmap[DIRTY])) continue;
    const f2fs_segment_entry *se = &fs->sm->sit->sentries[s];
    holes[se->type >= CURSEG_HOT_NODE && se->type <= CURSEG_COLD_NODE ? 1 : 0] += usable_blocks(fs) - se->valid_blocks;
  }
  mutex_unlock(&d->seglist_lock);
  u32 h = holes[0] > holes[1] ? holes[0] : holes[1];
  // Signed arithmetic lets the reserved segments exceed the overprovisioned ones; the room is then
  // negative and raises the result instead of wrapping.
  s64 ovp = ((s64)fs->sm->ovp_segments - fs->sm->reserved_segments - fs->sm->additional_reserved_segments)
            << LOG_BLOCKS_PER_SEG;
  return (s64)h > ovp ? (u32)((s64)h - ovp) : 0;
}

// Two limits apply: the configured cap on unusable blocks and, in quick mode, the dirty segments
// summed over the persistent log types against the spare segments. Passing either limit gives
// -EAGAIN.
int f2fs_check_cp_disable_room(f2fs_instance *fs, u32 unusable) {
  if (unusable > fs->opts.unusable_cap_blocks) return -EAGAIN;
  if (f2fs_is_state(fs, SBI_CP_DISABLED_QUICK)) {
    int dirty = 0;
    for (u32 i = 0; i < NR_PERSISTENT_LOG; i++) dirty += fs->sm->dirty->nr_dirty[i];
    if ((s64)dirty > (s64)fs->sm->ovp_segments - fs->sm->reserved_segments - fs->sm->additional_reserved_segments)
      return -EAGAIN;
  }
  return 0;
}

// A slot can be reused when it is free both now and in the last checkpoint. A live byte of 0xf0
// with a checkpoint byte of 0x0f has no slot, although half of its blocks are no longer live.
bool f2fs_segment_free_slot_exists(f2fs_instance *fs, u32 segno) {
  const f2fs_segment_entry *se = &fs->sm->sit->sentries[segno];
  for (u32 i = 0; i < SIT_MAP_BYTES; i++)
    if ((se->live_map[i] | se->ckpt_map[i]) != 0xff) return true;
  return false;
}

// ---- summaries and journals -------------------------------------------------------------------------------

int f2fs_journal_find_slot(f2fs_disk_journal *journal, int kind, u32 key, bool alloc) {
  u32 n = journal->count;
  u32 max = kind == 0 ? NAT_JOURNAL_ENTRIES : SIT_JOURNAL_ENTRIES;
  // The second bound keeps the search inside the array even if count is larger than the journal
  // can hold.
  for (u32 i = 0; i < n && i < max; i++) {
    u32 k = kind == 0 ? journal->nat.entries[i].nid : journal->sit.entries[i].segno;
    if (k == key) return (int)i;
  }
  if (alloc && n < max) {
    journal->count = (u16)(n + 1);
    return (int)n;
  }
  return -1;
}

// Counts the data log entries a compacted summary must hold and turns them into one, two or three
// blocks. The first block holds fewer entries because the two journals share it. A result of 3
// also covers anything beyond two blocks.
u32 f2fs_summary_pages_needed(f2fs_instance *fs, bool for_ra) {
  u32 n = 0;
  // An SSR log may have used any slot, so its whole segment counts; an LFS log counts up to its
  // next offset. For readahead at mount the logs are not restored yet, so the offsets come from
  // the checkpoint.
  for (u32 i = CURSEG_HOT_DATA; i <= CURSEG_COLD_DATA; i++) {
    if (fs->cp_image->log_alloc_type[i] == SSR) n += BLOCKS_PER_SEG;
    else if (for_ra) n += fs->cp_image->data_log_blkoff[i];
    else n += fs->sm->cursegs[i].next_blkoff;
  }
  if (n <= SUM_IN_FIRST_COMPACT) return 1;
  if (n - SUM_IN_FIRST_COMPACT <= SUM_IN_NEXT_COMPACT) return 2;
  return 3;
}

// The SSA has one block per main segment, indexed by segment number. After a checkpoint error no
// read is started and the caller gets -EIO as an error pointer.
struct page *f2fs_get_summary_page(f2fs_instance *fs, u32 segno) {
  if (f2fs_checkpoint_error(fs)) return (struct page *)ERR_PTR(-EIO);
  return f2fs_read_meta_page_or_stop(fs, fs->sm->ssa_blkaddr + segno);
}

// src must hold a full block, since BLKSIZE bytes are copied. The page is marked dirty, so the
// write itself happens later.
void f2fs_update_meta_page(f2fs_instance *fs, const void *src, u32 blkaddr) {
  struct page *mp = f2fs_prepare_meta_page(fs, blkaddr);
  if (IS_ERR(mp)) return;
  memcpy(f2fs_meta_bytes(mp), src, BLKSIZE);
  f2fs_meta_set_page_dirty(mp);
  f2fs_put_meta_page(mp);
}

// Stores the entry at the log's next offset, so it must run before that offset is advanced, with
// the offset still inside the segment.
void f2fs_curseg_add_summary(f2fs_instance *fs, u32 type, const f2fs_disk_summary *sum) {
  f2fs_curseg *c = &fs->sm->cursegs[type];
  memcpy(&c->sum_blk->entries[c->next_blkoff], sum, SUM_ENTRY_SIZE);
}

// In memory the journal lives outside the summary block, so the disk block is assembled from
// entries, journal and footer. curseg_mutex is taken first and journal_rwsem inside it; other
// paths must keep that order.
void f2fs_write_log_summary(f2fs_instance *fs, u32 type, u32 blkaddr) {
  f2fs_curseg *c = &fs->sm->cursegs[type];
  struct page *mp = f2fs_prepare_meta_page(fs, blkaddr);
  if (IS_ERR(mp)) return;
  f2fs_disk_summary_block *dst = (f2fs_disk_summary_block *)f2fs_meta_bytes(mp);
  memset(dst, 0, BLKSIZE);
  mutex_lock(&c->curseg_mutex);
  memcpy(dst->entries, c->sum_blk->entries, sizeof(dst->entries));
  down_read(&c->journal_rwsem);
  memcpy(&dst->journal, c->journal, SUM_JOURNAL_SIZE);
  up_read(&c->journal_rwsem);
  memcpy(&dst->footer, &c->sum_blk->footer, SUM_FOOTER_SIZE);
  mutex_unlock(&c->curseg_mutex);
  f2fs_meta_set_page_dirty(mp);
  f2fs_put_meta_page(mp);
}

// Packs both journals and then the entries of the three data logs back to back, without padding
// between logs. read_compacted_summaries walks the same order and page limits, so a change to one
// needs the same change in the other.
static void write_compacted_summaries(f2fs_instance *fs, u32 blkaddr) {
  struct page *mp = f2fs_prepare_meta_page(fs, blkaddr++);
  if (IS_ERR(mp)) return;
  u8 *kaddr = (u8 *)f2fs_meta_bytes(mp);
  memset(kaddr, 0, BLKSIZE);
  memcpy(kaddr, fs->sm->cursegs[CURSEG_HOT_DATA].journal, SUM_JOURNAL_SIZE);
  memcpy(kaddr + SUM_JOURNAL_SIZE, fs->sm->cursegs[CURSEG_COLD_DATA].journal, SUM_JOURNAL_SIZE);
  u32 written = 2 * SUM_JOURNAL_SIZE;
  for (u32 i = CURSEG_HOT_DATA; i <= CURSEG_COLD_DATA; i++) {
    f2fs_curseg *c = &fs->sm->cursegs[i];
    // An LFS log is filled from the front, so entries past next_blkoff are unused; an SSR log
    // needs all 512, because its used slots may lie anywhere.
    u32 count = fs->cp_image->log_alloc_type[i] == SSR ? BLOCKS_PER_SEG : c->next_blkoff;
    for (u32 j = 0; j < count; j++) {
      if (!mp) {
        mp = f2fs_prepare_meta_page(fs, blkaddr++);
        if (IS_ERR(mp)) return;
        kaddr = (u8 *)f2fs_meta_bytes(mp);
        memset(kaddr, 0, BLKSIZE);
        written = 0;
      }
      memcpy(kaddr + written, &c->sum_blk->entries[j], SUM_ENTRY_SIZE);
      written += SUM_ENTRY_SIZE;
      // Moves on if the next entry would reach into the footer space. Clearing mp delays the next
      // page until an entry needs it, so ending exactly at a page limit adds no empty page.
      if (written + SUM_ENTRY_SIZE <= BLKSIZE - SUM_FOOTER_SIZE) continue;
      f2fs_meta_set_page_dirty(mp);
      f2fs_put_meta_page(mp);
      mp = nullptr;
    }
  }
  if (mp) {
    f2fs_meta_set_page_dirty(mp);
    f2fs_put_meta_page(mp);
  }
}

// The same checkpoint flag decides the layout here and in f2fs_restore_log_summaries, so it must
// be settled before the summaries are written.
void f2fs_store_data_summaries(f2fs_instance *fs, u32 start) {
  if (fs->cp_image->cp_flags & CP_COMPACT_SUM) {
    write_compacted_summaries(fs, start);
    return;
  }
  for (u32 i = CURSEG_HOT_DATA; i <= CURSEG_COLD_DATA; i++) f2fs_write_log_summary(fs, i, start + i);
}

// The hot node log goes to start itself and the others follow, which matches the positions
// read_normal_summaries expects.
void f2fs_store_node_summaries(f2fs_instance *fs, u32 start) {
  for (u32 i = CURSEG_HOT_NODE; i <= CURSEG_COLD_NODE; i++)
    f2fs_write_log_summary(fs, i, start + i - CURSEG_HOT_NODE);
}

// The in-memory logs around a checkpoint: an empty segment goes back to the free map
// before it, a used one has its summary written to the SSA; after it the empty one is taken again.
void f2fs_release_special_cursegs(f2fs_instance *fs) {
  for (u32 i = CURSEG_COLD_DATA_PINNED; i <= CURSEG_ALL_DATA_ATGC; i++) {
    if (i == CURSEG_ALL_DATA_ATGC && !f2fs_test_opt(fs, OPT_ATGC)) continue;
    f2fs_curseg *c = &fs->sm->cursegs[i];
    mutex_lock(&c->curseg_mutex);
    // A log that was not given a segment has no valid segment number to look up, so inited is
    // tested first.
    if (c->inited) {
      if (!fs->sm->sit->sentries[c->segno].valid_blocks) {
        mutex_lock(&fs->sm->dirty->seglist_lock);
        // The flag lets the section be freed although this log still points into it. seglist_lock
        // is taken outside the free map's spinlock.
        f2fs_segment_release_free(fs, c->segno, true);
        mutex_unlock(&fs->sm->dirty->seglist_lock);
      } else {
        f2fs_update_meta_page(fs, c->sum_blk, fs->sm->ssa_blkaddr + c->segno);
      }
    }
    mutex_unlock(&c->curseg_mutex);
  }
}

// Uses the same conditions as the release, so the logs whose empty segments were given back take
// them again. The block counts of those segments must not change in between, or the two passes
// would choose different logs.
void f2fs_reclaim_special_cursegs(f2fs_instance *fs) {
  for (u32 i = CURSEG_COLD_DATA_PINNED; i <= CURSEG_ALL_DATA_ATGC; i++) {
    if (i == CURSEG_ALL_DATA_ATGC && !f2fs_test_opt(fs, OPT_ATGC)) continue;
    f2fs_curseg *c = &fs->sm->cursegs[i];
    mutex_lock(&c->curseg_mutex);
    if (c->inited && !fs->sm->sit->sentries[c->segno].valid_blocks) f2fs_segment_take_free(fs, c->segno);
    mutex_unlock(&c->curseg_mutex);
  }
}

// Starts the log on next_segno, which the caller must have set and which is used up here.
// alloc_type is left alone and next_blkoff becomes 0, so callers restoring a log set both
// afterwards.
void f2fs_curseg_reset(f2fs_instance *fs, u32 type, bool modified) {
  f2fs_curseg *c = &fs->sm->cursegs[type];
  c->segno = c->next_segno;
  // With 2 segments per section and 3 sections per zone, segment 13 is in section 6 and zone 2.
  c->zone = c->segno == NULL_SEGNO ? NULL_SEGNO : c->segno / fs->segs_per_sec / fs->secs_per_zone;
  c->next_segno = NULL_SEGNO;
  c->next_blkoff = 0;
  c->inited = true;
  memset(&c->sum_blk->footer, 0, sizeof(c->sum_blk->footer));
  F2FS_BUG_ON(fs, c->seg_type >= NR_PERSISTENT_LOG);
  // The footer tells node summaries (1) from data summaries (0); it depends on seg_type, since
  // in-memory logs have no type number of their own among the persistent ones.
  c->sum_blk->footer.entry_type = c->seg_type >= CURSEG_HOT_NODE && c->seg_type <= CURSEG_COLD_NODE ? 1 : 0;
  if (c->segno != NULL_SEGNO && c->segno < fs->sm->main_segments) {
    f2fs_sit_table *sit = fs->sm->sit;
    // A log's new segment records its type with the next SIT flush, even before a block is written;
    // the logs restored at mount keep the entries the SIT holds.
    sit->sentries[c->segno].type = c->seg_type;
    if (modified && !__test_and_set_bit(c->segno, sit->dirty_sentries_bitmap)) sit->dirty_sentries++;
  }
}

// Reads back what write_compacted_summaries packed: the HOT_DATA log gets the first journal,
// COLD_DATA the second, then the entries are dealt out log by log.
static int read_compacted_summaries(f2fs_instance *fs) {
  u32 start = f2fs_start_cp_addr(fs) + fs->cp_image->cp_pack_start_sum;
  struct page *mp = f2fs_read_meta_page(fs, start);
  if (IS_ERR(mp)) return (int)PTR_ERR(mp);
  const u8 *kaddr = (const u8 *)f2fs_meta_bytes(mp);
  memcpy(fs->sm->cursegs[CURSEG_HOT_DATA].journal, kaddr, SUM_JOURNAL_SIZE);
  memcpy(fs->sm->cursegs[CURSEG_COLD_DATA].journal, kaddr + SUM_JOURNAL_SIZE, SUM_JOURNAL_SIZE);
  u32 offset = 2 * SUM_JOURNAL_SIZE;
  for (u32 i = CURSEG_HOT_DATA; i <= CURSEG_COLD_DATA; i++) {
    f2fs_curseg *c = &fs->sm->cursegs[i];
    // The order matters: the reset takes its segment from next_segno and zeroes next_blkoff, so
    // the saved offset is put in after it. The entry count below depends on both restored values.
    c->next_segno = fs->cp_image->data_log_segno[i];
    f2fs_curseg_reset(fs, i, false);
    c->alloc_type = fs->cp_image->log_alloc_type[i];
    c->next_blkoff = fs->cp_image->data_log_blkoff[i];
    u32 count = c->alloc_type == SSR ? BLOCKS_PER_SEG : c->next_blkoff;
    for (u32 j = 0; j < count; j++) {
      memcpy(&c->sum_blk->entries[j], kaddr + offset, SUM_ENTRY_SIZE);
      offset += SUM_ENTRY_SIZE;
      // Same limit as in the writer. kaddr must be renewed with each page, because the old mapping
      // belongs to the page just released.
      if (offset + SUM_ENTRY_SIZE <= BLKSIZE - SUM_FOOTER_SIZE) continue;
      f2fs_put_meta_page(mp);
      mp = f2fs_read_meta_page(fs, ++start);
      if (IS_ERR(mp)) return (int)PTR_ERR(mp);
      kaddr = (const u8 *)f2fs_meta_bytes(mp);
      offset = 0;
    }
  }
  f2fs_put_meta_page(mp);
  return 0;
}

static int read_normal_summaries(f2fs_instance *fs, u32 type) {
  const f2fs_disk_checkpoint *cp = fs->cp_image;
  // These flags say that the pack also holds the node summaries, which moves the data summaries
  // three blocks further from its end.
  bool node_sums = cp->cp_flags & (CP_UMOUNT | CP_FASTBOOT);
  u32 pack = f2fs_start_cp_addr(fs), total = cp->cp_pack_total_block_count;
  u32 segno, blk_off, blkaddr;
  if (type <= CURSEG_COLD_DATA) {
    segno = cp->data_log_segno[type];
    blk_off = cp->data_log_blkoff[type];
    // The last block of the pack is not a summary. In a pack of 20 blocks with node summaries, the
    // data logs are at 13 to 15 and the node logs at 16 to 18; without them the data logs take 16
    // to 18.
    blkaddr = node_sums ? pack + total - 7 + type : pack + total - 4 + type;
  } else {
    segno = cp->node_log_segno[type - CURSEG_HOT_NODE];
    blk_off = cp->node_log_blkoff[type - CURSEG_HOT_NODE];
    blkaddr = pack + total - 4 + (type - CURSEG_HOT_NODE);
  }
  struct page *mp = nullptr;
  f2fs_disk_summary_block *sum;
  if (type >= CURSEG_HOT_NODE && !node_sums) {
    // The pack holds no node summaries: the segment's SSA block gives the journal and the footer, and
    // its entries are rebuilt from the footers of the segment's blocks.
    if (segno >= fs->super_record->main_segment_count) return -EUCLEAN;
    mp = f2fs_read_meta_page(fs, fs->sm->ssa_blkaddr + segno);
    if (IS_ERR(mp)) return (int)PTR_ERR(mp);
    // The rebuild changes the entries, so it works on a private copy and leaves the cached SSA
    // page as it is. mp is null from here on, which later tells the exit to free the copy instead
    // of releasing a page.
    sum = (f2fs_disk_summary_block *)kmalloc(BLKSIZE, GFP_KERNEL);
    if (sum) memcpy(sum, f2fs_meta_bytes(mp), BLKSIZE);
    f2fs_put_meta_page(mp);
    mp = nullptr;
    if (!sum) return -ENOMEM;
    int err = f2fs_rebuild_node_summary(fs, segno, sum);
    if (err) {
      kfree(sum);
      return err;
    }
  } else {
    mp = f2fs_read_meta_page(fs, blkaddr);
    if (IS_ERR(mp)) return (int)PTR_ERR(mp);
    sum = (f2fs_disk_summary_block *)f2fs_meta_bytes(mp);
  }
  f2fs_curseg *c = &fs->sm->cursegs[type];
  mutex_lock(&c->curseg_mutex);
  down_write(&c->journal_rwsem);
  memcpy(c->journal, &sum->journal, SUM_JOURNAL_SIZE);
  up_write(&c->journal_rwsem);
  memcpy(c->sum_blk->entries, sum->entries, sizeof(sum->entries));
  memcpy(&c->sum_blk->footer, &sum->footer, SUM_FOOTER_SIZE);
  // Node logs restart with these fields at zero, whether the entries came from the pack or from
  // the rebuild.
  if (type >= CURSEG_HOT_NODE)
    for (u32 i = 0; i < BLOCKS_PER_SEG; i++) {
      c->sum_blk->entries[i].version = 0;
      c->sum_blk->entries[i].ofs_in_node = 0;
    }
  // The reset reads next_segno and clears next_blkoff, hence one assignment before it and the
  // others after.
  c->next_segno = segno;
  f2fs_curseg_reset(fs, type, false);
  c->alloc_type = cp->log_alloc_type[type];
  c->next_blkoff = (u16)blk_off;
  mutex_unlock(&c->curseg_mutex);
  if (mp) f2fs_put_meta_page(mp);
  else kfree(sum);
  return 0;
}

// With compacted summaries the three data logs come back in one pass and the loop handles the node
// logs alone; otherwise the loop restores all six in type order.
int f2fs_restore_log_summaries(f2fs_instance *fs) {
  u32 type = CURSEG_HOT_DATA;
  int err;
  if (fs->cp_image->cp_flags & CP_COMPACT_SUM) {
    u32 n = f2fs_summary_pages_needed(fs, true);
    u32 start = f2fs_start_cp_addr(fs) + fs->cp_image->cp_pack_start_sum;
    // Readahead pays off from two blocks on; a single block is read directly.
    if (n >= 2) f2fs_readahead_meta_pages(fs, start, (int)n, META_CP, true);
    err = read_compacted_summaries(fs);
    if (err) return err;
    type = CURSEG_HOT_NODE;
  }
  const f2fs_disk_checkpoint *cp = fs->cp_image;
  if (cp->cp_flags & (CP_UMOUNT | CP_FASTBOOT))
    f2fs_readahead_meta_pages(fs, f2fs_start_cp_addr(fs) + cp->cp_pack_total_block_count - 7 + type,
                              (int)(NR_PERSISTENT_LOG - type), META_CP, true);
  for (; type <= CURSEG_COLD_NODE; type++) {
    err = read_normal_summaries(fs, type);
    if (err) return err;
  }
  // f2fs_sit_load uses the SIT count as a loop bound over the journal array, so counts larger than
  // the arrays are refused before it runs.
  u32 nats = fs->sm->cursegs[CURSEG_HOT_DATA].journal->count, sits = fs->sm->cursegs[CURSEG_COLD_DATA].journal->count;
  if (nats > NAT_JOURNAL_ENTRIES || sits > SIT_JOURNAL_ENTRIES) {
    f2fs_sb_printk(fs, KERN_ERR "invalid journal entries nats %u sits %u\n", nats, sits);
    return -EINVAL;
  }
  return 0;
}

// ---- build and SIT load -------------------------------------------------------------------------------------

// The segment manager from the superblock, the checkpoint, the SIT and the log summaries, checked
// before use.
int f2fs_build_segment_manager(f2fs_instance *fs) {
  const f2fs_disk_super *raw = fs->super_record;
  f2fs_segment_manager *sm = (f2fs_segment_manager *)kzalloc(sizeof(*sm), GFP_KERNEL);
  if (!sm) return -ENOMEM;
  // Set before anything else is allocated, so that after a failed step
  // f2fs_destroy_segment_manager can find and free the parts already built. Each part is likewise
  // attached before its own members are allocated.
  fs->sm = sm;
  sm->ops = &f2fs_default_sit_ops;
  sm->seg0_blkaddr = raw->segment0_blkaddr;
  sm->main_blkaddr = raw->main_blkaddr;
  sm->ssa_blkaddr = raw->ssa_blkaddr;
  sm->segment_count = raw->segment_count;
  sm->main_segments = raw->main_segment_count;
  sm->reserved_segments = fs->cp_image->reserved_segment_count;
  sm->ovp_segments = fs->cp_image->overprovision_segment_count;
  init_rwsem(&sm->curseg_lock);
  INIT_LIST_HEAD(&sm->sit_entry_set);
  u32 nsegs = sm->main_segments, nsecs = fs->total_sections;
  // Five percent of the main segments, at most 4096: 1000 segments give 50, and the cap applies
  // from 81940 segments on.
  sm->reclaim_segments = min(nsegs * 5 / 100, 4096u);
  sm->ipu_policy = fs->opts.mode == FS_MODE_LFS ? 0 : 0x10;
  sm->min_ipu_util = 70;
  sm->min_fsync_blocks = 8;
  sm->min_seq_blocks = BLOCKS_PER_SEG * fs->segs_per_sec;
  sm->min_hot_blocks = 16;
  sm->min_ssr_sections = (sm->reserved_segments + sm->additional_reserved_segments) / fs->segs_per_sec;
  sm->batched_trim_sections = 0;
  // A read-only mount starts no flush thread, but the discard control is set up in both cases.
  int ferr = fs->read_only ? 0 : f2fs_start_flush_thread(fs);
  if (!ferr) ferr = f2fs_start_discard_control(fs);
  if (ferr) return ferr;

  f2fs_sit_table *sit = (f2fs_sit_table *)kzalloc(sizeof(*sit), GFP_KERNEL);
  sm->sit = sit;
  if (!sit) return -ENOMEM;
  sit->sentries = (f2fs_segment_entry *)kvzalloc(sizeof(f2fs_segment_entry) * nsegs, GFP_KERNEL);
  // One allocation holds the three maps of every segment side by side, so it is freed as a whole
  // and not per segment. At 64 bytes a map, segment 2 has its live map at 384, its checkpoint map
  // at 448 and its discard map at 512.
  sit->bitmap_storage = (u8 *)kvzalloc((size_t)nsegs * 3 * SIT_MAP_BYTES, GFP_KERNEL);
  sit->dirty_sentries_bitmap = (unsigned long *)kvzalloc(BITS_TO_LONGS(nsegs) * sizeof(long), GFP_KERNEL);
  sit->tmp_map = (u8 *)kzalloc(SIT_MAP_BYTES, GFP_KERNEL);
  if (fs->segs_per_sec > 1) sit->sec_entries = (f2fs_section_entry *)kvzalloc(sizeof(f2fs_section_entry) * nsecs, GFP_KERNEL);
  sit->bitmap_size = fs->cp_image->sit_bitmap_bytes;
  sit->sit_bitmap = (u8 *)kmalloc(sit->bitmap_size ? sit->bitmap_size : 1, GFP_KERNEL);
  if (!sit->sentries || !sit->bitmap_storage || !sit->dirty_sentries_bitmap || !sit->tmp_map || !sit->sit_bitmap ||
      (fs->segs_per_sec > 1 && !sit->sec_entries))
    return -ENOMEM;
  for (u32 s = 0; s < nsegs; s++) {
    u8 *base = sit->bitmap_storage + (size_t)s * 3 * SIT_MAP_BYTES;
    sit->sentries[s].live_map = base;
    sit->sentries[s].ckpt_map = base + SIT_MAP_BYTES;
    sit->sentries[s].discard_map = base + 2 * SIT_MAP_BYTES;
  }
  memcpy(sit->sit_bitmap, f2fs_sit_bitmap_ptr(fs), sit->bitmap_size);
  init_rwsem(&sit->sentry_lock);
  sit->sit_base_addr = raw->sit_blkaddr;
  // The SIT area holds two copies of each block, half the segments each, so this is both the size
  // of one copy and the distance to the other. Four segments give 2 << 9 = 1024 blocks.
  sit->sit_blocks = (raw->sit_segment_count / 2) << LOG_BLOCKS_PER_SEG;
  sit->sents_per_block = SIT_ENTRY_PER_BLOCK;
  sit->elapsed_time = fs->cp_image->mounted_seconds;
  // Paired with elapsed_time above: sit_age_now adds the seconds passed since this reading to the
  // stored total.
  sit->mounted_time = (u64)ktime_get_boottime() / 1000000000ull;

  f2fs_free_segmap *f = (f2fs_free_segmap *)kzalloc(sizeof(*f), GFP_KERNEL);
  sm->free = f;
  if (!f) return -ENOMEM;
  f->free_segmap = (unsigned long *)kvmalloc(BITS_TO_LONGS(nsegs) * sizeof(long), GFP_KERNEL);
  f->free_secmap = (unsigned long *)kvmalloc(BITS_TO_LONGS(nsecs) * sizeof(long), GFP_KERNEL);
  if (!f->free_segmap || !f->free_secmap) return -ENOMEM;
  // Every segment and section starts as in use while the counters start at zero. Releasing the
  // empty ones later brings maps and counters into agreement.
  memset(f->free_segmap, 0xff, BITS_TO_LONGS(nsegs) * sizeof(long));
  memset(f->free_secmap, 0xff, BITS_TO_LONGS(nsecs) * sizeof(long));
  f->start_segno = (sm->main_blkaddr - sm->seg0_blkaddr) >> LOG_BLOCKS_PER_SEG;
  spin_lock_init(&f->segmap_lock);

  sm->cursegs = (f2fs_curseg *)kzalloc(sizeof(f2fs_curseg) * NR_CURSEG, GFP_KERNEL);
  if (!sm->cursegs) return -ENOMEM;
  for (u32 i = 0; i < NR_CURSEG; i++) {
    f2fs_curseg *c = &sm->cursegs[i];
    mutex_init(&c->curseg_mutex);
    init_rwsem(&c->journal_rwsem);
    c->sum_blk = (f2fs_disk_summary_block *)kzalloc(BLKSIZE, GFP_KERNEL);
    c->journal = (f2fs_disk_journal *)kzalloc(sizeof(f2fs_disk_journal), GFP_KERNEL);
    if (!c->sum_blk || !c->journal) return -ENOMEM;
    // The in-memory logs have no type of their own on disk, so their segments are recorded as cold
    // data.
    c->seg_type = (u16)(i < NR_PERSISTENT_LOG ? i : CURSEG_COLD_DATA);
    // The zeroed allocation would name segment 0, a real segment, and is_curseg would then match
    // it.
    c->segno = NULL_SEGNO;
    c->next_segno = NULL_SEGNO;
  }
  // The logs come before the SIT, because the newest SIT entries sit in the journal of the cold
  // data log.
  int err = f2fs_restore_log_summaries(fs);
  if (err) return err;
  err = f2fs_sit_load(fs);
  if (err) return err;

  for (u32 s = 0; s < nsegs; s++) {
    if (!sit->sentries[s].valid_blocks) f2fs_segment_release_free(fs, s, false);
    else sit->written_valid_blocks += sit->sentries[s].valid_blocks;
  }
  for (u32 i = 0; i < NR_PERSISTENT_LOG; i++) f2fs_segment_take_free(fs, sm->cursegs[i].segno);

  f2fs_dirty_seglist *d = (f2fs_dirty_seglist *)kzalloc(sizeof(*d), GFP_KERNEL);
  sm->dirty = d;
  if (!d) return -ENOMEM;
  mutex_init(&d->seglist_lock);
  for (u32 i = 0; i < NR_DIRTY_TYPE; i++) {
    d->dirty_segmap[i] = (unsigned long *)kvzalloc(BITS_TO_LONGS(nsegs) * sizeof(long), GFP_KERNEL);
    if (!d->dirty_segmap[i]) return -ENOMEM;
  }
  d->dirty_secmap = (unsigned long *)kvzalloc(BITS_TO_LONGS(nsecs) * sizeof(long), GFP_KERNEL);
  d->victim_secmap = (unsigned long *)kvzalloc(BITS_TO_LONGS(nsecs) * sizeof(long), GFP_KERNEL);
  if (!d->dirty_secmap || !d->victim_secmap) return -ENOMEM;
  mutex_lock(&d->seglist_lock);
  for (u32 s = 0; s < nsegs; s++) {
    u32 v = sit->sentries[s].valid_blocks;
    // Free segments and segments without valid blocks are not candidates for the dirty map. A log
    // may hold an empty segment that is in use, which is why both tests are made.
    if (!test_bit(s, f->free_segmap) || !v) continue;
    if (v > usable_blocks(fs)) {
      F2FS_BUG_ON(fs, true);
      continue;
    }
    if (v < usable_blocks(fs)) f2fs_segment_mark_dirty_class(fs, s, DIRTY);
  }
  // A section of full and empty segments is dirty too, though none of its segments is.
  if (fs->segs_per_sec > 1)
    for (u32 sec = 0; sec < nsecs; sec++) {
      const u32 v = sit->sec_entries[sec].valid_blocks;
      if (v && v != BLOCKS_PER_SEG * fs->segs_per_sec && !is_cursec(fs, sec)) __set_bit(sec, d->dirty_secmap);
    }
  mutex_unlock(&d->seglist_lock);
  // Needs the live maps, so it has to wait until the SIT is loaded.
  int bad = f2fs_check_logs(fs);
  if (bad) return bad;

  // Ages: the youngest section average and now.
  down_write(&sit->sentry_lock);
  // Starts at the largest value so that the first section's average replaces it.
  sit->min_mtime = ~0ull;
  for (u32 sec = 0; sec < nsegs / fs->segs_per_sec; sec++) {
    u64 sum = 0;
    for (u32 i = 0; i < fs->segs_per_sec; i++) sum += sit->sentries[sec * fs->segs_per_sec + i].modified_age;
    u64 avg = sum / fs->segs_per_sec;
    if (avg < sit->min_mtime) sit->min_mtime = avg;
  }
  sit->max_mtime = sit_age_now(fs, false);
  sit->dirty_max_mtime = 0;
  up_write(&sit->sentry_lock);
  return 0;
}

// Compares each persistent log's write position with the live map, since writing at a wrong offset
// would overwrite valid blocks. Any mismatch ends the mount step with -EUCLEAN.
int f2fs_check_logs(f2fs_instance *fs) {
  f2fs_segment_manager *sm = fs->sm;
  for (u32 t = 0; t < NR_PERSISTENT_LOG; t++) {
    const f2fs_curseg *c = &sm->cursegs[t];
    if (c->alloc_type != LFS && c->alloc_type != SSR) {
      f2fs_sb_printk(fs, KERN_ERR "Current segment has invalid alloc_type:%d", c->alloc_type);
      return -EUCLEAN;
    }
    // A log outside the main area or past its segment has no map to check against.
    if (c->segno >= sm->main_segments || c->next_blkoff > BLOCKS_PER_SEG) return -EUCLEAN;
    const u8 *map = sm->sit->sentries[c->segno].live_map;
    // An LFS log writes straight on, so everything from its offset to the end must be unused; an
    // SSR log needs just its next slot free. At offset 100 that means 100 to 511 for LFS and 100
    // alone for SSR. A full segment at 512 leaves nothing to test after the clamp.
    u32 last = c->alloc_type == LFS ? BLOCKS_PER_SEG : (u32)c->next_blkoff + 1;
    if (last > BLOCKS_PER_SEG) last = BLOCKS_PER_SEG;
    for (u32 o = c->next_blkoff; o < last; o++) {
      if (!map_test(map, o)) continue;
      f2fs_sb_printk(fs, KERN_ERR "Current segment's next free block offset is inconsistent with bitmap, "
                     "logtype:%u, segno:%u, type:%u, next_blkoff:%u, blkofs:%u",
                     t, c->segno, c->alloc_type, c->next_blkoff, o);
      return -EUCLEAN;
    }
  }
  return 0;
}

// Replaces a segment's entry and corrects the sums by the difference, so a journal entry can be
// laid over one already loaded. totals is null on the first load from the SIT blocks and set for
// journal entries.
static void sit_store(f2fs_instance *fs, u32 segno, const f2fs_disk_sit_entry *e, u32 *totals) {
  f2fs_segment_entry *se = &fs->sm->sit->sentries[segno];
  u32 old = se->valid_blocks;
  // The old count leaves the total of the old type, so this must come before the type is
  // overwritten; the caller then adds the new count under the new type.
  if (totals) totals[se->type >= CURSEG_HOT_NODE ? 1 : 0] -= old;
  u32 vb = e->block_count_type & SIT_VBLOCKS_MASK;
  se->type = (u32)(e->block_count_type >> SIT_TYPE_SHIFT) & 0x3f;
  se->valid_blocks = vb;
  se->ckpt_valid_blocks = vb;
  memcpy(se->live_map, e->block_bitmap, SIT_MAP_BYTES);
  memcpy(se->ckpt_map, e->block_bitmap, SIT_MAP_BYTES);
  se->modified_age = e->modified_age;
  // The flag means the free blocks were already discarded, so the discard map is filled and none
  // are counted as candidates.
  if (fs->cp_image->cp_flags & CP_TRIMMED) {
    memset(se->discard_map, 0xff, SIT_MAP_BYTES);
  } else {
    memcpy(se->discard_map, e->block_bitmap, SIT_MAP_BYTES);
    // The first load counts the unused blocks: 100 valid gives 0 - 100 + 512 = 412. A journal
    // entry raising that segment to 130 then adds 100 - 130, leaving 382.
    fs->discard_block_count += old - vb + (totals ? 0 : BLOCKS_PER_SEG);
  }
  if (fs->segs_per_sec > 1) fs->sm->sit->sec_entries[segno / fs->segs_per_sec].valid_blocks += vb - old;
}

// Checks an entry before it is used at load, and again after it is stored by the flush. The count
// must match the bits in the map, the segment number must be in range and the type must be one of
// the persistent logs.
static int sit_check(f2fs_instance *fs, u32 segno, const f2fs_disk_sit_entry *e) {
  u32 vb = e->block_count_type & SIT_VBLOCKS_MASK, bits = map_weight(e->block_bitmap);
  if (vb != bits) {
    f2fs_sb_printk(fs, KERN_ERR "Mismatch valid blocks %d vs. %d", (int)vb, (int)bits);
    f2fs_set_need_fsck(fs);
    return -EUCLEAN;
  }
  if (vb > usable_blocks(fs) || segno > fs->sm->segment_count - 1) {
    f2fs_sb_printk(fs, KERN_ERR "Wrong valid blocks %d or segno %u", (int)vb, segno);
    f2fs_set_need_fsck(fs);
    return -EUCLEAN;
  }
  // The type is checked in its raw form, before sit_store cuts it to six bits; otherwise an
  // invalid high value could be reduced to a valid one.
  u32 type = (u32)(e->block_count_type >> SIT_TYPE_SHIFT);
  if (type >= NR_PERSISTENT_LOG) {
    f2fs_sb_printk(fs, KERN_ERR "Invalid segment type: %u, segno: %u", type, segno);
    return -EUCLEAN;
  }
  return 0;
}

// The SIT read at start-up: every entry checked, the cold data log's journal over the blocks, then the
// type totals against the checkpoint's counts.
int f2fs_sit_load(f2fs_instance *fs) {
  f2fs_sit_table *sit = fs->sm->sit;
  u32 nsegs = fs->sm->main_segments;
  u32 totals[2] = {0, 0};  // data, node
  // Rounded up, so a last block that is only partly used is read too; the inner loop stops at
  // nsegs within it.
  u32 blocks = (nsegs + SIT_ENTRY_PER_BLOCK - 1) / SIT_ENTRY_PER_BLOCK;
  for (u32 i = 0; i < blocks; i++) {
    if (!(i % 256)) f2fs_readahead_meta_pages(fs, i, 256, META_SIT, true);
    // The bitmap, copied from the checkpoint, tells for each block which of the two copies is
    // current.
    u32 addr = sit->sit_base_addr + i + ((sit->sit_bitmap[i >> 3] & (0x80u >> (i & 7))) ? sit->sit_blocks : 0);
    struct page *mp = f2fs_read_meta_page(fs, addr);
    if (IS_ERR(mp)) return (int)PTR_ERR(mp);
    const f2fs_disk_sit_block *blk = (const f2fs_disk_sit_block *)f2fs_meta_bytes(mp);
    for (u32 j = 0; j < SIT_ENTRY_PER_BLOCK && i * SIT_ENTRY_PER_BLOCK + j < nsegs; j++) {
      u32 segno = i * SIT_ENTRY_PER_BLOCK + j;
      int err = sit_check(fs, segno, &blk->entries[j]);
      if (err) {
        f2fs_put_meta_page(mp);
        return err;
      }
      sit_store(fs, segno, &blk->entries[j], nullptr);
      totals[sit->sentries[segno].type >= CURSEG_HOT_NODE ? 1 : 0] += sit->sentries[segno].valid_blocks;
    }
    f2fs_put_meta_page(mp);
  }
  f2fs_curseg *cold = &fs->sm->cursegs[CURSEG_COLD_DATA];
  down_read(&cold->journal_rwsem);
  int err = 0;
  for (u32 i = 0; i < cold->journal->count; i++) {
    u32 segno = cold->journal->sit.entries[i].segno;
    // Tested before sit_store, which uses the number as an array index without a check of its own.
    if (segno >= nsegs) {
      f2fs_sb_printk(fs, KERN_ERR "Wrong journal entry on segno %u", segno);
      err = -EUCLEAN;
      break;
    }
    err = sit_check(fs, segno, &cold->journal->sit.entries[i].se);
    if (err) break;
    sit_store(fs, segno, &cold->journal->sit.entries[i].se, totals);
    totals[sit->sentries[segno].type >= CURSEG_HOT_NODE ? 1 : 0] += sit->sentries[segno].valid_blocks;
  }
  up_read(&cold->journal_rwsem);
  if (err) return err;
  // Node blocks must match the checkpoint exactly. For the sum of both kinds a smaller value than
  // blocks_in_use is accepted, and just a larger one is refused.
  if (totals[1] != fs->nodes_in_use) {
    f2fs_sb_printk(fs, KERN_ERR "SIT is corrupted node# %u vs %u", totals[1], fs->nodes_in_use);
    return -EUCLEAN;
  }
  if (totals[0] + totals[1] > fs->blocks_in_use) {
    f2fs_sb_printk(fs, KERN_ERR "SIT is corrupted data# %u %u vs %u", totals[0], totals[1],
                   fs->blocks_in_use);
    return -EUCLEAN;
  }
  return 0;
}

// ---- SIT flush -----------------------------------------------------------------------------------------------

namespace {

struct kmem_cache *sit_entry_set_cache;

// Writes the live state, not the checkpointed one, in the form sit_check reads: the type above the
// block count in one 16-bit field.
void seg_info_to_raw(f2fs_instance *fs, u32 segno, f2fs_disk_sit_entry *raw) {
  const f2fs_segment_entry *se = &fs->sm->sit->sentries[segno];
  raw->block_count_type = (u16)((se->type << SIT_TYPE_SHIFT) | se->valid_blocks);
  memcpy(raw->block_bitmap, se->live_map, SIT_MAP_BYTES);
  raw->modified_age = se->modified_age;
}

// Counts a dirty entry in the set of its SIT block; sets stay ordered by increasing count.
void add_to_sets(f2fs_instance *fs, u32 segno) {
  struct list_head *head = &fs->sm->sit_entry_set;
  // Rounds down to the first segment of the SIT block, which identifies the set.
  u32 start = segno - segno % SIT_ENTRY_PER_BLOCK;
  f2fs_sit_entry_set *ses;
  list_for_each_entry(ses, head, set_list) {
    if (ses->start_segno != start) continue;
    ses->entry_cnt++;
    // Moves the set behind those with smaller counts. In counts 1, 1, 3, raising the first to 2
    // places it between the other 1 and the 3.
    struct list_head *pos = ses->set_list.next;
    while (pos != head && list_entry(pos, f2fs_sit_entry_set, set_list)->entry_cnt < ses->entry_cnt) pos = pos->next;
    list_move_tail(&ses->set_list, pos);
    return;
  }
  // The result is used unchecked, which __GFP_NOFAIL permits; GFP_NOFS keeps the allocation from
  // re-entering the filesystem while the SIT is being flushed.
  ses = (f2fs_sit_entry_set *)kmem_cache_zalloc(sit_entry_set_cache, GFP_NOFS | __GFP_NOFAIL);
  ses->start_segno = start;
  ses->entry_cnt = 1;
  // One is the smallest possible count, so the head keeps the order.
  list_add(&ses->set_list, head);
}

// The bitmap bit selects the current copy and other_copy inverts the choice. With the bit clear,
// the current copy is in the first half and the other one sit_blocks further on.
u32 sit_block_address(f2fs_sit_table *sit, u32 block, bool other_copy) {
  bool second = sit->sit_bitmap[block >> 3] & (0x80u >> (block & 7));
  return sit->sit_base_addr + block + (second != other_copy ? sit->sit_blocks : 0);
}

}  // namespace

// A second call finds the cache and returns at once. On a partial failure the destroy function is
// called for all of them, and kmem_cache_destroy accepts a null cache.
int f2fs_segment_caches_create() {
  if (sit_entry_set_cache) return 0;
  sit_entry_set_cache = kmem_cache_create("f2fs_sit_entry_set", sizeof(f2fs_sit_entry_set), 0,
                                          SLAB_RECLAIM_ACCOUNT, nullptr);
  if (!sit_entry_set_cache || f2fs_discard_caches_create() || f2fs_atomic_caches_create()) {
    f2fs_segment_caches_destroy();
    return -ENOMEM;
  }
  return 0;
}

void f2fs_segment_caches_destroy() {
  f2fs_atomic_caches_destroy();
  f2fs_discard_caches_destroy();
  kmem_cache_destroy(sit_entry_set_cache);
  // Cleared so that a later create builds the cache anew instead of taking the old pointer for a
  // live one.
  sit_entry_set_cache = nullptr;
}

// The SIT entries changed since the last checkpoint go to the cold data log's journal while whole SIT
// blocks fit its free slots, the rest into the other copy of their SIT blocks; the blocks freed since
// the last checkpoint become discard candidates on the way.
void f2fs_write_dirty_sit_entries(f2fs_instance *fs, const f2fs_cp_request *req) {
  f2fs_sit_table *sit = fs->sm->sit;
  f2fs_curseg *cold = &fs->sm->cursegs[CURSEG_COLD_DATA];
  f2fs_disk_journal *journal = cold->journal;
  struct list_head *head = &fs->sm->sit_entry_set;
  const u32 nsegs = fs->sm->main_segments;
  const bool resizing = f2fs_is_state(fs, SBI_IS_RESIZEFS);
  const bool trim = req->reason & CP_REASON_DISCARD;
  down_write(&sit->sentry_lock);
  if (sit->dirty_sentries) {
    for (u32 s = (u32)find_first_bit(sit->dirty_sentries_bitmap, nsegs); s < nsegs;
         s = (u32)find_next_bit(sit->dirty_sentries_bitmap, nsegs, s + 1))
      add_to_sets(fs, s);
    down_write(&cold->journal_rwsem);
    // If the free slots cannot hold all dirty entries, the journal is emptied and its entries join
    // the sets. With 6 slots, 4 used and 3 dirty segments, 2 < 3 moves the four out. The bit test
    // keeps a segment that is both dirty and journalled from being counted twice.
    if (SIT_JOURNAL_ENTRIES - journal->count < sit->dirty_sentries || resizing) {
      for (u32 i = 0; i < journal->count; i++) {
        u32 segno = journal->sit.entries[i].segno;
        if (segno >= nsegs) continue;  // refused when the SIT was read
        if (!__test_and_set_bit(segno, sit->dirty_sentries_bitmap)) {
          sit->dirty_sentries++;
          add_to_sets(fs, segno);
        }
      }
      journal->count = 0;
    }
    up_write(&cold->journal_rwsem);

    // During a resize nothing goes to the journal: it has just been emptied above and each set is
    // written to its SIT block.
    bool to_journal = !resizing;
    f2fs_sit_entry_set *ses, *next;
    list_for_each_entry_safe(ses, next, head, set_list) {
      struct page *mp = nullptr;
      f2fs_disk_sit_block *blk = nullptr;
      u32 block = ses->start_segno / SIT_ENTRY_PER_BLOCK;
      // Sets come in increasing size, so the journal takes as many whole sets as possible. Once
      // one does not fit, the choice stays off, since the later ones are at least as large.
      if (to_journal && ses->entry_cnt > SIT_JOURNAL_ENTRIES - journal->count) to_journal = false;
      if (to_journal) {
        down_write(&cold->journal_rwsem);
      } else {
        mp = f2fs_prepare_meta_page(fs, sit_block_address(sit, block, true));
        if (!IS_ERR(mp)) {
          blk = (f2fs_disk_sit_block *)f2fs_meta_bytes(mp);
          memset(blk, 0, BLKSIZE);
          // The block is built entirely from memory, with its unchanged neighbours, so the old
          // copy need not be read. That copy stays as it was for the last checkpoint.
          for (u32 j = 0; j < SIT_ENTRY_PER_BLOCK && ses->start_segno + j < nsegs; j++)
            seg_info_to_raw(fs, ses->start_segno + j, &blk->entries[j]);
          f2fs_meta_set_page_dirty(mp);
          // Flipping the bit makes the copy just written the current one for later lookups.
          sit->sit_bitmap[block >> 3] ^= (u8)(0x80u >> (block & 7));
        }
      }
      u32 end = min(ses->start_segno + SIT_ENTRY_PER_BLOCK, nsegs);
      for (u32 s = (u32)find_next_bit(sit->dirty_sentries_bitmap, end, ses->start_segno); s < end;
           s = (u32)find_next_bit(sit->dirty_sentries_bitmap, end, s + 1)) {
        const f2fs_disk_sit_entry *stored = nullptr;
        if (!trim) {
          // Works on a copy so that the caller's request keeps its own start.
          f2fs_cp_request one = *req;
          one.trim_start = s;
          f2fs_collect_discard_candidates(fs, &one, false);
        }
        if (to_journal) {
          int slot = f2fs_journal_find_slot(journal, 1, s, true);
          F2FS_BUG_ON(fs, slot < 0);
          if (slot >= 0) {
            journal->sit.entries[slot].segno = s;
            seg_info_to_raw(fs, s, &journal->sit.entries[slot].se);
            stored = &journal->sit.entries[slot].se;
          }
        } else if (blk) {
          // Writes the same values as the block fill above; its use is to give the check below the
          // exact entry that was stored.
          seg_info_to_raw(fs, s, &blk->entries[s % SIT_ENTRY_PER_BLOCK]);
          stored = &blk->entries[s % SIT_ENTRY_PER_BLOCK];
        }
        f2fs_segment_entry *se = &sit->sentries[s];
        // From here the checkpoint map equals the live map, and the record of blocks freed since
        // the last checkpoint is gone. The discard candidates therefore have to be collected
        // first.
        memcpy(se->ckpt_map, se->live_map, SIT_MAP_BYTES);
        se->ckpt_valid_blocks = se->valid_blocks;
        if (stored && sit_check(fs, s, stored)) f2fs_set_need_fsck(fs);
        __clear_bit(s, sit->dirty_sentries_bitmap);
        sit->dirty_sentries--;
        ses->entry_cnt--;
      }
      if (to_journal) up_write(&cold->journal_rwsem);
      else if (mp && !IS_ERR(mp)) f2fs_put_meta_page(mp);
      // Each set must end at zero: its count and the dirty bits in its range were raised together.
      F2FS_BUG_ON(fs, ses->entry_cnt);
      list_del(&ses->set_list);
      kmem_cache_free(sit_entry_set_cache, ses);
    }
    F2FS_BUG_ON(fs, !list_empty(head) || sit->dirty_sentries);
  }
  if (trim) {
    // A trim request covers its whole range, dirty or not. The end is inclusive and the walk also
    // stops at the last main segment.
    f2fs_cp_request r = *req;
    for (; r.trim_start <= r.trim_end && r.trim_start < nsegs; r.trim_start++)
      f2fs_collect_discard_candidates(fs, &r, false);
  }
  up_write(&sit->sentry_lock);
  // Called once sentry_lock is released; it takes seglist_lock and then the free map's lock on its
  // own.
  f2fs_set_prefree_as_free(fs);
}

// Pre-free segments become free in the free map; they stay pre-free in the dirty map until their
// discards are issued.
void f2fs_set_prefree_as_free(f2fs_instance *fs) {
  f2fs_dirty_seglist *d = fs->sm->dirty;
  const u32 nsegs = fs->sm->main_segments;
  mutex_lock(&d->seglist_lock);
  for (u32 s = (u32)find_first_bit(d->dirty_segmap[PRE], nsegs); s < nsegs;
       s = (u32)find_next_bit(d->dirty_segmap[PRE], nsegs, s + 1))
    f2fs_segment_release_free(fs, s, false);
  mutex_unlock(&d->seglist_lock);
}

// Also frees a manager that was built only in part: each group is tested before its members are
// reached, and kfree and kvfree accept null. A second call finds fs->sm null and returns.
void f2fs_destroy_segment_manager(f2fs_instance *fs) {
  f2fs_segment_manager *sm = fs->sm;
  if (!sm) return;
  // The flush thread and the discard control are stopped first, before the structures of the
  // manager are freed.
  f2fs_stop_flush_thread(fs, true);
  f2fs_destroy_discard_control(fs);
  if (sm->cursegs)
    for (u32 i = 0; i < NR_CURSEG; i++) {
      kfree(sm->cursegs[i].sum_blk);
      kfree(sm->cursegs[i].journal);
    }
  kfree(sm->cursegs);
  if (sm->dirty) {
    mutex_lock(&sm->dirty->seglist_lock);
    for (u32 i = 0; i < NR_DIRTY_TYPE; i++) {
      kvfree(sm->dirty->dirty_segmap[i]);
      sm->dirty->dirty_segmap[i] = nullptr;
      sm->dirty->nr_dirty[i] = 0;
    }
    mutex_unlock(&sm->dirty->seglist_lock);
    kvfree(sm->dirty->dirty_secmap);
    kvfree(sm->dirty->victim_secmap);
    kfree(sm->dirty);
  }
  if (sm->free) {
    kvfree(sm->free->free_segmap);
    kvfree(sm->free->free_secmap);
    kfree(sm->free);
  }
  if (sm->sit) {
    kvfree(sm->sit->sentries);
    // The three maps of every segment lie in this one block, so the pointers in the entries are
    // not freed separately.
    kvfree(sm->sit->bitmap_storage);
    kvfree(sm->sit->dirty_sentries_bitmap);
    kfree(sm->sit->tmp_map);
    kvfree(sm->sit->sec_entries);
    kfree(sm->sit->sit_bitmap);
    kfree(sm->sit);
  }
  kfree(sm);
  fs->sm = nullptr;
}
