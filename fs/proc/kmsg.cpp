// /proc/kmsg: one reader consuming the kernel log as it is written, through
// the syslog actions with the /proc source (only its open is checked).
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/poll.h"
#include "nolvo/proc_fs.h"
#include "nolvo/read_write.h"
#include "nolvo/syslog.h"

namespace {

// Opens the log for reading through syslog_action, which makes the access decision; its result is
// the result of the open, and proc_kmsg_release sends the matching close.
int proc_kmsg_open(struct inode *inode, struct file *file) {
  return syslog_action(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC);
}

int proc_kmsg_release(struct inode *inode, struct file *file) {
  syslog_action(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
  return 0;
}

ssize_t proc_kmsg_read(struct file *file, char *buf, size_t count, loff_t *ppos) {
  // The read action sleeps while the log is empty, so a non-blocking reader has to be turned away
  // before reaching it.
  if ((file->f_flags & O_NONBLOCK) && !syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
    return -EAGAIN;
  return syslog_action(SYSLOG_ACTION_READ, (char __user *)buf, (int)count, SYSLOG_FROM_PROC);
}

unsigned int proc_kmsg_poll(struct file *file, struct poll_table *wait) {
  // Joins the wait queue before looking at the unread size, so a message logged between the two
  // steps still wakes the poller.
  poll_wait(file, &log_readers_wait, wait);
  if (syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC)) return POLLIN | POLLRDNORM;
  return 0;
}

// The permanent flag lets a reader sleep in proc_kmsg_read without holding a pin on the entry.
const struct proc_entry_ops proc_kmsg_entry_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = proc_kmsg_open,
    .proc_read = proc_kmsg_read,
    .proc_lseek = generic_file_llseek,
    .proc_release = proc_kmsg_release,
    .proc_poll = proc_kmsg_poll,
};

} // namespace

static int __init proc_kmsg_init(void) {
  proc_create("kmsg", 0400, nullptr, &proc_kmsg_entry_ops);
  return 0;
}
fs_initcall(proc_kmsg_init);
