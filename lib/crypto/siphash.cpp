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
#include "nolvo/export.h"

namespace {

// The rotation counts of a round, by word width.
template <typename W> struct sip_rotations;
template <> struct sip_rotations<u64> {
  static constexpr unsigned int a = 13, b = 32, c = 16, d = 21, e = 17;
};
template <> struct sip_rotations<u32> {
  static constexpr unsigned int a = 5, b = 16, c = 8, d = 7, e = 13;
};

__always_inline u64 rotl(u64 w, unsigned int s) { return rol64(w, s); }
__always_inline u32 rotl(u32 w, unsigned int s) { return rol32(w, s); }

// The state of a SipHash-c-d on words W: c rounds per message word, d to
// finish.
template <typename W, unsigned int c_rounds, unsigned int d_rounds> struct sip_state {
  W v0, v1, v2, v3;

  __always_inline void round() {
    using R = sip_rotations<W>;
    v0 += v1;
    v1 = rotl(v1, R::a);
    v1 ^= v0;
    v0 = rotl(v0, R::b);
    v2 += v3;
    v3 = rotl(v3, R::c);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, R::d);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, R::e);
    v1 ^= v2;
    v2 = rotl(v2, R::b);
  }

  __always_inline void word(W m) {
    v3 ^= m;
    for (unsigned int i = 0; i < c_rounds; i++) round();
    v0 ^= m;
  }

  __always_inline void finish_rounds() {
    v2 ^= 0xff;
    for (unsigned int i = 0; i < d_rounds; i++) round();
  }
};

// SipHash-2-4: a 128-bit key, the 64-bit result V0 ^ V1 ^ V2 ^ V3.
using sip24 = sip_state<u64, 2, 4>;

__always_inline sip24 sip_start(const siphash_key_t *key) {
  return {0x736f6d6570736575ULL ^ key->key[0], 0x646f72616e646f6dULL ^ key->key[1],
          0x6c7967656e657261ULL ^ key->key[0], 0x7465646279746573ULL ^ key->key[1]};
}

__always_inline u64 sip_finish(sip24 &s) {
  s.finish_rounds();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// HalfSipHash-1-3: a 64-bit key, the 32-bit result V1 ^ V3.
using hsip13 = sip_state<u32, 1, 3>;

__always_inline hsip13 hsip_start(const hsiphash_key_t *key) {
  return {key->key[0], key->key[1], key->key[0] ^ 0x6c796765u, key->key[1] ^ 0x74656462u};
}

__always_inline u32 hsip_finish(hsip13 &s) {
  s.finish_rounds();
  return s.v1 ^ s.v3;
}

// The last word's top byte: the message length modulo 256.
template <typename W> __always_inline W length_byte(size_t len) {
  return (W)(len & 0xff) << (8 * sizeof(W) - 8);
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

// The message's full words, then the last word with the remaining bytes.
template <typename W, typename S> __always_inline void sip_bytes(S &s, const void *data, size_t len) {
  const u8 *p = (const u8 *)data;
  size_t full = len & ~(sizeof(W) - 1);
  for (size_t i = 0; i < full; i += sizeof(W)) s.word(load_word<W>(p + i));
  s.word(load_tail<W>(p + full, len - full) | length_byte<W>(len));
}

// The hash of the given message words, the last one carrying the length.
template <typename... M> __always_inline u64 sip_words(const siphash_key_t *key, M... m) {
  sip24 s = sip_start(key);
  (s.word(m), ...);
  return sip_finish(s);
}

template <typename... M> __always_inline u32 hsip_words(const hsiphash_key_t *key, M... m) {
  hsip13 s = hsip_start(key);
  (s.word(m), ...);
  return hsip_finish(s);
}

} // namespace

extern "C" u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key) {
  sip24 s = sip_start(key);
  sip_bytes<u64>(s, data, len);
  return sip_finish(s);
}
EXPORT_SYMBOL(__siphash_unaligned);

extern "C" u64 siphash_1u64(u64 x1, const siphash_key_t *key) {
  return sip_words(key, x1, length_byte<u64>(8));
}
EXPORT_SYMBOL(siphash_1u64);

extern "C" u64 siphash_2u64(u64 x1, u64 x2, const siphash_key_t *key) {
  return sip_words(key, x1, x2, length_byte<u64>(16));
}
EXPORT_SYMBOL(siphash_2u64);

extern "C" u64 siphash_3u64(u64 x1, u64 x2, u64 x3, const siphash_key_t *key) {
  return sip_words(key, x1, x2, x3, length_byte<u64>(24));
}
EXPORT_SYMBOL(siphash_3u64);

extern "C" u64 siphash_4u64(u64 x1, u64 x2, u64 x3, u64 x4, const siphash_key_t *key) {
  return sip_words(key, x1, x2, x3, x4, length_byte<u64>(32));
}
EXPORT_SYMBOL(siphash_4u64);

extern "C" u64 siphash_1u32(u32 x1, const siphash_key_t *key) {
  return sip_words(key, length_byte<u64>(4) | x1);
}
EXPORT_SYMBOL(siphash_1u32);

extern "C" u64 siphash_3u32(u32 x1, u32 x2, u32 x3, const siphash_key_t *key) {
  return sip_words(key, (u64)x2 << 32 | x1, length_byte<u64>(12) | x3);
}
EXPORT_SYMBOL(siphash_3u32);

extern "C" u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key) {
  hsip13 s = hsip_start(key);
  sip_bytes<u32>(s, data, len);
  return hsip_finish(s);
}
EXPORT_SYMBOL(__hsiphash_unaligned);

extern "C" u32 hsiphash_1u32(u32 x1, const hsiphash_key_t *key) {
  return hsip_words(key, x1, length_byte<u32>(4));
}
EXPORT_SYMBOL(hsiphash_1u32);

extern "C" u32 hsiphash_2u32(u32 x1, u32 x2, const hsiphash_key_t *key) {
  return hsip_words(key, x1, x2, length_byte<u32>(8));
}
EXPORT_SYMBOL(hsiphash_2u32);

extern "C" u32 hsiphash_3u32(u32 x1, u32 x2, u32 x3, const hsiphash_key_t *key) {
  return hsip_words(key, x1, x2, x3, length_byte<u32>(12));
}
EXPORT_SYMBOL(hsiphash_3u32);

extern "C" u32 hsiphash_4u32(u32 x1, u32 x2, u32 x3, u32 x4, const hsiphash_key_t *key) {
  return hsip_words(key, x1, x2, x3, x4, length_byte<u32>(16));
}
EXPORT_SYMBOL(hsiphash_4u32);
