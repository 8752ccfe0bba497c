// Notification engine tests on a fixture instance: one delivery for a
// group's marks on a file and its watching directory, the ignore mask a
// modification clears, the shared rename cookie, the once-only overflow
// event, a group destroy that waits for the mark reaper, the unmount
// teardown that leaves no connector, the memory group reference the last
// put gives back; and the filesystem-pin kill loops.
#include "../../tests/vfs_fixture.h"

#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/fs.h"
#include "nolvo/fs_pin.h"
#include "nolvo/fsnotify_backend.h"
#include "nolvo/ktest.h"
#include "nolvo/memcontrol.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

using namespace vfs_fixture;

namespace {

// What the test backends saw.
struct seen_delivery {
  struct fsnotify_mark *mark;
  u32 mask;
  // Tells a delivery without a name from one with an empty name, since name is all zeros in both
  // cases.
  bool named;
  char name[16];
  u32 cookie;
};
struct record {
  int groups_served;
  u32 last_report_mask;
  // Goes on counting past the eight slots of d, so surplus deliveries still show up in the totals.
  int count;
  struct seen_delivery d[8];
  int marks_freed;
  int groups_freed;
} rec;

int whole_group(struct fsnotify_group *group, u32 mask, const void *data, int kind, struct inode *dir,
                const struct hashed_name *name, u32 cookie, struct fsnotify_iter *iter) {
  rec.groups_served++;
  // Has one bit per iterator slot that holds a mark for this event, which shows whether the file
  // and the directory were served in the same call.
  rec.last_report_mask = iter->report_mask;
  return 0;
}

int per_mark(struct fsnotify_mark *mark, u32 mask, struct inode *inode, struct inode *dir,
             const struct hashed_name *name, u32 cookie) {
  if (rec.count < 8) {
    struct seen_delivery *s = &rec.d[rec.count];
    s->mark = mark;
    s->mask = mask;
    s->named = name != nullptr;
    s->cookie = cookie;
    memset(s->name, 0, sizeof(s->name));
    // At most 15 bytes are copied into the zeroed array, so the result always ends in a NUL.
    if (name) memcpy(s->name, name->name, name->len < 15 ? name->len : 15);
  }
  rec.count++;
  return 0;
}

void free_mark(struct fsnotify_mark *mark) {
  rec.marks_freed++;
  kfree(mark);
}
void free_group(struct fsnotify_group *group) { rec.groups_freed++; }
void free_event(struct fsnotify_event *event) { kfree(event); }

// Two ways to receive an event: whole_ops is called once for the group with the iterator, mark_ops
// once for each interested mark.
const struct fsnotify_ops whole_ops = {whole_group, nullptr, free_group, nullptr, free_event, free_mark};
const struct fsnotify_ops mark_ops = {nullptr, per_mark, free_group, nullptr, free_event, free_mark};

// The returned pointer is borrowed: it stays valid only while the group's list holds the mark. A
// test that needs it longer takes its own reference.
struct fsnotify_mark *watch(struct fsnotify_group *group, struct inode *inode, u32 mask) {
  auto *mark = (struct fsnotify_mark *)kmalloc(sizeof(struct fsnotify_mark), GFP_KERNEL);
  fsnotify_init_mark(mark, group);
  mark->mask = mask;
  if (fsnotify_add_mark(mark, &inode->i_fsnotify_marks, FSN_OBJ_INODE, false, nullptr)) {
    // A refused mark has no connector, so this put frees it at once and raises marks_freed.
    fsnotify_put_mark(mark);
    return nullptr;
  }
  fsnotify_put_mark(mark);  // the group's list keeps it
  return mark;
}

struct scene {
  struct fixture_fs f;
  struct inode *dir;
  struct dentry *child;
  struct inode *file;
};

bool scene_up(struct ktest *t, struct scene *s, const char *id) {
  // The record is shared by the tests, so it has to be cleared before each scene.
  rec = {};
  if (!fixture_init(&s->f, id)) return false;
  s->dir = d_inode(s->f.root);
  s->file = fixture_inode(&s->f, 2, S_IFREG | 0644);
  // A second reference for the scene itself, so the inode can still be inspected by the tests;
  // scene_down gives it back after the child's dput.
  ihold(s->file);
  s->child = fixture_child(s->f.root, "f", s->file);
  return s->child != nullptr;
}

void scene_down(struct ktest *t, struct scene *s) {
  dput(s->child);
  iput(s->file);
  KT_EXPECT_TRUE(t, fixture_teardown(&s->f));
}

void t_one_delivery_for_both_marks(struct ktest *t) {
  struct scene s;
  KT_ASSERT_TRUE(t, scene_up(t, &s, "fsn-both"));
  struct fsnotify_group *whole = fsnotify_alloc_group(&whole_ops);
  struct fsnotify_group *marks = fsnotify_alloc_group(&mark_ops);
  KT_ASSERT_TRUE(t, !IS_ERR(whole) && !IS_ERR(marks));
  // The same pair of marks goes to both groups, so one event shows the whole-group and the
  // per-mark delivery side by side.
  KT_ASSERT_TRUE(t, watch(whole, s.file, FSN_MODIFY) && watch(whole, s.dir, FSN_MODIFY | FSN_ON_CHILD));
  struct fsnotify_mark *file_mark = watch(marks, s.file, FSN_MODIFY);
  struct fsnotify_mark *dir_mark = watch(marks, s.dir, FSN_MODIFY | FSN_ON_CHILD);
  KT_ASSERT_TRUE(t, file_mark && dir_mark);
  // Adding the directory's mark updated its mask, and that passed the watched flag on to the
  // child.
  KT_EXPECT_TRUE(t, s.child->d_flags & DF_PARENT_WATCHED);
  KT_EXPECT_TRUE(t, !watch(marks, s.file, FSN_ACCESS));  // one mark per group and object
  KT_EXPECT_EQ(t, rec.marks_freed, 1);
  // The refused duplicate counted as one freed mark; clearing it leaves the four real marks for
  // the check after the destroys.
  rec.marks_freed = 0;
  __fsnotify_parent(s.child, FSN_MODIFY, s.file, FSN_DATA_INODE);
  KT_EXPECT_EQ(t, rec.groups_served, 1);
  // One call for the group, with both slots filled, instead of one call per mark.
  KT_EXPECT_EQ(t, rec.last_report_mask, (1u << FSN_ITER_INODE) | (1u << FSN_ITER_PARENT));
  KT_ASSERT_EQ(t, rec.count, 2);
  // The directory's mark is told first and gets the entry name; the file's own mark follows
  // without a name.
  KT_EXPECT_TRUE(t, rec.d[0].mark == dir_mark && rec.d[0].named && !strcmp(rec.d[0].name, "f"));
  KT_EXPECT_TRUE(t, rec.d[1].mark == file_mark && !rec.d[1].named);
  KT_EXPECT_EQ(t, rec.d[1].mask, FSN_MODIFY);
  // An event nobody asked for reaches no one; an access is not watched here.
  rec.count = 0;
  rec.groups_served = 0;
  __fsnotify_parent(s.child, FSN_ACCESS, s.file, FSN_DATA_INODE);
  KT_EXPECT_EQ(t, rec.count + rec.groups_served, 0);
  fsnotify_group_destroy(whole);
  fsnotify_group_destroy(marks);
  // Two marks from each group. The count can be checked straight away because destroying a group
  // waits for the mark reaper.
  KT_EXPECT_EQ(t, rec.marks_freed, 4);
  KT_EXPECT_EQ(t, rec.groups_freed, 2);
  // The last put on each object cleared its slot and its mask.
  KT_EXPECT_TRUE(t, !s.file->i_fsnotify_marks && !s.dir->i_fsnotify_marks && !s.file->i_fsnotify_mask);
  scene_down(t, &s);
}

void t_ignore_mask_cleared_by_modify(struct ktest *t) {
  struct scene s;
  KT_ASSERT_TRUE(t, scene_up(t, &s, "fsn-ignore"));
  struct fsnotify_group *g = fsnotify_alloc_group(&mark_ops);
  struct fsnotify_mark *m = watch(g, s.file, FSN_MODIFY);
  KT_ASSERT_TRUE(t, m);
  // Changing mark->mask does not touch the object's cached mask, so it has to be recomputed before
  // an access can reach the mark.
  m->mask |= FSN_ACCESS;
  fsnotify_object_mask_update(m->connector);
  m->ignored_mask = FSN_MODIFY | FSN_ACCESS;
  fsnotify(FSN_ACCESS, s.file, FSN_DATA_INODE, nullptr, nullptr, s.file, 0);
  KT_EXPECT_EQ(t, rec.count, 0);
  // A modification clears the ignore mask first, so it is reported, and so is the next access.
  fsnotify(FSN_MODIFY, s.file, FSN_DATA_INODE, nullptr, nullptr, s.file, 0);
  KT_EXPECT_EQ(t, m->ignored_mask, 0u);
  KT_EXPECT_EQ(t, rec.count, 1);
  fsnotify(FSN_ACCESS, s.file, FSN_DATA_INODE, nullptr, nullptr, s.file, 0);
  KT_EXPECT_EQ(t, rec.count, 2);
  // With the survive flag the ignore mask stays.
  m->ignored_mask = FSN_MODIFY;
  // The same modification as before now leaves the ignore mask in place, so it is swallowed and
  // the count stays at 2.
  m->flags |= FSN_MARK_IGNORED_SURV_MODIFY;
  fsnotify(FSN_MODIFY, s.file, FSN_DATA_INODE, nullptr, nullptr, s.file, 0);
  KT_EXPECT_EQ(t, rec.count, 2);
  KT_EXPECT_EQ(t, m->ignored_mask, FSN_MODIFY);
  fsnotify_group_destroy(g);
  scene_down(t, &s);
}

void t_rename_cookie(struct ktest *t) {
  struct scene s;
  KT_ASSERT_TRUE(t, scene_up(t, &s, "fsn-rename"));
  struct fsnotify_group *g = fsnotify_alloc_group(&mark_ops);
  KT_ASSERT_TRUE(t, watch(g, s.dir, FSN_MOVED_FROM | FSN_MOVED_TO | FSN_ON_CHILD));
  struct hashed_name old = HASHED_NAME_INIT("old", 3);
  // One move inside a watched directory gives two events: the old name leaving, then the child's
  // current name arriving. Only the first carries the same-directory bit.
  fsnotify_hook_move(s.dir, s.dir, &old, false, nullptr, s.child);
  KT_ASSERT_EQ(t, rec.count, 2);
  KT_EXPECT_EQ(t, rec.d[0].mask, FSN_MOVED_FROM | FSN_SAME_DIR_RENAME);
  KT_EXPECT_EQ(t, rec.d[1].mask, FSN_MOVED_TO);
  // The cookie must be nonzero as well as equal, or two events without any cookie would pass.
  KT_EXPECT_TRUE(t, rec.d[0].cookie && rec.d[0].cookie == rec.d[1].cookie);
  KT_EXPECT_TRUE(t, !strcmp(rec.d[0].name, "old") && !strcmp(rec.d[1].name, "f"));
  // Across directories: no same-directory bit, a new cookie.
  struct inode *other = fixture_inode(&s.f, 3, S_IFDIR | 0755);
  u32 first = rec.d[0].cookie;
  rec.count = 0;
  // The target directory has no mark, so only the departure is heard and the count is 1.
  fsnotify_hook_move(s.dir, other, &old, false, nullptr, s.child);
  KT_ASSERT_EQ(t, rec.count, 1);
  KT_EXPECT_EQ(t, rec.d[0].mask, FSN_MOVED_FROM);
  KT_EXPECT_TRUE(t, rec.d[0].cookie != first);
  iput(other);
  fsnotify_group_destroy(g);
  scene_down(t, &s);
}

void t_overflow_queued_once(struct ktest *t) {
  rec = {};
  struct fsnotify_group *g = fsnotify_alloc_group(&mark_ops);
  KT_ASSERT_TRUE(t, !IS_ERR(g));
  auto *overflow = (struct fsnotify_event *)kmalloc(sizeof(struct fsnotify_event), GFP_KERNEL);
  fsnotify_init_event(overflow, 0);
  g->overflow_event = overflow;
  // Events 0 and 1 fit. Event 2 is dropped and puts the overflow event on the queue; event 3 is
  // dropped without adding anything.
  g->queue_limit = 2;
  struct fsnotify_event *ev[4];
  int results[4];
  for (int i = 0; i < 4; i++) {
    ev[i] = (struct fsnotify_event *)kmalloc(sizeof(struct fsnotify_event), GFP_KERNEL);
    fsnotify_init_event(ev[i], (u32)i);
    results[i] = fsnotify_queue_event(g, ev[i], nullptr);
    // A refused event still belongs to the caller, who frees it.
    if (results[i]) kfree(ev[i]);
  }
  KT_EXPECT_EQ(t, results[0], FSN_QUEUED);
  KT_EXPECT_EQ(t, results[1], FSN_QUEUED);
  KT_EXPECT_EQ(t, results[2], FSN_DROPPED);
  KT_EXPECT_EQ(t, results[3], FSN_DROPPED);
  // Two events plus the single overflow event, which sits last on the queue.
  KT_EXPECT_EQ(t, g->queue_len, 3u);
  KT_EXPECT_TRUE(t, list_last_entry(&g->event_queue, struct fsnotify_event, list) == overflow);
  // Read out, the overflow event can be queued again.
  fsnotify_flush_queue(g);
  KT_EXPECT_EQ(t, g->queue_len, 0u);
  // The result is FSN_DROPPED even though the overflow event does go on the queue, as the length
  // of 1 shows. It reports the fate of the event that did not fit.
  KT_EXPECT_EQ(t, fsnotify_queue_overflow_event(g), FSN_DROPPED);
  KT_EXPECT_EQ(t, g->queue_len, 1u);
  fsnotify_group_destroy(g);
  KT_EXPECT_EQ(t, rec.groups_freed, 1);
}

void t_destroy_waits_for_reaper(struct ktest *t) {
  struct scene s;
  KT_ASSERT_TRUE(t, scene_up(t, &s, "fsn-reaper"));
  struct fsnotify_group *g = fsnotify_alloc_group(&mark_ops);
  struct fsnotify_mark *m = watch(g, s.file, FSN_ACCESS);
  KT_ASSERT_TRUE(t, m);
  fsnotify_mark_get(m);  // held past the destroy: the reaper frees it at the last put
  fsnotify_group_destroy(g);
  // The destroy detached the mark, but the reference taken above keeps it off the reaper's list.
  KT_EXPECT_EQ(t, rec.marks_freed, 0);
  KT_EXPECT_EQ(t, rec.groups_freed, 0);  // the mark still holds the group
  fsnotify_put_mark(m);
  // The put only queued the mark, so without this wait the two counts below could still be 0.
  fsnotify_wait_marks_destroyed();
  KT_EXPECT_EQ(t, rec.marks_freed, 1);
  // The mark's group reference was the last one, and the reaper drops it right after freeing the
  // mark.
  KT_EXPECT_EQ(t, rec.groups_freed, 1);
  scene_down(t, &s);
}

void t_unmount_teardown(struct ktest *t) {
  struct scene s;
  KT_ASSERT_TRUE(t, scene_up(t, &s, "fsn-unmount"));
  struct fsnotify_group *g = fsnotify_alloc_group(&mark_ops);
  // Both marks ask for FSN_UNMOUNT, so the teardown should deliver one event for each inode.
  KT_ASSERT_TRUE(t, watch(g, s.file, FSN_UNMOUNT | FSN_ACCESS) && watch(g, s.dir, FSN_UNMOUNT | FSN_CREATE));
  fsnotify_sb_delete(&s.f.sb);
  KT_ASSERT_EQ(t, rec.count, 2);
  KT_EXPECT_TRUE(t, (rec.d[0].mask & FSN_UNMOUNT) && (rec.d[1].mask & FSN_UNMOUNT));
  // The order in which the two inodes are visited is left open, so the directory bit is looked for
  // in either event.
  KT_EXPECT_TRUE(t, ((rec.d[0].mask | rec.d[1].mask) & FSN_IS_DIR) != 0);
  KT_EXPECT_TRUE(t, !s.file->i_fsnotify_marks && !s.dir->i_fsnotify_marks);
  // Back at zero, so no inode reference is still being dropped when the superblock goes away.
  KT_EXPECT_EQ(t, atomic_read(&s.f.sb.s_fsnotify_inode_refs), 0);
  // The teardown detached the marks from the group as well, while the group itself lives on.
  KT_EXPECT_EQ(t, atomic_read(&g->mark_count), 0);
  fsnotify_group_destroy(g);
  // Checked only after the destroy, which waits for the reaper to free the marks queued by the
  // teardown.
  KT_EXPECT_EQ(t, rec.marks_freed, 2);
  scene_down(t, &s);
}

// The last put of a group gives back the reference on its memory group.
void t_put_drops_charge_group(struct ktest *t) {
  rec = {};
  // These switches are global, so their values are saved here and put back at the end for the
  // tests that follow.
  bool saved = memory_cgrp_subsys_enabled_key, saved_dfl = memory_cgrp_subsys_on_dfl_key;
  memory_cgrp_subsys_enabled_key = true;
  memory_cgrp_subsys_on_dfl_key = true;
  struct cgroup_css *css = memory_cgrp_subsys.css_alloc(&memcg_root.css);
  KT_ASSERT_TRUE(t, !IS_ERR(css));
  css_init(css, &memcg_root.css);
  KT_ASSERT_EQ(t, memory_cgrp_subsys.state_online(css), 0);
  // A css with this flag is not counted, and the comparison of counts below would then prove
  // nothing.
  KT_ASSERT_TRUE(t, !(css->flags & CSS_NO_REF));
  // Taken before the group gets its reference, so an equal count at the end means exactly that one
  // was returned.
  int refs = atomic_read(&css->refs.shared->count);
  struct fsnotify_group *g = fsnotify_alloc_group(&mark_ops);
  KT_ASSERT_TRUE(t, !IS_ERR(g));
  css_get(css);
  g->charge_group = mem_cgroup_from_css(css);
  fsnotify_group_destroy(g);
  KT_EXPECT_EQ(t, rec.groups_freed, 1);
  KT_EXPECT_EQ(t, atomic_read(&css->refs.shared->count), refs);
  memory_cgrp_subsys.state_offline(css);
  css_unlink(css);
  memory_cgrp_subsys.css_free(css);
  memory_cgrp_subsys_enabled_key = saved;
  memory_cgrp_subsys_on_dfl_key = saved_dfl;
}

// ---- pins ----

struct test_pin {
  struct fs_pin pin;
  int kills;
};

// Counts the call, then removes the pin, which takes it off both lists and marks it done.
void test_pin_kill(struct fs_pin *p) {
  container_of(p, struct test_pin, pin)->kills++;
  pin_remove(p);
}

void t_pin_kill_loop(struct ktest *t) {
  struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "fs-pins"));
  mount_pins_kill(&f.mnt);  // no pins: returns at once
  struct test_pin a, b;
  init_fs_pin(&a.pin, test_pin_kill);
  init_fs_pin(&b.pin, test_pin_kill);
  a.kills = b.kills = 0;
  pin_insert(&a.pin, &f.mnt);
  pin_insert(&b.pin, &f.mnt);
  // A pin inserted on a mount is also on its superblock's list, which is what group_pins_kill is
  // given further down.
  KT_EXPECT_TRUE(t, !hlist_empty(&f.sb.s_pin_list));
  mount_pins_kill(&f.mnt);
  KT_EXPECT_EQ(t, a.kills, 1);
  KT_EXPECT_EQ(t, b.kills, 1);
  KT_EXPECT_TRUE(t, hlist_empty(&f.mnt.mnt_pins) && hlist_empty(&f.sb.s_pin_list));
  KT_EXPECT_EQ(t, a.pin.done, 1);
  pin_kill(&a.pin);  // already removed: nothing runs
  KT_EXPECT_EQ(t, a.kills, 1);
  pin_kill(nullptr);
  // A removed pin can be used again once re-initialised. This resets only the embedded pin, so
  // kills goes on from 1 to 2.
  init_fs_pin(&a.pin, test_pin_kill);
  pin_insert(&a.pin, &f.mnt);
  group_pins_kill(&f.sb.s_pin_list);
  KT_EXPECT_EQ(t, a.kills, 2);
  // Killing through the superblock's list also emptied the mount's list.
  KT_EXPECT_TRUE(t, hlist_empty(&f.mnt.mnt_pins));
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

}  // namespace

static const struct ktest_case fsnotify_cases[] = {
    KTEST_CASE(t_one_delivery_for_both_marks),
    KTEST_CASE(t_ignore_mask_cleared_by_modify),
    KTEST_CASE(t_rename_cookie),
    KTEST_CASE(t_overflow_queued_once),
    KTEST_CASE(t_destroy_waits_for_reaper),
    KTEST_CASE(t_unmount_teardown),
    KTEST_CASE(t_put_drops_charge_group),
    KTEST_CASE(t_pin_kill_loop),
};
KTEST_SUITE(fsnotify, fsnotify_cases);
