// Bad-block lists: merging touching ranges, splitting at 512, the
// acknowledgement of merged ranges, clearing with a split (and a full
// list refusing it), overlap checks, block units, and the attribute text.
#include "nolvo/badblocks.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

struct list_text {
  alignas(4096) char page[4096];
};

const char *shown(struct badblocks *bb, struct list_text *t, int unack = 0) {
  ssize_t n = badblocks_show(bb, t->page, unack);
  t->page[n > 0 ? n : 0] = 0;
  return t->page;
}

// Sets, merges and splits, each on a fresh list.
void t_set(struct ktest *t) {
  static struct list_text txt;
  struct {
    u64 s[3];
    int n[3];
    int ack[3];
    const char *want;
  } cases[] = {
      {{100, 110, 0}, {10, 10, 0}, {1, 1, 0}, "100 20\n"},               // touching ranges merge
      {{0, 0, 0}, {1000, 0, 0}, {1, 0, 0}, "0 512\n512 488\n"},           // split at 512
      {{100, 50, 0}, {10, 10, 0}, {1, 1, 0}, "50 10\n100 10\n"},           // sorted by start
      {{100, 90, 0}, {10, 10, 0}, {1, 1, 0}, "90 20\n"},                   // merged into the entry after
      {{100, 120, 110}, {10, 10, 10}, {1, 1, 1}, "100 30\n"},              // a gap filled joins both
      {{10, 20, 5}, {2, 2, 25}, {1, 1, 1}, "5 25\n"},                      // covering two entries keeps its end
      {{10, 600, 5}, {2, 2, 995}, {1, 1, 1}, "5 512\n517 483\n"},          // a split range swallows a later entry
      {{10, 30, 5}, {2, 512, 35}, {1, 1, 1}, "5 35\n40 502\n"},            // no overlap with an entry too long to join
      {{0, 20, 0}, {10, 2, 30}, {1, 1, 1}, "0 30\n"},                       // grown from its own start over an entry
  };
  for (auto &c : cases) {
    static struct badblocks bb;
    KT_ASSERT_EQ(t, badblocks_init(&bb, 1), 0);
    for (int i = 0; i < 3 && c.n[i]; i++) KT_EXPECT_EQ(t, badblocks_set(&bb, c.s[i], c.n[i], c.ack[i]), 0);
    KT_EXPECT_STREQ(t, shown(&bb, &txt), c.want);
    KT_EXPECT_EQ(t, bb.dirty, 1);
    badblocks_exit(&bb);
  }
  // Covering an acknowledged entry exactly, unacknowledged: the entry becomes unacknowledged.
  static struct badblocks bb;
  KT_ASSERT_EQ(t, badblocks_init(&bb, 1), 0);
  badblocks_set(&bb, 100, 20, 1);
  KT_EXPECT_EQ(t, bb.has_unacked, 0);
  badblocks_set(&bb, 100, 20, 0);
  KT_EXPECT_FALSE(t, BB_ACK(bb.entries[0]));
  KT_EXPECT_EQ(t, bb.has_unacked, 1);
  KT_EXPECT_STREQ(t, shown(&bb, &txt, 1), "100 20\n");
  bb.dirty = 0;
  ack_all_badblocks(&bb);
  KT_EXPECT_TRUE(t, BB_ACK(bb.entries[0]));
  KT_EXPECT_STREQ(t, shown(&bb, &txt, 1), "");
  badblocks_exit(&bb);
  // A disabled list records nothing.
  KT_ASSERT_EQ(t, badblocks_init(&bb, 0), 0);
  KT_EXPECT_EQ(t, badblocks_set(&bb, 1, 1, 1), 1);
  KT_EXPECT_EQ(t, badblocks_show(&bb, txt.page, 0), 0);
  badblocks_exit(&bb);
}

// Clearing the middle of an entry splits it; in a full list that fails with
// -28 and changes nothing.  A full list refuses new entries with 1.
void t_clear_and_full(struct ktest *t) {
  static struct list_text txt;
  static struct badblocks bb;
  KT_ASSERT_EQ(t, badblocks_init(&bb, 1), 0);
  badblocks_set(&bb, 100, 20, 1);
  KT_EXPECT_EQ(t, badblocks_clear(&bb, 103, 5), 0);
  KT_EXPECT_STREQ(t, shown(&bb, &txt), "100 3\n108 12\n");
  KT_EXPECT_EQ(t, badblocks_clear(&bb, 0, 110), 0);  // the head goes, the second entry is cut
  KT_EXPECT_STREQ(t, shown(&bb, &txt), "110 10\n");
  KT_EXPECT_EQ(t, badblocks_clear(&bb, 0, 1000), 0);
  KT_EXPECT_EQ(t, bb.used, 0);
  // 512 entries, one sector each with a gap.
  for (int i = 0; i < MAX_BADBLOCKS; i++) KT_ASSERT_EQ(t, badblocks_set(&bb, (u64)i * 40, 20, 1), 0);
  KT_EXPECT_EQ(t, bb.used, MAX_BADBLOCKS);
  KT_EXPECT_EQ(t, badblocks_set(&bb, 100000, 1, 1), 1);
  KT_EXPECT_EQ(t, badblocks_clear(&bb, 43, 5), -ENOSPC);
  KT_EXPECT_EQ(t, bb.used, MAX_BADBLOCKS);
  KT_EXPECT_EQ(t, BB_LEN(bb.entries[1]), 20u);
  KT_EXPECT_EQ(t, badblocks_clear(&bb, 40, 5), 0);  // the head of an entry: no split
  KT_EXPECT_EQ(t, BB_OFFSET(bb.entries[1]), 45u);
  // The text stops short of a page.
  KT_EXPECT_LE(t, badblocks_show(&bb, txt.page, 0), 4096);
  badblocks_exit(&bb);
}

// Overlap checks report the earliest overlapping entry and whether any is unacknowledged.
void t_check(struct ktest *t) {
  static struct badblocks bb;
  KT_ASSERT_EQ(t, badblocks_init(&bb, 1), 0);
  badblocks_set(&bb, 100, 20, 1);
  badblocks_set(&bb, 130, 10, 0);
  struct {
    u64 s;
    int n;
    int rv;
    u64 first;
    int len;
  } cases[] = {
      {95, 10, 1, 100, 20}, {0, 100, 0, 0, 0}, {120, 10, 0, 0, 0}, {119, 20, -1, 100, 20}, {135, 1, -1, 130, 10},
  };
  for (auto &c : cases) {
    u64 first = 0;
    int len = 0;
    KT_EXPECT_EQ(t, badblocks_check(&bb, c.s, c.n, &first, &len), c.rv);
    KT_EXPECT_EQ(t, first, c.first);
    KT_EXPECT_EQ(t, len, c.len);
  }
  badblocks_exit(&bb);
}

// Block units: a sector marks its whole block; clearing frees only whole blocks.
void t_block_shift(struct ktest *t) {
  static struct list_text txt;
  static struct badblocks bb;
  KT_ASSERT_EQ(t, badblocks_init(&bb, 1), 0);
  bb.block_shift = 3;
  KT_EXPECT_EQ(t, badblocks_set(&bb, 9, 1, 1), 0);
  KT_EXPECT_EQ(t, BB_OFFSET(bb.entries[0]), 1u);
  KT_EXPECT_EQ(t, BB_LEN(bb.entries[0]), 1u);
  KT_EXPECT_STREQ(t, shown(&bb, &txt), "8 8\n");
  KT_EXPECT_EQ(t, badblocks_clear(&bb, 9, 14), 0);  // sectors 9..22 hold no whole block 1
  KT_EXPECT_STREQ(t, shown(&bb, &txt), "8 8\n");
  KT_EXPECT_EQ(t, badblocks_clear(&bb, 8, 8), 0);
  KT_EXPECT_STREQ(t, shown(&bb, &txt), "");
  // Clearing inside one block of a longer entry leaves the entry whole.
  KT_EXPECT_EQ(t, badblocks_set(&bb, 0, 32, 1), 0);
  KT_EXPECT_EQ(t, badblocks_clear(&bb, 9, 2), 0);
  KT_EXPECT_STREQ(t, shown(&bb, &txt), "0 32\n");
  KT_EXPECT_EQ(t, bb.used, 1);
  badblocks_exit(&bb);
}

// The attribute text: two numbers, or two and a newline, with a length above 0.
void t_store(struct ktest *t) {
  static struct list_text txt;
  static struct badblocks bb;
  KT_ASSERT_EQ(t, badblocks_init(&bb, 1), 0);
  struct {
    const char *text;
    ssize_t want;
  } cases[] = {{"5 -1", -EINVAL}, {"5 3x", -EINVAL}, {"5", -EINVAL}, {"5 0\n", -EINVAL}, {"5 3\n", 4}, {"20 2", 4}};
  for (auto &c : cases) KT_EXPECT_EQ(t, badblocks_store(&bb, c.text, strlen(c.text), 0), c.want);
  KT_EXPECT_STREQ(t, shown(&bb, &txt), "5 3\n20 2\n");
  KT_EXPECT_EQ(t, badblocks_store(&bb, "40 1\n", 5, 1), 5);
  KT_EXPECT_STREQ(t, shown(&bb, &txt, 1), "40 1\n");
  badblocks_exit(&bb);
}

const struct ktest_case badblocks_cases[] = {
    KTEST_CASE(t_set), KTEST_CASE(t_clear_and_full), KTEST_CASE(t_check), KTEST_CASE(t_block_shift), KTEST_CASE(t_store),
};

} // namespace

KTEST_SUITE(badblocks, badblocks_cases);
