// Plugging: a task gathers requests and unplug callbacks on its plug and
// hands them on in one batch when it finishes the plug or sleeps.
#include "nolvo/blk_mq.h"
#include "nolvo/blk_request.h"
#include "nolvo/bug.h"
#include "nolvo/blkdev.h"
#include "nolvo/kernel.h"
#include "nolvo/list.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sort.h"
#include "blk_internal.h"

void blk_start_plug(struct task_plug *plug) {
  struct task_struct *tsk = current_task;
  // Nested plugs fold into the outermost.
  if (tsk->plug) return;
  INIT_LIST_HEAD(&plug->mq_list);
  INIT_LIST_HEAD(&plug->cb_list);
  plug->rq_count = 0;
  plug->multiple_queues = false;
  plug->nowait = false;
  tsk->plug = plug;
}

struct unplug_callback *blk_check_plugged(unplug_fn fn, void *data, int size) {
  struct task_plug *plug = current_task->plug;
  if (!plug) return nullptr;
  struct unplug_callback *cb;
  list_for_each_entry(cb, &plug->cb_list, list) {
    if (cb->callback == fn && cb->data == data) return cb;
  }
  BUG_ON(size < (int)sizeof(*cb));
  cb = (struct unplug_callback *)kzalloc((size_t)size, GFP_ATOMIC);
  if (!cb) return nullptr;
  cb->data = data;
  cb->callback = fn;
  list_add(&cb->list, &plug->cb_list);
  return cb;
}

namespace {

// Callbacks added while the list runs run in the next pass.
void flush_plug_callbacks(struct task_plug *plug, bool from_schedule) {
  while (!list_empty(&plug->cb_list)) {
    LIST_HEAD(callbacks);
    list_splice_init(&plug->cb_list, &callbacks);
    while (!list_empty(&callbacks)) {
      struct unplug_callback *cb = list_first_entry(&callbacks, struct unplug_callback, list);
      list_del(&cb->list);
      cb->callback(cb, from_schedule);
    }
  }
}

} // namespace

void blk_plug_flush_pending(struct task_plug *plug, bool from_schedule) {
  flush_plug_callbacks(plug, from_schedule);
  if (!list_empty(&plug->mq_list)) plug_flush_requests(plug, from_schedule);
}

void blk_finish_plug(struct task_plug *plug) {
  if (plug != current_task->plug) return;
  blk_plug_flush_pending(plug, false);
  current_task->plug = nullptr;
}

void blk_flush_plug_from_sleep(struct task_struct *tsk) {
  struct task_plug *plug = tsk->plug;
  if (plug_has_pending(plug)) blk_plug_flush_pending(plug, true);
}

void plug_add_request(struct task_plug *plug, struct request *rq) {
  list_add_tail(&rq->queue_link, &plug->mq_list);
  plug->rq_count++;
  if (!plug->multiple_queues && !list_is_singular(&plug->mq_list)) {
    struct request *first = list_first_entry(&plug->mq_list, struct request, queue_link);
    if (first->queue != rq->queue) plug->multiple_queues = true;
  }
}

void plug_add_request_batched(struct task_plug *plug, struct request *rq) {
  if (plug->rq_count) {
    unsigned int limit = plug->multiple_queues ? 2 * BLK_MAX_REQUEST_COUNT : BLK_MAX_REQUEST_COUNT;
    struct request *last = list_last_entry(&plug->mq_list, struct request, queue_link);
    if (plug->rq_count >= limit || last->data_len >= BLK_PLUG_FLUSH_SIZE) blk_plug_flush_pending(plug, false);
  }
  plug_add_request(plug, rq);
}

namespace {

// Staging queue, then hardware queue, then start sector.
int plug_request_order(void *priv, const struct list_head *a, const struct list_head *b) {
  auto *ra = container_of(a, struct request, queue_link);
  auto *rb = container_of(b, struct request, queue_link);
  if (ra->sw_queue != rb->sw_queue) return (unsigned long)ra->sw_queue > (unsigned long)rb->sw_queue;
  if (ra->hctx != rb->hctx) return (unsigned long)ra->hctx > (unsigned long)rb->hctx;
  return ra->sector > rb->sector;
}

} // namespace

void plug_flush_requests(struct task_plug *plug, bool from_schedule) {
  if (list_empty(&plug->mq_list)) return;
  LIST_HEAD(list);
  list_splice_init(&plug->mq_list, &list);
  if (plug->rq_count > 2 && plug->multiple_queues) list_sort(nullptr, &list, plug_request_order);
  plug->rq_count = 0;
  // Each leading run of one staging and hardware queue goes in one batch.
  while (!list_empty(&list)) {
    struct request *head = list_first_entry(&list, struct request, queue_link);
    BUG_ON(!head->hctx);
    LIST_HEAD(run);
    while (!list_empty(&list)) {
      struct request *rq = list_first_entry(&list, struct request, queue_link);
      BUG_ON(!rq->hctx);
      if (rq->sw_queue != head->sw_queue || rq->hctx != head->hctx) break;
      list_move_tail(&rq->queue_link, &run);
    }
    scheduler_enqueue_batch(head->hctx, head->sw_queue, &run, from_schedule);
  }
}
