// The test file of the fcntl, ioctl and select suites.
#include "poll_file.h"
#include "nolvo/anon_inodes.h"
#include "nolvo/errno.h"

namespace poll_file {

void init(struct record *r, unsigned int mask) {
  init_waitqueue_head(&r->wait);
  r->fasync = nullptr;
  r->mask = mask;
  r->polls = r->registrations = 0;
  r->ioctl_result = -ENOIOCTLCMD;
}

static unsigned int record_poll(struct file *file, struct poll_table *pt) {
  auto *r = (struct record *)file->private_data;
  r->polls++;
  // A null table, or one without a queue function, only asks for the mask: `polls` rises,
  // `registrations` does not.
  if (pt && pt->queue_proc) r->registrations++;
  // Queue first, read the mask second: a `ready` that lands in between then finds the waiter or
  // has its mask seen.
  poll_wait(file, &r->wait, pt);
  return READ_ONCE(r->mask);
}

static int record_fasync(int fd, struct file *file, int on) {
  return fasync_helper(fd, file, on, &((struct record *)file->private_data)->fasync);
}

static long record_ioctl(struct file *file, unsigned int, unsigned long) {
  return ((struct record *)file->private_data)->ioctl_result;
}

const struct file_ops ops = {.poll = record_poll, .ioctl = record_ioctl, .fasync = record_fasync};

// The file keeps the bare pointer `r`, so the record must outlive it.
int open_fd(struct record *r, unsigned int flags) { return anon_inode_getfd("[poll_file]", &ops, r, flags); }

void ready(struct record *r, unsigned int mask) {
  // Stored before the wake-up, so a woken waiter that polls again reads the new mask.
  WRITE_ONCE(r->mask, mask);
  __wake_up(&r->wait, 0x1, 0, (void *)(unsigned long)mask);
}

} // namespace poll_file
