// Internet checksum arithmetic (one's complement sums of 16-bit words).
//
// A partial sum (`__wsum`) is a 32-bit one's complement accumulator; it
// is folded to 16 bits and complemented (`csum_fold`) only at the end.
#pragma once

#include "nolvo/bitops.h"
#include "nolvo/types.h"
#include "nolvo/x86/checksum.h"

typedef u32 __wsum;
typedef u16 __sum16;

static inline __wsum csum_add(__wsum csum, __wsum addend) {
  u32 res = csum + addend;
  return res + (res < addend);
}
static inline __wsum csum_sub(__wsum csum, __wsum addend) { return csum_add(csum, ~addend); }

// The complemented 16-bit fold of a partial sum: 0 means the data checks.
static inline __sum16 csum_fold(__wsum csum) {
  u32 sum = (csum & 0xffff) + (csum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return (__sum16)~sum;
}
static inline __wsum csum_unfold(__sum16 n) { return n; }

// A block's sum placed `offset` bytes into a range: an odd offset swaps
// the bytes of every 16-bit word, which rotating the sum by 8 bits does.
static inline __wsum csum_block_add(__wsum csum, __wsum csum2, int offset) {
  return csum_add(csum, (offset & 1) ? ror32(csum2, 8) : csum2);
}
static inline __wsum csum_block_sub(__wsum csum, __wsum csum2, int offset) {
  return csum_block_add(csum, ~csum2, offset);
}

// The pseudo-header sums of TCP and UDP (addresses in network order).
static inline __wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum) {
  u64 s = (u64)sum + saddr + daddr + __builtin_bswap32(len + proto);
  s = (s & 0xffffffff) + (s >> 32);
  s = (s & 0xffffffff) + (s >> 32);
  return (__wsum)s;
}
static inline __sum16 csum_tcpudp_magic(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum) {
  return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}
static inline __sum16 csum_ipv6_magic(const u8 saddr[16], const u8 daddr[16], u32 len, u8 proto, __wsum sum) {
  __wsum s = csum_partial(saddr, 16, sum);
  s = csum_partial(daddr, 16, s);
  s = csum_add(s, __builtin_bswap32(len));
  s = csum_add(s, __builtin_bswap32(proto));
  return csum_fold(s);
}
