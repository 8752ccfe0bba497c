// io_uring's file, path, miscellaneous and socket requests from user
// space: sync, range sync, allocation, advice, open and the extended open,
// close, extended status, epoll control, splice and tee, and send,
// receive, message send and receive, accept and connect over local
// sockets.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"
#include "uring_ring.h"

namespace {

using text::contains;

using namespace uring;

enum : long { NR_UNLINK = 10, NR_DUP = 41, NR_SETRLIMIT = 75, NR_GETRLIMIT = 191, NR_EPOLL_CREATE1 = 329, NR_SOCKETPAIR_CALL = 360, NR_SOCKET = 359, NR_BIND = 361, NR_LISTEN = 363 };

cqe_t submit_wait(ring *r) {
  cqe_t c;
  enter(r->fd, 1, 0, 0);
  wait_cqe(r, &c);
  return c;
}

long file_size(int fd) { return sys::call(NR_LSEEK, fd, 0, 2); }

void syncs_and_allocation() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 8), 0)) return;
  int f = (int)sys::open("/u/ops-sync", 0x42 | 0x200, 0644);
  sys::write(f, "hello", 5);
  struct row {
    u8 op;
    int fd;
    u64 off, addr;
    u32 len, op_flags;
    int res;
  };
  const row rows[] = {
      {OP_FSYNC, f, 0, 0, 0, 0, 0},            // the whole file
      {OP_FSYNC, f, 0, 0, 5, 1, 0},            // data only
      {OP_FSYNC, f, 0, 0, 0, 2, -22},          // an unknown flag
      {OP_FSYNC, f, 0, 8, 0, 0, -22},          // addr must be 0
      {OP_FSYNC, -1, 0, 0, 0, 0, -9},          // no file
      {OP_SYNC_FILE_RANGE, f, 0, 0, 5, 0, 0},
      {OP_FALLOCATE, f, 0, 8192, 0, 0, 0},     // 8192 bytes from 0
      {OP_FADVISE, f, 0, 0, 0, 2, 0},          // sequential: inline
      {OP_FADVISE, f, 0, 0, 0, 4, 0},          // will-need: in a worker
      {OP_FADVISE, f, 0, 8, 0, 2, -22},
  };
  for (const row &w : rows) {
    sqe_t *s = get_sqe(&r, w.op, 1, w.fd);
    s->off = w.off;
    s->addr = w.addr;
    s->len = w.len;
    s->op_flags = w.op_flags;
    TAP_EXPECT_EQ(submit_wait(&r).res, w.res);
  }
  TAP_EXPECT_EQ(file_size(f), 8192);
  char *area = (char *)sys::call6(NR_MMAP2, 0, 2 * P, PROT_RW, 0x22, -1, 0);
  area[0] = 7;
  const struct {
    u64 addr;
    int res;
  } madv[] = {{(u64)(unsigned long)area, 0}, {(u64)(unsigned long)area + 1, -22}};
  for (auto &m : madv) {
    sqe_t *s = get_sqe(&r, OP_MADVISE, 2);
    s->addr = m.addr;
    s->len = P;
    s->op_flags = 4;  // don't need
    TAP_EXPECT_EQ(submit_wait(&r).res, m.res);
  }
  TAP_EXPECT_EQ(area[0], 0);  // dropped, reads back zero
  sys::close(f);
  ring_exit(&r);
  // Polled rings take none of these.
  if (!TAP_EXPECT_EQ(ring_init(&r, 4, SETUP_IOPOLL), 0)) return;
  f = (int)sys::open("/u/ops-sync", 2);
  get_sqe(&r, OP_FSYNC, 1, f);
  TAP_EXPECT_EQ(submit_wait(&r).res, -22);
  get_sqe(&r, OP_NOP, 1);
  TAP_EXPECT_EQ(submit_wait(&r).res, -22);
  sys::close(f);
  ring_exit(&r);
}

struct how_t {
  u64 flags, mode, resolve, extra;
};

void opens_closes_statx() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 8), 0)) return;
  sqe_t *s = get_sqe(&r, OP_OPENAT, 1, -100);
  s->addr = (u64)(unsigned long)"/u/ops-open";
  s->op_flags = 0x42;  // O_RDWR | O_CREAT
  s->len = 0600;
  int fd = submit_wait(&r).res;
  TAP_EXPECT_GE(fd, 0);
  TAP_EXPECT_EQ(sys::write(fd, "0123456789", 10), 10);
  s = get_sqe(&r, OP_OPENAT, 1, -100);
  s->addr = (u64)(unsigned long)"/u/missing";
  TAP_EXPECT_EQ(submit_wait(&r).res, -2);
  s = get_sqe(&r, OP_OPENAT, 1, 0);
  s->addr = (u64)(unsigned long)"/u/ops-open";
  s->flags = F_FIXED;
  TAP_EXPECT_EQ(submit_wait(&r).res, -9);
  static how_t how;
  const struct {
    u64 extra;
    u32 size;
    int res;
  } hows[] = {{1, 32, -7}, {0, 16, -22}, {0, 32, 0}, {0, 24, 0}};
  for (auto &h : hows) {
    how = {2, 0, 0, h.extra};
    s = get_sqe(&r, OP_OPENAT2, 2, -100);
    s->addr = (u64)(unsigned long)"/u/ops-open";
    s->off = (u64)(unsigned long)&how;
    s->len = h.size;
    int res = submit_wait(&r).res;
    if (h.res)
      TAP_EXPECT_EQ(res, h.res);
    else if (TAP_EXPECT_GE(res, 0))
      sys::close(res);
  }
  // The open runs in a worker, but its descriptor stays below the
  // submitter's open-file limit: with the limit at the lowest free number
  // there is none to give.
  {
    struct { unsigned long cur, max; } lim, low;
    sys::call(NR_GETRLIMIT, 7, (long)&lim);  // RLIMIT_NOFILE
    int probe = (int)sys::call(NR_DUP, 0);
    sys::close(probe);
    low = {(unsigned long)probe, lim.max};
    TAP_EXPECT_EQ(sys::call(NR_SETRLIMIT, 7, (long)&low), 0);
    s = get_sqe(&r, OP_OPENAT, 1, -100);
    s->addr = (u64)(unsigned long)"/u/ops-open";
    int res = submit_wait(&r).res;
    sys::call(NR_SETRLIMIT, 7, (long)&lim);
    TAP_EXPECT_EQ(res, -24);  // EMFILE
    if (res >= 0) sys::close(res);
  }
  // Extended status of the new file.
  static unsigned char stx[256];
  s = get_sqe(&r, OP_STATX, 3, -100);
  s->addr = (u64)(unsigned long)"/u/ops-open";
  s->len = 0x7ff;
  s->off = (u64)(unsigned long)stx;
  TAP_EXPECT_EQ(submit_wait(&r).res, 0);
  TAP_EXPECT_EQ(*(u64 *)(stx + 40), 10ull);  // stx_size
  // The descriptor itself with an empty path.
  memset(stx, 0, sizeof(stx));
  s = get_sqe(&r, OP_STATX, 3, fd);
  s->addr = (u64)(unsigned long)"";
  s->op_flags = 0x1000;  // AT_EMPTY_PATH
  s->len = 0x200;        // STATX_SIZE
  s->off = (u64)(unsigned long)stx;
  TAP_EXPECT_EQ(submit_wait(&r).res, 0);
  TAP_EXPECT_EQ(*(u64 *)(stx + 40), 10ull);
  // The empty-path flag names the descriptor only for an empty path: a
  // name is looked up, relative to the descriptor (a file, so not a
  // directory) or from the root, where the unlinked name is gone.
  int gone = (int)sys::open("/u/ops-gone", 0x42, 0600);
  sys::call(NR_UNLINK, (long)"/u/ops-gone");
  const struct {
    const char *path;
    u32 flags;
    int res;
  } names[] = {
      {"", 0x1000, 0},
      {"", 0, -2},
      {"ops-gone", 0x1000, -20},
      {"/u/ops-gone", 0x1000, -2},
      {"/u/ops-open", 0x1000, 0},
  };
  for (auto &n : names) {
    s = get_sqe(&r, OP_STATX, 3, gone);
    s->addr = (u64)(unsigned long)n.path;
    s->op_flags = n.flags;
    s->off = (u64)(unsigned long)stx;
    TAP_EXPECT_EQ(submit_wait(&r).res, n.res);
  }
  sys::close(gone);
  s = get_sqe(&r, OP_STATX, 3, -100);
  s->addr = (u64)(unsigned long)"/u/ops-open";
  s->len = 0x80000000u;
  s->off = (u64)(unsigned long)stx;
  TAP_EXPECT_EQ(submit_wait(&r).res, -22);
  // Closes.
  struct {
    int fd;
    u8 flags;
    int res;
  } closes[] = {{fd, 0, 0}, {fd, 0, -9}, {r.fd, 0, -9}, {3, F_FIXED, -9}};
  for (auto &c : closes) {
    get_sqe(&r, OP_CLOSE, 4, c.fd)->flags = c.flags;
    TAP_EXPECT_EQ(submit_wait(&r).res, c.res);
  }
  TAP_EXPECT_EQ(sys::write(fd, "x", 1), -9);
  ring_exit(&r);
}

void epoll_control() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 8), 0)) return;
  int ep = (int)sys::call(NR_EPOLL_CREATE1, 0);
  int p[2];
  sys::call(NR_PIPE, (long)p);
  static struct __attribute__((packed)) {
    u32 events;
    u64 data;
  } ev = {1, 77};
  struct {
    u32 op;
    int res;
  } rows[] = {{1, 0}, {1, -17}, {3, 0}, {2, 0}, {2, -2}, {9, -22}};
  for (auto &w : rows) {
    sqe_t *s = get_sqe(&r, OP_EPOLL_CTL, 1, ep);
    s->len = w.op;
    s->off = (u64)p[0];
    s->addr = (u64)(unsigned long)&ev;
    TAP_EXPECT_EQ(submit_wait(&r).res, w.res);
  }
  sqe_t *s = get_sqe(&r, OP_EPOLL_CTL, 1, ep);
  s->len = 1;
  s->off = (u64)p[0];
  s->addr = 0xc0000000ull;
  TAP_EXPECT_EQ(submit_wait(&r).res, -14);
  sys::close(ep);
  sys::close(p[0]);
  sys::close(p[1]);
  ring_exit(&r);
}

void splice_and_tee() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 8), 0)) return;
  int f = (int)sys::open("/u/ops-splice", 0x42 | 0x200, 0644);
  int a[2], b[2];
  sys::call(NR_PIPE, (long)a);
  sys::call(NR_PIPE, (long)b);
  sys::write(a[1], "spliced", 7);
  // Tee copies without consuming, splice moves into the file at offset 3.
  sqe_t *s = get_sqe(&r, OP_TEE, 1, b[1]);
  s->splice_fd_in = a[0];
  s->len = 7;
  TAP_EXPECT_EQ(submit_wait(&r).res, 7);
  s = get_sqe(&r, OP_SPLICE, 2, f);
  s->splice_fd_in = a[0];
  s->addr = ~0ull;
  s->off = 3;
  s->len = 7;
  TAP_EXPECT_EQ(submit_wait(&r).res, 7);
  char buf[16] = {};
  TAP_EXPECT_EQ(sys::read(b[0], buf, 16), 7);
  TAP_EXPECT_EQ(file_size(f), 10);
  struct {
    int in;
    u32 flags, len;
    u64 addr, off;
    u8 op;
    int res;
  } rows[] = {
      {a[0], 0, 0, ~0ull, 0, OP_SPLICE, 0},             // nothing to move: no file is touched
      {-1, 0, 4, ~0ull, 0, OP_SPLICE, -9},
      {a[0], 0x10, 4, ~0ull, 0, OP_SPLICE, -22},        // an unknown flag
      {a[0], 0, 4, 1, 0, OP_TEE, -22},                  // tee takes no offsets
  };
  for (auto &w : rows) {
    s = get_sqe(&r, w.op, 3, w.op == OP_TEE ? b[1] : f);
    s->splice_fd_in = w.in;
    s->op_flags = w.flags;
    s->len = w.len;
    s->addr = w.addr;
    s->off = w.off;
    TAP_EXPECT_EQ(submit_wait(&r).res, w.res);
  }
  // A registered input.
  int regs[1] = {a[0]};
  TAP_EXPECT_EQ(reg(r.fd, 2, regs, 1), 0);
  sys::write(a[1], "xyz", 3);
  s = get_sqe(&r, OP_SPLICE, 4, b[1]);
  s->splice_fd_in = 0;
  s->op_flags = 0x80000000u;
  s->addr = ~0ull;
  s->off = ~0ull;
  s->len = 3;
  TAP_EXPECT_EQ(submit_wait(&r).res, 3);
  TAP_EXPECT_EQ(sys::read(b[0], buf, 16), 3);
  TAP_EXPECT_TRUE(buf[0] == 'x' && buf[2] == 'z');
  sys::close(f);
  ring_exit(&r);
}

struct msghdr32 {
  void *name;
  int namelen;
  void *iov;
  u32 iovlen;
  void *control;
  u32 controllen;
  u32 flags;
};
struct iovec32 {
  void *base;
  unsigned long len;
};

void make_pair(int sv[2]) { sys::call(NR_SOCKETPAIR_CALL, 1, 1, 0, (long)sv); }  // AF_UNIX, SOCK_STREAM

void sends_and_receives() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 8), 0)) return;
  int sv[2];
  make_pair(sv);
  static char in[64];
  prep_rw(&r, OP_SEND, 1, sv[0], (void *)"hello", 5, 0);
  TAP_EXPECT_EQ(submit_wait(&r).res, 5);
  prep_rw(&r, OP_RECV, 2, sv[1], in, sizeof(in), 0);
  TAP_EXPECT_EQ(submit_wait(&r).res, 5);
  TAP_EXPECT_TRUE(in[0] == 'h' && in[4] == 'o');
  // An empty socket: the receive waits for readiness and completes with the data.
  prep_rw(&r, OP_RECV, 3, sv[1], in, sizeof(in), 0);
  TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), 1);
  TAP_EXPECT_EQ(cq_ready(&r), 0u);
  TAP_EXPECT_EQ(sys::write(sv[0], "late", 4), 4);
  cqe_t c;
  TAP_EXPECT_EQ(wait_cqe(&r, &c), 0);
  TAP_EXPECT_EQ(c.res, 4);
  TAP_EXPECT_TRUE(in[0] == 'l');
  // Message forms with two vectors each.
  static char a[3] = {'a', 'b', 'c'}, b[4] = {'d', 'e', 'f', 'g'}, x[2], y[8];
  iovec32 sv_iov[2] = {{a, 3}, {b, 4}}, rv_iov[2] = {{x, 2}, {y, 8}};
  msghdr32 sm = {nullptr, 0, sv_iov, 2, nullptr, 0, 0}, rm = {nullptr, 0, rv_iov, 2, nullptr, 0, 0};
  prep_rw(&r, OP_SENDMSG, 4, sv[0], &sm, 0, 0);
  TAP_EXPECT_EQ(submit_wait(&r).res, 7);
  prep_rw(&r, OP_RECVMSG, 5, sv[1], &rm, 0, 0);
  TAP_EXPECT_EQ(submit_wait(&r).res, 7);
  TAP_EXPECT_TRUE(x[0] == 'a' && x[1] == 'b' && y[0] == 'c' && y[4] == 'g');
  // Deferred forms import the header at preparation (a link makes them so).
  prep_rw(&r, OP_SENDMSG, 6, sv[0], &sm, 0, 0)->flags = F_ASYNC;
  TAP_EXPECT_EQ(submit_wait(&r).res, 7);
  rm.iovlen = 2;
  prep_rw(&r, OP_RECVMSG, 7, sv[1], &rm, 0, 0)->flags = F_ASYNC;
  TAP_EXPECT_EQ(submit_wait(&r).res, 7);
  // Ancillary data on a send is refused.
  static char ctl[16];
  msghdr32 cm = {nullptr, 0, sv_iov, 1, ctl, 16, 0};
  prep_rw(&r, OP_SENDMSG, 8, sv[0], &cm, 0, 0);
  TAP_EXPECT_EQ(submit_wait(&r).res, -22);
  // Refusals at preparation and a file that is no socket.
  int p[2];
  sys::call(NR_PIPE, (long)p);
  struct {
    u8 op;
    int fd;
    u64 off;
    u16 ioprio;
    int res;
  } rows[] = {{OP_SEND, sv[0], 1, 0, -22}, {OP_RECV, sv[1], 0, 1, -22}, {OP_SEND, p[1], 0, 0, -88}};
  for (auto &w : rows) {
    sqe_t *s = prep_rw(&r, w.op, 9, w.fd, in, 4, w.off);
    s->ioprio = w.ioprio;
    TAP_EXPECT_EQ(submit_wait(&r).res, w.res);
  }
  // A short receive with MSG_WAITALL posts its count and fails the chain.
  sys::write(sv[0], "1234", 4);
  sys::close(sv[0]);
  sqe_t *s = prep_rw(&r, OP_RECV, 10, sv[1], in, 10, 0);
  s->op_flags = 0x100;
  s->flags = F_LINK;
  get_sqe(&r, OP_NOP, 11);
  TAP_EXPECT_EQ(enter(r.fd, 2, 2, GETEVENTS), 2);
  int res[16] = {};
  TAP_EXPECT_TRUE(collect(&r, 2, res));
  TAP_EXPECT_EQ(res[10], 4);
  TAP_EXPECT_EQ(res[11], -125);
  sys::close(sv[1]);
  sys::close(p[0]);
  sys::close(p[1]);
  ring_exit(&r);
}

void receives_into_provided_buffers() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 8), 0)) return;
  int sv[2];
  make_pair(sv);
  static char bufs[4][32];
  sqe_t *s = get_sqe(&r, OP_PROVIDE_BUFFERS, 1, 4);
  s->addr = (u64)(unsigned long)bufs;
  s->len = 32;
  s->off = 0;
  s->buf_index = 3;
  TAP_EXPECT_EQ(submit_wait(&r).res, 4);
  sys::write(sv[0], "pick", 4);
  s = prep_rw(&r, OP_RECV, 2, sv[1], nullptr, 100, 0);
  s->flags = F_BUFSEL;
  s->buf_index = 3;
  cqe_t c = submit_wait(&r);
  TAP_EXPECT_EQ(c.res, 4);
  TAP_EXPECT_EQ(c.flags, (3u << 16) | 1);
  TAP_EXPECT_TRUE(bufs[3][0] == 'p');
  // A header with one vector takes a buffer for that vector's length.
  static char unused[8];
  iovec32 one[2] = {{unused, 8}, {unused, 8}};
  msghdr32 m = {nullptr, 0, one, 1, nullptr, 0, 0};
  sys::write(sv[0], "message", 7);
  s = prep_rw(&r, OP_RECVMSG, 3, sv[1], &m, 0, 0);
  s->flags = F_BUFSEL;
  s->buf_index = 3;
  c = submit_wait(&r);
  TAP_EXPECT_EQ(c.res, 7);
  TAP_EXPECT_EQ(c.flags, (2u << 16) | 1);
  TAP_EXPECT_TRUE(bufs[2][0] == 'm' && bufs[2][6] == 'e');
  m.iovlen = 2;  // two vectors cannot pick one buffer
  s = prep_rw(&r, OP_RECVMSG, 4, sv[1], &m, 0, 0);
  s->flags = F_BUFSEL | F_ASYNC;
  s->buf_index = 3;
  TAP_EXPECT_EQ(submit_wait(&r).res, -22);
  sys::close(sv[0]);
  sys::close(sv[1]);
  ring_exit(&r);
}

void accepts_and_connects() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 8), 0)) return;
  int lfd = (int)sys::call(NR_SOCKET, 1, 1, 0);
  static struct {
    unsigned short family;
    char path[16];
  } addr = {1, {0, 'k', '8', '8', 'a', 'c', 'c'}};
  const int alen = 2 + 7;
  TAP_EXPECT_EQ(sys::call(NR_BIND, lfd, (long)&addr, alen), 0);
  TAP_EXPECT_EQ(sys::call(NR_LISTEN, lfd, 4), 0);
  static struct {
    unsigned short family;
    char path[108];
  } peer;
  static int peer_len;
  peer_len = sizeof(peer);
  sqe_t *s = get_sqe(&r, OP_ACCEPT, 1, lfd);
  s->addr = (u64)(unsigned long)&peer;
  s->off = (u64)(unsigned long)&peer_len;
  s->op_flags = 0x80000;  // O_CLOEXEC on the new descriptor
  TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), 1);  // waits for a connection
  TAP_EXPECT_EQ(cq_ready(&r), 0u);
  int cfd = (int)sys::call(NR_SOCKET, 1, 1, 0);
  s = get_sqe(&r, OP_CONNECT, 2, cfd);
  s->addr = (u64)(unsigned long)&addr;
  s->off = alen;
  TAP_EXPECT_EQ(enter(r.fd, 1, 2, GETEVENTS), 1);
  int res[16] = {};
  TAP_EXPECT_TRUE(collect(&r, 2, res));
  TAP_EXPECT_EQ(res[2], 0);
  TAP_EXPECT_GE(res[1], 0);
  TAP_EXPECT_EQ(peer.family, 1);
  TAP_EXPECT_EQ(sys::write(cfd, "via", 3), 3);
  char got[4] = {};
  TAP_EXPECT_EQ(sys::read(res[1], got, 3), 3);
  TAP_EXPECT_TRUE(got[0] == 'v' && got[2] == 'a');
  // Refusals: an address too long, fields that must be 0.
  int other = (int)sys::call(NR_SOCKET, 1, 1, 0);
  struct {
    u8 op;
    int fd;
    u64 off;
    u32 len;
    int res;
  } rows[] = {{OP_CONNECT, other, 200, 0, -22}, {OP_CONNECT, other, alen, 1, -22}, {OP_ACCEPT, lfd, 0, 1, -22}};
  for (auto &w : rows) {
    s = get_sqe(&r, w.op, 3, w.fd);
    s->addr = (u64)(unsigned long)&addr;
    s->off = w.off;
    s->len = w.len;
    TAP_EXPECT_EQ(submit_wait(&r).res, w.res);
  }
  sys::close(res[1]);
  sys::close(cfd);
  sys::close(other);
  sys::close(lfd);
  ring_exit(&r);
}

long nanosleep_ms(long ms) {
  struct {
    long sec, nsec;
  } t = {ms / 1000, (ms % 1000) * 1000000};
  return sys::call(sys::NR_NANOSLEEP, (long)&t, 0);
}

// Waits (bounded) until the thread sleeps and asks for a wake-up.
bool wait_need_wakeup(ring *r) {
  for (int i = 0; i < 300; i++) {
    if (*r->sq_flags & 1) return true;
    nanosleep_ms(10);
  }
  return false;
}

void polling_thread() {
  ring r;
  params_t p;
  memset(&p, 0, sizeof(p));
  p.flags = SETUP_SQPOLL;
  p.sq_thread_idle = 10;  // ms
  if (!TAP_EXPECT_EQ(ring_init_params(&r, 4, &p), 0)) return;
  // Published entries are consumed without an enter call that submits.
  get_sqe(&r, OP_NOP, 1);
  cqe_t c;
  TAP_EXPECT_EQ(wait_cqe(&r, &c), 0);
  TAP_EXPECT_EQ(c.user_data, 1ull);
  // Idle: the thread sleeps with SQ_NEED_WAKEUP set and consumes nothing until woken.
  TAP_EXPECT_TRUE(wait_need_wakeup(&r));
  u32 head = *r.sq_head;
  get_sqe(&r, OP_NOP, 2);
  nanosleep_ms(30);
  TAP_EXPECT_EQ(*r.sq_head, head);
  TAP_EXPECT_EQ(enter(r.fd, 0, 0, 2), 0);  // ENTER_SQ_WAKEUP
  TAP_EXPECT_EQ(wait_cqe(&r, &c), 0);
  TAP_EXPECT_EQ(c.user_data, 2ull);
  // Files only from the registered table; reads use the creator's memory.
  int f = (int)sys::open("/u/ops-sq", 0x42 | 0x200, 0644);
  sys::write(f, "polled", 6);
  static char buf[8];
  prep_rw(&r, OP_READ, 3, f, buf, 6, 0);
  enter(r.fd, 1, 0, 2);
  TAP_EXPECT_EQ(wait_cqe(&r, &c), 0);
  TAP_EXPECT_EQ(c.res, -9);
  int regs[1] = {f};
  TAP_EXPECT_EQ(reg(r.fd, 2, regs, 1), 0);
  prep_rw(&r, OP_READ, 4, 0, buf, 6, 0)->flags = F_FIXED;
  enter(r.fd, 1, 0, 2);
  TAP_EXPECT_EQ(wait_cqe(&r, &c), 0);
  TAP_EXPECT_EQ(c.res, 6);
  TAP_EXPECT_TRUE(buf[0] == 'p' && buf[5] == 'd');
  // Handed to a worker by the thread, which has no descriptor table.
  buf[0] = 0;
  prep_rw(&r, OP_READ, 4, 0, buf, 6, 0)->flags = F_FIXED | F_ASYNC;
  enter(r.fd, 1, 0, 2);
  TAP_EXPECT_EQ(wait_cqe(&r, &c), 0);
  TAP_EXPECT_EQ(c.res, 6);
  TAP_EXPECT_TRUE(buf[0] == 'p');
  // Accept, connect and opens are refused on such rings.
  const u8 refused[] = {OP_ACCEPT, OP_CONNECT, OP_OPENAT, OP_CLOSE};
  for (u8 op : refused) {
    get_sqe(&r, op, 5, 0)->flags = op == OP_OPENAT || op == OP_CLOSE ? 0 : F_FIXED;
    enter(r.fd, 1, 0, 2);
    TAP_EXPECT_EQ(wait_cqe(&r, &c), 0);
    TAP_EXPECT_EQ(c.res, op == OP_CLOSE ? -9 : -22);
  }
  char info[256];
  char path[48];
  tap::format(path, sizeof(path), "/proc/self/fdinfo/%d", r.fd);
  long i = sys::open(path, 0);
  long n = sys::read((int)i, info, sizeof(info) - 1);
  sys::close((int)i);
  info[n > 0 ? n : 0] = 0;
  TAP_EXPECT_TRUE(contains(info, "SqThreadCpu:\t0\n"));
  TAP_EXPECT_TRUE(!contains(info, "SqThread:\t-1"));
  sys::close(f);
  ring_exit(&r);
}

void shared_polling_thread() {
  ring a, b;
  if (!TAP_EXPECT_EQ(ring_init(&a, 4, SETUP_SQPOLL), 0)) return;
  // Attaching needs a ring that has a thread, and an open descriptor.
  struct {
    u32 flags, wq_fd;
    long res;
  } rows[] = {{SETUP_SQPOLL | SETUP_ATTACH, 999, -6}, {SETUP_SQPOLL | SETUP_ATTACH, 0, -22},
              {SETUP_ATTACH, 999, -9}, {SETUP_SQPOLL | SETUP_SQ_AFF, 0, 0}};
  for (auto &w : rows) {
    params_t p;
    memset(&p, 0, sizeof(p));
    p.flags = w.flags;
    p.wq_fd = w.wq_fd;
    p.sq_thread_cpu = 1;  // only processor 0 exists
    long fd = setup(4, &p);
    TAP_EXPECT_EQ(fd, w.flags & SETUP_SQ_AFF ? -22 : w.res);
    if (fd >= 0) sys::close((int)fd);
  }
  params_t p;
  memset(&p, 0, sizeof(p));
  p.flags = SETUP_SQPOLL | SETUP_ATTACH;
  p.wq_fd = (u32)a.fd;
  if (!TAP_EXPECT_EQ(ring_init_params(&b, 4, &p), 0)) return;
  cqe_t c;
  get_sqe(&a, OP_NOP, 1);
  get_sqe(&b, OP_NOP, 2);
  enter(a.fd, 0, 0, 2);
  TAP_EXPECT_EQ(wait_cqe(&a, &c), 0);
  TAP_EXPECT_EQ(c.user_data, 1ull);
  TAP_EXPECT_EQ(wait_cqe(&b, &c), 0);
  TAP_EXPECT_EQ(c.user_data, 2ull);
  // Closing one leaves the thread serving the other.
  ring_exit(&a);
  get_sqe(&b, OP_NOP, 3);
  enter(b.fd, 0, 0, 2);
  TAP_EXPECT_EQ(wait_cqe(&b, &c), 0);
  TAP_EXPECT_EQ(c.user_data, 3ull);
  ring_exit(&b);
}

struct kaction {
  void *handler;
  unsigned long flags;
  void *restorer;
  unsigned long long mask;
};
void on_usr1(int) {}

// A polled ring with a polling thread: the thread reaps, and the enter call
// waits for completions as on any ring, ending on a signal its mask lets in.
void polled_ring_with_thread_waits() {
  ring r;
  params_t p;
  memset(&p, 0, sizeof(p));
  p.flags = SETUP_SQPOLL | SETUP_IOPOLL;
  p.sq_thread_idle = 10;  // ms
  if (!TAP_EXPECT_EQ(ring_init_params(&r, 4, &p), 0)) return;
  enum : long { NR_KILL = 37, NR_RT_SIGACTION = 174, NR_RT_SIGPROCMASK = 175, SIGUSR1 = 10 };
  kaction a = {(void *)on_usr1, 0, nullptr, 0}, old_a;
  sys::call(NR_RT_SIGACTION, SIGUSR1, (long)&a, (long)&old_a, 8);
  unsigned long long usr1 = 1ull << (SIGUSR1 - 1), none = 0, old_mask = 0;
  sys::call(NR_RT_SIGPROCMASK, 0, (long)&usr1, (long)&old_mask, 8);  // blocked, then made pending
  sys::call(NR_KILL, sys::call(sys::NR_GETPID), SIGUSR1);
  // Nothing in flight: the wait for one completion ends with -EINTR.
  TAP_EXPECT_EQ(sys::call6(NR_ENTER, r.fd, 0, 1, 1, (long)&none, 8), -4);
  TAP_EXPECT_EQ(cq_ready(&r), 0u);
  sys::call(NR_RT_SIGPROCMASK, 2, (long)&old_mask, 0, 8);
  sys::call(NR_RT_SIGACTION, SIGUSR1, (long)&old_a, 0, 8);
  ring_exit(&r);
}

int unprivileged_sqpoll(void *) {
  if (sys::call(213, 1000) != 0) return 10;  // setuid32
  params_t p;
  memset(&p, 0, sizeof(p));
  p.flags = SETUP_SQPOLL;
  return setup(4, &p) == -1 ? 0 : 11;
}

// A read of an empty local socket waits for readiness and is issued again
// by the polling thread, which borrows the creator's memory for it.
void polling_thread_readiness_retry() {
  ring r;
  params_t p;
  memset(&p, 0, sizeof(p));
  p.flags = SETUP_SQPOLL;
  if (!TAP_EXPECT_EQ(ring_init_params(&r, 4, &p), 0)) return;
  int fds[2] = {-1, -1};
  make_pair(fds);
  if (!TAP_EXPECT_GE(fds[0], 0)) return;
  TAP_EXPECT_EQ(reg(r.fd, 2, fds, 1), 0);
  static char buf[8];
  prep_rw(&r, OP_READ, 1, 0, buf, 5, 0)->flags = F_FIXED;
  enter(r.fd, 0, 0, 2);  // ENTER_SQ_WAKEUP
  while (__atomic_load_n(r.sq_head, __ATOMIC_ACQUIRE) != 1) nanosleep_ms(1);
  TAP_EXPECT_EQ(cq_ready(&r), 0u);
  sys::write(fds[1], "ready", 5);
  cqe_t c;
  TAP_EXPECT_EQ(wait_cqe(&r, &c), 0);
  TAP_EXPECT_EQ(c.user_data, 1ull);
  TAP_EXPECT_EQ(c.res, 5);
  TAP_EXPECT_TRUE(buf[0] == 'r' && buf[4] == 'y');
  sys::close(fds[0]);
  sys::close(fds[1]);
  ring_exit(&r);
}

void polling_thread_needs_admin() { TAP_EXPECT_EQ(sys::run_child(unprivileged_sqpoll, nullptr), 0); }

const tap::test_case cases[] = {
    {"syncs_and_allocation", syncs_and_allocation},
    {"opens_closes_statx", opens_closes_statx},
    {"epoll_control", epoll_control},
    {"splice_and_tee", splice_and_tee},
    {"sends_and_receives", sends_and_receives},
    {"receives_into_provided_buffers", receives_into_provided_buffers},
    {"accepts_and_connects", accepts_and_connects},
    {"polling_thread", polling_thread},
    {"shared_polling_thread", shared_polling_thread},
    {"polling_thread_needs_admin", polling_thread_needs_admin},
    {"polled_ring_with_thread_waits", polled_ring_with_thread_waits},
    {"polling_thread_readiness_retry", polling_thread_readiness_retry},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::mount_fresh("proc", "/proc", 0555);
  sys::mount_fresh("tmpfs", "/u", 0755);
  tap::run("uring_ops", cases, sizeof(cases) / sizeof(cases[0]));
}
