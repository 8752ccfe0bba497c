// Library start-up steps, in their smallest form.
#include "nolvo/kernel.h"
#include "../startup/boot_services.h"

// Smallest form: nothing; the "radix_tree_node" cache and "lib/radix:dead" come with radix trees.
__weak void __init radix_tree_cache_setup(void) {}
