// Decoding of the processor signature (CPUID leaf 1 EAX): stepping bits 0-3,
// model bits 4-7, family bits 8-11, extended model bits 16-19, extended
// family bits 20-27.
#pragma once

#include "nolvo/compiler.h"

extern "C" {
// Family bits, plus the extended family when they are 0xf.
unsigned int x86_family(unsigned int sig);
// Model bits, plus the extended model << 4 when the base family is 6 or more.
unsigned int x86_model(unsigned int sig);
// Stepping bits.
unsigned int x86_stepping(unsigned int sig);
}
