// The test file of the open-file, descriptor and read-write suites.
#include "file_fixture.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/string.h"
#include "nolvo/task_work.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"

namespace file_fixture {

// Gives the suites open files whose data sits in memory and whose slots record their calls in this
// one shared log. node_init builds the superblock, inode and dentry inside a node, open makes a
// file on it, and the read and write slots find the node again from the file's inode. own_table
// puts a private descriptor table and limit on the current task for one scope. A final fput may
// only queue the release, so a test runs releases_run before it checks for 'x' or prepares the
// node again.
struct call_log calls;

void calls_reset(void) { memset(&calls, 0, sizeof(calls)); }

const char *calls_seen(void) { return calls.calls; }

namespace {

void log_call(char c) {
  // One byte stays back for the terminator, so 63 letters fit; later calls leave the text as it is
  // while the other fields still follow them.
  if (calls.n < sizeof(calls.calls) - 1) calls.calls[calls.n++] = c;
  calls.calls[calls.n] = 0;
}

void log_io(char c, size_t count, const loff_t *pos) {
  log_call(c);
  calls.last_count = count;
  calls.last_had_pos = pos != nullptr;
  calls.last_pos = pos ? *pos : 0;
}

struct node *node_of(struct file *f) { return container_of(file_inode(f), struct node, inode); }

// The bytes at p that lie both in the file and in the buffer.
size_t readable(struct node *n, loff_t p, size_t count) {
  loff_t end = min(i_size_read(&n->inode), (loff_t)DATA);
  // With size 100, a read of 8 at 96 gets 4 bytes and one at 100 gets 0. Testing p first keeps end
  // - p positive before the cast.
  return p < 0 || p >= end ? 0 : min(count, (size_t)(end - p));
}

// The bytes at p that the buffer keeps.
size_t storable(loff_t p, size_t count) { return p < 0 || p >= (loff_t)DATA ? 0 : min(count, DATA - (size_t)p); }

void grow(struct node *n, loff_t end) {
  if (end > i_size_read(&n->inode)) i_size_write(&n->inode, end);
}

ssize_t plain_read(struct file *f, char __user *buf, size_t count, loff_t *pos) {
  log_io('r', count, pos);
  struct node *n = node_of(f);
  loff_t p = pos ? *pos : 0;
  size_t len = readable(n, p, count);
  // The copy returns the bytes it could not move, so a partial fault fails the whole read and
  // leaves the position alone.
  if (len && _copy_to_user(buf, n->data + p, len)) return -EFAULT;
  if (pos) *pos = p + (loff_t)len;
  return (ssize_t)len;
}

ssize_t plain_write(struct file *f, const char __user *buf, size_t count, loff_t *pos) {
  log_io('w', count, pos);
  struct node *n = node_of(f);
  loff_t p = pos ? *pos : 0;
  size_t keep = storable(p, count);
  if (keep && _copy_from_user(n->data + p, buf, keep)) return -EFAULT;
  // Bytes past the buffer count as written: 8 bytes at 8190 store 2, yet the size grows to at
  // least 8198, the position becomes 8198 and the call returns 8.
  grow(n, p + (loff_t)count);
  if (pos) *pos = p + (loff_t)count;
  return (ssize_t)count;
}

ssize_t iter_read(struct kiocb *iocb, struct iov_iter *to) {
  log_io('R', iov_iter_count(to), &iocb->ki_pos);
  calls.last_ki_flags = iocb->ki_flags;
  struct node *n = node_of(iocb->ki_file);
  size_t len = readable(n, iocb->ki_pos, iov_iter_count(to));
  size_t done = len ? _copy_to_iter(n->data + iocb->ki_pos, len, to) : 0;
  // Here a partial copy is a short read; only a copy that moved nothing fails.
  if (done < len && !done) return -EFAULT;
  iocb->ki_pos += (loff_t)done;
  return (ssize_t)done;
}

ssize_t iter_write(struct kiocb *iocb, struct iov_iter *from) {
  log_io('W', iov_iter_count(from), &iocb->ki_pos);
  calls.last_ki_flags = iocb->ki_flags;
  struct node *n = node_of(iocb->ki_file);
  // The checks are given the request and the iterator, so the position and count to store are
  // taken after them; the log above keeps what the caller passed.
  ssize_t ret = generic_write_checks(iocb, from);
  if (ret <= 0) return ret;
  size_t count = (size_t)ret, keep = storable(iocb->ki_pos, count);
  size_t done = keep ? _copy_from_iter(n->data + iocb->ki_pos, keep, from) : 0;
  if (done < keep) return done ? (ssize_t)done : -EFAULT;
  // The copy consumed only the kept bytes; stepping over the rest leaves the iterator as if all
  // count bytes had been taken.
  iov_iter_advance(from, count - keep);
  grow(n, iocb->ki_pos + (loff_t)count);
  iocb->ki_pos += (loff_t)count;
  return (ssize_t)count;
}

loff_t logged_llseek(struct file *f, loff_t offset, int whence) {
  log_call('s');
  return generic_file_llseek(f, offset, whence);
}

int logged_flush(struct file *f, void *owner) {
  log_call('f');
  return 0;
}

int logged_fasync(int fd, struct file *f, int on) {
  log_call('a');
  calls.fasync_fd = fd;
  calls.fasync_on = on;
  return 0;
}

int logged_release(struct inode *inode, struct file *f) {
  log_call('x');
  calls.releases++;
  calls.release_task = current_task;
  calls.release_in_interrupt = in_interrupt();
  return 0;
}

} // namespace

const struct file_ops plain_ops = {.llseek = logged_llseek,
                                   .read = plain_read,
                                   .write = plain_write,
                                   .flush = logged_flush,
                                   .release = logged_release,
                                   .fasync = logged_fasync};
const struct file_ops iter_ops = {
    .llseek = logged_llseek, .read_iter = iter_read, .write_iter = iter_write, .release = logged_release};
const struct file_ops bare_ops = {.release = logged_release};

// The node must be zeroed or already initialised, and no file may still be open on it: the wipe
// resets the dentry and reader counts those files rely on.
void node_init(struct node *n, loff_t size, unsigned int mode) {
  sb_writers_free(&n->sb);  // of an earlier use of the node
  memset(n, 0, sizeof(*n));
  WARN_ON(sb_writers_init(&n->sb));
  n->sb.s_maxbytes = LLONG_MAX;
  n->inode.i_mode = (u16)mode;
  n->inode.i_sb = &n->sb;
  n->inode.i_size = size;
  init_rwsem(&n->inode.i_rwsem);
  atomic_set(&n->inode.i_count, 1);
  inode_mapping_init(&n->inode, nullptr);
  // The node keeps one reference on its dentry for good, so the files'
  // references come and go without it ever being killed.
  static const unsigned char name[] = "t";
  n->dentry.d_parent = &n->dentry;
  n->dentry.d_name.len = 1;
  n->dentry.d_name.name = name;
  n->dentry.d_inode = &n->inode;
  n->dentry.d_sb = &n->sb;
  n->dentry.d_count = 1;
  INIT_LIST_HEAD(&n->dentry.d_lru);
  INIT_LIST_HEAD(&n->dentry.d_child);
  INIT_LIST_HEAD(&n->dentry.d_subdirs);
  // Each byte holds its offset modulo 256, so offset 300 reads 44 and misplaced data shows.
  for (size_t i = 0; i < DATA; i++) n->data[i] = (u8)i;
}

struct file *open(struct node *n, unsigned int flags, const struct file_ops *ops) {
  // The file takes the opener's reference over.
  struct path path = {nullptr, dget(&n->dentry)};
  if (flags & O_PATH) {
    struct file *f = file_alloc_empty(flags, current_cred());
    if (IS_ERR(f)) {
      // No file owns the dentry yet, so the reference from dget is dropped here; once f_path is
      // set, the file's release drops it.
      dput(path.dentry);
      return f;
    }
    f->f_path = path;
    f->f_inode = &n->inode;
    f->f_mapping = n->inode.i_mapping;
    // Assigned, not added, so an access mode taken from the flags does not remain; ops is ignored
    // too.
    f->f_mode = FM_PATH | FM_OPENED;
    f->f_op = &empty_file_ops;
    return f;
  }
  struct file *f = file_alloc_on_path(&path, flags, ops);
  if (IS_ERR(f)) {
    dput(path.dentry);
    return f;
  }
  f->f_mode |= FM_SEEK | FM_PREAD | FM_PWRITE;
  if (S_ISREG(n->inode.i_mode) || S_ISDIR(n->inode.i_mode)) f->f_mode |= FM_ATOMIC_POS;
  f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
  return f;
}

void releases_run(void) {
  if (task_work_pending(current_task)) task_work_run_all();
  flush_delayed_fput();
}

// The table every case table is copied from.
static struct files_table empty_table = FILES_TABLE_INIT(empty_table);

own_table::own_table(struct ktest *t, unsigned long nofile) : saved_(current_task->files), mine_(nullptr) {
  struct rlimit *lim = &current_task->signal_group_ref->rlimits[RLIMIT_NOFILE];
  saved_nofile_ = lim->rlim_cur;
  int err = 0;
  mine_ = files_table_copy(&empty_table, NR_OPEN_MAX, &err);
  if (!mine_) {
    KT_FAIL(t, "no descriptor table (%d)", err);
    return;
  }
  current_task->files = mine_;
  lim->rlim_cur = nofile;
}

own_table::~own_table() {
  current_task->signal_group_ref->rlimits[RLIMIT_NOFILE].rlim_cur = saved_nofile_;
  if (!mine_) return;
  // The case's table now: a case may have given the task another one.
  struct files_table *cur = current_task->files;
  current_task->files = saved_;
  // Comes after the task has its own table back, so the current task never points at a table being
  // torn down.
  files_table_put_ref(cur);
  releases_run();
}

int own_table::install(struct file *file, unsigned int flags) {
  int fd = get_unused_fd_flags(flags);
  if (fd < 0) {
    fput(file);
    return fd;
  }
  fd_install((unsigned int)fd, file);
  return fd;
}

int own_table::open_fd(struct node *n, unsigned int flags, const struct file_ops *ops) {
  struct file *f = open(n, flags & ~O_CLOEXEC, ops);
  if (IS_ERR(f)) return (int)PTR_ERR(f);
  // Close-on-exec belongs to the descriptor, not the file, so open never sees it and install gets
  // only that flag.
  return install(f, flags & O_CLOEXEC);
}

} // namespace file_fixture
