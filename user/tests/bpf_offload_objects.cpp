// Holds BPF objects bound to a network device for tools that inspect them:
// an XDP program "offl" (returns 2) loaded for the device whose index is the
// first argument, and a hash map "offmap" created on it with one element.
// Writes the program's and the map's ids (or the errors) as shell
// assignments to the file named by the second argument, and sleeps until
// it is killed.
#include "../lib/bpf.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { MAP_CREATE = 0, MAP_UPDATE = 2, PROG_LOAD = 5 };

long id_of(long fd) {
  if (fd < 0) return fd;
  alignas(8) static uint32_t info[52];
  for (auto &w : info) w = 0;
  long err = obj_info(fd, info, sizeof(info));
  return err ? err : info[1];
}

}  // namespace

extern "C" int main(int argc, char **argv) {
  if (argc < 3) return 2;
  uint32_t ifindex = (uint32_t)sys::parse_long(argv[1]);
  no_memlock_limit();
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
  hold_forever();
}
