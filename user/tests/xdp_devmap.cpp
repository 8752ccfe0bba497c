// The device-map redirect rig's guest program: a device map whose slot 0
// holds eth1, and a generic-mode XDP program on eth0 (a link) that sends
// every IPv4 ICMP frame arriving on eth0 through the map, so the replies to
// a ping of the gateway leave on eth1 instead of reaching the stack.  The
// ping runs while the link is held; its exit status is printed.
#include "../lib/bpf.h"
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { MAP_CREATE = 0, MAP_LOOKUP = 1, MAP_UPDATE = 2, PROG_LOAD = 5, LINK_CREATE = 28 };
constexpr uint32_t DEVMAP = 14, DEVMAP_HASH = 25, XDP = 6, ATTACH_XDP = 37, XDP_FLAGS_SKB_MODE = 2;
constexpr uint8_t LDX_W = 0x61, LDX_B = 0x71, MOV64_X = 0xbf, MOV64_K = 0xb7, ADD64_K = 0x07, JGT_X = 0x2d,
                  JNE_K = 0x55, CALL = 0x85, EXIT = 0x95, LDDW = 0x18;

void say(const char *text) { sys::write(1, text, sys::strlen(text)); }

void say_value(const char *name, long v) {
  char line[96];
  tap::format(line, sizeof(line), "%s %ld\n", name, v);
  say(line);
}

long create(uint32_t type, uint32_t max) { return map_create(type, 4, 4, max); }

long load_redirect(long map) {
  const insn prog[] = {
      I(LDX_W, 2, 1, 0),             // data
      I(LDX_W, 3, 1, 4),             // data_end
      I(MOV64_X, 4, 2),
      I(ADD64_K, 4, 0, 0, 34),
      I(JGT_X, 4, 3, 12),            // shorter than Ethernet and IPv4 headers: pass
      I(LDX_B, 5, 2, 12),
      I(JNE_K, 5, 0, 10, 0x08),
      I(LDX_B, 5, 2, 13),
      I(JNE_K, 5, 0, 8, 0x00),
      I(LDX_B, 5, 2, 23),
      I(JNE_K, 5, 0, 6, 1),          // not ICMP: pass
      I(LDDW, 1, 1, 0, (int32_t)map),
      I(0),
      I(MOV64_K, 2, 0, 0, 0),
      I(MOV64_K, 3, 0, 0, 0),
      I(CALL, 0, 0, 0, 51),          // redirect through slot 0
      I(EXIT),
      I(MOV64_K, 0, 0, 0, 2),
      I(EXIT),
  };
  return prog_load(XDP, prog, sizeof(prog) / sizeof(prog[0]));
}

}  // namespace

extern "C" int main() {
  long eth0 = sock::ifindex_from_sysfs("eth0"), eth1 = sock::ifindex_from_sysfs("eth1");
  say_value("ifindexes", eth0 > 0 && eth1 > 0 ? 0 : -1);
  long map = create(DEVMAP, 4);
  say_value("devmap", map > 0 ? 0 : map);
  uint32_t key = 0, value = (uint32_t)eth1, back = 0;
  say_value("devmap-update", map_elem(MAP_UPDATE, map, &key, &value));
  long r = map_elem(MAP_LOOKUP, map, &key, &back);
  say_value("devmap-lookup", r ? r : (back == (uint32_t)eth1 ? 0 : -1));
  long hash = create(DEVMAP_HASH, 1);
  uint32_t k1 = 100, k2 = 200;
  say_value("devmap-hash-first", map_elem(MAP_UPDATE, hash, &k1, &value));
  say_value("devmap-hash-full", map_elem(MAP_UPDATE, hash, &k2, &value));
  say_value("devmap-hash-replace", map_elem(MAP_UPDATE, hash, &k1, &value));
  long prog = load_redirect(map);
  say_value("prog", prog > 0 ? 0 : prog);
  clear();
  put<uint32_t>(0, (uint32_t)prog);
  put<uint32_t>(4, (uint32_t)eth0);
  put<uint32_t>(8, ATTACH_XDP);
  put<uint32_t>(12, XDP_FLAGS_SKB_MODE);
  long link = bpf(LINK_CREATE);
  say_value("link", link > 0 ? 0 : link);
  long pid = sys::fork();
  if (pid == 0) {
    const char *argv[] = {"/bin/busybox", "ping", "-c", "3", "-W", "2", "10.0.2.2", nullptr};
    const char *envp[] = {nullptr};
    sys::execve(argv[0], argv, envp);
    sys::call(sys::NR_EXIT, 127);
  }
  int status = 0;
  sys::wait4(pid, &status, 0);
  say_value("ping-redirected", (status >> 8) & 0xff);
  return 0;
}
