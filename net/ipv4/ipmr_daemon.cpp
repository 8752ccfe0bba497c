// The routing daemon's side of IPv4 multicast forwarding: the socket
// options and counter ioctls of the raw IGMP socket, the upcall messages
// queued on it (each mirrored as a netlink cache report), the route
// messages of cache entries, the rtnetlink handlers of family 128, and the
// /proc/net files "ip_mr_vif" and "ip_mr_cache".
#include "net/mroute.h"
#include "route_internal.h"
#include "net/inet_sock.h"
#include "net/ip_fib.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/raw.h"
#include "net/rtnetlink.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

void notify_netconf(struct net_namespace *net, int event, int type, int ifindex,
                    const struct ipv4_device_settings *devconf);

namespace {

constexpr u8 IPPROTO_IGMP_NUM = 2;
constexpr int RTM_NEWROUTE_MSG = 24, RTM_DELROUTE_MSG = 25, RTM_GETROUTE_MSG = 26, RTM_NEWCACHEREPORT = 96;
constexpr int RTM_NEWNETCONF_MSG = 80, NETCONFA_MC_FORWARDING_ATTR = 4, NETCONFA_IFINDEX_ALL = -1;
constexpr unsigned int RTNLGRP_IPV4_MROUTE = 6;
enum : int { RTA_DST = 1, RTA_SRC = 2, RTA_IIF = 3, RTA_PREFSRC = 7, RTA_MULTIPATH = 9, RTA_TABLE = 15 };
enum : int { IPMRA_CREPORT_MSGTYPE = 1, IPMRA_CREPORT_VIF_ID, IPMRA_CREPORT_SRC_ADDR, IPMRA_CREPORT_DST_ADDR,
             IPMRA_CREPORT_PKT, IPMRA_CREPORT_TABLE };
constexpr u8 RTPROT_STATIC_NUM = 4, RTPROT_MROUTED_NUM = 17, RTN_MULTICAST_NUM = 5;

u32 socket_table_id(const struct sock *sk) {
  u32 id = raw_sk(sk)->mr_table_id;
  return id ? id : RT_TABLE_MR_DEFAULT;
}

// The all-devices mc_forwarding setting moves with the daemon sockets.
void all_mc_forwarding(struct net_namespace *net, int delta) {
  struct ipv4_device_settings *all = devconf_all(net);
  all->data[DEVCONF_MC_FORWARDING - 1] += delta;
  notify_netconf(net, RTM_NEWNETCONF_MSG, NETCONFA_MC_FORWARDING_ATTR, NETCONFA_IFINDEX_ALL, all);
}

int read_value(struct sockopt_value optval, void *dst, unsigned int len) {
  if (optval.is_kernel) {
    memcpy(dst, optval.kernel, len);
    return 0;
  }
  return _copy_from_user(dst, optval.user, len) ? -EFAULT : 0;
}

bool daemon_or_admin(struct sock *sk, struct mr_table *mrt) {
  return sk == mrt->daemon_sk || ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN);
}

// ---- the cache report --------------------------------------------------------------------------------------

void cache_report(struct mr_table *mrt, const struct skbuff *msg) {
  struct net_namespace *net = mrt->net;
  unsigned int payload = msg->len - sizeof(struct igmpmsg);
  size_t size = nlmsg_align(1) + nla_total_size(1) + nla_total_size(4) * 4 + nla_total_size((int)payload);
  struct skbuff *skb = nlmsg_new(size, GFP_ATOMIC);
  int err = -ENOBUFS;
  if (skb) {
    auto *im = (const struct igmpmsg *)msg->data;
    struct nlmsg_header *nlh = nlmsg_put(skb, 0, 0, RTM_NEWCACHEREPORT, 1, 0);
    if (nlh) {
      *(u8 *)nlmsg_data(nlh) = RTNL_FAMILY_IPMR;
      if (!nla_put_u8(skb, IPMRA_CREPORT_MSGTYPE, im->im_msgtype) &&
          !nla_put_u32(skb, IPMRA_CREPORT_VIF_ID, (u32)(im->im_vif | (im->im_vif_hi << 8))) &&
          !nla_put(skb, IPMRA_CREPORT_SRC_ADDR, 4, &im->im_src) &&
          !nla_put(skb, IPMRA_CREPORT_DST_ADDR, 4, &im->im_dst) &&
          !nla_put_u32(skb, IPMRA_CREPORT_TABLE, mrt->table_id)) {
        struct nlattr *a = nla_reserve(skb, IPMRA_CREPORT_PKT, (int)payload);
        if (a && !skb_copy_bits(msg, sizeof(struct igmpmsg), nla_data(a), (int)payload)) {
          nlmsg_end(skb, nlh);
          rtnl_notify(skb, net, 0, RTNLGRP_IPV4_MROUTE_R, nullptr, GFP_ATOMIC);
          return;
        }
      }
    }
    kfree_skb(skb);
  }
  rtnl_set_sk_err(net, RTNLGRP_IPV4_MROUTE_R, err);
}

// ---- /proc -----------------------------------------------------------------------------------------------------

void *vif_seq_start(struct seq_file *seq, loff_t *pos) {
  auto *iter = (struct mr_vif_iter *)seq->private_data;
  struct net_namespace *net = seq_file_net(seq);
  rcu_read_lock();
  iter->mrt = ipmr_get_table(net, RT_TABLE_MR_DEFAULT);
  if (!iter->mrt) return ERR_PTR(-ENOENT);
  return *pos ? mr_vif_seq_idx(net, iter, *pos - 1) : SEQ_START_TOKEN;
}
void vif_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }
int vif_seq_show(struct seq_file *seq, void *v) {
  auto *iter = (struct mr_vif_iter *)seq->private_data;
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n");
    return 0;
  }
  auto *vif = (const struct vif_device *)v;
  const struct net_device *dev = READ_ONCE(vif->device);
  seq_printf(seq, "%2td %-10s %8ld %7ld  %8ld %7ld %05X %08X %08X\n", vif - iter->mrt->vifs,
             dev ? dev->name : "none", (long)vif->in_bytes, (long)vif->in_pkts, (long)vif->out_bytes,
             (long)vif->out_pkts, vif->vif_flags, vif->local_addr, vif->remote_addr);
  return 0;
}
const struct seq_ops vif_seq_ops = {vif_seq_start, vif_seq_stop, mr_vif_seq_next, vif_seq_show};

void *mfc_seq_start(struct seq_file *seq, loff_t *pos) {
  auto *it = (struct mr_mfc_iter *)seq->private_data;
  struct net_namespace *net = seq_file_net(seq);
  rcu_read_lock();
  it->cache = nullptr;
  it->mrt = ipmr_get_table(net, RT_TABLE_MR_DEFAULT);
  if (!it->mrt) return ERR_PTR(-ENOENT);
  it->lock = &ipmr_unres_lock;
  return *pos ? mr_mfc_seq_idx(net, it, *pos - 1) : SEQ_START_TOKEN;
}
int mfc_seq_show(struct seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n");
    return 0;
  }
  auto *it = (struct mr_mfc_iter *)seq->private_data;
  struct mr_table *mrt = it->mrt;
  auto *c = (struct mfc_entry *)v;
  seq_printf(seq, "%08X %08X %-3hd", c->group, c->origin, (short)c->common.in_vif);
  if (it->cache != &mrt->unresolved_queue) {
    seq_printf(seq, " %8lu %8lu %8lu", c->common.mfc_un.res.fwd_pkts, c->common.mfc_un.res.fwd_bytes,
               c->common.mfc_un.res.wrong_vif_count);
    for (int n = c->common.mfc_un.res.first_vif; n < c->common.mfc_un.res.end_vif; n++)
      if (vif_in_use(mrt, n) && c->common.mfc_un.res.thresholds[n] < MR_TTL_NONE)
        seq_printf(seq, " %2d:%-3d", n, c->common.mfc_un.res.thresholds[n]);
  } else {
    seq_printf(seq, " %8lu %8lu %8lu", 0ul, 0ul, 0ul);
  }
  seq_puts(seq, "\n");
  return 0;
}
const struct seq_ops mfc_seq_ops = {mfc_seq_start, mr_mfc_seq_stop, mr_mfc_seq_next, mfc_seq_show};

// ---- rtnetlink -----------------------------------------------------------------------------------------------

const struct nla_policy route_policy[31] = {
    {}, {NLA_U32, 0, 0}, {NLA_U32, 0, 0}, {NLA_U32, 0, 0}, {NLA_U32, 0, 0}, {NLA_U32, 0, 0}, {NLA_U32, 0, 0},
    {NLA_U32, 0, 0}, {NLA_NESTED, 0, 0}, {NLA_BINARY, 0, 0}, {}, {NLA_U32, 0, 0}, {}, {}, {},
    {NLA_U32, 0, 0}, {NLA_U32, 0, 0},
};

int ipmr_route_get(struct skbuff *in_skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(in_skb->sk);
  if ((int)nlh->len < (int)(NLMSG_HDRLEN + sizeof(struct route_msg_header))) {
    nl_set_err_msg(extack, "ipv4: Invalid header for multicast route get request");
    return -EINVAL;
  }
  struct nlattr *tb[31] = {};
  auto *rtm = (struct route_msg_header *)nlmsg_data(nlh);
  int err;
  bool strict = netlink_strict_get_check(in_skb);
  if (!strict) {
    err = nlmsg_parse_deprecated(nlh, sizeof(*rtm), tb, 30, route_policy, extack);
    if (err) return err;
  } else {
    if ((rtm->src_len && rtm->src_len != 32) || (rtm->dst_len && rtm->dst_len != 32) || rtm->tos || rtm->table ||
        rtm->protocol || rtm->scope || rtm->type || rtm->flags) {
      nl_set_err_msg(extack, "ipv4: Invalid values in header for multicast route get request");
      return -EINVAL;
    }
    err = nlmsg_parse(nlh, sizeof(*rtm), tb, 30, route_policy, extack);
    if (err) return err;
    if ((tb[RTA_SRC] && !rtm->src_len) || (tb[RTA_DST] && !rtm->dst_len)) {
      nl_set_err_msg(extack, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4");
      return -EINVAL;
    }
    for (int i = 0; i <= 30; i++) {
      if (!tb[i] || i == RTA_SRC || i == RTA_DST || i == RTA_TABLE) continue;
      nl_set_err_msg(extack, "ipv4: Unsupported attribute in multicast route get request");
      return -EINVAL;
    }
  }
  __be32 src = tb[RTA_SRC] ? nla_get_u32(tb[RTA_SRC]) : 0;
  __be32 grp = tb[RTA_DST] ? nla_get_u32(tb[RTA_DST]) : 0;
  u32 id = tb[RTA_TABLE] ? nla_get_u32(tb[RTA_TABLE]) : 0;
  struct mr_table *mrt = ipmr_get_table(net, id ? id : RT_TABLE_MR_DEFAULT);
  if (!mrt) return -ENOENT;
  struct mfc_entry *c = ipmr_cache_find(mrt, src, grp);
  if (!c) return -ENOENT;
  struct skbuff *skb = nlmsg_new(104 + 8 * (size_t)mrt->vif_limit, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  err = ipmr_fill_route_message(mrt, skb, netlink_cb_of(in_skb)->port, nlh->seq, &c->common, RTM_NEWROUTE_MSG, 0);
  if (err < 0) {
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, net, netlink_cb_of(in_skb)->port);
}

const struct mr_route_family ipmr_route_family = {
    .rtm_family = RTNL_FAMILY_IPMR,
    .addr_len = 4,
    .origin_off = __builtin_offsetof(struct mfc_entry, origin),
    .group_off = __builtin_offsetof(struct mfc_entry, group),
    .unresolved_size = 52,
    .resolved_size = 104,
    .rtnl_group = RTNLGRP_IPV4_MROUTE,
    .get_table = ipmr_get_table,
    .iter = ipmr_table_next,
    .fill = ipmr_fill_route_message,
    .unres_lock = &ipmr_unres_lock,
    .no_table_msg = "ipv4: MR table does not exist",
};

int ipmr_route_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  return mr_route_dump(&ipmr_route_family, skb, cb);
}

struct next_hop_record {
  u16 len;
  u8 flags;
  u8 hops;
  int ifindex;
};
static_assert(sizeof(next_hop_record) == 8, "wire format");

int ipmr_route_change(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  struct nlattr *tb[31] = {};
  int err = nlmsg_parse_deprecated(nlh, sizeof(struct route_msg_header), tb, 30, route_policy, extack);
  if (err < 0) return err;
  auto *rtm = (const struct route_msg_header *)nlmsg_data(nlh);
  if (rtm->family != RTNL_FAMILY_IPMR || rtm->dst_len != 32 || rtm->type != RTN_MULTICAST_NUM || rtm->scope ||
      (rtm->protocol != RTPROT_STATIC_NUM && rtm->protocol != RTPROT_MROUTED_NUM))
    return -EINVAL;
  struct mfcctl mfc = {};
  bool parent_match = false;
  u32 id = RT_TABLE_MR_DEFAULT;
  struct net_device *iif = nullptr;
  if (tb[RTA_SRC]) mfc.mfcc_origin = nla_get_u32(tb[RTA_SRC]);
  if (tb[RTA_DST]) mfc.mfcc_mcastgrp = nla_get_u32(tb[RTA_DST]);
  if (tb[RTA_IIF]) {
    iif = __dev_get_by_index(net, (int)nla_get_u32(tb[RTA_IIF]));
    if (!iif) return -ENODEV;
  }
  if (tb[RTA_MULTIPATH]) {
    const u8 *p = (const u8 *)nla_data(tb[RTA_MULTIPATH]);
    int remaining = nla_len(tb[RTA_MULTIPATH]);
    int vifi = 0;
    while (remaining > 0 && vifi < MAXVIFS) {
      if (remaining < (int)sizeof(next_hop_record)) return -EINVAL;
      struct next_hop_record nh;
      memcpy(&nh, p, sizeof(nh));
      if (nh.len < sizeof(next_hop_record) || nh.len > remaining) return -EINVAL;
      mfc.mfcc_ttls[vifi++] = nh.hops;
      int step = (int)((nh.len + 3u) & ~3u);
      p += step;
      remaining -= step;
    }
    if (remaining > 0) return -EINVAL;
  }
  if (tb[RTA_PREFSRC]) parent_match = true;
  if (tb[RTA_TABLE]) id = nla_get_u32(tb[RTA_TABLE]);
  struct mr_table *mrt = ipmr_get_table(net, id);
  if (!mrt) return -ENOENT;
  int vif = iif ? ipmr_find_vif(mrt, iif) : -1;
  mfc.mfcc_parent = (u16)vif;
  bool by_daemon = rtm->protocol == RTPROT_MROUTED_NUM;
  int parent = parent_match ? vif : -1;
  if (nlh->type == RTM_NEWROUTE_MSG) return ipmr_cache_add(net, mrt, &mfc, by_daemon, parent);
  return ipmr_cache_delete(mrt, &mfc, parent);
}

// ---- link messages ----------------------------------------------------------------------------------------

enum : int { IPMRA_TABLE_ID = 1, IPMRA_TABLE_CACHE_RES_QUEUE_LEN, IPMRA_TABLE_MROUTE_REG_VIF_NUM,
             IPMRA_TABLE_MROUTE_DO_ASSERT, IPMRA_TABLE_MROUTE_DO_PIM, IPMRA_TABLE_VIFS,
             IPMRA_TABLE_MROUTE_DO_WRVIFWHOLE };
enum : int { IPMRA_VIF = 1 };
enum : int { IPMRA_VIFA_IFINDEX = 1, IPMRA_VIFA_VIF_ID, IPMRA_VIFA_FLAGS, IPMRA_VIFA_BYTES_IN, IPMRA_VIFA_BYTES_OUT,
             IPMRA_VIFA_PACKETS_IN, IPMRA_VIFA_PACKETS_OUT, IPMRA_VIFA_LOCAL_ADDR, IPMRA_VIFA_REMOTE_ADDR,
             IPMRA_VIFA_PAD };
constexpr int IFLA_AF_SPEC_ATTR = 26, RTM_NEWLINK_MSG = 16;
constexpr u16 NLM_F_MULTI_FLAG = 0x2;

bool fill_vif(struct skbuff *skb, int vifi, const struct vif_device *v) {
  struct nlattr *nest = nla_nest_start_noflag(skb, IPMRA_VIF);
  if (!nest) return false;
  if (nla_put_u32(skb, IPMRA_VIFA_IFINDEX, (u32)v->device->ifindex) || nla_put_u32(skb, IPMRA_VIFA_VIF_ID, (u32)vifi) ||
      nla_put_u16(skb, IPMRA_VIFA_FLAGS, v->vif_flags) ||
      nla_put_u64_64bit(skb, IPMRA_VIFA_BYTES_IN, v->in_bytes, IPMRA_VIFA_PAD) ||
      nla_put_u64_64bit(skb, IPMRA_VIFA_BYTES_OUT, v->out_bytes, IPMRA_VIFA_PAD) ||
      nla_put_u64_64bit(skb, IPMRA_VIFA_PACKETS_IN, v->in_pkts, IPMRA_VIFA_PAD) ||
      nla_put_u64_64bit(skb, IPMRA_VIFA_PACKETS_OUT, v->out_pkts, IPMRA_VIFA_PAD) ||
      nla_put(skb, IPMRA_VIFA_LOCAL_ADDR, 4, &v->local_addr) ||
      nla_put(skb, IPMRA_VIFA_REMOTE_ADDR, 4, &v->remote_addr)) {
    nla_nest_cancel(skb, nest);
    return false;
  }
  nla_nest_end(skb, nest);
  return true;
}

int ipmr_link_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  const struct nlmsg_header *nlh = cb->nlh;
  if (cb->strict_check) {
    if ((int)nlh->len < (int)(NLMSG_HDRLEN + sizeof(struct ifinfo_header))) {
      nl_set_err_msg(cb->extack, "ipv4: Invalid header for ipmr link dump");
      return -EINVAL;
    }
    if (nlmsg_attrlen(nlh, sizeof(struct ifinfo_header))) {
      nl_set_err_msg(cb->extack, "Invalid data after header in ipmr link dump");
      return -EINVAL;
    }
    auto *ifm = (const struct ifinfo_header *)nlmsg_data(nlh);
    if (ifm->pad || ifm->type || ifm->flags || ifm->change || ifm->index) {
      nl_set_err_msg(cb->extack, "Invalid values in header for ipmr link dump request");
      return -EINVAL;
    }
  }
  struct net_namespace *net = sock_net(skb->sk);
  long s_t = cb->args[0], s_v = cb->args[1];
  long t = 0, v = 0;
  for (struct mr_table *mrt = ipmr_table_next(net, nullptr); mrt; mrt = ipmr_table_next(net, mrt), t++) {
    if (t < s_t) continue;
    struct nlmsg_header *out = nlmsg_put(skb, netlink_cb_of(cb->skb)->port, nlh->seq, RTM_NEWLINK_MSG,
                                         sizeof(struct ifinfo_header), NLM_F_MULTI_FLAG);
    if (!out) break;
    auto *hdr = (struct ifinfo_header *)nlmsg_data(out);
    memset(hdr, 0, sizeof(*hdr));
    hdr->family = RTNL_FAMILY_IPMR;
    struct nlattr *af = nla_nest_start_noflag(skb, IFLA_AF_SPEC_ATTR);
    if (!af || nla_put_u32(skb, IPMRA_TABLE_ID, mrt->table_id) ||
        nla_put_u32(skb, IPMRA_TABLE_CACHE_RES_QUEUE_LEN, (u32)atomic_read(&mrt->unresolved_count)) ||
        nla_put_u32(skb, IPMRA_TABLE_MROUTE_REG_VIF_NUM, (u32)mrt->register_vif) ||
        nla_put_u8(skb, IPMRA_TABLE_MROUTE_DO_ASSERT, mrt->assert_on) ||
        nla_put_u8(skb, IPMRA_TABLE_MROUTE_DO_PIM, mrt->pim_on) ||
        nla_put_u8(skb, IPMRA_TABLE_MROUTE_DO_WRVIFWHOLE, mrt->whole_wrong_vif_on)) {
      nlmsg_cancel(skb, out);
      break;
    }
    struct nlattr *vifs = nla_nest_start_noflag(skb, IPMRA_TABLE_VIFS);
    if (!vifs) {
      nla_nest_end(skb, af);
      nlmsg_end(skb, out);
      break;
    }
    bool full = false;
    for (v = s_v; v < mrt->vif_limit; v++) {
      if (!vif_in_use(mrt, (int)v)) continue;
      if (!fill_vif(skb, (int)v, &mrt->vifs[v])) {
        full = true;
        break;
      }
    }
    // A full message is closed where it stopped; the next call goes on from that vif.
    nla_nest_end(skb, vifs);
    nla_nest_end(skb, af);
    nlmsg_end(skb, out);
    if (full) break;
    s_v = 0;
    v = 0;
  }
  cb->args[0] = t;
  cb->args[1] = v;
  return (int)skb->len;
}

} // namespace

// ---- upcalls -----------------------------------------------------------------------------------------------

int ipmr_upcall(struct mr_table *mrt, struct skbuff *pkt, int vifi, u8 type) {
  unsigned int ihl = (ip_hdr(pkt)->ver_ihl & 15u) * 4;
  struct skbuff *skb;
  if (type == IGMPMSG_WHOLEPKT || type == IGMPMSG_WRVIFWHOLE) {
    skb = skb_realloc_headroom(pkt, sizeof(struct ipv4_header));
    if (!skb) return -ENOBUFS;
    // The message starts with a copy of the packet's first 20 header bytes.
    skb_push(skb, sizeof(struct ipv4_header));
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    auto *msg = (struct igmpmsg *)skb->data;
    memcpy(msg, skb->data + sizeof(struct ipv4_header), sizeof(struct ipv4_header));
    msg->im_msgtype = type;
    msg->im_mbz = 0;
    int v = type == IGMPMSG_WRVIFWHOLE ? vifi : mrt->register_vif;
    msg->im_vif = (u8)(v & 0xff);
    msg->im_vif_hi = (u8)((v >> 8) & 0xff);
    auto *iph = (struct ipv4_header *)skb->data;
    iph->ver_ihl = 0x45;
    iph->tot_len = __builtin_bswap16((u16)(__builtin_bswap16(ip_hdr(pkt)->tot_len) + sizeof(struct ipv4_header)));
  } else {
    skb = alloc_skb(128, GFP_ATOMIC);
    if (!skb) return -ENOBUFS;
    skb_reset_network_header(skb);
    u8 *hdr = (u8 *)skb_put(skb, ihl);
    skb_copy_bits(pkt, (int)(skb_network_header(pkt) - pkt->data), hdr, (int)ihl);
    auto *msg = (struct igmpmsg *)hdr;
    msg->im_msgtype = type;
    msg->im_mbz = 0;
    msg->im_vif = (u8)(vifi & 0xff);
    msg->im_vif_hi = (u8)((vifi >> 8) & 0xff);
    u8 *igmp = (u8 *)skb_put(skb, 8);
    memset(igmp, 0, 8);
    igmp[0] = type;
    skb_set_transport_header(skb, (int)ihl);
    auto *iph = (struct ipv4_header *)hdr;
    iph->tot_len = __builtin_bswap16((u16)skb->len);
    struct route_dst *dst = skb_dst(pkt);
    if (dst) {
      dst_hold(dst);
      skb_dst_set(skb, dst);
    }
  }
  skb->protocol = __builtin_bswap16(0x0800);
  struct sock *daemon = READ_ONCE(mrt->daemon_sk);
  if (!daemon) {
    kfree_skb(skb);
    return -EINVAL;
  }
  cache_report(mrt, skb);
  int ret = sock_queue_rcv_skb(daemon, skb);
  if (ret < 0) {
    if (net_ratelimit()) printk("\0014mroute: pending queue full, dropping entries\n");
    kfree_skb(skb);
  }
  return ret < 0 ? ret : 0;
}

// ---- route messages ----------------------------------------------------------------------------------------

int ipmr_fill_route_message(struct mr_table *mrt, struct skbuff *skb, u32 portid, u32 seq, struct mr_mfc *c,
                            int cmd, int flags) {
  return mr_fill_route_msg(&ipmr_route_family, mrt, skb, portid, seq, c, cmd, flags);
}

void ipmr_route_notify(struct mr_table *mrt, struct mr_mfc *c, int cmd) {
  mr_route_notify(&ipmr_route_family, mrt, c, cmd);
}

// ---- the daemon socket -------------------------------------------------------------------------------------

void ipmr_daemon_socket_gone(struct sock *sk) {
  struct net_namespace *net = sock_net(sk);
  rtnl_lock();
  for (struct mr_table *mrt = ipmr_table_next(net, nullptr); mrt; mrt = ipmr_table_next(net, mrt)) {
    if (mrt->daemon_sk != sk) continue;
    all_mc_forwarding(net, -1);
    WRITE_ONCE(mrt->daemon_sk, nullptr);
    ipmr_flush(mrt, MRT_FLUSH_VIFS | MRT_FLUSH_MFC);
  }
  rtnl_unlock();
}

int ipmr_daemon_setsockopt(struct sock *sk, int optname, struct sockopt_value optval, unsigned int optlen) {
  struct net_namespace *net = sock_net(sk);
  if (sk->type != SOCK_RAW || inet_num(sk) != IPPROTO_IGMP_NUM) return -EOPNOTSUPP;
  rtnl_lock();
  int ret = 0;
  struct mr_table *mrt = ipmr_get_table(net, socket_table_id(sk));
  if (!mrt) {
    ret = -ENOENT;
    goto out;
  }
  if (optname != MRT_INIT && !daemon_or_admin(sk, mrt)) {
    ret = -EACCES;
    goto out;
  }
  switch (optname) {
  case MRT_INIT: {
    if (optlen != sizeof(int)) {
      ret = -EINVAL;
      break;
    }
    if (mrt->daemon_sk) {
      ret = -EADDRINUSE;
      break;
    }
    ret = ip_router_alert_control(sk, true, ipmr_daemon_socket_gone);
    if (!ret) {
      WRITE_ONCE(mrt->daemon_sk, sk);
      all_mc_forwarding(net, 1);
    }
    break;
  }
  case MRT_DONE:
    if (sk != mrt->daemon_sk) {
      ret = -EACCES;
      break;
    }
    // The destructor takes the lock itself.
    rtnl_unlock();
    return ip_router_alert_control(sk, false, nullptr);
  case MRT_ADD_VIF:
  case MRT_DEL_VIF: {
    struct vifctl vif;
    if (optlen != sizeof(vif)) {
      ret = -EINVAL;
      break;
    }
    if ((ret = read_value(optval, &vif, sizeof(vif)))) break;
    if (vif.vifc_vifi >= MAXVIFS) {
      ret = -ENFILE;
      break;
    }
    if (optname == MRT_ADD_VIF) ret = ipmr_vif_add(net, mrt, &vif, sk == mrt->daemon_sk);
    else ret = ipmr_vif_delete(mrt, vif.vifc_vifi, false, nullptr);
    break;
  }
  case MRT_ADD_MFC:
  case MRT_DEL_MFC:
  case MRT_ADD_MFC_PROXY:
  case MRT_DEL_MFC_PROXY: {
    struct mfcctl mfc;
    if (optlen != sizeof(mfc)) {
      ret = -EINVAL;
      break;
    }
    if ((ret = read_value(optval, &mfc, sizeof(mfc)))) break;
    int parent = (optname == MRT_ADD_MFC_PROXY || optname == MRT_DEL_MFC_PROXY) ? mfc.mfcc_parent : -1;
    if (optname == MRT_ADD_MFC || optname == MRT_ADD_MFC_PROXY)
      ret = ipmr_cache_add(net, mrt, &mfc, sk == mrt->daemon_sk, parent);
    else
      ret = ipmr_cache_delete(mrt, &mfc, parent);
    break;
  }
  case MRT_VERSION:
    ret = -ENOPROTOOPT;
    break;
  case MRT_ASSERT:
  case MRT_PIM:
  case MRT_FLUSH: {
    int val;
    if (optlen != sizeof(val)) {
      ret = -EINVAL;
      break;
    }
    if ((ret = read_value(optval, &val, sizeof(val)))) break;
    if (optname == MRT_ASSERT) {
      mrt->assert_on = val != 0;
    } else if (optname == MRT_PIM) {
      bool on = val != 0;
      if (on != mrt->pim_on) {
        mrt->pim_on = on;
        mrt->assert_on = on;
        mrt->whole_wrong_vif_on = val == IGMPMSG_WRVIFWHOLE;
      }
    } else {
      ipmr_flush(mrt, val);
    }
    break;
  }
  case MRT_TABLE: {
    u32 id;
    if (optlen != sizeof(id)) {
      ret = -EINVAL;
      break;
    }
    if ((ret = read_value(optval, &id, sizeof(id)))) break;
    if (sk == mrt->daemon_sk) {
      ret = -EBUSY;
      break;
    }
    if (id > MR_TABLE_ID_MAX) {
      ret = -EINVAL;
      break;
    }
    struct mr_table *t = ipmr_table_create(net, id);
    if (IS_ERR(t)) ret = (int)PTR_ERR(t);
    else raw_sk(sk)->mr_table_id = id;
    break;
  }
  default:
    ret = -ENOPROTOOPT;
  }
out:
  rtnl_unlock();
  return ret;
}

int ipmr_daemon_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen) {
  if (sk->type != SOCK_RAW || inet_num(sk) != IPPROTO_IGMP_NUM) return -EOPNOTSUPP;
  struct mr_table *mrt = ipmr_get_table(sock_net(sk), socket_table_id(sk));
  if (!mrt) return -ENOENT;
  int val;
  switch (optname) {
  case MRT_VERSION: val = 0x0305; break;
  case MRT_ASSERT: val = mrt->assert_on; break;
  case MRT_PIM: val = mrt->pim_on; break;
  default: return -ENOPROTOOPT;
  }
  int len;
  if (_copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
  unsigned int ulen = (unsigned int)len < sizeof(int) ? (unsigned int)len : sizeof(int);
  len = (int)ulen;
  if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &val, ulen)) return -EFAULT;
  return 0;
}

int ipmr_daemon_ioctl(struct sock *sk, unsigned long cmd, unsigned long arg) {
  struct mr_table *mrt = ipmr_get_table(sock_net(sk), socket_table_id(sk));
  if (!mrt) return -ENOENT;
  void __user *uarg = (void __user *)arg;
  if (cmd == SIOCGETVIFCNT) {
    struct sioc_vif_req vr;
    if (_copy_from_user(&vr, uarg, sizeof(vr))) return -EFAULT;
    if (vr.vifi >= mrt->vif_limit) return -EINVAL;
    rcu_read_lock();
    const struct vif_device *v = &mrt->vifs[vr.vifi];
    if (!vif_in_use(mrt, vr.vifi)) {
      rcu_read_unlock();
      return -EADDRNOTAVAIL;
    }
    vr.icount = v->in_pkts;
    vr.ocount = v->out_pkts;
    vr.ibytes = v->in_bytes;
    vr.obytes = v->out_bytes;
    rcu_read_unlock();
    return _copy_to_user(uarg, &vr, sizeof(vr)) ? -EFAULT : 0;
  }
  if (cmd == SIOCGETSGCNT) {
    struct sioc_sg_req sr;
    if (_copy_from_user(&sr, uarg, sizeof(sr))) return -EFAULT;
    rcu_read_lock();
    struct mfc_entry *c = ipmr_cache_find(mrt, sr.src, sr.grp);
    if (!c) {
      rcu_read_unlock();
      return -EADDRNOTAVAIL;
    }
    sr.pktcnt = c->common.mfc_un.res.fwd_pkts;
    sr.bytecnt = c->common.mfc_un.res.fwd_bytes;
    sr.wrong_if = c->common.mfc_un.res.wrong_vif_count;
    rcu_read_unlock();
    return _copy_to_user(uarg, &sr, sizeof(sr)) ? -EFAULT : 0;
  }
  return -ENOIOCTLCMD;
}

// ---- set-up --------------------------------------------------------------------------------------------------

int ipmr_proc_setup(struct net_namespace *net) {
  if (!proc_create_net("ip_mr_vif", 0, net->proc_net, &vif_seq_ops, sizeof(struct mr_vif_iter))) return -ENOMEM;
  if (!proc_create_net("ip_mr_cache", 0, net->proc_net, &mfc_seq_ops, sizeof(struct mr_mfc_iter))) {
    remove_proc_entry("ip_mr_vif", net->proc_net);
    return -ENOMEM;
  }
  return 0;
}

void ipmr_proc_teardown(struct net_namespace *net) {
  remove_proc_entry("ip_mr_cache", net->proc_net);
  remove_proc_entry("ip_mr_vif", net->proc_net);
}

void ipmr_netlink_setup(void) {
  rtnl_register_handler(RTNL_FAMILY_IPMR, RTM_GETROUTE_MSG, ipmr_route_get, ipmr_route_dump, 0);
  rtnl_register_handler(RTNL_FAMILY_IPMR, RTM_NEWROUTE_MSG, ipmr_route_change, nullptr, 0);
  rtnl_register_handler(RTNL_FAMILY_IPMR, RTM_DELROUTE_MSG, ipmr_route_change, nullptr, 0);
  rtnl_register_handler(RTNL_FAMILY_IPMR, RTM_GETLINK, nullptr, ipmr_link_dump, 0);
}
