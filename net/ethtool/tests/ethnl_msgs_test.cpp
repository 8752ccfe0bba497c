// The ethtool netlink messages for rings, channels, coalescing, pause,
// energy-efficient Ethernet, timestamping information, cable tests and
// tunnel information, sent from kernel-made generic-netlink sockets to a
// "tst" device whose ethtool operations keep their state in a small record
// and whose PHY runs fake cable tests; a second socket watches the
// "monitor" group.
#include "../../core/tests/dev_fixture.h"
#include "../netlink.h"
#include "../netlink_attrs.h"
#include "net/genetlink.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/phy.h"
#include "net/rtnetlink.h"
#include "net/socket.h"
#include "net/udp_tunnel.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

using namespace dev_test;

namespace {

// ---- the test driver ------------------------------------------------------------------------------------

struct fake_state {
  // begin_calls counts how often the driver bracket was opened, and set_calls is shared by the
  // five setters. Tests clear them before a request to see whether it reached the driver.
  unsigned int begin_calls, set_calls;
  struct ring_record rings;
  struct channels_record ch;
  struct coalesce_record coal;
  struct pause_record pause;
  struct pause_stats_record pstats;
  struct eee_record eee;
  // Eight entries, the same number that f_indir_size reports.
  u32 indir[8];
  // The configuration of the latest TDR start, copied so that tests can look at it after the
  // request has ended.
  struct phy_tdr_config tdr_seen;
  unsigned int cable_starts, tdr_starts;
  // Returned by both cable-test start hooks. Zero after a reset, so a test starts unless a case
  // asks for a refusal.
  int start_result;
} fs;

// Succeeds and just counts, which lets a test tell a request refused early from one refused inside
// the bracket.
int f_begin(struct net_device *) {
  fs.begin_calls++;
  return 0;
}
void f_get_ring(struct net_device *, struct ring_record *r) { *r = fs.rings; }
// Like the other setters, this counts the call and stores the whole record. The matching getter
// returns that record, so a later request sees the change.
int f_set_ring(struct net_device *, struct ring_record *r) {
  fs.set_calls++;
  fs.rings = *r;
  return 0;
}
void f_get_channels(struct net_device *, struct channels_record *c) { *c = fs.ch; }
int f_set_channels(struct net_device *, struct channels_record *c) {
  fs.set_calls++;
  fs.ch = *c;
  return 0;
}
int f_get_coalesce(struct net_device *, struct coalesce_record *c) {
  *c = fs.coal;
  return 0;
}
int f_set_coalesce(struct net_device *, struct coalesce_record *c) {
  fs.set_calls++;
  fs.coal = *c;
  return 0;
}
void f_get_pause(struct net_device *, struct pause_record *p) { *p = fs.pause; }
int f_set_pause(struct net_device *, struct pause_record *p) {
  fs.set_calls++;
  fs.pause = *p;
  return 0;
}
void f_get_pause_stats(struct net_device *, struct pause_stats_record *s) { *s = fs.pstats; }
int f_get_eee(struct net_device *, struct eee_record *e) {
  *e = fs.eee;
  return 0;
}
int f_set_eee(struct net_device *, struct eee_record *e) {
  fs.set_calls++;
  fs.eee = *e;
  return 0;
}
// Left out of reset_fake, so that t_tsinfo can first check the answer for a driver without this
// operation.
int f_get_ts_info(struct net_device *, struct ts_info_record *ts) {
  ts->so_timestamping = 0x5f;
  ts->phc_index = 2;
  ts->tx_types = 0x3;
  ts->rx_filters = 0x1;
  return 0;
}
u32 f_indir_size(struct net_device *) { return 8; }
// Copies the full eight entries, so a non-null indir needs room for 32 bytes. The other two output
// pointers are left untouched.
int f_get_rxfh(struct net_device *, u32 *indir, u8 *, u8 *) {
  if (indir) memcpy(indir, fs.indir, sizeof(fs.indir));
  return 0;
}

// Writable, because tests swap single operations while the device is using the table.
struct ethtool_ops fake_ops;

struct phy_device fake_phy;

int p_start_cable_test(struct phy_device *, struct netlink_extended_ack *) {
  fs.cable_starts++;
  return fs.start_result;
}
int p_start_tdr(struct phy_device *, struct netlink_extended_ack *, const void *config) {
  fs.tdr_starts++;
  // Copied before the result is returned, so a refused start is recorded as well.
  fs.tdr_seen = *(const struct phy_tdr_config *)config;
  return fs.start_result;
}
// The first three hooks are null, leaving the two cable-test starts as the ones this PHY layer
// offers.
const struct phy_ethtool_table fake_phy_ops = {nullptr, nullptr, nullptr, p_start_cable_test, p_start_tdr};

// Brings state and operations back to one known starting point. Operations not assigned below are
// null after the memset, among them get_pause_stats and get_ts_info, which tests install when they
// need them.
void reset_fake() {
  memset(&fs, 0, sizeof(fs));
  // Receive has maximum 256 and current 128, transmit 512 and 64. The mini and jumbo maxima are 0,
  // so those rings count as absent.
  fs.rings = {0, 256, 0, 0, 512, 128, 0, 0, 64};
  fs.ch = {0, 0, 0, 1, 4, 0, 0, 1, 4};
  fs.pause = {0, 1, 0, 1};
  // A counter with all bits set stands for one the driver does not report, so t_pause expects no
  // transmit counter and a receive counter of 77.
  fs.pstats = {~0ull, 77};
  // 0x28 has bits 3 and 5 set, the two modes whose names t_eee expects; 0x08 and 0x20 are one of
  // these bits each.
  fs.eee = {0, 0x28, 0x08, 0x20, 1, 1, 0, 100, {0, 0}};
  memset(&fake_ops, 0, sizeof(fake_ops));
  fake_ops.begin = f_begin;
  fake_ops.get_ringparam = f_get_ring;
  fake_ops.set_ringparam = f_set_ring;
  fake_ops.get_channels = f_get_channels;
  fake_ops.set_channels = f_set_channels;
  fake_ops.get_coalesce = f_get_coalesce;
  fake_ops.set_coalesce = f_set_coalesce;
  // Bits 0 and 1: the first two coalescing parameters are supported.
  fake_ops.supported_coalesce_params = 0x3;
  fake_ops.get_pauseparam = f_get_pause;
  fake_ops.set_pauseparam = f_set_pause;
  fake_ops.get_eee = f_get_eee;
  fake_ops.set_eee = f_set_eee;
  fake_ops.get_rxfh_indir_size = f_indir_size;
  fake_ops.get_rxfh = f_get_rxfh;
}

// The device with the fake operations and PHY; everything is put back at the end.
struct fake_dev {
  struct net_device *dev;
  const struct ethtool_ops *saved_ops;
  const struct phy_ethtool_table *saved_phy_ops;
  // The PHY table in use is saved before it is replaced below. If no device could be created, the
  // constructor stops after the reset and env::ok() reports the failure.
  fake_dev() : dev(tst_create()), saved_ops(nullptr), saved_phy_ops(ethtool_phy_ops) {
    reset_fake();
    if (!dev) return;
    saved_ops = dev->ethtool_ops;
    dev->ethtool_ops = &fake_ops;
    memset(&fake_phy, 0, sizeof(fake_phy));
    // Must follow the memset, which would otherwise wipe the initialised lock.
    mutex_init(&fake_phy.lock);
    fake_phy.attached_dev = dev;
    dev->phydev = &fake_phy;
    ethtool_set_ethtool_phy_ops(&fake_phy_ops);
  }
  ~fake_dev() {
    // Done ahead of the null check: putting back the saved table is right even if it was never
    // replaced.
    ethtool_set_ethtool_phy_ops(saved_phy_ops);
    if (!dev) return;
    // Drops a cable-test message that a test stopped by a failed assertion may have left behind,
    // while the PHY is still attached.
    ethnl_cable_test_free(&fake_phy);
    dev->phydev = nullptr;
    dev->udp_tunnel_nic_info = nullptr;
    dev->priv_flags &= ~IFF_RXFH_CONFIGURED;
    // The device gets its own operations back before it is destroyed, so its teardown does not run
    // with the fake ones.
    dev->ethtool_ops = saved_ops;
    tst_destroy(dev);
  }
};

// ---- sockets, requests and answers ----------------------------------------------------------------------

int set_opt(struct socket *s, int opt, int val) {
  struct sockopt_value v = {};
  v.kernel = &val;
  // Tells setsockopt that the value is a kernel pointer. It refers to this function's own
  // parameter, so it is valid for the length of the call.
  v.is_kernel = true;
  return s->ops->setsockopt(s, SOL_NETLINK, opt, v, sizeof(val));
}

// Returns a bound socket or null, releasing the socket if a later step fails. Extended
// acknowledgements carry the error text and offset that tests check, and capped ones give the
// fixed layout that do_request relies on. A monitor also joins the notification group.
struct socket *genl_client(bool monitor) {
  struct socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s)) return nullptr;
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a)) || set_opt(s, NETLINK_EXT_ACK, 1) ||
      set_opt(s, NETLINK_CAP_ACK, 1) ||
      (monitor && set_opt(s, NETLINK_ADD_MEMBERSHIP, (int)(ethtool_genl_family.mcgrp_offset + ETHNL_MCGRP_MONITOR)))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

// A request with nests: attributes are appended at the current nest level.
struct request {
  // Appending does not check for room, so a test's request must stay within 512 bytes. The zero
  // fill also makes attribute padding zero.
  u8 buf[512] __aligned(4);
  u32 len;
  // Offsets of the attributes opened but not yet closed, innermost last; at most four levels fit.
  u32 nests[4];
  int depth;
  // Attributes start at offset 20, behind the 16-byte netlink header and the 4-byte generic
  // header. Sending changes nothing but the total length, so one request can be sent several
  // times.
  request(u8 cmd, u16 flags = 0) : buf{}, len(NLMSG_HDRLEN + GENL_HDRLEN), nests{}, depth(0) {
    auto *nlh = (struct nlmsg_header *)buf;
    nlh->type = ethtool_genl_family.id;
    nlh->flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | flags);
    nlh->seq = 21;
    buf[NLMSG_HDRLEN] = cmd;
    buf[NLMSG_HDRLEN + 1] = 1;
  }
  // Returns the attribute's offset from the start of the message, the same measure as the
  // bad-attribute offset in an acknowledgement. The stored length leaves out the padding: a
  // one-byte value has length 5 but moves len by 8.
  u32 attr(u16 type, const void *data, u16 n) {
    u32 at = len;
    auto *a = (struct nlattr *)(buf + len);
    a->type = type;
    a->len = (u16)(NLA_HDRLEN + n);
    if (n) memcpy(a + 1, data, n);
    len += (u32)nla_align(a->len);
    return at;
  }
  u32 u32a(u16 type, u32 v) { return attr(type, &v, 4); }
  u32 u8a(u16 type, u8 v) { return attr(type, &v, 1); }
  // Starts an attribute with no payload and remembers where it is, as its length is unknown until
  // close(). Turning nested_flag off builds the malformed nest that t_tdr_config needs.
  u32 open(u16 type, bool nested_flag = true) {
    u32 at = attr((u16)(type | (nested_flag ? NLA_F_NESTED : 0)), nullptr, 0);
    nests[depth++] = at;
    return at;
  }
  void close() {
    // The innermost nest is closed first. Its length covers its own header and what was added
    // since: a header nest holding one u32 gets 4 + 8 = 12.
    u32 at = nests[--depth];
    ((struct nlattr *)(buf + at))->len = (u16)(len - at);
  }
  // The request header naming the device, with flags when given.
  void header(struct net_device *dev, u32 flags = 0) {
    // The messages sent through this helper use attribute 1 for their header.
    open(1);
    u32a(ETHTOOL_A_HEADER_DEV_INDEX, (u32)dev->ifindex);
    if (flags) u32a(ETHTOOL_A_HEADER_FLAGS, flags);
    close();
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

int recv_one(struct socket *s, u8 *buf, size_t size) {
  struct sock_msg msg = {};
  struct kvec v = {buf, size};
  // Without waiting, an empty queue ends the callers' loops instead of blocking the test. The
  // tests therefore count on answers and notifications being queued by the time a send returns.
  return kernel_recvmsg(s, &msg, &v, 1, size, MSG_DONTWAIT);
}

// What came back: the error of the acknowledgement with its text and bad-attribute
// offset, and the last reply message's attributes (after the generic header).
struct answer {
  int error;
  char text[96];
  // Stays ~0 when the acknowledgement names no attribute, a value no real offset in these small
  // requests can have.
  u32 bad_offset;
  u8 reply[2048] __aligned(4);
  int reply_len;
  u8 reply_cmd;
  // Counts reply messages even though just the last one is kept, which is how the tunnel dump
  // checks that a single device was listed.
  int replies;
};
// Shared by the tests and overwritten by do_request, so results have to be checked before the next
// request.
answer ans;

// Sends a request and reads until an acknowledgement or the end of a dump, collecting replies on
// the way. Its own failure codes are -1000 when no acknowledgement came and -1001 when sending
// failed; the tests expect neither, so both show up as mismatches.
int do_request(struct socket *s, request &r) {
  static u8 in[8192] __aligned(4);
  memset(&ans, 0, sizeof(ans));
  ans.error = -1000;
  ans.bad_offset = ~0u;
  if (r.send(s) < 0) return -1001;
  // The bound keeps a stream of messages without an end from hanging the test.
  for (int rounds = 0; rounds < 64; rounds++) {
    int n = recv_one(s, in, sizeof(in));
    if (n <= 0) break;
    for (auto *nlh = (struct nlmsg_header *)in; nlmsg_ok(nlh, n); nlh = nlmsg_next(nlh, &n)) {
      if (nlh->type == NLMSG_ERROR || nlh->type == NLMSG_DONE) {
        ans.error = *(const int *)nlmsg_data(nlh);
        // The end of a dump may carry a positive value, which counts as success here.
        if (nlh->type == NLMSG_DONE) ans.error = ans.error < 0 ? ans.error : 0;
        // With capped acknowledgements the request's header alone is echoed.
        int at = nlh->type == NLMSG_ERROR ? 36 : 20;
        // Extra attributes start after the 16-byte header and 4-byte error code, at 20. An error
        // message also echoes the request's 16-byte header, which moves them to 36. A longer
        // message therefore has attributes to parse.
        if ((int)nlh->len > at) {
          struct nlattr *tb[NLMSGERR_ATTR_POLICY + 1];
          if (!__nla_parse(tb, NLMSGERR_ATTR_POLICY, (struct nlattr *)((u8 *)nlh + at), (int)nlh->len - at, nullptr,
                           0, nullptr)) {
            if (tb[NLMSGERR_ATTR_MSG]) strscpy(ans.text, (char *)nla_data(tb[NLMSGERR_ATTR_MSG]), sizeof(ans.text));
            if (tb[NLMSGERR_ATTR_OFFS]) ans.bad_offset = nla_get_u32(tb[NLMSGERR_ATTR_OFFS]);
          }
        }
        return ans.error;
      }
      if (nlh->type == ethtool_genl_family.id) {
        ans.replies++;
        ans.reply_cmd = *(const u8 *)nlmsg_data(nlh);
        int len = (int)nlh->len - (int)(NLMSG_HDRLEN + GENL_HDRLEN);
        // A longer reply is cut to the buffer, so a lookup in it might miss attributes beyond 2048
        // bytes.
        if (len > (int)sizeof(ans.reply)) len = (int)sizeof(ans.reply);
        memcpy(ans.reply, (u8 *)nlh + NLMSG_HDRLEN + GENL_HDRLEN, (size_t)len);
        ans.reply_len = len;
      }
    }
  }
  return ans.error;
}

// Notifications waiting on the monitor socket: their count, the last one kept.
struct notes {
  int count;
  u8 cmd;
  u8 data[8192] __aligned(4);
  int len;
};
notes seen;
// Empties the monitor socket and returns how many notifications matched want_cmd, with 0 matching
// every command. Messages of other kinds are discarded too, so calling this before a request also
// clears leftovers from earlier steps.
int read_notes(struct socket *mon, u8 want_cmd = 0) {
  static u8 in[16384] __aligned(4);
  memset(&seen, 0, sizeof(seen));
  for (;;) {
    int n = recv_one(mon, in, sizeof(in));
    if (n <= 0) break;
    for (auto *nlh = (struct nlmsg_header *)in; nlmsg_ok(nlh, n); nlh = nlmsg_next(nlh, &n)) {
      u8 cmd = *(const u8 *)nlmsg_data(nlh);
      if (want_cmd && cmd != want_cmd) continue;
      seen.count++;
      seen.cmd = cmd;
      int len = (int)nlh->len - (int)(NLMSG_HDRLEN + GENL_HDRLEN);
      if (len > (int)sizeof(seen.data)) len = (int)sizeof(seen.data);
      memcpy(seen.data, (u8 *)nlh + NLMSG_HDRLEN + GENL_HDRLEN, (size_t)len);
      seen.len = len;
    }
  }
  return seen.count;
}

// The top-level attribute of a type in an attribute stream, or null.
const struct nlattr *find(const u8 *data, int len, u16 type) {
  // Returns the first match when a type occurs more than once. Nested attributes are not searched.
  const struct nlattr *a = (const struct nlattr *)data;
  for (int rem = len; nla_ok(a, rem); a = nla_next(a, &rem))
    if (nla_type(a) == type) return a;
  return nullptr;
}
// Accepts a null nest and returns null, so lookups can be chained without a check at each level.
const struct nlattr *find_in(const struct nlattr *nest, u16 type) {
  return nest ? find((const u8 *)nla_data(nest), nla_len(nest), type) : nullptr;
}
int count_attrs(const u8 *data, int len) {
  int n = 0;
  const struct nlattr *a = (const struct nlattr *)data;
  for (int rem = len; nla_ok(a, rem); a = nla_next(a, &rem)) n++;
  return n;
}
// Searches the raw bytes, so it finds a name however deeply it is nested. It also matches inside
// longer words, and ignores which attribute holds the text.
bool has_text(const void *data, int len, const char *s) {
  size_t n = strlen(s);
  for (int i = 0; i + (int)n <= len; i++)
    if (!memcmp((const u8 *)data + i, s, n)) return true;
  return false;
}

struct env {
  // Declared first, so the device exists before the sockets are opened. The destructor body
  // releases the sockets before this member puts the device back.
  fake_dev fd;
  struct socket *cl;
  struct socket *mon;
  env() : cl(genl_client(false)), mon(genl_client(true)) {}
  ~env() {
    if (cl) sock_release(cl);
    if (mon) sock_release(mon);
  }
  // Each test checks this first, since a device or socket that could not be made is left null.
  bool ok() const { return fd.dev && cl && mon; }
};

// ---- rings and channels -------------------------------------------------------------------------------------

// Rings: pairs only for rings that exist; a size above its maximum is refused
// and changes nothing; equal values call nobody; a change notifies.
void t_rings(struct ktest *t) {
  env e;
  KT_ASSERT_TRUE(t, e.ok());
  request g(ETHTOOL_MSG_RINGS_GET);
  g.header(e.fd.dev);
  KT_ASSERT_EQ(t, do_request(e.cl, g), 0);
  KT_EXPECT_EQ(t, ans.reply_cmd, ETHTOOL_MSG_RINGS_GET_REPLY);
  struct {
    u16 attr;
    bool present;
    u32 value;
  } want[] = {{ETHTOOL_A_RINGS_RX_MAX, true, 256},      {ETHTOOL_A_RINGS_RX, true, 128},
              {ETHTOOL_A_RINGS_RX_MINI_MAX, false, 0},  {ETHTOOL_A_RINGS_RX_MINI, false, 0},
              {ETHTOOL_A_RINGS_RX_JUMBO_MAX, false, 0}, {ETHTOOL_A_RINGS_RX_JUMBO, false, 0},
              {ETHTOOL_A_RINGS_TX_MAX, true, 512},      {ETHTOOL_A_RINGS_TX, true, 64}};
  for (auto &w : want) {
    const struct nlattr *a = find(ans.reply, ans.reply_len, w.attr);
    if (!KT_EXPECT_EQ(t, a != nullptr, w.present)) KT_FAIL(t, "attribute %u", w.attr);
    if (a) KT_EXPECT_EQ(t, nla_get_u32(a), w.value);
  }
  // Clears notifications left from setting up the device, so the counts below belong to the sets
  // alone.
  read_notes(e.mon);

  struct row {
    u16 attr;
    u32 value;
    int want;
    const char *text;
    // Says that the bad-attribute offset must point at the attribute this row sent.
    bool bad_is_attr;
    unsigned int want_sets;
    int want_notes;
  } rows[] = {
      {ETHTOOL_A_RINGS_TX, 513, -EINVAL, "requested ring size exceeds maximum", true, 0, 0},
      {ETHTOOL_A_RINGS_RX, 257, -EINVAL, "requested ring size exceeds maximum", true, 0, 0},
      {ETHTOOL_A_RINGS_RX_MINI, 1, -EINVAL, "requested ring size exceeds maximum", true, 0, 0},  // no mini ring
      {ETHTOOL_A_RINGS_TX, 64, 0, "", false, 0, 0},    // the current value
      {ETHTOOL_A_RINGS_TX, 512, 0, "", false, 1, 1},
      {ETHTOOL_A_RINGS_TX_MAX, 9, -EINVAL, nullptr, false, 0, 0},  // the maxima cannot be set
  };
  for (const row &r : rows) {
    fs.set_calls = 0;
    // Kept to show that a refused set leaves the driver's record as it was, byte for byte.
    struct ring_record before = fs.rings;
    request s(ETHTOOL_MSG_RINGS_SET);
    s.header(e.fd.dev);
    u32 at = s.u32a(r.attr, r.value);
    int got = do_request(e.cl, s);
    if (!KT_EXPECT_EQ(t, got, r.want)) KT_FAIL(t, "attr %u value %u", r.attr, r.value);
    // Rows expect empty text on success. The row with a null text leaves the wording open.
    if (r.text) KT_EXPECT_STREQ(t, ans.text, r.text);
    if (r.bad_is_attr) KT_EXPECT_EQ(t, ans.bad_offset, at);
    KT_EXPECT_EQ(t, fs.set_calls, r.want_sets);
    if (r.want) KT_EXPECT_MEMEQ(t, &fs.rings, &before, sizeof(before));
    KT_EXPECT_EQ(t, read_notes(e.mon, ETHTOOL_MSG_RINGS_NTF), r.want_notes);
  }
  // The rows share one device state. Just the accepted change from 64 to 512 is left at the end.
  KT_EXPECT_EQ(t, fs.rings.tx_pending, 512u);
}

// Channels: the maxima, the "no channel left" rule with the attribute it
// blames, and the indirection table the user configured.
void t_channels(struct ktest *t) {
  env e;
  KT_ASSERT_TRUE(t, e.ok());
  struct row {
    u32 rx, tx, comb;  // ~0: not in the request
    bool rxfh_configured;
    // The highest channel number placed in the indirection table.
    u32 indir_max;
    int want;
    const char *text;
    // Picks an entry of at[]. With -1, the offset is not checked.
    int blamed;  // index of the blamed attribute: 0 rx, 1 tx, 2 combined, -1 none
  } rows[] = {
      {0, 0, 0, false, 0, -EINVAL, "requested channel counts would result in no RX or TX channel being configured", 2},
      {~0u, ~0u, 5, false, 0, -EINVAL, "requested channel count exceeds maximum", 2},
      {~0u, 2, ~0u, false, 0, -EINVAL, "requested channel count exceeds maximum", 1},
      {1, ~0u, 0, false, 0, -EINVAL, "requested channel counts would result in no RX or TX channel being configured", 2},
      {~0u, ~0u, 2, true, 3, -EINVAL, "requested channel counts are too low for existing indirection table settings", -1},
      {~0u, ~0u, 2, false, 3, 0, nullptr, -1},  // the table is the default one: not compared
      {~0u, ~0u, 3, true, 2, 0, nullptr, -1},
  };
  for (const row &r : rows) {
    // Unlike the ring rows, each row here starts from fresh driver state, so their order does not
    // matter.
    reset_fake();
    fs.ch = {0, 1, 1, 0, 4, 0, 0, 0, 4};  // 1 rx, 1 tx, 4 combined at most; 4 combined in use
    // Spreads channels 0 to indir_max over the table. With 3 the entries are 0,1,2,3,0,1,2,3, so
    // two combined channels are too few for a user-made table. With 2 the highest entry is 2, and
    // three channels are enough.
    for (unsigned int i = 0; i < 8; i++) fs.indir[i] = i % (r.indir_max + 1);
    // The flag lives on the device, which reset_fake does not touch, so it is set or cleared for
    // each row.
    if (r.rxfh_configured) e.fd.dev->priv_flags |= IFF_RXFH_CONFIGURED;
    else e.fd.dev->priv_flags &= ~IFF_RXFH_CONFIGURED;
    read_notes(e.mon);
    request s(ETHTOOL_MSG_CHANNELS_SET);
    s.header(e.fd.dev);
    // Offsets of the counts actually sent, kept to compare with the attribute the kernel blames.
    u32 at[3] = {~0u, ~0u, ~0u};
    if (r.rx != ~0u) at[0] = s.u32a(ETHTOOL_A_CHANNELS_RX_COUNT, r.rx);
    if (r.tx != ~0u) at[1] = s.u32a(ETHTOOL_A_CHANNELS_TX_COUNT, r.tx);
    if (r.comb != ~0u) at[2] = s.u32a(ETHTOOL_A_CHANNELS_COMBINED_COUNT, r.comb);
    int got = do_request(e.cl, s);
    if (!KT_EXPECT_EQ(t, got, r.want)) KT_FAIL(t, "rx %u tx %u combined %u", r.rx, r.tx, r.comb);
    if (r.text) KT_EXPECT_STREQ(t, ans.text, r.text);
    if (r.blamed >= 0) KT_EXPECT_EQ(t, ans.bad_offset, at[r.blamed]);
    KT_EXPECT_EQ(t, fs.set_calls, r.want ? 0u : 1u);
    KT_EXPECT_EQ(t, read_notes(e.mon, ETHTOOL_MSG_CHANNELS_NTF), r.want ? 0 : 1);
  }
  // The get shows only the kinds the device has.
  reset_fake();
  // Receive and transmit have maximum 0 and must be missing from the reply, while combined and
  // other channels exist.
  fs.ch = {0, 0, 0, 1, 4, 0, 0, 1, 2};
  request g(ETHTOOL_MSG_CHANNELS_GET);
  g.header(e.fd.dev);
  KT_ASSERT_EQ(t, do_request(e.cl, g), 0);
  KT_EXPECT_TRUE(t, !find(ans.reply, ans.reply_len, ETHTOOL_A_CHANNELS_RX_MAX));
  KT_EXPECT_TRUE(t, !find(ans.reply, ans.reply_len, ETHTOOL_A_CHANNELS_RX_COUNT));
  const struct nlattr *comb = find(ans.reply, ans.reply_len, ETHTOOL_A_CHANNELS_COMBINED_COUNT);
  KT_ASSERT_TRUE(t, comb);
  KT_EXPECT_EQ(t, nla_get_u32(comb), 2u);
  KT_EXPECT_TRUE(t, find(ans.reply, ans.reply_len, ETHTOOL_A_CHANNELS_OTHER_MAX) != nullptr);
}

// ---- coalescing, pause, EEE, timestamping -------------------------------------------------------------------

void t_coalesce(struct ktest *t) {
  env e;
  KT_ASSERT_TRUE(t, e.ok());
  // Supported 0x3, all zero: exactly the first two parameters (and the header).
  request g(ETHTOOL_MSG_COALESCE_GET);
  g.header(e.fd.dev);
  KT_ASSERT_EQ(t, do_request(e.cl, g), 0);
  // The header and two supported parameters. Supported ones are shown even though their values are
  // zero.
  KT_EXPECT_EQ(t, count_attrs(ans.reply, ans.reply_len), 3);
  // Parameter i has attribute number i + 2, since 1 is the header; the first two are therefore 2
  // and 3.
  KT_EXPECT_TRUE(t, find(ans.reply, ans.reply_len, 2) && find(ans.reply, ans.reply_len, 3));
  // A set parameter shows even when unsupported; booleans come as u8 1.
  fs.coal.params[9] = 7;  // use_adaptive_rx
  // Index 21 is attribute 23, the rate sample interval. It lies outside the supported mask 0x3, so
  // its value alone makes it appear.
  fs.coal.params[21] = 3;
  KT_ASSERT_EQ(t, do_request(e.cl, g), 0);
  const struct nlattr *ad = find(ans.reply, ans.reply_len, ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX);
  KT_ASSERT_TRUE(t, ad);
  KT_EXPECT_EQ(t, nla_len(ad), 1);
  KT_EXPECT_EQ(t, nla_get_u8(ad), 1);
  KT_EXPECT_TRUE(t, find(ans.reply, ans.reply_len, ETHTOOL_A_COALESCE_RATE_SAMPLE_INTERVAL) != nullptr);
  // Puts the parameters back to zero for the set rows, which build on one another: the third
  // repeats the value stored by the second.
  fs.coal = {};

  struct row {
    u32 supported;
    u16 attr;
    u32 value;
    int want;
    unsigned int want_begins;  // the set's bracket, and the notification's when it changed something
    u32 stored;
  } rows[] = {
      {0x2, ETHTOOL_A_COALESCE_RX_USECS, 5, -EINVAL, 0, 0},       // refused before the driver is bracketed
      {0x3, ETHTOOL_A_COALESCE_RX_USECS, 5, 0, 2, 5},
      {0x3, ETHTOOL_A_COALESCE_RX_USECS, 5, 0, 1, 5},              // unchanged: no driver call
      {1u << 9, ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX, 9, 0, 2, 1},   // any non-zero u8 stores 1
  };
  for (const row &r : rows) {
    fake_ops.supported_coalesce_params = r.supported;
    fs.begin_calls = fs.set_calls = 0;
    read_notes(e.mon);
    request s(ETHTOOL_MSG_COALESCE_SET);
    s.header(e.fd.dev);
    u32 at = r.attr == ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX ? s.u8a(r.attr, (u8)r.value) : s.u32a(r.attr, r.value);
    // The attribute number minus 2 gives the index into the driver's parameter array.
    unsigned int param = r.attr - 2u;
    u32 before = fs.coal.params[param];
    int got = do_request(e.cl, s);
    KT_EXPECT_EQ(t, got, r.want);
    KT_EXPECT_EQ(t, fs.begin_calls, r.want_begins);
    if (r.want) {
      KT_EXPECT_STREQ(t, ans.text, "cannot modify an unsupported parameter");
      KT_EXPECT_EQ(t, ans.bad_offset, at);
      // A refused row has no stored value or notification to compare. The expected count of 0
      // begins has already shown that the driver was left alone.
      continue;
    }
    KT_EXPECT_EQ(t, fs.coal.params[param], r.stored);
    // Deriving this from the stored values covers the repeated row: 5 before and 5 after means no
    // driver call and no notification.
    bool changed = before != r.stored;
    KT_EXPECT_EQ(t, fs.set_calls, changed ? 1u : 0u);
    KT_EXPECT_EQ(t, read_notes(e.mon, ETHTOOL_MSG_COALESCE_NTF), changed ? 1 : 0);
  }
}

void t_pause(struct ktest *t) {
  env e;
  KT_ASSERT_TRUE(t, e.ok());
  struct row {
    u32 flags;
    bool driver_stats;
    bool want_nest;
    bool want_tx, want_rx;
  } rows[] = {
      {0, true, false, false, false},
      {ETHTOOL_FLAG_STATS, false, true, false, false},  // asked for, none reported: an empty nest
      {ETHTOOL_FLAG_STATS, true, true, false, true},    // the transmit counter is not reported
  };
  for (const row &r : rows) {
    // Installed or removed per row, so that the same request meets drivers with and without
    // statistics.
    fake_ops.get_pause_stats = r.driver_stats ? f_get_pause_stats : nullptr;
    request g(ETHTOOL_MSG_PAUSE_GET);
    g.header(e.fd.dev, r.flags);
    KT_ASSERT_EQ(t, do_request(e.cl, g), 0);
    const struct nlattr *rx = find(ans.reply, ans.reply_len, ETHTOOL_A_PAUSE_RX);
    KT_ASSERT_TRUE(t, rx && find(ans.reply, ans.reply_len, ETHTOOL_A_PAUSE_AUTONEG) &&
                          find(ans.reply, ans.reply_len, ETHTOOL_A_PAUSE_TX));
    KT_EXPECT_EQ(t, nla_get_u8(rx), 0);
    const struct nlattr *nest = find(ans.reply, ans.reply_len, ETHTOOL_A_PAUSE_STATS);
    KT_EXPECT_EQ(t, nest != nullptr, r.want_nest);
    // The driver's transmit counter has all bits set, so it is missing even in the row where the
    // receive counter appears.
    KT_EXPECT_EQ(t, find_in(nest, ETHTOOL_A_PAUSE_STAT_TX_FRAMES) != nullptr, r.want_tx);
    const struct nlattr *rxf = find_in(nest, ETHTOOL_A_PAUSE_STAT_RX_FRAMES);
    KT_EXPECT_EQ(t, rxf != nullptr, r.want_rx);
    if (rxf) {
      u64 v;
      // Copied out because netlink aligns payloads to 4 bytes, which is not enough for reading a
      // u64 directly.
      memcpy(&v, nla_data(rxf), 8);
      KT_EXPECT_EQ(t, v, 77ull);
    }
  }
  // Set: booleans store 1; equal values do nothing.
  struct srow {
    u8 rx;
    unsigned int want_sets;
  } srows[] = {{5, 1}, {1, 0}, {0, 1}};
  for (const srow &r : srows) {
    fs.set_calls = 0;
    read_notes(e.mon);
    request s(ETHTOOL_MSG_PAUSE_SET);
    s.header(e.fd.dev);
    s.u8a(ETHTOOL_A_PAUSE_RX, r.rx);
    KT_EXPECT_EQ(t, do_request(e.cl, s), 0);
    KT_EXPECT_EQ(t, fs.pause.rx_pause, r.rx ? 1u : 0u);
    KT_EXPECT_EQ(t, fs.set_calls, r.want_sets);
    // Each accepted change makes one driver call and one notification, so the same number serves
    // for both.
    KT_EXPECT_EQ(t, read_notes(e.mon, ETHTOOL_MSG_PAUSE_NTF), (int)r.want_sets);
  }
}

void t_eee(struct ktest *t) {
  env e;
  KT_ASSERT_TRUE(t, e.ok());
  request g(ETHTOOL_MSG_EEE_GET);
  g.header(e.fd.dev);
  KT_ASSERT_EQ(t, do_request(e.cl, g), 0);
  // Relies on these attributes having consecutive numbers; a missing one is named in the failure
  // message.
  for (u16 a = ETHTOOL_A_EEE_MODES_OURS; a <= ETHTOOL_A_EEE_TX_LPI_TIMER; a++)
    if (!KT_EXPECT_TRUE(t, find(ans.reply, ans.reply_len, a) != nullptr)) KT_FAIL(t, "attribute %u", a);
  KT_EXPECT_EQ(t, nla_get_u32(find(ans.reply, ans.reply_len, ETHTOOL_A_EEE_TX_LPI_TIMER)), 100u);
  KT_EXPECT_EQ(t, nla_get_u8(find(ans.reply, ans.reply_len, ETHTOOL_A_EEE_ACTIVE)), 1);
  // Ours carries the supported modes as the mask: 100baseT/Full (bit 3) and 1000baseT/Full (bit 5).
  const struct nlattr *ours = find(ans.reply, ans.reply_len, ETHTOOL_A_EEE_MODES_OURS);
  KT_EXPECT_TRUE(t, has_text(nla_data(ours), nla_len(ours), "1000baseT/Full"));
  // A bit set with a mask has no NOMASK flag. The peer's modes below are a plain list, so there
  // the flag must be present.
  KT_EXPECT_TRUE(t, find_in(ours, ETHTOOL_A_BITSET_NOMASK) == nullptr);
  const struct nlattr *peer = find(ans.reply, ans.reply_len, ETHTOOL_A_EEE_MODES_PEER);
  KT_EXPECT_TRUE(t, find_in(peer, ETHTOOL_A_BITSET_NOMASK) != nullptr);

  struct srow {
    u8 enabled;
    u32 timer;
    unsigned int want_sets;
  } srows[] = {{1, 100, 0}, {0, 100, 1}, {0, 250, 1}};
  for (const srow &r : srows) {
    fs.set_calls = 0;
    read_notes(e.mon);
    request s(ETHTOOL_MSG_EEE_SET);
    s.header(e.fd.dev);
    s.u8a(ETHTOOL_A_EEE_ENABLED, r.enabled);
    s.u32a(ETHTOOL_A_EEE_TX_LPI_TIMER, r.timer);
    KT_EXPECT_EQ(t, do_request(e.cl, s), 0);
    KT_EXPECT_EQ(t, fs.eee.eee_enabled, (u32)r.enabled);
    KT_EXPECT_EQ(t, fs.eee.tx_lpi_timer, r.timer);
    KT_EXPECT_EQ(t, fs.set_calls, r.want_sets);
    KT_EXPECT_EQ(t, read_notes(e.mon, ETHTOOL_MSG_EEE_NTF), (int)r.want_sets);
  }
  // The active state cannot be set.
  request s(ETHTOOL_MSG_EEE_SET);
  s.header(e.fd.dev);
  s.u8a(ETHTOOL_A_EEE_ACTIVE, 0);
  KT_EXPECT_EQ(t, do_request(e.cl, s), -EINVAL);
}

void t_tsinfo(struct ktest *t) {
  env e;
  KT_ASSERT_TRUE(t, e.ok());
  request g(ETHTOOL_MSG_TSINFO_GET);
  g.header(e.fd.dev);
  // Without a driver answer: software receive and the system clock, no hardware clock.
  KT_ASSERT_EQ(t, do_request(e.cl, g), 0);
  KT_EXPECT_EQ(t, ans.reply_cmd, ETHTOOL_MSG_TSINFO_GET_REPLY);
  const struct nlattr *ts = find(ans.reply, ans.reply_len, ETHTOOL_A_TSINFO_TIMESTAMPING);
  KT_ASSERT_TRUE(t, ts);
  KT_EXPECT_TRUE(t, has_text(nla_data(ts), nla_len(ts), "software-receive"));
  KT_EXPECT_TRUE(t, has_text(nla_data(ts), nla_len(ts), "software-system-clock"));
  // The fallback answer must not claim software transmit stamps, which need help from a driver.
  KT_EXPECT_FALSE(t, has_text(nla_data(ts), nla_len(ts), "software-transmit"));
  // Sets without content and a missing clock are left out of the reply, not sent as empty or as
  // -1.
  KT_EXPECT_TRUE(t, !find(ans.reply, ans.reply_len, ETHTOOL_A_TSINFO_PHC_INDEX));
  KT_EXPECT_TRUE(t, !find(ans.reply, ans.reply_len, ETHTOOL_A_TSINFO_TX_TYPES));
  KT_EXPECT_TRUE(t, !find(ans.reply, ans.reply_len, ETHTOOL_A_TSINFO_RX_FILTERS));
  // The driver's answer: all three sets and clock 2.
  fake_ops.get_ts_info = f_get_ts_info;
  // The same request is sent again; the new operation alone makes the difference.
  KT_ASSERT_EQ(t, do_request(e.cl, g), 0);
  const struct nlattr *phc = find(ans.reply, ans.reply_len, ETHTOOL_A_TSINFO_PHC_INDEX);
  KT_ASSERT_TRUE(t, phc);
  KT_EXPECT_EQ(t, nla_get_u32(phc), 2u);
  const struct nlattr *tx = find(ans.reply, ans.reply_len, ETHTOOL_A_TSINFO_TX_TYPES);
  KT_ASSERT_TRUE(t, tx);
  KT_EXPECT_TRUE(t, has_text(nla_data(tx), nla_len(tx), "on"));
  KT_EXPECT_TRUE(t, find(ans.reply, ans.reply_len, ETHTOOL_A_TSINFO_RX_FILTERS) != nullptr);
}

// ---- cable tests --------------------------------------------------------------------------------------------

void t_cable_test(struct ktest *t) {
  env e;
  KT_ASSERT_TRUE(t, e.ok());
  read_notes(e.mon);
  // No PHY: refused before the lock and the driver bracket.
  e.fd.dev->phydev = nullptr;
  {
    request s(ETHTOOL_MSG_CABLE_TEST_ACT);
    s.header(e.fd.dev);
    KT_EXPECT_EQ(t, do_request(e.cl, s), -EOPNOTSUPP);
    // The begin count is still 0, which proves that the refusal came before the driver bracket.
    KT_EXPECT_EQ(t, fs.begin_calls, 0u);
  }
  e.fd.dev->phydev = &fake_phy;
  // The PHY layer without its table: both kinds refused, nothing sent.
  ethtool_set_ethtool_phy_ops(nullptr);
  // Both actions depend on the PHY layer's table, so removing it must stop the plain and the TDR
  // test alike.
  const u8 both[] = {ETHTOOL_MSG_CABLE_TEST_ACT, ETHTOOL_MSG_CABLE_TEST_TDR_ACT};
  for (u8 cmd : both) {
    request s(cmd);
    s.header(e.fd.dev);
    KT_EXPECT_EQ(t, do_request(e.cl, s), -EOPNOTSUPP);
  }
  KT_EXPECT_EQ(t, read_notes(e.mon), 0);
  // Has to be back in place before the next block, which expects a test to start.
  ethtool_set_ethtool_phy_ops(&fake_phy_ops);

  // A test that starts: one "started" notification.
  {
    request s(ETHTOOL_MSG_CABLE_TEST_ACT);
    s.header(e.fd.dev);
    KT_EXPECT_EQ(t, do_request(e.cl, s), 0);
    KT_EXPECT_EQ(t, fs.cable_starts, 1u);
    KT_ASSERT_EQ(t, read_notes(e.mon), 1);
    KT_EXPECT_EQ(t, seen.cmd, ETHTOOL_MSG_CABLE_TEST_NTF);
    const struct nlattr *st = find(seen.data, seen.len, ETHTOOL_A_CABLE_TEST_NTF_STATUS);
    KT_ASSERT_TRUE(t, st);
    KT_EXPECT_EQ(t, nla_get_u8(st), ETHTOOL_A_CABLE_TEST_NTF_STATUS_STARTED);
    // A started notification has no results yet, so the nest must be missing.
    KT_EXPECT_TRUE(t, find(seen.data, seen.len, ETHTOOL_A_CABLE_TEST_NTF_NEST) == nullptr);
  }
  // A test the PHY refuses sends nothing.
  fs.start_result = -EBUSY;
  {
    request s(ETHTOOL_MSG_CABLE_TEST_ACT);
    s.header(e.fd.dev);
    KT_EXPECT_EQ(t, do_request(e.cl, s), -EBUSY);
    KT_EXPECT_EQ(t, read_notes(e.mon), 0);
  }
  // Back to success, since the state is shared with the steps that follow.
  fs.start_result = 0;

  // The PHY layer reports its results: completed, with the entries in order.
  mutex_lock(&fake_phy.lock);
  // Allocates the message that the next calls append to; finished() then sends it. The results are
  // reported with the PHY's lock held throughout.
  KT_ASSERT_EQ(t, ethnl_cable_test_alloc(&fake_phy, ETHTOOL_MSG_CABLE_TEST_NTF), 0);
  KT_EXPECT_EQ(t, ethnl_cable_test_result(&fake_phy, 0, 1), 0);
  KT_EXPECT_EQ(t, ethnl_cable_test_result(&fake_phy, 1, 3), 0);
  KT_EXPECT_EQ(t, ethnl_cable_test_fault_length(&fake_phy, 1, 1250), 0);
  ethnl_cable_test_finished(&fake_phy);
  mutex_unlock(&fake_phy.lock);
  // Finishing hands the message over, so the PHY must not keep a pointer to it.
  KT_EXPECT_TRUE(t, fake_phy.skb == nullptr);
  KT_ASSERT_EQ(t, read_notes(e.mon), 1);
  KT_EXPECT_EQ(t, seen.cmd, ETHTOOL_MSG_CABLE_TEST_NTF);
  KT_EXPECT_EQ(t, nla_get_u8(find(seen.data, seen.len, ETHTOOL_A_CABLE_TEST_NTF_STATUS)),
               ETHTOOL_A_CABLE_TEST_NTF_STATUS_COMPLETED);
  const struct nlattr *hdr = find(seen.data, seen.len, ETHTOOL_A_CABLE_TEST_NTF_HEADER);
  KT_ASSERT_TRUE(t, hdr);
  KT_EXPECT_EQ(t, nla_get_u32(find_in(hdr, ETHTOOL_A_HEADER_DEV_INDEX)), (u32)e.fd.dev->ifindex);
  const struct nlattr *nest = find(seen.data, seen.len, ETHTOOL_A_CABLE_TEST_NTF_NEST);
  KT_ASSERT_TRUE(t, nest);
  struct {
    u16 type;
    u8 pair;
    u32 value;
  } want[] = {{ETHTOOL_A_CABLE_NEST_RESULT, 0, 1}, {ETHTOOL_A_CABLE_NEST_RESULT, 1, 3},
              {ETHTOOL_A_CABLE_NEST_FAULT_LENGTH, 1, 1250}};
  int i = 0, rem = nla_len(nest);
  for (const struct nlattr *a = (const struct nlattr *)nla_data(nest); nla_ok(a, rem); a = nla_next(a, &rem), i++) {
    // Stops before reading beyond want[] if the message holds more entries than were reported.
    if (!KT_EXPECT_LT(t, i, 3)) break;
    KT_EXPECT_EQ(t, nla_type(a), want[i].type);
    // In both kinds of entry, attribute 1 is the pair and attribute 2 the value.
    KT_EXPECT_EQ(t, nla_get_u8(find_in(a, 1)), want[i].pair);
    const struct nlattr *v = find_in(a, 2);
    // A result code is one byte, while a fault length is a u32, so the entry type decides how the
    // value is read.
    KT_EXPECT_EQ(t, want[i].type == ETHTOOL_A_CABLE_NEST_RESULT ? (u32)nla_get_u8(v) : nla_get_u32(v), want[i].value);
  }
  // Catches a message with too few entries, which the loop alone would accept.
  KT_EXPECT_EQ(t, i, 3);

  // TDR results; an entry that does not fit is refused and the message stays whole.
  KT_ASSERT_EQ(t, ethnl_cable_test_alloc(&fake_phy, ETHTOOL_MSG_CABLE_TEST_TDR_NTF), 0);
  KT_EXPECT_EQ(t, ethnl_cable_test_step(&fake_phy, 100, 1000, 100), 0);
  KT_EXPECT_EQ(t, ethnl_cable_test_amplitude(&fake_phy, 2, -40), 0);
  KT_EXPECT_EQ(t, ethnl_cable_test_pulse(&fake_phy, 1000), 0);
  // Adds amplitudes until one is refused. The limit of 10000 keeps the loop finite, and the check
  // after it shows that a full message, not the limit, ended it.
  int fill = 0;
  while (ethnl_cable_test_amplitude(&fake_phy, 3, 5) == 0 && fill < 10000) fill++;
  KT_EXPECT_LT(t, fill, 10000);
  KT_EXPECT_EQ(t, ethnl_cable_test_pulse(&fake_phy, 1), -EMSGSIZE);
  ethnl_cable_test_finished(&fake_phy);
  KT_ASSERT_EQ(t, read_notes(e.mon), 1);
  KT_EXPECT_EQ(t, seen.cmd, ETHTOOL_MSG_CABLE_TEST_TDR_NTF);
  // After the refused entries the message must still parse, with the first step and amplitude
  // intact.
  nest = find(seen.data, seen.len, ETHTOOL_A_CABLE_TEST_NTF_NEST);
  KT_ASSERT_TRUE(t, nest);
  const struct nlattr *step = find_in(nest, ETHTOOL_A_CABLE_TDR_NEST_STEP);
  KT_ASSERT_TRUE(t, step);
  KT_EXPECT_EQ(t, nla_get_u32(find_in(step, ETHTOOL_A_CABLE_STEP_LAST_DISTANCE)), 1000u);
  const struct nlattr *amp = find_in(nest, ETHTOOL_A_CABLE_TDR_NEST_AMPLITUDE);
  KT_ASSERT_TRUE(t, amp);
  // The amplitude is sent as a 16-bit pattern and is signed, so -40 has to be cast back before
  // comparing.
  KT_EXPECT_EQ(t, (s16)nla_get_u16(find_in(amp, ETHTOOL_A_CABLE_AMPLITUDE_mV)), -40);
  // A discarded test sends nothing.
  KT_ASSERT_EQ(t, ethnl_cable_test_alloc(&fake_phy, ETHTOOL_MSG_CABLE_TEST_NTF), 0);
  ethnl_cable_test_free(&fake_phy);
  KT_EXPECT_EQ(t, read_notes(e.mon), 0);
}

// TDR configurations: defaults, the checks in their order, and the nested flag.
void t_tdr_config(struct ktest *t) {
  env e;
  KT_ASSERT_TRUE(t, e.ok());
  // Marks a field to leave out of the request. It cannot clash with a tested value, as the largest
  // here is 20000.
  constexpr u32 NONE = ~0u;
  struct row {
    // The step may be as large as last minus first but no larger: 300 to 900 accepts 600, while
    // 500 to 500 leaves a range of 0 and refuses the default step of 100.
    u32 first, last, step, pair;  // NONE: not given
    int want;
    const char *text;
    u32 seen_first, seen_last, seen_step;
    // Pairs 4, 9 and 127 are refused, while 128 is taken as a request for all pairs.
    s8 seen_pair;
  } rows[] = {
      {200, 100, NONE, NONE, -EINVAL, "invalid first/last parameter", 0, 0, 0, 0},
      {0, 15000, 15001, NONE, -EINVAL, "step parameter too big", 0, 0, 0, 0},
      {15001, NONE, NONE, NONE, -EINVAL, "invalid first parameter", 0, 0, 0, 0},
      {NONE, 15001, NONE, NONE, -EINVAL, "invalid last parameter", 0, 0, 0, 0},
      {NONE, NONE, 0, NONE, -EINVAL, "invalid step parameter", 0, 0, 0, 0},
      {NONE, NONE, NONE, 4, -EINVAL, "invalid pair parameter", 0, 0, 0, 0},
      {NONE, NONE, NONE, 127, -EINVAL, "invalid pair parameter", 0, 0, 0, 0},
      {20000, NONE, NONE, 9, -EINVAL, "invalid pair parameter", 0, 0, 0, 0},  // the pair is checked first
      {NONE, NONE, NONE, NONE, 0, nullptr, 100, 15000, 100, PHY_PAIR_ALL},    // an empty nest: the defaults
      {NONE, NONE, NONE, 128, 0, nullptr, 100, 15000, 100, PHY_PAIR_ALL},
      {300, 900, 600, 2, 0, nullptr, 300, 900, 600, 2},
      {500, 500, NONE, NONE, -EINVAL, "step parameter too big", 0, 0, 0, 0},
  };
  for (const row &r : rows) {
    fs.tdr_starts = 0;
    read_notes(e.mon);
    request s(ETHTOOL_MSG_CABLE_TEST_TDR_ACT);
    s.header(e.fd.dev);
    // Opened even when no field follows, so a row of NONE values sends an empty configuration
    // nest.
    s.open(ETHTOOL_A_CABLE_TEST_TDR_CFG);
    if (r.first != NONE) s.u32a(ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST, r.first);
    if (r.last != NONE) s.u32a(ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST, r.last);
    if (r.step != NONE) s.u32a(ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP, r.step);
    if (r.pair != NONE) s.u8a(ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR, (u8)r.pair);
    s.close();
    int got = do_request(e.cl, s);
    if (!KT_EXPECT_EQ(t, got, r.want)) KT_FAIL(t, "first %u last %u step %u pair %u", r.first, r.last, r.step, r.pair);
    if (r.text) KT_EXPECT_STREQ(t, ans.text, r.text);
    // A refused configuration must not reach the PHY, and an accepted one starts exactly one test.
    KT_EXPECT_EQ(t, fs.tdr_starts, r.want ? 0u : 1u);
    KT_EXPECT_EQ(t, read_notes(e.mon, ETHTOOL_MSG_CABLE_TEST_TDR_NTF), r.want ? 0 : 1);
    // The recorded configuration is left over from an earlier row when the start hook was not
    // called, so it is not compared.
    if (r.want) continue;
    KT_EXPECT_EQ(t, fs.tdr_seen.first, r.seen_first);
    KT_EXPECT_EQ(t, fs.tdr_seen.last, r.seen_last);
    KT_EXPECT_EQ(t, fs.tdr_seen.step, r.seen_step);
    KT_EXPECT_EQ(t, fs.tdr_seen.pair, r.seen_pair);
  }
  // No configuration at all: the defaults.
  {
    request s(ETHTOOL_MSG_CABLE_TEST_TDR_ACT);
    s.header(e.fd.dev);
    KT_EXPECT_EQ(t, do_request(e.cl, s), 0);
    // The last accepted row left 900 here, so 15000 shows that this request delivered its own
    // defaults.
    KT_EXPECT_EQ(t, fs.tdr_seen.last, 15000u);
  }
  // A configuration without the nested flag.
  {
    request s(ETHTOOL_MSG_CABLE_TEST_TDR_ACT);
    s.header(e.fd.dev);
    // Same layout as a valid configuration, with just the flag missing, so the refusal can be put
    // down to the flag.
    s.open(ETHTOOL_A_CABLE_TEST_TDR_CFG, false);
    s.u32a(ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST, 10);
    s.close();
    KT_EXPECT_EQ(t, do_request(e.cl, s), -EINVAL);
    KT_EXPECT_STREQ(t, ans.text, "NLA_F_NESTED is missing");
  }
}

// ---- tunnel information ---------------------------------------------------------------------------------------

void t_tunnel_info(struct ktest *t) {
  env e;
  KT_ASSERT_TRUE(t, e.ok());
  request g(ETHTOOL_MSG_TUNNEL_INFO_GET);
  g.header(e.fd.dev);
  KT_EXPECT_EQ(t, do_request(e.cl, g), -EOPNOTSUPP);
  KT_EXPECT_STREQ(t, ans.text, "device does not report tunnel offload info");

  // Only the always-offloaded VXLAN port: one table of size 1 with port 4789.
  static const struct udp_tunnel_nic_info iana_only = {UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN, {}};
  e.fd.dev->udp_tunnel_nic_info = &iana_only;
  KT_ASSERT_EQ(t, do_request(e.cl, g), 0);
  KT_EXPECT_EQ(t, ans.reply_cmd, ETHTOOL_MSG_TUNNEL_INFO_GET_REPLY);
  const struct nlattr *ports = find(ans.reply, ans.reply_len, ETHTOOL_A_TUNNEL_INFO_UDP_PORTS);
  KT_ASSERT_TRUE(t, ports);
  KT_EXPECT_EQ(t, count_attrs((const u8 *)nla_data(ports), nla_len(ports)), 1);
  const struct nlattr *table = find_in(ports, ETHTOOL_A_TUNNEL_UDP_TABLE);
  KT_ASSERT_TRUE(t, table);
  KT_EXPECT_EQ(t, nla_get_u32(find_in(table, ETHTOOL_A_TUNNEL_UDP_TABLE_SIZE)), 1u);
  const struct nlattr *types = find_in(table, ETHTOOL_A_TUNNEL_UDP_TABLE_TYPES);
  KT_ASSERT_TRUE(t, types);
  KT_EXPECT_TRUE(t, has_text(nla_data(types), nla_len(types), "vxlan"));
  KT_EXPECT_FALSE(t, has_text(nla_data(types), nla_len(types), "geneve"));
  const struct nlattr *entry = find_in(table, ETHTOOL_A_TUNNEL_UDP_TABLE_ENTRY);
  KT_ASSERT_TRUE(t, entry);
  const u8 *port = (const u8 *)nla_data(find_in(entry, ETHTOOL_A_TUNNEL_UDP_ENTRY_PORT));
  // The port is in network byte order: 0x12 and 0xb5 make 18 * 256 + 181 = 4789.
  KT_EXPECT_EQ(t, port[0], 0x12);
  KT_EXPECT_EQ(t, port[1], 0xb5);
  KT_EXPECT_EQ(t, nla_get_u32(find_in(entry, ETHTOOL_A_TUNNEL_UDP_ENTRY_TYPE)), 0u);

  // Tables end at the first of size 0.
  static const struct udp_tunnel_nic_info two = {
      0, {{4, UDP_TUNNEL_TYPE_VXLAN | UDP_TUNNEL_TYPE_GENEVE}, {2, UDP_TUNNEL_TYPE_VXLAN_GPE}, {0, 0}, {9, 1}}};
  e.fd.dev->udp_tunnel_nic_info = &two;
  KT_ASSERT_EQ(t, do_request(e.cl, g), 0);
  ports = find(ans.reply, ans.reply_len, ETHTOOL_A_TUNNEL_INFO_UDP_PORTS);
  KT_ASSERT_TRUE(t, ports);
  // The third table has size 0 and ends the list, so the fourth is not reported although its size
  // is 9.
  KT_EXPECT_EQ(t, count_attrs((const u8 *)nla_data(ports), nla_len(ports)), 2);
  // The lookup returns the first table, which has four entries.
  KT_EXPECT_EQ(t, nla_get_u32(find_in(find_in(ports, ETHTOOL_A_TUNNEL_UDP_TABLE), ETHTOOL_A_TUNNEL_UDP_TABLE_SIZE)),
               4u);

  // The dump lists only devices with a description: ours among those without.
  struct net_device *plain = tst_create();
  KT_ASSERT_TRUE(t, plain);
  e.fd.dev->udp_tunnel_nic_info = &iana_only;
  request d(ETHTOOL_MSG_TUNNEL_INFO_GET, NLM_F_DUMP);
  // An empty header names no device, as the dump is meant to cover them all.
  d.open(ETHTOOL_A_TUNNEL_INFO_HEADER);
  d.close();
  KT_EXPECT_EQ(t, do_request(e.cl, d), 0);
  // One reply message means that one device was listed; the header check below shows which.
  KT_EXPECT_EQ(t, ans.replies, 1);
  const struct nlattr *hdr = find(ans.reply, ans.reply_len, ETHTOOL_A_TUNNEL_INFO_HEADER);
  KT_ASSERT_TRUE(t, hdr);
  KT_EXPECT_EQ(t, nla_get_u32(find_in(hdr, ETHTOOL_A_HEADER_DEV_INDEX)), (u32)e.fd.dev->ifindex);
  tst_destroy(plain);
}

const struct ktest_case ethnl_msgs_cases[] = {
    KTEST_CASE(t_rings),      KTEST_CASE(t_channels),     KTEST_CASE(t_coalesce),
    KTEST_CASE(t_pause),      KTEST_CASE(t_eee),          KTEST_CASE(t_tsinfo),
    KTEST_CASE(t_cable_test), KTEST_CASE(t_tdr_config),   KTEST_CASE(t_tunnel_info),
};
// Registers the cases as one suite. Each builds its own env, so none depends on state left by
// another.
KTEST_SUITE(ethnl_msgs, ethnl_msgs_cases);

} // namespace
