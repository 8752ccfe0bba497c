// IPv6 over routing netlink from user space on lo: the entries of the
// multicast (58) and anycast (62) dumps, the strict checks of those dumps
// and of a netconf get, and the family-10 link notice (group 12) a change
// of the address-generation mode sends.
#include "../lib/netlink.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::call;
using namespace nl;

enum : long { NR_SOCKET_CALL = 359, NR_SETSOCKOPT_CALL = 366 };
constexpr int AF_INET6 = 10, SOCK_DGRAM = 2, SOL_IPV6 = 41, IPV6_JOIN_ANYCAST = 27;
enum : uint16_t {
  RTM_NEWLINK = 16, RTM_SETLINK = 19, RTM_NEWADDR = 20, RTM_GETMULTICAST = 58, RTM_GETANYCAST = 62,
  RTM_GETNETCONF = 82,
  IFA_ANYCAST = 5, IFA_MULTICAST = 7, IFLA_AF_SPEC = 26,
};

struct ifaddrmsg {
  uint8_t family, prefixlen, flags, scope;
  uint32_t index;
};
struct ifinfomsg {
  uint8_t family, pad;
  uint16_t type;
  int32_t index;
  uint32_t flags, change;
};

void lo_up() {
  int fd = nl::open(false);
  ifinfomsg ifi = {0, 0, 0, 1, 1, 1};
  request r(RTM_NEWLINK, NLM_F_ACK, 1, &ifi, sizeof(ifi));
  send(fd, r);
  if (answer(fd, 1)) sys::print("lo did not come up\n");
  sys::close(fd);
}

// fd0c::1/64 on lo without detection: a prefix an anycast address can be joined in.
int add_lo_prefix(int fd) {
  ifaddrmsg ifa = {AF_INET6, 64, 0x02, 0, 1};
  request r(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE, 2, &ifa, sizeof(ifa));
  uint8_t addr[16] = {0xfd, 0x0c};
  addr[15] = 1;
  r.attr(1, addr, 16);
  send(fd, r);
  return answer(fd, 2);
}

bool is_fd0c_5(const nlattr *a) {
  if (!a || a->len != sizeof(nlattr) + 16) return false;
  const uint8_t *b = (const uint8_t *)(a + 1);
  for (int i = 2; i < 15; i++)
    if (b[i]) return false;
  return b[0] == 0xfd && b[1] == 0x0c && b[15] == 5;
}

// Each entry of a group dump carries the dump's own type, prefix length 128
// and lo's index; the anycast dump lists the joined address.
void group_dump_entries() {
  int fd = nl::open(false);
  TAP_EXPECT_GE(fd, 0);
  TAP_EXPECT_EQ(add_lo_prefix(fd), 0);
  int s = (int)call(NR_SOCKET_CALL, AF_INET6, SOCK_DGRAM, 0);
  struct {
    uint8_t addr[16];
    int ifindex;
  } mreq = {{0xfd, 0x0c}, 1};
  mreq.addr[15] = 5;
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT_CALL, s, SOL_IPV6, IPV6_JOIN_ANYCAST, (long)&mreq, sizeof(mreq)), 0);
  const struct {
    uint16_t type, attr;
  } dumps[] = {{RTM_GETMULTICAST, IFA_MULTICAST}, {RTM_GETANYCAST, IFA_ANYCAST}};
  uint32_t seq = 10;
  for (const auto &d : dumps) {
    ifaddrmsg m = {AF_INET6, 0, 0, 0, 0};
    request r(d.type, NLM_F_DUMP, ++seq, &m, sizeof(m));
    send(fd, r);
    int entries = 0, wrong = 0, joined = 0;
    TAP_EXPECT_EQ(answer(fd, seq, nullptr, [&](const nlmsghdr *h) {
      entries++;
      const auto *am = (const ifaddrmsg *)(h + 1);
      const nlattr *a = find_attr(h, sizeof(ifaddrmsg), d.attr);
      if (h->type != d.type || !(h->flags & NLM_F_MULTI) || am->family != AF_INET6 || am->prefixlen != 128 ||
          !a || !find_attr(h, sizeof(ifaddrmsg), 6))
        wrong++;
      if (am->index == 1 && is_fd0c_5(a)) joined++;
    }), 0);
    TAP_EXPECT_GE(entries, 1);
    TAP_EXPECT_EQ(wrong, 0);
    if (d.type == RTM_GETANYCAST) TAP_EXPECT_EQ(joined, 1);
  }
  sys::close(s);
  sys::close(fd);
}

bool same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

// The group dumps take the address dump's strict checks and its device filter;
// a netconf get's header is the family byte alone.
void strict_requests() {
  int fd = nl::open(true);
  TAP_EXPECT_GE(fd, 0);
  const struct {
    uint16_t type, flags;
    uint8_t fixed[8];
    uint32_t fixed_len;
    int err;
    const char *text;
  } cases[] = {
      {RTM_GETANYCAST, NLM_F_DUMP, {10}, 4, -22, "ipv6: Invalid header for address dump request"},
      {RTM_GETMULTICAST, NLM_F_DUMP, {10, 0, 0, 200}, 8, -22,
       "ipv6: Invalid values in header for address dump request"},
      {RTM_GETANYCAST, NLM_F_DUMP, {10, 64}, 8, -22, "ipv6: Invalid values in header for address dump request"},
      {RTM_GETMULTICAST, NLM_F_DUMP, {10, 0, 0, 0, 0x77, 0x77}, 8, -19, ""},  // no such device
      {RTM_GETNETCONF, 0, {10}, 1, -22, ""},  // a whole header, but no index attribute
  };
  uint32_t seq = 50;
  for (const auto &c : cases) {
    request r(c.type, c.flags, ++seq, c.fixed, c.fixed_len);
    if (c.fixed_len == 1) r.h.len = sizeof(nlmsghdr) + 1;
    send(fd, r);
    const char *msg;
    TAP_EXPECT_EQ(answer(fd, seq, &msg), c.err);
    if (!TAP_EXPECT_TRUE(same(msg, c.text))) sys::print(msg), sys::print("\n");
  }
  // Filtered by device: only lo's entries, marked filtered.
  ifaddrmsg m = {AF_INET6, 0, 0, 0, 1};
  request r(RTM_GETMULTICAST, NLM_F_DUMP, ++seq, &m, sizeof(m));
  send(fd, r);
  int entries = 0, other = 0;
  TAP_EXPECT_EQ(answer(fd, seq, nullptr, [&](const nlmsghdr *h) {
    entries++;
    if (((const ifaddrmsg *)(h + 1))->index != 1 || !(h->flags & NLM_F_DUMP_FILTERED)) other++;
  }), 0);
  TAP_EXPECT_GE(entries, 1);
  TAP_EXPECT_EQ(other, 0);
  sys::close(fd);
}

// A link request that sets the address-generation mode tells the IPv6
// link group (12) with a family-10 link message of the device.
void addr_gen_mode_notice() {
  int listener = nl::open(false, 1u << (12 - 1));
  int fd = nl::open(false);
  TAP_EXPECT_GE(listener, 0);
  const uint8_t modes[] = {1, 0};
  uint32_t seq = 30;
  for (uint8_t mode : modes) {
    ifinfomsg ifi = {0, 0, 0, 1, 0, 0};
    request r(RTM_SETLINK, NLM_F_ACK, ++seq, &ifi, sizeof(ifi));
    // IFLA_AF_SPEC { AF_INET6 { address-generation mode (8): u8 } }
    const uint8_t spec[12] = {12, 0, AF_INET6, 0, 5, 0, 8, 0, mode, 0, 0, 0};
    r.attr(IFLA_AF_SPEC, spec, sizeof(spec));
    send(fd, r);
    TAP_EXPECT_EQ(answer(fd, seq), 0);
    bool seen = false;
    while (!seen && readable(listener)) {
      long n = sys::call6(NR_RECVFROM, listener, (long)buf, sizeof(buf), 0, 0, 0);
      for (long off = 0; off + (long)sizeof(nlmsghdr) <= n;) {
        const nlmsghdr *h = (const nlmsghdr *)(buf + off);
        if (h->len < sizeof(nlmsghdr)) break;
        const auto *m = (const ifinfomsg *)(h + 1);
        if (h->type == RTM_NEWLINK && m->family == AF_INET6 && m->index == 1) seen = true;
        off += align4(h->len);
      }
    }
    TAP_EXPECT_TRUE(seen);
  }
  sys::close(fd);
  sys::close(listener);
}

const tap::test_case cases[] = {
    {"group_dump_entries", group_dump_entries},
    {"strict_requests", strict_requests},
    {"addr_gen_mode_notice", addr_gen_mode_notice},
};

}  // namespace

extern "C" int main(int, char **) {
  lo_up();
  tap::run("ipv6_netlink", cases, sizeof(cases) / sizeof(cases[0]));
}
