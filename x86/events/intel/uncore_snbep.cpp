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
  // Collects the fields of each matching rule and does not stop at the first, so a thread-id rule
  // can add to an event rule. With the SandyBridge-EP rules, 0x4334 gives node id and state (0x6);
  // with bit 19 also set it gives 0x7. A null table gives 0, and a rule with mask 0 ends the
  // table.
  u32 fields = 0;
  for (const struct uncore_filter_rule *r = rules; r && r->mask; r++)
    if ((config & r->mask) == r->config) fields |= r->fields;
  return fields;
}

// Turns the field bitmap into the register bits it covers. For SandyBridge-EP, fields 0x6 give
// bits 10-17 and 18-22, a mask of 0x7FFC00.
u64 uncore_filter_mask(const struct uncore_filter *f, u32 fields) {
  u64 mask = 0;
  for (int i = 0; i < f->nr_fields; i++)
    if (fields & (1u << i)) mask |= f->field_mask[i];
  return mask;
}

// Records which filter fields the event needs and their values; nothing is reserved or written to
// hardware yet. An event that matches no rule leaves extra_reg as it was, and this counts as
// success.
int uncore_filter_hw_config(struct uncore_box *box, struct perf_event *event) {
  const struct uncore_filter *f = box->pmu->type->filter;
  struct x86_extra_reg_use *reg1 = &event->x86.extra_reg;
  if (!f) return 0;
  u32 fields = uncore_filter_fields(f->rules, event->attr.config);
  if (!fields) return 0;
  reg1->msr = f->base + uncore_msr_box_offset(box);
  // Bits of config1 outside the needed fields are dropped, so a user value for a field the event
  // doesn't use can't conflict with other events.
  reg1->value = event->attr.config1 & uncore_filter_mask(f, fields);
  // Here slot is a bitmap of fields and not a register index, which is why the code below treats 0
  // as "no filter", just like EXTRA_REG_NONE.
  reg1->slot = (int)fields;
  reg1->held = 0;
  return 0;
}

namespace {

// Returned on a conflict: with its counter mask at 0 there is no counter the event could be placed
// on, so scheduling it fails.
const struct counter_constraint uncore_filter_empty = {0, 0, 0, 0, 0, 0, 0};

// One reference to field i. The counts of all the fields share one 32-bit word, each in its own
// group of UNCORE_FILTER_REF_BITS bits, so a single add or subtract touches one field as long as
// its count doesn't overflow its group.
constexpr u32 field_ref(int i) { return 1u << (UNCORE_FILTER_REF_BITS * i); }

// Gives back the references of `fields` (under the register's lock).
void filter_unref(struct intel_uncore_extra_reg *er, u32 fields) {
  for (int i = 0; i < UNCORE_FILTER_FIELDS_MAX; i++)
    if (fields & (1u << i)) atomic_sub((int)field_ref(i), &er->ref);
}

}  // namespace

// Extracts the reference count of one field from the packed word. It takes no lock, so on a live
// box the result is just a snapshot.
int uncore_filter_refs(const struct uncore_box *box, int field) {
  u32 refs = (u32)atomic_read(&box->shared_regs[0].ref);
  return (int)((refs >> (UNCORE_FILTER_REF_BITS * field)) & ((1u << UNCORE_FILTER_REF_BITS) - 1));
}

// Reserves the event's filter fields in the box's shared register, all or none. Null means no
// restriction from the filter, either because none is needed or because the fields were obtained;
// the empty constraint means another event holds a field with a different value. The matching
// release is uncore_filter_put_constraint().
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
  // The count test, the increment and the value update must be one step; otherwise two events
  // could both find a field free and store different values.
  spin_lock_irqsave(&er->lock, flags);
  for (int i = 0; i < f->nr_fields; i++) {
    if (!(fields & (1u << i))) continue;
    // A field this event already holds is not counted twice when the event is scheduled again. A
    // fake box has its own counts, so what the event holds on the real box says nothing there and
    // the field is checked anyway.
    if (!fake && (reg1->held & (1u << i))) continue;
    u64 mask = f->field_mask[i];
    u32 refs = ((u32)atomic_read(&er->ref) >> (UNCORE_FILTER_REF_BITS * i)) & ((1u << UNCORE_FILTER_REF_BITS) - 1);
    // A field can be taken when nobody holds it or when the stored bits equal the wanted ones.
    // Just the bits of this field are compared, so events that differ in other fields can still
    // share the register.
    if (!refs || !((er->config ^ reg1->value) & mask)) {
      atomic_add((int)field_ref(i), &er->ref);
      // Replaces this field's bits and keeps the rest, which may belong to other events.
      er->config = (er->config & ~mask) | (reg1->value & mask);
      taken |= 1u << i;
    } else {
      refused = true;
      break;
    }
  }
  // A refusal part way gives back what this call took, not what the event held before. The stored
  // value isn't restored: a field that had holders already had the same bits, and one without
  // holders is overwritten by its next taker.
  if (refused) filter_unref(er, taken);
  spin_unlock_irqrestore(&er->lock, flags);
  if (refused) return &uncore_filter_empty;
  // On a fake box the event isn't marked, since it doesn't own anything on real hardware. The
  // references stay in the fake box so that later events of the same validation are checked
  // against them.
  if (!fake) reg1->held |= taken;
  return nullptr;
}

// Releases exactly the fields recorded in held and then clears it, so a second call has no effect.
// Fake boxes are skipped because uncore_filter_get_constraint() never marks the event for them.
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

// Writes one 64-bit filter value in the layout of the family. The wide form is a single register;
// the others put the high 32 bits in a second register, 6 or 1 further on. For box 0 that is 0xD14
// and 0xD1A on IvyBridge-EP, 0xE05 and 0xE06 on Haswell-EP.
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
  // A type without a box control has 0 here, and the test is made before the box offset is added;
  // adding it first would turn 0 into the address of an unrelated register. Callers take a result
  // of 0 as "nothing to do".
  const struct uncore_unit_type *t = box->pmu->type;
  return t->box_ctl ? t->box_ctl + uncore_msr_box_offset(box) : 0;
}

void snbep_uncore_msr_init_box(struct uncore_box *box) {
  if (u32 msr = uncore_msr_box_ctl(box)) x86_pmu_wrmsr(msr, SNBEP_PMON_BOX_CTL_INT);
}

void ivbep_uncore_msr_init_box(struct uncore_box *box) {
  if (u32 msr = uncore_msr_box_ctl(box)) x86_pmu_wrmsr(msr, IVBEP_PMON_BOX_CTL_INT);
}

// Builds up the initial value over several writes, lowest bit first, keeping the bits already set.
// A value with bits 0, 1 and 8 would go out as 0x1, 0x3 and 0x103. The other box types write
// theirs at once.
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

// Freezes the counters of the box by setting one bit and leaving the rest of the control as read.
// snbep_uncore_msr_enable_box() clears the same bit again; neither touches the controls of single
// events.
void snbep_uncore_msr_disable_box(struct uncore_box *box) {
  if (u32 msr = uncore_msr_box_ctl(box)) x86_pmu_wrmsr(msr, x86_pmu_rdmsr(msr) | SNBEP_PMON_BOX_CTL_FRZ);
}

void snbep_uncore_msr_enable_box(struct uncore_box *box) {
  // The constant is widened before it is inverted, so the mask has ones in its high half and the
  // upper 32 bits of the register survive.
  if (u32 msr = uncore_msr_box_ctl(box)) x86_pmu_wrmsr(msr, x86_pmu_rdmsr(msr) & ~(u64)SNBEP_PMON_BOX_CTL_FRZ);
}

// The shared filter goes out before the control, so the counter doesn't start with an old filter.
// The condition mirrors that of uncore_filter_get_constraint(): the shared register is used just
// when the event could have reserved fields in it.
void snbep_uncore_msr_enable_event(struct uncore_box *box, struct perf_event *event) {
  struct x86_hw_event *hwc = &event->x86;
  const struct uncore_filter *f = box->pmu->type->filter;
  // The box's shared value: the fields of every event holding them.
  if (f && hwc->extra_reg.slot != EXTRA_REG_NONE && hwc->extra_reg.slot && box->pmu->type->num_shared_regs)
    uncore_filter_write_msr(f->layout, hwc->extra_reg.msr, box->shared_regs[0].config);
  x86_pmu_wrmsr(hwc->config_msr, hwc->hw_config | SNBEP_PMON_CTL_EN);
}

// Writes the configuration without adding the enable bit, so the event selection stays in the
// control while counting stops. The client boxes write 0 instead.
void snbep_uncore_msr_disable_event(struct uncore_box *box, struct perf_event *event) {
  (void)box;
  x86_pmu_wrmsr(event->x86.config_msr, event->x86.hw_config);
}

u64 snbep_uncore_msr_read_counter(struct uncore_box *box, struct perf_event *event) {
  (void)box;
  return x86_pmu_rdmsr(event->x86.counter_msr);
}

// The operation tables for MSR boxes differ in two places: the init function, which decides the
// initial box control value, and the last three entries, which are set for types with a shared
// filter.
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
// The filter functions go together as a set: hw_config records the needed fields, get_constraint
// reserves them and put_constraint releases them. A type that uses this table needs a filter and
// one shared register, or the three have no effect.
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

// A box without a device and a failed read both give 0, so callers can't tell an error from a
// register that holds 0.
u32 pci_read32(const struct uncore_box *box, int where) {
  u32 v = 0;
  if (box->pci_dev && pci_read_config_dword(box->pci_dev, where, &v)) v = 0;
  return v;
}

// Without a device the write is dropped silently, and the result of a real write is not checked.
void pci_write32(const struct uncore_box *box, int where, u32 v) {
  if (box->pci_dev) pci_write_config_dword(box->pci_dev, where, v);
}

}  // namespace

u64 uncore_pci_read_counter64(const struct uncore_box *box, int where) {
  // The high half is read again until it holds, so a carry out of the low
  // half between the reads gives no torn value.
  u32 hi, lo;
  // Say the counter goes from 0x1FFFFFFFF to 0x200000000 after the first read: the high half gave
  // 1, the low half gives 0, and the second high read gives 2. The values differ, so the reads are
  // repeated and the result is 0x200000000, not 0x100000000.
  do {
    hi = pci_read32(box, where + 4);
    lo = pci_read32(box, where);
  } while (hi != pci_read32(box, where + 4));
  return ((u64)hi << 32) | lo;
}

// Unlike the MSR version there is no per-box offset: each box has its own PCI function, so the
// same configuration offset serves every box of the type.
void snbep_uncore_pci_init_box(struct uncore_box *box) {
  if (u32 ctl = box->pmu->type->box_ctl) pci_write32(box, (int)ctl, SNBEP_PMON_BOX_CTL_INT);
}

void ivbep_uncore_pci_init_box(struct uncore_box *box) {
  if (u32 ctl = box->pmu->type->box_ctl) pci_write32(box, (int)ctl, IVBEP_PMON_BOX_CTL_INT);
}

// The flag tells snbep_uncore_pci_enable_event() that a control is 8 bytes wide and has a high
// half to write. It is added to the flags, so others already set are kept.
void uncore_pci_init_box_offs8(struct uncore_box *box) {
  box->flags |= UNCORE_BOX_FLAG_CTL_OFFS8;
  ivbep_uncore_pci_init_box(box);
}

// Reads the control back and adds the freeze bit, so the other control bits stay as they are. If
// the read fails, it counts as 0 and the freeze bit is written alone.
void snbep_uncore_pci_disable_box(struct uncore_box *box) {
  if (u32 ctl = box->pmu->type->box_ctl) pci_write32(box, (int)ctl, pci_read32(box, (int)ctl) | SNBEP_PMON_BOX_CTL_FRZ);
}

void snbep_uncore_pci_enable_box(struct uncore_box *box) {
  if (u32 ctl = box->pmu->type->box_ctl) pci_write32(box, (int)ctl, pci_read32(box, (int)ctl) & ~SNBEP_PMON_BOX_CTL_FRZ);
}

void snbep_uncore_pci_enable_event(struct uncore_box *box, struct perf_event *event) {
  const struct x86_hw_event *hwc = &event->x86;
  // An 8-byte control holds the configuration's high bits (the unit-mask
  // extension) in its high half; it is written first, the enable last.
  if (box->flags & UNCORE_BOX_FLAG_CTL_OFFS8)
    pci_write32(box, (int)hwc->config_msr + 4, (u32)(hwc->hw_config >> 32));
  pci_write32(box, (int)hwc->config_msr, (u32)(hwc->hw_config | SNBEP_PMON_CTL_EN));
}

// Rewrites the low half without adding the enable bit. On boxes with 8-byte controls the high half
// keeps its value, and the next enable writes it again before the low half.
void snbep_uncore_pci_disable_event(struct uncore_box *box, struct perf_event *event) {
  pci_write32(box, (int)event->x86.config_msr, (u32)event->x86.hw_config);
}

u64 snbep_uncore_pci_read_counter(struct uncore_box *box, struct perf_event *event) {
  return uncore_pci_read_counter64(box, (int)event->x86.counter_msr);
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

// The gate for the MMIO helpers: it returns null for a box that isn't mapped or for an access of
// size bytes that would leave the mapped range. The helpers below then drop a write or read 0
// instead of touching unmapped memory.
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

// Writes the initial control into an existing mapping; it doesn't create one. Called on an
// unmapped box, it does nothing.
void uncore_mmio_init_box_ctl(struct uncore_box *box) {
  if (u32 ctl = box->pmu->type->box_ctl) mmio_write32(box, ctl, IVBEP_PMON_BOX_CTL_INT);
}

// Unmaps through uncore_mmio_map, then clears the address, so later reads give 0 and writes are
// dropped by mmio_reg().
void uncore_mmio_exit_box(struct uncore_box *box) {
  if (box->io_addr) uncore_mmio_map->unmap(box->io_addr);
  box->io_addr = nullptr;
  box->io_size = 0;
}

// Sets the freeze bit by reading the control back first. An unmapped box or a type without a box
// control is left alone.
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

// The field named config_msr holds a byte offset into the mapping here, not an MSR number;
// mmio_reg() checks it before use.
void uncore_mmio_enable_event(struct uncore_box *box, struct perf_event *event) {
  mmio_write32(box, event->x86.config_msr, (u32)(event->x86.hw_config | SNBEP_PMON_CTL_EN));
}

void uncore_mmio_disable_event(struct uncore_box *box, struct perf_event *event) {
  mmio_write32(box, event->x86.config_msr, (u32)event->x86.hw_config);
}

u64 uncore_mmio_read_counter(struct uncore_box *box, struct perf_event *event) {
  // The range check covers all 8 bytes, so both halves read below lie inside the mapping.
  volatile u8 *p = mmio_reg(box, event->x86.counter_msr, 8);
  if (!p) return 0;
  // The 64-bit counter as its two 32-bit halves: the high half is read
  // again until it holds, so a carry between the reads gives no torn value.
  const volatile u32 *h = reinterpret_cast<const volatile u32 *>(p);
  u32 hi, lo;
  // The pointer is volatile, so each pass really reads the device three times; without that the
  // compiler could reuse the first high half and the check would mean nothing.
  do {
    hi = h[1];
    lo = h[0];
  } while (hi != h[1]);
  return ((u64)hi << 32) | lo;
}

// ---- format attributes and aliases shared by the server types -----------------------------------

X86_FORMAT_ATTR(uncore_format_event_ext, "event", "config:0-7,21");
// The strings tell user space which bits of config, config1 or config2 a named field fills. They
// have to agree with the event masks and filter masks further down, or a field would be accepted
// by name and then land in the wrong bits.
X86_FORMAT_ATTR(uncore_format_tid_en, "tid_en", "config:19");
X86_FORMAT_ATTR(uncore_format_thresh8, "thresh", "config:24-31");
// Five bits are for types whose control has other uses for the bits above 28, such as the power
// unit's occ_invert in bit 30 and occ_edge_det in bit 31.
X86_FORMAT_ATTR(uncore_format_thresh5, "thresh", "config:24-28");
X86_FORMAT_ATTR(uncore_format_occ_sel, "occ_sel", "config:14-15");
X86_FORMAT_ATTR(uncore_format_occ_invert, "occ_invert", "config:30");
X86_FORMAT_ATTR(uncore_format_occ_edge_det, "occ_edge_det", "config:31");
// The four bands are the four bytes of the low half of config1; uncore_pcu_band_rules decides
// which of them an event uses.
X86_FORMAT_ATTR(uncore_format_filter_band0, "filter_band0", "config1:0-7");
X86_FORMAT_ATTR(uncore_format_filter_band1, "filter_band1", "config1:8-15");
X86_FORMAT_ATTR(uncore_format_filter_band2, "filter_band2", "config1:16-23");
X86_FORMAT_ATTR(uncore_format_filter_band3, "filter_band3", "config1:24-31");
X86_FORMAT_ATTR(uncore_format_filter_tid9, "filter_tid", "config1:0-8");
// These three single bits lie above the opcode field and are reserved together with it: the opcode
// mask of the IvyBridge-EP and Haswell-EP filters includes bits 61, 62 and 63.
X86_FORMAT_ATTR(uncore_format_filter_c6, "filter_c6", "config1:61");
X86_FORMAT_ATTR(uncore_format_filter_nc, "filter_nc", "config1:62");
X86_FORMAT_ATTR(uncore_format_filter_isoc, "filter_isoc", "config1:63");

namespace {
struct sysfs_attribute *srv_formats[] = {
    &uncore_format_event.attr.attr, &uncore_format_umask.attr.attr,   &uncore_format_edge.attr.attr,
    &uncore_format_inv.attr.attr,   &uncore_format_thresh8.attr.attr, nullptr,
};
// Differs from the general list only in the threshold, which is 5 bits wide here.
struct sysfs_attribute *srv_ubox_formats[] = {
    &uncore_format_event.attr.attr, &uncore_format_umask.attr.attr,   &uncore_format_edge.attr.attr,
    &uncore_format_inv.attr.attr,   &uncore_format_thresh5.attr.attr, nullptr,
};
}  // namespace
const struct sysfs_attribute_group uncore_srv_format_group = {"format", nullptr, nullptr, srv_formats, nullptr};
const struct sysfs_attribute_group uncore_srv_ubox_format_group = {"format", nullptr, nullptr, srv_ubox_formats,
                                                                   nullptr};

const struct uncore_event_desc uncore_clockticks_events[] = {
    {"clockticks", "event=0xff,umask=0", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
// Memory bandwidth: 64 bytes a count, shown in MiB.
const struct uncore_event_desc snbep_uncore_imc_events[] = {
    {"clockticks", "event=0xff,umask=0", nullptr, nullptr},
    {"cas_count_read", "event=0x04,umask=0x03", "6.103515625e-5", "MiB"},
    {"cas_count_write", "event=0x04,umask=0x0c", "6.103515625e-5", "MiB"},
    {nullptr, nullptr, nullptr, nullptr},
};

// Each of the events 0x0B to 0x0E has its own band: 0x0D, for example, gives field bit 0x4, the
// third band, in bits 16-23 of config1. The mask 0xFF looks at the event number alone, so the
// occupancy and threshold bits don't matter.
const struct uncore_filter_rule uncore_pcu_band_rules[] = {
    UNCORE_FILTER_RULE(0x0B, 0xFF, 0x1), UNCORE_FILTER_RULE(0x0C, 0xFF, 0x2),
    UNCORE_FILTER_RULE(0x0D, 0xFF, 0x4), UNCORE_FILTER_RULE(0x0E, 0xFF, 0x8),
    UNCORE_FILTER_RULE_END,
};

// ---- SandyBridge-EP to Broadwell-EP unit types -------------------------------------------------

namespace {

// The building blocks of the event masks. A mask lists the config bits a user may set for a type,
// so a bit missing there can't reach the control register through the event's config.
constexpr u64 EV_SEL = 0xFF, UMASK = 0xFF00, EDGE = 1ull << 18, TID_EN = 1ull << 19, EV_SEL_EXT = 1ull << 21,
              INVERT = 1ull << 23, THRESH8 = 0xFFull << 24, THRESH5 = 0x1Full << 24, OCC_SEL = 0x3ull << 14,
              OCC_INVERT = 1ull << 30, OCC_EDGE = 1ull << 31;
// Works out as 0xFF84FFFF: event, unit mask, edge, invert and the 8-bit threshold.
constexpr u64 SNBEP_PMON_RAW_EVENT_MASK = EV_SEL | UMASK | EDGE | INVERT | THRESH8;
constexpr u64 SNBEP_U_MSR_PMON_RAW_EVENT_MASK = EV_SEL | UMASK | EDGE | INVERT | THRESH5;
constexpr u64 SNBEP_CBO_MSR_PMON_RAW_EVENT_MASK = SNBEP_PMON_RAW_EVENT_MASK | TID_EN;
// There is no unit mask here: bits 14-15 select the occupancy counter instead. The threshold is
// cut to 5 bits because bits 30 and 31 carry the occupancy invert and edge flags.
constexpr u64 SNBEP_PCU_MSR_PMON_RAW_EVENT_MASK = EV_SEL | OCC_SEL | EDGE | INVERT | THRESH5 | OCC_INVERT | OCC_EDGE;
constexpr u64 SNBEP_QPI_PCI_PMON_RAW_EVENT_MASK = SNBEP_PMON_RAW_EVENT_MASK | EV_SEL_EXT;
// The IvyBridge-EP masks are built like the SandyBridge-EP ones but without the invert bit, which
// makes this one 0xFF04FFFF.
constexpr u64 IVBEP_PMON_RAW_EVENT_MASK = EV_SEL | UMASK | EDGE | THRESH8;
constexpr u64 IVBEP_CBO_MSR_PMON_RAW_EVENT_MASK = IVBEP_PMON_RAW_EVENT_MASK | TID_EN;
constexpr u64 IVBEP_PCU_MSR_PMON_RAW_EVENT_MASK = EV_SEL | OCC_SEL | EDGE | THRESH5 | OCC_INVERT | OCC_EDGE;
constexpr u64 IVBEP_QPI_PCI_PMON_RAW_EVENT_MASK = IVBEP_PMON_RAW_EVENT_MASK | EV_SEL_EXT;
constexpr u64 HSWEP_S_MSR_PMON_RAW_EVENT_MASK = SNBEP_PMON_RAW_EVENT_MASK | TID_EN;

// MSR registers.
enum : u32 {
  SNBEP_U_MSR_PMON_CTR0 = 0xC16, SNBEP_U_MSR_PMON_CTL0 = 0xC10,
  SNBEP_U_MSR_PMON_UCLK_FIXED_CTR = 0xC09, SNBEP_U_MSR_PMON_UCLK_FIXED_CTL = 0xC08,
  // The first box's block: box control 0xD04, four controls from 0xD10, the filter at 0xD14 and
  // four counters from 0xD16. The next box starts 0x20 higher, so box 1 has its controls from
  // 0xD30.
  SNBEP_C0_MSR_PMON_CTR0 = 0xD16, SNBEP_C0_MSR_PMON_CTL0 = 0xD10, SNBEP_C0_MSR_PMON_BOX_CTL = 0xD04,
  SNBEP_C0_MSR_PMON_BOX_FILTER = 0xD14, SNBEP_CBO_MSR_OFFSET = 0x20,
  SNBEP_PCU_MSR_PMON_CTR0 = 0xC36, SNBEP_PCU_MSR_PMON_CTL0 = 0xC30, SNBEP_PCU_MSR_PMON_BOX_CTL = 0xC24,
  SNBEP_PCU_MSR_PMON_BOX_FILTER = 0xC34,
  HSWEP_U_MSR_PMON_CTR0 = 0x709, HSWEP_U_MSR_PMON_CTL0 = 0x705,
  HSWEP_U_MSR_PMON_UCLK_FIXED_CTR = 0x704, HSWEP_U_MSR_PMON_UCLK_FIXED_CTL = 0x703,
  // A denser block than on SandyBridge-EP: box control 0xE00, controls 0xE01-0xE04, the filter in
  // 0xE05 and 0xE06, counters 0xE08-0xE0B. It fits into the step of 0x10.
  HSWEP_C0_MSR_PMON_CTR0 = 0xE08, HSWEP_C0_MSR_PMON_CTL0 = 0xE01, HSWEP_C0_MSR_PMON_BOX_CTL = 0xE00,
  HSWEP_C0_MSR_PMON_BOX_FILTER0 = 0xE05, HSWEP_CBO_MSR_OFFSET = 0x10,
  // The step is ten registers: box 0 spans 0x720 to 0x729 with its last counter, and box 1 starts
  // right after it at 0x72A. The step is not a power of two, so an address can't be formed by
  // setting bits.
  HSWEP_S0_MSR_PMON_CTR0 = 0x726, HSWEP_S0_MSR_PMON_CTL0 = 0x721, HSWEP_S0_MSR_PMON_BOX_CTL = 0x720,
  HSWEP_SBOX_MSR_OFFSET = 0x0A,
  HSWEP_PCU_MSR_PMON_CTR0 = 0x717, HSWEP_PCU_MSR_PMON_CTL0 = 0x711, HSWEP_PCU_MSR_PMON_BOX_CTL = 0x710,
  HSWEP_PCU_MSR_PMON_BOX_FILTER = 0x715,
};
// Configuration-space registers of the PCI boxes.
enum : u32 {
  // These are offsets in the configuration space of a box's own PCI function, except for the match
  // and mask registers, which are on the separate filter device of a link.
  SNBEP_PCI_PMON_BOX_CTL = 0xF4, SNBEP_PCI_PMON_CTL0 = 0xD8, SNBEP_PCI_PMON_CTR0 = 0xA0,
  SNBEP_MC_CHy_PCI_PMON_FIXED_CTL = 0xF0, SNBEP_MC_CHy_PCI_PMON_FIXED_CTR = 0xD0,
  SNBEP_Q_Py_PCI_PMON_PKT_MATCH0 = 0x228, SNBEP_Q_Py_PCI_PMON_PKT_MATCH1 = 0x22C,
  SNBEP_Q_Py_PCI_PMON_PKT_MASK0 = 0x238, SNBEP_Q_Py_PCI_PMON_PKT_MASK1 = 0x23C,
  SNBEP_CPUNODEID = 0x40, SNBEP_GIDNIDMAP = 0x54,
};
constexpr u64 SNBEP_QPI_MATCH_EVENT = 0x38;  // the packet-match event of the links

X86_FORMAT_ATTR(f_occ_edge, "occ_edge", "config:14-51");
X86_FORMAT_ATTR(f_tid, "filter_tid", "config1:0-4");
X86_FORMAT_ATTR(f_cid, "filter_cid", "config1:5");
// The SandyBridge-EP filter fields lie in the low half of config1. Their ranges repeat the masks
// of snbep_cbox_filter: bits 10-17 are 0xFF << 10, bits 18-22 are 0x1F << 18 and bits 23-31 are
// 0x1FF << 23.
X86_FORMAT_ATTR(f_snb_nid, "filter_nid", "config1:10-17");
X86_FORMAT_ATTR(f_snb_state, "filter_state", "config1:18-22");
X86_FORMAT_ATTR(f_snb_opc, "filter_opc", "config1:23-31");
// The link and state fields differ between the two later families: bits 5-8 and 17-22 on
// IvyBridge-EP, 6-8 and 17-23 on Haswell-EP, where bit 5 belongs to the core id. Node id and
// opcode lie in the high half on both.
X86_FORMAT_ATTR(f_ivb_link, "filter_link", "config1:5-8");
X86_FORMAT_ATTR(f_hsw_link, "filter_link", "config1:6-8");
X86_FORMAT_ATTR(f_ivb_state, "filter_state", "config1:17-22");
X86_FORMAT_ATTR(f_hsw_state, "filter_state", "config1:17-23");
X86_FORMAT_ATTR(f_nid, "filter_nid", "config1:32-47");
X86_FORMAT_ATTR(f_opc, "filter_opc", "config1:52-60");
X86_FORMAT_ATTR(f_match_rds, "match_rds", "config1:48-51");
X86_FORMAT_ATTR(f_match_rnid30, "match_rnid30", "config1:32-35");
X86_FORMAT_ATTR(f_match_rnid4, "match_rnid4", "config1:31");
X86_FORMAT_ATTR(f_match_dnid, "match_dnid", "config1:13-17");
X86_FORMAT_ATTR(f_match_mc, "match_mc", "config1:9-12");
X86_FORMAT_ATTR(f_match_opc, "match_opc", "config1:5-8");
X86_FORMAT_ATTR(f_match_vnw, "match_vnw", "config1:3-4");
// match0 and match1 cover the whole of config1 and so overlap the named match fields above:
// match_rds in bits 48-51, for instance, is bits 16-19 of match1. An event should set a given bit
// through just one of the names.
X86_FORMAT_ATTR(f_match0, "match0", "config1:0-31");
X86_FORMAT_ATTR(f_match1, "match1", "config1:32-63");
// The mask fields have the same bit positions as the match fields but live in config2, so a bit of
// the match and its mask bit line up.
X86_FORMAT_ATTR(f_mask_rds, "mask_rds", "config2:48-51");
X86_FORMAT_ATTR(f_mask_rnid30, "mask_rnid30", "config2:32-35");
X86_FORMAT_ATTR(f_mask_rnid4, "mask_rnid4", "config2:31");
X86_FORMAT_ATTR(f_mask_dnid, "mask_dnid", "config2:13-17");
X86_FORMAT_ATTR(f_mask_mc, "mask_mc", "config2:9-12");
X86_FORMAT_ATTR(f_mask_opc, "mask_opc", "config2:5-8");
X86_FORMAT_ATTR(f_mask_vnw, "mask_vnw", "config2:3-4");
X86_FORMAT_ATTR(f_mask0, "mask0", "config2:0-31");
X86_FORMAT_ATTR(f_mask1, "mask1", "config2:32-63");

// A: a field of this file; U: a shared one.
#define A(f) &f.attr.attr
// Pastes the shared prefix: U(event) becomes &uncore_format_event.attr.attr. Both macros are
// removed after the lists.
#define U(f) &uncore_format_##f.attr.attr
struct sysfs_attribute *snbep_cbox_formats[] = {
    U(event), U(umask), U(edge), U(tid_en), U(inv), U(thresh8),
    A(f_tid), A(f_snb_nid), A(f_snb_state), A(f_snb_opc), nullptr};
struct sysfs_attribute *snbep_pcu_formats[] = {
    U(event), U(occ_sel), U(edge), U(inv), U(thresh5), U(occ_invert), A(f_occ_edge),
    U(filter_band0), U(filter_band1), U(filter_band2), U(filter_band3), nullptr};
// Uses event_ext instead of event, since link event numbers can have a ninth bit, kept in config
// bit 21. The mask for this type allows that bit through EV_SEL_EXT.
struct sysfs_attribute *snbep_qpi_formats[] = {
    U(event_ext), U(umask), U(edge), U(inv), U(thresh8),
    A(f_match_rds), A(f_match_rnid30), A(f_match_rnid4), A(f_match_dnid), A(f_match_mc), A(f_match_opc),
    A(f_match_vnw), A(f_match0), A(f_match1),
    A(f_mask_rds), A(f_mask_rnid30), A(f_mask_rnid4), A(f_mask_dnid), A(f_mask_mc), A(f_mask_opc),
    A(f_mask_vnw), A(f_mask0), A(f_mask1), nullptr};
// The IvyBridge-EP lists leave out inv, in step with the event masks that don't contain the invert
// bit.
struct sysfs_attribute *ivbep_formats[] = {U(event), U(umask), U(edge), U(thresh8), nullptr};
struct sysfs_attribute *ivbep_cbox_formats[] = {
    U(event), U(umask), U(edge), U(tid_en), U(thresh8),
    A(f_tid), A(f_ivb_link), A(f_ivb_state), A(f_nid), A(f_opc), U(filter_nc), U(filter_c6), U(filter_isoc), nullptr};
struct sysfs_attribute *ivbep_pcu_formats[] = {
    U(event), U(occ_sel), U(edge), U(thresh5), U(occ_invert), A(f_occ_edge),
    U(filter_band0), U(filter_band1), U(filter_band2), U(filter_band3), nullptr};
struct sysfs_attribute *ivbep_qpi_formats[] = {
    U(event_ext), U(umask), U(edge), U(thresh8),
    A(f_match_rds), A(f_match_rnid30), A(f_match_rnid4), A(f_match_dnid), A(f_match_mc), A(f_match_opc),
    A(f_match_vnw), A(f_match0), A(f_match1),
    A(f_mask_rds), A(f_mask_rnid30), A(f_mask_rnid4), A(f_mask_dnid), A(f_mask_mc), A(f_mask_opc),
    A(f_mask_vnw), A(f_mask0), A(f_mask1), nullptr};
// The only list here with a core id: on this family the thread field and the core id form one
// filter field, mask 0x3F, and are reserved together.
struct sysfs_attribute *hswep_cbox_formats[] = {
    U(event), U(umask), U(edge), U(tid_en), U(thresh8),
    A(f_tid), A(f_cid), A(f_hsw_link), A(f_hsw_state), A(f_nid), A(f_opc), U(filter_nc), U(filter_c6), U(filter_isoc),
    nullptr};
struct sysfs_attribute *hswep_sbox_formats[] = {U(event), U(umask), U(edge), U(tid_en), U(inv), U(thresh8), nullptr};
#undef A
#undef U

// Wraps an attribute list in a group named "format", the sysfs directory where user space looks
// for the field descriptions.
#define GROUP(var, attrs) const struct sysfs_attribute_group var = {"format", nullptr, nullptr, attrs, nullptr}
GROUP(snbep_cbox_format_group, snbep_cbox_formats);
GROUP(snbep_pcu_format_group, snbep_pcu_formats);
GROUP(snbep_qpi_format_group, snbep_qpi_formats);
GROUP(ivbep_format_group, ivbep_formats);
GROUP(ivbep_cbox_format_group, ivbep_cbox_formats);
GROUP(ivbep_pcu_format_group, ivbep_pcu_formats);
GROUP(ivbep_qpi_format_group, ivbep_qpi_formats);
GROUP(hswep_cbox_format_group, hswep_cbox_formats);
GROUP(hswep_sbox_format_group, hswep_sbox_formats);
#undef GROUP

// An event number above 0xFF is split by the extended format: event=0x102 with umask=0x08 puts
// 0x02 in bits 0-7, 0x08 in bits 8-15 and the ninth bit in bit 21, which gives the config
// 0x200802.
const struct uncore_event_desc snbep_qpi_events[] = {
    {"txl_flits_active", "event=0x00,umask=0x06", nullptr, nullptr},
    {"drs_data", "event=0x102,umask=0x08", nullptr, nullptr},
    {"ncb_data", "event=0x103,umask=0x04", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// ---- the cbox filters ----
// SandyBridge-EP: 0 thread id, 1 node id, 2 state, 3 opcode.
constexpr u32 F0 = 0x1, F1 = 0x2, F2 = 0x4, F3 = 0x8, F4 = 0x10;
// The first number is the unit mask and event as they lie in config: 0x4334 is event 0x34 with
// unit mask 0x43. In this table each rule with unit mask bit 0x40 also asks for the node id (F1).
// The last rule has mask 0x40FF and so takes event 0x37 with any unit mask that has that bit, such
// as 0x4137.
const struct uncore_filter_rule snbep_cbox_rules[] = {
    UNCORE_FILTER_RULE(TID_EN, TID_EN, F0),
    UNCORE_FILTER_RULE(0x0334, 0xFFFF, F2), UNCORE_FILTER_RULE(0x4334, 0xFFFF, F1 | F2),
    UNCORE_FILTER_RULE(0x0534, 0xFFFF, F2), UNCORE_FILTER_RULE(0x4534, 0xFFFF, F1 | F2),
    UNCORE_FILTER_RULE(0x0934, 0xFFFF, F2), UNCORE_FILTER_RULE(0x4934, 0xFFFF, F1 | F2),
    UNCORE_FILTER_RULE(0x4134, 0xFFFF, F1 | F2),
    UNCORE_FILTER_RULE(0x0135, 0xFFFF, F3), UNCORE_FILTER_RULE(0x0335, 0xFFFF, F3),
    UNCORE_FILTER_RULE(0x4135, 0xFFFF, F1 | F3), UNCORE_FILTER_RULE(0x4335, 0xFFFF, F1 | F3),
    UNCORE_FILTER_RULE(0x4435, 0xFFFF, F1), UNCORE_FILTER_RULE(0x4835, 0xFFFF, F1),
    UNCORE_FILTER_RULE(0x4A35, 0xFFFF, F1), UNCORE_FILTER_RULE(0x5035, 0xFFFF, F1),
    UNCORE_FILTER_RULE(0x0136, 0xFFFF, F3), UNCORE_FILTER_RULE(0x0336, 0xFFFF, F3),
    UNCORE_FILTER_RULE(0x4136, 0xFFFF, F1 | F3), UNCORE_FILTER_RULE(0x4336, 0xFFFF, F1 | F3),
    UNCORE_FILTER_RULE(0x4436, 0xFFFF, F1), UNCORE_FILTER_RULE(0x4836, 0xFFFF, F1),
    UNCORE_FILTER_RULE(0x4A36, 0xFFFF, F1), UNCORE_FILTER_RULE(0x4037, 0x40FF, F1),
    UNCORE_FILTER_RULE_END,
};
// Four fields in use; the fifth mask is 0 and not looked at. The order of the masks gives F0 to F3
// their meaning, so the masks and the rules have to change together.
const struct uncore_filter snbep_cbox_filter = {
    SNBEP_C0_MSR_PMON_BOX_FILTER, uncore_filter_layout::wide, 4,
    {0x1Full, 0xFFull << 10, 0x1Full << 18, 0x1FFull << 23, 0}, snbep_cbox_rules,
};

// IvyBridge-EP: 0 thread id, 1 link, 2 state, 3 node id, 4 opcode with
// the NC, C6 and ISOC bits.
constexpr u64 IVBEP_CB0_FILTER_OPC = (0x1FFull << 52) | (1ull << 61) | (1ull << 62) | (1ull << 63);
// The field numbers differ from SandyBridge-EP: node id is F3 and opcode F4, so rules can't be
// copied between the tables unchanged. The rule 0x1031 with mask 0x10FF asks for the link field on
// event 0x31 whenever unit mask bit 0x10 is set.
const struct uncore_filter_rule ivbep_cbox_rules[] = {
    UNCORE_FILTER_RULE(TID_EN, TID_EN, F0),
    UNCORE_FILTER_RULE(0x1031, 0x10FF, F1),
    UNCORE_FILTER_RULE(0x1134, 0xFFFF, F2), UNCORE_FILTER_RULE(0x4134, 0xFFFF, F2 | F3),
    UNCORE_FILTER_RULE(0x5134, 0xFFFF, F2 | F3), UNCORE_FILTER_RULE(0x0334, 0xFFFF, F2),
    UNCORE_FILTER_RULE(0x4334, 0xFFFF, F2 | F3), UNCORE_FILTER_RULE(0x0534, 0xFFFF, F2),
    UNCORE_FILTER_RULE(0x4534, 0xFFFF, F2 | F3), UNCORE_FILTER_RULE(0x0934, 0xFFFF, F2),
    UNCORE_FILTER_RULE(0x4934, 0xFFFF, F2 | F3),
    UNCORE_FILTER_RULE(0x0135, 0xFFFF, F4), UNCORE_FILTER_RULE(0x0335, 0xFFFF, F4),
    UNCORE_FILTER_RULE(0x2135, 0xFFFF, F4), UNCORE_FILTER_RULE(0x2335, 0xFFFF, F4),
    UNCORE_FILTER_RULE(0x4135, 0xFFFF, F3 | F4), UNCORE_FILTER_RULE(0x4335, 0xFFFF, F3 | F4),
    UNCORE_FILTER_RULE(0x4435, 0xFFFF, F3), UNCORE_FILTER_RULE(0x4835, 0xFFFF, F3),
    UNCORE_FILTER_RULE(0x4A35, 0xFFFF, F3), UNCORE_FILTER_RULE(0x5035, 0xFFFF, F3),
    UNCORE_FILTER_RULE(0x8135, 0xFFFF, F4), UNCORE_FILTER_RULE(0x8335, 0xFFFF, F4),
    UNCORE_FILTER_RULE(0x0136, 0xFFFF, F4), UNCORE_FILTER_RULE(0x0336, 0xFFFF, F4),
    UNCORE_FILTER_RULE(0x2136, 0xFFFF, F4), UNCORE_FILTER_RULE(0x2336, 0xFFFF, F4),
    UNCORE_FILTER_RULE(0x4136, 0xFFFF, F3 | F4), UNCORE_FILTER_RULE(0x4336, 0xFFFF, F3 | F4),
    UNCORE_FILTER_RULE(0x4436, 0xFFFF, F3), UNCORE_FILTER_RULE(0x4836, 0xFFFF, F3),
    UNCORE_FILTER_RULE(0x4A36, 0xFFFF, F3), UNCORE_FILTER_RULE(0x5036, 0xFFFF, F3),
    UNCORE_FILTER_RULE(0x8136, 0xFFFF, F4), UNCORE_FILTER_RULE(0x8336, 0xFFFF, F4),
    UNCORE_FILTER_RULE(0x4037, 0x40FF, F3),
    UNCORE_FILTER_RULE_END,
};
// The extra one is the end entry. Adding or removing a rule stops the build until this number is
// changed too, which catches a line lost by accident.
static_assert(sizeof(ivbep_cbox_rules) / sizeof(ivbep_cbox_rules[0]) == 36 + 1, "the IvyBridge-EP cbox has 36 rules");
// With the split layout, thread id, link and state (bits 0-31) go to 0xD14, while node id and
// opcode (bits 32-63) go to the register 6 further on.
const struct uncore_filter ivbep_cbox_filter = {
    SNBEP_C0_MSR_PMON_BOX_FILTER, uncore_filter_layout::split6, 5,
    {0x1Full, 0x1E0ull, 0x7E0000ull, 0xFFFFull << 32, IVBEP_CB0_FILTER_OPC}, ivbep_cbox_rules,
};

// Haswell-EP and Broadwell-EP: 0 thread and core id, 1 link, 2 state, 3
// node id, 4 opcode with the NC, C6 and ISOC bits.
const struct uncore_filter_rule hswep_cbox_rules[] = {
    UNCORE_FILTER_RULE(TID_EN, TID_EN, F0),
    UNCORE_FILTER_RULE(0x0334, 0xFFFF, F2), UNCORE_FILTER_RULE(0x0534, 0xFFFF, F2),
    UNCORE_FILTER_RULE(0x0934, 0xFFFF, F2), UNCORE_FILTER_RULE(0x1134, 0xFFFF, F2),
    UNCORE_FILTER_RULE(0x2134, 0xFFFF, F2), UNCORE_FILTER_RULE(0x4134, 0xFFFF, F2),
    UNCORE_FILTER_RULE(0x4037, 0x40FF, F3), UNCORE_FILTER_RULE(0x4028, 0x40FF, F3),
    UNCORE_FILTER_RULE(0x4032, 0x40FF, F3), UNCORE_FILTER_RULE(0x4029, 0x40FF, F3),
    UNCORE_FILTER_RULE(0x4033, 0x40FF, F3), UNCORE_FILTER_RULE(0x402A, 0x40FF, F3),
    UNCORE_FILTER_RULE(0x0135, 0xFFFF, F1 | F4), UNCORE_FILTER_RULE(0x0335, 0xFFFF, F4),
    UNCORE_FILTER_RULE(0x4135, 0xFFFF, F3 | F4), UNCORE_FILTER_RULE(0x4435, 0xFFFF, F3),
    UNCORE_FILTER_RULE(0x4835, 0xFFFF, F3), UNCORE_FILTER_RULE(0x5035, 0xFFFF, F3),
    UNCORE_FILTER_RULE(0x4335, 0xFFFF, F3 | F4), UNCORE_FILTER_RULE(0x4A35, 0xFFFF, F3),
    UNCORE_FILTER_RULE(0x2335, 0xFFFF, F4), UNCORE_FILTER_RULE(0x8335, 0xFFFF, F4),
    UNCORE_FILTER_RULE(0x2135, 0xFFFF, F4), UNCORE_FILTER_RULE(0x8135, 0xFFFF, F4),
    UNCORE_FILTER_RULE(0x0136, 0xFFFF, F4), UNCORE_FILTER_RULE(0x0336, 0xFFFF, F4),
    UNCORE_FILTER_RULE(0x4136, 0xFFFF, F3 | F4), UNCORE_FILTER_RULE(0x4436, 0xFFFF, F3),
    UNCORE_FILTER_RULE(0x4836, 0xFFFF, F3), UNCORE_FILTER_RULE(0x4336, 0xFFFF, F3 | F4),
    UNCORE_FILTER_RULE(0x4A36, 0xFFFF, F3), UNCORE_FILTER_RULE(0x2336, 0xFFFF, F4),
    UNCORE_FILTER_RULE(0x8336, 0xFFFF, F4), UNCORE_FILTER_RULE(0x2136, 0xFFFF, F4),
    UNCORE_FILTER_RULE(0x8136, 0xFFFF, F4), UNCORE_FILTER_RULE(0x5036, 0xFFFF, F3),
    UNCORE_FILTER_RULE_END,
};
// The first field is 0x3F, thread id and core id in one: two events that agree on the thread but
// not on the core can't share the filter. The high half, node id and opcode, goes to the next
// register, 0xE06 for box 0.
const struct uncore_filter hswep_cbox_filter = {
    HSWEP_C0_MSR_PMON_BOX_FILTER0, uncore_filter_layout::split1, 5,
    {0x3Full, 0x7ull << 6, 0x7Full << 17, 0xFFFFull << 32, IVBEP_CB0_FILTER_OPC}, hswep_cbox_rules,
};

// Both power units use the same four-band scheme and differ here in the register alone.
// IvyBridge-EP uses the SandyBridge-EP object, as its filter is at the same address.
const struct uncore_filter snbep_pcu_filter = uncore_pcu_band_filter(SNBEP_PCU_MSR_PMON_BOX_FILTER);
const struct uncore_filter hswep_pcu_filter = uncore_pcu_band_filter(HSWEP_PCU_MSR_PMON_BOX_FILTER);

// ---- the links' packet match and mask ----
// The packet-match event takes the link's match (config1) and mask
// (config2) registers, found on the link's filter device; events of one
// link share them while the values agree.
int snbep_qpi_hw_config(struct uncore_box *box, struct perf_event *event) {
  (void)box;
  struct x86_hw_event *hwc = &event->x86;
  // Compares just the low eight bits, so the unit mask and the extended event bit play no part.
  // Other events leave slot untouched and need no shared registers.
  if ((hwc->hw_config & EV_SEL) != SNBEP_QPI_MATCH_EVENT) return 0;
  // Slot 0 means "uses the match registers" here, unlike in the filter code above, where 0 means
  // no filter. The link types have their own functions, so the two readings don't meet.
  hwc->extra_reg.slot = 0;
  hwc->extra_reg.value = event->attr.config1;
  hwc->extra_reg.held = 0;
  hwc->branch_reg.slot = 0;
  // branch_reg has no branch meaning here; it carries the second value, the packet mask, next to
  // the match in extra_reg.
  hwc->branch_reg.value = event->attr.config2;
  return 0;
}

// Match and mask are reserved as a pair, so one plain reference count is enough, without the
// per-field groups of the cbox filters. Null lets the event go ahead; the empty constraint refuses
// it. An event that already holds the pair on a real box passes without a second reference.
const struct counter_constraint *snbep_qpi_get_constraint(struct uncore_box *box, struct perf_event *event) {
  struct x86_hw_event *hwc = &event->x86;
  if (hwc->extra_reg.slot == EXTRA_REG_NONE || (hwc->extra_reg.held && !uncore_box_is_fake(box))) return nullptr;
  struct intel_uncore_extra_reg *er = &box->shared_regs[0];
  bool ok = false;
  unsigned long flags;
  spin_lock_irqsave(&er->lock, flags);
  // The first holder sets the values; each later one must want the same match and the same mask.
  // With match 0x10 and mask 0xF0 stored, an event with match 0x10 and mask 0xFF is refused until
  // the count is back at 0.
  if (!atomic_read(&er->ref) || (er->config1 == hwc->extra_reg.value && er->config2 == hwc->branch_reg.value)) {
    atomic_inc(&er->ref);
    er->config1 = hwc->extra_reg.value;
    er->config2 = hwc->branch_reg.value;
    ok = true;
  }
  spin_unlock_irqrestore(&er->lock, flags);
  if (!ok) return &uncore_filter_empty;
  // A scratch box keeps the reference, so that the next event of the group
  // being validated is checked against these values.
  if (!uncore_box_is_fake(box)) hwc->extra_reg.held = 1;
  return nullptr;
}

// Drops one reference and forgets it in the event. The stored values stay; they may be replaced
// once the count is 0. For a fake box there is nothing to release, as its event was never marked.
void snbep_qpi_put_constraint(struct uncore_box *box, struct perf_event *event) {
  struct x86_hw_event *hwc = &event->x86;
  if (uncore_box_is_fake(box) || !hwc->extra_reg.held) return;
  atomic_dec(&box->shared_regs[0].ref);
  hwc->extra_reg.held = 0;
}

void snbep_qpi_enable_event(struct uncore_box *box, struct perf_event *event) {
  struct x86_hw_event *hwc = &event->x86;
  // Only packet-match events have slot set. The die is checked before it is used as an index into
  // uncore_extra_pci_dev; a box that has no valid die skips the filter registers.
  if (hwc->extra_reg.slot != EXTRA_REG_NONE && box->die_id >= 0 && box->die_id < UNCORE_MAX_DIES) {
    int port = box->pmu->pmu_idx;
    // The filter is a separate PCI device, found by die and link number. It was stored under the
    // slot given by the EXTRA entries of the device tables, so those slots have to equal the box
    // indexes of the links.
    struct pci_dev *filter = port < UNCORE_EXTRA_PCI_DEV_MAX ? uncore_extra_pci_dev[box->die_id].dev[port] : nullptr;
    if (filter) {
      const struct intel_uncore_extra_reg *er = &box->shared_regs[0];
      // Each 64-bit value is split over two 32-bit registers, low half first. All four are written
      // before the event is enabled below, so counting starts with the complete filter.
      pci_write_config_dword(filter, SNBEP_Q_Py_PCI_PMON_PKT_MATCH0, (u32)er->config1);
      pci_write_config_dword(filter, SNBEP_Q_Py_PCI_PMON_PKT_MATCH1, (u32)(er->config1 >> 32));
      pci_write_config_dword(filter, SNBEP_Q_Py_PCI_PMON_PKT_MASK0, (u32)er->config2);
      pci_write_config_dword(filter, SNBEP_Q_Py_PCI_PMON_PKT_MASK1, (u32)(er->config2 >> 32));
    }
  }
  snbep_uncore_pci_enable_event(box, event);
}

// The link tables take the plain PCI functions except for enabling an event and the three
// reservation steps. These types need one shared register, as snbep_qpi_get_constraint() uses
// shared_regs[0] without checking.
const struct uncore_box_ops snbep_uncore_qpi_ops = {
    snbep_uncore_pci_init_box, nullptr, snbep_uncore_pci_disable_box, snbep_uncore_pci_enable_box,
    snbep_uncore_pci_disable_event, snbep_qpi_enable_event, snbep_uncore_pci_read_counter,
    snbep_qpi_hw_config, snbep_qpi_get_constraint, snbep_qpi_put_constraint,
};
const struct uncore_box_ops ivbep_uncore_qpi_ops = {
    ivbep_uncore_pci_init_box, nullptr, snbep_uncore_pci_disable_box, snbep_uncore_pci_enable_box,
    snbep_uncore_pci_disable_event, snbep_qpi_enable_event, snbep_uncore_pci_read_counter,
    snbep_qpi_hw_config, snbep_qpi_get_constraint, snbep_qpi_put_constraint,
};

// ---- IvyBridge-EP's I/O unit: its counters do not follow the steps ----
constexpr u32 ivbep_irp_ctls[4] = {0xD8, 0xDC, 0xE0, 0xE4};
// The gap is after the first counter: counter 1 is at 0xB0, where the usual step of 8 would give
// 0xA8. That is why this unit goes by tables and not by the addresses held in the event.
constexpr u32 ivbep_irp_ctrs[4] = {0xA0, 0xB0, 0xB8, 0xC0};

// Guards the two four-entry tables: a negative index, as for an event without a counter, or one
// above 3 must not be used to look up a register.
bool irp_idx_ok(const struct perf_event *event) { return event->x86.counter >= 0 && event->x86.counter < 4; }

void ivbep_irp_enable_event(struct uncore_box *box, struct perf_event *event) {
  if (irp_idx_ok(event) && box->pci_dev)
    pci_write_config_dword(box->pci_dev, (int)ivbep_irp_ctls[event->x86.counter],
                           (u32)(event->x86.hw_config | SNBEP_PMON_CTL_EN));
}

void ivbep_irp_disable_event(struct uncore_box *box, struct perf_event *event) {
  if (irp_idx_ok(event) && box->pci_dev)
    pci_write_config_dword(box->pci_dev, (int)ivbep_irp_ctls[event->x86.counter], (u32)event->x86.hw_config);
}

// Returns 0 for a bad index or a box without a device, the same value as a counter that hasn't
// counted.
u64 ivbep_irp_read_counter(struct uncore_box *box, struct perf_event *event) {
  if (!irp_idx_ok(event) || !box->pci_dev) return 0;
  return uncore_pci_read_counter64(box, (int)ivbep_irp_ctrs[event->x86.counter]);
}

// Box control works as on the other IvyBridge-EP PCI boxes; the three event functions are replaced
// so that the counter index picks the register from the tables.
const struct uncore_box_ops ivbep_uncore_irp_ops = {
    ivbep_uncore_pci_init_box, nullptr, snbep_uncore_pci_disable_box, snbep_uncore_pci_enable_box,
    ivbep_irp_disable_event, ivbep_irp_enable_event, ivbep_irp_read_counter, nullptr, nullptr, nullptr,
};

}  // namespace

// ---- the types ----
// A type with its fields in declaration order: counters (number, boxes,
// width, fixed width), registers (counter, control, event mask, fixed
// counter and control, box control, per-box step), shared registers,
// access method, events, operations, format group and filter.
#define UNCORE_TYPE(name_, ctrs, boxes, bits, fbits, ctr, ctl, mask, fctr, fctl, boxctl, step, shared, acc, \
                    events, ops_, fmt, filter_)                                                                 \
  {.name = name_, .num_counters = ctrs, .num_boxes = boxes, .perf_ctr_bits = bits, .fixed_ctr_bits = fbits,   \
   .perf_ctr = ctr, .event_ctl = ctl, .event_mask = mask, .fixed_ctr = fctr, .fixed_ctl = fctl,               \
   .box_ctl = boxctl, .msr_offset = step, .num_shared_regs = shared, .access = uncore_access::acc,            \
   .event_descs = events, .ops = ops_, .format_group = fmt, .filter = filter_}
// A PCI type: counters at 0xA0 + 8i, controls at 0xD8 + 4i, box control at 0xF4.
#define UNCORE_PCI_TYPE(name_, ctrs, boxes, bits, mask, events, ops_, fmt, shared)                            \
  UNCORE_TYPE(name_, ctrs, boxes, bits, 0, SNBEP_PCI_PMON_CTR0, SNBEP_PCI_PMON_CTL0, mask, 0, 0,              \
              SNBEP_PCI_PMON_BOX_CTL, 0, shared, pci, events, ops_, fmt, nullptr)
// The memory controller is the one PCI type here with a fixed counter, 48 bits wide at 0xD0 with
// its control at 0xF0, so it can't use the general PCI macro, which sets those fields to 0.
#define UNCORE_IMC_TYPE(ops_, boxes)                                                                           \
  UNCORE_TYPE("imc", 4, boxes, 48, 48, SNBEP_PCI_PMON_CTR0, SNBEP_PCI_PMON_CTL0, SNBEP_PMON_RAW_EVENT_MASK,  \
              SNBEP_MC_CHy_PCI_PMON_FIXED_CTR, SNBEP_MC_CHy_PCI_PMON_FIXED_CTL, SNBEP_PCI_PMON_BOX_CTL, 0, 0, \
              pci, snbep_uncore_imc_events, ops_, &uncore_srv_format_group, nullptr)

// SandyBridge-EP.
struct uncore_unit_type snbep_uncore_ubox =
    UNCORE_TYPE("ubox", 2, 1, 44, 48, SNBEP_U_MSR_PMON_CTR0, SNBEP_U_MSR_PMON_CTL0, SNBEP_U_MSR_PMON_RAW_EVENT_MASK,
                SNBEP_U_MSR_PMON_UCLK_FIXED_CTR, SNBEP_U_MSR_PMON_UCLK_FIXED_CTL, 0, 0, 0, msr, uncore_clockticks_events,
                &snbep_uncore_msr_ops, &uncore_srv_ubox_format_group, nullptr);
// Eight boxes with a step of 0x20: the last one, box 7, has its controls from 0xDF0 and its
// counters from 0xDF6. The 1 after the step is the shared register that the filter reservation
// works on.
struct uncore_unit_type snbep_uncore_cbox =
    UNCORE_TYPE("cbox", 4, 8, 44, 0, SNBEP_C0_MSR_PMON_CTR0, SNBEP_C0_MSR_PMON_CTL0, SNBEP_CBO_MSR_PMON_RAW_EVENT_MASK,
                0, 0, SNBEP_C0_MSR_PMON_BOX_CTL, SNBEP_CBO_MSR_OFFSET, 1, msr, nullptr, &snbep_uncore_filter_msr_ops,
                &snbep_cbox_format_group, &snbep_cbox_filter);
// Has a single box and so a step of 0, but like the cbox it needs one shared register, here for
// the four frequency bands.
struct uncore_unit_type snbep_uncore_pcu =
    UNCORE_TYPE("pcu", 4, 1, 48, 0, SNBEP_PCU_MSR_PMON_CTR0, SNBEP_PCU_MSR_PMON_CTL0, SNBEP_PCU_MSR_PMON_RAW_EVENT_MASK,
                0, 0, SNBEP_PCU_MSR_PMON_BOX_CTL, 0, 1, msr, nullptr, &snbep_uncore_filter_msr_ops,
                &snbep_pcu_format_group, &snbep_pcu_filter);
struct uncore_unit_type snbep_uncore_ha =
    UNCORE_PCI_TYPE("ha", 4, 1, 48, SNBEP_PMON_RAW_EVENT_MASK, nullptr, &snbep_uncore_pci_ops, &uncore_srv_format_group, 0);
struct uncore_unit_type snbep_uncore_imc = UNCORE_IMC_TYPE(&snbep_uncore_pci_ops, 4);
// Needs the shared register for the packet match and mask, and the extended event mask for the
// ninth event bit.
struct uncore_unit_type snbep_uncore_qpi =
    UNCORE_PCI_TYPE("qpi", 4, 2, 48, SNBEP_QPI_PCI_PMON_RAW_EVENT_MASK, snbep_qpi_events, &snbep_uncore_qpi_ops,
                    &snbep_qpi_format_group, 1);
struct uncore_unit_type snbep_uncore_r2pcie =
    UNCORE_PCI_TYPE("r2pcie", 4, 1, 44, SNBEP_PMON_RAW_EVENT_MASK, nullptr, &snbep_uncore_pci_ops, &uncore_srv_format_group, 0);
struct uncore_unit_type snbep_uncore_r3qpi =
    UNCORE_PCI_TYPE("r3qpi", 3, 2, 44, SNBEP_PMON_RAW_EVENT_MASK, nullptr, &snbep_uncore_pci_ops, &uncore_srv_format_group, 0);

// IvyBridge-EP.
struct uncore_unit_type ivbep_uncore_ubox =
    UNCORE_TYPE("ubox", 2, 1, 44, 48, SNBEP_U_MSR_PMON_CTR0, SNBEP_U_MSR_PMON_CTL0, SNBEP_U_MSR_PMON_RAW_EVENT_MASK,
                SNBEP_U_MSR_PMON_UCLK_FIXED_CTR, SNBEP_U_MSR_PMON_UCLK_FIXED_CTL, 0, 0, 0, msr, uncore_clockticks_events,
                &ivbep_uncore_msr_ops, &uncore_srv_ubox_format_group, nullptr);
// Same registers and step as SandyBridge-EP but up to 15 boxes, so box 14 has its controls from
// 0xED0. The filter is the split one, and the event mask lacks the invert bit.
struct uncore_unit_type ivbep_uncore_cbox =
    UNCORE_TYPE("cbox", 4, 15, 44, 0, SNBEP_C0_MSR_PMON_CTR0, SNBEP_C0_MSR_PMON_CTL0, IVBEP_CBO_MSR_PMON_RAW_EVENT_MASK,
                0, 0, SNBEP_C0_MSR_PMON_BOX_CTL, SNBEP_CBO_MSR_OFFSET, 1, msr, nullptr, &ivbep_uncore_filter_msr_ops,
                &ivbep_cbox_format_group, &ivbep_cbox_filter);
// Combines its own event mask and format with the SandyBridge-EP band filter, as the register
// 0xC34 and the bands are the same.
struct uncore_unit_type ivbep_uncore_pcu =
    UNCORE_TYPE("pcu", 4, 1, 48, 0, SNBEP_PCU_MSR_PMON_CTR0, SNBEP_PCU_MSR_PMON_CTL0, IVBEP_PCU_MSR_PMON_RAW_EVENT_MASK,
                0, 0, SNBEP_PCU_MSR_PMON_BOX_CTL, 0, 1, msr, nullptr, &ivbep_uncore_filter_msr_ops,
                &ivbep_pcu_format_group, &snbep_pcu_filter);
struct uncore_unit_type ivbep_uncore_ha =
    UNCORE_PCI_TYPE("ha", 4, 2, 48, IVBEP_PMON_RAW_EVENT_MASK, nullptr, &ivbep_uncore_pci_ops, &ivbep_format_group, 0);
struct uncore_unit_type ivbep_uncore_imc = UNCORE_IMC_TYPE(&ivbep_uncore_pci_ops, 8);
// The macro fills in the usual counter and control addresses, but the operations of this type
// ignore them and use their own tables.
struct uncore_unit_type ivbep_uncore_irp =
    UNCORE_PCI_TYPE("irp", 4, 1, 48, IVBEP_PMON_RAW_EVENT_MASK, nullptr, &ivbep_uncore_irp_ops, &ivbep_format_group, 0);
struct uncore_unit_type ivbep_uncore_qpi =
    UNCORE_PCI_TYPE("qpi", 4, 3, 48, IVBEP_QPI_PCI_PMON_RAW_EVENT_MASK, snbep_qpi_events, &ivbep_uncore_qpi_ops,
                    &ivbep_qpi_format_group, 1);
struct uncore_unit_type ivbep_uncore_r2pcie =
    UNCORE_PCI_TYPE("r2pcie", 4, 1, 44, IVBEP_PMON_RAW_EVENT_MASK, nullptr, &ivbep_uncore_pci_ops, &ivbep_format_group, 0);
struct uncore_unit_type ivbep_uncore_r3qpi =
    UNCORE_PCI_TYPE("r3qpi", 3, 2, 44, IVBEP_PMON_RAW_EVENT_MASK, nullptr, &ivbep_uncore_pci_ops, &ivbep_format_group, 0);

// Haswell-EP; Broadwell-EP has the same types with 24 cbox boxes.
#define HSWEP_MSR_TYPES(p, cboxes)                                                                              \
  struct uncore_unit_type p##_uncore_ubox =                                                                     \
      UNCORE_TYPE("ubox", 2, 1, 44, 48, HSWEP_U_MSR_PMON_CTR0, HSWEP_U_MSR_PMON_CTL0,                           \
                  SNBEP_U_MSR_PMON_RAW_EVENT_MASK, HSWEP_U_MSR_PMON_UCLK_FIXED_CTR, HSWEP_U_MSR_PMON_UCLK_FIXED_CTL, \
                  0, 0, 0, msr, uncore_clockticks_events, &snbep_uncore_msr_ops, &uncore_srv_ubox_format_group, nullptr);         \
  struct uncore_unit_type p##_uncore_cbox =                                                                     \
      UNCORE_TYPE("cbox", 4, cboxes, 48, 0, HSWEP_C0_MSR_PMON_CTR0, HSWEP_C0_MSR_PMON_CTL0,                     \
                  SNBEP_CBO_MSR_PMON_RAW_EVENT_MASK, 0, 0, HSWEP_C0_MSR_PMON_BOX_CTL, HSWEP_CBO_MSR_OFFSET, 1, msr, \
                  nullptr, &snbep_uncore_filter_msr_ops, &hswep_cbox_format_group, &hswep_cbox_filter);         \
  struct uncore_unit_type p##_uncore_sbox =                                                                     \
      UNCORE_TYPE("sbox", 4, 4, 44, 0, HSWEP_S0_MSR_PMON_CTR0, HSWEP_S0_MSR_PMON_CTL0,                          \
                  HSWEP_S_MSR_PMON_RAW_EVENT_MASK, 0, 0, HSWEP_S0_MSR_PMON_BOX_CTL, HSWEP_SBOX_MSR_OFFSET, 0, msr, \
                  nullptr, &hswep_uncore_sbox_msr_ops, &hswep_sbox_format_group, nullptr);                      \
  struct uncore_unit_type p##_uncore_pcu =                                                                      \
      UNCORE_TYPE("pcu", 4, 1, 48, 0, HSWEP_PCU_MSR_PMON_CTR0, HSWEP_PCU_MSR_PMON_CTL0,                         \
                  SNBEP_PCU_MSR_PMON_RAW_EVENT_MASK, 0, 0, HSWEP_PCU_MSR_PMON_BOX_CTL, 0, 1, msr, nullptr,      \
                  &snbep_uncore_filter_msr_ops, &snbep_pcu_format_group, &hswep_pcu_filter);
// Defines a full set of PCI types for the prefix p. Each expansion makes separate objects, so
// state kept in a Haswell-EP type isn't shared with Broadwell-EP, although operations and formats
// are.
#define HSWEP_PCI_TYPES(p)                                                                                      \
  struct uncore_unit_type p##_uncore_ha = UNCORE_PCI_TYPE("ha", 4, 2, 48, SNBEP_PMON_RAW_EVENT_MASK, nullptr,   \
                                                          &snbep_uncore_pci_ops, &uncore_srv_format_group, 0);       \
  struct uncore_unit_type p##_uncore_imc = UNCORE_IMC_TYPE(&snbep_uncore_pci_ops, 8);                           \
  struct uncore_unit_type p##_uncore_irp = UNCORE_PCI_TYPE("irp", 4, 1, 48, SNBEP_PMON_RAW_EVENT_MASK, nullptr, \
                                                           &snbep_uncore_pci_ops, &uncore_srv_format_group, 0);      \
  struct uncore_unit_type p##_uncore_qpi =                                                                      \
      UNCORE_PCI_TYPE("qpi", 4, 3, 48, SNBEP_QPI_PCI_PMON_RAW_EVENT_MASK, snbep_qpi_events, &snbep_uncore_qpi_ops, \
                      &snbep_qpi_format_group, 1);                                                              \
  struct uncore_unit_type p##_uncore_r2pcie = UNCORE_PCI_TYPE("r2pcie", 4, 1, 48, SNBEP_PMON_RAW_EVENT_MASK,    \
                                                              nullptr, &snbep_uncore_pci_ops, &uncore_srv_format_group, 0); \
  struct uncore_unit_type p##_uncore_r3qpi = UNCORE_PCI_TYPE("r3qpi", 3, 3, 44, SNBEP_PMON_RAW_EVENT_MASK,      \
                                                             nullptr, &snbep_uncore_pci_ops, &uncore_srv_format_group, 0);
// The second argument is the largest number of cbox boxes. With a step of 0x10, box 17 of
// Haswell-EP has its controls from 0xF11 and box 23 of Broadwell-EP from 0xF71.
HSWEP_MSR_TYPES(hswep, 18)
HSWEP_PCI_TYPES(hswep)
HSWEP_MSR_TYPES(bdx, 24)
HSWEP_PCI_TYPES(bdx)
#undef HSWEP_MSR_TYPES
#undef HSWEP_PCI_TYPES
#undef UNCORE_IMC_TYPE
#undef UNCORE_PCI_TYPE
#undef UNCORE_TYPE

// ---- the model set-ups ----
namespace {

// The PCI type indexes of the device tables.
enum : unsigned long { SRV_HA, SRV_IMC, SRV_QPI, SRV_R2PCIE, SRV_R3QPI, SRV_IRP };
// Matches an Intel device with any subsystem and packs the type index and the box index into the
// driver data. The type index is a position in the model's list of PCI types, so enum and lists
// must keep the same order.
#define ID(dev, type, idx) {0x8086, (dev), PCI_ANY_ID, PCI_ANY_ID, 0, 0, UNCORE_PCI_DEV_DATA((type), (idx))}
// Marks a device that isn't a box itself but helps one; its slot is the number of the link it
// serves.
#define EXTRA(dev, slot) ID((dev), UNCORE_EXTRA_PCI_DEV, (slot))
#define ID_END {0, 0, 0, 0, 0, 0, 0}

// SandyBridge-EP has no I/O unit: its types are indexed without it.
struct uncore_unit_type *snbep_msr_uncores[] = {&snbep_uncore_ubox, &snbep_uncore_cbox, &snbep_uncore_pcu, nullptr};
// The order follows the SRV_ values. SRV_IRP is the last of them, so leaving it out here doesn't
// shift the others.
struct uncore_unit_type *snbep_pci_uncores[] = {&snbep_uncore_ha, &snbep_uncore_imc, &snbep_uncore_qpi,
                                                &snbep_uncore_r2pcie, &snbep_uncore_r3qpi, nullptr};
// The box index in each entry has to stay below the type's box count: four memory channels, two
// links and two r3qpi boxes here, as in the types above.
const struct pci_id_entry snbep_uncore_pci_ids[] = {
    ID(0x3C46, SRV_HA, 0),
    ID(0x3CB0, SRV_IMC, 0), ID(0x3CB1, SRV_IMC, 1), ID(0x3CB4, SRV_IMC, 2), ID(0x3CB5, SRV_IMC, 3),
    ID(0x3C41, SRV_QPI, 0), ID(0x3C42, SRV_QPI, 1),
    ID(0x3C43, SRV_R2PCIE, 0),
    ID(0x3C44, SRV_R3QPI, 0), ID(0x3C45, SRV_R3QPI, 1),
    EXTRA(0x3C86, 0), EXTRA(0x3C96, 1),  // the links' packet filters
    ID_END,
};

struct uncore_unit_type *ivbep_msr_uncores[] = {&ivbep_uncore_ubox, &ivbep_uncore_cbox, &ivbep_uncore_pcu, nullptr};
struct uncore_unit_type *ivbep_pci_uncores[] = {&ivbep_uncore_ha, &ivbep_uncore_imc, &ivbep_uncore_qpi,
                                                &ivbep_uncore_r2pcie, &ivbep_uncore_r3qpi, &ivbep_uncore_irp, nullptr};
// The box numbers don't follow the device ids: 0x0EB4 and 0x0EB5 are channels 0 and 1, while
// 0x0EB0 and 0x0EB1 are 2 and 3. Sorting the entries by id and renumbering them would change which
// channel a box name refers to.
const struct pci_id_entry ivbep_uncore_pci_ids[] = {
    ID(0x0E30, SRV_HA, 0), ID(0x0E38, SRV_HA, 1),
    ID(0x0EB4, SRV_IMC, 0), ID(0x0EB5, SRV_IMC, 1), ID(0x0EB0, SRV_IMC, 2), ID(0x0EB1, SRV_IMC, 3),
    ID(0x0EF4, SRV_IMC, 4), ID(0x0EF5, SRV_IMC, 5), ID(0x0EF0, SRV_IMC, 6), ID(0x0EF1, SRV_IMC, 7),
    ID(0x0E39, SRV_IRP, 0),
    ID(0x0E32, SRV_QPI, 0), ID(0x0E33, SRV_QPI, 1), ID(0x0E3A, SRV_QPI, 2),
    ID(0x0E34, SRV_R2PCIE, 0),
    ID(0x0E36, SRV_R3QPI, 0), ID(0x0E37, SRV_R3QPI, 1),
    EXTRA(0x0E86, 0), EXTRA(0x0E96, 1),
    ID_END,
};

struct uncore_unit_type *hswep_msr_uncores[] = {&hswep_uncore_ubox, &hswep_uncore_cbox, &hswep_uncore_sbox,
                                                &hswep_uncore_pcu, nullptr};
struct uncore_unit_type *hswep_pci_uncores[] = {&hswep_uncore_ha, &hswep_uncore_imc, &hswep_uncore_qpi,
                                                &hswep_uncore_r2pcie, &hswep_uncore_r3qpi, &hswep_uncore_irp, nullptr};
// Compared with IvyBridge-EP there is a third r3qpi box and a third packet filter, so each of the
// three links has a filter slot.
const struct pci_id_entry hswep_uncore_pci_ids[] = {
    ID(0x2F30, SRV_HA, 0), ID(0x2F38, SRV_HA, 1),
    ID(0x2FB0, SRV_IMC, 0), ID(0x2FB1, SRV_IMC, 1), ID(0x2FB4, SRV_IMC, 2), ID(0x2FB5, SRV_IMC, 3),
    ID(0x2FD0, SRV_IMC, 4), ID(0x2FD1, SRV_IMC, 5), ID(0x2FD4, SRV_IMC, 6), ID(0x2FD5, SRV_IMC, 7),
    ID(0x2F39, SRV_IRP, 0),
    ID(0x2F32, SRV_QPI, 0), ID(0x2F33, SRV_QPI, 1), ID(0x2F3A, SRV_QPI, 2),
    ID(0x2F34, SRV_R2PCIE, 0),
    ID(0x2F36, SRV_R3QPI, 0), ID(0x2F37, SRV_R3QPI, 1), ID(0x2F3E, SRV_R3QPI, 2),
    EXTRA(0x2F86, 0), EXTRA(0x2F96, 1), EXTRA(0x2F46, 2),
    ID_END,
};

struct uncore_unit_type *bdx_msr_uncores[] = {&bdx_uncore_ubox, &bdx_uncore_cbox, &bdx_uncore_sbox, &bdx_uncore_pcu,
                                              nullptr};
struct uncore_unit_type *bdx_pci_uncores[] = {&bdx_uncore_ha, &bdx_uncore_imc, &bdx_uncore_qpi,
                                              &bdx_uncore_r2pcie, &bdx_uncore_r3qpi, &bdx_uncore_irp, nullptr};
const struct pci_id_entry bdx_uncore_pci_ids[] = {
    ID(0x6F30, SRV_HA, 0), ID(0x6F38, SRV_HA, 1),
    ID(0x6FB0, SRV_IMC, 0), ID(0x6FB1, SRV_IMC, 1), ID(0x6FB4, SRV_IMC, 2), ID(0x6FB5, SRV_IMC, 3),
    ID(0x6FD0, SRV_IMC, 4), ID(0x6FD1, SRV_IMC, 5), ID(0x6FD4, SRV_IMC, 6), ID(0x6FD5, SRV_IMC, 7),
    ID(0x6F39, SRV_IRP, 0),
    ID(0x6F32, SRV_QPI, 0), ID(0x6F33, SRV_QPI, 1), ID(0x6F3A, SRV_QPI, 2),
    ID(0x6F34, SRV_R2PCIE, 0),
    ID(0x6F36, SRV_R3QPI, 0), ID(0x6F37, SRV_R3QPI, 1), ID(0x6F3E, SRV_R3QPI, 2),
    EXTRA(0x6F86, 0), EXTRA(0x6F96, 1), EXTRA(0x6F46, 2),
    ID_END,
};
#undef ID
#undef EXTRA
#undef ID_END

// One record per model with static lifetime, since uncore_pci_driver keeps a pointer to the chosen
// one. srv_pci_init() fills in the device table.
struct pci_driver_record snbep_uncore_pci_driver, ivbep_uncore_pci_driver, hswep_uncore_pci_driver,
    bdx_uncore_pci_driver;

// The bus-to-die map from the ubox functions: each names its node id
// (CPUNODEID bits 0-2) and the node id of each package (GIDNIDMAP, 3 bits
// a package); the ubox's bus belongs to the die of its package.
int snbep_pci2phy_map_init(unsigned int ubox_id) {
  struct pci_dev *ubox = nullptr;
  int err = 0;
  // pci_get_device() drops the reference to the device passed in and returns the next one with a
  // reference held. A loop that runs to its end therefore has nothing left to release; one left by
  // break does.
  while ((ubox = pci_get_device(0x8086, ubox_id, ubox)) != nullptr) {
    u32 nodeid = 0, map = 0;
    err = pci_read_config_dword(ubox, SNBEP_CPUNODEID, &nodeid);
    if (!err) err = pci_read_config_dword(ubox, SNBEP_GIDNIDMAP, &map);
    if (err) break;
    int die = -1;
    for (int pkg = 0; pkg < 8; pkg++) {
      // Looks for the package whose 3-bit entry equals this node id. With node id 1 and a map of
      // 0x8, package 0 has entry 0 and package 1 has entry 1, so the package is 1. Without a
      // match, or with a package beyond UNCORE_MAX_DIES, the bus is recorded with die -1.
      if (((map >> (3 * pkg)) & 0x7) == (nodeid & 0x7)) {
        die = pkg < UNCORE_MAX_DIES ? pkg : -1;  // one processor: package 0 is the die
        break;
      }
    }
    // The lock covers both finding the segment's map and writing the entry. It is released before
    // the null check, so the error path leaves the loop without holding it.
    mutex_lock(&pci2phy_map_lock);
    struct pci2phy_map *m = __find_pci2phy_map(pci_domain_nr(ubox->bus));
    if (m) m->pbus_to_dieid[ubox->bus->number] = die;
    mutex_unlock(&pci2phy_map_lock);
    if (!m) {
      err = -ENOMEM;
      break;
    }
  }
  // Set just after a break, when the current device still has its reference.
  if (ubox) pci_dev_put(ubox);
  if (err) {
    // Buses mapped before the error are thrown away too, so a failed set-up leaves no partial map.
    uncore_free_pcibus_map();
    // err can hold two kinds of value: the negative -ENOMEM set above, returned as it is, or a
    // positive status from a configuration read, which has to be converted to an errno.
    return err < 0 ? err : pci_code_to_errno(err);
  }
  return 0;
}

// The common PCI set-up of the four models. The bus map comes first, and the device table, type
// list and driver are published only once it exists; after an error the globals are as they were.
int srv_pci_init(unsigned int ubox_id, struct uncore_unit_type **types, struct pci_driver_record *drv,
                 const struct pci_id_entry *ids) {
  int ret = snbep_pci2phy_map_init(ubox_id);
  if (ret) return ret;
  drv->id_table = ids;
  uncore_pci_uncores = types;
  uncore_pci_driver = drv;
  return 0;
}

}  // namespace

// Setting the list is all these MSR set-ups do, so they can't fail; no register is read or written
// here.
int snbep_uncore_cpu_init(void) {
  uncore_msr_uncores = snbep_msr_uncores;
  return 0;
}
int ivbep_uncore_cpu_init(void) {
  uncore_msr_uncores = ivbep_msr_uncores;
  return 0;
}
int hswep_uncore_cpu_init(void) {
  uncore_msr_uncores = hswep_msr_uncores;
  return 0;
}
int bdx_uncore_cpu_init(void) {
  uncore_msr_uncores = bdx_msr_uncores;
  return 0;
}

// The first argument is the device id of the model's ubox function, which is read for the bus map.
// It is not in the table of box devices, so the driver doesn't match that function.
int snbep_uncore_pci_init(void) {
  return srv_pci_init(0x3CE0, snbep_pci_uncores, &snbep_uncore_pci_driver, snbep_uncore_pci_ids);
}
int ivbep_uncore_pci_init(void) {
  return srv_pci_init(0x0E1E, ivbep_pci_uncores, &ivbep_uncore_pci_driver, ivbep_uncore_pci_ids);
}
int hswep_uncore_pci_init(void) {
  return srv_pci_init(0x2F1E, hswep_pci_uncores, &hswep_uncore_pci_driver, hswep_uncore_pci_ids);
}
// Passes the Broadwell-EP lists and its own driver record; the four arguments must come from the
// same model, as the type indexes in the device table refer to the list passed with it.
int bdx_uncore_pci_init(void) {
  return srv_pci_init(0x6F1E, bdx_pci_uncores, &bdx_uncore_pci_driver, bdx_uncore_pci_ids);
}
