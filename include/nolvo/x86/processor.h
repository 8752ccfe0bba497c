// Processor identification record, vendor records, control registers.
#pragma once

// Offsets into cpu_data used by the 32-bit entry code.
#define CPUINFO_x86 0
#define CPUINFO_x86_vendor 1
#define CPUINFO_x86_model 2
#define CPUINFO_x86_stepping 3
#define CPUINFO_cpuid_level 24
#define CPUINFO_x86_capability 28
#define CPUINFO_x86_vendor_id 108

// Control-register bits.  Some of these names are also defined, with the
// same text, by files written before this header had them.
#define X86_CR0_PE 0x1
#define X86_CR0_MP 0x2
#define X86_CR0_EM 0x4
#define X86_CR0_TS 0x8
#define X86_CR0_NE 0x20
#define X86_CR0_WP 0x10000
#define X86_CR0_AM 0x40000
#define X86_CR0_NW 0x20000000
#define X86_CR0_CD 0x40000000
#define X86_CR0_PG 0x80000000

#define X86_CR4_VME 0x1
#define X86_CR4_PVI 0x2
#define X86_CR4_TSD 0x4
#define X86_CR4_DE 0x8
#define X86_CR4_PSE 0x10
#define X86_CR4_PAE 0x20
#define X86_CR4_PGE 0x80
#define X86_CR4_OSFXSR 0x200
#define X86_CR4_OSXMMEXCPT 0x400
#define X86_CR4_UMIP 0x800
#define X86_CR4_FSGSBASE 0x10000
#define X86_CR4_PCIDE 0x20000
#define X86_CR4_OSXSAVE 0x40000
#define X86_CR4_SMEP (1UL << 20)
#define X86_CR4_SMAP (1UL << 21)

// CR4 bits that may not change once boot identification has finished.
#define X86_CR4_PINNED_BITS 0x310800

#define X86_EFLAGS_AC_FLAG 0x40000
#define X86_EFLAGS_ID_FLAG 0x200000

#ifndef __ASSEMBLY__
#include "nolvo/types.h"
#include "nolvo/x86/cpufeatures.h"

// Vendor numbers (`cpu_data.vendor`).
enum : u8 {
  X86_VENDOR_INTEL = 0,
  X86_VENDOR_CYRIX = 1,
  X86_VENDOR_AMD = 2,
  X86_VENDOR_UMC = 3,
  X86_VENDOR_CENTAUR = 5,
  X86_VENDOR_TRANSMETA = 7,
  X86_VENDOR_NSC = 8,
  X86_VENDOR_HYGON = 9,
  X86_VENDOR_ZHAOXIN = 10,
  X86_VENDOR_NUM = 11,
  X86_VENDOR_UNKNOWN = 0xff,
};

// The processor identification record.  The 32-bit entry fills the first
// fields through the CPUINFO_* offsets.  The second name of the first
// fields (x86, x86_model, x86_capability ...) is kept for the code that was
// written against the entry's shorter record.
struct cpu_data {
  union { u8 family; u8 x86; };       // 4 or 3 for processors without CPUID
  union { u8 vendor; u8 x86_vendor; };  // X86_VENDOR_*
  union { u8 model; u8 x86_model; };
  union { u8 stepping; u8 x86_stepping; };
  u32 vmx_words[3];                   // VMX capabilities ("vmx flags")
  u8 virt_addr_bits;
  u8 phys_addr_bits;
  u8 core_id_bits;                    // width of the core id in the APIC id
  u8 compute_unit_id;
  u32 extended_cpuid_level;           // highest extended leaf, 0 if none read
  s32 cpuid_level;                    // highest basic leaf; -1: no CPUID
  union {
    u32 capability[NCAPWORDS];        // feature words 0-18, erratum word 19
    u32 x86_capability[NCAPWORDS];
  };
  union { char vendor_id[16]; char x86_vendor_id[16]; };
  char model_id[64];
  u32 cache_size_kb;                  // largest reported cache, 0: unknown
  s32 cache_alignment;
  u32 power_flags;                    // CPUID 0x80000007 EDX
  u32 loops_per_jiffy;
  u16 max_cores;
  u16 apic_id;
  u16 initial_apic_id;
  u16 clflush_size;
  u16 booted_cores;
  u16 phys_package_id;
  u16 logical_package_id;
  u16 cpu_core_id;
  u16 cpu_die_id;
  u16 logical_die_id;
  u16 cpu_index;                      // the number /proc/cpuinfo shows
  u32 microcode;
  u8 cache_bits;                      // physical address bits the cache uses
};
static_assert(__builtin_offsetof(cpu_data, x86) == CPUINFO_x86);
static_assert(__builtin_offsetof(cpu_data, x86_vendor) == CPUINFO_x86_vendor);
static_assert(__builtin_offsetof(cpu_data, x86_model) == CPUINFO_x86_model);
static_assert(__builtin_offsetof(cpu_data, x86_stepping) == CPUINFO_x86_stepping);
static_assert(__builtin_offsetof(cpu_data, cpuid_level) == CPUINFO_cpuid_level);
static_assert(__builtin_offsetof(cpu_data, x86_capability) == CPUINFO_x86_capability);
static_assert(__builtin_offsetof(cpu_data, x86_vendor_id) == CPUINFO_x86_vendor_id);

extern "C" struct cpu_data boot_cpu_data;
extern "C" unsigned long mmu_cr4_features;
// Always the value last written to CR4 (0 before the entry read it).
extern "C" unsigned long cr4_shadow;

// Names of one family's models, for processors without a brand string.
struct cpu_legacy_models {
  int family;                // 0 ends the table
  const char *names[16];     // indexed by model; NULL: no name
};

// A vendor's identification and set-up operations.  Every operation may be
// absent.
struct cpu_vendor_ops {
  const char *name;
  const char *ident[2];                          // second one optional
  void (*early_init)(struct cpu_data *c);
  void (*bsp_init)(struct cpu_data *c);
  void (*init)(struct cpu_data *c);
  void (*identify)(struct cpu_data *c);          // processors without CPUID
  void (*detect_tlb)(struct cpu_data *c);
  u8 vendor;
  unsigned int (*legacy_cache_size)(struct cpu_data *c, unsigned int size_kb);
  struct cpu_legacy_models legacy_models[5];
};

// The vendor records in their link order, and the default record.
extern const struct cpu_vendor_ops intel_cpu_vendor, amd_cpu_vendor, hygon_cpu_vendor,
    nsc_cpu_vendor, cyrix_cpu_vendor, centaur_cpu_vendor, transmeta_cpu_vendor, umc_cpu_vendor,
    zhaoxin_cpu_vendor, default_cpu_vendor;
extern const struct cpu_vendor_ops *cpu_vendor_table[X86_VENDOR_NUM];
extern const struct cpu_vendor_ops *this_cpu_vendor;

// Last-level TLB entry counts, filled by the vendors' detect_tlb.
extern u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m;
extern u16 tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;

extern s32 cachesize_override;    // "cachesize=", -1: none
extern int disable_serial_number; // 0 after "serialnumber"
extern u32 elf_hwcap2;            // second hardware-capability word for user programs
#define HWCAP2_RING3MWAIT (1u << 0)
#define HWCAP2_FSGSBASE (1u << 1)

// ---- control registers ---------------------------------------------------

static inline unsigned long read_cr0(void) { unsigned long v; __asm__ __volatile__("mov %%cr0, %0" : "=r"(v)); return v; }
static inline unsigned long read_cr2(void) { unsigned long v; __asm__ __volatile__("mov %%cr2, %0" : "=r"(v)); return v; }
static inline unsigned long read_cr3(void) { unsigned long v; __asm__ __volatile__("mov %%cr3, %0" : "=r"(v)); return v; }
static inline unsigned long read_cr4(void) { unsigned long v; __asm__ __volatile__("mov %%cr4, %0" : "=r"(v)); return v; }
static inline void raw_write_cr0(unsigned long v) { __asm__ __volatile__("mov %0, %%cr0" ::"r"(v) : "memory"); }
static inline void raw_write_cr4(unsigned long v) { __asm__ __volatile__("mov %0, %%cr4" ::"r"(v) : "memory"); }

extern u32 cr4_pinned_bits;
extern bool cr_pinning_enabled;

// The shadow of CR4.
unsigned long cr4_read_shadow(void);
// new = (shadow & ~clear) | set, written when it differs; interrupts are
// already disabled.
void cr4_update_irqsoff(unsigned long set, unsigned long clear);
// The same with interrupts disabled around it.
void cr4_set_bits(unsigned long mask);
void cr4_clear_bits(unsigned long mask);
// Writes CR4; with pinning on, pinned bits that went missing are restored
// (and reported once).
void cr4_write_pinned(unsigned long value);
// Writes CR0; with pinning on, a missing WP bit is put back (reported once).
void native_write_cr0(unsigned long value);
// Loads CR4 from the register (plus PCIDE and pinned bits) into the shadow.
void cr4_init_shadow(void);

// ---- CPUID -----------------------------------------------------------------

static inline void cpuid_count(u32 leaf, u32 sub, u32 *a, u32 *b, u32 *c, u32 *d) {
  __asm__ __volatile__("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "a"(leaf), "c"(sub));
}
static inline void cpuid(u32 leaf, u32 *a, u32 *b, u32 *c, u32 *d) { cpuid_count(leaf, 0, a, b, c, d); }
static inline u32 cpuid_eax(u32 leaf) { u32 a, b, c, d; cpuid(leaf, &a, &b, &c, &d); return a; }
static inline u32 cpuid_ebx(u32 leaf) { u32 a, b, c, d; cpuid(leaf, &a, &b, &c, &d); return b; }
static inline u32 cpuid_ecx(u32 leaf) { u32 a, b, c, d; cpuid(leaf, &a, &b, &c, &d); return c; }
static inline u32 cpuid_edx(u32 leaf) { u32 a, b, c, d; cpuid(leaf, &a, &b, &c, &d); return d; }

// Flips the EFLAGS bits of mask, reads back and restores EFLAGS: whether
// they changed.
bool cpu_eflags_bit_toggles(unsigned long mask);
// Whether the CPUID instruction exists (EFLAGS.ID can be toggled).
bool cpu_has_cpuid(void);

// ---- identification and per-CPU set-up ------------------------------------

// Early identification of the boot processor, before the command line is
// fully parsed; runs once (from the architecture set-up).
void early_cpu_init(void);
// Full identification of a record.
void cpu_identify(struct cpu_data *c);
void cpu_identify_secondary(struct cpu_data *c);
// Prints the continuation of the "CPU: " line for a record.
void cpu_print_info(const struct cpu_data *c);
// The boot processor's set-up, run from the architecture's erratum check.
void cpu_bugs_check(void);
void cpu_init_this(void);
void cpu_init_exception_handling(void);
void cpu_recheck_features_after_microcode(void);
void cpu_detect_cache_sizes(struct cpu_data *c);
void cpu_set_single_core(struct cpu_data *c);
int cpu_detect_ht_early(struct cpu_data *c);
void cpu_detect_ht(struct cpu_data *c);
int cpu_detect_extended_topology_early(struct cpu_data *c);
int cpu_detect_extended_topology(struct cpu_data *c);
void cpu_topology_nop(struct cpu_data *c);
u64 cpu_read_arch_capabilities(void);
void load_direct_gdt(int cpu);
void load_fixmap_gdt(int cpu);
void cpu_switch_to_boot_gdt(void);

// Steps of identification, usable on any record.
void cpu_detect_basic(struct cpu_data *c);
void cpu_find_vendor(struct cpu_data *c);
void cpu_read_feature_words(struct cpu_data *c);
void cpu_read_address_sizes(struct cpu_data *c);
// Removes leading spaces and trailing white space of a brand string in place.
void cpu_trim_brand_string(char *s);
// The legacy model name of a record from its vendor's table, or NULL.
const char *cpu_legacy_model_name(const struct cpu_vendor_ops *v, const struct cpu_data *c);
// Parses a "clearcpuid=" value: calls clear(feature, arg) for each number
// below 608; stops at the first item that is not a plain number and drops
// the last item when `truncated`.  Returns the number of items read.
int cpu_parse_clearcpuid(const char *value, bool truncated, void (*clear)(unsigned int, void *),
                         void *arg);

static inline void cpu_relax(void) { __asm__ __volatile__("pause" ::: "memory"); }
static inline void native_halt(void) { __asm__ __volatile__("hlt" ::: "memory"); }
static inline void local_irq_disable(void) { __asm__ __volatile__("cli" ::: "memory"); }
static inline void local_irq_enable(void) { __asm__ __volatile__("sti" ::: "memory"); }
// The flags register, read and loaded (also offered to modules).
inline unsigned long native_save_fl(void) {
  unsigned long f;
  __asm__ __volatile__("pushfl; popl %0" : "=r"(f)::"memory");
  return f;
}
inline void native_restore_fl(unsigned long flags) {
  __asm__ __volatile__("pushl %0; popfl" ::"g"(flags) : "memory", "cc");
}
#endif
