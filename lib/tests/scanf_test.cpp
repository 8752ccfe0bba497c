// Tests of the integer parsers (their user-buffer variants too) and the
// formatted scanner.
#include "nolvo/ktest.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm_types.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/traps.h"
#include "nolvo/limits.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"

namespace {

// ---- strict converters ------------------------------------------------------

struct ucase {
  const char *s;
  unsigned int base;
  int ret;
  unsigned long long val;
};

struct scase {
  const char *s;
  unsigned int base;
  int ret;
  long long val;
};

// Runs a table through one converter.  On error the result must be left
// exactly as it was (a sentinel).
template <typename T, typename Case>
void run_table(struct ktest *t, const char *name, int (*fn)(const char *, unsigned int, T *),
               const Case *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const Case &c = cases[i];
    const T sentinel = (T)0x5a;
    T res = sentinel;
    int ret = fn(c.s, c.base, &res);
    bool ok = KT_EXPECT_EQ(t, ret, c.ret);
    if (ret == 0 && c.ret == 0)
      ok &= KT_EXPECT_EQ(t, res, (T)c.val);
    else
      ok &= KT_EXPECT_EQ(t, res, sentinel);
    if (!ok) ktest_note("%s(\"%s\", %u)", name, c.s, c.base);
  }
}

constexpr unsigned long long U64MAX = ULLONG_MAX;

const ucase kstrtoull_cases[] = {
    {"0", 10, 0, 0},
    {"18446744073709551615", 10, 0, U64MAX},
    {"18446744073709551616", 10, -ERANGE, 0},
    {"18446744073709551620", 10, -ERANGE, 0},
    {"99999999999999999999", 10, -ERANGE, 0},
    {"0000000000000000000000000000001", 10, 0, 1},  // long runs of zeros never overflow
    {"0xffffffffffffffff", 0, 0, U64MAX},
    {"0x10000000000000000", 0, -ERANGE, 0},
    {"01777777777777777777777", 0, 0, U64MAX},  // 2^64 - 1 in octal
    {"02000000000000000000000", 0, -ERANGE, 0},
    {"+7", 10, 0, 7},
    {"++7", 10, -EINVAL, 0},
    {"-7", 10, -EINVAL, 0},
    {"", 10, -EINVAL, 0},
    {"", 0, -EINVAL, 0},
    {"+", 10, -EINVAL, 0},
    {"\n", 10, -EINVAL, 0},
    {"42\n", 10, 0, 42},
    {"42\n\n", 10, -EINVAL, 0},
    {"42 ", 10, -EINVAL, 0},
    {" 42", 10, -EINVAL, 0},
    {"12a", 10, -EINVAL, 0},
    {"0xff", 16, 0, 255},
    {"ff", 16, 0, 255},
    {"0XFF", 16, 0, 255},
    {"0x", 16, -EINVAL, 0},  // prefix skipped, no digit left
    {"0xff", 10, -EINVAL, 0},
    {"0x", 0, -EINVAL, 0},     // "0" octal, then "x" trailing
    {"0x1g", 0, -EINVAL, 0},
    {"010", 0, 0, 8},
    {"010", 10, 0, 10},
    {"08", 0, -EINVAL, 0},     // 8 is no octal digit
    {"0", 0, 0, 0},
    {"12", 8, 0, 10},
    {"19", 8, -EINVAL, 0},
    {"101", 2, 0, 5},
};

const ucase kstrtouint_cases[] = {
    {"42\n", 10, 0, 42},
    {"42\n\n", 10, -EINVAL, 0},
    {"", 10, -EINVAL, 0},
    {"+7", 10, 0, 7},
    {"-7", 10, -EINVAL, 0},
    {"-0", 10, -EINVAL, 0},
    {"4294967295", 10, 0, UINT_MAX},
    {"4294967296", 10, -ERANGE, 0},
    {"0xffffffff", 0, 0, UINT_MAX},
    {"0x100000000", 0, -ERANGE, 0},
    {"18446744073709551616", 10, -ERANGE, 0},
};

const ucase kstrtou16_cases[] = {
    {"65535", 10, 0, 65535},
    {"65536", 10, -ERANGE, 0},
    {"0xffff", 0, 0, 0xffff},
    {"+0", 10, 0, 0},
};

const ucase kstrtou8_cases[] = {
    {"0x100", 0, -ERANGE, 0},
    {"0377", 0, 0, 255},
    {"0400", 0, -ERANGE, 0},
    {"0x", 0, -EINVAL, 0},
    {"255", 10, 0, 255},
    {"256", 10, -ERANGE, 0},
    {"0xff", 16, 0, 255},
    {"255\n", 10, 0, 255},
};

const scase kstrtoll_cases[] = {
    {"-9223372036854775808", 10, 0, LLONG_MIN},
    {"-9223372036854775809", 10, -ERANGE, 0},
    {"9223372036854775807", 10, 0, LLONG_MAX},
    {"9223372036854775808", 10, -ERANGE, 0},
    {"18446744073709551616", 10, -ERANGE, 0},
    {"-18446744073709551616", 10, -ERANGE, 0},
    {"-0x10", 0, 0, -16},
    {"-010", 0, 0, -8},
    {"+5", 10, 0, 5},
    {"-0", 10, 0, 0},
    {"-+5", 10, -EINVAL, 0},
    {"+-5", 10, -EINVAL, 0},
    {"--5", 10, -EINVAL, 0},
    {"- 5", 10, -EINVAL, 0},
    {"-", 10, -EINVAL, 0},
    {"-5\n", 10, 0, -5},
    {"-5x", 10, -EINVAL, 0},
};

const scase kstrtoint_cases[] = {
    {"-2147483648", 10, 0, INT_MIN},
    {"-2147483649", 10, -ERANGE, 0},
    {"2147483647", 10, 0, INT_MAX},
    {"2147483648", 10, -ERANGE, 0},
    {"0x7fffffff", 0, 0, INT_MAX},
    {"0x80000000", 0, -ERANGE, 0},
    {"-0x80000000", 0, 0, INT_MIN},
    {"4294967295", 10, -ERANGE, 0},
    {"-0", 10, 0, 0},
    {"-7\n", 10, 0, -7},
    {"", 10, -EINVAL, 0},
};

const scase kstrtos16_cases[] = {
    {"-32768", 10, 0, -32768},
    {"-32769", 10, -ERANGE, 0},
    {"32767", 10, 0, 32767},
    {"32768", 10, -ERANGE, 0},
};

const scase kstrtos8_cases[] = {
    {"-128", 10, 0, -128},
    {"-129", 10, -ERANGE, 0},
    {"127", 10, 0, 127},
    {"128", 10, -ERANGE, 0},
    {"-0x80", 0, 0, -128},
};

void t_kstrtoull(struct ktest *t) {
  run_table<unsigned long long>(t, "kstrtoull", kstrtoull, kstrtoull_cases,
                                ARRAY_SIZE(kstrtoull_cases));
}

void t_kstrto_unsigned_narrow(struct ktest *t) {
  run_table<unsigned int>(t, "kstrtouint", kstrtouint, kstrtouint_cases,
                          ARRAY_SIZE(kstrtouint_cases));
  run_table<unsigned long>(t, "_kstrtoul", _kstrtoul, kstrtouint_cases,
                           ARRAY_SIZE(kstrtouint_cases));
  run_table<u16>(t, "kstrtou16", kstrtou16, kstrtou16_cases, ARRAY_SIZE(kstrtou16_cases));
  run_table<u8>(t, "kstrtou8", kstrtou8, kstrtou8_cases, ARRAY_SIZE(kstrtou8_cases));
}

void t_kstrtoll(struct ktest *t) {
  run_table<long long>(t, "kstrtoll", kstrtoll, kstrtoll_cases, ARRAY_SIZE(kstrtoll_cases));
}

void t_kstrto_signed_narrow(struct ktest *t) {
  run_table<int>(t, "kstrtoint", kstrtoint, kstrtoint_cases, ARRAY_SIZE(kstrtoint_cases));
  run_table<long>(t, "_kstrtol", _kstrtol, kstrtoint_cases, ARRAY_SIZE(kstrtoint_cases));
  run_table<s16>(t, "kstrtos16", kstrtos16, kstrtos16_cases, ARRAY_SIZE(kstrtos16_cases));
  run_table<s8>(t, "kstrtos8", kstrtos8, kstrtos8_cases, ARRAY_SIZE(kstrtos8_cases));
}

void t_kstrtoul_long_forms(struct ktest *t) {
  unsigned long ul = 0;
  long l = 0;
  KT_EXPECT_EQ(t, kstrtoul("0x10", 0, &ul), 0);
  KT_EXPECT_EQ(t, ul, 16ul);
  KT_EXPECT_EQ(t, kstrtol("-10", 0, &l), 0);
  KT_EXPECT_EQ(t, l, -10l);
}

void t_kstrtobool(struct ktest *t) {
  static const struct {
    const char *s;
    int ret;
    bool val;
  } cases[] = {
      {"1", 0, true},   {"y", 0, true},    {"Y", 0, true},    {"yes", 0, true},
      {"yellow", 0, true}, {"0", 0, false}, {"n", 0, false},  {"N", 0, false},
      {"no", 0, false}, {"on", 0, true},   {"ON", 0, true},   {"oN", 0, true},
      {"of", 0, false}, {"off", 0, false}, {"OF", 0, false},  {"o", -EINVAL, false},
      {"ox", -EINVAL, false}, {"2", -EINVAL, false}, {"", -EINVAL, false},
      {"true", -EINVAL, false}, {" y", -EINVAL, false},
  };
  for (const auto &c : cases) {
    // Start from the opposite value so that a missing store shows.
    bool res = !c.val;
    int ret = kstrtobool(c.s, &res);
    bool ok = KT_EXPECT_EQ(t, ret, c.ret);
    ok &= KT_EXPECT_EQ(t, res, c.ret == 0 ? c.val : !c.val);
    if (!ok) ktest_note("kstrtobool(\"%s\")", c.s);
  }
  bool res = true;
  KT_EXPECT_EQ(t, kstrtobool(nullptr, &res), -EINVAL);
  KT_EXPECT_TRUE(t, res);
}

// ---- lenient converters -----------------------------------------------------

void t_simple_strtoull(struct ktest *t) {
  static const struct {
    const char *s;
    unsigned int base;
    unsigned long long val;
    size_t end;  // offset of the end position
  } cases[] = {
      {"12abc", 10, 12, 2},
      {"0x1g", 0, 1, 3},
      {"0x", 16, 0, 2},  // only a prefix: the end is after it
      {"0x", 0, 0, 1},   // "0" octal; the "x" is not a prefix without a hex digit
      {"abc", 10, 0, 0},
      {"", 0, 0, 0},
      {"ff", 16, 255, 2},
      {"0xFF", 0, 255, 4},
      {"077", 0, 63, 3},
      {"089", 0, 0, 1},
      {"4294967296", 10, 4294967296ULL, 10},
      {"18446744073709551616", 10, 0, 20},  // wraps, never fails
      {"-5", 10, 0, 0},
      {"+5", 10, 0, 0},
  };
  for (const auto &c : cases) {
    char *end = nullptr;
    unsigned long long v = simple_strtoull(c.s, &end, c.base);
    bool ok = KT_EXPECT_EQ(t, v, c.val);
    ok &= KT_EXPECT_EQ(t, (size_t)(end - c.s), c.end);
    if (!ok) ktest_note("simple_strtoull(\"%s\", %u)", c.s, c.base);
  }
  // A null end pointer is allowed.
  KT_EXPECT_EQ(t, simple_strtoull("99", nullptr, 10), 99ull);
}

void t_simple_strto_narrow_and_signed(struct ktest *t) {
  const char *s = "12abc";
  char *end;
  KT_EXPECT_EQ(t, simple_strtoul(s, &end, 10), 12ul);
  KT_EXPECT_EQ(t, end, s + 2);
  s = "0x1g";
  KT_EXPECT_EQ(t, simple_strtoul(s, &end, 0), 1ul);
  KT_EXPECT_EQ(t, *end, 'g');
  KT_EXPECT_EQ(t, simple_strtoul("4294967297", nullptr, 10), 1ul);  // low 32 bits
  s = "-12x";
  KT_EXPECT_EQ(t, simple_strtol(s, &end, 10), -12l);
  KT_EXPECT_EQ(t, end, s + 3);
  KT_EXPECT_EQ(t, simple_strtoll("-0x10", nullptr, 0), -16ll);
  KT_EXPECT_EQ(t, simple_strtoll("-9223372036854775808", nullptr, 10), LLONG_MIN);
  KT_EXPECT_EQ(t, simple_strtol("42", nullptr, 0), 42l);
}

void t_simple_strtoull_bounded(struct ktest *t) {
  static const struct {
    const char *s;
    size_t max;
    unsigned int base;
    unsigned long long val;
    size_t end;
  } cases[] = {
      {"0x1234", 4, 0, 0x12, 4},
      {"0x1234", 2, 0, 0, 2},   // the prefix alone fills the field
      {"0x1234", 1, 0, 0, 1},   // field shorter than the prefix
      {"0x1234", 0, 0, 0, 0},
      {"12345", 3, 10, 123, 3},
      {"12345", 9, 10, 12345, 5},
      {"ff", 1, 16, 15, 1},
  };
  for (const auto &c : cases) {
    char *end = nullptr;
    unsigned long long v = simple_strtoull_bounded(c.s, c.max, &end, c.base);
    bool ok = KT_EXPECT_EQ(t, v, c.val);
    ok &= KT_EXPECT_EQ(t, (size_t)(end - c.s), c.end);
    if (!ok) ktest_note("bounded(\"%s\", %u, %u)", c.s, (unsigned)c.max, c.base);
  }
}

void t_read_decimal_digits(struct ktest *t) {
  const char *s = "123x";
  KT_EXPECT_EQ(t, read_decimal_digits(&s), 123);
  KT_EXPECT_EQ(t, *s, 'x');
  s = "x";
  KT_EXPECT_EQ(t, read_decimal_digits(&s), 0);
  KT_EXPECT_EQ(t, *s, 'x');
}

// ---- "0" at the end of readable memory ---------------------------------------

// A base-0 parse of "0" must not look past the terminator: the text sits in
// the last two bytes of a vmalloc page, before its unmapped guard page.
struct zero_at_end {
  const char *s;
  int ret;
  long long val;
};

void parse_kstrtoint(void *arg) {
  auto *z = (zero_at_end *)arg;
  int v = -1;
  z->ret = kstrtoint(z->s, 0, &v);
  z->val = v;
}
void parse_simple_strtoul(void *arg) {
  auto *z = (zero_at_end *)arg;
  char *end = nullptr;
  z->val = (long long)simple_strtoul(z->s, &end, 0);
  z->ret = (int)(end - z->s);
}
void parse_sscanf_i(void *arg) {
  auto *z = (zero_at_end *)arg;
  int v = -1;
  z->ret = sscanf(z->s, "%i", &v);
  z->val = v;
}
void read_guard(void *arg) { (void)READ_ONCE(*(volatile const char *)arg); }

void t_zero_before_guard_page(struct ktest *t) {
  char *page = (char *)vmalloc(PAGE_SIZE);
  KT_ASSERT_TRUE(t, page != nullptr);
  KT_ASSERT_TRUE(t, ktest_expect_trap(X86_TRAP_PF, read_guard, page + PAGE_SIZE, nullptr));
  char *text = page + PAGE_SIZE - 2;
  memcpy(text, "0", 2);
  static const struct {
    const char *name;
    void (*fn)(void *);
    int ret;  // kstrtoint: the error; simple_strtoul: the characters used; sscanf: the count
  } cases[] = {
      {"kstrtoint", parse_kstrtoint, 0},
      {"simple_strtoul", parse_simple_strtoul, 1},
      {"sscanf %i", parse_sscanf_i, 1},
  };
  for (const auto &c : cases) {
    zero_at_end z = {text, -99, -99};
    bool ok = KT_EXPECT_FALSE(t, ktest_expect_trap(X86_TRAP_PF, c.fn, &z, nullptr));
    ok &= KT_EXPECT_EQ(t, z.ret, c.ret);
    ok &= KT_EXPECT_EQ(t, z.val, 0LL);
    if (!ok) ktest_note("%s", c.name);
  }
  vfree(page);
}

// ---- the user-buffer variants ---------------------------------------------------

constexpr unsigned long user_text = 0x10000000UL;  // one mapped page, nothing around it

// Each variant reads at most its N bytes: a number of exactly N characters
// parses whole, and bytes after it (a digit that would change the value,
// or garbage up to a count of 100) are never looked at, even where they
// could not be read.  A byte it must read that cannot be read gives -14.
template <typename T>
void check_from_user(struct ktest *t, char *k, const char *name,
                     int (*fn)(const char __user *, size_t, unsigned int, T *), size_t n, T want) {
  char number[70];
  memset(number, '0', n);
  if (want < 0) number[0] = '-';
  number[n - 1] = '7';
  struct {
    size_t offset, count;
    int ret;
  } cases[] = {
      {0, n, 0},
      {0, n + 1, 0},
      {0, 100, 0},
      {PAGE_SIZE - n, 100, 0},       // the count runs past the page, the N bytes do not
      {PAGE_SIZE - n + 1, n, -EFAULT},  // the last of the N bytes is not readable
  };
  for (const auto &c : cases) {
    memset(k, 'z', PAGE_SIZE);
    memcpy(k + c.offset, number, min(n, PAGE_SIZE - c.offset));
    if (c.offset == 0) k[n] = '9';
    const T sentinel = (T)0x5a;
    T res = sentinel;
    int ret = fn((const char __user *)(user_text + c.offset), c.count, 10, &res);
    bool ok = KT_EXPECT_EQ(t, ret, c.ret);
    ok &= KT_EXPECT_EQ(t, res, ret ? sentinel : want);
    if (!ok) ktest_note("%s: %u bytes at offset %u", name, (unsigned)c.count, (unsigned)c.offset);
  }
}

void t_kstrto_from_user(struct ktest *t) {
  ktest_user_window page(t, user_text);
  if (!page) return;
  char *k = &page.obj<char>(0);
  check_from_user<unsigned long long>(t, k, "kstrtoull_from_user", kstrtoull_from_user, 66, 7);
  check_from_user<long long>(t, k, "kstrtoll_from_user", kstrtoll_from_user, 66, -7);
  check_from_user<unsigned long>(t, k, "kstrtoul_from_user", kstrtoul_from_user, 34, 7);
  check_from_user<unsigned int>(t, k, "kstrtouint_from_user", kstrtouint_from_user, 34, 7);
  check_from_user<long>(t, k, "kstrtol_from_user", kstrtol_from_user, 34, -7);
  check_from_user<int>(t, k, "kstrtoint_from_user", kstrtoint_from_user, 34, -7);
  check_from_user<u16>(t, k, "kstrtou16_from_user", kstrtou16_from_user, 18, 7);
  check_from_user<s16>(t, k, "kstrtos16_from_user", kstrtos16_from_user, 18, -7);
  check_from_user<u8>(t, k, "kstrtou8_from_user", kstrtou8_from_user, 10, 7);
  check_from_user<s8>(t, k, "kstrtos8_from_user", kstrtos8_from_user, 10, -7);

  // kstrtobool_from_user reads 3 bytes.
  bool b = false;
  memcpy(k, "on", 3);
  KT_EXPECT_EQ(t, kstrtobool_from_user((const char __user *)user_text, 100, &b), 0);
  KT_EXPECT_TRUE(t, b);
  memcpy(k + PAGE_SIZE - 2, "of", 2);
  b = true;
  KT_EXPECT_EQ(t, kstrtobool_from_user((const char __user *)(user_text + PAGE_SIZE - 2), 2, &b), 0);
  KT_EXPECT_FALSE(t, b);
  KT_EXPECT_EQ(t, kstrtobool_from_user((const char __user *)(user_text + PAGE_SIZE - 2), 3, &b), -EFAULT);
  // Kernel addresses are not user text.
  static const char kernel_text[] = "7";
  int v = 0;
  KT_EXPECT_EQ(t, kstrtoint_from_user((const char __user *)kernel_text, 2, 10, &v), -EFAULT);
}

// ---- the scanner ------------------------------------------------------------

// Formats the compiler's format checker would reject on purpose go through
// this unchecked wrapper.
int scan_raw(const char *buf, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsscanf(buf, fmt, args);
  va_end(args);
  return n;
}

void t_sscanf_basic(struct ktest *t) {
  int a = 0, b = 0, c = 0;
  char s[16];

  KT_EXPECT_EQ(t, sscanf("12 ab", "%d %s", &a, s), 2);
  KT_EXPECT_EQ(t, a, 12);
  KT_EXPECT_STREQ(t, s, "ab");

  // White space in the format matches any run, including none.
  KT_EXPECT_EQ(t, sscanf("  7   ,  8", "%d , %d", &a, &b), 2);
  KT_EXPECT_EQ(t, a, 7);
  KT_EXPECT_EQ(t, b, 8);
  KT_EXPECT_EQ(t, sscanf("7,8", "%d , %d", &a, &b), 2);

  // Literal mismatches stop the scan; the count says how far it got.
  a = b = -1;
  KT_EXPECT_EQ(t, sscanf("a=1", "b=%d", &a), 0);
  KT_EXPECT_EQ(t, a, -1);
  KT_EXPECT_EQ(t, sscanf("1:2", "%d,%d", &a, &b), 1);
  KT_EXPECT_EQ(t, b, -1);

  // Running out of input.
  KT_EXPECT_EQ(t, sscanf("", "%d", &a), 0);
  KT_EXPECT_EQ(t, sscanf("5", "%d %d", &a, &b), 1);
  KT_EXPECT_EQ(t, sscanf("   ", "%d", &a), 0);

  // Three at once, mixed.
  KT_EXPECT_EQ(t, sscanf("1 2 3", "%d %d %d", &a, &b, &c), 3);
  KT_EXPECT_EQ(t, c, 3);
}

void t_sscanf_integers(struct ktest *t) {
  int i1 = 0, i2 = 0, i3 = 0;
  unsigned int u = 0;

  KT_EXPECT_EQ(t, sscanf("0x1f 017 -9", "%i %i %i", &i1, &i2, &i3), 3);
  KT_EXPECT_EQ(t, i1, 31);
  KT_EXPECT_EQ(t, i2, 15);
  KT_EXPECT_EQ(t, i3, -9);

  KT_EXPECT_EQ(t, sscanf("17", "%o", &u), 1);
  KT_EXPECT_EQ(t, u, 15u);
  KT_EXPECT_EQ(t, sscanf("8", "%o", &u), 0);
  KT_EXPECT_EQ(t, sscanf("0x1F", "%x", &u), 1);
  KT_EXPECT_EQ(t, u, 31u);
  KT_EXPECT_EQ(t, sscanf("ff", "%X", &u), 1);
  KT_EXPECT_EQ(t, u, 255u);
  KT_EXPECT_EQ(t, sscanf("g", "%x", &u), 0);
  KT_EXPECT_EQ(t, sscanf("4294967295", "%u", &u), 1);
  KT_EXPECT_EQ(t, u, UINT_MAX);

  // A sign is only for %d and %i, and a digit must follow it.
  KT_EXPECT_EQ(t, sscanf("-5", "%u", &u), 0);
  KT_EXPECT_EQ(t, sscanf("-x", "%d", &i1), 0);
  KT_EXPECT_EQ(t, sscanf("-", "%d", &i1), 0);
  KT_EXPECT_EQ(t, sscanf("+5", "%d", &i1), 0);

  // Leading white space is skipped for numbers.
  KT_EXPECT_EQ(t, sscanf("\t 42", "%d", &i1), 1);
  KT_EXPECT_EQ(t, i1, 42);
}

void t_sscanf_widths(struct ktest *t) {
  int a = 0, b = 0;
  char s1[8], s2[8];

  KT_EXPECT_EQ(t, sscanf("12345", "%2d%3d", &a, &b), 2);
  KT_EXPECT_EQ(t, a, 12);
  KT_EXPECT_EQ(t, b, 345);

  // The "-" counts toward the width.
  KT_EXPECT_EQ(t, sscanf("-123", "%3d%d", &a, &b), 2);
  KT_EXPECT_EQ(t, a, -12);
  KT_EXPECT_EQ(t, b, 3);
  // A one-byte field in front of a digit holds only the sign: it reads as
  // 0, and the digit is left for the next conversion.
  a = 77;
  b = 77;
  KT_EXPECT_EQ(t, sscanf("-5", "%1d%d", &a, &b), 2);
  KT_EXPECT_EQ(t, a, 0);
  KT_EXPECT_EQ(t, b, 5);
  // A sign without a digit after it is no number.
  a = 77;
  KT_EXPECT_EQ(t, sscanf("-x", "%1d", &a), 0);
  KT_EXPECT_EQ(t, a, 77);

  // Width limits the radix prefix as well.
  unsigned int u = 1;
  KT_EXPECT_EQ(t, sscanf("0x1f", "%3x", &u), 1);
  KT_EXPECT_EQ(t, u, 1u);
  KT_EXPECT_EQ(t, sscanf("0x1f", "%2x", &u), 1);
  KT_EXPECT_EQ(t, u, 0u);

  KT_EXPECT_EQ(t, sscanf("abcdef", "%3s%s", s1, s2), 2);
  KT_EXPECT_STREQ(t, s1, "abc");
  KT_EXPECT_STREQ(t, s2, "def");

  // A width of zero stops the scan.
  KT_EXPECT_EQ(t, scan_raw("5", "%0d", &a), 0);
}

void t_sscanf_qualifiers(struct ktest *t) {
  signed char hh = 0;
  short h = 0;
  long l = 0;
  long long ll = 0;
  unsigned long long ull = 0;
  size_t z = 0;
  unsigned char guard[4] = {0xaa, 0xaa, 0xaa, 0xaa};

  KT_EXPECT_EQ(t, sscanf("300", "%hhd", (signed char *)&guard[1]), 1);
  KT_EXPECT_EQ(t, guard[1], 44);  // only one byte stored
  KT_EXPECT_EQ(t, guard[0], 0xaa);
  KT_EXPECT_EQ(t, guard[2], 0xaa);
  KT_EXPECT_EQ(t, sscanf("-1", "%hhd", &hh), 1);
  KT_EXPECT_EQ(t, hh, -1);
  KT_EXPECT_EQ(t, sscanf("70000", "%hd", &h), 1);
  KT_EXPECT_EQ(t, h, 4464);
  KT_EXPECT_EQ(t, sscanf("-2147483648", "%ld", &l), 1);
  KT_EXPECT_EQ(t, l, LONG_MIN);
  KT_EXPECT_EQ(t, sscanf("-9223372036854775808", "%lld", &ll), 1);
  KT_EXPECT_EQ(t, ll, LLONG_MIN);
  KT_EXPECT_EQ(t, sscanf("ffffffffffffffff", "%llx", &ull), 1);
  KT_EXPECT_EQ(t, ull, ULLONG_MAX);
  KT_EXPECT_EQ(t, sscanf("123", "%zu", &z), 1);
  KT_EXPECT_EQ(t, z, 123u);
  ull = 0;
  KT_EXPECT_EQ(t, scan_raw("4294967296", "%Lu", &ull), 1);
  KT_EXPECT_EQ(t, ull, 4294967296ULL);
  // Without a 64-bit qualifier only 32 bits are stored.
  unsigned int u32v[2] = {0, 0x12345678};
  KT_EXPECT_EQ(t, sscanf("4294967297", "%u", &u32v[0]), 1);
  KT_EXPECT_EQ(t, u32v[0], 1u);
  KT_EXPECT_EQ(t, u32v[1], 0x12345678u);
}

void t_sscanf_n_and_suppression(struct ktest *t) {
  int a = 0, b = 0, n = -1;

  KT_EXPECT_EQ(t, sscanf("42abc", "%d%n", &a, &n), 1);  // %n is not counted
  KT_EXPECT_EQ(t, n, 2);
  n = -1;
  KT_EXPECT_EQ(t, sscanf("abc", "abc%n", &n), 0);  // honoured at the end of input
  KT_EXPECT_EQ(t, n, 3);
  n = -1;
  KT_EXPECT_EQ(t, sscanf("ab  ", "ab %n", &n), 0);
  KT_EXPECT_EQ(t, n, 4);

  KT_EXPECT_EQ(t, sscanf("1 2 3", "%*d %d %d", &a, &b), 2);
  KT_EXPECT_EQ(t, a, 2);
  KT_EXPECT_EQ(t, b, 3);
  // Suppression skips input up to the next white space.
  KT_EXPECT_EQ(t, sscanf("skip,this 9", "%*s %d", &a), 1);
  KT_EXPECT_EQ(t, a, 9);
  // ... and stops on exhausted input or a scan set.
  KT_EXPECT_EQ(t, scan_raw("", "%*d%n", &n), 0);
  a = 5;
  KT_EXPECT_EQ(t, scan_raw("aaa 1", "%*5[a] %d", &a), 0);
  KT_EXPECT_EQ(t, a, 5);
}

void t_sscanf_chars(struct ktest *t) {
  char c[6];
  memset(c, '#', sizeof(c));
  KT_EXPECT_EQ(t, sscanf("abc", "%c", c), 1);
  KT_EXPECT_EQ(t, c[0], 'a');
  KT_EXPECT_EQ(t, c[1], '#');  // no terminator added

  memset(c, '#', sizeof(c));
  KT_EXPECT_EQ(t, sscanf("abcdef", "%3c", c), 1);
  KT_EXPECT_MEMEQ(t, c, "abc###", 6);

  // Stops early at the input's end.
  memset(c, '#', sizeof(c));
  KT_EXPECT_EQ(t, sscanf("ab", "%5c", c), 1);
  KT_EXPECT_MEMEQ(t, c, "ab####", 6);

  // %c takes white space too.
  KT_EXPECT_EQ(t, sscanf("x y", "x%c", c), 1);
  KT_EXPECT_EQ(t, c[0], ' ');

  KT_EXPECT_EQ(t, sscanf("", "%c", c), 0);
}

void t_sscanf_strings(struct ktest *t) {
  char s[8], u[8];

  KT_EXPECT_EQ(t, sscanf("   hi there", "%s %s", s, u), 2);
  KT_EXPECT_STREQ(t, s, "hi");
  KT_EXPECT_STREQ(t, u, "there");

  // The width bounds the copy: 3 bytes and the terminator, the rest untouched.
  memset(s, '#', sizeof(s));
  KT_EXPECT_EQ(t, sscanf("abcdefghijkl", "%3s", s), 1);
  KT_EXPECT_MEMEQ(t, s, "abc\0####", 8);
}

void t_sscanf_scan_sets(struct ktest *t) {
  char s[8];
  int n = 0;

  KT_EXPECT_EQ(t, sscanf("abc123", "%7[abc]%d", s, &n), 2);
  KT_EXPECT_STREQ(t, s, "abc");
  KT_EXPECT_EQ(t, n, 123);

  KT_EXPECT_EQ(t, sscanf("name,42", "%7[^,],%d", s, &n), 2);
  KT_EXPECT_STREQ(t, s, "name");
  KT_EXPECT_EQ(t, n, 42);

  // "]" first closes the set: it is empty and the scan stops.
  KT_EXPECT_EQ(t, scan_raw("]]", "%5[]", s), 0);
  // No closing "]".
  KT_EXPECT_EQ(t, scan_raw("abc", "%5[abc", s), 0);
  // No width: the scan stops, keeping the conversions before it.
  KT_EXPECT_EQ(t, scan_raw("5 abc", "%d %[abc]", &n, s), 1);
  // The first byte must belong to the set.
  KT_EXPECT_EQ(t, sscanf("xabc", "%5[abc]", s), 0);

  // The width bounds the copy.
  memset(s, '#', sizeof(s));
  KT_EXPECT_EQ(t, sscanf("aaaaaaaaaaaa", "%3[a]", s), 1);
  KT_EXPECT_MEMEQ(t, s, "aaa\0####", 8);

  // A complemented set never takes the NUL: the copy ends at the input's end.
  memset(s, '#', sizeof(s));
  KT_EXPECT_EQ(t, sscanf("xy", "%7[^a]", s), 1);
  KT_EXPECT_MEMEQ(t, s, "xy\0#####", 8);
}

void t_sscanf_percent_and_unknown(struct ktest *t) {
  int a = 0, b = 0;
  KT_EXPECT_EQ(t, sscanf("100%", "%d%%", &a), 1);
  KT_EXPECT_EQ(t, sscanf("5%6", "%d%%%d", &a, &b), 2);
  KT_EXPECT_EQ(t, b, 6);
  KT_EXPECT_EQ(t, sscanf("5x6", "%d%%%d", &a, &b), 1);
  KT_EXPECT_EQ(t, scan_raw("5 6", "%d %q %d", &a, &b), 1);
  // A format ending in "%" or in a qualifier stops cleanly.
  KT_EXPECT_EQ(t, scan_raw("5", "%d%", &a), 1);
  KT_EXPECT_EQ(t, scan_raw("5", "%l", &a), 0);
}

void t_sscanf_stops_at_nul(struct ktest *t) {
  // Bytes after the input's NUL must never be read.
  static const char in[] = {'1', '2', '\0', '3', '4', '\0'};
  int a = 0, b = -1, n = -1;
  KT_EXPECT_EQ(t, sscanf(in, "%d%n%d", &a, &n, &b), 1);
  KT_EXPECT_EQ(t, a, 12);
  KT_EXPECT_EQ(t, n, 2);
  KT_EXPECT_EQ(t, b, -1);

  static const char in2[] = {'a', '\0', 'b', 'c', '\0'};
  char c[4];
  memset(c, '#', sizeof(c));
  KT_EXPECT_EQ(t, sscanf(in2, "%4c", c), 1);
  KT_EXPECT_MEMEQ(t, c, "a###", 4);
  char s[8];
  KT_EXPECT_EQ(t, sscanf(in2, "%s", s), 1);
  KT_EXPECT_STREQ(t, s, "a");
  // A literal in the format does not step past the input's NUL.
  KT_EXPECT_EQ(t, sscanf(in2, "a%*c%n", &n), 0);
}

const struct ktest_case scanf_cases[] = {
    KTEST_CASE(t_kstrtoull),
    KTEST_CASE(t_kstrto_unsigned_narrow),
    KTEST_CASE(t_kstrtoll),
    KTEST_CASE(t_kstrto_signed_narrow),
    KTEST_CASE(t_kstrtoul_long_forms),
    KTEST_CASE(t_kstrtobool),
    KTEST_CASE(t_simple_strtoull),
    KTEST_CASE(t_simple_strto_narrow_and_signed),
    KTEST_CASE(t_simple_strtoull_bounded),
    KTEST_CASE(t_read_decimal_digits),
    KTEST_CASE(t_zero_before_guard_page),
    KTEST_CASE(t_kstrto_from_user),
    KTEST_CASE(t_sscanf_basic),
    KTEST_CASE(t_sscanf_integers),
    KTEST_CASE(t_sscanf_widths),
    KTEST_CASE(t_sscanf_qualifiers),
    KTEST_CASE(t_sscanf_n_and_suppression),
    KTEST_CASE(t_sscanf_chars),
    KTEST_CASE(t_sscanf_strings),
    KTEST_CASE(t_sscanf_scan_sets),
    KTEST_CASE(t_sscanf_percent_and_unknown),
    KTEST_CASE(t_sscanf_stops_at_nul),
};

} // namespace

KTEST_SUITE(scanf, scanf_cases);
