// Formatted strings in memory from the general allocator.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/mm_util.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

// Formats twice: once to measure, once to fill the exact-size buffer.  The
// two passes disagree only when an argument changed in between; the text
// is then cut to the first length and the mismatch is reported.
char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap) {
  va_list aq;
  va_copy(aq, ap);
  int first = vsnprintf(nullptr, 0, fmt, aq);
  va_end(aq);
  if (first < 0) return nullptr;
  char *p = (char *)__kmalloc_track_caller((size_t)first + 1, gfp, (unsigned long)__builtin_return_address(0));
  if (!p) return nullptr;
  int second = vsnprintf(p, (size_t)first + 1, fmt, ap);
  WARN(second != first, "different return values (%u and %u) from vsnprintf(\"%s\", ...)",
       first, second, fmt);
  return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *p = kvasprintf(gfp, fmt, ap);
  va_end(ap);
  return p;
}

// Read-only text is not copied when nothing is to be formatted: a format
// without "%" is the result itself, and "%s" is its argument.  Free the
// result with kfree_const().
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap) {
  if (!strchr(fmt, '%')) return kstrdup_const(fmt, gfp);
  if (!strcmp(fmt, "%s")) {
    va_list aq;
    va_copy(aq, ap);
    const char *s = va_arg(aq, const char *);
    va_end(aq);
    return kstrdup_const(s, gfp);
  }
  return kvasprintf(gfp, fmt, ap);
}
