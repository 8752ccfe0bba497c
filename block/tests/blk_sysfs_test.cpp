// The "mq" directories of published disks: a hardware queue without a
// staging queue has no directory, a staging queue served by several
// hardware queues (one per map) has one directory under the first, the
// attributes of a hardware-queue directory, and the directories gone and
// back while the hardware-queue count changes.
#include "nolvo/blk_mq.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "test_disk.h"
#include "../blk_internal.h"

namespace {

struct page_buf {
  alignas(4096) char page[4096];
};

// An attribute of a hardware queue's directory, read through its object's kind.
const char *hctx_file(struct hctx *h, const char *name, struct page_buf *b) {
  b->page[0] = 0;
  const struct sysfs_attribute_group *g = h->kobj.kind->default_groups[0];
  for (struct sysfs_attribute **a = g->attrs; *a; a++) {
    if (strcmp((*a)->name, name)) continue;
    ssize_t n = h->kobj.kind->sysfs_ops->show(&h->kobj, *a, b->page);
    b->page[n > 0 ? n : 0] = 0;
  }
  return b->page;
}

void t_two_queues(struct ktest *t) {
  static struct test_disk td;
  test_disk_shape shape;
  shape.idle_second_queue = true;
  KT_ASSERT_EQ(t, test_disk_init(&td, "mqd2", 1024, shape), 0);
  struct request_queue *q = td.disk->queue;
  KT_ASSERT_EQ(t, q->nr_hw_queues, 2u);
  KT_EXPECT_TRUE(t, q->kobj.in_sysfs);
  KT_EXPECT_TRUE(t, q->mq_sysfs_registered);
  KT_EXPECT_TRUE(t, q->mq_kobj->kobj.in_sysfs);
  KT_EXPECT_TRUE(t, q->queue_hw_ctx[0]->kobj.in_sysfs);
  KT_EXPECT_FALSE(t, q->queue_hw_ctx[1]->kobj.in_sysfs);  // no staging queue maps to it
  KT_EXPECT_STREQ(t, kobject_name(&q->queue_hw_ctx[0]->kobj), "0");
  KT_EXPECT_TRUE(t, q->queue_ctx[0].kobj.parent == &q->queue_hw_ctx[0]->kobj);
  static struct page_buf b;
  KT_EXPECT_STREQ(t, hctx_file(q->queue_hw_ctx[0], "cpu_list", &b), "0\n");
  KT_EXPECT_STREQ(t, hctx_file(q->queue_hw_ctx[0], "nr_tags", &b), "64\n");
  KT_EXPECT_STREQ(t, hctx_file(q->queue_hw_ctx[0], "nr_reserved_tags", &b), "0\n");
  test_disk_exit(&td);
}

// Three maps: the CPU's staging queue serves all three hardware queues and
// has one directory, under the first; removal and a re-registration keep it so.
void t_three_maps(struct ktest *t) {
  static struct test_disk td;
  test_disk_shape shape;
  shape.poll_queues = true;
  KT_ASSERT_EQ(t, test_disk_init(&td, "mqd3", 1024, shape), 0);
  struct request_queue *q = td.disk->queue;
  KT_ASSERT_EQ(t, q->nr_hw_queues, 3u);
  for (unsigned int i = 0; i < 3; i++) KT_EXPECT_TRUE(t, q->queue_hw_ctx[i]->kobj.in_sysfs);
  KT_EXPECT_TRUE(t, q->queue_ctx[0].kobj.parent == &q->queue_hw_ctx[0]->kobj);
  queue_mq_sysfs_unregister(q);
  for (unsigned int i = 0; i < 3; i++) KT_EXPECT_FALSE(t, q->queue_hw_ctx[i]->kobj.in_sysfs);
  KT_EXPECT_FALSE(t, q->queue_ctx[0].kobj.in_sysfs);
  KT_EXPECT_EQ(t, queue_mq_sysfs_register(q), 0);
  for (unsigned int i = 0; i < 3; i++) KT_EXPECT_TRUE(t, q->queue_hw_ctx[i]->kobj.in_sysfs);
  KT_EXPECT_TRUE(t, q->queue_ctx[0].kobj.parent == &q->queue_hw_ctx[0]->kobj);
  test_disk_exit(&td);
}

const struct ktest_case blk_sysfs_cases[] = {
    KTEST_CASE(t_two_queues),
    KTEST_CASE(t_three_maps),
};

} // namespace

KTEST_SUITE(blk_sysfs, blk_sysfs_cases);
