// The hash, symmetric-cipher, AEAD and RNG interfaces: record checks,
// misaligned data through bounce buffers, the needs-key rule, the ahash
// adapter and its scatterlist walk, the skcipher walker's fast, copy and
// slow steps in both modes, the default generator and null transform,
// and the GF(2^128) forms behind GHASH.
#include "../internal.h"
#include "crypto/aead.h"
#include "crypto/aes.h"
#include "crypto/gf128mul.h"
#include "crypto/hash.h"
#include "crypto/null.h"
#include "crypto/rng.h"
#include "crypto/skcipher.h"
#include "kat_util.h"
#include "nolvo/gfp.h"
#include "nolvo/kmod.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/random.h"

namespace {

// Drives the crypto interfaces mostly with small algorithms defined here, whose callbacks note
// what they were handed, so a test can check how data was split, aligned or copied as well as the
// result. A typical test fills a static algorithm record, registers it, allocates a transform by
// name, runs requests, then frees the transform before unregistering the algorithm. The notes and
// settings live in file-level variables without locks, so tests set or clear them before a call
// and must not run side by side. Other tests use algorithms that start-up has registered, such as
// ghash and gcm(aes). Tests that expect a failed lookup set request_module_hook for that time and
// then clear it.
int no_module(const char *name) { return -ENOENT; }

// ---- a recording shash: a byte sum, alignment mask 3 --------------------

struct sum_record {
  // Only the first eight update lengths are kept, while updates goes on counting past them.
  // misaligned stays set until the record is cleared, so one bad pointer anywhere in a run is
  // enough to fail it.
  unsigned int inits, finals, updates;
  unsigned int lens[8];
  bool misaligned;
} rec;

struct sum_desc {
  u32 sum;
};

int sum_init(struct shash_desc *desc) {
  rec.inits++;
  ((struct sum_desc *)shash_desc_ctx(desc))->sum = 0;
  return 0;
}
// Weights restart at 1 in every call, so the sum depends on how the input was cut: bytes 1, 2, 3
// in one call give 1 + 4 + 9 = 14, but 1 alone and then 2, 3 give 1 + 2 + 6 = 9. A changed split
// therefore shows in the digest too.
int sum_update(struct shash_desc *desc, const u8 *data, unsigned int len) {
  if (rec.updates < 8) rec.lens[rec.updates] = len;
  rec.updates++;
  // The two low address bits match alignment mask 3; the interface has to bounce data so that
  // neither this check nor the one in sum_final fires.
  if ((unsigned long)data & 3) rec.misaligned = true;
  for (unsigned int i = 0; i < len; i++) ((struct sum_desc *)shash_desc_ctx(desc))->sum += data[i] * (i + 1);
  return 0;
}
int sum_final(struct shash_desc *desc, u8 *out) {
  rec.finals++;
  if ((unsigned long)out & 3) rec.misaligned = true;
  memcpy(out, shash_desc_ctx(desc), 4);
  return 0;
}

// Has no setkey, export or finup, so the tests built on it exercise what the interface supplies in
// their place. Name and driver name are separate because lookups go by either one.
struct shash_alg make_sum(const char *name, const char *driver) {
  struct shash_alg a = {};
  a.init = sum_init;
  a.update = sum_update;
  a.final = sum_final;
  a.descsize = sizeof(struct sum_desc);
  a.digestsize = 4;
  a.base.cra_blocksize = 1;
  a.base.cra_alignmask = 3;
  a.base.cra_priority = 100;
  strscpy(a.base.cra_name, name, CRYPTO_MAX_ALG_NAME);
  strscpy(a.base.cra_driver_name, driver, CRYPTO_MAX_ALG_NAME);
  return a;
}

// The first three rows each go one past a limit: digest 65 against 64, descriptor 369 against 368,
// state 513 against 512. The fourth has an export with no import to match, and the last sits
// exactly on all three limits and must register.
void t_shash_record_checks(struct ktest *t) {
  static struct shash_alg a;
  static const struct {
    unsigned int digestsize, descsize, statesize;
    bool export_only;
    int err;
  } cases[] = {
      {65, 8, 0, false, -EINVAL}, {4, 369, 0, false, -EINVAL}, {4, 8, 513, false, -EINVAL},
      {4, 8, 8, true, -EINVAL},   {64, 368, 512, false, 0},
  };
  for (const auto &c : cases) {
    // Rebuilt for each row because registration writes into the record: the last row goes in with
    // statesize 512 and comes out with 368.
    a = make_sum("kt-sumcheck", "kt-sumcheck-d");
    a.digestsize = c.digestsize;
    a.descsize = c.descsize;
    a.statesize = c.statesize;
    if (c.export_only) a.export_state = [](struct shash_desc *, void *) { return 0; };
    if (!KT_EXPECT_EQ(t, crypto_register_shash(&a), c.err)) ktest_note("digest %u desc %u state %u", c.digestsize, c.descsize, c.statesize);
    if (!c.err) {
      KT_EXPECT_EQ(t, a.statesize, 368u);  // the default export copies the descriptor
      crypto_unregister_shash(&a);
    }
  }
  static struct ahash_alg h = {};
  // The digest size is fine here; the state size of 0 is what gets an ahash refused.
  h.halg.digestsize = 16;
  h.halg.statesize = 0;
  strscpy(h.halg.base.cra_name, "kt-ahash", CRYPTO_MAX_ALG_NAME);
  strscpy(h.halg.base.cra_driver_name, "kt-ahash-d", CRYPTO_MAX_ALG_NAME);
  KT_EXPECT_EQ(t, crypto_register_ahash(&h), -EINVAL);
}

// Checks that an algorithm with alignment mask 3 never sees a misaligned pointer, first through
// the shash calls and then through the ahash adapter over the same algorithm.
void t_shash_misaligned(struct ktest *t) {
  static struct shash_alg a;
  a = make_sum("kt-sum", "kt-sum-d");
  KT_ASSERT_EQ(t, crypto_register_shash(&a), 0);
  struct crypto_shash *tfm = crypto_alloc_shash("kt-sum", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(tfm));
  u8 data[64] __attribute__((aligned(4)));
  for (int i = 0; i < 64; i++) data[i] = (u8)(i * 5 + 1);
  SHASH_DESC_ON_STACK(desc, tfm);
  // The macro only reserves the space; the descriptor must be tied to its transform before any
  // call uses it.
  desc->tfm = tfm;
  u8 aligned_out[4], out[8] __attribute__((aligned(4)));
  memset(&rec, 0, sizeof(rec));
  KT_EXPECT_EQ(t, crypto_shash_init(desc), 0);
  KT_EXPECT_EQ(t, crypto_shash_update(desc, data + 4, 40), 0);
  KT_EXPECT_EQ(t, crypto_shash_final(desc, aligned_out), 0);
  // One byte past a boundary: 3 bytes through the bounce buffer, then direct.
  memmove(data + 5, data + 4, 40);
  memset(&rec, 0, sizeof(rec));
  KT_EXPECT_EQ(t, crypto_shash_init(desc), 0);
  // data is 4-byte aligned, so data + 5 lies 1 past a boundary and 3 short of the next: the 40
  // bytes should arrive as 3 and then 37.
  KT_EXPECT_EQ(t, crypto_shash_update(desc, data + 5, 40), 0);
  // out + 1 is misaligned as well, so the digest has to be produced in an aligned place and copied
  // out, or sum_final sets rec.misaligned.
  KT_EXPECT_EQ(t, crypto_shash_final(desc, out + 1), 0);
  KT_EXPECT_EQ(t, rec.updates, 2u);
  KT_EXPECT_EQ(t, rec.lens[0], 3u);
  KT_EXPECT_EQ(t, rec.lens[1], 37u);
  KT_EXPECT_FALSE(t, rec.misaligned);
  // The sum weighs bytes by their place in each piece; the pieces differ,
  // so compare against the same split done aligned.
  u8 piece[40] __attribute__((aligned(4)));
  memcpy(piece, data + 5, 40);
  SHASH_DESC_ON_STACK(ref, tfm);
  ref->tfm = tfm;
  crypto_shash_init(ref);
  crypto_shash_update(ref, piece, 3);
  u8 rest[40] __attribute__((aligned(4)));
  // The tail gets an aligned buffer of its own. Passing piece + 3 directly would be split again,
  // into 1 and 36 bytes, and the restarted weights would change the reference sum.
  memcpy(rest, piece + 3, 37);
  crypto_shash_update(ref, rest, 37);
  u8 want[4];
  crypto_shash_final(ref, want);
  KT_EXPECT_MEMEQ(t, out + 1, want, 4);
  // No setkey of its own.
  KT_EXPECT_EQ(t, crypto_shash_setkey(tfm, data, 4), -ENOSYS);
  KT_EXPECT_FALSE(t, crypto_shash_alg_has_setkey(&a));
  KT_EXPECT_EQ(t, crypto_shash_digest(desc, data, 8, out), 0);

  // Through the ahash adapter: empty input runs init then final; an
  // entry across a page boundary is fed in two pieces.
  struct crypto_ahash *ah = crypto_alloc_ahash("kt-sum", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(ah));
  // The adapter keeps a shash descriptor in the request: 8 bytes ahead of the state plus the
  // 4-byte sum, 12 in all.
  KT_EXPECT_EQ(t, crypto_ahash_reqsize(ah), 8u + sizeof(struct sum_desc));
  struct ahash_request *req = ahash_request_alloc(ah, GFP_KERNEL);
  // Order 1 gives two adjacent pages, so a single scatterlist entry can run across the boundary at
  // 4096.
  u8 *pages = (u8 *)__get_free_pages(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, req && pages);
  for (int i = 0; i < 8192; i++) pages[i] = (u8)(i * 3);
  struct scatterlist sg[2];
  sg_init_table(sg, 1);
  crypto_sg_set_buf(sg, pages, 0);
  ahash_request_set_callback(req, 0, nullptr, nullptr);
  ahash_request_set_crypt(req, sg, out, 0);
  memset(&rec, 0, sizeof(rec));
  KT_EXPECT_EQ(t, crypto_ahash_digest(req), 0);
  KT_EXPECT_EQ(t, rec.inits, 1u);
  KT_EXPECT_EQ(t, rec.updates, 0u);
  KT_EXPECT_EQ(t, rec.finals, 1u);
  // Bytes 4000 to 4199 cross the page end at 4096, which cuts them into 96 and 104.
  crypto_sg_set_buf(sg, pages + 4000, 200);
  ahash_request_set_crypt(req, sg, out, 200);
  memset(&rec, 0, sizeof(rec));
  KT_EXPECT_EQ(t, crypto_ahash_digest(req), 0);
  KT_EXPECT_EQ(t, rec.updates, 2u);
  KT_EXPECT_EQ(t, rec.lens[0], 96u);
  KT_EXPECT_EQ(t, rec.lens[1], 104u);
  // A misaligned start: the walk's first piece ends at the boundary.
  crypto_sg_set_buf(sg, pages + 4001, 20);
  // Offset 4001 is 1 past a 4-byte boundary, so 3 bytes come first and 17 follow. The digest goes
  // to out + 1, so the result side is misaligned at the same time.
  ahash_request_set_crypt(req, sg, out + 1, 20);
  memset(&rec, 0, sizeof(rec));
  // Uses init and finup because the cases above went through digest; both routes must keep the
  // alignment rule.
  KT_EXPECT_EQ(t, crypto_ahash_init(req), 0);
  KT_EXPECT_EQ(t, crypto_ahash_finup(req), 0);
  KT_EXPECT_EQ(t, rec.lens[0], 3u);
  KT_EXPECT_EQ(t, rec.lens[rec.updates - 1], 17u);
  KT_EXPECT_FALSE(t, rec.misaligned);
  free_pages((unsigned long)pages, 1);
  ahash_request_free(req);
  crypto_free_ahash(ah);
  crypto_free_shash(tfm);
  crypto_unregister_shash(&a);
}

// Follows the needs-key state of a transform: ghash starts out refusing work and only a good key
// clears that, while for blake2s the key is optional. The last part repeats the check through the
// ahash adapter.
void t_needs_key(struct ktest *t) {
  u8 key[17] = {1, 2, 3}, out[16], data[16] = {};
  struct crypto_shash *ghash = crypto_alloc_shash("ghash", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(ghash));
  SHASH_DESC_ON_STACK(desc, ghash);
  desc->tfm = ghash;
  KT_EXPECT_EQ(t, crypto_shash_digest(desc, data, 16, out), -ENOKEY);
  KT_EXPECT_EQ(t, crypto_shash_init(desc), -ENOKEY);
  // A key of the wrong length must not count as a key, so the next digest still fails with
  // -ENOKEY.
  KT_EXPECT_EQ(t, crypto_shash_setkey(ghash, key, 15), -EINVAL);
  KT_EXPECT_EQ(t, crypto_shash_digest(desc, data, 16, out), -ENOKEY);
  // The array has 17 bytes so that a full 16-byte key can also start at the odd position key + 1.
  KT_EXPECT_EQ(t, crypto_shash_setkey(ghash, key + 1, 16), 0);  // misaligned is fine
  KT_EXPECT_EQ(t, crypto_shash_digest(desc, data, 16, out), 0);
  // A bad key after a good one puts the transform back into the needs-key state; it does not go on
  // with the earlier key.
  KT_EXPECT_EQ(t, crypto_shash_setkey(ghash, key, 17), -EINVAL);
  KT_EXPECT_EQ(t, crypto_shash_digest(desc, data, 16, out), -ENOKEY);
  crypto_free_shash(ghash);

  // Optional keys: a refused key leaves the hash usable.
  struct crypto_shash *b2 = crypto_alloc_shash("blake2s-128", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(b2));
  u8 long_key[33] = {};
  // 33 is one more than the 32 bytes accepted below. An empty key is refused too: hashing without
  // a key is done by not calling setkey at all.
  KT_EXPECT_EQ(t, crypto_shash_setkey(b2, long_key, 33), -EINVAL);
  KT_EXPECT_EQ(t, crypto_shash_setkey(b2, long_key, 0), -EINVAL);
  KT_EXPECT_EQ(t, crypto_shash_tfm_digest(b2, data, 3, out), 0);
  KT_EXPECT_EQ(t, crypto_shash_setkey(b2, long_key, 32), 0);
  crypto_free_shash(b2);

  struct crypto_ahash *ah = crypto_alloc_ahash("ghash", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(ah));
  // The adapter has to take over the flag from the shash beneath it; otherwise an ahash user would
  // not see that a key is missing.
  KT_EXPECT_TRUE(t, crypto_ahash_get_flags(ah) & CRYPTO_TFM_NEED_KEY);
  struct ahash_request *req = ahash_request_alloc(ah, GFP_KERNEL);
  struct scatterlist sg;
  sg_init_one(&sg, data, 16);
  ahash_request_set_callback(req, 0, nullptr, nullptr);
  ahash_request_set_crypt(req, &sg, out, 16);
  KT_EXPECT_EQ(t, crypto_ahash_digest(req), -ENOKEY);
  KT_EXPECT_EQ(t, crypto_ahash_setkey(ah, key, 16), 0);
  KT_EXPECT_EQ(t, crypto_ahash_digest(req), 0);
  ahash_request_free(req);
  crypto_free_ahash(ah);
  KT_EXPECT_EQ(t, crypto_has_ahash("crc32c", 0, 0), 1);
}

void t_ghash_partial_blocks(struct ktest *t) {
  struct crypto_shash *tfm = crypto_alloc_shash("ghash", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(tfm));
  u8 key[16], data[37], one[16], split[16];
  for (int i = 0; i < 16; i++) key[i] = (u8)(0x42 + i);
  for (int i = 0; i < 37; i++) data[i] = (u8)(i * 29);
  KT_ASSERT_EQ(t, crypto_shash_setkey(tfm, key, 16), 0);
  // Each pair is the length of the first piece and the total. With 16-byte blocks, {16, 37} cuts
  // on a block edge, {5, 16} completes a block exactly, {1, 37} completes one and carries on, and
  // {20, 21} adds a single byte to a 4-byte remainder.
  static const unsigned int cuts[][2] = {{16, 37}, {5, 16}, {1, 37}, {20, 21}};
  for (const auto &c : cuts) {
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    crypto_shash_init(desc);
    crypto_shash_update(desc, data, c[1]);
    crypto_shash_final(desc, one);
    // The same descriptor is used again, so init must also clear any partial block left from the
    // run before.
    crypto_shash_init(desc);
    crypto_shash_update(desc, data, c[0]);
    crypto_shash_update(desc, data + c[0], c[1] - c[0]);
    crypto_shash_final(desc, split);
    if (!KT_EXPECT_MEMEQ(t, split, one, 16)) ktest_note("%u then %u of %u", c[0], c[1] - c[0], c[1]);
  }
  crypto_free_shash(tfm);
}

// ---- GF(2^128) ---------------------------------------------------------

void t_gf128mul_forms(struct ktest *t) {
  // The element 1 looks different in the two forms: lle keeps the lowest power in the top bit of
  // the first byte, bbe in the bottom bit of the last byte.
  be128 one_lle = {}, one_bbe = {}, g, a, b, r1, r2;
  ((u8 *)&one_lle)[0] = 0x80;
  ((u8 *)&one_bbe)[15] = 0x01;
  u32 seed = 0x2468ace1u;
  // A fixed seed makes every run use the same values, so a failure can be repeated. Bits 16 to 23
  // are taken because the lowest bits of such a generator repeat after a short cycle.
  auto fill = [&](be128 *v) {
    u8 *p = (u8 *)v;
    for (int i = 0; i < 16; i++) {
      seed = seed * 1103515245u + 12345u;
      p[i] = (u8)(seed >> 16);
    }
  };
  fill(&g);
  // Each table belongs to one multiplier, so g and the element 1 need separate tables. They are
  // built once and serve all 32 rounds.
  struct gf128mul_4k *lle = gf128mul_init_4k_lle(&g), *bbe = gf128mul_init_4k_bbe(&g);
  struct gf128mul_4k *one_l = gf128mul_init_4k_lle(&one_lle), *one_b = gf128mul_init_4k_bbe(&one_bbe);
  struct gf128mul_64k *big = gf128mul_init_64k_bbe(&g), *one_big = gf128mul_init_64k_bbe(&one_bbe);
  KT_ASSERT_TRUE(t, lle && bbe && one_l && one_b && big && one_big);
  for (int i = 0; i < 32; i++) {
    fill(&a);
    // Multiplying by one changes nothing, in every form.
    r1 = a, gf128mul_lle(&r1, &one_lle);
    KT_EXPECT_MEMEQ(t, &r1, &a, 16);
    r1 = a, gf128mul_bbe(&r1, &one_bbe);
    KT_EXPECT_MEMEQ(t, &r1, &a, 16);
    r1 = a, gf128mul_4k_lle(&r1, one_l);
    KT_EXPECT_MEMEQ(t, &r1, &a, 16);
    r1 = a, gf128mul_4k_bbe(&r1, one_b);
    KT_EXPECT_MEMEQ(t, &r1, &a, 16);
    r1 = a, gf128mul_64k_bbe(&r1, one_big);
    KT_EXPECT_MEMEQ(t, &r1, &a, 16);
    // The tables give the bitwise products.
    r1 = a, gf128mul_lle(&r1, &g);
    r2 = a, gf128mul_4k_lle(&r2, lle);
    KT_EXPECT_MEMEQ(t, &r1, &r2, 16);
    r1 = a, gf128mul_bbe(&r1, &g);
    r2 = a, gf128mul_4k_bbe(&r2, bbe);
    KT_EXPECT_MEMEQ(t, &r1, &r2, 16);
    r2 = a, gf128mul_64k_bbe(&r2, big);
    KT_EXPECT_MEMEQ(t, &r1, &r2, 16);
    // Commutative.
    b = g, gf128mul_lle(&b, &a);
    r1 = a, gf128mul_lle(&r1, &g);
    KT_EXPECT_MEMEQ(t, &r1, &b, 16);
  }
  gf128mul_free_4k(lle);
  gf128mul_free_4k(bbe);
  gf128mul_free_4k(one_l);
  gf128mul_free_4k(one_b);
  gf128mul_free_64k(big);
  gf128mul_free_64k(one_big);

  // The one set bit is x^127. Times x^8 that is x^135 = x^7 * x^128, and x^128 reduces to x^7 +
  // x^2 + x + 1, which leaves x^14 + x^9 + x^8 + x^7 in the low half and nothing in the high one.
  le128 top = {0, (u64)1 << 63}, out;
  gf128mul_x8_ble(&out, &top);
  KT_EXPECT_EQ(t, out.a, 0ull);
  KT_EXPECT_EQ(t, out.b, 0x4380ull);  // 0x87 << 7: bits 7, 8, 9 and 14
  // In lle order the reduction terms 1, x, x^2 and x^7 are bits 0x80, 0x40, 0x20 and 0x01 of the
  // first byte, together 0xe1.
  KT_EXPECT_EQ(t, gf128mul_table_lle[0x80], (u16)0xe100);
}

// ---- the skcipher walker -----------------------------------------------

struct walk_record {
  // n holds the bytes offered in a step, not the bytes used. As in sum_record, only the first
  // eight steps are kept while steps counts them all.
  unsigned int steps, n[8];
  int flags[8];
  int result;
} wrec;

struct walk_params {
  // These settings are file-level because the cipher callback receives nothing but the request; a
  // test sets them before it calls run_walk.
  unsigned int unit;  // bytes processed per piece; a shorter tail whole
  bool phys;
} wparams;

// Output byte = input byte ^ 0x5c ^ the running count of bytes; the IV's
// first byte counts the steps.
unsigned int wpos;
// wpos runs on from step to step, so a piece that is skipped, repeated or taken out of order gives
// wrong bytes even if each step is right in itself. Each byte is read before it is written, so dst
// may equal src.
void walk_apply(u8 *dst, const u8 *src, unsigned int n) {
  for (unsigned int i = 0; i < n; i++, wpos++) dst[i] = src[i] ^ 0x5c ^ (u8)wpos;
}

// Goes through a request one walker step at a time, in virtual or physical mode, and notes every
// step. When there is no step at all, the result is whatever starting the walk returned.
int walk_crypt(struct skcipher_request *req) {
  struct skcipher_walk walk;
  int err = wparams.phys ? skcipher_walk_async(&walk, req) : skcipher_walk_virt(&walk, req, false);
  wpos = 0;
  while (walk.nbytes) {
    if (wrec.steps < 8) {
      wrec.n[wrec.steps] = walk.nbytes;
      wrec.flags[wrec.steps] = walk.flags;
    }
    wrec.steps++;
    // Takes whole units while at least one is there: 20 bytes with unit 16 give n = 16, and the 4
    // left over are reported to the walker. If it offers them again, 4 is below the unit and is
    // taken whole.
    unsigned int n = walk.nbytes >= wparams.unit ? walk.nbytes - walk.nbytes % wparams.unit : walk.nbytes;
    if (wparams.phys) {
      u8 *s = (u8 *)kmap_atomic(walk.src.page) + walk.src.offset;
      u8 *d = (u8 *)kmap_atomic(walk.dst.page) + walk.dst.offset;
      walk_apply(d, s, n);
      // Atomic mappings nest, so the one made last is released first.
      kunmap_atomic(d);
      kunmap_atomic(s);
    } else {
      walk_apply((u8 *)walk.dst.addr, (const u8 *)walk.src.addr, n);
    }
    ((u8 *)walk.iv)[0]++;
    // The second argument is the number of bytes not processed, 0 when the step was used up. The
    // walker then moves on and sets walk.nbytes for the next step, or ends the loop with 0.
    err = skcipher_walk_done(&walk, (int)(walk.nbytes - n));
  }
  // In physical mode output may still be waiting in the walker's own buffers, so the walk has to
  // be completed after the loop, also when it ended with an error.
  if (wparams.phys) skcipher_walk_complete(&walk, err);
  wrec.result = err;
  return err;
}

// Accepts any length, so a refusal seen by a test comes from the interface's check against
// min_keysize and max_keysize.
int walk_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen) { return 0; }

// encrypt and decrypt share one function, since only the walk matters. A chunk of 0 leaves
// registration to fill in the block size: kt-block ends up with 16.
struct skcipher_alg make_walker(const char *name, const char *driver, unsigned int bs, unsigned int chunk,
                                unsigned int alignmask, u32 flags = 0, int priority = 100) {
  struct skcipher_alg a = {};
  a.setkey = walk_setkey;
  a.encrypt = walk_crypt;
  a.decrypt = walk_crypt;
  a.min_keysize = 1;
  a.max_keysize = 8;
  a.ivsize = 16;
  a.chunksize = chunk;
  a.base.cra_flags = flags;
  a.base.cra_blocksize = bs;
  a.base.cra_alignmask = alignmask;
  a.base.cra_priority = priority;
  strscpy(a.base.cra_name, name, CRYPTO_MAX_ALG_NAME);
  strscpy(a.base.cra_driver_name, driver, CRYPTO_MAX_ALG_NAME);
  return a;
}

// Runs `len` bytes at `src_off` (and `dst_off` out of place, or in place
// when dst_off < 0) in up to two entries cut at `cut`, and checks every
// output byte.
int run_walk(struct ktest *t, struct crypto_skcipher *tfm, unsigned int len, unsigned int src_off, int dst_off,
             unsigned int cut, unsigned int iv_off = 0) {
  u8 *src = (u8 *)kzalloc(len + 64, GFP_KERNEL), *dst = (u8 *)kzalloc(len + 64, GFP_KERNEL);
  // The buffer is aligned and has 4 bytes to spare, so iv_off may be 0 to 4 for a 16-byte IV; any
  // value that is not a multiple of the alignment makes it misaligned.
  u8 ivbuf[20] __attribute__((aligned(8))) = {};
  u8 *iv = ivbuf + iv_off;
  // The 64 extra bytes in each allocation leave room for the offsets; src_off and dst_off must not
  // exceed that.
  for (unsigned int i = 0; i < len; i++) src[src_off + i] = (u8)(i * 13 + 7);
  struct scatterlist sg_src[2], sg_dst[2];
  kat::sg_split(sg_src, src + src_off, len, cut, 0);
  u8 *out = dst_off < 0 ? src + src_off : dst + dst_off;
  if (dst_off >= 0) kat::sg_split(sg_dst, out, len, 0, 0);
  struct skcipher_request *req = skcipher_request_alloc(tfm, GFP_KERNEL);
  skcipher_request_set_callback(req, 0, nullptr, nullptr);
  skcipher_request_set_crypt(req, sg_src, dst_off < 0 ? sg_src : sg_dst, len, iv);
  // Cleared right before the call, so on return wrec describes this run alone and the caller can
  // examine it, also after an error.
  memset(&wrec, 0, sizeof(wrec));
  int err = crypto_skcipher_encrypt(req);
  if (!err) {
    // Worked out from the index alone, independent of the steps. Byte 1 goes in as 1 * 13 + 7 =
    // 0x14, becomes 0x48 after ^ 0x5c, and ends as 0x49 after ^ 1.
    for (unsigned int i = 0; i < len; i++)
      if (out[i] != (u8)((u8)(i * 13 + 7) ^ 0x5c ^ (u8)i)) {
        KT_FAIL(t, "byte %u of %u wrong (offsets %u/%d, cut %u)", i, len, src_off, dst_off, cut);
        break;
      }
    // The steps were counted in the IV, which reaches the caller.
    KT_EXPECT_EQ(t, iv[0], (u8)wrec.steps);
  }
  skcipher_request_free(req);
  kfree(src);
  kfree(dst);
  return err;
}

// Three ciphers tell the causes apart: kt-block needs whole 16-byte blocks, kt-stream takes any
// length but prefers chunks of 16, and kt-aligned adds alignment mask 3 to the block rule.
void t_skcipher_walker(struct ktest *t) {
  static struct skcipher_alg block, stream, aligned;
  block = make_walker("kt-block", "kt-block-d", 16, 0, 0);
  stream = make_walker("kt-stream", "kt-stream-d", 1, 16, 0);
  aligned = make_walker("kt-aligned", "kt-aligned-d", 16, 0, 3);
  KT_ASSERT_EQ(t, crypto_register_skcipher(&block), 0);
  KT_ASSERT_EQ(t, crypto_register_skcipher(&stream), 0);
  KT_ASSERT_EQ(t, crypto_register_skcipher(&aligned), 0);
  KT_EXPECT_EQ(t, stream.walksize, 16u);
  KT_EXPECT_EQ(t, block.chunksize, 16u);
  struct crypto_skcipher *tb = crypto_alloc_skcipher("kt-block", 0, 0);
  struct crypto_skcipher *ts = crypto_alloc_skcipher("kt-stream", 0, 0);
  struct crypto_skcipher *ta = crypto_alloc_skcipher("kt-aligned", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(tb) && !IS_ERR(ts) && !IS_ERR(ta));
  u8 key[1] = {1};
  // Needs a key first; a length outside the range changes nothing.
  struct skcipher_request *req = skcipher_request_alloc(tb, GFP_KERNEL);
  // There are no scatterlists and no IV here; the request must be turned away for the missing key
  // before any of them is looked at.
  skcipher_request_set_crypt(req, nullptr, nullptr, 0, nullptr);
  KT_EXPECT_EQ(t, crypto_skcipher_encrypt(req), -ENOKEY);
  KT_EXPECT_EQ(t, crypto_skcipher_setkey(tb, key, 9), -EINVAL);
  KT_EXPECT_EQ(t, crypto_skcipher_encrypt(req), -ENOKEY);
  skcipher_request_free(req);
  crypto_skcipher_setkey(tb, key, 1);
  crypto_skcipher_setkey(ts, key, 1);
  crypto_skcipher_setkey(ta, key, 1);

  // Every case runs in virtual and in physical mode, and except where phys is tested the expected
  // steps are the same.
  for (int phys = 0; phys < 2; phys++) {
    wparams.phys = phys;
    wparams.unit = 16;
    // Nothing to do: no step.
    KT_EXPECT_EQ(t, run_walk(t, tb, 0, 0, -1, 0), 0);
    KT_EXPECT_EQ(t, wrec.steps, 0u);
    // 20 contiguous bytes of a 16-byte block cipher: 16 done, 4 refused.
    KT_EXPECT_EQ(t, run_walk(t, tb, 20, 0, -1, 0), -EINVAL);
    KT_EXPECT_EQ(t, wrec.steps, 1u);
    KT_EXPECT_EQ(t, wrec.n[0], 20u);
    // A stream cipher gets the 4 bytes as a second step.
    KT_EXPECT_EQ(t, run_walk(t, ts, 20, 0, -1, 0), 0);
    KT_EXPECT_EQ(t, wrec.steps, 2u);
    KT_EXPECT_EQ(t, wrec.n[0], 20u);
    KT_EXPECT_EQ(t, wrec.n[1], 4u);
    // A block split 7/9 across entries: the slow step, scattered back.
    KT_EXPECT_EQ(t, run_walk(t, tb, 32, 0, phys ? 8 : -1, 7), 0);
    KT_EXPECT_EQ(t, wrec.steps, 2u);
    KT_EXPECT_EQ(t, wrec.n[0], 16u);
    KT_EXPECT_TRUE(t, wrec.flags[0] & SKCIPHER_WALK_SLOW);
    KT_EXPECT_FALSE(t, wrec.flags[1] & SKCIPHER_WALK_SLOW);
    // Odd addresses for alignment mask 3: through the bounce page.
    KT_EXPECT_EQ(t, run_walk(t, ta, 48, 1, 0, 0), 0);
    KT_EXPECT_TRUE(t, wrec.flags[0] & SKCIPHER_WALK_COPY);
    KT_EXPECT_EQ(t, run_walk(t, ta, 48, 0, 3, 0), 0);
    KT_EXPECT_TRUE(t, wrec.flags[0] & SKCIPHER_WALK_COPY);
    // Aligned: in place on the fast path; apart, marked as differing.
    KT_EXPECT_EQ(t, run_walk(t, ta, 48, 4, -1, 0), 0);
    KT_EXPECT_EQ(t, wrec.flags[0] & (SKCIPHER_WALK_COPY | SKCIPHER_WALK_SLOW | SKCIPHER_WALK_DIFF), 0);
    KT_EXPECT_EQ(t, run_walk(t, ta, 48, 4, 8, 0), 0);
    // Checked for virtual mode only, where the cipher works on two addresses; physical mode hands
    // out pages and offsets.
    if (!phys) KT_EXPECT_TRUE(t, wrec.flags[0] & SKCIPHER_WALK_DIFF);
    // A misaligned IV is copied and written back.
    KT_EXPECT_EQ(t, run_walk(t, ta, 48, 1, -1, 0, 1), 0);
    // Puts a block split 9/7 together with an IV at offset 2. run_walk reads the step count at the
    // caller's own IV address, which fails if only the aligned copy was updated.
    KT_EXPECT_EQ(t, run_walk(t, ta, 48, 0, -1, 9, 2), 0);
  }
  crypto_free_skcipher(tb);
  crypto_free_skcipher(ts);
  crypto_free_skcipher(ta);
  crypto_unregister_skcipher(&block);
  crypto_unregister_skcipher(&stream);
  crypto_unregister_skcipher(&aligned);
}

// Two ciphers share the name kt-sync. The asynchronous one has priority 300 and wins a plain
// lookup; the sync allocation must pass over it and take the one with priority 100.
void t_skcipher_sync_and_checks(struct ktest *t) {
  static struct skcipher_alg async_alg, sync_alg, big_iv;
  async_alg = make_walker("kt-sync", "kt-sync-async", 1, 16, 0, CRYPTO_ALG_ASYNC, 300);
  sync_alg = make_walker("kt-sync", "kt-sync-sync", 1, 16, 0, 0, 100);
  big_iv = make_walker("kt-bigiv", "kt-bigiv-d", 1, 16, 0);
  big_iv.ivsize = 513;
  KT_EXPECT_EQ(t, crypto_register_skcipher(&big_iv), -EINVAL);
  KT_ASSERT_EQ(t, crypto_register_skcipher(&async_alg), 0);
  KT_ASSERT_EQ(t, crypto_register_skcipher(&sync_alg), 0);
  struct crypto_skcipher *any = crypto_alloc_skcipher("kt-sync", 0, 0);
  struct crypto_sync_skcipher *sync = crypto_alloc_sync_skcipher("kt-sync", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(any) && !IS_ERR(sync));
  KT_EXPECT_STREQ(t, crypto_skcipher_driver_name(any), "kt-sync-async");
  KT_EXPECT_STREQ(t, crypto_skcipher_driver_name(&sync->base), "kt-sync-sync");
  crypto_free_skcipher(any);
  crypto_free_sync_skcipher(sync);
  crypto_unregister_skcipher(&async_alg);
  crypto_unregister_skcipher(&sync_alg);
  KT_EXPECT_EQ(t, crypto_has_skcipher("ecb(cipher_null)", 0, 0), 1);
}

// ---- AEAD --------------------------------------------------------------

int aead4_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen) { return 0; }
int aead4_crypt(struct aead_request *req) { return 0; }
int geniv_err;
// Tries aead_geniv_alloc, notes its result and fails in every case: an instance that was made is
// freed at once and -ENOENT returned, so none is ever registered. The result goes into geniv_err
// because the allocation call reports -ENOENT whatever happened here.
int geniv_create(struct crypto_template_rec *tmpl, struct crypto_attr **tb) {
  struct aead_instance *inst = aead_geniv_alloc(tmpl, tb);
  geniv_err = IS_ERR(inst) ? (int)PTR_ERR(inst) : 0;
  if (!IS_ERR(inst)) inst->free(inst);
  return geniv_err ? geniv_err : -ENOENT;
}

void t_aead_interface(struct ktest *t) {
  struct crypto_aead *gcm = crypto_alloc_aead("gcm(aes)", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(gcm));
  KT_EXPECT_EQ(t, crypto_aead_authsize(gcm), 16u);
  struct aead_request *req = aead_request_alloc(gcm, GFP_KERNEL);
  u8 buf[64] = {}, iv[12] = {}, key[16] = {};
  struct scatterlist sg;
  sg_init_one(&sg, buf, sizeof(buf));
  aead_request_set_callback(req, 0, nullptr, nullptr);
  aead_request_set_crypt(req, &sg, &sg, 16, iv);
  aead_request_set_ad(req, 0);
  // No key has been set. The same request is sent again after the refused 15-byte key and after
  // the good one, so only the key state differs between the three calls.
  KT_EXPECT_EQ(t, crypto_aead_encrypt(req), -ENOKEY);
  KT_EXPECT_EQ(t, crypto_aead_setauthsize(gcm, 0), -EINVAL);
  KT_EXPECT_EQ(t, crypto_aead_setauthsize(gcm, 17), -EINVAL);
  KT_EXPECT_EQ(t, crypto_aead_setkey(gcm, key, 15), -EINVAL);
  KT_EXPECT_EQ(t, crypto_aead_encrypt(req), -ENOKEY);
  KT_EXPECT_EQ(t, crypto_aead_setkey(gcm, key, 16), 0);
  // Works in place: 16 bytes of ciphertext and the 16-byte tag now fill the first 32 bytes of buf.
  KT_EXPECT_EQ(t, crypto_aead_encrypt(req), 0);
  // Shorter than the tag: refused before the template runs.
  aead_request_set_crypt(req, &sg, &sg, 15, iv);
  KT_EXPECT_EQ(t, crypto_aead_decrypt(req), -EINVAL);
  // For decryption the length includes the tag, 16 + 16 = 32. It only verifies because the refused
  // 15-byte call left buf as the encryption wrote it.
  aead_request_set_crypt(req, &sg, &sg, 32, iv);
  KT_EXPECT_EQ(t, crypto_aead_decrypt(req), 0);
  aead_request_free(req);
  crypto_free_aead(gcm);

  // An IV-generating wrapper needs an IV of at least 8 bytes.
  static struct aead_alg iv4 = {}, huge = {};
  iv4.setkey = aead4_setkey;
  iv4.encrypt = aead4_crypt;
  iv4.decrypt = aead4_crypt;
  iv4.ivsize = 4;
  iv4.maxauthsize = 16;
  iv4.base.cra_blocksize = 1;
  strscpy(iv4.base.cra_name, "kt-aead4", CRYPTO_MAX_ALG_NAME);
  strscpy(iv4.base.cra_driver_name, "kt-aead4-d", CRYPTO_MAX_ALG_NAME);
  // Copied from a complete record, so the tag size of 513 is the only thing registration can
  // object to.
  huge = iv4;
  huge.maxauthsize = 513;
  strscpy(huge.base.cra_driver_name, "kt-aead-huge", CRYPTO_MAX_ALG_NAME);
  KT_EXPECT_EQ(t, crypto_register_aead(&huge), -EINVAL);
  KT_ASSERT_EQ(t, crypto_register_aead(&iv4), 0);
  // chunksize was left at 0 and is filled in from the block size of 1.
  KT_EXPECT_EQ(t, iv4.chunksize, 1u);
  static struct crypto_template_rec geniv = {.create = geniv_create, .name = "ktgeniv"};
  KT_ASSERT_EQ(t, crypto_register_template(&geniv), 0);
  // 1 is a value geniv_create never stores, so finding it afterwards would mean that the template
  // was not called.
  geniv_err = 1;
  // A name that is not found leads to a module request; the hook answers it at once with -ENOENT.
  request_module_hook = no_module;
  KT_EXPECT_EQ(t, crypto_alloc_aead("ktgeniv(kt-aead4)", 0, 0), ERR_PTR(-ENOENT));
  request_module_hook = nullptr;
  // Shows that the template ran and that the 4-byte IV was the reason for the refusal.
  KT_EXPECT_EQ(t, geniv_err, -EINVAL);
  crypto_unregister_template(&geniv);
  crypto_unregister_aead(&iv4);
}

// ---- RNG and the shared null transform ---------------------------------

struct {
  // Keeps the seed pointer but not the bytes; the tests compare it with null and never read
  // through it.
  unsigned int seeds;
  const u8 *seed;
  unsigned int slen;
} rng_rec;

int kt_rng_seed(struct crypto_rng *tfm, const u8 *seed, unsigned int slen) {
  rng_rec.seeds++;
  rng_rec.seed = seed;
  rng_rec.slen = slen;
  return 0;
}
int kt_rng_generate(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen) {
  memset(dst, 0x77, dlen);
  return 0;
}

unsigned int rng_requests;
int count_request(const char *name) {
  rng_requests++;
  return -ENOENT;
}

// Follows the shared default generator from a failed lookup through its use count to its removal.
// It relies on no stdrng being registered when it starts.
void t_rng_default(struct ktest *t) {
  if (!rng_is_initialized()) pool_credit_bits(256);
  rng_requests = 0;
  request_module_hook = count_request;
  KT_EXPECT_EQ(t, crypto_get_default_rng(), -ENOENT);
  KT_EXPECT_TRUE(t, crypto_default_rng == nullptr);
  unsigned int first = rng_requests;
  KT_EXPECT_EQ(t, crypto_get_default_rng(), -ENOENT);
  // A failed lookup must not be remembered: if the first call makes 2 module requests, the second
  // has to bring the total to 4.
  KT_EXPECT_EQ(t, rng_requests, 2 * first);  // looked up again
  request_module_hook = nullptr;

  static struct rng_alg rng = {}, big = {};
  rng.generate = kt_rng_generate;
  rng.seed = kt_rng_seed;
  rng.seedsize = 8;
  strscpy(rng.base.cra_name, "stdrng", CRYPTO_MAX_ALG_NAME);
  strscpy(rng.base.cra_driver_name, "kt-rng", CRYPTO_MAX_ALG_NAME);
  big = rng;
  big.seedsize = 513;
  strscpy(big.base.cra_driver_name, "kt-rng-big", CRYPTO_MAX_ALG_NAME);
  KT_EXPECT_EQ(t, crypto_register_rng(&big), -EINVAL);
  KT_ASSERT_EQ(t, crypto_register_rng(&rng), 0);
  memset(&rng_rec, 0, sizeof(rng_rec));
  // The first user allocates the generator and has it seeded once with seedsize = 8 bytes; the
  // second call only adds a user, so the seed count stays at 1.
  KT_EXPECT_EQ(t, crypto_get_default_rng(), 0);
  KT_EXPECT_TRUE(t, crypto_default_rng != nullptr);
  KT_EXPECT_EQ(t, rng_rec.seeds, 1u);
  KT_EXPECT_EQ(t, rng_rec.slen, 8u);
  KT_EXPECT_TRUE(t, rng_rec.seed != nullptr);
  KT_EXPECT_EQ(t, crypto_get_default_rng(), 0);
  KT_EXPECT_EQ(t, rng_rec.seeds, 1u);
  u8 out[4];
  KT_EXPECT_EQ(t, crypto_rng_get_bytes(crypto_default_rng, out, 4), 0);
  // The last of the 4 bytes shows that the whole length was filled.
  KT_EXPECT_EQ(t, out[3], (u8)0x77);
  crypto_put_default_rng();
  // Two gets and one put leave one user, so removal is refused. After the second put there is none
  // and it succeeds; put alone does not remove the generator.
  KT_EXPECT_EQ(t, crypto_del_default_rng(), -EBUSY);
  crypto_put_default_rng();
  KT_EXPECT_EQ(t, crypto_del_default_rng(), 0);
  KT_EXPECT_TRUE(t, crypto_default_rng == nullptr);

  struct crypto_rng *tfm = crypto_alloc_rng("stdrng", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(tfm));
  memset(&rng_rec, 0, sizeof(rng_rec));
  // A non-null marker that is never read through. Only a seed call that really passes null can
  // replace it, which tells that apart from no call at all.
  rng_rec.seed = (const u8 *)1;
  // With length 0 the null seed is handed on as it is, unlike the default generator's set-up,
  // which supplied 8 bytes.
  KT_EXPECT_EQ(t, crypto_rng_reset(tfm, nullptr, 0), 0);
  KT_EXPECT_TRUE(t, rng_rec.seed == nullptr);
  KT_EXPECT_EQ(t, rng_rec.slen, 0u);
  crypto_free_rng(tfm);
  crypto_unregister_rng(&rng);
}

void t_default_null_skcipher(struct ktest *t) {
  // This lookup holds a reference of its own until crypto_mod_put, so the count can still be read
  // after the last user has gone.
  struct crypto_alg *alg = crypto_alg_mod_lookup("ecb-cipher_null", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(alg));
  unsigned int base = refcount_read(&alg->cra_refcnt);
  struct crypto_sync_skcipher *a = crypto_get_default_null_skcipher();
  struct crypto_sync_skcipher *b = crypto_get_default_null_skcipher();
  KT_ASSERT_TRUE(t, !IS_ERR(a));
  KT_EXPECT_EQ(t, a, b);
  // Both calls return the same transform, so the algorithm gains one reference, not two; it goes
  // only with the second put.
  KT_EXPECT_EQ(t, refcount_read(&alg->cra_refcnt), base + 1);
  crypto_put_default_null_skcipher();
  KT_EXPECT_EQ(t, refcount_read(&alg->cra_refcnt), base + 1);
  // It copies.
  u8 src[40], dst[40] = {};
  for (int i = 0; i < 40; i++) src[i] = (u8)i;
  struct scatterlist s, d;
  sg_init_one(&s, src, 40);
  sg_init_one(&d, dst, 40);
  SYNC_SKCIPHER_REQUEST_ON_STACK(req, a);
  skcipher_request_set_sync_tfm(req, a);
  skcipher_request_set_callback(req, 0, nullptr, nullptr);
  skcipher_request_set_crypt(req, &s, &d, 40, nullptr);
  KT_EXPECT_EQ(t, crypto_skcipher_encrypt(req), 0);
  KT_EXPECT_MEMEQ(t, dst, src, 40);
  crypto_put_default_null_skcipher();
  KT_EXPECT_EQ(t, refcount_read(&alg->cra_refcnt), base);
  crypto_mod_put(alg);

  // The null hash produces no digest bytes and takes a key of any length, here 7, so there are
  // only return codes to check.
  struct crypto_shash *dn = crypto_alloc_shash("digest_null", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(dn));
  KT_EXPECT_EQ(t, crypto_shash_digestsize(dn), 0u);
  KT_EXPECT_EQ(t, crypto_shash_setkey(dn, src, 7), 0);
  KT_EXPECT_EQ(t, crypto_shash_tfm_digest(dn, src, 40, dst), 0);
  crypto_free_shash(dn);
}

// ---- an ahash of its own without finup: a byte sum, alignment mask 3 ----

u32 ah_sum;
// Set when ah_final is given a result address that is not 4-byte aligned. The running sum is
// file-level as well and not part of the request, so only one hash can be under way at a time.
bool ah_misaligned;
int ah_init(struct ahash_request *req) {
  ah_sum = 0;
  return 0;
}
// Each walk call returns the size of the next piece, 0 at the end or a negative error, so the n
// that ends the loop is already the right return value.
int ah_update(struct ahash_request *req) {
  struct crypto_hash_walk walk;
  int n;
  for (n = crypto_hash_walk_first(req, &walk); n > 0; n = crypto_hash_walk_done(&walk, 0))
    for (int i = 0; i < n; i++) ah_sum += ((const u8 *)walk.data)[i];
  return n;
}
int ah_final(struct ahash_request *req) {
  if ((unsigned long)req->result & 3) ah_misaligned = true;
  memcpy(req->result, &ah_sum, 4);
  return 0;
}
int ah_digest(struct ahash_request *req) {
  ah_init(req);
  int err = ah_update(req);
  return err ? err : ah_final(req);
}

// The default finup (update then final) with a result misaligned for the
// algorithm: one saved state, the sum lands at the caller's address.
void t_ahash_default_finup(struct ktest *t) {
  static struct ahash_alg h;
  h = {};
  h.init = ah_init;
  h.update = ah_update;
  h.final = ah_final;
  // finup is left unset on purpose of the test, so registration has to supply one that runs update
  // and then final.
  h.digest = ah_digest;
  h.halg.digestsize = 4;
  h.halg.statesize = 4;
  h.halg.base.cra_blocksize = 1;
  h.halg.base.cra_alignmask = 3;
  h.halg.base.cra_priority = 100;
  strscpy(h.halg.base.cra_name, "kt-ahsum", CRYPTO_MAX_ALG_NAME);
  strscpy(h.halg.base.cra_driver_name, "kt-ahsum-d", CRYPTO_MAX_ALG_NAME);
  KT_ASSERT_EQ(t, crypto_register_ahash(&h), 0);
  struct crypto_ahash *tfm = crypto_alloc_ahash("kt-ahsum", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(tfm));
  struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
  u8 data[20];
  u32 want = 0;
  // The assignment happens first and its u8 value is added, so data and want are filled together:
  // 11 * 190 + 20 * 3 = 2150.
  for (int i = 0; i < 20; i++) want += data[i] = (u8)(i * 11 + 3);
  struct scatterlist sg;
  sg_init_one(&sg, data, 20);
  u8 out[8] __attribute__((aligned(4)));
  // Offset 0 is the aligned case and offset 1 the misaligned one; both use the same request, so
  // the first run must leave nothing behind in it.
  for (unsigned int off = 0; off < 2; off++) {
    memset(out, 0, sizeof(out));
    ah_misaligned = false;
    ahash_request_set_callback(req, 0, nullptr, nullptr);
    ahash_request_set_crypt(req, &sg, out + off, 20);
    KT_EXPECT_EQ(t, crypto_ahash_init(req), 0);
    KT_EXPECT_EQ(t, crypto_ahash_finup(req), 0);
    KT_EXPECT_MEMEQ(t, out + off, &want, 4);
    KT_EXPECT_FALSE(t, ah_misaligned);
    // While finup runs, the result may point to an aligned buffer. Afterwards the caller's pointer
    // must be back and priv empty, or the request could not be used again.
    KT_EXPECT_EQ(t, req->result, out + off);
    KT_EXPECT_EQ(t, req->priv, (void *)nullptr);
  }
  ahash_request_free(req);
  crypto_free_ahash(tfm);
  crypto_unregister_ahash(&h);
}

// ---- a physical-mode walk that fails part way ----------------------------

int fail_err;
struct page *fail_bounce;
// Never touches the data; it only tells the walker how each step ended. With fail_err 0 a step
// counts as fully used and the walk goes on, with a negative value it stops there.
int walk_fail_crypt(struct skcipher_request *req) {
  struct skcipher_walk walk;
  int err = skcipher_walk_async(&walk, req);
  while (!err && walk.nbytes) {
    // In a copy step the source page is the walker's bounce page. It is noted now because the walk
    // gives it up before the test can look.
    if (walk.flags & SKCIPHER_WALK_COPY) fail_bounce = walk.src.page;
    err = skcipher_walk_done(&walk, fail_err);
  }
  // Called on success and on failure alike, since this is where pages held for pending output are
  // released.
  skcipher_walk_complete(&walk, err);
  return err;
}

// A misaligned step that uses the bounce page to its end hands the page to
// the pending output; the walk's end frees it whether it is written out or
// discarded after an error.
void t_skcipher_walk_error_frees(struct ktest *t) {
  static struct skcipher_alg a;
  a = make_walker("kt-failwalk", "kt-failwalk-d", 1, 16, 3);
  a.encrypt = walk_fail_crypt;
  KT_ASSERT_EQ(t, crypto_register_skcipher(&a), 0);
  struct crypto_skcipher *tfm = crypto_alloc_skcipher("kt-failwalk", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(tfm));
  u8 key[1] = {1};
  KT_EXPECT_EQ(t, crypto_skcipher_setkey(tfm, key, 1), 0);
  u8 *pages = (u8 *)__get_free_pages(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, pages != nullptr);
  u8 iv[16] __attribute__((aligned(8))) = {};
  static const int errs[] = {0, -EIO};
  for (int e : errs) {
    fail_err = e;
    fail_bounce = nullptr;
    // 4100 bytes from offset 1: the first step is the 4095 bytes to the page end.
    struct scatterlist sg;
    sg_init_table(&sg, 1);
    // The entry runs from offset 1 over the page end. The first step, 4095 bytes, is misaligned
    // and bounced; the other 5 start on the page boundary and need no bounce, so fail_bounce keeps
    // the first page.
    sg_set_page(&sg, virt_to_page(pages), 4100, 1);
    struct skcipher_request *req = skcipher_request_alloc(tfm, GFP_KERNEL);
    skcipher_request_set_callback(req, 0, nullptr, nullptr);
    skcipher_request_set_crypt(req, &sg, &sg, 4100, iv);
    KT_EXPECT_EQ(t, crypto_skcipher_encrypt(req), e);
    skcipher_request_free(req);
    // A bounce page must have been seen, or the test proves nothing. A count of 0 then means that
    // the page was given back; only its page record is read, not its contents.
    if (KT_EXPECT_TRUE(t, fail_bounce != nullptr))
      if (!KT_EXPECT_EQ(t, page_ref_count(fail_bounce), 0)) ktest_note("walk ending %d", e);
  }
  free_pages((unsigned long)pages, 1);
  crypto_free_skcipher(tfm);
  crypto_unregister_skcipher(&a);
}

// ---- what modules link against -----------------------------------------

// A module's AEAD, generator or template builds on these entries; each
// must be in the kernel's export tables for its link to resolve.
void t_exported_for_modules(struct ktest *t) {
  // Lists data as well as functions, for instance crypto_default_rng, the pointer that users of
  // the default generator read directly.
  static const struct ktest_export cases[] = {
      KTEST_EXPORT(crypto_register_aead),
      KTEST_EXPORT(crypto_register_aeads),
      KTEST_EXPORT(crypto_unregister_aead),
      KTEST_EXPORT(crypto_unregister_aeads),
      KTEST_EXPORT(aead_register_instance),
      KTEST_EXPORT(crypto_alloc_aead),
      KTEST_EXPORT(crypto_grab_aead),
      KTEST_EXPORT(crypto_aead_setkey),
      KTEST_EXPORT(crypto_aead_setauthsize),
      KTEST_EXPORT(crypto_aead_encrypt),
      KTEST_EXPORT(crypto_aead_decrypt),
      KTEST_EXPORT(aead_geniv_alloc),
      KTEST_EXPORT(aead_init_geniv),
      KTEST_EXPORT(aead_exit_geniv),
      KTEST_EXPORT(crypto_register_rng),
      KTEST_EXPORT(crypto_register_rngs),
      KTEST_EXPORT(crypto_unregister_rng),
      KTEST_EXPORT(crypto_unregister_rngs),
      KTEST_EXPORT(crypto_alloc_rng),
      KTEST_EXPORT(crypto_rng_reset),
      KTEST_EXPORT(crypto_get_default_rng),
      KTEST_EXPORT(crypto_put_default_rng),
      KTEST_EXPORT(crypto_del_default_rng),
      KTEST_EXPORT(crypto_default_rng),
      KTEST_EXPORT(crypto_aes_set_key),
      KTEST_EXPORT(crypto_ft_tab),
      KTEST_EXPORT(crypto_it_tab),
      KTEST_EXPORT(crypto_aes_sbox),
      KTEST_EXPORT(crypto_aes_inv_sbox),
      KTEST_EXPORT(crypto_get_default_null_skcipher),
      KTEST_EXPORT(crypto_put_default_null_skcipher),
      KTEST_EXPORT(gf128mul_lle),
      KTEST_EXPORT(gf128mul_bbe),
      KTEST_EXPORT(gf128mul_x8_ble),
      KTEST_EXPORT(gf128mul_init_4k_lle),
      KTEST_EXPORT(gf128mul_4k_lle),
      KTEST_EXPORT(gf128mul_init_4k_bbe),
      KTEST_EXPORT(gf128mul_4k_bbe),
      KTEST_EXPORT(gf128mul_free_4k),
      KTEST_EXPORT(gf128mul_init_64k_bbe),
      KTEST_EXPORT(gf128mul_64k_bbe),
      KTEST_EXPORT(gf128mul_free_64k),
  };
  ktest_expect_exported(t, cases);
}

// A test runs only if it is listed here. Each one unregisters what it registered, so later tests
// find the names free again.
const struct ktest_case crypto_interfaces_cases[] = {
    KTEST_CASE(t_shash_record_checks), KTEST_CASE(t_shash_misaligned),       KTEST_CASE(t_needs_key),
    KTEST_CASE(t_ghash_partial_blocks), KTEST_CASE(t_gf128mul_forms),        KTEST_CASE(t_skcipher_walker),
    KTEST_CASE(t_skcipher_sync_and_checks), KTEST_CASE(t_aead_interface),   KTEST_CASE(t_rng_default),
    KTEST_CASE(t_default_null_skcipher),
    KTEST_CASE(t_ahash_default_finup),  KTEST_CASE(t_skcipher_walk_error_frees),
    KTEST_CASE(t_exported_for_modules),
};

} // namespace

KTEST_SUITE(crypto_interfaces, crypto_interfaces_cases);
