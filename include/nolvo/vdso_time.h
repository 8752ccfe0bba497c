// The clock data that timekeeping publishes in the shared data page and the
// shared image's time functions read without entering the kernel.  The
// layout is an interface between kernel and user mode.
#pragma once

#include "nolvo/types.h"

#define VDSO_CLOCK_IDS 12
#define VDSO_RECORDS 2
#define VDSO_RECORD_RAW 1
// Record 0 starts this far into the data page.
#define VDSO_TIME_DATA_OFFSET 128

struct vdso_base_time {
  u64 sec;
  u64 ns;  // high-resolution clocks: scaled by 2^shift; coarse clocks: plain
};

struct vdso_clock_data {
  u32 seq;           // odd while the kernel writes
  s32 counter_mode;  // the clocksource's user-mode counter kind, 0 for none
  u64 last_cycles;
  u64 mask;
  u32 mult;
  u32 shift;
  struct vdso_base_time clock_base_time[VDSO_CLOCK_IDS];
  // Record 0 only.
  s32 tz_minuteswest;
  s32 tz_dsttime;
  u32 resolution_ns;
  u32 reserved;
};

static_assert(sizeof(struct vdso_base_time) == 16);
static_assert(__builtin_offsetof(struct vdso_clock_data, last_cycles) == 8);
static_assert(__builtin_offsetof(struct vdso_clock_data, mult) == 24);
static_assert(__builtin_offsetof(struct vdso_clock_data, clock_base_time) == 32);
static_assert(__builtin_offsetof(struct vdso_clock_data, tz_minuteswest) == 224);
static_assert(__builtin_offsetof(struct vdso_clock_data, resolution_ns) == 232);
static_assert(sizeof(struct vdso_clock_data) == 240);

// The kernel's view: the two records inside the data page.
struct vdso_clock_data *vdso_clock_records(void);
