// User-mode helpers: the enable step of start-up, in its smallest form.
#include "nolvo/kernel.h"
#include "../startup/boot_services.h"

namespace {
int helper_disable_depth = 1;  // helpers start disabled
} // namespace

// Smallest form: records the depth; waking the waiters comes with the helpers themselves.
void helper_set_disable_depth(int depth) { helper_disable_depth = depth; }
