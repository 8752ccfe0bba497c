// The clock data of the shared data page: after every timekeeping update
// the clocks' base times and the counter conversion are copied into the
// page that the shared system-call image reads in user mode, under a
// sequence counter per record.
#include "nolvo/kernel.h"
#include "nolvo/clocksource.h"
#include "nolvo/hrtimer.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/vdso_time.h"
#include "timekeeping_internal.h"

// All zero at boot; mapped read-only into every process as "[vvar]".
alignas(4096) u8 vdso_data_page[4096];

struct vdso_clock_data *vdso_clock_records(void) {
  return (struct vdso_clock_data *)(vdso_data_page + VDSO_TIME_DATA_OFFSET);
}

namespace {

// One step of the protocol: the counters are odd while the fields change.
void seq_bump(struct vdso_clock_data *d) {
  for (int i = 0; i < VDSO_RECORDS; i++) WRITE_ONCE(d[i].seq, d[i].seq + 1);
  barrier();
}

// sec and ns with ns brought below limit one unit at a time.
void base_set(struct vdso_base_time *b, u64 sec, u64 ns, u64 limit) {
  while (ns >= limit) {
    ns -= limit;
    sec++;
  }
  b->sec = sec;
  b->ns = ns;
}

void conversion_set(struct vdso_clock_data *d, const struct clock_reader *r) {
  d->last_cycles = r->last_cycles;
  d->mask = r->mask;
  d->mult = r->mult;
  d->shift = r->shift;
}

} // namespace

void vdso_publish(struct tk_state *tk) {
  struct vdso_clock_data *d = vdso_clock_records();
  struct vdso_base_time *base = d[0].clock_base_time;
  const struct clock_reader *mono = &tk->mono;
  u32 shift = mono->shift;
  s32 mode = mono->clock ? mono->clock->vdso_mode : 0;
  seq_bump(d);
  d[0].counter_mode = d[1].counter_mode = mode;
  base[CLOCK_REALTIME] = {tk->wall_sec, mono->shifted_ns};
  u64 mono_sec = tk->wall_sec + (u64)tk->wall_to_mono.tv_sec;
  base[CLOCK_REALTIME_COARSE] = {tk->wall_sec, mono->shifted_ns >> shift};
  base_set(&base[CLOCK_MONOTONIC_COARSE], mono_sec, (mono->shifted_ns >> shift) + (u64)tk->wall_to_mono.tv_nsec,
           NSEC_PER_SEC);
  d[0].resolution_ns = (u32)hrtimer_resolution;
  if (mode) {
    conversion_set(&d[0], mono);
    conversion_set(&d[1], &tk->raw);
    u64 limit = (u64)NSEC_PER_SEC << shift;
    base_set(&base[CLOCK_MONOTONIC], mono_sec, mono->shifted_ns + ((u64)tk->wall_to_mono.tv_nsec << shift), limit);
    base_set(&base[CLOCK_BOOTTIME], base[CLOCK_MONOTONIC].sec + (u64)tk->mono_to_boot.tv_sec,
             base[CLOCK_MONOTONIC].ns + ((u64)tk->mono_to_boot.tv_nsec << shift), limit);
    d[VDSO_RECORD_RAW].clock_base_time[CLOCK_MONOTONIC_RAW] = {tk->raw_seconds, tk->raw.shifted_ns};
    base[CLOCK_TAI] = {tk->wall_sec + (u64)(s64)tk->tai_seconds, mono->shifted_ns};
  }
  seq_bump(d);
}

// The zone lies outside the sequence protocol.
void vdso_publish_zone(void) {
  struct vdso_clock_data *d = vdso_clock_records();
  WRITE_ONCE(d[0].tz_minuteswest, sys_tz.tz_minuteswest);
  WRITE_ONCE(d[0].tz_dsttime, sys_tz.tz_dsttime);
}
