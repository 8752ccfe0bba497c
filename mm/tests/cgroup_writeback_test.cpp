// Tests of writeback kept per memory group: a group's record on a device
// made when the group first dirties an inode there and gone with the group,
// and the votes of writeback requests that move an inode written by another
// group to that group's record, with its dirty counts; a group's figures
// and the flush of records its pages were dirtied against; a group's own
// dirty limits and the throttling of a writer in it by them.
#include "nolvo/backing-dev.h"
#include "nolvo/cgroup.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/jiffies.h"
#include "nolvo/sched.h"
#include "nolvo/timer.h"
#include "nolvo/vmstat.h"
#include "nolvo/ktest.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/page-flags.h"
#include "nolvo/writeback.h"
#include "page_cache_testfs.h"

using namespace testfs;

namespace {

// Both controllers on the unified hierarchy for the length of a case.
class cgwb_on {
public:
  cgwb_on() : mem_(memory_cgrp_subsys_on_dfl_key), io_(io_cgrp_subsys_on_dfl_key) {
    memory_cgrp_subsys_on_dfl_key = io_cgrp_subsys_on_dfl_key = true;
  }
  ~cgwb_on() {
    memory_cgrp_subsys_on_dfl_key = mem_;
    io_cgrp_subsys_on_dfl_key = io_;
  }

private:
  bool mem_, io_;
};

struct mem_cgroup *build_group(void) {
  struct cgroup_css *css = memory_cgrp_subsys.css_alloc(&memcg_root.css);
  if (IS_ERR(css)) return nullptr;
  css_init(css, &memcg_root.css);
  if (memory_cgrp_subsys.state_online(css)) return nullptr;
  return mem_cgroup_from_css(css);
}

void destroy_group(struct mem_cgroup *memcg) {
  memory_cgrp_subsys.state_offline(&memcg->css);
  wb_release_flush();
  css_unlink(&memcg->css);
  memory_cgrp_subsys.css_free(&memcg->css);
}

// A test file on a registered device that keeps writeback per group.
bool file_init(struct tfile *f, u32 id) {
  static int n;
  if (!init(f, id, 16 * 4096)) return false;
  f->hold_writeback = true;
  f->sb.s_iflags |= SB_I_CGROUPWB;
  f->sb.s_flags |= SB_ACTIVE;
  INIT_LIST_HEAD(&f->inode.i_io_list);
  return bdi_register(f->sb.s_backing_dev, "cgwb-test%d", n++) == 0;
}

void file_destroy(struct tfile *f) {
  destroy(f);
  inode_detach_wb(&f->inode);
}

void dirty(struct tfile *f, unsigned long from, unsigned long n) {
  for (unsigned long i = from; i < from + n; i++) {
    struct page *page = populate(f, i);
    set_page_dirty(page);
    put_page(page);
  }
}

unsigned long pages_held(struct bdi_wb *wb) { return wb_stat(wb, WB_RECLAIMABLE) + wb_stat(wb, WB_WRITEBACK); }

void t_group_record_on_first_dirtying(struct ktest *t) {
  cgwb_on on;
  static struct tfile f;
  KT_ASSERT_TRUE(t, file_init(&f, 51));
  struct bdi *bdi = f.sb.s_backing_dev;
  struct mem_cgroup *m = build_group();
  KT_ASSERT_TRUE(t, m != nullptr);

  KT_EXPECT_TRUE(t, wb_find_for_cgroup(bdi, &memcg_root) == &bdi->wb);
  KT_EXPECT_TRUE(t, wb_find_for_cgroup(bdi, m) == nullptr);  // none before the first dirtying
  // The first page dirtied belongs to the group: the inode takes its record.
  static struct page group_page;
  group_page.mem_cgroup = (unsigned long)m;
  inode_attach_wb(&f.inode, &group_page);
  struct bdi_wb *wb = f.inode.i_wb;
  KT_ASSERT_TRUE(t, wb != nullptr && wb != &bdi->wb);
  KT_EXPECT_TRUE(t, wb->memcg == m);
  KT_EXPECT_TRUE(t, wb->bdi_node.prev != &wb->bdi_node && bdi->wb_records.next == &bdi->wb.bdi_node);
  KT_EXPECT_TRUE(t, m->cgwb_list.next == &wb->memcg_node);
  struct bdi_wb *again = wb_find_or_make(bdi, m, GFP_KERNEL);
  KT_EXPECT_TRUE(t, again == wb);
  wb_put(again);

  dirty(&f, 0, 3);
  KT_EXPECT_EQ(t, wb_stat(wb, WB_DIRTIED), 3ul);
  KT_EXPECT_EQ(t, wb_stat(&bdi->wb, WB_DIRTIED), 0ul);

  // The group goes offline: its record is no longer found or made.
  memory_cgrp_subsys.state_offline(&m->css);
  KT_EXPECT_TRUE(t, wb_find_for_cgroup(bdi, m) == nullptr);
  KT_EXPECT_TRUE(t, wb_find_or_make(bdi, m, GFP_KERNEL) == nullptr);
  KT_EXPECT_TRUE(t, list_empty(&m->cgwb_list));
  file_destroy(&f);
  wb_release_flush();
  css_unlink(&m->css);
  memory_cgrp_subsys.css_free(&m->css);
}

// Requests on an inode of the root group's record, each writing pages of
// the root group (its owner) and of another group.
void t_foreign_writes_switch(struct ktest *t) {
  cgwb_on on;
  static struct tfile f;
  KT_ASSERT_TRUE(t, file_init(&f, 52));
  struct bdi *bdi = f.sb.s_backing_dev;
  struct mem_cgroup *m = build_group();
  KT_ASSERT_TRUE(t, m != nullptr);
  dirty(&f, 0, 2);
  KT_ASSERT_TRUE(t, f.inode.i_wb == &bdi->wb);
  KT_EXPECT_EQ(t, pages_held(&bdi->wb), 2ul);
  // 8 pages a second: a page is 1024 time units, one history slot.
  bdi->wb.avg_write_rate = 8;

  static struct page own_page, group_page;
  own_page.mem_cgroup = 0;
  group_page.mem_cgroup = (unsigned long)m;
  static const struct {
    const char *what;
    u32 own_bytes, foreign_bytes;
    u16 avg, history;
    bool switching;
  } cases[] = {
      {"mostly its own", 12288, 4096, 3072, 0x0, false},
      {"one foreign page", 0, 4096, 2816, 0x1, false},
      {"eight foreign pages: five slots", 0, 32768, 3488, 0x3f, false},
      {"below an eighth of the average", 0, 100, 3052, 0x3f, false},
      {"eleven foreign slots", 0, 32768, 3695, 0x7ff, true},
  };
  for (auto &c : cases) {
    struct writeback_request wbc = {};
    wbc_attach_and_unlock_inode(&wbc, &f.inode);
    if (c.own_bytes) wbc_account_cgroup_owner(&wbc, &own_page, c.own_bytes);
    wbc_account_cgroup_owner(&wbc, &group_page, c.foreign_bytes);
    wbc_detach_inode(&wbc);
    bool switching = f.inode.i_state & ISTATE_WB_SWITCH;
    if (!KT_EXPECT_EQ(t, f.inode.i_wb_frn_avg_time, c.avg) || !KT_EXPECT_EQ(t, switching, c.switching) ||
        !(switching || KT_EXPECT_EQ(t, f.inode.i_wb_frn_history, c.history)))
      ktest_note("case: %s", c.what);
  }
  // A second request while switching is ignored; the switch then runs.
  inode_switch_records(&f.inode, memcg_root.id);
  cgroup_switch_drain();
  struct bdi_wb *wb = f.inode.i_wb;
  KT_ASSERT_TRUE(t, wb != &bdi->wb && wb->memcg == m);
  KT_EXPECT_FALSE(t, f.inode.i_state & ISTATE_WB_SWITCH);
  KT_EXPECT_EQ(t, f.inode.i_wb_frn_history, 0);
  KT_EXPECT_EQ(t, f.inode.i_wb_frn_winner, 0);
  // The dirty counts moved with it.
  KT_EXPECT_EQ(t, pages_held(&bdi->wb), 0ul);
  KT_EXPECT_EQ(t, pages_held(wb), 2ul);

  // No switch for an inode being freed or of an inactive instance.
  struct {
    const char *what;
    unsigned long state;
    unsigned int sb_flags;
  } refused[] = {{"being freed", ISTATE_FREEING, SB_ACTIVE}, {"inactive instance", 0, 0}};
  for (auto &c : refused) {
    unsigned long saved_state = f.inode.i_state;
    unsigned int saved_flags = f.sb.s_flags;
    f.inode.i_state |= c.state;
    f.sb.s_flags = (f.sb.s_flags & ~SB_ACTIVE) | c.sb_flags;
    inode_switch_records(&f.inode, memcg_root.id);
    if (!KT_EXPECT_FALSE(t, f.inode.i_state & ISTATE_WB_SWITCH)) ktest_note("case: %s", c.what);
    cgroup_switch_drain();
    if (!KT_EXPECT_TRUE(t, f.inode.i_wb == wb)) ktest_note("case: %s", c.what);
    f.inode.i_state = saved_state;
    f.sb.s_flags = saved_flags;
  }
  complete_writes(&f);
  file_destroy(&f);
  destroy_group(m);
}

// A group's figures for its records' dirty limits, and the flush a writer's
// group starts of another group's record its pages were dirtied against.
void t_group_figures_and_foreign_flush(struct ktest *t) {
  cgwb_on on;
  static struct tfile f;
  KT_ASSERT_TRUE(t, file_init(&f, 53));
  struct bdi *bdi = f.sb.s_backing_dev;
  struct mem_cgroup *owner = build_group(), *writer = build_group();
  KT_ASSERT_TRUE(t, owner && writer);
  static struct page owner_page, writer_page;
  owner_page.mem_cgroup = (unsigned long)owner;
  writer_page.mem_cgroup = (unsigned long)writer;
  inode_attach_wb(&f.inode, &owner_page);
  struct bdi_wb *wb = f.inode.i_wb;
  KT_ASSERT_TRUE(t, wb->memcg == owner);
  dirty(&f, 0, 3);

  // The headroom is below the tighter of max and high.
  owner->memory.max = 1000;
  owner->memory.high = 800;
  atomic_long_set(&owner->stats[NR_FILE_DIRTY], 8);
  atomic_long_set(&owner->stats[NR_WRITEBACK], 2);
  atomic_long_set(&owner->stats[NR_INACTIVE_FILE], 5);
  atomic_long_set(&owner->stats[NR_ACTIVE_FILE], 6);
  unsigned long filepages, headroom, dirty_pages, writeback;
  memcg_wb_stats(wb, &filepages, &headroom, &dirty_pages, &writeback);
  KT_EXPECT_EQ(t, filepages, 11ul);
  KT_EXPECT_EQ(t, headroom, 800ul);
  KT_EXPECT_EQ(t, dirty_pages, 8ul);
  KT_EXPECT_EQ(t, writeback, 2ul);

  // Dirtying by the writer's group is noted once per device and record group.
  memcg_track_foreign_dirty(&writer_page, wb);
  memcg_track_foreign_dirty(&writer_page, wb);
  int noted = 0;
  for (auto &r : writer->foreign) noted += r.at && r.bdi_id == bdi->id && r.memcg_id == owner->id;
  KT_EXPECT_EQ(t, noted, 1);

  // Flush errors: no device, no record for the group.
  KT_EXPECT_EQ(t, cgroup_flush_by_id(bdi->id + 1000, owner->id, 0, WB_REASON_FOREIGN_FLUSH, nullptr), -ENOENT);
  KT_EXPECT_EQ(t, cgroup_flush_by_id(bdi->id, writer->id, 0, WB_REASON_FOREIGN_FLUSH, nullptr), -ENOENT);

  // The writer's throttling flushes the owner's record and waits for it at the group's end.
  static struct bdi_wb writer_wb;
  writer_wb.memcg = writer;
  writer_wb.bdi = bdi;
  memcg_flush_foreign(&writer_wb);
  memcg_foreign_wait(writer);
  for (auto &r : writer->foreign) KT_EXPECT_EQ(t, r.at, 0ull);

  static const int items[] = {NR_FILE_DIRTY, NR_WRITEBACK, NR_INACTIVE_FILE, NR_ACTIVE_FILE};
  for (int item : items) atomic_long_set(&owner->stats[item], 0);
  complete_writes(&f);
  file_destroy(&f);
  destroy_group(writer);
  destroy_group(owner);
}

// A group's page dirtied on an inode of the root record is noted against
// the root group, so that the group's throttled writer flushes that record;
// the root group's own page is not.
void t_foreign_dirtying_of_root_record(struct ktest *t) {
  cgwb_on on;
  static struct tfile f;
  KT_ASSERT_TRUE(t, file_init(&f, 55));
  struct bdi *bdi = f.sb.s_backing_dev;
  struct mem_cgroup *writer = build_group();
  KT_ASSERT_TRUE(t, writer != nullptr);
  static struct page root_page;
  root_page.mem_cgroup = (unsigned long)&memcg_root;
  inode_attach_wb(&f.inode, &root_page);
  KT_ASSERT_TRUE(t, f.inode.i_wb == &bdi->wb);
  auto noted = [bdi](struct mem_cgroup *memcg) {
    int n = 0;
    for (auto &r : memcg->foreign) n += r.at && r.bdi_id == bdi->id && r.memcg_id == memcg_root.id;
    return n;
  };
  static const struct {
    struct mem_cgroup *group;
    int writer_noted, root_noted;
  } cases[] = {{&memcg_root, 0, 0}, {writer, 1, 0}};
  unsigned long index = 0;
  for (auto &c : cases) {
    struct page *page = populate(&f, index++);
    KT_ASSERT_TRUE(t, page != nullptr);
    unsigned long saved = page->mem_cgroup;
    page->mem_cgroup = (unsigned long)c.group;
    KT_EXPECT_EQ(t, set_page_dirty(page), 1);
    KT_EXPECT_EQ(t, noted(writer), c.writer_noted);
    KT_EXPECT_EQ(t, noted(&memcg_root), c.root_noted);
    lock_page(page);
    KT_EXPECT_EQ(t, clear_page_dirty_for_io(page), 1);
    unlock_page(page);
    page->mem_cgroup = saved;
    put_page(page);
  }
  file_destroy(&f);
  destroy_group(writer);
}

// The running task counts as a member of the group for the length of a case.
class task_in_group {
public:
  explicit task_in_group(struct mem_cgroup *memcg) : saved_(current_task->cgroup_states), set_(*saved_) {
    set_.states[memory_cgrp_id] = &memcg->css;
    current_task->cgroup_states = &set_;
  }
  ~task_in_group() { current_task->cgroup_states = saved_; }

private:
  struct cgroup_state_set *saved_;
  struct cgroup_state_set set_;
};

struct group_dirt {
  struct wheel_timer timer;
  struct mem_cgroup *memcg;
  struct bdi_wb *wb;
  long pages;
  bool cleared;
} gdirt;

void group_dirt_clear(struct wheel_timer *) {
  atomic_long_set(&gdirt.memcg->stats[NR_FILE_DIRTY], 0);
  wb_stat_mod(gdirt.wb, WB_RECLAIMABLE, -gdirt.pages);
  gdirt.cleared = true;
}

// A group of 100 file pages and a 400-page limit may dirty 20% of 500
// pages (99, and 49 in the background, by shares of 4096): its record goes
// to background writeback above 49 and its writer is held above 99,
// while the global domain is far from its limits.
void t_group_dirty_domain(struct ktest *t) {
  cgwb_on on;
  static struct tfile f;
  KT_ASSERT_TRUE(t, file_init(&f, 54));
  struct bdi *bdi = f.sb.s_backing_dev;
  struct mem_cgroup *m = build_group();
  KT_ASSERT_TRUE(t, m != nullptr);
  struct bdi_wb *wb = wb_find_or_make(bdi, m, GFP_KERNEL);
  KT_ASSERT_TRUE(t, wb != nullptr && wb->memcg == m);
  KT_EXPECT_TRUE(t, memcg_wb_domain(wb) == &m->wb_domain);
  KT_EXPECT_TRUE(t, memcg_wb_domain(&bdi->wb) == nullptr);
  int saved_ratio = vm_dirty_ratio, saved_bg = dirty_background_ratio;
  vm_dirty_ratio = 20;
  dirty_background_ratio = 10;
  m->memory.max = 400;
  atomic_long_set(&m->stats[NR_INACTIVE_FILE], 100);
  unsigned long global_bg, global_thresh;
  global_dirty_thresholds(&global_bg, &global_thresh);
  unsigned long global_dirty = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_WRITEBACK);
  KT_ASSERT_TRUE(t, global_dirty + 400 < global_bg);

  static const struct {
    long group_dirty;
    bool above;
  } cases[] = {{0, false}, {49, false}, {50, true}, {300, true}};
  for (auto &c : cases) {
    atomic_long_set(&m->stats[NR_FILE_DIRTY], c.group_dirty);
    if (!KT_EXPECT_EQ(t, wb_above_background(wb), c.above)) ktest_note("group dirty %ld", c.group_dirty);
    KT_EXPECT_FALSE(t, wb_above_background(&bdi->wb));
  }

  // Completions of the group's record count in its own domain too (whose
  // estimator starts with one event).
  wb_writeout_inc(wb);
  unsigned long num, den;
  prop_counter_percpu_fraction(&m->wb_domain.write_completions, &wb->cgroup_completions, &num, &den);
  KT_EXPECT_EQ(t, num, 1ul);
  KT_EXPECT_EQ(t, den, 2ul);
  KT_EXPECT_TRUE(t, m->wb_domain.period_end != 0);

  // 300 dirty pages in the group: its writer sleeps until they are cleaned.
  {
    task_in_group member(m);
    struct task_struct *task = current_task;
    int saved_pause = task->nr_dirtied_pause;
    gdirt = {};
    gdirt.memcg = m;
    gdirt.wb = wb;
    gdirt.pages = 300;
    atomic_long_set(&m->stats[NR_FILE_DIRTY], 300);
    wb_stat_mod(wb, WB_RECLAIMABLE, gdirt.pages);
    init_timer_key(&gdirt.timer, group_dirt_clear, 0, "group-dirt", nullptr);
    mod_timer(&gdirt.timer, jiffies + 5);
    task->nr_dirtied = 64;
    task->dirty_paused_when = 0;
    balance_dirty_pages_ratelimited(f.inode.i_mapping);
    KT_EXPECT_TRUE(t, gdirt.cleared);
    KT_EXPECT_EQ(t, wb->over_limit, 1);
    KT_EXPECT_EQ(t, bdi->wb.over_limit, 0);
    KT_EXPECT_EQ(t, task->nr_dirtied, 0);
    if (!gdirt.cleared) {
      del_timer(&gdirt.timer);
      group_dirt_clear(&gdirt.timer);
    }
    wb->over_limit = 0;
    task->nr_dirtied_pause = saved_pause;
  }

  // A new limit starts the group's ceiling again.
  m->wb_domain.ceiling = 77;
  memcg_wb_domain_size_changed(m);
  KT_EXPECT_EQ(t, m->wb_domain.ceiling, 0ul);

  vm_dirty_ratio = saved_ratio;
  dirty_background_ratio = saved_bg;
  atomic_long_set(&m->stats[NR_INACTIVE_FILE], 0);
  m->memory.max = PAGE_COUNTER_MAX;
  wb_put(wb);
  file_destroy(&f);
  destroy_group(m);
}

const struct ktest_case cgroup_writeback_cases[] = {
    KTEST_CASE(t_group_dirty_domain),
    KTEST_CASE(t_group_figures_and_foreign_flush),
    KTEST_CASE(t_group_record_on_first_dirtying),
    KTEST_CASE(t_foreign_writes_switch),
    KTEST_CASE(t_foreign_dirtying_of_root_record),
};

}  // namespace

KTEST_SUITE(cgroup_writeback, cgroup_writeback_cases);
