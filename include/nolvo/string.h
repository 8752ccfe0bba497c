// String and memory routines.
//
// The hot copies and the classic library names are the x86-32 routines
// built on the processor's string instructions (x86/lib/string_32.cpp);
// the kernel-specific routines and the bounded copies are generic
// (lib/string.cpp).  None of them takes a lock, sleeps or allocates, so
// they are callable in every context, NMI included.
#pragma once

#include "nolvo/compiler.h"

extern "C" {
// Raw memory.
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
void *memset64(u64 *s, u64 v, size_t count);
int memcmp(const void *a, const void *b, size_t n);
int bcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
void *memscan(void *s, int c, size_t n);
void *memchr_inv(const void *s, int c, size_t n);
// The number of set bits in the `bytes` bytes at ptr.
size_t memweight(const void *ptr, size_t bytes);

// Plain strings.
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strstr(const char *s, const char *find);
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t n);
char *strcat(char *dst, const char *src);
char *strncat(char *dst, const char *src, size_t n);
char *stpcpy(char *dst, const char *src);
char *strrchr(const char *s, int c);
char *strnchr(const char *s, size_t n, int c);
char *strchrnul(const char *s, int c);
char *strnstr(const char *hay, const char *needle, size_t n);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *s, const char *set);
char *strsep(char **s, const char *delims);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t n);
char *skip_spaces(const char *s);
char *strim(char *s);
char *strreplace(char *s, char old, char replacement);
bool sysfs_streq(const char *a, const char *b);
int __sysfs_match_string(const char *const *array, size_t n, const char *s);
int match_string(const char *const *array, size_t n, const char *s);

// Bounded copies.
size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t size);
ssize_t strscpy(char *dst, const char *src, size_t size);
ssize_t strscpy_pad(char *dst, const char *src, size_t size);

// End of a fortified copy whose bounds test failed: never returns.
void fortify_panic(const char *name) __noreturn __cold;
}

// First c within the first n bytes; else the NUL when one comes first;
// else s + n.  Used by the bitmap list parser.
char *strnchr_or_end(const char *s, size_t n, int c);

// Index of the entry of a fixed array that sysfs_streq() matches, or -EINVAL.
#define sysfs_match_string(_a, _s) __sysfs_match_string(_a, ARRAY_SIZE(_a), _s)

// Copies and fills of a size known at compile time are expanded inline by
// the compiler; all others call the routines above.  (The kernel is built
// freestanding, so without this the compiler would never inline them.)
#define memcpy(d, s, n) \
  (__builtin_constant_p(n) ? __builtin_memcpy((d), (s), (n)) : memcpy((d), (s), (n)))
#define memset(s, c, n) \
  (__builtin_constant_p(n) ? __builtin_memset((s), (c), (n)) : memset((s), (c), (n)))

// Clears a buffer holding a secret; the compiler may not drop the stores.
static inline void memzero_explicit(void *s, size_t n) {
  memset(s, 0, n);
  __asm__ __volatile__("" : : "r"(s) : "memory");
}
