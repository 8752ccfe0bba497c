// The shared-memory filesystem, in its smallest form until it exists.
#include "nolvo/pagemap.h"

// Smallest form: no shared-memory file exists yet, so no mapping is one.
bool shmem_mapping(struct address_space *mapping) {
  (void)mapping;
  return false;
}
