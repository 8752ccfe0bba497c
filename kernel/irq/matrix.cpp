// The vector matrix: which of a processor's vectors are system vectors,
// which are allocated to device interrupts and which are reserved for
// managed interrupts.  The caller (the vector domain) serialises with
// interrupts disabled.  The system has one processor: every mask argument
// is a one-word processor mask whose bit 0 is CPU 0.
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/irq.h"
#include "nolvo/slab.h"

// The allocation range includes alloc_start but not alloc_end, and may be empty. The zeroed memory
// is a valid start: processor offline, nothing allocated. Bad limits and lack of memory both give
// null.
struct vector_matrix *irq_matrix_new(unsigned int matrix_bits, unsigned int alloc_start,
                                     unsigned int alloc_end) {
  if (matrix_bits > MATRIX_MAX_BITS || alloc_start > alloc_end || alloc_end > matrix_bits) return nullptr;
  struct vector_matrix *m = (struct vector_matrix *)kzalloc(sizeof(*m), GFP_KERNEL);
  if (!m) return nullptr;
  m->matrix_bits = matrix_bits;
  m->alloc_start = alloc_start;
  m->alloc_end = alloc_end;
  m->alloc_size = alloc_end - alloc_start;
  return m;
}

static inline bool mask_has_cpu0(const unsigned long *mask) { return mask && (*mask & 1); }

void irq_matrix_cpu_up(struct vector_matrix *m) {
  struct vector_matrix_cpu *cm = &m->map;
  BUG_ON(cm->online);
  if (!cm->initialized) {
    // Worked out on the first call only; later ones reuse the value kept while offline. Example: a
    // range from 32 to 236 has 204 vectors, and with 3 system vectors inside it and 1 managed, 200
    // are available.
    cm->available = m->alloc_size - (cm->managed + m->systembits_inalloc);
    cm->initialized = true;
  }
  m->global_available += cm->available;
  cm->online = true;
  m->online_maps++;
}

// Only the processor's share of global_available is withdrawn. Its bitmaps and own counts stay for
// the next irq_matrix_cpu_up.
void irq_matrix_cpu_down(struct vector_matrix *m) {
  struct vector_matrix_cpu *cm = &m->map;
  BUG_ON(!cm->online);
  m->global_available -= cm->available;
  cm->online = false;
  m->online_maps--;
}

void irq_matrix_assign_system_vector(struct vector_matrix *m, unsigned int bit, bool replace) {
  struct vector_matrix_cpu *cm = &m->map;
  BUG_ON(bit >= m->matrix_bits);
  // A new system vector must come before the processor is online, since irq_matrix_cpu_up
  // subtracts systembits_inalloc only once. With replace the vector is already allocated and so
  // already missing from available.
  BUG_ON(m->online_maps > 1 || (m->online_maps && !replace));
  __set_bit(bit, m->system_map);
  if (replace) {
    BUG_ON(!test_bit(bit, cm->alloc_map));
    __clear_bit(bit, cm->alloc_map);
    cm->allocated--;
    m->total_allocated--;
  }
  if (bit >= m->alloc_start && bit < m->alloc_end) m->systembits_inalloc++;
}

// The first vector in the allocation range that is neither managed, a
// system vector nor allocated; it is marked in `map`.  m->alloc_end if none.
static unsigned int matrix_find_free(struct vector_matrix *m, unsigned long *map) {
  struct vector_matrix_cpu *cm = &m->map;
  bitmap_or(m->scratch_map, cm->managed_map, m->system_map, m->matrix_bits);
  bitmap_or(m->scratch_map, m->scratch_map, cm->alloc_map, m->matrix_bits);
  // The search returns its size argument, alloc_end, when no bit is clear.
  unsigned int bit = (unsigned int)find_next_zero_bit(m->scratch_map, m->alloc_end, m->alloc_start);
  if (bit >= m->alloc_end) return m->alloc_end;
  __set_bit(bit, map);
  return bit;
}

int irq_matrix_reserve_managed_vector(struct vector_matrix *m, const unsigned long *mask) {
  struct vector_matrix_cpu *cm = &m->map;
  if (!mask_has_cpu0(mask)) return 0;
  unsigned int bit = matrix_find_free(m, cm->managed_map);
  if (bit >= m->alloc_end) return -ENOSPC;
  cm->managed++;
  // Before the first irq_matrix_cpu_up the counts need no change, because that function subtracts
  // managed itself.
  if (cm->online) {
    cm->available--;
    m->global_available--;
  }
  return 0;
}

void irq_matrix_release_managed_vector(struct vector_matrix *m, const unsigned long *mask) {
  struct vector_matrix_cpu *cm = &m->map;
  if (!mask_has_cpu0(mask)) return;
  if (WARN_ON_ONCE(!cm->managed)) return;
  // Leaves the vectors that are managed but not in use. Example: managed 0110 and allocated 0010
  // in binary leave 0100, so vector 2 is released if it lies in the range.
  bitmap_andnot(m->scratch_map, cm->managed_map, cm->alloc_map, m->matrix_bits);
  unsigned int bit = (unsigned int)find_next_bit(m->scratch_map, m->alloc_end, m->alloc_start);
  if (WARN_ON_ONCE(bit >= m->alloc_end)) return;
  __clear_bit(bit, cm->managed_map);
  cm->managed--;
  if (cm->online) {
    cm->available++;
    m->global_available++;
  }
}

int irq_matrix_alloc_managed_vector(struct vector_matrix *m, const unsigned long *mask, unsigned int *cpu) {
  struct vector_matrix_cpu *cm = &m->map;
  if (!mask_has_cpu0(mask)) return -EINVAL;
  if (!cm->online) return -ENOSPC;
  bitmap_andnot(m->scratch_map, cm->managed_map, cm->alloc_map, m->matrix_bits);
  unsigned int bit = (unsigned int)find_next_bit(m->scratch_map, m->alloc_end, m->alloc_start);
  if (bit >= m->alloc_end) return -ENOSPC;
  // available stays as it is, because irq_matrix_reserve_managed_vector already took this vector
  // out of it.
  __set_bit(bit, cm->alloc_map);
  cm->allocated++;
  cm->managed_allocated++;
  m->total_allocated++;
  *cpu = 0;
  return (int)bit;
}

void irq_matrix_assign_vector(struct vector_matrix *m, unsigned int bit) {
  struct vector_matrix_cpu *cm = &m->map;
  if (WARN_ON_ONCE(bit < m->alloc_start || bit >= m->alloc_end)) return;
  if (WARN_ON_ONCE(test_bit(bit, cm->alloc_map))) return;
  __set_bit(bit, cm->alloc_map);
  cm->allocated++;
  cm->available--;
  m->total_allocated++;
  m->global_available--;
}

// A reservation is a bare count with no vector tied to it. Going beyond what is available only
// warns, so a later irq_matrix_alloc_vector can still fail with -ENOSPC.
void irq_matrix_reserve_one(struct vector_matrix *m) {
  if (m->global_reserved == m->global_available)
    printk(KERN_WARNING "Interrupt reservation exceeds available resources\n");
  m->global_reserved++;
}

void irq_matrix_unreserve_one(struct vector_matrix *m) {
  if (!WARN_ON_ONCE(!m->global_reserved)) m->global_reserved--;
}

int irq_matrix_alloc_vector(struct vector_matrix *m, const unsigned long *mask, bool reserved,
                            unsigned int *cpu) {
  struct vector_matrix_cpu *cm = &m->map;
  if (!mask_has_cpu0(mask)) return -EINVAL;
  if (!cm->online || !cm->available) return -ENOSPC;
  unsigned int bit = matrix_find_free(m, cm->alloc_map);
  if (bit >= m->alloc_end) return -ENOSPC;
  cm->allocated++;
  cm->available--;
  m->total_allocated++;
  m->global_available--;
  // The caller's earlier reservation is used up by the real vector.
  if (reserved && m->global_reserved) m->global_reserved--;
  *cpu = 0;
  return (int)bit;
}

void irq_matrix_free_vector(struct vector_matrix *m, unsigned int cpu, unsigned int bit, bool managed) {
  struct vector_matrix_cpu *cm = &m->map;
  if (WARN_ON_ONCE(cpu != 0 || bit < m->alloc_start || bit >= m->alloc_end)) return;
  if (WARN_ON_ONCE(!test_bit(bit, cm->alloc_map))) return;
  __clear_bit(bit, cm->alloc_map);
  cm->allocated--;
  if (cm->online) m->total_allocated--;
  // A managed vector keeps its bit in managed_map and falls back to being reserved, so it must not
  // be added to available. The caller has to pass the same kind it allocated.
  if (managed) {
    cm->managed_allocated--;
  } else {
    cm->available++;
    if (cm->online) m->global_available++;
  }
}

// With cpu_going_down set, gives what would remain without this processor. It must still be online
// then, as only an online processor's share is part of global_available.
unsigned int irq_matrix_available_count(struct vector_matrix *m, bool cpu_going_down) {
  unsigned int n = m->global_available;
  if (cpu_going_down) n -= m->map.available;
  return n;
}

unsigned int irq_matrix_reserved_count(struct vector_matrix *m) { return m->global_reserved; }
unsigned int irq_matrix_allocated_count(struct vector_matrix *m) { return m->total_allocated; }
