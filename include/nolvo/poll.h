// Readiness polling: the table a poll slot registers its wait queues with,
// the event bits it answers with, and the wait-queue bookkeeping of the
// select and poll calls.
#pragma once

#include "nolvo/time.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"

struct file;
struct task_struct;
struct poll_table;

#define POLLIN 0x0001u
#define POLLPRI 0x0002u
#define POLLOUT 0x0004u
#define POLLERR 0x0008u
#define POLLHUP 0x0010u
#define POLLNVAL 0x0020u
#define POLLRDNORM 0x0040u
#define POLLRDBAND 0x0080u
#define POLLWRNORM 0x0100u
#define POLLWRBAND 0x0200u
#define POLLMSG 0x0400u
#define POLLRDHUP 0x2000u      // the peer closed its writing side
#define POLLFREE 0x4000u       // the wait queue is about to be freed
#define POLL_BUSY_LOOP 0x8000u // kernel-internal: the file can be busy-polled
// What a file without a poll slot answers.
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)
static_assert(DEFAULT_POLLMASK == 0x145);

typedef void (*poll_queue_proc)(struct file *file, struct wait_queue_head *head, struct poll_table *table);

struct poll_table {
  poll_queue_proc queue_proc;  // null: no registration wanted
  unsigned int key;            // the events the caller is interested in
};

static inline void poll_wait(struct file *file, struct wait_queue_head *head, struct poll_table *table) {
  if (table && table->queue_proc && head) table->queue_proc(file, head, table);
}

static inline void poll_table_init(struct poll_table *table, poll_queue_proc proc) {
  table->queue_proc = proc;
  table->key = ~0u;
}

// The file's poll slot, or DEFAULT_POLLMASK without one.
unsigned int vfs_poll(struct file *file, struct poll_table *table);

// One registration of a select or poll call on a wait queue (one file
// reference held).
struct poll_table_entry {
  struct file *filp;
  unsigned int key;
  struct wait_entry wait;
  struct wait_queue_head *wait_address;
};
static_assert(sizeof(poll_table_entry) == 32);

#define POLL_INLINE_ENTRIES 18
struct poll_table_page;

// The registrations of one select or poll call (on the caller's stack):
// the first 18 inline, the rest in chained pages.
struct poll_wqueues {
  struct poll_table pt;
  struct poll_table_page *table;  // the most recent page
  struct task_struct *polling_task;
  int triggered;                  // a wake-up came since the last sleep
  int error;                      // -ENOMEM after a failed registration
  int inline_index;
  struct poll_table_entry inline_entries[POLL_INLINE_ENTRIES];
};

void poll_initwait(struct poll_wqueues *pwq);
// Removes every registration and drops its file reference.
void poll_freewait(struct poll_wqueues *pwq);
// Sleeps until a registered queue is woken, a signal comes or the
// absolute monotonic expiry (null: none) passes: 0 when the timer fired.
int poll_sleep(struct poll_wqueues *pwq, const s64 *expires, u64 slack);
// The end time of a timeout of sec and nsec from now (saturating); {0, 0}
// means no waiting.  0, or -EINVAL for a negative or unnormalised value.
int poll_select_set_timeout(struct sec_nsec64 *end_time, s64 sec, s64 nsec);
// The slack a sleep until the end time may take, in nanoseconds.
u64 select_estimate_accuracy(const struct sec_nsec64 *end_time);
