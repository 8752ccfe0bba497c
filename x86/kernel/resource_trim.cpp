// Memory windows the resource allocator may hand out lose the BIOS ROM area
// at the top of the address space and the ranges of the firmware memory
// map.
#include "nolvo/kernel.h"
#include "nolvo/ioport.h"
#include "nolvo/e820.h"
#include "nolvo/x86/e820.h"

static inline bool window_empty(const struct resource *avail) { return avail->start > avail->end; }

// Clips `avail` against [start, end]: the larger remaining side is kept.  A
// window left with nothing ends before it starts.
static void resource_clip(struct resource *avail, resource_size_t start, resource_size_t end) {
  if (window_empty(avail) || avail->end < start || avail->start > end) return;
  resource_size_t low = start > avail->start ? start - avail->start : 0;
  resource_size_t high = avail->end > end ? avail->end - end : 0;
  if (avail->start >= start || high >= low) {
    if (end == 0xffffffffu || end >= avail->end) {
      avail->start = 1;
      avail->end = 0;
    } else {
      avail->start = end + 1;
    }
  } else {
    avail->end = start - 1;
  }
}

void x86_resource_trim_reserved(struct resource *avail) {
  if (!(avail->flags & IORESOURCE_MEM)) return;
  resource_clip(avail, 0xffe00000u, 0xffffffffu);
  for (u32 i = 0; i < e820_table_current->nr_entries; i++) {
    const struct e820_entry *e = &e820_table_current->entries[i];
    if (!e->size) continue;
    u64 last = e->addr + e->size - 1;
    if (e->addr > 0xffffffffull) continue;
    resource_clip(avail, (resource_size_t)e->addr, (resource_size_t)(last > 0xffffffffull ? 0xffffffffull : last));
  }
}
