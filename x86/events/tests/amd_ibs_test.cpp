// AMD instruction-based sampling on the register model: the boot checks of
// the interrupt offset, event initialisation (counts, periods, precise
// "cpu" events), a long period in three hardware steps, one event per kind,
// the late interrupt after stop, raw samples with the interrupted code's
// call chain, and family 10h's offset given to made-up northbridges.
#include "../amd/amd_core.h"
#include "../amd/amd_ibs.h"

#include "../pmu_internal.h"
#include "../../../drivers/pci/tests/fake_pci.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/x86/ptrace.h"
#include "pmu_model_amd.h"

namespace {

constexpr u32 FETCH_CTL = 0xC0011030, OP_CTL = 0xC0011033;
constexpr u64 OP_EN = 1ull << 17, OP_VAL = 1ull << 18, FETCH_EN = 1ull << 48;

int eilvt_ret;
int eilvt_calls;
u8 eilvt_last[4];
unsigned eilvt_busy;       // offsets (bits) whose entry another user holds
u8 eilvt_log[16][3];       // offset, message type, mask of each call
int fake_eilvt(u8 offset, u8 vector, u8 msg, u8 mask) {
  if (eilvt_calls < 16) {
    eilvt_log[eilvt_calls][0] = offset;
    eilvt_log[eilvt_calls][1] = msg;
    eilvt_log[eilvt_calls][2] = mask;
  }
  eilvt_calls++;
  eilvt_last[0] = offset;
  eilvt_last[1] = vector;
  eilvt_last[2] = msg;
  eilvt_last[3] = mask;
  if (msg == IBS_EILVT_MSG_NMI && (eilvt_busy & (1u << offset))) return -EBUSY;
  return eilvt_ret;
}
// Whether entry `offset` was given back (fixed delivery, masked).
bool eilvt_given_back(u8 offset) {
  for (int i = 0; i < eilvt_calls && i < 16; i++)
    if (eilvt_log[i][0] == offset && eilvt_log[i][1] == IBS_EILVT_MSG_FIX && eilvt_log[i][2] == 1) return true;
  return false;
}

ktest_capture_buffer<1024> cap;

struct ibs_scope {
  const struct x86_pmu_hw_ops *hw;
  int (*eilvt)(u8, u8, u8, u8);
  int ret;
  ibs_scope(u32 caps, u64 ibsctl = 0x101, int eilvt_result = 0, unsigned family = 0x17) {
    hw = x86_pmu_hw;
    eilvt = ibs_eilvt_setup;
    pmu_model_amd_reset(family, PMU_MODEL_AMD_IBS | PMU_MODEL_AMD_PERFCTR_CORE);
    pmu_model_set_cpuid(0x8000001b, 0, caps, 0, 0, 0);
    for (u32 msr = 0xC0011030; msr <= 0xC001103D; msr++) pmu_model_msr_add(msr, 0);
    pmu_model_set(0xC001103A, ibsctl);
    x86_pmu_hw = &pmu_model_amd_ops;
    ibs_eilvt_setup = fake_eilvt;
    eilvt_ret = eilvt_result;
    eilvt_calls = 0;
    memset(eilvt_log, 0, sizeof(eilvt_log));
    cap.start();
    ret = amd_ibs_init();
    cap.stop();
  }
  ~ibs_scope() {
    if (!ret) amd_ibs_exit();
    x86_pmu_hw = hw;
    ibs_eilvt_setup = eilvt;
  }
};

bool registered_at_boot(void) {
  if (!get_ibs_caps()) return false;
  ktest_note("the IBS pmus are registered by this processor's boot");
  return true;
}

struct perf_event *ibs_event(struct pmu *pmu, u32 type, u64 config, u64 interval, int precision = 0) {
  struct perf_event *e = (struct perf_event *)kzalloc(sizeof(*e), GFP_KERNEL);
  if (!e) return nullptr;
  INIT_LIST_HEAD(&e->sibling_list);
  INIT_LIST_HEAD(&e->sibling_entry);
  e->group_leader = e;
  e->pmu = pmu;
  e->attr.type = type;
  e->attr.config = config;
  e->attr.sample_interval = interval;
  e->attr.flags = (u64)precision << 15;
  e->state = PERF_STATE_ACTIVE;
  return e;
}

void boot_checks(struct ktest *t) {
  if (registered_at_boot()) return;
  struct {
    u32 caps;
    u64 ibsctl;
    int eilvt;
    int ret;
    const char *line;
    u32 want_caps;
  } rows[] = {
      {0xFF, 0x000, 0, -EINVAL, "[Firmware Bug]: cpu 0, invalid IBS interrupt offset 0 (MSRC001103A=0x0000000000000000)", 0},
      {0xFF, 0x102, -EBUSY, -EINVAL, "[Firmware Bug]: cpu 0, IBS interrupt offset 2 not available (MSRC001103A=0x0000000000000102)", 0},
      {0xFF, 0x101, 0, 0, "perf: AMD IBS detected (0x000000ff)", 0xFF},
      {0xFE, 0x101, 0, 0, "perf: AMD IBS detected (0x00000007)", 0x7},  // capabilities not valid: the default
  };
  for (auto &r : rows) {
    ibs_scope s(r.caps, r.ibsctl, r.eilvt);
    KT_EXPECT_EQ(t, s.ret, r.ret);
    if (!cap.has(r.line)) KT_FAIL(t, "no \"%s\" in \"%s\"", r.line, cap.buf);
    KT_EXPECT_EQ(t, get_ibs_caps(), r.want_caps);
    if (s.ret) continue;
    KT_EXPECT_STREQ(t, ibs_fetch_pmu->name, "ibs_fetch");
    KT_EXPECT_STREQ(t, ibs_op_pmu->name, "ibs_op");
    // The starting state programmed the entry for unmasked NMIs.
    KT_EXPECT_EQ(t, eilvt_last[0], 1);
    KT_EXPECT_EQ(t, eilvt_last[2], IBS_EILVT_MSG_NMI);
    KT_EXPECT_EQ(t, eilvt_last[3], 0);
  }
  // Without the IBS feature: none.
  const struct x86_pmu_hw_ops *hw = x86_pmu_hw;
  pmu_model_amd_reset(0x17, 0);
  x86_pmu_hw = &pmu_model_amd_ops;
  KT_EXPECT_EQ(t, amd_ibs_init(), -ENODEV);
  x86_pmu_hw = hw;
}

void event_init_table(struct ktest *t) {
  if (registered_at_boot()) return;
  enum { FETCH, OP };
  constexpr u32 OWN = ~0u;
  constexpr u64 RAND = 1ull << 57, CNT_CTL = 1ull << 19;
  struct {
    u32 caps;
    int kind;
    u32 type;  // OWN: the kind's own type
    u64 config, interval;
    int precision;
    int ret;
    u64 period, hw_config;
  } rows[] = {
      {0xFF, FETCH, OWN, 0x1000, 0, 0, 0, 0x10000, 0},       // a count: every 0x10000 fetches
      {0xFF, FETCH, OWN, RAND | 0x1000, 0, 0, 0, 0x10000, RAND},
      {0xFF, FETCH, OWN, 0, 0x1007, 0, 0, 0x1000, 0},        // low four bits dropped
      {0xFF, FETCH, OWN, 0, 5, 0, 0, 0x10, 0},               // below 16: 16
      {0xFF, FETCH, OWN, 0x10, 100, 0, -EINVAL, 0, 0},       // a count and a period
      {0xFF, FETCH, OWN, 0, 0, 0, -EINVAL, 0, 0},            // no period at all
      {0xFF, FETCH, OWN, 1ull << 20, 100, 0, -EINVAL, 0, 0}, // outside the mask
      {0xFF, OP, OWN, 0x1000, 0, 0, 0, 0x10000, 0},
      {0xFF, OP, OWN, CNT_CTL, 0x4000, 0, 0, 0x4000, CNT_CTL},
      {0x07, OP, OWN, CNT_CTL, 0x4000, 0, -EINVAL, 0, 0},    // no op counting mode
      {0xFF, OP, PERF_TYPE_HARDWARE, 0, 0x1003, 1, 0, 0x1000, 0},
      {0xFF, OP, PERF_TYPE_HARDWARE, 0, 0x1003, 0, -ENOENT, 0, 0},
      {0xFF, OP, PERF_TYPE_HARDWARE, 0, 0x1003, 3, -EOPNOTSUPP, 0, 0},
      {0xFF, OP, PERF_TYPE_HARDWARE, 1, 0x1000, 2, -EOPNOTSUPP, 0, 0},
      {0xFF, OP, PERF_TYPE_RAW, 0x76, 0x1000, 2, 0, 0x1000, 0},
      {0xFF, OP, PERF_TYPE_RAW, 0xC1, 0x1000, 1, 0, 0x1000, CNT_CTL},
      {0x07, OP, PERF_TYPE_RAW, 0xC1, 0x1000, 1, -EINVAL, 0, 0},
      {0xFF, OP, PERF_TYPE_RAW, 0x77, 0x1000, 1, -EOPNOTSUPP, 0, 0},
      {0xFF, OP, PERF_TYPE_SOFTWARE, 0, 0x1000, 1, -ENOENT, 0, 0},
      {0xFF, FETCH, PERF_TYPE_HARDWARE, 0, 0x1000, 1, -ENOENT, 0, 0},  // precise events go to "ibs_op"
  };
  for (auto &r : rows) {
    ibs_scope s(r.caps);
    KT_ASSERT_EQ(t, s.ret, 0);
    struct pmu *pmu = r.kind == FETCH ? ibs_fetch_pmu : ibs_op_pmu;
    struct perf_event *e = ibs_event(pmu, r.type != OWN ? r.type : (u32)pmu->type, r.config, r.interval, r.precision);
    KT_ASSERT_TRUE(t, e != nullptr);
    int ret = pmu->event_init(e);
    if (ret != r.ret) KT_FAIL(t, "config %llx interval %llx: %d, want %d", r.config, r.interval, ret, r.ret);
    if (!ret) {
      KT_EXPECT_EQ(t, e->period, r.period);
      KT_EXPECT_EQ(t, e->attr.sample_interval, r.interval ? r.interval : r.period);
      KT_EXPECT_EQ(t, e->x86.hw_config, r.hw_config);
      KT_EXPECT_EQ(t, e->x86.config_msr, r.kind == FETCH ? FETCH_CTL : OP_CTL);
    }
    kfree(e);
  }
}

int samples;
unsigned long sample_ip, sample_cs;
void count_sample(struct perf_event *, void *, struct saved_regs *regs) {
  samples++;
  sample_ip = regs->ip;
  sample_cs = regs->cs;
}

// The hardware finishing a tagged op: the valid bit set, the count field
// as programmed.
int op_interrupt(struct saved_regs *regs) {
  pmu_model_set(OP_CTL, pmu_model_read(OP_CTL) | OP_VAL);
  return perf_ibs_nmi_handler(0, regs);
}

void long_period_steps(struct ktest *t) {
  if (registered_at_boot()) return;
  ibs_scope s(0x07);
  KT_ASSERT_EQ(t, s.ret, 0);
  struct {
    u64 period;
    u64 programmed[3];  // the count field after the start and after each interrupt
    int sample_at;      // the interrupt (1-3) that samples
  } rows[] = {
      {0x200000, {0xFFFF, 0x2, 0xFFFF}, 3},
      {0x1000, {0x100, 0x100, 0x100}, 1},
  };
  for (auto &r : rows) {
    struct perf_event *e = ibs_event(ibs_op_pmu, (u32)ibs_op_pmu->type, 0, r.period);
    KT_ASSERT_TRUE(t, e != nullptr);
    e->overflow_handler = count_sample;
    KT_ASSERT_EQ(t, ibs_op_pmu->event_init(e), 0);
    KT_ASSERT_EQ(t, ibs_op_pmu->add(e, PERF_EF_START), 0);
    KT_EXPECT_EQ(t, pmu_model_read(OP_CTL), r.programmed[0] | OP_EN);
    pmu_model_set(0xC0011034, 0x08048123);  // the op's instruction address
    struct saved_regs regs = {};
    regs.ip = 0xC0101010;
    regs.cs = 0x60;
    samples = 0;
    u64 counted = 0;
    for (int i = 1; i <= 3; i++) {
      counted += (pmu_model_read(OP_CTL) & 0xFFFF) << 4;
      KT_EXPECT_EQ(t, op_interrupt(&regs), 1);
      KT_EXPECT_EQ(t, samples, i / r.sample_at);
      if (i < 3) KT_EXPECT_EQ(t, pmu_model_read(OP_CTL), r.programmed[i] | OP_EN);
    }
    KT_EXPECT_EQ(t, atomic64_read(&e->count), (s64)counted);
    KT_EXPECT_EQ(t, sample_ip, 0x08048123ul);  // the exact address, in user mode
    KT_EXPECT_EQ(t, sample_cs, 0x73ul);
    ibs_op_pmu->del(e, 0);
    KT_EXPECT_EQ(t, pmu_model_read(OP_CTL) & OP_EN, 0ull);
    kfree(e);
  }
}

void one_event_per_kind(struct ktest *t) {
  if (registered_at_boot()) return;
  ibs_scope s(0xFF);
  KT_ASSERT_EQ(t, s.ret, 0);
  struct perf_event *a = ibs_event(ibs_op_pmu, (u32)ibs_op_pmu->type, 0x1000, 0);
  struct perf_event *b = ibs_event(ibs_op_pmu, (u32)ibs_op_pmu->type, 0x1000, 0);
  struct perf_event *f = ibs_event(ibs_fetch_pmu, (u32)ibs_fetch_pmu->type, 0x1000, 0);
  KT_ASSERT_TRUE(t, a && b && f);
  KT_ASSERT_EQ(t, ibs_op_pmu->event_init(a), 0);
  KT_ASSERT_EQ(t, ibs_op_pmu->event_init(b), 0);
  KT_ASSERT_EQ(t, ibs_fetch_pmu->event_init(f), 0);
  KT_EXPECT_EQ(t, ibs_op_pmu->add(a, PERF_EF_START), 0);
  KT_EXPECT_EQ(t, ibs_op_pmu->add(b, PERF_EF_START), -ENOSPC);
  KT_EXPECT_EQ(t, ibs_fetch_pmu->add(f, PERF_EF_START), 0);  // the other kind
  KT_EXPECT_EQ(t, pmu_model_read(FETCH_CTL), 0x1000ull | FETCH_EN);
  ibs_op_pmu->del(a, 0);
  KT_EXPECT_EQ(t, ibs_op_pmu->add(b, PERF_EF_START), 0);
  ibs_op_pmu->del(b, 0);
  ibs_fetch_pmu->del(f, 0);
  kfree(a);
  kfree(b);
  kfree(f);
}

void late_interrupt_claimed_once(struct ktest *t) {
  if (registered_at_boot()) return;
  ibs_scope s(0xFF);
  KT_ASSERT_EQ(t, s.ret, 0);
  struct perf_event *e = ibs_event(ibs_op_pmu, (u32)ibs_op_pmu->type, 0, 0x1000);
  KT_ASSERT_TRUE(t, e != nullptr);
  KT_ASSERT_EQ(t, ibs_op_pmu->event_init(e), 0);
  KT_ASSERT_EQ(t, ibs_op_pmu->add(e, PERF_EF_START), 0);
  struct saved_regs regs = {};
  // Started, but the valid bit is clear: not ours.
  KT_EXPECT_EQ(t, perf_ibs_nmi_handler(0, &regs), 0);
  pmu_model_set(OP_CTL, pmu_model_read(OP_CTL) | (0x55ull << 32));  // the current count's random low bits
  ibs_op_pmu->stop(e, PERF_EF_UPDATE);
  KT_EXPECT_EQ(t, pmu_model_read(OP_CTL) & (OP_EN | 0xFFFF | (0xFFFFFull << 32)), 0ull);  // no count bits left
  KT_EXPECT_EQ(t, perf_ibs_nmi_handler(0, &regs), 1);
  KT_EXPECT_EQ(t, perf_ibs_nmi_handler(0, &regs), 0);
  ibs_op_pmu->del(e, 0);
  kfree(e);
}

// Raw samples: the capability word, then the control register and the
// registers at control + 1 ... + 6, then the branch target and op data 4
// registers, each with its capability (4 + 8 x 9 bytes).  The call chain is
// the interrupted code's, not the sampled instruction's.
const struct perf_sample_info *seen_info;
u8 seen_raw[128];
u32 seen_raw_len;
u64 seen_chain[4];
u64 seen_chain_nr;
void keep_sample(struct perf_event *, void *data, struct saved_regs *) {
  const struct perf_sample_info *info = (const struct perf_sample_info *)data;
  seen_info = info;
  seen_raw_len = 0;
  for (const struct perf_raw_frag *f = info->raw; f; f = f->next) {
    if (seen_raw_len + f->size > sizeof(seen_raw)) break;
    memcpy(seen_raw + seen_raw_len, f->data, f->size);
    seen_raw_len += f->size;
  }
  seen_chain_nr = info->callchain ? info->callchain->nr : ~0ull;
  for (u64 i = 0; info->callchain && i < info->callchain->nr && i < 4; i++) seen_chain[i] = info->callchain->ip[i];
}

void raw_samples(struct ktest *t) {
  if (registered_at_boot()) return;
  constexpr u32 CAPS = 0x6FF;  // valid, op sampling, branch target, op data 4, fetch control extension
  ibs_scope s(CAPS);
  KT_ASSERT_EQ(t, s.ret, 0);
  KT_ASSERT_EQ(t, perf_callchain_buffers_get(127), 0);
  for (u32 i = 1; i <= 6; i++) pmu_model_set(OP_CTL + i, 0x1111ull * i);  // op registers 1-6
  pmu_model_set(0xC0011034, 0x08048123);  // the op's address
  pmu_model_set(0xC001103B, 0xBBBB);      // branch target
  pmu_model_set(0xC001103D, 0xDDDD);      // op data 4
  struct perf_event *e = ibs_event(ibs_op_pmu, (u32)ibs_op_pmu->type, 0, 0x1000);
  KT_ASSERT_TRUE(t, e != nullptr);
  e->attr.sample_kinds = perf_sample_with_raw | perf_sample_with_callchain;
  e->attr.max_callchain_depth = 127;
  e->overflow_handler = keep_sample;
  KT_ASSERT_EQ(t, ibs_op_pmu->event_init(e), 0);
  KT_ASSERT_EQ(t, ibs_op_pmu->add(e, PERF_EF_START), 0);
  struct saved_regs regs = {};
  regs.ip = 0xC0101010;
  regs.cs = 0x60;
  seen_info = nullptr;
  KT_EXPECT_EQ(t, op_interrupt(&regs), 1);
  KT_ASSERT_TRUE(t, seen_info != nullptr);
  KT_EXPECT_EQ(t, seen_raw_len, 4u + 8 * 9);
  u32 caps;
  memcpy(&caps, seen_raw, 4);
  KT_EXPECT_EQ(t, caps, CAPS);
  u64 reg[9];
  memcpy(reg, seen_raw + 4, sizeof(reg));
  KT_EXPECT_TRUE(t, reg[0] & OP_VAL);  // the control register as read
  KT_EXPECT_EQ(t, reg[1], 0x08048123ull);
  for (u32 i = 2; i <= 6; i++) KT_EXPECT_EQ(t, reg[i], 0x1111ull * i);
  KT_EXPECT_EQ(t, reg[7], 0xBBBBull);
  KT_EXPECT_EQ(t, reg[8], 0xDDDDull);
  KT_EXPECT_GE(t, seen_chain_nr, 2ull);
  if (seen_chain_nr != ~0ull && seen_chain_nr >= 2) {
    KT_EXPECT_EQ(t, seen_chain[0], PERF_CONTEXT_KERNEL);
    KT_EXPECT_EQ(t, seen_chain[1], 0xC0101010ull);
  }
  // Without the raw kind only the address register is read; no raw data.
  e->attr.sample_kinds = 0;
  seen_info = nullptr;
  KT_EXPECT_EQ(t, op_interrupt(&regs), 1);
  KT_ASSERT_TRUE(t, seen_info != nullptr);
  KT_EXPECT_EQ(t, seen_raw_len, 0u);
  ibs_op_pmu->del(e, 0);
  perf_callchain_buffers_put();
  kfree(e);
}

// Family 10h: the boot takes the first extended entry of offsets 1-3 that
// is free and writes it into register 0x1CC of each northbridge; a
// northbridge that does not keep it, or none at all, gives the entry back.
// The offset in MSRC001103A then follows what the northbridges hold.
struct fake_pci nb_pci;
void nb_to_ibsctl(struct fake_fn *fn, int where, int) {
  if (where == 0x1CC) pmu_model_set(0xC001103A, fake_read32(fn, 0x1CC));
}

void family_10h_offset(struct ktest *t) {
  if (registered_at_boot()) return;
  struct {
    int nodes;
    bool keeps;       // the northbridges keep the value written
    bool reflects;    // MSRC001103A follows them
    unsigned busy;    // entries held elsewhere
    unsigned family;
    u64 ibsctl;       // what MSRC001103A holds before
    int ret;
    int offset;       // the offset the northbridges hold, -1: untouched
    int given_back;   // an entry given back, or 0
    const char *line;
  } rows[] = {
      {2, true, true, 0x2, 0x10, 0, 0, 2, 0, "LVT offset 2 assigned"},
      {1, false, true, 0, 0x10, 0, -EINVAL, -1, 1, "invalid IBS interrupt offset 0"},
      {0, true, true, 0, 0x10, 0x101, 0, -1, 1, "perf: AMD IBS detected"},
      {1, true, false, 0, 0x10, 0, -EINVAL, 1, 1, "invalid IBS interrupt offset 0"},
      {1, true, true, 0xE, 0x10, 0x101, -EINVAL, -1, 0, "IBS interrupt offset 1 not available"},
      {1, true, true, 0, 0x17, 0x101, 0, -1, 0, "perf: AMD IBS detected"},  // other families: the firmware's
  };
  for (auto &r : rows) {
    fake_pci_begin(&nb_pci);
    bool made = true;
    for (int n = 0; n < r.nodes; n++) {
      // Function 0 of the node (multi-function), and function 3 with the register.
      struct fake_fn *f0 = fake_fn_add(&nb_pci, 0, (u8)PCI_DEVFN(0x18 + n, 0), 0x1022, 0x1200, 0x060000, 0x80);
      struct fake_fn *fn = fake_fn_add(&nb_pci, 0, (u8)PCI_DEVFN(0x18 + n, 3), 0x1022, 0x1203, 0x060000, 0);
      if (!f0 || !fn) {
        made = false;
        break;
      }
      fn->ext = true;  // 0x1CC is past the first 256 bytes
      fake_set_wmask(fn, 0x1CC, r.keeps ? 0x10F : 0);
      if (r.reflects) fn->on_write = nb_to_ibsctl;
    }
    if (made && r.nodes) {
      made = fake_pci_scan(&nb_pci, 0, false) != nullptr;
      if (made) pci_bus_add_devices(nb_pci.root);
    }
    KT_ASSERT_TRUE(t, made);
    eilvt_busy = r.busy;
    {
      ibs_scope s(0xFF, r.ibsctl, 0, r.family);
      if (s.ret != r.ret) KT_FAIL(t, "row %d: %d, want %d", (int)(&r - rows), s.ret, r.ret);
      if (!cap.has(r.line)) KT_FAIL(t, "no \"%s\" in \"%s\"", r.line, cap.buf);
      for (int n = 0; n < r.nodes; n++) {
        struct fake_fn *fn = fake_fn_find(&nb_pci, 0, (u8)PCI_DEVFN(0x18 + n, 3));
        u32 held = fn ? fake_read32(fn, 0x1CC) : 0;
        KT_EXPECT_EQ(t, held, r.offset < 0 ? 0u : 0x100u | (u32)r.offset);
      }
      if (r.given_back) KT_EXPECT_TRUE(t, eilvt_given_back((u8)r.given_back));
      else KT_EXPECT_FALSE(t, eilvt_given_back(1) || eilvt_given_back(2) || eilvt_given_back(3));
    }
    eilvt_busy = 0;
    fake_pci_end(&nb_pci);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(boot_checks),        KTEST_CASE(event_init_table),           KTEST_CASE(long_period_steps),
    KTEST_CASE(one_event_per_kind), KTEST_CASE(late_interrupt_claimed_once), KTEST_CASE(raw_samples),
    KTEST_CASE(family_10h_offset),
};

}  // namespace

KTEST_SUITE(amd_ibs, cases);
