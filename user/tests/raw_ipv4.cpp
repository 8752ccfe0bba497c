// Raw IPv4 sockets over lo: header-included sends and what the kernel fills
// in, the wrong-family notice, the ICMP type filter, copies for two
// sockets of one protocol, the error queue after an ICMP error, the IP
// TTL and TOS options, receive control messages and /proc/net/raw.
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::call;

enum : long {
  NR_IOCTL = 54, NR_SYSLOG = 103, NR_SOCKET = 359, NR_BIND = 361, NR_GETSOCKOPT = 365, NR_SETSOCKOPT = 366,
  NR_SENDTO = 369, NR_RECVFROM = 371, NR_SENDMSG = 370, NR_RECVMSG = 372,
};
constexpr int AF_INET = 2, SOCK_RAW = 3, SOL_IP = 0, SOL_SOCKET = 1, SOL_RAW = 255;
constexpr int MSG_DONTWAIT = 0x40, MSG_ERRQUEUE = 0x2000, MSG_TRUNC = 0x20;

using sock::iovec;
using sock::msghdr;
using sock::sockaddr_in;
using sock::cmsghdr;

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return __builtin_bswap32((a << 24) | (b << 16) | (c << 8) | d);
}
constexpr uint32_t LO = ip(127, 0, 0, 1);

sockaddr_in to(uint32_t addr, uint16_t family = AF_INET) { return {family, 0, addr, {}}; }

int raw(int protocol) { return (int)call(NR_SOCKET, AF_INET, SOCK_RAW, protocol); }

long send_to(int fd, const void *buf, size_t len, uint32_t addr, uint16_t family = AF_INET) {
  sockaddr_in sin = to(addr, family);
  return sys::call6(NR_SENDTO, fd, (long)buf, (long)len, 0, (long)&sin, sizeof(sin));
}
long recv_now(int fd, void *buf, size_t len, int flags = 0) {
  return sys::call6(NR_RECVFROM, fd, (long)buf, (long)len, MSG_DONTWAIT | flags, 0, 0);
}
// The same once something is there to read: a packet sent over lo arrives
// when its receive work runs, which a busy guest may hand to its softirq
// thread (waits up to 30 s of the guest's clock).
long recv_ready(int fd, void *buf, size_t len) {
  sock::wait_readable(fd, 30);
  return recv_now(fd, buf, len);
}
long setopt(int fd, int level, int name, const void *val, long len) {
  return call(NR_SETSOCKOPT, fd, level, name, (long)val, len);
}
long setint(int fd, int level, int name, int v) { return setopt(fd, level, name, &v, 4); }
long getopt(int fd, int level, int name, void *val, int *len) {
  return call(NR_GETSOCKOPT, fd, level, name, (long)val, (long)len);
}
long bind_to(int fd, uint32_t addr) {
  sockaddr_in sin = to(addr);
  return call(NR_BIND, fd, (long)&sin, sizeof(sin));
}

uint16_t csum(const uint8_t *p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (uint32_t)(p[i] << 8 | p[i + 1]);
  if (n & 1) s += (uint32_t)(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (uint16_t)~s;
}

// A 20-byte header (IHL 5 unless given) for protocol p to 127.0.0.1 with `len` bytes in all.
void header(uint8_t *b, size_t len, uint8_t p, uint32_t saddr, uint16_t id, uint8_t ihl = 5) {
  for (size_t i = 0; i < len; i++) b[i] = (uint8_t)(0xa0 + i);
  b[0] = (uint8_t)(0x40 | ihl);
  b[1] = 0;
  b[2] = b[3] = 0;  // the kernel writes the total length
  b[4] = (uint8_t)(id >> 8);
  b[5] = (uint8_t)id;
  b[6] = b[7] = 0;
  b[8] = 64;
  b[9] = p;
  b[10] = b[11] = 0;
  __builtin_memcpy(b + 12, &saddr, 4);
  uint32_t d = LO;
  __builtin_memcpy(b + 16, &d, 4);
}

// ---- cases ----------------------------------------------------------------------------------------

void header_included_sends() {
  int tx = raw(255), rx = raw(253);
  TAP_EXPECT_GE(tx, 0);
  TAP_EXPECT_GE(rx, 0);
  uint8_t b[64];
  const struct { size_t len; uint8_t ihl; long want; } refusals[] = {
      {19, 5, -22},  // shorter than a header
      {40, 15, -22}, // IHL claims 60 bytes
      {20, 2, 20},   // IHL 2 (8 bytes claimed): sent as it is, the header untouched
  };
  for (auto &c : refusals) {
    header(b, c.len < 20 ? 20 : c.len, 253, 0, 0, c.ihl);
    TAP_EXPECT_EQ(send_to(tx, b, c.len, LO), c.want);
  }
  // A zero source and identification are filled in; a given identification stays.
  const struct { uint16_t id; bool kept; } ids[] = {{0, false}, {0x1234, true}};
  for (auto &c : ids) {
    header(b, 28, 253, 0, c.id);
    TAP_EXPECT_EQ(send_to(tx, b, 28, LO), 28);
    uint8_t got[64];
    TAP_EXPECT_EQ(recv_ready(rx, got, sizeof(got)), 28);
    uint32_t src;
    __builtin_memcpy(&src, got + 12, 4);
    TAP_EXPECT_EQ(src, LO);
    TAP_EXPECT_EQ(got[2] << 8 | got[3], 28);
    uint16_t id = (uint16_t)(got[4] << 8 | got[5]);
    if (c.kept) TAP_EXPECT_EQ(id, 0x1234);
    else TAP_EXPECT_TRUE(id != 0);
    TAP_EXPECT_EQ(csum(got, 20), 0);
    TAP_EXPECT_EQ(got[27], 0xa0 + 27);
  }
  // Nothing else arrived (the IHL 2 packet, sent before the two read, was
  // dropped by the receiving side).
  TAP_EXPECT_EQ(recv_now(rx, b, sizeof(b)), -11);
  sys::close(tx);
  sys::close(rx);
}

int notices_in_log() {
  static char log[1 << 16];
  long n = call(NR_SYSLOG, 3, (long)log, sizeof(log));
  int count = 0;
  const char *needle = "raw_sendmsg: raw_ipv4 forgot to set AF_INET. Fix it!";
  size_t k = sys::strlen(needle);
  for (long i = 0; i + (long)k <= n; i++) {
    size_t j = 0;
    while (j < k && log[i + j] == needle[j]) j++;
    if (j == k) count++;
  }
  return count;
}

void wrong_family_notice() {
  int fd = raw(253);
  uint8_t b[4] = {1, 2, 3, 4};
  TAP_EXPECT_EQ(send_to(fd, b, 4, LO, 0), 4);   // unspecified is accepted, with the notice
  TAP_EXPECT_EQ(notices_in_log(), 1);
  TAP_EXPECT_EQ(send_to(fd, b, 4, LO, 10), -97);
  TAP_EXPECT_EQ(send_to(fd, b, 4, LO, 10), -97);
  // One line per boot, whatever came before in this boot.
  TAP_EXPECT_EQ(notices_in_log(), 1);
  sockaddr_in sin = to(LO);
  TAP_EXPECT_EQ(sys::call6(NR_SENDTO, fd, (long)b, 4, 0, (long)&sin, 15), -22);
  TAP_EXPECT_EQ(sys::call6(NR_SENDTO, fd, (long)b, 4, 0, 0, 0), -89);  // not connected
  // The whole 64 KiB must be the caller's memory: an unmapped tail would be
  // refused with -14 before the length is looked at.
  static uint8_t big[65536];
  TAP_EXPECT_EQ(sys::call6(NR_SENDTO, fd, (long)big, sizeof(big), 0, (long)&sin, 16), -90);
  sys::close(fd);
}

// The ICMP types received by a socket until the queue is empty, as bits.
uint32_t types_received(int fd) {
  uint32_t seen = 0;
  uint8_t b[128];
  long n;
  while ((n = recv_now(fd, b, sizeof(b))) > 0) {
    int ihl = (b[0] & 15) * 4;
    if (n > ihl && b[ihl] < 32) seen |= 1u << b[ihl];
  }
  return seen;
}

void icmp_filter() {
  int filtered = raw(1), plain = raw(1), tx = raw(1);
  uint32_t f = 1u << 8;
  TAP_EXPECT_EQ(setopt(filtered, SOL_RAW, 1, &f, 4), 0);
  uint8_t echo[16] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'n', 'o', 'l', 'v', 'o', 0, 0, 0};
  uint16_t s = csum(echo, sizeof(echo));
  echo[2] = (uint8_t)(s >> 8);
  echo[3] = (uint8_t)s;
  TAP_EXPECT_EQ(send_to(tx, echo, sizeof(echo), LO), 16);
  // The request and the kernel's reply reach the plain socket; the filter
  // keeps the request out (both are in once lo has settled; its own UDP
  // datagrams reach no ICMP socket).
  sock::lo_settle();
  TAP_EXPECT_EQ(types_received(plain), (1u << 8) | 1u);
  TAP_EXPECT_EQ(types_received(filtered), 1u);
  // A 2-byte value changes only the low 16 types; reads give at most 4 bytes.
  const struct { uint32_t set; long len; uint32_t want; } sets[] = {
      {0xffffffffu, 4, 0xffffffffu}, {0, 2, 0xffff0000u}, {0x00ff, 1, 0xffff00ffu}};
  for (auto &c : sets) {
    TAP_EXPECT_EQ(setopt(filtered, SOL_RAW, 1, &c.set, c.len), 0);
    uint32_t got[2] = {0, 0};
    int len = 8;
    TAP_EXPECT_EQ(getopt(filtered, SOL_RAW, 1, got, &len), 0);
    TAP_EXPECT_EQ(len, 4);
    TAP_EXPECT_EQ(got[0], c.want);
  }
  int len = -1;
  TAP_EXPECT_EQ(getopt(filtered, SOL_RAW, 1, &f, &len), -22);
  TAP_EXPECT_EQ(setopt(filtered, SOL_RAW, 2, &f, 4), -92);
  int other = raw(253);
  TAP_EXPECT_EQ(setopt(other, SOL_RAW, 1, &f, 4), -95);
  sys::close(other);
  sys::close(filtered);
  sys::close(plain);
  sys::close(tx);
}

void two_sockets_one_protocol() {
  int a = raw(17), b = raw(17), tx = raw(255);
  uint8_t pkt[36];
  header(pkt, sizeof(pkt), 17, 0, 0);
  // A UDP header to port 9 with no checksum, then 8 bytes.
  const uint8_t udp[8] = {0x30, 0x39, 0, 9, 0, 16, 0, 0};
  __builtin_memcpy(pkt + 20, udp, 8);
  TAP_EXPECT_EQ(send_to(tx, pkt, sizeof(pkt), LO), 36);
  const int both[2] = {a, b};
  for (int fd : both) {
    uint8_t got[64];
    int queued = 0;
    sock::wait_readable(fd, 30);
    TAP_EXPECT_EQ(call(NR_IOCTL, fd, 0x541b, (long)&queued), 0);
    TAP_EXPECT_EQ(queued, 36);
    TAP_EXPECT_EQ(recv_now(fd, got, sizeof(got)), 36);
    TAP_EXPECT_EQ(got[9], 17);
    TAP_EXPECT_EQ(got[23], 9);
    TAP_EXPECT_EQ(recv_now(fd, got, sizeof(got)), -11);
  }
  sys::close(a);
  sys::close(b);
  sys::close(tx);
}

// A connected raw socket takes only its peer's packets; disconnected
// (connect with family 0) it takes every sender's again and keeps its
// protocol: it stays in the table until it is closed.
void connect_and_disconnect() {
  constexpr long NR_CONNECT = 362;
  int rx = raw(253), tx = raw(253);
  sockaddr_in peer = to(ip(127, 0, 0, 2)), unspec = to(0, 0);
  TAP_EXPECT_EQ(call(NR_CONNECT, rx, (long)&peer, sizeof(peer)), 0);
  uint8_t got[64];
  TAP_EXPECT_EQ(send_to(tx, "from lo", 7, LO), 7);
  sock::lo_settle();
  TAP_EXPECT_EQ(recv_now(rx, got, sizeof(got)), -11);  // 127.0.0.1 is not the peer
  TAP_EXPECT_EQ(call(NR_CONNECT, rx, (long)&unspec, sizeof(unspec)), 0);
  TAP_EXPECT_EQ(send_to(tx, "again", 5, LO), 5);
  sock::lo_settle();
  TAP_EXPECT_EQ(recv_now(rx, got, sizeof(got)), 25);
  TAP_EXPECT_EQ(got[9], 253);
  sys::close(rx);
  sys::close(tx);
}

void error_queue() {
  // Bound to 127.0.0.2, the socket does not take what it sends to 127.0.0.1,
  // so no one takes protocol 253 there and the kernel answers with an ICMP
  // protocol unreachable; the socket sees it as the error of its send.
  int fd = raw(253);
  TAP_EXPECT_EQ(bind_to(fd, ip(127, 0, 0, 2)), 0);
  uint8_t data[12] = {'e', 'r', 'r', 'o', 'r', '-', 'q', 'u', 'e', 'u', 'e', 0};
  uint8_t buf[64];
  msghdr m = {};
  iovec iov = {buf, sizeof(buf)};
  alignas(4) uint8_t control[128];
  sockaddr_in from = {};
  m.iov = &iov;
  m.iovlen = 1;
  // Without IP_RECVERR nothing is queued (the ICMP error is in once lo has
  // settled: the send, then the answer made on its receive).
  TAP_EXPECT_EQ(send_to(fd, data, sizeof(data), LO), 12);
  sock::lo_settle();
  TAP_EXPECT_EQ(call(NR_RECVMSG, fd, (long)&m, MSG_ERRQUEUE | MSG_DONTWAIT), -11);
  TAP_EXPECT_EQ(setint(fd, SOL_IP, 11, 1), 0);
  TAP_EXPECT_EQ(send_to(fd, data, sizeof(data), LO), 12);
  sock::lo_settle();
  // The error is also the socket's pending error, read once.
  int err = 0, len = 4;
  TAP_EXPECT_EQ(getopt(fd, SOL_SOCKET, 4, &err, &len), 0);
  TAP_EXPECT_EQ(err, 92);
  TAP_EXPECT_EQ(getopt(fd, SOL_SOCKET, 4, &err, &len), 0);
  TAP_EXPECT_EQ(err, 0);
  m.name = &from;
  m.namelen = sizeof(from);
  m.control = control;
  m.controllen = sizeof(control);
  TAP_EXPECT_EQ(call(NR_RECVMSG, fd, (long)&m, MSG_ERRQUEUE | MSG_DONTWAIT), 12);
  TAP_EXPECT_EQ(buf[0], 'e');
  TAP_EXPECT_TRUE((m.flags & MSG_ERRQUEUE) != 0);
  TAP_EXPECT_EQ(from.addr, LO);
  auto *cm = (cmsghdr *)control;
  TAP_EXPECT_EQ(cm->level, SOL_IP);
  TAP_EXPECT_EQ(cm->type, 11);
  TAP_EXPECT_EQ(cm->len, 12 + 32);
  struct { uint32_t err; uint8_t origin, type, code, pad; uint32_t info, data; sockaddr_in offender; } ee;
  __builtin_memcpy(&ee, cm + 1, sizeof(ee));
  TAP_EXPECT_EQ(ee.err, 92);
  TAP_EXPECT_EQ(ee.origin, 2);
  TAP_EXPECT_EQ(ee.type, 3);
  TAP_EXPECT_EQ(ee.code, 2);
  TAP_EXPECT_EQ(ee.offender.family, AF_INET);
  TAP_EXPECT_EQ(ee.offender.addr, LO);
  TAP_EXPECT_EQ(call(NR_RECVMSG, fd, (long)&m, MSG_ERRQUEUE | MSG_DONTWAIT), -11);
  sys::close(fd);
}

void ttl_and_tos_options() {
  int fd = raw(253);
  const struct { int value; long len; long want; int read_back; } ttls[] = {
      {5, 4, 0, 5}, {-1, 4, 0, 64}, {0, 4, -22, 64}, {256, 4, -22, 64}, {255, 4, 0, 255}, {7, 0, -22, 255},
  };
  for (auto &c : ttls) {
    TAP_EXPECT_EQ(setopt(fd, SOL_IP, 2, &c.value, c.len), c.want);
    int got = 0, len = 4;
    TAP_EXPECT_EQ(getopt(fd, SOL_IP, 2, &got, &len), 0);
    TAP_EXPECT_EQ(got, c.read_back);
  }
  TAP_EXPECT_EQ(setint(fd, SOL_IP, 1, 0x10), 0);
  const struct { int len; int want_len; } reads[] = {{2, 1}, {4, 4}, {8, 4}};
  for (auto &c : reads) {
    uint8_t got[8] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
    int len = c.len;
    TAP_EXPECT_EQ(getopt(fd, SOL_IP, 1, got, &len), 0);
    TAP_EXPECT_EQ(len, c.want_len);
    TAP_EXPECT_EQ(got[0], 0x10);
    if (c.want_len == 1) TAP_EXPECT_EQ(got[1], 0xee);
  }
  // The TTL set on the socket is what a receiver sees, with the packet's
  // TTL, TOS and packet-info control messages.
  TAP_EXPECT_EQ(setint(fd, SOL_IP, 2, 5), 0);
  int rx = raw(253);
  TAP_EXPECT_EQ(setint(rx, SOL_IP, 12, 1), 0);
  TAP_EXPECT_EQ(setint(rx, SOL_IP, 13, 1), 0);
  TAP_EXPECT_EQ(setint(rx, SOL_IP, 8, 1), 0);
  uint8_t data[4] = {1, 2, 3, 4};
  TAP_EXPECT_EQ(send_to(fd, data, 4, LO), 4);
  sock::wait_readable(rx, 30);
  uint8_t buf[64];
  iovec iov = {buf, 10};
  alignas(4) uint8_t control[128];
  msghdr m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
  // 24 bytes came; 10 fit, and MSG_TRUNC asks for the full length.
  TAP_EXPECT_EQ(call(NR_RECVMSG, rx, (long)&m, MSG_DONTWAIT | MSG_TRUNC), 24);
  TAP_EXPECT_TRUE((m.flags & MSG_TRUNC) != 0);
  TAP_EXPECT_EQ(buf[8], 5);
  int found = 0;
  for (size_t off = 0; off + 12 <= m.controllen;) {
    auto *cm = (cmsghdr *)(control + off);
    if (cm->len < 12) break;
    const uint8_t *d = (const uint8_t *)(cm + 1);
    if (cm->level == SOL_IP && cm->type == 2) {
      int ttl;
      __builtin_memcpy(&ttl, d, 4);
      TAP_EXPECT_EQ(ttl, 5);
      found |= 1;
    }
    if (cm->level == SOL_IP && cm->type == 1) {
      TAP_EXPECT_EQ(d[0], 0x10);
      found |= 2;
    }
    if (cm->level == SOL_IP && cm->type == 8) {
      struct { int ifindex; uint32_t spec, addr; } pi;
      __builtin_memcpy(&pi, d, 12);
      TAP_EXPECT_EQ(pi.ifindex, 1);
      TAP_EXPECT_EQ(pi.addr, LO);
      found |= 4;
    }
    off += (cm->len + 3) & ~3u;
  }
  TAP_EXPECT_EQ(found, 7);
  sys::close(rx);
  sys::close(fd);
}

void ip_option_table() {
  int fd = raw(253), hdr = raw(255);
  const struct { int sock; int name; int value; long len; long want; } sets[] = {
      {fd, 10, 5, 4, 0},      // path MTU mode 0..5
      {fd, 10, 6, 4, -22},
      {fd, 26, 1, 4, 0},      // RFC 4884 reports: 0 or 1
      {fd, 26, 2, 4, -22},
      {fd, 33, -1, 4, 0},     // multicast TTL -1 means 1
      {fd, 33, 256, 4, -22},
      {fd, 33, 3, 0, -22},
      {fd, 15, 1, 0, -22},    // free bind needs a value
      {fd, 21, 256, 4, -22},  // minimum TTL 0..255
      {fd, 50, 0x7f000000, 4, -99},  // unicast interface: no such index
      {fd, 50, 0x01000000, 3, -22},
      {fd, 50, 0x01000000, 4, 0},    // index 1 in network order
      {fd, 3, 1, 4, 0},       // header included on a raw socket
      {fd, 999, 1, 4, -92},
      {fd, 35, 0, 4, -22},    // joining a group needs 8 bytes
  };
  for (auto &c : sets) TAP_EXPECT_EQ(setopt(c.sock, SOL_IP, c.name, &c.value, c.len), c.want);
  const struct { int name; int want; } gets[] = {{10, 5}, {26, 1}, {33, 1}, {3, 1}, {50, 0x01000000}};
  for (auto &c : gets) {
    int v = -1, len = 4;
    TAP_EXPECT_EQ(getopt(fd, SOL_IP, c.name, &v, &len), 0);
    TAP_EXPECT_EQ(v, c.want);
  }
  int v, len = 4;
  TAP_EXPECT_EQ(getopt(fd, SOL_IP, 14, &v, &len), -107);  // no route cached
  TAP_EXPECT_EQ(getopt(fd, 6, 1, &v, &len), -95);
  len = 4;
  TAP_EXPECT_EQ(getopt(hdr, SOL_IP, 3, &v, &len), 0);     // protocol 255 includes headers
  TAP_EXPECT_EQ(v, 1);
  // Options: at most 40 bytes; a record-route option comes back as it was set.
  uint8_t opts[44] = {7, 7, 4, 0, 0, 0, 0, 0};
  TAP_EXPECT_EQ(setopt(fd, SOL_IP, 4, opts, 44), -22);
  TAP_EXPECT_EQ(setopt(fd, SOL_IP, 4, opts, 8), 0);
  uint8_t back[40] = {};
  len = 40;
  TAP_EXPECT_EQ(getopt(fd, SOL_IP, 4, back, &len), 0);
  TAP_EXPECT_EQ(len, 8);
  TAP_EXPECT_EQ(back[0], 7);
  TAP_EXPECT_EQ(back[1], 7);
  TAP_EXPECT_EQ(back[2], 4);
  // Options and an included header do not mix.
  uint8_t data[20] = {0x45};
  TAP_EXPECT_EQ(send_to(fd, data, 20, LO), -22);
  // Router alerts: twice is -98, removing what is not there -105, protocol 255 -22.
  TAP_EXPECT_EQ(setint(fd, SOL_IP, 5, 1), 0);
  TAP_EXPECT_EQ(setint(fd, SOL_IP, 5, 1), -98);
  TAP_EXPECT_EQ(setint(fd, SOL_IP, 5, 0), 0);
  TAP_EXPECT_EQ(setint(fd, SOL_IP, 5, 0), -105);
  TAP_EXPECT_EQ(setint(hdr, SOL_IP, 5, 1), -22);
  sys::close(fd);
  sys::close(hdr);
}

// A send with one level-0 control message of `len` data bytes.
long send_with_cmsg(int fd, int type, const void *val, uint32_t len) {
  alignas(4) uint8_t control[64] = {};
  auto *cm = (cmsghdr *)control;
  cm->len = 12 + len;
  cm->level = SOL_IP;
  cm->type = type;
  __builtin_memcpy(cm + 1, val, len);
  uint8_t data[4] = {9, 9, 9, 9};
  iovec iov = {data, 4};
  sockaddr_in sin = to(LO);
  msghdr m = {&sin, sizeof(sin), &iov, 1, control, (12 + len + 3) & ~3u, 0};
  return call(NR_SENDMSG, fd, (long)&m, 0);
}

void send_control_messages() {
  int fd = raw(253), rx = raw(253);
  TAP_EXPECT_EQ(setint(rx, SOL_IP, 12, 1), 0);
  const struct { int type; int value; uint32_t len; long want; int ttl_seen; } cases[] = {
      {2, 9, 4, 4, 9},      // TTL for this send
      {2, 0, 4, -22, 0},
      {2, 256, 4, -22, 0},
      {2, 9, 1, -22, 0},    // TTL must be an int
      {1, 0x20, 1, 4, 64},  // TOS as one byte
      {1, 0x120, 4, -22, 0},
      {8, 0, 8, -22, 0},    // packet info is 12 bytes
      {99, 0, 4, -22, 0},   // unknown level-0 type
  };
  for (auto &c : cases) {
    TAP_EXPECT_EQ(send_with_cmsg(fd, c.type, &c.value, c.len), c.want);
    uint8_t buf[64];
    long n = c.want > 0 ? recv_ready(rx, buf, sizeof(buf)) : recv_now(rx, buf, sizeof(buf));
    if (c.want > 0) {
      TAP_EXPECT_EQ(n, 24);
      TAP_EXPECT_EQ(buf[8], c.ttl_seen);
      if (c.type == 1) TAP_EXPECT_EQ(buf[1], 0x20);
    } else {
      TAP_EXPECT_EQ(n, -11);
    }
  }
  sys::close(fd);
  sys::close(rx);
}

void proc_net_raw() {
  int fd = raw(253);
  TAP_EXPECT_EQ(bind_to(fd, LO), 0);
  static char text[4096];
  int f = (int)sys::open("/proc/net/raw", 0);
  TAP_EXPECT_GE(f, 0);
  long n = sys::read(f, text, sizeof(text) - 1);
  sys::close(f);
  TAP_EXPECT_GT(n, 0);
  text[n > 0 ? n : 0] = 0;
  const char *head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
  size_t hl = sys::strlen(head);
  bool head_ok = true;
  for (size_t i = 0; i < hl; i++) head_ok = head_ok && text[i] == head[i];
  TAP_EXPECT_TRUE(head_ok);
  // The chain of protocol 253, the bound address in memory order, state 7.
  const char *line = " 253: 0100007F:00FD 00000000:0000 07 ";
  size_t ll = sys::strlen(line);
  bool found = false;
  for (long i = 0; i + (long)ll <= n && !found; i++) {
    size_t j = 0;
    while (j < ll && text[i + j] == line[j]) j++;
    found = j == ll;
  }
  TAP_EXPECT_TRUE(found);
  sys::close(fd);
}

// With lo's MTU at 1500 a 4000-byte send of protocol 253 crosses as
// fragments and a raw socket reads the whole datagram: one header for all
// of it, no fragment bits, every byte in place.
void fragments_reassembled() {
  struct {
    char name[16];
    int mtu;
    char pad[12];
  } req = {{'l', 'o'}, 1500, {}};
  int tx = raw(253), rx = raw(253);
  TAP_EXPECT_GE(rx, 0);
  TAP_EXPECT_EQ(call(NR_IOCTL, tx, 0x8922, (long)&req), 0);
  static uint8_t out[4000], in[5000];
  for (int i = 0; i < 4000; i++) out[i] = (uint8_t)(i * 11 + 5);
  TAP_EXPECT_EQ(send_to(tx, out, sizeof(out), LO), 4000);
  TAP_EXPECT_EQ(recv_ready(rx, in, sizeof(in)), 4020);
  TAP_EXPECT_EQ(in[2] << 8 | in[3], 4020);
  TAP_EXPECT_EQ((in[6] << 8 | in[7]) & 0x3fff, 0);
  TAP_EXPECT_EQ(csum(in, 20), 0);
  bool same = true;
  for (int i = 0; i < 4000; i++) same = same && in[20 + i] == out[i];
  TAP_EXPECT_TRUE(same);
  req.mtu = 65536;
  TAP_EXPECT_EQ(call(NR_IOCTL, tx, 0x8922, (long)&req), 0);
  sys::close(tx);
  sys::close(rx);
}

const tap::test_case cases[] = {
    {"header_included_sends", header_included_sends},
    {"wrong_family_notice", wrong_family_notice},
    {"icmp_filter", icmp_filter},
    {"two_sockets_one_protocol", two_sockets_one_protocol},
    {"connect_and_disconnect", connect_and_disconnect},
    {"error_queue", error_queue},
    {"ttl_and_tos_options", ttl_and_tos_options},
    {"ip_option_table", ip_option_table},
    {"send_control_messages", send_control_messages},
    {"proc_net_raw", proc_net_raw},
    {"fragments_reassembled", fragments_reassembled},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::print("proc mount failed\n");
  sock::lo_up();
  tap::run("raw_ipv4", cases, sizeof(cases) / sizeof(cases[0]));
}
