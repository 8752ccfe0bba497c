// Processor performance states (P-states) for the cpufreq drivers: the
// record a driver registers is filled from _PCT, _PSS and _PSD; _PPC, the
// platform's limit, becomes a maximum-frequency request on the CPU's
// policy; and the SMM hand-over of P-state control goes through the FADT's
// SMI command port once.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_processor.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/cpufreq.h"
#include "nolvo/errno.h"
#include "nolvo/module.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/cpufeatures.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/processor.h"

#define MODULE_PARAM_PREFIX "processor."

// -1: not decided yet (the processor driver sets 0 once cpufreq is ready),
// 0: honour _PPC, 1: ignore it.
int ignore_ppc = -1;
module_param(ignore_ppc, int, 0644);

static DEFINE_MUTEX(performance_mutex);
static bool acpi_processor_ppc_in_use;

int acpi_processor_ppc_read(struct acpi_processor *pr) {
  u64 ppc = 0;
  acpi_status status = acpi_evaluate_integer(pr->handle, "_PPC", nullptr, &ppc);
  if (status != AE_NOT_FOUND) acpi_processor_ppc_in_use = true;
  if (ACPI_FAILURE(status) && status != AE_NOT_FOUND) {
    acpi_processor_exception(status, "Evaluating _PPC");
    return -ENODEV;
  }
  if (status == AE_NOT_FOUND) ppc = 0;
  pr->performance_platform_limit = (int)ppc;
  if (pr->performance && ppc < pr->performance->state_count && pr->perflib_req.qos) {
    unsigned int qos_value = (unsigned int)(pr->performance->states[ppc].core_frequency * 1000);
    int ret = freq_qos_update_request(&pr->perflib_req, (s32)qos_value);
    if (ret < 0) pr_warn("Failed to update perflib freq constraint: CPU%d (%d)\n", pr->id, ret);
  }
  return 0;
}

#define ACPI_PROCESSOR_NOTIFY_PERFORMANCE 0x80
#define ACPI_OST_SC_SUCCESS 0
#define ACPI_OST_SC_UNSUPPORTED 1

void acpi_processor_ppc_has_changed(struct acpi_processor *pr, int event_flag) {
  if (ignore_ppc || !pr->performance) {
    if (event_flag) acpi_evaluate_ost(pr->handle, ACPI_PROCESSOR_NOTIFY_PERFORMANCE, ACPI_OST_SC_UNSUPPORTED, nullptr);
    return;
  }
  int ret = acpi_processor_ppc_read(pr);
  if (event_flag)
    acpi_evaluate_ost(pr->handle, ACPI_PROCESSOR_NOTIFY_PERFORMANCE,
                      ret < 0 ? ACPI_OST_SC_UNSUPPORTED : ACPI_OST_SC_SUCCESS, nullptr);
  if (ret >= 0) cpufreq_update_limits((unsigned int)pr->id);
}

int acpi_processor_get_bios_limit(int cpu, unsigned int *limit) {
  struct acpi_processor *pr = cpu == 0 ? acpi_processor_of_cpu(0) : nullptr;
  if (!pr || !pr->performance || !pr->performance->state_count) return -ENODEV;
  // A limit the table does not have (_PPC at or past the state count) is no limit.
  if (pr->performance_platform_limit < 0 ||
      (unsigned int)pr->performance_platform_limit >= pr->performance->state_count)
    return -ENODEV;
  *limit = (unsigned int)(pr->performance->states[pr->performance_platform_limit].core_frequency * 1000);
  return 0;
}

void acpi_processor_ppc_init(struct cpufreq_policy *policy) {
  struct acpi_processor *pr = acpi_processor_of_cpu(policy->cpu);
  if (!pr) return;
  int ret = freq_qos_add_request(&policy->constraints, &pr->perflib_req, FREQ_QOS_MAX, 0x7FFFFFFF);
  if (ret < 0) pr_err("Failed to add freq constraint for CPU%d (%d)\n", pr->id, ret);
}

void acpi_processor_ppc_exit(struct cpufreq_policy *policy) {
  struct acpi_processor *pr = acpi_processor_of_cpu(policy->cpu);
  if (pr && pr->perflib_req.qos) freq_qos_remove_request(&pr->perflib_req);
}

static int get_register(union acpi_object *obj, struct acpi_pct_register *out) {
  if (obj->type != ACPI_TYPE_BUFFER || obj->buffer.length < sizeof(*out)) return -EFAULT;
  memcpy(out, obj->buffer.pointer, sizeof(*out));
  return 0;
}

static int get_pct(struct acpi_processor *pr) {
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status status = acpi_evaluate_object(pr->handle, "_PCT", nullptr, &b);
  if (ACPI_FAILURE(status)) {
    acpi_processor_exception(status, "Evaluating _PCT");
    return -ENODEV;
  }
  union acpi_object *pct = (union acpi_object *)b.pointer;
  int result = 0;
  if (!pct || pct->type != ACPI_TYPE_PACKAGE || pct->package.count != 2) {
    pr_err("ACPI: Invalid _PCT data\n");
    result = -EFAULT;
  } else if (get_register(&pct->package.elements[0], &pr->performance->control_register)) {
    pr_err("ACPI: Invalid _PCT data (control_register)\n");
    result = -EFAULT;
  } else if (get_register(&pct->package.elements[1], &pr->performance->status_register)) {
    pr_err("ACPI: Invalid _PCT data (status_register)\n");
    result = -EFAULT;
  }
  kfree(b.pointer);
  return result;
}

// Family 0x10 (models below 10) and 0x11 AMD processors: the frequency
// comes from the P-state's MSR.
static void amd_fixup_frequency(struct acpi_processor_px *px, int i) {
  const struct cpu_data *c = &boot_cpu_data;
  if (c->x86_vendor != X86_VENDOR_AMD) return;
  if (!((c->x86 == 0x10 && c->x86_model < 10) || c->x86 == 0x11)) return;
  u64 v;
  if (msr_read_safe(0xC0010064u + (u32)(px->control & 7), &v)) return;
  (void)i;
  if (!(v >> 63)) return;
  u32 fid = (u32)(v & 0x3f), did = (u32)((v >> 6) & 7);
  px->core_frequency = c->x86 == 0x10 ? (100u * (fid + 0x10)) >> did : (100u * (fid + 8)) >> did;
}

static int get_pss(struct acpi_processor *pr) {
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status status = acpi_evaluate_object(pr->handle, "_PSS", nullptr, &b);
  if (ACPI_FAILURE(status)) {
    acpi_processor_exception(status, "Evaluating _PSS");
    return -ENODEV;
  }
  union acpi_object *pss = (union acpi_object *)b.pointer;
  int result = 0;
  if (!pss || pss->type != ACPI_TYPE_PACKAGE) {
    pr_err("ACPI: Invalid _PSS data\n");
    kfree(b.pointer);
    return -EFAULT;
  }
  struct acpi_processor_performance *perf = pr->performance;
  kfree(perf->states);
  perf->state_count = pss->package.count;
  perf->states = (struct acpi_processor_px *)kcalloc(pss->package.count ? pss->package.count : 1,
                                                      sizeof(struct acpi_processor_px), GFP_KERNEL);
  if (!perf->states) {
    perf->state_count = 0;
    kfree(b.pointer);
    return -ENOMEM;
  }
  int last_invalid = -1;
  for (u32 i = 0; i < perf->state_count; i++) {
    struct acpi_processor_px *px = &perf->states[i];
    struct acpi_buffer format = {sizeof("NNNNNN"), (void *)"NNNNNN"};
    struct acpi_buffer state = {sizeof(*px), px};
    status = acpi_extract_package(&pss->package.elements[i], &format, &state);
    if (ACPI_FAILURE(status)) {
      acpi_processor_exception(status, "Invalid _PSS data");
      result = -EFAULT;
      kfree(perf->states);
      perf->states = nullptr;
      perf->state_count = 0;
      goto end;
    }
    amd_fixup_frequency(px, (int)i);
    if (!px->core_frequency || px->core_frequency * 1000 != (u64)(u32)(px->core_frequency * 1000)) {
      pr_err("[Firmware Bug]: ACPI: Invalid BIOS _PSS frequency found for processor %d: 0x%llx MHz\n", pr->id,
             (unsigned long long)px->core_frequency);
      if (last_invalid == -1) last_invalid = (int)i;
    } else if (last_invalid != -1) {
      // Valid states move down over the invalid ones, in order.
      memcpy(&perf->states[last_invalid], px, sizeof(*px));
      ++last_invalid;
    }
  }
  if (last_invalid == 0) {
    pr_err("[Firmware Bug]: ACPI: No valid BIOS _PSS frequency found for processor %d\n", pr->id);
    result = -EFAULT;
    kfree(perf->states);
    perf->states = nullptr;
    perf->state_count = 0;
  }
  if (last_invalid > 0) perf->state_count = (unsigned int)last_invalid;
end:
  kfree(b.pointer);
  return result;
}

int acpi_processor_get_performance_info(struct acpi_processor *pr) {
  if (!pr || !pr->performance || !pr->handle) return -EINVAL;
  if (!acpi_has_method(pr->handle, "_PCT")) return -ENODEV;
  int result = get_pct(pr);
  if (result) goto update_bios;
  result = get_pss(pr);
  if (result) goto update_bios;
  if (ignore_ppc != 1) result = acpi_processor_ppc_read(pr);
  return result;
update_bios:
  if (acpi_has_method(pr->handle, "_PPC") && boot_cpu_has(X86_FEATURE_EST))
    pr_warn("[Firmware Bug]: BIOS needs update for CPU frequency support\n");
  return result;
}

static int smm_done;

int acpi_processor_notify_smm(struct module *calling_module) {
  if (!acpi_processor_cpufreq_init) return -EBUSY;
  if (!try_module_get(calling_module)) return -EINVAL;
  if (smm_done > 0) {
    module_put(calling_module);
    return 0;
  }
  if (smm_done < 0) {
    module_put(calling_module);
    return smm_done;
  }
  smm_done = -EIO;
  if (!acpi_gbl_FADT.smi_command || !acpi_gbl_FADT.pstate_control) {
    module_put(calling_module);
    return 0;
  }
  acpi_status status = acpi_os_write_port(acpi_gbl_FADT.smi_command, acpi_gbl_FADT.pstate_control, 8);
  if (ACPI_FAILURE(status)) {
    pr_err("ACPI Exception: %s, Failed to write pstate_control [0x%x] to smi_command [0x%x]\n",
           acpi_format_exception(status), acpi_gbl_FADT.pstate_control, acpi_gbl_FADT.smi_command);
    module_put(calling_module);
    return -EIO;
  }
  smm_done = 1;
  // While _PPC may change the driver stays loaded.
  if (!acpi_processor_ppc_in_use) module_put(calling_module);
  return 0;
}

acpi_status acpi_processor_get_psd(acpi_handle handle, struct acpi_tsd_package *pdomain) {
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status status = acpi_evaluate_object(handle, "_PSD", nullptr, &b);
  if (ACPI_FAILURE(status)) return status;
  union acpi_object *psd = (union acpi_object *)b.pointer;
  struct acpi_buffer format = {sizeof("NNNNN"), (void *)"NNNNN"};
  struct acpi_buffer state = {sizeof(*pdomain), pdomain};
  if (!psd || psd->type != ACPI_TYPE_PACKAGE || psd->package.count != 1 ||
      ACPI_FAILURE(acpi_extract_package(&psd->package.elements[0], &format, &state))) {
    pr_err("ACPI: Invalid _PSD data\n");
    status = AE_ERROR;
  } else if (pdomain->num_entries != 5) {
    pr_err("ACPI: Unknown _PSD:num_entries\n");
    status = AE_ERROR;
  } else if (pdomain->revision != 0) {
    pr_err("ACPI: Unknown _PSD:revision\n");
    status = AE_ERROR;
  } else if (pdomain->coord_type != DOMAIN_COORD_TYPE_SW_ALL && pdomain->coord_type != DOMAIN_COORD_TYPE_SW_ANY &&
             pdomain->coord_type != DOMAIN_COORD_TYPE_HW_ALL) {
    pr_err("ACPI: Invalid _PSD:coord_type\n");
    status = AE_ERROR;
  }
  kfree(b.pointer);
  return status;
}

int acpi_processor_preregister_performance(struct acpi_processor_performance **performance) {
  struct acpi_processor *pr = acpi_processor_of_cpu(0);
  int retval = 0;
  mutex_lock(&performance_mutex);
  if (!pr) goto out;
  if (pr->performance) {
    retval = -EBUSY;
    goto out;
  }
  if (!performance || !performance[0]) {
    retval = -EINVAL;
    goto out;
  }
  pr->performance = performance[0];
  if (ACPI_FAILURE(acpi_processor_get_psd(pr->handle, &pr->performance->domain_info))) {
    pr->performance->shared_cpu_map = 1ul << pr->id;
    pr->performance->shared_type = CPUFREQ_SHARED_TYPE_ALL;
    retval = -EINVAL;
  } else {
    pr->performance->shared_cpu_map = 1ul << pr->id;
    if (pr->performance->domain_info.num_processors > 1) {
      u64 type = pr->performance->domain_info.coord_type;
      pr->performance->shared_type = type == DOMAIN_COORD_TYPE_SW_ALL   ? CPUFREQ_SHARED_TYPE_ALL
                                     : type == DOMAIN_COORD_TYPE_HW_ALL ? CPUFREQ_SHARED_TYPE_HW
                                                                        : CPUFREQ_SHARED_TYPE_ANY;
    }
  }
  pr->performance = nullptr;  // registration attaches it for good
out:
  mutex_unlock(&performance_mutex);
  return retval;
}

int acpi_processor_register_performance(struct acpi_processor_performance *performance, unsigned int cpu) {
  if (!acpi_processor_cpufreq_init) return -EINVAL;
  mutex_lock(&performance_mutex);
  struct acpi_processor *pr = acpi_processor_of_cpu(cpu);
  int ret = 0;
  if (!pr) {
    ret = -ENODEV;
  } else if (pr->performance) {
    ret = -EBUSY;
  } else {
    pr->performance = performance;
    if (acpi_processor_get_performance_info(pr)) {
      pr->performance = nullptr;
      ret = -EIO;
    }
  }
  mutex_unlock(&performance_mutex);
  return ret;
}

void acpi_processor_unregister_performance(unsigned int cpu) {
  mutex_lock(&performance_mutex);
  struct acpi_processor *pr = acpi_processor_of_cpu(cpu);
  if (pr) {
    if (pr->performance) {
      kfree(pr->performance->states);
      pr->performance->states = nullptr;
    }
    pr->performance = nullptr;
  }
  mutex_unlock(&performance_mutex);
}
