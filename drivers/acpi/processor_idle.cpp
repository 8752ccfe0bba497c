// Processor idle states: the C-state table of each processor (from _CST,
// or the FADT's P_LVL2 and P_LVL3 ports), checked and handed to cpuidle as
// the driver "acpi_idle": the polling state and one state per valid
// C-state, entered by halt, an I/O port read or MWAIT.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_processor.h"
#include "nolvo/cpuidle.h"
#include "nolvo/dmi.h"
#include "nolvo/errno.h"
#include "nolvo/io.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sprintf.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/tick.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/cpufeatures.h"
#include "nolvo/x86/idle.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/tsc.h"

#define MODULE_PARAM_PREFIX "processor."

unsigned int max_cstate = ACPI_PROCESSOR_MAX_POWER;
module_param(max_cstate, uint, 0);
static bool nocst;
module_param(nocst, bool, 0);
static int bm_check_disable;
module_param(bm_check_disable, int, 0);
unsigned int latency_factor = 2;
module_param(latency_factor, uint, 0644);

struct cpuidle_driver acpi_idle_driver;
static struct cpuidle_device acpi_cpuidle_device;
static struct acpi_processor_cx *acpi_cstate[CPUIDLE_STATE_MAX];
static struct acpi_processor *acpi_cstate_processor;  // whose states acpi_cstate maps
static u32 acpi_cstate_latency[CPUIDLE_STATE_MAX];
static int acpi_processor_registered;
static bool first_run_done;
static int bm_check_flag = -1, bm_control_flag = -1;

// ---- first run -------------------------------------------------------------------------------------

static int set_max_cstate(const struct dmi_system_id *id) {
  if (max_cstate > ACPI_PROCESSOR_MAX_POWER) return 0;
  pr_notice("ACPI: %s detected - limiting to C%ld max_cstate. Override with \"processor.max_cstate=%d\"\n",
            id->ident, (long)(unsigned long)id->driver_data, ACPI_PROCESSOR_MAX_POWER + 1);
  max_cstate = (unsigned int)(unsigned long)id->driver_data;
  return 0;
}

static const struct dmi_system_id processor_power_dmi_table[] = {
    {set_max_cstate, "Clevo 5600D",
     {DMI_MATCH(DMI_BIOS_VENDOR, "Phoenix Technologies LTD"),
      DMI_MATCH(DMI_BIOS_VERSION, "SHE845M0.86C.0013.D.0302131307")},
     (void *)2},
    {set_max_cstate, "Pavilion zv5000",
     {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "Pavilion zv5000 (DS502A#ABA)")},
     (void *)1},
    {set_max_cstate, "Asus L8400B",
     {DMI_MATCH(DMI_SYS_VENDOR, "ASUSTeK Computer Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "L8400B series Notebook PC")},
     (void *)1},
    {},
};

static void first_run(void) {
  if (first_run_done) return;
  first_run_done = true;
  dmi_check_system(processor_power_dmi_table);
  const struct cpu_data *c = &boot_cpu_data;
  if ((c->x86_vendor == X86_VENDOR_AMD && c->x86 == 0x0F && c->x86_model <= 0x05 && c->x86_stepping < 0x0A) ||
      boot_cpu_has_bug(X86_BUG_APIC_C1E))
    max_cstate = 1;
  if (max_cstate < ACPI_PROCESSOR_MAX_POWER && max_cstate < 3)
    pr_notice("ACPI: ACPI: processor limited to max C-state %d\n", max_cstate);
  if (!nocst) acpi_processor_claim_cst_control();
}

// ---- reading the C-states ---------------------------------------------------------------------------

static int get_power_info_fadt(struct acpi_processor *pr) {
  if (!pr->pblk) return -ENODEV;
  struct acpi_processor_cx *c2 = &pr->power.states[2], *c3 = &pr->power.states[3];
  c2->type = 2;
  c3->type = 3;
  c2->entry_method = c3->entry_method = 0;
  c2->address = pr->pblk + 4;
  c3->address = pr->pblk + 5;
  pr->power.latency[2] = acpi_gbl_FADT.c2_latency;
  pr->power.latency[3] = acpi_gbl_FADT.c3_latency;
  if (acpi_gbl_FADT.c2_latency > 100) c2->address = 0;
  if (acpi_gbl_FADT.c3_latency > 1000) c3->address = 0;
  snprintf(c2->desc, sizeof(c2->desc), "ACPI P_LVL2 IOPORT 0x%x", pr->pblk + 4);
  snprintf(c3->desc, sizeof(c3->desc), "ACPI P_LVL3 IOPORT 0x%x", pr->pblk + 5);
  return 0;
}

static void verify_c3(struct acpi_processor *pr, struct acpi_processor_cx *cx) {
  if (!cx->address) return;
  if (acpi_processor_errata.piix4_fdma) return;
  if (bm_check_flag == -1) {
    struct acpi_processor_flags flags = {pr->bm_control ? (u8)1 : (u8)0, 0};
    acpi_processor_power_init_bm_check(&flags, (unsigned int)pr->id);
    bm_check_flag = flags.bm_check;
    bm_control_flag = flags.bm_control;
  }
  pr->flags.bm_check = bm_check_flag ? 1 : 0;
  pr->flags.bm_control = bm_control_flag ? 1 : 0;
  if (pr->flags.bm_check) {
    if (!pr->flags.bm_control && !pr->flags.has_cst) return;
  } else if (!(acpi_gbl_FADT.flags & 1)) {
    return;  // no working cache flush
  }
  cx->valid = 1;
  acpi_write_bit_register(ACPI_BITREG_BUS_MASTER_RLD, 1);
}

static void timer_check_state(int state, struct acpi_processor *pr, struct acpi_processor_cx *cx) {
  if (boot_cpu_has(X86_FEATURE_ARAT)) return;
  int type = cx->type;
  if (boot_cpu_has_bug(X86_BUG_APIC_C1E)) type = 2;  // the timer stops in C1 too
  if (pr->power.timer_broadcast_on_state > state && type >= 2) pr->power.timer_broadcast_on_state = state;
}

static void tsc_check_state(int type) {
  if (type <= 1) return;
  const struct cpu_data *c = &boot_cpu_data;
  bool nonstop = boot_cpu_has(X86_FEATURE_NONSTOP_TSC) &&
                 (c->x86_vendor == X86_VENDOR_INTEL || c->x86_vendor == X86_VENDOR_AMD ||
                  c->x86_vendor == X86_VENDOR_CENTAUR || c->x86_vendor == X86_VENDOR_HYGON ||
                  c->x86_vendor == X86_VENDOR_ZHAOXIN);
  if (!nonstop) mark_tsc_unstable("TSC halts in idle");
}

static int power_verify(struct acpi_processor *pr) {
  unsigned int working = 0;
  u32 last_latency = 0;
  int last_type = 0;
  bool buggy_latency = false;
  pr->power.timer_broadcast_on_state = ACPI_TIMER_BROADCAST_NEVER;
  for (unsigned int i = 1; i < ACPI_PROCESSOR_MAX_POWER && i <= max_cstate; i++) {
    struct acpi_processor_cx *cx = &pr->power.states[i];
    switch (cx->type) {
    case 1: cx->valid = 1; break;
    case 2:
      if (cx->address) cx->valid = 1;
      break;
    case 3: verify_c3(pr, cx); break;
    default: break;
    }
    if (!cx->valid) continue;
    if (cx->type >= last_type && pr->power.latency[i] < last_latency) buggy_latency = true;
    last_latency = pr->power.latency[i];
    last_type = cx->type;
    timer_check_state((int)i, pr, cx);
    tsc_check_state(cx->type);
    working++;
  }
  if (buggy_latency) {
    pr_notice("ACPI: FW issue: working around C-state latencies out of order\n");
    // Only the latencies move; the states keep their slots.
    u32 lat[ACPI_PROCESSOR_MAX_POWER];
    unsigned int idx[ACPI_PROCESSOR_MAX_POWER], n = 0;
    for (unsigned int i = 1; i < ACPI_PROCESSOR_MAX_POWER && i <= max_cstate; i++)
      if (pr->power.states[i].valid) {
        idx[n] = i;
        lat[n++] = pr->power.latency[i];
      }
    for (unsigned int a = 1; a < n; a++)
      for (unsigned int b = a; b > 0 && lat[b - 1] > lat[b]; b--) {
        u32 x = lat[b];
        lat[b] = lat[b - 1];
        lat[b - 1] = x;
      }
    for (unsigned int k = 0; k < n; k++) pr->power.latency[idx[k]] = lat[k];
  }
  tick_broadcast_control(pr->power.timer_broadcast_on_state < ACPI_TIMER_BROADCAST_NEVER ? BC_ON : BC_OFF);
  return (int)working;
}

int acpi_processor_get_power_info(struct acpi_processor *pr) {
  memset(&pr->power, 0, sizeof(pr->power));
  pr->flags.has_cst = 0;
  pr->flags.power = 0;
  int result = -ENODEV;
  if (!nocst) {
    result = acpi_processor_evaluate_cst(pr->handle, (u32)pr->id, &pr->power);
    if (!result && !pr->power.count) result = -EFAULT;
    if (!result) pr->flags.has_cst = 1;
  }
  if (result == -ENODEV) {
    memset(&pr->power, 0, sizeof(pr->power));
    result = get_power_info_fadt(pr);
  }
  if (result) return result;
  struct acpi_processor_cx *c1 = &pr->power.states[1];
  if (!c1->valid) {
    c1->type = 1;
    c1->valid = 1;
    c1->entry_method = 2;
    c1->index = 1;
    strscpy(c1->desc, "ACPI HLT", sizeof(c1->desc));
  }
  pr->power.states[0].valid = 1;
  power_verify(pr);
  for (int i = 1; i < ACPI_PROCESSOR_MAX_POWER; i++) {
    if (pr->power.states[i].valid) {
      pr->power.count = i;
      pr->flags.power = 1;
    }
  }
  return 0;
}

// ---- entering a state ---------------------------------------------------------------------------------

static inline bool resched_pending(void) { return test_task_thread_flag(current_task, TIF_NEED_RESCHED); }

// The default halt with interrupts off again after it, unless a reschedule
// is already pending (it would be slept through until the next tick).
static void __cpuidle safe_halt(void) {
  if (resched_pending()) return;
  x86_default_idle();
  local_irq_disable();
}

static inline void flush_caches_for_c3(void) {
  // A hypervisor keeps the caches coherent for its guests.
  if (!boot_cpu_has(X86_FEATURE_HYPERVISOR)) asm volatile("wbinvd" ::: "memory");
}

void __cpuidle x86_acpi_idle_do_entry(struct acpi_processor_cx *cx) {
  if (cx->entry_method == 1) {
    acpi_processor_ffh_cstate_enter(cx);
  } else if (cx->entry_method == 2) {
    safe_halt();
  } else {
    // The port read enters the state; the PM timer read that follows
    // waits for the chipset to have stopped the clock (a hypervisor's
    // chipset needs no such wait).
    u32 v;
    acpi_os_read_port((unsigned long)cx->address, &v, 8);
    if (acpi_gbl_FADT.pm_timer_block && !boot_cpu_has(X86_FEATURE_HYPERVISOR))
      acpi_os_read_port(acpi_gbl_FADT.pm_timer_block, &v, 32);
  }
}

static struct acpi_processor_cx *cstate_of(int index) {
  return index >= 0 && index < CPUIDLE_STATE_MAX ? acpi_cstate[index] : nullptr;
}

// Processors in C3 with bus-master arbitration off.
static int c3_cpu_count;
static DEFINE_SPINLOCK(c3_lock);

// Bus-master activity since the last look: the ACPI status bit (cleared
// here), else the legacy chipset's bus-master status ports.
static bool __cpuidle bus_master_busy(void) {
  if (bm_check_disable) return false;
  u32 sts = 0;
  acpi_read_bit_register(ACPI_BITREG_BUS_MASTER_STATUS, &sts);
  if (sts) {
    acpi_write_bit_register(ACPI_BITREG_BUS_MASTER_STATUS, 1);
    return true;
  }
  if (acpi_processor_errata.piix4_bmisx) {
    u32 a = 0, b = 0;
    acpi_os_read_port(acpi_processor_errata.piix4_bmisx + 2, &a, 8);
    native_io_delay();
    acpi_os_read_port(acpi_processor_errata.piix4_bmisx + 10, &b, 8);
    native_io_delay();
    if ((a | b) & 1) return true;
  }
  return false;
}

int __cpuidle x86_acpi_idle_enter_bm(struct cpuidle_driver *drv, struct acpi_processor *pr,
                                     struct acpi_processor_cx *cx, int index) {
  if (!cx->bm_sts_skip && bus_master_busy()) {
    // Not C3 while a bus master is active: the safe state instead.
    struct acpi_processor_cx *safe = cstate_of(drv->safe_state_index);
    if (!safe) {
      safe_halt();
      return -EBUSY;
    }
    x86_acpi_idle_do_entry(safe);
    return drv->safe_state_index;
  }
  if (pr->flags.bm_control) {
    spin_lock(&c3_lock);
    // The first processor in C3 turns bus-master arbitration off.
    if (++c3_cpu_count == 1) acpi_write_bit_register(ACPI_BITREG_ARB_DISABLE, 1);
    spin_unlock(&c3_lock);
    x86_acpi_idle_do_entry(cx);
    spin_lock(&c3_lock);
    acpi_write_bit_register(ACPI_BITREG_ARB_DISABLE, 0);
    c3_cpu_count--;
    spin_unlock(&c3_lock);
  } else {
    x86_acpi_idle_do_entry(cx);
  }
  return index;
}

int __cpuidle x86_acpi_idle_enter(struct cpuidle_device *, struct cpuidle_driver *drv, int index) {
  struct acpi_processor_cx *cx = cstate_of(index);
  struct acpi_processor *pr = acpi_cstate_processor;
  if (!cx || !pr) return -EINVAL;
  if (cx->type == 3) {
    if (pr->flags.bm_check) return x86_acpi_idle_enter_bm(drv, pr, cx, index);
    flush_caches_for_c3();
  }
  x86_acpi_idle_do_entry(cx);
  return index;
}

int __cpuidle x86_acpi_idle_enter_s2idle(struct cpuidle_device *, struct cpuidle_driver *drv, int index) {
  struct acpi_processor_cx *cx = cstate_of(index);
  if (!cx) return 0;
  if (cx->type == 3) {
    struct acpi_processor *pr = acpi_cstate_processor;
    if (!pr) return 0;
    if (pr->flags.bm_check) {
      // No bus-master look while suspended to idle; the state's own flag
      // (from its probe) comes back afterwards.
      u8 skip = cx->bm_sts_skip;
      cx->bm_sts_skip = 1;
      x86_acpi_idle_enter_bm(drv, pr, cx, index);
      cx->bm_sts_skip = skip;
      return 0;
    }
    flush_caches_for_c3();
  }
  x86_acpi_idle_do_entry(cx);
  return 0;
}

static int acpi_idle_play_dead(struct cpuidle_device *, int index) {
  struct acpi_processor_cx *cx = acpi_cstate[index];
  for (;;) {
    if (cx && cx->entry_method == 0)
      inb((u16)cx->address);
    else
      asm volatile("cli; hlt" ::: "memory");
  }
}

// ---- the driver and the device ------------------------------------------------------------------------

static int setup_cpuidle_states(struct acpi_processor *pr) {
  struct cpuidle_driver *drv = &acpi_idle_driver;
  if (max_cstate == 0) max_cstate = 1;
  drv->safe_state_index = -1;
  for (int i = 0; i < CPUIDLE_STATE_MAX; i++) memset(&drv->states[i], 0, sizeof(drv->states[i]));
  cpuidle_poll_state_init(drv);
  int count = 1;
  for (unsigned int i = 1; i < ACPI_PROCESSOR_MAX_POWER && i <= max_cstate; i++) {
    struct acpi_processor_cx *cx = &pr->power.states[i];
    if (!cx->valid) continue;
    struct cpuidle_state *s = &drv->states[count];
    snprintf(s->name, CPUIDLE_NAME_LEN, "C%d", i);
    strscpy(s->desc, cx->desc, CPUIDLE_DESC_LEN);
    s->exit_latency = pr->power.latency[i];
    s->target_residency = pr->power.latency[i] * latency_factor;
    s->exit_latency_ns = (s64)s->exit_latency * 1000;
    s->target_residency_ns = (s64)s->target_residency * 1000;
    s->enter = x86_acpi_idle_enter;
    if (cx->type == 1 || cx->type == 2) {
      s->enter_dead = acpi_idle_play_dead;
      drv->safe_state_index = count;
    }
    if (cx->type != 1) s->enter_s2idle = x86_acpi_idle_enter_s2idle;
    count++;
    if (count == CPUIDLE_STATE_MAX) break;
  }
  drv->state_count = count;
  return count ? 0 : -EINVAL;
}

static int setup_cpuidle_cx(struct acpi_processor *pr, struct cpuidle_device *dev) {
  struct cpuidle_driver *drv = &acpi_idle_driver;
  if (!pr->flags.power_setup_done || !pr->flags.power) return -EINVAL;
  for (int i = 0; i < CPUIDLE_STATE_MAX; i++) acpi_cstate[i] = nullptr;
  acpi_cstate_processor = pr;
  int count = 1;
  for (unsigned int i = 1; i < ACPI_PROCESSOR_MAX_POWER && i <= max_cstate; i++) {
    struct acpi_processor_cx *cx = &pr->power.states[i];
    if (!cx->valid) continue;
    acpi_cstate[count] = cx;
    acpi_cstate_latency[count] = pr->power.latency[i];
    struct cpuidle_state *s = &drv->states[count];
    if ((int)i >= pr->power.timer_broadcast_on_state) s->flags |= CPUIDLE_FLAG_TIMER_STOP;
    if (cx->type == 3) {
      s->flags |= CPUIDLE_FLAG_TLB_FLUSHED;
      if (pr->flags.bm_check) s->flags |= 0x40;  // the RCU-idle flag
    }
    count++;
    if (count == CPUIDLE_STATE_MAX) break;
  }
  (void)dev;
  return count ? 0 : -EINVAL;
}

int acpi_processor_power_init(struct acpi_processor *pr) {
  if (boot_option_idle_override == IDLE_POLL || boot_option_idle_override == IDLE_HALT) return 0;
  first_run();
  if (!acpi_processor_get_power_info(pr)) pr->flags.power_setup_done = 1;
  if (!pr->flags.power) return 0;
  if (!acpi_processor_registered) {
    acpi_idle_driver.name = "acpi_idle";
    int ret = setup_cpuidle_states(pr);
    if (!ret) ret = setup_cpuidle_cx(pr, &acpi_cpuidle_device);
    if (!ret) ret = cpuidle_register_driver(&acpi_idle_driver);
    if (ret) return ret;
  }
  struct cpuidle_device *dev = &acpi_cpuidle_device;
  memset(dev, 0, sizeof(*dev));
  dev->cpu = (unsigned int)pr->id;
  setup_cpuidle_cx(pr, dev);
  int ret = cpuidle_register_device(dev);
  if (ret) {
    if (!acpi_processor_registered) cpuidle_unregister_driver(&acpi_idle_driver);
    return ret;
  }
  acpi_processor_registered++;
  return 0;
}

int acpi_processor_power_exit(struct acpi_processor *pr) {
  if (!pr->flags.power_setup_done) return 0;
  if (pr->flags.power && acpi_processor_registered) {
    cpuidle_unregister_device(&acpi_cpuidle_device);
    if (acpi_cstate_processor == pr) acpi_cstate_processor = nullptr;
    if (!--acpi_processor_registered) cpuidle_unregister_driver(&acpi_idle_driver);
  }
  pr->flags.power_setup_done = 0;
  return 0;
}

int acpi_processor_hotplug(struct acpi_processor *pr) {
  if (!pr->flags.power_setup_done) return -ENODEV;
  struct cpuidle_device *dev = &acpi_cpuidle_device;
  cpuidle_pause_and_lock();
  cpuidle_disable_device(dev);
  int ret = acpi_processor_get_power_info(pr);
  if (!ret && pr->flags.power) {
    setup_cpuidle_cx(pr, dev);
    ret = cpuidle_enable_device(dev);
  }
  cpuidle_resume_and_unlock();
  return ret;
}

int acpi_processor_power_state_has_changed(struct acpi_processor *pr) {
  if (!pr->flags.power_setup_done) return -ENODEV;
  if (pr->id != 0 || cpuidle_get_driver() != &acpi_idle_driver) return 0;
  struct cpuidle_device *dev = &acpi_cpuidle_device;
  cpuidle_pause_and_lock();
  cpuidle_disable_device(dev);
  acpi_processor_get_power_info(pr);
  setup_cpuidle_states(pr);
  // Then each set-up processor (this one) reads its own table for its
  // device.
  acpi_processor_get_power_info(pr);
  if (pr->flags.power) {
    setup_cpuidle_cx(pr, dev);
    cpuidle_enable_device(dev);
  }
  cpuidle_resume_and_unlock();
  return 0;
}
