// The tick counter: starts at INITIAL_JIFFIES; the tick that advances it is not there yet.
#include "nolvo/jiffies.h"

extern "C" {
__attribute__((aligned(8), used)) u64 jiffies_64 = INITIAL_JIFFIES;
}

// `jiffies` names the low word of `jiffies_64` (the machine is little-endian).
__asm__(".globl jiffies\n.set jiffies, jiffies_64");
