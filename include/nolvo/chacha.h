// The ChaCha block function and HChaCha on a caller-filled state of 16
// words: 4 constant words, 8 key words, the block counter (word 12) and 3
// nonce words.
#pragma once

#include "nolvo/types.h"

#define CHACHA_STATE_WORDS 16
#define CHACHA_BLOCK_SIZE 64
#define CHACHA_KEY_SIZE 32
#define HCHACHA_OUT_WORDS 8

// The four constant words "expand 32-byte k".
inline constexpr u32 chacha_constants[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// One keystream block of `rounds` rounds (20 or 12); word 12 advances,
// wrapping to 0 without a carry into word 13.
void chacha_block_generic(u32 *state, u8 *stream, int rounds);
// Words 0-3 and 12-15 of the permuted state, without adding the input.
void hchacha_block_generic(const u32 *state, u32 *out, int rounds);
