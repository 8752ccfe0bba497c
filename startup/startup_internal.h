// Pieces of the start-up sequence that its tests reach.
#pragma once

#include "nolvo/compiler.h"

// Finds a boot-configuration trailer at the end of the RAM disk
// [start, end) and returns the disk's new end without it; end itself when
// there is no trailer or it does not fit in the disk.
unsigned long bootconfig_trailer_strip(unsigned long start, unsigned long end);
