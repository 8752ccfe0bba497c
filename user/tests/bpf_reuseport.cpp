// The reuse-port socket array: the store rules (group membership, socket
// kinds, one array per socket), the cookie lookup, the slot emptied when a
// stored socket closes, and a two-socket SO_REUSEPORT group of UDP sockets
// whose port-reuse program steers every datagram to the socket stored
// under the key it names.
#include "../lib/bpf.h"
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { NR_SOCKET = 359, NR_SETSOCKOPT = 366 };
enum : long { MAP_CREATE = 0, MAP_LOOKUP = 1, MAP_UPDATE = 2, MAP_DELETE = 3, PROG_LOAD = 5 };
enum : long { ENOENT = -2, EAGAIN = -11, EBUSY = -16, EEXIST = -17, EINVAL = -22, ENOSPC = -28, ENOTSUPP = -524 };
constexpr uint32_t REUSEPORT_ARRAY = 20, SK_REUSEPORT = 21;
constexpr long SOL_SOCKET = 1, SO_ATTACH_REUSEPORT_EBPF = 52;
constexpr uint8_t MOV64_K = 0xb7, MOV64_X = 0xbf, ADD64_K = 0x07, ST_W = 0x62, CALL = 0x85, EXIT = 0x95, LDDW = 0x18;
constexpr uint16_t PORT = 7790, LONE_PORT = 7791;

long create(uint32_t vsize, uint32_t max) { return map_create(REUSEPORT_ARRAY, 4, vsize, max); }
long store(long map, uint32_t key, uint64_t sock_fd, uint64_t flags = 0) {
  return map_elem(MAP_UPDATE, map, &key, &sock_fd, flags);
}
long cookie(long map, uint32_t key, uint64_t *out) { return map_elem(MAP_LOOKUP, map, &key, out); }

// Selects the socket stored under `key`, then passes the datagram.
long load_steer(long map, uint32_t key) {
  const insn prog[] = {
      I(ST_W, 10, 0, -4, (int32_t)key),
      I(LDDW, 2, 1, 0, (int32_t)map),
      I(0),
      I(MOV64_X, 3, 10),
      I(ADD64_K, 3, 0, 0, -4),
      I(MOV64_K, 4, 0, 0, 0),
      I(CALL, 0, 0, 0, 82),
      I(MOV64_K, 0, 0, 0, 1),
      I(EXIT),
  };
  return prog_load(SK_REUSEPORT, prog, sizeof(prog) / sizeof(prog[0]));
}

void store_rules() {
  sock::lo_up();
  TAP_EXPECT_EQ(create(2, 4), EINVAL);
  TAP_EXPECT_EQ(map_create(REUSEPORT_ARRAY, 4, 8, 2, 0x180), EINVAL);  // programs read-only and write-only
  long small = create(4, 2), map = create(8, 2), other = create(8, 2);
  TAP_EXPECT_GT(small, 0);
  TAP_EXPECT_GT(map, 0);
  int lone = sock::udp_on_lo(LONE_PORT, false);
  TAP_EXPECT_GE(lone, 0);
  TAP_EXPECT_EQ(store(map, 0, (uint64_t)lone), EINVAL);  // in no port-reuse group
  int unix_fd = (int)sys::call(NR_SOCKET, 1, 2, 0);
  TAP_EXPECT_EQ(store(map, 0, (uint64_t)unix_fd), ENOTSUPP);
  int a = sock::udp_on_lo(PORT, true);
  TAP_EXPECT_GE(a, 0);
  TAP_EXPECT_EQ(store(map, 2, (uint64_t)a), -7);  // past the end
  TAP_EXPECT_EQ(store(map, 0, (uint64_t)a, 2), ENOENT);  // UPDATE_EXIST on an empty slot
  TAP_EXPECT_EQ(store(map, 0, 0x80000000ull), EINVAL);
  TAP_EXPECT_EQ(store(map, 0, (uint64_t)a), 0);
  TAP_EXPECT_EQ(store(map, 1, (uint64_t)a), EBUSY);    // already stored
  TAP_EXPECT_EQ(store(other, 0, (uint64_t)a), EBUSY);  // in another array too
  TAP_EXPECT_EQ(store(map, 0, (uint64_t)a, 1), EEXIST);
  uint64_t c = 0;
  TAP_EXPECT_EQ(cookie(map, 0, &c), 0);
  TAP_EXPECT_TRUE(c != 0);
  TAP_EXPECT_EQ(cookie(map, 1, &c), ENOENT);
  uint32_t v4 = 0;
  uint32_t key = 0;
  TAP_EXPECT_EQ(map_elem(MAP_LOOKUP, small, &key, &v4), ENOSPC);  // 4-byte values have no cookie
  // Deleting frees the socket for another array.
  TAP_EXPECT_EQ(map_elem(MAP_DELETE, map, &key, nullptr), 0);
  TAP_EXPECT_EQ(map_elem(MAP_DELETE, map, &key, nullptr), ENOENT);
  TAP_EXPECT_EQ(store(other, 0, (uint64_t)a), 0);
  // Closing a stored socket takes it out of its group and empties its slot.
  sys::close(a);
  TAP_EXPECT_EQ(cookie(other, 0, &c), ENOENT);
  sys::close(lone);
  sys::close(unix_fd);
  sys::close((int)small);
  sys::close((int)map);
  sys::close((int)other);
}

void steering() {
  sock::lo_up();
  long map = create(8, 2);
  int a = sock::udp_on_lo(PORT, true), b = sock::udp_on_lo(PORT, true), tx = (int)sys::call(NR_SOCKET, 2, 2, 0);
  TAP_EXPECT_GE(a, 0);
  TAP_EXPECT_GE(b, 0);
  TAP_EXPECT_EQ(store(map, 0, (uint64_t)a), 0);
  TAP_EXPECT_EQ(store(map, 1, (uint64_t)b), 0);
  const int socks[2] = {a, b};
  for (uint32_t key = 0; key < 2; key++) {
    long prog = load_steer(map, key);
    TAP_EXPECT_GT(prog, 0);
    int pfd = (int)prog;
    TAP_EXPECT_EQ(sys::call(NR_SETSOCKOPT, a, SOL_SOCKET, SO_ATTACH_REUSEPORT_EBPF, (long)&pfd, sizeof(pfd)), 0);
    // Eight datagrams of different source ports: every one reaches the socket the program names.
    for (int i = 0; i < 8; i++) {
      int src = (int)sys::call(NR_SOCKET, 2, 2, 0);
      TAP_EXPECT_EQ(sock::send_byte_lo(src, PORT, (char)('a' + i)), 1);
      sys::close(src);
      TAP_EXPECT_EQ(sock::recv_byte(socks[key], true), 'a' + i);
    }
    TAP_EXPECT_EQ(sock::recv_byte(socks[1 - key], false), EAGAIN);
    sys::close(pfd);
  }
  sys::close(tx);
  sys::close(a);
  sys::close(b);
  sys::close((int)map);
}

const tap::test_case cases[] = {
    {"store_rules", store_rules},
    {"steering", steering},
};

}  // namespace

extern "C" int main() {
  no_memlock_limit();
  tap::run("bpf_reuseport", cases, sizeof(cases) / sizeof(cases[0]));
}
