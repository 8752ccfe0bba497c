// Server uncore boxes on the register model (MSR boxes) and made-up PCI
// functions (configuration-space boxes): a row per model, the cbox filter
// rules and the thread-id field shared by the events of a box, the three
// filter layouts, PCI probe and removal with the bus-to-die map and the
// links' filter devices, and MMIO boxes' mapping and offsets.
#include "../intel/uncore_server.h"

#include "../../../drivers/pci/tests/fake_pci.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "pmu_model_uncore.h"
#include "uncore_test_util.h"

namespace {

const struct x86_pmu_hw_ops *saved_hw;

// A family 6 processor of `model` with the box registers the cases use:
// SandyBridge-EP/IvyBridge-EP cbox 0 and 1 (with the filter and its high
// half at +6), the power unit, and the Haswell-EP cbox 0 and sbox 0.
void use_model(u8 model) {
  saved_hw = x86_pmu_hw;
  pmu_model_uncore_cpu(model, 8);
  for (u32 box = 0; box < 2; box++) {
    u32 off = 0x20 * box;
    pmu_model_uncore_msr(0xD04 + off, 32);
    for (u32 i = 0; i < 4; i++) {
      pmu_model_uncore_msr(0xD10 + off + i, 32);
      pmu_model_uncore_msr(0xD16 + off + i, 44);
    }
    pmu_model_uncore_msr(0xD14 + off, 64);
    pmu_model_uncore_msr(0xD1A + off, 32);
  }
  pmu_model_uncore_msr(0xC24, 32);
  pmu_model_uncore_msr(0xC30, 32);
  pmu_model_uncore_msr(0xC36, 48);
  pmu_model_uncore_msr(0xC34, 64);
  pmu_model_uncore_msr(0xE00, 32);
  pmu_model_uncore_msr(0xE01, 32);
  pmu_model_uncore_msr(0xE05, 32);
  pmu_model_uncore_msr(0xE06, 32);
  pmu_model_uncore_msr(0xE08, 48);
  pmu_model_uncore_msr(0x720, 32);
  x86_pmu_hw = &pmu_model_ops;
}

void done(void) {
  intel_uncore_exit();
  x86_pmu_hw = saved_hw;
}

// The register model with the writes to one MSR recorded.
u32 watched_msr;
u64 watched[8];
int nr_watched;
int watch_wrmsr(u32 msr, u64 value) {
  if (msr == watched_msr && nr_watched < 8) watched[nr_watched++] = value;
  return pmu_model_ops.wrmsr(msr, value);
}
struct x86_pmu_hw_ops watch_ops;
void watch(u32 msr) {
  watch_ops = pmu_model_ops;
  watch_ops.wrmsr = watch_wrmsr;
  watched_msr = msr;
  nr_watched = 0;
  x86_pmu_hw = &watch_ops;
}

int type_count(struct uncore_unit_type **types) {
  int n = 0;
  while (types && types[n]) n++;
  return n;
}

struct uncore_unit_type *pci_type(const char *name) {
  for (int i = 0; uncore_pci_uncores && uncore_pci_uncores[i]; i++)
    if (!strcmp(uncore_pci_uncores[i]->name, name)) return uncore_pci_uncores[i];
  return nullptr;
}

// A row per server model: the MSR pmus (first and last box, one past the
// last), the PCI types and their box counts, and the box control the
// initialisation wrote.
void models(struct ktest *t) {
  static const struct {
    u8 model;
    const char *present[4];
    const char *absent[2];
    int msr_types, pci_types, imc, qpi, r3qpi, ha;
    u32 box_ctl;
    u64 box_init;
  } rows[] = {
      {0x2D, {"uncore_ubox", "uncore_cbox_0", "uncore_cbox_7", "uncore_pcu"}, {"uncore_cbox_8", "uncore_sbox_0"},
       3, 5, 4, 2, 2, 1, 0xD04, 0x10003},
      {0x3E, {"uncore_ubox", "uncore_cbox_0", "uncore_cbox_14", "uncore_pcu"}, {"uncore_cbox_15", "uncore_sbox_0"},
       3, 6, 8, 3, 2, 2, 0xD04, 0x3},
      {0x3F, {"uncore_cbox_0", "uncore_cbox_17", "uncore_sbox_0", "uncore_sbox_3"}, {"uncore_cbox_18", "uncore_sbox_4"},
       4, 6, 8, 3, 3, 2, 0x720, 0x10003},
      {0x4F, {"uncore_ubox", "uncore_cbox_23", "uncore_sbox_3", "uncore_pcu"}, {"uncore_cbox_24", "uncore_imc_0"},
       4, 6, 8, 3, 3, 2, 0xE00, 0x10003},
      {0x56, {"uncore_ubox", "uncore_cbox_0", "uncore_cbox_23", "uncore_pcu"}, {"uncore_cbox_24", "uncore_ha_0"},
       4, 6, 8, 3, 3, 2, 0xE00, 0x10003},
  };
  for (const auto &r : rows) {
    use_model(r.model);
    watch(r.box_ctl);
    KT_ASSERT_EQ(t, intel_uncore_init(), 0);
    if (r.box_ctl == 0x720) {
      // The sbox takes the bits one at a time.
      KT_ASSERT_EQ(t, nr_watched, 3);
      KT_EXPECT_EQ(t, watched[0], 0x1ull);
      KT_EXPECT_EQ(t, watched[1], 0x3ull);
      KT_EXPECT_EQ(t, watched[2], 0x10003ull);
    } else {
      KT_EXPECT_EQ(t, nr_watched, 1);
    }
    for (const char *name : r.present) KT_EXPECT_TRUE(t, uncore_test_registered(name));
    // No PCI function answers here: the PCI types have no box, so no pmu.
    for (const char *name : r.absent) KT_EXPECT_FALSE(t, uncore_test_registered(name));
    KT_EXPECT_EQ(t, type_count(uncore_msr_uncores), r.msr_types);
    KT_EXPECT_EQ(t, type_count(uncore_pci_uncores), r.pci_types);
    KT_ASSERT_TRUE(t, uncore_pci_driver != nullptr);
    KT_EXPECT_STREQ(t, uncore_pci_driver->name, "intel_uncore");
    KT_ASSERT_TRUE(t, pci_type("imc") && pci_type("qpi") && pci_type("r3qpi") && pci_type("ha"));
    KT_EXPECT_EQ(t, pci_type("imc")->num_boxes, r.imc);
    KT_EXPECT_EQ(t, pci_type("qpi")->num_boxes, r.qpi);
    KT_EXPECT_EQ(t, pci_type("r3qpi")->num_boxes, r.r3qpi);
    KT_EXPECT_EQ(t, pci_type("ha")->num_boxes, r.ha);
    KT_EXPECT_EQ(t, pci_type("r3qpi")->num_counters, 3);
    KT_EXPECT_EQ(t, pmu_model_read(r.box_ctl), r.box_init);
    // Disable freezes the box, enable thaws it.
    struct uncore_pmu *pmu = &uncore_msr_uncores[r.box_ctl == 0x720 ? 2 : 1]->pmus[0];
    pmu->pmu.disable(&pmu->pmu);
    KT_EXPECT_EQ(t, pmu_model_read(r.box_ctl), r.box_init | 0x100);
    pmu->pmu.enable(&pmu->pmu);
    KT_EXPECT_EQ(t, pmu_model_read(r.box_ctl), r.box_init);
    done();
    KT_EXPECT_FALSE(t, uncore_test_registered(r.present[1]));
    KT_EXPECT_TRUE(t, uncore_pci_driver == nullptr);
  }
}

// A type's topology hook fills its per-die data when the type is set up;
// a failing one leaves the type without it.
int topology_ret;
int fill_topology(struct uncore_unit_type *type) {
  type->topology[0] = 0x3F;
  return topology_ret;
}

void topology_hook(struct ktest *t) {
  const int rets[] = {0, -EIO};
  for (int ret : rets) {
    use_model(0x2D);
    topology_ret = ret;
    snbep_uncore_ubox.get_topology = fill_topology;
    KT_EXPECT_EQ(t, intel_uncore_init(), 0);
    KT_EXPECT_TRUE(t, uncore_test_registered("uncore_ubox"));
    if (ret)
      KT_EXPECT_TRUE(t, snbep_uncore_ubox.topology == nullptr);
    else if (KT_EXPECT_TRUE(t, snbep_uncore_ubox.topology != nullptr))
      KT_EXPECT_EQ(t, snbep_uncore_ubox.topology[0], 0x3Full);
    done();
    snbep_uncore_ubox.get_topology = nullptr;
    KT_EXPECT_TRUE(t, snbep_uncore_ubox.topology == nullptr);
  }
}

// The fields each configuration needs, by the IvyBridge-EP and
// SandyBridge-EP rules, and the bits of the fields.
void filter_rules(struct ktest *t) {
  constexpr u64 TID = 1ull << 19;
  const struct uncore_filter *ivb = ivbep_uncore_cbox.filter, *snb = snbep_uncore_cbox.filter;
  static const struct {
    bool ivb;
    u64 config;
    u32 fields;
  } cases[] = {
      {true, TID | 0x0001, 0x01},   {true, 0x1031, 0x02},         {true, 0x0031, 0},
      {true, 0x5131, 0x02},         {true, 0x1134, 0x04},         {true, 0x0934, 0x04},
      {true, 0x4934, 0x0C},         {true, 0x0135, 0x10},         {true, 0x8336, 0x10},
      {true, 0x4335, 0x18},         {true, 0x5036, 0x08},         {true, 0x4037, 0x08},
      {true, 0x0037, 0},            {true, TID | 0x4135, 0x19},   {true, 0x0134, 0},
      {false, 0x4334, 0x06},        {false, 0x0135, 0x08},        {false, TID | 0x4A35, 0x03},
  };
  for (const auto &c : cases)
    KT_EXPECT_EQ(t, uncore_filter_fields((c.ivb ? ivb : snb)->rules, c.config), c.fields);
  KT_EXPECT_EQ(t, uncore_filter_mask(ivb, 0x10), (0x1FFull << 52) | (7ull << 61));
  KT_EXPECT_EQ(t, uncore_filter_mask(ivb, 0x0C), 0x7E0000ull | (0xFFFFull << 32));
  // An event's companion register: box 3's filter, config1 kept to its fields.
  use_model(0x3E);
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  static struct perf_event e;
  uncore_test_event(&e, &ivbep_uncore_cbox.pmus[3], 0x4135, ~0ull);
  KT_ASSERT_EQ(t, uncore_pmu_event_init(&e), 0);
  KT_EXPECT_EQ(t, e.x86.extra_reg.msr, 0xD74u);
  KT_EXPECT_EQ(t, e.x86.extra_reg.value, (0xFFFFull << 32) | (0x1FFull << 52) | (7ull << 61));
  KT_EXPECT_EQ(t, e.x86.extra_reg.slot, 0x18);
  done();
}

// An event needing the thread-id field is refused while another event of
// the box holds it with another id, accepted with the same id; the
// events already counting keep their references, and every reference is
// given back by deletion.
void thread_id_filter(struct ktest *t) {
  use_model(0x3E);
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  struct uncore_pmu *pmu = &ivbep_uncore_cbox.pmus[1];
  struct uncore_box *box = uncore_box_of(pmu, 0);
  static struct perf_event a, b, c, d;
  constexpr u64 TID_EVENT = (1ull << 19) | 0x0134;
  uncore_test_event(&a, pmu, TID_EVENT, 0x3);
  uncore_test_event(&b, pmu, TID_EVENT, 0x5);
  uncore_test_event(&c, pmu, TID_EVENT, 0x3);
  uncore_test_event(&d, pmu, 0x1134, 0x3ull << 17);  // the state field alone
  struct perf_event *const all[] = {&a, &b, &c, &d};
  for (struct perf_event *e : all) KT_ASSERT_EQ(t, uncore_pmu_event_init(e), 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&a, PERF_EF_START), 0);
  KT_EXPECT_EQ(t, uncore_filter_refs(box, 0), 1);
  KT_EXPECT_EQ(t, uncore_pmu_event_add(&b, PERF_EF_START), -EINVAL);
  KT_EXPECT_EQ(t, uncore_filter_refs(box, 0), 1);  // a keeps its field
  KT_EXPECT_EQ(t, b.x86.extra_reg.held, 0u);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&c, PERF_EF_START), 0);
  KT_EXPECT_EQ(t, uncore_filter_refs(box, 0), 2);
  // Another field of the same register: the thread id stays programmed.
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&d, PERF_EF_START), 0);
  KT_EXPECT_EQ(t, uncore_filter_refs(box, 2), 1);
  KT_EXPECT_EQ(t, pmu_model_read(0xD34), 0x3ull | (0x3ull << 17));
  KT_EXPECT_EQ(t, pmu_model_read(0xD30 + (u32)d.x86.counter), 0x1134ull | (1ull << 22));
  // A group of two thread ids is refused at creation, of one accepted.
  static struct perf_event leader, member;
  const u64 tids[] = {0x5, 0x3};
  for (u64 tid : tids) {
    uncore_test_event(&leader, pmu, TID_EVENT, 0x3);
    uncore_test_event(&member, pmu, TID_EVENT, tid);
    member.group_leader = &leader;
    KT_ASSERT_EQ(t, uncore_pmu_event_init(&leader), 0);
    KT_EXPECT_EQ(t, uncore_pmu_event_init(&member), tid == 0x3 ? 0 : -EINVAL);
  }
  KT_EXPECT_EQ(t, uncore_filter_refs(box, 0), 2);  // validation took nothing of the box
  for (struct perf_event *e : all)
    if (e != &b) uncore_pmu_event_del(e, 0);
  KT_EXPECT_EQ(t, uncore_filter_refs(box, 0), 0);
  KT_EXPECT_EQ(t, uncore_filter_refs(box, 2), 0);
  // Free again: the other thread id is taken and written.
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&b, PERF_EF_START), 0);
  KT_EXPECT_EQ(t, pmu_model_read(0xD34) & 0x1F, 0x5ull);
  uncore_pmu_event_del(&b, 0);
  KT_EXPECT_EQ(t, uncore_filter_refs(box, 0), 0);
  done();
}

// The filter value reaches the box in one register, or in two halves at
// filter + 6 or filter + 1.
void filter_layouts(struct ktest *t) {
  use_model(0x3E);
  constexpr u64 V = 0x1122334455667788ull;
  static const struct {
    uncore_filter_layout layout;
    u32 msr, high;
    u64 low_value;
  } cases[] = {
      {uncore_filter_layout::wide, 0xD14, 0, V},
      {uncore_filter_layout::split6, 0xD14, 0xD1A, 0x55667788},
      {uncore_filter_layout::split1, 0xE05, 0xE06, 0x55667788},
  };
  for (const auto &c : cases) {
    pmu_model_set(c.msr, 0);
    if (c.high) pmu_model_set(c.high, 0);
    uncore_filter_write_msr(c.layout, c.msr, V);
    KT_EXPECT_EQ(t, pmu_model_read(c.msr), c.low_value);
    if (c.high) KT_EXPECT_EQ(t, pmu_model_read(c.high), 0x11223344ull);
  }
  // The power unit's band events share the filter register by bands.
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  static struct perf_event band0, band1, band1b;
  struct uncore_pmu *pcu = &ivbep_uncore_pcu.pmus[0];
  uncore_test_event(&band0, pcu, 0x0B, 0x20);
  uncore_test_event(&band1, pcu, 0x0C, 0x4000);
  uncore_test_event(&band1b, pcu, 0x0C, 0x5000);
  struct perf_event *const bands[] = {&band0, &band1, &band1b};
  for (struct perf_event *e : bands) KT_ASSERT_EQ(t, uncore_pmu_event_init(e), 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&band0, PERF_EF_START), 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&band1, PERF_EF_START), 0);
  KT_EXPECT_EQ(t, uncore_pmu_event_add(&band1b, PERF_EF_START), -EINVAL);
  KT_EXPECT_EQ(t, pmu_model_read(0xC34), 0x4020ull);
  uncore_pmu_event_del(&band0, 0);
  uncore_pmu_event_del(&band1, 0);
  done();
}

// ---- PCI boxes on made-up functions ----
struct fake_pci fk;

// A function with writable registers; `ext` gives it the extended
// configuration space (a PCI Express capability) that the packet filters use.
struct fake_fn *srv_fn(u8 dev, u16 id, bool ext = false) {
  struct fake_fn *fn = fake_fn_add(&fk, 0x3F, (u8)PCI_DEVFN(dev, 0), 0x8086, id, 0x110100, 0);
  if (!fn) return nullptr;
  if (ext) fake_pcie_cap(fn, PCI_EXP_TYPE_RC_END, false, 2);
  for (int where = 0x40; where < 0x100; where += 4) fake_set_wmask(fn, where, 0xFFFFFFFF);
  for (int where = 0x200; where < 0x240; where += 4) fake_set_wmask(fn, where, 0xFFFFFFFF);
  fn->ext = ext;
  return fn;
}

// SandyBridge-EP's uncore bus 0x3F: the ubox (node id and package map),
// the home agent, two memory channels, link 0 and its packet filter, and
// a function whose id no table names.
bool srv_bus(u32 nodeid, u32 map) {
  fake_pci_begin(&fk);
  struct fake_fn *ubox = srv_fn(11, 0x3CE0);
  if (!ubox) return false;
  fake_poke(ubox, 0x40, 4, nodeid);
  fake_poke(ubox, 0x54, 4, map);
  if (!srv_fn(14, 0x3C46) || !srv_fn(16, 0x3CB0) || !srv_fn(17, 0x3CB1) || !srv_fn(8, 0x3C41) ||
      !srv_fn(9, 0x3C86, true) || !srv_fn(20, 0x3CFF))
    return false;
  if (!fake_pci_scan(&fk, 0x3F, false)) return false;
  pci_bus_add_devices(fk.root);
  return true;
}

struct pci_dev *dev_at(u8 dev) { return fake_pci_dev(&fk, 0x3F, (u8)PCI_DEVFN(dev, 0)); }

u64 cfg64(u8 dev, int where) {
  struct fake_fn *fn = fake_fn_find(&fk, 0x3F, (u8)PCI_DEVFN(dev, 0));
  return ((u64)fake_read32(fn, where + 4) << 32) | fake_read32(fn, where);
}

void pci_probe_remove(struct ktest *t) {
  use_model(0x2D);
  KT_ASSERT_TRUE(t, srv_bus(0, 0));
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  // A pmu per probed box; the missing channels have none.
  const char *const probed[] = {"uncore_ha", "uncore_imc_0", "uncore_imc_1", "uncore_qpi_0"};
  for (const char *name : probed)
    KT_EXPECT_TRUE(t, uncore_test_registered(name));
  KT_EXPECT_FALSE(t, uncore_test_registered("uncore_imc_2"));
  KT_EXPECT_FALSE(t, uncore_test_registered("uncore_qpi_1"));
  KT_EXPECT_TRUE(t, uncore_extra_pci_dev[0].dev[0] == dev_at(9));  // link 0's filter, remembered
  KT_EXPECT_EQ(t, cfg64(16, 0xF4) & 0xFFFFFFFF, 0x10003ull);       // box initialised
  // The memory bandwidth aliases in MiB, the links' extended event code.
  static const struct {
    struct uncore_unit_type *type;
    const char *group, *name, *text;
  } files[] = {
      {&snbep_uncore_imc, "events", "cas_count_read", "event=0x04,umask=0x03"},
      {&snbep_uncore_imc, "events", "cas_count_read.scale", "6.103515625e-5"},
      {&snbep_uncore_imc, "events", "cas_count_write.unit", "MiB"},
      {&snbep_uncore_imc, "events", "clockticks", "event=0xff,umask=0"},
      {&snbep_uncore_qpi, "format", "event", "config:0-7,21\n"},
      {&snbep_uncore_qpi, "format", "match0", "config1:0-31\n"},
      {&snbep_uncore_cbox, "format", "filter_opc", "config1:23-31\n"},
  };
  for (const auto &f : files) KT_EXPECT_STREQ(t, uncore_test_show(&f.type->pmus[0], f.group, f.name), f.text);
  // Counting on channel 1: control 0xD8 + 4i, the counter's halves at 0xA0 + 8i.
  struct uncore_pmu *imc1 = &snbep_uncore_imc.pmus[1];
  static struct perf_event e, fixed;
  uncore_test_event(&e, imc1, 0x0304);
  uncore_test_event(&fixed, imc1, 0xFF);
  KT_ASSERT_EQ(t, uncore_pmu_event_init(&e), 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_init(&fixed), 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&e, PERF_EF_START), 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&fixed, PERF_EF_START), 0);
  int i = e.x86.counter;
  KT_EXPECT_EQ(t, cfg64(17, 0xD8 + 4 * i) & 0xFFFFFFFF, 0x0304ull | (1ull << 22));
  KT_EXPECT_EQ(t, fixed.x86.config_msr, 0xF0u);
  KT_EXPECT_EQ(t, cfg64(17, 0xF0) & 0xFFFFFFFF, 1ull << 22);
  struct fake_fn *ch1 = fake_fn_find(&fk, 0x3F, (u8)PCI_DEVFN(17, 0));
  fake_poke(ch1, 0xA0 + 8 * i, 4, 0x10);
  fake_poke(ch1, 0xA4 + 8 * i, 4, 0x2);
  uncore_pmu_event_read(&e);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&e.count), 0x200000010ull);
  uncore_pmu_event_del(&e, 0);
  uncore_pmu_event_del(&fixed, 0);
  KT_EXPECT_EQ(t, cfg64(17, 0xD8 + 4 * i) & 0xFFFFFFFF, 0x0304ull);
  // The link's packet match and mask go to its filter device; another
  // match on the same link is refused while the first holds them.
  struct uncore_pmu *qpi0 = &snbep_uncore_qpi.pmus[0];
  static struct perf_event m1, m2;
  uncore_test_event(&m1, qpi0, 0x0138, 0x1122334455667788ull, 0x99AABBCCDDEEFF00ull);
  uncore_test_event(&m2, qpi0, 0x0238, 0x1, 0x99AABBCCDDEEFF00ull);
  KT_ASSERT_EQ(t, uncore_pmu_event_init(&m1), 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_init(&m2), 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&m1, PERF_EF_START), 0);
  KT_EXPECT_EQ(t, cfg64(9, 0x228), 0x1122334455667788ull);
  KT_EXPECT_EQ(t, cfg64(9, 0x238), 0x99AABBCCDDEEFF00ull);
  KT_EXPECT_EQ(t, uncore_pmu_event_add(&m2, PERF_EF_START), -EINVAL);
  uncore_pmu_event_del(&m1, 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&m2, PERF_EF_START), 0);
  uncore_pmu_event_del(&m2, 0);
  // Driver data above 0xFFFF: a device id shared by boxes, each found by
  // its slot and function (the first matching entry is the one offered).
  static const struct pci_id_entry shared_ids[] = {
      {0x8086, 0x3CFF, PCI_ANY_ID, PCI_ANY_ID, 0, 0, UNCORE_PCI_DEV_FULL_DATA(20, 1, 1, 2)},
      {0x8086, 0x3CFF, PCI_ANY_ID, PCI_ANY_ID, 0, 0, UNCORE_PCI_DEV_FULL_DATA(20, 0, 1, 3)},
      {0, 0, 0, 0, 0, 0, 0},
  };
  const struct pci_id_entry *saved_ids = uncore_pci_driver->id_table;
  uncore_pci_driver->id_table = shared_ids;
  KT_ASSERT_EQ(t, uncore_pci_probe(dev_at(20), &shared_ids[0]), 0);
  KT_EXPECT_TRUE(t, uncore_test_registered("uncore_imc_3"));
  KT_EXPECT_FALSE(t, uncore_test_registered("uncore_imc_2"));
  KT_EXPECT_TRUE(t, snbep_uncore_imc.pmus[3].boxes[0]->pci_dev == dev_at(20));
  uncore_pci_remove(dev_at(20));
  KT_EXPECT_FALSE(t, uncore_test_registered("uncore_imc_3"));
  uncore_pci_driver->id_table = saved_ids;
  // Removing a box's function unregisters its pmu; the filter is forgotten.
  pci_stop_and_remove_bus_device(dev_at(17));
  KT_EXPECT_FALSE(t, uncore_test_registered("uncore_imc_1"));
  KT_EXPECT_TRUE(t, uncore_test_registered("uncore_imc_0"));
  pci_stop_and_remove_bus_device(dev_at(9));
  KT_EXPECT_TRUE(t, uncore_extra_pci_dev[0].dev[0] == nullptr);
  done();
  KT_EXPECT_FALSE(t, uncore_test_registered("uncore_imc_0"));
  fake_pci_end(&fk);
}

// A group of two packet-match events of one link is refused at creation
// when their match or mask values differ (they could never count
// together), accepted when they agree; validation takes nothing of the box.
void qpi_match_group(struct ktest *t) {
  use_model(0x2D);
  KT_ASSERT_TRUE(t, srv_bus(0, 0));
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  struct uncore_pmu *qpi0 = &snbep_uncore_qpi.pmus[0];
  static const struct {
    u64 match, mask;
    int ret;
  } cases[] = {
      {0x1122, 0x00FF, 0},
      {0x3344, 0x00FF, -EINVAL},  // another match
      {0x1122, 0xFF00, -EINVAL},  // another mask
  };
  static struct perf_event leader, member;
  for (const auto &c : cases) {
    uncore_test_event(&leader, qpi0, 0x0138, 0x1122, 0x00FF);
    uncore_test_event(&member, qpi0, 0x0238, c.match, c.mask);
    member.group_leader = &leader;
    KT_ASSERT_EQ(t, uncore_pmu_event_init(&leader), 0);
    KT_EXPECT_EQ(t, uncore_pmu_event_init(&member), c.ret);
    KT_EXPECT_EQ(t, atomic_read(&uncore_box_of(qpi0, 0)->shared_regs[0].ref), 0);
  }
  done();
  fake_pci_end(&fk);
}

// A ubox whose node id belongs to another package maps its bus to no die:
// the boxes there are not probed (-19) and get no pmu.
void pci_no_die(struct ktest *t) {
  use_model(0x2D);
  KT_ASSERT_TRUE(t, srv_bus(1, 1u << 3));
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  KT_EXPECT_FALSE(t, uncore_test_registered("uncore_imc_0"));
  KT_EXPECT_FALSE(t, uncore_test_registered("uncore_ha"));
  KT_EXPECT_TRUE(t, uncore_test_registered("uncore_cbox_0"));
  KT_EXPECT_EQ(t, uncore_pcibus_to_dieid(dev_at(16)->bus), -1);
  static const struct pci_id_entry id = {0x8086, 0x3CB0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, UNCORE_PCI_DEV_DATA(1, 0)};
  KT_EXPECT_EQ(t, uncore_pci_probe(dev_at(16), &id), -ENODEV);
  done();
  fake_pci_end(&fk);
}

// IvyBridge-EP's I/O unit: its counters do not follow the steps of the
// other configuration-space boxes.
void ivbep_irp(struct ktest *t) {
  use_model(0x3E);
  fake_pci_begin(&fk);
  struct fake_fn *ubox = srv_fn(11, 0x0E1E), *irp = srv_fn(5, 0x0E39);
  KT_ASSERT_TRUE(t, ubox && irp);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0x3F, false) != nullptr);
  pci_bus_add_devices(fk.root);
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  KT_EXPECT_TRUE(t, uncore_test_registered("uncore_irp"));
  KT_EXPECT_EQ(t, fake_read32(irp, 0xF4), 0x3u);
  static const u32 ctls[] = {0xD8, 0xDC, 0xE0, 0xE4}, ctrs[] = {0xA0, 0xB0, 0xB8, 0xC0};
  static struct perf_event ev[4];
  for (int i = 0; i < 4; i++) {
    uncore_test_event(&ev[i], &ivbep_uncore_irp.pmus[0], 0x0100 | (u64)(0x10 + i));
    KT_ASSERT_EQ(t, uncore_pmu_event_init(&ev[i]), 0);
    KT_ASSERT_EQ(t, uncore_pmu_event_add(&ev[i], PERF_EF_START), 0);
  }
  for (int i = 0; i < 4; i++) {
    int idx = ev[i].x86.counter;
    KT_EXPECT_EQ(t, fake_read32(irp, (int)ctls[idx]), (u32)(0x0110 + i) | (1u << 22));
    fake_poke(irp, (int)ctrs[idx], 4, 100u + (u32)i);
    uncore_pmu_event_read(&ev[i]);
    KT_EXPECT_EQ(t, (u64)atomic64_read(&ev[i].count), 100ull + (u64)i);
  }
  for (auto &e : ev) uncore_pmu_event_del(&e, 0);
  done();
  fake_pci_end(&fk);
}

// A counter that moves on at every read of either half (a step of 4), so
// that its low half wraps between the two reads of one counter value.
struct moving_counter {
  int where;
  u64 value;
} moving;
void move_on_read(struct fake_fn *fn, int where, int) {
  if (where != moving.where && where != moving.where + 4) return;
  moving.value += 4;
  fn->cfg[moving.where / 4] = (u32)moving.value;
  fn->cfg[moving.where / 4 + 1] = (u32)(moving.value >> 32);
}

// A configuration-space counter read while its low half carries into the
// high half gives a value of that moment, not the old low half with the
// new high half (2^32 too much).
void pci_counter_carry(struct ktest *t) {
  static const struct {
    u8 model;
    u16 ubox_did;
    u8 dev;
    u16 did;
    struct uncore_unit_type *type;
    int ctr;  // counter 0
  } cases[] = {
      {0x2D, 0x3CE0, 16, 0x3CB0, &snbep_uncore_imc, 0xA0},
      {0x3E, 0x0E1E, 5, 0x0E39, &ivbep_uncore_irp, 0xA0},
  };
  static struct perf_event e;
  for (const auto &c : cases) {
    use_model(c.model);
    fake_pci_begin(&fk);
    struct fake_fn *ubox = srv_fn(11, c.ubox_did), *fn = srv_fn(c.dev, c.did);
    KT_ASSERT_TRUE(t, ubox && fn);
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0x3F, false) != nullptr);
    pci_bus_add_devices(fk.root);
    KT_ASSERT_EQ(t, intel_uncore_init(), 0);
    struct uncore_pmu *pmu = &c.type->pmus[0];
    uncore_test_event(&e, pmu, 0x0101);
    KT_ASSERT_EQ(t, uncore_pmu_event_init(&e), 0);
    KT_ASSERT_EQ(t, uncore_pmu_event_add(&e, PERF_EF_START), 0);
    KT_ASSERT_EQ(t, e.x86.counter, 0);
    moving = {c.ctr, 0xFFFFFFF8ull};
    fn->on_read = move_on_read;
    u64 v = c.type->ops->read_counter(pmu->boxes[0], &e);
    fn->on_read = nullptr;
    KT_EXPECT_TRUE(t, v >= 0xFFFFFFFCull && v <= moving.value);
    uncore_pmu_event_del(&e, 0);
    done();
    fake_pci_end(&fk);
  }
}

// ---- MMIO boxes ----
alignas(8) u8 block[0x100];
bool map_fails;
void *block_map(u64, unsigned long size) { return map_fails || size > sizeof(block) ? nullptr : block; }
void block_unmap(void *) {}
const struct uncore_mmio_map_ops block_ops = {block_map, block_unmap};

void mmio_boxes(struct ktest *t) {
  static struct uncore_unit_type type = {};
  type.name = "imc";
  type.num_counters = 4;
  type.num_boxes = 1;
  type.perf_ctr_bits = 48;
  type.perf_ctr = 0x8;
  type.event_ctl = 0x40;
  type.box_ctl = 0x20;
  type.mmio_map_size = sizeof(block);
  type.access = uncore_access::mmio;
  static struct uncore_pmu pmu;
  pmu.type = &type;
  static struct uncore_box box;
  box.pmu = &pmu;
  const struct uncore_mmio_map_ops *saved = uncore_mmio_map;
  uncore_mmio_map = &block_ops;
  ktest_capture_buffer<1024> log;
  map_fails = true;
  log.start();
  KT_EXPECT_EQ(t, uncore_mmio_map_box(&box, 0xFED10000), -ENOMEM);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("perf uncore: Failed to ioremap for imc."));
  KT_EXPECT_TRUE(t, box.io_addr == nullptr);
  map_fails = false;
  KT_ASSERT_EQ(t, uncore_mmio_map_box(&box, 0xFED10000), 0);
  KT_EXPECT_EQ(t, box.io_size, (u32)sizeof(block));
  memset(block, 0, sizeof(block));
  uncore_mmio_init_box_ctl(&box);
  uncore_mmio_disable_box(&box);
  u32 ctl;
  memcpy(&ctl, block + 0x20, 4);
  KT_EXPECT_EQ(t, ctl, 0x103u);
  static struct perf_event e;
  memset(&e, 0, sizeof(e));
  e.x86.hw_config = 0x0104;
  e.x86.config_msr = 0x44;
  e.x86.counter_msr = 0x10;
  uncore_mmio_enable_event(&box, &e);
  memcpy(&ctl, block + 0x44, 4);
  KT_EXPECT_EQ(t, ctl, 0x0104u | (1u << 22));
  u64 v = 0x0000123456789ABCull;
  memcpy(block + 0x10, &v, 8);
  KT_EXPECT_EQ(t, uncore_mmio_read_counter(&box, &e), v);
  // Beyond the mapping: reads 0 and writes go nowhere; a counter whose
  // second half lies beyond is refused too.
  memset(block + 0xF8, 0xAB, 8);
  const u32 beyond[] = {0x100, 0xFC, 0x1000};
  for (u32 off : beyond) {
    e.x86.counter_msr = off;
    KT_EXPECT_EQ(t, uncore_mmio_read_counter(&box, &e), 0ull);
  }
  e.x86.config_msr = 0x100;
  uncore_mmio_enable_event(&box, &e);
  KT_EXPECT_TRUE(t, uncore_mmio_is_valid_offset(&box, 0xFC));
  KT_EXPECT_FALSE(t, uncore_mmio_is_valid_offset(&box, 0xFD));
  uncore_mmio_exit_box(&box);
  KT_EXPECT_TRUE(t, box.io_addr == nullptr);
  e.x86.counter_msr = 0x10;
  KT_EXPECT_EQ(t, uncore_mmio_read_counter(&box, &e), 0ull);  // unmapped
  uncore_mmio_map = saved;
}

const struct ktest_case cases[] = {
    KTEST_CASE(models),
    KTEST_CASE(topology_hook),
    KTEST_CASE(filter_rules),
    KTEST_CASE(thread_id_filter),
    KTEST_CASE(filter_layouts),
    KTEST_CASE(pci_probe_remove),
    KTEST_CASE(qpi_match_group),
    KTEST_CASE(pci_no_die),
    KTEST_CASE(ivbep_irp),
    KTEST_CASE(pci_counter_carry),
    KTEST_CASE(mmio_boxes),
};

}  // namespace

KTEST_SUITE(intel_uncore_server, cases);
