// TCP connections over lo from user space: non-blocking connect, refused
// and unreachable connects, the resets of close with unread data and of
// SO_LINGER {1, 0}, half-close through CLOSE-WAIT, a full accept queue in
// ListenOverflows, and the SYN's options following "tcp_timestamps".
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/tcp_lo.h"
#include "../lib/text.h"

namespace {

using sys::call;
using sock::sockaddr_in;

enum : long {
  NR_FCNTL = 55, NR_SOCKET = 359, NR_ACCEPT4 = 364, NR_GETSOCKOPT = 365, NR_SETSOCKOPT = 366, NR_SENDTO = 369,
  NR_SHUTDOWN = 373,
};
constexpr int AF_INET = 2, SOCK_RAW = 3, IPPROTO_TCP = 6, IPPROTO_ICMP = 1, SOL_SOCKET = 1,
              SO_ERROR = 4, SO_LINGER = 13, F_SETFL = 4, O_NONBLOCK = 0x800, MSG_DONTWAIT = 0x40,
              MSG_NOSIGNAL = 0x4000, SHUT_WR = 1;
constexpr short POLLOUT = 4, POLLERR = 8, POLLHUP = 16;
constexpr long EINPROGRESS = 115, EISCONN = 106, ECONNREFUSED = 111, ECONNRESET = 104, EHOSTUNREACH = 113,
               EPIPE = 32, EAGAIN = 11;

using tcp_lo::connect_to;
using tcp_lo::listener;
using tcp_lo::LO;
using tcp_lo::pair;
using tcp_lo::poll_one;
using tcp_lo::recv_now;
using tcp_lo::recv_wait;
using tcp_lo::tcp;
using tcp_lo::tcp_ext;
using tcp_lo::write_setting;

int so_error(int fd) {
  int v = -1, len = 4;
  call(NR_GETSOCKOPT, fd, SOL_SOCKET, SO_ERROR, (long)&v, (long)&len);
  return v;
}
long send_now(int fd, const void *buf, size_t n) {
  return sys::call6(NR_SENDTO, fd, (long)buf, (long)n, MSG_DONTWAIT | MSG_NOSIGNAL, 0, 0);
}

// ---- cases ----------------------------------------------------------------------------------------

// A non-blocking connect is in progress, then writable with no error, then connected.
void nonblocking_connect() {
  int l = listener(5400);
  int c = tcp();
  TAP_EXPECT_EQ(call(NR_FCNTL, c, F_SETFL, O_NONBLOCK), 0);
  long r = connect_to(c, 5400);
  TAP_EXPECT_TRUE(r == -EINPROGRESS || r == 0);
  TAP_EXPECT_EQ(poll_one(c, POLLOUT, 30000) & POLLOUT, POLLOUT);
  TAP_EXPECT_EQ(so_error(c), 0);
  // The call after completion reports it; any later one finds the socket connected.
  if (r == -EINPROGRESS) TAP_EXPECT_EQ(connect_to(c, 5400), 0);
  TAP_EXPECT_EQ(connect_to(c, 5400), -EISCONN);
  sys::close(c);
  sys::close(l);
}

// A closed port refuses: blocking connect at once, non-blocking through SO_ERROR.
void refused() {
  int c = tcp();
  TAP_EXPECT_EQ(connect_to(c, 5401), -ECONNREFUSED);
  sys::close(c);
  c = tcp();
  call(NR_FCNTL, c, F_SETFL, O_NONBLOCK);
  long r = connect_to(c, 5401);
  TAP_EXPECT_TRUE(r == -EINPROGRESS || r == -ECONNREFUSED);
  if (r == -EINPROGRESS) {
    TAP_EXPECT_TRUE(poll_one(c, POLLOUT, 30000) & (POLLERR | POLLHUP));
    TAP_EXPECT_EQ(so_error(c), (int)ECONNREFUSED);
  }
  sys::close(c);
}

// close() with a byte never read resets the peer (and counts it); SO_LINGER
// {1, 0} resets even with nothing unread.
void close_resets() {
  const struct {
    const char *name;
    bool unread, linger_zero;
    const char *counter;
  } cases[] = {{"unread byte", true, false, "TCPAbortOnClose"}, {"linger 0", false, true, "TCPAbortOnData"}};
  uint16_t port = 5410;
  for (const auto &c : cases) {
    pair p(++port);
    TAP_EXPECT_GE(p.a, 0);
    char b = 'x';
    if (c.unread) {
      TAP_EXPECT_EQ(send_now(p.c, &b, 1), 1);
      TAP_EXPECT_EQ(poll_one(p.a, 1, 30000) & 1, 1);
    }
    if (c.linger_zero) {
      int lg[2] = {1, 0};
      TAP_EXPECT_EQ(call(NR_SETSOCKOPT, p.a, SOL_SOCKET, SO_LINGER, (long)lg, sizeof(lg)), 0);
    }
    long before = tcp_ext(c.counter);
    sys::close(p.a);
    p.a = -1;
    long r = recv_wait(p.c, &b, 1);
    if (r != -ECONNRESET) {
      sys::print(c.name);
      sys::print(": no reset\n");
    }
    TAP_EXPECT_EQ(r, -ECONNRESET);
    TAP_EXPECT_EQ(tcp_ext(c.counter) - before, 1);
  }
}

// shutdown(SHUT_WR) on one end puts the other in CLOSE-WAIT (it reads end
// of file, may still send); its own SHUT_WR there sends the FIN back.
void half_close() {
  pair p(5420);
  TAP_EXPECT_GE(p.a, 0);
  char buf[8];
  TAP_EXPECT_EQ(call(NR_SHUTDOWN, p.c, SHUT_WR), 0);
  TAP_EXPECT_EQ(recv_wait(p.a, buf, sizeof(buf)), 0);
  TAP_EXPECT_EQ(send_now(p.a, "late", 4), 4);
  TAP_EXPECT_EQ(recv_wait(p.c, buf, sizeof(buf)), 4);
  TAP_EXPECT_EQ(send_now(p.c, "x", 1), -EPIPE);
  TAP_EXPECT_EQ(call(NR_SHUTDOWN, p.a, SHUT_WR), 0);
  TAP_EXPECT_EQ(recv_wait(p.c, buf, sizeof(buf)), 0);
  TAP_EXPECT_EQ(send_now(p.a, "x", 1), -EPIPE);
}

// Two connections fill the accept queue of a listener with backlog 1; a
// third, non-blocking, is left waiting: returned, or -1.
int fill_queue(int l, uint16_t port, int held[2]) {
  for (int i = 0; i < 2; i++) {
    held[i] = tcp();
    if (connect_to(held[i], port)) return -1;
  }
  int c = tcp();
  call(NR_FCNTL, c, F_SETFL, O_NONBLOCK);
  if (connect_to(c, port) != -EINPROGRESS) {
    sys::close(c);
    return -1;
  }
  return c;
}

// A full accept queue refuses the next handshake and counts it in
// ListenOverflows; its client waits in SYN-SENT.
void listen_overflows() {
  int l = listener(5430, 1);
  long before = tcp_ext("ListenOverflows");
  int held[2] = {-1, -1};
  int c = fill_queue(l, 5430, held);
  TAP_EXPECT_GE(c, 0);
  // The third SYN is refused when lo's receive work takes it, which a busy
  // guest may put off: once lo has settled it has been.
  sock::lo_settle();
  TAP_EXPECT_EQ(poll_one(c, POLLOUT, 100), 0);
  TAP_EXPECT_GE(tcp_ext("ListenOverflows") - before, 1);
  // The queued connections are still there to take.
  for (int i = 0; i < 2; i++) {
    int a = (int)call(NR_ACCEPT4, l, 0, 0, 0);
    TAP_EXPECT_GE(a, 0);
    sys::close(a);
  }
  int fds[] = {c, held[0], held[1], l};
  for (int fd : fds) sys::close(fd);
}

uint16_t csum(const uint8_t *p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (uint32_t)(p[i] << 8 | p[i + 1]);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (uint16_t)~s;
}

// The next SYN (without ACK) a raw TCP socket saw: its IP and TCP headers.
bool seen_syn(int raw, uint8_t *hdr, unsigned *tcp_len) {
  static uint8_t buf[2048];
  for (int tries = 0; tries < 64; tries++) {
    long n = recv_now(raw, buf, sizeof(buf));
    if (n == -EAGAIN) {
      poll_one(raw, 1, 30000);
      continue;
    }
    if (n < 40) return false;
    unsigned ihl = (buf[0] & 15) * 4;
    const uint8_t *th = buf + ihl;
    if ((th[13] & 0x12) != 0x02) continue;
    for (unsigned i = 0; i < 28; i++) hdr[i] = buf[i < 20 ? i : ihl + i - 20];
    *tcp_len = (th[12] >> 4) * 4;
    return true;
  }
  return false;
}

// A SYN left unanswered (the listener's queue is full) meets an ICMP host
// unreachable quoting it: the connect fails with EHOSTUNREACH.
void host_unreachable() {
  int raw = (int)call(NR_SOCKET, AF_INET, SOCK_RAW, IPPROTO_TCP);
  int icmp = (int)call(NR_SOCKET, AF_INET, SOCK_RAW, IPPROTO_ICMP);
  TAP_EXPECT_GE(raw, 0);
  TAP_EXPECT_GE(icmp, 0);
  int l = listener(5440, 1);
  int held[2] = {-1, -1};
  for (int i = 0; i < 2; i++) {
    held[i] = tcp();
    TAP_EXPECT_EQ(connect_to(held[i], 5440), 0);
  }
  char drain[2048];
  while (recv_now(raw, drain, sizeof(drain)) > 0) {
  }
  int c2 = tcp();
  call(NR_FCNTL, c2, F_SETFL, O_NONBLOCK);
  TAP_EXPECT_EQ(connect_to(c2, 5440), -EINPROGRESS);
  uint8_t quoted[28];
  unsigned tcp_len = 0;
  TAP_EXPECT_TRUE(seen_syn(raw, quoted, &tcp_len));
  uint8_t msg[8 + 28] = {3, 1};  // destination unreachable, host
  for (unsigned i = 0; i < 28; i++) msg[8 + i] = quoted[i];
  uint16_t sum = csum(msg, sizeof(msg));
  msg[2] = (uint8_t)(sum >> 8);
  msg[3] = (uint8_t)sum;
  sockaddr_in to = {AF_INET, 0, LO, {}};
  TAP_EXPECT_EQ(sys::call6(NR_SENDTO, icmp, (long)msg, sizeof(msg), 0, (long)&to, sizeof(to)), (long)sizeof(msg));
  TAP_EXPECT_TRUE(poll_one(c2, POLLOUT, 30000) & (POLLERR | POLLHUP));
  TAP_EXPECT_EQ(so_error(c2), (int)EHOSTUNREACH);
  int fds[] = {c2, held[0], held[1], l, icmp, raw};
  for (int fd : fds) sys::close(fd);
}

// "tcp_timestamps" decides whether the SYN carries the timestamp option:
// MSS, SACK permitted and window scale take 12 bytes, timestamps 8 more.
void syn_timestamps() {
  const char *path = "/proc/sys/net/ipv4/tcp_timestamps";
  const struct {
    const char *value;
    unsigned tcp_len;
  } cases[] = {{"0\n", 32}, {"1\n", 40}};
  int raw = (int)call(NR_SOCKET, AF_INET, SOCK_RAW, IPPROTO_TCP);
  int l = listener(5450, 8);
  TAP_EXPECT_GE(raw, 0);
  for (const auto &c : cases) {
    TAP_EXPECT_TRUE(write_setting(path, c.value));
    char drain[2048];
    while (recv_now(raw, drain, sizeof(drain)) > 0) {
    }
    int s = tcp();
    TAP_EXPECT_EQ(connect_to(s, 5450), 0);
    uint8_t hdr[28];
    unsigned tcp_len = 0;
    TAP_EXPECT_TRUE(seen_syn(raw, hdr, &tcp_len));
    TAP_EXPECT_EQ(tcp_len, c.tcp_len);
    int a = (int)call(NR_ACCEPT4, l, 0, 0, 0);
    sys::close(s);
    if (a >= 0) sys::close(a);
  }
  sys::close(l);
  sys::close(raw);
}

const tap::test_case cases[] = {
    {"nonblocking_connect", nonblocking_connect},
    {"refused", refused},
    {"close_resets", close_resets},
    {"half_close", half_close},
    {"listen_overflows", listen_overflows},
    {"host_unreachable", host_unreachable},
    {"syn_timestamps", syn_timestamps},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::mount_fresh("proc", "/proc", 0555);
  sock::lo_up();
  tap::run("tcp_conn", cases, sizeof(cases) / sizeof(cases[0]));
}
