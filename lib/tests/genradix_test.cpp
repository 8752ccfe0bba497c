// Generic radix trees: growth from empty through depths 1 and 2 keeping
// the old top as child 0, missing leaves read as null and skipped by the
// iterator, and preallocation by pages.
#include "nolvo/generic-radix-tree.h"
#include "nolvo/ktest.h"

static unsigned int depth(const struct __genradix *r) { return (unsigned int)(r->root & 3); }

static void t_genradix_growth(struct ktest *t) {
  struct __genradix r = {0};
  KT_EXPECT_EQ(t, __genradix_ptr(&r, 0), (void *)nullptr);
  u32 *p0 = (u32 *)__genradix_ptr_alloc(&r, 0, GFP_KERNEL);
  KT_ASSERT_TRUE(t, p0 != nullptr);
  KT_EXPECT_EQ(t, depth(&r), 0u);
  KT_EXPECT_EQ(t, *p0, 0u);  // zeroed
  *p0 = 0x1234;
  unsigned long leaf0 = r.root;
  KT_EXPECT_EQ(t, __genradix_ptr(&r, 4096), (void *)nullptr);  // beyond a depth-0 tree
  u8 *p1 = (u8 *)__genradix_ptr_alloc(&r, 4096 + 8, GFP_KERNEL);
  KT_ASSERT_TRUE(t, p1 != nullptr);
  KT_EXPECT_EQ(t, depth(&r), 1u);
  KT_EXPECT_EQ(t, ((unsigned long *)(r.root & ~3ul))[0], leaf0);  // the old leaf is child 0
  KT_EXPECT_EQ(t, __genradix_ptr(&r, 0), (void *)p0);
  KT_EXPECT_EQ(t, __genradix_ptr(&r, 4096 + 8), (void *)p1);
  KT_EXPECT_EQ(t, __genradix_ptr(&r, 3 * 4096), (void *)nullptr);  // in range, leaf missing
  // 5 MiB needs depth 2; what was stored stays reachable.
  u32 *far = (u32 *)__genradix_ptr_alloc(&r, 5u << 20, GFP_KERNEL);
  KT_ASSERT_TRUE(t, far != nullptr);
  KT_EXPECT_EQ(t, depth(&r), 2u);
  KT_EXPECT_EQ(t, *(u32 *)__genradix_ptr(&r, 0), 0x1234u);
  KT_EXPECT_EQ(t, __genradix_ptr_alloc(&r, 5u << 20, GFP_KERNEL), (void *)far);  // no second page
  u32 *top = (u32 *)__genradix_ptr_alloc(&r, 0xfffffffcu, GFP_KERNEL);
  KT_EXPECT_TRUE(t, top != nullptr);

  // The iterator: objects of 16 bytes, 256 per page.
  struct genradix_iter it = {4096 + 4096 - 16, (4096 + 4096 - 16) / 16};
  KT_EXPECT_EQ(t, __genradix_iter_peek(&it, &r, 256), (void *)(p1 - 8 + 4096 - 16));
  it.byte_offset += 16;  // into the missing leaves after page 1
  it.object_index++;
  KT_EXPECT_EQ(t, __genradix_iter_peek(&it, &r, 256), (void *)far);
  KT_EXPECT_EQ(t, it.byte_offset, 5u << 20);
  KT_EXPECT_EQ(t, it.object_index, (5u << 20) / 4096 * 256);
  it.byte_offset = (5u << 20) + 4096;
  KT_EXPECT_EQ(t, __genradix_iter_peek(&it, &r, 256), (void *)((u8 *)top - 4096 + 4));
  it.byte_offset = 0xfffff000u + 4096 - 1;
  KT_EXPECT_TRUE(t, __genradix_iter_peek(&it, &r, 256) != nullptr);
  __genradix_free(&r);
  KT_EXPECT_EQ(t, r.root, 0ul);
}

static void t_genradix_prealloc(struct ktest *t) {
  struct __genradix r = {0};
  KT_ASSERT_EQ(t, __genradix_prealloc(&r, 10000, GFP_KERNEL), 0);
  KT_EXPECT_TRUE(t, __genradix_ptr(&r, 0) != nullptr);
  KT_EXPECT_TRUE(t, __genradix_ptr(&r, 4096) != nullptr);
  KT_EXPECT_TRUE(t, __genradix_ptr(&r, 8192) != nullptr);
  KT_EXPECT_EQ(t, __genradix_ptr(&r, 12288), (void *)nullptr);
  __genradix_free(&r);
}

static const struct ktest_case genradix_cases[] = {KTEST_CASE(t_genradix_growth), KTEST_CASE(t_genradix_prealloc)};
KTEST_SUITE(genradix, genradix_cases);
