// Tests of the string and memory routines and the character classes.
#include "nolvo/ctype.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/limits.h"
#include "nolvo/string.h"
#include "nolvo/x86/processor.h"

// Calls with side effects are made outside the check macros, which may
// evaluate their operands more than once.

namespace {

constexpr u8 GUARD = 0xa5;

// A byte pattern with no zero byte and no period short enough to hide a
// misplaced copy.
u8 pattern(size_t i) { return (u8)(i * 7 + 1 + (i >> 8)) | 0x01; }

void fill_pattern(u8 *p, size_t n, size_t seed) {
  for (size_t i = 0; i < n; i++) p[i] = pattern(i + seed);
}

bool all_equal(const u8 *p, size_t n, u8 v) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != v) return false;
  return true;
}

bool direction_flag_set() {
  unsigned long flags;
  asm volatile("pushfl\n\tpopl %0" : "=r"(flags));
  return flags & (1u << 10);
}

// ---- raw memory ----

void t_memcpy_memset(struct ktest *t) {
  static u8 src[96], dst[112];
  fill_pattern(src, sizeof(src), 3);
  // Every length up to 64 at every pair of misalignments; the bytes around
  // the destination must stay untouched.
  for (size_t n = 0; n <= 64; n++) {
    for (size_t so = 0; so < 4; so++) {
      for (size_t d_off = 0; d_off < 4; d_off++) {
        memset(dst, GUARD, sizeof(dst));
        void *r = memcpy(dst + 8 + d_off, src + so, n);
        KT_EXPECT_EQ(t, r, (void *)(dst + 8 + d_off));
        KT_EXPECT_MEMEQ(t, dst + 8 + d_off, src + so, n);
        KT_EXPECT_TRUE(t, all_equal(dst, 8 + d_off, GUARD));
        KT_EXPECT_TRUE(t, all_equal(dst + 8 + d_off + n, sizeof(dst) - 8 - d_off - n, GUARD));
      }
    }
  }
  // Only the low byte of the fill value counts (spread over whole words
  // too); length 0 writes nothing; every start alignment and tail length.
  for (size_t off = 4; off < 8; off++) {
    for (size_t n = 0; n <= 40; n++) {
      memset(dst, GUARD, sizeof(dst));
      size_t len = n;  // a length the compiler cannot see
      asm("" : "+r"(len));
      KT_EXPECT_EQ(t, memset(dst + off, off & 1 ? 0x13c : 0x15a, len), (void *)(dst + off));
      KT_EXPECT_TRUE(t, all_equal(dst + off, n, off & 1 ? 0x3c : 0x5a));
      KT_EXPECT_TRUE(t, all_equal(dst, off, GUARD));
      KT_EXPECT_TRUE(t, all_equal(dst + off + n, sizeof(dst) - off - n, GUARD));
      KT_EXPECT_FALSE(t, direction_flag_set());
    }
  }
  // Constant sizes expand inline; they must agree with the routine.
  memset(dst, 0, sizeof(dst));
  memcpy(dst + 1, src, 13);
  KT_EXPECT_MEMEQ(t, dst + 1, src, 13);
  KT_EXPECT_EQ(t, dst[0], 0);
  KT_EXPECT_EQ(t, dst[14], 0);
}

void t_memset64(struct ktest *t) {
  static u64 buf[6];
  for (auto &v : buf) v = 0;
  KT_EXPECT_EQ(t, memset64(buf + 1, 0x0123456789abcdefULL, 4), (void *)(buf + 1));
  KT_EXPECT_EQ(t, buf[0], 0ULL);
  for (int i = 1; i <= 4; i++) KT_EXPECT_EQ(t, buf[i], 0x0123456789abcdefULL);
  KT_EXPECT_EQ(t, buf[5], 0ULL);
  memset64(buf, 1, 0);
  KT_EXPECT_EQ(t, buf[0], 0ULL);
}

// Copies of every length from 0 to 700 over overlapping ranges, in both
// directions and at distances that reach every strategy (short moves, the
// 16-byte loop and the word move of same-aligned long ranges), must match a
// copy through a separate buffer.
void t_memmove_overlap(struct ktest *t) {
  static u8 buf[700 + 512 + 32], ref[sizeof(buf)], tmp[700];
  static const size_t dists[] = {1, 2, 3, 4, 5, 8, 15, 16, 17, 256, 512};
  int bad = 0;
  for (size_t n = 0; n <= 700 && bad < 5; n++) {
    for (size_t di = 0; di < ARRAY_SIZE(dists); di++) {
      for (int backward = 0; backward < 2; backward++) {
        size_t dist = dists[di];
        size_t s_off = backward ? 8 : 8 + dist;  // backward: dest above src
        size_t d_off = backward ? 8 + dist : 8;
        fill_pattern(buf, sizeof(buf), n + dist);
        for (size_t i = 0; i < sizeof(buf); i++) ref[i] = buf[i];
        for (size_t i = 0; i < n; i++) tmp[i] = ref[s_off + i];
        for (size_t i = 0; i < n; i++) ref[d_off + i] = tmp[i];
        void *r = memmove(buf + d_off, buf + s_off, n);
        if (r != buf + d_off || memcmp(buf, ref, sizeof(buf)) != 0) {
          KT_FAIL(t, "memmove n=%u dist=%u %s", (unsigned)n, (unsigned)dist,
                  backward ? "backward" : "forward");
          bad++;
        }
        if (direction_flag_set()) {
          KT_FAIL(t, "direction flag left set (n=%u)", (unsigned)n);
          bad++;
        }
      }
    }
  }
  // Non-overlapping and identical ranges.
  fill_pattern(buf, sizeof(buf), 0);
  memmove(buf + 800, buf, 300);
  KT_EXPECT_MEMEQ(t, buf + 800, buf, 300);
  memmove(buf, buf, 700);
  fill_pattern(ref, sizeof(ref), 0);
  KT_EXPECT_MEMEQ(t, buf, ref, 700);
}

void t_memcmp(struct ktest *t) {
  static const struct {
    const char *a, *b;
    size_t n;
    int expect;
  } cases[] = {
      {"abc", "abc", 3, 0},
      {"abc", "abd", 3, 'c' - 'd'},
      {"abd", "abc", 3, 'd' - 'c'},
      {"xbc", "abc", 3, 'x' - 'a'},
      {"abc", "abd", 2, 0},
      {"abc", "xyz", 0, 0},
      {"a\0b", "a\0c", 3, 'b' - 'c'},  // NUL bytes are plain data
      {"\x80", "\x01", 1, 0x7f},       // bytes compare unsigned
      {"\x00", "\xff", 1, -255},
  };
  for (auto &c : cases) {
    KT_EXPECT_EQ(t, memcmp(c.a, c.b, c.n), c.expect);
    KT_EXPECT_EQ(t, bcmp(c.a, c.b, c.n), c.expect);
  }
}

void t_memchr_memscan(struct ktest *t) {
  static char s[] = "hello, world";
  KT_EXPECT_EQ(t, (char *)memchr(s, 'o', 12), s + 4);
  KT_EXPECT_EQ(t, (char *)memchr(s, 'o' + 0x100, 12), s + 4);  // low byte of c
  KT_EXPECT_EQ(t, (char *)memchr(s, 'd', 11), (char *)nullptr);
  KT_EXPECT_EQ(t, (char *)memchr(s, 'd', 12), s + 11);
  KT_EXPECT_EQ(t, (char *)memchr(s, 'h', 0), (char *)nullptr);
  KT_EXPECT_EQ(t, (char *)memchr(s, 0, 13), s + 12);
  KT_EXPECT_EQ(t, (char *)memscan(s, 'w', 12), s + 7);
  KT_EXPECT_EQ(t, (char *)memscan(s, 'z', 12), s + 12);  // end of the range, not null
  KT_EXPECT_EQ(t, (char *)memscan(s, 'h', 0), (char *)s);
}

void t_memchr_inv(struct ktest *t) {
  static u8 buf[80];
  // Every length and start alignment, with the odd byte at every position
  // (and nowhere).
  for (size_t off = 0; off < 8; off++) {
    for (size_t n = 0; n <= 64; n++) {
      for (size_t pos = 0; pos <= n; pos++) {
        for (size_t i = 0; i < sizeof(buf); i++) buf[i] = 0x5a;
        if (pos < n) buf[off + pos] = 0x5b;
        if (off) buf[off - 1] = 0;  // outside the range
        buf[off + n] = 0;
        void *r = memchr_inv(buf + off, 0x5a, n);
        void *want = pos < n ? buf + off + pos : nullptr;
        if (r != want) {
          KT_FAIL(t, "memchr_inv off=%u n=%u pos=%u", (unsigned)off, (unsigned)n, (unsigned)pos);
          return;
        }
      }
    }
  }
  for (size_t i = 0; i < sizeof(buf); i++) buf[i] = 0;
  KT_EXPECT_EQ(t, memchr_inv(buf, 0x100, sizeof(buf)), (void *)nullptr);  // low byte of c
}

// ---- plain strings ----

void t_strlen_strnlen(struct ktest *t) {
  static const struct {
    const char *s;
    size_t max, len, nlen;
  } cases[] = {
      {"", 0, 0, 0},   {"", 5, 0, 0},         {"a", 0, 1, 0},
      {"abc", 2, 3, 2}, {"abc", 3, 3, 3},     {"abc", 4, 3, 3},
      {"abc", 100, 3, 3}, {"\xff\x80z", 10, 3, 3},
  };
  for (auto &c : cases) {
    KT_EXPECT_EQ(t, strlen(c.s), c.len);
    KT_EXPECT_EQ(t, strnlen(c.s, c.max), c.nlen);
  }
}

void t_strcmp_strncmp(struct ktest *t) {
  static const struct {
    const char *a, *b;
    size_t n;
    int cmp, ncmp;
  } cases[] = {
      {"", "", 5, 0, 0},
      {"abc", "abc", 10, 0, 0},
      {"abc", "abd", 3, -1, -1},
      {"abd", "abc", 3, 1, 1},
      {"abc", "abd", 2, -1, 0},  // the difference lies beyond n
      {"abc", "xyz", 0, -1, 0},  // n 0 compares nothing
      {"ab", "abc", 5, -1, -1},
      {"abc", "ab", 3, 1, 1},
      {"a", "z", 1, -1, -1},     // exactly -1 and 1, never the difference
      {"\xff", "\x01", 1, 1, 1}, // unsigned bytes
      {"\x01", "\xff", 1, -1, -1},
  };
  for (auto &c : cases) {
    KT_EXPECT_EQ(t, strcmp(c.a, c.b), c.cmp);
    KT_EXPECT_EQ(t, strncmp(c.a, c.b, c.n), c.ncmp);
  }
  // Bytes after a common NUL are never compared.
  static const char x[] = "ab\0x", y[] = "ab\0y";
  KT_EXPECT_EQ(t, strncmp(x, y, 4), 0);
  KT_EXPECT_EQ(t, strcmp(x, y), 0);
  // A huge bound behaves as no bound.
  KT_EXPECT_EQ(t, strncmp("abc", "abd", SIZE_MAX), -1);
  KT_EXPECT_EQ(t, strncmp("abc", "abc", 0x80000001u), 0);
}

void t_strcpy_family(struct ktest *t) {
  char buf[16];

  memset(buf, 'x', sizeof(buf));
  KT_EXPECT_EQ(t, strcpy(buf, "abc"), (char *)buf);
  KT_EXPECT_MEMEQ(t, buf, "abc\0x", 5);

  memset(buf, 'x', sizeof(buf));
  KT_EXPECT_EQ(t, stpcpy(buf, "abc"), buf + 3);
  KT_EXPECT_MEMEQ(t, buf, "abc\0x", 5);
  KT_EXPECT_EQ(t, stpcpy(buf, ""), (char *)buf);

  // strncpy pads with NULs to n and adds no terminator when src is long.
  memset(buf, 'x', sizeof(buf));
  KT_EXPECT_EQ(t, strncpy(buf, "ab", 6), (char *)buf);
  KT_EXPECT_MEMEQ(t, buf, "ab\0\0\0\0x", 7);
  memset(buf, 'x', sizeof(buf));
  strncpy(buf, "abcdef", 4);
  KT_EXPECT_MEMEQ(t, buf, "abcdx", 5);
  memset(buf, 'x', sizeof(buf));
  strncpy(buf, "abc", 0);
  KT_EXPECT_EQ(t, buf[0], 'x');

  memset(buf, 'x', sizeof(buf));
  strcpy(buf, "ab");
  char *r = strcat(buf, "cd");
  KT_EXPECT_EQ(t, r, (char *)buf);
  KT_EXPECT_MEMEQ(t, buf, "abcd\0x", 6);
  r = strcat(buf, "");
  KT_EXPECT_EQ(t, r, (char *)buf);
  KT_EXPECT_STREQ(t, buf, "abcd");

  // strncat appends at most n bytes and always a NUL.
  memset(buf, 'x', sizeof(buf));
  strcpy(buf, "ab");
  r = strncat(buf, "cdef", 2);
  KT_EXPECT_EQ(t, r, (char *)buf);
  KT_EXPECT_MEMEQ(t, buf, "abcd\0x", 6);
  strncat(buf, "gh", 10);
  KT_EXPECT_MEMEQ(t, buf, "abcdgh\0x", 8);
  strncat(buf, "zz", 0);
  KT_EXPECT_MEMEQ(t, buf, "abcdgh\0x", 8);
}

void t_strchr_family(struct ktest *t) {
  static const char s[] = "a,b,c";
  KT_EXPECT_EQ(t, strchr(s, ','), s + 1);
  KT_EXPECT_EQ(t, strchr(s, 'z'), (char *)nullptr);
  KT_EXPECT_EQ(t, strchr(s, 0), s + 5);
  KT_EXPECT_EQ(t, strchr(s, 'a' + 0x100), (char *)s);  // low byte of c
  KT_EXPECT_EQ(t, strrchr(s, ','), s + 3);
  KT_EXPECT_EQ(t, strrchr(s, 'z'), (char *)nullptr);
  KT_EXPECT_EQ(t, strrchr(s, 0), s + 5);
  KT_EXPECT_EQ(t, strchrnul(s, 'b'), s + 2);
  KT_EXPECT_EQ(t, strchrnul(s, 'z'), s + 5);

  static const struct {
    size_t n;
    int c;
    int want;  // offset, or -1 for null
  } nchr[] = {
      {5, 'c', 4}, {4, 'c', -1}, {0, 'a', -1}, {6, 0, 5}, {5, 0, -1}, {100, 'z', -1},
  };
  for (auto &c : nchr) {
    char *r = strnchr(s, c.n, c.c);
    KT_EXPECT_EQ(t, r, c.want < 0 ? (char *)nullptr : (char *)s + c.want);
  }

  static const struct {
    size_t n;
    int c;
    int want;
  } nend[] = {
      {5, 'c', 4}, {4, 'c', 4}, {2, 'b', 2}, {100, 'z', 5}, {0, 'a', 0},
  };
  for (auto &c : nend) KT_EXPECT_EQ(t, strnchr_or_end(s, c.n, c.c), (char *)s + c.want);
}

void t_strstr_strnstr(struct ktest *t) {
  static const char hay[] = "abcabcd";
  KT_EXPECT_EQ(t, strstr(hay, "abcd"), hay + 3);
  KT_EXPECT_EQ(t, strstr(hay, "c"), hay + 2);
  KT_EXPECT_EQ(t, strstr(hay, ""), (char *)hay);
  KT_EXPECT_EQ(t, strstr(hay, "abcde"), (char *)nullptr);
  KT_EXPECT_EQ(t, strstr(hay, "dd"), (char *)nullptr);
  KT_EXPECT_EQ(t, strstr("", "a"), (char *)nullptr);
  static const char empty[] = "";
  KT_EXPECT_EQ(t, strstr(empty, ""), (char *)empty);

  // strnstr: the match must lie wholly within the first n bytes.
  KT_EXPECT_EQ(t, strnstr(hay, "abcd", 7), hay + 3);
  KT_EXPECT_EQ(t, strnstr(hay, "abcd", 6), (char *)nullptr);
  KT_EXPECT_EQ(t, strnstr(hay, "bc", 3), hay + 1);
  KT_EXPECT_EQ(t, strnstr(hay, "", 0), (char *)hay);
  KT_EXPECT_EQ(t, strnstr(hay, "a", 0), (char *)nullptr);
  KT_EXPECT_EQ(t, strnstr(hay, "abcd", 100), hay + 3);
}

void t_strspn_strsep(struct ktest *t) {
  KT_EXPECT_EQ(t, strspn("aabbcx", "abc"), 5u);
  KT_EXPECT_EQ(t, strspn("xabc", "abc"), 0u);
  KT_EXPECT_EQ(t, strspn("abc", ""), 0u);
  KT_EXPECT_EQ(t, strcspn("abc:def", ":;"), 3u);
  KT_EXPECT_EQ(t, strcspn("abc", ":"), 3u);
  KT_EXPECT_EQ(t, strcspn("", ":"), 0u);
  static const char s[] = "key=val;x";
  KT_EXPECT_EQ(t, strpbrk(s, ";="), s + 3);
  KT_EXPECT_EQ(t, strpbrk(s, "!"), (char *)nullptr);

  // Adjacent delimiters give an empty token; the last token leaves null.
  char buf[] = "a,,b";
  char *p = buf;
  KT_EXPECT_STREQ(t, strsep(&p, ","), "a");
  KT_EXPECT_STREQ(t, strsep(&p, ","), "");
  KT_EXPECT_STREQ(t, strsep(&p, ","), "b");
  KT_EXPECT_EQ(t, p, (char *)nullptr);
  KT_EXPECT_EQ(t, strsep(&p, ","), (char *)nullptr);
  char buf2[] = "x y";
  p = buf2;
  KT_EXPECT_STREQ(t, strsep(&p, ", "), "x");
  KT_EXPECT_STREQ(t, p, "y");
}

void t_strcasecmp(struct ktest *t) {
  static const struct {
    const char *a, *b;
    int expect;
  } cases[] = {
      {"Hello", "hELLO", 0},
      {"a", "B", 'a' - 'b'},        // difference of the folded bytes
      {"Z", "a", 'z' - 'a'},
      {"abc", "ab", 'c'},
      {"", "", 0},
      {"\xc0", "\xe0", 0},          // Latin-1 letters fold
      {"\xde", "\xfe", 0},
      {"\xd7", "\xf7", 0xd7 - 0xf7}, // multiplication and division signs do not
      {"[", "{", '[' - '{'},        // neither do brackets
  };
  for (auto &c : cases) KT_EXPECT_EQ(t, strcasecmp(c.a, c.b), c.expect);

  static const struct {
    const char *a, *b;
    size_t n;
    int expect;
  } ncases[] = {
      {"abc", "ABD", 2, 0},
      {"abc", "ABD", 3, 'c' - 'd'},
      {"abc", "xyz", 0, 0},
      {"ab", "AB", 10, 0},
      {"ab", "A", 5, 'b'},           // a NUL: difference of the raw bytes
      {"A", "ab", 5, -'b'},
      {"aB", "Ab", 2, 0},
      {"\xc0x", "\xe0y", 2, 'x' - 'y'},
      {"\xc0", "\xe0", 1, 0},
  };
  for (auto &c : ncases) KT_EXPECT_EQ(t, strncasecmp(c.a, c.b, c.n), c.expect);
}

void t_spaces_strim_replace(struct ktest *t) {
  static const char s[] = " \t\n\v\f\r\xa0x y ";
  KT_EXPECT_EQ(t, skip_spaces(s), s + 7);
  static const char x[] = "x";
  KT_EXPECT_EQ(t, skip_spaces(x), (char *)x);

  char b1[] = "  a b \t\n";
  char *r = strim(b1);
  KT_EXPECT_EQ(t, r, b1 + 2);
  KT_EXPECT_STREQ(t, r, "a b");
  char b2[] = "";
  KT_EXPECT_EQ(t, strim(b2), (char *)b2);
  KT_EXPECT_STREQ(t, b2, "");
  char b3[] = " \t ";
  KT_EXPECT_STREQ(t, strim(b3), "");
  char b4[] = "ab";
  KT_EXPECT_EQ(t, strim(b4), (char *)b4);
  KT_EXPECT_STREQ(t, b4, "ab");

  char b5[] = "a-b-c-";
  KT_EXPECT_EQ(t, strreplace(b5, '-', '_'), b5 + 6);
  KT_EXPECT_STREQ(t, b5, "a_b_c_");
  KT_EXPECT_EQ(t, strreplace(b5, 'q', 'z'), b5 + 6);
}

void t_sysfs_match(struct ktest *t) {
  static const struct {
    const char *a, *b;
    bool expect;
  } cases[] = {
      {"on", "on", true},      {"on\n", "on", true},   {"on", "on\n", true},
      {"on\n", "on\n", true},  {"on\n\n", "on", false}, {"on", "on\n\n", false},
      {"on", "off", false},    {"o", "on", false},     {"on", "o\n", false},
      {"", "\n", true},        {"\n", "", true},       {"on\nx", "on", false},
  };
  for (auto &c : cases) KT_EXPECT_EQ(t, sysfs_streq(c.a, c.b), c.expect);

  static const char *const words[] = {"off", "on", "auto", nullptr, "never"};
  KT_EXPECT_EQ(t, __sysfs_match_string(words, ARRAY_SIZE(words), "on\n"), 1);
  KT_EXPECT_EQ(t, __sysfs_match_string(words, ARRAY_SIZE(words), "auto"), 2);
  KT_EXPECT_EQ(t, __sysfs_match_string(words, ARRAY_SIZE(words), "never"), -EINVAL);  // after null
  KT_EXPECT_EQ(t, __sysfs_match_string(words, 1, "on"), -EINVAL);
  KT_EXPECT_EQ(t, sysfs_match_string(words, "off"), 0);
  KT_EXPECT_EQ(t, match_string(words, ARRAY_SIZE(words), "on"), 1);
  KT_EXPECT_EQ(t, match_string(words, ARRAY_SIZE(words), "on\n"), -EINVAL);
  KT_EXPECT_EQ(t, match_string(words, ARRAY_SIZE(words), "never"), -EINVAL);
}

// ---- bounded copies ----

void t_strlcpy_strlcat(struct ktest *t) {
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  KT_EXPECT_EQ(t, strlcpy(buf, "hello", 3), 5u);
  KT_EXPECT_MEMEQ(t, buf, "he\0x", 4);
  memset(buf, 'x', sizeof(buf));
  KT_EXPECT_EQ(t, strlcpy(buf, "hello", 0), 5u);
  KT_EXPECT_EQ(t, buf[0], 'x');
  KT_EXPECT_EQ(t, strlcpy(buf, "hello", 6), 5u);
  KT_EXPECT_MEMEQ(t, buf, "hello\0x", 7);

  memset(buf, 'x', sizeof(buf));
  strcpy(buf, "ab");
  size_t len = strlcat(buf, "cdefgh", 6);
  KT_EXPECT_EQ(t, len, 8u);  // the length it tried to create
  KT_EXPECT_MEMEQ(t, buf, "abcde\0x", 7);
  strcpy(buf, "ab");
  len = strlcat(buf, "cd", 8);
  KT_EXPECT_EQ(t, len, 4u);
  KT_EXPECT_MEMEQ(t, buf, "abcd\0", 5);
  len = strlcat(buf, "", 5);
  KT_EXPECT_EQ(t, len, 4u);
  KT_EXPECT_STREQ(t, buf, "abcd");
}

void t_strscpy(struct ktest *t) {
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  KT_EXPECT_EQ(t, strscpy(buf, "abc", 4), 3);
  KT_EXPECT_MEMEQ(t, buf, "abc\0x", 5);
  memset(buf, 'x', sizeof(buf));
  KT_EXPECT_EQ(t, strscpy(buf, "abcd", 4), -E2BIG);
  KT_EXPECT_MEMEQ(t, buf, "abc\0x", 5);
  memset(buf, 'x', sizeof(buf));
  KT_EXPECT_EQ(t, strscpy(buf, "abcd", 0), -E2BIG);
  KT_EXPECT_EQ(t, buf[0], 'x');
  KT_EXPECT_EQ(t, strscpy(buf, "", 1), 0);
  KT_EXPECT_EQ(t, buf[0], '\0');
  KT_EXPECT_EQ(t, strscpy(buf, "a", 1), -E2BIG);
  KT_EXPECT_EQ(t, buf[0], '\0');
  // An absurd count is refused (with a warning the first time) untouched.
  memset(buf, 'x', sizeof(buf));
  KT_EXPECT_EQ(t, strscpy(buf, "abc", (size_t)INT_MAX + 1), -E2BIG);
  KT_EXPECT_EQ(t, buf[0], 'x');

  // Every length against every count and misalignment: the result, the
  // copy, the terminator, and nothing written at or past count.
  static char src[40] __aligned(4), dst[48] __aligned(4);
  for (size_t so = 0; so < 4; so++) {
    for (size_t d_off = 0; d_off < 4; d_off++) {
      for (size_t len = 0; len <= 20; len++) {
        for (size_t count = 1; count <= 24; count++) {
          for (size_t i = 0; i < sizeof(src); i++) src[i] = (char)('a' + i % 26);
          src[so + len] = '\0';
          memset(dst, GUARD, sizeof(dst));
          ssize_t r = strscpy(dst + d_off, src + so, count);
          char *d = dst + d_off;
          bool ok;
          if (len < count) {
            ok = r == (ssize_t)len && !memcmp(d, src + so, len + 1);
            // Extra NULs may follow, only within count.
            for (size_t i = len + 1; ok && i < count; i++)
              ok = (u8)d[i] == GUARD || (d[i] == '\0' && i < len + 4);
          } else {
            ok = r == -E2BIG && !memcmp(d, src + so, count - 1) && d[count - 1] == '\0';
          }
          ok = ok && all_equal((u8 *)dst, d_off, GUARD) &&
               all_equal((u8 *)d + count, sizeof(dst) - d_off - count, GUARD);
          if (!ok) {
            KT_FAIL(t, "strscpy so=%u do=%u len=%u count=%u: %d", (unsigned)so, (unsigned)d_off,
                    (unsigned)len, (unsigned)count, r);
            return;
          }
        }
      }
    }
  }
}

// Page-bound reads of strscpy: the string ends at the last bytes of a page
// whose successor is made non-present for the duration of the test.
__page_aligned_bss u8 two_pages[2 * 4096];

u32 *pte_of(void *va) {
  unsigned long v = (unsigned long)va;
  u32 *dir = (u32 *)((read_cr3() & ~0xfffUL) + 0xc0000000UL);
  u32 pde = dir[v >> 22];
  if (!(pde & 1) || (pde & 0x80)) return nullptr;  // absent, or a large page
  u32 *table = (u32 *)((pde & ~0xfffu) + 0xc0000000UL);
  return &table[(v >> 12) & 1023];
}

void flush_page(void *va) { asm volatile("invlpg (%0)" ::"r"(va) : "memory"); }

struct scpy_args {
  char *dst;
  const char *src;
  size_t count;
  ssize_t result;
};

void run_strscpy(void *p) {
  auto *a = (scpy_args *)p;
  a->result = strscpy(a->dst, a->src, a->count);
}

void touch_guard(void *p) { (void)*(volatile u8 *)p; }

void t_strscpy_page_bound(struct ktest *t) {
  u8 *guard = two_pages + 4096;
  u32 *pte = pte_of(guard);
  if (!pte || !(*pte & 1)) {
    ktest_note("strscpy page bound: no 4 KiB mapping to withdraw, case skipped");
    return;
  }
  static const struct {
    size_t back;  // string start, bytes before the page end
    const char *s;
  } cases[] = {
      {3, "ab"},       // unaligned, under a word left: byte by byte
      {7, "abcdef"},   // unaligned: one word, then bytes up to the page end
      {5, "abcd"},     // unaligned: one word exactly, then the NUL alone
      {4, "abc"},      // aligned: the word holding the NUL is in the page
      {12, "abcdefghijk"}, // aligned: three words
      {10, "abcdefghi"},   // unaligned: two words, then bytes
  };
  u32 saved = *pte;
  *pte = saved & ~1u;
  flush_page(guard);

  struct ktest_trap_info info;
  bool guarded = ktest_expect_trap(14, touch_guard, guard, &info);
  for (auto &c : cases) {
    char dst[32];
    char *src = (char *)guard - c.back;
    strcpy(src, c.s);
    scpy_args a = {dst, src, 32, 0};
    bool faulted = ktest_expect_trap(14, run_strscpy, &a, &info);
    KT_EXPECT_FALSE(t, faulted);
    if (!faulted) {
      KT_EXPECT_EQ(t, a.result, (ssize_t)strlen(c.s));
      KT_EXPECT_STREQ(t, dst, c.s);
    }
  }

  *pte = saved;
  flush_page(guard);
  KT_EXPECT_TRUE(t, guarded);  // the withdrawn page really was unreachable
}

void t_strscpy_pad(struct ktest *t) {
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  KT_EXPECT_EQ(t, strscpy_pad(buf, "ab", 6), 2);
  KT_EXPECT_MEMEQ(t, buf, "ab\0\0\0\0x", 7);
  memset(buf, 'x', sizeof(buf));
  KT_EXPECT_EQ(t, strscpy_pad(buf, "abcde", 6), 5);
  KT_EXPECT_MEMEQ(t, buf, "abcde\0x", 7);
  memset(buf, 'x', sizeof(buf));
  KT_EXPECT_EQ(t, strscpy_pad(buf, "abcdefg", 6), -E2BIG);
  KT_EXPECT_MEMEQ(t, buf, "abcde\0x", 7);
  memset(buf, 'x', sizeof(buf));
  KT_EXPECT_EQ(t, strscpy_pad(buf, "a", 0), -E2BIG);
  KT_EXPECT_EQ(t, buf[0], 'x');
}

// ---- character classes ----

void t_ctype_table(struct ktest *t) {
  constexpr u8 U = 0x01, L = 0x02, D = 0x04, C = 0x08, P = 0x10, S = 0x20, X = 0x40, SP = 0x80;
  static const struct {
    u8 lo, hi, bits;
  } ranges[] = {
      {0x00, 0x08, C},     {0x09, 0x0d, C | S}, {0x0e, 0x1f, C},     {0x20, 0x20, S | SP},
      {0x21, 0x2f, P},     {0x30, 0x39, D},     {0x3a, 0x40, P},     {0x41, 0x46, U | X},
      {0x47, 0x5a, U},     {0x5b, 0x60, P},     {0x61, 0x66, L | X}, {0x67, 0x7a, L},
      {0x7b, 0x7e, P},     {0x7f, 0x7f, C},     {0x80, 0x9f, 0},     {0xa0, 0xa0, S | SP},
      {0xa1, 0xbf, P},     {0xc0, 0xd6, U},     {0xd7, 0xd7, P},     {0xd8, 0xde, U},
      {0xdf, 0xf6, L},     {0xf7, 0xf7, P},     {0xf8, 0xff, L},
  };
  unsigned seen = 0;
  for (auto &r : ranges) {
    for (unsigned c = r.lo; c <= r.hi; c++, seen++) {
      if (_ctype[c] != r.bits) KT_FAIL(t, "_ctype[0x%02x] = 0x%02x, want 0x%02x", c, _ctype[c], r.bits);
    }
  }
  KT_EXPECT_EQ(t, seen, 256u);
}

void t_ctype_tests(struct ktest *t) {
  KT_EXPECT_TRUE(t, isxdigit('f') && isxdigit('F') && isxdigit('9'));
  KT_EXPECT_FALSE(t, isxdigit('g') || isxdigit(0xc1));
  KT_EXPECT_TRUE(t, isalnum('z') && isalnum('0') && isalnum(0xe9));
  KT_EXPECT_FALSE(t, isalnum('_') || isalnum(0x85));
  KT_EXPECT_TRUE(t, isalpha(0xc0) && !isalpha(0xd7));
  KT_EXPECT_TRUE(t, isspace(' ') && isspace('\v') && isspace(0xa0));
  KT_EXPECT_FALSE(t, isspace(0x85) || isspace(0));
  KT_EXPECT_TRUE(t, isdigit('7') && !isdigit('a') && !isdigit(0xb2));
  // A plain char holding a high byte is classed as that byte.
  char e_acute = (char)0xe9;
  KT_EXPECT_TRUE(t, islower(e_acute));

  static const struct {
    int c, lower, upper;
  } fold[] = {
      {'A', 'a', 'A'},    {'z', 'z', 'Z'},    {'0', '0', '0'},    {'@', '@', '@'},
      {0xc0, 0xe0, 0xc0}, {0xde, 0xfe, 0xde}, {0xd7, 0xd7, 0xd7}, {0xf7, 0xf7, 0xf7},
      {0xe0, 0xe0, 0xc0}, {0xff, 0xff, 0xdf}, {0xa0, 0xa0, 0xa0}, {0x9f, 0x9f, 0x9f},
  };
  for (auto &f : fold) {
    KT_EXPECT_EQ(t, tolower(f.c), f.lower);
    KT_EXPECT_EQ(t, toupper(f.c), f.upper);
  }
}

const struct ktest_case string_cases[] = {
    KTEST_CASE(t_memcpy_memset),
    KTEST_CASE(t_memset64),
    KTEST_CASE(t_memmove_overlap),
    KTEST_CASE(t_memcmp),
    KTEST_CASE(t_memchr_memscan),
    KTEST_CASE(t_memchr_inv),
    KTEST_CASE(t_strlen_strnlen),
    KTEST_CASE(t_strcmp_strncmp),
    KTEST_CASE(t_strcpy_family),
    KTEST_CASE(t_strchr_family),
    KTEST_CASE(t_strstr_strnstr),
    KTEST_CASE(t_strspn_strsep),
    KTEST_CASE(t_strcasecmp),
    KTEST_CASE(t_spaces_strim_replace),
    KTEST_CASE(t_sysfs_match),
    KTEST_CASE(t_strlcpy_strlcat),
    KTEST_CASE(t_strscpy),
    KTEST_CASE(t_strscpy_page_bound),
    KTEST_CASE(t_strscpy_pad),
    KTEST_CASE(t_ctype_table),
    KTEST_CASE(t_ctype_tests),
};

} // namespace

KTEST_SUITE(string, string_cases);
