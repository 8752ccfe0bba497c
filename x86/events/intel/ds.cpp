// Intel debug store and precise event-based sampling: the per-processor
// area that describes the branch-trace and PEBS buffers to the processor,
// the buffers (mapped into the CPU entry area), switching events to PEBS,
// the PEBS constraints, and the flush of the buffer into samples for the
// record formats 0-4 (automatic reload, multi-record thresholds, data
// sources and the IP fix-up of the old formats).
#include "ds.h"

#include "../../../kernel/perf/perf_internal.h"
#include "../pmu_internal.h"

#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/insn.h"
#include "nolvo/x86/lbr.h"
#include "nolvo/x86/perf_event.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/tsc.h"

// The area the processor reads; the CPU entry area maps it at +0xA000.
__page_aligned_bss u8 cpu_debug_store[4096];

// Kernel code fills the area through this address, while the processor is given the alias in the
// CPU entry area (see init_debug_store_on_cpu). Both name the same page.
struct debug_store *intel_debug_store(void) { return (struct debug_store *)cpu_debug_store; }

namespace {

// The perf memory-data-source encoding of the table entries: operation
// (bits 4-0), level bits (18-5), snoop (23-19), level number (36-33) and
// the remote bit (37).
constexpr u64 DS_LOAD = 0x2;
constexpr u64 DS_LVL_NA = 0x1ull << 5, DS_LVL_HIT = 0x2ull << 5, DS_LVL_L3 = 0x40ull << 5, DS_LVL_LOC_RAM = 0x80ull << 5,
              DS_LVL_REM_RAM1 = 0x100ull << 5, DS_LVL_REM_CCE1 = 0x400ull << 5;
constexpr u64 DS_SNOOP_NA = 0x1ull << 19, DS_SNOOP_NONE = 0x2ull << 19, DS_SNOOP_HIT = 0x4ull << 19,
              DS_SNOOP_MISS = 0x8ull << 19, DS_SNOOP_HITM = 0x10ull << 19;
constexpr u64 DS_REMOTE = 1ull << 37;
// For example, table entry 1, 0x200100142, is ds_level(1) with the snoop value DS_SNOOP_NONE, a
// hit in the first-level cache, and DS_LOAD.
constexpr u64 ds_level(u64 n) { return n << 33; }
constexpr u64 LEVEL_L3 = 3, LEVEL_ANY_CACHE = 0xB, LEVEL_RAM = 0xD, LEVEL_PMEM = 0xE, LEVEL_NA = 0xF;
constexpr u64 DS_LOAD_HIT = DS_LOAD | DS_LVL_HIT;

// The table before the model's set-up: entries 8-13 as the earlier cores
// report them (8 a forward from a remote cache, 9 a modified line there,
// 10 and 12 local memory in the shared and exclusive state, 11 and 13
// remote memory in those states).
constexpr pebs_dse_table DSE_BASE = {{
    0x600080082, 0x200100142, 0x1800100242, 0x400100442, 0x600100842, 0x600400842, 0x600200842, 0x600800842,
    DS_LOAD_HIT | DS_LVL_REM_CCE1 | DS_SNOOP_HIT | DS_REMOTE | ds_level(LEVEL_ANY_CACHE),
    DS_LOAD_HIT | DS_LVL_REM_CCE1 | DS_SNOOP_HITM | DS_REMOTE | ds_level(LEVEL_ANY_CACHE),
    0x1A00201042,
    DS_LOAD_HIT | DS_LVL_REM_RAM1 | DS_SNOOP_HIT | DS_REMOTE | ds_level(LEVEL_RAM),
    DS_LOAD_HIT | DS_LVL_LOC_RAM | DS_SNOOP_MISS | ds_level(LEVEL_RAM),
    DS_LOAD_HIT | DS_LVL_REM_RAM1 | DS_SNOOP_MISS | DS_REMOTE | ds_level(LEVEL_RAM),
    0x1E00120042, 0x1E00140042,
}};

// Nehalem and Westmere: 5 a clean hit in another core, 6 a modified line
// there, 7 reserved (nothing known).
constexpr u64 DSE_NHM_5_7[3] = {
    DS_LOAD_HIT | DS_LVL_L3 | DS_SNOOP_HIT | ds_level(LEVEL_L3),
    DS_LOAD_HIT | DS_LVL_L3 | DS_SNOOP_HITM | ds_level(LEVEL_L3),
    DS_LOAD | DS_LVL_NA | DS_SNOOP_NA | ds_level(LEVEL_NA),
};

// The Skylake class: 8 and 9 a remote cache's forward and modified line,
// 11 a remote forward, 12 and 13 local and remote memory (persistent
// memory where the processor may have it).
constexpr u64 DSE_SKL_8 = 0x2600208042, DSE_SKL_9 = 0x2600808042, DSE_SKL_11 = 0x2600202042,
              DSE_SKL_12 = 0x1A00501042, DSE_SKL_13 = 0x3A00502042;
// Differs from DSE_SKL_12 only in the level number, 0xE instead of 0xD.
constexpr u64 DSE_SKL_12_PMEM = DS_LOAD_HIT | DS_LVL_LOC_RAM | DS_SNOOP_NONE | DS_SNOOP_MISS | ds_level(LEVEL_PMEM);
constexpr u64 DSE_SKL_13_PMEM =
    DS_LOAD_HIT | DS_LVL_REM_RAM1 | DS_SNOOP_NONE | DS_SNOOP_MISS | DS_REMOTE | ds_level(LEVEL_PMEM);
// Ties the literal to the named pieces, so a change to either that breaks the match stops the
// build.
static_assert(DSE_SKL_12 == (DS_LOAD_HIT | DS_LVL_LOC_RAM | DS_SNOOP_NONE | DS_SNOOP_MISS | ds_level(LEVEL_RAM)));

}  // namespace

// Indexed by the low four bits of a record's data-source word, in intel_pebs_data_source.
struct pebs_dse_table pebs_data_source = DSE_BASE;

void intel_pebs_data_source_init(pebs_dse_class cls, bool pmem) {
  // Starting from the base each time keeps entries of an earlier class from surviving. A class
  // other than the two below keeps the base table as it is, and `pmem` matters to the Skylake
  // class alone.
  pebs_data_source = DSE_BASE;
  u64 *e = pebs_data_source.entry;
  if (cls == pebs_dse_class::nehalem) {
    e[5] = DSE_NHM_5_7[0];
    e[6] = DSE_NHM_5_7[1];
    e[7] = DSE_NHM_5_7[2];
  } else if (cls == pebs_dse_class::skylake) {
    e[8] = DSE_SKL_8;
    e[9] = DSE_SKL_9;
    e[11] = DSE_SKL_11;
    e[12] = pmem ? DSE_SKL_12_PMEM : DSE_SKL_12;
    e[13] = pmem ? DSE_SKL_13_PMEM : DSE_SKL_13;
  }
}

namespace {

constexpr u32 MSR_IA32_DS_AREA = 0x600;
constexpr u32 MSR_PEBS_DATA_CFG = 0x3F2;
constexpr u32 MSR_RELOAD_PMC0 = 0x14C1;
constexpr u32 MSR_RELOAD_FIXED_CTR0 = 0x1309;  // the fixed counters' reload registers

constexpr unsigned long BTS_BUFFER_SIZE = 16 * 4096;
constexpr unsigned long PEBS_BUFFER_SIZE = 16 * 4096;
constexpr unsigned long PEBS_FIXUP_SIZE = 4096;
// The areas adjoin: the debug store page at 0xA000 ends at 0xB000, and the 0x10000 bytes of the
// branch-trace buffer end at 0x1B000. Enlarging one means moving those after it.
constexpr unsigned long CEA_BTS_OFFSET = 0xB000, CEA_PEBS_OFFSET = 0x1B000;
constexpr unsigned long BTS_RECORD_SIZE = 24;

constexpr u64 EVSEL_INT = 1ull << 20;
constexpr u64 EVSEL_ADAPTIVE = 1ull << 34;
// These share the word c->pebs_enabled with the per-counter bits, which is why the flush masks
// that word with pebs_counter_mask before it takes bits for counters.
constexpr u64 PEBS_ST_BIT = 1ull << 63, PEBS_VIA_PT_BIT = 1ull << 61, PEBS_OUTPUT_EVERY = 1ull << 60;
constexpr u64 CAP_PEBS_TRAP = 1ull << 6, CAP_PEBS_BASELINE = 1ull << 14, CAP_PEBS_OUTPUT_PT = 1ull << 16;
constexpr int PMU_CAP_EXTENDED_REGS = 0x8, PMU_CAP_AUX_OUTPUT = 0x100;
// Marks a sample whose IP is that of the eventing instruction. Bit 3 is reserved in the
// processor's flags register, so it is free for this use.
constexpr unsigned long EXACT_FLAG = 1ul << 3;

// Sample types that need the memory-info and register groups.
constexpr u64 MEMINFO_KINDS = perf_sample_with_addr | perf_sample_with_phys_addr | perf_sample_with_weight |
                              perf_sample_with_transaction | perf_sample_with_data_source;

// Data-source encoding pieces.
constexpr u64 OP_STORE = 0x4;
constexpr u64 LVL_HIT = 0x2ull << 5, LVL_MISS = 0x4ull << 5, LVL_L1 = 0x8ull << 5;
constexpr u64 SNOOP_NA = 0x1ull << 19;
constexpr u64 LOCK_LOCKED = 0x2ull << 24;
constexpr u64 TLB_HIT = 0x2ull << 26, TLB_MISS = 0x4ull << 26, TLB_L2 = 0x10ull << 26;
// Whole TLB (and lock) parts that are OR-ed to a table entry. LDLAT_TLB_MISS, for instance, is
// TLB_MISS | TLB_L2: 0x10000000 | 0x40000000.
constexpr u64 LDLAT_NO_TLB = 0x5000000, LDLAT_TLB_MISS = 0x50000000, LDLAT_TLB_HIT = 0x68000000;
constexpr u64 HSW_STORE_HIT = 0x5080144, HSW_STORE_MISS = 0x5080184, HSW_LOAD = 0x5080022, DSE_NA = 0x5080021;

// This CPU's PEBS state (one processor).
struct pebs_cpu_state {
  // The last two count subsets of the first, so n_pebs == n_large_pebs means that every PEBS event
  // accepts many records per interrupt. intel_pmu_pebs_add and intel_pmu_pebs_del keep the three
  // in step.
  int n_pebs, n_large_pebs, n_pebs_via_pt;
  u64 pebs_data_cfg;         // the groups the events want
  u64 active_pebs_data_cfg;  // the value written to MSR 0x3F2
  // In bytes. Fixed for the old formats; with adaptive records it grows with pebs_data_cfg, and
  // the interrupt threshold has to be recomputed with it.
  int pebs_record_size;
  bool sched_cb;             // context-switch calls are held
  // The pmu whose switch hook was taken. It is remembered because the event whose change ends the
  // need may not be the one that began it.
  struct pmu *sched_cb_pmu;
};
pebs_cpu_state pcs;

// The buffers (one processor).
void *bts_buffer;
void *pebs_buffer;
// One page for user code copied by fixup_ip; allocated only for formats 0 and 1.
void *pebs_fixup_buffer;

// The format is in bits 11-8 of the capabilities: 0x34C1 gives 4.
int pebs_fmt(void) { return (int)((x86_pmu_desc.perf_capabilities >> 8) & 0xF); }

unsigned long cea_base(void) { return cpu_entry_area_of(0); }

// Only the start of `buf` is translated to a physical address, so the buffer must be physically
// contiguous, as one block from __get_free_pages is. Each page's old translation is flushed, since
// changing an entry does not remove a cached one.
void map_buffer(unsigned long va, void *buf, unsigned long size) {
  for (unsigned long off = 0; off < size; off += 4096) {
    cpu_entry_area_set_pte(va + off, __pa(buf) + off, PAGE_KERNEL);
    x86_flush_tlb_one_kernel(va + off);
  }
}

// Must run before the pages are freed: until the entries are replaced and flushed, the processor
// can still reach the memory through them.
void unmap_buffer(unsigned long va, unsigned long size) {
  for (unsigned long off = 0; off < size; off += 4096) {
    cpu_entry_area_set_pte(va + off, 0, PAGE_NONE_DS_BUFFER);
    x86_flush_tlb_one_kernel(va + off);
  }
}

// Rounds up to a power of two of pages: 4096 gives 0, 5000 gives 1 and 65536 gives 4. Allocation
// and freeing must both use it with the same size.
unsigned int order_of(unsigned long size) {
  unsigned int order = 0;
  while ((4096ul << order) < size) order++;
  return order;
}

bool large_pebs(struct perf_event *e) { return e->x86.x86_flags & PERF_X86_EVENT_LARGE_PEBS; }
bool via_pt(struct perf_event *e) { return e->x86.x86_flags & PERF_X86_EVENT_PEBS_VIA_PT; }
bool auto_reload(struct perf_event *e) { return e->x86.x86_flags & PERF_X86_EVENT_AUTO_RELOAD; }

// Counters PEBS may report.
u64 pebs_counter_mask(void) {
  // With four PEBS counters this is 0xF; PMU_FL_PEBS_ALL adds one bit per fixed counter from
  // INTEL_PMC_IDX_FIXED up.
  u64 mask = (1ull << x86_pmu_desc.pebs_max_events) - 1;
  if (x86_pmu_desc.pmu_flags & PMU_FL_PEBS_ALL) mask |= ((1ull << x86_pmu_desc.fixed_counters) - 1) << INTEL_PMC_IDX_FIXED;
  return mask;
}

// ---- thresholds and the adaptive record size ----------------------------------------------------------

int adaptive_record_size(u64 cfg) {
  // Has to add up the same groups that view_adaptive walks, as flush_multi compares this size with
  // the one in each record.
  int size = (int)sizeof(pebs_basic);
  if (cfg & PEBS_DATACFG_MEMINFO) size += (int)sizeof(pebs_meminfo);
  if (cfg & PEBS_DATACFG_GP) size += (int)sizeof(pebs_gprs);
  if (cfg & PEBS_DATACFG_XMMS) size += 16 * 16;
  // The field holds the number of branch entries less one: 31 stands for 32 entries, or 768 bytes.
  if (cfg & PEBS_DATACFG_LBRS) size += 24 * (int)(((cfg >> PEBS_DATACFG_LBR_SHIFT) & 0x1f) + 1);
  return size;
}

u64 adaptive_cfg_of(struct perf_event *event) {
  u64 kinds = event->attr.sample_kinds;
  u64 cfg = 0;
  if (kinds & MEMINFO_KINDS) cfg |= PEBS_DATACFG_MEMINFO;
  // Bit 8 of the register mask is the instruction pointer, which the basic group already holds; a
  // mask with that bit alone needs no register group.
  bool gprs = ((kinds & perf_sample_with_intr_regs) && (event->attr.intr_regs_mask & ~(1ull << 8))) ||
              ((kinds & perf_sample_with_user_regs) && !(event->attr.flags & perf_attr_skip_kernel));
  // A transaction sample needs the registers as well, because emit_setup takes the abort code from
  // ax.
  if (gprs || (kinds & perf_sample_with_transaction)) cfg |= PEBS_DATACFG_GP;
  // Extended interrupt registers (the XMM registers) lie above bit 31 of the mask.
  if ((kinds & perf_sample_with_intr_regs) && (event->attr.intr_regs_mask >> 32)) cfg |= PEBS_DATACFG_XMMS;
  if ((kinds & perf_sample_with_branch_stack) && x86_pmu_desc.lbr_nr)
    cfg |= PEBS_DATACFG_LBRS | ((u64)(x86_pmu_desc.lbr_nr - 1) << PEBS_DATACFG_LBR_SHIFT);
  return cfg;
}

// Computed from the buffer limits in the debug store and the record size, so it has to be called
// again whenever one of them, or the mix of events, changes.
void update_threshold(void) {
  struct debug_store *ds = intel_debug_store();
  u64 threshold;
  int size = pcs.pebs_record_size;
  if (pcs.n_pebs && pcs.n_pebs == pcs.n_large_pebs) {
    int reserved = x86_pmu_desc.pebs_max_events;
    if (x86_pmu_desc.pmu_flags & PMU_FL_PEBS_ALL) reserved += x86_pmu_desc.fixed_counters;
    // Leaves room for one more record from each counter once the interrupt is raised. With 8
    // general and 4 fixed counters and 200-byte records, the threshold is 2400 bytes before the
    // end.
    threshold = ds->pebs_absolute_maximum - (u64)reserved * (u64)size;
  } else {
    // One record reaches this threshold, so an event that can't wait for a batch gets its
    // interrupt at once.
    threshold = ds->pebs_buffer_base + (u64)size;
  }
  ds->pebs_interrupt_threshold = threshold;
}

// With a batch threshold, records can still be in the buffer when the task changes, so the buffer
// has to be drained at the switch. Not needed if all events send their records to the processor
// trace.
bool needs_sched_cb(void) { return pcs.n_pebs && pcs.n_pebs == pcs.n_large_pebs && pcs.n_pebs != pcs.n_pebs_via_pt; }

// `needed_before` is needs_sched_cb() from before the caller changed the counts. The hook is taken
// or released only when the answer changes, which keeps the two calls in balance.
void pebs_update_state(bool needed_before, struct perf_event *event, bool add) {
  struct pmu *pmu = event->ctx ? event->ctx->pmu : nullptr;
  bool update = pcs.n_pebs == 1 && add;
  bool needed = needs_sched_cb();
  if (needed != needed_before) {
    if (needed) {
      pcs.sched_cb_pmu = pmu;
      if (pmu) perf_pmu_switch_hook_get(pmu);
    } else if (pcs.sched_cb_pmu) {
      perf_pmu_switch_hook_put(pcs.sched_cb_pmu);
      pcs.sched_cb_pmu = nullptr;
    }
    pcs.sched_cb = needed;
    update = true;
  }
  // Groups are only added here, never removed: after an event is deleted, the records keep its
  // groups until a first event starts a new set. An event wanting memory information and one
  // wanting registers together make every record carry both groups.
  if ((x86_pmu_desc.perf_capabilities & CAP_PEBS_BASELINE) && add) {
    // The count already includes the new event, so 1 means that no other is left and the old set
    // of groups can be dropped.
    if (pcs.n_pebs == 1) {
      pcs.pebs_data_cfg = 0;
      pcs.pebs_record_size = (int)sizeof(pebs_basic);
    }
    u64 cfg = adaptive_cfg_of(event);
    if (cfg & ~pcs.pebs_data_cfg) {
      pcs.pebs_data_cfg |= cfg;
      pcs.pebs_record_size = adaptive_record_size(pcs.pebs_data_cfg);
      update = true;
    }
  }
  if (update) update_threshold();
}

// ---- automatic reload ----------------------------------------------------------------------------------

// Folds `n` periods and the raw difference into the count.
void auto_reload_update(struct perf_event *event, u64 n) {
  // Moves the counter's top bit to bit 63, so that the shift back extends the sign; a 48-bit
  // counter gives 16. Counters run from minus the period up to zero.
  int shift = 64 - x86_pmu_desc.counter_bits;
  u64 raw = x86_pmu_rdpmc(event->x86.rdpmc_number);
  s64 old = (s64)(event->last_raw << shift) >> shift;
  event->last_raw = raw;
  s64 now = (s64)(raw << shift) >> shift;
  // Each record stands for one reload to minus the period. With period 1000, an old value of
  // -1000, a new one of -400 and 3 records, this adds -400 + 1000 + 3000 = 3600.
  atomic64_add(now - old + (s64)(n * event->period), &event->count);
  event->period_remaining = -now;
  perf_event_update_userpage(event);
}

// The count before a batch of n records: 0 when no new period began (nothing is emitted).
bool save_and_restart(struct perf_event *event, u64 n) {
  // With automatic reload the processor has already begun the next period, so the counter is not
  // written and the records are always emitted.
  if (auto_reload(event)) {
    auto_reload_update(event, n);
    return true;
  }
  x86_perf_event_update(event);
  return x86_perf_event_set_period(event);
}

// ---- the IP fix-up of formats 0 and 1 ------------------------------------------------------------------

bool is_user_ip(u64 ip) { return ip < 0xC0000001ull; }

// The eventing instruction before `ip`, from the last branch record.
bool fixup_ip(struct saved_regs *regs) {
  if (!x86_pmu_desc.lbr_nr || !x86_pmu_desc.lbr_from) return false;
  // The mask works as a remainder only if the number of branch records is a power of two.
  u32 tos = (u32)x86_pmu_rdmsr(x86_pmu_desc.lbr_tos) & (x86_pmu_desc.lbr_nr - 1);
  unsigned long from = (unsigned long)x86_pmu_rdmsr(x86_pmu_desc.lbr_from + tos);
  unsigned long to = (unsigned long)x86_pmu_rdmsr(x86_pmu_desc.lbr_to + tos);
  unsigned long ip = regs->ip;
  if (!from || !to) return false;
  // The recorded IP is a branch target, so the instruction before it was the branch itself.
  if (ip == to) {
    regs->ip = from;
    return true;
  }
  // The code from the target to the IP must run forward, stay in one mode and be shorter than the
  // fix-up page it may be copied to.
  if (to > ip || ip - to >= PEBS_FIXUP_SIZE || is_user_ip(to) != is_user_ip(ip)) return false;
  unsigned long size = ip - to;
  const u8 *code = (const u8 *)to;
  if (is_user_ip(to)) {
    if (!pebs_fixup_buffer) return false;
    // The flush can run in the interrupt, where a fault on a user page can't be served; if the
    // copy fails, the IP stays as recorded.
    if (copy_from_user_nofault(pebs_fixup_buffer, (const void __user *)to, size)) return false;
    code = (const u8 *)pebs_fixup_buffer;
  }
  unsigned long at = 0, last = 0;
  // Instruction lengths can't be found backwards, so the code is decoded forward from the branch
  // target. With the target 0x1000, the IP 0x1007 and lengths 2, 3 and 2, `last` ends at 5 and the
  // result is 0x1005.
  while (at < size) {
    struct insn_decoder d;
    // A length of zero would keep the loop at the same place for ever.
    if (insn_decode_full(&d, code + at, (int)(size - at), INSN_MODE_32) < 0 || !d.length) return false;
    last = at;
    at += d.length;
  }
  if (at != size) return false;
  regs->ip = to + last;
  return true;
}

// ---- samples -------------------------------------------------------------------------------------------

// What a record says, whatever its format.
struct record_view {
  u64 ip;
  bool exact;
  // Tell a value of zero from a missing group: the views clear the whole structure first, so
  // fields of groups the record lacks read as zero.
  bool has_gprs, has_mem, has_tsx, has_tsc;
  u64 flags, ax, bx, cx, dx, si, di, bp, sp;
  u64 dla, dse, lat, tsx, tsc;
  // This and `lbr` point into the PEBS buffer and are not copies, so a sample has to be written
  // out before the buffer is used again.
  const u64 *xmm;                     // the XMM group, or none
  const struct pebs_lbr_entry *lbr;   // the branch-record group, newest first
  u64 lbr_nr;
};

// The branch stack of a sample from a record's branch-record group.
struct perf_branch_entry pebs_branches[LBR_MAX_ENTRIES];

// Fills the one shared pebs_branches array, to which the sample then points; the next record's
// stack overwrites it.
void branch_stack_from_record(const record_view &v, struct perf_sample_info *info) {
  const struct intel_lbr_cpu *lc = intel_lbr_this_cpu();
  bool filter = lc->sw_filter_users && lc->sw_mask;
  u64 out = 0;
  for (u64 i = 0; i < v.lbr_nr && i < LBR_MAX_ENTRIES; i++) {
    const struct pebs_lbr_entry *e = &v.lbr[i];
    bool abort = (e->info >> 61) & 1;
    if (filter) {
      // The software filter of the CPU's branch records keeps the same kinds here.
      u32 type = intel_branch_type(e->from, e->to, abort);
      // A branch stays only if its type shares a privilege bit with the mask and also one of the
      // other kind bits. Dropped entries leave no gaps, as `out` advances only for kept ones.
      if (!(type & lc->sw_mask & X86_BR_PLM) || !(type & lc->sw_mask & ~(u64)X86_BR_PLM)) continue;
    }
    u64 f = (e->info >> 63) ? 0x1 : 0x2;  // mispredicted, else predicted
    if ((e->info >> 62) & 1) f |= 0x4;
    if (abort) f |= 0x8;
    // The low 16 bits of the info word go above the four flag bits: a mispredicted branch with the
    // value 5 there becomes 0x51.
    f |= (e->info & 0xFFFF) << 4;
    pebs_branches[out++] = {e->from, e->to, f};
  }
  info->br_nr = out;
  info->br_hw_idx = ~0ull;  // a record carries no top of stack
  info->br_entries = pebs_branches;
}

// The sample of a record: `iregs` are the interrupted registers (of the
// flush's caller outside the interrupt: `in_irq` false).
void emit_setup(struct perf_event *event, struct saved_regs *iregs, bool in_irq, const record_view &v,
                struct perf_sample_info *info, struct saved_regs *regs) {
  u64 kinds = event->attr.sample_kinds;
  u32 flags = event->x86.x86_flags;
  perf_sample_init(info, 0, event->period_last);
  if (kinds & perf_sample_with_weight) {
    // Format 4 prefers the latency and uses the low half of the transaction word if the latency is
    // zero; the older formats choose by the event's flags.
    if (pebs_fmt() >= 4) {
      if (v.has_mem) info->weight = v.lat ? v.lat : (v.tsx & 0xFFFFFFFF);
    } else if (flags & PERF_X86_EVENT_PEBS_LDLAT) {
      info->weight = v.lat;
    } else if (v.has_tsx) {
      info->weight = v.tsx & 0xFFFFFFFF;
    }
  }
  if (kinds & perf_sample_with_data_source) info->data_src = intel_pebs_data_source(event, v.has_mem ? v.dse : 0);
  *regs = *iregs;
  // The registers start as those of the interrupt. They are replaced only if the event samples
  // registers and the record has them; the IP below is taken from the record in either case.
  if ((kinds & (perf_sample_with_intr_regs | perf_sample_with_user_regs)) && v.has_gprs) {
    regs->flags = (unsigned long)v.flags;
    regs->ax = (unsigned long)v.ax;
    regs->bx = (unsigned long)v.bx;
    regs->cx = (unsigned long)v.cx;
    regs->dx = (unsigned long)v.dx;
    regs->si = (unsigned long)v.si;
    regs->di = (unsigned long)v.di;
    regs->bp = (unsigned long)v.bp;
    regs->sp = (unsigned long)v.sp;
  }
  regs->ip = (unsigned long)v.ip;
  bool exact = v.exact;
  // Needs regs->ip set first, since fixup_ip starts from it. Formats 2 and up are left out: their
  // views already say whether the IP is exact.
  if (!exact && pebs_fmt() < 2 && perf_event_precision(event) >= 2) exact = fixup_ip(regs);
  // The mode of the sample's IP: the fix-up may name a branch from the
  // other mode (a system call's entry, a return to user mode).
  regs->cs = is_user_ip(regs->ip) ? __USER_CS : __KERNEL_CS;
  // Comes after the record's flags were copied, which would otherwise overwrite the mark.
  if (exact) regs->flags |= EXACT_FLAG;
  else regs->flags &= ~EXACT_FLAG;
  if ((kinds & perf_sample_with_intr_regs) && v.xmm) info->intr_xmm = v.xmm;
  if ((kinds & (perf_sample_with_addr | perf_sample_with_phys_addr)) && v.has_mem) info->addr = v.dla;
  if ((kinds & perf_sample_with_transaction) && v.has_tsx) {
    u64 txn = (v.tsx >> 32) & 0xFF;
    // Bit 0 of ax says that the program aborted the transaction itself, and bits 31-24 hold its
    // code; the code goes to bit 32 and up. An ax of 0x05000001 adds 5 << 32.
    if ((txn & 0x2) && (v.ax & 1)) txn |= ((v.ax >> 24) & 0xFF) << 32;
    info->txn = txn;
  }
  // The record's time stamp in the scheduler clock, the clock of events
  // without a clock of their own.
  if ((kinds & perf_sample_with_time) && v.has_tsc && !(event->attr.flags & perf_attr_use_clock_id) &&
      tsc_native_clock_in_use()) {
    info->time = tsc_cycles_to_ns(v.tsc);
    // Notes that the time is already filled in.
    info->preset |= perf_sample_with_time;
  }
  if (kinds & perf_sample_with_branch_stack) {
    if (v.lbr) branch_stack_from_record(v, info);
    else intel_pmu_lbr_sample(info);  // the CPU's records, read at the interrupt
  }
  // The chain of the interrupted context (the event asked for the early
  // chain, so the core keeps this one); outside the interrupt there is
  // none, and the record's registers stand in.
  if (kinds & perf_sample_with_callchain)
    info->callchain = perf_sample_callchain(event, in_irq ? iregs : regs, 0xfff8u / 8);
}

void view_fixed(const u8 *p, record_view *v) {
  // Each later format extends the one before, so the same bytes are read through a larger
  // structure only when the format says that the record has the extra fields.
  const pebs_record_core *c = (const pebs_record_core *)p;
  *v = {};
  v->ip = c->ip;
  v->has_gprs = true;
  v->flags = c->flags;
  v->ax = c->ax, v->bx = c->bx, v->cx = c->cx, v->dx = c->dx;
  v->si = c->si, v->di = c->di, v->bp = c->bp, v->sp = c->sp;
  if (pebs_fmt() >= 1) {
    const pebs_record_nhm *n = (const pebs_record_nhm *)p;
    v->has_mem = true;
    v->dla = n->dla, v->dse = n->dse, v->lat = n->lat;
  }
  if (pebs_fmt() >= 2) {
    const pebs_record_hsw *h = (const pebs_record_hsw *)p;
    // Format 2 and later also record the eventing IP, which replaces the one taken above and needs
    // no fix-up.
    v->ip = h->real_ip;
    v->exact = true;
    v->has_tsx = true;
    v->tsx = h->tsx_tuning;
  }
  if (pebs_fmt() >= 3) {
    v->has_tsc = true;
    v->tsc = ((const pebs_record_skl *)p)->tsc;
  }
}

// The groups of an adaptive record of `size` bytes, in their order; a
// group the size does not hold is not read, nor any group after it (its
// bytes would be taken for the next group's).
void view_adaptive(struct perf_event *event, const u8 *p, int size, record_view *v) {
  const pebs_basic *b = (const pebs_basic *)p;
  const u8 *end = p + size;
  *v = {};
  v->ip = b->ip;
  v->exact = true;
  v->has_tsc = true;
  v->tsc = b->tsc;
  // The low 48 bits name the groups, in the layout of the data configuration; the top 16 are the
  // record size, which record_size_at reads.
  u64 groups = b->format_size & 0xFFFFFFFFFFFFull;
  const u8 *next = p + sizeof(pebs_basic);
  if (groups & PEBS_DATACFG_MEMINFO) {
    if (next + sizeof(pebs_meminfo) > end) return;
    const pebs_meminfo *m = (const pebs_meminfo *)next;
    v->has_mem = v->has_tsx = true;
    v->dla = m->address, v->dse = m->aux, v->lat = m->latency, v->tsx = m->tsx_tuning;
    next += sizeof(pebs_meminfo);
  }
  if (groups & PEBS_DATACFG_GP) {
    if (next + sizeof(pebs_gprs) > end) return;
    const pebs_gprs *g = (const pebs_gprs *)next;
    v->has_gprs = true;
    v->flags = g->flags;
    v->ax = g->ax, v->bx = g->bx, v->cx = g->cx, v->dx = g->dx;
    v->si = g->si, v->di = g->di, v->bp = g->bp, v->sp = g->sp;
    // An event of lower precision gets the IP from the register group, and its sample is not
    // marked exact.
    if (perf_event_precision(event) < 2) {
      v->ip = g->ip;
      v->exact = false;
    }
    next += sizeof(pebs_gprs);
  }
  if (groups & PEBS_DATACFG_XMMS) {
    if (next + sizeof(pebs_xmm) > end) return;
    v->xmm = ((const pebs_xmm *)next)->xmm;
    next += sizeof(pebs_xmm);
  }
  if (groups & PEBS_DATACFG_LBRS) {
    u64 n = ((groups >> PEBS_DATACFG_LBR_SHIFT) & 0x1f) + 1;
    // The last group, so `next` does not move on. If the entries do not all fit, none are used and
    // emit_setup takes the CPU's own branch records.
    if (next + n * sizeof(pebs_lbr_entry) <= end) {
      v->lbr = (const pebs_lbr_entry *)next;
      v->lbr_nr = n;
    }
  }
}

void view_record(struct perf_event *event, const u8 *p, int size, record_view *v) {
  if (pebs_fmt() >= 4) view_adaptive(event, p, size, v);
  else view_fixed(p, v);
}

// The counters a record names (formats 1 and later; format 0: counter 0).
u64 &record_status(u8 *p) {
  // Returned by reference because flush_multi rewrites the word in the buffer, and emit_records
  // then goes by the rewritten value.
  if (pebs_fmt() >= 4) return ((pebs_basic *)p)->applicable_counters;
  return ((pebs_record_nhm *)p)->status;
}

// A record's size; 0 (the end of the records) for an adaptive record too
// small for its basic group.
int record_size_at(const u8 *p) {
  if (pebs_fmt() < 4) return x86_pmu_desc.pebs_entry_size;
  // The size is in bits 63-48: 0x00C8 there is 200 bytes.
  int size = (int)(((const pebs_basic *)p)->format_size >> 48);
  return size < (int)sizeof(pebs_basic) ? 0 : size;
}

// Emits the `count` records of counter `bit` between base and top; the last
// one is reported as the overflow when the flush runs from the interrupt.
void emit_records(struct perf_event *event, struct saved_regs *iregs, u8 *base, u8 *top, int bit, u64 count,
                  bool in_irq) {
  // The whole batch is folded into the count before the first sample goes out. If no new period
  // began, the records are dropped.
  if (!save_and_restart(event, count)) return;
  u64 done = 0;
  for (u8 *p = base; p < top && done < count;) {
    int size = record_size_at(p);
    if (size <= 0 || p + size > top) break;
    // Once flush_multi has cleared a record's status, it matches no counter and is passed over
    // here.
    if (pebs_fmt() == 0 || (record_status(p) & (1ull << bit))) {
      record_view v;
      struct perf_sample_info info;
      struct saved_regs regs;
      view_record(event, p, size, &v);
      emit_setup(event, iregs, in_irq, v, &info, &regs);
      done++;
      if (done == count && in_irq) {
        // Only the last record takes the overflow path, which may ask for the event to be stopped;
        // the earlier ones are just written out. A batch is thus one overflow, however many
        // samples it holds.
        if (perf_overflow_report(event, &info, &regs)) x86_pmu_stop(event, 0);
      } else {
        perf_output_sample(event, &info, &regs);
      }
    }
    p += size;
  }
}

struct perf_event *counting_event(int bit) {
  struct x86_pmu_cpu_state *c = x86_pmu_this_cpu();
  // An event that is on a counter but not counting yields null, and its records are left out.
  if (!(c->counting_mask & (1ull << bit))) return nullptr;
  return c->event_on_counter[bit];
}

// The registers of a flush outside the interrupt: the records fill them in.
struct saved_regs *regs_for(struct saved_regs *iregs, struct saved_regs *scratch) {
  if (iregs) return iregs;
  memset(scratch, 0, sizeof(*scratch));
  scratch->cs = __KERNEL_CS;
  return scratch;
}

// The end of the records: the index, never past the buffer's end.
u8 *buffer_top(struct debug_store *ds) {
  u64 index = ds->pebs_index < ds->pebs_absolute_maximum ? ds->pebs_index : ds->pebs_absolute_maximum;
  return (u8 *)(unsigned long)index;
}

// ---- the flush routines ------------------------------------------------------------------------------

void flush_core(struct saved_regs *iregs, void *data) {
  struct debug_store *ds = intel_debug_store();
  struct saved_regs scratch;
  // A null `data` means the call comes from the interrupt; flush_pending passes 1. This decides
  // whether the last record counts as an overflow.
  bool in_irq = !data;
  iregs = regs_for(iregs, &scratch);
  u8 *at = (u8 *)(unsigned long)ds->pebs_buffer_base, *top = buffer_top(ds);
  // Reset before the tests below, so that records without a usable event are discarded and not
  // found again by the next flush.
  ds->pebs_index = ds->pebs_buffer_base;
  struct perf_event *event = counting_event(0);
  if (!event || !perf_event_precision(event)) return;
  if (top <= at) {
    // No record means no reload, but the counter has moved on; folding in zero periods brings the
    // count up to date for a reader.
    if (auto_reload(event)) auto_reload_update(event, 0);
    return;
  }
  // Drops a partial record at the end, so that the loop in emit_records sees whole ones.
  u64 n = (u64)(top - at) / (u64)x86_pmu_desc.pebs_entry_size;
  top = at + n * (u64)x86_pmu_desc.pebs_entry_size;
  emit_records(event, iregs, at, top, 0, n, in_irq);
}

// Formats 1 to 4: the records name their counters.
void flush_multi(struct saved_regs *iregs, void *data) {
  struct debug_store *ds = intel_debug_store();
  struct x86_pmu_cpu_state *c = x86_pmu_this_cpu();
  struct saved_regs scratch;
  bool in_irq = !data;
  iregs = regs_for(iregs, &scratch);
  u8 *base = (u8 *)(unsigned long)ds->pebs_buffer_base, *top = buffer_top(ds);
  ds->pebs_index = ds->pebs_buffer_base;
  u64 mask = pebs_counter_mask();
  u64 enabled = c->pebs_enabled & mask;
  if (top <= base) {
    for (int bit = 0; bit < 64; bit++) {
      struct perf_event *e = (enabled & (1ull << bit)) ? counting_event(bit) : nullptr;
      if (e && auto_reload(e)) auto_reload_update(e, 0);
    }
    return;
  }
  // The first pass counts each counter's records and the second emits them: emit_records needs the
  // total in advance, both for the count and to recognise the last record.
  u64 counts[64] = {}, lost[64] = {};
  u8 *p = base;
  while (p < top) {
    int size = record_size_at(p);
    // Reported once only. The walk still goes by the size in the record, not by the expected one.
    if (pebs_fmt() >= 4 && size != pcs.pebs_record_size) {
      static bool warned;
      if (!warned) {
        warned = true;
        pr_warn("PEBS record size %llu, expected %llu, config %llx\n",
                (unsigned long long)(((const pebs_basic *)p)->format_size >> 48),
                (unsigned long long)pcs.pebs_record_size, (unsigned long long)pcs.active_pebs_data_cfg);
      }
    }
    if (size <= 0 || p + size > top) {
      // Moves the end back to the last whole record, so the second pass stops at the same place.
      top = p;
      break;
    }
    u64 &st = record_status(p);
    u64 status = st & enabled;
    // From format 3 on, a record may serve several counters: status 5 counts for counters 0 and 2
    // and gives a sample to each.
    if (pebs_fmt() >= 3) {
      st = status;
      for (int bit = 0; bit < 64; bit++)
        if (status & (1ull << bit)) counts[bit]++;
    } else {
      // A record that names no enabled counter can only be credited if a single one is enabled.
      if (!status && __builtin_popcountll(enabled) == 1) status = enabled;
      int bit = status ? __builtin_ctzll(status) : 64;
      if (bit >= x86_pmu_desc.pebs_max_events) {
        st = 0;
      } else if (!(status & (status - 1))) {
        // A single bit is left if clearing the lowest one gives zero: 4 & 3 is 0, while 6 & 5 is
        // 4, a collision.
        st = status;
        counts[bit]++;
      } else {
        // A collision: the record belongs to none of them.
        for (int b = 0; b < 64; b++)
          if (status & (1ull << b)) lost[b]++;
        st = 0;
      }
    }
    p += size;
  }
  for (int bit = 0; bit < 64; bit++) {
    if (!counts[bit] && !lost[bit]) continue;
    struct perf_event *event = counting_event(bit);
    if (!event) continue;
    if (lost[bit]) {
      // Collided records give no samples, but the event is told how many it lost. In the interrupt
      // they also enter the overflow accounting, which may ask for the event to be stopped.
      perf_lost_samples_record(event, lost[bit]);
      if (in_irq && perf_overflow_account(event)) x86_pmu_stop(event, 0);
    }
    if (counts[bit]) emit_records(event, iregs, base, top, bit, counts[bit], in_irq);
  }
}

void flush_pending(void) {
  // The routine is unset until intel_ds_init finds a known record format.
  if (x86_pmu_desc.pebs_flush) x86_pmu_desc.pebs_flush(nullptr, (void *)1);
}

}  // namespace

// ---- boot set-up -------------------------------------------------------------------------------------

void intel_ds_init(void) {
  if (!boot_cpu_has(X86_FEATURE_DTES64)) return;
  x86_pmu_desc.has_bts = boot_cpu_has(X86_FEATURE_BTS);
  x86_pmu_desc.has_pebs = boot_cpu_has(X86_FEATURE_PEBS);
  x86_pmu_desc.pebs_area_size = (int)PEBS_BUFFER_SIZE;
  if (x86_pmu_desc.version <= 4) x86_pmu_desc.pebs_lacks_isolation = 1;
  if (!x86_pmu_desc.has_pebs) return;
  int format = pebs_fmt();
  char type = (x86_pmu_desc.perf_capabilities & CAP_PEBS_TRAP) ? '+' : '-';
  // The bit is cleared for older formats so that later code can test it alone, without the format.
  if (format < 4) x86_pmu_desc.perf_capabilities &= ~CAP_PEBS_BASELINE;
    switch (format) {
  case 0:
    pr_cont("PEBS fmt0%c, ", type);
    x86_pmu_desc.pebs_entry_size = (int)sizeof(pebs_record_core);
    // Format 0 uses one page. reserve_ds_buffers and release_ds_buffers both take the size from
    // here, so it must not change between them.
    x86_pmu_desc.pebs_area_size = 4096;
    x86_pmu_desc.pebs_flush = flush_core;
    break;
  case 1:
  case 2:
  case 3:
    pr_cont("PEBS fmt%d%c, ", format, type);
    x86_pmu_desc.pebs_entry_size = format == 1 ? (int)sizeof(pebs_record_nhm)
                                   : format == 2 ? (int)sizeof(pebs_record_hsw)
                                                 : (int)sizeof(pebs_record_skl);
    x86_pmu_desc.pebs_flush = flush_multi;
    // Records of this format carry a time stamp, so samples taken in one batch can still have
    // their own times.
    if (format == 3) x86_pmu_desc.multi_pebs_sample_types |= perf_sample_with_time;
    break;
  case 4: {
    const char *qualifier = "";
    x86_pmu_desc.pebs_flush = flush_multi;
    x86_pmu_desc.pebs_entry_size = (int)sizeof(pebs_basic);
    if (x86_pmu_desc.perf_capabilities & CAP_PEBS_BASELINE) {
      x86_pmu_desc.multi_pebs_sample_types |= perf_sample_with_branch_stack | perf_sample_with_time;
      // Lets the fixed counters take part: the flag widens pebs_counter_mask, enlarges the reserve
      // in update_threshold and lifts the empty constraint in intel_pebs_constraints.
      x86_pmu_desc.pmu_flags |= PMU_FL_PEBS_ALL;
      x86_cpu_pmu.capabilities |= PMU_CAP_EXTENDED_REGS;
      qualifier = "-baseline";
    } else {
      x86_pmu_desc.multi_pebs_sample_types &=
          ~(perf_sample_with_addr | perf_sample_with_time | perf_sample_with_data_source |
            perf_sample_with_transaction | perf_sample_with_user_regs | perf_sample_with_intr_regs);
    }
    pr_cont("PEBS fmt4%c%s, ", type, qualifier);
    if (x86_pmu_desc.perf_capabilities & CAP_PEBS_OUTPUT_PT) {
      pr_cont("PEBS-via-PT, ");
      x86_cpu_pmu.capabilities |= PMU_CAP_AUX_OUTPUT;
    }
    break;
  }
  default:
    pr_cont("no PEBS fmt%d%c, ", format, type);
    // An unknown format turns PEBS off and leaves pebs_flush unset.
    x86_pmu_desc.has_pebs = 0;
  }
  pcs.pebs_record_size = x86_pmu_desc.pebs_entry_size;
}

// ---- buffers -------------------------------------------------------------------------------------------

void reserve_ds_buffers(void) {
  // Cleared first, so that the early return reports neither buffer as in use.
  x86_pmu_desc.bts_in_use = 0;
  x86_pmu_desc.pebs_in_use = 0;
  if (!x86_pmu_desc.has_bts && !x86_pmu_desc.has_pebs) return;
  struct debug_store *ds = intel_debug_store();
  x86_pmu_this_cpu()->ds = ds;
  unsigned long cea = cea_base();
  bool bts_ok = x86_pmu_desc.has_bts, pebs_ok = x86_pmu_desc.has_pebs;
  // The two buffers are independent: if one can't be allocated, the other is still set up.
  if (bts_ok) {
    bts_buffer = (void *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, order_of(BTS_BUFFER_SIZE));
    if (!bts_buffer) {
      static bool warned;
      if (!warned) {
        warned = true;
        pr_warn("%s: BTS buffer allocation failure\n", "alloc_bts_buffer");
      }
      bts_ok = false;
    } else {
      map_buffer(cea + CEA_BTS_OFFSET, bts_buffer, BTS_BUFFER_SIZE);
      u64 start = cea + CEA_BTS_OFFSET;
      ds->bts_buffer_base = ds->bts_index = start;
      // Whole records only: 65536 / 24 is 2730, so the limit is 65520 bytes from the start.
      ds->bts_absolute_maximum = start + (BTS_BUFFER_SIZE / BTS_RECORD_SIZE) * BTS_RECORD_SIZE;
      // The interrupt comes with a sixteenth of the buffer, 4096 bytes, still free.
      ds->bts_interrupt_threshold = start + BTS_BUFFER_SIZE - BTS_BUFFER_SIZE / 16;
    }
  }
  if (pebs_ok) {
    unsigned long size = (unsigned long)x86_pmu_desc.pebs_area_size;
    pebs_buffer = (void *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, order_of(size));
    // Formats 0 and 1 need the fix-up page too. Without it the PEBS buffer is given back, and PEBS
    // counts as not available.
    if (pebs_buffer && pebs_fmt() < 2) {
      pebs_fixup_buffer = (void *)__get_free_pages(GFP_KERNEL, 0);
      if (!pebs_fixup_buffer) {
        free_pages((unsigned long)pebs_buffer, order_of(size));
        pebs_buffer = nullptr;
      }
    }
    if (!pebs_buffer) {
      pebs_ok = false;
    } else {
      map_buffer(cea + CEA_PEBS_OFFSET, pebs_buffer, size);
      u64 start = cea + CEA_PEBS_OFFSET;
      u64 entry = (u64)x86_pmu_desc.pebs_entry_size;
      ds->pebs_buffer_base = ds->pebs_index = start;
      ds->pebs_absolute_maximum = start + (size / entry) * entry;
      pcs.pebs_record_size = x86_pmu_desc.pebs_entry_size;
      // Reads the base, the maximum and the record size from the lines above, so it has to follow
      // them.
      update_threshold();
    }
  }
  x86_pmu_desc.bts_in_use = bts_ok;
  x86_pmu_desc.pebs_in_use = pebs_ok;
  // Has to follow the two in_use flags: with both zero it would return without giving the
  // processor the address.
  init_debug_store_on_cpu(0);
}

void release_ds_buffers(void) {
  if (!x86_pmu_desc.has_bts && !x86_pmu_desc.has_pebs) return;
  struct debug_store *ds = intel_debug_store();
  unsigned long cea = cea_base();
  // The processor loses the address before the buffers are unmapped and freed, so it can't write
  // to freed pages. The in_use flags must still be set here, as fini_debug_store_on_cpu tests
  // them.
  fini_debug_store_on_cpu(0);
  if (bts_buffer) {
    unmap_buffer(cea + CEA_BTS_OFFSET, BTS_BUFFER_SIZE);
    free_pages((unsigned long)bts_buffer, order_of(BTS_BUFFER_SIZE));
    bts_buffer = nullptr;
  }
  if (pebs_buffer) {
    unsigned long size = (unsigned long)x86_pmu_desc.pebs_area_size;
    unmap_buffer(cea + CEA_PEBS_OFFSET, size);
    free_pages((unsigned long)pebs_buffer, order_of(size));
    pebs_buffer = nullptr;
  }
  if (pebs_fixup_buffer) {
    free_pages((unsigned long)pebs_fixup_buffer, 0);
    pebs_fixup_buffer = nullptr;
  }
  memset(ds, 0, sizeof(*ds));
  x86_pmu_desc.bts_in_use = 0;
  x86_pmu_desc.pebs_in_use = 0;
}

void init_debug_store_on_cpu(int cpu) {
  (void)cpu;
  if (!x86_pmu_desc.bts_in_use && !x86_pmu_desc.pebs_in_use) return;
  x86_pmu_wrmsr(MSR_IA32_DS_AREA, cea_base() + 0xA000);
}

void fini_debug_store_on_cpu(int cpu) {
  (void)cpu;
  if (!x86_pmu_desc.bts_in_use && !x86_pmu_desc.pebs_in_use) return;
  x86_pmu_wrmsr(MSR_IA32_DS_AREA, 0);
}

// ---- switching events to PEBS --------------------------------------------------------------------------

void intel_pmu_pebs_add(struct perf_event *event) {
  // Taken before the counts change, for the comparison in pebs_update_state.
  bool needed = needs_sched_cb();
  pcs.n_pebs++;
  if (large_pebs(event)) pcs.n_large_pebs++;
  if (via_pt(event)) pcs.n_pebs_via_pt++;
  pebs_update_state(needed, event, true);
}

// The event must have been added, with the same flags; otherwise the counts no longer match the
// events.
void intel_pmu_pebs_del(struct perf_event *event) {
  bool needed = needs_sched_cb();
  pcs.n_pebs--;
  if (large_pebs(event)) pcs.n_large_pebs--;
  if (via_pt(event)) pcs.n_pebs_via_pt--;
  pebs_update_state(needed, event, false);
}

// Prepares the event's bits, reset value and data configuration. MSR_PEBS_ENABLE itself is written
// later, by intel_pmu_pebs_enable_all.
void intel_pmu_pebs_enable(struct perf_event *event) {
  struct x86_pmu_cpu_state *c = x86_pmu_this_cpu();
  struct x86_hw_event *hw = &event->x86;
  struct debug_store *ds = intel_debug_store();
  int idx = hw->counter;
  if (idx < 0 || idx >= INTEL_PMC_IDX_FIXED + INTEL_PMC_MAX_FIXED) return;
  // A general counter past those PEBS reports (more than eight) has no
  // reset slot in the debug store: it stays an ordinary counter.
  if (idx < INTEL_PMC_IDX_FIXED && idx >= x86_pmu_desc.pebs_max_events) return;
  // The counter's own overflow interrupt is turned off, since the buffer threshold raises the
  // interrupt instead; intel_pmu_pebs_disable turns it on again.
  hw->hw_config &= ~EVSEL_INT;
  c->pebs_enabled |= 1ull << idx;
  // Load latency has a second enable bit 32 above the counter's own: counter 3 uses bits 3 and 35.
  if ((hw->x86_flags & PERF_X86_EVENT_PEBS_LDLAT) && x86_pmu_desc.version <= 4) c->pebs_enabled |= 1ull << (32 + idx);
  else if (hw->x86_flags & PERF_X86_EVENT_PEBS_ST) c->pebs_enabled |= PEBS_ST_BIT;
  if (x86_pmu_desc.perf_capabilities & CAP_PEBS_BASELINE) {
    hw->hw_config |= EVSEL_ADAPTIVE;
    // The register is written only if the wanted groups differ from those it already holds.
    if (pcs.pebs_data_cfg != pcs.active_pebs_data_cfg) {
      x86_pmu_wrmsr(MSR_PEBS_DATA_CFG, pcs.pebs_data_cfg);
      pcs.active_pebs_data_cfg = pcs.pebs_data_cfg;
    }
  }
  // The reset slots of the fixed counters follow eight general ones: fixed counter 1 uses slot 9.
  int slot = idx < INTEL_PMC_IDX_FIXED ? idx : 8 + (idx - INTEL_PMC_IDX_FIXED);
  // The counter restarts at minus the period, cut to its width: for 48 bits and a period of 0x1000
  // that is 0xFFFFFFFFF000. Without automatic reload the slot is cleared, so no earlier event's
  // value stays in it.
  u64 reset = auto_reload(event) ? (u64)(-(s64)event->period) & x86_pmu_desc.counter_mask : 0;
  ds->pebs_event_reset[slot] = reset;
  if (via_pt(event)) {
    c->pebs_enabled |= PEBS_VIA_PT_BIT;
    if (!large_pebs(event)) c->pebs_enabled |= PEBS_OUTPUT_EVERY;
    // Records that go to the processor trace take the reload value from these registers, so it is
    // written here as well as to the debug store.
    if (idx < INTEL_PMC_IDX_FIXED) x86_pmu_wrmsr(MSR_RELOAD_PMC0 + (u32)idx, reset);
    else x86_pmu_wrmsr(MSR_RELOAD_FIXED_CTR0 + (u32)(idx - INTEL_PMC_IDX_FIXED), reset);
  }
}

void intel_pmu_pebs_disable(struct perf_event *event) {
  struct x86_pmu_cpu_state *c = x86_pmu_this_cpu();
  struct x86_hw_event *hw = &event->x86;
  int idx = hw->counter;
  if (idx < 0 || idx >= INTEL_PMC_IDX_FIXED + INTEL_PMC_MAX_FIXED) return;
  // Must come before the counter's bit is cleared: flush_multi ignores counters that are not in
  // pebs_enabled, and this event's waiting records would be lost.
  if (pcs.n_pebs == pcs.n_large_pebs && pcs.n_pebs != pcs.n_pebs_via_pt) flush_pending();
  c->pebs_enabled &= ~(1ull << idx);
  if ((hw->x86_flags & PERF_X86_EVENT_PEBS_LDLAT) && x86_pmu_desc.version <= 4) c->pebs_enabled &= ~(1ull << (32 + idx));
  else if (hw->x86_flags & PERF_X86_EVENT_PEBS_ST) c->pebs_enabled &= ~PEBS_ST_BIT;
  // The two bits are shared by all events that use the processor trace, so they stay while another
  // such event remains.
  if (via_pt(event) && pcs.n_pebs_via_pt <= 1) c->pebs_enabled &= ~(PEBS_VIA_PT_BIT | PEBS_OUTPUT_EVERY);
  // With the PMU disabled the register is left alone; intel_pmu_pebs_enable_all writes the new
  // value later.
  if (c->is_enabled) x86_pmu_wrmsr(MSR_PEBS_ENABLE, c->pebs_enabled);
  hw->hw_config |= EVSEL_INT;
  hw->hw_config &= ~EVSEL_ADAPTIVE;
}

void intel_pmu_pebs_enable_all(void) {
  struct x86_pmu_cpu_state *c = x86_pmu_this_cpu();
  if (c->pebs_enabled) x86_pmu_wrmsr(MSR_PEBS_ENABLE, c->pebs_enabled);
}

void intel_pmu_pebs_disable_all(void) {
  struct x86_pmu_cpu_state *c = x86_pmu_this_cpu();
  // Only the register is cleared. c->pebs_enabled keeps its value, from which
  // intel_pmu_pebs_enable_all restores it.
  if (c->pebs_enabled) x86_pmu_wrmsr(MSR_PEBS_ENABLE, 0);
}

void intel_pmu_pebs_sched_task(struct perf_ctx *ctx, bool in) {
  (void)ctx;
  // Drains the buffer while the old task is still current, so that its records are not taken for
  // the next task's. Nothing is needed when a task comes in.
  if (!in && pcs.sched_cb) flush_pending();
}

// Null means that PEBS sets no limit of its own, while the empty constraint leaves the event no
// counter at all. A table match also has a side effect: its flags go into the event and later
// steer the load-latency, store and data-source code.
const struct counter_constraint *intel_pebs_constraints(struct perf_event *event) {
  if (!perf_event_precision(event)) return nullptr;
  if (x86_pmu_desc.pebs_table) {
    const struct counter_constraint *c = counter_constraint_lookup(x86_pmu_desc.pebs_table, event->x86.hw_config);
    if (c) {
      event->x86.x86_flags |= (u32)c->flags;
      return c;
    }
  }
  if (x86_pmu_desc.pmu_flags & PMU_FL_PEBS_ALL) return nullptr;
  return &x86_empty_constraint;
}

void intel_pmu_auto_reload_read(struct perf_event *event) {
  WARN_ON_ONCE(!auto_reload(event));
  // The counters are stopped around the flush, so that no record arrives between emptying the
  // buffer and reading the counter. Even an empty buffer updates the count, through
  // auto_reload_update with zero periods.
  if (event->pmu) perf_pmu_disable_nested(event->pmu);
  flush_pending();
  if (event->pmu) perf_pmu_enable_nested(event->pmu);
}

u64 intel_pebs_data_source(struct perf_event *event, u64 dse) {
  u32 f = event->x86.x86_flags;
  if (f & PERF_X86_EVENT_PEBS_LDLAT) {
    // The low four bits pick the entry, bit 4 is a TLB miss and bit 5 a locked access. For 0x21
    // that is entry 1 with LDLAT_TLB_HIT and LOCK_LOCKED, 0x26A100142.
    u64 v = pebs_data_source.entry[dse & 0xF];
    // Returns before bits 4 and 5 are looked at, so the lock is not reported either.
    if (x86_pmu_desc.pebs_lacks_tlb_info) return v | LDLAT_NO_TLB;
    v |= (dse & 0x10) ? LDLAT_TLB_MISS : LDLAT_TLB_HIT;
    if (dse & 0x20) v |= LOCK_LOCKED;
    return v;
  }
  if (f & PERF_X86_EVENT_PEBS_ST) {
    u64 v = OP_STORE | SNOOP_NA | LVL_L1 | TLB_L2;
    v |= (dse & 0x10) ? TLB_MISS : TLB_HIT;
    // For a store, bit 0 is a first-level cache hit and no table is used.
    v |= (dse & 0x1) ? LVL_HIT : LVL_MISS;
    if (dse & 0x20) v |= LOCK_LOCKED;
    return v;
  }
  if (f & PERF_X86_EVENT_PEBS_ST_HSW) return (dse & 0x1) ? HSW_STORE_HIT : HSW_STORE_MISS;
  if (f & PERF_X86_EVENT_PEBS_LD_HSW) return HSW_LOAD;
  // Events without a memory flag get the fixed "not available" value, whatever the record holds.
  return DSE_NA;
}

// ---- substitutes of the unhalted-cycles event ----------------------------------------------------------

namespace {

// Counter mask 16 with invert on an always-counting event: the cycles, as
// an event PEBS accepts; the privilege, interrupt and enable bits stay.
void substitute_cycles(struct perf_event *event, u64 alt) {
  constexpr u64 KEEP = 0x7B0000;
  if ((event->x86.hw_config & X86_RAW_EVENT_MASK) != 0x003C) return;
  // For example, 0x53003C with the substitute 0x108000C0 keeps 0x530000 and becomes 0x10D300C0.
  event->x86.hw_config = (event->x86.hw_config & KEEP) | (alt & ~KEEP);
}

}  // namespace

void intel_pebs_substitute_core2(struct perf_event *event) { substitute_cycles(event, 0x108000C0); }
void intel_pebs_substitute_snb(struct perf_event *event) { substitute_cycles(event, 0x108001C2); }
void intel_pebs_substitute_ivb(struct perf_event *event) {
  // Precision 3 selects a different event from the lower levels; the counter mask and invert bits
  // are the same in both.
  substitute_cycles(event, perf_event_precision(event) == 3 ? 0x108001C0 : 0x108001C2);
}
void intel_pebs_substitute_skl(struct perf_event *event) {
  substitute_cycles(event, perf_event_precision(event) == 3 ? 0x108001C0 : 0x108000C0);
}
