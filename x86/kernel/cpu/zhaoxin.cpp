// The "zhaoxin" vendor record: the VIA-derived set-up of Zhaoxin
// processors, with their crypto and random-number unit enables.
#include "nolvo/kernel.h"
#include "nolvo/x86/cpufeature.h"
#include "cpu.h"
#include "probe.h"

#define MSR_ZHAOXIN_FCR57 0x1257

namespace {

void zhaoxin_early_init(struct cpu_data *c) {
  if (c->family > 5) set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
  if (c->power_flags & (1u << 8)) {
    set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
    set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
  }
  if (c->cpuid_level >= 1) {
    u32 a, b, cx, d;
    probe_cpuid(1, &a, &b, &cx, &d);
    if (d & (1u << 28)) {
      unsigned int n = (b >> 16) & 0xff;
      c->core_id_bits = n ? (u8)cpu_count_order(n) : 0xff;
    }
  }
}

void zhaoxin_init(struct cpu_data *c) {
  zhaoxin_early_init(c);
  intel_cacheinfo_init(c);
  cpu_set_single_core(c);
  if (c->cpuid_level > 9) {
    u32 eax = probe_cpuid_eax(10);
    if ((eax & 0xff) && ((eax >> 8) & 0xff) > 1) set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
  }
  if (c->family > 5) {
    if (probe_cpuid_eax(0xc0000000) > 0xc0000000) {
      u32 edx = probe_cpuid_edx(0xc0000001);
      if (((edx >> 6) & 3) == 1) {
        u64 v = 0;
        probe_msr_read(MSR_ZHAOXIN_FCR57, &v);
        probe_msr_write(MSR_ZHAOXIN_FCR57, v | (1ULL << 7));
        pr_info("CPU: Enabled ACE h/w crypto\n");
      }
      if (((edx >> 2) & 3) == 1) {
        u64 v = 0;
        probe_msr_read(MSR_ZHAOXIN_FCR57, &v);
        probe_msr_write(MSR_ZHAOXIN_FCR57, v | (1ULL << 8));
        pr_info("CPU: Enabled h/w RNG\n");
      }
      c->capability[5] = probe_cpuid_edx(0xc0000001);
    }
    set_cpu_cap(c, X86_FEATURE_REP_GOOD);
  }
  intel_feature_control_init(c);
}

unsigned int zhaoxin_legacy_cache_size(struct cpu_data *c, unsigned int size) { return size; }

} // namespace

const struct cpu_vendor_ops zhaoxin_cpu_vendor = {
    .name = "zhaoxin",
    .ident = {"  Shanghai  ", nullptr},
    .early_init = zhaoxin_early_init,
    .bsp_init = nullptr,
    .init = zhaoxin_init,
    .identify = nullptr,
    .detect_tlb = nullptr,
    .vendor = X86_VENDOR_ZHAOXIN,
    .legacy_cache_size = zhaoxin_legacy_cache_size,
    .legacy_models = {},
};
