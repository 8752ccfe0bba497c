// What pipes and splice share inside the file layer.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/fcntl.h"
#include "nolvo/pipe_fs_i.h"
#include "nolvo/sched.h"
#include "nolvo/wait.h"

// Sleeps interruptibly on `wq` (exclusively when asked) until `cond`
// holds: 0, or -ERESTARTSYS when a signal came first.
template <typename C> int pipe_wait_event(struct wait_queue_head *wq, bool exclusive, C cond) {
  struct wait_entry entry;
  init_wait_entry(&entry, exclusive ? WQ_FLAG_EXCLUSIVE : 0);
  int ret = 0;
  for (;;) {
    long r = prepare_to_wait_event(wq, &entry, TASK_INTERRUPTIBLE);
    if (cond()) break;
    if (r) {
      ret = (int)r;
      break;
    }
    schedule();
  }
  finish_wait(wq, &entry);
  return ret;
}

// Wakes one waiter with the poll bits as the key (synchronously: the waker is about to sleep).
void pipe_wake_poll(struct wait_queue_head *wq, unsigned int key, bool sync);

// Moves the filled slots into a new ring of nr_slots: 0, -ENOMEM or -EBUSY
// (more in use than fit), the pipe unchanged on failure.
int pipe_resize_ring(struct pipe_info *pipe, unsigned int nr_slots);

// The user-page splice call on an open file: user memory into a pipe
// (write end) or pipe data out to user memory (read end).
struct iovec;
long do_vmsplice(struct file *file, const struct iovec __user *uiov, unsigned long nr_segs, unsigned int flags);
