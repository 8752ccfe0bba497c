// Processor identification: the kernel GDT, the boot processor's record,
// the vendor table, early and full identification, the forced feature
// masks, CR0/CR4 writes with bit pinning, the "CPU:" line, the boot
// processor's set-up and the per-CPU descriptor set-up.
#include "nolvo/kernel.h"
#include "nolvo/x86/idle.h"
#include "nolvo/cmdline.h"
#include "nolvo/delay.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/sched.h"
#include "nolvo/setup.h"
#include "nolvo/spinlock.h"
#include "nolvo/utsname.h"
#include "nolvo/x86/cmdline.h"
#include "nolvo/x86/cpu_signature.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/alternative.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/fpu.h"
#include "nolvo/x86/idt.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/microcode.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/mtrr.h"
#include "nolvo/x86/perf_event.h"
#include "nolvo/x86/syscall.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/tss.h"
#include "cpu.h"
#include "probe.h"

// Flags: G D/B L AVL | P DPL S Type.
#define GDT_CODE 0xc09a
#define GDT_DATA 0xc092
// The user pair differs from the kernel pair only in the DPL bits, 0x60: 0x9a becomes 0xfa and
// 0x92 becomes 0xf2, which lets ring 3 use these segments.
#define GDT_UCODE 0xc0fa
#define GDT_UDATA 0xc0f2
// With G clear the limit counts bytes, not 4 KB pages, so a limit of 0x18 covers offsets 0 to
// 0x18.
#define GDT_CANARY 0x4092

extern "C" {
// A selector is the index times 8 plus the privilege level: entry 14 at level 3 is 0x73. Moving an
// entry changes its selector, so the positions must agree with the selector constants.
__attribute__((section(".data..page_aligned"), aligned(4096))) u64 gdt_page[GDT_ENTRIES] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    gdt_entry(GDT_CODE, 0, 0xfffff),    // 0x60 kernel code
    gdt_entry(GDT_DATA, 0, 0xfffff),    // 0x68 kernel data
    gdt_entry(GDT_UCODE, 0, 0xfffff),   // 0x73 user code
    gdt_entry(GDT_UDATA, 0, 0xfffff),   // 0x7b user data
    0,                                  // 0x80 task-state segment (set with the TSS)
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    gdt_entry(GDT_CANARY, 0, 0x18),     // 0xe0 stack-protector segment
    0, 0,
    0,                                  // 0xf8 double-fault task
};
// Ties the positions in the initializer to the constants: entry 12 is selector 0x60 and entry 28
// is 0xe0.
static_assert(GDT_ENTRY_KERNEL_CS == 12 && GDT_ENTRY_STACK_CANARY == 28 && GDT_ENTRIES == 32);

// The boot processor's record doubles as the system-wide view, because cpu_identify() ANDs the
// feature words of further processors into it.
struct cpu_data boot_cpu_data;
unsigned long mmu_cr4_features;

// The stack-protector segment points at this area (the canary lives at 0x14).
u32 stack_canary_area[6];

// Run once from the 32-bit entry, right after paging is on, before GS holds
// the segment it sets up.
__no_stack_protector void setup_stack_canary_segment(void) {
  // The base is split over several fields of the descriptor and is patched in here at run time. A
  // canary check in this very function would read through GS too early, hence the attribute.
  set_desc_base(&gdt_page[GDT_ENTRY_STACK_CANARY], (u32)(unsigned long)stack_canary_area);
}
}
EXPORT_SYMBOL(boot_cpu_data);

#define MSR_IA32_BBL_CR_CTL 0x119
#define MSR_IA32_ARCH_CAPABILITIES 0x10a

// Both masks are indexed like capability[]. They live outside the record because cpu_identify()
// zeroes the record's words and gets the forced bits back through cpu_apply_forced_caps().
u32 cpu_caps_forced_set[NCAPWORDS];
u32 cpu_caps_forced_clear[NCAPWORDS];

const struct cpu_vendor_ops *cpu_vendor_table[X86_VENDOR_NUM];
// Starts at the default record, so it can be used without a null test before cpu_find_vendor() has
// run. The hooks inside a record can be null and are tested before each call.
const struct cpu_vendor_ops *this_cpu_vendor = &default_cpu_vendor;

// Entry counts by page size. They stay 0 unless something such as the vendor's detect_tlb hook
// fills them before cpu_print_tlb_counts() runs.
u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m;
u16 tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;

// In KB; -1 means that no size was given on the command line.
s32 cachesize_override = -1;
int disable_serial_number = 1;
u32 elf_hwcap2;

// Snapshot of the pinned CR4 bits, meaningful only once cr_pinning_enabled is true.
u32 cr4_pinned_bits;
bool cr_pinning_enabled;

namespace {

bool early_identification_done;
// Remembers a noinvpcid word that was seen before the feature words exist; early_cpu_init() acts
// on it in its last step.
bool noinvpcid_word;

void __init cpu_apply_noinvpcid(void) {
  // On a processor without INVPCID nothing happens, so the message appears only where something
  // was turned off.
  if (!boot_cpu_has(X86_FEATURE_INVPCID)) return;
  cpu_setup_clear_feature(X86_FEATURE_INVPCID);
  pr_info("noinvpcid: INVPCID feature disabled\n");
}

// The vendor records in link order.
const struct cpu_vendor_ops *const cpu_vendor_list[] = {
    &intel_cpu_vendor,   &amd_cpu_vendor,   &hygon_cpu_vendor,
    &nsc_cpu_vendor,     &cyrix_cpu_vendor, &centaur_cpu_vendor,
    &transmeta_cpu_vendor, &umc_cpu_vendor, &zhaoxin_cpu_vendor,
};
// early_cpu_init() stops copying when the table is full, so a longer list would silently lose its
// last vendors.
static_assert(ARRAY_SIZE(cpu_vendor_list) <= X86_VENDOR_NUM);

// Features that need a minimum CPUID leaf.
struct cpuid_level_dep {
  u16 feature;
  u32 level;
};
constexpr cpuid_level_dep cpuid_level_deps[] = {
    {X86_FEATURE_MONITOR, 0x00000005},
    {X86_FEATURE_DCA, 0x00000009},
    {X86_FEATURE_XSAVE, 0x0000000d},
};

// Feature bits found in CPUID leaves that are not read as whole words.
enum : u8 { CPUID_EAX, CPUID_EBX, CPUID_ECX, CPUID_EDX };
struct scattered_feature {
  u16 feature;
  // Index into regs[] in cpu_scan_scattered_features(), in the order of the enum above.
  u8 reg;
  u8 bit;
  u32 level;
  u32 sub_leaf;
};
// MBA is listed for two different leaves; either one is enough, because the scan only sets bits
// and does not clear them.
constexpr scattered_feature scattered_features[] = {
    {X86_FEATURE_APERFMPERF, CPUID_ECX, 0, 0x00000006, 0},
    {X86_FEATURE_EPB, CPUID_ECX, 3, 0x00000006, 0},
    {X86_FEATURE_RRSBA_CTRL, CPUID_EDX, 2, 0x00000007, 2},
    {X86_FEATURE_CQM_LLC, CPUID_EDX, 1, 0x0000000f, 0},
    {X86_FEATURE_CQM_OCCUP_LLC, CPUID_EDX, 0, 0x0000000f, 1},
    {X86_FEATURE_CQM_MBM_TOTAL, CPUID_EDX, 1, 0x0000000f, 1},
    {X86_FEATURE_CQM_MBM_LOCAL, CPUID_EDX, 2, 0x0000000f, 1},
    {X86_FEATURE_CAT_L3, CPUID_EBX, 1, 0x00000010, 0},
    {X86_FEATURE_CAT_L2, CPUID_EBX, 2, 0x00000010, 0},
    {X86_FEATURE_CDP_L3, CPUID_ECX, 2, 0x00000010, 1},
    {X86_FEATURE_CDP_L2, CPUID_ECX, 2, 0x00000010, 2},
    {X86_FEATURE_MBA, CPUID_EBX, 3, 0x00000010, 0},
    {X86_FEATURE_RDT_MBA_EXT, CPUID_ECX, 0, 0x00000010, 3},
    {X86_FEATURE_HW_PSTATE, CPUID_EDX, 7, 0x80000007, 0},
    {X86_FEATURE_CPB, CPUID_EDX, 9, 0x80000007, 0},
    {X86_FEATURE_PROC_FEEDBACK, CPUID_EDX, 11, 0x80000007, 0},
    {X86_FEATURE_MBA, CPUID_EBX, 6, 0x80000008, 0},
    {X86_FEATURE_SME, CPUID_EAX, 0, 0x8000001f, 0},
    {X86_FEATURE_SEV, CPUID_EAX, 1, 0x8000001f, 0},
    {X86_FEATURE_SEV_ES, CPUID_EAX, 3, 0x8000001f, 0},
    {X86_FEATURE_SME_COHERENT, CPUID_EAX, 10, 0x8000001f, 0},
};

void cpu_scan_scattered_features(struct cpu_data *c) {
  for (const auto &f : scattered_features) {
    // Asks for the highest leaf in the same range: 0x80000007 is checked against leaf 0x80000000,
    // and 0x00000006 against leaf 0.
    u32 max_level = cpuid_eax(f.level & 0xffff0000);
    // The upper bound rejects a processor without that range, whose answer can be unrelated data.
    // For leaf 0x80000007 the maximum must lie between 0x80000007 and 0x8000ffff.
    if (max_level < f.level || max_level > (f.level | 0xffff)) continue;
    u32 regs[4];
    cpuid_count(f.level, f.sub_leaf, &regs[CPUID_EAX], &regs[CPUID_EBX], &regs[CPUID_ECX],
                &regs[CPUID_EDX]);
    if (regs[f.reg] & (1u << f.bit)) set_cpu_cap(c, f.feature);
  }
}

// Speculation controls: the kernel's own bits from the vendors' ones.
void cpu_init_speculation_control(struct cpu_data *c) {
  // This one bit stands for IBRS, IBPB and the SPEC_CTRL register together; the AMD bits further
  // down report them one by one.
  if (cpu_has(c, X86_FEATURE_SPEC_CTRL)) {
    set_cpu_cap(c, X86_FEATURE_IBRS);
    set_cpu_cap(c, X86_FEATURE_IBPB);
    set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
  }
  if (cpu_has(c, X86_FEATURE_INTEL_STIBP)) set_cpu_cap(c, X86_FEATURE_STIBP);
  if (cpu_has(c, X86_FEATURE_SPEC_CTRL_SSBD) || cpu_has(c, X86_FEATURE_VIRT_SSBD))
    set_cpu_cap(c, X86_FEATURE_SSBD);
  if (cpu_has(c, X86_FEATURE_AMD_IBRS)) {
    set_cpu_cap(c, X86_FEATURE_IBRS);
    set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
  }
  if (cpu_has(c, X86_FEATURE_AMD_IBPB)) set_cpu_cap(c, X86_FEATURE_IBPB);
  if (cpu_has(c, X86_FEATURE_AMD_STIBP)) {
    set_cpu_cap(c, X86_FEATURE_STIBP);
    set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
  }
  if (cpu_has(c, X86_FEATURE_AMD_SSBD)) {
    set_cpu_cap(c, X86_FEATURE_SSBD);
    set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
    // Once SSBD can be reached through SPEC_CTRL the virtual interface is dropped, which leaves a
    // single way to control it.
    clear_cpu_cap(c, X86_FEATURE_VIRT_SSBD);
  }
}

// Clears the features whose CPUID leaf lies beyond the processor's limit.
void cpu_filter_by_cpuid_level(struct cpu_data *c, bool warn) {
  // With a limit of 10, MONITOR (leaf 5) and DCA (leaf 9) stay, while XSAVE (leaf 13) is cleared.
  for (const auto &d : cpuid_level_deps) {
    if (!cpu_has(c, d.feature)) continue;
    // Extended leaves are compared unsigned, basic ones signed. The signed comparison matters
    // because cpuid_level is -1 without CPUID; taken as unsigned, -1 would be the largest number
    // and would let every basic feature through.
    if (d.level & 0x80000000) {
      if (d.level <= c->extended_cpuid_level) continue;
    } else if ((s32)d.level <= c->cpuid_level) {
      continue;
    }
    if (warn)
      pr_warn("CPU: CPU feature %s disabled, no CPUID level 0x%x\n", cpu_feature_name(d.feature),
              d.level);
    cpu_clear_feature(c, d.feature);
  }
}

// Identification of a processor without CPUID: the family from the AC
// flag, the vendor from the first vendor probe that recognises its part.
void cpu_identify_without_cpuid(struct cpu_data *c) {
  // Software can flip the AC flag from the 486 on; on a 386 it does not change, which gives family
  // 3.
  c->family = cpu_eflags_bit_toggles(X86_EFLAGS_AC_FLAG) ? 4 : 3;
  for (const struct cpu_vendor_ops *v : cpu_vendor_table) {
    if (!v || !v->identify) continue;
    // Cleared before each probe, because a filled first byte is the sign that the probe recognised
    // the part.
    memset(c->vendor_id, 0, sizeof(c->vendor_id));
    v->identify(c);
    if (c->vendor_id[0]) {
      cpu_find_vendor(c);
      break;
    }
  }
}

// Called back for each accepted bit number. pr_cont() appends the name to the line that
// cpu_parse_early_words() has opened.
void clearcpuid_one(unsigned int feature, void *) {
  pr_cont(" %s", cpu_feature_name(feature));
  cpu_setup_clear_feature(feature);
}

// The feature words of the boot command line that must act before the
// FPU and the vendor code are set up.
void __init cpu_parse_early_words(void) {
  if (cmdline_find_bool(boot_cmdline, "no387") > 0)
    pr_err("Option 'no387' required CONFIG_MATH_EMULATION enabled.\n");
  if (cmdline_find_bool(boot_cmdline, "nofxsr") > 0) cpu_setup_clear_feature(X86_FEATURE_FXSR);
  if (cmdline_find_bool(boot_cmdline, "noxsave") > 0) cpu_setup_clear_feature(X86_FEATURE_XSAVE);
  if (cmdline_find_bool(boot_cmdline, "noxsaveopt") > 0)
    cpu_setup_clear_feature(X86_FEATURE_XSAVEOPT);
  if (cmdline_find_bool(boot_cmdline, "noxsaves") > 0) cpu_setup_clear_feature(X86_FEATURE_XSAVES);

  char arg[128];
  int len = cmdline_find_value(boot_cmdline, "clearcpuid", arg, sizeof(arg));
  if (len <= 0) return;
  pr_info("Clearing CPUID bits:");
  // A length of 128 or more means that the value did not fit in arg. The parser is told, so that
  // it drops a last number that may have lost digits, such as 12 left over from 123.
  cpu_parse_clearcpuid(arg, len >= (int)sizeof(arg), clearcpuid_one, nullptr);
  pr_cont("\n");
}

// Each leaf returns 16 bytes, so the three fill bytes 0 to 47 and the terminator goes at 48. The
// caller must first check that the extended limit reaches 0x80000004.
void cpu_read_brand_string(struct cpu_data *c) {
  u32 *v = (u32 *)c->model_id;
  cpuid(0x80000002, &v[0], &v[1], &v[2], &v[3]);
  cpuid(0x80000003, &v[4], &v[5], &v[6], &v[7]);
  cpuid(0x80000004, &v[8], &v[9], &v[10], &v[11]);
  c->model_id[48] = '\0';
  cpu_trim_brand_string(c->model_id);
}

// Turns the serial number off when the processor offers one; CPUID then
// reports a lower limit.
void cpu_squash_serial_number(struct cpu_data *c) {
  if (!cpu_has(c, X86_FEATURE_PN) || !disable_serial_number) return;
  msr_bit_set_safe(MSR_IA32_BBL_CR_CTL, 21);
  pr_notice("CPU serial number disabled.\n");
  clear_cpu_cap(c, X86_FEATURE_PN);
  // Read again so that cpu_filter_by_cpuid_level(), which runs later in cpu_identify(), works with
  // the lowered limit.
  c->cpuid_level = (s32)cpuid_eax(0);
}

// RDRAND sets the carry flag when it delivers a value. Up to ten tries are made and each
// overwrites *v, so *v counts as a random number only when the result is true.
bool rdrand_sample(unsigned long *v) {
  for (int i = 0; i < 10; i++) {
    bool ok;
    __asm__ __volatile__("rdrand %0; setc %1" : "=r"(*v), "=qm"(ok));
    if (ok) return true;
  }
  return false;
}

// RDRAND must answer, and must not answer the same value every time.
void cpu_check_rdrand(struct cpu_data *c) {
  static bool disabled_reported;
  if (!cpu_has(c, X86_FEATURE_RDRAND)) return;
  unsigned long v;
  // In the first pass all eight samples must arrive, each within its ten tries; one failure clears
  // the feature. The message is printed once, however many processors fail.
  for (int i = 0; i < 8; i++) {
    if (!rdrand_sample(&v)) {
      clear_cpu_cap(c, X86_FEATURE_RDRAND);
      if (!disabled_reported) {
        disabled_reported = true;
        pr_warn("rdrand: disabled\n");
      }
      return;
    }
  }
  unsigned long prev = 0;
  bool have_prev = false;
  int changes = 0;
  // The second pass counts neighbouring samples that differ. The run 5, 5, 7, 7 has one change,
  // which is enough; equal samples throughout give none and raise the warning, but the feature bit
  // stays set.
  for (int i = 0; i < 8; i++) {
    if (!rdrand_sample(&v)) continue;
    // Without have_prev the first sample would be compared with the initial 0 and would nearly
    // always count as a change.
    if (have_prev && v != prev) changes++;
    prev = v;
    have_prev = true;
  }
  if (WARN_ON(!changes))
    pr_emerg("RDRAND gives funky smelling output, might consider not using it by booting with \"nordrand\"");
}

void cpu_print_tlb_counts(void) {
  pr_info("Last level iTLB entries: 4KB %d, 2MB %d, 4MB %d\n", tlb_lli_4k, tlb_lli_2m, tlb_lli_4m);
  pr_info("Last level dTLB entries: 4KB %d, 2MB %d, 4MB %d, 1GB %d\n", tlb_lld_4k, tlb_lld_2m,
          tlb_lld_4m, tlb_lld_1g);
}

// Unused table slots are null and are skipped; the result is null when no record carries the
// number, so callers must test it.
const struct cpu_vendor_ops *cpu_vendor_by_number(u8 vendor) {
  for (const struct cpu_vendor_ops *v : cpu_vendor_table)
    if (v && v->vendor == vendor) return v;
  return nullptr;
}

} // namespace

// ---- forced masks ------------------------------------------------------------

void cpu_apply_forced_caps(struct cpu_data *c) {
  // Clearing comes first, so a bit that is in both masks ends up set.
  for (int i = 0; i < NCAPWORDS; i++) {
    c->capability[i] &= ~cpu_caps_forced_clear[i];
    c->capability[i] |= cpu_caps_forced_set[i];
  }
}

// Puts the bit in two places: the live record, for use at once, and the mask, so that it survives
// the zeroing in cpu_identify(). Feature 70 is bit 6 of word 2. Numbers past the end are ignored.
void setup_force_cpu_cap(unsigned int f) {
  if (f >= NCAPBITS) return;
  set_cpu_cap(&boot_cpu_data, f);
  cpu_caps_forced_set[f / 32] |= 1u << (f % 32);
}

// ---- control registers -------------------------------------------------------

unsigned long cr4_read_shadow(void) { return cr4_shadow; }

// Writes first and checks afterwards. If a pinned bit is wrong, the value is repaired and written
// again; the second pass matches and returns, so there are at most two writes. If both bits of
// 0x300000 are pinned on and the value holds only 0x100000, the second write restores 0x300000.
void cr4_write_pinned(unsigned long value) {
  for (;;) {
    raw_write_cr4(value);
    cr4_shadow = value;
    if (!cr_pinning_enabled || (value & X86_CR4_PINNED_BITS) == cr4_pinned_bits) return;
    // Worked out before value is repaired; afterwards the difference would be 0.
    unsigned long changed = (value & X86_CR4_PINNED_BITS) ^ cr4_pinned_bits;
    value = (value & ~(unsigned long)X86_CR4_PINNED_BITS) | cr4_pinned_bits;
    WARN_ONCE(1, "pinned CR4 bits changed: 0x%lx!?\n", changed);
  }
}

// Interrupts must be off: if a handler changed CR4 between the read of the shadow and the write,
// its change would be lost. A bit in both arguments ends up set, and an unchanged value skips the
// register write.
void cr4_update_irqsoff(unsigned long set, unsigned long clear) {
  unsigned long value = (cr4_shadow & ~clear) | set;
  if (value != cr4_shadow) cr4_write_pinned(value);
}

void cr4_set_bits(unsigned long mask) {
  unsigned long flags;
  local_irq_save(flags);
  cr4_update_irqsoff(mask, 0);
  local_irq_restore(flags);
}

void cr4_clear_bits(unsigned long mask) {
  unsigned long flags;
  local_irq_save(flags);
  cr4_update_irqsoff(0, mask);
  local_irq_restore(flags);
}

// Follows the write-then-check scheme of cr4_write_pinned(), with WP as the only pinned bit. Until
// pinning is enabled, a value without WP is accepted.
void native_write_cr0(unsigned long value) {
  for (;;) {
    raw_write_cr0(value);
    if (!cr_pinning_enabled || (value & X86_CR0_WP)) return;
    value |= X86_CR0_WP;
    WARN_ONCE(1, "CR0 WP bit went missing!?\n");
  }
}

void cr4_init_shadow(void) {
  // A processor without CPUID, or with nothing but the FPU, may lack CR4.
  if (boot_cpu_data.cpuid_level < 0 || !(boot_cpu_data.capability[0] & ~1u)) {
    cr4_shadow = 0;
    return;
  }
  unsigned long cr4 = read_cr4();
  // Bits that must be on are added to what the hardware holds. Register and shadow then get the
  // same value, because later updates compute from the shadow alone.
  if (boot_cpu_has(X86_FEATURE_PCID)) cr4 |= X86_CR4_PCIDE;
  if (cr_pinning_enabled) cr4 |= cr4_pinned_bits;
  raw_write_cr4(cr4);
  cr4_shadow = cr4;
}

// ---- descriptor tables --------------------------------------------------------

void load_direct_gdt(int cpu) {
  // The limit is the last valid byte offset, not the size: 32 entries of 8 bytes give 255.
  struct desc_ptr gdt = {GDT_ENTRIES * 8 - 1, (u32)(unsigned long)gdt_page};
  load_gdt(&gdt);
}

// The GDT as mapped in the CPU's entry area.
void load_fixmap_gdt(int cpu) {
  struct cpu_entry_area_view v;
  get_cpu_entry_area(cpu, &v);
  struct desc_ptr gdt = {GDT_ENTRIES * 8 - 1, (u32)v.gdt};
  load_gdt(&gdt);
}

// Loading a GDT does not refresh the segment registers, whose hidden parts keep the old
// descriptors. FS and GS are therefore reloaded, FS with the null selector and GS with the canary
// segment.
void cpu_switch_to_boot_gdt(void) {
  load_direct_gdt(0);
  __asm__ __volatile__("movl %0, %%fs" ::"r"(0u));
  __asm__ __volatile__("movl %0, %%gs" ::"r"((u32)__KERNEL_STACK_CANARY));
}

// ---- identification steps -------------------------------------------------------

bool cpu_eflags_bit_toggles(unsigned long mask) {
  unsigned long before, after;
  // EFLAGS is pushed twice. The first copy stays on the stack until the last popfl restores it;
  // the second is popped, has the mask bits flipped, goes through EFLAGS and is read back. A flag
  // that the processor does not implement comes back unchanged.
  __asm__ __volatile__(
      "pushfl\n\t"
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl %2, %1\n\t"
      "pushl %1\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %1\n\t"
      "popfl"
      : "=&r"(before), "=&r"(after)
      : "ir"(mask)
      : "cc");
  return ((before ^ after) & mask) != 0;
}

bool cpu_has_cpuid(void) { return cpu_eflags_bit_toggles(X86_EFLAGS_ID_FLAG); }

void cpu_detect_basic(struct cpu_data *c) {
  u32 level, b, cx, d;
  c->cpuid_level = 0;
  // The vendor string fills bytes 0 to 11; these four zero bytes terminate it for the strcmp() in
  // cpu_find_vendor().
  memset(c->vendor_id + 12, 0, 4);
  cpuid(0, &level, &b, &cx, &d);
  c->cpuid_level = (s32)level;
  // The twelve characters come in the order EBX, EDX, ECX.
  memcpy(c->vendor_id, &b, 4);
  memcpy(c->vendor_id + 4, &d, 4);
  memcpy(c->vendor_id + 8, &cx, 4);
  // Stands when leaf 1 does not exist and there is no signature to decode.
  c->family = 4;
  if (c->cpuid_level <= 0) return;
  u32 sig, misc, ecx1, edx1;
  cpuid(1, &sig, &misc, &ecx1, &edx1);
  c->family = (u8)x86_family(sig);
  c->model = (u8)x86_model(sig);
  c->stepping = (u8)x86_stepping(sig);
  // Bit 19 reports CLFLUSH. The line size comes in units of 8 bytes, so a field of 8 means 64.
  if (edx1 & (1u << 19)) {
    c->clflush_size = (u16)(((misc >> 8) & 0xff) * 8);
    c->cache_alignment = c->clflush_size;
  }
}

// Needs a terminated vendor_id and a filled vendor table. The first record with an exactly
// matching ident string wins. Without a match both the record and this_cpu_vendor go back to the
// default, and the message is printed only the first time.
void cpu_find_vendor(struct cpu_data *c) {
  static bool unknown_reported;
  for (const struct cpu_vendor_ops *v : cpu_vendor_table) {
    if (!v) continue;
    if (!strcmp(c->vendor_id, v->ident[0]) || (v->ident[1] && !strcmp(c->vendor_id, v->ident[1]))) {
      this_cpu_vendor = v;
      c->vendor = v->vendor;
      return;
    }
  }
  if (!unknown_reported) {
    unknown_reported = true;
    pr_err("CPU: vendor_id '%s' unknown, using generic init.\nCPU: Your system may be unstable.\n",
           c->vendor_id);
  }
  c->vendor = X86_VENDOR_UNKNOWN;
  this_cpu_vendor = &default_cpu_vendor;
}

// Loads whole capability words from CPUID, each leaf guarded by the limit, because a leaf beyond
// it can return unrelated data. A word whose leaf is missing keeps its old content, so callers
// zero or preload the array first.
void cpu_read_feature_words(struct cpu_data *c) {
  u32 a, b, cx, d;
  if (c->cpuid_level >= 0x00000001) {
    cpuid(0x00000001, &a, &b, &cx, &d);
    c->capability[4] = cx;
    c->capability[0] = d;
  }
  if (c->cpuid_level >= 0x00000006) c->capability[14] = cpuid_eax(0x00000006);
  if (c->cpuid_level >= 0x00000007) {
    cpuid_count(0x00000007, 0, &a, &b, &cx, &d);
    c->capability[9] = b;
    c->capability[16] = cx;
    c->capability[18] = d;
    // Subleaf 0 returns the highest subleaf in EAX, which has to be tested before the next call
    // overwrites a.
    if (a >= 1) {
      cpuid_count(0x00000007, 1, &a, &b, &cx, &d);
      c->capability[12] = a;
    }
  }
  if (c->cpuid_level >= 0x0000000d) {
    cpuid_count(0x0000000d, 1, &a, &b, &cx, &d);
    c->capability[10] = a;
  }

  u32 xlevel = cpuid_eax(0x80000000);
  c->extended_cpuid_level = xlevel;
  // A processor without extended leaves can answer with unrelated data, hence the range check. An
  // answer of exactly 0x80000000 means that leaf 0x80000001 does not exist.
  if ((xlevel & 0xffff0000) == 0x80000000 && xlevel != 0x80000000) {
    cpuid(0x80000001, &a, &b, &cx, &d);
    c->capability[6] = cx;
    c->capability[1] = d;
  }
  if (c->extended_cpuid_level >= 0x80000007) {
    cpuid(0x80000007, &a, &b, &cx, &d);
    c->capability[17] = b;
    c->power_flags = d;
  }
  if (c->extended_cpuid_level >= 0x80000008) c->capability[13] = cpuid_ebx(0x80000008);
  if (c->extended_cpuid_level >= 0x8000000a) c->capability[15] = cpuid_edx(0x8000000a);

  // These steps follow the whole-word loads, which could otherwise overwrite single bits set here.
  // The speculation step needs the vendor bits in place, and the forced masks come last so that
  // they override what CPUID reported.
  cpu_scan_scattered_features(c);
  cpu_init_speculation_control(c);
  cpu_apply_forced_caps(c);
}

void cpu_read_address_sizes(struct cpu_data *c) {
  // An EAX of 0x3028 gives 40 physical and 48 virtual bits. Without the leaf, PAE or PSE36 implies
  // 36 physical bits; with neither, the value set by the caller stays.
  if (c->extended_cpuid_level >= 0x80000008) {
    u32 a = cpuid_eax(0x80000008);
    c->phys_addr_bits = (u8)(a & 0xff);
    c->virt_addr_bits = (u8)((a >> 8) & 0xff);
  } else if (cpu_has(c, X86_FEATURE_PAE) || cpu_has(c, X86_FEATURE_PSE36)) {
    c->phys_addr_bits = 36;
  }
  c->cache_bits = c->phys_addr_bits;
}

// Works in place. At the front only spaces are cut, at the end also the characters from tab to
// carriage return. A string of nothing but spaces becomes empty.
void cpu_trim_brand_string(char *s) {
  char *p = s;
  while (*p == ' ') p++;
  // Source and target overlap, which memmove() allows; the extra 1 carries the terminator along.
  if (p != s) memmove(s, p, strlen(p) + 1);
  size_t n = strlen(s);
  while (n && (s[n - 1] == ' ' || (s[n - 1] >= '\t' && s[n - 1] <= '\r'))) s[--n] = '\0';
}

// The bound on model protects the index into names[], and a zero family ends the list. The result
// can be null, in which case cpu_identify() builds a name from the numbers.
const char *cpu_legacy_model_name(const struct cpu_vendor_ops *v, const struct cpu_data *c) {
  if (!v || c->model >= 16) return nullptr;
  for (const auto &t : v->legacy_models) {
    if (!t.family) break;
    if (t.family == c->family) return t.names[c->model];
  }
  return nullptr;
}

int cpu_parse_clearcpuid(const char *value, bool truncated, void (*clear)(unsigned int, void *),
                         void *arg) {
  char *p = (char *)value;
  int items = 0;
  for (;;) {
    int bit;
    // get_option() moves p past what it has read. A result of 2 lets the loop go on, 1 marks the
    // last number, and 0 or 3 ends it. The value 7,9 clears both bits; if it was cut short, only
    // 7.
    int res = get_option(&p, &bit);
    if (res == 0 || res == 3) break;
    // A value cut short by the copy may end in a partial number.
    if (res == 1 && truncated) break;
    // Numbers out of range are counted too, though they are not passed on.
    items++;
    if (bit >= 0 && bit < NCAPFEATURES) clear((unsigned int)bit, arg);
    if (res == 1) break;
  }
  return items;
}

void cpu_detect_cache_sizes(struct cpu_data *c) {
  if (c->extended_cpuid_level >= 0x80000005) {
    u32 a, b, cx, d;
    probe_cpuid(0x80000005, &a, &b, &cx, &d);
    // L1 data plus L1 instruction cache in KB; it remains the answer only if no L2 size replaces
    // it below.
    c->cache_size_kb = (cx >> 24) + (d >> 24);
  }
  if (c->extended_cpuid_level < 0x80000006) return;
  // The upper half of ECX is the L2 size in KB: 0x02006140 gives 0x200, or 512. The vendor hook
  // can correct it and the command line overrides both. A final 0, also from cachesize=0, keeps
  // the L1 sum.
  unsigned int l2 = probe_cpuid_ecx(0x80000006) >> 16;
  const struct cpu_vendor_ops *v = this_cpu_vendor;
  if (v && v->legacy_cache_size) l2 = v->legacy_cache_size(c, l2);
  if (cachesize_override != -1) l2 = (unsigned int)cachesize_override;
  if (l2) c->cache_size_kb = l2;
}

void cpu_set_single_core(struct cpu_data *c) { c->max_cores = 1; }
// The topology functions from here on find nothing and leave the record as it is.
int cpu_detect_ht_early(struct cpu_data *c) { return 0; }
void cpu_detect_ht(struct cpu_data *c) {}
int cpu_detect_extended_topology_early(struct cpu_data *c) { return 0; }
int cpu_detect_extended_topology(struct cpu_data *c) { return 0; }
void cpu_topology_nop(struct cpu_data *c) {}

u64 cpu_read_arch_capabilities(void) {
  // Without the feature bit the register is not read and the result is 0, so no capability is
  // claimed.
  u64 v = 0;
  if (boot_cpu_has(X86_FEATURE_ARCH_CAPABILITIES)) msr_read_safe(MSR_IA32_ARCH_CAPABILITIES, &v);
  return v;
}

// The default vendor's set-up: cache sizes, and a model name for the
// processors without CPUID.
void cpu_default_init(struct cpu_data *c) {
  cpu_detect_cache_sizes(c);
  if (c->cpuid_level == -1 && !c->model_id[0]) {
    if (c->family == 4) strscpy(c->model_id, "486", sizeof(c->model_id));
    else if (c->family == 3) strscpy(c->model_id, "386", sizeof(c->model_id));
  }
}

// ---- early identification ------------------------------------------------------

void __init early_cpu_init(void) {
  // The flag is set before the work starts, so a second call returns at once and does not disturb
  // the record.
  if (early_identification_done) return;
  early_identification_done = true;
  struct cpu_data *c = &boot_cpu_data;

  unsigned int n = 0;
  // The table must be filled before either branch below searches it for a vendor.
  for (const struct cpu_vendor_ops *v : cpu_vendor_list)
    if (n < X86_VENDOR_NUM) cpu_vendor_table[n++] = v;

  // Defaults for a processor that does not report these values; cpu_detect_basic() and
  // cpu_read_address_sizes() replace them where it does.
  c->clflush_size = 32;
  c->virt_addr_bits = 32;
  c->phys_addr_bits = 32;
  memset(c->capability, 0, sizeof(c->capability));
  c->cache_alignment = 32;
  c->extended_cpuid_level = 0;

  if (!cpu_has_cpuid()) {
    cpu_identify_without_cpuid(c);
    cpu_setup_clear_feature(X86_FEATURE_CPUID);
  } else {
    cpu_detect_basic(c);
    cpu_find_vendor(c);
    cpu_read_feature_words(c);
    cpu_read_address_sizes(c);
    setup_force_cpu_cap(X86_FEATURE_CPUID);
    // By now the feature words are read, and the vendor hooks have not run yet, so they see the
    // bits as the command line left them.
    cpu_parse_early_words();
    if (this_cpu_vendor->early_init) this_cpu_vendor->early_init(c);
    c->cpu_index = 0;
    // Silent here; cpu_identify() repeats the check with warnings.
    cpu_filter_by_cpuid_level(c, false);
    if (this_cpu_vendor->bsp_init) this_cpu_vendor->bsp_init(c);
  }
  setup_force_cpu_cap(X86_FEATURE_ALWAYS);
  cpu_set_bug_bits(c);
  split_lock_setup(c);
  fpu_boot_setup();
  // These three are switched off whatever CPUID reports.
  cpu_setup_clear_feature(X86_FEATURE_PCID);
  cpu_setup_clear_feature(X86_FEATURE_LA57);
  cpu_setup_clear_feature(X86_FEATURE_NOPL);
  if (noinvpcid_word) cpu_apply_noinvpcid();
}

// ---- full identification ---------------------------------------------------------

void cpu_identify(struct cpu_data *c) {
  // Starts from a blank record: the boot processor's still holds the early results, and the steps
  // below fill in only what this processor offers. Bits that have to survive must be in the forced
  // masks.
  c->loops_per_jiffy = loops_per_jiffy;
  c->cache_size_kb = 0;
  c->vendor = X86_VENDOR_UNKNOWN;
  c->model = 0;
  c->stepping = 0;
  memset(c->vendor_id, 0, sizeof(c->vendor_id));
  memset(c->model_id, 0, sizeof(c->model_id));
  c->max_cores = 1;
  c->clflush_size = 32;
  c->cache_alignment = 32;
  memset(c->capability, 0, sizeof(c->capability));
  memset(c->vmx_words, 0, sizeof(c->vmx_words));
  c->virt_addr_bits = 32;
  c->phys_addr_bits = 32;
  c->core_id_bits = 0;
  c->compute_unit_id = 0xff;
  c->extended_cpuid_level = 0;
  c->cpuid_level = -1;

  if (!cpu_has_cpuid()) {
    cpu_identify_without_cpuid(c);
  } else {
    cpu_detect_basic(c);
    cpu_find_vendor(c);
    cpu_read_feature_words(c);
    cpu_read_address_sizes(c);
    if (c->cpuid_level >= 1) {
      // Bits 31-24 of EBX in leaf 1 hold the initial APIC ID.
      u16 id = (u16)(cpuid_ebx(1) >> 24);
      c->initial_apic_id = id;
      c->apic_id = id;
      c->phys_package_id = id;
    }
    if (c->extended_cpuid_level >= 0x80000004) cpu_read_brand_string(c);
  }

  // The order matters: the identify hook can still change the record, the forced masks then
  // override it, and the init hook sees the result. Since init and the later checks can change
  // bits again, the masks are applied once more near the end.
  if (this_cpu_vendor->identify) this_cpu_vendor->identify(c);
  cpu_apply_forced_caps(c);
  if (this_cpu_vendor->init) this_cpu_vendor->init(c);

  cpu_squash_serial_number(c);

  if (cpu_has(c, X86_FEATURE_SMEP)) cr4_set_bits(X86_CR4_SMEP);
  // Kernel code runs with EFLAGS.AC clear; user accesses open their own
  // window.
  BUG_ON(native_save_fl() & X86_EFLAGS_AC_FLAG);
  // From here on the kernel touches user pages only inside the user-access
  // windows, whose STAC/CLAC slots the code patcher fills at the end of the
  // boot processor's set-up, before any user task runs.
  if (cpu_has(c, X86_FEATURE_SMAP)) cr4_set_bits(X86_CR4_SMAP);

  // Both records are asked, because a feature dropped from the boot record must stay off here even
  // if this processor has it.
  if (boot_cpu_has(X86_FEATURE_UMIP) && cpu_has(c, X86_FEATURE_UMIP)) {
    static bool umip_reported;
    cr4_set_bits(X86_CR4_UMIP);
    if (!umip_reported) {
      umip_reported = true;
      pr_info("x86/cpu: User Mode Instruction Prevention (UMIP) activated\n");
    }
  } else {
    cr4_clear_bits(X86_CR4_UMIP);
  }

  if (cpu_has(c, X86_FEATURE_FSGSBASE)) {
    cr4_set_bits(X86_CR4_FSGSBASE);
    // Announced only after CR4 has been changed, since the instructions fault while the CR4 bit is
    // clear.
    elf_hwcap2 |= HWCAP2_FSGSBASE;
  }

  cpu_filter_by_cpuid_level(c, true);

  // Neither CPUID nor the vendor code gave a name. The vendor's table is tried first, then the
  // numbers: family 6, model 13 becomes 06/0d.
  if (!c->model_id[0]) {
    const char *name = cpu_legacy_model_name(this_cpu_vendor, c);
    if (name) strscpy(c->model_id, name, sizeof(c->model_id));
    else snprintf(c->model_id, sizeof(c->model_id), "%02x/%02x", c->family, c->model);
  }

  cpu_check_rdrand(c);
  cpu_apply_forced_caps(c);

  if (c != &boot_cpu_data) {
    // The AND leaves in the boot record only the features that this processor has as well. The
    // word after them goes the other way: bits set for the boot processor are added to this one.
    for (int i = 0; i < NCAPINTS; i++) boot_cpu_data.capability[i] &= c->capability[i];
    c->capability[NCAPINTS] |= boot_cpu_data.capability[NCAPINTS];
  }
  x86_select_idle_routine(c);
}

void cpu_identify_secondary(struct cpu_data *c) {
  // The merge at the end of cpu_identify() needs two different records, so the boot processor's
  // must not come through here.
  BUG_ON(c == &boot_cpu_data);
  cpu_identify(c);
  if (boot_cpu_has(X86_FEATURE_SEP)) cpu_enable_sysenter();
  x86_mtrr_ap_init();
  c->logical_package_id = 0;
  // The store-bypass and SRBDS controls the boot processor chose.
  spec_ctrl_setup_secondary();
  srbds_update_msr();
}

// ---- the "CPU:" line ---------------------------------------------------------------

void cpu_print_info(const struct cpu_data *c) {
  const char *vendor = nullptr;
  if (c->vendor < X86_VENDOR_NUM) {
    const struct cpu_vendor_ops *v = cpu_vendor_by_number(c->vendor);
    if (v) vendor = v->name;
  } else if (c->cpuid_level >= 0) {
    vendor = c->vendor_id;
  }
  // A model name that already contains the vendor is printed without it, so the vendor does not
  // appear twice.
  if (vendor && !strstr(c->model_id, vendor)) pr_cont("%s ", vendor);
  // With no model name, family 4 prints as 486.
  if (c->model_id[0]) pr_cont("%s", c->model_id);
  else pr_cont("%d86", c->family);
  pr_cont(" (family: 0x%x, model: 0x%x", c->family, c->model);
  // A stepping of 0 is a real value where CPUID exists; without CPUID it only means unknown and is
  // left out.
  if (c->stepping || c->cpuid_level >= 0) pr_cont(", stepping: 0x%x)\n", c->stepping);
  else pr_cont(")\n");
}

// ---- boot processor set-up ------------------------------------------------------------

void __init cpu_bugs_check(void) {
  // The architecture set-up identifies the processor early; when it has
  // not, do it here before anything depends on it.
  if (!early_identification_done) early_cpu_init();

  cpu_identify(&boot_cpu_data);
  if (boot_cpu_has(X86_FEATURE_SEP)) cpu_enable_sysenter();
  if (this_cpu_vendor->detect_tlb) this_cpu_vendor->detect_tlb(&boot_cpu_data);
  cpu_print_tlb_counts();
  // Taken after cpu_identify() has set SMEP, SMAP and the like, and stored before the flag goes
  // on. With the flag on and the mask still 0, the next CR4 write would strip those bits.
  cr4_pinned_bits = (u32)(cr4_shadow & X86_CR4_PINNED_BITS);
  cr_pinning_enabled = true;
  tsx_setup();

  pr_info("CPU: ");
  // Continues the line opened just above with pr_cont(), so nothing else should be printed between
  // the two.
  cpu_print_info(&boot_cpu_data);
  cpu_select_mitigations();

  // One processor: there are no sibling threads to update.  The machine
  // name "i386" reads i486, i586 or i686 after the family.
  if (boot_cpu_data.family <= 3) panic("Kernel requires i486+ for 'invlpg' and other features");
  // The cap keeps this a single digit: family 15 gives i686 and family 4 gives i486.
  init_uts_ns.name.machine[1] = (char)('0' + min(boot_cpu_data.family, 6));
  // Patching waits for identification and the choice of mitigations, because the code variants are
  // picked by feature bits.
  nop_table_select();
  alternatives_boot_apply();
  fpu_check_fdiv();
}

// ---- per-CPU descriptor set-up -------------------------------------------------------

static inline void set_debugreg(unsigned long v, int reg) {
  // The register number is part of the instruction and cannot be passed as an operand, hence one
  // case for each. Other numbers do nothing.
  switch (reg) {
  case 0: __asm__ __volatile__("mov %0, %%db0" ::"r"(v)); break;
  case 1: __asm__ __volatile__("mov %0, %%db1" ::"r"(v)); break;
  case 2: __asm__ __volatile__("mov %0, %%db2" ::"r"(v)); break;
  case 3: __asm__ __volatile__("mov %0, %%db3" ::"r"(v)); break;
  case 6: __asm__ __volatile__("mov %0, %%db6" ::"r"(v)); break;
  case 7: __asm__ __volatile__("mov %0, %%db7" ::"r"(v)); break;
  }
}

// Gives the processor a task-state segment and an IDT ahead of the full set-up; cpu_init_this()
// goes through both steps again.
void cpu_init_exception_handling(void) {
  tss_setup_boot_cpu();
  load_current_idt();
}

void cpu_init_this(void) {
  // An update applied before the console was up is reported now.
  intel_report_early_update();
  // Any of these features implies that CR4 exists; touching CR4 on a processor without it would
  // fault.
  if (boot_cpu_has(X86_FEATURE_VME) || boot_cpu_has(X86_FEATURE_TSC) || boot_cpu_has(X86_FEATURE_DE))
    cr4_clear_bits(X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE);
  // The steps below run with gdt_page itself loaded. The entry-area mapping takes over only in the
  // last line, when the descriptors are in place.
  cpu_switch_to_boot_gdt();
  load_current_idt();
  // The task runs on the kernel's own address space, lazily (the boot
  // task's borrow is counted in init_mm's record count from the start); a
  // task with an address space of its own has no business here.
  struct task_struct *cur = current_task;
  BUG_ON(cur->mm);
  cur->active_space = &init_mm;
  x86_initialize_tlb_state();
  x86_tlb_enter_lazy_mode(&init_mm, cur);
  tss_setup_boot_cpu();
  tss_set_entry_stack();
  // A null selector means that no local descriptor table is in use.
  __asm__ __volatile__("lldt %w0" ::"r"(0));
  // Registers 4 and 5 are left out because they are only aliases of 6 and 7.
  static constexpr int debug_regs[] = {0, 1, 2, 3, 6, 7};
  for (int reg : debug_regs) set_debugreg(0, reg);
  doublefault_tss_init_cpu();
  fpu_init_cpu();
  load_fixmap_gdt(0);
}

// ---- features after a late microcode load -----------------------------------------------

void cpu_recheck_features_after_microcode(void) {
  x86_pmu_recheck_microcode();
  struct cpu_data scratch;
  memset(&scratch, 0, sizeof(scratch));
  scratch.cpuid_level = (s32)cpuid_eax(0);
  // Preloaded with the current words, so that those cpu_read_feature_words() does not write
  // compare equal. Only the scratch copy changes; the boot record keeps the old features, and a
  // difference just leads to the warnings.
  memcpy(scratch.capability, boot_cpu_data.capability, sizeof(scratch.capability));
  cpu_read_feature_words(&scratch);
  if (!memcmp(scratch.capability, boot_cpu_data.capability, sizeof(scratch.capability))) return;
  pr_warn("x86/CPU: CPU features have changed after loading microcode, but might not take effect.\n");
  pr_warn("x86/CPU: Please consider either early loading through initrd/built-in or a potential BIOS update.\n");
}

// ---- command-line words ------------------------------------------------------------------

static int __init nosep_setup(char *) {
  cpu_setup_clear_feature(X86_FEATURE_SEP);
  return 1;
}
__setup("nosep", nosep_setup);

// cpu_identify() sets the CR4 bit only when the feature bit is there, so clearing the feature
// keeps SMEP off; nosmap works the same way for SMAP.
static int __init nosmep_setup(char *) {
  cpu_setup_clear_feature(X86_FEATURE_SMEP);
  return 1;
}
__setup("nosmep", nosmep_setup);

static int __init nosmap_setup(char *) {
  cpu_setup_clear_feature(X86_FEATURE_SMAP);
  return 1;
}
__setup("nosmap", nosmap_setup);

// CLFLUSHOPT is a feature of its own and has to be cleared as well, or its users would go on
// flushing with it.
static int __init noclflush_setup(char *) {
  cpu_setup_clear_feature(X86_FEATURE_CLFLUSH);
  cpu_setup_clear_feature(X86_FEATURE_CLFLUSHOPT);
  return 1;
}
__setup("noclflush", noclflush_setup);

// Covers RDSEED as well as RDRAND. With RDRAND cleared, cpu_check_rdrand() returns without
// sampling.
static int __init nordrand_setup(char *) {
  cpu_setup_clear_feature(X86_FEATURE_RDRAND);
  cpu_setup_clear_feature(X86_FEATURE_RDSEED);
  return 1;
}
__setup("nordrand", nordrand_setup);

// The early words are read before the early identification has read the
// feature words: the word is kept and acted on once they are there.
static int __init noinvpcid_setup(char *value) {
  // The word takes no value, so noinvpcid=1 is refused.
  if (value) return -EINVAL;
  noinvpcid_word = true;
  if (early_identification_done) cpu_apply_noinvpcid();
  return 0;
}
early_param("noinvpcid", noinvpcid_setup);

static int __init nofsgsbase_setup(char *arg) {
  // With an argument attached the word is not accepted, and 0 reports it as unhandled.
  if (arg && *arg) return 0;
  if (boot_cpu_has(X86_FEATURE_FSGSBASE)) {
    cpu_setup_clear_feature(X86_FEATURE_FSGSBASE);
    pr_info("FSGSBASE disabled via kernel command line\n");
  }
  return 1;
}
__setup("nofsgsbase", nofsgsbase_setup);

static int __init serialnumber_setup(char *) {
  disable_serial_number = 0;
  return 1;
}
__setup("serialnumber", serialnumber_setup);

static int __init cachesize_setup(char *str) {
  // Base 0 takes decimal, octal and hexadecimal, so 0x200 means 512 KB. A value of -1 equals the
  // default and overrides nothing.
  cachesize_override = (s32)simple_strtol(str, nullptr, 0);
  return 1;
}
__setup("cachesize=", cachesize_setup);

// Acted on by the early identification.
static int __init clearcpuid_setup(char *) { return 1; }
__setup("clearcpuid=", clearcpuid_setup);

static int __init rdrand_cmdline(char *value) {
  // Only the exact value "force" is accepted; a missing or different one returns -EINVAL.
  if (!value || strcmp(value, "force")) return -EINVAL;
  return 0;
}
early_param("rdrand", rdrand_cmdline);

// ---- the default vendor ------------------------------------------------------------------

const struct cpu_vendor_ops default_cpu_vendor = {
    .name = "Unknown",
    .ident = {nullptr, nullptr},
    .early_init = nullptr,
    .bsp_init = nullptr,
    .init = cpu_default_init,
    .identify = nullptr,
    .detect_tlb = nullptr,
    .vendor = X86_VENDOR_UNKNOWN,
    .legacy_cache_size = nullptr,
    .legacy_models = {},
};
