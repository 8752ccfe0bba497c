// Readiness polling: the table a poll slot registers its wait queues with,
// and the event bits it answers with.
#pragma once

#include "nolvo/types.h"

struct file;
struct wait_queue_head;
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
