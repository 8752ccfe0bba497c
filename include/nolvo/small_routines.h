// Pointer-array concatenation and node-mask iteration (the constant-time
// comparison is crypto/algapi.h's __crypto_memneq).
#pragma once

#include "nolvo/types.h"

// A new null-terminated array: a's elements, then b's; null when the total
// would not fit in 30 bits of count, or when memory runs out.
void **__memcat_p(void **a, void **b);
// The next node of the mask after `node`, wrapping; 1 (the node count)
// when the mask is empty.
int __next_node_in(int node, const unsigned long *mask);
#define MAX_NUMNODES 1
