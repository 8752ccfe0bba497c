// /proc and sysctl services the start-up sequence calls, in their smallest form.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; the /proc root comes with the proc filesystem.
void __init proc_root_setup(void) {}

// Smallest form: nothing; command-line sysctl words ("Setting sysctl args") come with the sysctl tree.
void sysctl_apply_cmdline(void) {}
