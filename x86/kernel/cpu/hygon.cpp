// The "Hygon" vendor record: the AMD-derived set-up of Hygon processors.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/cpufeature.h"
#include "cpu.h"
#include "probe.h"

#define MSR_AMD64_PATCH_LEVEL 0x8b
#define MSR_AMD64_LS_CFG 0xc0011020
#define MSR_AMD64_DE_CFG 0xc0011029
#define MSR_FAM10H_NODE_ID 0xc001100c

u32 hygon_nodes_per_socket = 1;

namespace {

void hygon_early_init(struct cpu_data *c) {
  set_cpu_cap(c, X86_FEATURE_K8);
  u64 level = 0;
  probe_msr_read(MSR_AMD64_PATCH_LEVEL, &level);
  c->microcode = (u32)level;
  if (c->power_flags & (1u << 8)) {
    set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
    set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
  }
  if (c->power_flags & (1u << 12)) set_cpu_cap(c, X86_FEATURE_ACC_POWER);
  if (boot_cpu_has(X86_FEATURE_APIC)) set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
  set_cpu_cap(c, X86_FEATURE_VMMCALL);
  if (cpu_has(c, X86_FEATURE_TOPOEXT)) smp_num_siblings = (int)((probe_cpuid_ebx(0x8000001e) >> 8) & 0xff) + 1;
}

void hygon_bsp_init(struct cpu_data *c) {
  amd_family_bsp_probe(c, true, &hygon_nodes_per_socket);
  if (!boot_cpu_has(X86_FEATURE_AMD_SSBD) && !boot_cpu_has(X86_FEATURE_VIRT_SSBD)) {
    u64 v;
    if (!probe_msr_read(MSR_AMD64_LS_CFG, &v)) {
      amd_ls_cfg_base = v;
      setup_force_cpu_cap(X86_FEATURE_LS_CFG_SSBD);
      setup_force_cpu_cap(X86_FEATURE_SSBD);
      amd_ls_cfg_ssbd_mask = 1ULL << 10;
    }
  }
}

void hygon_init(struct cpu_data *c) {
  hygon_early_init(c);
  clear_cpu_cap(c, X86_FEATURE_PBE);
  set_cpu_cap(c, X86_FEATURE_REP_GOOD);
  c->apic_id = (boot_cpu_has(X86_FEATURE_APIC) && !lapic_disabled && apic) ? (u16)lapic_read_own_id()
                                                                            : c->initial_apic_id;
  set_cpu_cap(c, X86_FEATURE_ZEN);
  set_cpu_cap(c, X86_FEATURE_CPB);
  cpu_detect_cache_sizes(c);

  unsigned int bits = c->core_id_bits;
  c->cpu_core_id = (u16)(c->initial_apic_id & ((1u << bits) - 1));
  c->phys_package_id = (u16)(c->initial_apic_id >> bits);
  c->cpu_die_id = c->phys_package_id;
  llc_id = c->phys_package_id;
  if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
    u32 a, b, cx, d;
    probe_cpuid(0x8000001e, &a, &b, &cx, &d);
    c->cpu_die_id = (u16)(cx & 0xff);
    c->cpu_core_id = (u16)(b & 0xff);
    if (smp_num_siblings > 1) c->max_cores = (u16)(c->max_cores / smp_num_siblings);
    if (!cpu_detect_extended_topology(c)) c->core_id_bits = (u8)(c->max_cores ? cpu_count_order(c->max_cores) : 0xff);
    c->phys_package_id = (u16)(c->apic_id >> 6);
    hygon_cacheinfo_init_llc_id(c);
  } else if (cpu_has(c, X86_FEATURE_NODEID_MSR)) {
    u64 v = 0;
    probe_msr_read(MSR_FAM10H_NODE_ID, &v);
    c->cpu_die_id = (u16)(v & 7);
    llc_id = (u16)(v & 7);
  }
  if (hygon_nodes_per_socket > 1) set_cpu_cap(c, X86_FEATURE_AMD_DCM);
  hygon_cacheinfo_init(c);
  if (cpu_has(c, X86_FEATURE_SSE2)) {
    probe_msr_bit_set(MSR_AMD64_DE_CFG, 1);
    set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
  }
  set_cpu_cap(c, X86_FEATURE_ARAT);
  if (!cpu_has(c, X86_FEATURE_XENPV)) set_cpu_bug(c, X86_BUG_SYSRET_SS_ATTRS);
}

void hygon_detect_tlb(struct cpu_data *c) {
  if (c->extended_cpuid_level < 0x80000006) return;
  u32 a, b, cx, d;
  probe_cpuid(0x80000006, &a, &b, &cx, &d);
  u32 l1_eax = probe_cpuid_eax(0x80000005);
  tlb_lld_4k = (u16)((b >> 16) & 0xfff);
  tlb_lli_4k = (u16)(b & 0xfff);
  tlb_lld_2m = (u16)((a >> 16) & 0xfff);
  if (!tlb_lld_2m) tlb_lld_2m = (u16)((l1_eax >> 16) & 0xff);
  tlb_lld_4m = tlb_lld_2m >> 1;
  tlb_lli_2m = (u16)(a & 0xfff);
  if (!tlb_lli_2m) tlb_lli_2m = (u16)(l1_eax & 0xff);
  tlb_lli_4m = tlb_lli_2m >> 1;
}

} // namespace

const struct cpu_vendor_ops hygon_cpu_vendor = {
    .name = "Hygon",
    .ident = {"HygonGenuine", nullptr},
    .early_init = hygon_early_init,
    .bsp_init = hygon_bsp_init,
    .init = hygon_init,
    .identify = nullptr,
    .detect_tlb = hygon_detect_tlb,
    .vendor = X86_VENDOR_HYGON,
    .legacy_cache_size = nullptr,
    .legacy_models = {},
};
