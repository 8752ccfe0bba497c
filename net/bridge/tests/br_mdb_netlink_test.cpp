// The multicast database over routing netlink: a table of refused adds
// with their error texts; a permanent add, its group-26 notice, the dump
// and the delete; a VLAN-less add and delete fanning out over the port's
// VLANs; a dump spread over several messages that neither repeats nor
// loses entries; the strict dump checks; router-port notices, and the
// router port alone in the dump of a bridge with snooping off.
#include "br_fixture.h"
#include "net/addrconf.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/socket.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

using br_test::rig;

// Notices carry the new or delete type, while the parts of a dump carry the get type, which is how
// the reading loops pick them out.
constexpr u16 NEWMDB = 84, DELMDB = 85, GETMDB = 86;
// The group mask of a netlink address has group n at bit n - 1.
constexpr u32 MDB_GROUP_BIT = 1u << 25;  // group 26

// This is the wire layout of an entry, sent as raw attribute data and copied straight out of
// replies, so the order and size of the fields must not change. An IPv4 group takes the first four
// bytes of addr, an IPv6 group all 16.
struct entry_rec {
  u32 ifindex;
  u8 state, flags;
  u16 vid;
  u8 addr[16];
  u16 proto;  // network order
  u16 pad;
};
static_assert(sizeof(entry_rec) == 28);

// Opens a routing netlink socket bound to a fixed port id, which must not be in use by another
// open socket. The caller releases it; on failure the result is null and nothing is left open.
struct socket *client(u32 port, u32 groups) {
  struct socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) return nullptr;
  struct sockaddr_netlink a = {AF_NETLINK, 0, port, groups};
  if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a))) {
    sock_release(s);
    return nullptr;
  }
  int one = 1;
  struct sockopt_value v = {};
  v.kernel = &one;
  v.is_kernel = true;
  // Extended acks bring the error texts that the cases compare. Capped acks leave out the payload
  // of the refused request, which gives wait_ack a fixed place to look for attributes.
  s->ops->setsockopt(s, SOL_NETLINK, NETLINK_EXT_ACK, v, sizeof(one));
  s->ops->setsockopt(s, SOL_NETLINK, NETLINK_CAP_ACK, v, sizeof(one));
  return s;
}

void set_strict(struct socket *s) {
  int one = 1;
  struct sockopt_value v = {};
  v.kernel = &one;
  v.is_kernel = true;
  s->ops->setsockopt(s, SOL_NETLINK, NETLINK_GET_STRICT_CHK, v, sizeof(one));
}

// Does not block: an empty queue gives a negative result, which ends the reading loops. The cases
// therefore count on replies and notices being queued by the time the triggering call returns.
int recv_one(struct socket *s, void *buf, size_t len) {
  struct sockaddr_storage name = {};
  struct sock_msg msg = {};
  msg.name = &name;
  struct kvec v = {buf, len};
  return kernel_recvmsg(s, &msg, &v, 1, len, MSG_DONTWAIT);
}

// Builds one message in place: the constructor writes the headers, attr appends, send fills in the
// final length. The buffer size is not checked; the longest request in these cases, an entry with
// a 16-byte source, takes 16 + 8 + 32 + 4 + 20 = 80 bytes.
struct request {
  u8 buf[256] __aligned(4);
  u32 len;
  request(u16 type, u16 flags, u32 ifindex, u32 hdrlen = 8) : buf{}, len(nlmsg_total_size(hdrlen)) {
    auto *nlh = (struct nlmsg_header *)buf;
    nlh->type = type;
    nlh->flags = (u16)(NLM_F_REQUEST | flags);
    // The sequence number is the same in each request, and replies are not matched by it. A reply
    // left unread would be taken for the answer to the next request.
    nlh->seq = 7;
    u8 *h = (u8 *)nlmsg_data(nlh);
    h[0] = 7;  // the bridge family
    // With the 4-byte header of the strict checks the index would fall outside the message, so it
    // is left out.
    if (hdrlen >= 8) memcpy(h + 4, &ifindex, 4);
  }
  // The attribute's own length is unpadded while the message grows by the padded size: 3 bytes of
  // data give a length of 7 and move len by 8. With n of 0 the result is a bare header that the
  // caller can turn into a nest.
  struct nlattr *attr(u16 type, const void *data, int n) {
    auto *a = (struct nlattr *)(buf + len);
    a->type = type;
    a->len = (u16)nla_attr_size(n);
    if (n) memcpy(a + 1, data, (size_t)n);
    len += (u32)nla_total_size(n);
    return a;
  }
  int send(struct socket *s) {
    ((struct nlmsg_header *)buf)->len = len;
    // Port 0 addresses the kernel.
    struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
    struct sock_msg msg = {};
    msg.name = &a;
    msg.namelen = sizeof(a);
    struct kvec v = {buf, len};
    return kernel_sendmsg(s, &msg, &v, 1, len);
  }
};

struct ack {
  int error;
  char text[96];
};
// Reads until an ack or the end of a dump arrives and skips messages of other types. An error of
// -1000 means that the queue ran empty first. It looks at the first message of each datagram,
// which is enough for single requests and refused dumps.
ack wait_ack(struct socket *s) {
  static u8 in[8192] __aligned(4);
  ack r = {-1000, {}};
  int n;
  const struct nlmsg_header *nlh = (const struct nlmsg_header *)in;
  do n = recv_one(s, in, sizeof(in)); while (n > 0 && nlh->type != NLMSG_ERROR && nlh->type != NLMSG_DONE);
  if (n <= 0) return r;
  // Both kinds of message start their payload with the error number, 0 for success.
  r.error = *(const int *)nlmsg_data(nlh);
  // Attributes follow the fixed part. An ack has 16 bytes of header, 4 of error and the 16-byte
  // header of the request, 36 in all; a dump's end has 16 + 4 = 20.
  int at = nlh->type == NLMSG_ERROR ? 36 : 20;
  if (n > at) {
    struct nlattr *tb[NLMSGERR_ATTR_COOKIE + 1];
    if (!__nla_parse(tb, NLMSGERR_ATTR_COOKIE, (struct nlattr *)(in + at), n - at, nullptr, 0, nullptr) &&
        tb[NLMSGERR_ATTR_MSG])
      strscpy(r.text, (char *)nla_data(tb[NLMSGERR_ATTR_MSG]), sizeof(r.text));
  }
  return r;
}

// The default state 1 makes a permanent entry and the default VLAN 0 names no VLAN. Host entries
// have to pass state 0.
entry_rec v4_entry(u32 ifindex, u8 a, u8 b, u8 c, u8 d, u8 state = 1, u16 vid = 0) {
  entry_rec e = {};
  e.ifindex = ifindex;
  e.state = state;
  e.vid = vid;
  e.addr[0] = a, e.addr[1] = b, e.addr[2] = c, e.addr[3] = d;
  // This is 0x0800, the IPv4 protocol number, with its bytes in network order as a little-endian
  // machine reads them.
  e.proto = 0x0008;
  return e;
}

// Sends one add or delete and returns its ack. With a source, the options attribute 2 is added as
// a nest around the source in attribute 1; nested_flag set to false leaves the nest unmarked, to
// provoke the parser's refusal.
ack mdb_request(struct socket *s, u16 type, u32 br_ifindex, const entry_rec &e, const void *src = nullptr,
                int srclen = 0, bool nested_flag = true) {
  request r(type, NLM_F_ACK, br_ifindex);
  r.attr(1, &e, sizeof(e));
  if (src) {
    struct nlattr *opts = r.attr((u16)(2 | (nested_flag ? NLA_F_NESTED : 0)), nullptr, 0);
    r.attr(1, src, srclen);
    // The nest's length is known only after its content is in: a 4-byte source gives 4 + 8 = 12.
    opts->len = (u16)((r.buf + r.len) - (u8 *)opts);
  }
  // A failed send gives -1001, which can be told from the -1000 of a missing answer.
  if (r.send(s) < 0) return {-1001, {}};
  return wait_ack(s);
}

// Looks in the bridge's table directly, so a case can check the state behind an ack. The source
// stays zero, which finds the any-source entry, and the VLAN must match exactly.
struct mdb_group *find4(struct rig *r, u8 a, u8 b, u8 c, u8 d, u16 vid = 0) {
  struct mcast_key k = {};
  k.group[0] = a, k.group[1] = b, k.group[2] = c, k.group[3] = d;
  k.proto = 0x0008;
  k.vid = vid;
  return mdb_group_find(r->br, &k);
}

bool make(struct rig *r, const char *name, unsigned int n) {
  if (!br_test::rig_make(r, name, n, false)) return false;
  // No IPv6 on the bridge device either: its own reports (for its solicited-node group and the
  // snoopers' group, sent some ticks after it comes up) would host-join groups, each with a
  // notice, in the middle of a case and between the parts of a dump.
  if (struct inet6_device *idev = __in6_dev_get(r->br_dev)) idev->cnf.disable_ipv6 = 1;
  rtnl_lock();
  // The bridge has to be up before the first add, since adds to a bridge that is not running are
  // refused. IPv6 is switched off before this, as coming up is what would start its reports.
  dev_open(r->br_dev, nullptr);
  rtnl_unlock();
  return true;
}

void t_refused_adds(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brn1", 2));
  struct socket *s = client(9101, 0);
  KT_ASSERT_TRUE(t, s != nullptr);
  u32 br = (u32)r.br_dev->ifindex, p0 = (u32)r.port_dev[0]->ifindex, other = (u32)r.port_dev[1]->ifindex;
  // This accepted add is also the ground for the "port joined twice" row of the table.
  KT_EXPECT_EQ(t, mdb_request(s, NEWMDB, br, v4_entry(p0, 239, 1, 1, 1)).error, 0);
  entry_rec v6 = {};
  v6.ifindex = p0;
  v6.state = 1;
  v6.proto = 0xdd86;
  const u8 all_nodes[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  entry_rec bad_proto = v4_entry(p0, 239, 3, 3, 3);
  // On the wire this is 0x0806, neither IPv4 nor IPv6.
  bad_proto.proto = 0x0608;
  entry_rec ll = v6;
  memcpy(ll.addr, all_nodes, 16);
  const u8 src4[4] = {10, 0, 0, 1}, msrc4[4] = {225, 0, 0, 1}, src3[3] = {10, 0, 0};
  u8 src16[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  u8 msrc16[16] = {0xff, 0x0e};
  // A valid IPv6 multicast group, ff0e::9, so that the rows using it fail on their source and not
  // on the group.
  entry_rec v6m = v6;
  v6m.addr[0] = 0xff, v6m.addr[1] = 0x0e, v6m.addr[15] = 9;
  // Each row spoils one thing in an otherwise acceptable request. Texts without the "bridge:"
  // prefix come from the general attribute parser: a source of 3 bytes stops there with -ERANGE,
  // while 16 bytes for an IPv4 group pass it and are refused by the bridge's own check.
  struct refusal {
    const char *what;
    u32 bridge;
    entry_rec e;
    const void *src;
    int srclen;
    bool nested;
    int error;
    const char *text;
  } cases[] = {
      {"no bridge index", 0, v4_entry(p0, 239, 2, 2, 2), nullptr, 0, true, -EINVAL, "bridge: Invalid bridge ifindex"},
      {"no such bridge", 0x7ffffff0, v4_entry(p0, 239, 2, 2, 2), nullptr, 0, true, -ENODEV,
       "bridge: Bridge device doesn't exist"},
      {"not a bridge", p0, v4_entry(p0, 239, 2, 2, 2), nullptr, 0, true, -EOPNOTSUPP, "bridge: Device is not a bridge"},
      {"zero entry index", br, v4_entry(0, 239, 2, 2, 2), nullptr, 0, true, -EINVAL,
       "bridge: Zero entry ifindex is not allowed"},
      {"unicast group", br, v4_entry(p0, 10, 0, 0, 1), nullptr, 0, true, -EINVAL,
       "bridge: IPv4 entry group address is not multicast"},
      {"local multicast", br, v4_entry(p0, 224, 0, 0, 251), nullptr, 0, true, -EINVAL,
       "bridge: IPv4 entry group address is local multicast"},
      {"all nodes", br, ll, nullptr, 0, true, -EINVAL, "bridge: IPv6 entry group address is link-local all nodes"},
      {"protocol", br, bad_proto, nullptr, 0, true, -EINVAL, "bridge: Unknown entry protocol"},
      {"state 2", br, v4_entry(p0, 239, 2, 2, 2, 2), nullptr, 0, true, -EINVAL, "bridge: Unknown entry state"},
      {"VLAN 4095", br, v4_entry(p0, 239, 2, 2, 2, 1, 4095), nullptr, 0, true, -EINVAL,
       "bridge: Invalid entry VLAN id"},
      {"options not nested", br, v4_entry(p0, 239, 2, 2, 2), src4, 4, false, -EINVAL, "NLA_F_NESTED is missing"},
      {"source too short", br, v4_entry(p0, 239, 2, 2, 2), src3, 3, true, -ERANGE,
       "binary attribute size out of range"},
      {"IPv4 source of 16 bytes", br, v4_entry(p0, 239, 2, 2, 2), src16, 16, true, -EINVAL,
       "bridge: IPv4 invalid source address length"},
      {"IPv4 multicast source", br, v4_entry(p0, 239, 2, 2, 2), msrc4, 4, true, -EINVAL,
       "bridge: IPv4 multicast source address is not allowed"},
      {"IPv6 source of 4 bytes", br, v6m, src4, 4, true, -EINVAL, "bridge: IPv6 invalid source address length"},
      {"IPv6 multicast source", br, v6m, msrc16, 16, true, -EINVAL,
       "bridge: IPv6 multicast source address is not allowed"},
      {"port joined twice", br, v4_entry(p0, 239, 1, 1, 1), nullptr, 0, true, -EEXIST,
       "bridge: Group is already joined by port"},
      {"host entry with flags", br, v4_entry(br, 239, 4, 4, 4, 1), nullptr, 0, true, -EINVAL,
       "bridge: Flags are not allowed for host groups"},
      {"host entry with source", br, v4_entry(br, 239, 4, 4, 4, 0), src4, 4, true, -EINVAL,
       "bridge: Groups with sources cannot be manually host joined"},
      {"no such port", br, v4_entry(0x7ffffff0, 239, 4, 4, 4), nullptr, 0, true, -ENODEV,
       "bridge: Port net device doesn't exist"},
  };
  for (const auto &c : cases) {
    ack a = mdb_request(s, NEWMDB, c.bridge, c.e, c.src, c.srclen, c.nested);
    // The row's name is printed with a failure, because the line of the check is the same for the
    // whole table.
    if (!KT_EXPECT_EQ(t, a.error, c.error)) KT_FAIL(t, "case: %s", c.what);
    if (c.text && !KT_EXPECT_STREQ(t, a.text, c.text)) KT_FAIL(t, "case: %s", c.what);
  }
  // A unicast IPv6 group is taken; the host joins once.
  entry_rec uni = v6;
  const u8 doc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  memcpy(uni.addr, doc, 16);
  KT_EXPECT_EQ(t, mdb_request(s, NEWMDB, br, uni).error, 0);
  // An entry whose interface is the bridge itself joins the host instead of a port.
  KT_EXPECT_EQ(t, mdb_request(s, NEWMDB, br, v4_entry(br, 239, 4, 4, 4, 0)).error, 0);
  ack again = mdb_request(s, NEWMDB, br, v4_entry(br, 239, 4, 4, 4, 0));
  KT_EXPECT_EQ(t, again.error, -EEXIST);
  KT_EXPECT_STREQ(t, again.text, "bridge: Group is already joined by host");
  // A port of another bridge.
  struct rig r2;
  // A second bridge supplies a port that exists and is in use, but not by the bridge named in the
  // request.
  KT_ASSERT_TRUE(t, make(&r2, "brn1b", 1));
  ack foreign = mdb_request(s, NEWMDB, br, v4_entry((u32)r2.port_dev[0]->ifindex, 239, 5, 5, 5));
  KT_EXPECT_EQ(t, foreign.error, -EINVAL);
  KT_EXPECT_STREQ(t, foreign.text, "bridge: Port belongs to a different bridge device");
  br_test::rig_destroy(&r2);
  // Snooping off, then the bridge down.
  rtnl_lock();
  mcast_set_snooping(r.br, 0);
  rtnl_unlock();
  // The second port has joined nothing and the group is new, so the switched-off snooping is the
  // one reason left to refuse.
  ack off = mdb_request(s, NEWMDB, br, v4_entry(other, 239, 6, 6, 6));
  KT_EXPECT_EQ(t, off.error, -EINVAL);
  KT_EXPECT_STREQ(t, off.text, "bridge: Bridge's multicast processing is disabled");
  rtnl_lock();
  // Snooping is still off at this point, yet the text changes to "not running": the check for a
  // running bridge comes first.
  dev_close(r.br_dev);
  rtnl_unlock();
  ack down = mdb_request(s, NEWMDB, br, v4_entry(other, 239, 6, 6, 6));
  KT_EXPECT_EQ(t, down.error, -EINVAL);
  KT_EXPECT_STREQ(t, down.text, "bridge: Bridge device is not running");
  sock_release(s);
  br_test::rig_destroy(&r);
}

// The first info record of a group notice or dump message, and its attributes.
struct info_seen {
  int type;
  u32 header_ifindex;
  u8 header_family;
  entry_rec rec;
  int origin;  // -1: none
  bool timer;
};

// Goes down from the message through the list in attribute 1 and its first entry to the first info
// attribute. It returns false if a level is missing, and then parts of the output may be unset.
bool parse_group_message(const u8 *m, int n, info_seen *out) {
  const struct nlmsg_header *nlh = (const struct nlmsg_header *)m;
  // 24 bytes are the netlink header and the 8-byte family header. A negative result of recv_one
  // also ends here, so callers may pass it on unchecked.
  if (n < 24) return false;
  out->type = nlh->type;
  out->header_family = ((const u8 *)nlmsg_data(nlh))[0];
  memcpy(&out->header_ifindex, (const u8 *)nlmsg_data(nlh) + 4, 4);
  struct nlattr *list = nla_find(nlmsg_attrdata(nlh, 8), nlmsg_attrlen(nlh, 8), 1);
  if (!list) return false;
  struct nlattr *entry = nla_find_nested(list, 1);
  if (!entry) return false;
  struct nlattr *info = nla_find_nested(entry, 1);
  if (!info || nla_len(info) < 28) return false;
  memcpy(&out->rec, nla_data(info), 28);
  // The info attribute begins with the plain 28-byte record and goes on with ordinary attributes.
  // 28 is a multiple of 4, so they start right behind it without padding.
  struct nlattr *rest = (struct nlattr *)((u8 *)nla_data(info) + 28);
  int restlen = nla_len(info) - 28;
  struct nlattr *o = nla_find(rest, restlen, 5);
  out->origin = o ? nla_get_u8(o) : -1;
  out->timer = nla_find(rest, restlen, 1) != nullptr;
  return true;
}

void t_add_notice_dump_delete(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brn2", 2));
  // Separate sockets keep notices out of the stream of acks. The listener is bound before the
  // first add, or that add's notice would be missed.
  struct socket *s = client(9102, 0), *listener = client(9103, MDB_GROUP_BIT);
  KT_ASSERT_TRUE(t, s && listener);
  u32 br = (u32)r.br_dev->ifindex, p0 = (u32)r.port_dev[0]->ifindex;
  KT_ASSERT_EQ(t, mdb_request(s, NEWMDB, br, v4_entry(p0, 239, 1, 1, 1)).error, 0);
  struct mdb_group *g = find4(&r, 239, 1, 1, 1);
  KT_ASSERT_TRUE(t, g && g->ports);
  // The member is checked in the table first, then in the notice and in the dump, so a fault can
  // be placed in the storing or in the reporting.
  KT_EXPECT_EQ(t, g->ports->flags & PG_PERMANENT, PG_PERMANENT);
  KT_EXPECT_EQ(t, g->ports->origin, MDB_ORIGIN_STATIC);
  KT_EXPECT_EQ(t, g->ports->filter_mode, (u8)MCAST_EXCLUDE);

  static u8 in[8192] __aligned(4);
  info_seen seen;
  int n = recv_one(listener, in, sizeof(in));
  KT_ASSERT_TRUE(t, parse_group_message(in, n, &seen));
  KT_EXPECT_EQ(t, seen.type, NEWMDB);
  KT_EXPECT_EQ(t, seen.header_family, 7);
  KT_EXPECT_EQ(t, seen.header_ifindex, br);
  KT_EXPECT_EQ(t, seen.rec.ifindex, p0);
  KT_EXPECT_EQ(t, seen.rec.state, 1);
  KT_EXPECT_EQ(t, seen.rec.addr[0], 239);
  KT_EXPECT_EQ(t, seen.rec.proto, 0x0008);
  KT_EXPECT_EQ(t, seen.origin, 4);
  KT_EXPECT_TRUE(t, seen.timer);

  // A dump of the namespace's bridges holds it under this bridge.
  request d(GETMDB, NLM_F_DUMP, 0);
  KT_ASSERT_GE(t, d.send(s), 0);
  bool found = false;
  for (;;) {
    n = recv_one(s, in, sizeof(in));
    if (n <= 0) break;
    const struct nlmsg_header *nlh = (const struct nlmsg_header *)in;
    bool done = false;
    // One datagram can hold several messages, and the end marker may share it with the last part,
    // so the whole datagram is walked before the loop stops.
    for (int left = n; nlmsg_ok(nlh, left); nlh = nlmsg_next(nlh, &left)) {
      if (nlh->type == NLMSG_DONE) done = true;
      info_seen ds;
      // Other bridges in the namespace may appear in the dump and are passed over. Looking at the
      // first entry is enough, as this bridge has a single group with a single member.
      if (nlh->type == GETMDB && parse_group_message((const u8 *)nlh, (int)nlh->len, &ds) &&
          ds.header_ifindex == br && ds.rec.ifindex == p0) {
        found = true;
        // The dump's header has family 0, unlike the 7 in the notice.
        KT_EXPECT_EQ(t, ds.header_family, 0);
        KT_EXPECT_EQ(t, nlh->flags & NLM_F_MULTI, NLM_F_MULTI);
      }
    }
    if (done) break;
  }
  KT_EXPECT_TRUE(t, found);

  // The delete takes the member away and says so; a second finds nothing.
  KT_EXPECT_EQ(t, mdb_request(s, DELMDB, br, v4_entry(p0, 239, 1, 1, 1)).error, 0);
  n = recv_one(listener, in, sizeof(in));
  KT_ASSERT_TRUE(t, parse_group_message(in, n, &seen));
  KT_EXPECT_EQ(t, seen.type, DELMDB);
  KT_EXPECT_EQ(t, seen.rec.ifindex, p0);
  g = find4(&r, 239, 1, 1, 1);
  // The group may outlive its last member for a while, so a missing group and one without ports
  // both pass.
  KT_EXPECT_TRUE(t, !g || !g->ports);
  KT_EXPECT_EQ(t, mdb_request(s, DELMDB, br, v4_entry(p0, 239, 1, 1, 1)).error, -EINVAL);

  // A host entry: state 0 in the notice, a running group timer.
  KT_EXPECT_EQ(t, mdb_request(s, NEWMDB, br, v4_entry(br, 239, 7, 7, 7, 0)).error, 0);
  g = find4(&r, 239, 7, 7, 7);
  KT_ASSERT_TRUE(t, g != nullptr);
  KT_EXPECT_TRUE(t, g->host_joined);
  KT_EXPECT_TRUE(t, timer_pending(&g->timer));
  // The next notice in the queue is the one for the host entry, which shows that the refused
  // second delete sent none.
  n = recv_one(listener, in, sizeof(in));
  KT_ASSERT_TRUE(t, parse_group_message(in, n, &seen));
  KT_EXPECT_EQ(t, seen.rec.ifindex, br);
  KT_EXPECT_EQ(t, seen.rec.state, 0);
  // The host entry's record has no origin attribute, while the port's notice above gave 4.
  KT_EXPECT_EQ(t, seen.origin, -1);
  KT_EXPECT_EQ(t, mdb_request(s, DELMDB, br, v4_entry(br, 239, 7, 7, 7, 0)).error, 0);
  KT_EXPECT_FALSE(t, g->host_joined);
  sock_release(listener);
  sock_release(s);
  br_test::rig_destroy(&r);
}

void t_vlan_fanout(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brn3", 1));
  struct socket *s = client(9104, 0);
  KT_ASSERT_TRUE(t, s != nullptr);
  struct br_port *p = br_test::rig_port(&r, 0);
  bool changed;
  rtnl_lock();
  // Once filtering is on, the port is also a member of VLAN 1 without being added to it, which is
  // why 1 stands in the list of VLANs below.
  KT_EXPECT_EQ(t, vlan_set_filtering(r.br, 1), 0);
  KT_EXPECT_EQ(t, vlan_port_add(p, 10, 0, &changed), 0);
  KT_EXPECT_EQ(t, vlan_port_add(p, 20, 0, &changed), 0);
  rtnl_unlock();
  u32 br = (u32)r.br_dev->ifindex, p0 = (u32)r.port_dev[0]->ifindex;
  KT_EXPECT_EQ(t, mdb_request(s, NEWMDB, br, v4_entry(p0, 239, 1, 1, 1)).error, 0);
  const u16 vids[] = {1, 10, 20};
  for (u16 vid : vids) {
    struct mdb_group *g = find4(&r, 239, 1, 1, 1, vid);
    if (!KT_EXPECT_TRUE(t, g && g->ports && g->ports->key.port == p)) KT_FAIL(t, "VLAN %u", vid);
  }
  // The request without a VLAN is spread over the three VLANs and leaves no entry of its own under
  // VLAN 0.
  KT_EXPECT_TRUE(t, find4(&r, 239, 1, 1, 1, 0) == nullptr);
  // One entry gone beforehand: the delete still reports the last one's result.
  KT_EXPECT_EQ(t, mdb_request(s, DELMDB, br, v4_entry(p0, 239, 1, 1, 1, 1, 10)).error, 0);
  // VLAN 1 is deleted, VLAN 10 has nothing left and VLAN 20 is deleted, so the result is 0 in
  // spite of the miss in the middle.
  KT_EXPECT_EQ(t, mdb_request(s, DELMDB, br, v4_entry(p0, 239, 1, 1, 1)).error, 0);
  for (u16 vid : vids) {
    struct mdb_group *g = find4(&r, 239, 1, 1, 1, vid);
    if (!KT_EXPECT_TRUE(t, !g || !g->ports)) KT_FAIL(t, "VLAN %u", vid);
  }
  // Now the last VLAN has no entry either, and the same request fails.
  KT_EXPECT_EQ(t, mdb_request(s, DELMDB, br, v4_entry(p0, 239, 1, 1, 1)).error, -EINVAL);
  sock_release(s);
  br_test::rig_destroy(&r);
}

// 360 members: the dump spreads them over several messages, each pair once.
void t_dump_resumes(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brn4", 3));
  struct socket *s = client(9105, 0);
  KT_ASSERT_TRUE(t, s != nullptr);
  u32 br = (u32)r.br_dev->ifindex;
  constexpr unsigned int NGROUPS = 120;
  // Group i gets the address 239.9.(i / 200).(i % 200 + 1), so i = 119 becomes 239.9.0.120. The
  // last byte is never 0.
  for (unsigned int i = 0; i < NGROUPS; i++)
    for (unsigned int j = 0; j < 3; j++)
      KT_ASSERT_EQ(t, mdb_request(s, NEWMDB, br, v4_entry((u32)r.port_dev[j]->ifindex, 239, 9, (u8)(i / 200),
                                                          (u8)(i % 200 + 1)))
                           .error,
                   0);
  static u8 seen[NGROUPS][3];
  // The table is static to keep it off the stack, so it is cleared by hand before counting.
  memset(seen, 0, sizeof(seen));
  request d(GETMDB, NLM_F_DUMP, 0);
  KT_ASSERT_GE(t, d.send(s), 0);
  static u8 in[32768] __aligned(4);
  unsigned int messages = 0;
  bool done = false;
  // Ends at the dump's end marker or when the queue runs empty; in the second case done stays
  // false and the check after the loop fails.
  while (!done) {
    int n = recv_one(s, in, sizeof(in));
    if (n <= 0) break;
    const struct nlmsg_header *nlh = (const struct nlmsg_header *)in;
    for (int left = n; nlmsg_ok(nlh, left); nlh = nlmsg_next(nlh, &left)) {
      if (nlh->type == NLMSG_DONE) done = true;
      if (nlh->type != GETMDB) continue;
      u32 ifi;
      memcpy(&ifi, (const u8 *)nlmsg_data(nlh) + 4, 4);
      if (ifi != br) continue;
      messages++;
      struct nlattr *list = nla_find(nlmsg_attrdata(nlh, 8), nlmsg_attrlen(nlh, 8), 1);
      if (!list) continue;
      struct nlattr *entry;
      int rem;
      // The outer loop goes over group entries and the inner one over the members of a group. A
      // group may be split between two messages, which does no harm because single pairs are
      // counted.
      for (entry = (struct nlattr *)nla_data(list), rem = nla_len(list); nla_ok(entry, rem);
           entry = nla_next(entry, &rem)) {
        struct nlattr *info;
        int rem2;
        for (info = (struct nlattr *)nla_data(entry), rem2 = nla_len(entry); nla_ok(info, rem2);
             info = nla_next(info, &rem2)) {
          entry_rec e;
          memcpy(&e, nla_data(info), sizeof(e));
          unsigned int gi = (unsigned int)e.addr[2] * 200 + e.addr[3] - 1;
          for (unsigned int j = 0; j < 3; j++)
            if (gi < NGROUPS && e.ifindex == (u32)r.port_dev[j]->ifindex) seen[gi][j]++;
        }
      }
    }
  }
  KT_EXPECT_TRUE(t, done);
  // With a single message the dump would never have had to resume, and the counts would prove
  // nothing about it.
  KT_EXPECT_GT(t, messages, 1u);
  // A count of 0 is an entry lost between two messages, and 2 is one that was repeated; both are
  // wrong.
  unsigned int wrong = 0;
  for (unsigned int i = 0; i < NGROUPS; i++)
    for (unsigned int j = 0; j < 3; j++)
      if (seen[i][j] != 1) wrong++;
  KT_EXPECT_EQ(t, wrong, 0u);
  sock_release(s);
  br_test::rig_destroy(&r);
}

void t_strict_dump_checks(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brn5", 1));
  struct socket *s = client(9106, 0);
  KT_ASSERT_TRUE(t, s != nullptr);
  // Strict checking is a setting of the socket, and no other case here turns it on.
  set_strict(s);
  // One row per check: a header cut to 4 bytes, a header with a device index, and an attribute
  // behind a correct header.
  struct {
    u32 hdrlen;
    u32 ifindex;
    bool trailing;
    const char *text;
  } cases[] = {
      {4, 0, false, "bridge: Invalid header for mdb dump request"},
      {8, (u32)r.br_dev->ifindex, false, "bridge: Filtering by device index is not supported for mdb dump request"},
      {8, 0, true, "Invalid data after header in mdb dump request"},
  };
  for (const auto &c : cases) {
    request d(GETMDB, NLM_F_DUMP, c.ifindex, c.hdrlen);
    if (c.trailing) {
      u32 v = 1;
      d.attr(1, &v, 4);
    }
    KT_ASSERT_GE(t, d.send(s), 0);
    // The refusal may arrive as an error message or in the end marker of the dump; wait_ack reads
    // the number and the text from either.
    ack a = wait_ack(s);
    KT_EXPECT_EQ(t, a.error, -EINVAL);
    KT_EXPECT_STREQ(t, a.text, c.text);
  }
  sock_release(s);
  br_test::rig_destroy(&r);
}

void t_router_notices(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brn6", 1));
  struct socket *listener = client(9107, MDB_GROUP_BIT);
  KT_ASSERT_TRUE(t, listener != nullptr);
  struct br_port *p = br_test::rig_port(&r, 0);
  static u8 in[4096] __aligned(4);
  // The order matters: the delete notice of the second step needs the port to have been made a
  // router port by the first.
  const struct {
    unsigned long mode;
    int type;
  } steps[] = {{MCAST_ROUTER_PERMANENT, NEWMDB}, {MCAST_ROUTER_DISABLED, DELMDB}};
  struct socket *s = client(9108, 0);
  KT_ASSERT_TRUE(t, s != nullptr);
  for (const auto &st : steps) {
    rtnl_lock();
    KT_EXPECT_EQ(t, mcast_set_port_router(p, st.mode), 0);
    rtnl_unlock();
    int n = recv_one(listener, in, sizeof(in));
    KT_ASSERT_GE(t, n, 24);
    const struct nlmsg_header *nlh = (const struct nlmsg_header *)in;
    KT_EXPECT_EQ(t, nlh->type, st.type);
    // Router ports are listed in attribute 2, groups in attribute 1.
    struct nlattr *list = nla_find(nlmsg_attrdata(nlh, 8), nlmsg_attrlen(nlh, 8), 2);
    KT_ASSERT_TRUE(t, list != nullptr);
    struct nlattr *e = nla_find_nested(list, 1);
    // In a notice the router entry is the bare 4-byte index. In the dump below, attributes follow
    // it, so the length there is checked as at least 4.
    KT_ASSERT_TRUE(t, e != nullptr && nla_len(e) == 4);
    KT_EXPECT_EQ(t, nla_get_u32(e), (u32)r.port_dev[0]->ifindex);
    if (st.mode == MCAST_ROUTER_PERMANENT) {
      // With snooping off the dump holds no group list, only the router port:
      // its index, then its timer and mode.
      KT_EXPECT_EQ(t, mdb_request(s, NEWMDB, (u32)r.br_dev->ifindex, v4_entry(r.port_dev[0]->ifindex, 239, 1, 1, 1))
                          .error,
                      0);
      rtnl_lock();
      // The group added just before still exists, so the missing group list in the dump comes from
      // the snooping switch and not from an empty table.
      mcast_set_snooping(r.br, 0);
      rtnl_unlock();
      static u8 dump[8192] __aligned(4);
      request d(GETMDB, NLM_F_DUMP, 0);
      KT_ASSERT_GE(t, d.send(s), 0);
      bool found = false, done = false;
      while (!done) {
        int got = recv_one(s, dump, sizeof(dump));
        if (got <= 0) break;
        const struct nlmsg_header *m = (const struct nlmsg_header *)dump;
        for (int left = got; nlmsg_ok(m, left); m = nlmsg_next(m, &left)) {
          if (m->type == NLMSG_DONE) done = true;
          u32 ifi;
          memcpy(&ifi, (const u8 *)nlmsg_data(m) + 4, 4);
          if (m->type != GETMDB || ifi != (u32)r.br_dev->ifindex) continue;
          KT_EXPECT_TRUE(t, nla_find(nlmsg_attrdata(m, 8), nlmsg_attrlen(m, 8), 1) == nullptr);
          struct nlattr *rl = nla_find(nlmsg_attrdata(m, 8), nlmsg_attrlen(m, 8), 2);
          if (!KT_EXPECT_TRUE(t, rl != nullptr)) continue;
          struct nlattr *re = nla_find_nested(rl, 1);
          if (!KT_EXPECT_TRUE(t, re != nullptr && nla_len(re) >= 4)) continue;
          KT_EXPECT_EQ(t, *(const u32 *)nla_data(re), (u32)r.port_dev[0]->ifindex);
          // The attributes start behind the 4-byte index, and number 2 among them is the router
          // mode.
          struct nlattr *mode = nla_find((struct nlattr *)((u8 *)nla_data(re) + 4), nla_len(re) - 4, 2);
          KT_EXPECT_TRUE(t, mode != nullptr && nla_get_u8(mode) == MCAST_ROUTER_PERMANENT);
          found = true;
        }
      }
      KT_EXPECT_TRUE(t, found);
      rtnl_lock();
      // Snooping goes back on, so the second step runs under the same conditions as the first.
      mcast_set_snooping(r.br, 1);
      rtnl_unlock();
      // The group's own notice.
      KT_EXPECT_GE(t, recv_one(listener, in, sizeof(in)), 24);
      KT_EXPECT_EQ(t, ((const struct nlmsg_header *)in)->type, NEWMDB);
    }
  }
  sock_release(s);
  sock_release(listener);
  br_test::rig_destroy(&r);
}

// IGMPv3: a static (S,G) member is joined by the ports that are EXCLUDE
// members of the (*,G), marked as made for that reason; a port already in
// the (S,G) entry is not added twice.
void t_sg_add_star_excluded(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make(&r, "brn7", 3));
  struct socket *s = client(9107, 0);
  KT_ASSERT_TRUE(t, s != nullptr);
  KT_EXPECT_EQ(t, mcast_set_igmp_version(r.br, 3), 0);
  u32 br = (u32)r.br_dev->ifindex;
  u32 p0 = (u32)r.port_dev[0]->ifindex, p1 = (u32)r.port_dev[1]->ifindex, p2 = (u32)r.port_dev[2]->ifindex;
  const u8 src[4] = {10, 0, 0, 5};
  // Ports 0 and 2 join for any source, and permanent joins of that kind are EXCLUDE members. Port
  // 1 does not join this way.
  KT_EXPECT_EQ(t, mdb_request(s, NEWMDB, br, v4_entry(p0, 239, 1, 1, 9)).error, 0);
  KT_EXPECT_EQ(t, mdb_request(s, NEWMDB, br, v4_entry(p2, 239, 1, 1, 9)).error, 0);
  // This first source-specific add names port 2 and must bring in port 0 as well. Port 2 qualifies
  // on both grounds and must still appear once.
  KT_EXPECT_EQ(t, mdb_request(s, NEWMDB, br, v4_entry(p2, 239, 1, 1, 9), src, 4).error, 0);
  KT_EXPECT_EQ(t, mdb_request(s, NEWMDB, br, v4_entry(p1, 239, 1, 1, 9), src, 4).error, 0);
  // The key is built by hand because find4 leaves the source at zero and would find the any-source
  // entry.
  struct mcast_key k = {};
  k.group[0] = 239, k.group[1] = 1, k.group[2] = 1, k.group[3] = 9;
  memcpy(k.src, src, 4);
  k.proto = 0x0008;
  struct mdb_group *sg = mdb_group_find(r.br, &k);
  KT_ASSERT_TRUE(t, sg != nullptr);
  unsigned int seen[3] = {};
  bool p0_excluded = false;
  // Members are counted per port instead of merely looked for, so that a port listed twice is
  // noticed.
  for (struct mdb_port_group *pg = sg->ports; pg; pg = pg->next) {
    for (unsigned int i = 0; i < 3; i++) {
      if (pg->key.port != br_test::rig_port(&r, i)) continue;
      seen[i]++;
      if (i == 0) p0_excluded = pg->flags & PG_STAR_EXCLUDED;
    }
  }
  // No request named port 0 together with the source, so its membership can only come from its
  // any-source join. It stays at one although two source-specific adds were made.
  KT_EXPECT_EQ(t, seen[0], 1u);
  KT_EXPECT_TRUE(t, p0_excluded);
  KT_EXPECT_EQ(t, seen[1], 1u);
  KT_EXPECT_EQ(t, seen[2], 1u);
  sock_release(s);
  br_test::rig_destroy(&r);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_refused_adds), KTEST_CASE(t_add_notice_dump_delete), KTEST_CASE(t_vlan_fanout),
    KTEST_CASE(t_dump_resumes), KTEST_CASE(t_strict_dump_checks),     KTEST_CASE(t_router_notices),
    KTEST_CASE(t_sg_add_star_excluded),
};

} // namespace

KTEST_SUITE(br_mdb_netlink, cases);
