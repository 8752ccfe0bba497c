// f2fs cleaning: the victim chosen by greedy, cost-benefit or age-threshold cost (and the hole-reuse
// choice of the segment manager, by fewest checkpointed blocks or by age), the moving of a victim section's valid node and data blocks through their pages,
// the cleaning driver that repeats while free sections are short, and the background cleaning thread.
#include "dir.h"
#include "nolvo/backing-dev.h"
#include "nolvo/bitmap.h"
#include "nolvo/blkdev.h"
#include "nolvo/bitops.h"
#include "nolvo/bdev.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/gfp.h"
#include "nolvo/jiffies.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kthread.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/radix-tree.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/wait.h"
#include "nolvo/writeback.h"

// The background cleaner: its task, where it sleeps, its sleep times and a request to run at once.

namespace {

// Cleaning goes round in f2fs_run_gc: pick a victim, move its live blocks, then stop, repeat or
// write a checkpoint, depending on how short free sections are. Selection scans the dirty bitmaps
// under seglist_lock and leaves its result in gc_victim_section for foreground work or in
// victim_secmap for background work, so later rounds can avoid or reuse it. Moving goes through
// the segment's summary in phases, from read-ahead to the rewrite, and the inodes it needs stay
// referenced in a list until the pass ends. Blocked moves raise skip counters, which the driver
// reads to choose its next step. The caller takes gc_lock before f2fs_run_gc, and f2fs_run_gc
// releases it.
constexpr u32 NULL_SEG = 0xFFFFFFFFu;
// These values also index victim_search_start, so each policy resumes its scan from its own
// position.
enum { GC_CB = 0, GC_GREEDY = 1, GC_AT = 2 };
constexpr u32 MAX_SKIPPED_ATTEMPTS = 16;  // skipped foreground attempts before the retry rule changes
constexpr u32 MIN_FREE_FOR_CP = 6;      // below this many free sections a retry first writes a checkpoint

f2fs_segment_entry *sentry(f2fs_instance *fs, u32 segno) { return &fs->sm->sit->sentries[segno]; }
u32 sec_of(f2fs_instance *fs, u32 segno) { return segno / fs->segs_per_sec; }
// Takes a segment number but answers for its whole section when a section has several segments.
// Callers that compare the result with a limit must therefore use the section's block count, not
// the segment's.
u32 sec_valid(f2fs_instance *fs, u32 segno) {
  if (fs->segs_per_sec > 1) return fs->sm->sit->sec_entries[sec_of(fs, segno)].valid_blocks;
  return sentry(fs, segno)->valid_blocks;
}
// The map counts bits from the top of each byte: block 10 is in byte 1 under mask 0x80 >> 2 =
// 0x20.
bool live_bit(const f2fs_segment_entry *se, u32 off) { return se->live_map[off >> 3] & (0x80u >> (off & 7)); }

// A section holding a log's current segment, or the one foreground cleaning works on.
bool sec_in_use(f2fs_instance *fs, u32 secno) {
  // A log whose segment number lies outside the main area holds no segment there, so it is passed
  // over before its section is computed.
  for (u32 i = 0; i < NR_CURSEG; i++) {
    const u32 s = fs->sm->cursegs[i].segno;
    if (s < fs->sm->main_segments && sec_of(fs, s) == secno) return true;
  }
  return fs->gc_victim_section == secno;
}

// State of one selection: which bitmap to scan and how far, plus the best candidate so far. step
// is the number of segments per bitmap bit, and offset and min_segno are segment numbers whatever
// the step is.
struct victim_policy {
  int mode;
  u32 policy;
  unsigned long *map;
  u32 max_search, step, offset, min_segno, min_cost;
  // oldest_age breaks ties between equal costs, target_age is the age wanted by AT_SSR, and
  // age_threshold is the minimum age difference from the newest dirty section for a candidate to
  // be recorded.
  u64 oldest_age, target_age, age_threshold;
};

// One candidate of an age-based scan.
struct victim_entry {
  struct rb_tree_node node;
  u64 mtime;
  u32 segno;
  struct list_head list;
};

struct kmem_cache *victim_entry_cache;

// A broken invariant of the selection: reported, the volume marked for fsck, the selection goes on.
void selection_broken(f2fs_instance *fs) {
  WARN_ON(1);
  f2fs_set_need_fsck(fs);
}

// Fills in the bitmap, step, search limit, starting point and initial cost. The reuse modes look
// at single segments of one log type; cleaning looks at whole sections of all types. The tuning
// mode is applied after the default policy and so overrides it, for foreground cleaning too.
void choose_policy(f2fs_instance *fs, bool fg, u32 type, victim_policy *p) {
  f2fs_dirty_seglist *d = fs->sm->dirty;
  if (p->mode == SSR || p->mode == AT_SSR) {
    p->policy = GC_GREEDY;
    p->map = d->dirty_segmap[type];
    p->max_search = (u32)d->nr_dirty[type];
    p->step = 1;
  } else {
    p->policy = fg ? GC_GREEDY : (fs->atgc_enabled ? GC_AT : GC_CB);
    if (fs->gc_tuning_mode == GC_IDLE_CB) p->policy = GC_CB;
    else if (fs->gc_tuning_mode == GC_IDLE_GREEDY || fs->gc_tuning_mode == GC_URGENT_HIGH) p->policy = GC_GREEDY;
    else if (fs->gc_tuning_mode == GC_IDLE_AT) p->policy = GC_AT;
    p->step = fs->segs_per_sec;
    // With several segments per section, a bit of dirty_secmap stands for a section, so the limit
    // is the number of set bits there rather than a segment count.
    if (fs->segs_per_sec > 1) {
      p->map = d->dirty_secmap;
      p->max_search = bitmap_weight(d->dirty_secmap, fs->total_sections);
    } else {
      p->map = d->dirty_segmap[DIRTY];
      p->max_search = (u32)d->nr_dirty[DIRTY];
    }
  }
  // Caps how many dirty entries an ordinary background scan visits. Age-based scans are exempt
  // because they must record candidates before they can compare them, and foreground and urgent
  // cleaning look at the full set.
  if (!fg && fs->gc_tuning_mode != GC_URGENT_HIGH && p->policy != GC_AT && p->mode != AT_SSR &&
      p->max_search > fs->max_victim_search)
    p->max_search = fs->max_victim_search;
  const bool heap_free_log = type == CURSEG_HOT_DATA || (type >= CURSEG_HOT_NODE && type <= CURSEG_COLD_NODE);
  p->offset = (f2fs_test_opt(fs, OPT_NOHEAP) && heap_free_log) ? 0 : fs->sm->dirty->victim_search_start[p->policy];
  // The initial cost must lose to a usable candidate, since the scan replaces it on a strictly
  // lower cost. For SSR it equals a full segment, so a segment with BLOCKS_PER_SEG checkpointed
  // blocks is not taken; for greedy cleaning it is twice a full section, so even a full section
  // can win.
  if (p->mode == SSR) p->min_cost = BLOCKS_PER_SEG;
  else if (p->mode == AT_SSR) p->min_cost = 0xFFFFFFFFu;
  else if (p->policy == GC_GREEDY) p->min_cost = 2 * BLOCKS_PER_SEG * p->step;
  else p->min_cost = 0xFFFFFFFFu;
  p->age_threshold = fs->atgc.age_threshold;
  // The lower bound is rebuilt by the scan that follows. If nothing updates it, it stays at the
  // largest value, and the lookups see that and return at once.
  if (p->policy == GC_AT || p->mode == AT_SSR) fs->sm->sit->dirty_min_mtime = ~0ull;
}

bool age_based(const victim_policy *p) { return p->policy == GC_AT || p->mode == AT_SSR; }

// Age-threshold recording: the candidate's section, by its mean modification time, unless it is
// younger than the threshold.
void record_candidate(f2fs_instance *fs, const victim_policy *p, u32 segno) {
  f2fs_sit_table *sit = fs->sm->sit;
  // While checkpoints are disabled, a section without valid blocks is not recorded as an age-based
  // cleaning victim, since there is nothing in it to move.
  if (f2fs_is_state(fs, SBI_CP_DISABLED) && p->mode == LFS && p->policy == GC_AT && !sec_valid(fs, segno)) return;
  const u32 first = sec_of(fs, segno) * fs->segs_per_sec;
  u64 mtime = 0;
  for (u32 i = 0; i < fs->segs_per_sec; i++) mtime += sentry(fs, first + i)->modified_age;
  mtime /= fs->segs_per_sec;
  // The bounds are widened before the threshold test, so dirty_max_mtime is at least mtime and the
  // subtraction below cannot wrap. A section too young to be recorded still counts in them.
  if (mtime < sit->min_mtime) sit->min_mtime = mtime;
  if (mtime > sit->max_mtime) sit->max_mtime = mtime;
  if (mtime < sit->dirty_min_mtime) sit->dirty_min_mtime = mtime;
  if (mtime > sit->dirty_max_mtime) sit->dirty_max_mtime = mtime;
  if (sit->dirty_max_mtime - mtime < p->age_threshold) return;
  // The allocation may not fail and must not re-enter the file system to reclaim memory, because
  // the selection holds its locks here.
  auto *e = (victim_entry *)kmem_cache_alloc(victim_entry_cache, GFP_NOFS | __GFP_NOFAIL);
  e->mtime = mtime;
  e->segno = segno;
  struct rb_tree_node **link = &fs->atgc.tree.root.node, *parent = nullptr;
  // Stays true only if the descent went left at every step, in which case the new node is the
  // oldest. Keeping that node cached lets lookup_age_threshold start from it without a search.
  bool leftmost = true;
  while (*link) {
    parent = *link;
    if (mtime < rb_entry(parent, victim_entry, node)->mtime) {
      link = &parent->left;
    } else {
      link = &parent->right;  // equal times go right
      leftmost = false;
    }
  }
  rb_link_node(&e->node, parent, link);
  rb_insert_color(&e->node, &fs->atgc.tree.root);
  if (leftmost) fs->atgc.tree.leftmost = &e->node;
  list_add_tail(&e->list, &fs->atgc.entries);
  fs->atgc.entry_count++;
}

// Lower cost wins, and between equal costs the larger age wins. When both are equal the earlier
// candidate stays, so seeing the same entry twice changes nothing.
void consider(victim_policy *p, u32 cost, u64 age, u32 segno) {
  if (cost < p->min_cost || (cost == p->min_cost && age > p->oldest_age)) {
    p->min_cost = cost;
    p->oldest_age = age;
    p->min_segno = segno;
  }
}

// Takes the larger of the two limits, so max_candidates acts as a floor. With a ratio of 20 and
// max_candidates of 10, 200 entries give 40 and 30 entries give 10 rather than 6.
u32 candidate_limit(f2fs_instance *fs) {
  const u32 by_ratio = (u32)((u64)fs->atgc.candidate_ratio * fs->atgc.entry_count / 100);
  return by_ratio > fs->atgc.max_candidates ? by_ratio : fs->atgc.max_candidates;
}

// Age-threshold lookup: the oldest recorded sections scored by age and free space.
void lookup_age_threshold(f2fs_instance *fs, victim_policy *p) {
  f2fs_sit_table *sit = fs->sm->sit;
  // high is one past the newest time, so the range is at least 1 and can be divided by, and the
  // newest section still gets a small age above zero before scaling.
  const u64 high = sit->dirty_max_mtime + 1, low = sit->dirty_min_mtime;
  if (high - 1 < low) return;
  const u64 total = high - low;
  // Scales the fractions to integers. Dividing the u64 range by total and by 100 leaves room for
  // the products below, and the cap of 10000 limits the sum of both parts to 10000 * 100 when the
  // weight is at most 100.
  u64 accuracy = ~0ull / total / 100;
  if (accuracy > 10000) accuracy = 10000;
  const u32 limit = candidate_limit(fs);
  const u64 weight = fs->atgc.age_weight;
  const u64 sec_blocks = (u64)BLOCKS_PER_SEG * fs->segs_per_sec;
  u32 scored = 0;
  for (struct rb_tree_node *n = fs->atgc.tree.leftmost; n && scored < limit; n = rb_next(n)) {
    const victim_entry *e = rb_entry(n, victim_entry, node);
    if (e->mtime < low || e->mtime >= high) continue;
    scored++;
    // With low 100, high 200, accuracy 10000 and weight 60, an mtime of 150 gives 10000 * 50 / 100
    // * 60 = 300000. A section with a quarter of its blocks valid then adds 7500 * 40 = 300000, so
    // its cost is 0xFFFFFFFF - 600000.
    const u64 age = accuracy * (high - e->mtime) / total * weight;
    const u64 v = sec_valid(fs, e->segno);
    if (!v || v >= sec_blocks) {
      selection_broken(fs);
      continue;
    }
    const u64 u = accuracy * (sec_blocks - v) / sec_blocks * (100 - weight);
    if (age + u >= 0xFFFFFFFFull) {
      selection_broken(fs);
      continue;
    }
    consider(p, (u32)(0xFFFFFFFFull - (age + u)), age, e->segno);
  }
}

// Age-based hole reuse: segments whose age is nearest the caller's target, fewest checkpointed blocks
// first; one stage walks towards older entries from the target, the other towards newer ones.
void lookup_at_ssr(f2fs_instance *fs, victim_policy *p) {
  f2fs_sit_table *sit = fs->sm->sit;
  const u64 high = sit->dirty_max_mtime + 1, low = sit->dirty_min_mtime;
  if (high - 1 < low) return;
  const u32 limit = candidate_limit(fs);
  struct rb_tree_node *start = nullptr;
  // Descends as an insertion would and keeps the last node visited, which is a neighbour of the
  // target's place in the order. An empty tree leaves start null and both stages do nothing.
  for (struct rb_tree_node *n = fs->atgc.tree.root.node; n;) {
    start = n;
    n = p->target_age < rb_entry(n, victim_entry, node)->mtime ? n->left : n->right;
  }
  for (int stage = 0; stage < 2; stage++) {
    // Each stage has its own limit, so a long run of entries on one side does not use up the other
    // side's share. Both stages score the start node, which does no harm because consider ignores
    // an exact repeat.
    u32 scored = 0;
    for (struct rb_tree_node *n = start; n && scored < limit; n = stage ? rb_next(n) : rb_prev(n)) {
      const victim_entry *e = rb_entry(n, victim_entry, node);
      if (e->mtime < low || e->mtime >= high) continue;
      scored++;
      const u32 v = sentry(fs, e->segno)->ckpt_valid_blocks;
      if (!v) {
        selection_broken(fs);
        continue;
      }
      // A segment full in the last checkpoint has no block that may be overwritten yet, so it is
      // passed over without being reported.
      if (v >= BLOCKS_PER_SEG) continue;
      const u64 since = high - e->mtime;
      // The absolute difference is taken by hand because the values are unsigned. high - dist is
      // largest for the entry closest to the target, so between equal block counts the closest one
      // wins.
      const u64 dist = p->target_age > since ? p->target_age - since : since - p->target_age;
      consider(p, 0xFFFFFFFFu - v, high - dist, e->segno);
    }
  }
}

// Ends an age-based scan by freeing its candidates, so the next scan starts with an empty tree.
// The safe iterator is needed because entries are freed during the walk.
void release_candidates(f2fs_instance *fs) {
  victim_entry *e, *n;
  list_for_each_entry_safe(e, n, &fs->atgc.entries, list) {
    rb_erase(&e->node, &fs->atgc.tree.root);
    list_del(&e->list);
    fs->atgc.entry_count--;
    kmem_cache_free(victim_entry_cache, e);
  }
  fs->atgc.tree.leftmost = nullptr;
  // If the tree or the counter disagrees with the list, both are forced back to empty, so that a
  // later scan does not walk into leftover nodes.
  if (!RB_EMPTY_ROOT(&fs->atgc.tree.root) || fs->atgc.entry_count) {
    selection_broken(fs);
    fs->atgc.tree.root.node = nullptr;
    fs->atgc.entry_count = 0;
  }
}

// Cost-benefit: old, sparsely used sections cost least; a section as old as every other never wins.
u32 cost_benefit(f2fs_instance *fs, u32 segno) {
  f2fs_sit_table *sit = fs->sm->sit;
  const u32 first = sec_of(fs, segno) * fs->segs_per_sec;
  const u32 usegs = fs->segs_per_sec;
  u64 mtime = 0;
  for (u32 i = 0; i < usegs; i++) mtime += sentry(fs, first + i)->modified_age;
  mtime /= usegs;
  // Uses the average number of valid blocks per segment, so that u is a percentage whatever the
  // section size. With 512 blocks per segment, an average of 256 gives 256 * 100 >> 9 = 50.
  const u32 v = sec_valid(fs, segno) / usegs;
  const u32 u = (u8)((v * 100) >> fs->log_blocks_per_segment);
  // Widening the bounds first keeps mtime between them, so the age below stays between 0 for the
  // newest and 100 for the oldest.
  if (mtime < sit->min_mtime) sit->min_mtime = mtime;
  if (mtime > sit->max_mtime) sit->max_mtime = mtime;
  if (sit->max_mtime == sit->min_mtime) return 0xFFFFFFFFu;
  const u8 age = (u8)(100 - (100 * (mtime - sit->min_mtime)) / (sit->max_mtime - sit->min_mtime));
  // At age 80, a section 20 percent full gains 100 * 80 * 80 / 120 = 5333 and one 50 percent full
  // gains 100 * 50 * 80 / 150 = 2666. The emptier one therefore has the lower cost. The product is
  // at most 1000000 and fits in 32 bits.
  return 0xFFFFFFFFu - (100 * (100 - u) * age) / (100 + u);
}

u32 victim_cost(f2fs_instance *fs, u32 segno, const victim_policy *p) {
  // Hole reuse counts checkpointed blocks, since those must stay in place until the next
  // checkpoint, while greedy cleaning counts the blocks that would have to be moved now.
  if (p->mode == SSR || p->mode == AT_SSR) return sentry(fs, segno)->ckpt_valid_blocks;
  if (p->policy == GC_GREEDY) return sec_valid(fs, segno);
  return cost_benefit(fs, segno);
}

// Picks a victim and stores its segment number in *result, or leaves *result alone and returns an
// error. The caller must hold seglist_lock, since the dirty bitmaps and scan positions are read
// and changed here. *result is also an input: NULL_SEG asks for a search, and another value names
// the segment to check.
int select_victim_locked(f2fs_instance *fs, u32 *result, bool fg, u32 type, int mode, u64 target_age) {
  f2fs_dirty_seglist *d = fs->sm->dirty;
  victim_policy p = {};
  p.mode = mode;
  p.target_age = target_age;
  u32 last = fs->total_sections * fs->segs_per_sec;
  choose_policy(fs, fg, type, &p);
  p.min_segno = NULL_SEG;
  // A segment named by the caller is only checked: empty gives -ENODATA, in use gives -EBUSY.
  // Neither gc_victim_section nor victim_secmap is changed on this path.
  if (*result != NULL_SEG) {
    if (!sentry(fs, *result)->valid_blocks) return -ENODATA;
    return sec_in_use(fs, sec_of(fs, *result)) ? -EBUSY : 0;
  }
  if (!p.max_search) return -ENODATA;
  if (fs->segs_per_sec > 1 && mode == LFS) {
    // The section background cleaning left half done comes first for either kind of cleaning.
    for (u32 k = 0; k < (fg ? 2u : 1u); k++) {
      u32 *next = &fs->next_victim_seg[k];
      if (*next == NULL_SEG) continue;
      // Consumes the saved position and skips the rounding at got_it, because the remainder of a
      // section may start in its middle.
      p.min_segno = *next;
      *next = NULL_SEG;
      goto got_result;
    }
  }
  {
    const u32 s0 = d->victim_search_start[p.policy];
    // Foreground cleaning first takes a section that background cleaning already picked, whose
    // pages may already be in memory. The bit is cleared so that the section is not offered again
    // from this map.
    if (mode == LFS && fg) {
      for (u32 sec = (u32)find_first_bit(d->victim_secmap, fs->total_sections); sec < fs->total_sections;
           sec = (u32)find_next_bit(d->victim_secmap, fs->total_sections, sec + 1)) {
        if (sec_in_use(fs, sec)) continue;
        __clear_bit(sec, d->victim_secmap);
        p.min_segno = sec * fs->segs_per_sec;
        goto got_it;
      }
    }
    // Kept for the retry without a threshold, since the scan moves p.offset and may shorten last
    // when it wraps.
    const u32 first_offset = p.offset, first_last = last;
  retry:
    u32 searched = 0;
    for (;;) {
      // Bitmap positions are in units of step, while offset and last are in segments. With a step
      // of 4, offset 12 starts at bit 3, and bit 5 stands for segment 20.
      const u32 bit = (u32)find_next_bit(p.map, last / p.step, p.offset / p.step);
      const u32 segno = bit * p.step;
      if (segno >= last) {
        // Reaching the end wraps once to the part before the starting position. Starting at 40 of
        // 100, the scan covers 40 to 99 and then 0 to 39. Zeroing the stored position marks the
        // wrap, so the next time the end is reached the scan stops.
        if (d->victim_search_start[p.policy]) {
          last = d->victim_search_start[p.policy];
          d->victim_search_start[p.policy] = 0;
          p.offset = 0;
          continue;
        }
        break;
      }
      p.offset = segno + p.step;
      // Entries that are then skipped count too, so the limit bounds the work done under the locks
      // and not the number of usable candidates.
      searched++;
      const u32 secno = sec_of(fs, segno);
      bool skip = sec_in_use(fs, secno);
      // Without checkpoints, blocks belonging to the last one must stay where they are, so moving
      // such a section would not give its space back. One checkpointed block in any of its
      // segments rules it out.
      if (!skip && f2fs_is_state(fs, SBI_CP_DISABLED) && mode == LFS) {
        for (u32 i = 0; i < fs->segs_per_sec && !skip; i++)
          skip = sentry(fs, secno * fs->segs_per_sec + i)->ckpt_valid_blocks;
      }
      // A segment whose every block is taken in either map has no hole a log could fill.
      if (!skip && mode != LFS) skip = !f2fs_segment_free_slot_exists(fs, segno);
      // Background work leaves out sections it has already picked, so that successive passes
      // spread over different victims.
      if (!skip && !fg) skip = test_bit(secno, d->victim_secmap);
      if (!skip && age_based(&p)) {
        record_candidate(fs, &p, segno);
      } else if (!skip) {
        const u32 cost = victim_cost(fs, segno, &p);
        if (cost < p.min_cost) {
          p.min_segno = segno;
          p.min_cost = cost;
        }
      }
      if (searched >= p.max_search) {
        // The stored position lets the next search continue where this one stopped. If this search
        // wrapped and stopped at or before its old start, the next begins just past that start:
        // from s0 40, stopping at segment 10 after a wrap stores 41, while stopping at 60 without
        // a wrap stores 61.
        const u32 main_segs = fs->total_sections * fs->segs_per_sec;
        u32 *start = &d->victim_search_start[p.policy];
        *start = (!*start && segno <= s0) ? (s0 + p.step) % main_segs : p.offset % main_segs;
        break;
      }
    }
    if (age_based(&p)) {
      if (p.mode == AT_SSR) lookup_at_ssr(fs, &p);
      else if (p.policy == GC_AT) lookup_age_threshold(fs, &p);
      else selection_broken(fs);
      release_candidates(fs);
      // Nothing old enough on a young volume: once more without the threshold.
      if (p.min_segno == NULL_SEG && fs->sm->sit->elapsed_time < p.age_threshold) {
        // With the threshold at 0, the unsigned elapsed_time can no longer be below it, so this
        // retry happens at most once.
        p.age_threshold = 0;
        p.offset = first_offset;
        last = first_last;
        fs->sm->sit->dirty_min_mtime = ~0ull;
        goto retry;
      }
    }
  }
got_it:
  if (p.min_segno == NULL_SEG) return -ENODATA;
  // Rounds down to the first segment of the section, so that moving starts at the section's
  // beginning. In the reuse modes step is 1 and nothing changes.
  p.min_segno -= p.min_segno % p.step;
got_result:
  // Records the choice for cleaning but not for hole reuse. Foreground work keeps one current
  // section, which sec_in_use then excludes, and background work marks its section in the map that
  // foreground selection looks at first.
  if (mode == LFS) {
    if (fg) fs->gc_victim_section = sec_of(fs, p.min_segno);
    else __set_bit(sec_of(fs, p.min_segno), d->victim_secmap);
  }
  *result = p.min_segno;
  return 0;
}

// ---- the inodes one pass holds ----------------------------------------------------------------------------

struct gc_inode_entry {
  struct list_head list;
  struct inode *inode;
};

// The tree finds an inode by number for each block moved, and the list gives the order for
// releasing them. An inode is in both or in neither.
struct f2fs_gc_inode_list {
  struct list_head ilist;
  struct xa_array root;
};

struct kmem_cache *gc_inode_entry_cache;

struct inode *f2fs_gc_inode_list_find(f2fs_gc_inode_list *gl, u32 ino) {
  gc_inode_entry *e = (gc_inode_entry *)radix_tree_lookup(&gl->root, ino);
  return e ? e->inode : nullptr;
}

// The list takes over the inode's reference; a second reference to an inode already held is dropped.
void f2fs_gc_inode_list_add(f2fs_gc_inode_list *gl, struct inode *inode) {
  if (f2fs_gc_inode_list_find(gl, (u32)inode->i_ino)) {
    iput(inode);
    return;
  }
  // The entry cannot be refused, and a tree insertion short of memory is tried again after
  // yielding, so the reference passed in is never lost here.
  gc_inode_entry *e = (gc_inode_entry *)kmem_cache_zalloc(gc_inode_entry_cache, GFP_NOFS | __GFP_NOFAIL);
  e->inode = inode;
  while (radix_tree_insert(&gl->root, (u32)inode->i_ino, e)) schedule();
  list_add_tail(&e->list, &gl->ilist);
}

void f2fs_gc_inode_list_release(f2fs_gc_inode_list *gl) {
  gc_inode_entry *e, *n;
  // The inode number is read for the tree deletion before iput, since dropping the last reference
  // may free the inode.
  list_for_each_entry_safe(e, n, &gl->ilist, list) {
    radix_tree_delete(&gl->root, (u32)e->inode->i_ino);
    iput(e->inode);
    list_del(&e->list);
    kmem_cache_free(gc_inode_entry_cache, e);
  }
}

// ---- moving blocks -------------------------------------------------------------------------------------

bool still_live(f2fs_instance *fs, u32 segno, u32 off) {
  // Takes sentry_lock for reading, so callers must not hold it for writing. The answer may be out
  // of date once the lock is dropped, which is why the move paths ask again after getting the
  // page.
  down_read(&fs->sm->sit->sentry_lock);
  const bool live = live_bit(sentry(fs, segno), off);
  up_read(&fs->sm->sit->sentry_lock);
  return live;
}

// Goes over the segment three times: NAT blocks read ahead, node pages read ahead, then the move
// itself. Splitting the passes lets the reads run together instead of waiting for each node.
// Returns the number of foreground moves that may need the merged bio flushed.
int f2fs_migrate_node_segment(f2fs_instance *fs, const f2fs_disk_summary_block *sum, u32 segno, bool fg) {
  const u32 start = fs->sm->main_blkaddr + segno * BLOCKS_PER_SEG;
  int submitted = 0;
  for (u32 phase = 0; phase < 3; phase++) {
    // Foreground moves write node pages at once: node write-back that need not wait steps aside meanwhile.
    const bool sync_moves = fg && phase == 2;
    if (sync_moves) atomic_inc(&fs->sync_node_writers);
    for (u32 off = 0; off < BLOCKS_PER_SEG; off++) {
      // Background work stops as soon as free sections run short, so that it does not use the
      // space left. This early return cannot leave sync_node_writers raised, because the counter
      // is raised for foreground passes alone.
      if (!fg && f2fs_lacks_free_sections(fs, 0, 0)) return submitted;
      if (!still_live(fs, segno, off)) continue;
      const u32 nid = sum->entries[off].nid;
      if (phase == 0) {
        f2fs_readahead_meta_pages(fs, nid / NAT_ENTRY_PER_BLOCK, 1, META_NAT, true);
        continue;
      }
      if (phase == 1) {
        f2fs_readahead_node_page(fs, nid);
        continue;
      }
      struct page *page = f2fs_read_node_page(fs, nid);
      if (IS_ERR(page)) continue;
      f2fs_node_info ni;
      // Reading the page may have slept, and the node may have been rewritten or freed meanwhile.
      // The block is moved only if it is still live and the node table still places this nid at
      // this exact address.
      if (!still_live(fs, segno, off) || f2fs_lookup_node_info(fs, nid, &ni) || ni.blkaddr != start + off) {
        f2fs_put_node_page(page, true);
        continue;
      }
      f2fs_stat_count_moved(fs, true, !fg, 0, 1);
      if (!f2fs_migrate_node_page(page, fg) && fg) submitted++;
    }
    if (sync_moves) atomic_dec(&fs->sync_node_writers);
  }
  return submitted;
}

// The owning node's slot still names this block: the block is the file's, not a stale copy.
bool is_alive(f2fs_instance *fs, const f2fs_disk_summary *s, u32 blkaddr, u32 *nofs, u32 *ino) {
  const u32 nid = s->nid;
  struct page *page = f2fs_read_node_page(fs, nid);
  if (IS_ERR(page)) return false;
  f2fs_node_info ni;
  if (f2fs_lookup_node_info(fs, nid, &ni)) {
    f2fs_put_node_page(page, true);
    return false;
  }
  // A version mismatch is reported and the volume marked for fsck, but the check goes on: the
  // address comparison at the end decides.
  if (s->version != ni.version) {
    f2fs_sb_printk(fs, KERN_WARNING "%s: valid data with mismatched node version.", "is_alive");
    f2fs_set_need_fsck(fs);
  }
  if (f2fs_check_nid_range(fs, ni.ino)) {
    f2fs_put_node_page(page, true);
    return false;
  }
  const f2fs_disk_node_block *n = f2fs_node_of(page);
  const bool is_inode = f2fs_is_inode_block(n);
  const u32 max = is_inode ? 923 : 1018;
  const u32 ofs_in_node = s->ofs_in_node;
  // The slot comes from the summary on disk, so it is checked against the node's capacity before
  // it is used to index into the node. 923 is the limit for an inode block and 1018 for a direct
  // node.
  if (ofs_in_node >= max) {
    f2fs_sb_printk(fs, KERN_ERR "Inconsistent ofs_in_node:%u in summary, ino:%u, nid:%u, max:%u", ofs_in_node,
                   ni.ino, nid, max);
    f2fs_put_node_page(page, true);
    return false;
  }
  *nofs = f2fs_footer_offset(n);
  *ino = ni.ino;
  const f2fs_node_geometry g = is_inode ? f2fs_node_geometry_of_block(fs, n) : f2fs_node_geometry{923, 1018, 0};
  const u32 addr = f2fs_node_slot_address(n, is_inode, g, ofs_in_node);
  f2fs_put_node_page(page, true);
  return addr == blkaddr;
}

// The file block the summary entry names: the first index its direct node addresses plus the slot.
int block_index(f2fs_instance *fs, struct inode *inode, u32 nofs, u32 ofs_in_node, u64 *index) {
  struct page *ipage = f2fs_read_node_page(fs, (u32)inode->i_ino);
  if (IS_ERR(ipage)) return (int)PTR_ERR(ipage);
  const f2fs_node_geometry g = f2fs_node_geometry_of_block(fs, f2fs_node_of(ipage));
  f2fs_put_node_page(ipage, true);
  *index = f2fs_dnode_first_block_index(nofs, g) + ofs_in_node;
  return 0;
}

// A data block moves by rewriting its page: the cold mark sends it out of place to a cold log.
int f2fs_gc_move_page(f2fs_instance *fs, struct inode *inode, u32 index, bool fg, u32 segno, u32 off) {
  struct page *page = f2fs_get_locked_data_page(inode, index, true);
  if (IS_ERR(page)) return (int)PTR_ERR(page);
  int err = 0;
  // Checked with the page locked: a write or truncation that came first has already given up the
  // old block, and there is nothing left to move.
  if (!still_live(fs, segno, off)) {
    err = -ENOENT;
  } else if (f2fs_inode_has_state(inode, FI_ATOMIC_FILE)) {
    // The per-kind counter tells f2fs_run_gc that atomic writes are what holds up cleaning, and
    // the per-inode counter tells which file did.
    fs->gc_atomic_skips[fg ? 1 : 0]++;
    F2FS_I(inode)->atomic_gc_failures++;
    err = -EAGAIN;
  } else if (f2fs_inode_has_state(inode, FI_PIN_FILE)) {
    // Foreground attempts on a pinned file are counted, so after enough of them the file loses its
    // pin and a later pass can move it.
    if (fg) f2fs_pin_file_control(inode, true);
    err = -EAGAIN;
  } else if (!fg) {
    // Background work does not wait for a write in progress and leaves the block to a later pass.
    if (PageWriteback(page)) {
      err = -EAGAIN;
    } else {
      set_page_dirty(page);
      f2fs_set_cold_mark(page);
    }
  } else {
    for (;;) {
      // A write of the page may still sit in a merged bio whose writer now waits for this pass: sent first.
      f2fs_wait_page_writeback_done(fs, page, DATA, true, true);
      const bool was_dirty = PageDirty(page);
      set_page_dirty(page);
      clear_page_dirty_for_io(page);
      f2fs_set_cold_mark(page);
      struct writeback_request wbc = {};
      wbc.mode = SYNC_ALL;
      wbc.pages_to_write = 1;
      bool sent = false;
      err = f2fs_write_one_dirty_page(page, &sent, nullptr, nullptr, &wbc, FS_GC_DATA_IO, 0, false);
      // In this case the page was not written and is still locked, so locking it again would
      // deadlock.
      if (err == AOP_WRITEPAGE_ACTIVATE) {
        err = -EAGAIN;
      } else {
        // The write unlocked the page; take it back for the common release.
        lock_page(page);
      }
      if (err) {
        // A failed write removes the cold mark and restores the dirty flag if the page had it, so
        // data that was waiting to be written is not forgotten.
        f2fs_clear_cold_mark(page);
        if (was_dirty) set_page_dirty(page);
      }
      // The page lock was dropped during the write, so the mapping is compared before another try:
      // a page truncated meanwhile must not be written again.
      if (err != -ENOMEM || page->mapping != inode->i_mapping) break;
      congestion_wait(0, 2);  // memory is short: let write-back free some, then again
    }
  }
  unlock_page(page);
  put_page(page);
  return err;
}

// Files whose pages may not be read in plain form move their blocks raw, through the metadata cache.
bool moves_raw(struct inode *inode) { return f2fs_reads_post_processed(inode); }

// One read of a main-area block into its (locked) metadata-cache page; the read's end unlocks it.
int read_raw_block(f2fs_instance *fs, struct page *mpage, u32 blkaddr) {
  f2fs_io_request req = {};
  req.fs = fs;
  req.type = DATA;
  req.temp = COLD;
  req.op = REQ_OP_READ;
  req.op_flags = REQ_PRIO_IO;
  // Both addresses are the same because a read does not relocate the block.
  req.new_blkaddr = req.old_blkaddr = blkaddr;
  req.page = mpage;
  const int err = f2fs_submit_one_page_bio(&req);
  if (!err) {
    f2fs_iostat_account(fs, FS_DATA_READ_IO, BLKSIZE);
    f2fs_iostat_account(fs, FS_GDATA_READ_IO, BLKSIZE);
  }
  return err;
}

// The raw block of file block `index` read ahead into the metadata cache.
int f2fs_gc_readahead_block(struct inode *inode, u32 index) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  struct page *page = grab_cache_page_write_begin(inode->i_mapping, index, AOP_FLAG_NOFS);
  if (!page) return -ENOMEM;
  u32 blkaddr = NULL_ADDR;
  int err = 0;
  f2fs_extent_info ei;
  if (f2fs_extent_cache_find(inode, index, &ei)) {
    // The extent gives the address by offset: an extent starting at file block 100 and address
    // 5000 puts index 103 at 5003. This avoids reading the direct node.
    blkaddr = ei.start_blkaddr + (index - ei.start_index);
    if (!f2fs_check_block_address(fs, blkaddr, DATA_GENERIC_ENHANCE_READ)) err = -EUCLEAN;
  } else {
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
    dn.inode = inode;
    err = f2fs_find_dnode_for_index(&dn, index, DNODE_LOOKUP);
    if (!err) {
      blkaddr = dn.data_blkaddr;
      f2fs_dnode_handle_release(&dn);
      // These values mean a hole, a block reserved but not yet written, and a compressed cluster
      // marker. None of them names a block that could be read.
      if (blkaddr == NULL_ADDR || blkaddr == NEW_ADDR || blkaddr == COMPRESS_ADDR) err = -ENOENT;
      else if (!f2fs_check_block_address(fs, blkaddr, DATA_GENERIC_ENHANCE)) err = -EUCLEAN;
    }
  }
  if (!err) {
    // Both the file page and the block address may have a write in progress, and reading the
    // device before those finish could return old contents.
    f2fs_wait_page_writeback_done(fs, page, DATA, true, true);
    f2fs_wait_block_writeback(inode, blkaddr);
    struct page *mpage = find_or_create_page(fs->meta_mapping, blkaddr, GFP_NOFS);
    if (!mpage) {
      err = -ENOMEM;
    } else {
      err = read_raw_block(fs, mpage, blkaddr);
      // A read that could not be submitted has no completion to unlock the page, so it is unlocked
      // here. After a successful submission the completion does it, and f2fs_gc_move_block later
      // finds the data in this cache.
      if (err) unlock_page(mpage);
      put_page(mpage);
    }
  }
  unlock_page(page);
  put_page(page);
  return err;
}

// File block `index` moved as a raw block: copied through the metadata cache into a new block of the
// cleaning log and written there; the direct node then names the new block.
int f2fs_gc_move_block(struct inode *inode, u32 index, bool fg, u32 segno, u32 off) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  const u32 log = fs->atgc_enabled ? CURSEG_ALL_DATA_ATGC : CURSEG_COLD_DATA;
  // 1.
  struct page *page = grab_cache_page_write_begin(inode->i_mapping, index, AOP_FLAG_NOFS);
  if (!page) return -ENOMEM;
  int err = 0;
  bool ordered = false;
  f2fs_dnode_handle dn;
  f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
  dn.inode = inode;
  if (!still_live(fs, segno, off)) {
    err = -ENOENT;
    goto out_page;
  }
  if (f2fs_inode_has_state(inode, FI_ATOMIC_FILE)) {
    fs->gc_atomic_skips[fg ? 1 : 0]++;
    F2FS_I(inode)->atomic_gc_failures++;
    err = -EAGAIN;
    goto out_page;
  }
  if (f2fs_inode_has_state(inode, FI_PIN_FILE)) {
    if (fg) f2fs_pin_file_control(inode, true);
    err = -EAGAIN;
    goto out_page;
  }
  // 2.
  err = f2fs_find_dnode_for_index(&dn, index, DNODE_LOOKUP);
  if (err) goto out_page;
  if (dn.data_blkaddr == NULL_ADDR) {
    ClearPageUptodate(page);
    err = -ENOENT;
    goto out_dnode;
  }
  {
    const u32 old = dn.data_blkaddr;
    // 3.
    f2fs_wait_page_writeback_done(fs, page, DATA, true, true);
    f2fs_wait_block_writeback(inode, old);
    f2fs_node_info ni;
    err = f2fs_lookup_node_info(fs, dn.nid, &ni);
    if (err) goto out_dnode;
    // In this mode blocks must reach the device in the order their addresses are given out, so the
    // lock is held from before the allocation until the write is queued.
    if (fs->opts.mode == FS_MODE_LFS) {
      down_write(&fs->io_order_lock);
      ordered = true;
    }
    // 4.
    struct page *mpage = find_or_create_page(fs->meta_mapping, old, GFP_NOFS);
    if (!mpage) {
      err = -ENOMEM;
      goto out_dnode;
    }
    if (!PageUptodate(mpage)) {
      err = read_raw_block(fs, mpage, old);
      if (err) {
        unlock_page(mpage);
        put_page(mpage);
        goto out_dnode;
      }
      // The completion of the read unlocks the page, so taking the lock waits for it. The mapping
      // and uptodate checks then tell a finished read from a failed one or from a page dropped in
      // between.
      lock_page(mpage);
      if (mpage->mapping != fs->meta_mapping || !PageUptodate(mpage)) {
        f2fs_put_meta_page(mpage);
        err = -EIO;
        goto out_dnode;
      }
    }
    // 5.
    const f2fs_disk_summary sum = {dn.nid, ni.version, (u16)dn.ofs_in_node};
    u32 new_addr = NULL_ADDR;
    err = f2fs_allocate_block_for_write(fs, nullptr, old, &new_addr, &sum, log, nullptr);
    if (err) {
      f2fs_put_meta_page(mpage);
      goto out_dnode;
    }
    struct page *npage = find_or_create_page(fs->meta_mapping, new_addr, GFP_NOFS);
    // The new block is already allocated here, so this failure goes on to the swap below instead
    // of jumping to the exit.
    if (!npage) {
      err = -ENOMEM;
      f2fs_put_meta_page(mpage);
    } else {
      // 6.
      f2fs_wait_page_writeback_done(fs, npage, DATA, true, true);
      memcpy(f2fs_meta_bytes(npage), f2fs_meta_bytes(mpage), BLKSIZE);
      SetPageUptodate(npage);
      f2fs_put_meta_page(mpage);
      // The old address may later be given to other data, so its cached copy is dropped.
      f2fs_drop_meta_cache_block(fs, old);
      if (clear_page_dirty_for_io(npage)) f2fs_dec_page_count(fs, F2FS_DIRTY_META);
      set_page_writeback(npage);
      ClearPageError(page);
      // The direct node is about to get a new address, so a write of it in progress must finish
      // first.
      f2fs_wait_page_writeback_done(fs, dn.node_page, NODE, true, true);
      f2fs_io_request req = {};
      req.fs = fs;
      req.ino = (u32)inode->i_ino;
      req.type = DATA;
      req.temp = COLD;
      req.op = REQ_OP_WRITE;
      req.op_flags = REQ_SYNC_IO;
      req.old_blkaddr = old;
      req.new_blkaddr = new_addr;
      req.page = npage;
      req.io_kind = FS_GC_DATA_IO;
      req.node_version = ni.version;
      f2fs_queue_page_in_merged_bio(&req);
      // The request was not queued, so no completion will end the write-back state set above. It
      // is ended here, and the allocation is then undone.
      if (req.retry_alloc) {
        end_page_writeback(npage);
        err = -EAGAIN;
      } else {
        f2fs_iostat_account(fs, FS_GC_DATA_IO, BLKSIZE);
        f2fs_dnode_update_blkaddr(&dn, new_addr);
        // Tells a later fsync that the node chain has changed. Without this state
        // f2fs_sync_file_range could return early and leave the new address out of the log.
        F2FS_I(inode)->state_bits |= 1ul << FI_APPEND_WRITE;
        if (!index) F2FS_I(inode)->state_bits |= 1ul << FI_FIRST_BLOCK_WRITTEN;
      }
      // 7.
      f2fs_put_meta_page(npage);
    }
    // After a failure past the allocation the address goes back from the new block to the old one,
    // which the direct node still names.
    if (err) f2fs_swap_block_address(fs, &sum, new_addr, old, true, true, true);
  }
out_dnode:
  // 8.
  if (ordered) up_write(&fs->io_order_lock);
  f2fs_dnode_handle_release(&dn);
out_page:
  unlock_page(page);
  put_page(page);
  return err;
}

// Goes over the segment five times: NAT blocks, direct nodes, inode nodes, then the inodes with
// their data, and last the moves. The inodes taken in phase 3 stay in gl and are looked up in
// phase 4, and a block whose inode is not there is left for another pass.
int f2fs_migrate_data_segment(f2fs_instance *fs, const f2fs_disk_summary_block *sum, f2fs_gc_inode_list *gl, u32 segno,
                         bool fg, bool force) {
  struct super_block *sb = fs->vfs_super;
  const u32 start = fs->sm->main_blkaddr + segno * BLOCKS_PER_SEG;
  int submitted = 0;
  for (u32 phase = 0; phase < 5; phase++) {
    for (u32 off = 0; off < BLOCKS_PER_SEG; off++) {
      if (!fg && f2fs_lacks_free_sections(fs, 0, 0)) return submitted;
      // A section with all its blocks valid would need as much space as it frees, so it is left
      // alone. Clearing a range for a shrink passes force, since there the aim is to empty the
      // section.
      if (!force && sec_valid(fs, segno) == BLOCKS_PER_SEG * fs->segs_per_sec) return submitted;
      if (!still_live(fs, segno, off)) continue;
      const f2fs_disk_summary *s = &sum->entries[off];
      if (phase == 0) {
        f2fs_readahead_meta_pages(fs, s->nid / NAT_ENTRY_PER_BLOCK, 1, META_NAT, true);
        continue;
      }
      if (phase == 1) {
        f2fs_readahead_node_page(fs, s->nid);
        continue;
      }
      u32 nofs = 0, ino = 0;
      if (!is_alive(fs, s, start + off, &nofs, &ino)) continue;
      if (phase == 2) {
        f2fs_readahead_node_page(fs, ino);
        continue;
      }
      if (phase == 3) {
        struct inode *inode = f2fs_get_inode(sb, ino);
        if (IS_ERR(inode)) {
          f2fs_set_need_fsck(fs);
          continue;
        }
        if (is_bad_inode(inode)) {
          f2fs_set_need_fsck(fs);
          iput(inode);
          continue;
        }
        // A try instead of a wait, so that cleaning does not block behind a writer that may itself
        // be waiting for free space. The skip is counted and weighed in f2fs_run_gc.
        if (!down_write_trylock(&F2FS_I(inode)->i_gc_rwsem[1])) {
          fs->gc_rwsem_skips++;
          iput(inode);
          continue;
        }
        u64 index = 0;
        int err = block_index(fs, inode, nofs, s->ofs_in_node, &index);
        if (!err && moves_raw(inode)) {
          err = f2fs_gc_readahead_block(inode, (u32)index);
        } else if (!err) {
          struct page *page = f2fs_start_data_page_read(inode, (u32)index, 0, true);
          if (IS_ERR(page)) err = (int)PTR_ERR(page);
          else put_page(page);
        }
        up_write(&F2FS_I(inode)->i_gc_rwsem[1]);
        if (err) {
          iput(inode);
          continue;
        }
        // The list now owns the reference; the failure paths above drop it themselves.
        f2fs_gc_inode_list_add(gl, inode);
        continue;
      }
      struct inode *inode = f2fs_gc_inode_list_find(gl, ino);
      if (!inode) continue;
      f2fs_mem_inode *fi = F2FS_I(inode);
      const bool regular = S_ISREG(inode->i_mode);
      // For regular files both locks keep reads and writes out while the block changes address.
      // They are released in the opposite order.
      if (regular) {
        if (!down_write_trylock(&fi->i_gc_rwsem[0])) continue;
        if (!down_write_trylock(&fi->i_gc_rwsem[1])) {
          fs->gc_rwsem_skips++;
          up_write(&fi->i_gc_rwsem[0]);
          continue;
        }
        // A direct write still in flight would land on the block after it moved.
        inode_dio_wait(inode);
      }
      u64 index = 0;
      const bool raw = moves_raw(inode);
      // A move counts as submitted when it may have left a write in the merged bio. A background
      // page move just marks the page dirty, so it needs no flush.
      if (!block_index(fs, inode, nofs, s->ofs_in_node, &index) &&
          !(raw ? f2fs_gc_move_block(inode, (u32)index, fg, segno, off)
                : f2fs_gc_move_page(fs, inode, (u32)index, fg, segno, off)) &&
          (fg || raw))
        submitted++;
      if (regular) {
        up_write(&fi->i_gc_rwsem[1]);
        up_write(&fi->i_gc_rwsem[0]);
      }
      f2fs_stat_count_moved(fs, false, !fg, 0, 1);
    }
  }
  return submitted;
}

// Moves what is valid in the victim's section; a foreground pass answers the segments now free.
int f2fs_migrate_section(f2fs_instance *fs, u32 first, f2fs_gc_inode_list *gl, bool fg, bool force) {
  // The start may lie inside a section when earlier work is resumed. With 4 segments per section
  // and first 6, end is 10 and is trimmed to 8, so the pass stays in its own section.
  u32 end = first + fs->segs_per_sec;
  if (fs->segs_per_sec > 1) end -= end % fs->segs_per_sec;
  const u32 seg_type = sentry(fs, first)->type;
  if (seg_type >= NR_PERSISTENT_LOG) {
    WARN_ON(1);
    f2fs_set_need_fsck(fs);
  }
  const u32 type = seg_type <= CURSEG_COLD_DATA ? 0 : 1;  // summary footer: 0 data, 1 node
  struct address_space *meta = fs->meta_mapping;
  const u32 ssa = fs->sm->ssa_blkaddr;
  if (fs->segs_per_sec > 1) f2fs_readahead_meta_pages(fs, ssa + first, (int)(end - first), META_SSA, true);
  // Every summary block of the section is held before a block moves; one that cannot be read moves nothing.
  for (u32 s = first; s < end; s++) {
    struct page *mp = f2fs_get_summary_page(fs, s);
    if (IS_ERR(mp)) {
      for (u32 k = first; k < s; k++) {
        struct page *held = find_get_page(meta, ssa + k);
        if (!held) continue;
        // One put drops the reference just taken by the lookup, the other the one kept by the loop
        // above.
        put_page(held);
        put_page(held);
      }
      return (int)PTR_ERR(mp);
    }
    unlock_page(mp);
  }
  int freed = 0, migrated = 0, submitted = 0;
  struct task_plug plug;
  blk_start_plug(&plug);
  for (u32 s = first; s < end; s++) {
    // The reference taken above is the one released at the end of this round.
    struct page *mp = find_get_page(meta, ssa + s);
    if (mp) put_page(mp);
    if (sentry(fs, s)->valid_blocks) {
      // The jump still releases this segment's summary page, and the loop goes on so that the
      // later ones are released too. A background pass over large sections stops moving after
      // migration_granularity segments, and the saved position lets it continue next time.
      if (!mp || (!fg && fs->segs_per_sec > 1 && migrated >= (int)fs->migration_granularity) ||
          f2fs_checkpoint_error(fs))
        goto release;
      if (!PageUptodate(mp)) goto release;
      {
        const f2fs_disk_summary_block *sum = (const f2fs_disk_summary_block *)f2fs_meta_bytes(mp);
        // The summary and the segment table disagree on whether this segment holds nodes or data,
        // so its entries cannot be interpreted. The volume is marked for fsck, checkpoints are
        // halted and nothing in the segment is moved.
        if (sum->footer.entry_type != type) {
          f2fs_sb_printk(fs, KERN_ERR "Inconsistent segment (%u) type [%d, %d] in SSA and SIT", s, (int)type,
                         (int)sum->footer.entry_type);
          f2fs_set_need_fsck(fs);
          f2fs_halt_checkpoints(fs, false);
          goto release;
        }
        submitted += type ? f2fs_migrate_node_segment(fs, sum, s, fg) : f2fs_migrate_data_segment(fs, sum, gl, s, fg, force);
        f2fs_stat_count_moved(fs, type != 0, !fg, 1, 0);
        migrated++;
      }
    }
    if (fg && !sentry(fs, s)->valid_blocks) freed++;
    // Saved after each segment handled except the last, so an interrupted section is continued
    // rather than searched for again.
    if (fs->segs_per_sec > 1 && s + 1 < end) fs->next_victim_seg[fg ? 1 : 0] = s + 1;
  release:
    if (mp) put_page(mp);
  }
  // Sends the writes still collected in the merged bio, which could otherwise wait there for more
  // blocks to join them.
  if (submitted) f2fs_flush_merged_bio(fs, type ? NODE : DATA);
  blk_finish_plug(&plug);
  f2fs_stat_count_gc_call(fs);
  return freed;
}

int write_gc_checkpoint(f2fs_instance *fs) {
  f2fs_cp_request req = {};
  req.reason = f2fs_is_state(fs, SBI_IS_CLOSE)         ? CP_REASON_UMOUNT
               : f2fs_test_opt(fs, OPT_FASTBOOT) ? CP_REASON_FASTBOOT
                                                 : CP_REASON_SYNC;
  return f2fs_run_checkpoint(fs, &req);
}

// Segments that are already empty but can be allocated again only after a checkpoint.
u32 prefree_segments(f2fs_instance *fs) { return (u32)fs->sm->dirty->nr_dirty[PRE]; }

// ---- the background thread ----------------------------------------------------------------------------


bool enough_reclaimable(f2fs_instance *fs) {
  const u64 user = fs->user_block_count;
  // Blocks written and valid in the SIT: reservations not yet placed are no space to reclaim.
  const u64 written = fs->sm->sit->written_valid_blocks;
  const u64 invalid = user > written ? user - written : 0;
  const u64 op = (u64)fs->sm->ovp_segments * BLOCKS_PER_SEG;
  const u64 free = (u64)fs->sm->free->free_segments * BLOCKS_PER_SEG;
  const u64 free_user = free > op ? free - op : 0;
  return invalid > user * 40 / 100 && free_user < invalid * 40 / 100;
}

// Adds min_sleep up to max_sleep, with the first comparison catching u32 overflow. no_gc_sleep is
// kept as it is, since it is already a longer wait after a failed pass.
u32 sleep_longer(const f2fs_gc_thread *t, u32 wait) {
  if (wait == t->no_gc_sleep) return wait;
  const u32 w = wait + t->min_sleep;
  return (w < wait || w > t->max_sleep) ? t->max_sleep : w;
}

// A wait of no_gc_sleep first drops to max_sleep. With the initial 30000 and 60000, that 60000 is
// not above twice the minimum, so the result is 30000.
u32 sleep_shorter(const f2fs_gc_thread *t, u32 wait) {
  if (wait == t->no_gc_sleep) wait = t->max_sleep;
  return wait > t->min_sleep * 2 ? wait - t->min_sleep : t->min_sleep;
}

bool device_idle(f2fs_instance *fs) { return f2fs_io_idle(fs, f2fs_event::gc, fs->gc_idle_interval); }

}  // namespace

bool f2fs_io_in_flight(f2fs_instance *fs) {
  static constexpr count_type in_flight[] = {F2FS_RD_DATA, F2FS_RD_NODE, F2FS_RD_META, F2FS_WB_DATA,
                                             F2FS_WB_CP_DATA, F2FS_DIO_READ, F2FS_DIO_WRITE};
  for (count_type c : in_flight)
    if (atomic_read(&fs->page_counts[c])) return true;
  if (fs->dcc && atomic_read(&fs->dcc->queued_discard)) return true;
  return fs->fcc && atomic_read(&fs->fcc->queued);
}

// Urgent-high mode counts as idle even with I/O under way, and urgent-low needs no I/O in flight
// but ignores recent activity. Otherwise idle_seconds * 100 ticks must also have passed since the
// given event: 5 means 500 ticks.
bool f2fs_io_idle(f2fs_instance *fs, f2fs_event since, u32 idle_seconds) {
  if (fs->gc_tuning_mode == GC_URGENT_HIGH) return true;
  if (f2fs_io_in_flight(fs)) return false;
  if (fs->gc_tuning_mode == GC_URGENT_LOW) return true;
  return time_after(jiffies, fs->last_event_ticks[(u32)since] + idle_seconds * 100);
}

namespace {

// Sleeps, checks whether cleaning may run now, and runs one pass. The sleep grows while the device
// is busy or there is little to reclaim. gc_lock taken here is released by f2fs_run_gc, so only
// the path that skips the pass unlocks it itself.
int gc_thread_main(void *data) {
  f2fs_instance *fs = (f2fs_instance *)data;
  f2fs_gc_thread *t = fs->gc_thread;
  struct super_block *sb = fs->vfs_super;
  u32 wait = t->min_sleep;
  for (;;) {
    if (!READ_ONCE(t->wake_request))
      wait_event_timeout(t->wait, kthread_should_stop() || READ_ONCE(t->wake_request), __msecs_to_jiffies(wait));
    WRITE_ONCE(t->wake_request, false);
    if (kthread_should_stop()) break;
    if (sb->s_writers.frozen != SB_UNFROZEN) {
      wait = sleep_longer(t, wait);
      fs->gc_skipped_other++;
      continue;
    }
    // Holds off a freeze during the pass. A try is used so that the thread does not block on a
    // freeze and can still notice a stop request.
    if (!sb_start_write_trylock(sb)) {
      fs->gc_skipped_other++;
      continue;
    }
    if (fs->gc_tuning_mode == GC_URGENT_HIGH) {
      wait = t->urgent_sleep;
      down_write(&fs->gc_lock);
    } else if (!down_write_trylock(&fs->gc_lock)) {
      fs->gc_skipped_other++;
      sb_end_write(sb);
      continue;
    } else if (!device_idle(fs)) {
      wait = sleep_longer(t, wait);
      up_write(&fs->gc_lock);
      fs->gc_skipped_io++;
      sb_end_write(sb);
      continue;
    } else {
      wait = enough_reclaimable(fs) ? sleep_shorter(t, wait) : sleep_longer(t, wait);
    }
    f2fs_stat_count_bg_gc(fs);
    // A nonzero result, such as no victim found, makes the next sleep the longest one, since an
    // early retry would probably find the same.
    if (f2fs_run_gc(fs, fs->opts.background_gc == BGGC_MODE_SYNC, true, false, NULL_SEG)) wait = t->no_gc_sleep;
    f2fs_balance_background(fs, true);
    sb_end_write(sb);
  }
  return 0;
}

}  // namespace

// ---- the entry points -------------------------------------------------------------------------------------

int f2fs_select_victim(f2fs_instance *fs, u32 *result, int gc_type, u32 type, int mode, u64 age) {
  // In the reuse modes type indexes the dirty bitmaps, so it must name a real log. Cleaning passes
  // NO_CHECK_TYPE, which is allowed because LFS does not index with it.
  if (mode != LFS && type >= NR_PERSISTENT_LOG) return -ENODATA;
  mutex_lock(&fs->sm->dirty->seglist_lock);
  const int err = select_victim_locked(fs, result, gc_type == FG_GC, type, mode, age);
  mutex_unlock(&fs->sm->dirty->seglist_lock);
  return err;
}

namespace {
constexpr f2fs_victim_ops default_victim_ops = {f2fs_select_victim};
}  // namespace

void f2fs_gc_manager_setup(f2fs_instance *fs) {
  fs->sm->dirty->v_ops = &default_victim_ops;
  fs->gc_pin_file_thresh = 2048;
  // New segments of a multi-device volume are first sought past device 0 (a marker address gives 0).
  if (fs->device_count > 1 && fs->segs_per_sec == 1)
    fs->sm->dirty->victim_search_start[3] = f2fs_get_segno(fs, fs->devices[0].end_blk) + 1;
  fs->gc_victim_section = NULL_SEG;
  fs->next_victim_seg[0] = fs->next_victim_seg[1] = NULL_SEG;
  fs->max_victim_search = 4096;
  fs->migration_granularity = fs->segs_per_sec;
  fs->gc_idle_interval = 5;
  // Age-based cleaning starts only once the volume's elapsed time reaches the same value as the
  // age threshold below, before which few sections could be old enough.
  fs->atgc_enabled = f2fs_test_opt(fs, OPT_ATGC) && fs->sm->sit->elapsed_time >= 604800;
  fs->atgc.tree = RB_ROOT_CACHED;
  INIT_LIST_HEAD(&fs->atgc.entries);
  fs->atgc.entry_count = 0;
  fs->atgc.candidate_ratio = 20;
  fs->atgc.max_candidates = 10;
  fs->atgc.age_weight = 60;
  fs->atgc.age_threshold = 604800;
}

int f2fs_gc_caches_create() {
  gc_inode_entry_cache =
      kmem_cache_create("f2fs_inode_entry", sizeof(gc_inode_entry), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  victim_entry_cache = kmem_cache_create("f2fs_victim_entry", sizeof(victim_entry), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  if (gc_inode_entry_cache && victim_entry_cache) return 0;
  // Either cache may be missing here; the destroy functions test for null, so the one that was
  // created is freed.
  f2fs_gc_caches_destroy();
  return -ENOMEM;
}

void f2fs_gc_victim_cache_destroy() {
  if (victim_entry_cache) kmem_cache_destroy(victim_entry_cache);
  victim_entry_cache = nullptr;
}

void f2fs_gc_caches_destroy() {
  if (gc_inode_entry_cache) kmem_cache_destroy(gc_inode_entry_cache);
  gc_inode_entry_cache = nullptr;
  f2fs_gc_victim_cache_destroy();
}

// Must be entered with gc_lock held for writing and releases it on every path. sync limits the
// call to one foreground round and makes it return -EAGAIN if no whole section was freed;
// otherwise rounds go on while free sections are short. A segno from the caller applies to the
// first round, after which victims are searched for.
int f2fs_run_gc(f2fs_instance *fs, bool sync, bool background, bool force, u32 segno) {
  struct super_block *sb = fs->vfs_super;
  bool fg = sync;
  fs->gc_rwsem_skips = 0;
  u64 first = fs->gc_atomic_skips[1], last = first;
  u32 attempts = 0, skipped = 0, sec_freed = 0;
  const u32 init_segno = segno;
  f2fs_gc_inode_list gl;
  INIT_LIST_HEAD(&gl.ilist);
  INIT_RADIX_TREE(&gl.root, GFP_NOFS);
  int ret = 0;
  for (;;) {
    if (!(sb->s_flags & SB_ACTIVE)) {
      ret = -EINVAL;
      break;
    }
    if (f2fs_checkpoint_error(fs)) {
      ret = -EIO;
      break;
    }
    // A background pass that finds free sections short first tries a checkpoint to release
    // pre-free segments, and turns into foreground cleaning only if that was not enough.
    if (!fg && f2fs_lacks_free_sections(fs, 0, 0)) {
      if (prefree_segments(fs) && !f2fs_is_state(fs, SBI_CP_DISABLED)) {
        ret = write_gc_checkpoint(fs);
        if (ret) break;
      }
      if (f2fs_lacks_free_sections(fs, 0, 0)) fg = true;
    }
    // A synchronous pass ends after its one victim, so nothing between such passes turns the pre-free
    // segments they leave free again: with free sections short the checkpoint comes first, or a run of
    // them moves the victims' blocks into the last free section and then finds none.
    if (sync && prefree_segments(fs) && !f2fs_is_state(fs, SBI_CP_DISABLED) && f2fs_lacks_free_sections(fs, 0, 0)) {
      ret = write_gc_checkpoint(fs);
      if (ret) break;
    }
    // Nothing is short and the caller did not ask for background work, so there is no reason to
    // clean.
    if (!fg && !background) {
      ret = -EINVAL;
      break;
    }
    u32 victim = segno;
    // The selection reads the segment counts and time bounds, so it runs under the write lock,
    // which is dropped before moving because still_live takes it again.
    down_write(&fs->sm->sit->sentry_lock);
    ret = fs->sm->dirty->v_ops->select_victim(fs, &victim, fg ? FG_GC : BG_GC, NO_CHECK_TYPE, LFS, 0);
    up_write(&fs->sm->sit->sentry_lock);
    if (ret) break;
    const int freed = f2fs_migrate_section(fs, victim, &gl, fg, force);
    if (fg) {
      if (freed > 0 && (u32)freed == fs->segs_per_sec) sec_freed++;
      // A round that freed nothing counts as skipped too: a victim whose blocks cannot move now (all
      // valid, or busy) would otherwise be chosen again and again while the caller's free space never comes.
      if (fs->gc_atomic_skips[1] != last || fs->gc_rwsem_skips || freed <= 0) skipped++;
      last = fs->gc_atomic_skips[1];
      attempts++;
      // If nothing was freed the section stays recorded, so the next selection passes over it and
      // tries another.
      if (freed > 0) fs->gc_victim_section = NULL_SEG;
    }
    if (sync) break;
    if (!f2fs_lacks_free_sections(fs, sec_freed, 0)) break;
    // Goes on while few rounds were skipped or most were useful. With 17 skipped, 40 attempts
    // allow another round since 34 < 40, but 30 attempts do not.
    if (skipped <= MAX_SKIPPED_ATTEMPTS || skipped * 2 < attempts) {
      if (fs->sm->free->free_sections < MIN_FREE_FOR_CP && prefree_segments(fs) &&
          !f2fs_is_state(fs, SBI_CP_DISABLED)) {
        ret = write_gc_checkpoint(fs);
        if (ret) break;
      }
      segno = NULL_SEG;
      continue;
    }
    // Chosen when atomic files blocked more moves than busy inode locks did. Setting first to last
    // means a new discard needs new atomic skips.
    if (first < last && last - first > fs->gc_rwsem_skips) {
      // Atomic writes hold the pages that keep the victim busy: those that made cleaning fail give
      // them up and the pass starts again.
      f2fs_discard_all_atomic_writes(fs, true);
      first = last;
      segno = NULL_SEG;
      continue;
    }
    if (fg && !f2fs_is_state(fs, SBI_CP_DISABLED)) ret = write_gc_checkpoint(fs);
    break;
  }
  fs->sm->dirty->victim_search_start[3] = 0;
  fs->sm->dirty->victim_search_start[4] = init_segno;
  // The lock goes before the inodes, because dropping a last reference may evict an inode and that
  // work need not run under gc_lock.
  up_write(&fs->gc_lock);
  f2fs_gc_inode_list_release(&gl);
  if (sync && !ret) ret = sec_freed ? 0 : -EAGAIN;
  return ret;
}

// Empties the last `secs` sections of the main area for a shrink. While it runs the main area ends
// before them, so nothing new is allocated there.
int f2fs_clear_section_range(f2fs_instance *fs, u32 secs, bool gc_only) {
  // Lowered for the duration and restored at the single exit, so the loops below leave through
  // break and not return.
  fs->total_sections -= secs;
  const u32 start = fs->total_sections * fs->segs_per_sec, end = f2fs_main_segs(fs) - 1;
  f2fs_dirty_seglist *d = fs->sm->dirty;
  mutex_lock(&d->seglist_lock);
  // Saved scan positions and resume points in the part to be emptied are reset, so that a later
  // search does not start there.
  for (u32 &slot : d->victim_search_start)
    if (slot >= start) slot = 0;
  for (u32 &next : fs->next_victim_seg)
    if (next != NULL_SEGNO && next >= start) next = NULL_SEGNO;
  mutex_unlock(&d->seglist_lock);
  for (u32 type = 0; type < NR_PERSISTENT_LOG; type++) f2fs_move_log_for_resize(fs, type, start, end);
  int err = 0;
  for (u32 s = start; s <= end; s += fs->segs_per_sec) {
    f2fs_gc_inode_list gl;
    INIT_LIST_HEAD(&gl.ilist);
    INIT_RADIX_TREE(&gl.root, GFP_NOFS);
    // Runs as foreground with force, so sections whose blocks are all valid are emptied too. The
    // result is not used; the valid count below shows whether anything stayed behind.
    f2fs_migrate_section(fs, s, &gl, true, true);
    f2fs_gc_inode_list_release(&gl);
    if (!gc_only && sec_valid(fs, s)) {
      err = -EAGAIN;
      break;
    }
    if (task_fatal_signal_pending(current_task)) {
      err = -ERESTARTSYS;
      break;
    }
  }
  // The sweep's migrations left the next segment of a section they worked on as the next victim: none
  // of those lies in the main area that stays.
  mutex_lock(&d->seglist_lock);
  for (u32 &next : fs->next_victim_seg)
    if (next != NULL_SEGNO && next >= start) next = NULL_SEGNO;
  mutex_unlock(&d->seglist_lock);
  // The checkpoint makes the emptied segments free, and the loop then verifies it: a set bit in
  // free_segmap means the segment is still in use. With gc_only both steps are skipped.
  if (!err && !gc_only) {
    f2fs_cp_request req = {};
    req.reason = CP_REASON_RESIZE;
    err = f2fs_run_checkpoint(fs, &req);
    if (!err) {
      for (u32 s = start; s <= end; s++) {
        if (test_bit(s, fs->sm->free->free_segmap)) {
          f2fs_sb_printk(fs, KERN_ERR "segno %u should be free but still inuse!", s);
          WARN_ON(1);
          f2fs_set_need_fsck(fs);
          break;
        }
      }
    }
  }
  fs->total_sections += secs;
  return err;
}

// With inc, counts one more failed foreground attempt, stopping at 0xFFFF so that the counter does
// not wrap to 0. Returns 0 while the count is within the threshold; beyond it the pin is removed
// and -EAGAIN returned. With a threshold of 2048, the 2049th failure unpins the file.
int f2fs_pin_file_control(struct inode *inode, bool inc) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  if (inc) {
    if (fi->pin_gc_failures < 0xFFFF) fi->pin_gc_failures++;
    f2fs_note_inode_dirty(inode, true);
  }
  if (fi->pin_gc_failures <= fs->gc_pin_file_thresh) return 0;
  f2fs_sb_printk(fs, KERN_WARNING "%s: Enable GC = ino %lx after %x GC trials", "f2fs_pin_file_control",
                 (unsigned long)inode->i_ino, (unsigned)fi->pin_gc_failures);
  fi->state_bits &= ~(1ul << FI_PIN_FILE);
  f2fs_note_inode_dirty(inode, true);
  return -EAGAIN;
}

int f2fs_gc_thread_start(f2fs_instance *fs) {
  f2fs_gc_thread *t = (f2fs_gc_thread *)kzalloc(sizeof(*t), GFP_KERNEL);
  if (!t) return -ENOMEM;
  t->urgent_sleep = 500;
  t->min_sleep = 30000;
  t->max_sleep = 60000;
  t->no_gc_sleep = 300000;
  init_waitqueue_head(&t->wait);
  // Published before the thread starts, because gc_thread_main reads fs->gc_thread as soon as it
  // runs. If the start fails it is cleared again before the memory is freed.
  fs->gc_thread = t;
  const dev_t dev = fs->bdev->bd_devnum;
  struct task_struct *task = kthread_run(gc_thread_main, fs, "f2fs_gc-%u:%u", MAJOR(dev), MINOR(dev));
  if (IS_ERR(task)) {
    fs->gc_thread = nullptr;
    kfree(t);
    return (int)PTR_ERR(task);
  }
  t->task = task;
  return 0;
}

void f2fs_gc_thread_stop(f2fs_instance *fs) {
  f2fs_gc_thread *t = fs->gc_thread;
  if (!t) return;
  // Returns after the thread has left its loop, so nothing in it still uses t when t is freed.
  kthread_stop(t->task);
  kfree(t);
  fs->gc_thread = nullptr;
}

void f2fs_gc_thread_wake(f2fs_instance *fs) {
  f2fs_gc_thread *t = fs->gc_thread;
  if (!t) return;
  // The flag is set before the wake-up, so the thread sees it when it checks its condition. If a
  // pass is running, the flag stays set and the next sleep is skipped.
  WRITE_ONCE(t->wake_request, true);
  wake_up(&t->wait);
}
