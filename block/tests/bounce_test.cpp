// Bounce buffers at 1 GiB (so that high memory exists) on a multi-queue
// test disk limited to low memory: a 300-segment write is split, its first
// 256 segments bounced and the rest resubmitted, the data lands intact;
// reads copy back, a failed read does not; every bounce page is returned
// ("Bounce:" back to 0); a bio of low pages is left alone.
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/ktest.h"
#include "nolvo/mm.h"
#include "nolvo/string.h"
#include "nolvo/vmstat.h"
#include "../blk_internal.h"
#include "test_mq_disk.h"

namespace {

int finished;
u8 last_status;
void note_end(struct bio *bio) {
  last_status = bio->status;
  finished++;
}

// A bio over n pages of the given kind, each filled with its own byte.
struct bio *paged_bio(struct test_mq_disk *md, unsigned int op, unsigned int n, gfp_t gfp, u8 base) {
  struct bio *bio = bio_kmalloc(GFP_KERNEL, n);
  if (!bio) return nullptr;
  bio->disk = &md->disk;
  bio->op_flags = op;
  bio->cursor.sector = 0;
  for (unsigned int i = 0; i < n; i++) {
    struct page *page = alloc_page(gfp);
    if (!page) return nullptr;
    char *p = (char *)kmap_atomic(page);
    memset(p, base + i, PAGE_SIZE);
    kunmap_atomic(p);
    __bio_add_page(bio, page, PAGE_SIZE, 0);
  }
  bio->on_complete = note_end;
  return bio;
}

void paged_bio_free(struct bio *bio) {
  for (unsigned int i = 0; i < bio->vec_count; i++) __free_page(bio->vecs[i].bv_page);
  bio_put(bio);
}

u8 first_byte(struct page *page) {
  char *p = (char *)kmap_atomic(page);
  u8 v = (u8)p[0];
  kunmap_atomic(p);
  return v;
}

struct bounce_fixture {
  struct test_mq_disk md;
  int init() {
    int err = test_mq_disk_init(&md, "bnc", 4096, {});
    if (err) return err;
    blk_queue_bounce_limit(md.disk.queue, (u64)blk_max_low_pfn << PAGE_SHIFT);
    return 0;
  }
};

void t_split_write(struct ktest *t) {
  KT_ASSERT_TRUE(t, blk_max_pfn > blk_max_low_pfn);  // high memory exists at 1 GiB
  static bounce_fixture f;
  KT_ASSERT_EQ(t, f.init(), 0);
  struct bio *bio = paged_bio(&f.md, REQ_OP_WRITE, 300, GFP_HIGHUSER, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  KT_ASSERT_TRUE(t, PageHighMem(bio->vecs[0].bv_page));
  finished = 0;
  submit_bio(bio);
  KT_EXPECT_TRUE(t, test_mq_wait_for([] { return finished == 1; }));
  KT_EXPECT_EQ(t, last_status, 0);
  for (unsigned int i = 0; i < 300; i += 37) KT_EXPECT_EQ(t, f.md.data[i * PAGE_SIZE + 5], (unsigned char)(1 + i));
  KT_EXPECT_EQ(t, f.md.data[299 * PAGE_SIZE], (unsigned char)(1 + 299));
  KT_EXPECT_EQ(t, global_zone_page_state(NR_BOUNCE), 0ul);
  // The device only ever saw the first 256 pages in bounced form: no
  // request crossed page 256 (the rest came as a bio of its own).
  bool crossed = false;
  for (unsigned int i = 0; i < f.md.nseen; i++) {
    u64 s = f.md.seen[i].sector, e = s + (f.md.seen[i].bytes >> 9);
    if (s < 256 * 8 && e > 256 * 8) crossed = true;
  }
  KT_EXPECT_FALSE(t, crossed);
  paged_bio_free(bio);
  test_mq_disk_exit(&f.md);
}

void t_reads(struct ktest *t) {
  static bounce_fixture f;
  KT_ASSERT_EQ(t, f.init(), 0);
  memset(f.md.data, 0x5a, 8 * PAGE_SIZE);
  struct bio *bio = paged_bio(&f.md, REQ_OP_READ, 4, GFP_HIGHUSER, 0x10);
  KT_ASSERT_TRUE(t, bio != nullptr);
  finished = 0;
  submit_bio(bio);
  KT_EXPECT_TRUE(t, test_mq_wait_for([] { return finished == 1; }));
  KT_EXPECT_EQ(t, last_status, 0);
  KT_EXPECT_EQ(t, first_byte(bio->vecs[3].bv_page), 0x5a);  // copied back
  KT_EXPECT_EQ(t, global_zone_page_state(NR_BOUNCE), 0ul);
  paged_bio_free(bio);
  // A failed read gives the pages back without copying.
  f.md.b.error_sector = 2;
  f.md.b.error_status = 10;
  bio = paged_bio(&f.md, REQ_OP_READ, 4, GFP_HIGHUSER, 0x10);
  KT_ASSERT_TRUE(t, bio != nullptr);
  finished = 0;
  submit_bio(bio);
  KT_EXPECT_TRUE(t, test_mq_wait_for([] { return finished == 1; }));
  KT_EXPECT_EQ(t, last_status, 10);
  KT_EXPECT_EQ(t, first_byte(bio->vecs[0].bv_page), 0x10);
  KT_EXPECT_EQ(t, global_zone_page_state(NR_BOUNCE), 0ul);
  paged_bio_free(bio);
  f.md.b.error_sector = ~0ull;
  test_mq_disk_exit(&f.md);
}

void t_low_pages_untouched(struct ktest *t) {
  static bounce_fixture f;
  KT_ASSERT_EQ(t, f.init(), 0);
  struct bio *bio = paged_bio(&f.md, REQ_OP_WRITE, 3, GFP_KERNEL, 7);
  KT_ASSERT_TRUE(t, bio != nullptr);
  struct bio *slot = bio;
  queue_bounce_bio(f.md.disk.queue, &slot);
  KT_EXPECT_TRUE(t, slot == bio);
  // A device that reaches all memory never walks the segments.
  struct bio *high = paged_bio(&f.md, REQ_OP_WRITE, 2, GFP_HIGHUSER, 9);
  KT_ASSERT_TRUE(t, high != nullptr);
  blk_queue_bounce_limit(f.md.disk.queue, ~0ull);
  slot = high;
  queue_bounce_bio(f.md.disk.queue, &slot);
  KT_EXPECT_TRUE(t, slot == high);
  paged_bio_free(high);
  paged_bio_free(bio);
  test_mq_disk_exit(&f.md);
}

const struct ktest_case bounce_cases[] = {
    KTEST_CASE(t_split_write),
    KTEST_CASE(t_reads),
    KTEST_CASE(t_low_pages_untouched),
};

} // namespace

KTEST_SUITE_CONFIGURED(bounce, bounce_cases);
KTEST_CONFIG(bounce, "1G", "-m 1G", "");
