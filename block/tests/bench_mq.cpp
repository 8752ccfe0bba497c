// Multi-queue figures on the test disk: 4 KiB reads at queue depth 1 and
// 32, each going through a tag, dispatch, the driver, the block softirq
// and the bio's completion, beside a 4 KiB memcpy timed in the same boot.
// Not run by default: boot with "ktest=bench_mq".
#include "nolvo/blk_mq.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "test_mq_disk.h"

namespace {

// Times reads from a multi-queue test disk in two passes, one read at a time and then batches of
// 32, and sets both beside a memcpy of the same size. One batch_state serves both passes: the test
// sets its count, submit_read starts bios that point to it, and batch_end wakes the test when the
// count reaches zero. The count and the completion have to be set anew before each batch.
constexpr unsigned int depth1_rounds = 4000;
constexpr unsigned int batches = 400;
constexpr unsigned int depth = 32;

struct batch_state {
  unsigned int left;
  struct completion done;
};

// Drops the reference from bio_alloc, so submit_read must not touch a bio after submit_bio.
void batch_end(struct bio *bio) {
  auto *b = (struct batch_state *)bio->owner_data;
  if (!--b->left) complete(&b->done);
  bio_put(bio);
}

void submit_read(struct test_mq_disk *md, struct page *page, u64 sector, struct batch_state *b) {
  struct bio *bio = bio_alloc(GFP_NOIO, 1);
  bio->disk = &md->disk;
  bio->op_flags = REQ_OP_READ;
  bio->cursor.sector = sector;
  __bio_add_page(bio, page, 4096, 0);
  bio->on_complete = batch_end;
  bio->owner_data = b;
  submit_bio(bio);
}

// Reading one byte back from each copy and storing the sum at the end keeps the compiler from
// removing the loop.
u64 memcpy_cycles(struct page *page, unsigned int n) {
  static unsigned char buf[4096];
  unsigned char *mem = (unsigned char *)page_address(page);
  unsigned int sum = 0;
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < n; i++) {
    memcpy(buf, mem, sizeof(buf));
    sum += READ_ONCE(buf[i & 4095]);
  }
  u64 cycles = ktest_cycles() - start;
  WRITE_ONCE(buf[0], (unsigned char)sum);
  return cycles;
}

void t_bench_4k_reads(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  shape.depth = 64;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "bench", 2048, shape), 0);
  static struct page *pages[depth];
  for (auto &p : pages) {
    p = alloc_page(GFP_KERNEL);
    KT_ASSERT_TRUE(t, p != nullptr);
  }
  static struct batch_state b;

  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < depth1_rounds; i++) {
    // Set before submission, because batch_end may run before submit_read returns.
    b.left = 1;
    init_completion(&b.done);
    submit_read(&md, pages[0], (u64)(i % 256) * 8, &b);
    wait_for_completion(&b.done);
  }
  u64 qd1 = ktest_cycles() - start;

  start = ktest_cycles();
  for (unsigned int k = 0; k < batches; k++) {
    b.left = depth;
    init_completion(&b.done);
    // The sector wraps every 256 reads of 8 sectors: batch 8 begins at (8 * 32) % 256 = 0 again,
    // and the highest start is 255 * 8 = 2040.
    for (unsigned int i = 0; i < depth; i++) submit_read(&md, pages[i], (u64)((k * depth + i) % 256) * 8, &b);
    wait_for_completion(&b.done);
  }
  u64 qd32 = ktest_cycles() - start;
  // Both passes together make 4000 + 400 * 32 = 16800 reads.
  KT_EXPECT_EQ(t, md.finished, depth1_rounds + batches * depth);

  unsigned int base_n = depth1_rounds;
  u64 base = memcpy_cycles(pages[0], base_n);
  ktest_bench_note(depth1_rounds, qd1, "bench_mq: 4 KiB reads at queue depth 1");
  ktest_bench_note_vs(depth1_rounds, qd1, base_n, base, "4 KiB memcpy", "bench_mq: 4 KiB read at queue depth 1");
  ktest_bench_note(batches * depth, qd32, "bench_mq: 4 KiB reads at queue depth 32");
  ktest_bench_note_vs(batches * depth, qd32, base_n, base, "4 KiB memcpy", "bench_mq: 4 KiB read at queue depth 32");
  for (auto *p : pages) __free_page(p);
  test_mq_disk_exit(&md);
}

const struct ktest_case bench_cases[] = {
    KTEST_CASE(t_bench_4k_reads),
};

} // namespace

KTEST_SUITE_CONFIGURED(bench_mq, bench_cases);
