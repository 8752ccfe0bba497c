// The out-of-memory paths address spaces reach, in their smallest form
// until the OOM killer exists.
#include "nolvo/mm.h"

// Smallest form: there is no OOM killer yet; the fault is retried on return.
void oom_from_page_fault(void) {}

// Smallest form: no address space is ever chosen as a victim, so there is nothing to reap.
bool oom_reap_address_space(struct mm_struct *mm) {
  (void)mm;
  return true;
}
