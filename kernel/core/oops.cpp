// The generic side of an oops, smallest form: no pause-on-oops handshake and no log dumpers yet.
#include "nolvo/kernel.h"
#include "nolvo/oops.h"

void oops_start(void) {}

void oops_finish(void) { printk(KERN_WARNING "---[ end trace %016llx ]---\n", 0ULL); }

bool oops_printing_allowed(void) { return true; }
