// Backing devices and dirty limits: registration and names, share limits,
// congestion marks, the thresholds from the vm settings, the free-running
// quota of a writer below the limits and the throttling of one above them.
#include "nolvo/backing-dev.h"
#include "nolvo/bitops.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/mmzone.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/vmstat.h"
#include "nolvo/writeback.h"
#include "page_cache_testfs.h"

using testfs::tfile;

namespace {

void t_registration(struct ktest *t) {
  struct bdi *b = bdi_alloc();
  KT_ASSERT_TRUE(t, b != nullptr);
  KT_EXPECT_STREQ(t, bdi_dev_name(b), "(unknown)");
  KT_EXPECT_EQ(t, b->readahead_pages, 32u);
  KT_EXPECT_EQ(t, b->capabilities, BDI_CAP_WRITEBACK | BDI_CAP_WRITEBACK_ACCT);
  KT_ASSERT_EQ(t, bdi_register(b, "kt-%d", 7), 0);
  KT_EXPECT_STREQ(t, bdi_dev_name(b), "kt-7");
  KT_EXPECT_TRUE(t, b->id > 0);
  KT_EXPECT_TRUE(t, b->wb.state & WB_REGISTERED);
  // A second registration changes nothing.
  KT_EXPECT_EQ(t, bdi_register(b, "other"), 0);
  KT_EXPECT_STREQ(t, bdi_dev_name(b), "kt-7");
  struct bdi *found = bdi_find_by_id(b->id);
  KT_EXPECT_TRUE(t, found == b);
  if (found) bdi_put(found);
  u64 id = b->id;
  bdi_put(b);
  KT_EXPECT_TRUE(t, bdi_find_by_id(id) == nullptr);
  KT_EXPECT_STREQ(t, bdi_dev_name(nullptr), "(unknown)");
}

void t_share_limits_and_congestion(struct ktest *t) {
  struct bdi *a = bdi_alloc(), *b = bdi_alloc();
  KT_ASSERT_TRUE(t, a && b);
  struct {
    struct bdi *bdi;
    bool max;
    unsigned int ratio;
    int result;
  } cases[] = {
      {a, true, 101, -EINVAL},  // above 100 per cent
      {a, true, 50, 0},
      {a, false, 60, -EINVAL},  // minimum above the maximum
      {a, false, 30, 0},
      {b, false, 70, -EINVAL},  // the minimum shares would reach 100
      {b, false, 69, 0},
      {a, true, 20, -EINVAL},   // maximum below the minimum
  };
  for (auto &c : cases)
    KT_EXPECT_EQ(t, c.max ? bdi_set_max_ratio(c.bdi, c.ratio) : bdi_set_min_share(c.bdi, c.ratio), c.result);
  KT_EXPECT_EQ(t, a->max_ratio, 50u);
  KT_EXPECT_EQ(t, a->max_share_1024, 512u);
  KT_EXPECT_EQ(t, bdi_set_min_share(a, 0), 0);
  KT_EXPECT_EQ(t, bdi_set_min_share(b, 0), 0);
  // With nothing congested the wait returns at once with the time left.
  long left = wait_iff_congested(0, 50);
  KT_EXPECT_TRUE(t, left > 40 && left <= 50);
  static tfile f;
  KT_ASSERT_TRUE(t, testfs::init(&f, 61, 4096));
  struct bdi *dev = inode_to_bdi(&f.inode);
  KT_EXPECT_FALSE(t, inode_congested(&f.inode, WB_ASYNC_CONGESTED));
  set_bdi_congested(dev, 0);
  KT_EXPECT_TRUE(t, inode_congested(&f.inode, WB_ASYNC_CONGESTED));
  KT_EXPECT_FALSE(t, inode_congested(&f.inode, WB_SYNC_CONGESTED));
  clear_bdi_congested(dev, 0);
  KT_EXPECT_FALSE(t, inode_congested(&f.inode, WB_ASYNC_CONGESTED));
  testfs::destroy(&f);
  bdi_put(a);
  bdi_put(b);
}

struct saved_settings {
  int ratio = vm_dirty_ratio, bg_ratio = dirty_background_ratio;
  unsigned long bytes = vm_dirty_bytes, bg_bytes = dirty_background_bytes;
  ~saved_settings() {
    vm_dirty_ratio = ratio;
    dirty_background_ratio = bg_ratio;
    vm_dirty_bytes = bytes;
    dirty_background_bytes = bg_bytes;
    dirty_ratelimit_refresh();
  }
};

void t_thresholds(struct ktest *t) {
  saved_settings saved;
  struct {
    int ratio, bg_ratio;
    unsigned long bytes, bg_bytes;
    unsigned long thresh, bg;  // 0: only the relation below is checked
  } cases[] = {
      {0, 10, 8192, 0, 2, 1},            // two pages; the background is above: half of it
      {0, 0, 1048576, 8193, 256, 3},     // byte limits round up to pages
      {0, 0, 1048577, 2097152, 257, 128},
      {20, 30, 0, 0, 0, 0},              // a background ratio above the limit: half of it
  };
  for (auto &c : cases) {
    vm_dirty_ratio = c.ratio;
    dirty_background_ratio = c.bg_ratio;
    vm_dirty_bytes = c.bytes;
    dirty_background_bytes = c.bg_bytes;
    unsigned long bg, thresh;
    global_dirty_thresholds(&bg, &thresh);
    if (c.thresh) {
      KT_EXPECT_EQ(t, thresh, c.thresh);
      KT_EXPECT_EQ(t, bg, c.bg);
    } else {
      KT_EXPECT_TRUE(t, thresh > 100);
      KT_EXPECT_EQ(t, bg, thresh / 2);
    }
  }
  vm_dirty_ratio = 20;
  dirty_background_ratio = 10;
  vm_dirty_bytes = dirty_background_bytes = 0;
  unsigned long bg, thresh;
  global_dirty_thresholds(&bg, &thresh);
  KT_EXPECT_TRUE(t, bg * 2 <= thresh && bg * 2 >= thresh - thresh / 100);
}

// The dirtyable memory keeps back the allocator's reserve as set with the
// watermarks: a watermark boost after fragmentation does not shrink the
// thresholds.
void t_reserve_not_boosted(struct ktest *t) {
  saved_settings saved;
  vm_dirty_ratio = 20;
  dirty_background_ratio = 10;
  vm_dirty_bytes = dirty_background_bytes = 0;
  struct zone *zone = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
  unsigned long bg, before, after;
  global_dirty_thresholds(&bg, &before);
  unsigned long boost = zone->wmark_boost;
  zone->wmark_boost = boost + 32768;
  global_dirty_thresholds(&bg, &after);
  zone->wmark_boost = boost;
  // Counting the boost would take a fifth of the free pages it covers.
  KT_EXPECT_TRUE(t, after + 256 > before && before + 256 > after);
}

// Below the limits a writer runs free: its quota is 2^(log2(threshold - dirty) / 2).
void t_freerun_quota(struct ktest *t) {
  static tfile f;
  KT_ASSERT_TRUE(t, testfs::init(&f, 62, 4096));
  struct task_struct *task = current_task;
  int saved_pause = task->nr_dirtied_pause;
  task->nr_dirtied = task->nr_dirtied_pause;
  balance_dirty_pages_ratelimited(f.inode.i_mapping);
  unsigned long bg, thresh;
  global_dirty_thresholds(&bg, &thresh);
  unsigned long dirty = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_WRITEBACK);
  KT_EXPECT_EQ(t, task->nr_dirtied, 0);
  KT_EXPECT_EQ(t, task->nr_dirtied_pause, 1 << ((fls((unsigned int)(thresh - dirty)) - 1) / 2));
  task->nr_dirtied_pause = saved_pause;
  testfs::destroy(&f);
}

struct fake_dirt {
  struct wheel_timer timer;
  struct bdi_wb *wb;
  long pages;
  bool cleared;
};
struct fake_dirt dirt;

void dirt_clear(struct wheel_timer *) {
  mod_node_page_state(NODE_DATA(0), NR_FILE_DIRTY, -dirt.pages);
  wb_stat_mod(dirt.wb, WB_RECLAIMABLE, -dirt.pages);
  dirt.cleared = true;
}

// Above the limits the writer is put to sleep until its device's dirty pages
// fall (here when a timer takes the extra count away); the record stays
// marked over its limit.
void t_throttle_over_limit(struct ktest *t) {
  static tfile f;
  KT_ASSERT_TRUE(t, testfs::init(&f, 63, 4096));
  struct task_struct *task = current_task;
  int saved_pause = task->nr_dirtied_pause;
  unsigned long bg, thresh;
  global_dirty_thresholds(&bg, &thresh);
  dirt.wb = inode_to_wb(&f.inode);
  dirt.pages = (long)thresh * 2 + 64;
  dirt.cleared = false;
  mod_node_page_state(NODE_DATA(0), NR_FILE_DIRTY, dirt.pages);
  wb_stat_mod(dirt.wb, WB_RECLAIMABLE, dirt.pages);
  init_timer_key(&dirt.timer, dirt_clear, 0, "dirt", nullptr);
  mod_timer(&dirt.timer, jiffies + 5);
  task->nr_dirtied = 64;
  task->dirty_paused_when = 0;
  balance_dirty_pages_ratelimited(f.inode.i_mapping);
  KT_EXPECT_TRUE(t, dirt.cleared);
  KT_EXPECT_EQ(t, dirt.wb->over_limit, 1);
  KT_EXPECT_EQ(t, task->nr_dirtied, 0);
  KT_EXPECT_TRUE(t, task->dirty_paused_when != 0);
  if (!dirt.cleared) {
    del_timer(&dirt.timer);
    dirt_clear(&dirt.timer);
  }
  dirt.wb->over_limit = 0;
  task->nr_dirtied_pause = saved_pause;
  testfs::destroy(&f);
}

// Start-up registered the processor states that recompute the rate-limit
// step: the fixed dead state and one of the dynamic online states.
void t_hotplug_states(struct ktest *t) {
  const char *dead = cpuhp_state_name(CPUHP_MM_WRITEBACK_DEAD);
  KT_EXPECT_TRUE(t, dead && !strcmp(dead, "mm/writeback:dead"));
  bool online = false;
  for (int st = CPUHP_AP_ONLINE_DYN; st < CPUHP_AP_ONLINE_DYN_END && !online; st++) {
    const char *name = cpuhp_state_name(st);
    online = name && !strcmp(name, "mm/writeback:online");
  }
  KT_EXPECT_TRUE(t, online);
}

const struct ktest_case dirty_limits_cases[] = {
    KTEST_CASE(t_registration),
    KTEST_CASE(t_share_limits_and_congestion),
    KTEST_CASE(t_thresholds),
    KTEST_CASE(t_reserve_not_boosted),
    KTEST_CASE(t_freerun_quota),
    KTEST_CASE(t_throttle_over_limit),
    KTEST_CASE(t_hotplug_states),
};

}  // namespace

KTEST_SUITE(dirty_limits, dirty_limits_cases);
