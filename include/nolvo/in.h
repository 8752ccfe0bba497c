// IPv4 addresses.
#pragma once

#include "nolvo/socket.h"

struct in_addr {
  __be32 s_addr;
};

struct sockaddr_in {
  sa_family_t sin_family;  // AF_INET
  __be16 sin_port;
  struct in_addr sin_addr;
  unsigned char sin_zero[8];
};
static_assert(sizeof(struct sockaddr_in) == 16, "user ABI record");
