// ICMP echo sockets (datagram, protocol 1) over lo: the group range that
// admits their creation, echo requests answered to the socket's
// identifier, refused requests, bind rules, one reply per request however
// many sockets share the identifier, ICMP errors quoting a request,
// /proc/net/icmp, a transparent socket's foreign source, and the source
// address an ICMPv6 echo socket reads (with its flow information when
// asked), and the bind rules of ICMPv6 echo sockets.
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::call;

enum : long {
  NR_SETGROUPS32 = 206, NR_SETRESGID32 = 210, NR_SOCKET = 359, NR_BIND = 361, NR_CONNECT = 362,
  NR_GETSOCKNAME = 367, NR_GETSOCKOPT = 365, NR_SETSOCKOPT = 366, NR_SENDTO = 369, NR_RECVFROM = 371,
  NR_RECVMSG = 372, NR_NANOSLEEP = 162, NR_POLL = 168,
};
constexpr int AF_UNSPEC = 0, AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 2, SOCK_RAW = 3, SOL_IP = 0,
              SOL_SOCKET = 1, SO_REUSEADDR = 2, SO_ERROR = 4, IP_RECVERR = 11, IP_TRANSPARENT = 19;
constexpr int MSG_OOB = 1, MSG_DONTWAIT = 0x40, MSG_ERRQUEUE = 0x2000;

using sock::iovec;
using sock::msghdr;
using sock::sockaddr_in;

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return __builtin_bswap32((a << 24) | (b << 16) | (c << 8) | d);
}
constexpr uint32_t LO = ip(127, 0, 0, 1);
constexpr uint16_t be16(uint16_t v) { return (uint16_t)(v >> 8 | v << 8); }

bool same(const void *a, const void *b, size_t n) {
  auto *x = (const uint8_t *)a, *y = (const uint8_t *)b;
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return false;
  return true;
}

uint16_t csum(const uint8_t *p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (uint32_t)(p[i] << 8 | p[i + 1]);
  if (n & 1) s += (uint32_t)(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (uint16_t)~s;
}

long write_file(const char *path, const char *text) {
  int fd = (int)sys::open(path, 1);
  if (fd < 0) return fd;
  long n = sys::write(fd, text, sys::strlen(text));
  sys::close(fd);
  return n;
}
void set_range(const char *range) { write_file("/proc/sys/net/ipv4/ping_group_range", range); }

int ping_socket() { return (int)call(NR_SOCKET, AF_INET, SOCK_DGRAM, 1); }

long bind_to(int fd, uint16_t family, uint32_t addr, uint16_t ident, long len = sizeof(sockaddr_in)) {
  sockaddr_in sin = {family, be16(ident), addr, {}};
  return call(NR_BIND, fd, (long)&sin, len);
}
uint16_t ident_of(int fd) {
  sockaddr_in sin = {};
  int len = sizeof(sin);
  call(NR_GETSOCKNAME, fd, (long)&sin, (long)&len);
  return be16(sin.port);
}
long setint(int fd, int level, int name, int v) { return call(NR_SETSOCKOPT, fd, level, name, (long)&v, 4); }
int getint(int fd, int level, int name) {
  int v = -1, len = 4;
  call(NR_GETSOCKOPT, fd, level, name, (long)&v, (long)&len);
  return v;
}

// An echo request (type, code, identifier 0, sequence) followed by a pattern.
void request(uint8_t *b, size_t len, uint16_t seq, uint8_t type = 8, uint8_t code = 0) {
  for (size_t i = 0; i < len; i++) b[i] = (uint8_t)(0x30 + i);
  b[0] = type;
  b[1] = code;
  b[2] = b[3] = b[4] = b[5] = 0;
  b[6] = (uint8_t)(seq >> 8);
  b[7] = (uint8_t)seq;
}
long send_to(int fd, const void *buf, size_t len, uint32_t addr, uint16_t family = AF_INET, int flags = 0,
             long namelen = sizeof(sockaddr_in)) {
  sockaddr_in sin = {family, 0, addr, {}};
  return sys::call6(NR_SENDTO, fd, (long)buf, (long)len, flags, (long)&sin, namelen);
}
long recv_now(int fd, void *buf, size_t len, sockaddr_in *from = nullptr) {
  int flen = sizeof(sockaddr_in);
  return sys::call6(NR_RECVFROM, fd, (long)buf, (long)len, MSG_DONTWAIT, (long)from, from ? (long)&flen : 0);
}

// ---- cases ----------------------------------------------------------------------------------------

// Creation needs the effective or a supplementary group inside the range;
// the start range "1 0" admits nobody, root included, and an inverted one
// is kept as that empty range.
void group_range() {
  uint32_t none[1] = {0};
  uint32_t extra[2] = {5, 150};
  const struct {
    const char *range;
    uint32_t egid;
    const uint32_t *groups;
    int ngroups;
    long want;
  } rows[] = {
      {"1 0\n", 0, none, 0, -13},           // the start range
      {"0 0\n", 0, none, 0, 0},              // the effective group
      {"100 200\n", 0, none, 0, -13},        // outside, no supplementary groups
      {"100 200\n", 0, extra, 2, 0},         // a supplementary group inside
      {"100 200\n", 150, none, 0, 0},        // the effective group inside
      {"100 200\n", 201, extra, 1, -13},     // neither
      {"0 2147483647\n", 7, none, 0, 0},     // every group
      {"200 100\n", 150, extra, 2, -13},     // an inverted range is empty
  };
  for (auto &r : rows) {
    long pid = sys::fork();
    if (pid == 0) {
      set_range(r.range);
      call(NR_SETGROUPS32, r.ngroups, (long)r.groups);
      call(NR_SETRESGID32, r.egid, r.egid, r.egid);
      long fd = ping_socket();
      sys::exit(fd >= 0 ? 0 : (int)-fd);
    }
    int status = 0;
    sys::wait4(pid, &status, 0);
    TAP_EXPECT_EQ(-(long)((status >> 8) & 0xff), r.want);
  }
  char text[32] = {};
  int fd = (int)sys::open("/proc/sys/net/ipv4/ping_group_range", 0);
  TAP_EXPECT_GT(sys::read(fd, text, sizeof(text) - 1), 0);
  sys::close(fd);
  TAP_EXPECT_TRUE(sys::strcmp(text, "1\t0\n") == 0);
  set_range("0 0\n");
}

// The IcmpMsg counter named `name` of /proc/net/snmp (0 while unlisted), or -1 for a malformed file.
long icmpmsg_counter(const char *name) {
  static char text[4096];
  int fd = (int)sys::open("/proc/net/snmp", 0);
  long n = 0, r;
  while (fd >= 0 && (r = sys::read(fd, text + n, sizeof(text) - 1 - (size_t)n)) > 0) n += r;
  sys::close(fd);
  text[n] = 0;
  // The names line, then the values line.
  const char *tag = "IcmpMsg: ";
  size_t tl = sys::strlen(tag), nl = sys::strlen(name);
  for (long i = 0; i + (long)tl <= n; i++) {
    if (!same(text + i, tag, tl)) continue;
    const char *names = text + i + tl, *values = names;
    while (*values && *values != '\n') values++;
    if (!*values || !same(values + 1, tag, tl)) return -1;
    values += 1 + tl;
    for (int field = 0; *names && *names != '\n'; field++) {
      const char *end = names;
      while (*end && *end != ' ' && *end != '\n') end++;
      if ((size_t)(end - names) == nl && same(names, name, nl)) {
        const char *v = values;
        for (int k = 0; k < field && *v; k++) {
          while (*v && *v != ' ') v++;
          if (*v) v++;
        }
        long value = 0;
        while (*v >= '0' && *v <= '9') value = value * 10 + (*v++ - '0');
        return value;
      }
      names = *end == ' ' ? end + 1 : end;
    }
    return 0;  // not listed: none sent yet
  }
  return 0;  // no message of any type yet
}

// A request goes out with the socket's identifier and a correct sum, and is
// counted once; the reply comes back to the socket whole, from 127.0.0.1.
void echo_round_trip() {
  int fd = ping_socket();
  TAP_EXPECT_GE(fd, 0);
  long sent_before = icmpmsg_counter("OutType8");
  const size_t sizes[] = {8, 9, 64, 1473, 3000};
  for (size_t len : sizes) {
    static uint8_t out[3000], in[3100];
    request(out, len, (uint16_t)len);
    TAP_EXPECT_EQ(send_to(fd, out, len, LO), (long)len);
    sockaddr_in from = {};
    long n = -11;
    if (sock::wait_readable(fd, 30) > 0) n = recv_now(fd, in, sizeof(in), &from);
    TAP_EXPECT_EQ(n, (long)len);
    TAP_EXPECT_EQ(in[0], 0);  // echo reply
    TAP_EXPECT_EQ(in[1], 0);
    TAP_EXPECT_EQ(in[4] << 8 | in[5], ident_of(fd));
    TAP_EXPECT_EQ(in[6] << 8 | in[7], (int)len);
    TAP_EXPECT_EQ(csum(in, len), 0);
    TAP_EXPECT_TRUE(same(in + 8, out + 8, len - 8));
    TAP_EXPECT_EQ(from.addr, LO);
    TAP_EXPECT_EQ(from.family, AF_INET);
  }
  TAP_EXPECT_TRUE(ident_of(fd) != 0);
  TAP_EXPECT_EQ(icmpmsg_counter("OutType8") - sent_before, (long)(sizeof(sizes) / sizeof(sizes[0])));
  sys::close(fd);
}

void refused_requests() {
  int fd = ping_socket();
  static uint8_t b[65536];
  const struct {
    size_t len;
    uint8_t type, code;
    uint16_t family;
    int flags;
    long namelen;
    long want;
  } rows[] = {
      {16, 0, 0, AF_INET, 0, 16, -22},        // an echo reply
      {16, 8, 1, AF_INET, 0, 16, -22},        // a non-zero code
      {7, 8, 0, AF_INET, 0, 16, -22},         // shorter than a header
      {65536, 8, 0, AF_INET, 0, 16, -90},     // longer than a datagram
      {16, 8, 0, AF_INET, MSG_OOB, 16, -95},  // out of band
      {16, 8, 0, AF_INET6, 0, 16, -97},       // another family
      {16, 8, 0, AF_INET, 0, 15, -22},        // a short address
  };
  for (auto &r : rows) {
    request(b, r.len, 1, r.type, r.code);
    TAP_EXPECT_EQ(send_to(fd, b, r.len, LO, r.family, r.flags, r.namelen), r.want);
  }
  // Without an address an unconnected socket has no destination.
  request(b, 16, 1);
  TAP_EXPECT_EQ(sys::call6(NR_SENDTO, fd, (long)b, 16, 0, 0, 0), -89);
  sys::close(fd);
}

void bind_rules() {
  const struct {
    uint16_t family;
    uint32_t addr;
    long len;
    long want;
  } rows[] = {
      {AF_INET, LO, 16, 0},
      {AF_INET, 0, 16, 0},
      {AF_UNSPEC, 0, 16, 0},
      {AF_UNSPEC, LO, 16, -97},
      {AF_INET6, 0, 16, -97},
      {AF_INET, LO, 15, -22},
      {AF_INET, ip(10, 9, 9, 9), 16, -99},    // not a local address
      {AF_INET, ip(127, 255, 255, 255), 16, -99},
  };
  for (auto &r : rows) {
    int fd = ping_socket();
    TAP_EXPECT_EQ(bind_to(fd, r.family, r.addr, 0, r.len), r.want);
    sys::close(fd);
  }
  // A second bind of a socket that has an identifier is refused.
  int fd = ping_socket();
  TAP_EXPECT_EQ(bind_to(fd, AF_INET, 0, 4242), 0);
  TAP_EXPECT_EQ(ident_of(fd), 4242);
  TAP_EXPECT_EQ(bind_to(fd, AF_INET, 0, 4243), -22);
  // Another socket may share the identifier only while both allow reuse.
  const struct { int first_reuse, second_reuse; long want; } shares[] = {{1, 1, 0}, {0, 1, -98}, {1, 0, -98}};
  for (auto &s : shares) {
    int a = ping_socket(), b = ping_socket();
    setint(a, SOL_SOCKET, SO_REUSEADDR, s.first_reuse);
    setint(b, SOL_SOCKET, SO_REUSEADDR, s.second_reuse);
    TAP_EXPECT_EQ(bind_to(a, AF_INET, 0, 5000), 0);
    TAP_EXPECT_EQ(bind_to(b, AF_INET, 0, 5000), s.want);
    sys::close(a);
    sys::close(b);
  }
  sys::close(fd);
}

// Two sockets on one identifier: each reply reaches exactly one of them.
void one_reply_per_request() {
  int a = ping_socket(), b = ping_socket();
  TAP_EXPECT_EQ(bind_to(a, AF_INET, 0, 6000), 0);
  TAP_EXPECT_EQ(bind_to(b, AF_INET, 0, 6000), 0);
  uint8_t out[16], in[64];
  for (int i = 0; i < 3; i++) {
    request(out, sizeof(out), (uint16_t)i);
    TAP_EXPECT_EQ(send_to(a, out, sizeof(out), LO), 16);
  }
  // The replies come when the loopback's receive work runs, which a busy
  // guest may put off: wait on both sockets (30 s of the guest's clock)
  // until three are in, then see that no second copy follows.
  int got = 0;
  while (got < 3) {
    struct {
      int fd;
      short events, revents;
    } pfd[2] = {{a, 1, 0}, {b, 1, 0}};
    if (sys::call(NR_POLL, (long)pfd, 2, 30000) <= 0) break;
    while (recv_now(a, in, sizeof(in)) == 16) got++;
    while (recv_now(b, in, sizeof(in)) == 16) got++;
  }
  TAP_EXPECT_EQ(got, 3);
  TAP_EXPECT_EQ(sock::count_until_quiet(a, 1) + sock::count_until_quiet(b, 1), 0);
  sys::close(a);
  sys::close(b);
}

// ICMP errors quoting a request of the socket (injected through a raw
// socket): queued with IP_RECVERR, else only hard ones on a connected socket.
void errors_quoting_a_request() {
  const struct {
    uint8_t type, code;
    bool recverr, connected;
    int pending;  // SO_ERROR afterwards
    bool queued;
  } rows[] = {
      {3, 3, false, false, 0, false},    // port unreachable is hard, but not connected: dropped
      {3, 3, false, true, 111, false},   // hard and connected: connection refused
      {3, 1, false, true, 0, false},     // host unreachable is soft
      {11, 0, false, true, 0, false},    // time exceeded is soft
      {11, 0, true, false, 113, true},   // with IP_RECVERR every error is queued
      {12, 0, true, false, 71, true},    // parameter problem
      {3, 0, true, true, 101, true},     // network unreachable
  };
  for (auto &r : rows) {
    int fd = ping_socket();
    TAP_EXPECT_EQ(bind_to(fd, AF_INET, 0, 7000), 0);
    if (r.recverr) setint(fd, SOL_IP, IP_RECVERR, 1);
    if (r.connected) {
      sockaddr_in dst = {AF_INET, 0, LO, {}};
      TAP_EXPECT_EQ(call(NR_CONNECT, fd, (long)&dst, sizeof(dst)), 0);
    }
    int raw = (int)call(NR_SOCKET, AF_INET, SOCK_RAW, 1);
    uint8_t msg[8 + 20 + 8] = {};
    msg[0] = r.type;
    msg[1] = r.code;
    uint8_t *q = msg + 8;  // the quoted request: 127.0.0.1 to 127.0.0.1, ICMP
    q[0] = 0x45;
    q[3] = 28;
    q[8] = 64;
    q[9] = 1;
    __builtin_memcpy(q + 12, &LO, 4);
    __builtin_memcpy(q + 16, &LO, 4);
    uint16_t qs = csum(q, 20);
    q[10] = (uint8_t)(qs >> 8);
    q[11] = (uint8_t)qs;
    uint8_t *e = q + 20;
    e[0] = 8;
    e[4] = 7000 >> 8;
    e[5] = 7000 & 0xff;
    uint16_t s = csum(msg, sizeof(msg));
    msg[2] = (uint8_t)(s >> 8);
    msg[3] = (uint8_t)s;
    TAP_EXPECT_EQ(send_to(raw, msg, sizeof(msg), LO), (long)sizeof(msg));
    sys::close(raw);
    sock::lo_settle();
    TAP_EXPECT_EQ(getint(fd, SOL_SOCKET, SO_ERROR), r.pending);
    uint8_t buf[64];
    iovec iov = {buf, sizeof(buf)};
    msghdr m = {};
    m.iov = &iov;
    m.iovlen = 1;
    long n = call(NR_RECVMSG, fd, (long)&m, MSG_ERRQUEUE | MSG_DONTWAIT);
    TAP_EXPECT_EQ(n > 0, r.queued);
    if (r.queued) TAP_EXPECT_EQ(buf[0], 8);  // the quoted request
    sys::close(fd);
  }
}

// Every line, the header too, is 127 characters and a newline; a bound
// socket is listed with its address and identifier.
void proc_net_icmp() {
  int fd = ping_socket();
  TAP_EXPECT_EQ(bind_to(fd, AF_INET, LO, 0x1234), 0);
  static char text[8192];
  int pf = (int)sys::open("/proc/net/icmp", 0);
  TAP_EXPECT_GE(pf, 0);
  long n = 0, r;
  while ((r = sys::read(pf, text + n, sizeof(text) - 1 - (size_t)n)) > 0) n += r;
  sys::close(pf);
  text[n] = 0;
  const char *head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops ";
  TAP_EXPECT_TRUE(same(text, head, sys::strlen(head)));
  TAP_EXPECT_EQ(n % 128, 0);
  TAP_EXPECT_GE(n, 256);
  bool lines_ok = true;
  for (long i = 127; i < n; i += 128) lines_ok = lines_ok && text[i] == '\n';
  TAP_EXPECT_TRUE(lines_ok);
  const char *line = ": 0100007F:1234 00000000:0000 07 ";
  size_t ll = sys::strlen(line);
  bool found = false;
  for (long i = 0; i + (long)ll <= n && !found; i++) found = same(text + i, line, ll);
  TAP_EXPECT_TRUE(found);
  sys::close(fd);
}

// A transparent socket bound to a foreign address sends its requests from it.
void transparent_source() {
  int fd = ping_socket();
  TAP_EXPECT_EQ(setint(fd, SOL_IP, IP_TRANSPARENT, 1), 0);
  TAP_EXPECT_EQ(bind_to(fd, AF_INET, ip(10, 200, 0, 1), 0), 0);
  uint8_t out[16];
  request(out, sizeof(out), 1);
  TAP_EXPECT_EQ(send_to(fd, out, sizeof(out), LO), 16);
  sys::close(fd);
}

// An ICMPv6 echo socket over ::1: the reply's source comes back as a 28-byte
// address, with the flow information of its header (the traffic class the
// reply reflects, and its label) only once IPV6_FLOWINFO_SEND is on.
void ipv6_reply_address() {
  constexpr int SOL_IPV6 = 41, IPV6_FLOWINFO_SEND = 33, IPV6_TCLASS = 67;
  int fd = (int)call(NR_SOCKET, AF_INET6, SOCK_DGRAM, 58);
  TAP_EXPECT_GE(fd, 0);
  TAP_EXPECT_EQ(setint(fd, SOL_IPV6, IPV6_TCLASS, 0x28), 0);
  for (int sndflow = 0; sndflow < 2; sndflow++) {
    TAP_EXPECT_EQ(setint(fd, SOL_IPV6, IPV6_FLOWINFO_SEND, sndflow), 0);
    uint8_t out[16], in[64];
    request(out, sizeof(out), (uint16_t)(1 + sndflow), 128);
    sock::sockaddr_in6 to = {AF_INET6, 0, 0, {}, 0};
    to.addr[15] = 1;
    TAP_EXPECT_EQ(sys::call6(NR_SENDTO, fd, (long)out, sizeof(out), 0, (long)&to, sizeof(to)), 16);
    sock::sockaddr_in6 from = {};
    int flen = sizeof(from);
    long n = -11;
    if (sock::wait_readable(fd, 30) > 0)
      n = sys::call6(NR_RECVFROM, fd, (long)in, sizeof(in), MSG_DONTWAIT, (long)&from, (long)&flen);
    TAP_EXPECT_EQ(n, 16);
    TAP_EXPECT_EQ(in[0], 129);  // echo reply
    TAP_EXPECT_EQ(flen, 28);
    TAP_EXPECT_EQ(from.family, AF_INET6);
    TAP_EXPECT_TRUE(same(from.addr, to.addr, 16));
    TAP_EXPECT_EQ(from.scope_id, 0u);
    // Traffic class in bits 20-27; the label beside it is the reply's own.
    uint32_t flow = __builtin_bswap32(from.flowinfo);
    TAP_EXPECT_EQ(flow >> 20, sndflow ? 0x28u : 0u);
    if (!sndflow) TAP_EXPECT_EQ(flow, 0u);
  }
  sys::close(fd);
}

// Bind of an ICMPv6 echo socket: the full address length, a unicast
// address or ::, a scope id for a link-local one naming an existing device,
// an address of this host.
void ipv6_bind_rules() {
  const struct {
    const char *what;
    uint8_t addr[16];
    uint32_t scope;
    long len;
    long want;
  } rows[] = {
      {"any", {}, 0, 28, 0},
      {"short", {}, 0, 24, -22},
      {"loopback", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 28, 0},
      {"multicast", {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1, 28, -22},
      {"v4-mapped", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 0, 28, -22},
      {"link-local unscoped", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 28, -22},
      {"link-local, no device", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 99, 28, -19},
      {"foreign", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 28, -99},
  };
  for (const auto &r : rows) {
    int fd = (int)call(NR_SOCKET, AF_INET6, SOCK_DGRAM, 58);
    TAP_EXPECT_GE(fd, 0);
    sock::sockaddr_in6 a = {AF_INET6, 0, 0, {}, r.scope};
    for (int i = 0; i < 16; i++) a.addr[i] = r.addr[i];
    long got = call(NR_BIND, fd, (long)&a, r.len);
    tap::check(got == r.want, __FILE__, __LINE__, r.what, got, r.want);
    sys::close(fd);
  }
  // A socket that has an identifier: the address is judged first, its
  // error given; an acceptable one is refused as a second bind.
  int fd = (int)call(NR_SOCKET, AF_INET6, SOCK_DGRAM, 58);
  TAP_EXPECT_GE(fd, 0);
  sock::sockaddr_in6 a = {AF_INET6, 0, 0, {}, 0};
  TAP_EXPECT_EQ(call(NR_BIND, fd, (long)&a, 28), 0);
  for (const auto &r : rows) {
    if (r.want == 0) continue;
    sock::sockaddr_in6 b = {AF_INET6, 0, 0, {}, r.scope};
    for (int i = 0; i < 16; i++) b.addr[i] = r.addr[i];
    long got = call(NR_BIND, fd, (long)&b, r.len);
    tap::check(got == r.want, __FILE__, __LINE__, r.what, got, r.want);
  }
  sock::sockaddr_in6 v4 = {AF_INET, 0, 0, {}, 0};
  TAP_EXPECT_EQ(call(NR_BIND, fd, (long)&v4, 28), -97);
  TAP_EXPECT_EQ(call(NR_BIND, fd, (long)&a, 28), -22);
  sys::close(fd);
}

const tap::test_case cases[] = {
    {"group_range", group_range},
    {"echo_round_trip", echo_round_trip},
    {"refused_requests", refused_requests},
    {"bind_rules", bind_rules},
    {"one_reply_per_request", one_reply_per_request},
    {"errors_quoting_a_request", errors_quoting_a_request},
    {"proc_net_icmp", proc_net_icmp},
    {"transparent_source", transparent_source},
    {"ipv6_reply_address", ipv6_reply_address},
    {"ipv6_bind_rules", ipv6_bind_rules},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::print("proc mount failed\n");
  sock::lo_up();
  set_range("0 0\n");  // root's group; the group case tries the others
  tap::run("ping_sock", cases, sizeof(cases) / sizeof(cases[0]));
}
