// Feature tests on identification records, forced feature masks, clearing
// with dependencies, processor match tables, the name tables and the text
// of /proc/cpuinfo.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/x86/cpufeatures.h"
#include "nolvo/x86/processor.h"

// ---- bits of a record ------------------------------------------------------

static inline bool cpu_has(const struct cpu_data *c, unsigned int f) {
  return f < NCAPBITS && ((c->capability[f / 32] >> (f % 32)) & 1);
}
static inline bool boot_cpu_has(unsigned int f) { return cpu_has(&boot_cpu_data, f); }
static inline bool boot_cpu_has_bug(unsigned int f) { return cpu_has(&boot_cpu_data, f); }
static inline void set_cpu_cap(struct cpu_data *c, unsigned int f) {
  if (f < NCAPBITS) c->capability[f / 32] |= 1u << (f % 32);
}
// Clears one bit only (no dependants).
static inline void clear_cpu_cap(struct cpu_data *c, unsigned int f) {
  if (f < NCAPBITS) c->capability[f / 32] &= ~(1u << (f % 32));
}
static inline void set_cpu_bug(struct cpu_data *c, unsigned int f) { set_cpu_cap(c, f); }

// Features forced on and off for every identification (20 words each).
extern u32 cpu_caps_forced_set[NCAPWORDS];
extern u32 cpu_caps_forced_clear[NCAPWORDS];

// word = (word & ~forced_clear) | forced_set, for each of the 20 words.
void cpu_apply_forced_caps(struct cpu_data *c);
// Sets a feature in boot_cpu_data and in the forced-on mask.
void setup_force_cpu_cap(unsigned int f);
// Clears a feature and its dependants in one record.
void cpu_clear_feature(struct cpu_data *c, unsigned int f);
// Clears a feature and its dependants in boot_cpu_data and records every
// cleared bit in the forced-off mask.
void cpu_setup_clear_feature(unsigned int f);
static inline void setup_clear_cpu_cap(unsigned int f) { cpu_setup_clear_feature(f); }

// The dependency table: (feature, the feature it depends on), ended by a
// pair whose feature is 0.
struct cpuid_dep {
  u16 feature;
  u16 depends;
};
extern const struct cpuid_dep cpu_feature_dependencies[];

// ---- processor match tables ------------------------------------------------

#define X86_VENDOR_ANY 0xffff
#define X86_FAMILY_ANY 0
#define X86_MODEL_ANY 0
#define X86_STEPPING_ANY 0
#define X86_FEATURE_ANY 0

struct x86_cpu_match {
  u16 vendor;     // X86_VENDOR_ANY: any vendor
  u16 family;     // 0: any
  u16 model;      // 0: any
  u16 steppings;  // bit mask of allowed steppings; 0: any
  u16 feature;    // must be set in boot_cpu_data; 0: none
  u32 driver_data;
};

struct cpu_microcode_min {
  u8 family;
  u8 vendor;
  u8 model;
  u8 stepping;
  u32 min_revision;
};

// The first entry boot_cpu_data satisfies, or NULL.  A table ends with an
// entry whose five u16 fields are all zero.
const struct x86_cpu_match *x86_match_cpu(const struct x86_cpu_match *table);
// True when the first entry matching the boot processor exactly asks for a
// revision at or below its microcode; false when no entry matches.  A table
// ends with an entry whose family and model are zero.
bool x86_cpu_has_min_microcode_rev(const struct cpu_microcode_min *table);

// ---- names -----------------------------------------------------------------

extern const char *const (&cpu_feature_names)[NCAPFEATURES];
extern const char *const (&cpu_bug_names)[32];
extern const char *const (&cpu_power_flag_names)[32];
extern const char *const (&vmx_feature_names)[96];
// The name of a feature or erratum number, NULL when it has none.
const char *cpu_feature_name(unsigned int f);

// ---- /proc/cpuinfo ---------------------------------------------------------

// A text buffer with the overflow rule of sequential files: a write that
// does not fit marks the buffer full (count = size) and is dropped.
struct cpuinfo_seq {
  char *buf;
  size_t size;
  size_t count;
};
void cpuinfo_seq_printf(struct cpuinfo_seq *m, const char *fmt, ...) __printf(2, 3);
void cpuinfo_seq_puts(struct cpuinfo_seq *m, const char *s);
static inline bool cpuinfo_seq_overflowed(const struct cpuinfo_seq *m) { return m->count == m->size; }

// The iteration of the file: one record, for position 0.
void *cpuinfo_start(long long *pos);
void *cpuinfo_next(void *v, long long *pos);
void cpuinfo_stop(void *v);
// The text of one record.  Returns 0.
int cpuinfo_show(struct cpuinfo_seq *m, const struct cpu_data *c);

// ---- APERF/MPERF -----------------------------------------------------------

// Processor frequency in kHz (0 until known); set by the TSC calibration.
extern unsigned int cpu_khz;
// The frequency-scaling core's last known frequency of a CPU, 0 if none.
unsigned int cpufreq_quick_get(unsigned int cpu);

struct aperfmperf_sample_state {
  s64 time_ns;       // monotonic time of the last sample
  u64 aperf;
  u64 mperf;
  u32 khz;           // from the last two samples
};
extern struct aperfmperf_sample_state aperfmperf_state;

void aperfmperf_refresh_all(void);
unsigned int aperfmperf_cpu_khz(int cpu);
unsigned int aperfmperf_cpu_khz_now(int cpu);
// One sample of the counters on this CPU (interrupts are disabled inside).
void aperfmperf_sample(void);
// Whether the stored value is usable at time `now_ns`; takes a new sample
// when it is 10 ms old or older.
bool aperfmperf_sample_if_stale(int cpu, s64 now_ns, bool wait);

// ---- UMWAIT control --------------------------------------------------------

#define MSR_IA32_UMWAIT_CONTROL 0xe1
#define UMWAIT_C02_DISABLE 0x1u
#define UMWAIT_CONTROL_DEFAULT 100000u

extern u32 umwait_control_cached;
extern u32 umwait_control_orig;

// The attribute operations of the "umwait_control" group: show writes the
// text into buf (a page) and returns its length; store returns the byte
// count or a negative error.
long umwait_enable_c02_show(char *buf);
long umwait_enable_c02_store(const char *buf, size_t count);
long umwait_max_time_show(char *buf);
long umwait_max_time_store(const char *buf, size_t count);
// Hot-plug and resume steps: write the cached value (online, resume) or
// the value read at set-up (offline).
int umwait_cpu_online(unsigned int cpu);
int umwait_cpu_offline(unsigned int cpu);
void umwait_syscore_resume(void);
// Registers the hot-plug step "umwait:online", the resume hook and the
// group (-ENODEV without "waitpkg").
int umwait_init(void);
struct sysfs_attribute_group;
struct syscore_ops;
extern const struct sysfs_attribute_group umwait_attr_group;
extern struct syscore_ops umwait_syscore_ops;
