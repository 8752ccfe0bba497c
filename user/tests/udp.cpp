// UDP and UDP-Lite sockets over loopback: binding conflicts and the reuse
// rules, ephemeral ports, datagrams that cross lo (connected and not,
// corked, truncated), broadcast to several sockets, a full receive buffer,
// the queue ioctl, the UDP options, the errors a port unreachable reports,
// and the /proc/net tables.
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::call;
using sys::call6;

enum : long {
  NR_IOCTL = 54, NR_POLL = 168, NR_SOCKET = 359, NR_BIND = 361, NR_CONNECT = 362, NR_GETSOCKOPT = 365,
  NR_SETSOCKOPT = 366, NR_GETSOCKNAME = 367, NR_SENDTO = 369, NR_SENDMSG = 370, NR_RECVFROM = 371,
  NR_RECVMSG = 372, NR_SETRESUID = 164,
};
constexpr int AF_INET = 2, SOCK_DGRAM = 2, SOL_SOCKET = 1, SO_REUSEADDR = 2, SO_BROADCAST = 6, SO_RCVBUF = 8,
              SO_REUSEPORT = 15, MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40, MSG_MORE = 0x8000, MSG_PEEK = 2,
              MSG_ERRQUEUE = 0x2000;
constexpr uint32_t LOOPBACK = 0x0100007f, BCAST = 0xffffff7f;

using sock::iovec;
using sock::msghdr;
using sock::sockaddr_in;

uint16_t be16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }
sockaddr_in addr(uint32_t a, uint16_t port, uint16_t family = AF_INET) { return {family, be16(port), a, {}}; }

int udp(int protocol = 0) { return (int)call(NR_SOCKET, AF_INET, SOCK_DGRAM, protocol); }
long bind_to(int fd, sockaddr_in a) { return call(NR_BIND, fd, (long)&a, sizeof(a)); }
long connect_to(int fd, sockaddr_in a) { return call(NR_CONNECT, fd, (long)&a, sizeof(a)); }
long setopt(int fd, int level, int name, int v) { return call(NR_SETSOCKOPT, fd, level, name, (long)&v, sizeof(v)); }
long getopt(int fd, int level, int name, int *v) {
  int len = sizeof(*v);
  return call(NR_GETSOCKOPT, fd, level, name, (long)v, (long)&len);
}
long send_to(int fd, const void *b, size_t n, sockaddr_in a, int flags = 0) {
  return call6(NR_SENDTO, fd, (long)b, (long)n, flags, (long)&a, sizeof(a));
}
long send_plain(int fd, const void *b, size_t n, int flags = 0) {
  return call6(NR_SENDTO, fd, (long)b, (long)n, flags, 0, 0);
}
// Without waiting (MSG_DONTWAIT), what lo delivered: lo_settle makes sure
// what was sent before is there.
long recv_from(int fd, void *b, size_t n, int flags = 0, sockaddr_in *from = nullptr) {
  if (flags & MSG_DONTWAIT) sock::lo_settle();
  int len = sizeof(sockaddr_in);
  return call6(NR_RECVFROM, fd, (long)b, (long)n, flags, (long)from, from ? (long)&len : 0);
}
uint16_t local_port(int fd) {
  sockaddr_in a = {};
  int len = sizeof(a);
  call(NR_GETSOCKNAME, fd, (long)&a, (long)&len);
  return be16(a.port);
}

// Brings lo up: its address and routes come with it.
void lo_up() {
  struct {
    char name[16];
    uint16_t flags;
    char pad[14];
  } r = {{'l', 'o'}, 1, {}};
  int fd = (int)call(NR_SOCKET, 1, 2, 0);
  call(NR_IOCTL, fd, 0x8914, (long)&r);
  sys::close(fd);
}

// The bytes of a file (up to size - 1), zero-terminated.
long slurp(const char *path, char *buf, size_t size) {
  int fd = (int)sys::open(path, sys::O_RDONLY);
  if (fd < 0) return fd;
  long n = 0, r;
  while (n < (long)size - 1 && (r = sys::read(fd, buf + n, size - 1 - (size_t)n)) > 0) n += r;
  buf[n] = 0;
  sys::close(fd);
  return n;
}
bool contains(const char *hay, const char *needle) {
  size_t n = sys::strlen(needle);
  for (; *hay; hay++) {
    size_t i = 0;
    while (i < n && hay[i] == needle[i]) i++;
    if (i == n) return true;
  }
  return false;
}

// ---- cases ---------------------------------------------------------------------------------------

void bind_conflicts() {
  struct {
    uint32_t first_addr;
    int first_opt;   // socket option set on both before binding (0: none)
    uint32_t second_addr;
    long want;
  } cases[] = {
      {LOOPBACK, 0, LOOPBACK, -98},
      {LOOPBACK, 0, 0, -98},          // the wildcard covers the bound address
      {0, 0, LOOPBACK, -98},
      {LOOPBACK, SO_REUSEADDR, LOOPBACK, 0},
      {LOOPBACK, SO_REUSEPORT, LOOPBACK, 0},
      {0x0200007f, 0, LOOPBACK, 0},   // different addresses
  };
  uint16_t port = 40100;
  for (auto &c : cases) {
    int a = udp(), b = udp();
    if (c.first_opt) {
      setopt(a, SOL_SOCKET, c.first_opt, 1);
      setopt(b, SOL_SOCKET, c.first_opt, 1);
    }
    TAP_EXPECT_EQ(bind_to(a, addr(c.first_addr, port)), 0);
    TAP_EXPECT_EQ(bind_to(b, addr(c.second_addr, port)), c.want);
    sys::close(a);
    sys::close(b);
    port++;
  }
  // A reuse-port group: a third member without the option, or of another user, is refused.
  int g1 = udp(), g2 = udp(), plain = udp(), other = udp();
  setopt(g1, SOL_SOCKET, SO_REUSEPORT, 1);
  setopt(g2, SOL_SOCKET, SO_REUSEPORT, 1);
  TAP_EXPECT_EQ(bind_to(g1, addr(0, 40200)), 0);
  TAP_EXPECT_EQ(bind_to(g2, addr(0, 40200)), 0);
  TAP_EXPECT_EQ(bind_to(plain, addr(0, 40200)), -98);
  long pid = sys::fork();
  if (pid == 0) {
    call(NR_SETRESUID, 1000, 1000, 1000);
    int s = udp();
    setopt(s, SOL_SOCKET, SO_REUSEPORT, 1);
    sys::exit(bind_to(s, addr(0, 40200)) == -98 ? 0 : 1);
  }
  int st = -1;
  sys::wait4(pid, &st, 0);
  TAP_EXPECT_EQ(st, 0);
  sys::close(other);
}

void ephemeral_ports() {
  int fds[24];
  for (int i = 0; i < 24; i++) {
    fds[i] = udp();
    TAP_EXPECT_EQ(bind_to(fds[i], addr(LOOPBACK, 0)), 0);
    uint16_t p = local_port(fds[i]);
    TAP_EXPECT_GE(p, 32768);
    TAP_EXPECT_CMP(p, <=, 60999);
    for (int j = 0; j < i; j++) TAP_EXPECT_TRUE(local_port(fds[j]) != p);
  }
  // A first send binds an unbound socket too.
  int s = udp();
  TAP_EXPECT_EQ(send_to(s, "x", 1, addr(LOOPBACK, 9)), 1);
  TAP_EXPECT_GE(local_port(s), 32768);
  for (int fd : fds) sys::close(fd);
}

void datagrams_cross_loopback() {
  int r = udp(), s = udp();
  TAP_EXPECT_EQ(bind_to(r, addr(LOOPBACK, 40300)), 0);
  static char big[100];
  for (int i = 0; i < 100; i++) big[i] = (char)i;
  const struct {
    int send_flags;
    size_t recv_len;
    int recv_flags;
    long want;        // what the receive returns
    unsigned int msg_flags;
  } cases[] = {
      {0, 100, 0, 100, 0},
      {0, 10, 0, 10, MSG_TRUNC},
      {0, 10, MSG_TRUNC, 100, MSG_TRUNC},  // the whole length when asked
      {0, 200, MSG_PEEK, 100, 0},
  };
  for (auto &c : cases) {
    TAP_EXPECT_EQ(send_to(s, big, 100, addr(LOOPBACK, 40300), c.send_flags), 100);
    char in[200];
    sockaddr_in from = {};
    iovec iov = {in, c.recv_len};
    msghdr m = {&from, sizeof(from), &iov, 1, nullptr, 0, 0};
    TAP_EXPECT_EQ(call(NR_RECVMSG, r, (long)&m, c.recv_flags), c.want);
    TAP_EXPECT_EQ(m.flags & MSG_TRUNC, c.msg_flags);
    TAP_EXPECT_EQ(in[9], 9);
    TAP_EXPECT_EQ(from.addr, LOOPBACK);
    TAP_EXPECT_EQ(be16(from.port), local_port(s));
    if (c.recv_flags & MSG_PEEK) TAP_EXPECT_EQ(recv_from(r, in, sizeof(in)), 100);
  }
  // Family 0 is taken as AF_INET; a too long datagram and a missing address are refused.
  TAP_EXPECT_EQ(send_to(s, "ab", 2, addr(LOOPBACK, 40300, 0)), 2);
  char in[8];
  TAP_EXPECT_EQ(recv_from(r, in, sizeof(in)), 2);
  static char huge[65536];
  TAP_EXPECT_EQ(send_to(s, huge, 65536, addr(LOOPBACK, 40300)), -90);
  TAP_EXPECT_EQ(send_plain(s, "x", 1), -89);
  TAP_EXPECT_EQ(send_to(s, "x", 1, addr(LOOPBACK, 0)), -22);
  TAP_EXPECT_EQ(send_to(s, "x", 1, addr(LOOPBACK, 40300, 10)), -97);
  // Two sends with MSG_MORE and one without make one datagram.
  TAP_EXPECT_EQ(send_to(s, "abc", 3, addr(LOOPBACK, 40300), MSG_MORE), 3);
  TAP_EXPECT_EQ(send_plain(s, "de", 2, MSG_MORE), 2);
  TAP_EXPECT_EQ(send_plain(s, "f", 1), 1);
  char joined[16] = {};
  TAP_EXPECT_EQ(recv_from(r, joined, sizeof(joined), MSG_DONTWAIT), 6);
  TAP_EXPECT_EQ(joined[5], 'f');
  TAP_EXPECT_EQ(recv_from(r, joined, sizeof(joined), MSG_DONTWAIT), -11);
}

void connected_sockets() {
  int r = udp(), other = udp(), c = udp();
  TAP_EXPECT_EQ(bind_to(r, addr(0, 40400)), 0);
  TAP_EXPECT_EQ(bind_to(other, addr(LOOPBACK, 40401)), 0);
  TAP_EXPECT_EQ(connect_to(c, addr(LOOPBACK, 40400)), 0);
  TAP_EXPECT_EQ(send_plain(c, "hello", 5), 5);
  char in[16];
  TAP_EXPECT_EQ(recv_from(r, in, sizeof(in)), 5);
  // The connected socket takes only its peer's datagrams.
  uint16_t cport = local_port(c);
  TAP_EXPECT_EQ(send_to(other, "no", 2, addr(LOOPBACK, cport)), 2);
  TAP_EXPECT_EQ(send_to(r, "yes", 3, addr(LOOPBACK, cport)), 3);
  TAP_EXPECT_EQ(recv_from(c, in, sizeof(in), MSG_DONTWAIT), 3);
  TAP_EXPECT_EQ(recv_from(c, in, sizeof(in), MSG_DONTWAIT), -11);
  // A connected socket beats the wildcard one on the same port.
  int wild = udp(), conn = udp();
  setopt(wild, SOL_SOCKET, SO_REUSEADDR, 1);
  setopt(conn, SOL_SOCKET, SO_REUSEADDR, 1);
  TAP_EXPECT_EQ(bind_to(wild, addr(0, 40402)), 0);
  TAP_EXPECT_EQ(bind_to(conn, addr(0, 40402)), 0);
  TAP_EXPECT_EQ(connect_to(conn, addr(LOOPBACK, 40401)), 0);
  TAP_EXPECT_EQ(send_to(other, "c", 1, addr(LOOPBACK, 40402)), 1);
  TAP_EXPECT_EQ(recv_from(conn, in, sizeof(in), MSG_DONTWAIT), 1);
  TAP_EXPECT_EQ(recv_from(wild, in, sizeof(in), MSG_DONTWAIT), -11);
  // Disconnecting (family 0) forgets the peer.
  sockaddr_in none = {};
  TAP_EXPECT_EQ(call(NR_CONNECT, c, (long)&none, sizeof(none)), 0);
  TAP_EXPECT_EQ(send_plain(c, "x", 1), -89);
}

void reuse_port_group() {
  int a = udp(), b = udp();
  setopt(a, SOL_SOCKET, SO_REUSEPORT, 1);
  setopt(b, SOL_SOCKET, SO_REUSEPORT, 1);
  TAP_EXPECT_EQ(bind_to(a, addr(LOOPBACK, 40500)), 0);
  TAP_EXPECT_EQ(bind_to(b, addr(LOOPBACK, 40500)), 0);
  // Flows from 32 source ports are spread over both members, each flow always to the same one.
  int got_a = 0, got_b = 0;
  for (int i = 0; i < 32; i++) {
    int s = udp();
    for (int k = 0; k < 2; k++) send_to(s, "x", 1, addr(LOOPBACK, 40500));
    char in[4];
    int na = 0, nb = 0;
    while (recv_from(a, in, sizeof(in), MSG_DONTWAIT) == 1) na++;
    while (recv_from(b, in, sizeof(in), MSG_DONTWAIT) == 1) nb++;
    TAP_EXPECT_EQ(na + nb, 2);
    TAP_EXPECT_TRUE(na == 0 || nb == 0);
    got_a += na;
    got_b += nb;
    sys::close(s);
  }
  TAP_EXPECT_GT(got_a, 0);
  TAP_EXPECT_GT(got_b, 0);
  // A classic filter on the group names the member (index 1: the second bound); an index past the
  // members falls back to the hash.
  struct filter_insn {
    uint16_t code;
    uint8_t jt, jf;
    uint32_t k;
  };
  struct filter_prog {
    uint16_t len;
    const filter_insn *insns;
  };
  const struct {
    uint32_t index;
    bool all_to_b;
  } picks[] = {{1, true}, {5, false}};
  for (auto &pk : picks) {
    filter_insn ret = {0x06, 0, 0, pk.index};  // ret #index
    filter_prog prog = {1, &ret};
    TAP_EXPECT_EQ(call(NR_SETSOCKOPT, a, SOL_SOCKET, 51, (long)&prog, sizeof(prog)), 0);
    int nb = 0, total = 0;
    for (int i = 0; i < 16; i++) {
      int s = udp();
      send_to(s, "y", 1, addr(LOOPBACK, 40500));
      char in[4];
      while (recv_from(a, in, sizeof(in), MSG_DONTWAIT) == 1) total++;
      while (recv_from(b, in, sizeof(in), MSG_DONTWAIT) == 1) nb++, total++;
      sys::close(s);
    }
    TAP_EXPECT_EQ(total, 16);
    if (pk.all_to_b) TAP_EXPECT_EQ(nb, 16);
    else TAP_EXPECT_CMP(nb, <, 16);
  }
  // Detaching the program works once.
  int zero = 0;
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, a, SOL_SOCKET, 68, (long)&zero, sizeof(zero)), 0);
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, a, SOL_SOCKET, 68, (long)&zero, sizeof(zero)), -2);
}

// A group with a connected member: that member takes its peer's datagrams (scoring goes on past
// the group's pick), the others take everything else (selection skips connected members).
void reuse_port_connected_member() {
  int a = udp(), b = udp(), peer = udp();
  setopt(a, SOL_SOCKET, SO_REUSEPORT, 1);
  setopt(b, SOL_SOCKET, SO_REUSEPORT, 1);
  TAP_EXPECT_EQ(bind_to(a, addr(LOOPBACK, 40550)), 0);
  TAP_EXPECT_EQ(bind_to(b, addr(LOOPBACK, 40550)), 0);
  TAP_EXPECT_EQ(bind_to(peer, addr(LOOPBACK, 40551)), 0);
  // The member bound first sits behind the later one on its chain: connecting it makes the
  // group's pick (the later one) only a candidate.
  TAP_EXPECT_EQ(connect_to(a, addr(LOOPBACK, 40551)), 0);
  char in[4];
  for (int i = 0; i < 8; i++) {
    TAP_EXPECT_EQ(send_to(peer, "p", 1, addr(LOOPBACK, 40550)), 1);
    TAP_EXPECT_EQ(recv_from(a, in, sizeof(in), MSG_DONTWAIT), 1);
    int other = udp();
    TAP_EXPECT_EQ(send_to(other, "o", 1, addr(LOOPBACK, 40550)), 1);
    TAP_EXPECT_EQ(recv_from(b, in, sizeof(in), MSG_DONTWAIT), 1);
    sys::close(other);
  }
  TAP_EXPECT_EQ(recv_from(a, in, sizeof(in), MSG_DONTWAIT), -11);
  TAP_EXPECT_EQ(recv_from(b, in, sizeof(in), MSG_DONTWAIT), -11);
}

void broadcast_to_three() {
  int r[3];
  for (int &fd : r) {
    fd = udp();
    setopt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    TAP_EXPECT_EQ(bind_to(fd, addr(0, 40600)), 0);
  }
  int s = udp();
  TAP_EXPECT_EQ(send_to(s, "b", 1, addr(BCAST, 40600)), -13);  // no broadcast permission
  setopt(s, SOL_SOCKET, SO_BROADCAST, 1);
  TAP_EXPECT_EQ(send_to(s, "b", 1, addr(BCAST, 40600)), 1);
  for (int fd : r) {
    char in[4];
    TAP_EXPECT_EQ(recv_from(fd, in, sizeof(in), MSG_DONTWAIT), 1);
  }
}

// The value of one "Ip:" counter of /proc/net/snmp, or -1.
long ip_counter(const char *name) {
  static char text[8192];
  if (slurp("/proc/net/snmp", text, sizeof(text)) <= 0) return -1;
  // The first "Ip:" line names the counters, the second has their values.
  const char *names = text + 4, *values = names;
  while (*values && !(values[0] == '\n' && values[1] == 'I' && values[2] == 'p')) values++;
  if (!*values) return -1;
  values += 4;
  size_t n = sys::strlen(name);
  for (;;) {
    while (*names == ' ') names++;
    while (*values == ' ') values++;
    if (*names == '\n' || !*names) return -1;
    size_t k = 0;
    while (names[k] && names[k] != ' ' && names[k] != '\n') k++;
    bool match = k == n;
    for (size_t i = 0; match && i < n; i++) match = names[i] == name[i];
    if (match) {
      long v = 0;
      while (*values >= '0' && *values <= '9') v = v * 10 + (*values++ - '0');
      return v;
    }
    names += k;
    while (*values && *values != ' ' && *values != '\n') values++;
  }
}

void full_receive_buffer() {
  int r = udp(), s = udp();
  setopt(r, SOL_SOCKET, SO_RCVBUF, 4096);
  int rcvbuf = 0;
  getopt(r, SOL_SOCKET, SO_RCVBUF, &rcvbuf);
  TAP_EXPECT_EQ(bind_to(r, addr(LOOPBACK, 40700)), 0);
  sys::mount_fresh("proc", "/proc", 0555);
  const long delivered = ip_counter("InDelivers");
  TAP_EXPECT_GE(delivered, 0);
  static char payload[1000];
  int sent = 0;
  for (int i = 0; i < 64; i++)
    if (send_to(s, payload, sizeof(payload), addr(LOOPBACK, 40700)) == (long)sizeof(payload)) sent++;
  TAP_EXPECT_EQ(sent, 64);  // the sender never sees the receiver's drops
  // lo hands the datagrams to the receive side through its backlog, which a
  // busy machine may leave to the soft-interrupt thread: once lo has
  // settled all 64 were delivered (queued or dropped), and the queue is
  // looked at then.
  sock::lo_settle();
  TAP_EXPECT_GE(ip_counter("InDelivers"), delivered + 64);
  // The first-length ioctl, then every queued datagram.
  int first = -1;
  TAP_EXPECT_EQ(call(NR_IOCTL, r, 0x541b, (long)&first), 0);
  TAP_EXPECT_EQ(first, 1000);
  int got = 0;
  char in[1000];
  while (recv_from(r, in, sizeof(in), MSG_DONTWAIT) == 1000) got++;
  TAP_EXPECT_GE(got, 1);
  TAP_EXPECT_CMP(got, <, 64);
  // Each queued datagram costs its whole buffer: at most one beyond what the buffer holds.
  TAP_EXPECT_CMP(got, <=, rcvbuf / 1000 + 1);
  TAP_EXPECT_EQ(call(NR_IOCTL, r, 0x541b, (long)&first), 0);
  TAP_EXPECT_EQ(first, 0);
  // Once read, the buffer takes datagrams again.
  TAP_EXPECT_EQ(send_to(s, payload, 10, addr(LOOPBACK, 40700)), 10);
  TAP_EXPECT_EQ(recv_from(r, in, sizeof(in), MSG_DONTWAIT), 10);
}

void udp_options() {
  int u = udp(), l = udp(136);
  TAP_EXPECT_GE(l, 0);
  const struct {
    bool lite;
    int level, name, value;
    long want;
    int read_back;   // -1: not read
  } cases[] = {
      {false, 17, 103, 70000, -22, -1},
      {false, 17, 103, 1400, 0, 1400},
      {false, 17, 103, 0, 0, 0},
      {false, 17, 10, 20, -92, -1},    // coverage is UDP-Lite's
      {false, 17, 77, 1, -92, -1},
      {false, 17, 100, 7, -92, -1},
      {true, 136, 10, 4, 0, 8},        // below 8 becomes 8
      {true, 136, 11, 70000, 0, 65535},
      {false, 17, 1, 1, 0, 1},
  };
  for (auto &c : cases) {
    int fd = c.lite ? l : u;
    TAP_EXPECT_EQ(setopt(fd, c.level, c.name, c.value), c.want);
    if (c.read_back >= 0) {
      int v = -1;
      TAP_EXPECT_EQ(getopt(fd, c.level, c.name, &v), 0);
      TAP_EXPECT_EQ(v, c.read_back);
    }
  }
  int v = 0;
  int shortlen = 2;
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, u, 17, 103, (long)&v, shortlen), -22);
}

void lite_datagrams() {
  int r = udp(136), s = udp(136);
  TAP_EXPECT_EQ(bind_to(r, addr(LOOPBACK, 40800)), 0);
  TAP_EXPECT_EQ(setopt(s, 136, 10, 20), 0);  // partial coverage
  static char data[100];
  TAP_EXPECT_EQ(send_to(s, data, sizeof(data), addr(LOOPBACK, 40800)), 100);
  char in[128];
  TAP_EXPECT_EQ(recv_from(r, in, sizeof(in), MSG_DONTWAIT), 100);
  // A receiver asking for full coverage drops the partly covered datagram.
  TAP_EXPECT_EQ(setopt(r, 136, 11, 0), 0);
  TAP_EXPECT_EQ(send_to(s, data, sizeof(data), addr(LOOPBACK, 40800)), 100);
  TAP_EXPECT_EQ(recv_from(r, in, sizeof(in), MSG_DONTWAIT), -11);
}

// A datagram to a closed port on lo draws an ICMP port unreachable; what
// the sender sees depends on IP_RECVERR and on whether it is connected.
void port_unreachable_errors() {
  struct cmsghdr {
    size_t len;
    int level, type;
  };
  struct sock_extended_err {
    uint32_t err;
    uint8_t origin, type, code, pad;
    uint32_t info, data;
  };
  const struct {
    bool connected, recverr;
    int pending;     // SO_ERROR after the send
    bool queued;     // a report waits in the error queue
  } cases[] = {
      {false, false, 0, false},  // nothing reaches an unconnected socket that did not ask
      {true, false, 111, false},
      {false, true, 111, true},
      {true, true, 111, true},
  };
  const uint16_t closed = 40900;
  for (auto &c : cases) {
    int fd = udp();
    TAP_EXPECT_EQ(setopt(fd, 0, 11, c.recverr), 0);
    if (c.connected) {
      TAP_EXPECT_EQ(connect_to(fd, addr(LOOPBACK, closed)), 0);
      TAP_EXPECT_EQ(send_plain(fd, "unheard", 7), 7);
    } else {
      TAP_EXPECT_EQ(send_to(fd, "unheard", 7, addr(LOOPBACK, closed)), 7);
    }
    // The ICMP error comes back through lo once the datagram was delivered.
    sock::lo_settle();
    int err = -1;
    TAP_EXPECT_EQ(getopt(fd, SOL_SOCKET, 4, &err), 0);
    TAP_EXPECT_EQ(err, c.pending);
    char buf[32] = {};
    sockaddr_in from = {};
    alignas(4) uint8_t control[64] = {};
    iovec iov = {buf, sizeof(buf)};
    msghdr m = {&from, sizeof(from), &iov, 1, control, sizeof(control), 0};
    if (!c.queued) {
      TAP_EXPECT_EQ(call(NR_RECVMSG, fd, (long)&m, MSG_ERRQUEUE | MSG_DONTWAIT), -11);
      sys::close(fd);
      continue;
    }
    // The report carries the datagram's payload, its destination, and the ICMP message.
    TAP_EXPECT_EQ(call(NR_RECVMSG, fd, (long)&m, MSG_ERRQUEUE | MSG_DONTWAIT), 7);
    TAP_EXPECT_TRUE((m.flags & MSG_ERRQUEUE) != 0);
    TAP_EXPECT_EQ(buf[0], 'u');
    TAP_EXPECT_EQ(buf[6], 'd');
    TAP_EXPECT_EQ(from.addr, LOOPBACK);
    TAP_EXPECT_EQ(be16(from.port), closed);
    auto *cm = (cmsghdr *)control;
    TAP_EXPECT_EQ(cm->level, 0);
    TAP_EXPECT_EQ(cm->type, 11);
    TAP_EXPECT_EQ(cm->len, sizeof(cmsghdr) + sizeof(sock_extended_err) + sizeof(sockaddr_in));
    sock_extended_err ee;
    sockaddr_in offender;
    __builtin_memcpy(&ee, cm + 1, sizeof(ee));
    __builtin_memcpy(&offender, (uint8_t *)(cm + 1) + sizeof(ee), sizeof(offender));
    TAP_EXPECT_EQ(ee.err, 111u);
    TAP_EXPECT_EQ(ee.origin, 2);
    TAP_EXPECT_EQ(ee.type, 3);
    TAP_EXPECT_EQ(ee.code, 3);
    TAP_EXPECT_EQ(offender.family, AF_INET);
    TAP_EXPECT_EQ(offender.addr, LOOPBACK);
    // Read once; the ordinary queue holds nothing.
    TAP_EXPECT_EQ(call(NR_RECVMSG, fd, (long)&m, MSG_ERRQUEUE | MSG_DONTWAIT), -11);
    TAP_EXPECT_EQ(recv_from(fd, buf, sizeof(buf), MSG_DONTWAIT), -11);
    sys::close(fd);
  }
}

// Software send stamps asked for by SO_TIMESTAMPING (the reporting flag
// 0x10 with the recording flag 0x2) or, per send, by an SCM_TIMESTAMPING
// control message: lo stamps the datagram and the error queue holds the
// stamp (origin 4) beside the datagram's copy.
void send_timestamps() {
  constexpr int SO_TIMESTAMPING = 37, SCM_TIMESTAMPING = 37;
  const struct {
    const char *name;
    int sockflags;
    int msgflags;  // -1: no control message
    bool stamped;
  } cases[] = {
      {"socket asks", 0x12, -1, true},
      {"reporting only", 0x10, -1, false},
      {"send asks", 0x10, 0x2, true},
      {"send declines", 0x12, 0, false},
  };
  uint16_t port = 40960;
  for (auto &c : cases) {
    int r = udp(), s = udp();
    TAP_EXPECT_EQ(bind_to(r, addr(LOOPBACK, port)), 0);
    TAP_EXPECT_EQ(setopt(s, SOL_SOCKET, SO_TIMESTAMPING, c.sockflags), 0);
    sockaddr_in to = addr(LOOPBACK, port);
    iovec iov = {(void *)"stamp", 5};
    alignas(4) uint8_t control[16] = {};
    msghdr m = {&to, sizeof(to), &iov, 1, nullptr, 0, 0};
    if (c.msgflags >= 0) {
      auto *cm = (sock::cmsghdr *)control;
      *cm = {16, SOL_SOCKET, SCM_TIMESTAMPING};
      __builtin_memcpy(cm + 1, &c.msgflags, 4);
      m.control = control;
      m.controllen = sizeof(control);
    }
    TAP_EXPECT_EQ(call(NR_SENDMSG, s, (long)&m, 0), 5);
    char buf[16];
    TAP_EXPECT_EQ(recv_from(r, buf, sizeof(buf), MSG_DONTWAIT), 5);
    alignas(4) uint8_t back[128] = {};
    iovec biov = {buf, sizeof(buf)};
    msghdr e = {nullptr, 0, &biov, 1, back, sizeof(back), 0};
    long n = call(NR_RECVMSG, s, (long)&e, MSG_ERRQUEUE | MSG_DONTWAIT);
    // The stamp and the extended error of origin 4 (time stamping).
    bool stamp = false, origin = false;
    for (size_t off = 0; n >= 0 && off + sizeof(sock::cmsghdr) <= e.controllen;) {
      auto *cm = (sock::cmsghdr *)(back + off);
      if (cm->len < sizeof(sock::cmsghdr)) break;
      stamp = stamp || (cm->level == SOL_SOCKET && cm->type == SCM_TIMESTAMPING);
      origin = origin || (cm->level == 0 && cm->type == 11 && ((uint8_t *)(cm + 1))[4] == 4);
      off += (cm->len + 3) & ~3u;
    }
    // Case number, then what the error queue held.
    int i = (int)(&c - cases);
    TAP_EXPECT_EQ(i * 100 + (n >= 0) * 4 + stamp * 2 + origin, i * 100 + (c.stamped ? 7 : 0));
    if (!c.stamped) TAP_EXPECT_EQ(n, -11);
    sys::close(r);
    sys::close(s);
    port++;
  }
}

void proc_tables() {
  sys::mount_fresh("proc", "/proc", 0555);
  int u = udp(), l = udp(136);
  TAP_EXPECT_EQ(bind_to(u, addr(LOOPBACK, 53)), 0);
  TAP_EXPECT_EQ(bind_to(l, addr(LOOPBACK, 40900)), 0);
  static char text[16384];
  TAP_EXPECT_GT(slurp("/proc/net/udp", text, sizeof(text)), 0);
  TAP_EXPECT_TRUE(contains(text, "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops"));
  TAP_EXPECT_TRUE(contains(text, ": 0100007F:0035 00000000:0000 07 "));
  TAP_EXPECT_TRUE(!contains(text, "0100007F:9FC4"));
  // Every line is padded to 127 characters.
  TAP_EXPECT_EQ(text[127], '\n');
  TAP_EXPECT_GT(slurp("/proc/net/udplite", text, sizeof(text)), 0);
  TAP_EXPECT_TRUE(contains(text, ": 0100007F:9FC4 00000000:0000 07 "));
  TAP_EXPECT_TRUE(!contains(text, "0100007F:0035"));
}

// Sets lo's MTU.
long lo_mtu(int mtu) {
  struct {
    char name[16];
    int mtu;
    char pad[12];
  } r = {{'l', 'o'}, mtu, {}};
  int fd = udp();
  long rc = call(NR_IOCTL, fd, 0x8922, (long)&r);
  sys::close(fd);
  return rc;
}

// With lo's MTU at 1500 a 5000-byte datagram crosses as fragments and is
// read whole; the queue it used is gone afterwards.
void fragmented_datagrams() {
  sys::mount_fresh("proc", "/proc", 0555);
  TAP_EXPECT_EQ(lo_mtu(1500), 0);
  int r = udp(), s = udp();
  TAP_EXPECT_EQ(bind_to(r, addr(LOOPBACK, 40950)), 0);
  static char out[5000], in[6000];
  for (int i = 0; i < 5000; i++) out[i] = (char)(i * 13 + 1);
  long oks = ip_counter("ReasmOKs"), reqds = ip_counter("ReasmReqds"), creates = ip_counter("FragCreates");
  TAP_EXPECT_GE(oks, 0);
  TAP_EXPECT_EQ(send_to(s, out, sizeof(out), addr(LOOPBACK, 40950)), 5000);
  TAP_EXPECT_EQ(recv_from(r, in, sizeof(in), MSG_DONTWAIT), 5000);
  bool same = true;
  for (int i = 0; i < 5000; i++) same = same && in[i] == out[i];
  TAP_EXPECT_TRUE(same);
  TAP_EXPECT_EQ(ip_counter("ReasmOKs") - oks, 1);
  TAP_EXPECT_EQ(ip_counter("ReasmReqds") - reqds, 4);
  TAP_EXPECT_EQ(ip_counter("FragCreates") - creates, 4);
  static char text[2048];
  TAP_EXPECT_GT(slurp("/proc/net/sockstat", text, sizeof(text)), 0);
  TAP_EXPECT_TRUE(contains(text, "FRAG: inuse 0 memory 0\n"));
  TAP_EXPECT_EQ(lo_mtu(65536), 0);
  sys::close(r);
  sys::close(s);
}

const tap::test_case cases[] = {
    {"bind_conflicts", bind_conflicts},
    {"ephemeral_ports", ephemeral_ports},
    {"datagrams_cross_loopback", datagrams_cross_loopback},
    {"connected_sockets", connected_sockets},
    {"reuse_port_group", reuse_port_group},
    {"reuse_port_connected_member", reuse_port_connected_member},
    {"broadcast_to_three", broadcast_to_three},
    {"full_receive_buffer", full_receive_buffer},
    {"udp_options", udp_options},
    {"lite_datagrams", lite_datagrams},
    {"port_unreachable_errors", port_unreachable_errors},
    {"send_timestamps", send_timestamps},
    {"proc_tables", proc_tables},
    {"fragmented_datagrams", fragmented_datagrams},
};

void bring_up() { lo_up(); }

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  tap::before_each = bring_up;
  tap::run("udp", cases, sizeof(cases) / sizeof(cases[0]));
}
