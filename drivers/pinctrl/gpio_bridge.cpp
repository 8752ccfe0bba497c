// What the pin-control core asks of the GPIO library: the chip that holds a
// global GPIO number.
#include "nolvo/kernel.h"
#include "core.h"

// Smallest form: the GPIO library's chips come with its chip registration; until then no GPIO number has a chip.
bool pinctrl_gpio_chip_of(unsigned int, struct pinctrl_gpio_chip_info *) { return false; }
