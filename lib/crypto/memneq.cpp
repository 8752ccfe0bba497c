// Constant-time comparison: the differences of all words and bytes are
// OR-ed together with no early exit.
#include "crypto/algapi.h"

#include "nolvo/string.h"

unsigned long __crypto_memneq(const void *a, const void *b, size_t size) {
  const u8 *p = (const u8 *)a, *q = (const u8 *)b;
  unsigned long neq = 0;
  if (size == 16) {
    for (int i = 0; i < 4; i++) {
      u32 x, y;
      memcpy(&x, p + 4 * i, 4);
      memcpy(&y, q + 4 * i, 4);
      neq |= x ^ y;
    }
    return neq;
  }
  for (; size >= sizeof(unsigned long); size -= sizeof(unsigned long), p += sizeof(unsigned long), q += sizeof(unsigned long)) {
    unsigned long x, y;
    memcpy(&x, p, sizeof(x));
    memcpy(&y, q, sizeof(y));
    neq |= x ^ y;
  }
  while (size--) neq |= (unsigned long)(*p++ ^ *q++);
  return neq;
}
