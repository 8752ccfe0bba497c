// Busy-wait delays: the delay loop, counter-based waits and the conversion
// of microseconds and nanoseconds into delay units.

#include "nolvo/delay.h"
#include "nolvo/export.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/tss.h"

// The calibration's start value, so that waits before the calibration still
// spin a little.
unsigned long loops_per_jiffy = 4096;
EXPORT_SYMBOL(loops_per_jiffy);

delay_fn delay_routine __read_mostly = delay_busy_loop;
delay_step_fn delay_halt_step __read_mostly;

namespace {

constexpr u32 cpuid1_edx_sse2 = 1u << 26;

// A time-stamp counter read that is not moved ahead of earlier instructions:
// LFENCE orders it where the processor has the instruction (SSE2).
inline u64 read_counter_ordered() {
  u32 lo, hi;
  if (boot_cpu_data.x86_capability[0] & cpuid1_edx_sse2)
    __asm__ __volatile__("lfence; rdtsc" : "=a"(lo), "=d"(hi)::"memory");
  else
    __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi)::"memory");
  return ((u64)hi << 32) | lo;
}

// The loops per jiffy the conversions use: the boot processor's own copy
// in its identification record, or the global value while that is 0.
inline unsigned long delay_lpj() {
  return boot_cpu_data.loops_per_jiffy ? boot_cpu_data.loops_per_jiffy : loops_per_jiffy;
}

}  // namespace

void delay_tsc_wait(u64 cycles) {
  u64 start = read_counter_ordered();
  u64 now;
  do {
    cpu_relax();
    now = read_counter_ordered();
  } while (now - start < cycles);
}

void delay_halt_wait(u64 cycles) {
  if (!cycles) return;
  u64 start = read_counter_ordered();
  for (;;) {
    delay_halt_step(start, cycles);
    u64 end = read_counter_ordered();
    u64 elapsed = end - start;
    if (elapsed >= cycles) break;
    cycles -= elapsed;
    start = end;
  }
}

// Waits in the deeper power state (control 0) until the counter reaches
// start + cycles.
void delay_halt_tpause_step(u64 start, u64 cycles) {
  u64 until = start + cycles;
  __asm__ __volatile__("tpause %%ecx"
                       :
                       : "c"(0u), "a"((u32)until), "d"((u32)(until >> 32))
                       : "cc", "memory");
}

// Arms the monitor on a line nobody writes during the wait (this
// processor's task-state segment), then waits with the timer extension
// (ECX = 2), hint 0xf0 (no C-state) and the cycle count saturated to 32 bits.
void delay_halt_mwaitx_step(u64 start, u64 cycles) {
  u32 timer = cycles > 0xffffffffull ? 0xffffffffu : (u32)cycles;
  __asm__ __volatile__("monitorx %%eax, %%ecx, %%edx"
                       :
                       : "a"(&cpu_tss_rw), "c"(0u), "d"(0u)
                       : "memory");
  __asm__ __volatile__("mwaitx %%eax, %%ecx, %%ebx"
                       :
                       : "a"(0xf0u), "c"(2u), "b"(timer)
                       : "memory");
}

int delay_timer_read(unsigned long *timer_val) {
  if (delay_routine != delay_tsc_wait) return -1;
  *timer_val = (unsigned long)read_counter_ordered();
  return 0;
}

void __init delay_use_counter(void) {
  if (delay_routine == delay_busy_loop) delay_routine = delay_tsc_wait;
}

void __init delay_use_tpause(void) {
  delay_halt_step = delay_halt_tpause_step;
  delay_routine = delay_halt_wait;
}

void __init delay_use_mwaitx(void) {
  delay_halt_step = delay_halt_mwaitx_step;
  delay_routine = delay_halt_wait;
}

void __delay(unsigned long loops) { delay_routine(loops); }
EXPORT_SYMBOL(__delay);

void __const_udelay(unsigned long xloops) {
  // xloops is in units of 2^-32 s; a jiffy is 1/HZ s, so the wait is
  // xloops × lpj × HZ / 2^32 loops, formed as (4·xloops)·(lpj·HZ/4) / 2^32
  // with both factors in 32 bits, rounded up by one loop.
  u32 a = (u32)xloops * 4;
  u32 b = (u32)delay_lpj() * (DELAY_HZ / 4);
  u64 loops = (((u64)a * b) >> 32) + 1;
  delay_routine(loops);
}
EXPORT_SYMBOL(__const_udelay);

// 0x10c7 = ceil(2^32 / 10^6), 5 = ceil(2^32 / 10^9).
void __udelay(unsigned long usecs) { __const_udelay(usecs * 0x10c7); }
EXPORT_SYMBOL(__udelay);

void __ndelay(unsigned long nsecs) { __const_udelay(nsecs * 5); }
EXPORT_SYMBOL(__ndelay);
