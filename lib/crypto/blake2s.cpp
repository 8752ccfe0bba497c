// BLAKE2s: 10 rounds of G over 64-byte blocks; update keeps at least one
// byte and at most one whole block buffered so that the last block is
// compressed by final with the finalisation flag.
#include "nolvo/blake2s.h"
#include "nolvo/bitops.h"
#include "nolvo/string.h"
#include "nolvo/utility.h"

namespace {

// Row r is the order in which round r takes the message words. Each row is a permutation of 0 to
// 15, so each word enters once per round. G number i takes entries 2i and 2i+1: in round 1, G 0
// adds m[14] and then m[10].
constexpr u8 blake2s_sigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

} // namespace

// inc is the number of message bytes that each block adds to the counter: 64 for whole blocks, the
// buffered count for the last one. Each block of a call gets the same inc, so a short block must
// go in a call of its own.
void blake2s_compress_generic(struct blake2s_state *state, const u8 *block, size_t nblocks, u32 inc) {
  u32 m[16], v[16];
  while (nblocks--) {
    // The 64-bit byte counter.
    state->t[0] += inc;
    // Carry into the high word: an unsigned sum smaller than its addend has wrapped. From
    // 0xffffffc0, adding 64 gives 0, and 0 < 64 adds 1 here.
    state->t[1] += (state->t[0] < inc);
    // The copy allows a block at any alignment; the words are taken in the machine's little-endian
    // order.
    memcpy(m, block, sizeof(m));
    for (int i = 0; i < 8; i++) v[i] = state->h[i];
    v[8] = blake2s_iv[0];
    v[9] = blake2s_iv[1];
    v[10] = blake2s_iv[2];
    v[11] = blake2s_iv[3];
    v[12] = blake2s_iv[4] ^ state->t[0];
    v[13] = blake2s_iv[5] ^ state->t[1];
    // f[0] is zero until final sets it to all ones, which inverts v[14] for the last block alone.
    v[14] = blake2s_iv[6] ^ state->f[0];
    v[15] = blake2s_iv[7] ^ state->f[1];
#define G(r, i, a, b, c, d)                         \
  do {                                              \
    a += b + m[blake2s_sigma[r][2 * i]];            \
    d = ror32(d ^ a, 16);                           \
    c += d;                                         \
    b = ror32(b ^ c, 12);                           \
    a += b + m[blake2s_sigma[r][2 * i + 1]];        \
    d = ror32(d ^ a, 8);                            \
    c += d;                                         \
    b = ror32(b ^ c, 7);                            \
  } while (0)
// The first four G calls mix the columns of the 4x4 state and the last four its diagonals, so
// their order matters.
#define ROUND(r)                                \
  do {                                          \
    G(r, 0, v[0], v[4], v[8], v[12]);           \
    G(r, 1, v[1], v[5], v[9], v[13]);           \
    G(r, 2, v[2], v[6], v[10], v[14]);          \
    G(r, 3, v[3], v[7], v[11], v[15]);          \
    G(r, 4, v[0], v[5], v[10], v[15]);          \
    G(r, 5, v[1], v[6], v[11], v[12]);          \
    G(r, 6, v[2], v[7], v[8], v[13]);           \
    G(r, 7, v[3], v[4], v[9], v[14]);           \
  } while (0)
    ROUND(0); ROUND(1); ROUND(2); ROUND(3); ROUND(4);
    ROUND(5); ROUND(6); ROUND(7); ROUND(8); ROUND(9);
#undef ROUND
#undef G
    // Folding both halves of v into the old h chains this block to the ones before it.
    for (int i = 0; i < 8; i++) state->h[i] ^= v[i] ^ v[i + 8];
    block += BLAKE2S_BLOCK_SIZE;
  }
  memzero_explicit(m, sizeof(m));
  memzero_explicit(v, sizeof(v));
}

void blake2s_update(struct blake2s_state *state, const void *data, size_t len) {
  const u8 *in = (const u8 *)data;
  // Zero when a full block is already buffered; any further byte then compresses that block first.
  const size_t fill = BLAKE2S_BLOCK_SIZE - state->buflen;
  if (!len) return;
  // Strictly greater: input that exactly fills the buffer stays there, since it may be the last
  // block.
  if (len > fill) {
    memcpy(state->buf + state->buflen, in, fill);
    blake2s_compress_generic(state, state->buf, 1, BLAKE2S_BLOCK_SIZE);
    state->buflen = 0;
    in += fill;
    len -= fill;
  }
  if (len > BLAKE2S_BLOCK_SIZE) {
    // The -1 holds back the last block even when len is a multiple of 64: 128 gives one block and
    // leaves 64 bytes, 129 gives two and leaves 1.
    const size_t nblocks = (len - 1) / BLAKE2S_BLOCK_SIZE;
    blake2s_compress_generic(state, in, nblocks, BLAKE2S_BLOCK_SIZE);
    in += nblocks * BLAKE2S_BLOCK_SIZE;
    len -= nblocks * BLAKE2S_BLOCK_SIZE;
  }
  memcpy(state->buf + state->buflen, in, len);
  state->buflen += (u32)len;
}

void blake2s_final(struct blake2s_state *state, u8 *out) {
  // The flag must be set before the compression below, which reads it.
  state->f[0] = 0xffffffffu;
  memset(state->buf + state->buflen, 0, BLAKE2S_BLOCK_SIZE - state->buflen);
  // The counter grows by the buffered bytes only, not by the zero padding.
  blake2s_compress_generic(state, state->buf, 1, state->buflen);
  memcpy(out, state->h, state->outlen);  // little-endian words
  // This also clears outlen and the chaining value, so the state needs a new init before it is
  // used again.
  memzero_explicit(state, sizeof(*state));
}
