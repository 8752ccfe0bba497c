// Request tags: the tag maps of the hardware queues with their normal and
// reserved bitmaps and preallocated requests, taking and releasing tags,
// the fair share of tags shared between queues, resizing, and the busy
// iterations over the requests that own tags.
#include "nolvo/blk_mq.h"
#include "nolvo/bug.h"
#include "nolvo/elevator.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "blk_internal.h"

namespace {

constexpr gfp_t quiet_noio = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;

int tags_node(struct tag_set *set, unsigned int index) {
  int node = set->map[HCTX_TYPE_DEFAULT].mq_map ? hw_queue_home_node(&set->map[HCTX_TYPE_DEFAULT], index) : -1;
  return node == -1 ? set->numa_node : node;
}

int init_own_bitmaps(struct tag_map *tags, int node, bool round_robin) {
  unsigned int depth = tags->nr_tags - tags->nr_reserved_tags;
  if (sbitmap_queue_init_node(&tags->own_normal, depth, -1, round_robin, GFP_KERNEL, node)) return -ENOMEM;
  if (sbitmap_queue_init_node(&tags->own_reserved, tags->nr_reserved_tags, -1, round_robin, GFP_KERNEL, node)) {
    sbitmap_queue_free(&tags->own_normal);
    return -ENOMEM;
  }
  tags->bitmap_tags = &tags->own_normal;
  tags->breserved_tags = &tags->own_reserved;
  return 0;
}

// The wait queue of the bitmap the hardware queue takes its turn on.
struct sbq_wait_state *tag_wait_ptr(struct sbitmap_queue *bt, struct hctx *h) {
  int index = atomic_read(&h->wait_index);
  atomic_set(&h->wait_index, (index + 1) % SBQ_WAIT_QUEUES);
  return &bt->ws[index];
}

} // namespace

// ---- maps and their requests -------------------------------------------------------------------

struct tag_map *tags_create(unsigned int nr_tags, unsigned int nr_reserved, int node, unsigned int set_flags) {
  if (nr_tags == ~0u) {
    printk(KERN_ERR "blk-mq: tag depth too large\n");
    return nullptr;
  }
  auto *tags = (struct tag_map *)kzalloc(sizeof(struct tag_map), GFP_KERNEL);
  if (!tags) return nullptr;
  tags->nr_tags = nr_tags;
  tags->nr_reserved_tags = nr_reserved;
  INIT_LIST_HEAD(&tags->page_list);
  // One set-wide bitmap: pointed at later.
  if (set_flags & BLK_MQ_F_TAG_HCTX_SHARED) return tags;
  if (init_own_bitmaps(tags, node, tag_set_alloc_policy(set_flags) == BLK_TAG_ALLOC_RR)) {
    kfree(tags);
    return nullptr;
  }
  return tags;
}

void tags_destroy(struct tag_map *tags, unsigned int set_flags) {
  if (!(set_flags & BLK_MQ_F_TAG_HCTX_SHARED)) {
    sbitmap_queue_free(&tags->own_normal);
    sbitmap_queue_free(&tags->own_reserved);
  }
  kfree(tags);
}

struct tag_map *tags_alloc_map(struct tag_set *set, unsigned int index, unsigned int nr_tags,
                               unsigned int nr_reserved, unsigned int set_flags) {
  struct tag_map *tags = tags_create(nr_tags, nr_reserved, tags_node(set, index), set_flags);
  if (!tags) return nullptr;
  tags->rqs = (struct request **)kcalloc(nr_tags, sizeof(struct request *), quiet_noio);
  if (!tags->rqs) goto fail;
  tags->static_rqs = (struct request **)kcalloc(nr_tags, sizeof(struct request *), quiet_noio);
  if (!tags->static_rqs) goto fail;
  return tags;
fail:
  kfree(tags->rqs);
  tags_destroy(tags, set_flags);
  return nullptr;
}

void tags_free_map(struct tag_map *tags, unsigned int set_flags) {
  kfree(tags->rqs);
  tags->rqs = nullptr;
  kfree(tags->static_rqs);
  tags->static_rqs = nullptr;
  tags_destroy(tags, set_flags);
}

int tags_alloc_requests(struct tag_set *set, struct tag_map *tags, unsigned int index, unsigned int depth) {
  int node = tags_node(set, index);
  size_t rq_size = ALIGN_UP(sizeof(struct request) + set->cmd_size, (size_t)blk_cache_line());
  size_t left = rq_size * depth;
  unsigned int i = 0;
  while (i < depth) {
    unsigned int order = 4;
    while (order > 0 && left < (PAGE_SIZE << (order - 1))) order--;
    struct page *page;
    for (;;) {
      page = alloc_pages(quiet_noio | __GFP_ZERO, order);
      if (page) break;
      if (!order) break;
      order--;
      if ((PAGE_SIZE << order) < rq_size) break;
    }
    if (!page) goto fail;
    page->private_data = order;
    list_add_tail(&page->lru, &tags->page_list);
    char *p = (char *)page_address(page);
    unsigned int fit = (unsigned int)((PAGE_SIZE << order) / rq_size);
    unsigned int to_do = min(fit, depth - i);
    left -= to_do * rq_size;
    for (unsigned int j = 0; j < to_do; j++, i++, p += rq_size) {
      auto *rq = (struct request *)p;
      tags->static_rqs[i] = rq;
      if (set->ops->init_request && set->ops->init_request(set, rq, index, (unsigned int)node)) {
        tags->static_rqs[i] = nullptr;
        goto fail;
      }
      WRITE_ONCE(rq->state, MQ_RQ_IDLE);
    }
  }
  return 0;
fail:
  tags_free_requests(set, tags, index);
  return -ENOMEM;
}

void tags_free_requests(struct tag_set *set, struct tag_map *tags, unsigned int index) {
  if (tags->static_rqs && set->ops->exit_request) {
    for (unsigned int i = 0; i < tags->nr_tags; i++) {
      if (!tags->static_rqs[i]) continue;
      set->ops->exit_request(set, tags->static_rqs[i], index);
      tags->static_rqs[i] = nullptr;
    }
  }
  // Driver-tag owners that lie in these pages are forgotten, once no lookup runs.
  struct tag_map *drv = set->tags ? set->tags[index] : nullptr;
  if (drv && drv->rqs && !list_empty(&tags->page_list)) {
    struct page *page;
    list_for_each_entry(page, &tags->page_list, lru) {
      unsigned long start = (unsigned long)page_address(page);
      unsigned long end = start + (PAGE_SIZE << page->private_data);
      for (unsigned int i = 0; i < drv->nr_tags; i++) {
        struct request *rq = drv->rqs[i];
        unsigned long a = (unsigned long)rq;
        if (rq && a >= start && a < end) {
          WARN_ON_ONCE(atomic_read(&rq->refcount) != 0);
          cmpxchg(&drv->rqs[i], rq, (struct request *)nullptr);
        }
      }
    }
    unsigned long flags;
    local_irq_save(flags);
    local_irq_restore(flags);
  }
  while (!list_empty(&tags->page_list)) {
    struct page *page = list_first_entry(&tags->page_list, struct page, lru);
    list_del_init(&page->lru);
    __free_pages(page, (unsigned int)page->private_data);
  }
}

bool tag_set_alloc_index(struct tag_set *set, unsigned int index) {
  struct tag_map *tags = tags_alloc_map(set, index, set->queue_depth, set->reserved_tags, set->flags);
  if (!tags) return false;
  if (tags_alloc_requests(set, tags, index, set->queue_depth)) {
    tags_free_map(tags, set->flags);
    return false;
  }
  set->tags[index] = tags;
  return true;
}

void tag_set_free_index(struct tag_set *set, unsigned int index) {
  struct tag_map *tags = set->tags[index];
  if (!tags) return;
  tags_free_requests(set, tags, index);
  tags_free_map(tags, set->flags);
  set->tags[index] = nullptr;
}

int tag_set_init_shared_bitmaps(struct tag_set *set) {
  bool rr = tag_set_alloc_policy(set->flags) == BLK_TAG_ALLOC_RR;
  int node = set->numa_node;
  if (sbitmap_queue_init_node(&set->shared_tags, set->queue_depth - set->reserved_tags, -1, rr, GFP_KERNEL, node))
    return -ENOMEM;
  if (sbitmap_queue_init_node(&set->shared_reserved_tags, set->reserved_tags, -1, rr, GFP_KERNEL, node)) {
    sbitmap_queue_free(&set->shared_tags);
    return -ENOMEM;
  }
  for (unsigned int i = 0; i < set->nr_hw_queues; i++) {
    if (!set->tags[i]) continue;
    set->tags[i]->bitmap_tags = &set->shared_tags;
    set->tags[i]->breserved_tags = &set->shared_reserved_tags;
  }
  return 0;
}

void tag_set_free_shared_bitmaps(struct tag_set *set) {
  sbitmap_queue_free(&set->shared_tags);
  sbitmap_queue_free(&set->shared_reserved_tags);
}

// ---- taking and releasing --------------------------------------------------------------------------

bool hctx_may_queue(struct hctx *h, struct sbitmap_queue *bt) {
  if (!h || !hctx_tags_shared(h)) return true;
  if (bt->sb.depth == 1) return true;
  unsigned int users;
  atomic_t *active;
  if (hctx_shared_bitmap(h)) {
    struct request_queue *q = h->queue;
    if (!blk_queue_flag_test(q, QUEUE_FLAG_HCTX_ACTIVE)) return true;
    users = (unsigned int)atomic_read(&q->tag_set->active_queues_shared_sbitmap);
    active = &q->nr_active_shared;
  } else {
    if (!test_bit(HCTX_TAG_ACTIVE, &h->state)) return true;
    users = (unsigned int)atomic_read(&h->tags->active_queues);
    active = &h->nr_active;
  }
  if (!users) return true;
  unsigned int share = max((bt->sb.depth + users - 1) / users, 4u);
  return (unsigned int)atomic_read(active) < share;
}

int tag_try_take(struct mq_alloc_params *data, struct sbitmap_queue *bt) {
  // Scheduler tags belong to one queue: only driver tags are shared out.
  if (!data->q->io_sched && !(data->flags & BLK_MQ_REQ_RESERVED) && !hctx_may_queue(data->hctx, bt)) return -1;
  if (data->shallow_depth) return __sbitmap_queue_get_shallow(bt, data->shallow_depth);
  return __sbitmap_queue_get(bt);
}

// The map new requests take their tags from: the scheduler's while one is attached.
static struct tag_map *alloc_tags_of(const struct mq_alloc_params *data) {
  return data->q->io_sched ? data->hctx->sched_tags : data->hctx->tags;
}

int tag_take(struct mq_alloc_params *data) {
  const bool reserved = data->flags & BLK_MQ_REQ_RESERVED;
  struct tag_map *tags = alloc_tags_of(data);
  struct sbitmap_queue *bt;
  unsigned int offset;
  if (reserved) {
    if (unlikely(!tags->nr_reserved_tags)) {
      WARN_ON_ONCE(1);
      return -1;
    }
    bt = tags->breserved_tags;
    offset = 0;
  } else {
    bt = tags->bitmap_tags;
    offset = tags->nr_reserved_tags;
  }
  int tag = tag_try_take(data, bt);
  if (tag == -1) {
    if (data->flags & BLK_MQ_REQ_NOWAIT) return -1;
    struct sbq_wait_state *ws = tag_wait_ptr(bt, data->hctx);
    struct sbq_waiter wait;
    wait.queue = nullptr;
    init_wait_entry(&wait.wait, 0);
    for (;;) {
      // A run may free tags.
      blk_mq_run_hw_queue(data->hctx, false);
      tag = tag_try_take(data, bt);
      if (tag != -1) break;
      sbitmap_prepare_to_wait(bt, ws, &wait, TASK_UNINTERRUPTIBLE);
      tag = tag_try_take(data, bt);
      if (tag != -1) break;
      struct sbitmap_queue *bt_prev = bt;
      io_schedule();
      sbitmap_finish_wait(bt, ws, &wait);
      // The task may run elsewhere now.
      data->ctx = queue_cpu_ctx(data->q);
      data->hctx = swq_hctx_for(data->ctx, data->op_flags);
      tags = alloc_tags_of(data);
      bt = reserved ? tags->breserved_tags : tags->bitmap_tags;
      offset = reserved ? 0 : tags->nr_reserved_tags;
      // Pass on a wake-up meant for the old bitmap.
      if (bt != bt_prev) sbitmap_queue_wake_up(bt_prev);
      ws = tag_wait_ptr(bt, data->hctx);
    }
    sbitmap_finish_wait(bt, ws, &wait);
  }
  tag += (int)offset;
  if (unlikely(test_bit(HCTX_INACTIVE, &data->hctx->state))) {
    tag_release(tags, data->ctx, (unsigned int)tag);
    return -1;
  }
  return tag;
}

void tag_release(struct tag_map *tags, struct sw_queue *ctx, unsigned int tag) {
  unsigned int cpu = ctx ? ctx->cpu : 0;
  if (tag >= tags->nr_reserved_tags) {
    unsigned int bit = tag - tags->nr_reserved_tags;
    BUG_ON(bit >= tags->nr_tags);
    sbitmap_queue_clear(tags->bitmap_tags, bit, cpu);
  } else {
    sbitmap_queue_clear(tags->breserved_tags, tag, cpu);
  }
}

void hctx_mark_tag_active(struct hctx *h) {
  if (hctx_shared_bitmap(h)) {
    struct request_queue *q = h->queue;
    if (blk_queue_flag_test(q, QUEUE_FLAG_HCTX_ACTIVE) || blk_queue_flag_test_and_set(QUEUE_FLAG_HCTX_ACTIVE, q))
      return;
    atomic_inc(&q->tag_set->active_queues_shared_sbitmap);
    return;
  }
  if (test_bit(HCTX_TAG_ACTIVE, &h->state) || test_and_set_bit(HCTX_TAG_ACTIVE, &h->state)) return;
  atomic_inc(&h->tags->active_queues);
}

void hctx_mark_tag_idle(struct hctx *h) {
  struct tag_map *tags = h->tags;
  if (hctx_shared_bitmap(h)) {
    struct request_queue *q = h->queue;
    if (!test_and_clear_bit(QUEUE_FLAG_HCTX_ACTIVE, &q->flags)) return;
    atomic_dec(&q->tag_set->active_queues_shared_sbitmap);
  } else {
    if (!test_and_clear_bit(HCTX_TAG_ACTIVE, &h->state)) return;
    atomic_dec(&tags->active_queues);
  }
  // The others' shares grew.
  tags_wake_all(tags, false);
}

void tags_wake_all(struct tag_map *tags, bool include_reserve) {
  sbitmap_queue_wake_all(tags->bitmap_tags);
  if (include_reserve) sbitmap_queue_wake_all(tags->breserved_tags);
}

// ---- resizing ---------------------------------------------------------------------------------------

int tags_resize(struct hctx *h, struct tag_map **slot, unsigned int depth, bool may_grow) {
  struct tag_map *tags = *slot;
  if (depth <= tags->nr_reserved_tags) return -EINVAL;
  if (depth > tags->nr_tags) {
    // Only scheduler tags grow, and never beyond their cap.
    if (!may_grow || depth > BLK_MQ_MAX_SCHED_DEPTH) return -EINVAL;
    struct tag_set *set = h->queue->tag_set;
    unsigned int flags = set->flags & ~BLK_MQ_F_TAG_HCTX_SHARED;
    struct tag_map *grown = tags_alloc_map(set, h->queue_num, depth, tags->nr_reserved_tags, flags);
    if (!grown) return -ENOMEM;
    if (tags_alloc_requests(set, grown, h->queue_num, depth)) {
      tags_free_map(grown, flags);
      return -ENOMEM;
    }
    tags_free_requests(set, *slot, h->queue_num);
    tags_free_map(*slot, flags);
    *slot = grown;
    return 0;
  }
  // Reserved tags never change.
  sbitmap_queue_resize(tags->bitmap_tags, depth - tags->nr_reserved_tags);
  return 0;
}

void tag_set_resize_shared(struct tag_set *set, unsigned int depth) {
  sbitmap_queue_resize(&set->shared_tags, depth - set->reserved_tags);
}

// ---- busy iterations -----------------------------------------------------------------------------------

struct request *tag_lookup_request_ref(struct tag_map *tags, unsigned int tag) {
  unsigned long flags;
  local_irq_save(flags);
  struct request *rq = tags->rqs[tag];
  if (rq && (rq->tag != (s32)tag || !atomic_inc_not_zero(&rq->refcount))) rq = nullptr;
  local_irq_restore(flags);
  return rq;
}

namespace {

struct tags_iter {
  struct tag_map *tags;
  busy_tag_iter_fn fn;
  void *data;
  unsigned int flags;
};

bool tags_iter_one(struct sbitmap *sb, unsigned int bitnr, void *p) {
  auto *it = (struct tags_iter *)p;
  const bool reserved = it->flags & BT_TAG_ITER_RESERVED;
  unsigned int tag = bitnr + (reserved ? 0 : it->tags->nr_reserved_tags);
  struct request *rq;
  if (it->flags & BT_TAG_ITER_STATIC_RQS)
    rq = it->tags->static_rqs[tag];
  else
    rq = tag_lookup_request_ref(it->tags, tag);
  if (!rq) return true;
  bool ret = true;
  if (!(it->flags & BT_TAG_ITER_STARTED) || blk_mq_rq_state(rq) != MQ_RQ_IDLE) ret = it->fn(rq, it->data, reserved);
  if (!(it->flags & BT_TAG_ITER_STATIC_RQS)) request_ref_drop(rq);
  return ret;
}

void tags_for_each(struct tag_map *tags, struct sbitmap_queue *bt, busy_tag_iter_fn fn, void *data,
                   unsigned int flags) {
  if (!tags->rqs) return;
  struct tags_iter it = {tags, fn, data, flags};
  sbitmap_for_each_set(&bt->sb, tags_iter_one, &it);
}

void all_tags_iter(struct tag_map *tags, busy_tag_iter_fn fn, void *data, unsigned int flags) {
  if (tags->nr_reserved_tags) tags_for_each(tags, tags->breserved_tags, fn, data, flags | BT_TAG_ITER_RESERVED);
  tags_for_each(tags, tags->bitmap_tags, fn, data, flags);
}

struct hctx_iter {
  struct hctx *h;
  busy_iter_fn fn;
  void *data;
  bool reserved;
};

bool hctx_iter_one(struct sbitmap *sb, unsigned int bitnr, void *p) {
  auto *it = (struct hctx_iter *)p;
  struct tag_map *tags = it->h->tags;
  unsigned int tag = bitnr + (it->reserved ? 0 : tags->nr_reserved_tags);
  struct request *rq = tag_lookup_request_ref(tags, tag);
  if (!rq) return true;
  bool ret = true;
  if (rq->queue == it->h->queue && rq->hctx == it->h) ret = it->fn(it->h, rq, it->data, it->reserved);
  request_ref_drop(rq);
  return ret;
}

bool count_completed_one(struct request *rq, void *data, bool reserved) {
  if (blk_mq_rq_state(rq) == MQ_RQ_COMPLETE) (*(unsigned int *)data)++;
  return true;
}

} // namespace

void blk_mq_tagset_busy_iter(struct tag_set *set, busy_tag_iter_fn fn, void *data) {
  for (unsigned int i = 0; i < set->nr_hw_queues; i++)
    if (set->tags && set->tags[i]) all_tags_iter(set->tags[i], fn, data, BT_TAG_ITER_STARTED);
}

void busy_iter_tags(struct tag_map *tags, busy_tag_iter_fn fn, void *data) {
  all_tags_iter(tags, fn, data, BT_TAG_ITER_STATIC_RQS);
}

void queue_busy_iter(struct request_queue *q, busy_iter_fn fn, void *data) {
  if (!blk_queue_try_usage(q)) return;
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) {
    struct tag_map *tags = h->tags;
    if (!h->nr_ctx || !tags) continue;
    if (tags->nr_reserved_tags) {
      struct hctx_iter it = {h, fn, data, true};
      sbitmap_for_each_set(&tags->breserved_tags->sb, hctx_iter_one, &it);
    }
    struct hctx_iter it = {h, fn, data, false};
    sbitmap_for_each_set(&tags->bitmap_tags->sb, hctx_iter_one, &it);
  }
  blk_queue_drop_usage(q);
}

void blk_mq_tagset_wait_completed_request(struct tag_set *set) {
  for (;;) {
    unsigned int count = 0;
    blk_mq_tagset_busy_iter(set, count_completed_one, &count);
    if (!count) break;
    msleep(5);
  }
}
