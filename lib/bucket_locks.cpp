// Bucket-lock arrays of hashed structures.
#include "nolvo/spinlock.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *locks_mask, size_t max_size, unsigned int cpu_mult,
                             unsigned int gfp, const char *name, void *key) {
  (void)gfp;
  (void)name;
  (void)key;
  // One processor: cpu_mult locks per processor is cpu_mult locks.
  size_t size = cpu_mult ? min((size_t)cpu_mult, max_size) : max_size;
  *locks = nullptr;
  *locks_mask = (unsigned int)size - 1;
  return 0;
}

void free_bucket_spinlocks(spinlock_t *locks) { kvfree(locks); }
