// Bridge routing netlink over a kernel-made socket: the "bridge" link kind
// (creation, attribute refusals, the address check before registration),
// port attributes and state in family-7 link requests, VLAN lists in the
// address-family data with their range rules, the compressed VLAN list,
// VLAN tunnel entries, and the VLAN messages 112-114 with per-VLAN state,
// tunnel mapping, dump compression and notices on group 33; the per-VLAN
// extended statistics and their resume index.
#include "br_fixture.h"
#include "../br_netlink.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/socket.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

using br_test::rig;

constexpr u16 RTM_DELLINK = 17, RTM_GETLINK = 18, RTM_SETLINK = 19, RTM_NEWVLAN = 112, RTM_DELVLAN = 113,
              RTM_GETVLAN = 114;
constexpr u16 IFLA_IFNAME = 3, IFLA_LINKINFO = 18, IFLA_EXT_MASK = 29, IFLA_INFO_KIND = 1, IFLA_INFO_DATA = 2;
// Or-ed into an attribute type by hand, because req::nest writes the type just as it is given. A
// caller can therefore leave the flag out, which one refusal row in vlan_messages does to provoke
// the error.
constexpr u16 NESTED = NLA_F_NESTED;

// ---- a routing-netlink client ----------------------------------------------------------------------------

struct socket *client(u32 port) {
  // Returns a bound raw socket that the caller must release, or null. When the bind fails the
  // socket is released here, so a null result leaves nothing to clean up.
  struct socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) return nullptr;
  // The port id must be free in the namespace, so the tests use distinct ids from 0x4e01 to
  // 0x4e08. The last field, the group mask, stays 0 because groups are joined later through a
  // socket option.
  struct sockaddr_netlink a = {AF_NETLINK, 0, port, 0};
  if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

// Calls the protocol's own setsockopt with a pointer into kernel memory, which is_kernel marks as
// such. A nonzero result means the option was refused.
int set_opt(struct socket *s, int opt, int val) {
  struct sockopt_value v = {};
  v.kernel = &val;
  v.is_kernel = true;
  return s->ops->setsockopt(s, SOL_NETLINK, opt, v, sizeof(val));
}

// Both acknowledgement options matter to wait_ack. NETLINK_EXT_ACK adds the error text as an
// attribute, and NETLINK_CAP_ACK keeps the request's payload out of the reply, so that the
// attributes start at a fixed offset. Group 0 joins nothing. If an option fails, the socket is
// released and null returned.
struct socket *admin(u32 port, int group = 0) {
  struct socket *s = client(port);
  if (s && (set_opt(s, NETLINK_EXT_ACK, 1) || set_opt(s, NETLINK_CAP_ACK, 1) ||
            (group && set_opt(s, NETLINK_ADD_MEMBERSHIP, group)))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

// Does not block: an empty queue gives a negative result, which the loops below take as the end of
// what is waiting. The tests thus count on replies and notices being queued by the time the send
// returns.
int recv_one(struct socket *s, void *buf, size_t len) {
  struct sockaddr_storage name = {};
  struct sock_msg msg = {};
  msg.name = &name;
  struct kvec v = {buf, len};
  return kernel_recvmsg(s, &msg, &v, 1, len, MSG_DONTWAIT);
}

// A request with nests.
struct req {
  // The whole request has to fit in these 512 bytes. The constructor zeroes them, so the padding
  // after short values goes out as zeros, and the alignment allows the header casts below.
  u8 buf[512] __aligned(4);
  u32 len;
  // A stack of the offsets where open nests begin, at most four deep. Offsets let end() find the
  // nest header again and fill in its length.
  u32 open[4];
  int depth;
  // Starts len behind the netlink header and the family header, rounded up to 4: a 16-byte link
  // header puts the first attribute at 32, a 4-byte one at 20. The message length is left for
  // send(). The sequence number is a constant because wait_ack does not compare it.
  req(u16 type, u16 flags, const void *hdr, u32 hdrlen) : buf{}, len(nlmsg_total_size(hdrlen)), open{}, depth(0) {
    auto *nlh = (struct nlmsg_header *)buf;
    nlh->type = type;
    nlh->flags = (u16)(NLM_F_REQUEST | flags);
    nlh->seq = 7;
    memcpy(nlmsg_data(nlh), hdr, hdrlen);
  }
  // The length in the attribute header leaves out the padding, while the write position moves on
  // by the padded size. A one-byte value gets length 5 and takes 8 bytes. Data may be null when n
  // is 0, as nest() uses it.
  req &attr(u16 type, const void *data, int n) {
    auto *a = (struct nlattr *)(buf + len);
    a->type = type;
    a->len = (u16)nla_attr_size(n);
    if (n) memcpy(a + 1, data, (size_t)n);
    len += (u32)nla_total_size(n);
    return *this;
  }
  req &u8v(u16 type, u8 v) { return attr(type, &v, 1); }
  req &u16v(u16 type, u16 v) { return attr(type, &v, 2); }
  req &u32v(u16 type, u32 v) { return attr(type, &v, 4); }
  // Appends the four-byte VLAN record, flags first and then the id.
  req &vinfo(u16 type, u16 flags, u16 vid) {
    bridge_vlan_info i = {flags, vid};
    return attr(type, &i, 4);
  }
  // Writes a bare header whose length covers just itself. The real length is known only when the
  // matching end() runs, so each nest needs its end() before the request is sent.
  req &nest(u16 type) {
    open[depth++] = len;
    return attr(type, nullptr, 0);
  }
  req &end() {
    // Closes the innermost open nest. Its length runs from its own header to the current end,
    // padding of the children included: a nest around a single one-byte value gets 4 + 8 = 12.
    u32 at = open[--depth];
    ((struct nlattr *)(buf + at))->len = (u16)(len - at);
    return *this;
  }
  // Port id 0 in the destination address is the kernel. The total length is stored here, after the
  // last attribute has been appended. The result is negative on failure.
  int send(struct socket *s) {
    ((struct nlmsg_header *)buf)->len = len;
    struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
    struct sock_msg msg = {};
    msg.name = &a;
    msg.namelen = sizeof(a);
    struct kvec v = {buf, len};
    return kernel_sendmsg(s, &msg, &v, 1, len);
  }
};

// The error is 0 or a negative errno from the kernel. Two values stand for failures on the test's
// side: -1000 when no answer was waiting and -1001 when the send failed. The text stays empty when
// the kernel sent none.
struct ack {
  int error;
  char text[112];
};

// Shared by the receiving helpers and some tests. A pointer into it, such as a message header, is
// overwritten by the next receive, drain() or notices() call, so needed values must be read before
// that.
u8 in_buf[8192] __aligned(4);

// The answer to the request last sent, skipping notices and dump parts.
ack wait_ack(struct socket *s) {
  ack r = {-1000, {}};
  int n;
  const struct nlmsg_header *nlh = (const struct nlmsg_header *)in_buf;
  // nlh points at the start of in_buf, so after each receive the loop looks at the new message's
  // type. It ends at an error or done message, or when the queue is empty.
  do n = recv_one(s, in_buf, sizeof(in_buf)); while (n > 0 && nlh->type != NLMSG_ERROR && nlh->type != NLMSG_DONE);
  if (n <= 0) return r;
  // Both message types begin their payload with an int result, so one read serves for both.
  r.error = *(const int *)nlmsg_data(nlh);
  // Attributes follow the fixed part. An error message has 16 bytes of header, 4 of error code and
  // 16 of the echoed request header, which makes 36. A done message has just header and code,
  // which makes 20.
  int at = nlh->type == NLMSG_ERROR ? 36 : 20;
  if (n > at) {
    struct nlattr *tb[NLMSGERR_ATTR_MSG + 1];
    if (!__nla_parse(tb, NLMSGERR_ATTR_MSG, (struct nlattr *)(in_buf + at), n - at, nullptr, 0, nullptr) &&
        tb[NLMSGERR_ATTR_MSG])
      strscpy(r.text, (char *)nla_data(tb[NLMSGERR_ATTR_MSG]), sizeof(r.text));
  }
  return r;
}

// Sends and takes the next answer in the queue. The request needs NLM_F_ACK, otherwise a
// successful one is not answered and the result is -1000.
ack request(struct socket *s, req &q) {
  if (q.send(s) < 0) return {-1001, {}};
  return wait_ack(s);
}

// Throws away what is queued, overwriting in_buf. Tests call it right before an action whose
// notice they want to see, so that notices of earlier setup steps are not mistaken for it.
void drain(struct socket *s) {
  while (recv_one(s, in_buf, sizeof(in_buf)) > 0) {
  }
}

// The family picks the handler: PF_BRIDGE reaches the bridge's port and VLAN handling, 0 the
// general link handling that creates, changes and deletes devices.
struct ifinfo_header link_hdr(int ifindex, u8 family = PF_BRIDGE) {
  struct ifinfo_header h = {};
  h.family = family;
  h.index = ifindex;
  return h;
}

// The fixed header of the VLAN messages, 8 bytes long. parse_entries skips the same 8 bytes to
// reach the attributes.
struct vlan_msg_hdr {
  u8 family, r1;
  u16 r2;
  u32 ifindex;
};

vlan_msg_hdr vlan_hdr(int ifindex) { return {PF_BRIDGE, 0, 0, (u32)ifindex}; }

// ---- the link kind ------------------------------------------------------------------------------------------

// A bridge made with "ip link add NAME type bridge" and the given data.
ack link_add(struct socket *s, const char *name, const u8 *addr, u16 data_attr, const void *data, int n) {
  // Index 0 leaves the choice of index to the kernel. NLM_F_EXCL below makes the request fail if
  // the name already exists, so a success proves that a new device was made.
  struct ifinfo_header h = link_hdr(0, 0);
  req q(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, &h, sizeof(h));
  q.attr(IFLA_IFNAME, name, (int)strlen(name) + 1);
  if (addr) q.attr(1, addr, ETH_ALEN);
  // The lengths count the closing zero byte, as for the name above. This nest stays open so that
  // the optional data nest lands inside it, and the end() after the condition closes it.
  q.nest(IFLA_LINKINFO).attr(IFLA_INFO_KIND, "bridge", 7);
  // A data_attr of 0 means no data nest at all, so the bridge comes up with its defaults.
  if (data_attr) q.nest(IFLA_INFO_DATA).attr(data_attr, data, n).end();
  q.end();
  return request(s, q);
}

// Without NLM_F_CREATE the same message type changes the existing device with this index. The kind
// name has to be sent again, since it says how the data nest is to be read.
ack link_change(struct socket *s, struct net_device *dev, u16 data_attr, const void *data, int n) {
  struct ifinfo_header h = link_hdr(dev->ifindex, 0);
  req q(RTM_NEWLINK, NLM_F_ACK, &h, sizeof(h));
  q.nest(IFLA_LINKINFO).attr(IFLA_INFO_KIND, "bridge", 7).nest(IFLA_INFO_DATA).attr(data_attr, data, n).end().end();
  return request(s, q);
}

// Runs a bridge through its life over netlink: two refused creations, one with VLAN filtering on,
// a table of changes, two readbacks through the kind's callbacks, and deletion. Later steps build
// on earlier ones; for example the -EPERM row needs the filtering that was switched on at
// creation.
void link_kind_attributes(struct ktest *t) {
  struct socket *s = admin(0x4e01);
  KT_ASSERT_TRUE(t, s);
  // A multicast address: the lowest bit of the first byte is set, so it cannot be a device's own
  // address.
  static const u8 bad_addr[ETH_ALEN] = {0x01, 0, 0x5e, 0, 0, 1};
  KT_EXPECT_EQ(t, link_add(s, "brnl0", bad_addr, 0, nullptr, 0).error, -EADDRNOTAVAIL);
  rtnl_lock();
  // The refusal must leave no device behind. The lookup by name needs the rtnl lock, hence the
  // short locked sections here.
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "brnl0") == nullptr);
  rtnl_unlock();
  // A failing option after registration takes the new bridge away again.
  u16 bad_mask = 0x1;
  // Attribute 9 is the group forward mask, checked as group_fwd_mask further down. Bit 0 in it is
  // refused.
  KT_EXPECT_EQ(t, link_add(s, "brnl0", nullptr, 9, &bad_mask, 2).error, -EINVAL);
  rtnl_lock();
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "brnl0") == nullptr);
  rtnl_unlock();
  u8 on = 1;
  // Attribute 7 is VLAN filtering. The assertion ends the test on failure, because the rest works
  // on this device.
  KT_ASSERT_EQ(t, link_add(s, "brnl0", nullptr, 7, &on, 1).error, 0);
  rtnl_lock();
  struct net_device *dev = __dev_get_by_name(&init_net, "brnl0");
  // The lookup takes no reference, so dev and br may be used only until the delete request at the
  // end.
  rtnl_unlock();
  KT_ASSERT_TRUE(t, dev);
  struct br_bridge *br = br_of(dev);
  KT_EXPECT_TRUE(t, br->options & BROPT_VLAN_ENABLED);
  KT_EXPECT_STREQ(t, dev->link_kind->kind, "bridge");

  // One change request and its expected result. The data array has 12 bytes so that it can also
  // hold an option value that is too long; len says how many of them are sent.
  struct change_case {
    u16 attr;
    u8 data[12];
    int len;
    int result;
  };
  // The rows run in order on the same bridge and accepted values stay, so the checks after the
  // loop see the last accepted one. Numbers are given as little-endian bytes, {0x00, 0x40} being
  // 0x4000 and {0xff, 0x0f} being 4095, but VLAN protocols are in network order. The protocol goes
  // to 0x88A8 and then back to 0x8100.
  static const change_case rows[] = {
      {20, {0x01, 0x80, 0xC2, 0, 0, 0x02}, 6, -EINVAL},  // a reserved group address
      {20, {0x01, 0x80, 0xC2, 0, 0, 0x03}, 6, -EINVAL},
      {20, {0x01, 0x80, 0xC2, 0, 0, 0x10}, 6, -EINVAL},  // not link-local
      {20, {0x01, 0x80, 0xC2, 0, 0, 0x0E}, 6, 0},
      {9, {0x04, 0x00}, 2, -EINVAL},                     // bit 2 of the forward mask
      {9, {0x00, 0x40}, 2, 0},                           // 0x4000
      {8, {0x12, 0x34}, 2, -EPROTONOSUPPORT},
      {8, {0x88, 0xA8}, 2, 0},
      {8, {0x81, 0x00}, 2, 0},
      {39, {0xff, 0x0f}, 2, -EINVAL},                    // default PVID 4095
      {39, {5, 0}, 2, -EPERM},                           // not while filtering
      {2, {50, 0, 0, 0}, 4, -ERANGE},                    // hello time below one second
      {46, {1, 0, 0, 0, 1, 0, 0, 0}, 4, -ERANGE},        // the options are exactly 8 bytes
      {46, {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 12, -ERANGE},
      {46, {1, 0, 0, 0, 1, 0, 0, 0}, 8, 0},              // no link-local learning
  };
  for (const auto &row : rows) {
    ack a = link_change(s, dev, row.attr, row.data, row.len);
    if (a.error != row.result) KT_FAIL(t, "attribute %u: %d, expected %d", row.attr, a.error, row.result);
  }
  KT_EXPECT_TRUE(t, br->options & BROPT_GROUP_ADDR_SET);
  KT_EXPECT_EQ(t, br->group_addr[5], 0x0E);
  KT_EXPECT_EQ(t, br->group_fwd_mask, 0x4000);
  KT_EXPECT_TRUE(t, br->options & BROPT_NO_LL_LEARN);
  KT_EXPECT_EQ(t, br->vlan_proto, eth_proto(0x8100));

  // The kind's data comes back in link dumps: find vlan_filtering and group_fwd_mask.
  struct skbuff *skb = nlmsg_new(2048, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb);
  rtnl_lock();
  // fill_info writes its attributes without a nest around them, so the buffer can be parsed from
  // skb->data. The result is kept in err and checked after the lock is dropped.
  int err = dev->link_kind->fill_info(skb, dev);
  rtnl_unlock();
  KT_EXPECT_EQ(t, err, 0);
  // One slot for each type from 0 to 46, the highest one parsed. Types that did not come stay
  // null, so the checks test the pointer before reading.
  struct nlattr *tb[47] = {};
  KT_EXPECT_EQ(t, __nla_parse(tb, 46, (struct nlattr *)skb->data, (int)skb->len, nullptr, 0, nullptr), 0);
  KT_EXPECT_TRUE(t, tb[7] && nla_get_u8(tb[7]) == 1);
  KT_EXPECT_TRUE(t, tb[9] && nla_get_u16(tb[9]) == 0x4000);
  KT_EXPECT_TRUE(t, tb[26] && nla_get_u32(tb[26]) == 16);
  KT_EXPECT_TRUE(t, tb[20] && !memcmp(nla_data(tb[20]), br->group_addr, ETH_ALEN));
  kfree_skb(skb);
  // The kind's size estimate holds everything it fills.
  skb = alloc_skb(4096, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb);
  // Uses up the tailroom except for exactly get_size() bytes. With 4096 bytes free and an estimate
  // of 1000, 3096 are taken. If fill_info writes more than the estimate, it runs out of room and
  // the next check fails.
  skb_put(skb, (unsigned int)(skb_tailroom(skb) - (int)dev->link_kind->get_size(dev)));
  rtnl_lock();
  KT_EXPECT_EQ(t, dev->link_kind->fill_info(skb, dev), 0);
  rtnl_unlock();
  kfree_skb(skb);

  struct ifinfo_header h = link_hdr(dev->ifindex, 0);
  req del(RTM_DELLINK, NLM_F_ACK, &h, sizeof(h));
  KT_EXPECT_EQ(t, request(s, del).error, 0);
  sock_release(s);
}

// ---- family-7 link requests ------------------------------------------------------------------------------

ack port_protinfo(struct socket *s, struct net_device *dev, u16 attr, const void *data, int n, bool nested) {
  struct ifinfo_header h = link_hdr(dev->ifindex);
  // When nested is false, the payload itself is the content of BR_IFLA_PROTINFO, the old form that
  // holds just a state byte, and attr is not used.
  req q(RTM_SETLINK, NLM_F_ACK, &h, sizeof(h));
  if (nested)
    q.nest(BR_IFLA_PROTINFO | NESTED).attr(attr, data, n).end();
  else
    q.attr(BR_IFLA_PROTINFO, data, n);
  return request(s, q);
}

// Sets port attributes one by one through netlink and then checks the port's fields, the size
// estimate of the port data, and the old one-byte state form.
void port_attributes(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brnl1", 2, true));
  struct socket *s = admin(0x4e02);
  KT_ASSERT_TRUE(t, s);
  struct br_port *p = br_test::rig_port(&r, 0);
  struct port_case {
    u16 attr;
    u8 data[4];
    int len;
    int result;
  };
  // Accepted values stay on the port from row to row. Cost 5 is followed by a refused cost 0, so
  // path_cost must still be 5 after the loop. The bytes {0x40, 0} are 64, one above the highest
  // priority.
  static const port_case rows[] = {
      {31, {0x02, 0}, 2, -EINVAL},  // the forward mask may not carry STP
      {31, {0x01, 0}, 2, 0},
      {3, {5, 0, 0, 0}, 4, 0},      // cost 5
      {3, {0, 0, 0, 0}, 4, -ERANGE},
      {2, {0x40, 0}, 2, -ERANGE},   // priority above 63
      {4, {1}, 1, 0},               // hairpin
      {8, {0}, 1, 0},               // learning off
      {1, {9}, 1, -EINVAL},         // no such state
      {34, {0xff, 0xff, 0, 0}, 4, -ENOENT},  // no device with that index
      {24, {}, 0, 0},               // flush, without payload
      {11, {1}, 1, 0},              // of no effect
  };
  for (const auto &row : rows) {
    ack a = port_protinfo(s, p->dev, row.attr, row.data, row.len, true);
    if (a.error != row.result) KT_FAIL(t, "port attribute %u: %d, expected %d", row.attr, a.error, row.result);
  }
  KT_EXPECT_EQ(t, p->group_fwd_mask, 1);
  // The port size estimate holds everything the port fill writes (with a backup port set).
  {
    // Held for the whole block, because the backup port is changed and the kind's callbacks are
    // called directly here rather than through a request that takes the lock.
    rtnl_lock();
    KT_EXPECT_EQ(t, br_port_set_backup(p, br_test::rig_port(&r, 1)->dev), 0);
    const struct rtnl_link_kind *kind = rtnl_link_kind_find("bridge");
    struct skbuff *skb = alloc_skb(4096, GFP_KERNEL);
    if (kind && skb) {
      // The same method as for the bridge's own data: just the estimated number of bytes is left
      // free, so an estimate that is too small makes the fill fail.
      skb_put(skb, (unsigned int)(skb_tailroom(skb) - (int)kind->get_port_size(r.br_dev, p->dev)));
      KT_EXPECT_EQ(t, kind->fill_port_info(skb, r.br_dev, p->dev), 0);
    }
    // Reached with a null buffer too if the allocation failed, which kfree_skb accepts.
    kfree_skb(skb);
    KT_EXPECT_EQ(t, br_port_set_backup(p, nullptr), 0);
    rtnl_unlock();
  }
  KT_EXPECT_EQ(t, p->path_cost, 5u);
  KT_EXPECT_TRUE(t, p->flags & BR_HAIRPIN_MODE);
  KT_EXPECT_FALSE(t, p->flags & BR_LEARNING);
  // A bare state byte (disabled: the port selection leaves it so), and an empty one.
  u8 state = BR_STATE_DISABLED;
  // Checked first so that the following request is known to have caused the change to disabled.
  KT_EXPECT_EQ(t, p->state, BR_STATE_FORWARDING);
  KT_EXPECT_EQ(t, port_protinfo(s, p->dev, 0, &state, 1, false).error, 0);
  KT_EXPECT_EQ(t, p->state, BR_STATE_DISABLED);
  KT_EXPECT_EQ(t, port_protinfo(s, p->dev, 0, nullptr, 0, false).error, -EINVAL);
  sock_release(s);
  br_test::rig_destroy(&r);
}

// RTM_SETLINK adds the VLANs and RTM_DELLINK removes them. The records go into one nest in the
// order given, which matters because a range is a begin record followed directly by its end
// record.
ack af_request(struct socket *s, u16 type, struct net_device *dev, const bridge_vlan_info *infos, int n) {
  struct ifinfo_header h = link_hdr(dev->ifindex);
  req q(type, NLM_F_ACK, &h, sizeof(h));
  q.nest(BR_IFLA_AF_SPEC);
  // The bridge device's own VLANs are asked for with "self".
  if (dev->priv_flags & IFF_EBRIDGE) q.u16v(BR_AF_FLAGS, 2);
  for (int i = 0; i < n; i++) q.vinfo(BR_AF_VLAN_INFO, infos[i].flags, infos[i].vid);
  q.end();
  return request(s, q);
}

void af_vlan_lists(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brnl2", 1, true));
  struct socket *s = admin(0x4e03);
  // Group 1 carries the link notices. A second socket listens, so notices do not mix with the
  // answers that wait_ack reads from the first.
  struct socket *watch = admin(0x4e04, 1);
  KT_ASSERT_TRUE(t, s && watch);
  struct br_port *p = br_test::rig_port(&r, 0);
  struct range_case {
    bridge_vlan_info infos[3];
    int n;
    int result;
    const char *text;
    int added;  // VLANs the port has afterwards besides VLAN 1
  };
  // The first row adds 10 to 20, which is 11 VLANs. The others must be refused without adding
  // anything, so the expected number stays 11 for each. A refused range that had already added
  // VLAN 30 would show up as 12.
  static const range_case rows[] = {
      {{{VLAN_INFO_RANGE_BEGIN, 10}, {VLAN_INFO_RANGE_END, 20}}, 2, 0, "", 11},
      {{{VLAN_INFO_RANGE_BEGIN, 30}, {VLAN_INFO_RANGE_END, 30}}, 2, -EINVAL,
       "bridge: End vlan id is less than or equal to start vlan id", 11},
      {{{VLAN_INFO_RANGE_BEGIN | VLAN_INFO_PVID, 30}, {VLAN_INFO_RANGE_END, 31}}, 2, -EINVAL,
       "bridge: Pvid isn't allowed in a range", 11},
      {{{VLAN_INFO_RANGE_BEGIN, 30}, {VLAN_INFO_RANGE_BEGIN, 31}}, 2, -EINVAL,
       "bridge: Found a new vlan range start while processing one", 11},
      {{{VLAN_INFO_RANGE_BEGIN, 30}, {0, 31}}, 2, -EINVAL, "bridge: Vlan range end flag is missing", 11},
      {{{0, 4095}}, 1, -EINVAL, "bridge: Vlan id is invalid", 11},
      {{{0, 0}}, 1, -EINVAL, "bridge: Vlan id is invalid", 11},
  };
  for (const auto &row : rows) {
    ack a = af_request(s, RTM_SETLINK, p->dev, row.infos, row.n);
    if (a.error != row.result || strcmp(a.text, row.text))
      KT_FAIL(t, "vlan %u: %d \"%s\", expected %d \"%s\"", row.infos[0].vid, a.error, a.text, row.result, row.text);
    // The extra one is VLAN 1, which the port has from the start, so the count is 12 after each
    // row.
    KT_EXPECT_EQ(t, p->vlan_group->usable_count, (u16)(1 + row.added));
  }
  // A VLAN record of the wrong size.
  {
    struct ifinfo_header h = link_hdr(p->dev->ifindex);
    req q(RTM_SETLINK, NLM_F_ACK, &h, sizeof(h));
    u16 half = 12;
    // The record is two bytes long instead of the four that flags and id take.
    q.nest(BR_IFLA_AF_SPEC).attr(BR_AF_VLAN_INFO, &half, 2).end();
    KT_EXPECT_EQ(t, request(s, q).error, -EINVAL);
  }
  // A removal is announced as a new-link message carrying the VLAN list.
  drain(watch);
  // VLAN 15 lies inside the range added above, so this also shows that a single VLAN can be taken
  // out of a range.
  bridge_vlan_info gone = {0, 15};
  KT_EXPECT_EQ(t, af_request(s, RTM_DELLINK, p->dev, &gone, 1).error, 0);
  KT_EXPECT_TRUE(t, vlan_find(p->vlan_group, 15) == nullptr);
  // The queue was emptied just before the removal, so the first message waiting is the one it
  // caused.
  int n = recv_one(watch, in_buf, sizeof(in_buf));
  KT_ASSERT_GE(t, n, (int)NLMSG_HDRLEN);
  const struct nlmsg_header *nlh = (const struct nlmsg_header *)in_buf;
  KT_EXPECT_EQ(t, nlh->type, RTM_NEWLINK);
  const struct ifinfo_header *ifm = (const struct ifinfo_header *)nlmsg_data(nlh);
  KT_EXPECT_EQ(t, ifm->family, PF_BRIDGE);
  KT_EXPECT_EQ(t, ifm->index, p->dev->ifindex);
  // Bridge-only VLANs through the bridge device.
  bridge_vlan_info self = {0, 40};
  KT_EXPECT_EQ(t, af_request(s, RTM_SETLINK, r.br_dev, &self, 1).error, 0);
  struct vlan_entry *v = vlan_find(r.br->vlan_group, 40);
  // The entry must count as the bridge's own VLAN. An entry in the bridge's group alone would not
  // show that, so the flag test is needed as well.
  KT_EXPECT_TRUE(t, v && br_vlan_is_brentry(v));
  sock_release(watch);
  sock_release(s);
  br_test::rig_destroy(&r);
}

// The VLAN entries of an address-family nest as {flags, vid} pairs.
int collect_infos(struct skbuff *skb, bridge_vlan_info *out, int max) {
  int n = 0;
  struct nlattr *a;
  int rem;
  nla_for_each_attr(a, (struct nlattr *)skb->data, (int)skb->len, rem) {
    // Records beyond max are dropped, so n cannot pass the end of out. Callers pass more room than
    // they expect records, so that a surplus one is still counted.
    if (nla_type(a) != BR_AF_VLAN_INFO || n == max) continue;
    memcpy(&out[n++], nla_data(a), sizeof(*out));
  }
  return n;
}

// Calls the add and fill functions directly instead of going through a socket, so it holds the
// rtnl lock itself for that work.
void vlan_list_compression(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brnl3", 1, false));
  struct br_port *p = br_test::rig_port(&r, 0);
  rtnl_lock();
  bool changed;
  // VLAN 1 is the port's default PVID (untagged).
  static const bridge_vlan_info adds[] = {{0, 2}, {0, 3}, {0, 5}, {VLAN_INFO_UNTAGGED, 6}, {VLAN_INFO_UNTAGGED, 7},
                                          {0, 8}};
  for (const auto &a : adds) KT_EXPECT_EQ(t, vlan_port_add(p, a.vid, a.flags, &changed), 0);
  struct list_case {
    bool compressed;
    bridge_vlan_info expect[10];
    int n;
  };
  constexpr u16 B = VLAN_INFO_RANGE_BEGIN, E = VLAN_INFO_RANGE_END, U = VLAN_INFO_UNTAGGED, P = VLAN_INFO_PVID;
  // VLANs 2 and 3 are neighbours with equal flags and form a pair. 4 is missing, so 5 stands
  // alone. 6 and 7 are both untagged and pair up with that flag on both ends. 8 follows 7 but is
  // tagged, so it starts anew. A range of two still takes two records, so both forms have seven
  // entries.
  static const list_case rows[] = {
      {true, {{P | U, 1}, {B, 2}, {E, 3}, {0, 5}, {U | B, 6}, {U | E, 7}, {0, 8}}, 7},
      {false, {{P | U, 1}, {0, 2}, {0, 3}, {0, 5}, {U, 6}, {U, 7}, {0, 8}}, 7},
  };
  for (const auto &row : rows) {
    struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb);
    KT_EXPECT_EQ(t, br_vlan_list_fill(skb, p->vlan_group, row.compressed), 0);
    bridge_vlan_info got[12];
    int n = collect_infos(skb, got, 12);
    KT_EXPECT_EQ(t, n, row.n);
    // Bounded by both counts, so a wrong number of records is reported above without reading
    // unfilled entries here.
    for (int i = 0; i < n && i < row.n; i++)
      if (got[i].vid != row.expect[i].vid || got[i].flags != row.expect[i].flags)
        KT_FAIL(t, "entry %d: %#x/%u, expected %#x/%u", i, got[i].flags, got[i].vid, row.expect[i].flags,
                row.expect[i].vid);
    kfree_skb(skb);
  }
  // A message too small for the list is refused, not cut.
  struct skbuff *tiny = alloc_skb(16, GFP_KERNEL);
  KT_ASSERT_TRUE(t, tiny);
  // Seven entries of 8 bytes, a 4-byte header and a 4-byte record each, need 56 bytes. The
  // allocator may give more room than asked for, so the refusal is expected only when the real
  // tailroom is smaller than that.
  if (skb_tailroom(tiny) < 7 * 8) KT_EXPECT_EQ(t, br_vlan_list_fill(tiny, p->vlan_group, false), -EMSGSIZE);
  kfree_skb(tiny);
  rtnl_unlock();
  br_test::rig_destroy(&r);
}

// ---- VLAN tunnel entries ----------------------------------------------------------------------------------------

ack tunnel_request(struct socket *s, u16 type, struct net_device *dev, const bridge_vlan_tunnel_record *recs, int n) {
  struct ifinfo_header h = link_hdr(dev->ifindex);
  req q(type, NLM_F_ACK, &h, sizeof(h));
  q.nest(BR_IFLA_AF_SPEC);
  for (int i = 0; i < n; i++) {
    // Each record gets its own nest, so the ends of a range are two nests in a row.
    q.nest(BR_AF_VLAN_TUNNEL_INFO).u32v(BR_TUNNEL_ID, recs[i].tunid);
    // The id 0xffff is a marker of this helper: the attribute is left out, to test a record
    // without a VLAN id. Flags of 0 are left out as well.
    if (recs[i].vid != 0xffff) q.u16v(BR_TUNNEL_VID, recs[i].vid);
    if (recs[i].flags) q.u16v(BR_TUNNEL_FLAGS, recs[i].flags);
    q.end();
  }
  q.end();
  return request(s, q);
}

// Maps VLANs to tunnel ids through link requests, reads the mapping back as a list, and then
// removes it in two ways, by request and by switching off the port's tunnel flag.
void af_tunnel_entries(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brnl4", 1, true));
  struct socket *s = admin(0x4e05);
  KT_ASSERT_TRUE(t, s);
  struct br_port *p = br_test::rig_port(&r, 0);
  rtnl_lock();
  bool changed;
  // The VLANs must be on the port before they can be mapped. 103 is added but not mapped in the
  // table, so the later checks also cover a gap.
  for (u16 vid = 100; vid <= 104; vid++) vlan_port_add(p, vid, 0, &changed);
  rtnl_unlock();
  constexpr u16 B = VLAN_INFO_RANGE_BEGIN, E = VLAN_INFO_RANGE_END;
  static const bridge_vlan_tunnel_record one = {7000, 104, 0};
  // Only a tunnel port takes tunnel entries.
  KT_EXPECT_EQ(t, tunnel_request(s, RTM_SETLINK, p->dev, &one, 1).error, -EINVAL);
  u8 on = 1;
  // Attribute 29 is the port's tunnel flag. Without it the same entry was refused just above, and
  // the table's accepted rows need it.
  KT_ASSERT_EQ(t, port_protinfo(s, p->dev, 29, &on, 1, true).error, 0);
  struct tunnel_case {
    bridge_vlan_tunnel_record recs[2];
    int n;
    int result;
  };
  // Both ends of a range must be the same distance apart in VLANs and tunnel ids. In the first row
  // they are 2 and 3 apart, in the accepted range both 2, which maps 100 to 5000, 101 to 5001 and
  // 102 to 5002.
  static const tunnel_case rows[] = {
      {{{5000, 100, B}, {5003, 102, E}}, 2, -EINVAL},  // spans differ
      {{{5000, 100, B}, {5001, 101, B}}, 2, -EINVAL},  // a begin while one is open
      {{{5000, 100, E}}, 1, -EINVAL},                  // an end without a begin
      {{{5000, 4095, 0}}, 1, -ERANGE},
      {{{5000, 0xffff, 0}}, 1, -EINVAL},               // no VLAN id
      {{{5000, 100, B}, {5002, 102, E}}, 2, 0},
      {{{7000, 104, 0}}, 1, 0},
  };
  for (const auto &row : rows) {
    ack a = tunnel_request(s, RTM_SETLINK, p->dev, row.recs, row.n);
    if (a.error != row.result) KT_FAIL(t, "tunnel %u: %d, expected %d", row.recs[0].vid, a.error, row.result);
  }
  // Tunnel ids for VLANs 100 to 104 in order. The 0 stands for 103, which exists but has no
  // mapping.
  static const u32 expect[] = {5000, 5001, 5002, 0, 7000};
  for (u16 i = 0; i < 5; i++) {
    struct vlan_entry *v = vlan_find(p->vlan_group, (u16)(100 + i));
    KT_EXPECT_TRUE(t, v && br_vlan_tunnel_num(v) == expect[i]);
  }
  // The list: 100..102 as a pair on 5000..5002, then 104 alone.
  struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
  rtnl_lock();
  KT_EXPECT_EQ(t, br_tunnel_list_fill(skb, p->vlan_group), 0);
  rtnl_unlock();
  bridge_vlan_tunnel_record got[4] = {};
  int n = 0;
  struct nlattr *a;
  int rem;
  nla_for_each_attr(a, (struct nlattr *)skb->data, (int)skb->len, rem) {
    // n grows only when the entry parses, so a failed one leaves its slot to the next.
    if (n < 4 && !br_tunnel_info_parse(a, &got[n])) n++;
  }
  kfree_skb(skb);
  KT_EXPECT_EQ(t, n, 3);
  static const bridge_vlan_tunnel_record want[] = {{5000, 100, B}, {5002, 102, E}, {7000, 104, 0}};
  for (int i = 0; i < 3 && i < n; i++)
    KT_EXPECT_TRUE(t, got[i].tunid == want[i].tunid && got[i].vid == want[i].vid && got[i].flags == want[i].flags);
  // Removing through the same list, and the flag going off drops the rest.
  static const bridge_vlan_tunnel_record unmap = {7000, 104, 0};
  KT_EXPECT_EQ(t, tunnel_request(s, RTM_DELLINK, p->dev, &unmap, 1).error, 0);
  KT_EXPECT_EQ(t, br_vlan_tunnel_num(vlan_find(p->vlan_group, 104)), 0u);
  u8 off = 0;
  KT_EXPECT_EQ(t, port_protinfo(s, p->dev, 29, &off, 1, true).error, 0);
  // 101 was still mapped to 5001 until now, and its mapping must be gone once the flag is off. The
  // VLAN entry itself stays on the port.
  KT_EXPECT_EQ(t, br_vlan_tunnel_num(vlan_find(p->vlan_group, 101)), 0u);
  sock_release(s);
  br_test::rig_destroy(&r);
}

// ---- VLAN messages 112-114 ---------------------------------------------------------------------------------------

struct entry_req {
  // Describes one VLAN entry of a request, with a marker value for each optional part that
  // vlan_request leaves out.
  u16 flags, vid, range;  // range 0: none
  int state;              // -1: none
  // Wider than the 32-bit command sent, so that -1 can mean no tunnel nest without taking a valid
  // command value.
  s64 tunnel_cmd;         // -1: none
  u32 tunnel_id;
};

// Puts n entries into one message, in order. Setting nested to false sends the entry type without
// the nested flag, which the kernel must refuse.
ack vlan_request(struct socket *s, u16 type, int ifindex, const entry_req *e, int n, bool nested = true) {
  vlan_msg_hdr h = vlan_hdr(ifindex);
  req q(type, NLM_F_ACK, &h, sizeof(h));
  for (int i = 0; i < n; i++) {
    q.nest(nested ? (u16)(1 | NESTED) : (u16)1);
    q.vinfo(1, e[i].flags, e[i].vid);
    if (e[i].range) q.u16v(2, e[i].range);
    if (e[i].state >= 0) q.u8v(3, (u8)e[i].state);
    if (e[i].tunnel_cmd >= 0) {
      q.nest(4 | NESTED).u32v(2, (u32)e[i].tunnel_cmd);
      // An id of 0 leaves the attribute out. Removing a mapping needs no id, and setting one
      // without it is a case under test.
      if (e[i].tunnel_id) q.u32v(1, e[i].tunnel_id);
      q.end();
    }
    q.end();
  }
  return request(s, q);
}

// A VLAN message's entries: first id, flags, range end (0 none), state (-1 none), tunnel id, counters seen.
struct seen_entry {
  u16 vid, flags, last;
  int state;
  u32 tunnel;
  bool stats;
};

// Appends the entries found in one message behind the n already in out and returns the new count,
// so that callers can collect over several messages. Entries that do not parse or lack the VLAN
// record are skipped.
int parse_entries(const struct nlmsg_header *nlh, seen_entry *out, int max, int n) {
  struct nlattr *a;
  int rem;
  nla_for_each_attr(a, nlmsg_attrdata(nlh, 8), nlmsg_attrlen(nlh, 8), rem) {
    if (nla_type(a) != 1 || n == max) continue;
    struct nlattr *tb[6] = {};
    if (__nla_parse(tb, 5, (struct nlattr *)nla_data(a), nla_len(a), nullptr, 0, nullptr) || !tb[1]) continue;
    bridge_vlan_info info;
    memcpy(&info, nla_data(tb[1]), 4);
    seen_entry &e = out[n++];
    // Attributes that did not come get the marker values, 0 for the range end and -1 for the
    // state. The counters themselves are not read, just their presence.
    e = {info.vid, info.flags, tb[2] ? nla_get_u16(tb[2]) : (u16)0, tb[3] ? nla_get_u8(tb[3]) : -1, 0, tb[5] != nullptr};
    if (tb[4]) {
      struct nlattr *tt[3] = {};
      if (!__nla_parse(tt, 2, (struct nlattr *)nla_data(tb[4]), nla_len(tb[4]), nullptr, 0, nullptr) && tt[1])
        e.tunnel = nla_get_u32(tt[1]);
    }
  }
  return n;
}

// The receives the last dump took.
int dump_reads;

// A dump (type 114) of one device; the entries in order.
int vlan_dump(struct socket *s, int ifindex, u32 flags, seen_entry *out, int max) {
  // Returns the number of entries or a negative value: -1 when the send failed, -2 when nothing
  // more was waiting before the end, -3 after 64 receives without an end, or the error the kernel
  // reported.
  vlan_msg_hdr h = vlan_hdr(ifindex);
  req q(RTM_GETVLAN, NLM_F_DUMP, &h, sizeof(h));
  // The dump flags go out as attribute 1. A value of 1 asks for counters with the entries, as the
  // table in vlan_dump_and_tunnels uses it.
  if (flags) q.u32v(1, flags);
  if (q.send(s) < 0) return -1;
  int n = 0;
  dump_reads = 0;
  for (int guard = 0; guard < 64; guard++) {
    int len = recv_one(s, in_buf, sizeof(in_buf));
    if (len <= 0) return -2;
    dump_reads++;
    // One receive can bring several messages, and the done message may share a buffer with the
    // entries, so the whole buffer is walked.
    for (const struct nlmsg_header *nlh = (const struct nlmsg_header *)in_buf; nlmsg_ok(nlh, len);
         nlh = nlmsg_next(nlh, &len)) {
      if (nlh->type == NLMSG_DONE) return n;
      if (nlh->type == NLMSG_ERROR) return *(const int *)nlmsg_data(nlh);
      if (nlh->type == RTM_NEWVLAN) n = parse_entries(nlh, out, max, n);
    }
  }
  return -3;
}

// The notices waiting on a group-33 socket.
int notices(struct socket *s, u16 *types, seen_entry *out, int max) {
  int n = 0, len;
  // The room is checked before receiving, so a notice is not taken from the queue when there is no
  // place to store it.
  while (n < max && (len = recv_one(s, in_buf, sizeof(in_buf))) > 0) {
    const struct nlmsg_header *nlh = (const struct nlmsg_header *)in_buf;
    if (nlh->type != RTM_NEWVLAN && nlh->type != RTM_DELVLAN) continue;
    int before = n;
    n = parse_entries(nlh, out, max, n);
    // One message may hold several entries, so its type is recorded for each of them and types
    // runs parallel to out.
    for (int i = before; i < n; i++) types[i] = nlh->type;
  }
  return n;
}

// Tests adding, changing and deleting VLANs with the VLAN messages, and the notices that a second
// socket on group 33 receives. The steps share one port: the refusal rows count on VLANs 10 to 20
// being there, and the deletion comes after them.
void vlan_messages(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brnl5", 1, true));
  struct socket *s = admin(0x4e06);
  struct socket *watch = admin(0x4e07, 33);
  KT_ASSERT_TRUE(t, s && watch);
  struct br_port *p = br_test::rig_port(&r, 0);
  int port = p->dev->ifindex;
  const entry_req add_range = {VLAN_INFO_UNTAGGED, 10, 20, -1, -1, 0};
  KT_ASSERT_EQ(t, vlan_request(s, RTM_NEWVLAN, port, &add_range, 1).error, 0);
  for (u16 vid = 10; vid <= 20; vid++) KT_EXPECT_TRUE(t, vlan_find(p->vlan_group, vid));
  drain(watch);
  // VLAN_INFO_ONLY_OPTS changes options of VLANs that exist and adds none. The three VLANs get the
  // same state, so a single notice with the range 12 to 14 is expected.
  const entry_req state_only = {VLAN_INFO_ONLY_OPTS, 12, 14, BR_STATE_BLOCKING, -1, 0};
  KT_EXPECT_EQ(t, vlan_request(s, RTM_NEWVLAN, port, &state_only, 1).error, 0);
  u16 types[8];
  seen_entry got[8];
  int n = notices(watch, types, got, 8);
  KT_EXPECT_EQ(t, n, 1);
  if (n >= 1) {
    KT_EXPECT_EQ(t, types[0], RTM_NEWVLAN);
    KT_EXPECT_EQ(t, got[0].vid, 12);
    KT_EXPECT_EQ(t, got[0].last, 14);
    KT_EXPECT_EQ(t, got[0].state, BR_STATE_BLOCKING);
  }
  KT_EXPECT_EQ(t, vlan_find(p->vlan_group, 12)->state, BR_STATE_BLOCKING);
  // 15 lies just outside the range and must keep its state.
  KT_EXPECT_EQ(t, vlan_find(p->vlan_group, 15)->state, BR_STATE_FORWARDING);
  // The same state again changes nothing and announces nothing.
  KT_EXPECT_EQ(t, vlan_request(s, RTM_NEWVLAN, port, &state_only, 1).error, 0);
  KT_EXPECT_EQ(t, notices(watch, types, got, 8), 0);

  struct refusal {
    entry_req e;
    bool nested;
    int result;
    const char *text;
  };
  // Each row breaks one rule. 19 to 22 fails because the port has VLANs just up to 20, so the end
  // of the range is missing. The last row fails because this port's tunnel flag was not switched
  // on.
  static const refusal rows[] = {
      {{VLAN_INFO_PVID, 30, 32, -1, -1, 0}, true, -EINVAL, "bridge: Pvid isn't allowed in a range"},
      {{0, 30, 30, -1, -1, 0}, true, -EINVAL, "bridge: End vlan id is less than or equal to start vlan id"},
      {{0, 30, 4095, -1, -1, 0}, true, -EINVAL, "bridge: Vlan id is invalid"},
      {{0, 4095, 0, -1, -1, 0}, true, -EINVAL, "bridge: Vlan id is invalid"},
      {{VLAN_INFO_RANGE_BEGIN, 30, 0, -1, -1, 0}, true, -EINVAL,
       "bridge: Old-style vlan ranges are not allowed when using RTM vlan calls"},
      {{0, 30, 0, -1, -1, 0}, false, -EINVAL, "NLA_F_NESTED is missing"},
      {{VLAN_INFO_ONLY_OPTS, 10, 0, 5, -1, 0}, true, -EINVAL, "bridge: Invalid vlan state"},
      {{VLAN_INFO_ONLY_OPTS, 19, 22, 1, -1, 0}, true, -ENOENT,
       "bridge: Vlan range end doesn't exist, can't process options"},
      {{VLAN_INFO_ONLY_OPTS, 10, 0, -1, BR_RTM_SETLINK, 5}, true, -EINVAL,
       "bridge: Port doesn't have tunnel flag set"},
  };
  for (const auto &row : rows) {
    ack a = vlan_request(s, RTM_NEWVLAN, port, &row.e, 1, row.nested);
    if (a.error != row.result || strcmp(a.text, row.text))
      KT_FAIL(t, "vlan %u: %d \"%s\", expected %d \"%s\"", row.e.vid, a.error, a.text, row.result, row.text);
  }
  // Requests without entries, and for devices that are no bridge or port.
  vlan_msg_hdr h = vlan_hdr(port);
  // A correct header without a single entry, which must be reported as an error and not as an
  // empty success.
  req empty(RTM_NEWVLAN, NLM_F_ACK, &h, sizeof(h));
  ack a = request(s, empty);
  KT_EXPECT_EQ(t, a.error, -EINVAL);
  KT_EXPECT_STREQ(t, a.text, "bridge: No vlans found to process");
  struct net_device *lone = dev_test::tst_create();
  KT_ASSERT_TRUE(t, lone);
  // A plain, valid entry, so the refusals of the next two requests come from the device: the first
  // exists but is neither bridge nor port, the second index belongs to no device.
  const entry_req any = {0, 10, 0, -1, -1, 0};
  a = vlan_request(s, RTM_NEWVLAN, lone->ifindex, &any, 1);
  KT_EXPECT_EQ(t, a.error, -EINVAL);
  KT_EXPECT_STREQ(t, a.text, "bridge: The device is not a valid bridge or bridge port");
  dev_test::tst_destroy(lone);
  KT_EXPECT_EQ(t, vlan_request(s, RTM_NEWVLAN, 0x7fff0000, &any, 1).error, -ENODEV);
  u8 short_hdr[4] = {PF_BRIDGE};
  // Four bytes where the VLAN header takes eight.
  req shorty(RTM_NEWVLAN, NLM_F_ACK, short_hdr, 4);
  a = request(s, shorty);
  KT_EXPECT_EQ(t, a.error, -EINVAL);
  KT_EXPECT_STREQ(t, a.text, "Invalid header length");

  // Deleting a range announces its removal.
  drain(watch);
  // The end of the range added first. The three removals must arrive as one notice from 18 to 20.
  const entry_req del = {0, 18, 20, -1, -1, 0};
  KT_EXPECT_EQ(t, vlan_request(s, RTM_DELVLAN, port, &del, 1).error, 0);
  KT_EXPECT_TRUE(t, vlan_find(p->vlan_group, 19) == nullptr);
  n = notices(watch, types, got, 8);
  KT_EXPECT_EQ(t, n, 1);
  if (n >= 1) KT_EXPECT_TRUE(t, types[0] == RTM_DELVLAN && got[0].vid == 18 && got[0].last == 20);

  // The kernel's own spanning tree owns the states.
  rtnl_lock();
  // Set directly in the bridge's structure, under the lock, so that no spanning tree has to be
  // started for this check. It is set back below before the rig is torn down.
  r.br->stp_enabled = BR_KERNEL_STP;
  rtnl_unlock();
  const entry_req st = {VLAN_INFO_ONLY_OPTS, 10, 0, 1, -1, 0};
  a = vlan_request(s, RTM_NEWVLAN, port, &st, 1);
  KT_EXPECT_EQ(t, a.error, -EBUSY);
  KT_EXPECT_STREQ(t, a.text, "bridge: Can't modify vlan state when using kernel STP");
  rtnl_lock();
  r.br->stp_enabled = BR_NO_STP;
  rtnl_unlock();
  sock_release(watch);
  sock_release(s);
  br_test::rig_destroy(&r);
}

// Checks which neighbouring VLANs a dump joins into one entry. Flags, requested counters and
// tunnel mappings each get a case that splits or joins them.
void vlan_dump_and_tunnels(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brnl6", 1, true));
  struct socket *s = admin(0x4e08);
  KT_ASSERT_TRUE(t, s);
  struct br_port *p = br_test::rig_port(&r, 0);
  int port = p->dev->ifindex;
  // VLAN 1 is the default PVID, untagged; 2, 3 and 5 tagged.
  const entry_req adds[] = {{0, 2, 3, -1, -1, 0}, {0, 5, 0, -1, -1, 0}};
  KT_ASSERT_EQ(t, vlan_request(s, RTM_NEWVLAN, port, adds, 2).error, 0);
  struct dump_case {
    u32 flags;
    seen_entry expect[5];
    int n;
  };
  constexpr u16 P = VLAN_INFO_PVID, U = VLAN_INFO_UNTAGGED;
  // Without counters, 2 and 3 agree and come as one entry, while 1 has other flags and 5 is not
  // adjacent. With counters each VLAN needs its own entry to carry them, which gives four.
  static const dump_case rows[] = {
      {0, {{1, P | U, 0, 3, 0, false}, {2, 0, 3, 3, 0, false}, {5, 0, 0, 3, 0, false}}, 3},
      {1, {{1, P | U, 0, 3, 0, true}, {2, 0, 0, 3, 0, true}, {3, 0, 0, 3, 0, true}, {5, 0, 0, 3, 0, true}}, 4},
  };
  for (const auto &row : rows) {
    seen_entry got[8];
    int n = vlan_dump(s, port, row.flags, got, 8);
    KT_EXPECT_EQ(t, n, row.n);
    // A device dumped whole ends the dump with its message.
    KT_EXPECT_EQ(t, dump_reads, 1);
    for (int i = 0; i < n && i < row.n; i++) {
      const seen_entry &w = row.expect[i], &g = got[i];
      if (g.vid != w.vid || g.flags != w.flags || g.last != w.last || g.state != w.state || g.stats != w.stats)
        KT_FAIL(t, "dump flags %u entry %d: %u/%#x..%u state %d stats %d", row.flags, i, g.vid, g.flags, g.last,
                g.state, g.stats);
    }
  }
  // VLAN 2 untagged now differs from 3.
  const entry_req untag = {U, 2, 0, -1, -1, 0};
  KT_EXPECT_EQ(t, vlan_request(s, RTM_NEWVLAN, port, &untag, 1).error, 0);
  seen_entry got[8];
  KT_EXPECT_EQ(t, vlan_dump(s, port, 0, got, 8), 4);

  // Tunnel mapping of 100..102 from 5000: one range with the first id.
  u8 on = 1;
  KT_ASSERT_EQ(t, port_protinfo(s, p->dev, 29, &on, 1, true).error, 0);
  // The order matters: the first entry creates the VLANs, and the second, which sets options only,
  // needs them to exist. The tunnel id belongs to the first VLAN and counts up with the range.
  const entry_req tun[] = {{0, 100, 102, -1, -1, 0}, {VLAN_INFO_ONLY_OPTS, 100, 102, -1, BR_RTM_SETLINK, 5000}};
  KT_EXPECT_EQ(t, vlan_request(s, RTM_NEWVLAN, port, tun, 2).error, 0);
  for (u16 i = 0; i < 3; i++)
    KT_EXPECT_EQ(t, br_vlan_tunnel_num(vlan_find(p->vlan_group, (u16)(100 + i))), 5000u + i);
  int n = vlan_dump(s, port, 0, got, 8);
  KT_ASSERT_GE(t, n, 1);
  const seen_entry &last = got[n - 1];
  // The mappings rise in step with the VLAN ids, so the three still form one range, and the id
  // shown is that of its first VLAN.
  KT_EXPECT_TRUE(t, last.vid == 100 && last.last == 102 && last.state == 3 && last.tunnel == 5000);
  struct tunnel_refusal {
    entry_req e;
    int result;
    const char *text;
  };
  static const tunnel_refusal rows2[] = {
      {{VLAN_INFO_ONLY_OPTS, 100, 0, -1, 99, 1}, -EINVAL, "bridge: Unsupported tunnel command"},
      {{VLAN_INFO_ONLY_OPTS, 100, 0, -1, BR_RTM_SETLINK, 0}, -ENOENT, "bridge: Missing tunnel id attribute"},
  };
  for (const auto &row : rows2) {
    // The first row sends an unknown command, the second a valid one whose id of 0 makes
    // vlan_request leave the id out.
    ack a = vlan_request(s, RTM_NEWVLAN, port, &row.e, 1);
    if (a.error != row.result || strcmp(a.text, row.text))
      KT_FAIL(t, "tunnel option: %d \"%s\", expected %d \"%s\"", a.error, a.text, row.result, row.text);
  }
  // Unmapping the middle VLAN splits the range.
  const entry_req unmap = {VLAN_INFO_ONLY_OPTS, 101, 0, -1, BR_RTM_DELLINK, 0};
  KT_EXPECT_EQ(t, vlan_request(s, RTM_NEWVLAN, port, &unmap, 1).error, 0);
  KT_EXPECT_EQ(t, br_vlan_tunnel_num(vlan_find(p->vlan_group, 101)), 0u);
  n = vlan_dump(s, port, 0, got, 8);
  // The next checks count back from the end of the list, so at least three entries must have come.
  // The list now ends with 100 on 5000, 101 without a tunnel and 102 on 5002.
  KT_ASSERT_GE(t, n, 3);
  KT_EXPECT_TRUE(t, got[n - 3].vid == 100 && got[n - 3].last == 0 && got[n - 3].tunnel == 5000);
  KT_EXPECT_TRUE(t, got[n - 2].vid == 101 && got[n - 2].tunnel == 0);
  KT_EXPECT_TRUE(t, got[n - 1].vid == 102 && got[n - 1].tunnel == 5002);
  // A bridge's own VLANs take no tunnel option.
  const entry_req own = {0, 100, 0, -1, BR_RTM_SETLINK, 9};
  ack a = vlan_request(s, RTM_NEWVLAN, r.br_dev->ifindex, &own, 1);
  KT_EXPECT_EQ(t, a.error, -EINVAL);
  KT_EXPECT_STREQ(t, a.text, "bridge: Can't modify tunnel mapping of non-port vlans");
  sock_release(s);
  br_test::rig_destroy(&r);
}

// ---- extended statistics ------------------------------------------------------------------------------------

// The VLAN ids of the 40-byte VLAN records in a statistics nest, and whether
// the multicast and spanning-tree records came.
int xstats_vids(struct skbuff *skb, u16 *vids, int max, bool *mcast, bool *stp) {
  struct nlattr *outer = (struct nlattr *)skb->data;
  int n = 0;
  *mcast = *stp = false;
  struct nlattr *a;
  int rem;
  nla_for_each_nested(a, outer, rem) {
    // The VLAN id sits at offset 32 of the 40-byte record, behind four 8-byte counters. Records
    // beyond max are left out of the result.
    if (nla_type(a) == 1 && nla_len(a) == 40 && n < max) vids[n++] = *(const u16 *)((const u8 *)nla_data(a) + 32);
    if (nla_type(a) == 2) *mcast = true;
    if (nla_type(a) == 4 && nla_len(a) == 48) *stp = true;
  }
  return n;
}

// Calls the statistics callbacks directly under the rtnl lock: first the size estimates, then a
// complete fill, and last one that runs out of room and is continued in a second buffer.
void extended_statistics(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brnl7", 1, false));
  struct br_port *p = br_test::rig_port(&r, 0);
  rtnl_lock();
  const struct rtnl_link_kind *kind = rtnl_link_kind_find("bridge");
  rtnl_unlock();
  KT_ASSERT_TRUE(t, kind && kind->fill_linkxstats && kind->get_linkxstats_size);
  rtnl_lock();
  bool changed;
  vlan_port_add(p, 2, 0, &changed);
  vlan_port_add(p, 3, 0, &changed);
  // Sizes: 300 plus 44 per VLAN for a port, 248 plus 44 per VLAN for the
  // bridge (bridge entries only: one added here), nothing for the other kind.
  KT_EXPECT_EQ(t, kind->get_linkxstats_size(p->dev, 3), (size_t)(300 + 3 * 44));
  // Taken before the bridge gets VLAN 9, so the next check tests that one more bridge entry adds
  // exactly 44 bytes.
  size_t before = kind->get_linkxstats_size(r.br_dev, 2);
  KT_EXPECT_EQ(t, vlan_bridge_add(r.br, 9, VLAN_INFO_BRENTRY, &changed), 0);
  KT_EXPECT_EQ(t, kind->get_linkxstats_size(r.br_dev, 2), before + 44);
  KT_EXPECT_GE(t, before, (size_t)248);
  KT_EXPECT_EQ(t, kind->get_linkxstats_size(p->dev, 2), (size_t)0);
  struct skbuff *skb = alloc_skb(1024, GFP_KERNEL);
  // Passed by address: on entry it says at which VLAN to start, and on return where to go on, or 0
  // when everything was written.
  int idx = 0;
  KT_EXPECT_EQ(t, kind->fill_linkxstats(skb, p->dev, &idx, 3), 0);
  u16 vids[4];
  bool mcast, stp;
  KT_EXPECT_EQ(t, xstats_vids(skb, vids, 4, &mcast, &stp), 3);
  KT_EXPECT_TRUE(t, vids[0] == 1 && vids[1] == 2 && vids[2] == 3 && mcast && stp);
  kfree_skb(skb);
  // A message with room for two VLAN records stops at the third and
  // resumes there.
  skb = alloc_skb(1024, GFP_KERNEL);
  // Meant to leave room for the 4-byte nest header, two VLAN records of 44 bytes and up to 10
  // spare bytes. With a tailroom of 1024, pad is 918 and 924 bytes are used up, which leaves 100.
  // Nest and two records take 92, and the remaining 8 cannot hold a third.
  int pad = skb_tailroom(skb) - (4 + 2 * 44 + 10) - 4;
  KT_ASSERT_GE(t, pad, 0);
  skb_put(skb, (unsigned int)nla_align(pad + 4));
  idx = 0;
  KT_EXPECT_EQ(t, kind->fill_linkxstats(skb, p->dev, &idx, 3), -EMSGSIZE);
  // Two records were written, so 2 is the index of the VLAN to continue with.
  KT_EXPECT_EQ(t, idx, 2);
  kfree_skb(skb);
  skb = alloc_skb(1024, GFP_KERNEL);
  // idx is carried over unchanged. The new buffer must hold VLAN 3 alone, together with the
  // multicast and spanning-tree records that the first buffer had no room for.
  KT_EXPECT_EQ(t, kind->fill_linkxstats(skb, p->dev, &idx, 3), 0);
  KT_EXPECT_EQ(t, xstats_vids(skb, vids, 4, &mcast, &stp), 1);
  KT_EXPECT_TRUE(t, vids[0] == 3 && mcast && stp);
  KT_EXPECT_EQ(t, idx, 0);
  kfree_skb(skb);
  rtnl_unlock();
  br_test::rig_destroy(&r);
}

// A test function runs only if it is listed here, since the suite below is built from this table.
const struct ktest_case br_netlink_cases[] = {
    KTEST_CASE(link_kind_attributes),
    KTEST_CASE(port_attributes),
    KTEST_CASE(af_vlan_lists),
    KTEST_CASE(vlan_list_compression),
    KTEST_CASE(af_tunnel_entries),
    KTEST_CASE(vlan_messages),
    KTEST_CASE(vlan_dump_and_tunnels),
    KTEST_CASE(extended_statistics),
};

} // namespace

KTEST_SUITE(br_netlink, br_netlink_cases);
