// Page migration, in its smallest form until migration exists.
#include "nolvo/swapops.h"

// Smallest form: no page is ever migrated, so no migration entry can be waited for; the access faults again.
void migration_entry_wait_on_pte(struct mm_struct *mm, pte_t *dir_entry, unsigned long address) {
  (void)mm;
  (void)dir_entry;
  (void)address;
}
