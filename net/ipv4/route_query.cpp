// The administrative side of IPv4 routing: the route get request that
// routes a made-up packet and reports the route, the route report itself,
// the "net/ipv4/route" settings with the per-namespace "flush" entry, and
// the route statistics files.
#include "net/nexthop.h"
#include "net/mroute.h"
#include "net/l3mdev.h"
#include "fib_kernel_routes.h"
#include "inetpeer.h"
#include "net/checksum.h"
#include "net/icmp.h"
#include "net/net_ratelimit.h"
#include "route_internal.h"
#include "af_inet_internal.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/packet_type.h"
#include "net/rtnetlink.h"
#include "nolvo/bottom_half.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/user_namespace.h"

namespace {

enum : int {
  RTA_DST = 1, RTA_SRC = 2, RTA_IIF = 3, RTA_OIF = 4, RTA_GATEWAY = 5, RTA_PREFSRC = 7, RTA_FLOW = 11,
  RTA_CACHEINFO = 12, RTA_TABLE = 15, RTA_MARK = 16, RTA_VIA = 18, RTA_UID = 25, RTA_IP_PROTO = 27, RTA_SPORT = 28,
  RTA_DPORT = 29, RTA_MAX_KNOWN = 30,
};
constexpr u32 RTM_F_NOTIFY = 0x100, RTM_F_CLONED = 0x200, RTM_F_LOOKUP_TABLE = 0x1000, RTM_F_FIB_MATCH = 0x2000;

struct route_header {
  u8 family, dst_len, src_len, tos, table, protocol, scope, type;
  u32 flags;
};
static_assert(sizeof(route_header) == 12, "wire format");


struct route_get_policy_table {
  struct nla_policy p[RTA_MAX_KNOWN + 1];
  constexpr route_get_policy_table() : p{} {
    constexpr int words[] = {RTA_DST, RTA_SRC, RTA_IIF, RTA_OIF, RTA_MARK, RTA_UID, RTA_TABLE};
    for (int i : words) p[i].type = NLA_U32;
    p[RTA_IP_PROTO].type = NLA_U8;
    p[RTA_SPORT].type = NLA_U16;
    p[RTA_DPORT].type = NLA_U16;
  }
};
constexpr route_get_policy_table route_get_policy;

int valid_getroute_request(struct skbuff *skb, const struct nlmsg_header *nlh, struct nlattr **tb,
                           struct netlink_extended_ack *extack) {
  if (nlh->len < nlmsg_msg_size(sizeof(route_header))) {
    nl_set_err_msg(extack, "ipv4: Invalid header for route get request");
    return -EINVAL;
  }
  if (!netlink_strict_get_check(skb))
    return nlmsg_parse_deprecated(nlh, sizeof(route_header), tb, RTA_MAX_KNOWN, route_get_policy.p, extack);
  const auto *rtm = (const route_header *)nlmsg_data(nlh);
  if ((rtm->src_len && rtm->src_len != 32) || (rtm->dst_len && rtm->dst_len != 32) || rtm->table ||
      rtm->protocol || rtm->scope || rtm->type) {
    nl_set_err_msg(extack, "ipv4: Invalid values in header for route get request");
    return -EINVAL;
  }
  if (rtm->flags & ~(RTM_F_NOTIFY | RTM_F_LOOKUP_TABLE | RTM_F_FIB_MATCH)) {
    nl_set_err_msg(extack, "ipv4: Unsupported rtm_flags for route get request");
    return -EINVAL;
  }
  int err = nlmsg_parse_deprecated_strict(nlh, sizeof(route_header), tb, RTA_MAX_KNOWN, route_get_policy.p, extack);
  if (err) return err;
  if ((tb[RTA_SRC] && !rtm->src_len) || (tb[RTA_DST] && !rtm->dst_len)) {
    nl_set_err_msg(extack, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4");
    return -EINVAL;
  }
  for (int i = 0; i <= RTA_MAX_KNOWN; i++) {
    if (!tb[i]) continue;
    switch (i) {
    case RTA_IIF: case RTA_OIF: case RTA_SRC: case RTA_DST: case RTA_IP_PROTO: case RTA_SPORT: case RTA_DPORT:
    case RTA_MARK: case RTA_UID: break;
    default:
      nl_set_err_msg(extack, "ipv4: Unsupported attribute in route get request");
      return -EINVAL;
    }
  }
  return 0;
}

// A made-up packet of the protocol with the given addresses and ports.
struct skbuff *route_get_packet(__be32 src, __be32 dst, u8 proto, __be16 sport, __be16 dport) {
  struct skbuff *skb = alloc_skb(3840, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 128);
  skb->protocol = eth_proto(ETH_P_IP);
  skb_reset_mac_header(skb);
  skb_reset_network_header(skb);
  auto *iph = (struct ipv4_header *)skb_put_zero(skb, sizeof(struct ipv4_header));
  iph->ver_ihl = 0x45;
  iph->protocol = proto;
  iph->saddr = src;
  iph->daddr = dst;
  skb_set_transport_header(skb, (int)skb->len);
  if (proto == 17) {
    u8 *udp = skb_put_zero(skb, 8);
    memcpy(udp, &sport, 2);
    memcpy(udp + 2, &dport, 2);
    udp[5] = 8;
  } else if (proto == 6) {
    u8 *tcp = skb_put_zero(skb, 20);
    memcpy(tcp, &sport, 2);
    memcpy(tcp + 2, &dport, 2);
    tcp[12] = 5 << 4;
    tcp[13] = 0x04;  // RST
    // The pseudo header's sum, as a segment awaiting its checksum carries it.
    __sum16 check = (__sum16)~csum_tcpudp_magic(src, dst, 20, 6, 0);
    memcpy(tcp + 16, &check, 2);
  } else if (proto == 1) {
    u8 *icmp = skb_put_zero(skb, 8);
    icmp[0] = 8;  // echo request
  }
  return skb;
}

// The matching route of a lookup result, for a report of the table entry itself.
const struct fib_alias *result_alias(const struct fib_lookup_result *res) {
  if (!res->alias_list) return nullptr;
  struct fib_alias *fa;
  hlist_for_each_entry(fa, res->alias_list, link) {
    if (fa->info == res->info && fa->slen == 32 - res->prefix_len && fa->type == res->type) return fa;
  }
  return nullptr;
}

} // namespace

int ip_route_fill_info(struct net_namespace *net, __be32 dst, __be32 src, struct ipv4_route *rt, u32 table_id,
                       const struct ipv4_flow_key *fl, struct skbuff *skb, u32 portid, u32 seq, unsigned int flags) {
  struct nlmsg_header *nlh = nlmsg_put(skb, portid, seq, 24, sizeof(route_header), (int)(flags & 0xffff));
  if (!nlh) return -EMSGSIZE;
  auto *r = (route_header *)nlmsg_data(nlh);
  r->family = 2;
  r->dst_len = 32;
  r->src_len = src ? 32 : 0;
  r->tos = fl ? fl->tos : 0;
  r->table = table_id < 256 ? (u8)table_id : 252;
  r->protocol = 0;
  r->scope = 0;
  r->type = (u8)rt->route_type;
  r->flags = (rt->route_flags & ~0xffffu) | RTM_F_CLONED;
  if (rt->route_flags & RTCF_NOTIFY) r->flags |= RTM_F_NOTIFY;
  if (flags & 0x01000000u) r->flags |= 0x01000000u;  // the packet was marked for a redirect
  if (nla_put_u32(skb, RTA_TABLE, table_id) || nla_put(skb, RTA_DST, 4, &dst)) goto nla_put_failure;
  if (src && nla_put(skb, RTA_SRC, 4, &src)) goto nla_put_failure;
  if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex)) goto nla_put_failure;
  if (rt->dst.tclassid && nla_put_u32(skb, RTA_FLOW, rt->dst.tclassid)) goto nla_put_failure;
  if (fl && !rt->is_input && fl->source != src && nla_put(skb, RTA_PREFSRC, 4, &fl->source)) goto nla_put_failure;
  if (rt->uses_gateway && rt->gateway_family == 2 && nla_put(skb, RTA_GATEWAY, 4, &rt->gateway))
    goto nla_put_failure;
  if (rt->uses_gateway && rt->gateway_family == 10) {
    struct {
      u16 family;
      u8 addr[16];
    } __attribute__((packed)) via = {10, {}};
    __builtin_memcpy(via.addr, &rt->gateway6, 16);
    if (nla_put(skb, RTA_VIA, sizeof(via), &via)) goto nla_put_failure;
  }
  {
    long expires = 0;
    if (rt->dst.expires && time_after(rt->dst.expires, jiffies)) expires = (long)(rt->dst.expires - jiffies);
    // A learned path MTU that has not expired shows as the MTU metric (locked when it is).
    u32 metrics[17];
    memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
    if (rt->path_mtu && expires) {
      metrics[1] = rt->path_mtu;
      if (rt->mtu_locked) metrics[0] |= 1u << 2;
    }
    if (rtnetlink_put_metrics(skb, metrics) < 0) goto nla_put_failure;
    if (fl) {
      if (fl->mark && nla_put_u32(skb, RTA_MARK, fl->mark)) goto nla_put_failure;
      if (fl->uid != INVALID_UID && nla_put_u32(skb, RTA_UID, from_kuid_munged(current_user_ns(), fl->uid)))
        goto nla_put_failure;
      if (rt->is_input && ipv4_is_multicast(dst) && !ipv4_is_local_multicast(dst) &&
          ipv4_setting(devconf_all(net), DEVCONF_MC_FORWARDING)) {
        // The multicast routing cache answers for a forwarded group; the reply may wait for the daemon.
        skb->dev = dev_get_by_index_rcu(net, fl->in_ifindex);
        int err = ipmr_fill_route_for_get(net, skb, src, dst, (struct route_msg_header *)r, portid);
        if (err <= 0) {
          nlmsg_cancel(skb, nlh);
          return err < 0 ? err : 1;
        }
      } else if (rt->is_input && nla_put_u32(skb, RTA_IIF, (u32)fl->in_ifindex)) {
        goto nla_put_failure;
      }
    }
    if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, (u32)rt->dst.error)) goto nla_put_failure;
  }
  nlmsg_end(skb, nlh);
  return 0;
nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

int inet_route_get_request(struct skbuff *in_skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(in_skb->sk);
  struct nlattr *tb[RTA_MAX_KNOWN + 1];
  int err = valid_getroute_request(in_skb, nlh, tb, extack);
  if (err < 0) return err;
  const auto *rtm = (const route_header *)nlmsg_data(nlh);
  __be32 src = tb[RTA_SRC] ? nla_get_u32(tb[RTA_SRC]) : 0;
  __be32 dst = tb[RTA_DST] ? nla_get_u32(tb[RTA_DST]) : 0;
  int iif = tb[RTA_IIF] ? (int)nla_get_u32(tb[RTA_IIF]) : 0;
  u32 mark = tb[RTA_MARK] ? nla_get_u32(tb[RTA_MARK]) : 0;
  u32 uid = tb[RTA_UID] ? nla_get_u32(tb[RTA_UID]) : (iif ? INVALID_UID : current_cred()->uid);
  u8 ip_proto = 17;
  if (tb[RTA_IP_PROTO]) {
    err = rtm_getroute_parse_ip_proto(tb[RTA_IP_PROTO], &ip_proto, 2, extack);
    if (err) return err;
  }
  __be16 sport = tb[RTA_SPORT] ? nla_get_u16(tb[RTA_SPORT]) : 0;
  __be16 dport = tb[RTA_DPORT] ? nla_get_u16(tb[RTA_DPORT]) : 0;
  struct skbuff *skb = route_get_packet(src, dst, ip_proto, sport, dport);
  if (!skb) return -ENOBUFS;
  struct ipv4_flow_key fl = {};
  fl.destination = dst;
  fl.source = src;
  fl.tos = rtm->tos & IPTOS_RT_MASK;
  fl.out_ifindex = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
  fl.mark = mark;
  fl.uid = uid;
  fl.source_port = sport;
  fl.dest_port = dport;
  fl.protocol = ip_proto;
  struct fib_lookup_result res = {};
  struct ipv4_route *rt = nullptr;
  struct skbuff *reply = nullptr;
  u32 table_id;
  rcu_read_lock();
  if (iif) {
    struct net_device *dev = dev_get_by_index_rcu(net, iif);
    if (!dev) {
      err = -ENODEV;
      goto out;
    }
    fl.in_ifindex = iif;
    skb->dev = dev;
    skb->mark = mark;
    err = ip_route_input_by_type(skb, dst, src, rtm->tos & IPTOS_RT_MASK, dev, &res);
    rt = skb_rtable(skb);
    if (!err && rt->dst.error) err = rt->dst.error;
  } else {
    fl.in_ifindex = 1;
    fl.scope = (fl.tos & RTO_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    skb->dev = net->loopback_dev;
    rt = ip_route_output_resolve(net, &fl, &res, skb);
    err = 0;
    if (IS_ERR(rt)) {
      err = (int)PTR_ERR(rt);
      rt = nullptr;
    } else {
      skb_dst_set(skb, &rt->dst);
    }
  }
  if (err) goto out;
  if (rtm->flags & RTM_F_NOTIFY) rt->route_flags |= RTCF_NOTIFY;
  table_id = (rtm->flags & RTM_F_LOOKUP_TABLE) ? (res.table ? res.table->id : 0) : RT_TABLE_MAIN;
  reply = nlmsg_new(NLMSG_GOODSIZE, GFP_ATOMIC);
  if (!reply) {
    err = -ENOBUFS;
    goto out;
  }
  if (rtm->flags & RTM_F_FIB_MATCH) {
    if (!res.info) {
      err = fib_type_error(res.type);
      if (!err) err = -EHOSTUNREACH;
      goto out;
    }
    const struct fib_alias *fa = result_alias(&res);
    struct fib_route_fill_info ri = {res.info, table_id, res.prefix, res.prefix_len, fa ? fa->tos : (u8)0,
                                     res.type, fa ? fa->offloaded : (u8)0, fa ? fa->trapped : (u8)0};
    err = fib_route_fill(reply, netlink_cb_of(in_skb)->port, nlh->seq, 24, &ri, 0);
  } else {
    err = ip_route_fill_info(net, dst, src, rt, table_id, &fl, reply, netlink_cb_of(in_skb)->port, nlh->seq,
                             (IPCB(skb)->cb_flags & IPCB_DO_REDIRECT) ? 0x01000000u : 0);
  }
  if (err < 0) goto out;
  if (err > 0) {
    // A copy of the reply waits for the multicast routing daemon and is sent later.
    err = 0;
    goto out;
  }
  rcu_read_unlock();
  kfree_skb(skb);
  return rtnl_unicast(reply, net, netlink_cb_of(in_skb)->port);
out:
  rcu_read_unlock();
  if (reply) kfree_skb(reply);
  kfree_skb(skb);
  return err;
}

// ---- settings and statistics files ------------------------------------------------------------------------------

namespace {

int ip_rt_max_size = 2147483647, ip_rt_gc_min_interval = HZ / 2,
    ip_rt_gc_timeout = 300 * HZ, ip_rt_gc_interval = 60 * HZ, ip_rt_redirect_load = HZ / 50,
    ip_rt_redirect_number = 9, ip_rt_redirect_silence = (HZ / 50) << 10, ip_rt_error_cost = HZ,
    ip_rt_error_burst = 5 * HZ, ip_rt_gc_elasticity = 8, ip_rt_mtu_expires = 10 * 60 * HZ, ip_rt_min_pmtu = 512 + 20 + 20,
    ip_rt_min_adv_mss = 256;
const int ip_min_valid_pmtu = 68;

struct sysctl_table ipv4_route_table[] = {
    {"gc_thresh", nullptr, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_size", &ip_rt_max_size, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_min_interval", &ip_rt_gc_min_interval, 4, 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_min_interval_ms", &ip_rt_gc_min_interval, 4, 0644, nullptr, proc_dointvec_ms_jiffies, nullptr, nullptr,
     nullptr},
    {"gc_timeout", &ip_rt_gc_timeout, 4, 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_interval", &ip_rt_gc_interval, 4, 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"redirect_load", &ip_rt_redirect_load, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"redirect_number", &ip_rt_redirect_number, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"redirect_silence", &ip_rt_redirect_silence, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"error_cost", &ip_rt_error_cost, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"error_burst", &ip_rt_error_burst, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_elasticity", &ip_rt_gc_elasticity, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"mtu_expires", &ip_rt_mtu_expires, 4, 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"min_pmtu", &ip_rt_min_pmtu, 4, 0644, nullptr, proc_dointvec_minmax, nullptr, (void *)&ip_min_valid_pmtu,
     nullptr},
    {"min_adv_mss", &ip_rt_min_adv_mss, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

int flush_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  if (!write) return -EINVAL;
  auto *net = (struct net_namespace *)entry->extra1;
  struct ipv4_route_net *rn = ipv4_route_net_of(net);
  atomic_inc(&rn->rt_genid);
  atomic_inc(&rn->fnhe_genid);
  return 0;
}

const struct sysctl_table flush_template[] = {
    {"flush", nullptr, 4, 0200, nullptr, flush_handler, nullptr, nullptr, nullptr},
    {},
};

int rt_cache_show(struct seq_file *seq, void *v) {
  seq_printf(seq, "%-127s\n",
             "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\t"
             "HHUptod\tSpecDst");
  return 0;
}

int rt_cache_stat_show(struct seq_file *seq, void *v) {
  seq_puts(seq, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst in_martian_src  out_hit "
                "out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss gc_dst_overflow in_hlist_search "
                "out_hlist_search\n");
  const struct route_cache_stat *st = &rt_cache_stat;
  u32 entries = (u32)ipv4_route_entries();
  seq_printf(seq,
             "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x \n",
             entries, 0u, st->in_slow_tot, st->in_slow_mc, st->in_no_route, st->in_brd, st->in_martian_dst,
             st->in_martian_src, 0u, st->out_slow_tot, st->out_slow_mc, 0u, 0u, 0u, 0u, 0u, 0u);
  return 0;
}

// Class accounting: the 256 records of four counters, raw (one processor's
// records are their sum).
int rt_acct_show(struct seq_file *seq, void *v) {
  constexpr size_t size = ROUTE_CLASSES * sizeof(struct route_class_acct);
  static_assert(size == 4096, "/proc/net/rt_acct");
  auto *buf = (struct route_class_acct *)kzalloc(size, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  local_bh_disable();
  memcpy(buf, ip_rt_acct, size);
  local_bh_enable();
  seq_write(seq, buf, size);
  kfree(buf);
  return 0;
}

int route_files_init(struct net_namespace *net) {
  if (!proc_create_net_single("rt_cache", 0444, net->proc_net, rt_cache_show, nullptr)) goto err1;
  if (!proc_create_net_single("rt_cache", 0444, net->proc_net_stat, rt_cache_stat_show, nullptr)) goto err2;
  if (!proc_create_net_single("rt_acct", 0444, net->proc_net, rt_acct_show, nullptr)) goto err3;
  {
    struct ipv4_route_net *rn = ipv4_route_net_of(net);
    rn->flush_table = (struct sysctl_table *)kmemdup(flush_template, sizeof(flush_template), GFP_KERNEL);
    if (!rn->flush_table) goto err4;
    rn->flush_table[0].extra1 = net;
    rn->flush_header = register_net_sysctl(net, "net/ipv4/route", rn->flush_table);
    if (!rn->flush_header) {
      kfree(rn->flush_table);
      goto err4;
    }
  }
  return 0;
err4:
  remove_proc_entry("rt_acct", net->proc_net);
err3:
  remove_proc_entry("rt_cache", net->proc_net_stat);
err2:
  remove_proc_entry("rt_cache", net->proc_net);
err1:
  return -ENOMEM;
}

void route_files_exit(struct net_namespace *net) {
  struct ipv4_route_net *rn = ipv4_route_net_of(net);
  unregister_net_sysctl_table(rn->flush_header);
  kfree(rn->flush_table);
  remove_proc_entry("rt_acct", net->proc_net);
  remove_proc_entry("rt_cache", net->proc_net_stat);
  remove_proc_entry("rt_cache", net->proc_net);
}

struct pernet_ops_record route_files_ops = {
    .list = {}, .init = route_files_init, .exit_early = nullptr, .exit = route_files_exit, .exit_many = nullptr,
    .id = nullptr, .size = 0,
};

int __init route_query_init(void) {
  if (register_pernet_subsys(&route_files_ops)) pr_err("IPv4: Unable to create route proc files\n");
  return 0;
}

} // namespace

// The initial namespace's "net/ipv4/route" table: the static settings the IPv4 family's start-up sets up.
void __init ip_static_sysctl_init(void) {
  // "gc_thresh" is the threshold of the IPv4 route entries themselves (all ones: -1).
  ipv4_route_table[0].data = ipv4_route_gc_thresh();
  register_net_sysctl(&init_net, "net/ipv4/route", ipv4_route_table);
}

rootfs_initcall(route_query_init);

int ip_rt_min_pmtu_value(void) { return READ_ONCE(ip_rt_min_pmtu); }
int ip_rt_mtu_expires_value(void) { return READ_ONCE(ip_rt_mtu_expires); }
int ip_rt_gc_timeout_value(void) { return READ_ONCE(ip_rt_gc_timeout); }

// Tells the sender of a packet forwarded out of the device it came in on of
// the better first hop. Per sender the redirects thin out: each waits twice
// as long as the one before ("redirect_load" << count), none go after
// "redirect_number" of them until the sender has been quiet for
// "redirect_silence".
void ip_route_send_redirect(struct skbuff *skb) {
  constexpr u8 ICMP_REDIRECT_HOST = 1;
  struct ipv4_route *rt = skb_rtable(skb);
  struct in_device *in_dev = __in_dev_get_rtnl(rt->dst.dev);
  if (!in_dev || !in_dev_any(in_dev, DEVCONF_SEND_REDIRECTS)) return;
  bool log_martians = in_dev_any(in_dev, DEVCONF_LOG_MARTIANS);
  struct net_namespace *net = dev_net(rt->dst.dev);
  const struct ipv4_header *iph = ip_hdr(skb);
  __be32 gw = rt->gateway_family == 2 && rt->uses_gateway ? rt->gateway : iph->daddr;
  // Senders are told apart per L3 domain, as the error routes' peers are.
  struct inet_peer_key key = {{iph->saddr, (u32)l3mdev_master_ifindex_rcu(rt->dst.dev), 0, 0}, 2};
  struct inet_peer *peer = inet_getpeer(inet_peer_base_of(net), &key, 1);
  if (!peer) {
    icmp_send(skb, ICMP_REDIRECT, ICMP_REDIRECT_HOST, gw);
    return;
  }
  unsigned long now = jiffies;
  if (time_after(now, peer->last_refill + (unsigned long)ip_rt_redirect_silence)) {
    peer->rate_tokens = 0;
    peer->redirect_count = 0;
  }
  if (peer->redirect_count >= (u32)ip_rt_redirect_number) {
    peer->last_refill = now;
  } else if (peer->redirect_count == 0 ||
             time_after(now, peer->last_refill + ((unsigned long)ip_rt_redirect_load << (peer->redirect_count < 31 ? peer->redirect_count : 31)))) {
    icmp_send(skb, ICMP_REDIRECT, ICMP_REDIRECT_HOST, gw);
    peer->last_refill = now;
    peer->redirect_count++;
    if (log_martians && peer->redirect_count == (u32)ip_rt_redirect_number && net_ratelimit()) {
      int iif = rt->route_ifindex ? rt->route_ifindex : skb->iif;
      pr_warn("IPv4: host %pI4/if%d ignores redirects for %pI4 to %pI4\n", &iph->saddr, iif, &iph->daddr, &gw);
    }
  }
  inet_putpeer(peer);
}

// The route settings the routing code reads.
int ipv4_route_error_cost(void) { return ip_rt_error_cost; }
int ipv4_route_error_burst(void) { return ip_rt_error_burst; }
int ipv4_route_min_adv_mss(void) { return ip_rt_min_adv_mss; }
