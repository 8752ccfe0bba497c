// Processor trace on the register model: the capability words, the boot
// refusals, the configuration checks, ToPA chains and single range, the
// STOP and INT marks, status handling, address filters, and start, stop,
// the trace interrupt and AUX samples on a ring built by hand.
#include "../intel/pt.h"

#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mm_types.h"
#include "nolvo/slab.h"
#include "nolvo/refcount.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/pgtable.h"
#include "pmu_model_pt.h"

namespace {

ktest_capture_buffer<1024> cap;

// Runs a case on a fresh model (Skylake unless `model` says otherwise);
// the access table and the pmu record come back afterwards.
struct pt_scope {
  const struct x86_pmu_hw_ops *saved_hw;
  struct pmu saved_pmu;
  struct pt_cpu saved_cpu;
  pt_scope(const struct pmu_model_pt_caps &caps, u32 model = 0x55, u64 rtit_ctl = 0) {
    saved_hw = x86_pmu_hw;
    saved_pmu = pt_pmu;
    saved_cpu = pt_this_cpu;
    pt_this_cpu = {};
    pmu_model_reset(4, 3, 48);
    pmu_model_set_cpuid(0, 0, 0xd, 0, 0, 0);
    pmu_model_set_cpuid(1, 0, (6u << 8) | ((model & 0xf) << 4) | ((model >> 4) << 16), 0, 0, 0);
    pmu_model_set_cpuid(7, 0, 0, 0, 0, 0);
    pmu_model_pt_setup(&caps);
    pmu_model_set(MSR_IA32_RTIT_CTL, rtit_ctl);
    x86_pmu_hw = &pmu_model_ops;
  }
  ~pt_scope() {
    x86_pmu_hw = saved_hw;
    pt_pmu = saved_pmu;
    pt_this_cpu = saved_cpu;
  }
};

constexpr pmu_model_pt_caps MULTI = {true, true, 2};
constexpr pmu_model_pt_caps SINGLE_ENTRY = {false, false, 0};
constexpr pmu_model_pt_caps MULTI_NO_RANGE = {true, false, 2};

struct perf_event *new_event(u64 config, u64 flags = 0) {
  struct perf_event *e = (struct perf_event *)kzalloc(sizeof(*e), GFP_KERNEL);
  if (!e) return nullptr;
  e->attr.type = (u32)pt_pmu.type;
  e->attr.config = config;
  e->attr.flags = flags;
  e->pmu = &pt_pmu;
  INIT_LIST_HEAD(&e->addr_filters);
  return e;
}

void free_event(struct perf_event *e) {
  if (!e) return;
  if (e->on_destroy) e->on_destroy(e);
  kfree(e);
}

// A page array of `n` pages in chunks of 2^order pages, all the same
// backing block (the tables only record physical addresses).
struct page_set {
  struct page *block = nullptr;
  void **pages = nullptr;
  unsigned int order = 0;
  unsigned long saved_private = 0;
  bool make(int n, unsigned int chunk_order) {
    order = chunk_order;
    block = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
    pages = (void **)kcalloc((size_t)n, sizeof(void *), GFP_KERNEL);
    if (!block || !pages) return false;
    saved_private = block->private_data;
    block->private_data = order;
    for (int i = 0; i < n; i++) pages[i] = (u8 *)lowmem_page_address(block) + (unsigned long)(i % (1 << order)) * 4096;
    return true;
  }
  ~page_set() {
    if (block) {
      block->private_data = saved_private;
      __free_pages(block, order);
    }
    kfree(pages);
  }
};

// `n` single pages of their own (contents matter: the walker's bytes are
// read back).
struct own_pages {
  struct page *pg[16] = {};
  void *pages[16];
  int n = 0;
  bool make(int count) {
    for (n = 0; n < count; n++) {
      pg[n] = alloc_page(GFP_KERNEL | __GFP_ZERO);
      if (!pg[n]) return false;
      pg[n]->private_data = 0;
      pages[n] = lowmem_page_address(pg[n]);
    }
    return true;
  }
  ~own_pages() {
    for (int i = 0; i < 16; i++)
      if (pg[i]) __free_page(pg[i]);
  }
};

// A ring built by hand around an AUX area: the user page and the AUX view,
// no data pages (paused, so AUX records are dropped); the case holds a
// reference on the ring and on its AUX area throughout.
struct hand_ring {
  struct perf_ring *ring = nullptr;
  struct perf_event *event = nullptr;
  bool make(struct perf_event *e, void **pages, int n, bool overwrite) {
    ring = (struct perf_ring *)kzalloc(sizeof(*ring), GFP_KERNEL);
    if (!ring) return false;
    ring->user_page = (struct perf_user_page *)get_zeroed_page(GFP_KERNEL);
    if (!ring->user_page) return false;
    refcount_set(&ring->refcount, 1);
    ring->paused = 1;
    spin_lock_init(&ring->event_lock);
    INIT_LIST_HEAD(&ring->event_list);
    ring->aux_pages = pages;
    ring->aux_nr_pages = n;
    ring->aux_overwrite = overwrite;
    ring->aux_watermark = 1ul << 30;  // no wake-ups
    atomic_set(&ring->aux_mmap_count, 1);
    refcount_set(&ring->aux_refcount, 1);
    ring->aux_priv = pt_buffer_setup_aux(e, pages, n, overwrite);
    event = e;
    e->ring = ring;
    return ring->aux_priv != nullptr;
  }
  ~hand_ring() {
    if (event) event->ring = nullptr;
    if (!ring) return;
    if (ring->aux_priv) pt_buffer_free_aux(ring->aux_priv);
    if (ring->user_page) free_page((unsigned long)ring->user_page);
    kfree(ring);
  }
};

int count_marks(struct pt_buffer *buf, u64 bit) {
  int n = 0;
  struct topa_page *tp;
  list_for_each_entry(tp, &buf->tables, list) for (u32 i = 0; i < tp->last; i++) if (tp->table[i] & bit) n++;
  return n;
}

// ---- cases ----

void capability_words(struct ktest *t) {
  static const u32 words[PT_CPUID_REGS_NUM] = {0x1, 0x3f, 0x80000007, 0, 0x30062, 0x3fff0007, 0, 0};
  static const struct {
    enum pt_capabilities id;
    u32 value;
  } rows[] = {
      {PT_CAP_max_subleaf, 1},        {PT_CAP_power_event_trace, 1}, {PT_CAP_single_range_output, 1},
      {PT_CAP_output_subsys, 0},      {PT_CAP_payloads_lip, 1},      {PT_CAP_num_address_ranges, 2},
      {PT_CAP_mtc_periods, 3},        {PT_CAP_cycle_thresholds, 7},  {PT_CAP_psb_periods, 0x3fff},
  };
  for (auto &r : rows) KT_EXPECT_EQ(t, intel_pt_validate_cap(words, r.id), r.value);
}

void boot_refusals(struct ktest *t) {
  {
    pt_scope s(MULTI);
    pmu_model_set_cpuid(7, 0, 0, 0, 0, 0);
    KT_EXPECT_EQ(t, pt_probe(), -ENODEV);
  }
  {
    pt_scope s(MULTI, 0x55, RTIT_CTL_TRACEEN);
    int before = atomic_read(&x86_pmu_desc.exclusive_users[X86_EXCL_PT]);
    cap.start();
    KT_EXPECT_EQ(t, pt_probe(), -EBUSY);
    cap.stop();
    KT_EXPECT_TRUE(t, cap.has("pt: PT is enabled at boot time, doing nothing"));
    KT_EXPECT_EQ(t, atomic_read(&x86_pmu_desc.exclusive_users[X86_EXCL_PT]), before + 1);
    atomic_dec(&x86_pmu_desc.exclusive_users[X86_EXCL_PT]);
  }
  {
    pt_scope s(MULTI);
    pmu_model_set_cpuid(0x14, 0, 1, 0xe, 0, 0);
    cap.start();
    KT_EXPECT_EQ(t, pt_probe(), -ENODEV);
    cap.stop();
    KT_EXPECT_TRUE(t, cap.has("pt: ToPA output is not supported on this CPU"));
  }
  {
    pt_scope s(SINGLE_ENTRY);
    KT_ASSERT_EQ(t, pt_probe(), 0);
    KT_EXPECT_EQ(t, pt_pmu.capabilities, 0x34);
    KT_EXPECT_EQ(t, pt_pmu.nr_addr_filters, 0u);
    pmu_model_pt_setup(&MULTI);
    KT_ASSERT_EQ(t, pt_probe(), 0);
    KT_EXPECT_EQ(t, pt_pmu.capabilities, 0x30);
    KT_EXPECT_EQ(t, pt_pmu.nr_addr_filters, 2u);
  }
}

// The text of sysfs file `group`/`name` of "intel_pt" into `buf`; false
// when there is no such file.
using group_list = const struct sysfs_attribute_group *const *;
bool pt_file(const char *group, const char *name, char *buf) {
  for (group_list g = (group_list)pt_pmu.sysfs_groups; g && *g; g++) {
    if (((*g)->name == nullptr) != (group == nullptr) || (group && strcmp((*g)->name, group))) continue;
    for (struct sysfs_attribute **a = (*g)->attrs; a && *a; a++) {
      if (strcmp((*a)->name, name)) continue;
      struct device_attribute_file *f = container_of(*a, struct device_attribute_file, attr);
      ssize_t n = f->show(nullptr, f, buf);
      if (n < 0) return false;
      buf[n] = 0;
      return true;
    }
  }
  return false;
}

// The files' texts: capabilities in hex, the non-turbo ratio from the
// platform information, the TSC/ART ratio of leaf 15H, the formats.
void sysfs_texts(struct ktest *t) {
  pt_scope s(MULTI);
  pmu_model_set_cpuid(0, 0, 0x15, 0, 0, 0);
  pmu_model_set_cpuid(0x15, 0, 2, 167, 0, 0);
  pmu_model_set_cpuid(0x14, 1, 2 | (0x249u << 16), 0x3 | (0x3fffu << 16), 0, 0);
  KT_ASSERT_EQ(t, pt_probe(), 0);
  static const struct {
    const char *group, *name, *text;
  } rows[] = {
      {"caps", "psb_periods", "3fff\n"},       {"caps", "mtc_periods", "249\n"},
      {"caps", "num_address_ranges", "2\n"},   {"caps", "payloads_lip", "0\n"},
      {nullptr, "max_nonturbo_ratio", "36\n"}, {nullptr, "tsc_art_ratio", "167:2\n"},
      {"format", "cyc_thresh", "config:19-22\n"}, {"format", "fup_on_ptw", "config:5\n"},
  };
  alignas(4096) static char buf[4096];  // a page, as sysfs hands one
  for (auto &r : rows) {
    if (!pt_file(r.group, r.name, buf)) {
      KT_FAIL(t, "no file %s", r.name);
      continue;
    }
    if (strcmp(buf, r.text)) KT_FAIL(t, "%s: \"%s\", not \"%s\"", r.name, buf, r.text);
  }
  int caps = 0;
  for (group_list g = (group_list)pt_pmu.sysfs_groups; *g; g++)
    if ((*g)->name && !strcmp((*g)->name, "caps"))
      for (struct sysfs_attribute **a = (*g)->attrs; *a; a++) caps++;
  KT_EXPECT_EQ(t, caps, 16);
}

// Configuration checks: a row per config, on Skylake and on a model with
// branch packets always on.
void config_checks(struct ktest *t) {
  static const struct {
    u32 model;
    u64 config;
    int ret;
  } rows[] = {
      {0x55, 0x2001, 0},                      // trace with branches
      {0x55, 0x0001, 0},                      // bit 13 clear: no branch packets
      {0x3D, 0x0001, -EINVAL},                // branch packets always on
      {0x3D, 0x2001, 0},
      {0x55, 0x2000, -EINVAL},                // branches without bit 0
      {0x55, 0x2001 | (1ull << 6), -EINVAL},  // outside the user bits
      {0x55, 0x2001 | (1ull << 24), 0},       // PSB period 1 offered
      {0x55, 0x2001 | (2ull << 24), -EINVAL}, // PSB period 2 not offered
      {0x55, 0x2001 | (3ull << 14) | 0x200, 0},     // MTC period 3
      {0x55, 0x2001 | (1ull << 14), -EINVAL},       // MTC period 1 not offered
      {0x55, 0x2001 | 0x2 | 0x400, 0},        // cycle-accurate, TSC packets
      {0x55, 0x2001 | 0x2 | (1ull << 19), 0}, // cycle threshold 1 offered
      {0x55, 0x2001 | 0x2 | (2ull << 19), -EINVAL},  // threshold 2 not offered
      {0x55, 0x2001 | 0x10, -EINVAL},         // no power-event trace
      {0x55, 0x2001 | 0x1000, -EINVAL},       // no PTWRITE
  };
  for (auto &r : rows) {
    pt_scope s(MULTI, r.model);
    KT_ASSERT_EQ(t, pt_probe(), 0);
    pt_pmu.type = 99;
    struct perf_event *e = new_event(r.config);
    KT_ASSERT_TRUE(t, e != nullptr);
    int ret = pt_event_init(e);
    if (ret != r.ret) KT_FAIL(t, "model %x config %llx: %d, not %d", r.model, r.config, ret, r.ret);
    free_event(e);
  }
  pt_scope s(MULTI);
  KT_ASSERT_EQ(t, pt_probe(), 0);
  pt_pmu.type = 99;
  struct perf_event *foreign = new_event(1);
  foreign->attr.type = 4;
  KT_EXPECT_EQ(t, pt_event_init(foreign), -ENOENT);
  free_event(foreign);
  // Trace control: bit 0 clear traces branches; bit 0 set takes bit 13 from config.
  static const struct {
    u64 config, flags, ctl;
  } ctl_rows[] = {
      {0x0000, 0, 0x210D},
      {0x0001, perf_attr_skip_kernel, 0x0109},
      {0x2001, perf_attr_skip_user, 0x2105},
  };
  for (auto &r : ctl_rows) {
    struct perf_event *e = new_event(r.config, r.flags);
    KT_ASSERT_EQ(t, pt_event_init(e), 0);
    pt_config(e);
    KT_EXPECT_EQ(t, pmu_model_read(MSR_IA32_RTIT_CTL) & 0xFFFFFFFFull, r.ctl);
    free_event(e);
  }
}

// 1016 pages of one page each: three tables of 507, 507 and 2 data entries,
// each full table linked on by its entry 507, the last back to the first.
void topa_three_tables(struct ktest *t) {
  pt_scope s(MULTI);
  KT_ASSERT_EQ(t, pt_probe(), 0);
  page_set ps;
  KT_ASSERT_TRUE(t, ps.make(1016, 0));
  struct perf_event *e = new_event(0x2001);
  struct pt_buffer *buf = (struct pt_buffer *)pt_buffer_setup_aux(e, ps.pages, 1016, false);
  KT_ASSERT_TRUE(t, buf != nullptr);
  struct topa_page *tp[4];
  int n = 0;
  struct topa_page *p;
  list_for_each_entry(p, &buf->tables, list) if (n < 4) tp[n++] = p;
  KT_ASSERT_EQ(t, n, 3);
  KT_EXPECT_EQ(t, buf->nr_pages, 1016ul);
  static const u32 lasts[] = {507, 507, 2};
  for (int i = 0; i < 3; i++) {
    KT_EXPECT_EQ(t, tp[i]->last, lasts[i]);
    KT_EXPECT_EQ(t, tp[i]->offset, (u64)i * 507 * 4096);
    KT_EXPECT_EQ(t, tp[i]->size, (u64)lasts[i] * 4096);
    KT_EXPECT_EQ(t, tp[i]->z_count, lasts[i]);
    u64 end = tp[i]->table[tp[i]->last];
    KT_EXPECT_EQ(t, end, (u64)__pa(tp[(i + 1) % 3]) | TOPA_END);
  }
  KT_EXPECT_EQ(t, tp[0]->table[0], (u64)__pa(ps.pages[0]));
  KT_EXPECT_EQ(t, count_marks(buf, TOPA_INT | TOPA_STOP), 0);
  pt_buffer_free_aux(buf);
  free_event(e);
}

// The marks of each kind of buffer: with one entry per table non-snapshot
// entries stop and interrupt, snapshot ones never; a one-page snapshot is a
// single range where offered.
void snapshot_marks(struct ktest *t) {
  static const struct {
    const pmu_model_pt_caps *caps;
    int pages;
    bool snapshot;
    bool single;
    int marked;  // entries with STOP and INT
    int tables;
  } rows[] = {
      {&SINGLE_ENTRY, 4, false, false, 4, 4}, {&SINGLE_ENTRY, 4, true, false, 0, 4},
      {&MULTI, 1, true, true, 0, 0},          {&MULTI_NO_RANGE, 1, true, false, 0, 1},
      {&MULTI, 8, true, false, 0, 1},
  };
  for (auto &r : rows) {
    pt_scope s(*r.caps);
    KT_ASSERT_EQ(t, pt_probe(), 0);
    page_set ps;
    KT_ASSERT_TRUE(t, ps.make(r.pages, 0));
    struct perf_event *e = new_event(0x2001);
    struct pt_buffer *buf = (struct pt_buffer *)pt_buffer_setup_aux(e, ps.pages, r.pages, r.snapshot);
    KT_ASSERT_TRUE(t, buf != nullptr);
    KT_EXPECT_EQ(t, buf->single, r.single);
    KT_EXPECT_EQ(t, count_marks(buf, TOPA_INT | TOPA_STOP), r.marked);
    int tables = 0;
    struct topa_page *p;
    list_for_each_entry(p, &buf->tables, list) tables++;
    KT_EXPECT_EQ(t, tables, r.tables);
    if (r.caps == &SINGLE_ENTRY && tables)
      KT_EXPECT_EQ(t, buf->first->table[1], (u64)__pa(buf->first) | TOPA_END);
    pt_buffer_free_aux(buf);
    free_event(e);
  }
  // An event with AUX samples needs a snapshot buffer.
  pt_scope s(MULTI);
  KT_ASSERT_EQ(t, pt_probe(), 0);
  page_set ps;
  KT_ASSERT_TRUE(t, ps.make(2, 0));
  struct perf_event *e = new_event(0x2001);
  e->attr.aux_sample_bytes = 64;
  KT_EXPECT_TRUE(t, pt_buffer_setup_aux(e, ps.pages, 2, false) == nullptr);
  free_event(e);
}

// STOP and INT marks of a 16-page buffer as the head and the wake-up move;
// the old marks go; too little space for the region is refused.
void stop_int_marks(struct ktest *t) {
  pt_scope s(MULTI);
  KT_ASSERT_EQ(t, pt_probe(), 0);
  page_set ps;
  KT_ASSERT_TRUE(t, ps.make(16, 0));
  struct perf_event *e = new_event(0x2001);
  struct pt_buffer *buf = (struct pt_buffer *)pt_buffer_setup_aux(e, ps.pages, 16, false);
  KT_ASSERT_TRUE(t, buf != nullptr);
  static const struct {
    unsigned long head, size, wakeup;
    int stop_idx, int_idx;
  } rows[] = {
      {0, 8 * 4096 - 1, 4 * 4096, 7, 3},      // stop page 8, interrupt page 4
      {4096, 4 * 4096 - 1, 16 * 4096, 4, 3},  // stop page 5, interrupt page min(4, 16)
      {14 * 4096, 4 * 4096 - 1, 20 * 4096, 1, 0},  // wraps: stop page 2, interrupt page 1
  };
  for (auto &r : rows) {
    struct perf_output_cursor h = {};
    h.size = r.size;
    h.wakeup = r.wakeup;
    pt_buffer_reset_offsets(buf, r.head);
    KT_ASSERT_EQ(t, pt_buffer_reset_markers(buf, &h), 0);
    KT_EXPECT_EQ(t, count_marks(buf, TOPA_STOP), 1);
    KT_EXPECT_EQ(t, count_marks(buf, TOPA_INT), r.stop_idx == r.int_idx ? 1 : 2);
    KT_EXPECT_TRUE(t, buf->first->table[r.stop_idx] & TOPA_STOP);
    KT_EXPECT_TRUE(t, buf->first->table[r.int_idx] & TOPA_INT);
  }
  pt_buffer_free_aux(buf);
  // Regions of 4 pages: 100 bytes into one with 1000 bytes of space.
  page_set big;
  KT_ASSERT_TRUE(t, big.make(16, 2));
  buf = (struct pt_buffer *)pt_buffer_setup_aux(e, big.pages, 16, false);
  KT_ASSERT_TRUE(t, buf != nullptr);
  KT_EXPECT_EQ(t, buf->first->last, 4u);
  struct perf_output_cursor h = {};
  h.size = 1000;
  pt_buffer_reset_offsets(buf, 4096 * 4 + 100);
  KT_EXPECT_EQ(t, buf->cur_idx, 1u);
  KT_EXPECT_EQ(t, buf->output_off, 100ull);
  KT_EXPECT_EQ(t, pt_buffer_reset_markers(buf, &h), -EINVAL);
  KT_EXPECT_EQ(t, h.aux_flags, (u64)PERF_AUX_FLAG_TRUNCATED);
  pt_buffer_free_aux(buf);
  free_event(e);
}

// The walker fills regions, the driver reads the position back: the head
// moves by what was written, a ToPA error is reported and skipped.
void head_and_status(struct ktest *t) {
  pt_scope s(MULTI);
  KT_ASSERT_EQ(t, pt_probe(), 0);
  page_set ps;
  KT_ASSERT_TRUE(t, ps.make(4, 0));
  struct perf_event *e = new_event(0x2001);
  struct pt_buffer *buf = (struct pt_buffer *)pt_buffer_setup_aux(e, ps.pages, 4, false);
  KT_ASSERT_TRUE(t, buf != nullptr);
  pt_buffer_reset_offsets(buf, 3 * 4096 + 4000);
  pmu_model_set(MSR_IA32_RTIT_OUTPUT_BASE, __pa(buf->cur));
  pmu_model_set(MSR_IA32_RTIT_OUTPUT_MASK, 0x7F | ((u64)buf->cur_idx << 7) | (buf->output_off << 32));
  pmu_model_set(MSR_IA32_RTIT_CTL, RTIT_CTL_TRACEEN | RTIT_CTL_TOPA);
  KT_EXPECT_EQ(t, pmu_model_pt_write(200), 200ul);  // wraps into the first region
  pmu_model_set(MSR_IA32_RTIT_STATUS, RTIT_STATUS_ERROR);
  // pt_handle_status reads the position the caller read; emulate the stop path.
  u64 mask = pmu_model_read(MSR_IA32_RTIT_OUTPUT_MASK);
  buf->cur = buf->first;
  buf->cur_idx = (unsigned int)((mask >> 7) & 0x1FFFFFF);
  buf->output_off = mask >> 32;
  cap.start();
  pt_handle_status(buf);
  cap.stop();
  pt_update_head(buf);
  KT_EXPECT_TRUE(t, cap.has("pt: ToPA ERROR encountered, trying to recover"));
  KT_EXPECT_EQ(t, pmu_model_read(MSR_IA32_RTIT_STATUS), 0ull);
  KT_EXPECT_EQ(t, buf->head, 104ull);
  KT_EXPECT_EQ(t, buf->data_size, 200ull);
  pt_buffer_free_aux(buf);
  free_event(e);
}

// With one entry per table: a stop or 512 bytes or less left in the region
// moves to the next table once, the rest of the region zero-filled and the
// bytes before it kept; a stop flags the output truncated.
void single_entry_status(struct ktest *t) {
  static const struct {
    u64 status, off;
    bool advanced, truncated;
  } rows[] = {
      {0, 4096 - 300, true, false},
      {0, 100, false, false},
      {RTIT_STATUS_STOPPED, 4096, true, true},
      {RTIT_STATUS_STOPPED, 4096 - 200, true, true},  // both ask: one step
  };
  for (auto &r : rows) {
    pt_scope s(SINGLE_ENTRY);
    KT_ASSERT_EQ(t, pt_probe(), 0);
    own_pages op;
    KT_ASSERT_TRUE(t, op.make(4));
    struct perf_event *e = new_event(0x2001);
    struct pt_buffer *buf = (struct pt_buffer *)pt_buffer_setup_aux(e, op.pages, 4, false);
    KT_ASSERT_TRUE(t, buf != nullptr);
    memset(op.pages[0], 0xaa, 4096);
    pt_buffer_reset_offsets(buf, 0);
    buf->output_off = r.off;
    pmu_model_set(MSR_IA32_RTIT_STATUS, r.status);
    pt_this_cpu.handle.aux_flags = 0;
    pt_handle_status(buf);
    struct topa_page *second = list_next_entry(buf->first, list);
    KT_EXPECT_TRUE(t, buf->cur == (r.advanced ? second : buf->first));
    KT_EXPECT_EQ(t, buf->output_off, r.advanced ? 0ull : r.off);
    KT_EXPECT_EQ(t, pt_this_cpu.handle.aux_flags, r.truncated ? (u64)PERF_AUX_FLAG_TRUNCATED : 0ull);
    KT_EXPECT_EQ(t, pmu_model_read(MSR_IA32_RTIT_STATUS), 0ull);
    const u8 *p = (const u8 *)op.pages[0];
    int kept = 0, zeroed = 0;
    for (u64 i = 0; i < 4096; i++) {
      if (i < r.off && p[i] == 0xaa) kept++;
      if (i >= r.off && p[i] == (r.advanced ? 0 : 0xaa)) zeroed++;
    }
    KT_EXPECT_EQ(t, (u64)kept, r.off < 4096 ? r.off : 4096ull);
    KT_EXPECT_EQ(t, (u64)zeroed, r.off < 4096 ? 4096 - r.off : 0ull);
    pt_buffer_free_aux(buf);
    free_event(e);
  }
}

// Filters: validation refuses size 0, start filters and more than the
// ranges (never more than the four trace control has modes for); the
// synchronised ranges reach the registers and the modes the trace
// control, unchanged registers are not written again; an inherited event
// traces with its parent's filters.
void address_filters(struct ktest *t) {
  {
    static const pmu_model_pt_caps SEVEN_RANGES = {true, true, 7};
    pt_scope s(SEVEN_RANGES);
    KT_ASSERT_EQ(t, pt_probe(), 0);
    struct perf_addr_filter many[5] = {};
    static const struct {
      int n, ret;
    } rows[] = {{4, 0}, {5, -EOPNOTSUPP}};
    for (auto &r : rows) {
      struct list_head list;
      INIT_LIST_HEAD(&list);
      for (int i = 0; i < r.n; i++) {
        many[i] = {};
        many[i].size = 64;
        many[i].action = 2;
        list_add_tail(&many[i].entry, &list);
      }
      KT_EXPECT_EQ(t, pt_filters_validate(&list), r.ret);
    }
  }
  pt_scope s(MULTI);
  KT_ASSERT_EQ(t, pt_probe(), 0);
  pt_pmu.type = 99;
  struct perf_addr_filter f[3] = {};
  static const struct {
    int n;
    unsigned long size0;
    int action0;
    int ret;
  } rows[] = {
      {1, 0, 2, -EOPNOTSUPP},   // size 0
      {1, 64, 1, -EOPNOTSUPP},  // a start filter
      {3, 64, 2, -EOPNOTSUPP},  // more than two ranges
      {2, 64, 0, 0},
  };
  for (auto &r : rows) {
    struct list_head list;
    INIT_LIST_HEAD(&list);
    for (int i = 0; i < r.n; i++) {
      f[i] = {};
      f[i].size = i ? 32 : r.size0;
      f[i].action = i ? 2 : r.action0;
      list_add_tail(&f[i].entry, &list);
    }
    KT_EXPECT_EQ(t, pt_filters_validate(&list), r.ret);
  }
  struct perf_event *e = new_event(0x2001);
  KT_ASSERT_EQ(t, pt_event_init(e), 0);
  KT_ASSERT_TRUE(t, pt_event_filters(e) != nullptr);
  struct perf_addr_filter_range ranges[2] = {{0xFFFFF000ul, 0x2000}, {0, 0x100}};
  e->filter_ranges = ranges;
  f[0] = {};
  f[0].size = 0x2000;
  f[0].action = 2;
  f[1] = {};
  f[1].size = 0x100;
  f[1].action = 0;
  f[1].is_file = true;  // not mapped
  list_add_tail(&f[0].entry, &e->addr_filters);
  list_add_tail(&f[1].entry, &e->addr_filters);
  e->filters_gen = 1;
  pt_config(e);
  KT_EXPECT_EQ(t, pmu_model_read(0x580), 0xFFFFF000ull);
  KT_EXPECT_EQ(t, pmu_model_read(0x581), 0xFFFFFFFFull);  // clamped
  KT_EXPECT_EQ(t, pmu_model_read(0x582), 0ull);
  KT_EXPECT_EQ(t, pmu_model_read(0x583), 0ull);
  u64 ctl = pmu_model_read(MSR_IA32_RTIT_CTL);
  KT_EXPECT_EQ(t, (ctl >> 32) & 0xFF, 0x21ull);  // range 0 filter, range 1 stop
  // A restart keeps the modes; the range registers are not written again.
  pmu_model_set(0x580, 0x1234);
  pt_config(e);
  KT_EXPECT_EQ(t, pmu_model_read(0x580), 0x1234ull);
  KT_EXPECT_EQ(t, (pmu_model_read(MSR_IA32_RTIT_CTL) >> 32) & 0xFF, 0x21ull);
  // A child of a fork: no list of its own, copies of the parent's ranges.
  struct perf_event *child = new_event(0x2001);
  child->parent = e;
  KT_ASSERT_EQ(t, pt_event_init(child), 0);
  struct perf_addr_filter_range child_ranges[2] = {ranges[0], ranges[1]};
  child->filter_ranges = child_ranges;
  child->filters_gen = 1;
  pt_this_cpu = {};
  for (u32 msr = 0x580; msr < 0x584; msr++) pmu_model_set(msr, 0);
  pt_config(child);
  KT_EXPECT_EQ(t, pmu_model_read(0x580), 0xFFFFF000ull);
  KT_EXPECT_EQ(t, pmu_model_read(0x581), 0xFFFFFFFFull);
  KT_EXPECT_EQ(t, (pmu_model_read(MSR_IA32_RTIT_CTL) >> 32) & 0xFF, 0x21ull);
  child->filter_ranges = nullptr;
  free_event(child);
  e->filter_ranges = nullptr;
  free_event(e);
}

// Start, the trace interrupt and the restart, the hypervisor's hold and the
// crash stop on a 16-page area: the interrupt ends the output at what the
// walker wrote and tracing restarts with the address-range modes of the
// configuration; the stopped event keeps the CPU's one PT place.
void trace_flow(struct ktest *t) {
  pt_scope s(MULTI);
  KT_ASSERT_EQ(t, pt_probe(), 0);
  pt_pmu.type = 99;
  own_pages op;
  KT_ASSERT_TRUE(t, op.make(16));
  struct perf_event *e = new_event(0x2001);
  KT_ASSERT_EQ(t, pt_event_init(e), 0);
  struct perf_addr_filter_range range = {0x1000, 0x100};
  struct perf_addr_filter f = {};
  f.size = 0x100;
  f.action = 2;
  list_add_tail(&f.entry, &e->addr_filters);
  e->filter_ranges = &range;
  e->filters_gen = 1;
  {
    hand_ring hr;
    KT_ASSERT_TRUE(t, hr.make(e, op.pages, 16, false));
    struct pt_buffer *buf = (struct pt_buffer *)hr.ring->aux_priv;
    KT_ASSERT_EQ(t, pt_pmu.add(e, PERF_EF_START), 0);
    u64 ctl = pmu_model_read(MSR_IA32_RTIT_CTL);
    KT_EXPECT_EQ(t, ctl, (1ull << 32) | 0x210D);
    // All 64 KiB but one byte free: INT ends page 14, STOP and INT page 15.
    KT_EXPECT_TRUE(t, (buf->first->table[14] & (TOPA_INT | TOPA_STOP)) == TOPA_INT);
    KT_EXPECT_TRUE(t, (buf->first->table[15] & (TOPA_INT | TOPA_STOP)) == (TOPA_INT | TOPA_STOP));

    KT_EXPECT_EQ(t, pmu_model_pt_write(15 * 4096), 15ul * 4096);
    KT_EXPECT_EQ(t, pmu_model_pt_interrupts, 1u);
    intel_pt_interrupt();
    KT_EXPECT_EQ(t, hr.ring->aux_head, 15l * 4096);
    KT_EXPECT_EQ(t, e->hw_state, 0);
    KT_EXPECT_EQ(t, pmu_model_read(MSR_IA32_RTIT_CTL), ctl);  // modes kept
    KT_EXPECT_EQ(t, u8(((u8 *)op.pages[14])[4095]), pmu_model_pt_byte(15 * 4096 - 1));

    // A hypervisor takes trace control: the data is partial, trace
    // control is written again when it gives it back.
    intel_pt_handle_vmx(1);
    KT_EXPECT_TRUE(t, pt_this_cpu.handle.aux_flags & PERF_AUX_FLAG_PARTIAL);
    pmu_model_set(MSR_IA32_RTIT_CTL, 0);
    intel_pt_handle_vmx(0);
    KT_EXPECT_EQ(t, pmu_model_read(MSR_IA32_RTIT_CTL), ctl);

    // The crash stop ends tracing and keeps what was written.
    KT_EXPECT_EQ(t, pmu_model_pt_write(1000), 1000ul);
    intel_pt_emergency_stop();
    KT_EXPECT_EQ(t, pmu_model_read(MSR_IA32_RTIT_CTL) & RTIT_CTL_TRACEEN, 0ull);
    KT_EXPECT_EQ(t, hr.ring->aux_head, 15l * 4096 + 1000);
    KT_EXPECT_TRUE(t, pt_this_cpu.handle.event == nullptr);
    intel_pt_interrupt();  // late: nothing
    KT_EXPECT_EQ(t, hr.ring->aux_head, 15l * 4096 + 1000);
    // The stopped event still holds the CPU's one place: a second one is
    // refused until it is deleted.
    struct perf_event *e2 = new_event(0x2001);
    KT_ASSERT_EQ(t, pt_event_init(e2), 0);
    KT_EXPECT_EQ(t, pt_pmu.add(e2, 0), -EBUSY);
    pt_pmu.del(e, 0);
    KT_EXPECT_EQ(t, pt_pmu.add(e2, 0), 0);
    KT_EXPECT_EQ(t, e2->hw_state, PERF_HES_STOPPED);
    KT_EXPECT_EQ(t, pt_pmu.add(e, 0), -EBUSY);
    pt_pmu.del(e2, 0);
    free_event(e2);
  }
  e->filter_ranges = nullptr;
  free_event(e);
}

// AUX samples from a 4-page snapshot area: the newest bytes before the
// position, wrapping at the area's end; tracing goes on afterwards, and the
// stop leaves the AUX head at the position.
void snapshot_sample(struct ktest *t) {
  pt_scope s(MULTI);
  KT_ASSERT_EQ(t, pt_probe(), 0);
  pt_pmu.type = 99;
  own_pages op;
  KT_ASSERT_TRUE(t, op.make(4));
  struct perf_event *e = new_event(0x2001);
  KT_ASSERT_EQ(t, pt_event_init(e), 0);
  {
    hand_ring hr;
    KT_ASSERT_TRUE(t, hr.make(e, op.pages, 4, true));
    KT_ASSERT_EQ(t, pt_pmu.add(e, PERF_EF_START), 0);
    KT_EXPECT_EQ(t, count_marks((struct pt_buffer *)hr.ring->aux_priv, TOPA_INT | TOPA_STOP), 0);
    KT_EXPECT_EQ(t, pmu_model_pt_write(17000), 17000ul);  // 616 past the wrap
    static u8 dst[2048];
    memset(dst, 0, sizeof(dst));
    struct perf_output_cursor out = {};
    out.addr = (char *)dst;
    out.size = sizeof(dst);
    KT_EXPECT_EQ(t, pt_pmu.aux_snapshot(e, &out, 1000), 1000l);
    int bad = 0;
    for (int i = 0; i < 1000; i++)
      if (dst[i] != pmu_model_pt_byte(16000 + (unsigned long)i)) bad++;
    KT_EXPECT_EQ(t, bad, 0);
    KT_EXPECT_TRUE(t, pmu_model_read(MSR_IA32_RTIT_CTL) & RTIT_CTL_TRACEEN);
    pt_pmu.del(e, 0);
    KT_EXPECT_EQ(t, hr.ring->aux_head, 616l);
  }
  free_event(e);
}

const struct ktest_case cases[] = {
    KTEST_CASE(capability_words), KTEST_CASE(boot_refusals),  KTEST_CASE(config_checks),
    KTEST_CASE(topa_three_tables), KTEST_CASE(snapshot_marks), KTEST_CASE(stop_int_marks),
    KTEST_CASE(head_and_status),   KTEST_CASE(address_filters), KTEST_CASE(trace_flow),
    KTEST_CASE(snapshot_sample),   KTEST_CASE(single_entry_status), KTEST_CASE(sysfs_texts),
};

}  // namespace

KTEST_SUITE(intel_pt, cases);
