// Tests of the attribute-block cache: duplicates, find order and
// shareability, deletion under a user's reference, the second chance of a
// touched entry, the shrinker's callbacks, and the limits of a 10-bit
// cache (background trimming from 16384 entries, 64 at a time inline
// from 32768).
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/mbcache.h"

namespace {

u32 refs(const struct mb_cache_entry *e) { return (u32)atomic_read(&e->e_refs); }

} // namespace

static void t_mbcache_entries(struct ktest *t) {
  struct mb_cache *c = mb_cache_create(10);
  KT_ASSERT_TRUE(t, c);
  KT_EXPECT_EQ(t, c->c_entry_limit, 16384u);
  KT_EXPECT_EQ(t, mb_cache_entry_create(c, GFP_KERNEL, 7, 100, true), 0);
  KT_EXPECT_EQ(t, mb_cache_entry_create(c, GFP_KERNEL, 7, 100, true), -EBUSY);
  KT_EXPECT_EQ(t, c->c_entry_count, 1u);
  KT_EXPECT_EQ(t, mb_cache_entry_create(c, GFP_KERNEL, 7, 200, false), 0);
  KT_EXPECT_EQ(t, mb_cache_entry_create(c, GFP_KERNEL, 7, 300, true), 0);
  KT_EXPECT_EQ(t, mb_cache_entry_create(c, GFP_KERNEL, 8, 400, true), 0);
  // Shareable entries with the key, newest first; the unshareable one skipped.
  const u64 order[] = {300, 100};
  struct mb_cache_entry *e = mb_cache_entry_find_first(c, 7);
  for (u64 v : order) {
    KT_ASSERT_TRUE(t, e);
    KT_EXPECT_EQ(t, e->e_payload, v);
    KT_EXPECT_EQ(t, refs(e), 3u);
    e = mb_cache_entry_find_next(c, e);
  }
  KT_EXPECT_TRUE(t, !e);
  // get ignores shareability; a deleted entry lives on for its user.
  e = mb_cache_entry_get(c, 7, 200);
  KT_ASSERT_TRUE(t, e);
  KT_EXPECT_TRUE(t, !mb_cache_entry_get(c, 7, 999));
  mb_cache_entry_delete(c, 7, 200);
  KT_EXPECT_EQ(t, c->c_entry_count, 3u);
  KT_EXPECT_EQ(t, refs(e), 1u);
  KT_EXPECT_TRUE(t, !mb_cache_entry_get(c, 7, 200));
  mb_cache_entry_put(c, e);
  mb_cache_entry_delete(c, 7, 200);  // gone: nothing happens
  KT_EXPECT_EQ(t, mb_cache_entry_create(c, GFP_KERNEL, 7, 200, true), 0);
  mb_cache_destroy(c);
}

// A touched entry is moved to the tail once instead of being freed; each
// visited entry uses up one of the requested number.
static void t_mbcache_trim(struct ktest *t) {
  struct mb_cache *c = mb_cache_create(4);
  KT_ASSERT_TRUE(t, c);
  for (u32 k = 1; k <= 3; k++) KT_ASSERT_EQ(t, mb_cache_entry_create(c, GFP_KERNEL, k, k, true), 0);
  struct mb_cache_entry *a = mb_cache_entry_get(c, 1, 1);
  KT_ASSERT_TRUE(t, a);
  mb_cache_entry_touch(c, a);
  mb_cache_entry_put(c, a);
  KT_EXPECT_EQ(t, mb_cache_trim(c, 2), 1u);  // 1 recycled, 2 freed
  KT_EXPECT_TRUE(t, !mb_cache_entry_get(c, 2, 2));
  auto head = list_first_entry(&c->c_lru, struct mb_cache_entry, e_lru_link);
  KT_EXPECT_EQ(t, head->e_payload, 3u);
  // The shrinker: its count is the entry count, its scan trims.
  struct shrink_request req = {GFP_KERNEL, 0, 8, 0, nullptr};
  KT_EXPECT_EQ(t, c->c_shrinker.count_freeable(&c->c_shrinker, &req), 2u);
  // An entry held by a user is unlisted and unhashed but not counted as freed.
  struct mb_cache_entry *held = mb_cache_entry_get(c, 3, 3);
  KT_EXPECT_EQ(t, c->c_shrinker.scan_and_free(&c->c_shrinker, &req), 1u);
  KT_EXPECT_EQ(t, c->c_entry_count, 0u);
  KT_EXPECT_EQ(t, refs(held), 1u);
  KT_EXPECT_TRUE(t, !mb_cache_entry_get(c, 3, 3));
  mb_cache_entry_put(c, held);
  mb_cache_destroy(c);
}

// A 10-bit cache queues its trimming job once it holds 16384 entries and
// trims 64 entries inline at 32768.
static void t_mbcache_limits(struct ktest *t) {
  struct mb_cache *c = mb_cache_create(10);
  KT_ASSERT_TRUE(t, c);
  u32 key = 0;
  while (c->c_entry_count < c->c_entry_limit) {
    KT_ASSERT_EQ(t, mb_cache_entry_create(c, GFP_KERNEL, key, key, true), 0);
    key++;
  }
  KT_EXPECT_FALSE(t, work_pending(&c->c_trim_work));
  KT_ASSERT_EQ(t, mb_cache_entry_create(c, GFP_KERNEL, key, key, true), 0);
  key++;
  KT_EXPECT_TRUE(t, work_pending(&c->c_trim_work));
  cancel_work_sync(&c->c_trim_work);
  while (c->c_entry_count < 2 * c->c_entry_limit) {
    KT_ASSERT_EQ(t, mb_cache_entry_create(c, GFP_KERNEL, key, key, true), 0);
    key++;
  }
  cancel_work_sync(&c->c_trim_work);
  KT_ASSERT_EQ(t, c->c_entry_count, 32768u);
  KT_ASSERT_EQ(t, mb_cache_entry_create(c, GFP_KERNEL, key, key, true), 0);
  cancel_work_sync(&c->c_trim_work);
  // 64 trimmed inline, the oldest first (the queued job may have run
  // while the trim yielded, taking 1024 more).
  u32 gone = 32768u + 1 - c->c_entry_count;
  KT_EXPECT_TRUE(t, gone == 64 || gone == 64 + 1024);
  KT_EXPECT_TRUE(t, !mb_cache_entry_get(c, gone - 1, gone - 1));
  struct mb_cache_entry *e = mb_cache_entry_get(c, gone, gone);
  KT_EXPECT_TRUE(t, e);
  if (e) mb_cache_entry_put(c, e);
  // The job trims limit / 16 entries.
  u32 before = c->c_entry_count;
  c->c_trim_work.function(&c->c_trim_work);
  KT_EXPECT_EQ(t, c->c_entry_count, before - 1024);
  mb_cache_destroy(c);
}

// find_next from an entry deleted while its user held it starts over at
// the head of the key's chain; the deleted entry goes with that reference.
static void t_mbcache_find_after_delete(struct ktest *t) {
  struct mb_cache *c = mb_cache_create(4);
  KT_ASSERT_TRUE(t, c);
  for (u64 v = 1; v <= 3; v++) KT_ASSERT_EQ(t, mb_cache_entry_create(c, GFP_KERNEL, 5, v, true), 0);
  struct mb_cache_entry *e = mb_cache_entry_find_first(c, 5);
  KT_ASSERT_TRUE(t, e);
  KT_EXPECT_EQ(t, e->e_payload, 3u);
  e = mb_cache_entry_find_next(c, e);
  KT_ASSERT_TRUE(t, e);
  KT_EXPECT_EQ(t, e->e_payload, 2u);
  mb_cache_entry_delete(c, 5, 2);
  KT_EXPECT_EQ(t, refs(e), 1u);
  KT_EXPECT_EQ(t, c->c_entry_count, 2u);
  e = mb_cache_entry_find_next(c, e);
  KT_ASSERT_TRUE(t, e);
  KT_EXPECT_EQ(t, e->e_payload, 3u);
  KT_EXPECT_EQ(t, refs(e), 3u);
  e = mb_cache_entry_find_next(c, e);
  KT_ASSERT_TRUE(t, e);
  KT_EXPECT_EQ(t, e->e_payload, 1u);
  mb_cache_entry_put(c, e);
  mb_cache_destroy(c);
}

static const struct ktest_case mbcache_cases[] = {
    KTEST_CASE(t_mbcache_entries),
    KTEST_CASE(t_mbcache_trim),
    KTEST_CASE(t_mbcache_limits),
    KTEST_CASE(t_mbcache_find_after_delete),
};
KTEST_SUITE(mbcache, mbcache_cases);
