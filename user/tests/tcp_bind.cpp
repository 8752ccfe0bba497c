// TCP sockets over lo before any connection: bind with SO_REUSEADDR and
// SO_REUSEPORT (per user), bind(0) and listen picking ports in the local
// range, getsockname, and accept on a listener with nothing queued.
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::call;

enum : long {
  NR_FCNTL = 55, NR_SETRESUID32 = 208, NR_SOCKET = 359, NR_BIND = 361, NR_LISTEN = 363, NR_ACCEPT4 = 364,
  NR_SETSOCKOPT = 366, NR_GETSOCKNAME = 367, NR_IOCTL = 54,
};
constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_STREAM = 1, SOL_SOCKET = 1, SO_REUSEADDR = 2, SO_REUSEPORT = 15,
              SO_RCVTIMEO = 20, F_SETFL = 4, O_NONBLOCK = 0x800;

struct sockaddr_in {
  uint16_t family;
  uint16_t port;
  uint32_t addr;
  uint8_t zero[8];
};

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return __builtin_bswap32((a << 24) | (b << 16) | (c << 8) | d);
}
constexpr uint32_t LO = ip(127, 0, 0, 1), LO2 = ip(127, 0, 0, 2), ANY = 0;
uint16_t be(uint16_t p) { return __builtin_bswap16(p); }

int tcp() { return (int)call(NR_SOCKET, AF_INET, SOCK_STREAM, 0); }
long setint(int fd, int name, int v) { return call(NR_SETSOCKOPT, fd, SOL_SOCKET, name, (long)&v, 4); }
long bind_to(int fd, uint32_t addr, uint16_t port) {
  sockaddr_in sin = {AF_INET, be(port), addr, {}};
  return call(NR_BIND, fd, (long)&sin, sizeof(sin));
}
int local_port(int fd) {
  sockaddr_in sin = {};
  int len = sizeof(sin);
  if (call(NR_GETSOCKNAME, fd, (long)&sin, (long)&len) < 0) return -1;
  return be(sin.port);
}

// ---- cases ----------------------------------------------------------------------------------------

void reuseaddr_pairs() {
  const struct {
    int reuse1, reuse2;
    uint32_t addr1, addr2;
    bool first_listens;
    long want;  // the second bind's result
  } cases[] = {
      {1, 1, LO, LO, false, 0},
      {1, 1, LO, LO, true, -98},   // the clash once one listens
      {1, 1, ANY, LO, true, -98},  // the wildcard covers every address
      {1, 1, LO, LO2, true, 0},
      {0, 1, LO, LO, false, -98},
      {1, 0, ANY, LO, false, -98},
  };
  for (auto &c : cases) {
    int a = tcp(), b = tcp();
    TAP_EXPECT_GE(a, 0);
    TAP_EXPECT_GE(b, 0);
    setint(a, SO_REUSEADDR, c.reuse1);
    setint(b, SO_REUSEADDR, c.reuse2);
    TAP_EXPECT_EQ(bind_to(a, c.addr1, 5100), 0);
    if (c.first_listens) TAP_EXPECT_EQ(call(NR_LISTEN, a, 4), 0);
    TAP_EXPECT_EQ(bind_to(b, c.addr2, 5100), c.want);
    sys::close(b);
    sys::close(a);
  }
  // Closing the owners frees the port.
  int c = tcp();
  TAP_EXPECT_EQ(bind_to(c, LO, 5100), 0);
  sys::close(c);
}

int other_user_binds(void *) {
  if (call(NR_SETRESUID32, 1001, 1001, 1001)) return 10;
  int fd = tcp();
  setint(fd, SO_REUSEPORT, 1);
  long r = bind_to(fd, LO, 5200);
  return r == -98 ? 0 : 11;
}

void reuseport_by_user() {
  int a = tcp(), b = tcp();
  TAP_EXPECT_EQ(setint(a, SO_REUSEPORT, 1), 0);
  TAP_EXPECT_EQ(setint(b, SO_REUSEPORT, 1), 0);
  TAP_EXPECT_EQ(bind_to(a, LO, 5200), 0);
  TAP_EXPECT_EQ(bind_to(b, LO, 5200), 0);
  TAP_EXPECT_EQ(call(NR_LISTEN, a, 4), 0);
  // Another user's socket does not join them.
  int status = sys::run_child(other_user_binds, nullptr);
  TAP_EXPECT_EQ(status, 0);
  // Nor does a socket that did not ask for port reuse.
  int c = tcp();
  TAP_EXPECT_EQ(bind_to(c, LO, 5200), -98);
  sys::close(c);
  sys::close(b);
  sys::close(a);
}

void ephemeral_ports() {
  // bind(0): a port of the local range; the first pass takes odd offsets from 32768.
  for (int i = 0; i < 6; i++) {
    int fd = tcp();
    TAP_EXPECT_EQ(bind_to(fd, LO, 0), 0);
    int port = local_port(fd);
    TAP_EXPECT_TRUE(port >= 32768 && port <= 60999);
    TAP_EXPECT_EQ((port - 32768) & 1, 1);
    sys::close(fd);
  }
  // listen on an unbound socket picks a port too.
  int fd = tcp();
  TAP_EXPECT_EQ(call(NR_LISTEN, fd, 4), 0);
  int port = local_port(fd);
  TAP_EXPECT_TRUE(port >= 32768 && port <= 60999);
  // A second bind on a bound socket is refused.
  TAP_EXPECT_EQ(bind_to(fd, LO, 0), -22);
  sys::close(fd);
}

void listen_and_accept() {
  int fd = tcp();
  // accept needs a listener.
  TAP_EXPECT_EQ(call(NR_ACCEPT4, fd, 0, 0, 0), -22);
  TAP_EXPECT_EQ(bind_to(fd, LO, 5300), 0);
  TAP_EXPECT_EQ(call(NR_LISTEN, fd, 8), 0);
  TAP_EXPECT_EQ(call(NR_LISTEN, fd, 16), 0);  // listening again only changes the backlog
  TAP_EXPECT_EQ(local_port(fd), 5300);
  // Nothing queued: a non-blocking accept returns at once, a blocking one after its receive timeout.
  TAP_EXPECT_EQ(call(NR_FCNTL, fd, F_SETFL, O_NONBLOCK), 0);
  TAP_EXPECT_EQ(call(NR_ACCEPT4, fd, 0, 0, 0), -11);
  TAP_EXPECT_EQ(call(NR_FCNTL, fd, F_SETFL, 0), 0);
  long tv[2] = {0, 50000};
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, (long)tv, sizeof(tv)), 0);
  TAP_EXPECT_EQ(call(NR_ACCEPT4, fd, 0, 0, 0), -11);
  // A second listener on the same address and port is refused.
  int other = tcp();
  TAP_EXPECT_EQ(bind_to(other, LO, 5300), -98);
  sys::close(other);
  sys::close(fd);
  // IPv6 stream sockets exist beside them.
  int s6 = (int)call(NR_SOCKET, AF_INET6, SOCK_STREAM, 0);
  TAP_EXPECT_GE(s6, 0);
  if (s6 >= 0) sys::close(s6);
}

const tap::test_case cases[] = {
    {"reuseaddr_pairs", reuseaddr_pairs},
    {"reuseport_by_user", reuseport_by_user},
    {"ephemeral_ports", ephemeral_ports},
    {"listen_and_accept", listen_and_accept},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  sock::lo_up();
  tap::run("tcp_bind", cases, sizeof(cases) / sizeof(cases[0]));
}
