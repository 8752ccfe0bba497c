// Text to integer conversion.
//
// Strict converters (kstrto*): the whole text must be one number, optionally
// followed by one line feed.  They return 0 and store the result, or -EINVAL
// for bad syntax and -ERANGE for a value that does not fit; the result is left
// untouched on error.  Base 0 detects the radix: "0x"/"0X" followed by a hex
// digit is hexadecimal, a leading "0" octal, anything else decimal.
//
// Lenient converters (simple_strto*): parse as far as they can, store the end
// position when asked and never fail.
#pragma once

#include "nolvo/compiler.h"

extern "C" {
int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtoll(const char *s, unsigned int base, long long *res);
int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
int _kstrtol(const char *s, unsigned int base, long *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtou16(const char *s, unsigned int base, u16 *res);
int kstrtos16(const char *s, unsigned int base, s16 *res);
int kstrtou8(const char *s, unsigned int base, u8 *res);
int kstrtos8(const char *s, unsigned int base, s8 *res);
int kstrtobool(const char *s, bool *res);

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
}

// long and int are both 32 bits here: the long forms are the 32-bit ones.
static inline int kstrtoul(const char *s, unsigned int base, unsigned long *res) {
  return _kstrtoul(s, base, res);
}
static inline int kstrtol(const char *s, unsigned int base, long *res) {
  return _kstrtol(s, base, res);
}

// Like simple_strtoull, but reads at most max_chars bytes, radix prefix
// included.  Used by the scanner for field widths.
unsigned long long simple_strtoull_bounded(const char *cp, size_t max_chars, char **endp,
                                           unsigned int base);

// Reads decimal digits at *s into an int (no overflow check) and moves *s
// past them.  Used for widths and precisions of format strings.
int read_decimal_digits(const char **s);

// Variants that read the text from a user buffer: at most a type-dependent
// number of bytes are copied into a local buffer and converted as above;
// -EFAULT when the buffer cannot be read.
#include "nolvo/uaccess.h"
extern "C" {
int kstrtoull_from_user(const char __user *s, size_t count, unsigned int base,
                        unsigned long long *res);
int kstrtoll_from_user(const char __user *s, size_t count, unsigned int base, long long *res);
int kstrtoul_from_user(const char __user *s, size_t count, unsigned int base, unsigned long *res);
int kstrtol_from_user(const char __user *s, size_t count, unsigned int base, long *res);
int kstrtouint_from_user(const char __user *s, size_t count, unsigned int base, unsigned int *res);
int kstrtoint_from_user(const char __user *s, size_t count, unsigned int base, int *res);
int kstrtou16_from_user(const char __user *s, size_t count, unsigned int base, u16 *res);
int kstrtos16_from_user(const char __user *s, size_t count, unsigned int base, s16 *res);
int kstrtou8_from_user(const char __user *s, size_t count, unsigned int base, u8 *res);
int kstrtos8_from_user(const char __user *s, size_t count, unsigned int base, s8 *res);
int kstrtobool_from_user(const char __user *s, size_t count, bool *res);
}
