// The debug store and PEBS on the register model: the boot line per record
// format, the buffers and MSR 0x600, PEBS enable (reset values, the
// multi-record threshold), the flush of automatic-reload records (with and
// without records), a format-1 collision that loses a record for both
// counters, the data-source rules and each model's table, record time
// stamps in the scheduler clock, and adaptive records with every group
// read into a sample.
#include "../intel/ds.h"
#include "../intel/intel_core.h"

#include "../../../kernel/perf/perf_internal.h"
#include "../pmu_internal.h"
#include "nolvo/gfp.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/wait.h"
#include "nolvo/string.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/lbr.h"
#include "nolvo/x86/perf_regs.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/tsc.h"
#include "pmu_model.h"
#include "pmu_model_pebs.h"

namespace {

struct saved_state {
  x86_pmu_record desc;
  const x86_pmu_hw_ops *hw;
  x86_pmu_cpu_state cpuc;
  int pmu_caps;
  bool dtes64, pebs, bts;
  pebs_dse_table dse;
  counter_constraint unconstrained;
  bool (*overflow_hook)(int);
  intel_lbr_cpu lbr;
};
saved_state saved;

// The model: 4 counters of 48 bits, 3 fixed; a processor with the debug
// store, BTS and PEBS; perf_capabilities with record format `fmt`.
void enter(int fmt, u64 caps_extra = 0) {
  saved.desc = x86_pmu_desc;
  saved.hw = x86_pmu_hw;
  saved.cpuc = *x86_pmu_this_cpu();
  saved.pmu_caps = x86_cpu_pmu.capabilities;
  saved.dtes64 = boot_cpu_has(X86_FEATURE_DTES64);
  saved.pebs = boot_cpu_has(X86_FEATURE_PEBS);
  saved.bts = boot_cpu_has(X86_FEATURE_BTS);
  saved.dse = pebs_data_source;
  saved.unconstrained = x86_unconstrained;
  saved.overflow_hook = pmu_model_overflow_hook;
  saved.lbr = *intel_lbr_this_cpu();
  set_cpu_cap(&boot_cpu_data, X86_FEATURE_DTES64);
  set_cpu_cap(&boot_cpu_data, X86_FEATURE_PEBS);
  set_cpu_cap(&boot_cpu_data, X86_FEATURE_BTS);
  memset(&x86_pmu_desc, 0, sizeof(x86_pmu_desc));
  memset(x86_pmu_this_cpu(), 0, sizeof(x86_pmu_cpu_state));
  pmu_model_reset(4, 3, 48);
  pmu_model_msr_add(0x600, 0);
  pmu_model_msr_add(MSR_PEBS_ENABLE, 0);
  x86_pmu_hw = &pmu_model_ops;
  x86_pmu_record *d = &x86_pmu_desc;
  d->name = "model";
  d->version = 4;
  d->generic_counters = 4;
  d->fixed_counters = 3;
  d->counter_bits = 48;
  d->counter_mask = (1ull << 48) - 1;
  d->pebs_max_events = 4;
  d->period_max = 0x7FFFFFFF;
  d->multi_pebs_sample_types = 0xF93CB;
  d->perf_capabilities = ((u64)fmt << 8) | caps_extra;
  x86_pmu_bind_hooks();
}

void leave(void) {
  release_ds_buffers();
  x86_pmu_desc = saved.desc;
  x86_pmu_hw = saved.hw;
  *x86_pmu_this_cpu() = saved.cpuc;
  x86_cpu_pmu.capabilities = saved.pmu_caps;
  pebs_data_source = saved.dse;
  x86_unconstrained = saved.unconstrained;
  pmu_model_pebs_off();
  pmu_model_overflow_hook = saved.overflow_hook;
  *intel_lbr_this_cpu() = saved.lbr;
  if (!saved.dtes64) clear_cpu_cap(&boot_cpu_data, X86_FEATURE_DTES64);
  if (!saved.pebs) clear_cpu_cap(&boot_cpu_data, X86_FEATURE_PEBS);
  if (!saved.bts) clear_cpu_cap(&boot_cpu_data, X86_FEATURE_BTS);
}

struct model_scope {
  model_scope(int fmt, u64 caps = 0) { enter(fmt, caps); }
  ~model_scope() { leave(); }
};

ktest_capture_buffer<512> cap;

// ---- a ring the records can be read back from ----

struct perf_ring *ring_new(void) {
  struct perf_ring *r = (struct perf_ring *)kzalloc(sizeof(struct perf_ring) + sizeof(void *), GFP_KERNEL);
  if (!r) return nullptr;
  r->user_page = (struct perf_user_page *)get_zeroed_page(GFP_KERNEL);
  r->data_pages[0] = (void *)get_zeroed_page(GFP_KERNEL);
  r->nr_pages = 1;
  r->watermark = 4096;
  r->overwrite = true;
  refcount_set(&r->refcount, 1);
  spin_lock_init(&r->event_lock);
  INIT_LIST_HEAD(&r->event_list);
  return r;
}

// Records of `type` in the ring; `value` gets the first one's first u64 after the header.
int ring_count(struct perf_ring *r, u32 type, u64 *value = nullptr) {
  int n = 0;
  const u8 *p = (const u8 *)r->data_pages[0];
  for (unsigned long at = 0; at + 8 <= r->head && at < 4096;) {
    const perf_record_header *h = (const perf_record_header *)(p + at);
    if (!h->size) break;
    if (h->type == type) {
      if (!n && value) *value = *(const u64 *)(h + 1);
      n++;
    }
    at += h->size;
  }
  return n;
}

struct perf_event *event_new(int counter, u64 period, u32 flags) {
  struct perf_event *e = (struct perf_event *)kzalloc(sizeof(*e), GFP_KERNEL);
  if (!e) return nullptr;
  INIT_LIST_HEAD(&e->sibling_list);
  INIT_LIST_HEAD(&e->sibling_entry);
  INIT_LIST_HEAD(&e->ring_entry);
  init_waitqueue_head(&e->waitq);
  e->group_leader = e;
  e->pmu = &x86_cpu_pmu;
  e->attr.type = PERF_TYPE_RAW;
  e->attr.size = PERF_ATTR_SIZE_CURRENT;
  e->attr.config = 0x01cd;
  e->attr.flags = 2ull << 15;  // precision 2
  e->attr.sample_kinds = perf_sample_with_ip | perf_sample_with_period;
  e->attr.sample_interval = period;
  e->period = e->period_last = period;
  e->state = PERF_STATE_ACTIVE;
  e->x86.counter = counter;
  e->x86.rdpmc_number = (u32)counter;
  e->x86.counter_msr = MSR_ARCH_PERFMON_PERFCTR0 + (u32)counter;
  e->x86.hw_config = ARCH_PERFMON_EVENTSEL_INT | 0x01cd;
  e->x86.x86_flags = flags;
  struct x86_pmu_cpu_state *c = x86_pmu_this_cpu();
  c->event_on_counter[counter] = e;
  c->counting_mask |= 1ull << counter;
  return e;
}

void event_free(struct perf_event *e) {
  struct x86_pmu_cpu_state *c = x86_pmu_this_cpu();
  c->event_on_counter[e->x86.counter] = nullptr;
  c->counting_mask &= ~(1ull << e->x86.counter);
  if (e->ring) perf_ring_attach(e, nullptr);  // the last reference: the ring is freed
  kfree(e);
}

// Appends a record of the current format at the PEBS index.
void *record_append(void) {
  struct debug_store *ds = intel_debug_store();
  void *p = (void *)(unsigned long)ds->pebs_index;
  memset(p, 0, (size_t)x86_pmu_desc.pebs_entry_size);
  ds->pebs_index += (u64)x86_pmu_desc.pebs_entry_size;
  return p;
}

constexpr u64 MASK48 = (1ull << 48) - 1;

// The Intel selection on the model as family 6 `model` (4 counters, 3
// fixed); with `caps`, MSR 0x345 holds the capabilities (record format).
int boot_intel(u32 model, u64 caps = 0) {
  u32 a, b, c, d;
  cpuid_count(0, 0, &a, &b, &c, &d);
  pmu_model_set_cpuid(0, 0, 0xa, b, c, d);
  u32 pdcm = caps ? 1u << 15 : 0;
  pmu_model_set_cpuid(1, 0, (6u << 8) | ((model & 0xf) << 4) | ((model >> 4) << 16) | 1, 0, pdcm, 0);
  pmu_model_set_cpuid(7, 0, 0, 0, 0, 0);
  pmu_model_set_cpuid(0xa, 0, 2 | (4u << 8) | (48u << 16) | (7u << 24), 0, 0, 3u | (48u << 5));
  if (caps) pmu_model_msr_add(0x345, caps);
  cap.start();
  int ret = intel_pmu_init();
  cap.stop();
  return ret;
}

// ---- the boot line per format ----

struct format_case {
  int fmt;
  u64 caps;
  const char *line;
  int entry_size, area_size;
  bool has_pebs;
  u64 multi_types;
};

const format_case formats[] = {
    {0, 0, "PEBS fmt0-, ", 144, 4096, true, 0xF93CB},
    {1, 1ull << 6, "PEBS fmt1+, ", 176, 65536, true, 0xF93CB},
    {2, 0, "PEBS fmt2-, ", 192, 65536, true, 0xF93CB},
    {3, 1ull << 14, "PEBS fmt3-, ", 200, 65536, true, 0xF93CF},
    {4, 0, "PEBS fmt4-, ", 32, 65536, true, 0xF93CB & ~0x6900Cull},
    {4, (1ull << 14) | (1ull << 6), "PEBS fmt4+-baseline, ", 32, 65536, true, 0xF9BCF},
    {5, 0, "no PEBS fmt5-, ", 0, 65536, false, 0xF93CB},
};

void boot_formats(struct ktest *t) {
  for (const format_case &c : formats) {
    model_scope scope(c.fmt, c.caps);
    cap.start();
    intel_ds_init();
    cap.stop();
    if (!cap.has(c.line)) KT_FAIL(t, "format %d: \"%s\" not in \"%s\"", c.fmt, c.line, cap.buf);
    KT_EXPECT_EQ(t, x86_pmu_desc.pebs_entry_size, c.entry_size);
    KT_EXPECT_EQ(t, x86_pmu_desc.pebs_area_size, c.area_size);
    KT_EXPECT_EQ(t, (bool)x86_pmu_desc.has_pebs, c.has_pebs);
    KT_EXPECT_EQ(t, x86_pmu_desc.multi_pebs_sample_types, c.multi_types);
    bool baseline = c.fmt == 4 && (c.caps & (1ull << 14));
    KT_EXPECT_EQ(t, (bool)(x86_pmu_desc.pmu_flags & PMU_FL_PEBS_ALL), baseline);
    KT_EXPECT_EQ(t, (bool)(x86_pmu_desc.perf_capabilities & (1ull << 14)), baseline);
  }
}

// ---- buffers, MSR 0x600 and enabling ----

void buffers_and_enable(struct ktest *t) {
  model_scope scope(1);
  intel_ds_init();
  KT_EXPECT_EQ(t, x86_pmu_max_precise(), 0);
  reserve_ds_buffers();
  KT_ASSERT_TRUE(t, x86_pmu_desc.pebs_in_use && x86_pmu_desc.bts_in_use);
  KT_EXPECT_EQ(t, x86_pmu_max_precise(), 1);  // no branch records for the IP fix-up
  struct debug_store *ds = intel_debug_store();
  unsigned long cea = cpu_entry_area_of(0);
  KT_EXPECT_EQ(t, pmu_model_read(0x600), (u64)(cea + 0xA000));
  KT_EXPECT_EQ(t, ds->bts_buffer_base, (u64)(cea + 0xB000));
  KT_EXPECT_EQ(t, ds->bts_absolute_maximum - ds->bts_buffer_base, 65520u);
  KT_EXPECT_EQ(t, ds->bts_interrupt_threshold - ds->bts_buffer_base, 61440u);
  KT_EXPECT_EQ(t, ds->pebs_buffer_base, (u64)(cea + 0x1B000));
  KT_EXPECT_EQ(t, ds->pebs_index, ds->pebs_buffer_base);
  KT_EXPECT_EQ(t, ds->pebs_absolute_maximum - ds->pebs_buffer_base, (65536u / 176) * 176);
  // The buffer is writable through the entry area.
  *(volatile u64 *)(unsigned long)(ds->pebs_absolute_maximum - 8) = 0x1234;

  // A multi-record load-latency event on counter 2 and a single-record one on counter 0.
  struct perf_event *a = event_new(2, 1000, PERF_X86_EVENT_AUTO_RELOAD | PERF_X86_EVENT_LARGE_PEBS |
                                               PERF_X86_EVENT_PEBS_LDLAT);
  KT_ASSERT_TRUE(t, a);
  intel_pmu_pebs_add(a);
  KT_EXPECT_EQ(t, ds->pebs_interrupt_threshold, ds->pebs_absolute_maximum - 4 * 176);
  intel_pmu_pebs_enable(a);
  struct x86_pmu_cpu_state *c = x86_pmu_this_cpu();
  KT_EXPECT_EQ(t, c->pebs_enabled, (1ull << 2) | (1ull << 34));
  KT_EXPECT_EQ(t, ds->pebs_event_reset[2], (u64)(-1000ll) & MASK48);
  KT_EXPECT_FALSE(t, a->x86.hw_config & ARCH_PERFMON_EVENTSEL_INT);
  struct perf_event *b = event_new(0, 500, 0);
  KT_ASSERT_TRUE(t, b);
  intel_pmu_pebs_add(b);
  KT_EXPECT_EQ(t, ds->pebs_interrupt_threshold, ds->pebs_buffer_base + 176);
  intel_pmu_pebs_enable(b);
  KT_EXPECT_EQ(t, ds->pebs_event_reset[0], 0u);
  // A general counter past those PEBS reports gets no slot, no enable bit
  // and keeps its interrupt (counter 12 would write past the 12 slots).
  struct debug_store before = *ds;
  static const int past[] = {4, 12};
  for (int idx : past) {
    struct perf_event *o = event_new(idx, 300, PERF_X86_EVENT_AUTO_RELOAD);
    KT_ASSERT_TRUE(t, o);
    intel_pmu_pebs_enable(o);
    KT_EXPECT_EQ(t, c->pebs_enabled, (1ull << 0) | (1ull << 2) | (1ull << 34));
    KT_EXPECT_TRUE(t, o->x86.hw_config & ARCH_PERFMON_EVENTSEL_INT);
    KT_EXPECT_EQ(t, memcmp(&before, ds, sizeof(before)), 0);
    event_free(o);
  }
  intel_pmu_pebs_enable_all();
  KT_EXPECT_EQ(t, pmu_model_read(MSR_PEBS_ENABLE), (1ull << 0) | (1ull << 2) | (1ull << 34));
  intel_pmu_pebs_disable_all();
  KT_EXPECT_EQ(t, pmu_model_read(MSR_PEBS_ENABLE), 0u);
  intel_pmu_pebs_disable(b);
  intel_pmu_pebs_del(b);
  intel_pmu_pebs_disable(a);
  intel_pmu_pebs_del(a);
  KT_EXPECT_EQ(t, c->pebs_enabled, 0u);
  KT_EXPECT_TRUE(t, a->x86.hw_config & ARCH_PERFMON_EVENTSEL_INT);
  event_free(a);
  event_free(b);
  release_ds_buffers();
  KT_EXPECT_EQ(t, pmu_model_read(0x600), 0u);
}

// ---- the flush ----

// An automatic-reload event on counter 0 whose counter moved by 37 past
// its reload value; `records` records in the buffer.
void reload_case(struct ktest *t, int fmt, int records) {
  model_scope scope(fmt);
  intel_ds_init();
  reserve_ds_buffers();
  KT_ASSERT_TRUE(t, x86_pmu_desc.pebs_in_use);
  struct perf_event *e = event_new(0, 1000, PERF_X86_EVENT_AUTO_RELOAD | PERF_X86_EVENT_LARGE_PEBS);
  struct perf_ring *r = ring_new();
  KT_ASSERT_TRUE(t, e && r && r->data_pages[0]);
  perf_ring_attach(e, r);
  intel_pmu_pebs_add(e);
  intel_pmu_pebs_enable(e);
  e->last_raw = (u64)(-1000ll) & MASK48;
  pmu_model_set(MSR_ARCH_PERFMON_PERFCTR0, (u64)(-1000ll + 37) & MASK48);
  for (int i = 0; i < records; i++) {
    u8 *p = (u8 *)record_append();
    ((pebs_record_core *)p)->ip = 0x08048000 + 16 * (unsigned)i;
    if (fmt >= 1) ((pebs_record_nhm *)p)->status = 1;
  }
  x86_pmu_desc.pebs_flush(nullptr, (void *)1);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&e->count), (u64)records * 1000 + 37);
  KT_EXPECT_EQ(t, e->period_remaining, 1000 - 37);
  KT_EXPECT_EQ(t, ring_count(r, PERF_RECORD_SAMPLE), records);
  KT_EXPECT_EQ(t, intel_debug_store()->pebs_index, intel_debug_store()->pebs_buffer_base);
  intel_pmu_pebs_disable(e);
  intel_pmu_pebs_del(e);
  event_free(e);  // drops the ring
}

void reload_five_records(struct ktest *t) {
  reload_case(t, 0, 5);
  reload_case(t, 1, 5);
  reload_case(t, 3, 5);
}

void reload_no_records(struct ktest *t) {
  reload_case(t, 0, 0);
  reload_case(t, 1, 0);
}

// Stopping an automatic-reload event with an update folds in what its
// counter counted since the last record (37 and then 400 events), whether
// it is multi-record or interrupts after every record.
struct stop_case {
  int fmt;
  u32 flags;
};

const stop_case stop_cases[] = {
    {0, PERF_X86_EVENT_AUTO_RELOAD},
    {1, PERF_X86_EVENT_AUTO_RELOAD},
    {1, PERF_X86_EVENT_AUTO_RELOAD | PERF_X86_EVENT_LARGE_PEBS},
};

void reload_stop_update(struct ktest *t) {
  for (const stop_case &c : stop_cases) {
    model_scope scope(c.fmt);
    KT_ASSERT_EQ(t, boot_intel(0x4e, (u64)c.fmt << 8), 0);
    reserve_ds_buffers();
    KT_ASSERT_TRUE(t, x86_pmu_desc.pebs_in_use);
    struct perf_event *e = event_new(0, 1000, c.flags);
    KT_ASSERT_TRUE(t, e);
    e->x86.config_msr = MSR_ARCH_PERFMON_EVENTSEL0;
    intel_pmu_pebs_add(e);
    intel_pmu_pebs_enable(e);
    e->last_raw = (u64)(-1000ll) & MASK48;
    pmu_model_set(MSR_ARCH_PERFMON_PERFCTR0, (u64)(-1000ll + 37) & MASK48);
    x86_pmu_desc.read_count(e);  // a read while it counts
    KT_EXPECT_EQ(t, (u64)atomic64_read(&e->count), 37u);
    pmu_model_set(MSR_ARCH_PERFMON_PERFCTR0, (u64)(-1000ll + 400) & MASK48);
    x86_pmu_stop(e, PERF_EF_UPDATE);
    if ((u64)atomic64_read(&e->count) != 400 || e->period_remaining != 600)
      KT_FAIL(t, "format %d flags %x: count %llu, remaining %lld", c.fmt, c.flags,
              (unsigned long long)atomic64_read(&e->count), (long long)e->period_remaining);
    intel_pmu_pebs_del(e);
    event_free(e);
  }
}

// A format-1 record naming counters 0 and 1 is lost for both; a record of
// counter 0 alone is a sample of counter 0.
void collision_format1(struct ktest *t) {
  model_scope scope(1);
  intel_ds_init();
  reserve_ds_buffers();
  KT_ASSERT_TRUE(t, x86_pmu_desc.pebs_in_use);
  struct perf_event *a = event_new(0, 1000, 0), *b = event_new(1, 1000, 0);
  struct perf_ring *ra = ring_new(), *rb = ring_new();
  KT_ASSERT_TRUE(t, a && b && ra && rb);
  perf_ring_attach(a, ra);
  perf_ring_attach(b, rb);
  intel_pmu_pebs_add(a);
  intel_pmu_pebs_enable(a);
  intel_pmu_pebs_add(b);
  intel_pmu_pebs_enable(b);
  a->period_remaining = b->period_remaining = 0;  // each flush begins a new period
  ((pebs_record_nhm *)record_append())->status = 0x3;
  ((pebs_record_nhm *)record_append())->status = 0x1;
  x86_pmu_desc.pebs_flush(nullptr, (void *)1);
  u64 lost = 0;
  KT_EXPECT_EQ(t, ring_count(ra, PERF_RECORD_LOST_SAMPLES, &lost), 1);
  KT_EXPECT_EQ(t, lost, 1u);
  lost = 0;
  KT_EXPECT_EQ(t, ring_count(rb, PERF_RECORD_LOST_SAMPLES, &lost), 1);
  KT_EXPECT_EQ(t, lost, 1u);
  KT_EXPECT_EQ(t, ring_count(ra, PERF_RECORD_SAMPLE), 1);
  KT_EXPECT_EQ(t, ring_count(rb, PERF_RECORD_SAMPLE), 0);
  intel_pmu_pebs_disable(b);
  intel_pmu_pebs_del(b);
  intel_pmu_pebs_disable(a);
  intel_pmu_pebs_del(a);
  event_free(a);
  event_free(b);
}

// ---- the IP fix-up of formats 0 and 1 ----

// nop; mov %ecx,%eax; nop
const u8 fixup_code[] = {0x90, 0x89, 0xc8, 0x90};

struct fixup_case {
  bool lbr;
  unsigned long from;
  int to_off;   // the branch target: fixup_code + to_off
  int ip_off;   // the record's IP: fixup_code + ip_off
  long want_off;  // the sample's IP: fixup_code + want_off (from when -1)
  bool exact;
  bool user;      // the sample is of user mode
};

const fixup_case fixups[] = {
    {true, 0xc0101234, 0, 0, -1, true, false},   // the IP is the branch target: the branch itself
    {true, 0x08048010, 0, 0, -1, true, true},    // the same, a branch from user mode into the kernel
    {true, 0xc0101234, 0, 3, 1, true, false},    // decoded from the target: the mov
    {true, 0xc0101234, 0, 5000, 5000, false, false},  // too far from the target
    {true, 0xc0101234, 3, 1, 1, false, false},   // the target after the IP
    {false, 0, 0, 3, 3, false, false},           // no branch records
};

void ip_fixup(struct ktest *t) {
  for (const fixup_case &c : fixups) {
    model_scope scope(1);
    intel_ds_init();
    reserve_ds_buffers();
    KT_ASSERT_TRUE(t, x86_pmu_desc.pebs_in_use);
    unsigned long code = (unsigned long)fixup_code;
    if (c.lbr) {
      x86_pmu_desc.lbr_nr = 16;
      x86_pmu_desc.lbr_tos = 0x1c9;
      x86_pmu_desc.lbr_from = 0x680;
      x86_pmu_desc.lbr_to = 0x6c0;
      pmu_model_msr_add(0x1c9, 5);
      pmu_model_msr_add(0x680 + 5, c.from);
      pmu_model_msr_add(0x6c0 + 5, code + (unsigned long)c.to_off);
    }
    struct perf_event *e = event_new(0, 1000, 0);
    struct perf_ring *r = ring_new();
    KT_ASSERT_TRUE(t, e && r && r->data_pages[0]);
    perf_ring_attach(e, r);
    intel_pmu_pebs_add(e);
    intel_pmu_pebs_enable(e);
    e->period_remaining = 0;
    pebs_record_nhm *rec = (pebs_record_nhm *)record_append();
    rec->core.ip = code + (unsigned long)c.ip_off;
    rec->status = 1;
    x86_pmu_desc.pebs_flush(nullptr, (void *)1);
    KT_EXPECT_EQ(t, ring_count(r, PERF_RECORD_SAMPLE), 1);
    const perf_record_header *h = (const perf_record_header *)r->data_pages[0];
    u64 ip = *(const u64 *)(h + 1);
    u64 want = c.want_off < 0 ? c.from : code + (unsigned long)c.want_off;
    if (ip != want) KT_FAIL(t, "ip +%d target +%d: sample ip %llx, want %llx", c.ip_off, c.to_off, ip, want);
    KT_EXPECT_EQ(t, (bool)(h->misc & 0x4000), c.exact);
    if ((h->misc & 7) != (c.user ? 2 : 1)) KT_FAIL(t, "ip %llx: mode %u", ip, h->misc & 7);
    intel_pmu_pebs_disable(e);
    intel_pmu_pebs_del(e);
    event_free(e);
  }
}

// ---- data sources ----

struct dse_case {
  u32 flags;
  u64 dse;
  bool lacks_tlb;
  u64 want;
};

const dse_case dses[] = {
    {PERF_X86_EVENT_PEBS_LDLAT, 0x13, false, 0x400100442ull | 0x50000000},  // entry 3, TLB miss
    {PERF_X86_EVENT_PEBS_LDLAT, 0x23, false, 0x400100442ull | 0x68000000 | 0x2000000},  // TLB hit, locked
    {PERF_X86_EVENT_PEBS_LDLAT, 0x13, true, 0x400100442ull | 0x5000000},    // no TLB data
    {PERF_X86_EVENT_PEBS_ST, 0x11, false, 0x4 | 0x80000 | 0x100 | 0x40000000 | 0x10000000 | 0x40},
    {PERF_X86_EVENT_PEBS_ST, 0x20, false, 0x4 | 0x80000 | 0x100 | 0x40000000 | 0x8000000 | 0x80 | 0x2000000},
    {PERF_X86_EVENT_PEBS_ST_HSW, 0x1, false, 0x5080144},
    {PERF_X86_EVENT_PEBS_ST_HSW, 0x0, false, 0x5080184},
    {PERF_X86_EVENT_PEBS_LD_HSW, 0x7, false, 0x5080022},
    {PERF_X86_EVENT_PEBS_NA_HSW, 0x7, false, 0x5080021},
    {0, 0x7, false, 0x5080021},
};

void data_sources(struct ktest *t) {
  model_scope scope(1);
  struct perf_event e = {};
  for (const dse_case &c : dses) {
    x86_pmu_desc.pebs_lacks_tlb_info = c.lacks_tlb;
    e.x86.x86_flags = c.flags;
    u64 got = intel_pebs_data_source(&e, c.dse);
    if (got != c.want) KT_FAIL(t, "flags %x dse %llx: %llx, want %llx", c.flags, c.dse, got, c.want);
  }
}

// ---- the cycles substitutes ----

struct subst_case {
  void (*substitute)(struct perf_event *);
  int precision;
  u64 hw_config, want;
};

constexpr u64 BASE = ARCH_PERFMON_EVENTSEL_USR | ARCH_PERFMON_EVENTSEL_OS | ARCH_PERFMON_EVENTSEL_INT;

const subst_case substs[] = {
    {intel_pebs_substitute_skl, 2, BASE | 0x3c, BASE | 0x108000C0},
    {intel_pebs_substitute_skl, 3, BASE | 0x3c, BASE | 0x108001C0},
    {intel_pebs_substitute_ivb, 2, BASE | 0x3c, BASE | 0x108001C2},
    {intel_pebs_substitute_core2, 1, ARCH_PERFMON_EVENTSEL_USR | 0x3c, ARCH_PERFMON_EVENTSEL_USR | 0x108000C0},
    {intel_pebs_substitute_snb, 2, BASE | 0x13c, BASE | 0x13c},  // another unit mask: not the cycles
    {intel_pebs_substitute_skl, 2, BASE | 0x01c0, BASE | 0x01c0},
};

void cycles_substitutes(struct ktest *t) {
  struct perf_event e = {};
  for (const subst_case &c : substs) {
    e.attr.flags = (u64)c.precision << 15;
    e.x86.hw_config = c.hw_config;
    c.substitute(&e);
    if (e.x86.hw_config != c.want) KT_FAIL(t, "%llx at precision %d: %llx, want %llx", c.hw_config, c.precision,
                                           e.x86.hw_config, c.want);
  }
}

// ---- each model's data-source table ----

struct dse_row {
  u32 model;
  u64 entry[9];  // entries 5 to 13
  bool lacks_tlb;
};

constexpr u64 B5 = 0x600400842, B6 = 0x600200842, B7 = 0x600800842, B8 = 0x3600208042, B9 = 0x3600808042,
              B10 = 0x1A00201042, B11 = 0x3A00202042, B12 = 0x1A00401042, B13 = 0x3A00402042;
constexpr u64 S8 = 0x2600208042, S9 = 0x2600808042, S11 = 0x2600202042, S12 = 0x1A00501042, S13 = 0x3A00502042;
constexpr u64 P12 = 0x1C00501042, P13 = 0x3C00502042;  // persistent memory

const dse_row dse_rows[] = {
    {0x1e, {B6, B7, 0x1E00080022, B8, B9, B10, B11, B12, B13}, true},  // Nehalem
    {0x2c, {B6, B7, 0x1E00080022, B8, B9, B10, B11, B12, B13}, false}, // Westmere
    {0x3c, {B5, B6, B7, B8, B9, B10, B11, B12, B13}, false},           // Haswell: the base table
    {0x4e, {B5, B6, B7, S8, S9, B10, S11, S12, S13}, false},           // Skylake client
    {0x55, {B5, B6, B7, S8, S9, B10, S11, P12, P13}, false},           // Skylake server
    {0x6a, {B5, B6, B7, S8, S9, B10, S11, P12, P13}, false},           // Icelake server
    {0x7e, {B5, B6, B7, S8, S9, B10, S11, S12, S13}, false},           // Icelake client
};

// The model selection sets the table; a load-latency record's data source
// is the model's entry plus the TLB bits (none known on Nehalem).
void data_sources_per_model(struct ktest *t) {
  for (const dse_row &r : dse_rows) {
    model_scope scope(0);
    KT_ASSERT_EQ(t, boot_intel(r.model), 0);
    for (int i = 5; i <= 13; i++)
      if (pebs_data_source.entry[i] != r.entry[i - 5])
        KT_FAIL(t, "model %x entry %d: %llx, want %llx", r.model, i, pebs_data_source.entry[i], r.entry[i - 5]);
    struct perf_event e = {};
    e.x86.x86_flags = PERF_X86_EVENT_PEBS_LDLAT;
    u64 want = r.entry[12 - 5] | (r.lacks_tlb ? 0x5000000ull : 0x50000000ull);  // DSE 0x1C: entry 12, TLB miss
    KT_EXPECT_EQ(t, intel_pebs_data_source(&e, 0x1c), want);
  }
}

// ---- samples read back ----

struct sample_view {
  u16 misc;
  u64 ip, time, addr, period, weight, data_src;
  u64 chain_nr, chain[8];
  u64 br_nr;
  perf_branch_entry br[8];
  u64 regs[64];  // by register number, for the event's interrupt-register mask
};

// The first sample of the ring, for the kinds these tests ask.
bool sample_read(struct perf_ring *r, struct perf_event *e, sample_view *v) {
  const u8 *p = (const u8 *)r->data_pages[0];
  *v = {};
  for (unsigned long at = 0; at + 8 <= r->head && at < 4096;) {
    const perf_record_header *h = (const perf_record_header *)(p + at);
    if (!h->size) break;
    if (h->type != PERF_RECORD_SAMPLE) {
      at += h->size;
      continue;
    }
    const u64 *f = (const u64 *)(h + 1);
    u64 k = e->attr.sample_kinds;
    v->misc = h->misc;
    if (k & perf_sample_with_ip) v->ip = *f++;
    if (k & perf_sample_with_time) v->time = *f++;
    if (k & perf_sample_with_addr) v->addr = *f++;
    if (k & perf_sample_with_period) v->period = *f++;
    if (k & perf_sample_with_callchain) {
      v->chain_nr = *f++;
      for (u64 i = 0; i < v->chain_nr; i++, f++)
        if (i < 8) v->chain[i] = *f;
    }
    if (k & perf_sample_with_branch_stack) {
      v->br_nr = *f++;
      for (u64 i = 0; i < v->br_nr; i++, f += 3)
        if (i < 8) v->br[i] = {f[0], f[1], f[2]};
    }
    if (k & perf_sample_with_weight) v->weight = *f++;
    if (k & perf_sample_with_data_source) v->data_src = *f++;
    if (k & perf_sample_with_intr_regs) {
      f++;  // the ABI
      for (int bit = 0; bit < 64; bit++)
        if (e->attr.intr_regs_mask & (1ull << bit)) v->regs[bit] = *f++;
    }
    return true;
  }
  return false;
}

// Counter `idx` of the model passes zero: its PEBS record is written.
void overflow(int idx) {
  intel_pmu_pebs_enable_all();
  pmu_model_set(MSR_ARCH_PERFMON_EVENTSEL0 + (u32)idx, ARCH_PERFMON_EVENTSEL_ENABLE);
  pmu_model_set(MSR_ARCH_PERFMON_PERFCTR0 + (u32)idx, MASK48);
  pmu_model_count(idx, 1);
}

// ---- record time stamps ----

u64 own_clock(void) { return 4242; }

struct time_case {
  int fmt;
  bool own_clock;
};

const time_case time_cases[] = {{3, false}, {4, false}, {3, true}};

// A record's time stamp is the sample's time in the scheduler clock,
// unless the event has a clock of its own.
void record_time(struct ktest *t) {
  for (const time_case &c : time_cases) {
    model_scope scope(c.fmt, c.fmt == 4 ? 1ull << 14 : 0);
    intel_ds_init();
    reserve_ds_buffers();
    KT_ASSERT_TRUE(t, x86_pmu_desc.pebs_in_use);
    pmu_model_pebs_on(c.fmt);
    pmu_model_pebs.tsc = 3000000000ull;  // far from this boot's clock
    struct perf_event *e = event_new(0, 1000, 0);
    struct perf_ring *r = ring_new();
    KT_ASSERT_TRUE(t, e && r && r->data_pages[0]);
    perf_ring_attach(e, r);
    e->attr.sample_kinds |= perf_sample_with_time;
    if (c.own_clock) {
      e->attr.flags |= perf_attr_use_clock_id;
      e->clock = own_clock;
    }
    intel_pmu_pebs_add(e);
    intel_pmu_pebs_enable(e);
    e->period_remaining = 0;
    overflow(0);
    x86_pmu_desc.pebs_flush(nullptr, (void *)1);
    sample_view v;
    KT_ASSERT_TRUE(t, sample_read(r, e, &v));
    u64 want = c.own_clock ? 4242 : tsc_cycles_to_ns(3000000000ull);
    if (v.time != want) KT_FAIL(t, "format %d own clock %d: time %llu, want %llu", c.fmt, c.own_clock, v.time, want);
    intel_pmu_pebs_disable(e);
    intel_pmu_pebs_del(e);
    event_free(e);
  }
}

// ---- adaptive records ----

// An adaptive record with the memory, register, XMM and branch groups
// (4 branch records), as the data configuration the event asks for selects
// them, read into a sample; then a record too small for its basic group,
// and one too small for the groups it names.
void adaptive_groups(struct ktest *t) {
  model_scope scope(4, 1ull << 14);
  intel_ds_init();
  reserve_ds_buffers();
  KT_ASSERT_TRUE(t, x86_pmu_desc.pebs_in_use);
  x86_pmu_desc.lbr_nr = 4;
  pmu_model_pebs_on(4);
  pmu_model_pebs_data &d = pmu_model_pebs;
  struct saved_regs regs = {};
  regs.ip = 0x08048123;
  regs.ax = 0x1111;
  regs.sp = 0xbfff0000;
  d.regs = &regs;
  d.dla = 0x0804a000;
  d.dse = 0x13;
  d.latency = 77;
  for (int i = 0; i < 32; i++) d.xmm[i] = 0xA000 + (u64)i;
  const u64 lbr[4][3] = {
      {0x08048100, 0x08048120, (1ull << 63) | 5},  // mispredicted, 5 cycles
      {0x08048080, 0x080480f0, 1ull << 62},        // in a transaction
      {0x08048040, 0x08048070, 1ull << 61},        // an abort
      {0x08048000, 0x08048030, 0},
  };
  memcpy(d.lbr, lbr, sizeof(lbr));

  struct perf_event *e = event_new(0, 1000, PERF_X86_EVENT_PEBS_LDLAT);
  struct perf_ring *r = ring_new();
  KT_ASSERT_TRUE(t, e && r && r->data_pages[0]);
  perf_ring_attach(e, r);
  e->attr.sample_kinds |= perf_sample_with_addr | perf_sample_with_weight | perf_sample_with_data_source |
                          perf_sample_with_branch_stack | perf_sample_with_intr_regs;
  e->attr.branch_filter = 0x8;  // any branch
  const u64 XMM0_LO = 1ull << PERF_REG_X86_XMM0, XMM0_HI = XMM0_LO << 1, XMM15_HI = 1ull << 63;
  e->attr.intr_regs_mask = (1ull << PERF_REG_X86_AX) | (1ull << PERF_REG_X86_IP) | XMM0_LO | XMM0_HI | XMM15_HI;
  intel_pmu_pebs_add(e);
  intel_pmu_pebs_enable(e);
  struct debug_store *ds = intel_debug_store();
  const u64 cfg = PEBS_DATACFG_MEMINFO | PEBS_DATACFG_GP | PEBS_DATACFG_XMMS | PEBS_DATACFG_LBRS | (3ull << 24);
  KT_EXPECT_EQ(t, pmu_model_read(0x3F2), cfg);
  KT_EXPECT_EQ(t, ds->pebs_interrupt_threshold - ds->pebs_buffer_base, 32u + 32 + 144 + 256 + 4 * 24);
  KT_EXPECT_TRUE(t, e->x86.hw_config & (1ull << 34));
  e->period_remaining = 0;
  overflow(0);
  cap.start();
  x86_pmu_desc.pebs_flush(nullptr, (void *)1);
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("PEBS record size"));
  sample_view v;
  KT_ASSERT_TRUE(t, sample_read(r, e, &v));
  KT_EXPECT_EQ(t, v.ip, 0x08048123u);
  KT_EXPECT_TRUE(t, v.misc & 0x4000);
  KT_EXPECT_EQ(t, v.addr, 0x0804a000u);
  KT_EXPECT_EQ(t, v.weight, 77u);
  KT_EXPECT_EQ(t, v.data_src, 0x400100442ull | 0x50000000);
  KT_EXPECT_EQ(t, v.regs[PERF_REG_X86_AX], 0x1111u);
  KT_EXPECT_EQ(t, v.regs[PERF_REG_X86_IP], 0x08048123u);
  KT_EXPECT_EQ(t, v.regs[PERF_REG_X86_XMM0], 0xA000u);
  KT_EXPECT_EQ(t, v.regs[PERF_REG_X86_XMM0 + 1], 0xA001u);
  KT_EXPECT_EQ(t, v.regs[63], 0xA01Fu);
  KT_ASSERT_EQ(t, v.br_nr, 4u);
  const u64 flags[4] = {0x1 | (5 << 4), 0x2 | 0x4, 0x2 | 0x8, 0x2};
  for (int i = 0; i < 4; i++) {
    if (v.br[i].from != lbr[i][0] || v.br[i].to != lbr[i][1] || v.br[i].flags != flags[i])
      KT_FAIL(t, "branch %d: %llx -> %llx flags %llx", i, v.br[i].from, v.br[i].to, v.br[i].flags);
  }

  // A record whose size cannot hold its basic group ends the records.
  r->head = 0;
  memset(r->data_pages[0], 0, 4096);
  pebs_basic *small = (pebs_basic *)record_append();
  small->format_size = 8ull << 48;
  small->applicable_counters = 1;
  cap.start();
  x86_pmu_desc.pebs_flush(nullptr, (void *)1);
  cap.stop();
  KT_EXPECT_EQ(t, ring_count(r, PERF_RECORD_SAMPLE), 0);
  KT_EXPECT_EQ(t, ds->pebs_index, ds->pebs_buffer_base);

  // A record naming the memory and branch groups but sized for one branch
  // entry only: the memory group does not fit, and no group after it is
  // read from its bytes.
  r->head = 0;
  memset(r->data_pages[0], 0, 4096);
  pebs_basic *cut = (pebs_basic *)record_append();
  cut->format_size = (PEBS_DATACFG_MEMINFO | PEBS_DATACFG_LBRS) | (56ull << 48);
  cut->applicable_counters = 1;
  cut->ip = 0x08048123;
  *(pebs_meminfo *)(cut + 1) = {0x0804a000, 0x13, 77, 0};
  ds->pebs_index = ds->pebs_buffer_base + 56;
  e->period_remaining = 0;
  cap.start();
  x86_pmu_desc.pebs_flush(nullptr, (void *)1);
  cap.stop();
  KT_ASSERT_TRUE(t, sample_read(r, e, &v));
  KT_EXPECT_EQ(t, v.br_nr, 0u);
  KT_EXPECT_EQ(t, v.addr, 0u);
  intel_pmu_pebs_disable(e);
  intel_pmu_pebs_del(e);
  event_free(e);
}

// With every event PEBS-capable, fixed counter 0 reloads from slot 8 and
// its adaptive records (named by bit 32) fold two periods.
void adaptive_fixed_counter(struct ktest *t) {
  model_scope scope(4, 1ull << 14);
  intel_ds_init();
  reserve_ds_buffers();
  KT_ASSERT_TRUE(t, x86_pmu_desc.pebs_in_use);
  struct perf_event *e = event_new(INTEL_PMC_IDX_FIXED, 1000, PERF_X86_EVENT_AUTO_RELOAD | PERF_X86_EVENT_LARGE_PEBS);
  struct perf_ring *r = ring_new();
  KT_ASSERT_TRUE(t, e && r && r->data_pages[0]);
  perf_ring_attach(e, r);
  e->x86.rdpmc_number = X86_RDPMC_FIXED;
  e->x86.counter_msr = MSR_ARCH_PERFMON_FIXED_CTR0;
  intel_pmu_pebs_add(e);
  intel_pmu_pebs_enable(e);
  struct debug_store *ds = intel_debug_store();
  KT_EXPECT_EQ(t, ds->pebs_event_reset[8], (u64)(-1000ll) & MASK48);
  KT_EXPECT_EQ(t, ds->pebs_interrupt_threshold, ds->pebs_absolute_maximum - (4 + 3) * 32);
  e->last_raw = (u64)(-1000ll) & MASK48;
  pmu_model_set(MSR_ARCH_PERFMON_FIXED_CTR0, (u64)(-1000ll + 9) & MASK48);
  for (int i = 0; i < 2; i++) {
    pebs_basic *b = (pebs_basic *)record_append();
    b->format_size = 32ull << 48;
    b->ip = 0x08048000;
    b->applicable_counters = 1ull << INTEL_PMC_IDX_FIXED;
  }
  x86_pmu_desc.pebs_flush(nullptr, (void *)1);
  KT_EXPECT_EQ(t, ring_count(r, PERF_RECORD_SAMPLE), 2);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&e->count), 2u * 1000 + 9);
  intel_pmu_pebs_disable(e);
  intel_pmu_pebs_del(e);
  event_free(e);
}

// PEBS into trace reloads a counter from its reload register: general
// counter n from 0x14C1 + n, fixed counter n from 0x1309 + n.
void via_trace_reload(struct ktest *t) {
  model_scope scope(4, (1ull << 14) | (1ull << 16));
  intel_ds_init();
  reserve_ds_buffers();
  KT_ASSERT_TRUE(t, x86_pmu_desc.pebs_in_use);
  struct {
    int counter;
    u32 reload_msr;
  } cases[] = {{1, 0x14C2}, {INTEL_PMC_IDX_FIXED + 1, 0x130A}};
  for (auto &c : cases) {
    pmu_model_msr_add(c.reload_msr, 0);
    struct perf_event *e = event_new(c.counter, 1000, PERF_X86_EVENT_AUTO_RELOAD | PERF_X86_EVENT_PEBS_VIA_PT);
    KT_ASSERT_TRUE(t, e);
    intel_pmu_pebs_add(e);
    intel_pmu_pebs_enable(e);
    KT_EXPECT_EQ(t, pmu_model_read(c.reload_msr), (u64)(-1000ll) & MASK48);
    KT_EXPECT_TRUE(t, x86_pmu_this_cpu()->pebs_enabled & (1ull << 61));
    intel_pmu_pebs_disable(e);
    intel_pmu_pebs_del(e);
    event_free(e);
  }
}

// A fixed-format record's branch stack is the CPU's branch records.
void fixed_branch_stack(struct ktest *t) {
  model_scope scope(2);
  intel_ds_init();
  reserve_ds_buffers();
  KT_ASSERT_TRUE(t, x86_pmu_desc.pebs_in_use);
  pmu_model_pebs_on(2);
  struct intel_lbr_cpu *lc = intel_lbr_this_cpu();
  lc->users = 1;
  lc->stack.nr = 2;
  lc->stack.entries[0] = {0xc0100010, 0xc0100040, LBR_MISPRED, 0, 0};
  lc->stack.entries[1] = {0xc0100000, 0xc0100008, LBR_PREDICTED, 0, 0};
  struct perf_event *e = event_new(1, 1000, 0);
  struct perf_ring *r = ring_new();
  KT_ASSERT_TRUE(t, e && r && r->data_pages[0]);
  perf_ring_attach(e, r);
  e->attr.sample_kinds |= perf_sample_with_branch_stack;
  intel_pmu_pebs_add(e);
  intel_pmu_pebs_enable(e);
  e->period_remaining = 0;
  overflow(1);
  x86_pmu_desc.pebs_flush(nullptr, (void *)1);
  sample_view v;
  KT_ASSERT_TRUE(t, sample_read(r, e, &v));
  KT_ASSERT_EQ(t, v.br_nr, 2u);
  KT_EXPECT_EQ(t, v.br[0].to, 0xc0100040u);
  KT_EXPECT_EQ(t, v.br[0].flags, 0x1u);
  KT_EXPECT_EQ(t, v.br[1].from, 0xc0100000u);
  intel_pmu_pebs_disable(e);
  intel_pmu_pebs_del(e);
  event_free(e);
}

// The call chain of a record flushed from the interrupt starts at the
// interrupted registers, not at the record's.
void early_callchain(struct ktest *t) {
  model_scope scope(2);
  intel_ds_init();
  reserve_ds_buffers();
  KT_ASSERT_TRUE(t, x86_pmu_desc.pebs_in_use);
  KT_ASSERT_EQ(t, perf_callchain_buffers_get(16), 0);
  pmu_model_pebs_on(2);
  struct saved_regs rec = {};
  rec.ip = 0x08048123;
  rec.cs = __USER_CS;
  pmu_model_pebs.regs = &rec;
  struct perf_event *e = event_new(0, 1000, 0);
  struct perf_ring *r = ring_new();
  KT_ASSERT_TRUE(t, e && r && r->data_pages[0]);
  perf_ring_attach(e, r);
  e->overflow_handler = perf_output_forward;
  e->attr.sample_kinds |= perf_sample_with_callchain | perf_sample_early_callchain;
  e->attr.flags |= perf_attr_skip_user_chain;
  e->attr.max_callchain_depth = 16;
  intel_pmu_pebs_add(e);
  intel_pmu_pebs_enable(e);
  e->period_remaining = 0;
  overflow(0);
  struct saved_regs iregs = {};
  iregs.ip = 0xc0123456;
  iregs.cs = __KERNEL_CS;
  iregs.flags = 0x2;
  x86_pmu_desc.pebs_flush(&iregs, nullptr);
  sample_view v;
  KT_ASSERT_TRUE(t, sample_read(r, e, &v));
  KT_EXPECT_EQ(t, v.ip, 0x08048123u);
  KT_ASSERT_TRUE(t, v.chain_nr >= 2);
  KT_EXPECT_EQ(t, v.chain[0], (u64)PERF_CONTEXT_KERNEL);
  KT_EXPECT_EQ(t, v.chain[1], 0xc0123456u);
  intel_pmu_pebs_disable(e);
  intel_pmu_pebs_del(e);
  event_free(e);
  perf_callchain_buffers_put();
}

const struct ktest_case cases[] = {
    KTEST_CASE(boot_formats),       KTEST_CASE(buffers_and_enable), KTEST_CASE(reload_five_records),
    KTEST_CASE(reload_no_records),  KTEST_CASE(collision_format1),  KTEST_CASE(data_sources),
    KTEST_CASE(cycles_substitutes), KTEST_CASE(ip_fixup),           KTEST_CASE(data_sources_per_model),
    KTEST_CASE(record_time),        KTEST_CASE(adaptive_groups),    KTEST_CASE(fixed_branch_stack),
    KTEST_CASE(early_callchain),    KTEST_CASE(adaptive_fixed_counter), KTEST_CASE(reload_stop_update),
    KTEST_CASE(via_trace_reload),
};

}  // namespace

KTEST_SUITE(pebs, cases);
