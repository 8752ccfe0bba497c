// Intel last-branch records: geometry per model, the read routines per
// record format (newest first from the top of stack), the filter maps and
// the software filter with its branch classification, call-stack data kept
// across context switches, and architectural LBR.
#include "nolvo/x86/lbr.h"

#include "../../../kernel/perf/perf_internal.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/fpu.h"
#include "nolvo/x86/pmu.h"

namespace {

constexpr u32 MSR_LBR_SELECT = 0x1c8, MSR_DEBUGCTL = 0x1d9;
constexpr u32 MSR_ARCH_LBR_CTL = 0x14ce, MSR_ARCH_LBR_DEPTH = 0x14cf;
constexpr u64 DEBUGCTL_LBR = 0x1, DEBUGCTL_FREEZE_LBR_ON_PMI = 0x800;

// Record formats (bits 5-0 of the capabilities).
enum : int { FMT_32 = 0, FMT_LIP = 1, FMT_EIP = 2, FMT_EIP_FLAGS = 3, FMT_EIP_FLAGS2 = 4, FMT_INFO = 5,
             FMT_TIME = 6, FMT_ARCH = 0x3f };

// Perf branch-sample bits.
enum : int { BR_N = 18 };
enum : u64 {
  PBR_USER = 1ull << 0, PBR_KERNEL = 1ull << 1, PBR_HV = 1ull << 2, PBR_ANY = 1ull << 3,
  PBR_ANY_CALL = 1ull << 4, PBR_ANY_RETURN = 1ull << 5, PBR_IND_CALL = 1ull << 6, PBR_ABORT = 1ull << 7,
  PBR_IN_TX = 1ull << 8, PBR_NO_TX = 1ull << 9, PBR_COND = 1ull << 10, PBR_CALL_STACK = 1ull << 11,
  PBR_IND_JUMP = 1ull << 12, PBR_CALL = 1ull << 13,
  PBR_PLM = PBR_USER | PBR_KERNEL | PBR_HV,
  // Flags of the record rather than kinds of branch: no filter.
  PBR_NOT_KINDS = PBR_HV | (0xfull << 14),
};
constexpr u64 NOT_SUPP = ~0ull;

// Filter maps by perf bit: 0 no hardware help (software filter), NOT_SUPP
// refused.
using lbr_map = u64[BR_N];
constexpr lbr_map nhm_map = {
    LBR_USER, LBR_KERNEL, 0, 0x1fc, 0x1d8, 0x1e0, 0x50, NOT_SUPP, NOT_SUPP, NOT_SUPP,
    LBR_JCC, NOT_SUPP, LBR_IND_JMP, NOT_SUPP, 0, 0, 0, 0,
};
constexpr lbr_map snb_map = {
    LBR_USER, LBR_KERNEL, 0, 0x1fc, 0x118, 0x120, 0x10, NOT_SUPP, NOT_SUPP, NOT_SUPP,
    LBR_JCC, NOT_SUPP, LBR_IND_JMP, LBR_REL_CALL, 0, 0, 0, 0,
};
constexpr lbr_map hsw_map = {
    LBR_USER, LBR_KERNEL, 0, 0x1fc, 0x118, 0x120, 0x10, NOT_SUPP, NOT_SUPP, NOT_SUPP,
    LBR_JCC, 0x238, LBR_IND_JMP, LBR_REL_CALL, 0, 0, 0, 0,
};
// Architectural LBR control bits: 0x2 OS, 0x4 USR, 0x8 call stack, 0x10000
// conditional, 0x20000 near relative jump, 0x40000 near indirect jump,
// 0x80000 near relative call, 0x100000 near indirect call, 0x200000 near
// return, 0x400000 other branches; the register enables the kinds it names.
constexpr lbr_map arch_map = {
    0x4, 0x2, 0, 0x7f0000, 0x580000, 0x200000, 0x100000, NOT_SUPP, NOT_SUPP, NOT_SUPP,
    0x10000, 0x380008, 0x40000, 0x80000, 0, 0, 0, 0,
};

const u64 *cur_map;
bool arch_lbr, arch_xsaves;
int lbr_format;
struct kmem_cache *lbr_cache;
struct intel_lbr_cpu lbr_cpu0;
u64 log_id_next = 1;
struct perf_branch_entry sample_entries[LBR_MAX_ENTRIES];

u64 sign_ext(u64 v, int bit) {
  int sh = 63 - bit;
  return (u64)((s64)(v << sh) >> sh);
}

u64 rd(u32 msr) { return x86_pmu_rdmsr(msr); }
void wr(u32 msr, u64 v) { x86_pmu_wrmsr(msr, v); }

u32 from_msr(u32 i) { return x86_pmu_desc.lbr_from + i; }
u32 to_msr(u32 i) { return x86_pmu_desc.lbr_to + i; }
u32 info_msr(u32 i) { return x86_pmu_desc.lbr_info + i; }

constexpr u64 KERNEL_START = 0xc0000001ull;
u32 privilege_of(u64 addr) { return addr >= KERNEL_START ? X86_BR_KERNEL : X86_BR_USER; }

// ---- reset ----
void lbr_reset_32(void) {
  for (u32 i = 0; i < x86_pmu_desc.lbr_nr; i++) wr(from_msr(i), 0);
}
void lbr_reset_64(void) {
  for (u32 i = 0; i < x86_pmu_desc.lbr_nr; i++) {
    wr(from_msr(i), 0);
    wr(to_msr(i), 0);
    if (lbr_format == FMT_INFO) wr(info_msr(i), 0);
  }
}
void lbr_reset_arch(void) { wr(MSR_ARCH_LBR_DEPTH, x86_pmu_desc.lbr_nr); }

// ---- read ----
u32 top_of_stack(void) { return (u32)rd(x86_pmu_desc.lbr_tos); }

void lbr_read_32(struct x86_pmu_cpu_state *) {
  struct lbr_stack *s = &lbr_cpu0.stack;
  u32 n = x86_pmu_desc.lbr_nr, tos = top_of_stack();
  u64 out = 0;
  for (u32 i = 0; i < n; i++) {
    u64 v = rd(from_msr((tos - i) & (n - 1)));
    if (!(u32)v) break;
    struct lbr_entry *e = &s->entries[out++];
    *e = {};
    e->from = (u32)v;
    e->to = (u32)(v >> 32);
  }
  s->nr = out;
}

void lbr_read_64(struct x86_pmu_cpu_state *) {
  struct lbr_stack *s = &lbr_cpu0.stack;
  u32 n = x86_pmu_desc.lbr_nr, tos = top_of_stack() & (n - 1), count = n;
  // In call-stack mode returns pop entries: those above the top are stale.
  if (lbr_cpu0.callstack_users && (lbr_cpu0.hw_value & LBR_CALL_STACK)) count = tos + 1;
  u64 out = 0;
  bool skip_repeat = false;
  for (u32 i = 0; i < count; i++) {
    u32 idx = (tos - i) & (n - 1);
    u64 from = rd(from_msr(idx)), to = rd(to_msr(idx));
    if (!from) break;
    u32 flags = 0;
    u16 cycles = 0;
    switch (lbr_format) {
      case FMT_EIP_FLAGS:
        if (from >> 63) flags |= LBR_MISPRED;
        from = sign_ext(from, 62);
        break;
      case FMT_EIP_FLAGS2:
        if (from >> 63) flags |= LBR_MISPRED;
        if ((from >> 62) & 1) flags |= LBR_IN_TX;
        if ((from >> 61) & 1) flags |= LBR_ABORT;
        from = sign_ext(from, 60);
        break;
      case FMT_INFO: {
        u64 info = rd(info_msr(idx));
        if (info >> 63) flags |= LBR_MISPRED;
        if ((info >> 62) & 1) flags |= LBR_IN_TX;
        if ((info >> 61) & 1) flags |= LBR_ABORT;
        cycles = (u16)info;
        from = sign_ext(from, 47);
        break;
      }
      case FMT_TIME:
        if (from >> 63) flags |= LBR_MISPRED;
        cycles = (u16)(to >> 48);
        from = sign_ext(from, 47);
        to = sign_ext(to, 47);
        break;
      default:
        break;
    }
    if (lbr_format >= FMT_EIP_FLAGS && !(flags & LBR_MISPRED)) flags |= LBR_PREDICTED;
    // An abort is logged twice on some models: the repeat is dropped.
    if (skip_repeat) {
      skip_repeat = false;
      if (out && s->entries[out - 1].from == from && s->entries[out - 1].to == to) continue;
    }
    if (x86_pmu_desc.lbr_abort_twice && (flags & LBR_ABORT)) skip_repeat = true;
    struct lbr_entry *e = &s->entries[out++];
    *e = {from, to, flags, cycles, 0};
  }
  s->nr = out;
}

// The kinds of INFO's branch-type field (bits 59-56); other branches (8
// and up) are left to the classification.
const u32 arch_br_types[16] = {X86_BR_JCC, X86_BR_IND_JMP, X86_BR_JMP, X86_BR_IND_CALL, X86_BR_CALL, X86_BR_RET};

void lbr_read_arch(struct x86_pmu_cpu_state *) {
  struct lbr_stack *s = &lbr_cpu0.stack;
  u64 out = 0;
  for (u32 i = 0; i < x86_pmu_desc.lbr_nr; i++) {
    u64 from = rd(from_msr(i));
    if (!from) break;
    u64 info = rd(info_msr(i));
    struct lbr_entry *e = &s->entries[out++];
    *e = {from, rd(to_msr(i)), 0, 0, 0};
    if (info >> 63) e->flags |= LBR_MISPRED;
    else e->flags |= LBR_PREDICTED;
    if ((info >> 62) & 1) e->flags |= LBR_IN_TX;
    if ((info >> 61) & 1) e->flags |= LBR_ABORT;
    if ((info >> 60) & 1) e->cycles = (u16)info;
    if (x86_pmu_desc.lbr_br_type) {
      u32 kind = arch_br_types[(info >> 56) & 0xf];
      if (kind) e->type = kind | privilege_of(from);
    }
  }
  s->nr = out;
}

// ---- classification ----

// The kind of the branch instruction in `b` (n bytes).
u32 classify(const u8 *b, int n) {
  int i = 0;
  // Prefixes: operand and address size, segments, lock and repeats.
  while (i < n && (b[i] == 0x66 || b[i] == 0x67 || b[i] == 0x2e || b[i] == 0x36 || b[i] == 0x3e ||
                   b[i] == 0x26 || b[i] == 0x64 || b[i] == 0x65 || b[i] == 0xf0 || b[i] == 0xf2 ||
                   b[i] == 0xf3))
    i++;
  if (i >= n) return 0;
  u8 op = b[i];
  if (op == 0x0f) {
    if (i + 1 >= n) return 0;
    u8 op2 = b[i + 1];
    if (op2 == 0x05 || op2 == 0x34) return X86_BR_SYSCALL;
    if (op2 == 0x07 || op2 == 0x35) return X86_BR_SYSRET;
    if (op2 >= 0x80 && op2 <= 0x8f) return X86_BR_JCC;
    return 0;
  }
  if ((op >= 0x70 && op <= 0x7f) || (op >= 0xe0 && op <= 0xe3)) return X86_BR_JCC;
  if (op == 0x9a) return X86_BR_CALL;
  if (op == 0xe8) {
    if (i + 5 > n) return X86_BR_CALL;
    u32 disp = (u32)b[i + 1] | (u32)b[i + 2] << 8 | (u32)b[i + 3] << 16 | (u32)b[i + 4] << 24;
    return disp ? X86_BR_CALL : X86_BR_ZERO_CALL;
  }
  if (op == 0xc2 || op == 0xc3 || op == 0xca || op == 0xcb) return X86_BR_RET;
  if (op >= 0xcc && op <= 0xce) return X86_BR_INT;
  if (op == 0xcf) return X86_BR_IRET;
  if (op >= 0xe9 && op <= 0xeb) return X86_BR_JMP;
  if (op == 0xff) {
    if (i + 1 >= n) return 0;
    int reg = (b[i + 1] >> 3) & 7;
    if (reg == 2 || reg == 3) return X86_BR_IND_CALL;
    if (reg == 4 || reg == 5) return X86_BR_IND_JMP;
  }
  return 0;
}

// Branch-type bits a perf request keeps.
u64 perf_to_type_mask(u64 br) {
  u64 m = 0;
  if (br & PBR_USER) m |= X86_BR_USER;
  if (br & PBR_KERNEL) m |= X86_BR_KERNEL;
  if (br & PBR_ANY) m |= X86_BR_ALL;
  if (br & PBR_ANY_CALL) m |= X86_BR_CALL | X86_BR_IND_CALL | X86_BR_SYSCALL | X86_BR_IRQ | X86_BR_INT |
                              X86_BR_ZERO_CALL;
  if (br & PBR_ANY_RETURN) m |= X86_BR_RET | X86_BR_IRET | X86_BR_SYSRET;
  if (br & PBR_IND_CALL) m |= X86_BR_IND_CALL;
  if (br & PBR_ABORT) m |= X86_BR_ABORT;
  if (br & PBR_IN_TX) m |= X86_BR_IN_TX;
  if (br & PBR_NO_TX) m |= X86_BR_NO_TX;
  if (br & PBR_COND) m |= X86_BR_JCC;
  if (br & PBR_CALL_STACK) m |= X86_BR_CALL | X86_BR_IND_CALL | X86_BR_RET | X86_BR_CALL_STACK;
  if (br & PBR_IND_JUMP) m |= X86_BR_IND_JMP;
  if (br & PBR_CALL) m |= X86_BR_CALL | X86_BR_ZERO_CALL;
  return m;
}

void software_filter(struct lbr_stack *s, u64 mask) {
  u64 out = 0;
  for (u64 i = 0; i < s->nr; i++) {
    struct lbr_entry *e = &s->entries[i];
    // The kind the processor reported, else the decoded one.
    u32 t = e->type && !(e->flags & LBR_ABORT) ? e->type : intel_branch_type(e->from, e->to, e->flags & LBR_ABORT);
    e->type = t;
    if (!(t & mask & X86_BR_PLM) || !(t & mask & ~(u64)X86_BR_PLM)) continue;
    s->entries[out++] = *e;
  }
  s->nr = out;
}

// ---- call-stack data ----
struct x86_lbr_task_data *task_data(struct perf_ctx *ctx) {
  return ctx ? (struct x86_lbr_task_data *)ctx->task_pmu_data : nullptr;
}

void save_callstack(struct x86_lbr_task_data *d) {
  u32 n = x86_pmu_desc.lbr_nr;
  d->tos = arch_lbr ? 0 : top_of_stack();
  if (arch_xsaves) {
    x86_pmu_hw->lbr_xsaves((union fpu_image *)&d->u.xsave);
  } else {
    for (u32 i = 0; i < n; i++) {
      d->u.msr.from[i] = rd(from_msr(i));
      d->u.msr.to[i] = rd(to_msr(i));
      if (x86_pmu_desc.lbr_info) d->u.msr.info[i] = rd(info_msr(i));
    }
  }
  d->log_id = lbr_cpu0.last_log_id = log_id_next++;
}

void restore_callstack(struct x86_lbr_task_data *d) {
  if (!d->log_id || d->log_id != lbr_cpu0.last_log_id) {
    // Another task used the LBR since (or nothing was saved): start empty.
    // The records are this task's now: what others saved no longer matches.
    x86_pmu_desc.lbr_reset();
    lbr_cpu0.last_log_id = 0;
    return;
  }
  if (arch_xsaves) {
    x86_pmu_hw->lbr_xrstors((union fpu_image *)&d->u.xsave);
    return;
  }
  u32 n = x86_pmu_desc.lbr_nr;
  for (u32 i = 0; i < n; i++) {
    wr(from_msr(i), d->u.msr.from[i]);
    wr(to_msr(i), d->u.msr.to[i]);
    if (x86_pmu_desc.lbr_info) wr(info_msr(i), d->u.msr.info[i]);
  }
  if (!arch_lbr) wr(x86_pmu_desc.lbr_tos, d->tos);
}

void set_format(void) {
  lbr_format = (int)(x86_pmu_desc.perf_capabilities & 0x3f);
}

// The per-task data cache (an XSAVES area must be 64-byte aligned).
void use_task_data_cache(void) {
  if (!lbr_cache)
    lbr_cache = kmem_cache_create("x86_lbr", sizeof(struct x86_lbr_task_data), alignof(struct x86_lbr_task_data),
                                  0, nullptr);
  x86_cpu_pmu.task_data_cache = lbr_cache;
  x86_pmu_desc.swap_lbr_data = intel_pmu_lbr_swap_task_data;
}

// Copies the (at most 15) bytes of the instruction at `from` without
// faulting, a page at a time: the count of the leading bytes that could be
// read, 0 when none. User text stays below the kernel's addresses.
int read_text(u8 buf[15], u64 from, bool kernel) {
  u64 end = kernel ? 0x100000000ull : (u64)TASK_SIZE;
  if (from >= end) return 0;
  int n = 0, want = end - from < 15 ? (int)(end - from) : 15;
  while (n < want) {
    u64 at = from + (u64)n;
    int chunk = (int)(PAGE_SIZE - (at & (PAGE_SIZE - 1)));
    if (chunk > want - n) chunk = want - n;
    const void *src = (const void *)(unsigned long)at;
    long r = kernel ? copy_from_kernel_nofault(buf + n, src, (size_t)chunk)
                    : copy_from_user_nofault(buf + n, (const void __user *)src, (size_t)chunk);
    if (r) break;
    n += chunk;
  }
  return n;
}

}  // namespace

struct intel_lbr_cpu *intel_lbr_this_cpu(void) { return &lbr_cpu0; }

u32 intel_branch_type(u64 from, u64 to, bool abort) {
  u32 from_plm = privilege_of(from), to_plm = privilege_of(to);
  if (abort) return X86_BR_ABORT | from_plm;
  if (!from) return 0;
  u8 buf[15];
  // Text that cannot be read has no kind of its own; an entry into the
  // kernel from there (a fault on fetching it) is still one.
  int n = read_text(buf, from, from_plm == X86_BR_KERNEL);
  u32 t = n > 0 ? classify(buf, n) : 0;
  if (from_plm == X86_BR_USER && to_plm == X86_BR_KERNEL && t != X86_BR_SYSCALL && t != X86_BR_INT)
    t = X86_BR_IRQ;
  return t ? t | from_plm : 0;
}

void intel_pmu_lbr_init(lbr_family f) {
  struct x86_pmu_record &d = x86_pmu_desc;
  d.lbr_tos = 0x1c9;
  d.lbr_from = 0x680;
  d.lbr_to = 0x6c0;
  d.lbr_info = 0;
  d.lbr_select_mask = 0x3ff;
  cur_map = nullptr;
  switch (f) {
    case lbr_family::core2: d.lbr_nr = 4; d.lbr_from = 0x40; d.lbr_to = 0x60; d.lbr_select_mask = 0; break;
    case lbr_family::atom: d.lbr_nr = 8; d.lbr_from = 0x40; d.lbr_to = 0x60; d.lbr_select_mask = 0; break;
    case lbr_family::slm: d.lbr_nr = 8; d.lbr_from = 0x40; d.lbr_to = 0x60; cur_map = nhm_map; break;
    case lbr_family::nehalem: d.lbr_nr = 16; cur_map = nhm_map; break;
    case lbr_family::sandybridge: d.lbr_nr = 16; cur_map = snb_map; break;
    case lbr_family::haswell: d.lbr_nr = 16; cur_map = hsw_map; break;
    case lbr_family::skylake: d.lbr_nr = 32; d.lbr_info = 0xdc0; cur_map = hsw_map; break;
    case lbr_family::knl: d.lbr_nr = 8; cur_map = hsw_map; break;
  }
  arch_lbr = false;
  set_format();
  if (f == lbr_family::knl && lbr_format == FMT_LIP) lbr_format = FMT_EIP_FLAGS;
  d.lbr_select_map = (const struct x86_pmu_lbr_map_entry *)cur_map;
  d.lbr_reset = lbr_format == FMT_32 ? lbr_reset_32 : lbr_reset_64;
  d.lbr_read = lbr_format == FMT_32 ? lbr_read_32 : lbr_read_64;
  arch_xsaves = false;
  use_task_data_cache();
}

u64 intel_lbr_from_value(u64 v) {
  if (lbr_format == FMT_EIP_FLAGS || lbr_format == FMT_EIP_FLAGS2) return sign_ext(v, 60);
  if (lbr_format == FMT_INFO || lbr_format == FMT_TIME) return sign_ext(v, 47);
  return v;
}

int intel_pmu_arch_lbr_init(void) {
  u32 r[4];
  x86_pmu_cpuid(0, 0, r);
  if (r[0] < 0x1c) return -ENODEV;
  x86_pmu_cpuid(0x1c, 0, r);
  // EAX bits 7-0: depths 8..64 in steps of 8; the largest is used, within
  // the entries the branch stack holds.
  u32 depths = r[0] & 0xff, usable = depths & ((1u << (LBR_MAX_ENTRIES / 8)) - 1);
  if (!usable) return -ENODEV;
  struct x86_pmu_record &d = x86_pmu_desc;
  d.lbr_nr = 8 * (32 - (u32)__builtin_clz(usable));
  d.lbr_depth_mask = depths;
  d.lbr_deep_c_reset = (r[0] >> 30) & 1;
  d.lbr_lip = (r[0] >> 31) & 1;
  d.lbr_cpl = r[1] & 1;
  d.lbr_filter = (r[1] >> 1) & 1;
  d.lbr_call_stack = (r[1] >> 2) & 1;
  d.lbr_mispred = r[2] & 1;
  d.lbr_timed_lbr = (r[2] >> 1) & 1;
  d.lbr_br_type = (r[2] >> 2) & 1;
  d.lbr_tos = 0;
  d.lbr_from = 0x1500;
  d.lbr_to = 0x1600;
  d.lbr_info = 0x1200;
  d.lbr_select_mask = 0x7f000e;
  wr(MSR_ARCH_LBR_DEPTH, d.lbr_nr);
  cur_map = arch_map;
  d.lbr_select_map = (const struct x86_pmu_lbr_map_entry *)cur_map;
  arch_lbr = true;
  lbr_format = FMT_ARCH;
  d.lbr_reset = lbr_reset_arch;
  d.lbr_read = lbr_read_arch;
  // XSAVES keeps the state component when the component fits the area.
  x86_pmu_cpuid(0xd, 1, r);
  arch_xsaves = r[0] & (1u << 3);
  x86_pmu_cpuid(0xd, 15, r);
  if (!r[0] || r[0] > sizeof(struct arch_lbr_state) || !x86_pmu_hw->lbr_xsaves || !x86_pmu_hw->lbr_xrstors)
    arch_xsaves = false;
  if (arch_xsaves) pr_cont("XSAVE ");
  use_task_data_cache();
  pr_cont("Architectural LBR, ");
  return 0;
}

int intel_pmu_setup_lbr_filter(struct perf_event *event) {
  struct x86_branch_reg_use *reg = &event->x86.branch_reg;
  u64 br = event->attr.branch_filter;
  if (!cur_map || !x86_pmu_desc.lbr_select_map) {
    // No filter register: every branch is recorded, so only "any" can be
    // honoured; the event uses the records like any other.
    if (!x86_pmu_desc.lbr_nr || (br & ~(PBR_PLM | PBR_ANY | PBR_NOT_KINDS))) return -EOPNOTSUPP;
    reg->value = 0;
    reg->slot = EXTRA_REG_LBR;
    reg->sw_mask = 0;
    return 0;
  }
  if (!(br & PBR_PLM)) {
    if (!(event->attr.flags & perf_attr_skip_user)) br |= PBR_USER;
    if (!(event->attr.flags & perf_attr_skip_kernel)) br |= PBR_KERNEL;
  }
  // Call-stack mode is an architectural-LBR capability of its own.
  if (arch_lbr && (br & PBR_CALL_STACK) && !x86_pmu_desc.lbr_call_stack) return -EOPNOTSUPP;
  u64 wanted = 0;
  bool need_sw = false;
  for (int b = 0; b < BR_N; b++) {
    if (!(br & (1ull << b))) continue;
    u64 v = cur_map[b];
    if (v == NOT_SUPP) return -EOPNOTSUPP;
    if (!v && !((1ull << b) & PBR_NOT_KINDS)) need_sw = true;
    wanted |= v;
  }
  u64 mask = x86_pmu_desc.lbr_select_mask;
  if (arch_lbr)
    reg->value = wanted & mask;  // the control register enables what it names
  else
    reg->value = (~wanted & mask & ~LBR_CALL_STACK) | (wanted & LBR_CALL_STACK);
  reg->slot = EXTRA_REG_LBR;
  reg->sw_mask = need_sw ? perf_to_type_mask(br) : 0;
  return 0;
}

namespace {
// The x86 event's own release, and the branch-record facility.
void lbr_event_destroy(struct perf_event *event) {
  (void)event;
  x86_del_exclusive(X86_EXCL_LBR);
  x86_release_hardware();
  atomic_dec(&x86_active_events);
}
}  // namespace

int intel_pmu_lbr_event_setup(struct perf_event *event) {
  int ret = intel_pmu_setup_lbr_filter(event);
  if (ret) return ret;
  if (x86_add_exclusive(X86_EXCL_LBR)) return -EBUSY;
  event->on_destroy = lbr_event_destroy;
  return 0;
}

void intel_pmu_lbr_add(struct perf_event *event) {
  struct intel_lbr_cpu *c = &lbr_cpu0;
  if (!x86_pmu_desc.lbr_nr || event->x86.branch_reg.slot != EXTRA_REG_LBR) return;
  if (event->x86.branch_reg.sw_mask) {
    c->sw_filter_users++;
    c->sw_mask = event->x86.branch_reg.sw_mask;
  }
  c->hw_value = event->x86.branch_reg.value;
  if (event->attr.branch_filter & PBR_CALL_STACK) {
    c->callstack_users++;
    struct perf_ctx *ctx = event->ctx;
    // The context lookup of the open call gave the task's context its data;
    // a context made by inheritance at fork gets it here.
    if (ctx && !ctx->is_cpu_ctx && !ctx->task_pmu_data && lbr_cache)
      ctx->task_pmu_data = kmem_cache_zalloc(lbr_cache, GFP_ATOMIC);
    if (struct x86_lbr_task_data *d = task_data(ctx)) d->users++;
  }
  // The first user starts from an empty stack. The last-log id stays: a
  // task switch puts the events on before its switch-in call, which then
  // restores the call stack the task saved when nobody used the records
  // in between.
  if (c->users++ == 0) x86_pmu_desc.lbr_reset();
  perf_pmu_switch_hook_get(event->pmu);
}

void intel_pmu_lbr_del(struct perf_event *event) {
  struct intel_lbr_cpu *c = &lbr_cpu0;
  if (!x86_pmu_desc.lbr_nr || !c->users || event->x86.branch_reg.slot != EXTRA_REG_LBR) return;
  if (event->x86.branch_reg.sw_mask && c->sw_filter_users) c->sw_filter_users--;
  if (event->attr.branch_filter & PBR_CALL_STACK) {
    if (c->callstack_users) c->callstack_users--;
    if (struct x86_lbr_task_data *d = task_data(event->ctx))
      if (d->users) d->users--;
  }
  if (--c->users == 0) {
    c->sw_mask = 0;
    c->hw_value = 0;
  }
  perf_pmu_switch_hook_put(event->pmu);
}

void intel_pmu_lbr_enable_all(bool pmi) {
  struct intel_lbr_cpu *c = &lbr_cpu0;
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  if (!c->users || (cpuc->counting_mask & (1ull << INTEL_PMC_IDX_FIXED_VLBR))) return;
  if (pmi && x86_pmu_desc.version >= 4) return;
  u64 value = c->hw_value & x86_pmu_desc.lbr_select_mask;
  if (!pmi && !arch_lbr && x86_pmu_desc.lbr_select_map) wr(MSR_LBR_SELECT, value);
  // Freezing on PMI applies to architectural LBR too; its enable is in
  // its control register.
  u64 old = rd(MSR_DEBUGCTL), dbg = arch_lbr ? old : old | DEBUGCTL_LBR;
  if (c->callstack_users) dbg &= ~DEBUGCTL_FREEZE_LBR_ON_PMI;
  else dbg |= DEBUGCTL_FREEZE_LBR_ON_PMI;
  if (dbg != old) wr(MSR_DEBUGCTL, dbg);
  if (arch_lbr) {
    c->arch_ctl = value | 1;
    wr(MSR_ARCH_LBR_CTL, c->arch_ctl);
  }
}

void intel_pmu_lbr_disable_all(void) {
  if (!lbr_cpu0.users) return;
  if (arch_lbr) wr(MSR_ARCH_LBR_CTL, 0);
  wr(MSR_DEBUGCTL, rd(MSR_DEBUGCTL) & ~(DEBUGCTL_LBR | DEBUGCTL_FREEZE_LBR_ON_PMI));
}

void intel_pmu_lbr_read(void) {
  struct intel_lbr_cpu *c = &lbr_cpu0;
  if (!c->users || !x86_pmu_desc.lbr_read) return;
  x86_pmu_desc.lbr_read(x86_pmu_this_cpu());
  if (c->sw_filter_users && c->sw_mask) software_filter(&c->stack, c->sw_mask);
}

void intel_pmu_lbr_sample(struct perf_sample_info *info) {
  struct lbr_stack *st = &lbr_cpu0.stack;
  if (!lbr_cpu0.users) return;
  for (u64 i = 0; i < st->nr; i++) {
    const struct lbr_entry *e = &st->entries[i];
    u64 f = 0;
    if (e->flags & LBR_MISPRED) f |= 0x1;
    if (e->flags & LBR_PREDICTED) f |= 0x2;
    if (e->flags & LBR_IN_TX) f |= 0x4;
    if (e->flags & LBR_ABORT) f |= 0x8;
    f |= (u64)e->cycles << 4;
    sample_entries[i] = {e->from, e->to, f};
  }
  info->br_nr = st->nr;
  info->br_hw_idx = arch_lbr ? ~0ull : rd(x86_pmu_desc.lbr_tos);
  info->br_entries = sample_entries;
}

void intel_pmu_lbr_sched_task(struct perf_ctx *ctx, bool in) {
  struct intel_lbr_cpu *c = &lbr_cpu0;
  if (!c->users || !x86_pmu_desc.lbr_reset) return;
  struct x86_lbr_task_data *d = task_data(ctx);
  if (!d || !d->users) {
    // A task without call-stack data starts from an empty stack, and what
    // others saved on this CPU is no longer there to restore.
    if (in) {
      x86_pmu_desc.lbr_reset();
      c->last_log_id = 0;
    }
    return;
  }
  if (in) {
    restore_callstack(d);
    c->task_ctx = ctx;
  } else {
    save_callstack(d);
    c->task_ctx = nullptr;
  }
}

void intel_pmu_lbr_swap_task_data(struct perf_ctx *prev, struct perf_ctx *next) {
  void *t = prev->task_pmu_data;
  prev->task_pmu_data = next->task_pmu_data;
  next->task_pmu_data = t;
}

int x86_perf_get_lbr(struct x86_pmu_lbr *lbr) {
  lbr->nr = x86_pmu_desc.lbr_nr;
  lbr->from = x86_pmu_desc.lbr_from;
  lbr->to = x86_pmu_desc.lbr_to;
  lbr->info = lbr_format == FMT_INFO ? x86_pmu_desc.lbr_info : 0;
  return 0;
}
