// Tests of UUID and GUID validation, parsing and generation.
#include "nolvo/ktest.h"
#include "nolvo/errno.h"
#include "nolvo/hex.h"
#include "nolvo/string.h"
#include "nolvo/uuid.h"

namespace {

constexpr const char sample[] = "00112233-4455-6677-8899-aabbccddeeff";

const u8 sample_uuid[UUID_SIZE] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const u8 sample_guid[UUID_SIZE] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

void t_parse_orders(struct ktest *t) {
  uuid_t u;
  guid_t g;
  KT_ASSERT_EQ(t, uuid_parse(sample, &u), 0);
  KT_EXPECT_MEMEQ(t, u.b, sample_uuid, UUID_SIZE);
  KT_ASSERT_EQ(t, guid_parse(sample, &g), 0);
  KT_EXPECT_MEMEQ(t, g.b, sample_guid, UUID_SIZE);

  // Upper-case and mixed-case digits give the same bytes.
  uuid_t up;
  KT_ASSERT_EQ(t, uuid_parse("00112233-4455-6677-8899-AABBCCddEEFF", &up), 0);
  KT_EXPECT_TRUE(t, uuid_equal(&u, &up));
}

struct valid_case {
  const char *text;
  bool valid;
};

const valid_case valid_cases[] = {
    {"00112233-4455-6677-8899-aabbccddeeff", true},
    {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", true},
    {"c9b1e3a0-5f2d-4e8a-9b7c-0d1e2f3a4b5c trailing text", true},  // only 36 are looked at
    {"00112233-4455-6677-8899-aabbccddeef", false},             // one digit short
    {"0011223-34455-6677-8899-aabbccddeeff", false},            // dash at 7 instead of 8
    {"00112233-44556-677-8899-aabbccddeeff", false},
    {"00112233-4455-66778-899-aabbccddeeff", false},
    {"00112233-4455-6677-88990aabbccddeeff", false},            // no dash at 23
    {"00112233445566778899aabbccddeeff", false},                // no dashes at all
    {"00112233-4455-6677-8899-aabbccddeefg", false},            // bad last digit
    {"g0112233-4455-6677-8899-aabbccddeeff", false},            // bad first digit
    {"00112233-4455-6677-8899-aabb ccddeef", false},
    {"00112233-4455-6677-8899--abbccddeeff", false},
    {"{00112233-4455-6677-8899-aabbccddeeff}", false},
    {"00112233_4455_6677_8899_aabbccddeeff", false},
    {"", false},
    {"-", false},
};

void t_validity(struct ktest *t) {
  for (const valid_case &c : valid_cases) {
    if (!KT_EXPECT_EQ(t, uuid_is_valid(c.text), c.valid)) ktest_note("text \"%s\"\n", c.text);

    // Invalid text is rejected with -EINVAL before anything is stored.
    uuid_t u;
    guid_t g;
    memset(&u, 0xa5, sizeof(u));
    memset(&g, 0xa5, sizeof(g));
    int ru = uuid_parse(c.text, &u);
    int rg = guid_parse(c.text, &g);
    KT_EXPECT_EQ(t, ru, c.valid ? 0 : -EINVAL);
    KT_EXPECT_EQ(t, rg, c.valid ? 0 : -EINVAL);
    if (!c.valid) {
      KT_EXPECT_EQ(t, u.b[0], 0xa5);
      KT_EXPECT_EQ(t, u.b[15], 0xa5);
      KT_EXPECT_EQ(t, g.b[0], 0xa5);
    }
  }
}

void t_unterminated(struct ktest *t) {
  // Exactly 36 characters with no terminator: only those 36 are read.
  struct {
    char text[UUID_STRING_LEN];
    char after[4];
  } rec;
  memcpy(rec.text, sample, UUID_STRING_LEN);
  memset(rec.after, 'z', sizeof(rec.after));
  uuid_t u;
  KT_EXPECT_TRUE(t, uuid_is_valid(rec.text));
  KT_ASSERT_EQ(t, uuid_parse(rec.text, &u), 0);
  KT_EXPECT_MEMEQ(t, u.b, sample_uuid, UUID_SIZE);

  // A short text is refused at its terminator; the bytes after it are
  // never looked at (they would complete a valid identifier).
  char shortbuf[UUID_STRING_LEN + 1];
  memcpy(shortbuf, sample, sizeof(shortbuf));
  shortbuf[20] = '\0';
  KT_EXPECT_FALSE(t, uuid_is_valid(shortbuf));
  KT_EXPECT_EQ(t, uuid_parse(shortbuf, &u), -EINVAL);
}

// The index tables give the byte order of the text form: writing the bytes
// in that order reproduces the parsed text.
void t_text_round_trip(struct ktest *t) {
  static const char text[] = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  guid_t g;
  uuid_t u;
  KT_ASSERT_EQ(t, guid_parse(text, &g), 0);
  KT_ASSERT_EQ(t, uuid_parse(text, &u), 0);

  char gbuf[UUID_STRING_LEN + 1], ubuf[UUID_STRING_LEN + 1];
  char *gp = gbuf, *up = ubuf;
  for (unsigned int i = 0; i < UUID_SIZE; i++) {
    gp = hex_byte_pack(gp, g.b[guid_index[i]]);
    up = hex_byte_pack(up, u.b[uuid_index[i]]);
    if (i == 3 || i == 5 || i == 7 || i == 9) {
      *gp++ = '-';
      *up++ = '-';
    }
  }
  *gp = '\0';
  *up = '\0';
  KT_EXPECT_STREQ(t, gbuf, text);
  KT_EXPECT_STREQ(t, ubuf, text);
  // The little-endian first fields as stored.
  KT_EXPECT_EQ(t, g.b[0], 0x40);
  KT_EXPECT_EQ(t, g.b[3], 0x7d);
  KT_EXPECT_EQ(t, g.b[4], 0xc0);
  KT_EXPECT_EQ(t, g.b[7], 0x11);
}

void t_compare(struct ktest *t) {
  uuid_t a, b;
  KT_ASSERT_EQ(t, uuid_parse(sample, &a), 0);
  uuid_copy(&b, &a);
  KT_EXPECT_TRUE(t, uuid_equal(&a, &b));
  b.b[15] ^= 1;
  KT_EXPECT_FALSE(t, uuid_equal(&a, &b));
  KT_EXPECT_FALSE(t, uuid_is_null(&a));

  uuid_t z;
  KT_ASSERT_EQ(t, uuid_parse("00000000-0000-0000-0000-000000000000", &z), 0);
  KT_EXPECT_TRUE(t, uuid_is_null(&z));

  guid_t g, h;
  KT_ASSERT_EQ(t, guid_parse(sample, &g), 0);
  guid_copy(&h, &g);
  KT_EXPECT_TRUE(t, guid_equal(&g, &h));
  h.b[0] ^= 0x80;
  KT_EXPECT_FALSE(t, guid_equal(&g, &h));
  KT_EXPECT_FALSE(t, guid_is_null(&g));
}

// Checks over a batch of generated identifiers: version 4 in the version
// byte, variant 10 in byte 8, the remaining bits left random (they take
// more than one value over the batch), and no two identifiers alike.
constexpr unsigned int batch = 32;

void check_generated(struct ktest *t, u8 ids[][UUID_SIZE], unsigned int version_byte) {
  unsigned int low_nibbles = 0, variant_low = 0, other = 0;
  for (unsigned int i = 0; i < batch; i++) {
    KT_EXPECT_EQ(t, ids[i][version_byte] >> 4, 4);
    KT_EXPECT_EQ(t, ids[i][8] >> 6, 2);
    low_nibbles |= 1u << (ids[i][version_byte] & 0x0f);
    variant_low |= ids[i][8] & 0x3f;
    other |= ids[i][version_byte == 6 ? 7 : 6];
    for (unsigned int j = 0; j < i; j++)
      KT_EXPECT_NE(t, memcmp(ids[i], ids[j], UUID_SIZE), 0);
  }
  KT_EXPECT_GT(t, __builtin_popcount(low_nibbles), 1);
  KT_EXPECT_GT(t, __builtin_popcount(variant_low), 1);
  KT_EXPECT_GT(t, __builtin_popcount(other), 1);
}

void t_generate(struct ktest *t) {
  static u8 ids[batch][UUID_SIZE];

  for (unsigned int i = 0; i < batch; i++) generate_random_uuid(ids[i]);
  check_generated(t, ids, 6);

  for (unsigned int i = 0; i < batch; i++) generate_random_guid(ids[i]);
  check_generated(t, ids, 7);

  for (unsigned int i = 0; i < batch; i++) {
    uuid_t u;
    uuid_gen(&u);
    memcpy(ids[i], u.b, UUID_SIZE);
  }
  check_generated(t, ids, 6);

  for (unsigned int i = 0; i < batch; i++) {
    guid_t g;
    guid_gen(&g);
    memcpy(ids[i], g.b, UUID_SIZE);
  }
  check_generated(t, ids, 7);
}

const struct ktest_case uuid_cases[] = {
    KTEST_CASE(t_parse_orders),
    KTEST_CASE(t_validity),
    KTEST_CASE(t_unterminated),
    KTEST_CASE(t_text_round_trip),
    KTEST_CASE(t_compare),
    KTEST_CASE(t_generate),
};

} // namespace

KTEST_SUITE(uuid, uuid_cases);
