// The SHA-1 block function: one 64-byte block added into a five-word state.
// Callers pad and count the message themselves.
#pragma once

#include "nolvo/types.h"

#define SHA1_DIGEST_SIZE 20
#define SHA1_BLOCK_SIZE 64
#define SHA1_DIGEST_WORDS 5
#define SHA1_WORKSPACE_WORDS 16

extern "C" {
void sha1_init(u32 *state);
// The workspace is left holding message-schedule words: clear it after
// hashing secrets.
void sha1_transform(u32 *state, const u8 *data, u32 *workspace);
}
