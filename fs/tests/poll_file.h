// A test file for the fcntl, ioctl and select suites: an anonymous file
// whose poll slot answers a set mask (counting the calls that register on
// its wait queue) and whose fasync slot keeps a notification list.
#pragma once

#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/poll.h"
#include "nolvo/wait.h"

namespace poll_file {

struct record {
  struct wait_queue_head wait;
  struct fasync_entry *fasync;
  unsigned int mask;   // what the poll slot answers
  int polls;           // poll slot calls
  int registrations;   // ... with a table that registers
  long ioctl_result;   // what the ioctl slot answers
};
void init(struct record *r, unsigned int mask = 0);
// A descriptor of an anonymous file on the record: its number or an error.
int open_fd(struct record *r, unsigned int flags = O_RDWR);
// The record answers `mask` from now on, and its waiters are woken with it as the key.
void ready(struct record *r, unsigned int mask);
// Poll, fasync and ioctl slots.
extern const struct file_ops ops;

} // namespace poll_file
