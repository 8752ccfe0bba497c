// Processor objects as the ACPI scan finds them: ids, the processor block
// and the CPU device they describe (the processor drivers extend this).
#pragma once

#include "nolvo/acpi.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/pm_qos.h"

struct device;

struct acpi_device;
struct cpufreq_policy;
struct thermal_cooling_device;

// A C-state table from _CST: count and up to 7 states in slots 1-7 (slot 0
// is never used), each with its latency.
#define ACPI_PROCESSOR_MAX_POWER 8
struct acpi_processor_power {
  int count;
  struct acpi_processor_cx states[ACPI_PROCESSOR_MAX_POWER];
  u32 latency[ACPI_PROCESSOR_MAX_POWER];
  int timer_broadcast_on_state;  // first state index that stops the APIC timer
};
#define ACPI_TIMER_BROADCAST_NEVER 0x7FFFFFFF

// A generic-register descriptor as _PTC and _PCT hand it over.
struct acpi_pct_register {
  u8 descriptor;
  u16 length;
  u8 space_id;
  u8 bit_width;
  u8 bit_offset;
  u8 reserved;  // access size
  u64 address;
} __attribute__((packed));
static_assert(sizeof(struct acpi_pct_register) == 15, "firmware register descriptor");

// _TSD and _PSD: five integers.
struct acpi_tsd_package {
  u64 num_entries, revision, domain, coord_type, num_processors;
};
#define DOMAIN_COORD_TYPE_SW_ALL 0xfc
#define DOMAIN_COORD_TYPE_SW_ANY 0xfd
#define DOMAIN_COORD_TYPE_HW_ALL 0xfe

struct acpi_processor_tx_tss {
  u64 freqpercentage, power, transition_latency, control, status;
};
struct acpi_processor_tx {
  u16 power, performance;  // tenths of a percent
};
#define ACPI_PROCESSOR_MAX_THROTTLING 16

struct acpi_processor;
struct acpi_processor_throttling {
  unsigned int state;
  unsigned int platform_limit;
  struct acpi_pct_register control_register, status_register;
  unsigned int state_count;
  struct acpi_processor_tx_tss *states_tss;
  struct acpi_tsd_package domain_info;
  u8 tsd_valid_flag;
  unsigned int shared_type;
  unsigned long shared_cpu_map;
  int (*acpi_processor_get_throttling)(struct acpi_processor *pr);
  int (*acpi_processor_set_throttling)(struct acpi_processor *pr, int state, bool force);
  u32 address;  // P_CNT
  u8 duty_offset, duty_width;
  struct acpi_processor_tx states[ACPI_PROCESSOR_MAX_THROTTLING];
};

// One _PSS row.
struct acpi_processor_px {
  u64 core_frequency;  // MHz
  u64 power;           // mW
  u64 transition_latency, bus_master_latency;  // µs
  u64 control, status;
};
#define CPUFREQ_SHARED_TYPE_NONE 0
#define CPUFREQ_SHARED_TYPE_HW 1
#define CPUFREQ_SHARED_TYPE_ALL 2
#define CPUFREQ_SHARED_TYPE_ANY 3

// The P-state record a cpufreq driver registers for its CPU.
struct acpi_processor_performance {
  unsigned int state;
  unsigned int platform_limit;
  struct acpi_pct_register control_register, status_register;
  unsigned int state_count;
  struct acpi_processor_px *states;
  struct acpi_tsd_package domain_info;
  unsigned long shared_cpu_map;
  unsigned int shared_type;
};

struct acpi_processor_flags_set {
  u8 power : 1, bm_check : 1, bm_control : 1, has_cst : 1, throttling : 1, limit : 1, power_setup_done : 1,
      need_hotplug_init : 1;
  u8 has_lpi : 1;
};

struct acpi_processor_limit {
  int thermal_tx, user_tx;  // T-state floors
};

struct acpi_processor {
  acpi_handle handle;
  u32 acpi_id;
  int phys_id;
  int id;  // logical CPU, or negative when none
  u32 pblk;
  u32 pblk_length;
  bool bm_control;  // bus-master control through PM2
  u32 throttling_address;
  u8 duty_offset, duty_width;
  struct device *dev;
  // The processor driver's part.
  struct acpi_device *adev;
  struct acpi_processor_flags_set flags;
  struct acpi_processor_power power;
  struct acpi_processor_throttling throttling;
  int throttling_platform_limit;
  struct acpi_processor_performance *performance;
  int performance_platform_limit;
  struct acpi_processor_limit limit;
  struct thermal_cooling_device *cdev;
  struct freq_qos_req thermal_req, perflib_req;  // active while qos is set
};

// Chipset problems the idle and throttling code works around.
struct acpi_processor_errata {
  bool piix4_throttle;  // PIIX4 below revision 2: no throttling
  bool piix4_fdma;      // floppy DMA active
  u32 piix4_bmisx;      // bus-master status port
};
extern struct acpi_processor_errata acpi_processor_errata;

// The APIC id of the ACPI id (from _MAT or the MADT), or -1.
int acpi_get_phys_id(acpi_handle handle, int type, u32 acpi_id);
// The logical CPU of the ACPI id, or a negative error.
int acpi_get_cpuid(acpi_handle handle, int type, u32 acpi_id);
void acpi_processor_init(void);
void acpi_early_processor_check(void);
// _PDC on every processor with one (Intel and Centaur processors only).
void acpi_early_processor_set_pdc(void);
u32 acpi_processor_pdc_bits(void);
extern bool acpi_processor_nomwait;
void acpi_early_processor_osc(void);

int acpi_processor_evaluate_cst(acpi_handle handle, u32 cpu, struct acpi_processor_power *info);
bool acpi_processor_claim_cst_control(void);

// The dead state of the processor driver.
#define CPUHP_ACPI_CPUDRV_DEAD 57

// The processor of a CPU (null when none is bound).
struct acpi_processor *acpi_processor_of_cpu(unsigned int cpu);
// Logs an interpreter status with a message ("ACPI Exception: AE_..., msg").
void acpi_processor_exception(acpi_status status, const char *msg);

// The processor driver (with its cooling device).
extern bool acpi_processor_cpufreq_init;
int acpi_processor_driver_init(void);
int acpi_processor_start(struct acpi_processor *pr);
void acpi_processor_stop(struct acpi_processor *pr);
void acpi_processor_driver_notify(struct acpi_processor *pr, u32 event);
int acpi_processor_cpu_online(unsigned int cpu);
int acpi_processor_cpu_dead(unsigned int cpu);
extern const struct thermal_cooling_device_ops processor_cooling_ops;
int acpi_processor_thermal_step(unsigned int cpu);
void acpi_thermal_cpufreq_init(struct cpufreq_policy *policy);
void acpi_thermal_cpufreq_exit(struct cpufreq_policy *policy);

// Idle states ("acpi_idle").
extern unsigned int max_cstate;
extern unsigned int latency_factor;
int acpi_processor_power_init(struct acpi_processor *pr);
int acpi_processor_power_exit(struct acpi_processor *pr);
int acpi_processor_hotplug(struct acpi_processor *pr);
int acpi_processor_power_state_has_changed(struct acpi_processor *pr);
// Reads this processor's C-states into pr->power (tests call it directly).
int acpi_processor_get_power_info(struct acpi_processor *pr);
extern struct cpuidle_driver acpi_idle_driver;
// Entering a C-state of the driver: by its entry method, C3 with the
// bus-master check and arbitration as the processor's flags say.
// Interrupts are off on entry and on return.
struct cpuidle_device;
void x86_acpi_idle_do_entry(struct acpi_processor_cx *cx);
int x86_acpi_idle_enter(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
int x86_acpi_idle_enter_s2idle(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
// The index entered: `index`, the driver's safe state when a bus master
// was active, or -EBUSY (after a halt) when there is no safe state.
int x86_acpi_idle_enter_bm(struct cpuidle_driver *drv, struct acpi_processor *pr, struct acpi_processor_cx *cx,
                           int index);

// T-states.
extern int ignore_tpc;
int acpi_processor_get_throttling_info(struct acpi_processor *pr);
int acpi_processor_set_throttling(struct acpi_processor *pr, int state, bool force);
int acpi_processor_get_throttling(struct acpi_processor *pr);
int acpi_processor_tstate_has_changed(struct acpi_processor *pr);
void acpi_processor_reevaluate_tstate(struct acpi_processor *pr, bool is_dead);
void acpi_processor_throttling_init(void);

// P-states.
extern int ignore_ppc;
int acpi_processor_register_performance(struct acpi_processor_performance *performance, unsigned int cpu);
void acpi_processor_unregister_performance(unsigned int cpu);
int acpi_processor_preregister_performance(struct acpi_processor_performance **performance);
acpi_status acpi_processor_get_psd(acpi_handle handle, struct acpi_tsd_package *pdomain);
int acpi_processor_get_performance_info(struct acpi_processor *pr);
int acpi_processor_get_bios_limit(int cpu, unsigned int *limit);
int acpi_processor_notify_smm(struct module *calling_module);
void acpi_processor_ppc_has_changed(struct acpi_processor *pr, int event_flag);
void acpi_processor_ppc_init(struct cpufreq_policy *policy);
void acpi_processor_ppc_exit(struct cpufreq_policy *policy);
int acpi_processor_ppc_read(struct acpi_processor *pr);
