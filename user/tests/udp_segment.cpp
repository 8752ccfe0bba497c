// UDP segmentation from user space: one send with a segment size (option
// 103 or a control message) leaves as datagrams of that size, the last one
// shorter, and a receiver on loopback in a fresh network namespace reads
// them one by one.  At most 64 segments go in one send.
//
// "udp_segment send ADDR PORT" sends 4000 bytes in segments of 1000 to
// ADDR:PORT and prints "udp-segment-send N" with the send's result (for
// scripts that check the datagrams elsewhere).
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::call;
using sys::call6;

enum : long {
  NR_IOCTL = 54, NR_UNSHARE = 310, NR_SOCKET = 359, NR_BIND = 361, NR_SETSOCKOPT = 366, NR_GETSOCKOPT = 365,
  NR_SENDTO = 369, NR_SENDMSG = 370, NR_RECVFROM = 371,
};
constexpr int AF_INET = 2, SOCK_DGRAM = 2, SOL_UDP = 17, UDP_SEGMENT = 103, MSG_DONTWAIT = 0x40;
constexpr long CLONE_NEWNET = 0x40000000;
constexpr uint32_t LOOPBACK = 0x0100007f;

using sock::iovec;
using sock::msghdr;
using sock::sockaddr_in;

uint16_t be16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }
sockaddr_in addr(uint32_t a, uint16_t port) { return {AF_INET, be16(port), a, {}}; }
int udp() { return (int)call(NR_SOCKET, AF_INET, SOCK_DGRAM, 0); }
long bind_to(int fd, sockaddr_in a) { return call(NR_BIND, fd, (long)&a, sizeof(a)); }
long setopt(int fd, int level, int name, int v) { return call(NR_SETSOCKOPT, fd, level, name, (long)&v, sizeof(v)); }
long send_to(int fd, const void *b, size_t n, sockaddr_in a) {
  return call6(NR_SENDTO, fd, (long)b, (long)n, 0, (long)&a, sizeof(a));
}
// What lo has delivered to `fd`, without waiting for more (lo_settle makes
// sure what was sent before is there).
long recv_now(int fd, void *b, size_t n) {
  sock::lo_settle();
  return call6(NR_RECVFROM, fd, (long)b, (long)n, MSG_DONTWAIT, 0, 0);
}

void lo_up() {
  struct {
    char name[16];
    uint16_t flags;
    char pad[14];
  } r = {{'l', 'o'}, 1, {}};
  int fd = (int)call(NR_SOCKET, 1, 2, 0);
  call(NR_IOCTL, fd, 0x8914, (long)&r);
  sys::close(fd);
}

uint8_t pattern(unsigned int i) { return (uint8_t)(i * 13 + (i >> 8)); }

char payload[64 * 1000 + 1];
char in[2000];

void fill(size_t n) {
  for (size_t i = 0; i < n; i++) payload[i] = (char)pattern((unsigned int)i);
}

// Reads datagrams until none is left: their count; each must be seg bytes
// (the last one what is left of total) and carry its part of the pattern.
int read_all(int fd, unsigned int seg, unsigned int total) {
  int n = 0;
  unsigned int off = 0;
  long got;
  while ((got = recv_now(fd, in, sizeof(in))) >= 0) {
    unsigned int want = total - off < seg ? total - off : seg;
    TAP_EXPECT_EQ(got, (long)want);
    bool same = true;
    for (long i = 0; i < got; i++) same = same && (uint8_t)in[i] == pattern(off + (unsigned int)i);
    TAP_EXPECT_TRUE(same);
    off += (unsigned int)got;
    n++;
  }
  TAP_EXPECT_EQ(got, -11);
  return n;
}

// In a namespace of its own with only lo up, 4000 bytes in segments of
// 1000 reach a socket on 127.0.0.1 as four datagrams.
void loopback_in_new_namespace() {
  TAP_EXPECT_EQ(call(NR_UNSHARE, CLONE_NEWNET), 0);
  lo_up();
  int r = udp(), s = udp();
  TAP_EXPECT_EQ(bind_to(r, addr(LOOPBACK, 42000)), 0);
  TAP_EXPECT_EQ(setopt(s, SOL_UDP, UDP_SEGMENT, 1000), 0);
  int v = 0, len = sizeof(v);
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, s, SOL_UDP, UDP_SEGMENT, (long)&v, (long)&len), 0);
  TAP_EXPECT_EQ(v, 1000);
  fill(4000);
  TAP_EXPECT_EQ(send_to(s, payload, 4000, addr(LOOPBACK, 42000)), 4000);
  TAP_EXPECT_EQ(read_all(r, 1000, 4000), 4);
}

// The segment size from a control message, and the last segment short.
void control_message_size() {
  int r = udp(), s = udp();
  TAP_EXPECT_EQ(bind_to(r, addr(LOOPBACK, 42001)), 0);
  sockaddr_in to = addr(LOOPBACK, 42001);
  fill(1300);
  iovec iov = {payload, 1300};
  struct {
    size_t len;
    int level, type;
    uint16_t size;
    uint16_t pad;
  } cm = {14, SOL_UDP, UDP_SEGMENT, 500, 0};
  msghdr m = {&to, sizeof(to), &iov, 1, &cm, 16, 0};
  TAP_EXPECT_EQ(call(NR_SENDMSG, s, (long)&m, 0), 1300);
  TAP_EXPECT_EQ(read_all(r, 500, 1300), 3);
}

// 64 segments pass in one send, one byte more does not.
void segment_count_limit() {
  int r = udp(), s = udp();
  TAP_EXPECT_EQ(bind_to(r, addr(LOOPBACK, 42002)), 0);
  TAP_EXPECT_EQ(setopt(s, SOL_UDP, UDP_SEGMENT, 100), 0);
  fill(6401);
  TAP_EXPECT_EQ(send_to(s, payload, 6401, addr(LOOPBACK, 42002)), -22);
  TAP_EXPECT_EQ(send_to(s, payload, 6400, addr(LOOPBACK, 42002)), 6400);
  TAP_EXPECT_EQ(read_all(r, 100, 6400), 64);
  // A datagram no larger than one segment goes as it is.
  TAP_EXPECT_EQ(send_to(s, payload, 80, addr(LOOPBACK, 42002)), 80);
  TAP_EXPECT_EQ(read_all(r, 100, 80), 1);
}

const tap::test_case cases[] = {
    {"loopback_in_new_namespace", loopback_in_new_namespace},
    {"control_message_size", control_message_size},
    {"segment_count_limit", segment_count_limit},
};

// A dotted quad in network order, or 0.
uint32_t parse_addr(const char *s) {
  uint32_t a = 0;
  for (int part = 0; part < 4; part++) {
    unsigned int v = 0;
    if (*s < '0' || *s > '9') return 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (unsigned int)(*s++ - '0');
    if (v > 255 || (part < 3 && *s++ != '.')) return 0;
    a |= v << (8 * part);
  }
  return a;
}

unsigned int parse_port(const char *s) {
  unsigned int v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (unsigned int)(*s++ - '0');
  return v;
}

void print_number(const char *label, long n) {
  char buf[48];
  size_t i = 0;
  for (const char *p = label; *p && i < 24; p++) buf[i++] = *p;
  buf[i++] = ' ';
  if (n < 0) {
    buf[i++] = '-';
    n = -n;
  }
  char digits[12];
  int d = 0;
  do {
    digits[d++] = (char)('0' + n % 10);
    n /= 10;
  } while (n);
  while (d) buf[i++] = digits[--d];
  buf[i++] = '\n';
  sys::write(1, buf, i);
}

bool same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  if (argc >= 4 && same(argv[1], "send")) {
    uint32_t a = parse_addr(argv[2]);
    int s = udp();
    long rc = setopt(s, SOL_UDP, UDP_SEGMENT, 1000);
    if (!rc) {
      fill(4000);
      rc = send_to(s, payload, 4000, addr(a, (uint16_t)parse_port(argv[3])));
    }
    print_number("udp-segment-send", rc);
    sys::exit(0);
  }
  tap::before_each = lo_up;
  tap::run("udp_segment", cases, sizeof(cases) / sizeof(cases[0]));
}
