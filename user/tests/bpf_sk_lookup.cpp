// A socket-lookup program through raw bpf() calls: loaded with its
// context checks, linked to the task's network namespace, it refuses UDP
// datagrams for one local port while others pass; the query counts it and
// closing the link lets the port receive again.
#include "../lib/sock.h"
#include "../lib/bpf.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { NR_SETRLIMIT = 75, NR_SOCKET = 359 };
enum : long { PROG_LOAD = 5, PROG_QUERY = 16, LINK_CREATE = 28 };
enum : long { EAGAIN = -11, EINVAL = -22, EACCES = -13 };
constexpr uint32_t SK_LOOKUP = 30, ATTACH_SK_LOOKUP = 36;
constexpr uint16_t REFUSED_PORT = 7777, OPEN_PORT = 7778;

constexpr uint8_t LDX_W = 0x61, MOV64_K = 0xb7, JNE_K = 0x55, EXIT = 0x95;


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
  TAP_EXPECT_EQ(sock::send_byte_lo(tx, REFUSED_PORT, 'a'), 1L);
  TAP_EXPECT_EQ(sock::recv_byte(refused, true), (long)'a');
  sys::close(tx);
  sys::close(refused);
  sys::close(open);
  sys::close((int)prog);
  sys::close((int)netns);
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

const tap::test_case cases[] = {
    {"context_checks", context_checks_case},
    {"refused_port", refused_port},
};

}  // namespace

extern "C" int main() { tap::run("bpf_sk_lookup", cases, sizeof(cases) / sizeof(cases[0])); }
