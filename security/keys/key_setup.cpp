// Keys: the start-up step, in its smallest form.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; the "key_jar" cache and the root user's quota record come with keys.
void __init key_cache_setup(void) {}
