// Digit-level steps shared by the integer parsers of the library.
#pragma once

#include "nolvo/compiler.h"

// Set in the character count of parse_integer_limited when the value
// overflowed 64 bits.
constexpr unsigned int KSTRTOX_OVERFLOW = 1u << 31;

// Resolves base 0 from the text ("0x"+hex digit: 16, "0": 8, else 10) and
// skips a "0x"/"0X" prefix for base 16.  Returns the position after the
// prefix.
const char *parse_integer_detect_radix(const char *s, unsigned int *base);

// Reads at most max_chars digits of `base` into *res.  Returns the number of
// digits used, with KSTRTOX_OVERFLOW set when the value overflowed.
unsigned int parse_integer_limited(const char *s, unsigned int base, unsigned long long *res,
                                   size_t max_chars);
unsigned int parse_integer_unbounded(const char *s, unsigned int base, unsigned long long *res);
