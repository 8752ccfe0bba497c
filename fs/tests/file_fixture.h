// A test file for the open-file, descriptor and read-write suites: an
// inode with a dentry and a data buffer, opened through tables that log
// their calls (the slot, the count and position they were given, the
// request flags, the task and context of the release), and a descriptor
// table of the test's own.
#pragma once

#include "nolvo/dcache.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/ktest.h"
#include "nolvo/read_write.h"
#include "nolvo/sched/task.h"
#include "../../kernel/tasks/tests/task_test_util.h"

namespace file_fixture {

constexpr size_t DATA = 8192;

// What the tables were asked, in order: r read, w write, R read_iter,
// W write_iter, s llseek, f flush, a fasync, x release.
struct call_log {
  char calls[64];
  unsigned int n;
  size_t last_count;           // count given to the last read or write
  bool last_had_pos;           // ... with a position pointer
  loff_t last_pos;             // ... at this position
  unsigned int last_ki_flags;  // request flags of the last iterator call
  unsigned int releases;
  struct task_struct *release_task;
  bool release_in_interrupt;
  int fasync_fd, fasync_on;
};
extern struct call_log calls;
void calls_reset(void);
// The calls so far as a string.
const char *calls_seen(void);

// An inode on a superblock of its own, with a dentry and `DATA` bytes
// (reads see the bytes below the size and inside the buffer; writes past
// the buffer are taken and dropped).  Too large for a kernel stack: the
// suites keep theirs in static storage.
struct node {
  struct super_block sb;
  struct inode inode;
  struct dentry dentry;
  u8 data[DATA];
};
void node_init(struct node *n, loff_t size, unsigned int mode = S_IFREG | 0644);

// Plain read and write slots, generic seek, flush, fasync and release.
extern const struct file_ops plain_ops;
// Iterator slots only (writes through generic_write_checks), generic seek, release.
extern const struct file_ops iter_ops;
// A release slot only.
extern const struct file_ops bare_ops;

// An opened file on the node, with the mode bits an open of a regular file
// gives (seek, positional I/O, atomic position); O_PATH gives a path-only
// file on the empty table.  An error pointer on failure.
struct file *open(struct node *n, unsigned int flags, const struct file_ops *ops = &plain_ops);

// Runs every release queued so far: the caller's task work (when it
// stands in for a user task) and the delayed list.
void releases_run(void);

// A descriptor table of the case's own for the current task, empty, with
// the open-file limit raised to `nofile`; the task's table and limit come
// back at the end of the scope (the case's files are closed and released).
class own_table {
public:
  explicit own_table(struct ktest *t, unsigned long nofile = 1024);
  ~own_table();
  own_table(const own_table &) = delete;
  own_table &operator=(const own_table &) = delete;
  explicit operator bool() const { return mine_ != nullptr; }
  struct files_table *table() const { return mine_; }
  // Installs the file at the lowest free descriptor (consuming a
  // reference): the descriptor, or a negative error (the reference dropped).
  int install(struct file *file, unsigned int flags = 0);
  // Opens the node and installs the file: the descriptor or an error.
  int open_fd(struct node *n, unsigned int flags, const struct file_ops *ops = &plain_ops);

private:
  struct files_table *saved_, *mine_;
  unsigned long saved_nofile_;
};

// System calls are made with task_test::syscall.
using task_test::syscall;

} // namespace file_fixture
