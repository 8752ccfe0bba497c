// An IPv6 multicast UDP peer for the routing rig, for the group ff05::1:3
// and port 5000: "send IFINDEX COUNT HOPS" sends COUNT datagrams out of that
// interface with that multicast hop limit, "mark IFINDEX" one datagram to
// ff05::1:4; "recv IFINDEX SECONDS" joins ff05::1:3 there, waits up to
// SECONDS for datagrams and prints the join's result and how many came;
// "hold IFINDEX IFINDEX SECONDS" is a routing daemon that never answers: on
// a raw ICMPv6 socket it makes the two interfaces mifs 0 and 1 and prints
// the type, mif and group of each report for ff05::1:3 until a report for
// another group comes (the mark) or none came for SECONDS, then the count,
// and closes (which removes its mifs).
#include "../lib/sock.h"
#include "../lib/sys.h"

namespace {

using sys::call;
using sys::call6;

enum : long { NR_CLOSE = 6, NR_SOCKET = 359, NR_BIND = 361, NR_GETSOCKOPT = 365,
              NR_SETSOCKOPT = 366, NR_SENDTO = 369, NR_RECVFROM = 371 };
constexpr int AF_INET6 = 10, SOCK_DGRAM = 2, SOCK_RAW = 3, IPPROTO_ICMPV6 = 58, SOL_IPV6 = 41;
constexpr int IPV6_MULTICAST_IF = 17, IPV6_MULTICAST_HOPS = 18, IPV6_JOIN_GROUP = 20;
constexpr int MRT6_INIT = 200, MRT6_ADD_MIF = 202, MRT6_VERSION = 206;
constexpr uint16_t PORT = 5000;

uint16_t be16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }

struct sockaddr6 {
  uint16_t family, port;
  uint32_t flowinfo;
  uint8_t addr[16];
  uint32_t scope_id;
};
static_assert(sizeof(sockaddr6) == 28);

const uint8_t GROUP[16] = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3};

void print_num(const char *label, long v) {
  char buf[48];
  size_t n = 0;
  for (const char *p = label; *p; p++) buf[n++] = *p;
  buf[n++] = ' ';
  if (v < 0) buf[n++] = '-', v = -v;
  char digits[20];
  int d = 0;
  do digits[d++] = (char)('0' + v % 10), v /= 10; while (v);
  while (d) buf[n++] = digits[--d];
  buf[n++] = '\n';
  buf[n] = 0;
  sys::print(buf);
}

int send_mode(int ifindex, long count, int hops, uint8_t last = 3) {
  int fd = (int)call(NR_SOCKET, AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return 1;
  if (call(NR_SETSOCKOPT, fd, SOL_IPV6, IPV6_MULTICAST_HOPS, (long)&hops, sizeof(hops)) < 0) return 1;
  if (call(NR_SETSOCKOPT, fd, SOL_IPV6, IPV6_MULTICAST_IF, (long)&ifindex, sizeof(ifindex)) < 0) return 1;
  sockaddr6 to = {(uint16_t)AF_INET6, be16(PORT), 0, {}, 0};
  for (int i = 0; i < 16; i++) to.addr[i] = GROUP[i];
  to.addr[15] = last;
  long sent = 0;
  for (long i = 0; i < count; i++) {
    char payload[32] = "multicast datagram";
    if (call6(NR_SENDTO, fd, (long)payload, sizeof(payload), 0, (long)&to, sizeof(to)) == sizeof(payload)) sent++;
  }
  print_num("sent", sent);
  return sent == count ? 0 : 1;
}

int recv_mode(int ifindex, long seconds) {
  int fd = (int)call(NR_SOCKET, AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return 1;
  sockaddr6 at = {(uint16_t)AF_INET6, be16(PORT), 0, {}, 0};
  if (call(NR_BIND, fd, (long)&at, sizeof(at)) < 0) return 1;
  struct {
    uint8_t addr[16];
    int ifindex;
  } mreq = {{}, ifindex};
  for (int i = 0; i < 16; i++) mreq.addr[i] = GROUP[i];
  print_num("join", call(NR_SETSOCKOPT, fd, SOL_IPV6, IPV6_JOIN_GROUP, (long)&mreq, sizeof(mreq)));
  sys::print("member-ready\n");
  print_num("got", sock::count_until_quiet(fd, seconds));
  return 0;
}

struct mif6ctl {
  uint16_t mifi;
  uint8_t flags, threshold;
  uint16_t pifi, pad;
  uint32_t rate_limit;
};
static_assert(sizeof(mif6ctl) == 12);

int hold_mode(int in_ifindex, int out_ifindex, long seconds) {
  int fd = (int)call(NR_SOCKET, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  if (fd < 0) return 1;
  int one = 1;
  print_num("daemon", call(NR_SETSOCKOPT, fd, SOL_IPV6, MRT6_INIT, (long)&one, sizeof(one)));
  int version = 0, len = sizeof(version);
  call(NR_GETSOCKOPT, fd, SOL_IPV6, MRT6_VERSION, (long)&version, (long)&len);
  print_num("version", version);
  mif6ctl m0 = {0, 0, 1, (uint16_t)in_ifindex, 0, 0}, m1 = {1, 0, 1, (uint16_t)out_ifindex, 0, 0};
  print_num("mif0", call(NR_SETSOCKOPT, fd, SOL_IPV6, MRT6_ADD_MIF, (long)&m0, sizeof(m0)));
  print_num("mif1", call(NR_SETSOCKOPT, fd, SOL_IPV6, MRT6_ADD_MIF, (long)&m1, sizeof(m1)));
  print_num("mif-again", call(NR_SETSOCKOPT, fd, SOL_IPV6, MRT6_ADD_MIF, (long)&m1, sizeof(m1)));
  sys::print("daemon-ready\n");
  long reports = 0;
  while (sock::wait_readable(fd, seconds) > 0) {
    uint8_t buf[256];
    long n = call6(NR_RECVFROM, fd, (long)buf, sizeof(buf), 0, 0, 0);
    // ICMPv6 messages reach the socket too; a report starts with a zero byte, which no ICMPv6 type is.
    if (n < 40 || buf[0] != 0) continue;
    bool group = true;
    for (int i = 0; i < 16; i++) group = group && buf[24 + i] == GROUP[i];
    if (!group) break;  // the mark
    reports++;
    print_num("report-type", buf[1]);
    print_num("report-mif", buf[2] | buf[3] << 8);
  }
  print_num("reports", reports);
  call(NR_CLOSE, fd);
  return 0;
}

}  // namespace

extern "C" int main(int argc, char **argv) {
  if (argc >= 3 && !sys::strcmp(argv[1], "mark")) return send_mode((int)sys::parse_long(argv[2]), 1, 2, 4);
  if (argc < 4) {
    sys::print("usage: mcast6_udp send IFINDEX COUNT HOPS | mark IFINDEX | recv IFINDEX SECONDS"
               " | hold IF IF SECONDS\n");
    return 2;
  }
  if (!sys::strcmp(argv[1], "send") && argc >= 5)
    return send_mode((int)sys::parse_long(argv[2]), sys::parse_long(argv[3]), (int)sys::parse_long(argv[4]));
  if (!sys::strcmp(argv[1], "hold") && argc >= 5)
    return hold_mode((int)sys::parse_long(argv[2]), (int)sys::parse_long(argv[3]), sys::parse_long(argv[4]));
  if (!sys::strcmp(argv[1], "recv")) return recv_mode((int)sys::parse_long(argv[2]), sys::parse_long(argv[3]));
  return 2;
}
