// Slab caches and the general allocator: the size-class table, kmalloc(0),
// merging, destruction with live objects, reuse, zeroing, large requests.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_types.h"
#include "nolvo/string.h"

static unsigned int expected_class(size_t n) {
  if (n <= 8) return 8;
  if (n <= 16) return 16;
  if (n <= 32) return 32;
  if (n <= 64) return 64;
  if (n <= 96) return 96;
  if (n <= 128) return 128;
  if (n <= 192) return 192;
  unsigned int s = 256;
  while (s < n) s *= 2;
  return s;
}

static void t_size_classes(struct ktest *t) {
  unsigned int bad = 0;
  for (size_t n = 1; n <= 8192; n++) {
    struct kmem_cache *c = kmalloc_class_for(n, GFP_KERNEL);
    if (!c || c->object_size != expected_class(n)) {
      if (!bad++) KT_FAIL(t, "size %u: class %u", (unsigned)n, c ? c->object_size : 0);
    }
  }
  KT_EXPECT_EQ(t, bad, 0u);
  static const struct {
    size_t size;
    const char *name;
  } named[] = {{65, "kmalloc-96"}, {96, "kmalloc-96"}, {97, "kmalloc-128"}, {129, "kmalloc-192"},
               {192, "kmalloc-192"}, {193, "kmalloc-256"}, {8192, "kmalloc-8k"}, {1, "kmalloc-8"}};
  for (auto &e : named) KT_EXPECT_STREQ(t, kmalloc_class_for(e.size, GFP_KERNEL)->name, e.name);
  KT_EXPECT_STREQ(t, kmalloc_class_for(100, GFP_KERNEL | __GFP_RECLAIMABLE)->name, "kmalloc-rcl-128");
  KT_EXPECT_STREQ(t, kmalloc_class_for(2000, GFP_KERNEL | GFP_DMA)->name, "dma-kmalloc-2k");
}

static void t_zero_and_large(struct ktest *t) {
  void *z = kmalloc(0, GFP_KERNEL);
  KT_EXPECT_EQ(t, z, ZERO_SIZE_PTR);
  KT_EXPECT_EQ(t, ksize(z), (size_t)0);
  kfree(z);
  char *big = (char *)kmalloc(8193, GFP_KERNEL);
  KT_ASSERT_TRUE(t, big != nullptr);
  KT_EXPECT_EQ(t, (unsigned long)big & (PAGE_SIZE - 1), 0ul);
  KT_EXPECT_EQ(t, ksize(big), (size_t)16384);
  memset(big, 0x5a, 8193);
  kfree(big);
  KT_EXPECT_TRUE(t, kmalloc_array(0x10000, 0x10000, GFP_KERNEL) == nullptr);
}

static void t_reuse_zero_realloc(struct ktest *t) {
  void *a = kmalloc(100, GFP_KERNEL);
  KT_ASSERT_TRUE(t, a != nullptr);
  KT_EXPECT_EQ(t, ksize(a), (size_t)128);
  kfree(a);
  void *b = kmalloc(120, GFP_KERNEL);  // same class, last freed comes back first
  KT_EXPECT_EQ(t, b, a);
  memset(b, 0xff, 128);
  kfree(b);
  unsigned char *zp = (unsigned char *)kzalloc(128, GFP_KERNEL);
  bool zero = true;
  for (int i = 0; i < 128; i++) zero &= zp[i] == 0;
  KT_EXPECT_TRUE(t, zero);
  char *r = (char *)krealloc(zp, 100, GFP_KERNEL);
  KT_EXPECT_EQ(t, (void *)r, (void *)zp);
  memcpy(r, "abcdefg", 8);
  char *q = (char *)krealloc(r, 300, GFP_KERNEL);
  KT_ASSERT_TRUE(t, q != nullptr);
  KT_EXPECT_STREQ(t, q, "abcdefg");
  KT_EXPECT_EQ(t, ksize(q), (size_t)512);
  kfree(q);
  char *d = kstrdup("hello", GFP_KERNEL);
  KT_EXPECT_STREQ(t, d, "hello");
  kfree(d);
}

static void t_many_objects(struct ktest *t) {
  // Several slabs' worth: objects are distinct, aligned and survive freeing
  // in a different order.
  static void *objs[600];
  struct kmem_cache *c = kmem_cache_create("slab_test_many", 200, 0, 0, nullptr);
  KT_ASSERT_TRUE(t, c != nullptr);
  bool ok = true;
  for (unsigned int i = 0; i < ARRAY_SIZE(objs); i++) {
    objs[i] = kmem_cache_alloc(c, GFP_KERNEL);
    ok &= objs[i] != nullptr && ((unsigned long)objs[i] & 7) == 0;
    if (objs[i]) memset(objs[i], (int)i, 200);
  }
  KT_EXPECT_TRUE(t, ok);
  for (unsigned int i = 0; i < ARRAY_SIZE(objs); i++) ok &= ((unsigned char *)objs[i])[199] == (unsigned char)i;
  KT_EXPECT_TRUE(t, ok);
  KT_EXPECT_EQ(t, c->live, (long)ARRAY_SIZE(objs));
  for (unsigned int i = 0; i < ARRAY_SIZE(objs); i += 2) kmem_cache_free(c, objs[i]);
  for (unsigned int i = 1; i < ARRAY_SIZE(objs); i += 2) kmem_cache_free(c, objs[i]);
  KT_EXPECT_EQ(t, c->live, 0l);
  kmem_cache_destroy(c);
}

static int ctor_calls;
static void count_ctor(void *p) {
  ctor_calls++;
  *(int *)p = 42;
}

static void t_merge_aliases(struct ktest *t) {
  struct kmem_cache *base = kmem_cache_create("slab_test_64", 64, 0, 0, nullptr);
  KT_ASSERT_TRUE(t, base != nullptr);
  struct kmem_cache *m60 = kmem_cache_create("slab_test_60", 60, 0, 0, nullptr);
  KT_EXPECT_EQ(t, m60, base);
  // 56 bytes stay 56 after alignment: 8 bytes of waste, no merge.
  struct kmem_cache *m59 = kmem_cache_create("slab_test_56", 56, 0, 0, nullptr);
  KT_EXPECT_NE(t, m59, base);
  KT_EXPECT_NE(t, m59, kmalloc_class_for(64, GFP_KERNEL));
  struct kmem_cache *withctor = kmem_cache_create("slab_test_ctor", 64, 0, 0, count_ctor);
  KT_EXPECT_NE(t, withctor, base);
  struct kmem_cache *wl = kmem_cache_create_usercopy("slab_test_wl", 64, 0, 0, 0, 64, nullptr);
  KT_EXPECT_NE(t, wl, base);
  KT_EXPECT_NE(t, kmem_cache_create("slab_test_wl2", 64, 0, 0, nullptr), wl);
  int *o = (int *)kmem_cache_alloc(withctor, GFP_KERNEL);
  KT_EXPECT_EQ(t, *o, 42);
  KT_EXPECT_GT(t, ctor_calls, 0);
  kmem_cache_free(withctor, o);
  kmem_cache_destroy(withctor);
  kmem_cache_destroy(wl);
  kmem_cache_destroy(m59);
  kmem_cache_destroy(m60);  // only a reference
  void *x = kmem_cache_alloc(base, GFP_KERNEL);
  KT_EXPECT_TRUE(t, x != nullptr);
  kmem_cache_free(base, x);
  kmem_cache_destroy(base);
  static char capbuf[2048];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, capbuf, sizeof(capbuf));
  struct kmem_cache *bad = kmem_cache_create("slab_test_bad", 64, 0, 0x1, nullptr);
  ktest_capture_end(&cap);
  capbuf[sizeof(capbuf) - 1] = 0;
  KT_EXPECT_TRUE(t, bad == nullptr);
  KT_EXPECT_TRUE(t, strstr(capbuf, "kmem_cache_create(slab_test_bad) failed with error -22") != nullptr);
}

static void t_destroy_with_objects(struct ktest *t) {
  struct kmem_cache *c = kmem_cache_create("slab_test_live", 48, 0, SLAB_HWCACHE_ALIGN, count_ctor);
  KT_ASSERT_TRUE(t, c != nullptr);
  void *o = kmem_cache_alloc(c, GFP_KERNEL);
  static char capbuf[2048];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, capbuf, sizeof(capbuf));
  kmem_cache_destroy(c);
  ktest_capture_end(&cap);
  capbuf[sizeof(capbuf) - 1] = 0;
  KT_EXPECT_TRUE(t, strstr(capbuf, "kmem_cache_destroy slab_test_live: Slab cache still has objects") != nullptr);
  // The cache is kept and still works.
  kmem_cache_free(c, o);
  KT_EXPECT_EQ(t, c->live, 0l);
  c->refcount = 1;
  kmem_cache_destroy(c);
}

static void t_formatted(struct ktest *t) {
  char *s = kasprintf(GFP_KERNEL, "%s-%d", "slab", 42);
  KT_ASSERT_TRUE(t, s != nullptr);
  KT_EXPECT_STREQ(t, s, "slab-42");
  KT_EXPECT_EQ(t, ksize(s), (size_t)8);
  kfree(s);
}

static void t_bulk_and_shrink(struct ktest *t) {
  struct kmem_cache *c = kmem_cache_create("slab_test_bulk", 1000, 0, 0, count_ctor);
  KT_ASSERT_TRUE(t, c != nullptr);
  static void *objs[100];
  KT_EXPECT_EQ(t, kmem_cache_alloc_bulk(c, GFP_KERNEL, ARRAY_SIZE(objs), objs), (int)ARRAY_SIZE(objs));
  KT_EXPECT_EQ(t, c->live, (long)ARRAY_SIZE(objs));
  kmem_cache_free_bulk(c, ARRAY_SIZE(objs), objs);
  KT_EXPECT_EQ(t, c->live, 0l);
  KT_EXPECT_EQ(t, kmem_cache_shrink(c), 0);
  KT_EXPECT_EQ(t, c->cache_node->partial_count, 0ul);
  kmem_cache_destroy(c);
  char *s = (char *)kmalloc(40, GFP_KERNEL);
  KT_ASSERT_TRUE(t, s != nullptr);
  kfree_sensitive(s);
  kfree_sensitive(nullptr);
}

static const struct ktest_case slab_cases[] = {
    KTEST_CASE(t_bulk_and_shrink),
    KTEST_CASE(t_size_classes), KTEST_CASE(t_zero_and_large),      KTEST_CASE(t_reuse_zero_realloc),
    KTEST_CASE(t_many_objects), KTEST_CASE(t_merge_aliases), KTEST_CASE(t_destroy_with_objects),
    KTEST_CASE(t_formatted),
};
KTEST_SUITE(slab, slab_cases);
