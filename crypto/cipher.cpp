// The single-block cipher and compressor front ends, which work on the
// algorithm record directly: keys and blocks misaligned for the
// implementation go through aligned copies.
#include "internal.h"

#include "nolvo/slab.h"
#include "nolvo/string.h"

// Setting a key and crypting a block both test their pointers against the algorithm's alignmask
// and call it directly when they fit. Otherwise a key goes through a heap buffer and a block
// through a stack buffer. The compression calls go straight to the algorithm without such a test.
static inline bool crypto_aligned(const void *p, unsigned long alignmask) {
  return !((unsigned long)p & alignmask);
}

int crypto_cipher_setkey(struct crypto_transform *tfm, const u8 *key, unsigned int keylen) {
  struct cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
  unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
  if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize) return -EINVAL;
  if (crypto_aligned(key, alignmask)) return cia->cia_setkey(tfm, key, keylen);
  // The spare alignmask bytes leave room to round up: with mask 15, an address ending in 8 moves
  // on by 8. GFP_ATOMIC keeps the allocation from sleeping.
  u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_ATOMIC);
  if (!buffer) return -ENOMEM;
  u8 *aligned = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
  memcpy(aligned, key, keylen);
  int ret = cia->cia_setkey(tfm, aligned, keylen);
  // Wipes the key copy before its memory returns to the heap.
  memzero_explicit(aligned, keylen);
  kfree(buffer);
  return ret;
}

static void cipher_crypt_one(struct crypto_transform *tfm, u8 *dst, const u8 *src, bool enc) {
  struct cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
  unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
  void (*fn)(struct crypto_transform *, u8 *, const u8 *) = enc ? cia->cia_encrypt : cia->cia_decrypt;
  if (crypto_aligned(dst, alignmask) && crypto_aligned(src, alignmask)) {
    fn(tfm, dst, src);
    return;
  }
  unsigned int bs = crypto_tfm_alg_blocksize(tfm);
  // Fits a block of up to 16 bytes after rounding up by at most 15; a larger block or mask needs a
  // larger array.
  u8 stack[16 + 15];
  u8 *tmp = (u8 *)(((unsigned long)stack + alignmask) & ~alignmask);
  memcpy(tmp, src, bs);
  // Works in place, so an implementation must accept dst equal to src.
  fn(tfm, tmp, tmp);
  memcpy(dst, tmp, bs);
}

void crypto_cipher_encrypt_one(struct crypto_transform *tfm, u8 *dst, const u8 *src) {
  cipher_crypt_one(tfm, dst, src, true);
}

void crypto_cipher_decrypt_one(struct crypto_transform *tfm, u8 *dst, const u8 *src) {
  cipher_crypt_one(tfm, dst, src, false);
}

int crypto_comp_compress(struct crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  return tfm->__crt_alg->cra_compress.coa_compress(tfm, src, slen, dst, dlen);
}

int crypto_comp_decompress(struct crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst,
                           unsigned int *dlen) {
  return tfm->__crt_alg->cra_compress.coa_decompress(tfm, src, slen, dst, dlen);
}
