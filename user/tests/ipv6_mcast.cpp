// IPv6 multicast memberships of UDP sockets on lo: joins of ff05::1:3 and
// their refusals, the group in /proc/net/igmp6 while joined and gone after
// a leave or a close; an include-mode filter set with MCAST_MSFILTER (its
// length checks, its source in /proc/net/mcfilter6), read back, grown by a
// source-specific join, and copied out only as far as the caller's room.
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::call;
using sys::call6;

enum : long { NR_SOCKET = 359, NR_BIND = 361, NR_GETSOCKOPT = 365, NR_SETSOCKOPT = 366, NR_SENDTO = 369,
              NR_RECVFROM = 371 };
constexpr int AF_INET6 = 10, SOCK_DGRAM = 2, SOL_IPV6 = 41, SOL_SOCKET = 1, SO_RCVTIMEO = 20,
              IPV6_MULTICAST_IF = 17, IPV6_JOIN_GROUP = 20, IPV6_LEAVE_GROUP = 21, MCAST_JOIN_SOURCE_GROUP = 46,
              MCAST_MSFILTER = 48, MSG_DONTWAIT = 0x40, LO = 1, MCAST_INCLUDE = 1;
constexpr int EINVAL = 22, EADDRINUSE = 98, EADDRNOTAVAIL = 99, ENODEV = 19;
constexpr uint16_t PORT = 5003;

using sock::sockaddr_in6;

struct ipv6_mreq {
  uint8_t addr[16];
  int ifindex;
};
static_assert(sizeof(ipv6_mreq) == 20, "user ABI record");

// A group filter with room for 4 sources: interface, group slot, mode, count, source slots.
struct group_filter {
  uint32_t ifindex;
  uint8_t group[128];
  uint32_t fmode;
  uint32_t numsrc;
  uint8_t srcs[4][128];
};
static_assert(sizeof(group_filter) == 140 + 4 * 128, "user ABI record");

uint16_t be16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }

const uint8_t GROUP[16] = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3};
const uint8_t LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t OTHER[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

void copy16(uint8_t *to, const uint8_t *from) {
  for (int i = 0; i < 16; i++) to[i] = from[i];
}
// A 128-byte socket-address slot holding addr.
void slot(uint8_t *s, const uint8_t *addr) {
  for (int i = 0; i < 128; i++) s[i] = 0;
  s[0] = AF_INET6;
  copy16(s + 8, addr);
}

long membership(int fd, int name, const uint8_t *group, int ifindex) {
  ipv6_mreq m = {};
  copy16(m.addr, group);
  m.ifindex = ifindex;
  return call(NR_SETSOCKOPT, fd, SOL_IPV6, name, (long)&m, sizeof(m));
}

// A receiver on the group's port.
int receiver() {
  int fd = (int)call(NR_SOCKET, AF_INET6, SOCK_DGRAM, 17);
  sockaddr_in6 any = {AF_INET6, be16(PORT), 0, {}, 0};
  if (call(NR_BIND, fd, (long)&any, sizeof(any))) return -1;
  return fd;
}
// Whether the file holds text.
bool file_has(const char *path, const char *text) {
  static char buf[8192];
  int fd = (int)sys::open(path, 0);
  if (fd < 0) return false;
  long n = 0, r;
  while (n < (long)sizeof(buf) - 1 && (r = sys::read(fd, buf + n, sizeof(buf) - 1 - (size_t)n)) > 0) n += r;
  sys::close(fd);
  size_t tl = sys::strlen(text);
  for (long i = 0; i + (long)tl <= n; i++) {
    size_t k = 0;
    while (k < tl && buf[i + (long)k] == text[k]) k++;
    if (k == tl) return true;
  }
  return false;
}

void joins_and_refusals() {
  int r = receiver();
  TAP_EXPECT_GE(r, 0);
  TAP_EXPECT_EQ(membership(r, IPV6_JOIN_GROUP, GROUP, LO), 0);
  TAP_EXPECT_EQ(membership(r, IPV6_JOIN_GROUP, GROUP, LO), -EADDRINUSE);
  TAP_EXPECT_EQ(membership(r, IPV6_JOIN_GROUP, GROUP, 0), -EADDRINUSE);  // interface 0 clashes with any
  TAP_EXPECT_EQ(membership(r, IPV6_JOIN_GROUP, LOOPBACK, LO), -EINVAL);
  const uint8_t other_group[16] = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 7};
  TAP_EXPECT_EQ(membership(r, IPV6_JOIN_GROUP, other_group, 4000), -ENODEV);
  TAP_EXPECT_EQ(membership(r, IPV6_LEAVE_GROUP, other_group, LO), -EADDRNOTAVAIL);
  TAP_EXPECT_TRUE(file_has("/proc/net/igmp6", "lo              ff050000000000000000000000010003     1 "));
  TAP_EXPECT_EQ(membership(r, IPV6_LEAVE_GROUP, GROUP, LO), 0);
  TAP_EXPECT_EQ(membership(r, IPV6_LEAVE_GROUP, GROUP, LO), -EADDRNOTAVAIL);
  TAP_EXPECT_TRUE(!file_has("/proc/net/igmp6", "ff050000000000000000000000010003"));
  // Closing the socket leaves its groups.
  TAP_EXPECT_EQ(membership(r, IPV6_JOIN_GROUP, GROUP, LO), 0);
  sys::close(r);
  TAP_EXPECT_TRUE(!file_has("/proc/net/igmp6", "ff050000000000000000000000010003"));
}

void include_filter() {
  int r = receiver();
  TAP_EXPECT_GE(r, 0);
  TAP_EXPECT_EQ(membership(r, IPV6_JOIN_GROUP, GROUP, LO), 0);
  // Only fd00::9 may send.
  group_filter gf = {};
  gf.ifindex = LO;
  slot(gf.group, GROUP);
  gf.fmode = MCAST_INCLUDE;
  gf.numsrc = 1;
  slot(gf.srcs[0], OTHER);
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, r, SOL_IPV6, MCAST_MSFILTER, (long)&gf, 139), -EINVAL);
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, r, SOL_IPV6, MCAST_MSFILTER, (long)&gf, 140), -EINVAL);  // no room for the source
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, r, SOL_IPV6, MCAST_MSFILTER, (long)&gf, 140 + 128), 0);
  TAP_EXPECT_TRUE(file_has("/proc/net/mcfilter6", "ff050000000000000000000000010003 fd000000000000000000000000000009      1      0"));

  // Read back: include mode, one source, 140 + 128 bytes.
  group_filter back = {};
  back.ifindex = LO;
  slot(back.group, GROUP);
  back.numsrc = 4;
  int len = sizeof(back);
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, r, SOL_IPV6, MCAST_MSFILTER, (long)&back, (long)&len), 0);
  TAP_EXPECT_EQ(len, 140 + 128);
  TAP_EXPECT_EQ(back.fmode, MCAST_INCLUDE);
  TAP_EXPECT_EQ(back.numsrc, 1);
  TAP_EXPECT_EQ(back.srcs[0][0], AF_INET6);
  TAP_EXPECT_EQ(back.srcs[0][8], 0xfd);
  TAP_EXPECT_EQ(back.srcs[0][23], 9);

  // ::1 joins the list as a source-specific join (the existing membership is accepted).
  uint8_t req[260] = {};
  uint32_t lo = LO;
  for (int i = 0; i < 4; i++) req[i] = (uint8_t)(lo >> (8 * i));
  slot(req + 4, GROUP);
  slot(req + 132, LOOPBACK);
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, r, SOL_IPV6, MCAST_JOIN_SOURCE_GROUP, (long)req, sizeof(req)), 0);
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, r, SOL_IPV6, MCAST_JOIN_SOURCE_GROUP, (long)req, sizeof(req)), -EADDRNOTAVAIL);
  back.numsrc = 1;  // room for one of the two
  len = sizeof(back);
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, r, SOL_IPV6, MCAST_MSFILTER, (long)&back, (long)&len), 0);
  TAP_EXPECT_EQ(back.numsrc, 2);
  TAP_EXPECT_EQ(len, 140 + 128);
  sys::close(r);
  TAP_EXPECT_TRUE(!file_has("/proc/net/mcfilter6", "ff050000000000000000000000010003"));
}

const tap::test_case cases[] = {
    {"joins_and_refusals", joins_and_refusals},
    {"include_filter", include_filter},
};

}  // namespace

extern "C" int main(int, char **) {
  sock::lo_up();
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::print("proc mount failed\n");
  tap::run("ipv6_mcast", cases, sizeof(cases) / sizeof(cases[0]));
}
