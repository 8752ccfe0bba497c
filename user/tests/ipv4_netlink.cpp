// IPv4 addresses, routes and settings over routing netlink: the texts of
// refused strict dumps (IPv6 route dumps too) and gets, the lifetimes an address takes and keeps
// under NLM_F_REPLACE, the notices of the IPv4 address group (5) and of the
// IPv4 netconf group (24), the netconf block of "default" (-2), the
// flags route notices carry, and /proc/net/route and fib_trie read in small
// pieces.
#include "../lib/netlink.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::call;
using namespace nl;

enum : int { O_WRONLY = 1 };
enum : unsigned short {
  RTM_NEWADDR = 20, RTM_DELADDR = 21, RTM_GETADDR = 22, RTM_GETROUTE = 26, RTM_NEWNETCONF = 80,
  RTM_GETNETCONF = 82, IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_CACHEINFO = 6, NETCONFA_IFINDEX = 1,
  NETCONFA_RP_FILTER = 3,
};

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a | (b << 8) | (c << 16) | (d << 24); }

bool same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

uint32_t u32_of(const nlattr *a) { return a ? *(const uint32_t *)(a + 1) : 0xdeadbeef; }

struct ifaddrmsg {
  uint8_t family, prefixlen, flags, scope;
  uint32_t index;
};
struct rtmsg {
  uint8_t family, dst_len, src_len, tos, table, protocol, scope, type;
  uint32_t flags;
};
struct cacheinfo {
  uint32_t preferred, valid, cstamp, tstamp;
};

// Adds (or replaces) local/24 on lo, with lifetimes when valid is non-zero.
request address_request(uint16_t type, uint16_t flags, uint32_t seq, uint32_t local, bool lifetimes = false,
                        uint32_t preferred = 0, uint32_t valid = 0) {
  ifaddrmsg m = {2, 24, 0, 0, 1};
  request r(type, (uint16_t)(NLM_F_ACK | flags), seq, &m, sizeof(m));
  r.attr(IFA_LOCAL, &local, 4);
  r.attr(IFA_ADDRESS, &local, 4);
  if (lifetimes) {
    cacheinfo ci = {preferred, valid, 0, 0};
    r.attr(IFA_CACHEINFO, &ci, sizeof(ci));
  }
  return r;
}

// Brings lo up through a link request (its loopback routes come with it).
void lo_up() {
  int fd = nl::open(false);
  struct {
    uint8_t family, pad;
    uint16_t type;
    int32_t index;
    uint32_t flags, change;
  } ifi = {0, 0, 0, 1, 1, 1};
  request r(16, NLM_F_ACK, 1, &ifi, sizeof(ifi));
  send(fd, r);
  if (answer(fd, 1)) sys::print("lo did not come up\n");
  sys::close(fd);
}

// ---- cases ----------------------------------------------------------------------------------------

void strict_dump_texts() {
  int fd = nl::open(true);
  TAP_EXPECT_GE(fd, 0);
  const char *msg;
  const struct {
    uint16_t type;
    uint16_t flags;
    uint8_t fixed[12];
    uint32_t fixed_len;
    bool with_attr;
    const char *text;
    uint16_t attr_type = 0;  // 0: the address (route destination, netconf 3)
    uint16_t attr_len = 4;
    int err = -22;
  } cases[] = {
      {RTM_GETADDR, NLM_F_DUMP, {2}, 4, false, "ipv4: Invalid header for address dump request"},
      {RTM_GETADDR, NLM_F_DUMP, {2, 0, 0, 200}, 8, false, "ipv4: Invalid values in header for address dump request"},
      {RTM_GETADDR, NLM_F_DUMP, {2}, 8, true, "ipv4: Unsupported attribute in dump request"},
      {RTM_GETNETCONF, NLM_F_DUMP, {2}, 8, false, "ipv4: Invalid data after header in netconf dump request"},
      {RTM_GETROUTE, NLM_F_DUMP, {2, 8}, 12, false, "Invalid values in header for FIB dump request"},
      {RTM_GETROUTE, NLM_F_DUMP, {2, 0, 0, 0, 0, 0, 0, 0, 1}, 12, false, "Invalid flags for FIB dump request"},
      // IPv6 route dumps are checked by the same rules.
      {RTM_GETROUTE, NLM_F_DUMP, {10}, 4, false, "Invalid header for FIB dump request"},
      {RTM_GETROUTE, NLM_F_DUMP, {10, 0, 0, 0, 0, 0, 0, 0, 1}, 12, false, "Invalid flags for FIB dump request"},
      {RTM_GETROUTE, NLM_F_DUMP, {10}, 12, true, "Unsupported attribute in dump request"},
      // Attributes of a strict route dump are checked by the route requests' policy: a 2-byte table id.
      {RTM_GETROUTE, NLM_F_DUMP, {2}, 12, true, "Attribute failed policy validation", 15, 2, -34},
      {RTM_GETROUTE, 0, {2, 32, 0, 0, 0, 0, 0, 0, 4}, 12, false, "ipv4: Unsupported rtm_flags for route get request"},
      {RTM_GETROUTE, 0, {2}, 4, false, "ipv4: Invalid header for route get request"},
      {RTM_GETNETCONF, 0, {2}, 4, true, "ipv4: Unsupported attribute in netconf get request"},
  };
  uint32_t seq = 100;
  for (auto &c : cases) {
    request r(c.type, c.flags, ++seq, c.fixed, c.fixed_len);
    uint32_t v = ip(192, 0, 2, 1);
    if (c.with_attr) r.attr(c.attr_type ? c.attr_type : c.type == RTM_GETNETCONF ? 3 : IFA_ADDRESS, &v, c.attr_len);
    send(fd, r);
    TAP_EXPECT_EQ(answer(fd, seq, &msg), c.err);
    if (!TAP_EXPECT_TRUE(same(msg, c.text))) sys::print(msg), sys::print("\n");
  }
  sys::close(fd);
}

// The lifetimes lo's address 198.18.0.1 reports in a dump: found?
bool dumped_lifetimes(int fd, uint32_t seq, cacheinfo *out) {
  ifaddrmsg m = {2, 0, 0, 0, 1};
  request r(RTM_GETADDR, NLM_F_DUMP, seq, &m, sizeof(m));
  send(fd, r);
  bool found = false;
  answer(fd, seq, nullptr, [&](const nlmsghdr *h) {
    if (h->type == RTM_NEWADDR && u32_of(find_attr(h, sizeof(ifaddrmsg), IFA_LOCAL)) == ip(198, 18, 0, 1)) {
      const nlattr *a = find_attr(h, sizeof(ifaddrmsg), IFA_CACHEINFO);
      if (a) *out = *(const cacheinfo *)(a + 1);
      found = a != nullptr;
    }
  });
  return found;
}

void replace_lifetimes() {
  // The group-5 listener sees every change.
  int listener = nl::open(false, 1u << (5 - 1));
  int fd = nl::open(true);
  TAP_EXPECT_GE(fd, 0);
  TAP_EXPECT_GE(listener, 0);
  send(fd, address_request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, 1, ip(198, 18, 0, 1), true, 100, 200));
  TAP_EXPECT_EQ(answer(fd, 1), 0);
  cacheinfo ci = {};
  TAP_EXPECT_TRUE(dumped_lifetimes(fd, 2, &ci));
  TAP_EXPECT_TRUE(ci.preferred <= 100 && ci.preferred >= 98);
  TAP_EXPECT_TRUE(ci.valid <= 200 && ci.valid >= 198);
  // Without replace the same address is refused; with it only the lifetimes change.
  send(fd, address_request(RTM_NEWADDR, NLM_F_CREATE, 3, ip(198, 18, 0, 1), true, 50, 60));
  TAP_EXPECT_EQ(answer(fd, 3), -17);
  send(fd, address_request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, 4, ip(198, 18, 0, 1), true, 50, 60));
  TAP_EXPECT_EQ(answer(fd, 4), 0);
  TAP_EXPECT_TRUE(dumped_lifetimes(fd, 5, &ci));
  TAP_EXPECT_TRUE(ci.preferred <= 50 && ci.preferred >= 48);
  TAP_EXPECT_TRUE(ci.valid <= 60 && ci.valid >= 58);
  // A valid lifetime of 0, or a preferred one above it, is refused; 0xffffffff makes it permanent.
  send(fd, address_request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, 6, ip(198, 18, 0, 1), true, 0, 0));
  TAP_EXPECT_EQ(answer(fd, 6), -22);
  send(fd, address_request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, 7, ip(198, 18, 0, 1), true, 100, 50));
  TAP_EXPECT_EQ(answer(fd, 7), -22);
  send(fd, address_request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, 8, ip(198, 18, 0, 1), true, 0xffffffffu,
                           0xffffffffu));
  TAP_EXPECT_EQ(answer(fd, 8), 0);
  TAP_EXPECT_TRUE(dumped_lifetimes(fd, 11, &ci));
  TAP_EXPECT_EQ(ci.valid, 0xffffffffu);
  TAP_EXPECT_EQ(ci.preferred, 0xffffffffu);
  send(fd, address_request(RTM_DELADDR, 0, 9, ip(198, 18, 0, 1)));
  TAP_EXPECT_EQ(answer(fd, 9), 0);
  send(fd, address_request(RTM_DELADDR, 0, 10, ip(198, 18, 0, 1)));
  TAP_EXPECT_EQ(answer(fd, 10), -99);

  // The listener's notices: new, new (replaced), new (permanent), delete; each 104 bytes at most.
  const uint16_t want[] = {RTM_NEWADDR, RTM_NEWADDR, RTM_NEWADDR, RTM_DELADDR};
  int got = 0;
  bool sizes_ok = true;
  while (got < 4 && readable(listener)) {
    long n = sys::call6(NR_RECVFROM, listener, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
    for (uint32_t off = 0; n > 0 && off + sizeof(nlmsghdr) <= (uint32_t)n;) {
      nlmsghdr *h = (nlmsghdr *)(buf + off);
      if (h->len < sizeof(nlmsghdr)) break;
      if (u32_of(find_attr(h, sizeof(ifaddrmsg), IFA_LOCAL)) == ip(198, 18, 0, 1) && got < 4) {
        TAP_EXPECT_EQ(h->type, want[got]);
        sizes_ok = sizes_ok && h->len <= 104;
        got++;
      }
      off += align4(h->len);
    }
  }
  TAP_EXPECT_EQ(got, 4);
  TAP_EXPECT_TRUE(sizes_ok);
  sys::close(fd);
  sys::close(listener);
}

void netconf_notices_and_default() {
  int listener = nl::open(false);
  int group = 24;
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, listener, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (long)&group, sizeof(group)), 0);
  long f = sys::open("/proc/sys/net/ipv4/conf/lo/rp_filter", O_WRONLY);
  TAP_EXPECT_GE(f, 0);
  TAP_EXPECT_EQ(sys::write((int)f, "1\n", 2), 2);
  sys::close((int)f);
  // One notice: lo's index and the reverse-path value, nothing else.
  TAP_EXPECT_TRUE(readable(listener));
  long n = sys::call6(NR_RECVFROM, listener, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
  TAP_EXPECT_GE(n, 16);
  const nlmsghdr *h = (const nlmsghdr *)buf;
  TAP_EXPECT_EQ(h->type, RTM_NEWNETCONF);
  TAP_EXPECT_EQ(h->len, 16 + 4 + 8 + 8);
  TAP_EXPECT_EQ(u32_of(find_attr(h, 4, NETCONFA_IFINDEX)), 1);
  TAP_EXPECT_EQ(u32_of(find_attr(h, 4, NETCONFA_RP_FILTER)), 1);
  f = sys::open("/proc/sys/net/ipv4/conf/lo/rp_filter", O_WRONLY);
  sys::write((int)f, "0\n", 2);
  sys::close((int)f);
  sys::close(listener);

  // The "default" block: index -2 and all six values.
  int fd = nl::open(true);
  uint8_t family[4] = {2};
  request r(RTM_GETNETCONF, 0, 20, family, 4);
  int32_t index = -2;
  r.attr(NETCONFA_IFINDEX, &index, 4);
  send(fd, r);
  TAP_EXPECT_TRUE(readable(fd));
  n = sys::call6(NR_RECVFROM, fd, (long)buf, sizeof(buf), 0, 0, 0);
  h = (const nlmsghdr *)buf;
  TAP_EXPECT_EQ(h->type, RTM_NEWNETCONF);
  TAP_EXPECT_EQ(h->len, 16 + 60);
  TAP_EXPECT_EQ((int32_t)u32_of(find_attr(h, 4, NETCONFA_IFINDEX)), -2);
  int values = 0;
  for (uint16_t a = 2; a <= 8; a++) values += find_attr(h, 4, a) != nullptr;
  TAP_EXPECT_EQ(values, 6);
  // An index that names no device is refused.
  request bad(RTM_GETNETCONF, NLM_F_ACK, 21, family, 4);
  index = 999;
  bad.attr(NETCONFA_IFINDEX, &index, 4);
  send(fd, bad);
  TAP_EXPECT_EQ(answer(fd, 21), -22);
  sys::close(fd);
}

// A route dump of table 255 lists lo's loopback routes with the table attribute.
void local_table_dump() {
  int fd = nl::open(true);
  rtmsg m = {2, 0, 0, 0, 255, 0, 0, 0, 0};
  request r(RTM_GETROUTE, NLM_F_DUMP, 30, &m, sizeof(m));
  send(fd, r);
  int local_routes = 0;
  bool tables_ok = true;
  TAP_EXPECT_EQ(answer(fd, 30, nullptr,
                       [&](const nlmsghdr *h) {
                         const rtmsg *rm = (const rtmsg *)(h + 1);
                         tables_ok = tables_ok && rm->table == 255 && u32_of(find_attr(h, sizeof(rtmsg), 15)) == 255;
                         if (rm->type == 2) local_routes++;
                       }),
                0);
  TAP_EXPECT_EQ(local_routes, 2);  // 127.0.0.0/8 and 127.0.0.1
  TAP_EXPECT_TRUE(tables_ok);
  // A table that does not exist.
  m.table = 77;
  request r2(RTM_GETROUTE, NLM_F_DUMP, 31, &m, sizeof(m));
  send(fd, r2);
  const char *msg;
  TAP_EXPECT_EQ(answer(fd, 31, &msg), -2);
  TAP_EXPECT_TRUE(same(msg, "ipv4: FIB table does not exist"));
  sys::close(fd);
}

// The route get request: what it reports, or its error.
struct route_report {
  int err;
  rtmsg m;
  uint32_t oif, iif, prefsrc, table;
};
route_report route_get(int fd, uint32_t seq, uint32_t dst, uint32_t flags = 0, uint32_t iif = 0, uint32_t src = 0) {
  rtmsg m = {2, 32, (uint8_t)(src ? 32 : 0), 0, 0, 0, 0, 0, flags};
  request r(RTM_GETROUTE, NLM_F_ACK, seq, &m, sizeof(m));
  r.attr(1, &dst, 4);
  if (src) r.attr(2, &src, 4);
  if (iif) r.attr(3, &iif, 4);
  send(fd, r);
  route_report rep = {};
  rep.err = answer(fd, seq, nullptr, [&](const nlmsghdr *h) {
    if (h->type != 24) return;
    rep.m = *(const rtmsg *)(h + 1);
    rep.oif = u32_of(find_attr(h, sizeof(rtmsg), 4));
    rep.iif = u32_of(find_attr(h, sizeof(rtmsg), 3));
    rep.prefsrc = u32_of(find_attr(h, sizeof(rtmsg), 7));
    rep.table = u32_of(find_attr(h, sizeof(rtmsg), 15));
  });
  return rep;
}

void route_get_reports() {
  int fd = nl::open(true);
  send(fd, address_request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, 1, ip(198, 18, 1, 1)));
  TAP_EXPECT_EQ(answer(fd, 1), 0);
  // An output route to this host: local, through lo, with its source.
  route_report r = route_get(fd, 2, ip(127, 0, 0, 1));
  TAP_EXPECT_EQ(r.err, 0);
  TAP_EXPECT_EQ(r.m.type, 2);
  TAP_EXPECT_EQ(r.oif, 1);
  TAP_EXPECT_EQ(r.prefsrc, ip(127, 0, 0, 1));
  TAP_EXPECT_EQ(r.table, 254);
  TAP_EXPECT_TRUE((r.m.flags & 0x200) && (r.m.flags & 0x80000000u));
  TAP_EXPECT_EQ(r.iif, 0xdeadbeef);
  // An input route from lo to one of its addresses carries the input interface.
  r = route_get(fd, 3, ip(198, 18, 1, 1), 0, 1, ip(198, 18, 1, 2));
  TAP_EXPECT_EQ(r.err, 0);
  TAP_EXPECT_EQ(r.m.type, 2);
  TAP_EXPECT_EQ(r.iif, 1);
  // The table entry itself, with the match flag.
  r = route_get(fd, 4, ip(127, 0, 0, 1), 0x2000);
  TAP_EXPECT_EQ(r.err, 0);
  TAP_EXPECT_EQ(r.m.type, 2);
  TAP_EXPECT_EQ(r.m.dst_len, 32);
  TAP_EXPECT_EQ(r.m.protocol, 2);
  // An unreachable route answers with its type's error, matched or not; no route at all is -101.
  rtmsg unreach = {2, 24, 0, 0, 254, 3, 0, 7, 0};
  request add(24, NLM_F_ACK | NLM_F_CREATE, 5, &unreach, sizeof(unreach));
  uint32_t dst = ip(203, 0, 113, 0);
  add.attr(1, &dst, 4);
  send(fd, add);
  TAP_EXPECT_EQ(answer(fd, 5), 0);
  TAP_EXPECT_EQ(route_get(fd, 6, ip(203, 0, 113, 5), 0x2000).err, -113);
  TAP_EXPECT_EQ(route_get(fd, 7, ip(203, 0, 113, 5)).err, -113);
  TAP_EXPECT_EQ(route_get(fd, 8, ip(8, 8, 8, 8)).err, -101);
  request del(25, NLM_F_ACK, 9, &unreach, sizeof(unreach));
  del.attr(1, &dst, 4);
  send(fd, del);
  TAP_EXPECT_EQ(answer(fd, 9), 0);
  send(fd, address_request(RTM_DELADDR, 0, 10, ip(198, 18, 1, 1)));
  TAP_EXPECT_EQ(answer(fd, 10), 0);
  sys::close(fd);
}

// The priority of lo's prefix route 198.18.2.0/24 in the local table (0 none, -1 no such route).
long prefix_priority(int fd, uint32_t seq) {
  rtmsg m = {2, 0, 0, 0, 255, 0, 0, 0, 0};
  request r(RTM_GETROUTE, NLM_F_DUMP, seq, &m, sizeof(m));
  send(fd, r);
  long prio = -1;
  answer(fd, seq, nullptr, [&](const nlmsghdr *h) {
    const rtmsg *rm = (const rtmsg *)(h + 1);
    if (rm->dst_len == 24 && u32_of(find_attr(h, sizeof(rtmsg), 1)) == ip(198, 18, 2, 0)) {
      const nlattr *a = find_attr(h, sizeof(rtmsg), 6);
      prio = a ? (long)u32_of(a) : 0;
    }
  });
  return prio;
}

// Replacing an address with another route priority moves its prefix route to that metric.
void replace_priority() {
  int fd = nl::open(true);
  send(fd, address_request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, 40, ip(198, 18, 2, 1)));
  TAP_EXPECT_EQ(answer(fd, 40), 0);
  TAP_EXPECT_EQ(prefix_priority(fd, 41), 0);
  request r = address_request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, 42, ip(198, 18, 2, 1));
  uint32_t prio = 50;
  r.attr(9, &prio, 4);
  send(fd, r);
  TAP_EXPECT_EQ(answer(fd, 42), 0);
  TAP_EXPECT_EQ(prefix_priority(fd, 43), 50);
  send(fd, address_request(RTM_DELADDR, 0, 44, ip(198, 18, 2, 1)));
  TAP_EXPECT_EQ(answer(fd, 44), 0);
  TAP_EXPECT_EQ(prefix_priority(fd, 45), -1);
  sys::close(fd);
}

// A route request of type rtype for 198.51.<third>.0/24 in the main table, metric 10.
request route_request(uint16_t type, uint16_t flags, uint32_t seq, uint8_t third, uint8_t rtype) {
  rtmsg m = {2, 24, 0, 0, 254, 3, 0, rtype, 0};
  request r(type, (uint16_t)(NLM_F_ACK | flags), seq, &m, sizeof(m));
  uint32_t dst = ip(198, 51, third, 0), metric = 10;
  r.attr(1, &dst, 4);
  r.attr(6, &metric, 4);
  return r;
}

// The route notices of the IPv4 route group (7) carry the flags of what
// each request did: a new key (exclusive and create), a route beside equal
// ones (create, with append when appended), a replacement (replace); a
// replacement by the route already there changes nothing and sends none.
void route_notice_flags() {
  enum : uint16_t { RTM_NEWROUTE = 24, RTM_DELROUTE = 25, NLM_F_APPEND = 0x800 };
  enum : uint8_t { UNREACHABLE = 7, PROHIBIT = 8, BLACKHOLE = 6 };
  int listener = nl::open(false, 1u << (7 - 1));
  int fd = nl::open(true);
  TAP_EXPECT_GE(listener, 0);
  TAP_EXPECT_GE(fd, 0);
  const struct {
    uint16_t flags;
    uint8_t third, rtype;
    int result;
    uint16_t notice;  // the notice's flags, 0: none
  } steps[] = {
      {NLM_F_CREATE | NLM_F_EXCL, 100, UNREACHABLE, 0, NLM_F_CREATE | NLM_F_EXCL},
      {NLM_F_CREATE | NLM_F_APPEND, 100, PROHIBIT, 0, NLM_F_CREATE | NLM_F_APPEND},
      {NLM_F_CREATE, 100, BLACKHOLE, 0, NLM_F_CREATE},
      {NLM_F_CREATE | NLM_F_EXCL, 100, UNREACHABLE, -17, 0},
      {NLM_F_CREATE, 101, UNREACHABLE, 0, NLM_F_CREATE | NLM_F_EXCL},
      {NLM_F_CREATE | NLM_F_REPLACE, 101, PROHIBIT, 0, NLM_F_REPLACE},
      {NLM_F_CREATE | NLM_F_REPLACE, 101, PROHIBIT, 0, 0},
  };
  uint16_t want[8];
  int wanted = 0;
  uint32_t seq = 60;
  for (auto &st : steps) {
    send(fd, route_request(RTM_NEWROUTE, st.flags, ++seq, st.third, st.rtype));
    TAP_EXPECT_EQ(answer(fd, seq), st.result);
    if (st.notice) want[wanted++] = st.notice;
  }
  // The notices about these prefixes, in order.
  int got = 0;
  while (readable(listener)) {
    long n = sys::call6(NR_RECVFROM, listener, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
    for (uint32_t off = 0; n > 0 && off + sizeof(nlmsghdr) <= (uint32_t)n;) {
      const nlmsghdr *h = (const nlmsghdr *)(buf + off);
      if (h->len < sizeof(nlmsghdr)) break;
      uint32_t dst = u32_of(find_attr(h, sizeof(rtmsg), 1));
      if (h->type == RTM_NEWROUTE && (dst == ip(198, 51, 100, 0) || dst == ip(198, 51, 101, 0))) {
        if (got < wanted) TAP_EXPECT_EQ(h->flags, want[got]);
        got++;
      }
      off += align4(h->len);
    }
  }
  TAP_EXPECT_EQ(got, wanted);
  const struct {
    uint8_t third, rtype;
  } routes[] = {{100, UNREACHABLE}, {100, PROHIBIT}, {100, BLACKHOLE}, {101, PROHIBIT}};
  for (auto &r : routes) {
    send(fd, route_request(RTM_DELROUTE, 0, ++seq, r.third, r.rtype));
    TAP_EXPECT_EQ(answer(fd, seq), 0);
  }
  sys::close(fd);
  sys::close(listener);
}

// A file read in pieces of `piece` bytes into buf: its length.
long read_file(const char *path, char *buf, long cap, long piece) {
  int f = (int)sys::open(path, 0);
  if (f < 0) return f;
  long total = 0;
  for (long n; total + piece <= cap && (n = sys::read(f, buf + total, (size_t)piece)) > 0;) total += n;
  sys::close(f);
  return total;
}

bool same_bytes(const char *a, const char *b, long n) {
  for (long i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

// /proc/net/route and /proc/net/fib_trie read in pieces smaller than their
// lines read the same as in one piece: in "route" the header, then every
// route of the main table once, whole 128-byte lines; in "fib_trie" a leaf
// line for each route's key.
void proc_files_in_small_reads() {
  enum : uint16_t { RTM_NEWROUTE = 24, RTM_DELROUTE = 25 };
  enum : uint8_t { UNREACHABLE = 7 };
  constexpr int ROUTES = 200;
  int fd = nl::open(true);
  TAP_EXPECT_GE(fd, 0);
  uint32_t seq = 500;
  for (int i = 0; i < ROUTES; i++) {
    send(fd, route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, ++seq, (uint8_t)i, UNREACHABLE));
    TAP_EXPECT_EQ(answer(fd, seq), 0);
  }
  static char whole[131072], pieces[131072];
  const char *const files[] = {"/proc/net/route", "/proc/net/fib_trie"};
  for (const char *file : files) {
    long n = read_file(file, whole, sizeof(whole), 65536);
    TAP_EXPECT_GT(n, 0);
    TAP_EXPECT_EQ(read_file(file, pieces, sizeof(pieces), 61), n);
    if (!TAP_EXPECT_TRUE(n > 0 && same_bytes(whole, pieces, n))) sys::print(file), sys::print(" differs\n");
  }
  // route: each destination 198.51.i.0 prints as the native integer 00ii33C6.
  static const char hex[] = "0123456789ABCDEF";
  long total = read_file(files[0], whole, sizeof(whole), 65536);
  TAP_EXPECT_EQ(total % 128, 0);
  TAP_EXPECT_TRUE(total >= 128 && whole[0] == 'I' && whole[1] == 'f' && whole[4] == 'e' && whole[127] == '\n');
  int each_once = 0;
  for (int i = 0; i < ROUTES; i++) {
    const char want[9] = {'0', '0', hex[i >> 4], hex[i & 15], '3', '3', 'C', '6', 0};
    int seen = 0;
    for (long line = 0; line + 128 <= total; line += 128) {
      const char *d = whole + line;
      while (*d != '\t' && d < whole + line + 127) d++;
      int k = 0;
      while (k < 8 && d[1 + k] == want[k]) k++;
      if (k == 8 && d[9] == '\t') seen++;
    }
    if (seen == 1) each_once++;
  }
  TAP_EXPECT_EQ(each_once, ROUTES);
  // fib_trie: "|-- 198.51.i.0" as often for every route (once for each table listing the trie).
  total = read_file(files[1], whole, sizeof(whole), 65536);
  int first = -1, alike = 0;
  for (int i = 0; i < ROUTES; i++) {
    char want[24] = "|-- 198.51.";
    int w = 11;
    if (i >= 100) want[w++] = (char)('0' + i / 100);
    if (i >= 10) want[w++] = (char)('0' + i / 10 % 10);
    want[w++] = (char)('0' + i % 10);
    want[w++] = '.';
    want[w++] = '0';
    want[w++] = '\n';
    int seen = 0;
    for (long at = 0; at + w <= total; at++)
      if (whole[at] == '|' && same_bytes(whole + at, want, w)) seen++;
    if (first < 0) first = seen;
    if (seen >= 1 && seen == first) alike++;
  }
  TAP_EXPECT_EQ(alike, ROUTES);
  for (int i = 0; i < ROUTES; i++) {
    send(fd, route_request(RTM_DELROUTE, 0, ++seq, (uint8_t)i, UNREACHABLE));
    TAP_EXPECT_EQ(answer(fd, seq), 0);
  }
  sys::close(fd);
}

const tap::test_case cases[] = {
    {"strict_dump_texts", strict_dump_texts},
    {"replace_lifetimes", replace_lifetimes},
    {"netconf_notices_and_default", netconf_notices_and_default},
    {"local_table_dump", local_table_dump},
    {"route_get_reports", route_get_reports},
    {"replace_priority", replace_priority},
    {"route_notice_flags", route_notice_flags},
    {"proc_files_in_small_reads", proc_files_in_small_reads},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::print("proc mount failed\n");
  lo_up();
  tap::run("ipv4_netlink", cases, sizeof(cases) / sizeof(cases[0]));
}
