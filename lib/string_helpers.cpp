// String conversions: human-readable sizes, escaping and unescaping of byte
// strings for safe display, quotable copies.
#include "nolvo/string_helpers.h"
#include "nolvo/bug.h"
#include "nolvo/ctype.h"
#include "nolvo/err.h"
#include "nolvo/hex.h"
#include "nolvo/limits.h"
#include "nolvo/mm_types.h"
#include "nolvo/mm_util.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/vfs_file_io.h"

namespace {

inline bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

constexpr const char *units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
constexpr const char *units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
static_assert(ARRAY_SIZE(units_10) == ARRAY_SIZE(units_2));

} // namespace

void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, size_t len) {
  const bool binary = units == STRING_UNITS_2;
  const char *const *names = binary ? units_2 : units_10;
  const u32 divisor = binary ? 1024 : 1000;
  unsigned int i = 0;
  u32 remainder = 0;
  char frac[8] = "";  // "." and up to three digits

  if (!len) return;

  if (size == 0 || blk_size == 0) {
    snprintf(buf, len, "%u%s %s", 0u, "", names[0]);
    return;
  }

  // Bring both factors under 32 bits so that their product fits 64 bits.
  while (blk_size >> 32) {
    blk_size /= divisor;
    i++;
  }
  while (size >> 32) {
    size /= divisor;
    i++;
  }

  u64 value = size * blk_size;
  while (value >= divisor) {
    remainder = (u32)(value % divisor);
    value /= divisor;
    i++;
  }

  // Three significant digits: a one-digit value gets two fraction digits,
  // a two-digit value one, a larger value none.
  u32 v = (u32)value;
  unsigned int digits;
  u32 round;
  if (v * 10 > 999) {
    digits = 0;
    round = 500;
  } else if (v * 100 > 999) {
    digits = 1;
    round = 50;
  } else {
    digits = 2;
    round = 5;
  }

  if (binary) remainder = remainder * 1000 / 1024;  // in thousandths
  remainder += round;
  if (remainder >= 1000) {
    remainder -= 1000;
    v += 1;
  }

  if (digits) {
    frac[0] = '.';
    frac[1] = (char)('0' + remainder / 100);
    frac[2] = (char)('0' + remainder / 10 % 10);
    frac[3] = (char)('0' + remainder % 10);
    frac[digits + 1] = '\0';
  }

  const char *unit = i < ARRAY_SIZE(units_10) ? names[i] : "UNK";
  snprintf(buf, len, "%u%s %s", v, frac, unit);
}

namespace {

// Each routine looks at the text after a backslash; on a match it stores
// the byte the escape stands for and returns the number of source bytes the
// escape uses, else 0.

int unescape_space(const char *s, char *out) {
  switch (*s) {
  case 'n': *out = '\n'; return 1;
  case 't': *out = '\t'; return 1;
  case 'r': *out = '\r'; return 1;
  case 'f': *out = '\f'; return 1;
  case 'v': *out = '\v'; return 1;
  }
  return 0;
}

int unescape_octal(const char *s, char *out) {
  if (!is_octal_digit(s[0])) return 0;
  unsigned int num = 0;
  int n = 0;
  while (n < 3 && is_octal_digit(s[n])) num = num * 8 + (unsigned int)(s[n++] - '0');
  *out = (char)(num & 0xff);
  return n;
}

int unescape_hex(const char *s, char *out) {
  if (s[0] != 'x') return 0;
  int hi = hex_to_bin((unsigned char)s[1]);
  if (hi < 0) return 0;
  int lo = hex_to_bin((unsigned char)s[2]);
  if (lo < 0) {
    *out = (char)hi;
    return 2;
  }
  *out = (char)(hi << 4 | lo);
  return 3;
}

int unescape_special(const char *s, char *out) {
  switch (*s) {
  case '"': *out = '"'; return 1;
  case '\\': *out = '\\'; return 1;
  case 'a': *out = '\a'; return 1;
  case 'e': *out = '\x1b'; return 1;
  }
  return 0;
}

} // namespace

int string_unescape(const char *src, char *dst, size_t size, unsigned int flags) {
  char *out = dst;
  // Bytes that may still be written before the terminator.
  size_t room = size ? size - 1 : SIZE_MAX;

  while (*src && room) {
    // An escape needs room for the backslash and the byte after it.
    if (src[0] == '\\' && src[1] != '\0' && room >= 2) {
      const char *s = src + 1;
      char c;
      int used = 0;
      if (flags & UNESCAPE_SPACE) used = unescape_space(s, &c);
      if (!used && (flags & UNESCAPE_OCTAL)) used = unescape_octal(s, &c);
      if (!used && (flags & UNESCAPE_HEX)) used = unescape_hex(s, &c);
      if (!used && (flags & UNESCAPE_SPECIAL)) used = unescape_special(s, &c);
      if (used) {
        *out++ = c;
        room--;
        src = s + used;
        continue;
      }
      // Not an escape: the backslash stays as it is, and the byte after it
      // is looked at like any other (it may begin an escape itself).
      *out++ = *src++;
      room--;
      continue;
    }
    *out++ = *src++;
    room--;
  }
  *out = '\0';
  return (int)(out - dst);
}

namespace {

// Bounded output: bytes past the end are counted, not written.
struct escape_out {
  char *dst;
  size_t size;
  size_t pos;

  void put(char c) {
    if (pos < size) dst[pos] = c;
    pos++;
  }
  void put2(char a, char b) {
    put(a);
    put(b);
  }
};

bool in_set(const char *only, unsigned char c) {
  for (; *only; only++)
    if ((unsigned char)*only == c) return true;
  return false;
}

bool escape_space(escape_out &o, unsigned char c) {
  char e;
  switch (c) {
  case '\t': e = 't'; break;
  case '\n': e = 'n'; break;
  case '\v': e = 'v'; break;
  case '\f': e = 'f'; break;
  case '\r': e = 'r'; break;
  default: return false;
  }
  o.put2('\\', e);
  return true;
}

bool escape_special(escape_out &o, unsigned char c) {
  char e;
  switch (c) {
  case '\x1b': e = 'e'; break;
  case '\\': e = '\\'; break;
  case '\a': e = 'a'; break;
  default: return false;
  }
  o.put2('\\', e);
  return true;
}

void escape_octal(escape_out &o, unsigned char c) {
  o.put('\\');
  o.put((char)('0' + (c >> 6)));
  o.put((char)('0' + ((c >> 3) & 7)));
  o.put((char)('0' + (c & 7)));
}

void escape_hex(escape_out &o, unsigned char c) {
  o.put2('\\', 'x');
  o.put2(hex_asc_hi(c), hex_asc_lo(c));
}

} // namespace

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only) {
  escape_out o{dst, osz, 0};

  for (size_t i = 0; i < isz; i++) {
    unsigned char c = (unsigned char)src[i];
    bool candidate = (!(flags & ESCAPE_NP) || !isprint(c)) && (!only || in_set(only, c));
    if (candidate) {
      if ((flags & ESCAPE_SPACE) && escape_space(o, c)) continue;
      if ((flags & ESCAPE_SPECIAL) && escape_special(o, c)) continue;
      if ((flags & ESCAPE_NULL) && c == '\0') {
        o.put2('\\', '0');
        continue;
      }
      if (flags & ESCAPE_OCTAL) {
        escape_octal(o, c);
        continue;
      }
      if (flags & ESCAPE_HEX) {
        escape_hex(o, c);
        continue;
      }
    }
    o.put((char)c);
  }
  return o.pos > (size_t)__INT_MAX__ ? __INT_MAX__ : (int)o.pos;
}

int string_escape_mem_ascii(const char *src, size_t isz, char *dst, size_t osz) {
  escape_out o{dst, osz, 0};

  for (size_t i = 0; i < isz; i++) {
    unsigned char c = (unsigned char)src[i];
    if (!isprint(c) || c >= 0x80 || c == '"' || c == '\\')
      escape_hex(o, c);
    else
      o.put((char)c);
  }
  return o.pos > (size_t)__INT_MAX__ ? __INT_MAX__ : (int)o.pos;
}

// The bytes a quotable copy writes as \xhh.
static constexpr char quotable_bytes[] = "\f\n\r\t\v\a\x1b\\\"";

char *kstrdup_quotable(const char *src, gfp_t gfp) {
  if (!src) return nullptr;

  size_t slen = strlen(src);
  int dlen = string_escape_mem(src, slen, nullptr, 0, ESCAPE_HEX, quotable_bytes);
  char *dst = (char *)kmalloc((size_t)dlen + 1, gfp);
  if (!dst) return nullptr;

  int written = string_escape_mem(src, slen, dst, (size_t)dlen, ESCAPE_HEX, quotable_bytes);
  WARN(written != dlen, "quotable copy: escaped %d bytes, expected %d\n", written, dlen);
  dst[dlen] = '\0';
  return dst;
}

char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp) {
  char *buffer = (char *)kmalloc(PAGE_SIZE, gfp);
  if (!buffer) return nullptr;
  int res = task_cmdline_read(task, buffer, PAGE_SIZE - 1);
  buffer[res] = '\0';
  while (res > 0 && buffer[res - 1] == '\0') res--;
  for (int i = 0; i < res; i++)
    if (buffer[i] == '\0') buffer[i] = ' ';
  char *quoted = kstrdup_quotable(buffer, gfp);
  kfree(buffer);
  return quoted;
}

// The path is built at the end of a work buffer of PATH_MAX + 11 bytes.
char *kstrdup_quotable_file(struct file *file, gfp_t gfp) {
  if (!file) return kstrdup("<unknown>", gfp);

  constexpr int work_size = PATH_MAX + 11;
  char *temp = (char *)kmalloc(work_size, gfp);
  if (!temp) return kstrdup("<no_memory>", gfp);

  char *path = file_path(file, temp, work_size);
  char *quoted = IS_ERR(path) ? kstrdup("<too_long>", gfp) : kstrdup_quotable(path, gfp);
  kfree(temp);
  return quoted;
}

void kfree_strarray(char **array, size_t n) {
  if (!array) return;
  for (size_t i = 0; i < n; i++) kfree(array[i]);
  kfree(array);
}
