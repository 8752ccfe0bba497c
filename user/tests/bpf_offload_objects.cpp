// Holds BPF objects bound to a network device for tools that inspect them:
// an XDP program "offl" (returns 2) loaded for the device whose index is the
// first argument, and a hash map "offmap" created on it with one element.
// Writes the program's and the map's ids (or the errors) as shell
// assignments to the file named by the second argument, and sleeps until
// it is killed.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { NR_BPF = 357 };
enum : long { MAP_CREATE = 0, MAP_UPDATE = 2, PROG_LOAD = 5, OBJ_INFO = 15 };

struct insn {
  uint8_t code;
  uint8_t regs;
  int16_t off;
  int32_t imm;
};
constexpr insn I(uint8_t code, uint8_t dst = 0, uint8_t src = 0, int16_t off = 0, int32_t imm = 0) {
  return {code, (uint8_t)(dst | src << 4), off, imm};
}

alignas(8) unsigned char rec[120];
void clear() {
  for (auto &b : rec) b = 0;
}
template <typename T> void put(unsigned int off, T v) { __builtin_memcpy(rec + off, &v, sizeof(v)); }
uint64_t addr(const void *p) { return (uint32_t)(unsigned long)p; }
long bpf(long cmd) { return sys::call(NR_BPF, cmd, (long)rec, sizeof(rec)); }

long id_of(long fd) {
  if (fd < 0) return fd;
  alignas(8) static uint32_t info[52];
  for (auto &w : info) w = 0;
  clear();
  put<uint32_t>(0, (uint32_t)fd);
  put<uint32_t>(4, sizeof(info));
  put<uint64_t>(8, addr(info));
  long err = bpf(OBJ_INFO);
  return err ? err : info[1];
}

void write_file(const char *path, const void *data, size_t n) {
  long f = sys::open(path, sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0644);
  if (f < 0) return;
  sys::write((int)f, data, n);
  sys::close((int)f);
}

}  // namespace

extern "C" int main(int argc, char **argv) {
  if (argc < 3) return 2;
  uint32_t ifindex = (uint32_t)sys::parse_long(argv[1]);
  struct { unsigned long cur, max; } unlimited = {~0ul, ~0ul};
  sys::call(75, 8, (long)&unlimited);  // no locked-memory limit
  clear();
  put<uint32_t>(0, 1);  // hash
  put<uint32_t>(4, 4);
  put<uint32_t>(8, 8);
  put<uint32_t>(12, 4);
  __builtin_memcpy(rec + 28, "offmap", 6);
  put<uint32_t>(44, ifindex);
  long map = bpf(MAP_CREATE);
  if (map >= 0) {
    uint32_t key = 1;
    uint64_t value = 42;
    clear();
    put<uint32_t>(0, (uint32_t)map);
    put<uint64_t>(8, addr(&key));
    put<uint64_t>(16, addr(&value));
    bpf(MAP_UPDATE);
  }
  const insn ret2[] = {I(0xb7, 0, 0, 0, 2), I(0x95)};
  clear();
  put<uint32_t>(0, 6);  // XDP
  put<uint32_t>(4, 2);
  put<uint64_t>(8, addr(ret2));
  __builtin_memcpy(rec + 48, "offl", 4);
  put<uint32_t>(64, ifindex);
  long prog = bpf(PROG_LOAD);
  char text[96];
  int n = tap::format(text, sizeof(text), "PROG=%ld MAP=%ld\n", id_of(prog), id_of(map));
  write_file(argv[2], text, (size_t)n);  // last: its presence says everything is ready
  for (;;) {
    struct { long s, ns; } t = {60, 0};
    sys::call(sys::NR_NANOSLEEP, (long)&t, 0);
  }
}
