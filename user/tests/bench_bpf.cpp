// BPF map element calls from user space, each beside a same-boot baseline
// of the cheapest system call (getppid): array and hash lookups (a hash of
// 1000 keys, so chains are walked), LRU hash lookups and hash replacements.
#include "../lib/bench.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using bench::measure;
using bench::run;

enum : long { NR_BPF = 357, NR_GETPPID = 64, MAP_CREATE = 0, MAP_LOOKUP = 1, MAP_UPDATE = 2 };

struct elem_rec {
  uint32_t fd, pad;
  uint64_t key, value, flags;
};

long create(uint32_t type, uint32_t max) {
  uint32_t rec[30] = {type, 4, 8, max};
  return sys::call(NR_BPF, MAP_CREATE, (long)rec, sizeof(rec));
}

long elem(long cmd, long fd, uint32_t *key, uint64_t *value) {
  elem_rec r = {(uint32_t)fd, 0, (uint32_t)(unsigned long)key, (uint32_t)(unsigned long)value, 0};
  return sys::call(NR_BPF, cmd, (long)&r, sizeof(r));
}

// A map of `room` entries holding keys 0 to 999.
long filled(uint32_t type, uint32_t room) {
  long fd = create(type, room);
  for (uint32_t k = 0; k < 1000 && fd > 0; k++) {
    uint64_t v = k;
    if (elem(MAP_UPDATE, fd, &k, &v)) return -1;
  }
  return fd;
}

run lookups(long fd, uint32_t keys) {
  uint32_t k = 0;
  return measure([&] {
    uint64_t v;
    k = (k + 1) % keys;
    return elem(MAP_LOOKUP, fd, &k, &v) == 0 && v == k;
  });
}

void report(const char *what, run r, run base) {
  char buf[256];
  long ratio100 = (long)((long long)r.rate() * 100 / (base.rate() ? base.rate() : 1));
  tap::format(buf, sizeof(buf), "# bench bpf: %s: %ld calls per second; baseline getppid: %ld per second; ratio %ld.%ld%ld\n",
              what, r.rate(), base.rate(), ratio100 / 100, ratio100 / 10 % 10, ratio100 % 10);
  sys::write(1, buf, sys::strlen(buf));
}

}  // namespace

extern "C" int main() {
  struct { unsigned long cur, max; } unlimited = {~0ul, ~0ul};
  sys::call(75, 8, (long)&unlimited);  // the maps' charge stays under the locked-memory limit
  run base = measure([] { return sys::call(NR_GETPPID) >= 0; });
  // The LRU map has room to spare: its refills evict once fewer than 128 elements are free.
  long array = filled(2, 1000), hash = filled(1, 1000), lru = filled(9, 2048);
  bool ok = base.count > 0 && array > 0 && hash > 0 && lru > 0;
  if (ok) {
    run a = lookups(array, 1000), h = lookups(hash, 1000), l = lookups(lru, 1000);
    uint32_t k = 0;
    run u = measure([&] {
      uint64_t v = k;
      k = (k + 1) % 1000;
      return elem(MAP_UPDATE, hash, &k, &v) == 0;
    });
    ok = a.count > 0 && h.count > 0 && l.count > 0 && u.count > 0;
    if (ok) {
      report("array lookup", a, base);
      report("hash lookup (1000 keys)", h, base);
      report("LRU hash lookup (1000 keys)", l, base);
      report("hash replace (1000 keys)", u, base);
    }
  }
  tap::run_single("bench_bpf.element_calls", ok);
}
