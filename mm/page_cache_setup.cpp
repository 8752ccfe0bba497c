// Page cache start-up, in its smallest form.
#include "nolvo/kernel.h"
#include "../startup/boot_services.h"

// Smallest form: nothing; the 256 page wait queues and the writeback states come with the page cache.
void __init page_cache_wait_setup(void) {}
