// The "AMD" vendor record: erratum detection through the OSVW registers and
// model ranges, early, boot-processor and full set-up, TLB sizes, topology
// ids, the store-bypass control values and the debug-address masks.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/export.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/tsc.h"
#include "cpu.h"
#include "probe.h"

// Fills in a processor's capability flags, bug flags and ids from its family, model, CPUID leaves
// and model-specific registers, and sets the register bits that certain families need. The early
// step finds the basic features; the boot-processor step finds the nodes per socket and the
// store-bypass control; the full step repeats the early one, applies family-specific set-up, and
// then derives topology and cache data. The node count is shared state that the full step divides
// by. All steps are reached through the vendor record at the end, and a nonzero result from a
// register read is treated as failure.
#define MSR_AMD64_OSVW_ID_LENGTH 0xc0010140
#define MSR_AMD64_OSVW_STATUS 0xc0010141
#define MSR_AMD64_PATCH_LEVEL 0x8b
#define MSR_AMD64_SYSCFG 0xc0010010
#define MSR_K7_HWCR 0xc0010015
#define MSR_K7_CLK_CTL 0xc001001b
#define MSR_K8_TOP_MEM 0xc001001a
#define MSR_K6_WHCR 0xc0000082
#define MSR_AMD64_LS_CFG 0xc0011020
#define MSR_AMD64_DE_CFG 0xc0011029
#define MSR_AMD64_BU_CFG2 0xc001102a
#define MSR_F10H_DECFG 0xc0011029
#define MSR_F15H_IC_CFG 0xc0011021
#define MSR_AMD64_CPUID_EXT_FEAT 0xc0011005
#define MSR_FAM10H_NODE_ID 0xc001100c
#define MSR_K8_CPUID_FEAT 0xc001100d
#define MSR_AMD64_PPIN_CTL 0xc00102f0
#define MSR_F10H_TLB_CFG 0xc0010048
#define MSR_F12H_DE_CFG 0xc0011029
#define MSR_F16H_DR0_ADDR_MASK 0xc0011027
#define MSR_F16H_DR1_ADDR_MASK 0xc0011019
// The access code the K8 feature-mask register wants in EDI.
#define K8_CPUID_FEAT_PASSCODE 0x9c5a203a

// Used as a divisor in amd_init, so it must not be 0; the code that sets it adds 1 to the hardware
// field.
u32 amd_nodes_per_socket = 1;
u16 llc_id;
// Threads per core. It stays 1 unless the topology leaf is present, and amd_topology divides by
// it.
int smp_num_siblings = 1;
unsigned int __max_die_per_package = 1;
EXPORT_SYMBOL(smp_num_siblings);
EXPORT_SYMBOL(__max_die_per_package);

// The list starts with the OSVW id, and the closing 0 ends the range loop in amd_has_erratum.
#define AMD_OSVW_ERRATUM(id, ...) {(u32)(id), __VA_ARGS__, 0}
// Family in bits 24 and up, then two 12-bit model and stepping pairs: (0x10, 2, 1, 0xff, 0xf)
// packs to 0x10021fff.
#define AMD_MODEL_RANGE(f, m_start, s_start, m_end, s_end) \
  ((u32)(f) << 24 | (u32)((m_start) << 4 | (s_start)) << 12 | (u32)((m_end) << 4 | (s_end)))

const u32 amd_erratum_400[] = AMD_OSVW_ERRATUM(1, AMD_MODEL_RANGE(0xf, 0x41, 0x2, 0xff, 0xf),
                                               AMD_MODEL_RANGE(0x10, 0x2, 0x1, 0xff, 0xf));
const u32 amd_erratum_383[] = AMD_OSVW_ERRATUM(3, AMD_MODEL_RANGE(0x10, 0, 0, 0xff, 0xf));
// An id above 0xffff skips the OSVW registers, so the model range alone decides.
const u32 amd_erratum_1054[] = AMD_OSVW_ERRATUM(0xffffffff, AMD_MODEL_RANGE(0x17, 0, 0, 0x2f, 0xf));

bool amd_has_erratum(const struct cpu_data *c, const u32 *erratum) {
  u32 id = *erratum++;
  if (id <= 0xffff && cpu_has(c, X86_FEATURE_OSVW)) {
    u64 len = 0;
    // An id below the reported length has a valid status bit, and that bit overrides the model
    // ranges. Id 3 is bit 3 of the first status register, id 65 bit 1 of the second.
    if (!probe_msr_read(MSR_AMD64_OSVW_ID_LENGTH, &len) && (u64)id < len) {
      u64 status = 0;
      probe_msr_read(MSR_AMD64_OSVW_STATUS + (id >> 6), &status);
      return (status >> (id & 63)) & 1;
    }
  }
  // Model and stepping form one number that compares in order: model 0x41 stepping 2 is 0x412, the
  // first value that erratum 400 covers in family 0xf.
  u32 ms = (u32)c->model << 4 | c->stepping;
  for (u32 range; (range = *erratum++);) {
    if (c->family == (range >> 24) && ms >= ((range >> 12) & 0xfff) && ms <= (range & 0xfff)) return true;
  }
  return false;
}

// The argument plays no part; the answer is the one shared llc_id, which amd_topology sets.
u16 amd_get_nb_id(int cpu) { return llc_id; }
EXPORT_SYMBOL(amd_get_nb_id);
u32 amd_get_nodes_per_socket(void) { return amd_nodes_per_socket; }
EXPORT_SYMBOL(amd_get_nodes_per_socket);

unsigned int amd_legacy_cache_size(struct cpu_data *c, unsigned int size) {
  if (c->family == 6 && c->model == 3 && c->stepping == 0) return 64;
  if (c->family == 6 && c->model == 4 && c->stepping <= 1) return 256;
  return size;
}

void amd_set_dr_addr_mask(unsigned long mask, unsigned int dr) {
  if (!boot_cpu_has(X86_FEATURE_BPEXT)) return;
  if (dr == 0) probe_msr_write(MSR_F16H_DR0_ADDR_MASK, mask);
  else if (dr <= 3) probe_msr_write(MSR_F16H_DR1_ADDR_MASK + dr - 1, mask);
}

namespace {

void amd_power_flags(struct cpu_data *c) {
  // Bit 8 is the invariant TSC: it ticks at a constant rate and does not stop in deep idle states,
  // hence two capabilities from one bit.
  if (c->power_flags & (1u << 8)) {
    set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
    set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
  }
  if (c->power_flags & (1u << 12)) set_cpu_cap(c, X86_FEATURE_ACC_POWER);
}

// Runs as a callback of its own and again at the start of amd_init, so whatever is added here must
// bear repetition.
void amd_early_init(struct cpu_data *c) {
  if (c->family == 6) set_cpu_cap(c, X86_FEATURE_K7);
  if (c->family >= 0xf) set_cpu_cap(c, X86_FEATURE_K8);

  u64 level = 0;
  probe_msr_read(MSR_AMD64_PATCH_LEVEL, &level);
  c->microcode = (u32)level;

  amd_power_flags(c);

  if (c->family == 5 && (c->model == 9 || c->model == 13 || (c->model == 8 && c->stepping >= 8)))
    set_cpu_cap(c, X86_FEATURE_K6_MTRR);

  if (boot_cpu_has(X86_FEATURE_APIC)) {
    if (c->family > 0x16) {
      set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
    } else if (c->family >= 0xf) {
      u32 v = probe_pci_read32(0, 0x18, 0, 0x68);
      // All ones is what a read without a device returns, and it would pass the two-bit test, so
      // it is ruled out first.
      if (v != 0xffffffff && (v & (3u << 17)) == (3u << 17)) set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
    }
  }

  set_cpu_cap(c, X86_FEATURE_VMMCALL);

  if (c->family == 0x16 && c->model <= 0xf) probe_msr_bit_set(MSR_AMD64_LS_CFG, 15);

  if (amd_has_erratum(c, amd_erratum_400)) set_cpu_bug(c, X86_BUG_AMD_E400);

  if (cpu_has(c, X86_FEATURE_SME) || cpu_has(c, X86_FEATURE_SEV)) {
    u64 syscfg = 0;
    // With bit 23 set, memory encryption takes over some physical address bits, and EBX bits 6 to
    // 11 say how many: 48 bits less 5 leaves 43.
    if (!probe_msr_read(MSR_AMD64_SYSCFG, &syscfg) && (syscfg & (1ULL << 23)))
      c->phys_addr_bits = (u8)(c->phys_addr_bits - ((probe_cpuid_ebx(0x8000001f) >> 6) & 0x3f));
    setup_clear_cpu_cap(X86_FEATURE_SME);
    setup_clear_cpu_cap(X86_FEATURE_SEV);
    setup_clear_cpu_cap(X86_FEATURE_SEV_ES);
  }

  if (c->family == 0x15 && c->model >= 0x10 && c->model <= 0x6f && !cpu_has(c, X86_FEATURE_TOPOEXT)) {
    // Static, so the message appears once although this code runs for each processor.
    static bool reported;
    u64 v;
    // The bit is read back before the capability is set, because a register can accept a write
    // without keeping it.
    if (probe_msr_bit_set(MSR_AMD64_CPUID_EXT_FEAT, 54) > 0 && !probe_msr_read(MSR_AMD64_CPUID_EXT_FEAT, &v) &&
        (v & (1ULL << 54))) {
      set_cpu_cap(c, X86_FEATURE_TOPOEXT);
      if (!reported) {
        reported = true;
        pr_info("[Firmware Info]: CPU: Re-enabling disabled Topology Extensions Support.\n");
      }
    }
  }

  // The field holds threads per core minus one, so 1 means two threads.
  if (cpu_has(c, X86_FEATURE_TOPOEXT)) smp_num_siblings = (int)((probe_cpuid_ebx(0x8000001e) >> 8) & 0xff) + 1;
}

// The store-bypass control through LS_CFG, for families 0x15 to 0x17
// (any family for Hygon with mask bit 10).
void ls_cfg_ssbd_setup(struct cpu_data *c, u64 mask) {
  // Where a dedicated or virtual control exists, LS_CFG is left alone.
  if (boot_cpu_has(X86_FEATURE_AMD_SSBD) || boot_cpu_has(X86_FEATURE_VIRT_SSBD)) return;
  u64 v;
  if (probe_msr_read(MSR_AMD64_LS_CFG, &v)) return;
  // The whole register is kept as the base, so that the mask can be combined with it without
  // losing other bits. The capabilities are forced only once the read has worked.
  amd_ls_cfg_base = v;
  setup_force_cpu_cap(X86_FEATURE_LS_CFG_SSBD);
  setup_force_cpu_cap(X86_FEATURE_SSBD);
  amd_ls_cfg_ssbd_mask = mask;
}

// The boot processor's checks shared by AMD and Hygon: a constant TSC that
// does not count at P0 frequency (when `check_tsc`), MWAITX delays, and the
// nodes per socket from the topology leaf or the node-id register (left as
// they are when neither is there).
} // namespace

void amd_family_bsp_probe(struct cpu_data *c, bool check_tsc, u32 *nodes_per_socket) {
  if (check_tsc && cpu_has(c, X86_FEATURE_CONSTANT_TSC)) {
    u64 hwcr = 0;
    if (!probe_msr_read(MSR_K7_HWCR, &hwcr) && !(hwcr & (1ULL << 24)))
      pr_warn("[Firmware Bug]: TSC doesn't count with P0 frequency!\n");
  }
  if (cpu_has(c, X86_FEATURE_MWAITX)) delay_use_mwaitx();

  // The field counts from zero: ECX bits 8 to 10 holding 3 mean four nodes.
  if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
    *nodes_per_socket = ((probe_cpuid_ecx(0x8000001e) >> 8) & 7) + 1;
  } else if (boot_cpu_has(X86_FEATURE_NODEID_MSR)) {
    // Starting from 0 yields one node if the register gives nothing.
    u64 v = 0;
    probe_msr_read(MSR_FAM10H_NODE_ID, &v);
    *nodes_per_socket = (u32)((v >> 3) & 7) + 1;
  }
}

namespace {

void amd_bsp_init(struct cpu_data *c) {
  amd_family_bsp_probe(c, c->family > 0x10 || (c->family == 0x10 && c->model > 1), &amd_nodes_per_socket);
  // Must follow the probe, which sets the node count; each node counts as one die.
  __max_die_per_package = amd_nodes_per_socket;

  if (c->family == 0x15 || c->family == 0x16 || c->family == 0x17) {
    // The position of the store-bypass bit differs by family: 54 for 0x15, 33 for 0x16 and 10 for
    // 0x17.
    unsigned int bit = c->family == 0x15 ? 54 : (c->family == 0x16 ? 33 : 10);
    ls_cfg_ssbd_setup(c, 1ULL << bit);
  }
}

void amd_k6_errata(struct cpu_data *c) {
  // Page frames are 4 KB, so 256 of them make a megabyte: 65536 frames give 256.
  unsigned long mbytes = max_pfn >> 8;
  if (c->model == 6 && c->stepping == 1) {
    pr_info("AMD K6 stepping B detected - ");
    u64 start = rdtsc_read();
    // The memory clobber keeps the compiler from dropping the empty loop. The limit below amounts
    // to an average of 20 cycles per pass.
    for (int i = 0; i < 1000000; i++) __asm__ __volatile__("" ::: "memory");
    u64 cycles = rdtsc_read() - start;
    if (cycles > 20000000)
      pr_cont("system stability may be impaired when more than 32 MB are used.\n");
    else
      pr_cont("probably OK (after B9730xxxx).\n");
  }
  u64 whcr;
  if (c->model == 6 || c->model == 7 || (c->model == 8 && c->stepping <= 7)) {
    // Nonzero low bits mean that write allocation is already configured, and that setting is kept.
    if (probe_msr_read(MSR_K6_WHCR, &whcr) || (whcr & 0xffff)) return;
    // The size is stored in 4 MB units in seven bits, and 508 / 4 = 127 is the most that fits.
    if (mbytes > 508) mbytes = 508;
    unsigned long flags;
    local_irq_save(flags);
    // The caches are written back and emptied before the allocation policy changes; interrupts are
    // off so that no handler dirties them in between.
    __asm__ __volatile__("wbinvd" ::: "memory");
    // The unit count starts at bit 1, above the low bit that is set here: 64 MB gives 16 * 2 + 1 =
    // 0x21.
    probe_msr_write(MSR_K6_WHCR, (whcr & ~0xffffffffULL) | (u32)((mbytes / 4) * 2 + 1));
    local_irq_restore(flags);
    pr_info("Enabling old style K6 write allocation for %d Mb\n", (int)mbytes);
    return;
  }
  if ((c->model == 8 && c->stepping > 7) || c->model == 9 || c->model == 13) {
    if (probe_msr_read(MSR_K6_WHCR, &whcr) || (whcr & 0xffff0000)) return;
    // The newer layout has ten bits for the 4 MB units, and 4092 / 4 = 1023 fills them. For 256 MB
    // the value written is 0x10010000.
    if (mbytes > 4092) mbytes = 4092;
    unsigned long flags;
    local_irq_save(flags);
    __asm__ __volatile__("wbinvd" ::: "memory");
    probe_msr_write(MSR_K6_WHCR, (whcr & ~0xffffffffULL) | ((u32)(mbytes / 4) << 22 | 0x10000));
    local_irq_restore(flags);
    pr_info("Enabling new style K6 write allocation for %d Mb\n", (int)mbytes);
  }
}

void amd_k7_init(struct cpu_data *c) {
  if (c->model >= 6 && c->model <= 10 && !cpu_has(c, X86_FEATURE_SSE)) {
    pr_info("Enabling disabled K7/SSE Support.\n");
    // A set bit 15 switches SSE off, so it is cleared before the capability is announced.
    probe_msr_bit_clear(MSR_K7_HWCR, 15);
    set_cpu_cap(c, X86_FEATURE_SSE);
  }
  if (c->model > 8 || (c->model == 8 && c->stepping >= 1)) {
    u64 v;
    if (probe_msr_read(MSR_K7_CLK_CTL, &v)) return;
    u32 lo = (u32)v;
    if ((lo & 0xfff00000) != 0x20000000) {
      // Only the top twelve bits are replaced: 0x6007d12f becomes 0x2007d12f. The upper half of
      // the register is carried over in the write.
      u32 nlo = (lo & 0xfffff) | 0x20000000;
      pr_info("CPU: CLK_CTL MSR was %x. Reprogramming to %x\n", lo, nlo);
      probe_msr_write(MSR_K7_CLK_CTL, (v & ~0xffffffffULL) | nlo);
    }
  }
}

void amd_k8_init(struct cpu_data *c) {
  u32 sig = probe_cpuid_eax(1);
  // Compares the raw signature, so steppings 0xf48 to 0xf4f qualify, 0xf50 to 0xf57 do not, and
  // everything from 0xf58 on does.
  if ((sig >= 0xf48 && sig < 0xf50) || sig >= 0xf58) set_cpu_cap(c, X86_FEATURE_REP_GOOD);
  if (c->model <= 0x13 && cpu_has(c, X86_FEATURE_LAHF_LM)) {
    // Clearing the flag affects only the kernel's view; the register write below also removes the
    // feature from what CPUID reports to programs.
    clear_cpu_cap(c, X86_FEATURE_LAHF_LM);
    u32 regs[MSR_REG_WORDS] = {};
    regs[MSR_REG_CX] = MSR_K8_CPUID_FEAT;
    regs[MSR_REG_DI] = K8_CPUID_FEAT_PASSCODE;
    if (!probe_rdmsr_regs(regs)) {
      regs[MSR_REG_DX] &= ~1u;  // bit 32 of the value
      // The index and passcode are loaded again because the read returns its register results in
      // the same array.
      regs[MSR_REG_CX] = MSR_K8_CPUID_FEAT;
      regs[MSR_REG_DI] = K8_CPUID_FEAT_PASSCODE;
      probe_wrmsr_regs(regs);
    }
  }
  if (!c->model_id[0]) strscpy(c->model_id, "Hammer", sizeof(c->model_id));
  set_cpu_bug(c, X86_BUG_SWAPGS_FENCE);
}

unsigned int bits_for(unsigned int n) { return n ? cpu_count_order(n) : 0xff; }

void amd_topology(struct cpu_data *c) {
  unsigned int bits = c->core_id_bits;
  // The low bits of the APIC id are the core and the rest the package: id 0x13 with 3 core bits is
  // core 3 of package 2. The branches below refine these defaults.
  c->cpu_core_id = (u16)(c->initial_apic_id & ((1u << bits) - 1));
  c->phys_package_id = (u16)(c->initial_apic_id >> bits);
  c->cpu_die_id = c->phys_package_id;
  llc_id = c->phys_package_id;

  if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
    u32 a, b, cx, d;
    probe_cpuid(0x8000001e, &a, &b, &cx, &d);
    c->cpu_die_id = (u16)(cx & 0xff);
    if (c->family == 0x15) {
      c->compute_unit_id = (u8)(b & 0xff);
    } else if (c->family >= 0x17) {
      c->cpu_core_id = (u16)(b & 0xff);
      // max_cores counts threads up to this point, so 16 with two threads per core becomes 8.
      if (smp_num_siblings > 1) c->max_cores = (u16)(c->max_cores / smp_num_siblings);
    }
    // The width is derived from the core count only when the extended topology leaf has not
    // supplied it.
    if (!cpu_detect_extended_topology(c)) c->core_id_bits = (u8)bits_for(c->max_cores);
  } else if (cpu_has(c, X86_FEATURE_NODEID_MSR)) {
    u64 v = 0;
    probe_msr_read(MSR_FAM10H_NODE_ID, &v);
    c->cpu_die_id = (u16)(v & 7);
    // On these parts the last-level cache is shared per node, not per package.
    llc_id = (u16)(v & 7);
    if (!cpu_detect_extended_topology(c)) c->core_id_bits = (u8)bits_for(c->max_cores);
  }
}

void amd_init(struct cpu_data *c) {
  amd_early_init(c);
  clear_cpu_cap(c, X86_FEATURE_PBE);
  if (c->family > 0xf) set_cpu_cap(c, X86_FEATURE_REP_GOOD);
  // The id from the live local APIC is preferred; the one from CPUID serves when the APIC is
  // absent, disabled or has no driver.
  c->apic_id = (boot_cpu_has(X86_FEATURE_APIC) && !lapic_disabled && apic) ? (u16)lapic_read_own_id()
                                                                            : c->initial_apic_id;

  if (c->family <= 5) clear_cpu_cap(c, X86_FEATURE_MCE);

  switch (c->family) {
  case 4:
    if (c->model == 9 || c->model == 10) {
      u32 v = inl(0xfffc);
      if (v & (1u << 31)) outl(0xcb, 0xfffc);
    }
    break;
  case 5:
    if (c->model == 0) {
      // Model 0 reports global pages in the bit that other processors use for the APIC, so the
      // flag is moved.
      clear_cpu_cap(c, X86_FEATURE_APIC);
      set_cpu_cap(c, X86_FEATURE_PGE);
    }
    amd_k6_errata(c);
    break;
  case 6: amd_k7_init(c); break;
  case 0xf: amd_k8_init(c); break;
  case 0x10:
    probe_msr_bit_set(MSR_F10H_TLB_CFG, 10);
    probe_msr_bit_clear(MSR_AMD64_BU_CFG2, 24);
    if (amd_has_erratum(c, amd_erratum_383)) set_cpu_bug(c, X86_BUG_TLB_MMATCH);
    break;
  case 0x12: probe_msr_bit_set(MSR_F12H_DE_CFG, 31); break;
  case 0x15:
    if (c->model >= 0x02 && c->model <= 0x1f) {
      u64 v;
      // Written only if bits 1 to 4 are all clear, so a setting made earlier, even a partial one,
      // is respected.
      if (!probe_msr_read(MSR_F15H_IC_CFG, &v) && !(v & 0x1e)) probe_msr_write(MSR_F15H_IC_CFG, v | 0x1e);
    }
    break;
  case 0x17:
  case 0x19:
    set_cpu_cap(c, X86_FEATURE_ZEN);
    // Under a hypervisor the missing flag is taken at its word.
    if (!cpu_has(c, X86_FEATURE_HYPERVISOR) && !cpu_has(c, X86_FEATURE_CPB)) set_cpu_cap(c, X86_FEATURE_CPB);
    if (c->family == 0x19 && !cpu_has(c, X86_FEATURE_BTC_NO)) set_cpu_cap(c, X86_FEATURE_BTC_NO);
    break;
  }

  // Without XSAVEERPTR, FXSAVE leaves the x87 error pointers unsaved when no exception is pending,
  // and another task's values could show through.
  if (c->family > 5 && !cpu_has(c, X86_FEATURE_XSAVEERPTR)) set_cpu_bug(c, X86_BUG_FXSAVE_LEAK);

  cpu_detect_cache_sizes(c);
  amd_topology(c);
  amd_cacheinfo_init_llc_id(c);

  if (amd_nodes_per_socket > 1) {
    set_cpu_cap(c, X86_FEATURE_AMD_DCM);
    if (c->family <= 0x16 && c->max_cores) {
      unsigned int per_node = c->max_cores / amd_nodes_per_socket;
      // Makes the core id relative to its node: 16 cores on two nodes give 8 per node, so core 11
      // becomes 3. The test on per_node prevents a division by zero.
      if (per_node) c->cpu_core_id = (u16)(c->cpu_core_id % per_node);
    }
  }

  if (cpu_has(c, X86_FEATURE_AMD_PPIN)) {
    u64 v;
    // Bit 0 locks the register and bit 1 enables the serial number. Locked while disabled cannot
    // be changed, so the capability goes.
    if (probe_msr_read(MSR_AMD64_PPIN_CTL, &v) || (v & 3) == 1) {
      clear_cpu_cap(c, X86_FEATURE_AMD_PPIN);
    } else if (!(v & 2)) {
      probe_msr_write(MSR_AMD64_PPIN_CTL, v | 2);
      // Read back because the enable bit may not have taken; the capability stays only if it did.
      if (probe_msr_read(MSR_AMD64_PPIN_CTL, &v) || !(v & 2)) clear_cpu_cap(c, X86_FEATURE_AMD_PPIN);
    }
  }

  amd_cacheinfo_init(c);

  if (cpu_has(c, X86_FEATURE_SSE2)) {
    // This bit makes LFENCE serialising, which the LFENCE_RDTSC capability depends on, so it is
    // set first.
    probe_msr_bit_set(MSR_AMD64_DE_CFG, 1);
    set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
  }
  if (c->family > 0x11) set_cpu_cap(c, X86_FEATURE_ARAT);
  if (!cpu_has(c, X86_FEATURE_3DNOWPREFETCH) && (cpu_has(c, X86_FEATURE_3DNOW) || cpu_has(c, X86_FEATURE_LM)))
    set_cpu_cap(c, X86_FEATURE_3DNOWPREFETCH);
  if (!cpu_has(c, X86_FEATURE_XENPV)) set_cpu_bug(c, X86_BUG_SYSRET_SS_ATTRS);
  if (cpu_has(c, X86_FEATURE_IRPERF) && !amd_has_erratum(c, amd_erratum_1054)) probe_msr_bit_set(MSR_K7_HWCR, 30);
}

void amd_detect_tlb(struct cpu_data *c) {
  if (c->family < 0xf || c->extended_cpuid_level < 0x80000006) return;
  u32 a, b, cx, d;
  probe_cpuid(0x80000006, &a, &b, &cx, &d);
  // Each half of EBX has a 12-bit entry count below a 4-bit associativity: 0x64006400 gives 1024
  // data and 1024 instruction entries.
  tlb_lld_4k = (u16)((b >> 16) & 0xfff);
  tlb_lli_4k = (u16)(b & 0xfff);
  u32 mask = 0xfff;
  // Family 0xf takes its large-page counts from the first-level leaf, where each count is only
  // eight bits wide.
  if (c->family == 0xf) {
    a = probe_cpuid_eax(0x80000005);
    mask = 0xff;
  }
  u32 l1_eax = probe_cpuid_eax(0x80000005);
  tlb_lld_2m = (u16)((a >> 16) & mask);
  // A zero count in the second level falls back to the first-level TLB.
  if (!tlb_lld_2m) tlb_lld_2m = (u16)((l1_eax >> 16) & 0xff);
  // A 4 MB page takes up two 2 MB entries, so half as many fit.
  tlb_lld_4m = tlb_lld_2m >> 1;
  if (a & mask) {
    tlb_lli_2m = (u16)(a & mask);
  } else if (c->family == 0x15 && c->model <= 0x1f) {
    tlb_lli_2m = 1024;
  } else {
    tlb_lli_2m = (u16)(l1_eax & 0xff);
  }
  tlb_lli_4m = tlb_lli_2m >> 1;
}

} // namespace

// The record through which the common processor code reaches the functions above. The names for
// family 4 are indexed by model number, so model 3 is "486 DX/2" and a null entry has no name.
const struct cpu_vendor_ops amd_cpu_vendor = {
    .name = "AMD",
    .ident = {"AuthenticAMD", nullptr},
    .early_init = amd_early_init,
    .bsp_init = amd_bsp_init,
    .init = amd_init,
    .identify = nullptr,
    .detect_tlb = amd_detect_tlb,
    .vendor = X86_VENDOR_AMD,
    .legacy_cache_size = amd_legacy_cache_size,
    .legacy_models = {
        {4, {nullptr, nullptr, nullptr, "486 DX/2", nullptr, nullptr, nullptr, "486 DX/2-WB",
             "486 DX/4", "486 DX/4-WB", nullptr, nullptr, nullptr, nullptr, "Am5x86-WT",
             "Am5x86-WB"}},
    },
};
