// The Knights Landing, Skylake-SP, Icelake-server and Snowridge uncore on
// the register model (MSR boxes), made-up PCI functions (configuration
// space boxes, the agents' capability register, the memory controller)
// and memory blocks (MMIO boxes): a row per model with its pmus, the box
// registers of the telling types, the "cha" filters and the filter
// register of each server box, the free-running counters through their
// box offsets, the I/O-stack mapping files and the memory-mapped memory
// controller.
#include "../intel/uncore_skx.h"

#include "../../../drivers/pci/tests/fake_pci.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "pmu_model_uncore.h"
#include "uncore_test_util.h"

namespace {

const struct x86_pmu_hw_ops *saved_hw;
const struct uncore_mmio_map_ops *saved_mmio;
struct fake_pci fk;
constexpr u8 BUS = 0x10;

// Memory blocks stand in for the memory controller's windows: each mapping
// gets its own, remembered with the address asked for.
struct mapping {
  u64 addr;
  void *block;
};
struct mapping maps[20];
int nr_maps;
void *block_map(u64 addr, unsigned long size) {
  if (nr_maps >= (int)(sizeof(maps) / sizeof(maps[0]))) return nullptr;
  void *p = kzalloc(size, GFP_KERNEL);
  if (p) maps[nr_maps++] = {addr, p};
  return p;
}
void block_unmap(void *addr) {
  for (int i = 0; i < nr_maps; i++)
    if (maps[i].block == addr) {
      kfree(addr);
      maps[i] = maps[--nr_maps];
      return;
    }
}
const struct uncore_mmio_map_ops block_ops = {block_map, block_unmap};
u8 *block_at(u64 addr) {
  for (int i = 0; i < nr_maps; i++)
    if (maps[i].addr == addr) return static_cast<u8 *>(maps[i].block);
  return nullptr;
}

// A family 6 processor of `model` and an empty PCI hierarchy.
void use_model(u8 model) {
  saved_hw = x86_pmu_hw;
  pmu_model_uncore_cpu(model, 8);
  x86_pmu_hw = &pmu_model_ops;
  saved_mmio = uncore_mmio_map;
  uncore_mmio_map = &block_ops;
  fake_pci_begin(&fk);
}

void done(void) {
  intel_uncore_exit();
  x86_pmu_hw = saved_hw;
  uncore_mmio_map = saved_mmio;
  fake_pci_end(&fk);
}

// A function with writable registers, the extended ones too, in a
// multi-function slot (a function 0 of no interest is put there first).
struct fake_fn *fn_add(u8 dev, u8 func, u16 id) {
  if (func && !fake_fn_find(&fk, BUS, (u8)PCI_DEVFN(dev, 0)))
    fake_fn_add(&fk, BUS, (u8)PCI_DEVFN(dev, 0), 0x8086, 0x0DFF, 0x088000, 0x80);
  struct fake_fn *fn = fake_fn_add(&fk, BUS, (u8)PCI_DEVFN(dev, func), 0x8086, id, 0x110100, 0x80);
  if (!fn) return nullptr;
  fake_pcie_cap(fn, PCI_EXP_TYPE_RC_END, false, 2);
  fn->ext = true;
  for (int where = 0x40; where < 0x1000; where += 4) fake_set_wmask(fn, where, 0xFFFFFFFF);
  return fn;
}

bool scan(void) {
  if (!fake_pci_scan(&fk, BUS, false)) return false;
  pci_bus_add_devices(fk.root);
  return true;
}

u32 cfg(u8 dev, u8 func, int where) { return fake_read32(fake_fn_find(&fk, BUS, (u8)PCI_DEVFN(dev, func)), where); }

// ---- a row per model ----

// The configuration agents' capability register (Skylake-SP, and the two
// halves on Icelake server), the ubox that makes the bus-to-die map, one
// box function and the memory controller's function.
struct model_row {
  u8 model;
  u16 cap_did;
  u32 cap_lo, cap_hi;
  u16 ubox_did;
  u8 box_dev, box_func;
  u16 box_did;
  bool imc_fn;
  const char *present[6];
  const char *absent[4];
};

void models(struct ktest *t) {
  static const struct model_row rows[] = {
      {0x57, 0, 0, 0, 0x7814, 9, 3, 0x7843, false,
       {"uncore_ubox", "uncore_cha_0", "uncore_cha_37", "uncore_pcu", "uncore_irp", "uncore_imc_4"},
       {"uncore_cha_38", "uncore_imc_0", "uncore_edc_uclk_0", nullptr}},
      {0x85, 0, 0, 0, 0x7814, 24, 2, 0x7835, false,
       {"uncore_cha_37", "uncore_irp", "uncore_edc_eclk_0", nullptr, nullptr, nullptr},
       {"uncore_edc_eclk_1", nullptr, nullptr, nullptr}},
      // Five agents counted from CAPID6.
      {0x55, 0x2083, 0x1F, 0, 0x2014, 9, 0, 0x2066, false,
       {"uncore_cha_4", "uncore_iio_5", "uncore_irp_5", "uncore_pcu", "uncore_iio_free_running_5", "uncore_m2m_1"},
       {"uncore_cha_5", "uncore_m2m_0", "uncore_iio_6", nullptr}},
      // The PCIe mesh stops are configuration-space boxes: the one found is
      // registered, not the others of the table.
      {0x55, 0, 0, 0, 0x2014, 22, 1, 0x2088, false,
       {"uncore_m2pcie_1", "uncore_ubox", nullptr, nullptr, nullptr, nullptr},
       {"uncore_m2pcie_0", "uncore_m2pcie_2", nullptr, nullptr}},
      // No configuration agent: no "cha".
      {0x55, 0, 0, 0, 0x2014, 14, 0, 0x2058, false,
       {"uncore_ubox", "uncore_iio_0", "uncore_upi_0", nullptr, nullptr, nullptr},
       {"uncore_cha_0", "uncore_cha", nullptr, nullptr}},
      // 35 agents from CAPID6 and CAPID7.
      {0x6A, 0x345B, 0xFFFFFFFF, 0x7, 0x3450, 3, 1, 0x3441, true,
       {"uncore_cha_34", "uncore_m2pcie_5", "uncore_upi_1", "uncore_imc_11", "uncore_imc_free_running_3",
        "uncore_iio_free_running_5"},
       {"uncore_cha_35", "uncore_imc_12", "uncore_upi_0", nullptr}},
      // More agent bits than the 40 boxes of the offset table: 40.
      {0x6A, 0x345B, 0xFFFFFFFF, 0xFFFFFFFF, 0x3450, 3, 1, 0x3441, false,
       {"uncore_cha_39", nullptr, nullptr, nullptr, nullptr, nullptr},
       {"uncore_cha_40", nullptr, nullptr, nullptr}},
      {0x6C, 0x345B, 0x3, 0, 0x3450, 12, 0, 0x344A, false,
       {"uncore_cha_1", "uncore_m2m_0", "uncore_pcu", nullptr, nullptr, nullptr},
       {"uncore_cha_2", "uncore_imc_0", "uncore_imc_free_running_0", nullptr}},
      {0x86, 0, 0, 0, 0x3460, 4, 0, 0x334A, true,
       {"uncore_cha_5", "uncore_iio_4", "uncore_m2pcie_4", "uncore_pcie3", "uncore_imc_1", "uncore_imc_free_running"},
       {"uncore_cha_6", "uncore_iio_5", "uncore_imc_2", "uncore_m2m"}},
  };
  for (const auto &r : rows) {
    use_model(r.model);
    if (r.cap_did) {
      struct fake_fn *cap = fn_add(30, 3, r.cap_did);
      fake_poke(cap, 0x9C, 4, r.cap_lo);
      fake_poke(cap, 0xA0, 4, r.cap_hi);
    }
    fn_add(8, 2, r.ubox_did);
    if (r.box_did != r.ubox_did) fn_add(r.box_dev, r.box_func, r.box_did);
    if (r.imc_fn) fn_add(0, 1, 0x3451);
    KT_ASSERT_TRUE(t, scan());
    KT_EXPECT_EQ(t, intel_uncore_init(), 0);
    for (const char *name : r.present)
      if (name) KT_EXPECT_TRUE(t, uncore_test_registered(name));
    for (const char *name : r.absent)
      if (name) KT_EXPECT_FALSE(t, uncore_test_registered(name));
    done();
    KT_EXPECT_FALSE(t, uncore_test_registered(r.present[0]));
  }
  // Without a ubox the PCI types are left out; the MSR types stay.
  use_model(0x55);
  fn_add(9, 0, 0x2066);
  KT_ASSERT_TRUE(t, scan());
  KT_EXPECT_EQ(t, intel_uncore_init(), 0);
  KT_EXPECT_FALSE(t, uncore_test_registered("uncore_m2m_1"));
  KT_EXPECT_TRUE(t, uncore_test_registered("uncore_irp_0"));
  done();
  // Under a hypervisor none appears.
  use_model(0x55);
  pmu_model_set_cpuid(1, 0, 0x50650, 0, 1u << 31, 0);
  KT_ASSERT_TRUE(t, scan());
  KT_EXPECT_EQ(t, intel_uncore_init(), -ENODEV);
  KT_EXPECT_FALSE(t, uncore_test_registered("uncore_ubox"));
  done();
}

// ---- MSR boxes ----

// Counter i of the box: its control and counter MSRs, the box control
// initialised, and the thread-id filter written to the box's filter pair.
void cha_registers(struct ktest *t) {
  static const struct {
    u8 model;
    u32 cap_lo, cap_hi;
    int box;
    u32 box_ctl, ctl0, ctr0, filter;
    u64 init;
  } cases[] = {
      {0x55, 0xF, 0, 3, 0xE30, 0xE31, 0xE38, 0xE35, 0x3},                   // Skylake-SP: 0x10 apart
      {0x57, 0, 0, 2, 0xE18, 0xE19, 0xE20, 0xE1D, 0x10003},                 // Knights Landing: 0xC apart
      {0x6A, 0xFFFFFFFF, 0xFF, 17, 0xEEE, 0xEEF, 0xEF6, 0xEF3, 0x3},        // Icelake server, from 0xE00
      {0x6A, 0xFFFFFFFF, 0xFF, 18, 0xF0A, 0xF0B, 0xF12, 0xF0F, 0x3},        // ... from 0xF0A
      {0x6A, 0xFFFFFFFF, 0xFF, 34, 0xB60, 0xB61, 0xB68, 0xB65, 0x3},        // ... from 0xB60
      {0x86, 0, 0, 5, 0x1C50, 0x1C51, 0x1C58, 0x1C55, 0x3},                 // Snowridge
  };
  static struct perf_event e;
  for (const auto &c : cases) {
    use_model(c.model);
    pmu_model_uncore_msr(c.box_ctl, 32);
    for (u32 i = 0; i < 4; i++) {
      pmu_model_uncore_msr(c.ctl0 + i, 32);
      pmu_model_uncore_msr(c.ctr0 + i, 48);
    }
    pmu_model_uncore_msr(c.filter, 32);
    pmu_model_uncore_msr(c.filter + 1, 32);
    if (c.model == 0x55 || c.model == 0x6A) {
      struct fake_fn *cap = fn_add(30, 3, c.model == 0x55 ? 0x2083 : 0x345B);
      fake_poke(cap, 0x9C, 4, c.cap_lo);
      fake_poke(cap, 0xA0, 4, c.cap_hi);
    }
    KT_ASSERT_TRUE(t, scan());
    KT_ASSERT_EQ(t, intel_uncore_init(), 0);
    struct uncore_unit_type *type = c.model == 0x55   ? &skx_uncore_cha
                                    : c.model == 0x57 ? &knl_uncore_cha
                                    : c.model == 0x6A ? &icx_uncore_cha
                                                      : &snr_uncore_cha;
    KT_EXPECT_EQ(t, pmu_model_read(c.box_ctl), c.init);
    // Thread 5, with the thread-id enable (bit 19).
    uncore_test_event(&e, &type->pmus[c.box], 0x80134, 0x5);
    KT_ASSERT_EQ(t, uncore_pmu_event_init(&e), 0);
    KT_ASSERT_EQ(t, uncore_pmu_event_add(&e, PERF_EF_START), 0);
    int i = e.x86.counter;
    KT_EXPECT_EQ(t, e.x86.config_msr, c.ctl0 + (u32)i);
    KT_EXPECT_EQ(t, e.x86.counter_msr, c.ctr0 + (u32)i);
    KT_EXPECT_EQ(t, pmu_model_read(c.ctl0 + (u32)i), 0x80134ull | (1ull << 22));
    KT_EXPECT_EQ(t, pmu_model_read(c.filter), 0x5ull);
    pmu_model_set(c.ctr0 + (u32)i, 1234);
    uncore_pmu_event_read(&e);
    KT_EXPECT_EQ(t, (u64)atomic64_read(&e.count), 1234ull);
    uncore_pmu_event_del(&e, 0);
    done();
  }
  KT_EXPECT_EQ(t, icx_cha_msr_offset(17), 0x38Eu);
  KT_EXPECT_EQ(t, icx_cha_msr_offset(39), 0x46u);
}

// The filter register of box b lies at the type's filter base plus the
// box's register offset (a step or the offset table), for the first,
// second and a high box of every server "cbox"/"cha"; the event's thread
// id reaches it.
void filter_register_per_box(struct ktest *t) {
  static const struct {
    u8 model;
    struct uncore_unit_type *type;
    int box;
    u32 filter;
  } cases[] = {
      {0x2D, &snbep_uncore_cbox, 0, 0xD14}, {0x2D, &snbep_uncore_cbox, 1, 0xD34}, {0x2D, &snbep_uncore_cbox, 7, 0xDF4},
      {0x3E, &ivbep_uncore_cbox, 0, 0xD14}, {0x3E, &ivbep_uncore_cbox, 1, 0xD34}, {0x3E, &ivbep_uncore_cbox, 14, 0xED4},
      {0x3F, &hswep_uncore_cbox, 0, 0xE05}, {0x3F, &hswep_uncore_cbox, 1, 0xE15}, {0x3F, &hswep_uncore_cbox, 17, 0xF15},
      {0x4F, &bdx_uncore_cbox, 0, 0xE05},   {0x4F, &bdx_uncore_cbox, 1, 0xE15},   {0x4F, &bdx_uncore_cbox, 23, 0xF75},
      {0x57, &knl_uncore_cha, 0, 0xE05},    {0x57, &knl_uncore_cha, 1, 0xE11},    {0x57, &knl_uncore_cha, 37, 0xFC1},
      {0x55, &skx_uncore_cha, 0, 0xE05},    {0x55, &skx_uncore_cha, 1, 0xE15},    {0x55, &skx_uncore_cha, 27, 0xFB5},
      {0x6A, &icx_uncore_cha, 0, 0xE05},    {0x6A, &icx_uncore_cha, 1, 0xE13},    {0x6A, &icx_uncore_cha, 17, 0xEF3},
      {0x6A, &icx_uncore_cha, 18, 0xF0F},   {0x6A, &icx_uncore_cha, 34, 0xB65},   {0x6A, &icx_uncore_cha, 39, 0xBAB},
      {0x86, &snr_uncore_cha, 0, 0x1C05},   {0x86, &snr_uncore_cha, 1, 0x1C15},   {0x86, &snr_uncore_cha, 5, 0x1C55},
  };
  static struct perf_event e;
  for (const auto &c : cases) {
    use_model(c.model);
    // The high half, where the layout splits the value.
    uncore_filter_layout layout = c.type->filter->layout;
    u32 high = layout == uncore_filter_layout::split6 ? c.filter + 6 : c.filter + 1;
    pmu_model_uncore_msr(c.filter, layout == uncore_filter_layout::wide ? 64 : 32);
    if (layout != uncore_filter_layout::wide) pmu_model_uncore_msr(high, 32);
    // Every agent of the capability registers (28 on Skylake-SP, 40 on Icelake server).
    if (c.model == 0x55 || c.model == 0x6A) {
      struct fake_fn *cap = fn_add(30, 3, c.model == 0x55 ? 0x2083 : 0x345B);
      fake_poke(cap, 0x9C, 4, 0xFFFFFFFF);
      fake_poke(cap, 0xA0, 4, 0xFF);
    }
    KT_ASSERT_TRUE(t, scan());
    KT_ASSERT_EQ(t, intel_uncore_init(), 0);
    KT_ASSERT_TRUE(t, c.box < c.type->num_boxes);
    uncore_test_event(&e, &c.type->pmus[c.box], (1ull << 19) | 0x34, 0x5);
    KT_ASSERT_EQ(t, uncore_pmu_event_init(&e), 0);
    KT_EXPECT_EQ(t, e.x86.extra_reg.msr, c.filter);
    KT_ASSERT_EQ(t, uncore_pmu_event_add(&e, PERF_EF_START), 0);
    KT_EXPECT_EQ(t, pmu_model_read(c.filter), 0x5ull);
    uncore_pmu_event_del(&e, 0);
    done();
  }
}

// Knights Landing's "cha" filter fields: thread id, state and opcode, high
// half at filter + 1; another opcode on the same box waits for the first.
void knl_cha_filter(struct ktest *t) {
  use_model(0x57);
  pmu_model_uncore_msr(0xE11, 32);
  pmu_model_uncore_msr(0xE12, 32);
  KT_ASSERT_TRUE(t, scan());
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  struct uncore_pmu *box1 = &knl_uncore_cha.pmus[1];
  static struct perf_event state, opc, opc2, tid;
  uncore_test_event(&state, box1, 0x013D, ~0ull);                     // state only: bits 18-20
  uncore_test_event(&opc, box1, 0x0135, ~0ull);                       // opcode: 0xFFFFFE2A << 32
  uncore_test_event(&opc2, box1, 0x0235, 0x0000000200000000ull);      // another opcode
  uncore_test_event(&tid, box1, 0x80000 | 0x0111, 0xFFFFFFFF);        // thread id 0x1FF (and counter 0)
  static struct perf_event *const all[] = {&state, &opc, &opc2, &tid};
  for (struct perf_event *e : all) KT_ASSERT_EQ(t, uncore_pmu_event_init(e), 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&state, PERF_EF_START), 0);
  KT_EXPECT_EQ(t, pmu_model_read(0xE11), 0x7ull << 18);
  KT_EXPECT_EQ(t, pmu_model_read(0xE12), 0ull);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&opc, PERF_EF_START), 0);
  KT_EXPECT_EQ(t, pmu_model_read(0xE12), 0xFFFFFE2Aull);
  KT_EXPECT_EQ(t, uncore_pmu_event_add(&opc2, PERF_EF_START), -EINVAL);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&tid, PERF_EF_START), 0);
  KT_EXPECT_EQ(t, tid.x86.counter, 0);  // event 0x11 only counts on counter 0
  KT_EXPECT_EQ(t, pmu_model_read(0xE11), (0x7ull << 18) | 0x1FF);
  uncore_pmu_event_del(&opc, 0);
  KT_EXPECT_EQ(t, uncore_pmu_event_add(&opc2, PERF_EF_START), 0);
  KT_EXPECT_EQ(t, pmu_model_read(0xE12), 0x2ull);
  uncore_pmu_event_del(&opc2, 0);
  uncore_pmu_event_del(&tid, 0);
  uncore_pmu_event_del(&state, 0);
  done();
}

// Which filter bits an event takes, by the types' rule tables and field
// masks: the value written to the box's filter (both halves where split).
void filter_rules(struct ktest *t) {
  static const struct {
    u8 model;
    struct uncore_unit_type *type;
    u64 config, config1;
    u32 filter;
    u64 lo, hi;
  } cases[] = {
      {0x55, &skx_uncore_cha, 0x0334, ~0ull, 0xE05, 0x3FFull << 17, 0},      // state
      {0x55, &skx_uncore_cha, 0x0035, ~0ull, 0xE05, 0, 0xFFFFFE3B},          // opcode group
      {0x55, &skx_uncore_cha, 0x0138, ~0ull, 0xE05, 0x1FFF, 0},              // thread and link
      {0x55, &skx_uncore_cha, 0x0134, ~0ull, 0xE05, 0, 0},                   // none
      {0x6A, &icx_uncore_cha, 0x80134, ~0ull, 0xE05, 0x3FF, 0},              // box 0 at 0xB65 + 0x2A0
      {0x86, &snr_uncore_cha, 0x80134, ~0ull, 0x1C05, 0x3FF, 0},             // thread id, 10 bits
      {0x55, &skx_uncore_pcu, 0x000C, 0xAABBCCDD, 0x715, 0xCC00, 0},         // band 1
      {0x86, &snr_uncore_pcu, 0x000E, 0xAABBCCDD, 0x1EFC, 0xAA000000, 0},    // band 3
  };
  static struct perf_event e;
  for (const auto &c : cases) {
    use_model(c.model);
    pmu_model_uncore_msr(c.filter, 64);
    pmu_model_uncore_msr(c.filter + 1, 64);
    if (c.model != 0x86) fake_poke(fn_add(30, 3, c.model == 0x55 ? 0x2083 : 0x345B), 0x9C, 4, 0x1);
    KT_ASSERT_TRUE(t, scan());
    KT_ASSERT_EQ(t, intel_uncore_init(), 0);
    uncore_test_event(&e, &c.type->pmus[0], c.config, c.config1);
    KT_ASSERT_EQ(t, uncore_pmu_event_init(&e), 0);
    KT_ASSERT_EQ(t, uncore_pmu_event_add(&e, PERF_EF_START), 0);
    KT_EXPECT_EQ(t, pmu_model_read(c.filter), c.lo);
    KT_EXPECT_EQ(t, pmu_model_read(c.filter + 1), c.hi);
    uncore_pmu_event_del(&e, 0);
    done();
  }
}

// Free-running counters: the register from the group's base, the counter
// step and the box offset (a table or a step), and counting at the
// group's width.
void free_running(struct ktest *t) {
  static const struct {
    u8 model;
    struct uncore_unit_type *type;
    int box;
    u64 config;
    int ret;
    u32 msr;
    int bits;
  } cases[] = {
      {0x55, &skx_uncore_iio_free_running, 1, 0x32FF, 0, 0xB1A, 36},   // utilisation, counter 2, box 1
      {0x55, &skx_uncore_iio_free_running, 5, 0x10FF, 0, 0xAE5, 36},   // I/O clock, box 5 x 0x20
      {0x55, &skx_uncore_iio_free_running, 0, 0x40FF, -EINVAL, 0, 0},  // group 4 of 3
      {0x6A, &icx_uncore_iio_free_running, 3, 0x10FF, 0, 0xAE5, 48},   // I/O clock, box 3: table 0x90
      {0x6A, &icx_uncore_iio_free_running, 4, 0x23FF, 0, 0xB43, 48},   // port 3, box 4: table 0xA0
      {0x6A, &icx_uncore_iio_free_running, 0, 0x28FF, -EINVAL, 0, 0},  // counter 8 of 8
      {0x86, &snr_uncore_iio_free_running, 2, 0x27FF, 0, 0x1F27, 48},  // port 7, box 2 x 0x10
      {0x86, &snr_uncore_iio_free_running, 0, 0x30FF, -EINVAL, 0, 0},  // group 3 of 2
      // A general event: these types have no general control registers.
      {0x55, &skx_uncore_iio_free_running, 0, 0x0183, -EINVAL, 0, 0},
      {0x86, &snr_uncore_iio_free_running, 1, 0x0104, -EINVAL, 0, 0},
  };
  static struct perf_event e;
  for (const auto &c : cases) {
    use_model(c.model);
    if (c.msr) pmu_model_uncore_msr(c.msr, c.bits);
    KT_ASSERT_TRUE(t, scan());
    KT_ASSERT_EQ(t, intel_uncore_init(), 0);
    uncore_test_event(&e, &c.type->pmus[c.box], c.config);
    KT_EXPECT_EQ(t, uncore_pmu_event_init(&e), c.ret);
    if (!c.ret) {
      KT_EXPECT_EQ(t, e.x86.counter, UNCORE_PMC_IDX_FREERUNNING);
      KT_EXPECT_EQ(t, e.x86.counter_msr, c.msr);
      // Counting across the wrap at the group's width.
      pmu_model_set(c.msr, (1ull << c.bits) - 3);
      KT_ASSERT_EQ(t, uncore_pmu_event_add(&e, PERF_EF_START), 0);
      pmu_model_set(c.msr, 4);
      uncore_pmu_event_read(&e);
      KT_EXPECT_EQ(t, (u64)atomic64_read(&e.count), 7ull);
      uncore_pmu_event_del(&e, 0);
    }
    done();
  }
}

// The I/O-stack mapping: each "iio" pmu's "die0" shows the segment of the
// die's ubox and its stack's root bus; without a valid bus register the
// files are hidden.
void iio_mapping(struct ktest *t) {
  for (int valid = 1; valid >= 0; valid--) {
    use_model(0x55);
    pmu_model_set(SKX_MSR_CPU_BUS_NUMBER, (valid ? SKX_MSR_CPU_BUS_VALID_BIT : 0) | 0x0000B2856A3A1700ull);
    fn_add(8, 2, 0x2014);
    KT_ASSERT_TRUE(t, scan());
    KT_ASSERT_EQ(t, intel_uncore_init(), 0);
    static const char *const texts[] = {"0099:00", "0099:17", "0099:3a", "0099:6a", "0099:85", "0099:b2"};
    for (int stack = 0; stack < 6; stack++)
      KT_EXPECT_STREQ(t, uncore_test_show(&skx_uncore_iio.pmus[stack], nullptr, "die0"), valid ? texts[stack] : "");
    // The pmu keeps its other files.
    KT_EXPECT_STREQ(t, uncore_test_show(&skx_uncore_iio.pmus[2], "format", "ch_mask"), "config:36-43\n");
    KT_EXPECT_STREQ(t, uncore_test_show(&skx_uncore_iio.pmus[2], nullptr, "cpumask"), "0\n");
    done();
  }
}

// Aliases, their scale and unit, and a format per family.
void sysfs_files(struct ktest *t) {
  static const struct {
    u8 model;
    struct uncore_unit_type *type;
    const char *group, *name, *text;
  } files[] = {
      {0x55, &skx_uncore_iio_free_running, "events", "bw_in_port0", "event=0xff,umask=0x20"},
      {0x55, &skx_uncore_iio_free_running, "events", "bw_out_port3.scale", "3.814697266e-6"},
      {0x55, &skx_uncore_iio_free_running, "events", "util_out_port3", "event=0xff,umask=0x37"},
      {0x55, &skx_uncore_iio_free_running, "events", "ioclk", "event=0xff,umask=0x10"},
      {0x55, &skx_uncore_cha, "format", "umask", "config:8-15,32-43,45-55\n"},
      {0x55, &skx_uncore_cha, "format", "filter_opc1", "config1:51-60\n"},
      {0x57, &knl_uncore_cha, "format", "filter_opc", "config1:41-60\n"},
      {0x57, &knl_uncore_pcu, "format", "event", "config:0-6\n"},
      {0x57, &knl_uncore_cha, "format", "filter_tid", "config1:0-8\n"},
      {0x55, &skx_uncore_ubox, "format", "thresh", "config:24-28\n"},
      {0x55, &skx_uncore_ubox, "events", "clockticks", "event=0xff,umask=0"},
      {0x6A, &icx_uncore_pcu, "format", "filter_band3", "config1:24-31\n"},
      {0x6A, &icx_uncore_iio_free_running, "format", "umask", "config:8-15\n"},
      {0x6A, &icx_uncore_iio_free_running, "events", "bw_in_port7.unit", "MiB"},
      {0x6A, &icx_uncore_cha, "format", "umask", "config:8-15,32-55\n"},
      {0x6A, &icx_uncore_imc, "events", "cas_count_read", "event=0x04,umask=0x0f"},
      {0x6A, &icx_uncore_imc, "events", "cas_count_write.scale", "6.103515625e-5"},
      {0x6A, &icx_uncore_imc_free_running, "events", "ddrt_read", "event=0xff,umask=0x30"},
      {0x6A, &icx_uncore_imc_free_running, "events", "ddrt_write.unit", "MiB"},
      {0x86, &snr_uncore_cha, "format", "filter_tid", "config1:0-9\n"},
      {0x86, &snr_uncore_pcu, "format", "event", "config:0-7,21\n"},
  };
  for (const auto &f : files) {
    use_model(f.model);
    fn_add(0, 1, 0x3451);
    fake_poke(fn_add(30, 3, f.model == 0x55 ? 0x2083 : 0x345B), 0x9C, 4, 0x1);  // one agent
    KT_ASSERT_TRUE(t, scan());
    KT_ASSERT_EQ(t, intel_uncore_init(), 0);
    KT_EXPECT_STREQ(t, uncore_test_show(&f.type->pmus[0], f.group, f.name), f.text);
    done();
  }
}

// ---- PCI boxes ----

// The 8-byte-control boxes: control i at base + 8i, counter halves at
// base + 8i, box control 0x3; and Knights Landing's fixed counter enabled
// by bit 0.
void pci_boxes(struct ktest *t) {
  static const struct {
    u8 model;
    u16 ubox_did;
    u8 dev, func;
    u16 did;
    struct uncore_unit_type *type;
    int box;
    int ctl0, ctr0, box_ctl;
    u32 init;
    int step;
  } cases[] = {
      {0x55, 0x2014, 9, 0, 0x2066, &skx_uncore_m2m, 1, 0x228, 0x200, 0x258, 0x3, 8},
      {0x55, 0x2014, 15, 0, 0x2058, &skx_uncore_upi, 1, 0x350, 0x318, 0x378, 0x3, 8},
      {0x55, 0x2014, 12, 6, 0x2046, &skx_uncore_imc, 4, 0xD8, 0xA0, 0xF4, 0x3, 4},
      {0x6A, 0x3450, 14, 0, 0x344A, &icx_uncore_m2m, 2, 0x468, 0x440, 0x438, 0x3, 8},
      {0x6A, 0x3450, 4, 1, 0x3441, &icx_uncore_upi, 2, 0x350, 0x320, 0x318, 0x3, 8},
      {0x86, 0x3460, 4, 0, 0x334A, &snr_uncore_pcie3, 0, 0x4E8, 0x4C0, 0x4E0, 0x3, 8},
      {0x57, 0x7814, 9, 4, 0x7843, &knl_uncore_imc_dclk, 5, 0xB20, 0xB00, 0xB30, 0x10003, 4},
  };
  static struct perf_event ev[3];
  for (const auto &c : cases) {
    use_model(c.model);
    fn_add(8, 2, c.ubox_did);
    struct fake_fn *fn = fn_add(c.dev, c.func, c.did);
    KT_ASSERT_TRUE(t, scan());
    KT_ASSERT_EQ(t, intel_uncore_init(), 0);
    KT_EXPECT_EQ(t, cfg(c.dev, c.func, c.box_ctl), c.init);
    struct uncore_pmu *pmu = &c.type->pmus[c.box];
    for (int i = 0; i < 3; i++) {
      uncore_test_event(&ev[i], pmu, 0x0100 | (u64)(0x60 + i));
      KT_ASSERT_EQ(t, uncore_pmu_event_init(&ev[i]), 0);
      KT_ASSERT_EQ(t, uncore_pmu_event_add(&ev[i], PERF_EF_START), 0);
    }
    int i = ev[2].x86.counter;
    KT_EXPECT_EQ(t, (int)ev[2].x86.config_msr, c.ctl0 + c.step * i);
    KT_EXPECT_EQ(t, cfg(c.dev, c.func, c.ctl0 + c.step * i), 0x0162u | (1u << 22));
    KT_EXPECT_EQ(t, (int)ev[2].x86.counter_msr, c.ctr0 + 8 * i);
    fake_poke(fn, c.ctr0 + 8 * i, 4, 0x20);
    fake_poke(fn, c.ctr0 + 8 * i + 4, 4, 0x1);
    uncore_pmu_event_read(&ev[2]);
    KT_EXPECT_EQ(t, (u64)atomic64_read(&ev[2].count), 0x100000020ull);
    for (auto &e : ev) uncore_pmu_event_del(&e, 0);
    KT_EXPECT_EQ(t, cfg(c.dev, c.func, c.ctl0 + c.step * i), 0x0162u);
    if (c.model == 0x57) {
      uncore_test_event(&ev[0], pmu, 0xFF);
      KT_ASSERT_EQ(t, uncore_pmu_event_init(&ev[0]), 0);
      KT_ASSERT_EQ(t, uncore_pmu_event_add(&ev[0], PERF_EF_START), 0);
      KT_EXPECT_EQ(t, cfg(c.dev, c.func, 0xB44), 0x1u);
      uncore_pmu_event_del(&ev[0], 0);
    }
    done();
  }
}

// The unit-mask extension (configuration bits 32 and up, within the
// type's extension mask) of an 8-byte event control reaches its high half
// at control + 4; the low half holds the rest and the enable.
void pci_umask_ext(struct ktest *t) {
  static const struct {
    u8 model;
    u16 ubox_did;
    u8 dev, func;
    u16 did;
    struct uncore_unit_type *type;
    int box, ctl0;
    u32 high;
  } cases[] = {
      {0x55, 0x2014, 15, 0, 0x2058, &skx_uncore_upi, 1, 0x350, 0x0005},   // bits 32-43, 45-55: bit 44 dropped
      {0x6A, 0x3450, 14, 0, 0x344A, &icx_uncore_m2m, 2, 0x468, 0x05},     // bits 32-39
      {0x86, 0x3460, 4, 0, 0x334A, &snr_uncore_pcie3, 0, 0x4E8, 0x1005},  // bits 32-55
  };
  static struct perf_event e;
  for (const auto &c : cases) {
    use_model(c.model);
    fn_add(8, 2, c.ubox_did);
    fn_add(c.dev, c.func, c.did);
    KT_ASSERT_TRUE(t, scan());
    KT_ASSERT_EQ(t, intel_uncore_init(), 0);
    uncore_test_event(&e, &c.type->pmus[c.box], (0x1005ull << 32) | 0x0162);
    KT_ASSERT_EQ(t, uncore_pmu_event_init(&e), 0);
    KT_ASSERT_EQ(t, uncore_pmu_event_add(&e, PERF_EF_START), 0);
    int ctl = c.ctl0 + 8 * e.x86.counter;
    KT_EXPECT_EQ(t, cfg(c.dev, c.func, ctl), 0x0162u | (1u << 22));
    KT_EXPECT_EQ(t, cfg(c.dev, c.func, ctl + 4), c.high);
    uncore_pmu_event_del(&e, 0);
    KT_EXPECT_EQ(t, cfg(c.dev, c.func, ctl), 0x0162u);
    done();
  }
}

// ---- MMIO boxes ----

// The memory controller's function: the window base in 8 MiB units at
// 0xd0, each controller's offset in 4 KiB units at 0xd8 + 4m.
constexpr u32 MC_BASE = 0x3;  // 24 MiB
constexpr u32 MC_MEM[4] = {0x10, 0x20, 0x30, 0x40};
u64 mc_window(int mc) { return ((u64)MC_BASE << 23) | ((u64)MC_MEM[mc] << 12); }

void mmio_imc(struct ktest *t) {
  use_model(0x6A);
  struct fake_fn *mc = fn_add(0, 1, 0x3451);
  fake_poke(mc, 0xD0, 4, MC_BASE);
  for (int m = 0; m < 4; m++) fake_poke(mc, 0xD8 + 4 * m, 4, MC_MEM[m]);
  KT_ASSERT_TRUE(t, scan());
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  KT_EXPECT_EQ(t, nr_maps, 12 + 4);
  // Channel 1 of controller 1 (box 4): its block at 0x22800 + 0x4000 in the
  // controller's window, box control 0x3 at its start.
  u8 *blk = block_at(mc_window(1) + 0x22800 + 0x4000);
  KT_ASSERT_TRUE(t, blk != nullptr);
  u32 v32;
  memcpy(&v32, blk, 4);
  KT_EXPECT_EQ(t, v32, 0x3u);
  KT_EXPECT_TRUE(t, block_at(mc_window(3) + 0x22800 + 0x8000) != nullptr);  // box 11
  struct uncore_pmu *pmu = &icx_uncore_imc.pmus[4];
  static struct perf_event cas, clk;
  uncore_test_event(&cas, pmu, 0x0F04);
  uncore_test_event(&clk, pmu, 0xFF);
  KT_ASSERT_EQ(t, uncore_pmu_event_init(&cas), 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_init(&clk), 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&cas, PERF_EF_START), 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&clk, PERF_EF_START), 0);
  int i = cas.x86.counter;
  memcpy(&v32, blk + 0x40 + 4 * i, 4);
  KT_EXPECT_EQ(t, v32, 0x0F04u | (1u << 22));
  memcpy(&v32, blk + 0x54, 4);
  KT_EXPECT_EQ(t, v32, 1u << 22);
  u64 v64 = 0x123456789ull;
  memcpy(blk + 0x8 + 8 * i, &v64, 8);
  v64 = 77;
  memcpy(blk + 0x38, &v64, 8);
  uncore_pmu_event_read(&cas);
  uncore_pmu_event_read(&clk);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&cas.count), 0x123456789ull);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&clk.count), 77ull);
  uncore_pmu_event_del(&cas, 0);
  uncore_pmu_event_del(&clk, 0);
  // The free-running counters of controller 2: from its window's start.
  u8 *fr = block_at(mc_window(2));
  KT_ASSERT_TRUE(t, fr != nullptr);
  static struct perf_event ddrt;
  uncore_test_event(&ddrt, &icx_uncore_imc_free_running.pmus[2], 0x31FF);  // ddrt_write
  KT_ASSERT_EQ(t, uncore_pmu_event_init(&ddrt), 0);
  KT_EXPECT_EQ(t, ddrt.x86.counter_msr, 0x22A8u);
  v64 = (1ull << 48) - 1;
  memcpy(fr + 0x22A8, &v64, 8);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&ddrt, PERF_EF_START), 0);
  v64 = 9;
  memcpy(fr + 0x22A8, &v64, 8);
  uncore_pmu_event_read(&ddrt);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&ddrt.count), 10ull);
  uncore_pmu_event_del(&ddrt, 0);
  done();
  KT_EXPECT_EQ(t, nr_maps, 0);  // every window unmapped

  // Snowridge: two channels of the one controller, 0x4000 apart.
  use_model(0x86);
  mc = fn_add(0, 1, 0x3451);
  fake_poke(mc, 0xD0, 4, MC_BASE);
  fake_poke(mc, 0xD8, 4, MC_MEM[0]);
  KT_ASSERT_TRUE(t, scan());
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  KT_EXPECT_TRUE(t, block_at(mc_window(0) + 0x22800 + 0x4000) != nullptr);
  KT_EXPECT_TRUE(t, block_at(mc_window(0)) != nullptr);
  done();
  // A function whose window base was never set (0): no block is mapped, so
  // nothing is written at the channel's offset in low memory; the boxes
  // read as 0.
  use_model(0x86);
  mc = fn_add(0, 1, 0x3451);
  fake_poke(mc, 0xD8, 4, MC_MEM[0]);
  KT_ASSERT_TRUE(t, scan());
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  KT_EXPECT_EQ(t, nr_maps, 0);
  KT_EXPECT_TRUE(t, uncore_test_registered("uncore_imc_0"));
  static struct perf_event unmapped;
  uncore_test_event(&unmapped, &snr_uncore_imc.pmus[0], 0x0F04);
  KT_ASSERT_EQ(t, uncore_pmu_event_init(&unmapped), 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&unmapped, PERF_EF_START), 0);
  uncore_pmu_event_read(&unmapped);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&unmapped.count), 0ull);
  uncore_pmu_event_del(&unmapped, 0);
  done();
  // No memory controller function: the MMIO types are left out, with the warning.
  use_model(0x86);
  KT_ASSERT_TRUE(t, scan());
  ktest_capture_buffer<1024> log;
  log.start();
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("perf uncore: Cannot find matched IMC device."));
  KT_EXPECT_FALSE(t, uncore_test_registered("uncore_imc_0"));
  KT_EXPECT_TRUE(t, uncore_test_registered("uncore_cha_0"));
  KT_EXPECT_EQ(t, nr_maps, 0);
  done();
}

struct ktest_case cases[] = {
    KTEST_CASE(models),     KTEST_CASE(cha_registers), KTEST_CASE(filter_register_per_box),
    KTEST_CASE(knl_cha_filter), KTEST_CASE(filter_rules),
    KTEST_CASE(free_running),
    KTEST_CASE(iio_mapping), KTEST_CASE(sysfs_files),  KTEST_CASE(pci_boxes),      KTEST_CASE(pci_umask_ext),
    KTEST_CASE(mmio_imc),
};

}  // namespace

KTEST_SUITE(intel_uncore_skx, cases);
