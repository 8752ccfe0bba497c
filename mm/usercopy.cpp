// The user-copy object check.
#include "nolvo/uaccess.h"

// Smallest form: accepts every buffer; the heap, stack and kernel-text checks come with the slab allocator.
__weak void __check_object_size(const void *ptr, unsigned long n, bool to_user) {}
