// Tunnel metadata as a route's encapsulation: the "ip" and "ip6" kinds of
// the lightweight-tunnel registry parse the nested attributes of a route
// into tunnel metadata, encode them back for dumps, size and compare them.
#include "af_inet_internal.h"
#include "net/ip_tunnels.h"
#include "net/lwtunnel.h"
#include "net/netlink.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

enum : int {
  LWTUNNEL_IP_ID = 1, LWTUNNEL_IP_DST = 2, LWTUNNEL_IP_SRC = 3, LWTUNNEL_IP_TTL = 4, LWTUNNEL_IP_TOS = 5,
  LWTUNNEL_IP_FLAGS = 6, LWTUNNEL_IP_PAD = 7, LWTUNNEL_IP_OPTS = 8, LWTUNNEL_IP_MAX = 8,
};
enum : int { OPTS_GENEVE = 1, OPTS_VXLAN = 2, OPTS_ERSPAN = 3, OPTS_MAX = 3 };
enum : int { GENEVE_CLASS = 1, GENEVE_TYPE = 2, GENEVE_DATA = 3, GENEVE_MAX = 3 };
enum : int { VXLAN_GBP = 1, VXLAN_MAX = 1 };
enum : int { ERSPAN_VER = 1, ERSPAN_INDEX = 2, ERSPAN_DIR = 3, ERSPAN_HWID = 4, ERSPAN_MAX = 4 };

constexpr int GENEVE_DATA_MAX = 124;  // 31 words of the option header's length field
constexpr int OPTS_LEN_MAX = 255;
constexpr u32 VXLAN_GBP_MASK = 0x48ffff;
constexpr int ERSPAN_MD_LEN = 12;

const struct nla_policy geneve_policy[GENEVE_MAX + 1] = {
    {}, nla_pol(NLA_U16), nla_pol(NLA_U8), nla_pol(NLA_BINARY, GENEVE_DATA_MAX)};
const struct nla_policy vxlan_policy[VXLAN_MAX + 1] = {{}, nla_pol(NLA_U32)};
const struct nla_policy erspan_policy[ERSPAN_MAX + 1] = {
    {}, nla_pol(NLA_U8), nla_pol(NLA_U32), nla_pol(NLA_U8), nla_pol(NLA_U8)};
const struct nla_policy opts_policy[OPTS_MAX + 1] = {
    {}, nla_pol(NLA_NESTED), nla_pol(NLA_NESTED), nla_pol(NLA_NESTED)};
const struct nla_policy ip_policy[LWTUNNEL_IP_MAX + 1] = {
    {}, nla_pol(NLA_U64), nla_pol(NLA_U32), nla_pol(NLA_U32), nla_pol(NLA_U8), nla_pol(NLA_U8), nla_pol(NLA_U16), {},
    nla_pol(NLA_NESTED)};
// IPv6 addresses: at least 16 bytes, so that a short attribute is refused rather than read past.
const struct nla_policy ip6_policy[LWTUNNEL_IP_MAX + 1] = {
    {}, nla_pol(NLA_U64), nla_pol(NLA_UNSPEC, 16), nla_pol(NLA_UNSPEC, 16), nla_pol(NLA_U8), nla_pol(NLA_U8),
    nla_pol(NLA_U16), {}, nla_pol(NLA_NESTED)};

// One option; dst null only sizes it.  Returns the bytes it adds.
int geneve_opt(struct nlattr *attr, struct tunnel_metadata *info, int at, struct netlink_extended_ack *extack) {
  struct nlattr *tb[GENEVE_MAX + 1];
  int err = nla_parse_nested(tb, GENEVE_MAX, attr, geneve_policy, extack);
  if (err < 0) return err;
  if (!tb[GENEVE_CLASS] || !tb[GENEVE_TYPE] || !tb[GENEVE_DATA]) return -EINVAL;
  int data_len = nla_len(tb[GENEVE_DATA]);
  if (data_len % 4) return -EINVAL;
  if (info && at + 4 + data_len <= OPTS_LEN_MAX) {
    u8 *opt = (u8 *)ip_tunnel_info_opts(info) + at;
    u16 cls = __builtin_bswap16(nla_get_u16(tb[GENEVE_CLASS]));
    memcpy(opt, &cls, 2);
    opt[2] = nla_get_u8(tb[GENEVE_TYPE]);
    opt[3] = (u8)(data_len / 4);  // length in words, low 5 bits
    memcpy(opt + 4, nla_data(tb[GENEVE_DATA]), (size_t)data_len);
    info->key.tun_flags |= tunnel_flag(TUNNEL_GENEVE_OPT);
  }
  return 4 + data_len;
}

int vxlan_opt(struct nlattr *attr, struct tunnel_metadata *info, struct netlink_extended_ack *extack) {
  struct nlattr *tb[VXLAN_MAX + 1];
  int err = nla_parse_nested(tb, VXLAN_MAX, attr, vxlan_policy, extack);
  if (err < 0) return err;
  if (!tb[VXLAN_GBP]) return -EINVAL;
  if (info) {
    u32 gbp = nla_get_u32(tb[VXLAN_GBP]) & VXLAN_GBP_MASK;
    memcpy(ip_tunnel_info_opts(info), &gbp, 4);
    info->key.tun_flags |= tunnel_flag(TUNNEL_VXLAN_OPT);
  }
  return 4;
}

// The stored record: version (int), then the index (version 1) or the
// type III header's timestamp, group and the two bytes with direction and
// hardware id (version 2).
int erspan_opt(struct nlattr *attr, struct tunnel_metadata *info, struct netlink_extended_ack *extack) {
  struct nlattr *tb[ERSPAN_MAX + 1];
  int err = nla_parse_nested(tb, ERSPAN_MAX, attr, erspan_policy, extack);
  if (err < 0) return err;
  if (!tb[ERSPAN_VER]) return -EINVAL;
  u8 ver = nla_get_u8(tb[ERSPAN_VER]);
  if (ver == 1 ? !tb[ERSPAN_INDEX] : ver == 2 ? !tb[ERSPAN_DIR] || !tb[ERSPAN_HWID] : true) return -EINVAL;
  if (info) {
    u8 *md = (u8 *)ip_tunnel_info_opts(info);
    memset(md, 0, ERSPAN_MD_LEN);
    int version = ver;
    memcpy(md, &version, 4);
    if (ver == 1) {
      u32 index = nla_get_u32(tb[ERSPAN_INDEX]);
      memcpy(md + 4, &index, 4);
    } else {
      u8 hwid = nla_get_u8(tb[ERSPAN_HWID]) & 0x3f;
      md[10] = hwid >> 4;  // upper two bits of the hardware id
      md[11] = (u8)((hwid & 0x0f) << 4 | (nla_get_u8(tb[ERSPAN_DIR]) & 1) << 3);
    }
    info->key.tun_flags |= tunnel_flag(TUNNEL_ERSPAN_OPT);
  }
  return ERSPAN_MD_LEN;
}

// Both passes over attribute 8: sizes (info null) or stores the options.
int parse_opts(struct nlattr *attr, struct tunnel_metadata *info, struct netlink_extended_ack *extack) {
  if (!attr) return 0;
  int err = __nla_validate((const struct nlattr *)nla_data(attr), nla_len(attr), OPTS_MAX, opts_policy,
                           NL_VALIDATE_STRICT, extack);
  if (err) return err;
  int total = 0, kind = 0, rem;
  struct nlattr *nla;
  nla_for_each_attr(nla, (struct nlattr *)nla_data(attr), nla_len(attr), rem) {
    int type = nla_type(nla);
    // GENEVE options may repeat; VXLAN and ERSPAN stand alone.
    if (kind && !(kind == OPTS_GENEVE && type == OPTS_GENEVE)) return -EINVAL;
    if (!(nla->type & NLA_F_NESTED)) {
      nl_set_err_msg_attr(extack, nla, "NLA_F_NESTED is missing");
      return -EINVAL;
    }
    switch (type) {
    case OPTS_GENEVE: err = geneve_opt(nla, info, total, extack); break;
    case OPTS_VXLAN: err = vxlan_opt(nla, info, extack); break;
    case OPTS_ERSPAN: err = erspan_opt(nla, info, extack); break;
    default: return -EINVAL;
    }
    if (err < 0) return err;
    total += err;
    if (total > OPTS_LEN_MAX) return -EINVAL;
    kind = type;
  }
  return total;
}

struct tunnel_metadata *state_info(struct tunnel_state *lws) { return (struct tunnel_metadata *)lwt_tunnel_data(lws); }

int build_state(struct nlattr *attr, bool v6, struct tunnel_state **ts, struct netlink_extended_ack *extack) {
  struct nlattr *tb[LWTUNNEL_IP_MAX + 1];
  int err = nla_parse_nested_deprecated(tb, LWTUNNEL_IP_MAX, attr, v6 ? ip6_policy : ip_policy, extack);
  if (err < 0) return err;
  int opt_len = parse_opts(tb[LWTUNNEL_IP_OPTS], nullptr, extack);
  if (opt_len < 0) return opt_len;
  struct tunnel_state *lws = lwtunnel_state_alloc((int)sizeof(struct tunnel_metadata) + opt_len);
  if (!lws) return -ENOMEM;
  lws->type = v6 ? LWTUNNEL_ENCAP_IP6 : LWTUNNEL_ENCAP_IP;
  struct tunnel_metadata *info = state_info(lws);
  err = parse_opts(tb[LWTUNNEL_IP_OPTS], info, extack);
  if (err < 0) {
    kfree(lws);
    return err;
  }
  if (!v6) {
    err = dst_cache_init(&info->dst_cache, GFP_KERNEL);
    if (err) {
      kfree(lws);
      return err;
    }
  }
  if (tb[LWTUNNEL_IP_ID]) memcpy(&info->key.tun_id, nla_data(tb[LWTUNNEL_IP_ID]), 8);
  if (v6) {
    if (tb[LWTUNNEL_IP_DST]) memcpy(&info->key.u.ipv6.dst, nla_data(tb[LWTUNNEL_IP_DST]), 16);
    if (tb[LWTUNNEL_IP_SRC]) memcpy(&info->key.u.ipv6.src, nla_data(tb[LWTUNNEL_IP_SRC]), 16);
  } else {
    if (tb[LWTUNNEL_IP_DST]) memcpy(&info->key.u.ipv4.dst, nla_data(tb[LWTUNNEL_IP_DST]), 4);
    if (tb[LWTUNNEL_IP_SRC]) memcpy(&info->key.u.ipv4.src, nla_data(tb[LWTUNNEL_IP_SRC]), 4);
  }
  if (tb[LWTUNNEL_IP_TTL]) info->key.ttl = nla_get_u8(tb[LWTUNNEL_IP_TTL]);
  if (tb[LWTUNNEL_IP_TOS]) info->key.tos = nla_get_u8(tb[LWTUNNEL_IP_TOS]);
  if (tb[LWTUNNEL_IP_FLAGS]) {
    __be16 flags;
    memcpy(&flags, nla_data(tb[LWTUNNEL_IP_FLAGS]), 2);
    info->key.tun_flags |= flags & ~tunnel_flag(TUNNEL_OPTIONS_PRESENT);
  }
  info->mode = v6 ? IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6 : IP_TUNNEL_INFO_TX;
  info->options_len = (u8)opt_len;
  *ts = lws;
  return 0;
}

int ip_build(struct net_namespace *, struct nlattr *attr, unsigned int, const void *, struct tunnel_state **ts,
             struct netlink_extended_ack *extack) {
  return build_state(attr, false, ts, extack);
}
int ip6_build(struct net_namespace *, struct nlattr *attr, unsigned int, const void *, struct tunnel_state **ts,
              struct netlink_extended_ack *extack) {
  return build_state(attr, true, ts, extack);
}

void ip_destroy(struct tunnel_state *lws) { dst_cache_destroy(&state_info(lws)->dst_cache); }

int fill_opts(struct skbuff *skb, const struct tunnel_metadata *info) {
  u16 flags = __builtin_bswap16(info->key.tun_flags);
  if (!(flags & TUNNEL_OPTIONS_PRESENT)) return 0;
  // The option nests carry the nested flag a request must have, so a dump reads back as a request.
  struct nlattr *opts = nla_nest_start(skb, LWTUNNEL_IP_OPTS);
  if (!opts) return -ENOMEM;
  const u8 *o = (const u8 *)ip_tunnel_info_opts(info);
  int err = 0;
  if (flags & TUNNEL_GENEVE_OPT) {
    // One nest holds every option's class, type and data in turn, as iproute2 reads it.
    struct nlattr *n = nla_nest_start(skb, OPTS_GENEVE);
    err = !n;
    for (int at = 0; !err && at + 4 <= info->options_len;) {
      int data_len = (o[at + 3] & 0x1f) * 4;
      u16 cls;
      memcpy(&cls, o + at, 2);
      err = nla_put_u16(skb, GENEVE_CLASS, __builtin_bswap16(cls)) || nla_put_u8(skb, GENEVE_TYPE, o[at + 2]) ||
            nla_put(skb, GENEVE_DATA, data_len, o + at + 4);
      at += 4 + data_len;
    }
    if (!err) nla_nest_end(skb, n);
  } else if (flags & TUNNEL_VXLAN_OPT) {
    u32 gbp;
    memcpy(&gbp, o, 4);
    struct nlattr *n = nla_nest_start(skb, OPTS_VXLAN);
    err = !n || nla_put_u32(skb, VXLAN_GBP, gbp);
    if (!err) nla_nest_end(skb, n);
  } else {
    int version;
    memcpy(&version, o, 4);
    struct nlattr *n = nla_nest_start(skb, OPTS_ERSPAN);
    err = !n || nla_put_u8(skb, ERSPAN_VER, (u8)version);
    if (!err && version == 1) {
      u32 index;
      memcpy(&index, o + 4, 4);
      err = nla_put_u32(skb, ERSPAN_INDEX, index);
    } else if (!err) {
      err = nla_put_u8(skb, ERSPAN_DIR, (o[11] >> 3) & 1) ||
            nla_put_u8(skb, ERSPAN_HWID, (u8)((o[10] & 3) << 4 | o[11] >> 4));
    }
    if (!err) nla_nest_end(skb, n);
  }
  if (err) {
    nla_nest_cancel(skb, opts);
    return -ENOMEM;
  }
  nla_nest_end(skb, opts);
  return 0;
}

int fill_state(struct skbuff *skb, struct tunnel_state *lws, bool v6) {
  const struct tunnel_metadata *info = state_info(lws);
  const struct ip_tunnel_key &k = info->key;
  u64 id;
  memcpy(&id, &k.tun_id, 8);
  bool err = nla_put_u64_64bit(skb, LWTUNNEL_IP_ID, id, LWTUNNEL_IP_PAD);
  if (v6)
    err = err || nla_put(skb, LWTUNNEL_IP_DST, 16, &k.u.ipv6.dst) || nla_put(skb, LWTUNNEL_IP_SRC, 16, &k.u.ipv6.src);
  else
    err = err || nla_put(skb, LWTUNNEL_IP_DST, 4, &k.u.ipv4.dst) || nla_put(skb, LWTUNNEL_IP_SRC, 4, &k.u.ipv4.src);
  err = err || nla_put_u8(skb, LWTUNNEL_IP_TOS, k.tos) || nla_put_u8(skb, LWTUNNEL_IP_TTL, k.ttl) ||
        nla_put(skb, LWTUNNEL_IP_FLAGS, 2, &k.tun_flags) || fill_opts(skb, info);
  return err ? -ENOMEM : 0;
}

int ip_fill(struct skbuff *skb, struct tunnel_state *lws) { return fill_state(skb, lws, false); }
int ip6_fill(struct skbuff *skb, struct tunnel_state *lws) { return fill_state(skb, lws, true); }

int opts_size(const struct tunnel_metadata *info) {
  u16 flags = __builtin_bswap16(info->key.tun_flags);
  if (!(flags & TUNNEL_OPTIONS_PRESENT)) return 0;
  int size = nla_total_size(0);  // attribute 8
  const u8 *o = (const u8 *)ip_tunnel_info_opts(info);
  if (flags & TUNNEL_GENEVE_OPT) {
    size += nla_total_size(0);  // the one nest of all options
    for (int at = 0; at + 4 <= info->options_len;) {
      int data_len = (o[at + 3] & 0x1f) * 4;
      size += nla_total_size(2) + nla_total_size(1) + nla_total_size(data_len);
      at += 4 + data_len;
    }
  } else if (flags & TUNNEL_VXLAN_OPT) {
    size += nla_total_size(0) + nla_total_size(4);
  } else {
    int version;
    memcpy(&version, o, 4);
    size += nla_total_size(0) + nla_total_size(1) + (version == 1 ? nla_total_size(4) : 2 * nla_total_size(1));
  }
  return size;
}

int ip_size(struct tunnel_state *lws) {
  return nla_total_size(8) + 2 * nla_total_size(4) + 3 * nla_total_size(1) + opts_size(state_info(lws));
}
int ip6_size(struct tunnel_state *lws) {
  return nla_total_size(8) + 2 * nla_total_size(16) + 3 * nla_total_size(1) + opts_size(state_info(lws));
}

int tun_cmp(struct tunnel_state *a, struct tunnel_state *b) {
  const struct tunnel_metadata *x = state_info(a), *y = state_info(b);
  return memcmp(&x->key, &y->key, sizeof(x->key)) || x->options_len != y->options_len ||
         memcmp(ip_tunnel_info_opts(x), ip_tunnel_info_opts(y), x->options_len);
}

const struct tunnel_encap_ops ip_tun_lwt_ops = {
    ip_build, ip_destroy, nullptr, nullptr, ip_fill, ip_size, tun_cmp, nullptr, nullptr,
};
const struct tunnel_encap_ops ip6_tun_lwt_ops = {
    ip6_build, nullptr, nullptr, nullptr, ip6_fill, ip6_size, tun_cmp, nullptr, nullptr,
};

} // namespace

// The last step of the IPv4 family's start-up.
void __init ip_tunnel_core_init(void) {
  lwtunnel_encap_add_ops(&ip_tun_lwt_ops, LWTUNNEL_ENCAP_IP);
  lwtunnel_encap_add_ops(&ip6_tun_lwt_ops, LWTUNNEL_ENCAP_IP6);
}

struct tunnel_metadata *lwt_tun_info(struct tunnel_state *lws) {
  if (!lws || (lws->type != LWTUNNEL_ENCAP_IP && lws->type != LWTUNNEL_ENCAP_IP6)) return nullptr;
  return state_info(lws);
}

