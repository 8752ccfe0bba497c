// IPv6-level socket options and what IPv6 datagram sockets are told, over
// lo with raw sockets: the option table (values read back, refusals),
// control messages of sends and receives, ICMPv6 errors and local errors
// on the error queue, path-MTU notices, and the statistics and socket
// files under /proc/net.
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

using sys::call;
using sock::iovec;
using sock::msghdr;

enum : long {
  NR_SOCKET = 359, NR_BIND = 361, NR_CONNECT = 362, NR_GETSOCKOPT = 365, NR_SETSOCKOPT = 366, NR_SENDTO = 369,
  NR_SENDMSG = 370, NR_RECVFROM = 371, NR_RECVMSG = 372,
};
constexpr int AF_INET6 = 10, SOCK_RAW = 3, SOCK_DGRAM = 2, SOL_SOCKET = 1, SOL_IPV6 = 41, SOL_RAW = 255;
constexpr int MSG_DONTWAIT = 0x40, MSG_ERRQUEUE = 0x2000, MSG_TRUNC = 0x20;
constexpr int IPV6_HDRINCL = 36;
// Option and control-message numbers of level 41.
enum : int {
  UNICAST_HOPS = 16, MULTICAST_IF = 17, MULTICAST_HOPS = 18, MULTICAST_LOOP = 19, JOIN_GROUP = 20,
  ROUTER_ALERT = 22, MTU_DISCOVER = 23, MTU = 24, RECVERR = 25, V6ONLY = 26, RECVERR_RFC4884 = 31,
  RECVPKTINFO = 49, PKTINFO = 50, RECVHOPLIMIT = 51, HOPLIMIT = 52, RECVHOPOPTS = 53, HOPOPTS = 54, RTHDR = 57,
  DSTOPTS = 59, RECVPATHMTU = 60,
  PATHMTU = 61, DONTFRAG = 62, RECVTCLASS = 66, TCLASS = 67, ADDR_PREFERENCES = 72, MINHOPCOUNT = 73,
  UNICAST_IF = 76, JOIN_ANYCAST = 27, LEAVE_ANYCAST = 28,
};

using sock::sockaddr_in6;
struct in6_pktinfo {
  uint8_t addr[16];
  int ifindex;
};
static_assert(sizeof(in6_pktinfo) == 20, "user ABI record");
using sock::cmsghdr;
struct ee_record {
  uint32_t err;
  uint8_t origin, type, code, pad;
  uint32_t info, data;
  sockaddr_in6 offender;
};
static_assert(sizeof(ee_record) == 44, "user ABI record");

sockaddr_in6 lo6() {
  sockaddr_in6 a = {};
  a.family = AF_INET6;
  a.addr[15] = 1;
  return a;
}
bool is_lo(const uint8_t *a) {
  for (int i = 0; i < 15; i++)
    if (a[i]) return false;
  return a[15] == 1;
}

int raw6(int protocol) { return (int)call(NR_SOCKET, AF_INET6, SOCK_RAW, protocol); }
long setopt(int fd, int level, int name, const void *val, long len) {
  return call(NR_SETSOCKOPT, fd, level, name, (long)val, len);
}
long setint(int fd, int name, int v) { return setopt(fd, SOL_IPV6, name, &v, 4); }
long getopt(int fd, int level, int name, void *val, int *len) {
  return call(NR_GETSOCKOPT, fd, level, name, (long)val, (long)len);
}
int getint(int fd, int name, long *err = nullptr) {
  int v = -12345, len = 4;
  long r = getopt(fd, SOL_IPV6, name, &v, &len);
  if (err) *err = r;
  return r ? (int)r : v;
}
long send_to(int fd, const void *buf, size_t len) {
  sockaddr_in6 to = lo6();
  return sys::call6(NR_SENDTO, fd, (long)buf, (long)len, 0, (long)&to, sizeof(to));
}

// A send to ::1 with control messages built from a table.
struct cmsg_item {
  int level, type;
  const void *data;
  uint32_t len;
};
long send_with(int fd, const void *buf, size_t n, const cmsg_item *items, int count, long controllen = -1,
               uint16_t port = 0) {
  alignas(4) uint8_t control[256] = {};
  size_t off = 0;
  for (int i = 0; i < count; i++) {
    auto *cm = (cmsghdr *)(control + off);
    cm->len = 12 + items[i].len;
    cm->level = items[i].level;
    cm->type = items[i].type;
    __builtin_memcpy(cm + 1, items[i].data, items[i].len);
    off += (12 + items[i].len + 3) & ~3u;
  }
  sockaddr_in6 to = lo6();
  to.port = __builtin_bswap16(port);
  iovec iov = {(void *)buf, n};
  msghdr m = {&to, sizeof(to), &iov, 1, control, controllen >= 0 ? (size_t)controllen : off, 0};
  return call(NR_SENDMSG, fd, (long)&m, 0);
}

// A non-blocking receive with room for control messages.
struct received {
  long n;
  msghdr m;
  sockaddr_in6 from;
  uint8_t data[2048];
  alignas(4) uint8_t control[256];
};
void recv_msg(int fd, received &r, size_t len, int flags) {
  static iovec iov;
  iov = {r.data, len};
  r.from = {};
  r.m = {&r.from, sizeof(r.from), &iov, 1, r.control, sizeof(r.control), 0};
  r.n = call(NR_RECVMSG, fd, (long)&r.m, flags | MSG_DONTWAIT);
}
// The same once something is there to read: a datagram sent over the
// loopback arrives when its receive work runs, which a busy guest may hand
// to its softirq thread (waits up to 30 s of the guest's clock).
void recv_ready(int fd, received &r, size_t len) {
  sock::wait_readable(fd, 30);
  recv_msg(fd, r, len, 0);
}
// The data of the control message of level 41 and this type, or null.
const uint8_t *find_cmsg(const received &r, int type, uint32_t *len = nullptr) {
  for (size_t off = 0; off + 12 <= r.m.controllen;) {
    auto *cm = (const cmsghdr *)(r.control + off);
    if (cm->len < 12) break;
    if (cm->level == SOL_IPV6 && cm->type == type) {
      if (len) *len = cm->len - 12;
      return (const uint8_t *)(cm + 1);
    }
    off += (cm->len + 3) & ~3u;
  }
  return nullptr;
}
int cmsg_int(const received &r, int type) {
  const uint8_t *d = find_cmsg(r, type);
  if (!d) return -12345;
  int v;
  __builtin_memcpy(&v, d, 4);
  return v;
}

// ---- the option table ---------------------------------------------------------------------------

// Each row sets a value (of the given length) and reads the option back.
void option_table() {
  int fd = raw6(253);
  TAP_EXPECT_GE(fd, 0);
  const struct {
    int name, value;
    long len, want;
    int reads;
  } rows[] = {
      {UNICAST_HOPS, 5, 4, 0, 5},       {UNICAST_HOPS, -1, 4, 0, 64},     {UNICAST_HOPS, 256, 4, -22, 64},
      {UNICAST_HOPS, 9, 2, -22, 64},    {MULTICAST_HOPS, -1, 4, 0, 1},    {MULTICAST_HOPS, 300, 4, -22, 1},
      {MULTICAST_HOPS, 7, 4, 0, 7},     {MULTICAST_LOOP, 2, 4, -22, 1},   {MULTICAST_LOOP, 0, 4, 0, 0},
      {MULTICAST_IF, 1, 4, 0, 1},       {MULTICAST_IF, 99, 4, -19, 1},    {MULTICAST_IF, 0, 4, 0, 0},
      {TCLASS, 0x28, 4, 0, 0x28},       {TCLASS, -1, 4, 0, 0},            {TCLASS, 256, 4, -22, 0},
      {MTU_DISCOVER, 6, 4, -22, 1},     {MTU_DISCOVER, 2, 4, 0, 2},       {RECVERR, 1, 4, 0, 1},
      {RECVERR_RFC4884, 2, 4, -22, 0},  {RECVERR_RFC4884, 1, 4, 0, 1},    {RECVPKTINFO, 1, 4, 0, 1},
      {RECVPKTINFO, 1, 2, -22, 1},      {RECVHOPLIMIT, 3, 4, 0, 1},       {DONTFRAG, 1, 4, 0, 1},
      {DONTFRAG, 1, 1, 0, 0},           {MINHOPCOUNT, 256, 4, -22, 0},    {MINHOPCOUNT, 9, 4, 0, 9},
      {ADDR_PREFERENCES, 0x1, 4, 0, 0x401},  {ADDR_PREFERENCES, 0x3, 4, -22, 0x401},
      {ADDR_PREFERENCES, 0x404, 4, -22, 0x401}, {ADDR_PREFERENCES, 0x808, 4, -22, 0x401},
      {ADDR_PREFERENCES, 0x6, 4, 0, 0x6},    {ADDR_PREFERENCES, 0x500, 4, 0, 0x500},
      {UNICAST_IF, (int)__builtin_bswap32(1), 4, 0, (int)__builtin_bswap32(1)},
      {UNICAST_IF, (int)__builtin_bswap32(99), 4, -99, (int)__builtin_bswap32(1)},
      {UNICAST_IF, 0, 2, -22, (int)__builtin_bswap32(1)},
      // A raw socket's port is its protocol, so it is too late to choose IPv6 only.
      {V6ONLY, 1, 4, -22, 0},
  };
  for (auto &r : rows) {
    TAP_EXPECT_EQ(setopt(fd, SOL_IPV6, r.name, &r.value, r.len), r.want);
    TAP_EXPECT_EQ(getint(fd, r.name), r.reads);
  }
  // A read is an int at most; a shorter buffer gets the first bytes.
  int v = 0x11223344;
  int len = 9;
  TAP_EXPECT_EQ(getopt(fd, SOL_IPV6, UNICAST_HOPS, &v, &len), 0);
  TAP_EXPECT_EQ(len, 4);
  uint8_t one[4] = {0xee, 0xee, 0xee, 0xee};
  len = 1;
  TAP_EXPECT_EQ(getopt(fd, SOL_IPV6, TCLASS, one, &len), 0);
  TAP_EXPECT_EQ(one[1], 0xee);
  // Names nobody handles, set-only and get-only names, the IPv4 level on a raw socket.
  const struct {
    int level, name;
    long set, get;
  } refusals[] = {
      {SOL_IPV6, 100, -92, -92}, {SOL_IPV6, PATHMTU, -92, -107}, {SOL_IPV6, MTU, -22, -107},
      {SOL_IPV6, JOIN_GROUP, -22, -92}, {0, 1, -92, -92},  {SOL_IPV6, HOPOPTS, -22, 0},
      {SOL_IPV6, ROUTER_ALERT, -92, -92},
  };
  for (auto &r : refusals) {
    int val = 1;
    uint8_t buf[32] = {};
    int blen = 32;
    TAP_EXPECT_EQ(setopt(fd, r.level, r.name, &val, 4), r.set);
    TAP_EXPECT_EQ(getopt(fd, r.level, r.name, buf, &blen), r.get);
  }
  // A name this level does not know is asked of the filter modules only once the length has been read.
  uint8_t spare[4];
  TAP_EXPECT_EQ(getopt(fd, SOL_IPV6, 100, spare, (int *)16), -14);
  // A flow-label read takes a get request only (action 0).
  uint8_t req[32] = {};
  int rlen = 32;
  req[20] = 1;  // put
  TAP_EXPECT_EQ(getopt(fd, SOL_IPV6, 32, req, &rlen), -22);
  // Old-style packet options: a length with no buffer is a fault.
  TAP_EXPECT_EQ(setopt(fd, SOL_IPV6, 6, nullptr, 8), -14);
  // Only a connected UDP socket turns into an IPv4 one.
  TAP_EXPECT_EQ(setint(fd, 1, 10), -22);
  TAP_EXPECT_EQ(setint(fd, 1, 2), -92);
  // The fragment size accepts 0 or at least the IPv6 minimum MTU.
  TAP_EXPECT_EQ(setint(fd, MTU, 1279), -22);
  TAP_EXPECT_EQ(setint(fd, MTU, 1280), 0);
  TAP_EXPECT_EQ(setint(fd, MTU, 0), 0);
  // Connected, the route's MTU is known.
  sockaddr_in6 to = lo6();
  TAP_EXPECT_EQ(call(NR_CONNECT, fd, (long)&to, sizeof(to)), 0);
  TAP_EXPECT_EQ(getint(fd, MTU), 65536);
  struct {
    sockaddr_in6 addr;
    uint32_t mtu;
  } info = {};
  len = 31;
  TAP_EXPECT_EQ(getopt(fd, SOL_IPV6, PATHMTU, &info, &len), -22);
  len = 40;
  TAP_EXPECT_EQ(getopt(fd, SOL_IPV6, PATHMTU, &info, &len), 0);
  TAP_EXPECT_EQ(len, 32);
  TAP_EXPECT_EQ(info.mtu, 65536u);
  sys::close(fd);
  // Router alerts are for raw sockets of protocol 255, once each.
  int ra = raw6(255);
  TAP_EXPECT_EQ(setint(ra, ROUTER_ALERT, 0), 0);
  TAP_EXPECT_EQ(setint(ra, ROUTER_ALERT, 0), -98);
  TAP_EXPECT_EQ(setint(ra, ROUTER_ALERT, -1), 0);
  TAP_EXPECT_EQ(setint(ra, ROUTER_ALERT, -1), -105);
  TAP_EXPECT_EQ(setint(ra, ROUTER_ALERT, 1), 0);
  sys::close(ra);  // closing leaves the list
}

// ---- control messages ---------------------------------------------------------------------------

// The hop limit, traffic class and source a send asks for reach the
// receiver, which is told them with the packet information.
void control_messages() {
  int tx = raw6(253), rx = raw6(253);
  TAP_EXPECT_GE(rx, 0);
  TAP_EXPECT_EQ(setint(rx, RECVPKTINFO, 1), 0);
  TAP_EXPECT_EQ(setint(rx, RECVHOPLIMIT, 1), 0);
  TAP_EXPECT_EQ(setint(rx, RECVTCLASS, 1), 0);
  int hops = 7, tclass = 0x20;
  in6_pktinfo pi = {};
  pi.addr[15] = 1;
  pi.ifindex = 1;
  const cmsg_item items[] = {
      {SOL_IPV6, HOPLIMIT, &hops, 4}, {SOL_IPV6, TCLASS, &tclass, 4}, {SOL_IPV6, PKTINFO, &pi, 20},
      {6, 1, &hops, 4},  // another level is ignored
  };
  uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  TAP_EXPECT_EQ(send_with(tx, data, sizeof(data), items, 4), 6);
  static received r;
  recv_ready(rx, r, sizeof(r.data));
  TAP_EXPECT_EQ(r.n, 6);
  TAP_EXPECT_EQ(cmsg_int(r, HOPLIMIT), 7);
  TAP_EXPECT_EQ(cmsg_int(r, TCLASS), 0x20);
  const uint8_t *got = find_cmsg(r, PKTINFO);
  TAP_EXPECT_TRUE(got != nullptr);
  if (got) {
    in6_pktinfo rpi;
    __builtin_memcpy(&rpi, got, sizeof(rpi));
    TAP_EXPECT_TRUE(is_lo(rpi.addr));
    TAP_EXPECT_EQ(rpi.ifindex, 1);
  }
  // Without them the socket's own hop limit is sent; a hop limit of -1 means just that.
  TAP_EXPECT_EQ(setint(tx, UNICAST_HOPS, 9), 0);
  int unset = -1;
  const cmsg_item dflt[] = {{SOL_IPV6, HOPLIMIT, &unset, 4}};
  TAP_EXPECT_EQ(send_with(tx, data, sizeof(data), dflt, 1), 6);
  recv_ready(rx, r, sizeof(r.data));
  TAP_EXPECT_EQ(cmsg_int(r, HOPLIMIT), 9);
  // What a send refuses.
  int v256 = 256, v2 = 2;
  uint8_t eight[8] = {}, rthdr[8] = {59, 0, 4, 0};
  in6_pktinfo nodev = pi, foreign = {};
  nodev.ifindex = 99;
  foreign.addr[0] = 0x20;
  foreign.addr[1] = 0x01;
  foreign.addr[15] = 5;
  const struct {
    cmsg_item item;
    long want;
  } bad[] = {
      {{SOL_IPV6, HOPLIMIT, eight, 8}, -22},  {{SOL_IPV6, HOPLIMIT, &v256, 4}, -22},
      {{SOL_IPV6, TCLASS, &v256, 4}, -22},    {{SOL_IPV6, DONTFRAG, &v2, 4}, -22},
      {{SOL_IPV6, RTHDR, rthdr, 8}, -22},     {{SOL_IPV6, 99, &v2, 4}, -22},
      {{SOL_IPV6, PKTINFO, &nodev, 20}, -19}, {{SOL_IPV6, PKTINFO, &foreign, 20}, -22},
      {{SOL_IPV6, PKTINFO, &pi, 16}, -22},
  };
  for (auto &c : bad) TAP_EXPECT_EQ(send_with(tx, data, sizeof(data), &c.item, 1), c.want);
  // A message longer than the control area is refused.
  TAP_EXPECT_EQ(send_with(tx, data, sizeof(data), dflt, 1, 14), -22);
  TAP_EXPECT_EQ(sys::call6(NR_RECVFROM, rx, (long)data, 6, MSG_DONTWAIT, 0, 0), -11);
  // The sticky packet information: an interface that does not exist is refused.
  TAP_EXPECT_EQ(setopt(tx, SOL_IPV6, PKTINFO, &pi, 20), 0);
  TAP_EXPECT_EQ(setopt(tx, SOL_IPV6, PKTINFO, &pi, 19), -22);
  TAP_EXPECT_EQ(setopt(tx, SOL_IPV6, PKTINFO, nullptr, 20), -22);
  TAP_EXPECT_EQ(send_to(tx, data, sizeof(data)), 6);
  recv_ready(rx, r, sizeof(r.data));
  TAP_EXPECT_EQ(r.n, 6);
  sys::close(tx);
  sys::close(rx);
  // A UDP send takes the pinned interface before its own messages: a
  // packet-information interface other than it is a conflict (-22), checked
  // before whether that interface exists (-19 without a pinned one).
  int utx = (int)call(NR_SOCKET, AF_INET6, SOCK_DGRAM, 17), urx = (int)call(NR_SOCKET, AF_INET6, SOCK_DGRAM, 17);
  sockaddr_in6 at = lo6();
  at.port = __builtin_bswap16(4242);
  TAP_EXPECT_EQ(call(NR_BIND, urx, (long)&at, sizeof(at)), 0);
  in6_pktinfo lo_only = {}, on_lo = {};
  lo_only.ifindex = 1;
  on_lo.ifindex = 1;
  const struct {
    bool pinned;
    const in6_pktinfo *info;
    long want;
  } udp_cases[] = {{false, &nodev, -19}, {true, &nodev, -22}, {true, &on_lo, 6}};
  for (auto &c : udp_cases) {
    if (c.pinned) TAP_EXPECT_EQ(setopt(utx, SOL_IPV6, PKTINFO, &lo_only, 20), 0);
    const cmsg_item item = {SOL_IPV6, PKTINFO, c.info, 20};
    TAP_EXPECT_EQ(send_with(utx, data, sizeof(data), &item, 1, -1, 4242), c.want);
  }
  recv_ready(urx, r, sizeof(r.data));
  TAP_EXPECT_EQ(r.n, 6);
  sys::close(utx);
  sys::close(urx);
}

// ---- the error queue ----------------------------------------------------------------------------

// An ICMPv6 error about a protocol-253 packet from ::1 to ::1, with the
// quoted packet's first payload bytes; it has been taken in on return.
long send_icmp_error(int icmp, uint8_t type, uint8_t code, uint32_t info) {
  uint8_t msg[8 + 40 + 8] = {type, code, 0, 0};
  for (int i = 0; i < 4; i++) msg[4 + i] = (uint8_t)(info >> (24 - 8 * i));
  uint8_t *q = msg + 8;
  q[0] = 0x60;
  q[5] = 8;
  q[6] = 253;
  q[7] = 64;
  q[23] = 1;
  q[39] = 1;
  for (int i = 0; i < 8; i++) q[40 + i] = (uint8_t)(0xa0 + i);
  long n = send_to(icmp, msg, sizeof(msg));
  sock::lo_settle();
  return n;
}

// Each error type reaches the reporting socket as its error number, with
// the quoted data, the peer as address and ::1 as offender.
void icmp_errors() {
  int icmp = raw6(58), fd = raw6(253);
  TAP_EXPECT_GE(fd, 0);
  static received r;
  recv_msg(fd, r, sizeof(r.data), MSG_ERRQUEUE);
  TAP_EXPECT_EQ(r.n, -11);
  // Not reporting: nothing is queued.
  TAP_EXPECT_EQ(send_icmp_error(icmp, 1, 4, 0), 56);
  recv_msg(fd, r, sizeof(r.data), MSG_ERRQUEUE);
  TAP_EXPECT_EQ(r.n, -11);
  TAP_EXPECT_EQ(setint(fd, RECVERR, 1), 0);
  const struct {
    uint8_t type, code;
    uint32_t info, err;
  } cases[] = {{1, 4, 0, 111}, {1, 0, 0, 101}, {1, 1, 0, 13}, {3, 0, 0, 113}, {4, 1, 44, 71}, {2, 0, 1300, 90}};
  for (auto &c : cases) {
    uint8_t drain[64];
    while (sys::call6(NR_RECVFROM, fd, (long)drain, sizeof(drain), MSG_DONTWAIT, 0, 0) >= 0) {
    }
    TAP_EXPECT_EQ(send_icmp_error(icmp, c.type, c.code, c.info), 56);
    // The error is also the socket's pending error, until the queue is read.
    int err = 0, elen = 4;
    TAP_EXPECT_EQ(getopt(fd, SOL_SOCKET, 4, &err, &elen), 0);
    TAP_EXPECT_EQ(err, (int)c.err);
    recv_msg(fd, r, sizeof(r.data), MSG_ERRQUEUE);
    TAP_EXPECT_EQ(r.n, 8);
    TAP_EXPECT_EQ(r.data[0], 0xa0);
    TAP_EXPECT_TRUE((r.m.flags & MSG_ERRQUEUE) != 0);
    TAP_EXPECT_TRUE(is_lo(r.from.addr));
    uint32_t len = 0;
    const uint8_t *d = find_cmsg(r, RECVERR, &len);
    TAP_EXPECT_EQ(len, 44u);
    if (!d) continue;
    ee_record ee;
    __builtin_memcpy(&ee, d, sizeof(ee));
    TAP_EXPECT_EQ(ee.err, c.err);
    TAP_EXPECT_EQ(ee.origin, 3);
    TAP_EXPECT_EQ(ee.type, c.type);
    TAP_EXPECT_EQ(ee.code, c.code);
    TAP_EXPECT_EQ(ee.info, c.info);
    TAP_EXPECT_EQ(ee.offender.family, AF_INET6);
    TAP_EXPECT_TRUE(is_lo(ee.offender.addr));
  }
  // A 4-byte read of an 8-byte error is cut and flagged.
  TAP_EXPECT_EQ(send_icmp_error(icmp, 1, 4, 0), 56);
  recv_msg(fd, r, 4, MSG_ERRQUEUE);
  TAP_EXPECT_EQ(r.n, 4);
  TAP_EXPECT_TRUE((r.m.flags & MSG_TRUNC) != 0);
  TAP_EXPECT_TRUE((r.m.flags & MSG_ERRQUEUE) != 0);
  // Turning reports off empties the queue.
  TAP_EXPECT_EQ(send_icmp_error(icmp, 1, 4, 0), 56);
  TAP_EXPECT_EQ(setint(fd, RECVERR, 0), 0);
  recv_msg(fd, r, sizeof(r.data), MSG_ERRQUEUE);
  TAP_EXPECT_EQ(r.n, -11);
  sys::close(fd);
  sys::close(icmp);
}

// A send too big for the socket's fragment size under "always don't
// fragment" fails and queues a local error carrying that size; with
// path-MTU notices asked for, the next read gives the notice instead.
void too_big_sends() {
  int fd = raw6(253);
  TAP_EXPECT_EQ(setint(fd, MTU_DISCOVER, 2), 0);
  TAP_EXPECT_EQ(setint(fd, MTU, 1280), 0);
  TAP_EXPECT_EQ(setint(fd, RECVERR, 1), 0);
  static uint8_t big[2000];
  TAP_EXPECT_EQ(send_to(fd, big, sizeof(big)), -90);
  TAP_EXPECT_EQ(send_to(fd, big, 1200), 1200);
  static received r;
  recv_msg(fd, r, sizeof(r.data), MSG_ERRQUEUE);
  TAP_EXPECT_EQ(r.n, 0);
  TAP_EXPECT_TRUE(is_lo(r.from.addr));
  const uint8_t *d = find_cmsg(r, RECVERR);
  TAP_EXPECT_TRUE(d != nullptr);
  if (d) {
    ee_record ee;
    __builtin_memcpy(&ee, d, sizeof(ee));
    TAP_EXPECT_EQ(ee.err, 90u);
    TAP_EXPECT_EQ(ee.origin, 1);
    TAP_EXPECT_EQ(ee.info, 1280u);
    TAP_EXPECT_EQ(ee.offender.family, 0);
  }
  sys::close(fd);
  // Protocol 255 without the header included: DONTFRAG keeps a notice.
  int raw = raw6(255);
  TAP_EXPECT_EQ(setopt(raw, SOL_RAW, IPV6_HDRINCL, "\0\0\0\0", 4), 0);
  TAP_EXPECT_EQ(setint(raw, MTU, 1280), 0);
  TAP_EXPECT_EQ(setint(raw, DONTFRAG, 1), 0);
  TAP_EXPECT_EQ(setint(raw, RECVPATHMTU, 1), 0);
  TAP_EXPECT_EQ(send_to(raw, big, sizeof(big)), -90);
  recv_ready(raw, r, sizeof(r.data));
  TAP_EXPECT_EQ(r.n, 0);
  TAP_EXPECT_TRUE(is_lo(r.from.addr));
  uint32_t len = 0;
  d = find_cmsg(r, PATHMTU, &len);
  TAP_EXPECT_EQ(len, 32u);
  if (d) {
    struct {
      sockaddr_in6 addr;
      uint32_t mtu;
    } notice;
    __builtin_memcpy(&notice, d, sizeof(notice));
    TAP_EXPECT_EQ(notice.mtu, 1280u);
    TAP_EXPECT_TRUE(is_lo(notice.addr.addr));
  }
  recv_msg(raw, r, sizeof(r.data), 0);
  TAP_EXPECT_EQ(r.n, -11);  // the notice is read once
  sys::close(raw);
}

// ---- connect ------------------------------------------------------------------------------------

// Each row connects (or fails to) and names the peer the socket then has
// (0: none, 1: ::1); a failed connect keeps the earlier peer.
void datagram_connect() {
  int fd = raw6(253);
  sockaddr_in6 any = lo6(), link = lo6(), group = lo6(), far = lo6(), v4 = lo6();
  any.addr[15] = 0;
  link.addr[0] = 0xfe;
  link.addr[1] = 0x80;
  group.addr[0] = 0xff;
  group.addr[1] = 0x02;
  far.addr[0] = 0x20;
  far.addr[1] = 0x01;
  far.addr[2] = 0x0d;
  far.addr[3] = 0xb8;
  v4.family = 2;
  const struct {
    const sockaddr_in6 *to;
    long len, want;
    int peer;
  } rows[] = {
      {&link, 28, -22, 0},   // a link-local peer needs a scope
      {&group, 28, -22, 0},  // so does a link-scope group, without a multicast interface
      {&v4, 16, -97, 0},     // raw IPv6 sockets take IPv6 peers only
      {&any, 20, -22, 0},    {&any, 28, 0, 1},  // :: is loopback
      {&far, 28, -101, 1},   // no route: the peer stays
  };
  // A send without an address goes to the peer, here back to the socket itself.
  for (auto &r : rows) {
    TAP_EXPECT_EQ(call(NR_CONNECT, fd, (long)r.to, r.len), r.want);
    uint8_t b[4] = {1, 2, 3, 4};
    TAP_EXPECT_EQ(sys::call6(NR_SENDTO, fd, (long)b, 4, 0, 0, 0), r.peer ? 4 : -89);
    if (r.peer) sock::wait_readable(fd, 30);
    TAP_EXPECT_EQ(sys::call6(NR_RECVFROM, fd, (long)b, 4, MSG_DONTWAIT, 0, 0), r.peer ? 4 : -11);
  }
  sys::close(fd);
}

// ---- /proc/net ----------------------------------------------------------------------------------

// The value of one "snmp6" line, or -1.
long counter(const char *text, const char *name) {
  char line[128];
  text::line_with(text, name, line, sizeof(line));
  const char *p = line;
  while (*p && *p != '\t') p++;
  if (!*p) return -1;
  long v = 0;
  for (p++; *p >= '0' && *p <= '9'; p++) v = v * 10 + (*p - '0');
  return v;
}

void proc_files() {
  static char buf[16384];
  TAP_EXPECT_GT(text::slurp("/proc/net/snmp6", buf, sizeof(buf)), 0);
  long echos = counter(buf, "Icmp6InEchos "), replies = counter(buf, "Icmp6OutEchoReplies ");
  long out = counter(buf, "Ip6OutRequests ");
  TAP_EXPECT_GE(echos, 0);
  // 32 IPv6, 5 ICMPv6, 30 named message, 8 UDP and 7 UDP-Lite lines, besides the numbered message lines.
  int named = 0;
  for (const char *p = buf; *p;) {
    const char *end = p;
    while (*end && *end != '\n') end++;
    bool numbered = false;
    for (const char *q = p; q + 4 <= end; q++)
      if (q[0] == 'T' && q[1] == 'y' && q[2] == 'p' && q[3] == 'e') numbered = true;
    if (!numbered && end > p) named++;
    p = *end ? end + 1 : end;
  }
  TAP_EXPECT_EQ(named, 82);
  TAP_EXPECT_TRUE(text::contains(buf, "Udp6InDatagrams"));
  TAP_EXPECT_TRUE(text::contains(buf, "UdpLite6InCsumErrors"));
  int fd = raw6(58);
  uint8_t req[8] = {128, 0, 0, 0, 0, 9, 0, 1};
  TAP_EXPECT_EQ(send_to(fd, req, sizeof(req)), 8);
  sock::lo_settle();
  TAP_EXPECT_GT(text::slurp("/proc/net/snmp6", buf, sizeof(buf)), 0);
  TAP_EXPECT_EQ(counter(buf, "Icmp6InEchos "), echos + 1);
  TAP_EXPECT_EQ(counter(buf, "Icmp6OutEchoReplies "), replies + 1);
  TAP_EXPECT_GE(counter(buf, "Ip6OutRequests "), out + 2);
  TAP_EXPECT_GE(counter(buf, "Icmp6InType128 "), 1);
  // A whole packet of a protocol nobody takes is answered with a parameter problem.
  long unknown = counter(buf, "Ip6InUnknownProtos "), problems = counter(buf, "Icmp6OutParmProblems ");
  int hi = raw6(255);
  uint8_t pkt[48] = {0x60, 0, 0, 0, 0, 8, 252, 64};
  pkt[23] = pkt[39] = 1;
  TAP_EXPECT_EQ(send_to(hi, pkt, sizeof(pkt)), 48);
  sys::close(hi);
  sock::lo_settle();
  TAP_EXPECT_GT(text::slurp("/proc/net/snmp6", buf, sizeof(buf)), 0);
  TAP_EXPECT_EQ(counter(buf, "Ip6InUnknownProtos "), unknown + 1);
  TAP_EXPECT_EQ(counter(buf, "Icmp6OutParmProblems "), problems + 1);
  TAP_EXPECT_GE(counter(buf, "Icmp6OutType4 "), 1);
  // The socket is listed with its protocol as port, and counted.
  int other = raw6(253);
  TAP_EXPECT_GT(text::slurp("/proc/net/raw6", buf, sizeof(buf)), 0);
  TAP_EXPECT_TRUE(text::starts(buf, "  sl  local_address                         remote_address                        st "
                                    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"));
  TAP_EXPECT_TRUE(text::contains(buf, ": 00000000000000000000000000000000:00FD 00000000000000000000000000000000:0000 07 "));
  TAP_EXPECT_GT(text::slurp("/proc/net/sockstat6", buf, sizeof(buf)), 0);
  TAP_EXPECT_TRUE(text::contains(buf, "RAW6: inuse "));
  TAP_EXPECT_TRUE(text::contains(buf, "FRAG6: inuse 0 memory 0\n"));
  TAP_EXPECT_TRUE(!text::contains(buf, "RAW6: inuse 0\n"));
  TAP_EXPECT_GT(text::slurp("/proc/net/dev_snmp6/lo", buf, sizeof(buf)), 0);
  TAP_EXPECT_TRUE(text::starts(buf, "ifIndex                         \t1\n"));
  TAP_EXPECT_GE(counter(buf, "Icmp6InEchos "), 1);
  sys::close(other);
  sys::close(fd);
}

// ---- sticky extension headers -------------------------------------------------------------------

// A sticky hop-by-hop header reads back as set and goes with every send; a
// send's own header goes with that send only; malformed headers are refused.
void sticky_headers() {
  int tx = raw6(253), rx = raw6(253);
  TAP_EXPECT_GE(rx, 0);
  TAP_EXPECT_EQ(setint(rx, RECVHOPOPTS, 1), 0);
  const uint8_t hbh[8] = {0, 0, 1, 4, 0, 0, 0, 0};  // PadN of four bytes
  TAP_EXPECT_EQ(setopt(tx, SOL_IPV6, HOPOPTS, hbh, 8), 0);
  uint8_t buf[32] = {};
  int len = 32;
  TAP_EXPECT_EQ(getopt(tx, SOL_IPV6, HOPOPTS, buf, &len), 0);
  TAP_EXPECT_EQ(len, 8);
  TAP_EXPECT_TRUE(__builtin_memcmp(buf + 1, hbh + 1, 7) == 0);
  uint8_t data[6] = {9, 8, 7, 6, 5, 4};
  TAP_EXPECT_EQ(send_to(tx, data, sizeof(data)), 6);
  static received r;
  recv_ready(rx, r, sizeof(r.data));
  TAP_EXPECT_EQ(r.n, 6);
  uint32_t clen = 0;
  const uint8_t *got = find_cmsg(r, HOPOPTS, &clen);
  TAP_EXPECT_TRUE(got != nullptr && clen == 8 && got[0] == 253 && got[2] == 1 && got[3] == 4);
  // Control messages that carry no header leave the sticky one in place.
  int hops = 5;
  const cmsg_item hop_limit[] = {{SOL_IPV6, HOPLIMIT, &hops, 4}};
  TAP_EXPECT_EQ(send_with(tx, data, sizeof(data), hop_limit, 1), 6);
  recv_ready(rx, r, sizeof(r.data));
  TAP_EXPECT_EQ(r.n, 6);
  TAP_EXPECT_TRUE(find_cmsg(r, HOPOPTS) != nullptr);
  // Removed, it reads as empty and sends go without it.
  TAP_EXPECT_EQ(setopt(tx, SOL_IPV6, HOPOPTS, nullptr, 0), 0);
  len = 32;
  TAP_EXPECT_EQ(getopt(tx, SOL_IPV6, HOPOPTS, buf, &len), 0);
  TAP_EXPECT_EQ(len, 0);
  TAP_EXPECT_EQ(send_to(tx, data, sizeof(data)), 6);
  recv_ready(rx, r, sizeof(r.data));
  TAP_EXPECT_EQ(r.n, 6);
  TAP_EXPECT_TRUE(find_cmsg(r, HOPOPTS) == nullptr);
  // A send's own hop-by-hop header; two in one send are refused.
  const cmsg_item one[] = {{SOL_IPV6, HOPOPTS, hbh, 8}};
  TAP_EXPECT_EQ(send_with(tx, data, sizeof(data), one, 1), 6);
  recv_ready(rx, r, sizeof(r.data));
  TAP_EXPECT_TRUE(find_cmsg(r, HOPOPTS) != nullptr);
  const cmsg_item two[] = {{SOL_IPV6, HOPOPTS, hbh, 8}, {SOL_IPV6, HOPOPTS, hbh, 8}};
  TAP_EXPECT_EQ(send_with(tx, data, sizeof(data), two, 2), -22);
  // Lengths: not a multiple of 8, a header longer than given, a null value.
  const uint8_t longer[8] = {0, 1, 1, 4, 0, 0, 0, 0};
  const uint8_t rt0[24] = {0, 2, 0, 1};
  const struct {
    int name;
    const void *val;
    unsigned int len;
  } bad[] = {{HOPOPTS, hbh, 6}, {HOPOPTS, longer, 8}, {HOPOPTS, nullptr, 8}, {DSTOPTS, hbh, 4}, {RTHDR, rt0, 24}};
  for (auto &b : bad) TAP_EXPECT_EQ(setopt(tx, SOL_IPV6, b.name, b.val, b.len), -22);
  // The old form: the sticky options as one control-message buffer.
  alignas(4) uint8_t control[20] = {};
  auto *cm = (cmsghdr *)control;
  cm->len = 20;
  cm->level = SOL_IPV6;
  cm->type = HOPOPTS;
  __builtin_memcpy(cm + 1, hbh, 8);
  TAP_EXPECT_EQ(setopt(tx, SOL_IPV6, 6, control, 20), 0);
  len = 32;
  TAP_EXPECT_EQ(getopt(tx, SOL_IPV6, HOPOPTS, buf, &len), 0);
  TAP_EXPECT_EQ(len, 8);
  TAP_EXPECT_EQ(send_to(tx, data, sizeof(data)), 6);
  recv_ready(rx, r, sizeof(r.data));
  TAP_EXPECT_TRUE(find_cmsg(r, HOPOPTS) != nullptr);
  cm->type = RTHDR;
  TAP_EXPECT_EQ(setopt(tx, SOL_IPV6, 6, control, 20), -22);
  TAP_EXPECT_EQ(setopt(tx, SOL_IPV6, 6, nullptr, 0), 0);
  len = 32;
  TAP_EXPECT_EQ(getopt(tx, SOL_IPV6, HOPOPTS, buf, &len), 0);
  TAP_EXPECT_EQ(len, 0);
  sys::close(tx);
  sys::close(rx);
}

// Anycast joins through the socket option: the refusals a host gives on lo, and a leave never joined.
void anycast_joins() {
  int fd = raw6(253);
  TAP_EXPECT_GE(fd, 0);
  struct {
    uint8_t addr[16];
    int ifindex;
  } mreq = {{}, 1};
  static_assert(sizeof(mreq) == 20, "user ABI record");
  TAP_EXPECT_EQ(setopt(fd, SOL_IPV6, JOIN_ANYCAST, &mreq, 19), -22);  // too short
  mreq.addr[0] = 0xff;
  mreq.addr[1] = 0x02;
  mreq.addr[15] = 1;
  TAP_EXPECT_EQ(setopt(fd, SOL_IPV6, JOIN_ANYCAST, &mreq, 20), -22);  // multicast
  mreq.addr[0] = mreq.addr[1] = 0;
  TAP_EXPECT_EQ(setopt(fd, SOL_IPV6, JOIN_ANYCAST, &mreq, 20), -22);  // ::1 is the host's own
  mreq.addr[15] = 2;
  TAP_EXPECT_EQ(setopt(fd, SOL_IPV6, JOIN_ANYCAST, &mreq, 20), -99);  // outside lo's prefixes
  mreq.ifindex = 99;
  TAP_EXPECT_EQ(setopt(fd, SOL_IPV6, JOIN_ANYCAST, &mreq, 20), -19);  // no such device
  TAP_EXPECT_EQ(setopt(fd, SOL_IPV6, LEAVE_ANYCAST, &mreq, 20), -2);  // never joined
  sys::close(fd);
}

const tap::test_case cases[] = {
    {"sticky_headers", sticky_headers}, {"option_table", option_table}, {"anycast_joins", anycast_joins},
    {"control_messages", control_messages}, {"icmp_errors", icmp_errors},
    {"too_big_sends", too_big_sends}, {"datagram_connect", datagram_connect}, {"proc_files", proc_files},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::print("proc mount failed\n");
  sock::lo_up();
  tap::run("ipv6_sockopt", cases, sizeof(cases) / sizeof(cases[0]));
}
