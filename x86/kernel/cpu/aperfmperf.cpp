// The processor's current frequency from the APERF and MPERF counters.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/msr.h"

#define MSR_IA32_MPERF 0xe7
#define MSR_IA32_APERF 0xe8

// A sample younger than this is used as it is; one older than the limit
// spans too much to trust.
#define APERFMPERF_CACHE_MS 10
#define APERFMPERF_STALE_LIMIT_MS 1000

s64 ktime_get(void);

struct aperfmperf_sample_state aperfmperf_state;

namespace {

bool aperfmperf_available() { return cpu_khz && boot_cpu_has(X86_FEATURE_APERFMPERF); }

// Both callers run in task context: the pause sleeps.
void aperfmperf_pause() { msleep(APERFMPERF_CACHE_MS); }

} // namespace

void aperfmperf_sample(void) {
  struct aperfmperf_sample_state *s = &aperfmperf_state;
  u64 aperf, mperf;
  unsigned long flags;
  local_irq_save(flags);
  if (msr_read_safe(MSR_IA32_APERF, &aperf) || msr_read_safe(MSR_IA32_MPERF, &mperf) ||
      mperf == s->mperf) {
    local_irq_restore(flags);
    return;
  }
  u64 aperf_delta = aperf - s->aperf, mperf_delta = mperf - s->mperf;
  s->time_ns = ktime_get();
  s->aperf = aperf;
  s->mperf = mperf;
  s->khz = (u32)(((u64)cpu_khz * aperf_delta) / mperf_delta);
  local_irq_restore(flags);
}

// One processor: the sample is taken here, on the measured CPU, whether or
// not the caller asked to wait for it.
bool aperfmperf_sample_if_stale(int cpu, s64 now_ns, bool wait) {
  s64 age_ms = (now_ns - aperfmperf_state.time_ns) / 1000000;
  if (age_ms < APERFMPERF_CACHE_MS) return true;
  aperfmperf_sample();
  return age_ms <= APERFMPERF_STALE_LIMIT_MS;
}

void aperfmperf_refresh_all(void) {
  if (!aperfmperf_available()) return;
  if (!aperfmperf_sample_if_stale(0, ktime_get(), false)) aperfmperf_pause();
}

unsigned int aperfmperf_cpu_khz(int cpu) {
  if (!aperfmperf_available()) return 0;
  if (aperfmperf_sample_if_stale(cpu, ktime_get(), true)) return aperfmperf_state.khz;
  aperfmperf_pause();
  aperfmperf_sample();
  return aperfmperf_state.khz;
}

unsigned int aperfmperf_cpu_khz_now(int cpu) {
  if (!aperfmperf_available()) return 0;
  aperfmperf_sample_if_stale(cpu, ktime_get(), true);
  return aperfmperf_state.khz;
}
