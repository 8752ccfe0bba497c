// The random pool's boot seeding, in its smallest form.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing is mixed; the early generator of lib/random_early.cpp serves requests meanwhile.
void __init random_pool_boot_seed(const char *cmdline) {}
