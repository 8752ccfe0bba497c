// Speculative-execution errata and their mitigations: the erratum bits of
// the boot processor, the boot-time choice of each mitigation from the
// command line and the processor's abilities, the report texts of the
// vulnerabilities files, SPEC_CTRL bookkeeping and the per-task
// speculation controls.
//
// This is a single-processor kernel: every "nosmt" choice is accepted and
// changes nothing, and STIBP stays off.
#include "nolvo/kernel.h"
#include "nolvo/bpf.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/mutex.h"
#include "nolvo/spinlock.h"
#include "nolvo/sched.h"
#include "nolvo/startup.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/cmdline.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/thread_state.h"
#include "cpu.h"

#define MSR_AMD64_LS_CFG 0xc0011020
#define MSR_AMD64_VIRT_SPEC_CTRL 0xc001011f
#define MSR_IA32_MCU_OPT_CTRL 0x123
#define RNGDS_MITG_DIS (1ULL << 0)

// The mode variables hold both the choice made and the row of the matching text table further
// down. The values here are what an affected processor starts from when the command line says
// nothing; the select steps then lower or replace them.
int l1tf_mode = L1TF_MITIGATION_FLUSH;
int spectre_v1_mode = 1;
int spectre_v2_mode = SPECTRE_V2_NONE;
// spectre_v2_select stores its command here as its last act, so 0 covers both "off" and an early
// return. spectre_v2_user_select reads it and must therefore run later.
int spectre_v2_cmd = 0;
int spectre_v2_user_ibpb_mode = SPECTRE_V2_USER_NONE;
int retbleed_mode = 0;
int retbleed_cmd = 1;
int ssb_mode = SPEC_STORE_BYPASS_NONE;
// Full clearing is 1 for MDS but 2 for TAA and MMIO, because their text tables order the rows
// differently. Copying a mode from one to another would report the wrong state.
int mds_mode = 1;
int taa_mode = 2;
int mmio_mode = 2;
int srbds_mode = 2;
bool srbds_off;
bool spectre_v2_bad_module;

// The value every mitigation has added its bits to. Per-task SSBD is ORed onto it, so a bit placed
// here stays set across those writes.
u64 x86_spec_ctrl_base;
// The last value passed to spec_ctrl_write_current, kept so that an equal value costs no MSR
// write. It can differ from the MSR when an unforced write is held back under KERNEL_IBRS.
u64 x86_spec_ctrl_current;
// The LS_CFG register is written as this base, with the mask ORed in when store bypass is to be
// disabled.
u64 amd_ls_cfg_base;
u64 amd_ls_cfg_ssbd_mask;

// Plain integers used as switches: 0 is off, 1 is on. static_switch_enable turns them on;
// mds_idle_clear is also turned off again, by spec_smt_update.
int mds_user_clear;
int mds_idle_clear;
int mmio_stale_data_clear;
int l1tf_vmx_mitigation;
int itlb_multihit_kvm_mitigation;
int ibpb_always_on_switch;
int ibpb_conditional_on_switch;

// Reached by a hypervisor module.
EXPORT_SYMBOL(x86_spec_ctrl_base);
EXPORT_SYMBOL(x86_spec_ctrl_current);
EXPORT_SYMBOL(mmio_stale_data_clear);
EXPORT_SYMBOL(l1tf_vmx_mitigation);
EXPORT_SYMBOL(itlb_multihit_kvm_mitigation);

static DEFINE_MUTEX(spec_ctrl_mutex);

// Moves a switch from 0 to 1 and tolerates repeated calls, which the buffer-clearing steps rely on
// because several of them enable the same switch. There is no matching disable helper here.
void static_switch_enable(int *sw) {
  // The warning does not stop the call: a switch enabled too early is still set.
  WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",
       "static_key_enable", sw);
  int v = READ_ONCE(*sw);
  if (v == 1) return;
  // Any value other than 0 or 1 is left untouched after one warning, so a corrupted switch is not
  // silently turned into a valid one.
  if (v != 0) {
    WARN_ON_ONCE(1);
    return;
  }
  WRITE_ONCE(*sw, 1);
}

namespace {

// ---- match tables -----------------------------------------------------------------

enum : u32 {
  // Whitelist bits name what a processor is free of, except MSBDS_ONLY, which narrows MDS to one
  // variant. Rows with plain hex combine them: 0xec is NO_ITLB_MULTIHIT, NO_SWAPGS, MSBDS_ONLY,
  // NO_L1TF and NO_SSB (0x80 + 0x40 + 0x20 + 0x08 + 0x04).
  NO_SPECULATION = 0x1,
  NO_MELTDOWN = 0x2,
  NO_SSB = 0x4,
  NO_L1TF = 0x8,
  NO_MDS = 0x10,
  MSBDS_ONLY = 0x20,
  NO_SWAPGS = 0x40,
  NO_ITLB_MULTIHIT = 0x80,
  NO_SPECTRE_V2 = 0x100,
  NO_MMIO = 0x200,
  NO_EIBRS_PBRSB = 0x400,
};

// Blacklist bits name what a processor has, and reuse the numbers of the whitelist bits: 0x1 is
// SRBDS here but NO_SPECULATION there. A row's data makes sense only together with its table. For
// example 0xb is SRBDS, MMIO and RETBLEED.
enum : u32 {
  SRBDS = 0x1,
  MMIO = 0x2,
  MMIO_SBDS = 0x4,
  RETBLEED = 0x8,
};

constexpr u16 ANY = X86_VENDOR_ANY;
constexpr u16 INTEL = X86_VENDOR_INTEL, AMD = X86_VENDOR_AMD, HYGON = X86_VENDOR_HYGON;
constexpr u16 CENTAUR = X86_VENDOR_CENTAUR, NSC = X86_VENDOR_NSC, ZHAOXIN = X86_VENDOR_ZHAOXIN;

// The arguments are not in the order of the record: data comes before steppings here, after it in
// the struct. Leaving steppings out gives 0, which matches every stepping.
constexpr x86_cpu_match row(u16 vendor, u16 family, u16 model, u32 data, u16 steppings = 0) {
  return {vendor, family, model, steppings, 0, data};
}

// The first match wins, so narrow rows must stand above wide ones. AMD families 0x0f to 0x12 get
// 0x2de, which includes NO_SSB; any other AMD family falls to the family-0 row with 0x2da, which
// does not. The empty row ends the table.
const x86_cpu_match cpu_vuln_whitelist[] = {
    row(ANY, 4, 0, NO_SPECULATION),
    row(CENTAUR, 5, 0, NO_SPECULATION),
    row(INTEL, 5, 0, NO_SPECULATION),
    row(NSC, 5, 0, NO_SPECULATION),
    row(INTEL, 6, 0x8d, NO_MMIO), row(INTEL, 6, 0x8c, NO_MMIO),
    row(INTEL, 6, 0x97, NO_MMIO), row(INTEL, 6, 0x9a, NO_MMIO),
    row(INTEL, 6, 0x36, NO_SPECULATION | NO_ITLB_MULTIHIT),
    row(INTEL, 6, 0x35, NO_SPECULATION | NO_ITLB_MULTIHIT),
    row(INTEL, 6, 0x27, NO_SPECULATION | NO_ITLB_MULTIHIT),
    row(INTEL, 6, 0x1c, NO_SPECULATION | NO_ITLB_MULTIHIT),
    row(INTEL, 6, 0x26, NO_SPECULATION | NO_ITLB_MULTIHIT),
    row(INTEL, 6, 0x37, 0xec), row(INTEL, 6, 0x4d, 0xec), row(INTEL, 6, 0x4a, 0xec),
    row(INTEL, 6, 0x4c, 0xec), row(INTEL, 6, 0x57, 0xec), row(INTEL, 6, 0x85, 0xec),
    row(INTEL, 6, 0x0e, NO_SSB),
    row(INTEL, 6, 0x5a, 0xe8),
    row(INTEL, 6, 0x75, 0xc8),
    row(INTEL, 6, 0x5c, 0x2d8), row(INTEL, 6, 0x5f, 0x2d8),
    row(INTEL, 6, 0x7a, 0x6d8),
    row(INTEL, 6, 0x96, NO_EIBRS_PBRSB), row(INTEL, 6, 0x9c, NO_EIBRS_PBRSB),
    row(INTEL, 6, 0x86, 0x480),
    row(AMD, 0x0f, 0, 0x2de), row(AMD, 0x10, 0, 0x2de), row(AMD, 0x11, 0, 0x2de),
    row(AMD, 0x12, 0, 0x2de),
    row(AMD, 0, 0, 0x2da),
    row(HYGON, 0, 0, 0x2da),
    row(CENTAUR, 7, 0, 0x340), row(ZHAOXIN, 7, 0, 0x340),
    {},
};

// Model 0xa6 shows why order matters: stepping 0 matches the row with mask 0x1 and gets MMIO and
// RETBLEED (0xa), while other steppings go on to the next row and also get MMIO_SBDS (0xe).
const x86_cpu_match cpu_vuln_blacklist[] = {
    row(INTEL, 6, 0x3a, SRBDS), row(INTEL, 6, 0x3c, SRBDS), row(INTEL, 6, 0x45, SRBDS),
    row(INTEL, 6, 0x46, SRBDS), row(INTEL, 6, 0x47, SRBDS), row(INTEL, 6, 0x3d, SRBDS),
    row(INTEL, 6, 0x3f, MMIO), row(INTEL, 6, 0x56, MMIO), row(INTEL, 6, 0x4f, MMIO),
    row(INTEL, 6, 0x6c, MMIO), row(INTEL, 6, 0x6a, MMIO), row(INTEL, 6, 0x86, MMIO),
    row(INTEL, 6, 0x4e, 0xb), row(INTEL, 6, 0x5e, 0xb), row(INTEL, 6, 0x8e, 0xb), row(INTEL, 6, 0x9e, 0xb),
    row(INTEL, 6, 0x55, 0xa),
    row(INTEL, 6, 0x66, RETBLEED),
    row(INTEL, 6, 0x7e, 0xe), row(INTEL, 6, 0x8a, 0xe), row(INTEL, 6, 0xa5, 0xe),
    row(INTEL, 6, 0xa6, 0xa, 0x1), row(INTEL, 6, 0xa6, 0xe),
    row(INTEL, 6, 0xa7, 0xa),
    row(INTEL, 6, 0x96, 0x6), row(INTEL, 6, 0x9c, 0x6),
    row(AMD, 0x15, 0, RETBLEED), row(AMD, 0x16, 0, RETBLEED), row(AMD, 0x17, 0, RETBLEED),
    row(HYGON, 0x18, 0, RETBLEED),
    {},
};

// The first row the record matches (the tables name no feature).
u32 match_record(const x86_cpu_match *table, const struct cpu_data *c) {
  // The end test leaves out driver_data, so a row whose matching fields are all zero would end the
  // table even if it carried flags.
  for (const x86_cpu_match *m = table; m->vendor | m->family | m->model | m->steppings | m->feature; m++) {
    if (m->vendor != X86_VENDOR_ANY && m->vendor != c->vendor) continue;
    if (m->family && m->family != c->family) continue;
    if (m->model && m->model != c->model) continue;
    // Bit n of the mask stands for stepping n. Steppings of 16 and more have no bit in the 16-bit
    // mask, so they cannot match a row that lists steppings, and the check also keeps the shift in
    // range.
    if (m->steppings && (c->stepping >= 16 || !(m->steppings & (1u << c->stepping)))) continue;
    return m->driver_data;
  }
  // No match means opposite things to the two users: no exemption from the whitelist, and no
  // listed erratum from the blacklist.
  return 0;
}

// Erratum numbers follow the ordinary feature numbers, so the first one becomes bit 0 and
// NCAPFEATURES + 3 becomes 0x8. The result fits only errata less than 32 above NCAPFEATURES;
// cpu_set_bug_bits does the reverse.
constexpr u32 bug_bit(unsigned int bug) { return 1u << (bug - NCAPFEATURES); }
bool has_bug(unsigned int bug) { return boot_cpu_has_bug(bug); }
bool has(unsigned int f) { return boot_cpu_has(f); }

// ---- report texts -------------------------------------------------------------------

const char *const spectre_v1_strings[] = {
    "Vulnerable: __user pointer sanitization and usercopy barriers only; no swapgs barriers",
    "Mitigation: usercopy/swapgs barriers and __user pointer sanitization",
};
// Indexed directly by spectre_v2_mode, so the rows must keep the order of the SPECTRE_V2_*
// constants. Range tests such as mode >= SPECTRE_V2_EIBRS depend on that same order.
const char *const spectre_v2_strings[] = {
    "Vulnerable",
    "Mitigation: Retpolines",
    "Mitigation: LFENCE",
    "Mitigation: Enhanced IBRS",
    "Mitigation: Enhanced IBRS + Retpolines",
    "Mitigation: Enhanced IBRS + LFENCE",
    "Mitigation: IBRS",
};
// The row numbers are written as bare 3 and 4 in retbleed_select, so inserting a text in the
// middle would change what gets reported.
const char *const retbleed_strings[] = {
    "Vulnerable", "Mitigation: untrained return thunk", "Mitigation: IBPB", "Mitigation: IBRS",
    "Mitigation: Enhanced IBRS",
};
const char *const ssb_strings[] = {
    "Vulnerable",
    "Mitigation: Speculative Store Bypass disabled",
    "Mitigation: Speculative Store Bypass disabled via prctl",
    "Mitigation: Speculative Store Bypass disabled via prctl and seccomp",
};
const char *const mds_strings[] = {
    "Vulnerable", "Mitigation: Clear CPU buffers", "Vulnerable: Clear CPU buffers attempted, no microcode",
};
// Rows 1 and 2 are swapped compared with mds_strings: here 1 is the attempt without microcode and
// 2 the working mitigation.
const char *const taa_strings[] = {
    "Vulnerable", "Vulnerable: Clear CPU buffers attempted, no microcode", "Mitigation: Clear CPU buffers",
    "Mitigation: TSX disabled",
};
const char *const mmio_strings[] = {
    "Vulnerable", "Vulnerable: Clear CPU buffers attempted, no microcode", "Mitigation: Clear CPU buffers",
};
const char *const srbds_strings[] = {
    "Vulnerable", "Vulnerable: No microcode", "Mitigation: Microcode", "Mitigation: TSX disabled",
    "Unknown: Dependent on hypervisor status",
};

// The array length comes from the argument, so each table is checked against its own size. A
// negative or too large mode gives "Unknown" instead of a read past the end.
template <unsigned int N> const char *mode_text(const char *const (&table)[N], int mode) {
  return mode >= 0 && (unsigned int)mode < N ? table[mode] : "Unknown";
}

// ---- command tables ------------------------------------------------------------------

struct option_choice {
  const char *option;
  int cmd;
  // Compared with whether the processor has Spectre v2, to decide if a choice is worth logging.
  // "on" is logged on an unaffected processor, the other options on an affected one.
  bool secure;
};

// The numbers are the commands tested in spectre_v2_parse_cmd and spectre_v2_select: 0 is off, 1
// auto, 2 on, 6 to 8 need enhanced IBRS. Two spellings share 5, and 9 is known by name but then
// replaced by auto.
const option_choice spectre_v2_options[] = {
    {"off", 0, false},         {"on", 2, true},
    {"retpoline", 3, false},   {"retpoline,amd", 5, false},
    {"retpoline,lfence", 5, false}, {"retpoline,generic", 4, false},
    {"eibrs", 6, false},       {"eibrs,lfence", 8, false},
    {"eibrs,retpoline", 7, false}, {"auto", 1, false},
    {"ibrs", 9, false},
};
// These numbers are separate from the spectre_v2 ones beyond 0, 1 and 2. Here 4 and 6 are the
// forms that ask for a barrier on every switch.
const option_choice spectre_v2_user_options[] = {
    {"auto", 1, false},   {"off", 0, false},         {"on", 2, true},
    {"prctl", 3, false},  {"prctl,ibpb", 4, false},  {"seccomp", 5, false},
    {"seccomp,ibpb", 6, false},
};
// The numbers must equal the SSB_CMD_* values below. ssb_select does not look at the secure field.
const option_choice ssb_options[] = {
    {"auto", 1, false}, {"on", 2, false}, {"off", 0, false}, {"prctl", 3, false}, {"seccomp", 4, false},
};

enum : int { SSB_CMD_NONE = 0, SSB_CMD_AUTO = 1, SSB_CMD_ON = 2, SSB_CMD_PRCTL = 3, SSB_CMD_SECCOMP = 4 };

// The option whose full text is the value of `word` (a 20-byte copy),
// null when the word is absent; *unmatched tells a present word that
// names no option.
template <unsigned int N>
const option_choice *find_option(const char *cmdline, const char *word, const option_choice (&table)[N],
                                 char (&arg)[20], bool *unmatched) {
  *unmatched = false;
  // A negative length stands for an absent word and leaves *unmatched false, so callers can tell
  // "not given" from "not understood".
  int len = cmdline_find_value(cmdline, word, arg, sizeof(arg));
  if (len < 0) return nullptr;
  // Both length and text must agree, so "retpoline" (9 characters) is not taken for
  // "retpoline,amd" (13). The longest option, "retpoline,generic", has 17 characters and fits the
  // 20-byte buffer, so a longer option would need a larger one.
  for (const option_choice &o : table)
    if ((size_t)len == strlen(o.option) && !strncmp(arg, o.option, (size_t)len)) return &o;
  *unmatched = true;
  // The text stays in arg, which the callers print in their error message.
  return nullptr;
}

// ---- early words, acted on at selection -------------------------------------------------

// Values given on the command line: -1 when absent.
int mds_word = -1, taa_word = -1, mmio_word = -1, l1tf_word = -1;
bool nospectre_v1_word;
// Three states: -1 when absent, 1 for "off", 0 for any other text.
int srbds_word = -1;

// The caller passes its own number for full clearing, 1 for MDS and 2 for TAA and MMIO. Unknown
// text gives -1, which the callers drop without a message, keeping any earlier valid value.
int parse_clear_word(const char *str, int full_mode) {
  if (!strcmp(str, "off")) return 0;
  if (!strcmp(str, "full") || !strcmp(str, "full,nosmt")) return full_mode;
  return -1;
}

// Only records the word; apply_early_words turns it into a mode once it has checked the erratum
// bit. A bare "mds" without a value is refused, and unknown text still returns 0.
int __init mds_cmdline(char *str) {
  if (!str) return -EINVAL;
  int v = parse_clear_word(str, 1);
  if (v >= 0) mds_word = v;
  return 0;
}
early_param("mds", mds_cmdline);

int __init taa_cmdline(char *str) {
  if (!str) return -EINVAL;
  int v = parse_clear_word(str, 2);
  if (v >= 0) taa_word = v;
  return 0;
}
early_param("tsx_async_abort", taa_cmdline);

int __init mmio_cmdline(char *str) {
  if (!str) return -EINVAL;
  int v = parse_clear_word(str, 2);
  if (v >= 0) mmio_word = v;
  return 0;
}
early_param("mmio_stale_data", mmio_cmdline);

int __init srbds_cmdline(char *str) {
  if (!str) return -EINVAL;
  srbds_word = !strcmp(str, "off");
  return 0;
}
early_param("srbds", srbds_cmdline);

int __init l1tf_cmdline(char *str) {
  if (!str) return -EINVAL;
  // The position in this list becomes l1tf_mode, which otherwise takes L1TF_MITIGATION_*
  // constants, so the two orders have to agree.
  static const char *const names[] = {"off", "flush,nowarn", "flush", "flush,nosmt", "full", "full,force"};
  for (unsigned int i = 0; i < ARRAY_SIZE(names); i++)
    if (!strcmp(str, names[i])) l1tf_word = (int)i;
  return 0;
}
early_param("l1tf", l1tf_cmdline);

int __init nospectre_v1_cmdline(char *) {
  nospectre_v1_word = true;
  return 0;
}
early_param("nospectre_v1", nospectre_v1_cmdline);

// "retbleed" is read at once: its items do not depend on the erratum.
int __init retbleed_cmdline(char *str) {
  if (!str) return -EINVAL;
  // Splits the list in place, overwriting each comma with a terminator, so the string must be
  // writable. Later items win: "ibpb,nosmt" sets 3 and leaves it, while "auto,off" ends at 0.
  while (str) {
    char *next = strchr(str, ',');
    // Without a further comma, next stays null and the loop ends after this item.
    if (next) *next++ = '\0';
    if (!strcmp(str, "off")) retbleed_cmd = 0;
    else if (!strcmp(str, "auto")) retbleed_cmd = 1;
    else if (!strcmp(str, "unret")) retbleed_cmd = 2;
    else if (!strcmp(str, "ibpb")) retbleed_cmd = 3;
    else if (!strcmp(str, "nosmt")) {}
    else pr_err("RETBleed: Ignoring unknown retbleed option (%s).", str);
    str = next;
  }
  return 0;
}
early_param("retbleed", retbleed_cmdline);

// The early words take effect only for the errata the processor has.
void apply_early_words() {
  // Each mode keeps its built-in value unless the word was given and the erratum is present. This
  // must run after the erratum bits are set and before the select steps, which read these modes as
  // their input.
  if (nospectre_v1_word && has_bug(X86_BUG_SPECTRE_V1)) spectre_v1_mode = 0;
  if (mds_word >= 0 && has_bug(X86_BUG_MDS)) mds_mode = mds_word;
  if (taa_word >= 0 && has_bug(X86_BUG_TAA)) taa_mode = taa_word;
  if (mmio_word >= 0 && has_bug(X86_BUG_MMIO_STALE_DATA)) mmio_mode = mmio_word;
  if (srbds_word >= 0 && has_bug(X86_BUG_SRBDS)) srbds_off = srbds_word;
  if (l1tf_word >= 0 && has_bug(X86_BUG_L1TF)) l1tf_mode = l1tf_word;
}

// ---- selection, one step per flaw ------------------------------------------------------

void spectre_v1_select() {
  // A disabled or unneeded mitigation ends here without a log line; the report file still shows
  // row 0 on an affected processor.
  if (!has_bug(X86_BUG_SPECTRE_V1) || cpu_mitigations_off()) {
    spectre_v1_mode = 0;
    return;
  }
  // The swapgs fences are left out only when SMAP is present, FSGSBASE is absent and the processor
  // is free of Meltdown. In every other case a mispredicted swapgs could let the kernel load
  // through a GS base the user influences.
  if (spectre_v1_mode == 1 &&
      (has(X86_FEATURE_FSGSBASE) || !has(X86_FEATURE_SMAP) || has_bug(X86_BUG_CPU_MELTDOWN))) {
    // The user-entry fence is dropped under PTI, where the page-table switch on entry already
    // serializes. The kernel-entry path has no such switch, so its fence does not depend on PTI.
    if (has_bug(X86_BUG_SWAPGS) && !has(X86_FEATURE_PTI)) setup_force_cpu_cap(X86_FEATURE_FENCE_SWAPGS_USER);
    setup_force_cpu_cap(X86_FEATURE_FENCE_SWAPGS_KERNEL);
  }
  pr_info("Spectre V1 : %s\n", spectre_v1_strings[spectre_v1_mode]);
}

// Turns the command line into one command number. A choice the processor or this kernel cannot
// honour becomes 1 (auto), not 0, so a mistyped or unsupported option does not switch the
// protection off.
int spectre_v2_parse_cmd(const char *cmdline) {
  // The off words are tested first and so beat any spectre_v2= value on the same line.
  if (cmdline_find_bool(cmdline, "nospectre_v2") > 0 || cpu_mitigations_off()) return 0;
  char arg[20];
  bool unmatched;
  const option_choice *o = find_option(cmdline, "spectre_v2", spectre_v2_options, arg, &unmatched);
  if (unmatched) {
    pr_err("Spectre V2 : unknown option (%s). Switching to AUTO select\n", arg);
    return 1;
  }
  if (!o) return 1;
  int cmd = o->cmd;
  if (cmd >= 6 && cmd <= 8 && !has(X86_FEATURE_IBRS_ENHANCED)) {
    pr_err("Spectre V2 : %s selected but CPU doesn't have eIBRS. Switching to AUTO select\n", o->option);
    return 1;
  }
  // Command 8 has to pass both this test and the enhanced IBRS test above, since it combines the
  // two techniques.
  if ((cmd == 5 || cmd == 8) && !has(X86_FEATURE_LFENCE_RDTSC)) {
    pr_err("Spectre V2 : %s selected, but CPU doesn't have a serializing LFENCE. Switching to AUTO select\n",
           o->option);
    return 1;
  }
  if (cmd == 9) {
    pr_err("Spectre V2 : %s selected but not compiled in. Switching to AUTO select\n", o->option);
    return 1;
  }
  if (o->secure != has_bug(X86_BUG_SPECTRE_V2)) pr_info("Spectre V2 : %s selected on command line.\n", o->option);
  return cmd;
}

void spectre_v2_select(const char *cmdline, u64 arch) {
  int cmd = spectre_v2_parse_cmd(cmdline);
  // On an unaffected processor "off" and "auto" do nothing, but an explicit choice such as "on" or
  // "retpoline" is still carried out.
  if (!has_bug(X86_BUG_SPECTRE_V2) && (cmd == 0 || cmd == 1)) return;
  if (cmd == 0) return;

  int mode = SPECTRE_V2_NONE;
  switch (cmd) {
  // Both "auto" and "on" prefer enhanced IBRS and fall back to retpolines. What sets "on" apart
  // shows later, in spectre_v2_user_select, where it forces the strict user mode.
  case 1: case 2: mode = has(X86_FEATURE_IBRS_ENHANCED) ? SPECTRE_V2_EIBRS : SPECTRE_V2_RETPOLINE; break;
  case 3: case 4: mode = SPECTRE_V2_RETPOLINE; break;
  case 5:
    mode = SPECTRE_V2_LFENCE;
    pr_err("Spectre V2 : WARNING: LFENCE mitigation is not recommended for this CPU, data leaks possible!\n");
    break;
  case 6: mode = SPECTRE_V2_EIBRS; break;
  case 7: mode = SPECTRE_V2_EIBRS_RETPOLINE; break;
  case 8: mode = SPECTRE_V2_EIBRS_LFENCE; break;
  }
  if (mode == SPECTRE_V2_EIBRS && !READ_ONCE(unprivileged_bpf_disabled))
    pr_err("Spectre V2 : WARNING: Unprivileged eBPF is enabled with eIBRS on, data leaks possible via Spectre v2 BHB attacks!\n");

  // Covers the three enhanced IBRS modes at once through their order. The bit goes into the base
  // first, so later per-task writes built from the base keep it.
  if (mode >= SPECTRE_V2_EIBRS) {
    x86_spec_ctrl_base |= SPEC_CTRL_IBRS;
    spec_ctrl_write_current(x86_spec_ctrl_base, true);
  }
  // The LFENCE forms need both capabilities set: RETPOLINE for the thunks in general and
  // RETPOLINE_LFENCE for the variant.
  if (mode == SPECTRE_V2_LFENCE || mode == SPECTRE_V2_EIBRS_LFENCE) {
    setup_force_cpu_cap(X86_FEATURE_RETPOLINE_LFENCE);
    setup_force_cpu_cap(X86_FEATURE_RETPOLINE);
  } else if (mode == SPECTRE_V2_RETPOLINE || mode == SPECTRE_V2_EIBRS_RETPOLINE) {
    setup_force_cpu_cap(X86_FEATURE_RETPOLINE);
  }
  // Retpolines count on returns being predicted from the return stack. Processors with RRSBA may
  // use other predictors when that stack runs empty, so the behaviour is switched off where the
  // control exists. Plain enhanced IBRS and plain LFENCE are not in the list.
  if ((mode == SPECTRE_V2_RETPOLINE || mode == SPECTRE_V2_EIBRS_RETPOLINE || mode == SPECTRE_V2_EIBRS_LFENCE) &&
      has(X86_FEATURE_RRSBA_CTRL) && (arch & ARCH_CAP_RRSBA)) {
    x86_spec_ctrl_base |= SPEC_CTRL_RRSBA_DIS_S;
    spec_ctrl_write_current(x86_spec_ctrl_base, true);
  }

  spectre_v2_mode = mode;
  pr_info("Spectre V2 : %s\n", spectre_v2_strings[mode]);
  setup_force_cpu_cap(X86_FEATURE_RSB_CTXSW);
  pr_info("Spectre V2 : Spectre v2 / SpectreRSB mitigation: Filling RSB on context switch\n");
  // Exactly one kind of VM-exit handling is chosen at most: the full refill for modes that rely on
  // the return stack, or the single retired CALL for enhanced IBRS on a processor with the PBRSB
  // erratum. Enhanced IBRS with retpolines gets the full refill.
  if (mode == SPECTRE_V2_RETPOLINE || mode == SPECTRE_V2_LFENCE || mode == SPECTRE_V2_EIBRS_RETPOLINE ||
      mode == SPECTRE_V2_IBRS) {
    setup_force_cpu_cap(X86_FEATURE_RSB_VMEXIT);
    pr_info("Spectre V2 : Spectre v2 / SpectreRSB : Filling RSB on VMEXIT\n");
  } else if ((mode == SPECTRE_V2_EIBRS || mode == SPECTRE_V2_EIBRS_LFENCE) && has_bug(X86_BUG_EIBRS_PBRSB)) {
    setup_force_cpu_cap(X86_FEATURE_RSB_VMEXIT_LITE);
    pr_info("Spectre V2 : Spectre v2 / PBRSB-eIBRS: Retire a single CALL on VMEXIT\n");
  }

  // Firmware is not built with the kernel's retpolines, so calls into it need their own
  // protection. Modes from SPECTRE_V2_EIBRS upward are left out of the IBRS branch because IBRS is
  // already on permanently there.
  bool amd_like = boot_cpu_data.vendor == X86_VENDOR_AMD || boot_cpu_data.vendor == X86_VENDOR_HYGON;
  if (has_bug(X86_BUG_RETBLEED) && has(X86_FEATURE_IBPB) && amd_like) {
    if (retbleed_cmd != 3) {
      setup_force_cpu_cap(X86_FEATURE_USE_IBPB_FW);
      pr_info("Spectre V2 : Enabling Speculation Barrier for firmware calls\n");
    }
  } else if (has(X86_FEATURE_IBRS) && (mode < SPECTRE_V2_EIBRS)) {
    setup_force_cpu_cap(X86_FEATURE_USE_IBRS_FW);
    pr_info("Spectre V2 : Enabling Restricted Speculation for firmware calls\n");
  }
  spectre_v2_cmd = cmd;
}

// Reads spectre_v2_mode, so it must follow spectre_v2_select.
void retbleed_select() {
  if (!has_bug(X86_BUG_RETBLEED) || cpu_mitigations_off() || retbleed_cmd == 0) return;
  // "unret" and "ibpb" only produce a warning here; the steps below then treat them just like
  // "auto".
  if (retbleed_cmd == 2) {
    pr_err("RETBleed: WARNING: kernel not compiled with CPU_UNRET_ENTRY.\n");
  } else if (retbleed_cmd == 3) {
    if (!has(X86_FEATURE_IBPB)) pr_err("RETBleed: WARNING: CPU does not support IBPB.\n");
    else pr_err("RETBleed: WARNING: kernel not compiled with CPU_IBPB_ENTRY.\n");
  }
  // On Intel the protection is a by-product of the Spectre v2 choice: any enhanced IBRS mode gives
  // 4, reported as "Mitigation: Enhanced IBRS". Otherwise retbleed_mode keeps its 0 and a warning
  // is logged. Other vendors keep 0 as well.
  if (boot_cpu_data.vendor == X86_VENDOR_INTEL) {
    if (spectre_v2_mode >= SPECTRE_V2_EIBRS && spectre_v2_mode <= SPECTRE_V2_EIBRS_LFENCE) retbleed_mode = 4;
    else if (spectre_v2_mode == SPECTRE_V2_IBRS) retbleed_mode = 3;
    else pr_err("RETBleed: WARNING: Spectre v2 mitigation leaves CPU vulnerable to RETBleed attacks, data leaks possible!\n");
  }
  pr_info("RETBleed: %s\n", retbleed_strings[retbleed_mode]);
}

// Chooses when an indirect branch barrier is issued between user tasks. The spectre_v2 command
// dominates: 0 turns this off and 2 makes it strict, and in both cases spectre_v2_user= is not
// even looked up.
void spectre_v2_user_select(const char *cmdline) {
  if (!has(X86_FEATURE_IBPB) && !has(X86_FEATURE_STIBP)) return;
  int cmd;
  if (spectre_v2_cmd == 0) {
    cmd = 0;
  } else if (spectre_v2_cmd == 2) {
    cmd = 2;
  } else {
    char arg[20];
    bool unmatched;
    const option_choice *o = find_option(cmdline, "spectre_v2_user", spectre_v2_user_options, arg, &unmatched);
    // Auto stands unless a known option replaces it, so an unknown word has the same effect as
    // none.
    cmd = 1;
    if (unmatched) {
      pr_err("Spectre V2 : Unknown user space protection option (%s). Switching to AUTO select\n", arg);
    } else if (o) {
      cmd = o->cmd;
      if (o->secure != has_bug(X86_BUG_SPECTRE_V2))
        pr_info("Spectre V2 : spectre_v2_user=%s forced on command line.\n", o->option);
    }
  }
  if (cmd == 0) {
    pr_info("Spectre V2 : %s\n", "User space: Vulnerable");
    return;
  }
  int mode;
  switch (cmd) {
  case 2: mode = SPECTRE_V2_USER_STRICT; break;
  case 3: case 4: mode = SPECTRE_V2_USER_PRCTL; break;
  // Auto and both seccomp forms arrive here, so the default lets tasks choose through prctl and
  // also restricts seccomp tasks.
  default: mode = SPECTRE_V2_USER_SECCOMP; break;
  }
  // A processor with STIBP but no IBPB leaves here, and spectre_v2_user_ibpb_mode stays
  // SPECTRE_V2_USER_NONE.
  if (!has(X86_FEATURE_IBPB)) return;
  setup_force_cpu_cap(X86_FEATURE_USE_IBPB);
  spectre_v2_user_ibpb_mode = mode;
  bool always = cmd == 2 || cmd == 4 || cmd == 6;
  if (always) {
    static_switch_enable(&ibpb_always_on_switch);
    // An unconditional barrier makes the per-task choice meaningless, so the mode is replaced.
    // "prctl,ibpb" is command 4: it starts as PRCTL and ends as STRICT, after which ib_set refuses
    // PR_SPEC_ENABLE.
    spectre_v2_user_ibpb_mode = SPECTRE_V2_USER_STRICT;
  } else {
    static_switch_enable(&ibpb_conditional_on_switch);
  }
  pr_info("Spectre V2 : mitigation: Enabling %s Indirect Branch Prediction Barrier\n",
          always ? "always-on" : "conditional");
}

void ssb_select(const char *cmdline) {
  // Without the control there is nothing to choose; an affected processor
  // still reports its state.
  if (!has(X86_FEATURE_SSBD)) {
    ssb_mode = SPEC_STORE_BYPASS_NONE;
    if (has_bug(X86_BUG_SPEC_STORE_BYPASS)) pr_info("Speculative Store Bypass: %s\n", ssb_strings[ssb_mode]);
    return;
  }
  int cmd;
  if (cmdline_find_bool(cmdline, "nospec_store_bypass_disable") > 0 || cpu_mitigations_off()) {
    cmd = SSB_CMD_NONE;
  } else {
    char arg[20];
    bool unmatched;
    const option_choice *o = find_option(cmdline, "spec_store_bypass_disable", ssb_options, arg, &unmatched);
    // Stays in force when the word is absent or unknown.
    cmd = SSB_CMD_AUTO;
    if (unmatched) pr_err("Speculative Store Bypass: unknown option (%s). Switching to AUTO select\n", arg);
    else if (o) cmd = o->cmd;
  }
  int mode = SPEC_STORE_BYPASS_NONE;
  // As with Spectre v2, an unaffected processor ignores "off" and "auto" but obeys an explicit
  // "on", "prctl" or "seccomp".
  if (!has_bug(X86_BUG_SPEC_STORE_BYPASS) && (cmd == SSB_CMD_NONE || cmd == SSB_CMD_AUTO)) {
    mode = SPEC_STORE_BYPASS_NONE;
  } else {
    switch (cmd) {
    case SSB_CMD_AUTO: case SSB_CMD_SECCOMP: mode = SPEC_STORE_BYPASS_SECCOMP; break;
    case SSB_CMD_PRCTL: mode = SPEC_STORE_BYPASS_PRCTL; break;
    case SSB_CMD_ON: mode = SPEC_STORE_BYPASS_DISABLE; break;
    default: mode = SPEC_STORE_BYPASS_NONE; break;
    }
  }
  // Only the global disable touches the hardware here. The prctl and seccomp modes leave it to the
  // per-task flags, which x86_speculation_ctrl_write acts on.
  if (mode == SPEC_STORE_BYPASS_DISABLE) {
    setup_force_cpu_cap(X86_FEATURE_SPEC_STORE_BYPASS_DISABLE);
    if (has(X86_FEATURE_SPEC_CTRL_SSBD) || has(X86_FEATURE_AMD_SSBD)) {
      // Once SSBD is in the base, a per-task write with ssbd false still carries it, so no task
      // can switch store bypass back on.
      x86_spec_ctrl_base |= SPEC_CTRL_SSBD;
      spec_ctrl_write_current(x86_spec_ctrl_base, true);
    } else {
      amd_ssb_disable();
    }
  }
  ssb_mode = mode;
  if (has_bug(X86_BUG_SPEC_STORE_BYPASS)) pr_info("Speculative Store Bypass: %s\n", ssb_strings[mode]);
}

void l1tf_select() {
  if (!has_bug(X86_BUG_L1TF)) return;
  // The global settings come after apply_early_words and so override an l1tf= word.
  if (cpu_mitigations_off()) l1tf_mode = L1TF_MITIGATION_OFF;
  else if (cpu_mitigations_auto_nosmt()) l1tf_mode = L1TF_MITIGATION_FLUSH_NOSMT;
  static const u8 cache_bits_models[] = {0x1e, 0x25, 0x2a, 0x3a, 0x3c, 0x3d, 0x45,
                                         0x46, 0x47, 0x4e, 0x5e, 0x8e, 0x9e};
  struct cpu_data *c = &boot_cpu_data;
  // These models use 44 physical address bits in the cache although they may report fewer. The
  // value is only ever raised: 39 becomes 44, while 46 stays 46.
  if (c->vendor == X86_VENDOR_INTEL && c->family == 6) {
    for (u8 m : cache_bits_models)
      if (c->model == m && c->cache_bits < 44) c->cache_bits = 44;
  }
  pr_warn("L1TF: Kernel not compiled for PAE. No mitigation for L1TF\n");
}

bool mmio_affected() { return has_bug(X86_BUG_MMIO_STALE_DATA) && !has_bug(X86_BUG_MMIO_UNKNOWN); }

// md_clear_select may call this twice, so it must give the same result when repeated. Clearing is
// switched on even without MD_CLEAR; the mode then becomes 2, which reports an attempt without
// microcode.
void mds_step() {
  if (!has_bug(X86_BUG_MDS) || cpu_mitigations_off()) {
    mds_mode = 0;
    return;
  }
  if (mds_mode == 1) {
    if (!has(X86_FEATURE_MD_CLEAR)) mds_mode = 2;
    static_switch_enable(&mds_user_clear);
  }
}

void taa_step(u64 arch) {
  if (!has_bug(X86_BUG_TAA)) {
    taa_mode = 0;
    return;
  }
  // Tested before the global off setting, so a processor without usable TSX reports "TSX disabled"
  // even when all mitigations are turned off.
  if (!has(X86_FEATURE_RTM)) {
    taa_mode = 3;
    return;
  }
  if (cpu_mitigations_off()) {
    taa_mode = 0;
    return;
  }
  // TAA and MDS share one clearing switch, so turning TAA off counts only if MDS is off too.
  // mds_step must have settled mds_mode before this line.
  if (taa_mode == 0 && mds_mode == 0) return;
  taa_mode = has(X86_FEATURE_MD_CLEAR) ? 2 : 1;
  // With MDS_NO set, MD_CLEAR alone does not prove that the clearing covers TAA; the microcode
  // that does so also brings the TSX control MSR. With MD_CLEAR and MDS_NO but no such MSR, the
  // mode goes from 2 to 1.
  if ((arch & ARCH_CAP_MDS_NO) && !(arch & ARCH_CAP_TSX_CTRL_MSR)) taa_mode = 1;
  static_switch_enable(&mds_user_clear);
}

void mmio_step(u64 arch) {
  if (!mmio_affected() || cpu_mitigations_off()) {
    mmio_mode = 0;
    return;
  }
  if (mmio_mode == 0) return;
  // Where MDS or TAA already calls for clearing on the way to user space, the shared switch is
  // used. Otherwise the separate, exported switch is enough. The step enables one of the two, not
  // both.
  if (has_bug(X86_BUG_MDS) || (has_bug(X86_BUG_TAA) && has(X86_FEATURE_RTM)))
    static_switch_enable(&mds_user_clear);
  else
    static_switch_enable(&mmio_stale_data_clear);
  // Fill buffers can still hold stale data while the processor idles unless it reports FBSDP_NO.
  // spec_smt_update may take this switch back later.
  if (!(arch & ARCH_CAP_FBSDP_NO)) static_switch_enable(&mds_idle_clear);
  // Two ways to know that the clearing works: the processor says so through FB_CLEAR, or it is an
  // MDS-affected one with MD_CLEAR and FLUSH_L1D, where the older microcode already covers the
  // fill buffers. Anything else is reported as an attempt.
  if ((arch & ARCH_CAP_FB_CLEAR) ||
      (has(X86_FEATURE_MD_CLEAR) && has(X86_FEATURE_FLUSH_L1D) && !(arch & ARCH_CAP_MDS_NO)))
    mmio_mode = 2;
  else
    mmio_mode = 1;
}

// Settles the three flaws that share buffer clearing. They run in this order because taa_step
// reads mds_mode, and a second round follows because a later step can turn on what an earlier one
// had left off.
void md_clear_select(u64 arch) {
  mds_step();
  taa_step(arch);
  mmio_step(arch);
  if (cpu_mitigations_off()) return;
  // Once the shared switch is on, every affected flaw benefits, whatever its own word said. With
  // mds=off on a processor that has MDS, TAA, RTM and MD_CLEAR, the first round gives mds_mode 0
  // and taa_mode 2; this round then raises mds_mode to 1.
  if (READ_ONCE(mds_user_clear)) {
    if (has_bug(X86_BUG_MDS) && mds_mode == 0) {
      mds_mode = 1;
      mds_step();
    }
    // The mode is set to 2 before the call so that the step does not return at its "both off"
    // test.
    if (has_bug(X86_BUG_TAA) && taa_mode == 0) {
      taa_mode = 2;
      taa_step(arch);
    }
    if (mmio_affected() && mmio_mode == 0) {
      mmio_mode = 2;
      mmio_step(arch);
    }
  }
  if (has_bug(X86_BUG_MDS)) pr_info("MDS: %s\n", mds_strings[mds_mode]);
  if (has_bug(X86_BUG_TAA)) pr_info("TAA: %s\n", taa_strings[taa_mode]);
  if (has_bug(X86_BUG_MMIO_STALE_DATA)) pr_info("MMIO Stale Data: %s\n", mmio_strings[mmio_mode]);
  else if (has_bug(X86_BUG_MMIO_UNKNOWN)) pr_info("MMIO Stale Data: Unknown: No mitigations\n");
}

// The order of the tests is the order of precedence: TSX being off, then running under a
// hypervisor, then missing microcode, then the user's wish. If none applies the mode keeps its
// initial 2, "Mitigation: Microcode".
void srbds_select(u64 arch) {
  if (!has_bug(X86_BUG_SRBDS)) return;
  if ((arch & ARCH_CAP_MDS_NO) && !has(X86_FEATURE_RTM) && !has_bug(X86_BUG_MMIO_STALE_DATA))
    srbds_mode = 3;
  else if (has(X86_FEATURE_HYPERVISOR))
    srbds_mode = 4;
  else if (!has(X86_FEATURE_SRBDS_CTRL))
    srbds_mode = 1;
  else if (cpu_mitigations_off() || srbds_off)
    srbds_mode = 0;
  // Has to come after the choice, since it derives the MSR bit from srbds_mode.
  srbds_update_msr();
  pr_info("SRBDS: %s\n", srbds_strings[srbds_mode]);
}

// ---- report helpers ---------------------------------------------------------------

ssize_t not_affected(char *buf) { return sysfs_emit(buf, "Not affected\n"); }

// Under a hypervisor the smt argument is dropped, because a guest cannot know how the host shares
// its cores.
ssize_t smt_line(char *buf, const char *mode_text, const char *smt) {
  if (has(X86_FEATURE_HYPERVISOR)) return sysfs_emit(buf, "%s; SMT Host state unknown\n", mode_text);
  return sysfs_emit(buf, "%s; SMT %s\n", mode_text, smt);
}

const char *ibpb_text() {
  if (!has(X86_FEATURE_IBPB)) return "";
  if (READ_ONCE(ibpb_always_on_switch)) return ", IBPB: always-on";
  if (READ_ONCE(ibpb_conditional_on_switch)) return ", IBPB: conditional";
  return ", IBPB: disabled";
}

const char *pbrsb_text() {
  if (!has_bug(X86_BUG_EIBRS_PBRSB)) return ", PBRSB-eIBRS: Not affected";
  if (has(X86_FEATURE_RSB_VMEXIT_LITE) || has(X86_FEATURE_RSB_VMEXIT)) return ", PBRSB-eIBRS: SW sequence";
  return ", PBRSB-eIBRS: Vulnerable";
}

// ---- per-task controls ------------------------------------------------------------------

bool task_attr(const struct task_struct *t, unsigned int bit) { return READ_ONCE(t->task_attr_flags) & bit; }
void task_attr_set(struct task_struct *t, unsigned int bits) { t->task_attr_flags |= bits; }
void task_attr_clear(struct task_struct *t, unsigned int bits) { t->task_attr_flags &= ~bits; }

// Marks the task for a speculation update; the current task gets it now.
void task_update_spec(struct task_struct *task) {
  // For another task the flag stays set, so the hardware side is left to a later update. For the
  // current task it is cleared again at once because the work is done right here.
  set_task_thread_flag(task, TIF_SPEC_FORCE_UPDATE);
  if (task != current_task) return;
  clear_task_thread_flag(task, TIF_SPEC_FORCE_UPDATE);
  // The thread flags have to be derived from the task attributes first; the update that follows
  // acts on the current task's state.
  x86_task_speculation_recompute(task);
  x86_speculation_update_current();
}

int ssb_set(struct task_struct *task, unsigned long control) {
  // With store bypass untouched or disabled globally there is nothing to choose per task, so every
  // control value is refused, unknown ones included.
  if (ssb_mode != SPEC_STORE_BYPASS_PRCTL && ssb_mode != SPEC_STORE_BYPASS_SECCOMP) return -ENXIO;
  bool forced = task_attr(task, TASK_ATTR_SPEC_SSB_FORCE_DISABLE);
  switch (control) {
  case PR_SPEC_ENABLE:
    // Nothing in this function clears the force bit, so a task that used PR_SPEC_FORCE_DISABLE
    // cannot go back. The until-exec form is refused too, since it would end at exec.
    if (forced) return -EPERM;
    task_attr_clear(task, TASK_ATTR_SPEC_SSB_DISABLE | TASK_ATTR_SPEC_SSB_NOEXEC);
    break;
  case PR_SPEC_DISABLE:
    task_attr_set(task, TASK_ATTR_SPEC_SSB_DISABLE);
    // A plain disable replaces an earlier until-exec one, so the setting then outlasts exec.
    task_attr_clear(task, TASK_ATTR_SPEC_SSB_NOEXEC);
    break;
  case PR_SPEC_FORCE_DISABLE:
    task_attr_set(task, TASK_ATTR_SPEC_SSB_DISABLE | TASK_ATTR_SPEC_SSB_FORCE_DISABLE);
    task_attr_clear(task, TASK_ATTR_SPEC_SSB_NOEXEC);
    break;
  case PR_SPEC_DISABLE_NOEXEC:
    if (forced) return -EPERM;
    task_attr_set(task, TASK_ATTR_SPEC_SSB_DISABLE | TASK_ATTR_SPEC_SSB_NOEXEC);
    break;
  default: return -ERANGE;
  }
  task_update_spec(task);
  return 0;
}

// Unlike ssb_set, a fixed mode still answers: a request that agrees with it succeeds without
// effect, and one that contradicts it gets -EPERM. With mode NONE enabling returns 0 and disabling
// fails; with a strict mode it is the other way round.
int ib_set(struct task_struct *task, unsigned long control) {
  int mode = spectre_v2_user_ibpb_mode;
  bool selectable = mode == SPECTRE_V2_USER_PRCTL || mode == SPECTRE_V2_USER_SECCOMP;
  switch (control) {
  case PR_SPEC_ENABLE:
    if (mode == SPECTRE_V2_USER_NONE) return 0;
    if (!selectable) return -EPERM;
    if (task_attr(task, TASK_ATTR_SPEC_IB_FORCE_DISABLE)) return -EPERM;
    task_attr_clear(task, TASK_ATTR_SPEC_IB_DISABLE);
    break;
  case PR_SPEC_DISABLE:
  case PR_SPEC_FORCE_DISABLE:
    if (mode == SPECTRE_V2_USER_NONE) return -EPERM;
    if (!selectable) return 0;
    task_attr_set(task, TASK_ATTR_SPEC_IB_DISABLE);
    // The force bit comes on top of the disable bit, so x86_task_speculation_recompute needs to
    // look only at the latter.
    if (control == PR_SPEC_FORCE_DISABLE) task_attr_set(task, TASK_ATTR_SPEC_IB_FORCE_DISABLE);
    break;
  default: return -ERANGE;
  }
  task_update_spec(task);
  return 0;
}

int flags_state(const struct task_struct *task, unsigned int disable, unsigned int force, unsigned int noexec) {
  // Tested from strongest to weakest, because the stronger states set the disable bit as well. A
  // task with the disable and until-exec bits must report PR_SPEC_DISABLE_NOEXEC, not
  // PR_SPEC_DISABLE. Passing 0 for noexec skips that state, as indirect branches have none.
  if (task_attr(task, force)) return PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE;
  if (noexec && task_attr(task, noexec)) return PR_SPEC_PRCTL | PR_SPEC_DISABLE_NOEXEC;
  if (task_attr(task, disable)) return PR_SPEC_PRCTL | PR_SPEC_DISABLE;
  return PR_SPEC_PRCTL | PR_SPEC_ENABLE;
}

} // namespace

// ---- erratum bits ---------------------------------------------------------------------

u32 cpu_compute_bug_bits(const struct cpu_data *c, u64 arch, bool *eibrs) {
  u32 white = match_record(cpu_vuln_whitelist, c);
  u32 black = match_record(cpu_vuln_blacklist, c);
  u32 bugs = 0;
  *eibrs = false;
  // Stands before the NO_SPECULATION return because this erratum does not depend on speculation; a
  // processor without speculation needs its own NO_ITLB_MULTIHIT bit to be exempt.
  if (!(white & NO_ITLB_MULTIHIT) && !(arch & ARCH_CAP_PSCHANGE_MC_NO)) bugs |= bug_bit(X86_BUG_ITLB_MULTIHIT);
  if (white & NO_SPECULATION) return bugs;
  bugs |= bug_bit(X86_BUG_SPECTRE_V1);
  if (!(white & NO_SPECTRE_V2)) bugs |= bug_bit(X86_BUG_SPECTRE_V2);
  if (!(white & NO_SSB) && !(arch & ARCH_CAP_SSB_NO) && !cpu_has(c, X86_FEATURE_AMD_SSB_NO))
    bugs |= bug_bit(X86_BUG_SPEC_STORE_BYPASS);
  // Handed back separately because it is a capability and not an erratum; cpu_set_bug_bits turns
  // it into a feature bit.
  if (arch & ARCH_CAP_IBRS_ALL) *eibrs = true;
  if (!(white & NO_MDS) && !(arch & ARCH_CAP_MDS_NO)) {
    bugs |= bug_bit(X86_BUG_MDS);
    if (white & MSBDS_ONLY) bugs |= bug_bit(X86_BUG_MSBDS_ONLY);
  }
  if (!(white & NO_SWAPGS)) bugs |= bug_bit(X86_BUG_SWAPGS);
  // A processor with the TSX control MSR counts even when RTM is hidden, since TSX may merely have
  // been switched off through that MSR.
  if (!(arch & ARCH_CAP_TAA_NO) && (cpu_has(c, X86_FEATURE_RTM) || (arch & ARCH_CAP_TSX_CTRL_MSR)))
    bugs |= bug_bit(X86_BUG_TAA);
  // The leak concerns the results of the random number instructions, so a listed model that offers
  // neither RDRAND nor RDSEED is not counted.
  if ((cpu_has(c, X86_FEATURE_RDRAND) || cpu_has(c, X86_FEATURE_RDSEED)) && (black & (SRBDS | MMIO_SBDS)))
    bugs |= bug_bit(X86_BUG_SRBDS);
  constexpr u64 mmio_no = ARCH_CAP_SBDR_SSDP_NO | ARCH_CAP_FBSDP_NO | ARCH_CAP_PSDP_NO;
  if ((black & MMIO) && (arch & mmio_no) != mmio_no)
    bugs |= bug_bit(X86_BUG_MMIO_STALE_DATA);
  else if (!(white & NO_MMIO))
    bugs |= bug_bit(X86_BUG_MMIO_UNKNOWN);
  if (!cpu_has(c, X86_FEATURE_BTC_NO) && ((black & RETBLEED) || (arch & ARCH_CAP_RSBA)))
    bugs |= bug_bit(X86_BUG_RETBLEED);
  // Either source will do: the architecture MSR, or a feature bit the processor record already
  // carries.
  bool has_eibrs = *eibrs || cpu_has(c, X86_FEATURE_IBRS_ENHANCED);
  if (has_eibrs && !(white & NO_EIBRS_PBRSB) && !(arch & ARCH_CAP_PBRSB_NO)) bugs |= bug_bit(X86_BUG_EIBRS_PBRSB);
  // Everything below applies to Meltdown-affected processors only, so L1TF is never set without
  // Meltdown. New errata that are independent of Meltdown belong above this return.
  if ((white & NO_MELTDOWN) || (arch & ARCH_CAP_RDCL_NO)) return bugs;
  bugs |= bug_bit(X86_BUG_CPU_MELTDOWN);
  if (white & NO_L1TF) return bugs;
  bugs |= bug_bit(X86_BUG_L1TF);
  return bugs;
}

void cpu_set_bug_bits(struct cpu_data *c) {
  bool eibrs;
  u32 bugs = cpu_compute_bug_bits(c, cpu_read_arch_capabilities(), &eibrs);
  // spectre_v2_parse_cmd and spectre_v2_select test this feature, so the errata have to be worked
  // out before the mitigations are selected.
  if (eibrs) setup_force_cpu_cap(X86_FEATURE_IBRS_ENHANCED);
  // Undoes bug_bit: bit 3 of the result forces capability NCAPFEATURES + 3.
  for (unsigned int i = 0; i < 32; i++)
    if (bugs & (1u << i)) setup_force_cpu_cap(NCAPFEATURES + i);
  if (c != &boot_cpu_data) cpu_apply_forced_caps(c);
}

// ---- boot selection ---------------------------------------------------------------------

void cpu_select_mitigations_from(const char *cmdline, u64 arch) {
  // Bits already set in SPEC_CTRL at boot become part of the base, so later writes preserve them.
  // This must precede the select steps, which OR their own bits in. If the read fails the base
  // stays as it was.
  if (has(X86_FEATURE_MSR_SPEC_CTRL)) {
    u64 v = 0;
    if (!msr_read_safe(MSR_IA32_SPEC_CTRL, &v)) x86_spec_ctrl_base = v;
  }
  apply_early_words();
  spectre_v1_select();
  // The next steps depend on this one: retbleed_select reads spectre_v2_mode and
  // spectre_v2_user_select reads spectre_v2_cmd.
  spectre_v2_select(cmdline, arch);
  retbleed_select();
  spectre_v2_user_select(cmdline);
  ssb_select(cmdline);
  l1tf_select();
  md_clear_select(arch);
  srbds_select(arch);
  // Last, because it reads the final mds_mode and mmio_mode and may undo the idle clearing that
  // md_clear_select enabled.
  spec_smt_update();
}

void cpu_select_mitigations(void) { cpu_select_mitigations_from(boot_cmdline, cpu_read_arch_capabilities()); }

// ---- SPEC_CTRL ------------------------------------------------------------------------------

u64 spec_ctrl_current(void) {
  // Returns the remembered value and does not read the MSR.
  unsigned long flags;
  local_irq_save(flags);
  u64 v = x86_spec_ctrl_current;
  local_irq_restore(flags);
  return v;
}

void spec_ctrl_write_current(u64 value, bool force) {
  unsigned long flags;
  // The remembered value and the MSR are changed as one step, so an interrupt on this processor
  // cannot see or write one without the other.
  local_irq_save(flags);
  if (value != x86_spec_ctrl_current) {
    x86_spec_ctrl_current = value;
    // Under KERNEL_IBRS an unforced call updates only the remembered value and leaves the MSR
    // alone. The boot-time selection passes force to make its bits take effect at once.
    if (force || !has(X86_FEATURE_KERNEL_IBRS)) msr_write_safe(MSR_IA32_SPEC_CTRL, &value);
  }
  local_irq_restore(flags);
}

void amd_ssb_disable(void) {
  // The virtual register takes precedence where a hypervisor offers it. With neither feature the
  // call does nothing.
  if (has(X86_FEATURE_VIRT_SSBD)) {
    u64 v = SPEC_CTRL_SSBD;
    msr_write_safe(MSR_AMD64_VIRT_SPEC_CTRL, &v);
  } else if (has(X86_FEATURE_LS_CFG_SSBD)) {
    u64 v = amd_ls_cfg_base | amd_ls_cfg_ssbd_mask;
    msr_write_safe(MSR_AMD64_LS_CFG, &v);
  }
}

void x86_virt_spec_ctrl(u64 guest_spec_ctrl, u64 guest_virt_spec_ctrl, bool setguest) {
  if (has(X86_FEATURE_MSR_SPEC_CTRL)) {
    // Called with setguest true to load the guest's value and false to restore the host's. When
    // the two are equal the MSR write is skipped in both directions, so both calls need to be
    // given the same guest value.
    u64 host = spec_ctrl_current();
    if (guest_spec_ctrl != host) {
      u64 v = setguest ? guest_spec_ctrl : host;
      msr_write_safe(MSR_IA32_SPEC_CTRL, &v);
    }
  }
  if (!has(X86_FEATURE_LS_CFG_SSBD) && !has(X86_FEATURE_VIRT_SSBD)) return;
  // The host wants SSBD either for the whole system or because the current task asked for it
  // through its thread flag.
  bool host_ssbd = has(X86_FEATURE_SPEC_STORE_BYPASS_DISABLE) || test_task_thread_flag(current_task, TIF_SSBD);
  bool guest_ssbd = guest_virt_spec_ctrl & SPEC_CTRL_SSBD;
  if (host_ssbd != guest_ssbd) x86_speculation_ctrl_write(current_task, setguest ? guest_ssbd : host_ssbd);
}
EXPORT_SYMBOL(x86_virt_spec_ctrl);

// Writes the base straight to the MSR, without going through spec_ctrl_write_current, whose
// comparison with the remembered value could skip the write.
void spec_ctrl_setup_secondary(void) {
  if (has(X86_FEATURE_MSR_SPEC_CTRL)) {
    u64 v = x86_spec_ctrl_base;
    msr_write_safe(MSR_IA32_SPEC_CTRL, &v);
  }
  if (ssb_mode == SPEC_STORE_BYPASS_DISABLE) amd_ssb_disable();
}

void srbds_update_msr(void) {
  // Mode 1 means the microcode lacks the control, so the MSR is not touched. Under a hypervisor
  // the setting belongs to the host.
  if (!has_bug(X86_BUG_SRBDS) || has(X86_FEATURE_HYPERVISOR) || srbds_mode == 1) return;
  u64 v;
  if (msr_read_safe(MSR_IA32_MCU_OPT_CTRL, &v)) return;
  // The bit disables the mitigation, so it is cleared for mode 2 and set for "off" and for TSX
  // disabled, where the slowdown would buy nothing. The rest of the low half is written back as
  // read.
  if (srbds_mode == 2) v &= ~RNGDS_MITG_DIS & 0xffffffffULL;
  else if (srbds_mode == 0 || srbds_mode == 3) v |= RNGDS_MITG_DIS;
  msr_write_safe(MSR_IA32_MCU_OPT_CTRL, &v);
}

void spec_smt_update(void) {
  mutex_lock(&spec_ctrl_mutex);
  // Clearing on idle protects a sibling thread, and no sibling runs here, so an MSBDS-only
  // processor can drop it. It must stay if MMIO stale data is being mitigated and FBSDP_NO is not
  // reported.
  if ((mds_mode == 1 || mds_mode == 2) && has_bug(X86_BUG_MSBDS_ONLY)) {
    if (mmio_mode == 0 || (cpu_read_arch_capabilities() & ARCH_CAP_FBSDP_NO)) WRITE_ONCE(mds_idle_clear, 0);
  }
  mutex_unlock(&spec_ctrl_mutex);
}

// ---- report files -------------------------------------------------------------------------

ssize_t cpu_report_meltdown(char *buf) {
  if (!has_bug(X86_BUG_CPU_MELTDOWN)) return not_affected(buf);
  return sysfs_emit(buf, has(X86_FEATURE_PTI) ? "Mitigation: PTI\n" : "Vulnerable\n");
}

ssize_t cpu_report_spectre_v1(char *buf) {
  if (!has_bug(X86_BUG_SPECTRE_V1)) return not_affected(buf);
  return sysfs_emit(buf, "%s\n", mode_text(spectre_v1_strings, spectre_v1_mode));
}

ssize_t cpu_report_spectre_v2(char *buf) {
  if (!has_bug(X86_BUG_SPECTRE_V2)) return not_affected(buf);
  // The text table calls this mode a mitigation, and the boot log prints that; the report file
  // overrides it.
  if (spectre_v2_mode == SPECTRE_V2_LFENCE) return sysfs_emit(buf, "Vulnerable: LFENCE\n");
  // The BPF setting is read on every call, so this answer can change after boot without any new
  // selection.
  if (spectre_v2_mode == SPECTRE_V2_EIBRS && !READ_ONCE(unprivileged_bpf_disabled))
    return sysfs_emit(buf, "Vulnerable: eIBRS with unprivileged eBPF\n");
  const char *stibp = spectre_v2_mode <= SPECTRE_V2_RETPOLINE ? ", STIBP: disabled" : "";
  // With retpolines, a conditional barrier, IBRS for firmware and no PBRSB erratum this gives
  // "Mitigation: Retpolines, IBPB: conditional, IBRS_FW, STIBP: disabled, RSB filling,
  // PBRSB-eIBRS: Not affected".
  return sysfs_emit(buf, "%s%s%s%s%s%s%s\n", mode_text(spectre_v2_strings, spectre_v2_mode), ibpb_text(),
                    has(X86_FEATURE_USE_IBRS_FW) ? ", IBRS_FW" : "", stibp,
                    has(X86_FEATURE_RSB_CTXSW) ? ", RSB filling" : "", pbrsb_text(),
                    spectre_v2_bad_module ? " - vulnerable module loaded" : "");
}

ssize_t cpu_report_spec_store_bypass(char *buf) {
  if (!has_bug(X86_BUG_SPEC_STORE_BYPASS)) return not_affected(buf);
  return sysfs_emit(buf, "%s\n", mode_text(ssb_strings, ssb_mode));
}

ssize_t cpu_report_l1tf(char *buf) {
  if (!has_bug(X86_BUG_L1TF)) return not_affected(buf);
  // Does not depend on l1tf_mode: without PAE the page-table side of the mitigation is missing
  // whichever mode was chosen.
  return sysfs_emit(buf, "Vulnerable\n");
}

ssize_t cpu_report_mds(char *buf) {
  if (!has_bug(X86_BUG_MDS)) return not_affected(buf);
  const char *text = mode_text(mds_strings, mds_mode);
  // An MSBDS-only processor leaks through SMT only when clearing is off, hence the different word
  // for mode 0.
  if (!has(X86_FEATURE_HYPERVISOR) && has_bug(X86_BUG_MSBDS_ONLY))
    return smt_line(buf, text, mds_mode == 0 ? "vulnerable" : "disabled");
  return smt_line(buf, text, "disabled");
}

ssize_t cpu_report_tsx_async_abort(char *buf) {
  if (!has_bug(X86_BUG_TAA)) return not_affected(buf);
  // When vulnerable, or with TSX disabled, the state of SMT makes no difference and is left out of
  // the text.
  if (taa_mode == 0 || taa_mode == 3) return sysfs_emit(buf, "%s\n", mode_text(taa_strings, taa_mode));
  return smt_line(buf, mode_text(taa_strings, taa_mode), "disabled");
}

ssize_t cpu_report_itlb_multihit(char *buf) {
  if (!has_bug(X86_BUG_ITLB_MULTIHIT)) return not_affected(buf);
  return sysfs_emit(buf, "Processor vulnerable\n");
}

ssize_t cpu_report_srbds(char *buf) {
  if (!has_bug(X86_BUG_SRBDS)) return not_affected(buf);
  return sysfs_emit(buf, "%s\n", mode_text(srbds_strings, srbds_mode));
}

ssize_t cpu_report_mmio_stale_data(char *buf) {
  if (!has_bug(X86_BUG_MMIO_STALE_DATA) && !has_bug(X86_BUG_MMIO_UNKNOWN)) return not_affected(buf);
  // Checked before mmio_mode, which mmio_step has set to 0 for such a processor and which would
  // otherwise read as "Vulnerable".
  if (has_bug(X86_BUG_MMIO_UNKNOWN)) return sysfs_emit(buf, "Unknown: No mitigations\n");
  if (mmio_mode == 0) return sysfs_emit(buf, "Vulnerable\n");
  return smt_line(buf, mode_text(mmio_strings, mmio_mode), "disabled");
}

ssize_t cpu_report_retbleed(char *buf) {
  if (!has_bug(X86_BUG_RETBLEED)) return not_affected(buf);
  return sysfs_emit(buf, "%s\n", mode_text(retbleed_strings, retbleed_mode));
}

// ---- per-task speculation controls ---------------------------------------------------------

int x86_set_speculation_control(struct task_struct *task, unsigned long which, unsigned long control) {
  switch (which) {
  case PR_SPEC_STORE_BYPASS: return ssb_set(task, control);
  case PR_SPEC_INDIRECT_BRANCH: return ib_set(task, control);
  default: return -ENODEV;
  }
}

int x86_get_speculation_control(struct task_struct *task, unsigned long which) {
  switch (which) {
  case PR_SPEC_STORE_BYPASS:
    switch (ssb_mode) {
    // Returned without PR_SPEC_PRCTL, which tells the task that the state is fixed; flags_state
    // adds that bit where prctl can change it.
    case SPEC_STORE_BYPASS_DISABLE: return PR_SPEC_DISABLE;
    case SPEC_STORE_BYPASS_PRCTL:
    case SPEC_STORE_BYPASS_SECCOMP:
      return flags_state(task, TASK_ATTR_SPEC_SSB_DISABLE, TASK_ATTR_SPEC_SSB_FORCE_DISABLE,
                         TASK_ATTR_SPEC_SSB_NOEXEC);
    default: return has_bug(X86_BUG_SPEC_STORE_BYPASS) ? PR_SPEC_ENABLE : PR_SPEC_NOT_AFFECTED;
    }
  case PR_SPEC_INDIRECT_BRANCH:
    if (!has_bug(X86_BUG_SPECTRE_V2)) return PR_SPEC_NOT_AFFECTED;
    switch (spectre_v2_user_ibpb_mode) {
    case SPECTRE_V2_USER_NONE: return PR_SPEC_ENABLE;
    case SPECTRE_V2_USER_PRCTL:
    case SPECTRE_V2_USER_SECCOMP:
      return flags_state(task, TASK_ATTR_SPEC_IB_DISABLE, TASK_ATTR_SPEC_IB_FORCE_DISABLE, 0);
    // Reached for the strict modes, where the barrier is issued regardless of any task setting.
    default: return PR_SPEC_DISABLE;
    }
  default: return -ENODEV;
  }
}

// Applies the forced form of each control, so a later PR_SPEC_ENABLE from the task gets -EPERM.
// Each flaw is handled only if its own mode is the seccomp one, which is also what "auto" selects
// on an affected processor with the needed controls.
void x86_seccomp_speculation_hook(struct task_struct *task) {
  if (ssb_mode == SPEC_STORE_BYPASS_SECCOMP) {
    task_attr_set(task, TASK_ATTR_SPEC_SSB_DISABLE | TASK_ATTR_SPEC_SSB_FORCE_DISABLE);
    // Otherwise x86_task_ssbd_until_exec would still report the restriction as ending at exec.
    task_attr_clear(task, TASK_ATTR_SPEC_SSB_NOEXEC);
    task_update_spec(task);
  }
  if (spectre_v2_user_ibpb_mode == SPECTRE_V2_USER_SECCOMP) {
    task_attr_set(task, TASK_ATTR_SPEC_IB_DISABLE | TASK_ATTR_SPEC_IB_FORCE_DISABLE);
    task_update_spec(task);
  }
}

bool x86_module_thunk_check(bool built_with_thunks) {
  if (built_with_thunks || spectre_v2_mode == SPECTRE_V2_NONE) return true;
  pr_err("Spectre V2 : System may be vulnerable to spectre v2\n");
  // Nothing in this code resets the flag, so the Spectre v2 report keeps its " - vulnerable module
  // loaded" ending once such a module has been seen.
  spectre_v2_bad_module = true;
  return false;
}

void x86_unpriv_bpf_warn_hook(int value) {
  // Complements the warning in spectre_v2_select, which sees only the setting at boot; this one
  // covers a later change to 0.
  if (value == 0 && spectre_v2_mode == SPECTRE_V2_EIBRS)
    pr_err("Spectre V2 : WARNING: Unprivileged eBPF is enabled with eIBRS on, data leaks possible via Spectre v2 BHB attacks!\n");
}

// ---- the task switch's side ----------------------------------------------------------------

void x86_task_speculation_recompute(struct task_struct *task) {
  // Both thread flags are rebuilt completely from the task attributes, so calling this again is
  // harmless and a cleared attribute also clears its flag.
  if (task_attr(task, TASK_ATTR_SPEC_SSB_DISABLE)) set_task_thread_flag(task, TIF_SSBD);
  else clear_task_thread_flag(task, TIF_SSBD);
  if (task_attr(task, TASK_ATTR_SPEC_IB_DISABLE)) set_task_thread_flag(task, TIF_SPEC_IB);
  else clear_task_thread_flag(task, TIF_SPEC_IB);
}

void x86_speculation_ctrl_write(const struct task_struct *next, bool ssbd) {
  // Only the first mechanism present is used, in the same order as amd_ssb_disable, with SPEC_CTRL
  // as the last resort.
  if (has(X86_FEATURE_VIRT_SSBD)) {
    u64 v = ssbd ? SPEC_CTRL_SSBD : 0;
    msr_write_safe(MSR_AMD64_VIRT_SPEC_CTRL, &v);
  } else if (has(X86_FEATURE_LS_CFG_SSBD)) {
    u64 v = amd_ls_cfg_base | (ssbd ? amd_ls_cfg_ssbd_mask : 0);
    msr_write_safe(MSR_AMD64_LS_CFG, &v);
  } else if (has(X86_FEATURE_SPEC_CTRL_SSBD) || has(X86_FEATURE_AMD_SSBD)) {
    // Starts from the base so that IBRS and other global bits survive the change. It is not
    // forced, so consecutive tasks with the same SSBD state cause no MSR write.
    spec_ctrl_write_current(x86_spec_ctrl_base | (ssbd ? SPEC_CTRL_SSBD : 0), false);
  }
}

bool x86_task_ssbd_until_exec(struct task_struct *task) { return task_attr(task, TASK_ATTR_SPEC_SSB_NOEXEC); }
