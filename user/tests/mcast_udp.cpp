// A multicast UDP peer for the routing rig: "send GROUP IFADDR COUNT TTL"
// sends COUNT datagrams to GROUP port 5000 out of the interface with
// address IFADDR at that multicast TTL; "recv GROUP IFADDR SECONDS" joins
// GROUP on that interface, waits up to SECONDS for datagrams on port 5000
// and prints how many came ("join RESULT", then "got N"); "hold IFINDEX
// IFINDEX SECONDS" is a routing daemon that never answers: it makes the two
// interfaces vifs 0 and 1, reads upcalls for SECONDS and prints each one's
// type and vif, then closes (which removes its vifs).
#include "../lib/sock.h"
#include "../lib/sys.h"

namespace {

using sys::call;
using sys::call6;

enum : long { NR_CLOSE = 6, NR_SOCKET = 359, NR_BIND = 361, NR_GETSOCKOPT = 365,
              NR_SETSOCKOPT = 366, NR_SENDTO = 369, NR_RECVFROM = 371 };
constexpr int SOCK_RAW = 3, IPPROTO_IGMP = 2, MRT_INIT = 200, MRT_ADD_VIF = 202, MRT_VERSION = 206;
constexpr int AF_INET = 2, SOCK_DGRAM = 2, SOL_IP = 0, IP_MULTICAST_IF = 32, IP_MULTICAST_TTL = 33,
              IP_ADD_MEMBERSHIP = 35, SOL_SOCKET = 1, SO_REUSEADDR = 2;
constexpr uint16_t PORT = 5000;

using sock::sockaddr_in;

uint16_t be16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }

// A dotted address in network order, or 0.
uint32_t parse_addr(const char *s) {
  uint32_t out = 0;
  for (int part = 0; part < 4; part++) {
    uint32_t v = 0;
    int digits = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (uint32_t)(*s++ - '0'), digits++;
    if (!digits || v > 255 || (part < 3 && *s++ != '.')) return 0;
    out |= v << (8 * part);
  }
  return *s ? 0 : out;
}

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

int send_mode(uint32_t group, uint32_t ifaddr, long count, int ttl) {
  int fd = (int)call(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 1;
  if (call(NR_SETSOCKOPT, fd, SOL_IP, IP_MULTICAST_TTL, (long)&ttl, sizeof(ttl)) < 0) return 1;
  if (call(NR_SETSOCKOPT, fd, SOL_IP, IP_MULTICAST_IF, (long)&ifaddr, sizeof(ifaddr)) < 0) return 1;
  sockaddr_in to = {AF_INET, be16(PORT), group, {}};
  long sent = 0;
  for (long i = 0; i < count; i++) {
    char payload[32] = "multicast datagram";
    if (call6(NR_SENDTO, fd, (long)payload, sizeof(payload), 0, (long)&to, sizeof(to)) == sizeof(payload)) sent++;
  }
  print_num("sent", sent);
  return sent == count ? 0 : 1;
}

int recv_mode(uint32_t group, uint32_t ifaddr, long seconds) {
  int fd = (int)call(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 1;
  int one = 1;
  call(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_REUSEADDR, (long)&one, sizeof(one));
  sockaddr_in at = {AF_INET, be16(PORT), 0, {}};
  if (call(NR_BIND, fd, (long)&at, sizeof(at)) < 0) return 1;
  uint32_t mreq[2] = {group, ifaddr};
  print_num("join", call(NR_SETSOCKOPT, fd, SOL_IP, IP_ADD_MEMBERSHIP, (long)mreq, sizeof(mreq)));
  sys::print("member-ready\n");
  print_num("got", sock::count_until_quiet(fd, seconds));
  return 0;
}

struct vifctl {
  uint16_t vifi;
  uint8_t flags, threshold;
  uint32_t rate_limit;
  int lcl_ifindex;
  uint32_t rmt_addr;
};
static_assert(sizeof(vifctl) == 16);

int hold_mode(int in_ifindex, int out_ifindex, long seconds) {
  int fd = (int)call(NR_SOCKET, AF_INET, SOCK_RAW, IPPROTO_IGMP);
  if (fd < 0) return 1;
  int one = 1;
  print_num("daemon", call(NR_SETSOCKOPT, fd, SOL_IP, MRT_INIT, (long)&one, sizeof(one)));
  int version = 0, len = sizeof(version);
  call(NR_GETSOCKOPT, fd, SOL_IP, MRT_VERSION, (long)&version, (long)&len);
  print_num("version", version);
  vifctl v0 = {0, 0x8, 1, 0, in_ifindex, 0}, v1 = {1, 0x8, 1, 0, out_ifindex, 0};
  print_num("vif0", call(NR_SETSOCKOPT, fd, SOL_IP, MRT_ADD_VIF, (long)&v0, sizeof(v0)));
  print_num("vif1", call(NR_SETSOCKOPT, fd, SOL_IP, MRT_ADD_VIF, (long)&v1, sizeof(v1)));
  print_num("vif-again", call(NR_SETSOCKOPT, fd, SOL_IP, MRT_ADD_VIF, (long)&v1, sizeof(v1)));
  sys::print("daemon-ready\n");
  long upcalls = 0;
  while (sock::wait_readable(fd, seconds) > 0) {
    uint8_t buf[256];
    long n = call6(NR_RECVFROM, fd, (long)buf, sizeof(buf), 0, 0, 0);
    if (n < 20) continue;
    upcalls++;
    print_num("upcall-type", buf[8]);
    print_num("upcall-vif", buf[10] | buf[11] << 8);
  }
  print_num("upcalls", upcalls);
  call(NR_CLOSE, fd);
  return 0;
}

}  // namespace

extern "C" int main(int argc, char **argv) {
  if (argc < 5) {
    sys::print("usage: mcast_udp send GROUP IFADDR COUNT TTL | recv GROUP IFADDR SECONDS | hold IF IF SECONDS\n");
    return 2;
  }
  uint32_t group = parse_addr(argv[2]), ifaddr = parse_addr(argv[3]);
  if (!sys::strcmp(argv[1], "send") && argc >= 6)
    return send_mode(group, ifaddr, sys::parse_long(argv[4]), (int)sys::parse_long(argv[5]));
  if (!sys::strcmp(argv[1], "hold"))
    return hold_mode((int)sys::parse_long(argv[2]), (int)sys::parse_long(argv[3]), sys::parse_long(argv[4]));
  if (!sys::strcmp(argv[1], "recv")) return recv_mode(group, ifaddr, sys::parse_long(argv[4]));
  return 2;
}
