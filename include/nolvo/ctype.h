// Character classes (ISO 8859-1) through the exported table _ctype.
#pragma once

#include "nolvo/compiler.h"

// Class bits of a _ctype entry.
constexpr unsigned char CT_UPPER = 0x01;  // upper-case letter
constexpr unsigned char CT_LOWER = 0x02;  // lower-case letter
constexpr unsigned char CT_DIGIT = 0x04;  // decimal digit
constexpr unsigned char CT_CNTRL = 0x08;  // control character
constexpr unsigned char CT_PUNCT = 0x10;  // punctuation
constexpr unsigned char CT_SPACE = 0x20;  // white space (tab to CR, space, no-break space)
constexpr unsigned char CT_HEX = 0x40;    // hexadecimal letter A-F, a-f (digits carry CT_DIGIT)
constexpr unsigned char CT_HARDSP = 0x80; // hard space (0x20, 0xa0)

extern "C" const unsigned char _ctype[256];

static inline unsigned char __ismask(int c) { return _ctype[(unsigned char)c]; }

static inline bool isalnum(int c) { return __ismask(c) & (CT_UPPER | CT_LOWER | CT_DIGIT); }
static inline bool isalpha(int c) { return __ismask(c) & (CT_UPPER | CT_LOWER); }
static inline bool iscntrl(int c) { return __ismask(c) & CT_CNTRL; }
static inline bool isdigit(int c) { return __ismask(c) & CT_DIGIT; }
static inline bool isgraph(int c) { return __ismask(c) & (CT_PUNCT | CT_UPPER | CT_LOWER | CT_DIGIT); }
static inline bool islower(int c) { return __ismask(c) & CT_LOWER; }
static inline bool isprint(int c) { return __ismask(c) & (CT_PUNCT | CT_UPPER | CT_LOWER | CT_DIGIT | CT_HARDSP); }
static inline bool ispunct(int c) { return __ismask(c) & CT_PUNCT; }
static inline bool isspace(int c) { return __ismask(c) & CT_SPACE; }
static inline bool isupper(int c) { return __ismask(c) & CT_UPPER; }
static inline bool isxdigit(int c) { return __ismask(c) & (CT_DIGIT | CT_HEX); }
static inline bool isascii(int c) { return (unsigned char)c <= 0x7f; }
static inline int toascii(int c) { return (unsigned char)c & 0x7f; }

// Case folding is Latin-1 aware: an upper-case letter (0x41-0x5a,
// 0xc0-0xde but 0xd7) is 32 below its lower-case form.
static inline unsigned char __tolower(unsigned char c) { return isupper(c) ? c + 32 : c; }
static inline unsigned char __toupper(unsigned char c) { return islower(c) ? c - 32 : c; }
static inline int tolower(int c) { return __tolower((unsigned char)c); }
static inline int toupper(int c) { return __toupper((unsigned char)c); }

// Fast lower-casing for callers that know c is an ASCII letter or digit
// (hexadecimal parsing): sets the 0x20 bit.
static inline char _tolower(const char c) { return c | 0x20; }
