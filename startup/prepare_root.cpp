// Root filesystem preparation, in its smallest form.
#include "nolvo/kernel.h"
#include "boot_services.h"

// Smallest form: nothing; waiting for the root device and mounting it come with the root-device code.
void __init prepare_root(void) {}
