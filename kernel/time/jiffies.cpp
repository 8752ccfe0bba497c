// The tick counter and the clocksources built on it: "jiffies", the
// default until a better counter is selected, and "refined-jiffies", the
// same counter with the tick length the PIT really produces.
#include "nolvo/kernel.h"
#include "nolvo/clocksource.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"

extern "C" {
__attribute__((aligned(8), used)) u64 jiffies_64 = INITIAL_JIFFIES;
}

// `jiffies` names the low word of `jiffies_64` (the machine is little-endian).
__asm__(".globl jiffies\n.set jiffies, jiffies_64");

// One tick in shifted ns: 10 ms << 8.
constexpr u32 jiffies_shift = 8;
constexpr u32 nsec_per_jiffy = 1000000000u / HZ;

static u64 jiffies_read(struct clocksource *) { return (u64)(u32)jiffies; }

struct clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .mask = 0xffffffffull,
    .mult = nsec_per_jiffy << jiffies_shift,
    .shift = jiffies_shift,
    // A tick can come late by a good part of itself.
    .skew_margin = 32000000,
    .max_cycles = 10,
    .name = "jiffies",
    .rating = 1,
};

static struct clocksource refined_jiffies;

static int __init jiffies_clocksource_init(void) { return clocksource_register(&clocksource_jiffies); }
core_initcall(jiffies_clocksource_init);

void register_refined_tick_clock(u32 cycles_per_second) {
  refined_jiffies = clocksource_jiffies;
  refined_jiffies.name = "refined-jiffies";
  refined_jiffies.rating++;

  // The tick is a whole number of input clocks; its true length in ns.
  u64 cycles_per_tick = ((u64)cycles_per_second + HZ / 2) / HZ;
  u64 shift_hz = (((u64)cycles_per_second << 8) + cycles_per_tick / 2) / cycles_per_tick;
  u64 ns_per_tick = ((1000000000ull << 8) + shift_hz / 2) / shift_hz;
  refined_jiffies.mult = (u32)(ns_per_tick << jiffies_shift);
  clocksource_register(&refined_jiffies);
}
