// The early general allocator: size classes, reuse after free, zeroing,
// reallocation, and kmalloc(0).
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"

// Allocates, dirties and frees blocks through the general allocator and checks what the next
// request gets back. The first case depends on a freed block being handed out again, the second on
// contents surviving a move and on a cache's live count following its objects.
static void t_alloc_free_reuse(struct ktest *t) {
  void *a = kmalloc(100, GFP_KERNEL);
  KT_ASSERT_TRUE(t, a != nullptr);
  KT_EXPECT_EQ(t, (unsigned long)a & 15, 0ul);
  KT_EXPECT_GE(t, ksize(a), (size_t)100);
  kfree(a);
  void *b = kmalloc(90, GFP_KERNEL);  // same class: the freed block comes back
  KT_EXPECT_EQ(t, b, a);
  kfree(b);
  kfree(b);  // a second free is ignored
  void *c = kmalloc(90, GFP_KERNEL), *d = kmalloc(90, GFP_KERNEL);
  KT_EXPECT_NE(t, c, d);
  // Fills the block with ones before freeing it, so the kzalloc below has stale bytes to clear if
  // it gets this block back.
  memset(c, 0xff, 90);
  kfree(c);
  unsigned char *z = (unsigned char *)kzalloc(90, GFP_KERNEL);
  bool zero = true;
  for (int i = 0; i < 90; i++) zero &= z[i] == 0;
  KT_EXPECT_TRUE(t, zero);
  kfree(z);
  kfree(d);
  KT_EXPECT_EQ(t, kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
  KT_EXPECT_TRUE(t, kmalloc(1u << 20, GFP_KERNEL) == nullptr);
  // The product is 2^32, which wraps to 0 in a 32-bit size_t; an unchecked multiply would then ask
  // for zero bytes.
  KT_EXPECT_TRUE(t, kmalloc_array(0x10000, 0x10000, GFP_KERNEL) == nullptr);
}

static void t_realloc_and_caches(struct ktest *t) {
  char *p = (char *)kmalloc(8, GFP_KERNEL);
  memcpy(p, "abcdefg", 8);
  // The eight bytes copied above include the terminator, so the string compare stays valid after
  // the move.
  char *q = (char *)krealloc(p, 300, GFP_KERNEL);
  KT_ASSERT_TRUE(t, q != nullptr);
  KT_EXPECT_STREQ(t, q, "abcdefg");
  kfree(q);
  struct kmem_cache *c = kmem_cache_create("test_cache", 24, 8, 0, nullptr);
  KT_ASSERT_TRUE(t, c != nullptr);
  void *o = kmem_cache_zalloc(c, GFP_KERNEL);
  KT_EXPECT_TRUE(t, o != nullptr);
  KT_EXPECT_EQ(t, c->live, 1l);
  kmem_cache_free(c, o);
  KT_EXPECT_EQ(t, c->live, 0l);
  kmem_cache_destroy(c);
}

static const struct ktest_case slab_early_cases[] = {KTEST_CASE(t_alloc_free_reuse), KTEST_CASE(t_realloc_and_caches)};
KTEST_SUITE(slab_early, slab_early_cases);
