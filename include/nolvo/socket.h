// Socket addresses.
#pragma once

#include "nolvo/compiler.h"

typedef u16 sa_family_t;

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_INET 2
#define AF_INET6 10
#define AF_PACKET 17
// Family numbers run from 0 to AF_MAX - 1.
#define AF_MAX 45

// The common head of every socket address: its family.
struct sockaddr {
  sa_family_t sa_family;
  char sa_data[14];
};
static_assert(sizeof(struct sockaddr) == 16, "user ABI record");

// Room for any family's address: the largest address a call copies.
struct sockaddr_storage {
  sa_family_t ss_family;
  char ss_data[126];
};
static_assert(sizeof(struct sockaddr_storage) == 128, "user ABI record");
