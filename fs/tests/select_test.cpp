// The select and poll calls through the call table, with bitmaps, records
// and timeouts in user pages: closed descriptors, files without a poll
// slot, zero timeouts that never register, the stack and allocated
// buffers, registrations spilling into a page and all removed, wake-ups
// filtered by their key, timeout write-back in each form, the
// sticky-timeouts personality, and the restart rules after a signal; and
// the busy polling of select, poll and epoll.
#include "call_scene.h"
#include "poll_file.h"
#include "net/napi.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "net/socket.h"
#include "nolvo/anon_inodes.h"
#include "nolvo/busy_poll.h"
#include "nolvo/errno.h"
#include "nolvo/eventpoll.h"
#include "nolvo/poll.h"
#include "nolvo/signal.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"

using call_scene::file_at;
using call_scene::scene;
using file_fixture::syscall;

namespace {

enum : unsigned long {
  NR_RESTART = 0, NR_OPEN = 5, NR_OLD_SELECT = 82, NR_SELECT = 142, NR_POLL = 168, NR_PSELECT6_TIME32 = 308,
  NR_PPOLL_TIME32 = 309, NR_PSELECT6 = 413, NR_PPOLL = 414, NR_EPOLL_CTL = 255, NR_EPOLL_WAIT = 256,
  NR_EPOLL_CREATE1 = 329, NR_SOCKET = 359,
};

struct pollfd_rec {
  s32 fd;
  s16 events, revents;
};

constexpr unsigned int STICKY_TIMEOUTS = 0x4000000;

// The scene with a toyfs file (no poll slot) open at `reg`.
struct select_scene {
  scene s;
  long reg = -1;
  explicit select_scene(struct ktest *t) : s(t) {
    if (s && toyfs::mkfile(s.root, "f")) reg = syscall(NR_OPEN, s.str("/f"), O_RDWR, 0);
  }
  explicit operator bool() const { return s && reg >= 0; }
  // A user bitmap of `bytes` bytes with descriptors a and b (when not -1) set.
  unsigned long bitmap(int a, int b = -1, size_t bytes = 8) {
    unsigned long u = s.area(bytes);
    const int fds[] = {a, b};
    for (int fd : fds)
      if (fd >= 0) s.at<u32>(u + fd / 32 * 4) |= 1u << (fd % 32);
    return u;
  }
  // A user copy of one poll record.
  unsigned long record(int fd, unsigned int events) {
    const pollfd_rec rec = {fd, (s16)events, 0};
    return s.copy(&rec, sizeof(rec));
  }
};

// The select core: closed descriptors, files without a poll slot, the
// sets each mask counts in, a zero timeout and the argument checks.
void t_select_sets(struct ktest *t) {
  select_scene ss(t);
  KT_ASSERT_TRUE(t, ss);
  scene &s = ss.s;
  static poll_file::record r;
  poll_file::init(&r);
  int pf = poll_file::open_fd(&r);
  KT_ASSERT_GE(t, pf, 0);
  unsigned long tv = s.area(8);
  auto &timeout = s.at<struct old_timeval32>(tv);

  // A closed descriptor in a set: -EBADF before any file is asked.
  timeout = {5, 0};
  KT_EXPECT_EQ(t, syscall(NR_SELECT, 40, ss.bitmap(pf, 30), 0, 0, tv), (long)-EBADF);
  KT_EXPECT_EQ(t, r.polls, 0);
  // A file without a poll slot is readable and writable.
  unsigned long in = ss.bitmap((int)ss.reg), out = ss.bitmap((int)ss.reg);
  KT_EXPECT_EQ(t, syscall(NR_SELECT, ss.reg + 1, in, out, 0, 0), 2l);
  KT_EXPECT_EQ(t, s.at<u32>(in), 1u << ss.reg);
  KT_EXPECT_EQ(t, s.at<u32>(out), 1u << ss.reg);
  // Not ready with a zero timeout: one scan, no registration, the sets cleared.
  timeout = {0, 0};
  in = ss.bitmap(pf);
  KT_EXPECT_EQ(t, syscall(NR_SELECT, pf + 1, in, 0, 0, tv), 0l);
  KT_EXPECT_TRUE(t, r.polls == 1 && r.registrations == 0);
  KT_EXPECT_EQ(t, s.at<u32>(in), 0u);
  KT_EXPECT_TRUE(t, timeout.tv_sec == 0 && timeout.tv_usec == 0);
  // Priority data counts in the exception set only; an error in the input and output sets.
  r.mask = POLLPRI;
  unsigned long ex = ss.bitmap(pf);
  in = ss.bitmap(pf);
  KT_EXPECT_EQ(t, syscall(NR_SELECT, pf + 1, in, 0, ex, tv), 1l);
  KT_EXPECT_TRUE(t, s.at<u32>(ex) == 1u << pf && s.at<u32>(in) == 0);
  r.mask = POLLERR;
  in = ss.bitmap(pf);
  out = ss.bitmap(pf);
  KT_EXPECT_EQ(t, syscall(NR_SELECT, pf + 1, in, out, 0, tv), 2l);
  // Large sets are allocated: descriptor 700 lies beyond the stack area's 320.
  KT_ASSERT_EQ(t, syscall(55, ss.reg, 0, 700), 700l);  // F_DUPFD
  in = ss.bitmap(700, -1, 128);
  KT_EXPECT_EQ(t, syscall(NR_SELECT, 1000, in, 0, 0, tv), 1l);
  KT_EXPECT_EQ(t, s.at<u32>(in + 700 / 32 * 4), 1u << (700 % 32));
  // n beyond the table is cut to its capacity; no set at all.
  KT_EXPECT_EQ(t, syscall(NR_SELECT, 100000, 0, 0, 0, tv), 0l);
  // The checks.
  KT_EXPECT_EQ(t, syscall(NR_SELECT, (unsigned long)-1, 0, 0, 0, tv), (long)-EINVAL);
  timeout = {0, -1};
  KT_EXPECT_EQ(t, syscall(NR_SELECT, 0, 0, 0, 0, tv), (long)-EINVAL);
  timeout = {-1, 0};
  KT_EXPECT_EQ(t, syscall(NR_SELECT, 0, 0, 0, 0, tv), (long)-EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_SELECT, 0, 0, 0, 0, call_scene::UEND), (long)-EFAULT);
  KT_EXPECT_EQ(t, syscall(NR_SELECT, 32, call_scene::UEND - 2, 0, 0, 0), (long)-EFAULT);
  // The old call's argument block.
  in = ss.bitmap((int)ss.reg);
  unsigned long block = s.area(20);
  u32 args[5] = {(u32)ss.reg + 1, (u32)in, 0, 0, 0};
  memcpy(&s.at<char>(block), args, sizeof(args));
  KT_EXPECT_EQ(t, syscall(NR_OLD_SELECT, block), 1l);
  KT_EXPECT_EQ(t, syscall(NR_OLD_SELECT, call_scene::UEND - 8), (long)-EFAULT);
}

// The poll core: negative descriptors, closed ones, the filter with the
// bits always reported, the open-file limit and the allocated blocks.
void t_poll_records(struct ktest *t) {
  select_scene ss(t);
  KT_ASSERT_TRUE(t, ss);
  scene &s = ss.s;
  static poll_file::record r;
  poll_file::init(&r, POLLIN | POLLHUP);
  int pf = poll_file::open_fd(&r);
  KT_ASSERT_GE(t, pf, 0);
  const pollfd_rec recs[] = {
      {-1, (s16)POLLIN, 0x5555}, {40, (s16)POLLIN, 0}, {(s32)ss.reg, (s16)(POLLIN | POLLPRI), 0},
      {pf, (s16)POLLOUT, 0},
  };
  unsigned long u = s.copy(recs, sizeof(recs));
  auto *got = &s.at<pollfd_rec>(u);
  KT_EXPECT_EQ(t, syscall(NR_POLL, u, 4, 0), 3l);
  KT_EXPECT_EQ(t, got[0].revents, 0);
  KT_EXPECT_EQ(t, (u16)got[1].revents, POLLNVAL);
  KT_EXPECT_EQ(t, (u16)got[2].revents, POLLIN);
  KT_EXPECT_EQ(t, (u16)got[3].revents, POLLHUP);  // asked for output: only the hang-up shows
  KT_EXPECT_EQ(t, r.registrations, 0);

  // 40 records: 31 on the stack, 9 in an allocated block.
  unsigned long many = s.area(40 * sizeof(pollfd_rec));
  for (int i = 0; i < 40; i++) s.at<pollfd_rec>(many + i * 8) = {(s32)ss.reg, (s16)POLLOUT, 0};
  KT_EXPECT_EQ(t, syscall(NR_POLL, many, 40, -1), 40l);
  KT_EXPECT_EQ(t, (u16)s.at<pollfd_rec>(many + 39 * 8).revents, POLLOUT);
  // More records than the open-file limit.
  struct rlimit *lim = &current_task->signal_group_ref->rlimits[RLIMIT_NOFILE];
  unsigned long saved = lim->rlim_cur;
  lim->rlim_cur = 39;
  KT_EXPECT_EQ(t, syscall(NR_POLL, many, 40, 0), (long)-EINVAL);
  lim->rlim_cur = saved;
  // Records running past the mapped pages.
  KT_EXPECT_EQ(t, syscall(NR_POLL, call_scene::UEND - 8, 2, 0), (long)-EFAULT);
}

// Registrations beyond the 18 inline entries go into a page; after the
// call every wait queue is empty and every file reference dropped.
void t_poll_registrations(struct ktest *t) {
  select_scene ss(t);
  KT_ASSERT_TRUE(t, ss);
  scene &s = ss.s;
  constexpr int N = 20;
  static poll_file::record recs[N];
  unsigned long u = s.area(N * sizeof(pollfd_rec));
  for (int i = 0; i < N; i++) {
    poll_file::init(&recs[i]);
    int fd = poll_file::open_fd(&recs[i]);
    KT_ASSERT_GE(t, fd, 0);
    s.at<pollfd_rec>(u + i * 8) = {fd, (s16)POLLIN, 0};
  }
  s64 t0 = ktime_get();
  KT_EXPECT_EQ(t, syscall(NR_POLL, u, N, 10), 0l);
  KT_EXPECT_GE(t, ktime_get() - t0, 10 * NSEC_PER_MSEC);
  for (int i = 0; i < N; i++) {
    int fd = s.at<pollfd_rec>(u + i * 8).fd;
    if (recs[i].registrations != 1 || waitqueue_active(&recs[i].wait) || atomic_read(&file_at(fd)->f_count) != 1)
      KT_FAIL(t, "file %d: %d registrations, queue %d, count %d", i, recs[i].registrations,
              waitqueue_active(&recs[i].wait), atomic_read(&file_at(fd)->f_count));
  }
}

// With the busy-poll setting on, a file that can be busy-polled is asked
// with the busy-loop bit and scanned again without sleeping; with it off
// the call scans once, sleeps and scans once more.
unsigned int busy_keys;
unsigned int busy_poll_slot(struct file *file, struct poll_table *pt) {
  auto *r = (poll_file::record *)file->private_data;
  r->polls++;
  if (pt) busy_keys |= pt->key;
  return POLL_BUSY_LOOP;
}
const struct file_ops busy_ops = {.poll = busy_poll_slot};

void t_busy_poll(struct ktest *t) {
  select_scene ss(t);
  KT_ASSERT_TRUE(t, ss);
  static poll_file::record r;
  poll_file::init(&r);
  int fd = anon_inode_getfd("[busy]", &busy_ops, &r, O_RDWR);
  KT_ASSERT_GE(t, fd, 0);
  unsigned long u = ss.record(fd, POLLIN);
  busy_keys = 0;
  KT_EXPECT_EQ(t, syscall(NR_POLL, u, 1, 20), 0l);
  KT_EXPECT_EQ(t, r.polls, 2);
  KT_EXPECT_EQ(t, busy_keys & POLL_BUSY_LOOP, 0u);
  r.polls = 0;
  sysctl_net_busy_poll = 2000;
  KT_EXPECT_EQ(t, syscall(NR_POLL, u, 1, 20), 0l);
  sysctl_net_busy_poll = 0;
  KT_EXPECT_GT(t, r.polls, 2);
  KT_EXPECT_TRUE(t, busy_keys & POLL_BUSY_LOOP);
}

// epoll spins on the network queue of a socket target only with the
// busy-poll setting on: the queue id is learned when the socket is added
// or wakes the instance (not while the setting is off), and a spin that
// brought no event forgets it, so the next wait sleeps at once.
unsigned int queue_spins;
int spin_poll(struct napi_instance *napi, int budget) {
  queue_spins++;
  napi_complete_done(napi, 0);
  return 0;
}

void t_epoll_busy_poll(struct ktest *t) {
  select_scene ss(t);
  KT_ASSERT_TRUE(t, ss);
  scene &s = ss.s;
  long sfd = syscall(NR_SOCKET, 2, 2, 0);  // AF_INET, SOCK_DGRAM
  long ep = syscall(NR_EPOLL_CREATE1, 0);
  KT_ASSERT_TRUE(t, sfd >= 0 && ep >= 0);
  int err;
  struct socket *sock = sock_from_file(file_at((int)sfd), &err);
  KT_ASSERT_TRUE(t, sock != nullptr);
  static struct napi_instance n;
  n = {};
  netif_napi_add(init_net.loopback_dev, &n, spin_poll, NAPI_POLL_WEIGHT);
  napi_enable(&n);
  sock->sk->napi_id = n.busy_poll_id;
  const struct epoll_event ev = {POLLIN, 7};
  unsigned long uev = s.copy(&ev, sizeof(ev)), out = s.area(2 * sizeof(ev));
  queue_spins = 0;
  KT_EXPECT_EQ(t, syscall(NR_EPOLL_CTL, ep, 1, sfd, uev), 0l);  // added with the setting off
  KT_EXPECT_EQ(t, syscall(NR_EPOLL_WAIT, ep, out, 2, 5), 0l);
  sysctl_net_busy_poll = 1000;
  KT_EXPECT_EQ(t, syscall(NR_EPOLL_WAIT, ep, out, 2, 5), 0l);
  KT_EXPECT_EQ(t, queue_spins, 0u);

  // Added again with it on: the wait spins, then forgets the queue.
  KT_EXPECT_EQ(t, syscall(NR_EPOLL_CTL, ep, 2, sfd, uev), 0l);
  KT_EXPECT_EQ(t, syscall(NR_EPOLL_CTL, ep, 1, sfd, uev), 0l);
  KT_EXPECT_EQ(t, syscall(NR_EPOLL_WAIT, ep, out, 2, 5), 0l);
  unsigned int spun = queue_spins;
  KT_EXPECT_GE(t, spun, 2u);
  KT_EXPECT_EQ(t, syscall(NR_EPOLL_WAIT, ep, out, 2, 5), 0l);
  KT_EXPECT_EQ(t, queue_spins, spun);

  // A wake-up from the socket teaches the queue again.
  sock->sk->data_ready(sock->sk);
  KT_EXPECT_EQ(t, syscall(NR_EPOLL_WAIT, ep, out, 2, 5), 0l);
  KT_EXPECT_GT(t, queue_spins, spun);
  sysctl_net_busy_poll = 0;
  sock->sk->napi_id = 0;
  napi_disable(&n);
  netif_napi_del(&n);
}

// A sleeping select wakes for a wake-up whose key matches what it waits
// for, and not for another.
struct waker_run {
  struct task_struct *sleeper;
  poll_file::record *r;
  int polls_after_other_key;
};

void waker(void *arg) {
  auto *w = (waker_run *)arg;
  task_test::wait_asleep(w->sleeper, TASK_INTERRUPTIBLE);
  __wake_up(&w->r->wait, 0x1, 0, (void *)(unsigned long)POLLOUT);
  task_test::run_others(5);
  w->polls_after_other_key = w->r->polls;
  poll_file::ready(w->r, POLLIN);
}

void t_select_wakeup(struct ktest *t) {
  select_scene ss(t);
  KT_ASSERT_TRUE(t, ss);
  static poll_file::record r;
  poll_file::init(&r);
  int pf = poll_file::open_fd(&r);
  KT_ASSERT_GE(t, pf, 0);
  unsigned long in = ss.bitmap(pf);
  waker_run w = {current_task, &r, -1};
  toyfs::background bg;
  bg.start(waker, &w);
  KT_EXPECT_EQ(t, syscall(NR_SELECT, pf + 1, in, 0, 0, 0), 1l);
  bg.wait();
  KT_EXPECT_EQ(t, w.polls_after_other_key, 1);
  KT_EXPECT_EQ(t, r.polls, 2);
  KT_EXPECT_EQ(t, r.registrations, 1);
  KT_EXPECT_FALSE(t, waitqueue_active(&r.wait));
}

// Timeouts: slept through and written back as 0 in each form, a zero one
// left alone, invalid ones refused; the sticky-timeouts personality keeps
// the caller's value.
void t_timeout_write_back(struct ktest *t) {
  select_scene ss(t);
  KT_ASSERT_TRUE(t, ss);
  scene &s = ss.s;
  static poll_file::record r;
  poll_file::init(&r);
  int pf = poll_file::open_fd(&r);
  KT_ASSERT_GE(t, pf, 0);
  unsigned long fds = ss.record(pf, POLLIN);
  unsigned long tm = s.area(16);
  auto &tv = s.at<struct old_timeval32>(tm);
  auto &ts32 = s.at<struct old_timespec32>(tm);
  auto &ts64 = s.at<struct user_timespec64>(tm);

  s64 t0 = ktime_get();
  tv = {0, 20000};
  KT_EXPECT_EQ(t, syscall(NR_SELECT, 0, 0, 0, 0, tm), 0l);
  KT_EXPECT_GE(t, ktime_get() - t0, 20 * NSEC_PER_MSEC);
  KT_EXPECT_TRUE(t, tv.tv_sec == 0 && tv.tv_usec == 0);
  t0 = ktime_get();
  ts64 = {0, 30 * NSEC_PER_MSEC};
  KT_EXPECT_EQ(t, syscall(NR_PSELECT6, pf + 1, ss.bitmap(pf), 0, 0, tm, 0), 0l);
  KT_EXPECT_GE(t, ktime_get() - t0, 30 * NSEC_PER_MSEC);
  KT_EXPECT_TRUE(t, ts64.tv_sec == 0 && ts64.tv_nsec == 0);
  ts32 = {0, 20 * (s32)NSEC_PER_MSEC};
  KT_EXPECT_EQ(t, syscall(NR_PPOLL_TIME32, fds, 1, tm, 0, 8), 0l);
  KT_EXPECT_TRUE(t, ts32.tv_sec == 0 && ts32.tv_nsec == 0);
  ts64 = {0, 20 * NSEC_PER_MSEC};
  KT_EXPECT_EQ(t, syscall(NR_PPOLL, fds, 1, tm, 0, 8), 0l);
  KT_EXPECT_TRUE(t, ts64.tv_sec == 0 && ts64.tv_nsec == 0);
  // A ready file returns at once with time left.
  r.mask = POLLIN;
  ts32 = {100, 0};
  KT_EXPECT_EQ(t, syscall(NR_PSELECT6_TIME32, pf + 1, ss.bitmap(pf), 0, 0, tm, 0), 1l);
  KT_EXPECT_TRUE(t, ts32.tv_sec > 0 && ts32.tv_sec <= 100);
  r.mask = 0;
  // Invalid and unreadable timeouts.
  ts64 = {0, NSEC_PER_SEC};
  KT_EXPECT_EQ(t, syscall(NR_PPOLL, fds, 1, tm, 0, 8), (long)-EINVAL);
  ts32 = {-1, 0};
  KT_EXPECT_EQ(t, syscall(NR_PSELECT6_TIME32, 0, 0, 0, 0, tm, 0), (long)-EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_PPOLL, fds, 1, call_scene::UEND - 8, 0, 8), (long)-EFAULT);
  // The signal-mask pair must be readable, and its size right.
  ts64 = {0, 0};
  KT_EXPECT_EQ(t, syscall(NR_PSELECT6, 0, 0, 0, 0, tm, call_scene::UEND - 4), (long)-EFAULT);
  unsigned long mask = s.area(8);
  u32 pair[2] = {(u32)mask, 4};
  unsigned long upair = s.copy(pair, sizeof(pair));
  KT_EXPECT_EQ(t, syscall(NR_PSELECT6, 0, 0, 0, 0, tm, upair), (long)-EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_PPOLL, fds, 1, tm, mask, 4), (long)-EINVAL);
  // Sticky timeouts: the value stays.
  unsigned int saved = current_task->personality;
  current_task->personality |= STICKY_TIMEOUTS;
  tv = {0, 20000};
  KT_EXPECT_EQ(t, syscall(NR_SELECT, 0, 0, 0, 0, tm), 0l);
  KT_EXPECT_TRUE(t, tv.tv_sec == 0 && tv.tv_usec == 20000);
  current_task->personality = saved;
}

// The restart rules, in a child that stands in for a user task and
// catches SIGUSR1, sent to itself before each call so that the first scan
// finds it pending.
struct restart_run {
  int pf;
  unsigned long fds, tm, mask_pair;
  struct old_timeval32 *tv;  // the kernel's view of tm
  struct user_timespec64 *ts;
  long poll_first, poll_again, poll_ready;
  bool armed, same_records, no_timeout;
  long timed_first, timed_second;
  s64 before_ns, after_ns, end_ns, end_again_ns;
  long select_plain, select_timed, select_sticky;
  struct old_timeval32 left;
  long pselect_interrupted, pselect_normal;
  u64 mask_before, mask_during, mask_after;
  bool restore_pending;
};
restart_run rrun;
poll_file::record rrec;

void raise_usr1(void) { send_sig(SIGUSR1, current_task, 1); }
void take_usr1(void) {
  struct signal_info info;
  dequeue_signal(current_task, ~sigmask(SIGUSR1), &info);
  recalc_sigpending();
}
s64 restart_end_ns(void) {
  auto &rp = current_task->restart.restart_poll;
  return (s64)rp.tv_sec * NSEC_PER_SEC + rp.tv_nsec;
}

int restart_body(void *) {
  ktest_user_stand_in user;
  restart_run &x = rrun;
  auto &rp = current_task->restart.restart_poll;
  x.mask_before = current_task->blocked_set;
  // poll without a timeout: -ERESTART_RESTARTBLOCK, and the restart call
  // polls the same records again.
  raise_usr1();
  x.poll_first = syscall(NR_POLL, x.fds, 1, (unsigned long)-1);
  x.armed = current_task->restart.fn != nullptr;
  x.same_records = rp.ufds == (void *)x.fds && rp.nfds == 1;
  x.no_timeout = !rp.has_timeout;
  x.poll_again = syscall(NR_RESTART);  // still pending: armed again
  take_usr1();
  poll_file::ready(&rrec, POLLIN);
  x.poll_ready = syscall(NR_RESTART);
  rrec.mask = 0;
  // poll with a timeout: the restart keeps the first end time.
  raise_usr1();
  x.before_ns = ktime_get();
  x.timed_first = syscall(NR_POLL, x.fds, 1, 300);
  x.after_ns = ktime_get();
  x.end_ns = restart_end_ns();
  take_usr1();
  x.timed_second = syscall(NR_RESTART);
  x.end_again_ns = restart_end_ns();
  // select: -ERESTARTNOHAND, with the time left written; sticky timeouts give -EINTR.
  raise_usr1();
  x.select_plain = syscall(NR_SELECT, 0, 0, 0, 0, 0);
  auto &tv = *x.tv;
  tv = {10, 0};
  x.select_timed = syscall(NR_SELECT, 0, 0, 0, 0, x.tm);
  x.left = tv;
  current_task->personality |= STICKY_TIMEOUTS;
  x.select_sticky = syscall(NR_SELECT, 0, 0, 0, 0, x.tm);
  current_task->personality &= ~STICKY_TIMEOUTS;
  // pselect leaves its temporary mask in place for the handler when it
  // asks for a restart, and puts the old one back otherwise.
  x.pselect_interrupted = syscall(NR_PSELECT6, 0, 0, 0, 0, 0, x.mask_pair);
  x.mask_during = current_task->blocked_set;
  x.restore_pending = current_task->restore_sigmask;
  user_sigmask_restore(false);
  take_usr1();
  *x.ts = {0, 0};
  x.pselect_normal = syscall(NR_PSELECT6, 0, 0, 0, 0, x.tm, x.mask_pair);
  x.mask_after = current_task->blocked_set;
  return 0;
}

void t_restarts(struct ktest *t) {
  select_scene ss(t);
  KT_ASSERT_TRUE(t, ss);
  scene &s = ss.s;
  poll_file::init(&rrec);
  rrun = {};
  rrun.pf = poll_file::open_fd(&rrec);
  KT_ASSERT_GE(t, rrun.pf, 0);
  rrun.fds = ss.record(rrun.pf, POLLIN);
  rrun.tm = s.area(16);
  rrun.tv = &s.at<struct old_timeval32>(rrun.tm);
  rrun.ts = &s.at<struct user_timespec64>(rrun.tm);
  const u64 usr2 = sigmask(SIGUSR2);
  unsigned long mask = s.copy(&usr2, sizeof(usr2));
  u32 pair[2] = {(u32)mask, 8};
  rrun.mask_pair = s.copy(pair, sizeof(pair));
  struct task_struct *p = task_test::start(restart_body, nullptr, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, task_test::reap_status(p), 0);
  task_ref_put(p);
  const restart_run &x = rrun;
  KT_EXPECT_EQ(t, x.poll_first, (long)-ERESTART_RESTARTBLOCK);
  KT_EXPECT_TRUE(t, x.armed && x.same_records && x.no_timeout);
  KT_EXPECT_EQ(t, x.poll_again, (long)-ERESTART_RESTARTBLOCK);
  KT_EXPECT_EQ(t, x.poll_ready, 1l);
  KT_EXPECT_EQ(t, x.timed_first, (long)-ERESTART_RESTARTBLOCK);
  KT_EXPECT_EQ(t, x.timed_second, 0l);
  // The end time is the first call's, seconds kept in 32 bits.
  s64 lo = x.before_ns + 300 * NSEC_PER_MSEC, hi = x.after_ns + 300 * NSEC_PER_MSEC;
  KT_EXPECT_TRUE(t, x.end_ns >= lo - NSEC_PER_SEC && x.end_ns <= hi);
  KT_EXPECT_EQ(t, x.end_again_ns, x.end_ns);
  KT_EXPECT_EQ(t, x.select_plain, (long)-ERESTARTNOHAND);
  KT_EXPECT_EQ(t, x.select_timed, (long)-ERESTARTNOHAND);
  KT_EXPECT_TRUE(t, x.left.tv_sec <= 10 && x.left.tv_sec >= 0);
  KT_EXPECT_EQ(t, x.select_sticky, (long)-EINTR);
  KT_EXPECT_EQ(t, x.pselect_interrupted, (long)-ERESTARTNOHAND);
  KT_EXPECT_EQ(t, x.mask_during, sigmask(SIGUSR2));
  KT_EXPECT_NE(t, x.mask_before, sigmask(SIGUSR2));
  KT_EXPECT_TRUE(t, x.restore_pending);
  KT_EXPECT_EQ(t, x.pselect_normal, 0l);
  KT_EXPECT_EQ(t, x.mask_after, x.mask_before);
}

// The slack of a sleep: 0.1 % of the time left, 0.5 % with positive nice,
// at most 100 ms, at least the task's timer slack; none for real-time tasks.
void t_slack(struct ktest *t) {
  struct task_struct *me = current_task;
  int saved_prio = me->active_prio, saved_nice = me->nice_prio;
  u64 saved_slack = me->timer_slack_ns;
  me->timer_slack_ns = 50000;
  struct slack_case {
    const char *what;
    s64 left_ms;
    int nice;
    u64 lo, hi;  // the remaining time moves while the case runs
  };
  static const slack_case cases[] = {
      {"10 s", 10000, 0, 9990000, 10000000},
      {"10 s, nice 5", 10000, 5, 49950000, 50000000},
      {"200 s", 200000, 0, 100000000, 100000000},
      {"30 s, nice 5", 30000, 5, 100000000, 100000000},
      {"10 ms: the timer slack", 10, 0, 50000, 50000},
      {"already passed", -5, 0, 50000, 50000},
  };
  for (const auto &c : cases) {
    me->nice_prio = 120 + c.nice;
    struct sec_nsec64 end;
    ktime_get_ts64(&end);
    end = ns_to_timespec64(sec_nsec64_to_ns(end) + c.left_ms * NSEC_PER_MSEC);
    u64 slack = select_estimate_accuracy(&end);
    if (slack < c.lo || slack > c.hi) KT_FAIL(t, "%s: %llu", c.what, slack);
  }
  me->nice_prio = saved_nice;
  struct sec_nsec64 end = {1000, 0};
  me->active_prio = 50;
  u64 rt_slack = select_estimate_accuracy(&end);
  me->active_prio = saved_prio;
  KT_EXPECT_EQ(t, rt_slack, 0ull);
  me->timer_slack_ns = saved_slack;
}

// A pidfd polls readable once its process has exited, waking a poller
// sleeping on the pid's exit queue.
int exit_after_a_while(void *) {
  task_test::fall_behind();
  return 0;
}

void t_pidfd_poll(struct ktest *t) {
  select_scene ss(t);
  KT_ASSERT_TRUE(t, ss);
  struct task_struct *p = task_test::build(0, exit_after_a_while, nullptr, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  struct file *f = pidfd_file_create(p->pid_ref, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  int fd = get_unused_fd_flags(0);
  KT_ASSERT_GE(t, fd, 0);
  fd_install((unsigned)fd, f);
  unsigned long u = ss.record(fd, POLLIN);
  KT_EXPECT_EQ(t, syscall(NR_POLL, u, 1, 0), 0l);
  task_ref_get(p);
  sched_start_new_task(p);
  KT_EXPECT_EQ(t, syscall(NR_POLL, u, 1, (unsigned long)-1), 1l);
  KT_EXPECT_EQ(t, (u16)ss.s.at<pollfd_rec>(u).revents, POLLIN);
  task_test::reap_status(p);
  task_ref_put(p);
}

const struct ktest_case select_cases[] = {
    KTEST_CASE(t_select_sets),    KTEST_CASE(t_poll_records),      KTEST_CASE(t_poll_registrations),
    KTEST_CASE(t_select_wakeup),  KTEST_CASE(t_timeout_write_back), KTEST_CASE(t_restarts),
    KTEST_CASE(t_slack),          KTEST_CASE(t_pidfd_poll),        KTEST_CASE(t_busy_poll),
    KTEST_CASE(t_epoll_busy_poll),
};

} // namespace

KTEST_SUITE(select_calls, select_cases);
