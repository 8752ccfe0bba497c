// Formatted strings in memory from the general allocator.
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap) {
  va_list aq;
  va_copy(aq, ap);
  int len = vsnprintf(nullptr, 0, fmt, aq);
  va_end(aq);
  if (len < 0) return nullptr;
  char *p = (char *)__kmalloc((size_t)len + 1, gfp);
  if (!p) return nullptr;
  vsnprintf(p, (size_t)len + 1, fmt, ap);
  return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *p = kvasprintf(gfp, fmt, ap);
  va_end(ap);
  return p;
}
