// The "Centaur" vendor record: WinChip and VIA C3-and-later set-up, the
// feature-control register, the crypto and random-number units.
#include "nolvo/kernel.h"
#include "nolvo/x86/cpufeature.h"
#include "cpu.h"
#include "probe.h"

// Sets up Centaur processors through the hooks in the vendor record at the end. The early hook
// derives feature bits from the family, model and power flags; the main hook runs it again,
// because full identification zeroes the capability words first. Family 5 parts then get their
// control register patched and a model name, while later families have crypto and random-number
// units switched on by a read, change and write of an MSR. The cache-size hook corrects the L2
// figure that the generic CPUID code has read.
#define MSR_IDT_FCR1 0x107
#define MSR_VIA_FCR 0x1107
#define MSR_VIA_RNG 0x110b
#define ACE_FCR (1ULL << 28)
#define RNG_ENABLE (1ULL << 6)

namespace {

void centaur_early_init(struct cpu_data *c) {
  if (c->family == 5) set_cpu_cap(c, X86_FEATURE_CENTAUR_MCR);
  if ((c->family == 6 && c->model > 0xe) || c->family > 6) set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
  if (c->power_flags & (1u << 8)) {
    set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
    set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
  }
}

void winchip_init(struct cpu_data *c) {
  const char *name = "??";
  u32 set = 0, clear = 0;
  switch (c->model) {
  case 4:
    name = "C6";
    pr_notice("Disabling bugged TSC.\n");
    clear_cpu_cap(c, X86_FEATURE_TSC);
    set = 0x10382;
    clear = 1u << 11;
    break;
  case 8:
  case 9:
    if (c->model == 9) name = "3";
    else if (c->stepping <= 6) name = "2";
    else if (c->stepping <= 9) name = "2A";
    else name = "2B";
    set = 0x191382;
    clear = 1u << 11;
    break;
  }
  u64 v = 0;
  probe_msr_read(MSR_IDT_FCR1, &v);
  // For a model outside the switch both masks are 0, so nlo equals lo and the register is not
  // written.
  u32 lo = (u32)v, nlo = (lo | set) & ~clear;
  if (nlo != lo) {
    pr_info("Centaur FCR was 0x%X now 0x%X\n", lo, nlo);
    // Only the low 32 bits change; the upper half goes back as it was read.
    probe_msr_write(MSR_IDT_FCR1, (v & ~0xffffffffULL) | nlo);
  } else {
    pr_info("Centaur FCR is 0x%X\n", lo);
  }
  set_cpu_cap(c, X86_FEATURE_CENTAUR_MCR);
  set_cpu_cap(c, X86_FEATURE_CX8);
  if (c->model > 7) set_cpu_cap(c, X86_FEATURE_3DNOW);
  if (c->extended_cpuid_level >= 0x80000005) {
    u32 a, b, cx, d;
    probe_cpuid(0x80000005, &a, &b, &cx, &d);
    c->cache_size_kb = (cx >> 24) + (d >> 24);
  }
  snprintf(c->model_id, sizeof(c->model_id), "WinChip %s", name);
}

void centaur_init(struct cpu_data *c) {
  clear_cpu_cap(c, X86_FEATURE_PBE);
  centaur_early_init(c);
  intel_cacheinfo_init(c);
  cpu_set_single_core(c);
  if (c->cpuid_level > 9) {
    u32 eax = probe_cpuid_eax(10);
    // Bits 7-0 give the version and bits 15-8 the number of counters: 0x0202 passes, 0x0102 does
    // not.
    if ((eax & 0xff) && ((eax >> 8) & 0xff) > 1) set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
  }
  if (c->family == 5) {
    winchip_init(c);
  } else if (c->family >= 6) {
    if (probe_cpuid_eax(0xc0000000) > 0xc0000000) {
      u32 edx = probe_cpuid_edx(0xc0000001);
      // Bit 6 means present and bit 7 enabled, so 1 is a unit that is there but off; with 3 no
      // write is needed.
      if (((edx >> 6) & 3) == 1) {
        u64 v = 0;
        probe_msr_read(MSR_VIA_FCR, &v);
        probe_msr_write(MSR_VIA_FCR, v | ACE_FCR);
        pr_info("CPU: Enabled ACE h/w crypto\n");
      }
      if (((edx >> 2) & 3) == 1) {
        u64 v = 0;
        probe_msr_read(MSR_VIA_RNG, &v);
        probe_msr_write(MSR_VIA_RNG, v | RNG_ENABLE);
        pr_info("CPU: Enabled h/w RNG\n");
      }
      // Read again after the writes above, so that the stored word shows units that were just
      // enabled.
      c->capability[5] = probe_cpuid_edx(0xc0000001);
    }
    if (c->model >= 6 && c->model <= 13) {
      u64 v = 0;
      probe_msr_read(MSR_VIA_FCR, &v);
      probe_msr_write(MSR_VIA_FCR, v | (1ULL << 1) | (1ULL << 7));
      set_cpu_cap(c, X86_FEATURE_CX8);
    }
    if (c->model >= 6 && c->model <= 8) set_cpu_cap(c, X86_FEATURE_3DNOW);
    if (c->family == 6 && c->model > 0xe) {
      c->cache_alignment = c->clflush_size * 2;
      set_cpu_cap(c, X86_FEATURE_REP_GOOD);
    }
    if (c->family > 6) set_cpu_cap(c, X86_FEATURE_REP_GOOD);
  }
  intel_feature_control_init(c);
}

unsigned int centaur_legacy_cache_size(struct cpu_data *c, unsigned int size) {
  // The figure is shifted down by 8 bits on these models: 0x4000 becomes 64.
  if (c->family == 6 && (c->model == 7 || c->model == 8)) size >>= 8;
  if (c->family == 6 && c->model == 9 && c->stepping == 1 && size == 65) size -= 1;
  return size;
}

} // namespace

const struct cpu_vendor_ops centaur_cpu_vendor = {
    .name = "Centaur",
    .ident = {"CentaurHauls", nullptr},
    .early_init = centaur_early_init,
    .bsp_init = nullptr,
    .init = centaur_init,
    .identify = nullptr,
    .detect_tlb = nullptr,
    .vendor = X86_VENDOR_CENTAUR,
    .legacy_cache_size = centaur_legacy_cache_size,
    .legacy_models = {},
};
