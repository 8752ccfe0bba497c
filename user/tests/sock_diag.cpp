// The socket diagnostics unit (netlink 4): requests without a family
// handler, malformed requests and unknown types are refused; joining the
// four notice groups succeeds, and a UDP socket closed while a listener
// waits on its group is destroyed without a notice.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::call;

enum : long { NR_SOCKET = 359, NR_BIND = 361, NR_SENDTO = 369, NR_RECVFROM = 371, NR_POLL = 168 };
enum : int { AF_INET = 2, AF_NETLINK = 16, SOCK_DGRAM = 2, SOCK_RAW = 3, NETLINK_SOCK_DIAG = 4, MSG_DONTWAIT = 0x40 };
enum : unsigned short { NLMSG_ERROR = 2, NLM_F_REQUEST = 1, NLM_F_ACK = 4, NLM_F_DUMP = 0x300 };

struct nlmsghdr {
  uint32_t len;
  uint16_t type, flags;
  uint32_t seq, port;
};
struct sockaddr_nl {
  uint16_t family, pad;
  uint32_t port, groups;
};
static_assert(sizeof(nlmsghdr) == 16 && sizeof(sockaddr_nl) == 12);

int diag_open(uint32_t groups) {
  long fd = call(NR_SOCKET, AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG);
  if (fd < 0) return (int)fd;
  sockaddr_nl sa = {AF_NETLINK, 0, 0, groups};
  long err = call(NR_BIND, fd, (long)&sa, sizeof(sa));
  return err ? (int)err : (int)fd;
}

bool readable(int fd) {
  struct {
    int fd;
    short events, revents;
  } p = {fd, 1, 0};
  return call(NR_POLL, (long)&p, 1, 2000) == 1;
}

uint8_t buf[4096];

// The error of the acknowledgement of seq.
int ask(int fd, uint16_t type, uint16_t flags, uint32_t seq, const uint8_t *payload, uint32_t n) {
  struct {
    nlmsghdr h;
    uint8_t body[64];
  } q = {};
  q.h = {(uint32_t)sizeof(nlmsghdr) + n, type, (uint16_t)(NLM_F_REQUEST | flags), seq, 0};
  for (uint32_t i = 0; i < n; i++) q.body[i] = payload[i];
  sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  if (sys::call6(NR_SENDTO, fd, (long)&q, q.h.len, 0, (long)&kernel, sizeof(kernel)) != (long)q.h.len) return -1003;
  for (int rounds = 0; rounds < 8; rounds++) {
    if (!readable(fd)) return -1000;
    long got = sys::call6(NR_RECVFROM, fd, (long)buf, sizeof(buf), 0, 0, 0);
    const nlmsghdr *h = (const nlmsghdr *)buf;
    if (got >= (long)sizeof(nlmsghdr) + 4 && h->type == NLMSG_ERROR && h->seq == seq) return *(const int32_t *)(h + 1);
  }
  return -1002;
}

void requests_refused() {
  int fd = diag_open(0);
  TAP_EXPECT_GE(fd, 0);
  struct row {
    uint16_t type, flags;
    uint8_t payload[4];
    uint32_t n;
    int err;
  } rows[] = {
      {20, NLM_F_DUMP, {2, 6}, 1, -22},       // shorter than family and protocol
      {20, NLM_F_DUMP, {45, 6}, 2, -22},      // no such family
      {20, NLM_F_DUMP, {2, 6}, 2, -2},        // no IPv4 handler, even after a module request
      {20, NLM_F_DUMP, {10, 17}, 2, -2},
      {20, NLM_F_DUMP, {1, 0}, 2, -2},
      {21, NLM_F_ACK, {2, 6}, 2, -2},         // destroy: the same
      {18, NLM_F_DUMP, {2, 6}, 2, -95},       // the old inet request without its hook
      {22, NLM_F_ACK, {2, 6}, 2, -22},        // no such type
  };
  uint32_t seq = 10;
  for (auto &r : rows) {
    int err = ask(fd, r.type, r.flags, ++seq, r.payload, r.n);
    TAP_EXPECT_EQ(err, r.err);
  }
  sys::close(fd);
}

void notice_groups() {
  // All four groups at once: IPv4 and IPv6, TCP and UDP.
  int listener = diag_open(0xf);
  TAP_EXPECT_GE(listener, 0);
  long udp = call(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
  TAP_EXPECT_GE(udp, 0);
  sys::close((int)udp);
  // No family handler builds the notice: the sock goes without one, and the unit still answers.
  uint8_t req[2] = {2, 17};
  TAP_EXPECT_EQ(ask(listener, 20, NLM_F_DUMP, 99, req, 2), -2);
  TAP_EXPECT_EQ(sys::call6(NR_RECVFROM, listener, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0), -11L);
  sys::close(listener);
}

const tap::test_case cases[] = {
    {"requests_refused", requests_refused},
    {"notice_groups", notice_groups},
};

}  // namespace

extern "C" int main(int argc, char **argv) { tap::run("sock_diag", cases, sizeof(cases) / sizeof(cases[0])); }
