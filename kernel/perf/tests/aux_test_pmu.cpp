// The test build's AUX PMU "aux_test", for user-space tests of the AUX
// area: an instruction-trace PMU whose driver writes a known byte pattern
// into the AUX area each time the event is read.  config is the number of
// bytes written per read, config1 bytes are skipped first, config2 holds
// driver flags for the AUX record.  It has an AUX area from its start to
// its stop and copies the newest AUX bytes into samples of its group.
// Present only when booted with "perf_aux_test.enable=1".
#include "../perf_internal.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"

#define MODULE_PARAM_PREFIX "perf_aux_test."

namespace {

int enable;
module_param(enable, int, 0444);

struct aux_view {
  void **pages;
  int nr_pages;
  bool overwrite;
};

// Each event's writer: its AUX cursor, in the slot hw_idx names.
constexpr int SLOTS = 8;
struct perf_output_cursor cursors[SLOTS];
struct perf_event *slot_owner[SLOTS];

struct perf_output_cursor &cursor_of(struct perf_event *event) { return cursors[event->hw_idx]; }

void slot_release(struct perf_event *event) {
  slot_owner[event->hw_idx] = nullptr;
  event->hw_idx = -1;
}

u8 pattern(unsigned long pos) { return (u8)((pos & 0xff) ^ 0x5a); }

void *test_aux_setup(struct perf_event *, void **pages, int nr_pages, bool overwrite) {
  struct aux_view *v = (struct aux_view *)kzalloc(sizeof(*v), GFP_KERNEL);
  if (!v) return nullptr;
  v->pages = pages;
  v->nr_pages = nr_pages;
  v->overwrite = overwrite;
  return v;
}
void test_aux_free(void *priv) { kfree(priv); }

struct pmu test_pmu;

int test_event_init(struct perf_event *event) {
  if ((int)event->attr.type != test_pmu.type) return -ENOENT;
  for (int i = 0; i < SLOTS; i++) {
    if (slot_owner[i]) continue;
    slot_owner[i] = event;
    event->hw_idx = i;
    cursors[i] = {};
    event->on_destroy = slot_release;
    return 0;
  }
  return -EBUSY;
}

void test_start(struct perf_event *event, int) {
  event->hw_state = 0;
  perf_aux_output_begin(&cursor_of(event), event);
}

void test_stop(struct perf_event *event, int) {
  struct perf_output_cursor &cursor = cursor_of(event);
  if (!(event->hw_state & PERF_HES_STOPPED) && cursor.event) perf_aux_output_end(&cursor, 0);
  event->hw_state = PERF_HES_STOPPED;
}

int test_add(struct perf_event *event, int flags) {
  event->hw_state = PERF_HES_STOPPED;
  if (flags & PERF_EF_START) test_start(event, 0);
  return 0;
}
void test_del(struct perf_event *event, int) { test_stop(event, 0); }

// A read writes one period of trace data.
void test_read(struct perf_event *event) {
  if (event->hw_state & PERF_HES_STOPPED) return;
  struct perf_output_cursor &cursor = cursor_of(event);
  if (!cursor.event && !perf_aux_output_begin(&cursor, event)) return;
  struct aux_view *v = (struct aux_view *)perf_get_aux(&cursor);
  unsigned long size = (unsigned long)v->nr_pages * 4096;
  unsigned long skip = (unsigned long)event->attr.config1, n = (unsigned long)event->attr.config;
  if (skip && perf_aux_output_skip(&cursor, skip)) {
    perf_aux_output_end(&cursor, 0);
    perf_aux_output_begin(&cursor, event);
    return;
  }
  if (!v->overwrite && n > cursor.size) {
    n = cursor.size;
    perf_aux_output_flag(&cursor, PERF_AUX_FLAG_TRUNCATED);
  }
  for (unsigned long i = 0; i < n; i++) {
    unsigned long pos = (cursor.head + i) & (size - 1);
    ((u8 *)v->pages[pos / 4096])[pos % 4096] = pattern(cursor.head + i);
  }
  if (v->overwrite) cursor.head += n;
  if (event->attr.config2) perf_aux_output_flag(&cursor, event->attr.config2);
  atomic64_add((s64)n, &event->count);
  perf_aux_output_end(&cursor, n);
  perf_aux_output_begin(&cursor, event);
}

// The newest `size` bytes of the area.
long test_aux_snapshot(struct perf_event *event, void *out, unsigned long size) {
  struct perf_output_cursor &cursor = cursor_of(event);
  if (!cursor.event) return 0;
  struct perf_ring *ring = cursor.ring;
  unsigned long area = (unsigned long)ring->aux_nr_pages * 4096;
  if (size > area) size = area;
  unsigned long to = (unsigned long)ring->aux_head;
  return perf_aux_copy_range(&cursor, (struct perf_output_cursor *)out, to - size, to);
}

int __init aux_test_pmu_start(void) {
  if (enable != 1) return 0;
  test_pmu.capabilities = PERF_PMU_CAP_ITRACE;
  test_pmu.task_ctx_kind = perf_sw_context;
  test_pmu.event_init = test_event_init;
  test_pmu.add = test_add;
  test_pmu.del = test_del;
  test_pmu.start = test_start;
  test_pmu.stop = test_stop;
  test_pmu.read = test_read;
  test_pmu.aux_setup = test_aux_setup;
  test_pmu.aux_free = test_aux_free;
  test_pmu.aux_snapshot = test_aux_snapshot;
  int err = perf_pmu_register(&test_pmu, "aux_test", -1);
  if (err) pr_err("perf_aux_test: the test AUX PMU is not registered (%d)\n", err);
  return 0;
}

}  // namespace

device_initcall(aux_test_pmu_start);
