// The branch trace store on the register model: the "intel_bts" AUX window
// across chunks, and the pseudo-counter: the debug-control bits of a
// start and a stop, the configure step's refusals and its hold on the BTS
// facility, and the drain of the debug-store BTS buffer into samples with
// the user-only filter.
#include "../intel/ds.h"

#include "../../../kernel/perf/perf_internal.h"
#include "../pmu_internal.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/gfp.h"
#include "nolvo/irq_work.h"
#include "nolvo/ktest.h"
#include "nolvo/mm.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/wait.h"
#include "nolvo/x86/bts.h"
#include "nolvo/x86/cpufeature.h"
#include "pmu_model.h"

namespace {

constexpr int BTS_IDX = INTEL_PMC_IDX_FIXED_BTS;

struct saved_state {
  x86_pmu_record desc;
  const x86_pmu_hw_ops *hw;
  x86_pmu_cpu_state cpuc;
  bool dtes64, bts;
};
saved_state saved;

// The model: a processor with the 64-bit debug store and BTS.
void enter(void) {
  saved.desc = x86_pmu_desc;
  saved.hw = x86_pmu_hw;
  saved.cpuc = *x86_pmu_this_cpu();
  saved.dtes64 = boot_cpu_has(X86_FEATURE_DTES64);
  saved.bts = boot_cpu_has(X86_FEATURE_BTS);
  set_cpu_cap(&boot_cpu_data, X86_FEATURE_DTES64);
  set_cpu_cap(&boot_cpu_data, X86_FEATURE_BTS);
  memset(&x86_pmu_desc, 0, sizeof(x86_pmu_desc));
  memset(x86_pmu_this_cpu(), 0, sizeof(x86_pmu_cpu_state));
  pmu_model_reset(4, 3, 48);
  pmu_model_msr_add(0x600, 0);
  pmu_model_msr_add(MSR_IA32_DEBUGCTL, 0);
  x86_pmu_hw = &pmu_model_ops;
  x86_pmu_record *d = &x86_pmu_desc;
  d->name = "model";
  d->version = 4;
  d->generic_counters = 4;
  d->fixed_counters = 3;
  d->counter_bits = 48;
  d->counter_mask = (1ull << 48) - 1;
  d->period_max = 0x7FFFFFFF;
  x86_pmu_bind_hooks();
  intel_ds_init();
  reserve_ds_buffers();
}

void leave(void) {
  release_ds_buffers();
  x86_pmu_desc = saved.desc;
  x86_pmu_hw = saved.hw;
  *x86_pmu_this_cpu() = saved.cpuc;
  if (!saved.dtes64) clear_cpu_cap(&boot_cpu_data, X86_FEATURE_DTES64);
  if (!saved.bts) clear_cpu_cap(&boot_cpu_data, X86_FEATURE_BTS);
}

struct model_scope {
  model_scope() { enter(); }
  ~model_scope() { leave(); }
};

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

// A branch-instructions event with period 1 on the pseudo-counter.
struct perf_event *event_new(u64 attr_flags) {
  struct perf_event *e = (struct perf_event *)kzalloc(sizeof(*e), GFP_KERNEL);
  if (!e) return nullptr;
  INIT_LIST_HEAD(&e->sibling_list);
  INIT_LIST_HEAD(&e->sibling_entry);
  INIT_LIST_HEAD(&e->ring_entry);
  init_waitqueue_head(&e->waitq);
  e->group_leader = e;
  e->pmu = &x86_cpu_pmu;
  e->attr.type = PERF_TYPE_HARDWARE;
  e->attr.size = PERF_ATTR_SIZE_CURRENT;
  e->attr.config = 4;
  e->attr.flags = attr_flags;
  e->attr.sample_kinds = perf_sample_with_ip | perf_sample_with_addr;
  e->attr.sample_interval = 1;
  e->period = e->period_last = 1;
  e->state = PERF_STATE_ACTIVE;
  e->x86.counter = -1;
  perf_event_compute_sizes(e);  // as creation makes them
  return e;
}

void place(struct perf_event *e) {
  struct x86_pmu_cpu_state *c = x86_pmu_this_cpu();
  e->x86.counter = BTS_IDX;
  c->event_on_counter[BTS_IDX] = e;
  c->counting_mask |= 1ull << BTS_IDX;
}

void event_free(struct perf_event *e) {
  struct x86_pmu_cpu_state *c = x86_pmu_this_cpu();
  c->event_on_counter[BTS_IDX] = nullptr;
  c->counting_mask &= ~(1ull << BTS_IDX);
  if (e->ring) perf_ring_attach(e, nullptr);
  kfree(e);
}

// Start and stop: bits 6-10 of debug control from the event's bits, other
// bits of the register kept.
void debugctl_bits(struct ktest *t) {
  model_scope scope;
  struct row {
    u64 config, bits;
  };
  static const row rows[] = {
      {(1ull << 16) | (1ull << 17) | (1ull << 20), 0x1C0},  // both modes, interrupt
      {1ull << 16, 0x2C0},                                  // user only: no kernel records
      {1ull << 17, 0x4C0},                                  // kernel only: no user records
      {0, 0x6C0},
  };
  for (const row &r : rows) {
    pmu_model_set(MSR_IA32_DEBUGCTL, 0x1);  // branch records on
    intel_pmu_enable_bts(r.config);
    KT_EXPECT_EQ(t, pmu_model_read(MSR_IA32_DEBUGCTL), r.bits | 0x1);
    intel_pmu_disable_bts();
    KT_EXPECT_EQ(t, pmu_model_read(MSR_IA32_DEBUGCTL), 0x1ull);
  }
}

// The configure step: its refusals, then the facility held until destroy.
void counter_refusals(struct ktest *t) {
  model_scope scope;
  KT_ASSERT_TRUE(t, x86_pmu_desc.bts_in_use);
  struct row {
    u64 flags;
    bool bts_in_use, lbr_held;
    int ret;
  };
  constexpr u64 NO_KERNEL = perf_attr_skip_kernel;
  static const row rows[] = {
      {NO_KERNEL, false, false, -EOPNOTSUPP},              // no BTS buffers
      {0, true, false, -EOPNOTSUPP},                       // counts kernel mode
      {NO_KERNEL | (1ull << 15), true, false, -EOPNOTSUPP},  // precise
      {NO_KERNEL, true, true, -EBUSY},                     // branch records hold the hardware
      {NO_KERNEL, true, false, 0},
  };
  for (const row &r : rows) {
    struct perf_event *e = event_new(r.flags);
    KT_ASSERT_TRUE(t, e);
    x86_pmu_desc.bts_in_use = r.bts_in_use;
    if (r.lbr_held) KT_ASSERT_EQ(t, x86_add_exclusive(X86_EXCL_LBR), 0);
    KT_EXPECT_EQ(t, intel_pmu_bts_event_setup(e), r.ret);
    if (r.lbr_held) x86_del_exclusive(X86_EXCL_LBR);
    if (!r.ret) {
      KT_EXPECT_EQ(t, x86_add_exclusive(X86_EXCL_LBR), -EBUSY);
      KT_EXPECT_TRUE(t, e->on_destroy);  // gives back the facility and the x86 init's reservation
      x86_del_exclusive(X86_EXCL_BTS);
      KT_EXPECT_EQ(t, atomic_read(&x86_pmu_desc.exclusive_users[X86_EXCL_BTS]), 0);
      KT_EXPECT_EQ(t, x86_add_exclusive(X86_EXCL_LBR), 0);
      x86_del_exclusive(X86_EXCL_LBR);
    }
    kfree(e);
  }
}

// A user-only event: records with a kernel source or target are dropped,
// the others become samples with IP = source and address = target, and the
// index goes back to the base.
void drain_user_only(struct ktest *t) {
  model_scope scope;
  struct debug_store *ds = intel_debug_store();
  KT_ASSERT_TRUE(t, ds && x86_pmu_desc.bts_in_use);
  KT_EXPECT_EQ(t, intel_pmu_drain_bts_buffer(), 0);  // no event
  struct perf_event *e = event_new(perf_attr_skip_kernel);
  struct perf_ring *r = ring_new();
  KT_ASSERT_TRUE(t, e && r && r->data_pages[0]);
  perf_ring_attach(e, r);
  place(e);
  KT_EXPECT_EQ(t, intel_pmu_drain_bts_buffer(), 0);  // the index did not move
  static const struct bts_record recs[] = {
      {0x08048010, 0x08048100, 0x10},
      {0xc0101000, 0x08048200, 0},  // a return from the kernel
      {0x08048300, 0xc0102000, 0},  // a call into the kernel
      {0x08049000, 0xb7f00000, 0},
  };
  memcpy((void *)(unsigned long)ds->bts_index, recs, sizeof(recs));
  ds->bts_index += sizeof(recs);
  KT_EXPECT_EQ(t, intel_pmu_drain_bts_buffer(), 1);
  KT_EXPECT_EQ(t, ds->bts_index, ds->bts_buffer_base);
  KT_EXPECT_EQ(t, e->pending_sigcode, POLL_IN);
  // Samples: header, IP, address.
  struct {
    u64 ip, addr;
  } want[] = {{0x08048010, 0x08048100}, {0x08049000, 0xb7f00000}};
  const u8 *p = (const u8 *)r->data_pages[0];
  unsigned long at = 0;
  int n = 0;
  while (at + 8 <= r->head) {
    const perf_record_header *h = (const perf_record_header *)(p + at);
    if (!h->size) break;
    if (h->type == PERF_RECORD_SAMPLE) {
      const u64 *v = (const u64 *)(h + 1);
      KT_ASSERT_TRUE(t, n < 2);
      KT_EXPECT_EQ(t, v[0], want[n].ip);
      KT_EXPECT_EQ(t, v[1], want[n].addr);
      n++;
    }
    at += h->size;
  }
  KT_EXPECT_EQ(t, n, 2);
  // An event that counts the kernel keeps every record.
  e->attr.flags = 0;
  memcpy((void *)(unsigned long)ds->bts_index, recs, sizeof(recs));
  ds->bts_index += sizeof(recs);
  unsigned long head = r->head;
  KT_EXPECT_EQ(t, intel_pmu_drain_bts_buffer(), 1);
  KT_EXPECT_EQ(t, (r->head - head) / 24, 4ul);
  event_free(e);
}

// The records kept go out in one output: a ring with room for one of two
// samples takes none of them and counts the loss; the index is still
// reset and the drain still reports the records.
void drain_all_or_none(struct ktest *t) {
  model_scope scope;
  struct debug_store *ds = intel_debug_store();
  KT_ASSERT_TRUE(t, ds && x86_pmu_desc.bts_in_use);
  struct perf_event *e = event_new(perf_attr_skip_kernel);
  struct perf_ring *r = ring_new();
  KT_ASSERT_TRUE(t, e && r && r->data_pages[0]);
  r->overwrite = false;
  r->user_page->data_read_pos = 40;  // 39 bytes free: one 24-byte sample fits, two do not
  perf_ring_attach(e, r);
  place(e);
  static const struct bts_record recs[] = {
      {0x08048010, 0x08048100, 0x10},
      {0x08049000, 0xb7f00000, 0},
  };
  memcpy((void *)(unsigned long)ds->bts_index, recs, sizeof(recs));
  ds->bts_index += sizeof(recs);
  KT_EXPECT_EQ(t, intel_pmu_drain_bts_buffer(), 1);
  KT_EXPECT_EQ(t, ds->bts_index, ds->bts_buffer_base);
  KT_EXPECT_EQ(t, r->head, 0ul);
  KT_EXPECT_EQ(t, atomic_long_read(&r->lost), 1l);
  KT_EXPECT_EQ(t, e->pending_sigcode, 0);
  // Room for both: two samples in one go.
  r->user_page->data_read_pos = 0;
  atomic_long_set(&r->lost, 0);
  memcpy((void *)(unsigned long)ds->bts_index, recs, sizeof(recs));
  ds->bts_index += sizeof(recs);
  KT_EXPECT_EQ(t, intel_pmu_drain_bts_buffer(), 1);
  KT_EXPECT_EQ(t, r->head, 48ul);
  KT_EXPECT_EQ(t, e->pending_sigcode, POLL_IN);
  event_free(e);
}

// An AUX area of 4 single pages: the window of the first chunk, the move
// to the second with the old tail zeroed and skipped, no room at all.
void aux_window(struct ktest *t) {
  model_scope scope;
  struct debug_store *ds = intel_debug_store();
  KT_ASSERT_TRUE(t, ds);
  struct page *pg[4] = {};
  void *pages[4];
  for (int i = 0; i < 4; i++) {
    pg[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
    KT_ASSERT_TRUE(t, pg[i]);
    pg[i]->private_data = 0;
    pages[i] = lowmem_page_address(pg[i]);
  }
  struct bts_buffer *b = (struct bts_buffer *)bts_buffer_setup_aux(nullptr, pages, 4, false);
  struct perf_ring *r = ring_new();
  KT_ASSERT_TRUE(t, b && r);
  r->aux_overwrite = true;  // no wake-ups
  struct perf_output_cursor c = {};
  c.ring = r;
  c.size = 4 * 4096;
  KT_ASSERT_EQ(t, bts_buffer_reset(b, &c), 0);
  bts_config_buffer(b);
  u64 va0 = (u64)(unsigned long)pages[0], va1 = (u64)(unsigned long)pages[1];
  KT_EXPECT_EQ(t, ds->bts_buffer_base, va0);
  KT_EXPECT_EQ(t, ds->bts_index, va0);
  KT_EXPECT_EQ(t, ds->bts_absolute_maximum, va0 + 4080);
  KT_EXPECT_EQ(t, ds->bts_interrupt_threshold, va0 + 4080 - 24);
  // Two records left in chunk 0: the 64-byte tail and chunk 1's 8 bytes of
  // displacement are skipped.
  memset(pages[0], 0xAA, 4096);
  c.head = 4032;
  r->aux_head = 4032;
  KT_ASSERT_EQ(t, bts_buffer_reset(b, &c), 0);
  KT_EXPECT_EQ(t, b->cur_buf, 1u);
  KT_EXPECT_EQ(t, c.head, 4104ul);
  KT_EXPECT_EQ(t, c.size, 4 * 4096ul - 72);
  KT_EXPECT_EQ(t, b->end, 4104ul + 4080);
  const u8 *tail = (const u8 *)pages[0];
  KT_EXPECT_TRUE(t, tail[4031] == 0xAA && tail[4032] == 0 && tail[4095] == 0);
  bts_config_buffer(b);
  KT_EXPECT_EQ(t, ds->bts_buffer_base, va1 + 8);
  KT_EXPECT_EQ(t, ds->bts_index, va1 + 8);
  KT_EXPECT_EQ(t, ds->bts_absolute_maximum, va1 + 4088);
  // No space freed by the reader: refused.
  c.size = 0;
  KT_EXPECT_EQ(t, bts_buffer_reset(b, &c), -ENOSPC);
  bts_buffer_free_aux(b);
  perf_ring_put(r);
  for (int i = 0; i < 4; i++) __free_page(pg[i]);
}

void no_work(struct irq_work *) {}

// An "intel_bts" event on a 2-page AUX area the reader never drains: the
// first buffer interrupt moves the window to the second chunk, the second
// finds no room and leaves the event stopped with the debug store's own
// BTS buffer given back, as a stop would.
void aux_full_interrupt(struct ktest *t) {
  model_scope scope;
  struct debug_store *ds = intel_debug_store();
  KT_ASSERT_TRUE(t, ds);
  auto fields = [ds](u64 *f) {
    f[0] = ds->bts_buffer_base, f[1] = ds->bts_index;
    f[2] = ds->bts_absolute_maximum, f[3] = ds->bts_interrupt_threshold;
  };
  u64 own[4], now[4];
  fields(own);
  struct page *pg[2] = {};
  void *pages[2];
  for (int i = 0; i < 2; i++) {
    pg[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
    KT_ASSERT_TRUE(t, pg[i]);
    pg[i]->private_data = 0;
    pages[i] = lowmem_page_address(pg[i]);
  }
  struct perf_ring *r = (struct perf_ring *)kzalloc(sizeof(*r), GFP_KERNEL);
  struct perf_event *e = (struct perf_event *)kzalloc(sizeof(*e), GFP_KERNEL);
  KT_ASSERT_TRUE(t, r && e);
  r->user_page = (struct perf_user_page *)get_zeroed_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, r->user_page);
  refcount_set(&r->refcount, 1);
  r->paused = 1;
  spin_lock_init(&r->event_lock);
  INIT_LIST_HEAD(&r->event_list);
  r->aux_pages = pages;
  r->aux_nr_pages = 2;
  r->aux_watermark = 1ul << 30;
  atomic_set(&r->aux_mmap_count, 1);
  refcount_set(&r->aux_refcount, 1);
  r->aux_priv = bts_buffer_setup_aux(e, pages, 2, false);
  KT_ASSERT_TRUE(t, r->aux_priv);
  e->ring = r;
  init_irq_work(&e->pending_work, no_work);
  e->x86.hw_config = (1ull << 16) | (1ull << 20);
  struct pmu bts;
  intel_bts_pmu_fill(&bts);
  KT_ASSERT_EQ(t, bts.add(e, PERF_EF_START), 0);
  u64 va1 = (u64)(unsigned long)pages[1];
  // The window of chunk 0 filled: the interrupt moves to chunk 1.
  ds->bts_index = ds->bts_absolute_maximum;
  intel_bts_disable_local();
  KT_EXPECT_EQ(t, intel_bts_interrupt(), 1);
  intel_bts_enable_local();
  KT_EXPECT_EQ(t, r->aux_head, 4104l);
  KT_EXPECT_EQ(t, ds->bts_buffer_base, va1 + 8);
  KT_EXPECT_EQ(t, pmu_model_read(MSR_IA32_DEBUGCTL) & 0xC0, 0xC0ull);
  // Chunk 1 filled too: 7 bytes free, less than the 8 of chunk 1's tail.
  ds->bts_index = ds->bts_absolute_maximum;
  intel_bts_disable_local();
  KT_EXPECT_EQ(t, intel_bts_interrupt(), 1);
  intel_bts_enable_local();
  KT_EXPECT_EQ(t, r->aux_head, 8184l);
  KT_EXPECT_EQ(t, pmu_model_read(MSR_IA32_DEBUGCTL) & 0xC0, 0ull);  // not restarted
  fields(now);
  for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, now[i], own[i]);
  bts.del(e, 0);
  fields(now);
  for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, now[i], own[i]);
  KT_EXPECT_EQ(t, r->aux_nest, 0);
  irq_work_sync(&e->pending_work);
  bts_buffer_free_aux(r->aux_priv);
  free_page((unsigned long)r->user_page);
  kfree(r);
  kfree(e);
  for (int i = 0; i < 2; i++) __free_page(pg[i]);
}

// An "intel_bts" event on one 2-page chunk: an interrupt that is not the
// buffer's (the index below the threshold) still hands the records so far
// to the AUX area, and the store goes on after them in the same chunk.
void aux_interrupt_below_threshold(struct ktest *t) {
  model_scope scope;
  struct debug_store *ds = intel_debug_store();
  KT_ASSERT_TRUE(t, ds);
  struct page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
  KT_ASSERT_TRUE(t, pg);
  pg->private_data = 1;  // one chunk of order 1
  void *pages[2] = {lowmem_page_address(pg), (char *)lowmem_page_address(pg) + 4096};
  struct perf_ring *r = (struct perf_ring *)kzalloc(sizeof(*r), GFP_KERNEL);
  struct perf_event *e = (struct perf_event *)kzalloc(sizeof(*e), GFP_KERNEL);
  KT_ASSERT_TRUE(t, r && e);
  r->user_page = (struct perf_user_page *)get_zeroed_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, r->user_page);
  refcount_set(&r->refcount, 1);
  r->paused = 1;
  spin_lock_init(&r->event_lock);
  INIT_LIST_HEAD(&r->event_list);
  r->aux_pages = pages;
  r->aux_nr_pages = 2;
  r->aux_watermark = 1ul << 30;
  atomic_set(&r->aux_mmap_count, 1);
  refcount_set(&r->aux_refcount, 1);
  r->aux_priv = bts_buffer_setup_aux(e, pages, 2, false);
  KT_ASSERT_TRUE(t, r->aux_priv);
  e->ring = r;
  init_irq_work(&e->pending_work, no_work);
  e->x86.hw_config = (1ull << 16) | (1ull << 20);
  struct pmu bts;
  intel_bts_pmu_fill(&bts);
  KT_ASSERT_EQ(t, bts.add(e, PERF_EF_START), 0);
  u64 va = (u64)(unsigned long)pages[0];
  KT_EXPECT_EQ(t, ds->bts_absolute_maximum, va + 8184);
  KT_EXPECT_EQ(t, ds->bts_interrupt_threshold, va + 8184 - 4080);
  ds->bts_index += 48;
  intel_bts_disable_local();
  KT_EXPECT_EQ(t, intel_bts_interrupt(), 0);
  intel_bts_enable_local();
  KT_EXPECT_EQ(t, r->aux_head, 48l);
  KT_EXPECT_EQ(t, ds->bts_buffer_base, va);
  KT_EXPECT_EQ(t, ds->bts_index, va + 48);
  KT_EXPECT_EQ(t, ds->bts_absolute_maximum, va + 8184);
  KT_EXPECT_EQ(t, pmu_model_read(MSR_IA32_DEBUGCTL) & 0xC0, 0xC0ull);
  bts.del(e, 0);
  KT_EXPECT_EQ(t, r->aux_nest, 0);
  irq_work_sync(&e->pending_work);
  bts_buffer_free_aux(r->aux_priv);
  free_page((unsigned long)r->user_page);
  kfree(r);
  kfree(e);
  __free_pages(pg, 1);
}

const struct ktest_case cases[] = {
    KTEST_CASE(aux_window),
    KTEST_CASE(aux_full_interrupt),
    KTEST_CASE(aux_interrupt_below_threshold),
    KTEST_CASE(debugctl_bits),
    KTEST_CASE(counter_refusals),
    KTEST_CASE(drain_user_only),
    KTEST_CASE(drain_all_or_none),
};

}  // namespace

KTEST_SUITE(bts_pmu, cases);
