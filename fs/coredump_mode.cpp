// The core-dump mode of address spaces.
#include "nolvo/kernel.h"
#include "nolvo/coredump.h"
#include "nolvo/mm.h"

int suid_dumpable = SUID_DUMP_DISABLE;

void mm_set_dumpable_mode(struct mm_struct *mm, int mode) {
  if (WARN_ON((unsigned int)mode > SUID_DUMP_ROOT)) return;
  unsigned long old = READ_ONCE(mm->state_flags), nv;
  do {
    nv = (old & ~MMF_DUMPABLE_MASK) | (unsigned long)mode;
  } while (!try_cmpxchg(&mm->state_flags, &old, nv));
}

int mm_dumpable_mode(const struct mm_struct *mm) { return (int)(READ_ONCE(mm->state_flags) & MMF_DUMPABLE_MASK); }
