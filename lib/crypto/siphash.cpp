// SipHash-2-4 and HalfSipHash-1-3.
//
// Both compress the message one little-endian word at a time (V3 ^= m,
// rounds, V0 ^= m); the last word holds the remaining bytes in its low bytes
// and the message length modulo 256 in its top byte.  Finalisation is
// V2 ^= 0xff and more rounds.  The fixed-size entries are the same steps with
// the words in registers.
#include "nolvo/siphash.h"
#include "nolvo/bitops.h"
#include "nolvo/compiler.h"

namespace {

// ---- SipHash-2-4 -----------------------------------------------------------------

struct sip_state {
  u64 v0, v1, v2, v3;
};

__always_inline void sipround(sip_state &s) {
  s.v0 += s.v1;
  s.v1 = rol64(s.v1, 13);
  s.v1 ^= s.v0;
  s.v0 = rol64(s.v0, 32);
  s.v2 += s.v3;
  s.v3 = rol64(s.v3, 16);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = rol64(s.v3, 21);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = rol64(s.v1, 17);
  s.v1 ^= s.v2;
  s.v2 = rol64(s.v2, 32);
}

__always_inline sip_state sip_start(const siphash_key_t *key) {
  return {0x736f6d6570736575ULL ^ key->key[0], 0x646f72616e646f6dULL ^ key->key[1],
          0x6c7967656e657261ULL ^ key->key[0], 0x7465646279746573ULL ^ key->key[1]};
}

__always_inline void sip_word(sip_state &s, u64 m) {
  s.v3 ^= m;
  sipround(s);
  sipround(s);
  s.v0 ^= m;
}

__always_inline u64 sip_finish(sip_state &s) {
  s.v2 ^= 0xff;
  sipround(s);
  sipround(s);
  sipround(s);
  sipround(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

__always_inline u64 length_byte(size_t len, unsigned int word_bits) {
  return (u64)(len & 0xff) << (word_bits - 8);
}

// ---- HalfSipHash-1-3 ---------------------------------------------------------------

struct hsip_state {
  u32 v0, v1, v2, v3;
};

__always_inline void hsipround(hsip_state &s) {
  s.v0 += s.v1;
  s.v1 = rol32(s.v1, 5);
  s.v1 ^= s.v0;
  s.v0 = rol32(s.v0, 16);
  s.v2 += s.v3;
  s.v3 = rol32(s.v3, 8);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = rol32(s.v3, 7);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = rol32(s.v1, 13);
  s.v1 ^= s.v2;
  s.v2 = rol32(s.v2, 16);
}

__always_inline hsip_state hsip_start(const hsiphash_key_t *key) {
  return {key->key[0], key->key[1], key->key[0] ^ 0x6c796765u, key->key[1] ^ 0x74656462u};
}

__always_inline void hsip_word(hsip_state &s, u32 m) {
  s.v3 ^= m;
  hsipround(s);
  s.v0 ^= m;
}

__always_inline u32 hsip_finish(hsip_state &s) {
  s.v2 ^= 0xff;
  hsipround(s);
  hsipround(s);
  hsipround(s);
  return s.v1 ^ s.v3;
}

// Little-endian loads of whole and partial words at any alignment (this
// machine is little-endian).
template <typename W> __always_inline W load_word(const u8 *p) {
  W w;
  __builtin_memcpy(&w, p, sizeof(w));
  return w;
}

template <typename W> __always_inline W load_tail(const u8 *p, size_t n) {
  W w = 0;
  __builtin_memcpy(&w, p, n);
  return w;
}

} // namespace

extern "C" u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key) {
  const u8 *p = (const u8 *)data;
  sip_state s = sip_start(key);
  size_t full = len & ~(size_t)7;
  for (size_t i = 0; i < full; i += 8) sip_word(s, load_word<u64>(p + i));
  sip_word(s, load_tail<u64>(p + full, len - full) | length_byte(len, 64));
  return sip_finish(s);
}

extern "C" u64 siphash_1u64(u64 x1, const siphash_key_t *key) {
  sip_state s = sip_start(key);
  sip_word(s, x1);
  sip_word(s, length_byte(8, 64));
  return sip_finish(s);
}

extern "C" u64 siphash_2u64(u64 x1, u64 x2, const siphash_key_t *key) {
  sip_state s = sip_start(key);
  sip_word(s, x1);
  sip_word(s, x2);
  sip_word(s, length_byte(16, 64));
  return sip_finish(s);
}

extern "C" u64 siphash_3u64(u64 x1, u64 x2, u64 x3, const siphash_key_t *key) {
  sip_state s = sip_start(key);
  sip_word(s, x1);
  sip_word(s, x2);
  sip_word(s, x3);
  sip_word(s, length_byte(24, 64));
  return sip_finish(s);
}

extern "C" u64 siphash_4u64(u64 x1, u64 x2, u64 x3, u64 x4, const siphash_key_t *key) {
  sip_state s = sip_start(key);
  sip_word(s, x1);
  sip_word(s, x2);
  sip_word(s, x3);
  sip_word(s, x4);
  sip_word(s, length_byte(32, 64));
  return sip_finish(s);
}

extern "C" u64 siphash_1u32(u32 x1, const siphash_key_t *key) {
  sip_state s = sip_start(key);
  sip_word(s, length_byte(4, 64) | x1);
  return sip_finish(s);
}

extern "C" u64 siphash_3u32(u32 x1, u32 x2, u32 x3, const siphash_key_t *key) {
  sip_state s = sip_start(key);
  sip_word(s, (u64)x2 << 32 | x1);
  sip_word(s, length_byte(12, 64) | x3);
  return sip_finish(s);
}

extern "C" u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key) {
  const u8 *p = (const u8 *)data;
  hsip_state s = hsip_start(key);
  size_t full = len & ~(size_t)3;
  for (size_t i = 0; i < full; i += 4) hsip_word(s, load_word<u32>(p + i));
  hsip_word(s, load_tail<u32>(p + full, len - full) | (u32)length_byte(len, 32));
  return hsip_finish(s);
}

extern "C" u32 hsiphash_1u32(u32 x1, const hsiphash_key_t *key) {
  hsip_state s = hsip_start(key);
  hsip_word(s, x1);
  hsip_word(s, (u32)length_byte(4, 32));
  return hsip_finish(s);
}

extern "C" u32 hsiphash_2u32(u32 x1, u32 x2, const hsiphash_key_t *key) {
  hsip_state s = hsip_start(key);
  hsip_word(s, x1);
  hsip_word(s, x2);
  hsip_word(s, (u32)length_byte(8, 32));
  return hsip_finish(s);
}

extern "C" u32 hsiphash_3u32(u32 x1, u32 x2, u32 x3, const hsiphash_key_t *key) {
  hsip_state s = hsip_start(key);
  hsip_word(s, x1);
  hsip_word(s, x2);
  hsip_word(s, x3);
  hsip_word(s, (u32)length_byte(12, 32));
  return hsip_finish(s);
}

extern "C" u32 hsiphash_4u32(u32 x1, u32 x2, u32 x3, u32 x4, const hsiphash_key_t *key) {
  hsip_state s = hsip_start(key);
  hsip_word(s, x1);
  hsip_word(s, x2);
  hsip_word(s, x3);
  hsip_word(s, x4);
  hsip_word(s, (u32)length_byte(16, 32));
  return hsip_finish(s);
}
