// Intel branch trace store: the AUX buffer of the "intel_bts" pmu, cut into
// chunks whose records never straddle a chunk, and the records of the
// pseudo-counter's drain.
#include "nolvo/x86/bts.h"

#include "../../../kernel/perf/perf_internal.h"
#include "../pmu_internal.h"
#include "ds.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/x86/cpufeature.h"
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
  // The trace's privilege bits and the buffer interrupt.
  u64 cfg = 1ull << 20;
  if (!(event->attr.flags & perf_attr_skip_user)) cfg |= 1ull << 16;
  if (!(event->attr.flags & perf_attr_skip_kernel)) cfg |= 1ull << 17;
  event->x86.hw_config = cfg;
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
  // One sample prepared and one output for every record kept: the ring
  // takes them all or none.
  struct perf_sample_info info;
  struct saved_regs regs = {};
  perf_sample_init(&info, 0, event->period_last);
  regs.cs = (event->attr.flags & perf_attr_skip_kernel) ? __USER_CS : __KERNEL_CS;
  struct perf_sample_layout layout;
  perf_sample_prepare(&layout, &info, event, &regs);
  if (n) {
    struct perf_output_cursor out;
    if (perf_output_begin(&out, &info, event, layout.header.size * n)) return 1;
    for (unsigned int i = 0; i < n; i++) {
      info.ip = recs[i].from;
      info.addr = recs[i].to;
      perf_sample_write(&out, &layout, &info, event);
    }
    perf_output_end(&out);
  }
  if (event->interrupts != PERF_THROTTLED_MARKER) event->interrupts++;
  event->pending_sigcode = POLL_IN;
  return 1;
}

// ---- the "intel_bts" pmu ---------------------------------------------------------

namespace {

enum : int { BTS_STATE_STOPPED = 0, BTS_STATE_INACTIVE = 1, BTS_STATE_ACTIVE = 2 };

struct bts_cpu_state {
  struct perf_output_cursor handle;
  u64 saved[4];  // the debug store's BTS base, index, maximum and threshold
  int state;
};
bts_cpu_state bts_cpu;
struct pmu bts_pmu;

unsigned long chunk_bytes(const struct bts_phys *p) { return (1ul << chunk_order(p->page)) << PAGE_SHIFT; }
u64 chunk_va(const struct bts_phys *p) { return (u64)(unsigned long)p->page; }

}  // namespace

int bts_buffer_reset(struct bts_buffer *buf, struct perf_output_cursor *h) {
  unsigned long head = h->head & (buf->real_size - 1);
  struct bts_phys *phys = &buf->buf[buf->cur_buf];
  unsigned long usable_end = phys->offset + phys->displacement + phys->size;
  unsigned long space = head < usable_end ? usable_end - head : 0;
  if (space < BTS_SAFETY_MARGIN) {
    unsigned int next = (buf->cur_buf + 1) % buf->nr_bufs;
    struct bts_phys *np = &buf->buf[next];
    unsigned long pad = phys->offset + chunk_bytes(phys) - head;  // the old chunk's tail
    unsigned long skip = pad + np->displacement;
    if (skip <= h->size) {
      memset((char *)phys->page + (head - phys->offset), 0, pad);
      int ret = perf_aux_output_skip(h, skip);
      if (ret) return ret;
      buf->cur_buf = next;
      phys = np;
      head = phys->offset + phys->displacement;
      space = phys->size;
    }
  }
  // The consumer's free space limits a stream; a snapshot area has no
  // consumer (its cursor offers no space) and is written to its end.
  if (!buf->snapshot && space > h->size) space = h->size / REC * REC;
  if (!space && !buf->snapshot) return -ENOSPC;
  buf->head = head;
  buf->end = head + space;
  return 0;
}

void bts_config_buffer(struct bts_buffer *buf) {
  struct debug_store *ds = intel_debug_store();
  struct bts_phys *phys = &buf->buf[buf->cur_buf];
  u64 va = chunk_va(phys);
  // A byte at area offset x of the chunk is at va + (x - offset): the
  // index follows the head the same way the update reads it back.
  u64 index = va + (buf->head - phys->offset);
  u64 max = va + (buf->end - phys->offset);
  u64 window = max - index, thresh;
  if (buf->snapshot) thresh = max + REC;
  else if (window > BTS_SAFETY_MARGIN) thresh = max - BTS_SAFETY_MARGIN;
  else if (window < 25) thresh = max;
  else thresh = max - REC;
  ds->bts_buffer_base = va + phys->displacement;
  ds->bts_index = index;
  ds->bts_absolute_maximum = max;
  ds->bts_interrupt_threshold = thresh;
}

namespace {

void bts_update(struct bts_buffer *buf) {
  struct debug_store *ds = intel_debug_store();
  struct bts_phys *phys = &buf->buf[buf->cur_buf];
  unsigned long head = (unsigned long)(ds->bts_index - chunk_va(phys)) + phys->offset;
  if (buf->snapshot) buf->data_size = head;
  else buf->data_size += head - buf->head;
  // The store stopped at the window's end: what came after is lost (a
  // snapshot's newest branches too).
  if (ds->bts_index >= ds->bts_absolute_maximum) perf_aux_output_flag(&bts_cpu.handle, PERF_AUX_FLAG_TRUNCATED);
  buf->head = head;
}

void bts_save(void) {
  struct debug_store *ds = intel_debug_store();
  bts_cpu.saved[0] = ds->bts_buffer_base, bts_cpu.saved[1] = ds->bts_index;
  bts_cpu.saved[2] = ds->bts_absolute_maximum, bts_cpu.saved[3] = ds->bts_interrupt_threshold;
}

void bts_restore(void) {
  struct debug_store *ds = intel_debug_store();
  ds->bts_buffer_base = bts_cpu.saved[0], ds->bts_index = bts_cpu.saved[1];
  ds->bts_absolute_maximum = bts_cpu.saved[2], ds->bts_interrupt_threshold = bts_cpu.saved[3];
}

void bts_event_start(struct perf_event *event, int) {
  struct bts_buffer *buf = (struct bts_buffer *)perf_aux_output_begin(&bts_cpu.handle, event);
  if (!buf || !intel_debug_store()) {
    event->hw_state = PERF_HES_STOPPED;
    return;
  }
  if (bts_buffer_reset(buf, &bts_cpu.handle)) {
    perf_aux_output_end(&bts_cpu.handle, 0);
    event->hw_state = PERF_HES_STOPPED;
    return;
  }
  bts_save();
  bts_config_buffer(buf);
  event->hw_state = 0;
  WRITE_ONCE(bts_cpu.state, BTS_STATE_ACTIVE);
  intel_pmu_enable_bts(event->x86.hw_config);
}

void bts_event_stop(struct perf_event *event, int flags) {
  if (READ_ONCE(bts_cpu.state) == BTS_STATE_ACTIVE) intel_pmu_disable_bts();
  WRITE_ONCE(bts_cpu.state, BTS_STATE_STOPPED);
  bool was_running = !(event->hw_state & PERF_HES_STOPPED);
  event->hw_state |= PERF_HES_STOPPED;
  if (!(flags & PERF_EF_UPDATE) || !was_running || bts_cpu.handle.event != event) return;
  struct bts_buffer *buf = (struct bts_buffer *)perf_get_aux(&bts_cpu.handle);
  if (buf) {
    bts_update(buf);
    // A snapshot's record ends at the newest record: the cursor's head
    // moves there (the overwrite output takes its head from the cursor).
    if (buf->snapshot) bts_cpu.handle.head = buf->head;
    perf_aux_output_end(&bts_cpu.handle, buf->data_size);
    buf->data_size = 0;
  }
  bts_restore();
}

int bts_event_add(struct perf_event *event, int flags) {
  // One BTS user: the pseudo-counter or one "intel_bts" event.
  if ((x86_pmu_this_cpu()->counting_mask & (1ull << INTEL_PMC_IDX_FIXED_BTS)) || bts_cpu.handle.event) return -EBUSY;
  event->hw_state = PERF_HES_STOPPED;
  if (flags & PERF_EF_START) {
    bts_event_start(event, 0);
    if (event->hw_state & PERF_HES_STOPPED) return -EINVAL;
  }
  return 0;
}

void bts_event_del(struct perf_event *event, int) { bts_event_stop(event, PERF_EF_UPDATE); }

void bts_event_read(struct perf_event *) {}

}  // namespace

void intel_bts_pmu_fill(struct pmu *pmu) {
  *pmu = {};
  pmu->capabilities = PERF_PMU_CAP_AUX_NO_SG | PERF_PMU_CAP_ITRACE | PERF_PMU_CAP_EXCLUSIVE;
  pmu->task_ctx_kind = perf_sw_context;
  pmu->event_init = intel_bts_event_init;
  pmu->add = bts_event_add;
  pmu->del = bts_event_del;
  pmu->start = bts_event_start;
  pmu->stop = bts_event_stop;
  pmu->read = bts_event_read;
  pmu->aux_setup = bts_buffer_setup_aux;
  pmu->aux_free = bts_buffer_free_aux;
}

namespace {

int __init bts_init(void) {
  if (!boot_cpu_has(X86_FEATURE_DTES64) || !x86_pmu_desc.has_bts || boot_cpu_has(X86_FEATURE_PTI)) return 0;
  intel_bts_pmu_fill(&bts_pmu);
  int err = perf_pmu_register(&bts_pmu, "intel_bts", -1);
  if (err) pr_err("bts: intel_bts is not registered (%d)\n", err);
  else intel_bts_pmu_type = bts_pmu.type;
  return 0;
}
device_initcall(bts_init);

}  // namespace

void intel_bts_disable_local(void) {
  if (READ_ONCE(bts_cpu.state) != BTS_STATE_ACTIVE || !bts_cpu.handle.event) return;
  WRITE_ONCE(bts_cpu.state, BTS_STATE_INACTIVE);
  intel_pmu_disable_bts();
}

void intel_bts_enable_local(void) {
  struct perf_event *event = bts_cpu.handle.event;
  if (READ_ONCE(bts_cpu.state) != BTS_STATE_INACTIVE || !event) return;
  WRITE_ONCE(bts_cpu.state, BTS_STATE_ACTIVE);
  intel_pmu_enable_bts(event->x86.hw_config);
}

int intel_bts_interrupt(void) {
  struct debug_store *ds = intel_debug_store();
  struct perf_event *event = bts_cpu.handle.event;
  if (!ds || !event) return 0;
  // Ours when the index reached the threshold; the records written so far
  // go to the AUX area at any interrupt.
  int handled = ds->bts_index >= ds->bts_interrupt_threshold;
  if (READ_ONCE(bts_cpu.state) == BTS_STATE_STOPPED) return handled;
  struct bts_buffer *buf = (struct bts_buffer *)perf_get_aux(&bts_cpu.handle);
  if (!buf) return handled;
  if (buf->snapshot) return 0;
  unsigned long old = buf->head;
  bts_update(buf);
  if (buf->head == old) return handled;
  perf_aux_output_end(&bts_cpu.handle, buf->data_size);
  buf->data_size = 0;
  buf = (struct bts_buffer *)perf_aux_output_begin(&bts_cpu.handle, event);
  if (!buf || bts_buffer_reset(buf, &bts_cpu.handle)) {
    WRITE_ONCE(bts_cpu.state, BTS_STATE_STOPPED);
    if (buf) perf_aux_output_end(&bts_cpu.handle, 0);
    // No output is open any more, so the stop will not restore the debug
    // store: give its BTS fields back now, or they keep pointing into the
    // AUX pages after those are freed.
    bts_restore();
    return handled;
  }
  bts_config_buffer(buf);
  return handled;
}
