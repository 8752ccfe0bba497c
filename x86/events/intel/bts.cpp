// Intel branch trace store: the AUX buffer of the "intel_bts" pmu, cut into
// chunks whose records never straddle a chunk, and the records of the
// pseudo-counter's drain.
#include "nolvo/x86/bts.h"

#include "../../../kernel/perf/perf_internal.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/slab.h"
#include "nolvo/x86/pmu.h"

namespace {

constexpr unsigned long REC = sizeof(struct bts_record);
constexpr u64 KERNEL_BASE = 0xc0000000ull;

unsigned int chunk_order(void *page) { return (unsigned int)virt_to_page(page)->private_data; }

void bts_event_destroy(struct perf_event *event) {
  (void)event;
  x86_release_hardware();
  x86_del_exclusive(X86_EXCL_BTS);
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
