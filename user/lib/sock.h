// The socket records the user test programs hand to the kernel (an IPv4
// address, a scatter element, a message header and a classic filter
// program, in the i386 layout), and bringing lo up for the programs that
// talk over it.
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

}  // namespace sock
