// The time functions of the shared system-call image.  They read the clock
// data that timekeeping publishes in the data page, 0x4000 below the image,
// and fall back to the system call whenever they cannot answer from it.
// This code runs in user mode, linked into the image at fixed addresses
// (gate.lds); every function sits in its own section.
#include "nolvo/vdso_time.h"
#include "nolvo/x86/vdso_layout.h"

namespace {

constexpr u32 NSEC_PER_SEC = 1000000000u;
constexpr u32 LOW_RES_NSEC = 10000000u;  // the tick: 10 ms
constexpr u32 CLOCKS_HIGH_RES = 0x883;   // 0, 1, 7, 11
constexpr u32 CLOCKS_COARSE = 0x60;      // 5, 6
constexpr u32 CLOCKS_HRES_GETRES = 0x893;
constexpr int CLOCK_MONOTONIC_RAW = 4;

struct gate_timeval { s32 tv_sec, tv_usec; };
struct gate_timezone { s32 tz_minuteswest, tz_dsttime; };
struct gate_timespec32 { s32 tv_sec, tv_nsec; };
struct gate_timespec64 { s64 tv_sec, tv_nsec; };

} // namespace

// Placed by the linker script at the start of the data area.
extern "C" const u8 gate_data_page[] __attribute__((visibility("hidden")));

namespace {

inline const volatile struct vdso_clock_data *clock_data(void) {
  const volatile u8 *page = gate_data_page;
  return (const volatile struct vdso_clock_data *)(page + VDSO_TIME_DATA_OFFSET);
}

inline long gate_call2(long nr, long a, long b) {
  long ret;
  __asm__ __volatile__("call __kernel_vsyscall" : "=a"(ret) : "0"(nr), "b"(a), "c"(b) : "memory");
  return ret;
}

// The counter read: a five-byte slot, RDTSC and padding by default, that
// boot patching turns into LFENCE; RDTSC or RDTSCP.
__attribute__((always_inline)) inline u64 gate_counter(void) {
  u32 lo, hi;
  __asm__ __volatile__(
      "661:\n\t.byte 0x0f, 0x31, 0x90, 0x90, 0x90\n662:\n"
      ".pushsection .altinstructions,\"a\"\n"
      "\t.long 661b - .\n\t.long 663f - .\n\t.word %c[lfence]\n\t.byte 662b - 661b\n\t.byte 664f - 663f\n"
      "\t.long 661b - .\n\t.long 665f - .\n\t.word %c[rdtscp]\n\t.byte 662b - 661b\n\t.byte 666f - 665f\n"
      ".popsection\n"
      ".pushsection .altinstr_replacement,\"ax\"\n"
      "663:\tlfence\n\trdtsc\n664:\n"
      "665:\trdtscp\n666:\n"
      ".popsection"
      : "=a"(lo), "=d"(hi)
      : [lfence] "i"(GATE_FEATURE_LFENCE_RDTSC), [rdtscp] "i"(GATE_FEATURE_RDTSCP)
      : "ecx", "memory");
  return ((u64)hi << 32) | lo;
}

inline void cpu_pause(void) { __asm__ __volatile__("pause" ::: "memory"); }

__attribute__((always_inline)) inline u32 seq_begin(const volatile struct vdso_clock_data *d) {
  u32 seq;
  while ((seq = d->seq) & 1) cpu_pause();
  __asm__ __volatile__("" ::: "memory");
  return seq;
}

__attribute__((always_inline)) inline bool seq_retry(const volatile struct vdso_clock_data *d, u32 seq) {
  __asm__ __volatile__("" ::: "memory");
  return d->seq != seq;
}

// Whole seconds moved out of ns one at a time (ns is normally below two
// seconds); the empty asm keeps the compiler from making it a division.
__attribute__((always_inline)) inline u32 seconds_out(u64 *ns) {
  u32 sec = 0;
  while (*ns >= NSEC_PER_SEC) {
    __asm__("" : "+rm"(*ns));
    *ns -= NSEC_PER_SEC;
    sec++;
  }
  return sec;
}

// Clock `clock` from record d, under its sequence counter: a high-resolution
// clock adds the counter cycles since the last update (false when the
// counter cannot be read in user mode); a coarse one is copied as it is.
__attribute__((always_inline)) inline bool read_time(const volatile struct vdso_clock_data *d, int clock,
                                                     bool hres, u64 *sec, u64 *ns) {
  u32 seq;
  u64 cycles = 0, n;
  do {
    seq = seq_begin(d);
    if (hres) {
      if (d->counter_mode != 1) return false;
      cycles = gate_counter();
      if ((s64)cycles < 0) return false;
    }
    *sec = d->clock_base_time[clock].sec;
    n = d->clock_base_time[clock].ns;
    if (hres) {
      u64 last = d->last_cycles;
      if (cycles > last) n += ((cycles - last) & d->mask) * (u64)d->mult;
      n >>= d->shift;
    }
  } while (seq_retry(d, seq));
  *sec += seconds_out(&n);
  *ns = n;
  return true;
}

// 0 and the time, or -1 for the system call.
__attribute__((always_inline)) inline int read_clock(u32 clock, u64 *sec, u64 *ns) {
  if (clock > 15) return -1;
  const volatile struct vdso_clock_data *d = clock_data();
  u32 bit = 1u << clock;
  if (clock == CLOCK_MONOTONIC_RAW)
    d += VDSO_RECORD_RAW;
  else if (!(bit & (CLOCKS_HIGH_RES | CLOCKS_COARSE)))
    return -1;
  return read_time(d, (int)clock, !(bit & CLOCKS_COARSE), sec, ns) ? 0 : -1;
}

} // namespace

#define GATE_FN(name) __attribute__((visibility("hidden"), section(".text." #name))) long name

extern "C" {

GATE_FN(gate_gettimeofday)(struct gate_timeval *tv,
                                                                          struct gate_timezone *tz) {
  const volatile struct vdso_clock_data *d = clock_data();
  if (tv) {
    u64 sec, ns;
    if (!read_time(d, 0, true, &sec, &ns)) return gate_call2(GATE_NR_GETTIMEOFDAY, (long)tv, (long)tz);
    tv->tv_sec = (s32)sec;
    tv->tv_usec = (s32)((u32)ns / 1000u);
  }
  if (tz) {
    tz->tz_minuteswest = d->tz_minuteswest;
    tz->tz_dsttime = d->tz_dsttime;
  }
  return 0;
}

GATE_FN(gate_time)(s32 *t) {
  s32 sec = (s32)clock_data()->clock_base_time[0].sec;
  if (t) *t = sec;
  return sec;
}

GATE_FN(gate_clock_gettime)(long clock,
                                                                            struct gate_timespec32 *ts) {
  u64 sec, ns;
  if (read_clock((u32)clock, &sec, &ns)) return gate_call2(GATE_NR_CLOCK_GETTIME, clock, (long)ts);
  ts->tv_sec = (s32)sec;
  ts->tv_nsec = (s32)ns;
  return 0;
}

GATE_FN(gate_clock_gettime64)(long clock,
                                                                                struct gate_timespec64 *ts) {
  u64 sec, ns;
  if (read_clock((u32)clock, &sec, &ns)) return gate_call2(GATE_NR_CLOCK_GETTIME64, clock, (long)ts);
  ts->tv_sec = (s64)sec;
  ts->tv_nsec = (s64)ns;
  return 0;
}

GATE_FN(gate_clock_getres)(long clock,
                                                                          struct gate_timespec32 *res) {
  u32 c = (u32)clock, ns;
  if (c > 15) return gate_call2(GATE_NR_CLOCK_GETRES, clock, (long)res);
  if ((1u << c) & CLOCKS_HRES_GETRES)
    ns = clock_data()->resolution_ns;
  else if ((1u << c) & CLOCKS_COARSE)
    ns = LOW_RES_NSEC;
  else
    return gate_call2(GATE_NR_CLOCK_GETRES, clock, (long)res);
  if (res) {
    res->tv_sec = 0;
    res->tv_nsec = (s32)ns;
  }
  return 0;
}

} // extern "C"

// The exported names, each the size of its slot in the image's layout.
#define GATE_EXPORT(sym, impl, size)                                                     \
  __asm__(".globl " #sym "\n.type " #sym ", @function\n.set " #sym ", " #impl "\n.size " #sym \
          ", " #size "\n")
GATE_EXPORT(__vdso_gettimeofday, gate_gettimeofday, 393);
GATE_EXPORT(__vdso_time, gate_time, 43);
GATE_EXPORT(__vdso_clock_gettime, gate_clock_gettime, 420);
GATE_EXPORT(__vdso_clock_gettime64, gate_clock_gettime64, 452);
GATE_EXPORT(__vdso_clock_getres, gate_clock_getres, 118);
