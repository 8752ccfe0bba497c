// Notification groups and their event queues: allocation, reference
// counting, the orderly teardown that detaches every mark, and the queue
// with its once-only overflow event.
#include "nolvo/fsnotify_backend.h"

#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/memcontrol.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"

// Groups live by reference count: allocation gives the creator one reference, and
// fsnotify_group_destroy gives it back after taking the group apart. Events enter at the tail of a
// list, are taken from its head, and are counted against a limit. Past the limit a single
// preallocated overflow event stands in for whatever is lost. A queue call that returns nonzero
// has not kept the caller's event, which the caller then still owns. The limit starts at its
// maximum, and the overflow event is left for the owner to set.
struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops) {
  struct fsnotify_group *group = (struct fsnotify_group *)kzalloc(sizeof(*group), GFP_KERNEL);
  if (!group) return (struct fsnotify_group *)ERR_PTR(-ENOMEM);
  atomic_set(&group->refcount, 1);
  INIT_LIST_HEAD(&group->event_queue);
  __init_waitqueue_head(&group->notification_waitq, "&group->notification_waitq", nullptr);
  group->queue_limit = 0xffffffffu;
  __mutex_init(&group->mark_mutex, "&group->mark_mutex", nullptr);
  INIT_LIST_HEAD(&group->marks);
  group->ops = ops;
  return group;
}

void fsnotify_group_get(struct fsnotify_group *group) { atomic_inc(&group->refcount); }

void fsnotify_put_group(struct fsnotify_group *group) {
  if (!atomic_dec_and_test(&group->refcount)) return;
  // The callback still reads the group, so it runs before the memory is freed.
  if (group->ops->free_group_data) group->ops->free_group_data(group);
  mem_cgroup_put(group->charge_group);
  group->charge_group = nullptr;
  kfree(group);
}

void fsnotify_group_shutdown(struct fsnotify_group *group) { WRITE_ONCE(group->shutdown, true); }

// The order matters. Shutdown makes the queue refuse new events, including those raised by dying
// marks. Marks and waiting users must be gone before the queue is flushed, and the flush unlinks
// the overflow event, which it does not free, before that is released here.
void fsnotify_group_destroy(struct fsnotify_group *group) {
  fsnotify_group_shutdown(group);
  fsnotify_group_clear_marks(group, 0xf);
  wait_event(group->notification_waitq, !atomic_read(&group->user_wait_count));
  fsnotify_wait_marks_destroyed();
  fsnotify_flush_queue(group);
  if (group->overflow_event) group->ops->free_event(group->overflow_event);
  group->overflow_event = nullptr;
  fsnotify_put_group(group);
}

int fsnotify_file_fasync(int fd, struct file *file, int on) {
  struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
  // fasync_helper can return a positive count, which is folded to 0 here; its various errors all
  // become -EIO.
  return fasync_helper(fd, file, on, &group->async_queue) >= 0 ? 0 : -EIO;
}

int fsnotify_queue_event(struct fsnotify_group *group, struct fsnotify_event *event, fsnotify_merge_fn merge) {
  if (group->shutdown) return FSN_DROPPED;
  // The overflow event goes in above the limit. With a limit of 3, a fourth event is dropped and
  // the overflow event makes the length 4; a fifth finds it already linked and adds nothing. Once
  // two entries are read the length is 2 and events are accepted again.
  if (event == group->overflow_event || group->queue_len >= group->queue_limit) {
    struct fsnotify_event *overflow = group->overflow_event;
    if (!overflow || !list_empty(&overflow->list)) return FSN_DROPPED;
    event = overflow;
    list_add_tail(&event->list, &group->event_queue);
    group->queue_len++;
    wake_up(&group->notification_waitq);
    kill_fasync(&group->async_queue, SIGIO, POLL_IN);
    // Though something was queued, it was not the caller's event, so the caller is told to dispose
    // of its own.
    return FSN_DROPPED;
  }
  // The merge callback may look at the last entry without checking, because it is not called on an
  // empty queue.
  if (!list_empty(&group->event_queue) && merge) {
    int ret = merge(group, event);
    if (ret) return ret;
  }
  list_add_tail(&event->list, &group->event_queue);
  group->queue_len++;
  wake_up(&group->notification_waitq);
  kill_fasync(&group->async_queue, SIGIO, POLL_IN);
  return FSN_QUEUED;
}

int fsnotify_queue_overflow_event(struct fsnotify_group *group) {
  return fsnotify_queue_event(group, group->overflow_event, nullptr);
}

struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group) {
  return list_first_entry_or_null(&group->event_queue, struct fsnotify_event, list);
}

void fsnotify_remove_queued_event(struct fsnotify_group *group, struct fsnotify_event *event) {
  // The link is reinitialised, not just removed, because an empty link is how fsnotify_queue_event
  // knows that the overflow event can be queued again.
  list_del_init(&event->list);
  group->queue_len--;
}

struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group) {
  struct fsnotify_event *event = fsnotify_peek_first_event(group);
  if (event) fsnotify_remove_queued_event(group, event);
  return event;
}

void fsnotify_event_free(struct fsnotify_group *group, struct fsnotify_event *event) {
  // The overflow event belongs to the group and is reused, so readers may pass it here like any
  // other.
  if (!event || event == group->overflow_event) return;
  WARN_ON_ONCE(!list_empty(&event->list));
  group->ops->free_event(event);
}

void fsnotify_flush_queue(struct fsnotify_group *group) {
  while (struct fsnotify_event *event = fsnotify_remove_first_event(group)) fsnotify_event_free(group, event);
}
