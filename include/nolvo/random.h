// Random bytes for the kernel.
#pragma once

#include "nolvo/compiler.h"

// Fills buf with n random bytes.
void get_random_bytes(void *buf, size_t n);
// Mixes data into the pool without crediting entropy.
void add_device_randomness(const void *buf, size_t n);

// Fills buf with n bytes from the non-cryptographic generator.
void prandom_bytes(void *buf, size_t n);

// Fills buf from the processor's random instruction: the number of bytes
// obtained (the pointer-hash key at start-up).
size_t random_fill_from_arch(void *buf, size_t count);
