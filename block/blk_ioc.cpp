// I/O contexts: creation on first need, sharing between tasks, the
// per-queue links of an I/O scheduler, and their teardown.
#include "nolvo/iocontext.h"
#include "nolvo/blkdev.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/radix-tree.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"

namespace {

// Keeps one reference-counted I/O context per task or group of sharing tasks, and inside it one
// link per request queue whose scheduler asks for them. A link is reachable three ways: by queue
// id in the context's radix tree, on the context's list and on the queue's list; teardown removes
// all three before an RCU callback frees the memory. Two counts steer the end of a context: when
// the last active user leaves, the scheduler's exit operation runs on the links, and when the last
// reference goes, links and context are freed. Links and task pointers change with interrupts off,
// which plays the part of the locks named in the comments.
struct kmem_cache *iocontext_cachep;

const struct io_link_type *queue_link_type(struct request_queue *q) {
  auto *sched = (struct io_sched_instance *)q->io_sched;
  return sched ? sched->links : nullptr;
}

void link_free_rcu(struct rcu_entry *head) {
  // The cache comes from the link itself and not from the queue's scheduler, because by the time
  // this callback runs the queue may have another scheduler or none.
  auto *link = container_of(head, struct io_ctx_link, rcu);
  kmem_cache_free(link->cache, link);
}

// Runs the scheduler's exit operation once per link.
void link_exit(struct io_ctx_link *link) {
  // Both io_ctx_put_active and link_destroy come through here, so the flag keeps a link that
  // exited with its last user from exiting again when it is destroyed.
  if (link->flags & ICQ_EXITED) return;
  const struct io_link_type *type = queue_link_type(link->queue);
  if (type && type->exit_link) type->exit_link(link);
  link->flags |= ICQ_EXITED;
}

// With the context's lock held (interrupts off).
void link_destroy(struct io_ctx_link *link) {
  struct io_ctx *ioc = link->ctx;
  radix_tree_delete(&ioc->link_tree, (u32)link->queue->id);
  list_del_init(&link->ctx_entry);
  list_del_init(&link->queue_entry);
  // The hint is a fourth way to the link, and ioc_lookup_icq tries it first; left in place it
  // would hand out memory already queued for freeing.
  if (ioc->link_hint == link) rcu_assign_pointer(ioc->link_hint, nullptr);
  link_exit(link);
  link->flags |= ICQ_DESTROYED;
  // link->cache was set at creation; the RCU head now overlays ctx_entry.
  call_rcu(&link->rcu, link_free_rcu);
}

void ioc_free(struct io_ctx *ioc) { kmem_cache_free(iocontext_cachep, ioc); }

// Runs from the workqueue after the last reference is gone. Each link_destroy takes its link off
// link_list, which is what ends the loop; the context is freed last because link_destroy still
// writes to its tree and lists.
void io_ctx_release_work(struct work_item *work) {
  struct io_ctx *ioc = container_of(work, struct io_ctx, reaper);
  unsigned long flags;
  local_irq_save(flags);
  while (!list_empty(&ioc->link_list)) link_destroy(list_first_entry(&ioc->link_list, struct io_ctx_link, ctx_entry));
  local_irq_restore(flags);
  ioc_free(ioc);
}

int blk_ioc_init(void) {
  iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(struct io_ctx), 0, SLAB_PANIC, nullptr);
  if (!iocontext_cachep) panic("Failed to create blkdev_ioc cache");
  return 0;
}

} // namespace

subsys_initcall(blk_ioc_init);

void io_ctx_get(struct io_ctx *ioc) {
  // The caller must already hold a reference or have interrupts off with the task's pointer in
  // hand. A count of zero means the release has begun, and raising it again would not stop it.
  BUG_ON(atomic_read(&ioc->refs) <= 0);
  atomic_inc(&ioc->refs);
}

void io_ctx_put(struct io_ctx *ioc) {
  if (!ioc) return;
  BUG_ON(atomic_read(&ioc->refs) <= 0);
  if (!atomic_dec_and_test(&ioc->refs)) return;
  unsigned long flags;
  local_irq_save(flags);
  bool links = !list_empty(&ioc->link_list);
  local_irq_restore(flags);
  // With links left, the teardown goes to the worker. The work item is embedded in the context, so
  // the context must stay allocated until io_ctx_release_work frees it.
  if (links)
    queue_work(system_power_efficient_wq, &ioc->reaper);
  else
    ioc_free(ioc);
}

void io_ctx_put_active(struct io_ctx *ioc) {
  if (!ioc) return;
  // Plain references do not count here. If two tasks share a context, both counts are 2: the first
  // exit leaves 1 and 1 and runs nothing, the second exits the links and then drops the final
  // reference. A holder from io_ctx_get_for_task can keep the context alive after that, with its
  // links already exited.
  if (atomic_dec_and_test(&ioc->active_users)) {
    unsigned long flags;
    local_irq_save(flags);
    struct io_ctx_link *link;
    list_for_each_entry(link, &ioc->link_list, ctx_entry) link_exit(link);
    local_irq_restore(flags);
  }
  io_ctx_put(ioc);
}

void ioc_task_release(struct task_struct *task) {
  unsigned long flags;
  local_irq_save(flags);
  struct io_ctx *ioc = task->block_io_context;
  task->block_io_context = nullptr;
  local_irq_restore(flags);
  if (!ioc) return;
  atomic_dec(&ioc->task_count);
  io_ctx_put_active(ioc);
}

int io_ctx_create_for_task(struct task_struct *task, gfp_t flags, int node) {
  (void)node;
  auto *ioc = (struct io_ctx *)kmem_cache_zalloc(iocontext_cachep, flags);
  if (!ioc) return -ENOMEM;
  atomic_set(&ioc->refs, 1);
  atomic_set(&ioc->active_users, 1);
  atomic_set(&ioc->task_count, 1);
  INIT_RADIX_TREE(&ioc->link_tree, GFP_ATOMIC);
  INIT_LIST_HEAD(&ioc->link_list);
  INIT_WORK(&ioc->reaper, io_ctx_release_work);

  int ret = 0;
  unsigned long irqflags;
  local_irq_save(irqflags);
  // An exiting task gets no new context from others, since nothing would release it after
  // ioc_task_release has run; the task itself may still make one. If someone else installed a
  // context first, the new one is freed and the result is still 0.
  if (!task->block_io_context && (task == current_task || !(task->flags & PF_EXITING))) {
    task->block_io_context = ioc;
    ioc = nullptr;
  } else if (!task->block_io_context) {
    ret = -EBUSY;
  }
  local_irq_restore(irqflags);
  if (ioc) ioc_free(ioc);
  return ret;
}

struct io_ctx *io_ctx_get_for_task(struct task_struct *task, gfp_t flags, int node) {
  for (;;) {
    unsigned long irqflags;
    local_irq_save(irqflags);
    struct io_ctx *ioc = task->block_io_context;
    if (ioc) {
      io_ctx_get(ioc);
      local_irq_restore(irqflags);
      return ioc;
    }
    local_irq_restore(irqflags);
    // Success does not say whose context was installed, so the loop reads the pointer again and
    // takes its reference there.
    if (io_ctx_create_for_task(task, flags, node)) return nullptr;
  }
}

int io_context_fork(u64 clone_flags, struct task_struct *child) {
  struct io_ctx *ioc = current_task->block_io_context;
  if (!ioc) return 0;
  if (clone_flags & CLONE_SHARE_IO) {
    io_ctx_get(ioc);
    atomic_inc(&ioc->active_users);
    atomic_inc(&ioc->task_count);
    child->block_io_context = ioc;
    return 0;
  }
  // A non-default priority lives on in a context of the child's own; out
  // of memory the child goes without one (it gets the default priority).
  if (IOPRIO_PRIO_CLASS(ioc->io_priority) != IOPRIO_CLASS_NONE) {
    // The slot is emptied first because io_ctx_create_for_task installs only into an empty one and
    // would otherwise report success with the old pointer still there.
    child->block_io_context = nullptr;
    if (!io_ctx_create_for_task(child, GFP_KERNEL, -1)) child->block_io_context->io_priority = ioc->io_priority;
  }
  return 0;
}

struct io_ctx_link *ioc_lookup_icq(struct io_ctx *ioc, struct request_queue *q) {
  rcu_read_lock();
  struct io_ctx_link *link = rcu_dereference(ioc->link_hint);
  if (link && link->queue == q) {
    rcu_read_unlock();
    return link;
  }
  link = (struct io_ctx_link *)radix_tree_lookup(&ioc->link_tree, (u32)q->id);
  // The queue is compared as well as the id, so an entry filed under the same id for another queue
  // counts as not found.
  if (link && link->queue == q)
    rcu_assign_pointer(ioc->link_hint, link);
  else
    link = nullptr;
  rcu_read_unlock();
  return link;
}

struct io_ctx_link *io_ctx_link_create(struct io_ctx *ioc, struct request_queue *q, gfp_t flags) {
  const struct io_link_type *type = queue_link_type(q);
  if (!type || !type->cache) return nullptr;
  auto *link = (struct io_ctx_link *)kmem_cache_zalloc(type->cache, flags);
  if (!link) return nullptr;
  if (radix_tree_maybe_preload(flags) < 0) {
    kmem_cache_free(type->cache, link);
    return nullptr;
  }
  link->ctx = ioc;
  link->queue = q;
  link->cache = type->cache;
  INIT_LIST_HEAD(&link->queue_entry);
  INIT_LIST_HEAD(&link->ctx_entry);

  unsigned long irqflags;
  local_irq_save(irqflags);  // the queue's lock, then the context's
  if (radix_tree_insert(&ioc->link_tree, (u32)q->id, link) == 0) {
    list_add(&link->ctx_entry, &ioc->link_list);
    list_add(&link->queue_entry, &q->icq_list);
    if (type->init_link) type->init_link(link);
  } else {
    // Insertion fails when another creator has already filed a link for this queue; the new one is
    // dropped and the existing one returned, without running init_link again.
    kmem_cache_free(type->cache, link);
    link = ioc_lookup_icq(ioc, q);
    if (!link) printk(KERN_ERR "cfq: icq link failed!\n");
  }
  local_irq_restore(irqflags);
  return link;
}

void io_ctx_queue_clear(struct request_queue *q) {
  unsigned long irqflags;
  local_irq_save(irqflags);
  LIST_HEAD(links);
  list_splice_init(&q->icq_list, &links);
  // Taking the first entry each time is enough, as link_destroy unlinks queue_entry.
  while (!list_empty(&links)) {
    struct io_ctx_link *link = list_first_entry(&links, struct io_ctx_link, queue_entry);
    if (link->flags & ICQ_DESTROYED) {
      list_del_init(&link->queue_entry);
      continue;
    }
    link_destroy(link);
  }
  local_irq_restore(irqflags);
}
