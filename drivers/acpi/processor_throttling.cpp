// Processor throttling (T-states): the description from _PTC, _TSS, _TPC
// and _TSD, or the FADT's duty-cycle field in P_CNT, the current state,
// the platform limit and the floors the cooling device and the user set.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_processor.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/errno.h"
#include "nolvo/iomap.h"
#include "nolvo/ioport.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/cpufeatures.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/processor.h"

#define MODULE_PARAM_PREFIX "processor."

int ignore_tpc;
module_param(ignore_tpc, int, 0644);

#define MSR_IA32_THERM_CONTROL 0x19a
#define ACPI_ADR_SPACE_SYSTEM_IO 1
#define ACPI_ADR_SPACE_FIXED_HARDWARE 0x7f

static bool cpu_online0(struct acpi_processor *pr) { return pr->id == 0; }

// ---- registers ------------------------------------------------------------------------------------

static u32 port_read(u64 address, unsigned int bits) {
  unsigned int bytes = bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
  void *p = ioport_map((unsigned long)address, bytes);
  u32 v = bytes == 1 ? ioread8(p) : bytes == 2 ? ioread16(p) : ioread32(p);
  ioport_unmap(p);
  return v;
}

static void port_write(u64 address, unsigned int bits, u32 value) {
  unsigned int bytes = bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
  void *p = ioport_map((unsigned long)address, bytes);
  if (bytes == 1)
    iowrite8((u8)value, p);
  else if (bytes == 2)
    iowrite16((u16)value, p);
  else
    iowrite32(value, p);
  ioport_unmap(p);
}

static bool msr_allowed(void) {
  return boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_has(X86_FEATURE_ACPI);
}

static int read_throttling_status(struct acpi_processor *pr, u64 *value) {
  const struct acpi_pct_register *r = &pr->throttling.status_register;
  unsigned int width = r->bit_width, offset = r->bit_offset;
  switch (r->space_id) {
  case ACPI_ADR_SPACE_SYSTEM_IO: {
    u32 v = port_read(r->address, width + offset);
    u64 mask = width >= 32 ? 0xFFFFFFFFull : ((1ull << width) - 1);
    *value = (v >> offset) & mask;
    return 0;
  }
  case ACPI_ADR_SPACE_FIXED_HARDWARE:
    if (!msr_allowed()) {
      pr_err("ACPI: HARDWARE addr space,NOT supported yet\n");
      return -1;
    }
    return msr_read_safe(MSR_IA32_THERM_CONTROL, value) ? -1 : 0;
  default:
    pr_err("ACPI: Unknown addr space %d\n", r->space_id);
    return -1;
  }
}

static int write_throttling_state(struct acpi_processor *pr, u64 value) {
  const struct acpi_pct_register *r = &pr->throttling.control_register;
  unsigned int width = r->bit_width, offset = r->bit_offset;
  switch (r->space_id) {
  case ACPI_ADR_SPACE_SYSTEM_IO: {
    u64 mask = width >= 32 ? 0xFFFFFFFFull : ((1ull << width) - 1);
    port_write(r->address, width + offset, (u32)((value & mask) << offset));
    return 0;
  }
  case ACPI_ADR_SPACE_FIXED_HARDWARE:
    if (!msr_allowed()) {
      pr_err("ACPI: HARDWARE addr space,NOT supported yet\n");
      return -1;
    }
    return msr_write_safe(MSR_IA32_THERM_CONTROL, &value) ? -1 : 0;
  default:
    pr_err("ACPI: Unknown addr space %d\n", r->space_id);
    return -1;
  }
}

// ---- the ACPI method ------------------------------------------------------------------------------

static int get_throttling_ptc(struct acpi_processor *pr) {
  if (!pr->flags.throttling) return -ENODEV;
  pr->throttling.state = 0;
  u64 value = 0;
  if (read_throttling_status(pr, &value)) return -1;
  for (unsigned int i = 0; i < pr->throttling.state_count; i++) {
    if (pr->throttling.states_tss[i].status == value) {
      pr->throttling.state = i;
      return 0;
    }
  }
  // No state matches: start from T0.
  int ret = pr->throttling.acpi_processor_set_throttling(pr, 0, true);
  pr->throttling.state = 0;
  return ret;
}

static int set_throttling_ptc(struct acpi_processor *pr, int state, bool force) {
  if (state < 0 || (unsigned int)state > pr->throttling.state_count - 1) return -EINVAL;
  if (!pr->flags.throttling) return -ENODEV;
  if (!force && (unsigned int)state == pr->throttling.state) return 0;
  if (state < pr->throttling_platform_limit) return -EPERM;
  if (write_throttling_state(pr, pr->throttling.states_tss[state].control)) return -EFAULT;
  pr->throttling.state = (unsigned int)state;
  return 0;
}

// ---- the FADT method ------------------------------------------------------------------------------

static int get_throttling_fadt(struct acpi_processor *pr) {
  if (!pr->flags.throttling) return -ENODEV;
  struct acpi_processor_throttling *t = &pr->throttling;
  // The ports stay claimed once taken; a failed claim does not stop the
  // read.
  request_region(t->address, 6, "ACPI CPU throttle");
  unsigned long flags;
  local_irq_save(flags);
  u32 value = port_read(t->address, 32);
  unsigned int duty_mask = t->state_count - 1;
  unsigned int state = 0;
  if ((value & 0x10) && ((value >> t->duty_offset) & duty_mask))
    state = t->state_count - ((value >> t->duty_offset) & duty_mask);
  t->state = state;
  local_irq_restore(flags);
  return 0;
}

static int set_throttling_fadt(struct acpi_processor *pr, int state, bool force) {
  struct acpi_processor_throttling *t = &pr->throttling;
  if (state < 0 || (unsigned int)state > t->state_count - 1) return -EINVAL;
  if (!pr->flags.throttling) return -ENODEV;
  if (!force && (unsigned int)state == t->state) return 0;
  if (state < pr->throttling_platform_limit) return -EPERM;
  unsigned long flags;
  local_irq_save(flags);
  u32 value = port_read(t->address, 32);
  if (value & 0x10) {
    value &= ~0x10u;
    port_write(t->address, 32, value);
  }
  if (state) {
    u32 duty_mask = (t->state_count - 1) << t->duty_offset;
    value = (value & ~duty_mask) | ((t->state_count - (u32)state) << t->duty_offset);
    port_write(t->address, 32, value);
    value |= 0x10;
    port_write(t->address, 32, value);
  }
  t->state = (unsigned int)state;
  local_irq_restore(flags);
  return 0;
}

// ---- reading the description ----------------------------------------------------------------------

static int get_register(union acpi_object *obj, struct acpi_pct_register *out) {
  if (obj->type != ACPI_TYPE_BUFFER || obj->buffer.length < sizeof(*out)) return -EFAULT;
  memcpy(out, obj->buffer.pointer, sizeof(*out));
  return 0;
}

static int get_ptc(struct acpi_processor *pr) {
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status status = acpi_evaluate_object(pr->handle, "_PTC", nullptr, &b);
  if (ACPI_FAILURE(status)) {
    if (status != AE_NOT_FOUND) acpi_processor_exception(status, "Evaluating _PTC");
    return -ENODEV;
  }
  union acpi_object *ptc = (union acpi_object *)b.pointer;
  int result = 0;
  if (!ptc || ptc->type != ACPI_TYPE_PACKAGE || ptc->package.count != 2) {
    pr_err("ACPI: Invalid _PTC data\n");
    result = -EFAULT;
  } else if (get_register(&ptc->package.elements[0], &pr->throttling.control_register)) {
    pr_err("ACPI: Invalid _PTC data (control_register)\n");
    result = -EFAULT;
  } else if (get_register(&ptc->package.elements[1], &pr->throttling.status_register)) {
    pr_err("ACPI: Invalid _PTC data (status_register)\n");
    result = -EFAULT;
  } else if (pr->throttling.control_register.bit_width + pr->throttling.control_register.bit_offset > 32) {
    pr_err("ACPI: Invalid _PTC control register\n");
    result = -EFAULT;
  } else if (pr->throttling.status_register.bit_width + pr->throttling.status_register.bit_offset > 32) {
    pr_err("ACPI: Invalid _PTC status register\n");
    result = -EFAULT;
  }
  kfree(b.pointer);
  return result;
}

static int get_tss(struct acpi_processor *pr) {
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status status = acpi_evaluate_object(pr->handle, "_TSS", nullptr, &b);
  if (ACPI_FAILURE(status)) {
    if (status != AE_NOT_FOUND) acpi_processor_exception(status, "Evaluating _TSS");
    return -ENODEV;
  }
  union acpi_object *tss = (union acpi_object *)b.pointer;
  int result = 0;
  // An empty table has no T0 to run at: it is as unusable as a bad one.
  if (!tss || tss->type != ACPI_TYPE_PACKAGE || !tss->package.count) {
    pr_err("ACPI: Invalid _TSS data\n");
    kfree(b.pointer);
    return -EFAULT;
  }
  kfree(pr->throttling.states_tss);
  pr->throttling.state_count = tss->package.count;
  pr->throttling.states_tss = (struct acpi_processor_tx_tss *)kcalloc(
      tss->package.count ? tss->package.count : 1, sizeof(struct acpi_processor_tx_tss), GFP_KERNEL);
  if (!pr->throttling.states_tss) {
    pr->throttling.state_count = 0;
    kfree(b.pointer);
    return -ENOMEM;
  }
  for (u32 i = 0; i < pr->throttling.state_count; i++) {
    struct acpi_processor_tx_tss *tx = &pr->throttling.states_tss[i];
    struct acpi_buffer format = {sizeof("NNNNN"), (void *)"NNNNN"};
    struct acpi_buffer state = {sizeof(*tx), tx};
    status = acpi_extract_package(&tss->package.elements[i], &format, &state);
    if (ACPI_FAILURE(status)) {
      acpi_processor_exception(status, "Invalid _TSS data");
      result = -EFAULT;
      break;
    }
    if (!tx->freqpercentage) {
      pr_err("ACPI: Invalid _TSS data: freq is zero\n");
      result = -EFAULT;
      break;
    }
  }
  if (result) {
    kfree(pr->throttling.states_tss);
    pr->throttling.states_tss = nullptr;
    pr->throttling.state_count = 0;
  }
  kfree(b.pointer);
  return result;
}

static int get_tsd(struct acpi_processor *pr) {
  struct acpi_processor_throttling *t = &pr->throttling;
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status status = acpi_evaluate_object(pr->handle, "_TSD", nullptr, &b);
  int result = 0;
  if (ACPI_FAILURE(status)) {
    if (status != AE_NOT_FOUND) acpi_processor_exception(status, "Evaluating _TSD");
    result = -ENODEV;
  } else {
    union acpi_object *tsd = (union acpi_object *)b.pointer;
    struct acpi_buffer format = {sizeof("NNNNN"), (void *)"NNNNN"};
    struct acpi_buffer state = {sizeof(t->domain_info), &t->domain_info};
    if (!tsd || tsd->type != ACPI_TYPE_PACKAGE || tsd->package.count != 1) {
      pr_err("ACPI: Invalid _TSD data\n");
      result = -EFAULT;
    } else if (ACPI_FAILURE(acpi_extract_package(&tsd->package.elements[0], &format, &state))) {
      pr_err("ACPI: Invalid _TSD data\n");
      result = -EFAULT;
    } else if (t->domain_info.num_entries != 5) {
      pr_err("ACPI: Unknown _TSD:num_entries\n");
      result = -EFAULT;
    } else if (t->domain_info.revision != 0) {
      pr_err("ACPI: Unknown _TSD:revision\n");
      result = -EFAULT;
    }
  }
  kfree(b.pointer);
  if (result) {
    t->tsd_valid_flag = 0;
    t->shared_cpu_map = 1ul << pr->id;
    t->shared_type = DOMAIN_COORD_TYPE_SW_ALL;
    return result;
  }
  t->tsd_valid_flag = 1;
  u64 type = t->domain_info.coord_type;
  if (type == DOMAIN_COORD_TYPE_SW_ALL || type == DOMAIN_COORD_TYPE_SW_ANY || type == DOMAIN_COORD_TYPE_HW_ALL) {
    t->shared_type = (unsigned int)type;
  } else {
    t->tsd_valid_flag = 0;
    t->shared_type = DOMAIN_COORD_TYPE_SW_ALL;
  }
  return 0;
}

static int get_platform_limit(struct acpi_processor *pr) {
  if (ignore_tpc) {
    pr->throttling_platform_limit = 0;
    return 0;
  }
  u64 tpc = 0;
  acpi_status status = acpi_evaluate_integer(pr->handle, "_TPC", nullptr, &tpc);
  if (ACPI_FAILURE(status)) {
    if (status != AE_NOT_FOUND) acpi_processor_exception(status, "Evaluating _TPC");
    return -ENODEV;
  }
  pr->throttling_platform_limit = (int)tpc;
  return 0;
}

static int get_throttling_fadt_info(struct acpi_processor *pr) {
  struct acpi_processor_throttling *t = &pr->throttling;
  // Without a usable duty-cycle field the processor has no T-states, even
  // where _TSS listed some for the ACPI method it could not use.
  if (!t->address || !t->duty_width) {
    t->state_count = 0;
    return -EINVAL;
  }
  if (t->duty_offset + t->duty_width > 4) {
    pr_warn("ACPI: duty_cycle spans bit 4\n");
    t->state_count = 0;
    return -EINVAL;
  }
  t->state_count = 1u << t->duty_width;
  if (t->state_count > ACPI_PROCESSOR_MAX_THROTTLING) t->state_count = ACPI_PROCESSOR_MAX_THROTTLING;
  unsigned int step = 1000 / t->state_count;
  for (unsigned int i = 0; i < t->state_count; i++) {
    t->states[i].performance = (u16)(1000 - step * i);
    t->states[i].power = (u16)(1000 - step * i);
  }
  return 0;
}

int acpi_processor_get_throttling_info(struct acpi_processor *pr) {
  struct acpi_processor_throttling *t = &pr->throttling;
  t->address = pr->throttling_address;
  t->duty_offset = pr->duty_offset;
  t->duty_width = pr->duty_width;
  if (!get_ptc(pr) && !get_tss(pr) && !get_platform_limit(pr)) {
    t->acpi_processor_get_throttling = get_throttling_ptc;
    t->acpi_processor_set_throttling = set_throttling_ptc;
  } else {
    t->acpi_processor_get_throttling = get_throttling_fadt;
    t->acpi_processor_set_throttling = set_throttling_fadt;
    if (get_throttling_fadt_info(pr)) return 0;
  }
  get_tsd(pr);
  if (acpi_processor_errata.piix4_throttle) return 0;
  pr->flags.throttling = 1;
  int result = t->acpi_processor_get_throttling(pr);
  if (!result && t->state) result = acpi_processor_set_throttling(pr, 0, false);
  if (result) pr->flags.throttling = 0;
  return result;
}

int acpi_processor_get_throttling(struct acpi_processor *pr) {
  if (!pr || !pr->flags.throttling) return -ENODEV;
  if (!cpu_online0(pr)) return -ENODEV;
  return pr->throttling.acpi_processor_get_throttling(pr);
}

int acpi_processor_set_throttling(struct acpi_processor *pr, int state, bool force) {
  if (!pr) return -EINVAL;
  struct acpi_processor_throttling *t = &pr->throttling;
  if (state < 0 || (unsigned int)state > t->state_count - 1) return -EINVAL;
  if (!pr->flags.throttling || !cpu_online0(pr)) return -ENODEV;
  int target = state;
  if (pr->limit.thermal_tx > target) target = pr->limit.thermal_tx;
  if (pr->limit.user_tx > target) target = pr->limit.user_tx;
  if (pr->throttling_platform_limit > target) target = pr->throttling_platform_limit;
  if ((unsigned int)target >= t->state_count) {
    pr_warn("Exceed the limit of T-state \n");
    target = (int)t->state_count - 1;
  }
  // One CPU: the shared mask holds only this processor.
  int ret = t->acpi_processor_set_throttling(pr, target, force);
  if (!ret) t->state = (unsigned int)target;
  return ret;
}

int acpi_processor_tstate_has_changed(struct acpi_processor *pr) {
  if (ignore_tpc) return 0;
  if (get_platform_limit(pr)) return -ENODEV;
  int limit = pr->throttling_platform_limit;
  if (limit < 0 || (unsigned int)limit >= pr->throttling.state_count) return -EINVAL;
  int current_state = (int)pr->throttling.state, target;
  if (current_state > limit) {
    target = limit;
    if (pr->limit.thermal_tx > target) target = pr->limit.thermal_tx;
    if (pr->limit.user_tx > target) target = pr->limit.user_tx;
  } else if (current_state == limit) {
    return 0;
  } else {
    target = limit;
  }
  return acpi_processor_set_throttling(pr, target, false);
}

void acpi_processor_reevaluate_tstate(struct acpi_processor *pr, bool is_dead) {
  if (is_dead) {
    pr->flags.throttling = 0;
    return;
  }
  if (!pr->throttling.state_count) {
    pr->flags.throttling = 0;
    return;
  }
  pr->flags.throttling = 1;
  int result = pr->throttling.acpi_processor_get_throttling(pr);
  if (!result && pr->throttling.state) result = acpi_processor_set_throttling(pr, 0, false);
  if (result) pr->flags.throttling = 0;
}

void acpi_processor_throttling_init(void) {
  struct acpi_processor *pr = acpi_processor_of_cpu(0);
  if (!pr) return;
  struct acpi_processor_throttling *t = &pr->throttling;
  if (!t->tsd_valid_flag) t->shared_type = DOMAIN_COORD_TYPE_SW_ALL;
  t->shared_cpu_map = 1ul << pr->id;
}
