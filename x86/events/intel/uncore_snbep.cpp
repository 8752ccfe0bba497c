// Server uncore boxes: the MSR, PCI and MMIO box operations shared by the
// server families, the shared filter registers (rule tables, the
// per-field reference counts, the three ways of writing a filter), and
// the SandyBridge-EP to Broadwell-EP unit types.
#include "uncore_server.h"

#include "nolvo/errno.h"
#include "nolvo/io.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"

// ---- shared filter registers -------------------------------------------------------------------

u32 uncore_filter_fields(const struct uncore_filter_rule *rules, u64 config) {
  u32 fields = 0;
  for (const struct uncore_filter_rule *r = rules; r && r->mask; r++)
    if ((config & r->mask) == r->config) fields |= r->fields;
  return fields;
}

u64 uncore_filter_mask(const struct uncore_filter *f, u32 fields) {
  u64 mask = 0;
  for (int i = 0; i < f->nr_fields; i++)
    if (fields & (1u << i)) mask |= f->field_mask[i];
  return mask;
}

int uncore_filter_hw_config(struct uncore_box *box, struct perf_event *event) {
  const struct uncore_filter *f = box->pmu->type->filter;
  struct x86_extra_reg_use *reg1 = &event->x86.extra_reg;
  if (!f) return 0;
  u32 fields = uncore_filter_fields(f->rules, event->attr.config);
  if (!fields) return 0;
  reg1->msr = f->base + f->step * (u32)box->pmu->pmu_idx;
  reg1->value = event->attr.config1 & uncore_filter_mask(f, fields);
  reg1->slot = (int)fields;
  reg1->held = 0;
  return 0;
}

namespace {

const struct counter_constraint uncore_filter_empty = {0, 0, 0, 0, 0, 0, 0};

constexpr u32 field_ref(int i) { return 1u << (UNCORE_FILTER_REF_BITS * i); }

// Gives back the references of `fields` (under the register's lock).
void filter_unref(struct intel_uncore_extra_reg *er, u32 fields) {
  for (int i = 0; i < UNCORE_FILTER_FIELDS_MAX; i++)
    if (fields & (1u << i)) atomic_sub((int)field_ref(i), &er->ref);
}

}  // namespace

int uncore_filter_refs(const struct uncore_box *box, int field) {
  u32 refs = (u32)atomic_read(&box->shared_regs[0].ref);
  return (int)((refs >> (UNCORE_FILTER_REF_BITS * field)) & ((1u << UNCORE_FILTER_REF_BITS) - 1));
}

const struct counter_constraint *uncore_filter_get_constraint(struct uncore_box *box, struct perf_event *event) {
  const struct uncore_filter *f = box->pmu->type->filter;
  struct x86_extra_reg_use *reg1 = &event->x86.extra_reg;
  if (!f || reg1->slot == EXTRA_REG_NONE || !reg1->slot || !box->pmu->type->num_shared_regs) return nullptr;
  u32 fields = (u32)reg1->slot;
  bool fake = uncore_box_is_fake(box);
  struct intel_uncore_extra_reg *er = &box->shared_regs[0];
  u32 taken = 0;
  bool refused = false;
  unsigned long flags;
  spin_lock_irqsave(&er->lock, flags);
  for (int i = 0; i < f->nr_fields; i++) {
    if (!(fields & (1u << i))) continue;
    if (!fake && (reg1->held & (1u << i))) continue;
    u64 mask = f->field_mask[i];
    u32 refs = ((u32)atomic_read(&er->ref) >> (UNCORE_FILTER_REF_BITS * i)) & ((1u << UNCORE_FILTER_REF_BITS) - 1);
    if (refs == (1u << UNCORE_FILTER_REF_BITS) - 1) {  // the field's count is full
      refused = true;
      break;
    }
    if (!refs || !((er->config ^ reg1->value) & mask)) {
      atomic_add((int)field_ref(i), &er->ref);
      er->config = (er->config & ~mask) | (reg1->value & mask);
      taken |= 1u << i;
    } else {
      refused = true;
      break;
    }
  }
  if (refused) filter_unref(er, taken);
  spin_unlock_irqrestore(&er->lock, flags);
  if (refused) return &uncore_filter_empty;
  if (!fake) reg1->held |= taken;
  return nullptr;
}

void uncore_filter_put_constraint(struct uncore_box *box, struct perf_event *event) {
  struct x86_extra_reg_use *reg1 = &event->x86.extra_reg;
  if (uncore_box_is_fake(box) || !reg1->held || !box->pmu->type->num_shared_regs) return;
  struct intel_uncore_extra_reg *er = &box->shared_regs[0];
  unsigned long flags;
  spin_lock_irqsave(&er->lock, flags);
  filter_unref(er, reg1->held);
  spin_unlock_irqrestore(&er->lock, flags);
  reg1->held = 0;
}

void uncore_filter_write_msr(uncore_filter_layout layout, u32 msr, u64 value) {
  switch (layout) {
    case uncore_filter_layout::wide:
      x86_pmu_wrmsr(msr, value);
      break;
    case uncore_filter_layout::split6:
      x86_pmu_wrmsr(msr, (u32)value);
      x86_pmu_wrmsr(msr + 6, (u32)(value >> 32));
      break;
    case uncore_filter_layout::split1:
      x86_pmu_wrmsr(msr, (u32)value);
      x86_pmu_wrmsr(msr + 1, (u32)(value >> 32));
      break;
  }
}

// ---- server MSR boxes --------------------------------------------------------------------------

u32 uncore_msr_box_ctl(const struct uncore_box *box) {
  const struct uncore_unit_type *t = box->pmu->type;
  return t->box_ctl ? t->box_ctl + uncore_msr_box_offset(box) : 0;
}

void snbep_uncore_msr_init_box(struct uncore_box *box) {
  if (u32 msr = uncore_msr_box_ctl(box)) x86_pmu_wrmsr(msr, SNBEP_PMON_BOX_CTL_INT);
}

void ivbep_uncore_msr_init_box(struct uncore_box *box) {
  if (u32 msr = uncore_msr_box_ctl(box)) x86_pmu_wrmsr(msr, IVBEP_PMON_BOX_CTL_INT);
}

void hswep_uncore_sbox_msr_init_box(struct uncore_box *box) {
  u32 msr = uncore_msr_box_ctl(box);
  if (!msr) return;
  u64 init = SNBEP_PMON_BOX_CTL_INT, flags = 0;
  for (int bit = 0; bit < 64; bit++) {
    if (!(init & (1ull << bit))) continue;
    flags |= 1ull << bit;
    x86_pmu_wrmsr(msr, flags);
  }
}

void snbep_uncore_msr_disable_box(struct uncore_box *box) {
  if (u32 msr = uncore_msr_box_ctl(box)) x86_pmu_wrmsr(msr, x86_pmu_rdmsr(msr) | SNBEP_PMON_BOX_CTL_FRZ);
}

void snbep_uncore_msr_enable_box(struct uncore_box *box) {
  if (u32 msr = uncore_msr_box_ctl(box)) x86_pmu_wrmsr(msr, x86_pmu_rdmsr(msr) & ~(u64)SNBEP_PMON_BOX_CTL_FRZ);
}

void snbep_uncore_msr_enable_event(struct uncore_box *box, struct perf_event *event) {
  struct x86_hw_event *hwc = &event->x86;
  const struct uncore_filter *f = box->pmu->type->filter;
  // The box's shared value: the fields of every event holding them.
  if (f && hwc->extra_reg.slot != EXTRA_REG_NONE && hwc->extra_reg.slot && box->pmu->type->num_shared_regs)
    uncore_filter_write_msr(f->layout, hwc->extra_reg.msr, box->shared_regs[0].config);
  x86_pmu_wrmsr(hwc->config_msr, hwc->hw_config | SNBEP_PMON_CTL_EN);
}

void snbep_uncore_msr_disable_event(struct uncore_box *box, struct perf_event *event) {
  (void)box;
  x86_pmu_wrmsr(event->x86.config_msr, event->x86.hw_config);
}

u64 snbep_uncore_msr_read_counter(struct uncore_box *box, struct perf_event *event) {
  (void)box;
  return x86_pmu_rdmsr(event->x86.counter_msr);
}

const struct uncore_box_ops snbep_uncore_msr_ops = {
    snbep_uncore_msr_init_box, nullptr, snbep_uncore_msr_disable_box, snbep_uncore_msr_enable_box,
    snbep_uncore_msr_disable_event, snbep_uncore_msr_enable_event, snbep_uncore_msr_read_counter,
    nullptr, nullptr, nullptr,
};
const struct uncore_box_ops ivbep_uncore_msr_ops = {
    ivbep_uncore_msr_init_box, nullptr, snbep_uncore_msr_disable_box, snbep_uncore_msr_enable_box,
    snbep_uncore_msr_disable_event, snbep_uncore_msr_enable_event, snbep_uncore_msr_read_counter,
    nullptr, nullptr, nullptr,
};
const struct uncore_box_ops hswep_uncore_sbox_msr_ops = {
    hswep_uncore_sbox_msr_init_box, nullptr, snbep_uncore_msr_disable_box, snbep_uncore_msr_enable_box,
    snbep_uncore_msr_disable_event, snbep_uncore_msr_enable_event, snbep_uncore_msr_read_counter,
    nullptr, nullptr, nullptr,
};
const struct uncore_box_ops snbep_uncore_filter_msr_ops = {
    snbep_uncore_msr_init_box, nullptr, snbep_uncore_msr_disable_box, snbep_uncore_msr_enable_box,
    snbep_uncore_msr_disable_event, snbep_uncore_msr_enable_event, snbep_uncore_msr_read_counter,
    uncore_filter_hw_config, uncore_filter_get_constraint, uncore_filter_put_constraint,
};
const struct uncore_box_ops ivbep_uncore_filter_msr_ops = {
    ivbep_uncore_msr_init_box, nullptr, snbep_uncore_msr_disable_box, snbep_uncore_msr_enable_box,
    snbep_uncore_msr_disable_event, snbep_uncore_msr_enable_event, snbep_uncore_msr_read_counter,
    uncore_filter_hw_config, uncore_filter_get_constraint, uncore_filter_put_constraint,
};

// ---- server PCI boxes --------------------------------------------------------------------------

namespace {

u32 pci_read32(const struct uncore_box *box, int where) {
  u32 v = 0;
  if (box->pci_dev && pci_read_config_dword(box->pci_dev, where, &v)) v = 0;
  return v;
}

void pci_write32(const struct uncore_box *box, int where, u32 v) {
  if (box->pci_dev) pci_write_config_dword(box->pci_dev, where, v);
}

}  // namespace

void snbep_uncore_pci_init_box(struct uncore_box *box) {
  if (u32 ctl = box->pmu->type->box_ctl) pci_write32(box, (int)ctl, SNBEP_PMON_BOX_CTL_INT);
}

void ivbep_uncore_pci_init_box(struct uncore_box *box) {
  if (u32 ctl = box->pmu->type->box_ctl) pci_write32(box, (int)ctl, IVBEP_PMON_BOX_CTL_INT);
}

void uncore_pci_init_box_offs8(struct uncore_box *box) {
  box->flags |= UNCORE_BOX_FLAG_CTL_OFFS8;
  ivbep_uncore_pci_init_box(box);
}

void snbep_uncore_pci_disable_box(struct uncore_box *box) {
  if (u32 ctl = box->pmu->type->box_ctl) pci_write32(box, (int)ctl, pci_read32(box, (int)ctl) | SNBEP_PMON_BOX_CTL_FRZ);
}

void snbep_uncore_pci_enable_box(struct uncore_box *box) {
  if (u32 ctl = box->pmu->type->box_ctl) pci_write32(box, (int)ctl, pci_read32(box, (int)ctl) & ~SNBEP_PMON_BOX_CTL_FRZ);
}

void snbep_uncore_pci_enable_event(struct uncore_box *box, struct perf_event *event) {
  pci_write32(box, (int)event->x86.config_msr, (u32)(event->x86.hw_config | SNBEP_PMON_CTL_EN));
}

void snbep_uncore_pci_disable_event(struct uncore_box *box, struct perf_event *event) {
  pci_write32(box, (int)event->x86.config_msr, (u32)event->x86.hw_config);
}

u64 snbep_uncore_pci_read_counter(struct uncore_box *box, struct perf_event *event) {
  int where = (int)event->x86.counter_msr;
  u64 lo = pci_read32(box, where), hi = pci_read32(box, where + 4);
  return (hi << 32) | lo;
}

const struct uncore_box_ops snbep_uncore_pci_ops = {
    snbep_uncore_pci_init_box, nullptr, snbep_uncore_pci_disable_box, snbep_uncore_pci_enable_box,
    snbep_uncore_pci_disable_event, snbep_uncore_pci_enable_event, snbep_uncore_pci_read_counter,
    nullptr, nullptr, nullptr,
};
const struct uncore_box_ops ivbep_uncore_pci_ops = {
    ivbep_uncore_pci_init_box, nullptr, snbep_uncore_pci_disable_box, snbep_uncore_pci_enable_box,
    snbep_uncore_pci_disable_event, snbep_uncore_pci_enable_event, snbep_uncore_pci_read_counter,
    nullptr, nullptr, nullptr,
};
const struct uncore_box_ops uncore_pci_offs8_ops = {
    uncore_pci_init_box_offs8, nullptr, snbep_uncore_pci_disable_box, snbep_uncore_pci_enable_box,
    snbep_uncore_pci_disable_event, snbep_uncore_pci_enable_event, snbep_uncore_pci_read_counter,
    nullptr, nullptr, nullptr,
};

// ---- MMIO boxes --------------------------------------------------------------------------------

namespace {

volatile u8 *mmio_reg(struct uncore_box *box, unsigned long offset, unsigned long size) {
  if (!box->io_addr) return nullptr;
  if (!uncore_mmio_range_ok(box, offset, size)) return nullptr;
  return static_cast<volatile u8 *>(box->io_addr) + offset;
}

void mmio_write32(struct uncore_box *box, unsigned long offset, u32 v) {
  if (volatile u8 *p = mmio_reg(box, offset, 4)) *reinterpret_cast<volatile u32 *>(p) = v;
}

u32 mmio_read32(struct uncore_box *box, unsigned long offset) {
  volatile u8 *p = mmio_reg(box, offset, 4);
  return p ? *reinterpret_cast<volatile u32 *>(p) : 0;
}

}  // namespace

void uncore_mmio_init_box_ctl(struct uncore_box *box) {
  if (u32 ctl = box->pmu->type->box_ctl) mmio_write32(box, ctl, IVBEP_PMON_BOX_CTL_INT);
}

void uncore_mmio_exit_box(struct uncore_box *box) {
  if (box->io_addr) iounmap(box->io_addr);
  box->io_addr = nullptr;
  box->io_size = 0;
}

void uncore_mmio_disable_box(struct uncore_box *box) {
  if (u32 ctl = box->pmu->type->box_ctl) {
    if (!box->io_addr) return;
    mmio_write32(box, ctl, mmio_read32(box, ctl) | SNBEP_PMON_BOX_CTL_FRZ);
  }
}

void uncore_mmio_enable_box(struct uncore_box *box) {
  if (u32 ctl = box->pmu->type->box_ctl) {
    if (!box->io_addr) return;
    mmio_write32(box, ctl, mmio_read32(box, ctl) & ~SNBEP_PMON_BOX_CTL_FRZ);
  }
}

void uncore_mmio_enable_event(struct uncore_box *box, struct perf_event *event) {
  mmio_write32(box, event->x86.config_msr, (u32)(event->x86.hw_config | SNBEP_PMON_CTL_EN));
}

void uncore_mmio_disable_event(struct uncore_box *box, struct perf_event *event) {
  mmio_write32(box, event->x86.config_msr, (u32)event->x86.hw_config);
}

u64 uncore_mmio_read_counter(struct uncore_box *box, struct perf_event *event) {
  volatile u8 *p = mmio_reg(box, event->x86.counter_msr, 8);
  if (!p) return 0;
  // The 64-bit counter as its two 32-bit halves, low first.
  u64 lo = *reinterpret_cast<volatile u32 *>(p), hi = *reinterpret_cast<volatile u32 *>(p + 4);
  return (hi << 32) | lo;
}
