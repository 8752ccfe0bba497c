// Nexthop objects: requests that add, replace, delete and dump them with
// their refusals, groups with their weights and the members that leave
// them, routes that point at objects, the notifier chain, and devices that
// take their objects with them.
#include "ipv4_fixture.h"
#include "../fib_kernel_routes.h"
#include "net/ip_fib.h"
#include "net/fib_notifier.h"
#include "nolvo/notifier.h"
#include "nolvo/socket.h"
#include "net/lwtunnel.h"
#include "net/nexthop.h"
#include "net/route.h"
#include "net/socket.h"
#include "nolvo/err.h"
#include "nolvo/ktest.h"

using namespace ipv4_test;
using dev_test::tst_destroy;

namespace {

// Calls the nexthop handlers directly with hand-built netlink messages and checks the return
// codes, error texts and objects that result. An nh_req describes a message, build writes it into
// an skb, and request hands it to the add, delete or get handler under the rtnl lock; dump_ids
// drives the dump handler in a similar way, part after part. The route tests lay routes over such
// objects and check lookups, notices and the route messages written back. The tests share init_net
// and reuse small ids, so those that make objects clear them again before they end. The one
// socket, made on first use and kept, gives requests their network namespace.
struct socket *requester() {
  static struct socket *s;
  if (!s && sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) s = nullptr;
  return s;
}

// The encapsulations a request may carry: none, an "ip" one (id 5, to
// 10.9.9.9), and one whose destination is too short.
enum class encap_body { none, ip, short_dst };
constexpr __be32 TUNNEL_DST = ip(10, 9, 9, 9);

// Writes a nested attribute holding an 8-byte id (attribute 1) and a destination (attribute 2).
// For short_dst the same address is sent with a length of 2 instead of 4, so that the length is
// what the kernel has to refuse.
void put_encap(struct skbuff *skb, encap_body body) {
  if (body == encap_body::none) return;
  struct nlattr *n = nla_nest_start(skb, NHA_ENCAP);
  // The id travels in network byte order, so 5 is swapped here; t_encapsulation compares the id it
  // gets back with the same swapped value.
  const u64 id = __builtin_bswap64(5);
  nla_put(skb, 1, 8, &id);
  nla_put(skb, 2, body == encap_body::ip ? 4 : 2, &TUNNEL_DST);
  nla_nest_end(skb, n);
}

// One request; a negative number leaves its attribute out.
struct nh_req {
  // The defaults make a plain IPv4 create request. Family 2 has to be set to 0 for groups,
  // deletes, gets and dumps, which the helpers and tests below do by hand.
  u8 family = 2, scope = 0, protocol = 0;
  u32 flags = 0;
  // These are 64 bits wide so that -1 can mean "absent" while the full 32-bit range stays usable:
  // id 0xffffffff in t_dump_largest_id is still a positive number here.
  s64 id = -1, oif = -1, group_type = -1, master = -1;
  __be32 gw = 0;
  struct in6_addr gw6 = {};  // the gateway when gw_len is 16
  // Both the length sent and the choice of source: 0 leaves the gateway out, 16 takes gw6, and
  // other lengths take their bytes from gw. A length of 2 therefore gives a malformed IPv4
  // gateway.
  int gw_len = 0;
  s64 encap_type = -1;
  encap_body encap = encap_body::none;
  bool blackhole = false, fdb = false, groups = false;
  const nexthop_grp *grp = nullptr;
  int grp_bytes = 0;
  // Without NLM_F_REPLACE a request for an id in use fails with -EEXIST; the add helpers take that
  // flag through their extra argument.
  u16 nlflags = NLM_F_REQUEST | NLM_F_CREATE;
};

// Turns the description into a message in skb, writing just the attributes that are set and no
// check of whether they go together, since the refusal tests depend on sending bad combinations.
struct nlmsg_header *build(struct skbuff *skb, int type, const nh_req &r) {
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 1, type, sizeof(nexthop_message_header), r.nlflags);
  auto *h = (nexthop_message_header *)nlmsg_data(nlh);
  *h = {r.family, r.scope, r.protocol, 0, r.flags};
  if (r.id >= 0) nla_put_u32(skb, NHA_ID, (u32)r.id);
  if (r.grp) nla_put(skb, NHA_GROUP, r.grp_bytes, r.grp);
  if (r.group_type >= 0) nla_put_u16(skb, NHA_GROUP_TYPE, (u16)r.group_type);
  if (r.blackhole) nla_put_flag(skb, NHA_BLACKHOLE);
  if (r.oif >= 0) nla_put_u32(skb, NHA_OIF, (u32)r.oif);
  if (r.gw_len) nla_put(skb, NHA_GATEWAY, r.gw_len, r.gw_len == 16 ? (const void *)&r.gw6 : &r.gw);
  if (r.encap_type >= 0) nla_put_u16(skb, NHA_ENCAP_TYPE, (u16)r.encap_type);
  put_encap(skb, r.encap);
  if (r.groups) nla_put_flag(skb, NHA_GROUPS);
  if (r.master >= 0) nla_put_u32(skb, NHA_MASTER, (u32)r.master);
  if (r.fdb) nla_put_flag(skb, NHA_FDB);
  // The attributes were appended after the header was written, so the length is taken again from
  // the tail of the buffer. Without this the handler would see a message that ends before its
  // attributes.
  nlh->len = (u32)(skb->tail - (u8 *)nlh);
  return nlh;
}

// Runs one request from start to end and returns the handler's result. A type other than new or
// delete goes to the get handler. When msg is given it receives the handler's error text, or null
// if none was set.
int request(int type, const nh_req &r, const char **msg = nullptr) {
  struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
  struct nlmsg_header *nlh = build(skb, type, r);
  // The handler finds its network namespace through the sending socket. The socket is lent for the
  // call and taken off again before the skb is freed, because it outlives this buffer.
  skb->sk = requester()->sk;
  struct netlink_extended_ack ext = {};
  rtnl_lock();
  int err = type == RTM_NEWNEXTHOP   ? nexthop_new_request(skb, nlh, &ext)
            : type == RTM_DELNEXTHOP ? nexthop_delete_request(skb, nlh, &ext)
                                     : nexthop_get_request(skb, nlh, &ext);
  rtnl_unlock();
  skb->sk = nullptr;
  kfree_skb(skb);
  if (msg) *msg = ext.msg;
  return err;
}

// Adds an IPv4 nexthop through dev and the gateway gw. Passing NLM_F_REPLACE as extra changes the
// definition of an existing object instead of failing with -EEXIST.
int add_via(u32 id, struct net_device *dev, __be32 gw, u16 extra = 0) {
  nh_req r;
  r.id = id;
  r.oif = dev->ifindex;
  r.gw = gw;
  r.gw_len = 4;
  r.nlflags |= extra;
  return request(RTM_NEWNEXTHOP, r);
}

// A blackhole is bound to lo and checked like any device nexthop: lo must be up.
void lo_up() {
  bool was_up;
  loopback_up(&was_up);
}

// Raises lo first, so callers need not care whether an earlier test left it down.
int add_blackhole(u32 id, u16 extra = 0) {
  lo_up();
  nh_req r;
  r.id = id;
  r.blackhole = true;
  r.nlflags |= extra;
  return request(RTM_NEWNEXTHOP, r);
}

// n counts the entries, not bytes. The family is 0 because a group request with family 2 is
// refused, as t_groups checks.
int add_group(u32 id, const nexthop_grp *g, int n, u16 extra = 0) {
  nh_req r;
  r.family = 0;
  r.id = id;
  r.grp = g;
  r.grp_bytes = n * (int)sizeof(nexthop_grp);
  r.nlflags |= extra;
  return request(RTM_NEWNEXTHOP, r);
}

int del(u32 id) {
  nh_req r;
  r.family = 0;
  r.id = id;
  return request(RTM_DELNEXTHOP, r);
}

struct nexthop_object *find(u32 id) { return nexthop_find_by_id(&init_net, id); }

// Covers ids 1 to 64, so an object with a higher id has to be deleted by its test. Each id is
// looked up just before its deletion because deleting a member can already have removed a group
// that comes later in the loop.
void clear_objects() {
  for (u32 id = 1; id <= 64; id++)
    if (find(id)) del(id);
}

// A message about the object, and its attributes.
struct message {
  u8 buf[512];
  struct skbuff *skb;
  nexthop_message_header h;
  const struct nlattr *attr[NHA_MAX + 1];
  // Asks the kernel to describe nh and indexes the attributes by type. The bytes are copied to buf
  // before the skb is freed, so the attr pointers stay usable; they point into this very struct,
  // so a copy of it would still refer to the first one's buffer, and a second fill replaces what
  // they show.
  bool fill(struct nexthop_object *nh) {
    skb = alloc_skb(512, GFP_KERNEL);
    if (!skb || nexthop_fill_message(skb, nh, RTM_NEWNEXTHOP, 0, 0, 0)) return false;
    memcpy(buf, skb->data, skb->len < sizeof(buf) ? skb->len : sizeof(buf));
    auto *nlh = (struct nlmsg_header *)buf;
    memcpy(&h, nlmsg_data(nlh), sizeof(h));
    for (int t = 0; t <= NHA_MAX; t++)
      attr[t] = nla_find(nlmsg_attrdata(nlh, sizeof(h)), nlmsg_attrlen(nlh, sizeof(h)), t);
    kfree_skb(skb);
    return true;
  }
  // An absent attribute reads as a value that the tests do not expect anywhere, so a missing one
  // fails the comparison instead of passing as 0.
  u32 u32_of(int t) const { return attr[t] ? nla_get_u32(attr[t]) : 0xdeadbeef; }
};

constexpr __be32 GW2 = ip(10, 1, 1, 2), GW3 = ip(10, 1, 1, 3), GW4 = ip(10, 1, 1, 4);

// Follows single nexthops through creation, description and deletion, then sends a table of bad
// create requests and a table of bad delete and get requests. Object 1 lives through both tables,
// so the refusals there can be told apart from a missing object.
void t_single_objects(struct ktest *t) {
  struct net_device *dev = device_with_address();
  KT_ASSERT_TRUE(t, dev);
  KT_EXPECT_EQ(t, add_via(1, dev, GW2), 0);
  struct nexthop_object *nh = find(1);
  KT_ASSERT_TRUE(t, nh);
  KT_EXPECT_FALSE(t, nh->is_group);
  KT_EXPECT_TRUE(t, nh->info->nh.dev == dev);
  KT_EXPECT_EQ(t, nh->info->nh.scope, RT_SCOPE_LINK);
  message m;
  KT_ASSERT_TRUE(t, m.fill(nh));
  KT_EXPECT_EQ(t, m.h.family, 2);
  KT_EXPECT_EQ(t, m.h.scope, RT_SCOPE_LINK);
  KT_EXPECT_EQ(t, m.u32_of(NHA_ID), 1u);
  KT_EXPECT_EQ(t, m.u32_of(NHA_OIF), (u32)dev->ifindex);
  KT_EXPECT_EQ(t, m.u32_of(NHA_GATEWAY), GW2);
  // A create without NLM_F_REPLACE leaves an existing id alone, even when the gateway differs.
  KT_EXPECT_EQ(t, add_via(1, dev, GW3), -EEXIST);

  // Without an id the next free one is taken.  A blackhole is bound to lo:
  // while lo is down it is refused like any nexthop whose device is down.
  nh_req bh;
  bh.blackhole = true;
  rtnl_lock();
  dev_change_flags(init_net.loopback_dev, init_net.loopback_dev->flags & ~IFF_UP, nullptr);
  rtnl_unlock();
  nh_req bh_down = bh;
  bh_down.id = 40;  // an id of its own: the free ids stay as they were
  const char *bh_msg = nullptr;
  KT_EXPECT_EQ(t, request(RTM_NEWNEXTHOP, bh_down, &bh_msg), -ENETDOWN);
  KT_EXPECT_STREQ(t, bh_msg ? bh_msg : "(none)", "Device for nexthop is not up");
  KT_EXPECT_TRUE(t, find(40) == nullptr);
  lo_up();
  KT_EXPECT_EQ(t, request(RTM_NEWNEXTHOP, bh), 0);
  // Id 1 is taken, so the lowest free id is 2. The refused request above used id 40 and must not
  // have used up an id.
  struct nexthop_object *b = find(2);
  KT_ASSERT_TRUE(t, b);
  KT_EXPECT_TRUE(t, b->info->reject);
  KT_EXPECT_TRUE(t, b->info->nh.dev == init_net.loopback_dev);
  KT_ASSERT_TRUE(t, m.fill(b));
  // The object is bound to lo inside the kernel, but its message names the blackhole flag and no
  // device, just as the request did.
  KT_EXPECT_TRUE(t, m.attr[NHA_BLACKHOLE] != nullptr);
  KT_EXPECT_TRUE(t, m.attr[NHA_OIF] == nullptr);
  KT_EXPECT_EQ(t, m.h.scope, 0);

  struct refusal {
    nh_req r;
    int err;
    const char *msg;
  };
  // The table has room for 16 rows and the code below fills 15. A row is written in two or three
  // steps: cases[n] gets a valid base request with its expected result, then one or more fields
  // are spoiled, and the last of these steps moves n on.
  refusal cases[16];
  int n = 0;
  // A device nexthop with id 30 and no gateway, which would be accepted as it stands. Each row
  // therefore fails because of what it changes.
  auto base = [&]() {
    nh_req r;
    r.id = 30;
    r.oif = dev->ifindex;
    return r;
  };
  cases[n] = {base(), -EINVAL, "Invalid values in ancillary header"};
  cases[n++].r.scope = 1;
  cases[n] = {base(), -EINVAL, "Invalid nexthop flags in ancillary header"};
  cases[n++].r.flags = 8;
  cases[n] = {base(), -EINVAL, "Invalid address family"};
  cases[n++].r.family = 7;
  cases[n] = {base(), -EINVAL, "Invalid address family"};
  cases[n++].r.family = 0;
  cases[n] = {base(), -EINVAL, "Invalid attributes in request"};
  cases[n++].r.groups = true;
  cases[n] = {base(), -EINVAL, "Fdb attribute can not be used with encap, oif or blackhole"};
  cases[n++].r.fdb = true;
  cases[n] = {base(), -EINVAL, "Blackhole attribute can not be used with gateway, oif, encap or fdb"};
  cases[n++].r.blackhole = true;
  cases[n] = {base(), -EINVAL, "Device attribute required for non-blackhole and non-fdb nexthops"};
  cases[n++].r.oif = -1;
  cases[n] = {base(), -EINVAL, "Invalid device index"};
  cases[n++].r.oif = 9999;
  cases[n] = {base(), -EINVAL, "Invalid gateway"};
  cases[n++].r.gw_len = 2;
  cases[n] = {base(), -EINVAL, "ONLINK flag can not be set for nexthop without a gateway"};
  cases[n++].r.flags = RTNH_F_ONLINK;
  cases[n] = {base(), -EINVAL, "LWT encapsulation attribute is missing"};
  cases[n++].r.encap_type = LWTUNNEL_ENCAP_MPLS;
  cases[n] = {base(), -EINVAL, "Replace requires nexthop id"};
  cases[n].r.id = -1;
  cases[n++].r.nlflags |= NLM_F_REPLACE;
  cases[n] = {base(), -ENOENT, "Replace specified without create and no entry exists"};
  // Assigned, not or-ed, so that NLM_F_CREATE is dropped: a replace that may not create has to
  // report that id 30 does not exist.
  cases[n].r.nlflags = NLM_F_REQUEST | NLM_F_REPLACE;
  cases[n++].r.gw_len = 4;
  // A family 10 nexthop takes a 16-byte gateway.
  cases[n] = {base(), -EINVAL, "Invalid gateway"};
  cases[n].r.family = 10;
  cases[n++].r.gw_len = 4;
  for (int i = 0; i < n; i++) {
    const char *msg = nullptr;
    // Rows that send a 4-byte gateway get a real address here, so in the family 10 row it is the
    // length that is wrong and not the value.
    if (cases[i].r.gw_len == 4) cases[i].r.gw = GW2;
    KT_EXPECT_EQ(t, request(RTM_NEWNEXTHOP, cases[i].r, &msg), cases[i].err);
    if (cases[i].msg) KT_EXPECT_STREQ(t, msg ? msg : "(none)", cases[i].msg);
    // A refused request must leave nothing behind, and the next row uses the same id.
    KT_EXPECT_TRUE(t, find(30) == nullptr);
  }

  // Id requests: delete and get.
  static const struct {
    s64 id;
    bool extra_oif;
    u8 protocol;
    int err;
    const char *msg;
  } id_cases[] = {
      {-1, false, 0, -EINVAL, "Nexthop id is missing"},
      {0, false, 0, -EINVAL, "Invalid nexthop id"},
      {1, true, 0, -EINVAL, "Unexpected attribute in request"},
      {1, false, 4, -EINVAL, "Invalid values in header"},
      {33, false, 0, -ENOENT, nullptr},
  };
  // Delete and get read their request under the same rules, so the one table serves both. Id 33
  // was not created, which gives -ENOENT; the rows with id 1 name an existing object and fail on
  // the form of the request.
  static const int id_types[] = {RTM_DELNEXTHOP, RTM_GETNEXTHOP};
  for (int type : id_types) {
    for (const auto &c : id_cases) {
      nh_req r;
      r.family = 0;
      r.id = c.id;
      r.protocol = c.protocol;
      if (c.extra_oif) r.oif = dev->ifindex;
      const char *msg = nullptr;
      KT_EXPECT_EQ(t, request(type, r, &msg), c.err);
      if (c.msg) KT_EXPECT_STREQ(t, msg ? msg : "(none)", c.msg);
    }
  }
  // The malformed deletes above named this object, so its presence shows that they were turned
  // down before anything was removed.
  KT_EXPECT_TRUE(t, find(1) != nullptr);
  KT_EXPECT_EQ(t, del(1), 0);
  KT_EXPECT_TRUE(t, find(1) == nullptr);
  clear_objects();
  tst_destroy(dev);
}

// Totals kept by count_events; a test sets events to 0 before it registers the counter.
int events, last_event_id;
// Counts deletions and remembers the id of the latest one. Other events are ignored, so they
// cannot disturb the totals.
int count_events(struct notifier_block *, unsigned long event, void *ptr) {
  if (event == NEXTHOP_EVENT_DEL) {
    events++;
    last_event_id = (int)((struct nexthop_object *)ptr)->id;
  }
  return NOTIFY_DONE;
}
struct notifier_block counter = {count_events, nullptr, 0};

// Checks how member weights become hash bounds, which groups are refused, and what happens to a
// group as its members are deleted one by one.
void t_groups(struct ktest *t) {
  struct net_device *dev = device_with_address();
  KT_ASSERT_TRUE(t, dev);
  KT_ASSERT_EQ(t, add_via(1, dev, GW2), 0);
  KT_ASSERT_EQ(t, add_via(2, dev, GW3), 0);
  KT_ASSERT_EQ(t, add_blackhole(3), 0);
  // An entry is an id, a weight byte and two reserved fields. The weight byte holds one less than
  // the weight, so these members weigh 1 and 3.
  const nexthop_grp g[] = {{1, 0, 0, 0}, {2, 2, 0, 0}};
  KT_ASSERT_EQ(t, add_group(10, g, 2), 0);
  struct nexthop_object *grp = find(10);
  KT_ASSERT_TRUE(t, grp && grp->is_group);
  KT_EXPECT_EQ(t, grp->group->count, 2);
  // The 31-bit hash space is shared out by running weight. With weights 1 and 3 the first member
  // ends at 2147483648 * 1 / 4 - 1 = 536870911 and the second at 2147483648 * 4 / 4 - 1 =
  // 2147483647.
  KT_EXPECT_EQ(t, atomic_read(&grp->group->entries[0].upper_bound), 536870911);
  KT_EXPECT_EQ(t, atomic_read(&grp->group->entries[1].upper_bound), 2147483647);
  message m;
  KT_ASSERT_TRUE(t, m.fill(grp));
  KT_EXPECT_EQ(t, m.h.family, 0);
  KT_EXPECT_EQ(t, m.u32_of(NHA_ID), 10u);
  KT_ASSERT_TRUE(t, m.attr[NHA_GROUP] && m.attr[NHA_GROUP_TYPE]);
  KT_EXPECT_EQ(t, nla_get_u16(m.attr[NHA_GROUP_TYPE]), 0);
  KT_ASSERT_EQ(t, nla_len(m.attr[NHA_GROUP]), 16);
  // The members come back in the order and with the stored weight bytes of the request, two
  // entries of 8 bytes.
  KT_EXPECT_MEMEQ(t, nla_data(m.attr[NHA_GROUP]), g, sizeof(g));

  static const struct {
    nexthop_grp g[2];
    int n;
    s64 group_type;
    bool oif;
    u8 family;
    const char *msg;
  } refused[] = {
      {{{1, 0, 1, 0}}, 1, -1, false, 0, "Reserved fields in nexthop_grp must be 0"},
      {{{1, 0, 0, 7}}, 1, -1, false, 0, "Reserved fields in nexthop_grp must be 0"},
      {{{1, 255, 0, 0}}, 1, -1, false, 0, "Invalid value for weight"},
      {{{1, 0, 0, 0}, {1, 0, 0, 0}}, 2, -1, false, 0, "Nexthop id can not be used twice in a group"},
      {{{99, 0, 0, 0}}, 1, -1, false, 0, "Invalid nexthop id"},
      {{{10, 0, 0, 0}}, 1, -1, false, 0, "Multipath group can not be a nexthop within a group"},
      {{{3, 0, 0, 0}, {1, 0, 0, 0}}, 2, -1, false, 0, "Blackhole nexthop can not be used in a group with more than 1 path"},
      {{{1, 0, 0, 0}}, 1, -1, true, 0, "No other attributes can be set in nexthop groups"},
      {{{1, 0, 0, 0}}, 1, 1, false, 0, "Invalid group type"},
      {{{1, 0, 0, 0}}, 1, -1, false, 2, "Invalid family for group"},
  };
  // The rows share id 20, which the lookup after the loop expects to be free still. Objects 1, 3
  // and 10 exist at this point, so a row that names them is refused for how it uses them and not
  // for a missing id.
  for (const auto &c : refused) {
    nh_req r;
    r.family = c.family;
    r.id = 20;
    r.grp = c.g;
    r.grp_bytes = c.n * (int)sizeof(nexthop_grp);
    r.group_type = c.group_type;
    if (c.oif) r.oif = dev->ifindex;
    const char *msg = nullptr;
    KT_EXPECT_EQ(t, request(RTM_NEWNEXTHOP, r, &msg), -EINVAL);
    KT_EXPECT_STREQ(t, msg ? msg : "(none)", c.msg);
  }
  nh_req odd;
  odd.family = 0;
  odd.grp = g;
  // 5 bytes is not a whole number of 8-byte entries.
  odd.grp_bytes = 5;
  const char *msg = nullptr;
  KT_EXPECT_EQ(t, request(RTM_NEWNEXTHOP, odd, &msg), -EINVAL);
  KT_EXPECT_STREQ(t, msg ? msg : "(none)", "Invalid length for nexthop group attribute");
  KT_EXPECT_TRUE(t, find(20) == nullptr);

  // A member that goes leaves the group with the others, rebalanced; the
  // last member takes the group with it.
  events = 0;
  KT_ASSERT_EQ(t, register_nexthop_notifier(&init_net, &counter), 0);
  KT_EXPECT_EQ(t, del(2), 0);
  // The group object itself stays, with the same address, so routes and other holders of the
  // pointer are not affected by the loss of a member.
  KT_ASSERT_TRUE(t, find(10) == grp);
  KT_EXPECT_EQ(t, grp->group->count, 1);
  KT_EXPECT_TRUE(t, grp->group->entries[0].member == find(1));
  // With one member left its bound covers the whole hash space, whatever its weight.
  KT_EXPECT_EQ(t, atomic_read(&grp->group->entries[0].upper_bound), 2147483647);
  KT_ASSERT_TRUE(t, m.fill(grp));
  KT_EXPECT_EQ(t, nla_len(m.attr[NHA_GROUP]), 8);
  KT_EXPECT_EQ(t, events, 1);
  KT_EXPECT_EQ(t, del(1), 0);
  KT_EXPECT_TRUE(t, find(10) == nullptr);
  // Three deletions in all: member 2 earlier, then member 1, then group 10, which was left empty.
  KT_EXPECT_EQ(t, events, 3);
  KT_EXPECT_EQ(t, last_event_id, 10);  // the group goes after its last member
  unregister_nexthop_notifier(&init_net, &counter);
  clear_objects();
  tst_destroy(dev);
}

// Checks which replacements are allowed. The object keeps its address while its definition
// changes, a nexthop and a group cannot take each other's place, and a blackhole cannot slip into
// a group with several paths by way of a replace.
void t_replace(struct ktest *t) {
  struct net_device *dev = device_with_address();
  KT_ASSERT_TRUE(t, dev);
  KT_ASSERT_EQ(t, add_via(1, dev, GW2), 0);
  KT_ASSERT_EQ(t, add_via(2, dev, GW3), 0);
  const nexthop_grp g[] = {{1, 0, 0, 0}, {2, 0, 0, 0}};
  KT_ASSERT_EQ(t, add_group(10, g, 2), 0);
  struct nexthop_object *one = find(1);

  nh_req r;
  r.id = 1;
  r.blackhole = true;
  r.nlflags |= NLM_F_REPLACE;
  lo_up();
  const char *msg = nullptr;
  KT_EXPECT_EQ(t, request(RTM_NEWNEXTHOP, r, &msg), -EINVAL);
  KT_EXPECT_STREQ(t, msg ? msg : "(none)", "Blackhole nexthop can not be a member of a group with more than one path");
  // The refusal must leave the old definition in force: object 1 is still a usable path of group
  // 10.
  KT_EXPECT_FALSE(t, find(1)->info->reject);
  // A group of one blackhole is a blackhole too: the groups containing the
  // object are asked before the kinds are compared.
  KT_ASSERT_EQ(t, add_blackhole(3), 0);
  const nexthop_grp bh_only[] = {{3, 0, 0, 0}};
  msg = nullptr;
  nh_req rg;
  rg.family = 0;
  rg.id = 1;
  rg.grp = bh_only;
  rg.grp_bytes = sizeof(bh_only);
  rg.nlflags |= NLM_F_REPLACE;
  KT_EXPECT_EQ(t, request(RTM_NEWNEXTHOP, rg, &msg), -EINVAL);
  // Turning a nexthop into a group would be refused anyway, but the text shows which check speaks
  // first. Further down the same kind of request, with an ordinary member, gets the text about
  // kinds.
  KT_EXPECT_STREQ(t, msg ? msg : "(none)", "Blackhole nexthop can not be a member of a group with more than one path");
  KT_EXPECT_EQ(t, del(3), 0);

  // The object stays; its definition changes.
  KT_EXPECT_EQ(t, add_via(1, dev, GW4, NLM_F_REPLACE), 0);
  // Group members and routes refer to the object by pointer, so a replace has to change what the
  // object holds and not put a new object in its place.
  KT_EXPECT_TRUE(t, find(1) == one);
  KT_EXPECT_EQ(t, one->info->nh.gw4, GW4);
  KT_EXPECT_TRUE(t, find(10)->group->entries[0].member == one);

  msg = nullptr;
  nh_req s;
  s.id = 10;
  s.oif = dev->ifindex;
  s.nlflags |= NLM_F_REPLACE;
  KT_EXPECT_EQ(t, request(RTM_NEWNEXTHOP, s, &msg), -EINVAL);
  KT_EXPECT_STREQ(t, msg ? msg : "(none)", "Can not replace a nexthop group with a nexthop.");
  const nexthop_grp two[] = {{2, 0, 0, 0}};
  nh_req gr;
  gr.family = 0;
  gr.id = 1;
  gr.grp = two;
  gr.grp_bytes = sizeof(two);
  gr.nlflags |= NLM_F_REPLACE;
  msg = nullptr;
  KT_EXPECT_EQ(t, request(RTM_NEWNEXTHOP, gr, &msg), -EINVAL);
  KT_EXPECT_STREQ(t, msg ? msg : "(none)", "Can not replace a nexthop with a nexthop group.");

  // A group replaced by another keeps its id with the new members.
  struct nexthop_object *grp = find(10);
  KT_EXPECT_EQ(t, add_group(10, two, 1, NLM_F_REPLACE), 0);
  // The group object is the same one, while its member list is read anew through it after the
  // replace.
  KT_EXPECT_TRUE(t, find(10) == grp);
  KT_EXPECT_EQ(t, grp->group->count, 1);
  KT_EXPECT_TRUE(t, grp->group->entries[0].member == find(2));
  // Object 1 was a member of the old group 10. Its back link must go with the old member list, or
  // a later deletion of object 1 would still act on a group it no longer belongs to.
  KT_EXPECT_TRUE(t, list_empty(&one->grp_list));
  clear_objects();
  tst_destroy(dev);
}

// A route that takes its path from object id and has no gateway or device of its own. The
// destination is left zero for the caller to give.
struct fib_route_config nh_route(u32 id, u8 scope = RT_SCOPE_UNIVERSE) {
  struct fib_route_config c = {};
  c.type = RTN_UNICAST;
  c.scope = scope;
  c.protocol = 3;
  c.table = RT_TABLE_MAIN;
  c.net = &init_net;
  c.nh_id = id;
  return c;
}

// Looks addr up in the main table with the other flow keys zero. FIB_LOOKUP_NOREF means that the
// result holds no reference, so res->info is good only while its route exists.
int lookup(__be32 addr, struct fib_lookup_result *res) {
  struct fib_flow_key fl = {addr, 0, 0, 0, 0};
  *res = {};
  return fib_table_lookup(fib_table_find(&init_net, RT_TABLE_MAIN), &fl, res, FIB_LOOKUP_NOREF);
}

// Entry-replace events of the FIB notifier chain for one route record.
struct fib_info *replaced_info;
int route_replaces;
// Matches on the route record, so an event for a different route sharing that record would be
// counted too. The family and event are tested first, because just an entry event carries the
// larger fib_entry_notice that the cast assumes.
int count_replaces(struct notifier_block *, unsigned long ev, void *p) {
  auto *info = (struct fib_notifier_info *)p;
  if (info->family == AF_INET && ev == FIB_EVENT_ENTRY_REPLACE &&
      ((struct fib_entry_notice *)p)->fi == replaced_info)
    route_replaces++;
  return NOTIFY_DONE;
}
struct notifier_block route_listener = {count_replaces, nullptr, 0};

// Follows routes that name objects: building, sharing of records, messages, spreading over a
// group, replacement under a live route, and removal together with the object. The steps depend on
// one another, as the gateway of object 1 changes on the way from GW2 to GW3 to GW4.
void t_routes(struct ktest *t) {
  struct net_device *dev = device_with_address();
  KT_ASSERT_TRUE(t, dev);
  KT_ASSERT_EQ(t, add_via(1, dev, GW2), 0);
  KT_ASSERT_EQ(t, add_via(2, dev, GW3), 0);
  const nexthop_grp g[] = {{1, 0, 0, 0}, {2, 2, 0, 0}};
  KT_ASSERT_EQ(t, add_group(10, g, 2), 0);

  static const struct {
    u32 id;
    u8 scope;
    const char *msg;
  } refused[] = {
      {77, RT_SCOPE_UNIVERSE, "Nexthop id does not exist"},
      {1, RT_SCOPE_HOST, "Route with host scope can not have a gateway"},
      {10, RT_SCOPE_HOST, "Route with host scope can not have multiple nexthops"},
  };
  for (const auto &c : refused) {
    struct fib_route_config cfg = nh_route(c.id, c.scope);
    const char *msg = nullptr;
    rtnl_lock();
    // The builder reports failure through an error pointer, so nothing has to be released for
    // these rows.
    struct fib_info *fi = fib_info_build(&cfg, &msg);
    rtnl_unlock();
    KT_EXPECT_EQ(t, PTR_ERR(fi), -EINVAL);
    KT_EXPECT_STREQ(t, msg ? msg : "(none)", c.msg);
  }

  struct fib_route_config one = nh_route(1), grp = nh_route(10);
  KT_ASSERT_EQ(t, add_main_route(one, ip(10, 9, 0, 0), 16), 0);
  KT_ASSERT_EQ(t, add_main_route(grp, ip(10, 8, 0, 0), 16), 0);
  struct fib_lookup_result res;
  KT_ASSERT_EQ(t, lookup(ip(10, 9, 1, 1), &res), 0);
  KT_EXPECT_TRUE(t, res.info->nexthop_obj == find(1));
  KT_EXPECT_EQ(t, res.nhc->gw4, GW2);
  KT_EXPECT_TRUE(t, res.nhc->dev == dev);

  // Another route through the object, without metrics, shares its record.
  {
    struct fib_lookup_result other;
    KT_ASSERT_EQ(t, add_main_route(one, ip(10, 6, 0, 0), 16), 0);
    KT_ASSERT_EQ(t, lookup(ip(10, 6, 1, 1), &other), 0);
    KT_EXPECT_TRUE(t, other.info == res.info);
    rtnl_lock();
    struct fib_route_config gone = one;
    gone.dst = ip(10, 6, 0, 0);
    gone.dst_len = 16;
    KT_EXPECT_EQ(t, fib_table_remove_config(fib_table_find(&init_net, RT_TABLE_MAIN), &gone, nullptr), 0);
    rtnl_unlock();
  }

  // A record to share does not make a preferred source valid: a local
  // route's own address holds only for that destination.
  {
    KT_ASSERT_EQ(t, add_blackhole(5), 0);
    struct fib_route_config own = nh_route(5, RT_SCOPE_HOST);
    own.type = RTN_LOCAL;
    own.dst = own.prefsrc = ip(10, 77, 0, 1);
    struct fib_route_config other = own;
    other.dst = ip(10, 77, 0, 2);
    const char *msg = nullptr;
    rtnl_lock();
    struct fib_info *fi = fib_info_build(&own, &msg);
    struct fib_info *second = IS_ERR(fi) ? nullptr : fib_info_build(&other, &msg);
    if (!IS_ERR_OR_NULL(second)) fib_info_release(second);
    if (!IS_ERR(fi)) fib_info_release(fi);
    rtnl_unlock();
    KT_ASSERT_TRUE(t, !IS_ERR(fi));
    KT_EXPECT_EQ(t, PTR_ERR(second), -EINVAL);
    KT_EXPECT_STREQ(t, msg ? msg : "(none)", "Invalid prefsrc address");
    KT_EXPECT_EQ(t, del(5), 0);
  }

  // The route message names the object and, for older listeners (the
  // compatibility mode), its path; without that mode, the id alone.
  int *compat = &inet_net_defaults(&init_net)->nexthop_compat_mode;
  // The setting belongs to init_net and so to the other tests as well; it is put back after the
  // loop.
  const int saved_compat = *compat;
  const int modes[] = {1, 0};
  for (int mode : modes) {
    *compat = mode;
    struct skbuff *skb = alloc_skb(1024, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb);
    struct fib_route_fill_info ri = {res.info, RT_TABLE_MAIN, ip(10, 9, 0, 0), 16, 0, RTN_UNICAST, 0, 0};
    KT_ASSERT_EQ(t, fib_route_fill(skb, 0, 0, 24, &ri, 0), 0);
    auto *nlh = (struct nlmsg_header *)skb->data;
    const struct nlattr *nhid = nla_find(nlmsg_attrdata(nlh, 12), nlmsg_attrlen(nlh, 12), 30);
    const struct nlattr *gw = nla_find(nlmsg_attrdata(nlh, 12), nlmsg_attrlen(nlh, 12), 5);
    const struct nlattr *oif = nla_find(nlmsg_attrdata(nlh, 12), nlmsg_attrlen(nlh, 12), 4);
    KT_EXPECT_TRUE(t, nhid && nla_get_u32(nhid) == 1);
    // Without the compatibility mode the gateway is left out, and an absent attribute counts as 0
    // here.
    KT_EXPECT_EQ(t, gw ? nla_get_u32(gw) : 0u, mode ? GW2 : 0u);
    KT_EXPECT_EQ(t, oif != nullptr, mode != 0);
    kfree_skb(skb);
  }
  *compat = saved_compat;

  // Group routes spread flows by the members' bounds.
  KT_ASSERT_EQ(t, lookup(ip(10, 8, 1, 1), &res), 0);
  // The bounds are those of weights 1 and 3. Hash 0 is not above 536870911 and picks the first
  // member; 600000000 is above it and falls to the second.
  fib_choose_multipath(&res, 0);
  KT_EXPECT_EQ(t, res.nhc->gw4, GW2);
  fib_choose_multipath(&res, 600000000);
  KT_EXPECT_EQ(t, res.nhc->gw4, GW3);

  // A replaced definition is what the route uses from then on; the FIB
  // notifier chain is told the route anew, in the compatibility mode only.
  const struct { int mode; __be32 gw; int told; } replaces[] = {{0, GW3, 0}, {1, GW4, 1}};
  for (const auto &r : replaces) {
    KT_ASSERT_EQ(t, lookup(ip(10, 9, 1, 1), &res), 0);
    // The record is looked up in each round so that the listener compares with the one the route
    // holds at that moment.
    replaced_info = res.info;
    *compat = r.mode;
    KT_ASSERT_EQ(t, register_fib_notifier(&init_net, &route_listener, nullptr, nullptr), 0);
    route_replaces = 0;  // the replay of every route on registering is not counted
    KT_EXPECT_EQ(t, add_via(1, dev, r.gw, NLM_F_REPLACE), 0);
    unregister_fib_notifier(&init_net, &route_listener);
    *compat = saved_compat;
    KT_EXPECT_EQ(t, route_replaces, r.told);
    KT_ASSERT_EQ(t, lookup(ip(10, 9, 1, 1), &res), 0);
    KT_EXPECT_EQ(t, res.nhc->gw4, r.gw);
  }

  // A flow bound to a device no member of the object uses stops at the
  // object's route: the routes after it in the same leaf are not tried.
  {
    bool lo_was_up;
    KT_ASSERT_EQ(t, loopback_up(&lo_was_up), 0);
    struct fib_route_config via_lo = main_route_config(RTN_UNICAST, RT_SCOPE_LINK);
    via_lo.oif = init_net.loopback_dev->ifindex;
    // The object's route has priority 0, so this one for the same prefix comes after it and would
    // be the next to try.
    via_lo.priority = 10;
    KT_ASSERT_EQ(t, add_main_route(via_lo, ip(10, 9, 0, 0), 16), 0);
    struct fib_flow_key fl = {ip(10, 9, 1, 1), 0, 0, init_net.loopback_dev->ifindex, 0};
    res = {};
    // The flow asks for lo, which object 1 does not use. If the search went on it would find
    // via_lo and return 0, so -EAGAIN shows that it stopped. The same flow bound to dev then finds
    // the object's route.
    KT_EXPECT_EQ(t, fib_table_lookup(fib_table_find(&init_net, RT_TABLE_MAIN), &fl, &res, FIB_LOOKUP_NOREF), -EAGAIN);
    fl.oif = dev->ifindex;
    KT_EXPECT_EQ(t, fib_table_lookup(fib_table_find(&init_net, RT_TABLE_MAIN), &fl, &res, FIB_LOOKUP_NOREF), 0);
    KT_EXPECT_TRUE(t, res.info->nexthop_obj == find(1));
    rtnl_lock();
    struct fib_route_config gone = via_lo;
    gone.dst = ip(10, 9, 0, 0);
    gone.dst_len = 16;
    KT_EXPECT_EQ(t, fib_table_remove_config(fib_table_find(&init_net, RT_TABLE_MAIN), &gone, nullptr), 0);
    rtnl_unlock();
  }

  // Routes go with their object.
  KT_EXPECT_EQ(t, del(1), 0);
  KT_EXPECT_NE(t, lookup(ip(10, 9, 1, 1), &res), 0);
  KT_ASSERT_EQ(t, lookup(ip(10, 8, 1, 1), &res), 0);
  // Deleting object 1 also took it out of group 10, whose route lives on with member 2 and its
  // gateway GW3.
  KT_EXPECT_EQ(t, res.nhc->gw4, GW3);
  KT_EXPECT_EQ(t, del(10), 0);
  KT_EXPECT_NE(t, lookup(ip(10, 8, 1, 1), &res), 0);

  // A blackhole object rejects.
  KT_ASSERT_EQ(t, add_blackhole(3), 0);
  struct fib_route_config bh = nh_route(3);
  KT_ASSERT_EQ(t, add_main_route(bh, ip(10, 7, 0, 0), 16), 0);
  // The route was configured as unicast. The refusal comes from the object it names, and -EINVAL
  // is the error of a blackhole route, unlike the result of a plain miss.
  KT_EXPECT_EQ(t, lookup(ip(10, 7, 0, 1), &res), -EINVAL);
  // Its route message is of type blackhole and, for older listeners, names
  // the path: the loopback device the object is bound to.
  {
    rtnl_lock();
    struct fib_info *fi = fib_info_build(&bh, nullptr);
    rtnl_unlock();
    KT_ASSERT_TRUE(t, !IS_ERR(fi));
    struct skbuff *msg = alloc_skb(1024, GFP_KERNEL);
    KT_ASSERT_TRUE(t, msg);
    struct fib_route_fill_info bri = {fi, RT_TABLE_MAIN, ip(10, 7, 0, 0), 16, 0, RTN_UNICAST, 0, 0};
    KT_EXPECT_EQ(t, fib_route_fill(msg, 0, 0, 24, &bri, 0), 0);
    auto *bnlh = (struct nlmsg_header *)msg->data;
    const struct nlattr *bid = nla_find(nlmsg_attrdata(bnlh, 12), nlmsg_attrlen(bnlh, 12), 30);
    const struct nlattr *oif = nla_find(nlmsg_attrdata(bnlh, 12), nlmsg_attrlen(bnlh, 12), 4);
    // Byte 7 of the route header is the type. The fill request above says unicast, so the
    // blackhole type in the message must have been taken from the object.
    KT_EXPECT_EQ(t, ((const u8 *)nlmsg_data(bnlh))[7], RTN_BLACKHOLE);
    KT_EXPECT_TRUE(t, bid && nla_get_u32(bid) == 3);
    KT_EXPECT_TRUE(t, oif && nla_get_u32(oif) == (u32)init_net.loopback_dev->ifindex);
    kfree_skb(msg);
    rtnl_lock();
    // The build gave this test its own reference to the record, to be returned under the rtnl
    // lock; otherwise the record would outlive its object and route.
    fib_info_release(fi);
    rtnl_unlock();
  }
  clear_objects();
  // With object 3 gone its route is gone too. The check accepts other outcomes as long as the
  // blackhole's own error no longer appears.
  KT_EXPECT_NE(t, lookup(ip(10, 7, 0, 1), &res), -EINVAL);
  tst_destroy(dev);
}

// Checks that a bad encapsulation keeps the nexthop from being made, and that a good one is
// stored, reported and handed on to the output routes that use the object.
void t_encapsulation(struct ktest *t) {
  struct net_device *dev = device_with_address();
  KT_ASSERT_TRUE(t, dev);
  static const struct {
    s64 type;
    encap_body encap;
    int err;
    const char *msg;
  } refused[] = {
      {-1, encap_body::ip, -EINVAL, "LWT encapsulation type is missing"},
      {LWTUNNEL_ENCAP_IP, encap_body::none, -EINVAL, "LWT encapsulation attribute is missing"},
      {LWTUNNEL_ENCAP_NONE, encap_body::ip, -EINVAL, "Unknown lwt encapsulation type"},
      {LWTUNNEL_ENCAP_MAX + 1, encap_body::ip, -EINVAL, "Unknown lwt encapsulation type"},
      {LWTUNNEL_ENCAP_MPLS, encap_body::ip, -EOPNOTSUPP, "lwt encapsulation type not supported"},
      {LWTUNNEL_ENCAP_IP, encap_body::short_dst, -ERANGE, nullptr},
  };
  // Type -1 leaves the type attribute out and encap_body::none leaves the body out, so the first
  // two rows send one half of the pair without the other.
  for (const auto &c : refused) {
    nh_req r;
    r.id = 7;
    r.oif = dev->ifindex;
    r.encap_type = c.type;
    r.encap = c.encap;
    const char *msg = nullptr;
    KT_EXPECT_EQ(t, request(RTM_NEWNEXTHOP, r, &msg), c.err);
    if (c.msg) KT_EXPECT_STREQ(t, msg ? msg : "(none)", c.msg);
    KT_EXPECT_TRUE(t, find(7) == nullptr);
  }

  // A good "ip" encapsulation is kept with the nexthop and shown back.
  nh_req r;
  r.id = 7;
  r.oif = dev->ifindex;
  r.encap_type = LWTUNNEL_ENCAP_IP;
  r.encap = encap_body::ip;
  KT_ASSERT_EQ(t, request(RTM_NEWNEXTHOP, r), 0);
  struct nexthop_object *nh = find(7);
  KT_ASSERT_TRUE(t, nh);
  struct tunnel_state *lws = nh->info->nh.lwtstate;
  KT_ASSERT_TRUE(t, lws);
  KT_EXPECT_EQ(t, lws->type, LWTUNNEL_ENCAP_IP);
  message m;
  KT_ASSERT_TRUE(t, m.fill(nh));
  KT_ASSERT_TRUE(t, m.attr[NHA_ENCAP_TYPE] && m.attr[NHA_ENCAP]);
  KT_EXPECT_EQ(t, nla_get_u16(m.attr[NHA_ENCAP_TYPE]), LWTUNNEL_ENCAP_IP);
  // The encapsulation attribute holds attributes of its own, so its payload is searched as a list.
  // Types 1 and 2 are those that put_encap writes.
  const struct nlattr *id = nla_find((const struct nlattr *)nla_data(m.attr[NHA_ENCAP]), nla_len(m.attr[NHA_ENCAP]), 1);
  const struct nlattr *dst = nla_find((const struct nlattr *)nla_data(m.attr[NHA_ENCAP]), nla_len(m.attr[NHA_ENCAP]), 2);
  KT_ASSERT_TRUE(t, id && nla_len(id) == 8 && dst);
  u64 idv;
  memcpy(&idv, nla_data(id), 8);
  KT_EXPECT_EQ(t, idv, __builtin_bswap64(5));
  KT_EXPECT_EQ(t, nla_get_u32(dst), TUNNEL_DST);

  // Routes through the object go through its encapsulation, and stop when it is replaced by a plain one.
  struct fib_route_config c = nh_route(7);
  KT_ASSERT_EQ(t, add_main_route(c, ip(10, 6, 0, 0), 16), 0);
  // Pass 0 expects the object's own tunnel state on the output route, then replaces the object
  // with a plain gateway. Pass 1 repeats the same lookup, so an output route kept from before the
  // replace would still carry the tunnel and fail the check.
  for (int pass = 0; pass < 2; pass++) {
    struct ipv4_flow_key fl = {};
    fl.destination = ip(10, 6, 0, 1);
    struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(rt));
    if (pass == 0) KT_EXPECT_TRUE(t, rt->dst.lwtstate == lws);
    else KT_EXPECT_TRUE(t, rt->dst.lwtstate == nullptr);
    ip_rt_put(rt);
    if (pass == 0) KT_ASSERT_EQ(t, add_via(7, dev, GW2, NLM_F_REPLACE), 0);
  }
  KT_EXPECT_TRUE(t, find(7)->info->nh.lwtstate == nullptr);
  clear_objects();
  tst_destroy(dev);
}

// Checks that an object goes when its device is taken down or destroyed, while a blackhole, bound
// to lo, is not touched by what happens to dev.
void t_device_events(struct ktest *t) {
  struct net_device *dev = device_with_address();
  KT_ASSERT_TRUE(t, dev);
  KT_ASSERT_EQ(t, add_via(1, dev, GW2), 0);
  KT_ASSERT_EQ(t, add_blackhole(2), 0);
  rtnl_lock();
  dev_change_flags(dev, dev->flags & ~IFF_UP, nullptr);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, find(1) == nullptr);
  KT_EXPECT_TRUE(t, find(2) != nullptr);
  const char *msg = nullptr;
  nh_req r;
  r.id = 1;
  r.oif = dev->ifindex;
  KT_EXPECT_EQ(t, request(RTM_NEWNEXTHOP, r, &msg), -ENETDOWN);
  KT_EXPECT_STREQ(t, msg ? msg : "(none)", "Nexthop device is not up");
  rtnl_lock();
  dev_change_flags(dev, dev->flags | IFF_UP, nullptr);
  rtnl_unlock();
  // Success here, and not -EEXIST, also shows that raising the device did not bring the deleted
  // object back.
  KT_ASSERT_EQ(t, add_via(1, dev, GW2), 0);
  // The device is destroyed before clear_objects, the other way round from most tests here,
  // because object 1 has to be present for the destruction to remove it.
  tst_destroy(dev);
  KT_EXPECT_TRUE(t, find(1) == nullptr);
  clear_objects();
}

// The ids a dump with the request r returns, in order: its parts until one
// comes back empty, at most max ids (a dump that does not end stops there).
int dump_ids(const nh_req &r, u32 *ids, int max) {
  struct skbuff *req = alloc_skb(256, GFP_KERNEL);
  struct nlmsg_header *nlh = build(req, RTM_GETNEXTHOP, r);
  req->sk = requester()->sk;
  struct netlink_extended_ack ext = {};
  // The handler keeps its place in cb between the parts, so the one struct must serve the whole
  // loop; a fresh one would start the dump again.
  struct netlink_dump_cb cb = {};
  cb.skb = req;
  cb.nlh = nlh;
  cb.extack = &ext;
  int n = 0, err;
  do {
    struct skbuff *out = alloc_skb(4096, GFP_KERNEL);
    out->sk = requester()->sk;
    rtnl_lock();
    err = nexthop_dump_request(out, &cb);
    rtnl_unlock();
    // A positive result means that the part holds messages, 0 ends the dump, and a negative value
    // is an error.
    if (err > 0) {
      int rem = (int)out->len;
      for (auto *m = (struct nlmsg_header *)out->data; nlmsg_ok(m, rem) && n < max; m = nlmsg_next(m, &rem)) {
        const struct nlattr *id = nla_find(nlmsg_attrdata(m, 8), nlmsg_attrlen(m, 8), NHA_ID);
        ids[n++] = id ? nla_get_u32(id) : 0;
      }
    }
    out->sk = nullptr;
    kfree_skb(out);
  } while (err > 0 && n < max);
  req->sk = nullptr;
  kfree_skb(req);
  return err < 0 ? err : n;
}

// The objects are made in the order 5, 2, 3, 9 and have to come back by rising id, so the order of
// creation cannot pass for the right answer.
void t_dump(struct ktest *t) {
  struct net_device *dev = device_with_address();
  KT_ASSERT_TRUE(t, dev);
  KT_ASSERT_EQ(t, add_via(5, dev, GW2), 0);
  KT_ASSERT_EQ(t, add_via(2, dev, GW3), 0);
  KT_ASSERT_EQ(t, add_blackhole(3), 0);
  const nexthop_grp g[] = {{5, 0, 0, 0}};
  KT_ASSERT_EQ(t, add_group(9, g, 1), 0);
  u32 ids[8];
  nh_req all;
  all.family = 0;
  KT_ASSERT_EQ(t, dump_ids(all, ids, 8), 4);
  KT_EXPECT_EQ(t, ids[0], 2u);
  KT_EXPECT_EQ(t, ids[1], 3u);
  KT_EXPECT_EQ(t, ids[2], 5u);
  KT_EXPECT_EQ(t, ids[3], 9u);
  nh_req groups = all;
  groups.groups = true;
  KT_ASSERT_EQ(t, dump_ids(groups, ids, 8), 1);
  KT_EXPECT_EQ(t, ids[0], 9u);
  nh_req by_dev = all;
  by_dev.oif = dev->ifindex;
  // Objects 5 and 2 use dev. The blackhole is bound to lo, and group 9 is not counted for the
  // device even though its member 5 uses it.
  KT_EXPECT_EQ(t, dump_ids(by_dev, ids, 8), 2);
  nh_req bad = all;
  bad.blackhole = true;
  // A dump takes filters, not the attributes that describe a new nexthop, and its header fields
  // apart from the family must be 0; both faults are reported as errors and not as empty dumps.
  KT_EXPECT_EQ(t, dump_ids(bad, ids, 8), -EINVAL);
  nh_req bad_hdr = all;
  bad_hdr.protocol = 3;
  KT_EXPECT_EQ(t, dump_ids(bad_hdr, ids, 8), -EINVAL);
  clear_objects();
  tst_destroy(dev);
}

// Ids are 32-bit and never 0: a dump that sent the largest one has ended,
// also for the groups filter, however many parts it took.
void t_dump_largest_id(struct ktest *t) {
  constexpr u32 LAST = 0xffffffffu;
  const nexthop_grp g[] = {{1, 0, 0, 0}};
  const struct {
    const char *what;
    bool group, groups_only;
    int count;
    u32 first;
  } cases[] = {
      {"blackholes 1 and the largest id", false, false, 2, 1},
      {"a group at the largest id", true, false, 2, 1},
      {"a group at the largest id, groups only", true, true, 1, LAST},
  };
  for (auto &c : cases) {
    KT_ASSERT_EQ(t, add_blackhole(1), 0);
    KT_ASSERT_EQ(t, c.group ? add_group(LAST, g, 1) : add_blackhole(LAST), 0);
    u32 ids[8] = {};
    nh_req r;
    r.family = 0;
    r.groups = c.groups_only;
    if (!KT_EXPECT_EQ(t, dump_ids(r, ids, 8), c.count)) KT_FAIL(t, "%s", c.what);
    KT_EXPECT_EQ(t, ids[0], c.first);
    KT_EXPECT_EQ(t, ids[c.count - 1], LAST);
    // clear_objects stops at 64 and would leave this object for the next round, whose create would
    // then fail with -EEXIST.
    KT_EXPECT_EQ(t, del(LAST), 0);
    clear_objects();
  }
}

// Checks which IP protocols a route query may name for which family: ICMP (1) goes with IPv4 and
// ICMPv6 (58) with IPv6, while TCP and UDP are accepted and SCTP (132) is not.
void t_route_query_protocol(struct ktest *t) {
  static const struct {
    u8 proto, family;
    int err;
  } cases[] = {
      {6, 2, 0}, {17, 10, 0}, {1, 2, 0}, {1, 10, -EOPNOTSUPP}, {58, 10, 0}, {58, 2, -EOPNOTSUPP}, {132, 2, -EOPNOTSUPP},
  };
  for (const auto &c : cases) {
    struct {
      struct nlattr a;
      u8 v[4];
    } attr = {{5, 1}, {c.proto, 0, 0, 0}};
    u8 got = 0;
    struct netlink_extended_ack ext = {};
    KT_EXPECT_EQ(t, rtm_getroute_parse_ip_proto(&attr.a, &got, c.family, &ext), c.err);
    // The protocol is stored even when it is refused, so a caller has to go by the return value
    // and not by the output.
    KT_EXPECT_EQ(t, got, c.proto);
    if (c.err) KT_EXPECT_STREQ(t, ext.msg ? ext.msg : "(none)", "Unsupported ip proto");
  }
}

// A link-local IPv6 address fe80::n.
struct in6_addr link_local(u8 n) {
  struct in6_addr a = {};
  a.s6_addr[0] = 0xfe;
  a.s6_addr[1] = 0x80;
  a.s6_addr[15] = n;
  return a;
}

// The next hop and output route an IPv4 destination takes: 0 and the route's gateway of family 10.
int output_gateway6(__be32 daddr, struct in6_addr *gw6) {
  struct ipv4_flow_key fl = {};
  fl.destination = daddr;
  struct ipv4_route *rt = ip_route_output_flow(&init_net, &fl, nullptr);
  if (IS_ERR(rt)) return (int)PTR_ERR(rt);
  int err = rt->uses_gateway && rt->gateway_family == 10 ? 0 : -EINVAL;
  *gw6 = rt->gateway6;
  ip_rt_put(rt);
  return err;
}

// IPv4 routes through IPv6 gateways: an IPv6 object by id, and RTA_VIA of family 10.
void t_ipv6_gateways(struct ktest *t) {
  struct net_device *dev = device_with_address();
  KT_ASSERT_TRUE(t, dev);
  const struct in6_addr gw1 = link_local(1), gw7 = link_local(7);
  nh_req r;
  r.family = 10;
  r.id = 1;
  r.oif = dev->ifindex;
  r.gw6 = gw1;
  r.gw_len = 16;
  KT_ASSERT_EQ(t, request(RTM_NEWNEXTHOP, r), 0);
  struct fib_route_config one = nh_route(1);
  KT_ASSERT_EQ(t, add_main_route(one, ip(10, 9, 0, 0), 16), 0);
  struct fib_lookup_result res;
  KT_ASSERT_EQ(t, lookup(ip(10, 9, 1, 1), &res), 0);
  KT_EXPECT_EQ(t, res.nhc->gw_family, 10);
  KT_EXPECT_TRUE(t, !memcmp(&res.nhc->gw6, &gw1, 16));
  KT_EXPECT_TRUE(t, res.nhc->dev == dev);
  struct in6_addr out = {};
  KT_EXPECT_EQ(t, output_gateway6(ip(10, 9, 1, 1), &out), 0);
  KT_EXPECT_TRUE(t, !memcmp(&out, &gw1, 16));

  // The source of a route through an IPv6 object is chosen anew each time: a host-scoped
  // address the device offers a link-scoped route only while route_localnet is set (a
  // change that leaves the address generation as it was) is not kept once it is cleared.
  KT_ASSERT_EQ(t, add_address(dev, ip(127, 0, 0, 9), 8, RT_SCOPE_HOST), 0);
  struct fib_route_config link = nh_route(1, RT_SCOPE_LINK);
  KT_ASSERT_EQ(t, add_main_route(link, ip(10, 12, 0, 0), 16), 0);
  struct ipv4_device_settings *cnf = &__in_dev_get_rtnl(dev)->cnf;
  ipv4_setting_set(cnf, IPV4_DEVCONF_ROUTE_LOCALNET, 1);
  KT_ASSERT_EQ(t, lookup(ip(10, 12, 1, 1), &res), 0);
  KT_EXPECT_EQ(t, fib_lookup_result_source(&init_net, &res), ip(127, 0, 0, 9));
  ipv4_setting_set(cnf, IPV4_DEVCONF_ROUTE_LOCALNET, 0);
  KT_ASSERT_EQ(t, lookup(ip(10, 12, 1, 1), &res), 0);
  KT_EXPECT_EQ(t, fib_lookup_result_source(&init_net, &res), ip(10, 1, 1, 1));

  // RTA_VIA of family 10: decoded, checked through the IPv6 stub, reported with RTA_VIA.
  alignas(4) u8 via[24] = {22, 0, 18, 0, 10, 0};
  memcpy(via + 6, &gw7, 16);
  auto *va = (struct nlattr *)via;
  struct fib_route_config c = main_route_config();
  const char *msg = nullptr;
  KT_ASSERT_EQ(t, fib_parse_via(va, &c.gw_family, &c.gw4, &c.gw6, &msg), 0);
  KT_EXPECT_EQ(t, c.gw_family, 10);
  KT_EXPECT_TRUE(t, !memcmp(&c.gw6, &gw7, 16));
  // The second parse works on a copy, so the good gateway already in c is still there for the
  // route added below.
  struct fib_route_config bad = c;
  // 10 bytes leave 4 for the address after the header and family, too few for IPv6.
  va->len = 10;
  KT_EXPECT_EQ(t, fib_parse_via(va, &bad.gw_family, &bad.gw4, &bad.gw6, &msg), -EINVAL);
  KT_EXPECT_STREQ(t, msg ? msg : "(none)", "Invalid IPv6 address in RTA_VIA");
  c.oif = dev->ifindex;
  KT_ASSERT_EQ(t, add_main_route(c, ip(10, 10, 0, 0), 16), 0);
  KT_ASSERT_EQ(t, lookup(ip(10, 10, 1, 1), &res), 0);
  KT_EXPECT_EQ(t, res.nhc->gw_family, 10);
  KT_EXPECT_TRUE(t, res.nhc->dev == dev && res.nhc->scope == RT_SCOPE_LINK);
  KT_EXPECT_EQ(t, output_gateway6(ip(10, 10, 1, 1), &out), 0);
  KT_EXPECT_TRUE(t, !memcmp(&out, &gw7, 16));
  struct skbuff *skb = alloc_skb(1024, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb);
  struct fib_route_fill_info ri = {res.info, RT_TABLE_MAIN, ip(10, 10, 0, 0), 16, 0, RTN_UNICAST, 0, 0};
  KT_ASSERT_EQ(t, fib_route_fill(skb, 0, 0, 24, &ri, 0), 0);
  auto *nlh = (struct nlmsg_header *)skb->data;
  const struct nlattr *rv = nla_find(nlmsg_attrdata(nlh, 12), nlmsg_attrlen(nlh, 12), 18);
  // The plain gateway attribute can hold just an IPv4 address, so it must be absent here. The
  // payload that replaces it is 18 bytes: 2 for the family, which the comparison skips, and 16 for
  // the address.
  KT_EXPECT_TRUE(t, !nla_find(nlmsg_attrdata(nlh, 12), nlmsg_attrlen(nlh, 12), 5));
  KT_EXPECT_TRUE(t, rv && nla_len(rv) == 18 && !memcmp((const u8 *)nla_data(rv) + 2, &gw7, 16));
  kfree_skb(skb);

  // A gateway the IPv6 tables cannot reach without another gateway is refused.
  struct fib_route_config far = main_route_config();
  far.gw_family = 10;
  far.gw6 = gw1;
  // Changing the first two bytes turns fe80::1 into 2001::1, which is no longer link-local and so
  // is not reachable on the device by itself.
  far.gw6.s6_addr[0] = 0x20;
  far.gw6.s6_addr[1] = 0x01;
  far.oif = dev->ifindex;
  KT_EXPECT_EQ(t, add_main_route(far, ip(10, 11, 0, 0), 16), -EHOSTUNREACH);

  // The IPv6 nexthops of a group are visited in order past its IPv4 members.
  KT_ASSERT_EQ(t, add_via(2, dev, GW2), 0);
  // Object 1 is IPv6 and object 2 is IPv4. The second order puts the IPv4 member first: a walk
  // that stopped there would count 0 and not 1.
  const struct { nexthop_grp g[2]; int v6; } groups[] = {{{{1, 0, 0, 0}, {2, 0, 0, 0}}, 1},
                                                          {{{2, 0, 0, 0}, {1, 0, 0, 0}}, 1}};
  for (const auto &g : groups) {
    KT_ASSERT_EQ(t, add_group(11, g.g, 2), 0);
    int visited = 0;
    auto count = [](struct fib6_nh *, void *arg) {
      // Returning 0 tells the walk to go on to the next member.
      ++*(int *)arg;
      return 0;
    };
    KT_EXPECT_EQ(t, nexthop_for_each_fib6_nh(find(11), count, &visited), 0);
    KT_EXPECT_EQ(t, visited, g.v6);
    // Both rounds use id 11, so the group has to go before the next is made; its members stay.
    KT_EXPECT_EQ(t, del(11), 0);
  }
  clear_objects();
  tst_destroy(dev);
}

// One route request of routing netlink (24 add, 25 delete) in the main
// table with a nexthop id, an output interface and a destination when given.
int route_request(int type, s64 nh_id, int oif, __be32 dst, u8 plen, const char **msg, int id_len = 4) {
  struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 1, type, 12, NLM_F_REQUEST | NLM_F_CREATE);
  u8 *rtm = (u8 *)nlmsg_data(nlh);
  memset(rtm, 0, 12);
  rtm[0] = 2;                 // family
  rtm[1] = plen;              // destination length
  rtm[4] = RT_TABLE_MAIN;     // table
  rtm[5] = 3;                 // protocol: boot
  rtm[6] = RT_SCOPE_LINK;     // scope
  rtm[7] = RTN_UNICAST;       // type
  nla_put(skb, 1, 4, &dst);   // destination
  if (oif) nla_put_u32(skb, 4, (u32)oif);
  const u64 id_bytes = (u64)nh_id;  // an 8-byte attribute where id_len asks for one
  // On a little-endian machine the first 4 bytes of the 64-bit value are the id itself, so the
  // normal length sends the right number and a length of 8 adds four zero bytes.
  if (nh_id >= 0) nla_put(skb, 30, id_len, &id_bytes);
  nlh->len = (u32)(skb->tail - (u8 *)nlh);
  skb->sk = requester()->sk;
  struct netlink_extended_ack ext = {};
  rtnl_lock();
  int err = type == 24 ? fib_route_add_request(skb, nlh, &ext) : fib_route_delete_request(skb, nlh, &ext);
  rtnl_unlock();
  skb->sk = nullptr;
  kfree_skb(skb);
  *msg = ext.msg;
  return err;
}

// Route requests that name a nexthop id: the id excludes a path of the
// request's own, is exactly 4 bytes, id 0 names none, and a delete naming an
// unknown id is refused.
void t_route_requests(struct ktest *t) {
  struct net_device *dev = device_with_address();
  KT_ASSERT_TRUE(t, dev);
  KT_ASSERT_EQ(t, add_via(1, dev, GW2), 0);
  const __be32 net16 = ip(10, 12, 0, 0);
  const struct {
    int type;
    s64 id;
    bool oif;
    int want;
    const char *msg;
    int id_len = 4;
  } cases[] = {
      {24, 1, true, -EINVAL, "Nexthop specification and nexthop id are mutually exclusive"},
      {24, 1, false, -EINVAL, "invalid attribute length", 8},  // the nexthop id is checked strictly
      {25, 77, false, -EINVAL, "Nexthop id does not exist"},
      {24, 0, true, 0, nullptr},  // id 0: the route's own path through the device
      {25, 0, true, 0, nullptr},
      {24, 1, false, 0, nullptr},
      {25, 1, false, 0, nullptr},
  };
  // The order of the rows matters. The first three must change nothing, and then each successful
  // add is followed by the delete of that same route, so the prefix is free for the next add.
  for (const auto &c : cases) {
    const char *msg = nullptr;
    KT_EXPECT_EQ(t, route_request(c.type, c.id, c.oif ? dev->ifindex : 0, net16, 16, &msg, c.id_len), c.want);
    if (c.msg) KT_EXPECT_STREQ(t, msg ? msg : "(none)", c.msg);
  }
  clear_objects();
  tst_destroy(dev);
}

// The messages a cloned-route dump of a route record's learned exceptions writes.
int exception_messages(struct fib_info *fi, __be32 *first_dst) {
  struct skbuff *out = alloc_skb(4096, GFP_KERNEL), *req = alloc_skb(64, GFP_KERNEL);
  int count = -1;
  if (out && req) {
    struct nlmsg_header nlh = {16, 26, 0x301, 7, 0};
    struct netlink_dump_cb cb = {};
    cb.skb = req;
    cb.nlh = &nlh;
    int index = 0;
    // The learned exceptions are read under RCU, so the read lock has to be held for the whole
    // dump.
    rcu_read_lock();
    int err = route_exception_dump(out, &cb, RT_TABLE_MAIN, fi, &index, 0, NLM_F_MULTI);
    rcu_read_unlock();
    if (!err) {
      count = 0;
      // 28 bytes are a 16-byte netlink header and the 12-byte route header, the least that can be
      // read as a message.
      for (unsigned int off = 0; off + 28 <= out->len; count++) {
        auto *h = (const struct nlmsg_header *)(out->data + off);
        const struct nlattr *dst = nla_find(nlmsg_attrdata(h, 12), nlmsg_attrlen(h, 12), 1);
        if (count == 0 && dst) *first_dst = nla_get_u32(dst);
        // Messages start on 4-byte boundaries, so the length is rounded up: one of 61 bytes puts
        // the next at 64.
        off += (h->len + 3u) & ~3u;
      }
    }
  }
  kfree_skb(out);
  kfree_skb(req);
  return count;
}

// A path MTU learned for a destination of a route through an object lives
// on the object's nexthop (for a group, on the member that serves it), and
// the route's cloned-route dump ("ip route show cache") lists it.
void t_exceptions_of_object_routes(struct ktest *t) {
  struct net_device *dev = device_with_address();
  KT_ASSERT_TRUE(t, dev);
  KT_ASSERT_EQ(t, add_via(1, dev, GW2), 0);
  KT_ASSERT_EQ(t, add_via(2, dev, GW3), 0);
  KT_ASSERT_EQ(t, add_via(3, dev, GW4), 0);
  const nexthop_grp g[] = {{2, 0, 0, 0}, {3, 0, 0, 0}};
  KT_ASSERT_EQ(t, add_group(10, g, 2), 0);
  struct fib_route_config one = nh_route(1), grp = nh_route(10);
  KT_ASSERT_EQ(t, add_main_route(one, ip(10, 9, 0, 0), 16), 0);
  KT_ASSERT_EQ(t, add_main_route(grp, ip(10, 8, 0, 0), 16), 0);
  const __be32 dsts[] = {ip(10, 9, 1, 1), ip(10, 8, 1, 1)};
  for (__be32 dst : dsts) {
    struct skbuff *icmp = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT_TRUE(t, icmp);
    // The start of the packet that the error is about: a 20-byte IPv4 header (version 4, 5 words)
    // and 8 zero bytes for the UDP header. It is written from the sender's side, with this host as
    // the source.
    auto *iph = (struct ipv4_header *)skb_put_zero(icmp, 28);
    iph->ver_ihl = 0x45;
    iph->protocol = 17;
    iph->saddr = ip(10, 1, 1, 1);
    iph->daddr = dst;
    ipv4_update_pmtu(icmp, &init_net, 1300, 0, 17);
    kfree_skb(icmp);
    // The flow the error was about, so that a group picks the same member.
    struct ipv4_flow_key fl = {};
    fl.destination = dst;
    fl.source = ip(10, 1, 1, 1);
    fl.protocol = 17;
    struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(rt));
    // The value learned from the error, 1300, must now apply to the output route of the same flow.
    KT_EXPECT_EQ(t, ipv4_route_mtu(&rt->dst), 1300u);
    ip_rt_put(rt);
    struct fib_lookup_result res;
    KT_ASSERT_EQ(t, lookup(dst, &res), 0);
    __be32 listed = 0;
    // The exception sits on a nexthop object and not in the record, so the dump has to go through
    // the record's object to find it. One message for the group shows that a single member learned
    // it.
    KT_EXPECT_EQ(t, exception_messages(res.info, &listed), 1);
    KT_EXPECT_EQ(t, listed, dst);
  }
  clear_objects();
  tst_destroy(dev);
}

// The cases share init_net and reuse ids such as 1, so an object left by one case would make a
// later create fail with -EEXIST.
const struct ktest_case cases[] = {
    KTEST_CASE(t_route_requests),
    KTEST_CASE(t_single_objects), KTEST_CASE(t_groups), KTEST_CASE(t_replace),
    KTEST_CASE(t_routes),         KTEST_CASE(t_encapsulation), KTEST_CASE(t_device_events), KTEST_CASE(t_dump),
    KTEST_CASE(t_dump_largest_id), KTEST_CASE(t_exceptions_of_object_routes),
    KTEST_CASE(t_route_query_protocol), KTEST_CASE(t_ipv6_gateways),
};

}  // namespace

KTEST_SUITE(nexthop_objects, cases);
