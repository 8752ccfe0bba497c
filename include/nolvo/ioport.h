// Resources: ranges of I/O ports, memory and other bus address spaces.
#pragma once

#include "nolvo/compiler.h"

// One range, inclusive of both ends, in a tree of nested ranges.
struct resource {
  resource_size_t start;
  resource_size_t end;
  const char *name;
  unsigned long flags;
  unsigned long desc;
  struct resource *parent, *sibling, *child;
};

// Type bits of the flag word.
#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000

#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_WINDOW 0x00200000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000  // no address assigned yet

static inline resource_size_t resource_size(const struct resource *res) {
  return res->end - res->start + 1;
}

// The root of the I/O-memory tree ("PCI mem", 0 to 0xffffffff).
extern struct resource iomem_resource;

// Inserts `res` under `parent`, where it becomes the parent of the nodes it
// contains: 0, or -EBUSY on a conflict.
int insert_resource(struct resource *parent, struct resource *res);
// Inserts `res` under `root`, first growing it over every node it
// conflicts with; a node that already has a parent is left alone.
void resource_insert_expanding(struct resource *root, struct resource *res);
// Reserves [start, end] under `root` as busy nodes named `name`, split
// around the nodes already there.
void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end,
                               const char *name);
// 1 when the page holding `addr` lies in a busy node marked exclusive and
// strict device-memory checking is on, else 0.
int iomem_page_is_exclusive(u64 addr);
