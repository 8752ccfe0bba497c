// Bring-up placeholder: replaced by the full formatting engine.
#include <nolvo/kernel.h>

static char *put_num(char *p, char *end, unsigned long long v, int base, int width, char pad, bool neg) {
  char tmp[24]; int n = 0;
  do { tmp[n++] = "0123456789abcdef"[v % base]; v /= base; } while (v);
  if (neg) tmp[n++] = '-';
  while (n < width) { if (p < end) *p = pad; p++; width--; }
  while (n) { if (p < end) *p = tmp[--n]; p++; }
  return p;
}

extern "C" int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) {
  char *p = buf, *end = buf + size;
  for (; *fmt; fmt++) {
    if (*fmt != '%') { if (p < end) *p = *fmt; p++; continue; }
    fmt++;
    char pad = ' '; int width = 0; int lng = 0;
    if (*fmt == '0') { pad = '0'; fmt++; }
    while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
    while (*fmt == 'l' || *fmt == 'z') { if (*fmt == 'l') lng++; fmt++; }
    switch (*fmt) {
    case 'd': case 'i': {
      long long v = lng == 2 ? va_arg(ap, long long) : va_arg(ap, int);
      p = put_num(p, end, v < 0 ? -(unsigned long long)v : v, 10, width, pad, v < 0); break; }
    case 'u': case 'x': case 'o': {
      unsigned long long v = lng == 2 ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned);
      p = put_num(p, end, v, *fmt == 'u' ? 10 : *fmt == 'x' ? 16 : 8, width, pad, false); break; }
    case 'p': p = put_num(p, end, (unsigned long)va_arg(ap, void *), 16, 8, '0', false); break;
    case 'c': if (p < end) *p = (char)va_arg(ap, int); p++; break;
    case 's': { const char *s = va_arg(ap, const char *); if (!s) s = "(null)";
      while (*s) { if (p < end) *p = *s; p++; s++; } break; }
    default: if (p < end) *p = *fmt; p++; break;
    }
  }
  if (size) { if (p < end) *p = 0; else end[-1] = 0; }
  return p - buf;
}
extern "C" int snprintf(char *b, size_t s, const char *f, ...) { va_list a; va_start(a, f); int r = vsnprintf(b, s, f, a); va_end(a); return r; }
extern "C" int vscnprintf(char *b, size_t s, const char *f, va_list a) { int r = vsnprintf(b, s, f, a); if (!s) return 0; return r < (int)s ? r : (int)s - 1; }
extern "C" int scnprintf(char *b, size_t s, const char *f, ...) { va_list a; va_start(a, f); int r = vscnprintf(b, s, f, a); va_end(a); return r; }
extern "C" int vsprintf(char *b, const char *f, va_list a) { return vsnprintf(b, INT_MAX, f, a); }
extern "C" int sprintf(char *b, const char *f, ...) { va_list a; va_start(a, f); int r = vsprintf(b, f, a); va_end(a); return r; }
