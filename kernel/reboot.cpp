// Reboot and power-off.  The reboot call, orderly restarts, the notifier
// chains and device shutdown come with the reboot service; the immediate
// restart that panic needs is here already.
#include "nolvo/kernel.h"
#include "nolvo/kmsg_dump.h"
#include "nolvo/reboot.h"

// The log dumpers save what they can, then the machine restarts at once.
void emergency_restart(void) {
  kmsg_dump_run(KMSG_DUMP_EMERG);
  reboot_ops_emergency_restart();
}
