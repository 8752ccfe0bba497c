// The ethtool generic-netlink family: request-header parsing and device
// lookup, the bit-set encodings (sizes, compact and verbose forms, updates
// and full wishes), string sets, privileges, the common get and dump,
// notifications to the "monitor" group (never with the SecureOn password),
// and the link-mode, wake-on-LAN, feature and private-flag requests, against
// "ethnl%d" test devices over kernel-made generic-netlink sockets.
#include "../../core/tests/dev_fixture.h"
#include "../netlink.h"
#include "net/net_namespace.h"
#include "net/phy.h"
#include "net/socket.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"

namespace {

// ---- the test driver ------------------------------------------------------------------------------------

struct drv_state {
  u32 msglevel;
  struct wol_record wol;
  struct link_settings_record ks;
  // Each driver setter counts its own calls, so a test can tell a request that reached the driver
  // from one the family answered by itself because nothing changed or the request was refused.
  int set_ks_calls, set_wol_calls, set_priv_calls;
  int priv_count;
  u32 priv_flags;
  int get_link_calls;
} drv;

// Counts first and then gives the stock answer, which lets link_info_state_and_debug show that a
// stopped device is never asked.
u32 d_get_link(struct net_device *dev) {
  drv.get_link_calls++;
  return ethtool_op_get_link(dev);
}

u32 d_get_msglevel(struct net_device *) { return drv.msglevel; }
void d_set_msglevel(struct net_device *, u32 v) { drv.msglevel = v; }
// Copies only the supported modes, the enabled modes and the password; anything else in the record
// stays as the caller left it. Since drv is read on each call, a test can change drv.wol between
// two requests and the next one sees it.
void d_get_wol(struct net_device *, struct wol_record *w) {
  w->supported = drv.wol.supported;
  w->wolopts = drv.wol.wolopts;
  memcpy(w->sopass, drv.wol.sopass, sizeof(w->sopass));
}
// Takes over the modes and the password but not the supported mask, so the mask a test put in
// drv.wol survives a successful set.
int d_set_wol(struct net_device *, const struct wol_record *w) {
  drv.set_wol_calls++;
  drv.wol.wolopts = w->wolopts;
  memcpy(drv.wol.sopass, w->sopass, sizeof(w->sopass));
  return 0;
}
int d_get_ks(struct net_device *, struct link_settings_record *s) {
  *s = drv.ks;
  return 0;
}
// Stores the whole record, so a later d_get_ks returns exactly what the family last passed in. The
// link-mode tests read the outcome straight from drv.ks.
int d_set_ks(struct net_device *, const struct link_settings_record *s) {
  drv.set_ks_calls++;
  drv.ks = *s;
  return 0;
}
// A negative count marks a set this driver does not have. string_sets relies on that for the PHY
// statistics: without a PHY the family ends up here and leaves the set out of its answer.
int d_sset_count(struct net_device *, int sset) { return sset == ETH_SS_PRIV_FLAGS ? drv.priv_count : -EOPNOTSUPP; }
void d_strings(struct net_device *, u32 sset, u8 *buf) {
  if (sset != ETH_SS_PRIV_FLAGS) return;
  // One fixed-size slot is filled per flag, so buf must hold priv_count slots. The two last
  // letters count in base 26: flag 0 is "flag-aa", flag 1 "flag-ab", and flag 31 gives 31 / 26 = 1
  // and 31 % 26 = 5, which is "flag-bf".
  for (int i = 0; i < drv.priv_count; i++) {
    char *s = (char *)buf + i * ETH_GSTRING_LEN;
    memcpy(s, "flag-", 5);
    s[5] = (char)('a' + i / 26);
    s[6] = (char)('a' + i % 26);
    s[7] = 0;
  }
}
u32 d_get_priv(struct net_device *) { return drv.priv_flags; }
int d_set_priv(struct net_device *, u32 flags) {
  drv.set_priv_calls++;
  drv.priv_flags = flags;
  return 0;
}

const struct ethtool_ops drv_ops = {
    .get_wol = d_get_wol,
    .set_wol = d_set_wol,
    .get_msglevel = d_get_msglevel,
    .set_msglevel = d_set_msglevel,
    .get_link = d_get_link,
    .get_strings = d_strings,
    .get_priv_flags = d_get_priv,
    .set_priv_flags = d_set_priv,
    .get_sset_count = d_sset_count,
    .get_link_ksettings = d_get_ks,
    .set_link_ksettings = d_set_ks,
};
// A driver without a message level.
const struct ethtool_ops quiet_ops = {.get_link = ethtool_op_get_link};

// Bits run from the lowest bit of word 0 upwards: bit 37 is bit 5 of word 1. Nothing checks the
// range, so bit must lie within the caller's map.
void set_mode(u32 *map, unsigned int bit) { map[bit / 32] |= 1u << (bit % 32); }
bool has_mode(const u32 *map, unsigned int bit) { return (map[bit / 32] >> (bit % 32)) & 1; }

// Puts the shared driver state back to a known start. Every case that makes a device calls it
// first, because drv outlives a case and the requests change its modes, flags, password and
// counters.
void drv_reset() {
  drv = {};
  drv.msglevel = NETIF_MSG_DRV | NETIF_MSG_LINK;
  drv.wol.supported = WAKE_PHY | WAKE_UCAST | WAKE_MAGIC | WAKE_MAGICSECURE;
  // Six different bytes, so that a shorter password written over them shows exactly which bytes
  // were replaced.
  memcpy(drv.wol.sopass, "\x11\x22\x33\x44\x55\x66", 6);
  drv.ks.base.autoneg = AUTONEG_ENABLE;
  drv.ks.base.speed = SPEED_10;
  drv.ks.base.duplex = DUPLEX_FULL;
  drv.ks.base.port = PORT_MII;
  static const unsigned int modes[] = {LINK_MODE_10baseT_Half,  LINK_MODE_10baseT_Full, LINK_MODE_100baseT_Half,
                                       LINK_MODE_100baseT_Full, LINK_MODE_Autoneg,      LINK_MODE_TP,
                                       LINK_MODE_Pause};
  for (unsigned int m : modes) {
    // Supported and advertised modes start out equal, so any mode missing from the advertised map
    // later was taken out by a request.
    set_mode(drv.ks.link_modes.supported, m);
    set_mode(drv.ks.link_modes.advertising, m);
  }
  drv.priv_count = 3;
  drv.priv_flags = 0x1;
}

// Makes a test device that uses the given operations, or returns null when creation fails. The
// caller must hand it to tst_destroy.
struct net_device *make_dev(const struct ethtool_ops *ops) {
  struct net_device *dev = dev_test::tst_create("ethnl%d");
  if (!dev) return nullptr;
  dev->ethtool_ops = ops;
  // The feature fields are written under the RTNL lock. All four changeable features start both
  // requested and active; the OR keeps whatever other features the device already had active.
  rtnl_lock();
  dev->hw_feature_mask = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_GRO | NETIF_F_RXCSUM;
  dev->requested_features = dev->hw_feature_mask;
  dev->features |= dev->hw_feature_mask;
  rtnl_unlock();
  return dev;
}

// ---- messages ------------------------------------------------------------------------------------------

// A request (or a bare attribute stream) with nests.
struct msg {
  // Aligned to 4 because the headers and attributes are read and written in place through casts.
  // It starts zeroed, so the padding after short attributes is zero too. The builders do not check
  // for room: a request has to fit in 1024 bytes.
  u8 buf[1024] __aligned(4);
  u32 len;
  // Offsets of the nests still open, innermost last. open() pushes and close() pops, so each
  // open() needs its close(), and at most eight nests can be open at once.
  u32 open_at[8];
  int depth;
  // Attributes start behind the two headers, at byte 16 + 4 = 20. The total length is not written
  // into the header here, since it is unknown until the last attribute is in; exchange() fills it
  // in just before sending. Bit-set cases pass command 0 and use only the attributes.
  explicit msg(u8 cmd, u16 flags = NLM_F_ACK) : buf{}, len(NLMSG_HDRLEN + GENL_HDRLEN), open_at{}, depth(0) {
    auto *nlh = (struct nlmsg_header *)buf;
    nlh->type = (u16)ethtool_genl_family.id;
    nlh->flags = (u16)(NLM_F_REQUEST | flags);
    nlh->seq = 21;
    buf[NLMSG_HDRLEN] = cmd;
    buf[NLMSG_HDRLEN + 1] = 1;
  }
  struct nlattr *at(u32 off) { return (struct nlattr *)(buf + off); }
  // Appends one attribute and returns its offset, with which at() finds it again. The attribute's
  // own length leaves out the padding, while len moves on by the padded size: 3 bytes of data give
  // a length of 7 and advance len by 8. With n = 0 only the header is written and d may be null.
  u32 put(u16 type, const void *d, int n) {
    u32 off = len;
    auto *a = at(len);
    a->type = type;
    a->len = (u16)nla_attr_size(n);
    if (n) memcpy(a + 1, d, (size_t)n);
    len += (u32)nla_total_size(n);
    return off;
  }
  u32 u32v(u16 type, u32 v) { return put(type, &v, 4); }
  u32 u8v(u16 type, u8 v) { return put(type, &v, 1); }
  u32 str(u16 type, const char *s) { return put(type, s, (int)strlen(s) + 1); }
  u32 flag(u16 type) { return put(type, nullptr, 0); }
  // Writes an empty attribute whose length close() corrects once the contents are known. Passing
  // false leaves out NLA_F_NESTED, which the header and bit-set cases use to provoke the refusal
  // of an unflagged nest.
  u32 open(u16 type, bool nested_flag = true) {
    u32 off = put((u16)(type | (nested_flag ? NLA_F_NESTED : 0)), nullptr, 0);
    open_at[depth++] = off;
    return off;
  }
  void close() {
    // The nest's length runs from its own header to the current end, padding of the inner
    // attributes included. A nest holding one u32 comes to 4 + 8 = 12.
    u32 off = open_at[--depth];
    at(off)->len = (u16)(len - off);
  }
  // A request header naming the device.
  u32 header(int ifindex, const char *name = nullptr, int flags = -1, u16 type = 1) {
    // An ifindex of 0, a null name or negative flags leave that attribute out, so header(0) builds
    // an empty nest. Flags of 0 are still sent. The nest is closed before returning, and its
    // offset lets a test pass it directly to ethnl_header_parse.
    u32 off = open(type);
    if (ifindex) u32v(ETHTOOL_A_HEADER_DEV_INDEX, (u32)ifindex);
    if (name) str(ETHTOOL_A_HEADER_DEV_NAME, name);
    if (flags >= 0) u32v(ETHTOOL_A_HEADER_FLAGS, (u32)flags);
    close();
    return off;
  }
  // A verbose bit set of the given bits (by name when names are given,
  // else by index); list form unless values are given.
  void verbose_bits(u16 type, const unsigned int *bits, int n, const char *const *names, const bool *values,
                    bool list) {
    open(type);
    // The no-mask flag turns the set into a list: listed bits are wanted on and the others off.
    // Without it only the listed bits are touched, each switched on or off by its value flag.
    if (list) flag(ETHTOOL_A_BITSET_NOMASK);
    open(ETHTOOL_A_BITSET_BITS);
    for (int i = 0; i < n; i++) {
      open(ETHTOOL_A_BITSET_BITS_BIT);
      // When names are given, bits is never read and may be null. The two are never sent together
      // here; the mismatch case builds its entry by hand.
      if (names)
        str(ETHTOOL_A_BITSET_BIT_NAME, names[i]);
      else
        u32v(ETHTOOL_A_BITSET_BIT_INDEX, bits[i]);
      // A bit to be cleared is sent as an entry without the value flag. Null values leave the flag
      // off every entry, which suits a list, where being listed is enough.
      if (values && values[i]) flag(ETHTOOL_A_BITSET_BIT_VALUE);
      close();
    }
    close();
    close();
  }
  // A compact bit set of size bits: value words, and mask words unless a list.
  void compact_bits(u16 type, u32 size, const u32 *value, const u32 *mask, int words) {
    open(type);
    // A null mask makes this the list form, so the no-mask flag and the mask words never appear
    // together. words is the caller's count and is not derived from size, which lets a test
    // describe more bits than the kernel's map has.
    if (!mask) flag(ETHTOOL_A_BITSET_NOMASK);
    u32v(ETHTOOL_A_BITSET_SIZE, size);
    put(ETHTOOL_A_BITSET_VALUE, value, words * 4);
    if (mask) put(ETHTOOL_A_BITSET_MASK, mask, words * 4);
    close();
  }
};

// Opens a kernel-side generic-netlink socket, bound to port 0 so that the kernel picks a free
// port. A non-zero groups_from is the one multicast group to join. Returns null on failure with
// the socket already released; otherwise the caller releases it.
struct socket *client(u32 groups_from = 0) {
  struct socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s)) return nullptr;
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a))) {
    sock_release(s);
    return nullptr;
  }
  int one = 1;
  struct sockopt_value v = {};
  v.kernel = &one;
  v.is_kernel = true;
  // Extended acknowledgements carry the error text that exchange() extracts.
  s->ops->setsockopt(s, SOL_NETLINK, NETLINK_EXT_ACK, v, sizeof(one));
  // Capped acknowledgements leave out the request's payload and echo only its header. The fixed
  // attribute offset of 36 in exchange() depends on this option.
  s->ops->setsockopt(s, SOL_NETLINK, NETLINK_CAP_ACK, v, sizeof(one));
  if (groups_from) {
    int group = (int)groups_from;
    v.kernel = &group;
    if (s->ops->setsockopt(s, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, v, sizeof(group))) {
      sock_release(s);
      return nullptr;
    }
  }
  return s;
}
// Multicast group numbers are global, and the family's own groups start at mcgrp_offset, so the
// group's index within the family is added to that.
struct socket *monitor() { return client(ethtool_genl_family.mcgrp_offset + ETHNL_MCGRP_MONITOR); }

int recv_one(struct socket *s, void *buf, size_t len) {
  struct sockaddr_storage name = {};
  struct sock_msg m = {};
  m.name = &name;
  struct kvec v = {buf, len};
  // Never blocks: an empty queue gives a result of zero or less, which the reading loops take as
  // the end. Everything a test expects must therefore be queued before it starts reading.
  return kernel_recvmsg(s, &m, &v, 1, len, MSG_DONTWAIT);
}

// What a request brought back: the acknowledgement's error and text, the
// family's messages (the first kept whole) and whether any was marked.
struct answer {
  // The error from the acknowledgement or the end-of-dump message, 0 for success. It stays at
  // -1000 when neither came back.
  int error;
  char text[96];
  int messages;
  // Holds the first family message with its header. It is not cleared between exchanges, so its
  // contents mean something only when messages is not zero.
  u8 first[8192] __aligned(4);
};
// One answer shared by all cases. Each exchange() overwrites it, so references and attribute
// pointers taken from an earlier answer then show the newer one.
answer ans;

// Sends the request and collects replies until the acknowledgement or end-of-dump message arrives.
// The returned reference is to the shared answer, so whatever is needed from it must be checked
// before the next call. The request itself may be sent again, as only its length field is written.
const answer &exchange(struct socket *s, msg &m) {
  // A value that no expected error uses, so a request that was never acknowledged fails a
  // comparison with 0 as well as one with a particular errno.
  ans.error = -1000;
  ans.text[0] = 0;
  ans.messages = 0;
  ((struct nlmsg_header *)m.buf)->len = m.len;
  // Port 0 with no groups addresses the kernel itself.
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  struct sock_msg sm = {};
  sm.name = &a;
  sm.namelen = sizeof(a);
  struct kvec v = {m.buf, m.len};
  if (kernel_sendmsg(s, &sm, &v, 1, m.len) < 0) return ans;
  static u8 in[16384] __aligned(4);
  // The bound keeps a stream that never ends from hanging the suite; normally the acknowledgement
  // or an empty queue ends the loop first.
  for (int rounds = 0; rounds < 64; rounds++) {
    int n = recv_one(s, in, sizeof(in));
    if (n <= 0) return ans;
    // One receive may hold several messages, as in a dump, so the buffer is walked header by
    // header for as long as a whole header still fits.
    for (int off = 0; off + (int)NLMSG_HDRLEN <= n;) {
      auto *h = (struct nlmsg_header *)(in + off);
      if (h->type == NLMSG_ERROR || h->type == NLMSG_DONE) {
        ans.error = *(const int *)nlmsg_data(h);
        // The attributes follow the fixed part. An error message has 16 bytes of header, 4 of
        // error code and 16 of echoed request header, together 36; an end-of-dump message has only
        // the header and the code, 20.
        int at = off + (h->type == NLMSG_ERROR ? 36 : 20);
        struct nlattr *tb[NLMSGERR_ATTR_COOKIE + 1];
        // The text is optional. When the message ends at the fixed part there is nothing to parse,
        // and ans.text stays the empty string that rows without an error text expect.
        if ((int)(off + h->len) > at &&
            !__nla_parse(tb, NLMSGERR_ATTR_COOKIE, (struct nlattr *)(in + at), off + (int)h->len - at, nullptr, 0,
                         nullptr) &&
            tb[NLMSGERR_ATTR_MSG])
          strscpy(ans.text, (char *)nla_data(tb[NLMSGERR_ATTR_MSG]), sizeof(ans.text));
        // The acknowledgement ends the exchange, so replies count only when they come before it.
        return ans;
      }
      if (h->type == ethtool_genl_family.id) {
        // Only the first message is kept, and only if it fits; later ones are just counted. A test
        // that must look at each message of a dump reads the socket itself, as
        // dump_skips_unsupported does.
        if (!ans.messages && h->len <= sizeof(ans.first)) memcpy(ans.first, h, h->len);
        ans.messages++;
      }
      // The next message starts at the next multiple of 4, which can lie beyond this one's own
      // length.
      off += (int)nlmsg_align(h->len);
    }
  }
  return ans;
}

// The attributes of a family message.
struct nlattr *msg_attr(const void *m, int type) {
  // Looks only at the top level, behind both headers, and gives null when the attribute is absent.
  // Attributes inside a nest are reached with nla_find_nested.
  auto *h = (const struct nlmsg_header *)m;
  return nla_find(nlmsg_attrdata(h, GENL_HDRLEN), nlmsg_attrlen(h, GENL_HDRLEN), type);
}
// The command is the first byte of the generic-netlink header, right behind the netlink header.
u8 msg_cmd(const void *m) { return ((const u8 *)m)[NLMSG_HDRLEN]; }

// The messages waiting on a monitor socket: how many of type cmd, the
// last of them kept.
int drain(struct socket *s, u8 cmd, u8 *last, size_t last_size) {
  static u8 in[8192] __aligned(4);
  int count = 0;
  for (;;) {
    int n = recv_one(s, in, sizeof(in));
    if (n <= 0) return count;
    for (int off = 0; off + (int)NLMSG_HDRLEN <= n;) {
      auto *h = (struct nlmsg_header *)(in + off);
      // The queue is read to its end whatever cmd is; messages with another command are dropped
      // uncounted. The cases that only want an empty queue pass command 0 and ignore the count.
      if (h->type == ethtool_genl_family.id && msg_cmd(h) == cmd) {
        count++;
        if (last && h->len <= last_size) memcpy(last, h, h->len);
      }
      off += (int)nlmsg_align(h->len);
    }
  }
}

// A compact bit set's value word i, from a reply attribute.
u32 compact_word(const struct nlattr *bitset, int attr, int i) {
  const struct nlattr *v = nla_find_nested(bitset, attr);
  // Returns a marker value when the attribute is missing or too short, so the comparison fails
  // instead of reading past the data. Word 1 needs at least 8 bytes. A verbose set has no value
  // words and so gives the marker too.
  if (!v || nla_len(v) < (i + 1) * 4) return 0xdeadbeef;
  return ((const u32 *)nla_data(v))[i];
}

struct netlink_extended_ack fresh_ack() { return {}; }
// Turns a missing message into an empty string, so rows that expect no text can use the same
// string comparison as the others.
const char *text_of(const struct netlink_extended_ack &e) { return e.msg ? e.msg : ""; }

// ---- the request header -----------------------------------------------------------------------------------

void header_parsing(struct ktest *t) {
  drv_reset();
  struct net_device *dev = make_dev(&drv_ops);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct row {
    const char *what;
    int ifindex;
    const char *name;
    bool nested;
    bool present;
    int err;
    const char *text;
  } rows[] = {
      {"missing", 0, nullptr, true, false, -EINVAL, "request header missing"},
      {"not nested", dev->ifindex, nullptr, false, true, -EINVAL, "NLA_F_NESTED is missing"},
      {"unknown index", 99999, nullptr, true, true, -ENODEV, "no device matches ifindex"},
      {"index and other name", dev->ifindex, "lo", true, true, -ENODEV, "ifindex and name do not match"},
      {"unknown name", 0, "nosuchdev", true, true, -ENODEV, "no device matches name"},
      {"neither", 0, nullptr, true, true, -EINVAL, "neither ifindex nor name specified"},
      {"index", dev->ifindex, nullptr, true, true, 0, ""},
      {"index and name", dev->ifindex, dev->name, true, true, 0, ""},
      {"name", 0, dev->name, true, true, 0, ""},
  };
  // Taken once the device is fully set up, so any difference after the loop comes from the header
  // parsing alone.
  int before = netdev_refcnt_read(dev);
  for (auto &r : rows) {
    msg m(ETHTOOL_MSG_LINKMODES_GET);
    // The header is built by hand here because msg::header() always sets the nested flag, which
    // one row must leave out.
    u32 off = m.open(1, r.nested);
    if (r.ifindex) m.u32v(ETHTOOL_A_HEADER_DEV_INDEX, (u32)r.ifindex);
    if (r.name) m.str(ETHTOOL_A_HEADER_DEV_NAME, r.name);
    m.close();
    // Zeroed for each row, so a device pointer found after a failure could only have been left
    // there by the parser.
    struct ethnl_req_info info = {};
    struct netlink_extended_ack e = fresh_ack();
    // The last argument says that a device is required. For the "missing" row a null header is
    // passed although the nest was built.
    int err = ethnl_header_parse(&info, r.present ? m.at(off) : nullptr, &init_net, &e, true);
    KT_EXPECT_EQ(t, err, r.err);
    KT_EXPECT_STREQ(t, text_of(e), r.text);
    KT_EXPECT_TRUE(t, err ? info.dev == nullptr : info.dev == dev);
    // A successful parse leaves a reference on the device in info.dev, and the caller owns it. It
    // is given back here, or the count compared below would be too high by one for each successful
    // row.
    dev_put(info.dev);
  }
  // Every failure dropped what it took.
  KT_EXPECT_EQ(t, netdev_refcnt_read(dev), before);
  // A header is optional where the device is.
  struct ethnl_req_info info = {};
  KT_EXPECT_EQ(t, ethnl_header_parse(&info, nullptr, &init_net, nullptr, false), 0);
  KT_EXPECT_TRUE(t, info.dev == nullptr);
  msg m(ETHTOOL_MSG_STRSET_GET);
  // An empty header nest, naming neither index nor name, counts as no device when none is
  // required. The "neither" row above refuses the same thing when one is.
  u32 off = m.header(0);
  KT_EXPECT_EQ(t, ethnl_header_parse(&info, m.at(off), &init_net, nullptr, false), 0);
  KT_EXPECT_TRUE(t, info.dev == nullptr);
  dev_test::tst_destroy(dev);
}

// Header flags through the family: the statistics bit only where offered,
// the reply header's index and name.
void header_flags_and_reply_header(struct ktest *t) {
  drv_reset();
  struct net_device *dev = make_dev(&drv_ops);
  struct socket *s = client();
  KT_ASSERT_TRUE(t, dev && s);
  struct row {
    u8 cmd;
    int flags;
    int err;
    const char *text;
  } rows[] = {
      {ETHTOOL_MSG_LINKMODES_GET, ETHTOOL_FLAG_STATS, -EINVAL, "reserved bit set"},
      {ETHTOOL_MSG_LINKMODES_GET, 8, -EINVAL, "reserved bit set"},
      {ETHTOOL_MSG_LINKMODES_GET, ETHTOOL_FLAG_COMPACT_BITSETS | ETHTOOL_FLAG_OMIT_REPLY, 0, ""},
  };
  for (auto &r : rows) {
    msg m(r.cmd);
    m.header(dev->ifindex, nullptr, r.flags);
    // The flags pass through the whole family here, so the refusal and its text come back in the
    // acknowledgement. The accepted row asks for no reply, and the acknowledgement still arrives
    // with error 0.
    const answer &a = exchange(s, m);
    KT_EXPECT_EQ(t, a.error, r.err);
    KT_EXPECT_STREQ(t, a.text, r.text);
  }
  // The pause request's header takes the statistics bit; the others' do not.
  {
    // The two policies are applied directly to the same attribute bytes, without sending anything;
    // the test driver has no pause operation to answer such a request.
    msg p(ETHTOOL_MSG_PAUSE_GET);
    p.header(dev->ifindex, nullptr, ETHTOOL_FLAG_STATS);
    // The parser fills indices 0 up to and including the highest type, so a highest type of 1
    // needs two entries.
    struct nlattr *tb[2];
    auto *attrs = (struct nlattr *)(p.buf + NLMSG_HDRLEN + GENL_HDRLEN);
    int len = (int)p.len - (int)(NLMSG_HDRLEN + GENL_HDRLEN);
    KT_EXPECT_EQ(t, nla_parse(tb, 1, attrs, len, ethnl_pause_get_policy, nullptr), 0);
    KT_EXPECT_EQ(t, nla_parse(tb, 1, attrs, len, ethnl_header_only_policy, nullptr), -EINVAL);
  }
  msg m(ETHTOOL_MSG_LINKINFO_GET);
  // The request names the device only by name, yet the reply header must carry both index and
  // name.
  m.header(0, dev->name);
  const answer &a = exchange(s, m);
  KT_EXPECT_EQ(t, a.error, 0);
  KT_ASSERT_EQ(t, a.messages, 1);
  KT_EXPECT_EQ(t, msg_cmd(a.first), ETHTOOL_MSG_LINKINFO_GET_REPLY);
  struct nlattr *hdr = msg_attr(a.first, ETHTOOL_A_LINKINFO_HEADER);
  KT_ASSERT_TRUE(t, hdr != nullptr);
  KT_EXPECT_TRUE(t, hdr->type & NLA_F_NESTED);
  struct nlattr *idx = nla_find_nested(hdr, ETHTOOL_A_HEADER_DEV_INDEX);
  struct nlattr *name = nla_find_nested(hdr, ETHTOOL_A_HEADER_DEV_NAME);
  KT_ASSERT_TRUE(t, idx && name);
  KT_EXPECT_EQ(t, nla_get_u32(idx), (u32)dev->ifindex);
  KT_EXPECT_STREQ(t, (const char *)nla_data(name), dev->name);
  struct nlattr *port = msg_attr(a.first, ETHTOOL_A_LINKINFO_PORT);
  KT_EXPECT_TRUE(t, port && nla_get_u8(port) == PORT_MII);
  sock_release(s);
  dev_test::tst_destroy(dev);
}

// ---- bit sets ---------------------------------------------------------------------------------------------

const ethtool_gstring test_names[8] = {"zero", "one", "two", "three", "four", "five", "six", "seven"};

// The size routine predicts exactly what the writer writes, in every form;
// the compact form drops the bits past the size.
void bitset_write_and_length(struct ktest *t) {
  // The words hold set bits beyond the sizes used below, so a writer that copied whole words would
  // show it. With 40 bits, word 1 keeps its low 8: 0xa5a5 becomes 0xa5, and a mask word of
  // 0xffffffff becomes 0xff.
  const u32 val[3] = {0xffffffff, 0x0000a5a5, 0xffffffff};
  const u32 mask[3] = {0xf0f0f0f0, 0xffffffff, 0x1};
  // The sizes cover less than one word, a partly used second word, a single bit in a third word
  // (65) and an empty set. Rows without names pass null, and the entries then go by index.
  struct row {
    unsigned int nbits;
    bool with_mask, names, compact;
  } rows[] = {
      {8, false, true, false}, {8, true, true, false},  {8, true, false, false}, {8, true, true, true},
      {40, false, false, true}, {40, true, false, true}, {65, true, false, false}, {0, false, false, true},
  };
  for (auto &r : rows) {
    struct skbuff *skb = alloc_skb(4096, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    const ethtool_gstring *names = r.names ? test_names : nullptr;
    int len = ethnl_bitset32_length(val, r.with_mask ? mask : nullptr, r.nbits, names, r.compact);
    KT_EXPECT_EQ(t, ethnl_bitset32_write(skb, 7, val, r.with_mask ? mask : nullptr, r.nbits, names, r.compact), 0);
    // The buffer was empty, so its length is exactly what the writer added. If the two routines
    // disagreed, a reply sized by the first could turn out too small for the second.
    KT_EXPECT_EQ(t, (int)skb->len, len);
    auto *nest = (struct nlattr *)skb->data;
    KT_EXPECT_TRUE(t, nest->type == (7 | NLA_F_NESTED));
    KT_EXPECT_EQ(t, nla_find_nested(nest, ETHTOOL_A_BITSET_NOMASK) != nullptr, !r.with_mask);
    struct nlattr *size = nla_find_nested(nest, ETHTOOL_A_BITSET_SIZE);
    KT_EXPECT_TRUE(t, size && nla_get_u32(size) == r.nbits);
    if (r.compact && r.nbits == 40) {
      KT_EXPECT_EQ(t, compact_word(nest, ETHTOOL_A_BITSET_VALUE, 1), 0xa5u);
      if (r.with_mask) KT_EXPECT_EQ(t, compact_word(nest, ETHTOOL_A_BITSET_MASK, 1), 0xffu);
    }
    kfree_skb(skb);
  }
  // Verbose entries: one per bit of the mask, the set flag for the value's.
  struct skbuff *skb = alloc_skb(4096, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  // The value has bits 0 and 2, the mask bits 2 and 3. Entries must appear for 2 and 3 only: bit 2
  // with the value flag, bit 3 without it, and bit 0 not at all because the mask leaves it out.
  const u32 v = 0x05, m = 0x0c;
  KT_EXPECT_EQ(t, ethnl_bitset32_write(skb, 2, &v, &m, 8, test_names, false), 0);
  struct nlattr *bits = nla_find_nested((struct nlattr *)skb->data, ETHTOOL_A_BITSET_BITS);
  KT_ASSERT_TRUE(t, bits != nullptr);
  const struct nlattr *bit;
  int rem, seen = 0;
  nla_for_each_nested(bit, bits, rem) {
    u32 index = nla_get_u32(nla_find_nested(bit, ETHTOOL_A_BITSET_BIT_INDEX));
    // Entries come in rising bit order: first 2, then 3.
    KT_EXPECT_EQ(t, index, seen ? 3u : 2u);
    KT_EXPECT_STREQ(t, (const char *)nla_data(nla_find_nested(bit, ETHTOOL_A_BITSET_BIT_NAME)), test_names[index]);
    KT_EXPECT_EQ(t, nla_find_nested(bit, ETHTOOL_A_BITSET_BIT_VALUE) != nullptr, index == 2);
    seen++;
  }
  KT_EXPECT_EQ(t, seen, 2);
  kfree_skb(skb);
  // A buffer too small for the whole set keeps nothing of it.
  struct skbuff *tiny = alloc_skb(64, GFP_KERNEL);
  KT_ASSERT_TRUE(t, tiny != nullptr);
  // Leaves 40 bytes of room. The u32 attribute put next takes 8, so the set must fail in the
  // remaining 32.
  skb_reserve(tiny, skb_tailroom(tiny) - 40);
  nla_put_u32(tiny, 1, 5);
  unsigned int used = tiny->len;
  KT_EXPECT_EQ(t, ethnl_bitset32_write(tiny, 2, val, mask, 64, test_names, false), -EMSGSIZE);
  // The failed write must take back the nest it had begun, or the message would go on with a
  // half-written attribute. The attribute written before it stays.
  KT_EXPECT_EQ(t, tiny->len, used);
  kfree_skb(tiny);
}

// Updates of a 59-bit map from requests, compact and verbose.
void bitset_apply(struct ktest *t) {
  static const char *const by_name_33[] = {"abcdefghijklmnopqrstuvwxyz0123456"};
  static const char *const names_two_five[] = {"two", "five"};
  static const char *const name_unknown[] = {"eight"};
  const unsigned int bits_2_5[] = {2, 5};
  const unsigned int bit_70[] = {70};
  const bool set_clear[] = {true, false};
  enum form { COMPACT_LIST, COMPACT_MASKED, VERBOSE_LIST, VERBOSE_BY_NAME, VERBOSE_BY_INDEX, BAD } ;
  struct row {
    const char *what;
    int err;
    const char *text;
    u32 expect0, expect1;  // the map after (words 0 and 1), from 0xff and 0x1
    bool mod;
  };
  struct netlink_extended_ack e;
  // Applies the set at off to a fresh map of 0xff and 0x1, that is bits 0 to 7 and bit 32, and
  // compares error, text, map and the modified flag with the row. The refused cases all expect the
  // untouched map and no modification.
  auto run = [&](msg &m, u32 off, const row &r, const ethtool_gstring *names, unsigned int nbits) {
    u32 map[2] = {0xff, 0x1};
    bool mod = false;
    e = fresh_ack();
    int err = ethnl_bitset32_apply(map, nbits, m.at(off), names, &e, &mod);
    // The expectations below do not say which case they belong to, so the case is named first when
    // the error or the map is wrong.
    if (err != r.err || map[0] != r.expect0 || map[1] != r.expect1) KT_FAIL(t, "case: %s", r.what);
    KT_EXPECT_EQ(t, err, r.err);
    KT_EXPECT_STREQ(t, text_of(e), r.text);
    KT_EXPECT_EQ(t, map[0], r.expect0);
    KT_EXPECT_EQ(t, map[1], r.expect1);
    KT_EXPECT_EQ(t, mod, r.mod);
  };
  // Compact lists and masked sets.
  {
    // The list is only 32 bits long while the map has 59, yet bit 32 is cleared as well: a list
    // stands for the whole map, and bits it does not reach count as off.
    const u32 list[1] = {0x3};
    msg m(0);
    u32 off = m.len;
    m.compact_bits(2, 32, list, nullptr, 1);
    run(m, off, {"list clears the rest", 0, "", 0x3, 0x0, true}, nullptr, 59);
  }
  {
    // The mask touches bits 0, 8 and 32; the value sets only bit 8. So 0xff loses bit 0 and gains
    // bit 8, giving 0x1fe, and word 1 drops to 0.
    const u32 value[2] = {0x100, 0x0}, mask[2] = {0x101, 0x1};
    msg m(0);
    u32 off = m.len;
    m.compact_bits(2, 59, value, mask, 2);
    run(m, off, {"masked", 0, "", 0x1fe, 0x0, true}, nullptr, 59);
  }
  {
    // A sender may know more bits than the kernel. 100 bits take four words, and the part past bit
    // 58 is accepted because it is all zero. The rest matches the map already, so nothing counts
    // as modified.
    const u32 value[4] = {0xff, 0x1, 0, 0}, mask[4] = {0xff, 0x1, 0, 0};
    msg m(0);
    u32 off = m.len;
    m.compact_bits(2, 100, value, mask, 4);
    run(m, off, {"size 100, nothing past 59", 0, "", 0xff, 0x1, false}, nullptr, 59);
  }
  {
    // Bit 27 of word 1 is bit 32 + 27 = 59, the first one past a 59-bit map. Merely masking it is
    // refused, even with a value of 0.
    const u32 value[4] = {0, 0, 0, 0}, mask[4] = {0, 1u << 27, 0, 0};
    msg m(0);
    u32 off = m.len;
    m.compact_bits(2, 100, value, mask, 4);
    run(m, off, {"mask past 59", -EINVAL, "cannot modify bits past kernel bitset size", 0xff, 0x1, false}, nullptr,
        59);
  }
  // Malformed compact sets, in the order they are checked.
  {
    const u32 w[2] = {1, 0};
    // Each row is built to fail at one check. The first has a mask in a list and also lacks size
    // and value, but expects the text about the mask, which pins that check as the earlier one. 59
    // bits need two words, so a one-word value or mask has the wrong length.
    struct bad {
      const char *text;
      bool list, size, value, mask;
      int value_words, mask_words;
    } bads[] = {
        {"mask not allowed in list bitset", true, false, false, true, 2, 2},
        {"missing size in compact bitset", false, false, true, true, 2, 2},
        {"missing value in compact bitset", false, true, false, true, 2, 2},
        {"missing mask in compact nonlist bitset", false, true, true, false, 2, 2},
        {"bitset value length does not match size", false, true, true, true, 1, 2},
        {"bitset mask length does not match size", false, true, true, true, 2, 1},
    };
    for (auto &b : bads) {
      msg m(0);
      u32 off = m.open(2);
      if (b.list) m.flag(ETHTOOL_A_BITSET_NOMASK);
      if (b.size) m.u32v(ETHTOOL_A_BITSET_SIZE, 59);
      if (b.value) m.put(ETHTOOL_A_BITSET_VALUE, w, b.value_words * 4);
      if (b.mask) m.put(ETHTOOL_A_BITSET_MASK, w, b.mask_words * 4);
      m.close();
      // The expected text also serves as the name of the case.
      run(m, off, {b.text, -EINVAL, b.text, 0xff, 0x1, false}, nullptr, 59);
    }
    msg m(0);
    u32 off = m.open(2, false);
    m.u32v(ETHTOOL_A_BITSET_SIZE, 59);
    m.close();
    run(m, off, {"not nested", -EINVAL, "NLA_F_NESTED is missing", 0xff, 0x1, false}, nullptr, 59);
  }
  // Verbose sets.
  {
    msg m(0);
    u32 off = m.len;
    m.verbose_bits(2, bits_2_5, 2, nullptr, nullptr, true);
    // Here the map is 8 bits long, so the list replaces only those: bits 2 and 5 leave 0x24. Word
    // 1 lies outside the map and must keep its 0x1.
    run(m, off, {"verbose list", 0, "", 0x24, 0x1, true}, test_names, 8);
  }
  {
    msg m(0);
    u32 off = m.len;
    m.verbose_bits(2, nullptr, 2, names_two_five, set_clear, false);
    // "two" is already set, so only clearing "five" changes anything: 0xff without 0x20 is 0xdf.
    // The bits not named stay as they are, because this is not a list.
    run(m, off, {"by name: set two, clear five", 0, "", 0xdf, 0x1, true}, test_names, 8);
  }
  {
    msg m(0);
    u32 off = m.len;
    m.verbose_bits(2, nullptr, 1, by_name_33, nullptr, true);
    run(m, off, {"33-character name", -EOPNOTSUPP, "bit name not found", 0xff, 0x1, false}, test_names, 8);
  }
  {
    msg m(0);
    u32 off = m.len;
    m.verbose_bits(2, nullptr, 1, name_unknown, nullptr, true);
    run(m, off, {"unknown name", -EOPNOTSUPP, "bit name not found", 0xff, 0x1, false}, test_names, 8);
  }
  {
    msg m(0);
    u32 off = m.len;
    m.verbose_bits(2, bit_70, 1, nullptr, nullptr, true);
    run(m, off, {"index too high", -EOPNOTSUPP, "bit index too high", 0xff, 0x1, false}, nullptr, 59);
  }
  {
    msg m(0);
    u32 off = m.open(2);
    m.open(ETHTOOL_A_BITSET_BITS);
    m.open(ETHTOOL_A_BITSET_BITS_BIT);
    // Index 1 is "one" in test_names while the entry says "two". Both are valid by themselves, so
    // only comparing them finds the error.
    m.u32v(ETHTOOL_A_BITSET_BIT_INDEX, 1);
    m.str(ETHTOOL_A_BITSET_BIT_NAME, "two");
    m.close();
    m.close();
    m.close();
    run(m, off, {"index and name differ", -EINVAL, "bit index and name mismatch", 0xff, 0x1, false}, test_names, 8);
  }
  {
    msg m(0);
    u32 off = m.open(2);
    m.open(ETHTOOL_A_BITSET_BITS);
    m.open(ETHTOOL_A_BITSET_BITS_BIT);
    m.flag(ETHTOOL_A_BITSET_BIT_VALUE);
    m.close();
    m.close();
    m.close();
    run(m, off, {"neither", -EINVAL, "neither bit index nor name specified", 0xff, 0x1, false}, test_names, 8);
  }
  {
    msg m(0);
    u32 off = m.open(2);
    m.open(ETHTOOL_A_BITSET_BITS);
    // The entry is well formed apart from its type, which is not the one for a bit.
    m.open(2);
    m.u32v(ETHTOOL_A_BITSET_BIT_INDEX, 1);
    m.close();
    m.close();
    m.close();
    run(m, off,
        {"wrong entry type", -EINVAL, "only ETHTOOL_A_BITSET_BITS_BIT allowed in ETHTOOL_A_BITSET_BITS", 0xff, 0x1,
         false},
        test_names, 8);
  }
  {
    const u32 w = 1;
    msg m(0);
    u32 off = m.open(2);
    m.open(ETHTOOL_A_BITSET_BITS);
    m.close();
    // A value word belongs to the compact form. Next to the verbose bits nest it is refused rather
    // than ignored, even though that nest is empty.
    m.put(ETHTOOL_A_BITSET_VALUE, &w, 4);
    m.close();
    run(m, off, {"value beside bits", -EINVAL, "value only allowed in compact bitset", 0xff, 0x1, false}, test_names,
        8);
  }
  // A list that names the bits already set changes nothing.
  {
    const unsigned int all8[] = {0, 1, 2, 3, 4, 5, 6, 7};
    msg m(0);
    u32 off = m.len;
    m.verbose_bits(2, all8, 8, nullptr, nullptr, true);
    run(m, off, {"same bits", 0, "", 0xff, 0x1, false}, test_names, 8);
  }
}

// Full wishes and the form of a set.
void bitset_read_pair_and_form(struct ktest *t) {
  const unsigned int bits_1_3[] = {1, 3};
  const bool set_clear[] = {true, false};
  {
    msg m(0);
    u32 off = m.len;
    m.verbose_bits(2, bits_1_3, 2, nullptr, nullptr, true);
    // The outputs start with junk bits, so words that the reader failed to write would show.
    u32 val[2] = {9, 9}, mask[2] = {9, 9};
    KT_EXPECT_EQ(t, ethnl_bitset32_read_pair(val, mask, 59, m.at(off), nullptr, nullptr), 0);
    KT_EXPECT_EQ(t, val[0], 0xau);
    KT_EXPECT_EQ(t, val[1], 0u);
    // A list decides every bit, so the mask covers the full 59: word 0 entirely and 59 - 32 = 27
    // bits of word 1, which is 0x07ffffff. The value holds bits 1 and 3, 0xa.
    KT_EXPECT_EQ(t, mask[0], 0xffffffffu);
    KT_EXPECT_EQ(t, mask[1], 0x07ffffffu);
    bool compact = true;
    KT_EXPECT_EQ(t, ethnl_bitset_form_compact(m.at(off), &compact), 0);
    KT_EXPECT_FALSE(t, compact);
  }
  {
    msg m(0);
    u32 off = m.len;
    m.verbose_bits(2, bits_1_3, 2, nullptr, set_clear, false);
    u32 val[2], mask[2];
    KT_EXPECT_EQ(t, ethnl_bitset32_read_pair(val, mask, 59, m.at(off), nullptr, nullptr), 0);
    KT_EXPECT_EQ(t, val[0], 0x2u);
    // Without the list flag the mask holds just the bits named, 1 and 3, and the value only bit 1,
    // whose entry carries the value flag. Word 1 of the mask must be written as 0.
    KT_EXPECT_EQ(t, mask[0], 0xau);
    KT_EXPECT_EQ(t, mask[1], 0u);
  }
  {
    // Word 1 of the value sets bits 59 to 63 too, which the 59-bit map does not have, so reading
    // the wish fails. Telling the form still works below, since it does not depend on which bits
    // are set.
    const u32 value[2] = {0x5, 0xffffffff};
    msg m(0);
    u32 off = m.len;
    m.compact_bits(2, 64, value, nullptr, 2);
    u32 val[2], mask[2];
    KT_EXPECT_EQ(t, ethnl_bitset32_read_pair(val, mask, 59, m.at(off), nullptr, nullptr), -EINVAL);
    bool compact = false;
    KT_EXPECT_EQ(t, ethnl_bitset_form_compact(m.at(off), &compact), 0);
    KT_EXPECT_TRUE(t, compact);
  }
  {
    msg m(0);
    u32 off = m.open(2);
    // A size alone fits neither form: there are no bits entries and no value words, so the form
    // cannot be told.
    m.u32v(ETHTOOL_A_BITSET_SIZE, 8);
    m.close();
    bool compact;
    KT_EXPECT_EQ(t, ethnl_bitset_form_compact(m.at(off), &compact), -EINVAL);
  }
}

// ---- string sets ------------------------------------------------------------------------------------------

void string_sets(struct ktest *t) {
  drv_reset();
  struct net_device *dev = make_dev(&drv_ops);
  struct socket *s = client();
  KT_ASSERT_TRUE(t, dev && s);
  struct row {
    bool with_dev;
    int set;  // -1: none asked
    int err;
    const char *text;
    int expect_set;  // a set id the answer must hold, with its count
    u32 count;
  } rows[] = {
      {false, -1, 0, "", ETH_SS_LINK_MODES, LINK_MODE_COUNT},
      {false, ETH_SS_PRIV_FLAGS, -EINVAL, "requested per device strings without dev", -1, 0},
      {false, 16, -EOPNOTSUPP, "unknown string set id", -1, 0},
      {false, ETH_SS_NTUPLE_FILTERS, -EOPNOTSUPP, "", -1, 0},
      {true, -1, 0, "", ETH_SS_PRIV_FLAGS, 3},
      {true, ETH_SS_WOL_MODES, 0, "", ETH_SS_WOL_MODES, 8},
  };
  for (auto &r : rows) {
    msg m(ETHTOOL_MSG_STRSET_GET);
    if (r.with_dev) m.header(dev->ifindex);
    // With set at -1 no set is named, and the family chooses which ones to answer with. Only the
    // first and fifth rows do this, without and with a device.
    if (r.set >= 0) {
      m.open(ETHTOOL_A_STRSET_STRINGSETS);
      m.open(ETHTOOL_A_STRINGSETS_STRINGSET);
      m.u32v(ETHTOOL_A_STRINGSET_ID, (u32)r.set);
      m.close();
      m.close();
    }
    const answer &a = exchange(s, m);
    KT_EXPECT_EQ(t, a.error, r.err);
    KT_EXPECT_STREQ(t, a.text, r.text);
    // Only the successful rows name a set to look for; the refused ones end here.
    if (r.expect_set < 0) continue;
    KT_ASSERT_EQ(t, a.messages, 1);
    struct nlattr *sets = msg_attr(a.first, ETHTOOL_A_STRSET_STRINGSETS);
    KT_ASSERT_TRUE(t, sets != nullptr);
    const struct nlattr *set;
    int rem;
    bool found = false, per_dev_seen = false;
    nla_for_each_nested(set, sets, rem) {
      u32 id = nla_get_u32(nla_find_nested(set, ETHTOOL_A_STRINGSET_ID));
      if (ethnl_string_sets[id].per_dev) per_dev_seen = true;
      // When no set was named the reply holds several, so the wanted one is searched for and the
      // others are passed over.
      if ((int)id != r.expect_set) continue;
      found = true;
      KT_EXPECT_EQ(t, nla_get_u32(nla_find_nested(set, ETHTOOL_A_STRINGSET_COUNT)), r.count);
      struct nlattr *strings = nla_find_nested(set, ETHTOOL_A_STRINGSET_STRINGS);
      KT_ASSERT_TRUE(t, strings != nullptr);
      const struct nlattr *first = nla_find_nested(strings, ETHTOOL_A_STRINGS_STRING);
      KT_ASSERT_TRUE(t, first != nullptr);
      // The expected first name comes from d_strings for the private flags and from the family's
      // own table for a global set.
      const char *want = id == ETH_SS_PRIV_FLAGS ? "flag-aa" : ethnl_string_sets[id].strings[0];
      KT_EXPECT_STREQ(t, (const char *)nla_data(nla_find_nested(first, ETHTOOL_A_STRING_VALUE)), want);
    }
    KT_EXPECT_TRUE(t, found);
    // Without a device and a request, only global sets are answered.
    if (!r.with_dev) KT_EXPECT_FALSE(t, per_dev_seen);
  }
  // Counts only: the count without the strings.
  {
    msg m(ETHTOOL_MSG_STRSET_GET);
    m.header(dev->ifindex);
    m.open(ETHTOOL_A_STRSET_STRINGSETS);
    m.open(ETHTOOL_A_STRINGSETS_STRINGSET);
    m.u32v(ETHTOOL_A_STRINGSET_ID, ETH_SS_PRIV_FLAGS);
    m.flag(ETHTOOL_A_STRINGSET_STRINGS);
    m.close();
    m.close();
    const answer &a = exchange(s, m);
    KT_EXPECT_EQ(t, a.error, 0);
    KT_ASSERT_EQ(t, a.messages, 1);
    struct nlattr *sets = msg_attr(a.first, ETHTOOL_A_STRSET_STRINGSETS);
    KT_ASSERT_TRUE(t, sets != nullptr);
    struct nlattr *set = nla_find_nested(sets, ETHTOOL_A_STRINGSETS_STRINGSET);
    KT_ASSERT_TRUE(t, set != nullptr);
    KT_EXPECT_EQ(t, nla_get_u32(nla_find_nested(set, ETHTOOL_A_STRINGSET_COUNT)), 3u);
    KT_EXPECT_TRUE(t, nla_find_nested(set, ETHTOOL_A_STRINGSET_STRINGS) == nullptr);
  }
  // The PHY statistics names of a device with a PHY come from the PHY
  // layer's table; without the PHY the driver's count (none) leaves the set out.
  {
    static const struct phy_ethtool_table phy_table = {
        [](struct phy_device *) { return 2; },
        [](struct phy_device *, u8 *buf) {
          strscpy((char *)buf, "phy_rx", ETH_GSTRING_LEN);
          strscpy((char *)buf + ETH_GSTRING_LEN, "phy_tx", ETH_GSTRING_LEN);
          return 0;
        },
        nullptr, nullptr, nullptr};
    static struct phy_device phy;
    memset(&phy, 0, sizeof(phy));
    // The table pointer is global, so the old one is kept and put back at the end of this block;
    // later requests would otherwise keep calling the functions above.
    const struct phy_ethtool_table *saved = ethtool_phy_ops;
    ethtool_set_ethtool_phy_ops(&phy_table);
    static const bool phy_cases[] = {true, false};
    for (bool with_phy : phy_cases) {
      // The pointer is set by hand, so it must be cleared again before the device is destroyed, as
      // the static phy was never properly attached.
      dev->phydev = with_phy ? &phy : nullptr;
      msg m(ETHTOOL_MSG_STRSET_GET);
      m.header(dev->ifindex);
      m.open(ETHTOOL_A_STRSET_STRINGSETS);
      m.open(ETHTOOL_A_STRINGSETS_STRINGSET);
      m.u32v(ETHTOOL_A_STRINGSET_ID, ETH_SS_PHY_STATS);
      m.close();
      m.close();
      const answer &a = exchange(s, m);
      KT_EXPECT_EQ(t, a.error, 0);
      KT_ASSERT_EQ(t, a.messages, 1);
      struct nlattr *sets = msg_attr(a.first, ETHTOOL_A_STRSET_STRINGSETS);
      struct nlattr *set = sets ? nla_find_nested(sets, ETHTOOL_A_STRINGSETS_STRINGSET) : nullptr;
      if (!with_phy) {
        // Asking for a set the device does not have is no error: the request succeeds with one
        // reply, and the set is simply not in it.
        KT_EXPECT_TRUE(t, set == nullptr);
        continue;
      }
      KT_ASSERT_TRUE(t, set != nullptr);
      KT_EXPECT_EQ(t, nla_get_u32(nla_find_nested(set, ETHTOOL_A_STRINGSET_ID)), (u32)ETH_SS_PHY_STATS);
      KT_EXPECT_EQ(t, nla_get_u32(nla_find_nested(set, ETHTOOL_A_STRINGSET_COUNT)), 2u);
      struct nlattr *strings = nla_find_nested(set, ETHTOOL_A_STRINGSET_STRINGS);
      KT_ASSERT_TRUE(t, strings != nullptr);
      const struct nlattr *first = nla_find_nested(strings, ETHTOOL_A_STRINGS_STRING);
      KT_ASSERT_TRUE(t, first != nullptr);
      KT_EXPECT_STREQ(t, (const char *)nla_data(nla_find_nested(first, ETHTOOL_A_STRING_VALUE)), "phy_rx");
    }
    dev->phydev = nullptr;
    ethtool_set_ethtool_phy_ops(saved);
  }
  // An entry of another type is refused.
  {
    msg m(ETHTOOL_MSG_STRSET_GET);
    m.open(ETHTOOL_A_STRSET_STRINGSETS);
    m.open(2);
    m.u32v(ETHTOOL_A_STRINGSET_ID, ETH_SS_FEATURES);
    m.close();
    m.close();
    KT_EXPECT_EQ(t, exchange(s, m).error, -EINVAL);
  }
  sock_release(s);
  dev_test::tst_destroy(dev);
}

// ---- privileges, dumps and notifications -----------------------------------------------------------------------

struct cred *plain_creds() {
  // Works on a copy of the current credentials, so nothing changes for the running thread until a
  // test overrides them. Only CAP_NET_ADMIN is dropped. Returns null on failure; the caller puts
  // the reference.
  struct cred *plain = prepare_creds();
  if (plain) plain->caps_effective &= ~cap_bit(CAP_NET_ADMIN);
  return plain;
}

void privileges(struct ktest *t) {
  drv_reset();
  struct net_device *dev = make_dev(&drv_ops);
  struct socket *s = client();
  struct cred *plain = plain_creds();
  KT_ASSERT_TRUE(t, dev && s && plain);
  struct row {
    u8 cmd;
    int err;
  } rows[] = {
      {ETHTOOL_MSG_LINKMODES_GET, 0}, {ETHTOOL_MSG_DEBUG_GET, 0},        {ETHTOOL_MSG_FEATURES_GET, 0},
      {ETHTOOL_MSG_WOL_GET, -EPERM},  {ETHTOOL_MSG_DEBUG_SET, -EPERM},   {ETHTOOL_MSG_LINKMODES_SET, -EPERM},
      {ETHTOOL_MSG_WOL_SET, -EPERM},  {ETHTOOL_MSG_FEATURES_SET, -EPERM}, {ETHTOOL_MSG_PRIVFLAGS_SET, -EPERM},
  };
  u32 level = drv.msglevel;
  for (auto &r : rows) {
    msg m(r.cmd);
    m.header(dev->ifindex);
    // This request is complete and would clear the whole message mask, so the comparison after the
    // loop proves that the refusal left the driver alone. The other set requests carry only a
    // header and still expect -EPERM, not a complaint about their contents.
    if (r.cmd == ETHTOOL_MSG_DEBUG_SET) {
      const u32 none = 0;
      m.compact_bits(ETHTOOL_A_DEBUG_MSGMASK, 15, &none, nullptr, 1);
    }
    // The reduced credentials apply to the exchange alone; the expectations and the clean-up run
    // with the original ones again.
    const struct cred *old = override_creds(plain);
    const answer &a = exchange(s, m);
    revert_creds(old);
    KT_EXPECT_EQ(t, a.error, r.err);
  }
  KT_EXPECT_EQ(t, drv.msglevel, level);
  cred_put(plain);
  sock_release(s);
  dev_test::tst_destroy(dev);
}

// A dump lists every device that answers, past one that does not support
// the message.
void dump_skips_unsupported(struct ktest *t) {
  drv_reset();
  struct net_device *quiet = make_dev(&quiet_ops);
  struct net_device *dev = make_dev(&drv_ops);
  struct socket *s = client();
  KT_ASSERT_TRUE(t, quiet && dev && s);
  msg m(ETHTOOL_MSG_DEBUG_GET, NLM_F_DUMP);
  // The messages are read here directly, because exchange() keeps only the first one and this case
  // must look at every device in the dump.
  static u8 in[8192] __aligned(4);
  ((struct nlmsg_header *)m.buf)->len = m.len;
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  struct sock_msg sm = {};
  sm.name = &a;
  sm.namelen = sizeof(a);
  struct kvec v = {m.buf, m.len};
  KT_ASSERT_GE(t, kernel_sendmsg(s, &sm, &v, 1, m.len), 0);
  bool saw_dev = false, saw_quiet = false, done = false;
  int done_err = -1000;
  for (int rounds = 0; rounds < 64 && !done; rounds++) {
    int n = recv_one(s, in, sizeof(in));
    if (n <= 0) break;
    for (int off = 0; off + (int)NLMSG_HDRLEN <= n;) {
      auto *h = (struct nlmsg_header *)(in + off);
      if (h->type == NLMSG_DONE || h->type == NLMSG_ERROR) {
        done = true;
        done_err = *(const int *)nlmsg_data(h);
        break;
      }
      KT_EXPECT_TRUE(t, h->flags & NLM_F_MULTI);
      struct nlattr *hdr = msg_attr(h, ETHTOOL_A_DEBUG_HEADER);
      // Other devices of the namespace may answer as well, so the loop looks for its own two by
      // index and does not count messages. A message without a header gives -1, which matches
      // neither.
      int idx = hdr ? (int)nla_get_u32(nla_find_nested(hdr, ETHTOOL_A_HEADER_DEV_INDEX)) : -1;
      if (idx == dev->ifindex) {
        saw_dev = true;
        KT_EXPECT_TRUE(t, msg_attr(h, ETHTOOL_A_DEBUG_MSGMASK) != nullptr);
      }
      if (idx == quiet->ifindex) saw_quiet = true;
      off += (int)nlmsg_align(h->len);
    }
  }
  KT_EXPECT_TRUE(t, done);
  // The device without a message level must not turn the end of the dump into an error.
  KT_EXPECT_EQ(t, done_err, 0);
  KT_EXPECT_TRUE(t, saw_dev);
  KT_EXPECT_FALSE(t, saw_quiet);
  sock_release(s);
  dev_test::tst_destroy(dev);
  dev_test::tst_destroy(quiet);
}

// Notifications: the known types reach the monitor group, others warn
// once and send nothing.
void notifications(struct ktest *t) {
  drv_reset();
  struct net_device *dev = make_dev(&drv_ops);
  struct socket *mon = monitor();
  KT_ASSERT_TRUE(t, dev && mon);
  // Empties the queue, so that the counts below cover only what this case causes.
  drain(mon, 0, nullptr, 0);
  static char log[2048];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, log, sizeof(log));
  // ethtool_notify is called with the RTNL lock held. The reply type is passed twice to show that
  // its warning does not repeat.
  rtnl_lock();
  ethtool_notify(dev, ETHTOOL_MSG_DEBUG_NTF, nullptr);
  ethtool_notify(dev, ETHTOOL_MSG_LINKMODES_GET_REPLY, nullptr);
  ethtool_notify(dev, ETHTOOL_MSG_LINKMODES_GET_REPLY, nullptr);
  rtnl_unlock();
  ktest_capture_end(&cap);
  static u8 last[1024] __aligned(4);
  KT_EXPECT_EQ(t, drain(mon, ETHTOOL_MSG_DEBUG_NTF, last, sizeof(last)), 1);
  auto *h = (const struct nlmsg_header *)last;
  // Port 0 marks the kernel as the sender.
  KT_EXPECT_EQ(t, h->port, 0u);
  // Notifications always carry compact bit sets.
  struct nlattr *mask = msg_attr(last, ETHTOOL_A_DEBUG_MSGMASK);
  KT_ASSERT_TRUE(t, mask != nullptr);
  KT_EXPECT_EQ(t, compact_word(mask, ETHTOOL_A_BITSET_VALUE, 0), NETIF_MSG_DRV | NETIF_MSG_LINK);
  KT_EXPECT_EQ(t, drain(mon, ETHTOOL_MSG_LINKMODES_GET_REPLY, nullptr, 0), 0);
  // The unknown type warned, naming the device, once (or had already
  // warned in an earlier run of the suite).
  const char *w = strstr(log, "notification 4 not implemented (dev=");
  if (w) KT_EXPECT_TRUE(t, strstr(w + 1, "notification 4 not implemented") == nullptr);
  // A features change of the device is told as notification 13.
  rtnl_lock();
  // No ethtool request is involved here: the family learns of the change from the device event and
  // sends the notification by itself.
  netdev_features_change(dev);
  rtnl_unlock();
  KT_EXPECT_EQ(t, drain(mon, ETHTOOL_MSG_FEATURES_NTF, nullptr, 0), 1);
  sock_release(mon);
  dev_test::tst_destroy(dev);
}

// ---- wake-on-LAN ------------------------------------------------------------------------------------------

void wol_password_stays_private(struct ktest *t) {
  drv_reset();
  struct net_device *dev = make_dev(&drv_ops);
  struct socket *s = client();
  struct socket *mon = monitor();
  KT_ASSERT_TRUE(t, dev && s && mon);
  drain(mon, 0, nullptr, 0);
  // Enabling magic with a 3-byte password: the first 3 bytes change.
  {
    msg m(ETHTOOL_MSG_WOL_SET);
    m.header(dev->ifindex);
    static const char *const magic[] = {"magic"};
    // A list names every wanted mode, so the enabled modes must end up as exactly the magic bit.
    m.verbose_bits(ETHTOOL_A_WOL_MODES, nullptr, 1, magic, nullptr, true);
    m.put(ETHTOOL_A_WOL_SOPASS, "\xaa\xbb\xcc", 3);
    KT_EXPECT_EQ(t, exchange(s, m).error, 0);
    KT_EXPECT_EQ(t, drv.wol.wolopts, WAKE_MAGIC);
    // The family starts from the driver's current password and overwrites only the bytes sent, so
    // the last three are still those from drv_reset.
    KT_EXPECT_MEMEQ(t, drv.wol.sopass, "\xaa\xbb\xcc\x44\x55\x66", 6);
    KT_EXPECT_TRUE(t, dev->wol_enabled);
  }
  // The notification tells the modes but never the password.
  static u8 last[1024] __aligned(4);
  KT_EXPECT_EQ(t, drain(mon, ETHTOOL_MSG_WOL_NTF, last, sizeof(last)), 1);
  KT_EXPECT_TRUE(t, msg_attr(last, ETHTOOL_A_WOL_MODES) != nullptr);
  KT_EXPECT_TRUE(t, msg_attr(last, ETHTOOL_A_WOL_SOPASS) == nullptr);
  // The administrator's own get shows it.
  {
    msg m(ETHTOOL_MSG_WOL_GET);
    m.header(dev->ifindex);
    const answer &a = exchange(s, m);
    KT_EXPECT_EQ(t, a.error, 0);
    KT_ASSERT_EQ(t, a.messages, 1);
    struct nlattr *pw = msg_attr(a.first, ETHTOOL_A_WOL_SOPASS);
    KT_ASSERT_TRUE(t, pw != nullptr);
    KT_EXPECT_MEMEQ(t, nla_data(pw), "\xaa\xbb\xcc\x44\x55\x66", 6);
  }
  // A dump goes to whoever asked, so it carries no password either.
  {
    msg m(ETHTOOL_MSG_WOL_GET, NLM_F_DUMP);
    const answer &a = exchange(s, m);
    KT_EXPECT_EQ(t, a.error, 0);
    KT_EXPECT_GE(t, a.messages, 1);
    KT_EXPECT_TRUE(t, msg_attr(a.first, ETHTOOL_A_WOL_SOPASS) == nullptr);
  }
  // Refusals: an unsupported mode; a password without "magicsecure".
  struct row {
    const char *mode;
    bool password;
    u32 supported;
    const char *text;
  } rows[] = {
      {"bcast", false, WAKE_PHY | WAKE_UCAST, "cannot enable unsupported WoL mode"},
      {"magic", false, WAKE_PHY | WAKE_UCAST, "cannot enable unsupported WoL mode"},
      {nullptr, true, WAKE_PHY | WAKE_MAGIC, "magicsecure not supported, cannot set password"},
  };
  for (auto &r : rows) {
    // Each row narrows what the driver supports and clears the enabled modes, so the requested
    // mode is a real change and not one that is already on.
    drv.wol.supported = r.supported;
    drv.wol.wolopts = 0;
    drv.set_wol_calls = 0;
    msg m(ETHTOOL_MSG_WOL_SET);
    m.header(dev->ifindex);
    const char *const modes[] = {r.mode};
    if (r.mode) m.verbose_bits(ETHTOOL_A_WOL_MODES, nullptr, 1, modes, nullptr, true);
    if (r.password) m.put(ETHTOOL_A_WOL_SOPASS, "123456", 6);
    const answer &a = exchange(s, m);
    KT_EXPECT_EQ(t, a.error, -EINVAL);
    KT_EXPECT_STREQ(t, a.text, r.text);
    // The refusal must come before the driver is called. The drain after the loop shows in one go
    // that none of the rows sent a notification.
    KT_EXPECT_EQ(t, drv.set_wol_calls, 0);
  }
  KT_EXPECT_EQ(t, drain(mon, ETHTOOL_MSG_WOL_NTF, nullptr, 0), 0);
  sock_release(mon);
  sock_release(s);
  dev_test::tst_destroy(dev);
}

// ---- link modes -------------------------------------------------------------------------------------------

void link_modes_set(struct ktest *t) {
  drv_reset();
  struct net_device *dev = make_dev(&drv_ops);
  struct socket *s = client();
  struct socket *mon = monitor();
  KT_ASSERT_TRUE(t, dev && s && mon);
  drain(mon, 0, nullptr, 0);
  // Speed 100 with autonegotiation on: the 100 Mb/s modes only, the rest kept.
  {
    msg m(ETHTOOL_MSG_LINKMODES_SET);
    m.header(dev->ifindex);
    // Only the speed is sent. Autonegotiation is on from drv_reset, so the family works out the
    // advertised modes from the speed and the supported modes: both 10 Mb/s modes drop out, while
    // autonegotiation, the port type and pause, which have no speed, stay.
    m.u32v(ETHTOOL_A_LINKMODES_SPEED, SPEED_100);
    KT_EXPECT_EQ(t, exchange(s, m).error, 0);
    // Points into the live driver state, so it shows what the last set stored.
    const u32 *adv = drv.ks.link_modes.advertising;
    KT_EXPECT_FALSE(t, has_mode(adv, LINK_MODE_10baseT_Half));
    KT_EXPECT_FALSE(t, has_mode(adv, LINK_MODE_10baseT_Full));
    KT_EXPECT_TRUE(t, has_mode(adv, LINK_MODE_100baseT_Half));
    KT_EXPECT_TRUE(t, has_mode(adv, LINK_MODE_100baseT_Full));
    KT_EXPECT_TRUE(t, has_mode(adv, LINK_MODE_Autoneg));
    KT_EXPECT_TRUE(t, has_mode(adv, LINK_MODE_TP));
    KT_EXPECT_TRUE(t, has_mode(adv, LINK_MODE_Pause));
    KT_EXPECT_EQ(t, drv.set_ks_calls, 1);
    KT_EXPECT_EQ(t, drain(mon, ETHTOOL_MSG_LINKMODES_NTF, nullptr, 0), 1);
  }
  // The same again changes nothing: no driver call, no notification.
  {
    msg m(ETHTOOL_MSG_LINKMODES_SET);
    m.header(dev->ifindex);
    m.u32v(ETHTOOL_A_LINKMODES_SPEED, SPEED_100);
    KT_EXPECT_EQ(t, exchange(s, m).error, 0);
    // The counter still stands at 1 from the first request.
    KT_EXPECT_EQ(t, drv.set_ks_calls, 1);
    KT_EXPECT_EQ(t, drain(mon, ETHTOOL_MSG_LINKMODES_NTF, nullptr, 0), 0);
  }
  // Autonegotiation off: only the speed changes.
  {
    u32 before[LINK_MODE_WORDS];
    memcpy(before, drv.ks.link_modes.advertising, sizeof(before));
    msg m(ETHTOOL_MSG_LINKMODES_SET);
    m.header(dev->ifindex);
    m.u8v(ETHTOOL_A_LINKMODES_AUTONEG, AUTONEG_DISABLE);
    m.u32v(ETHTOOL_A_LINKMODES_SPEED, SPEED_10);
    KT_EXPECT_EQ(t, exchange(s, m).error, 0);
    KT_EXPECT_EQ(t, drv.ks.base.speed, SPEED_10);
    // The advertised map still holds just the 100 Mb/s modes although the speed is now 10; without
    // autonegotiation it is not worked out from the speed again.
    KT_EXPECT_MEMEQ(t, drv.ks.link_modes.advertising, before, sizeof(before));
  }
  // Master/slave: refused on a device without roles, and a value of 1.
  struct row {
    u8 current, asked;
    const char *text;
  } rows[] = {
      {MASTER_SLAVE_CFG_UNSUPPORTED, MASTER_SLAVE_CFG_MASTER_FORCE, "master/slave configuration not supported by device"},
      {MASTER_SLAVE_CFG_MASTER_PREFERRED, MASTER_SLAVE_CFG_UNKNOWN, "master/slave value is invalid"},
      {MASTER_SLAVE_CFG_MASTER_PREFERRED, 6, "master/slave value is invalid"},
  };
  for (auto &r : rows) {
    // The current role is written straight into the driver state. The first row fails because the
    // device has no roles at all; the other two fail because of the value asked for.
    drv.ks.base.master_slave_cfg = r.current;
    msg m(ETHTOOL_MSG_LINKMODES_SET);
    m.header(dev->ifindex);
    m.u8v(ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG, r.asked);
    const answer &a = exchange(s, m);
    KT_EXPECT_EQ(t, a.error, -EOPNOTSUPP);
    KT_EXPECT_STREQ(t, a.text, r.text);
  }
  // Back to the value without roles, for which the get below must leave the attribute out.
  drv.ks.base.master_slave_cfg = 0;
  // The get: no partner modes while the partner advertised nothing.
  {
    msg m(ETHTOOL_MSG_LINKMODES_GET);
    m.header(dev->ifindex, nullptr, ETHTOOL_FLAG_COMPACT_BITSETS);
    const answer &a = exchange(s, m);
    KT_ASSERT_EQ(t, a.messages, 1);
    KT_EXPECT_TRUE(t, msg_attr(a.first, ETHTOOL_A_LINKMODES_PEER) == nullptr);
    KT_EXPECT_TRUE(t, msg_attr(a.first, ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG) == nullptr);
    struct nlattr *ours = msg_attr(a.first, ETHTOOL_A_LINKMODES_OURS);
    KT_ASSERT_TRUE(t, ours != nullptr);
    // In our own modes the mask stands for what is supported and the value for what is advertised.
    // The compact form was asked for so that the words can be compared directly.
    KT_EXPECT_EQ(t, compact_word(ours, ETHTOOL_A_BITSET_MASK, 0), drv.ks.link_modes.supported[0]);
    set_mode(drv.ks.link_modes.lp_advertising, LINK_MODE_100baseT_Full);
    // The same request is sent again. From here on a and b are the same shared answer, and ours
    // points into overwritten data.
    const answer &b = exchange(s, m);
    KT_ASSERT_EQ(t, b.messages, 1);
    struct nlattr *peer = msg_attr(b.first, ETHTOOL_A_LINKMODES_PEER);
    KT_ASSERT_TRUE(t, peer != nullptr);
    // The partner's modes are a plain list, since nothing is known of what it supports beyond what
    // it advertises.
    KT_EXPECT_TRUE(t, nla_find_nested(peer, ETHTOOL_A_BITSET_NOMASK) != nullptr);
  }
  sock_release(mon);
  sock_release(s);
  dev_test::tst_destroy(dev);
}

// ---- link information, link state and debug -------------------------------------------------------------

void link_info_state_and_debug(struct ktest *t) {
  drv_reset();
  struct net_device *dev = make_dev(&drv_ops);
  struct socket *s = client();
  struct socket *mon = monitor();
  KT_ASSERT_TRUE(t, dev && s && mon);
  drain(mon, 0, nullptr, 0);
  // Link information: values equal to the current ones change nothing.
  struct row {
    u8 port, phyaddr;
    // This count runs on over the rows, as the driver's counter is not reset, while notices is
    // counted per row because drain() empties the queue. The port change gives 1 call and 1
    // notice, its repetition still 1 call and 0 notices, and the address change 2 calls and 1
    // notice.
    int set_calls;
    int notices;
  } rows[] = {{PORT_MII, 0, 0, 0}, {PORT_OTHER, 0, 1, 1}, {PORT_OTHER, 0, 1, 0}, {PORT_OTHER, 7, 2, 1}};
  for (auto &r : rows) {
    msg m(ETHTOOL_MSG_LINKINFO_SET);
    m.header(dev->ifindex);
    m.u8v(ETHTOOL_A_LINKINFO_PORT, r.port);
    m.u8v(ETHTOOL_A_LINKINFO_PHYADDR, r.phyaddr);
    KT_EXPECT_EQ(t, exchange(s, m).error, 0);
    KT_EXPECT_EQ(t, drv.set_ks_calls, r.set_calls);
    KT_EXPECT_EQ(t, drain(mon, ETHTOOL_MSG_LINKINFO_NTF, nullptr, 0), r.notices);
  }
  KT_EXPECT_EQ(t, drv.ks.base.port, PORT_OTHER);
  KT_EXPECT_EQ(t, drv.ks.base.phy_address, 7);
  // The MDI-X state is the driver's to report, not to set.
  {
    msg m(ETHTOOL_MSG_LINKINFO_SET);
    m.header(dev->ifindex);
    m.u8v(ETHTOOL_A_LINKINFO_TP_MDIX, 1);
    KT_EXPECT_EQ(t, exchange(s, m).error, -EINVAL);
  }
  // A stopped device reports link 0 without asking the driver; a running
  // one asks.
  for (int running = 0; running < 2; running++) {
    // The first pass sees the device as created, stopped; the second opens it.
    if (running) dev_test::tst_open(dev);
    drv.get_link_calls = 0;
    msg m(ETHTOOL_MSG_LINKSTATE_GET);
    m.header(dev->ifindex);
    const answer &a = exchange(s, m);
    KT_EXPECT_EQ(t, a.error, 0);
    KT_ASSERT_EQ(t, a.messages, 1);
    struct nlattr *link = msg_attr(a.first, ETHTOOL_A_LINKSTATE_LINK);
    KT_ASSERT_TRUE(t, link != nullptr);
    KT_EXPECT_EQ(t, nla_get_u8(link), running ? 1 : 0);
    // Zero calls on the first pass, one on the second. The counter is what separates a link of 0
    // that the family worked out from one that the driver reported.
    KT_EXPECT_EQ(t, drv.get_link_calls, running);
    // Values that the device cannot supply are left out of the reply rather than sent as zero.
    KT_EXPECT_TRUE(t, msg_attr(a.first, ETHTOOL_A_LINKSTATE_SQI) == nullptr);
    KT_EXPECT_TRUE(t, msg_attr(a.first, ETHTOOL_A_LINKSTATE_EXT_STATE) == nullptr);
  }
  // Debug: a verbose update by name, told to the monitor; the get answers
  // in the list form.
  {
    static const char *const names[] = {"link", "ifup"};
    // "link" is listed without a value and so cleared; "ifup" is set. Starting from DRV and LINK,
    // that leaves DRV and IFUP, as DRV was not named.
    const bool values[] = {false, true};
    msg m(ETHTOOL_MSG_DEBUG_SET);
    m.header(dev->ifindex);
    m.verbose_bits(ETHTOOL_A_DEBUG_MSGMASK, nullptr, 2, names, values, false);
    KT_EXPECT_EQ(t, exchange(s, m).error, 0);
    KT_EXPECT_EQ(t, drv.msglevel, NETIF_MSG_DRV | NETIF_MSG_IFUP);
    KT_EXPECT_EQ(t, drain(mon, ETHTOOL_MSG_DEBUG_NTF, nullptr, 0), 1);
    // Sending the same request again finds the mask already as asked, so it succeeds and sends no
    // notification.
    KT_EXPECT_EQ(t, exchange(s, m).error, 0);
    KT_EXPECT_EQ(t, drain(mon, ETHTOOL_MSG_DEBUG_NTF, nullptr, 0), 0);
    msg g(ETHTOOL_MSG_DEBUG_GET);
    g.header(dev->ifindex);
    const answer &a = exchange(s, g);
    KT_ASSERT_EQ(t, a.messages, 1);
    struct nlattr *mask = msg_attr(a.first, ETHTOOL_A_DEBUG_MSGMASK);
    KT_ASSERT_TRUE(t, mask != nullptr);
    KT_EXPECT_TRUE(t, nla_find_nested(mask, ETHTOOL_A_BITSET_NOMASK) != nullptr);
    struct nlattr *bits = nla_find_nested(mask, ETHTOOL_A_BITSET_BITS);
    KT_ASSERT_TRUE(t, bits != nullptr);
    const struct nlattr *bit;
    int rem, n = 0;
    nla_for_each_nested(bit, bits, rem) n++;
    // One entry for each bit that is set: DRV and IFUP.
    KT_EXPECT_EQ(t, n, 2);
  }
  sock_release(mon);
  sock_release(s);
  dev_test::tst_destroy(dev);
}

// ---- features ---------------------------------------------------------------------------------------------

void features_set(struct ktest *t) {
  drv_reset();
  struct net_device *dev = make_dev(&drv_ops);
  struct socket *s = client();
  struct socket *mon = monitor();
  KT_ASSERT_TRUE(t, dev && s && mon);
  drain(mon, 0, nullptr, 0);
  // A list names the whole wish: every changeable feature not listed goes.
  {
    static const char *const sg[] = {"tx-scatter-gather"};
    // Ensures that the name used in the request is the family's name for bit 0 before the results
    // rest on it.
    KT_ASSERT_STREQ(t, ethtool_feature_names[0], sg[0]);
    msg m(ETHTOOL_MSG_FEATURES_SET);
    m.header(dev->ifindex);
    m.verbose_bits(ETHTOOL_A_FEATURES_WANTED, nullptr, 1, sg, nullptr, true);
    const answer &a = exchange(s, m);
    KT_EXPECT_EQ(t, a.error, 0);
    KT_EXPECT_EQ(t, a.messages, 1);
    KT_EXPECT_EQ(t, msg_cmd(a.first), ETHTOOL_MSG_FEATURES_SET_REPLY);
    // make_dev requested four features. The list names one, so the other three leave both the
    // requested and the active set.
    KT_EXPECT_EQ(t, dev->requested_features, NETIF_F_SG);
    KT_EXPECT_EQ(t, dev->features & (NETIF_F_HW_CSUM | NETIF_F_GRO | NETIF_F_RXCSUM), (netdev_features_t)0);
    KT_EXPECT_TRUE(t, dev->features & NETIF_F_SG);
    // The reply lists the active bits that changed.
    KT_EXPECT_TRUE(t, msg_attr(a.first, ETHTOOL_A_FEATURES_ACTIVE) != nullptr);
    KT_EXPECT_EQ(t, drain(mon, ETHTOOL_MSG_FEATURES_NTF, nullptr, 0), 1);
  }
  // "netns-local" is not ethtool's to change.
  {
    static const char *const netns[] = {"netns-local"};
    msg m(ETHTOOL_MSG_FEATURES_SET);
    m.header(dev->ifindex);
    const bool on[] = {true};
    m.verbose_bits(ETHTOOL_A_FEATURES_WANTED, nullptr, 1, netns, on, false);
    const answer &a = exchange(s, m);
    KT_EXPECT_EQ(t, a.error, -EINVAL);
    KT_EXPECT_STREQ(t, a.text, "attempt to change non-ethtool features");
    // The same name in list form. The refusal must not depend on whether the request carries a
    // value for each bit or just a list.
    msg l(ETHTOOL_MSG_FEATURES_SET);
    l.header(dev->ifindex);
    l.verbose_bits(ETHTOOL_A_FEATURES_WANTED, nullptr, 1, netns, nullptr, true);
    const answer &b = exchange(s, l);
    KT_EXPECT_EQ(t, b.error, -EINVAL);
    KT_EXPECT_STREQ(t, b.text, "attempt to change non-ethtool features");
  }
  // No reply asked: none comes, the change is made and told.
  {
    static const char *const gro[] = {"rx-gro"};
    const bool on[] = {true};
    msg m(ETHTOOL_MSG_FEATURES_SET);
    m.header(dev->ifindex, nullptr, ETHTOOL_FLAG_OMIT_REPLY);
    // Not a list, so GRO is added to what was requested before and nothing else changes.
    m.verbose_bits(ETHTOOL_A_FEATURES_WANTED, nullptr, 1, gro, on, false);
    const answer &a = exchange(s, m);
    KT_EXPECT_EQ(t, a.error, 0);
    KT_EXPECT_EQ(t, a.messages, 0);
    KT_EXPECT_TRUE(t, dev->features & NETIF_F_GRO);
    KT_EXPECT_EQ(t, drain(mon, ETHTOOL_MSG_FEATURES_NTF, nullptr, 0), 1);
  }
  // A wish that cannot be met is answered with the bits not obtained.
  {
    const u32 value[2] = {0, 1u << (40 - 32)}, mask[2] = {1u << 16, 1u << (40 - 32)};  // tso on (fixed off), rxcsum on
    msg m(ETHTOOL_MSG_FEATURES_SET);
    m.header(dev->ifindex, nullptr, ETHTOOL_FLAG_COMPACT_BITSETS);
    // Both masked bits are asked on: bit 16 in word 0, and bit 40, which is bit 40 - 32 = 8 of
    // word 1.
    u32 v[2] = {value[0] | (1u << 16), value[1]};
    m.compact_bits(ETHTOOL_A_FEATURES_WANTED, NETDEV_FEATURE_COUNT, v, mask, 2);
    const answer &a = exchange(s, m);
    KT_EXPECT_EQ(t, a.error, 0);
    KT_ASSERT_EQ(t, a.messages, 1);
    struct nlattr *missed = msg_attr(a.first, ETHTOOL_A_FEATURES_WANTED);
    KT_ASSERT_TRUE(t, missed != nullptr);
    // The reply's mask holds just the bits where wish and outcome differ. Bit 16 could not be
    // switched on and is reported; bit 40 was obtained, so word 1 is 0.
    KT_EXPECT_EQ(t, compact_word(missed, ETHTOOL_A_BITSET_MASK, 0), 1u << 16);
    KT_EXPECT_EQ(t, compact_word(missed, ETHTOOL_A_BITSET_MASK, 1), 0u);
    KT_EXPECT_TRUE(t, dev->features & NETIF_F_RXCSUM);
  }
  // The wish is required.
  {
    msg m(ETHTOOL_MSG_FEATURES_SET);
    m.header(dev->ifindex);
    KT_EXPECT_EQ(t, exchange(s, m).error, -EINVAL);
  }
  sock_release(mon);
  sock_release(s);
  dev_test::tst_destroy(dev);
}

// ---- private flags ---------------------------------------------------------------------------------------

void private_flags(struct ktest *t) {
  drv_reset();
  struct net_device *dev = make_dev(&drv_ops);
  struct socket *s = client();
  KT_ASSERT_TRUE(t, dev && s);
  // A driver with 40 flags: the first 32 are shown, all 40 names fit.
  drv.priv_count = 40;
  // The lowest and the highest bit of the 32-bit flags word, so an error at either end of the bit
  // set would show.
  drv.priv_flags = 0x80000001;
  {
    msg m(ETHTOOL_MSG_PRIVFLAGS_GET);
    m.header(dev->ifindex, nullptr, ETHTOOL_FLAG_COMPACT_BITSETS);
    const answer &a = exchange(s, m);
    KT_EXPECT_EQ(t, a.error, 0);
    KT_ASSERT_EQ(t, a.messages, 1);
    KT_EXPECT_EQ(t, msg_cmd(a.first), ETHTOOL_MSG_PRIVFLAGS_GET_REPLY);
    struct nlattr *flags = msg_attr(a.first, ETHTOOL_A_PRIVFLAGS_FLAGS);
    KT_ASSERT_TRUE(t, flags != nullptr);
    // The flags travel in a single u32, so the set stops at 32 bits even though the driver names
    // 40 flags.
    KT_EXPECT_EQ(t, nla_get_u32(nla_find_nested(flags, ETHTOOL_A_BITSET_SIZE)), 32u);
    KT_EXPECT_EQ(t, compact_word(flags, ETHTOOL_A_BITSET_VALUE, 0), 0x80000001u);
  }
  {
    // By name, verbose: the names come from the driver.
    static const char *const last[] = {"flag-bf"};
    const bool off[] = {false};
    msg m(ETHTOOL_MSG_PRIVFLAGS_SET);
    m.header(dev->ifindex);
    m.verbose_bits(ETHTOOL_A_PRIVFLAGS_FLAGS, nullptr, 1, last, off, false);
    KT_EXPECT_EQ(t, exchange(s, m).error, 0);
    KT_EXPECT_EQ(t, drv.priv_flags, 0x1u);
  }
  // From here the driver names only "flag-aa" to "flag-ac", so "flag-zz" cannot be found.
  drv.priv_count = 3;
  struct row {
    const char *name;
    int err;
    const char *text;
  } rows[] = {
      {"flag-ab", 0, ""},
      {"flag-zz", -EOPNOTSUPP, "bit name not found"},
  };
  for (auto &r : rows) {
    msg m(ETHTOOL_MSG_PRIVFLAGS_SET);
    m.header(dev->ifindex);
    const char *const names[] = {r.name};
    m.verbose_bits(ETHTOOL_A_PRIVFLAGS_FLAGS, nullptr, 1, names, nullptr, true);
    const answer &a = exchange(s, m);
    KT_EXPECT_EQ(t, a.error, r.err);
    KT_EXPECT_STREQ(t, a.text, r.text);
  }
  // The list with "flag-ab" replaced the earlier 0x1 by 0x2, and the refused row after it changed
  // nothing.
  KT_EXPECT_EQ(t, drv.priv_flags, 0x2u);
  sock_release(s);
  dev_test::tst_destroy(dev);
}

// The three bit-set cases need no device and leave drv alone. The others set up their own device
// and sockets and start from drv_reset(), so none depends on the order here; a new case that uses
// drv must do the same.
const struct ktest_case cases[] = {
    KTEST_CASE(header_parsing),
    KTEST_CASE(header_flags_and_reply_header),
    KTEST_CASE(bitset_write_and_length),
    KTEST_CASE(bitset_apply),
    KTEST_CASE(bitset_read_pair_and_form),
    KTEST_CASE(string_sets),
    KTEST_CASE(privileges),
    KTEST_CASE(dump_skips_unsupported),
    KTEST_CASE(notifications),
    KTEST_CASE(wol_password_stays_private),
    KTEST_CASE(link_modes_set),
    KTEST_CASE(link_info_state_and_debug),
    KTEST_CASE(features_set),
    KTEST_CASE(private_flags),
};

} // namespace

KTEST_SUITE(ethnl, cases);
