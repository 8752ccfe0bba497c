// ChaCha20, HChaCha20, BLAKE2s, AES and ARC4 against published vectors, with the
// counter wrap of ChaCha and the buffering boundaries of BLAKE2s.
#include "nolvo/aes.h"
#include "nolvo/arc4.h"
#include "nolvo/blake2s.h"
#include "nolvo/chacha.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/module.h"
#include "nolvo/string.h"

namespace {

// Bytes 00 01 02 ... 3f.
struct counting_bytes {
  u8 b[64];
};
// Callers use a prefix as the key, so one buffer serves key lengths of 16, 24 and 32 bytes.
counting_bytes counting() {
  counting_bytes c;
  for (unsigned int i = 0; i < sizeof(c.b); i++) c.b[i] = (u8)i;
  return c;
}

// Stops at the first incomplete pair, so an odd last digit is dropped. out must have room for half
// the string's length; the digits are not validated.
void hex_to_bytes(const char *hex, u8 *out) {
  // OR with 0x20 folds upper case to lower, so 'E' and 'e' both give 14. Digits sort below letters
  // in ASCII, which is what the first comparison relies on.
  auto nib = [](char c) { return (u8)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
  for (; hex[0] && hex[1]; hex += 2) *out++ = (u8)(nib(hex[0]) << 4 | nib(hex[1]));
}

// The block-function example: key 00..1f, counter 1, nonce 00 00 00 09 00 00 00 4a 00 00 00 00.
void chacha_example_state(u32 *st, u32 counter) {
  counting_bytes k = counting();
  memcpy(st, chacha_constants, 16);
  memcpy(st + 4, k.b, 32);
  st[12] = counter;
  // The nonce bytes 00 00 00 09 read as a little-endian word.
  st[13] = 0x09000000;
  st[14] = 0x4a000000;
  st[15] = 0;
}

void t_chacha20_block_vector(struct ktest *t) {
  // These are the state words after the final addition. They can be compared with the byte stream
  // directly because the words are stored little-endian.
  static const u32 expected[16] = {
      0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
      0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2,
  };
  u32 st[16];
  u8 block[64];
  chacha_example_state(st, 1);
  chacha_block_generic(st, block, 20);
  KT_EXPECT_MEMEQ(t, block, expected, sizeof(block));
  // The block used counter 1; the increment comes after the output.
  KT_EXPECT_EQ(t, st[12], 2u);
  // The counter wraps without carrying into the first nonce word.
  chacha_example_state(st, 0xffffffffu);
  chacha_block_generic(st, block, 20);
  KT_EXPECT_EQ(t, st[12], 0u);
  KT_EXPECT_EQ(t, st[13], 0x09000000u);
}

// The XChaCha subkey example: key 00..1f, nonce 00 00 00 09 00 00 00 4a 00 00 00 00 31 41 59 27.
void t_hchacha20_vector(struct ktest *t) {
  u8 want[32];
  hex_to_bytes("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc", want);
  u32 st[16], out[8];
  // HChaCha has no counter: words 12 to 15 are all nonce. The first nonce word goes in through the
  // counter argument, and the lines below move the others up by one place.
  chacha_example_state(st, 0x09000000);
  st[13] = 0x4a000000;
  st[14] = 0;
  // The nonce bytes 31 41 59 27 as a little-endian word.
  st[15] = 0x27594131;
  hchacha_block_generic(st, out, 20);
  KT_EXPECT_MEMEQ(t, out, want, sizeof(want));
}

void t_blake2s_vectors(struct ktest *t) {
  struct {
    const char *input;
    bool keyed;
    const char *digest;
  } const cases[] = {
      {"", false, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
      {"abc", false, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {"", true, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
  };
  counting_bytes key = counting();
  for (const auto &c : cases) {
    u8 want[32], got[32];
    hex_to_bytes(c.digest, want);
    // An unkeyed case passes a null key with key length 0; the keyed one uses the first 32
    // counting bytes.
    blake2s(got, c.input, c.keyed ? key.b : nullptr, 32, strlen(c.input), c.keyed ? 32 : 0);
    if (!KT_EXPECT_MEMEQ(t, got, want, 32)) ktest_note("input \"%s\" keyed %d", c.input, c.keyed);
  }
}

// 64 bytes stay buffered until final; 65 bytes compress one block at
// update.  Any split of the input gives the one-shot digest.
void t_blake2s_buffering(struct ktest *t) {
  u8 data[200];
  // Since 7 is odd, the values repeat only after 256 steps, so all 200 bytes differ and a lost,
  // repeated or swapped byte changes the input.
  for (unsigned int i = 0; i < sizeof(data); i++) data[i] = (u8)(i * 7 + 3);
  struct blake2s_state s;
  blake2s_init(&s, 32);
  blake2s_update(&s, data, 64);
  // A counter of 0 shows that nothing was compressed, although the buffer is full.
  KT_EXPECT_EQ(t, s.t[0], 0u);
  KT_EXPECT_EQ(t, s.buflen, 64u);
  blake2s_init(&s, 32);
  blake2s_update(&s, data, 65);
  // The 65th byte proved that the first block was not the last, so it was compressed and one byte
  // remains.
  KT_EXPECT_EQ(t, s.t[0], 64u);
  KT_EXPECT_EQ(t, s.buflen, 1u);
  u8 whole[32];
  blake2s(whole, data, nullptr, 32, sizeof(data), 0);
  // The cuts lie on and beside the block boundaries, and near both ends. With 64 the second update
  // finds a full buffer and must compress it before copying; with 199 it brings a single byte.
  static const unsigned int splits[] = {1, 63, 64, 65, 128, 129, 199};
  for (unsigned int cut : splits) {
    u8 parts[32];
    blake2s_init(&s, 32);
    blake2s_update(&s, data, cut);
    blake2s_update(&s, data + cut, sizeof(data) - cut);
    // final wipes the state, which is why each split starts with its own init.
    blake2s_final(&s, parts);
    if (!KT_EXPECT_MEMEQ(t, parts, whole, 32)) ktest_note("split at %u", cut);
  }
}

void t_aes_fips197_appendix_c(struct ktest *t) {
  struct {
    unsigned int key_len;
    const char *cipher;
  } const cases[] = {
      {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {32, "8ea2b7ca516745bfeafc49904b496089"},
  };
  u8 plain[16];
  hex_to_bytes("00112233445566778899aabbccddeeff", plain);
  counting_bytes key = counting();
  for (const auto &c : cases) {
    struct crypto_aes_ctx ctx;
    u8 want[16], enc[16], dec[16];
    hex_to_bytes(c.cipher, want);
    // Both calls below need the expanded key, so this result is asserted first.
    KT_ASSERT_EQ(t, aes_expandkey(&ctx, key.b, c.key_len), 0);
    aes_encrypt(&ctx, enc, plain);
    aes_decrypt(&ctx, dec, enc);
    bool ok = KT_EXPECT_MEMEQ(t, enc, want, 16);
    // The &= form evaluates the decryption check even when the encryption check has failed, so
    // both get reported.
    ok &= KT_EXPECT_MEMEQ(t, dec, plain, 16);
    if (!ok) ktest_note("key length %u", c.key_len);
  }
  // A bad length leaves the context as it was.
  struct crypto_aes_ctx ctx, before;
  // A known non-zero fill makes a partly written key schedule show up in the comparison below.
  memset(&ctx, 0x5a, sizeof(ctx));
  before = ctx;
  // 20 bytes is none of the three AES key lengths.
  KT_EXPECT_EQ(t, aes_expandkey(&ctx, key.b, 20), -EINVAL);
  KT_EXPECT_MEMEQ(t, &ctx, &before, sizeof(ctx));
}

void t_arc4(struct ktest *t) {
  static const u8 key[] = {'K', 'e', 'y'};
  static const u8 plain[] = {'P', 'l', 'a', 'i', 'n', 't', 'e', 'x', 't'};
  static const u8 cipher[] = {0xbb, 0xf3, 0x16, 0xe8, 0xd9, 0x40, 0xaf, 0x0a, 0xd3};
  struct arc4_ctx ctx;
  u8 out[9], back[9];
  arc4_setkey(&ctx, key, sizeof(key));
  // A zero-length call must not advance the cipher, so x and y still have the values that
  // arc4_setkey gave them: 1 and 0.
  arc4_crypt(&ctx, out, plain, 0);
  KT_EXPECT_EQ(t, ctx.x, 1u);
  KT_EXPECT_EQ(t, ctx.y, 0u);
  // Two calls continue one keystream.
  arc4_crypt(&ctx, out, plain, 4);
  arc4_crypt(&ctx, out + 4, plain + 4, 5);
  KT_EXPECT_MEMEQ(t, out, cipher, sizeof(cipher));
  // The context has moved on by nine keystream bytes, so it is keyed afresh. Decryption is then
  // the same XOR with the same keystream.
  arc4_setkey(&ctx, key, sizeof(key));
  arc4_crypt(&ctx, back, out, sizeof(out));
  KT_EXPECT_MEMEQ(t, back, plain, sizeof(plain));
}

// ARC4's entries keep their C++ linkage names.
void t_primitives_exported(struct ktest *t) {
  // The mangled names encode the parameter types: the final j is unsigned int. Changing a
  // parameter type changes the symbol, and the string here must follow.
  static const struct ktest_export names[] = {
      {"_Z11arc4_setkeyP8arc4_ctxPKhj", (const void *)arc4_setkey},
      {"_Z10arc4_cryptP8arc4_ctxPhPKhj", (const void *)arc4_crypt},
      {"crypto_aes_sbox", crypto_aes_sbox},
      {"crypto_aes_inv_sbox", crypto_aes_inv_sbox},
  };
  ktest_expect_exported_names(t, names);
}

// A new case has to be added to this array as well, as the suite is built from it.
const struct ktest_case cipher_primitives_cases[] = {
    KTEST_CASE(t_chacha20_block_vector),
    KTEST_CASE(t_hchacha20_vector),
    KTEST_CASE(t_blake2s_vectors),
    KTEST_CASE(t_blake2s_buffering),
    KTEST_CASE(t_aes_fips197_appendix_c),
    KTEST_CASE(t_arc4),
    KTEST_CASE(t_primitives_exported),
};

} // namespace

KTEST_SUITE(cipher_primitives, cipher_primitives_cases);
