// Intel Processor Trace: the "intel_pt" AUX PMU.  The processor writes its
// packet stream into the AUX area, described to it as a chain of tables of
// physical output regions (ToPA) or, for a one-page snapshot area, as a
// single range; snapshots, AUX samples, up to four address filters and the
// hypervisor's hold on trace control.
#include "pt.h"

#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_types.h"
#include "nolvo/printk.h"
#include "nolvo/printk_safe.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/pgtable.h"

// Runs the trace as a series of AUX transactions. Initialisation claims the facility, and buffer
// setup turns the area's pages into linked output tables. A start opens a transaction, places the
// buffer at its head, marks where output has to stop, and programs the output registers before
// trace control. A stop or an interrupt goes the other way: trace off, hardware position read
// back, status handled, byte count worked out, transaction closed. The per-CPU state and the
// event's saved control value tie these paths to the hypervisor hook.
struct pmu pt_pmu;
// The output and range fields mirror the registers so that wrmsr_if_changed can skip equal values.
// The hardware moves the output registers by itself, so pt_read_offset has to refresh their
// mirrors after a run.
struct pt_cpu pt_this_cpu;

namespace {

// Zero until pt_probe copies CPUID leaf 0x14 here, so a capability asked for earlier reads as
// absent.
u32 caps_words[PT_CPUID_REGS_NUM];
// Set by pt_probe for four family 6 models; config_valid then refuses a request that would turn
// branch tracing off.
bool branch_en_always_on;
bool vmx_ok;  // trace may stay on in VMX operation
u32 max_nonturbo_ratio;
// EBX and EAX of CPUID leaf 0x15. Both stay 0 when the leaf does not exist, and sysfs then shows
// "0:0".
u32 tsc_art_num, tsc_art_den;

// The mask both selects a field and places it: the shift is its count of trailing zero bits, so a
// mask must not be zero. With mask 0xFFFF0000 a word of 0x02490000 reads as 0x249.
struct pt_cap_desc {
  const char *name;
  u32 leaf;  // index into the eight words
  u32 mask;
};
// Subleaf 0 EAX, EBX, ECX, EDX are words 0-3, subleaf 1 words 4-7.
const pt_cap_desc cap_table[PT_CAP_NR] = {
    {"max_subleaf", 0, 0xFFFFFFFF},    {"cr3_filtering", 1, 0x1},       {"psb_cyc", 1, 0x2},
    {"ip_filtering", 1, 0x4},          {"mtc", 1, 0x8},                 {"ptwrite", 1, 0x10},
    {"power_event_trace", 1, 0x20},    {"topa_output", 2, 0x1},         {"topa_multiple_entries", 2, 0x2},
    {"single_range_output", 2, 0x4},   {"output_subsys", 2, 0x8},       {"payloads_lip", 2, 0x80000000},
    {"num_address_ranges", 4, 0x7},    {"mtc_periods", 4, 0xFFFF0000},  {"cycle_thresholds", 5, 0xFFFF},
    {"psb_periods", 5, 0xFFFF0000},
};

bool cap(enum pt_capabilities c) { return intel_pt_validate_hw_cap(c) != 0; }

// A locked add of zero to the top of the stack changes no data but orders earlier loads and stores
// before later ones. The "memory" clobber holds the compiler to the same order.
void full_barrier(void) { __asm__ __volatile__("lock; addl $0,0(%%esp)" ::: "memory", "cc"); }

// ---- sysfs ----

struct pt_cap_attr {
  struct device_attribute_file attr;
  enum pt_capabilities id;
};

ssize_t cap_show(struct device *, struct device_attribute_file *attr, char *buf) {
  // The callback is handed only the embedded attribute; stepping back to the enclosing object
  // finds the capability's id, so one show function serves the whole table.
  struct pt_cap_attr *a = container_of(attr, struct pt_cap_attr, attr);
  return sprintf(buf, "%x\n", intel_pt_validate_hw_cap(a->id));
}

struct pt_cap_attr *cap_attrs;
struct sysfs_attribute **cap_attr_list;
struct sysfs_attribute_group caps_group = {"caps", nullptr, nullptr, nullptr, nullptr};

X86_FORMAT_ATTR(format_pt, "pt", "config:0");
X86_FORMAT_ATTR(format_cyc, "cyc", "config:1");
X86_FORMAT_ATTR(format_pwr_evt, "pwr_evt", "config:4");
X86_FORMAT_ATTR(format_fup_on_ptw, "fup_on_ptw", "config:5");
X86_FORMAT_ATTR(format_mtc, "mtc", "config:9");
X86_FORMAT_ATTR(format_tsc, "tsc", "config:10");
X86_FORMAT_ATTR(format_noretcomp, "noretcomp", "config:11");
X86_FORMAT_ATTR(format_ptw, "ptw", "config:12");
X86_FORMAT_ATTR(format_branch, "branch", "config:13");
X86_FORMAT_ATTR(format_mtc_period, "mtc_period", "config:14-17");
X86_FORMAT_ATTR(format_cyc_thresh, "cyc_thresh", "config:19-22");
X86_FORMAT_ATTR(format_psb_period, "psb_period", "config:24-27");
struct sysfs_attribute *format_attrs[] = {
    &format_pt.attr.attr,        &format_cyc.attr.attr,        &format_pwr_evt.attr.attr,
    &format_fup_on_ptw.attr.attr, &format_mtc.attr.attr,       &format_tsc.attr.attr,
    &format_noretcomp.attr.attr, &format_ptw.attr.attr,        &format_branch.attr.attr,
    &format_mtc_period.attr.attr, &format_cyc_thresh.attr.attr, &format_psb_period.attr.attr,
    nullptr,
};
const struct sysfs_attribute_group format_group = {"format", nullptr, nullptr, format_attrs, nullptr};

ssize_t nonturbo_show(struct device *, struct device_attribute_file *, char *buf) {
  return sprintf(buf, "%lu\n", (unsigned long)max_nonturbo_ratio);
}
ssize_t art_show(struct device *, struct device_attribute_file *, char *buf) {
  return sprintf(buf, "%u:%u\n", tsc_art_num, tsc_art_den);
}
struct device_attribute_file dev_attr_max_nonturbo_ratio = {{"max_nonturbo_ratio", 0444}, nonturbo_show, nullptr};
struct device_attribute_file dev_attr_tsc_art_ratio = {{"tsc_art_ratio", 0444}, art_show, nullptr};
struct sysfs_attribute *timing_attrs[] = {&dev_attr_max_nonturbo_ratio.attr, &dev_attr_tsc_art_ratio.attr, nullptr};
const struct sysfs_attribute_group timing_group = {nullptr, nullptr, nullptr, timing_attrs, nullptr};

// This list holds the address of caps_group, not a copy, so build_caps_attrs can fill in its
// attributes at boot, before the PMU is registered.
const struct sysfs_attribute_group *pt_groups[] = {&format_group, &caps_group, &timing_group, nullptr};

int build_caps_attrs(void) {
  // A non-null cap_attrs means both arrays exist, because a failed allocation of either one frees
  // both and clears both pointers.
  if (cap_attrs) return 0;
  cap_attrs = (struct pt_cap_attr *)kcalloc(PT_CAP_NR, sizeof(*cap_attrs), GFP_KERNEL);
  // The extra element stays zero from kcalloc and ends the list.
  cap_attr_list = (struct sysfs_attribute **)kcalloc(PT_CAP_NR + 1, sizeof(*cap_attr_list), GFP_KERNEL);
  if (!cap_attrs || !cap_attr_list) {
    kfree(cap_attrs);
    kfree(cap_attr_list);
    cap_attrs = nullptr;
    cap_attr_list = nullptr;
    return -ENOMEM;
  }
  for (int i = 0; i < PT_CAP_NR; i++) {
    cap_attrs[i].attr = {{cap_table[i].name, 0444}, cap_show, nullptr};
    cap_attrs[i].id = (enum pt_capabilities)i;
    cap_attr_list[i] = &cap_attrs[i].attr.attr;
  }
  caps_group.attrs = cap_attr_list;
  return 0;
}

// ---- configuration ----

bool config_valid(struct perf_event *event) {
  u64 config = event->attr.config;
  if (config & ~RTIT_CTL_USER_BITS) return false;
  if (config & (RTIT_CTL_CYCLEACC | RTIT_CTL_CYC_THRESH | RTIT_CTL_PSB_FREQ)) {
    if (!cap(PT_CAP_psb_cyc)) return false;
    u32 psb = (u32)((config & RTIT_CTL_PSB_FREQ) >> 24);
    // The field is an index into a bitmap of supported values: 3 needs bit 3, mask 0x8. Zero is
    // accepted without a lookup. The cycle threshold below follows the same rule.
    if (psb && !(intel_pt_validate_hw_cap(PT_CAP_psb_periods) & (1u << psb))) return false;
    u32 thresh = (u32)((config & RTIT_CTL_CYC_THRESH) >> 19);
    if (thresh && !(intel_pt_validate_hw_cap(PT_CAP_cycle_thresholds) & (1u << thresh))) return false;
  }
  u32 mtc_period = (u32)((config & RTIT_CTL_MTC_RANGE) >> 14);
  // Unlike the two fields above, a period of 0 is looked up as well: with MTC enabled it needs bit
  // 0 of the bitmap. A period given without the enable bit is checked too.
  if ((config & RTIT_CTL_MTC_EN) || mtc_period) {
    u32 periods = intel_pt_validate_hw_cap(PT_CAP_mtc_periods);
    if (!cap(PT_CAP_mtc) || !periods || !(periods & (1u << mtc_period))) return false;
  }
  if ((config & RTIT_CTL_PWR_EVT) && !cap(PT_CAP_power_event_trace)) return false;
  if (config & (RTIT_CTL_FUP_ON_PTW | RTIT_CTL_PTW_EN)) {
    if (!cap(PT_CAP_ptwrite)) return false;
    // FUP_ON_PTW only modifies PTWRITE packets, so it is refused without PTW_EN.
    if ((config & RTIT_CTL_FUP_ON_PTW) && !(config & RTIT_CTL_PTW_EN)) return false;
  }
  // Bit 0 of the user's config means that the branch bit is to be taken as given. Without it
  // pt_config adds branch tracing itself, and a request that names the branch bit is refused.
  if (config & RTIT_CTL_TRACEEN) {
    if (branch_en_always_on && !(config & RTIT_CTL_BRANCH_EN)) return false;
  } else if (config & RTIT_CTL_BRANCH_EN) {
    return false;
  }
  return true;
}

// The saved copy must match the register on entry, or a needed write is skipped. It is updated
// only after the write.
void wrmsr_if_changed(u32 msr, u64 value, u64 *saved) {
  if (*saved == value) return;
  x86_pmu_wrmsr(msr, value);
  *saved = value;
}

void pt_config_start(struct perf_event *event) {
  struct pt_cpu *pt = &pt_this_cpu;
  u64 ctl = event->x86.hw_config | RTIT_CTL_TRACEEN;
  // Trace control is not written while the hypervisor holds it. The transaction is flagged as
  // having a gap, and the value is still saved below, for intel_pt_handle_vmx to write on release.
  if (READ_ONCE(pt->vmx_on))
    perf_aux_output_flag(&pt->handle, PERF_AUX_FLAG_PARTIAL);
  else
    x86_pmu_wrmsr(MSR_IA32_RTIT_CTL, ctl);
  WRITE_ONCE(event->x86.hw_config, ctl);
}

void pt_config_stop(struct perf_event *event) {
  struct pt_cpu *pt = &pt_this_cpu;
  u64 ctl = READ_ONCE(event->x86.hw_config);
  // Already off, or never configured: a second stop writes nothing, so the callers need not track
  // whether the trace runs.
  if (!(ctl & RTIT_CTL_TRACEEN)) return;
  ctl &= ~RTIT_CTL_TRACEEN;
  if (!READ_ONCE(pt->vmx_on)) x86_pmu_wrmsr(MSR_IA32_RTIT_CTL, ctl);
  // Saved even when the register write was held back, so that leaving VMX operation does not turn
  // a stopped trace on again.
  WRITE_ONCE(event->x86.hw_config, ctl);
  // The trace data is in memory before the AUX head moves.
  full_barrier();
}

u64 pt_config_filters(struct perf_event *event) {
  struct pt_filters *filters = pt_event_filters(event);
  struct pt_cpu *pt = &pt_this_cpu;
  if (!filters) return 0;
  perf_event_addr_filters_sync(event);
  u64 rtit_ctl = 0;
  // Range 1, for example, uses the register pair at ADDR0_A + 2 and + 3 and mode bits 36 to 39 of
  // trace control. A range past nr_filters gets mode 0, so old addresses left in its registers
  // have no effect.
  for (unsigned int range = 0; range < filters->nr_filters && range < 4; range++) {
    wrmsr_if_changed(MSR_IA32_RTIT_ADDR0_A + 2 * range, filters->filter[range].start, &pt->range_regs[range][0]);
    wrmsr_if_changed(MSR_IA32_RTIT_ADDR0_A + 2 * range + 1, filters->filter[range].end, &pt->range_regs[range][1]);
    rtit_ctl |= (u64)filters->filter[range].mode << (32 + 4 * range);
  }
  return rtit_ctl;
}

// ---- the buffer ----

struct pt_buffer *cur_buffer(void) { return (struct pt_buffer *)perf_get_aux(&pt_this_cpu.handle); }

// The tables form a ring: the list head is not a table, so the step past the last one has to be
// replaced by the first, and the reverse in topa_prev.
struct topa_page *topa_next(struct pt_buffer *buf, struct topa_page *tp) {
  return tp == buf->last ? buf->first : list_next_entry(tp, list);
}
struct topa_page *topa_prev(struct pt_buffer *buf, struct topa_page *tp) {
  return tp == buf->first ? buf->last : list_prev_entry(tp, list);
}
// The number of data entries of a table: END entries are not data.
unsigned int topa_data_count(const struct topa_page *tp) { return tp->last; }

void pt_config_buffer(struct pt_buffer *buf) {
  struct pt_cpu *pt = &pt_this_cpu;
  u64 base, mask;
  if (buf->single) {
    base = __pa(buf->data_pages[0]);
    // For a single range the low half is the size minus one, 0xFFF for one page, and the high half
    // is the write offset.
    mask = 0x7F | ((((buf->nr_pages * 4096ull) - 1) >> 7) << 7) | (buf->output_off << 32);
  } else {
    base = __pa(buf->cur);
    // For tables the low half carries the entry index above seven set bits. Entry 3 at offset
    // 0x200 gives 0x200000001FF.
    mask = 0x7F | ((u64)buf->cur_idx << 7) | (buf->output_off << 32);
  }
  wrmsr_if_changed(MSR_IA32_RTIT_OUTPUT_BASE, base, &pt->output_base);
  wrmsr_if_changed(MSR_IA32_RTIT_OUTPUT_MASK, mask, &pt->output_mask);
}

// Takes the position from the hardware, which follows table links without telling software. Call
// it only with the trace stopped, or the position moves between the two reads.
void pt_read_offset(struct pt_buffer *buf) {
  struct pt_cpu *pt = &pt_this_cpu;
  u64 mask = x86_pmu_rdmsr(MSR_IA32_RTIT_OUTPUT_MASK);
  pt->output_mask = mask;
  if (!buf->single) {
    u64 base = x86_pmu_rdmsr(MSR_IA32_RTIT_OUTPUT_BASE);
    pt->output_base = base;
    struct topa_page *tp;
    list_for_each_entry(tp, &buf->tables, list) {
      // The base register holds the physical address of the table in use; the list search turns it
      // back into a pointer.
      if ((u64)__pa(tp) == base) {
        buf->cur = tp;
        break;
      }
    }
    buf->cur_idx = (unsigned int)((mask & 0xFFFFFF80ull) >> 7);
    // An index past the table's link entry would read beyond the table.
    if (buf->cur_idx > buf->cur->last) buf->cur_idx = buf->cur->last;
  }
  buf->output_off = mask >> 32;
}

u64 cur_region_size(struct pt_buffer *buf) {
  if (buf->single) return buf->nr_pages * 4096ull;
  return topa_entry_bytes(buf->cur, buf->cur_idx);
}

void pt_buffer_advance(struct pt_buffer *buf) {
  buf->output_off = 0;
  buf->cur_idx++;
  // Moves on at the end of the data entries, so cur_idx does not come to rest on the link entry.
  if (buf->cur_idx >= topa_data_count(buf->cur)) {
    buf->cur = topa_next(buf, buf->cur);
    buf->cur_idx = 0;
  }
}

// The table and entry that hold page `pg` of the area.
u64 *topa_entry_for_page(struct pt_buffer *buf, unsigned long pg, struct topa_page **tpp, unsigned int *idxp) {
  u64 off = (u64)pg * 4096;
  struct topa_page *tp;
  list_for_each_entry(tp, &buf->tables, list) {
    if (off < tp->offset || off >= tp->offset + tp->size) continue;
    u64 in = off - tp->offset;
    unsigned int idx;
    u64 first = topa_entry_bytes(tp, 0);
    // The leading entries of equal size are found by division, the rest by walking. With four
    // leading 16K entries, byte 0x6000 of the table is in entry 0x6000 / 0x4000 = 1.
    if (in < first * tp->z_count) {
      idx = (unsigned int)(in / first);
    } else {
      in -= first * tp->z_count;
      idx = tp->z_count;
      while (idx < tp->last && in >= topa_entry_bytes(tp, idx)) in -= topa_entry_bytes(tp, idx++);
    }
    if (idx >= tp->last) return nullptr;
    if (tpp) *tpp = tp;
    if (idxp) *idxp = idx;
    return &tp->table[idx];
  }
  return nullptr;
}

// The data entry before the one that holds page `pg`.
u64 *topa_entry_before_page(struct pt_buffer *buf, unsigned long pg) {
  struct topa_page *tp;
  unsigned int idx;
  if (!topa_entry_for_page(buf, pg, &tp, &idx)) return nullptr;
  if (idx) return &tp->table[idx - 1];
  // The page is in the first entry of its table, so the one before it is the last data entry of
  // the previous table; from the first table this wraps to the end of the area.
  tp = topa_prev(buf, tp);
  return &tp->table[tp->last - 1];
}

struct topa_page *topa_alloc(struct pt_buffer *buf) {
  struct topa_page *tp = (struct topa_page *)get_zeroed_page(GFP_KERNEL);
  if (!tp) return nullptr;
  // One entry per table: the table's entry 1 loops back to itself.
  if (!cap(PT_CAP_topa_multiple_entries)) tp->table[1] = topa_entry_make(__pa(tp), 0, TOPA_END);
  // The new table starts where the last one ends. This needs the old buf->last and its final size,
  // so it comes before the list update and after the old table is full.
  if (buf->last) tp->offset = buf->last->offset + buf->last->size;
  list_add_tail(&tp->list, &buf->tables);
  if (!buf->first) buf->first = tp;
  buf->last = tp;
  return tp;
}

void topa_free_all(struct pt_buffer *buf) {
  struct topa_page *tp, *n;
  // The list node lives inside the page being freed, so the walk must fetch the next table first.
  list_for_each_entry_safe(tp, n, &buf->tables, list) {
    list_del(&tp->list);
    free_page((unsigned long)tp);
  }
  buf->first = buf->last = buf->cur = nullptr;
}

int topa_insert_chunk(struct pt_buffer *buf, void *page) {
  struct topa_page *tp = buf->last;
  bool multi = cap(PT_CAP_topa_multiple_entries);
  // The order of the physically contiguous chunk that starts at this page. pt_buffer_setup_aux
  // reads the same field to step to the next chunk, so both must see the same value.
  unsigned int order = (unsigned int)virt_to_page(page)->private_data;
  if (tp->last == (multi ? (u32)TOPA_DATA_ENTRIES : 1u)) {
    struct topa_page *prev = tp;
    tp = topa_alloc(buf);
    if (!tp) return -ENOMEM;
    // The link takes the slot after the data entries and is not counted in last. It is written
    // only once the new table exists.
    if (multi) prev->table[TOPA_DATA_ENTRIES] = topa_entry_make(__pa(tp), 0, TOPA_END);
  }
  // With one entry per table pt_buffer_reset_markers sets no marks, so each region carries its own
  // interrupt and stop. A snapshot gets neither, as it runs round and overwrites.
  u64 flags = (!multi && !buf->snapshot) ? (TOPA_INT | TOPA_STOP) : 0;
  tp->table[tp->last] = topa_entry_make(__pa(page), order, flags);
  // Counts the run of leading entries that share the first one's order: orders 2, 2, 0, 0 give 2.
  // It grows only while the run is unbroken, which the division in topa_entry_for_page relies on.
  if (!tp->last || (tp->z_count == tp->last && topa_entry_order(tp->table[0]) == order)) tp->z_count++;
  tp->last++;
  tp->size += 4096ull << order;
  buf->nr_pages += 1ul << order;
  return 0;
}

// ---- start, stop, interrupt ----

int pt_event_add(struct perf_event *event, int flags);
void pt_event_del(struct perf_event *event, int flags);
void pt_event_start(struct perf_event *event, int flags);
void pt_event_stop(struct perf_event *event, int flags);
void pt_event_read(struct perf_event *) {}
long pt_event_snapshot_aux(struct perf_event *event, void *out, unsigned long size);

void pt_event_destroy(struct perf_event *event) {
  x86_del_exclusive(X86_EXCL_PT);
  kfree(event->pmu_private);
  event->pmu_private = nullptr;
}

}  // namespace

// ---- capabilities ----

u32 intel_pt_validate_cap(const u32 *words, enum pt_capabilities c) {
  if ((unsigned int)c >= PT_CAP_NR) return 0;
  const pt_cap_desc *d = &cap_table[c];
  // The shift moves the field down to bit 0, so the result is a plain number and a flag reads as 0
  // or 1.
  return (words[d->leaf] & d->mask) >> __builtin_ctz(d->mask);
}

u32 intel_pt_validate_hw_cap(enum pt_capabilities c) { return intel_pt_validate_cap(caps_words, c); }

bool is_intel_pt_event(const struct perf_event *event) { return event->pmu == &pt_pmu; }

struct pt_filters *pt_event_filters(struct perf_event *event) { return (struct pt_filters *)event->pmu_private; }

// ---- event initialisation ----

int pt_event_init(struct perf_event *event) {
  // This code tells the perf core to offer the event to another PMU, so it has to come before any
  // check that returns a different error.
  if ((int)event->attr.type != pt_pmu.type) return -ENOENT;
  if (!config_valid(event)) return -EINVAL;
  // Taken after validation, so a bad config has nothing to give back. From here on a failure must
  // release the claim; once on_destroy is set, pt_event_destroy does it.
  if (x86_add_exclusive(X86_EXCL_PT)) return -EBUSY;
  if (intel_pt_validate_hw_cap(PT_CAP_num_address_ranges)) {
    struct pt_filters *f = (struct pt_filters *)kzalloc(sizeof(*f), GFP_KERNEL);
    if (!f) {
      x86_del_exclusive(X86_EXCL_PT);
      return -ENOMEM;
    }
    // An inherited event gets its own copy of the parent's filters, since each event frees its
    // own.
    if (event->parent && event->parent->pmu_private) *f = *(struct pt_filters *)event->parent->pmu_private;
    event->pmu_private = f;
  }
  event->on_destroy = pt_event_destroy;
  return 0;
}

void pt_config(struct perf_event *event) {
  u64 reg = 0;
  // The saved control value is zero until the first configuration, so the status register is
  // cleared of leftovers before the event's first run and not on later ones.
  if (!event->x86.hw_config) {
    perf_itrace_mark_started(event);
    x86_pmu_wrmsr(MSR_IA32_RTIT_STATUS, 0);
  }
  reg |= pt_config_filters(event);
  reg |= RTIT_CTL_TRACEEN;
  struct pt_buffer *buf = cur_buffer();
  if (!buf || !buf->single) reg |= RTIT_CTL_TOPA;
  if (!(event->attr.config & RTIT_CTL_TRACEEN)) reg |= RTIT_CTL_BRANCH_EN;
  if (!(event->attr.flags & perf_attr_skip_kernel)) reg |= RTIT_CTL_OS;
  if (!(event->attr.flags & perf_attr_skip_user)) reg |= RTIT_CTL_USR;
  reg |= event->attr.config & RTIT_CTL_USER_BITS;
  event->x86.hw_config = reg;
  pt_config_start(event);
}

// ---- the buffer ----

void *pt_buffer_setup_aux(struct perf_event *event, void **pages, int nr_pages, bool snapshot) {
  if (!nr_pages) return nullptr;
  if (event->attr.aux_sample_bytes && !snapshot) return nullptr;
  struct pt_buffer *buf = (struct pt_buffer *)kzalloc(sizeof(*buf), GFP_KERNEL);
  if (!buf) return nullptr;
  buf->snapshot = snapshot;
  buf->data_pages = pages;
  // No page has index -1, so the first call of pt_buffer_reset_markers looks up both entries.
  buf->stop_pos = buf->intr_pos = -1;
  INIT_LIST_HEAD(&buf->tables);
  // One physically contiguous page needs no tables, and a snapshot needs no interrupt or stop
  // marks, which a single range could not carry.
  if (nr_pages == 1 && snapshot && cap(PT_CAP_single_range_output)) {
    buf->single = true;
    buf->nr_pages = 1;
    return buf;
  }
  if (!topa_alloc(buf)) goto fail;
  for (int p = 0; p < nr_pages;) {
    unsigned int order = (unsigned int)virt_to_page(pages[p])->private_data;
    if (topa_insert_chunk(buf, pages[p])) goto fail;
    // The whole chunk is covered by one entry: order 2 skips four pages.
    p += 1 << order;
  }
  // Links the last table back to the first and closes the ring. Tables of one entry were already
  // linked by topa_alloc.
  if (cap(PT_CAP_topa_multiple_entries))
    buf->last->table[buf->last->last] = topa_entry_make(__pa(buf->first), 0, TOPA_END);
  buf->cur = buf->first;
  return buf;
fail:
  topa_free_all(buf);
  kfree(buf);
  return nullptr;
}

void pt_buffer_free_aux(void *data) {
  struct pt_buffer *buf = (struct pt_buffer *)data;
  topa_free_all(buf);
  kfree(buf);
}

void pt_buffer_reset_offsets(struct pt_buffer *buf, unsigned long head) {
  u64 area = buf->nr_pages * 4096ull;
  // The masks here and below work only for an area whose page count is a power of two.
  if (buf->snapshot) head &= (unsigned long)(area - 1);
  if (buf->single) {
    buf->output_off = head;
  } else {
    unsigned long pg = (head >> 12) & (buf->nr_pages - 1);
    struct topa_page *tp;
    unsigned int idx;
    if (topa_entry_for_page(buf, pg, &tp, &idx)) {
      buf->cur = tp;
      buf->cur_idx = idx;
      // The offset is counted from the start of the entry, not of the page. With 16K entries, head
      // 0x6800 is in page 6, entry 1, which starts at 0x4000, so output_off becomes 0x2800.
      u64 region_start = tp->offset;
      for (unsigned int i = 0; i < idx; i++) region_start += topa_entry_bytes(tp, i);
      buf->output_off = ((u64)head & (area - 1)) - region_start;
    }
  }
  buf->head = (u64)head;
  buf->data_size = 0;
}

int pt_buffer_reset_markers(struct pt_buffer *buf, struct perf_output_cursor *handle) {
  if (buf->single) return 0;
  unsigned long head = (unsigned long)buf->head;
  // Output can be stopped only at the end of an entry, so the free space has to reach the end of
  // the current one. In a 0x4000 region at offset 0x1000, a size of 0x1FFF gives 0x3000, and the
  // start is refused.
  if (buf->output_off + handle->size + 1 < cur_region_size(buf)) {
    perf_aux_output_flag(handle, PERF_AUX_FLAG_TRUNCATED);
    return -EINVAL;
  }
  if (!cap(PT_CAP_topa_multiple_entries)) return 0;
  // Marks from the previous transaction go first; a stop left behind would end the trace early.
  if (buf->stop_te) *buf->stop_te &= ~(TOPA_STOP | TOPA_INT);
  if (buf->intr_te) *buf->intr_te &= ~TOPA_INT;
  unsigned long npages = handle->size >> 12;
  // For sixteen single pages with head 0 and size 0xFFFF, the end falls on a page boundary and
  // npages becomes 16. The stop index wraps to 0, and the entry before page 0 is the one for page
  // 15.
  if (!((head + handle->size + 1) & 0xFFF)) npages++;
  long idx = (long)(((head >> 12) + npages) & (buf->nr_pages - 1));
  if (idx != buf->stop_pos) {
    buf->stop_pos = idx;
    buf->stop_te = topa_entry_before_page(buf, (unsigned long)idx);
  }
  unsigned long wake = handle->wakeup >> 12;
  unsigned long last = (head >> 12) + npages - 1;
  // The interrupt comes at the wakeup point, but no later than one page before the stop. In the
  // same example a wakeup at 0x8000 gives index 8, so the entry for page 7 interrupts.
  idx = (long)((wake < last ? wake : last) & (buf->nr_pages - 1));
  if (idx != buf->intr_pos) {
    buf->intr_pos = idx;
    buf->intr_te = topa_entry_before_page(buf, (unsigned long)idx);
  }
  // Both marks can land on one entry, so they are set only after both clears and both lookups.
  if (buf->stop_te) *buf->stop_te |= TOPA_STOP | TOPA_INT;
  if (buf->intr_te) *buf->intr_te |= TOPA_INT;
  return 0;
}

void pt_handle_status(struct pt_buffer *buf) {
  struct pt_cpu *pt = &pt_this_cpu;
  u64 status = x86_pmu_rdmsr(MSR_IA32_RTIT_STATUS);
  bool advance = false;
  bool multi = cap(PT_CAP_topa_multiple_entries);
  if (status & RTIT_STATUS_ERROR) {
    if (__printk_ratelimit(__func__)) pr_err("pt: ToPA ERROR encountered, trying to recover\n");
    status &= ~RTIT_STATUS_ERROR;
  }
  if (status & RTIT_STATUS_STOPPED) {
    status &= ~RTIT_STATUS_STOPPED;
    // A stop at the very end of a region means that the area was full and packets were lost. The
    // position then moves to the next entry, as an offset equal to the region size lies outside
    // it.
    if (!buf->single && (!multi || buf->output_off == cur_region_size(buf))) {
      perf_aux_output_flag(&pt->handle, PERF_AUX_FLAG_TRUNCATED);
      advance = true;
    }
  }
  if (!multi && !buf->snapshot && !buf->single && buf->cur_idx < topa_data_count(buf->cur)) {
    u64 size = cur_region_size(buf);
    // With one entry per table, 512 bytes or less left counts as full. At offset 0xF00 of a 4K
    // region the last 0x100 bytes are cleared and the next region is used, so the reader finds
    // zeros there and not old data.
    if (size - buf->output_off <= 512) {
      u64 off = buf->output_off;
      // The rest of the region is zero-filled, a page at a time.
      unsigned long pg = (unsigned long)((buf->cur->table[buf->cur_idx] & TOPA_BASE_MASK) >> 12);
      while (off < size) {
        u8 *p = (u8 *)__va((pg << 12) + (unsigned long)(off & ~0xFFFull));
        unsigned long in = (unsigned long)(off & 0xFFF);
        unsigned long n = 4096 - in;
        if (n > size - off) n = (unsigned long)(size - off);
        memset(p + in, 0, n);
        off += n;
      }
      advance = true;
    }
  }
  if (advance) pt_buffer_advance(buf);
  // The error and stopped bits go back as zero, so that the next stop does not act on them again.
  x86_pmu_wrmsr(MSR_IA32_RTIT_STATUS, status);
}

void pt_update_head(struct pt_buffer *buf) {
  u64 area = buf->nr_pages * 4096ull;
  if (buf->single) {
    buf->data_size = buf->output_off;
    return;
  }
  u64 base = buf->cur->offset + buf->output_off;
  for (unsigned int i = 0; i < buf->cur_idx; i++) base += topa_entry_bytes(buf->cur, i);
  // For a snapshot data_size is a position in the area, not a count of new bytes; the callers turn
  // it into a head.
  if (buf->snapshot) {
    buf->data_size = base;
    return;
  }
  u64 old = buf->head;
  buf->head = base;
  u64 old_in = old & (area - 1);
  // The count allows for one wrap. In a 0x10000 area, going from 0xF000 to 0x1000 adds 0x1000 +
  // 0x10000 - 0xF000 = 0x2000 bytes.
  buf->data_size += base < old_in ? base + area - old_in : base - old_in;
}

namespace {

void pt_event_start(struct perf_event *event, int) {
  struct pt_cpu *pt = &pt_this_cpu;
  struct pt_buffer *buf = (struct pt_buffer *)perf_aux_output_begin(&pt->handle, event);
  if (!buf) {
    event->hw_state = PERF_HES_STOPPED;
    return;
  }
  pt_buffer_reset_offsets(buf, pt->handle.head);
  if (!buf->snapshot && pt_buffer_reset_markers(buf, &pt->handle)) {
    perf_aux_output_end(&pt->handle, 0);
    event->hw_state = PERF_HES_STOPPED;
    return;
  }
  // Set before the trace is enabled, or an interrupt raised straight away would be ignored.
  WRITE_ONCE(pt->armed, true);
  event->hw_state = 0;
  // The output registers may be written only while the trace is off, so they are programmed before
  // pt_config enables it.
  pt_config_buffer(buf);
  pt_config(event);
}

void pt_event_stop(struct perf_event *event, int flags) {
  struct pt_cpu *pt = &pt_this_cpu;
  // A late interrupt after this does nothing.
  WRITE_ONCE(pt->armed, false);
  pt_config_stop(event);
  // Tested after the trace is turned off, so that a repeated stop still ensures this but does not
  // close the transaction twice.
  if (event->hw_state == PERF_HES_STOPPED) return;
  event->hw_state = PERF_HES_STOPPED;
  if (!(flags & PERF_EF_UPDATE)) return;
  struct pt_buffer *buf = cur_buffer();
  if (!buf) return;
  if (WARN_ON_ONCE(pt->handle.event != event)) return;
  pt_read_offset(buf);
  pt_handle_status(buf);
  pt_update_head(buf);
  if (buf->snapshot) {
    // A snapshot reports the write position as its head and the whole area as its size, since
    // older data remains behind that position.
    pt->handle.head = (unsigned long)buf->data_size;
    buf->data_size = buf->nr_pages * 4096ull;
  }
  perf_aux_output_end(&pt->handle, (unsigned long)buf->data_size);
  buf->data_size = 0;
}

// One PT event per CPU: the slot holds it from add to delete, also while
// it is stopped (its AUX output ended), so that a second one is refused.
int pt_event_add(struct perf_event *event, int flags) {
  struct pt_cpu *pt = &pt_this_cpu;
  if (pt->slot || pt->handle.event) return -EBUSY;
  if (flags & PERF_EF_START) {
    pt_event_start(event, 0);
    // pt_event_start returns nothing; its failure shows only in hw_state. The slot is not taken
    // yet, so nothing has to be undone.
    if (event->hw_state == PERF_HES_STOPPED) return -EINVAL;
  } else {
    event->hw_state = PERF_HES_STOPPED;
  }
  pt->slot = event;
  return 0;
}

void pt_event_del(struct perf_event *event, int) {
  pt_event_stop(event, PERF_EF_UPDATE);
  if (pt_this_cpu.slot == event) pt_this_cpu.slot = nullptr;
}

long pt_event_snapshot_aux(struct perf_event *event, void *out, unsigned long size) {
  struct pt_cpu *pt = &pt_this_cpu;
  struct pt_buffer *buf = cur_buffer();
  if (!buf || !buf->snapshot) return 0;
  bool running = READ_ONCE(event->hw_state) == 0;
  // The trace pauses so that the position and the data stay still during the copy. The transaction
  // remains open, and only trace control is needed to resume.
  if (running) pt_config_stop(event);
  pt_read_offset(buf);
  pt_update_head(buf);
  u64 area = buf->nr_pages * 4096ull;
  if (size > area) size = (unsigned long)area;
  unsigned long to = (unsigned long)buf->data_size;
  unsigned long from = to - size;
  long ret = size ? perf_aux_copy_range(&pt->handle, (struct perf_output_cursor *)out, from, to) : 0;
  if (running) pt_config_start(event);
  return ret;
}

}  // namespace

// ---- address filters ----

int pt_filters_validate(struct list_head *filters) {
  unsigned int range = 0;
  struct perf_addr_filter *f;
  list_for_each_entry(f, filters, entry) {
    // A start filter has no end the ranges could hold.
    if (!f->size || f->action == 1) return -EOPNOTSUPP;
    // Trace control has mode fields for four ranges only: a filter past
    // them would be taken and never traced.
    if (++range > intel_pt_validate_hw_cap(PT_CAP_num_address_ranges) || range > 4) return -EOPNOTSUPP;
  }
  return 0;
}

void pt_filters_sync(struct perf_event *event) {
  struct pt_filters *filters = pt_event_filters(event);
  struct perf_addr_filter_range *fr = event->filter_ranges;
  if (!filters || !fr) return;
  // An inherited event has no list of its own: its ranges are copies of
  // its parent's, made from the parent's filters.
  struct list_head *list = event->parent ? &event->parent->addr_filters : &event->addr_filters;
  struct perf_addr_filter *f;
  unsigned int range = 0;
  list_for_each_entry(f, list, entry) {
    if (range >= 4) break;
    unsigned long start = 0, end = 0;
    // A filter on a file that has no mapped address gets the range 0 to 0 but keeps its index, so
    // the later filters still match their entries in filter_ranges.
    if (!(f->is_file && !fr[range].start)) {
      start = fr[range].start;
      // The end address is inclusive: start 0x1000 and size 0x100 give 0x10FF. The sum is made in
      // 64 bits so that a range reaching past 4G is clamped and does not wrap.
      u64 e = (u64)start + fr[range].size - 1;
      end = e > 0xFFFFFFFFull ? 0xFFFFFFFFul : (unsigned long)e;
    }
    filters->filter[range].start = start;
    filters->filter[range].end = end;
    filters->filter[range].mode = f->action == 2 ? PT_RANGE_FILTER : PT_RANGE_STOP;
    range++;
  }
  filters->nr_filters = range;
}

// ---- interrupt, crash, hypervisor ----

void intel_pt_interrupt(void) {
  struct pt_cpu *pt = &pt_this_cpu;
  struct perf_event *event = pt->handle.event;
  if (!READ_ONCE(pt->armed) || !event) return;
  struct pt_buffer *buf = cur_buffer();
  pt_config_stop(event);
  if (!buf) return;
  pt_read_offset(buf);
  pt_handle_status(buf);
  pt_update_head(buf);
  perf_aux_output_end(&pt->handle, (unsigned long)buf->data_size);
  buf->data_size = 0;
  // A stopped event has its data published but gets no new transaction.
  if (event->hw_state) return;
  buf = (struct pt_buffer *)perf_aux_output_begin(&pt->handle, event);
  if (!buf) {
    event->hw_state = PERF_HES_STOPPED;
    return;
  }
  pt_buffer_reset_offsets(buf, pt->handle.head);
  if (!buf->snapshot && pt_buffer_reset_markers(buf, &pt->handle)) {
    perf_aux_output_end(&pt->handle, 0);
    return;
  }
  pt_config_buffer(buf);
  // The control bits were worked out by pt_config at the start, so only the enable has to be set
  // again.
  pt_config_start(event);
}

void intel_pt_emergency_stop(void) {
  struct perf_event *event = pt_this_cpu.handle.event;
  // Closes the transaction as a normal stop does, so the trace gathered so far is published.
  if (event) pt_event_stop(event, PERF_EF_UPDATE);
}

void intel_pt_handle_vmx(int on) {
  if (vmx_ok) return;
  unsigned long flags;
  // Keeps interrupts from running between the change of vmx_on and the write to trace control.
  local_irq_save(flags);
  WRITE_ONCE(pt_this_cpu.vmx_on, on != 0);
  struct perf_event *event = pt_this_cpu.handle.event;
  if (event) {
    perf_aux_output_flag(&pt_this_cpu.handle, PERF_AUX_FLAG_PARTIAL);
    // Start and stop kept the saved value current while the register was out of reach, so this
    // restores the state the event is in now.
    if (!on) x86_pmu_wrmsr(MSR_IA32_RTIT_CTL, event->x86.hw_config);
  }
  local_irq_restore(flags);
}

// ---- boot ----

int pt_probe(void) {
  u32 r[4];
  x86_pmu_cpuid(0, 0, r);
  u32 max_leaf = r[0];
  if (max_leaf < 7) return -ENODEV;
  x86_pmu_cpuid(7, 0, r);
  if (!(r[1] & (1u << 25))) return -ENODEV;
  u64 ctl = 0;
  if (!x86_pmu_rdmsr_safe(MSR_IA32_RTIT_CTL, &ctl) && (ctl & RTIT_CTL_TRACEEN)) {
    // The firmware traces: the facility stays taken.
    atomic_inc(&x86_pmu_desc.exclusive_users[X86_EXCL_PT]);
    pr_warn("pt: PT is enabled at boot time, doing nothing\n");
    return -EBUSY;
  }
  max_nonturbo_ratio = (u32)((x86_pmu_rdmsr(MSR_PLATFORM_INFO) >> 8) & 0xFF);
  tsc_art_num = tsc_art_den = 0;
  if (max_leaf >= 0x15) {
    x86_pmu_cpuid(0x15, 0, r);
    tsc_art_num = r[1];
    tsc_art_den = r[0];
  }
  x86_pmu_cpuid(1, 0, r);
  // The extended model moves into the high digit: a signature of 0x406F0 gives family 6, model
  // 0x4F.
  u32 family = (r[0] >> 8) & 0xF, model = ((r[0] >> 4) & 0xF) | ((r[0] >> 12) & 0xF0);
  bool has_vmx = r[2] & (1u << 5);
  branch_en_always_on = family == 6 && (model == 0x3D || model == 0x47 || model == 0x4F || model == 0x56);
  // The VMX register is read only when CPUID reports VMX; elsewhere the read would fault.
  vmx_ok = has_vmx && (x86_pmu_rdmsr(MSR_IA32_VMX_MISC) & (1ull << 14));
  for (u32 sub = 0; sub < 2; sub++) {
    x86_pmu_cpuid(0x14, sub, r);
    for (int i = 0; i < 4; i++) caps_words[sub * 4 + i] = r[i];
  }
  if (build_caps_attrs()) return -ENOMEM;
  if (!cap(PT_CAP_topa_output)) {
    pr_warn("pt: ToPA output is not supported on this CPU\n");
    return -ENODEV;
  }
  pt_pmu = {};
  pt_pmu.capabilities = PERF_PMU_CAP_EXCLUSIVE | PERF_PMU_CAP_ITRACE;
  // Without multiple entries per table each table holds one region, so the area is asked for in
  // large contiguous chunks.
  if (!cap(PT_CAP_topa_multiple_entries)) pt_pmu.capabilities |= PERF_PMU_CAP_AUX_NO_SG;
  pt_pmu.sysfs_groups = pt_groups;
  pt_pmu.task_ctx_kind = perf_sw_context;
  pt_pmu.event_init = pt_event_init;
  pt_pmu.add = pt_event_add;
  pt_pmu.del = pt_event_del;
  pt_pmu.start = pt_event_start;
  pt_pmu.stop = pt_event_stop;
  pt_pmu.read = pt_event_read;
  pt_pmu.aux_setup = pt_buffer_setup_aux;
  pt_pmu.aux_free = pt_buffer_free_aux;
  pt_pmu.aux_snapshot = pt_event_snapshot_aux;
  pt_pmu.nr_addr_filters = intel_pt_validate_hw_cap(PT_CAP_num_address_ranges);
  pt_pmu.filters_validate = pt_filters_validate;
  pt_pmu.filters_sync = pt_filters_sync;
  return 0;
}

namespace {

int __init pt_init(void) {
  // A CPU without usable PT is no boot error: the PMU is left unregistered and the initcall still
  // succeeds.
  if (pt_probe()) return 0;
  int err = perf_pmu_register(&pt_pmu, "intel_pt", -1);
  if (err) pr_err("pt: intel_pt is not registered (%d)\n", err);
  return 0;
}
device_initcall(pt_init);

}  // namespace
