// The local APIC: its registers, the driver record behind `apic`, the
// interrupt modes and the services of the APIC driver and its timer.
#pragma once

#include "nolvo/types.h"

#define APIC_DEFAULT_PHYS_BASE 0xfee00000ul

// Registers (byte offsets in the register page).
#define APIC_ID 0x020u
#define APIC_LVR 0x030u
#define APIC_TASKPRI 0x080u
#define APIC_EOI 0x0b0u
#define APIC_LDR 0x0d0u
#define APIC_LDR_MASK 0xff000000u
#define APIC_DFR 0x0e0u
#define APIC_DFR_FLAT 0xffffffffu
#define APIC_SPIV 0x0f0u
#define APIC_SPIV_APIC_ENABLED 0x100u
#define APIC_SPIV_FOCUS_DISABLED 0x200u
#define APIC_ISR 0x100u
#define APIC_TMR 0x180u
#define APIC_IRR 0x200u
#define APIC_ESR 0x280u
#define APIC_ICR 0x300u
#define APIC_ICR_BUSY 0x1000u
#define APIC_DEST_SELF 0x40000u
#define APIC_DEST_ALLINC 0x80000u
#define APIC_DEST_ALLBUT 0xc0000u
#define APIC_DEST_LOGICAL 0x800u
#define APIC_DM_NMI 0x400u
#define APIC_DM_EXTINT 0x700u
#define APIC_DM_FIXED 0x000u
#define APIC_ICR2 0x310u
#define APIC_LVTT 0x320u
#define APIC_LVTPC 0x340u
#define APIC_LVT0 0x350u
#define APIC_LVT1 0x360u
#define APIC_LVTERR 0x370u
#define APIC_TMICT 0x380u
#define APIC_TMCCT 0x390u
#define APIC_TDCR 0x3e0u
#define APIC_EILVT0 0x500u
#define APIC_LVT_MASKED 0x10000u
#define APIC_LVT_LEVEL_TRIGGER 0x8000u
#define APIC_LVT_TIMER_PERIODIC 0x20000u
#define APIC_LVT_TIMER_TSCDEADLINE 0x40000u
#define APIC_LVT_TIMER_BASE_DIV 0x80000u
#define APIC_TDR_DIV_16 0x3u
#define MSR_IA32_APICBASE 0x1bu
#define MSR_IA32_TSC_DEADLINE 0x6e0u

// Interrupt modes.
enum : int {
  APIC_PIC = 0,
  APIC_VIRTUAL_WIRE = 1,
  APIC_VIRTUAL_WIRE_NO_CONFIG = 2,
  APIC_SYMMETRIC_IO = 3,
  APIC_SYMMETRIC_IO_NO_ROUTING = 4,
};

struct apic_driver {
  void (*eoi_send)(u32 reg, u32 value);
  void (*eoi_send_native)(u32 reg, u32 value);
  void (*reg_write)(u32 reg, u32 value);
  u32 (*reg_read)(u32 reg);
  void (*icr_wait_idle)(void);
  u32 (*icr_wait_idle_timeout)(void);
  void (*ipi_send_cpu)(unsigned int cpu, unsigned int vector);
  void (*ipi_send_mask)(const unsigned long *mask, unsigned int vector);
  void (*ipi_send_mask_others)(const unsigned long *mask, unsigned int vector);
  void (*ipi_send_others)(unsigned int vector);
  void (*ipi_send_all)(unsigned int vector);
  void (*ipi_send_self)(unsigned int vector);
  u32 logical_dest_flag;
  u32 esr_disabled;
  u32 msi_delivery_mode;
  u32 msi_dest_logical;
  u32 (*dest_id_of_cpu)(unsigned int cpu);
  u64 (*command_read)(void);
  void (*command_write)(u32 low, u32 dest);
  int (*probe)(void);
  int (*madt_oem_check)(const char *oem_id, const char *oem_table_id);
  bool (*apic_id_ok)(unsigned int id);
  bool (*apic_id_present)(void);
  bool (*apic_id_in_map)(const unsigned long *map, unsigned int id);
  void (*ldr_init)(void);
  void (*ioapic_id_map)(const unsigned long *map, unsigned long *out);
  void (*routing_setup)(void);
  int (*cpu_to_apic_id)(unsigned int cpu);
  void (*apic_id_to_present_map)(unsigned int id, unsigned long *out);
  bool (*apic_id_is_present)(unsigned int id);
  unsigned int (*package_id)(unsigned int id, unsigned int shift);
  unsigned int (*apic_id_from_reg)(u32 value);
  u32 (*apic_id_to_reg)(unsigned int id);
  int (*wake_secondary)(unsigned int id, unsigned long start);
  void (*remote_apic_query)(unsigned int id);
  u32 (*early_logical_id)(unsigned int cpu);
  const char *name;
};

extern struct apic_driver *apic;
extern bool lapic_disabled;
extern int apic_verbosity;
extern int apic_intr_mode;
extern int pic_mode;
extern int smp_found_config;
extern unsigned long lapic_phys_base;
extern int boot_cpu_physical_apicid;
extern bool local_apic_timer_c2_ok;
extern u16 x86_cpu_to_apicid;
extern u16 x86_bios_cpu_apicid;
extern u32 x86_cpu_to_acpiid;

void apic_reg_write(u32 reg, u32 value);
unsigned int lapic_read_own_id(void);
int lapic_max_lvt_index(void);
unsigned int lapic_physical_broadcast(void);
bool lapic_cpu_id_matches(unsigned int cpu, u64 id);
void lapic_mask_all_lvt(void);
void lapic_soft_disable(void);
void lapic_quiesce(void);
void lapic_to_legacy_mode(bool virtual_wire_setup);
void lapic_setup_boot_cpu(void);
void lapic_finish_setup(void);
int lapic_register_processor(unsigned int id, unsigned int version);
void acpi_lapic_register(unsigned int id, u32 acpi_id, bool enabled);
unsigned int lapic_processor_count(void);
void lapic_reset_processors_for_test(void);
void lapic_map_and_detect(void);
void lapic_register_address(unsigned long address);
void lapic_early_virtual_wire_setup(void);
void lapic_irq_mode_select(void);
void lapic_irq_mode_setup(void);
bool lapic_timer_is_disabled(void);
void apic_error_irq_body(void);
int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask);
void lapic_sync_arb_ids(void);
u32 lapic_deadline_min_microcode(u8 vendor, u8 family, u8 model, u8 stepping);

// The APIC timer.
struct clockevent_device;
extern struct clockevent_device lapic_clockevent;
// The local timer interrupt's body: acknowledge, then the device's handler.
void lapic_timer_irq_body(void);
void lapic_timer_boot_setup(void);
void lapic_timer_register(void);
void lapic_timer_device_setup(struct clockevent_device *dev, bool arat, bool deadline);
extern void (*lapic_deadline_write)(u64 tsc);
int lapic_timer_scale(struct clockevent_device *dev);
// Calibration samples and the checks the boot set-up applies to them.
struct lapic_calibration {
  long lapic_delta;   // timer counts over the 100 ms
  long pm_delta;      // PM-timer counts (0: none)
  long tsc_delta;     // TSC cycles (0: none)
};
// Checks the APIC delta against the PM timer and rescales it when out of
// tolerance; returns true when the PM timer confirmed it.
bool lapic_calibration_pm_check(struct lapic_calibration *cal);
// The jiffies delta of the verification run is acceptable.
bool lapic_verify_jiffies_ok(unsigned long delta);
