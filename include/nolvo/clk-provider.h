// Clock providers: registering fixed-rate, gate and fractional-divider
// clocks of the clock tree, and their lookup entries.
#pragma once

#include "nolvo/spinlock.h"
#include "nolvo/types.h"

struct clk;
struct device;

// Core flags of a clock.
#define CLK_SET_RATE_GATE 0x1u    // rate changes only while gated
#define CLK_SET_RATE_PARENT 0x4u  // rate changes go to the parent

// Gate flags.
#define CLK_GATE_SET_TO_DISABLE 0x1u

struct clk *clk_register_fixed_rate(struct device *dev, const char *name, const char *parent_name,
                                    unsigned long flags, unsigned long fixed_rate);
struct clk *clk_register_gate(struct device *dev, const char *name, const char *parent_name, unsigned long flags,
                              void *reg, u8 bit_idx, u8 clk_gate_flags, spinlock_t *lock);
struct clk *clk_register_fractional_divider(struct device *dev, const char *name, const char *parent_name,
                                            unsigned long flags, void *reg, u8 mshift, u8 mwidth, u8 nshift,
                                            u8 nwidth, u8 clk_divider_flags, spinlock_t *lock);
// Registers the clock for lookup under the connection id (or none) and the device name.
int clk_register_clkdev(struct clk *clk, const char *con_id, const char *dev_id);
// The rate a fixed-rate clock was registered with, 0 for other clocks.
unsigned long clk_fixed_rate_of(const struct clk *clk);
