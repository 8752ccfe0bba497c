// Tags and tag sets: reserved and normal numbering, the fair share of a
// set shared by three queues, the dispatch waiter on shared tags,
// resizing, busy iteration, set validation and depth limits, sharing
// between queues, hardware-queue changes, PCI queue maps, CPU hot-plug
// reactions, and freezing and quiescing.
#include "nolvo/blk_mq.h"
#include "nolvo/crash_core.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/timer.h"
#include "test_mq_disk.h"
#include "test_ramdisk.h"

namespace {

struct hctx *hctx0(struct test_mq_disk *md) { return md->disk.queue->queue_hw_ctx[0]; }

// Reserved tags come first: 0 and 1 of 64, normal tags 2 and up.
void t_tag_numbering(struct ktest *t) {
  struct tag_map *tags = tags_create(64, 2, -1, 0);
  KT_ASSERT_TRUE(t, tags != nullptr);
  KT_EXPECT_EQ(t, tags->bitmap_tags->sb.depth, 62u);
  KT_EXPECT_EQ(t, tags->breserved_tags->sb.depth, 2u);
  *tags->bitmap_tags->alloc_hint = 0;
  *tags->breserved_tags->alloc_hint = 0;
  KT_EXPECT_EQ(t, __sbitmap_queue_get(tags->breserved_tags), 0);
  KT_EXPECT_EQ(t, __sbitmap_queue_get(tags->breserved_tags), 1);
  KT_EXPECT_EQ(t, __sbitmap_queue_get(tags->bitmap_tags), 0);  // tag 2
  tag_release(tags, nullptr, 1);
  KT_EXPECT_FALSE(t, sbitmap_test_bit(&tags->breserved_tags->sb, 1));
  KT_EXPECT_TRUE(t, sbitmap_test_bit(&tags->breserved_tags->sb, 0));
  tag_release(tags, nullptr, 2);
  KT_EXPECT_FALSE(t, sbitmap_test_bit(&tags->bitmap_tags->sb, 0));
  tags_destroy(tags, 0);
  // A depth of all ones is refused.
  static ktest_capture_buffer<512> log;
  log.start();
  KT_EXPECT_TRUE(t, tags_create(~0u, 0, -1, 0) == nullptr);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("blk-mq: tag depth too large"));
}

struct three_disks {
  struct tag_set set;
  struct test_mq_disk md[3];
};

// Three queues on one set of 32 tags: each active queue may have 11
// requests at the driver; with 20 active queues the share is 4.
void t_fair_share(struct ktest *t) {
  static three_disks d;
  mq_disk_shape shape;
  shape.depth = 32;
  KT_ASSERT_EQ(t, test_mq_set_init(&d.set, shape), 0);
  static const char *const names[] = {"fsa", "fsb", "fsc"};
  for (int i = 0; i < 3; i++) KT_ASSERT_EQ(t, test_mq_disk_init_on(&d.md[i], names[i], 2048, &d.set), 0);
  for (auto &md : d.md) KT_EXPECT_TRUE(t, hctx0(&md)->flags & BLK_MQ_F_TAG_QUEUE_SHARED);
  struct tag_map *tags = d.set.tags[0];
  KT_EXPECT_TRUE(t, hctx0(&d.md[0])->tags == tags && hctx0(&d.md[2])->tags == tags);
  // Each queue becomes an active user with its first request.
  for (int i = 1; i < 3; i++) {
    struct request *rq = test_mq_request(&d.md[i], REQ_OP_WRITE);
    KT_ASSERT_TRUE(t, !IS_ERR(rq));
    blk_mq_free_request(rq);
  }
  struct test_mq_disk *a = &d.md[0];
  a->b.hold = true;
  for (int i = 0; i < 11; i++) {
    struct request *rq = test_mq_request(a, REQ_OP_WRITE);
    KT_ASSERT_TRUE(t, !IS_ERR(rq));
    swq_insert_request(hctx0(a), rq, false);
    blk_mq_run_hw_queue(hctx0(a), false);
  }
  KT_EXPECT_EQ(t, atomic_read(&tags->active_queues), 3);
  KT_EXPECT_EQ(t, test_mq_held_count(a), 11u);
  KT_EXPECT_EQ(t, atomic_read(&hctx0(a)->nr_active), 11);
  KT_EXPECT_EQ(t, PTR_ERR(test_mq_request(a, REQ_OP_WRITE)), -EWOULDBLOCK);
  // The others still get theirs.
  struct request *other = test_mq_request(&d.md[1], REQ_OP_WRITE);
  KT_EXPECT_TRUE(t, !IS_ERR(other));
  if (!IS_ERR(other)) blk_mq_free_request(other);
  static const struct {
    int users, active;
    bool may;
  } rows[] = {{3, 10, true}, {3, 11, false}, {20, 3, true}, {20, 4, false}, {1, 31, true}, {0, 40, true}};
  struct hctx *h = hctx0(a);
  int saved_users = atomic_read(&tags->active_queues);
  int saved_active = atomic_read(&h->nr_active);
  for (const auto &r : rows) {
    atomic_set(&tags->active_queues, r.users);
    atomic_set(&h->nr_active, r.active);
    KT_EXPECT_EQ(t, hctx_may_queue(h, tags->bitmap_tags), r.may);
  }
  atomic_set(&tags->active_queues, saved_users);
  atomic_set(&h->nr_active, saved_active);
  // A queue with nothing pending stops counting at the time-out scan.
  expired_request_scan(&d.md[2].disk.queue->timeout_work);
  KT_EXPECT_EQ(t, atomic_read(&tags->active_queues), 2);
  KT_EXPECT_TRUE(t, hctx_may_queue(h, tags->bitmap_tags));  // share 16 now
  for (auto &md : d.md) test_mq_disk_exit(&md);
  test_mq_set_exit(&d.set);
}

// On tags shared between queues a request that finds no driver tag hooks
// its hardware queue's waiter once; a freed tag runs the queue.
void t_shared_tag_waiter(struct ktest *t) {
  static three_disks d;
  mq_disk_shape shape;
  shape.depth = 4;
  KT_ASSERT_EQ(t, test_mq_set_init(&d.set, shape), 0);
  KT_ASSERT_EQ(t, test_mq_disk_init_on(&d.md[0], "swa", 64, &d.set), 0);
  KT_ASSERT_EQ(t, test_mq_disk_init_on(&d.md[1], "swb", 64, &d.set), 0);
  struct test_mq_disk *a = &d.md[0], *b = &d.md[1];
  struct hctx *hb = hctx0(b);
  struct tag_map *tags = d.set.tags[0];
  // A request of b without a driver tag, as a scheduler's request is: it
  // lives in tags of its own.
  struct tag_map *own = tags_alloc_map(&d.set, 0, 1, 0, 0);
  KT_ASSERT_TRUE(t, own != nullptr);
  KT_ASSERT_EQ(t, tags_alloc_requests(&d.set, own, 0, 1), 0);
  struct request *waiting = own->static_rqs[0];
  struct request_queue *qb = b->disk.queue;
  KT_ASSERT_TRUE(t, blk_queue_try_usage(qb));  // the request's hold on its queue
  blk_rq_init(qb, waiting);
  waiting->sw_queue = qb->queue_ctx;
  waiting->hctx = hb;
  waiting->op_flags = REQ_OP_WRITE;
  waiting->disk = &b->disk;
  atomic_set(&waiting->refcount, 1);
  a->b.hold = true;
  for (int i = 0; i < 4; i++) {
    struct request *rq = test_mq_request(a, REQ_OP_WRITE);
    KT_ASSERT_TRUE(t, !IS_ERR(rq));
    swq_insert_request(hctx0(a), rq, false);
  }
  blk_mq_run_hw_queue(hctx0(a), false);
  KT_ASSERT_EQ(t, test_mq_held_count(a), 4u);
  int ws_active = atomic_read(&tags->bitmap_tags->ws_active);
  LIST_HEAD(list);
  list_add_tail(&waiting->queue_link, &list);
  KT_EXPECT_FALSE(t, mq_dispatch_list(hb, &list, 0));
  KT_EXPECT_TRUE(t, hb->dispatch_wait.queue == tags->bitmap_tags);
  KT_EXPECT_EQ(t, atomic_read(&tags->bitmap_tags->ws_active), ws_active + 1);
  KT_EXPECT_FALSE(t, list_empty(&hb->dispatch));
  // Runs meanwhile find no tag and do not hook the waiter again.
  blk_mq_run_hw_queue(hb, false);
  KT_EXPECT_EQ(t, atomic_read(&tags->bitmap_tags->ws_active), ws_active + 1);
  KT_EXPECT_EQ(t, b->queue_rq_calls, 0u);
  test_mq_release_held(a, BLK_STS_OK);
  KT_EXPECT_TRUE(t, test_mq_wait_for([&] { return b->finished == 1; }));
  KT_EXPECT_TRUE(t, hb->dispatch_wait.queue == nullptr);
  KT_EXPECT_EQ(t, atomic_read(&tags->bitmap_tags->ws_active), ws_active);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(a, 4));
  tags_free_requests(&d.set, own, 0);
  tags_free_map(own, 0);
  test_mq_disk_exit(b);
  test_mq_disk_exit(a);
  test_mq_set_exit(&d.set);
}

bool count_busy(struct request *rq, void *data, bool reserved) {
  (*(int *)data)++;
  return true;
}

// Resizing tags, the request-count change, and busy iteration skipping
// idle requests.
void t_resize_and_iterate(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  shape.depth = 64;
  shape.reserved = 2;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "rsz", 64, shape), 0);
  struct request_queue *q = md.disk.queue;
  struct hctx *h = hctx0(&md);
  KT_EXPECT_EQ(t, q->nr_requests, 64u);
  KT_EXPECT_EQ(t, tags_resize(h, &h->tags, 65, false), -EINVAL);
  KT_EXPECT_EQ(t, tags_resize(h, &h->tags, 2, false), -EINVAL);
  KT_EXPECT_EQ(t, queue_set_nr_requests(q, 2), -EINVAL);
  KT_EXPECT_EQ(t, q->freeze_depth, 0);
  KT_EXPECT_FALSE(t, blk_queue_quiesced(q));
  KT_EXPECT_EQ(t, queue_set_nr_requests(q, 16), 0);
  KT_EXPECT_EQ(t, q->nr_requests, 16u);
  KT_EXPECT_EQ(t, h->tags->bitmap_tags->sb.depth, 14u);
  KT_EXPECT_EQ(t, queue_set_nr_requests(q, 100), -EINVAL);
  KT_EXPECT_EQ(t, q->nr_requests, 16u);

  // Tags that may grow (a scheduler's) grow up to 2048.
  struct tag_map *sched = tags_alloc_map(md.set, 0, 8, 2, 0);
  KT_ASSERT_TRUE(t, sched != nullptr);
  KT_ASSERT_EQ(t, tags_alloc_requests(md.set, sched, 0, 8), 0);
  KT_EXPECT_EQ(t, tags_resize(h, &sched, 2049, true), -EINVAL);
  KT_EXPECT_EQ(t, tags_resize(h, &sched, 2048, true), 0);
  KT_EXPECT_EQ(t, sched->nr_tags, 2048u);
  KT_EXPECT_EQ(t, sched->nr_reserved_tags, 2u);
  KT_EXPECT_TRUE(t, sched->static_rqs[2047] != nullptr);
  tags_free_requests(md.set, sched, 0);
  tags_free_map(sched, 0);

  // Two requests own driver tags; only the started one is busy.
  struct request *a = test_mq_request(&md, REQ_OP_WRITE);
  struct request *b = test_mq_request(&md, REQ_OP_WRITE);
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  KT_EXPECT_TRUE(t, mq_claim_driver_tag(a) && mq_claim_driver_tag(b));
  blk_mq_start_request(a);
  int busy = 0;
  blk_mq_tagset_busy_iter(md.set, count_busy, &busy);
  KT_EXPECT_EQ(t, busy, 1);
  KT_EXPECT_EQ(t, mq_count_inflight(q, &md.disk.whole), 1u);
  KT_EXPECT_TRUE(t, blk_mq_queue_inflight(q));
  KT_EXPECT_TRUE(t, blk_mq_tag_to_rq(h->tags, (unsigned int)a->tag) == a);
  KT_EXPECT_TRUE(t, blk_mq_tag_to_rq(h->tags, 64) == nullptr);
  blk_mq_free_request(a);
  blk_mq_free_request(b);
  busy = 0;
  blk_mq_tagset_busy_iter(md.set, count_busy, &busy);
  KT_EXPECT_EQ(t, busy, 0);
  test_mq_disk_exit(&md);
}

struct set_row {
  unsigned int nr_hw, depth, reserved, maps;
  bool no_queue_rq, one_budget;
  int ret;
};

// Set validation, the depth cut at 10240, halving until requests fit, the
// one hardware queue of a single map and of a crash-dump kernel.
void t_tag_set_alloc(struct ktest *t) {
  static const struct mq_ops plain = {};
  static const set_row rows[] = {
      {0, 8, 0, 1, false, false, -EINVAL}, {1, 0, 0, 1, false, false, -EINVAL}, {1, 4, 4, 1, false, false, -EINVAL},
      {1, 8, 0, 1, true, false, -EINVAL},  {1, 8, 0, 1, false, true, -EINVAL},  {1, 8, 0, 4, false, false, -EINVAL},
  };
  static struct mq_ops ops;
  for (const auto &r : rows) {
    static struct tag_set set;
    mq_disk_shape shape;
    shape.nr_hw_queues = r.nr_hw;
    shape.depth = r.depth;
    shape.reserved = r.reserved;
    shape.nr_maps = r.maps;
    if (r.no_queue_rq || r.one_budget) {
      // Hand-made operations for the broken descriptions.
      memset(&set, 0, sizeof(set));
      ops = plain;
      if (r.one_budget) ops.queue_rq = [](struct hctx *, const struct mq_queue_data *) -> blk_status_t { return 0; };
      if (r.one_budget) ops.get_budget = [](struct request_queue *) { return true; };
      set.ops = &ops;
      set.nr_hw_queues = r.nr_hw;
      set.queue_depth = r.depth;
      set.nr_maps = r.maps;
      KT_EXPECT_EQ(t, blk_mq_alloc_tag_set(&set), r.ret);
      continue;
    }
    KT_EXPECT_EQ(t, test_mq_set_init(&set, shape), r.ret);
  }

  static struct tag_set set;
  static ktest_capture_buffer<1024> log;
  mq_disk_shape shape;
  shape.depth = 20000;
  log.start();
  KT_ASSERT_EQ(t, test_mq_set_init(&set, shape), 0);
  log.stop();
  KT_EXPECT_EQ(t, set.queue_depth, 10240u);
  KT_EXPECT_TRUE(t, log.has("blk-mq: reduced tag depth to 10240"));
  KT_EXPECT_EQ(t, set.tags[0]->nr_tags, 10240u);
  test_mq_set_exit(&set);

  // Requests for 40 at most: 64 is halved to 32.
  shape.depth = 64;
  shape.fail_init_after = 40;
  log.start();
  KT_ASSERT_EQ(t, test_mq_set_init(&set, shape), 0);
  log.stop();
  KT_EXPECT_EQ(t, set.queue_depth, 32u);
  KT_EXPECT_TRUE(t, log.has("blk-mq: reduced tag depth (64 -> 32)"));
  test_mq_set_exit(&set);
  // Never below the reserved tags plus one.
  shape.depth = 8;
  shape.reserved = 4;
  shape.fail_init_after = 1;
  log.start();
  KT_EXPECT_EQ(t, test_mq_set_init(&set, shape), -ENOMEM);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("blk-mq: failed to allocate request map"));
  KT_EXPECT_EQ(t, mq_init_request_calls_live, 0);

  shape = mq_disk_shape();
  shape.nr_hw_queues = 4;
  KT_ASSERT_EQ(t, test_mq_set_init(&set, shape), 0);
  KT_EXPECT_EQ(t, set.nr_hw_queues, 1u);  // one map, one CPU
  test_mq_set_exit(&set);

  unsigned long long saved = elfcorehdr_addr;
  elfcorehdr_addr = 0x1000000;
  shape.nr_hw_queues = 3;
  shape.nr_maps = 3;
  shape.depth = 200;
  KT_ASSERT_EQ(t, test_mq_set_init(&set, shape), 0);
  elfcorehdr_addr = saved;
  KT_EXPECT_EQ(t, set.nr_hw_queues, 1u);
  KT_EXPECT_EQ(t, set.nr_maps, 1u);
  KT_EXPECT_EQ(t, set.queue_depth, 64u);
  test_mq_set_exit(&set);
}

// Queues sharing a set share its tags: the second queue marks every
// queue's hardware queues shared; the last one left is unmarked.
void t_shared_set_membership(struct ktest *t) {
  static three_disks d;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_set_init(&d.set, shape), 0);
  KT_ASSERT_EQ(t, test_mq_disk_init_on(&d.md[0], "sh0", 64, &d.set), 0);
  KT_EXPECT_FALSE(t, hctx0(&d.md[0])->flags & BLK_MQ_F_TAG_QUEUE_SHARED);
  KT_ASSERT_EQ(t, test_mq_disk_init_on(&d.md[1], "sh1", 64, &d.set), 0);
  KT_ASSERT_EQ(t, test_mq_disk_init_on(&d.md[2], "sh2", 64, &d.set), 0);
  KT_EXPECT_TRUE(t, d.set.flags & BLK_MQ_F_TAG_QUEUE_SHARED);
  for (auto &md : d.md) KT_EXPECT_TRUE(t, hctx0(&md)->flags & BLK_MQ_F_TAG_QUEUE_SHARED);
  test_mq_disk_exit(&d.md[0]);
  KT_EXPECT_TRUE(t, hctx0(&d.md[1])->flags & BLK_MQ_F_TAG_QUEUE_SHARED);
  test_mq_disk_exit(&d.md[1]);
  KT_EXPECT_FALSE(t, hctx0(&d.md[2])->flags & BLK_MQ_F_TAG_QUEUE_SHARED);
  KT_EXPECT_FALSE(t, d.set.flags & BLK_MQ_F_TAG_QUEUE_SHARED);
  // The last queue still works.
  struct bio *bio = test_mq_bio(&d.md[2], REQ_OP_WRITE, 0, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  KT_EXPECT_EQ(t, submit_bio_wait(bio), 0);
  test_bio_free(bio);
  test_mq_disk_exit(&d.md[2]);
  test_mq_set_exit(&d.set);
}

// Hardware-queue changes: nothing with a single map on this CPU; with
// three maps the count shrinks and grows again; index 0 keeps its tags
// when nothing maps to it.
void t_hw_queue_changes(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "hwq", 64, shape), 0);
  struct hctx *before = hctx0(&md);
  blk_mq_update_nr_hw_queues(md.set, 4);
  KT_EXPECT_EQ(t, md.set->nr_hw_queues, 1u);
  KT_EXPECT_TRUE(t, hctx0(&md) == before);
  test_mq_disk_exit(&md);

  shape.nr_hw_queues = 3;
  shape.nr_maps = 3;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "hwq3", 64, shape), 0);
  struct request_queue *q = md.disk.queue;
  KT_EXPECT_EQ(t, q->nr_hw_queues, 3u);
  // A set that names node 0: a rebuild keeps the hardware queue whose node
  // is its index's home (0 for the one CPU 0 maps to) and replaces those
  // with no home (-1), whatever node they were given.
  md.set->numa_node = 0;
  struct hctx *h0 = q->queue_hw_ctx[0], *h1 = q->queue_hw_ctx[1];
  blk_mq_update_nr_hw_queues(md.set, 3);
  KT_EXPECT_TRUE(t, q->queue_hw_ctx[0] == h0);
  KT_EXPECT_TRUE(t, q->queue_hw_ctx[1] != h1);
  KT_EXPECT_EQ(t, q->queue_hw_ctx[1]->numa_node, 0u);
  md.set->numa_node = -1;
  blk_mq_update_nr_hw_queues(md.set, 2);
  KT_EXPECT_EQ(t, q->nr_hw_queues, 2u);
  KT_EXPECT_EQ(t, md.set->map[HCTX_TYPE_POLL].mq_map[0], 0u);  // the poll queue went
  KT_EXPECT_TRUE(t, q->queue_ctx->hctxs[HCTX_TYPE_POLL] == q->queue_hw_ctx[0]);
  KT_EXPECT_TRUE(t, md.set->tags[2] == nullptr);
  blk_mq_update_nr_hw_queues(md.set, 3);
  KT_EXPECT_EQ(t, q->nr_hw_queues, 3u);
  KT_EXPECT_TRUE(t, q->queue_ctx->hctxs[HCTX_TYPE_POLL] == q->queue_hw_ctx[2]);
  KT_EXPECT_TRUE(t, q->queue_hw_ctx[2]->tags != nullptr);
  KT_EXPECT_EQ(t, q->freeze_depth, 0);
  struct bio *bio = test_mq_bio(&md, REQ_OP_READ | REQ_POLLED, 0, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  blk_qc_t cookie = submit_bio(bio);
  KT_EXPECT_EQ(t, cookie_to_queue_num(cookie), 2u);
  KT_EXPECT_GT(t, blk_poll(q, cookie, true), 0);
  test_bio_free(bio);
  test_mq_disk_exit(&md);

  shape.nr_hw_queues = 2;
  shape.nr_maps = 2;
  shape.map_offsets[0] = 1;
  shape.map_offsets[1] = 1;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "hwq0", 64, shape), 0);
  q = md.disk.queue;
  KT_EXPECT_EQ(t, q->queue_hw_ctx[0]->nr_ctx, 0u);
  KT_EXPECT_TRUE(t, q->queue_hw_ctx[0]->tags == nullptr);
  KT_EXPECT_TRUE(t, md.set->tags[0] != nullptr);
  KT_EXPECT_TRUE(t, q->queue_hw_ctx[1]->tags == md.set->tags[1]);
  test_mq_disk_exit(&md);
}

// A PCI device's queue map: the CPU goes to the last queue whose vector
// serves it; a device without affinity information for a vector maps the
// CPU to queue 0.
void t_pci_map_queues(struct ktest *t) {
  static struct pci_dev pdev;
  INIT_LIST_HEAD(&pdev.dev.msi_descriptors);
  unsigned int cpu_map[1] = {7};
  struct mq_queue_map map = {};
  map.mq_map = cpu_map;
  map.nr_queues = 2;
  map.queue_offset = 3;
  // Neither MSI nor MSI-X: every vector serves every CPU.
  KT_EXPECT_EQ(t, blk_mq_pci_map_queues(&map, &pdev, 0), 0);
  KT_EXPECT_EQ(t, cpu_map[0], 4u);
  // MSI-X on without the vector: no affinity.
  pdev.msix_on = true;
  map.nr_queues = 1;
  KT_EXPECT_EQ(t, blk_mq_pci_map_queues(&map, &pdev, 5), 0);
  KT_EXPECT_EQ(t, cpu_map[0], 0u);
  pdev.msix_on = false;
}

struct later_release {
  struct test_mq_disk *md;
  struct request *rq;  // set idle instead, when given
};

int release_later(void *data) {
  auto *l = (struct later_release *)data;
  msleep(20);
  if (l->rq)
    WRITE_ONCE(l->rq->state, MQ_RQ_IDLE);
  else
    test_mq_release_held(l->md, BLK_STS_OK);
  return 0;
}

// CPU hot-plug reactions of a hardware queue: offline marks it inactive
// (allocations then give their tag back), online clears that, and a dead
// CPU's staging requests move to the dispatch list.
void t_cpu_hotplug(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "cpu", 64, shape), 0);
  struct hctx *h = hctx0(&md);
  KT_EXPECT_EQ(t, hctx_cpu_offline(0, &h->cpuhp_online), 0);
  KT_EXPECT_TRUE(t, test_bit(HCTX_INACTIVE, &h->state));
  KT_EXPECT_EQ(t, PTR_ERR(test_mq_request(&md, REQ_OP_WRITE)), -EWOULDBLOCK);
  KT_EXPECT_FALSE(t, sbitmap_any_bit_set(&h->tags->bitmap_tags->sb));
  KT_EXPECT_EQ(t, hctx_cpu_online(0, &h->cpuhp_online), 0);
  KT_EXPECT_FALSE(t, test_bit(HCTX_INACTIVE, &h->state));
  blk_mq_stop_hw_queue(h);
  struct bio *bio = test_mq_bio(&md, REQ_OP_WRITE, 0, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  submit_bio(bio);
  KT_EXPECT_TRUE(t, hctx_has_pending_sw(h));
  KT_EXPECT_EQ(t, hctx_cpu_dead(0, &h->cpuhp_dead), 0);
  KT_EXPECT_FALSE(t, hctx_has_pending_sw(h));
  KT_EXPECT_FALSE(t, list_empty(&h->dispatch));
  blk_mq_start_hw_queue(h);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 1));
  test_bio_free(bio);

  // Going offline waits for the requests of the hardware queue.
  md.b.hold = true;
  bio = test_mq_bio(&md, REQ_OP_WRITE, 8, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  submit_bio(bio);
  KT_ASSERT_EQ(t, test_mq_held_count(&md), 1u);
  static struct later_release later;
  later = {&md, nullptr};
  KT_ASSERT_TRUE(t, !IS_ERR(kthread_run(release_later, &later, "release-later")));
  hctx_cpu_offline(0, &h->cpuhp_online);
  KT_EXPECT_EQ(t, test_mq_held_count(&md), 0u);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 2));
  hctx_cpu_online(0, &h->cpuhp_online);
  test_bio_free(bio);

  // Waiting for completed requests of the set to end.
  struct request *rq = test_mq_request(&md, REQ_OP_WRITE);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));
  KT_EXPECT_TRUE(t, mq_claim_driver_tag(rq));
  WRITE_ONCE(rq->state, MQ_RQ_COMPLETE);
  later = {&md, rq};
  KT_ASSERT_TRUE(t, !IS_ERR(kthread_run(release_later, &later, "release-later")));
  blk_mq_tagset_wait_completed_request(md.set);
  KT_EXPECT_EQ(t, blk_mq_rq_state(rq), MQ_RQ_IDLE);
  blk_mq_free_request(rq);
  test_mq_disk_exit(&md);
}

// Freezes nest: after two freezes one unfreeze keeps the queue closed; a
// freeze waits for requests inside; quiesced queues keep requests queued.
void t_freeze_and_quiesce(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "frz", 64, shape), 0);
  struct request_queue *q = md.disk.queue;
  blk_mq_freeze_queue(q);
  blk_mq_freeze_queue(q);
  KT_EXPECT_EQ(t, q->freeze_depth, 2);
  blk_mq_unfreeze_queue(q);
  KT_EXPECT_EQ(t, PTR_ERR(test_mq_request(&md, REQ_OP_WRITE)), -EBUSY);
  KT_EXPECT_EQ(t, blk_mq_freeze_queue_wait_timeout(q, 50), 50);
  blk_mq_unfreeze_queue(q);
  struct request *rq = test_mq_request(&md, REQ_OP_WRITE);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));

  // A request inside holds a freeze until it is freed.
  blk_freeze_queue_start(q);
  KT_EXPECT_EQ(t, blk_mq_freeze_queue_wait_timeout(q, 2), 0);
  blk_mq_free_request(rq);
  KT_EXPECT_GT(t, blk_mq_freeze_queue_wait_timeout(q, 50), 0);
  blk_mq_unfreeze_queue(q);
  // An unbalanced unfreeze warns and leaves the depth below zero.
  blk_mq_unfreeze_queue(q);
  KT_EXPECT_EQ(t, q->freeze_depth, -1);
  blk_freeze_queue_start(q);  // back to 0: nothing is killed
  KT_EXPECT_EQ(t, q->freeze_depth, 0);
  rq = test_mq_request(&md, REQ_OP_WRITE);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));
  blk_mq_free_request(rq);

  // Quiesced: submissions wait in the staging queue and go on unquiesce.
  blk_mq_quiesce_queue(q);
  struct bio *bios[2];
  for (int i = 0; i < 2; i++) {
    bios[i] = test_mq_bio(&md, REQ_OP_WRITE, (u64)i * 16, 1);
    KT_ASSERT_TRUE(t, bios[i] != nullptr);
    submit_bio(bios[i]);
  }
  KT_EXPECT_EQ(t, md.queue_rq_calls, 0u);
  KT_EXPECT_TRUE(t, hctx_has_pending_sw(hctx0(&md)));
  blk_mq_unquiesce_queue(q);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 2));
  for (auto *bio : bios) test_bio_free(bio);
  test_mq_disk_exit(&md);
}

// One tag bitmap for every hardware queue of the set: both queues' tag
// maps draw from the set's bitmaps, and the fair share counts the queue.
void t_one_bitmap_for_all_queues(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  shape.nr_hw_queues = 2;
  shape.nr_maps = 2;
  shape.depth = 8;
  shape.reserved = 2;
  shape.flags |= BLK_MQ_F_TAG_HCTX_SHARED;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "one", 64, shape), 0);
  struct tag_set *set = md.set;
  struct request_queue *q = md.disk.queue;
  for (unsigned int i = 0; i < 2; i++) {
    KT_EXPECT_TRUE(t, set->tags[i]->bitmap_tags == &set->shared_tags);
    KT_EXPECT_TRUE(t, set->tags[i]->breserved_tags == &set->shared_reserved_tags);
  }
  KT_EXPECT_EQ(t, set->shared_tags.sb.depth, 6u);
  struct request *w = test_mq_request(&md, REQ_OP_WRITE);  // hardware queue 0
  struct request *r = test_mq_request(&md, REQ_OP_READ);   // hardware queue 1
  KT_ASSERT_TRUE(t, !IS_ERR(w) && !IS_ERR(r));
  KT_EXPECT_TRUE(t, w->hctx != r->hctx);
  KT_EXPECT_NE(t, w->tag, r->tag);
  KT_EXPECT_EQ(t, sbitmap_weight(&set->shared_tags.sb), 2u);
  blk_mq_free_request(w);
  blk_mq_free_request(r);
  // A second queue on the set makes the tags shared; the share counts queues.
  static struct test_mq_disk other;
  KT_ASSERT_EQ(t, test_mq_disk_init_on(&other, "one2", 64, set), 0);
  w = test_mq_request(&md, REQ_OP_WRITE);
  KT_ASSERT_TRUE(t, !IS_ERR(w));
  KT_EXPECT_TRUE(t, blk_queue_flag_test(q, QUEUE_FLAG_HCTX_ACTIVE));
  KT_EXPECT_EQ(t, atomic_read(&set->active_queues_shared_sbitmap), 1);
  KT_EXPECT_TRUE(t, mq_claim_driver_tag(w));
  KT_EXPECT_EQ(t, atomic_read(&q->nr_active_shared), 1);
  blk_mq_free_request(w);
  KT_EXPECT_EQ(t, atomic_read(&q->nr_active_shared), 0);
  test_mq_disk_exit(&other);
  test_mq_disk_exit(&md);
}

// A driver whose queue_rq may sleep: dispatch runs from the block work
// queue inside the hardware queue's SRCU section, which quiescing waits for.
void t_blocking_driver(struct ktest *t) {
  static struct tag_set set;
  struct request_queue *q = blk_mq_init_sq_queue(&set, nullptr, 8, 0);
  KT_EXPECT_EQ(t, PTR_ERR(q), -EINVAL);  // no operations
  static struct test_mq_disk md;
  mq_disk_shape shape;
  shape.flags |= BLK_MQ_F_BLOCKING;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "blk", 64, shape), 0);
  q = md.disk.queue;
  struct hctx *h = hctx0(&md);
  KT_ASSERT_TRUE(t, h->srcu != nullptr);
  struct bio *bio = test_mq_bio(&md, REQ_OP_WRITE, 0, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  KT_EXPECT_EQ(t, submit_bio_wait(bio), 0);
  test_bio_free(bio);
  blk_mq_quiesce_queue(q);
  bio = test_mq_bio(&md, REQ_OP_WRITE, 8, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  submit_bio(bio);
  schedule_timeout_uninterruptible(2);
  KT_EXPECT_EQ(t, md.queue_rq_calls, 1u);
  blk_mq_unquiesce_queue(q);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 2));
  test_bio_free(bio);
  test_mq_disk_exit(&md);
}

const struct ktest_case blk_mq_tags_cases[] = {
    KTEST_CASE(t_tag_numbering),     KTEST_CASE(t_fair_share),           KTEST_CASE(t_shared_tag_waiter),
    KTEST_CASE(t_resize_and_iterate), KTEST_CASE(t_tag_set_alloc),       KTEST_CASE(t_shared_set_membership),
    KTEST_CASE(t_hw_queue_changes),  KTEST_CASE(t_pci_map_queues),       KTEST_CASE(t_cpu_hotplug),
    KTEST_CASE(t_freeze_and_quiesce), KTEST_CASE(t_one_bitmap_for_all_queues), KTEST_CASE(t_blocking_driver),
};

} // namespace

KTEST_SUITE(blk_mq_tags, blk_mq_tags_cases);
