// f2fs discard candidates and commands: blocks the last checkpoint no longer
// needs, collected per segment when the SIT is flushed, turned into commands
// once the checkpoint is on disk, merged into ranges in a tree ordered by
// address, split when a block is reused, and dropped. The "f2fs_discard-%u:%u"
// thread sends them to the device when it is idle, largest ranges first; the
// same issuing with stricter policies serves unmount and FITRIM.
#include "f2fs.h"
#include "nolvo/bdev.h"
#include "nolvo/bitmap.h"
#include "nolvo/bitops.h"
#include "nolvo/blkdev.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/jiffies.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kthread.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/wait.h"
#include "nolvo/string.h"

namespace {

// Turns dead blocks into device discards in three stages. Candidates are first marked in a bitmap
// per segment; after the checkpoint they become range commands, which sit both in an address tree
// and in a list chosen by length; issuing then sends a command as one or more bios and moves it to
// a wait list. A command goes from PREP, perhaps through PARTIAL, to SUBMIT and DONE, and is freed
// by a waiter or a reaping pass. cmd_lock guards the tree, the lists and the references, while
// each command's own spinlock guards what bio completion touches. The thread must be stopped
// before the control structure is freed.
struct kmem_cache *discard_entry_cache, *discard_cmd_cache;

// Reports a broken rule and asks for fsck, but execution goes on with the next statement.
#define F2FS_BUG_ON(fs, cond)                  \
  do {                                         \
    if (WARN_ON(cond)) f2fs_set_need_fsck(fs); \
  } while (0)

// The granularity is in blocks; the idle interval and the unmount timeout are in seconds, as both
// are multiplied by HZ where they are used.
constexpr u32 DEFAULT_DISCARD_GRANULARITY = 16, DEFAULT_IDLE_INTERVAL = 5, DEFAULT_UMOUNT_DISCARD_TIMEOUT = 5;

int discard_thread_main(void *data);

// The SIT's 64-byte maps count bits from the most significant one of each byte.
bool sit_bit(const u8 *map, u32 off) { return map[off >> 3] & (0x80u >> (off & 7)); }

// Maps a length to its pending list: 1 block goes to list 0, 16 blocks to list 15, and everything
// of MAX_PLIST_NUM blocks or more shares the last list. `len` must be at least 1, since 0 would
// wrap around.
u32 plist_index(u32 len) { return len < MAX_PLIST_NUM ? len - 1 : MAX_PLIST_NUM - 1; }

// Null passes through, so a missing tree neighbour stays null and is not turned into a bogus
// address by container_of.
f2fs_discard_cmd *cmd_of(f2fs_rb_entry *e) { return e ? container_of(e, f2fs_discard_cmd, rb) : nullptr; }
f2fs_discard_cmd *cmd_of_node(struct rb_tree_node *n) {
  return n ? cmd_of(rb_entry(n, f2fs_rb_entry, rb)) : nullptr;
}

// The queue limit is in 512-byte sectors and the result in 4 KiB blocks: 2048 sectors give 256
// blocks. A limit below 8 sectors gives 0, which counts as no discard support.
u32 max_discard_blocks(struct bdev *bdev) { return bdev->bd_gendisk->queue->limits.discard_sectors_cap >> 3; }
bool discard_supported(struct bdev *bdev) { return max_discard_blocks(bdev) != 0; }
bool zoned(struct bdev *bdev) { return bdev->bd_gendisk->queue->limits.zone_model != BLK_ZONED_NONE; }
// A zoned main device gets its discards even without the mount option.
bool realtime_discard(f2fs_instance *fs) { return f2fs_test_opt(fs, OPT_DISCARD) || zoned(fs->bdev); }

u32 seg_start_block(f2fs_instance *fs, u32 segno) { return fs->sm->main_blkaddr + (segno << LOG_BLOCKS_PER_SEG); }

// Has to follow each change of a pending command's length, because the issuer picks commands by
// list and trusts the list to match the length.
void relocate(f2fs_discard_control *dcc, f2fs_discard_cmd *dc) {
  list_move_tail(&dc->list, &dcc->pend_list[plist_index(dc->rb.len)]);
}

// A prepared command for [lstart, lstart + len) at the insertion point found, or looked up when none.
void insert_cmd(f2fs_instance *fs, struct bdev *bdev, u32 lstart, u32 start, u32 len, struct rb_tree_node *parent,
                struct rb_tree_node **link, bool leftmost) {
  f2fs_discard_control *dcc = fs->dcc;
  // No link after the lookup means there is no place for a new node, and nothing is queued.
  if (!link) {
    link = f2fs_rb_lookup_for_insert(fs, &dcc->root, &parent, lstart, &leftmost);
    if (!link) return;
  }
  f2fs_discard_cmd *dc = (f2fs_discard_cmd *)kmem_cache_zalloc(discard_cmd_cache, GFP_NOFS | __GFP_NOFAIL);
  dc->rb.ofs = lstart;
  dc->rb.len = len;
  dc->start = start;
  dc->bdev = bdev;
  dc->state = DISCARD_PREP;
  init_completion(&dc->wait);
  spin_lock_init(&dc->lock);
  list_add_tail(&dc->list, &dcc->pend_list[plist_index(len)]);
  atomic_inc(&dcc->discard_cmd_cnt);
  // Counts blocks, where discard_cmd_cnt counts commands. Code that changes a command's length has
  // to adjust this sum as well.
  dcc->undiscard_blks += len;
  f2fs_rb_insert(&dcc->root, &dc->rb, parent, link, leftmost);
}

void queue_discard(f2fs_instance *fs, struct bdev *bdev, u32 lstart, u32 len) {
  if (!discard_supported(bdev)) return;
  u32 start = lstart;
  // A command keeps two addresses: lstart in the file system's address space, which orders the
  // tree, and start on the device. On a device beginning at block 1000, block 1100 becomes device
  // block 100.
  if (fs->device_count > 1) start -= fs->devices[f2fs_device_index_of(fs, lstart)].start_blk;
  mutex_lock(&fs->dcc->cmd_lock);
  f2fs_discard_tree_add(fs, bdev, lstart, start, len);
  mutex_unlock(&fs->dcc->cmd_lock);
}

// The entry of segment segno, made and listed when missing.
f2fs_discard_entry *entry_for(f2fs_instance *fs, u32 segno, f2fs_discard_entry **made) {
  if (!*made) {
    f2fs_discard_entry *de = (f2fs_discard_entry *)kmem_cache_zalloc(discard_entry_cache, GFP_NOFS | __GFP_NOFAIL);
    de->start_blkaddr = seg_start_block(fs, segno);
    list_add_tail(&de->list, &fs->dcc->entry_list);
    *made = de;
  }
  return *made;
}

u32 entry_weight(const f2fs_discard_entry *de) { return (u32)bitmap_weight(de->map, BLOCKS_PER_SEG); }

// The logs go on writing into their sections, so such a section must not be discarded even when it
// holds no valid block yet.
bool is_log_section(f2fs_instance *fs, u32 secno) {
  for (u32 i = 0; i < NR_CURSEG; i++) {
    u32 s = fs->sm->cursegs[i].segno;
    if (s != NULL_SEGNO && s / fs->segs_per_sec == secno) return true;
  }
  return false;
}

u32 section_valid_blocks(f2fs_instance *fs, u32 secno) {
  // With one segment per section the section number equals the segment number, so the segment's
  // own count serves.
  if (fs->segs_per_sec > 1) return fs->sm->sit->sec_entries[secno].valid_blocks;
  return fs->sm->sit->sentries[secno].valid_blocks;
}

void free_entry(f2fs_instance *fs, f2fs_discard_entry *de) {
  f2fs_discard_control *dcc = fs->dcc;
  u32 n = entry_weight(de);
  // The entry gives back as many blocks as its map still marks; the count stops at 0 instead of
  // wrapping.
  dcc->nr_discards = dcc->nr_discards >= n ? dcc->nr_discards - n : 0;
  list_del(&de->list);
  kmem_cache_free(discard_entry_cache, de);
}

DEFINE_RATELIMIT_RECORD(discard_error_limit, 5 * HZ, 10);

}  // namespace

int f2fs_discard_caches_create() {
  // A cache that exists is kept, so a repeated call makes only what is missing. After -ENOMEM one
  // of the two may exist, and the destroy function takes care of both.
  if (!discard_entry_cache)
    discard_entry_cache = kmem_cache_create("f2fs_discard_entry", sizeof(f2fs_discard_entry), 0,
                                            SLAB_RECLAIM_ACCOUNT, nullptr);
  if (!discard_cmd_cache)
    discard_cmd_cache = kmem_cache_create("f2fs_discard_cmd", sizeof(f2fs_discard_cmd), 0, SLAB_RECLAIM_ACCOUNT,
                                          nullptr);
  return discard_entry_cache && discard_cmd_cache ? 0 : -ENOMEM;
}

void f2fs_discard_caches_destroy() {
  kmem_cache_destroy(discard_cmd_cache);
  kmem_cache_destroy(discard_entry_cache);
  discard_cmd_cache = discard_entry_cache = nullptr;
}

// Calling it again while a control structure exists changes nothing. Interval and timeout values
// set earlier are kept, with defaults filling only zeros.
int f2fs_start_discard_control(f2fs_instance *fs) {
  if (fs->dcc) return 0;
  f2fs_discard_control *dcc = (f2fs_discard_control *)kzalloc(sizeof(*dcc), GFP_KERNEL);
  if (!dcc) return -ENOMEM;
  INIT_LIST_HEAD(&dcc->entry_list);
  for (u32 i = 0; i < MAX_PLIST_NUM; i++) INIT_LIST_HEAD(&dcc->pend_list[i]);
  INIT_LIST_HEAD(&dcc->wait_list);
  INIT_LIST_HEAD(&dcc->fstrim_list);
  init_waitqueue_head(&dcc->discard_wait_queue);
  mutex_init(&dcc->cmd_lock);
  atomic_set(&dcc->issued_discard, 0);
  atomic_set(&dcc->queued_discard, 0);
  atomic_set(&dcc->discard_cmd_cnt, 0);
  dcc->max_discards = f2fs_main_segs(fs) << LOG_BLOCKS_PER_SEG;
  dcc->root = RB_ROOT_CACHED;
  dcc->discard_granularity = DEFAULT_DISCARD_GRANULARITY;
  if (!fs->discard_idle_interval) fs->discard_idle_interval = DEFAULT_IDLE_INTERVAL;
  if (!fs->umount_discard_timeout) fs->umount_discard_timeout = DEFAULT_UMOUNT_DISCARD_TIMEOUT;
  // Published before the thread starts, since the thread reads fs->dcc as its first step. If the
  // start fails, the pointer is withdrawn before the memory is freed.
  fs->dcc = dcc;
  const dev_t dev = fs->bdev->bd_devnum;
  struct task_struct *task = kthread_run(discard_thread_main, fs, "f2fs_discard-%u:%u", MAJOR(dev), MINOR(dev));
  if (IS_ERR(task)) {
    fs->dcc = nullptr;
    kfree(dcc);
    return (int)PTR_ERR(task);
  }
  dcc->thread = task;
  return 0;
}

// The commands left at teardown are issued with the unmount policy first.
void f2fs_destroy_discard_control(f2fs_instance *fs) {
  f2fs_discard_control *dcc = fs->dcc;
  if (!dcc) return;
  // The thread goes first, so that nothing else issues commands while the rest is sent or dropped
  // and the structure is freed.
  f2fs_end_discard_thread(fs);
  if (atomic_read(&dcc->discard_cmd_cnt)) f2fs_discard_on_unmount(fs);
  f2fs_drop_pending_discard_entries(fs);
  kfree(dcc);
  fs->dcc = nullptr;
}

// Looks at the one segment in req->trim_start. With check_only it returns whether a candidate
// exists and marks nothing; otherwise it marks the candidates and returns false even when it found
// some.
bool f2fs_collect_discard_candidates(f2fs_instance *fs, f2fs_cp_request *req, bool check_only) {
  f2fs_discard_control *dcc = fs->dcc;
  if (!dcc) return false;
  const u32 segno = (u32)req->trim_start;
  const u32 B = fs->blocks_per_segment;
  const bool force = req->reason & CP_REASON_DISCARD;
  f2fs_segment_entry *se = &fs->sm->sit->sentries[segno];
  if (se->valid_blocks == B || !discard_supported(fs->bdev)) return false;
  // Without force, a segment with no valid block is left out, because whole free segments are
  // discarded through the prefree list. A full candidate budget ends the collecting too.
  if (!force && (!realtime_discard(fs) || !se->valid_blocks || dcc->nr_discards >= dcc->max_discards)) return false;
  // Forced: blocks neither checkpointed nor discarded yet; else: checkpointed blocks that died since.
  auto candidate = [&](u32 b) {
    return force ? !sit_bit(se->ckpt_map, b) && !sit_bit(se->discard_map, b)
                 : sit_bit(se->ckpt_map, b) && !sit_bit(se->live_map, b);
  };
  f2fs_discard_entry *de = nullptr;
  for (u32 a = 0; a < B && (force || dcc->nr_discards <= dcc->max_discards);) {
    while (a < B && !candidate(a)) a++;
    if (a >= B) break;
    u32 b = a + 1;
    while (b < B && candidate(b)) b++;
    // Short runs are dropped only inside the segment. With a minimum of 8, blocks 10 to 13 are
    // skipped, but 0 to 3 are kept, because a run at the edge may join one in the neighbouring
    // segment.
    if (force && b - a < req->trim_minlen && a != 0 && b != B) {
      a = b;
      continue;
    }
    if (check_only) return true;
    // The entry is made at the first accepted run, so a segment without candidates leaves no empty
    // entry on the list.
    entry_for(fs, segno, &de);
    bitmap_set(de->map, a, b - a);
    dcc->nr_discards += b - a;
    a = b;
  }
  return false;
}

// trim_start doubles as the loop's cursor, since the collector reads the segment from it. It is
// put back before returning so that the caller's request is unchanged.
bool f2fs_trim_candidates_exist(f2fs_instance *fs, f2fs_cp_request *req) {
  const u64 saved = req->trim_start;
  bool found = false;
  down_write(&fs->sm->sit->sentry_lock);
  for (; req->trim_start <= req->trim_end && !found; req->trim_start++)
    found = f2fs_collect_discard_candidates(fs, req, true);
  up_write(&fs->sm->sit->sentry_lock);
  req->trim_start = saved;
  return found;
}

void f2fs_discard_range(f2fs_instance *fs, u32 blkaddr, u32 count) {
  const u32 end = blkaddr + count;
  for (u32 first = blkaddr; first < end;) {
    // One command per run of blocks on one device.
    const int dev = f2fs_device_index_of(fs, first);
    u32 last = end;
    // end_blk is the device's last block, hence the + 1. Blocks 900 to 1099 with a device ending
    // at 999 make two commands of 100 blocks each.
    if (fs->device_count > 1) last = min(end, fs->devices[dev].end_blk + 1);
    queue_discard(fs, fs->device_count > 1 ? fs->devices[dev].bdev : fs->bdev, first, last - first);
    first = last;
  }
  f2fs_sit_table *sit = fs->sm->sit;
  for (u32 a = blkaddr; a < end; a++) {
    const u32 segno = f2fs_get_segno(fs, a);
    // Addresses outside the main area have no segment entry to mark.
    if (segno >= fs->sm->main_segments) continue;
    const u32 off = (a - fs->sm->seg0_blkaddr) & (BLOCKS_PER_SEG - 1);
    u8 *map = sit->sentries[segno].discard_map;
    // discard_block_count goes down once per block, when its bit is first set. Covering the same
    // block again must not count twice, as the trim request relies on 0 meaning that nothing is
    // left to do.
    if (!sit_bit(map, off)) {
      map[off >> 3] |= (u8)(0x80u >> (off & 7));
      fs->discard_block_count--;
    }
  }
}

void f2fs_release_prefree_segments(f2fs_instance *fs, f2fs_cp_request *req) {
  f2fs_discard_control *dcc = fs->dcc;
  f2fs_dirty_seglist *d = fs->sm->dirty;
  const u32 S = fs->segs_per_sec, nsegs = fs->sm->main_segments;
  // In LFS mode with several segments per section, space is handed out by whole sections, so
  // discards must cover whole sections too.
  const bool need_align = fs->opts.mode == FS_MODE_LFS && S > 1;
  const bool force = req->reason & CP_REASON_DISCARD;
  mutex_lock(&d->seglist_lock);
  for (u32 from = 0; from < nsegs;) {
    u32 a = (u32)find_next_bit(d->dirty_segmap[PRE], nsegs, from);
    if (a >= nsegs) break;
    u32 b = (u32)find_next_zero_bit(d->dirty_segmap[PRE], nsegs, a + 1);
    if (need_align) {
      // Widens the run to section borders: with 4 segments per section, segment 5 alone becomes 4
      // to 7.
      a = a / S * S;
      b = min(nsegs, (b + S - 1) / S * S);
    }
    for (u32 s = a; s < b; s++) f2fs_segment_clear_dirty_class(fs, s, PRE);
    from = need_align ? b - 1 : b;
    // Makes sure the scan moves past `a`; otherwise a run cut short by the last segment could be
    // visited again and again.
    if (!from || from <= a) from = b;
    // The prefree marks are gone by now, whether or not discards are wanted: the segments become
    // free either way.
    if (!realtime_discard(fs) || !dcc) continue;
    // Inside a forced trim range these segments were already collected as candidates and come out
    // of the entry list below.
    if (force && a >= req->trim_start && b - 1 <= req->trim_end) continue;
    if (!need_align) {
      f2fs_discard_range(fs, seg_start_block(fs, a), (b - a) << LOG_BLOCKS_PER_SEG);
      continue;
    }
    for (u32 sec = a / S; sec * S < b; sec++)
      if (!is_log_section(fs, sec) && !section_valid_blocks(fs, sec))
        f2fs_discard_range(fs, seg_start_block(fs, sec * S), S << LOG_BLOCKS_PER_SEG);
  }
  mutex_unlock(&d->seglist_lock);
  if (!dcc) return;
  f2fs_discard_entry *de, *next;
  list_for_each_entry_safe(de, next, &dcc->entry_list, list) {
    for (u32 pos = 0; pos < BLOCKS_PER_SEG;) {
      u32 a = (u32)find_next_bit(de->map, BLOCKS_PER_SEG, pos);
      if (a >= BLOCKS_PER_SEG) break;
      u32 b = (u32)find_next_zero_bit(de->map, BLOCKS_PER_SEG, a + 1);
      // In a forced trim, runs below the minimum are left out here, including the edge runs the
      // collector had let through. The entry is freed regardless.
      if (!force || b - a >= req->trim_minlen) f2fs_discard_range(fs, de->start_blkaddr + a, b - a);
      pos = b;
    }
    free_entry(fs, de);
  }
  // Wake the issuer when a command it would send is waiting and the device is idle for discards.
  mutex_lock(&dcc->cmd_lock);
  bool wake = false;
  // List i holds ranges of i + 1 blocks, so a granularity of 16 looks at list 15 and above.
  for (u32 i = MAX_PLIST_NUM; i-- > 0 && i + 1 >= dcc->discard_granularity && !wake;)
    wake = !list_empty(&dcc->pend_list[i]);
  mutex_unlock(&dcc->cmd_lock);
  if (wake && f2fs_io_idle(fs, f2fs_event::discard, fs->discard_idle_interval)) {
    // The flag comes before the wake-up because the thread's wait condition tests it; a thread
    // woken first could see it unset and sleep on.
    dcc->wake = true;
    wake_up_all(&dcc->discard_wait_queue);
  }
}

// Adds the parts of [lstart, lstart + len) that no command covers yet, so ranges in the tree do
// not overlap. Take pending [100, 110) and [120, 130) on one device and add [105, 125): only the
// gap [110, 120) is new, and it joins both into [100, 130). Callers hold cmd_lock.
void f2fs_discard_tree_add(f2fs_instance *fs, struct bdev *bdev, u32 lstart, u32 start, u32 len) {
  f2fs_discard_control *dcc = fs->dcc;
  const u32 M = max_discard_blocks(bdev), end = lstart + len;
  f2fs_rb_entry *pe, *ne;
  struct rb_tree_node **link, *parent;
  bool leftmost = false;
  f2fs_rb_entry *found =
      f2fs_rb_lookup_neighbours(&dcc->root, nullptr, lstart, &pe, &ne, &link, &parent, true, &leftmost);
  f2fs_discard_cmd *prev = cmd_of(found ? found : pe), *next = cmd_of(ne);
  // The gap d being placed: [d_lstart, d_lstart + d_len) at device block d_start.
  u32 d_lstart = lstart, d_len = 0, d_start = start;
  // With no command at or before lstart, the first gap starts at lstart itself and ends at the
  // next command or at the end of the range.
  if (!prev) d_len = min(len, next ? next->rb.ofs - lstart : len);
  for (;;) {
    if (prev) {
      // The gap starts where the previous command ends, but not before the requested range. The
      // device address moves by the same distance.
      d_lstart = max(prev->rb.ofs + prev->rb.len, lstart);
      if (d_lstart >= end) break;
      d_len = (!next || next->rb.ofs > end) ? end - d_lstart : next->rb.ofs - d_lstart;
      d_start = start + d_lstart - lstart;
    }
    if (d_len) {
      f2fs_discard_cmd *back = nullptr;
      bool merged = false;
      // Only a pending command may grow, since the bios of a started one already carry their
      // length. The total stays within what the device takes in one request.
      if (prev && prev->state == DISCARD_PREP && prev->bdev == bdev &&
          prev->rb.ofs + prev->rb.len == d_lstart && prev->rb.len + d_len <= M) {
        prev->rb.len += d_len;
        dcc->undiscard_blks += d_len;
        relocate(dcc, prev);
        // The gap now stands for the whole merged range, so a following merge with `next` absorbs
        // `prev` as well.
        d_lstart = prev->rb.ofs;
        d_start = prev->start;
        d_len = prev->rb.len;
        back = prev;
        merged = true;
      }
      if (next && next->state == DISCARD_PREP && next->bdev == bdev && d_lstart + d_len == next->rb.ofs &&
          next->rb.len + d_len <= M) {
        // The node's key moves down without re-sorting. This keeps the tree ordered because only
        // `back` lies in that stretch, and it is removed a few lines below.
        next->rb.ofs = d_lstart;
        next->start = d_start;
        next->rb.len += d_len;
        // After a double merge d_len includes the blocks of `prev`, which are counted a second
        // time here; removing `back` subtracts them again.
        dcc->undiscard_blks += d_len;
        relocate(dcc, next);
        if (back) __remove_discard_cmd(fs, back);
        merged = true;
      }
      if (!merged) insert_cmd(fs, bdev, d_lstart, d_start, d_len, nullptr, nullptr, false);
    }
    prev = next;
    if (!prev) break;
    next = cmd_of_node(rb_next(&prev->rb.rb));
  }
}

// Called for a block about to be used again, so that a later discard cannot wipe its new data. A
// pending command is cut around the block; a started one is waited for.
void f2fs_discard_wait_block(f2fs_instance *fs, u32 blkaddr) {
  f2fs_discard_control *dcc = fs->dcc;
  if (!dcc) return;
  mutex_lock(&dcc->cmd_lock);
  f2fs_discard_cmd *dc = cmd_of(f2fs_rb_lookup(&dcc->root, nullptr, blkaddr));
  if (!dc) {
    mutex_unlock(&dcc->cmd_lock);
    return;
  }
  if (dc->state != DISCARD_PREP) {
    // Under way: wait for it and remove it after the last waiter.
    dc->ref++;
    // The reference keeps the command alive while the lock is released, because the reaping passes
    // skip commands that are still referenced.
    mutex_unlock(&dcc->cmd_lock);
    wait_for_completion_io(&dc->wait);
    mutex_lock(&dcc->cmd_lock);
    if (!--dc->ref) __remove_discard_cmd(fs, dc);
    mutex_unlock(&dcc->cmd_lock);
    return;
  }
  // The old bounds are saved because the front part is cut in place before the tail is worked out.
  const u32 lstart = dc->rb.ofs, len = dc->rb.len, start = dc->start;
  if (len == 1) {
    __remove_discard_cmd(fs, dc);
    mutex_unlock(&dcc->cmd_lock);
    return;
  }
  // The whole length is taken off and the surviving pieces are added back. Cutting block 104 out
  // of [100, 110) leaves [100, 104) and [105, 110), so the sum falls by one.
  dcc->undiscard_blks -= len;
  bool kept_front = false;
  if (blkaddr > lstart) {
    dc->rb.len = blkaddr - lstart;
    dcc->undiscard_blks += dc->rb.len;
    relocate(dcc, dc);
    kept_front = true;
  }
  if (blkaddr < lstart + len - 1) {
    // With a front part kept, the tail needs a command of its own. If the block was the first of
    // the range, the same command just moves up by one, which does not change its place in the
    // tree.
    if (kept_front) {
      insert_cmd(fs, dc->bdev, blkaddr + 1, start + blkaddr + 1 - lstart, lstart + len - 1 - blkaddr, nullptr,
                 nullptr, false);
    } else {
      dc->rb.ofs++;
      dc->rb.len--;
      dc->start++;
      dcc->undiscard_blks += dc->rb.len;
      relocate(dcc, dc);
    }
  }
  mutex_unlock(&dcc->cmd_lock);
}

// Callers hold cmd_lock. The command leaves its list, the tree and the counters together and is
// then freed, so `dc` must not be used afterwards. With bios still in flight nothing happens,
// since their completion will touch it.
void __remove_discard_cmd(f2fs_instance *fs, f2fs_discard_cmd *dc) {
  f2fs_discard_control *dcc = fs->dcc;
  unsigned long flags;
  spin_lock_irqsave(&dc->lock, flags);
  const bool in_flight = dc->bio_ref;
  spin_unlock_irqrestore(&dc->lock, flags);
  if (in_flight) return;  // the last waiter removes it once its bios are done
  F2FS_BUG_ON(fs, dc->ref);
  // A device that refuses discards is not reported as a failure, because discarding is only a
  // hint.
  if (dc->error == -EOPNOTSUPP) dc->error = 0;
  if (dc->error && __ratelimit(&discard_error_limit))
    printk("%sF2FS-fs (%s): Issue discard(%u, %u, %u) failed, ret: %d\n", KERN_INFO, fs->devname,
           dc->rb.ofs, dc->start, dc->rb.len, dc->error);
  // queued_discard was raised once per bio; dc->queued holds how many belong to this command.
  if (dc->state == DISCARD_DONE) atomic_sub(dc->queued, &dcc->queued_discard);
  list_del(&dc->list);
  f2fs_rb_erase(&dcc->root, &dc->rb);
  dcc->undiscard_blks -= dc->rb.len;
  kmem_cache_free(discard_cmd_cache, dc);
  atomic_dec(&dcc->discard_cmd_cnt);
}

// Drops only commands not yet sent; those on the wait lists stay for a waiter. Returns whether
// there were any, so the caller can tell that some discards were skipped.
bool f2fs_drop_pending_discards(f2fs_instance *fs) {
  f2fs_discard_control *dcc = fs->dcc;
  if (!dcc) return false;
  bool dropped = false;
  mutex_lock(&dcc->cmd_lock);
  for (u32 i = MAX_PLIST_NUM; i-- > 0;) {
    f2fs_discard_cmd *dc, *next;
    list_for_each_entry_safe(dc, next, &dcc->pend_list[i], list) {
      F2FS_BUG_ON(fs, dc->state != DISCARD_PREP);
      __remove_discard_cmd(fs, dc);
      dropped = true;
    }
  }
  mutex_unlock(&dcc->cmd_lock);
  return dropped;
}

void f2fs_drop_pending_discard_entries(f2fs_instance *fs) {
  f2fs_discard_control *dcc = fs->dcc;
  if (!dcc) return;
  f2fs_discard_entry *de, *next;
  list_for_each_entry_safe(de, next, &dcc->entry_list, list) free_entry(fs, de);
}

// ---- issuing -------------------------------------------------------------------------------------------

namespace {

enum discard_policy_type { DPOLICY_BG, DPOLICY_FORCE, DPOLICY_FSTRIM, DPOLICY_UMOUNT };

struct discard_policy {
  discard_policy_type type;
  u32 min_interval, mid_interval, max_interval;  // ms
  u32 max_requests, io_aware_gran, granularity;
  bool io_aware, sync, ordered, timeout;
};

// The issue rate is in requests per pass, the times in milliseconds. Lists below 16, that is
// ranges of 1 to 16 blocks, go out in address order when the policy asks for it.
constexpr u32 DISCARD_ISSUE_RATE = 8, DEF_MIN_DISCARD_ISSUE_TIME = 50, DEF_MID_DISCARD_ISSUE_TIME = 500,
              DEF_MAX_DISCARD_ISSUE_TIME = 60000, ORDERED_LIST_BELOW = 16;

bool high_utilization(f2fs_instance *fs) {
  const u64 users = fs->user_block_count ? fs->user_block_count : 1;
  // Integer division rounds down: 80.9 percent counts as 80 and is not high, 81 percent is. The
  // substitute of 1 avoids dividing by zero.
  return (u64)fs->blocks_in_use * 100 / users > 80;
}

void init_policy(f2fs_instance *fs, discard_policy *p, discard_policy_type type, u32 granularity) {
  *p = {};
  p->type = type;
  p->max_requests = DISCARD_ISSUE_RATE;
  p->io_aware_gran = MAX_PLIST_NUM;
  p->granularity = granularity ? granularity : 1;
  if (type == DPOLICY_BG || type == DPOLICY_FORCE) {
    p->min_interval = DEF_MIN_DISCARD_ISSUE_TIME;
    p->mid_interval = DEF_MID_DISCARD_ISSUE_TIME;
    p->max_interval = DEF_MAX_DISCARD_ISSUE_TIME;
  }
  if (type == DPOLICY_BG) {
    p->io_aware = true;
    p->ordered = true;
    // On a nearly full file system even single blocks are sent, and the longest pause shrinks from
    // 60 seconds to 50 ms, so that the device gets free space back quickly.
    if (high_utilization(fs)) {
      p->granularity = 1;
      p->max_interval = DEF_MIN_DISCARD_ISSUE_TIME;
    }
  } else {
    p->sync = true;
  }
  if (type == DPOLICY_UMOUNT) p->timeout = true;
}

bool timed_out(f2fs_instance *fs) {
  return time_after(jiffies, fs->dcc->umount_start + (unsigned long)fs->umount_discard_timeout * HZ);
}

bool discard_idle(f2fs_instance *fs) { return f2fs_io_idle(fs, f2fs_event::discard, fs->discard_idle_interval); }

void discard_bio_end(struct bio *bio) {
  f2fs_discard_cmd *dc = (f2fs_discard_cmd *)bio->owner_data;
  unsigned long flags;
  spin_lock_irqsave(&dc->lock, flags);
  // The first error is kept; later bios of the same command do not overwrite it.
  if (!dc->error && bio->status) dc->error = blk_status_to_errno(bio->status);
  // Finishing takes both the last bio and the SUBMIT state. In PARTIAL more pieces may still
  // follow, so a count that falls to 0 in between must not wake the waiters.
  if (!--dc->bio_ref && dc->state == DISCARD_SUBMIT) {
    dc->state = DISCARD_DONE;
    complete_all(&dc->wait);
  }
  spin_unlock_irqrestore(&dc->lock, flags);
  bio_put(bio);
}

// Sends a prepared command in pieces the device accepts, up to the policy's request count; what is left
// goes back to the tree as a new range. Called under cmd_lock.
int submit_cmd(f2fs_instance *fs, const discard_policy *p, f2fs_discard_cmd *dc, u32 *issued) {
  f2fs_discard_control *dcc = fs->dcc;
  // Nothing is sent once fsck is needed, since the block maps that called these blocks free can no
  // longer be relied on.
  if (dc->state != DISCARD_PREP || f2fs_is_state(fs, SBI_NEED_FSCK)) return 0;
  struct list_head *wait_list = p->type == DPOLICY_FSTRIM ? &dcc->fstrim_list : &dcc->wait_list;
  const u32 M = max(max_discard_blocks(dc->bdev), 1u), total = dc->rb.len;
  u32 done = 0;
  int err = 0;
  // The length grows back as pieces go out, so it covers exactly what was sent. For 1000 blocks, a
  // device limit of 256 and two requests left, 512 blocks are sent and 488 return to the tree.
  dc->rb.len = 0;
  while (done < total && *issued < p->max_requests) {
    const u32 len = min(total - done, M);
    struct bio *bio = nullptr;
    err = __blkdev_issue_discard(dc->bdev, (u64)(dc->start + done) << 3, (u64)len << 3, GFP_NOFS, 0, &bio);
    if (err) {
      if (bio) bio_put(bio);
      break;
    }
    (*issued)++;
    done += len;
    dc->rb.len = done;
    const bool last = done == total || *issued >= p->max_requests;
    bio->on_complete = discard_bio_end;
    bio->owner_data = dc;
    if (p->sync) bio->op_flags |= REQ_SYNC_IO;
    unsigned long flags;
    // State and count are set before submit_bio because the completion can run at once and would
    // otherwise find a count of 0.
    spin_lock_irqsave(&dc->lock, flags);
    dc->state = last ? DISCARD_SUBMIT : DISCARD_PARTIAL;
    dc->bio_ref++;
    spin_unlock_irqrestore(&dc->lock, flags);
    atomic_inc(&dcc->queued_discard);
    dc->queued++;
    // Takes the command off its pending list, where the code expects only PREP commands.
    list_move_tail(&dc->list, wait_list);
    submit_bio(bio);
    atomic_inc(&dcc->issued_discard);
    f2fs_iostat_account(fs, FS_DISCARD, 1);
  }
  if (!done) {
    // Nothing went out: the command stays prepared and whole.
    dc->rb.len = total;
    return err;
  }
  // Reached when an error ended the loop after some pieces went out. Those bios may all have
  // completed while the state was PARTIAL, and then no completion is left to finish the command,
  // so it is done here.
  if (dc->state == DISCARD_PARTIAL) {
    unsigned long flags;
    spin_lock_irqsave(&dc->lock, flags);
    dc->state = DISCARD_SUBMIT;
    if (!dc->bio_ref) {
      dc->state = DISCARD_DONE;
      complete_all(&dc->wait);
    }
    spin_unlock_irqrestore(&dc->lock, flags);
  }
  if (done < total) {
    // The tree add counts the rest again, so it is subtracted first. The sent part is no longer
    // PREP, so the rest cannot merge back into it.
    dcc->undiscard_blks -= total - done;
    f2fs_discard_tree_add(fs, dc->bdev, dc->rb.ofs + done, dc->start + done, total - done);
  }
  return err;
}

// Waits for one command the caller holds a reference on; its blocks when it was the last holder and
// the device accepted it.
u32 wait_one(f2fs_instance *fs, f2fs_discard_cmd *dc) {
  f2fs_discard_control *dcc = fs->dcc;
  wait_for_completion_io(&dc->wait);
  mutex_lock(&dcc->cmd_lock);
  F2FS_BUG_ON(fs, dc->state != DISCARD_DONE);
  u32 trimmed = 0;
  // Each waiter drops its own reference, and only the last one counts the blocks and frees the
  // command, so a range is not reported twice.
  if (!--dc->ref) {
    if (!dc->error) trimmed = dc->rb.len;
    __remove_discard_cmd(fs, dc);
  }
  mutex_unlock(&dcc->cmd_lock);
  return trimmed;
}

// Reaps the finished commands that touch [start, end) and are at least as long as the granularity,
// and returns the blocks discarded without error. An unfinished one is waited for with the lock
// released, so the scan then starts over: the list may have changed.
u32 wait_range(f2fs_instance *fs, const discard_policy *p, u32 start, u32 end) {
  f2fs_discard_control *dcc = fs->dcc;
  struct list_head *list = p && p->type == DPOLICY_FSTRIM ? &dcc->fstrim_list : &dcc->wait_list;
  const u32 gran = p ? p->granularity : 1;
  u32 trimmed = 0;
  for (;;) {
    f2fs_discard_cmd *wait_dc = nullptr, *dc, *next;
    mutex_lock(&dcc->cmd_lock);
    list_for_each_entry_safe(dc, next, list, list) {
      if (dc->rb.ofs + dc->rb.len <= start || end <= dc->rb.ofs || dc->rb.len < gran) continue;
      if (dc->state == DISCARD_DONE && !dc->ref) {
        if (!dc->error) trimmed += dc->rb.len;
        __remove_discard_cmd(fs, dc);
      } else if (dc->state == DISCARD_DONE) {
        // Finished, but another waiter still holds it and removes it: waiting on it again would return at
        // once and find it here again, a loop that never lets that waiter run.
        continue;
      } else {
        dc->ref++;
        wait_dc = dc;
        break;
      }
    }
    mutex_unlock(&dcc->cmd_lock);
    if (!wait_dc) return trimmed;
    trimmed += wait_one(fs, wait_dc);
  }
}

// Without a policy both wait lists are emptied, the FITRIM one first. The unmount policy serves
// here only to select the ordinary list.
u32 wait_all(f2fs_instance *fs, const discard_policy *p) {
  if (p) return wait_range(fs, p, 0, 0xFFFFFFFFu);
  discard_policy q;
  init_policy(fs, &q, DPOLICY_FSTRIM, 1);
  u32 n = wait_range(fs, &q, 0, 0xFFFFFFFFu);
  init_policy(fs, &q, DPOLICY_UMOUNT, 1);
  return n + wait_range(fs, &q, 0, 0xFFFFFFFFu);
}

f2fs_discard_cmd *first_cmd_from(f2fs_discard_control *dcc, u32 pos) {
  f2fs_rb_entry *pe, *ne;
  struct rb_tree_node **link, *parent;
  bool leftmost = false;
  f2fs_rb_entry *found = f2fs_rb_lookup_neighbours(&dcc->root, nullptr, pos, &pe, &ne, &link, &parent, true, &leftmost);
  // The command covering `pos`, else the first one behind it, or null when there is none.
  return cmd_of(found ? found : ne);
}

// Short commands go out in address order from where the last ordered pass stopped.
int issue_ordered(f2fs_instance *fs, const discard_policy *p, u32 *issued) {
  f2fs_discard_control *dcc = fs->dcc;
  bool interrupted = false;
  struct task_plug plug;
  mutex_lock(&dcc->cmd_lock);
  f2fs_discard_cmd *dc = first_cmd_from(dcc, dcc->next_pos);
  blk_start_plug(&plug);
  bool reached_end = true;
  while (dc) {
    if (dc->state != DISCARD_PREP) {
      dc = cmd_of_node(rb_next(&dc->rb.rb));
      continue;
    }
    // Checked before each command, so file system activity stops the pass after at most one more
    // command.
    if (p->io_aware && !discard_idle(fs)) {
      interrupted = true;
      reached_end = false;
      break;
    }
    // Set before sending, which may shorten the command; the next pass then starts behind the
    // original range.
    dcc->next_pos = dc->rb.ofs + dc->rb.len;
    const int err = submit_cmd(fs, p, dc, issued);
    // Fetched after sending, so a rest put back into the tree is seen next, and before the removal
    // below frees `dc`.
    f2fs_discard_cmd *next = cmd_of_node(rb_next(&dc->rb.rb));
    if (err) __remove_discard_cmd(fs, dc);
    if (*issued >= p->max_requests) {
      reached_end = false;
      break;
    }
    dc = next;
  }
  // The whole address range was walked, so the next pass starts at the beginning again.
  if (reached_end) dcc->next_pos = 0;
  blk_finish_plug(&plug);
  mutex_unlock(&dcc->cmd_lock);
  return !*issued && interrupted ? -1 : (int)*issued;
}

// Largest ranges first; the number issued, or -1 when device activity stopped the pass before any.
int issue_discards(f2fs_instance *fs, const discard_policy *p) {
  f2fs_discard_control *dcc = fs->dcc;
  if (p->timeout) dcc->umount_start = jiffies;
  int total = 0;
  for (;;) {
    u32 issued = 0;
    bool interrupted = false;
    // Long ranges free the most space per request. Below the granularity the pass ends, as the
    // lists from there on hold only shorter ranges.
    for (int i = MAX_PLIST_NUM - 1; i >= 0; i--) {
      if (p->timeout && timed_out(fs)) break;
      if ((u32)i + 1 < p->granularity) break;
      // The ordered pass walks the tree itself and covers the short ranges in one go, so no
      // further list is visited after it.
      if ((u32)i < ORDERED_LIST_BELOW && p->ordered) {
        const int r = issue_ordered(fs, p, &issued);
        return r < 0 && !total ? -1 : total + (int)issued;
      }
      mutex_lock(&dcc->cmd_lock);
      if (list_empty(&dcc->pend_list[i])) {
        mutex_unlock(&dcc->cmd_lock);
        continue;
      }
      struct task_plug plug;
      blk_start_plug(&plug);
      f2fs_discard_cmd *dc, *next;
      list_for_each_entry_safe(dc, next, &dcc->pend_list[i], list) {
        F2FS_BUG_ON(fs, dc->state != DISCARD_PREP);
        if (p->timeout && timed_out(fs)) break;
        if (p->io_aware && (u32)i < p->io_aware_gran && !discard_idle(fs)) {
          interrupted = true;
          break;
        }
        submit_cmd(fs, p, dc, &issued);
        if (issued >= p->max_requests) break;
      }
      blk_finish_plug(&plug);
      mutex_unlock(&dcc->cmd_lock);
      if (issued >= p->max_requests || interrupted) break;
    }
    total += (int)issued;
    // Unmount sends batch after batch and waits for each one. It ends when a pass issues nothing,
    // either because the lists are empty or because the timeout has passed.
    if (p->type == DPOLICY_UMOUNT && issued) {
      wait_all(fs, p);
      continue;
    }
    return !total && interrupted ? -1 : total;
  }
}

}  // namespace

bool f2fs_discard_on_unmount(f2fs_instance *fs) {
  f2fs_discard_control *dcc = fs->dcc;
  if (!dcc) return false;
  discard_policy p;
  init_policy(fs, &p, DPOLICY_UMOUNT, 1);
  issue_discards(fs, &p);
  // What the timeout left unsent is dropped before the final wait, after which no command should
  // remain. The result tells the caller whether discards were lost this way.
  const bool dropped = f2fs_drop_pending_discards(fs);
  wait_all(fs, &p);
  F2FS_BUG_ON(fs, atomic_read(&dcc->discard_cmd_cnt));
  return dropped;
}

namespace {

int discard_thread_main(void *data) {
  f2fs_instance *fs = (f2fs_instance *)data;
  f2fs_discard_control *dcc = fs->dcc;
  u32 wait_ms = DEF_MIN_DISCARD_ISSUE_TIME;
  for (;;) {
    discard_policy p;
    // Rebuilt in each round, so a changed granularity or fill level takes effect without
    // restarting the thread.
    init_policy(fs, &p, DPOLICY_BG, dcc->discard_granularity);
    if (!kthread_should_stop() && !READ_ONCE(dcc->wake))
      wait_event_timeout(dcc->discard_wait_queue, kthread_should_stop() || READ_ONCE(dcc->wake),
                         __msecs_to_jiffies(wait_ms));
    // Cleared before issuing, so a wake-up that arrives during the pass is still set at the next
    // wait.
    WRITE_ONCE(dcc->wake, false);
    if (atomic_read(&dcc->queued_discard)) wait_all(fs, nullptr);
    if (kthread_should_stop()) break;
    struct super_block *sb = fs->vfs_super;
    // Idle on a read-only mount (and before the instance has its VFS superblock).
    if (!sb || sb_rdonly(sb) || !sb->s_root) continue;
    if (f2fs_is_state(fs, SBI_NEED_FSCK)) {
      wait_ms = p.max_interval;
      continue;
    }
    if (fs->gc_tuning_mode == GC_URGENT_HIGH) init_policy(fs, &p, DPOLICY_FORCE, 1);
    // Keeps the file system from being frozen during the pass; it is paired with the call at the
    // loop's end.
    sb_start_intwrite(sb);
    const int n = issue_discards(fs, &p);
    if (n > 0) {
      wait_all(fs, &p);
      wait_ms = p.min_interval;
    } else if (n == -1) {
      // The pass was stopped by activity, so the thread sleeps until the device would count as
      // idle. With an interval of 5 seconds and the last request 2 seconds ago, that is 3000 ms.
      const unsigned long idle_at = fs->last_event_ticks[(u32)f2fs_event::discard] + (unsigned long)fs->discard_idle_interval * HZ;
      wait_ms = time_before(jiffies, idle_at) ? jiffies_to_msecs(idle_at - jiffies) : 0;
      if (!wait_ms) wait_ms = p.mid_interval;
    } else {
      wait_ms = p.max_interval;
    }
    sb_end_intwrite(sb);
  }
  return 0;
}

}  // namespace

// Clearing the pointer makes a second call harmless, so unmount code and teardown may both call
// it.
void f2fs_end_discard_thread(f2fs_instance *fs) {
  f2fs_discard_control *dcc = fs->dcc;
  if (!dcc || !dcc->thread) return;
  kthread_stop(dcc->thread);
  dcc->thread = nullptr;
}

// With several devices, one that supports discards is enough; the others are passed over when
// ranges are queued.
bool f2fs_discard_supported(f2fs_instance *fs) {
  if (fs->device_count > 1) {
    for (u32 i = 0; i < fs->device_count; i++)
      if (fs->devices[i].bdev && discard_supported(fs->devices[i].bdev)) return true;
    return false;
  }
  return discard_supported(fs->bdev);
}

// `start`, `*len` and `minlen` are in bytes. On success `*len` holds the bytes actually discarded,
// which is 0 when the background thread does the sending.
int f2fs_trim_range(f2fs_instance *fs, u64 start, u64 *len, u64 minlen) {
  const u64 s = start >> 12;
  const u64 limit = fs->sm->seg0_blkaddr + ((u64)fs->super_record->segment_count << LOG_BLOCKS_PER_SEG);
  if (*len < BLKSIZE || s >= limit) return -EINVAL;
  // The last block, inclusive: start 0 with 8192 bytes covers blocks 0 and 1. The length was
  // checked above, so the subtraction cannot wrap.
  const u64 e = s + (*len >> 12) - 1;
  if (e < fs->sm->main_blkaddr) {
    *len = 0;
    return 0;
  }
  if (f2fs_is_state(fs, SBI_NEED_FSCK)) {
    f2fs_sb_printk(fs, KERN_WARNING "Found FS corruption, run fsck to fix.");
    return -EUCLEAN;
  }
  u32 first = s <= fs->sm->main_blkaddr ? 0 : f2fs_get_segno(fs, (u32)s);
  u32 last = e >= limit ? fs->sm->main_segments - 1 : f2fs_get_segno(fs, (u32)e);
  if (last >= fs->sm->main_segments) last = fs->sm->main_segments - 1;
  const u32 S = fs->segs_per_sec;
  if (fs->opts.mode == FS_MODE_LFS && S > 1) {
    // Widened to whole sections: with 4 segments per section, 5 to 9 becomes 4 to 11, cut at the
    // last main segment.
    first = first / S * S;
    last = min((last / S + 1) * S, fs->sm->main_segments) - 1;
  }
  const u64 minblocks = max(minlen >> 12, (u64)1);
  const f2fs_cp_request req = {CP_REASON_DISCARD, first, last, minblocks};
  // Each block outside the valid ones is already discarded, so the cost of a checkpoint is saved.
  if (!fs->discard_block_count) {
    *len = 0;
    return 0;
  }
  down_write(&fs->gc_lock);
  // The checkpoint carries the trim request: it collects the candidates in the range and turns
  // them into commands. Blocks may be discarded only after it, since until then the previous
  // checkpoint could still need them.
  int err = f2fs_run_checkpoint(fs, &req);
  up_write(&fs->gc_lock);
  if (err) return err;
  // With real-time discards the thread sends the commands the checkpoint made.
  if (realtime_discard(fs)) {
    *len = 0;
    return 0;
  }
  f2fs_discard_control *dcc = fs->dcc;
  discard_policy p;
  init_policy(fs, &p, DPOLICY_FSTRIM, (u32)min(minblocks, (u64)0xFFFFFFFFu));
  const u32 from = seg_start_block(fs, first), to = seg_start_block(fs, last + 1);
  u64 trimmed = 0;
  u32 pos = from;
  for (;;) {
    bool paused = false;
    u32 issued = 0;
    struct task_plug plug;
    mutex_lock(&dcc->cmd_lock);
    blk_start_plug(&plug);
    f2fs_discard_cmd *dc = first_cmd_from(dcc, pos);
    while (dc && dc->rb.ofs < to) {
      if (dc->rb.len < p.granularity) {
        dc = cmd_of_node(rb_next(&dc->rb.rb));
        continue;
      }
      if (dc->state != DISCARD_PREP) {
        // Already sent by someone else. On the FITRIM list the final wait finds it and it counts
        // towards the result.
        list_move_tail(&dc->list, &dcc->fstrim_list);
        dc = cmd_of_node(rb_next(&dc->rb.rb));
        continue;
      }
      submit_cmd(fs, &p, dc, &issued);
      f2fs_discard_cmd *next = cmd_of_node(rb_next(&dc->rb.rb));
      if (issued >= p.max_requests) {
        // Sending cut the length to the part that went out, so this is where an unsent rest of the
        // same range begins.
        pos = dc->rb.ofs + dc->rb.len;
        paused = true;
        break;
      }
      dc = next;
    }
    blk_finish_plug(&plug);
    mutex_unlock(&dcc->cmd_lock);
    if (!paused) break;
    // Waiting for each batch and then pausing 20 ms leaves the device time for other requests. A
    // fatal signal ends the trimming early, and what was done until then is still reported.
    trimmed += wait_all(fs, nullptr);
    schedule_timeout_interruptible(__msecs_to_jiffies(20));
    if (task_fatal_signal_pending(current_task)) break;
  }
  trimmed += wait_range(fs, &p, from, to);
  *len = trimmed << 12;
  return 0;
}
