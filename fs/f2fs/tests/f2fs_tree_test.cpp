// The ordered trees' lookups over a small tree of ranges: the entry containing an index (the cached
// one first), the neighbours and insertion point around an index or an entry, insertion points that
// keep the leftmost entry, a refused insertion inside an entry, and insertion by 64-bit key.
#include "../f2fs.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

// Ranges [10,20) [30,35) [40,41) [50,100), inserted out of order.
struct tree_fixture {
  f2fs_rb_entry e[4];
  struct rb_tree_root_cached root;
  f2fs_instance fs;
  f2fs_disk_super super;
};
tree_fixture tf;

void build(f2fs_instance *fs) {
  static const u32 ranges[4][2] = {{30, 5}, {50, 50}, {10, 10}, {40, 1}};
  tf.root = RB_ROOT_CACHED;
  static const u32 slot[4] = {1, 3, 0, 2};  // e[] holds the entries in range order
  for (u32 i = 0; i < 4; i++) {
    const u32 *r = ranges[i];
    f2fs_rb_entry *e = &tf.e[slot[i]];
    e->ofs = r[0];
    e->len = r[1];
    struct rb_tree_node *parent;
    bool leftmost;
    struct rb_tree_node **link = f2fs_rb_lookup_for_insert(fs, &tf.root, &parent, e->ofs, &leftmost);
    if (link) f2fs_rb_insert(&tf.root, e, parent, link, leftmost);
  }
}

f2fs_instance *test_fs() {
  memset(&tf.fs, 0, sizeof(tf.fs));
  memset(&tf.super, 0, sizeof(tf.super));
  tf.fs.super_record = &tf.super;
  strcpy(tf.fs.devname, "tree");
  return &tf.fs;
}

// -1: none; else the entry's index in e[] (ordered by range).
int which(const f2fs_rb_entry *e) { return e ? (int)(e - tf.e) : -1; }

void t_lookup(struct ktest *t) {
  f2fs_instance *fs = test_fs();
  build(fs);
  KT_EXPECT_EQ(t, which(rb_entry(tf.root.leftmost, f2fs_rb_entry, rb)), 0);
  struct lookup_case {
    u32 index;
    int cached, want;
  };
  static const lookup_case cases[] = {
      {9, -1, -1}, {10, -1, 0}, {19, -1, 0}, {20, -1, -1}, {34, -1, 1}, {40, -1, 2}, {41, -1, -1},
      {99, -1, 3}, {100, -1, -1}, {~0u, -1, -1},
      {55, 3, 3},  // the cached entry answers
      {12, 3, 0},  // a cached entry that does not contain the index is passed over
  };
  for (const lookup_case &c : cases)
    if (!KT_EXPECT_EQ(t, which(f2fs_rb_lookup(&tf.root, c.cached < 0 ? nullptr : &tf.e[c.cached], c.index)), c.want))
      ktest_note("index %u cached %d", c.index, c.cached);
}

void t_neighbours(struct ktest *t) {
  f2fs_instance *fs = test_fs();
  build(fs);
  struct neighbour_case {
    u32 index;
    bool force;
    int found, prev, next;
    bool has_link, leftmost;
  };
  static const neighbour_case cases[] = {
      {5, false, -1, -1, 0, true, true},     // before everything
      {25, false, -1, 0, 1, true, false},    // in the gap after the first entry
      {45, false, -1, 2, 3, true, false},
      {200, false, -1, 3, -1, true, false},  // after everything
      {10, false, 0, -1, -1, false, true},   // first block of the first entry: no previous one
      {30, false, 1, 0, -1, false, false},   // first block: previous only
      {34, false, 1, -1, 2, false, false},   // last block: next only
      {40, false, 2, 1, 3, false, false},    // a one-block entry is both
      {60, false, 3, -1, -1, false, false},  // inside: neither
      {60, true, 3, 2, -1, false, false},    // forced: both sides
  };
  for (const neighbour_case &c : cases) {
    f2fs_rb_entry *prev, *next;
    struct rb_tree_node **link, *parent;
    bool leftmost = !c.leftmost;
    int found = which(f2fs_rb_lookup_neighbours(&tf.root, nullptr, c.index, &prev, &next, &link, &parent, c.force,
                                                &leftmost));
    bool ok = KT_EXPECT_EQ(t, found, c.found) & KT_EXPECT_EQ(t, which(prev), c.prev) &
              KT_EXPECT_EQ(t, which(next), c.next) & KT_EXPECT_EQ(t, link != nullptr, c.has_link);
    if (c.has_link) ok &= KT_EXPECT_EQ(t, leftmost, c.leftmost) & KT_EXPECT_TRUE(t, parent != nullptr);
    if (!ok) ktest_note("index %u force %d", c.index, c.force);
  }
  // An empty tree has no entry, neighbours or insertion point.
  struct rb_tree_root_cached empty = RB_ROOT_CACHED;
  f2fs_rb_entry *prev = &tf.e[0], *next = &tf.e[0];
  struct rb_tree_node **link = &empty.root.node, *parent = &tf.e[0].rb;
  KT_EXPECT_TRUE(t, !f2fs_rb_lookup_neighbours(&empty, nullptr, 5, &prev, &next, &link, &parent, false, nullptr));
  KT_EXPECT_TRUE(t, !prev && !next && !link && !parent);
}

void t_insert_points(struct ktest *t) {
  f2fs_instance *fs = test_fs();
  build(fs);
  KT_EXPECT_TRUE(t, f2fs_rb_tree_consistent(fs, &tf.root));
  // Inside an entry there is no insertion point; the volume asks for a check.
  struct rb_tree_node *parent;
  bool leftmost;
  KT_EXPECT_TRUE(t, f2fs_rb_lookup_for_insert(fs, &tf.root, &parent, 55, &leftmost) == nullptr);
  KT_EXPECT_TRUE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  // A new first entry becomes the leftmost; erasing it hands the mark on.
  static f2fs_rb_entry first;
  first.ofs = 0;
  first.len = 5;
  struct rb_tree_node **link = f2fs_rb_lookup_for_insert(fs, &tf.root, &parent, 0, &leftmost);
  KT_ASSERT_TRUE(t, link != nullptr);
  KT_EXPECT_TRUE(t, leftmost);
  f2fs_rb_insert(&tf.root, &first, parent, link, leftmost);
  KT_EXPECT_TRUE(t, tf.root.leftmost == &first.rb);
  f2fs_rb_erase(&tf.root, &first);
  KT_EXPECT_EQ(t, which(rb_entry(tf.root.leftmost, f2fs_rb_entry, rb)), 0);
  // Entries ordered by 64-bit key: equal keys follow the present ones.
  static f2fs_rb_entry keyed[5];
  static const u64 keys[5] = {1ull << 40, 7, 1ull << 40, 3, ~0ull};
  struct rb_tree_root_cached kroot = RB_ROOT_CACHED;
  bool left_flags[5];
  for (u32 i = 0; i < 5; i++) {
    keyed[i].key = keys[i];
    struct rb_tree_node **l = f2fs_rb_lookup_key64(&kroot, &parent, keys[i], &left_flags[i]);
    f2fs_rb_insert(&kroot, &keyed[i], parent, l, left_flags[i]);
  }
  static const int order[5] = {3, 1, 0, 2, 4};
  u32 k = 0;
  for (struct rb_tree_node *n = rb_first(&kroot.root); n && k < 5; n = rb_next(n), k++)
    KT_EXPECT_EQ(t, (int)(rb_entry(n, f2fs_rb_entry, rb) - keyed), order[k]);
  KT_EXPECT_EQ(t, k, 5u);
  KT_EXPECT_TRUE(t, left_flags[0] && left_flags[1] && !left_flags[2] && left_flags[3] && !left_flags[4]);
  KT_EXPECT_TRUE(t, kroot.leftmost == &keyed[3].rb);
}

const struct ktest_case f2fs_tree_cases[] = {
    KTEST_CASE(t_lookup),
    KTEST_CASE(t_neighbours),
    KTEST_CASE(t_insert_points),
};

}  // namespace

KTEST_SUITE(f2fs_tree, f2fs_tree_cases);
