// Forwarding-database, bridge-link and statistics requests over a
// kernel-made routing-netlink socket against a "tst%d" Ethernet device:
// the default add that puts static entries on the address lists, its
// refusals, the default dump and delete, the empty bridge-link dump, and
// the statistics get and dump with their header checks.
#include "dev_fixture.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/rtnl_bridge.h"
#include "net/socket.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"

using namespace dev_test;

namespace {

// Drives the routing-netlink handlers from inside the kernel and compares each answer with tables
// of expected results. A test makes a device and a bound socket, builds a request in rt_request,
// sends it, and reads the answer back without blocking, through wait_ack for acknowledgements and
// refusals or collect_fdb for address dumps. The rows of a table share one socket and one device,
// so a row can depend on what earlier rows left behind. Tests that need special driver operations
// point the device at a changed copy of tst_ops and put the plain table back before destroying it.
constexpr u16 RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29, RTM_GETNEIGH = 30, RTM_GETLINK = 18, RTM_SETLINK = 19,
              RTM_NEWSTATS = 92, RTM_GETSTATS = 94;

// Returns a socket the caller must release, or nullptr; a failed bind releases the socket here.
// The port is fixed by the caller, and the tests use different ones (9301 to 9307) because two
// netlink sockets of one protocol cannot share a port. The groups value is a bit mask, not a group
// number.
struct socket *rt_client(u32 port, u32 groups = 0) {
  struct socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) return nullptr;
  struct sockaddr_netlink a = {AF_NETLINK, 0, port, groups};
  if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

// Calls the protocol's setsockopt directly, with the value marked as a kernel pointer. It points
// at the parameter on this stack frame, so it is valid for the length of the call. Returns 0 on
// success.
int set_opt(struct socket *s, int opt, int val) {
  struct sockopt_value v = {};
  v.kernel = &val;
  v.is_kernel = true;
  return s->ops->setsockopt(s, SOL_NETLINK, opt, v, sizeof(val));
}

// MSG_DONTWAIT makes an empty queue return an error instead of sleeping. The tests therefore count
// on an answer being queued by the time the send returns, and the draining loops use the result as
// their end condition.
int recv_one(struct socket *s, void *buf, size_t len) {
  struct sockaddr_storage name = {};
  struct sock_msg msg = {};
  msg.name = &name;
  struct kvec v = {buf, len};
  return kernel_recvmsg(s, &msg, &v, 1, len, MSG_DONTWAIT);
}

// One request: a fixed header and attributes.
struct rt_request {
  // Zero-filled, so alignment padding and unset header fields go out as zeros. attr() does not
  // check for room: header and attributes together must stay within 256 bytes.
  u8 buf[256] __aligned(4);
  u32 len;
  // len is both the size so far and the place of the next attribute, so it starts at the aligned
  // size. A 12-byte fdb_msg gives 16 + 12 = 28. A hdrlen below the real header size builds a
  // truncated request on purpose.
  rt_request(u16 type, u16 flags, const void *hdr, u32 hdrlen) : buf{}, len(nlmsg_total_size(hdrlen)) {
    auto *nlh = (struct nlmsg_header *)buf;
    nlh->type = type;
    nlh->flags = (u16)(NLM_F_REQUEST | flags);
    nlh->seq = 11;
    memcpy(nlmsg_data(nlh), hdr, hdrlen);
  }
  // The attribute's own length leaves out the padding, while len moves on by the padded size. A
  // 6-byte address records 4 + 6 = 10 but takes 12 bytes, so a request of 28 grows to 40 and the
  // next attribute starts aligned.
  void attr(u16 type, const void *data, int n) {
    auto *a = (struct nlattr *)(buf + len);
    a->type = type;
    a->len = (u16)nla_attr_size(n);
    memcpy(a + 1, data, (size_t)n);
    len += (u32)nla_total_size(n);
  }
  // The total length is written into the header only now, because attr() may have changed it since
  // construction. Port 0 addresses the kernel. The result is the byte count or a negative error of
  // the send itself; a refusal by the handler arrives as a separate message.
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

// The answer's error (0: acknowledged) and its extended-ack text ("" when
// none); the socket has capped acknowledgements on.  A dump refused at its
// start answers with its end-of-dump message.
struct ack_result {
  // Stays at -1000 when no answer came, a value no table row expects, so a missing answer cannot
  // pass for a success or for a real errno.
  int error;
  char text[96];
};
// Looks at the first message of each buffer only. That suits acknowledgements and refused dumps; a
// dump that lists entries is read by collect_fdb or by a loop in the test.
ack_result wait_ack(struct socket *s) {
  static u8 in[4096] __aligned(4);
  ack_result r = {-1000, {}};
  int n;
  const struct nlmsg_header *nlh = (const struct nlmsg_header *)in;
  // Passes over messages left in front of the answer and stops at an error, an end-of-dump message
  // or an empty queue.
  do n = recv_one(s, in, sizeof(in)); while (n > 0 && nlh->type != NLMSG_ERROR && nlh->type != NLMSG_DONE);
  if (n <= 0) return r;
  // Both kinds of message begin their payload with the int error, so one read serves for both.
  r.error = *(const int *)nlmsg_data(nlh);
  // Where the attributes start. An error message has 16 bytes of header, 4 of error and the
  // 16-byte header of the refused request, 36 in all; this holds only with capped
  // acknowledgements, which leave out the request's payload. An end-of-dump message has just 16 +
  // 4 = 20.
  int at = nlh->type == NLMSG_ERROR ? 36 : 20;
  // With nothing after the fixed part the text stays empty, which the tables treat as a result to
  // be matched, not as "don't care".
  if (n > at) {
    struct nlattr *tb[NLMSGERR_ATTR_COOKIE + 1];
    if (!__nla_parse(tb, NLMSGERR_ATTR_COOKIE, (struct nlattr *)(in + at), n - at, nullptr, 0, nullptr) &&
        tb[NLMSGERR_ATTR_MSG])
      strscpy(r.text, (char *)nla_data(tb[NLMSGERR_ATTR_MSG]), sizeof(r.text));
  }
  return r;
}

struct socket *admin_client(u32 port, u32 groups = 0) {
  struct socket *s = rt_client(port, groups);
  // Both options are needed by wait_ack: the first to get texts at all, the second to make its
  // offset of 36 right. If either fails the socket is released here.
  if (s && (set_opt(s, NETLINK_EXT_ACK, 1) || set_opt(s, NETLINK_CAP_ACK, 1))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

// Both address lists of a device have this type, so the same walk can show that an address is on
// one list and absent from the other.
bool on_list(const struct netdev_hw_addr_list *l, const u8 *addr) {
  const struct hw_addr_entry *ha;
  list_for_each_entry(ha, &l->list, list) {
    if (!memcmp(ha->addr, addr, 6)) return true;
  }
  return false;
}

// A copy of the fields the tests check, needed because the receive buffer is overwritten by the
// next part of the dump.
struct fdb_entry_seen {
  u8 addr[6];
  u8 flags;
  u16 state;
  u16 type;
};

// The messages of a dump that name ifindex, until its end; the dump's error otherwise.
int collect_fdb(struct socket *s, int ifindex, fdb_entry_seen *out, int max, int *count) {
  static u8 in[8192] __aligned(4);
  *count = 0;
  // One dump may span several buffers and each buffer several messages. Only an end-of-dump
  // message gives 0; running out of data before it gives -1000, so a dump that is cut short fails.
  for (;;) {
    int n = recv_one(s, in, sizeof(in));
    if (n <= 0) return -1000;
    // nlmsg_next lowers n by the message it steps over, and nlmsg_ok ends the walk when the rest
    // cannot hold another message.
    for (auto *nlh = (struct nlmsg_header *)in; nlmsg_ok(nlh, n); nlh = nlmsg_next(nlh, &n)) {
      if (nlh->type == NLMSG_DONE) return 0;
      if (nlh->type == NLMSG_ERROR) return ((struct nlmsg_error_record *)nlmsg_data(nlh))->error;
      const struct fdb_msg *ndm = (const struct fdb_msg *)nlmsg_data(nlh);
      // Entries of other devices in the system are left out, so the counts can be compared with
      // the lists of one device.
      if (ndm->ifindex != ifindex || ndm->family != PF_BRIDGE) continue;
      struct nlattr *tb[FDB_ATTR_MAX + 1];
      if (nlmsg_parse_deprecated(nlh, sizeof(*ndm), tb, FDB_ATTR_MAX, nullptr, nullptr) || !tb[FDB_ATTR_LLADDR])
        continue;
      // Counting goes on after the array is full, so a surplus shows up as a wrong count rather
      // than being hidden. Callers must bound their loops by both count and max.
      if (*count < max) {
        memcpy(out[*count].addr, nla_data(tb[FDB_ATTR_LLADDR]), 6);
        out[*count].flags = ndm->flags;
        out[*count].state = ndm->state;
        out[*count].type = nlh->type;
      }
      (*count)++;
    }
  }
}

// Has the group bit set in its first byte but lies in the reserved link-local range, which is what
// makes its place on the unicast list worth testing.
const u8 LINK_LOCAL[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};
const u8 GROUP[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x42};
// Locally administered with the group bit clear. The test bridge further down also reports it as
// its single entry.
const u8 UNICAST[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

// Adds through the default operation, its refusals with their texts, the
// group-3 notice of a change, the dump of both lists, and delete.
void fdb_default_add_dump_delete(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev);
  struct socket *s = admin_client(9301);
  // Group n is bit n - 1 of the mask, so 1u << 2 joins group 3. This socket sends nothing; it must
  // be bound before the first add, or it would miss notices.
  struct socket *watch = rt_client(9302, 1u << 2);
  KT_ASSERT_TRUE(t, s && watch);
  // The device may already have addresses of its own, so later checks are relative to these
  // counts, and the deletes at the end must bring them back.
  int uc_before = netdev_uc_count(dev), mc_before = netdev_mc_count(dev);

  struct add_row {
    const u8 *addr;
    int addr_len;
    int ifindex;       // 0: the test device; -1: none
    u16 state;
    u8 ntf;
    u16 nlflags;
    int vlan_len;      // 0: no VLAN attribute
    u16 vlan;
    int error;
    const char *text;
  };
  const int unknown = 0x7ffffff0;
  // The order matters. The first row adds the address, the second repeats it and still succeeds,
  // and the third fails only because NLM_F_EXCL forbids an existing entry. The VLAN ids 4095 and 0
  // lie just outside the valid range 1 to 4094; 7 is valid, yet the default operation refuses it
  // without an acknowledgement text.
  const add_row rows[] = {
      {LINK_LOCAL, 6, 0, NUD_PERMANENT_STATE, NTF_SELF, 0, 0, 0, 0, ""},
      {LINK_LOCAL, 6, 0, NUD_PERMANENT_STATE, NTF_SELF, 0, 0, 0, 0, ""},
      {LINK_LOCAL, 6, 0, NUD_PERMANENT_STATE, NTF_SELF, NLM_F_EXCL, 0, 0, -EEXIST, ""},
      {GROUP, 6, 0, NUD_PERMANENT_STATE, NTF_SELF, 0, 0, 0, 0, ""},
      {UNICAST, 6, 0, 0, NTF_SELF, 0, 0, 0, 0, ""},
      {UNICAST, 6, 0, 0x2, NTF_SELF, 0, 0, 0, -EINVAL, ""},
      {UNICAST, 6, 0, NUD_PERMANENT_STATE, NTF_SELF, 0, 2, 4095, -EINVAL, "invalid vlan id"},
      {UNICAST, 6, 0, NUD_PERMANENT_STATE, NTF_SELF, 0, 2, 0, -EINVAL, "invalid vlan id"},
      {UNICAST, 6, 0, NUD_PERMANENT_STATE, NTF_SELF, 0, 4, 7, -EINVAL, "invalid vlan attribute size"},
      {UNICAST, 6, 0, NUD_PERMANENT_STATE, NTF_SELF, 0, 2, 7, -EINVAL, ""},
      {UNICAST, 6, 0, NUD_PERMANENT_STATE, 0, 0, 0, 0, -EOPNOTSUPP, ""},
      {UNICAST, 5, 0, NUD_PERMANENT_STATE, NTF_SELF, 0, 0, 0, -EINVAL, "invalid address"},
      {nullptr, 0, 0, NUD_PERMANENT_STATE, NTF_SELF, 0, 0, 0, -EINVAL, "invalid address"},
      {UNICAST, 6, -1, NUD_PERMANENT_STATE, NTF_SELF, 0, 0, 0, -EINVAL, "invalid ifindex"},
      {UNICAST, 6, unknown, NUD_PERMANENT_STATE, NTF_SELF, 0, 0, 0, -ENODEV, "unknown ifindex"},
  };
  // Two refusals leave the acknowledgement text empty and explain themselves in the kernel log, so
  // the log is recorded while the rows run.
  ktest_capture_buffer<1024> cap;
  cap.start();
  for (const add_row &r : rows) {
    struct fdb_msg ndm = {};
    ndm.family = PF_BRIDGE;
    // The table is constant and cannot hold the device's index, so 0 stands for it and -1 for a
    // request that really carries index 0.
    ndm.ifindex = r.ifindex == 0 ? dev->ifindex : r.ifindex == -1 ? 0 : r.ifindex;
    ndm.state = r.state;
    ndm.flags = r.ntf;
    rt_request q(RTM_NEWNEIGH, (u16)(NLM_F_ACK | NLM_F_CREATE | r.nlflags), &ndm, sizeof(ndm));
    if (r.addr) q.attr(FDB_ATTR_LLADDR, r.addr, r.addr_len);
    // Four bytes wide so that the row with a 4-byte attribute has that much to copy. The 2-byte
    // rows take the first two bytes, which hold the id on a little-endian machine.
    u32 vlan = r.vlan;
    if (r.vlan_len) q.attr(FDB_ATTR_VLAN, &vlan, r.vlan_len);
    // The full length is expected for refused rows too, since the refusal comes in the
    // acknowledgement.
    KT_EXPECT_EQ(t, q.send(s), (int)q.len);
    ack_result a = wait_ack(s);
    if (a.error != r.error || strcmp(a.text, r.text))
      KT_FAIL(t, "add row %d: %d \"%s\", not %d \"%s\"", (int)(&r - rows), a.error, a.text, r.error, r.text);
  }
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has(": FDB only supports static addresses\n"));
  KT_EXPECT_TRUE(t, cap.has(": vlans aren't supported yet for dev_uc|mc_add()\n"));
  // The link-local group sits on the unicast list, the other group on the multicast one.
  KT_EXPECT_TRUE(t, on_list(&dev->uc, LINK_LOCAL));
  KT_EXPECT_TRUE(t, on_list(&dev->uc, UNICAST));
  KT_EXPECT_TRUE(t, on_list(&dev->mc, GROUP));
  KT_EXPECT_FALSE(t, on_list(&dev->mc, LINK_LOCAL));
  // Two more, not three: the repeated add of the link-local address made no second entry.
  KT_EXPECT_EQ(t, netdev_uc_count(dev), uc_before + 2);
  KT_EXPECT_EQ(t, netdev_mc_count(dev), mc_before + 1);

  // Every successful add told group 3: self, the request's state.
  fdb_entry_seen seen[16];
  int count = 0;
  u8 in[512] __aligned(4);
  int notices = 0;
  // Reads until the queue is empty. Messages about other devices or of other kinds are passed
  // over.
  for (int n; (n = recv_one(watch, in, sizeof(in))) > 0;) {
    const struct nlmsg_header *nlh = (const struct nlmsg_header *)in;
    const struct fdb_msg *ndm = (const struct fdb_msg *)nlmsg_data(nlh);
    if (nlh->type == RTM_NEWNEIGH && ndm->family == PF_BRIDGE && ndm->ifindex == dev->ifindex) {
      KT_EXPECT_EQ(t, ndm->flags, NTF_SELF);
      notices++;
    }
  }
  // The successful rows are two for the link-local address, one for the group and one for the
  // unicast address. The repeated add is announced although it changed no list.
  KT_EXPECT_EQ(t, notices, 4);

  // A legacy dump (12-byte header): unicast entries first, all self and permanent.
  struct fdb_msg dump_hdr = {};
  dump_hdr.family = PF_BRIDGE;
  rt_request d(RTM_GETNEIGH, NLM_F_DUMP, &dump_hdr, sizeof(dump_hdr));
  KT_EXPECT_EQ(t, d.send(s), (int)d.len);
  KT_EXPECT_EQ(t, collect_fdb(s, dev->ifindex, seen, 16, &count), 0);
  KT_EXPECT_EQ(t, count, netdev_uc_count(dev) + netdev_mc_count(dev));
  int at_ll = -1, at_group = -1;
  for (int i = 0; i < count && i < 16; i++) {
    KT_EXPECT_EQ(t, seen[i].flags, NTF_SELF);
    KT_EXPECT_EQ(t, seen[i].state, NUD_PERMANENT_STATE);
    KT_EXPECT_EQ(t, seen[i].type, RTM_NEWNEIGH);
    if (!memcmp(seen[i].addr, LINK_LOCAL, 6)) at_ll = i;
    if (!memcmp(seen[i].addr, GROUP, 6)) at_group = i;
  }
  // Every unicast entry precedes the multicast ones, so the group, on the multicast list, must
  // come after the link-local address. The initial -1 makes a missing address fail as well.
  KT_EXPECT_TRUE(t, at_ll >= 0 && at_group > at_ll);

  // Strict dumps check their header and attributes.
  KT_EXPECT_EQ(t, set_opt(s, NETLINK_GET_STRICT_CHK, 1), 0);
  struct strict_row {
    u8 flags;
    u16 attr;
    int attr_len;
    int error;
    const char *text;
  };
  // The first two rows give a known attribute a wrong size, the third an attribute that a dump
  // does not take. The last has no attribute and fails on the header's flags alone.
  const strict_row strict_rows[] = {
      {0, FDB_ATTR_IFINDEX, 2, -EINVAL, "Invalid IFINDEX attribute in fdb dump request"},
      {0, FDB_ATTR_MASTER, 8, -EINVAL, "Invalid MASTER attribute in fdb dump request"},
      {0, FDB_ATTR_VLAN, 2, -EINVAL, "Unsupported attribute in fdb dump request"},
      {NTF_SELF, 0, 0, -EINVAL, "Invalid values in header for fdb dump request"},
  };
  for (const strict_row &r : strict_rows) {
    struct fdb_msg h = {};
    h.family = PF_BRIDGE;
    h.flags = r.flags;
    rt_request q(RTM_GETNEIGH, NLM_F_DUMP, &h, sizeof(h));
    // Eight zero bytes, enough for the longest attribute in the table.
    u64 zero = 0;
    if (r.attr_len) q.attr(r.attr, &zero, r.attr_len);
    q.send(s);
    ack_result a = wait_ack(s);
    if (a.error != r.error || strcmp(a.text, r.text))
      KT_FAIL(t, "strict dump row %d: %d \"%s\"", (int)(&r - strict_rows), a.error, a.text);
  }
  // A strict dump filtered by the port attribute lists only that device.
  {
    struct fdb_msg h = {};
    h.family = PF_BRIDGE;
    rt_request q(RTM_GETNEIGH, NLM_F_DUMP, &h, sizeof(h));
    u32 idx = (u32)dev->ifindex;
    // The device is named by the attribute alone; the header carries nothing but the family.
    q.attr(FDB_ATTR_IFINDEX, &idx, 4);
    q.send(s);
    KT_EXPECT_EQ(t, collect_fdb(s, dev->ifindex, seen, 16, &count), 0);
    KT_EXPECT_EQ(t, count, netdev_uc_count(dev) + netdev_mc_count(dev));
  }

  // Get: the default has no get operation; the header and attribute checks first.
  struct get_row {
    u8 flags;
    u16 state;
    bool with_addr;
    int error;
    const char *text;
  };
  // Flags choose the path: with NTF_SELF the device itself is asked, with 0 its bridge, which a
  // plain device does not have. The last three rows are turned down for their header or for the
  // missing address.
  const get_row get_rows[] = {
      {NTF_SELF, 0, true, -EOPNOTSUPP, "Fdb get operation not supported by device"},
      {0, 0, true, -EINVAL, "Device is not a bridge port"},
      {0x8, 0, true, -EINVAL, "Invalid flags in header for fdb get request"},
      {NTF_SELF, 0x80, true, -EINVAL, "Invalid values in header for fdb get request"},
      {NTF_SELF, 0, false, -EINVAL, "Missing lookup address for fdb get request"},
  };
  for (const get_row &r : get_rows) {
    struct fdb_msg h = {};
    h.family = PF_BRIDGE;
    h.ifindex = dev->ifindex;
    h.flags = r.flags;
    h.state = r.state;
    // No acknowledgement is asked for. These rows get an answer all the same, because a refused
    // request is reported in any case.
    rt_request q(RTM_GETNEIGH, 0, &h, sizeof(h));
    if (r.with_addr) q.attr(FDB_ATTR_LLADDR, LINK_LOCAL, 6);
    q.send(s);
    ack_result a = wait_ack(s);
    if (a.error != r.error || strcmp(a.text, r.text))
      KT_FAIL(t, "get row %d: %d \"%s\"", (int)(&r - get_rows), a.error, a.text);
  }

  // Delete: permanent entries only; a second delete finds nothing.
  const struct {
    const u8 *addr;
    u16 state;
    int error;
  } del_rows[] = {
      {LINK_LOCAL, 0, -EINVAL},
      {LINK_LOCAL, NUD_PERMANENT_STATE, 0},
      {LINK_LOCAL, NUD_PERMANENT_STATE, -ENOENT},
      {GROUP, NUD_PERMANENT_STATE, 0},
      {UNICAST, NUD_PERMANENT_STATE, 0},
  };
  // Rows run in order: the refused delete without the permanent state must leave the entry in
  // place for the next row, and the row after that finds it gone.
  for (const auto &r : del_rows) {
    struct fdb_msg h = {};
    h.family = PF_BRIDGE;
    h.ifindex = dev->ifindex;
    h.flags = NTF_SELF;
    h.state = r.state;
    rt_request q(RTM_DELNEIGH, NLM_F_ACK, &h, sizeof(h));
    q.attr(FDB_ATTR_LLADDR, r.addr, 6);
    q.send(s);
    KT_EXPECT_EQ(t, wait_ack(s).error, r.error);
  }
  KT_EXPECT_EQ(t, netdev_uc_count(dev), uc_before);
  KT_EXPECT_EQ(t, netdev_mc_count(dev), mc_before);
  sock_release(watch);
  sock_release(s);
  tst_destroy(dev);
}

// A dump over several buffers: every address once, in list order, the
// position inside the device carried from one buffer to the next.
void fdb_dump_resumes(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev);
  struct socket *s = admin_client(9306);
  KT_ASSERT_TRUE(t, s);
  // A message is 16 bytes of header, 12 of fdb_msg and 12 of address attribute, so the added
  // addresses alone take 240 * 40 = 9600 bytes.
  constexpr int N = 240;  // 40 bytes a message: more than two dump buffers
  for (int i = 0; i < N; i++) {
    // The last two bytes hold the index, high byte first: 239 becomes 00 ef. The 0x10 in the
    // second byte marks these addresses, so the device's own can be told apart.
    const u8 a[6] = {0x02, 0x10, 0x00, 0x00, (u8)(i >> 8), (u8)i};
    KT_ASSERT_EQ(t, dev_uc_add(dev, a), 0);
  }
  struct fdb_msg h = {};
  h.family = PF_BRIDGE;
  rt_request d(RTM_GETNEIGH, NLM_F_DUMP, &h, sizeof(h));
  d.send(s);
  // The 16 spare places are for addresses the device had before the loop.
  static fdb_entry_seen seen[N + 16];
  int count = 0;
  KT_EXPECT_EQ(t, collect_fdb(s, dev->ifindex, seen, N + 16, &count), 0);
  KT_EXPECT_EQ(t, count, netdev_uc_count(dev) + netdev_mc_count(dev));
  int next = 0;
  for (int i = 0; i < count && i < N + 16; i++) {
    if (seen[i].addr[1] != 0x10) continue;
    int k = seen[i].addr[4] << 8 | seen[i].addr[5];
    // A repeated entry gives a smaller number than was due and a lost one a larger: without
    // address 100, 101 turns up where 100 was due. The first mismatch ends the loop, since the
    // following ones would only echo it.
    if (k != next) {
      KT_FAIL(t, "entry %d: address %d where %d was due", i, k, next);
      break;
    }
    next++;
  }
  // Catches entries missing at the end, which the comparison in the loop cannot see.
  KT_EXPECT_EQ(t, next, N);
  sock_release(s);
  tst_destroy(dev);
}

// A plain device is no bridge port and has no bridge-link operations: the
// dump is empty, set and delete are refused.
void bridge_link_requests(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev);
  struct socket *s = admin_client(9303);
  KT_ASSERT_TRUE(t, s);
  // Stands in for the 16-byte link header: the first word carries the family, the second the
  // device index.
  u32 ifm[4] = {PF_BRIDGE, 0, 0, 0};
  rt_request d(RTM_GETLINK, NLM_F_DUMP, ifm, sizeof(ifm));
  u32 mask = 2;
  d.attr(29, &mask, 4);
  d.send(s);
  u8 in[1024] __aligned(4);
  int n = recv_one(s, in, sizeof(in));
  // Exactly a 16-byte header and a 4-byte error value, so no link message came before the end of
  // the dump.
  KT_EXPECT_EQ(t, n, 20);
  KT_EXPECT_EQ(t, ((struct nlmsg_header *)in)->type, NLMSG_DONE);
  KT_EXPECT_EQ(t, *(int *)nlmsg_data((struct nlmsg_header *)in), 0);

  struct set_row {
    int ifindex;   // 0: the test device
    u16 type;
    u16 flags;     // bridge flags; 0: no attribute 26
    int error;
  };
  const set_row rows[] = {
      {0, RTM_SETLINK, BRIDGE_FLAGS_SELF, -EOPNOTSUPP},
      {0, RTM_SETLINK, 0, -EOPNOTSUPP},
      {0, 17, BRIDGE_FLAGS_MASTER, -EOPNOTSUPP},
      {0x7ffffff0, RTM_SETLINK, BRIDGE_FLAGS_SELF, -ENODEV},
  };
  for (const set_row &r : rows) {
    // The unknown index must give -ENODEV, while the rows on the existing device get as far as the
    // missing operation.
    u32 h[4] = {PF_BRIDGE, (u32)(r.ifindex ? r.ifindex : dev->ifindex), 0, 0};
    rt_request q(r.type, NLM_F_ACK, h, sizeof(h));
    if (r.flags) {
      // attr() appends top-level attributes only, so the nested one is built by hand: length 6 is
      // a 4-byte header plus the 2-byte flags, padded to 8 for the outer attribute.
      u8 nest[8] = {};
      auto *a = (struct nlattr *)nest;
      a->len = 6;
      a->type = 0;
      memcpy(nest + 4, &r.flags, 2);
      q.attr(26, nest, 8);
    }
    q.send(s);
    KT_EXPECT_EQ(t, wait_ack(s).error, r.error);
  }
  sock_release(s);
  tst_destroy(dev);
}

// What a test bridge's operations were asked.
struct bridge_log {
  // Shared by the bridge callbacks below and cleared by the test before its first request.
  unsigned int adds, dumps, gets;
  int last_port;
  u16 last_vid;
} blog;

// Records the call and stores nothing. The test expects dev to be the port named in the request,
// not the bridge.
int br_fdb_add(struct fdb_msg *, struct nlattr **, struct net_device *dev, const unsigned char *, u16 vid, u16,
               struct netlink_extended_ack *) {
  blog.adds++;
  blog.last_port = dev->ifindex;
  blog.last_vid = vid;
  return 0;
}

// One master entry of the port.
int put_master_entry(struct skbuff *skb, u32 portid, u32 seq, int ifindex, int nlflags) {
  // Fails with -EMSGSIZE when the buffer has no room. If the header fitted but the address did
  // not, the started message is cancelled, so no half-written entry is left in the buffer.
  struct nlmsg_header *nlh = nlmsg_put(skb, portid, seq, RTM_NEWNEIGH, sizeof(struct fdb_msg), nlflags);
  if (!nlh) return -EMSGSIZE;
  auto *ndm = (struct fdb_msg *)nlmsg_data(nlh);
  memset(ndm, 0, sizeof(*ndm));
  ndm->family = PF_BRIDGE;
  ndm->ifindex = ifindex;
  ndm->flags = NTF_MASTER;
  ndm->state = 0x02;
  if (nla_put(skb, FDB_ATTR_LLADDR, 6, UNICAST)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

int br_fdb_dump(struct skbuff *skb, struct netlink_dump_cb *cb, struct net_device *dev, struct net_device *filter_dev,
                int *idx) {
  blog.dumps++;
  // Without a port to report on there is nothing to write, but the call has already been counted.
  if (!filter_dev) return 0;
  // idx numbers the entries and args[2] is the position to resume from. At 0 the entry is written;
  // when resuming at 1 it is skipped but still counted, which keeps the numbering the same in
  // every pass. An error returns before the count moves, so the entry is tried again in the next
  // buffer.
  if (*idx >= cb->args[2]) {
    int err = put_master_entry(skb, netlink_cb_of(cb->skb)->port, cb->nlh->seq, filter_dev->ifindex, NLM_F_MULTI);
    if (err) return err;
  }
  *idx += 1;
  return 0;
}

int br_fdb_get(struct skbuff *skb, struct nlattr **, struct net_device *dev, const unsigned char *, u16, u32 portid,
               u32 seq, struct netlink_extended_ack *) {
  blog.gets++;
  return put_master_entry(skb, portid, seq, dev->ifindex, 0);
}

int br_getlink(struct skbuff *skb, u32 pid, u32 seq, struct net_device *dev, u32 filter_mask, int nlflags) {
  // The mask 0x3 selects two port flags and the value 0x1 sets one of them. The test therefore
  // looks for one flag attribute of 1, one of 0 and none for a flag outside the mask.
  return ndo_dflt_bridge_getlink(skb, pid, seq, dev, 0, 0x1, 0x3, nlflags, filter_mask, nullptr);
}

// A port of a test bridge: forwarding-database requests without the self
// flag, get and dump go to the master, and the bridge-link dump shows the
// port through the master's operation.
void bridge_master_routing(struct ktest *t) {
  struct net_device *br = tst_create("tbr%d"), *port = tst_create();
  KT_ASSERT_TRUE(t, br && port);
  static struct netdev_driver_ops br_ops;
  // Changing a copy leaves the other test devices with the plain operations. It is static because
  // the device keeps a pointer to it.
  br_ops = tst_ops;
  br_ops.ndo_fdb_add = br_fdb_add;
  br_ops.ndo_fdb_dump = br_fdb_dump;
  br_ops.ndo_fdb_get = br_fdb_get;
  br_ops.ndo_bridge_getlink = br_getlink;
  br->driver_ops = &br_ops;
  // The two marks and the upper link made below together turn these plain devices into a bridge
  // and its port. Linking changes the device topology and so is done under the rtnl lock.
  br->priv_flags |= IFF_EBRIDGE;
  port->priv_flags |= IFF_BRIDGE_PORT;
  rtnl_lock();
  int linked = netdev_master_upper_dev_link(port, br, nullptr, nullptr, nullptr);
  rtnl_unlock();
  KT_ASSERT_EQ(t, linked, 0);
  struct socket *s = admin_client(9305);
  KT_ASSERT_TRUE(t, s);
  blog = {};

  // Flags 0 and master alone go to the bridge; master and self to both.
  const u8 ntf_rows[] = {0, NTF_MASTER, NTF_MASTER | NTF_SELF};
  for (u8 ntf : ntf_rows) {
    struct fdb_msg ndm = {};
    ndm.family = PF_BRIDGE;
    ndm.ifindex = port->ifindex;
    ndm.state = NUD_PERMANENT_STATE;
    ndm.flags = ntf;
    rt_request q(RTM_NEWNEIGH, NLM_F_ACK | NLM_F_CREATE, &ndm, sizeof(ndm));
    q.attr(FDB_ATTR_LLADDR, UNICAST, 6);
    u16 vid = 12;
    q.attr(FDB_ATTR_VLAN, &vid, 2);
    q.send(s);
    // With both flags the bridge is called first and accepts; then the device's default add
    // refuses the VLAN, and that error is the answer.
    KT_EXPECT_EQ(t, wait_ack(s).error, (ntf & NTF_SELF) ? -EINVAL : 0);  // the default refuses VLANs
  }
  // All three requests reached the bridge, including the one that was refused in the end.
  KT_EXPECT_EQ(t, blog.adds, 3u);
  KT_EXPECT_EQ(t, blog.last_port, port->ifindex);
  KT_EXPECT_EQ(t, blog.last_vid, 12);

  // Get through the port's master.
  {
    struct fdb_msg h = {};
    h.family = PF_BRIDGE;
    h.ifindex = port->ifindex;
    rt_request q(RTM_GETNEIGH, 0, &h, sizeof(h));
    q.attr(FDB_ATTR_LLADDR, UNICAST, 6);
    q.send(s);
    u8 in[256] __aligned(4);
    int n = recv_one(s, in, sizeof(in));
    KT_EXPECT_GE(t, n, 16);
    KT_EXPECT_EQ(t, ((struct nlmsg_header *)in)->type, RTM_NEWNEIGH);
    KT_EXPECT_EQ(t, blog.gets, 1u);
  }

  // The dump: the bridge's entry of the port, then the port's own.
  struct fdb_msg dump_hdr = {};
  dump_hdr.family = PF_BRIDGE;
  rt_request d(RTM_GETNEIGH, NLM_F_DUMP, &dump_hdr, sizeof(dump_hdr));
  d.send(s);
  fdb_entry_seen seen[16];
  int count = 0;
  KT_EXPECT_EQ(t, collect_fdb(s, port->ifindex, seen, 16, &count), 0);
  KT_ASSERT_GE(t, count, 1);
  KT_EXPECT_EQ(t, seen[0].flags, NTF_MASTER);
  for (int i = 1; i < count && i < 16; i++) KT_EXPECT_EQ(t, seen[i].flags, NTF_SELF);
  // A lower bound, because the callback also counts calls that have no port to report.
  KT_EXPECT_GE(t, blog.dumps, 1u);

  // Bridge links: the port through its master, the bridge through its own operation.
  u32 ifm[4] = {PF_BRIDGE, 0, 0, 0};
  rt_request l(RTM_GETLINK, NLM_F_DUMP, ifm, sizeof(ifm));
  l.send(s);
  static u8 in[4096] __aligned(4);
  int n = recv_one(s, in, sizeof(in));
  int links = 0;
  bool port_seen = false;
  // One receive is enough for two short link messages. Messages of another type, such as the end
  // of the dump, are passed over.
  for (auto *nlh = (struct nlmsg_header *)in; nlmsg_ok(nlh, n); nlh = nlmsg_next(nlh, &n)) {
    if (nlh->type != 16) continue;
    links++;
    const u32 *hdr = (const u32 *)nlmsg_data(nlh);
    KT_EXPECT_EQ(t, hdr[0] & 0xff, (u32)PF_BRIDGE);
    if ((int)hdr[1] != port->ifindex) continue;
    port_seen = true;
    // Indexed by attribute type, so 31 places for types 0 to 30.
    struct nlattr *tb[31];
    KT_ASSERT_EQ(t, nlmsg_parse_deprecated(nlh, 16, tb, 30, nullptr, nullptr), 0);
    KT_ASSERT_TRUE(t, tb[10] && tb[26] && tb[12]);
    // The port's message must name the bridge as its master.
    KT_EXPECT_EQ(t, nla_get_u32(tb[10]), (u32)br->ifindex);
    struct nlattr *flags = nla_find_nested(tb[26], 0), *mode = nla_find_nested(tb[26], 1);
    KT_EXPECT_TRUE(t, flags && nla_get_u16(flags) == BRIDGE_FLAGS_SELF);
    KT_EXPECT_TRUE(t, mode && nla_get_u16(mode) == 0);
    KT_EXPECT_TRUE(t, tb[12]->type & NLA_F_NESTED);
    struct nlattr *guard = nla_find_nested(tb[12], 4), *lrn = nla_find_nested(tb[12], 5);
    KT_EXPECT_TRUE(t, guard && nla_get_u8(guard) == 1);
    KT_EXPECT_TRUE(t, lrn && nla_get_u8(lrn) == 0);
    KT_EXPECT_TRUE(t, nla_find_nested(tb[12], 7) == nullptr);
  }
  // One message for the port and one for the bridge; other devices have no bridge-link operation
  // and add nothing.
  KT_EXPECT_EQ(t, links, 2);
  KT_EXPECT_TRUE(t, port_seen);

  sock_release(s);
  rtnl_lock();
  netdev_upper_dev_unlink(port, br);
  rtnl_unlock();
  // The link is undone before either device goes, and the plain operations are back in place
  // before the bridge is destroyed.
  br->driver_ops = &tst_ops;
  tst_destroy(port);
  tst_destroy(br);
}

// Offload counters a test driver reports for CPU hits.
bool tst_has_offload_stats(const struct net_device *dev, int attr_id) { return attr_id == IFLA_OFFLOAD_XSTATS_CPU_HIT; }
int tst_get_offload_stats(int attr_id, const struct net_device *dev, void *data) {
  auto *st = (struct rtnl_link_stats64 *)data;
  memset(st, 0, sizeof(*st));
  // A marker value: finding 77 in the reply shows that the counters came from this callback.
  st->rx_packets = 77;
  return 0;
}

// Type 94: one device's counters by filter mask, the checks of the header,
// and a dump.
void statistics_messages(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev);
  static struct netdev_driver_ops ops;
  ops = tst_ops;
  ops.ndo_has_offload_stats = tst_has_offload_stats;
  ops.ndo_get_offload_stats = tst_get_offload_stats;
  dev->driver_ops = &ops;
  struct socket *s = admin_client(9304);
  KT_ASSERT_TRUE(t, s);
  static u8 in[4096] __aligned(4);

  // Counters and offload counters of one device.
  struct stats_msg h = {};
  h.ifindex = (u32)dev->ifindex;
  h.filter_mask = ifla_stats_filter_bit(IFLA_STATS_LINK_64) | ifla_stats_filter_bit(IFLA_STATS_LINK_OFFLOAD_XSTATS);
  rt_request g(RTM_GETSTATS, 0, &h, sizeof(h));
  g.send(s);
  int n = recv_one(s, in, sizeof(in));
  auto *nlh = (struct nlmsg_header *)in;
  // Checked first, because a refusal has another layout and the sizes and fields below would be
  // meaningless.
  KT_ASSERT_EQ(t, nlh->type, RTM_NEWSTATS);
  KT_EXPECT_EQ(t, (int)nlh->len, n);
  // 424 bytes: the message header, the 12-byte stats_msg, 4 + 192 for the plain counters, and 4 +
  // 4 + 192 for the offload counters, which sit one nesting level deeper.
  KT_EXPECT_EQ(t, nlh->len, 16u + 12 + 196 + 200);
  const struct stats_msg *rm = (const struct stats_msg *)nlmsg_data(nlh);
  KT_EXPECT_EQ(t, rm->family, 0);
  KT_EXPECT_EQ(t, rm->ifindex, (u32)dev->ifindex);
  KT_EXPECT_EQ(t, rm->filter_mask, h.filter_mask);
  struct nlattr *tb[IFLA_STATS_MAX + 1];
  KT_ASSERT_EQ(t, nlmsg_parse_deprecated(nlh, sizeof(*rm), tb, IFLA_STATS_MAX, nullptr, nullptr), 0);
  KT_ASSERT_TRUE(t, tb[IFLA_STATS_LINK_64] && tb[IFLA_STATS_LINK_OFFLOAD_XSTATS]);
  KT_EXPECT_EQ(t, nla_len(tb[IFLA_STATS_LINK_64]), 192);
  struct nlattr *hit = nla_find_nested(tb[IFLA_STATS_LINK_OFFLOAD_XSTATS], IFLA_OFFLOAD_XSTATS_CPU_HIT);
  KT_ASSERT_TRUE(t, hit);
  KT_EXPECT_EQ(t, nla_len(hit), 192);
  KT_EXPECT_EQ(t, ((const struct rtnl_link_stats64 *)nla_data(hit))->rx_packets, 77u);

  // Refusals, without and with strict checking.
  struct check_row {
    bool strict, dump;
    u32 ifindex;    // 1: the test device
    u32 mask;
    u8 pad;
    int error;
    const char *text;
  };
  const check_row rows[] = {
      {false, false, 1, 0, 0, -EINVAL, ""},
      {false, false, 0, 1, 0, -EINVAL, ""},
      {false, false, 0x7ffffff0, 1, 0, -ENODEV, ""},
      {false, true, 0, 0, 0, -EINVAL, "Filter mask must be set for stats dump"},
      {true, false, 1, 32, 0, -EINVAL, "Invalid stats requested through filter mask"},
      {true, false, 1, 1, 1, -EINVAL, "Invalid values in header for stats dump request"},
      {true, true, 1, 1, 0, -EINVAL, "Invalid values in header for stats dump request"},
  };
  for (const check_row &r : rows) {
    // Set for every row, on or off, so a row does not inherit the mode of the one before.
    KT_EXPECT_EQ(t, set_opt(s, NETLINK_GET_STRICT_CHK, r.strict), 0);
    struct stats_msg q = {};
    q.ifindex = r.ifindex == 1 ? (u32)dev->ifindex : r.ifindex;
    q.filter_mask = r.mask;
    q.pad1 = r.pad;
    rt_request m(RTM_GETSTATS, (u16)(r.dump ? NLM_F_DUMP : 0), &q, sizeof(q));
    m.send(s);
    ack_result a = wait_ack(s);
    if (a.error != r.error || strcmp(a.text, r.text))
      KT_FAIL(t, "stats row %d: %d \"%s\"", (int)(&r - rows), a.error, a.text);
  }
  // Back to the lenient mode for the requests that follow on this socket.
  KT_EXPECT_EQ(t, set_opt(s, NETLINK_GET_STRICT_CHK, 0), 0);

  // A short header is refused.
  rt_request shortq(RTM_GETSTATS, 0, &h, 8);
  shortq.send(s);
  ack_result a = wait_ack(s);
  KT_EXPECT_EQ(t, a.error, -EINVAL);
  KT_EXPECT_STREQ(t, a.text, "Invalid header for stats dump");

  // A dump lists every device, the test device among them, with the counters only.
  struct stats_msg dq = {};
  dq.filter_mask = ifla_stats_filter_bit(IFLA_STATS_LINK_64);
  rt_request dm(RTM_GETSTATS, NLM_F_DUMP, &dq, sizeof(dq));
  dm.send(s);
  int devices = 0;
  bool ours = false, done = false;
  // Goes on over as many buffers as the dump needs. If the queue runs dry first, done stays false
  // and the check after the loop fails.
  while (!done && (n = recv_one(s, in, sizeof(in))) > 0) {
    for (nlh = (struct nlmsg_header *)in; nlmsg_ok(nlh, n); nlh = nlmsg_next(nlh, &n)) {
      if (nlh->type == NLMSG_DONE) {
        done = true;
        break;
      }
      KT_EXPECT_EQ(t, nlh->type, RTM_NEWSTATS);
      // 224 bytes, without an offload part even for the test device, because the filter asks for
      // the plain counters only.
      KT_EXPECT_EQ(t, nlh->len, 16u + 12 + 196);
      devices++;
      ours |= ((const struct stats_msg *)nlmsg_data(nlh))->ifindex == (u32)dev->ifindex;
    }
  }
  KT_EXPECT_TRUE(t, done);
  KT_EXPECT_TRUE(t, ours);
  KT_EXPECT_GE(t, devices, 2);
  sock_release(s);
  dev->driver_ops = &tst_ops;
  tst_destroy(dev);
}

// A statistics dump of more devices than one buffer holds: each device once.
void statistics_dump_resumes(struct ktest *t) {
  // The devices exist side by side, and their messages alone take 40 * 224 = 8960 bytes.
  constexpr int N = 40;  // 224 bytes a message: three buffers
  struct net_device *devs[N];
  for (int i = 0; i < N; i++) {
    devs[i] = tst_create();
    KT_ASSERT_TRUE(t, devs[i]);
  }
  struct socket *s = admin_client(9307);
  KT_ASSERT_TRUE(t, s);
  struct stats_msg dq = {};
  dq.filter_mask = ifla_stats_filter_bit(IFLA_STATS_LINK_64);
  rt_request dm(RTM_GETSTATS, NLM_F_DUMP, &dq, sizeof(dq));
  dm.send(s);
  static u8 in[8192] __aligned(4);
  // One counter per device tells the two ways of resuming wrongly apart: 0 is a device that was
  // lost between buffers, 2 one that was sent again.
  int times_seen[N] = {};
  int n, buffers = 0;
  bool done = false;
  while (!done && (n = recv_one(s, in, sizeof(in))) > 0) {
    buffers++;
    for (auto *nlh = (struct nlmsg_header *)in; nlmsg_ok(nlh, n); nlh = nlmsg_next(nlh, &n)) {
      if (nlh->type == NLMSG_DONE) {
        done = true;
        break;
      }
      u32 idx = ((const struct stats_msg *)nlmsg_data(nlh))->ifindex;
      for (int i = 0; i < N; i++)
        if ((u32)devs[i]->ifindex == idx) times_seen[i]++;
    }
  }
  KT_EXPECT_TRUE(t, done);
  // Makes sure the dump really was split; in a single buffer the resuming would go untested.
  KT_EXPECT_GE(t, buffers, 3);
  for (int i = 0; i < N; i++)
    if (times_seen[i] != 1) KT_FAIL(t, "%s seen %d times", devs[i]->name, times_seen[i]);
  sock_release(s);
  for (struct net_device *d : devs) tst_destroy(d);
}

const struct ktest_case rtnl_bridge_cases[] = {
    KTEST_CASE(fdb_default_add_dump_delete),
    KTEST_CASE(fdb_dump_resumes),
    KTEST_CASE(bridge_link_requests),
    KTEST_CASE(bridge_master_routing),
    KTEST_CASE(statistics_messages),
    KTEST_CASE(statistics_dump_resumes),
};

} // namespace

KTEST_SUITE(rtnl_bridge, rtnl_bridge_cases);
