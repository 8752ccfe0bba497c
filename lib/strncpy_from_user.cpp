// Copies a terminated string from user space, four bytes at a time.
#include "nolvo/kernel.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

constexpr u32 ones = 0x01010101u;
constexpr u32 highs = 0x80808080u;

// Non-zero when the word holds a zero byte; the lowest set bit is in the
// first (lowest-addressed) zero byte.
constexpr u32 zero_byte_mask(u32 w) { return (w - ones) & ~w & highs; }
constexpr unsigned int first_zero_byte(u32 mask) { return (unsigned int)__builtin_ctz(mask) / 8; }

} // namespace

long strncpy_from_user(char *dst, const char __user *src, long count) {
  if (count <= 0) return 0;
  unsigned long addr = (unsigned long)src;
  if (addr >= USER_SPACE_LIMIT) return -EFAULT;
  unsigned long max = USER_SPACE_LIMIT - addr;
  if (max > (unsigned long)count) max = (unsigned long)count;
  __check_object_size(dst, (unsigned long)count, false);
  if (!user_access_begin(src, max)) return -EFAULT;

  unsigned long res = 0;
  // Whole words while they fit in the limit.  The source need not be
  // aligned, so a word may reach into an unmapped page that the string
  // does not: on a fault the bytes are read one at a time from the same
  // position.
  while (max > 3) {
    u32 w;
    if (user_load_u32(&w, src + res)) break;
    u32 zero = zero_byte_mask(w);
    if (zero) {
      unsigned int at = first_zero_byte(zero);
      w &= at ? ~0u >> (32 - 8 * at) : 0;  // the string's bytes, then zeros
      memcpy(dst + res, &w, 4);
      user_access_end();
      return (long)(res + at);
    }
    memcpy(dst + res, &w, 4);
    res += 4;
    max -= 4;
  }
  while (max) {
    u8 c;
    if (user_load_u8(&c, src + res)) {
      user_access_end();
      return -EFAULT;
    }
    dst[res] = (char)c;
    if (!c) {
      user_access_end();
      return (long)res;
    }
    res++;
    max--;
  }
  user_access_end();
  // No terminator: the caller's limit, or the end of user space, which
  // leaves the string unterminated in user memory.
  if (res >= (unsigned long)count) return (long)res;
  return -EFAULT;
}
