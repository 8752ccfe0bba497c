// Sockets: the multiplexed call and every direct socket call.  No address
// family is registered yet, so each call is checked up to the point where
// it would need a socket: argument blocks, flag and length checks, the
// descriptor lookups, and the order in which they come.
#include "conf.h"

using namespace conf;

namespace {

enum : long {
  NR_SOCKETCALL = 102, NR_RECVMMSG_TIME32 = 337, NR_SENDMMSG = 345, NR_SOCKET = 359, NR_SOCKETPAIR = 360,
  NR_BIND = 361, NR_CONNECT = 362, NR_LISTEN = 363, NR_ACCEPT4 = 364, NR_GETSOCKOPT = 365, NR_SETSOCKOPT = 366,
  NR_GETSOCKNAME = 367, NR_GETPEERNAME = 368, NR_SENDTO = 369, NR_SENDMSG = 370, NR_RECVFROM = 371,
  NR_RECVMSG = 372, NR_SHUTDOWN = 373, NR_RECVMMSG = 417,
};

constexpr long CLOSED_FD = 900;

long socketcall(long call, const long *args) { return sc(NR_SOCKETCALL, call, (long)args); }

// The multiplexed call's numbers 1..20 and the direct slot of each.
struct call_row {
  long call;
  long nr;
  long a[6];  // FD stands for the descriptor under test
};

unsigned char buf[256];
int optlen = 4;
int addrlen = 16;
unsigned char addr[128];
struct {
  void *name;
  int namelen;
  void *iov;
  unsigned iovlen;
  void *control;
  unsigned controllen, flags;
  unsigned len;
} mmsg[2];

const call_row rows[] = {
    {2, NR_BIND, {FD, (long)addr, 16}},
    {3, NR_CONNECT, {FD, (long)addr, 16}},
    {4, NR_LISTEN, {FD, 5}},
    {5, NR_ACCEPT4, {FD, 0, 0, 0}},
    {6, NR_GETSOCKNAME, {FD, (long)addr, (long)&addrlen}},
    {7, NR_GETPEERNAME, {FD, (long)addr, (long)&addrlen}},
    {9, NR_SENDTO, {FD, (long)buf, 4, 0, 0, 0}},
    {10, NR_RECVFROM, {FD, (long)buf, 4, 0, 0, 0}},
    {11, NR_SENDTO, {FD, (long)buf, 4, 0, (long)addr, 16}},
    {12, NR_RECVFROM, {FD, (long)buf, 4, 0, (long)addr, (long)&addrlen}},
    {13, NR_SHUTDOWN, {FD, 2}},
    {14, NR_SETSOCKOPT, {FD, 1, 2, (long)buf, 4}},
    {15, NR_GETSOCKOPT, {FD, 1, 2, (long)buf, (long)&optlen}},
    {16, NR_SENDMSG, {FD, (long)&mmsg[0], 0}},
    {17, NR_RECVMSG, {FD, (long)&mmsg[0], 0}},
    {18, NR_ACCEPT4, {FD, 0, 0, 0x800}},
    {19, NR_RECVMMSG_TIME32, {FD, (long)mmsg, 2, 0, 0}},
    {19, NR_RECVMMSG, {FD, (long)mmsg, 2, 0, 0}},
    {20, NR_SENDMMSG, {FD, (long)mmsg, 2, 0}},
};

// Every call that names a descriptor: -EBADF for a closed one, -ENOTSOCK
// for a pipe, through both entries.
void descriptor_lookups() {
  int p[2];
  TAP_EXPECT_EQ(sc(42, (long)p), 0);
  for (const call_row &r : rows) {
    const long fds[2] = {CLOSED_FD, (long)p[0]};
    for (long fd : fds) {
      long a[6];
      for (int i = 0; i < 6; i++) a[i] = r.a[i] == FD ? fd : r.a[i];
      long want = fd == CLOSED_FD ? -9 : -88;
      long direct = sc(r.nr, a[0], a[1], a[2], a[3], a[4], a[5]);
      // The multiplexed recvmmsg reads its timeout in the 32-bit layout.
      long multiplexed = socketcall(r.call, a);
      if (!TAP_EXPECT_EQ(direct, want) || !TAP_EXPECT_EQ(multiplexed, want)) {
        char note[80];
        tap::format(note, sizeof(note), "# call %ld / slot %ld on descriptor %ld\n", r.call, r.nr, fd);
        sys::print(note);
      }
    }
  }
  sys::close(p[0]);
  sys::close(p[1]);
}

void multiplexer() {
  const long args[6] = {45, 1, 0, 0, 0, 0};
  TAP_EXPECT_EQ(socketcall(0, args), -22);
  TAP_EXPECT_EQ(socketcall(21, args), -22);
  TAP_EXPECT_EQ(socketcall(-1, args), -22);
  TAP_EXPECT_EQ(socketcall(1, args), -97);
  // Only the words of the call are read: a block ending right at the end
  // of a mapped page is enough for socket's three.
  long p = sc(192, 0, 8192, 3, 0x22, -1, 0);
  sc(91, p + 4096, 4096);
  long *tail = (long *)(p + 4096 - 12);
  tail[0] = 45, tail[1] = 1, tail[2] = 0;
  TAP_EXPECT_EQ(socketcall(1, tail), -97);
  // send's four words from there run into the unmapped page.
  TAP_EXPECT_EQ(socketcall(9, tail), -14);
  sc(91, p, 4096);
}

void creating() {
  const struct { long family, type; long want; } cases[] = {
      {45, 1, -97},         // beyond the family table
      {-1, 1, -97},
      {41, 1, -97},         // no such family
      {45, 11, -97},        // the family is checked first
      {40, 11, -22},        // type above 10
      {40, 0x40001, -22},   // a flag bit outside the descriptor flags
      {45, 0x80801, -97},   // non-blocking, close-on-exec: accepted flags
  };
  for (auto &c : cases) {
    TAP_EXPECT_EQ(sc(NR_SOCKET, c.family, c.type, 0), c.want);
    const long args[3] = {c.family, c.type, 0};
    TAP_EXPECT_EQ(socketcall(1, args), c.want);
  }
}

// The descriptor numbers go to the caller before any socket exists; a
// failure later gives them back.
void socketpairs() {
  int sv[2] = {-1, -1};
  TAP_EXPECT_EQ(sc(NR_SOCKETPAIR, 45, 1, 0, (long)sv), -97);
  TAP_EXPECT_TRUE(sv[0] >= 0 && sv[1] == sv[0] + 1);
  long fd = sys::open("/c/after", sys::O_RDWR | sys::O_CREAT, 0644);
  TAP_EXPECT_EQ(fd, sv[0]);
  sys::close((int)fd);
  const long args[4] = {45, 1, 0, (long)sv};
  sv[0] = sv[1] = -1;
  TAP_EXPECT_EQ(socketcall(8, args), -97);
  TAP_EXPECT_EQ(sv[0], fd);
  TAP_EXPECT_EQ(sc(NR_SOCKETPAIR, 45, 0x40001, 0, (long)sv), -22);
  // Refused before anything is written, and nothing stays allocated.
  TAP_EXPECT_EQ(sc(NR_SOCKETPAIR, 1, 1, 0, (long)unmapped()), -14);
  fd = sys::open("/c/after", sys::O_RDWR);
  TAP_EXPECT_EQ(fd, sv[0]);
  sys::close((int)fd);
}

// The order of the checks where a call makes several.
void check_order() {
  int p[2];
  sc(42, (long)p);
  // accept looks the descriptor up, then checks its flags, then the socket.
  const struct { long fd, flags, want; } accepts[] = {
      {CLOSED_FD, 0x1, -9}, {CLOSED_FD, 0x40, -9}, {p[0], 0x1, -22}, {p[0], 0x40, -22}, {p[0], 0x80800, -88},
  };
  for (auto &c : accepts) {
    TAP_EXPECT_EQ(sc(NR_ACCEPT4, c.fd, 0, 0, c.flags), c.want);
    const long acc[4] = {c.fd, 0, 0, c.flags};
    TAP_EXPECT_EQ(socketcall(18, acc), c.want);
  }
  TAP_EXPECT_EQ(sc(NR_SETSOCKOPT, CLOSED_FD, 1, 2, (long)buf, -1), -22);
  // connect copies the address before it checks for a socket file.
  TAP_EXPECT_EQ(sc(NR_CONNECT, p[0], (long)addr, 129), -22);
  TAP_EXPECT_EQ(sc(NR_CONNECT, p[0], (long)addr, -1), -22);
  TAP_EXPECT_EQ(sc(NR_CONNECT, CLOSED_FD, (long)addr, 129), -9);
  // bind looks the descriptor up first.
  TAP_EXPECT_EQ(sc(NR_BIND, p[0], (long)addr, 129), -88);
  // A timeout is read and checked first.
  struct { long sec, nsec; } bad32 = {0, 1000000000};
  struct { long long sec, nsec; } bad64 = {-1, 0};
  TAP_EXPECT_EQ(sc(NR_RECVMMSG_TIME32, CLOSED_FD, (long)mmsg, 1, 0, (long)&bad32), -22);
  TAP_EXPECT_EQ(sc(NR_RECVMMSG, CLOSED_FD, (long)mmsg, 1, 0, (long)&bad64), -22);
  const long rmm[5] = {CLOSED_FD, (long)mmsg, 1, 0, (long)&bad32};
  TAP_EXPECT_EQ(socketcall(19, rmm), -22);
  sys::close(p[0]);
  sys::close(p[1]);
}

void socket_pointers() {
  static const fault_row rows[] = {
      {NR_SOCKETCALL, {1, 0}, 1, true},
      {NR_SOCKETPAIR, {45, 1, 0, 0}, 3, true},
      {NR_RECVMMSG_TIME32, {FD, 0, 1, 0, 0}, 4, false},
      {NR_RECVMMSG, {FD, 0, 1, 0, 0}, 4, false},
  };
  CONF_FAULTS(rows);
}

const conf_case cases[] = {
    {"descriptor_lookups", descriptor_lookups, "361 362 363 364 365 366 367 368 369 370 371 372 373 337 345 417"},
    {"multiplexer", multiplexer, "102"},
    {"creating", creating, "359"},
    {"socketpairs", socketpairs, "360"},
    {"check_order", check_order, ""},
    {"socket_pointers", socket_pointers, ""},
};

}  // namespace

CONF_AREA(area_sockets, "sockets", cases);
