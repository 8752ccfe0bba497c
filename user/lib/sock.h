// The socket records the user test programs hand to the kernel: an IPv4
// address, a scatter element and a message header, in the i386 layout.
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

}  // namespace sock
