// Pipes, splicing, and readiness: both pipe calls, splice, tee and vmsplice,
// and the six select and poll forms.
#include "conf.h"

using namespace conf;

namespace {

enum : long {
  NR_PIPE = 42, NR_OLD_SELECT = 82, NR_SELECT = 142, NR_POLL = 168, NR_PSELECT6_TIME32 = 308,
  NR_PPOLL_TIME32 = 309, NR_SPLICE = 313, NR_TEE = 315, NR_VMSPLICE = 316, NR_PIPE2 = 331, NR_PSELECT6 = 413,
  NR_PPOLL = 414,
};
constexpr short POLLIN = 1, POLLOUT = 4, POLLNVAL = 0x20;

// Matches the kernel's 8-byte record. The caller fills fd and events, and the kernel overwrites
// revents on each successful poll.
struct pollfd {
  int fd;
  short events, revents;
};

void pipes() {
  int p[2] = {-1, -1};
  TAP_EXPECT_EQ(sc(NR_PIPE, (long)p), 0);
  TAP_EXPECT_EQ(sys::write(p[1], "abc", 3), 3);
  char buf[8] = {};
  TAP_EXPECT_EQ(sys::read(p[0], buf, 8), 3);
  // Each end works in one direction only, so writing to the read end is a bad descriptor.
  TAP_EXPECT_EQ(sys::write(p[0], "x", 1), -9);
  int q[2];
  // O_NONBLOCK makes the read of the empty pipe below return -11; without it the read would wait
  // forever, as this process holds the write end itself.
  TAP_EXPECT_EQ(sc(NR_PIPE2, (long)q, O_NONBLOCK | sys::O_CLOEXEC), 0);
  TAP_EXPECT_EQ(sys::read(q[0], buf, 1), -11);
  TAP_EXPECT_EQ(sc(NR_PIPE2, (long)q, 0x1), -22);
  sys::close(p[0]);
  // No reader: EPIPE (SIGPIPE is ignored here).
  sc(48, 13, 1);
  TAP_EXPECT_EQ(sys::write(p[1], "x", 1), -32);
}

// The steps share pipes a and b, and each read must empty its pipe before the next step, since
// later reads ask for 8 bytes and expect exactly 4.
void splicing() {
  write_file("/c/src", "0123456789");
  long in = sys::open("/c/src", sys::O_RDONLY);
  int a[2], b[2];
  sc(NR_PIPE, (long)a);
  sc(NR_PIPE, (long)b);
  long long off = 3;
  // With off at 3, four bytes "3456" go into the pipe and off moves to 7.
  TAP_EXPECT_EQ(sc(NR_SPLICE, in, (long)&off, a[1], 0, 4, 0), 4);
  TAP_EXPECT_EQ(off, 7);
  // Ten bytes are asked for but a holds four, so four are duplicated into b.
  TAP_EXPECT_EQ(sc(NR_TEE, a[0], b[1], 10, 0), 4);
  char buf[8] = {};
  TAP_EXPECT_EQ(sys::read(b[0], buf, 8), 4);
  TAP_EXPECT_TRUE(mem_eq(buf, "3456", 4));
  TAP_EXPECT_EQ(sys::read(a[0], buf, 8), 4);  // tee left it in place
  long out = sys::open("/c/dst", sys::O_RDWR | sys::O_CREAT, 0644);
  TAP_EXPECT_EQ(sc(NR_SPLICE, in, 0, out, 0, 4, 0), -22);  // neither end a pipe
  TAP_EXPECT_EQ(sc(NR_SPLICE, in, (long)&off, a[1], 0, 4, 0x100), -22);
  TAP_EXPECT_EQ(sc(NR_TEE, a[0], a[1], 4, 0), -22);  // a pipe to itself
  struct { const void *base; unsigned long len; } iov = {"vmsp", 4};
  TAP_EXPECT_EQ(sc(NR_VMSPLICE, a[1], (long)&iov, 1, 0), 4);
  TAP_EXPECT_EQ(sys::read(a[0], buf, 8), 4);
  TAP_EXPECT_TRUE(mem_eq(buf, "vmsp", 4));
  TAP_EXPECT_EQ(sc(NR_VMSPLICE, a[1], (long)&iov, 1, 0x10), -22);
  // The source file is open but is not a pipe, which this call reports as -9.
  TAP_EXPECT_EQ(sc(NR_VMSPLICE, in, (long)&iov, 1, 0), -9);
}

void polling() {
  int p[2];
  sc(NR_PIPE, (long)p);
  pollfd fds[3] = {{p[0], POLLIN, 0}, {p[1], POLLOUT, 0}, {99, POLLIN, 0}};
  TAP_EXPECT_EQ(sc(NR_POLL, (long)fds, 3, 0), 2);  // writable, and the bad descriptor
  TAP_EXPECT_EQ(fds[0].revents, 0);
  TAP_EXPECT_EQ(fds[1].revents, POLLOUT);
  TAP_EXPECT_EQ(fds[2].revents, POLLNVAL);
  // This byte is never read, so p[0] stays readable and the later calls all rely on that.
  sys::write(p[1], "x", 1);
  TAP_EXPECT_EQ(sc(NR_POLL, (long)fds, 1, 1000), 1);
  TAP_EXPECT_EQ(fds[0].revents, POLLIN);
  struct { long long sec, nsec; } ts = {0, 0};
  TAP_EXPECT_EQ(sc(NR_PPOLL, (long)fds, 1, (long)&ts, 0, 8), 1);
  // A negative nanosecond count is refused even though the descriptor is ready.
  ts.nsec = -1;
  TAP_EXPECT_EQ(sc(NR_PPOLL, (long)fds, 1, (long)&ts, 0, 8), -22);
  struct { long sec, nsec; } ts32 = {0, 0};
  TAP_EXPECT_EQ(sc(NR_PPOLL_TIME32, (long)fds, 1, (long)&ts32, 0, 8), 1);
  unsigned long long mask = 0;
  TAP_EXPECT_EQ(sc(NR_PPOLL, (long)fds, 1, 0, (long)&mask, 4), -22);  // wrong mask size
  // The array has three entries, so the count has to be refused before the entries are read;
  // otherwise the error would be a fault.
  TAP_EXPECT_EQ(sc(NR_POLL, (long)fds, 0x10000000, 0), -22);

  // One bit stands for one descriptor: descriptor 3 gives 1 << 3 = 8. A single 32-bit word is
  // enough only while both descriptors are below 32. The result 2 below counts the set bits over
  // both sets.
  unsigned long rd = 1ul << p[0], wr = 1ul << p[1];
  struct { long sec, usec; } tv = {0, 0};
  TAP_EXPECT_EQ(sc(NR_SELECT, p[1] + 1, (long)&rd, (long)&wr, 0, (long)&tv), 2);
  TAP_EXPECT_EQ(rd, 1ul << p[0]);
  TAP_EXPECT_EQ(sc(NR_SELECT, -1, 0, 0, 0, (long)&tv), -22);
  // Descriptor 30 is not open, and the count 31 is the smallest that includes it. Unlike poll,
  // which flags the one entry, select fails as a whole.
  unsigned long bad = 1ul << 30;
  TAP_EXPECT_EQ(sc(NR_SELECT, 31, (long)&bad, 0, 0, (long)&tv), -9);
  // The call overwrites its sets with what is ready, so rd is set anew before each of the
  // following forms.
  rd = 1ul << p[0];
  // The old form takes a single pointer to a block holding all five arguments.
  struct { long n; unsigned long *in, *out, *ex; void *tvp; } sel = {p[0] + 1, &rd, nullptr, nullptr, &tv};
  TAP_EXPECT_EQ(sc(NR_OLD_SELECT, (long)&sel), 1);
  rd = 1ul << p[0];
  struct { long long sec, nsec; } t6 = {0, 0};
  TAP_EXPECT_EQ(sc(NR_PSELECT6, p[0] + 1, (long)&rd, 0, 0, (long)&t6, 0), 1);
  rd = 1ul << p[0];
  struct { long sec, nsec; } t6_32 = {0, 0};
  TAP_EXPECT_EQ(sc(NR_PSELECT6_TIME32, p[0] + 1, (long)&rd, 0, 0, (long)&t6_32, 0), 1);
  // Valid nanoseconds end at 999999999, so this is the first value past the range.
  t6.nsec = 1000000000;
  TAP_EXPECT_EQ(sc(NR_PSELECT6, p[0] + 1, (long)&rd, 0, 0, (long)&t6, 0), -22);
}

// The counts are chosen so that the kernel must use the address: one entry for poll, eight
// descriptors for select. With zero there would be nothing to read. The last field is false where
// the call accepts a null pointer, as for splice's offset or a select set.
void pipe_pointers() {
  static const fault_row rows[] = {
      {NR_PIPE, {0}, 0, true},
      {NR_PIPE2, {0, 0}, 0, true},
      {NR_SPLICE, {FD, 0, PIPE_W, 0, 1, 0}, 1, false},
      {NR_VMSPLICE, {PIPE_W, 0, 1, 0}, 1, true},
      {NR_POLL, {0, 1, 0}, 0, true},
      {NR_PPOLL, {0, 1, 0, 0, 8}, 0, true},
      {NR_PPOLL_TIME32, {0, 1, 0, 0, 8}, 0, true},
      {NR_SELECT, {8, 0, 0, 0, 0}, 1, false},
      {NR_OLD_SELECT, {0}, 0, true},
      {NR_PSELECT6, {8, 0, 0, 0, 0, 0}, 1, false},
      {NR_PSELECT6_TIME32, {8, 0, 0, 0, 0, 0}, 1, false},
  };
  CONF_FAULTS(rows);
}

// The numbers follow the order in which a case is about its calls, not their size; pipe_pointers
// repeats calls that the other cases already list.
const conf_case cases[] = {
    {"pipes", pipes, "42 331"},
    {"splicing", splicing, "313 315 316"},
    {"polling", polling, "168 414 309 142 82 413 308"},
    {"pipe_pointers", pipe_pointers, ""},
};

}  // namespace

CONF_AREA(area_pipes, "pipes", cases);
