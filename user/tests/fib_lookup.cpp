// The route-lookup rig's guest program: runs an XDP program once (a test
// run) that asks bpf_fib_lookup where a packet from eth0 to the given
// address would go, and prints the result code, and for a forwarded one the
// egress interface and the neighbour's MAC address.
//   fib_lookup FAMILY ADDRESS   (family 2 with a dotted IPv4 address, 10 with 2001:db8::1, or another number)
#include "../lib/bpf.h"
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { MAP_CREATE = 0, MAP_LOOKUP = 1, PROG_LOAD = 5, TEST_RUN = 10 };
constexpr uint8_t MOV64_X = 0xbf, MOV64_K = 0xb7, ADD64_K = 0x07, ST_B = 0x72, ST_W = 0x62, ST_DW = 0x7a,
                  LDX_DW = 0x79, STX_DW = 0x7b, JEQ_K = 0x15, CALL = 0x85, EXIT = 0x95, LDDW = 0x18;

void say(const char *text) { sys::write(1, text, sys::strlen(text)); }

long number(const char *s) {
  long v = 0;
  for (; *s >= '0' && *s <= '9'; s++) v = v * 10 + (*s - '0');
  return v;
}

// A dotted IPv4 address as the 32-bit word whose bytes in memory are the address (network order).
int32_t ipv4(const char *s) {
  uint32_t bytes[4] = {};
  for (int i = 0; i < 4; i++) {
    bytes[i] = (uint32_t)number(s);
    while (*s >= '0' && *s <= '9') s++;
    if (*s == '.') s++;
  }
  return (int32_t)(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24);
}

struct program {
  insn code[64];
  uint32_t n = 0;
  void add(insn i) { code[n++] = i; }
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  if (argc < 3) return 2;
  long family = number(argv[1]);
  long eth0 = sock::ifindex_from_sysfs("eth0");
  clear();
  put<uint32_t>(0, 2);  // an array holding the rewritten query
  put<uint32_t>(4, 4);
  put<uint32_t>(8, 64);
  put<uint32_t>(12, 1);
  long map = bpf(MAP_CREATE);
  program p;
  p.add(I(MOV64_X, 6, 1));
  for (int off = -64; off < 0; off += 8) p.add(I(ST_DW, 10, 0, (int16_t)off, 0));
  p.add(I(ST_B, 10, 0, -64, (int32_t)family));
  p.add(I(ST_W, 10, 0, -64 + 8, (int32_t)eth0));
  if (family == 10) {
    p.add(I(ST_W, 10, 0, -64 + 32, (int32_t)0xb80d0120));  // 2001:db8::1
    p.add(I(ST_W, 10, 0, -64 + 44, (int32_t)0x01000000));
  } else {
    p.add(I(ST_W, 10, 0, -64 + 32, ipv4(argv[2])));
  }
  p.add(I(MOV64_X, 1, 6));
  p.add(I(MOV64_X, 2, 10));
  p.add(I(ADD64_K, 2, 0, 0, -64));
  p.add(I(MOV64_K, 3, 0, 0, 64));
  p.add(I(MOV64_K, 4, 0, 0, 0));
  p.add(I(CALL, 0, 0, 0, 69));
  p.add(I(MOV64_X, 7, 0));
  p.add(I(ST_W, 10, 0, -68, 0));
  p.add(I(LDDW, 1, 1, 0, (int32_t)map));
  p.add(I(0));
  p.add(I(MOV64_X, 2, 10));
  p.add(I(ADD64_K, 2, 0, 0, -68));
  p.add(I(CALL, 0, 0, 0, 1));
  p.add(I(JEQ_K, 0, 0, 16, 0));
  for (int i = 0; i < 8; i++) {
    p.add(I(LDX_DW, 1, 10, (int16_t)(-64 + 8 * i)));
    p.add(I(STX_DW, 0, 1, (int16_t)(8 * i)));
  }
  p.add(I(MOV64_X, 0, 7));
  p.add(I(EXIT));
  long prog = prog_load(6, p.code, p.n);  // XDP
  int32_t result = (int32_t)run_on_zero_packet(prog);
  char line[128];
  tap::format(line, sizeof(line), "fib %d\n", result);
  say(line);
  if (result == 0) {
    uint8_t q[64] = {};
    uint32_t key = 0;
    clear();
    put<uint32_t>(0, (uint32_t)map);
    put<uint64_t>(8, addr(&key));
    put<uint64_t>(16, addr(q));
    bpf(MAP_LOOKUP);
    uint32_t out_if = (uint32_t)(q[8] | q[9] << 8 | q[10] << 16 | q[11] << 24);
    char mac[18];
    for (int i = 0; i < 6; i++) {
      mac[3 * i] = "0123456789abcdef"[q[52 + 6 + i] >> 4];
      mac[3 * i + 1] = "0123456789abcdef"[q[52 + 6 + i] & 15];
      mac[3 * i + 2] = i < 5 ? ':' : 0;
    }
    tap::format(line, sizeof(line), "fib-out %s mac %s\n", out_if == (uint32_t)eth0 ? "eth0" : "other", mac);
    say(line);
  }
  return 0;
}
