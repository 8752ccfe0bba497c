// The x86 hardware state of one performance event: which counter it owns,
// the register numbers and the event-select value programmed into them.
// It is part of every perf_event (the field `x86`).
#pragma once

#include "nolvo/types.h"

// x86 event flags (x86_flags, and the flags a counter constraint imposes).
enum : u32 {
  PERF_X86_EVENT_PEBS_LDLAT = 0x1,
  PERF_X86_EVENT_PEBS_ST = 0x2,
  PERF_X86_EVENT_PEBS_ST_HSW = 0x4,
  PERF_X86_EVENT_PEBS_LD_HSW = 0x8,
  PERF_X86_EVENT_PEBS_NA_HSW = 0x10,
  PERF_X86_EVENT_EXCL = 0x20,
  PERF_X86_EVENT_DYNAMIC = 0x40,
  PERF_X86_EVENT_RDPMC_ALLOWED = 0x80,
  PERF_X86_EVENT_EXCL_ACCT = 0x100,
  PERF_X86_EVENT_AUTO_RELOAD = 0x200,
  PERF_X86_EVENT_LARGE_PEBS = 0x400,
  PERF_X86_EVENT_PEBS_VIA_PT = 0x800,
  PERF_X86_EVENT_PAIR = 0x1000,
  PERF_X86_EVENT_LBR_SELECT = 0x2000,
  PERF_X86_EVENT_TOPDOWN = 0x4000,
};

// A companion (extra) register an event programs besides its event select.
struct x86_extra_reg_use {
  int slot;        // shared companion register slot, -1 none
  u32 msr;
  u64 value;
  bool allocated;  // the event holds the shared slot
  u32 held;        // uncore: the shared filter fields it holds (a bit per field)
};

// The branch-filter register an event uses.
struct x86_branch_reg_use {
  int slot;        // -1 none
  u64 value;
  u64 sw_mask;     // branch-type bits the software filter keeps, 0 none
  bool allocated;
};

struct x86_hw_event {
  int counter;           // counter index (0-31, 32 + n fixed, 47, 48-51, 58), -1 none
  int prev_cpu;          // CPU of the last assignment, -1 none
  u64 prev_tag;          // tag of the counter slot at the last assignment
  u64 hw_config;         // event-select value built by configure
  u32 config_msr;        // event-select (or fixed-control) MSR, 0 none
  u32 counter_msr;       // counter MSR, 0 none
  u32 rdpmc_number;      // RDPMC operand
  u32 x86_flags;         // PERF_X86_EVENT_*
  struct x86_extra_reg_use extra_reg;
  struct x86_branch_reg_use branch_reg;
  // Top-down events: the slots count and metrics register of their last
  // update (the pair a restarted slots event writes back).
  u64 saved_slots;
  u64 saved_metrics;
};
