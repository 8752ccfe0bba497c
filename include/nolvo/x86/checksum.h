// Internet checksum partial sums (RFC 1071 one's-complement arithmetic).
//
// Both routines return a 32-bit partial sum that is not folded to 16 bits;
// the caller folds and complements it for the protocol at hand.
#pragma once

#include "nolvo/compiler.h"

extern "C" {
// The partial sum of `len` bytes at `buff`, added to `sum`.  A length of 0
// or below returns `sum`.
u32 csum_partial(const void *buff, int len, u32 sum);

// Copies `len` bytes and returns their partial sum started from 0xffffffff,
// so that a finished copy never yields 0; 0 means a load or store faulted
// (the copy may then be partly done).  Used for copies from and to user
// memory.
u32 csum_partial_copy_generic(const void *src, void *dst, int len);
}
