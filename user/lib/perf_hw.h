// Shared pieces of the hardware-counter tests: the event-open and control
// calls, an attribute record for a counting or sampling event, the ring's
// user page and record header, busy work, a sysfs file's exact contents and
// the count of samples in a mapped ring.
#pragma once

#include "perf_attr.h"
#include "sys.h"

namespace perf_hw {

enum : long { NR_PERF_EVENT_OPEN = 336, NR_IOCTL = 54, NR_MMAP2 = 192, NR_MUNMAP = 91 };

enum : unsigned long long { F_DISABLED = 1 };
enum : unsigned long long { S_IP = 1, S_TID = 2 };
enum : unsigned long { C_ENABLE = 0x2400, C_DISABLE = 0x2401 };
enum : unsigned { REC_SAMPLE = 9 };

struct user_page {
  unsigned char head[1024];
  unsigned long long write_pos, read_pos, data_offset, data_size;
};

struct header {
  unsigned type;
  unsigned short misc, size;
};

// A disabled event of the type and config; with a period it samples the ip and tid.
inline attr_rec hw_attr(unsigned type, unsigned long long config, unsigned long long period = 0) {
  attr_rec a = {};
  a.type = type;
  a.size = sizeof(a);
  a.config = config;
  a.sample_interval = period;
  a.sample_kinds = period ? S_IP | S_TID : 0;
  a.flags = F_DISABLED;
  return a;
}

inline long open_event(const attr_rec *a, long pid = 0, long cpu = -1) {
  return sys::call(NR_PERF_EVENT_OPEN, (long)a, pid, cpu, -1, 0);
}
inline long ioctl(long fd, unsigned long cmd) { return sys::call(NR_IOCTL, fd, (long)cmd, 0); }

// Busy work long enough for many ticks of the model's counting.
__attribute__((noinline)) inline void spin(long n) {
  for (long i = 0; i < n; i++) __asm__ __volatile__("" ::: "memory");
}

// Whether the file holds exactly `want`.
inline bool file_is(const char *path, const char *want) {
  char buf[64] = {};
  long fd = sys::open(path, 0);
  if (fd < 0) return false;
  long n = sys::read((int)fd, buf, sizeof(buf) - 1);
  sys::close((int)fd);
  if (n != (long)sys::strlen(want)) return false;
  for (long i = 0; i < n; i++)
    if (buf[i] != want[i]) return false;
  return true;
}

// The sample records of the ring mapped at base (data one page after the
// user page), walked up to its write position; *ok says whether every
// record read was well formed.
inline int ring_samples(long base, bool *ok) {
  const user_page *up = (const user_page *)base;
  unsigned long long head = __atomic_load_n(&up->write_pos, __ATOMIC_ACQUIRE), pos = 0;
  const unsigned char *data = (const unsigned char *)(base + 4096);
  int samples = 0;
  *ok = head <= up->data_size;
  while (*ok && pos < head) {
    const header *h = (const header *)(data + pos);
    *ok = h->size >= 8 && !(h->size & 7) && pos + h->size <= head;
    if (*ok && h->type == REC_SAMPLE) samples++;
    pos += h->size;
  }
  return samples;
}

// Seconds of the guest's monotonic clock: loops that wait for the model's
// ticks are bounded by it, as a loop counted in iterations ends before the
// model's ticks on a fast host.
inline long long guest_seconds() {
  struct {
    long long sec, nsec;
  } t;
  sys::call(403, 1, (long)&t);  // clock_gettime64(CLOCK_MONOTONIC)
  return t.sec;
}

// Spins (so that cycles count) until the ring mapped at base holds `want`
// samples or 20 s of the guest's clock have passed, and gives the count.
inline int spin_for_samples(long base, int want, bool *ok) {
  const long long t0 = guest_seconds();
  int n;
  while ((n = ring_samples(base, ok)) < want && *ok) {
    spin(2000000);
    if (guest_seconds() - t0 > 20) break;
  }
  return n;
}

// Spins until the enabled counting event fd reads non-zero (the model counts
// once a tick) or 20 s of the guest's clock have passed, and gives its count;
// *read_ok says whether every read gave its 8 bytes.
inline unsigned long long spin_for_count(long fd, bool *read_ok) {
  const long long t0 = guest_seconds();
  unsigned long long v = 0;
  *read_ok = true;
  while (!v && *read_ok) {
    spin(2000000);
    *read_ok = sys::read((int)fd, &v, 8) == 8;
    if (guest_seconds() - t0 > 20) break;
  }
  return v;
}

}  // namespace perf_hw
