// Byte-order loads and stores at any alignment, for the algorithms.
#pragma once

#include "nolvo/string.h"
#include "nolvo/types.h"

// The le pair copies host-order bytes and the wider be functions swap on top, so both give the
// named order on a little-endian CPU; store_be16 shifts its bytes out and works on either.
static inline u32 load_le32(const void *p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}
static inline void store_le32(void *p, u32 v) { memcpy(p, &v, 4); }
static inline u32 load_be32(const void *p) { return __builtin_bswap32(load_le32(p)); }
static inline void store_be32(void *p, u32 v) { store_le32(p, __builtin_bswap32(v)); }
static inline void store_be16(void *p, u16 v) {
  u8 *b = (u8 *)p;
  b[0] = (u8)(v >> 8);
  b[1] = (u8)v;
}
static inline void store_be64(void *p, u64 v) {
  v = __builtin_bswap64(v);
  memcpy(p, &v, 8);
}
