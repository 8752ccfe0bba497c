// Counter-register claims: the MSR-to-bit mapping of each vendor and
// generation, and reserve/release on the boot processor.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/perfctr_reserve.h"
#include "nolvo/x86/processor.h"

namespace {

void t_msr_to_bit(struct ktest *t) {
  static const struct {
    u8 vendor, family;
    bool arch_perfmon;
    bool counter;  // counter register, else event select
    unsigned int msr, bit;
  } rows[] = {
      {X86_VENDOR_INTEL, 6, true, true, 0xc1, 0},
      {X86_VENDOR_INTEL, 6, true, false, 0x187, 1},
      {X86_VENDOR_INTEL, 6, true, true, 0x1000, 0x1000 - 0xc1},  // not tracked
      {X86_VENDOR_INTEL, 15, false, true, 0x302, 2},
      {X86_VENDOR_INTEL, 15, false, false, 0x3a0, 0},
      {X86_VENDOR_INTEL, 11, false, true, 0x21, 1},
      {X86_VENDOR_INTEL, 11, false, false, 0x28, 0},
      {X86_VENDOR_INTEL, 5, false, true, 0xc1, 0},  // no counters known: all share bit 0
      {X86_VENDOR_AMD, 16, false, true, 0xc0010004, 0},
      {X86_VENDOR_AMD, 16, false, true, 0xc0010201, 0},
      {X86_VENDOR_AMD, 16, false, true, 0xc0010203, 1},
      {X86_VENDOR_AMD, 16, false, false, 0xc0010002, 2},
      {X86_VENDOR_AMD, 16, false, false, 0xc0010204, 2},
      {X86_VENDOR_HYGON, 24, false, true, 0xc0010207, 3},
      {X86_VENDOR_CENTAUR, 6, false, true, 0xc2, 1},
      {X86_VENDOR_ZHAOXIN, 7, false, false, 0x186, 0},
      {X86_VENDOR_TRANSMETA, 5, false, true, 0xc1, 0},
      {X86_VENDOR_TRANSMETA, 5, false, true, 0x9999, 0},
  };
  for (const auto &r : rows) {
    struct cpu_data c = {};
    c.vendor = r.vendor;
    c.family = r.family;
    if (r.arch_perfmon) c.capability[X86_FEATURE_ARCH_PERFMON / 32] |= 1u << (X86_FEATURE_ARCH_PERFMON % 32);
    unsigned int bit = r.counter ? perfctr_msr_to_bit_on(&c, r.msr) : evntsel_msr_to_bit_on(&c, r.msr);
    KT_EXPECT_EQ(t, bit, r.bit);
  }
}

void t_reserve_release(struct ktest *t) {
  unsigned int msr = 0xc1;
  if (boot_cpu_data.vendor == X86_VENDOR_AMD || boot_cpu_data.vendor == X86_VENDOR_HYGON) msr = 0xc0010004;
  unsigned int bit = perfctr_msr_to_bit_on(&boot_cpu_data, msr);
  KT_ASSERT_TRUE(t, bit < PERFCTR_RESERVE_BITS);
  KT_EXPECT_EQ(t, avail_to_resrv_perfctr_nmi_bit(bit), 1);
  KT_EXPECT_EQ(t, reserve_perfctr_nmi(msr), 1);
  KT_EXPECT_EQ(t, reserve_perfctr_nmi(msr), 0);
  KT_EXPECT_EQ(t, avail_to_resrv_perfctr_nmi_bit(bit), 0);
  release_perfctr_nmi(msr);
  KT_EXPECT_EQ(t, reserve_perfctr_nmi(msr), 1);
  release_perfctr_nmi(msr);
  // An untracked register is always granted and changes no bit.
  if (perfctr_msr_to_bit_on(&boot_cpu_data, 0x1000) >= PERFCTR_RESERVE_BITS) {
    KT_EXPECT_EQ(t, reserve_perfctr_nmi(0x1000), 1);
    KT_EXPECT_EQ(t, reserve_perfctr_nmi(0x1000), 1);
  }
  unsigned int sel = msr == 0xc1 ? 0x186 : 0xc0010000;
  KT_EXPECT_EQ(t, reserve_evntsel_nmi(sel), 1);
  KT_EXPECT_EQ(t, reserve_evntsel_nmi(sel), 0);
  release_evntsel_nmi(sel);
  KT_EXPECT_EQ(t, reserve_evntsel_nmi(sel), 1);
  release_evntsel_nmi(sel);
}

// Drivers built as modules claim counters through these.
void t_exported(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(reserve_perfctr_nmi), KTEST_EXPORT(release_perfctr_nmi),
      KTEST_EXPORT(reserve_evntsel_nmi), KTEST_EXPORT(release_evntsel_nmi),
      KTEST_EXPORT(avail_to_resrv_perfctr_nmi_bit),
  };
  ktest_expect_exported(t, exports);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_msr_to_bit),
    KTEST_CASE(t_reserve_release),
    KTEST_CASE(t_exported),
};

}  // namespace

KTEST_SUITE(perfctr_reserve, cases);
KTEST_CONFIG(perfctr_reserve, "amd", "-cpu phenom", "");
