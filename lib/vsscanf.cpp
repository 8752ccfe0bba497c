// Formatted scanning of text in kernel memory.
//
// The format and the input are walked together; the scan stops at the first
// mismatch and reports how many conversions were stored.
#include "nolvo/sscanf.h"
#include "nolvo/ctype.h"
#include "nolvo/kstrtox.h"
#include "nolvo/limits.h"
#include "nolvo/string.h"

static const char *skip_white(const char *s) {
  while (isspace((unsigned char)*s)) s++;
  return s;
}

// Signed form of simple_strtoull_bounded: a leading "-" counts toward the
// field.
static long long simple_strtoll_bounded(const char *cp, size_t max_chars, char **endp,
                                        unsigned int base) {
  if (*cp == '-' && max_chars > 0)
    return (long long)(0 - simple_strtoull_bounded(cp + 1, max_chars - 1, endp, base));
  return (long long)simple_strtoull_bounded(cp, max_chars, endp, base);
}

// Qualifier codes: the doubled forms "hh" and "ll" get their own letters.
enum class qual : char { none = 0, hh = 'H', h = 'h', l = 'l', ll = 'L', z = 'z' };

// A 256-member byte set for "%[".
struct byte_set {
  u32 bits[8];
  void add(unsigned char c) { bits[c >> 5] |= 1u << (c & 31); }
  bool has(unsigned char c) const { return bits[c >> 5] & (1u << (c & 31)); }
};

extern "C" int vsscanf(const char *buf, const char *fmt, va_list args) {
  const char *str = buf;
  int num = 0;

  while (*fmt) {
    // White space in the format matches any amount (also none) in the input.
    if (isspace((unsigned char)*fmt)) {
      fmt = skip_white(fmt + 1);
      str = skip_white(str);
    }

    // Any other byte but "%" must match the input exactly.
    if (*fmt != '%' && *fmt) {
      if (*fmt++ != *str++) break;
      continue;
    }
    if (!*fmt) break;
    ++fmt;

    // Assignment suppression: skip the rest of the directive, and the input
    // up to the next white space.
    if (*fmt == '*') {
      if (!*str) break;
      while (!isspace((unsigned char)*fmt) && *fmt != '%' && *fmt) {
        if (*fmt++ == '[') return num;
      }
      while (!isspace((unsigned char)*str) && *str) str++;
      continue;
    }

    // Field width, kept to 16 bits; -1 means none.
    s16 field_width = -1;
    if (isdigit((unsigned char)*fmt)) {
      field_width = (s16)read_decimal_digits(&fmt);
      if (field_width <= 0) break;
    }

    qual qualifier = qual::none;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z') {
      char q = *fmt++;
      if (q == *fmt && (q == 'h' || q == 'l')) {
        q = (q == 'h') ? 'H' : 'L';
        fmt++;
      }
      qualifier = (qual)q;
    }

    if (!*fmt) break;

    if (*fmt == 'n') {
      // Bytes consumed so far; not a conversion, honoured at the input's end.
      *va_arg(args, int *) = (int)(str - buf);
      ++fmt;
      continue;
    }

    if (!*str) break;

    unsigned int base = 10;
    bool is_sign = false;

    switch (*fmt++) {
    case 'c': {
      char *s = va_arg(args, char *);
      if (field_width == -1) field_width = 1;
      do {
        *s++ = *str++;
      } while (--field_width > 0 && *str);
      num++;
      continue;
    }
    case 's': {
      char *s = va_arg(args, char *);
      if (field_width == -1) field_width = SHRT_MAX;
      str = skip_white(str);
      while (*str && !isspace((unsigned char)*str) && field_width--) *s++ = *str++;
      *s = '\0';
      num++;
      continue;
    }
    case '[': {
      char *s = va_arg(args, char *);
      byte_set set = {};
      unsigned int len = 0;

      // A scan set must have a width: without one the destination is
      // unbounded.
      if (field_width == -1) return num;

      bool negate = (*fmt == '^');
      if (negate) ++fmt;
      for (; *fmt && *fmt != ']'; ++fmt, ++len) set.add((unsigned char)*fmt);
      // An empty set, or one without its closing "]", ends the scan.
      if (!*fmt || !len) return num;
      ++fmt;

      if (negate) {
        for (u32 &w : set.bits) w = ~w;
      }
      set.bits[0] &= ~1u;  // NUL is never a member

      if (!set.has((unsigned char)*str)) return num;
      while (set.has((unsigned char)*str) && field_width--) *s++ = *str++;
      *s = '\0';
      num++;
      continue;
    }
    case 'o':
      base = 8;
      break;
    case 'x':
    case 'X':
      base = 16;
      break;
    case 'i':
      base = 0;
      [[fallthrough]];
    case 'd':
      is_sign = true;
      [[fallthrough]];
    case 'u':
      break;
    case '%':
      // A literal "%" in the input.
      if (*str++ != '%') return num;
      continue;
    default:
      // Unknown conversion: stop.
      return num;
    }

    // Numbers: skip white space, then the first byte (after an optional "-"
    // for the signed conversions) must be a digit of the base.
    str = skip_white(str);
    char digit = *str;
    if (is_sign && digit == '-') digit = str[1];
    unsigned char d = (unsigned char)digit;
    if (!d || (base == 16 && !isxdigit(d)) || (base == 10 && !isdigit(d)) ||
        (base == 8 && (!isdigit(d) || d > '7')) || (base == 0 && !isdigit(d)))
      break;

    size_t max_chars = field_width > 0 ? (size_t)field_width : (size_t)INT_MAX;
    char *next;
    unsigned long long val;
    if (is_sign)
      val = (unsigned long long)simple_strtoll_bounded(str, max_chars, &next, base);
    else
      val = simple_strtoull_bounded(str, max_chars, &next, base);

    switch (qualifier) {
    case qual::hh:
      *va_arg(args, u8 *) = (u8)val;
      break;
    case qual::h:
      *va_arg(args, u16 *) = (u16)val;
      break;
    case qual::ll:
      *va_arg(args, u64 *) = (u64)val;
      break;
    case qual::l:
    case qual::z:
    case qual::none:
      *va_arg(args, u32 *) = (u32)val;
      break;
    }
    num++;
    str = next;
  }
  return num;
}

extern "C" int sscanf(const char *buf, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsscanf(buf, fmt, args);
  va_end(args);
  return n;
}
