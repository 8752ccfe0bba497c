// Bottom-half control: while the softirq field of the context word holds a
// disable, no softirq runs on this processor; the enable that ends the last
// disable runs what became pending meanwhile.
#pragma once

#include "nolvo/compiler.h"

extern "C" u32 __preempt_count;

// Added to the context word per bottom-half disable.
#define SOFTIRQ_DISABLE_OFFSET 0x200u

static __always_inline void local_bh_disable(void) {
  __preempt_count += SOFTIRQ_DISABLE_OFFSET;
  barrier();
}
// Undoes a disable of `cnt` and runs pending softirqs once no interrupt
// context is left; `ip` is for tracing only.
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
static __always_inline void local_bh_enable(void) {
  __local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
}
// Undoes a disable without running pending softirqs.
void _local_bh_enable(void);
