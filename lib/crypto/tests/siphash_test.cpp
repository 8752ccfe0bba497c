// SipHash-2-4 and HalfSipHash-1-3 against the reference vectors (key bytes
// 00 01 02 ..., message bytes 00 01 02 ... of each length), and the
// fixed-size entries against the byte-string entries.
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/module.h"
#include "nolvo/siphash.h"

namespace {

// SipHash-2-4, key 00..0f, messages of length 0 to 31.
const u64 sip_vectors[32] = {
    0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
    0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
    0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
    0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
    0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
    0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
    0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL,
    0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL, 0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL,
};

// HalfSipHash-1-3 with the 32-bit result, key 00..07, messages of length 0 to 15.
const u32 hsip_vectors[16] = {
    0x5814c896, 0xe7e864ca, 0xbc4b0e30, 0x01539939, 0x7e059ea6, 0x88e3d89b, 0xa0080b65, 0x9d38d9d6,
    0x577999b1, 0xc839caed, 0xe4fa32cf, 0x959246ee, 0x6b28096c, 0x66dd9cd6, 0x16658a7c, 0xd0257b04,
};

// Key bytes 00 to 0f as two little-endian words; the first byte is the lowest one of key[0].
const siphash_key_t sip_key = {{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};
// The same byte order with 32-bit words: bytes 00 to 07.
const hsiphash_key_t hsip_key = {{0x03020100u, 0x07060504u}};

// The message bytes 00 01 02 ..., once aligned and once one byte off.
struct message_bytes {
  u8 aligned[40] __aligned(8);
  // One byte longer than aligned, because the message starts at index 1. shifted + 1 is therefore
  // an odd address, and shifted[0] is never set and is not part of any message.
  u8 shifted[41] __aligned(8);
};
message_bytes message() {
  message_bytes m;
  for (unsigned int i = 0; i < sizeof(m.aligned); i++) m.aligned[i] = m.shifted[i + 1] = (u8)i;
  return m;
}

// Little-endian words of the message: word i of 4 or 8 bytes.
constexpr u32 w32(unsigned int i) {
  // Word 1 holds bytes 4 to 7 and is 0x07060504. The pattern matches message() only within its 40
  // bytes, so i must stay below 10.
  return (u32)(4 * i) | (u32)(4 * i + 1) << 8 | (u32)(4 * i + 2) << 16 | (u32)(4 * i + 3) << 24;
}
// The lower-numbered 32-bit word is the low half, so w64(0) is 0x0706050403020100.
constexpr u64 w64(unsigned int i) { return (u64)w32(2 * i + 1) << 32 | w32(2 * i); }

void t_sip_reference_vectors(struct ktest *t) {
  message_bytes m = message();
  // Lengths 0 to 31 cover each tail size from 0 to 7 bytes after zero to three full words. The
  // table index is the message length.
  for (unsigned int len = 0; len < ARRAY_SIZE(sip_vectors); len++) {
    bool ok = KT_EXPECT_EQ(t, __siphash_unaligned(m.aligned, len, &sip_key), sip_vectors[len]);
    // The same message from an odd address must give the same hash.
    ok &= KT_EXPECT_EQ(t, __siphash_unaligned(m.shifted + 1, len, &sip_key), sip_vectors[len]);
    if (!ok) ktest_note("message length %u", len);
  }
}

void t_sip_fixed_sizes(struct ktest *t) {
  message_bytes m = message();
  // The index is the number of message bytes the arguments stand for: one u32 is 4 bytes, so
  // vector 4.
  KT_EXPECT_EQ(t, siphash_1u32(w32(0), &sip_key), sip_vectors[4]);
  // Two u32 values and the single u64 below are the same 8 bytes, so both must match vector 8.
  KT_EXPECT_EQ(t, siphash_2u32(w32(0), w32(1), &sip_key), sip_vectors[8]);
  KT_EXPECT_EQ(t, siphash_1u64(w64(0), &sip_key), sip_vectors[8]);
  // 12 bytes are one full word and a half: the third argument shares the last word with the length
  // byte.
  KT_EXPECT_EQ(t, siphash_3u32(w32(0), w32(1), w32(2), &sip_key), sip_vectors[12]);
  KT_EXPECT_EQ(t, siphash_2u64(w64(0), w64(1), &sip_key), sip_vectors[16]);
  KT_EXPECT_EQ(t, siphash_3u64(w64(0), w64(1), w64(2), &sip_key), sip_vectors[24]);
  // A 32-byte message is one past the table's last entry, so the byte-string function serves as
  // the reference.
  KT_EXPECT_EQ(t, siphash_4u64(w64(0), w64(1), w64(2), w64(3), &sip_key),
               __siphash_unaligned(m.aligned, 32, &sip_key));
  // Another key gives another hash.
  const siphash_key_t other = {{sip_key.key[0] ^ 1, sip_key.key[1]}};
  // Same message as vector 8 with one key bit flipped, which shows that the key argument is used.
  KT_EXPECT_NE(t, siphash_1u64(w64(0), &other), sip_vectors[8]);
}

void t_hsip_reference_vectors(struct ktest *t) {
  message_bytes m = message();
  // With 4-byte words, lengths 0 to 15 give each tail size from 0 to 3 after zero to three full
  // words.
  for (unsigned int len = 0; len < ARRAY_SIZE(hsip_vectors); len++) {
    bool ok = KT_EXPECT_EQ(t, __hsiphash_unaligned(m.aligned, len, &hsip_key), hsip_vectors[len]);
    ok &= KT_EXPECT_EQ(t, __hsiphash_unaligned(m.shifted + 1, len, &hsip_key), hsip_vectors[len]);
    if (!ok) ktest_note("message length %u", len);
  }
  KT_EXPECT_EQ(t, hsiphash_1u32(w32(0), &hsip_key), hsip_vectors[4]);
  KT_EXPECT_EQ(t, hsiphash_2u32(w32(0), w32(1), &hsip_key), hsip_vectors[8]);
  KT_EXPECT_EQ(t, hsiphash_3u32(w32(0), w32(1), w32(2), &hsip_key), hsip_vectors[12]);
  // 16 bytes is again one past the table, hence the comparison with the byte-string function.
  KT_EXPECT_EQ(t, hsiphash_4u32(w32(0), w32(1), w32(2), w32(3), &hsip_key),
               __hsiphash_unaligned(m.aligned, 16, &hsip_key));
}

void t_sip_exported(struct ktest *t) {
  // siphash_2u32 is used above but is not in this list, because siphash.cpp neither defines nor
  // exports it.
  static const struct ktest_export names[] = {
      {"__siphash_unaligned", (const void *)__siphash_unaligned}, {"siphash_1u64", (const void *)siphash_1u64},
      {"siphash_2u64", (const void *)siphash_2u64},               {"siphash_3u64", (const void *)siphash_3u64},
      {"siphash_4u64", (const void *)siphash_4u64},               {"siphash_1u32", (const void *)siphash_1u32},
      {"siphash_3u32", (const void *)siphash_3u32},               {"__hsiphash_unaligned", (const void *)__hsiphash_unaligned},
      {"hsiphash_1u32", (const void *)hsiphash_1u32},             {"hsiphash_2u32", (const void *)hsiphash_2u32},
      {"hsiphash_3u32", (const void *)hsiphash_3u32},             {"hsiphash_4u32", (const void *)hsiphash_4u32},
  };
  ktest_expect_exported_names(t, names);
}

const struct ktest_case siphash_cases[] = {
    KTEST_CASE(t_sip_reference_vectors),
    KTEST_CASE(t_sip_fixed_sizes),
    KTEST_CASE(t_hsip_reference_vectors),
    KTEST_CASE(t_sip_exported),
};

} // namespace

KTEST_SUITE(siphash, siphash_cases);
