// The register model's processor trace (see pmu_model_pt.h), and the boot
// word "pmu_model_pt=1" that adds it to a "pmu_model=" boot (after that
// word) with trace bytes written at every tick while tracing is on.
#include "pmu_model_pt.h"

#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/setup.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/processor.h"

// Set-up publishes the trace CPUID leaves and zeroed trace MSRs, so it has to run before any
// write. Each write picks up the output position from those MSRs, copies stream bytes to memory
// and stores the new position back, which lets calls continue one another. With the boot word, an
// early parameter does the set-up and a late initcall starts a timer that writes at each tick.
unsigned long pmu_model_pt_stream;
unsigned int pmu_model_pt_interrupts;

namespace {

constexpr u32 CTL = 0x570, STATUS = 0x571, BASE = 0x560, MASK = 0x561;
constexpr u64 TRACEEN = 1, TOPA = 1ull << 8, STOPPED = 1ull << 5;
constexpr u64 END = 1, INT = 1ull << 2, STOP = 1ull << 4;

// Status bit 55 and the count are set before the interrupt is raised, so a handler sees both.
void raise_trace_interrupt(void) {
  struct pmu_model_msr *status = pmu_model_msr_find(MSR_CORE_PERF_GLOBAL_STATUS);
  if (status) status->value |= 1ull << 55;
  pmu_model_pt_interrupts++;
  pmu_model_raise_pmi();
}

void put(u8 *dst, unsigned long len) {
  for (unsigned long i = 0; i < len; i++) dst[i] = pmu_model_pt_byte(pmu_model_pt_stream++);
}

}  // namespace

void pmu_model_pt_setup(const struct pmu_model_pt_caps *caps) {
  u32 r[4] = {0, 0, 0, 0};
  for (int i = 0; i < pmu_model_regs.nr_cpuid; i++)
    if (pmu_model_regs.cpuid[i].leaf == 7 && pmu_model_regs.cpuid[i].sub == 0)
      memcpy(r, pmu_model_regs.cpuid[i].regs, sizeof(r));
  // The leaf 7 registers found above are passed back, so only EBX bit 25 is added; without such a
  // leaf they are zero.
  pmu_model_set_cpuid(7, 0, r[0], r[1] | (1u << 25), r[2], r[3]);
  // psb_cyc, ip_filtering, mtc; ToPA; MTC periods 0 and 3, cycle thresholds 0-1, PSB periods 0-1.
  u32 ecx = 0x1 | (caps->multi ? 0x2u : 0u) | (caps->single_range ? 0x4u : 0u);
  pmu_model_set_cpuid(0x14, 0, 1, 0x2 | 0x4 | 0x8, ecx, 0);
  pmu_model_set_cpuid(0x14, 1, (caps->ranges & 7) | (0x9u << 16), 0x3 | (0x3u << 16), 0, 0);
  static const u32 msrs[] = {CTL, STATUS, BASE, MASK, 0xCE, 0x580, 0x581, 0x582, 0x583, 0x584, 0x585, 0x586, 0x587};
  for (u32 msr : msrs) pmu_model_msr_add(msr, 0);
  pmu_model_set(0xCE, 0x2400);  // a non-turbo ratio of 36
  pmu_model_pt_stream = 0;
  pmu_model_pt_interrupts = 0;
}

unsigned long pmu_model_pt_write(unsigned long n) {
  u64 ctl = pmu_model_read(CTL);
  if (!(ctl & TRACEEN) || (pmu_model_read(STATUS) & STOPPED)) return 0;
  u64 base = pmu_model_read(BASE), mask = pmu_model_read(MASK);
  u64 off = mask >> 32;
  unsigned long done = 0;
  if (!(ctl & TOPA)) {
    // The low seven bits count as ones, so the smallest range is 128 bytes; a mask of 0xFFF gives
    // 4096.
    u64 size = ((mask & 0xFFFFFFFFull) | 0x7F) + 1;
    while (done < n) {
      unsigned long k = (unsigned long)(size - off);
      if (k > n - done) k = n - done;
      put((u8 *)__va((unsigned long)(base + off)), k);
      done += k;
      off = (off + k) % size;
    }
    pmu_model_set(MASK, (mask & 0xFFFFFFFFull) | (off << 32));
    return done;
  }
  u32 idx = (u32)((mask >> 7) & 0x1FFFFFF);
  bool stopped = false;
  // Only link entries count as hops, so a table that merely links to itself ends the loop.
  for (int hops = 0; done < n && hops < 4096;) {
    u64 e = ((u64 *)__va((unsigned long)base))[idx];
    if (e & END) {
      base = e & ~0xFFFull;
      idx = 0;
      hops++;
      continue;
    }
    // Bits 6-9 scale the region: 0 gives 4 KiB, 1 gives 8 KiB.
    u64 size = 4096ull << ((e >> 6) & 0xF);
    unsigned long k = (unsigned long)(size - off);
    if (k > n - done) k = n - done;
    put((u8 *)__va((unsigned long)((e & ~0xFFFull) + off)), k);
    done += k;
    off += k;
    // Room left means all `n` bytes are written; index and offset stay in this region.
    if (off < size) break;
    if (e & INT) raise_trace_interrupt();
    if (e & STOP) {
      pmu_model_set(STATUS, pmu_model_read(STATUS) | STOPPED);
      stopped = true;
      break;
    }
    // A STOP entry never gets here, so its saved position stays at the end of the filled region.
    idx++;
    off = 0;
  }
  if (!stopped) {
    // The position rests on a data entry.
    for (int hops = 0; hops < 8; hops++) {
      u64 e = ((u64 *)__va((unsigned long)base))[idx];
      if (!(e & END)) break;
      base = e & ~0xFFFull;
      idx = 0;
    }
  }
  pmu_model_set(BASE, base);
  // Index 2 with offset 0x100 is stored as 0x1000000017F.
  pmu_model_set(MASK, 0x7F | ((u64)idx << 7) | (off << 32));
  return done;
}

namespace {

bool pt_boot_on;
struct wheel_timer pt_ticker;

// Bytes of trace each tick adds while tracing is on.
constexpr unsigned long TICK_BYTES = 1536;

// The timer rearms even when nothing was written, so tracing enabled later is picked up. A 4 KiB
// region fills during the third tick.
void pt_tick(struct wheel_timer *) {
  pmu_model_pt_write(TICK_BYTES);
  mod_timer(&pt_ticker, jiffies + 1);
}

int __init pmu_model_pt_param(char *s) {
  if (!s || strcmp(s, "1") || x86_pmu_hw != &pmu_model_ops) return -EINVAL;
  static const struct pmu_model_pt_caps caps = {true, true, 2};
  pmu_model_pt_setup(&caps);
  pt_boot_on = true;
  return 0;
}
early_param("pmu_model_pt", pmu_model_pt_param);

int __init pmu_model_pt_start(void) {
  if (!pt_boot_on) return 0;
  init_timer_key(&pt_ticker, pt_tick, 0, "pmu_model_pt", nullptr);
  mod_timer(&pt_ticker, jiffies + 1);
  return 0;
}
late_initcall(pmu_model_pt_start);

}  // namespace
