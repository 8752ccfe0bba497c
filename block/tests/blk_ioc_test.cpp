// I/O contexts: creation and sharing, the per-queue links of a scheduler
// instance with their hint, exit and teardown, and the priority rules.
#include "nolvo/blkdev.h"
#include "nolvo/errno.h"
#include "nolvo/iocontext.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/workqueue.h"
#include "test_ramdisk.h"

namespace {

int inits, exits;
void link_init(struct io_ctx_link *link) { inits++; }
void link_exit(struct io_ctx_link *link) { exits++; }

// Links are found through the hint and the tree, told once when the
// context's last user exits, and destroyed with the queue's teardown.
void t_context_links(struct ktest *t) {
  static struct test_ramdisk a, b;
  KT_ASSERT_EQ(t, test_ramdisk_init(&a, "ica", 8), 0);
  KT_ASSERT_EQ(t, test_ramdisk_init(&b, "icb", 8), 0);
  struct kmem_cache *cache = kmem_cache_create("test-icq", sizeof(struct io_ctx_link), 0, 0, nullptr);
  KT_ASSERT_TRUE(t, cache != nullptr);
  static const struct io_link_type type = {cache, link_init, link_exit};
  static struct io_sched_instance sched = {&type};
  a.disk.queue->io_sched = &sched;
  b.disk.queue->io_sched = &sched;
  inits = exits = 0;

  // A context of its own for a kernel thread stand-in: created on the current task's behalf.
  struct io_ctx *saved = current_task->block_io_context;
  current_task->block_io_context = nullptr;
  KT_ASSERT_EQ(t, io_ctx_create_for_task(current_task, GFP_KERNEL, -1), 0);
  struct io_ctx *ioc = current_task->block_io_context;
  KT_ASSERT_TRUE(t, ioc != nullptr);
  KT_EXPECT_EQ(t, io_ctx_create_for_task(current_task, GFP_KERNEL, -1), 0);  // keeps the one it has
  KT_EXPECT_TRUE(t, current_task->block_io_context == ioc);
  KT_EXPECT_TRUE(t, ioc_lookup_icq(ioc, a.disk.queue) == nullptr);
  struct io_ctx_link *la = io_ctx_link_create(ioc, a.disk.queue, GFP_KERNEL);
  struct io_ctx_link *lb = io_ctx_link_create(ioc, b.disk.queue, GFP_KERNEL);
  KT_ASSERT_TRUE(t, la && lb);
  KT_EXPECT_EQ(t, inits, 2);
  KT_EXPECT_TRUE(t, io_ctx_link_create(ioc, a.disk.queue, GFP_KERNEL) == la);  // the existing one
  KT_EXPECT_EQ(t, inits, 2);
  KT_EXPECT_TRUE(t, ioc_lookup_icq(ioc, a.disk.queue) == la);
  KT_EXPECT_TRUE(t, ioc->link_hint == la);
  KT_EXPECT_TRUE(t, ioc_lookup_icq(ioc, b.disk.queue) == lb);
  KT_EXPECT_TRUE(t, ioc->link_hint == lb);

  // A sharer keeps the context active; the last one tells the links.
  io_ctx_get(ioc);
  atomic_inc(&ioc->active_users);
  io_ctx_put_active(ioc);
  KT_EXPECT_EQ(t, exits, 0);
  io_ctx_get(ioc);  // a reference that outlives the task
  ioc_task_release(current_task);
  KT_EXPECT_TRUE(t, current_task->block_io_context == nullptr);
  KT_EXPECT_EQ(t, exits, 2);
  KT_EXPECT_TRUE(t, la->flags & ICQ_EXITED);

  // The queue's teardown destroys its link without a second exit.
  io_ctx_queue_clear(a.disk.queue);
  KT_EXPECT_TRUE(t, ioc_lookup_icq(ioc, a.disk.queue) == nullptr);
  KT_EXPECT_EQ(t, exits, 2);
  KT_EXPECT_TRUE(t, list_is_singular(&ioc->link_list));
  // The last reference with a link left goes through the release work.
  io_ctx_put(ioc);
  flush_workqueue(system_power_efficient_wq);
  synchronize_rcu();
  rcu_barrier();
  current_task->block_io_context = saved;
  a.disk.queue->io_sched = nullptr;
  b.disk.queue->io_sched = nullptr;
  test_ramdisk_exit(&a);
  test_ramdisk_exit(&b);
  kmem_cache_destroy(cache);
}

void t_priority_rules(struct ktest *t) {
  static const struct {
    int value, result;
  } rows[] = {{0, 0}, {0x6000, 0}, {0x7fff, 0}, {0x2000, 0}, {0x0001, -EINVAL}, {0x4008, -EINVAL}, {-1, -EINVAL}, {0x8000, -EINVAL}};
  for (const auto &r : rows) KT_EXPECT_EQ(t, ioprio_validate_for_caller(r.value), r.result);
  KT_EXPECT_EQ(t, ioprio_pick_best(0x4002, 4), 0x4002);
  KT_EXPECT_EQ(t, ioprio_pick_best(4, 0x4005), 0x4004);
  KT_EXPECT_EQ(t, ioprio_pick_best(0x2007, 0x4000), 0x2007);
  KT_EXPECT_EQ(t, ioprio_pick_best(0x6000, 0), 0x4004);
}

// At fork a caller's non-default priority gives the child a context of its
// own; when none can be made (here for a child already exiting) the child
// goes without one and the fork goes on.  CLONE_SHARE_IO shares the context.
void t_fork_context(struct ktest *t) {
  struct io_ctx *saved = current_task->block_io_context;
  current_task->block_io_context = nullptr;
  KT_ASSERT_EQ(t, io_ctx_create_for_task(current_task, GFP_KERNEL, -1), 0);
  struct io_ctx *ioc = current_task->block_io_context;
  ioc->io_priority = (u16)IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3);
  auto *child = (struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);
  KT_ASSERT_TRUE(t, child != nullptr);

  KT_EXPECT_EQ(t, io_context_fork(0, child), 0);
  struct io_ctx *own = child->block_io_context;
  KT_EXPECT_TRUE(t, own != nullptr && own != ioc);
  if (own) KT_EXPECT_EQ(t, (u32)own->io_priority, (u32)ioc->io_priority);
  ioc_task_release(child);

  child->flags = PF_EXITING;
  KT_EXPECT_EQ(t, io_context_fork(0, child), 0);
  KT_EXPECT_TRUE(t, child->block_io_context == nullptr);

  child->flags = 0;
  KT_EXPECT_EQ(t, io_context_fork(CLONE_SHARE_IO, child), 0);
  KT_EXPECT_TRUE(t, child->block_io_context == ioc);
  KT_EXPECT_EQ(t, atomic_read(&ioc->task_count), 2);
  ioc_task_release(child);
  kfree(child);
  ioc_task_release(current_task);
  flush_workqueue(system_power_efficient_wq);
  current_task->block_io_context = saved;
}

const struct ktest_case blk_ioc_cases[] = {
    KTEST_CASE(t_context_links),
    KTEST_CASE(t_priority_rules),
    KTEST_CASE(t_fork_context),
};

} // namespace

KTEST_SUITE(blk_ioc, blk_ioc_cases);
