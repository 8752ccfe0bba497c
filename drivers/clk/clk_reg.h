// Register access and arithmetic shared by the ready-made clock types.
#pragma once

#include "nolvo/bitops.h"
#include "nolvo/iomap.h"
#include "nolvo/math64.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"

namespace clk_reg {

inline u32 read(void *reg, bool big_endian) { return big_endian ? ioread32be(reg) : ioread32(reg); }
inline void write(u32 val, void *reg, bool big_endian) {
  if (big_endian)
    iowrite32be(val, reg);
  else
    iowrite32(val, reg);
}

// The registrar's lock with interrupts off, or nothing.
struct lock_guard {
  spinlock_t *lock;
  unsigned long flags = 0;
  explicit lock_guard(spinlock_t *l) : lock(l) {
    if (lock) spin_lock_irqsave(lock, flags);
  }
  ~lock_guard() {
    if (lock) spin_unlock_irqrestore(lock, flags);
  }
  lock_guard(const lock_guard &) = delete;
  lock_guard &operator=(const lock_guard &) = delete;
};

constexpr u32 mask(unsigned int width) { return width >= 32 ? 0xffffffffu : (1u << width) - 1; }
inline u64 div_round_up(u64 n, u64 d) { return div64_u64(n + d - 1, d); }
constexpr bool is_pow2(unsigned long n) { return n && !(n & (n - 1)); }
inline unsigned int ilog2(unsigned long n) { return (unsigned int)fls((unsigned int)n) - 1; }
// Past 2^31 no power of two fits: all ones, beyond every largest divisor.
inline unsigned long roundup_pow2(unsigned long n) {
  if (n > (1ul << 31)) return ~0ul;
  return n <= 1 ? 1 : 1ul << fls((unsigned int)(n - 1));
}
inline unsigned long rounddown_pow2(unsigned long n) { return n ? 1ul << ilog2(n) : 0; }

} // namespace clk_reg
