// Tunnel metadata as route encapsulations ("ip" and "ip6"): the options'
// rules (GENEVE lengths and totals, one kind, ERSPAN versions), kind flags
// only from stored options, a built state dumped back in order, and the
// dissector's tunnel keys of a packet on a route with the state.
#include "net/dst.h"
#include "net/flow_dissector.h"
#include "net/ip_tunnels.h"
#include "net/route.h"
#include "net/lwtunnel.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

// Writes the attributes of one encapsulation into a message buffer.
struct enc {
  struct skbuff *skb = nlmsg_new(2048, GFP_KERNEL);
  struct nlattr *top = nullptr;
  ~enc() { kfree_skb(skb); }
  struct nlattr *open(int type) { return nla_nest_start(skb, type); }
  void close(struct nlattr *n) { nla_nest_end(skb, n); }
  void geneve(u16 cls, u8 type, int data_len) {
    struct nlattr *n = open(1);
    nla_put_u16(skb, 1, cls);
    nla_put_u8(skb, 2, type);
    u8 data[132];
    for (int i = 0; i < data_len; i++) data[i] = (u8)i;
    nla_put(skb, 3, data_len, data);
    close(n);
  }
  void vxlan(u32 gbp) {
    struct nlattr *n = open(2);
    nla_put_u32(skb, 1, gbp);
    close(n);
  }
  void erspan(u8 ver) {
    struct nlattr *n = open(3);
    nla_put_u8(skb, 1, ver);
    nla_put_u32(skb, 2, 0x1234);
    nla_put_u8(skb, 3, 1);
    nla_put_u8(skb, 4, 0x2a);
    close(n);
  }
  int build(u16 kind, struct tunnel_state **lws) {
    return lwtunnel_build_state(&init_net, kind, (struct nlattr *)skb->data, kind == 4 ? 10 : 2, nullptr, lws, nullptr);
  }
};

struct opts_row {
  const char *name;
  void (*fill)(enc &);
  int err;          // 0: built
  int options_len;  // when built
  u16 flags;        // the kind flag stored
  int geneve_count = 0;  // GENEVE options stored, when more than one
};

// All GENEVE options come back in one GENEVE nest of attribute 8, each as
// class, type and data in turn (iproute2 shows them all from there); the
// option i of the rows has class i + 1.
void check_geneve_dump(struct ktest *t, const struct skbuff *msg, int count) {
  const auto *encap = (const struct nlattr *)msg->data;
  const struct nlattr *a, *opts = nullptr;
  int rem;
  nla_for_each_nested(a, encap, rem) if (nla_type(a) == 8) opts = a;
  KT_ASSERT_TRUE(t, opts != nullptr);
  int nests = 0, seen = 0;
  const struct nlattr *n;
  nla_for_each_nested(n, opts, rem) {
    KT_EXPECT_EQ(t, nla_type(n), 1);
    nests++;
    int rem2, i = 0;
    nla_for_each_nested(a, n, rem2) {
      KT_EXPECT_EQ(t, nla_type(a), 1 + i % 3);
      if (i % 3 == 0) KT_EXPECT_EQ(t, (int)nla_get_u16(a), i / 3 + 1);
      i++;
    }
    seen += i / 3;
  }
  KT_EXPECT_EQ(t, nests, 1);
  KT_EXPECT_EQ(t, seen, count);
}

const opts_row opts_rows[] = {
    {"geneve 6 bytes", [](enc &e) { e.geneve(0x0102, 3, 6); }, -EINVAL, 0, 0},
    {"geneve 124 bytes", [](enc &e) { e.geneve(0x0102, 3, 124); }, 0, 128, TUNNEL_GENEVE_OPT},
    {"geneve 128 bytes", [](enc &e) { e.geneve(0x0102, 3, 128); }, -ERANGE, 0, 0},
    {"two geneve 124", [](enc &e) { e.geneve(1, 1, 124); e.geneve(2, 2, 124); }, -EINVAL, 0, 0},
    {"two geneve", [](enc &e) { e.geneve(1, 1, 8); e.geneve(2, 2, 4); }, 0, 20, TUNNEL_GENEVE_OPT, 2},
    {"vxlan after geneve", [](enc &e) { e.geneve(1, 1, 8); e.vxlan(5); }, -EINVAL, 0, 0},
    {"vxlan", [](enc &e) { e.vxlan(0xffffffff); }, 0, 4, TUNNEL_VXLAN_OPT},
    {"erspan 1", [](enc &e) { e.erspan(1); }, 0, 12, TUNNEL_ERSPAN_OPT},
    {"erspan 2", [](enc &e) { e.erspan(2); }, 0, 12, TUNNEL_ERSPAN_OPT},
    {"erspan 3", [](enc &e) { e.erspan(3); }, -EINVAL, 0, 0},
};

void t_options(struct ktest *t) {
  for (const opts_row &r : opts_rows) {
    enc e;
    KT_ASSERT_TRUE(t, e.skb != nullptr);
    struct nlattr *top = e.open(22);
    nla_put_u16(e.skb, 6, tunnel_flag(TUNNEL_GENEVE_OPT | TUNNEL_CSUM));  // a kind flag asked for is ignored
    struct nlattr *opts = e.open(8);
    r.fill(e);
    e.close(opts);
    e.close(top);
    struct tunnel_state *lws = nullptr;
    int fails = t->failures;
    int err = e.build(LWTUNNEL_ENCAP_IP, &lws);
    if (r.err == -ERANGE) KT_EXPECT_LT(t, err, 0);  // refused by the attribute policy
    else KT_EXPECT_EQ(t, err, r.err);
    if (!err) {
      struct tunnel_metadata *info = lwt_tun_info(lws);
      KT_EXPECT_EQ(t, (int)info->options_len, r.options_len);
      KT_EXPECT_EQ(t, info->key.tun_flags, tunnel_flag((u16)(r.flags | TUNNEL_CSUM)));
      struct skbuff *msg = nlmsg_new(1024, GFP_KERNEL);
      KT_ASSERT_TRUE(t, msg != nullptr);
      KT_EXPECT_EQ(t, lwtunnel_fill_encap(msg, lws, 22, 21), 0);
      KT_EXPECT_EQ(t, (int)msg->len - 8, lwtunnel_get_encap_size(lws));  // the kind attribute comes on top
      if (r.geneve_count > 1) {
        check_geneve_dump(t, msg, r.geneve_count);
      } else {
        // A round trip keeps the options.
        enc again;
        memcpy(skb_put(again.skb, msg->len), msg->data, msg->len);
        struct tunnel_state *copy = nullptr;
        KT_EXPECT_EQ(t, again.build(LWTUNNEL_ENCAP_IP, &copy), 0);
        KT_EXPECT_EQ(t, lwtunnel_cmp_encap(lws, copy), 0);
        lwtstate_put(copy);
      }
      kfree_skb(msg);
      if (r.flags == TUNNEL_GENEVE_OPT && r.options_len == 128)
        KT_EXPECT_EQ(t, ((const u8 *)ip_tunnel_info_opts(info))[3] & 0x1f, 31);
      if (r.flags == TUNNEL_ERSPAN_OPT && r.options_len == 12) {
        int ver;
        memcpy(&ver, ip_tunnel_info_opts(info), 4);
        KT_EXPECT_TRUE(t, ver == 1 || ver == 2);
      }
      lwtstate_put(lws);
    }
    if (t->failures != fails) KT_FAIL(t, "in row \"%s\"", r.name);
  }
}

// Attributes 1-6 come back with the same values, in the order 1, 2, 3, 5, 4, 6.
void t_round_trip(struct ktest *t) {
  static const u16 kinds[] = {LWTUNNEL_ENCAP_IP, LWTUNNEL_ENCAP_IP6};
  for (u16 kind : kinds) {
    int alen = kind == LWTUNNEL_ENCAP_IP ? 4 : 16;
    u8 dst_bytes[16], src_bytes[16];
    for (int i = 0; i < 16; i++) {
      dst_bytes[i] = (u8)(0xc0 + i);
      src_bytes[i] = (u8)(0x0a + i);
    }
    enc e;
    KT_ASSERT_TRUE(t, e.skb != nullptr);
    struct nlattr *top = e.open(22);
    u64 id = __builtin_bswap64(5);
    nla_put(e.skb, 1, 8, &id);
    nla_put(e.skb, 2, alen, dst_bytes);
    nla_put(e.skb, 3, alen, src_bytes);
    nla_put_u8(e.skb, 4, 9);
    nla_put_u8(e.skb, 5, 0x10);
    nla_put_u16(e.skb, 6, __builtin_bswap16(TUNNEL_KEY));
    e.close(top);
    struct tunnel_state *lws = nullptr;
    KT_ASSERT_EQ(t, e.build(kind, &lws), 0);
    struct tunnel_metadata *info = lwt_tun_info(lws);
    KT_EXPECT_EQ(t, info->mode, kind == LWTUNNEL_ENCAP_IP ? IP_TUNNEL_INFO_TX : IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6);
    KT_EXPECT_EQ(t, info->key.ttl, 9);
    struct skbuff *msg = nlmsg_new(256, GFP_KERNEL);
    KT_ASSERT_TRUE(t, msg != nullptr);
    KT_EXPECT_EQ(t, lwtunnel_fill_encap(msg, lws, 22, 21), 0);
    const auto *nest = (const struct nlattr *)msg->data;
    KT_EXPECT_EQ(t, nla_len(nest) + 4, lwtunnel_get_encap_size(lws));
    static const int order[] = {1, 2, 3, 5, 4, 6};
    int i = 0, rem;
    const struct nlattr *a;
    nla_for_each_nested(a, nest, rem) {
      KT_EXPECT_EQ(t, nla_type(a), order[i]);
      if (i == 1) KT_EXPECT_MEMEQ(t, nla_data(a), dst_bytes, alen);
      if (i == 2) KT_EXPECT_MEMEQ(t, nla_data(a), src_bytes, alen);
      if (i == 3) KT_EXPECT_EQ(t, nla_get_u8(a), 0x10);
      if (i == 5) KT_EXPECT_EQ(t, nla_get_u16(a), __builtin_bswap16(TUNNEL_KEY));
      i++;
    }
    KT_EXPECT_EQ(t, i, 6);
    kfree_skb(msg);
    // A packet on a route with this state: the dissector's tunnel keys.
    struct {
      struct flow_key_control control, enc_control;
      struct flow_key_basic basic;
      struct flow_key_keyid keyid;
      struct flow_key_ipv4_addrs v4;
      struct flow_key_ipv6_addrs v6;
      struct flow_key_ip ip;
    } k = {};
    const struct flow_dissector_key keys[] = {
        {FLOW_DISSECTOR_KEY_CONTROL, 0}, {FLOW_DISSECTOR_KEY_ENC_CONTROL, 8}, {FLOW_DISSECTOR_KEY_BASIC, 16},
        {FLOW_DISSECTOR_KEY_ENC_KEYID, 20}, {FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS, 24},
        {FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS, 32}, {FLOW_DISSECTOR_KEY_ENC_IP, 64}};
    struct flow_dissector_desc desc;
    skb_flow_dissector_init(&desc, keys, sizeof(keys) / sizeof(keys[0]));
    struct route_dst dst = {};
    dst.lwtstate = lws;
    struct skbuff *skb = nlmsg_new(16, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_dst_set_noref(skb, &dst);
    skb_flow_dissect_tunnel_info(skb, &desc, &k);
    KT_EXPECT_EQ(t, k.keyid.keyid, __builtin_bswap32(5));
    KT_EXPECT_EQ(t, k.ip.tos, 0x10);
    KT_EXPECT_EQ(t, k.ip.ttl, 9);
    if (kind == LWTUNNEL_ENCAP_IP) {
      KT_EXPECT_EQ(t, k.enc_control.addr_type, FLOW_DISSECTOR_KEY_IPV4_ADDRS);
      KT_EXPECT_MEMEQ(t, &k.v4.dst, dst_bytes, 4);
    } else {
      KT_EXPECT_EQ(t, k.enc_control.addr_type, FLOW_DISSECTOR_KEY_IPV6_ADDRS);
      KT_EXPECT_MEMEQ(t, k.v6.src, src_bytes, 16);
    }
    skb_dst_set(skb, nullptr);
    kfree_skb(skb);
    lwtstate_put(lws);
  }
}

// Addresses shorter than their family's are refused, not read past.
void t_short_address(struct ktest *t) {
  static const u16 kinds[] = {LWTUNNEL_ENCAP_IP, LWTUNNEL_ENCAP_IP6};
  for (u16 kind : kinds) {
    enc e;
    KT_ASSERT_TRUE(t, e.skb != nullptr);
    struct nlattr *top = e.open(22);
    u8 addr[16] = {1, 2, 3};
    nla_put(e.skb, 2, kind == LWTUNNEL_ENCAP_IP ? 3 : 4, addr);
    e.close(top);
    struct tunnel_state *lws = nullptr;
    KT_EXPECT_LT(t, e.build(kind, &lws), 0);
    KT_EXPECT_TRUE(t, lws == nullptr);
  }
}

const struct ktest_case cases[] = {KTEST_CASE(t_options), KTEST_CASE(t_round_trip), KTEST_CASE(t_short_address)};

} // namespace

KTEST_SUITE(ip_tunnel_encap, cases);
