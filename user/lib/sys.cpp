// The runtime's string helpers and the one-write print.
#include "sys.h"

namespace sys {

size_t strlen(const char *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

long print(const char *text) { return write(1, text, strlen(text)); }

}  // namespace sys
