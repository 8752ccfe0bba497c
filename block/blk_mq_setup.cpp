// Tag sets and multi-queue request queues: validating a driver's set and
// preallocating its tag maps, building a queue's hardware and staging
// queues and binding them to the CPU maps, sharing a set between queues,
// changing the number of hardware queues and a queue's request count,
// tearing a queue down, CPU hot-plug, and the layer's start-up.
#include "nolvo/blk_mq.h"
#include "nolvo/bug.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/crash_core.h"
#include "nolvo/err.h"
#include "nolvo/device.h"
#include "nolvo/elevator.h"
#include "nolvo/module.h"
#include "nolvo/pci.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/softirq.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/x86/processor.h"
#include "blk_internal.h"

namespace {

constexpr unsigned int nr_cpus = 1;
constexpr gfp_t hctx_gfp = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;

bool is_crash_dump_kernel(void) { return elfcorehdr_addr != ~0ull; }

// ---- kobjects that own the memory -----------------------------------------------------------------

void hctx_release(struct kobject *kobj) {
  struct hctx *h = container_of(kobj, struct hctx, kobj);
  if (h->flags & BLK_MQ_F_BLOCKING) cleanup_srcu_struct(h->srcu);
  flush_queue_free(h->fq);
  sbitmap_free(&h->ctx_map);
  kfree(h->ctxs);
  kfree(h);
}

void swq_kobj_release(struct kobject *kobj) {
  struct sw_queue *ctx = container_of(kobj, struct sw_queue, kobj);
  kobject_put(&ctx->container->kobj);
}

void mq_kobj_release(struct kobject *kobj) {
  struct swq_container *c = container_of(kobj, struct swq_container, kobj);
  kfree(c->ctx);
  kfree(c);
}

// ---- the "mq" directories ---------------------------------------------------------------------------

struct hctx_attr {
  struct sysfs_attribute attr;
  ssize_t (*show)(struct hctx *h, char *page);
  ssize_t (*store)(struct hctx *h, const char *page, size_t count);
};

ssize_t hctx_nr_tags_show(struct hctx *h, char *page) { return sysfs_emit(page, "%u\n", h->tags->nr_tags); }
ssize_t hctx_nr_reserved_show(struct hctx *h, char *page) {
  return sysfs_emit(page, "%u\n", h->tags->nr_reserved_tags);
}
// One processor: CPU 0 is the only one a hardware queue can serve.
ssize_t hctx_cpu_list_show(struct hctx *h, char *page) { return sysfs_emit(page, "%u\n", 0u); }

struct hctx_attr hctx_attrs[] = {
    {{"nr_tags", 0444}, hctx_nr_tags_show, nullptr},
    {{"nr_reserved_tags", 0444}, hctx_nr_reserved_show, nullptr},
    {{"cpu_list", 0444}, hctx_cpu_list_show, nullptr},
};
struct sysfs_attribute *hctx_attr_list[] = {&hctx_attrs[0].attr, &hctx_attrs[1].attr, &hctx_attrs[2].attr, nullptr};
const struct sysfs_attribute_group hctx_attr_group = {.name = nullptr, .attr_visible = nullptr, .attrs = hctx_attr_list};
const struct sysfs_attribute_group *hctx_groups[] = {&hctx_attr_group, nullptr};

ssize_t hctx_attr_show(struct kobject *kobj, struct sysfs_attribute *attr, char *page) {
  auto *a = container_of(attr, struct hctx_attr, attr);
  if (!a->show) return -EIO;
  struct hctx *h = container_of(kobj, struct hctx, kobj);
  mutex_guard guard(&h->queue->sysfs_lock);
  return a->show(h, page);
}

ssize_t hctx_attr_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *page, size_t count) {
  auto *a = container_of(attr, struct hctx_attr, attr);
  if (!a->store) return -EIO;
  struct hctx *h = container_of(kobj, struct hctx, kobj);
  mutex_guard guard(&h->queue->sysfs_lock);
  return a->store(h, page, count);
}

// Staging queues have no attributes of their own.
ssize_t swq_attr_show(struct kobject *kobj, struct sysfs_attribute *attr, char *page) { return -EIO; }
ssize_t swq_attr_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *page, size_t count) {
  return -EIO;
}

const struct sysfs_ops hctx_sysfs_ops = {hctx_attr_show, hctx_attr_store};
const struct sysfs_ops swq_sysfs_ops = {swq_attr_show, swq_attr_store};

const struct kobject_kind hctx_kind = {.release = hctx_release, .sysfs_ops = &hctx_sysfs_ops, .default_groups = hctx_groups};
const struct kobject_kind swq_kind = {.release = swq_kobj_release, .sysfs_ops = &swq_sysfs_ops};
const struct kobject_kind mq_kind = {.release = mq_kobj_release, .sysfs_ops = &swq_sysfs_ops};

// A staging queue served by several hardware queues (one per map) has one
// directory, under the first of them that registered.
bool swq_dir_under(struct sw_queue *ctx, struct hctx *h) { return ctx->kobj.in_sysfs && ctx->kobj.parent == &h->kobj; }

void hctx_sysfs_remove(struct hctx *h) {
  if (!h->nr_ctx) return;
  for (unsigned int i = 0; i < h->nr_ctx; i++) {
    if (swq_dir_under(h->ctxs[i], h)) kobject_del(&h->ctxs[i]->kobj);
  }
  kobject_del(&h->kobj);
}

int hctx_sysfs_add(struct hctx *h) {
  if (!h->nr_ctx) return 0;
  struct request_queue *q = h->queue;
  int err = kobject_add(&h->kobj, &q->mq_kobj->kobj, "%u", h->queue_num);
  if (err) return err;
  for (unsigned int i = 0; i < h->nr_ctx; i++) {
    if (h->ctxs[i]->kobj.in_sysfs) continue;
    err = kobject_add(&h->ctxs[i]->kobj, &h->kobj, "cpu%u", h->ctxs[i]->cpu);
    if (err) {
      hctx_sysfs_remove(h);
      return err;
    }
  }
  return 0;
}

void queue_mq_kobj_init(struct request_queue *q) {
  kobject_init(&q->mq_kobj->kobj, &mq_kind);
  for (unsigned int cpu = 0; cpu < nr_cpus; cpu++) {
    kobject_get(&q->mq_kobj->kobj);
    kobject_init(&q->queue_ctx[cpu].kobj, &swq_kind);
  }
}

void queue_mq_kobj_put(struct request_queue *q) {
  struct swq_container *c = q->mq_kobj;
  for (unsigned int cpu = 0; cpu < nr_cpus; cpu++) kobject_put(&c->ctx[cpu].kobj);
  kobject_put(&c->kobj);
  q->mq_kobj = nullptr;
  q->queue_ctx = nullptr;
}

} // namespace

void hctx_sysfs_object_init(struct hctx *h) { kobject_init(&h->kobj, &hctx_kind); }

int queue_mq_sysfs_add(struct device *dev, struct request_queue *q) {
  WARN_ON_ONCE(!q->kobj.parent);
  int err = kobject_add(&q->mq_kobj->kobj, kobject_get(&dev->kobj), "%s", "mq");
  if (err) {
    kobject_put(&dev->kobj);
    return err;
  }
  kobject_uevent(&q->mq_kobj->kobj, KOBJ_ADD);
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) {
    err = hctx_sysfs_add(h);
    if (err) {
      for (unsigned int j = 0; j < i; j++) hctx_sysfs_remove(q->queue_hw_ctx[j]);
      kobject_uevent(&q->mq_kobj->kobj, KOBJ_REMOVE);
      kobject_del(&q->mq_kobj->kobj);
      kobject_put(&dev->kobj);
      return err;
    }
  }
  q->mq_sysfs_registered = true;
  return 0;
}

void queue_mq_sysfs_remove(struct device *dev, struct request_queue *q) {
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) hctx_sysfs_remove(h);
  kobject_uevent(&q->mq_kobj->kobj, KOBJ_REMOVE);
  kobject_del(&q->mq_kobj->kobj);
  kobject_put(&dev->kobj);
  q->mq_sysfs_registered = false;
}

void queue_mq_sysfs_unregister(struct request_queue *q) {
  mutex_guard guard(&q->sysfs_dir_lock);
  if (!q->mq_sysfs_registered) return;
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) hctx_sysfs_remove(h);
}

int queue_mq_sysfs_register(struct request_queue *q) {
  mutex_guard guard(&q->sysfs_dir_lock);
  if (!q->mq_sysfs_registered) return 0;
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) {
    int err = hctx_sysfs_add(h);
    if (err) return err;
  }
  return 0;
}

namespace {

// ---- maps -----------------------------------------------------------------------------------------

int tag_set_resize_tags_array(struct tag_set *set, unsigned int cur, unsigned int want) {
  if (set->tags && cur >= want) return 0;
  auto **tags = (struct tag_map **)kcalloc(want, sizeof(struct tag_map *), GFP_KERNEL);
  if (!tags) return -ENOMEM;
  if (set->tags) memcpy(tags, set->tags, cur * sizeof(struct tag_map *));
  kfree(set->tags);
  set->tags = tags;
  return 0;
}

int tag_set_build_maps(struct tag_set *set) {
  if (set->nr_maps == 1) set->map[HCTX_TYPE_DEFAULT].nr_queues = set->nr_hw_queues;
  if (set->ops->map_queues && !is_crash_dump_kernel()) {
    for (unsigned int i = 0; i < set->nr_maps; i++) memset(set->map[i].mq_map, 0, nr_cpus * sizeof(unsigned int));
    return set->ops->map_queues(set);
  }
  BUG_ON(set->nr_maps > 1);
  return blk_mq_map_queues(&set->map[HCTX_TYPE_DEFAULT]);
}

bool tag_set_alloc_all_indexes(struct tag_set *set) {
  for (unsigned int i = 0; i < set->nr_hw_queues; i++) {
    if (!tag_set_alloc_index(set, i)) {
      while (i--) tag_set_free_index(set, i);
      return false;
    }
    _cond_resched();
  }
  return true;
}

// Halves the depth until every index fits.
int tag_set_alloc_maps(struct tag_set *set) {
  unsigned int depth = set->queue_depth;
  for (;;) {
    if (tag_set_alloc_all_indexes(set)) break;
    set->queue_depth >>= 1;
    if (!set->queue_depth || set->queue_depth < set->reserved_tags + 1) {
      printk(KERN_ERR "blk-mq: failed to allocate request map\n");
      return -ENOMEM;
    }
  }
  if (depth != set->queue_depth) printk(KERN_INFO "blk-mq: reduced tag depth (%u -> %u)\n", depth, set->queue_depth);
  return 0;
}

struct hctx *queue_map_hctx(struct request_queue *q, unsigned int cpu, unsigned int type) {
  return q->queue_hw_ctx[q->tag_set->map[type].mq_map[cpu]];
}

// ---- hardware queues ---------------------------------------------------------------------------------

struct hctx *hctx_alloc(struct request_queue *q, struct tag_set *set, int node) {
  const bool blocking = set->flags & BLK_MQ_F_BLOCKING;
  size_t size = sizeof(struct hctx) + (blocking ? sizeof(struct srcu_struct) : 0);
  auto *h = (struct hctx *)kzalloc(size, hctx_gfp);
  if (!h) return nullptr;
  if (blocking) h->srcu = (struct srcu_struct *)(h + 1);
  h->cpumask = 0;
  atomic_set(&h->nr_active, 0);
  atomic_set(&h->elevator_queued, 0);
  h->numa_node = (unsigned int)(node == -1 ? set->numa_node : node);
  INIT_DELAYED_WORK(&h->run_work, hctx_run_work);
  INIT_LIST_HEAD(&h->dispatch);
  h->queue = q;
  h->flags = set->flags & ~BLK_MQ_F_TAG_QUEUE_SHARED;
  INIT_LIST_HEAD(&h->hctx_list);
  INIT_HLIST_NODE(&h->cpuhp_online);
  INIT_HLIST_NODE(&h->cpuhp_dead);
  h->ctxs = (struct sw_queue **)kcalloc(nr_cpus, sizeof(struct sw_queue *), hctx_gfp);
  if (!h->ctxs) goto free_hctx;
  if (sbitmap_init_node(&h->ctx_map, nr_cpus, 3, hctx_gfp, node)) goto free_ctxs;
  h->nr_ctx = 0;
  h->dispatch_wait.queue = nullptr;
  init_waitqueue_func_entry(&h->dispatch_wait.wait, hctx_dispatch_waiter_wake, h);
  h->fq = flush_queue_alloc((int)h->numa_node, (int)set->cmd_size, hctx_gfp);
  if (!h->fq) goto free_bitmap;
  if (blocking) init_srcu_struct(h->srcu);
  hctx_sysfs_object_init(h);
  return h;
free_bitmap:
  sbitmap_free(&h->ctx_map);
free_ctxs:
  kfree(h->ctxs);
free_hctx:
  kfree(h);
  return nullptr;
}

void hctx_hotplug_remove(struct tag_set *set, struct hctx *h) {
  if (!(set->flags & BLK_MQ_F_STACKING)) cpuhp_state_remove_instance_nocalls(CPUHP_AP_BLK_MQ_ONLINE, &h->cpuhp_online);
  cpuhp_state_remove_instance_nocalls(CPUHP_BLK_MQ_DEAD, &h->cpuhp_dead);
}

int hctx_setup_for_index(struct request_queue *q, struct tag_set *set, struct hctx *h, unsigned int i) {
  h->queue_num = i;
  if (!(set->flags & BLK_MQ_F_STACKING)) cpuhp_state_add_instance_nocalls(CPUHP_AP_BLK_MQ_ONLINE, &h->cpuhp_online);
  cpuhp_state_add_instance_nocalls(CPUHP_BLK_MQ_DEAD, &h->cpuhp_dead);
  h->tags = set->tags[i];
  if (set->ops->init_hctx && set->ops->init_hctx(h, set->driver_data, i)) goto unregister;
  if (set->ops->init_request && set->ops->init_request(set, h->fq->flush_rq, i, h->numa_node)) goto exit_hctx;
  WRITE_ONCE(h->fq->flush_rq->state, MQ_RQ_IDLE);
  return 0;
exit_hctx:
  if (set->ops->exit_hctx) set->ops->exit_hctx(h, i);
unregister:
  hctx_hotplug_remove(set, h);
  return -1;
}

struct hctx *hctx_obtain(struct request_queue *q, struct tag_set *set, unsigned int i, int node) {
  struct hctx *h = nullptr, *tmp;
  list_for_each_entry(tmp, &q->unused_hctx_list, hctx_list) {
    if (tmp->numa_node == (unsigned int)node) {
      h = tmp;
      break;
    }
  }
  if (h)
    list_del_init(&h->hctx_list);
  else
    h = hctx_alloc(q, set, node);
  if (!h) return nullptr;
  if (hctx_setup_for_index(q, set, h, i)) {
    kobject_put(&h->kobj);
    return nullptr;
  }
  return h;
}

void hctx_teardown(struct request_queue *q, struct tag_set *set, struct hctx *h, unsigned int i) {
  if (h->nr_ctx && h->tags && hctx_tags_shared(h)) hctx_mark_tag_idle(h);
  // Stale lookups of the flush request are cleared, and no lookup runs after.
  struct tag_map *tags = set->tags ? set->tags[i] : nullptr;
  struct request *flush_rq = h->fq->flush_rq;
  if (tags && tags->rqs) {
    for (unsigned int j = 0; j < tags->nr_tags; j++) {
      if (tags->rqs[j] == flush_rq && cmpxchg(&tags->rqs[j], flush_rq, (struct request *)nullptr) == flush_rq)
        WARN_ON_ONCE(atomic_read(&flush_rq->refcount) != 0);
    }
    unsigned long flags;
    local_irq_save(flags);
    local_irq_restore(flags);
  }
  if (set->ops->exit_request) set->ops->exit_request(set, flush_rq, i);
  if (set->ops->exit_hctx) set->ops->exit_hctx(h, i);
  hctx_hotplug_remove(set, h);
  list_add(&h->hctx_list, &q->unused_hctx_list);
}

void queue_build_hctxs(struct tag_set *set, struct request_queue *q) {
  // The hctx array changes only under the sysfs lock, its growth included.
  mutex_guard guard(&q->sysfs_lock);
  if (q->hctx_slots < set->nr_hw_queues) {
    auto **slots = (struct hctx **)kcalloc(set->nr_hw_queues, sizeof(struct hctx *), GFP_KERNEL);
    if (!slots) return;
    if (q->hctx_slots) memcpy(slots, q->queue_hw_ctx, q->hctx_slots * sizeof(struct hctx *));
    kfree(q->queue_hw_ctx);
    q->queue_hw_ctx = slots;
    q->hctx_slots = set->nr_hw_queues;
  }
  unsigned int i;
  for (i = 0; i < set->nr_hw_queues; i++) {
    int node = hw_queue_home_node(&set->map[HCTX_TYPE_DEFAULT], i);
    struct hctx *old = q->queue_hw_ctx[i];
    if (old && old->numa_node == (unsigned int)node) continue;
    struct hctx *h = hctx_obtain(q, set, i, node);
    if (h) {
      if (old) hctx_teardown(q, set, old, i);
      q->queue_hw_ctx[i] = h;
    } else if (old) {
      printk(KERN_WARNING "Allocate new hctx on node %d fails,\t\t\t\t\t\tfallback to previous one on node %d\n", node,
             (int)old->numa_node);
    } else {
      break;
    }
  }
  unsigned int j, end;
  if (i != set->nr_hw_queues) {
    j = q->nr_hw_queues;
    end = i;
  } else {
    j = i;
    end = q->nr_hw_queues;
    q->nr_hw_queues = set->nr_hw_queues;
  }
  for (; j < end; j++) {
    struct hctx *h = q->queue_hw_ctx[j];
    if (!h) continue;
    if (h->tags) tag_set_free_index(set, j);
    hctx_teardown(q, set, h, j);
    q->queue_hw_ctx[j] = nullptr;
  }
}

void queue_bind_sw_queues(struct request_queue *q) {
  struct tag_set *set = q->tag_set;
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) {
    h->cpumask = 0;
    h->nr_ctx = 0;
    h->dispatch_from = nullptr;
  }
  for (unsigned int cpu = 0; cpu < nr_cpus; cpu++) {
    struct sw_queue *ctx = &q->queue_ctx[cpu];
    unsigned int j;
    for (j = 0; j < set->nr_maps; j++) {
      if (!set->map[j].nr_queues) {
        ctx->hctxs[j] = queue_map_hctx(q, cpu, HCTX_TYPE_DEFAULT);
        continue;
      }
      unsigned int idx = set->map[j].mq_map[cpu];
      if (!set->tags[idx] && !tag_set_alloc_index(set, idx)) set->map[j].mq_map[cpu] = 0;
      h = queue_map_hctx(q, cpu, j);
      ctx->hctxs[j] = h;
      if (h->cpumask & (1ul << cpu)) continue;
      h->cpumask |= 1ul << cpu;
      h->type = (u16)j;
      ctx->index_hw[h->type] = h->nr_ctx;
      h->ctxs[h->nr_ctx++] = ctx;
      BUG_ON(!h->nr_ctx);
    }
    for (; j < HCTX_MAX_TYPES; j++) ctx->hctxs[j] = queue_map_hctx(q, cpu, HCTX_TYPE_DEFAULT);
  }
  queue_for_each_hw_ctx(q, h, i) {
    if (!h->nr_ctx) {
      // Index 0 keeps its tags: the fallback when a new map fails.
      if (i && set->tags[i]) tag_set_free_index(set, i);
      h->tags = nullptr;
      continue;
    }
    h->tags = set->tags[i];
    WARN_ON(!h->tags);
    sbitmap_resize(&h->ctx_map, h->nr_ctx);
    h->next_cpu = 0;
    h->next_cpu_batch = 8;
  }
}

void queue_set_hctx_shared(struct request_queue *q, bool shared) {
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) {
    if (shared)
      h->flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
    else
      h->flags &= ~BLK_MQ_F_TAG_QUEUE_SHARED;
  }
}

void tag_set_add_queue(struct tag_set *set, struct request_queue *q) {
  mutex_guard guard(&set->tag_list_lock);
  if (!list_empty(&set->tag_list) && !(set->flags & BLK_MQ_F_TAG_QUEUE_SHARED)) {
    set->flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
    tag_set_mark_shared(set, true);
  }
  if (set->flags & BLK_MQ_F_TAG_QUEUE_SHARED) queue_set_hctx_shared(q, true);
  list_add_tail(&q->tag_set_list, &set->tag_list);
}

void init_cpu_queues(struct request_queue *q) {
  struct tag_set *set = q->tag_set;
  for (unsigned int cpu = 0; cpu < nr_cpus; cpu++) {
    struct sw_queue *ctx = &q->queue_ctx[cpu];
    ctx->cpu = cpu;
    for (auto &l : ctx->rq_lists) INIT_LIST_HEAD(&l);
    ctx->queue = q;
    if (q->nr_hw_queues <= 1) continue;
    for (unsigned int j = 0; j < set->nr_maps; j++) {
      struct hctx *h = queue_map_hctx(q, cpu, j);
      if (h->numa_node == (unsigned int)-1) h->numa_node = 0;
    }
  }
}

struct inflight_search {
  struct hctx *h;
  bool found;
};

bool hctx_owns_request(struct request *rq, void *data, bool reserved) {
  auto *s = (struct inflight_search *)data;
  if (rq->hctx != s->h) return true;
  s->found = true;
  return false;
}

bool hctx_has_requests(struct hctx *h) {
  struct tag_map *tags = h->sched_tags ? h->sched_tags : h->tags;
  struct inflight_search s = {h, false};
  if (tags) busy_iter_tags(tags, hctx_owns_request, &s);
  return s.found;
}

} // namespace

unsigned int blk_cache_line(void) {
  return boot_cpu_data.cache_alignment > 0 ? (unsigned int)boot_cpu_data.cache_alignment : 64;
}

int blk_mq_map_queues(struct mq_queue_map *map) {
  for (unsigned int cpu = 0; cpu < nr_cpus; cpu++) map->mq_map[cpu] = map->queue_offset;
  return 0;
}

int blk_mq_pci_map_queues(struct mq_queue_map *map, struct pci_dev *pdev, int offset) {
  for (unsigned int queue = 0; queue < map->nr_queues; queue++) {
    const unsigned long *mask = pci_irq_get_affinity(pdev, (unsigned int)offset + queue);
    if (!mask) {
      WARN_ON_ONCE(map->nr_queues > 1);
      for (unsigned int cpu = 0; cpu < nr_cpus; cpu++) map->mq_map[cpu] = 0;
      return 0;
    }
    // The last queue whose vector serves a CPU takes it.
    for (unsigned int cpu = 0; cpu < nr_cpus; cpu++) {
      if (mask[0] & (1ul << cpu)) map->mq_map[cpu] = map->queue_offset + queue;
    }
  }
  return 0;
}

int hw_queue_home_node(struct mq_queue_map *map, unsigned int index) {
  return map->mq_map && map->mq_map[0] == index ? 0 : -1;
}

// ---- tag sets ------------------------------------------------------------------------------------------

int blk_mq_alloc_tag_set(struct tag_set *set) {
  if (!set->nr_hw_queues) return -EINVAL;
  if (!set->queue_depth || set->queue_depth < set->reserved_tags + 1) return -EINVAL;
  if (!set->ops || !set->ops->queue_rq) return -EINVAL;
  if (!set->ops->get_budget != !set->ops->put_budget) return -EINVAL;
  if (set->queue_depth > BLK_MQ_MAX_DEPTH) {
    printk(KERN_INFO "blk-mq: reduced tag depth to %u\n", BLK_MQ_MAX_DEPTH);
    set->queue_depth = BLK_MQ_MAX_DEPTH;
  }
  if (!set->nr_maps)
    set->nr_maps = 1;
  else if (set->nr_maps > HCTX_MAX_TYPES)
    return -EINVAL;
  // A crash-dump capture kernel runs on a minimal set.
  if (is_crash_dump_kernel()) {
    set->nr_hw_queues = 1;
    set->nr_maps = 1;
    set->queue_depth = min(BLK_MQ_CRASH_DUMP_DEPTH, set->queue_depth);
  } else if (set->nr_maps == 1 && set->nr_hw_queues > nr_cpus) {
    set->nr_hw_queues = nr_cpus;
  }
  set->tags = nullptr;
  if (tag_set_resize_tags_array(set, 0, set->nr_hw_queues)) return -ENOMEM;
  int ret = -ENOMEM;
  for (unsigned int i = 0; i < set->nr_maps; i++) {
    set->map[i].mq_map = (unsigned int *)kcalloc(nr_cpus, sizeof(unsigned int), GFP_KERNEL);
    if (!set->map[i].mq_map) goto free_maps;
    set->map[i].nr_queues = is_crash_dump_kernel() ? 1 : set->nr_hw_queues;
  }
  ret = tag_set_build_maps(set);
  if (ret) goto free_maps;
  ret = tag_set_alloc_maps(set);
  if (ret) goto free_maps;
  if (set->flags & BLK_MQ_F_TAG_HCTX_SHARED) {
    atomic_set(&set->active_queues_shared_sbitmap, 0);
    if (tag_set_init_shared_bitmaps(set)) {
      ret = -ENOMEM;
      for (unsigned int i = 0; i < set->nr_hw_queues; i++) tag_set_free_index(set, i);
      goto free_maps;
    }
  }
  __mutex_init(&set->tag_list_lock, "&set->tag_list_lock", nullptr);
  INIT_LIST_HEAD(&set->tag_list);
  return 0;
free_maps:
  for (unsigned int i = 0; i < set->nr_maps; i++) {
    kfree(set->map[i].mq_map);
    set->map[i].mq_map = nullptr;
  }
  kfree(set->tags);
  set->tags = nullptr;
  return ret;
}

void blk_mq_free_tag_set(struct tag_set *set) {
  for (unsigned int i = 0; i < set->nr_hw_queues; i++) tag_set_free_index(set, i);
  if (set->flags & BLK_MQ_F_TAG_HCTX_SHARED) tag_set_free_shared_bitmaps(set);
  for (unsigned int j = 0; j < set->nr_maps; j++) {
    kfree(set->map[j].mq_map);
    set->map[j].mq_map = nullptr;
  }
  kfree(set->tags);
  set->tags = nullptr;
}

void tag_set_mark_shared(struct tag_set *set, bool shared) {
  struct request_queue *q;
  list_for_each_entry(q, &set->tag_list, tag_set_list) {
    blk_mq_freeze_queue(q);
    queue_set_hctx_shared(q, shared);
    blk_mq_unfreeze_queue(q);
  }
}

// ---- queues ----------------------------------------------------------------------------------------------

struct request_queue *blk_mq_init_allocated_queue(struct tag_set *set, struct request_queue *q, bool elevator_init) {
  q->driver_ops = set->ops;
  struct swq_container *c;
  q->poll_cb = stat_cb_create(poll_stats_publish, poll_stats_bucket, POLL_STATS_BUCKETS, q);
  if (!q->poll_cb) goto err_exit;
  c = (struct swq_container *)kzalloc(sizeof(struct swq_container), GFP_KERNEL);
  if (!c) goto err_poll;
  c->ctx = (struct sw_queue *)kcalloc(nr_cpus, sizeof(struct sw_queue), GFP_KERNEL);
  if (!c->ctx) {
    kfree(c);
    goto err_poll;
  }
  for (unsigned int cpu = 0; cpu < nr_cpus; cpu++) c->ctx[cpu].container = c;
  q->mq_kobj = c;
  q->queue_ctx = c->ctx;
  queue_mq_kobj_init(q);

  INIT_LIST_HEAD(&q->unused_hctx_list);
  queue_build_hctxs(set, q);
  if (!q->nr_hw_queues) goto err_hctxs;

  INIT_WORK(&q->timeout_work, expired_request_scan);
  blk_queue_rq_timeout(q, set->timeout ? set->timeout : BLK_MQ_DEFAULT_TIMEOUT);
  q->tag_set = set;
  blk_queue_flag_set(QUEUE_FLAG_SAME_CPU_COMPLETE, q);
  blk_queue_flag_set(QUEUE_FLAG_COUNT_IO, q);
  blk_queue_flag_set(QUEUE_FLAG_NOWAIT_CAPABLE, q);
  if (set->nr_maps > HCTX_TYPE_POLL && set->map[HCTX_TYPE_POLL].nr_queues) blk_queue_flag_set(QUEUE_FLAG_CAN_POLL, q);
  q->sg_reserved_size = INT_MAX;
  INIT_DELAYED_WORK(&q->requeue_work, requeue_list_drain);
  INIT_LIST_HEAD(&q->requeue_list);
  q->nr_requests = set->queue_depth;
  q->poll_delay_ns = -1;
  init_cpu_queues(q);
  tag_set_add_queue(set, q);
  queue_bind_sw_queues(q);
  if (elevator_init) sched_default_init(q);
  return q;

err_hctxs:
  kfree(q->queue_hw_ctx);
  q->queue_hw_ctx = nullptr;
  q->hctx_slots = 0;
  q->nr_hw_queues = 0;
  queue_mq_kobj_put(q);
err_poll:
  stat_cb_free(q->poll_cb);
  q->poll_cb = nullptr;
err_exit:
  q->driver_ops = nullptr;
  return (struct request_queue *)ERR_PTR(-ENOMEM);
}

struct request_queue *blk_mq_init_queue_data(struct tag_set *set, void *driver_data) {
  struct request_queue *q = blk_alloc_queue(set->numa_node);
  if (!q) return (struct request_queue *)ERR_PTR(-ENOMEM);
  q->queuedata = driver_data;
  struct request_queue *ret = blk_mq_init_allocated_queue(set, q, false);
  if (IS_ERR(ret)) blk_cleanup_queue(q);
  return ret;
}

struct request_queue *blk_mq_init_queue(struct tag_set *set) { return blk_mq_init_queue_data(set, nullptr); }

struct request_queue *blk_mq_init_sq_queue(struct tag_set *set, const struct mq_ops *ops, unsigned int depth,
                                           unsigned int flags) {
  memset(set, 0, sizeof(*set));
  set->ops = ops;
  set->nr_hw_queues = 1;
  set->nr_maps = 1;
  set->queue_depth = depth;
  set->numa_node = -1;
  set->flags = flags;
  int ret = blk_mq_alloc_tag_set(set);
  if (ret) return (struct request_queue *)ERR_PTR(ret);
  struct request_queue *q = blk_mq_init_queue(set);
  if (IS_ERR(q)) blk_mq_free_tag_set(set);
  return q;
}

void queue_exit_hctxs(struct request_queue *q) {
  struct tag_set *set = q->tag_set;
  if (!set) return;
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) {
    if (i == set->nr_hw_queues) break;
    hctx_teardown(q, set, h, i);
  }
  mutex_guard guard(&set->tag_list_lock);
  list_del_init(&q->tag_set_list);
  if (list_is_singular(&set->tag_list)) {
    // The last queue no longer shares its tags.
    set->flags &= ~BLK_MQ_F_TAG_QUEUE_SHARED;
    tag_set_mark_shared(set, false);
  }
  INIT_LIST_HEAD(&q->tag_set_list);
}

void queue_release_hctxs(struct request_queue *q) {
  struct hctx *h, *next;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) WARN_ON_ONCE(h && list_empty(&h->hctx_list));
  list_for_each_entry_safe(h, next, &q->unused_hctx_list, hctx_list) {
    list_del_init(&h->hctx_list);
    kobject_put(&h->kobj);
  }
  kfree(q->queue_hw_ctx);
  q->queue_hw_ctx = nullptr;
  q->hctx_slots = 0;
  q->nr_hw_queues = 0;
  if (q->mq_kobj) queue_mq_kobj_put(q);
}

namespace {

// A queue's scheduler, switched off while the hardware queues change.
struct sched_saved {
  struct list_head link;
  struct request_queue *q;
  struct io_sched_type *type;
};

void sched_switch_quiesced(struct request_queue *q, struct io_sched_type *type) {
  mutex_guard sl(&q->sysfs_lock);
  blk_mq_quiesce_queue(q);
  sched_switch(q, type);
  blk_mq_unquiesce_queue(q);
}

} // namespace

void blk_mq_update_nr_hw_queues(struct tag_set *set, int nr_hw_queues) {
  mutex_guard guard(&set->tag_list_lock);
  int prev = (int)set->nr_hw_queues;
  if (set->nr_maps == 1 && nr_hw_queues > (int)nr_cpus) nr_hw_queues = (int)nr_cpus;
  if (nr_hw_queues < 1 || (set->nr_maps == 1 && nr_hw_queues == prev)) return;
  struct request_queue *q;
  list_for_each_entry(q, &set->tag_list, tag_set_list) blk_mq_freeze_queue(q);
  // Each queue's scheduler goes while the hardware queues are rebuilt and
  // comes back after; without memory to remember one nothing changes.
  LIST_HEAD(saved);
  bool remembered = true;
  list_for_each_entry(q, &set->tag_list, tag_set_list) {
    struct sched_instance *e = queue_sched(q);
    if (!e) continue;
    auto *rec = (struct sched_saved *)kmalloc(sizeof(struct sched_saved), GFP_NOIO);
    if (!rec) {
      remembered = false;
      break;
    }
    rec->q = q;
    rec->type = try_module_get(e->type->owner) ? e->type : nullptr;
    list_add_tail(&rec->link, &saved);
    sched_switch_quiesced(q, nullptr);
  }
  if (remembered) {
    list_for_each_entry(q, &set->tag_list, tag_set_list) queue_mq_sysfs_unregister(q);
    if (tag_set_resize_tags_array(set, (unsigned int)prev, (unsigned int)nr_hw_queues) == 0) {
      set->nr_hw_queues = (unsigned int)nr_hw_queues;
    again:
      tag_set_build_maps(set);
      list_for_each_entry(q, &set->tag_list, tag_set_list) {
        queue_build_hctxs(set, q);
        if (q->nr_hw_queues != set->nr_hw_queues) {
          printk(KERN_WARNING "Increasing nr_hw_queues to %d fails, fallback to %d\n", nr_hw_queues, prev);
          set->nr_hw_queues = (unsigned int)prev;
          blk_mq_map_queues(&set->map[HCTX_TYPE_DEFAULT]);
          goto again;
        }
        queue_bind_sw_queues(q);
      }
    }
    list_for_each_entry(q, &set->tag_list, tag_set_list) queue_mq_sysfs_register(q);
  }
  while (!list_empty(&saved)) {
    auto *rec = list_first_entry(&saved, struct sched_saved, link);
    list_del(&rec->link);
    if (rec->type) sched_switch_quiesced(rec->q, rec->type);
    kfree(rec);
  }
  list_for_each_entry(q, &set->tag_list, tag_set_list) blk_mq_unfreeze_queue(q);
}

int queue_set_nr_requests(struct request_queue *q, unsigned int nr) {
  struct tag_set *set = q->tag_set;
  if (!set) return -EINVAL;
  if (q->nr_requests == nr) return 0;
  blk_mq_freeze_queue(q);
  blk_mq_quiesce_queue(q);
  int ret = 0;
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) {
    if (!h->tags) continue;
    if (!h->sched_tags) {
      ret = tags_resize(h, &h->tags, nr, false);
      if (!ret && (set->flags & BLK_MQ_F_TAG_HCTX_SHARED)) tag_set_resize_shared(set, nr);
    } else {
      ret = tags_resize(h, &h->sched_tags, nr, true);
    }
    if (ret) break;
    if (struct sched_instance *e = queue_sched(q); e && e->type->ops.depth_updated) e->type->ops.depth_updated(h);
  }
  if (!ret) q->nr_requests = nr;
  blk_mq_unquiesce_queue(q);
  blk_mq_unfreeze_queue(q);
  return ret;
}

// ---- CPU hot-plug ---------------------------------------------------------------------------------------

int hctx_cpu_online(unsigned int cpu, struct hlist_node *node) {
  struct hctx *h = container_of(node, struct hctx, cpuhp_online);
  if (h->cpumask & (1ul << cpu)) clear_bit(HCTX_INACTIVE, &h->state);
  return 0;
}

int hctx_cpu_offline(unsigned int cpu, struct hlist_node *node) {
  struct hctx *h = container_of(node, struct hctx, cpuhp_online);
  // Only the last online CPU of the mask (the one CPU here) matters.
  if (!(h->cpumask & (1ul << cpu)) || (h->cpumask & ~(1ul << cpu))) return 0;
  set_bit(HCTX_INACTIVE, &h->state);
  if (blk_queue_try_usage(h->queue)) {
    while (hctx_has_requests(h)) msleep(5);
    blk_queue_drop_usage(h->queue);
  }
  return 0;
}

int hctx_cpu_dead(unsigned int cpu, struct hlist_node *node) {
  struct hctx *h = container_of(node, struct hctx, cpuhp_dead);
  if (!(h->cpumask & (1ul << cpu))) return 0;
  struct sw_queue *ctx = &h->queue->queue_ctx[cpu];
  LIST_HEAD(moved);
  unsigned long flags;
  local_irq_save(flags);
  if (!list_empty(&ctx->rq_lists[h->type])) {
    list_splice_init(&ctx->rq_lists[h->type], &moved);
    sbitmap_clear_bit(&h->ctx_map, ctx->index_hw[h->type]);
  }
  local_irq_restore(flags);
  if (list_empty(&moved)) return 0;
  local_irq_save(flags);
  list_splice_tail_init(&moved, &h->dispatch);
  local_irq_restore(flags);
  blk_mq_run_hw_queue(h, true);
  return 0;
}

namespace {

int blk_mq_start_up(void) {
  softirq_register_action(BLOCK_SOFTIRQ, block_softirq_run);
  __cpuhp_setup_state(CPUHP_BLOCK_SOFTIRQ_DEAD, "block/softirq:dead", false, nullptr, mq_request_done_irq_cpu_dead,
                      false);
  cpuhp_setup_state_multi(CPUHP_BLK_MQ_DEAD, "block/mq:dead", nullptr, hctx_cpu_dead);
  cpuhp_setup_state_multi(CPUHP_AP_BLK_MQ_ONLINE, "block/mq:online", hctx_cpu_online, hctx_cpu_offline);
  return 0;
}

} // namespace

subsys_initcall(blk_mq_start_up);
