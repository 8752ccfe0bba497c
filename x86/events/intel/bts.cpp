// Intel branch trace store: the AUX buffer of the "intel_bts" pmu, cut into
// chunks whose records never straddle a chunk, and the records of the
// pseudo-counter's drain.
#include "nolvo/x86/bts.h"

#include "../../../kernel/perf/perf_internal.h"
#include "../pmu_internal.h"
#include "ds.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/slab.h"
#include "nolvo/x86/pmu.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"

namespace {

constexpr unsigned long REC = sizeof(struct bts_record);
constexpr u64 KERNEL_BASE = 0xc0000000ull;
constexpr u64 DEBUGCTL_TR = 1ull << 6, DEBUGCTL_BTS = 1ull << 7, DEBUGCTL_BTINT = 1ull << 8,
              DEBUGCTL_BTS_OFF_OS = 1ull << 9, DEBUGCTL_BTS_OFF_USR = 1ull << 10;
constexpr u64 DEBUGCTL_BTS_BITS = DEBUGCTL_TR | DEBUGCTL_BTS | DEBUGCTL_BTINT | DEBUGCTL_BTS_OFF_OS | DEBUGCTL_BTS_OFF_USR;
constexpr u64 EVSEL_USR = 1ull << 16, EVSEL_OS = 1ull << 17, EVSEL_INT = 1ull << 20;

unsigned int chunk_order(void *page) { return (unsigned int)virt_to_page(page)->private_data; }

void bts_event_destroy(struct perf_event *event) {
  (void)event;
  x86_release_hardware();
  x86_del_exclusive(X86_EXCL_BTS);
}

// The x86 event's own release, and the BTS facility.
void bts_counter_event_destroy(struct perf_event *event) {
  (void)event;
  x86_del_exclusive(X86_EXCL_BTS);
  x86_release_hardware();
  atomic_dec(&x86_active_events);
}

}  // namespace

// The dynamic type the "intel_bts" pmu was registered with, -1 none.
int intel_bts_pmu_type = -1;

int intel_bts_event_init(struct perf_event *event) {
  if (intel_bts_pmu_type < 0 || event->attr.type != (u32)intel_bts_pmu_type) return -ENOENT;
  // Branch records reveal kernel addresses even when the kernel is excluded.
  if ((event->attr.flags & perf_attr_skip_kernel) && sysctl_perf_event_paranoid > 1 && !perf_caller_privileged())
    return -EACCES;
  if (x86_add_exclusive(X86_EXCL_BTS)) return -EBUSY;
  int ret = x86_reserve_hardware();
  if (ret) {
    x86_del_exclusive(X86_EXCL_BTS);
    return ret;
  }
  event->on_destroy = bts_event_destroy;
  return 0;
}

void *bts_buffer_setup_aux(struct perf_event *event, void **pages, int nr_pages, bool overwrite) {
  (void)event;
  if (nr_pages <= 0) return nullptr;
  unsigned int nbuf = 0;
  for (int pg = 0; pg < nr_pages;) {
    pg += 1 << chunk_order(pages[pg]);
    nbuf++;
  }
  // A snapshot is one chunk: the hardware stops at its end, no wrap by us.
  if (overwrite && nbuf > 1) return nullptr;
  struct bts_buffer *b =
      (struct bts_buffer *)kzalloc(sizeof(*b) + nbuf * sizeof(struct bts_phys), GFP_KERNEL);
  if (!b) return nullptr;
  b->nr_pages = (unsigned int)nr_pages;
  b->nr_bufs = nbuf;
  b->snapshot = overwrite;
  b->pages = pages;
  b->real_size = (unsigned long)nr_pages << PAGE_SHIFT;
  unsigned long offset = 0;
  int pg = 0;
  for (unsigned int i = 0; i < nbuf; i++) {
    unsigned long bytes = (1ul << chunk_order(pages[pg])) << PAGE_SHIFT;
    unsigned long pad = 0;
    if (i) {
      // The previous chunk's tail that holds no whole record.
      unsigned long prev_bytes = offset - b->buf[i - 1].offset;
      unsigned long carry = (prev_bytes - b->buf[i - 1].displacement) % REC;
      pad = carry ? REC - carry : 0;
    }
    b->buf[i].page = pages[pg];
    b->buf[i].offset = offset;
    b->buf[i].displacement = pad;
    b->buf[i].size = (bytes - pad) / REC * REC;
    offset += bytes;
    pg += 1 << chunk_order(pages[pg]);
  }
  return b;
}

void bts_buffer_free_aux(void *data) { kfree(data); }

unsigned int bts_filter_records(struct perf_event *event, struct bts_record *recs, unsigned int n) {
  bool no_kernel = event->attr.flags & perf_attr_skip_kernel;
  unsigned int out = 0;
  for (unsigned int i = 0; i < n; i++) {
    if (no_kernel && (recs[i].from > KERNEL_BASE || recs[i].to > KERNEL_BASE)) continue;
    recs[out++] = recs[i];
  }
  return out;
}

// ---- the pseudo-counter -------------------------------------------------------

int intel_pmu_bts_event_setup(struct perf_event *event) {
  if (!x86_pmu_desc.bts_in_use || !(event->attr.flags & perf_attr_skip_kernel) || perf_event_precision(event))
    return -EOPNOTSUPP;
  if (x86_add_exclusive(X86_EXCL_BTS)) return -EBUSY;
  event->on_destroy = bts_counter_event_destroy;
  return 0;
}

void intel_pmu_enable_bts(u64 config) {
  u64 d = x86_pmu_rdmsr(MSR_IA32_DEBUGCTL) | DEBUGCTL_TR | DEBUGCTL_BTS;
  if (config & EVSEL_INT) d |= DEBUGCTL_BTINT;
  if (!(config & EVSEL_OS)) d |= DEBUGCTL_BTS_OFF_OS;
  if (!(config & EVSEL_USR)) d |= DEBUGCTL_BTS_OFF_USR;
  x86_pmu_wrmsr(MSR_IA32_DEBUGCTL, d);
}

void intel_pmu_disable_bts(void) {
  if (!intel_debug_store()) return;
  x86_pmu_wrmsr(MSR_IA32_DEBUGCTL, x86_pmu_rdmsr(MSR_IA32_DEBUGCTL) & ~DEBUGCTL_BTS_BITS);
}

int intel_pmu_drain_bts_buffer(void) {
  struct debug_store *ds = intel_debug_store();
  struct x86_pmu_cpu_state *c = x86_pmu_this_cpu();
  if (!ds || !x86_pmu_desc.bts_in_use) return 0;
  struct perf_event *event = c->event_on_counter[INTEL_PMC_IDX_FIXED_BTS];
  if (!event) return 0;
  u64 base = ds->bts_buffer_base, top = ds->bts_index;
  if (top <= base) return 0;
  ds->bts_index = base;
  // An index past the buffer's end (a corrupted area) is held at the end.
  if (top > ds->bts_absolute_maximum) top = ds->bts_absolute_maximum;
  unsigned int n = (unsigned int)((top - base) / REC);
  struct bts_record *recs = (struct bts_record *)(unsigned long)base;
  n = bts_filter_records(event, recs, n);
  for (unsigned int i = 0; i < n; i++) {
    struct perf_sample_info info;
    struct saved_regs regs = {};
    perf_sample_init(&info, recs[i].to, event->period_last);
    regs.ip = (unsigned long)recs[i].from;
    regs.cs = recs[i].from >= KERNEL_BASE ? __KERNEL_CS : __USER_CS;
    if (perf_output_sample(event, &info, &regs)) break;  // no room: the rest is dropped
  }
  if (event->interrupts != PERF_THROTTLED_MARKER) event->interrupts++;
  event->pending_sigcode = POLL_IN;
  return 1;
}
