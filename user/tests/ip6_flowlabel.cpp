// IPv6 flow-label leases from user space: a label chosen by the kernel,
// sharing it by process and the refusal by user, the exclusive and
// missing-label answers, putting a label not held, the stateless label
// range, renewing (by the holder, and by share mode 0), the reflect switch
// against "flowlabel_consistency", the get-option (a held lease past its
// expiry counting negative seconds) and /proc/net/ip6_flowlabel,
// and the extension headers a lease's control messages give the datagrams
// sent with its label.
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/tcp_lo.h"
#include "../lib/text.h"

namespace {

using sys::call;

enum : long { NR_SOCKET = 359, NR_BIND = 361, NR_CONNECT = 362, NR_GETSOCKOPT = 365, NR_SETSOCKOPT = 366, NR_SENDTO = 369, NR_SENDMSG = 370, NR_RECVMSG = 372 };
constexpr int AF_INET6 = 10, SOCK_DGRAM = 2, SOCK_STREAM = 1, SOL_IPV6 = 41, IPV6_FLOWLABEL_MGR = 32;
constexpr uint8_t GET = 0, PUT = 1, RENEW = 2;
constexpr uint16_t F_CREATE = 1, F_EXCL = 2, F_REFLECT = 4;
constexpr long EPERM = 1, ENOENT = 2, ESRCH = 3, EEXIST = 17, EINVAL = 22, ERANGE = 34;

struct flowlabel_req {
  uint8_t dst[16];
  uint32_t label;  // network order
  uint8_t action, share;
  uint16_t flags, expires, linger;
  uint32_t pad;
};
static_assert(sizeof(flowlabel_req) == 32, "user ABI record");

flowlabel_req request(uint32_t label_host, uint8_t action, uint8_t share, uint16_t flags) {
  flowlabel_req r = {};
  r.dst[15] = 1;  // ::1
  r.label = __builtin_bswap32(label_host);
  r.action = action;
  r.share = share;
  r.flags = flags;
  r.expires = 30;
  r.linger = 5;
  return r;
}
long mgr(int fd, flowlabel_req &r) { return call(NR_SETSOCKOPT, fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, (long)&r, 32); }
int udp6() { return (int)call(NR_SOCKET, AF_INET6, SOCK_DGRAM, 0); }

// The line of /proc/net/ip6_flowlabel for a label (its "%05X" text), or null.
const char *proc_line(uint32_t label_host, char *buf, size_t size) {
  if (text::slurp("/proc/net/ip6_flowlabel", buf, size) <= 0) return nullptr;
  char want[8];
  tap::format(want, sizeof(want), "%x", label_host);
  // The file prints upper-case hex, padded to five digits.
  char up[8] = "00000";
  size_t n = text::length(want);
  for (size_t i = 0; i < n; i++) {
    char c = want[i];
    up[5 - n + i] = c >= 'a' ? (char)(c - 32) : c;
  }
  for (const char *line = buf; line && *line;) {
    bool match = true;
    for (int i = 0; i < 5; i++)
      if (line[i] != up[i]) match = false;
    if (match && line[5] == ' ') return line;
    line = text::find(line, "\n");
    if (line) line++;
  }
  return nullptr;
}

// A label chosen by the kernel, listed, shared with a socket of this
// process, refused to a user-mode join, and gone from the socket on put.
void chosen_and_shared() {
  int a = udp6(), b = udp6();
  flowlabel_req r = request(0, GET, 2, F_CREATE);
  TAP_EXPECT_EQ(mgr(a, r), 0);
  uint32_t label = __builtin_bswap32(r.label);
  TAP_EXPECT_TRUE(label != 0 && label <= 0xFFFFF);
  static char buf[8192];
  const char *line = proc_line(label, buf, sizeof(buf));
  TAP_EXPECT_TRUE(line != nullptr);
  // Share mode 2, owner: this process; one user; linger 6 (5 was raised).
  // The columns are "%05X %-1d %-6d %-6d %-6ld": users at 15, linger at 22.
  if (line) {
    TAP_EXPECT_EQ(line[6], '2');
    TAP_EXPECT_TRUE(text::starts(line + 15, "1      6      "));
    char owner[16];
    tap::format(owner, sizeof(owner), "%ld ", call(sys::NR_GETPID));
    TAP_EXPECT_TRUE(text::starts(line + 8, owner));
  }
  TAP_EXPECT_TRUE(text::slurp("/proc/net/ip6_flowlabel", buf, sizeof(buf)) > 0 &&
                  text::find(buf, "Label S Owner  Users  Linger Expires  Dst                              Opt\n") == buf);
  flowlabel_req join = request(label, GET, 2, 0);
  TAP_EXPECT_EQ(mgr(b, join), 0);
  flowlabel_req user = request(label, GET, 3, 0);
  int c = udp6();
  TAP_EXPECT_EQ(mgr(c, user), -EPERM);
  flowlabel_req excl = request(label, GET, 2, F_CREATE | F_EXCL);
  TAP_EXPECT_EQ(mgr(c, excl), -EEXIST);
  flowlabel_req put = request(label, PUT, 0, 0);
  TAP_EXPECT_EQ(mgr(a, put), 0);
  TAP_EXPECT_EQ(mgr(a, put), -ESRCH);
  TAP_EXPECT_EQ(mgr(b, put), 0);
  sys::close(a);
  sys::close(b);
  sys::close(c);
}

// Missing labels, bad labels and short requests.
void refusals() {
  int fd = udp6();
  flowlabel_req r = request(0x12345, GET, 1, 0);
  TAP_EXPECT_EQ(mgr(fd, r), -ENOENT);
  r = request(0x100000, GET, 1, F_CREATE);
  TAP_EXPECT_EQ(mgr(fd, r), -EINVAL);
  r = request(0x12345, GET, 1, F_CREATE);
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, (long)&r, 31), -EINVAL);
  r.dst[15] = 0;  // ::
  TAP_EXPECT_EQ(mgr(fd, r), -EINVAL);
  flowlabel_req put = request(0x54321, PUT, 0, 0);
  TAP_EXPECT_EQ(mgr(fd, put), -ESRCH);
  // With "flowlabel_state_ranges" on, labels with bit 19 set are the stateless ones.
  TAP_EXPECT_TRUE(tcp_lo::write_setting("/proc/sys/net/ipv6/flowlabel_state_ranges", "1"));
  r = request(0x80001, GET, 1, F_CREATE);
  TAP_EXPECT_EQ(mgr(fd, r), -ERANGE);
  TAP_EXPECT_TRUE(tcp_lo::write_setting("/proc/sys/net/ipv6/flowlabel_state_ranges", "0"));
  TAP_EXPECT_EQ(mgr(fd, r), 0);
  put = request(0x80001, PUT, 0, 0);
  TAP_EXPECT_EQ(mgr(fd, put), 0);
  sys::close(fd);
}

// The seconds until expiry /proc/net/ip6_flowlabel shows for a label (its
// sixth column), or -1000 when the label is not listed.
long proc_expires(uint32_t label_host) {
  static char buf[8192];
  const char *line = proc_line(label_host, buf, sizeof(buf));
  if (!line) return -1000;
  const char *p = line;
  for (int field = 0; field < 5; field++) {
    while (*p && *p != ' ') p++;
    while (*p == ' ') p++;
  }
  bool neg = *p == '-';
  if (neg) p++;
  long v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  return neg ? -v : v;
}

// Renew: the holder extends a lease and never shortens it; a socket that
// does not hold it renews it only with share mode 0 (and the
// network-administration capability this test runs with); an unknown label is -3.
void renew() {
  int holder = udp6(), other = udp6();
  flowlabel_req r = request(0, GET, 255, F_CREATE);
  r.expires = 10;
  r.linger = 6;
  TAP_EXPECT_EQ(mgr(holder, r), 0);
  uint32_t label = __builtin_bswap32(r.label);
  TAP_EXPECT_TRUE(proc_expires(label) <= 10 && proc_expires(label) >= 5);
  struct {
    const char *what;
    int fd;
    uint32_t label;
    uint8_t share;
    uint16_t expires;
    long want, min_left, max_left;
  } cases[] = {
      {"held, longer", holder, label, 0, 60, 0, 50, 60},
      {"held, shorter (kept)", holder, label, 0, 6, 0, 50, 60},
      {"not held, share mode 1", other, label, 1, 120, -ESRCH, 50, 60},
      {"not held, share mode 0", other, label, 0, 120, 0, 110, 120},
      {"unknown label", holder, label ^ 1, 0, 60, -ESRCH, 110, 120},
  };
  for (auto &c : cases) {
    flowlabel_req n = request(c.label, RENEW, c.share, 0);
    n.expires = c.expires;
    n.linger = 6;
    long got = mgr(c.fd, n);
    long left = proc_expires(label);
    if (got != c.want || left < c.min_left || left > c.max_left) {
      char note[96];
      sys::write(1, note, (size_t)tap::format(note, sizeof(note), "# renew, %s:\n", c.what));
    }
    TAP_EXPECT_EQ(got, c.want);
    TAP_EXPECT_GE(left, c.min_left);
    TAP_EXPECT_CMP(left, <=, c.max_left);
  }
  flowlabel_req put = request(label, PUT, 0, 0);
  TAP_EXPECT_EQ(mgr(holder, put), 0);
  sys::close(holder);
  sys::close(other);
}

// Reflect: refused with "flowlabel_consistency" on, for TCP only once it is off.
void reflect_switch() {
  int tcp = (int)call(NR_SOCKET, AF_INET6, SOCK_STREAM, 0), udp = udp6();
  flowlabel_req r = request(0, GET, 0, F_REFLECT);
  TAP_EXPECT_EQ(mgr(tcp, r), -EPERM);
  TAP_EXPECT_TRUE(tcp_lo::write_setting("/proc/sys/net/ipv6/flowlabel_consistency", "0"));
  TAP_EXPECT_EQ(mgr(udp, r), -92);
  TAP_EXPECT_EQ(mgr(tcp, r), 0);
  flowlabel_req put = request(0, PUT, 0, F_REFLECT);
  TAP_EXPECT_EQ(mgr(tcp, put), 0);
  TAP_EXPECT_EQ(mgr(tcp, put), -ESRCH);
  TAP_EXPECT_TRUE(tcp_lo::write_setting("/proc/sys/net/ipv6/flowlabel_consistency", "1"));
  sys::close(tcp);
  sys::close(udp);
}

using sock::sockaddr_in6;
using sock::cmsghdr;

// A request followed by one control message of level 41 carrying an
// 8-byte extension header (a PadN option): the manager's answer.
long mgr_with_header(int fd, flowlabel_req &r, int type) {
  struct {
    flowlabel_req req;
    cmsghdr cm;
    uint8_t hdr[8];
  } b = {r, {20, SOL_IPV6, type}, {0, 0, 1, 4, 0, 0, 0, 0}};
  static_assert(sizeof(b) == 52, "request and message");
  long err = call(NR_SETSOCKOPT, fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, (long)&b, sizeof(b));
  r = b.req;
  return err;
}

// A lease made with a hop-by-hop header: /proc shows its 8 unfragmentable
// bytes, a datagram sent with the label carries the header and the label,
// a label not leased is refused while such leases exist, and destination
// options after a routing header are refused as a lease's headers.
void label_headers() {
  constexpr int RECV_FLOWINFO = 11, FLOWINFO = 11, FLOWINFO_SEND = 33, RECVHOPOPTS = 53, HOPOPTS = 54,
                DSTOPTS = 59;
  int tx = udp6(), rx = udp6();
  flowlabel_req r = request(0, GET, 1, F_CREATE);
  TAP_EXPECT_EQ(mgr_with_header(tx, r, HOPOPTS), 0);
  uint32_t label = __builtin_bswap32(r.label);
  static char buf[8192];
  const char *line = proc_line(label, buf, sizeof(buf));
  TAP_EXPECT_TRUE(line != nullptr);
  if (line) {
    const char *end = text::find(line, "\n");
    TAP_EXPECT_TRUE(end && end - line > 5 && text::starts(end - 5, " 8   "));
  }
  flowlabel_req after = request(0, GET, 1, F_CREATE);
  TAP_EXPECT_EQ(mgr_with_header(tx, after, DSTOPTS), -EINVAL);
  int one = 1;
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, tx, SOL_IPV6, FLOWINFO_SEND, (long)&one, 4), 0);
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, rx, SOL_IPV6, RECVHOPOPTS, (long)&one, 4), 0);
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, rx, SOL_IPV6, RECV_FLOWINFO, (long)&one, 4), 0);
  sockaddr_in6 at = {AF_INET6, __builtin_bswap16(5740), 0, {}, 0};
  at.addr[15] = 1;
  TAP_EXPECT_EQ(call(NR_BIND, rx, (long)&at, sizeof(at)), 0);
  at.flowinfo = __builtin_bswap32(label);
  TAP_EXPECT_EQ(sys::call6(NR_SENDTO, tx, (long)"lease", 5, 0, (long)&at, sizeof(at)), 5);
  at.flowinfo = __builtin_bswap32(label ^ 1);
  TAP_EXPECT_EQ(sys::call6(NR_SENDTO, tx, (long)"stray", 5, 0, (long)&at, sizeof(at)), -EINVAL);
  // A control message that puts another label in place of the address's leased one needs a lease of its own.
  at.flowinfo = __builtin_bswap32(label);
  struct {
    sock::cmsghdr cm;
    uint32_t info;
  } relabel = {{16, SOL_IPV6, FLOWINFO}, __builtin_bswap32(label ^ 1)};
  sock::iovec swap = {(void *)"swap", 4};
  sock::msghdr sm = {&at, sizeof(at), &swap, 1, &relabel, sizeof(relabel), 0};
  TAP_EXPECT_EQ(call(NR_SENDMSG, tx, (long)&sm, 0), -EINVAL);
  // So on a raw socket, whose address names no label.
  int raw = (int)call(NR_SOCKET, AF_INET6, 3, 253);
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, raw, SOL_IPV6, FLOWINFO_SEND, (long)&one, 4), 0);
  sockaddr_in6 lo = {AF_INET6, 0, 0, {}, 0};
  lo.addr[15] = 1;
  sm.name = &lo;
  TAP_EXPECT_EQ(call(NR_SENDMSG, raw, (long)&sm, 0), -EINVAL);
  sys::close(raw);
  char data[16];
  alignas(4) uint8_t control[128] = {};
  sock::iovec iov = {data, sizeof(data)};
  sock::msghdr m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
  // The datagram comes when lo's receive work runs, which a busy guest may
  // put off: wait for it (30 s of the guest's clock).
  sock::wait_readable(rx, 30);
  TAP_EXPECT_EQ(call(NR_RECVMSG, rx, (long)&m, 0x40), 5);
  bool hop = false, flow = false;
  for (size_t off = 0; off + 12 <= m.controllen;) {
    auto *cm = (const cmsghdr *)(control + off);
    if (cm->len < 12) break;
    const uint8_t *d = (const uint8_t *)(cm + 1);
    if (cm->level == SOL_IPV6 && cm->type == HOPOPTS) hop = cm->len == 20 && d[1] == 0 && d[2] == 1 && d[3] == 4;
    if (cm->level == SOL_IPV6 && cm->type == FLOWINFO) {
      uint32_t w;
      __builtin_memcpy(&w, d, 4);
      flow = (__builtin_bswap32(w) & 0xFFFFF) == label;
    }
    off += (cm->len + 3) & ~3u;
  }
  TAP_EXPECT_TRUE(hop);
  TAP_EXPECT_TRUE(flow);
  flowlabel_req put = request(label, PUT, 0, 0);
  TAP_EXPECT_EQ(mgr(tx, put), 0);
  sys::close(tx);
  sys::close(rx);
}

// The get-option: nothing held for the socket's (zero) label.
void query() {
  int fd = udp6();
  flowlabel_req r = {};
  int len = 32;
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, (long)&r, (long)&len), -ENOENT);
  len = 8;
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, (long)&r, (long)&len), -EINVAL);
  sys::close(fd);
}

// The get-option on a lease held past its expiry: a negative count of seconds.
void query_expired() {
  constexpr int FLOWINFO_SEND = 33;
  int fd = udp6();
  flowlabel_req r = request(0, GET, 255, F_CREATE);
  r.expires = 6;
  r.linger = 6;
  TAP_EXPECT_EQ(mgr(fd, r), 0);
  int one = 1;
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, fd, SOL_IPV6, FLOWINFO_SEND, (long)&one, 4), 0);
  // Connected with the label, the socket sends with it and the get-option reports it.
  sockaddr_in6 to = {AF_INET6, __builtin_bswap16(5741), r.label, {}, 0};
  to.addr[15] = 1;
  TAP_EXPECT_EQ(call(NR_CONNECT, fd, (long)&to, sizeof(to)), 0);
  struct { long s, ns; } wait = {7, 0};
  call(sys::NR_NANOSLEEP, (long)&wait, 0);
  flowlabel_req got = {};
  int len = 32;
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, (long)&got, (long)&len), 0);
  TAP_EXPECT_EQ(got.label, r.label);
  TAP_EXPECT_TRUE((int16_t)got.expires < 0);
  sys::close(fd);
}

const tap::test_case cases[] = {
    {"chosen_and_shared", chosen_and_shared},
    {"refusals", refusals},
    {"renew", renew},
    {"reflect_switch", reflect_switch},
    {"query", query},
    {"query_expired", query_expired},
    {"label_headers", label_headers},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  sys::mount_fresh("proc", "/proc", 0555);
  sock::lo_up();
  tap::run("ip6_flowlabel", cases, sizeof(cases) / sizeof(cases[0]));
}
