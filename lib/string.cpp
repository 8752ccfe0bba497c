// Generic string routines: the kernel-specific searches and comparisons,
// in-place trimming and splitting, and the bounded copies.  The classic
// library names built on the string instructions are in
// x86/lib/string_32.cpp.
#include "nolvo/string.h"
#include "nolvo/bug.h"
#include "nolvo/ctype.h"
#include "nolvo/errno.h"
#include "nolvo/limits.h"
#include "nolvo/printk.h"

namespace {

constexpr size_t PAGE_BYTES = 4096;
constexpr u32 ONES = 0x01010101u;
constexpr u32 HIGHS = 0x80808080u;

__always_inline u32 load32(const void *p) {
  u32 v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
__always_inline void store32(void *p, u32 v) { __builtin_memcpy(p, &v, 4); }

// Non-zero when some byte of w is zero.  The lowest set 0x80 bit marks the
// first zero byte (bits above it may be set by the borrow).
__always_inline u32 zero_bytes(u32 w) { return (w - ONES) & ~w & HIGHS; }

void *check_bytes(const u8 *p, u8 value, size_t n) {
  for (; n; n--, p++)
    if (*p != value) return (void *)p;
  return nullptr;
}

} // namespace

extern "C" {

void *memset64(u64 *s, u64 v, size_t count) {
  u64 *p = s;
  while (count--) *p++ = v;
  return s;
}

// Up to 16 bytes are tested one by one.  Longer ranges are tested up to the
// next 8-byte boundary, then 8 bytes at a time against the replicated byte,
// and a differing block is rescanned byte by byte.
void *memchr_inv(const void *start, int c, size_t bytes) {
  const u8 *p = (const u8 *)start;
  u8 value = (u8)c;
  if (bytes <= 16) return check_bytes(p, value, bytes);

  u32 value32 = value * ONES;
  size_t prefix = (uintptr_t)p % 8;
  if (prefix) {
    prefix = 8 - prefix;
    void *r = check_bytes(p, value, prefix);
    if (r) return r;
    p += prefix;
    bytes -= prefix;
  }
  for (size_t words = bytes / 8; words; words--, p += 8) {
    if (load32(p) != value32 || load32(p + 4) != value32) return check_bytes(p, value, 8);
  }
  return check_bytes(p, value, bytes % 8);
}

char *stpcpy(char *dest, const char *src) {
  while ((*dest = *src++) != '\0') dest++;
  return dest;
}

char *strrchr(const char *s, int c) {
  const char *last = nullptr;
  do {
    if (*s == (char)c) last = s;
  } while (*s++);
  return (char *)last;
}

char *strnchr(const char *s, size_t n, int c) {
  for (; n; n--, s++) {
    if (*s == (char)c) return (char *)s;
    if (!*s) break;
  }
  return nullptr;
}

char *strchrnul(const char *s, int c) {
  while (*s && *s != (char)c) s++;
  return (char *)s;
}

// Only matches that end within the first n bytes and within hay count;
// hay is never read past its NUL.
char *strnstr(const char *hay, const char *needle, size_t n) {
  size_t nlen = strlen(needle);
  if (!nlen) return (char *)hay;
  size_t hlen = strnlen(hay, n);
  for (; hlen >= nlen; hlen--, hay++)
    if (!memcmp(hay, needle, nlen)) return (char *)hay;
  return nullptr;
}

size_t strspn(const char *s, const char *accept) {
  size_t count = 0;
  for (const char *p = s; *p; p++, count++) {
    const char *a = accept;
    while (*a && *a != *p) a++;
    if (!*a) break;
  }
  return count;
}

size_t strcspn(const char *s, const char *reject) {
  size_t count = 0;
  for (const char *p = s; *p; p++, count++) {
    for (const char *r = reject; *r; r++)
      if (*r == *p) return count;
  }
  return count;
}

char *strpbrk(const char *s, const char *set) {
  for (; *s; s++) {
    for (const char *p = set; *p; p++)
      if (*p == *s) return (char *)s;
  }
  return nullptr;
}

char *strsep(char **s, const char *delims) {
  char *start = *s;
  if (!start) return nullptr;
  char *end = strpbrk(start, delims);
  if (end) *end++ = '\0';
  *s = end;
  return start;
}

int strcasecmp(const char *a, const char *b) {
  int c1, c2;
  do {
    c1 = __tolower((unsigned char)*a++);
    c2 = __tolower((unsigned char)*b++);
  } while (c1 == c2 && c1 != 0);
  return c1 - c2;
}

int strncasecmp(const char *a, const char *b, size_t n) {
  unsigned char c1, c2;
  if (!n) return 0;
  do {
    c1 = (unsigned char)*a++;
    c2 = (unsigned char)*b++;
    if (!c1 || !c2) break;
    if (c1 == c2) continue;
    c1 = __tolower(c1);
    c2 = __tolower(c2);
    if (c1 != c2) break;
  } while (--n);
  return (int)c1 - (int)c2;
}

char *skip_spaces(const char *s) {
  while (isspace(*s)) s++;
  return (char *)s;
}

char *strim(char *s) {
  size_t size = strlen(s);
  if (!size) return s;
  while (size && isspace(s[size - 1])) size--;
  s[size] = '\0';
  return skip_spaces(s);
}

char *strreplace(char *s, char old, char replacement) {
  for (; *s; s++)
    if (*s == old) *s = replacement;
  return s;
}

// Equal, or equal but for one line feed right before the NUL of either
// (text written to an attribute file usually ends in one).
bool sysfs_streq(const char *a, const char *b) {
  while (*a && *a == *b) {
    a++;
    b++;
  }
  if (*a == *b) return true;
  if (*a == '\n' && a[1] == '\0' && *b == '\0') return true;
  if (*b == '\n' && b[1] == '\0' && *a == '\0') return true;
  return false;
}

int __sysfs_match_string(const char *const *array, size_t n, const char *s) {
  for (size_t i = 0; i < n; i++) {
    if (!array[i]) break;
    if (sysfs_streq(array[i], s)) return (int)i;
  }
  return -EINVAL;
}

int match_string(const char *const *array, size_t n, const char *s) {
  for (size_t i = 0; i < n; i++) {
    if (!array[i]) break;
    if (!strcmp(array[i], s)) return (int)i;
  }
  return -EINVAL;
}

size_t strlcpy(char *dest, const char *src, size_t size) {
  size_t ret = strlen(src);
  if (size) {
    size_t len = ret >= size ? size - 1 : ret;
    memcpy(dest, src, len);
    dest[len] = '\0';
  }
  return ret;
}

size_t strlcat(char *dest, const char *src, size_t size) {
  size_t dsize = strlen(dest);
  size_t len = strlen(src);
  size_t res = dsize + len;
  // A destination that is already full (or unterminated within size) is
  // a caller fault there is no sane answer for.
  BUG_ON(dsize >= size);
  dest += dsize;
  size -= dsize;
  if (len >= size) len = size - 1;
  memcpy(dest, src, len);
  dest[len] = '\0';
  return res;
}

// Copies a word at a time while at least a word of count remains.  Word
// reads from an unaligned src are kept inside src's page, so a read never
// touches the next page unless the string itself runs into it.  The stored
// word that holds the NUL has the bytes after it cleared, so up to three
// extra NULs may follow the terminator, all within the first count bytes.
ssize_t strscpy(char *dest, const char *src, size_t count) {
  size_t max = count;
  ssize_t res = 0;

  if (count == 0 || WARN_ON_ONCE(count > INT_MAX)) return -E2BIG;

  if ((uintptr_t)src & 3) {
    size_t limit = PAGE_BYTES - ((uintptr_t)src & (PAGE_BYTES - 1));
    if (limit < max) max = limit;
  }

  while (max >= 4) {
    u32 c = load32(src + res);
    u32 zeros = zero_bytes(c);
    if (zeros) {
      // Bits below the first zero byte's marker, then that byte too.
      u32 keep = (((zeros - 1) & ~zeros) << 1) | 1;
      store32(dest + res, c & keep);
      return res + (ssize_t)(__builtin_ctz(zeros) >> 3);
    }
    store32(dest + res, c);
    res += 4;
    count -= 4;
    max -= 4;
  }

  while (count) {
    char c = src[res];
    dest[res] = c;
    if (!c) return res;
    res++;
    count--;
  }

  // count bytes went by without a NUL: the string did not fit.
  dest[res - 1] = '\0';
  return -E2BIG;
}

ssize_t strscpy_pad(char *dest, const char *src, size_t count) {
  ssize_t written = strscpy(dest, src, count);
  if (written < 0 || (size_t)written == count - 1) return written;
  memset(dest + written + 1, 0, count - written - 1);
  return written;
}

void fortify_panic(const char *name) {
  printk(KERN_EMERG "detected buffer overflow in %s\n", name);
  BUG();
}

} // extern "C"

char *strnchr_or_end(const char *s, size_t n, int c) {
  for (; n; n--, s++) {
    if (*s == (char)c || !*s) return (char *)s;
  }
  return (char *)s;
}
