// Bring-up placeholder: replaced by the full string library.
#include <nolvo/string.h>

extern "C" {
void *memcpy(void *dst, const void *src, size_t n) {
  char *d = (char *)dst; const char *s = (const char *)src;
  while (n--) *d++ = *s++;
  return dst;
}
void *memmove(void *dst, const void *src, size_t n) {
  char *d = (char *)dst; const char *s = (const char *)src;
  if (d < s) while (n--) *d++ = *s++;
  else { d += n; s += n; while (n--) *--d = *--s; }
  return dst;
}
void *memset(void *p, int c, size_t n) { char *d = (char *)p; while (n--) *d++ = (char)c; return p; }
int memcmp(const void *a, const void *b, size_t n) {
  const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
  for (; n; n--, x++, y++) if (*x != *y) return *x - *y;
  return 0;
}
size_t strlen(const char *s) { const char *p = s; while (*p) p++; return p - s; }
size_t strnlen(const char *s, size_t max) { size_t n = 0; while (n < max && s[n]) n++; return n; }
int strcmp(const char *a, const char *b) {
  while (*a && *a == *b) { a++; b++; }
  return (unsigned char)*a - (unsigned char)*b;
}
int strncmp(const char *a, const char *b, size_t n) {
  for (; n; n--, a++, b++) { if (*a != *b) return (unsigned char)*a - (unsigned char)*b; if (!*a) break; }
  return 0;
}
char *strchr(const char *s, int c) { for (;; s++) { if (*s == (char)c) return (char *)s; if (!*s) return nullptr; } }
char *strstr(const char *s, const char *f) {
  size_t l = strlen(f);
  for (; *s; s++) if (!strncmp(s, f, l)) return (char *)s;
  return l ? nullptr : (char *)s;
}
char *strcpy(char *d, const char *s) { char *r = d; while ((*d++ = *s++)) ; return r; }
ssize_t strscpy(char *d, const char *s, size_t n) {
  size_t i;
  if (!n) return -7;
  for (i = 0; i + 1 < n && s[i]; i++) d[i] = s[i];
  d[i] = 0;
  return s[i] ? -7 : (ssize_t)i;
}
}
