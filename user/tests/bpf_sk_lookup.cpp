// A socket-lookup program through raw bpf() calls: loaded with its
// context checks, linked to the task's network namespace, it refuses UDP
// datagrams for one local port while others pass; the query counts it and
// closing the link lets the port receive again.  Test runs describe a
// lookup by the context alone.
#include "../lib/sock.h"
#include "../lib/bpf.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { NR_SETRLIMIT = 75, NR_SOCKET = 359 };
enum : long { PROG_LOAD = 5, PROG_ATTACH = 8, PROG_DETACH = 9, TEST_RUN = 10, PROG_QUERY = 16, LINK_CREATE = 28 };
enum : long { EAGAIN = -11, EINVAL = -22, EACCES = -13, ERANGE = -34, EAFNOSUPPORT = -97 };
constexpr uint32_t SK_LOOKUP = 30, ATTACH_SK_LOOKUP = 36;
constexpr uint16_t REFUSED_PORT = 7777, OPEN_PORT = 7778;

constexpr uint8_t LDX_W = 0x61, MOV64_K = 0xb7, JEQ_K = 0x15, JNE_K = 0x55, EXIT = 0x95;


long load(const insn *p, uint32_t n, uint32_t attach) {
  prog_record(SK_LOOKUP, p, n);
  put<uint32_t>(68, attach);
  return bpf(PROG_LOAD);
}

// Drops lookups for the refused port, passes the rest.
const insn refuse_port[] = {
    I(LDX_W, 2, 1, 60),  // own_port, host order
    I(MOV64_K, 0, 0, 0, 1),
    I(JNE_K, 2, 0, 1, REFUSED_PORT),
    I(MOV64_K, 0, 0, 0, 0),
    I(EXIT),
};

void context_checks() {
  const insn write_ctx[] = {I(MOV64_K, 2, 0, 0, 1), {0x63, 1 | 2 << 4, 60, 0}, I(MOV64_K, 0, 0, 0, 1), I(EXIT)};
  TAP_EXPECT_EQ(load(write_ctx, 4, ATTACH_SK_LOOKUP), (long)EACCES);  // the context is read-only
  const insn gap[] = {I(LDX_W, 2, 1, 4), I(MOV64_K, 0, 0, 0, 1), I(EXIT)};
  TAP_EXPECT_EQ(load(gap, 3, ATTACH_SK_LOOKUP), (long)EACCES);  // bytes 4-7 are refused
  long fd = load(refuse_port, 5, ATTACH_SK_LOOKUP);
  TAP_EXPECT_GE(fd, 0L);
  if (fd >= 0) sys::close((int)fd);
}

void refused_port() {
  sock::lo_up();
  int refused = sock::udp_on_lo(REFUSED_PORT), open = sock::udp_on_lo(OPEN_PORT);
  int tx = (int)sys::call(NR_SOCKET, 2, 2, 0);
  TAP_EXPECT_GE(refused, 0);
  TAP_EXPECT_GE(open, 0);
  long prog = load(refuse_port, 5, ATTACH_SK_LOOKUP);
  TAP_EXPECT_GE(prog, 0L);
  long netns = sys::open("/proc/self/ns/net", sys::O_RDONLY);
  TAP_EXPECT_GE(netns, 0L);
  clear();
  put<uint32_t>(0, (uint32_t)prog);
  put<uint32_t>(4, (uint32_t)netns);
  put<uint32_t>(8, ATTACH_SK_LOOKUP);
  long link = bpf(LINK_CREATE);
  TAP_EXPECT_GE(link, 0L);

  clear();
  put<uint32_t>(0, (uint32_t)netns);
  put<uint32_t>(4, ATTACH_SK_LOOKUP);
  TAP_EXPECT_EQ(bpf(PROG_QUERY), 0L);
  TAP_EXPECT_EQ(get<uint32_t>(24), 1u);

  // Socket lookup has no direct attachment: attach and detach refuse it
  // whether or not a link is in place.
  auto direct = [&](long cmd) {
    clear();
    put<uint32_t>(4, (uint32_t)prog);
    put<uint32_t>(8, ATTACH_SK_LOOKUP);
    return bpf(cmd);
  };
  TAP_EXPECT_EQ(direct(PROG_ATTACH), (long)EINVAL);
  TAP_EXPECT_EQ(direct(PROG_DETACH), (long)EINVAL);

  // The refused datagram goes first; once the open port's has arrived the
  // refused one has been looked up too.
  TAP_EXPECT_EQ(sock::send_byte_lo(tx, REFUSED_PORT, 'r'), 1L);
  TAP_EXPECT_EQ(sock::send_byte_lo(tx, OPEN_PORT, 'o'), 1L);
  TAP_EXPECT_EQ(sock::recv_byte(open, true), (long)'o');
  TAP_EXPECT_EQ(sock::recv_byte(refused, false), (long)EAGAIN);

  // Without the link the port receives again.
  sys::close((int)link);
  long gone = -1;
  for (int i = 0; i < 200 && gone; i++) {  // the link goes when its file is released
    TAP_EXPECT_EQ(sock::send_byte_lo(tx, OPEN_PORT, 'p'), 1L);
    sock::recv_byte(open, true);
    clear();
    put<uint32_t>(0, (uint32_t)netns);
    put<uint32_t>(4, ATTACH_SK_LOOKUP);
    bpf(PROG_QUERY);
    gone = get<uint32_t>(24);
  }
  TAP_EXPECT_EQ(gone, 0L);
  TAP_EXPECT_EQ(direct(PROG_ATTACH), (long)EINVAL);
  TAP_EXPECT_EQ(direct(PROG_DETACH), (long)EINVAL);
  TAP_EXPECT_EQ(sock::send_byte_lo(tx, REFUSED_PORT, 'a'), 1L);
  TAP_EXPECT_EQ(sock::recv_byte(refused, true), (long)'a');
  sys::close(tx);
  sys::close(refused);
  sys::close(open);
  sys::close((int)prog);
  sys::close((int)netns);
}

// One test run with a 64-byte context in and out (and data_in bytes of
// input data when asked): the program's result, or -errno.
long lookup_run(long prog, const uint8_t *ctx, uint8_t *out, uint32_t runs, uint32_t data_in = 0) {
  static char data[64];
  clear();
  put<uint32_t>(0, (uint32_t)prog);
  put<uint32_t>(8, data_in);
  if (data_in) put<uint64_t>(16, addr(data));
  put<uint32_t>(32, runs);
  put<uint32_t>(40, 64);
  put<uint32_t>(44, 64);
  put<uint64_t>(48, addr(ctx));
  put<uint64_t>(56, addr(out));
  long r = bpf(TEST_RUN);
  return r ? r : (long)get<uint32_t>(4);
}

// Test runs: no packet, the lookup described by the context alone, the
// verdict as result and the context back with no socket chosen; bad
// ports, families, a given socket or input data are refused.
void test_runs() {
  long refuse = load(refuse_port, 5, ATTACH_SK_LOOKUP);
  const insn own_ip6_last[] = {  // passes when the last word of own_ip6 is ::1's
      I(LDX_W, 2, 1, 56), I(MOV64_K, 0, 0, 0, 1), I(JEQ_K, 2, 0, 1, 0x01000000), I(MOV64_K, 0, 0, 0, 0), I(EXIT)};
  long v6 = load(own_ip6_last, 5, ATTACH_SK_LOOKUP);
  TAP_EXPECT_GE(refuse, 0L);
  TAP_EXPECT_GE(v6, 0L);
  const struct {
    const char *what;
    long prog;
    uint32_t family, own_port, sock, data_in;
    long want;
  } rows[] = {
      {"refused port", refuse, 2, REFUSED_PORT, 0, 0, 0},
      {"open port", refuse, 2, OPEN_PORT, 0, 0, 1},
      {"IPv6 address", v6, 10, OPEN_PORT, 0, 0, 1},
      {"no IPv6 address in an IPv4 lookup", v6, 2, OPEN_PORT, 0, 0, 0},
      {"local port 65536", refuse, 2, 65536, 0, 0, ERANGE},
      {"family 7", refuse, 7, OPEN_PORT, 0, 0, EAFNOSUPPORT},
      {"a socket given", refuse, 2, OPEN_PORT, 1, 0, EINVAL},
      {"input data", refuse, 2, OPEN_PORT, 0, 14, EINVAL},
  };
  for (const auto &r : rows) {
    uint8_t ctx[64] = {}, out[64];
    __builtin_memcpy(ctx, &r.sock, 4);
    __builtin_memcpy(ctx + 8, &r.family, 4);
    ctx[12] = 17;
    __builtin_memcpy(ctx + 60, &r.own_port, 4);
    ctx[59] = 1;  // own_ip6 ::1
    __builtin_memset(out, 0xee, sizeof(out));
    long got = lookup_run(r.prog, ctx, out, 3, r.data_in);
    bool ok = TAP_EXPECT_EQ(got, r.want);
    if (got >= 0) {
      ok = TAP_EXPECT_EQ(get<uint32_t>(44), 64u) && ok;
      unsigned differ = 0;  // the context comes back as given: the socket field stays 0
      for (unsigned i = 0; i < sizeof(ctx); i++) differ += out[i] != ctx[i];
      ok = TAP_EXPECT_EQ(differ, 0u) && ok;
    }
    if (!ok) sys::print(r.what), sys::print("\n");
  }
  sys::close((int)refuse);
  sys::close((int)v6);
}

void setup() {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  struct { unsigned long cur, max; } unlimited = {~0ul, ~0ul};
  sys::call(NR_SETRLIMIT, 8, (long)&unlimited);
}

void context_checks_case() {
  setup();
  context_checks();
}

void test_runs_case() {
  setup();
  test_runs();
}

const tap::test_case cases[] = {
    {"context_checks", context_checks_case},
    {"refused_port", refused_port},
    {"test_runs", test_runs_case},
};

}  // namespace

extern "C" int main() {
  no_memlock_limit();
  tap::run("bpf_sk_lookup", cases, sizeof(cases) / sizeof(cases[0]));
}
