// Parsing a textual Ethernet address.
#pragma once

#include "nolvo/types.h"

// "hh:hh:hh:hh:hh:hh" (either case; text after the 17 characters is
// ignored): true and the six bytes, or false.
bool mac_pton(const char *s, u8 *mac);
