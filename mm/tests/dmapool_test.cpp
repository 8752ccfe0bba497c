// Tests of DMA pools on a test device: block sizes and placement by the
// chaining and boundary rules, argument checks, the device's "pools"
// file, a foreign bus address on free and the busy report on destroy.
#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/dmapool.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mount.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "../../fs/kernfs/tests/kernfs_fixture.h"

using namespace kernfs_fixture;

namespace {

char cap_buf[1024];
struct ktest_capture capture_rec;
u64 mask = DMA_BIT_MASK(32);

struct test_device {
  struct device *dev = root_device_register("ktest_dmapool");
  test_device() {
    if (IS_ERR(dev)) return;
    dev->streaming_mask = &mask;
    dev->coherent_mask = DMA_BIT_MASK(32);
  }
  ~test_device() {
    if (!IS_ERR(dev)) root_device_unregister(dev);
  }
};

void t_create_checks(struct ktest *t) {
  test_device d;
  KT_ASSERT_TRUE(t, !IS_ERR(d.dev));
  struct bad_case {
    size_t size, align, boundary;
  } bad[] = {{0, 0, 0}, {16, 3, 0}, {64, 8, 32}, {16, 8, 96},
             {~(size_t)0 - 2, 8, 0}};  // rounding the size up to the alignment wraps to 0
  for (const auto &c : bad)
    if (dma_pool_create("bad", d.dev, c.size, c.align, c.boundary))
      KT_FAIL(t, "size %zu align %zu boundary %zu was accepted", c.size, c.align, c.boundary);
  KT_EXPECT_TRUE(t, list_empty(&d.dev->dma_pool_list));
}

// Offsets of the first blocks handed out, and how many one page serves.
void t_block_placement(struct ktest *t) {
  test_device d;
  KT_ASSERT_TRUE(t, !IS_ERR(d.dev));
  struct place_case {
    size_t size, align, boundary;
    unsigned int first[3];
    unsigned int per_page;
  } cases[] = {
      {3, 0, 0, {0, 4, 8}, 1023},        // 4-byte blocks; the one ending at the page end is skipped
      {48, 0, 64, {0, 64, 128}, 64},     // each block moves to the next boundary
      {6000, 0, 0, {0, 0, 0}, 1},        // one block per 6000-byte page
      {100, 32, 0, {0, 128, 256}, 31},
  };
  for (const auto &c : cases) {
    struct dma_block_pool *pool = dma_pool_create("place", d.dev, c.size, c.align, c.boundary);
    KT_ASSERT_TRUE(t, pool);
    static dma_address handles[1100];
    static void *blocks[1100];
    unsigned int n = 0;
    dma_address base = 0;
    bool same_page = true;
    // Blocks of one page until the next one needs a new page.
    for (; n < ARRAY_SIZE(handles); n++) {
      blocks[n] = dma_pool_alloc(pool, GFP_KERNEL, &handles[n]);
      KT_ASSERT_TRUE(t, blocks[n]);
      if (!n) base = handles[0];
      if (handles[n] - base >= 4096 && c.size < 4096) break;
      if (c.size >= 4096 && n == 1) break;
    }
    unsigned int per_page = n;
    for (unsigned int i = 0; i < 3 && i < per_page; i++) {
      if (handles[i] - base != c.first[i]) same_page = false;
      if ((char *)blocks[i] - (char *)blocks[0] != (long)(handles[i] - base)) same_page = false;
    }
    if (!same_page || per_page != c.per_page)
      KT_FAIL(t, "size %zu boundary %zu: %u per page, offsets %u %u %u", c.size, c.boundary, per_page,
              (unsigned)(handles[0] - base), (unsigned)(handles[1] - base), (unsigned)(handles[2] - base));
    if (c.boundary)
      for (unsigned int i = 0; i < per_page; i++)
        if ((handles[i] % c.boundary) + c.size > c.boundary) KT_FAIL(t, "block %u crosses the boundary", i);
    for (unsigned int i = 0; i <= n && i < ARRAY_SIZE(handles); i++) dma_pool_free(pool, blocks[i], handles[i]);
    dma_pool_destroy(pool);
  }
}

void t_pools_file_and_reports(struct ktest *t) {
  test_device d;
  KT_ASSERT_TRUE(t, !IS_ERR(d.dev));
  struct mount *mnt = kern_mount(&sysfs_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  struct dma_block_pool *small = dma_pool_create("small", d.dev, 3, 0, 0);
  struct dma_block_pool *big = dma_pool_create("big-blocks", d.dev, 512, 16, 0);
  KT_ASSERT_TRUE(t, small && big);
  dma_address h1, h2, h3;
  void *b1 = dma_pool_zalloc(small, GFP_KERNEL, &h1);
  void *b2 = dma_pool_alloc(small, GFP_KERNEL, &h2);
  void *b3 = dma_pool_alloc(big, GFP_KERNEL, &h3);
  KT_ASSERT_TRUE(t, b1 && b2 && b3);
  KT_EXPECT_EQ(t, *(u32 *)b1, 0u);

  char buf[512];
  KT_ASSERT_TRUE(t, read_text(mnt, "devices/ktest_dmapool/pools", buf, sizeof(buf)) > 0);
  KT_EXPECT_EQ(t, strcmp(buf, "poolinfo - 0.1\n"
                              "big-blocks          1    8  512  1\n"
                              "small               2 1024    4  1\n"),
               0);

  // A bus address of no page of the pool: reported, nothing changes.
  ktest_capture_begin(&capture_rec, cap_buf, sizeof(cap_buf));
  dma_pool_free(small, b2, h3 + 0x100000);
  ktest_capture_end(&capture_rec);
  KT_EXPECT_TRUE(t, strstr(cap_buf, "dma_pool_free small, ") && strstr(cap_buf, "(bad dma)"));
  read_text(mnt, "devices/ktest_dmapool/pools", buf, sizeof(buf));
  KT_EXPECT_TRUE(t, strstr(buf, "small               2 1024") != nullptr);

  // A freed block is the next one handed out.
  dma_pool_free(small, b2, h2);
  dma_address again;
  KT_EXPECT_EQ(t, dma_pool_alloc(small, GFP_KERNEL, &again), b2);
  KT_EXPECT_EQ(t, again, h2);

  // Destroying with blocks in use reports the busy page.
  dma_pool_free(big, b3, h3);
  dma_pool_destroy(big);
  ktest_capture_begin(&capture_rec, cap_buf, sizeof(cap_buf));
  dma_pool_destroy(small);
  ktest_capture_end(&capture_rec);
  KT_EXPECT_TRUE(t, strstr(cap_buf, "dma_pool_destroy small, ") && strstr(cap_buf, " busy"));
  // The file goes with the last pool.
  struct path p;
  KT_EXPECT_EQ(t, lookup(mnt, "devices/ktest_dmapool/pools", &p), -ENOENT);
  unmount(mnt);
}

void t_managed(struct ktest *t) {
  test_device d;
  KT_ASSERT_TRUE(t, !IS_ERR(d.dev));
  struct dma_block_pool *pool = dmam_pool_create("managed", d.dev, 64, 0, 0);
  KT_ASSERT_TRUE(t, pool);
  KT_EXPECT_TRUE(t, !list_empty(&d.dev->dma_pool_list));
  dmam_pool_destroy(pool);
  KT_EXPECT_TRUE(t, list_empty(&d.dev->dma_pool_list));
  // Left to the device's resources.
  KT_ASSERT_TRUE(t, dmam_pool_create("managed2", d.dev, 64, 0, 0));
  devres_unwind_device(d.dev);
  KT_EXPECT_TRUE(t, list_empty(&d.dev->dma_pool_list));
}

const struct ktest_case dmapool_cases[] = {
    KTEST_CASE(t_create_checks),
    KTEST_CASE(t_block_placement),
    KTEST_CASE(t_pools_file_and_reports),
    KTEST_CASE(t_managed),
};

} // namespace

KTEST_SUITE(dmapool, dmapool_cases);
