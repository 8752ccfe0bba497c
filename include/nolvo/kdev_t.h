// Device numbers inside the kernel: a 12-bit major above a 20-bit minor.
#pragma once

#include "nolvo/types.h"

#define MINORBITS 20
#define MINORMASK ((1u << MINORBITS) - 1)

static constexpr inline dev_t MKDEV(unsigned int major, unsigned int minor) {
  return ((dev_t)major << MINORBITS) | (minor & MINORMASK);
}
static constexpr inline unsigned int MAJOR(dev_t dev) { return dev >> MINORBITS; }
static constexpr inline unsigned int MINOR(dev_t dev) { return dev & MINORMASK; }
