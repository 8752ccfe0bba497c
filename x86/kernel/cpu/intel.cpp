// The "Intel" vendor record: early and full set-up, TLB sizes from CPUID
// leaf 2, legacy cache sizes and model names; the feature-control MSR and
// the VMX capability words, TSX control, the TME check and the PCONFIG
// targets.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/panic.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/cmdline.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/uaccess.h"
#include "nolvo/x86/microcode.h"
#include "cpu.h"
#include "probe.h"

// Fills in one processor's record from its family, model, stepping and MSRs, mostly as capability
// and bug flags. The vendor record hands the entry points to the generic CPU code; intel_init
// repeats intel_early_init before adding topology, cache, VMX, TME and TSX state. tsx_setup
// settles the TSX mode in tsx_ctrl_state, and intel_init applies that mode to the processor it
// sets up. TME state is shared too: the first processor checked is the reference for later ones.
#define MSR_IA32_MISC_ENABLE 0x1a0
#define MISC_ENABLE_FAST_STRING 0
#define MISC_ENABLE_BTS_UNAVAIL 11
#define MISC_ENABLE_PEBS_UNAVAIL 12
#define MISC_ENABLE_PREFETCH_DISABLE 9
#define MISC_ENABLE_LIMIT_CPUID 22
#define MSR_IA32_UCODE_REV 0x8b
#define MSR_IA32_FEAT_CTL 0x3a
#define MSR_IA32_TSX_CTRL 0x122
#define MSR_IA32_TME_ACTIVATE 0x982
#define MSR_MISC_FEATURES_ENABLES 0x140
#define MSR_PLATFORM_INFO 0xce
#define MSR_IA32_VMX_PINBASED_CTLS 0x481
#define MSR_IA32_VMX_PROCBASED_CTLS 0x482
#define MSR_IA32_VMX_PROCBASED_CTLS2 0x48b
#define MSR_IA32_VMX_EPT_VPID_CAP 0x48c
#define MSR_IA32_VMX_VMFUNC 0x491

int tsx_ctrl_state = TSX_CTRL_NOT_SUPPORTED;
// Leaves the uninitialized state on the first TME check, for enabled or disabled. A later mismatch
// can still turn it to disabled, and nothing here turns it back.
int mktme_status = MKTME_UNINITIALIZED;
u64 tme_activate_first;
u64 misc_features_shadow;
bool ring3mwait_disabled;
bool forcepae;
u64 pconfig_targets;

namespace {

// Processors whose speculation-control microcode is known to be broken:
// a model and stepping, affected up to this revision.
struct broken_ucode {
  u8 model, stepping;
  u32 revision;
};
constexpr broken_ucode spectre_bad_microcodes[] = {
    {0x9e, 0x0b, 0x80},       {0x9e, 0x0a, 0x80},       {0x9e, 0x09, 0x80},
    {0x8e, 0x0a, 0x80},       {0x8e, 0x09, 0x80},       {0x55, 0x03, 0x0100013e},
    {0x55, 0x04, 0x0200003c}, {0x3d, 0x04, 0x28},       {0x47, 0x01, 0x1b},
    {0x56, 0x02, 0x14},       {0x56, 0x03, 0x07000011}, {0x4f, 0x01, 0x0b000025},
    {0x45, 0x01, 0x21},       {0x46, 0x01, 0x18},       {0x3c, 0x03, 0x23},
    {0x3f, 0x02, 0x3b},       {0x3f, 0x04, 0x10},       {0x3e, 0x04, 0x42a},
    {0x2d, 0x06, 0x61b},      {0x2d, 0x07, 0x712},
};

// Guests are exempt because the revision a hypervisor shows need not be the real one. For model
// 0x9e stepping 0x0a, revision 0x80 counts as bad and 0x84 does not. A model and stepping absent
// from the table are not bad.
bool bad_spectre_microcode(const struct cpu_data *c) {
  if (cpu_has(c, X86_FEATURE_HYPERVISOR) || c->family != 6) return false;
  for (const broken_ucode &b : spectre_bad_microcodes)
    if (c->model == b.model && c->stepping == b.stepping) return c->microcode <= b.revision;
  return false;
}

// TLB descriptor kinds.
enum : u8 {
  STLB_4K = 0x41, STLB_4K_2M = 0x42,
  TLB_INST_4K = 0x01, TLB_INST_4M = 0x02, TLB_INST_2M_4M = 0x03, TLB_INST_ALL = 0x05,
  TLB_DATA_4K = 0x11, TLB_DATA_4M = 0x12, TLB_DATA_2M_4M = 0x13, TLB_DATA_4K_4M = 0x14, TLB_DATA_1G = 0x16,
  TLB_DATA0_4K = 0x21, TLB_DATA0_4M = 0x22, TLB_DATA0_2M_4M = 0x23,
};
struct tlb_desc {
  u8 descriptor, kind;
  u16 entries;
};
constexpr tlb_desc intel_tlb_table[] = {
    {0x01, TLB_INST_4K, 32},     {0x02, TLB_INST_4M, 2},      {0x03, TLB_DATA_4K, 64},
    {0x04, TLB_DATA_4M, 8},      {0x05, TLB_DATA_4M, 32},     {0x0b, TLB_INST_4M, 4},
    {0x4f, TLB_INST_4K, 32},     {0x50, TLB_INST_ALL, 64},    {0x51, TLB_INST_ALL, 128},
    {0x52, TLB_INST_ALL, 256},   {0x55, TLB_INST_2M_4M, 7},   {0x56, TLB_DATA0_4M, 16},
    {0x57, TLB_DATA0_4K, 16},    {0x59, TLB_DATA0_4K, 16},    {0x5a, TLB_DATA0_2M_4M, 32},
    {0x5b, TLB_DATA_4K_4M, 64},  {0x5c, TLB_DATA_4K_4M, 128}, {0x5d, TLB_DATA_4K_4M, 256},
    {0x61, TLB_INST_4K, 48},     {0x63, TLB_DATA_1G, 4},      {0x6b, TLB_DATA_4K, 256},
    {0x6c, TLB_DATA_2M_4M, 128}, {0x6d, TLB_DATA_1G, 16},     {0x76, TLB_INST_2M_4M, 8},
    {0xb0, TLB_INST_4K, 128},    {0xb1, TLB_INST_2M_4M, 4},   {0xb2, TLB_INST_4K, 64},
    {0xb3, TLB_DATA_4K, 128},    {0xb4, TLB_DATA_4K, 256},    {0xb5, TLB_INST_4K, 64},
    {0xb6, TLB_INST_4K, 128},    {0xba, TLB_DATA_4K, 64},     {0xc0, TLB_DATA_4K_4M, 8},
    {0xc1, STLB_4K_2M, 1024},    {0xc2, TLB_DATA_2M_4M, 16},  {0xca, STLB_4K, 512},
};

// Keeps the largest count seen, so the order and repetition of descriptors don't matter and a
// small first-level TLB can't overwrite a larger second-level one.
void raise(u16 *counter, u16 entries) {
  if (*counter < entries) *counter = entries;
}

// Zero is the null descriptor, and unlisted bytes are ignored. One match can feed several
// counters: 0xc1 raises the 4K, 2M and 4M counts for code and data to at least 1024, while 0x63
// touches just the 1G data count.
void intel_tlb_lookup(u8 desc) {
  if (!desc) return;
  for (const tlb_desc &d : intel_tlb_table) {
    if (d.descriptor != desc) continue;
    u16 n = d.entries;
    switch (d.kind) {
    case STLB_4K: raise(&tlb_lli_4k, n); raise(&tlb_lld_4k, n); break;
    case STLB_4K_2M:
      raise(&tlb_lli_4k, n); raise(&tlb_lld_4k, n); raise(&tlb_lli_2m, n); raise(&tlb_lld_2m, n);
      raise(&tlb_lli_4m, n); raise(&tlb_lld_4m, n);
      break;
    case TLB_INST_ALL: raise(&tlb_lli_4k, n); raise(&tlb_lli_2m, n); raise(&tlb_lli_4m, n); break;
    case TLB_INST_4K: raise(&tlb_lli_4k, n); break;
    case TLB_INST_4M: raise(&tlb_lli_4m, n); break;
    case TLB_INST_2M_4M: raise(&tlb_lli_2m, n); raise(&tlb_lli_4m, n); break;
    case TLB_DATA_4K: case TLB_DATA0_4K: raise(&tlb_lld_4k, n); break;
    case TLB_DATA_4M: case TLB_DATA0_4M: raise(&tlb_lld_4m, n); break;
    case TLB_DATA_2M_4M: case TLB_DATA0_2M_4M: raise(&tlb_lld_2m, n); raise(&tlb_lld_4m, n); break;
    case TLB_DATA_4K_4M: raise(&tlb_lld_4k, n); raise(&tlb_lld_4m, n); break;
    case TLB_DATA_1G: raise(&tlb_lld_1g, n); break;
    }
    return;
  }
}


} // namespace

// Lowers phys_addr_bits by the KeyID bits on each processor where TME is both locked (bit 0) and
// enabled (bit 1). A processor that disagrees with the first one disables MKTME but still loses
// those bits, since the hardware takes them from the address regardless. The static flags keep
// repeated messages out of the log.
void intel_tme_check(struct cpu_data *c) {
  static bool inconsistent_reported, not_enabled_reported, keyid_reported;
  u64 tme = 0;
  probe_msr_read(MSR_IA32_TME_ACTIVATE, &tme);
  bool locked_enabled = (tme & 3) == 3;
  if (mktme_status == MKTME_UNINITIALIZED) {
    tme_activate_first = tme;
    if (locked_enabled) {
      pr_info("x86/tme: enabled by BIOS\n");
      u64 policy = (tme >> 4) & 0xf;
      if (policy) pr_warn("x86/tme: Unknown policy is active: %#llx\n", (unsigned long long)policy);
      u64 algs = tme >> 48;
      if (!(algs & 1)) {
        pr_err("x86/mktme: No known encryption algorithm is supported: %#llx\n", (unsigned long long)algs);
        mktme_status = MKTME_DISABLED;
      }
    }
  } else if (tme != tme_activate_first) {
    if (!inconsistent_reported) {
      inconsistent_reported = true;
      pr_err("x86/tme: configuration is inconsistent between CPUs\n");
      pr_err("x86/tme: MKTME is not usable\n");
    }
    mktme_status = MKTME_DISABLED;
  }
  if (!locked_enabled) {
    if (!not_enabled_reported) {
      not_enabled_reported = true;
      pr_info("x86/tme: not enabled by BIOS\n");
    }
    mktme_status = MKTME_DISABLED;
    return;
  }
  // With 6 in this field keyids is 63, as KeyID 0 is not counted, and an address width of 46 bits
  // drops to 40.
  unsigned int keyid_bits = (unsigned int)((tme >> 32) & 0xf);
  unsigned int keyids = (1u << keyid_bits) - 1;
  if (!keyid_reported) {
    keyid_reported = true;
    if (!keyids) {
      pr_info("x86/mktme: disabled by BIOS\n");
    } else {
      pr_info("x86/mktme: enabled by BIOS\n");
      pr_info("x86/mktme: %d KeyIDs available\n", (int)keyids);
    }
  }
  if (mktme_status == MKTME_UNINITIALIZED) mktme_status = MKTME_ENABLED;
  c->phys_addr_bits = (u8)(c->phys_addr_bits - keyid_bits);
}

namespace {

// Separates parts that share a model number, by L2 size in KB and then by stepping, so
// cache_size_kb must be filled in beforehand. Model 6 with 128 KB is a Mendocino at any stepping;
// with 256 KB and stepping 5 it is a Celeron-A. Null means no special name.
const char *intel_p6_name(const struct cpu_data *c) {
  unsigned int l2 = c->cache_size_kb;
  switch (c->model) {
  case 6:
    if (l2 == 128) return "Celeron (Mendocino)";
    if (c->stepping == 0 || c->stepping == 5) return "Celeron-A";
    return nullptr;
  case 8: return l2 == 128 ? "Celeron (Coppermine)" : nullptr;
  case 5:
    if (l2 == 0) return "Celeron (Covington)";
    if (l2 == 256) return "Mobile Pentium II (Dixon)";
    return nullptr;
  }
  return nullptr;
}

} // namespace

// ---- feature control --------------------------------------------------------------

void intel_feature_control_init(struct cpu_data *c) {
  u64 msr = 0;
  probe_msr_read(MSR_IA32_FEAT_CTL, &msr);
  // Bit 0 locks the MSR until reset. If firmware left it open, it is locked here with the VMX
  // enable bit clear, so the bit 2 test below then drops VMX.
  if (!(msr & 1)) {
    msr = 1;
    probe_msr_write(MSR_IA32_FEAT_CTL, msr);
  }
  set_cpu_cap(c, X86_FEATURE_MSR_IA32_FEAT_CTL);
  if (!cpu_has(c, X86_FEATURE_VMX)) return;
  // Bit 2 permits VMXON outside SMX. Without it the instruction faults, so VMX must not be
  // advertised.
  if (!(msr & (1ULL << 2))) {
    clear_cpu_cap(c, X86_FEATURE_VMX);
    return;
  }
  u64 pin = 0, primary = 0, secondary = 0, ept = 0, vmfunc = 0;
  probe_msr_read(MSR_IA32_VMX_PINBASED_CTLS, &pin);
  probe_msr_read(MSR_IA32_VMX_PROCBASED_CTLS, &primary);
  probe_msr_read(MSR_IA32_VMX_PROCBASED_CTLS2, &secondary);
  probe_msr_read(MSR_IA32_VMX_EPT_VPID_CAP, &ept);
  probe_msr_read(MSR_IA32_VMX_VMFUNC, &vmfunc);
  // The high half of the pin, primary and secondary control MSRs holds the controls that may be
  // set to 1: these words say what can be enabled, not what is.
  u32 pin_hi = (u32)(pin >> 32), prim_hi = (u32)(primary >> 32), sec_hi = (u32)(secondary >> 32);
  u32 ept_lo = (u32)ept, ept_hi = (u32)(ept >> 32), vmfunc_hi = (u32)(vmfunc >> 32);
  WARN_ON_ONCE(pin_hi >> 16);
  WARN_ON_ONCE(vmfunc_hi >> 4);
  // Packs several sources into one word: pin controls in bits 0-15, INVVPID in 16, execute-only
  // EPT in 17, EPT accessed/dirty in 18, 1 GB EPT pages in 19 and VM functions from 28. Bits 24
  // and 25 are left for the combinations worked out below.
  u32 w0 = (pin_hi & 0xffff) | ((ept_hi & 1) << 16) | ((ept_lo & 1) << 17) | (((ept_lo >> 21) & 1) << 18) |
           (((ept_lo >> 17) & 1) << 19) | (vmfunc_hi << 28);
  c->vmx_words[1] = prim_hi;
  c->vmx_words[2] = sec_hi;
  // Both combined bits depend on the TPR shadow, primary bit 21. Bit 24 adds virtualized APIC
  // accesses. Bit 25 needs APIC register virtualization, virtual interrupt delivery and posted
  // interrupts together, so one missing control leaves it clear.
  if (prim_hi & (1u << 21)) {
    if (sec_hi & 1) w0 |= 1u << 24;
    if ((sec_hi & (1u << 8)) && (sec_hi & (1u << 9)) && (w0 & (1u << 7))) w0 |= 1u << 25;
    set_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
  }
  c->vmx_words[0] = w0;
  if (w0 & (1u << 24)) set_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
  if (w0 & (1u << 5)) set_cpu_cap(c, X86_FEATURE_VNMI);
  if (sec_hi & (1u << 1)) set_cpu_cap(c, X86_FEATURE_EPT);
  if (w0 & (1u << 18)) set_cpu_cap(c, X86_FEATURE_EPT_AD);
  // "vpid" follows the secondary control that enables it (word 2 bit 5),
  // the bit the VMX flag names call "vpid".
  if (sec_hi & (1u << 5)) set_cpu_cap(c, X86_FEATURE_VPID);
}

// ---- TSX ----------------------------------------------------------------------------

void tsx_enable(void) {
  u64 v;
  // A failed read is taken as no such MSR, and nothing is written. Bit 0 makes RTM transactions
  // abort and bit 1 hides RTM and HLE from CPUID; tsx_disable sets both, this clears both, and the
  // other bits are kept.
  if (probe_msr_read(MSR_IA32_TSX_CTRL, &v)) return;
  probe_msr_write(MSR_IA32_TSX_CTRL, v & ~3ULL);
}

void tsx_disable(void) {
  u64 v;
  if (probe_msr_read(MSR_IA32_TSX_CTRL, &v)) return;
  probe_msr_write(MSR_IA32_TSX_CTRL, v | 3ULL);
}

// Without the control MSR, tsx_ctrl_state stays at not supported and intel_init leaves TSX alone.
// Otherwise a missing or unknown option means off, and auto means off just where the boot
// processor has the TAA bug.
void tsx_setup_from(const char *cmdline, u64 arch) {
  if (!(arch & ARCH_CAP_TSX_CTRL_MSR)) return;
  char arg[5];
  int len = cmdline_find_value(cmdline, "tsx", arg, sizeof(arg));
  int state = TSX_CTRL_DISABLE;
  if (len >= 0) {
    if (len == 2 && !strcmp(arg, "on")) {
      state = TSX_CTRL_ENABLE;
    } else if (len == 3 && !strcmp(arg, "off")) {
      state = TSX_CTRL_DISABLE;
    } else if (len == 4 && !strcmp(arg, "auto")) {
      state = boot_cpu_has_bug(X86_BUG_TAA) ? TSX_CTRL_DISABLE : TSX_CTRL_ENABLE;
    } else {
      pr_err("tsx: invalid option, defaulting to off\n");
      state = TSX_CTRL_DISABLE;
    }
  }
  tsx_ctrl_state = state;
  if (state == TSX_CTRL_DISABLE) {
    tsx_disable();
    setup_clear_cpu_cap(X86_FEATURE_RTM);
    setup_clear_cpu_cap(X86_FEATURE_HLE);
  } else {
    tsx_enable();
    setup_force_cpu_cap(X86_FEATURE_RTM);
    setup_force_cpu_cap(X86_FEATURE_HLE);
  }
}

void tsx_setup(void) { tsx_setup_from(boot_cmdline, cpu_read_arch_capabilities()); }

// ---- PCONFIG ----------------------------------------------------------------------------

bool pconfig_target_supported(unsigned int target) {
  // Shifting a 64-bit value by 64 or more is undefined, so larger targets are refused before the
  // shift.
  if (WARN_ON_ONCE(target > 63)) return false;
  return pconfig_targets & (1ULL << target);
}

static int __init intel_pconfig_init(void) {
  if (!boot_cpu_has(X86_FEATURE_PCONFIG)) return 0;
  // Leaf 0x1b is a list without a stated length: type 0 ends it, type 1 carries target numbers in
  // EBX, ECX and EDX, and other types are skipped.
  for (u32 sub = 0;; sub++) {
    u32 a, b, c, d;
    probe_cpuid_count(0x1b, sub, &a, &b, &c, &d);
    u32 type = a & 0xfff;
    if (!type) break;
    if (type != 1) continue;
    const u32 targets[] = {b, c, d};
    for (u32 t : targets)
      if (t < 64) pconfig_targets |= 1ULL << t;
  }
  return 0;
}
arch_initcall(intel_pconfig_init);

bool intel_ppro_ram_erratum(void) {
  const struct cpu_data *c = &boot_cpu_data;
  if (c->vendor != X86_VENDOR_INTEL || c->family != 6 || c->model != 1 || c->stepping >= 8) return false;
  pr_info("Pentium Pro with Errata#50 detected. Taking evasive action.\n");
  return true;
}

// ---- the vendor operations ---------------------------------------------------------------

u32 intel_read_microcode_revision(void) {
  // The architecture fixes this order: clear the MSR, run CPUID, which makes the processor load
  // its revision, then read. The revision sits in the upper half, so 0x000000b400000000 gives
  // 0xb4.
  probe_msr_write(MSR_IA32_UCODE_REV, 0);
  u32 a, b, cx, d;
  probe_cpuid(1, &a, &b, &cx, &d);
  u64 rev = 0;
  probe_msr_read(MSR_IA32_UCODE_REV, &rev);
  return (u32)(rev >> 32);
}

void intel_early_init(struct cpu_data *c) {
  bool modern = c->family > 6 || (c->family == 6 && c->model > 0xc);
  if (modern) {
    // While this bit is set, CPUID reports a low maximum leaf. After a positive result the level
    // and feature words are read again, because those gathered under the limit are incomplete.
    if (probe_msr_bit_clear(MSR_IA32_MISC_ENABLE, MISC_ENABLE_LIMIT_CPUID) > 0) {
      c->cpuid_level = (s32)probe_cpuid_eax(0);
      cpu_read_feature_words(c);
    }
  }
  if ((c->family == 0xf && c->model > 2) || (c->family == 6 && c->model > 0xd))
    set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);

  // Has to come before the broken-microcode and Atom checks, which compare this revision.
  if (c->family >= 6 && !cpu_has(c, X86_FEATURE_IA64)) c->microcode = intel_read_microcode_revision();

  // Parts without any speculation control skip the table. On a match the SSBD flags go as well,
  // since SSBD is switched through the same MSR.
  if ((cpu_has(c, X86_FEATURE_SPEC_CTRL) || cpu_has(c, X86_FEATURE_INTEL_STIBP) || cpu_has(c, X86_FEATURE_IBRS) ||
       cpu_has(c, X86_FEATURE_IBPB) || cpu_has(c, X86_FEATURE_STIBP)) &&
      bad_spectre_microcode(c)) {
    pr_warn("Intel Spectre v2 broken microcode detected; disabling Speculation Control\n");
    static const u16 spec_ctrl_features[] = {X86_FEATURE_IBRS,          X86_FEATURE_IBPB,
                                             X86_FEATURE_STIBP,         X86_FEATURE_SPEC_CTRL,
                                             X86_FEATURE_MSR_SPEC_CTRL, X86_FEATURE_INTEL_STIBP,
                                             X86_FEATURE_SSBD,          X86_FEATURE_SPEC_CTRL_SSBD};
    for (u16 f : spec_ctrl_features) setup_clear_cpu_cap(f);
  }

  if (c->family == 6 && c->model == 0x1c && c->stepping <= 2 && c->microcode <= 0x20d) {
    pr_warn("Atom PSE erratum detected, BIOS microcode update recommended\n");
    clear_cpu_cap(c, X86_FEATURE_PSE);
  }

  // NetBurst fetches its 64-byte lines in pairs, so data that must not share a line needs 128
  // bytes.
  if (c->family == 15 && c->cache_alignment == 64) c->cache_alignment = 128;
  if (c->family == 15 && c->model == 3 && (c->stepping == 3 || c->stepping == 4)) c->phys_addr_bits = 36;

  if (c->power_flags & (1u << 8)) {
    set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
    set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
  }

  if (c->family == 6) {
    if (c->model == 0x27 || c->model == 0x35 || c->model == 0x4a || c->model == 0x75)
      set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC_S3);
    if (c->model <= 0xe) clear_cpu_cap(c, X86_FEATURE_PAT);
  }

  if (modern) {
    u64 misc = 0;
    // A failed read proves nothing and leaves the flags alone. With fast strings off, REP string
    // instructions are slow, so the flags that recommend them are withdrawn.
    if (!probe_msr_read(MSR_IA32_MISC_ENABLE, &misc) && !(misc & (1ULL << MISC_ENABLE_FAST_STRING))) {
      pr_info("Disabled fast string operations\n");
      setup_clear_cpu_cap(X86_FEATURE_REP_GOOD);
      setup_clear_cpu_cap(X86_FEATURE_ERMS);
    }
  }

  if (c->family == 5 && c->model == 9) {
    pr_info("Disabling PGE capability bit\n");
    setup_clear_cpu_cap(X86_FEATURE_PGE);
  }

  if (c->cpuid_level >= 1) {
    u32 a, b, cx, d;
    probe_cpuid(1, &a, &b, &cx, &d);
    // EDX bit 28 says that the count in EBX bits 16-23 is valid: EBX 0x00100800 gives n = 16. A
    // zero count is stored as 0xff, and without bit 28 core_id_bits is left as it was.
    if (d & (1u << 28)) {
      unsigned int n = (b >> 16) & 0xff;
      c->core_id_bits = n ? (u8)cpu_count_order(n) : 0xff;
    }
  }

  static const u8 no_ss_models[] = {0xe, 0xf, 0x16, 0x17, 0x1a, 0x1d, 0x1e, 0x1f, 0x25, 0x2a, 0x2c, 0x2e};
  for (u8 m : no_ss_models)
    if (c->model == m) setup_clear_cpu_cap(X86_FEATURE_SS);
}

void intel_init(struct cpu_data *c) {
  intel_early_init(c);

  // Early family 6 parts report SYSENTER without usable support. The three numbers form one
  // signature: family 6, model 1, stepping 9 gives 0x619 and loses the flag, while model 3,
  // stepping 3 gives 0x633 and keeps it.
  if (((unsigned int)c->family << 8 | (unsigned int)c->model << 4 | c->stepping) <= 0x632)
    clear_cpu_cap(c, X86_FEATURE_SEP);

  if (forcepae) {
    pr_warn("PAE forced!\n");
    set_cpu_cap(c, X86_FEATURE_PAE);
    add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_NOW_UNRELIABLE);
  }

  if (c->family == 15 && c->model == 1 && c->stepping == 1) {
    if (probe_msr_bit_set(MSR_IA32_MISC_ENABLE, MISC_ENABLE_PREFETCH_DISABLE) > 0) {
      pr_info("CPU: C0 stepping P4 Xeon detected.\n");
      pr_info("CPU: Disabling hardware prefetching (Erratum 037)\n");
    }
  }

  if (boot_cpu_has(X86_FEATURE_APIC) && c->family == 5 && c->model == 2 &&
      (c->stepping <= 5 || c->stepping == 0xb))
    set_cpu_bug(c, X86_BUG_11AP);

  if (c->family == 6 || c->family == 15) user_copy_align_mask = 7;

  cpu_detect_extended_topology(c);
  cpu_set_single_core(c);
  intel_cacheinfo_init(c);

  if (c->cpuid_level > 9) {
    u32 eax = probe_cpuid_eax(10);
    // The low byte is the perfmon version and the next one the number of general counters; version
    // 0 or fewer than two counters doesn't qualify.
    if ((eax & 0xff) && ((eax >> 8) & 0xff) > 1) set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
  }

  if (cpu_has(c, X86_FEATURE_SSE2)) set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);

  if (boot_cpu_has(X86_FEATURE_DTS)) {
    u64 misc = 0;
    probe_msr_read(MSR_IA32_MISC_ENABLE, &misc);
    if (!(misc & (1ULL << MISC_ENABLE_BTS_UNAVAIL))) set_cpu_cap(c, X86_FEATURE_BTS);
    if (!(misc & (1ULL << MISC_ENABLE_PEBS_UNAVAIL))) set_cpu_cap(c, X86_FEATURE_PEBS);
  }

  if (c->family == 6) {
    // On these models MONITOR can miss a write unless the line is flushed first, so idle code has
    // to know.
    if (boot_cpu_has(X86_FEATURE_CLFLUSH) && (c->model == 0x1d || c->model == 0x2e || c->model == 0x2f))
      set_cpu_bug(c, X86_BUG_CLFLUSH_MONITOR);
    if (boot_cpu_has(X86_FEATURE_MONITOR) && c->model == 0x5c) set_cpu_bug(c, X86_BUG_MONITOR);
    const char *name = c->model_id[0] ? nullptr : intel_p6_name(c);
    if (name) strscpy(c->model_id, name, sizeof(c->model_id));
  }

  if (c->family == 15) set_cpu_cap(c, X86_FEATURE_P4);
  if (c->family == 6) set_cpu_cap(c, X86_FEATURE_P6);

  intel_feature_control_init(c);

  if (cpu_has(c, X86_FEATURE_TME)) intel_tme_check(c);

  u64 misc_features;
  // The read just shows that the MSR exists; its value is dropped. The MSR is then written from a
  // shadow rebuilt from zero, so a feature left on earlier goes off unless it is chosen again
  // here.
  if (!probe_msr_read(MSR_MISC_FEATURES_ENABLES, &misc_features)) {
    misc_features_shadow = 0;
    u64 platform = 0;
    if (!probe_msr_read(MSR_PLATFORM_INFO, &platform) && (platform & (1ULL << 31)))
      set_cpu_cap(c, X86_FEATURE_CPUID_FAULT);
    if (c->family == 6 && (c->model == 0x57 || c->model == 0x85) && !ring3mwait_disabled) {
      set_cpu_cap(c, X86_FEATURE_RING3MWAIT);
      misc_features_shadow |= 1ULL << 1;
      if (c == &boot_cpu_data) elf_hwcap2 |= HWCAP2_RING3MWAIT;
    }
    probe_msr_write(MSR_MISC_FEATURES_ENABLES, misc_features_shadow);
  }

  if (tsx_ctrl_state == TSX_CTRL_ENABLE) tsx_enable();
  else if (tsx_ctrl_state == TSX_CTRL_DISABLE) tsx_disable();

  split_lock_init();
}

void intel_detect_tlb(struct cpu_data *c) {
  if (c->cpuid_level < 2) return;
  u32 regs[4];
  probe_cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
  // The low byte of EAX says how often leaf 2 has to be run. It is no descriptor itself, so the
  // byte loop below starts at 1. The first result is already in regs, hence no call for i = 0.
  unsigned int n = regs[0] & 0xff;
  for (unsigned int i = 0; i < n; i++) {
    if (i) probe_cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
    for (unsigned int j = 0; j < 3; j++)
      if (regs[j] & (1u << 31)) regs[j] = 0;
    // For j = 6 this takes regs[1], which is EBX, and shifts by 16, giving its third byte.
    for (unsigned int j = 1; j < 16; j++) intel_tlb_lookup((u8)(regs[j / 4] >> (8 * (j % 4))));
  }
}

// Model 11 gets 256 KB if no size was found; family 5 model 9 gets 16 KB whatever was passed in.
unsigned int intel_legacy_cache_size(struct cpu_data *c, unsigned int size) {
  if (c->family == 6 && c->model == 11 && size == 0) return 256;
  if (c->family == 5 && c->model == 9) return 16;
  return size;
}

static int __init forcepae_setup(char *) {
  forcepae = true;
  return 1;
}
__setup("forcepae", forcepae_setup);

static int __init ring3mwait_disable(char *) {
  ring3mwait_disabled = true;
  return 1;
}
__setup("ring3mwait=disable", ring3mwait_disable);

// Model names are indexed by model number, with null for a gap: family 6 entry 8 is the Coppermine
// Pentium III.
const struct cpu_vendor_ops intel_cpu_vendor = {
    .name = "Intel",
    .ident = {"GenuineIntel", nullptr},
    .early_init = intel_early_init,
    .bsp_init = nullptr,
    .init = intel_init,
    .identify = nullptr,
    .detect_tlb = intel_detect_tlb,
    .vendor = X86_VENDOR_INTEL,
    .legacy_cache_size = intel_legacy_cache_size,
    .legacy_models = {
        {4, {"486 DX-25/33", "486 DX-50", "486 SX", "486 DX/2", "486 SL", "486 SX/2", nullptr,
             "486 DX/2-WB", "486 DX/4", "486 DX/4-WB"}},
        {5, {"Pentium 60/66 A-step", "Pentium 60/66", "Pentium 75 - 200", "OverDrive PODP5V83",
             "Pentium MMX", nullptr, nullptr, "Mobile Pentium 75 - 200", "Mobile Pentium MMX",
             "Quark SoC X1000"}},
        {6, {"Pentium Pro A-step", "Pentium Pro", nullptr, "Pentium II (Klamath)",
             "Pentium II (Deschutes)", "Pentium II (Deschutes)", "Mobile Pentium II",
             "Pentium III (Katmai)", "Pentium III (Coppermine)", nullptr, "Pentium III (Cascades)",
             "Pentium III (Tualatin)"}},
        {15, {"Pentium 4 (Unknown)", "Pentium 4 (Willamette)", "Pentium 4 (Northwood)", nullptr,
              "Pentium 4 (Foster)", "Pentium 4 (Foster)"}},
    },
};
