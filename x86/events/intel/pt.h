// What the trace driver shares with its suite: the ToPA table page, the
// AUX buffer record, the per-CPU state and the steps the suite drives.
#pragma once

#include "../pmu_internal.h"
#include "nolvo/list.h"
#include "nolvo/x86/intel_pt.h"

enum : u32 {
  MSR_IA32_RTIT_OUTPUT_BASE = 0x560,
  MSR_IA32_RTIT_OUTPUT_MASK = 0x561,
  MSR_IA32_RTIT_CTL = 0x570,
  MSR_IA32_RTIT_STATUS = 0x571,
  MSR_IA32_RTIT_ADDR0_A = 0x580,
  MSR_PLATFORM_INFO = 0xCE,
  MSR_IA32_VMX_MISC = 0x485,
};

// Trace-control bits.
enum : u64 {
  RTIT_CTL_TRACEEN = 1ull << 0,
  RTIT_CTL_CYCLEACC = 1ull << 1,
  RTIT_CTL_OS = 1ull << 2,
  RTIT_CTL_USR = 1ull << 3,
  RTIT_CTL_PWR_EVT = 1ull << 4,
  RTIT_CTL_FUP_ON_PTW = 1ull << 5,
  RTIT_CTL_TOPA = 1ull << 8,
  RTIT_CTL_MTC_EN = 1ull << 9,
  RTIT_CTL_TSC_EN = 1ull << 10,
  RTIT_CTL_DISRETC = 1ull << 11,
  RTIT_CTL_PTW_EN = 1ull << 12,
  RTIT_CTL_BRANCH_EN = 1ull << 13,
  RTIT_CTL_MTC_RANGE = 0xFull << 14,
  RTIT_CTL_CYC_THRESH = 0xFull << 19,
  RTIT_CTL_PSB_FREQ = 0xFull << 24,
  RTIT_CTL_USER_BITS = 0x0F7BFE33ull,
};
// Status bits.
enum : u64 { RTIT_STATUS_ERROR = 1ull << 4, RTIT_STATUS_STOPPED = 1ull << 5 };

// ToPA entry bits.
enum : u64 { TOPA_END = 1ull << 0, TOPA_INT = 1ull << 2, TOPA_STOP = 1ull << 4 };
constexpr u64 TOPA_BASE_MASK = ~0xFFFull;
constexpr int TOPA_SIZE_SHIFT = 6;
static inline u64 topa_entry_make(u64 phys, unsigned int order, u64 flags) {
  return (phys & TOPA_BASE_MASK) | ((u64)(order & 0xF) << TOPA_SIZE_SHIFT) | flags;
}
static inline unsigned int topa_entry_order(u64 e) { return (unsigned int)(e >> TOPA_SIZE_SHIFT) & 0xF; }

// One table page: 508 entries, then the bookkeeping.
constexpr int TENTS_PER_PAGE = 508;
constexpr int TOPA_DATA_ENTRIES = TENTS_PER_PAGE - 1;  // entry 507 links a full table on
struct topa_page {
  u64 table[TENTS_PER_PAGE];
  struct list_head list;
  u64 offset;         // of its first region within the AUX area
  u64 size;           // bytes its data entries cover
  u32 last;           // its next free entry
  u32 z_count;        // leading entries of equal size
};
static_assert(sizeof(struct topa_page) == 4096);

struct pt_buffer {
  bool snapshot;
  bool single;
  unsigned long nr_pages;
  void **data_pages;
  struct list_head tables;
  struct topa_page *first, *last, *cur;
  unsigned int cur_idx;
  u64 output_off;
  long stop_pos, intr_pos;
  u64 *stop_te, *intr_te;
  u64 head;
  u64 data_size;
};

// Address-range modes.
enum : u32 { PT_RANGE_OFF = 0, PT_RANGE_FILTER = 1, PT_RANGE_STOP = 2 };
struct pt_filters {
  struct {
    unsigned long start, end;
    u32 mode;
  } filter[4];
  unsigned int nr_filters;
};

struct pt_cpu {
  struct perf_output_cursor handle;
  struct perf_event *slot;  // the event added on this CPU, stopped or not
  bool armed;
  bool vmx_on;
  u64 range_regs[4][2];
  u64 output_base, output_mask;
};

extern struct pmu pt_pmu;
extern struct pt_cpu pt_this_cpu;
// The probe of the boot steps (no registration): 0 or a negative error.
int pt_probe(void);
// The event's filter record (none without address ranges).
struct pt_filters *pt_event_filters(struct perf_event *event);
int pt_event_init(struct perf_event *event);
void *pt_buffer_setup_aux(struct perf_event *event, void **pages, int nr_pages, bool snapshot);
void pt_buffer_free_aux(void *data);
int pt_buffer_reset_markers(struct pt_buffer *buf, struct perf_output_cursor *handle);
void pt_buffer_reset_offsets(struct pt_buffer *buf, unsigned long head);
void pt_handle_status(struct pt_buffer *buf);
void pt_update_head(struct pt_buffer *buf);
void pt_config(struct perf_event *event);
int pt_filters_validate(struct list_head *filters);
void pt_filters_sync(struct perf_event *event);
// The size of entry `idx` of a table, in bytes.
static inline u64 topa_entry_bytes(const struct topa_page *tp, unsigned int idx) {
  return 4096ull << topa_entry_order(tp->table[idx]);
}
