// String conversions: human-readable sizes, escaping and unescaping of byte
// strings, quotable copies.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/slab.h"

// Unit sets of string_get_size().
enum string_size_units {
  STRING_UNITS_10 = 0,  // B, kB, MB ... (divisor 1000)
  STRING_UNITS_2 = 1,   // B, KiB, MiB ... (divisor 1024)
};

// Writes "<value>[.<fraction>] <unit>" with three significant digits.
void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, size_t len);

// Escape classes string_unescape() replaces (bit set).
#define UNESCAPE_SPACE 0x01u    // \n \t \r \f \v
#define UNESCAPE_OCTAL 0x02u    // \NNN
#define UNESCAPE_HEX 0x04u      // \xHH
#define UNESCAPE_SPECIAL 0x08u  // \" \\ \a \e
#define UNESCAPE_ANY (UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL)

// Copies src to dst replacing the selected escapes; always terminates dst.
// Returns the bytes written without the NUL.  size 0 means no limit (for
// unescaping in place: src == dst).
int string_unescape(const char *src, char *dst, size_t size, unsigned int flags);

static inline int string_unescape_inplace(char *buf, unsigned int flags) {
  return string_unescape(buf, buf, 0, flags);
}
static inline int string_unescape_any(const char *src, char *dst, size_t size) {
  return string_unescape(src, dst, size, UNESCAPE_ANY);
}
static inline int string_unescape_any_inplace(char *buf) {
  return string_unescape_any(buf, buf, 0);
}

// Escape classes string_escape_mem() applies (bit set).
#define ESCAPE_SPACE 0x01u    // 9-13 as \t \n \v \f \r
#define ESCAPE_SPECIAL 0x02u  // \e \\ \a
#define ESCAPE_NULL 0x04u     // \0
#define ESCAPE_OCTAL 0x08u    // \NNN
#define ESCAPE_ANY (ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_SPECIAL | ESCAPE_NULL)
#define ESCAPE_NP 0x10u       // escape only bytes that are not printable
#define ESCAPE_ANY_NP (ESCAPE_ANY | ESCAPE_NP)
#define ESCAPE_HEX 0x20u      // \xhh

// Writes src[0..isz) to dst with the selected bytes escaped; "only", when
// not null, limits escaping to the bytes it contains.  Never writes past
// osz; returns the length the whole output has.  No terminator.
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only);

// Escapes as \xhh every byte that is not printable ASCII, and '"' and '\'.
int string_escape_mem_ascii(const char *src, size_t isz, char *dst, size_t osz);

static inline int string_escape_str(const char *src, char *dst, size_t sz, unsigned int flags,
                                    const char *only) {
  return string_escape_mem(src, __builtin_strlen(src), dst, sz, flags, only);
}

// New string with form feed, line feed, carriage return, tab, vertical tab,
// bell, escape, backslash and double quote written as \xhh.  Null for a null
// string or when allocation fails.
char *kstrdup_quotable(const char *src, gfp_t gfp);

// The task's command line (at most 4095 bytes) with the NULs between its
// arguments turned into spaces and trailing ones dropped, made quotable.
// Null when no work buffer can be had.
struct task_struct;
char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp);

// The file's path made quotable; "<unknown>" for a null file, "<too_long>"
// when the path does not fit, "<no_memory>" when no work buffer can be had.
struct file;
char *kstrdup_quotable_file(struct file *file, gfp_t gfp);

// Frees the first n strings of array, then the array itself.
void kfree_strarray(char **array, size_t n);
