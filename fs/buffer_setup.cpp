// Buffer heads: the start-up step, in its smallest form.
#include "nolvo/kernel.h"
#include "../startup/boot_services.h"

// Smallest form: nothing; the "buffer_head" cache and "fs/buffer:dead" come with buffer heads.
void __init buffer_head_cache_setup(void) {}
