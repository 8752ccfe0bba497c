// Resource trees: who owns which physical address ranges.  The tree code
// itself (conflicts, adoption, busy regions, the walkers and /proc/iomem)
// comes with the resource service; until then firmware ranges are recorded
// under their root without being checked against each other.
#include "nolvo/kernel.h"
#include "nolvo/ioport.h"

struct resource iomem_resource = {0, 0xffffffff, "PCI mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};

// Smallest form: links the node first among its parent's children, without conflict checks or adoption.
int insert_resource(struct resource *parent, struct resource *res) {
  res->parent = parent;
  res->sibling = parent->child;
  parent->child = res;
  return 0;
}

void resource_insert_expanding(struct resource *root, struct resource *res) {
  if (res->parent) return;
  insert_resource(root, res);
}

// Smallest form: reserves nothing; the split reservations come with the resource tree.
void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end,
                               const char *name) {}

// Smallest form: strict device-memory checking ("iomem=") comes with the resource tree; until then it is off.
int iomem_page_is_exclusive(u64 addr) { return 0; }
