// The counter-mode, GCM and CCM templates: which inner algorithms and
// parameters each accepts, the instance names and priorities, the CCM
// length limits and associated-data headers against a CCM computed here
// from single AES blocks, CBC-MAC padding, and GCM and CCM over an inner
// counter mode that completes later.
#include "../internal.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/skcipher.h"
#include "kat_util.h"
#include "nolvo/gfp.h"
#include "nolvo/kmod.h"
#include "nolvo/ktest.h"
#include "nolvo/workqueue.h"

namespace {

// Takes the place of the module loader through request_module_hook. Failing with -ENOENT keeps an
// unknown name from starting a module load.
int no_module(const char *name) { return -ENOENT; }

// A template's create called directly with one or two name arguments.
int run_create(const char *tmpl_name, u32 type, const char *a1, const char *a2 = nullptr) {
  // No case in the table expects -ESRCH, so a template that is not registered shows up as a
  // failure. The lookup takes a reference, which crypto_tmpl_put drops below.
  struct crypto_template_rec *tmpl = crypto_lookup_template(tmpl_name);
  if (!tmpl) return -ESRCH;
  // A template reads its parameters as attribute records, a header followed by its payload, and
  // the header's length covers both. The type record comes first, then one record per inner
  // algorithm name.
  struct {
    struct crypto_attr attr;
    struct crypto_attr_type data;
  } type_attr = {{sizeof(type_attr), CRYPTOA_TYPE}, {type, CRYPTO_ALG_TYPE_MASK}};
  struct arg {
    struct crypto_attr attr;
    struct crypto_attr_alg data;
  } args[2] = {};
  args[0].attr = {sizeof(struct arg), CRYPTOA_ALG};
  strscpy(args[0].data.name, a1, CRYPTO_MAX_ALG_NAME);
  args[1].attr = {sizeof(struct arg), CRYPTOA_ALG};
  if (a2) strscpy(args[1].data.name, a2, CRYPTO_MAX_ALG_NAME);
  struct crypto_attr *tb[4] = {&type_attr.attr, &args[0].attr, a2 ? &args[1].attr : nullptr, nullptr};
  // The hook is global, so it is set just around the call; left in place it would block module
  // loading for whatever runs next.
  request_module_hook = no_module;
  int err = tmpl->create(tmpl, tb);
  request_module_hook = nullptr;
  crypto_tmpl_put(tmpl);
  return err;
}

// Calls create directly because, as the last check shows, a lookup turns the -EINVAL of a refusal
// into -ENOENT. Every table entry expects an error, so there is no instance to remove afterwards.
void t_inner_algorithms(struct ktest *t) {
  char long_name[CRYPTO_MAX_ALG_NAME];
  // 124 characters and the terminator fit a name, but wrapping them, as in gcm(...), adds five
  // more. That makes 129, which must be refused and not cut short.
  memset(long_name, 'a', 124);
  long_name[124] = 0;
  static const struct {
    const char *tmpl;
    u32 type;
    const char *a1, *a2;
    int err;
  } cases[] = {
      {"ctr", CRYPTO_ALG_TYPE_SKCIPHER, "cipher_null", nullptr, -EINVAL},  // block size 1
      {"ctr", CRYPTO_ALG_TYPE_AEAD, "aes", nullptr, -EINVAL},              // not an skcipher request
      {"rfc3686", CRYPTO_ALG_TYPE_SKCIPHER, "aes", nullptr, -ENOENT},      // no skcipher "aes"
      {"rfc3686", CRYPTO_ALG_TYPE_SKCIPHER, "ecb(cipher_null)", nullptr, -EINVAL},
      {"gcm_base", CRYPTO_ALG_TYPE_AEAD, "ctr(aes-generic)", "crc32c-generic", -EINVAL},
      {"gcm_base", CRYPTO_ALG_TYPE_AEAD, "ecb(cipher_null)", "ghash-generic", -EINVAL},
      {"gcm", CRYPTO_ALG_TYPE_AEAD, long_name, nullptr, -ENAMETOOLONG},
      {"rfc4106", CRYPTO_ALG_TYPE_AEAD, "ccm(aes)", nullptr, -EINVAL},   // a 16-byte IV
      {"rfc4309", CRYPTO_ALG_TYPE_AEAD, "gcm(aes)", nullptr, -EINVAL},   // a 12-byte IV
      {"ccm_base", CRYPTO_ALG_TYPE_AEAD, "ctr(aes-generic)", "cbcmac(cipher_null)", -EINVAL},
      {"ccm_base", CRYPTO_ALG_TYPE_AEAD, "ctr(aes-generic)", "ghash-generic", -EINVAL},
      {"ccm", CRYPTO_ALG_TYPE_AEAD, long_name, nullptr, -ENAMETOOLONG},
      {"cbcmac", CRYPTO_ALG_TYPE_SHASH, "ecb(cipher_null)", nullptr, -ENOENT},  // not a single-block cipher
  };
  for (const auto &c : cases) {
    if (!KT_EXPECT_EQ(t, run_create(c.tmpl, c.type, c.a1, c.a2), c.err))
      ktest_note("%s(%s%s%s)", c.tmpl, c.a1, c.a2 ? "," : "", c.a2 ? c.a2 : "");
  }
  // Through a lookup, a refused instance is simply not there.
  request_module_hook = no_module;
  KT_EXPECT_EQ(t, crypto_alloc_skcipher("ctr(cipher_null)", 0, 0), ERR_PTR(-ENOENT));
  request_module_hook = nullptr;
}

void t_instance_parameters(struct ktest *t) {
  static const struct {
    const char *name, *driver;
    int priority;
    unsigned int ivsize, maxauth;
  } cases[] = {
      {"gcm(aes)", "gcm_base(ctr(aes-generic),ghash-generic)", 100, 12, 16},
      {"rfc4106(gcm(aes))", "rfc4106(gcm_base(ctr(aes-generic),ghash-generic))", 100, 8, 16},
      {"rfc4543(gcm(aes))", "rfc4543(gcm_base(ctr(aes-generic),ghash-generic))", 100, 8, 16},
      {"ccm(aes)", "ccm_base(ctr(aes-generic),cbcmac(aes-generic))", 100, 16, 16},
      {"rfc4309(ccm(aes))", "rfc4309(ccm_base(ctr(aes-generic),cbcmac(aes-generic)))", 100, 8, 16},
  };
  for (const auto &c : cases) {
    struct crypto_aead *tfm = crypto_alloc_aead(c.name, 0, 0);
    if (!KT_EXPECT_TRUE(t, !IS_ERR(tfm))) continue;
    KT_EXPECT_STREQ(t, crypto_aead_driver_name(tfm), c.driver);
    KT_EXPECT_EQ(t, crypto_aead_tfm(tfm)->__crt_alg->cra_priority, c.priority);
    KT_EXPECT_EQ(t, crypto_aead_ivsize(tfm), c.ivsize);
    KT_EXPECT_EQ(t, crypto_aead_maxauthsize(tfm), c.maxauth);
    KT_EXPECT_EQ(t, crypto_aead_blocksize(tfm), 1u);
    crypto_free_aead(tfm);
  }
  struct crypto_skcipher *r = crypto_alloc_skcipher("rfc3686(ctr(aes))", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(r));
  KT_EXPECT_STREQ(t, crypto_skcipher_driver_name(r), "rfc3686(ctr(aes-generic))");
  KT_EXPECT_EQ(t, crypto_skcipher_ivsize(r), 8u);
  // The key is an AES key with the 4-byte nonce of RFC 3686 behind it: 16 + 4 = 20 at least, 32 +
  // 4 = 36 at most.
  KT_EXPECT_EQ(t, crypto_skcipher_min_keysize(r), 20u);
  KT_EXPECT_EQ(t, crypto_skcipher_max_keysize(r), 36u);
  u8 key[20] = {};
  // Three bytes do not even hold the nonce. The length must be refused before the nonce is split
  // off, as 3 - 4 would wrap around in unsigned arithmetic.
  KT_EXPECT_EQ(t, crypto_skcipher_setkey(r, key, 3), -EINVAL);
  KT_EXPECT_EQ(t, crypto_skcipher_setkey(r, key, 20), 0);
  crypto_free_skcipher(r);
  struct crypto_skcipher *c = crypto_alloc_skcipher("ctr(aes)", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(c));
  KT_EXPECT_EQ(t, crypto_skcipher_blocksize(c), 1u);
  // The block size of 1 admits any length, while the chunk size tells a caller who splits a
  // message to cut it at multiples of 16.
  KT_EXPECT_EQ(t, crypto_skcipher_chunksize(c), 16u);
  KT_EXPECT_EQ(t, crypto_skcipher_ivsize(c), 16u);
  crypto_free_skcipher(c);
}

void t_tag_sizes(struct ktest *t) {
  static const struct {
    const char *name;
    u32 accepted;  // bit n: tag size n
  } cases[] = {
      {"gcm(aes)", 1u << 4 | 1u << 8 | 1u << 12 | 1u << 13 | 1u << 14 | 1u << 15 | 1u << 16},
      {"rfc4106(gcm(aes))", 1u << 8 | 1u << 12 | 1u << 16},
      {"rfc4543(gcm(aes))", 1u << 16},
      {"ccm(aes)", 1u << 4 | 1u << 6 | 1u << 8 | 1u << 10 | 1u << 12 | 1u << 14 | 1u << 16},
      {"rfc4309(ccm(aes))", 1u << 8 | 1u << 12 | 1u << 16},
  };
  for (const auto &c : cases) {
    struct crypto_aead *tfm = crypto_alloc_aead(c.name, 0, 0);
    if (!KT_EXPECT_TRUE(t, !IS_ERR(tfm))) continue;
    for (unsigned int n = 0; n <= 17; n++) {
      // For gcm(aes), n = 13 finds its bit set and expects 0, n = 10 finds it clear and expects
      // -EINVAL. The loop covers no tag at all and one size past the largest.
      int want = (c.accepted >> n) & 1 ? 0 : -EINVAL;
      if (!KT_EXPECT_EQ(t, crypto_aead_setauthsize(tfm, n), want)) ktest_note("%s tag %u", c.name, n);
    }
    crypto_free_aead(tfm);
  }
}

// One AEAD request over a flat buffer, in place.
int aead_op(struct crypto_aead *tfm, bool enc, u8 *buf, unsigned int assoclen, unsigned int cryptlen, u8 *iv) {
  struct aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
  if (!req) return -ENOMEM;
  struct scatterlist sg;
  // cryptlen leaves out the tag for encryption and includes it for decryption, so the list grows
  // by the tag just in the first case. buf must have that room behind the text.
  sg_init_one(&sg, buf, assoclen + cryptlen + (enc ? crypto_aead_authsize(tfm) : 0));
  DECLARE_CRYPTO_WAIT(wait);
  aead_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &wait);
  aead_request_set_crypt(req, &sg, &sg, cryptlen, iv);
  aead_request_set_ad(req, assoclen);
  // crypto_wait_req passes a finished result straight through, and on -EINPROGRESS sleeps until
  // crypto_req_done reports, so the helper serves synchronous and asynchronous transforms alike.
  // The request must stay alive until then, hence the free after it.
  int err = crypto_wait_req(enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req), &wait);
  aead_request_free(req);
  return err;
}

// The associated data in ESP is an 8-byte header, or 12 bytes with extended sequence numbers,
// followed here by the 8-byte IV. That makes 16 and 20 the accepted lengths.
void t_esp_lengths(struct ktest *t) {
  static const char *const names[] = {"rfc4106(gcm(aes))", "rfc4543(gcm(aes))", "rfc4309(ccm(aes))"};
  for (const char *name : names) {
    struct crypto_aead *tfm = crypto_alloc_aead(name, 0, 0);
    if (!KT_EXPECT_TRUE(t, !IS_ERR(tfm))) continue;
    u8 key[20] = {1, 2, 3}, buf[96] = {}, iv[8] = {};
    KT_EXPECT_EQ(t, crypto_aead_setkey(tfm, key, 2), -EINVAL);
    // The key ends in a salt: 16 + 4 bytes for the two GCM forms, 16 + 3 for rfc4309. strcmp gives
    // 0 on a match, so that name picks 19. The 2-byte key above is shorter than either salt.
    KT_ASSERT_EQ(t, crypto_aead_setkey(tfm, key, strcmp(name, "rfc4309(ccm(aes))") ? 20 : 19), 0);
    static const unsigned int assoclens[] = {12, 16, 20, 24};
    for (unsigned int assoclen : assoclens) {
      int want = assoclen == 16 || assoclen == 20 ? 0 : -EINVAL;
      if (!KT_EXPECT_EQ(t, aead_op(tfm, true, buf, assoclen, 24, iv), want)) ktest_note("%s assoclen %u", name, assoclen);
      // No tag size has been set, so the default applies, and the + 16 relies on that being the
      // full 16 bytes.
      if (!want) KT_EXPECT_EQ(t, aead_op(tfm, false, buf, assoclen, 24 + 16, iv), 0);
    }
    crypto_free_aead(tfm);
  }
}

// ---- CCM against single AES blocks ---------------------------------------

struct ccm_ref {
  struct crypto_transform *aes;
  u8 mac[16];
  // Bytes already mixed into the current block, 0 to 15 between calls.
  unsigned int fill;
  // Data may come in pieces of any length: each byte is XORed into the running block, which is
  // encrypted once its 16th byte is in.
  void feed(const u8 *p, unsigned int n) {
    while (n--) {
      mac[fill++] ^= *p++;
      if (fill == 16) {
        crypto_cipher_encrypt_one(aes, mac, mac);
        fill = 0;
      }
    }
  }
  // Zero padding needs no writes, since XOR with 0 changes nothing; a part block is encrypted as
  // it stands. After 17 bytes fill is 1 and the other 15 count as zeros. On a block boundary
  // nothing happens.
  void pad() {
    if (fill) {
      crypto_cipher_encrypt_one(aes, mac, mac);
      fill = 0;
    }
  }
};

// The tag RFC 3610 gives for this nonce (L = 2), data and tag size.
void ccm_reference_tag(struct crypto_transform *aes, const u8 *nonce, const u8 *ad, unsigned int alen, const u8 *pt,
                       unsigned int plen, unsigned int m, u8 *tag) {
  struct ccm_ref r = {aes, {}, 0};
  u8 b0[16];
  // Bit 6 marks associated data, bits 3 to 5 hold (m - 2) / 2 and the low bits L - 1. For m = 10
  // this gives 0x21 without associated data and 0x61 with it.
  b0[0] = (u8)((alen ? 0x40 : 0) | ((m - 2) / 2) << 3 | 1);
  memcpy(b0 + 1, nonce, 13);
  b0[14] = (u8)(plen >> 8);
  b0[15] = (u8)plen;
  r.feed(b0, 16);
  if (alen) {
    u8 hdr[6];
    unsigned int hlen;
    // Below 0xff00 the length takes two bytes: 65279 is fe ff. From there on it is the marker ff
    // fe and four bytes: 65280 is ff fe 00 00 ff 00.
    if (alen < 0xff00) {
      hdr[0] = (u8)(alen >> 8), hdr[1] = (u8)alen, hlen = 2;
    } else {
      hdr[0] = 0xff, hdr[1] = 0xfe, hdr[2] = (u8)(alen >> 24), hdr[3] = (u8)(alen >> 16), hdr[4] = (u8)(alen >> 8),
      hdr[5] = (u8)alen, hlen = 6;
    }
    r.feed(hdr, hlen);
    // The length field and the associated data are padded as one run: 13 bytes give 2 + 13 and one
    // zero. The payload then starts on a fresh block.
    r.feed(ad, alen);
    r.pad();
  }
  r.feed(pt, plen);
  r.pad();
  // Counter 0 is kept for masking the tag, and the payload's key stream starts at counter 1. The
  // leading 1 is again L - 1.
  u8 a0[16] = {1}, s0[16];
  memcpy(a0 + 1, nonce, 13);
  crypto_cipher_encrypt_one(aes, s0, a0);
  for (unsigned int i = 0; i < m; i++) tag[i] = r.mac[i] ^ s0[i];
}

// The template and the bare cipher get the same key, so ccm_reference_tag can recompute the tag
// from ref, the untouched copy of the plaintext.
void t_ccm_lengths(struct ktest *t) {
  struct crypto_aead *ccm = crypto_alloc_aead("ccm(aes)", 0, 0);
  struct crypto_transform *aes = crypto_alloc_cipher("aes", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(ccm) && !IS_ERR(aes));
  u8 key[16];
  for (int i = 0; i < 16; i++) key[i] = (u8)(0x30 + i);
  KT_ASSERT_EQ(t, crypto_aead_setkey(ccm, key, 16), 0);
  KT_ASSERT_EQ(t, crypto_cipher_setkey(aes, key, 16), 0);
  KT_ASSERT_EQ(t, crypto_aead_setauthsize(ccm, 10), 0);
  const unsigned int order = 5;  // 128 KiB
  u8 *buf = (u8 *)__get_free_pages(GFP_KERNEL, order), *ref = (u8 *)__get_free_pages(GFP_KERNEL, order);
  KT_ASSERT_TRUE(t, buf && ref);
  u8 iv[16], nonce[13];
  for (int i = 0; i < 13; i++) nonce[i] = (u8)(0xa0 + i);

  // L' outside 1..7 is refused.
  static const u8 bad_lp[] = {0, 8};
  for (u8 lp : bad_lp) {
    iv[0] = lp;
    memcpy(iv + 1, nonce, 13);
    KT_EXPECT_EQ(t, aead_op(ccm, true, buf, 0, 16, iv), -EINVAL);
  }
  // With L = 2 the payload is below 65536 bytes.
  static const struct {
    // 65535 and 65536 straddle the limit of the 2-byte payload length, 65279 and 65280 the change
    // of header for the associated data. 13 and 17 leave part blocks, and 0 with 0 leaves nothing
    // but the tag.
    unsigned int alen, plen;
    int err;
  } cases[] = {
      {0, 65535, 0}, {0, 65536, -EOVERFLOW}, {65279, 3, 0}, {65280, 3, 0}, {13, 17, 0}, {0, 0, 0},
  };
  for (const auto &c : cases) {
    unsigned int total = c.alen + c.plen;
    for (unsigned int i = 0; i < total; i++) ref[i] = buf[i] = (u8)(i * 7 + (i >> 8));
    iv[0] = 1;
    memcpy(iv + 1, nonce, 13);
    iv[14] = 0xaa, iv[15] = 0x55;  // the request zeroes the counter
    int err = aead_op(ccm, true, buf, c.alen, c.plen, iv);
    if (!KT_EXPECT_EQ(t, err, c.err)) ktest_note("assoc %u payload %u", c.alen, c.plen);
    if (err) continue;
    // The counter field ends past the last block used (the tag's is 0).
    unsigned int blocks = 1 + (c.plen + 15) / 16;
    KT_EXPECT_EQ(t, (unsigned int)(iv[14] << 8 | iv[15]), blocks);
    u8 tag[16];
    ccm_reference_tag(aes, nonce, ref, c.alen, ref + c.alen, c.plen, 10, tag);
    if (!KT_EXPECT_MEMEQ(t, buf + total, tag, 10)) ktest_note("assoc %u payload %u", c.alen, c.plen);
    KT_EXPECT_MEMEQ(t, buf, ref, c.alen);  // the associated data is left alone
    iv[14] = 0x12;
    KT_EXPECT_EQ(t, aead_op(ccm, false, buf, c.alen, c.plen + 10, iv), 0);
    // Decryption is expected to leave the counter zeroed, not advanced. The 65535-byte case tells
    // the two apart: an end value of 4097, or 0x1001, would leave 0x10 here.
    KT_EXPECT_EQ(t, iv[14], 0);
    KT_EXPECT_MEMEQ(t, buf + c.alen, ref + c.alen, c.plen);
  }
  free_pages((unsigned long)buf, order);
  free_pages((unsigned long)ref, order);
  crypto_free_tfm(aes);
  crypto_free_aead(ccm);
}

void t_cbcmac_padding(struct ktest *t) {
  struct crypto_shash *mac = crypto_alloc_shash("cbcmac(aes)", 0, 0);
  struct crypto_transform *aes = crypto_alloc_cipher("aes", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(mac) && !IS_ERR(aes));
  KT_EXPECT_STREQ(t, crypto_shash_driver_name(mac), "cbcmac(aes-generic)");
  KT_EXPECT_EQ(t, crypto_shash_digestsize(mac), 16u);
  u8 key[16], data[32] = {}, out[16], want[16] = {};
  for (int i = 0; i < 16; i++) key[i] = (u8)(i * 9);
  // Just 20 of the 32 bytes are set; the rest of data serves as the 12 padding zeros in the CBC
  // done by hand below. want starts as the zero chaining value.
  for (int i = 0; i < 20; i++) data[i] = (u8)(i + 100);
  KT_ASSERT_EQ(t, crypto_shash_setkey(mac, key, 16), 0);
  KT_ASSERT_EQ(t, crypto_cipher_setkey(aes, key, 16), 0);
  KT_EXPECT_EQ(t, crypto_shash_tfm_digest(mac, data, 20, out), 0);
  // CBC over the 20 bytes and 12 zeros.
  for (int b = 0; b < 2; b++) {
    crypto_xor(want, data + 16 * b, 16);
    crypto_cipher_encrypt_one(aes, want, want);
  }
  KT_EXPECT_MEMEQ(t, out, want, 16);
  crypto_free_shash(mac);
  crypto_free_tfm(aes);
}

// ---- an inner counter mode that completes later --------------------------

struct actr_ctx {
  struct crypto_skcipher *inner;
};
struct actr_req {
  struct work_item work;
  struct skcipher_request *outer;
  bool enc;
  // Must stay last: the inner cipher's own request context begins right behind it, in the room
  // that actr_init adds to the request size.
  struct skcipher_request sub __attribute__((aligned(8)));
};
unsigned int actr_deferred;

void actr_work(struct work_item *work) {
  struct actr_req *r = container_of(work, struct actr_req, work);
  int err = r->enc ? crypto_skcipher_encrypt(&r->sub) : crypto_skcipher_decrypt(&r->sub);
  // This comes last because the completion may free the outer request, and r lies inside it.
  r->outer->base.complete(&r->outer->base, err);
}

// Everything the worker reads must be in place before schedule_work, as the worker may run at
// once. -EINPROGRESS promises the caller a later completion, which actr_work makes.
int actr_queue(struct skcipher_request *req, bool enc) {
  struct actr_ctx *ctx = (struct actr_ctx *)crypto_skcipher_ctx(crypto_skcipher_reqtfm(req));
  struct actr_req *r = (struct actr_req *)skcipher_request_ctx(req);
  r->outer = req;
  r->enc = enc;
  skcipher_request_set_tfm(&r->sub, ctx->inner);
  skcipher_request_set_callback(&r->sub, 0, nullptr, nullptr);
  skcipher_request_set_crypt(&r->sub, req->src, req->dst, req->cryptlen, req->iv);
  INIT_WORK(&r->work, actr_work);
  actr_deferred++;
  schedule_work(&r->work);
  return -EINPROGRESS;
}
int actr_encrypt(struct skcipher_request *req) { return actr_queue(req, true); }
int actr_decrypt(struct skcipher_request *req) { return actr_queue(req, false); }
int actr_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen) {
  return crypto_skcipher_setkey(((struct actr_ctx *)crypto_skcipher_ctx(tfm))->inner, key, keylen);
}
int actr_init(struct crypto_skcipher *tfm) {
  // With CRYPTO_ALG_ASYNC in the mask and clear in the type, just a synchronous cipher matches.
  // actr_work relies on this: it takes the return value as final, and sub has no callback.
  struct crypto_skcipher *inner = crypto_alloc_skcipher("ctr(aes-generic)", 0, CRYPTO_ALG_ASYNC);
  if (IS_ERR(inner)) return (int)PTR_ERR(inner);
  ((struct actr_ctx *)crypto_skcipher_ctx(tfm))->inner = inner;
  crypto_skcipher_set_reqsize(tfm, sizeof(struct actr_req) + crypto_skcipher_reqsize(inner));
  return 0;
}
void actr_exit(struct crypto_skcipher *tfm) { crypto_free_skcipher(((struct actr_ctx *)crypto_skcipher_ctx(tfm))->inner); }

void t_async_inner_ctr(struct ktest *t) {
  static struct skcipher_alg actr = {};
  actr.setkey = actr_setkey;
  actr.encrypt = actr_encrypt;
  actr.decrypt = actr_decrypt;
  actr.init = actr_init;
  actr.exit = actr_exit;
  actr.min_keysize = 16;
  actr.max_keysize = 32;
  actr.ivsize = 16;
  actr.chunksize = 16;
  actr.base.cra_flags = CRYPTO_ALG_ASYNC;
  actr.base.cra_blocksize = 1;
  actr.base.cra_ctxsize = sizeof(struct actr_ctx);
  actr.base.cra_priority = 50;  // below ctr(aes-generic): never chosen by name
  strscpy(actr.base.cra_name, "ctr(aes)", CRYPTO_MAX_ALG_NAME);
  strscpy(actr.base.cra_driver_name, "kt-actr", CRYPTO_MAX_ALG_NAME);
  KT_ASSERT_EQ(t, crypto_register_skcipher(&actr), 0);

  static const struct {
    const char *async_name, *sync_name;
    unsigned int ivlen;
  } pairs[] = {
      {"gcm_base(kt-actr,ghash-generic)", "gcm(aes)", 12},
      {"ccm_base(kt-actr,cbcmac(aes-generic))", "ccm(aes)", 16},
  };
  for (const auto &p : pairs) {
    struct crypto_aead *a = crypto_alloc_aead(p.async_name, 0, 0), *s = crypto_alloc_aead(p.sync_name, 0, 0);
    if (!KT_EXPECT_TRUE(t, !IS_ERR(a) && !IS_ERR(s))) continue;
    KT_EXPECT_TRUE(t, crypto_aead_tfm(a)->__crt_alg->cra_flags & CRYPTO_ALG_ASYNC);
    u8 key[16], bufa[80], bufs[80], iva[16] = {}, ivs[16] = {};
    for (int i = 0; i < 16; i++) key[i] = (u8)(i * 3 + 1);
    KT_ASSERT_EQ(t, crypto_aead_setkey(a, key, 16), 0);
    KT_ASSERT_EQ(t, crypto_aead_setkey(s, key, 16), 0);
    for (int i = 0; i < 80; i++) bufa[i] = bufs[i] = (u8)(i * 11);
    // ccm reads L - 1 from the first IV byte, so it must be 1 for L = 2; for gcm it is an ordinary
    // nonce byte.
    iva[0] = ivs[0] = p.ivlen == 16 ? 1 : 0x42;
    unsigned int before = actr_deferred;
    KT_EXPECT_EQ(t, aead_op(a, true, bufa, 13, 47, iva), 0);
    KT_EXPECT_EQ(t, aead_op(s, true, bufs, 13, 47, ivs), 0);
    // Shows that the deferred path was really taken, which equal output alone would not.
    KT_EXPECT_GT(t, actr_deferred, before);
    KT_EXPECT_MEMEQ(t, bufa, bufs, 13 + 47 + 16);
    iva[0] = p.ivlen == 16 ? 1 : 0x42;
    KT_EXPECT_EQ(t, aead_op(a, false, bufa, 13, 47 + 16, iva), 0);
    // The decryption turned bufa back into plaintext, so the sealed message is taken from the
    // synchronous run. Its tag begins at 13 + 47 = 60, which puts byte 70 inside the tag.
    memcpy(bufa, bufs, 13 + 47 + 16);
    bufa[70] ^= 1;
    iva[0] = p.ivlen == 16 ? 1 : 0x42;
    KT_EXPECT_EQ(t, aead_op(a, false, bufa, 13, 47 + 16, iva), -EBADMSG);
    crypto_free_aead(a);
    crypto_free_aead(s);
  }
  crypto_unregister_skcipher(&actr);
}

// ---- a GHASH that finishes its init later and is busy without a backlog ----

struct bghash_req {
  struct work_item work;
  struct ahash_request *req;
};
// Lets the test wait for the worker with flush_work. It points into the request's context, so it
// is valid only while that request is alive.
struct work_item *bghash_pending;

// The 0 reports the init as done, and the GCM code goes on to its next hash step from inside this
// callback.
void bghash_work(struct work_item *work) {
  struct bghash_req *r = container_of(work, struct bghash_req, work);
  r->req->base.complete(&r->req->base, 0);
}
int bghash_init(struct ahash_request *req) {
  struct bghash_req *r = (struct bghash_req *)ahash_request_ctx(req);
  r->req = req;
  INIT_WORK(&r->work, bghash_work);
  bghash_pending = &r->work;
  schedule_work(&r->work);
  return -EINPROGRESS;
}
// Refused, not queued: no completion follows.
int bghash_busy(struct ahash_request *req) { return req->base.flags & CRYPTO_TFM_REQ_MAY_BACKLOG ? 0 : -EBUSY; }
int bghash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen) { return 0; }
int bghash_init_tfm(struct crypto_ahash *tfm) {
  crypto_ahash_set_reqsize(tfm, sizeof(struct bghash_req));
  return 0;
}

struct done_rec {
  int calls, err;
};
void record_done(struct crypto_async_request *areq, int err) {
  struct done_rec *d = (struct done_rec *)areq->data;
  d->calls++;
  d->err = err;
}

// A later step that fails with -EBUSY completes the request with it, as
// any other error: without a backlog nothing would ever complete it.
void t_gcm_busy_after_async_step(struct ktest *t) {
  static struct ahash_alg bghash = {};
  bghash.init = bghash_init;
  bghash.update = bghash_busy;
  bghash.final = bghash_busy;
  bghash.finup = bghash_busy;
  bghash.digest = bghash_busy;
  bghash.setkey = bghash_setkey;
  bghash.init_tfm = bghash_init_tfm;
  bghash.halg.digestsize = 16;
  bghash.halg.statesize = 16;
  bghash.halg.base.cra_flags = CRYPTO_ALG_ASYNC;
  bghash.halg.base.cra_blocksize = 16;
  bghash.halg.base.cra_priority = 50;  // below ghash-generic: never chosen by name
  strscpy(bghash.halg.base.cra_name, "ghash", CRYPTO_MAX_ALG_NAME);
  strscpy(bghash.halg.base.cra_driver_name, "kt-bghash", CRYPTO_MAX_ALG_NAME);
  KT_ASSERT_EQ(t, crypto_register_ahash(&bghash), 0);

  struct crypto_aead *tfm = crypto_alloc_aead("gcm_base(ctr(aes-generic),kt-bghash)", 0, 0);
  if (KT_EXPECT_TRUE(t, !IS_ERR(tfm))) {
    u8 key[16] = {7}, buf[64] = {}, iv[12] = {};
    KT_ASSERT_EQ(t, crypto_aead_setkey(tfm, key, 16), 0);
    struct aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
    KT_ASSERT_TRUE(t, req != nullptr);
    for (int dir = 0; dir < 2; dir++) {
      struct scatterlist sg;
      // When sealing, the 64 bytes are 16 of associated data, 32 of text and 16 of tag. When
      // opening, the 32 include the tag, which leaves 16 of ciphertext.
      sg_init_one(&sg, buf, sizeof(buf));
      // err starts at 1, neither success nor an error code, so a record that was not written
      // stands out.
      struct done_rec done = {0, 1};
      aead_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, record_done, &done);
      aead_request_set_crypt(req, &sg, &sg, 32, iv);
      aead_request_set_ad(req, 16);
      bghash_pending = nullptr;
      // The init is deferred, so the -EBUSY of the following step arises inside the completion and
      // can no longer be returned from this call.
      KT_EXPECT_EQ(t, dir ? crypto_aead_decrypt(req) : crypto_aead_encrypt(req), -EINPROGRESS);
      // Waits for the worker, in which the completion runs, so that done is settled before it is
      // read.
      if (KT_EXPECT_TRUE(t, bghash_pending != nullptr)) flush_work(bghash_pending);
      KT_EXPECT_EQ(t, done.calls, 1);
      KT_EXPECT_EQ(t, done.err, -EBUSY);
    }
    aead_request_free(req);
    crypto_free_aead(tfm);
  }
  // The transform has to be freed first, since it uses this algorithm.
  crypto_unregister_ahash(&bghash);
}

const struct ktest_case crypto_modes_cases[] = {
    KTEST_CASE(t_inner_algorithms), KTEST_CASE(t_instance_parameters), KTEST_CASE(t_tag_sizes),
    KTEST_CASE(t_esp_lengths),      KTEST_CASE(t_ccm_lengths),         KTEST_CASE(t_cbcmac_padding),
    KTEST_CASE(t_async_inner_ctr),
    KTEST_CASE(t_gcm_busy_after_async_step),
};

} // namespace

KTEST_SUITE(crypto_modes, crypto_modes_cases);
