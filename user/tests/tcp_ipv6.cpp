// TCP over IPv6 from user space on lo: data over [::1] (also past the low
// "tcp_mem" limit), a refused port, connect to :: and to IPv4-mapped
// peers, the refusals of connect, the peer names, SYN cookies answering a
// flood of SYNs from a raw socket (and IPv4 clients of a dual-stack
// listener through cookies), Fast Open with a cookie for IPv6 addresses,
// what a connection reads back of its received segments (the old
// packet-options read, the saved SYN), the traffic class a listener
// reflects from a SYN, the lines of /proc/net/tcp6, and a Packet Too Big
// about a connection.
#include "../lib/netlink.h"
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/tcp_lo.h"
#include "../lib/text.h"

namespace {

using sys::call;

enum : long {
  NR_SOCKET = 359, NR_BIND = 361, NR_CONNECT = 362, NR_LISTEN = 363, NR_ACCEPT4 = 364, NR_GETSOCKNAME = 367,
  NR_GETPEERNAME = 368, NR_SENDTO = 369, NR_SETSOCKOPT = 366, NR_GETSOCKOPT = 365,
};
constexpr int AF_INET6 = 10, SOCK_STREAM = 1, SOCK_RAW = 3, SOL_IPV6 = 41, IPV6_V6ONLY = 26, IPPROTO_TCP = 6,
              TCP_FASTOPEN = 23, TCP_INFO = 11, MSG_FASTOPEN = 0x20000000;
constexpr long ECONNREFUSED = 111, ENETUNREACH = 101, EINVAL = 22;

using sock::sockaddr_in6;

sockaddr_in6 six(uint16_t port, uint8_t last = 1) {
  sockaddr_in6 a = {};
  a.family = AF_INET6;
  a.port = __builtin_bswap16(port);
  a.addr[15] = last;
  return a;
}
sockaddr_in6 mapped(uint16_t port, uint32_t v4_host_order) {
  sockaddr_in6 a = six(port, 0);
  a.addr[10] = a.addr[11] = 0xff;
  uint32_t be = __builtin_bswap32(v4_host_order);
  for (int i = 0; i < 4; i++) a.addr[12 + i] = (uint8_t)(be >> (8 * i));
  return a;
}
bool same_addr(const sockaddr_in6 &a, const sockaddr_in6 &b) {
  for (int i = 0; i < 16; i++)
    if (a.addr[i] != b.addr[i]) return false;
  return true;
}

int tcp6() { return (int)call(NR_SOCKET, AF_INET6, SOCK_STREAM, 0); }
long connect6(int fd, const sockaddr_in6 &a, long len = 28) { return call(NR_CONNECT, fd, (long)&a, len); }
// A listener on [::]:port (dual stack) or [::1]:port.
int listener6(uint16_t port, bool any = true, int backlog = 4) {
  int fd = tcp6();
  sockaddr_in6 a = six(port, any ? 0 : 1);
  if (call(NR_BIND, fd, (long)&a, 28) || call(NR_LISTEN, fd, backlog)) return -1;
  return fd;
}
sockaddr_in6 name_of(int fd, bool peer) {
  sockaddr_in6 a = {};
  int len = 28;
  call(peer ? NR_GETPEERNAME : NR_GETSOCKNAME, fd, (long)&a, (long)&len);
  return a;
}

// ---- cases ----------------------------------------------------------------------------------------

// Fast Open over [::1]: the first connect gets a cookie made from the IPv6
// addresses, the second carries its data in the SYN.
void fast_open_ipv6() {
  TAP_EXPECT_TRUE(tcp_lo::write_setting("/proc/sys/net/ipv4/tcp_fastopen", "3\n"));
  int l = listener6(5630, false);
  int qlen = 5;
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, l, IPPROTO_TCP, TCP_FASTOPEN, (long)&qlen, 4), 0);
  long reqd = tcp_lo::tcp_ext("TCPFastOpenCookieReqd"), passive = tcp_lo::tcp_ext("TCPFastOpenPassive"),
       active = tcp_lo::tcp_ext("TCPFastOpenActive");
  sockaddr_in6 to = six(5630);
  for (int round = 0; round < 2; round++) {
    int c = tcp6();
    TAP_EXPECT_EQ(sys::call6(NR_SENDTO, c, (long)"hello6", 6, MSG_FASTOPEN, (long)&to, sizeof(to)), 6L);
    int a = (int)call(NR_ACCEPT4, l, 0, 0, 0);
    TAP_EXPECT_GE(a, 0);
    char got[8] = {};
    TAP_EXPECT_EQ(tcp_lo::recv_wait(a, got, sizeof(got)), 6L);
    TAP_EXPECT_EQ(got[5], '6');
    sys::close(a);
    sys::close(c);
    if (round == 0) {
      TAP_EXPECT_EQ(tcp_lo::tcp_ext("TCPFastOpenCookieReqd") - reqd, 1L);
      TAP_EXPECT_EQ(tcp_lo::tcp_ext("TCPFastOpenPassive") - passive, 0L);
    }
  }
  TAP_EXPECT_EQ(tcp_lo::tcp_ext("TCPFastOpenPassive") - passive, 1L);
  TAP_EXPECT_EQ(tcp_lo::tcp_ext("TCPFastOpenActive") - active, 1L);
  sys::close(l);
  tcp_lo::write_setting("/proc/sys/net/ipv4/tcp_fastopen", "1\n");
}

// Bytes both ways over [::1], and the names each end reports.
void data_over_loopback() {
  int l = listener6(5601, false);
  int c = tcp6();
  TAP_EXPECT_EQ(connect6(c, six(5601)), 0);
  int a = (int)call(NR_ACCEPT4, l, 0, 0, 0);
  TAP_EXPECT_GE(a, 0);
  TAP_EXPECT_EQ(sys::write(c, "ping6", 5), 5);
  char buf[16] = {};
  TAP_EXPECT_EQ(tcp_lo::recv_wait(a, buf, sizeof(buf)), 5);
  TAP_EXPECT_EQ(buf[4], '6');
  TAP_EXPECT_EQ(sys::write(a, "pong", 4), 4);
  TAP_EXPECT_EQ(tcp_lo::recv_wait(c, buf, sizeof(buf)), 4);
  sockaddr_in6 peer = name_of(c, true), local = name_of(a, false);
  TAP_EXPECT_EQ(peer.family, AF_INET6);
  TAP_EXPECT_EQ(__builtin_bswap16(peer.port), 5601);
  TAP_EXPECT_TRUE(same_addr(peer, six(0)));
  TAP_EXPECT_TRUE(same_addr(local, six(0)));
  TAP_EXPECT_EQ(name_of(a, true).port, name_of(c, false).port);
  sys::close(a);
  sys::close(c);
  sys::close(l);
}

// Past the low "tcp_mem" limit every charge a socket asks for is weighed
// against its namespace's "tcp_wmem" and "tcp_rmem" minimums: an IPv6
// connection keeps moving data there as an IPv4 one does.
void data_past_low_memory_limit() {
  static char saved[128];
  long n = text::slurp("/proc/sys/net/ipv4/tcp_mem", saved, sizeof(saved) - 1);
  if (!TAP_EXPECT_GT(n, 0)) return;
  saved[n] = 0;
  if (!TAP_EXPECT_TRUE(tcp_lo::write_setting("/proc/sys/net/ipv4/tcp_mem", "0 100000000 100000000"))) return;
  int l = listener6(5650, false);
  int c = tcp6();
  TAP_EXPECT_EQ(connect6(c, six(5650)), 0);
  int a = (int)call(NR_ACCEPT4, l, 0, 0, 0);
  TAP_EXPECT_GE(a, 0);
  static char chunk[8192], got[8192];
  for (unsigned i = 0; i < sizeof(chunk); i++) chunk[i] = (char)('a' + i % 26);
  long sent = 0, received = 0;
  // Eight chunks each way, each read back before the next is sent.
  for (int round = 0; round < 8; round++) {
    long w = sys::write(c, chunk, sizeof(chunk));
    if (w > 0) sent += w;
    long got_now = 0;
    while (got_now < w) {
      long r = tcp_lo::recv_wait(a, got, sizeof(got));
      if (r <= 0) break;
      got_now += r;
    }
    received += got_now;
    if (sys::write(a, chunk, 1000) == 1000) tcp_lo::recv_wait(c, got, sizeof(got));
  }
  TAP_EXPECT_EQ(sent, 8L * (long)sizeof(chunk));
  TAP_EXPECT_EQ(received, sent);
  sys::close(a);
  sys::close(c);
  sys::close(l);
  TAP_EXPECT_TRUE(tcp_lo::write_setting("/proc/sys/net/ipv4/tcp_mem", saved));
}

// Nobody listens: refused.  Connect to :: reaches ::1.
void refused_and_unspecified() {
  int c = tcp6();
  TAP_EXPECT_EQ(connect6(c, six(5999)), -ECONNREFUSED);
  sys::close(c);
  int l = listener6(5602, false);
  c = tcp6();
  TAP_EXPECT_EQ(connect6(c, six(5602, 0)), 0);
  TAP_EXPECT_TRUE(same_addr(name_of(c, true), six(0)));
  sys::close(c);
  sys::close(l);
}

// A v6 socket connecting to ::ffff:127.0.0.1 runs over IPv4; its names are
// mapped until option 1 makes it an IPv4 socket.
void connect_mapped() {
  int l4 = tcp_lo::listener(5603);
  int c = tcp6();
  TAP_EXPECT_EQ(connect6(c, mapped(5603, 0x7f000001)), 0);
  int a = (int)call(NR_ACCEPT4, l4, 0, 0, 0);
  TAP_EXPECT_GE(a, 0);
  sockaddr_in6 local = name_of(c, false);
  TAP_EXPECT_EQ(local.family, AF_INET6);
  TAP_EXPECT_TRUE(same_addr(local, mapped(0, 0x7f000001)));
  TAP_EXPECT_TRUE(same_addr(name_of(c, true), mapped(0, 0x7f000001)));
  TAP_EXPECT_EQ(sys::write(c, "v4", 2), 2);
  char buf[4];
  TAP_EXPECT_EQ(tcp_lo::recv_wait(a, buf, sizeof(buf)), 2);
  // Option 1 reads the family; set to AF_INET it turns the connection into an IPv4 socket, which goes on.
  int fam = 0, flen = 4, inet = 2;
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, c, SOL_IPV6, 1, (long)&fam, (long)&flen), 0);
  TAP_EXPECT_EQ(fam, AF_INET6);
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, c, SOL_IPV6, 1, (long)&inet, 4), 0);
  sockaddr_in6 name4 = {};
  int nlen = 28;
  TAP_EXPECT_EQ(call(NR_GETSOCKNAME, c, (long)&name4, (long)&nlen), 0);
  TAP_EXPECT_EQ(nlen, 16);
  TAP_EXPECT_EQ(name4.family, 2);
  TAP_EXPECT_EQ(sys::write(c, "now", 3), 3);
  TAP_EXPECT_EQ(tcp_lo::recv_wait(a, buf, sizeof(buf)), 3);
  TAP_EXPECT_EQ(sys::write(a, "back", 4), 4);
  TAP_EXPECT_EQ(tcp_lo::recv_wait(c, buf, sizeof(buf)), 4);
  sys::close(a);
  sys::close(c);
  sys::close(l4);
}

// What connect refuses: a short address, an IPv6-only socket to a mapped
// peer, multicast, and a link-local peer without an interface.
void connect_refusals() {
  int c = tcp6();
  TAP_EXPECT_EQ(connect6(c, six(5604), 20), -EINVAL);
  int one = 1;
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, c, SOL_IPV6, IPV6_V6ONLY, (long)&one, 4), 0);
  TAP_EXPECT_EQ(connect6(c, mapped(5604, 0x7f000001)), -ENETUNREACH);
  sockaddr_in6 mc = six(5604);
  mc.addr[0] = 0xff;
  mc.addr[1] = 0x02;
  TAP_EXPECT_EQ(connect6(c, mc), -ENETUNREACH);
  sockaddr_in6 ll = six(5604);
  ll.addr[0] = 0xfe;
  ll.addr[1] = 0x80;
  TAP_EXPECT_EQ(connect6(c, ll, 24), -EINVAL);
  TAP_EXPECT_EQ(connect6(c, ll), -EINVAL);
  sys::close(c);
}

// ---- received options ----------------------------------------------------------------------------

constexpr int PKTOPTIONS = 6, UNICAST_HOPS = 16, RECVPKTINFO = 49, PKTINFO = 50, RECVHOPLIMIT = 51, HOPLIMIT = 52,
              RECVHOPOPTS = 53, HOPOPTS = 54, RECVTCLASS = 66, TCLASS = 67, TCP_SAVE_SYN = 27, TCP_SAVED_SYN = 28;

long setint(int fd, int level, int name, int v) { return call(NR_SETSOCKOPT, fd, level, name, (long)&v, 4); }

// What the old packet-options read gives a connection.
struct saved_options {
  long err = -1;
  int hops = -1, tclass = -1, ifindex = -1;
  uint8_t addr[16] = {};
  int hop_by_hop_len = 0;
};
saved_options read_saved(int fd) {
  alignas(4) uint8_t buf[256] = {};
  int len = sizeof(buf);
  saved_options o;
  o.err = call(NR_GETSOCKOPT, fd, SOL_IPV6, PKTOPTIONS, (long)buf, (long)&len);
  for (int off = 0; !o.err && off + 12 <= len;) {
    uint32_t cl;
    int level, type;
    __builtin_memcpy(&cl, buf + off, 4);
    __builtin_memcpy(&level, buf + off + 4, 4);
    __builtin_memcpy(&type, buf + off + 8, 4);
    if (cl < 12 || off + (int)cl > len) break;
    const uint8_t *d = buf + off + 12;
    if (level == SOL_IPV6 && type == HOPLIMIT) __builtin_memcpy(&o.hops, d, 4);
    if (level == SOL_IPV6 && type == TCLASS) __builtin_memcpy(&o.tclass, d, 4);
    if (level == SOL_IPV6 && type == PKTINFO) {
      __builtin_memcpy(o.addr, d, 16);
      __builtin_memcpy(&o.ifindex, d + 16, 4);
    }
    if (level == SOL_IPV6 && type == HOPOPTS) o.hop_by_hop_len = (int)cl - 12;
    off += (int)((cl + 3) & ~3u);
  }
  return o;
}

// A listener asking for packet information, hop limits, traffic classes
// and hop-by-hop headers, and keeping SYNs: each accepted connection reads
// back what its SYN, then its last in-order segment, said (kept as the
// packet when it had a header asked for, else from what the socket
// noted); the saved SYN holds the SYN's IPv6 and TCP headers; the active
// end reads what the SYN-ACK said.
void received_options() {
  int l = listener6(5640, false);
  const int wanted[] = {RECVPKTINFO, RECVHOPLIMIT, RECVTCLASS, RECVHOPOPTS};
  for (int name : wanted) TAP_EXPECT_EQ(setint(l, SOL_IPV6, name, 1), 0);
  TAP_EXPECT_EQ(setint(l, IPPROTO_TCP, TCP_SAVE_SYN, 1), 0);
  const uint8_t hbh[8] = {0, 0, 1, 4, 0, 0, 0, 0};  // a PadN option
  for (int header = 0; header < 2; header++) {
    int c = tcp6();
    TAP_EXPECT_EQ(setint(c, SOL_IPV6, UNICAST_HOPS, 33), 0);
    TAP_EXPECT_EQ(setint(c, SOL_IPV6, TCLASS, 0x20), 0);
    TAP_EXPECT_EQ(setint(c, SOL_IPV6, RECVHOPLIMIT, 1), 0);
    if (header) TAP_EXPECT_EQ(call(NR_SETSOCKOPT, c, SOL_IPV6, HOPOPTS, (long)hbh, sizeof(hbh)), 0);
    TAP_EXPECT_EQ(connect6(c, six(5640)), 0);
    int a = (int)call(NR_ACCEPT4, l, 0, 0, 0);
    TAP_EXPECT_GE(a, 0);
    for (int round = 0; round < 2; round++) {
      if (round == 1) {
        // A segment after the SYN replaces what the SYN said.
        TAP_EXPECT_EQ(sys::write(c, "opts", 4), 4);
        char buf[8];
        TAP_EXPECT_EQ(tcp_lo::recv_wait(a, buf, sizeof(buf)), 4);
      }
      saved_options o = read_saved(a);
      TAP_EXPECT_EQ(o.err, 0L);
      TAP_EXPECT_EQ(o.hops, 33);
      TAP_EXPECT_EQ(o.tclass, 0x20);
      TAP_EXPECT_EQ(o.ifindex, 1);
      sockaddr_in6 seen = six(0, 0);
      __builtin_memcpy(seen.addr, o.addr, 16);
      TAP_EXPECT_TRUE(same_addr(seen, six(0)));  // ::1
      TAP_EXPECT_EQ(o.hop_by_hop_len, header ? 8 : 0);
    }
    uint8_t syn[128] = {};
    int len = sizeof(syn);
    TAP_EXPECT_EQ(call(NR_GETSOCKOPT, a, IPPROTO_TCP, TCP_SAVED_SYN, (long)syn, (long)&len), 0);
    TAP_EXPECT_GE(len, header ? 68 : 60);
    TAP_EXPECT_EQ(syn[0] >> 4, 6);
    TAP_EXPECT_EQ(syn[6], header ? 0 : IPPROTO_TCP);  // next header: hop-by-hop, else TCP
    TAP_EXPECT_EQ(syn[7], 33);
    // The active end heard the SYN-ACK's default hop limit.
    TAP_EXPECT_EQ(read_saved(c).hops, 64);
    sys::close(a);
    sys::close(c);
  }
  sys::close(l);
}

// With "tcp_reflect_tos" on, the SYN-ACK carries the SYN's DSCP bits with
// the listener's own ECN bits, and the accepted connection's class is the
// SYN's DSCP with the ECN bits clear, even when the segment that completes
// the handshake (here the first data, the bare ACK being held back by
// TCP_DEFER_ACCEPT) came with another class.
void reflect_tos() {
  constexpr int TCP_DEFER_ACCEPT = 9;
  TAP_EXPECT_TRUE(tcp_lo::write_setting("/proc/sys/net/ipv4/tcp_reflect_tos", "1\n"));
  int l = tcp6();
  sockaddr_in6 at = six(5642);
  TAP_EXPECT_EQ(setint(l, SOL_IPV6, TCLASS, 0x41), 0);  // DSCP 0x10, ECN 01
  TAP_EXPECT_EQ(setint(l, IPPROTO_TCP, TCP_DEFER_ACCEPT, 30), 0);
  if (!TAP_EXPECT_EQ(call(NR_BIND, l, (long)&at, 28), 0) || !TAP_EXPECT_EQ(call(NR_LISTEN, l, 4), 0)) {
    tcp_lo::write_setting("/proc/sys/net/ipv4/tcp_reflect_tos", "0\n");
    sys::close(l);
    return;
  }
  int c = tcp6();
  TAP_EXPECT_EQ(setint(c, SOL_IPV6, TCLASS, 0x20), 0);
  TAP_EXPECT_EQ(setint(c, SOL_IPV6, RECVTCLASS, 1), 0);
  TAP_EXPECT_EQ(connect6(c, at), 0);
  TAP_EXPECT_EQ(read_saved(c).tclass, 0x21);
  TAP_EXPECT_EQ(setint(c, SOL_IPV6, TCLASS, 0x80), 0);
  TAP_EXPECT_EQ(sys::write(c, "tos", 3), 3);
  int a = (int)call(NR_ACCEPT4, l, 0, 0, 0);
  TAP_EXPECT_GE(a, 0);
  int tclass = -1, len = 4;
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, a, SOL_IPV6, TCLASS, (long)&tclass, (long)&len), 0);
  TAP_EXPECT_EQ(tclass, 0x20);
  char buf[4];
  TAP_EXPECT_EQ(tcp_lo::recv_wait(a, buf, sizeof(buf)), 3);
  TAP_EXPECT_TRUE(tcp_lo::write_setting("/proc/sys/net/ipv4/tcp_reflect_tos", "0\n"));
  sys::close(a);
  sys::close(c);
  sys::close(l);
}

// Field n (from 0) of a whitespace-separated line, copied to out ("" when missing).
const char *field(const char *line, int n, char *out, size_t size) {
  out[0] = 0;
  const char *p = line;
  for (int i = 0;; i++) {
    while (*p == ' ') p++;
    if (!*p) return out;
    size_t len = 0;
    while (p[len] && p[len] != ' ') len++;
    if (i == n) {
      size_t k = len < size - 1 ? len : size - 1;
      __builtin_memcpy(out, p, k);
      out[k] = 0;
      return out;
    }
    p += len;
  }
}

// /proc/net/tcp6 for a listener on [::1]:5643 (port 160B) with a Fast Open
// queue of 5 and one connection nobody accepted: the listener's rx queue is
// its accept backlog and its last column the Fast Open limit; the
// connecting end, in its initial slow start, shows -1 there.
void proc_tcp6_lines() {
  int l = listener6(5643, false);
  TAP_EXPECT_GE(l, 0);
  TAP_EXPECT_EQ(setint(l, IPPROTO_TCP, TCP_FASTOPEN, 5), 0);
  int c = tcp6();
  TAP_EXPECT_EQ(connect6(c, six(5643)), 0);
  sock::lo_settle();
  static char text[16384];
  TAP_EXPECT_GT(text::slurp("/proc/net/tcp6", text, sizeof(text)), 0);
  char line[256], f[64];
  text::line_with(text, "00000000000000000000000001000000:160B 00000000000000000000000000000000:0000 0A", line,
                  sizeof(line));
  TAP_EXPECT_TRUE(text::starts(field(line, 4, f, sizeof(f)), "00000000:00000001"));
  TAP_EXPECT_TRUE(text::starts(field(line, 16, f, sizeof(f)), "5") && !f[1]);
  sockaddr_in6 me = name_of(c, false);
  char local[96];
  const char hex[] = "0123456789ABCDEF";
  __builtin_memcpy(local, "00000000000000000000000001000000:", 33);
  uint16_t port = __builtin_bswap16(me.port);
  for (int i = 0; i < 4; i++) local[33 + i] = hex[(port >> (12 - 4 * i)) & 15];
  __builtin_memcpy(local + 37, " 00000000000000000000000001000000:160B 01", 42);
  text::line_with(text, local, line, sizeof(line));
  TAP_EXPECT_TRUE(text::starts(field(line, 16, f, sizeof(f)), "-1") && !f[2]);
  if (!line[0]) sys::print("no line for the connecting end\n");
  sys::close(c);
  sys::close(l);
}

int maxseg(int fd) {
  int v = -1, len = 4;
  call(NR_GETSOCKOPT, fd, IPPROTO_TCP, 2, (long)&v, (long)&len);  // TCP_MAXSEG
  return v;
}

// An ICMPv6 Packet Too Big from a raw socket about a segment [::1]:sport ->
// [::1]:dport with sequence seq, reporting mtu.
long send_too_big(int raw, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t mtu) {
  uint8_t msg[8 + 40 + 20] = {2, 0, 0, 0, (uint8_t)(mtu >> 24), (uint8_t)(mtu >> 16), (uint8_t)(mtu >> 8), (uint8_t)mtu};
  uint8_t *ip = msg + 8;
  ip[0] = 0x60, ip[5] = 20, ip[6] = IPPROTO_TCP, ip[7] = 64, ip[23] = ip[39] = 1;
  uint8_t *th = ip + 40;
  th[0] = (uint8_t)(sport >> 8), th[1] = (uint8_t)sport, th[2] = (uint8_t)(dport >> 8), th[3] = (uint8_t)dport;
  th[4] = (uint8_t)(seq >> 24), th[5] = (uint8_t)(seq >> 16), th[6] = (uint8_t)(seq >> 8), th[7] = (uint8_t)seq;
  th[12] = 5 << 4, th[13] = 0x10;
  sockaddr_in6 to = six(0);
  return sys::call6(NR_SENDTO, raw, (long)msg, sizeof(msg), 0, (long)&to, 28);
}

// A Packet Too Big about a connection's segment: an MTU of 1279 (below the
// IPv6 minimum) changes nothing, 1280 lowers the segment size.  The
// connecting end's first sequence comes from the listener's saved SYN.
// The route to ::1 keeps the learned MTU afterwards.
void packet_too_big() {
  int l = listener6(5644, false);
  TAP_EXPECT_EQ(setint(l, IPPROTO_TCP, TCP_SAVE_SYN, 1), 0);
  int c = tcp6();
  TAP_EXPECT_EQ(connect6(c, six(5644)), 0);
  int a = (int)call(NR_ACCEPT4, l, 0, 0, 0);
  TAP_EXPECT_GE(a, 0);
  uint8_t syn[128] = {};
  int len = sizeof(syn);
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, a, IPPROTO_TCP, TCP_SAVED_SYN, (long)syn, (long)&len), 0);
  TAP_EXPECT_EQ(syn[6], IPPROTO_TCP);
  uint32_t next = ((uint32_t)syn[44] << 24 | (uint32_t)syn[45] << 16 | (uint32_t)syn[46] << 8 | syn[47]) + 1;
  uint16_t sport = __builtin_bswap16(name_of(c, false).port);
  int raw = (int)call(NR_SOCKET, AF_INET6, SOCK_RAW, 58);
  TAP_EXPECT_GE(raw, 0);
  int before = maxseg(c);
  TAP_EXPECT_GT(before, 1220);
  TAP_EXPECT_EQ(send_too_big(raw, sport, 5644, next, 1279), 68L);
  sock::lo_settle();
  TAP_EXPECT_EQ(maxseg(c), before);
  TAP_EXPECT_EQ(send_too_big(raw, sport, 5644, next, 1280), 68L);
  sock::lo_settle();
  int after = maxseg(c);
  if (!TAP_EXPECT_TRUE(after <= 1220 && after >= 1180)) sys::print("segment size not lowered to the 1280-byte MTU\n");
  sys::close(raw);
  sys::close(a);
  sys::close(c);
  sys::close(l);
}

// fd0a::1/64 on lo: a prefix an anycast address can be joined in.
long add_lo_prefix() {
  int fd = nl::open();
  struct {
    uint8_t family, prefixlen, flags, scope;
    uint32_t index;
  } ifa = {AF_INET6, 64, 0x02, 0, 1};  // no duplicate address detection
  nl::request r(20, nl::NLM_F_ACK | nl::NLM_F_CREATE, 2, &ifa, sizeof(ifa));
  uint8_t addr[16] = {0xfd, 0x0a};
  addr[15] = 1;
  r.attr(1, addr, 16);
  nl::send(fd, r);
  int err = nl::answer(fd, 2);
  sys::close(fd);
  return err;
}

bool anycast_listed() {
  static char buf[4096];
  return text::slurp("/proc/net/anycast6", buf, sizeof(buf)) > 0 &&
         text::contains(buf, "fd0a0000000000000000000000000005");
}

// An anycast address a listener joined stays its own: an accepted
// connection leaves no membership behind and takes none away.
void listener_anycast() {
  TAP_EXPECT_EQ(add_lo_prefix(), 0);
  int l = listener6(5641, false);
  struct {
    uint8_t addr[16];
    int ifindex;
  } mreq = {{0xfd, 0x0a}, 1};
  mreq.addr[15] = 5;
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, l, SOL_IPV6, 27, (long)&mreq, sizeof(mreq)), 0);  // join the anycast address
  TAP_EXPECT_TRUE(anycast_listed());
  int c = tcp6();
  TAP_EXPECT_EQ(connect6(c, six(5641)), 0);
  int a = (int)call(NR_ACCEPT4, l, 0, 0, 0);
  TAP_EXPECT_GE(a, 0);
  sys::close(a);
  sys::close(c);
  TAP_EXPECT_TRUE(anycast_listed());
  sys::close(l);
  TAP_EXPECT_TRUE(!anycast_listed());
}

// ---- SYN cookies ------------------------------------------------------------------------------------

constexpr uint8_t FLOOD_SRC[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

// 2001:db8::/64 through lo: the SYN-ACKs to the flood's source leave and are
// dropped on the way back in (not ours, no forwarding), so no reset ends the requests.
long route_flood_source_to_lo() {
  int fd = nl::open();
  struct {
    uint8_t family, dst_len, src_len, tos, table, protocol, scope, type;
    uint32_t flags;
  } rtm = {AF_INET6, 64, 0, 0, 254, 4, 0, 1, 0};
  nl::request r(24, nl::NLM_F_ACK | nl::NLM_F_CREATE, 1, &rtm, sizeof(rtm));
  uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8};
  r.attr(1, dst, 16);
  int lo = 1;
  r.attr(4, &lo, 4);
  nl::send(fd, r);
  int err = nl::answer(fd, 1);
  sys::close(fd);
  return err;
}

uint16_t csum_tcp6(const uint8_t *src, const uint8_t *dst, const uint8_t *seg, uint32_t n) {
  uint32_t s = 0;
  for (int i = 0; i < 16; i += 2) s += (uint32_t)(src[i] << 8 | src[i + 1]) + (uint32_t)(dst[i] << 8 | dst[i + 1]);
  s += n + 6;
  for (uint32_t i = 0; i + 1 < n; i += 2) s += (uint32_t)(seg[i] << 8 | seg[i + 1]);
  if (n & 1) s += (uint32_t)(seg[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (uint16_t)~s;
}

// A SYN from the flood source to [::1]:port, whole IPv6 packet from a header-including raw socket.
long send_syn(int raw, uint16_t sport, uint16_t dport, uint32_t seq) {
  uint8_t pkt[40 + 24] = {0x60, 0, 0, 0, 0, 24, 6, 64};
  for (int i = 0; i < 16; i++) pkt[8 + i] = FLOOD_SRC[i];
  pkt[39] = 1;
  uint8_t *th = pkt + 40;
  th[0] = (uint8_t)(sport >> 8), th[1] = (uint8_t)sport;
  th[2] = (uint8_t)(dport >> 8), th[3] = (uint8_t)dport;
  th[4] = (uint8_t)(seq >> 24), th[5] = (uint8_t)(seq >> 16), th[6] = (uint8_t)(seq >> 8), th[7] = (uint8_t)seq;
  th[12] = 6 << 4;
  th[13] = 0x02;
  th[14] = 0xff, th[15] = 0xff;
  th[20] = 2, th[21] = 4, th[22] = 0x05, th[23] = 0xb4;  // MSS 1460
  uint16_t ck = csum_tcp6(pkt + 8, pkt + 24, th, 24);
  th[16] = (uint8_t)(ck >> 8), th[17] = (uint8_t)ck;
  sockaddr_in6 to = six(0);
  return sys::call6(NR_SENDTO, raw, (long)pkt, sizeof(pkt), 0, (long)&to, 28);
}

// A listener with backlog 1 that nobody accepts from: a flood of SYNs
// fills its SYN queue, later SYNs are answered with cookies, and a real
// client's handshake then completes through a cookie.
void syn_flood_cookies() {
  TAP_EXPECT_EQ(route_flood_source_to_lo(), 0);
  long sent0 = tcp_lo::tcp_ext("SyncookiesSent"), recv0 = tcp_lo::tcp_ext("SyncookiesRecv");
  TAP_EXPECT_GE(sent0, 0);
  int l = listener6(5605, false, 1);
  TAP_EXPECT_GE(l, 0);
  int raw = (int)call(NR_SOCKET, AF_INET6, SOCK_RAW, 255);
  TAP_EXPECT_GE(raw, 0);
  for (uint16_t i = 0; i < 16; i++) TAP_EXPECT_EQ(send_syn(raw, (uint16_t)(40000 + i), 5605, 1000u * i), 64);
  // The SYNs may still be on their way through lo: the cookies were sent once it has settled.
  sock::lo_settle();
  TAP_EXPECT_GT(tcp_lo::tcp_ext("SyncookiesSent"), sent0);
  int c = tcp6();
  TAP_EXPECT_EQ(connect6(c, six(5605)), 0);
  int a = (int)call(NR_ACCEPT4, l, 0, 0, 0);
  TAP_EXPECT_GE(a, 0);
  TAP_EXPECT_GT(tcp_lo::tcp_ext("SyncookiesRecv"), recv0);
  // The connection's first receive window is chosen for the MSS the cookie
  // carried (8940 for lo's): whole segments of it, or the largest unscaled
  // window (the slow-start threshold of TCP_INFO starts at that window).
  uint8_t info[104] = {};
  int info_len = sizeof(info);
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, a, IPPROTO_TCP, TCP_INFO, (long)info, (long)&info_len), 0);
  uint32_t wnd = (uint32_t)info[64] | (uint32_t)info[65] << 8 | (uint32_t)info[66] << 16 | (uint32_t)info[67] << 24;
  TAP_EXPECT_GT(wnd, 0u);
  if (!TAP_EXPECT_TRUE(wnd % 8940 == 0 || wnd == 65535)) sys::print("window not of the cookie's MSS\n");
  TAP_EXPECT_EQ(sys::write(c, "cookie", 6), 6);
  char buf[8];
  TAP_EXPECT_EQ(tcp_lo::recv_wait(a, buf, sizeof(buf)), 6);
  sys::close(a);
  sys::close(c);
  sys::close(raw);
  sys::close(l);
}

// An IPv4 client of a dual-stack listener on [::]:port whose handshake
// ends in a cookie: the connection is accepted with the client's mapped
// name and carries data both ways.  A child the IPv4 segments cannot find
// would get nothing, so the wait for the client's bytes is bounded.
void ipv4_client_by_cookie(int l, uint16_t port) {
  long recv0 = tcp_lo::tcp_ext("SyncookiesRecv");
  int c = tcp_lo::tcp();
  TAP_EXPECT_EQ(tcp_lo::connect_to(c, port), 0);
  int a = (int)call(NR_ACCEPT4, l, 0, 0, 0);
  TAP_EXPECT_GE(a, 0);
  TAP_EXPECT_EQ(tcp_lo::tcp_ext("SyncookiesRecv") - recv0, 1L);
  sockaddr_in6 peer = name_of(a, true);
  TAP_EXPECT_TRUE(same_addr(peer, mapped(0, 0x7f000001)));
  sock::sockaddr_in local4 = {};
  int len = sizeof(local4);
  call(NR_GETSOCKNAME, c, (long)&local4, (long)&len);
  TAP_EXPECT_EQ(peer.port, local4.port);
  TAP_EXPECT_EQ(sys::write(c, "cookie4", 7), 7);
  char buf[16] = {};
  TAP_EXPECT_TRUE(tcp_lo::poll_one(a, 1, 30000) & 1);
  TAP_EXPECT_EQ(tcp_lo::recv_now(a, buf, sizeof(buf)), 7L);
  TAP_EXPECT_EQ(buf[6], '4');
  TAP_EXPECT_EQ(sys::write(a, "back", 4), 4);
  TAP_EXPECT_TRUE(tcp_lo::poll_one(c, 1, 30000) & 1);
  TAP_EXPECT_EQ(tcp_lo::recv_now(c, buf, sizeof(buf)), 4L);
  // The client's close reaches the child too.
  sys::close(c);
  TAP_EXPECT_TRUE(tcp_lo::poll_one(a, 1, 30000) & 1);
  TAP_EXPECT_EQ(tcp_lo::recv_now(a, buf, sizeof(buf)), 0L);
  sys::close(a);
}

// "tcp_syncookies" 2: every SYN gets a cookie, an IPv4 one to a dual-stack listener too.
void dual_stack_cookies() {
  TAP_EXPECT_TRUE(tcp_lo::write_setting("/proc/sys/net/ipv4/tcp_syncookies", "2\n"));
  int l = listener6(5606);
  TAP_EXPECT_GE(l, 0);
  ipv4_client_by_cookie(l, 5606);
  sys::close(l);
  tcp_lo::write_setting("/proc/sys/net/ipv4/tcp_syncookies", "1\n");
}

constexpr uint32_t FLOOD_SRC4 = 0xc6336405;  // 198.51.100.5

// 198.51.100.0/24 through lo, for the IPv4 flood as above for the IPv6 one.
long route4_flood_source_to_lo() {
  int fd = nl::open();
  struct {
    uint8_t family, dst_len, src_len, tos, table, protocol, scope, type;
    uint32_t flags;
  } rtm = {2, 24, 0, 0, 254, 4, 0, 1, 0};
  nl::request r(24, nl::NLM_F_ACK | nl::NLM_F_CREATE, 1, &rtm, sizeof(rtm));
  uint32_t dst = __builtin_bswap32(FLOOD_SRC4 & 0xffffff00);
  r.attr(1, &dst, 4);
  int lo = 1;
  r.attr(4, &lo, 4);
  nl::send(fd, r);
  int err = nl::answer(fd, 1);
  sys::close(fd);
  return err;
}

// A SYN from the IPv4 flood source to 127.0.0.1:port, whole packet from a header-including raw socket.
long send_syn4(int raw, uint16_t sport, uint16_t dport, uint32_t seq) {
  uint8_t pkt[20 + 24] = {0x45, 0, 0, 44, 0, 0, 0, 0, 64, 6};
  const uint32_t src = FLOOD_SRC4, dst = 0x7f000001;
  for (int i = 0; i < 4; i++) {
    pkt[12 + i] = (uint8_t)(src >> (24 - 8 * i));
    pkt[16 + i] = (uint8_t)(dst >> (24 - 8 * i));
  }
  uint8_t *th = pkt + 20;
  th[0] = (uint8_t)(sport >> 8), th[1] = (uint8_t)sport;
  th[2] = (uint8_t)(dport >> 8), th[3] = (uint8_t)dport;
  th[4] = (uint8_t)(seq >> 24), th[5] = (uint8_t)(seq >> 16), th[6] = (uint8_t)(seq >> 8), th[7] = (uint8_t)seq;
  th[12] = 6 << 4;
  th[13] = 0x02;
  th[14] = 0xff, th[15] = 0xff;
  th[20] = 2, th[21] = 4, th[22] = 0x05, th[23] = 0xb4;  // MSS 1460
  uint32_t sum = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + 6 + 24;
  for (int i = 0; i < 24; i += 2) sum += (uint32_t)(th[i] << 8 | th[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  th[16] = (uint8_t)(~sum >> 8), th[17] = (uint8_t)~sum;
  sock::sockaddr_in to = {2, 0, tcp_lo::LO, {}};
  return sys::call6(NR_SENDTO, raw, (long)pkt, sizeof(pkt), 0, (long)&to, sizeof(to));
}

// "tcp_syncookies" 1 under an IPv4 SYN flood: the dual-stack listener's
// SYN queue (backlog 1) fills, and a real IPv4 client gets a cookie.
void dual_stack_flood_cookies() {
  TAP_EXPECT_EQ(route4_flood_source_to_lo(), 0);
  long sent0 = tcp_lo::tcp_ext("SyncookiesSent");
  int l = listener6(5607, true, 1);
  TAP_EXPECT_GE(l, 0);
  int raw = (int)call(NR_SOCKET, 2, SOCK_RAW, 255);
  TAP_EXPECT_GE(raw, 0);
  for (uint16_t i = 0; i < 16; i++) TAP_EXPECT_EQ(send_syn4(raw, (uint16_t)(40000 + i), 5607, 1000u * i), 44);
  sock::lo_settle();
  TAP_EXPECT_GT(tcp_lo::tcp_ext("SyncookiesSent"), sent0);
  ipv4_client_by_cookie(l, 5607);
  sys::close(raw);
  sys::close(l);
}

const tap::test_case cases[] = {
    {"data_over_loopback", data_over_loopback},
    {"data_past_low_memory_limit", data_past_low_memory_limit},
    {"refused_and_unspecified", refused_and_unspecified},
    {"connect_mapped", connect_mapped},
    {"connect_refusals", connect_refusals},
    {"proc_tcp6_lines", proc_tcp6_lines},
    {"syn_flood_cookies", syn_flood_cookies},
    {"dual_stack_cookies", dual_stack_cookies},
    {"dual_stack_flood_cookies", dual_stack_flood_cookies},
    {"fast_open_ipv6", fast_open_ipv6},
    {"received_options", received_options},
    {"reflect_tos", reflect_tos},
    {"listener_anycast", listener_anycast},
    // Last: the 1280-byte path MTU it teaches stays on ::1's route.
    {"packet_too_big", packet_too_big},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  sys::mount_fresh("proc", "/proc", 0555);
  sock::lo_up();
  tap::run("tcp_ipv6", cases, sizeof(cases) / sizeof(cases[0]));
}
