// The random pool's boot seeding and the processor's random source, in their smallest forms.
#include "nolvo/kernel.h"
#include "nolvo/random.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing is mixed; the early generator of lib/random_early.cpp serves requests meanwhile.
void __init random_pool_boot_seed(const char *cmdline) {}

// Smallest form: nothing is mixed; the early generator does not take input.
void add_device_randomness(const void *buf, size_t n) {}
// Smallest form: the processor's random instruction is left to the random driver; no bytes, so %p keeps printing "(ptrval)".
size_t random_fill_from_arch(void *buf, size_t count) { return 0; }
