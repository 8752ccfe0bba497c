// AMD instruction-based sampling: "ibs_fetch" and "ibs_op" tag one fetch
// or one micro-op after a programmed count, and the NMI handler "perf_ibs"
// turns the recorded registers into a sample with the exact address.
// Precise "cpu" events are served here.
#include "amd_ibs.h"

#include "amd_core.h"
#include "../pmu_internal.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/sched_clock.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/nmi.h"
#include "nolvo/x86/ptrace.h"

// Runs the two IBS PMUs, each of which carries one event at a time. amd_ibs_init finds a usable
// interrupt entry, fits the masks to the capabilities and registers both PMUs and the NMI handler.
// An event's period is split into hardware periods by perf_ibs_set_period; each interrupt adds the
// finished part to the count, and a sample is reported only when the whole period has run out.
// Start, stop and the interrupt coordinate through the state bits in cpu_perf_ibs, whose order of
// setting and clearing matters because an NMI can arrive between any two steps.
int (*ibs_eilvt_setup)(u8 offset, u8 vector, u8 msg_type, u8 mask) = setup_APIC_eilvt;

// The hot-plug state of the per-CPU interrupt set-up (fixed number).
#define CPUHP_AP_PERF_X86_AMD_IBS_STARTING 99

namespace {

u32 ibs_caps;

// Per-CPU state bits.
enum : unsigned { IBS_ENABLED = 0, IBS_STARTED = 1, IBS_STOPPING = 2, IBS_STOPPED = 3 };

// IBS_ENABLED spans add to del and IBS_STARTED the time the hardware runs. IBS_STOPPING keeps
// ibs_stop from doing its work twice, and IBS_STOPPED lets one interrupt that arrives after a stop
// be claimed.
struct cpu_perf_ibs {
  struct perf_event *event;
  unsigned long state;
};

// One record per kind. The pmu is embedded because ibs_of gets back from an event's pmu to the
// record around it. config_mask holds the bits a user may set and cnt_mask the count fields, while
// offset_mask and offset_max say which registers after msr belong to a sample.
struct perf_ibs {
  struct pmu pmu;
  u32 msr;
  u64 config_mask, cnt_mask, enable_mask, valid_mask, max_period;
  unsigned long offset_mask;
  int offset_max;
  bool fetch_reset_needs_toggle, skip_zero_fetch_address;
  struct cpu_perf_ibs pcpu;  // one CPU
  struct sysfs_attribute **format_attrs;
  struct sysfs_attribute_group format_group;
  const struct sysfs_attribute_group *groups[2];
  u64 (*get_count)(u64 config);
};

constexpr u64 IBS_FETCH_CNT = 0xFFFF0000ull, IBS_FETCH_MAX_CNT = 0xFFFFull, IBS_FETCH_RAND_EN = 1ull << 57;
constexpr u64 IBS_FETCH_VAL = 1ull << 49, IBS_FETCH_ENABLE = 1ull << 48;
constexpr u64 IBS_OP_CUR_CNT = 0xFFF80ull << 32, IBS_OP_CUR_CNT_RAND = 0x7Full << 32;
constexpr u64 IBS_OP_CNT_CTL = 1ull << 19, IBS_OP_VAL = 1ull << 18, IBS_OP_ENABLE = 1ull << 17;
constexpr u64 IBS_OP_MAX_CNT = 0xFFFFull, IBS_OP_MAX_CNT_EXT = 0x7F00000ull;
constexpr u64 IBS_RIP_INVALID = 1ull << 38;
// The exact-IP mark of the saved flags (read by the sample flags).
constexpr unsigned long SAVED_FLAGS_EXACT = 1ul << 3;

// Bits 31-16 hold the count divided by 16, so a shift by 16 less 4 gives the real count:
// 0x10000000 yields 0x10000.
u64 get_ibs_fetch_count(u64 config) { return (config & IBS_FETCH_CNT) >> 12; }

u64 get_ibs_op_count(u64 config) {
  u64 count = 0;
  // A valid sample means the programmed period has run out, so the maximum count is the count. The
  // extension bits already stand at their true weight and are added unshifted.
  if (config & IBS_OP_VAL) {
    count = (config & IBS_OP_MAX_CNT) << 4;
    if (ibs_caps & IBS_CAPS_OPCNTEXT) count += config & IBS_OP_MAX_CNT_EXT;
  } else if (ibs_caps & IBS_CAPS_RDWROPCNT) {
    // Before the end of a period, progress is known only if the current count is readable; without
    // that capability the result is 0. The lowest seven bits, which may start at a random value,
    // are left out.
    count = (config & IBS_OP_CUR_CNT) >> 32;
  }
  return count;
}

// Nothing to do: the count moves on only in the interrupt handler and in ibs_stop.
void ibs_pmu_read(struct perf_event *) {}
int ibs_event_init(struct perf_event *event);
int ibs_add(struct perf_event *event, int flags);
void ibs_del(struct perf_event *event, int flags);
void ibs_start(struct perf_event *event, int flags);
void ibs_stop(struct perf_event *event, int flags);

X86_FORMAT_ATTR(format_rand_en, "rand_en", "config:57");
X86_FORMAT_ATTR(format_cnt_ctl, "cnt_ctl", "config:19");
struct sysfs_attribute *fetch_format_attrs[] = {&format_rand_en.attr.attr, nullptr};
struct sysfs_attribute *op_format_attrs[] = {nullptr, nullptr};

constexpr struct pmu ibs_pmu_template(void) {
  struct pmu p = {};
  p.capabilities = PERF_PMU_CAP_NO_EXCLUDE;
  p.task_ctx_kind = perf_invalid_context;
  p.event_init = ibs_event_init;
  p.add = ibs_add;
  p.del = ibs_del;
  p.start = ibs_start;
  p.stop = ibs_stop;
  p.read = ibs_pmu_read;
  return p;
}

// The offset mask 0x7 with limit 3 covers the control register and the two after it. The op record
// uses 0x7F and 7, the control register and six more.
struct perf_ibs perf_ibs_fetch = {
    ibs_pmu_template(), MSR_AMD64_IBSFETCHCTL, IBS_FETCH_RAND_EN | IBS_FETCH_MAX_CNT, IBS_FETCH_MAX_CNT,
    IBS_FETCH_ENABLE, IBS_FETCH_VAL, IBS_FETCH_MAX_CNT << 4, 0x7, 3, false, false, {}, fetch_format_attrs, {},
    {}, get_ibs_fetch_count,
};

struct perf_ibs perf_ibs_op = {
    ibs_pmu_template(), MSR_AMD64_IBSOPCTL, IBS_OP_MAX_CNT, IBS_OP_MAX_CNT | IBS_OP_CUR_CNT | IBS_OP_CUR_CNT_RAND,
    IBS_OP_ENABLE,
    IBS_OP_VAL, IBS_OP_MAX_CNT << 4, 0x7F, 7, false, false, {}, op_format_attrs, {}, {}, get_ibs_op_count,
};

const u64 op_defaults[5] = {IBS_OP_MAX_CNT, IBS_OP_MAX_CNT | IBS_OP_CUR_CNT | IBS_OP_CUR_CNT_RAND, IBS_OP_MAX_CNT << 4,
                            0, 0};

struct perf_ibs *get_ibs_pmu(int type) {
  if (perf_ibs_fetch.pmu.type == type) return &perf_ibs_fetch;
  if (perf_ibs_op.pmu.type == type) return &perf_ibs_op;
  // No match means the event was opened under another type; ibs_event_init then tries it as a
  // precise "cpu" event.
  return nullptr;
}

// A precise "cpu" event mapped to "ibs_op": 0 and its configuration, or an error.
int perf_ibs_precise_event(struct perf_event *event, u64 *config) {
  switch (perf_event_precision(event)) {
  case 0:
    return -ENOENT;
  case 1:
  case 2:
    break;
  default:
    return -EOPNOTSUPP;
  }
  switch (event->attr.type) {
  case PERF_TYPE_HARDWARE:
    if (event->attr.config == 0) {  // cycles
      *config = 0;
      return 0;
    }
    break;
  case PERF_TYPE_RAW:
    switch (event->attr.config) {
    case 0x0076:
      *config = 0;
      return 0;
    // The count-control bit must still pass the config_mask test in ibs_event_init, so without
    // IBS_CAPS_OPCNT this event ends in -EINVAL.
    case 0x00C1:
      *config = IBS_OP_CNT_CTL;  // count micro-ops
      return 0;
    }
    break;
  default:
    return -ENOENT;
  }
  return -EOPNOTSUPP;
}

int ibs_event_init(struct perf_event *event) {
  u64 config;
  struct perf_ibs *perf_ibs = get_ibs_pmu(event->attr.type);
  if (perf_ibs) {
    config = event->attr.config;
  } else {
    perf_ibs = &perf_ibs_op;
    int ret = perf_ibs_precise_event(event, &config);
    if (ret) return ret;
  }
  // A precise "cpu" event is accepted only when offered to "ibs_op"; for another pmu it is
  // declined.
  if (event->pmu != &perf_ibs->pmu) return -ENOENT;
  if (config & ~perf_ibs->config_mask) return -EINVAL;

  u64 period;
  if (event->attr.sample_interval) {
    if (config & perf_ibs->cnt_mask) return -EINVAL;  // a count and a period
    // The hardware counts in units of 16, so the low four bits are dropped: 1003 becomes 992. A
    // period of 1 to 15 would become 0 and is raised to 16.
    period = event->attr.sample_interval & ~0xFull;
    if (!period) period = 0x10;
  } else {
    // Without a period, the count field in the configuration supplies it: a field of 0x1000 gives
    // 0x10000. It is removed from the configuration because ibs_start programs the count itself.
    u64 max_cnt = config & perf_ibs->cnt_mask;
    config &= ~max_cnt;
    period = max_cnt << 4;
    event->attr.sample_interval = period;
  }
  // Reached with 0 when neither a period nor a count was given.
  if (!period) return -EINVAL;
  event->period = period;
  event->period_last = period;
  event->period_remaining = (s64)period;
  event->x86.config_msr = perf_ibs->msr;
  event->x86.hw_config = config;
  // The chain is taken from the interrupted registers, not the sample's.
  if (event->attr.sample_kinds & perf_sample_with_callchain) event->attr.sample_kinds |= 1ull << 63;
  return 0;
}

// Period set-up: whether a period ended; the hardware period in *hw_period.
bool perf_ibs_set_period(struct perf_ibs *perf_ibs, struct perf_event *event, u64 *hw_period) {
  s64 left = event->period_remaining, period = (s64)event->period, max = (s64)perf_ibs->max_period;
  bool overflow = false;
  // More than a whole period behind: start afresh rather than report the missed periods one after
  // another.
  if (left <= -period) {
    left = period;
    event->period_remaining = left;
    event->period_last = (u64)period;
    overflow = true;
  }
  // Less than 16 cannot be programmed, so the period counts as ended. The overshoot carries into
  // the next one: with a period of 1600, a remainder of -32 becomes 1568.
  if (left < 16) {
    left += period;
    event->period_remaining = left;
    event->period_last = (u64)period;
    overflow = true;
  }
  // The last hardware period before a sample is always a full maximum one.
  if (left > max) {
    // Example: the fetch maximum is 0xFFFF0, or 1048560. With 1500000 left, 451440 is programmed
    // now, which leaves exactly one full maximum for the last round.
    left -= max;
    if (left > max) left = max;
    else if (left <= 16) left = 16;
  }
  *hw_period = (u64)left;
  // The hardware count begins again at 0 with the new period, so the last value seen must do so
  // too, or the next difference would be wrong.
  event->last_raw = 0;
  return overflow;
}

// Adds the progress since the last update to the event and takes it from the remaining period. If
// an NMI updates last_raw in between, the swap fails and the register is read again; the fresh
// value is also left in *config for the caller.
void perf_ibs_event_update(struct perf_ibs *perf_ibs, struct perf_event *event, u64 *config) {
  u64 count = perf_ibs->get_count(*config);
  u64 prev;
  for (;;) {
    prev = READ_ONCE(event->last_raw);
    if (x86_pmu_cmpxchg64(&event->last_raw, prev, count)) break;
    *config = x86_pmu_rdmsr(event->x86.config_msr);
    count = perf_ibs->get_count(*config);
  }
  s64 delta = (s64)(count - prev);
  atomic64_add(delta, &event->count);
  event->period_remaining -= delta;
}

void perf_ibs_enable_event(struct perf_ibs *perf_ibs, struct perf_event *event, u64 config) {
  u64 t = event->x86.hw_config | config;
  // Where the toggle is needed, the new value is first written with the enable bit clear, so that
  // the write below turns it from 0 to 1.
  if (perf_ibs->fetch_reset_needs_toggle) x86_pmu_wrmsr(event->x86.config_msr, t & ~perf_ibs->enable_mask);
  x86_pmu_wrmsr(event->x86.config_msr, t | perf_ibs->enable_mask);
}

struct perf_ibs *ibs_of(struct perf_event *event) { return container_of(event->pmu, struct perf_ibs, pmu); }

void ibs_start(struct perf_event *event, int) {
  struct perf_ibs *perf_ibs = ibs_of(event);
  // Only a stopped event may be started; ibs_add sets that state first for this reason.
  if (WARN_ON_ONCE(!(event->hw_state & PERF_HES_STOPPED))) return;
  WARN_ON_ONCE(!(event->hw_state & PERF_HES_UPTODATE));
  event->hw_state = 0;
  u64 period, config = 0;
  // Whether a period ended does not matter here, since samples are reported from the interrupt
  // alone.
  perf_ibs_set_period(perf_ibs, event, &period);
  if (perf_ibs == &perf_ibs_op && (ibs_caps & IBS_CAPS_OPCNTEXT)) {
    // Period bits 26-20 go into the extension field in place, and the rest is divided by 16. A
    // period of 0x1234560 gives 0x1200000 | 0x3456 = 0x1203456, which get_ibs_op_count turns back
    // into 0x1234560.
    config |= period & IBS_OP_MAX_CNT_EXT;
    period &= ~IBS_OP_MAX_CNT_EXT;
  }
  config |= period >> 4;
  // Started before the enable bit reaches the hardware.
  set_bit(IBS_STARTED, &perf_ibs->pcpu.state);
  // Lets the next ibs_stop do its work again; without this it would return at once and leave the
  // hardware running.
  clear_bit(IBS_STOPPING, &perf_ibs->pcpu.state);
  perf_ibs_enable_event(perf_ibs, event, config);
  perf_event_update_userpage(event);
}

bool family_10h(void) {
  u32 r[4];
  x86_pmu_cpuid(1, 0, r);
  unsigned family = (r[0] >> 8) & 0xf;
  if (family == 0xf) family += (r[0] >> 20) & 0xff;
  return family == 0x10;
}

void ibs_stop(struct perf_event *event, int) {
  struct perf_ibs *perf_ibs = ibs_of(event);
  struct cpu_perf_ibs *pcpu = &perf_ibs->pcpu;
  // The interrupt handler may already have stopped a throttled event, in which case a later
  // ibs_del must not repeat the work.
  if (test_and_set_bit(IBS_STOPPING, &pcpu->state)) return;
  bool stopping = test_bit(IBS_STARTED, &pcpu->state);
  // Taken for an event that was added but never started: the hardware is off and the count is up
  // to date.
  if (!stopping && (event->hw_state & PERF_HES_UPTODATE)) return;
  u64 config = x86_pmu_rdmsr(event->x86.config_msr);
  if (stopping) {
    // Stopped before the enable bit is cleared, so that an interrupt the
    // disabling raises is recognised and claimed.
    set_bit(IBS_STOPPED, &pcpu->state);
    // Family 10h gets the count field cleared in a write of its own, while the enable bit is still
    // set, before the write that disables.
    if (family_10h()) x86_pmu_wrmsr(event->x86.config_msr, config & ~perf_ibs->cnt_mask);
    x86_pmu_wrmsr(event->x86.config_msr, config & ~(perf_ibs->cnt_mask | perf_ibs->enable_mask));
    // Cleared only once the hardware is off. An NMI that came earlier still finds the event
    // started and can handle a valid sample.
    clear_bit(IBS_STARTED, &pcpu->state);
    WARN_ON_ONCE(event->hw_state & PERF_HES_STOPPED);
    event->hw_state |= PERF_HES_STOPPED;
  }
  if (event->hw_state & PERF_HES_UPTODATE) return;
  // With the valid bit set, the op count would read as a full period. Finished periods are counted
  // in the interrupt handler, so only the partial count is added here.
  config &= ~perf_ibs->valid_mask;
  perf_ibs_event_update(perf_ibs, event, &config);
  event->hw_state |= PERF_HES_UPTODATE;
}

int ibs_add(struct perf_event *event, int flags) {
  struct perf_ibs *perf_ibs = ibs_of(event);
  struct cpu_perf_ibs *pcpu = &perf_ibs->pcpu;
  if (test_and_set_bit(IBS_ENABLED, &pcpu->state)) return -ENOSPC;  // one event per kind and CPU
  event->hw_state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
  pcpu->event = event;
  if (flags & PERF_EF_START) ibs_start(event, PERF_EF_RELOAD);
  return 0;
}

void ibs_del(struct perf_event *event, int) {
  struct perf_ibs *perf_ibs = ibs_of(event);
  struct cpu_perf_ibs *pcpu = &perf_ibs->pcpu;
  if (!test_and_clear_bit(IBS_ENABLED, &pcpu->state)) return;
  // The hardware must be off before the event pointer goes, because the interrupt handler expects
  // an event whenever IBS_STARTED is set.
  ibs_stop(event, PERF_EF_UPDATE);
  pcpu->event = nullptr;
  perf_event_update_userpage(event);
}

// ---- the interrupt ----

u64 ibs_buf[10];

// Handles one kind's share of an NMI. A finished hardware period is counted first; registers are
// read and a sample reported only if that also ended the event's period. Unless the event is
// throttled, the hardware is then armed for the next stretch. Returns 1 when the interrupt is
// claimed and 0 otherwise.
int perf_ibs_handle_irq(struct perf_ibs *perf_ibs, struct saved_regs *iregs) {
  struct cpu_perf_ibs *pcpu = &perf_ibs->pcpu;
  struct perf_event *event = pcpu->event;
  if (!test_bit(IBS_STARTED, &pcpu->state)) goto fail;
  if (WARN_ON_ONCE(!event)) goto fail;
  {
    // One buffer serves both kinds, as the NMI handler runs them one after the other. The op kind
    // needs the most: the control register, six more and two optional ones, nine of the ten
    // entries.
    u64 *buf = ibs_buf;
    u32 msr = perf_ibs->msr;
    buf[0] = x86_pmu_rdmsr(msr);
    // Without the valid bit there is no sample of this kind; the interrupt is claimed only if a
    // stop has just left its mark.
    if (!(buf[0] & perf_ibs->valid_mask)) goto fail;

    perf_ibs_event_update(perf_ibs, event, &buf[0]);
    struct perf_sample_info data;
    perf_sample_init(&data, 0, event->period_last);
    u64 period;
    int throttle = 0;
    if (perf_ibs_set_period(perf_ibs, event, &period)) {
      bool check_rip = perf_ibs == &perf_ibs_op && (ibs_caps & IBS_CAPS_RIPINVALIDCHK);
      // A limit of 1 reads the address alone, and 3 also reads the register at offset 2, which
      // holds the invalid-address mark. Raw samples read the whole set.
      int offset_max = (event->attr.sample_kinds & perf_sample_with_raw) ? perf_ibs->offset_max : check_rip ? 3 : 1;
      // Register 1 (the address) always, then the next ones of the mask.
      int size = 1, offset = 1;
      // For a raw fetch sample, offsets 1 and 2 are read and size ends at 3, counting the control
      // register in buf[0].
      do {
        buf[size++] = x86_pmu_rdmsr(msr + (u32)offset);
        do offset++;
        while (offset < offset_max && !(perf_ibs->offset_mask & (1ul << offset)));
      } while (offset < offset_max);
      if (event->attr.sample_kinds & perf_sample_with_raw) {
        if (perf_ibs == &perf_ibs_fetch && (ibs_caps & IBS_CAPS_FETCHCTLEXTD)) buf[size++] = x86_pmu_rdmsr(0xC001103C);
        if (perf_ibs == &perf_ibs_op && (ibs_caps & IBS_CAPS_BRNTRGT)) buf[size++] = x86_pmu_rdmsr(0xC001103B);
        if (perf_ibs == &perf_ibs_op && (ibs_caps & IBS_CAPS_OPDATA4)) buf[size++] = x86_pmu_rdmsr(0xC001103D);
      }
      struct saved_regs regs = *iregs;
      bool sample = true;
      // When the recorded address is invalid, the sample keeps the interrupted ip and loses the
      // exact mark.
      if (check_rip && (buf[2] & IBS_RIP_INVALID)) {
        regs.flags &= ~SAVED_FLAGS_EXACT;
      } else if (perf_ibs->skip_zero_fetch_address && buf[1] == 0) {
        // No sample is reported for a zero address, but the period is used up all the same and the
        // hardware is armed again below.
        sample = false;
      } else {
        regs.ip = (unsigned long)buf[1];
        // The selector has to match the sampled address, since the interrupt may have arrived in
        // the other mode. The low two bits give the privilege level: 0x73 is user level 3, 0x60 is
        // kernel level 0.
        regs.cs = regs.ip > 0xC0000000ul ? 0x60 : 0x73;
        regs.flags |= SAVED_FLAGS_EXACT;
      }
      // The raw data: the capability word, then the registers as read.
      struct perf_raw_frag regs_frag = {nullptr, buf, (u32)(8 * size), nullptr};
      // Chained in front of the register data, so a raw sample is 4 bytes of capabilities followed
      // by 8 bytes per register. Both fragments live on this stack and are valid only until the
      // report returns.
      struct perf_raw_frag caps_frag = {&regs_frag, &ibs_caps, 4, nullptr};
      if (sample && (event->attr.sample_kinds & perf_sample_with_raw)) data.raw = &caps_frag;
      // The chain is the interrupted code's, not the sampled instruction's.
      if (sample && (event->attr.sample_kinds & perf_sample_with_callchain))
        data.callchain = perf_sample_callchain(event, iregs, 0xfff8u / 8);
      if (sample) throttle = perf_overflow_report(event, &data, &regs);
    }
    if (throttle) {
      // A throttled event is not armed again here; it stays off until ibs_start is called.
      ibs_stop(event, 0);
    } else {
      u64 config = 0;
      if (perf_ibs == &perf_ibs_op) {
        if (ibs_caps & IBS_CAPS_OPCNTEXT) {
          config = period & IBS_OP_MAX_CNT_EXT;
          period &= ~IBS_OP_MAX_CNT_EXT;
        }
        // When micro-ops are counted, the low seven bits of the current count are written back, so
        // that the next period keeps their varied starting point.
        if ((ibs_caps & IBS_CAPS_RDWROPCNT) && (buf[0] & IBS_OP_CNT_CTL)) config |= buf[0] & IBS_OP_CUR_CNT_RAND;
      }
      config |= period >> 4;
      perf_ibs_enable_event(perf_ibs, event, config);
    }
    perf_event_update_userpage(event);
    return 1;
  }
fail:
  // A late interrupt after stopping is claimed once.
  if (test_and_clear_bit(IBS_STOPPED, &pcpu->state)) return 1;
  return 0;
}

struct nmi_action ibs_nmi = {nullptr, perf_ibs_nmi_handler, 0, 0, "perf_ibs"};

// ---- per-CPU interrupt set-up ----

int get_eilvt_offset(u64 *value) {
  u64 val = x86_pmu_rdmsr(MSR_AMD64_IBSCTL);
  // Handed out before the validity test, so that amd_ibs_init can print the register even when the
  // offset is refused.
  if (value) *value = val;
  // Bit 8 marks the offset as valid: 0x101 gives offset 1, while 0x001 gives an error.
  if (!(val & 0x100)) return -EINVAL;
  return (int)(val & 0xF);
}

int x86_pmu_amd_ibs_starting_cpu(unsigned int cpu) {
  int offset = get_eilvt_offset(nullptr);
  if (offset >= 0 && !ibs_eilvt_setup((u8)offset, 0, IBS_EILVT_MSG_NMI, 0)) return 0;
  // A failed set-up is only logged; the CPU still comes up.
  pr_warn("perf: IBS APIC setup failed on cpu #%d\n", cpu);
  return 0;
}

int x86_pmu_amd_ibs_dying_cpu(unsigned int) {
  int offset = get_eilvt_offset(nullptr);
  // The last argument masks the entry, and the message type goes back from NMI to fixed.
  if (offset >= 0) ibs_eilvt_setup((u8)offset, 0, IBS_EILVT_MSG_FIX, 1);
  return 0;
}

// Family 10h: the interrupt offset is the system's to choose.  Each
// northbridge gets it (with the valid bit 8) in its register 0x1CC, read
// back; false when one does not keep it or there is none.
constexpr u16 AMD_VENDOR = 0x1022, AMD_10H_NB_MISC = 0x1203;
constexpr int NB_IBSCTL = 0x1CC;
constexpr u32 NB_IBSCTL_VALID = 0x100;
bool nb_offset_set(int offset) {
  int nodes = 0;
  struct pci_dev *dev = nullptr;
  // pci_get_device drops the reference on the device passed in and takes one on the device
  // returned. A full walk therefore ends with none held, but the early return below must drop its
  // own.
  while ((dev = pci_get_device(AMD_VENDOR, AMD_10H_NB_MISC, dev))) {
    nodes++;
    u32 want = (u32)offset | NB_IBSCTL_VALID, back = 0;
    pci_write_config_dword(dev, NB_IBSCTL, want);
    pci_read_config_dword(dev, NB_IBSCTL, &back);
    if (back != want) {
      pci_dev_put(dev);
      return false;
    }
  }
  return nodes > 0;
}

// The first free extended entry of offsets 1 to 3 that takes NMI delivery
// (masked for now), given to the northbridges: the offset, or -1 (then
// the entry is given back).
int eilvt_assign(void) {
  int offset = -1;
  for (int o = 1; o <= 3 && offset < 0; o++)
    if (!ibs_eilvt_setup((u8)o, 0, IBS_EILVT_MSG_NMI, 1)) offset = o;
  if (offset < 0) return -1;
  if (nb_offset_set(offset)) return offset;
  ibs_eilvt_setup((u8)offset, 0, IBS_EILVT_MSG_FIX, 1);
  return -1;
}

int perf_ibs_pmu_init(struct perf_ibs *perf_ibs, const char *name) {
  perf_ibs->pcpu = {};
  perf_ibs->groups[0] = nullptr;
  perf_ibs->groups[1] = nullptr;
  // Without attributes the group list stays empty, as for the op kind when IBS_CAPS_OPCNT is
  // absent.
  if (perf_ibs->format_attrs[0]) {
    perf_ibs->format_group = {"format", nullptr, nullptr, perf_ibs->format_attrs, nullptr};
    perf_ibs->groups[0] = &perf_ibs->format_group;
  }
  perf_ibs->pmu.sysfs_groups = perf_ibs->groups;
  // A type of -1 asks for a free number, which get_ibs_pmu later compares with the type in the
  // event.
  return perf_pmu_register(&perf_ibs->pmu, name, -1);
}

}  // namespace

struct pmu *const ibs_fetch_pmu = &perf_ibs_fetch.pmu;
struct pmu *const ibs_op_pmu = &perf_ibs_op.pmu;

u32 get_ibs_caps(void) { return ibs_caps; }
EXPORT_SYMBOL(get_ibs_caps);

int perf_ibs_nmi_handler(unsigned int, struct saved_regs *regs) {
  u64 start = sched_clock();
  int handled = perf_ibs_handle_irq(&perf_ibs_fetch, regs);
  // Both kinds are looked at each time because one NMI may stand for both; the result is then 2.
  handled += perf_ibs_handle_irq(&perf_ibs_op, regs);
  if (handled) irq_stat.apic_perf_irqs++;
  perf_sample_duration_report(sched_clock() - start);
  return handled;
}

int amd_ibs_init(void) {
  u32 r[4];
  x86_pmu_cpuid(0x80000000, 0, r);
  u32 max_ext = r[0];
  if (max_ext < 0x80000001) return -ENODEV;
  x86_pmu_cpuid(0x80000001, 0, r);
  if (!(r[2] & (1u << 10))) return -ENODEV;  // no IBS

  u32 caps = IBS_CAPS_DEFAULT;
  if (max_ext >= 0x8000001B) {
    x86_pmu_cpuid(0x8000001B, 0, r);
    // The leaf is believed only if its own available bit is set; otherwise the default of 0x7,
    // fetch and op sampling, stands.
    if (r[0] & IBS_CAPS_AVAIL) caps = r[0];
  }

  int assigned = family_10h() ? eilvt_assign() : -1;

  // The interrupt offset (the firmware's, or the one just assigned) must be
  // usable for NMIs.
  u64 val;
  int offset = get_eilvt_offset(&val);
  if (offset < 0) {
    pr_err("[Firmware Bug]: cpu %d, invalid IBS interrupt offset %d (MSR%08X=0x%016llx)\n", 0, (int)(val & 0xF),
           MSR_AMD64_IBSCTL, val);
  } else if (ibs_eilvt_setup((u8)offset, 0, IBS_EILVT_MSG_NMI, 1)) {
    pr_err("[Firmware Bug]: cpu %d, IBS interrupt offset %d not available (MSR%08X=0x%016llx)\n", 0, offset,
           MSR_AMD64_IBSCTL, val);
    offset = -1;
  }
  if (offset < 0) {
    // An entry taken by eilvt_assign is given back, masked, when the offset proves unusable.
    if (assigned >= 0) ibs_eilvt_setup((u8)assigned, 0, IBS_EILVT_MSG_FIX, 1);
    return -EINVAL;
  }
  if (assigned >= 0) pr_info("LVT offset %d assigned\n", assigned);

  // Set before the PMUs exist, because the op count reading depends on it. From here on
  // amd_core_hw_config also declines precise events.
  ibs_caps = caps;
  // The first true runs the starting callback at once on CPUs already online, which unmasks the
  // entry that was only tried masked above.
  int ret = __cpuhp_setup_state(CPUHP_AP_PERF_X86_AMD_IBS_STARTING, "perf/x86/amd/ibs:starting", true,
                                x86_pmu_amd_ibs_starting_cpu, x86_pmu_amd_ibs_dying_cpu, false);
  if (ret < 0) goto fail_caps;

  x86_pmu_cpuid(1, 0, r);
  {
    unsigned family = (r[0] >> 8) & 0xf, model = (r[0] >> 4) & 0xf;
    if (family == 0xf) {
      family += (r[0] >> 20) & 0xff;
      model |= ((r[0] >> 16) & 0xf) << 4;
    }
    // Example: a leaf 1 value of 0x00A20F10 gives family 0xf + 0xA = 0x19 and model 0x21, so
    // neither switch is set; model 0x01 of that family would skip zero addresses.
    perf_ibs_fetch.fetch_reset_needs_toggle = family >= 0x16 && family <= 0x18;
    perf_ibs_fetch.skip_zero_fetch_address = family == 0x19 && model < 0x10;
  }

  // The op kind's masks by capability, from their defaults.
  perf_ibs_op.config_mask = op_defaults[0];
  perf_ibs_op.cnt_mask = op_defaults[1];
  perf_ibs_op.max_period = op_defaults[2];
  op_format_attrs[0] = nullptr;
  if (caps & IBS_CAPS_OPCNT) {
    perf_ibs_op.config_mask |= IBS_OP_CNT_CTL;
    op_format_attrs[0] = &format_cnt_ctl.attr.attr;
  }
  if (caps & IBS_CAPS_OPCNTEXT) {
    // The largest period grows from 0xFFFF0 to 0x7FFFFF0.
    perf_ibs_op.max_period |= IBS_OP_MAX_CNT_EXT;
    perf_ibs_op.config_mask |= IBS_OP_MAX_CNT_EXT;
    perf_ibs_op.cnt_mask |= IBS_OP_MAX_CNT_EXT;
  }

  ret = perf_ibs_pmu_init(&perf_ibs_fetch, "ibs_fetch");
  if (ret) goto fail_state;
  ret = perf_ibs_pmu_init(&perf_ibs_op, "ibs_op");
  if (ret) goto fail_fetch;
  // Registered last, when both PMUs are in place. A failure unwinds through the labels below in
  // reverse order, each falling into the next.
  ret = __register_nmi_handler(NMI_LOCAL, &ibs_nmi);
  if (ret) goto fail_op;
  pr_info("perf: AMD IBS detected (0x%08x)\n", caps);
  return 0;

fail_op:
  perf_pmu_unregister(&perf_ibs_op.pmu);
fail_fetch:
  perf_pmu_unregister(&perf_ibs_fetch.pmu);
fail_state:
  __cpuhp_remove_state(CPUHP_AP_PERF_X86_AMD_IBS_STARTING, false);
fail_caps:
  ibs_caps = 0;
  return ret;
}

void amd_ibs_exit(void) {
  unregister_nmi_handler(NMI_LOCAL, "perf_ibs");
  perf_pmu_unregister(&perf_ibs_op.pmu);
  perf_pmu_unregister(&perf_ibs_fetch.pmu);
  // Here true runs the dying callback, so the interrupt entry is masked before the capability word
  // goes back to 0.
  __cpuhp_remove_state(CPUHP_AP_PERF_X86_AMD_IBS_STARTING, true);
  ibs_caps = 0;
}

static int amd_ibs_boot(void) {
  (void)amd_ibs_init();
  // The result is dropped, since a processor without IBS is no boot failure.
  return 0;
}
device_initcall(amd_ibs_boot);
