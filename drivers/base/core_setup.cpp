// Device model: the start-up step of the first task, in its smallest form.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; "devices", "bus", "class", "firmware", the platform bus and CPU devices come later.
void __init driver_core_setup(void) {}
