// Last-branch records and the branch trace store on a small MSR model: the
// read order from the top of stack and the flags per format, the filter
// maps, the branch classification, users counting, call-stack data across
// switches, architectural LBR, the AUX chunks of the branch trace store
// and the user-only drain.
#include "../../../kernel/perf/perf_internal.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/bts.h"
#include "nolvo/x86/fpu_types.h"
#include "nolvo/x86/lbr.h"
#include "nolvo/x86/pmu.h"

namespace {

// ---- the register model: a plain MSR file, a few CPUID leaves, and the
// XSAVES pair of the architectural-LBR state component ----
struct msr_file {
  u32 msr[160];
  u64 val[160];
  int n;
  struct {
    u32 leaf, sub, regs[4];
  } cpuid[6];
  int ncpuid;
  int xsaves, xrstors;
} mf;

u64 *slot(u32 msr, bool create) {
  for (int i = 0; i < mf.n; i++)
    if (mf.msr[i] == msr) return &mf.val[i];
  if (!create || mf.n == 160) return nullptr;
  mf.msr[mf.n] = msr;
  mf.val[mf.n] = 0;
  return &mf.val[mf.n++];
}
void m_cpuid(u32 leaf, u32 sub, u32 r[4]) {
  r[0] = r[1] = r[2] = r[3] = 0;
  for (int i = 0; i < mf.ncpuid; i++)
    if (mf.cpuid[i].leaf == leaf && mf.cpuid[i].sub == sub) memcpy(r, mf.cpuid[i].regs, 16);
}
void set_cpuid(u32 leaf, u32 sub, u32 a, u32 b = 0, u32 c = 0, u32 d = 0) {
  mf.cpuid[mf.ncpuid++] = {leaf, sub, {a, b, c, d}};
}
int m_rdmsr(u32 msr, u64 *v) {
  u64 *p = slot(msr, false);
  *v = p ? *p : 0;
  return 0;
}
int m_wrmsr(u32 msr, u64 v) {
  *slot(msr, true) = v;
  return 0;
}
int m_rdpmc(u32, u64 *v) {
  *v = 0;
  return 0;
}
void m_lvt(u32) {}
u32 m_lvt_read(void) { return 0; }
// The processor's XSAVES of component 15: control, depth, then the entries
// of the depth in force.
struct arch_lbr_state *lbr_part(union fpu_image *area) { return &((struct arch_lbr_xsave *)area)->lbr; }
void m_xsaves(union fpu_image *area) {
  struct arch_lbr_xsave *x = (struct arch_lbr_xsave *)area;
  struct arch_lbr_state *l = lbr_part(area);
  u64 v;
  m_rdmsr(0x14ce, &l->ctl);
  m_rdmsr(0x14cf, &l->depth);
  for (u32 i = 0; i < l->depth && i < LBR_MAX_ENTRIES; i++) {
    m_rdmsr(0x1500 + i, &v), l->entries[i].from = v;
    m_rdmsr(0x1600 + i, &v), l->entries[i].to = v;
    m_rdmsr(0x1200 + i, &v), l->entries[i].info = v;
  }
  x->xfeatures |= 1ull << 15;
  x->xcomp_bv = (1ull << 63) | (1ull << 15);
  mf.xsaves++;
}
void m_xrstors(union fpu_image *area) {
  struct arch_lbr_state *l = lbr_part(area);
  m_wrmsr(0x14ce, l->ctl);
  m_wrmsr(0x14cf, l->depth);
  for (u32 i = 0; i < l->depth && i < LBR_MAX_ENTRIES; i++) {
    m_wrmsr(0x1500 + i, l->entries[i].from);
    m_wrmsr(0x1600 + i, l->entries[i].to);
    m_wrmsr(0x1200 + i, l->entries[i].info);
  }
  mf.xrstors++;
}
const struct x86_pmu_hw_ops model_ops = {"lbr model", m_cpuid, m_rdmsr, m_wrmsr, m_rdpmc,
                                         m_lvt,       m_lvt_read, m_xsaves, m_xrstors};

// Saves the description and the access table for the length of a case.
struct lbr_fixture {
  struct x86_pmu_record desc;
  const struct x86_pmu_hw_ops *hw;
  struct intel_lbr_cpu cpu;
  lbr_fixture(lbr_family f, u64 caps) : desc(x86_pmu_desc), hw(x86_pmu_hw), cpu(*intel_lbr_this_cpu()) {
    memset(&mf, 0, sizeof(mf));
    x86_pmu_hw = &model_ops;
    x86_pmu_desc.perf_capabilities = caps;
    intel_pmu_lbr_init(f);
    memset(intel_lbr_this_cpu(), 0, sizeof(struct intel_lbr_cpu));
  }
  ~lbr_fixture() {
    intel_pmu_lbr_init(lbr_family::haswell);  // no architectural LBR left behind
    x86_pmu_desc = desc;
    x86_pmu_hw = hw;
    *intel_lbr_this_cpu() = cpu;
  }
};

void fill(u32 n) {
  for (u32 i = 0; i < n; i++) {
    m_wrmsr(x86_pmu_desc.lbr_from + i, 0x1000 + i);
    m_wrmsr(x86_pmu_desc.lbr_to + i, 0x2000 + i);
  }
}

// Depth 16, top of stack 3: entries 3, 2, 1, 0, 15, 14, ... (newest first);
// the flags of the formats; a FROM of 0 ends the stack.
void read_order(struct ktest *t) {
  lbr_fixture fx(lbr_family::nehalem, 3);
  fill(16);
  m_wrmsr(0x1c9, 3);
  m_wrmsr(0x680 + 2, (1ull << 63) | 0x1002);  // mispredicted
  intel_lbr_this_cpu()->users = 1;
  intel_pmu_lbr_read();
  struct lbr_stack *s = &intel_lbr_this_cpu()->stack;
  KT_ASSERT_EQ(t, s->nr, 16u);
  static const u32 order[16] = {3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4};
  for (int i = 0; i < 16; i++) {
    KT_EXPECT_EQ(t, s->entries[i].from, 0x1000u + order[i]);
    KT_EXPECT_EQ(t, s->entries[i].to, 0x2000u + order[i]);
  }
  KT_EXPECT_EQ(t, s->entries[1].flags, (u32)LBR_MISPRED);
  KT_EXPECT_EQ(t, s->entries[0].flags, (u32)LBR_PREDICTED);
  m_wrmsr(0x680 + 15, 0);  // the fifth newest is empty: four records
  intel_pmu_lbr_read();
  KT_EXPECT_EQ(t, s->nr, 4u);

  // The 32-bit format: from in the low half, to in the high half.
  lbr_fixture f2(lbr_family::core2, 0);
  m_wrmsr(0x1c9, 1);
  m_wrmsr(0x40 + 1, 0x0000200000001000ull);
  m_wrmsr(0x40 + 0, 0x0000400000003000ull);
  intel_lbr_this_cpu()->users = 1;
  intel_pmu_lbr_read();
  KT_ASSERT_EQ(t, s->nr, 2u);
  KT_EXPECT_EQ(t, s->entries[0].from, 0x1000u);
  KT_EXPECT_EQ(t, s->entries[0].to, 0x2000u);
  KT_EXPECT_EQ(t, s->entries[1].from, 0x3000u);

  // The info format: cycles and transaction flags from INFO; the
  // hypervisor geometry names the INFO MSRs only then.
  lbr_fixture f3(lbr_family::skylake, 5);
  m_wrmsr(0x1c9, 0);
  m_wrmsr(0x680, 0x5000);
  m_wrmsr(0x6c0, 0x6000);
  m_wrmsr(0xdc0, (1ull << 62) | 77);
  intel_lbr_this_cpu()->users = 1;
  intel_pmu_lbr_read();
  KT_ASSERT_EQ(t, s->nr, 1u);
  KT_EXPECT_EQ(t, s->entries[0].flags, (u32)(LBR_IN_TX | LBR_PREDICTED));
  KT_EXPECT_EQ(t, s->entries[0].cycles, 77);
  struct x86_pmu_lbr g;
  KT_EXPECT_EQ(t, x86_perf_get_lbr(&g), 0);
  KT_EXPECT_EQ(t, g.nr, 32u);
  KT_EXPECT_EQ(t, g.info, 0xdc0u);
}

// Enable writes the filter and the debug control (freeze on PMI except in
// call-stack mode); a sample gets the stack with its flags and top index.
void enable_and_sample(struct ktest *t) {
  lbr_fixture fx(lbr_family::haswell, 4);
  struct intel_lbr_cpu *c = intel_lbr_this_cpu();
  c->users = 1;
  c->hw_value = 0x1bd;
  m_wrmsr(0x1d9, 0x4000);
  intel_pmu_lbr_enable_all(false);
  KT_EXPECT_EQ(t, *slot(0x1c8, false), 0x1bdu);
  KT_EXPECT_EQ(t, *slot(0x1d9, false), 0x4801u);
  c->callstack_users = 1;
  intel_pmu_lbr_enable_all(false);
  KT_EXPECT_EQ(t, *slot(0x1d9, false), 0x4001u);
  intel_pmu_lbr_disable_all();
  KT_EXPECT_EQ(t, *slot(0x1d9, false), 0x4000u);

  m_wrmsr(0x1c9, 7);
  m_wrmsr(0x680 + 7, (1ull << 63) | (1ull << 61) | 0x1234);
  m_wrmsr(0x6c0 + 7, 0x5678);
  intel_pmu_lbr_read();
  struct perf_sample_info info;
  perf_sample_init(&info, 0, 1);
  intel_pmu_lbr_sample(&info);
  KT_ASSERT_EQ(t, info.br_nr, 1u);
  KT_EXPECT_EQ(t, info.br_hw_idx, 7u);
  KT_EXPECT_EQ(t, info.br_entries[0].from, 0x1234u);
  KT_EXPECT_EQ(t, info.br_entries[0].to, 0x5678u);
  KT_EXPECT_EQ(t, info.br_entries[0].flags, 0x9u);  // mispredicted, abort
}

// A pmu record with a CPU context of its own, both cleared: the branch
// records' add and delete count their switch-hook users there.
struct hook_pmu {
  struct perf_cpu_ctx cctx;
  struct pmu p;
};
struct pmu *hook_pmu_reset(struct hook_pmu *h) {
  memset(h, 0, sizeof(*h));
  INIT_LIST_HEAD(&h->cctx.hook_entry);
  h->p.cpu_ctx = &h->cctx;
  return &h->p;
}

// The filter maps: hardware values (suppressing bits), refusals and the
// software filter.
void filter_maps(struct ktest *t) {
  struct row {
    lbr_family f;
    u64 request;
    int ret;
    u64 value;
  };
  static const row rows[] = {
      {lbr_family::nehalem, (1ull << 12) | 1, 0, 0x1ff & ~0x42ull},        // indirect jumps, user
      {lbr_family::nehalem, (1ull << 13) | 1, -EOPNOTSUPP, 0},              // direct call: not in the map
      {lbr_family::nehalem, (1ull << 11) | 1, -EOPNOTSUPP, 0},              // call stack
      {lbr_family::sandybridge, (1ull << 13) | 3, 0, 0x1ff & ~0xbull},      // direct call
      {lbr_family::haswell, (1ull << 11) | 1, 0, (0x1ff & ~0x23aull) | 0x200},  // call stack
      {lbr_family::haswell, (1ull << 3) | 2, 0, 0x1ff & ~0x1fdull},         // any, kernel
      {lbr_family::haswell, (1ull << 7) | 1, -EOPNOTSUPP, 0},               // aborts
      {lbr_family::core2, (1ull << 3) | 1, 0, 0},                           // no filter register: any
      {lbr_family::core2, (1ull << 12) | 1, -EOPNOTSUPP, 0},                // and no kind
  };
  for (const row &r : rows) {
    lbr_fixture fx(r.f, 3);
    struct perf_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.attr.branch_filter = r.request;
    KT_EXPECT_EQ(t, intel_pmu_setup_lbr_filter(&ev), r.ret);
    if (r.ret) continue;
    KT_EXPECT_EQ(t, ev.x86.branch_reg.value, r.value);
    KT_EXPECT_EQ(t, ev.x86.branch_reg.sw_mask, 0u);
    KT_EXPECT_EQ(t, ev.x86.branch_reg.slot, (int)EXTRA_REG_LBR);
  }
  // Without a filter register the event uses the records all the same:
  // adding it turns them on.
  {
    lbr_fixture f2(lbr_family::core2, 0);
    static struct hook_pmu hp;
    struct pmu *p = hook_pmu_reset(&hp);
    struct perf_event e2;
    memset(&e2, 0, sizeof(e2));
    e2.pmu = p;
    e2.attr.branch_filter = (1ull << 3) | 3;
    KT_ASSERT_EQ(t, intel_pmu_setup_lbr_filter(&e2), 0);
    intel_pmu_lbr_add(&e2);
    KT_EXPECT_EQ(t, intel_lbr_this_cpu()->users, 1);
    intel_pmu_lbr_enable_all(false);
    u64 *dbg = slot(0x1d9, false);
    KT_EXPECT_TRUE(t, dbg && (*dbg & 1));
    KT_EXPECT_TRUE(t, slot(0x1c8, false) == nullptr);
    intel_pmu_lbr_disable_all();
    intel_pmu_lbr_del(&e2);
    KT_EXPECT_EQ(t, hp.cctx.switch_hook_users, 0);
  }
  // No privilege named: the event's exclusions give it.
  lbr_fixture fx(lbr_family::haswell, 3);
  struct perf_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.attr.branch_filter = 1ull << 10;
  ev.attr.flags = perf_attr_skip_kernel;
  KT_EXPECT_EQ(t, intel_pmu_setup_lbr_filter(&ev), 0);
  KT_EXPECT_EQ(t, ev.x86.branch_reg.value, 0x1ff & ~0x6ull);

  // The event holds the branch-record facility until it is destroyed.
  KT_ASSERT_EQ(t, x86_reserve_hardware(), 0);
  atomic_inc(&x86_active_events);
  KT_ASSERT_EQ(t, intel_pmu_lbr_event_setup(&ev), 0);
  KT_EXPECT_EQ(t, x86_add_exclusive(X86_EXCL_BTS), -EBUSY);
  ev.on_destroy(&ev);
  KT_EXPECT_EQ(t, x86_add_exclusive(X86_EXCL_BTS), 0);
  x86_del_exclusive(X86_EXCL_BTS);
}

// Branch classification of kernel and user text.
u8 ktext[8][8];
void classification(struct ktest *t) {
  struct row {
    u8 bytes[6];
    u32 type;
  };
  static const row rows[] = {
      {{0x0f, 0x05}, X86_BR_SYSCALL},  {{0x0f, 0x35}, X86_BR_SYSRET},      {{0x75, 0x10}, X86_BR_JCC},
      {{0xe8, 1, 0, 0, 0}, X86_BR_CALL}, {{0xc3}, X86_BR_RET},             {{0xcd, 0x80}, X86_BR_INT},
      {{0xff, 0x25}, X86_BR_IND_JMP},  {{0xff, 0xd0}, X86_BR_IND_CALL},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
    memcpy(ktext[i], rows[i].bytes, 6);
    u64 from = (unsigned long)ktext[i];
    KT_EXPECT_EQ(t, intel_branch_type(from, from + 0x40, false), rows[i].type | X86_BR_KERNEL);
  }
  KT_EXPECT_EQ(t, intel_branch_type(0, 0x1000, false), 0u);
  KT_EXPECT_EQ(t, intel_branch_type((unsigned long)ktext[0], 0x1000, true), (u32)(X86_BR_ABORT | X86_BR_KERNEL));

  ktest_user_window w(t, 0x30000000);
  if (!w) return;
  static const u8 zero_call[] = {0xe8, 0, 0, 0, 0};
  memcpy(&w.obj<u8>(0x100), zero_call, sizeof(zero_call));
  w.obj<u8>(0x200) = 0x90;  // no branch: a fault taken there
  w.obj<u8>(0xffe) = 0xff;
  w.obj<u8>(0xfff) = 0xff;  // ModRM on the next, unmapped page
  KT_EXPECT_EQ(t, intel_branch_type(w.user(0x100), w.user(0x105), false), (u32)(X86_BR_ZERO_CALL | X86_BR_USER));
  KT_EXPECT_EQ(t, intel_branch_type(w.user(0x200), 0xc0100000, false), (u32)(X86_BR_IRQ | X86_BR_USER));
  KT_EXPECT_EQ(t, intel_branch_type(w.user(0xfff), 0x1000, false), 0u);
  KT_EXPECT_EQ(t, intel_branch_type(0x20000000, 0x1000, false), 0u);  // unmapped user text
  // A fault on fetching unmapped user text enters the kernel from there.
  KT_EXPECT_EQ(t, intel_branch_type(0x20000000, 0xc0100000, false), (u32)(X86_BR_IRQ | X86_BR_USER));

  // Text whose instruction runs into an unmapped page: only the bytes
  // before it are decoded (a call whose displacement cannot be read is a
  // plain call), never what an earlier decoding left behind.
  u8 *k = (u8 *)vmalloc(4096);  // a guard page follows
  KT_ASSERT_TRUE(t, k != nullptr);
  memset(k, 0, 4096);
  memset(&w.obj<u8>(0xff0), 0, 16);
  struct {
    bool user;
    unsigned long off;
    u8 op;
    u32 type;
  } const edges[] = {
      {true, 0xffc, 0xe8, X86_BR_CALL | X86_BR_USER},
      {true, 0xfff, 0xff, 0},
      {false, 4095, 0xff, 0},
      {false, 4095, 0xc3, X86_BR_RET | X86_BR_KERNEL},
      {false, 4092, 0xe8, X86_BR_CALL | X86_BR_KERNEL},
  };
  for (auto &e : edges) {
    u8 *at = e.user ? &w.obj<u8>(e.off) : k + e.off;
    *at = e.op;
    u64 from = e.user ? w.user(e.off) : (unsigned long)at;
    static const u8 before[2][16] = {{0xe8, 0, 0, 0, 0}, {0xff, 0xd0}};
    for (const u8 *b : before) {
      intel_branch_type((unsigned long)b, (unsigned long)b + 0x10, false);
      u32 got = intel_branch_type(from, from + 0x10, false);
      if (got != e.type) KT_FAIL(t, "%llx (after %x %x): type %x, want %x", from, b[0], b[1], got, e.type);
    }
    *at = 0;
  }
  vfree(k);
}

// Call-stack data follows its task; another task's use of the LBR in
// between turns the restore into a reset.
void callstack_restore(struct ktest *t) {
  lbr_fixture fx(lbr_family::haswell, 4);
  static struct perf_ctx a, b;
  static struct x86_lbr_task_data da, db;
  memset(&a, 0, sizeof(a));
  memset(&b, 0, sizeof(b));
  memset(&da, 0, sizeof(da));
  memset(&db, 0, sizeof(db));
  da.users = db.users = 1;
  a.task_pmu_data = &da;
  b.task_pmu_data = &db;
  intel_lbr_this_cpu()->users = 1;

  fill(16);
  m_wrmsr(0x1c9, 5);
  intel_pmu_lbr_sched_task(&a, false);
  KT_EXPECT_EQ(t, da.tos, 5u);
  fill(0);
  m_wrmsr(0x680 + 5, 0xdead);
  m_wrmsr(0x1c9, 9);
  intel_pmu_lbr_sched_task(&a, true);  // nobody else ran: restored
  KT_EXPECT_EQ(t, *slot(0x680 + 5, false), 0x1005u);
  KT_EXPECT_EQ(t, *slot(0x1c9, false), 5u);

  intel_pmu_lbr_sched_task(&a, false);
  intel_pmu_lbr_sched_task(&b, true);   // b has nothing valid: reset
  KT_EXPECT_EQ(t, *slot(0x680 + 5, false), 0u);
  m_wrmsr(0x680 + 1, 0x7777);
  intel_pmu_lbr_sched_task(&b, false);  // b used the LBR since a's save
  intel_pmu_lbr_sched_task(&a, true);
  KT_EXPECT_EQ(t, *slot(0x680 + 5, false), 0u);
  KT_EXPECT_EQ(t, *slot(0x680 + 1, false), 0u);

  struct perf_ctx *p = &a, *q = &b;
  intel_pmu_lbr_swap_task_data(p, q);
  KT_EXPECT_TRUE(t, a.task_pmu_data == &db && b.task_pmu_data == &da);
}

// Add and delete: the first user resets the stack, later ones do not; a
// call-stack user gets its task's data; every user holds the switch calls
// until it goes.
void add_and_del(struct ktest *t) {
  lbr_fixture fx(lbr_family::haswell, 4);
  static struct hook_pmu hp;
  struct pmu *p = hook_pmu_reset(&hp);
  static struct perf_ctx task;
  static struct perf_event plain, stack;
  memset(&task, 0, sizeof(task));
  static struct perf_event *const both[] = {&plain, &stack};
  for (struct perf_event *e : both) {
    memset(e, 0, sizeof(*e));
    e->pmu = p;
    e->ctx = &task;
    e->x86.branch_reg.slot = EXTRA_REG_LBR;
  }
  plain.attr.branch_filter = (1ull << 12) | 1;
  stack.attr.branch_filter = (1ull << 11) | 1;
  stack.x86.branch_reg.value = 0x3c5;
  struct intel_lbr_cpu *c = intel_lbr_this_cpu();
  fill(16);
  intel_pmu_lbr_add(&plain);
  KT_EXPECT_EQ(t, *slot(0x680 + 3, false), 0u);  // the first user starts empty
  fill(16);
  intel_pmu_lbr_add(&stack);
  KT_EXPECT_EQ(t, *slot(0x680 + 3, false), 0x1003u);
  KT_EXPECT_EQ(t, c->users, 2);
  KT_EXPECT_EQ(t, c->callstack_users, 1);
  KT_EXPECT_EQ(t, c->hw_value, 0x3c5u);
  KT_EXPECT_EQ(t, hp.cctx.switch_hook_users, 2);
  struct x86_lbr_task_data *d = (struct x86_lbr_task_data *)task.task_pmu_data;
  KT_ASSERT_TRUE(t, d != nullptr);
  KT_EXPECT_EQ(t, ((unsigned long)d) & 63, 0ul);
  KT_EXPECT_EQ(t, d->users, 1);
  intel_pmu_lbr_del(&stack);
  KT_EXPECT_EQ(t, c->callstack_users, 0);
  KT_EXPECT_EQ(t, d->users, 0);
  intel_pmu_lbr_del(&plain);
  KT_EXPECT_EQ(t, c->users, 0);
  KT_EXPECT_EQ(t, c->hw_value, 0u);
  KT_EXPECT_EQ(t, hp.cctx.switch_hook_users, 0);
  kfree(task.task_pmu_data);
}

// A task switch takes the task's events off after the switch-out call and
// puts them on before the switch-in call: the call stack a task's only
// branch-record event saved comes back, though the add found the records
// unused and reset them. Another task that took the records in between
// and went without a save of its own makes it a reset again.
void callstack_across_switches(struct ktest *t) {
  lbr_fixture fx(lbr_family::haswell, 4);
  static struct hook_pmu hp;
  struct pmu *p = hook_pmu_reset(&hp);
  static struct perf_ctx ta, tb;
  static struct x86_lbr_task_data da, db;
  static struct perf_event ea, eb;
  memset(&ta, 0, sizeof(ta));
  memset(&tb, 0, sizeof(tb));
  memset(&da, 0, sizeof(da));
  memset(&db, 0, sizeof(db));
  ta.task_pmu_data = &da;
  tb.task_pmu_data = &db;
  struct {
    struct perf_event *e;
    struct perf_ctx *ctx;
  } const tasks[] = {{&ea, &ta}, {&eb, &tb}};
  for (auto &k : tasks) {
    memset(k.e, 0, sizeof(*k.e));
    k.e->pmu = p;
    k.e->ctx = k.ctx;
    k.e->attr.branch_filter = (1ull << 11) | 1;
    k.e->x86.branch_reg.slot = EXTRA_REG_LBR;
    k.e->x86.branch_reg.value = 0x3c5;
  }
  auto in = [](struct perf_event *e) {
    intel_pmu_lbr_add(e);
    intel_pmu_lbr_sched_task(e->ctx, true);
  };
  auto out = [](struct perf_event *e) {
    intel_pmu_lbr_sched_task(e->ctx, false);
    intel_pmu_lbr_del(e);
  };

  in(&ea);
  fill(16);
  m_wrmsr(0x1c9, 5);
  out(&ea);
  m_wrmsr(0x680 + 5, 0xdead);
  m_wrmsr(0x1c9, 9);
  in(&ea);
  KT_EXPECT_EQ(t, *slot(0x680 + 5, false), 0x1005u);
  KT_EXPECT_EQ(t, *slot(0x6c0 + 5, false), 0x2005u);
  KT_EXPECT_EQ(t, *slot(0x1c9, false), 5u);

  out(&ea);
  in(&eb);  // b's data is not valid: reset, and the records are b's now
  m_wrmsr(0x680 + 1, 0x7777);
  intel_pmu_lbr_del(&eb);  // b's event goes while b runs: nothing saved
  in(&ea);
  KT_EXPECT_EQ(t, *slot(0x680 + 5, false), 0u);
  KT_EXPECT_EQ(t, *slot(0x680 + 1, false), 0u);
  out(&ea);
  KT_EXPECT_EQ(t, intel_lbr_this_cpu()->users, 0);
  KT_EXPECT_EQ(t, hp.cctx.switch_hook_users, 0);
}

// The record formats: flags, cycles and the sign extension of each; Knights
// Landing's linear-IP format read as the one with flags; an abort logged
// twice is kept once.
void record_formats(struct ktest *t) {
  constexpr u64 M = 1ull << 63, TX = 1ull << 62, AB = 1ull << 61;
  static const struct {
    lbr_family f;
    u64 caps, from, to, info;
    u64 want_from, want_to;
    u32 flags;
    u16 cycles;
  } rows[] = {
      {lbr_family::haswell, 2, 0xc0001000, 0x5678, 0, 0xc0001000, 0x5678, 0, 0},
      {lbr_family::haswell, 3, M | 0xc0001000, 0x5678, 0, 0xc0001000, 0x5678, LBR_MISPRED, 0},
      {lbr_family::haswell, 4, TX | AB | 0x1234, 0x5678, 0, 0x1234, 0x5678, LBR_IN_TX | LBR_ABORT | LBR_PREDICTED, 0},
      {lbr_family::skylake, 5, 0x1234, 0x5678, M | 0x55, 0x1234, 0x5678, LBR_MISPRED, 0x55},
      {lbr_family::skylake, 6, M | 0x1234, (0x77ull << 48) | 0x5678, 0, 0x1234, 0x5678, LBR_MISPRED, 0x77},
      {lbr_family::knl, 1, M | 0x1234, 0x5678, 0, 0x1234, 0x5678, LBR_MISPRED, 0},
  };
  struct lbr_stack *s = &intel_lbr_this_cpu()->stack;
  for (auto &r : rows) {
    lbr_fixture fx(r.f, r.caps);
    m_wrmsr(0x1c9, 1);
    m_wrmsr(0x680 + 1, r.from);
    m_wrmsr(0x6c0 + 1, r.to);
    if (x86_pmu_desc.lbr_info) m_wrmsr(x86_pmu_desc.lbr_info + 1, r.info);
    intel_lbr_this_cpu()->users = 1;
    intel_pmu_lbr_read();
    KT_ASSERT_EQ(t, s->nr, 1u);
    if (s->entries[0].from != r.want_from || s->entries[0].to != r.want_to || s->entries[0].flags != r.flags ||
        s->entries[0].cycles != r.cycles)
      KT_FAIL(t, "format %llu: %llx -> %llx flags %x cycles %u", r.caps, s->entries[0].from, s->entries[0].to,
              s->entries[0].flags, s->entries[0].cycles);
  }
  lbr_fixture fx(lbr_family::haswell, 4);
  x86_pmu_desc.lbr_abort_twice = true;
  m_wrmsr(0x1c9, 2);
  static const u64 from[3] = {0x3000, AB | 0x2000, AB | 0x2000}, to[3] = {0x3100, 0x2100, 0x2100};
  for (int i = 0; i < 3; i++) m_wrmsr(0x680 + i, from[i]), m_wrmsr(0x6c0 + i, to[i]);
  intel_lbr_this_cpu()->users = 1;
  intel_pmu_lbr_read();
  KT_ASSERT_EQ(t, s->nr, 2u);
  KT_EXPECT_EQ(t, s->entries[0].from, 0x2000u);
  KT_EXPECT_EQ(t, s->entries[1].from, 0x3000u);
}

// In call-stack mode the entries above the top were popped by returns: a
// top of 3 reads entries 3 to 0 and none of the stale ones above.
void callstack_read(struct ktest *t) {
  lbr_fixture fx(lbr_family::haswell, 4);
  fill(16);
  m_wrmsr(0x1c9, 3);
  struct intel_lbr_cpu *c = intel_lbr_this_cpu();
  c->users = c->callstack_users = 1;
  c->hw_value = LBR_CALL_STACK | 0x1c5;
  intel_pmu_lbr_read();
  KT_ASSERT_EQ(t, c->stack.nr, 4u);
  KT_EXPECT_EQ(t, c->stack.entries[0].from, 0x1003u);
  KT_EXPECT_EQ(t, c->stack.entries[3].from, 0x1000u);
  c->callstack_users = 0;  // without call stacks every entry counts
  intel_pmu_lbr_read();
  KT_EXPECT_EQ(t, c->stack.nr, 16u);
}

// Architectural LBR: the depth from leaf 1CH within the 32 entries the
// branch stack holds, the read in array order with INFO's flags, cycles
// and branch types, the reset through the depth register, the control register, and
// call-stack data kept as the XSAVES state component when it fits.
ktest_capture_buffer<512> out;
void arch_lbr(struct ktest *t) {
  static const struct {
    u32 depths, xsaves, component;
    u32 depth;
    bool xsave;
    const char *text;
  } rows[] = {
      {0x0f, 1u << 3, 808, 32, true, "XSAVE Architectural LBR, "},
      {0xff, 1u << 3, 1576, 32, false, "Architectural LBR, "},  // 64 offered: 32 used; too big a component
      {0x03, 0, 0, 16, false, "Architectural LBR, "},
  };
  struct lbr_stack *s = &intel_lbr_this_cpu()->stack;
  for (auto &r : rows) {
    lbr_fixture fx(lbr_family::skylake, 5);
    set_cpuid(0, 0, 0x1c);
    set_cpuid(0x1c, 0, r.depths | (1u << 31), 0x7, 0x7);
    set_cpuid(0xd, 1, r.xsaves);
    set_cpuid(0xd, 15, r.component);
    out.start();
    KT_ASSERT_EQ(t, intel_pmu_arch_lbr_init(), 0);
    out.stop();
    KT_EXPECT_TRUE(t, out.has(r.text));
    if (!r.xsave) KT_EXPECT_FALSE(t, out.has("XSAVE"));
    KT_EXPECT_EQ(t, x86_pmu_desc.lbr_nr, r.depth);
    KT_EXPECT_EQ(t, *slot(0x14cf, false), (u64)r.depth);

    m_wrmsr(0x1500, 0x1111), m_wrmsr(0x1600, 0x2111), m_wrmsr(0x1200, (1ull << 63) | (1ull << 60) | 40);
    m_wrmsr(0x1501, 0x1222), m_wrmsr(0x1601, 0x2222), m_wrmsr(0x1201, (4ull << 56) | 7);  // a call, no cycles
    struct intel_lbr_cpu *c = intel_lbr_this_cpu();
    c->users = 1;
    intel_pmu_lbr_read();
    KT_ASSERT_EQ(t, s->nr, 2u);
    KT_EXPECT_EQ(t, s->entries[0].from, 0x1111u);
    KT_EXPECT_EQ(t, s->entries[0].flags, (u32)LBR_MISPRED);
    KT_EXPECT_EQ(t, s->entries[0].cycles, 40);
    KT_EXPECT_EQ(t, s->entries[1].flags, (u32)LBR_PREDICTED);
    KT_EXPECT_EQ(t, s->entries[1].cycles, 0);
    KT_EXPECT_EQ(t, s->entries[0].type, (u32)(X86_BR_JCC | X86_BR_USER));  // INFO's branch types
    KT_EXPECT_EQ(t, s->entries[1].type, (u32)(X86_BR_CALL | X86_BR_USER));

    // The control register enables the kinds it names.
    struct perf_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.attr.branch_filter = (1ull << 10) | 1;
    KT_ASSERT_EQ(t, intel_pmu_setup_lbr_filter(&ev), 0);
    KT_EXPECT_EQ(t, ev.x86.branch_reg.value, 0x10004u);
    c->hw_value = ev.x86.branch_reg.value;
    intel_pmu_lbr_enable_all(false);
    KT_EXPECT_EQ(t, *slot(0x14ce, false), 0x10005u);
    KT_EXPECT_EQ(t, *slot(0x1d9, false), 0x800u);  // frozen on PMI, no LBR-on bit
    KT_EXPECT_TRUE(t, slot(0x1c8, false) == nullptr);
    intel_pmu_lbr_disable_all();
    KT_EXPECT_EQ(t, *slot(0x14ce, false), 0u);
    KT_EXPECT_EQ(t, *slot(0x1d9, false), 0u);

    // Call-stack data across a switch out and back in.
    static struct perf_ctx a;
    static struct x86_lbr_task_data d;
    memset(&a, 0, sizeof(a));
    memset(&d, 0, sizeof(d));
    d.users = 1;
    a.task_pmu_data = &d;
    mf.xsaves = mf.xrstors = 0;
    intel_pmu_lbr_sched_task(&a, false);
    KT_EXPECT_EQ(t, mf.xsaves, r.xsave ? 1 : 0);
    if (r.xsave) KT_EXPECT_EQ(t, d.u.xsave.lbr.entries[1].from, 0x1222u);
    else KT_EXPECT_EQ(t, d.u.msr.from[1], 0x1222u);
    m_wrmsr(0x1501, 0x9999);
    intel_pmu_lbr_sched_task(&a, true);
    KT_EXPECT_EQ(t, mf.xrstors, r.xsave ? 1 : 0);
    KT_EXPECT_EQ(t, *slot(0x1501, false), 0x1222u);
    KT_EXPECT_EQ(t, *slot(0x1201, false), (4ull << 56) | 7);

    // The reset writes the depth, which clears the records.
    m_wrmsr(0x14cf, 0);
    x86_pmu_desc.lbr_reset();
    KT_EXPECT_EQ(t, *slot(0x14cf, false), (u64)r.depth);
  }
}

// Call-stack mode on architectural LBR only where leaf 1CH offers it.
void arch_call_stack(struct ktest *t) {
  static const struct {
    u32 ebx;
    int ret;
    u64 value;
  } rows[] = {
      {0x7, 0, 0x380008 | 0x4},
      {0x3, -EOPNOTSUPP, 0},
  };
  for (auto &r : rows) {
    lbr_fixture fx(lbr_family::skylake, 5);
    set_cpuid(0, 0, 0x1c);
    set_cpuid(0x1c, 0, 0x0f | (1u << 31), r.ebx, 0x7);
    out.start();
    KT_ASSERT_EQ(t, intel_pmu_arch_lbr_init(), 0);
    out.stop();
    struct perf_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.attr.branch_filter = (1ull << 11) | 1;
    KT_EXPECT_EQ(t, intel_pmu_setup_lbr_filter(&ev), r.ret);
    if (!r.ret) KT_EXPECT_EQ(t, ev.x86.branch_reg.value, r.value);
  }
}

// AUX chunks of 3 single pages: displacements 0, 8, 16, sizes 4080; a
// snapshot of two chunks is refused, of one accepted.
void bts_chunks(struct ktest *t) {
  struct page *pg[3] = {};
  void *pages[3];
  for (int i = 0; i < 3; i++) {
    pg[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
    KT_ASSERT_TRUE(t, pg[i]);
    pg[i]->private_data = 0;
    pages[i] = lowmem_page_address(pg[i]);
  }
  struct bts_buffer *b = (struct bts_buffer *)bts_buffer_setup_aux(nullptr, pages, 3, false);
  KT_ASSERT_TRUE(t, b);
  KT_EXPECT_EQ(t, b->nr_bufs, 3u);
  static const unsigned long disp[3] = {0, 8, 16};
  for (int i = 0; i < 3; i++) {
    KT_EXPECT_EQ(t, b->buf[i].displacement, disp[i]);
    KT_EXPECT_EQ(t, b->buf[i].size, 4080u);
    KT_EXPECT_EQ(t, b->buf[i].offset, 4096u * i);
  }
  bts_buffer_free_aux(b);
  KT_EXPECT_TRUE(t, bts_buffer_setup_aux(nullptr, pages, 2, true) == nullptr);
  b = (struct bts_buffer *)bts_buffer_setup_aux(nullptr, pages, 1, true);
  KT_EXPECT_TRUE(t, b && b->snapshot && b->nr_bufs == 1);
  bts_buffer_free_aux(b);
  for (int i = 0; i < 3; i++) __free_page(pg[i]);
}

// A user-only branch event keeps only branches between user addresses.
void bts_user_only(struct ktest *t) {
  struct bts_record recs[] = {
      {0x1000, 0x2000, 0x10}, {0xc0100000, 0x1000, 0}, {0x3000, 0xc0001000, 0}, {0x4000, 0x5000, 0},
  };
  struct perf_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.attr.flags = perf_attr_skip_kernel;
  KT_ASSERT_EQ(t, bts_filter_records(&ev, recs, 4), 2u);
  KT_EXPECT_EQ(t, recs[0].from, 0x1000u);
  KT_EXPECT_EQ(t, recs[1].from, 0x4000u);
  ev.attr.flags = 0;
  KT_EXPECT_EQ(t, bts_filter_records(&ev, recs, 2), 2u);
}

// "intel_bts" event initialisation: the type, the paranoia refusal, and
// the exclusive facility shutting out branch records while it is held.
void bts_event_init(struct ktest *t) {
  int saved_type = intel_bts_pmu_type, saved_paranoid = sysctl_perf_event_paranoid;
  intel_bts_pmu_type = 40;
  struct perf_event a, b;
  memset(&a, 0, sizeof(a));
  memset(&b, 0, sizeof(b));
  a.attr.type = 41;
  KT_EXPECT_EQ(t, intel_bts_event_init(&a), -ENOENT);
  a.attr.type = b.attr.type = 40;
  a.attr.flags = perf_attr_skip_kernel;
  sysctl_perf_event_paranoid = 2;
  struct cred *nc = prepare_creds();
  nc->caps_effective &= ~(cap_bit(CAP_PERFMON) | cap_bit(CAP_SYS_ADMIN));
  const struct cred *old = override_creds(nc);
  KT_EXPECT_EQ(t, intel_bts_event_init(&a), -EACCES);
  revert_creds(old);
  cred_put(nc);
  a.attr.flags = 0;
  KT_ASSERT_EQ(t, intel_bts_event_init(&a), 0);
  KT_EXPECT_EQ(t, x86_add_exclusive(X86_EXCL_LBR), -EBUSY);  // branch records wait for BTS
  a.on_destroy(&a);
  KT_ASSERT_EQ(t, x86_add_exclusive(X86_EXCL_LBR), 0);
  KT_EXPECT_EQ(t, intel_bts_event_init(&b), -EBUSY);  // and BTS for branch records
  x86_del_exclusive(X86_EXCL_LBR);
  KT_EXPECT_EQ(t, intel_bts_event_init(&b), 0);
  if (b.on_destroy) b.on_destroy(&b);
  intel_bts_pmu_type = saved_type;
  sysctl_perf_event_paranoid = saved_paranoid;
}

const struct ktest_case cases[] = {
    KTEST_CASE(read_order), KTEST_CASE(enable_and_sample), KTEST_CASE(filter_maps), KTEST_CASE(classification),
    KTEST_CASE(callstack_restore), KTEST_CASE(callstack_across_switches), KTEST_CASE(add_and_del), KTEST_CASE(record_formats), KTEST_CASE(callstack_read), KTEST_CASE(arch_lbr), KTEST_CASE(arch_call_stack),
    KTEST_CASE(bts_chunks),  KTEST_CASE(bts_user_only), KTEST_CASE(bts_event_init),
};

}  // namespace

KTEST_SUITE(intel_lbr, cases);
