// The fallback settings of the firmware loader (its sysctls and the class's
// "timeout"), shared with its tests.
#pragma once

extern unsigned int force_sysfs_fallback;
extern unsigned int ignore_sysfs_fallback;
extern int timeout_seconds;
