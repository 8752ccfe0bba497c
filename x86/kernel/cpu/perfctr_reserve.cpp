// The reservation bitmaps of the performance-counter and event-select
// registers, mapped from MSR numbers by vendor and counter generation.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/export.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/perfctr_reserve.h"
#include "nolvo/x86/processor.h"

// Hands out performance-counter and event-select registers so that two users do not program the
// same one. An MSR number is turned into a bit index according to the boot processor's vendor and
// family, and that bit is claimed or dropped atomically in one of two separate bitmaps. Reserve
// and release share the same mapping, so a release with the same MSR number finds the bit its
// reservation set.
static unsigned long perfctr_reserved_bits[BITS_TO_LONGS(PERFCTR_RESERVE_BITS)];
static unsigned long evntsel_reserved_bits[BITS_TO_LONGS(PERFCTR_RESERVE_BITS)];

static bool amd_like(const struct cpu_data *c) { return c->vendor == X86_VENDOR_AMD || c->vendor == X86_VENDOR_HYGON; }

static bool arch_perfmon_like(const struct cpu_data *c) {
  // These two vendors use the Intel architectural numbering whatever their feature bits say. Intel
  // family 6 qualifies even without the feature bit.
  if (c->vendor == X86_VENDOR_CENTAUR || c->vendor == X86_VENDOR_ZHAOXIN) return true;
  return c->vendor == X86_VENDOR_INTEL && (cpu_has(c, X86_FEATURE_ARCH_PERFMON) || c->family == 6);
}

// The subtractions are unsigned: a register below the base lands far above
// the tracked bits.
unsigned int perfctr_msr_to_bit_on(const struct cpu_data *c, unsigned int msr) {
  // The two register banks share bits. 0xc0010007 gives bit 3 in the older bank; in the newer one
  // counters sit at every second number, so 0xc0010205 gives 4 / 2 = bit 2.
  if (amd_like(c)) return msr <= 0xc0010200u ? msr - 0xc0010004u : (msr - 0xc0010201u) / 2;
  // This test precedes the family checks, so an Intel processor with architectural counters uses
  // base 0xc1 whatever its family.
  if (arch_perfmon_like(c)) return msr - 0xc1u;
  if (c->vendor == X86_VENDOR_INTEL && c->family == 11) return msr - 0x20u;
  if (c->vendor == X86_VENDOR_INTEL && c->family == 15) return msr - 0x300u;
  return 0;
}

unsigned int evntsel_msr_to_bit_on(const struct cpu_data *c, unsigned int msr) {
  // The split is one lower than for counters because 0xc0010200 is itself the first event select
  // of the newer bank, bit 0.
  if (amd_like(c)) return msr <= 0xc00101ffu ? msr - 0xc0010000u : (msr - 0xc0010200u) / 2;
  if (arch_perfmon_like(c)) return msr - 0x186u;
  if (c->vendor == X86_VENDOR_INTEL && c->family == 11) return msr - 0x28u;
  if (c->vendor == X86_VENDOR_INTEL && c->family == 15) return msr - 0x3a0u;
  return 0;
}

// Returns 1 when granted and 0 when already held. An untracked register is granted each time
// without a record, so callers are not kept apart on it.
static int reserve_bit(unsigned long *map, unsigned int bit) {
  if (bit >= PERFCTR_RESERVE_BITS) return 1;
  return test_and_set_bit(bit, map) ? 0 : 1;
}

// No owner is recorded: only the caller whose reservation succeeded may release, or it frees
// another user's register.
static void release_bit(unsigned long *map, unsigned int bit) {
  if (bit < PERFCTR_RESERVE_BITS) clear_bit(bit, map);
}

int reserve_perfctr_nmi(unsigned int msr) {
  return reserve_bit(perfctr_reserved_bits, perfctr_msr_to_bit_on(&boot_cpu_data, msr));
}
EXPORT_SYMBOL(reserve_perfctr_nmi);
void release_perfctr_nmi(unsigned int msr) {
  release_bit(perfctr_reserved_bits, perfctr_msr_to_bit_on(&boot_cpu_data, msr));
}
EXPORT_SYMBOL(release_perfctr_nmi);
int reserve_evntsel_nmi(unsigned int msr) {
  return reserve_bit(evntsel_reserved_bits, evntsel_msr_to_bit_on(&boot_cpu_data, msr));
}
EXPORT_SYMBOL(reserve_evntsel_nmi);
void release_evntsel_nmi(unsigned int msr) {
  release_bit(evntsel_reserved_bits, evntsel_msr_to_bit_on(&boot_cpu_data, msr));
}
EXPORT_SYMBOL(release_evntsel_nmi);

// Takes a bit index, not an MSR number, and an index out of range is fatal here. The answer is a
// snapshot that claims nothing; another user may take the counter before the caller reserves it.
int avail_to_resrv_perfctr_nmi_bit(unsigned int bit) {
  BUG_ON(bit >= PERFCTR_RESERVE_BITS);
  return test_bit(bit, perfctr_reserved_bits) ? 0 : 1;
}
EXPORT_SYMBOL(avail_to_resrv_perfctr_nmi_bit);
