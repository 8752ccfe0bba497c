// The BLAKE2s hash: a state the caller initialises (unkeyed or keyed, with
// the parameter block folded into the initial value), then updates and
// finalises.
#pragma once

#include "nolvo/string.h"
#include "nolvo/types.h"

#define BLAKE2S_BLOCK_SIZE 64
#define BLAKE2S_HASH_SIZE 32
#define BLAKE2S_KEY_SIZE 32

struct blake2s_state {
  u32 h[8];
  u32 t[2];     // bytes compressed, low word first
  u32 f[2];     // finalisation flags
  u8 buf[BLAKE2S_BLOCK_SIZE];
  u32 buflen;
  u32 outlen;
};
static_assert(sizeof(blake2s_state) == 120);

inline constexpr u32 blake2s_iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void blake2s_update(struct blake2s_state *state, const void *data, size_t len);
void blake2s_final(struct blake2s_state *state, u8 *out);
void blake2s_compress_generic(struct blake2s_state *state, const u8 *blocks, size_t nblocks, u32 inc);

// Starts a hash of `outlen` bytes (1..32), keyed when keylen is non-zero
// (the key, padded with zeros, is the first block).
static inline void blake2s_init_key(struct blake2s_state *state, size_t outlen, const void *key,
                                    size_t keylen) {
  memset(state, 0, sizeof(*state));
  for (int i = 0; i < 8; i++) state->h[i] = blake2s_iv[i];
  state->h[0] ^= 0x01010000u | (u32)keylen << 8 | (u32)outlen;
  state->outlen = (u32)outlen;
  if (keylen) {
    memcpy(state->buf, key, keylen);
    state->buflen = BLAKE2S_BLOCK_SIZE;
  }
}
static inline void blake2s_init(struct blake2s_state *state, size_t outlen) {
  blake2s_init_key(state, outlen, nullptr, 0);
}
// One-shot hash of `in`, keyed when keylen is non-zero.
static inline void blake2s(u8 *out, const void *in, const void *key, size_t outlen, size_t inlen,
                           size_t keylen) {
  struct blake2s_state state;
  blake2s_init_key(&state, outlen, key, keylen);
  blake2s_update(&state, in, inlen);
  blake2s_final(&state, out);
}
