// Every built-in algorithm and template instance through the real API
// against known answers: FIPS-197, SP 800-38A counter mode, RFC 3686,
// SP 800-38D GCM, RFC 3610 CCM, RFC 4106/4309/4543, BLAKE2s and SHA-1
// (the table is generated on the host), the CRC check values, and the
// CRC32C running value as file systems read it.
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/skcipher.h"
#include "crypto_vectors.h"
#include "kat_util.h"
#include "nolvo/aes.h"
#include "nolvo/crc32.h"
#include "nolvo/gfp.h"
#include "nolvo/ktest.h"
#include "nolvo/sha1.h"

namespace {

// Data split these ways: whole, within a block, and on either side of a
// block boundary.
const unsigned int splits[][2] = {{0, 0}, {7, 0}, {16, 33}, {1, 17}};

// One transform is rekeyed for 16, 24 and 32-byte keys, so each setkey must fully replace the
// schedule left by the one before. The key length comes from the hex string, and a longer key
// would need a bigger key array.
void t_aes_fips197(struct ktest *t) {
  static const struct {
    const char *key, *ct;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
  };
  struct crypto_transform *tfm = crypto_alloc_cipher("aes", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(tfm));
  KT_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(tfm), "aes-generic");
  for (const auto &c : cases) {
    // out has one byte more than a block, so that a block written at out + 1 ends exactly at its
    // last byte.
    u8 key[32], pt[16], want[16], out[17], back[16];
    kat::hex_to(c.key, key);
    kat::hex_to("00112233445566778899aabbccddeeff", pt);
    kat::hex_to(c.ct, want);
    KT_EXPECT_EQ(t, crypto_cipher_setkey(tfm, key, kat::hex_len(c.key)), 0);
    crypto_cipher_encrypt_one(tfm, out, pt);
    KT_EXPECT_MEMEQ(t, out, want, 16);
    // A misaligned destination goes through the aligned copy.
    crypto_cipher_encrypt_one(tfm, out + 1, pt);
    KT_EXPECT_MEMEQ(t, out + 1, want, 16);
    // Decrypts the known ciphertext and not out, so a wrong encryption cannot cause or hide a
    // failure here.
    crypto_cipher_decrypt_one(tfm, back, want);
    KT_EXPECT_MEMEQ(t, back, pt, 16);
  }
  crypto_free_tfm(tfm);
}

// A vector sets its key once and then runs eight times on one request: four splits, each with
// separate and with shared buffers. A run that damaged the key or left state in the request would
// show in the next.
void t_skcipher_kats(struct ktest *t) {
  for (const auto &v : skcipher_kats) {
    struct crypto_skcipher *tfm = crypto_alloc_skcipher(v.alg, 0, 0);
    if (!KT_EXPECT_TRUE(t, !IS_ERR(tfm))) continue;
    u8 *key = kat::unhex(v.key), *pt = kat::unhex(v.ptext), *ct = kat::unhex(v.ctext);
    unsigned int len = kat::hex_len(v.ptext);
    u8 *buf = (u8 *)kzalloc(len + 1, GFP_KERNEL), *dst = (u8 *)kzalloc(len + 1, GFP_KERNEL);
    struct skcipher_request *req = skcipher_request_alloc(tfm, GFP_KERNEL);
    KT_EXPECT_EQ(t, crypto_skcipher_setkey(tfm, key, kat::hex_len(v.key)), 0);
    for (const auto &cut : splits) {
      for (int in_place = 0; in_place < 2; in_place++) {
        // Refilled for every pass, because the request may write the advanced counter back into
        // iv. The zeros cover an IV shorter than 16 bytes.
        u8 iv[16] = {};
        struct scatterlist sg_src[3], sg_dst[3];
        kat::hex_to(v.iv, iv);
        memcpy(buf, pt, len);
        memset(dst, 0, len);
        kat::sg_split(sg_src, buf, len, cut[0], cut[1]);
        // The destination is cut elsewhere than the source so that the segment ends do not line
        // up: for the split 16/33 the source gets 16 and 33, the destination 33 and 38.
        kat::sg_split(sg_dst, dst, len, cut[1], cut[1] + 5);
        skcipher_request_set_callback(req, 0, nullptr, nullptr);
        skcipher_request_set_crypt(req, sg_src, in_place ? sg_src : sg_dst, len, iv);
        // No callback is set, so the result must come back as 0 from the call itself; an
        // -EINPROGRESS fails the check.
        KT_EXPECT_EQ(t, crypto_skcipher_encrypt(req), 0);
        if (!KT_EXPECT_MEMEQ(t, in_place ? buf : dst, ct, len))
          ktest_note("%s, split %u/%u, in place %d", v.alg, cut[0], cut[1], in_place);
        if (v.iv_after) {
          u8 after[16];
          kat::hex_to(v.iv_after, after);
          KT_EXPECT_MEMEQ(t, iv, after, 16);
        }
        // Decryption is the same operation.
        kat::hex_to(v.iv, iv);
        // Runs in place in both passes, on whichever buffer now holds the ciphertext, with the
        // scatterlist that was built for it.
        skcipher_request_set_crypt(req, in_place ? sg_src : sg_dst, in_place ? sg_src : sg_dst, len, iv);
        KT_EXPECT_EQ(t, crypto_skcipher_decrypt(req), 0);
        KT_EXPECT_MEMEQ(t, in_place ? buf : dst, pt, len);
      }
    }
    skcipher_request_free(req);
    kfree(buf);
    kfree(dst);
    kfree(key);
    kfree(pt);
    kfree(ct);
    crypto_free_skcipher(tfm);
  }
}

// The buffers hold the associated data, then the text, then the tag. A pass seals, opens, and
// opens a damaged copy, all on one request; src and iv are rebuilt before each step because the
// one before may have changed them.
void t_aead_kats(struct ktest *t) {
  for (const auto &v : aead_kats) {
    struct crypto_aead *tfm = crypto_alloc_aead(v.alg, 0, 0);
    if (!KT_EXPECT_TRUE(t, !IS_ERR(tfm))) {
      ktest_note("%s: %ld", v.alg, PTR_ERR(tfm));
      continue;
    }
    unsigned int alen = kat::hex_len(v.assoc), plen = kat::hex_len(v.ptext), clen = kat::hex_len(v.ctext);
    u8 *key = kat::unhex(v.key), *ad = kat::unhex(v.assoc), *pt = kat::unhex(v.ptext), *ct = kat::unhex(v.ctext);
    u8 *src = (u8 *)kzalloc(alen + clen + 1, GFP_KERNEL), *dst = (u8 *)kzalloc(alen + clen + 1, GFP_KERNEL);
    struct aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
    KT_EXPECT_EQ(t, crypto_aead_setkey(tfm, key, kat::hex_len(v.key)), 0);
    KT_EXPECT_EQ(t, crypto_aead_setauthsize(tfm, v.authsize), 0);
    KT_EXPECT_EQ(t, clen, plen + v.authsize);
    for (const auto &cut : splits) {
      for (int in_place = 0; in_place < 2; in_place++) {
        u8 iv[16] = {};
        struct scatterlist sg_src[3], sg_dst[3];
        // Clearing by clen and not plen also wipes the place of the tag, so a tag left by the
        // previous pass cannot be taken for a new one.
        memset(src, 0, alen + clen);
        memcpy(src, ad, alen);
        memcpy(src + alen, pt, plen);
        memset(dst, 0, alen + clen);
        kat::sg_split(sg_src, src, alen + clen, cut[0], cut[1]);
        kat::sg_split(sg_dst, dst, alen + clen, cut[1], cut[1] + 9);
        kat::hex_to(v.iv, iv);
        aead_request_set_callback(req, 0, nullptr, nullptr);
        aead_request_set_crypt(req, sg_src, in_place ? sg_src : sg_dst, plen, iv);
        aead_request_set_ad(req, alen);
        KT_EXPECT_EQ(t, crypto_aead_encrypt(req), 0);
        u8 *out = in_place ? src : dst;
        if (!KT_EXPECT_MEMEQ(t, out + alen, ct, clen))
          ktest_note("%s, assoc %u, payload %u, tag %u, split %u/%u, in place %d", v.alg, alen, plen, v.authsize,
                     cut[0], cut[1], in_place);
        // Back again, from the ciphertext in the source.
        memcpy(src, ad, alen);
        memcpy(src + alen, ct, clen);
        memset(dst, 0, alen + clen);
        kat::hex_to(v.iv, iv);
        // For decryption the length counts the tag, so it is clen here where encryption passed
        // plen.
        aead_request_set_crypt(req, sg_src, in_place ? sg_src : sg_dst, clen, iv);
        KT_EXPECT_EQ(t, crypto_aead_decrypt(req), 0);
        KT_EXPECT_MEMEQ(t, out + alen, pt, plen);
        // One flipped tag bit fails the check.
        memcpy(src, ad, alen);
        memcpy(src + alen, ct, clen);
        // The last byte of the buffer is the last tag byte. The request keeps the lists and the
        // length set for the decryption above, so restoring the data and iv is enough to run it
        // again.
        src[alen + clen - 1] ^= 0x10;
        kat::hex_to(v.iv, iv);
        KT_EXPECT_EQ(t, crypto_aead_decrypt(req), -EBADMSG);
      }
    }
    aead_request_free(req);
    kfree(src);
    kfree(dst);
    kfree(key);
    kfree(ad);
    kfree(pt);
    kfree(ct);
    crypto_free_aead(tfm);
  }
}

void t_hash_kats(struct ktest *t) {
  for (const auto &v : hash_kats) {
    struct crypto_shash *tfm = crypto_alloc_shash(v.alg, 0, 0);
    if (!KT_EXPECT_TRUE(t, !IS_ERR(tfm))) continue;
    // The second pass moves the message up by one byte, so its buffer needs mlen + 1 bytes.
    u8 *key = kat::unhex(v.key), *msg = kat::unhex(v.msg, 1), *want = kat::unhex(v.digest);
    unsigned int klen = kat::hex_len(v.key), mlen = kat::hex_len(v.msg), dlen = kat::hex_len(v.digest);
    if (klen) KT_EXPECT_EQ(t, crypto_shash_setkey(tfm, key, klen), 0);
    u8 out[64];
    KT_EXPECT_EQ(t, crypto_shash_digestsize(tfm), dlen);
    KT_EXPECT_EQ(t, crypto_shash_tfm_digest(tfm, msg, mlen, out), 0);
    if (!KT_EXPECT_MEMEQ(t, out, want, dlen)) ktest_note("%s key %u msg %u", v.alg, klen, mlen);
    // In two pieces, from a misaligned copy.
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    // Source and destination overlap, hence memmove: memcpy could overwrite bytes it has yet to
    // read.
    memmove(msg + 1, msg, mlen);
    KT_EXPECT_EQ(t, crypto_shash_init(desc), 0);
    // A 100-byte message goes in as 33 and 67 bytes. Below three bytes the first piece is empty,
    // so update must also accept a length of 0.
    KT_EXPECT_EQ(t, crypto_shash_update(desc, msg + 1, mlen / 3), 0);
    KT_EXPECT_EQ(t, crypto_shash_finup(desc, msg + 1 + mlen / 3, mlen - mlen / 3, out), 0);
    KT_EXPECT_MEMEQ(t, out, want, dlen);
    kfree(key);
    kfree(msg);
    kfree(want);
    crypto_free_shash(tfm);
  }
}

// sha1_transform takes bare 64-byte blocks, so the test pads the message itself: 0x80, zeros, then
// the bit length in the last eight bytes.
void t_sha1_kats(struct ktest *t) {
  for (const auto &v : sha1_kats) {
    unsigned int len = kat::hex_len(v.msg);
    // Room for two blocks, which limits a message to 119 bytes, as 119 + 9 = 128.
    u8 padded[128] = {};
    kat::hex_to(v.msg, padded);
    padded[len] = 0x80;
    // The 9 is the 0x80 byte and the 8-byte length. 55 message bytes still fit one block, 56 need
    // two.
    unsigned int blocks = len + 9 > 64 ? 2 : 1;
    u64 bits = (u64)len * 8;
    // Big-endian: a 3-byte message has 24 bits, so 0x18 lands in byte 63 and the seven bytes
    // before it stay 0.
    for (int i = 0; i < 8; i++) padded[blocks * 64 - 1 - i] = (u8)(bits >> (8 * i));
    u32 state[SHA1_DIGEST_WORDS], ws[SHA1_WORKSPACE_WORDS];
    sha1_init(state);
    for (unsigned int b = 0; b < blocks; b++) sha1_transform(state, padded + 64 * b, ws);
    u8 got[20], want[20];
    for (int i = 0; i < 5; i++)
      for (int j = 0; j < 4; j++) got[4 * i + j] = (u8)(state[i] >> (24 - 8 * j));
    kat::hex_to(v.digest, want);
    if (!KT_EXPECT_MEMEQ(t, got, want, 20)) ktest_note("message of %u bytes", len);
  }
}

// The check values over "123456789", and the descriptor as file systems
// use it: a seed stored in the 4 bytes, update, the raw register read back.
void t_crc_shash(struct ktest *t) {
  static const u8 digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  struct crypto_shash *c32c = crypto_alloc_shash("crc32c", 0, 0);
  struct crypto_shash *c32 = crypto_alloc_shash("crc32", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(c32c) && !IS_ERR(c32));
  // The context is the bare 32-bit running value. The casts further down, and the use of one
  // descriptor for both algorithms, rest on this.
  KT_EXPECT_EQ(t, crypto_shash_descsize(c32c), 4u);
  KT_EXPECT_EQ(t, crypto_shash_descsize(c32), 4u);
  u8 out[4];
  // This is 0xe3069283 with the low byte first.
  static const u8 want_c[4] = {0x83, 0x92, 0x06, 0xe3};
  KT_EXPECT_EQ(t, crypto_shash_tfm_digest(c32c, digits, 9, out), 0);
  KT_EXPECT_MEMEQ(t, out, want_c, 4);
  // crc32 with key 0xffffffff, not inverted.
  static const u8 seed[4] = {0xff, 0xff, 0xff, 0xff};
  // This is 0x340bc6d9 with the low byte first; inverting it gives the familiar CRC-32 check value
  // 0xcbf43926.
  static const u8 want_32[4] = {0xd9, 0xc6, 0x0b, 0x34};
  KT_EXPECT_EQ(t, crypto_shash_setkey(c32, seed, 4), 0);
  KT_EXPECT_EQ(t, crypto_shash_tfm_digest(c32, digits, 9, out), 0);
  KT_EXPECT_MEMEQ(t, out, want_32, 4);
  // The key is the 32-bit seed, so a 3-byte key is refused.
  KT_EXPECT_EQ(t, crypto_shash_setkey(c32, seed, 3), -EINVAL);

  SHASH_DESC_ON_STACK(desc, c32c);
  desc->tfm = c32c;
  *(u32 *)shash_desc_ctx(desc) = 0x12345678u;
  // There is no init before this update, since init would overwrite the seed just stored.
  KT_EXPECT_EQ(t, crypto_shash_update(desc, digits, 9), 0);
  KT_EXPECT_EQ(t, *(u32 *)shash_desc_ctx(desc), __crc32c_le(0x12345678u, digits, 9));
  desc->tfm = c32;
  *(u32 *)shash_desc_ctx(desc) = 0xffffffffu;
  KT_EXPECT_EQ(t, crypto_shash_update(desc, digits, 9), 0);
  KT_EXPECT_EQ(t, *(u32 *)shash_desc_ctx(desc), 0x340bc6d9u);
  crypto_destroy_tfm(c32c, crypto_shash_tfm(c32c));
  crypto_destroy_tfm(c32, crypto_shash_tfm(c32));
}

const struct ktest_case crypto_kat_cases[] = {
    KTEST_CASE(t_aes_fips197), KTEST_CASE(t_skcipher_kats), KTEST_CASE(t_aead_kats),
    KTEST_CASE(t_hash_kats),   KTEST_CASE(t_sha1_kats),     KTEST_CASE(t_crc_shash),
};

} // namespace

KTEST_SUITE(crypto_kat, crypto_kat_cases);
