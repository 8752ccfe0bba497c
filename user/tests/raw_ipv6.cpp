// Raw IPv6 sockets over lo: an ICMPv6 echo to ::1 and the kernel's reply,
// the ICMPv6 type filter, the checksum offset option and the checksum it
// computes, header-included sends (with their send time stamps), binding,
// the multicast-routing counter request, and what a send or an option
// refuses.
#include "../lib/netlink.h"
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::call;

enum : long {
  NR_IOCTL = 54, NR_SOCKET = 359, NR_BIND = 361, NR_CONNECT = 362, NR_GETSOCKOPT = 365, NR_SETSOCKOPT = 366,
  NR_SENDTO = 369, NR_RECVFROM = 371, NR_RECVMSG = 372,
};
constexpr int AF_INET6 = 10, SOCK_RAW = 3, SOL_IPV6 = 41, SOL_ICMPV6 = 58, SOL_RAW = 255;
constexpr int IPV6_CHECKSUM = 7, ICMP6_FILTER = 1;
constexpr int MSG_DONTWAIT = 0x40, MSG_MORE = 0x8000, MSG_ERRQUEUE = 0x2000;

using sock::sockaddr_in6;

constexpr sockaddr_in6 six(uint8_t last, uint16_t port = 0) {
  sockaddr_in6 a = {};
  a.family = AF_INET6;
  a.port = __builtin_bswap16(port);
  a.addr[15] = last;
  return a;
}
constexpr sockaddr_in6 LO6 = six(1);

// fd0c::1/128 on lo without detection: a second local destination.
int add_lo_address() {
  struct {
    uint8_t family, prefixlen, flags, scope;
    uint32_t index;
  } ifa = {AF_INET6, 128, 0x02, 0, 1};
  nl::request r(20, nl::NLM_F_ACK | nl::NLM_F_CREATE, 2, &ifa, sizeof(ifa));  // RTM_NEWADDR
  uint8_t addr[16] = {0xfd, 0x0c};
  addr[15] = 1;
  r.attr(1, addr, 16);  // IFA_ADDRESS
  int fd = nl::open(false);
  nl::send(fd, r);
  int err = nl::answer(fd, 2);
  sys::close(fd);
  return err;
}

int raw6(int protocol) { return (int)call(NR_SOCKET, AF_INET6, SOCK_RAW, protocol); }

long send_to(int fd, const void *buf, size_t len, const sockaddr_in6 &to, long tolen = 28, int flags = 0) {
  return sys::call6(NR_SENDTO, fd, (long)buf, (long)len, flags, (long)&to, tolen);
}
// What lo has delivered to `fd`, without waiting for more (lo_settle makes
// sure what was sent before is there).
long recv_now(int fd, void *buf, size_t len, sockaddr_in6 *from = nullptr) {
  sock::lo_settle();
  int fromlen = sizeof(sockaddr_in6);
  return sys::call6(NR_RECVFROM, fd, (long)buf, (long)len, MSG_DONTWAIT, (long)from, from ? (long)&fromlen : 0);
}
long setopt(int fd, int level, int name, const void *val, long len) {
  return call(NR_SETSOCKOPT, fd, level, name, (long)val, len);
}
long setint(int fd, int level, int name, int v) { return setopt(fd, level, name, &v, 4); }
long getint(int fd, int level, int name, int *v) {
  int len = 4;
  return call(NR_GETSOCKOPT, fd, level, name, (long)v, (long)&len);
}

// The one's-complement sum over the IPv6 pseudo-header of ::1 to ::1 and the data.
uint16_t csum6(const uint8_t *p, size_t n, uint8_t proto) {
  uint32_t s = 1 + 1 + (uint32_t)(n >> 16) + (uint32_t)(n & 0xffff) + proto;
  for (size_t i = 0; i + 1 < n; i += 2) s += (uint32_t)(p[i] << 8 | p[i + 1]);
  if (n & 1) s += (uint32_t)(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (uint16_t)~s;
}

void block_all_but(uint32_t filter[8], int admitted) {
  for (int i = 0; i < 8; i++) filter[i] = 0xffffffffu;
  filter[admitted >> 5] &= ~(1u << (admitted & 31));
}

// The ICMPv6 types found on the socket's queue (types 128 and 129 as bits 0 and 1).
uint32_t echo_types(int fd) {
  uint32_t seen = 0;
  uint8_t b[256];
  for (;;) {
    long n = recv_now(fd, b, sizeof(b));
    if (n < 0) return seen;
    if (n >= 8 && (b[0] == 128 || b[0] == 129)) seen |= 1u << (b[0] - 128);
  }
}

// An echo request to ::1 comes back from the kernel as a reply with the
// same identifier, sequence and data, a checksum that holds, from ::1.
void echo_over_lo() {
  int fd = raw6(58);
  TAP_EXPECT_GE(fd, 0);
  uint32_t f[8];
  block_all_but(f, 129);
  TAP_EXPECT_EQ(setopt(fd, SOL_ICMPV6, ICMP6_FILTER, f, sizeof(f)), 0);
  uint8_t req[24] = {128, 0, 0, 0, 0x12, 0x34, 0, 7};
  for (int i = 8; i < 24; i++) req[i] = (uint8_t)(i * 3);
  TAP_EXPECT_EQ(send_to(fd, req, sizeof(req), LO6), 24);
  uint8_t got[64];
  sockaddr_in6 from = {};
  TAP_EXPECT_EQ(recv_now(fd, got, sizeof(got), &from), 24);
  TAP_EXPECT_EQ(got[0], 129);
  TAP_EXPECT_EQ(got[4] << 8 | got[5], 0x1234);
  TAP_EXPECT_EQ(got[7], 7);
  TAP_EXPECT_EQ(got[23], 23 * 3);
  TAP_EXPECT_EQ(csum6(got, 24, 58), 0);
  TAP_EXPECT_EQ(from.family, AF_INET6);
  TAP_EXPECT_EQ(from.addr[15], 1);
  TAP_EXPECT_EQ(from.port, 0);
  // Nothing else was admitted: the request itself was blocked.
  TAP_EXPECT_EQ(recv_now(fd, got, sizeof(got)), -11);
  // A reply longer than asked for is cut and its length reported with MSG_TRUNC.
  TAP_EXPECT_EQ(send_to(fd, req, sizeof(req), LO6), 24);
  sock::lo_settle();
  TAP_EXPECT_EQ(sys::call6(NR_RECVFROM, fd, (long)got, 10, MSG_DONTWAIT | 0x20, 0, 0), 24);
  sys::close(fd);
}

// The filter admits or blocks each type; a short write changes only its first bytes.
void type_filter() {
  int fd = raw6(58);
  TAP_EXPECT_GE(fd, 0);
  struct {
    int admitted;  // -1: all blocked, 256: none blocked
    uint32_t want;
  } cases[] = {{256, 3}, {128, 1}, {129, 2}, {-1, 0}};
  uint8_t req[8] = {128, 0, 0, 0, 0, 1, 0, 1};
  for (auto &c : cases) {
    uint32_t f[8];
    if (c.admitted == 256) {
      for (auto &w : f) w = 0;
    } else if (c.admitted < 0) {
      for (auto &w : f) w = 0xffffffffu;
    } else {
      block_all_but(f, c.admitted);
    }
    TAP_EXPECT_EQ(setopt(fd, SOL_ICMPV6, ICMP6_FILTER, f, sizeof(f)), 0);
    TAP_EXPECT_EQ(send_to(fd, req, sizeof(req), LO6), 8);
    TAP_EXPECT_EQ(echo_types(fd), c.want);
  }
  // All blocked; three zero bytes clear types 0-23 only.
  uint8_t zero[3] = {};
  TAP_EXPECT_EQ(setopt(fd, SOL_ICMPV6, ICMP6_FILTER, zero, 3), 0);
  uint32_t got[8] = {};
  int len = 40;
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, fd, SOL_ICMPV6, ICMP6_FILTER, (long)got, (long)&len), 0);
  TAP_EXPECT_EQ(len, 32);
  TAP_EXPECT_EQ(got[0], 0xff000000u);
  TAP_EXPECT_EQ(got[7], 0xffffffffu);
  len = -1;
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, fd, SOL_ICMPV6, ICMP6_FILTER, (long)got, (long)&len), -22);
  TAP_EXPECT_EQ(setopt(fd, SOL_ICMPV6, 2, got, 4), -92);
  // Only ICMPv6 sockets have a filter.
  int other = raw6(253);
  TAP_EXPECT_EQ(setopt(other, SOL_ICMPV6, ICMP6_FILTER, got, 32), -95);
  len = 32;
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, other, SOL_ICMPV6, ICMP6_FILTER, (long)got, (long)&len), -95);
  sys::close(other);
  sys::close(fd);
}

// The checksum option: its refusals, its reading, and the checksum the
// kernel writes at the chosen offset of a protocol-253 datagram.
void checksum_option() {
  int icmp = raw6(58), tx = raw6(253), rx = raw6(253);
  TAP_EXPECT_GE(rx, 0);
  int v = 0;
  TAP_EXPECT_EQ(getint(icmp, SOL_RAW, IPV6_CHECKSUM, &v), 0);
  TAP_EXPECT_EQ(v, 2);
  TAP_EXPECT_EQ(setint(icmp, SOL_IPV6, IPV6_CHECKSUM, 2), -22);  // ICMPv6 keeps its checksum
  TAP_EXPECT_EQ(setint(icmp, SOL_RAW, IPV6_CHECKSUM, 2), 0);
  TAP_EXPECT_EQ(getint(tx, SOL_IPV6, IPV6_CHECKSUM, &v), 0);
  TAP_EXPECT_EQ(v, -1);
  struct {
    int level, value;
    long want;
    int reads;
  } cases[] = {
      {SOL_IPV6, 3, -22, -1}, {SOL_RAW, 5, -22, -1}, {SOL_IPV6, 4, 0, 4}, {SOL_IPV6, -1, 0, -1},
      {SOL_RAW, 0, 0, 0},     {SOL_IPV6, 6, 0, 6},
  };
  for (auto &c : cases) {
    TAP_EXPECT_EQ(setint(tx, c.level, IPV6_CHECKSUM, c.value), c.want);
    TAP_EXPECT_EQ(getint(tx, SOL_IPV6, IPV6_CHECKSUM, &v), 0);
    TAP_EXPECT_EQ(v, c.reads);
  }
  TAP_EXPECT_EQ(setopt(tx, SOL_IPV6, IPV6_CHECKSUM, &v, 2), -22);
  // Offset 6: the kernel fills bytes 6-7 so that the sum holds.
  uint8_t d[11];
  for (int i = 0; i < 11; i++) d[i] = (uint8_t)(0x31 * i + 1);
  d[6] = d[7] = 0;
  TAP_EXPECT_EQ(send_to(tx, d, sizeof(d), LO6), 11);
  uint8_t got[64];
  TAP_EXPECT_EQ(recv_now(rx, got, sizeof(got)), 11);
  TAP_EXPECT_EQ(csum6(got, 11, 253), 0);
  TAP_EXPECT_EQ(got[10], d[10]);
  // The same datagram in two corked pieces.
  TAP_EXPECT_EQ(send_to(tx, d, 5, LO6, 28, MSG_MORE), 5);
  TAP_EXPECT_EQ(send_to(tx, d + 5, 6, LO6), 6);
  TAP_EXPECT_EQ(recv_now(rx, got, sizeof(got)), 11);
  TAP_EXPECT_EQ(csum6(got, 11, 253), 0);
  // The corked datagram goes to ::1 from ::1 whatever the last piece's call
  // named: its sum is over that pseudo-header, not over fd0c::1's.
  TAP_EXPECT_EQ(add_lo_address(), 0);
  sockaddr_in6 other = six(1);
  other.addr[0] = 0xfd;
  other.addr[1] = 0x0c;
  TAP_EXPECT_EQ(send_to(tx, d, 5, LO6, 28, MSG_MORE), 5);
  TAP_EXPECT_EQ(send_to(tx, d + 5, 6, other), 6);
  sockaddr_in6 from = {};
  TAP_EXPECT_EQ(recv_now(rx, got, sizeof(got), &from), 11);
  TAP_EXPECT_EQ(from.addr[0], 0);
  TAP_EXPECT_EQ(csum6(got, 11, 253), 0);
  // An offset at the last byte fails and drops the cork; a receiver checking the sum drops a bad one.
  TAP_EXPECT_EQ(setint(tx, SOL_IPV6, IPV6_CHECKSUM, 10), 0);
  TAP_EXPECT_EQ(send_to(tx, d, sizeof(d), LO6), -22);
  TAP_EXPECT_EQ(setint(tx, SOL_IPV6, IPV6_CHECKSUM, -1), 0);
  TAP_EXPECT_EQ(setint(rx, SOL_IPV6, IPV6_CHECKSUM, 0), 0);
  TAP_EXPECT_EQ(send_to(tx, d, sizeof(d), LO6), 11);
  TAP_EXPECT_EQ(recv_now(rx, got, sizeof(got)), -11);
  sys::close(icmp);
  sys::close(tx);
  sys::close(rx);
}

// What sends and binds refuse.
void refusals() {
  int fd = raw6(58);
  uint8_t req[8] = {128, 0, 0, 0, 0, 2, 0, 1};
  sockaddr_in6 to17 = six(1, 17), to58 = six(1, 58), bad = six(1);
  bad.family = 2;
  struct {
    const sockaddr_in6 *to;
    long tolen;
    long want;
  } sends[] = {
      {&LO6, 23, -22}, {&to17, 28, -22}, {&to58, 28, 8}, {&bad, 28, -97}, {&LO6, 24, 8},
  };
  for (auto &c : sends) TAP_EXPECT_EQ(send_to(fd, req, sizeof(req), *c.to, c.tolen), c.want);
  TAP_EXPECT_EQ(send_to(fd, req, 1, LO6), -14);  // too short for an ICMPv6 type and code
  TAP_EXPECT_EQ(sys::call6(NR_SENDTO, fd, (long)req, 8, 0, 0, 0), -89);  // not connected
  TAP_EXPECT_EQ(sys::call6(NR_SENDTO, fd, (long)req, 8, 1, (long)&LO6, 28), -95);  // out-of-band
  sockaddr_in6 mapped = six(1), remote = six(0x99);
  mapped.addr[10] = mapped.addr[11] = 0xff;
  mapped.addr[12] = 127;
  remote.addr[0] = 0x20;
  remote.addr[1] = 0x01;
  struct {
    const sockaddr_in6 *addr;
    long len;
    long want;
  } binds[] = {{&LO6, 23, -22}, {&bad, 28, -22}, {&mapped, 28, -99}, {&remote, 28, -99}, {&LO6, 28, 0}};
  for (auto &c : binds) TAP_EXPECT_EQ(call(NR_BIND, fd, (long)c.addr, c.len), c.want);
  // Header-included sends: shorter than a header, longer than lo's MTU.
  int hi = raw6(255);
  TAP_EXPECT_GE(hi, 0);
  static uint8_t pkt[70000];
  TAP_EXPECT_EQ(send_to(hi, pkt, 39, LO6), -22);
  TAP_EXPECT_EQ(send_to(hi, pkt, 65537, LO6), -90);
  sys::close(hi);
  sys::close(fd);
  // Every raw socket asks multicast routing for its counters: no interface 0 here.
  int pim = raw6(103);
  struct {
    uint16_t mifi, pad;
    unsigned long icount, ocount, ibytes, obytes;
  } mif = {};
  TAP_EXPECT_EQ(call(NR_IOCTL, pim, 0x89e0, (long)&mif), -22);  // SIOCGETMIFCNT_IN6
  // An option read with a negative length gets the whole int.
  int v = 0, len = -1;
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, pim, SOL_RAW, IPV6_CHECKSUM, (long)&v, (long)&len), 0);
  TAP_EXPECT_EQ(len, 4);
  TAP_EXPECT_EQ(v, -1);
  sys::close(pim);
}

// A whole packet from a header-including socket reaches a raw socket of its next header.
void header_included() {
  int hi = raw6(255), rx = raw6(253);
  TAP_EXPECT_GE(rx, 0);
  uint8_t pkt[48] = {0x60, 0, 0, 0, 0, 8, 253, 64};
  pkt[23] = 1;
  pkt[39] = 1;
  for (int i = 40; i < 48; i++) pkt[i] = (uint8_t)(0x70 + i);
  TAP_EXPECT_EQ(send_to(hi, pkt, sizeof(pkt), LO6), 48);
  uint8_t got[64];
  TAP_EXPECT_EQ(recv_now(rx, got, sizeof(got)), 8);
  TAP_EXPECT_EQ(got[0], 0x70 + 40);
  TAP_EXPECT_EQ(got[7], 0x70 + 47);
  // A whole packet gets the send time stamps asked for: one from the device queue on the error queue.
  int stamps = 0x100 | 0x10;  // SOF_TIMESTAMPING_TX_SCHED | SOF_TIMESTAMPING_SOFTWARE
  TAP_EXPECT_EQ(setopt(hi, 1, 37, &stamps, 4), 0);  // SO_TIMESTAMPING
  TAP_EXPECT_EQ(send_to(hi, pkt, sizeof(pkt), LO6), 48);
  TAP_EXPECT_EQ(recv_now(rx, got, sizeof(got)), 8);
  uint8_t data[64], control[128];
  sock::iovec iov = {data, sizeof(data)};
  sock::msghdr m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
  TAP_EXPECT_TRUE(call(NR_RECVMSG, hi, (long)&m, MSG_DONTWAIT | MSG_ERRQUEUE) >= 0);
  // A connected socket sends without an address and takes only its peer's packets.
  TAP_EXPECT_EQ(call(NR_CONNECT, rx, (long)&LO6, 28), 0);
  TAP_EXPECT_EQ(sys::call6(NR_SENDTO, rx, (long)got, 4, 0, 0, 0), 4);
  TAP_EXPECT_EQ(recv_now(rx, got, sizeof(got)), 4);
  sys::close(hi);
  sys::close(rx);
}

const tap::test_case cases[] = {
    {"echo_over_lo", echo_over_lo},       {"type_filter", type_filter},
    {"checksum_option", checksum_option}, {"refusals", refusals},
    {"header_included", header_included},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::print("proc mount failed\n");
  sock::lo_up();
  tap::run("raw_ipv6", cases, sizeof(cases) / sizeof(cases[0]));
}
