// Virtually contiguous kernel memory: ranges of the kernel address space
// above the direct mapping (the vmalloc space), the pages mapped into them
// by vmalloc and vmap, small quick mappings out of 4 MiB blocks
// (vm_map_ram), and the reserved ranges the I/O remapping code fills.
// Freed ranges leave the page tables at once but reach the TLB only in a
// batched purge.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/rbtree.h"
#include "nolvo/types.h"
#include "nolvo/x86/pgtable.h"

struct page;
struct vm_area_struct;
struct notifier_block;

// Area flags.
#define KVA_IOREMAP 0x001u            // device memory mapping
#define KVA_ALLOC 0x002u              // pages allocated by vmalloc
#define KVA_MAP 0x004u                // pages mapped by vmap
#define KVA_USERMAP 0x008u            // may be remapped into user areas
#define KVA_DMA_COHERENT 0x010u       // DMA-coherent buffer; may be remapped to users
#define KVA_UNINITIALIZED 0x020u      // set while vmalloc fills the area
#define KVA_NO_GUARD 0x040u           // no guard page after the area
#define KVA_FLUSH_RESET_PERMS 0x100u  // reset direct-map permissions on free
#define KVA_MAP_PUT_PAGES 0x200u      // vmap hands the page array to the area

// The space: from KVA_SPACE_START up to two pages below the persistent kmap
// window.
#define KVA_SPACE_START vmalloc_start()
#define KVA_SPACE_END vmalloc_end()

// One vmalloc, vmap or I/O area.
struct kernel_vm_area {
  struct kernel_vm_area *next;  // areas registered before start-up only
  unsigned long addr;
  unsigned long size;           // bytes, with the guard page unless KVA_NO_GUARD
  unsigned long flags;
  struct page **pages;
  unsigned int page_count;
  phys_addr_t phys;             // I/O areas: the physical start
  const void *caller;           // return address of the allocating call
};

// The usable size: without the guard page.
static inline unsigned long vm_area_size(const struct kernel_vm_area *a) {
  return (a->flags & KVA_NO_GUARD) ? a->size : a->size - 4096;
}

// One reserved or free range of the address space.
struct vmap_area {
  unsigned long va_start;          // first address
  unsigned long va_limit;          // first address past the range
  struct rb_tree_node rb_node;     // address order, in the busy or the free tree
  struct list_head list;           // address order
  union {
    unsigned long subtree_max_free;  // free tree: largest free size below, in bytes
    struct kernel_vm_area *area;     // busy tree: its area, null for vm_map_ram
    struct vmap_area *purge_next;    // lazily freed: the next on the purge list
  };
};
static_assert(sizeof(struct vmap_area) == 32);

// Tunables of lazy freeing and of vm_map_ram.
#define LAZY_FREE_THRESHOLD_PAGES 8192ul
#define LAZY_PURGE_RESCHED_PAGES 16384ul
#define RAM_MAP_MAX_PAGES 32u
#define RAM_MAP_BLOCK_PAGES 1024u
#define RAM_MAP_BLOCK_SIZE (RAM_MAP_BLOCK_PAGES * 4096UL)

extern "C" {
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *addr);
}

// ---- allocation ---------------------------------------------------------------

void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *__vmalloc(unsigned long size, gfp_t flags);
void *vmalloc_user(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
// The general form: size bytes (rounded up to pages) inside [start, end)
// at the alignment, pages allocated with the flags and mapped with prot.
void *vmalloc_in_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                       gfp_t gfp, pgprot_t prot, unsigned long area_flags, int node, const void *caller);
#define __vmalloc_node_range vmalloc_in_range

// Removes a vmap area without freeing its pages (not in interrupt context).
void vunmap(const void *addr);
// Maps count pages contiguously; null on failure.
void *vmap(struct page **pages, unsigned int count, unsigned long area_flags, pgprot_t prot);

// Quick mappings of up to 32 pages out of shared 4 MiB blocks; larger
// ones get their own range.
void *vm_map_ram(struct page **pages, unsigned int count, int node);
void vm_unmap_ram(const void *addr, unsigned int count);
// Flushes every lazily freed range and every freed block page now.
void vm_unmap_aliases(void);

// ---- areas --------------------------------------------------------------------

// Reserves an area anywhere in the space (size rounded up to pages; with
// KVA_IOREMAP aligned to the size's power of two, 4 KiB to 4 MiB).
struct kernel_vm_area *vmalloc_range_reserve(unsigned long size, unsigned long area_flags,
                                             const void *caller);
// The area that starts at or contains the address, or null.
struct kernel_vm_area *vmalloc_area_find(unsigned long addr);
// An area freed from interrupt context waits for the work item.
bool vmalloc_deferred_free_pending(void);
// Detaches the area that starts at the address: its range is unmapped and
// freed lazily; the record goes to the caller.  Null when none starts there.
struct kernel_vm_area *vmalloc_area_remove(unsigned long addr);
// Detaches and frees an area record (not its pages).
void free_vm_area(struct kernel_vm_area *area);
bool is_vmalloc_addr(const void *x);

// Areas placed before the allocator runs (start-up): at a given address,
// or at the next free address at the alignment.
void vm_area_add_early(struct kernel_vm_area *area);
void vm_area_register_early(struct kernel_vm_area *area, unsigned long align);

// ---- page tables --------------------------------------------------------------

// Maps the page array at [start, end): 0 or -12.
int vmap_pages_range(unsigned long start, unsigned long end, pgprot_t prot, struct page **pages);
// Clears the entries of [start, end) without flushing the TLB.
void vunmap_range_noflush(unsigned long start, unsigned long end);
// Maps [start, end) to physical memory from phys: 0 or -12.
int kernel_range_map_phys(unsigned long start, unsigned long end, u64 phys, pgprot_t prot);

struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);

// ---- users of vmalloc memory ---------------------------------------------------

int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr,
                                unsigned long pgoff, unsigned long size);
int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);

// Reads count bytes of the vmalloc space at addr into buf for the kernel
// memory image: unmapped memory and I/O areas read as zeros.  count, or 0
// when nothing lies there.
long vread(char *buf, char *addr, unsigned long count);

// Called when a reservation fails, so that caches may release ranges; the
// data is an unsigned long count the listeners add what they freed to.
int register_vmap_purge_notifier(struct notifier_block *nb);
int unregister_vmap_purge_notifier(struct notifier_block *nb);

// Pages currently allocated by vmalloc (the "VmallocUsed"-side total).
unsigned long vmalloc_nr_pages(void);

// The vmalloc list ("vmallocinfo"): every range in address order, then the
// lazily freed ones.  Written into buf like snprintf; the full length.
size_t vmallocinfo_show(char *buf, size_t size);

// Start-up: the "vmap_area" cache, the early areas, the free ranges.
void vmalloc_setup(void);

// ---- for checks and tests ------------------------------------------------------

// Pages of ranges freed but not yet purged.
unsigned long vmap_lazy_pages(void);
// Number of purges that flushed the TLB so far.
unsigned long vmap_purge_count(void);
// Walks both trees and lists: every free node's subtree maximum is right,
// the lists are in address order and nothing overlaps.  0 or the number of
// faults found.
int vmap_trees_check(void);
// Free space of the vmalloc space in bytes, and its largest free range.
unsigned long vmap_free_bytes(unsigned long *largest);
// The vm_map_ram block that holds addr: its fresh and dirty counts; false
// when no block holds it.
bool vm_map_ram_block_counts(const void *addr, unsigned int *fresh, unsigned int *dirty);

// The list of busy areas in address order (read by crash-dump tools).
const struct list_head *vmap_area_list_head(void);
