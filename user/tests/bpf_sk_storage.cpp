// Socket-local storage through raw bpf() calls: the creation rules, values
// stored and read by socket descriptor with the update flags, a control
// group's socket-creation program that creates a value on every new
// socket, clones of a listener that inherit the values of maps created
// with the clone flag (and only those), and values going with their socket.
#include "../lib/bpf.h"
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/tcp_lo.h"

namespace {

enum : long { MAP_CREATE = 0, MAP_LOOKUP = 1, MAP_UPDATE = 2, MAP_DELETE = 3, MAP_NEXT_KEY = 4, PROG_LOAD = 5,
              PROG_ATTACH = 8, PROG_DETACH = 9, BTF_LOAD = 18 };
enum : long { ENOENT = -2, E2BIG = -7, EEXIST = -17, EINVAL = -22, ENOTSOCK = -88, ENOTSUPP = -524 };
constexpr uint32_t SK_STORAGE = 24, NO_PREALLOC = 0x1, CLONE = 0x200, CG_SOCK = 9, SOCK_CREATE = 2;
constexpr uint8_t MOV64_X = 0xbf, MOV64_K = 0xb7, ST_W = 0x62, JNE_K = 0x55, CALL = 0x85, EXIT = 0x95, LDDW = 0x18;
constexpr uint16_t PORT = 7795;

// A type description with an int (id 1): the key and value type of the maps.
long btf_fd() {
  alignas(4) static unsigned char blob[24 + 16 + 5];
  const uint32_t hdr[6] = {0x0001eb9f, 24, 0, 16, 16, 5};
  const uint32_t types[4] = {1, 1u << 24, 4, 32};
  __builtin_memcpy(blob, hdr, sizeof(hdr));
  __builtin_memcpy(blob + 24, types, sizeof(types));
  __builtin_memcpy(blob + 24 + 16, "\0int", 5);
  clear();
  put<uint64_t>(0, addr(blob));
  put<uint32_t>(16, sizeof(blob));
  return bpf(BTF_LOAD);
}

long create(uint32_t flags, uint32_t max = 0, uint32_t vsize = 4, bool with_btf = true) {
  static long btf = btf_fd();
  clear();
  put<uint32_t>(0, SK_STORAGE);
  put<uint32_t>(4, 4);
  put<uint32_t>(8, vsize);
  put<uint32_t>(12, max);
  put<uint32_t>(16, flags);
  if (with_btf) {
    put<uint32_t>(48, (uint32_t)btf);
    put<uint32_t>(52, 1);
    put<uint32_t>(56, 1);
  }
  return bpf(MAP_CREATE);
}

long elem(long cmd, long fd, int key, void *value, uint64_t flags = 0) { return map_elem(cmd, fd, &key, value, flags); }
long store(long map, int sock, uint32_t v, uint64_t flags = 0) { return elem(MAP_UPDATE, map, sock, &v, flags); }
long read(long map, int sock) {
  uint32_t v = 0;
  long r = elem(MAP_LOOKUP, map, sock, &v);
  return r ? r : (long)v;
}

int udp() { return (int)sys::call(tcp_lo::nr::SOCKET, 2, 2, 0); }

void creation_rules() {
  TAP_EXPECT_EQ(create(NO_PREALLOC, 0, 4, false), EINVAL);  // the types must be described
  TAP_EXPECT_EQ(create(0), EINVAL);
  TAP_EXPECT_EQ(create(NO_PREALLOC, 1), EINVAL);
  TAP_EXPECT_EQ(create(NO_PREALLOC | 0x40), EINVAL);
  TAP_EXPECT_EQ(create(NO_PREALLOC, 0, 65408), E2BIG);
  long fd = create(NO_PREALLOC | CLONE);
  TAP_EXPECT_GT(fd, 0);
  sys::close((int)fd);
}

void values_by_descriptor() {
  long map = create(NO_PREALLOC);
  int s = udp();
  TAP_EXPECT_EQ(read(map, s), ENOENT);
  TAP_EXPECT_EQ(store(map, s, 7, 2), ENOENT);  // UPDATE_EXIST with no value yet
  TAP_EXPECT_EQ(store(map, s, 7), 0);
  TAP_EXPECT_EQ(read(map, s), 7);
  TAP_EXPECT_EQ(store(map, s, 8, 1), EEXIST);
  TAP_EXPECT_EQ(store(map, s, 9, 2), 0);
  TAP_EXPECT_EQ(read(map, s), 9);
  TAP_EXPECT_EQ(store(map, s, 9, 3), EINVAL);
  TAP_EXPECT_EQ(store(map, s, 9, 4), EINVAL);  // UPDATE_LOCK on a value without a lock
  uint32_t next = 0;
  TAP_EXPECT_EQ(elem(MAP_NEXT_KEY, map, s, &next), ENOTSUPP);
  TAP_EXPECT_EQ(read(map, (int)map), ENOTSOCK);
  // A second map keeps its own value on the same socket.
  long other = create(NO_PREALLOC);
  TAP_EXPECT_EQ(store(other, s, 100), 0);
  TAP_EXPECT_EQ(read(other, s), 100);
  TAP_EXPECT_EQ(read(map, s), 9);
  TAP_EXPECT_EQ(elem(MAP_DELETE, map, s, nullptr), 0);
  TAP_EXPECT_EQ(elem(MAP_DELETE, map, s, nullptr), ENOENT);
  TAP_EXPECT_EQ(read(other, s), 100);
  // Seventeen maps share the sixteen cache slots; each still finds its own value.
  long many[17];
  for (int i = 0; i < 17; i++) {
    many[i] = create(NO_PREALLOC);
    TAP_EXPECT_EQ(store(many[i], s, 1000 + i), 0);
  }
  for (int i = 0; i < 17; i++) TAP_EXPECT_EQ(read(many[i], s), 1000 + i);
  for (long m : many) sys::close((int)m);
  sys::close(s);
  sys::close((int)map);
  sys::close((int)other);
}

// Every socket created in the group gets the value 0x5eed from the program.
void created_by_program() {
  sys::mount_fresh("cgroup2", "/cg", 0755);
  long cg = sys::open("/cg", sys::O_RDONLY);
  TAP_EXPECT_GT(cg, 0);
  long map = create(NO_PREALLOC);
  const insn prog[] = {
      I(MOV64_X, 6, 1),
      I(LDDW, 1, 1, 0, (int32_t)map),
      I(0),
      I(MOV64_X, 2, 6),
      I(MOV64_K, 3, 0, 0, 0),
      I(MOV64_K, 4, 0, 0, 1),  // create
      I(CALL, 0, 0, 0, 107),
      I(JNE_K, 0, 0, 2, 0),
      I(MOV64_K, 0, 0, 0, 1),
      I(EXIT),
      I(ST_W, 0, 0, 0, 0x5eed),
      I(MOV64_K, 0, 0, 0, 1),
      I(EXIT),
  };
  prog_record(CG_SOCK, prog, sizeof(prog) / sizeof(prog[0]));
  put<uint32_t>(68, SOCK_CREATE);
  long p = bpf(PROG_LOAD);
  TAP_EXPECT_GT(p, 0);
  clear();
  put<uint32_t>(0, (uint32_t)cg);
  put<uint32_t>(4, (uint32_t)p);
  put<uint32_t>(8, SOCK_CREATE);
  TAP_EXPECT_EQ(bpf(PROG_ATTACH), 0);
  int s = udp(), t = tcp_lo::tcp();
  TAP_EXPECT_EQ(read(map, s), 0x5eed);
  TAP_EXPECT_EQ(read(map, t), 0x5eed);
  clear();
  put<uint32_t>(0, (uint32_t)cg);
  put<uint32_t>(4, (uint32_t)p);
  put<uint32_t>(8, SOCK_CREATE);
  TAP_EXPECT_EQ(bpf(PROG_DETACH), 0);
  int u = udp();
  TAP_EXPECT_EQ(read(map, u), ENOENT);
  sys::close(s);
  sys::close(t);
  sys::close(u);
  sys::close((int)p);
  sys::close((int)map);
  sys::close((int)cg);
}

void clones_inherit_flagged_values() {
  sock::lo_up();
  long kept = create(NO_PREALLOC | CLONE), plain = create(NO_PREALLOC);
  int l = tcp_lo::listener(PORT);
  TAP_EXPECT_GE(l, 0);
  TAP_EXPECT_EQ(store(kept, l, 41), 0);
  TAP_EXPECT_EQ(store(plain, l, 42), 0);
  int c = tcp_lo::tcp();
  TAP_EXPECT_EQ(tcp_lo::connect_to(c, PORT), 0);
  int a = (int)sys::call(tcp_lo::nr::ACCEPT4, l, 0, 0, 0);
  TAP_EXPECT_GE(a, 0);
  TAP_EXPECT_EQ(read(kept, a), 41);
  TAP_EXPECT_EQ(read(plain, a), ENOENT);
  TAP_EXPECT_EQ(read(kept, c), ENOENT);  // the connecting side is no clone
  // The clone's value is its own.
  TAP_EXPECT_EQ(store(kept, a, 43), 0);
  TAP_EXPECT_EQ(read(kept, l), 41);
  sys::close(a);
  sys::close(c);
  sys::close(l);
  sys::close((int)kept);
  sys::close((int)plain);
}

const tap::test_case cases[] = {
    {"creation_rules", creation_rules},
    {"values_by_descriptor", values_by_descriptor},
    {"created_by_program", created_by_program},
    {"clones_inherit_flagged_values", clones_inherit_flagged_values},
};

}  // namespace

extern "C" int main() {
  no_memlock_limit();
  tap::run("bpf_sk_storage", cases, sizeof(cases) / sizeof(cases[0]));
}
