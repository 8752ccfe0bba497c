// Cross-calls: a function run on a set of processors.
#pragma once

#include "nolvo/compiler.h"

// Runs fn(arg) with interrupts disabled on each processor of the mask
// (here: the one processor, when bit 0 is set); `wait` is for callers that
// need it done before the return, which it always is.
void on_each_cpu_mask(unsigned long mask, void (*fn)(void *arg), void *arg, bool wait);
