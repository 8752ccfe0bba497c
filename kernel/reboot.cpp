// Reboot and power-off.  The reboot call, orderly restarts, the notifier
// chains and device shutdown come with the reboot service; the immediate
// restart that panic needs is here already.
#include "nolvo/kernel.h"
#include "nolvo/reboot.h"

// Smallest form: no log dumpers exist yet to run with reason "emergency"; restarts at once.
void emergency_restart(void) { reboot_ops_emergency_restart(); }
