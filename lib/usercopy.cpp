// The generic user-copy wrappers: range check, copy, and the zero-fill of
// whatever a copy from user space could not fill.
#include "nolvo/bug.h"
#include "nolvo/kernel.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

unsigned long copy_from_user_unchecked(void *to, const void __user *from, unsigned long n) {
  unsigned long left = n;
  // A refused copy still zero-fills the destination: it is checked first.
  __check_object_size(to, n, false);
  if (likely(access_ok(from, n))) left = __copy_user_ll(to, from, n);
  // A caller that ignores the result must not see stale kernel data.
  if (unlikely(left)) memset((char *)to + (n - left), 0, left);
  return left;
}

unsigned long copy_to_user_unchecked(void __user *to, const void *from, unsigned long n) {
  if (unlikely(!access_ok(to, n))) return n;
  __check_object_size(from, n, true);
  return __copy_user_ll(to, from, n);
}

void copy_overflow(int size, unsigned long count) {
  WARN(1, "Buffer overflow detected (%d < %lu)!\n", size, count);
}

// Reads the aligned words that hold [from, from + size): the bytes of the
// first word before `from` and those of the last word after the end are
// masked off, so no aligned word wholly outside the range is read.
int check_zeroed_user(const void __user *from, size_t size) {
  if (!size) return 1;
  // The end of the range is the same whether counted from `from` or from
  // the aligned base, so this also checks the widened range.
  if (!access_ok(from, size)) return -EFAULT;
  unsigned long align = (unsigned long)from & 3;
  const u32 __user *p = (const u32 __user *)((unsigned long)from - align);
  size += align;

  u32 val;
  if (!user_access_begin(p, size)) return -EFAULT;
  if (user_load_u32(&val, p)) goto fault;
  val &= ~0u << (8 * align);  // the bytes before `from`
  while (size > 4) {
    if (val) goto done;
    p++;
    if (user_load_u32(&val, p)) goto fault;
    size -= 4;
  }
  if (size < 4) val &= ~(~0u << (8 * size));  // the bytes after the end
done:
  user_access_end();
  return val == 0;
fault:
  user_access_end();
  return -EFAULT;
}
