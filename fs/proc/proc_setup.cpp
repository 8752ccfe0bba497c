// Sysctl services the start-up sequence calls, in their smallest form.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; command-line sysctl words ("Setting sysctl args") come with the sysctl settings from the command line.
void sysctl_apply_cmdline(void) {}
