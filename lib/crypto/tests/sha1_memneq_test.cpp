// The SHA-1 block function against the standard digests of the empty
// string and "abc" (padded by hand), and the constant-time comparison.
#include "crypto/algapi.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/module.h"
#include "nolvo/sha1.h"
#include "nolvo/string.h"

namespace {

void t_sha1_padded_blocks(struct ktest *t) {
  static const struct {
    const char *msg;
    u32 digest[5];
  } cases[] = {
      {"", {0xda39a3eeu, 0x5e6b4b0du, 0x3255bfefu, 0x95601890u, 0xafd80709u}},
      {"abc", {0xa9993e36u, 0x4706816au, 0xba3e2571u, 0x7850c26cu, 0x9cd0d89du}},
  };
  // Each message must fit one block with its padding, as sha1_transform is called once.
  for (const auto &c : cases) {
    u8 block[SHA1_BLOCK_SIZE] = {};
    size_t len = strlen(c.msg);
    memcpy(block, c.msg, len);
    block[len] = 0x80;
    // SHA-1 padding ends in the message length in bits as a 64-bit big-endian number. Only its low
    // byte is set here, which is enough up to 31 bytes; "abc" gives 24.
    block[63] = (u8)(len * 8);
    u32 state[SHA1_DIGEST_WORDS], ws[SHA1_WORKSPACE_WORDS];
    sha1_init(state);
    sha1_transform(state, block, ws);
    // The digests are compared as native words, so no conversion to big-endian bytes is needed.
    if (!KT_EXPECT_MEMEQ(t, state, c.digest, sizeof(state))) ktest_note("message \"%s\"", c.msg);
  }
}

void t_crypto_memneq(struct ktest *t) {
  u8 a[16], b[16];
  for (int i = 0; i < 16; i++) a[i] = b[i] = (u8)(i * 13);
  KT_EXPECT_EQ(t, __crypto_memneq(a, b, 16), 0ul);
  // From here only the last byte differs: size 16 must see it and size 5 must not look that far.
  b[15] ^= 1;
  KT_EXPECT_NE(t, __crypto_memneq(a, b, 16), 0ul);
  KT_EXPECT_EQ(t, __crypto_memneq(a, b, 5), 0ul);
  // Starting at offset 1 gives unaligned input, and 15 is no multiple of the word size, so the
  // differing byte falls to the byte loop.
  KT_EXPECT_NE(t, __crypto_memneq(a + 1, b + 1, 15), 0ul);
  b[15] ^= 1;
  // Now only the top bit of the first byte differs. Size 3 is less than a word, so the byte loop
  // alone has to find it.
  b[0] ^= 0x80;
  KT_EXPECT_NE(t, __crypto_memneq(a, b, 3), 0ul);
}

void t_sha1_exported(struct ktest *t) {
  static const struct ktest_export names[] = {
      {"sha1_init", (const void *)sha1_init},
      {"sha1_transform", (const void *)sha1_transform},
  };
  ktest_expect_exported_names(t, names);
}

const struct ktest_case sha1_memneq_cases[] = {
    KTEST_CASE(t_sha1_padded_blocks),
    KTEST_CASE(t_crypto_memneq),
    KTEST_CASE(t_sha1_exported),
};

} // namespace

KTEST_SUITE(sha1_memneq, sha1_memneq_cases);
