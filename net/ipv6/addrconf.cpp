// Per-device IPv6 state and the device events.
#include "net/addrconf.h"

int addrconf_module_init(void) { return 0; }
