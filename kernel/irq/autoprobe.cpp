// Finding the interrupt line of a device that cannot say which it uses.
#include "nolvo/interrupt.h"

// Smallest form: no line is armed for detection until the probing of unassigned lines is built, so a probe finds no interrupt (0).
unsigned long probe_irq_on(void) { return 0; }
int probe_irq_off(unsigned long) { return 0; }
