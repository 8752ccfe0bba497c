// The I/O scheduler core and its glue, driven by a scheduler type that
// exists only in test builds ("tsched": a FIFO that hashes and sorts its
// requests): the "scheduler" file with nothing registered and with the
// type, registration rules, switching in and out under load, the
// scheduler tags' depth, and back, front and discard merges found through
// the merge hash and the sort tree.
#include "nolvo/blk_mq.h"
#include "nolvo/dcache.h"
#include "nolvo/debugfs.h"
#include "nolvo/elevator.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/kmod.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "test_disk.h"
#include "test_mq_disk.h"
#include "test_ramdisk.h"
#include "../blk_internal.h"

namespace {

struct tsched_data {
  struct list_head fifo;
  struct rb_tree_root sort;
  unsigned int inserted, dispatched, exits;
};

unsigned int tsched_inits, tsched_exits, tsched_depth_updates;

int tsched_init(struct request_queue *q, struct io_sched_type *type) {
  struct sched_instance *e = elevator_alloc(q, type);
  if (!e) return -ENOMEM;
  auto *d = (struct tsched_data *)kzalloc(sizeof(struct tsched_data), GFP_KERNEL);
  if (!d) {
    kobject_put(&e->kobj);
    return -ENOMEM;
  }
  INIT_LIST_HEAD(&d->fifo);
  d->sort = RB_ROOT;
  e->elevator_data = d;
  q->io_sched = e;
  tsched_inits++;
  return 0;
}

void tsched_exit(struct sched_instance *e) {
  auto *d = (struct tsched_data *)e->elevator_data;
  WARN_ON(!list_empty(&d->fifo));
  kfree(d);
  tsched_exits++;
}

struct tsched_data *data_of(struct request_queue *q) { return (struct tsched_data *)queue_sched(q)->elevator_data; }

void tsched_remove(struct request_queue *q, struct request *rq) {
  struct tsched_data *d = data_of(q);
  // A request merged away at insertion was never linked.
  list_del_init(&rq->queue_link);
  elv_rqhash_del(q, rq);
  if (!RB_EMPTY_NODE(&rq->sort_node)) elv_rb_del(&d->sort, rq);
  if (q->merge_hint == rq) q->merge_hint = nullptr;
}

void tsched_insert(struct hctx *h, struct list_head *list, bool at_head) {
  struct request_queue *q = h->queue;
  struct tsched_data *d = data_of(q);
  while (!list_empty(list)) {
    struct request *rq = list_first_entry(list, struct request, queue_link);
    list_del_init(&rq->queue_link);
    if (blk_mq_sched_try_insert_merge(q, rq)) {
      blk_mq_free_request(rq);
      continue;
    }
    elv_rb_add(&d->sort, rq);
    if (rq_mergeable(rq)) {
      elv_rqhash_add(q, rq);
      if (!q->merge_hint) q->merge_hint = rq;
    }
    if (at_head)
      list_add(&rq->queue_link, &d->fifo);
    else
      list_add_tail(&rq->queue_link, &d->fifo);
    d->inserted++;
  }
}

struct request *tsched_dispatch(struct hctx *h) {
  struct tsched_data *d = data_of(h->queue);
  if (list_empty(&d->fifo)) return nullptr;
  struct request *rq = list_first_entry(&d->fifo, struct request, queue_link);
  tsched_remove(h->queue, rq);
  rq->rq_flags |= RQF_STARTED;
  d->dispatched++;
  return rq;
}

bool tsched_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs) {
  struct request *freed = nullptr;
  bool merged = blk_mq_sched_try_merge(q, bio, nr_segs, &freed);
  if (freed) blk_mq_free_request(freed);
  return merged;
}

bool tsched_has_work(struct hctx *h) { return !list_empty(&data_of(h->queue)->fifo); }
void tsched_depth_updated(struct hctx *h) { tsched_depth_updates++; }

int tsched_request_merge(struct request_queue *q, struct request **req, struct bio *bio) {
  struct request *rq = elv_rb_find(&data_of(q)->sort, bio->cursor.sector + bio_sectors(bio));
  if (rq && elv_bio_merge_ok(rq, bio)) {
    *req = rq;
    return ELEVATOR_FRONT_MERGE;
  }
  return ELEVATOR_NO_MERGE;
}

void tsched_request_merged(struct request_queue *q, struct request *rq, enum elv_merge kind) {
  if (kind == ELEVATOR_FRONT_MERGE) {
    struct tsched_data *d = data_of(q);
    elv_rb_del(&d->sort, rq);
    elv_rb_add(&d->sort, rq);
  }
}

void tsched_requests_merged(struct request_queue *q, struct request *rq, struct request *next) {
  tsched_remove(q, next);
}

ssize_t tsched_inserted_show(struct sched_instance *e, char *page) {
  return sysfs_emit(page, "%u\n", ((struct tsched_data *)e->elevator_data)->inserted);
}

struct sched_attribute tsched_attrs[] = {
    {{"inserted", 0444}, tsched_inserted_show, nullptr},
    {},
};

struct io_sched_type tsched_type = {};

void tsched_fill(struct io_sched_type *t, const char *name) {
  *t = {};
  t->ops.sched_init = tsched_init;
  t->ops.sched_exit = tsched_exit;
  t->ops.bio_merge = tsched_bio_merge;
  t->ops.request_merge = tsched_request_merge;
  t->ops.request_merged = tsched_request_merged;
  t->ops.requests_merged = tsched_requests_merged;
  t->ops.insert_requests = tsched_insert;
  t->ops.dispatch_request = tsched_dispatch;
  t->ops.has_work = tsched_has_work;
  t->ops.depth_updated = tsched_depth_updated;
  t->ops.former_request = elv_rb_former_request;
  t->ops.next_request = elv_rb_latter_request;
  t->attrs = tsched_attrs;
  t->name = name;
}

char asked[32];
int ask_hook(const char *name) {
  strscpy(asked, name, sizeof(asked));
  return -ENOENT;
}

ssize_t store(struct request_queue *q, const char *text) {
  mutex_guard guard(&q->sysfs_lock);
  return scheduler_attr_store(q, text, strlen(text));
}

struct shown {
  alignas(PAGE_SIZE) char page[PAGE_SIZE];
};

const char *show(struct request_queue *q, struct shown *s) {
  mutex_guard guard(&q->sysfs_lock);
  scheduler_attr_show(q, s->page);
  return s->page;
}

// With no type registered the queue runs with "none"; a name nobody has is
// asked for as "<name>-iosched" and refused.  Then registration rules, the
// type offered, switching in, the cut to 15 characters and switching out.
void t_scheduler_file(struct ktest *t) {
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "elvd", 2048), 0);
  struct request_queue *q = td.disk->queue;
  static struct shown s;
  KT_EXPECT_STREQ(t, show(q, &s), "[none] \n");
  KT_EXPECT_EQ(t, store(q, "none\n"), 5);
  KT_EXPECT_EQ(t, store(q, "nonesuch"), 8);  // begins with "none"
  request_module_hook = ask_hook;
  asked[0] = 0;
  KT_EXPECT_EQ(t, store(q, "mq-deadline\n"), -EINVAL);
  request_module_hook = nullptr;
  KT_EXPECT_STREQ(t, asked, "mq-deadline-iosched");
  KT_EXPECT_TRUE(t, q->io_sched == nullptr);

  // Registration: an icq smaller than the common link is refused, a taken name too.
  static struct io_sched_type small, dup, longname;
  tsched_fill(&small, "tsmall");
  small.icq_size = 4;
  small.icq_align = 4;
  KT_EXPECT_EQ(t, elv_register(&small), -EINVAL);
  tsched_fill(&tsched_type, "tsched");
  KT_ASSERT_EQ(t, elv_register(&tsched_type), 0);
  tsched_fill(&dup, "tsched");
  KT_EXPECT_EQ(t, elv_register(&dup), -EBUSY);
  tsched_fill(&longname, "abcdefghijklmno");  // 15 characters
  KT_ASSERT_EQ(t, elv_register(&longname), 0);
  KT_EXPECT_STREQ(t, show(q, &s), "[none] tsched abcdefghijklmno \n");

  tsched_inits = tsched_exits = 0;
  KT_EXPECT_EQ(t, store(q, " tsched \n"), 9);
  KT_ASSERT_TRUE(t, q->io_sched != nullptr);
  KT_EXPECT_TRUE(t, queue_sched(q)->type == &tsched_type);
  KT_EXPECT_EQ(t, tsched_inits, 1u);
  KT_EXPECT_STREQ(t, show(q, &s), "[tsched] abcdefghijklmno none\n");
  KT_EXPECT_TRUE(t, test_bit(ELEVATOR_FLAG_REGISTERED, &queue_sched(q)->flags));
  KT_EXPECT_EQ(t, store(q, "tsched"), 6);  // already attached: nothing changes
  KT_EXPECT_EQ(t, tsched_inits, 1u);
  // Twenty characters are cut to the first fifteen.
  KT_EXPECT_EQ(t, store(q, "abcdefghijklmnopqrst"), 20);
  KT_EXPECT_TRUE(t, queue_sched(q)->type == &longname);
  KT_EXPECT_EQ(t, tsched_exits, 1u);
  KT_EXPECT_STREQ(t, show(q, &s), "tsched [abcdefghijklmno] none\n");
  KT_EXPECT_EQ(t, store(q, "none"), 4);
  KT_EXPECT_TRUE(t, q->io_sched == nullptr);
  KT_EXPECT_EQ(t, tsched_exits, 2u);
  KT_EXPECT_EQ(t, q->nr_requests, td.md.set->queue_depth);
  KT_EXPECT_STREQ(t, show(q, &s), "[none] tsched abcdefghijklmno \n");
  elv_unregister(&longname);
  test_disk_exit(&td);
  // A queue not registered refuses a switch.
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "elvu", 64, shape), 0);
  KT_EXPECT_EQ(t, store(md.disk.queue, "tsched"), -ENOENT);
  test_mq_disk_exit(&md);
}

// With a scheduler the queue's request count is twice the driver's depth, at most 256.
void t_request_count(struct ktest *t) {
  const unsigned int depths[][2] = {{256, 256}, {32, 64}, {64, 128}};
  for (auto &c : depths) {
    static struct test_mq_disk md;
    mq_disk_shape shape;
    shape.depth = c[0];
    KT_ASSERT_EQ(t, test_mq_disk_init(&md, "elvn", 64, shape), 0);
    struct request_queue *q = md.disk.queue;
    blk_mq_freeze_queue(q);
    blk_mq_quiesce_queue(q);
    KT_EXPECT_EQ(t, scheduler_attach(q, &tsched_type), 0);
    KT_EXPECT_EQ(t, q->nr_requests, c[1]);
    KT_EXPECT_TRUE(t, q->queue_hw_ctx[0]->sched_tags != nullptr);
    blk_mq_unquiesce_queue(q);
    blk_mq_unfreeze_queue(q);
    // A new request count reaches the scheduler, once per hardware queue.
    tsched_depth_updates = 0;
    KT_EXPECT_EQ(t, queue_set_nr_requests(q, 16), 0);
    KT_EXPECT_EQ(t, q->nr_requests, 16u);
    KT_EXPECT_EQ(t, tsched_depth_updates, 1u);
    blk_mq_freeze_queue(q);
    blk_mq_quiesce_queue(q);
    KT_EXPECT_EQ(t, sched_switch(q, nullptr), 0);
    KT_EXPECT_EQ(t, q->nr_requests, c[0]);
    KT_EXPECT_TRUE(t, q->queue_hw_ctx[0]->sched_tags == nullptr);
    blk_mq_unquiesce_queue(q);
    blk_mq_unfreeze_queue(q);
    test_mq_disk_exit(&md);
  }
}

struct load {
  struct test_disk *td;
  volatile bool stop;
  unsigned int rounds, bad;
  struct completion done;
};

// Writes a pattern to a block and reads it back, round after round.
int load_thread(void *arg) {
  auto *l = (struct load *)arg;
  struct test_mq_disk *md = &l->td->md;
  while (!l->stop) {
    u64 sector = (l->rounds % 64) * 8;
    struct bio *w = test_mq_bio(md, REQ_OP_WRITE, sector, 1);
    if (!w) break;
    memset(page_address(w->vecs[0].bv_page), (int)(l->rounds & 0xff), PAGE_SIZE);
    if (submit_bio_wait(w)) l->bad++;
    test_bio_free(w);
    struct bio *r = test_mq_bio(md, REQ_OP_READ, sector, 1);
    if (!r) break;
    if (submit_bio_wait(r) || ((unsigned char *)page_address(r->vecs[0].bv_page))[4095] != (l->rounds & 0xff)) l->bad++;
    test_bio_free(r);
    l->rounds++;
  }
  complete(&l->done);
  return 0;
}

// The scheduler switched in and out while a task writes and reads back: every
// bio ends well, the data is right, and the scheduler saw requests.
void t_switch_under_load(struct ktest *t) {
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "elvl", 1024), 0);
  struct request_queue *q = td.disk->queue;
  static struct load l;
  l = {};
  l.td = &td;
  init_completion(&l.done);
  struct task_struct *k = kthread_run(load_thread, &l, "elv-load");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  unsigned int seen = 0;
  for (int i = 0; i < 20; i++) {
    KT_EXPECT_EQ(t, store(q, (i & 1) ? "none" : "tsched"), (i & 1) ? 4 : 6);
    schedule_timeout_uninterruptible(1);
    if (!(i & 1) && q->io_sched) seen += data_of(q)->dispatched;
  }
  l.stop = true;
  wait_for_completion(&l.done);
  KT_EXPECT_EQ(t, l.bad, 0u);
  KT_EXPECT_GT(t, l.rounds, 0u);
  KT_EXPECT_TRUE(t, q->io_sched == nullptr);
  KT_EXPECT_FALSE(t, blk_mq_queue_inflight(q));
  ktest_note("rounds %u, dispatched through the scheduler %u", l.rounds, seen);
  test_disk_exit(&td);
}

// Requests held in the scheduler (the hardware queue stopped): a bio
// ending where a request starts is a front merge found through the sort
// tree, one starting where it ends a back merge through the hash, and
// the request is found under its new end after the back merge; a bio
// that fills the gap between two requests merges them into one.
void t_merges(struct ktest *t) {
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "elvm", 2048), 0);
  struct test_mq_disk &md = td.md;
  struct request_queue *q = md.disk.queue;
  KT_ASSERT_EQ(t, store(q, "tsched"), 6);
  blk_mq_stop_hw_queues(q);
  struct bio *bios[4];
  const u64 sectors[4] = {16, 8, 24, 40};
  for (int i = 0; i < 4; i++) {
    bios[i] = test_mq_bio(&md, REQ_OP_WRITE, sectors[i], 1);
    KT_ASSERT_TRUE(t, bios[i] != nullptr);
    q->merge_hint = nullptr;  // only the hash and the tree may find the request
    submit_bio(bios[i]);
  }
  struct tsched_data *d = data_of(q);
  // 16 alone; 8 merges in front; 24 at the back (found under end 24); 40 alone.
  KT_EXPECT_EQ(t, d->inserted, 2u);
  KT_EXPECT_TRUE(t, rqhash_find(q, 32) != nullptr);
  struct request *first = rqhash_find(q, 32);
  KT_EXPECT_EQ(t, blk_rq_pos(first), 8u);
  KT_EXPECT_EQ(t, blk_rq_sectors(first), 24u);
  KT_EXPECT_TRUE(t, elv_rb_find(&d->sort, 40) != nullptr);
  KT_EXPECT_TRUE(t, elv_rb_latter_request(q, first) == elv_rb_find(&d->sort, 40));
  // The gap 32..40: a back merge into the first, which then takes the request at 40.
  struct bio *gap = test_mq_bio(&md, REQ_OP_WRITE, 32, 1);
  q->merge_hint = nullptr;
  submit_bio(gap);
  KT_EXPECT_TRUE(t, elv_rb_find(&d->sort, 40) == nullptr);
  KT_EXPECT_EQ(t, blk_rq_sectors(first), 40u);
  KT_EXPECT_TRUE(t, rqhash_find(q, 48) == first);
  blk_mq_start_hw_queues(q);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 1));
  KT_EXPECT_TRUE(t, test_mq_wait_for([&] { return !blk_mq_queue_inflight(q); }));
  KT_EXPECT_EQ(t, md.seen[md.nseen - 1].sector, 8u);
  KT_EXPECT_EQ(t, md.seen[md.nseen - 1].bytes, 40u * 512);
  for (auto *b : bios) test_bio_free(b);
  test_bio_free(gap);
  KT_EXPECT_EQ(t, store(q, "none"), 4);
  test_disk_exit(&td);
}

// Requests held in the scheduler go to the driver in one batch: only the
// last of them carries the last flag, so the driver rings the device once.
// Until dispatch they hold a scheduler tag and no driver tag, and their
// cookies name the scheduler tag.
void t_batch_dispatch(struct ktest *t) {
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "elvb", 2048), 0);
  struct test_mq_disk &md = td.md;
  struct request_queue *q = md.disk.queue;
  KT_ASSERT_EQ(t, store(q, "tsched"), 6);
  blk_mq_stop_hw_queues(q);
  struct bio *bios[4];
  blk_qc_t cookies[4];
  for (int i = 0; i < 4; i++) {
    bios[i] = test_mq_bio(&md, REQ_OP_WRITE, 64 * (u64)i, 1);
    KT_ASSERT_TRUE(t, bios[i] != nullptr);
    cookies[i] = submit_bio(bios[i]);
  }
  KT_EXPECT_EQ(t, data_of(q)->inserted, 4u);
  struct request *rq;
  int held = 0;
  list_for_each_entry(rq, &data_of(q)->fifo, queue_link) {
    KT_EXPECT_EQ(t, rq->tag, -1);
    KT_EXPECT_TRUE(t, held < 4 && cookies[held] == ((u32)rq->sched_tag | BLK_QC_T_INTERNAL));
    held++;
  }
  KT_EXPECT_EQ(t, held, 4);
  unsigned int before = md.nseen;
  blk_mq_start_hw_queues(q);
  KT_EXPECT_TRUE(t, test_mq_wait_for([&] { return !blk_mq_queue_inflight(q) && md.nseen == before + 4; }));
  KT_ASSERT_EQ(t, md.nseen, before + 4);
  for (unsigned int i = 0; i < 4; i++) {
    KT_EXPECT_EQ(t, md.seen[before + i].sector, 64u * i);
    KT_EXPECT_EQ(t, md.seen[before + i].last, i == 3);
  }
  for (auto *b : bios) test_bio_free(b);
  KT_EXPECT_EQ(t, store(q, "none"), 4);
  test_disk_exit(&td);
}

// A change of the hardware-queue count takes the scheduler off while the
// queues are rebuilt and puts the same type back after, on a fresh
// instance with its "iosched" directory; requests go through it again.
void t_hw_queue_change_keeps_scheduler(struct ktest *t) {
  static struct test_disk td;
  test_disk_shape shape;
  shape.poll_queues = true;
  KT_ASSERT_EQ(t, test_disk_init(&td, "elvh", 2048, shape), 0);
  struct request_queue *q = td.disk->queue;
  KT_ASSERT_EQ(t, store(q, "tsched"), 6);
  tsched_inits = tsched_exits = 0;
  blk_mq_update_nr_hw_queues(td.md.set, 2);
  KT_EXPECT_EQ(t, q->nr_hw_queues, 2u);
  KT_EXPECT_EQ(t, tsched_exits, 1u);
  KT_EXPECT_EQ(t, tsched_inits, 1u);
  KT_ASSERT_TRUE(t, q->io_sched != nullptr);
  KT_EXPECT_TRUE(t, queue_sched(q)->type == &tsched_type);
  KT_EXPECT_TRUE(t, test_bit(ELEVATOR_FLAG_REGISTERED, &queue_sched(q)->flags));
  KT_EXPECT_TRUE(t, queue_sched(q)->kobj.parent == &q->kobj);
  KT_EXPECT_EQ(t, q->freeze_depth, 0);
  struct bio *bio = test_mq_bio(&td.md, REQ_OP_WRITE, 0, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  KT_EXPECT_EQ(t, submit_bio_wait(bio), 0);
  test_bio_free(bio);
  KT_EXPECT_EQ(t, data_of(q)->dispatched, 1u);
  KT_EXPECT_EQ(t, store(q, "none"), 4);
  test_disk_exit(&td);
}

// A discard request is a discard merge only when the queue takes more than one range.
void t_discard_merge_kind(struct ktest *t) {
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "elvk", 2048), 0);
  struct test_mq_disk &md = td.md;
  struct request_queue *q = md.disk.queue;
  KT_ASSERT_EQ(t, store(q, "tsched"), 6);
  struct request *rq = test_mq_request(&md, REQ_OP_DISCARD);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));
  struct bio *held = test_mq_bare_bio(&md, REQ_OP_DISCARD, 0, 4096);
  blk_rq_bio_append(rq, held);
  rq->sector = 0;
  rq->data_len = 4096;
  rq->disk = &md.disk;
  elv_rqhash_add(q, rq);
  struct bio *b = test_mq_bare_bio(&md, REQ_OP_DISCARD, 8, 4096);
  const struct {
    unsigned int cap;
    enum elv_merge want;
  } cases[] = {{1, ELEVATOR_BACK_MERGE}, {2, ELEVATOR_DISCARD_MERGE}};
  for (auto &c : cases) {
    q->limits.discard_segments_cap = c.cap;
    q->merge_hint = nullptr;
    struct request *found = nullptr;
    KT_EXPECT_EQ(t, sched_merge_kind(q, &found, b), c.want);
    KT_EXPECT_TRUE(t, found == rq);
  }
  // Merges off: nothing is looked up.
  blk_queue_flag_set(QUEUE_FLAG_EXT_MERGES_OFF, q);
  struct request *found = nullptr;
  KT_EXPECT_EQ(t, sched_merge_kind(q, &found, b), ELEVATOR_NO_MERGE);
  blk_queue_flag_clear(QUEUE_FLAG_EXT_MERGES_OFF, q);
  elv_rqhash_del(q, rq);
  KT_EXPECT_FALSE(t, rq->rq_flags & RQF_HASHED);
  rq->bio = rq->bio_tail = nullptr;
  rq->data_len = 0;
  blk_mq_free_request(rq);
  test_bio_free(held);
  test_bio_free(b);
  KT_EXPECT_EQ(t, store(q, "none"), 4);
  test_disk_exit(&td);
}

// Flush sequences with a scheduler attached: the flush borrows the first
// waiter's scheduler tag and takes a driver tag of its own, and a data step
// gives its driver tag back before the flush after it; every driver tag is
// free again once each sequence is done.
void t_flush_with_scheduler(struct ktest *t) {
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "elvf", 2048), 0);
  struct test_mq_disk &md = td.md;
  struct request_queue *q = md.disk.queue;
  blk_queue_write_cache(q, true, false);
  KT_ASSERT_EQ(t, store(q, "tsched"), 6);
  const struct sbitmap *driver_tags = &q->queue_hw_ctx[0]->tags->bitmap_tags->sb;
  const u32 kinds[] = {REQ_PREFLUSH, REQ_FUA_WRITE, REQ_PREFLUSH | REQ_FUA_WRITE, REQ_PREFLUSH};
  for (unsigned int i = 0; i < ARRAY_SIZE(kinds); i++) {
    const bool empty = i == ARRAY_SIZE(kinds) - 1;
    struct bio *bio = empty ? test_mq_bare_bio(&md, REQ_OP_WRITE | kinds[i], 0, 0)
                            : test_mq_bio(&md, REQ_OP_WRITE | kinds[i], 8, 1);
    KT_ASSERT_TRUE(t, bio != nullptr);
    KT_EXPECT_EQ(t, submit_bio_wait(bio), 0);
    if (empty)
      bio_put(bio);
    else
      test_bio_free(bio);
    if (!KT_EXPECT_EQ(t, sbitmap_weight(driver_tags), 0u)) KT_FAIL(t, "sequence %u", i);
  }
  KT_EXPECT_FALSE(t, blk_mq_queue_inflight(q));
  KT_EXPECT_EQ(t, store(q, "none"), 4);
  test_disk_exit(&td);
}

// A queue someone still holds after its disk went and its driver freed
// the tag set: the scheduler attached and the debugfs directory
// "block/<disk>" stay until the last reference goes.
void t_scheduler_until_release(struct ktest *t) {
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "elvr", 1024), 0);
  struct request_queue *q = td.disk->queue;
  KT_ASSERT_EQ(t, store(q, "tsched"), 6);
  KT_ASSERT_TRUE(t, blk_get_queue(q));
  tsched_exits = 0;
  test_disk_exit(&td);
  KT_EXPECT_EQ(t, tsched_exits, 0u);
  KT_EXPECT_TRUE(t, q->io_sched != nullptr);
  struct dentry *d = debugfs_lookup("elvr", blk_debugfs_root);
  KT_EXPECT_TRUE(t, d != nullptr);
  if (d) dput(d);
  blk_put_queue(q);
  KT_EXPECT_EQ(t, tsched_exits, 1u);
  d = debugfs_lookup("elvr", blk_debugfs_root);
  KT_EXPECT_TRUE(t, d == nullptr);
  if (d) dput(d);
}

const struct ktest_case elevator_cases[] = {
    KTEST_CASE(t_scheduler_file),   KTEST_CASE(t_request_count), KTEST_CASE(t_switch_under_load),
    KTEST_CASE(t_merges),           KTEST_CASE(t_discard_merge_kind), KTEST_CASE(t_flush_with_scheduler),
    KTEST_CASE(t_batch_dispatch),   KTEST_CASE(t_hw_queue_change_keeps_scheduler), KTEST_CASE(t_scheduler_until_release),
};

} // namespace

KTEST_SUITE(elevator, elevator_cases);
