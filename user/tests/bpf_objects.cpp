// Holds BPF objects for tools that inspect them: a type description of
// "struct pair {int a; int b;}", an array map "pairs" of two such values
// typed by it, an XDP program "ret2" (returns 2), and a classifier "grow"
// that grows its packet to 100 bytes.  Writes their ids as shell
// assignments to the file named by its argument (then a 64-byte packet
// beside it, as FILE.pkt) and sleeps until it is killed.
#include "../lib/bpf.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { MAP_CREATE = 0, MAP_UPDATE = 2, PROG_LOAD = 5, BTF_LOAD = 18 };

const char strings[] = "\0int\0pair\0a\0b";
alignas(4) unsigned char blob[24 + 52 + sizeof(strings)];

long load_btf() {
  // [1] int; [2] struct pair {int a; int b;}
  const uint32_t types[13] = {1, 1u << 24, 4, 1u << 24 | 32, 5, 4u << 24 | 2, 8, 10, 1, 0, 12, 1, 32};
  const uint32_t hdr[6] = {0x0001eb9f, 24, 0, sizeof(types), sizeof(types), sizeof(strings)};
  __builtin_memcpy(blob, hdr, sizeof(hdr));
  __builtin_memcpy(blob + 24, types, sizeof(types));
  __builtin_memcpy(blob + 24 + sizeof(types), strings, sizeof(strings));
  clear();
  put<uint64_t>(0, addr(blob));
  put<uint32_t>(16, sizeof(blob));
  return bpf(BTF_LOAD);
}

long load(const insn *p, uint32_t n, uint32_t type, const char *name) {
  clear();
  put<uint32_t>(0, type);
  put<uint32_t>(4, n);
  put<uint64_t>(8, addr(p));
  for (int i = 0; name[i] && i < 15; i++) rec[48 + i] = (unsigned char)name[i];
  return bpf(PROG_LOAD);
}

uint32_t id_of(long fd) {
  alignas(8) static uint32_t info[52];
  for (auto &w : info) w = 0;
  if (obj_info(fd, info, sizeof(info))) return 0;
  return info[1];
}
uint32_t btf_id_of(long fd) {
  alignas(8) static uint32_t info[4];
  for (auto &w : info) w = 0;
  if (obj_info(fd, info, sizeof(info))) return 0;
  return info[3];
}

}  // namespace

extern "C" int main(int argc, char **argv) {
  if (argc < 2) return 2;
  no_memlock_limit();
  long btf = load_btf();
  clear();
  put<uint32_t>(0, 2);   // array
  put<uint32_t>(4, 4);
  put<uint32_t>(8, 8);
  put<uint32_t>(12, 2);
  __builtin_memcpy(rec + 28, "pairs", 5);
  put<uint32_t>(48, (uint32_t)btf);
  put<uint32_t>(52, 1);
  put<uint32_t>(56, 2);
  long map = bpf(MAP_CREATE);
  for (uint32_t k = 0; k < 2; k++) {
    int32_t value[2] = {(int32_t)(2 * k + 1), (int32_t)(2 * k + 2)};
    clear();
    put<uint32_t>(0, (uint32_t)map);
    put<uint64_t>(8, addr(&k));
    put<uint64_t>(16, addr(value));
    bpf(MAP_UPDATE);
  }
  const insn ret2[] = {I(0xb7, 0, 0, 0, 2), I(0x95)};
  const insn grow[] = {I(0xb7, 2, 0, 0, 100), I(0xb7, 3, 0, 0, 0), I(0x85, 0, 0, 0, 38), I(0xb7, 0, 0, 0, 0),
                       I(0x95)};
  long xdp = load(ret2, 2, 6, "ret2"), cls = load(grow, 5, 3, "grow");
  char text[160];
  int n = tap::format(text, sizeof(text), "BTF=%lu MAP=%lu XDP=%lu GROW=%lu\n", (unsigned long)btf_id_of(btf),
                      (unsigned long)id_of(map), (unsigned long)id_of(xdp), (unsigned long)id_of(cls));
  char pkt_path[128];
  int p = tap::format(pkt_path, sizeof(pkt_path), "%s.pkt", argv[1]);
  (void)p;
  unsigned char pkt[64] = {};
  for (int i = 0; i < 64; i++) pkt[i] = (unsigned char)i;
  pkt[12] = 0x08;
  pkt[13] = 0x00;
  write_file(pkt_path, pkt, sizeof(pkt));
  write_file(argv[1], text, (size_t)n);  // last: its presence says everything is ready
  hold_forever();
}
