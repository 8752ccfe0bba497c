// The routing daemon's side of IPv6 multicast forwarding: the options and
// counter requests of the raw ICMPv6 socket, the reports queued on it (each
// mirrored as a netlink cache report), the route messages and dump of
// family 129, and the /proc/net files "ip6_mr_vif" and "ip6_mr_cache".
#include "net/mroute6.h"
#include "net/addrconf.h"
#include "net/inet_sock.h"
#include "net/ip_fib.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

constexpr u8 IPPROTO_ICMPV6_NUM = 58;
constexpr int RTM_NEWCACHEREPORT = 96, RTM_NEWNETCONF_MSG = 80, NETCONFA_MC_FORWARDING_ATTR = 4;
constexpr int NETCONFA_IFINDEX_ALL = -1;
enum : int { IP6MRA_CREPORT_MSGTYPE = 1, IP6MRA_CREPORT_MIF_ID, IP6MRA_CREPORT_SRC_ADDR, IP6MRA_CREPORT_DST_ADDR,
             IP6MRA_CREPORT_PKT };
// This length also serves as the room for a report header in mr6_daemon_report and as the offset
// of the payload in cache_report, so struct mrt6msg must not grow past 40 bytes.
constexpr unsigned int IPV6_HDR = 40;

// Only these sockets carry the multicast routing state (an IPv4 raw socket of protocol 58 does not).
bool is_icmpv6_raw(struct sock *sk) {
  // Family 10 is AF_INET6. All three tests are needed before mr6_sock_of may be trusted to
  // describe a routing socket.
  return sk->common.family == 10 && sk->type == SOCK_RAW && inet_num(sk) == IPPROTO_ICMPV6_NUM;
}

u32 socket_table_id(struct sock *sk) {
  // Table 0 is a table like any other once chosen.
  const struct mr6_sock_state *ms = mr6_sock_of(sk);
  // The flag, not a zero id, marks the choice, so a socket that asked for table 0 gets table 0 and
  // one that never asked gets the default table.
  return ms->table_chosen ? ms->table_id : RT6_TABLE_MR_DEFAULT;
}

// The daemon may go on using its own table without the capability; any other socket needs
// CAP_NET_ADMIN in the user namespace that owns its network namespace.
bool daemon_or_admin(struct sock *sk, struct mr_table *mrt) {
  return sk == mrt->daemon_sk || ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN);
}

// ---- the cache report ------------------------------------------------------------------------------------

void cache_report(struct mr_table *mrt, const struct skbuff *msg, const struct mrt6msg *hdr) {
  // Expects msg to start with 40 bytes that are not part of the payload. For a whole-packet report
  // these are the report header and the payload is the complete packet; for the other types they
  // are the copied IPv6 header and the payload is the report header. An 80-byte msg thus gives a
  // 40-byte payload.
  struct net_namespace *net = mrt->net;
  int payload = (int)msg->len - (int)IPV6_HDR;
  if (payload < 0) payload = 0;
  // The size must cover each attribute put below, with its header and padding; a new attribute has
  // to be added here as well, or the puts run out of room and the report is dropped.
  size_t size = nlmsg_align(1) + nla_total_size(1) + nla_total_size(4) + nla_total_size(16) * 2 +
                nla_total_size(payload);
  struct skbuff *skb = nlmsg_new(size, GFP_ATOMIC);
  if (skb) {
    struct nlmsg_header *nlh = nlmsg_put(skb, 0, 0, RTM_NEWCACHEREPORT, 1, 0);
    if (nlh) {
      *(u8 *)nlmsg_data(nlh) = RTNL_FAMILY_IP6MR;
      if (!nla_put_u8(skb, IP6MRA_CREPORT_MSGTYPE, hdr->im6_msgtype) &&
          !nla_put_u32(skb, IP6MRA_CREPORT_MIF_ID, hdr->im6_mif) &&
          !nla_put(skb, IP6MRA_CREPORT_SRC_ADDR, 16, &hdr->im6_src) &&
          !nla_put(skb, IP6MRA_CREPORT_DST_ADDR, 16, &hdr->im6_dst)) {
        struct nlattr *a = nla_reserve(skb, IP6MRA_CREPORT_PKT, payload);
        if (a && !skb_copy_bits(msg, (int)IPV6_HDR, nla_data(a), payload)) {
          nlmsg_end(skb, nlh);
          // rtnl_notify takes over the buffer, so this path returns at once and must not reach the
          // kfree_skb below.
          rtnl_notify(skb, net, 0, RTNLGRP_IPV6_MROUTE_R, nullptr, GFP_ATOMIC);
          return;
        }
      }
    }
    kfree_skb(skb);
  }
  // Reached when the allocation or any put failed. Listeners of the group get -ENOBUFS on their
  // sockets and so learn that a report was lost.
  rtnl_set_sk_err(net, RTNLGRP_IPV6_MROUTE_R, -ENOBUFS);
}

// ---- /proc -----------------------------------------------------------------------------------------------------

void *mr6_vif_seq_start(struct seq_file *seq, loff_t *pos) {
  auto *iter = (struct mr_vif_iter *)seq->private_data;
  struct net_namespace *net = seq_file_net(seq);
  // The lock is taken before the table lookup can fail, because seq_file calls stop after a start
  // that returned an error too, and stop unlocks unconditionally.
  rcu_read_lock();
  iter->mrt = mr6_get_table(net, RT6_TABLE_MR_DEFAULT);
  if (!iter->mrt) return ERR_PTR(-ENOENT);
  // Position 0 is the heading line, so entries are shifted by one: position 3 asks for the entry
  // with index 2.
  return *pos ? mr_vif_seq_idx(net, iter, *pos - 1) : SEQ_START_TOKEN;
}
void mr6_vif_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }
int mr6_vif_seq_show(struct seq_file *seq, void *v) {
  auto *iter = (struct mr_vif_iter *)seq->private_data;
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n");
    return 0;
  }
  auto *vif = (const struct vif_device *)v;
  // The device pointer is read once, so that the null test and the use of the name see the same
  // value even if the interface is being removed meanwhile.
  const struct net_device *dev = READ_ONCE(vif->device);
  // The index in the first column comes from the distance of vif from the start of the table's
  // array, so v must point into iter->mrt->vifs.
  seq_printf(seq, "%2td %-10s %8ld %7ld  %8ld %7ld %05X\n", vif - iter->mrt->vifs, dev ? dev->name : "none",
             (long)vif->in_bytes, (long)vif->in_pkts, (long)vif->out_bytes, (long)vif->out_pkts, vif->vif_flags);
  return 0;
}
const struct seq_ops mr6_vif_seq_ops = {mr6_vif_seq_start, mr6_vif_seq_stop, mr_vif_seq_next, mr6_vif_seq_show};

void *mr6_mfc_seq_start(struct seq_file *seq, loff_t *pos) {
  auto *it = (struct mr_mfc_iter *)seq->private_data;
  struct net_namespace *net = seq_file_net(seq);
  rcu_read_lock();
  // The iterator lives as long as the open file, so a list remembered from an earlier read is
  // cleared before a new walk starts.
  it->cache = nullptr;
  it->mrt = mr6_get_table(net, RT6_TABLE_MR_DEFAULT);
  if (!it->mrt) return ERR_PTR(-ENOENT);
  // The shared iterator functions get the lock of the unresolved queue from here, so it has to be
  // set before mr_mfc_seq_idx runs.
  it->lock = &mr6_unres_lock;
  return *pos ? mr_mfc_seq_idx(net, it, *pos - 1) : SEQ_START_TOKEN;
}
int mr6_mfc_seq_show(struct seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "Group                            Origin                           "
                  "Iif      Pkts  Bytes     Wrong  Oifs\n");
    return 0;
  }
  auto *it = (struct mr_mfc_iter *)seq->private_data;
  struct mr_table *mrt = it->mrt;
  auto *c = (struct mfc6_entry *)v;
  seq_printf(seq, "%pI6 %pI6 %-3hd", &c->group, &c->origin, (short)c->common.in_vif);
  // An entry on the unresolved queue has no valid mfc_un.res, since that union then holds its
  // other state. The iterator's current list tells the two kinds apart, and unresolved entries
  // show zero counters and no output interfaces.
  if (it->cache != &mrt->unresolved_queue) {
    seq_printf(seq, " %8lu %8lu %8lu", c->common.mfc_un.res.fwd_pkts, c->common.mfc_un.res.fwd_bytes,
               c->common.mfc_un.res.wrong_vif_count);
    // The range is half open: with first_vif 2 and end_vif 5 the interfaces 2, 3 and 4 are looked
    // at. Those not in use, or whose threshold is MR_TTL_NONE or more, are left out.
    for (int n = c->common.mfc_un.res.first_vif; n < c->common.mfc_un.res.end_vif; n++)
      if (vif_in_use(mrt, n) && c->common.mfc_un.res.thresholds[n] < MR_TTL_NONE)
        seq_printf(seq, " %2d:%-3d", n, c->common.mfc_un.res.thresholds[n]);
  } else {
    seq_printf(seq, " %8lu %8lu %8lu", 0ul, 0ul, 0ul);
  }
  seq_puts(seq, "\n");
  return 0;
}
const struct seq_ops mr6_mfc_seq_ops = {mr6_mfc_seq_start, mr_mfc_seq_stop, mr_mfc_seq_next, mr6_mfc_seq_show};

} // namespace

// ---- reports -------------------------------------------------------------------------------------------------

int mr6_daemon_report(struct mr_table *mrt, struct skbuff *pkt, int mifi, u8 type) {
  // Builds a separate buffer for the daemon and leaves pkt with the caller on every path. Two
  // layouts exist: a whole-packet report is the report header followed by the entire packet, and
  // any other report is a copy of the IPv6 header followed by the report header. The new buffer
  // ends either in the daemon's queue or in kfree_skb.
  struct skbuff *skb;
  struct mrt6msg hdr = {};
  hdr.im6_msgtype = type;
  // Bytes 8 to 23 of an IPv6 header are the source address and bytes 24 to 39 the destination.
  memcpy(&hdr.im6_src, skb_network_header(pkt) + 8, 16);
  memcpy(&hdr.im6_dst, skb_network_header(pkt) + 24, 16);
  if (type == MRT6MSG_WHOLEPKT) {
    // The report header goes in front of the packet's IPv6 header.
    int off = (int)(pkt->data - skb_network_header(pkt));
    if (off < 0) off = 0;
    // The headroom covers both pushes below: off bytes to step back from the current data pointer
    // to the IPv6 header, then 40 for the report header. With data 40 bytes past the header, 80
    // bytes are asked for.
    skb = skb_realloc_headroom(pkt, IPV6_HDR + (unsigned int)off);
    if (!skb) return -ENOBUFS;
    skb_push(skb, (unsigned int)off);
    // A whole packet is reported under the table's register interface; the mifi argument is not
    // used for this type.
    hdr.im6_mif = (u16)mrt->register_vif;
    memcpy(skb_push(skb, IPV6_HDR), &hdr, sizeof(hdr));
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
  } else {
    skb = alloc_skb(2 * IPV6_HDR, GFP_ATOMIC);
    if (!skb) return -ENOBUFS;
    skb_reset_network_header(skb);
    memcpy(skb_put(skb, IPV6_HDR), skb_network_header(pkt), IPV6_HDR);
    skb_set_transport_header(skb, (int)IPV6_HDR);
    hdr.im6_mif = (u16)mifi;
    memcpy(skb_put(skb, sizeof(hdr)), &hdr, sizeof(hdr));
    struct route_dst *dst = skb_dst(pkt);
    if (dst) {
      // The new buffer drops its route reference when it is freed, so it needs one of its own
      // beside the one pkt keeps.
      dst_hold(dst);
      skb_dst_set(skb, dst);
    }
  }
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  skb->protocol = __builtin_bswap16(0x86DD);
  // The pointer is read once because mr6_daemon_detach may clear it at any moment. Callers must be
  // inside an RCU read section, which is what the synchronize_rcu in detach waits for.
  struct sock *daemon = READ_ONCE(mrt->daemon_sk);
  if (!daemon) {
    kfree_skb(skb);
    return -EINVAL;
  }
  // The netlink copy is made before the pull, while the 40 leading bytes that cache_report skips
  // are still there, and before the queueing, after which the buffer belongs to the socket.
  cache_report(mrt, skb, &hdr);
  // What the daemon reads starts with the report header.
  if (type != MRT6MSG_WHOLEPKT) skb_pull(skb, IPV6_HDR);
  int ret = sock_queue_rcv_skb(daemon, skb);
  // A refused buffer is still owned here and has to be freed. The message is rate limited, since a
  // slow daemon would otherwise fill the log.
  if (ret < 0) {
    if (net_ratelimit()) printk("\0014mroute6: pending queue full, dropping entries\n");
    kfree_skb(skb);
    return ret;
  }
  return 0;
}

// ---- route messages ----------------------------------------------------------------------------------------

const struct mr_route_family mr6_route_family = {
    .rtm_family = RTNL_FAMILY_IP6MR,
    .addr_len = 16,
    .origin_off = __builtin_offsetof(struct mfc6_entry, origin),
    .group_off = __builtin_offsetof(struct mfc6_entry, group),
    .unresolved_size = 76,
    .resolved_size = 116,
    .rtnl_group = RTNLGRP_IPV6_MROUTE,
    .get_table = mr6_get_table,
    .iter = mr6_table_next,
    .fill = mfc6_fill_route_msg,
    .unres_lock = &mr6_unres_lock,
    .no_table_msg = "ipv6: MR table does not exist",
};

// The family record names this function as its fill callback, and it hands the same record to the
// shared code, which finds the addresses through origin_off and group_off.
int mfc6_fill_route_msg(struct mr_table *mrt, struct skbuff *skb, u32 portid, u32 seq, struct mr_mfc *c, int cmd,
                        int flags) {
  return mr_fill_route_msg(&mr6_route_family, mrt, skb, portid, seq, c, cmd, flags);
}

void mfc6_netlink_event(struct mr_table *mrt, struct mr_mfc *c, int cmd) {
  mr_route_notify(&mr6_route_family, mrt, c, cmd);
}

int mr6_netlink_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  return mr_route_dump(&mr6_route_family, skb, cb);
}

// ---- the daemon socket -------------------------------------------------------------------------------------

void mr6_all_mc_forwarding(struct net_namespace *net, int delta) {
  // mc_forwarding is a count of running daemons, not a switch: with daemons on two tables it is 2,
  // and it returns to 0 only when both have left. MRT6_INIT adds one and mr6_daemon_detach takes
  // one away, both under the routing lock.
  struct ipv6_device_config *all = ipv6_net(net)->devconf_all;
  all->mc_forwarding += delta;
  inet6_netconf_notify(net, RTM_NEWNETCONF_MSG, NETCONFA_MC_FORWARDING_ATTR, NETCONFA_IFINDEX_ALL, all);
}

// Finds the table whose daemon is sk by walking all tables of the namespace, without relying on
// the socket's chosen id. A socket that is no table's daemon gets -EACCES and nothing changes.
int mr6_daemon_detach(struct sock *sk) {
  if (!is_icmpv6_raw(sk)) return -EACCES;
  struct net_namespace *net = sock_net(sk);
  int err = -EACCES;
  rtnl_lock();
  for (struct mr_table *mrt = mr6_table_next(net, nullptr); mrt; mrt = mr6_table_next(net, mrt)) {
    if (mrt->daemon_sk != sk) continue;
    // The pointer is cleared before the flush, so that reports raised from here on find no daemon
    // and are dropped.
    WRITE_ONCE(mrt->daemon_sk, nullptr);
    mr6_sock_of(sk)->daemon = false;
    mr6_all_mc_forwarding(net, -1);
    mr6_flush_tables(mrt, MRT6_FLUSH_MFC | MRT6_FLUSH_MIFS);
    err = 0;
    break;
  }
  rtnl_unlock();
  // Readers of the daemon socket pointer run under RCU; the socket outlives them.
  if (!err) synchronize_rcu();
  return err;
}

int mr6_setsockopt(struct sock *sk, int optname, struct sockopt_value optval, unsigned int optlen) {
  struct net_namespace *net = sock_net(sk);
  if (!is_icmpv6_raw(sk)) return -EOPNOTSUPP;
  struct mr_table *mrt = mr6_get_table(net, socket_table_id(sk));
  if (!mrt) return -ENOENT;
  // MRT6_INIT alone skips this test; its own condition is that the table has no daemon yet.
  if (optname != MRT6_INIT && !daemon_or_admin(sk, mrt)) return -EACCES;
  int ret = 0;
  switch (optname) {
  case MRT6_INIT: {
    if (optlen < sizeof(int)) return -EINVAL;
    rtnl_lock();
    // The test and the claim happen under one hold of the routing lock, so of two sockets racing
    // for a table just one wins and the other gets -EADDRINUSE.
    if (mrt->daemon_sk) {
      ret = -EADDRINUSE;
    } else {
      WRITE_ONCE(mrt->daemon_sk, sk);
      mr6_sock_of(sk)->daemon = true;
      mr6_all_mc_forwarding(net, 1);
    }
    rtnl_unlock();
    return ret;
  }
  case MRT6_DONE:
    // The routing lock is not taken here because mr6_daemon_detach takes it itself.
    return mr6_daemon_detach(sk);
  case MRT6_ADD_MIF: {
    struct mif6ctl mif;
    if (optlen < sizeof(mif)) return -EINVAL;
    // User memory is copied before the routing lock is taken in each of these cases, so a page
    // fault never happens with the lock held.
    if (sockopt_copy_in(&mif, optval, sizeof(mif))) return -EFAULT;
    if (mif.mif6c_mifi >= MAXVIFS) return -ENFILE;
    rtnl_lock();
    ret = mr6_vif_add(net, mrt, &mif, sk == mrt->daemon_sk);
    rtnl_unlock();
    return ret;
  }
  case MRT6_DEL_MIF: {
    u16 mifi;
    if (optlen < sizeof(mifi)) return -EINVAL;
    if (sockopt_copy_in(&mifi, optval, sizeof(mifi))) return -EFAULT;
    rtnl_lock();
    ret = mr6_vif_remove(mrt, mifi, false, nullptr);
    rtnl_unlock();
    return ret;
  }
  case MRT6_ADD_MFC:
  case MRT6_DEL_MFC:
  case MRT6_ADD_MFC_PROXY:
  case MRT6_DEL_MFC_PROXY: {
    struct mf6cctl mfc;
    if (optlen < sizeof(mfc)) return -EINVAL;
    if (sockopt_copy_in(&mfc, optval, sizeof(mfc))) return -EFAULT;
    // Only the proxy pair uses the parent interface given in the record; the plain options pass -1
    // and ignore that field.
    int parent = (optname == MRT6_ADD_MFC_PROXY || optname == MRT6_DEL_MFC_PROXY) ? mfc.mf6cc_parent : -1;
    rtnl_lock();
    if (optname == MRT6_ADD_MFC || optname == MRT6_ADD_MFC_PROXY)
      ret = mfc6_add(net, mrt, &mfc, sk == mrt->daemon_sk, parent);
    else
      ret = mfc6_remove(mrt, &mfc, parent);
    rtnl_unlock();
    return ret;
  }
  case MRT6_VERSION:
    return -ENOPROTOOPT;
  case MRT6_ASSERT:
  case MRT6_PIM:
  case MRT6_FLUSH: {
    int val;
    if (optlen != sizeof(val)) return -EINVAL;
    if (sockopt_copy_in(&val, optval, sizeof(val))) return -EFAULT;
    if (optname == MRT6_ASSERT) {
      mrt->assert_on = val != 0;
      return 0;
    }
    rtnl_lock();
    if (optname == MRT6_PIM) {
      bool on = val != 0;
      // Assert mode follows PIM mode only when PIM really changes. With PIM on and assert switched
      // off separately, setting PIM to 1 again leaves assert off.
      if (on != mrt->pim_on) {
        mrt->pim_on = on;
        mrt->assert_on = on;
      }
    } else {
      mr6_flush_tables(mrt, val);
    }
    rtnl_unlock();
    return 0;
  }
  case MRT6_TABLE: {
    u32 id;
    if (optlen != sizeof(id)) return -EINVAL;
    if (sockopt_copy_in(&id, optval, sizeof(id))) return -EFAULT;
    if (id > MR6_TABLE_ID_MAX) return -EINVAL;
    // A daemon must leave with MRT6_DONE before it may choose another table; otherwise its socket
    // would point at one table while being the daemon of another.
    if (sk == mrt->daemon_sk) return -EBUSY;
    rtnl_lock();
    struct mr_table *t = mr6_table_create(net, id);
    if (IS_ERR(t)) ret = (int)PTR_ERR(t);
    else {
      // The choice is recorded only after the table exists. From then on socket_table_id sends
      // each request of this socket to the new table.
      mr6_sock_of(sk)->table_id = id;
      mr6_sock_of(sk)->table_chosen = true;
    }
    rtnl_unlock();
    return ret;
  }
  default:
    return -ENOPROTOOPT;
  }
}

int mr6_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen) {
  if (!is_icmpv6_raw(sk)) return -EOPNOTSUPP;
  struct mr_table *mrt = mr6_get_table(sock_net(sk), socket_table_id(sk));
  if (!mrt) return -ENOENT;
  int val;
  switch (optname) {
  case MRT6_VERSION: val = 0x0305; break;
  case MRT6_ASSERT: val = mrt->assert_on; break;
  case MRT6_PIM: val = mrt->pim_on; break;
  default: return -ENOPROTOOPT;
  }
  int len;
  if (_copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
  if (len < 0) return -EINVAL;
  // A longer buffer is cut to the size of an int and a shorter one gets only the first bytes:
  // length 8 comes back as 4, length 2 stays 2.
  if (len > (int)sizeof(int)) len = (int)sizeof(int);
  if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &val, (size_t)len)) return -EFAULT;
  return 0;
}

int mr6_ioctl(struct sock *sk, unsigned long cmd, unsigned long arg) {
  if (cmd != SIOCGETMIFCNT_IN6 && cmd != SIOCGETSGCNT_IN6) return -ENOIOCTLCMD;
  struct mr_table *mrt = mr6_get_table(sock_net(sk), socket_table_id(sk));
  if (!mrt) return -ENOENT;
  void __user *uarg = (void __user *)arg;
  if (cmd == SIOCGETMIFCNT_IN6) {
    struct sioc_mif_req6 vr;
    if (_copy_from_user(&vr, uarg, sizeof(vr))) return -EFAULT;
    // The index comes from user space, so it is checked before it is used to form a pointer into
    // the array.
    if (vr.mifi >= mrt->vif_limit) return -EINVAL;
    rcu_read_lock();
    const struct vif_device *v = &mrt->vifs[vr.mifi];
    if (!vif_in_use(mrt, vr.mifi)) {
      rcu_read_unlock();
      return -EADDRNOTAVAIL;
    }
    // The record has 32-bit fields, so larger counts wrap: 4294967301 packets are reported as 5.
    vr.icount = (u32)v->in_pkts;
    vr.ocount = (u32)v->out_pkts;
    vr.ibytes = (u32)v->in_bytes;
    vr.obytes = (u32)v->out_bytes;
    // The counters are now in a local record, and the read section ends before the copy to user
    // space, which may sleep.
    rcu_read_unlock();
    return _copy_to_user(uarg, &vr, sizeof(vr)) ? -EFAULT : 0;
  }
  struct sioc_sg_req6 sr;
  if (_copy_from_user(&sr, uarg, sizeof(sr))) return -EFAULT;
  rcu_read_lock();
  struct mfc6_entry *c = mfc6_find(mrt, &sr.src.addr, &sr.grp.addr);
  if (!c) {
    rcu_read_unlock();
    return -EADDRNOTAVAIL;
  }
  sr.pktcnt = (u32)c->common.mfc_un.res.fwd_pkts;
  sr.bytecnt = (u32)c->common.mfc_un.res.fwd_bytes;
  sr.wrong_if = (u32)c->common.mfc_un.res.wrong_vif_count;
  // The entry may go away after this, so nothing below touches c.
  rcu_read_unlock();
  return _copy_to_user(uarg, &sr, sizeof(sr)) ? -EFAULT : 0;
}

// ---- set-up --------------------------------------------------------------------------------------------------

int mr6_proc_setup(struct net_namespace *net) {
  if (!proc_create_net("ip6_mr_vif", 0, net->proc_net, &mr6_vif_seq_ops, sizeof(struct mr_vif_iter)))
    return -ENOMEM;
  if (!proc_create_net("ip6_mr_cache", 0, net->proc_net, &mr6_mfc_seq_ops, sizeof(struct mr_mfc_iter))) {
    // Setup leaves both files or neither, so the first one is removed when the second cannot be
    // made.
    remove_proc_entry("ip6_mr_vif", net->proc_net);
    return -ENOMEM;
  }
  return 0;
}

void mr6_proc_teardown(struct net_namespace *net) {
  remove_proc_entry("ip6_mr_cache", net->proc_net);
  remove_proc_entry("ip6_mr_vif", net->proc_net);
}
