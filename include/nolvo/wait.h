// Wait queues: a task waiting for an event links an entry on a queue,
// marks itself sleeping and calls the scheduler; the waker walks the queue
// and runs each entry's callback.  Non-exclusive entries sit at the head
// and are always woken; exclusive ones sit at the tail and only the
// requested number of them are.  Interrupts disabled serve as the lock.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

struct task_struct;
struct wait_entry;

#define WQ_FLAG_EXCLUSIVE 0x01u
#define WQ_FLAG_WOKEN 0x02u
#define WQ_FLAG_BOOKMARK 0x04u
#define WQ_FLAG_CUSTOM 0x08u  // free for the queue owner's own use

// Wake flag of the _sync variants: the waker is about to sleep.
#define WF_SYNC 0x01

typedef int (*wait_wake_fn)(struct wait_entry *entry, unsigned int mode, int wake_flags, void *key);

struct wait_entry {
  unsigned int flags;
  void *waiter;
  wait_wake_fn wake_fn;
  struct list_head link;
};

struct wait_queue_head {
  struct list_head head;
};

#define WAIT_QUEUE_HEAD_INITIALIZER(name) {{&(name).head, &(name).head}}
#define DECLARE_WAIT_QUEUE_HEAD(name) struct wait_queue_head name = WAIT_QUEUE_HEAD_INITIALIZER(name)

void __init_waitqueue_head(struct wait_queue_head *wq, const char *name, void *key);
static inline void init_waitqueue_head(struct wait_queue_head *wq) { __init_waitqueue_head(wq, "wq", nullptr); }
static inline bool waitqueue_active(const struct wait_queue_head *wq) { return !list_empty(&wq->head); }

int default_wake_function(struct wait_entry *entry, unsigned int mode, int wake_flags, void *key);
int autoremove_wake_function(struct wait_entry *entry, unsigned int mode, int wake_flags, void *key);
int woken_wake_function(struct wait_entry *entry, unsigned int mode, int wake_flags, void *key);

// An entry for the current task with the given callback, not queued.
void init_wait_entry(struct wait_entry *entry, unsigned int flags);
static inline void init_waitqueue_func_entry(struct wait_entry *entry, wait_wake_fn fn, void *waiter) {
  entry->flags = 0;
  entry->waiter = waiter;
  entry->wake_fn = fn;
  INIT_LIST_HEAD(&entry->link);
}

void add_wait_queue(struct wait_queue_head *wq, struct wait_entry *entry);
void add_wait_queue_exclusive(struct wait_queue_head *wq, struct wait_entry *entry);
void remove_wait_queue(struct wait_queue_head *wq, struct wait_entry *entry);
void prepare_to_wait(struct wait_queue_head *wq, struct wait_entry *entry, long state);
bool prepare_to_wait_exclusive(struct wait_queue_head *wq, struct wait_entry *entry, long state);
long prepare_to_wait_event(struct wait_queue_head *wq, struct wait_entry *entry, long state);
void finish_wait(struct wait_queue_head *wq, struct wait_entry *entry);
int do_wait_intr(struct wait_queue_head *wq, struct wait_entry *entry);
int do_wait_intr_irq(struct wait_queue_head *wq, struct wait_entry *entry);
// Sleeps in `mode` for at most `timeout` ticks unless the entry (whose
// callback is woken_wake_function) was woken since the last call: the
// ticks left.
long wait_woken(struct wait_entry *entry, unsigned int mode, long timeout);

void __wake_up(struct wait_queue_head *wq, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_sync_key(struct wait_queue_head *wq, unsigned int mode, void *key);
void __wake_up_sync(struct wait_queue_head *wq, unsigned int mode);
void __wake_up_locked(struct wait_queue_head *wq, unsigned int mode, int nr);
void __wake_up_locked_key(struct wait_queue_head *wq, unsigned int mode, void *key);
void __wake_up_locked_sync_key(struct wait_queue_head *wq, unsigned int mode, void *key);
void __wake_up_locked_key_bookmark(struct wait_queue_head *wq, unsigned int mode, void *key,
                                   struct wait_entry *bookmark);
void wait_queue_wake_pollfree(struct wait_queue_head *wq);

#define wake_up(wq) __wake_up(wq, 0x3, 1, nullptr)
#define wake_up_nr(wq, nr) __wake_up(wq, 0x3, nr, nullptr)
#define wake_up_all(wq) __wake_up(wq, 0x3, 0, nullptr)
#define wake_up_interruptible(wq) __wake_up(wq, 0x1, 1, nullptr)
#define wake_up_interruptible_all(wq) __wake_up(wq, 0x1, 0, nullptr)

// Sleeps until the condition holds (uninterruptible).
#define wait_event(wq, condition)                            \
  do {                                                       \
    struct wait_entry __we;                                  \
    init_wait_entry(&__we, 0);                               \
    for (;;) {                                               \
      prepare_to_wait_event(&(wq), &__we, 0x2);              \
      if (condition) break;                                  \
      schedule();                                            \
    }                                                        \
    finish_wait(&(wq), &__we);                               \
  } while (0)

long schedule_timeout(long timeout);
// Sleeps (uninterruptibly) until the condition holds or `timeout` ticks
// passed: 0 when it still does not hold, else the ticks left (at least 1).
#define wait_event_timeout(wq, condition, timeout)               \
  ({                                                             \
    long __left = (long)(timeout);                               \
    if (!(condition)) {                                          \
      struct wait_entry __we;                                    \
      init_wait_entry(&__we, 0);                                 \
      for (;;) {                                                 \
        prepare_to_wait_event(&(wq), &__we, 0x2);                \
        if (condition) break;                                    \
        if (__left <= 0) break;                                  \
        __left = schedule_timeout(__left);                       \
      }                                                          \
      finish_wait(&(wq), &__we);                                 \
    }                                                            \
    long __ret = (condition) ? (__left > 0 ? __left : 1) : 0;   \
    __ret;                                                       \
  })

// Simple wait queues: entries carry only a task and are woken first-in first-out.
struct simple_wait_head {
  struct list_head task_list;
};

struct simple_wait_entry {
  struct task_struct *task;
  struct list_head link;
};

#define SIMPLE_WAIT_HEAD_INITIALIZER(name) {{&(name).task_list, &(name).task_list}}

void __init_swait_queue_head(struct simple_wait_head *q, const char *name, void *key);
static inline void init_swait_queue_head(struct simple_wait_head *q) { __init_swait_queue_head(q, "swait", nullptr); }
void prepare_to_swait_exclusive(struct simple_wait_head *q, struct simple_wait_entry *entry, long state);
long prepare_to_swait_event(struct simple_wait_head *q, struct simple_wait_entry *entry, long state);
void finish_swait(struct simple_wait_head *q, struct simple_wait_entry *entry);
void swake_up_locked(struct simple_wait_head *q);
void swake_up_one(struct simple_wait_head *q);
void swake_up_all(struct simple_wait_head *q);
