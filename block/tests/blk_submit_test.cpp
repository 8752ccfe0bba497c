// Bio submission on the test RAM disk: the status and operation tables,
// partition remapping and end-of-device checks, flushes, unsupported
// operations, stacked drivers, splitting to the queue limits, frozen and
// dying queues, read-only warnings and the queue's usage counter.
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/highmem.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "test_mq_disk.h"
#include "test_ramdisk.h"

namespace {

void t_status_and_op_tables(struct ktest *t) {
  static const struct {
    blk_status_t status;
    int errno_value;
  } rows[] = {{0, 0}, {1, -EOPNOTSUPP}, {2, -ETIMEDOUT}, {3, -ENOSPC}, {4, -ENOLINK}, {5, -EREMOTEIO}, {6, -EBADE},
              {7, -ENODATA}, {8, -EILSEQ}, {9, -ENOMEM}, {10, -EIO}, {11, -EREMCHG}, {12, -EAGAIN}, {13, -EBUSY},
              {14, 0}, {15, -ETOOMANYREFS}, {16, -EOVERFLOW}};
  for (const auto &r : rows) KT_EXPECT_EQ(t, blk_status_to_errno(r.status), r.errno_value);
  KT_EXPECT_EQ(t, errno_to_blk_status(0), 0);
  KT_EXPECT_EQ(t, errno_to_blk_status(-EIO), 10);
  KT_EXPECT_EQ(t, errno_to_blk_status(-EPERM), 10);
  KT_EXPECT_EQ(t, errno_to_blk_status(-EAGAIN), 12);
  KT_EXPECT_EQ(t, blk_status_to_errno(17), -EIO);
  KT_EXPECT_STREQ(t, blk_status_name(12), "nonblocking retry");
  KT_EXPECT_STREQ(t, blk_op_str(4), "UNKNOWN");
  KT_EXPECT_STREQ(t, blk_op_str(36), "UNKNOWN");
  KT_EXPECT_STREQ(t, blk_op_str(REQ_OP_WRITE_ZEROES), "WRITE_ZEROES");
  KT_EXPECT_STREQ(t, blk_op_str(REQ_OP_DRV_OUT), "DRV_OUT");
}

void part_users_release(struct percpu_ref *ref) {}

struct parted_disk {
  struct test_ramdisk rd;
  struct disk_part p1, p2;
  struct disk_part_table *table;
  struct disk_part_table *own;  // the RAM disk's table, put back at the end
};

int parted_init(parted_disk *pd) {
  int err = test_ramdisk_init(&pd->rd, "pd", 2000);
  if (err) return err;
  pd->table = (struct disk_part_table *)kzalloc(sizeof(struct disk_part_table) + 3 * sizeof(void *), GFP_KERNEL);
  if (!pd->table) return -ENOMEM;
  pd->p1 = {};
  pd->p1.first_sector = 100;
  pd->p1.sector_count = 800;
  pd->p1.number = 1;
  pd->p2 = {};
  pd->p2.first_sector = 1000;
  pd->p2.sector_count = 500;
  pd->p2.number = 2;
  if (percpu_ref_init(&pd->p1.users, part_users_release, 0, GFP_KERNEL)) return -ENOMEM;
  if (percpu_ref_init(&pd->p2.users, part_users_release, 0, GFP_KERNEL)) return -ENOMEM;
  pd->table->slot_count = 3;
  pd->table->slots[0] = &pd->rd.disk.whole;
  pd->table->slots[1] = &pd->p1;
  pd->table->slots[2] = &pd->p2;
  pd->own = pd->rd.disk.parts;
  pd->rd.disk.parts = pd->table;
  return 0;
}

void parted_exit(parted_disk *pd) {
  if (pd->own) pd->rd.disk.parts = pd->own;
  test_ramdisk_exit(&pd->rd);
  kfree(pd->table);
  percpu_ref_exit(&pd->p1.users);
  percpu_ref_exit(&pd->p2.users);
}

// Submits a bio without data pages and returns its completion.
struct test_done submit_bare(struct test_ramdisk *rd, u32 op_flags, u64 sector, unsigned int sectors, u8 partno) {
  struct test_done done = {};
  struct bio *bio = bio_kmalloc(GFP_KERNEL, 0);
  if (!bio) return done;
  bio->disk = &rd->disk;
  bio->op_flags = op_flags;
  bio->cursor.sector = sector;
  bio->cursor.bytes_left = sectors << SECTOR_SHIFT;
  bio->partition_no = partno;
  bio->on_complete = test_done_end;
  bio->owner_data = &done;
  submit_bio(bio);
  bio_put(bio);
  return done;
}

// A partition's bios reach the driver at the partition's offset, as bios
// of the whole disk; one sector past the partition's end is refused.
void t_partition_remap_and_end(struct ktest *t) {
  static parted_disk pd;
  KT_ASSERT_EQ(t, parted_init(&pd), 0);
  struct test_done d = submit_bare(&pd.rd, REQ_OP_DISCARD, 100, 8, 2);
  KT_EXPECT_EQ(t, d.status, BLK_STS_NOTSUPP);  // discards first need a capable queue
  blk_queue_flag_set(QUEUE_FLAG_CAN_DISCARD, pd.rd.disk.queue);
  pd.rd.nseen = 0;
  d = submit_bare(&pd.rd, REQ_OP_DISCARD, 100, 8, 2);
  KT_EXPECT_EQ(t, d.calls, 1);
  KT_EXPECT_EQ(t, d.status, 0);
  KT_ASSERT_EQ(t, pd.rd.nseen, 1u);
  KT_EXPECT_EQ(t, pd.rd.seen[0].sector, 1100u);
  KT_EXPECT_EQ(t, pd.rd.seen[0].partition_no, 0);

  d = submit_bare(&pd.rd, REQ_OP_DISCARD, 492, 8, 2);  // ends on the last sector
  KT_EXPECT_EQ(t, d.status, 0);
  KT_EXPECT_EQ(t, pd.rd.seen[1].sector, 1492u);

  static ktest_capture_buffer<1024> log;
  log.start();
  d = submit_bare(&pd.rd, REQ_OP_DISCARD, 493, 8, 2);
  log.stop();
  KT_EXPECT_EQ(t, d.calls, 1);
  KT_EXPECT_EQ(t, d.status, BLK_STS_IOERR);
  KT_EXPECT_EQ(t, pd.rd.nseen, 2u);
  KT_EXPECT_TRUE(t, log.has("attempt to access beyond end of device"));
  KT_EXPECT_TRUE(t, log.has("pd2: rw=3, want=501, limit=500"));

  d = submit_bare(&pd.rd, REQ_OP_DISCARD, 0, 8, 3);  // no partition 3
  KT_EXPECT_EQ(t, d.status, BLK_STS_IOERR);
  d = submit_bare(&pd.rd, REQ_OP_DISCARD, 1996, 8, 0);  // past the whole disk
  KT_EXPECT_EQ(t, d.status, BLK_STS_IOERR);
  KT_EXPECT_EQ(t, pd.rd.nseen, 2u);
  parted_exit(&pd);
}

// An empty flush to a device without a write cache succeeds at once; with
// one it reaches the driver.  Unsupported operations complete with 1.
void t_flushes_and_unsupported_ops(struct ktest *t) {
  static struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "fl", 64), 0);
  struct test_done d = submit_bare(&rd, REQ_OP_WRITE | REQ_PREFLUSH, 0, 0, 0);
  KT_EXPECT_EQ(t, d.calls, 1);
  KT_EXPECT_EQ(t, d.status, 0);
  KT_EXPECT_EQ(t, rd.nseen, 0u);
  blk_queue_write_cache(rd.disk.queue, true, false);
  d = submit_bare(&rd, REQ_OP_WRITE | REQ_PREFLUSH, 0, 0, 0);
  KT_EXPECT_EQ(t, d.status, 0);
  KT_ASSERT_EQ(t, rd.nseen, 1u);
  KT_EXPECT_TRUE(t, rd.seen[0].op_flags & REQ_PREFLUSH);

  static const unsigned int refused[] = {REQ_OP_DISCARD, REQ_OP_SECURE_ERASE, REQ_OP_WRITE_SAME, REQ_OP_WRITE_ZEROES,
                                         REQ_OP_ZONE_OPEN, REQ_OP_ZONE_CLOSE, REQ_OP_ZONE_FINISH, REQ_OP_ZONE_APPEND,
                                         REQ_OP_ZONE_RESET, REQ_OP_ZONE_RESET_ALL};
  for (unsigned int op : refused) {
    d = submit_bare(&rd, op, 0, 8, 0);
    KT_EXPECT_EQ(t, d.status, BLK_STS_NOTSUPP);
  }
  // A no-wait bio needs a queue that takes them.
  d = submit_bare(&rd, REQ_OP_READ | REQ_NO_WAIT, 0, 0, 0);
  KT_EXPECT_EQ(t, d.status, BLK_STS_NOTSUPP);
  KT_EXPECT_EQ(t, rd.nseen, 1u);
  test_ramdisk_exit(&rd);
}

// A stacked driver that sends two bios to its lower device and one to
// itself from its submit routine: the lower two are issued first.
struct stack_state {
  struct test_ramdisk *lower;
  bool sent;
  struct test_done done[3];
};

bool stack_hook(struct test_ramdisk *rd, struct bio *bio) {
  auto *st = (stack_state *)rd->hook_data;
  if (st->sent) return false;
  st->sent = true;
  struct test_ramdisk *targets[3] = {st->lower, st->lower, rd};
  for (int i = 0; i < 3; i++) {
    struct bio *b = bio_kmalloc(GFP_NOIO, 0);
    if (!b) continue;
    b->disk = &targets[i]->disk;
    b->op_flags = REQ_OP_DISCARD;
    b->cursor.sector = (u64)(10 + i * 8);
    b->cursor.bytes_left = 8 * 512;
    b->on_complete = test_done_end;
    b->owner_data = &st->done[i];
    submit_bio_noacct(b);
  }
  // Nothing was issued yet: the bios wait on this task's lists.
  return false;
}

void t_stacked_driver_order(struct ktest *t) {
  static struct test_ramdisk top, lower;
  KT_ASSERT_EQ(t, test_ramdisk_init(&top, "top", 64), 0);
  KT_ASSERT_EQ(t, test_ramdisk_init(&lower, "low", 64), 0);
  blk_queue_flag_set(QUEUE_FLAG_CAN_DISCARD, top.disk.queue);
  blk_queue_flag_set(QUEUE_FLAG_CAN_DISCARD, lower.disk.queue);
  static stack_state st;
  st = {};
  st.lower = &lower;
  top.hook = stack_hook;
  top.hook_data = &st;
  struct test_done d = submit_bare(&top, REQ_OP_DISCARD, 0, 8, 0);
  KT_EXPECT_EQ(t, d.calls, 1);
  KT_ASSERT_EQ(t, lower.nseen, 2u);
  KT_ASSERT_EQ(t, top.nseen, 2u);
  KT_EXPECT_LT(t, top.seen[0].seq, lower.seen[0].seq);
  KT_EXPECT_LT(t, lower.seen[0].seq, lower.seen[1].seq);
  KT_EXPECT_LT(t, lower.seen[1].seq, top.seen[1].seq);
  KT_EXPECT_EQ(t, lower.seen[0].sector, 10u);
  KT_EXPECT_EQ(t, lower.seen[1].sector, 18u);
  KT_EXPECT_EQ(t, top.seen[1].sector, 26u);
  for (auto &x : st.done) KT_EXPECT_EQ(t, x.calls, 1);
  KT_EXPECT_TRUE(t, current_task->pending_bios == nullptr);
  test_ramdisk_exit(&top);
  test_ramdisk_exit(&lower);
}

// A bio-based driver stacked on a multi-queue disk: the bio it sends down
// from its submit routine reaches the lower disk's driver.
struct mq_stack_state {
  struct test_mq_disk *lower;
  struct bio *sent;
  struct test_done done;
};

bool mq_stack_hook(struct test_ramdisk *rd, struct bio *bio) {
  auto *st = (mq_stack_state *)rd->hook_data;
  struct bio *b = test_mq_bio(st->lower, REQ_OP_READ, 16, 1);
  if (!b) return false;
  st->sent = b;
  b->on_complete = test_done_end;
  b->owner_data = &st->done;
  submit_bio_noacct(b);
  return false;
}

void t_stacked_on_multi_queue(struct ktest *t) {
  static struct test_ramdisk top;
  static struct test_mq_disk lower;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_ramdisk_init(&top, "topq", 64), 0);
  KT_ASSERT_EQ(t, test_mq_disk_init(&lower, "lowq", 64, shape), 0);
  blk_queue_flag_set(QUEUE_FLAG_CAN_DISCARD, top.disk.queue);
  static mq_stack_state st;
  st = {};
  st.lower = &lower;
  top.hook = mq_stack_hook;
  top.hook_data = &st;
  struct test_done d = submit_bare(&top, REQ_OP_DISCARD, 0, 8, 0);
  KT_EXPECT_EQ(t, d.calls, 1);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&lower, 1));
  KT_ASSERT_EQ(t, lower.nseen, 1u);
  KT_EXPECT_EQ(t, op_of(lower.seen[0].op_flags), (unsigned int)REQ_OP_READ);
  KT_EXPECT_EQ(t, lower.seen[0].sector, 16u);
  KT_EXPECT_EQ(t, st.done.calls, 1);
  KT_EXPECT_EQ(t, st.done.status, BLK_STS_OK);
  KT_EXPECT_TRUE(t, current_task->pending_bios == nullptr);
  if (st.sent) test_bio_free(st.sent);
  test_ramdisk_exit(&top);
  test_mq_disk_exit(&lower);
}

// A 1 MiB read to a queue of 256-sector requests reaches the driver as
// eight pieces in ascending order, each chained to the rest; the original
// completes once, after the last piece, with the data read.
struct split_state {
  struct bio *orig;
  unsigned int chained;
};

bool split_hook(struct test_ramdisk *rd, struct bio *bio) {
  auto *st = (split_state *)rd->hook_data;
  if (bio->on_complete == bio_chain_done && bio->owner_data == st->orig) st->chained++;
  return false;
}

void t_split_read_in_order(struct ktest *t) {
  static struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "split", 4096), 0);
  blk_queue_max_hw_sectors(rd.disk.queue, 256);
  KT_EXPECT_EQ(t, rd.disk.queue->limits.sectors_cap, 256u);
  rd.split = true;
  for (unsigned int i = 0; i < 2048 * 512; i++) rd.data[i] = (unsigned char)(i / 512 + i);
  struct bio *bio = test_bio_alloc(&rd, REQ_OP_READ, 0, 256);
  KT_ASSERT_TRUE(t, bio != nullptr);
  static split_state st;
  st = {bio, 0};
  rd.hook = split_hook;
  rd.hook_data = &st;
  struct test_done d = {};
  bio->on_complete = test_done_end;
  bio->owner_data = &d;
  test_done_rank = 0;
  submit_bio(bio);
  KT_EXPECT_EQ(t, d.calls, 1);
  KT_EXPECT_EQ(t, d.status, 0);
  KT_ASSERT_EQ(t, rd.nseen, 8u);
  for (unsigned int i = 0; i < 8; i++) {
    KT_EXPECT_EQ(t, rd.seen[i].sector, (u64)i * 256);
    KT_EXPECT_EQ(t, rd.seen[i].sectors, 256u);
  }
  KT_EXPECT_EQ(t, st.chained, 7u);
  KT_EXPECT_TRUE(t, rd.seen[7].bio == bio);
  unsigned int bad = 0;
  for (unsigned int p = 0; p < 256; p++) {
    const unsigned char *mem = (const unsigned char *)page_address(bio->vecs[p].bv_page);
    if (memcmp(mem, rd.data + p * 4096, 4096) != 0) {
      if (!bad) ktest_note("page %u: %02x %02x want %02x %02x", p, mem[0], mem[1], rd.data[p * 4096], rd.data[p * 4096 + 1]);
      bad++;
    }
  }
  KT_EXPECT_EQ(t, bad, 0u);
  test_bio_free(bio);
  test_ramdisk_exit(&rd);
}

struct blocked_submit {
  struct test_ramdisk *rd;
  struct test_done done;
  bool returned;
};

int submit_from_thread(void *data) {
  auto *b = (blocked_submit *)data;
  b->done = submit_bare(b->rd, REQ_OP_WRITE, 0, 0, 0);
  b->returned = true;
  return 0;
}

// A frozen queue refuses a no-wait bio quietly with 12 and holds every
// other submitter until it thaws; a dying queue fails bios with 10.
void t_frozen_and_dying_queue(struct ktest *t) {
  static struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "frz", 64), 0);
  struct request_queue *q = rd.disk.queue;
  blk_queue_flag_set(QUEUE_FLAG_NOWAIT_CAPABLE, q);
  blk_mq_freeze_queue(q);
  struct test_done d = submit_bare(&rd, REQ_OP_WRITE | REQ_NO_WAIT, 0, 0, 0);
  KT_EXPECT_EQ(t, d.calls, 1);
  KT_EXPECT_EQ(t, d.status, BLK_STS_AGAIN);
  KT_EXPECT_TRUE(t, d.quiet);
  KT_EXPECT_EQ(t, blk_queue_wait_enter(q, BLK_MQ_REQ_NOWAIT), -EBUSY);

  static blocked_submit b;
  b = {&rd, {}, false};
  struct task_struct *k = kthread_run(submit_from_thread, &b, "frz-submit");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  schedule_timeout_uninterruptible(3);
  KT_EXPECT_FALSE(t, b.returned);
  KT_EXPECT_EQ(t, rd.nseen, 0u);
  blk_mq_unfreeze_queue(q);
  for (int i = 0; i < 100 && !b.returned; i++) schedule_timeout_uninterruptible(1);
  KT_EXPECT_TRUE(t, b.returned);
  KT_EXPECT_EQ(t, b.done.status, 0);
  KT_EXPECT_EQ(t, rd.nseen, 1u);

  blk_set_queue_dying(q);
  d = submit_bare(&rd, REQ_OP_WRITE | REQ_NO_WAIT, 0, 0, 0);
  KT_EXPECT_EQ(t, d.status, BLK_STS_IOERR);
  d = submit_bare(&rd, REQ_OP_WRITE, 0, 0, 0);
  KT_EXPECT_EQ(t, d.status, BLK_STS_IOERR);
  KT_EXPECT_EQ(t, blk_queue_wait_enter(q, 0), -ENODEV);
  KT_EXPECT_FALSE(t, blk_get_queue(q));
  test_ramdisk_exit(&rd);
}

// Writes to a read-only disk warn once and go on; the usage counter is
// atomic until the queue is first registered and per-CPU after (even when,
// as for this unpublished disk, there is no device directory for "queue").
void t_read_only_and_usage_counter(struct ktest *t) {
  static struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "ro", 64), 0);
  struct request_queue *q = rd.disk.queue;
  KT_EXPECT_TRUE(t, q->usage.counter_word & __PERCPU_REF_ATOMIC);
  KT_EXPECT_EQ(t, blk_register_queue(&rd.disk), -ENOENT);
  KT_EXPECT_FALSE(t, q->usage.counter_word & __PERCPU_REF_ATOMIC);
  KT_EXPECT_TRUE(t, blk_queue_flag_test(q, QUEUE_FLAG_INIT_DONE));

  rd.disk.whole.read_only = 1;
  static ktest_capture_buffer<4096> log;
  log.start();
  struct test_done d1 = submit_bare(&rd, REQ_OP_WRITE, 0, 8, 0);
  struct test_done d2 = submit_bare(&rd, REQ_OP_WRITE, 8, 8, 0);
  log.stop();
  KT_EXPECT_EQ(t, d1.status, 0);
  KT_EXPECT_EQ(t, d2.status, 0);
  KT_EXPECT_EQ(t, rd.nseen, 2u);
  KT_EXPECT_EQ(t, log.count("Trying to write to read-only block-device ro (partno 0)"), 1u);
  test_ramdisk_exit(&rd);
}

// Completion from the driver's thread wakes submit_bio_wait, which
// returns the status as an error number.
void t_wait_for_thread_completion(struct ktest *t) {
  static struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "thr", 64), 0);
  rd.deferred = true;
  memset(rd.data, 0x3c, 4096);
  struct bio *bio = test_bio_alloc(&rd, REQ_OP_READ, 0, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  KT_EXPECT_EQ(t, submit_bio_wait(bio), 0);
  KT_EXPECT_TRUE(t, bio->op_flags & REQ_SYNC_IO);
  KT_EXPECT_EQ(t, ((unsigned char *)page_address(bio->vecs[0].bv_page))[100], 0x3c);
  test_bio_free(bio);
  rd.fail = BLK_STS_MEDIUM;
  bio = test_bio_alloc(&rd, REQ_OP_READ, 0, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  KT_EXPECT_EQ(t, submit_bio_wait(bio), -ENODATA);
  test_bio_free(bio);
  test_ramdisk_exit(&rd);
}

const struct ktest_case blk_submit_cases[] = {
    KTEST_CASE(t_status_and_op_tables),       KTEST_CASE(t_partition_remap_and_end),
    KTEST_CASE(t_flushes_and_unsupported_ops), KTEST_CASE(t_stacked_driver_order),
    KTEST_CASE(t_split_read_in_order),         KTEST_CASE(t_frozen_and_dying_queue),
    KTEST_CASE(t_read_only_and_usage_counter), KTEST_CASE(t_wait_for_thread_completion),
    KTEST_CASE(t_stacked_on_multi_queue),
};

} // namespace

KTEST_SUITE(blk_submit, blk_submit_cases);
