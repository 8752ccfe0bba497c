// IPv6 addresses.
#pragma once

#include "nolvo/socket.h"

struct in6_addr {
  union {
    u8 s6_addr[16];
    __be16 s6_addr16[8];
    __be32 s6_addr32[4];
  };
};

struct sockaddr_in6 {
  sa_family_t sin6_family;  // AF_INET6
  __be16 sin6_port;
  __be32 sin6_flowinfo;     // traffic class and flow label
  struct in6_addr sin6_addr;
  u32 sin6_scope_id;
};
static_assert(sizeof(struct sockaddr_in6) == 28, "user ABI record");
