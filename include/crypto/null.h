// The null algorithms and the shared "ecb(cipher_null)" transform.
#pragma once

struct crypto_sync_skcipher;

#define NULL_KEY_SIZE 0
#define NULL_BLOCK_SIZE 1
#define NULL_DIGEST_SIZE 0
#define NULL_IV_SIZE 0

// The shared transform with one more user, or an error.
struct crypto_sync_skcipher *crypto_get_default_null_skcipher(void);
void crypto_put_default_null_skcipher(void);
