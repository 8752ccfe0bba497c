// The two CRC32 checksums as keyed shash algorithms.  The descriptor is
// exactly the 4-byte running value, never inverted: file systems seed it
// and read it back directly.  CRC32C inverts at the end; CRC32 does not.
#include "bytes.h"
#include "crypto/hash.h"
#include "internal.h"
#include "nolvo/crc32.h"

// With a block size of 1 nothing is buffered: each update folds in every byte it is given, so the
// running value is complete after any length.
#define CHKSUM_BLOCK_SIZE 1
#define CHKSUM_DIGEST_SIZE 4

// The seed lives in the transform and is copied by chksum_init, so one transform can serve several
// descriptors at once.
struct chksum_ctx {
  u32 key;
};
struct chksum_desc_ctx {
  u32 crc;
};
// A second field would grow descsize and change what a caller reads as the running value, so the
// build stops on it.
static_assert(sizeof(chksum_desc_ctx) == 4);

// Seed in force until chksum_setkey replaces it. With ~0 here and the inversion in crc32c_final,
// empty input gives ~0xffffffff, four zero bytes.
static int crc32c_cra_init(struct crypto_transform *tfm) {
  ((struct chksum_ctx *)crypto_tfm_ctx(tfm))->key = ~0u;
  return 0;
}

// Seed 0 without a final inversion: empty input gives 0 here too. A caller who wants the common
// zlib form sets the key ff ff ff ff and inverts the result itself.
static int crc32_cra_init(struct crypto_transform *tfm) {
  ((struct chksum_ctx *)crypto_tfm_ctx(tfm))->key = 0;
  return 0;
}

// The key is the seed in little-endian order: bytes 01 02 03 04 give 0x04030201. Another length
// leaves the old seed in place, and descriptors already initialised keep the seed they copied.
static int chksum_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen) {
  if (keylen != sizeof(u32)) return -EINVAL;
  ((struct chksum_ctx *)crypto_shash_ctx(tfm))->key = load_le32(key);
  return 0;
}

static int chksum_init(struct shash_desc *desc) {
  struct chksum_ctx *mctx = (struct chksum_ctx *)crypto_shash_ctx(desc->tfm);
  ((struct chksum_desc_ctx *)shash_desc_ctx(desc))->crc = mctx->key;
  return 0;
}

static inline struct chksum_desc_ctx *chksum_desc(struct shash_desc *desc) {
  return (struct chksum_desc_ctx *)shash_desc_ctx(desc);
}
static inline u32 chksum_key(struct shash_desc *desc) {
  return ((struct chksum_ctx *)crypto_shash_ctx(desc->tfm))->key;
}

static int crc32c_update(struct shash_desc *desc, const u8 *data, unsigned int len) {
  chksum_desc(desc)->crc = __crc32c_le(chksum_desc(desc)->crc, data, len);
  return 0;
}
// Leaves the running value as it was, so a descriptor can be updated further after a final.
static int crc32c_final(struct shash_desc *desc, u8 *out) {
  store_le32(out, ~chksum_desc(desc)->crc);
  return 0;
}
// Computes straight into `out` and does not store the new value, so the descriptor still holds the
// state from before `data`.
static int crc32c_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out) {
  store_le32(out, ~__crc32c_le(chksum_desc(desc)->crc, data, len));
  return 0;
}
// Starts from the transform's seed and not from the descriptor, so no chksum_init is needed first.
static int crc32c_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out) {
  store_le32(out, ~__crc32c_le(chksum_key(desc), data, len));
  return 0;
}

static int crc32_update(struct shash_desc *desc, const u8 *data, unsigned int len) {
  chksum_desc(desc)->crc = crc32_le(chksum_desc(desc)->crc, data, len);
  return 0;
}
static int crc32_final(struct shash_desc *desc, u8 *out) {
  store_le32(out, chksum_desc(desc)->crc);
  return 0;
}
static int crc32_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out) {
  store_le32(out, crc32_le(chksum_desc(desc)->crc, data, len));
  return 0;
}
static int crc32_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out) {
  store_le32(out, crc32_le(chksum_key(desc), data, len));
  return 0;
}

static struct shash_alg crc32c_alg = {
    .init = chksum_init,
    .update = crc32c_update,
    .final = crc32c_final,
    .finup = crc32c_finup,
    .digest = crc32c_digest,
    .setkey = chksum_setkey,
    .descsize = sizeof(struct chksum_desc_ctx),
    .digestsize = CHKSUM_DIGEST_SIZE,
    .base = {.cra_flags = CRYPTO_ALG_OPTIONAL_KEY,
             .cra_blocksize = CHKSUM_BLOCK_SIZE,
             .cra_ctxsize = sizeof(struct chksum_ctx),
             .cra_priority = 100,
             .cra_name = "crc32c",
             .cra_driver_name = "crc32c-generic",
             .cra_init = crc32c_cra_init},
};

static struct shash_alg crc32_alg = {
    .init = chksum_init,
    .update = crc32_update,
    .final = crc32_final,
    .finup = crc32_finup,
    .digest = crc32_digest,
    .setkey = chksum_setkey,
    .descsize = sizeof(struct chksum_desc_ctx),
    .digestsize = CHKSUM_DIGEST_SIZE,
    .base = {.cra_flags = CRYPTO_ALG_OPTIONAL_KEY,
             .cra_blocksize = CHKSUM_BLOCK_SIZE,
             .cra_ctxsize = sizeof(struct chksum_ctx),
             .cra_priority = 100,
             .cra_name = "crc32",
             .cra_driver_name = "crc32-generic",
             .cra_init = crc32_cra_init},
};

int crc32c_generic_init(void) { return crypto_register_shash(&crc32c_alg); }
int crc32_generic_init(void) { return crypto_register_shash(&crc32_alg); }
