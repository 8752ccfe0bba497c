// SipHash-2-4 (128-bit key, 64-bit result) and HalfSipHash-1-3 (64-bit key,
// 32-bit result): keyed hashes for hash tables, flow hashing and hiding
// kernel addresses.  Message words are read little-endian; every fixed-size
// entry gives exactly the value the byte-string entry gives for the same
// bytes in little-endian order.
#pragma once

#include "nolvo/types.h"

typedef struct {
  u64 key[2];
} siphash_key_t;

typedef struct {
  u32 key[2];
} hsiphash_key_t;

static_assert(sizeof(siphash_key_t) == 16 && sizeof(hsiphash_key_t) == 8);

extern "C" {
// SipHash-2-4 of len bytes at data (any alignment).
u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key);
u64 siphash_1u64(u64 x1, const siphash_key_t *key);
u64 siphash_2u64(u64 x1, u64 x2, const siphash_key_t *key);
u64 siphash_3u64(u64 x1, u64 x2, u64 x3, const siphash_key_t *key);
u64 siphash_4u64(u64 x1, u64 x2, u64 x3, u64 x4, const siphash_key_t *key);
u64 siphash_1u32(u32 x1, const siphash_key_t *key);
u64 siphash_3u32(u32 x1, u32 x2, u32 x3, const siphash_key_t *key);

// HalfSipHash-1-3 of len bytes at data (any alignment).
u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key);
u32 hsiphash_1u32(u32 x1, const hsiphash_key_t *key);
u32 hsiphash_2u32(u32 x1, u32 x2, const hsiphash_key_t *key);
u32 hsiphash_3u32(u32 x1, u32 x2, u32 x3, const hsiphash_key_t *key);
u32 hsiphash_4u32(u32 x1, u32 x2, u32 x3, u32 x4, const hsiphash_key_t *key);
}

// A two-word SipHash of 32-bit values is the one-word hash of (x2 << 32 | x1).
static inline u64 siphash_2u32(u32 x1, u32 x2, const siphash_key_t *key) {
  return siphash_1u64((u64)x2 << 32 | x1, key);
}
