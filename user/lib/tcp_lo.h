// TCP over lo for the user test programs: sockets, a listener, a connected
// pair, one-descriptor poll, receives, writing a TCP setting, and one
// TcpExt counter of /proc/net/netstat.
#pragma once

#include "sock.h"
#include "sys.h"
#include "text.h"

namespace tcp_lo {

constexpr uint32_t LO = __builtin_bswap32(0x7f000001);
inline uint16_t be(uint16_t p) { return __builtin_bswap16(p); }

namespace nr {
constexpr long POLL = 168, SOCKET = 359, BIND = 361, CONNECT = 362, LISTEN = 363, ACCEPT4 = 364, RECVFROM = 371;
}

inline int tcp() { return (int)sys::call(nr::SOCKET, 2, 1, 0); }
inline long connect_to(int fd, uint16_t port) {
  sock::sockaddr_in sin = {2, be(port), LO, {}};
  return sys::call(nr::CONNECT, fd, (long)&sin, sizeof(sin));
}
inline int listener(uint16_t port, int backlog = 4) {
  int fd = tcp();
  sock::sockaddr_in sin = {2, be(port), LO, {}};
  if (sys::call(nr::BIND, fd, (long)&sin, sizeof(sin)) || sys::call(nr::LISTEN, fd, backlog)) return -1;
  return fd;
}
inline short poll_one(int fd, short events, int ms) {
  struct { int fd; short events, revents; } p = {fd, events, 0};
  if (sys::call(nr::POLL, (long)&p, 1, ms) < 0) return -1;
  return p.revents;
}
// A receive that does not wait (MSG_DONTWAIT), and a blocking one.
inline long recv_now(int fd, void *buf, size_t n) {
  return sys::call6(nr::RECVFROM, fd, (long)buf, (long)n, 0x40, 0, 0);
}
inline long recv_wait(int fd, void *buf, size_t n) { return sys::call6(nr::RECVFROM, fd, (long)buf, (long)n, 0, 0, 0); }

// A connected pair over lo: the client's end and the accepted one.
struct pair {
  int l = -1, c = -1, a = -1;
  explicit pair(uint16_t port) {
    l = listener(port);
    c = tcp();
    if (l < 0 || connect_to(c, port)) return;
    a = (int)sys::call(nr::ACCEPT4, l, 0, 0, 0);
  }
  ~pair() {
    int fds[] = {a, c, l};
    for (int fd : fds)
      if (fd >= 0) sys::close(fd);
  }
};

// A setting file such as /proc/sys/net/ipv4/tcp_timestamps given value:
// whether all of it was written.
inline bool write_setting(const char *path, const char *value) {
  int fd = (int)sys::open(path, 1);  // O_WRONLY
  if (fd < 0) return false;
  long n = sys::write(fd, value, text::length(value));
  sys::close(fd);
  return n == (long)text::length(value);
}

// One counter of the TcpExt lines of /proc/net/netstat (-1 when missing).
inline long tcp_ext(const char *name) {
  static char buf[8192];
  if (text::slurp("/proc/net/netstat", buf, sizeof(buf)) <= 0) return -1;
  const char *names = text::find(buf, "TcpExt: ");
  if (!names) return -1;
  const char *values = text::find(names + 1, "TcpExt: ");
  if (!values) return -1;
  names += 8;
  values += 8;
  size_t len = text::length(name);
  while (*names && *names != '\n') {
    const char *end = names;
    while (*end != ' ' && *end != '\n') end++;
    if ((size_t)(end - names) == len && text::starts(names, name)) return sys::parse_long(values);
    names = *end == ' ' ? end + 1 : end;
    while (*values != ' ' && *values != '\n') values++;
    if (*values == ' ') values++;
  }
  return -1;
}

}  // namespace tcp_lo
