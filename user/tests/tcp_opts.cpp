// TCP socket options and what they show from user space: TCP_INFO on a
// connected pair, congestion control and upper-layer protocols by name,
// option ranges read back, IP-level options of a connection (its segment
// size under IP options, its packet options), /proc/net/tcp's fixed-width
// lines, Fast Open over lo (a cookie request, then data in the SYN), and a
// SYN flood from a raw socket answered with cookies whose final ACK makes a
// connection.
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/tcp_lo.h"
#include "../lib/text.h"

namespace {

using sys::call;
using sock::sockaddr_in;

enum : long {
  NR_FCNTL = 55, NR_SOCKET = 359, NR_ACCEPT4 = 364, NR_GETSOCKOPT = 365, NR_SETSOCKOPT = 366, NR_SENDTO = 369,
};
constexpr int AF_INET = 2, SOCK_RAW = 3, IPPROTO_TCP = 6, O_NONBLOCK = 0x800, F_SETFL = 4, MSG_FASTOPEN = 0x20000000;
constexpr int TCP_MAXSEG = 2, TCP_KEEPCNT = 6, TCP_LINGER2 = 8, TCP_DEFER_ACCEPT = 9, TCP_INFO = 11,
              TCP_CONGESTION = 13, TCP_FASTOPEN = 23, TCP_ULP = 31;
constexpr long EINVAL = 22, ENOENT = 2, EAGAIN = 11, EINPROGRESS = 115;

using tcp_lo::be;
using tcp_lo::connect_to;
using tcp_lo::listener;
using tcp_lo::LO;
using tcp_lo::pair;
using tcp_lo::poll_one;
using tcp_lo::recv_now;
using tcp_lo::recv_wait;
using tcp_lo::tcp;
using tcp_lo::tcp_ext;
using tcp_lo::write_setting;

long setopt(int fd, int opt, const void *v, int len) { return call(NR_SETSOCKOPT, fd, IPPROTO_TCP, opt, (long)v, len); }
long setint(int fd, int opt, int v) { return setopt(fd, opt, &v, 4); }
long getopt(int fd, int opt, void *v, int *len) { return call(NR_GETSOCKOPT, fd, IPPROTO_TCP, opt, (long)v, (long)len); }
int getint(int fd, int opt) {
  int v = -12345, len = 4;
  return getopt(fd, opt, &v, &len) ? -12345 : v;
}

// ---- cases ----------------------------------------------------------------------------------------

// TCP_INFO: at most 232 bytes, the length written back; an established connection's values.
void info() {
  pair p(5600);
  TAP_EXPECT_GE(p.a, 0);
  uint8_t buf[300];
  for (auto &b : buf) b = 0xEE;
  int len = sizeof(buf);
  TAP_EXPECT_EQ(getopt(p.c, TCP_INFO, buf, &len), 0);
  TAP_EXPECT_EQ(len, 232);
  TAP_EXPECT_EQ(buf[0], 1);    // ESTABLISHED
  TAP_EXPECT_EQ(buf[232], 0xEE);
  uint32_t cwnd, mss, rto;
  __builtin_memcpy(&rto, buf + 8, 4);
  __builtin_memcpy(&mss, buf + 16, 4);
  __builtin_memcpy(&cwnd, buf + 80, 4);
  TAP_EXPECT_EQ(cwnd, 10u);
  TAP_EXPECT_GT(mss, 0u);
  TAP_EXPECT_GE(rto, 200000u);
  TAP_EXPECT_TRUE(buf[5] & 1);  // timestamps on lo
  // A short buffer gets what fits.
  len = 8;
  TAP_EXPECT_EQ(getopt(p.c, TCP_INFO, buf, &len), 0);
  TAP_EXPECT_EQ(len, 8);
}

// Congestion control and upper-layer protocols by name.
void names() {
  int fd = tcp();
  TAP_EXPECT_EQ(setopt(fd, TCP_CONGESTION, "reno", 4), 0);
  char name[32] = {};
  int len = sizeof(name);
  TAP_EXPECT_EQ(getopt(fd, TCP_CONGESTION, name, &len), 0);
  TAP_EXPECT_EQ(len, 16);
  TAP_EXPECT_TRUE(text::starts(name, "reno"));
  TAP_EXPECT_EQ(setopt(fd, TCP_CONGESTION, "nope", 4), -ENOENT);
  TAP_EXPECT_EQ(setopt(fd, TCP_CONGESTION, "", 0), -EINVAL);
  TAP_EXPECT_EQ(setopt(fd, TCP_ULP, "x", 1), -ENOENT);
  len = sizeof(name);
  TAP_EXPECT_EQ(getopt(fd, TCP_ULP, name, &len), 0);
  TAP_EXPECT_EQ(len, 0);
  sys::close(fd);
}

// Values read back after their conversion; out-of-range values refused.
void ranges() {
  int fd = tcp();
  TAP_EXPECT_EQ(setint(fd, TCP_MAXSEG, 87), -EINVAL);
  TAP_EXPECT_EQ(setint(fd, TCP_MAXSEG, 88), 0);
  // Before a connection the current MSS is still the default.
  TAP_EXPECT_EQ(getint(fd, TCP_MAXSEG), 536);
  TAP_EXPECT_EQ(setint(fd, TCP_LINGER2, 121), 0);
  TAP_EXPECT_EQ(getint(fd, TCP_LINGER2), 120);
  TAP_EXPECT_EQ(setint(fd, TCP_DEFER_ACCEPT, 5), 0);
  TAP_EXPECT_EQ(getint(fd, TCP_DEFER_ACCEPT), 7);
  TAP_EXPECT_EQ(setint(fd, TCP_KEEPCNT, 128), -EINVAL);
  TAP_EXPECT_EQ(getint(fd, TCP_KEEPCNT), 9);
  int v = 0, len = 4;
  TAP_EXPECT_EQ(getopt(fd, 14, &v, &len), -92);
  sys::close(fd);
}

// Every line of /proc/net/tcp is 149 characters and a newline; a listener is state 0A.
void proc_lines() {
  pair p(5610);
  TAP_EXPECT_GE(p.a, 0);
  static char buf[16384];
  long n = text::slurp("/proc/net/tcp", buf, sizeof(buf));
  TAP_EXPECT_GT(n, 0);
  int lines = 0, listeners = 0, established = 0;
  for (const char *line = buf; *line;) {
    const char *nl = line;
    while (*nl && *nl != '\n') nl++;
    TAP_EXPECT_EQ((long)(nl - line), 149L);
    char one[160] = {};
    for (long i = 0; i < nl - line && i < 159; i++) one[i] = line[i];
    if (text::contains(one, ":15EA 00000000:0000 0A ")) listeners++;
    if (text::contains(one, ":15EA 0100007F:") && text::contains(one, " 01 ")) established++;
    lines++;
    line = *nl ? nl + 1 : nl;
  }
  TAP_EXPECT_TRUE(text::starts(buf, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when"));
  TAP_EXPECT_GE(lines, 4);
  TAP_EXPECT_EQ(listeners, 1);
  TAP_EXPECT_EQ(established, 1);
}

// Fast Open over lo: the first connect asks for a cookie, the second sends data in its SYN.
void fast_open() {
  TAP_EXPECT_TRUE(write_setting("/proc/sys/net/ipv4/tcp_fastopen", "3\n"));
  int l = listener(5620);
  TAP_EXPECT_EQ(setint(l, TCP_FASTOPEN, 5), 0);
  TAP_EXPECT_EQ(getint(l, TCP_FASTOPEN), 5);
  long reqd = tcp_ext("TCPFastOpenCookieReqd"), passive = tcp_ext("TCPFastOpenPassive"),
       active = tcp_ext("TCPFastOpenActive");
  sockaddr_in to = {AF_INET, be(5620), LO, {}};
  for (int round = 0; round < 2; round++) {
    int c = tcp();
    long r = sys::call6(NR_SENDTO, c, (long)"hello", 5, MSG_FASTOPEN, (long)&to, sizeof(to));
    TAP_EXPECT_EQ(r, 5L);
    int a = (int)call(NR_ACCEPT4, l, 0, 0, 0);
    TAP_EXPECT_GE(a, 0);
    char got[8] = {};
    TAP_EXPECT_EQ(recv_wait(a, got, sizeof(got)), 5L);
    TAP_EXPECT_TRUE(text::starts(got, "hello"));
    sys::close(a);
    sys::close(c);
    if (round == 0) {
      TAP_EXPECT_EQ(tcp_ext("TCPFastOpenCookieReqd") - reqd, 1L);
      TAP_EXPECT_EQ(tcp_ext("TCPFastOpenPassive") - passive, 0L);
    }
  }
  TAP_EXPECT_EQ(tcp_ext("TCPFastOpenPassive") - passive, 1L);
  TAP_EXPECT_EQ(tcp_ext("TCPFastOpenActive") - active, 1L);
  sys::close(l);
  // A listener without Fast Open ignores the SYN's data: the client sends it again after the handshake.
  l = listener(5622);
  sockaddr_in to2 = {AF_INET, be(5622), LO, {}};
  long active_fail = tcp_ext("TCPFastOpenActiveFail");
  int c = tcp();
  TAP_EXPECT_EQ(sys::call6(NR_SENDTO, c, (long)"again", 5, MSG_FASTOPEN, (long)&to2, sizeof(to2)), 5L);
  int a = (int)call(NR_ACCEPT4, l, 0, 0, 0);
  TAP_EXPECT_GE(a, 0);
  char got[8] = {};
  TAP_EXPECT_EQ(recv_wait(a, got, sizeof(got)), 5L);
  TAP_EXPECT_TRUE(text::starts(got, "again"));
  TAP_EXPECT_EQ(tcp_ext("TCPFastOpenActiveFail") - active_fail, 1L);
  sys::close(a);
  sys::close(c);
  sys::close(l);
  // With 0x400 every new listener takes Fast Open without the option: its backlog is the limit.
  TAP_EXPECT_TRUE(write_setting("/proc/sys/net/ipv4/tcp_fastopen", "1027\n"));
  int l2 = listener(5621, 4);
  TAP_EXPECT_EQ(getint(l2, TCP_FASTOPEN), 4);
  sys::close(l2);
  write_setting("/proc/sys/net/ipv4/tcp_fastopen", "1\n");
}

uint16_t tcp_csum(const uint8_t *seg, size_t n) {
  uint32_t s = 0x7f00 + 0x0001 + 0x7f00 + 0x0001 + IPPROTO_TCP + (uint32_t)n;
  for (size_t i = 0; i + 1 < n; i += 2) s += (uint32_t)(seg[i] << 8 | seg[i + 1]);
  if (n & 1) s += (uint32_t)(seg[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (uint16_t)~s;
}

void put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
uint32_t get32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

long send_segment(int raw, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags) {
  uint8_t seg[24] = {};
  seg[0] = (uint8_t)(sport >> 8);
  seg[1] = (uint8_t)sport;
  seg[2] = (uint8_t)(dport >> 8);
  seg[3] = (uint8_t)dport;
  put32(seg + 4, seq);
  put32(seg + 8, ack);
  unsigned len = flags & 0x02 ? 24 : 20;
  seg[12] = (uint8_t)((len / 4) << 4);
  seg[13] = flags;
  seg[14] = 0xff;
  seg[15] = 0xff;
  if (len == 24) {  // MSS 1460
    seg[20] = 2;
    seg[21] = 4;
    seg[22] = 0x05;
    seg[23] = 0xb4;
  }
  uint16_t sum = tcp_csum(seg, len);
  seg[16] = (uint8_t)(sum >> 8);
  seg[17] = (uint8_t)sum;
  sockaddr_in to = {AF_INET, 0, LO, {}};
  return sys::call6(NR_SENDTO, raw, (long)seg, len, 0, (long)&to, sizeof(to));
}

// The SYN-ACK a raw socket saw for the given port: its sequence number.
bool synack_for(int raw, uint16_t port, uint32_t *seq) {
  static uint8_t buf[2048];
  for (int tries = 0; tries < 200; tries++) {
    long n = recv_now(raw, buf, sizeof(buf));
    if (n == -EAGAIN) {
      poll_one(raw, 1, 30000);
      continue;
    }
    if (n < 40) return false;
    unsigned ihl = (buf[0] & 15) * 4;
    const uint8_t *th = buf + ihl;
    if ((th[13] & 0x12) != 0x12 || (uint16_t)(th[2] << 8 | th[3]) != port) continue;
    *seq = get32(th + 4);
    return true;
  }
  return false;
}

// SYNs from a raw socket to a listener with a backlog of 1, answered with
// cookies, and the final ACK of one makes a connection.  Over lo every
// SYN-ACK to the raw socket's ports draws a reset that ends its request, so
// the queue would never stay full: "tcp_syncookies" 2 answers every SYN so.
void syn_flood() {
  TAP_EXPECT_TRUE(write_setting("/proc/sys/net/ipv4/tcp_syncookies", "2\n"));
  int raw = (int)call(NR_SOCKET, AF_INET, SOCK_RAW, IPPROTO_TCP);
  TAP_EXPECT_GE(raw, 0);
  int l = listener(5630, 1);
  call(NR_FCNTL, l, F_SETFL, O_NONBLOCK);
  long sent = tcp_ext("SyncookiesSent"), recvd = tcp_ext("SyncookiesRecv");
  char drain[2048];
  while (recv_now(raw, drain, sizeof(drain)) > 0) {
  }
  const uint16_t first = 41000;
  const int syns = 4;
  for (int i = 0; i < syns; i++) TAP_EXPECT_EQ(send_segment(raw, first + i, 5630, 1000u * i, 0, 0x02), 24L);
  // The listener takes the segments when lo's receive work runs, which a
  // busy guest may put off: its counters are read once lo has settled.
  sock::lo_settle();
  TAP_EXPECT_GE(tcp_ext("SyncookiesSent") - sent, 1L);
  uint32_t cookie = 0;
  uint16_t port = first + syns - 1;
  TAP_EXPECT_TRUE(synack_for(raw, port, &cookie));
  TAP_EXPECT_EQ(send_segment(raw, port, 5630, 1000u * (syns - 1) + 1, cookie + 1, 0x10), 20L);
  sock::lo_settle();
  TAP_EXPECT_EQ(tcp_ext("SyncookiesRecv") - recvd, 1L);
  TAP_EXPECT_TRUE(poll_one(l, 1, 30000) & 1);
  sockaddr_in peer = {};
  int plen = sizeof(peer);
  int a = (int)call(NR_ACCEPT4, l, (long)&peer, (long)&plen, 0);
  TAP_EXPECT_GE(a, 0);
  TAP_EXPECT_EQ(be(peer.port), port);
  if (a >= 0) sys::close(a);
  sys::close(l);
  sys::close(raw);
  write_setting("/proc/sys/net/ipv4/tcp_syncookies", "1\n");
}

// IP-level options of a connection: IP options shrink its segment size by
// their length and removing them gives it back; the packet options are the
// control messages asked for, as they stand for the connection (bound
// address, and the interface, TTL and TOS its peer's SYN came with).
void ip_level() {
  constexpr int IPPROTO_IP = 0, IP_TOS = 1, IP_OPTIONS = 4, IP_PKTINFO = 8, IP_PKTOPTIONS = 9, IP_RECVTTL = 12,
                IP_RECVTOS = 13;
  int l = listener(5640), c = tcp();
  TAP_EXPECT_EQ(setint(c, TCP_MAXSEG, 1000), 0);  // below half the window on lo
  int tos = 0x20;
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, c, IPPROTO_IP, IP_TOS, (long)&tos, 4), 0);
  TAP_EXPECT_EQ(connect_to(c, 5640), 0);
  int a = (int)call(NR_ACCEPT4, l, 0, 0, 0);
  TAP_EXPECT_GE(a, 0);
  int before = getint(c, TCP_MAXSEG);
  static const uint8_t nops[4] = {1, 1, 1, 1};
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, c, IPPROTO_IP, IP_OPTIONS, (long)nops, 4), 0);
  TAP_EXPECT_EQ(getint(c, TCP_MAXSEG), before - 4);
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, c, IPPROTO_IP, IP_OPTIONS, 0, 0), 0);
  TAP_EXPECT_EQ(getint(c, TCP_MAXSEG), before);
  int on = 1;
  static const int wanted[] = {IP_PKTINFO, IP_RECVTTL, IP_RECVTOS};
  for (int opt : wanted) TAP_EXPECT_EQ(call(NR_SETSOCKOPT, a, IPPROTO_IP, opt, (long)&on, 4), 0);
  uint8_t buf[80];
  for (auto &b : buf) b = 0xEE;
  int len = sizeof(buf);
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, a, IPPROTO_IP, IP_PKTOPTIONS, (long)buf, (long)&len), 0);
  TAP_EXPECT_EQ(len, 56);
  int32_t w[14];
  __builtin_memcpy(w, buf, sizeof(w));
  // {length, level, type} then the data: packet info, TTL, TOS.
  TAP_EXPECT_EQ(w[0], 24);
  TAP_EXPECT_EQ(w[1], IPPROTO_IP);
  TAP_EXPECT_EQ(w[2], IP_PKTINFO);
  TAP_EXPECT_EQ(w[3], 1);  // the interface the SYN came in on: lo
  TAP_EXPECT_EQ((uint32_t)w[4], LO);
  TAP_EXPECT_EQ((uint32_t)w[5], LO);
  TAP_EXPECT_EQ(w[6], 16);
  TAP_EXPECT_EQ(w[8], 2);  // IP_TTL
  TAP_EXPECT_EQ(w[9], 64);  // the SYN's TTL
  TAP_EXPECT_EQ(w[10], 16);
  TAP_EXPECT_EQ(w[12], IP_TOS);
  TAP_EXPECT_EQ(w[13], 0x20);
  TAP_EXPECT_EQ(buf[56], 0xEE);
  // A buffer for the first message only keeps just that one.
  len = 30;
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, a, IPPROTO_IP, IP_PKTOPTIONS, (long)buf, (long)&len), 0);
  TAP_EXPECT_EQ(len, 24);
  int u = (int)call(NR_SOCKET, AF_INET, 2, 0);
  len = sizeof(buf);
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, u, IPPROTO_IP, IP_PKTOPTIONS, (long)buf, (long)&len), -92);
  sys::close(u);
  sys::close(a);
  sys::close(c);
  sys::close(l);
}

const tap::test_case cases[] = {
    {"info", info},           {"names", names},         {"ranges", ranges},
    {"proc_lines", proc_lines}, {"fast_open", fast_open}, {"syn_flood", syn_flood},
    {"ip_level", ip_level},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::mount_fresh("proc", "/proc", 0555);
  sock::lo_up();
  tap::run("tcp_opts", cases, sizeof(cases) / sizeof(cases[0]));
}
