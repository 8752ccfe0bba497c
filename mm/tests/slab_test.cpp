// Slab caches and the general allocator: the size-class table, kmalloc(0),
// merging, destruction with live objects, reuse, zeroing, large requests.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_types.h"
#include "nolvo/string.h"
#include "nolvo/vmstat.h"
#include "nolvo/page-flags.h"
#include "nolvo/workqueue.h"
#include "nolvo/cpuhotplug.h"

// Drives the allocator through its public calls, then reads the cache records behind them (live
// count, slab count, partial list, packed order and object count) to see that the bookkeeping
// agrees. Several cases create a cache with a constructor or a copy whitelist, which keeps it from
// merging, so its counters belong to that case alone. Messages are captured around the call
// expected to print them, and refused copies are caught as traps. expected_class works out a
// size's class independently of the allocator: 300 passes the fixed steps, then 256 doubles once
// to 512.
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

// Compares the allocator's choice with expected_class for each size from 1 to 8192, the largest
// size that still has a class.
static void t_size_classes(struct ktest *t) {
  unsigned int bad = 0;
  for (size_t n = 1; n <= 8192; n++) {
    struct kmem_cache *c = kmalloc_class_for(n, GFP_KERNEL);
    if (!c || c->object_size != expected_class(n)) {
      // Only the first mismatch is printed, as one wrong table entry can spoil thousands of sizes;
      // the total is checked after the loop.
      if (!bad++) KT_FAIL(t, "size %u: class %u", (unsigned)n, c ? c->object_size : 0);
    }
  }
  KT_EXPECT_EQ(t, bad, 0u);
  static const struct {
    size_t size;
    const char *name;
  } named[] = {{65, "kmalloc-96"}, {96, "kmalloc-96"}, {97, "kmalloc-128"}, {129, "kmalloc-192"},
               {192, "kmalloc-192"}, {193, "kmalloc-256"}, {8192, "kmalloc-8k"}, {1, "kmalloc-8"}};
  // The sizes sit on both sides of a class edge: 96 still fits kmalloc-96, while 97 moves on to
  // kmalloc-128.
  for (auto &e : named) KT_EXPECT_STREQ(t, kmalloc_class_for(e.size, GFP_KERNEL)->name, e.name);
  // The flags pick the family and the size picks the class within it, so 100 bytes still lands in
  // a 128-byte class here.
  KT_EXPECT_STREQ(t, kmalloc_class_for(100, GFP_KERNEL | __GFP_RECLAIMABLE)->name, "kmalloc-rcl-128");
  KT_EXPECT_STREQ(t, kmalloc_class_for(2000, GFP_KERNEL | GFP_DMA)->name, "dma-kmalloc-2k");
}

static void t_zero_and_large(struct ktest *t) {
  void *z = kmalloc(0, GFP_KERNEL);
  KT_EXPECT_EQ(t, z, ZERO_SIZE_PTR);
  KT_EXPECT_EQ(t, ksize(z), (size_t)0);
  kfree(z);
  // One byte more than the largest class, so the request is served in whole pages: 8193 bytes need
  // three 4096-byte pages, rounded up to a block of four, which is the 16384 that ksize reports.
  char *big = (char *)kmalloc(8193, GFP_KERNEL);
  KT_ASSERT_TRUE(t, big != nullptr);
  KT_EXPECT_EQ(t, (unsigned long)big & (PAGE_SIZE - 1), 0ul);
  KT_EXPECT_EQ(t, ksize(big), (size_t)16384);
  memset(big, 0x5a, 8193);
  kfree(big);
  // 0x10000 * 0x10000 is 2^32, which is 0 in a 32-bit size_t. Without the overflow check this
  // would turn into kmalloc(0) and return ZERO_SIZE_PTR, which is not null.
  KT_EXPECT_TRUE(t, kmalloc_array(0x10000, 0x10000, GFP_KERNEL) == nullptr);
}

static void t_reuse_zero_realloc(struct ktest *t) {
  void *a = kmalloc(100, GFP_KERNEL);
  KT_ASSERT_TRUE(t, a != nullptr);
  KT_EXPECT_EQ(t, ksize(a), (size_t)128);
  kfree(a);
  void *b = kmalloc(120, GFP_KERNEL);  // same class, last freed comes back first
  KT_EXPECT_EQ(t, b, a);
  // Dirties all 128 usable bytes, not just the 120 asked for, so the kzalloc below must clear the
  // whole block if it is handed this one again.
  memset(b, 0xff, 128);
  kfree(b);
  unsigned char *zp = (unsigned char *)kzalloc(128, GFP_KERNEL);
  bool zero = true;
  for (int i = 0; i < 128; i++) zero &= zp[i] == 0;
  KT_EXPECT_TRUE(t, zero);
  // 100 bytes still fit the 128-byte block, so krealloc has no need to move it and returns the
  // same pointer.
  char *r = (char *)krealloc(zp, 100, GFP_KERNEL);
  KT_EXPECT_EQ(t, (void *)r, (void *)zp);
  memcpy(r, "abcdefg", 8);
  // 300 bytes do not fit in 128, so the contents move to a 512-byte block. The old block belongs
  // to krealloc from here on, and only q is freed.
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
    // Stamps each object with the low byte of its index, so index 300 writes 44. An overlap with a
    // neighbour would overwrite the neighbour's stamp.
    if (objs[i]) memset(objs[i], (int)i, 200);
  }
  KT_EXPECT_TRUE(t, ok);
  // Reads the last byte of each object only after all of them were written, so a later write that
  // ran into an earlier object shows up here.
  for (unsigned int i = 0; i < ARRAY_SIZE(objs); i++) ok &= ((unsigned char *)objs[i])[199] == (unsigned char)i;
  KT_EXPECT_TRUE(t, ok);
  KT_EXPECT_EQ(t, c->live, (long)ARRAY_SIZE(objs));
  // Freeing the even entries first and the odd ones afterwards leaves slabs partly used in
  // between, instead of emptying them one after another.
  for (unsigned int i = 0; i < ARRAY_SIZE(objs); i += 2) kmem_cache_free(c, objs[i]);
  for (unsigned int i = 1; i < ARRAY_SIZE(objs); i += 2) kmem_cache_free(c, objs[i]);
  KT_EXPECT_EQ(t, c->live, 0l);
  kmem_cache_destroy(c);
}

// Counts constructor runs for all the cases that use count_ctor. It is never reset, so the value
// carries over from one case to the next.
static int ctor_calls;
// Leaves a known value in the object that a test can look for after allocation. Passing a
// constructor also keeps a cache from being merged with others.
static void count_ctor(void *p) {
  ctor_calls++;
  *(int *)p = 42;
}

static void t_merge_aliases(struct ktest *t) {
  struct kmem_cache *base = kmem_cache_create("slab_test_64", 64, 0, 0, nullptr);
  KT_ASSERT_TRUE(t, base != nullptr);
  // 60 bytes rounded up to the alignment take 64, the same stride as base, so the call returns
  // base itself with one more reference.
  struct kmem_cache *m60 = kmem_cache_create("slab_test_60", 60, 0, 0, nullptr);
  KT_EXPECT_EQ(t, m60, base);
  // 56 bytes stay 56 after alignment: 8 bytes of waste, no merge.
  struct kmem_cache *m59 = kmem_cache_create("slab_test_56", 56, 0, 0, nullptr);
  KT_EXPECT_NE(t, m59, base);
  KT_EXPECT_NE(t, m59, kmalloc_class_for(64, GFP_KERNEL));
  struct kmem_cache *withctor = kmem_cache_create("slab_test_ctor", 64, 0, 0, count_ctor);
  KT_EXPECT_NE(t, withctor, base);
  // The last numbers are the whitelist's offset and size. A cache with a whitelist must stay
  // apart, or the plain caches sharing it would get the same copy permission.
  struct kmem_cache *wl = kmem_cache_create_usercopy("slab_test_wl", 64, 0, 0, 0, 64, nullptr);
  KT_EXPECT_NE(t, wl, base);
  // Checks the other direction too: a plain cache created later must not be merged into the
  // whitelisted one.
  KT_EXPECT_NE(t, kmem_cache_create("slab_test_wl2", 64, 0, 0, nullptr), wl);
  int *o = (int *)kmem_cache_alloc(withctor, GFP_KERNEL);
  KT_EXPECT_EQ(t, *o, 42);
  KT_EXPECT_GT(t, ctor_calls, 0);
  kmem_cache_free(withctor, o);
  kmem_cache_destroy(withctor);
  kmem_cache_destroy(wl);
  kmem_cache_destroy(m59);
  kmem_cache_destroy(m60);  // only a reference
  // base must still hand out objects after its alias was destroyed, since that dropped one
  // reference and not the cache.
  void *x = kmem_cache_alloc(base, GFP_KERNEL);
  KT_EXPECT_TRUE(t, x != nullptr);
  kmem_cache_free(base, x);
  kmem_cache_destroy(base);
  static char capbuf[2048];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, capbuf, sizeof(capbuf));
  struct kmem_cache *bad = kmem_cache_create("slab_test_bad", 64, 0, 0x1, nullptr);
  ktest_capture_end(&cap);
  // Guarantees a terminator before strstr scans the buffer, even if the captured text filled it.
  capbuf[sizeof(capbuf) - 1] = 0;
  KT_EXPECT_TRUE(t, bad == nullptr);
  // Error -22 is -EINVAL: creation refuses the flag value 0x1 and reports the cache by name.
  KT_EXPECT_TRUE(t, strstr(capbuf, "kmem_cache_create(slab_test_bad) failed with error -22") != nullptr);
}

static void t_destroy_with_objects(struct ktest *t) {
  // The constructor keeps this cache from merging. In a merged cache the destroy below would only
  // drop a reference and never reach the check for live objects.
  struct kmem_cache *c = kmem_cache_create("slab_test_live", 48, 0, SLAB_HWCACHE_ALIGN, count_ctor);
  KT_ASSERT_TRUE(t, c != nullptr);
  void *o = kmem_cache_alloc(c, GFP_KERNEL);
  static char capbuf[2048];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, capbuf, sizeof(capbuf));
  // o is still allocated here, so the destroy has to complain and leave the cache in place;
  // freeing its slabs would pull the memory from under o.
  kmem_cache_destroy(c);
  ktest_capture_end(&cap);
  capbuf[sizeof(capbuf) - 1] = 0;
  KT_EXPECT_TRUE(t, strstr(capbuf, "kmem_cache_destroy slab_test_live: Slab cache still has objects") != nullptr);
  // The cache is kept and still works.
  kmem_cache_free(c, o);
  KT_EXPECT_EQ(t, c->live, 0l);
  // Puts back a single reference so that the next destroy counts as the last one and, with no live
  // objects left, can tear the cache down.
  c->refcount = 1;
  kmem_cache_destroy(c);
}

static void t_formatted(struct ktest *t) {
  char *s = kasprintf(GFP_KERNEL, "%s-%d", "slab", 42);
  KT_ASSERT_TRUE(t, s != nullptr);
  KT_EXPECT_STREQ(t, s, "slab-42");
  // "slab-42" has seven characters and a terminator, exactly 8 bytes. A result of 16 would mean
  // that kasprintf asked for more than the string needs.
  KT_EXPECT_EQ(t, ksize(s), (size_t)8);
  kfree(s);
}

static void t_bulk_and_shrink(struct ktest *t) {
  struct kmem_cache *c = kmem_cache_create("slab_test_bulk", 1000, 0, 0, count_ctor);
  KT_ASSERT_TRUE(t, c != nullptr);
  static void *objs[100];
  // The bulk call returns the number of objects it delivered, so anything but 100 is a failure.
  KT_EXPECT_EQ(t, kmem_cache_alloc_bulk(c, GFP_KERNEL, ARRAY_SIZE(objs), objs), (int)ARRAY_SIZE(objs));
  KT_EXPECT_EQ(t, c->live, (long)ARRAY_SIZE(objs));
  kmem_cache_free_bulk(c, ARRAY_SIZE(objs), objs);
  KT_EXPECT_EQ(t, c->live, 0l);
  KT_EXPECT_EQ(t, kmem_cache_shrink(c), 0);
  // With all 100 objects returned, the slabs are empty and shrinking must leave none on the
  // partial list, not even those that min_partial would normally keep.
  KT_EXPECT_EQ(t, c->cache_node->partial_count, 0ul);
  kmem_cache_destroy(c);
  char *s = (char *)kmalloc(40, GFP_KERNEL);
  KT_ASSERT_TRUE(t, s != nullptr);
  kfree_sensitive(s);
  kfree_sensitive(nullptr);
}


// An object may lie in any page of a multi-page slab. Going to the compound head gives one page
// per slab, so two objects share a slab exactly when their results are equal.
static struct page *slab_of(const void *p) { return compound_head(virt_to_page(p)); }

// Layout rules: free-pointer placement, stride and slab order.
static void t_layout(struct ktest *t) {
  // The first three columns go into the layout and the rest is expected back. Without a
  // constructor the free pointer sits at half the object, rounded down to pointer alignment: 700 /
  // 2 = 350 becomes 348. The object count is the slab's bytes divided by the stride: 4096 / 40 =
  // 102, and 8192 / 700 = 11 at order 1.
  static const struct {
    unsigned int object, align;
    bool ctor;
    unsigned int size, free_ptr, order, objects;
  } cases[] = {
      {32, 8, false, 32, 16, 0, 128},   // free pointer in the middle of the object
      {30, 8, true, 40, 32, 0, 102},    // after the object: 32 + 4, aligned to 8
      {700, 4, false, 700, 348, 1, 11}, // order 0 cannot hold 8; 492 bytes left over
      {4096, 8, false, 4096, 2048, 3, 8},
  };
  for (auto &e : cases) {
    static struct kmem_cache c;
    // The record is static and used again for each row, so what the previous layout left in it
    // must be wiped first.
    memset(&c, 0, sizeof(c));
    c.name = "slab_test_layout";
    c.object_size = e.object;
    c.align = e.align;
    // Address 1 only has to be non-null to select the constructor layout. No object is allocated
    // from this cache, so it is not called.
    c.ctor = e.ctor ? (void (*)(void *))1 : nullptr;
    KT_ASSERT_EQ(t, slab_layout_cache(&c, 0), 0);
    KT_EXPECT_EQ(t, c.size, e.size);
    KT_EXPECT_EQ(t, c.free_ptr_offset, e.free_ptr);
    // The order is in the upper 16 bits and the object count in the lower 16, so order 1 with 11
    // objects reads 0x1000b.
    KT_EXPECT_EQ(t, c.order_objects >> 16, e.order);
    KT_EXPECT_EQ(t, c.order_objects & 0xffff, e.objects);
    // The smallest usable order need only hold one object. The 4096-byte row prefers order 3 but
    // still fits a single page, so 0 is expected there as well.
    KT_EXPECT_EQ(t, c.min_order_objects >> 16, e.size > 4096 ? 1u : 0u);
    KT_EXPECT_TRUE(t, c.min_partial >= 5 && c.min_partial <= 10);
    // Must come before the next round's memset, which would erase what the release needs to find.
    slab_release(&c);
  }
}

// Frees every object of objs[] that lives in slab pg, leaving `keep`.
static unsigned int free_from_slab(struct kmem_cache *c, void **objs, unsigned int n, struct page *pg,
                                   unsigned int keep) {
  // Counts the slab's remaining objects first, so that keep is the number left behind and not the
  // number freed. With 64 present and keep at 34, the second loop frees 30 and stops.
  unsigned int freed = 0, in_slab = 0;
  for (unsigned int i = 0; i < n; i++)
    if (objs[i] && slab_of(objs[i]) == pg) in_slab++;
  for (unsigned int i = 0; i < n && in_slab > keep; i++) {
    if (!objs[i] || slab_of(objs[i]) != pg) continue;
    kmem_cache_free(c, objs[i]);
    // Clears the entry so that a later pass over the same array neither counts nor frees the
    // object again.
    objs[i] = nullptr;
    in_slab--;
    freed++;
  }
  return freed;
}

// An emptied partial slab is kept while the node holds fewer than
// min_partial partial slabs, freed once it holds that many.
static void t_min_partial(struct ktest *t) {
  // Whitelisting the whole object keeps the cache unmerged, which the exact slab counts below
  // depend on.
  struct kmem_cache *c = kmem_cache_create_usercopy("slab_test_partial", 1024, 0, 0, 0, 1024, nullptr);
  KT_ASSERT_TRUE(t, c != nullptr);
  unsigned int per = c->order_objects & 0xffff;
  static void *objs[64];
  unsigned int n = 3 * per;
  KT_ASSERT_TRUE(t, n <= ARRAY_SIZE(objs));
  for (unsigned int i = 0; i < n; i++) objs[i] = kmem_cache_alloc(c, GFP_KERNEL);
  // A new cache fills one slab before it starts the next, so entries 0, per and 2 * per are the
  // first objects of three different slabs. The assertion below checks this before anything relies
  // on it.
  struct page *a = slab_of(objs[0]), *b = slab_of(objs[per]);
  KT_ASSERT_TRUE(t, a != b && slab_of(objs[2 * per]) != b);
  KT_EXPECT_EQ(t, c->slab_count, 3ul);
  free_from_slab(c, objs, n, a, per - 1);  // full -> partial
  free_from_slab(c, objs, n, b, per - 1);
  // Only the two slabs with a free object count as partial; the third is still full.
  KT_EXPECT_EQ(t, c->cache_node->partial_count, 2ul);
  free_from_slab(c, objs, n, a, 0);  // empty, but 2 < min_partial: kept
  KT_EXPECT_EQ(t, c->cache_node->partial_count, 2ul);
  KT_EXPECT_EQ(t, c->slab_count, 3ul);
  // Lowers the limit to the present partial count. Two is no longer fewer than min_partial, so the
  // slab emptied next is released instead of kept.
  c->min_partial = 2;
  free_from_slab(c, objs, n, b, 0);  // empty with 2 partial slabs: freed
  KT_EXPECT_EQ(t, c->cache_node->partial_count, 1ul);
  KT_EXPECT_EQ(t, c->slab_count, 2ul);
  // The entries of slabs a and b are null by now; only the third slab's objects remain to be
  // freed.
  for (unsigned int i = 0; i < n; i++) kmem_cache_free(c, objs[i]);
  kmem_cache_destroy(c);
}

// Shrinking frees empty slabs and puts the fullest partial slabs first.
static void t_shrink_order(struct ktest *t) {
  struct kmem_cache *c = kmem_cache_create_usercopy("slab_test_shrink", 64, 0, 0, 0, 64, nullptr);
  KT_ASSERT_TRUE(t, c != nullptr);
  unsigned int per = c->order_objects & 0xffff;
  // The array below is sized for four slabs of 64 objects, so a different slab layout would break
  // the indexing by per.
  KT_ASSERT_EQ(t, per, 64u);
  static void *objs[4 * 64];
  for (auto &o : objs) o = kmem_cache_alloc(c, GFP_KERNEL);
  struct page *a = slab_of(objs[0]), *b = slab_of(objs[per]), *e = slab_of(objs[2 * per]);
  free_from_slab(c, objs, ARRAY_SIZE(objs), a, per - 30);  // 30 free, first on the list
  free_from_slab(c, objs, ARRAY_SIZE(objs), b, per - 1);   // 1 free, behind it
  free_from_slab(c, objs, ARRAY_SIZE(objs), e, 1);
  free_from_slab(c, objs, ARRAY_SIZE(objs), e, 0);          // empty, kept (below min_partial)
  KT_EXPECT_EQ(t, c->cache_node->partial_count, 3ul);
  // Slabs join the list in the order of their first free, so a leads although it has the most free
  // objects. The shrink has to change that.
  KT_EXPECT_EQ(t, list_first_entry(&c->cache_node->partial_list, struct page, slab_list), a);
  // Taken just before the shrink, so the drop by one can only be the empty slab e.
  unsigned long slabs = c->slab_count;
  KT_EXPECT_EQ(t, kmem_cache_shrink(c), 0);
  KT_EXPECT_EQ(t, c->slab_count, slabs - 1);
  // Shrinking also gives up the processor's current slab; otherwise that slab would escape the
  // sorting and freeing.
  KT_EXPECT_EQ(t, c->cpu_record->cpu_page, (struct page *)nullptr);
  KT_EXPECT_EQ(t, c->cache_node->partial_count, 2ul);
  // b has 1 free object and a has 30, so b now comes first. Filling the fullest slabs first gives
  // the emptier ones a chance to drain and be released.
  KT_EXPECT_EQ(t, list_first_entry(&c->cache_node->partial_list, struct page, slab_list), b);
  for (auto &o : objs) kmem_cache_free(c, o);
  kmem_cache_destroy(c);
}

// Bulk free across slabs, with holes and large blocks in the array.
static void t_bulk_mixed(struct ktest *t) {
  static void *objs[40];
  // Mixes four kinds of entry: index 3 is a hole, 1 is a 9000-byte page block, 5 is a 100-byte
  // object and 2 is a 2000-byte object.
  for (unsigned int i = 0; i < ARRAY_SIZE(objs); i++)
    objs[i] = i % 7 == 3 ? nullptr : kmalloc(i % 5 == 1 ? 9000 : i % 2 ? 100 : 2000, GFP_KERNEL);
  unsigned long before = nr_free_pages();
  long live96 = kmalloc_class_for(100, GFP_KERNEL)->live;
  // With a null cache, the owner of each entry has to be found from its page, as the array mixes
  // classes and page blocks.
  kmem_cache_free_bulk(nullptr, ARRAY_SIZE(objs), objs);
  bool cleared = true;
  for (auto o : objs) cleared &= o == nullptr;
  KT_EXPECT_TRUE(t, cleared);
  KT_EXPECT_GT(t, nr_free_pages(), before);  // the 9000-byte blocks went back
  KT_EXPECT_LT(t, kmalloc_class_for(100, GFP_KERNEL)->live, live96);
  struct kmem_cache *c = kmem_cache_create_usercopy("slab_test_bulk2", 256, 0, 0, 0, 256, nullptr);
  KT_ASSERT_TRUE(t, c != nullptr);
  static void *many[300];
  KT_EXPECT_EQ(t, kmem_cache_alloc_bulk(c, GFP_KERNEL | __GFP_ZERO, ARRAY_SIZE(many), many), (int)ARRAY_SIZE(many));
  bool zero = true, distinct = true;
  for (unsigned int i = 0; i < ARRAY_SIZE(many); i++) {
    // Looks at the first word and the last byte, so clearing that stops short of 256 bytes is
    // noticed.
    zero &= ((unsigned long *)many[i])[0] == 0 && ((unsigned char *)many[i])[255] == 0;
    if (i) distinct &= many[i] != many[i - 1];
  }
  KT_EXPECT_TRUE(t, zero && distinct);
  // Interleave two halves so detached lists have to skip other slabs.
  for (unsigned int i = 0; i < ARRAY_SIZE(many) / 2; i += 2) {
    // Swaps every second entry of the first half with its mirror image: 0 with 299, 2 with 297.
    // Neighbouring entries then come from distant slabs.
    void *x = many[i];
    many[i] = many[ARRAY_SIZE(many) - 1 - i];
    many[ARRAY_SIZE(many) - 1 - i] = x;
  }
  kmem_cache_free_bulk(c, ARRAY_SIZE(many), many);
  KT_EXPECT_EQ(t, c->live, 0l);
  // A request for zero objects returns 0 and is not an error.
  KT_EXPECT_EQ(t, kmem_cache_alloc_bulk(c, GFP_KERNEL, 0, many), 0);
  kmem_cache_destroy(c);
}

// kfree of a large block returns its compound pages.
static void t_large_kfree(struct ktest *t) {
  unsigned long before = nr_free_pages();
  void *p = kmalloc(8193, GFP_KERNEL);
  KT_ASSERT_TRUE(t, p != nullptr);
  struct page *pg = virt_to_page(p);
  // The block is compound but not marked as a slab, which is how kfree can tell it from a slab
  // object and give the pages back directly.
  KT_EXPECT_TRUE(t, PageCompound(pg) && !PageSlab(pg));
  KT_EXPECT_EQ(t, compound_order(pg), 2u);
  // Order 2 is 2^2 = 4 pages, so at least four must have left the free count.
  KT_EXPECT_LE(t, nr_free_pages(), before - 4);
  kfree(p);
  KT_EXPECT_GE(t, nr_free_pages(), before - 0);
}

static void t_double_free(struct ktest *t) {
  struct kmem_cache *c = kmem_cache_create_usercopy("slab_test_df", 128, 0, 0, 0, 128, nullptr);
  KT_ASSERT_TRUE(t, c != nullptr);
  // b stays allocated throughout, so the live count must still read 1 after the refused free.
  void *a = kmem_cache_alloc(c, GFP_KERNEL), *b = kmem_cache_alloc(c, GFP_KERNEL);
  kmem_cache_free(c, a);
  static char capbuf[2048];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, capbuf, sizeof(capbuf));
  kmem_cache_free(c, a);
  ktest_capture_end(&cap);
  capbuf[sizeof(capbuf) - 1] = 0;
  KT_EXPECT_TRUE(t, strstr(capbuf, "double free") != nullptr);
  KT_EXPECT_EQ(t, c->live, 1l);  // the refused free takes nothing back
  // The free list is intact: a comes back once, then distinct objects.
  void *x = kmem_cache_alloc(c, GFP_KERNEL), *y = kmem_cache_alloc(c, GFP_KERNEL);
  // The last object freed comes back first. Had the second free linked a to the list again, y
  // would be a as well.
  KT_EXPECT_EQ(t, x, a);
  KT_EXPECT_TRUE(t, y != a && y != b);
  kmem_cache_free(c, x);
  kmem_cache_free(c, y);
  kmem_cache_free(c, b);
  kmem_cache_destroy(c);
}

// A type-safe cache's slabs and record outlive a grace period.
static void t_rcu_destroy(struct ktest *t) {
  struct kmem_cache *c = kmem_cache_create("slab_test_rcu", 100, 0, SLAB_TYPESAFE_BY_RCU, nullptr);
  KT_ASSERT_TRUE(t, c != nullptr);
  // The free pointer is placed behind the object, not in its middle, because readers may still
  // look at a freed object until the grace period ends.
  KT_EXPECT_EQ(t, c->free_ptr_offset, 100u);
  void *o = kmem_cache_alloc(c, GFP_KERNEL);
  // The usable size stops at 100, since the bytes after it hold the free pointer.
  KT_EXPECT_EQ(t, ksize(o), (size_t)100);
  kmem_cache_free(c, o);
  kmem_cache_destroy(c);
  KT_EXPECT_TRUE(t, flush_work(&slab_rcu_release_work));  // the release was queued
}

// Bundles the arguments of one copy check, because ktest_expect_trap passes its callback a single
// pointer.
struct copy_case {
  const void *ptr;
  unsigned long n;
};
// Runs the check without copying any data. A refusal traps, so returning normally means that the
// range was accepted.
static void do_check_copy(void *arg) {
  auto *cc = (copy_case *)arg;
  check_user_copy_object(cc->ptr, cc->n, virt_to_page(cc->ptr), true);
}

// The whitelist decides what part of an object may be copied.
static void t_usercopy_whitelist(struct ktest *t) {
  struct kmem_cache *c = kmem_cache_create_usercopy("slab_test_wl8", 64, 0, 0, 0, 8, nullptr);
  KT_ASSERT_TRUE(t, c != nullptr);
  char *o = (char *)kmem_cache_alloc(c, GFP_KERNEL);
  // Only bytes 0 to 7 are whitelisted. The first range ends exactly at 8, the second runs to 10,
  // and the third starts inside but ends at 4 + 5 = 9.
  copy_case ok = {o, 8}, bad = {o, 10}, off = {o + 4, 5};
  KT_EXPECT_FALSE(t, ktest_expect_trap(-1, do_check_copy, &ok, nullptr));
  KT_EXPECT_TRUE(t, ktest_expect_trap(-1, do_check_copy, &bad, nullptr));
  KT_EXPECT_TRUE(t, ktest_expect_trap(-1, do_check_copy, &off, nullptr));
  extern bool usercopy_fallback;
  // With the fallback on, a range outside the whitelist is still accepted if it stays within the
  // object, so the 10-byte copy refused above now passes.
  usercopy_fallback = true;
  KT_EXPECT_FALSE(t, ktest_expect_trap(-1, do_check_copy, &bad, nullptr));
  // 60 + 8 = 68 passes the end of the 64-byte object, which even the fallback must refuse.
  copy_case past = {o + 60, 8};
  KT_EXPECT_TRUE(t, ktest_expect_trap(-1, do_check_copy, &past, nullptr));
  // The fallback allows the usable object: a 60-byte object has 64 bytes.
  struct kmem_cache *c60 = kmem_cache_create_usercopy("slab_test_wl60", 60, 0, 0, 0, 8, nullptr);
  KT_ASSERT_TRUE(t, c60 != nullptr);
  char *o60 = (char *)kmem_cache_alloc(c60, GFP_KERNEL);
  KT_EXPECT_EQ(t, ksize(o60), (size_t)64);
  copy_case usable = {o60, 64}, beyond = {o60, 65};
  KT_EXPECT_FALSE(t, ktest_expect_trap(-1, do_check_copy, &usable, nullptr));
  KT_EXPECT_TRUE(t, ktest_expect_trap(-1, do_check_copy, &beyond, nullptr));
  kmem_cache_free(c60, o60);
  kmem_cache_destroy(c60);
  // The switch is global, so it has to be turned off again before the checks below and before
  // other cases run.
  usercopy_fallback = false;
  // kmalloc classes whitelist the whole object.
  char *k = (char *)kmalloc(96, GFP_KERNEL);
  // Both ranges are 96 bytes long, but the second starts one byte in and so ends at 97, past the
  // object.
  copy_case whole = {k, 96}, over = {k + 1, 96};
  KT_EXPECT_FALSE(t, ktest_expect_trap(-1, do_check_copy, &whole, nullptr));
  KT_EXPECT_TRUE(t, ktest_expect_trap(-1, do_check_copy, &over, nullptr));
  kfree(k);
  kmem_cache_free(c, o);
  kmem_cache_destroy(c);
}

// Sizes past 2 GiB: kmalloc answers none and a cache of such objects is
// refused, where the order search never ended.
static void t_huge_sizes(struct ktest *t) {
  // Values where rounding can overflow 32 bits: the next power of two above 0x80000001 is 2^32,
  // and 0xffffffff rounded up to a page wraps to 0.
  static const size_t sizes[] = {0x80000001u, 0xfffff000u, 0xffffffffu};
  for (size_t n : sizes) {
    void *p = kmalloc(n, GFP_KERNEL | __GFP_NOWARN);
    if (p) {
      KT_FAIL(t, "kmalloc(%#x) gave %p", (unsigned)n, p);
      kfree(p);
    }
  }
  static ktest_capture_buffer<2048> log;
  log.start();
  struct kmem_cache *c = kmem_cache_create("slab_test_huge", 0xfffffff0u, 0, 0, nullptr);
  log.stop();
  KT_EXPECT_TRUE(t, c == nullptr);
  // The refusal must come back as -EINVAL (-22) with a message, not as a cache with a wrapped
  // size.
  KT_EXPECT_TRUE(t, log.has("kmem_cache_create(slab_test_huge) failed with error -22"));
  if (c) kmem_cache_destroy(c);
}

// A gone processor's slabs go back to their nodes.
static void t_cpu_dead_state(struct ktest *t) {
  // Zero stands for not found, which is why the search starts at state 1.
  int found = 0;
  for (int st = 1; st < CPUHP_BP_PREPARE_DYN; st++) {
    const char *name = cpuhp_state_name(st);
    // A state may have no name, so the pointer is tested before the compare.
    if (name && !strcmp(name, "slub:dead")) found = st;
  }
  // Checks only that the state is registered under this name at position 11; no processor is taken
  // down here.
  KT_EXPECT_EQ(t, found, 11);
}

static const struct ktest_case slab_cases[] = {
    KTEST_CASE(t_bulk_and_shrink),
    KTEST_CASE(t_size_classes), KTEST_CASE(t_zero_and_large),      KTEST_CASE(t_reuse_zero_realloc),
    KTEST_CASE(t_many_objects), KTEST_CASE(t_merge_aliases), KTEST_CASE(t_destroy_with_objects),
    KTEST_CASE(t_formatted), KTEST_CASE(t_layout), KTEST_CASE(t_min_partial), KTEST_CASE(t_shrink_order),
    KTEST_CASE(t_bulk_mixed), KTEST_CASE(t_large_kfree), KTEST_CASE(t_double_free), KTEST_CASE(t_rcu_destroy),
    KTEST_CASE(t_usercopy_whitelist), KTEST_CASE(t_huge_sizes), KTEST_CASE(t_cpu_dead_state),
};
KTEST_SUITE(slab, slab_cases);
