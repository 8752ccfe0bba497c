// Conversions between bytes and hexadecimal text, and hex-dump lines.
#include "nolvo/hex.h"
#include "nolvo/ctype.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

int hex_to_bin(unsigned char ch) {
  // Range tests by sign: (x - lo) | (hi - x) is negative exactly when x is
  // outside lo..hi, and the arithmetic shift turns that into a mask.
  int d = (int)ch - '0';
  int l = (int)(ch | 0x20) - 'a';  // folds 'A'-'F' onto 'a'-'f'
  int is_digit = ~((d | (9 - d)) >> 31);
  int is_letter = ~((l | (5 - l)) >> 31);
  return -1 + ((d + 1) & is_digit) + ((l + 11) & is_letter);
}

int hex2bin(u8 *dst, const char *src, size_t count) {
  while (count--) {
    // The high digit is checked before the low one is read, so a short
    // text stops at its terminator.
    int hi = hex_to_bin((unsigned char)*src++);
    if (hi < 0) return -EINVAL;
    int lo = hex_to_bin((unsigned char)*src++);
    if (lo < 0) return -EINVAL;
    *dst++ = (u8)(hi << 4 | lo);
  }
  return 0;
}

char *bin2hex(char *dst, const void *src, size_t count) {
  const u8 *p = (const u8 *)src;
  while (count--) dst = hex_byte_pack(dst, *p++);
  return dst;
}

namespace {

// The character column shows printable ASCII only.
inline char dump_char(u8 c) { return (c < 0x80 && isprint(c)) ? (char)c : '.'; }

// Line writer: a step is written only when it fits together with the
// terminator, so a short buffer holds the line up to the last whole step.
struct line_out {
  char *buf;
  size_t size;
  size_t pos;

  bool fits(size_t n) const { return pos + n < size; }
};

u64 read_le(const u8 *p, int n) {
  u64 v = 0;
  for (int k = n - 1; k >= 0; k--) v = v << 8 | p[k];
  return v;
}

} // namespace

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii) {
  const u8 *ptr = (const u8 *)buf;

  if (rowsize != 16 && rowsize != 32) rowsize = 16;
  if (len > (size_t)rowsize) len = (size_t)rowsize;
  if (groupsize <= 0 || groupsize > 8 || (groupsize & (groupsize - 1)) != 0 ||
      len % (size_t)groupsize != 0)
    groupsize = 1;

  if (!len) {
    if (linebuflen) linebuf[0] = '\0';
    return 0;
  }

  const size_t ngroups = len / (size_t)groupsize;
  const size_t ascii_column = (size_t)(2 * rowsize + rowsize / groupsize + 1);
  const size_t digits = 2 * (size_t)groupsize;
  const int full = ascii ? (int)(len + ascii_column) : (int)(ngroups * (digits + 1) - 1);

  line_out o{linebuf, linebuflen, 0};
  if (!linebuflen) return full;

  for (size_t g = 0; g < ngroups; g++) {
    if (g) {
      if (!o.fits(1)) goto overflow;
      linebuf[o.pos++] = ' ';
    }
    if (!o.fits(digits)) goto overflow;
    u64 v = read_le(ptr + g * (size_t)groupsize, groupsize);
    for (size_t k = digits; k-- > 0;) {
      linebuf[o.pos + k] = hex_asc[v & 0xf];
      v >>= 4;
    }
    o.pos += digits;
  }

  if (ascii) {
    while (o.pos < ascii_column) {
      if (!o.fits(1)) goto overflow;
      linebuf[o.pos++] = ' ';
    }
    for (size_t j = 0; j < len; j++) {
      if (!o.fits(1)) goto overflow;
      linebuf[o.pos++] = dump_char(ptr[j]);
    }
  }
  linebuf[o.pos] = '\0';
  return (int)o.pos;

overflow:
  linebuf[o.pos] = '\0';
  return full;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii) {
  const u8 *ptr = (const u8 *)buf;
  char linebuf[131];  // 32 bytes in groups of one with the character column: 129 and NUL

  if (rowsize != 16 && rowsize != 32) rowsize = 16;

  for (size_t i = 0; i < len; i += (size_t)rowsize) {
    size_t linelen = len - i < (size_t)rowsize ? len - i : (size_t)rowsize;
    hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);

    switch (prefix_type) {
    case DUMP_PREFIX_ADDRESS:
      printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
      break;
    case DUMP_PREFIX_OFFSET:
      printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
      break;
    default:
      printk("%s%s%s\n", level, prefix_str, linebuf);
      break;
    }
  }
}
