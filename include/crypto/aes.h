// The "aes" single-block cipher's key setting and its round tables, for
// ciphers in modules built on the same tables.
#pragma once

#include "nolvo/aes.h"

struct crypto_transform;

// Expands the key into the transform's context; -EINVAL for a length other
// than 16, 24 or 32.
int crypto_aes_set_key(struct crypto_transform *tfm, const u8 *in_key, unsigned int key_len);

// The round tables: the S-box (or inverse S-box) combined with the column
// mixing, rotated to each of the four byte positions.
extern const u32 crypto_ft_tab[4][256];
extern const u32 crypto_it_tab[4][256];
