// The boot memory allocator.  Two tables of regions, memory and reserved,
// each sorted by base, never overlapping and with touching regions of equal
// flags merged.  An allocation searches the free ranges (memory that no
// reserved region covers) from the top down, or from the bottom up when
// asked, and reserves what it hands out.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/memblock.h"
#include "nolvo/slab.h"
#include "nolvo/x86/pgtable.h"

// Keeps account of physical memory until the page allocator takes over, and hands out pieces of
// it. The edits come down to two operations on a sorted table: filling in the uncovered pieces of
// a range, or cutting regions at its edges so that whole ones can be removed or flagged. An
// allocation walks the gaps between reserved regions, picks an address and then reserves it; the
// search alone claims nothing. The tables begin in static arrays, and a full one can move to a
// larger array found by the same search, once resizing is allowed.
static struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
static struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_RESERVED_REGIONS];

// constinit makes the tables usable before any constructor has run. The values go by position and
// must follow the order of the fields: top-down search, no address limit, then two empty tables.
constinit struct memblock memblock = {
    false,
    MEMBLOCK_ALLOC_ANYWHERE,
    {0, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions, "memory"},
    {0, INIT_MEMBLOCK_RESERVED_REGIONS, 0, memblock_reserved_init_regions, "reserved"},
};

// Stays false until memblock_allow_resize, because a new array is written through its __va address
// as soon as it is found, which needs the direct mapping in place.
bool memblock_resize_allowed;

// Frame counts the boot code fills from the memory map.
unsigned long max_pfn;
unsigned long max_low_pfn;
// While this is true the allocating calls work on the tables; once false they refuse or turn to
// kzalloc. The edits, such as memblock_reserve and memblock_free, do not look at it.
bool memblock_live = true;
bool memblock_debug;

#define memblock_dbg(fmt, ...) \
  do { if (memblock_debug) pr_info(fmt, ##__VA_ARGS__); } while (0)

static int __init early_memblock(char *p) {
  if (p && strstr(p, "debug")) memblock_debug = true;
  return 0;
}
early_param("memblock", early_memblock);

constexpr phys_addr_t page_bytes = 4096;

// A size cut so that base + size does not pass the end of the address space.
static inline phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size) {
  // Without the cut, base + size could wrap to a small end and the range would look empty or
  // reversed. For base PHYS_ADDR_MAX - 0xfff and size 0x2000, the size becomes 0xfff. The caller's
  // size is changed as well.
  return *size = min_t<phys_addr_t>(*size, PHYS_ADDR_MAX - base);
}

static inline bool regions_overlap(phys_addr_t b1, phys_addr_t s1, phys_addr_t b2, phys_addr_t s2) {
  // The ranges are half-open, so touching ones do not overlap: [0x1000, 0x2000) and [0x2000,
  // 0x3000) give false.
  return b1 < b2 + s2 && b2 < b1 + s1;
}

// ---- table maintenance ------------------------------------------------------

static bool memblock_type_is_global(const struct memblock_type *type) {
  return type == &memblock.memory || type == &memblock.reserved;
}

// Doubles a global table's array with memory taken from the allocator
// itself.  The range [exclude, exclude + exclude_size) is being added and
// must not be used for the new array.
static int memblock_double_array(struct memblock_type *type, phys_addr_t exclude,
                                 phys_addr_t exclude_size) {
  // A table from elsewhere can be edited through memblock_add_range and memblock_remove_range, but
  // its array is not ours to replace.
  if (!memblock_type_is_global(type) || !memblock_resize_allowed) {
    pr_err("memblock: %s table is full and may not grow\n", type->name);
    return -ENOMEM;
  }
  phys_addr_t old_size = type->max * sizeof(struct memblock_region);
  phys_addr_t new_size = old_size * 2;
  // Whole pages are reserved, and the old array is later freed with the same rounding, so that
  // exactly what was reserved is given back.
  phys_addr_t alloc_size = ALIGN_UP(new_size, (phys_addr_t)page_bytes);
  phys_addr_t limit = memblock.current_limit;
  phys_addr_t addr = 0;
  // Search below and above the excluded range.
  if (exclude > 0) addr = memblock_find_in_range_node(&memblock, alloc_size, page_bytes, 0,
                                                      min_t(exclude, limit), NUMA_NO_NODE, 0);
  if (!addr && exclude + exclude_size < limit)
    addr = memblock_find_in_range_node(&memblock, alloc_size, page_bytes,
                                       exclude + exclude_size, limit, NUMA_NO_NODE, 0);
  if (!addr) {
    pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name,
           (long)type->max, (long)type->max * 2);
    return -ENOMEM;
  }
  struct memblock_region *new_array = (struct memblock_region *)__va(addr);
  memblock_dbg("memblock: %s is doubled to %ld at [%#010x-%#010x]", type->name,
               (long)type->max * 2, addr, addr + new_size - 1);
  memcpy(new_array, type->regions, old_size);
  memset((char *)new_array + old_size, 0, new_size - old_size);
  // The table is switched to the new array before the free and the reserve below. Both edit the
  // reserved table, which may be the very one being grown, and they need its new room.
  struct memblock_region *old_array = type->regions;
  type->regions = new_array;
  type->max <<= 1;
  // The old array goes back unless it is one of the static ones.
  if (old_array != memblock_memory_init_regions && old_array != memblock_reserved_init_regions)
    memblock_free(__pa(old_array), ALIGN_UP(old_size, (phys_addr_t)page_bytes));
  // There is room now for this reservation in the reserved table.
  return memblock_reserve(addr, alloc_size);
}

// Closes the gap by moving the later regions down, so indices above r shift by one. Callers that
// loop have to allow for it.
static void memblock_remove_region(struct memblock_type *type, unsigned long r) {
  type->total_size -= type->regions[r].size;
  memmove(&type->regions[r], &type->regions[r + 1], (type->cnt - (r + 1)) * sizeof(type->regions[r]));
  type->cnt--;
}

// The caller must have made sure of a free slot, as max is not checked here, and must pick idx so
// that the table stays sorted.
static void memblock_insert_region(struct memblock_type *type, unsigned long idx, phys_addr_t base,
                                   phys_addr_t size, int nid, unsigned int flags) {
  struct memblock_region *rgn = &type->regions[idx];
  memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
  rgn->base = base;
  rgn->size = size;
  rgn->flags = flags;
  rgn->nid = nid;
  type->cnt++;
  type->total_size += size;
}

// Merges touching neighbours with the same node and flags.
static void memblock_merge_regions(struct memblock_type *type) {
  unsigned long i = 0;
  while (i + 1 < type->cnt) {
    struct memblock_region *a = &type->regions[i], *b = &type->regions[i + 1];
    if (a->base + a->size != b->base || a->nid != b->nid || a->flags != b->flags) {
      i++;
      continue;
    }
    // i stays where it is, so the grown region is compared with its next neighbour too and a run
    // of three collapses into one. total_size does not change, since no bytes come or go.
    a->size += b->size;
    memmove(b, b + 1, (type->cnt - (i + 2)) * sizeof(*b));
    type->cnt--;
  }
}

// A piece [base, end) that goes in before region idx: it extends a
// touching neighbour with the same node and flags, or needs a slot.
static bool piece_extends_neighbour(const struct memblock_type *type, unsigned long idx, phys_addr_t base,
                                    phys_addr_t end, int nid, unsigned int flags) {
  // The node and flags must match, or the piece would take on those of its neighbour.
  if (idx > 0) {
    const struct memblock_region *p = &type->regions[idx - 1];
    if (p->base + p->size == base && p->nid == nid && p->flags == flags) return true;
  }
  if (idx < type->cnt) {
    const struct memblock_region *n = &type->regions[idx];
    if (n->base == end && n->nid == nid && n->flags == flags) return true;
  }
  return false;
}

// Walks the pieces of [base, end) that no region covers, in order; with
// insert false it only counts those that need a new slot.
static unsigned long memblock_add_pieces(struct memblock_type *type, phys_addr_t base, phys_addr_t end,
                                         int nid, unsigned int flags, bool insert) {
  // Both passes must reach the same count, since the first one decides how much room the second
  // has. Adding [0x2000, 0x6000) around an existing [0x3000, 0x4000) gives the pieces [0x2000,
  // 0x3000) and [0x4000, 0x6000). With equal node and flags both extend that region and needed is
  // 0; otherwise it is 2. The part already covered keeps its old node and flags.
  unsigned long needed = 0, i = 0;
  phys_addr_t cur = base;
  while (cur < end) {
    while (i < type->cnt && type->regions[i].base + type->regions[i].size <= cur) i++;
    // When cur lies inside region i, this is at or below cur and there is no piece to add.
    phys_addr_t piece_end = (i < type->cnt && type->regions[i].base < end) ? type->regions[i].base : end;
    if (piece_end > cur) {
      bool extends = piece_extends_neighbour(type, i, cur, piece_end, nid, flags);
      if (!extends) needed++;
      if (insert) {
        if (!extends) {
          memblock_insert_region(type, i, cur, piece_end - cur, nid, flags);
          // Step past the new region, so that i again names the region that ends this piece.
          i++;
        } else if (i > 0 && type->regions[i - 1].base + type->regions[i - 1].size == cur &&
                   type->regions[i - 1].nid == nid && type->regions[i - 1].flags == flags) {
          type->regions[i - 1].size += piece_end - cur;
          type->total_size += piece_end - cur;
        } else {
          // The piece touches only the region above it, which grows downwards: its base moves and
          // its end stays.
          type->regions[i].base = cur;
          type->regions[i].size += piece_end - cur;
          type->total_size += piece_end - cur;
        }
      }
    }
    if (i == type->cnt || type->regions[i].base >= end) break;
    // Jump over the covered part and go on at the end of this region.
    cur = type->regions[i].base + type->regions[i].size;
    i++;
  }
  return needed;
}

int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
                       unsigned int flags) {
  if (!size) return 0;
  phys_addr_t end = base + memblock_cap_size(base, &size);
  // Count first, make room, then insert.
  while (type->cnt + memblock_add_pieces(type, base, end, nid, flags, false) > type->max) {
    // Growing the reserved table also reserves the new array and may free the old one, which
    // changes the regions just counted. So the loop counts again before it inserts.
    int err = memblock_double_array(type, base, size);
    if (err) return err;
  }
  memblock_add_pieces(type, base, end, nid, flags, true);
  // A piece that filled a gap was joined to one neighbour only. Between [0x1000, 0x2000) and
  // [0x3000, 0x4000), adding the middle first gives [0x1000, 0x3000), and the merge then makes it
  // [0x1000, 0x4000).
  memblock_merge_regions(type);
  return 0;
}

// Splits regions at base and base + size so that whole regions cover the
// range; *start_rgn and *end_rgn bound them.
static int memblock_isolate_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
                                  unsigned long *start_rgn, unsigned long *end_rgn) {
  *start_rgn = *end_rgn = 0;
  if (!size) return 0;
  // Example for the loop below: one region [0x1000, 0x5000) and the range [0x2000, 0x3000). The
  // first cut leaves [0x1000, 0x2000) at index 0, the second puts [0x2000, 0x3000) at index 1
  // before [0x3000, 0x5000), and the result is start 1, end 2. If nothing overlaps, both stay 0
  // and callers do nothing.
  phys_addr_t end = base + memblock_cap_size(base, &size);
  // Up to two extra regions are needed.
  while (type->cnt + 2 > type->max) {
    int err = memblock_double_array(type, base, size);
    if (err) return err;
  }
  for (unsigned long idx = 0; idx < type->cnt; idx++) {
    struct memblock_region *rgn = &type->regions[idx];
    phys_addr_t rbase = rgn->base, rend = rbase + rgn->size;
    if (rbase >= end) break;
    if (rend <= base) continue;
    if (rbase < base) {
      // Split off the part below the range.
      rgn->base = base;
      rgn->size -= base - rbase;
      // memblock_insert_region adds the size of the cut-off part again, so it is taken off here to
      // keep the total right.
      type->total_size -= base - rbase;
      memblock_insert_region(type, idx, rbase, base - rbase, rgn->nid, rgn->flags);
    } else if (rend > end) {
      // Split off the part above the range; look at the lower part again.
      rgn->base = end;
      rgn->size -= end - rbase;
      type->total_size -= end - rbase;
      // The decrement cancels the loop's increment, so the lower part just inserted is visited
      // next and recorded as a whole region. At idx 0 the unsigned value wraps and comes back to
      // 0.
      memblock_insert_region(type, idx--, rbase, end - rbase, rgn->nid, rgn->flags);
    } else {
      // *end_rgn is 0 only until the first match, so start is set once while end follows each
      // further match.
      if (!*end_rgn) *start_rgn = idx;
      *end_rgn = idx + 1;
    }
  }
  return 0;
}

int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size) {
  unsigned long start_rgn, end_rgn;
  int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
  if (ret) return ret;
  // From the top down, so that each removal shifts only regions already dealt with.
  for (unsigned long i = end_rgn; i > start_rgn; i--) memblock_remove_region(type, i - 1);
  return 0;
}

// Flags belong to whole regions, so the range is cut out first. Only parts already in the memory
// table are affected; the rest of the range is ignored.
static int memblock_setclr_flag(phys_addr_t base, phys_addr_t size, bool set, unsigned int flag) {
  struct memblock_type *type = &memblock.memory;
  unsigned long start_rgn, end_rgn;
  int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
  if (ret) return ret;
  for (unsigned long i = start_rgn; i < end_rgn; i++) {
    if (set) type->regions[i].flags |= flag;
    else type->regions[i].flags &= ~flag;
  }
  // Regions that were cut apart, or differed only in this flag, can now be equal again and are
  // joined.
  memblock_merge_regions(type);
  return 0;
}

// ---- the public edits ----------------------------------------------------

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid) {
  memblock_dbg("memblock_add: [%#010x-%#010x]\n", base, base + size - 1);
  return memblock_add_range(&memblock.memory, base, size, nid, 0);
}

int memblock_add(phys_addr_t base, phys_addr_t size) { return memblock_add_node(base, size, 0); }

int memblock_remove(phys_addr_t base, phys_addr_t size) {
  memblock_dbg("memblock_remove: [%#010x-%#010x]\n", base, base + size - 1);
  return memblock_remove_range(&memblock.memory, base, size);
}

// Reservations carry no count and all use node 0 and no flags, so touching ones always merge.
// Reserving a range twice changes nothing the second time, and one memblock_free of it releases
// it.
int memblock_reserve(phys_addr_t base, phys_addr_t size) {
  memblock_dbg("memblock_reserve: [%#010x-%#010x]\n", base, base + size - 1);
  return memblock_add_range(&memblock.reserved, base, size, 0, 0);
}

int memblock_free(phys_addr_t base, phys_addr_t size) {
  memblock_dbg("memblock_free: [%#010x-%#010x]\n", base, base + size - 1);
  return memblock_remove_range(&memblock.reserved, base, size);
}

// The range stays in the memory table, so memblock_is_memory still holds for it, but searches that
// do not ask for MEMBLOCK_NOMAP pass over it.
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size) {
  return memblock_setclr_flag(base, size, true, MEMBLOCK_NOMAP);
}

int memblock_clear_nomap(phys_addr_t base, phys_addr_t size) {
  return memblock_setclr_flag(base, size, false, MEMBLOCK_NOMAP);
}

void memblock_allow_resize(void) { memblock_resize_allowed = true; }
void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }
phys_addr_t memblock_get_current_limit(void) { return memblock.current_limit; }
void memblock_set_bottom_up(bool enable) { memblock.bottom_up = enable; }

// Shrinks each region to whole align units and drops those with none left. With align 0x1000,
// [0x1800, 0x5400) becomes [0x2000, 0x5000) and the total falls by 0xc00, while [0x1200, 0x1800)
// disappears.
void memblock_trim_memory(phys_addr_t align) {
  struct memblock_type *type = &memblock.memory;
  for (unsigned long i = 0; i < type->cnt; i++) {
    struct memblock_region *r = &type->regions[i];
    phys_addr_t orig_start = r->base, orig_end = r->base + r->size;
    phys_addr_t start = ALIGN_UP(orig_start, align);
    phys_addr_t end = ALIGN_DOWN(orig_end, align);
    if (start < orig_start) start = orig_end;  // rounding up wrapped
    if (start == orig_start && end == orig_end) continue;
    if (start < end) {
      type->total_size -= r->size - (end - start);
      r->base = start;
      r->size = end - start;
    } else {
      memblock_remove_region(type, i);
      // The next region has moved into slot i, so stay on it; at 0 the wrap is undone by the
      // loop's increment.
      i--;
    }
  }
}

// ---- free ranges -----------------------------------------------------------

static bool memblock_skip_region(const struct memblock_region *m, int nid, unsigned int flags) {
  // NUMA_NO_NODE accepts regions of any node. A mirror request takes mirrored regions only, and
  // unmapped regions appear only when asked for.
  if (nid != NUMA_NO_NODE && nid != m->nid) return true;
  if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR)) return true;
  if (!(flags & MEMBLOCK_NOMAP) && (m->flags & MEMBLOCK_NOMAP)) return true;
  return false;
}

// idx packs the index into type_a (low 32 bits) and the index of the gap of
// type_b (high 32 bits): gap k lies between reserved regions k-1 and k.
void __next_mem_range(u64 *idx, int nid, unsigned int flags, struct memblock_type *type_a,
                      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
                      int *out_nid) {
  // Start with *idx 0 and call until it comes back as all ones. Memory [0x1000, 0x9000) with
  // [0x3000, 0x4000) reserved has two gaps: gap 0 yields [0x1000, 0x3000), gap 1 yields [0x4000,
  // 0x9000). With type_b null the regions themselves are returned. Both tables must stay unchanged
  // between calls, as the position is kept as indices.
  unsigned long idx_a = (u32)*idx, idx_b = (u32)(*idx >> 32);
  for (; idx_a < type_a->cnt; idx_a++) {
    const struct memblock_region *m = &type_a->regions[idx_a];
    phys_addr_t m_start = m->base, m_end = m->base + m->size;
    if (memblock_skip_region(m, nid, flags)) continue;
    if (!type_b) {
      if (out_start) *out_start = m_start;
      if (out_end) *out_end = m_end;
      if (out_nid) *out_nid = m->nid;
      idx_a++;
      *idx = (u32)idx_a | (u64)idx_b << 32;
      return;
    }
    for (; idx_b < type_b->cnt + 1; idx_b++) {
      phys_addr_t r_start = idx_b ? type_b->regions[idx_b - 1].base + type_b->regions[idx_b - 1].size : 0;
      phys_addr_t r_end = idx_b < type_b->cnt ? type_b->regions[idx_b].base : PHYS_ADDR_MAX;
      // The gap lies wholly above this region: go to the next region.
      if (r_start >= m_end) break;
      if (m_start < r_end) {
        if (out_start) *out_start = max_t(m_start, r_start);
        if (out_end) *out_end = min_t(m_end, r_end);
        if (out_nid) *out_nid = m->nid;
        // The region or the gap ends first; step past the one that ends.
        if (m_end <= r_end) idx_a++;
        else idx_b++;
        *idx = (u32)idx_a | (u64)idx_b << 32;
        return;
      }
    }
  }
  *idx = (u64)-1;
}

void __next_mem_range_rev(u64 *idx, int nid, unsigned int flags, struct memblock_type *type_a,
                          struct memblock_type *type_b, phys_addr_t *out_start,
                          phys_addr_t *out_end, int *out_nid) {
  long idx_a, idx_b;
  // All ones starts the walk here and also ends it, so a caller has to test *idx after each call;
  // calling again would start over from the top.
  if (*idx == (u64)-1) {
    idx_a = (long)type_a->cnt - 1;
    idx_b = type_b ? (long)type_b->cnt : 0;
  } else {
    // The index may have been stepped down to -1, and the signed cast brings that back. Such a
    // position is not mistaken for the end mark, because gap 0 starts at 0 and so idx_b is never
    // stepped below 0.
    idx_a = (long)(s32)(u32)*idx;
    idx_b = (long)(s32)(u32)(*idx >> 32);
  }
  for (; idx_a >= 0; idx_a--) {
    const struct memblock_region *m = &type_a->regions[idx_a];
    phys_addr_t m_start = m->base, m_end = m->base + m->size;
    if (memblock_skip_region(m, nid, flags)) continue;
    if (!type_b) {
      if (out_start) *out_start = m_start;
      if (out_end) *out_end = m_end;
      if (out_nid) *out_nid = m->nid;
      idx_a--;
      *idx = (u32)idx_a | (u64)(u32)idx_b << 32;
      return;
    }
    for (; idx_b >= 0; idx_b--) {
      phys_addr_t r_start = idx_b ? type_b->regions[idx_b - 1].base + type_b->regions[idx_b - 1].size : 0;
      phys_addr_t r_end = idx_b < (long)type_b->cnt ? type_b->regions[idx_b].base : PHYS_ADDR_MAX;
      // The gap lies wholly below this region: go to the region before.
      if (r_end <= m_start) break;
      if (m_end > r_start) {
        if (out_start) *out_start = max_t(m_start, r_start);
        if (out_end) *out_end = min_t(m_end, r_end);
        if (out_nid) *out_nid = m->nid;
        // Going down, whichever of the region and the gap starts higher is used up first. In the
        // example of the forward walk, gap 1 starts above the region's base, so the gap index
        // steps down and [0x1000, 0x3000) follows.
        if (m_start >= r_start) idx_a--;
        else idx_b--;
        *idx = (u32)idx_a | (u64)(u32)idx_b << 32;
        return;
      }
    }
  }
  *idx = (u64)-1;
}

// ---- allocation --------------------------------------------------------

phys_addr_t memblock_find_in_range_node(struct memblock *mb, phys_addr_t size, phys_addr_t align,
                                        phys_addr_t start, phys_addr_t end, int nid,
                                        unsigned int flags) {
  // 0 means failure throughout, which works because start is raised to at least one page.
  if (!size) return 0;
  if (!align) align = 64;
  if (end == MEMBLOCK_ALLOC_ACCESSIBLE) end = mb->current_limit;
  // Never hand out the page at address 0.
  start = max_t<phys_addr_t>(start, page_bytes);
  if (start >= end) return 0;
  phys_addr_t this_start, this_end;
  u64 i;
  if (mb->bottom_up) {
    for (i = 0, __next_mem_range(&i, nid, flags, &mb->memory, &mb->reserved, &this_start, &this_end, nullptr);
         i != (u64)-1;
         __next_mem_range(&i, nid, flags, &mb->memory, &mb->reserved, &this_start, &this_end, nullptr)) {
      // A free range outside the window collapses to an empty one here and then fails the size
      // test.
      this_start = clamp(this_start, start, end);
      this_end = clamp(this_end, start, end);
      phys_addr_t cand = ALIGN_UP(this_start, align);
      if (cand < this_start) continue;  // wrapped
      if (cand < this_end && this_end - cand >= size) return cand;
    }
    return 0;
  }
  for (i = (u64)-1, __next_mem_range_rev(&i, nid, flags, &mb->memory, &mb->reserved, &this_start, &this_end, nullptr);
       i != (u64)-1;
       __next_mem_range_rev(&i, nid, flags, &mb->memory, &mb->reserved, &this_start, &this_end, nullptr)) {
    this_start = clamp(this_start, start, end);
    this_end = clamp(this_end, start, end);
    // Without this test the subtraction below would wrap for a range that ends lower than size.
    if (this_end < size) continue;
    // Highest aligned fit: for a free range [0x4000, 0x9000), size 0x1800 and align 0x1000, 0x9000
    // - 0x1800 = 0x7800 is rounded down to 0x7000. Rounding down may leave the range, hence the
    // check against this_start.
    phys_addr_t cand = ALIGN_DOWN(this_end - size, align);
    if (cand >= this_start) return cand;
  }
  return 0;
}

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                   phys_addr_t align) {
  return memblock_find_in_range_node(&memblock, size, align, start, end, NUMA_NO_NODE, 0);
}

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                      phys_addr_t end) {
  if (WARN_ON_ONCE(!memblock_live)) return 0;
  phys_addr_t found = memblock_find_in_range(start, end, size, align);
  // If the reservation fails the address must not be used, since the next search would find it
  // free again.
  if (!found || memblock_reserve(found, size)) return 0;
  return found;
}

phys_addr_t memblock_phys_alloc(phys_addr_t size, phys_addr_t align) {
  return memblock_phys_alloc_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
}

void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int nid) {
  memblock_dbg("memblock_alloc_try_nid: %#x bytes align=%#x nid=%d from=%#010x max_addr=%#010x\n",
               size, align, nid, min_addr, max_addr);
  // Once the page allocator owns the memory, the tables are history.
  if (WARN_ON_ONCE(!memblock_live)) return nullptr;
  // The memory is used through the direct mapping: stay below what it maps.
  phys_addr_t limit = memblock.current_limit;
  if (max_addr == MEMBLOCK_ALLOC_ACCESSIBLE || max_addr > limit) max_addr = limit;
  phys_addr_t found = memblock_find_in_range_node(&memblock, size, align, min_addr, max_addr, nid, 0);
  // min_addr is only a preference: when nothing lies above it the search is repeated without it,
  // while max_addr and nid still hold.
  if (!found && min_addr)
    found = memblock_find_in_range_node(&memblock, size, align, 0, max_addr, nid, 0);
  if (!found || memblock_reserve(found, size)) return nullptr;
  return __va(found);
}

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                             phys_addr_t max_addr, int nid) {
  if (!memblock_live) {
    WARN_ONCE(1, "memblock: allocation after the page allocator took over\n");
    // Zeroed like the memory from the normal path, and GFP_NOWAIT because the caller did not
    // expect to sleep.
    return kzalloc(size, GFP_NOWAIT);
  }
  void *p = memblock_alloc_try_nid_raw(size, align, min_addr, max_addr, nid);
  if (p) memset(p, 0, size);
  return p;
}

void *memblock_alloc(phys_addr_t size, phys_addr_t align) {
  return memblock_alloc_try_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}

// Before the boot allocator holds memory, and once the page allocator has
// taken it over, start-up allocations come from the general allocator.
void *early_alloc(size_t size, size_t align) {
  // An empty memory table means that no memory has been added yet, so a search could not succeed.
  // If the search does fail, the general allocator is tried as well.
  if (memblock_live && memblock.memory.cnt) {
    void *p = memblock_alloc(size, align);
    if (p) return p;
  }
  return kzalloc(size, GFP_KERNEL);
}

// ---- queries -------------------------------------------------------------

phys_addr_t memblock_phys_mem_size(void) { return memblock.memory.total_size; }
phys_addr_t memblock_reserved_size(void) { return memblock.reserved.total_size; }

phys_addr_t memblock_start_of_DRAM(void) {
  // The tables are sorted, so the first region has the lowest base; an empty table gives 0.
  return memblock.memory.cnt ? memblock.memory.regions[0].base : 0;
}

phys_addr_t memblock_end_of_DRAM(void) {
  if (!memblock.memory.cnt) return 0;
  const struct memblock_region *r = &memblock.memory.regions[memblock.memory.cnt - 1];
  return r->base + r->size;
}

// The region holding addr, or -1 (binary search).
static long memblock_search(const struct memblock_type *type, phys_addr_t addr) {
  // The answer, if there is one, lies in [left, right). This relies on the regions being sorted
  // and disjoint. An address in a gap narrows the interval to nothing and gives -1.
  unsigned long left = 0, right = type->cnt;
  while (left < right) {
    unsigned long mid = (left + right) / 2;
    const struct memblock_region *r = &type->regions[mid];
    if (addr < r->base) right = mid;
    else if (addr >= r->base + r->size) left = mid + 1;
    else return (long)mid;
  }
  return -1;
}

bool memblock_is_memory(phys_addr_t addr) { return memblock_search(&memblock.memory, addr) >= 0; }
bool memblock_is_reserved(phys_addr_t addr) { return memblock_search(&memblock.reserved, addr) >= 0; }

// One single region must hold the whole range. If [0x1000, 0x2000) and [0x2000, 0x3000) stay
// separate because their flags differ, asking for [0x1000, 0x3000) gives false.
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size) {
  long idx = memblock_search(&memblock.memory, base);
  if (idx < 0) return false;
  phys_addr_t end = base + memblock_cap_size(base, &size);
  const struct memblock_region *r = &memblock.memory.regions[idx];
  return r->base <= base && r->base + r->size >= end;
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size) {
  // Cut the size first, as regions_overlap adds it to base and a wrapped sum would hide an
  // overlap.
  memblock_cap_size(base, &size);
  const struct memblock_type *t = &memblock.reserved;
  for (unsigned long i = 0; i < t->cnt; i++)
    if (regions_overlap(t->regions[i].base, t->regions[i].size, base, size)) return true;
  return false;
}

// ---- dump ------------------------------------------------------------------

static void memblock_dump(const struct memblock_type *type) {
  pr_info(" %s.cnt  = 0x%lx\n", type->name, type->cnt);
  for (unsigned long i = 0; i < type->cnt; i++) {
    const struct memblock_region *r = &type->regions[i];
    // The end is printed as the last byte inside the region, while the code works with the address
    // after it.
    pr_info(" %s[%#lx]\t[%#010x-%#010x], %#010x bytes flags: %#x\n", type->name, i, r->base,
            r->base + r->size - 1, r->size, r->flags);
  }
}

void memblock_dump_all(void) {
  // Silent unless the memblock=debug boot option was given, so it can be called unconditionally.
  if (!memblock_debug) return;
  pr_info("MEMBLOCK configuration:\n");
  pr_info(" memory size = %#010x reserved size = %#010x\n", memblock.memory.total_size,
          memblock.reserved.total_size);
  memblock_dump(&memblock.memory);
  memblock_dump(&memblock.reserved);
}
