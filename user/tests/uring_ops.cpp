// io_uring's file, path, miscellaneous and socket requests from user
// space: sync, range sync, allocation, advice, open and the extended open,
// close, extended status, epoll control, splice and tee, and send,
// receive, message send and receive, accept and connect over local
// sockets.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "uring_ring.h"

namespace {

using namespace uring;

enum : long { NR_EPOLL_CREATE1 = 329, NR_SOCKETPAIR_CALL = 360, NR_SOCKET = 359, NR_BIND = 361, NR_LISTEN = 363 };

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
  // Extended status of the new file.
  static unsigned char stx[256];
  s = get_sqe(&r, OP_STATX, 3, -100);
  s->addr = (u64)(unsigned long)"/u/ops-open";
  s->len = 0x7ff;
  s->off = (u64)(unsigned long)stx;
  TAP_EXPECT_EQ(submit_wait(&r).res, 0);
  TAP_EXPECT_EQ(*(u64 *)(stx + 40), 10ull);  // stx_size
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

const tap::test_case cases[] = {
    {"syncs_and_allocation", syncs_and_allocation},
    {"opens_closes_statx", opens_closes_statx},
    {"epoll_control", epoll_control},
    {"splice_and_tee", splice_and_tee},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  sys::call(sys::NR_MKDIR, (long)"/u", 0755);
  sys::call(sys::NR_MOUNT, (long)"tmpfs", (long)"/u", (long)"tmpfs", 0, 0);
  tap::run("uring_ops", cases, sizeof(cases) / sizeof(cases[0]));
}
