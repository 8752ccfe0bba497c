// Splicing through the call table on user pages: the argument checks of
// splice, tee and the user-page call; data moved between files and pipes
// and between pipes; tee leaving its input; sendfile and copy_file_range
// through the task's internal pipe (freed at exit); a sequential /proc
// file read into a pipe through the pipe iterator; and the pipe
// iterator's own slot bookkeeping.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/highmem.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mount.h"
#include "nolvo/open.h"
#include "nolvo/proc_fs.h"
#include "nolvo/read_write.h"
#include "nolvo/seq_file.h"
#include "nolvo/signal.h"
#include "nolvo/splice.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"
#include "nolvo/user_struct.h"
#include "nolvo/cred.h"
#include "nolvo/completion.h"
#include "nolvo/fdtable.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "call_scene.h"
#include "nolvo/mm.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/mman.h"
#include "../pipe_internal.h"
#include "../../mm/memory/tests/fault_space.h"
#include "../../kernel/tasks/tests/task_test_util.h"

using call_scene::file_at;
using call_scene::scene;
using task_test::syscall;

namespace {

enum : unsigned long { NR_READ = 3, NR_WRITE = 4, NR_OPEN = 5, NR_CLOSE = 6, NR_LSEEK = 19, NR_SENDFILE = 187,
                       NR_SENDFILE64 = 239, NR_SPLICE = 313, NR_TEE = 315, NR_VMSPLICE = 316, NR_PIPE2 = 331,
                       NR_COPY_FILE_RANGE = 377 };
constexpr unsigned long BADFD = 1000;

long make_pipe(scene &s, int fd[2], unsigned long flags = 0) {
  unsigned long u = s.area(8);
  long r = syscall(NR_PIPE2, u, flags);
  fd[0] = s.at<int>(u);
  fd[1] = s.at<int>(u + 4);
  return r;
}

// A file of the toy filesystem holding n bytes, byte i being (i * 13) & 0xff.
int make_file(scene &s, const char *name, size_t n, unsigned long flags = O_RDWR) {
  int fd = (int)syscall(NR_OPEN, s.str(name), O_CREAT | flags, 0644);
  if (fd < 0 || !n) return fd;
  char *buf = (char *)kmalloc(n, GFP_KERNEL);
  for (size_t i = 0; i < n; i++) buf[i] = (char)(i * 13);
  loff_t pos = 0;
  kernel_write(file_at(fd), buf, n, &pos);
  kfree(buf);
  return fd;
}

// Whether the n bytes at p are the file pattern from byte `from` on.
bool pattern_at(const char *p, size_t n, size_t from) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != (char)((from + i) * 13)) return false;
  return true;
}

long splice(long in, unsigned long off_in, long out, unsigned long off_out, size_t len, unsigned long flags) {
  return syscall(NR_SPLICE, (unsigned long)in, off_in, (unsigned long)out, off_out, len, flags);
}

// ---- arguments ----------------------------------------------------------------------------------

// Length 0 comes first, then the flags; descriptors must be open in the
// right direction; offsets of pipe ends are refused; one end must be a
// pipe, and not both the same.
void t_splice_arguments(struct ktest *t) {
  scene s(t);
  if (!s) return;
  int p[2], q[2], full[2];
  KT_ASSERT_EQ(t, make_pipe(s, p), 0);
  KT_ASSERT_EQ(t, make_pipe(s, q), 0);
  KT_ASSERT_EQ(t, make_pipe(s, full, O_NONBLOCK), 0);
  unsigned long ubuf = s.area(4096);
  while (syscall(NR_WRITE, (unsigned long)full[1], ubuf, 4096) > 0) {
  }
  int f = make_file(s, "/f", 100), g = make_file(s, "/g", 0);
  int ap = make_file(s, "/a", 0, O_WRONLY | O_APPEND);
  unsigned long off = s.area(8);
  enum : long { P0 = -100, P1, Q0, Q1, F, G, AP, FULL1 };
  const struct {
    long in;
    bool off_in;
    long out;
    bool off_out;
    size_t len;
    unsigned long flags;
    long result;
  } cases[] = {
      {(long)BADFD, false, (long)BADFD, false, 0, 0xff, 0},
      {P0, false, Q1, false, 1, 0x10, -EINVAL},
      {(long)BADFD, false, Q1, false, 1, 0, -EBADF},
      {P0, false, (long)BADFD, false, 1, 0, -EBADF},
      {P1, false, Q1, false, 1, 0, -EBADF},
      {P0, false, Q0, false, 1, 0, -EBADF},
      {P0, true, Q1, false, 1, 0, -ESPIPE},
      {F, false, Q1, true, 1, 0, -ESPIPE},
      {P0, false, P1, false, 1, 0, -EINVAL},
      {F, false, G, false, 1, 0, -EINVAL},
      {P0, false, AP, false, 1, 0, -EINVAL},
      {F, false, FULL1, false, 1, SPLICE_F_NONBLOCK, -EAGAIN},
      {F, false, FULL1, false, 1, 0x20, -EINVAL},
  };
  auto fd_of = [&](long v) -> long {
    switch (v) {
    case P0: return p[0];
    case P1: return p[1];
    case Q0: return q[0];
    case Q1: return q[1];
    case F: return f;
    case G: return g;
    case AP: return ap;
    case FULL1: return full[1];
    default: return v;
    }
  };
  for (const auto &c : cases)
    KT_EXPECT_EQ(t, splice(fd_of(c.in), c.off_in ? off : 0, fd_of(c.out), c.off_out ? off : 0, c.len, c.flags),
                 c.result);
  // A pipe without writers and data is at its end; an offset that cannot be read faults.
  syscall(NR_CLOSE, (unsigned long)q[1]);
  file_fixture::releases_run();
  KT_EXPECT_EQ(t, splice(q[0], 0, g, 0, 10, 0), 0L);
  KT_EXPECT_EQ(t, splice(f, 0x1000, p[1], 0, 10, 0), (long)-EFAULT);
  // tee: flags, then length 0, then the descriptors; both pipes and different.
  const struct {
    long in, out;
    size_t len;
    unsigned long flags;
    long result;
  } tees[] = {
      {(long)BADFD, (long)BADFD, 0, 0x10, -EINVAL},
      {(long)BADFD, (long)BADFD, 0, 0, 0},
      {(long)BADFD, P1, 1, 0, -EBADF},
      {P0, P1, 1, 0, -EINVAL},
      {F, P1, 1, 0, -EINVAL},
      {P1, FULL1, 1, 0, -EBADF},
  };
  for (const auto &c : tees)
    KT_EXPECT_EQ(t, syscall(NR_TEE, (unsigned long)fd_of(c.in), (unsigned long)fd_of(c.out), c.len, c.flags),
                 c.result);
  KT_EXPECT_EQ(t, syscall(NR_VMSPLICE, (unsigned long)p[1], s.area(8), 1, 0x10), (long)-EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_VMSPLICE, BADFD, s.area(8), 1, 0), (long)-EBADF);
  KT_EXPECT_EQ(t, syscall(NR_VMSPLICE, (unsigned long)f, s.area(8), 0, 0), 0L);
}

// ---- data ---------------------------------------------------------------------------------------

// File to pipe (at an offset pointer, which moves while the position does
// not), pipe to pipe (a part, then the rest whole), pipe to file at its position.
void t_splice_moves(struct ktest *t) {
  scene s(t);
  if (!s) return;
  int p[2], q[2];
  KT_ASSERT_EQ(t, make_pipe(s, p), 0);
  KT_ASSERT_EQ(t, make_pipe(s, q), 0);
  int f = make_file(s, "/f", 10000), g = make_file(s, "/g", 0);
  unsigned long off = s.area(8), ubuf = s.area(8192);
  s.at<loff_t>(off) = 100;
  KT_EXPECT_EQ(t, splice(f, off, p[1], 0, 6000, 0), 6000L);
  KT_EXPECT_EQ(t, s.at<loff_t>(off), (loff_t)6100);
  KT_EXPECT_EQ(t, file_at(f)->f_pos, (loff_t)0);
  KT_EXPECT_EQ(t, splice(p[0], 0, q[1], 0, 1000, 0), 1000L);
  KT_EXPECT_EQ(t, splice(p[0], 0, q[1], 0, 100000, SPLICE_F_NONBLOCK), 5000L);
  KT_EXPECT_EQ(t, splice(q[0], 0, g, 0, 6000, 0), 6000L);
  KT_EXPECT_EQ(t, file_at(g)->f_pos, (loff_t)6000);
  KT_EXPECT_EQ(t, syscall(NR_LSEEK, (unsigned long)g, 0, 0), 0L);
  KT_EXPECT_EQ(t, syscall(NR_READ, (unsigned long)g, ubuf, 8192), 6000L);
  KT_EXPECT_TRUE(t, pattern_at(&s.at<char>(ubuf), 6000, 100));
  // Nothing left and a writer still there: non-blocking gives -EAGAIN.
  KT_EXPECT_EQ(t, splice(p[0], 0, g, 0, 10, SPLICE_F_NONBLOCK), (long)-EAGAIN);
}

// Page-cache pages waiting in a pipe: one truncated away (no longer up to
// date, out of its mapping) ends a splice to a file there without an
// error once earlier data moved, and alone gives 0; one that failed to
// read while still in its mapping gives -EIO.
void t_stale_pages_in_a_pipe(struct ktest *t) {
  scene s(t);
  if (!s) return;
  int p[2];
  KT_ASSERT_EQ(t, make_pipe(s, p), 0);
  int f = make_file(s, "/f", 3 * 4096), g = make_file(s, "/g", 0);
  KT_ASSERT_EQ(t, splice(f, 0, p[1], 0, 3 * 4096, 0), 3L * 4096);
  struct pipe_info *pipe = get_pipe_info(file_at(p[0]));
  struct page *second = pipe_slot_at(pipe, pipe->tail + 1)->page, *third = pipe_slot_at(pipe, pipe->tail + 2)->page;
  truncate_setsize(file_inode(file_at(f)), 4096);
  KT_EXPECT_TRUE(t, !second->mapping);
  ClearPageUptodate(second);
  KT_EXPECT_EQ(t, splice(p[0], 0, g, 0, 3 * 4096, 0), 4096L);
  KT_EXPECT_EQ(t, splice(p[0], 0, g, 0, 3 * 4096, 0), 0L);
  KT_EXPECT_EQ(t, file_at(g)->f_pos, (loff_t)4096);
  SetPageUptodate(second);
  // Past the stale slot: drop it by reading, then a page still in its mapping that is not up to date.
  KT_EXPECT_EQ(t, syscall(NR_READ, (unsigned long)p[0], s.area(4096), 4096), 4096L);
  KT_EXPECT_TRUE(t, !third->mapping);
  int h = make_file(s, "/h", 4096);
  KT_ASSERT_EQ(t, splice(h, 0, p[1], 0, 4096, 0), 4096L);
  struct page *mapped = pipe_slot_at(pipe, pipe->head - 1)->page;
  KT_EXPECT_TRUE(t, mapped->mapping != nullptr);
  ClearPageUptodate(mapped);
  ClearPageUptodate(third);
  KT_EXPECT_EQ(t, splice(p[0], 0, g, 0, 3 * 4096, 0), 0L);
  SetPageUptodate(third);
  KT_EXPECT_EQ(t, syscall(NR_READ, (unsigned long)p[0], s.area(4096), 4096), 4096L);
  KT_EXPECT_EQ(t, splice(p[0], 0, g, 0, 3 * 4096, 0), (long)-EIO);
  SetPageUptodate(mapped);
}

// tee duplicates without consuming: a second tee sees the same data, and
// the input still reads it all.
void t_tee_keeps_input(struct ktest *t) {
  scene s(t);
  if (!s) return;
  int p[2], q[2];
  KT_ASSERT_EQ(t, make_pipe(s, p), 0);
  KT_ASSERT_EQ(t, make_pipe(s, q), 0);
  unsigned long ubuf = s.area(8192);
  char *k = &s.at<char>(ubuf);
  memcpy(k, "hello, tee", 10);
  KT_EXPECT_EQ(t, syscall(NR_WRITE, (unsigned long)p[1], ubuf, 10), 10L);
  KT_EXPECT_EQ(t, syscall(NR_TEE, (unsigned long)p[0], (unsigned long)q[1], 100, 0), 10L);
  KT_EXPECT_EQ(t, syscall(NR_TEE, (unsigned long)p[0], (unsigned long)q[1], 4, 0), 4L);
  memset(k, 0, 32);
  KT_EXPECT_EQ(t, syscall(NR_READ, (unsigned long)q[0], ubuf, 100), 14L);
  KT_EXPECT_EQ(t, memcmp(k, "hello, teehell", 14), 0);
  memset(k, 0, 32);
  KT_EXPECT_EQ(t, syscall(NR_READ, (unsigned long)p[0], ubuf, 100), 10L);
  KT_EXPECT_EQ(t, memcmp(k, "hello, tee", 10), 0);
  // An empty input without writers: 0.
  syscall(NR_CLOSE, (unsigned long)p[1]);
  file_fixture::releases_run();
  KT_EXPECT_EQ(t, syscall(NR_TEE, (unsigned long)p[0], (unsigned long)q[1], 100, 0), 0L);
}

// User pages into a pipe (pinned, in an address space of the test's
// own) and pipe data out to user memory, vectors of two segments.
void t_vmsplice(struct ktest *t) {
  struct file *files[2];
  KT_ASSERT_EQ(t, create_pipe_files(files, 0), 0);
  fault_space::case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  fault_space::layout_install(mm);
  constexpr unsigned long A = 0x20000000, SRC = A, DST = A + 8192, VEC = A + 16384;
  struct {
    long in, out;
    unsigned int slots;
    bool same;
  } r = {};
  auto body = [&] {
    static char buf[6000];
    for (int i = 0; i < 6000; i++) buf[i] = (char)(i * 13);
    if ((long)vm_mmap(nullptr, A, 5 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) !=
        (long)A)
      return;
    fault_space::user_write(SRC, buf, sizeof(buf));
    struct iovec v[2] = {{(void *)(SRC + 10), 5990}, {nullptr, 0}};
    fault_space::user_write(VEC, v, sizeof(v));
    r.in = do_vmsplice(files[1], (const struct iovec __user *)VEC, 1, SPLICE_F_GIFT);
    struct pipe_info *pipe = get_pipe_info(files[0]);
    r.slots = pipe_occupancy(pipe->head, pipe->tail);
    v[0] = {(void *)DST, 3000};
    v[1] = {(void *)(DST + 3000), 3000};
    fault_space::user_write(VEC, v, sizeof(v));
    r.out = do_vmsplice(files[0], (const struct iovec __user *)VEC, 2, 0);
    memset(buf, 0, sizeof(buf));
    fault_space::user_read(DST, buf, 5990);
    r.same = pattern_at(buf, 5990, 10);
  };
  fault_space::run_in(mm, body);
  KT_EXPECT_EQ(t, r.in, 5990L);
  KT_EXPECT_EQ(t, r.slots, 2u);
  KT_EXPECT_EQ(t, r.out, 5990L);
  KT_EXPECT_TRUE(t, r.same);
  fput(files[0]);
  fput(files[1]);
  file_fixture::releases_run();
}

// sendfile: file to pipe and file to file through the internal pipe, a
// pipe as input refused; copy_file_range falls back on the same splice.
void t_sendfile(struct ktest *t) {
  scene s(t);
  if (!s) return;
  int p[2];
  KT_ASSERT_EQ(t, make_pipe(s, p), 0);
  int f = make_file(s, "/f", 20000), g = make_file(s, "/g", 0), h = make_file(s, "/h", 0);
  unsigned long off = s.area(8), off2 = s.area(8), ubuf = s.area(8192);
  KT_EXPECT_EQ(t, syscall(NR_LSEEK, (unsigned long)f, 0, 0), 0L);
  KT_EXPECT_EQ(t, syscall(NR_SENDFILE, (unsigned long)p[1], (unsigned long)f, 0, 5000), 5000L);
  KT_EXPECT_EQ(t, file_at(f)->f_pos, (loff_t)5000);
  KT_EXPECT_EQ(t, syscall(NR_READ, (unsigned long)p[0], ubuf, 8192), 5000L);
  KT_EXPECT_TRUE(t, pattern_at(&s.at<char>(ubuf), 5000, 0));

  s.at<loff_t>(off) = 3;
  KT_EXPECT_EQ(t, syscall(NR_SENDFILE64, (unsigned long)g, (unsigned long)f, off, 19000), 19000L);
  KT_EXPECT_EQ(t, s.at<loff_t>(off), (loff_t)19003);
  KT_EXPECT_EQ(t, file_at(g)->f_pos, (loff_t)19000);
  KT_EXPECT_EQ(t, file_at(f)->f_pos, (loff_t)5000);
  loff_t pos = 0;
  char *back = (char *)kmalloc(20000, GFP_KERNEL);
  KT_ASSERT_TRUE(t, back);
  KT_EXPECT_EQ(t, kernel_read(file_at(g), back, 20000, &pos), 19000L);
  KT_EXPECT_TRUE(t, pattern_at(back, 19000, 3));

  KT_EXPECT_EQ(t, syscall(NR_SENDFILE, (unsigned long)g, (unsigned long)p[0], 0, 10), (long)-EINVAL);

  s.at<loff_t>(off) = 1000;
  s.at<loff_t>(off2) = 0;
  KT_EXPECT_EQ(t, syscall(NR_COPY_FILE_RANGE, (unsigned long)f, off, (unsigned long)h, off2, 9000, 0), 9000L);
  KT_EXPECT_EQ(t, s.at<loff_t>(off2), (loff_t)9000);
  pos = 0;
  KT_EXPECT_EQ(t, kernel_read(file_at(h), back, 20000, &pos), 9000L);
  KT_EXPECT_TRUE(t, pattern_at(back, 9000, 1000));
  kfree(back);
  // The internal pipe is empty again after every use.
  struct pipe_info *inner = current_task->splice_pipe;
  KT_ASSERT_TRUE(t, inner);
  KT_EXPECT_EQ(t, inner->head, 0u);
  KT_EXPECT_EQ(t, inner->tail, 0u);
}

// The internal pipe lives until its task exits, and its slots go back to the user then.
struct direct_job {
  struct file *in, *out;
  long result;
  int charged_after;
  struct completion spliced, go;
};
int run_direct_splice(void *p) {
  auto *j = (struct direct_job *)p;
  loff_t in_pos = 0, out_pos = 0;
  j->result = do_splice_direct(j->in, &in_pos, j->out, &out_pos, 1000, 0);
  j->charged_after = atomic_read(&current_cred()->user->pipe_pages);
  complete(&j->spliced);
  wait_for_completion(&j->go);
  return 0;
}

void t_internal_pipe_freed_at_exit(struct ktest *t) {
  scene s(t);
  if (!s) return;
  int f = make_file(s, "/f", 4000), g = make_file(s, "/g", 0);
  struct direct_job j = {get_file(file_at(f)), get_file(file_at(g)), 0, 0, {}, {}};
  init_completion(&j.spliced);
  init_completion(&j.go);
  struct task_struct *k = kthread_create(run_direct_splice, &j, "direct_splice");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  struct user_struct *user = k->objective_cred->user;
  int before = atomic_read(&user->pipe_pages);
  task_ref_get(k);
  wake_up_process(k);
  wait_for_completion(&j.spliced);
  KT_EXPECT_EQ(t, j.result, 1000L);
  KT_EXPECT_EQ(t, j.charged_after, before + 16);
  complete(&j.go);
  while (READ_ONCE(k->state) != TASK_DEAD) schedule();
  KT_EXPECT_EQ(t, atomic_read(&user->pipe_pages), before);
  task_ref_put(k);
  fput(j.in);
  fput(j.out);
}

// ---- a sequential /proc file --------------------------------------------------------------------

constexpr int RECORDS = 400;
void *rec_start(struct seq_file *, loff_t *pos) { return *pos < RECORDS ? (void *)(unsigned long)(*pos + 1) : nullptr; }
void *rec_next(struct seq_file *, void *, loff_t *pos) {
  ++*pos;
  return *pos < RECORDS ? (void *)(unsigned long)(*pos + 1) : nullptr;
}
void rec_stop(struct seq_file *, void *) {}
int rec_show(struct seq_file *m, void *v) {
  seq_printf(m, "record %04lu of the splice suite\n", (unsigned long)v - 1);
  return 0;
}
const struct seq_ops rec_ops = {.start = rec_start, .stop = rec_stop, .next = rec_next, .show = rec_show};

// The records arrive whole through sendfile into a pipe and through
// splice: the read slot fills the pipe's own pages through the iterator.
void t_proc_file_splices(struct ktest *t) {
  scene s(t);
  if (!s) return;
  struct proc_dir_entry *de = proc_create_seq_private("ktest_splice", 0444, nullptr, &rec_ops, 0, nullptr);
  KT_ASSERT_TRUE(t, de);
  struct mount *mnt = kern_mount(&proc_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  const size_t total = RECORDS * 32;
  char *want = (char *)kmalloc(total + 1, GFP_KERNEL), *got = (char *)kzalloc(total + 1, GFP_KERNEL);
  for (int i = 0; i < RECORDS; i++) snprintf(want + i * 32, 33, "record %04d of the splice suite\n", i);
  for (int way = 0; way < 2; way++) {
    struct file *pf = file_open_root(mnt->mnt_root, mnt, "ktest_splice", O_RDONLY, 0);
    KT_ASSERT_TRUE(t, !IS_ERR(pf));
    int fd = get_unused_fd_flags(0);
    KT_ASSERT_GE(t, fd, 0);
    fd_install((unsigned int)fd, pf);
    int p[2];
    KT_ASSERT_EQ(t, make_pipe(s, p), 0);
    size_t have = 0;
    for (;;) {
      long r = way ? splice(fd, 0, p[1], 0, 65536, 0)
                   : syscall(NR_SENDFILE, (unsigned long)p[1], (unsigned long)fd, 0, 65536);
      KT_ASSERT_GE(t, r, 0);
      if (!r) break;
      for (long left = r; left > 0;) {
        loff_t pos = 0;
        long n = kernel_read(file_at(p[0]), got + have, (size_t)left, &pos);
        KT_ASSERT_GE(t, n, 1);
        have += (size_t)n;
        left -= n;
      }
      KT_ASSERT_TRUE(t, have <= total);
    }
    KT_EXPECT_EQ(t, have, total);
    KT_EXPECT_EQ(t, memcmp(got, want, total), 0);
    KT_EXPECT_EQ(t, file_at(fd)->f_pos, (loff_t)total);
    syscall(NR_CLOSE, (unsigned long)fd);
    syscall(NR_CLOSE, (unsigned long)p[0]);
    syscall(NR_CLOSE, (unsigned long)p[1]);
    memset(got, 0, total);
  }
  file_fixture::releases_run();
  kfree(want);
  kfree(got);
  mntput(mnt);
  proc_remove(de);
}

// ---- the pipe iterator --------------------------------------------------------------------------

struct iter_pipe {
  struct pipe_info *pipe;
  iter_pipe() : pipe(alloc_pipe_info()) {
    if (pipe) pipe->readers = 1;
  }
  ~iter_pipe() {
    if (pipe) free_pipe_info(pipe);
  }
  unsigned int used() const { return pipe_occupancy(pipe->head, pipe->tail); }
  unsigned int len(unsigned int n) const { return pipe_slot_at(pipe, pipe->tail + n)->len; }
};

// Copies fill the iterator's own pages and append to the last one;
// lent page ranges that continue each other share a slot; advancing by
// nothing keeps every slot, reverting cuts and releases; a pipe moved
// behind the iterator's back makes the next copy fail.
void t_pipe_iterator(struct ktest *t) {
  static char data[8192];
  for (int i = 0; i < 8192; i++) data[i] = (char)(i * 13);
  {
    iter_pipe ip;
    KT_ASSERT_TRUE(t, ip.pipe);
    struct iov_iter it;
    iov_iter_pipe(&it, READ, ip.pipe, 65536);
    KT_EXPECT_EQ(t, iov_iter_npages(&it, 100), 16);
    KT_EXPECT_EQ(t, copy_to_iter(data, 5000, &it), 5000u);
    KT_EXPECT_EQ(t, ip.used(), 2u);
    KT_EXPECT_EQ(t, ip.len(0), 4096u);
    KT_EXPECT_EQ(t, ip.len(1), 904u);
    KT_EXPECT_EQ(t, copy_to_iter(data + 5000, 100, &it), 100u);
    KT_EXPECT_EQ(t, ip.used(), 2u);
    KT_EXPECT_EQ(t, ip.len(1), 1004u);
    KT_EXPECT_EQ(t, iov_iter_alignment(&it), (unsigned long)((65536 - 5100) | 1004));
    char *p = (char *)kmap(pipe_slot_at(ip.pipe, 1)->page);
    KT_EXPECT_TRUE(t, pattern_at(p, 1004, 4096));
    kunmap(pipe_slot_at(ip.pipe, 1)->page);
    iov_iter_advance(&it, 0);
    KT_EXPECT_EQ(t, ip.used(), 2u);
    iov_iter_revert(&it, 2100);
    KT_EXPECT_EQ(t, ip.used(), 1u);
    KT_EXPECT_EQ(t, ip.len(0), 3000u);
    KT_EXPECT_EQ(t, iov_iter_count(&it), (size_t)(65536 - 3000));
    // Somebody else moved the head: the copy prints the ring and gives 0.
    static ktest_capture_buffer<4096> cap;
    pipe_set_head(ip.pipe, ip.pipe->head + 1);
    cap.start();
    KT_EXPECT_EQ(t, copy_to_iter(data, 10, &it), 0u);
    cap.stop();
    pipe_set_head(ip.pipe, ip.pipe->head - 1);
    KT_EXPECT_TRUE(t, cap.has("idx = 0, offset = 3000\n"));
    KT_EXPECT_TRUE(t, cap.has("head = 2, tail = 0, buffers = 16\n"));
    KT_EXPECT_EQ(t, cap.count(" 0 3000]\n"), 1u);
  }
  {
    iter_pipe ip;
    KT_ASSERT_TRUE(t, ip.pipe);
    struct page *page = alloc_page(GFP_KERNEL);
    KT_ASSERT_TRUE(t, page);
    struct iov_iter it;
    iov_iter_pipe(&it, READ, ip.pipe, 1000);
    KT_EXPECT_EQ(t, copy_page_to_iter(page, 100, 100, &it), 100u);
    KT_EXPECT_EQ(t, copy_page_to_iter(page, 200, 100, &it), 100u);
    KT_EXPECT_EQ(t, ip.used(), 1u);
    KT_EXPECT_EQ(t, ip.len(0), 200u);
    KT_EXPECT_EQ(t, page_count(page), 2);
    KT_EXPECT_EQ(t, copy_page_to_iter(page, 0, 50, &it), 50u);
    KT_EXPECT_EQ(t, ip.used(), 2u);
    // Zeroing appends a page of the iterator's own; reverting everything releases it all.
    KT_EXPECT_EQ(t, iov_iter_zero(10, &it), 10u);
    KT_EXPECT_EQ(t, ip.used(), 3u);
    iov_iter_revert(&it, 260);
    KT_EXPECT_EQ(t, ip.used(), 0u);
    KT_EXPECT_EQ(t, page_count(page), 1);
    put_page(page);
  }
  {
    // Get-pages reserves slots and hands out their pages without moving the iterator.
    iter_pipe ip;
    KT_ASSERT_TRUE(t, ip.pipe);
    struct iov_iter it;
    iov_iter_pipe(&it, READ, ip.pipe, 10000);
    struct page *pages[4];
    size_t start = 99;
    KT_EXPECT_EQ(t, iov_iter_get_pages(&it, pages, 9000, 2, &start), 8192L);
    KT_EXPECT_EQ(t, start, 0u);
    KT_EXPECT_EQ(t, ip.used(), 2u);
    KT_EXPECT_EQ(t, iov_iter_count(&it), 10000u);
    put_page(pages[0]);
    put_page(pages[1]);
  }
}

// A pipe iterator only receives: data-out operations, duplication and gap
// alignment refuse it with a warning; set up on a full pipe it warns and
// can fill nothing.
void t_pipe_iterator_refusals(struct ktest *t) {
  iter_pipe ip;
  KT_ASSERT_TRUE(t, ip.pipe);
  struct iov_iter it;
  iov_iter_pipe(&it, READ, ip.pipe, 100);
  char buf[16] = {};
  static ktest_capture_buffer<8192> cap;
  cap.start();
  KT_EXPECT_EQ(t, copy_from_iter(buf, sizeof(buf), &it), 0u);
  KT_EXPECT_EQ(t, dup_iter(&it, &it, GFP_KERNEL), (const void *)nullptr);
  KT_EXPECT_EQ(t, iov_iter_gap_alignment(&it), 0xfffffffful);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("iov_iter: data out of a pipe iterator"));
  KT_EXPECT_EQ(t, cap.count("WARNING: CPU"), 3u);
  KT_EXPECT_EQ(t, iov_iter_count(&it), 100u);
  // A full pipe: the set-up warns, nothing can be added.
  KT_ASSERT_EQ(t, copy_to_iter(buf, 1, &it), 1u);
  pipe_set_head(ip.pipe, ip.pipe->tail + ip.pipe->ring_size);
  cap.start();
  struct iov_iter full;
  iov_iter_pipe(&full, READ, ip.pipe, 100);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("WARNING: CPU"), 1u);
  KT_EXPECT_EQ(t, iov_iter_npages(&full, 16), 0);
  KT_EXPECT_EQ(t, copy_to_iter(buf, 1, &full), 0u);
  // No free slot: get-pages reserves nothing and says so with 0, not a fault.
  struct page *pages[2] = {};
  struct page **arr = nullptr;
  size_t start = 99;
  KT_EXPECT_EQ(t, iov_iter_get_pages(&full, pages, 100, 2, &start), 0L);
  KT_EXPECT_EQ(t, iov_iter_get_pages_alloc(&full, &arr, 100, &start), 0L);
  KT_EXPECT_EQ(t, arr, (struct page **)nullptr);
  KT_EXPECT_EQ(t, iov_iter_count(&full), 100u);
  pipe_set_head(ip.pipe, ip.pipe->tail + 1);
}

unsigned int batch_releases;
void count_batch_release(struct page_batch *batch, unsigned int i) {
  batch_releases++;
  put_page(batch->pages[i]);
}

// A page batch fills free slots, each slot keeping its page's reference;
// only the pages that found no slot go back through the batch's release.
void t_page_batch_into_slots(struct ktest *t) {
  iter_pipe ip;
  KT_ASSERT_TRUE(t, ip.pipe);
  ip.pipe->usage_limit = 2;
  struct page *pages[3];
  struct partial_page partial[3];
  for (unsigned int i = 0; i < 3; i++) {
    pages[i] = alloc_page(GFP_KERNEL);
    KT_ASSERT_TRUE(t, pages[i]);
    get_page(pages[i]);  // the batch's reference; the case keeps its own
    partial[i] = {10 * i, 100 + i, 0};
  }
  struct page_batch batch = {pages, partial, 3, 3, &nosteal_pipe_buf_ops, count_batch_release};
  batch_releases = 0;
  KT_EXPECT_EQ(t, splice_to_pipe(ip.pipe, &batch), 201);
  KT_EXPECT_EQ(t, ip.used(), 2u);
  KT_EXPECT_EQ(t, batch_releases, 1u);
  KT_EXPECT_EQ(t, page_count(pages[0]), 2);
  KT_EXPECT_EQ(t, page_count(pages[1]), 2);
  KT_EXPECT_EQ(t, page_count(pages[2]), 1);
  KT_EXPECT_EQ(t, pipe_slot_at(ip.pipe, ip.pipe->tail + 1)->offset, 10u);
  // A batch that fits entirely: nothing comes back.
  pipe_slot_release(ip.pipe, pipe_slot_at(ip.pipe, ip.pipe->tail));
  pipe_slot_release(ip.pipe, pipe_slot_at(ip.pipe, ip.pipe->tail + 1));
  pipe_set_tail(ip.pipe, ip.pipe->head);
  get_page(pages[2]);
  struct page_batch one = {pages + 2, partial + 2, 1, 1, &nosteal_pipe_buf_ops, count_batch_release};
  batch_releases = 0;
  KT_EXPECT_EQ(t, splice_to_pipe(ip.pipe, &one), 102);
  KT_EXPECT_EQ(t, batch_releases, 0u);
  KT_EXPECT_EQ(t, page_count(pages[2]), 2);
  pipe_slot_release(ip.pipe, pipe_slot_at(ip.pipe, ip.pipe->tail));
  pipe_set_tail(ip.pipe, ip.pipe->head);
  for (struct page *p : pages) {
    KT_EXPECT_EQ(t, page_count(p), 1);
    put_page(p);
  }
}

} // namespace

static const struct ktest_case splice_cases[] = {
    KTEST_CASE(t_splice_arguments), KTEST_CASE(t_splice_moves), KTEST_CASE(t_stale_pages_in_a_pipe),
    KTEST_CASE(t_tee_keeps_input),  KTEST_CASE(t_vmsplice),
    KTEST_CASE(t_sendfile),         KTEST_CASE(t_internal_pipe_freed_at_exit),
    KTEST_CASE(t_proc_file_splices), KTEST_CASE(t_pipe_iterator), KTEST_CASE(t_pipe_iterator_refusals), KTEST_CASE(t_page_batch_into_slots),
};
KTEST_SUITE(splice, splice_cases);
// Again with high memory, where the slots' pages come from.
KTEST_CONFIG(splice, "1G", "-m 1G", "");
