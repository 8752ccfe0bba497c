// Queue limits and their stacking; splitting at chunks, physical blocks
// and discard grains; merging into requests; scatterlist mapping; the
// request time-out timer.
#include "nolvo/err.h"
#include "nolvo/blk_request.h"
#include "nolvo/backing-dev.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/gendisk.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mm.h"
#include "nolvo/scatterlist.h"
#include "nolvo/x86/pgtable.h"
#include "test_mq_disk.h"
#include "test_ramdisk.h"

namespace {

void t_limit_setters(struct ktest *t) {
  static struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "lim", 64), 0);
  struct request_queue *q = rd.disk.queue;
  struct io_limits *l = &q->limits;
  KT_EXPECT_EQ(t, l->sectors_cap, 255u);
  KT_EXPECT_EQ(t, l->segments_cap, 128u);
  KT_EXPECT_EQ(t, q->dma_align_mask, 511u);
  KT_EXPECT_EQ(t, q->nr_requests, 128u);
  static ktest_capture_buffer<1024> log;
  log.start();
  blk_queue_max_hw_sectors(q, 4);
  log.stop();
  KT_EXPECT_EQ(t, l->hw_sectors_cap, 8u);
  KT_EXPECT_TRUE(t, log.has("blk_queue_max_hw_sectors: set to minimum 8"));
  blk_queue_max_hw_sectors(q, 4096);
  KT_EXPECT_EQ(t, l->hw_sectors_cap, 4096u);
  KT_EXPECT_EQ(t, l->sectors_cap, 2560u);
  l->dev_sectors_cap = 1024;
  blk_queue_max_hw_sectors(q, 4096);
  KT_EXPECT_EQ(t, l->sectors_cap, 1024u);
  log.start();
  blk_queue_segment_boundary(q, 0x7ff);
  KT_EXPECT_EQ(t, l->boundary_mask, 0xffful);
  blk_queue_segment_boundary(q, 0xfff);
  log.stop();
  KT_EXPECT_EQ(t, log.count("blk_queue_segment_boundary: set to minimum fff"), 1u);
  blk_queue_logical_block_size(q, 4096);
  KT_EXPECT_EQ(t, l->phys_block, 4096u);
  KT_EXPECT_EQ(t, l->min_io, 4096u);
  blk_queue_bounce_limit(q, (u64)(max_low_pfn / 2) << PAGE_SHIFT);
  KT_EXPECT_EQ(t, q->bounce_alloc_flags, GFP_NOIO | GFP_DMA);
  blk_queue_bounce_limit(q, (u64)max_pfn << PAGE_SHIFT);
  KT_EXPECT_EQ(t, q->bounce_alloc_flags, GFP_NOIO);
  blk_queue_io_opt(q, 1 << 20);
  KT_EXPECT_EQ(t, q->bdi->readahead_pages, 512u);
  test_ramdisk_exit(&rd);
}

// Stacking devices of 4096-byte physical blocks: a second one at sector 1
// is misaligned, at sector 8 it is not; alone at sector 1 it leaves the
// top offset 3584.  Optimal sizes combine to their least common multiple.
void t_stack_limits(struct ktest *t) {
  struct io_limits top, dev;
  blk_set_default_limits(&dev);
  dev.phys_block = 4096;
  dev.min_io = 4096;
  blk_set_stacking_limits(&top);
  KT_EXPECT_EQ(t, blk_stack_limits(&top, &dev, 0), 0);
  struct io_limits second = top;
  KT_EXPECT_EQ(t, blk_stack_limits(&second, &dev, 1), -1);
  KT_EXPECT_EQ(t, second.misaligned_flag, 1);
  second = top;
  KT_EXPECT_EQ(t, blk_stack_limits(&second, &dev, 8), 0);
  blk_set_stacking_limits(&top);
  KT_EXPECT_EQ(t, blk_stack_limits(&top, &dev, 1), 0);
  KT_EXPECT_EQ(t, top.align_offset, 3584u);
  KT_EXPECT_EQ(t, top.sectors_cap, 255u);  // the component's soft limit
  KT_EXPECT_EQ(t, top.segments_cap, 128u);

  struct io_limits a, b;
  blk_set_default_limits(&a);
  blk_set_default_limits(&b);
  blk_set_stacking_limits(&top);
  a.opt_io = 65536;
  b.opt_io = 98304;
  blk_stack_limits(&top, &a, 0);
  blk_stack_limits(&top, &b, 0);
  KT_EXPECT_EQ(t, top.opt_io, 196608u);
}

struct bio *bare_bio(struct test_ramdisk *rd, unsigned int op, u64 sector, unsigned int sectors) {
  struct bio *bio = bio_kmalloc(GFP_KERNEL, 0);
  if (!bio) return nullptr;
  bio->disk = &rd->disk;
  bio->op_flags = op;
  bio->cursor.sector = sector;
  bio->cursor.bytes_left = sectors << SECTOR_SHIFT;
  return bio;
}

// Splits at a chunk edge, at a physical block and at a discard grain; the
// remainder waits on the task's list (here: an outer submission's).
void t_split_points(struct ktest *t) {
  static struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "spl", 20000), 0);
  struct request_queue *q = rd.disk.queue;
  struct bio_fifo lists[2];
  bio_fifo_init(&lists[0]);
  bio_fifo_init(&lists[1]);
  current_task->pending_bios = lists;

  blk_queue_chunk_sectors(q, 128);
  struct bio *bio = test_bio_alloc(&rd, REQ_OP_READ, 120, 2);
  KT_ASSERT_TRUE(t, bio != nullptr);
  struct bio *piece = bio;
  blk_queue_split(&piece);
  KT_EXPECT_TRUE(t, piece != bio);
  KT_EXPECT_EQ(t, bio_sectors(piece), 8u);
  KT_EXPECT_TRUE(t, piece->op_flags & REQ_NO_MERGE_OP);
  KT_EXPECT_TRUE(t, lists[0].head == bio);
  KT_EXPECT_EQ(t, bio->cursor.sector, 128u);
  bio_fifo_pop(&lists[0]);
  bio_endio(piece);
  bio_endio(bio);
  test_bio_free(bio);
  blk_queue_chunk_sectors(q, 0);

  blk_queue_physical_block_size(q, 4096);
  bio = test_bio_alloc(&rd, REQ_OP_READ, 3, 64);  // 512 sectors
  KT_ASSERT_TRUE(t, bio != nullptr);
  piece = bio;
  blk_queue_split(&piece);
  KT_EXPECT_EQ(t, bio_sectors(piece), 253u);  // 3 + 253 = 256, a block edge
  KT_EXPECT_EQ(t, bio->cursor.sector, 256u);
  bio_fifo_pop(&lists[0]);
  bio_endio(piece);
  bio->cursor.bytes_left = 0;
  bio_endio(bio);
  test_bio_free(bio);

  blk_queue_flag_set(QUEUE_FLAG_CAN_DISCARD, q);
  blk_queue_max_discard_sectors(q, 4096);
  q->limits.discard_grain = 8 * 512;
  bio = bare_bio(&rd, REQ_OP_DISCARD, 5, 10000);
  KT_ASSERT_TRUE(t, bio != nullptr);
  piece = bio;
  unsigned int segs = 0;
  bio_split_for_queue(&piece, &segs);
  KT_EXPECT_EQ(t, bio_sectors(piece), 4091u);
  KT_EXPECT_EQ(t, bio->cursor.sector, 4096u);
  KT_EXPECT_EQ(t, segs, 1u);
  bio_fifo_pop(&lists[0]);
  bio_endio(piece);
  bio_endio(bio);
  bio_put(bio);
  current_task->pending_bios = nullptr;
  test_ramdisk_exit(&rd);
}

struct request *request_over(struct request_queue *q, struct bio *bio) {
  auto *rq = (struct request *)kzalloc(sizeof(struct request), GFP_KERNEL);
  if (!rq) return nullptr;
  blk_rq_init(q, rq);
  rq->op_flags = bio->op_flags;
  rq->disk = bio->disk;
  rq->sector = bio->cursor.sector;
  rq->data_len = bio->cursor.bytes_left;
  rq->nr_phys_segments = 1;
  blk_rq_bio_append(rq, bio);
  return rq;
}

// The list merge looks at the newest 8 requests only; requests whose
// fail-fast bits differ merge and become mixed.
void t_merging(struct ktest *t) {
  static struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "mrg", 20000), 0);
  struct request_queue *q = rd.disk.queue;
  LIST_HEAD(list);
  struct request *rqs[10];
  for (int i = 0; i < 10; i++) {
    rqs[i] = request_over(q, bare_bio(&rd, REQ_OP_WRITE, (u64)i * 1000, 8));
    KT_ASSERT_TRUE(t, rqs[i] != nullptr);
    list_add_tail(&rqs[i]->queue_link, &list);
  }
  struct bio *b = bare_bio(&rd, REQ_OP_WRITE, 8, 8);  // continues the oldest request
  KT_EXPECT_FALSE(t, blk_bio_list_merge(q, &list, b, 1));
  b->cursor.sector = 2008;  // continues the eighth newest
  KT_EXPECT_TRUE(t, blk_bio_list_merge(q, &list, b, 1));
  KT_EXPECT_EQ(t, rqs[2]->data_len, 16u * 512);
  KT_EXPECT_TRUE(t, rqs[2]->bio_tail == b);
  KT_EXPECT_EQ(t, rqs[2]->nr_phys_segments, 2u);

  // A front merge moves the request's start.
  struct bio *f = bare_bio(&rd, REQ_OP_WRITE, 992, 8);
  KT_EXPECT_EQ(t, bio_merge_attempt(q, rqs[1], f, 1, false), BIO_MERGE_OK);
  KT_EXPECT_EQ(t, rqs[1]->sector, 992u);
  KT_EXPECT_TRUE(t, rqs[1]->bio == f);
  // Different operations never merge.
  struct bio *r = bare_bio(&rd, REQ_OP_READ, 16, 8);
  KT_EXPECT_FALSE(t, request_bio_merge_ok(rqs[0], r));

  // Requests with different fail-fast bits: merged and both mixed.  The
  // merged-away request is freed, so it comes from a multi-queue disk.
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mrgq", 64, shape), 0);
  struct request *mq_rq = blk_mq_alloc_request(md.disk.queue, REQ_OP_WRITE, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(mq_rq));
  mq_rq->op_flags = rqs[4]->op_flags;
  mq_rq->disk = rqs[4]->disk;
  mq_rq->sector = rqs[4]->sector;
  mq_rq->data_len = rqs[4]->data_len;
  mq_rq->nr_phys_segments = rqs[4]->nr_phys_segments;
  mq_rq->start_time_ns = rqs[4]->start_time_ns;
  mq_rq->bio = rqs[4]->bio;
  mq_rq->bio_tail = rqs[4]->bio_tail;
  kfree(rqs[4]);
  rqs[4] = mq_rq;
  rqs[3]->op_flags |= REQ_FAILFAST_DEV;
  rqs[3]->bio->op_flags |= REQ_FAILFAST_DEV;
  rqs[4]->sector = rqs[3]->sector + 8;
  rqs[4]->bio->cursor.sector = rqs[4]->sector;
  KT_EXPECT_TRUE(t, request_pair_merge(q, rqs[3], rqs[4]));
  KT_EXPECT_TRUE(t, rqs[3]->rq_flags & RQF_MIXED_MERGE);
  KT_EXPECT_EQ(t, rqs[3]->data_len, 16u * 512);
  KT_EXPECT_TRUE(t, rqs[4]->bio == nullptr);
  KT_EXPECT_EQ(t, blk_mq_rq_state(rqs[4]), MQ_RQ_IDLE);  // freed
  KT_EXPECT_FALSE(t, blk_mq_queue_inflight(md.disk.queue));
  test_mq_disk_exit(&md);
  KT_EXPECT_EQ(t, blk_rq_err_bytes(rqs[3]), 8u * 512);  // only the first carries the request's bits
  // A request larger than the limit refuses more and is not merged again.
  KT_EXPECT_EQ(t, bio_merge_attempt(q, rqs[5], bare_bio(&rd, REQ_OP_WRITE, 5008, 250), 1, false), BIO_MERGE_FAILED);
  KT_EXPECT_TRUE(t, rqs[5]->op_flags & REQ_NO_MERGE_OP);
  test_ramdisk_exit(&rd);
}

// A request of two bios over pages that continue each other maps into a
// chained table: contiguous pieces of the two bios share one entry.
void t_map_to_scatterlist(struct ktest *t) {
  static struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "sg", 20000), 0);
  struct request_queue *q = rd.disk.queue;
  struct page *block = alloc_pages(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, block != nullptr);
  struct bio *a = bio_kmalloc(GFP_KERNEL, 1);
  struct bio *b = bio_kmalloc(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, a && b);
  a->disk = b->disk = &rd.disk;
  __bio_add_page(a, block, 2048, 0);
  __bio_add_page(b, block, 2048, 2048);  // continues a in memory
  struct request *rq = request_over(q, a);
  KT_ASSERT_TRUE(t, rq != nullptr);
  blk_rq_bio_append(rq, b);
  rq->data_len = 4096;
  rq->nr_phys_segments = 2;
  // Many small bios: one entry each, through a chained table.
  struct bio *many[12];
  struct page *pages[12];
  for (int i = 0; i < 12; i++) {
    pages[i] = alloc_page(GFP_KERNEL);
    many[i] = bio_kmalloc(GFP_KERNEL, 1);
    KT_ASSERT_TRUE(t, pages[i] && many[i]);
    __bio_add_page(many[i], pages[i], 512, 0);
    blk_rq_bio_append(rq, many[i]);
    rq->data_len += 512;
    rq->nr_phys_segments++;
  }
  KT_EXPECT_EQ(t, request_count_segments(rq), 14u);  // counted per biovec
  struct scatterlist first[4];
  struct sg_table table;
  table.sgl = first;
  KT_ASSERT_EQ(t, sg_alloc_table_chained(&table, rq->nr_phys_segments, first, 4), 0);
  int n = blk_rq_map_sg(q, rq, table.sgl);
  KT_EXPECT_EQ(t, n, 13);  // the two halves share an entry
  KT_EXPECT_EQ(t, table.sgl[0].length, 4096u);
  KT_EXPECT_EQ(t, sg_nents(table.sgl), n);
  unsigned int total = 0;
  struct scatterlist *sg;
  int i;
  for_each_sg(table.sgl, sg, n, i) total += sg->length;
  KT_EXPECT_EQ(t, total, 4096u + 12 * 512);
  sg_free_table_chained(&table, 4);
  for (int k = 0; k < 12; k++) {
    bio_put(many[k]);
    __free_page(pages[k]);
  }
  bio_put(a);
  bio_put(b);
  __free_pages(block, 1);
  kfree(rq);
  test_ramdisk_exit(&rd);
}

// A deadline 30 s away arms the timer at most 628 ticks ahead; an earlier
// request pulls it in only when it is at least 50 ticks earlier.
void t_request_timer(struct ktest *t) {
  static struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "tmo", 64), 0);
  struct request_queue *q = rd.disk.queue;
  static struct request a, b, c;
  blk_rq_init(q, &a);
  blk_rq_init(q, &b);
  blk_rq_init(q, &c);
  blk_queue_rq_timeout(q, 30 * HZ);
  // The three requests are added with interrupts off, so the tick cannot
  // move between them: a loaded host could otherwise let enough ticks
  // pass to make the last request's expiry no longer 50 ticks earlier.
  unsigned long flags = arch_local_irq_save();
  unsigned long now = jiffies;
  request_timer_add(&a);
  const bool pending = timer_pending(&q->timeout_timer);
  const unsigned long first = q->timeout_timer.expires;
  b.timeout = 600;  // expiry 728 capped to 628: no earlier
  request_timer_add(&b);
  const unsigned long after_b = q->timeout_timer.expires;
  c.timeout = 450;  // 578: 50 earlier
  request_timer_add(&c);
  const unsigned long after_c = q->timeout_timer.expires;
  arch_local_irq_restore(flags);
  KT_EXPECT_EQ(t, a.timeout, 30u * HZ);
  KT_EXPECT_TRUE(t, pending);
  KT_EXPECT_LE(t, first - now, 628ul + 2);
  KT_EXPECT_GE(t, first - now, 628ul);
  KT_EXPECT_EQ(t, after_b, first);
  KT_EXPECT_TRUE(t, time_before(after_c, first));
  del_timer(&q->timeout_timer);
  test_ramdisk_exit(&rd);
}

const struct ktest_case limits_merge_cases[] = {
    KTEST_CASE(t_limit_setters), KTEST_CASE(t_stack_limits),       KTEST_CASE(t_split_points),
    KTEST_CASE(t_merging),       KTEST_CASE(t_map_to_scatterlist), KTEST_CASE(t_request_timer),
};

} // namespace

KTEST_SUITE(blk_limits_merge, limits_merge_cases);
