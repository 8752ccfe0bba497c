// Option-token parser: matches words such as "mode=%o" or "size=%s" against
// a token table and captures their arguments, plus helpers that convert
// the captured arguments.
#include "nolvo/parser.h"
#include "nolvo/ctype.h"
#include "nolvo/errno.h"
#include "nolvo/kstrtox.h"
#include "nolvo/limits.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

#include "kstrtox_internal.h"

// True when [from, end) holds at least one digit of the number that a
// lenient converter read: the converters stop right after the last digit,
// so a read that found only a sign or a "0x" prefix ends on "-" or "x".
static bool read_a_digit(const char *from, const char *end) {
  return end > from && isxdigit((unsigned char)end[-1]);
}

// Matches the whole of `s` against one pattern, filling args.
static bool match_one(const char *s, const char *p, struct match_arg args[]) {
  int argc = 0;

  if (!p) return true;  // the table's terminator matches anything

  for (;;) {
    const char *meta = strchr(p, '%');
    if (!meta) return strcmp(p, s) == 0;

    size_t lit = (size_t)(meta - p);
    if (strncmp(p, s, lit)) return false;
    s += lit;
    p = meta + 1;

    if (*p == '%') {
      if (*s != '%') return false;
      s++;
      p++;
      continue;
    }

    size_t max_len = SIZE_MAX;  // only "%s" uses a length
    bool has_len = false;
    if (isdigit((unsigned char)*p)) {
      char *after;
      max_len = simple_strtoul(p, &after, 10);
      p = after;
      has_len = true;
    }

    if (argc >= MAX_OPT_ARGS) return false;
    args[argc].start = s;

    char *end = nullptr;
    switch (*p++) {
    case 's': {
      size_t len = strlen(s);
      if (len == 0) return false;
      if (has_len && max_len < len) len = max_len;
      args[argc].end = s + len;
      break;
    }
    case 'd':
      simple_strtol(s, &end, 0);
      goto number;
    case 'u':
      simple_strtoul(s, &end, 0);
      goto number;
    case 'o':
      simple_strtoul(s, &end, 8);
      goto number;
    case 'x':
      simple_strtoul(s, &end, 16);
    number:
      if (!read_a_digit(s, end)) return false;
      args[argc].end = end;
      break;
    default:
      return false;
    }
    s = args[argc].end;
    argc++;
  }
}

extern "C" int match_token(const char *s, const struct match_table_entry *table,
                           struct match_arg args[]) {
  const struct match_table_entry *p;

  for (p = table; !match_one(s, p->pattern, args); p++) {
  }
  return p->token;
}

extern "C" char *match_strdup(const struct match_arg *arg) {
  size_t len = (size_t)(arg->end - arg->start);
  char *p = (char *)kmalloc(len + 1, GFP_KERNEL);
  if (!p) return nullptr;
  memcpy(p, arg->start, len);
  p[len] = '\0';
  return p;
}

// Converts a captured argument with an optional "-" and the given base (0:
// detect).  Bytes after the number are not looked at.  A value that does not
// fit 32 bits is refused rather than silently wrapped; within 32 bits the
// bit pattern is kept, so hexadecimal masks such as ffffffff still work.
static int match_number(const struct match_arg *arg, int *result, unsigned int base) {
  char *buf = match_strdup(arg);
  if (!buf) return -ENOMEM;

  const char *s = buf;
  bool neg = false;
  if (*s == '-') {
    neg = true;
    s++;
  }
  unsigned long long val;
  s = parse_integer_detect_radix(s, &base);
  unsigned int rv = parse_integer_unbounded(s, base, &val);

  int ret = 0;
  if ((rv & ~KSTRTOX_OVERFLOW) == 0)
    ret = -EINVAL;
  else if ((rv & KSTRTOX_OVERFLOW) || (neg ? val > (unsigned long long)INT_MAX + 1 : val > UINT_MAX))
    ret = -ERANGE;
  else
    *result = (int)(unsigned int)(neg ? 0 - val : val);
  kfree(buf);
  return ret;
}

extern "C" int match_int(const struct match_arg *arg, int *result) {
  return match_number(arg, result, 0);
}

extern "C" int match_octal(const struct match_arg *arg, int *result) {
  return match_number(arg, result, 8);
}

extern "C" int match_hex(const struct match_arg *arg, int *result) {
  return match_number(arg, result, 16);
}

extern "C" int match_u64(const struct match_arg *arg, unsigned long long *result) {
  char *buf = match_strdup(arg);
  if (!buf) return -ENOMEM;
  int ret = kstrtoull(buf, 0, result);
  kfree(buf);
  return ret;
}

extern "C" size_t match_strlcpy(char *dest, const struct match_arg *src, size_t size) {
  size_t len = (size_t)(src->end - src->start);
  if (size) {
    size_t n = len >= size ? size - 1 : len;
    memcpy(dest, src->start, n);
    dest[n] = '\0';
  }
  return len;
}

// "*" matches any run (also empty), "?" any one byte.  One star is
// remembered: a mismatch after it restarts the rest of the pattern one text
// byte further on.
extern "C" bool match_wildcard(const char *pattern, const char *str) {
  const char *s = str;
  const char *p = pattern;
  bool star = false;

  while (*s) {
    switch (*p) {
    case '?':
      s++;
      p++;
      break;
    case '*':
      star = true;
      str = s;
      if (!*++p) return true;
      pattern = p;
      break;
    default:
      if (*s == *p) {
        s++;
        p++;
      } else {
        if (!star) return false;
        str++;
        s = str;
        p = pattern;
      }
      break;
    }
  }

  if (*p == '*') ++p;
  return !*p;
}
