// Tests of /sys/kernel/slab: the generated names of mergeable caches, a
// merged user's link and alias count, the attribute values of a cache,
// the checked writes of "min_partial", "cpu_partial" and "shrink", the
// directory going with its cache and a cache made again under its name.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mount.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "../../fs/kernfs/tests/kernfs_fixture.h"

using namespace kernfs_fixture;

namespace {

void t_unique_names(struct ktest *t) {
  struct name_case {
    slab_flags_t flags;
    unsigned int size;
    const char *want;
  } cases[] = {
      {0, 64, ":0000064"},
      {SLAB_RECLAIM_ACCOUNT, 192, ":a-0000192"},
      {SLAB_CACHE_DMA | SLAB_ACCOUNT, 8, ":dA-0000008"},
      {SLAB_CACHE_DMA32 | 0x100u, 4096, ":DF-0004096"},
  };
  for (const auto &c : cases) {
    struct kmem_cache cache = {};
    cache.flags = c.flags;
    cache.size = c.size;
    char name[64];
    slab_unique_name(&cache, name, sizeof(name));
    if (strcmp(name, c.want)) KT_FAIL(t, "flags %#x size %u: \"%s\", not \"%s\"", c.flags, c.size, name, c.want);
  }
}

void ctor_fn(void *obj) { memset(obj, 0, 8); }

void t_cache_files(struct ktest *t) {
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  // A size no kmalloc class merges with, then a second user merged into it.
  struct kmem_cache *a = kmem_cache_create("ktest_slab_a", 1236, 0, 0, nullptr);
  KT_ASSERT_TRUE(t, a);
  struct kmem_cache *b = kmem_cache_create("ktest_slab_b", 1236, 0, 0, nullptr);
  KT_ASSERT_EQ(t, b, a);
  struct kmem_cache *own = kmem_cache_create("ktest_slab_ctor", 100, 0, SLAB_HWCACHE_ALIGN, ctor_fn);
  KT_ASSERT_TRUE(t, own);

  char buf[128], want[64];
  snprintf(want, sizeof(want), ":%07u", a->size);
  KT_ASSERT_TRUE(t, link_body(s.mnt, "kernel/slab/ktest_slab_a", buf, sizeof(buf)) > 0);
  KT_EXPECT_TRUE(t, strstr(buf, want) != nullptr);
  KT_ASSERT_TRUE(t, link_body(s.mnt, "kernel/slab/ktest_slab_b", buf, sizeof(buf)) > 0);
  KT_EXPECT_TRUE(t, strstr(buf, want) != nullptr);

  char size_line[16], objs_line[16], order_line[16];
  snprintf(size_line, sizeof(size_line), "%u\n", a->size);
  snprintf(objs_line, sizeof(objs_line), "%u\n", a->order_objects & 0xffff);
  snprintf(order_line, sizeof(order_line), "%u\n", a->order_objects >> 16);
  struct read_case {
    const char *path;
    const char *want;   // null: not empty
  } reads[] = {
      {"kernel/slab/ktest_slab_a/slab_size", size_line},
      {"kernel/slab/ktest_slab_a/object_size", "1236\n"},
      {"kernel/slab/ktest_slab_a/objs_per_slab", objs_line},
      {"kernel/slab/ktest_slab_a/order", order_line},
      {"kernel/slab/ktest_slab_a/aliases", "1\n"},
      {"kernel/slab/ktest_slab_a/ctor", ""},
      {"kernel/slab/ktest_slab_a/objects", "0\n"},
      {"kernel/slab/ktest_slab_a/slabs_cpu_partial", "0(0)\n"},
      {"kernel/slab/ktest_slab_a/hwcache_align", "0\n"},
      {"kernel/slab/ktest_slab_a/shrink", ""},
      {"kernel/slab/ktest_slab_ctor/hwcache_align", "1\n"},
      {"kernel/slab/ktest_slab_ctor/aliases", "0\n"},
      {"kernel/slab/ktest_slab_ctor/ctor", nullptr},
      {"kernel/slab/ktest_slab_ctor/usersize", "0\n"},
      {"kernel/slab/kmalloc-64/cache_dma", "0\n"},
      {"kernel/slab/dma-kmalloc-64/cache_dma", "1\n"},
  };
  for (const auto &r : reads) {
    ssize_t n = read_text(s.mnt, r.path, buf, sizeof(buf));
    bool ok = n >= 0 && (r.want ? !strcmp(buf, r.want) : n > 0);
    if (!ok) KT_FAIL(t, "%s: %d \"%s\"", r.path, (int)n, n >= 0 ? buf : "");
  }

  struct write_case {
    const char *file, *value;
    long want;          // the write's result: the length or an error
    const char *reads;  // what the file reads afterwards, or null
  } writes[] = {
      {"min_partial", "12", 2, "10\n"},
      {"min_partial", "2", 1, "5\n"},
      {"min_partial", "x", -EINVAL, "5\n"},
      {"cpu_partial", "1", -EINVAL, "0\n"},
      {"cpu_partial", "0", 1, "0\n"},
      {"shrink", "0", -EINVAL, nullptr},
      {"shrink", "1", 1, nullptr},
      {"slab_size", "1", -EACCES, nullptr},
  };
  for (const auto &w : writes) {
    char path[96];
    snprintf(path, sizeof(path), "kernel/slab/ktest_slab_a/%s", w.file);
    long got = (long)write_file(s.mnt, path, w.value);
    if (got != w.want) KT_FAIL(t, "%s <- \"%s\": %ld, not %ld", w.file, w.value, got, w.want);
    if (w.reads && (read_text(s.mnt, path, buf, sizeof(buf)) < 0 || strcmp(buf, w.reads)))
      KT_FAIL(t, "%s reads \"%s\" after \"%s\"", w.file, buf, w.value);
  }
  // The flush left no current CPU slab.
  void *obj = kmem_cache_alloc(a, GFP_KERNEL);
  KT_ASSERT_TRUE(t, obj);
  KT_EXPECT_EQ(t, read_text(s.mnt, "kernel/slab/ktest_slab_a/cpu_slabs", buf, sizeof(buf)), 2);
  KT_EXPECT_EQ(t, strcmp(buf, "1\n"), 0);
  kmem_cache_free(a, obj);
  KT_EXPECT_EQ(t, write_file(s.mnt, "kernel/slab/ktest_slab_a/cpu_partial", "0"), 1);
  read_text(s.mnt, "kernel/slab/ktest_slab_a/cpu_slabs", buf, sizeof(buf));
  KT_EXPECT_EQ(t, strcmp(buf, "0\n"), 0);

  kmem_cache_destroy(own);
  struct path p;
  KT_EXPECT_EQ(t, lookup(s.mnt, "kernel/slab/ktest_slab_ctor", &p), -ENOENT);
  kmem_cache_destroy(b);
  kmem_cache_destroy(a);
  char gone[96];
  snprintf(gone, sizeof(gone), "kernel/slab/%s", want);
  KT_EXPECT_EQ(t, lookup(s.mnt, gone, &p), -ENOENT);
  // Made again under the same name (a filesystem's per-mount cache at the next mount), the name
  // leads to the new cache's directory, the old link replaced without a complaint.
  static ktest_capture_buffer<4096> log;
  log.start();
  struct kmem_cache *again = kmem_cache_create("ktest_slab_a", 1236, 0, 0, nullptr);
  log.stop();
  KT_ASSERT_TRUE(t, again);
  KT_EXPECT_FALSE(t, log.has("duplicate"));
  KT_EXPECT_EQ(t, read_text(s.mnt, "kernel/slab/ktest_slab_a/object_size", buf, sizeof(buf)), 5);
  KT_EXPECT_EQ(t, strcmp(buf, "1236\n"), 0);
  kmem_cache_destroy(again);
}

// A mergeable cache that did not merge but whose generated name is taken
// (here by kmalloc-64) is shown under its own name instead of failing.
void t_generated_name_taken(struct ktest *t) {
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  static struct kmem_cache c;
  memset(&c, 0, sizeof(c));
  c.name = "ktest_slab_fake64";
  c.object_size = 64;
  c.align = 8;
  KT_ASSERT_EQ(t, slab_layout_cache(&c, 0), 0);
  char buf[32];
  KT_EXPECT_EQ(t, read_text(s.mnt, "kernel/slab/ktest_slab_fake64/slab_size", buf, sizeof(buf)), 3);
  KT_EXPECT_EQ(t, strcmp(buf, "64\n"), 0);
  KT_EXPECT_EQ(t, read_text(s.mnt, "kernel/slab/kmalloc-64/slab_size", buf, sizeof(buf)), 3);
  slab_release(&c);
  struct path p;
  KT_EXPECT_EQ(t, lookup(s.mnt, "kernel/slab/ktest_slab_fake64", &p), -ENOENT);
}

const struct ktest_case slab_sysfs_cases[] = {
    KTEST_CASE(t_unique_names),
    KTEST_CASE(t_generated_name_taken),
    KTEST_CASE(t_cache_files),
};

} // namespace

KTEST_SUITE(slab_sysfs, slab_sysfs_cases);
