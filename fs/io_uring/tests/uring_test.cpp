// io_uring inside the kernel: the io-wq pool on its own (hashed runs in one
// worker beside other work, the bounded limit, cancelling queued and
// running work, idle workers leaving), the page-unlock retry of buffered
// reads on a file whose pages are read by a kernel thread, the
// registered eventfd's signal with its disabling flags, and a polling
// thread shared by rings of different credentials.
#include "../internal.h"

#include "nolvo/anon_inodes.h"
#include "nolvo/eventfd.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/jiffies.h"
#include "nolvo/read_write.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"
#include "nolvo/user_struct.h"
#include "nolvo/workqueue.h"
#include "nolvo/cred.h"
#include "../../../mm/memory/tests/fault_space.h"

extern "C" long sys_io_uring_setup(struct saved_regs *regs);
extern "C" long sys_io_uring_enter(struct saved_regs *regs);
extern "C" long sys_eventfd2(struct saved_regs *regs);
extern "C" long sys_io_uring_register(struct saved_regs *regs);

namespace {

// ---- the pool on its own --------------------------------------------------------------------

struct twork {
  struct io_wq_work work;
  int id;
  bool block;            // wait on `gate` (interruptibly) when run
  bool canceled;         // ran with WORK_CANCEL
  bool interrupted;      // the wait ended by a signal
  bool freed;
  struct task_struct *runner;
  int seq;               // order of start
};

struct completion gate;
int started;
int running_now, running_peak;

struct io_wq_work *tw_do(struct io_wq_work *work) {
  struct twork *w = container_of(work, struct twork, work);
  w->runner = current_task;
  w->seq = ++started;
  if (work->flags & WORK_CANCEL) {
    w->canceled = true;
    return nullptr;
  }
  if (w->block) {
    running_now++;
    if (running_now > running_peak) running_peak = running_now;
    if (wait_for_completion_interruptible(&gate)) w->interrupted = true;
    running_now--;
  }
  return nullptr;
}

void tw_free(struct io_wq_work *work) { container_of(work, struct twork, work)->freed = true; }

void tw_init(struct twork *w, int id, bool block, unsigned int flags = 0) {
  memset(w, 0, sizeof(*w));
  w->id = id;
  w->block = block;
  w->work.flags = flags;
}

struct io_wq *pool(unsigned int bounded) {
  started = running_now = running_peak = 0;
  init_completion(&gate);
  struct wq_data d = {current_cred()->user, tw_do, tw_free};
  return wq_create(bounded, &d);
}

void wait_until(bool (*cond)(void *), void *arg, unsigned long ticks) {
  unsigned long end = jiffies + ticks;
  while (!cond(arg) && time_before(jiffies, end)) schedule_timeout_uninterruptible(1);
}

bool all_freed(void *arg) {
  struct twork *w = (struct twork *)arg;
  for (int i = 0; w[i].id; i++)
    if (!w[i].freed) return false;
  return true;
}

void hashed_runs_in_one_worker(struct ktest *t) {
  struct io_wq *wq = pool(4);
  KT_ASSERT_TRUE(t, !IS_ERR(wq));
  static struct twork w[6];
  static int key_a, key_b;
  for (int i = 0; i < 3; i++) {
    tw_init(&w[i], i + 1, i == 0);
    wq_hash_work(&w[i].work, &key_a);
  }
  tw_init(&w[3], 4, true);
  wq_hash_work(&w[3].work, &key_b);
  tw_init(&w[4], 0, false);  // end marker
  KT_EXPECT_TRUE(t, (w[0].work.flags >> WORK_HASH_SHIFT) != (w[3].work.flags >> WORK_HASH_SHIFT));
  for (int i = 0; i < 4; i++) wq_enqueue(wq, &w[i].work);
  // The first of the run blocks; the other file's write starts meanwhile.
  wait_until([](void *) { return running_now == 2; }, nullptr, 300);
  KT_EXPECT_EQ(t, running_now, 2);
  KT_EXPECT_EQ(t, w[1].seq, 0);  // still behind the first
  complete_all(&gate);
  wait_until(all_freed, w, 300);
  KT_EXPECT_TRUE(t, all_freed(w));
  KT_EXPECT_TRUE(t, w[0].runner == w[1].runner && w[1].runner == w[2].runner);
  KT_EXPECT_TRUE(t, w[0].seq < w[1].seq && w[1].seq < w[2].seq);
  KT_EXPECT_TRUE(t, w[3].runner != w[0].runner);
  wq_destroy(wq);
}

void bounded_limit(struct ktest *t) {
  struct io_wq *wq = pool(4);
  KT_ASSERT_TRUE(t, !IS_ERR(wq));
  static struct twork w[9];
  for (int i = 0; i < 8; i++) tw_init(&w[i], i + 1, true);
  tw_init(&w[8], 0, false);
  for (int i = 0; i < 8; i++) wq_enqueue(wq, &w[i].work);
  schedule_timeout_uninterruptible(250);  // the manager looks once a second
  int bounded = 0, unbounded = 0;
  wq_worker_counts(wq, &bounded, &unbounded);
  KT_EXPECT_EQ(t, bounded, 4);
  KT_EXPECT_EQ(t, unbounded, 0);
  KT_EXPECT_EQ(t, running_peak, 4);
  complete_all(&gate);
  wait_until(all_freed, w, 500);
  KT_EXPECT_TRUE(t, all_freed(w));
  wq_destroy(wq);
}

bool match_id(struct io_wq_work *work, void *data) {
  return container_of(work, struct twork, work)->id == *(int *)data;
}

void cancel_queued_and_running(struct ktest *t) {
  struct io_wq *wq = pool(1);
  KT_ASSERT_TRUE(t, !IS_ERR(wq));
  static struct twork w[3];
  tw_init(&w[0], 1, true);
  tw_init(&w[1], 2, true);
  tw_init(&w[2], 0, false);
  wq_enqueue(wq, &w[0].work);
  wq_enqueue(wq, &w[1].work);
  wait_until([](void *) { return running_now == 1; }, nullptr, 300);
  int id = 2;
  KT_EXPECT_EQ(t, wq_cancel_cb(wq, match_id, &id, false), CANCEL_OK);
  KT_EXPECT_TRUE(t, w[1].canceled && w[1].freed);
  id = 1;
  KT_EXPECT_EQ(t, wq_cancel_cb(wq, match_id, &id, false), CANCEL_RUNNING);
  wait_until(all_freed, w, 300);
  KT_EXPECT_TRUE(t, w[0].interrupted && w[0].freed);
  id = 7;
  KT_EXPECT_EQ(t, wq_cancel_cb(wq, match_id, &id, true), CANCEL_NOTFOUND);
  wq_destroy(wq);
}

void idle_workers_leave(struct ktest *t) {
  struct io_wq *wq = pool(4);
  KT_ASSERT_TRUE(t, !IS_ERR(wq));
  static struct twork w[4];
  for (int i = 0; i < 3; i++) tw_init(&w[i], i + 1, true);
  tw_init(&w[3], 0, false);
  for (int i = 0; i < 3; i++) wq_enqueue(wq, &w[i].work);
  wait_until([](void *) { return running_now == 3; }, nullptr, 400);
  complete_all(&gate);
  wait_until(all_freed, w, 300);
  int bounded = 0, unbounded = 0;
  wq_worker_counts(wq, &bounded, &unbounded);
  KT_EXPECT_EQ(t, bounded, 3);
  // Five seconds idle: the fixed worker stays, the others leave.
  schedule_timeout_uninterruptible(620);
  wq_worker_counts(wq, &bounded, &unbounded);
  KT_EXPECT_EQ(t, bounded, 1);
  wq_destroy(wq);
}

const struct ktest_case wq_cases[] = {
    KTEST_CASE(hashed_runs_in_one_worker),
    KTEST_CASE(bounded_limit),
    KTEST_CASE(cancel_queued_and_running),
    KTEST_CASE(idle_workers_leave),
};

// ---- rings in a test address space ---------------------------------------------------------------

constexpr unsigned long UBASE = 0x50000000ul;
constexpr unsigned long UBUF = UBASE + 4096;

struct ring_fixture {
  int fd;
  struct ring_ctx *ctx;
};

bool ring_open(struct ktest *t, struct ring_fixture *r) {
  static const struct ring_params zero = {};
  if (!fault_space::user_write(UBASE, &zero, sizeof(zero))) return false;
  long fd = fault_space::call(sys_io_uring_setup, 4, UBASE);
  if (!KT_EXPECT_GE(t, fd, 0)) return false;
  r->fd = (int)fd;
  struct file *f = fget((unsigned int)fd);
  r->ctx = ring_ctx_of(f);
  fput(f);
  return true;
}

void sqe_push(struct ring_ctx *ctx, u8 op, int fd, u64 addr, u32 len, u64 off, u64 user_data, u8 flags = 0) {
  u32 tail = ctx->rings->sq_tail;
  u32 idx = tail & ctx->sq_mask;
  struct ring_sqe *s = &ctx->sq_sqes[idx];
  memset(s, 0, sizeof(*s));
  s->opcode = op;
  s->flags = flags;
  s->fd = fd;
  s->addr = addr;
  s->len = len;
  s->off = off;
  s->user_data = user_data;
  ctx->sq_array[idx] = idx;
  smp_store_release(&ctx->rings->sq_tail, tail + 1);
}

long enter(struct ring_fixture *r, u32 submit, u32 min) {
  return fault_space::call(sys_io_uring_enter, (unsigned long)r->fd, submit, min, min ? ENTER_GETEVENTS : 0, 0, 0);
}

struct ring_cqe *cqe_at(struct ring_ctx *ctx, u32 n) { return &ctx->rings->cqes[n & ctx->cq_mask]; }

struct retry_case {
  struct ktest *t;
  testfs::tfile *f;
  unsigned long locked;  // the page still being read (locked, not up to date)
};

// A page of the file in the cache, locked and not up to date, as while its read is in flight.
struct page *inflight_page(testfs::tfile *f, unsigned long index) {
  struct page *page = alloc_page(GFP_KERNEL);
  if (!page) return nullptr;
  if (add_to_page_cache_lru(page, f->file.f_mapping, index, GFP_KERNEL)) {
    put_page(page);
    return nullptr;
  }
  return page;
}

// Its read finishes: the pattern, up to date, unlocked.
void inflight_done(testfs::tfile *f, struct page *page) {
  u8 *p = (u8 *)lowmem_page_address(page);
  for (unsigned int i = 0; i < 4096; i++) p[i] = testfs::pattern(f->id, ((u64)page->index << 12) + i);
  SetPageUptodate(page);
  unlock_page(page);
  put_page(page);
}

// A real open file on the test file (its dentry and mount are the test's
// own, held here so that the file's release never frees them) and the
// release of it before the test file goes.
struct file *testfs_open(testfs::tfile *f, unsigned int flags) {
  f->dentry.d_count = 1;
  f->mnt.mnt_count = 1;
  return file_alloc_clone(&f->file, flags, f->file.f_op);
}

void testfs_close(int fd, struct file *file) {
  get_file(file);
  __close_fd(current_task->files, (unsigned int)fd);
  __fput_sync(file);
}

// A descriptor on the case's file, read-only with the file-mode bits given
// (asynchronous buffered reads, no waiting); -1 when it cannot be opened.
int install_case_file(struct retry_case *c, unsigned int mode, struct file **out) {
  struct file *file = testfs_open(c->f, O_RDONLY);
  if (!KT_EXPECT_TRUE(c->t, !IS_ERR(file))) return -1;
  file->f_mode |= mode;
  int tfd = get_unused_fd_flags(0);
  fd_install((unsigned int)tfd, file);
  *out = file;
  return tfd;
}

void page_wait_body(void *arg) {
  struct retry_case *c = (struct retry_case *)arg;
  struct ktest *t = c->t;
  struct ring_fixture r;
  if (!ring_open(t, &r)) return;
  struct file *file;
  int tfd = install_case_file(c, FM_BUF_RASYNC, &file);
  if (tfd < 0) return;
  struct page *page = inflight_page(c->f, c->locked);
  if (!KT_EXPECT_TRUE(t, page != nullptr)) return;
  sqe_push(r.ctx, OP_READ, tfd, UBUF, 8192, 0, 1);
  KT_EXPECT_EQ(t, enter(&r, 1, 0), 1);
  KT_EXPECT_EQ(t, r.ctx->rings->cq_tail, 0u);  // waiting on the page
  KT_EXPECT_FALSE(t, task_work_pending(current_task));
  inflight_done(c->f, page);
  // The page unlocked: the retry is queued on this task, not on a worker.
  KT_EXPECT_TRUE(t, task_work_pending(current_task));
  KT_EXPECT_EQ(t, enter(&r, 0, 1), 0);
  KT_EXPECT_EQ(t, r.ctx->rings->cq_tail, 1u);
  KT_EXPECT_EQ(t, cqe_at(r.ctx, 0)->res, 8192);
  u8 buf[64];
  fault_space::user_read(UBUF + 4096 - 32, buf, sizeof(buf));
  bool same = true;
  for (int i = 0; i < 64; i++) same = same && buf[i] == testfs::pattern(c->f->id, 4096 - 32 + i);
  KT_EXPECT_TRUE(t, same);
  testfs_close(tfd, file);
  __close_fd(current_task->files, (unsigned int)r.fd);
  run_task_work();
}

void page_unlock_retry(struct ktest *t, unsigned long locked) {
  static testfs::tfile f;
  fault_space::case_file file(t, f, 4 * 4096, locked, 31);
  fault_space::case_space mm(t);
  if (!file || !mm) return;
  if (!locked) {
    struct page *second = testfs::populate(&f, 1);
    KT_ASSERT_TRUE(t, second != nullptr);
    put_page(second);
  }
  KT_ASSERT_TRUE(t, fault_space::area_add(mm, UBASE, UBASE + 4 * 4096, fault_space::RW, fault_space::PROT_WRITABLE));
  struct retry_case c = {t, &f, locked};
  fault_space::run_in(mm, page_wait_body, &c);
}

// The first page is still being read: the whole read waits for it.
void page_unlock_retry_whole(struct ktest *t) { page_unlock_retry(t, 0); }
// The first page is there, the second is being read: the bytes read before the wait count too.
void page_unlock_retry_adds_bytes_done(struct ktest *t) { page_unlock_retry(t, 1); }

// The read stopped at the second page and finished from the page-unlock
// retry: all the bytes asked came, so the request linked after it runs.
void linked_retry_body(void *arg) {
  struct retry_case *c = (struct retry_case *)arg;
  struct ktest *t = c->t;
  struct ring_fixture r;
  if (!ring_open(t, &r)) return;
  struct file *file;
  int tfd = install_case_file(c, FM_BUF_RASYNC, &file);
  if (tfd < 0) return;
  struct page *page = inflight_page(c->f, 1);
  if (!KT_EXPECT_TRUE(t, page != nullptr)) return;
  sqe_push(r.ctx, OP_READ, tfd, UBUF, 8192, 0, 1, SQE_IO_LINK);
  sqe_push(r.ctx, OP_NOP, -1, 0, 0, 0, 2);
  KT_EXPECT_EQ(t, enter(&r, 2, 0), 2);
  KT_EXPECT_EQ(t, r.ctx->rings->cq_tail, 0u);
  inflight_done(c->f, page);
  KT_EXPECT_EQ(t, enter(&r, 0, 2), 0);
  KT_EXPECT_EQ(t, r.ctx->rings->cq_tail, 2u);
  KT_EXPECT_EQ(t, cqe_at(r.ctx, 0)->user_data, 1ull);
  KT_EXPECT_EQ(t, cqe_at(r.ctx, 0)->res, 8192);
  KT_EXPECT_EQ(t, cqe_at(r.ctx, 1)->user_data, 2ull);
  KT_EXPECT_EQ(t, cqe_at(r.ctx, 1)->res, 0);
  testfs_close(tfd, file);
  __close_fd(current_task->files, (unsigned int)r.fd);
  run_task_work();
}

void page_unlock_retry_keeps_link(struct ktest *t) {
  static testfs::tfile f;
  fault_space::case_file file(t, f, 4 * 4096, 1, 35);
  fault_space::case_space mm(t);
  if (!file || !mm) return;
  KT_ASSERT_TRUE(t, fault_space::area_add(mm, UBASE, UBASE + 4 * 4096, fault_space::RW, fault_space::PROT_WRITABLE));
  struct retry_case c = {t, &f, 1};
  fault_space::run_in(mm, linked_retry_body, &c);
}

// A direct write that would block is sent to a worker: the attempt gives
// back the write freeze protection it took, so the worker's write leaves
// the superblock's writer count where it was.
unsigned long writers_of(struct super_block *sb) {
  return *per_cpu_ptr(sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1].reader_count, 0);
}

void direct_write_body(void *arg) {
  struct retry_case *c = (struct retry_case *)arg;
  struct ktest *t = c->t;
  struct ring_fixture r;
  if (!ring_open(t, &r)) return;
  struct file *file = testfs_open(c->f, O_WRONLY | O_DIRECT);
  if (!KT_EXPECT_TRUE(t, !IS_ERR(file))) return;
  int tfd = get_unused_fd_flags(0);
  fd_install((unsigned int)tfd, file);
  unsigned long before = writers_of(&c->f->sb);
  fault_space::user_fill(UBUF, 0x5a, 4096);
  sqe_push(r.ctx, OP_WRITE, tfd, UBUF, 4096, 0, 1);
  KT_EXPECT_EQ(t, enter(&r, 1, 1), 1);
  KT_EXPECT_EQ(t, r.ctx->rings->cq_tail, 1u);
  KT_EXPECT_EQ(t, cqe_at(r.ctx, 0)->res, 4096);
  KT_EXPECT_EQ(t, writers_of(&c->f->sb), before);
  testfs_close(tfd, file);
  __close_fd(current_task->files, (unsigned int)r.fd);
  run_task_work();
}

void direct_write_retry_releases_freeze(struct ktest *t) {
  static testfs::tfile f;
  fault_space::case_file file(t, f, 4 * 4096, 1, 32);  // a cached page: the non-blocking attempt refuses
  fault_space::case_space mm(t);
  if (!file || !mm) return;
  KT_ASSERT_TRUE(t, fault_space::area_add(mm, UBASE, UBASE + 4 * 4096, fault_space::RW, fault_space::PROT_WRITABLE));
  struct retry_case c = {t, &f, 0};
  fault_space::run_in(mm, direct_write_body, &c);
}

// A device file completed by polling: its reads stay queued until the
// ring's reap calls poll_completions, which ends them with the result set.
struct polled_dev {
  struct kiocb *queued[4];
  int nr;
  long result;  // what the next completion reports
  int polls;
} pdev;

ssize_t pdev_read_iter(struct kiocb *iocb, struct iov_iter *to) {
  pdev.queued[pdev.nr++] = iocb;
  return -EIOCBQUEUED;
}

int pdev_poll_completions(struct kiocb *iocb, bool spin) {
  (void)iocb;
  (void)spin;
  pdev.polls++;
  int n = pdev.nr;
  for (int i = 0; i < n; i++) pdev.queued[i]->ki_complete(pdev.queued[i], pdev.result, 0);
  pdev.nr = 0;
  return n;
}

const struct file_ops pdev_fops = {
    .read_iter = pdev_read_iter,
    .poll_completions = pdev_poll_completions,
};

// A polled ring's enter stops reaping once a reschedule is due, and its
// caller enters again: enter until `tail` completions are visible.
void reap_to(struct ring_fixture *r, u32 tail) {
  for (int i = 0; i < 64 && READ_ONCE(r->ctx->rings->cq_tail) < tail; i++) {
    if (enter(r, 0, 1) < 0) break;
    _cond_resched();
  }
}

void iopoll_body(void *arg) {
  struct ktest *t = (struct ktest *)arg;
  struct ring_params p = {};
  p.flags = SETUP_IOPOLL;
  KT_ASSERT_TRUE(t, fault_space::user_write(UBASE, &p, sizeof(p)));
  long fd = fault_space::call(sys_io_uring_setup, 4, UBASE);
  KT_ASSERT_GE(t, fd, 0);
  struct ring_fixture r = {(int)fd, nullptr};
  struct file *rf = fget((unsigned int)fd);
  r.ctx = ring_ctx_of(rf);
  fput(rf);
  struct file *file = anon_inode_getfile("[polled]", &pdev_fops, nullptr, O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  file->f_flags |= O_DIRECT;
  file->f_mode |= FM_NOWAIT;
  int dfd = get_unused_fd_flags(0);
  fd_install((unsigned int)dfd, file);
  memset(&pdev, 0, sizeof(pdev));
  pdev.result = 512;
  // Issued and queued: nothing completes until the reap polls.
  sqe_push(r.ctx, OP_READ, dfd, UBUF, 512, 0, 1);
  sqe_push(r.ctx, OP_READ, dfd, UBUF, 512, 512, 2);
  KT_EXPECT_EQ(t, enter(&r, 2, 0), 2);
  KT_EXPECT_EQ(t, pdev.nr, 2);
  KT_EXPECT_EQ(t, r.ctx->rings->cq_tail, 0u);
  KT_EXPECT_EQ(t, enter(&r, 0, 2), 0);
  reap_to(&r, 2);
  KT_EXPECT_GE(t, pdev.polls, 1);
  KT_EXPECT_EQ(t, r.ctx->rings->cq_tail, 2u);
  KT_EXPECT_EQ(t, cqe_at(r.ctx, 0)->res, 512);
  KT_EXPECT_EQ(t, cqe_at(r.ctx, 1)->res, 512);
  r.ctx->rings->cq_head = 2;  // consumed: a visible completion ends the reap at once
  // A polled completion of -EAGAIN is posted as such.
  pdev.result = -EAGAIN;
  sqe_push(r.ctx, OP_READ, dfd, UBUF, 512, 0, 3);
  KT_EXPECT_EQ(t, enter(&r, 1, 1), 1);
  reap_to(&r, 3);
  KT_EXPECT_EQ(t, r.ctx->rings->cq_tail, 3u);
  KT_EXPECT_EQ(t, cqe_at(r.ctx, 2)->res, -EAGAIN);
  // One left queued at close: the teardown reaps it.
  pdev.result = 512;
  sqe_push(r.ctx, OP_READ, dfd, UBUF, 512, 0, 4);
  KT_EXPECT_EQ(t, enter(&r, 1, 0), 1);
  KT_EXPECT_EQ(t, pdev.nr, 1);
  __close_fd(current_task->files, (unsigned int)r.fd);
  run_task_work();
  flush_delayed_fput();  // a kernel thread's last puts wait on the delayed list
  KT_EXPECT_EQ(t, pdev.nr, 0);
  __close_fd(current_task->files, (unsigned int)dfd);
  run_task_work();
}

void iopoll_reaps_polled_completions(struct ktest *t) {
  fault_space::case_space mm(t);
  if (!mm) return;
  KT_ASSERT_TRUE(t, fault_space::area_add(mm, UBASE, UBASE + 4 * 4096, fault_space::RW, fault_space::PROT_WRITABLE));
  fault_space::run_in(mm, iopoll_body, t);
}

void eventfd_body(void *arg) {
  struct ktest *t = (struct ktest *)arg;
  struct ring_fixture r;
  if (!ring_open(t, &r)) return;
  long efd = fault_space::call(sys_eventfd2, 0, 0);
  KT_ASSERT_GE(t, efd, 0);
  struct eventfd_ctx *ev = eventfd_ctx_fdget((int)efd);
  KT_ASSERT_TRUE(t, !IS_ERR(ev));
  r.ctx->cq_ev_fd = ev;  // as the eventfd registration would
  sqe_push(r.ctx, OP_NOP, -1, 0, 0, 0, 1);
  KT_EXPECT_EQ(t, enter(&r, 1, 1), 1);
  KT_EXPECT_EQ(t, eventfd_count(ev), 1ull);
  // Disabled in the ring: no signal.
  r.ctx->rings->cq_flags = CQ_EVENTFD_DISABLED;
  sqe_push(r.ctx, OP_NOP, -1, 0, 0, 0, 2);
  KT_EXPECT_EQ(t, enter(&r, 1, 2), 1);
  KT_EXPECT_EQ(t, eventfd_count(ev), 1ull);
  // Asynchronous only: completions in the submitting task do not signal, a worker's do.
  r.ctx->rings->cq_flags = 0;
  r.ctx->eventfd_async = true;
  sqe_push(r.ctx, OP_NOP, -1, 0, 0, 0, 3);
  KT_EXPECT_EQ(t, enter(&r, 1, 3), 1);
  KT_EXPECT_EQ(t, eventfd_count(ev), 1ull);
  sqe_push(r.ctx, OP_NOP, -1, 0, 0, 0, 4, SQE_ASYNC);
  KT_EXPECT_EQ(t, enter(&r, 1, 4), 1);
  KT_EXPECT_EQ(t, eventfd_count(ev), 2ull);
  __close_fd(current_task->files, (unsigned int)efd);
  __close_fd(current_task->files, (unsigned int)r.fd);  // teardown drops the eventfd
  run_task_work();
}

void eventfd_signal_and_disabling(struct ktest *t) {
  fault_space::case_space mm(t);
  if (!mm) return;
  KT_ASSERT_TRUE(t, fault_space::area_add(mm, UBASE, UBASE + 4 * 4096, fault_space::RW, fault_space::PROT_WRITABLE));
  fault_space::run_in(mm, eventfd_body, t);
}

// A read that asked not to wait (RWF_NOWAIT): the end of the file posts 0,
// and a read stopped at a page still being read posts the bytes it got,
// neither of them -EAGAIN.
void nowait_body(void *arg) {
  struct retry_case *c = (struct retry_case *)arg;
  struct ktest *t = c->t;
  struct ring_fixture r;
  if (!ring_open(t, &r)) return;
  struct file *file;
  int tfd = install_case_file(c, FM_NOWAIT, &file);
  if (tfd < 0) return;
  struct page *page = inflight_page(c->f, 1);
  if (!KT_EXPECT_TRUE(t, page != nullptr)) return;
  static const struct {
    u64 off;
    u32 len;
    s32 res;
  } reads[] = {
      {3 * 4096 + 1000, 100, 0},   // at the end
      {3 * 4096 + 900, 200, 100},  // across the end
      {0, 8192, 4096},             // the first page only: the second is locked
  };
  u32 n = 0;
  for (const auto &rd : reads) {
    u32 tail = r.ctx->rings->sq_tail;
    sqe_push(r.ctx, OP_READ, tfd, UBUF, rd.len, rd.off, n + 1);
    r.ctx->sq_sqes[tail & r.ctx->sq_mask].op_flags = RWF_NOWAIT;
    KT_EXPECT_EQ(t, enter(&r, 1, 1), 1);
    n++;
    KT_EXPECT_EQ(t, r.ctx->rings->cq_tail, n);
    KT_EXPECT_EQ(t, cqe_at(r.ctx, n - 1)->res, rd.res);
    r.ctx->rings->cq_head = n;
  }
  u8 buf[16];
  fault_space::user_read(UBUF + 4096 - 16, buf, sizeof(buf));
  bool same = true;
  for (int i = 0; i < 16; i++) same = same && buf[i] == testfs::pattern(c->f->id, 4096 - 16 + i);
  KT_EXPECT_TRUE(t, same);
  inflight_done(c->f, page);
  testfs_close(tfd, file);
  __close_fd(current_task->files, (unsigned int)r.fd);
  run_task_work();
}

void nowait_read_end_and_short(struct ktest *t) {
  static testfs::tfile f;
  fault_space::case_file file(t, f, 3 * 4096 + 1000, 1, 33);
  fault_space::case_space mm(t);
  if (!file || !mm) return;
  struct page *last = testfs::populate(&f, 3);
  KT_ASSERT_TRUE(t, last != nullptr);
  put_page(last);
  KT_ASSERT_TRUE(t, fault_space::area_add(mm, UBASE, UBASE + 4 * 4096, fault_space::RW, fault_space::PROT_WRITABLE));
  struct retry_case c = {t, &f, 1};
  fault_space::run_in(mm, nowait_body, &c);
}

// A file with only the plain read and write slots: the fixed variants move
// the registered buffer's range through them.
struct plain_dev {
  u8 data[256];
  size_t read_len, written;
} plain;

ssize_t plain_read(struct file *file, char __user *buf, size_t len, loff_t *pos) {
  (void)file;
  (void)pos;
  plain.read_len = len;
  if (len > sizeof(plain.data)) len = sizeof(plain.data);
  return _copy_to_user(buf, plain.data, len) ? -EFAULT : (ssize_t)len;
}

ssize_t plain_write(struct file *file, const char __user *buf, size_t len, loff_t *pos) {
  (void)file;
  (void)pos;
  if (len > sizeof(plain.data)) len = sizeof(plain.data);
  if (_copy_from_user(plain.data, buf, len)) return -EFAULT;
  plain.written = len;
  return (ssize_t)len;
}

const struct file_ops plain_fops = {
    .read = plain_read,
    .write = plain_write,
};

void fixed_plain_body(void *arg) {
  struct ktest *t = (struct ktest *)arg;
  struct ring_fixture r;
  if (!ring_open(t, &r)) return;
  struct iovec reg = {(void *)UBUF, 2 * 4096};
  KT_ASSERT_TRUE(t, fault_space::user_write(UBASE, &reg, sizeof(reg)));
  KT_ASSERT_EQ(t, fault_space::call(sys_io_uring_register, (unsigned long)r.fd, 0, UBASE, 1), 0);
  struct file *file = anon_inode_getfile("[plain]", &plain_fops, nullptr, O_RDWR);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  int dfd = get_unused_fd_flags(0);
  fd_install((unsigned int)dfd, file);
  memset(&plain, 0, sizeof(plain));
  for (int i = 0; i < 200; i++) plain.data[i] = (u8)(i + 1);
  // Across the page boundary of the registered buffer.
  sqe_push(r.ctx, OP_READ_FIXED, dfd, UBUF + 4096 - 100, 200, 0, 1);
  KT_EXPECT_EQ(t, enter(&r, 1, 1), 1);
  KT_EXPECT_EQ(t, r.ctx->rings->cq_tail, 1u);
  KT_EXPECT_EQ(t, cqe_at(r.ctx, 0)->res, 200);
  KT_EXPECT_EQ(t, plain.read_len, (size_t)200);
  u8 buf[200];
  fault_space::user_read(UBUF + 4096 - 100, buf, sizeof(buf));
  KT_EXPECT_EQ(t, memcmp(buf, plain.data, sizeof(buf)), 0);
  r.ctx->rings->cq_head = 1;  // consumed: the next wait is for the write
  fault_space::user_fill(UBUF + 64, 0xa5, 32);
  sqe_push(r.ctx, OP_WRITE_FIXED, dfd, UBUF + 64, 32, 0, 2);
  KT_EXPECT_EQ(t, enter(&r, 1, 1), 1);
  KT_EXPECT_EQ(t, r.ctx->rings->cq_tail, 2u);
  KT_EXPECT_EQ(t, cqe_at(r.ctx, 1)->res, 32);
  KT_EXPECT_EQ(t, plain.written, (size_t)32);
  KT_EXPECT_EQ(t, plain.data[0], 0xa5);
  KT_EXPECT_EQ(t, plain.data[31], 0xa5);
  __close_fd(current_task->files, (unsigned int)dfd);
  __close_fd(current_task->files, (unsigned int)r.fd);
  run_task_work();
  flush_delayed_fput();
}

void fixed_buffers_through_plain_read_write(struct ktest *t) {
  fault_space::case_space mm(t);
  if (!mm) return;
  KT_ASSERT_TRUE(t, fault_space::area_add(mm, UBASE, UBASE + 4 * 4096, fault_space::RW, fault_space::PROT_WRITABLE));
  fault_space::run_in(mm, fixed_plain_body, t);
}

// ---- registered identities -------------------------------------------------------------------

// A personality registered under credentials of its own.
long register_as(struct ring_fixture *r, const struct cred *c) {
  const struct cred *own = override_creds(c);
  long id = fault_space::call(sys_io_uring_register, (unsigned long)r->fd, 9, 0, 0);
  revert_creds(own);
  return id;
}

// A linked chain under personalities x, y, x and then none: the links after the first are
// issued one after another from the submitting task's work, each switch gives back the
// credentials it replaced, and the task ends under its own.
void personality_chain_body(void *arg) {
  struct ktest *t = (struct ktest *)arg;
  struct ring_fixture r;
  if (!ring_open(t, &r)) return;
  struct cred *x = prepare_creds();
  struct cred *y = prepare_creds();
  KT_ASSERT_TRUE(t, x && y);
  long idx = register_as(&r, x), idy = register_as(&r, y);
  KT_ASSERT_GE(t, idx, 1);
  KT_ASSERT_GE(t, idy, 1);
  const struct cred *own = current_cred();
  sqe_push(r.ctx, OP_NOP, -1, 0, 0, 0, 1, SQE_IO_LINK);
  r.ctx->sq_sqes[(r.ctx->rings->sq_tail - 1) & r.ctx->sq_mask].personality = (u16)idx;
  sqe_push(r.ctx, OP_NOP, -1, 0, 0, 0, 2, SQE_IO_LINK);
  r.ctx->sq_sqes[(r.ctx->rings->sq_tail - 1) & r.ctx->sq_mask].personality = (u16)idy;
  sqe_push(r.ctx, OP_NOP, -1, 0, 0, 0, 3, SQE_IO_LINK);
  r.ctx->sq_sqes[(r.ctx->rings->sq_tail - 1) & r.ctx->sq_mask].personality = (u16)idx;
  sqe_push(r.ctx, OP_NOP, -1, 0, 0, 0, 4);
  KT_EXPECT_EQ(t, enter(&r, 4, 4), 4);
  KT_EXPECT_EQ(t, r.ctx->rings->cq_tail, 4u);
  KT_EXPECT_TRUE(t, current_cred() == own);
  KT_EXPECT_EQ(t, fault_space::call(sys_io_uring_register, (unsigned long)r.fd, 10, 0, (unsigned long)idx), 0);
  KT_EXPECT_EQ(t, fault_space::call(sys_io_uring_register, (unsigned long)r.fd, 10, 0, (unsigned long)idy), 0);
  __close_fd(current_task->files, (unsigned int)r.fd);
  run_task_work();
  flush_delayed_fput();
  // Only this case's references are left.
  KT_EXPECT_EQ(t, atomic_read(&x->ref_count), 1);
  KT_EXPECT_EQ(t, atomic_read(&y->ref_count), 1);
  cred_put(x);
  cred_put(y);
}

void personality_chain_gives_back_creds(struct ktest *t) {
  fault_space::case_space mm(t);
  if (!mm) return;
  KT_ASSERT_TRUE(t, fault_space::area_add(mm, UBASE, UBASE + 4 * 4096, fault_space::RW, fault_space::PROT_WRITABLE));
  fault_space::run_in(mm, personality_chain_body, t);
}

// ---- the polling thread ----------------------------------------------------------------------

long sqpoll_setup(u32 flags, u32 wq_fd) {
  struct ring_params p = {};
  p.flags = SETUP_SQPOLL | flags;
  p.wq_fd = wq_fd;
  if (!fault_space::user_write(UBASE, &p, sizeof(p))) return -EFAULT;
  return fault_space::call(sys_io_uring_setup, 4, UBASE);
}

// One NOP through the polling thread, waited for and consumed.
void sq_nop(struct ktest *t, struct ring_fixture *r, u64 user_data) {
  u32 want = r->ctx->rings->cq_tail + 1;
  sqe_push(r->ctx, OP_NOP, -1, 0, 0, 0, user_data);
  KT_EXPECT_EQ(t, fault_space::call(sys_io_uring_enter, (unsigned long)r->fd, 0, 1, ENTER_GETEVENTS | ENTER_SQ_WAKEUP, 0, 0), 0);
  KT_EXPECT_EQ(t, r->ctx->rings->cq_tail, want);
  KT_EXPECT_EQ(t, cqe_at(r->ctx, want - 1)->user_data, user_data);
  r->ctx->rings->cq_head = r->ctx->rings->cq_tail;
}

void sqpoll_creds_body(void *arg) {
  struct ktest *t = (struct ktest *)arg;
  struct ring_fixture a, b;
  long fd = sqpoll_setup(0, 0);
  KT_ASSERT_GE(t, fd, 0);
  a.fd = (int)fd;
  struct file *f = fget((unsigned int)fd);
  a.ctx = ring_ctx_of(f);
  fput(f);
  // The second ring shares the thread and runs under other credentials.
  struct cred *other = prepare_creds();
  KT_ASSERT_TRUE(t, other != nullptr);
  const struct cred *own = override_creds(other);
  fd = sqpoll_setup(SETUP_ATTACH_POOL, (u32)a.fd);
  revert_creds(own);
  KT_ASSERT_GE(t, fd, 0);
  b.fd = (int)fd;
  f = fget((unsigned int)fd);
  b.ctx = ring_ctx_of(f);
  fput(f);
  KT_EXPECT_TRUE(t, b.ctx->creds == other);
  // The thread switches between the two rings' credentials.
  for (u64 i = 1; i <= 3; i++) {
    sq_nop(t, &b, 2 * i);
    sq_nop(t, &a, 2 * i + 1);
  }
  __close_fd(current_task->files, (unsigned int)a.fd);
  __close_fd(current_task->files, (unsigned int)b.fd);
  run_task_work();
  flush_delayed_fput();
  flush_workqueue(system_unbound_wq);  // both rings freed, the thread stopped
  // Only this case's reference is left.
  KT_EXPECT_EQ(t, atomic_read(&other->ref_count), 1);
  cred_put(other);
}

void sqpoll_switches_creds_without_leak(struct ktest *t) {
  fault_space::case_space mm(t);
  if (!mm) return;
  KT_ASSERT_TRUE(t, fault_space::area_add(mm, UBASE, UBASE + 4 * 4096, fault_space::RW, fault_space::PROT_WRITABLE));
  fault_space::run_in(mm, sqpoll_creds_body, t);
}

const struct ktest_case ring_cases[] = {
    KTEST_CASE(page_unlock_retry_whole),
    KTEST_CASE(page_unlock_retry_adds_bytes_done),
    KTEST_CASE(page_unlock_retry_keeps_link),
    KTEST_CASE(direct_write_retry_releases_freeze),
    KTEST_CASE(iopoll_reaps_polled_completions),
    KTEST_CASE(eventfd_signal_and_disabling),
    KTEST_CASE(nowait_read_end_and_short),
    KTEST_CASE(fixed_buffers_through_plain_read_write),
    KTEST_CASE(sqpoll_switches_creds_without_leak),
    KTEST_CASE(personality_chain_gives_back_creds),
};

}  // namespace

KTEST_SUITE(io_wq, wq_cases);
KTEST_TIMING(io_wq);
KTEST_SUITE(uring_rings, ring_cases);
