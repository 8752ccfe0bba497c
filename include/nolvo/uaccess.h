// User-space access: every read or write of user memory by the kernel goes
// through these routines.
//
// Copy and clear routines return the number of bytes NOT done (0 when
// complete); single-value routines return 0 or -EFAULT and give a zero
// value on failure.  A bad range never reaches memory; a fault part-way
// reports what was left.
#pragma once

#include "nolvo/types.h"
#include "nolvo/x86/uaccess.h"

// The size check of every copy between user space (or an iterator) and a
// kernel object whose size the compiler knows: true when count bytes fit
// the object; otherwise the warning "Buffer overflow detected (%d < %lu)!"
// (object size, count) and false, and the caller copies nothing.
void copy_overflow(int size, unsigned long count);
__attribute__((always_inline)) inline bool check_copy_size(const void *addr, unsigned long count) {
  unsigned long size = __builtin_object_size(addr, 0);
  if (__builtin_expect(size != (unsigned long)-1 && size < count, 0)) {
    copy_overflow((int)size, count);
    return false;
  }
  return true;
}

// The copies themselves, without the size check.
unsigned long copy_from_user_unchecked(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user_unchecked(void __user *to, const void *from, unsigned long n);

// Copies n bytes from user space.  Returns the bytes not copied; the
// uncopied tail of the destination is zero-filled, so a caller that ignores
// the result never sees stale kernel data.  A copy that would overrun the
// destination copies nothing and returns n.
__attribute__((always_inline)) inline unsigned long _copy_from_user(void *to, const void __user *from,
                                                                    unsigned long n) {
  return check_copy_size(to, n) ? copy_from_user_unchecked(to, from, n) : n;
}
// Copies n bytes to user space.  Returns the bytes not copied; a copy that
// would read past the source copies nothing and returns n.
__attribute__((always_inline)) inline unsigned long _copy_to_user(void __user *to, const void *from,
                                                                  unsigned long n) {
  return check_copy_size(from, n) ? copy_to_user_unchecked(to, from, n) : n;
}
// 1 when all size bytes at from are zero, 0 when one is not, -EFAULT on a
// bad range or a fault.  Size 0 gives 1.
int check_zeroed_user(const void __user *from, size_t size);

// Copies a terminated user string of at most count bytes into dst.
// Returns its length without the terminator; count when no zero byte lies
// in the first count bytes (dst is then not terminated); 0 when count <= 0;
// -EFAULT on a bad address or a fault.  Up to 3 zero bytes may be written
// after the terminator, always inside the first count bytes of dst.
long strncpy_from_user(char *dst, const char __user *src, long count);
// Length of a user string INCLUDING its terminator; count + 1 when no zero
// byte lies in the first count bytes; 0 on a bad address, a fault or
// count <= 0.
long strnlen_user(const char __user *src, long count);

// Hardened-copy check of a kernel buffer of n bytes that a user copy reads
// (to_user) or writes: stops the kernel when it is not a valid single
// object.  The user-copy routines run it on their kernel side.
void __check_object_size(const void *ptr, unsigned long n, bool to_user);

// User copies that never sleep and never handle a fault (any context): 0,
// or -EFAULT for a bad range or a missing page.
long copy_from_user_nofault(void *dst, const void __user *src, size_t size);
long copy_to_user_nofault(void __user *dst, const void *src, size_t size);
