// The "Transmeta" vendor record: the Transmeta feature word, the processor
// and Code Morphing Software revisions, and the hidden features.
#include "nolvo/kernel.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/thread_state.h"
#include "cpu.h"
#include "probe.h"

#define MSR_TMTA_FEATURE_MASK 0x80860004

namespace {

void transmeta_feature_word(struct cpu_data *c) {
  u32 max = probe_cpuid_eax(0x80860000);
  if ((max >> 16) == 0x8086 && max > 0x80860000) c->capability[2] = probe_cpuid_edx(0x80860001);
}

void transmeta_early_init(struct cpu_data *c) { transmeta_feature_word(c); }

void transmeta_init(struct cpu_data *c) {
  transmeta_feature_word(c);
  cpu_detect_cache_sizes(c);

  u32 max = probe_cpuid_eax(0x80860000);
  u32 cpu_rev = 0, cpu_freq = 0;
  if (max > 0x80860000) {
    u32 a, b, cx, d;
    probe_cpuid(0x80860001, &a, &b, &cx, &d);
    cpu_rev = b;
    cpu_freq = cx;
    if (cpu_rev != 0x02000000)
      pr_info("CPU: Processor revision %u.%u.%u.%u, %u MHz\n", (cpu_rev >> 24) & 0xff, (cpu_rev >> 16) & 0xff,
              (cpu_rev >> 8) & 0xff, cpu_rev & 0xff, cpu_freq);
  }
  if (max >= 0x80860002) {
    u32 a, b, cx, d;
    probe_cpuid(0x80860002, &a, &b, &cx, &d);
    if (cpu_rev == 0x02000000) pr_info("CPU: Processor revision %08X, %u MHz\n", a, cpu_freq);
    pr_info("CPU: Code Morphing Software revision %u.%u.%u-%u-%u\n", (b >> 24) & 0xff, (b >> 16) & 0xff,
            (b >> 8) & 0xff, b & 0xff, cx);
  }
  if (max >= 0x80860006) {
    u32 text[17] = {};
    for (u32 i = 0; i < 4; i++) probe_cpuid(0x80860003 + i, &text[i * 4], &text[i * 4 + 1], &text[i * 4 + 2],
                                            &text[i * 4 + 3]);
    pr_info("CPU: %s\n", (const char *)text);
  }

  u64 saved;
  if (!probe_msr_read(MSR_TMTA_FEATURE_MASK, &saved)) {
    probe_msr_write(MSR_TMTA_FEATURE_MASK, (saved & ~0xffffffffULL) | 0xffffffffULL);
    c->capability[0] = probe_cpuid_edx(1);
    probe_msr_write(MSR_TMTA_FEATURE_MASK, saved);
  }

  set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
  randomize_va_space = 0;
}

} // namespace

const struct cpu_vendor_ops transmeta_cpu_vendor = {
    .name = "Transmeta",
    .ident = {"GenuineTMx86", "TransmetaCPU"},
    .early_init = transmeta_early_init,
    .bsp_init = nullptr,
    .init = transmeta_init,
    .identify = nullptr,
    .detect_tlb = nullptr,
    .vendor = X86_VENDOR_TRANSMETA,
    .legacy_cache_size = nullptr,
    .legacy_models = {},
};
