// BPF map element calls from user space, each beside a same-boot baseline
// of the cheapest system call (getppid): array and hash lookups (a hash of
// 1000 keys, so chains are walked), LRU hash lookups and hash replacements.
// Then program runs: datagrams through a socket filter on a local pair, for
// three programs interpreted and compiled, beside the pair without a filter.
#include "../lib/bench.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using bench::measure;
using bench::run;

enum : long { NR_BPF = 357, NR_GETPPID = 64, MAP_CREATE = 0, MAP_LOOKUP = 1, MAP_UPDATE = 2, PROG_LOAD = 5 };
enum : long { NR_SOCKETPAIR = 360, NR_SETSOCKOPT = 366, NR_SENDTO = 369, NR_RECVFROM = 371 };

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

struct insn {
  uint8_t code, regs;
  int16_t off;
  int32_t imm;
};
constexpr insn I(uint8_t code, uint8_t dst = 0, uint8_t src = 0, int16_t off = 0, int32_t imm = 0) {
  return {code, (uint8_t)(dst | src << 4), off, imm};
}

long load(const insn *p, uint32_t n) {
  uint32_t rec[30] = {1, n, (uint32_t)(unsigned long)p};
  return sys::call(NR_BPF, PROG_LOAD, (long)rec, sizeof(rec));
}

bool set_jit(bool on) {
  long f = sys::open("/proc/sys/net/core/bpf_jit_enable", sys::O_WRONLY);
  bool ok = f >= 0 && sys::write((int)f, on ? "1" : "0", 1) == 1;
  sys::close((int)f);
  return ok;
}

// One datagram sent and received through the receiver's filter (if any).
run datagrams(long prog) {
  int fd[2] = {-1, -1};
  if (sys::call(NR_SOCKETPAIR, 1, 2, 0, (long)fd)) return {-1, 0};
  int v = (int)prog;
  if (prog >= 0 && sys::call(NR_SETSOCKOPT, fd[1], 1, 50, (long)&v, sizeof(v))) return {-1, 0};
  run r = measure([&] {
    char buf[64];
    return sys::call6(NR_SENDTO, fd[0], (long)"0123456789abcdef", 16, 0, 0, 0) == 16 &&
           sys::call6(NR_RECVFROM, fd[1], (long)buf, sizeof(buf), 0, 0, 0) == 16;
  });
  sys::close(fd[0]);
  sys::close(fd[1]);
  return r;
}

// The three programs: the smallest, a counter in an array map, and 1000
// instructions of 64-bit arithmetic; each keeps the whole datagram.
insn code[1100];
uint32_t program(int which, long map) {
  uint32_t n = 0;
  if (which == 1) {
    code[n++] = I(0x62, 10, 0, -4, 0);   // key 0 on the stack
    code[n++] = I(0xbf, 2, 10);
    code[n++] = I(0x07, 2, 0, 0, -4);
    code[n++] = I(0x18, 1, 1, 0, (int32_t)map);
    code[n++] = I(0);
    code[n++] = I(0x85, 0, 0, 0, 1);     // the lookup
    code[n++] = I(0x15, 0, 0, 3, 0);
    code[n++] = I(0x79, 1, 0, 0);
    code[n++] = I(0x07, 1, 0, 0, 1);
    code[n++] = I(0x7b, 0, 1, 0);
  } else if (which == 2) {
    code[n++] = I(0xb7, 1, 0, 0, 0x1234567);
    code[n++] = I(0xb7, 2, 0, 0, 0x7654321);
    for (int i = 0; i < 1000; i++) {
      static const uint8_t ops[4] = {0x0f, 0xaf, 0x2f, 0x67};  // add, xor, multiply (registers), shift left
      uint8_t op = ops[i % 4];
      code[n++] = op == 0x67 ? I(op, 1, 0, 0, 3) : I(op, (uint8_t)(1 + i % 2), (uint8_t)(2 - i % 2));
    }
  }
  code[n++] = I(0xb7, 0, 0, 0, 0xffff);
  code[n++] = I(0x95);
  return n;
}

void report_prog(const char *what, run interp, run jit, run base) {
  char buf[320];
  long i100 = (long)((long long)interp.rate() * 100 / (base.rate() ? base.rate() : 1));
  long j100 = (long)((long long)jit.rate() * 100 / (interp.rate() ? interp.rate() : 1));
  tap::format(buf, sizeof(buf),
              "# bench bpf: %s: interpreted %ld runs per second (%ld.%ld%ld of the unfiltered baseline %ld); "
              "compiled %ld per second; ratio compiled/interpreted %ld.%ld%ld\n",
              what, interp.rate(), i100 / 100, i100 / 10 % 10, i100 % 10, base.rate(), jit.rate(), j100 / 100,
              j100 / 10 % 10, j100 % 10);
  sys::write(1, buf, sys::strlen(buf));
}

bool program_runs() {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  long map = create(2, 1);
  run base = datagrams(-1);
  if (map < 0 || base.count <= 0) return false;
  static const char *const names[3] = {"return only", "array-map counter", "1000 arithmetic instructions"};
  for (int which = 0; which < 3; which++) {
    run r[2];
    for (int jit = 0; jit < 2; jit++) {
      if (!set_jit(jit)) return false;
      long prog = load(code, program(which, map));
      if (prog < 0) return false;
      r[jit] = datagrams(prog);
      sys::close((int)prog);
      if (r[jit].count <= 0) return false;
    }
    report_prog(names[which], r[0], r[1], base);
  }
  return set_jit(false);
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
  ok = ok && program_runs();
  tap::run_single("bench_bpf.element_calls", ok);
}
