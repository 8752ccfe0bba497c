// Nehalem-EX and Westmere-EX uncore types on MSRs: "ubox", "cbox", "bbox",
// "sbox", "mbox", "rbox" and "wbox", all with 48-bit counters whose event
// controls are interleaved with them (control i at base + 2i, counter i at
// base + 2i + 1).  The ubox holds the global enable of the whole uncore;
// every other box has its own enable bits in its box control.  The mbox
// and rbox have companion registers (filters) shared by the events of the
// box: an event takes the fields it needs when they are free or hold the
// same value, and cannot be scheduled otherwise.
#include "uncore_server.h"

#include "nolvo/errno.h"
#include "nolvo/spinlock.h"

namespace {

// Addresses are those of box 0 of each type; nhmex_box_ctl adds the box's own offset. Controls and
// counters alternate, so wbox counter 2 has its control at 0xC90 + 4 = 0xC94 and its count at
// 0xC95.
enum : u32 {
  NHMEX_U_MSR_PMON_GLOBAL_CTL = 0xC00,
  NHMEX_U_MSR_PMON_EV_SEL = 0xC10,
  NHMEX_U_MSR_PMON_CTR = 0xC11,
  NHMEX_B0_MSR_PMON_BOX_CTL = 0xC20,
  NHMEX_B0_MSR_PMON_EV_SEL0 = 0xC30,
  NHMEX_B0_MSR_PMON_CTR0 = 0xC31,
  NHMEX_B_MSR_OFFSET = 0x40,
  NHMEX_S0_MSR_PMON_BOX_CTL = 0xC40,
  NHMEX_S0_MSR_PMON_EV_SEL0 = 0xC50,
  NHMEX_S0_MSR_PMON_CTR0 = 0xC51,
  NHMEX_S1_MSR_OFFSET = 0x200,  // the second sbox lies at 0xE40
  NHMEX_W_MSR_PMON_BOX_CTL = 0xC80,
  NHMEX_W_MSR_PMON_EV_SEL0 = 0xC90,
  NHMEX_W_MSR_PMON_CTR0 = 0xC91,
  // The fixed pair lies outside the wbox block and is ordered the other way round, counter first
  // and control second.
  NHMEX_W_MSR_PMON_FIXED_CTR = 0x394,
  NHMEX_W_MSR_PMON_FIXED_CTL = 0x395,
  NHMEX_M0_MSR_PMON_BOX_CTL = 0xCA0,
  NHMEX_M0_MSR_PMON_EV_SEL0 = 0xCB0,
  NHMEX_M0_MSR_PMON_CTR0 = 0xCB1,
  NHMEX_M_MSR_OFFSET = 0x40,
  NHMEX_C0_MSR_PMON_BOX_CTL = 0xD00,
  NHMEX_C0_MSR_PMON_EV_SEL0 = 0xD10,
  NHMEX_C0_MSR_PMON_CTR0 = 0xD11,
  NHMEX_R_MSR_PMON_BOX_CTL = 0xE00,
  NHMEX_R_MSR_PMON_EV_SEL0 = 0xE10,
  NHMEX_R_MSR_PMON_CTR0 = 0xE11,
  NHMEX_R_MSR_OFFSET = 0x20,
};
// Companion registers, from the box control of their box.
enum : u32 {
  // For mbox 0 this is 0xCA0 + 4 = 0xCA4, for mbox 1 it is 0xCE4.
  NHMEX_M_MSR_ZDP_CFG = 0x4,     // dsp, thr or fvc (low half) and pld (high half)
  NHMEX_M_MSR_ADDR_MATCH = 0x5,  // the 34-bit address, bit 63 the matcher's enable
  NHMEX_M_MSR_ADDR_MASK = 0x6,   // the 28-bit mask
  NHMEX_R_MSR_IPERF0 = 0x4,      // link 0's performance-monitor configuration
  NHMEX_R_MSR_IPERF1 = 0x5,      // link 1's
  NHMEX_R_MSR_QLX_CFG = 0x6,
  NHMEX_R_MSR_XBR_MM_CFG = 0x8,
  NHMEX_R_MSR_XBR_MATCH = 0x9,
  NHMEX_R_MSR_XBR_MASK = 0xA,
};
constexpr u64 NHMEX_U_PMON_GLOBAL_EN_ALL = 1ull << 28;
// Enables a general counter in its event control. It lies outside the raw event masks, so no event
// configuration can set it by itself.
constexpr u64 NHMEX_PMON_CTL_EN_BIT22 = 1ull << 22;
// The mbox's enable. In the other boxes' event controls bit 0 is part of the event select, so the
// two enable bits must not be swapped.
constexpr u64 NHMEX_PMON_CTL_EN_BIT0 = 1ull << 0;
constexpr u64 NHMEX_W_PMON_BOX_FIXED_EN = 1ull << 31;
constexpr u64 NHMEX_W_PMON_FIXED_CTL_EN = 1ull << 0;
// Event, unit mask, edge, invert and the 8-bit threshold.
constexpr u64 NHMEX_PMON_RAW_EVENT_MASK = 0xFFull | 0xFF00ull | (1ull << 18) | (1ull << 23) | (0xFFull << 24);
constexpr u64 NHMEX_U_PMON_RAW_EVENT_MASK = 0xFFull | (1ull << 18);
// The mbox: count, storage, wrap and flag modes, the increment and flag selects.
constexpr u64 NHMEX_M_PMON_RAW_EVENT_MASK = (0x3Full << 2) | (0x1Full << 9) | (0x7ull << 19);
// How config2 packs the address matcher: match in bits 0-33, mask in bits 34-61, enable in bit 63.
// The mask has to be shifted down by 34 before it goes to its own register.
constexpr u64 NHMEX_M_PMON_MM_MATCH = 0x3FFFFFFFFull, NHMEX_M_PMON_MM_MASK = 0xFFFFFFFull << 34,
              NHMEX_M_PMON_MM_EN = 1ull << 63;
constexpr u64 NHMEX_R_PMON_QLX_MASK = 0xFFFF, NHMEX_R_PMON_IPERF_MASK = 0xFFFFFFFF;

// Shared fields of the mbox and rbox, and the rbox events that need them.
enum : int { NHMEX_M_ZDP = 0, NHMEX_M_MM = 1, NHMEX_M_SHARED = 2 };
// Each value is both an index into the box's shared_regs and a bit number in the event's field
// set, so the last enumerator has to stay the count of the fields before it.
enum : int { NHMEX_R_IPERF0 = 0, NHMEX_R_IPERF1 = 1, NHMEX_R_QLX = 2, NHMEX_R_XBR = 3, NHMEX_R_SHARED = 4 };

// An event whose configuration equals `config` under `mask` needs the companion fields set in
// `fields`, one bit per NHMEX_R_ index.
struct nhmex_filter_rule {
  u64 config, mask;
  int fields;
};
// The rules test the event select alone and their values differ, so an rbox event matches at most
// one of them and holds at most one field.
const struct nhmex_filter_rule nhmex_rbox_rules[] = {
    {0x01, 0xFF, 1 << NHMEX_R_IPERF0},
    {0x02, 0xFF, 1 << NHMEX_R_IPERF1},
    {0x03, 0xFF, 1 << NHMEX_R_QLX},
    {0x04, 0xFF, 1 << NHMEX_R_XBR},
};

u64 nhmex_uncore_msr_read_counter(struct uncore_box *box, struct perf_event *event) {
  (void)box;
  return x86_pmu_rdmsr(event->x86.counter_msr);
}

// Returns 0 for a type without a box control, as the ubox. The offset is not added in that case,
// so callers can test the result for 0 before they touch an MSR.
u32 nhmex_box_ctl(const struct uncore_box *box) {
  const struct uncore_unit_type *t = box->pmu->type;
  return t->box_ctl ? t->box_ctl + uncore_msr_box_offset(box) : 0;
}

// The box's enable bits: one per general counter, and the fixed counter's.
u64 nhmex_box_enable_bits(const struct uncore_box *box) {
  // The wbox, with four counters and a fixed one, gives 0xF | 1 << 31 = 0x8000000F; the
  // six-counter cbox gives 0x3F.
  const struct uncore_unit_type *t = box->pmu->type;
  u64 bits = (1ull << t->num_counters) - 1;
  if (t->fixed_ctl) bits |= NHMEX_W_PMON_BOX_FIXED_EN;
  return bits;
}

void nhmex_uncore_msr_init_box(struct uncore_box *box) {
  // A plain write, not a read-modify-write: every other bit of the box control starts out as 0.
  if (u32 ctl = nhmex_box_ctl(box)) x86_pmu_wrmsr(ctl, nhmex_box_enable_bits(box));
}

void nhmex_uncore_msr_disable_box(struct uncore_box *box) {
  u32 ctl = nhmex_box_ctl(box);
  if (!ctl) return;
  // Only the enable bits are cleared. The rest of the box control and the event controls keep
  // their values, so nhmex_uncore_msr_enable_box can resume the box with one write.
  x86_pmu_wrmsr(ctl, x86_pmu_rdmsr(ctl) & ~nhmex_box_enable_bits(box));
}

void nhmex_uncore_msr_enable_box(struct uncore_box *box) {
  u32 ctl = nhmex_box_ctl(box);
  if (!ctl) return;
  x86_pmu_wrmsr(ctl, x86_pmu_rdmsr(ctl) | nhmex_box_enable_bits(box));
}

// The ubox turns the whole uncore on and off.
void nhmex_uncore_ubox_init_box(struct uncore_box *box) {
  (void)box;
  x86_pmu_wrmsr(NHMEX_U_MSR_PMON_GLOBAL_CTL, NHMEX_U_PMON_GLOBAL_EN_ALL);
}

void nhmex_uncore_ubox_exit_box(struct uncore_box *box) {
  (void)box;
  x86_pmu_wrmsr(NHMEX_U_MSR_PMON_GLOBAL_CTL, 0);
}

void nhmex_uncore_msr_disable_event(struct uncore_box *box, struct perf_event *event) {
  (void)box;
  // Clears the whole control, not just the enable bit, which works because enabling writes the
  // full configuration again. Companion registers are left alone, since other events of the box
  // may share them.
  x86_pmu_wrmsr(event->x86.config_msr, 0);
}

void nhmex_uncore_msr_enable_event(struct uncore_box *box, struct perf_event *event) {
  (void)box;
  struct x86_hw_event *hwc = &event->x86;
  // The fixed counter has no event to select, so its control takes the enable bit and nothing of
  // hw_config.
  if (uncore_pmc_fixed(hwc->counter))
    x86_pmu_wrmsr(hwc->config_msr, NHMEX_W_PMON_FIXED_CTL_EN);
  else
    x86_pmu_wrmsr(hwc->config_msr, hwc->hw_config | NHMEX_PMON_CTL_EN_BIT22);
}

// ---- shared companion registers ------------------------------------------------------------------
// The fields an event needs are kept in `extra_reg.slot` (a bit per
// field, -1 none), their values in the box's shared records; `allocated`
// tells that the event holds them on its box.

struct nhmex_field_value {
  // One field's value in the same three parts as a shared record. Parts that a field does not use
  // stay 0, so two values can be compared part by part whatever the field.
  u64 config, config1, config2;
};

void nhmex_field_value_of(const struct uncore_unit_type *t, const struct perf_event *event, int field,
                          struct nhmex_field_value *v) {
  *v = {0, 0, 0};
  // Field numbers overlap between the two box types (0 is the mbox's ZDP but the rbox's IPERF0),
  // so the type has to be checked before the number means anything.
  if (t == &nhmex_uncore_mbox) {
    // The whole of config1 is one value: events with config1 0x5 and 0x100000005 conflict although
    // their low halves agree.
    if (field == NHMEX_M_ZDP) v->config1 = event->attr.config1;
    else v->config2 = event->attr.config2 & (NHMEX_M_PMON_MM_MATCH | NHMEX_M_PMON_MM_MASK | NHMEX_M_PMON_MM_EN);
    return;
  }
  switch (field) {
    case NHMEX_R_IPERF0:
    case NHMEX_R_IPERF1: v->config1 = event->attr.config1 & NHMEX_R_PMON_IPERF_MASK; break;
    // Bits outside the field are dropped before the comparison, so config1 values 0x12345 and
    // 0x2345 count as the same setting.
    case NHMEX_R_QLX: v->config1 = event->attr.config1 & NHMEX_R_PMON_QLX_MASK; break;
    default:
      v->config = event->attr.config >> 32;  // the crossbar's match configuration
      v->config1 = event->attr.config1;
      v->config2 = event->attr.config2;
  }
}

int nhmex_event_fields(const struct perf_event *event) {
  // EXTRA_REG_NONE is -1, which has every bit set. Used directly as a bit set it would claim all
  // fields, hence the mapping to 0.
  int s = event->x86.extra_reg.slot;
  return s == EXTRA_REG_NONE ? 0 : s;
}

// The answer for a refused event: a constraint with an empty counter mask, as opposed to nullptr,
// which adds no restriction.
const struct counter_constraint nhmex_constraint_empty = {0, 0, 0, 0, 0, 0, 0};

// Takes a reference on every companion field the event needs, or on none of them. It must succeed
// before the event is enabled, because the enable functions write the values stored in the shared
// records here.
const struct counter_constraint *nhmex_shared_get_constraint(struct uncore_box *box, struct perf_event *event) {
  int fields = nhmex_event_fields(event);
  bool fake = uncore_box_is_fake(box);
  // An event that already holds its fields must not count itself twice. On a fake box the mark is
  // ignored, as it speaks of the real box, and the references are tried on the fake box's own
  // records.
  if (!fields || (event->x86.extra_reg.allocated && !fake)) return nullptr;
  const struct uncore_unit_type *t = box->pmu->type;
  int taken = 0;
  for (int i = 0; i < t->num_shared_regs; i++) {
    if (!(fields & (1 << i))) continue;
    struct intel_uncore_extra_reg *er = &box->shared_regs[i];
    struct nhmex_field_value v;
    nhmex_field_value_of(t, event, i, &v);
    bool ok = false;
    {
      unsigned long flags;
      spin_lock_irqsave(&er->lock, flags);
      // With no users the stored value is stale and may be replaced. Otherwise all three parts
      // must match: after a first event stores a QLX value of 0x10, a second with 0x10 raises the
      // count to 2, and one with 0x20 is refused until both are gone. The lock keeps the test, the
      // count and the stored value together, so two events cannot both claim a free record.
      if (!atomic_read(&er->ref) || (er->config == v.config && er->config1 == v.config1 && er->config2 == v.config2)) {
        atomic_inc(&er->ref);
        er->config = v.config;
        er->config1 = v.config1;
        er->config2 = v.config2;
        ok = true;
      }
      spin_unlock_irqrestore(&er->lock, flags);
    }
    if (!ok) {
      // Gives back what this call took before the conflict. An mbox event that got ZDP but not MM
      // drops its ZDP reference here; left in place, it would pin that value with no event to
      // release it.
      for (int j = 0; j < i; j++)
        if (taken & (1 << j)) atomic_dec(&box->shared_regs[j].ref);
      return &nhmex_constraint_empty;
    }
    taken |= 1 << i;
  }
  // Set only once all fields are held, since nhmex_shared_put_constraint releases every field of
  // the event on the strength of this mark. A trial on a fake box leaves the event unmarked, so
  // the real box still takes its own references.
  if (!fake) event->x86.extra_reg.allocated = true;
  return nullptr;
}

void nhmex_shared_put_constraint(struct uncore_box *box, struct perf_event *event) {
  // Without the mark there is nothing to release, so a second call, or one after a refused
  // request, does not drive the counts below their users.
  if (uncore_box_is_fake(box) || !event->x86.extra_reg.allocated) return;
  int fields = nhmex_event_fields(event);
  // The values stay in the records; a count of 0 is what lets the next event overwrite them.
  for (int i = 0; i < box->pmu->type->num_shared_regs; i++)
    if (fields & (1 << i)) atomic_dec(&box->shared_regs[i].ref);
  event->x86.extra_reg.allocated = false;
}

// The mbox: the zero-detect companion register when the event gives
// companion fields, the address matcher when its enable is set.
int nhmex_mbox_hw_config(struct uncore_box *box, struct perf_event *event) {
  (void)box;
  int fields = 0;
  // A config1 of 0 asks for nothing: such an event takes no reference and leaves the ZDP register
  // as it is.
  if (event->attr.config1) fields |= 1 << NHMEX_M_ZDP;
  // Match and mask bits given without bit 63 have no effect, as the field is then not requested.
  if (event->attr.config2 & NHMEX_M_PMON_MM_EN) fields |= 1 << NHMEX_M_MM;
  // The slot holds a bit set here, not an index: an event needing both fields stores 3.
  event->x86.extra_reg.slot = fields ? fields : EXTRA_REG_NONE;
  return 0;
}

// The rbox: the fields of every matching rule; the crossbar's match
// configuration (configuration bits 32-63) goes to its companion register,
// not to the event control.
int nhmex_rbox_hw_config(struct uncore_box *box, struct perf_event *event) {
  (void)box;
  int fields = 0;
  // A configuration of 0x500000004 has event select 0x04 and so needs the crossbar field. The 5 in
  // its upper half reaches the XBR record through nhmex_field_value_of, which reads the untouched
  // attr.config.
  for (const auto &r : nhmex_rbox_rules)
    if ((event->attr.config & r.mask) == r.config) fields |= r.fields;
  event->x86.hw_config &= 0xFFFFFFFFull;
  event->x86.extra_reg.slot = fields ? fields : EXTRA_REG_NONE;
  return 0;
}

// Writes the shared values of the event's fields, then enables it.
void nhmex_mbox_enable_event(struct uncore_box *box, struct perf_event *event) {
  // Companion registers are addressed from the box control, so each box programs its own set.
  u32 ctl = nhmex_box_ctl(box);
  int fields = nhmex_event_fields(event);
  if (fields & (1 << NHMEX_M_ZDP)) x86_pmu_wrmsr(ctl + NHMEX_M_MSR_ZDP_CFG, box->shared_regs[NHMEX_M_ZDP].config1);
  if (fields & (1 << NHMEX_M_MM)) {
    // With bit 63 set, a mask of 0xFF and a match of 0x1000, the mask register gets 0xFF and the
    // match register 0x8000000000001000. The mask goes first, so the matcher is not switched on
    // with an old mask.
    u64 mm = box->shared_regs[NHMEX_M_MM].config2;
    x86_pmu_wrmsr(ctl + NHMEX_M_MSR_ADDR_MASK, (mm & NHMEX_M_PMON_MM_MASK) >> 34);
    x86_pmu_wrmsr(ctl + NHMEX_M_MSR_ADDR_MATCH, (mm & NHMEX_M_PMON_MM_MATCH) | NHMEX_M_PMON_MM_EN);
  }
  // Comes last, so that the counter starts with its companion registers already set.
  x86_pmu_wrmsr(event->x86.config_msr, event->x86.hw_config | NHMEX_PMON_CTL_EN_BIT0);
}

void nhmex_rbox_enable_event(struct uncore_box *box, struct perf_event *event) {
  u32 ctl = nhmex_box_ctl(box);
  int fields = nhmex_event_fields(event);
  // The values come from the box's records, not from the event. They are equal while the event
  // holds its fields, and the records are already cut to each field's width.
  const struct intel_uncore_extra_reg *er = box->shared_regs;
  if (fields & (1 << NHMEX_R_IPERF0)) x86_pmu_wrmsr(ctl + NHMEX_R_MSR_IPERF0, er[NHMEX_R_IPERF0].config1);
  if (fields & (1 << NHMEX_R_IPERF1)) x86_pmu_wrmsr(ctl + NHMEX_R_MSR_IPERF1, er[NHMEX_R_IPERF1].config1);
  if (fields & (1 << NHMEX_R_QLX)) x86_pmu_wrmsr(ctl + NHMEX_R_MSR_QLX_CFG, er[NHMEX_R_QLX].config1);
  if (fields & (1 << NHMEX_R_XBR)) {
    x86_pmu_wrmsr(ctl + NHMEX_R_MSR_XBR_MATCH, er[NHMEX_R_XBR].config1);
    x86_pmu_wrmsr(ctl + NHMEX_R_MSR_XBR_MASK, er[NHMEX_R_XBR].config2);
    x86_pmu_wrmsr(ctl + NHMEX_R_MSR_XBR_MM_CFG, er[NHMEX_R_XBR].config);
  }
  // hw_config has lost its upper half in nhmex_rbox_hw_config, so no crossbar bits reach the event
  // control.
  x86_pmu_wrmsr(event->x86.config_msr, event->x86.hw_config | NHMEX_PMON_CTL_EN_BIT22);
}

// The ubox has no box control, so the box-wide disable and enable entries are empty; its single
// counter is switched through its event control.
const struct uncore_box_ops nhmex_uncore_ubox_ops = {
    nhmex_uncore_ubox_init_box, nhmex_uncore_ubox_exit_box, nullptr, nullptr,
    nhmex_uncore_msr_disable_event, nhmex_uncore_msr_enable_event, nhmex_uncore_msr_read_counter,
    nullptr, nullptr, nullptr,
};

const struct uncore_box_ops nhmex_uncore_msr_ops = {
    nhmex_uncore_msr_init_box, nullptr, nhmex_uncore_msr_disable_box, nhmex_uncore_msr_enable_box,
    nhmex_uncore_msr_disable_event, nhmex_uncore_msr_enable_event, nhmex_uncore_msr_read_counter,
    nullptr, nullptr, nullptr,
};

// Differs from the plain MSR operations in its enable function and in the last three entries,
// which work out, take and release the shared fields.
const struct uncore_box_ops nhmex_uncore_mbox_ops = {
    nhmex_uncore_msr_init_box, nullptr, nhmex_uncore_msr_disable_box, nhmex_uncore_msr_enable_box,
    nhmex_uncore_msr_disable_event, nhmex_mbox_enable_event, nhmex_uncore_msr_read_counter,
    nhmex_mbox_hw_config, nhmex_shared_get_constraint, nhmex_shared_put_constraint,
};

const struct uncore_box_ops nhmex_uncore_rbox_ops = {
    nhmex_uncore_msr_init_box, nullptr, nhmex_uncore_msr_disable_box, nhmex_uncore_msr_enable_box,
    nhmex_uncore_msr_disable_event, nhmex_rbox_enable_event, nhmex_uncore_msr_read_counter,
    nhmex_rbox_hw_config, nhmex_shared_get_constraint, nhmex_shared_put_constraint,
};

// ---- formats and aliases --------------------------------------------------------------------------

X86_FORMAT_ATTR(format_count_mode, "count_mode", "config:2-3");
X86_FORMAT_ATTR(format_storage_mode, "storage_mode", "config:4-5");
X86_FORMAT_ATTR(format_wrap_mode, "wrap_mode", "config:6");
X86_FORMAT_ATTR(format_flag_mode, "flag_mode", "config:7");
X86_FORMAT_ATTR(format_inc_sel, "inc_sel", "config:9-13");
X86_FORMAT_ATTR(format_set_flag_sel, "set_flag_sel", "config:19-21");
// Has to be given as 1 along with filter_match or filter_mask, or nhmex_mbox_hw_config ignores
// both.
X86_FORMAT_ATTR(format_filter_cfg_en, "filter_cfg_en", "config2:63");
X86_FORMAT_ATTR(format_filter_match, "filter_match", "config2:0-33");
X86_FORMAT_ATTR(format_filter_mask, "filter_mask", "config2:34-61");
// dsp, thr and fvc are three names for the same bits, so an event can carry only one of these
// settings, with pld beside it in the upper half.
X86_FORMAT_ATTR(format_dsp, "dsp", "config1:0-31");
X86_FORMAT_ATTR(format_thr, "thr", "config1:0-31");
X86_FORMAT_ATTR(format_fvc, "fvc", "config1:0-31");
X86_FORMAT_ATTR(format_pld, "pld", "config1:32-63");
X86_FORMAT_ATTR(format_xbr_mm_cfg, "xbr_mm_cfg", "config:32-63");
// xbr_match, qlx_cfg and iperf_cfg overlap in config1. The event select decides which reading
// applies: 0x4 for the crossbar, 0x3 for qlx_cfg, 0x1 and 0x2 for iperf_cfg.
X86_FORMAT_ATTR(format_xbr_match, "xbr_match", "config1:0-63");
X86_FORMAT_ATTR(format_xbr_mask, "xbr_mask", "config2:0-63");
X86_FORMAT_ATTR(format_qlx_cfg, "qlx_cfg", "config1:0-15");
X86_FORMAT_ATTR(format_iperf_cfg, "iperf_cfg", "config1:0-31");

// A() names a format defined above, U() one shared with the other uncore drivers.
#define A(f) &format_##f.attr.attr
#define U(f) &uncore_format_##f.attr.attr
// Just the two fields that NHMEX_U_PMON_RAW_EVENT_MASK lets through.
struct sysfs_attribute *nhmex_ubox_format_attrs[] = {U(event), U(edge), nullptr};
struct sysfs_attribute *nhmex_mbox_format_attrs[] = {
    A(count_mode),    A(storage_mode), A(wrap_mode), A(flag_mode), A(inc_sel), A(set_flag_sel), A(filter_cfg_en),
    A(filter_match),  A(filter_mask),  A(dsp),       A(thr),       A(fvc),     A(pld),          nullptr,
};
struct sysfs_attribute *nhmex_rbox_format_attrs[] = {
    U(event),    U(umask),     U(edge),     U(inv),       U(thresh8), A(xbr_mm_cfg),
    A(xbr_match), A(xbr_mask), A(qlx_cfg), A(iperf_cfg), nullptr,
};
#undef A
#undef U

const struct sysfs_attribute_group nhmex_ubox_format_group = {"format", nullptr, nullptr, nhmex_ubox_format_attrs, nullptr};
const struct sysfs_attribute_group nhmex_mbox_format_group = {"format", nullptr, nullptr, nhmex_mbox_format_attrs, nullptr};
const struct sysfs_attribute_group nhmex_rbox_format_group = {"format", nullptr, nullptr, nhmex_rbox_format_attrs, nullptr};

// Home-agent commands.
const struct uncore_event_desc nhmex_uncore_bbox_events[] = {
    {"bbox_cmds_read", "event=0x1,umask=0x1", nullptr, nullptr},
    {"bbox_cmds_write", "event=0x1,umask=0x2", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
// Link events of the two links, counted through each link's configuration.
const struct uncore_event_desc nhmex_uncore_rbox_events[] = {
    {"qpi0_flit_send", "event=0x1,iperf_cfg=0x80000000", nullptr, nullptr},
    {"qpi1_filt_send", "event=0x2,iperf_cfg=0x80000000", nullptr, nullptr},
    {"qpi0_idle_filt", "event=0x1,iperf_cfg=0x40000000", nullptr, nullptr},
    {"qpi1_idle_filt", "event=0x2,iperf_cfg=0x40000000", nullptr, nullptr},
    {"qpi0_date_response", "event=0x1,iperf_cfg=0xc4", nullptr, nullptr},
    {"qpi1_date_response", "event=0x2,iperf_cfg=0xc4", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// Boxes 0-7 of the cbox every 0x20, boxes 8 and 9 in their own blocks.
const u32 nhmex_cbox_offsets[] = {0x00, 0x20, 0x40, 0x60, 0x80, 0xA0, 0xC0, 0xE0, 0x240, 0x2C0};
// Gives box controls at 0xC40 and 0xE40. The first sbox's neighbour at 0xC80 is the wbox, so the
// 0x40 step of the bbox would not fit here.
const u32 nhmex_sbox_offsets[] = {0, NHMEX_S1_MSR_OFFSET};

}  // namespace

struct uncore_unit_type nhmex_uncore_ubox = {
    "ubox", 1, 1, 48, 0, 0,
    NHMEX_U_MSR_PMON_CTR, NHMEX_U_MSR_PMON_EV_SEL, NHMEX_U_PMON_RAW_EVENT_MASK, 0,
    0, 0, 0,
    0, nullptr, 0, 0, false, true, uncore_access::msr,
    nullptr, nullptr, nullptr, &nhmex_uncore_ubox_ops, {}, nullptr, nullptr, &nhmex_ubox_format_group, {}, {}, nullptr,
};

// Ten boxes, so nhmex_cbox_offsets needs ten entries. Box 8 has its control at 0xD00 + 0x240 =
// 0xF40 and its first counter at 0xF51.
struct uncore_unit_type nhmex_uncore_cbox = {
    "cbox", 6, 10, 48, 0, 0,
    NHMEX_C0_MSR_PMON_CTR0, NHMEX_C0_MSR_PMON_EV_SEL0, NHMEX_PMON_RAW_EVENT_MASK, 0,
    0, 0, NHMEX_C0_MSR_PMON_BOX_CTL,
    0, nhmex_cbox_offsets, 0, 0, false, true, uncore_access::msr,
    nullptr, nullptr, nullptr, &nhmex_uncore_msr_ops, {}, nullptr, nullptr, &uncore_srv_format_group, {}, {}, nullptr,
};

// The second box is at 0xC60; the 0x40 step passes over the first sbox at 0xC40.
struct uncore_unit_type nhmex_uncore_bbox = {
    "bbox", 4, 2, 48, 0, 0,
    NHMEX_B0_MSR_PMON_CTR0, NHMEX_B0_MSR_PMON_EV_SEL0, NHMEX_PMON_RAW_EVENT_MASK, 0,
    0, 0, NHMEX_B0_MSR_PMON_BOX_CTL,
    NHMEX_B_MSR_OFFSET, nullptr, 0, 0, false, true, uncore_access::msr,
    nhmex_uncore_bbox_events, nullptr, nullptr, &nhmex_uncore_msr_ops, {}, nullptr, nullptr, &uncore_srv_format_group, {}, {}, nullptr,
};

struct uncore_unit_type nhmex_uncore_sbox = {
    "sbox", 4, 2, 48, 0, 0,
    NHMEX_S0_MSR_PMON_CTR0, NHMEX_S0_MSR_PMON_EV_SEL0, NHMEX_PMON_RAW_EVENT_MASK, 0,
    0, 0, NHMEX_S0_MSR_PMON_BOX_CTL,
    0, nhmex_sbox_offsets, 0, 0, false, true, uncore_access::msr,
    nullptr, nullptr, nullptr, &nhmex_uncore_msr_ops, {}, nullptr, nullptr, &uncore_srv_format_group, {}, {}, nullptr,
};

// NHMEX_M_SHARED is the number of shared records and bounds the loops that take and release them;
// a field numbered beyond it would never be reserved.
struct uncore_unit_type nhmex_uncore_mbox = {
    "mbox", 6, 2, 48, 0, 0,
    NHMEX_M0_MSR_PMON_CTR0, NHMEX_M0_MSR_PMON_EV_SEL0, NHMEX_M_PMON_RAW_EVENT_MASK, 0,
    0, 0, NHMEX_M0_MSR_PMON_BOX_CTL,
    NHMEX_M_MSR_OFFSET, nullptr, 0, NHMEX_M_SHARED, false, true, uncore_access::msr,
    nullptr, nullptr, nullptr, &nhmex_uncore_mbox_ops, {}, nullptr, nullptr, &nhmex_mbox_format_group, {}, {}, nullptr,
};

// Eight control and counter pairs fill 0xE10 to 0xE1F, right up to the second box at 0xE20.
struct uncore_unit_type nhmex_uncore_rbox = {
    "rbox", 8, 2, 48, 0, 0,
    NHMEX_R_MSR_PMON_CTR0, NHMEX_R_MSR_PMON_EV_SEL0, NHMEX_PMON_RAW_EVENT_MASK, 0xFFFFFFFF,
    0, 0, NHMEX_R_MSR_PMON_BOX_CTL,
    NHMEX_R_MSR_OFFSET, nullptr, 0, NHMEX_R_SHARED, false, true, uncore_access::msr,
    nhmex_uncore_rbox_events, nullptr, nullptr, &nhmex_uncore_rbox_ops, {}, nullptr, nullptr, &nhmex_rbox_format_group, {}, {}, nullptr,
};

// The one type here with a fixed counter, also 48 bits wide. Its nonzero fixed control is what
// makes nhmex_box_enable_bits add bit 31.
struct uncore_unit_type nhmex_uncore_wbox = {
    "wbox", 4, 1, 48, 48, 0,
    NHMEX_W_MSR_PMON_CTR0, NHMEX_W_MSR_PMON_EV_SEL0, NHMEX_PMON_RAW_EVENT_MASK, 0,
    NHMEX_W_MSR_PMON_FIXED_CTR, NHMEX_W_MSR_PMON_FIXED_CTL, NHMEX_W_MSR_PMON_BOX_CTL,
    0, nullptr, 0, 0, false, true, uncore_access::msr,
    uncore_clockticks_events, nullptr, nullptr, &nhmex_uncore_msr_ops, {}, nullptr, nullptr, &uncore_srv_format_group, {}, {}, nullptr,
};

namespace {
// The ubox first: its initialisation turns the uncore on.
struct uncore_unit_type *nhmex_msr_uncores[] = {
    &nhmex_uncore_ubox, &nhmex_uncore_cbox, &nhmex_uncore_bbox, &nhmex_uncore_sbox,
    &nhmex_uncore_mbox, &nhmex_uncore_rbox, &nhmex_uncore_wbox, nullptr,
};
}  // namespace

int nhmex_uncore_cpu_init(void) {
  // Only selects the list and writes no MSR; the hardware is first touched by the boxes' init
  // functions.
  uncore_msr_uncores = nhmex_msr_uncores;
  return 0;
}
