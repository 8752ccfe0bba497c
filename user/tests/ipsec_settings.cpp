// What user space sees of IPsec: the settings under /proc/sys/net/core and
// the IPv4 and IPv6 bundle thresholds, and the per-socket policy options of
// IPv4 and IPv6 sockets, which no key manager here compiles.
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

using sys::call;

enum : long { NR_SOCKET = 359, NR_SETSOCKOPT = 366 };
constexpr int AF_INET = 2, SOCK_DGRAM = 2, SOL_IP = 0, IP_IPSEC_POLICY = 16, IP_XFRM_POLICY = 17;
constexpr int AF_INET6 = 10, SOL_IPV6 = 41, IPV6_IPSEC_POLICY = 34, IPV6_XFRM_POLICY = 35;
constexpr long EINVAL = 22, EMSGSIZE = 90;

long read_number(const char *path) {
  char buf[32] = {};
  if (text::slurp(path, buf, sizeof(buf)) <= 0) return -1;
  long v = 0;
  for (const char *p = buf; *p >= '0' && *p <= '9'; p++) v = v * 10 + (*p - '0');
  return v;
}

void settings() {
  struct {
    const char *path;
    long value;
  } const entries[] = {
      {"/proc/sys/net/core/xfrm_aevent_etime", 10},
      {"/proc/sys/net/core/xfrm_aevent_rseqth", 2},
      {"/proc/sys/net/core/xfrm_larval_drop", 1},
      {"/proc/sys/net/core/xfrm_acq_expires", 30},
      {"/proc/sys/net/ipv6/xfrm6_gc_thresh", 32768},
      {"/proc/sys/net/ipv4/xfrm4_gc_thresh", 32768},
  };
  for (const auto &e : entries) TAP_EXPECT_EQ(read_number(e.path), e.value);
  long fd = sys::open("/proc/sys/net/core/xfrm_acq_expires", 1);
  TAP_EXPECT_GE(fd, 0);
  TAP_EXPECT_EQ(sys::write((int)fd, "45\n", 3), 3);
  sys::close((int)fd);
  TAP_EXPECT_EQ(read_number("/proc/sys/net/core/xfrm_acq_expires"), 45);
  fd = sys::open("/proc/sys/net/ipv6/xfrm6_gc_thresh", 1);
  TAP_EXPECT_GE(fd, 0);
  TAP_EXPECT_EQ(sys::write((int)fd, "1024\n", 5), 5);
  sys::close((int)fd);
  TAP_EXPECT_EQ(read_number("/proc/sys/net/ipv6/xfrm6_gc_thresh"), 1024);
}

void socket_policy_options() {
  struct {
    int family, level, xfrm, ipsec;
  } const kinds[] = {{AF_INET, SOL_IP, IP_XFRM_POLICY, IP_IPSEC_POLICY},
                     {AF_INET6, SOL_IPV6, IPV6_XFRM_POLICY, IPV6_IPSEC_POLICY}};
  for (const auto &k : kinds) {
    long fd = call(NR_SOCKET, k.family, SOCK_DGRAM, 0);
    TAP_EXPECT_GE(fd, 0);
    char policy[32] = {};
    TAP_EXPECT_EQ(call(NR_SETSOCKOPT, fd, k.level, k.xfrm, (long)policy, sizeof(policy)), -EINVAL);
    TAP_EXPECT_EQ(call(NR_SETSOCKOPT, fd, k.level, k.ipsec, (long)policy, sizeof(policy)), -EINVAL);
    TAP_EXPECT_EQ(call(NR_SETSOCKOPT, fd, k.level, k.xfrm, (long)policy, 4097), -EMSGSIZE);
    // An empty option clears the socket's policies.
    TAP_EXPECT_EQ(call(NR_SETSOCKOPT, fd, k.level, k.xfrm, 0, 0), 0);
    sys::close((int)fd);
  }
}

const tap::test_case cases[] = {{"settings", settings}, {"socket_policy_options", socket_policy_options}};

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::print("proc mount failed\n");
  tap::run("ipsec_settings", cases, sizeof(cases) / sizeof(cases[0]));
}
