// Restarting, halting and powering off the machine.
#pragma once

#include "nolvo/compiler.h"

// Restarts the machine at once: no notifiers, no device shutdown.  For
// panic and other paths that cannot go through an orderly restart.
void __noreturn emergency_restart(void);

// The platform's immediate restart: tries its reset methods until one works.
void __noreturn reboot_ops_emergency_restart(void);

// The platform's power-off: the preparation, then the step that ends the
// machine (null when no method is known).
extern void (*pm_power_off_prepare)(void);
extern void (*pm_power_off)(void);
