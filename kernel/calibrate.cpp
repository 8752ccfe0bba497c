// Delay-loop calibration, in its smallest form.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "../startup/boot_services.h"

unsigned long lpj_from_timer;

// Smallest form: keeps the preset loops_per_jiffy; measuring against the tick comes with calibration.
void __init calibrate_delay(void) {}
