// Text to integer conversion: the strict kstrto* family, the lenient
// simple_strto* family and the digit-level steps they share.
#include "nolvo/kstrtox.h"
#include "nolvo/errno.h"
#include "nolvo/limits.h"
#include "nolvo/string.h"

#include "kstrtox_internal.h"

const char *parse_integer_detect_radix(const char *s, unsigned int *base) {
  if (*base == 0) {
    if (s[0] == '0') {
      // "0x" counts as a prefix only when a hex digit follows; otherwise
      // the "0" is an octal digit and the "x" is what follows the number.
      // s[2] is looked at only after s[1] was an "x": "0" may end the text.
      *base = 8;
      if ((s[1] | 0x20) == 'x') {
        unsigned char c = (unsigned char)s[2];
        if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) *base = 16;
      }
    } else {
      *base = 10;
    }
  }
  if (*base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x') s += 2;
  return s;
}

unsigned int parse_integer_limited(const char *s, unsigned int base, unsigned long long *p,
                                   size_t max_chars) {
  unsigned long long res = 0;
  unsigned int rv = 0;

  while (max_chars--) {
    unsigned int c = (unsigned char)*s;
    unsigned int lc = c | 0x20;
    unsigned int val;

    if (c >= '0' && c <= '9')
      val = c - '0';
    else if (lc >= 'a' && lc <= 'f')
      val = lc - 'a' + 10;
    else
      break;
    if (val >= base) break;
    // Only values of 2^60 and more can overflow with one more digit of a
    // base up to 16: the division is kept off the common path.
    if (unlikely(res & (~0ULL << 60))) {
      if (res > (ULLONG_MAX - val) / base) rv |= KSTRTOX_OVERFLOW;
    }
    res = res * base + val;
    rv++;
    s++;
  }
  *p = res;
  return rv;
}

unsigned int parse_integer_unbounded(const char *s, unsigned int base, unsigned long long *p) {
  return parse_integer_limited(s, base, p, INT_MAX);
}

// The whole text is one unsigned number, optionally followed by one line feed.
static int parse_unsigned_strict(const char *s, unsigned int base, unsigned long long *res) {
  unsigned long long val;
  unsigned int rv;

  s = parse_integer_detect_radix(s, &base);
  rv = parse_integer_unbounded(s, base, &val);
  if (rv & KSTRTOX_OVERFLOW) return -ERANGE;
  if (rv == 0) return -EINVAL;
  s += rv;
  if (*s == '\n') s++;
  if (*s) return -EINVAL;
  *res = val;
  return 0;
}

extern "C" int kstrtoull(const char *s, unsigned int base, unsigned long long *res) {
  if (s[0] == '+') s++;
  return parse_unsigned_strict(s, base, res);
}

extern "C" int kstrtoll(const char *s, unsigned int base, long long *res) {
  unsigned long long tmp;
  int rv;

  if (s[0] == '-') {
    rv = parse_unsigned_strict(s + 1, base, &tmp);
    if (rv < 0) return rv;
    if (tmp > (unsigned long long)LLONG_MAX + 1) return -ERANGE;
    *res = (long long)(0 - tmp);
  } else {
    rv = kstrtoull(s, base, &tmp);
    if (rv < 0) return rv;
    if (tmp > (unsigned long long)LLONG_MAX) return -ERANGE;
    *res = (long long)tmp;
  }
  return 0;
}

// Unsigned and signed narrowing: parse at full width, then range-check.
template <typename T>
static int kstrtou_narrow(const char *s, unsigned int base, T *res, unsigned long long max) {
  unsigned long long tmp;
  int rv = kstrtoull(s, base, &tmp);
  if (rv < 0) return rv;
  if (tmp > max) return -ERANGE;
  *res = (T)tmp;
  return 0;
}

template <typename T>
static int kstrtos_narrow(const char *s, unsigned int base, T *res, long long lo, long long hi) {
  long long tmp;
  int rv = kstrtoll(s, base, &tmp);
  if (rv < 0) return rv;
  if (tmp < lo || tmp > hi) return -ERANGE;
  *res = (T)tmp;
  return 0;
}

extern "C" int _kstrtoul(const char *s, unsigned int base, unsigned long *res) {
  return kstrtou_narrow(s, base, res, ULONG_MAX);
}

extern "C" int kstrtouint(const char *s, unsigned int base, unsigned int *res) {
  return kstrtou_narrow(s, base, res, UINT_MAX);
}

extern "C" int kstrtou16(const char *s, unsigned int base, u16 *res) {
  return kstrtou_narrow(s, base, res, U16_MAX);
}

extern "C" int kstrtou8(const char *s, unsigned int base, u8 *res) {
  return kstrtou_narrow(s, base, res, U8_MAX);
}

extern "C" int _kstrtol(const char *s, unsigned int base, long *res) {
  return kstrtos_narrow(s, base, res, LONG_MIN, LONG_MAX);
}

extern "C" int kstrtoint(const char *s, unsigned int base, int *res) {
  return kstrtos_narrow(s, base, res, INT_MIN, INT_MAX);
}

extern "C" int kstrtos16(const char *s, unsigned int base, s16 *res) {
  return kstrtos_narrow(s, base, res, S16_MIN, S16_MAX);
}

extern "C" int kstrtos8(const char *s, unsigned int base, s8 *res) {
  return kstrtos_narrow(s, base, res, S8_MIN, S8_MAX);
}

// The first byte decides ("1", "y", "Y" / "0", "n", "N"), or the second one
// after "o"/"O" ("on" / "off"); anything after that is not looked at.
extern "C" int kstrtobool(const char *s, bool *res) {
  if (!s) return -EINVAL;
  switch (s[0]) {
  case 'y':
  case 'Y':
  case '1':
    *res = true;
    return 0;
  case 'n':
  case 'N':
  case '0':
    *res = false;
    return 0;
  case 'o':
  case 'O':
    switch (s[1]) {
    case 'n':
    case 'N':
      *res = true;
      return 0;
    case 'f':
    case 'F':
      *res = false;
      return 0;
    default:
      break;
    }
    break;
  default:
    break;
  }
  return -EINVAL;
}

unsigned long long simple_strtoull_bounded(const char *cp, size_t max_chars, char **endp,
                                           unsigned int base) {
  const char *start = cp;
  unsigned long long result = 0;

  cp = parse_integer_detect_radix(cp, &base);
  size_t prefix_chars = (size_t)(cp - start);
  if (prefix_chars < max_chars) {
    unsigned int rv = parse_integer_limited(cp, base, &result, max_chars - prefix_chars);
    // Overflow is not reported here: the value has simply wrapped.
    cp += rv & ~KSTRTOX_OVERFLOW;
  } else {
    // The prefix alone used up the field.
    cp = start + max_chars;
    result = 0;
  }
  if (endp) *endp = (char *)cp;
  return result;
}

extern "C" unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base) {
  return simple_strtoull_bounded(cp, INT_MAX, endp, base);
}

extern "C" unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base) {
  return (unsigned long)simple_strtoull(cp, endp, base);
}

extern "C" long long simple_strtoll(const char *cp, char **endp, unsigned int base) {
  if (*cp == '-') return (long long)(0 - simple_strtoull(cp + 1, endp, base));
  return (long long)simple_strtoull(cp, endp, base);
}

extern "C" long simple_strtol(const char *cp, char **endp, unsigned int base) {
  return (long)simple_strtoll(cp, endp, base);
}

int read_decimal_digits(const char **s) {
  unsigned int i = 0;  // unsigned: an over-long run wraps instead of being undefined
  while (**s >= '0' && **s <= '9') i = i * 10 + (unsigned int)(*((*s)++) - '0');
  return (int)i;
}

// User-buffer variants.

// Copies at most n bytes of the user text into buf (n + 1 bytes, zeroed and
// so always terminated).  -EFAULT when any byte could not be copied.
static int copy_user_text(char *buf, size_t n, const char __user *s, size_t count) {
  memset(buf, 0, n + 1);
  if (count > n) count = n;
  if (_copy_from_user(buf, s, count)) return -EFAULT;
  return 0;
}

#define KSTRTO_FROM_USER(name, n, type, conv)                                             \
  extern "C" int name(const char __user *s, size_t count, unsigned int base, type *res) { \
    char buf[(n) + 1];                                                                    \
    int rv = copy_user_text(buf, (n), s, count);                                          \
    if (rv < 0) return rv;                                                                \
    return conv(buf, base, res);                                                          \
  }

KSTRTO_FROM_USER(kstrtoull_from_user, 66, unsigned long long, kstrtoull)
KSTRTO_FROM_USER(kstrtoll_from_user, 66, long long, kstrtoll)
KSTRTO_FROM_USER(kstrtoul_from_user, 34, unsigned long, _kstrtoul)
KSTRTO_FROM_USER(kstrtouint_from_user, 34, unsigned int, kstrtouint)
KSTRTO_FROM_USER(kstrtol_from_user, 34, long, _kstrtol)
KSTRTO_FROM_USER(kstrtoint_from_user, 34, int, kstrtoint)
KSTRTO_FROM_USER(kstrtou16_from_user, 18, u16, kstrtou16)
KSTRTO_FROM_USER(kstrtos16_from_user, 18, s16, kstrtos16)
KSTRTO_FROM_USER(kstrtou8_from_user, 10, u8, kstrtou8)
KSTRTO_FROM_USER(kstrtos8_from_user, 10, s8, kstrtos8)

extern "C" int kstrtobool_from_user(const char __user *s, size_t count, bool *res) {
  char buf[4];
  int rv = copy_user_text(buf, 3, s, count);
  if (rv < 0) return rv;
  return kstrtobool(buf, res);
}

