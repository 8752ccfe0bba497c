// Processor flaws and their mitigations: the erratum bits, the modes and
// switches the mitigation selection sets and other parts of the kernel
// read, the report files and the per-task speculation controls.
#pragma once

#include "nolvo/types.h"

struct cpu_data;
struct task_struct;

// L1 terminal fault mitigation modes.
enum l1tf_mitigation {
  L1TF_MITIGATION_OFF = 0,
  L1TF_MITIGATION_FLUSH_NOWARN = 1,
  L1TF_MITIGATION_FLUSH = 2,
  L1TF_MITIGATION_FLUSH_NOSMT = 3,
  L1TF_MITIGATION_FULL = 4,
  L1TF_MITIGATION_FULL_FORCE = 5,
};
extern int l1tf_mode;

// Speculation-control MSR bits.
#define MSR_IA32_SPEC_CTRL 0x48
#define SPEC_CTRL_IBRS (1ULL << 0)
#define SPEC_CTRL_STIBP (1ULL << 1)
#define SPEC_CTRL_SSBD (1ULL << 2)
#define SPEC_CTRL_RRSBA_DIS_S (1ULL << 6)

// Bits of IA32_ARCH_CAPABILITIES.
#define ARCH_CAP_RDCL_NO (1ULL << 0)
#define ARCH_CAP_IBRS_ALL (1ULL << 1)
#define ARCH_CAP_RSBA (1ULL << 2)
#define ARCH_CAP_SSB_NO (1ULL << 4)
#define ARCH_CAP_MDS_NO (1ULL << 5)
#define ARCH_CAP_PSCHANGE_MC_NO (1ULL << 6)
#define ARCH_CAP_TSX_CTRL_MSR (1ULL << 7)
#define ARCH_CAP_TAA_NO (1ULL << 8)
#define ARCH_CAP_SBDR_SSDP_NO (1ULL << 13)
#define ARCH_CAP_FBSDP_NO (1ULL << 14)
#define ARCH_CAP_PSDP_NO (1ULL << 15)
#define ARCH_CAP_FB_CLEAR (1ULL << 17)
#define ARCH_CAP_RRSBA (1ULL << 19)
#define ARCH_CAP_PBRSB_NO (1ULL << 24)

// Mode numbers; each mode has its report text.
enum spectre_v2_mitigation {
  SPECTRE_V2_NONE = 0,
  SPECTRE_V2_RETPOLINE = 1,
  SPECTRE_V2_LFENCE = 2,
  SPECTRE_V2_EIBRS = 3,
  SPECTRE_V2_EIBRS_RETPOLINE = 4,
  SPECTRE_V2_EIBRS_LFENCE = 5,
  SPECTRE_V2_IBRS = 6,
};
enum spectre_v2_user_mitigation {
  SPECTRE_V2_USER_NONE = 0,
  SPECTRE_V2_USER_STRICT = 1,
  SPECTRE_V2_USER_PRCTL = 3,
  SPECTRE_V2_USER_SECCOMP = 4,
};
enum ssb_mitigation {
  SPEC_STORE_BYPASS_NONE = 0,
  SPEC_STORE_BYPASS_DISABLE = 1,
  SPEC_STORE_BYPASS_PRCTL = 2,
  SPEC_STORE_BYPASS_SECCOMP = 3,
};

extern int spectre_v1_mode;
extern int spectre_v2_mode;
extern int spectre_v2_cmd;
extern int spectre_v2_user_ibpb_mode;
extern int retbleed_mode;
extern int retbleed_cmd;
extern int ssb_mode;
extern int mds_mode;
extern int taa_mode;
extern int mmio_mode;
extern int srbds_mode;
extern bool srbds_off;
extern bool spectre_v2_bad_module;

extern u64 x86_spec_ctrl_base;
extern u64 x86_spec_ctrl_current;
// The AMD load-store configuration value and its store-bypass bit.
extern u64 amd_ls_cfg_base;
extern u64 amd_ls_cfg_ssbd_mask;

// Switches: 0 off, 1 on, tested directly by their users.
extern int mds_user_clear;         // clear CPU buffers on the way to user mode
extern int mds_idle_clear;         // clear them before idling
extern int mmio_stale_data_clear;
extern int l1tf_vmx_mitigation;
extern int itlb_multihit_kvm_mitigation;
// Barriers against branch-target injection on an address-space switch:
// always, or for tasks that asked for it (0 or 1 each).
extern int ibpb_always_on_switch;
extern int ibpb_conditional_on_switch;
// Turns a switch on (0 -> 1); any other value than 0 or 1 is left and
// warned about once.
void static_switch_enable(int *sw);

// The erratum bits of a record from its identification, the match tables
// and IA32_ARCH_CAPABILITIES (bits of word 19, and whether the processor
// has enhanced IBRS); cpu_set_bug_bits applies them to every processor.
u32 cpu_compute_bug_bits(const struct cpu_data *c, u64 arch, bool *eibrs);
void cpu_set_bug_bits(struct cpu_data *c);
// The whole boot selection against a command line and the capability
// register value.
void cpu_select_mitigations_from(const char *cmdline, u64 arch);
void cpu_select_mitigations(void);

// Report texts of the vulnerabilities files; each fills one line.
ssize_t cpu_report_meltdown(char *buf);
ssize_t cpu_report_spectre_v1(char *buf);
ssize_t cpu_report_spectre_v2(char *buf);
ssize_t cpu_report_spec_store_bypass(char *buf);
ssize_t cpu_report_l1tf(char *buf);
ssize_t cpu_report_mds(char *buf);
ssize_t cpu_report_tsx_async_abort(char *buf);
ssize_t cpu_report_itlb_multihit(char *buf);
ssize_t cpu_report_srbds(char *buf);
ssize_t cpu_report_mmio_stale_data(char *buf);
ssize_t cpu_report_retbleed(char *buf);

// Per-task speculation controls (the process-control calls).
#define PR_SPEC_STORE_BYPASS 0
#define PR_SPEC_INDIRECT_BRANCH 1
#define PR_SPEC_NOT_AFFECTED 0
#define PR_SPEC_PRCTL 1
#define PR_SPEC_ENABLE 2
#define PR_SPEC_DISABLE 4
#define PR_SPEC_FORCE_DISABLE 8
#define PR_SPEC_DISABLE_NOEXEC 16

// Speculation bits of a task's attribute flags.
#define TASK_ATTR_SPEC_SSB_DISABLE (1u << 3)
#define TASK_ATTR_SPEC_SSB_FORCE_DISABLE (1u << 4)
#define TASK_ATTR_SPEC_IB_DISABLE (1u << 5)
#define TASK_ATTR_SPEC_IB_FORCE_DISABLE (1u << 6)
#define TASK_ATTR_SPEC_SSB_NOEXEC (1u << 7)

int x86_set_speculation_control(struct task_struct *task, unsigned long which, unsigned long control);
int x86_get_speculation_control(struct task_struct *task, unsigned long which);
void x86_seccomp_speculation_hook(struct task_struct *task);
bool x86_module_thunk_check(bool built_with_thunks);
void x86_unpriv_bpf_warn_hook(int value);

// SPEC_CTRL as last written, and the write that skips an unchanged value
// (the MSR is written when forced or when the entry code does not).
u64 spec_ctrl_current(void);
void spec_ctrl_write_current(u64 value, bool force);
void amd_ssb_disable(void);
void x86_virt_spec_ctrl(u64 guest_spec_ctrl, u64 guest_virt_spec_ctrl, bool setguest);
void spec_ctrl_setup_secondary(void);
void srbds_update_msr(void);
void spec_smt_update(void);

// VERW with a valid data selector clears the processor's buffers on parts
// with the buffer-clearing microcode.
static inline void cpu_buffers_clear(void) {
  static const u16 selector = 0x68;  // kernel data
  __asm__ __volatile__("verw %0" : : "m"(selector) : "cc");
}
