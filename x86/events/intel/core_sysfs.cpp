// The Intel core PMU's sysfs files: the extra formats, the event aliases, "caps/pmu_name", "caps/branches",
// "freeze_on_smi" and "allow_tsx_force_abort".
#include "intel_core.h"

#include "../pmu_internal.h"
#include "nolvo/errno.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mutex.h"
#include "nolvo/smp.h"
#include "nolvo/sysfs.h"

namespace {


X86_FORMAT_ATTR(f_offcore_rsp, "offcore_rsp", "config1:0-63");
X86_FORMAT_ATTR(f_ldlat, "ldlat", "config1:0-15");
X86_FORMAT_ATTR(f_frontend, "frontend", "config1:0-23");
X86_FORMAT_ATTR(f_in_tx, "in_tx", "config:32");
X86_FORMAT_ATTR(f_in_tx_cp, "in_tx_cp", "config:33");

struct sysfs_attribute *extra_format_attrs[] = {
    &f_offcore_rsp.attr.attr, &f_ldlat.attr.attr, &f_frontend.attr.attr, &f_in_tx.attr.attr,
    &f_in_tx_cp.attr.attr, nullptr,
};

u16 extra_format_visible(struct kobject *, struct sysfs_attribute *attr, int) {
  if (x86_pmu_desc.version < 2) return 0;
  unsigned set = intel_format_set();
  if (attr == &f_offcore_rsp.attr.attr || attr == &f_ldlat.attr.attr) return attr->mode;
  if (attr == &f_frontend.attr.attr) return (set & INTEL_FORMAT_FRONTEND) ? attr->mode : 0;
  return (set & INTEL_FORMAT_TSX) ? attr->mode : 0;
}

const struct sysfs_attribute_group extra_format_group = {"format", extra_format_visible, nullptr, extra_format_attrs,
                                                         nullptr};

// ---- event aliases ----------------------------------------------------------------

#define ALIAS(var, aname, text) \
  struct perf_pmu_events_attr var = {{{aname, 0444}, perf_event_sysfs_show, nullptr}, 0, text}

ALIAS(tx_start, "tx-start", "event=0xc9,umask=0x1");
ALIAS(tx_commit, "tx-commit", "event=0xc9,umask=0x2");
ALIAS(tx_abort, "tx-abort", "event=0xc9,umask=0x4");
ALIAS(tx_capacity, "tx-capacity", "event=0x54,umask=0x2");
ALIAS(tx_conflict, "tx-conflict", "event=0x54,umask=0x1");
ALIAS(el_start, "el-start", "event=0xc8,umask=0x1");
ALIAS(el_commit, "el-commit", "event=0xc8,umask=0x2");
ALIAS(el_abort, "el-abort", "event=0xc8,umask=0x4");
ALIAS(el_capacity, "el-capacity", "event=0x54,umask=0x2");
ALIAS(el_conflict, "el-conflict", "event=0x54,umask=0x1");
ALIAS(cycles_t, "cycles-t", "event=0x3c,in_tx=1");
ALIAS(cycles_ct, "cycles-ct", "event=0x3c,in_tx=1,in_tx_cp=1");
ALIAS(tx_cap_read, "tx-capacity-read", "event=0x54,umask=0x80");
ALIAS(tx_cap_write, "tx-capacity-write", "event=0x54,umask=0x2");
ALIAS(el_cap_read, "el-capacity-read", "event=0x54,umask=0x80");
ALIAS(el_cap_write, "el-capacity-write", "event=0x54,umask=0x2");

struct sysfs_attribute *tsx_attrs[] = {
    &tx_start.attr.attr, &tx_commit.attr.attr, &tx_abort.attr.attr, &tx_capacity.attr.attr,
    &tx_conflict.attr.attr, &el_start.attr.attr, &el_commit.attr.attr, &el_abort.attr.attr,
    &el_capacity.attr.attr, &el_conflict.attr.attr, &cycles_t.attr.attr, &cycles_ct.attr.attr,
    &tx_cap_read.attr.attr, &tx_cap_write.attr.attr, &el_cap_read.attr.attr, &el_cap_write.attr.attr,
    nullptr,
};

u16 tsx_visible(struct kobject *, struct sysfs_attribute *attr, int i) {
  if (!intel_has_rtm()) return 0;
  if (i >= 12 && !(intel_format_set() & INTEL_FORMAT_ICL_EVENTS)) return 0;
  return attr->mode;
}

ALIAS(mem_ld_nhm, "mem-loads", "event=0x0b,umask=0x10,ldlat=3");
ALIAS(mem_ld_snb, "mem-loads", "event=0xcd,umask=0x1,ldlat=3");
ALIAS(mem_st_snb, "mem-stores", "event=0xd0,umask=0x82");
ALIAS(mem_st_icl, "mem-stores", "event=0xcd,umask=0x2");

struct sysfs_attribute *mem_attrs[] = {
    &mem_ld_snb.attr.attr, &mem_st_snb.attr.attr, &mem_st_icl.attr.attr, &mem_ld_nhm.attr.attr, nullptr,
};

u16 mem_visible(struct kobject *, struct sysfs_attribute *attr, int) {
  if (!x86_pmu_desc.has_pebs) return 0;
  unsigned set = intel_format_set();
  bool small_core = set & INTEL_FORMAT_SMALL_CORE_MEM;
  bool icl = set & INTEL_FORMAT_ICL_EVENTS;
  if (attr == &mem_ld_nhm.attr.attr) return small_core ? attr->mode : 0;
  if (small_core) return 0;
  if (attr == &mem_st_snb.attr.attr) return icl ? 0 : attr->mode;
  if (attr == &mem_st_icl.attr.attr) return icl ? attr->mode : 0;
  return attr->mode;
}

// Top-down aliases: the one-thread forms.
ALIAS(td_total, "topdown-total-slots", "event=0x3c,umask=0x0");
ALIAS(td_total_skl, "topdown-total-slots", "event=0x3c,umask=0x1");
ALIAS(td_total_scale, "topdown-total-slots.scale", "4");
ALIAS(td_issued, "topdown-slots-issued", "event=0xe,umask=0x1");
ALIAS(td_retired, "topdown-slots-retired", "event=0xc2,umask=0x2");
ALIAS(td_bubbles, "topdown-fetch-bubbles", "event=0x9c,umask=0x1");
ALIAS(td_recovery, "topdown-recovery-bubbles", "event=0xd,umask=0x3,cmask=1");
ALIAS(td_recovery_skl, "topdown-recovery-bubbles", "event=0xd,umask=0x1,cmask=1");
ALIAS(td_recovery_scale, "topdown-recovery-bubbles.scale", "4");
ALIAS(td_retiring, "topdown-retiring", "event=0x00,umask=0x80");
ALIAS(td_bad_spec, "topdown-bad-spec", "event=0x00,umask=0x81");
ALIAS(td_fe_bound, "topdown-fe-bound", "event=0x00,umask=0x82");
ALIAS(td_be_bound, "topdown-be-bound", "event=0x00,umask=0x83");
ALIAS(td_slots, "slots", "event=0x00,umask=0x4");
// Goldmont class: three issue slots a cycle, one thread, and the recovery
// count of its issue-slots-not-consumed event.
ALIAS(td_total_glm, "topdown-total-slots", "event=0x3c");
ALIAS(td_total_scale_glm, "topdown-total-slots.scale", "3");
ALIAS(td_recovery_glm, "topdown-recovery-bubbles", "event=0xca,umask=0x02");

struct sysfs_attribute *topdown_attrs[] = {
    &td_total.attr.attr, &td_total_skl.attr.attr, &td_total_scale.attr.attr, &td_issued.attr.attr,
    &td_retired.attr.attr, &td_bubbles.attr.attr, &td_recovery.attr.attr, &td_recovery_skl.attr.attr,
    &td_recovery_scale.attr.attr, &td_retiring.attr.attr, &td_bad_spec.attr.attr, &td_fe_bound.attr.attr,
    &td_be_bound.attr.attr, &td_slots.attr.attr, &td_total_glm.attr.attr, &td_total_scale_glm.attr.attr,
    &td_recovery_glm.attr.attr, nullptr,
};

u16 topdown_visible(struct kobject *, struct sysfs_attribute *attr, int i) {
  unsigned set = intel_format_set();
  if (!(set & (INTEL_FORMAT_TOPDOWN | INTEL_FORMAT_TOPDOWN_SMALL))) return 0;
  bool small_core = set & INTEL_FORMAT_TOPDOWN_SMALL;
  bool glm_text = attr == &td_total_glm.attr.attr || attr == &td_total_scale_glm.attr.attr ||
                  attr == &td_recovery_glm.attr.attr;
  if (small_core) {
    // The small-core texts stand in for the total-slots and recovery ones
    // and their scales; the other aliases stay.
    if (glm_text || attr == &td_issued.attr.attr || attr == &td_retired.attr.attr || attr == &td_bubbles.attr.attr)
      return attr->mode;
    return 0;
  }
  if (glm_text) return 0;
  bool skl = set & INTEL_FORMAT_FRONTEND;
  if (attr == &td_total.attr.attr || attr == &td_recovery.attr.attr) return skl ? 0 : attr->mode;
  if (attr == &td_total_skl.attr.attr || attr == &td_recovery_skl.attr.attr) return skl ? attr->mode : 0;
  if (i >= 9) return (set & INTEL_FORMAT_ICL_EVENTS) ? attr->mode : 0;
  return attr->mode;
}

const struct sysfs_attribute_group tsx_events_group = {"events", tsx_visible, nullptr, tsx_attrs, nullptr};
const struct sysfs_attribute_group mem_events_group = {"events", mem_visible, nullptr, mem_attrs, nullptr};
const struct sysfs_attribute_group topdown_events_group = {"events", topdown_visible, nullptr, topdown_attrs,
                                                           nullptr};

// ---- caps -------------------------------------------------------------------------

ssize_t pmu_name_show(struct device *, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%s\n", intel_pmu_name());
}

ssize_t branches_show(struct device *, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", (int)x86_pmu_desc.lbr_nr);
}

struct device_attribute_file dev_attr_pmu_name = {{"pmu_name", 0444}, pmu_name_show, nullptr};
struct device_attribute_file dev_attr_branches = {{"branches", 0444}, branches_show, nullptr};

struct sysfs_attribute *caps_attrs[] = {&dev_attr_pmu_name.attr, &dev_attr_branches.attr, nullptr};

u16 caps_visible(struct kobject *, struct sysfs_attribute *attr, int) {
  if (attr == &dev_attr_branches.attr && !x86_pmu_desc.lbr_nr) return 0;
  return attr->mode;
}

const struct sysfs_attribute_group caps_group = {"caps", caps_visible, nullptr, caps_attrs, nullptr};

// ---- freeze_on_smi and allow_tsx_force_abort ---------------------------------------------

DEFINE_MUTEX(freeze_on_smi_mutex);

void flip_smm_bit(void *data) {
  u64 d = x86_pmu_rdmsr(MSR_IA32_DEBUGCTL);
  d = *(unsigned long *)data ? d | (1ull << 14) : d & ~(1ull << 14);
  x86_pmu_wrmsr(MSR_IA32_DEBUGCTL, d);
}

ssize_t freeze_on_smi_show(struct device *, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%lu\n", (unsigned long)x86_pmu_desc.freeze_on_smi);
}

ssize_t freeze_on_smi_store(struct device *, struct device_attribute_file *, const char *buf, size_t count) {
  unsigned long val;
  int ret = kstrtoul(buf, 0, &val);
  if (ret) return ret;
  if (val > 1) return -EINVAL;
  mutex_lock(&freeze_on_smi_mutex);
  if (x86_pmu_desc.freeze_on_smi != val) {
    on_each_cpu(flip_smm_bit, &val, 1);
    x86_pmu_desc.freeze_on_smi = (unsigned int)val;
  }
  mutex_unlock(&freeze_on_smi_mutex);
  return (ssize_t)count;
}

ssize_t allow_tfa_show(struct device *, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", intel_allow_tsx_force_abort() ? 1 : 0);
}

ssize_t allow_tfa_store(struct device *, struct device_attribute_file *, const char *buf, size_t count) {
  bool val;
  int ret = kstrtobool(buf, &val);
  if (ret) return ret;
  if (intel_allow_tsx_force_abort() != val) {
    intel_set_allow_tsx_force_abort(val);
    // Every processor that counts on counter 3 places its events again.
    if (x86_pmu_this_cpu()->counting_mask & (1ull << 3)) perf_pmu_reschedule(&x86_cpu_pmu);
  }
  return (ssize_t)count;
}

struct device_attribute_file dev_attr_freeze_on_smi = {{"freeze_on_smi", 0644}, freeze_on_smi_show,
                                                       freeze_on_smi_store};
struct device_attribute_file dev_attr_allow_tsx_force_abort = {{"allow_tsx_force_abort", 0644}, allow_tfa_show,
                                                               allow_tfa_store};

struct sysfs_attribute *intel_dev_attrs[] = {&dev_attr_freeze_on_smi.attr, &dev_attr_allow_tsx_force_abort.attr,
                                             nullptr};

u16 intel_dev_visible(struct kobject *, struct sysfs_attribute *attr, int) {
  if (attr == &dev_attr_allow_tsx_force_abort.attr && !(x86_pmu_desc.pmu_flags & PMU_FL_TFA)) return 0;
  return attr->mode;
}

const struct sysfs_attribute_group intel_dev_group = {nullptr, intel_dev_visible, nullptr, intel_dev_attrs, nullptr};

const struct sysfs_attribute_group *intel_groups[] = {
    &extra_format_group, &tsx_events_group, &mem_events_group, &topdown_events_group,
    &caps_group,         &intel_dev_group,  nullptr,
};

}  // namespace

const struct sysfs_attribute_group **intel_attr_groups(void) { return intel_groups; }
