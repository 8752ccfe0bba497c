// Pointer-array concatenation and node-mask iteration.
#include "nolvo/bitops.h"
#include "nolvo/slab.h"
#include "nolvo/small_routines.h"

void **__memcat_p(void **a, void **b) {
  size_t nr = 0;
  for (void **p = a; *p; p++) nr++;
  for (void **p = b; *p; p++) nr++;
  nr++;  // the terminator
  if (nr >= (size_t)1 << 30) return nullptr;
  void **out = (void **)__kmalloc(nr * sizeof(void *), GFP_KERNEL);
  if (!out) return nullptr;
  size_t i = 0;
  for (void **p = a; *p; p++) out[i++] = *p;
  for (void **p = b; *p; p++) out[i++] = *p;
  out[i] = nullptr;
  return out;
}

int __next_node_in(int node, const unsigned long *mask) {
  unsigned long next = find_next_bit(mask, MAX_NUMNODES, (unsigned long)node + 1);
  if (next >= MAX_NUMNODES) next = find_first_bit(mask, MAX_NUMNODES);
  return (int)next;
}
