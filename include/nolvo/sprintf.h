// Formatted printing into caller buffers.
//
// Besides the ordinary conversions the engine understands pointer
// extensions, %p followed by letters, that print kernel objects (addresses
// of several network families, resources, dentries, flag words, bitmaps,
// escaped or hex-dumped buffers, nested formats ...).  Plain %p never shows
// a kernel address: it prints a keyed hash of it.  The engine never
// allocates or sleeps and may be called in any context.
#pragma once

#include "nolvo/compiler.h"

extern "C" {
// The number of characters the full output has (without the NUL), whatever
// the size.  Writes at most size bytes, NUL-terminated when size is not 0.
// A size above INT_MAX warns once and returns 0 without writing.
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
// The number of characters actually stored (without the NUL); 0 for size 0.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
// Without a bound (size INT_MAX).
int vsprintf(char *buf, const char *fmt, va_list args) __printf(2, 0);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
}

// The record of a nested format printed by %pV: the format is expanded with
// a copy of *va in place of the directive.
struct va_format {
  const char *fmt;
  va_list *va;
};

// The "kptr_restrict" setting read by %pK: 0 prints like %p, 1 shows the
// raw address only to a privileged reader outside interrupts, 2 prints 0.
extern int kptr_restrict;

// Writes value in decimal, preceded by spaces up to width characters,
// without a terminator.  Returns the bytes written; 0 (nothing written)
// when the digits or the width exceed size.
int u64_to_decimal_padded(char *buf, size_t size, u64 value, unsigned int width);

// "-ENOMEM" for -12, "ENOMEM" for 12; null for a number without a name.
const char *error_code_name(int err);
