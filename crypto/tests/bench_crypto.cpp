// Costs of the crypto API over 64 KiB: crc32c, ctr(aes) and gcm(aes), each
// in cycles per byte beside an in-guest memcpy of the same 64 KiB; and
// crc32c of 4 KiB blocks at varying alignments beside memcpy of them.  Not run
// by default: boot with "ktest=bench_crypto".
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/skcipher.h"
#include "nolvo/gfp.h"
#include "nolvo/ktest_bench.h"

namespace {

// Times 20 passes of a 64 KiB memcpy first, then 20 passes of each algorithm over the same source
// buffer, and reports each time against that memcpy. The 4 KiB crc32c run has a memcpy baseline of
// its own, taken with the same block size and offsets. Everything happens in one test function
// that reuses two page buffers, the cycle variables and, for both ciphers, the key, the IV and the
// source scatterlist, so its sections depend on their order. Return codes are checked inside the
// timed loops, and the cost of those checks is part of the figures.
constexpr unsigned int BYTES = 64 * 1024, ROUNDS = 20;
constexpr unsigned int ORDER = 5;  // 128 KiB: the data and the tag room

// Prints hundredths of a cycle with integer arithmetic only. For 3000000 cycles over 20 * 65536 =
// 1310720 bytes, 300000000 / 1310720 gives 228, printed as 2.28; the remainder is dropped, not
// rounded.
void note_per_byte(const char *what, u64 cycles, u64 base_cycles) {
  u64 bytes = (u64)BYTES * ROUNDS;
  u64 centi = cycles * 100 / bytes, base_centi = base_cycles * 100 / bytes;
  ktest_note("bench_crypto: %s: %llu.%02llu cycles per byte; memcpy: %llu.%02llu cycles per byte", what,
             centi / 100, centi % 100, base_centi / 100, base_centi % 100);
}

// The kernel's memcpy: a length the compiler cannot see keeps it from
// inlining a constant-size copy of its own (a byte-wise repeated move).
void copy_baseline(void *dst, const void *src, size_t n) {
  // The empty statement claims to change n, so the compiler must treat the length as unknown at
  // the memcpy.
  __asm__ __volatile__("" : "+r"(n));
  memcpy(dst, src, n);
  // The memory clobber makes the copied bytes count as used; without it, copies whose result
  // nobody reads could be dropped.
  __asm__ __volatile__("" ::: "memory");
}

void t_bench_crypto(struct ktest *t) {
  u8 *src = (u8 *)__get_free_pages(GFP_KERNEL, ORDER), *dst = (u8 *)__get_free_pages(GFP_KERNEL, ORDER);
  KT_ASSERT_TRUE(t, src && dst);
  for (unsigned int i = 0; i < BYTES; i++) src[i] = (u8)(i * 31);
  u64 start = ktest_cycles();
  for (unsigned int r = 0; r < ROUNDS; r++) copy_baseline(dst, src, BYTES);
  u64 base = ktest_cycles() - start;

  struct crypto_shash *crc = crypto_alloc_shash("crc32c", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(crc));
  u8 out[16];
  start = ktest_cycles();
  for (unsigned int r = 0; r < ROUNDS; r++) KT_EXPECT_EQ(t, crypto_shash_tfm_digest(crc, src, BYTES, out), 0);
  u64 cycles = ktest_cycles() - start;
  ktest_bench_note_vs(ROUNDS, cycles, ROUNDS, base, "memcpy of 64 KiB", "bench_crypto: crc32c of 64 KiB");
  note_per_byte("crc32c", cycles, base);
  // One filesystem block, the size most checksums cover.
  constexpr unsigned int BLOCK = 4096, BLOCK_ROUNDS = ROUNDS * (BYTES / BLOCK);
  // BLOCK_ROUNDS is 20 * 16 = 320, so this run covers as many bytes as the 64 KiB one. r & 15
  // moves the start through offsets 0 to 15, and the furthest read ends at 15 + 4096, well inside
  // the buffer.
  start = ktest_cycles();
  for (unsigned int r = 0; r < BLOCK_ROUNDS; r++) copy_baseline(dst, src + (r & 15), BLOCK);
  u64 block_base = ktest_cycles() - start;
  start = ktest_cycles();
  for (unsigned int r = 0; r < BLOCK_ROUNDS; r++)
    KT_EXPECT_EQ(t, crypto_shash_tfm_digest(crc, src + (r & 15), BLOCK, out), 0);
  cycles = ktest_cycles() - start;
  ktest_bench_note_vs(BLOCK_ROUNDS, cycles, BLOCK_ROUNDS, block_base, "memcpy of 4 KiB",
                      "bench_crypto: crc32c of 4 KiB");
  crypto_free_shash(crc);

  static const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct scatterlist sg_src, sg_dst;
  struct crypto_skcipher *ctr = crypto_alloc_skcipher("ctr(aes)", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(ctr));
  KT_EXPECT_EQ(t, crypto_skcipher_setkey(ctr, key, 16), 0);
  struct skcipher_request *sreq = skcipher_request_alloc(ctr, GFP_KERNEL);
  u8 iv[16] = {};
  sg_init_one(&sg_src, src, BYTES);
  sg_init_one(&sg_dst, dst, BYTES);
  skcipher_request_set_callback(sreq, 0, nullptr, nullptr);
  skcipher_request_set_crypt(sreq, &sg_src, &sg_dst, BYTES, iv);
  start = ktest_cycles();
  for (unsigned int r = 0; r < ROUNDS; r++) KT_EXPECT_EQ(t, crypto_skcipher_encrypt(sreq), 0);
  cycles = ktest_cycles() - start;
  ktest_bench_note_vs(ROUNDS, cycles, ROUNDS, base, "memcpy of 64 KiB", "bench_crypto: ctr(aes) of 64 KiB");
  note_per_byte("ctr(aes)", cycles, base);
  skcipher_request_free(sreq);
  crypto_free_skcipher(ctr);

  struct crypto_aead *gcm = crypto_alloc_aead("gcm(aes)", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(gcm));
  KT_EXPECT_EQ(t, crypto_aead_setkey(gcm, key, 16), 0);
  struct aead_request *areq = aead_request_alloc(gcm, GFP_KERNEL);
  // GCM writes a 16-byte tag after the ciphertext, so the destination entry has to be 16 bytes
  // longer than the source.
  sg_init_one(&sg_dst, dst, BYTES + 16);
  aead_request_set_callback(areq, 0, nullptr, nullptr);
  aead_request_set_crypt(areq, &sg_src, &sg_dst, BYTES, iv);
  aead_request_set_ad(areq, 0);
  start = ktest_cycles();
  for (unsigned int r = 0; r < ROUNDS; r++) KT_EXPECT_EQ(t, crypto_aead_encrypt(areq), 0);
  cycles = ktest_cycles() - start;
  ktest_bench_note_vs(ROUNDS, cycles, ROUNDS, base, "memcpy of 64 KiB", "bench_crypto: gcm(aes) of 64 KiB");
  note_per_byte("gcm(aes)", cycles, base);
  aead_request_free(areq);
  crypto_free_aead(gcm);
  free_pages((unsigned long)src, ORDER);
  free_pages((unsigned long)dst, ORDER);
}

const struct ktest_case bench_crypto_cases[] = {
    KTEST_CASE(t_bench_crypto),
};

} // namespace

KTEST_SUITE_CONFIGURED(bench_crypto, bench_crypto_cases);
