// ACPI services other parts of the kernel call.
#pragma once

#include "nolvo/compiler.h"

// Records an ACPI non-volatile-storage region, to be saved across suspend:
// 0, or -ENOMEM.
int acpi_nvs_register(u64 start, u64 size);
