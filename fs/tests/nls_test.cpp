// Tests of the character-set registry and the Unicode converters: the
// built-in "default" table, one module request per lookup that misses,
// aliases and double registration, and tables of UTF-8/16/32 cases with
// overlong forms, surrogates, truncation, byte order and short room.
#include "nolvo/errno.h"
#include "nolvo/kmod.h"
#include "nolvo/ktest.h"
#include "nolvo/nls.h"
#include "nolvo/string.h"

namespace {

struct {
  unsigned int calls;
  char last[32];
  struct nls_table *register_on_request;  // what the "module" registers when loaded
} req;

int fake_request(const char *name) {
  req.calls++;
  strscpy(req.last, name, sizeof(req.last));
  if (req.register_on_request) __register_nls(req.register_on_request, nullptr);
  return 0;
}

struct nls_table cp_test = {.charset = "cp-test", .alias = "test-alias", .uni2char = nullptr, .char2uni = nullptr,
                            .charset2lower = nullptr, .charset2upper = nullptr, .owner = nullptr, .next = nullptr};

} // namespace

static void t_nls_registry(struct ktest *t) {
  req = {};
  request_module_hook = fake_request;
  struct nls_table *def = load_nls("default");
  KT_ASSERT_TRUE(t, def);
  KT_EXPECT_EQ(t, req.calls, 0u);
  unsigned char out[2] = {};
  wchar_t16 uni = 0;
  const unsigned char a = 'A', z = 0;
  KT_EXPECT_EQ(t, def->uni2char(0xe9, out, 1), 1);
  KT_EXPECT_EQ(t, out[0], 0xe9);
  KT_EXPECT_EQ(t, def->uni2char(0x100, out, 1), -EINVAL);
  KT_EXPECT_EQ(t, def->uni2char(0, out, 1), -EINVAL);
  KT_EXPECT_EQ(t, def->uni2char('a', out, 0), -ENAMETOOLONG);
  KT_EXPECT_EQ(t, def->char2uni(&a, 1, &uni), 1);
  KT_EXPECT_EQ(t, uni, 'A');
  KT_EXPECT_EQ(t, def->char2uni(&z, 1, &uni), -EINVAL);
  KT_EXPECT_EQ(t, def->charset2lower['A'], 'a');
  KT_EXPECT_EQ(t, def->charset2lower[0xc9], 0xc9);
  KT_EXPECT_EQ(t, def->charset2upper['z'], 'Z');
  unload_nls(def);

  // A miss asks for the module exactly once; a module that registers is found by the second look.
  KT_EXPECT_TRUE(t, !load_nls("cp-none"));
  KT_EXPECT_EQ(t, req.calls, 1u);
  KT_EXPECT_STREQ(t, req.last, "nls_cp-none");
  req.register_on_request = &cp_test;
  struct nls_table *got = load_nls("test-alias");
  KT_EXPECT_TRUE(t, got == &cp_test);
  KT_EXPECT_EQ(t, req.calls, 2u);
  req.register_on_request = nullptr;
  KT_EXPECT_TRUE(t, load_nls("cp-test") == &cp_test);
  KT_EXPECT_EQ(t, req.calls, 2u);
  KT_EXPECT_EQ(t, __register_nls(&cp_test, nullptr), -EBUSY);
  KT_EXPECT_EQ(t, unregister_nls(&cp_test), 0);
  KT_EXPECT_EQ(t, unregister_nls(&cp_test), -EINVAL);
  KT_EXPECT_TRUE(t, !cp_test.next);
  // Without "iso8859-1" the default table serves.
  KT_EXPECT_TRUE(t, load_nls_default() == def);
  KT_EXPECT_STREQ(t, req.last, "nls_iso8859-1");
  request_module_hook = nullptr;
}

static void t_utf8_utf32(struct ktest *t) {
  struct {
    const char *s;
    int len, used;
    unicode_t u;
  } const dec[] = {
      {"A", 1, 1, 0x41},
      {"\xc3\xa9", 2, 2, 0xe9},
      {"\xe2\x82\xac", 3, 3, 0x20ac},
      {"\xf0\x9f\x98\x80", 4, 4, 0x1f600},
      {"\xf4\x8f\xbf\xbf", 4, 4, 0x10ffff},
      {"\xc0\x80", 2, -1, 0},          // overlong NUL
      {"\xe0\x80\xaf", 3, -1, 0},      // overlong '/'
      {"\xed\xa0\x80", 3, -1, 0},      // surrogate
      {"\xf4\x90\x80\x80", 4, -1, 0},  // above the last code point
      {"\xe2\x82", 2, -1, 0},          // truncated
      {"\xc3\x41", 2, -1, 0},          // bad continuation byte
      {"\x80", 1, -1, 0},              // continuation byte first
      {"\xfe\x80\x80\x80\x80\x80\x80", 7, -1, 0},
  };
  for (const auto &c : dec) {
    unicode_t u = 0xdead;
    KT_EXPECT_EQ(t, utf8_to_utf32((const u8 *)c.s, c.len, &u), c.used);
    if (c.used > 0) KT_EXPECT_EQ(t, u, c.u);
  }
  struct {
    unicode_t u;
    int room, len;
    const char *bytes;
  } const enc[] = {
      {0x41, 1, 1, "A"},  {0xe9, 1, -1, ""},  {0xe9, 2, 2, "\xc3\xa9"}, {0x20ac, 3, 3, "\xe2\x82\xac"},
      {0x1f600, 4, 4, "\xf0\x9f\x98\x80"}, {0x1f600, 3, -1, ""}, {0xd800, 4, -1, ""}, {0x110000, 4, -1, ""},
      {0x41, 0, -1, ""},
  };
  for (const auto &c : enc) {
    u8 buf[8] = {};
    KT_EXPECT_EQ(t, utf32_to_utf8(c.u, buf, c.room), c.len);
    if (c.len > 0) KT_EXPECT_MEMEQ(t, buf, c.bytes, (size_t)c.len);
  }
  KT_EXPECT_EQ(t, utf32_to_utf8(0x41, nullptr, 4), 0);
}

static void t_utf16(struct ktest *t) {
  const u8 *in = (const u8 *)"a\xf0\x9f\x98\x80\xc3\xa9";
  wchar_t16 w[8] = {};
  KT_ASSERT_EQ(t, utf8s_to_utf16s(in, 8, UTF16_LITTLE_ENDIAN, w, 8), 4);
  const wchar_t16 le[] = {'a', 0xd83d, 0xde00, 0xe9};
  KT_EXPECT_MEMEQ(t, w, le, sizeof(le));
  KT_ASSERT_EQ(t, utf8s_to_utf16s(in, 8, UTF16_BIG_ENDIAN, w, 8), 4);
  KT_EXPECT_EQ(t, w[1], 0x3dd8);
  // A pair that does not fit stops the conversion; NUL and the length stop it too.
  KT_EXPECT_EQ(t, utf8s_to_utf16s(in, 8, UTF16_HOST_ENDIAN, w, 2), 1);
  KT_EXPECT_EQ(t, utf8s_to_utf16s((const u8 *)"ab\0c", 4, UTF16_HOST_ENDIAN, w, 8), 2);
  KT_EXPECT_EQ(t, utf8s_to_utf16s((const u8 *)"abc", 2, UTF16_HOST_ENDIAN, w, 8), 2);
  KT_EXPECT_EQ(t, utf8s_to_utf16s((const u8 *)"a\xc0\x80", 3, UTF16_HOST_ENDIAN, w, 8), -EINVAL);

  struct {
    wchar_t16 in[6];
    int len, room;
    const char *out;
  } const cases[] = {
      {{'a', 0xd83d, 0xde00, 'b'}, 4, 16, "a\xf0\x9f\x98\x80" "b"},
      {{0xdc00, 'x'}, 2, 16, "x"},              // lone low surrogate skipped
      {{0xd800, 'y', 'z'}, 3, 16, "yz"},         // high not followed by low: skipped
      {{'q', 0xd800}, 2, 16, "q"},               // trailing high surrogate ends it
      {{0x20ac, 'k'}, 2, 2, "k"},                // too little room: nothing for it, then on
      {{'m', 0, 'n'}, 3, 16, "m"},
      {{0xe9}, 1, 16, "\xc3\xa9"},
  };
  for (const auto &c : cases) {
    u8 buf[16] = {};
    int n = (int)strlen(c.out);
    KT_EXPECT_EQ(t, utf16s_to_utf8s(c.in, c.len, UTF16_LITTLE_ENDIAN, buf, c.room), n);
    KT_EXPECT_MEMEQ(t, buf, c.out, (size_t)n);
  }
  const wchar_t16 be[] = {0x6100, 0x3dd8, 0x00de};
  u8 buf[8] = {};
  KT_EXPECT_EQ(t, utf16s_to_utf8s(be, 3, UTF16_BIG_ENDIAN, buf, 8), 5);
  KT_EXPECT_MEMEQ(t, buf, "a\xf0\x9f\x98\x80", 5);
}

static const struct ktest_case nls_cases[] = {
    KTEST_CASE(t_nls_registry),
    KTEST_CASE(t_utf8_utf32),
    KTEST_CASE(t_utf16),
};
KTEST_SUITE(nls, nls_cases);
