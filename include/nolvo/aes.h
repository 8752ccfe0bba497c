// AES single-block encryption and decryption with key expansion.
#pragma once

#include "nolvo/types.h"

#define AES_BLOCK_SIZE 16
#define AES_MAX_KEYLENGTH_U32 60

struct crypto_aes_ctx {
  u32 key_enc[AES_MAX_KEYLENGTH_U32];
  u32 key_dec[AES_MAX_KEYLENGTH_U32];
  u32 key_length;  // 16, 24 or 32
};
static_assert(sizeof(crypto_aes_ctx) == 484);

extern const u8 crypto_aes_sbox[256];
extern const u8 crypto_aes_inv_sbox[256];

// 0, or -EINVAL for a key length other than 16, 24 or 32 (context untouched).
int aes_expandkey(struct crypto_aes_ctx *ctx, const u8 *key, unsigned int key_len);
void aes_encrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in);
void aes_decrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in);
