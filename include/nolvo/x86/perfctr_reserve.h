// Claims on the performance-counter and event-select registers, so that the
// NMI watchdog, performance events and drivers never program the same one.
#pragma once

#include "nolvo/types.h"

struct cpu_data;

// Bit of a register in the reservation bitmaps for this processor; above
// PERFCTR_RESERVE_BITS - 1 means not tracked.
constexpr unsigned int PERFCTR_RESERVE_BITS = 67;
unsigned int perfctr_msr_to_bit_on(const struct cpu_data *c, unsigned int msr);
unsigned int evntsel_msr_to_bit_on(const struct cpu_data *c, unsigned int msr);

int reserve_perfctr_nmi(unsigned int msr);
void release_perfctr_nmi(unsigned int msr);
int reserve_evntsel_nmi(unsigned int msr);
void release_evntsel_nmi(unsigned int msr);
int avail_to_resrv_perfctr_nmi_bit(unsigned int bit);
