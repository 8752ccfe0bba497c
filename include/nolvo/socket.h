// Socket addresses.
#pragma once

#include "nolvo/compiler.h"

typedef u16 sa_family_t;

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_INET 2
#define AF_INET6 10

// The common head of every socket address: its family.
struct sockaddr {
  sa_family_t sa_family;
  char sa_data[14];
};
