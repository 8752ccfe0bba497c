// Conversions between bytes and hexadecimal text, hex-dump lines.
#pragma once

#include "nolvo/compiler.h"

inline constexpr char hex_asc[] = "0123456789abcdef";
inline constexpr char hex_asc_upper[] = "0123456789ABCDEF";

static constexpr inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
static constexpr inline char hex_asc_hi(u8 x) { return hex_asc[(x >> 4) & 0x0f]; }
static constexpr inline char hex_asc_upper_lo(u8 x) { return hex_asc_upper[x & 0x0f]; }
static constexpr inline char hex_asc_upper_hi(u8 x) { return hex_asc_upper[(x >> 4) & 0x0f]; }

// Writes the two lower-case (upper-case) digits of byte at buf; returns
// the position after them.
static inline char *hex_byte_pack(char *buf, u8 byte) {
  *buf++ = hex_asc_hi(byte);
  *buf++ = hex_asc_lo(byte);
  return buf;
}
static inline char *hex_byte_pack_upper(char *buf, u8 byte) {
  *buf++ = hex_asc_upper_hi(byte);
  *buf++ = hex_asc_upper_lo(byte);
  return buf;
}

// Value 0-15 of a hexadecimal digit, -1 for any other character.
int hex_to_bin(unsigned char ch);

// Converts 2 * count hexadecimal characters of src into count bytes.
// -EINVAL at the first bad character (bytes before it are written), else 0.
int hex2bin(u8 *dst, const char *src, size_t count);

// Two lower-case digits per byte, no terminator; returns the position after
// the last digit.
char *bin2hex(char *dst, const void *src, size_t count);

// Prefix kinds of print_hex_dump().
enum {
  DUMP_PREFIX_NONE = 0,
  DUMP_PREFIX_ADDRESS = 1,
  DUMP_PREFIX_OFFSET = 2,
};

// Formats one hex-dump line of at most rowsize bytes of buf into linebuf
// (always terminated when linebuflen is not 0).  Returns the characters
// written, or the length the whole line needs when linebuf is too small.
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii);

// Logs buf as hex-dump lines through printk, each led by level and
// prefix_str and, by prefix_type, the row's address or offset.
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii);
