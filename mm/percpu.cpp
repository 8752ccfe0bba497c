// The per-processor area allocator: chunk records with their bitmaps and
// summary blocks, the slot lists, the fit search, allocation and freeing,
// the balance work, and the start-up chunk taken from boot memory.
//
// Bit positions below count 4-byte granules from the chunk's first byte.
// A chunk has one summary block per page (1024 bits) and one for the whole
// chunk.  Allocation and freeing keep the blocks of the touched pages and
// the chunk-wide block up to date, rescanning a page's bits only when an
// area overlapped the page's largest run, and rebuilding the chunk-wide
// block from the page blocks (not from the bits) when its largest run may
// have changed.
#include "nolvo/percpu.h"

#include "nolvo/bitmap.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/dump_stack.h"
#include "nolvo/kernel.h"
#include "nolvo/memcontrol.h"
#include "nolvo/memblock.h"
#include "nolvo/mm_types.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/workqueue.h"
#include "nolvo/x86/pgtable.h"
#include "internal.h"
#include "../startup/boot_services.h"

// ---- globals -------------------------------------------------------------------------

void *pcpu_base_addr;
struct cpu_area_chunk *cpu_area_first_chunk;
struct list_head cpu_area_slots[CPU_AREA_NR_TYPES][CPU_AREA_NR_SLOTS];
int cpu_area_empty_pages[CPU_AREA_NR_TYPES];
unsigned long cpu_area_nr_populated;
bool cpu_area_atomic_failed;
int cpu_area_warn_budget = CPU_AREA_WARN_BUDGET;
struct work_item cpu_area_balance_work;

namespace {

constexpr int NR_BLOCKS = (int)CPU_AREA_UNIT_PAGES;
constexpr int BLOCK_BITS = (int)CPU_AREA_BLOCK_BITS;
constexpr int MAP_BITS = (int)CPU_AREA_MAP_BITS;
constexpr int GRANULE = (int)CPU_AREA_GRANULE;
// The page block backing a created chunk: the smallest order holding its pages.
constexpr unsigned int CHUNK_ORDER = 3;
static_assert((1u << CHUNK_ORDER) == CPU_AREA_UNIT_PAGES);
static_assert(CPU_AREA_UNIT_PAGES <= BITS_PER_LONG);
static_assert(CPU_AREA_MAX_ALIGN <= 4096);  // chunk bases are page aligned

// Serialises chunk creation, population and the balance work.
DEFINE_MUTEX(area_mutex);
// Protects the bitmaps, summaries, slots and counters (interrupts off).
DEFINE_SPINLOCK(area_lock);

bool area_ready;

int chunk_type(const struct cpu_area_chunk *c) { return c->group_vector ? 1 : 0; }

// Start a is better aligned than start b.
bool better_aligned(int a, int b) {
  if (a == b) return false;
  if (a == 0) return true;
  if (b == 0) return false;
  return __builtin_ctz((unsigned int)a) > __builtin_ctz((unsigned int)b);
}

// The slot of a free run or request of `bytes`: floor(log2) - 2, at least 1.
int size_slot(unsigned int bytes) {
  int s = fls(bytes) - 3;
  return s < 1 ? 1 : s;
}

void summary_set(struct area_summary *s, int nbits, bool free) {
  s->skip_run = 0;
  s->skip_run_start = 0;
  s->best_run = free ? nbits : 0;
  s->best_run_start = 0;
  s->free_at_start = free ? nbits : 0;
  s->free_at_end = free ? nbits : 0;
  s->first_free_bit = free ? 0 : nbits;
  s->bits_covered = nbits;
}

bool page_empty(const struct cpu_area_chunk *c, int blk) {
  return c->page_summaries[blk].best_run == BLOCK_BITS && test_bit((unsigned int)blk, c->populated_bits);
}

// Last set bit in [base, pos), as an offset from base plus one; 0 when none.
int prev_set_end(const unsigned long *map, unsigned int base, unsigned int pos) {
  while (pos > base) {
    unsigned int w = (pos - 1) / BITS_PER_LONG;
    unsigned int lo = w * BITS_PER_LONG;
    unsigned long word = map[w];
    if (pos - lo < BITS_PER_LONG) word &= (1UL << (pos - lo)) - 1;
    if (lo < base) word &= ~0UL << (base - lo);
    if (word) return (int)(lo + __fls(word) - base + 1);
    pos = lo;
  }
  return 0;
}

// ---- summary blocks ------------------------------------------------------------------

// Rebuilds a page's block from its bits.  The skip run becomes the largest
// run before the best one (the farthest of equals), which bounds every run
// that starts before its end.
void page_summary_scan(struct cpu_area_chunk *c, int blk) {
  struct area_summary *s = &c->page_summaries[blk];
  const unsigned long *map = c->alloc_bits;
  unsigned int base = (unsigned int)(blk * BLOCK_BITS), end = base + BLOCK_BITS;
  int best = 0, best_start = 0, skip = 0, skip_start = 0, top = 0, top_start = 0;
  int first = BLOCK_BITS, at_start = 0, at_end = 0;
  unsigned int pos = base;
  for (;;) {
    unsigned int rs = (unsigned int)find_next_zero_bit(map, end, pos);
    if (rs >= end) break;
    unsigned int re = (unsigned int)find_next_bit(map, end, rs);
    int start = (int)(rs - base), len = (int)(re - rs);
    if (first == BLOCK_BITS) first = start;
    if (start == 0) at_start = len;
    if (re == end) at_end = len;
    if (len > best || (len == best && better_aligned(start, best_start))) {
      skip = top;
      skip_start = top_start;
      best = len;
      best_start = start;
    }
    if (len >= top) {
      top = len;
      top_start = start;
    }
    pos = re;
  }
  s->skip_run = skip;
  s->skip_run_start = skip ? skip_start : 0;
  s->best_run = best;
  s->best_run_start = best_start;
  s->free_at_start = at_start;
  s->free_at_end = at_end;
  s->first_free_bit = first;
  s->bits_covered = BLOCK_BITS;
}

// Rebuilds the chunk-wide block from the page blocks: each page's best run
// and the runs that cross page borders (one page's free end joined with the
// free starts of the next).  A skip run that still lies before the best run
// stays: freeing clears it when it could have grown, allocation only
// shrinks runs.
void chunk_summary_rebuild(struct cpu_area_chunk *c) {
  struct area_summary *cs = &c->chunk_summary;
  const struct area_summary *pages = c->page_summaries;
  int best = 0, best_start = 0, run_start = 0, run_len = 0, first = MAP_BITS;
  auto consider = [&](int start, int len) {
    if (len > best || (len == best && better_aligned(start, best_start))) {
      best = len;
      best_start = start;
    }
  };
  for (int j = 0; j < NR_BLOCKS; j++) {
    const struct area_summary *b = &pages[j];
    int base = j * BLOCK_BITS;
    if (first == MAP_BITS && b->first_free_bit < BLOCK_BITS) first = base + b->first_free_bit;
    if (b->best_run == BLOCK_BITS) {
      if (!run_len) run_start = base;
      run_len += BLOCK_BITS;
      continue;
    }
    if (run_len) consider(run_start, run_len + b->free_at_start);
    run_len = 0;
    if (b->best_run && b->best_run_start + b->best_run < BLOCK_BITS)
      consider(base + b->best_run_start, b->best_run);
    if (b->free_at_end) {
      run_start = base + BLOCK_BITS - b->free_at_end;
      run_len = b->free_at_end;
    }
  }
  if (run_len) consider(run_start, run_len);

  int at_start = 0, at_end = 0;
  for (int j = 0; j < NR_BLOCKS; j++) {
    at_start += pages[j].free_at_start;
    if (pages[j].free_at_start != BLOCK_BITS) break;
  }
  for (int j = NR_BLOCKS - 1; j >= 0; j--) {
    at_end += pages[j].free_at_end;
    if (pages[j].free_at_end != BLOCK_BITS) break;
  }
  cs->best_run = best;
  cs->best_run_start = best_start;
  cs->first_free_bit = first;
  cs->free_at_start = at_start;
  cs->free_at_end = at_end;
  cs->bits_covered = MAP_BITS;
  if (cs->skip_run && (!best || cs->skip_run_start + cs->skip_run > best_start)) {
    cs->skip_run = 0;
    cs->skip_run_start = 0;
  }
}

// The largest free region a fit search walked past, and a bound on every
// run before the place it stopped.
struct passed_runs {
  int start;
  int len;
  int bound;
};

// Page blocks after [start, end) was allocated.  Returns the number of
// pages that stopped being empty.
int pages_update_alloc(struct cpu_area_chunk *c, int start, int end) {
  int emptied = 0;
  for (int j = start / BLOCK_BITS; j <= (end - 1) / BLOCK_BITS; j++) {
    struct area_summary *b = &c->page_summaries[j];
    int base = j * BLOCK_BITS;
    int rs = max(start, base) - base, re = min(end, base + BLOCK_BITS) - base;
    if (page_empty(c, j)) emptied++;
    if (rs == 0 && re == BLOCK_BITS) {
      summary_set(b, BLOCK_BITS, false);
      continue;
    }
    if (rs < b->best_run_start + b->best_run && re > b->best_run_start) {
      page_summary_scan(c, j);
      continue;
    }
    // The area sat in a smaller run: only the touched ends change.
    if (rs < b->free_at_start) b->free_at_start = rs;
    if (re > BLOCK_BITS - b->free_at_end) b->free_at_end = BLOCK_BITS - re;
    if (b->first_free_bit >= rs && b->first_free_bit < re)
      b->first_free_bit =
          (int)find_next_zero_bit(c->alloc_bits, (unsigned long)(base + BLOCK_BITS), (unsigned long)(base + re)) -
          base;
  }
  return emptied;
}

void chunk_update_alloc(struct cpu_area_chunk *c, int start, int end, const struct passed_runs *pr) {
  struct area_summary *s = &c->chunk_summary;
  if (start == s->first_free_bit) {
    // Everything before the area is taken: the next free bit is in the
    // first page at or after it that has one.
    s->first_free_bit = MAP_BITS;
    for (int j = start / BLOCK_BITS; j < NR_BLOCKS; j++) {
      if (c->page_summaries[j].first_free_bit < BLOCK_BITS) {
        s->first_free_bit = j * BLOCK_BITS + c->page_summaries[j].first_free_bit;
        break;
      }
    }
  }
  if (start < s->free_at_start) s->free_at_start = start;
  if (end > MAP_BITS - s->free_at_end) s->free_at_end = MAP_BITS - end;
  if (start < s->best_run_start + s->best_run && end > s->best_run_start) chunk_summary_rebuild(c);
  // The largest region the search passed bounds what lies before it when
  // nothing the search skipped or started after was larger.
  if (pr && pr->len && pr->len >= pr->bound && s->best_run &&
      pr->start + pr->len <= s->best_run_start &&
      pr->start + pr->len > s->skip_run_start + s->skip_run) {
    s->skip_run = pr->len;
    s->skip_run_start = pr->start;
  }
}

// Page blocks after [start, end) was freed.  Returns the number of pages
// that became empty; *run_start and *run_end receive the free run the area
// now belongs to, as far as the first and last touched pages reach.
int pages_update_free(struct cpu_area_chunk *c, int start, int end, int *run_start, int *run_end) {
  int refilled = 0;
  const unsigned long *map = c->alloc_bits;
  int sb = start / BLOCK_BITS, eb = (end - 1) / BLOCK_BITS;
  for (int j = sb; j <= eb; j++) {
    struct area_summary *b = &c->page_summaries[j];
    int base = j * BLOCK_BITS;
    int rs = max(start, base) - base, re = min(end, base + BLOCK_BITS) - base;
    int ls = prev_set_end(map, (unsigned int)base, (unsigned int)(base + rs));
    int le = (int)find_next_bit(map, (unsigned long)(base + BLOCK_BITS), (unsigned long)(base + re)) - base;
    if (j == sb) *run_start = base + ls;
    if (j == eb) *run_end = base + le;
    if (ls == 0 && le == BLOCK_BITS) {
      summary_set(b, BLOCK_BITS, true);
      if (test_bit((unsigned int)j, c->populated_bits)) refilled++;
      continue;
    }
    int len = le - ls;
    if (ls < b->first_free_bit) b->first_free_bit = ls;
    if (ls == 0) b->free_at_start = le;
    if (le == BLOCK_BITS) b->free_at_end = BLOCK_BITS - ls;
    if (b->skip_run && ls <= b->skip_run_start + b->skip_run) {
      b->skip_run = 0;
      b->skip_run_start = 0;
    }
    if (len > b->best_run || (len == b->best_run && better_aligned(ls, b->best_run_start))) {
      // A best run left standing before the new one bounds all runs before it.
      if (b->best_run && b->best_run_start + b->best_run < ls) {
        b->skip_run = b->best_run;
        b->skip_run_start = b->best_run_start;
      }
      b->best_run = len;
      b->best_run_start = ls;
    }
  }
  return refilled;
}

void chunk_update_free(struct cpu_area_chunk *c, int ls, int le) {
  struct area_summary *s = &c->chunk_summary;
  const struct area_summary *pages = c->page_summaries;
  // Extend the run over page borders through the page blocks.
  while (ls > 0 && ls % BLOCK_BITS == 0) {
    const struct area_summary *p = &pages[ls / BLOCK_BITS - 1];
    ls -= p->free_at_end;
    if (p->free_at_end != BLOCK_BITS) break;
  }
  while (le < MAP_BITS && le % BLOCK_BITS == 0) {
    const struct area_summary *p = &pages[le / BLOCK_BITS];
    le += p->free_at_start;
    if (p->free_at_start != BLOCK_BITS) break;
  }
  if (ls < s->first_free_bit) s->first_free_bit = ls;
  if (ls == 0) s->free_at_start = le;
  if (le == MAP_BITS) s->free_at_end = MAP_BITS - ls;
  if (s->skip_run && ls <= s->skip_run_start + s->skip_run) {
    s->skip_run = 0;
    s->skip_run_start = 0;
  }
  if (ls / BLOCK_BITS != (le - 1) / BLOCK_BITS || le - ls == BLOCK_BITS) {
    chunk_summary_rebuild(c);
    return;
  }
  int len = le - ls;
  if (len > s->best_run || (len == s->best_run && better_aligned(ls, s->best_run_start))) {
    if (s->best_run && s->best_run_start + s->best_run < ls) {
      s->skip_run = s->best_run;
      s->skip_run_start = s->best_run_start;
    }
    s->best_run = len;
    s->best_run_start = ls;
  }
}

// ---- slots ---------------------------------------------------------------------------

int chunk_slot(const struct cpu_area_chunk *c) {
  const struct area_summary *s = &c->chunk_summary;
  if (c->bytes_free < GRANULE || !s->best_run) return 0;
  // The start-up chunk is never surplus: it stays out of the free slot.
  if (s->best_run == MAP_BITS && !c->fixed_population) return CPU_AREA_FREE_SLOT;
  return size_slot((unsigned int)(s->best_run * GRANULE));
}

// Moves a chunk whose free space changed: to the front of its new slot when
// the slot grew, to the back when it shrank.
void chunk_relocate(struct cpu_area_chunk *c, int oslot) {
  int nslot = chunk_slot(c);
  if (oslot == nslot) return;
  struct list_head *head = &cpu_area_slots[chunk_type(c)][nslot];
  if (oslot < nslot)
    list_move(&c->list, head);
  else
    list_move_tail(&c->list, head);
}

// ---- population counts (lock held) ---------------------------------------------------

void chunk_page_populated(struct cpu_area_chunk *c, int page) {
  __set_bit((unsigned int)page, c->populated_bits);
  c->populated_pages++;
  cpu_area_nr_populated++;
  if (c->page_summaries[page].best_run == BLOCK_BITS) {
    c->empty_populated_pages++;
    cpu_area_empty_pages[chunk_type(c)]++;
  }
}

void chunk_page_depopulated(struct cpu_area_chunk *c, int page) {
  if (page_empty(c, page)) {
    c->empty_populated_pages--;
    cpu_area_empty_pages[chunk_type(c)]--;
  }
  __clear_bit((unsigned int)page, c->populated_bits);
  c->populated_pages--;
  cpu_area_nr_populated--;
}

// ---- areas ---------------------------------------------------------------------------

// The first place in the chunk that holds n granules at the alignment (in
// granules), or -1.  Fills *pr with what the walk passed.
int chunk_find_fit(const struct cpu_area_chunk *c, int n, int align, struct passed_runs *pr) {
  const struct area_summary *s = &c->chunk_summary;
  pr->start = pr->len = pr->bound = 0;
  if (!s->best_run) return -1;
  int best_start = s->best_run_start;
  if ((int)ALIGN_UP(best_start, align) - best_start + n > s->best_run) return -1;

  int pos = s->first_free_bit;
  if (s->skip_run && n > s->skip_run && s->skip_run_start < s->best_run_start) {
    pos = s->skip_run_start + s->skip_run;
    pr->bound = s->skip_run;
  }
  const unsigned long *map = c->alloc_bits;
  while (pos < MAP_BITS) {
    int rs = (int)find_next_zero_bit(map, MAP_BITS, (unsigned long)pos);
    if (rs >= MAP_BITS) break;
    int blk = rs / BLOCK_BITS, base = blk * BLOCK_BITS;
    const struct area_summary *b = &c->page_summaries[blk];
    int tail = base + BLOCK_BITS - b->free_at_end;  // where the page's free end starts
    int re;
    if (rs >= tail) {
      // The region runs to the page's end: join the free starts of the next pages.
      re = base + BLOCK_BITS;
      for (int j = blk + 1; j < NR_BLOCKS; j++) {
        re += c->page_summaries[j].free_at_start;
        if (c->page_summaries[j].free_at_start != BLOCK_BITS) break;
      }
    } else if (b->best_run < n) {
      // Nothing inside this page holds the request: go on at its free end.
      pr->bound = max(pr->bound, b->best_run);
      pos = tail;
      continue;
    } else {
      re = (int)find_next_bit(map, (unsigned long)(base + BLOCK_BITS), (unsigned long)rs);
    }
    int at = (int)ALIGN_UP(rs, align);
    if (at + n <= re) return at;
    int len = re - rs;
    pr->bound = max(pr->bound, len);
    if (len > pr->len || (len == pr->len && better_aligned(rs, pr->start))) {
      pr->start = rs;
      pr->len = len;
    }
    pos = re;
  }
  return -1;
}

void chunk_alloc_area(struct cpu_area_chunk *c, int start, int n, const struct passed_runs *pr) {
  int oslot = chunk_slot(c), end = start + n;
  __bitmap_set(c->alloc_bits, (unsigned int)start, n);
  // Stale end marks inside the area would cut its size short.
  __bitmap_clear(c->bound_bits, (unsigned int)start + 1, n - 1);
  __set_bit((unsigned int)start, c->bound_bits);
  __set_bit((unsigned int)end, c->bound_bits);
  c->bytes_free -= n * GRANULE;
  int emptied = pages_update_alloc(c, start, end);
  c->empty_populated_pages -= emptied;
  cpu_area_empty_pages[chunk_type(c)] -= emptied;
  chunk_update_alloc(c, start, end, pr);
  chunk_relocate(c, oslot);
}

// Frees the area starting at `start`; its size in granules.
int chunk_free_area(struct cpu_area_chunk *c, int start) {
  int oslot = chunk_slot(c);
  int end = (int)find_next_bit(c->bound_bits, MAP_BITS + 1, (unsigned long)start + 1);
  int n = end - start;
  __bitmap_clear(c->alloc_bits, (unsigned int)start, n);
  // A boundary mark stays only where it still ends or starts a live area.
  if (start == 0 || !test_bit((unsigned int)start - 1, c->alloc_bits))
    __clear_bit((unsigned int)start, c->bound_bits);
  if (end == MAP_BITS || !test_bit((unsigned int)end, c->alloc_bits))
    __clear_bit((unsigned int)end, c->bound_bits);
  c->bytes_free += n * GRANULE;
  int ls = start, le = end;
  int refilled = pages_update_free(c, start, end, &ls, &le);
  c->empty_populated_pages += refilled;
  cpu_area_empty_pages[chunk_type(c)] += refilled;
  chunk_update_free(c, ls, le);
  chunk_relocate(c, oslot);
  return n;
}

// Searches the slots of a type from the request's slot up and allocates
// the first fit (lock held).  The chunk, with the area's start in *off.
struct cpu_area_chunk *slots_alloc(int type, int bits, int align, int *off) {
  for (int slot = size_slot((unsigned int)(bits * GRANULE)); slot < CPU_AREA_NR_SLOTS; slot++) {
    struct cpu_area_chunk *c, *next;
    list_for_each_entry_safe(c, next, &cpu_area_slots[type][slot], list) {
      struct passed_runs pr;
      int at = chunk_find_fit(c, bits, align, &pr);
      if (at < 0) {
        if (slot < CPU_AREA_FAIL_SLOTS) list_move(&c->list, &cpu_area_slots[type][0]);
        continue;
      }
      chunk_alloc_area(c, at, bits, &pr);
      *off = at;
      return c;
    }
  }
  return nullptr;
}

// ---- chunks --------------------------------------------------------------------------

void chunk_destroy(struct cpu_area_chunk *c) {
  if (c->backing_block) {
    for (unsigned int i = 0; i < CPU_AREA_UNIT_PAGES; i++) c->backing_block[i].index = 0;
    __free_pages(c->backing_block, CHUNK_ORDER);
  }
  area_meta_free(c->group_vector);
  area_meta_free(c->page_summaries);
  area_meta_free(c->bound_bits);
  area_meta_free(c->alloc_bits);
  area_meta_free(c);
}

struct cpu_area_chunk *chunk_create(int type, gfp_t gfp) {
  struct cpu_area_chunk *c = (struct cpu_area_chunk *)area_meta_zalloc(sizeof(*c), gfp);
  if (!c) return nullptr;
  INIT_LIST_HEAD(&c->list);
  c->chunk_pages = NR_BLOCKS;
  c->alloc_bits = (unsigned long *)area_meta_zalloc(BITS_TO_LONGS(MAP_BITS) * sizeof(long), gfp);
  c->bound_bits = (unsigned long *)area_meta_zalloc(BITS_TO_LONGS(MAP_BITS + 1) * sizeof(long), gfp);
  c->page_summaries =
      (struct area_summary *)area_meta_zalloc(NR_BLOCKS * sizeof(struct area_summary), gfp);
  if (type == 1)
    c->group_vector =
        (struct object_group **)area_meta_zalloc(MAP_BITS * sizeof(struct object_group *), gfp);
  if (!c->alloc_bits || !c->bound_bits || !c->page_summaries || (type == 1 && !c->group_vector)) {
    chunk_destroy(c);
    return nullptr;
  }
  for (int j = 0; j < NR_BLOCKS; j++) summary_set(&c->page_summaries[j], BLOCK_BITS, true);
  summary_set(&c->chunk_summary, MAP_BITS, true);
  c->bytes_free = NR_BLOCKS * 4096;

  struct page *block = alloc_pages(gfp, CHUNK_ORDER);
  if (!block) {
    chunk_destroy(c);
    return nullptr;
  }
  for (unsigned int i = 0; i < CPU_AREA_UNIT_PAGES; i++) block[i].index = (unsigned long)c;
  c->backing_block = block;
  c->chunk_base = page_address(block);

  unsigned long flags;
  spin_lock_irqsave(&area_lock, flags);
  for (int j = 0; j < NR_BLOCKS; j++) chunk_page_populated(c, j);
  spin_unlock_irqrestore(&area_lock, flags);
  return c;
}

// ---- balance work --------------------------------------------------------------------

// Frees every completely free chunk of the type but one.
void balance_free_surplus(int type) {
  LIST_HEAD(to_free);
  struct list_head *head = &cpu_area_slots[type][CPU_AREA_FREE_SLOT];
  struct cpu_area_chunk *c, *next;
  unsigned long flags;

  spin_lock_irqsave(&area_lock, flags);
  list_for_each_entry_safe(c, next, head, list) {
    if (WARN_ON(c->fixed_population)) continue;
    if (c == list_first_entry(head, struct cpu_area_chunk, list)) continue;
    list_move(&c->list, &to_free);
  }
  spin_unlock_irqrestore(&area_lock, flags);

  list_for_each_entry_safe(c, next, &to_free, list) {
    list_del(&c->list);
    spin_lock_irqsave(&area_lock, flags);
    for (int j = 0; j < c->chunk_pages; j++)
      if (test_bit((unsigned int)j, c->populated_bits)) chunk_page_depopulated(c, j);
    spin_unlock_irqrestore(&area_lock, flags);
    chunk_destroy(c);
  }
}

// Keeps empty populated pages of the type ready for atomic requests.
void balance_populated(int type) {
  for (;;) {
    int target;
    unsigned long flags;
    spin_lock_irqsave(&area_lock, flags);
    if (cpu_area_atomic_failed) {
      target = CPU_AREA_EMPTY_HIGH;
      cpu_area_atomic_failed = false;
    } else {
      target = clamp(CPU_AREA_EMPTY_HIGH - cpu_area_empty_pages[type], 0, CPU_AREA_EMPTY_HIGH);
    }
    for (int slot = size_slot(4096); slot < CPU_AREA_NR_SLOTS && target > 0; slot++) {
      struct cpu_area_chunk *c;
      list_for_each_entry(c, &cpu_area_slots[type][slot], list) {
        for (int j = 0; j < c->chunk_pages && target > 0; j++) {
          if (test_bit((unsigned int)j, c->populated_bits)) continue;
          chunk_page_populated(c, j);
          target--;
        }
        if (target <= 0) break;
      }
    }
    spin_unlock_irqrestore(&area_lock, flags);
    if (target <= 0) return;

    struct cpu_area_chunk *c = chunk_create(type, GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
    if (!c) return;
    spin_lock_irqsave(&area_lock, flags);
    chunk_relocate(c, -1);
    spin_unlock_irqrestore(&area_lock, flags);
  }
}

void balance_work_fn(struct work_item *work) {
  for (int type = 0; type < CPU_AREA_NR_TYPES; type++) {
    mutex_lock(&area_mutex);
    balance_free_surplus(type);
    // Charged chunks are kept ready only while kernel memory is charged.
    if (type == 0 || memcg_kmem_enabled_key) balance_populated(type);
    mutex_unlock(&area_mutex);
  }
}

// ---- memory-cgroup steps -------------------------------------------------------------

// The "percpu" statistic of the area's group, in bytes.
static void area_group_stat(struct object_group *objcg, long bytes) {
  unsigned long flags;
  local_irq_save(flags);
  rcu_read_lock();
  memcg_stat_add(READ_ONCE(objcg->memcg), MEMCG_PERCPU_B, bytes);
  rcu_read_unlock();
  local_irq_restore(flags);
}

// Chooses the chunk type and charges a charged request ahead; false when
// the charge fails.
bool area_precharge(gfp_t gfp, size_t size, int *type, struct object_group **objcg) {
  *type = 0;
  *objcg = nullptr;
  if (!memcg_kmem_enabled_key || !(gfp & __GFP_ACCOUNT)) return true;
  *type = 1;
  struct object_group *g = objcg_for_current_allocation();
  if (!g) return true;
  if (objcg_charge(g, gfp, size)) {
    objcg_put(g);
    return false;
  }
  *objcg = g;
  return true;
}

// ---- allocation ----------------------------------------------------------------------

void *cpu_area_alloc(size_t size, size_t align, bool reserved, gfp_t gfp) {
  gfp = current_gfp_context(gfp);
  gfp_t chunk_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
  bool atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
  bool do_warn = !(gfp & __GFP_NOWARN);
  // Start-up sets no reserved part aside, so reserved requests take the
  // common path.
  (void)reserved;

  if (align < CPU_AREA_GRANULE) align = CPU_AREA_GRANULE;
  if (size <= ~(size_t)0 - (CPU_AREA_GRANULE - 1)) size = ALIGN_UP(size, CPU_AREA_GRANULE);
  if (unlikely(!size || size > CPU_AREA_MAX_SIZE || align > CPU_AREA_MAX_ALIGN || (align & (align - 1)))) {
    WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
    return nullptr;
  }
  if (WARN_ON_ONCE(!area_ready)) return nullptr;

  int type;
  struct object_group *objcg;
  if (!area_precharge(gfp, size, &type, &objcg)) return nullptr;

  if (!atomic) {
    // Only a contended mutex would make a killed task wait.
    if (!(gfp & __GFP_NOFAIL) && mutex_is_locked(&area_mutex) && current_task &&
        task_fatal_signal_pending(current_task)) {
      if (objcg) {
        objcg_stock_adjust(objcg, size);
        objcg_put(objcg);
      }
      return nullptr;
    }
    mutex_lock(&area_mutex);
  }

  int bits = (int)(size / CPU_AREA_GRANULE), abits = (int)(align / CPU_AREA_GRANULE), off = -1;
  const char *err = nullptr;
  struct cpu_area_chunk *chunk;
  unsigned long flags;
  spin_lock_irqsave(&area_lock, flags);
  for (;;) {
    chunk = slots_alloc(type, bits, abits, &off);
    if (chunk) break;
    if (atomic) {
      err = "atomic alloc failed, no space left";
      break;
    }
    if (list_empty(&cpu_area_slots[type][CPU_AREA_FREE_SLOT])) {
      spin_unlock_irqrestore(&area_lock, flags);
      struct cpu_area_chunk *fresh = chunk_create(type, chunk_gfp);
      spin_lock_irqsave(&area_lock, flags);
      if (!fresh) {
        err = "failed to allocate new chunk";
        break;
      }
      chunk_relocate(fresh, -1);
    }
  }
  if (chunk && !atomic) {
    // Pages under the area that are not populated yet become populated.
    int last = (off + bits - 1) * GRANULE / 4096;
    for (int j = off * GRANULE / 4096; j <= last; j++)
      if (!test_bit((unsigned int)j, chunk->populated_bits)) chunk_page_populated(chunk, j);
  }
  spin_unlock_irqrestore(&area_lock, flags);

  if (!chunk) {
    if (!atomic && do_warn && cpu_area_warn_budget > 0) {
      pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align,
              (int)atomic, err);
      dump_stack();
      if (!--cpu_area_warn_budget) pr_info("percpu: limit reached, disable warning\n");
    }
    if (atomic) {
      cpu_area_atomic_failed = true;
      schedule_work(&cpu_area_balance_work);
    } else {
      mutex_unlock(&area_mutex);
    }
    if (objcg) {
      objcg_stock_adjust(objcg, size);
      objcg_put(objcg);
    }
    return nullptr;
  }

  if (!atomic) mutex_unlock(&area_mutex);
  if (cpu_area_empty_pages[type] < CPU_AREA_EMPTY_LOW) schedule_work(&cpu_area_balance_work);
  void *ptr = (char *)chunk->chunk_base + off * GRANULE;
  memset(ptr, 0, size);
  // The area keeps the charge's reference on its object group.
  if (objcg) {
    chunk->group_vector[off] = objcg;
    area_group_stat(objcg, (long)size);
  }
  return ptr;
}

// ---- start-up ------------------------------------------------------------------------

struct first_chunk_layout {
  size_t static_size;
  size_t reserved_size;
  size_t dyn_size;
  size_t unit_size;
  size_t alloc_size;   // per group
  size_t nr_groups;
  unsigned int nr_units;
};

int decimal_width(unsigned long v) {
  int w = 1;
  while (v >= 10) {
    v /= 10;
    w++;
  }
  return w;
}

void __init layout_dump(const char *lvl, const struct first_chunk_layout *l) {
  int group_width = decimal_width(l->nr_groups - 1);
  int cpu_width = decimal_width(0);
  printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu\n", lvl, l->static_size,
         l->reserved_size, l->dyn_size, l->unit_size, l->alloc_size, l->nr_groups);
  for (size_t group = 0; group < l->nr_groups; group++) {
    printk("%spcpu-alloc: ", lvl);
    pr_cont("[%0*d] ", group_width, (int)group);
    for (unsigned int unit = 0; unit < l->nr_units; unit++) {
      // Unit n serves processor n; only processor 0 exists.
      if (unit == 0)
        pr_cont("%0*d ", cpu_width, (int)unit);
      else
        pr_cont("-------- ");
    }
    pr_cont("\n");
  }
}

#define LAYOUT_CHECK(cond, l)                                            \
  do {                                                                   \
    if (unlikely(cond)) {                                                \
      pr_emerg("percpu: failed to initialize, %s\n", #cond);             \
      layout_dump(KERN_EMERG, l);                                        \
      BUG();                                                             \
    }                                                                    \
  } while (0)

void *__init boot_meta_alloc(size_t size) {
  void *p = memblock_alloc(size, 16);
  if (!p) panic("Failed to allocate memory for percpu areas.");
  return p;
}

} // namespace

// ---- interfaces ----------------------------------------------------------------------

void *area_meta_zalloc(size_t size, gfp_t flags) {
  if (WARN_ON_ONCE(!slabs_usable())) return nullptr;
  if (size <= PAGE_SIZE) return kzalloc(size, flags);
  return __vmalloc(size, flags | __GFP_ZERO);
}

void area_meta_free(void *p) {
  if (!p) return;
  if (is_vmalloc_addr(p))
    vfree(p);
  else
    kfree(p);
}

void __percpu *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) {
  return cpu_area_alloc(size, align, false, gfp);
}

void __percpu *__alloc_percpu(size_t size, size_t align) {
  return cpu_area_alloc(size, align, false, GFP_KERNEL);
}

void __percpu *alloc_reserved_percpu(size_t size, size_t align) {
  return cpu_area_alloc(size, align, true, GFP_KERNEL);
}

struct cpu_area_chunk *cpu_area_chunk_of(const void *addr) {
  unsigned long a = (unsigned long)addr;
  struct cpu_area_chunk *first = cpu_area_first_chunk;
  if (first && a - (unsigned long)first->chunk_base < CPU_AREA_UNIT_SIZE) return first;
  // Created chunks live in low memory; each backing page names its chunk.
  if (a < PAGE_OFFSET_BASE || a >= (unsigned long)high_memory) return nullptr;
  struct page *pg = virt_to_page(addr);
  if (!pfn_valid(page_to_pfn(pg))) return nullptr;
  return (struct cpu_area_chunk *)pg->index;
}

int cpu_area_chunk_slot(const struct cpu_area_chunk *chunk) { return chunk_slot(chunk); }

void free_percpu(void __percpu *p) {
  if (!p) return;
  unsigned long flags;
  spin_lock_irqsave(&area_lock, flags);
  struct cpu_area_chunk *c = cpu_area_chunk_of(p);
  unsigned long off = c ? (unsigned long)p - (unsigned long)c->chunk_base : 0;
  unsigned int bit = (unsigned int)(off / CPU_AREA_GRANULE);
  // Only the start of a live area may be freed: anything else (a double
  // free, a pointer into an area or outside any chunk) would corrupt the maps.
  if (WARN(!c || off >= CPU_AREA_UNIT_SIZE || off % CPU_AREA_GRANULE ||
               !test_bit(bit, c->alloc_bits) || !test_bit(bit, c->bound_bits),
           "percpu: %p starts no allocated area\n", p)) {
    spin_unlock_irqrestore(&area_lock, flags);
    return;
  }
  int bits = chunk_free_area(c, (int)bit);
  struct object_group *objcg = nullptr;
  if (c->group_vector) {
    objcg = c->group_vector[bit];
    c->group_vector[bit] = nullptr;
  }
  bool balance = false;
  if (c->chunk_summary.best_run == MAP_BITS) {
    struct cpu_area_chunk *other;
    list_for_each_entry(other, &cpu_area_slots[chunk_type(c)][CPU_AREA_FREE_SLOT], list) {
      if (other != c) {
        balance = true;
        break;
      }
    }
  }
  spin_unlock_irqrestore(&area_lock, flags);
  if (balance) schedule_work(&cpu_area_balance_work);
  if (objcg) {
    objcg_stock_adjust(objcg, (size_t)bits * CPU_AREA_GRANULE);
    area_group_stat(objcg, -(long)bits * CPU_AREA_GRANULE);
    objcg_put(objcg);
  }
}

phys_addr_t cpu_area_phys(void *addr) {
  unsigned long a = (unsigned long)addr;
  struct cpu_area_chunk *first = cpu_area_first_chunk;
  if (first && a - (unsigned long)first->chunk_base < CPU_AREA_UNIT_SIZE && is_vmalloc_addr(addr))
    return (phys_addr_t)(page_to_pfn(vmalloc_to_page(addr)) << PAGE_SHIFT) + (a & ~PAGE_MASK);
  return (phys_addr_t)__pa(addr);
}

unsigned long cpu_area_pages(void) { return cpu_area_nr_populated; }

// The first chunk: one unit of boot memory above the first 16 MiB.  No
// static per-processor section exists and no reserved part is set aside,
// so the whole unit is dynamic.
void __init percpu_areas_setup(void) {
  struct first_chunk_layout l = {};
  l.static_size = 0;
  l.reserved_size = 0;
  l.dyn_size = CPU_AREA_UNIT_SIZE;
  l.unit_size = CPU_AREA_UNIT_SIZE;
  l.alloc_size = CPU_AREA_UNIT_SIZE;
  l.nr_groups = 1;
  l.nr_units = 1;

  void *base = memblock_alloc_try_nid(l.unit_size, PAGE_SIZE, 0x1000000, MEMBLOCK_ALLOC_ACCESSIBLE,
                                      NUMA_NO_NODE);
  if (!base) panic("Failed to allocate memory for percpu areas.");

  LAYOUT_CHECK((unsigned long)base & ~PAGE_MASK, &l);
  LAYOUT_CHECK(l.unit_size & ~PAGE_MASK, &l);
  LAYOUT_CHECK(l.unit_size < CPU_AREA_UNIT_SIZE, &l);
  LAYOUT_CHECK(l.static_size + l.reserved_size + l.dyn_size != l.unit_size, &l);
  LAYOUT_CHECK(l.dyn_size < PAGE_SIZE, &l);
  if (l.nr_groups != 1) {
    pr_warn("percpu: can't handle more than one group\n");
    BUG();
  }
  size_t wasted = (l.alloc_size / l.unit_size - l.nr_units) * (l.unit_size / PAGE_SIZE);
  if (wasted) pr_warn("percpu: wasting %zu pages per chunk\n", wasted);
  layout_dump(KERN_DEBUG, &l);

  pcpu_base_addr = base;
  for (int t = 0; t < CPU_AREA_NR_TYPES; t++)
    for (int s = 0; s < CPU_AREA_NR_SLOTS; s++) INIT_LIST_HEAD(&cpu_area_slots[t][s]);
  INIT_WORK(&cpu_area_balance_work, balance_work_fn);

  struct cpu_area_chunk *c = (struct cpu_area_chunk *)boot_meta_alloc(sizeof(*c));
  INIT_LIST_HEAD(&c->list);
  c->alloc_bits = (unsigned long *)boot_meta_alloc(BITS_TO_LONGS(MAP_BITS) * sizeof(long));
  c->bound_bits = (unsigned long *)boot_meta_alloc(BITS_TO_LONGS(MAP_BITS + 1) * sizeof(long));
  c->page_summaries = (struct area_summary *)boot_meta_alloc(NR_BLOCKS * sizeof(struct area_summary));
  c->chunk_base = base;
  c->fixed_population = true;
  c->chunk_pages = NR_BLOCKS;
  c->lead_offset = (int)(l.static_size + l.reserved_size);
  c->tail_offset = (int)(l.unit_size - l.static_size - l.reserved_size - l.dyn_size);
  c->bytes_free = (int)l.dyn_size;
  // The hidden head and tail are marked as areas nobody frees.
  int lead = c->lead_offset / GRANULE, tail = c->tail_offset / GRANULE;
  if (lead) {
    __bitmap_set(c->alloc_bits, 0, lead);
    __set_bit(0, c->bound_bits);
    __set_bit((unsigned int)lead, c->bound_bits);
  }
  if (tail) {
    __bitmap_set(c->alloc_bits, (unsigned int)(MAP_BITS - tail), tail);
    __set_bit((unsigned int)(MAP_BITS - tail), c->bound_bits);
    __set_bit(MAP_BITS, c->bound_bits);
  }
  for (int j = 0; j < NR_BLOCKS; j++) page_summary_scan(c, j);
  summary_set(&c->chunk_summary, MAP_BITS, false);
  chunk_summary_rebuild(c);
  for (int j = 0; j < NR_BLOCKS; j++) chunk_page_populated(c, j);

  cpu_area_first_chunk = c;
  chunk_relocate(c, -1);
  area_ready = true;
}
