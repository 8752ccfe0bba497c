// Resources: ranges of I/O ports, memory and other bus address spaces, kept
// in trees of nested ranges (one for I/O ports, one for memory).
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"

struct device;
struct seq_file;

// One range, inclusive of both ends, in a tree of nested ranges.  Children
// are sorted by start, do not overlap and lie within their parent.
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
#define IORESOURCE_SIZEALIGN 0x00040000   // size is the alignment
#define IORESOURCE_STARTALIGN 0x00080000  // start is the alignment
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_WINDOW 0x00200000
#define IORESOURCE_MUXED 0x00400000       // shared region: wait for it instead of failing
#define IORESOURCE_SYSRAM 0x01000000      // system RAM (the extended type bit)
#define IORESOURCE_EXCLUSIVE 0x08000000   // not to be mapped by user space
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000  // no address assigned yet
#define IORESOURCE_AUTO 0x40000000
#define IORESOURCE_BUSY 0x80000000  // claimed by a driver
#define IORESOURCE_SYSTEM_RAM (IORESOURCE_MEM | IORESOURCE_SYSRAM)

// Interrupt trigger bits of an interrupt resource.
#define IORESOURCE_IRQ_HIGHEDGE 0x1
#define IORESOURCE_IRQ_LOWEDGE 0x2
#define IORESOURCE_IRQ_HIGHLEVEL 0x4
#define IORESOURCE_IRQ_LOWLEVEL 0x8

// Descriptors (kinds) of memory resources.
enum : unsigned long {
  IORES_DESC_NONE = 0,
  IORES_DESC_CRASH_KERNEL = 1,
  IORES_DESC_ACPI_TABLES = 2,
  IORES_DESC_ACPI_NV_STORAGE = 3,
  IORES_DESC_PERSISTENT_MEMORY = 4,
  IORES_DESC_PERSISTENT_MEMORY_LEGACY = 5,
  IORES_DESC_DEVICE_PRIVATE_MEMORY = 6,  // device memory the processor cannot address
  IORES_DESC_RESERVED = 7,
  IORES_DESC_SOFT_RESERVED = 8,
};

// Answers of region_intersects.
enum { REGION_INTERSECTS = 0, REGION_DISJOINT = 1, REGION_MIXED = 2 };

static inline resource_size_t resource_size(const struct resource *res) {
  return res->end - res->start + 1;
}
static inline unsigned long resource_type(const struct resource *res) {
  return res->flags & IORESOURCE_TYPE_BITS;
}
// The alignment a resource asks for: its size when size-aligned, its start
// when start-aligned, otherwise 0.
static inline resource_size_t resource_alignment(const struct resource *res) {
  if (res->flags & IORESOURCE_SIZEALIGN) return resource_size(res);
  if (res->flags & IORESOURCE_STARTALIGN) return res->start;
  return 0;
}

// The roots: "PCI IO" (0 to 0xffff) and "PCI mem" (0 to 0xffffffff).
extern struct resource ioport_resource;
extern struct resource iomem_resource;
// "iomem=": 1 keeps user space away from busy exclusive memory.
extern int iomem_strict;

// ---- building the trees ------------------------------------------------------

// Links `res` among `root`'s children: 0, or -EBUSY when it overlaps one.
int request_resource(struct resource *root, struct resource *res);
// The same, returning the node in the way (or `root` itself when `res` does
// not fit inside it), or null when linked.
struct resource *resource_claim_child(struct resource *root, struct resource *res);
// Unlinks the node with its subtree: 0, or -EINVAL when it is not linked.
int release_resource(struct resource *res);
// Unlinks the node, leaving its children in its place: 0 or -EINVAL.
int remove_resource(struct resource *res);
// Inserts `res` under `parent`, where it becomes the parent of the nodes it
// contains: 0, or -EBUSY on a conflict.
int insert_resource(struct resource *parent, struct resource *res);
// The same, returning the conflicting node (null when inserted).
struct resource *resource_insert_adopting(struct resource *parent, struct resource *res);
// Inserts `res` under `root`, first growing it over every node it
// conflicts with; a node that already has a parent is left alone.
void resource_insert_expanding(struct resource *root, struct resource *res);
// Moves the node to [start, start + size - 1]: 0, or -EBUSY when that range
// leaves the parent, reaches a sibling or drops a child.
int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);

// Picks the start of a candidate range; the default keeps the aligned start.
typedef resource_size_t (*resource_alignf)(void *data, const struct resource *avail,
                                           resource_size_t size, resource_size_t align);
// Places `res` (size bytes) in a gap of `root` within [min, max], aligned:
// 0, or -EBUSY when no gap fits.  A node already in the tree is resized.
int allocate_resource(struct resource *root, struct resource *res, resource_size_t size,
                      resource_size_t min, resource_size_t max, resource_size_t align,
                      resource_alignf alignf, void *alignf_data);
// Reserves [start, end] under `root` as busy nodes named `name`, split
// around the nodes already there.
void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end,
                               const char *name);
// Detaches every descendant; each keeps its size but moves to start at 0.
void resource_release_children(struct resource *res);
// The child of `root` that starts at `start`, or null.
struct resource *resource_find_child_at(struct resource *root, resource_size_t start);

// ---- busy regions ----------------------------------------------------------------

// Claims [start, start + n - 1] for a driver as a busy node below `parent`
// (descending into the non-busy nodes it lies in): the node, or null when
// another busy node is in the way.
struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
                                  const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_muxed_region(start, n, name) \
  __request_region(&ioport_resource, (start), (n), (name), IORESOURCE_MUXED)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define request_mem_region_exclusive(start, n, name) \
  __request_region(&iomem_resource, (start), (n), (name), IORESOURCE_EXCLUSIVE)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))

// Managed forms: released when the device goes away.
int devm_request_resource(struct device *dev, struct resource *root, struct resource *res);
void devm_release_resource(struct device *dev, struct resource *res);
struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
                                       resource_size_t n, const char *name);
void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start,
                           resource_size_t n);
#define devm_request_region(dev, start, n, name) __devm_request_region((dev), &ioport_resource, (start), (n), (name))
#define devm_request_mem_region(dev, start, n, name) \
  __devm_request_region((dev), &iomem_resource, (start), (n), (name))
#define devm_release_region(dev, start, n) __devm_release_region((dev), &ioport_resource, (start), (n))
#define devm_release_mem_region(dev, start, n) __devm_release_region((dev), &iomem_resource, (start), (n))

// ---- questions about memory ---------------------------------------------------------

// How the top-level memory nodes that overlap [start, start + size - 1]
// match `flags` (all bits) and `desc` (unless IORES_DESC_NONE): REGION_*.
int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc);

typedef int (*resource_walk_fn)(struct resource *piece, void *arg);
// Calls `fn` with each piece of [start, end] lying in a memory node with all
// of `flags` and the descriptor; stops at a non-zero answer and returns it
// (-EINVAL when nothing was found).
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
                        resource_walk_fn fn);
// The same over system RAM and over busy memory.
int walk_ram_ranges(u64 start, u64 end, void *arg, resource_walk_fn fn);
int walk_busy_iomem_range(u64 start, u64 end, void *arg, resource_walk_fn fn);
// Calls `fn` with (first page, page count) of each RAM piece holding at
// least one whole page of the page range.
int walk_system_ram_pages(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*fn)(unsigned long pfn, unsigned long nr_pages, void *arg));
// 1 when system RAM covers the whole page.
int page_is_ram(unsigned long pfn);
// Trims a memory window of the allocator: the BIOS ROM area and the
// firmware memory map's ranges are cut off, keeping the larger side.
void x86_resource_trim_reserved(struct resource *avail);
// 0, or -1 after a warning when a non-busy node overlaps the range at page
// granularity without containing it (mapping it would span more than one).
int iomem_range_conflict_check(u64 addr, u64 size);
// 1 when the page holding `addr` lies in a busy node marked exclusive and
// strict device-memory checking is on, else 0.
int iomem_page_is_exclusive(u64 addr);

// ---- resource lists --------------------------------------------------------------

struct resource_list_entry {
  struct list_head node;
  struct resource *res;  // the caller's resource, or __res
  resource_size_t offset;
  struct resource __res;
};
// A new entry with `extra` bytes after it, pointing at `res` (or its own
// embedded resource when null); null without memory.
struct resource_list_entry *resource_list_create_entry(struct resource *res, size_t extra);
void resource_list_free(struct list_head *head);

// The lines of /proc/ioports or /proc/iomem for the tree under `root`,
// addresses shown as zeros unless `show_addresses`.
void resource_tree_show(struct seq_file *m, struct resource *root, bool show_addresses);
