// IPv6 addresses for the IPv6 suites, from the groups a case cares about:
// the first two (prefix) and the last three (interface part); the rest zero.
#pragma once

#include "nolvo/in6.h"

namespace in6_addr_fixture {

inline struct in6_addr a6(u16 g0, u16 g1 = 0, u16 g5 = 0, u16 g6 = 0, u16 g7 = 0) {
  struct in6_addr a = {};
  a.s6_addr16[0] = __builtin_bswap16(g0);
  a.s6_addr16[1] = __builtin_bswap16(g1);
  a.s6_addr16[5] = __builtin_bswap16(g5);
  a.s6_addr16[6] = __builtin_bswap16(g6);
  a.s6_addr16[7] = __builtin_bswap16(g7);
  return a;
}

// An address in a /48 network: the first three groups, then the last one.
inline struct in6_addr a6_net(u16 g0, u16 g1 = 0, u16 g2 = 0, u16 g7 = 0) {
  struct in6_addr a = {};
  a.s6_addr16[0] = __builtin_bswap16(g0);
  a.s6_addr16[1] = __builtin_bswap16(g1);
  a.s6_addr16[2] = __builtin_bswap16(g2);
  a.s6_addr16[7] = __builtin_bswap16(g7);
  return a;
}

}  // namespace in6_addr_fixture
