// TCP's zero-copy sends from user space: MSG_ZEROCOPY on a socket with
// SO_ZEROCOPY lends the user's pages to the send path, and completion
// reports (origin 5) come back on the error queue with the ids of the
// sends they cover.  Over lo the receiving side copies the pages out, so
// the report says "copied"; over the RTL-8139C+ card (eth0, 10.0.2.15/24 on
// QEMU's user network, where 10.0.2.100:7777 and :7778 are guestfwd cats
// that echo) the pages go out as they are, and with the card's
// scatter-gather off they go through software segmentation.  A socket
// without SO_ZEROCOPY sends normally and reports nothing, a Fast Open send
// is copied into its SYN and reported once, and a sender over its
// locked-memory limit is refused with -ENOBUFS.
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/tcp_lo.h"

namespace {

using sys::call;
using sys::call6;
using sock::iovec;
using sock::msghdr;
using sock::sockaddr_in;

enum : long {
  NR_IOCTL = 54, NR_SETRLIMIT = 75, NR_SOCKET = 359, NR_CONNECT = 362, NR_SETSOCKOPT = 366, NR_SENDTO = 369,
  NR_RECVMSG = 372, NR_SETUID32 = 213, NR_ACCEPT4 = 364,
};
constexpr int AF_INET = 2, SOCK_DGRAM = 2, SOL_SOCKET = 1, SO_RCVTIMEO = 20, SO_ZEROCOPY = 60, SOL_IP = 0,
              IP_RECVERR = 11, RLIMIT_MEMLOCK = 8;
constexpr long MSG_DONTWAIT = 0x40, MSG_ERRQUEUE = 0x2000, MSG_ZEROCOPY = 0x4000000, MSG_FASTOPEN = 0x20000000;
constexpr long EAGAIN = 11, ENOBUFS = 105;
constexpr short POLLERR = 8;
constexpr uint8_t SO_EE_ORIGIN_ZEROCOPY = 5, SO_EE_CODE_ZEROCOPY_COPIED = 1;

// The echoing peers beyond eth0.
constexpr uint32_t ECHO_ADDR = __builtin_bswap32(0x0a000264);  // 10.0.2.100
constexpr uint16_t ECHO_PORT = 7777, ECHO_PORT_SG_OFF = 7778;

struct cmsghdr {
  uint32_t len;
  int level, type;
};
// The extended error record and the offender address after it.
struct ee_record {
  uint32_t ee_errno;
  uint8_t origin, type, code, pad;
  uint32_t info, data;
  sockaddr_in offender;
};
static_assert(sizeof(cmsghdr) == 12 && sizeof(ee_record) == 32);

constexpr size_t CHUNK = 16384;
uint8_t out_buf[4 * CHUNK] __attribute__((aligned(4096)));
uint8_t in_buf[4 * CHUNK];

uint8_t pattern(size_t pos, uint8_t seed) { return (uint8_t)(pos * 13 + (pos >> 9) + seed); }
void fill(uint8_t seed) {
  for (size_t i = 0; i < sizeof(out_buf); i++) out_buf[i] = pattern(i, seed);
}

long send_flags(int fd, const void *buf, size_t n, long flags) {
  return call6(NR_SENDTO, fd, (long)buf, (long)n, flags, 0, 0);
}
bool set_zerocopy(int fd) {
  int one = 1;
  return call(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_ZEROCOPY, (long)&one, sizeof(one)) == 0;
}

// Reads n bytes from fd and compares them with the pattern.  The reads
// block (20 s at most each): poll would wake for the reports on the error
// queue as well.
bool receive_pattern(int fd, size_t n, uint8_t seed) {
  struct {
    long sec, usec;
  } wait = {20, 0};
  call(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, (long)&wait, sizeof(wait));
  size_t got = 0;
  while (got < n) {
    size_t want = n - got > sizeof(in_buf) ? sizeof(in_buf) : n - got;
    long r = tcp_lo::recv_wait(fd, in_buf, want);
    if (r <= 0) return false;
    for (long i = 0; i < r; i++)
      if (in_buf[i] != pattern(got + (size_t)i, seed)) return false;
    got += (size_t)r;
  }
  return true;
}

// What the error queue reported: the ids covered (lowest, highest, count)
// and how many reports said "copied" and how many did not.
struct reports {
  uint32_t lo = ~0u, hi = 0, ids = 0;
  int copied = 0, lent = 0, other = 0;
};
long read_report(int fd, reports *r) {
  char data[8];
  union {
    char bytes[64];
    cmsghdr align;
  } control = {};
  iovec iov = {data, sizeof(data)};
  msghdr m = {nullptr, 0, &iov, 1, control.bytes, sizeof(control.bytes), 0};
  long n = call(NR_RECVMSG, fd, (long)&m, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (n < 0) return n;
  auto *c = (cmsghdr *)control.bytes;
  if (m.controllen < sizeof(cmsghdr) + sizeof(ee_record) || c->level != SOL_IP || c->type != IP_RECVERR) {
    r->other++;
    return n;
  }
  ee_record ee;
  __builtin_memcpy(&ee, control.bytes + sizeof(cmsghdr), sizeof(ee));
  if (ee.ee_errno || ee.origin != SO_EE_ORIGIN_ZEROCOPY || ee.data < ee.info) {
    r->other++;
    return n;
  }
  if (ee.info < r->lo) r->lo = ee.info;
  if (ee.data > r->hi) r->hi = ee.data;
  r->ids += ee.data - ee.info + 1;
  if (ee.code & SO_EE_CODE_ZEROCOPY_COPIED) r->copied++;
  else r->lent++;
  return n;
}
// Collects reports until `ids` ids are covered (20 s at most), then checks
// that nothing more is queued.
reports collect(int fd, uint32_t ids) {
  reports r;
  long long end = sys::now_us() + 20000000;
  while (r.ids < ids && sys::now_us() < end) {
    if (!(tcp_lo::poll_one(fd, 0, 200) & POLLERR)) continue;
    while (read_report(fd, &r) >= 0) {
    }
  }
  TAP_EXPECT_EQ(read_report(fd, &r), -EAGAIN);
  return r;
}

// What the reports must say of the pages.
enum class pages { copied, lent, either };

// Three zero-copy sends (and an empty one, which takes no id) on one
// socket: the data arrives whole and ids 0..2 are reported, once each.
void run_sends(int c, int peer, uint8_t seed, pages expect) {
  fill(seed);
  TAP_EXPECT_EQ(send_flags(c, out_buf, CHUNK, MSG_ZEROCOPY), (long)CHUNK);
  TAP_EXPECT_EQ(send_flags(c, out_buf + CHUNK, 0, MSG_ZEROCOPY), 0);
  TAP_EXPECT_EQ(send_flags(c, out_buf + CHUNK, CHUNK, MSG_ZEROCOPY), (long)CHUNK);
  TAP_EXPECT_EQ(send_flags(c, out_buf + 2 * CHUNK, 2 * CHUNK, MSG_ZEROCOPY), (long)(2 * CHUNK));
  TAP_EXPECT_TRUE(receive_pattern(peer, 4 * CHUNK, seed));
  reports r = collect(c, 3);
  TAP_EXPECT_EQ(r.lo, 0);
  TAP_EXPECT_EQ(r.hi, 2);
  TAP_EXPECT_EQ(r.ids, 3);
  TAP_EXPECT_EQ(r.other, 0);
  TAP_EXPECT_GT(r.copied + r.lent, 0);
  if (expect == pages::copied) TAP_EXPECT_EQ(r.lent, 0);
  if (expect == pages::lent) TAP_EXPECT_EQ(r.copied, 0);
}

// ---- cases ----------------------------------------------------------------------------------------

// Over lo the receiver copies the lent pages: reports say "copied".
void lo_sends() {
  tcp_lo::pair p(5600);
  TAP_EXPECT_TRUE(p.a >= 0);
  TAP_EXPECT_TRUE(set_zerocopy(p.c));
  run_sends(p.c, p.a, 1, pages::copied);
}

// A connection to an echoing peer beyond eth0.
int connect_echo(uint16_t port) {
  int fd = tcp_lo::tcp();
  sockaddr_in to = {AF_INET, tcp_lo::be(port), ECHO_ADDR, {}};
  if (call(NR_CONNECT, fd, (long)&to, sizeof(to))) {
    sys::close(fd);
    return -1;
  }
  return fd;
}

// Over the card the pages leave as they are: reports say "not copied".
void device_sends() {
  int c = connect_echo(ECHO_PORT);
  TAP_EXPECT_TRUE(c >= 0);
  if (c < 0) return;
  TAP_EXPECT_TRUE(set_zerocopy(c));
  run_sends(c, c, 2, pages::lent);
  sys::close(c);
}

// One of eth0's legacy ethtool toggles: 0 or -errno.
constexpr uint32_t ETHTOOL_SSG = 0x19;
long set_eth0(uint32_t cmd, uint32_t on) {
  struct {
    uint32_t cmd, data;
  } value = {cmd, on};
  struct {
    char name[16];
    void *data;
    uint8_t pad[12];
  } req = {{'e', 't', 'h', '0'}, &value, {}};
  int fd = (int)call(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
  long r = call(NR_IOCTL, fd, 0x8946, (long)&req);  // SIOCETHTOOL
  sys::close(fd);
  return r;
}

// The card without scatter-gather: TCP still has it through software
// segmentation (on for TCP whatever the card says), which copies the lent
// pages' bytes into the segments; the data arrives whole and every id is
// reported.  (A route without scatter-gather at all copies at send time:
// ktest.tcp_transfer has that case.)
void device_without_sg() {
  TAP_EXPECT_EQ(set_eth0(ETHTOOL_SSG, 0), 0);
  int c = connect_echo(ECHO_PORT_SG_OFF);
  TAP_EXPECT_TRUE(c >= 0);
  if (c >= 0) {
    TAP_EXPECT_TRUE(set_zerocopy(c));
    run_sends(c, c, 3, pages::either);
    sys::close(c);
  }
  TAP_EXPECT_EQ(set_eth0(ETHTOOL_SSG, 1), 0);
}

// Without SO_ZEROCOPY the flag is ignored: a normal send, nothing reported.
void without_option() {
  tcp_lo::pair p(5601);
  fill(4);
  TAP_EXPECT_EQ(send_flags(p.c, out_buf, 3 * CHUNK, MSG_ZEROCOPY), (long)(3 * CHUNK));
  TAP_EXPECT_TRUE(receive_pattern(p.a, 3 * CHUNK, 4));
  reports r;
  TAP_EXPECT_EQ(read_report(p.c, &r), -EAGAIN);
}

// A Fast Open send with MSG_ZEROCOPY: before the connection there is no
// route to lend pages through, so the SYN carries a copy of the data; the
// record goes with that copy and its one report (id 0) says "copied".
void fast_open_send() {
  TAP_EXPECT_TRUE(tcp_lo::write_setting("/proc/sys/net/ipv4/tcp_fastopen", "1543\n"));  // no cookies
  int l = tcp_lo::listener(5603);
  int c = tcp_lo::tcp();
  TAP_EXPECT_TRUE(set_zerocopy(c));
  long active = tcp_lo::tcp_ext("TCPFastOpenActive");
  fill(6);
  sockaddr_in to = {AF_INET, tcp_lo::be(5603), tcp_lo::LO, {}};
  TAP_EXPECT_EQ(call6(NR_SENDTO, c, (long)out_buf, 1000, MSG_FASTOPEN | MSG_ZEROCOPY, (long)&to, sizeof(to)), 1000);
  TAP_EXPECT_EQ(tcp_lo::tcp_ext("TCPFastOpenActive") - active, 1);
  int a = (int)call(NR_ACCEPT4, l, 0, 0, 0);
  TAP_EXPECT_GE(a, 0);
  TAP_EXPECT_TRUE(receive_pattern(a, 1000, 6));
  reports r = collect(c, 1);
  TAP_EXPECT_EQ(r.lo, 0);
  TAP_EXPECT_EQ(r.hi, 0);
  TAP_EXPECT_EQ(r.copied, 1);
  TAP_EXPECT_EQ(r.lent, 0);
  tcp_lo::write_setting("/proc/sys/net/ipv4/tcp_fastopen", "1\n");
  int fds[] = {a, c, l};
  for (int fd : fds)
    if (fd >= 0) sys::close(fd);
}

// Pinning is charged to the sender's locked memory: with no capability
// and a limit of 0 the record is refused (-ENOBUFS) and nothing is queued;
// a plain send still goes.
void memlock_refused() {
  tcp_lo::pair p(5602);
  TAP_EXPECT_TRUE(set_zerocopy(p.c));
  struct {
    unsigned long cur, max;
  } none = {0, 0};
  TAP_EXPECT_EQ(call(NR_SETRLIMIT, RLIMIT_MEMLOCK, (long)&none), 0);
  TAP_EXPECT_EQ(call(NR_SETUID32, 65534), 0);  // every capability goes
  fill(5);
  TAP_EXPECT_EQ(send_flags(p.c, out_buf, CHUNK, MSG_ZEROCOPY), -ENOBUFS);
  TAP_EXPECT_EQ(send_flags(p.c, out_buf, CHUNK, 0), (long)CHUNK);
  TAP_EXPECT_TRUE(receive_pattern(p.a, CHUNK, 5));
  reports r;
  TAP_EXPECT_EQ(read_report(p.c, &r), -EAGAIN);
}

const tap::test_case cases[] = {
    {"lo_sends", lo_sends},
    {"device_sends", device_sends},
    {"device_without_sg", device_without_sg},
    {"without_option", without_option},
    {"fast_open_send", fast_open_send},
    {"memlock_refused", memlock_refused},
};

// eth0 up as 10.0.2.15/24.
void eth0_up() {
  struct {
    char name[16];
    union {
      sockaddr_in addr;
      uint16_t flags;
    };
  } r = {{'e', 't', 'h', '0'}, {}};
  int fd = (int)call(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
  r.addr = {AF_INET, 0, __builtin_bswap32(0x0a00020f), {}};
  if (call(NR_IOCTL, fd, 0x8916, (long)&r)) sys::print("eth0: no address\n");  // SIOCSIFADDR
  r.addr = {AF_INET, 0, __builtin_bswap32(0xffffff00), {}};
  if (call(NR_IOCTL, fd, 0x891c, (long)&r)) sys::print("eth0: no netmask\n");  // SIOCSIFNETMASK
  r.addr = {};
  call(NR_IOCTL, fd, 0x8913, (long)&r);  // SIOCGIFFLAGS
  r.flags |= 1;
  if (call(NR_IOCTL, fd, 0x8914, (long)&r)) sys::print("eth0 did not come up\n");
  sys::close(fd);
}

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::mount_fresh("proc", "/proc", 0555);
  sock::lo_up();
  eth0_up();
  tap::run("tcp_zcsend", cases, sizeof(cases) / sizeof(cases[0]));
}
