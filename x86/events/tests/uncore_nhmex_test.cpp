// The Nehalem-EX uncore on the register model (a row per model with its
// pmus and counters, the global enable, the interleaved rbox registers,
// the box enable bits, the shared mbox and rbox filters) and the Tigerlake
// memory controller on a memory block (the host bridge found, counters of
// 64 bits, its aliases, and the two warnings that leave the type out).
#include "../../../drivers/pci/tests/fake_pci.h"
#include "../intel/uncore.h"

#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/string.h"
#include "pmu_model_uncore.h"
#include "uncore_test_util.h"

namespace {

const struct x86_pmu_hw_ops *saved_hw;
const struct uncore_mmio_map_ops *saved_mmio;

// A memory block stands in for the Tigerlake MCHBAR window.
alignas(8) u8 mchbar_block[0xE000];
int block_maps;
u64 block_addr;  // the address of the last mapping
bool block_fails;
void *block_map(u32 size) {
  if (block_fails || size > sizeof(mchbar_block)) return nullptr;
  block_maps++;
  return mchbar_block;
}
void block_unmap(void *addr) {
  if (addr == mchbar_block) block_maps--;
}
void *block_map_at(u64 addr, unsigned long size) {
  block_addr = addr;
  return block_map((u32)size);
}
const struct uncore_mmio_map_ops block_ops = {block_map_at, block_unmap};
// The client memory controller of the Icelake client rows, on the same block.
int block_find(void) { return 0; }
const struct uncore_imc_map_ops client_block_ops = {block_find, block_map, block_unmap};
const struct uncore_imc_map_ops *saved_imc;

void use_model(u8 model, int cores) {
  saved_hw = x86_pmu_hw;
  pmu_model_uncore_reset(model, cores);
  x86_pmu_hw = &pmu_model_ops;
  saved_mmio = uncore_mmio_map;
  uncore_mmio_map = &block_ops;
  saved_imc = uncore_imc_map;
  uncore_imc_map = &client_block_ops;
  memset(mchbar_block, 0, sizeof(mchbar_block));
  block_fails = false;
}

void done(void) {
  intel_uncore_exit();
  x86_pmu_hw = saved_hw;
  uncore_mmio_map = saved_mmio;
  uncore_imc_map = saved_imc;
}

struct uncore_pmu *pmu_of(struct uncore_unit_type *type, int idx) { return &type->pmus[idx]; }

int init_add(struct perf_event *e) {
  int ret = uncore_pmu_event_init(e);
  return ret ? ret : uncore_pmu_event_add(e, PERF_EF_START);
}

char rec_text[256];
// Whether a record from `seq` on holds `text`.
bool logged(u64 seq, const char *text) {
  struct printk_info info;
  struct prb_record r = {&info, rec_text, sizeof(rec_text) - 1};
  for (; prb_read_record(prb, seq, &r); seq = info.seq + 1) {
    size_t n = info.text_len;
    rec_text[n < sizeof(rec_text) - 1 ? n : sizeof(rec_text) - 1] = 0;
    if (strstr(rec_text, text)) return true;
  }
  return false;
}

// Both models register the same pmus; each type takes as many events as
// it has counters (the wbox one more on its fixed counter), and its boxes
// are switched on through their own enable bits under the global enable.
void models(struct ktest *t) {
  static const struct {
    struct uncore_unit_type *type;
    const char *first, *last, *absent;
    int counters;  // events a box takes
    u32 box_ctl;   // of the last box, 0 none
    u64 enable;
  } types[] = {
      {&nhmex_uncore_ubox, "uncore_ubox", "uncore_ubox", "uncore_ubox_0", 1, 0, 0},
      {&nhmex_uncore_cbox, "uncore_cbox_0", "uncore_cbox_9", "uncore_cbox_10", 6, 0xFC0, 0x3F},
      {&nhmex_uncore_bbox, "uncore_bbox_0", "uncore_bbox_1", "uncore_bbox", 4, 0xC60, 0xF},
      {&nhmex_uncore_sbox, "uncore_sbox_0", "uncore_sbox_1", "uncore_sbox_2", 4, 0xE40, 0xF},
      {&nhmex_uncore_mbox, "uncore_mbox_0", "uncore_mbox_1", "uncore_mbox", 6, 0xCE0, 0x3F},
      {&nhmex_uncore_rbox, "uncore_rbox_0", "uncore_rbox_1", "uncore_rbox", 8, 0xE20, 0xFF},
      {&nhmex_uncore_wbox, "uncore_wbox", "uncore_wbox", "uncore_wbox_0", 5, 0xC80, 0x8000000F},
  };
  static struct perf_event ev[9];
  static const u8 nhmex_models[] = {0x2E, 0x2F};
  for (u8 model : nhmex_models) {
    use_model(model, 8);
    KT_ASSERT_EQ(t, intel_uncore_init(), 0);
    KT_EXPECT_EQ(t, pmu_model_read(0xC00), 0x10000000ull);
    KT_EXPECT_FALSE(t, uncore_test_registered("uncore"));
    for (const auto &r : types) {
      KT_EXPECT_TRUE(t, uncore_test_registered(r.first));
      KT_EXPECT_TRUE(t, uncore_test_registered(r.last));
      KT_EXPECT_FALSE(t, uncore_test_registered(r.absent));
      KT_EXPECT_EQ(t, r.type->perf_ctr_bits, 48);
      if (r.box_ctl) KT_EXPECT_EQ(t, pmu_model_read(r.box_ctl), r.enable);
      struct uncore_pmu *pmu = pmu_of(r.type, r.type->num_boxes - 1);
      for (int i = 0; i <= r.counters; i++) {
        // The wbox's first event is its clock on the fixed counter.
        u64 config = r.type == &nhmex_uncore_wbox && i == 0 ? 0xFF : 0x0100 | (u64)(0x10 + i);
        uncore_test_event(&ev[i], pmu, config);
        KT_EXPECT_EQ(t, init_add(&ev[i]), i < r.counters ? 0 : -EINVAL);
      }
      for (int i = 0; i < r.counters; i++) uncore_pmu_event_del(&ev[i], 0);
    }
    // The pmu's disable and enable clear and set the box's bits.
    struct uncore_pmu *mbox = pmu_of(&nhmex_uncore_mbox, 1);
    mbox->pmu.disable(&mbox->pmu);
    KT_EXPECT_EQ(t, pmu_model_read(0xCE0), 0ull);
    mbox->pmu.enable(&mbox->pmu);
    KT_EXPECT_EQ(t, pmu_model_read(0xCE0), 0x3Full);
    done();
    KT_EXPECT_FALSE(t, uncore_test_registered("uncore_rbox_1"));
    KT_EXPECT_EQ(t, pmu_model_read(0xC00), 0ull);  // exit clears the global enable
  }
}

// Interleaved registers: counter 3 of rbox 1 has its control at 0xE36 and
// counts at 0xE37; the wbox clock runs on its fixed counter.
void registers(struct ktest *t) {
  use_model(0x2E, 8);
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  static struct perf_event ev[4];
  struct uncore_pmu *rbox = pmu_of(&nhmex_uncore_rbox, 1);
  for (int i = 0; i < 4; i++) {
    uncore_test_event(&ev[i], rbox, 0x0810 + (u64)i);
    KT_ASSERT_EQ(t, init_add(&ev[i]), 0);
  }
  struct perf_event *e = nullptr;
  for (auto &x : ev)
    if (x.x86.counter == 3) e = &x;
  KT_ASSERT_TRUE(t, e != nullptr);
  KT_EXPECT_EQ(t, e->x86.config_msr, 0xE36u);
  KT_EXPECT_EQ(t, e->x86.counter_msr, 0xE37u);
  KT_EXPECT_EQ(t, pmu_model_read(0xE36), e->attr.config | (1ull << 22));
  pmu_model_set(0xE37, (1ull << 48) - 3);
  uncore_pmu_event_read(e);
  u64 before = (u64)atomic64_read(&e->count);
  pmu_model_uncore_count(0xE36, 0xE37, 10);  // across the 48-bit wrap
  uncore_pmu_event_read(e);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&e->count) - before, 10ull);
  for (auto &x : ev) uncore_pmu_event_del(&x, 0);
  KT_EXPECT_EQ(t, pmu_model_read(0xE36), 0ull);

  struct uncore_pmu *cbox = pmu_of(&nhmex_uncore_cbox, 9);
  uncore_test_event(&ev[0], cbox, 0x0134);
  KT_ASSERT_EQ(t, init_add(&ev[0]), 0);
  KT_EXPECT_EQ(t, ev[0].x86.config_msr, 0xFD0u + 2 * (u32)ev[0].x86.counter);
  uncore_pmu_event_del(&ev[0], 0);

  struct uncore_pmu *wbox = pmu_of(&nhmex_uncore_wbox, 0);
  uncore_test_event(&ev[0], wbox, 0xFF);
  KT_ASSERT_EQ(t, init_add(&ev[0]), 0);
  KT_EXPECT_EQ(t, ev[0].x86.counter, UNCORE_PMC_IDX_FIXED);
  KT_EXPECT_EQ(t, pmu_model_read(0x395), 1ull);
  pmu_model_uncore_count(0x395, 0x394, 7);
  uncore_pmu_event_read(&ev[0]);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&ev[0].count), 7ull);
  uncore_pmu_event_del(&ev[0], 0);
  // Only the wbox has a fixed counter.
  uncore_test_event(&ev[0], rbox, 0xFF);
  KT_EXPECT_EQ(t, uncore_pmu_event_init(&ev[0]), -EINVAL);
  KT_EXPECT_STREQ(t, uncore_test_show(rbox, "events", "qpi1_filt_send"), "event=0x2,iperf_cfg=0x80000000");
  KT_EXPECT_STREQ(t, uncore_test_show(pmu_of(&nhmex_uncore_bbox, 0), "events", "bbox_cmds_write"), "event=0x1,umask=0x2");
  KT_EXPECT_STREQ(t, uncore_test_show(pmu_of(&nhmex_uncore_mbox, 0), "format", "filter_mask"), "config2:34-61\n");
  KT_EXPECT_STREQ(t, uncore_test_show(rbox, "format", "xbr_mm_cfg"), "config:32-63\n");
  done();
}

// The rbox's link configurations and the mbox's address matcher are shared
// by the events of a box: the same value is shared, another one refused
// until the holders are gone; other boxes and other fields are free.
void shared_filters(struct ktest *t) {
  use_model(0x2F, 10);
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  static struct perf_event ev[6];
  struct uncore_pmu *r0 = pmu_of(&nhmex_uncore_rbox, 0), *r1 = pmu_of(&nhmex_uncore_rbox, 1);
  static const struct {
    struct uncore_pmu **pmu;
    u64 config, config1;
    int ret;
  } rsteps[] = {
      {&r0, 0x01, 0x80000000, 0},        // qpi0_flit_send takes link 0's configuration
      {&r0, 0x01, 0x80000000, 0},        // the same value shares it
      {&r0, 0x01, 0x40000000, -EINVAL},  // qpi0_idle_filt needs another value
      {&r0, 0x02, 0x40000000, 0},        // link 1's configuration is free
      {&r1, 0x01, 0x40000000, 0},        // and so is the other box's
  };
  for (size_t i = 0; i < sizeof(rsteps) / sizeof(rsteps[0]); i++) {
    uncore_test_event(&ev[i], *rsteps[i].pmu, rsteps[i].config, rsteps[i].config1);
    KT_EXPECT_EQ(t, init_add(&ev[i]), rsteps[i].ret);
  }
  KT_EXPECT_EQ(t, pmu_model_read(0xE04), 0x80000000ull);
  KT_EXPECT_EQ(t, pmu_model_read(0xE05), 0x40000000ull);
  KT_EXPECT_EQ(t, pmu_model_read(0xE24), 0x40000000ull);
  // A group of a holder and the refused value is refused at initialisation.
  uncore_test_event(&ev[5], r0, 0x01, 0x40000000);
  ev[5].group_leader = &ev[0];
  KT_EXPECT_EQ(t, uncore_pmu_event_init(&ev[5]), -EINVAL);
  // Still refused while one holder stays; taken once both are gone.
  uncore_pmu_event_del(&ev[0], 0);
  uncore_test_event(&ev[2], r0, 0x01, 0x40000000);
  KT_EXPECT_EQ(t, init_add(&ev[2]), -EINVAL);
  uncore_pmu_event_del(&ev[1], 0);
  KT_EXPECT_EQ(t, init_add(&ev[2]), 0);
  KT_EXPECT_EQ(t, pmu_model_read(0xE04), 0x40000000ull);
  // The crossbar match configuration goes to its register, not to the event control.
  uncore_test_event(&ev[0], r0, 0x1234567800000004ull, 0xAA, 0x55);
  KT_ASSERT_EQ(t, init_add(&ev[0]), 0);
  KT_EXPECT_EQ(t, pmu_model_read(ev[0].x86.config_msr), 0x4ull | (1ull << 22));
  KT_EXPECT_EQ(t, pmu_model_read(0xE08), 0x12345678ull);
  KT_EXPECT_EQ(t, pmu_model_read(0xE09), 0xAAull);
  KT_EXPECT_EQ(t, pmu_model_read(0xE0A), 0x55ull);
  static const int holders[] = {0, 2, 3, 4};
  for (int i : holders) uncore_pmu_event_del(&ev[i], 0);

  // The mbox's address matcher: match 0x1234, mask 0xF0 and its enable.
  struct uncore_pmu *m0 = pmu_of(&nhmex_uncore_mbox, 0);
  const u64 mm = (1ull << 63) | (0xF0ull << 34) | 0x1234, other = (1ull << 63) | 0x5678;
  static const struct {
    u64 config, config1, config2;
    int ret;
  } msteps[] = {
      {0x0C00, 0, mm, 0},
      {0x0E00, 0, mm, 0},
      {0x0C00, 0, other, -EINVAL},
      {0x0A00, 0x77, 0, 0},          // the companion register is another field
      {0x0A00, 0x78, 0, -EINVAL},    // ... shared the same way
  };
  for (size_t i = 0; i < sizeof(msteps) / sizeof(msteps[0]); i++) {
    uncore_test_event(&ev[i], m0, msteps[i].config, msteps[i].config1, msteps[i].config2);
    KT_EXPECT_EQ(t, init_add(&ev[i]), msteps[i].ret);
  }
  KT_EXPECT_EQ(t, pmu_model_read(0xCA5), 0x1234ull | (1ull << 63));
  KT_EXPECT_EQ(t, pmu_model_read(0xCA6), 0xF0ull);
  KT_EXPECT_EQ(t, pmu_model_read(0xCA4), 0x77ull);
  KT_EXPECT_EQ(t, pmu_model_read(ev[0].x86.config_msr), 0x0C01ull);  // the mbox's enable is bit 0
  static const int mholders[] = {0, 1, 3};
  for (int i : mholders) uncore_pmu_event_del(&ev[i], 0);
  uncore_test_event(&ev[2], m0, 0x0C00, 0, other);
  KT_EXPECT_EQ(t, init_add(&ev[2]), 0);
  KT_EXPECT_EQ(t, pmu_model_read(0xCA5), 0x5678ull | (1ull << 63));
  uncore_pmu_event_del(&ev[2], 0);
  done();
}

// Tigerlake: the MCHBAR of the host bridge holds the three 64-bit
// counters; without the bridge or with MCHBAR disabled the type is left
// out with a warning and the cbox pmus stay; a failed mapping leaves the
// box without registers.
void tigerlake(struct ktest *t) {
  u64 seq = prb_end_seq(prb);
  use_model(0x8C, 4);
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  KT_EXPECT_TRUE(t, logged(seq, "perf uncore: Cannot find matched IMC device."));
  KT_EXPECT_FALSE(t, uncore_test_registered("uncore_imc_free_running"));
  KT_EXPECT_TRUE(t, uncore_test_registered("uncore_cbox_3"));
  done();

  static struct fake_pci fk;
  for (int mode = 0; mode < 3; mode++) {  // MCHBAR disabled, enabled, not mapped
    bool enabled = mode > 0;
    fake_pci_begin(&fk);
    struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(0, 0), 0x8086, 0x9A14, 0x060000, 0);
    fake_write32(fn, 0x48, enabled ? 0xFED1C001 : 0xFED1C000);
    fake_write32(fn, 0x4C, 0);
    fake_pci_scan(&fk, 0, false);
    seq = prb_end_seq(prb);
    use_model(0x8D, 2);
    block_fails = mode == 2;
    KT_EXPECT_EQ(t, intel_uncore_init(), 0);
    KT_EXPECT_EQ(t, uncore_test_registered("uncore_imc_free_running"), enabled);
    KT_EXPECT_EQ(t, logged(seq, "perf uncore: MCHBAR is disabled. Failed to map IMC free-running counters."),
                 !enabled);
    KT_EXPECT_EQ(t, logged(seq, "perf uncore: Failed to ioremap for imc_free_running."), mode == 2);
    if (mode == 2) {
      static struct perf_event e;
      uncore_test_event(&e, pmu_of(&tgl_uncore_imc_free_running, 0), 0x10FF);
      KT_EXPECT_EQ(t, init_add(&e), 0);
      uncore_pmu_event_read(&e);
      KT_EXPECT_EQ(t, (u64)atomic64_read(&e.count), 0ull);
      uncore_pmu_event_del(&e, 0);
    }
    if (mode == 1) {
      KT_EXPECT_EQ(t, tgl_uncore_imc_base(), 0xFED10000ull);
      KT_EXPECT_EQ(t, block_maps, 1);
      KT_EXPECT_EQ(t, block_addr, 0xFED10000ull);
      struct uncore_pmu *pmu = pmu_of(&tgl_uncore_imc_free_running, 0);
      KT_EXPECT_STREQ(t, uncore_test_show(pmu, "events", "data_read"), "event=0xff,umask=0x20");
      KT_EXPECT_STREQ(t, uncore_test_show(pmu, "events", "data_read.scale"), "6.103515625e-5");
      KT_EXPECT_STREQ(t, uncore_test_show(pmu, "events", "data_total.unit"), "MiB");
      static struct perf_event e;
      static const struct {
        u64 config;
        int ret;
        u32 reg;
      } cases[] = {{0x10FF, 0, 0xD840}, {0x20FF, 0, 0xD858}, {0x30FF, 0, 0xD8A0}, {0x40FF, -EINVAL, 0},
                   {0x11FF, -EINVAL, 0}};
      for (const auto &c : cases) {
        uncore_test_event(&e, pmu, c.config);
        KT_EXPECT_EQ(t, uncore_pmu_event_init(&e), c.ret);
        if (!c.ret) KT_EXPECT_EQ(t, e.x86.counter_msr, c.reg);
      }
      // data_read over the 32-bit boundary: 64-bit counters, no wrap.
      u64 v = 0xFFFFFFF0ull;
      memcpy(mchbar_block + 0xD858, &v, 8);
      uncore_test_event(&e, pmu, 0x20FF);
      KT_EXPECT_EQ(t, init_add(&e), 0);
      v = 0x100000030ull;
      memcpy(mchbar_block + 0xD858, &v, 8);
      uncore_pmu_event_read(&e);
      KT_EXPECT_EQ(t, (u64)atomic64_read(&e.count), 0x40ull);
      uncore_pmu_event_del(&e, 0);
    }
    done();
    KT_EXPECT_EQ(t, block_maps, 0);
    fake_pci_end(&fk);
  }
}

// Icelake client has the Skylake-class types.
void icelake_client(struct ktest *t) {
  static const u8 icl_models[] = {0x7D, 0x7E, 0x9D};
  for (u8 model : icl_models) {
    use_model(model, 4);
    KT_ASSERT_EQ(t, intel_uncore_init(), 0);
    KT_EXPECT_TRUE(t, uncore_test_registered("uncore_cbox_3"));
    KT_EXPECT_TRUE(t, uncore_test_registered("uncore_arb"));
    KT_EXPECT_TRUE(t, uncore_test_registered("uncore_imc"));
    KT_EXPECT_EQ(t, pmu_model_read(0xE01), 0x2000001Full);
    done();
  }
}

struct ktest_case cases[] = {
    KTEST_CASE(models),
    KTEST_CASE(registers),
    KTEST_CASE(shared_filters),
    KTEST_CASE(tigerlake),
    KTEST_CASE(icelake_client),
};

}  // namespace

KTEST_SUITE(intel_uncore_nhmex, cases);
