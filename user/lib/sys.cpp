// The runtime's string helpers and the one-write print.
#include "sys.h"

namespace sys {

size_t strlen(const char *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

int strcmp(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return (unsigned char)*a - (unsigned char)*b;
}

long parse_long(const char *s) {
  bool neg = *s == '-';
  if (neg) s++;
  long v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  return neg ? -v : v;
}

int run_child(int (*fn)(void *), void *arg) {
  long pid = fork();
  if (pid == 0) exit(fn(arg));
  int status = -1;
  if (pid < 0 || wait4(pid, &status, 0) != pid) return -1;
  return status;
}

long print(const char *text) { return write(1, text, strlen(text)); }

long long now_us() {
  struct {
    long sec, usec;
  } tv;
  call(78, (long)&tv, 0);
  return (long long)tv.sec * 1000000 + tv.usec;
}

}  // namespace sys

extern "C" void *memset(void *dst, int c, size_t n) {
  unsigned char *d = (unsigned char *)dst;
  while (n--) *d++ = (unsigned char)c;
  return dst;
}
