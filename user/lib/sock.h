// The socket records the user test programs hand to the kernel (an IPv4
// and an IPv6 address, a link-layer address, a scatter element, a message
// header and a control message's head, a classic filter program, in the
// i386 layout), and bringing lo up for the programs that talk over it.
#pragma once

#include "sys.h"

namespace sock {

struct sockaddr_in {
  uint16_t family;
  uint16_t port;
  uint32_t addr;
  uint8_t zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);
struct sockaddr_in6 {
  uint16_t family;
  uint16_t port;
  uint32_t flowinfo;
  uint8_t addr[16];
  uint32_t scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);
// A link-layer (packet socket) address.
struct sockaddr_ll {
  uint16_t family;
  uint16_t protocol;
  int ifindex;
  uint16_t hatype;
  uint8_t pkttype, halen;
  uint8_t addr[8];
};
static_assert(sizeof(sockaddr_ll) == 20);
struct iovec {
  void *base;
  size_t len;
};
static_assert(sizeof(iovec) == 8);
struct msghdr {
  void *name;
  int namelen;
  iovec *iov;
  size_t iovlen;
  void *control;
  size_t controllen;
  unsigned flags;
};
static_assert(sizeof(msghdr) == 28);
// The head of a control message; its data follows at the next 4-byte boundary.
struct cmsghdr {
  uint32_t len;
  int level;
  int type;
};
static_assert(sizeof(cmsghdr) == 12);
// A classic filter instruction and a program of them, as SO_ATTACH_FILTER
// and the other classic-program options read them.
struct sock_filter {
  uint16_t code;
  uint8_t jt, jf;
  uint32_t k;
};
static_assert(sizeof(sock_filter) == 8);
struct sock_fprog {
  uint16_t len;
  const sock_filter *filter;
};
static_assert(sizeof(sock_fprog) == 8);

// lo up through an interface request on a local socket: its flags read,
// the up flag added and written back; a failure is printed.
inline void lo_up() {
  constexpr long NR_IOCTL = 54, NR_SOCKET = 359;
  constexpr long SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914;
  int fd = (int)sys::call(NR_SOCKET, 1, 2, 0);
  struct { char name[16]; uint16_t flags; uint8_t pad[14]; } r = {{'l', 'o'}, 0, {}};
  sys::call(NR_IOCTL, fd, SIOCGIFFLAGS, (long)&r);
  r.flags |= 1;
  if (sys::call(NR_IOCTL, fd, SIOCSIFFLAGS, (long)&r)) sys::print("lo did not come up\n");
  sys::close(fd);
}

// The index of a network interface, from /sys/class/net/NAME/ifindex; -errno when it cannot be read.
inline long ifindex_from_sysfs(const char *name) {
  char path[64] = "/sys/class/net/", text[16] = {};
  size_t n = 15;
  for (size_t i = 0; name[i] && n < sizeof(path) - 9; i++) path[n++] = name[i];
  for (const char *tail = "/ifindex"; *tail; tail++) path[n++] = *tail;
  path[n] = 0;
  long fd = sys::open(path, sys::O_RDONLY);
  if (fd < 0) return fd;
  long got = sys::read((int)fd, text, sizeof(text) - 1);
  sys::close((int)fd);
  long v = 0;
  for (long i = 0; i < got && text[i] >= '0' && text[i] <= '9'; i++) v = v * 10 + (text[i] - '0');
  return v;
}

// A UDP socket bound to 127.0.0.1:port (in a port-reuse group when asked) whose receives give up after 20 s,
// a generous bound on a datagram that must come; -1 when the bind fails.
inline int udp_on_lo(uint16_t port, bool reuse = false) {
  constexpr long NR_SOCKET = 359, NR_BIND = 361, NR_SETSOCKOPT = 366;
  constexpr long SOL_SOCKET = 1, SO_REUSEPORT = 15, SO_RCVTIMEO = 20;
  int fd = (int)sys::call(NR_SOCKET, 2, 2, 0);
  int one = 1;
  if (reuse) sys::call(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_REUSEPORT, (long)&one, sizeof(one));
  sockaddr_in a = {2, (uint16_t)(port << 8 | port >> 8), 0x0100007f, {}};
  if (fd >= 0 && sys::call(NR_BIND, fd, (long)&a, sizeof(a))) return -1;
  struct { long sec, usec; } wait = {20, 0};
  sys::call(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, (long)&wait, sizeof(wait));
  return fd;
}

// One byte as a UDP datagram to 127.0.0.1:port: 1 or -errno.
inline long send_byte_lo(int fd, uint16_t port, char tag) {
  constexpr long NR_SENDTO = 369;
  sockaddr_in a = {2, (uint16_t)(port << 8 | port >> 8), 0x0100007f, {}};
  return sys::call6(NR_SENDTO, fd, (long)&tag, 1, 0, (long)&a, sizeof(a));
}
// One datagram's first byte, waiting for it or not: the byte, or the call's result when it is not 1.
inline long recv_byte(int fd, bool wait) {
  constexpr long NR_RECVFROM = 371, MSG_DONTWAIT = 0x40;
  char c = 0;
  long n = sys::call6(NR_RECVFROM, fd, (long)&c, 1, wait ? 0 : MSG_DONTWAIT, 0, 0);
  return n == 1 ? c : n;
}

// Waits up to `seconds` for something to read on fd: poll's result (1 when
// there is, 0 when the time ran out, or -errno).
inline long wait_readable(int fd, long seconds) {
  constexpr long NR_POLL = 168;
  struct {
    int fd;
    short events, revents;
  } pfd = {fd, 1, 0};
  return sys::call(NR_POLL, (long)&pfd, 1, seconds * 1000);
}
// The datagrams fd receives until none has come for `seconds`.
inline long count_until_quiet(int fd, long seconds) {
  constexpr long NR_RECVFROM = 371;
  long got = 0;
  while (wait_readable(fd, seconds) > 0) {
    char buf[64];
    if (sys::call6(NR_RECVFROM, fd, (long)buf, sizeof(buf), 0, 0, 0) > 0) got++;
  }
  return got;
}

// Waits until lo has delivered what was sent through it before.  Delivery
// runs in the receive softirq, which a loaded host can leave to the
// softirq thread, so a datagram sent on lo is not always queued at its
// socket when the send returns.  Lo delivers in order: a datagram of its
// own, sent to itself and waited for (up to 30 s of the guest's clock),
// comes after everything sent before it; a second round also covers the
// answers (ICMP errors, echo replies) made while the first was delivered.
// Nothing is waited for when lo cannot carry the datagram.
inline void lo_settle() {
  constexpr long NR_POLL = 168, NR_SOCKET = 359, NR_BIND = 361, NR_GETSOCKNAME = 367, NR_SENDTO = 369,
                 NR_RECVFROM = 371;
  constexpr long MSG_DONTWAIT = 0x40;
  int fd = (int)sys::call(NR_SOCKET, 2, 2, 0);
  if (fd < 0) return;
  sockaddr_in self = {2, 0, 0x0100007f, {}};
  int len = sizeof(self);
  if (!sys::call(NR_BIND, fd, (long)&self, sizeof(self)) &&
      !sys::call(NR_GETSOCKNAME, fd, (long)&self, (long)&len)) {
    for (int round = 0; round < 2; round++) {
      if (sys::call6(NR_SENDTO, fd, (long)"s", 1, 0, (long)&self, sizeof(self)) != 1) break;
      struct { int fd; short events, revents; } p = {fd, 1, 0};
      if (sys::call(NR_POLL, (long)&p, 1, 30000) != 1) break;
      char c;
      sys::call6(NR_RECVFROM, fd, (long)&c, 1, MSG_DONTWAIT, 0, 0);
    }
  }
  sys::close(fd);
}

}  // namespace sock
