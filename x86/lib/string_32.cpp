// x86-32 string and memory routines on the processor's string instructions
// (repeated move, store, scan and compare).  The direction flag is clear on
// entry to every routine and is clear again when each returns.
#include "nolvo/string.h"

// These files define the routines the header maps onto compiler built-ins.
#undef memcpy
#undef memset

namespace {

__always_inline u32 load32(const u8 *p) {
  u32 v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
__always_inline void store32(u8 *p, u32 v) { __builtin_memcpy(p, &v, 4); }
__always_inline u16 load16(const u8 *p) {
  u16 v;
  __builtin_memcpy(&v, p, 2);
  return v;
}
__always_inline void store16(u8 *p, u16 v) { __builtin_memcpy(p, &v, 2); }

// Moves fewer than 16 bytes with overlapping head and tail accesses of the
// widest size that fits.  Every load is done before the first store, so the
// areas may overlap either way.
__always_inline void move_short(u8 *d, const u8 *s, size_t n) {
  if (n >= 8) {
    u32 a = load32(s), b = load32(s + 4), c = load32(s + n - 8), e = load32(s + n - 4);
    store32(d, a);
    store32(d + 4, b);
    store32(d + n - 8, c);
    store32(d + n - 4, e);
  } else if (n >= 4) {
    u32 a = load32(s), b = load32(s + n - 4);
    store32(d, a);
    store32(d + n - 4, b);
  } else if (n >= 2) {
    u16 a = load16(s), b = load16(s + n - 2);
    store16(d, a);
    store16(d + n - 2, b);
  } else if (n) {
    *d = *s;
  }
}

// From this size on, and when both addresses share their low 8 bits, the
// repeated word move beats the 16-byte loop.
constexpr size_t MEMMOVE_REP_MIN = 680;

} // namespace

extern "C" {

void *memcpy(void *to, const void *from, size_t n) {
  int d0, d1, d2;
  asm volatile("rep movsl\n\t"
               "movl %4, %%ecx\n\t"
               "andl $3, %%ecx\n\t"
               "jz 1f\n\t"
               "rep movsb\n"
               "1:"
               : "=&c"(d0), "=&D"(d1), "=&S"(d2)
               : "0"(n / 4), "g"(n), "1"(to), "2"(from)
               : "memory", "cc");
  return to;
}

void *memmove(void *dest, const void *src, size_t n) {
  u8 *d = (u8 *)dest;
  const u8 *s = (const u8 *)src;

  if (n < 16) {
    move_short(d, s, n);
    return dest;
  }
  bool rep = n >= MEMMOVE_REP_MIN && (((uintptr_t)s ^ (uintptr_t)d) & 0xff) == 0;

  if (s >= d) {
    // Forward.  Every store lands below the bytes still to be loaded.
    if (rep) {
      // The block move covers the n/4 words; the last word, loaded before
      // the move can overwrite it, covers the n mod 4 tail.
      u32 tail = load32(s + n - 4);
      int d0, d1, d2;
      asm volatile("rep movsl"
                   : "=&c"(d0), "=&D"(d1), "=&S"(d2)
                   : "0"(n / 4), "1"(d), "2"(s)
                   : "memory");
      store32(d + n - 4, tail);
      return dest;
    }
    while (n >= 16) {
      u32 a = load32(s), b = load32(s + 4);
      store32(d, a);
      store32(d + 4, b);
      a = load32(s + 8);
      b = load32(s + 12);
      store32(d + 8, a);
      store32(d + 12, b);
      s += 16;
      d += 16;
      n -= 16;
    }
    move_short(d, s, n);
  } else {
    // Backward.  Every store lands above the bytes still to be loaded.
    if (rep) {
      // The block move runs downward from the last word; the first word,
      // loaded beforehand, covers the n mod 4 head.
      u32 head = load32(s);
      int d0, d1, d2;
      asm volatile("std\n\t"
                   "rep movsl\n\t"
                   "cld"
                   : "=&c"(d0), "=&D"(d1), "=&S"(d2)
                   : "0"(n / 4), "1"(d + n - 4), "2"(s + n - 4)
                   : "memory", "cc");
      store32(d, head);
      return dest;
    }
    while (n >= 16) {
      n -= 16;
      u32 a = load32(s + n + 12), b = load32(s + n + 8);
      store32(d + n + 12, a);
      store32(d + n + 8, b);
      a = load32(s + n + 4);
      b = load32(s + n);
      store32(d + n + 4, a);
      store32(d + n, b);
    }
    move_short(d, s, n);
  }
  return dest;
}

// The byte is spread over a word: n / 4 words go with a repeated word
// store, the n mod 4 remaining bytes with a repeated byte store (a repeated
// store of single bytes costs four times the steps).
void *memset(void *s, int c, size_t n) {
  int d0, d1;
  asm volatile("rep stosl\n\t"
               "movl %4, %%ecx\n\t"
               "andl $3, %%ecx\n\t"
               "jz 1f\n\t"
               "rep stosb\n"
               "1:"
               : "=&c"(d0), "=&D"(d1)
               : "a"((u32)(u8)c * 0x01010101u), "0"(n / 4), "g"(n), "1"(s)
               : "memory", "cc");
  return s;
}

int memcmp(const void *a, const void *b, size_t n) {
  const u8 *p = (const u8 *)a, *q = (const u8 *)b;
  bool equal;
  if (!n) return 0;
  asm volatile("repe cmpsb"
               : "+S"(p), "+D"(q), "+c"(n), "=@ccz"(equal)
               :
               : "memory");
  if (equal) return 0;
  return (int)p[-1] - (int)q[-1];
}

// bcmp is the same routine as memcmp.
int bcmp(const void *a, const void *b, size_t n) __attribute__((alias("memcmp")));

void *memchr(const void *s, int c, size_t n) {
  const u8 *p = (const u8 *)s;
  bool found;
  if (!n) return nullptr;
  asm volatile("repne scasb"
               : "+D"(p), "+c"(n), "=@ccz"(found)
               : "a"(c)
               : "memory");
  return found ? (void *)(p - 1) : nullptr;
}

void *memscan(void *s, int c, size_t n) {
  u8 *p = (u8 *)s;
  bool found;
  if (!n) return s;
  asm volatile("repne scasb"
               : "+D"(p), "+c"(n), "=@ccz"(found)
               : "a"(c)
               : "memory");
  return found ? p - 1 : p;
}

size_t strlen(const char *s) {
  int d0;
  size_t left;
  asm volatile("repne scasb"
               : "=c"(left), "=&D"(d0)
               : "1"(s), "a"(0), "0"(0xffffffffu)
               : "memory", "cc");
  return ~left - 1;
}

size_t strnlen(const char *s, size_t max) {
  size_t left = max;
  const char *p = s;
  bool found;
  if (!max) return 0;
  asm volatile("repne scasb"
               : "+c"(left), "+D"(p), "=@ccz"(found)
               : "a"(0)
               : "memory");
  return found ? max - left - 1 : max;
}

char *strcpy(char *dest, const char *src) {
  int d0, d1, d2;
  asm volatile("1:\tlodsb\n\t"
               "stosb\n\t"
               "testb %%al, %%al\n\t"
               "jne 1b"
               : "=&S"(d0), "=&D"(d1), "=&a"(d2)
               : "0"(src), "1"(dest)
               : "memory", "cc");
  return dest;
}

// Copies up to the NUL or n bytes; after an early NUL the rest of the n
// bytes are filled with NULs by the repeated store.
char *strncpy(char *dest, const char *src, size_t n) {
  int d0, d1, d2, d3;
  asm volatile("1:\tsubl $1, %2\n\t"
               "jb 2f\n\t"
               "lodsb\n\t"
               "stosb\n\t"
               "testb %%al, %%al\n\t"
               "jne 1b\n\t"
               "rep stosb\n"
               "2:"
               : "=&S"(d0), "=&D"(d1), "=&c"(d2), "=&a"(d3)
               : "0"(src), "1"(dest), "2"(n)
               : "memory", "cc");
  return dest;
}

char *strcat(char *dest, const char *src) {
  int d0, d1, d2, d3;
  asm volatile("repne scasb\n\t"
               "decl %1\n"
               "1:\tlodsb\n\t"
               "stosb\n\t"
               "testb %%al, %%al\n\t"
               "jne 1b"
               : "=&S"(d0), "=&D"(d1), "=&a"(d2), "=&c"(d3)
               : "0"(src), "1"(dest), "2"(0), "3"(0xffffffffu)
               : "memory", "cc");
  return dest;
}

char *strncat(char *dest, const char *src, size_t n) {
  int d0, d1, d2, d3;
  asm volatile("repne scasb\n\t"
               "decl %1\n\t"
               "movl %8, %3\n"
               "1:\tsubl $1, %3\n\t"
               "jb 2f\n\t"
               "lodsb\n\t"
               "stosb\n\t"
               "testb %%al, %%al\n\t"
               "jne 1b\n\t"
               "jmp 3f\n"
               "2:\txorl %2, %2\n\t"
               "stosb\n"
               "3:"
               : "=&S"(d0), "=&D"(d1), "=&a"(d2), "=&c"(d3)
               : "0"(src), "1"(dest), "2"(0), "3"(0xffffffffu), "g"(n)
               : "memory", "cc");
  return dest;
}

// The result is exactly -1, 0 or 1: the borrow of the failed compare
// gives -1 or 0, and the low bit is then set.
int strcmp(const char *a, const char *b) {
  int res, d0, d1;
  asm volatile("1:\tlodsb\n\t"
               "scasb\n\t"
               "jne 2f\n\t"
               "testb %%al, %%al\n\t"
               "jne 1b\n\t"
               "xorl %%eax, %%eax\n\t"
               "jmp 3f\n"
               "2:\tsbbl %%eax, %%eax\n\t"
               "orb $1, %%al\n"
               "3:"
               : "=a"(res), "=&S"(d0), "=&D"(d1)
               : "1"(a), "2"(b)
               : "memory", "cc");
  return res;
}

int strncmp(const char *a, const char *b, size_t n) {
  int res, d0, d1, d2;
  asm volatile("1:\tsubl $1, %3\n\t"
               "jb 2f\n\t"
               "lodsb\n\t"
               "scasb\n\t"
               "jne 3f\n\t"
               "testb %%al, %%al\n\t"
               "jne 1b\n"
               "2:\txorl %%eax, %%eax\n\t"
               "jmp 4f\n"
               "3:\tsbbl %%eax, %%eax\n\t"
               "orb $1, %%al\n"
               "4:"
               : "=a"(res), "=&S"(d0), "=&D"(d1), "=&c"(d2)
               : "1"(a), "2"(b), "3"(n)
               : "memory", "cc");
  return res;
}

char *strchr(const char *s, int c) {
  int d0;
  char *res;
  asm volatile("movb %%al, %%ah\n"
               "1:\tlodsb\n\t"
               "cmpb %%ah, %%al\n\t"
               "je 2f\n\t"
               "testb %%al, %%al\n\t"
               "jne 1b\n\t"
               "movl $1, %1\n"
               "2:\tmovl %1, %0\n\t"
               "decl %0"
               : "=a"(res), "=&S"(d0)
               : "1"(s), "0"(c)
               : "memory", "cc");
  return res;
}

// Compares the needle at each position with a repeated compare.  The
// compare stops at the first difference, and hay's NUL differs from every
// needle byte, so nothing past hay's terminator is read.
char *strstr(const char *hay, const char *needle) {
  size_t len = strlen(needle);
  if (!len) return (char *)hay;
  for (;; hay++) {
    const char *p = hay, *q = needle;
    size_t left = len;
    bool equal;
    asm volatile("repe cmpsb"
                 : "+S"(p), "+D"(q), "+c"(left), "=@ccz"(equal)
                 :
                 : "memory");
    if (equal) return (char *)hay;
    if (!*hay) return nullptr;
  }
}

} // extern "C"
