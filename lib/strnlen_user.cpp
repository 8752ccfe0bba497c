// The length of a user string, found four bytes at a time.
#include "nolvo/kernel.h"
#include "nolvo/uaccess.h"

namespace {

constexpr u32 ones = 0x01010101u;
constexpr u32 highs = 0x80808080u;

constexpr u32 zero_byte_mask(u32 w) { return (w - ones) & ~w & highs; }
constexpr unsigned int first_zero_byte(u32 mask) { return (unsigned int)__builtin_ctz(mask) / 8; }

} // namespace

// Reads aligned words only, so no read crosses into a page the string does
// not reach.  The bytes of the first word before `src` are forced non-zero;
// a zero byte past the limit of `count` bytes does not count as the end.
long strnlen_user(const char __user *src, long count) {
  if (count <= 0) return 0;
  unsigned long addr = (unsigned long)src;
  if (addr >= USER_SPACE_LIMIT) return 0;
  unsigned long max = USER_SPACE_LIMIT - addr;
  if (max > (unsigned long)count) max = (unsigned long)count;
  if (!user_access_begin(src, max)) return 0;

  unsigned long align = addr & 3;
  const u32 __user *p = (const u32 __user *)(addr - align);
  // Offset (from the aligned base) just past the last word that holds a
  // byte of the range: at least one word.
  unsigned long end = ((max + align - 5) & ~3ul) + 8;
  unsigned long off = 0;
  u32 w;
  if (user_load_u32(&w, p)) goto fault;
  w |= (1u << (8 * align)) - 1;
  for (;;) {
    u32 zero = zero_byte_mask(w);
    if (zero) {
      unsigned long len = off + first_zero_byte(zero) - align;  // bytes before the zero
      if (len < max) {
        user_access_end();
        return (long)(len + 1);
      }
      break;
    }
    off += 4;
    if (off >= end) break;
    if (user_load_u32(&w, p + off / 4)) goto fault;
  }
  user_access_end();
  // No terminator in range: too long for the caller's limit, or it runs
  // into the end of user space.
  if ((unsigned long)count <= max) return count + 1;
  return 0;
fault:
  user_access_end();
  return 0;
}
