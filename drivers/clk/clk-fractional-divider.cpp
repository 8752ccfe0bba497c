// Fractional-divider clocks: rate = parent * m / n, the two fields in one
// register.
#include "nolvo/kernel.h"
#include "nolvo/clk-provider.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/math.h"
#include "nolvo/slab.h"
#include "clk_reg.h"

namespace {

// Derives a clock from its parent by a ratio m/n packed into one register. Rounding looks for a
// ratio that fits the two fields without touching the hardware, setting a rate searches again and
// writes the fields, and recalculation reads them back. Reads and writes of the register take
// fd->lock, which keeps the read-modify-write whole against other users of the same lock. Masks
// are computed once at registration and are already shifted into place.
struct clk_fractional_divider *to_clk_fd(struct clk_hw *hw) {
  return container_of(hw, struct clk_fractional_divider, hw);
}

unsigned long clk_fd_recalc_rate(struct clk_hw *hw, unsigned long parent_rate) {
  struct clk_fractional_divider *fd = to_clk_fd(hw);
  u32 val;
  {
    // The lock covers just the register read; the arithmetic below works on the local copy.
    clk_reg::lock_guard g(fd->lock);
    val = clk_reg::read(fd->reg, fd->flags & CLK_FRAC_BE_REG);
  }
  unsigned long m = (val & fd->mmask) >> fd->mshift;
  unsigned long n = (val & fd->nmask) >> fd->nshift;
  // In this mode the fields hold one less than the ratio's terms, so stored values 2 and 3 mean
  // 3/4. clk_fd_set_rate subtracts the same one before writing.
  if (fd->flags & CLK_FRAC_FIELDS_MINUS_ONE) {
    m++;
    n++;
  }
  // A zero in either field is treated as no division and yields the parent's rate, which also
  // keeps n = 0 out of the divide.
  if (!m || !n) return parent_rate;
  return (unsigned long)div_u64((u64)parent_rate * m, (u32)n);
}

void clk_fd_general_approximation(struct clk_fractional_divider *fd, unsigned long rate,
                                  unsigned long *parent_rate, unsigned long *m, unsigned long *n) {
  // A large divisor wants more bits than n has: scale the rate up first.
  unsigned long ratio = *parent_rate / rate;
  // For parent 1000000 and rate 10 the ratio is 100000 and fls(99999) is 17; with a 16-bit n the
  // rate is shifted left by 1 to 20, and the ratio of 50000 then fits. rate must not be zero here,
  // which clk_fd_round_rate checks before calling.
  int scale = ratio ? fls((unsigned int)(ratio - 1)) : 0;
  if (scale > fd->nwidth) rate <<= scale - fd->nwidth;
  rational_best_approximation(rate, *parent_rate, clk_reg::mask(fd->mwidth), clk_reg::mask(fd->nwidth), m, n);
}

long clk_fd_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *parent_rate) {
  struct clk_fractional_divider *fd = to_clk_fd(hw);
  if (!rate) return (long)*parent_rate;
  // Without permission to change the parent, a request at or above the parent's rate is answered
  // with that rate, and no ratio is searched for.
  if (!(clk_hw_get_flags(hw) & CLK_SET_RATE_PARENT) && rate >= *parent_rate) return (long)*parent_rate;
  unsigned long m = 0, n = 0;
  // A custom approximation receives parent_rate as a pointer and may change it, which is why the
  // final calculation reads *parent_rate again after the call.
  if (fd->approximation)
    fd->approximation(hw, rate, parent_rate, &m, &n);
  else
    clk_fd_general_approximation(fd, rate, parent_rate, &m, &n);
  if (!n) return (long)*parent_rate;
  return (long)div_u64((u64)*parent_rate * m, (u32)n);
}

int clk_fd_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate) {
  struct clk_fractional_divider *fd = to_clk_fd(hw);
  unsigned long m = 0, n = 0;
  // The field masks serve as the upper limits for m and n, so a 4-bit field allows at most 15.
  rational_best_approximation(rate, parent_rate, clk_reg::mask(fd->mwidth), clk_reg::mask(fd->nwidth), &m, &n);
  if (fd->flags & CLK_FRAC_FIELDS_MINUS_ONE) {
    m--;
    n--;
  }
  bool big_endian = fd->flags & CLK_FRAC_BE_REG;
  clk_reg::lock_guard g(fd->lock);
  u32 val = clk_reg::read(fd->reg, big_endian);
  // Both fields are cleared before the new values are ORed in, otherwise old bits would mix with
  // new ones; bits outside the two masks are written back as read.
  val &= ~(fd->mmask | fd->nmask);
  val |= ((u32)m << fd->mshift) | ((u32)n << fd->nshift);
  clk_reg::write(val, fd->reg, big_endian);
  return 0;
}

} // namespace

const struct clk_provider_ops clk_fractional_divider_ops = {
    .recalc_rate = clk_fd_recalc_rate,
    .round_rate = clk_fd_round_rate,
    .set_rate = clk_fd_set_rate,
};
EXPORT_SYMBOL(clk_fractional_divider_ops);

struct clk_hw *clk_hw_register_fractional_divider(struct device *dev, const char *name, const char *parent_name,
                                                  unsigned long flags, void *reg, u8 mshift, u8 mwidth,
                                                  u8 nshift, u8 nwidth, u8 clk_divider_flags, spinlock_t *lock) {
  auto *fd = (struct clk_fractional_divider *)kzalloc(sizeof(struct clk_fractional_divider), GFP_KERNEL);
  if (!fd) return (struct clk_hw *)ERR_PTR(-ENOMEM);
  struct clk_init_desc init = {};
  init.name = name;
  init.ops = &clk_fractional_divider_ops;
  init.flags = flags;
  // Without a parent name the clock is registered with zero parents, and the count must agree with
  // the pointer.
  init.parent_names = parent_name ? &parent_name : nullptr;
  init.num_parents = parent_name ? 1 : 0;
  fd->reg = reg;
  fd->mshift = mshift;
  fd->mwidth = mwidth;
  // The mask is stored already shifted: width 4 at shift 8 gives 0xf00. The read path therefore
  // masks first and shifts down afterwards.
  fd->mmask = clk_reg::mask(mwidth) << mshift;
  fd->nshift = nshift;
  fd->nwidth = nwidth;
  fd->nmask = clk_reg::mask(nwidth) << nshift;
  fd->flags = clk_divider_flags;
  fd->lock = lock;
  fd->hw.init = &init;
  int ret = clk_hw_register(dev, &fd->hw);
  if (ret) {
    kfree(fd);
    return (struct clk_hw *)ERR_PTR(ret);
  }
  return &fd->hw;
}
EXPORT_SYMBOL(clk_hw_register_fractional_divider);

struct clk *clk_register_fractional_divider(struct device *dev, const char *name, const char *parent_name,
                                            unsigned long flags, void *reg, u8 mshift, u8 mwidth, u8 nshift,
                                            u8 nwidth, u8 clk_divider_flags, spinlock_t *lock) {
  struct clk_hw *hw = clk_hw_register_fractional_divider(dev, name, parent_name, flags, reg, mshift, mwidth, nshift,
                                                         nwidth, clk_divider_flags, lock);
  return IS_ERR(hw) ? (struct clk *)hw : hw->clk;
}
EXPORT_SYMBOL(clk_register_fractional_divider);

void clk_hw_unregister_fractional_divider(struct clk_hw *hw) {
  // The clock leaves the framework before its memory goes, because the framework's clk_hw is part
  // of the block freed next.
  clk_hw_unregister(hw);
  kfree(to_clk_fd(hw));
}
EXPORT_SYMBOL(clk_hw_unregister_fractional_divider);
