// UDP, UDP-Lite and ICMPv6 echo sockets over IPv6 on lo: datagrams and
// their sender names, a connected socket's refused port, IPv4-mapped peers
// (and bindv6only refusing them), reuse-port groups, one port bound by
// both families and by two IPv6 addresses, UDP-Lite coverage, truncation,
// bad checksums, echo sockets within and outside the namespace's group
// range, and the /proc/net tables (owners as the reader's user namespace
// sees them).
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::call;
using sys::call6;

enum : long {
  NR_SOCKET = 359, NR_BIND = 361, NR_CONNECT = 362, NR_GETSOCKNAME = 367, NR_SETSOCKOPT = 366, NR_SENDTO = 369,
  NR_SENDMSG = 370, NR_RECVFROM = 371, NR_RECVMSG = 372, NR_SETRESGID32 = 210,
};
constexpr int SOL_IPV6 = 41, IPV6_ADDRFORM = 1, IPV6_UNICAST_HOPS = 16, IPV6_RECVERR = 25, IPV6_V6ONLY = 26, IPV6_RECVPKTINFO = 49,
              IPV6_PKTINFO = 50, IPV6_RECVHOPLIMIT = 51, IPV6_HOPLIMIT = 52, IPV6_FREEBIND = 78, MSG_ERRQUEUE = 0x2000;
constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 2, SOCK_RAW = 3, SOL_SOCKET = 1, SO_REUSEPORT = 15, SO_RCVTIMEO = 20,
              SOL_UDP = 17, SOL_UDPLITE = 136, UDP_NO_CHECK6_RX = 102, UDPLITE_SEND_CSCOV = 10,
              UDPLITE_RECV_CSCOV = 11, MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40;

using sock::sockaddr_in6;

uint16_t be16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }

sockaddr_in6 six(uint8_t last, uint16_t port) {
  sockaddr_in6 a = {};
  a.family = AF_INET6;
  a.port = be16(port);
  a.addr[15] = last;
  return a;
}
sockaddr_in6 mapped(uint32_t v4, uint16_t port) {
  sockaddr_in6 a = six(0, port);
  a.addr[10] = a.addr[11] = 0xff;
  for (int i = 0; i < 4; i++) a.addr[12 + i] = (uint8_t)(v4 >> (8 * i));
  return a;
}
constexpr uint32_t LOOPBACK4 = 0x0100007f;

int sock6(int type, int protocol) { return (int)call(NR_SOCKET, AF_INET6, type, protocol); }
int udp6(int protocol = 17) { return sock6(SOCK_DGRAM, protocol); }
long bind6(int fd, const sockaddr_in6 &a) { return call(NR_BIND, fd, (long)&a, sizeof(a)); }
long setint(int fd, int level, int name, int v) { return call(NR_SETSOCKOPT, fd, level, name, (long)&v, 4); }
long send_to(int fd, const void *b, size_t n, const void *to, long tolen) {
  return call6(NR_SENDTO, fd, (long)b, (long)n, 0, (long)to, tolen);
}
// What lo has delivered to `fd`, without waiting for more (lo_settle makes
// sure what was sent before is there).
long recv_now(int fd, void *b, size_t n, sockaddr_in6 *from = nullptr, int *fromlen = nullptr, int flags = 0) {
  sock::lo_settle();
  int len = sizeof(sockaddr_in6);
  return call6(NR_RECVFROM, fd, (long)b, (long)n, flags | MSG_DONTWAIT, (long)from,
               from ? (long)(fromlen ? fromlen : &len) : 0);
}
// A blocking receive for what takes a second trip through lo (an answer or an error), a second at most.
long recv_waiting(int fd, void *b, size_t n, sockaddr_in6 *from = nullptr) {
  struct {
    long sec, usec;
  } wait = {1, 0};
  call(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, (long)&wait, sizeof(wait));
  int len = sizeof(sockaddr_in6);
  return call6(NR_RECVFROM, fd, (long)b, (long)n, 0, (long)from, from ? (long)&len : 0);
}
uint16_t local_port(int fd) {
  sockaddr_in6 a = {};
  int len = sizeof(a);
  call(NR_GETSOCKNAME, fd, (long)&a, (long)&len);
  return be16(a.port);
}
bool same(const void *a, const void *b, size_t n) {
  auto *x = (const uint8_t *)a, *y = (const uint8_t *)b;
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return false;
  return true;
}
long write_file(const char *path, const char *text) {
  int fd = (int)sys::open(path, 1);
  if (fd < 0) return fd;
  long n = sys::write(fd, text, sys::strlen(text));
  sys::close(fd);
  return n;
}
// Whether the file holds the text.
bool file_has(const char *path, const char *text) {
  static char buf[8192];
  int fd = (int)sys::open(path, 0);
  if (fd < 0) return false;
  long n = 0, r;
  while (n < (long)sizeof(buf) - 1 && (r = sys::read(fd, buf + n, sizeof(buf) - 1 - (size_t)n)) > 0) n += r;
  sys::close(fd);
  buf[n] = 0;
  size_t tl = sys::strlen(text);
  for (long i = 0; i + (long)tl <= n; i++)
    if (same(buf + i, text, tl)) return true;
  return false;
}

// A receive with room for control messages.
using sock::cmsghdr;
struct received {
  long n;
  sock::msghdr m;
  sockaddr_in6 from;
  uint8_t data[64];
  alignas(4) uint8_t control[256];
};
void recv_msg(int fd, received &r, int flags) {
  static sock::iovec iov;
  iov = {r.data, sizeof(r.data)};
  r.from = {};
  r.m = {&r.from, sizeof(r.from), &iov, 1, r.control, sizeof(r.control), 0};
  sock::lo_settle();
  r.n = call(NR_RECVMSG, fd, (long)&r.m, flags | MSG_DONTWAIT);
}
// The data of the level-41 control message of this type, or null.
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

// A counter of /proc/net/snmp6 (-1 when not listed).
long snmp6(const char *name) {
  static char buf[16384];
  int fd = (int)sys::open("/proc/net/snmp6", 0);
  if (fd < 0) return -1;
  long n = 0, r;
  while (n < (long)sizeof(buf) - 1 && (r = sys::read(fd, buf + n, sizeof(buf) - 1 - (size_t)n)) > 0) n += r;
  sys::close(fd);
  buf[n] = 0;
  size_t nl = sys::strlen(name);
  for (long i = 0; i + (long)nl < n; i++) {
    if ((i && buf[i - 1] != '\n') || !same(buf + i, name, nl) || buf[i + nl] != ' ') continue;
    long v = 0, j = i + (long)nl;
    while (buf[j] == ' ' || buf[j] == '\t') j++;
    while (buf[j] >= '0' && buf[j] <= '9') v = v * 10 + (buf[j++] - '0');
    return v;
  }
  return -1;
}

// Datagrams both ways, their sender names, and a connected socket's sends.
void echo_and_names() {
  int a = udp6(), b = udp6();
  TAP_EXPECT_EQ(bind6(a, six(1, 5001)), 0);
  TAP_EXPECT_EQ(bind6(b, six(1, 0)), 0);
  uint16_t bport = local_port(b);
  TAP_EXPECT_GT(bport, 0);
  sockaddr_in6 to = six(1, 5001), from = {};
  int fromlen = sizeof(from);
  TAP_EXPECT_EQ(send_to(b, "ping6", 5, &to, sizeof(to)), 5);
  char got[16] = {};
  TAP_EXPECT_EQ(recv_now(a, got, sizeof(got), &from, &fromlen), 5);
  TAP_EXPECT_TRUE(same(got, "ping6", 5));
  TAP_EXPECT_EQ(fromlen, 28);
  sockaddr_in6 want = six(1, bport);
  TAP_EXPECT_TRUE(same(&from, &want, sizeof(want)));
  // Connected: sends without an address, and only the peer's datagrams arrive.
  TAP_EXPECT_EQ(call(NR_CONNECT, a, (long)&from, sizeof(from)), 0);
  TAP_EXPECT_EQ(call6(NR_SENDTO, a, (long)"pong", 4, 0, 0, 0), 4);
  TAP_EXPECT_EQ(recv_now(b, got, sizeof(got)), 4);
  // Datagrams know no out-of-band data: the flag changes nothing.
  TAP_EXPECT_EQ(call6(NR_SENDTO, a, (long)"oob", 3, 1, 0, 0), 3);
  TAP_EXPECT_EQ(recv_now(b, got, sizeof(got)), 3);
  // The connected receiver is found before routing; its input route is kept for the next datagram.
  for (int i = 0; i < 3; i++) {
    TAP_EXPECT_EQ(send_to(b, "again", 5, &to, sizeof(to)), 5);
    TAP_EXPECT_EQ(recv_now(a, got, sizeof(got)), 5);
  }
  int c = udp6();
  TAP_EXPECT_EQ(send_to(c, "other", 5, &to, sizeof(to)), 5);
  TAP_EXPECT_EQ(recv_now(a, got, sizeof(got)), -11);
  // A socket that is not connected needs an address; a short or foreign one is refused.
  struct {
    const void *to;
    long len;
    long want;
  } sends[] = {{nullptr, 0, -89}, {&to, 23, -22}, {&to, 1, -22}};
  for (auto &s : sends) TAP_EXPECT_EQ(send_to(c, "x", 1, s.to, s.len), s.want);
  sockaddr_in6 port0 = six(1, 0), odd = six(1, 5001);
  odd.family = 7;
  TAP_EXPECT_EQ(send_to(c, "x", 1, &port0, sizeof(port0)), -22);
  TAP_EXPECT_EQ(send_to(c, "x", 1, &odd, sizeof(odd)), -22);
  sys::close(a);
  sys::close(b);
  sys::close(c);
}

// A datagram to a port nobody holds: the ICMPv6 port unreachable reaches the connected sender.
void port_unreachable() {
  int fd = udp6();
  sockaddr_in6 closed = six(1, 5999);
  TAP_EXPECT_EQ(call(NR_CONNECT, fd, (long)&closed, sizeof(closed)), 0);
  TAP_EXPECT_EQ(call6(NR_SENDTO, fd, (long)"knock", 5, 0, 0, 0), 5);
  char got[8];
  TAP_EXPECT_EQ(recv_waiting(fd, got, sizeof(got)), -111);
  TAP_EXPECT_EQ(recv_now(fd, got, sizeof(got)), -11);
  // An unconnected sender is not told.
  int other = udp6();
  TAP_EXPECT_EQ(send_to(other, "knock", 5, &closed, sizeof(closed)), 5);
  TAP_EXPECT_EQ(recv_now(other, got, sizeof(got)), -11);
  sys::close(fd);
  sys::close(other);
}

// Packet information and hop limit with a datagram, from the socket's hop
// limit or a send's control message; errors read back from the error queue.
void control_messages() {
  int rx = udp6(), tx = udp6();
  TAP_EXPECT_EQ(bind6(rx, six(1, 6600)), 0);
  TAP_EXPECT_EQ(setint(rx, SOL_IPV6, IPV6_RECVPKTINFO, 1), 0);
  TAP_EXPECT_EQ(setint(rx, SOL_IPV6, IPV6_RECVHOPLIMIT, 1), 0);
  TAP_EXPECT_EQ(setint(tx, SOL_IPV6, IPV6_UNICAST_HOPS, 5), 0);
  sockaddr_in6 to = six(1, 6600);
  TAP_EXPECT_EQ(send_to(tx, "info", 4, &to, sizeof(to)), 4);
  static received r;
  recv_msg(rx, r, 0);
  TAP_EXPECT_EQ(r.n, 4);
  TAP_EXPECT_EQ(cmsg_int(r, IPV6_HOPLIMIT), 5);
  uint32_t len = 0;
  const uint8_t *pi = find_cmsg(r, IPV6_PKTINFO, &len);
  TAP_EXPECT_EQ(len, 20u);
  sockaddr_in6 lo = six(1, 0);
  TAP_EXPECT_TRUE(pi && same(pi, lo.addr, 16) && pi[16] == 1);  // ::1 on lo (interface 1)
  // A send's hop-limit message wins over the socket's.
  alignas(4) uint8_t control[16] = {};
  auto *cm = (cmsghdr *)control;
  *cm = {16, SOL_IPV6, IPV6_HOPLIMIT};
  int nine = 9;
  __builtin_memcpy(cm + 1, &nine, 4);
  sock::iovec iov = {(void *)"hops", 4};
  sock::msghdr m = {&to, sizeof(to), &iov, 1, control, sizeof(control), 0};
  TAP_EXPECT_EQ(call(NR_SENDMSG, tx, (long)&m, 0), 4);
  recv_msg(rx, r, 0);
  TAP_EXPECT_EQ(cmsg_int(r, IPV6_HOPLIMIT), 9);
  // With error reporting, the port unreachable is queued with the datagram's data.
  int fd = udp6();
  TAP_EXPECT_EQ(setint(fd, SOL_IPV6, IPV6_RECVERR, 1), 0);
  sockaddr_in6 closed = six(1, 5998);
  TAP_EXPECT_EQ(send_to(fd, "knock", 5, &closed, sizeof(closed)), 5);
  char got[8];
  TAP_EXPECT_EQ(recv_waiting(fd, got, sizeof(got)), -111);
  recv_msg(fd, r, MSG_ERRQUEUE);
  TAP_EXPECT_EQ(r.n, 5);
  TAP_EXPECT_TRUE(same(r.data, "knock", 5));
  TAP_EXPECT_TRUE(same(&r.from, &closed, sizeof(closed)));
  const uint8_t *ee = find_cmsg(r, IPV6_RECVERR, &len);
  TAP_EXPECT_EQ(len, 44u);
  if (ee) {
    uint32_t err;
    __builtin_memcpy(&err, ee, 4);
    TAP_EXPECT_EQ(err, 111u);
    TAP_EXPECT_EQ(ee[4], 3);  // from ICMPv6: destination unreachable, port unreachable
    TAP_EXPECT_EQ(ee[5], 1);
    TAP_EXPECT_EQ(ee[6], 4);
  }
  recv_msg(fd, r, MSG_ERRQUEUE);
  TAP_EXPECT_EQ(r.n, -11);
  sys::close(fd);
  sys::close(rx);
  sys::close(tx);
}

// An IPv6 socket talks to an IPv4 one through mapped addresses, unless it is IPv6-only.
void mapped_peers() {
  int v6 = udp6(), v4 = (int)call(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
  TAP_EXPECT_EQ(bind6(v6, six(0, 6001)), 0);
  sock::sockaddr_in a4 = {AF_INET, be16(6002), LOOPBACK4, {}}, to4 = {AF_INET, be16(6001), LOOPBACK4, {}};
  TAP_EXPECT_EQ(call(NR_BIND, v4, (long)&a4, sizeof(a4)), 0);
  TAP_EXPECT_EQ(send_to(v4, "four", 4, &to4, sizeof(to4)), 4);
  char got[8];
  sockaddr_in6 from = {}, want = mapped(LOOPBACK4, 6002);
  TAP_EXPECT_EQ(recv_now(v6, got, sizeof(got), &from), 4);
  TAP_EXPECT_TRUE(same(&from, &want, sizeof(want)));
  // Packet information of an IPv4 datagram: the mapped address it was sent
  // to and the interface it came in on (lo, 1).
  TAP_EXPECT_EQ(setint(v6, SOL_IPV6, IPV6_RECVPKTINFO, 1), 0);
  TAP_EXPECT_EQ(send_to(v4, "info", 4, &to4, sizeof(to4)), 4);
  static received r;
  recv_msg(v6, r, 0);
  TAP_EXPECT_EQ(r.n, 4);
  uint32_t len = 0;
  const uint8_t *pi = find_cmsg(r, IPV6_PKTINFO, &len);
  TAP_EXPECT_EQ(len, 20u);
  sockaddr_in6 lo4 = mapped(LOOPBACK4, 0);
  TAP_EXPECT_TRUE(pi && same(pi, lo4.addr, 16));
  TAP_EXPECT_EQ(pi ? pi[16] : -1, 1);
  TAP_EXPECT_EQ(setint(v6, SOL_IPV6, IPV6_RECVPKTINFO, 0), 0);
  sockaddr_in6 to_v4 = mapped(LOOPBACK4, 6002);
  TAP_EXPECT_EQ(send_to(v6, "six", 3, &to_v4, sizeof(to_v4)), 3);
  sock::sockaddr_in from4 = {};
  int len4 = sizeof(from4);
  // What v4 is sent comes when lo's receive work runs, which a busy guest
  // may put off: wait for it (30 s of the guest's clock) before each read.
  sock::wait_readable(v4, 30);
  TAP_EXPECT_EQ(call6(NR_RECVFROM, v4, (long)got, sizeof(got), MSG_DONTWAIT, (long)&from4, (long)&len4), 3);
  TAP_EXPECT_EQ(be16(from4.port), 6001);
  // With bindv6only new sockets are IPv6-only: mapped sends fail and IPv4 datagrams pass them by.
  TAP_EXPECT_EQ(write_file("/proc/sys/net/ipv6/bindv6only", "1\n"), 2);
  int only = udp6();
  TAP_EXPECT_EQ(bind6(only, six(0, 6003)), 0);
  TAP_EXPECT_EQ(send_to(only, "six", 3, &to_v4, sizeof(to_v4)), -101);
  TAP_EXPECT_EQ(send_to(only, "four", 4, &a4, sizeof(a4)), -101);
  sock::sockaddr_in to_only = {AF_INET, be16(6003), LOOPBACK4, {}};
  TAP_EXPECT_EQ(send_to(v4, "four", 4, &to_only, sizeof(to_only)), 4);
  TAP_EXPECT_EQ(recv_now(only, got, sizeof(got)), -11);
  write_file("/proc/sys/net/ipv6/bindv6only", "0\n");
  // The option does the same for one socket; an IPv4 connect is refused then.
  int opt = udp6();
  TAP_EXPECT_EQ(setint(opt, SOL_IPV6, IPV6_V6ONLY, 1), 0);
  TAP_EXPECT_EQ(send_to(opt, "six", 3, &to_v4, sizeof(to_v4)), -101);
  TAP_EXPECT_EQ(call(NR_CONNECT, opt, (long)&a4, sizeof(a4)), -97);
  TAP_EXPECT_EQ(call(NR_CONNECT, v6, (long)&a4, sizeof(a4)), 0);
  TAP_EXPECT_EQ(call6(NR_SENDTO, v6, (long)"conn", 4, 0, 0, 0), 4);
  sock::wait_readable(v4, 30);
  TAP_EXPECT_EQ(call6(NR_RECVFROM, v4, (long)got, sizeof(got), MSG_DONTWAIT, 0, 0), 4);
  // An address of family 0 counts as none: the mapped peer still goes over IPv4.
  sockaddr_in6 unspec = {};
  TAP_EXPECT_EQ(send_to(v6, "unsp", 4, &unspec, sizeof(unspec)), 4);
  sock::wait_readable(v4, 30);
  TAP_EXPECT_EQ(call6(NR_RECVFROM, v4, (long)got, sizeof(got), MSG_DONTWAIT, 0, 0), 4);
  // Connected to a mapped peer, the socket can become an IPv4 one (option 1); the others cannot.
  int unconnected = udp6(), v6peer = udp6(), raw = sock6(SOCK_RAW, 253);
  sockaddr_in6 lo6 = six(1, 9);
  TAP_EXPECT_EQ(call(NR_CONNECT, v6peer, (long)&lo6, sizeof(lo6)), 0);
  const struct {
    int fd, value;
    long want;
  } forms[] = {{v6, 10, -22}, {unconnected, AF_INET, -107}, {v6peer, AF_INET, -99}, {raw, AF_INET, -92},
               {v6, AF_INET, 0}};
  for (auto &f : forms) TAP_EXPECT_EQ(setint(f.fd, SOL_IPV6, IPV6_ADDRFORM, f.value), f.want);
  sock::sockaddr_in name4 = {};
  int namelen = sizeof(name4);
  TAP_EXPECT_EQ(call(NR_GETSOCKNAME, v6, (long)&name4, (long)&namelen), 0);
  TAP_EXPECT_EQ(namelen, 16);
  TAP_EXPECT_EQ(name4.family, AF_INET);
  TAP_EXPECT_EQ(call6(NR_SENDTO, v6, (long)"v4 now", 6, 0, 0, 0), 6);
  sock::wait_readable(v4, 30);
  TAP_EXPECT_EQ(call6(NR_RECVFROM, v4, (long)got, sizeof(got), MSG_DONTWAIT, 0, 0), 6);
  TAP_EXPECT_TRUE(file_has("/proc/net/udp", ": 0100007F:1771 0100007F:1772 01 "));  // listed as IPv4 now
  TAP_EXPECT_TRUE(!file_has("/proc/net/udp6", ":1771 "));
  sys::close(unconnected);
  sys::close(v6peer);
  sys::close(raw);
  sys::close(opt);
  sys::close(only);
  sys::close(v6);
  sys::close(v4);
}

// Sockets of one reuse-port group share a port; each datagram reaches exactly one of them.
void reuseport_group() {
  int g[2] = {udp6(), udp6()};
  for (int fd : g) {
    TAP_EXPECT_EQ(setint(fd, SOL_SOCKET, SO_REUSEPORT, 1), 0);
    TAP_EXPECT_EQ(bind6(fd, six(1, 6100)), 0);
  }
  int outsider = udp6();
  TAP_EXPECT_EQ(bind6(outsider, six(1, 6100)), -98);
  sockaddr_in6 to = six(1, 6100);
  constexpr int N = 12;
  for (int i = 0; i < N; i++) {
    int s = udp6();
    TAP_EXPECT_EQ(send_to(s, "r", 1, &to, sizeof(to)), 1);
    sys::close(s);
  }
  int total = 0;
  char got[4];
  for (int fd : g)
    while (recv_now(fd, got, sizeof(got)) == 1) total++;
  TAP_EXPECT_EQ(total, N);
  for (int fd : g) sys::close(fd);
  sys::close(outsider);
}

// One port bound by both families: an IPv6-only wildcard (or a socket
// bound to an IPv6 address, IPv6-only by that) shares it with an IPv4
// socket, in either order; a dual-stack wildcard or an IPv4-mapped address
// conflicts with it.  Shared, each family's datagrams reach its own socket.
void family_binds() {
  const sockaddr_in6 any6 = six(0, 0), lo6 = six(1, 0), mapped_lo = mapped(LOOPBACK4, 0);
  const struct {
    const char *what;
    const sockaddr_in6 *v6;
    bool v6only;
    uint32_t v4;
    bool shared;
  } rows[] = {
      {"[::] 0.0.0.0", &any6, false, 0, false},
      {"[::] v6only 0.0.0.0", &any6, true, 0, true},
      {"[::] 127.0.0.1", &any6, false, LOOPBACK4, false},
      {"[::] v6only 127.0.0.1", &any6, true, LOOPBACK4, true},
      {"[::1] 0.0.0.0", &lo6, false, 0, true},
      {"[::ffff:127.0.0.1] 0.0.0.0", &mapped_lo, false, 0, false},
      {"[::ffff:127.0.0.1] 127.0.0.1", &mapped_lo, false, LOOPBACK4, false},
  };
  uint16_t port = 6700;
  for (auto &r : rows) {
    for (int v4_first = 0; v4_first < 2; v4_first++, port++) {
      int v6 = udp6(), v4 = (int)call(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
      TAP_EXPECT_EQ(setint(v6, SOL_IPV6, IPV6_V6ONLY, r.v6only), 0);
      sockaddr_in6 a6 = *r.v6;
      a6.port = be16(port);
      sock::sockaddr_in a4 = {AF_INET, be16(port), r.v4, {}};
      long first, second;
      if (v4_first) {
        first = call(NR_BIND, v4, (long)&a4, sizeof(a4));
        second = bind6(v6, a6);
      } else {
        first = bind6(v6, a6);
        second = call(NR_BIND, v4, (long)&a4, sizeof(a4));
      }
      bool ok = first == 0 && second == (r.shared ? 0 : -98);
      if (!ok) {
        char msg[128];
        tap::format(msg, sizeof(msg), "# %s, %s first: binds %ld then %ld\n", r.what, v4_first ? "IPv4" : "IPv6",
                    first, second);
        sys::print(msg);
      }
      TAP_EXPECT_TRUE(ok);
      if (r.shared && !second && r.v6 != &mapped_lo) {
        int tx = udp6();
        sockaddr_in6 to6 = six(1, port), to4 = mapped(LOOPBACK4, port);
        TAP_EXPECT_EQ(send_to(tx, "6", 1, &to6, sizeof(to6)), 1);
        TAP_EXPECT_EQ(send_to(tx, "4", 1, &to4, sizeof(to4)), 1);
        char got[2] = {};
        TAP_EXPECT_EQ(recv_now(v6, got, sizeof(got)), 1);
        TAP_EXPECT_EQ(got[0], '6');
        TAP_EXPECT_EQ(recv_now(v4, got, sizeof(got)), 1);
        TAP_EXPECT_EQ(got[0], '4');
        sys::close(tx);
      }
      sys::close(v6);
      sys::close(v4);
    }
  }
  // Two IPv6 addresses on one port (the second not ours, bound with
  // IPV6_FREEBIND): both bind, and reuse-port sockets on them make two
  // groups, so what is sent to [::1] reaches only the socket bound there.
  sockaddr_in6 other = six(1, 0);
  other.addr[0] = 0x20, other.addr[1] = 0x01, other.addr[2] = 0x0d, other.addr[3] = 0xb8;
  for (int reuse = 0; reuse < 2; reuse++, port++) {
    int a = udp6(), b = udp6();
    TAP_EXPECT_EQ(setint(a, SOL_SOCKET, SO_REUSEPORT, reuse), 0);
    TAP_EXPECT_EQ(setint(b, SOL_SOCKET, SO_REUSEPORT, reuse), 0);
    TAP_EXPECT_EQ(setint(b, SOL_IPV6, IPV6_FREEBIND, 1), 0);
    sockaddr_in6 to = six(1, port), elsewhere = other;
    elsewhere.port = be16(port);
    TAP_EXPECT_EQ(bind6(a, to), 0);
    TAP_EXPECT_EQ(bind6(b, elsewhere), 0);
    constexpr int N = 8;
    for (int i = 0; i < N; i++) {
      int tx = udp6();
      TAP_EXPECT_EQ(send_to(tx, "x", 1, &to, sizeof(to)), 1);
      sys::close(tx);
    }
    char got[2];
    int at_a = 0;
    while (recv_now(a, got, sizeof(got)) == 1) at_a++;
    TAP_EXPECT_EQ(at_a, N);
    TAP_EXPECT_EQ(recv_now(b, got, sizeof(got)), -11);
    sys::close(a);
    sys::close(b);
  }
}

// UDP-Lite: the sender's coverage in the length field, the receiver's minimum, and the refusals.
void udplite_coverage() {
  const struct {
    int send_cov;  // -1: not set
    int recv_min;  // -1: not set
    bool delivered;
    uint16_t len_field;
  } rows[] = {
      {-1, -1, true, 108}, {20, -1, true, 20},  {4, -1, true, 8},    {20, 30, false, 20},
      {20, 0, false, 20},  {0, 30, true, 0},    {200, -1, true, 108}, {40, 40, true, 40},
  };
  uint16_t port = 6200;
  int raw = sock6(SOCK_RAW, 136);
  TAP_EXPECT_GE(raw, 0);
  static uint8_t data[100];
  for (auto &r : rows) {
    int tx = udp6(136), rx = udp6(136);
    TAP_EXPECT_EQ(bind6(rx, six(1, port)), 0);
    if (r.send_cov >= 0) TAP_EXPECT_EQ(setint(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, r.send_cov), 0);
    if (r.recv_min >= 0) TAP_EXPECT_EQ(setint(rx, SOL_UDPLITE, UDPLITE_RECV_CSCOV, r.recv_min), 0);
    sockaddr_in6 to = six(1, port);
    TAP_EXPECT_EQ(send_to(tx, data, sizeof(data), &to, sizeof(to)), 100);
    uint8_t got[128];
    TAP_EXPECT_EQ(recv_now(rx, got, sizeof(got)), r.delivered ? 100 : -11);
    TAP_EXPECT_EQ(recv_now(raw, got, sizeof(got)), 108);
    TAP_EXPECT_EQ((uint16_t)(got[4] << 8 | got[5]), r.len_field);
    sys::close(tx);
    sys::close(rx);
    port++;
  }
  sys::close(raw);
  // The coverage options belong to UDP-Lite sockets only.
  int plain = udp6();
  TAP_EXPECT_EQ(setint(plain, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 20), -92);
  TAP_EXPECT_EQ(setint(plain, SOL_UDP, UDPLITE_RECV_CSCOV, 20), -92);
  sys::close(plain);
}

// A datagram longer than the buffer: the rest is dropped, MSG_TRUNC reports its whole length.
void truncation() {
  int rx = udp6(), tx = udp6();
  TAP_EXPECT_EQ(bind6(rx, six(1, 6300)), 0);
  sockaddr_in6 to = six(1, 6300);
  static uint8_t data[100];
  for (int i = 0; i < 100; i++) data[i] = (uint8_t)i;
  TAP_EXPECT_EQ(send_to(tx, data, sizeof(data), &to, sizeof(to)), 100);
  TAP_EXPECT_EQ(send_to(tx, data, sizeof(data), &to, sizeof(to)), 100);
  uint8_t got[10];
  TAP_EXPECT_EQ(recv_now(rx, got, sizeof(got), nullptr, nullptr, MSG_TRUNC), 100);
  TAP_EXPECT_EQ(got[9], 9);
  sock::iovec iov = {got, sizeof(got)};
  sock::msghdr mh = {nullptr, 0, &iov, 1, nullptr, 0, 0};
  TAP_EXPECT_EQ(call(NR_RECVMSG, rx, (long)&mh, MSG_DONTWAIT), 10);
  TAP_EXPECT_TRUE((mh.flags & MSG_TRUNC) != 0);
  TAP_EXPECT_EQ(recv_now(rx, got, sizeof(got)), -11);
  sys::close(rx);
  sys::close(tx);
}

// The one's-complement sum over the ::1 to ::1 pseudo-header and the data.
uint16_t csum6(const uint8_t *p, size_t n, uint8_t proto) {
  uint32_t s = 1 + 1 + (uint32_t)(n >> 16) + (uint32_t)(n & 0xffff) + proto;
  for (size_t i = 0; i + 1 < n; i += 2) s += (uint32_t)(p[i] << 8 | p[i + 1]);
  if (n & 1) s += (uint32_t)(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (uint16_t)~s;
}

// Hand-made datagrams through a header-including raw socket: a bad sum is
// dropped; a zero one only reaches a socket that accepts it; a UDP length
// of 0 stands for the packet's; a UDP-Lite coverage of 0 is all of it and
// one below the header is refused.
void handmade_datagrams() {
  int rx = udp6(), lite = udp6(136), hi = sock6(SOCK_RAW, 255);
  TAP_EXPECT_EQ(bind6(rx, six(1, 6400)), 0);
  TAP_EXPECT_EQ(bind6(lite, six(1, 6400)), 0);
  sockaddr_in6 lo = six(1, 0);
  enum { GOOD, BAD, ZERO };
  auto send_with = [&](uint8_t proto, uint16_t len_field, int sum_kind) {
    uint8_t pkt[52] = {0x60, 0, 0, 0, 0, 12, proto, 64};
    pkt[23] = 1;
    pkt[39] = 1;
    uint8_t *u = pkt + 40;
    u[0] = 0x30;  // source port 12345
    u[1] = 0x39;
    u[2] = 6400 >> 8;
    u[3] = 6400 & 0xff;
    u[4] = (uint8_t)(len_field >> 8);
    u[5] = (uint8_t)len_field;
    u[8] = 'o';
    u[9] = 'k';
    u[10] = '!';
    u[11] = '?';
    // UDP-Lite sums the covered bytes; the pseudo-header carries the packet length either way.
    size_t covered = proto == 136 && len_field >= 8 && len_field < 12 ? len_field : 12;
    uint32_t s = (uint32_t)(uint16_t)~csum6(u, covered, proto);
    if (covered != 12) s += 12 - covered;  // the pseudo-header length is the packet's, not the coverage
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    uint16_t sum = (uint16_t)~s;
    uint16_t field = sum_kind == GOOD ? sum : sum_kind == BAD ? (uint16_t)(sum ^ 0x0101) : 0;
    u[6] = (uint8_t)(field >> 8);
    u[7] = (uint8_t)field;
    return send_to(hi, pkt, sizeof(pkt), &lo, sizeof(lo));
  };
  char got[8];
  const struct {
    uint8_t proto;
    uint16_t len_field;
    int sum_kind;
    int accept_zero;
    long want;
  } rows[] = {
      {17, 12, GOOD, 0, 4}, {17, 12, BAD, 0, -11}, {17, 12, ZERO, 0, -11}, {17, 12, ZERO, 1, 4},
      {17, 12, BAD, 1, -11}, {17, 0, GOOD, 0, 4},  {17, 7, GOOD, 0, -11},  {17, 13, GOOD, 0, -11},
      {136, 0, GOOD, 0, 4}, {136, 12, GOOD, 0, 4}, {136, 4, GOOD, 0, -11}, {136, 12, ZERO, 1, -11},
      {136, 8, GOOD, 0, 4}, {136, 8, BAD, 0, -11},
  };
  long csum_errors = snmp6("Udp6InCsumErrors"), lite_errors = snmp6("UdpLite6InCsumErrors");
  long delivered = snmp6("Udp6InDatagrams");
  for (auto &r : rows) {
    int fd = r.proto == 17 ? rx : lite;
    TAP_EXPECT_EQ(setint(fd, SOL_UDP, UDP_NO_CHECK6_RX, r.accept_zero), 0);
    TAP_EXPECT_EQ(send_with(r.proto, r.len_field, r.sum_kind), 52);
    TAP_EXPECT_EQ(recv_now(fd, got, sizeof(got)), r.want);
  }
  // The bad and refused zero sums, and UDP-Lite's coverage below the header, are checksum errors.
  TAP_EXPECT_EQ(snmp6("Udp6InCsumErrors") - csum_errors, 3);
  TAP_EXPECT_EQ(snmp6("UdpLite6InCsumErrors") - lite_errors, 3);
  TAP_EXPECT_EQ(snmp6("Udp6InDatagrams") - delivered, 3);
  sys::close(hi);
  sys::close(rx);
  sys::close(lite);
}

// ICMPv6 echo sockets: refused outside the group range, echoes with the
// socket's identifier inside it, and the sends they refuse.
void echo_sockets() {
  write_file("/proc/sys/net/ipv4/ping_group_range", "1 0\n");
  TAP_EXPECT_EQ(udp6(58), -13);
  long pid = sys::fork();
  if (pid == 0) {
    write_file("/proc/sys/net/ipv4/ping_group_range", "100 200\n");
    call(NR_SETRESGID32, 300, 300, 300);
    long fd = udp6(58);
    sys::exit(fd >= 0 ? 0 : (int)-fd);
  }
  int status = 0;
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ((status >> 8) & 0xff, 13);
  write_file("/proc/sys/net/ipv4/ping_group_range", "0 2147483647\n");
  int fd = udp6(58);
  TAP_EXPECT_GE(fd, 0);
  TAP_EXPECT_EQ(bind6(fd, six(1, 0x4242)), 0);
  uint8_t req[12] = {128, 0, 0, 0, 0x11, 0x11, 0, 7, 'e', 'c', 'h', 'o'};
  sockaddr_in6 lo = six(1, 0);
  TAP_EXPECT_EQ(send_to(fd, req, sizeof(req), &lo, sizeof(lo)), 12);
  uint8_t got[32];
  sockaddr_in6 from = {};
  long n = recv_waiting(fd, got, sizeof(got), &from);
  TAP_EXPECT_EQ(n, 12);
  TAP_EXPECT_EQ(got[0], 129);
  TAP_EXPECT_EQ(got[4] << 8 | got[5], 0x4242);  // the socket's identifier, not the user's
  TAP_EXPECT_EQ(got[7], 7);
  TAP_EXPECT_TRUE(same(got + 8, "echo", 4));
  TAP_EXPECT_EQ(from.addr[15], 1);
  TAP_EXPECT_TRUE(file_has("/proc/net/icmp6", "00000000000000000000000001000000:4242 "));
  sockaddr_in6 linklocal = six(1, 0), v4m = mapped(0x010200c0, 0);
  linklocal.addr[0] = 0xfe;
  linklocal.addr[1] = 0x80;
  uint8_t reply_type[8] = {129, 0, 0, 0, 0, 0, 0, 0};
  struct {
    const void *buf;
    size_t len;
    const sockaddr_in6 *to;
    long want;
  } sends[] = {
      {req, sizeof(req), &linklocal, -22}, {req, sizeof(req), &v4m, -22}, {reply_type, 8, &lo, -22},
      {req, 7, &lo, -22},
  };
  for (auto &s : sends) TAP_EXPECT_EQ(send_to(fd, s.buf, s.len, s.to, sizeof(*s.to)), s.want);
  TAP_EXPECT_EQ(send_to(fd, req, sizeof(req), &lo, 24), -22);
  sys::close(fd);
  write_file("/proc/sys/net/ipv4/ping_group_range", "1 0\n");
}

// The /proc/net tables list the bound sockets under their headers.
void proc_tables() {
  int u = udp6(), l = udp6(136);
  TAP_EXPECT_EQ(bind6(u, six(1, 0x1771)), 0);
  TAP_EXPECT_EQ(bind6(l, six(0, 0x1772)), 0);
  TAP_EXPECT_TRUE(file_has("/proc/net/udp6", "  sl  local_address                         remote_address"));
  TAP_EXPECT_TRUE(file_has("/proc/net/udp6", ": 00000000000000000000000001000000:1771 00000000000000000000000000000000:0000 07 "));
  TAP_EXPECT_TRUE(file_has("/proc/net/udplite6", ": 00000000000000000000000000000000:1772 "));
  TAP_EXPECT_TRUE(!file_has("/proc/net/udplite6", ":1771 "));
  TAP_EXPECT_TRUE(file_has("/proc/net/sockstat6", "UDP6: inuse 1\nUDPLITE6: inuse 1\n"));
  // A reader in a user namespace that does not map root sees the owner as the overflow uid.
  constexpr long NR_UNSHARE = 310, CLONE_NEWUSER = 0x10000000;
  long pid = sys::fork();
  if (pid == 0) {
    if (call(NR_UNSHARE, CLONE_NEWUSER)) sys::exit(2);
    sys::exit(file_has("/proc/net/udp6", ":1771 00000000000000000000000000000000:0000 07 00000000:00000000 "
                                         "00:00000000 00000000 65534 ")
                  ? 0
                  : 1);
  }
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
  sys::close(u);
  sys::close(l);
}

const tap::test_case cases[] = {
    {"echo_and_names", echo_and_names}, {"port_unreachable", port_unreachable}, {"control_messages", control_messages}, {"mapped_peers", mapped_peers},
    {"reuseport_group", reuseport_group}, {"family_binds", family_binds}, {"udplite_coverage", udplite_coverage}, {"truncation", truncation},
    {"handmade_datagrams", handmade_datagrams},   {"echo_sockets", echo_sockets},         {"proc_tables", proc_tables},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::print("proc mount failed\n");
  sock::lo_up();
  tap::run("udp_ipv6", cases, sizeof(cases) / sizeof(cases[0]));
}
