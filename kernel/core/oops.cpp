// The generic side of an oops, smallest form: no pause-on-oops handshake yet.
#include "nolvo/kernel.h"
#include "nolvo/kmsg_dump.h"
#include "nolvo/oops.h"

void oops_start(void) {}

void oops_finish(void) {
  printk(KERN_WARNING "---[ end trace %016llx ]---\n", 0ULL);
  kmsg_dump_run(KMSG_DUMP_OOPS);
}

bool oops_printing_allowed(void) { return true; }
