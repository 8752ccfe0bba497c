// Requests of the block core: completion bio by bio, error reports and
// quiet requests, plugs with callbacks and batches, flushing on sleep, and
// the per-partition I/O accounting.
#include "nolvo/blk_request.h"
#include "nolvo/gendisk.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mutex.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "test_mq_disk.h"
#include "test_ramdisk.h"

namespace {

struct two_bio_request {
  struct request rq;
  struct bio *bio[2];
  struct test_done done[2];
};

// A request over two one-page bios at sector 0 of the disk.
bool make_two_bio_request(struct test_ramdisk *rd, two_bio_request *r, unsigned int op) {
  blk_rq_init(rd->disk.queue, &r->rq);
  r->rq.op_flags = op;
  r->rq.disk = &rd->disk;
  r->rq.sector = 0;
  for (int i = 0; i < 2; i++) {
    r->done[i] = {};
    r->bio[i] = test_bio_alloc(rd, op, (u64)i * 8, 1);
    if (!r->bio[i]) return false;
    r->bio[i]->on_complete = test_done_end;
    r->bio[i]->owner_data = &r->done[i];
    blk_rq_bio_append(&r->rq, r->bio[i]);
    r->rq.data_len += 4096;
  }
  r->rq.nr_phys_segments = 2;
  return true;
}

// 6144 of 8192 bytes: the first bio completes, the second moves by 2048,
// and the request goes on at sector 12 with 2048 bytes.
void t_update_request_partial(struct ktest *t) {
  static struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "upd", 64), 0);
  static two_bio_request r;
  KT_ASSERT_TRUE(t, make_two_bio_request(&rd, &r, REQ_OP_READ));
  KT_EXPECT_TRUE(t, blk_update_request(&r.rq, BLK_STS_OK, 6144));
  KT_EXPECT_EQ(t, r.done[0].calls, 1);
  KT_EXPECT_EQ(t, r.done[1].calls, 0);
  KT_EXPECT_EQ(t, r.rq.data_len, 2048u);
  KT_EXPECT_EQ(t, r.rq.sector, 12u);
  KT_EXPECT_TRUE(t, r.rq.bio == r.bio[1]);
  KT_EXPECT_EQ(t, r.bio[1]->cursor.bytes_left, 2048u);
  KT_EXPECT_EQ(t, r.bio[1]->cursor.sector, 12u);
  KT_EXPECT_EQ(t, r.rq.nr_phys_segments, 1u);
  KT_EXPECT_FALSE(t, blk_update_request(&r.rq, BLK_STS_OK, 2048));
  KT_EXPECT_EQ(t, r.done[1].calls, 1);
  KT_EXPECT_EQ(t, r.rq.data_len, 0u);
  KT_EXPECT_FALSE(t, blk_update_request(&r.rq, BLK_STS_OK, 512));  // no bio left
  for (auto *b : r.bio) test_bio_free(b);
  test_ramdisk_exit(&rd);
}

// A bio with no bytes left (an empty flush, a finished data step) is
// completed too, and the finished request keeps its last bio as the tail.
void t_update_request_empty_bio(struct ktest *t) {
  static struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "emp", 64), 0);
  static struct request rq;
  blk_rq_init(rd.disk.queue, &rq);
  rq.op_flags = REQ_OP_WRITE | REQ_PREFLUSH;
  struct bio *bio = bio_kmalloc(GFP_KERNEL, 0);
  KT_ASSERT_TRUE(t, bio != nullptr);
  bio->disk = &rd.disk;
  static struct test_done done;
  done = {};
  bio->on_complete = test_done_end;
  bio->owner_data = &done;
  blk_rq_bio_append(&rq, bio);
  KT_EXPECT_FALSE(t, blk_update_request(&rq, BLK_STS_OK, 0));
  KT_EXPECT_EQ(t, done.calls, 1);
  KT_EXPECT_TRUE(t, rq.bio == nullptr);
  KT_EXPECT_TRUE(t, rq.bio_tail == bio);
  bio_put(bio);
  test_ramdisk_exit(&rd);
}

// An error is reported unless the request is quiet, in which case the
// bios are marked quiet; a zone append that leaves bytes fails its bio.
void t_update_request_errors(struct ktest *t) {
  static struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "err", 64), 0);
  static two_bio_request r;
  static ktest_capture_buffer<2048> log;
  KT_ASSERT_TRUE(t, make_two_bio_request(&rd, &r, REQ_OP_WRITE));
  log.start();
  KT_EXPECT_FALSE(t, blk_update_request(&r.rq, BLK_STS_MEDIUM, 8192));
  log.stop();
  KT_EXPECT_TRUE(t, log.has("blk_update_request: critical medium error, dev err, sector 0 op 0x1:(WRITE) flags 0x0 phys_seg 2 prio class 0"));
  KT_EXPECT_EQ(t, r.done[0].status, BLK_STS_MEDIUM);
  KT_EXPECT_FALSE(t, r.done[0].quiet);
  for (auto *b : r.bio) test_bio_free(b);

  KT_ASSERT_TRUE(t, make_two_bio_request(&rd, &r, REQ_OP_WRITE));
  r.rq.rq_flags |= RQF_QUIET;
  log.start();
  KT_EXPECT_FALSE(t, blk_update_request(&r.rq, BLK_STS_MEDIUM, 8192));
  log.stop();
  KT_EXPECT_FALSE(t, log.has("error, dev"));
  KT_EXPECT_TRUE(t, r.done[0].quiet && r.done[1].quiet);
  for (auto *b : r.bio) test_bio_free(b);

  KT_ASSERT_TRUE(t, make_two_bio_request(&rd, &r, REQ_OP_ZONE_APPEND));
  r.rq.sector = 40;
  KT_EXPECT_TRUE(t, blk_update_request(&r.rq, BLK_STS_OK, 6144));
  KT_EXPECT_EQ(t, r.done[0].calls, 1);
  KT_EXPECT_EQ(t, r.bio[0]->cursor.sector, 40u);  // where the data went
  KT_EXPECT_EQ(t, r.bio[1]->status, BLK_STS_IOERR);
  KT_EXPECT_EQ(t, r.done[1].calls, 0);
  for (auto *b : r.bio) test_bio_free(b);
  test_ramdisk_exit(&rd);
}

// Bytes to fail of a mixed request: the leading bios that carry all of the
// request's fail-fast bits.
void t_error_bytes_of_mixed_request(struct ktest *t) {
  static struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "mix", 64), 0);
  static two_bio_request r;
  KT_ASSERT_TRUE(t, make_two_bio_request(&rd, &r, REQ_OP_READ));
  KT_EXPECT_EQ(t, blk_rq_err_bytes(&r.rq), 8192u);
  r.rq.rq_flags |= RQF_MIXED_MERGE;
  r.rq.op_flags |= REQ_FAILFAST_DEV;
  r.bio[0]->op_flags |= REQ_FAILFAST_DEV;
  KT_EXPECT_EQ(t, blk_rq_err_bytes(&r.rq), 4096u);
  // The new first bio's fail-fast bits become the request's after a partial completion.
  KT_EXPECT_TRUE(t, blk_update_request(&r.rq, BLK_STS_OK, 4096));
  KT_EXPECT_EQ(t, r.rq.op_flags & REQ_FAILFAST_MASK, 0u);
  blk_update_request(&r.rq, BLK_STS_OK, 4096);
  for (auto *b : r.bio) test_bio_free(b);
  test_ramdisk_exit(&rd);
}

struct cb_record {
  struct unplug_callback cb;
  int *runs;
  bool *from_schedule;
  bool spawn;  // registers another callback when it runs
};

int cb_runs;
bool cb_from_schedule;

void plug_cb_second(struct unplug_callback *cb, bool from_schedule) {
  cb_runs += 10;
  kfree(cb);
}

void plug_cb(struct unplug_callback *cb, bool from_schedule) {
  auto *r = container_of(cb, struct cb_record, cb);
  cb_runs++;
  cb_from_schedule = from_schedule;
  if (r->spawn) blk_check_plugged(plug_cb_second, nullptr, sizeof(struct unplug_callback));
  kfree(cb);
}

// Nested plugs fold into the outer one; callbacks are found by routine and
// data, and one added while the list runs runs in the same flush.
void t_plug_nesting_and_callbacks(struct ktest *t) {
  KT_EXPECT_TRUE(t, blk_check_plugged(plug_cb, nullptr, sizeof(struct cb_record)) == nullptr);
  struct task_plug outer, inner;
  blk_start_plug(&outer);
  blk_start_plug(&inner);
  KT_EXPECT_TRUE(t, current_task->plug == &outer);
  cb_runs = 0;
  auto *cb = (struct cb_record *)blk_check_plugged(plug_cb, &cb_runs, sizeof(struct cb_record));
  KT_ASSERT_TRUE(t, cb != nullptr);
  cb->spawn = true;
  KT_EXPECT_TRUE(t, blk_check_plugged(plug_cb, &cb_runs, sizeof(struct cb_record)) == &cb->cb);
  blk_finish_plug(&inner);
  KT_EXPECT_EQ(t, cb_runs, 0);
  KT_EXPECT_TRUE(t, current_task->plug == &outer);
  blk_finish_plug(&outer);
  KT_EXPECT_EQ(t, cb_runs, 11);
  KT_EXPECT_FALSE(t, cb_from_schedule);
  KT_EXPECT_TRUE(t, current_task->plug == nullptr);
}

// A plug is flushed, as from a sleep, when its task sleeps.
void t_plug_flushed_when_task_sleeps(struct ktest *t) {
  struct task_plug plug;
  blk_start_plug(&plug);
  cb_runs = 0;
  cb_from_schedule = false;
  KT_ASSERT_TRUE(t, blk_check_plugged(plug_cb, &cb_runs, sizeof(struct cb_record)) != nullptr);
  schedule_timeout_uninterruptible(1);
  KT_EXPECT_EQ(t, cb_runs, 1);
  KT_EXPECT_TRUE(t, cb_from_schedule);
  // An I/O wait flushes too.
  cb_from_schedule = false;
  KT_ASSERT_TRUE(t, blk_check_plugged(plug_cb, &cb_runs, sizeof(struct cb_record)) != nullptr);
  io_schedule_timeout(1);
  KT_EXPECT_EQ(t, cb_runs, 2);
  KT_EXPECT_TRUE(t, cb_from_schedule);
  blk_finish_plug(&plug);
  KT_EXPECT_EQ(t, cb_runs, 2);
}

// Plugged requests reach the driver in batches: before the 33rd request,
// and after a request of 128 KiB.
void t_plug_batches(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "bat", 8192, shape), 0);
  static struct bio *bios[36];
  unsigned int n = 0;
  // Bios that never touch: no merging.
  auto submit = [&](unsigned int pages) {
    struct bio *bio = test_mq_bio(&md, REQ_OP_WRITE, (u64)n * 64, pages);
    bios[n++] = bio;
    submit_bio(bio);
  };
  struct task_plug plug;
  blk_start_plug(&plug);
  for (int i = 0; i < 32; i++) submit(1);
  KT_EXPECT_EQ(t, md.queue_rq_calls, 0u);
  KT_EXPECT_EQ(t, plug.rq_count, 32u);
  submit(1);
  KT_EXPECT_EQ(t, md.queue_rq_calls, 32u);
  KT_EXPECT_EQ(t, plug.rq_count, 1u);
  submit(32);  // 128 KiB
  KT_EXPECT_EQ(t, md.queue_rq_calls, 32u);
  submit(1);
  KT_EXPECT_EQ(t, md.queue_rq_calls, 34u);
  blk_finish_plug(&plug);
  KT_EXPECT_EQ(t, md.queue_rq_calls, 35u);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 35));
  for (unsigned int i = 0; i < n; i++) test_bio_free(bios[i]);
  test_mq_disk_exit(&md);
}

void part_users_release(struct percpu_ref *ref) {}

// Accounting on a partition counts on the whole disk as well; busy time
// grows one tick at start and nothing at an end in the same tick.
void t_io_accounting(struct ktest *t) {
  static struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "acct", 256), 0);
  static struct disk_part p1;
  p1 = {};
  p1.first_sector = 64;
  p1.sector_count = 64;
  p1.number = 1;
  KT_ASSERT_EQ(t, percpu_ref_init(&p1.users, part_users_release, 0, GFP_KERNEL), 0);
  auto *table = (struct disk_part_table *)kzalloc(sizeof(struct disk_part_table) + 2 * sizeof(void *), GFP_KERNEL);
  KT_ASSERT_TRUE(t, table != nullptr);
  table->slot_count = 2;
  table->slots[0] = &rd.disk.whole;
  table->slots[1] = &p1;
  struct disk_part_table *own = rd.disk.parts;
  rd.disk.parts = table;
  struct bio *bio = test_bio_alloc(&rd, REQ_OP_WRITE, 70, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  // Start in a fresh tick so that start and end share it.
  unsigned long j = jiffies;
  while (jiffies == j) cpu_relax();
  struct disk_part *part = nullptr;
  unsigned long start = part_start_io_acct(&rd.disk, &part, bio);
  KT_EXPECT_TRUE(t, part == &p1);
  KT_EXPECT_EQ(t, p1.stats.ios[1], 1u);
  KT_EXPECT_EQ(t, p1.stats.sectors[1], 8u);
  KT_EXPECT_EQ(t, rd.disk.whole.stats.ios[1], 1u);
  KT_EXPECT_EQ(t, p1.stats.in_flight[1], 1);
  KT_EXPECT_EQ(t, rd.disk.whole.stats.in_flight[1], 0);
  unsigned long ticks = p1.stats.io_ticks;
  part_end_io_acct(part, bio, start);
  if (jiffies == start) {
    KT_EXPECT_EQ(t, ticks, 1u);
    KT_EXPECT_EQ(t, p1.stats.io_ticks, 1u);
  }
  KT_EXPECT_EQ(t, p1.stats.in_flight[1], 0);
  static const struct {
    unsigned int op, group;
  } groups[] = {{REQ_OP_READ, 0},          {REQ_OP_WRITE, 1}, {REQ_OP_DISCARD, 2}, {REQ_OP_SECURE_ERASE, 1},
                {REQ_OP_WRITE_ZEROES, 1}, {REQ_OP_FLUSH, 3}};
  for (const auto &g : groups) KT_EXPECT_EQ(t, op_stat_group(g.op), g.group);
  test_bio_free(bio);
  rd.disk.parts = own;
  kfree(table);
  percpu_ref_exit(&p1.users);
  test_ramdisk_exit(&rd);
}

const struct ktest_case blk_request_cases[] = {
    KTEST_CASE(t_update_request_partial),     KTEST_CASE(t_update_request_empty_bio),
    KTEST_CASE(t_update_request_errors),
    KTEST_CASE(t_error_bytes_of_mixed_request), KTEST_CASE(t_plug_nesting_and_callbacks),
    KTEST_CASE(t_plug_flushed_when_task_sleeps), KTEST_CASE(t_plug_batches),
    KTEST_CASE(t_io_accounting),
};

} // namespace

KTEST_SUITE(blk_request, blk_request_cases);
