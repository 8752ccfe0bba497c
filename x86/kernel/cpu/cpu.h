// Set-up steps shared by the identification code and the vendor records.
#pragma once

#include "nolvo/x86/processor.h"

struct saved_regs;

// The "Unknown" vendor's set-up.
void cpu_default_init(struct cpu_data *c);

// Erratum bits of the boot processor, and the mitigation choice.
void cpu_set_bug_bits(struct cpu_data *c);
void cpu_select_mitigations(void);

// ---- Intel -------------------------------------------------------------------------

void intel_early_init(struct cpu_data *c);
void intel_init(struct cpu_data *c);
void intel_detect_tlb(struct cpu_data *c);
unsigned int intel_legacy_cache_size(struct cpu_data *c, unsigned int size);
void intel_feature_control_init(struct cpu_data *c);
u32 intel_read_microcode_revision(void);
bool intel_ppro_ram_erratum(void);
bool pconfig_target_supported(unsigned int target);
extern u64 pconfig_targets;
extern u64 misc_features_shadow;
extern bool ring3mwait_disabled;
extern bool forcepae;

// TSX control: 0 enabled, 1 disabled, 2 not controllable.
enum { TSX_CTRL_ENABLE = 0, TSX_CTRL_DISABLE = 1, TSX_CTRL_NOT_SUPPORTED = 2 };
extern int tsx_ctrl_state;
void tsx_enable(void);
void tsx_disable(void);
// The "tsx" word against a command line and the capability register value.
void tsx_setup_from(const char *cmdline, u64 arch);
void tsx_setup(void);

// Total memory encryption: 0 enabled, 1 disabled, 2 not yet seen.
enum { MKTME_ENABLED = 0, MKTME_DISABLED = 1, MKTME_UNINITIALIZED = 2 };
extern int mktme_status;
extern u64 tme_activate_first;
// Reads the activation register: the state, and the key-id bits taken from
// the physical address width.
void intel_tme_check(struct cpu_data *c);

// Split-lock detection: off, warn or fatal.
enum { SLD_OFF = 0, SLD_WARN = 1, SLD_FATAL = 2 };
extern int sld_state;
extern bool sld_supported;
extern u64 test_ctrl_cache;
void split_lock_setup(struct cpu_data *c);
void split_lock_setup_from(struct cpu_data *c, const char *cmdline);
void split_lock_init(void);
bool split_lock_msr_set_verify(bool on);
void split_lock_warn(unsigned long ip);
bool handle_guest_split_lock(unsigned long ip);

// ---- AMD and Hygon ----------------------------------------------------------------------

extern u32 amd_nodes_per_socket;
extern u32 hygon_nodes_per_socket;
extern u16 llc_id;
extern int smp_num_siblings;
extern unsigned int __max_die_per_package;
u16 amd_get_nb_id(int cpu);
u32 amd_get_nodes_per_socket(void);
void amd_family_bsp_probe(struct cpu_data *c, bool check_tsc, u32 *nodes_per_socket);
// An erratum descriptor: an OSVW id (0xffffffff for none), then ranges
// (family << 24 | first model-stepping << 12 | last), ended by 0.
bool amd_has_erratum(const struct cpu_data *c, const u32 *erratum);
extern const u32 amd_erratum_400[], amd_erratum_383[], amd_erratum_1054[];
void amd_set_dr_addr_mask(unsigned long mask, unsigned int dr);
unsigned int amd_legacy_cache_size(struct cpu_data *c, unsigned int size);

// ---- the smaller vendors -------------------------------------------------------------------

void cyrix_read_devid(u8 *dir0, u8 *dir1);
extern u8 cyrix_dir0_family;
extern char cyrix_clock_text[];

// ---- cache information -----------------------------------------------------------------------

extern u16 cache_leaf_count;
void intel_cacheinfo_init(struct cpu_data *c);
void amd_cacheinfo_init(struct cpu_data *c);
void hygon_cacheinfo_init(struct cpu_data *c);
void amd_cacheinfo_init_llc_id(struct cpu_data *c);
void hygon_cacheinfo_init_llc_id(struct cpu_data *c);
// The number of bits needed to number n things (0 for n <= 1).
unsigned int cpu_count_order(unsigned int n);

// One deterministic cache leaf as read: EAX, EBX, ECX and the size in bytes.
enum : u32 { CACHE_LEAF_X86_DATA = 1, CACHE_LEAF_X86_INST = 2, CACHE_LEAF_X86_UNIFIED = 3 };
struct amd_nb_node;
struct cpuid4_regs {
  u32 eax, ebx, ecx;
  unsigned long size;
  struct amd_nb_node *nb;  // the level-3 leaf's northbridge (AMD and Hygon), or null
};
// The northbridge of the level-3 cache, its index count and subcaches read on first use; null when none.
struct amd_nb_node *amd_l3_init_leaf(void);
// 0, or -EIO for an empty leaf.
int cpuid4_leaf_read(unsigned int index, struct cpuid4_regs *regs);
