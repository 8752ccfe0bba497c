// The IP-level socket options (level 0) every IPv4 socket shares, the IP
// control messages of sends and receives, the router-alert registration of
// raw sockets, and the extended error queue through which ICMP errors and
// local errors reach the program.
#include "net/igmp.h"
#include "net/netfilter.h"
#include "net/nf_sockopt.h"
#include "net/datagram.h"
#include "net/icmp.h"
#include "net/inet_sock.h"
#include "net/ipv6_sock.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/raw.h"
#include "net/l3mdev.h"
#include "net/mroute.h"
#include "net/rtnetlink.h"
#include "net/scm.h"
#include "net/sock_cmsg.h"
#include "net/tcp.h"
#include "net/xfrm.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"
#include "nolvo/socket.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "route_internal.h"
#include "net/inet_frag.h"
#include "../core/sock_neighbours.h"

// What a namespace's router-alert chain holds: raw sockets that asked for router-alert packets.
struct ip_ra_entry {
  // Entries are linked at the tail, so the chain keeps registration order. Changes to it happen
  // under the namespace's ra_mutex, while ip_router_alert_deliver walks it under RCU alone, which
  // is why an unlinked entry is freed only after a grace period.
  struct ip_ra_entry *next;
  // Counted: the reference is taken when the entry is linked and dropped after the grace period
  // that follows its unlinking.
  struct sock *sk;
  // May be null, as it is for registrations made through setsockopt. It runs after the entry has
  // left the chain and ra_mutex is released.
  void (*destructor)(struct sock *);
};

namespace {

constexpr int SOL_IP_LEVEL = 0, SOL_IPV6_LEVEL = 41, IPV6_PKTINFO_TYPE = 50;
// The highest path-MTU mode accepted; do_ip_setsockopt and ip_sock_set_mtu_discover both use it as
// their upper bound.
constexpr int IP_PMTUDISC_OMIT = 5;
constexpr u16 SOF_TIMESTAMPING_OPT_CMSG = 0x400;

// The socket keeps the block under the type ip_options_rcu; this is the same pointer viewed as
// ip_option_info. Null means the socket has no options.
inline struct ip_option_info *sock_options(const struct inet_sock *inet) {
  return (struct ip_option_info *)inet->ip_options;
}


// Integer options may be passed as a full int or as a single byte. With a length of 1 to 3 only
// the first byte counts, and it is unsigned: a byte 0xff becomes 255, so -1 needs the four-byte
// form. A length of zero succeeds with the value 0, so the cases that must not accept an absent
// value test optlen themselves.
int read_int_value(struct sockopt_value optval, unsigned int optlen, int *val) {
  *val = 0;
  if (optlen >= 4) {
    if (optval.is_kernel) memcpy(val, optval.kernel, 4);
    else if (_copy_from_user(val, optval.user, 4)) return -EFAULT;
  } else if (optlen >= 1) {
    u8 b;
    if (optval.is_kernel) memcpy(&b, optval.kernel, 1);
    else if (_copy_from_user(&b, optval.user, 1)) return -EFAULT;
    *val = b;
  }
  return 0;
}

// Lists the options whose value do_ip_setsockopt fetches before it takes a lock. An option missing
// here reaches its case with val still 0, so a new integer option has to be added both here and in
// the switch. Options with structured values, such as 32 and 35 to 48, read their own data.
bool int_option(int optname) {
  switch (optname) {
  case 1: case 2: case 3: case 5: case 6: case 7: case 8: case 10: case 11: case 12: case 13: case 15:
  case 18: case 19: case 20: case 21: case 22: case 23: case 24: case 25: case 26: case 33: case 34:
  case 49: case 50:
    return true;
  }
  return false;
}

void set_cmsg_bit(struct inet_sock *inet, u16 bit, int val) {
  if (val) inet->cmsg_flags |= bit;
  else inet->cmsg_flags &= (u16)~bit;
}

// Fetches the plain integer values first, then applies the option under the socket lock, with the
// routing-netlink lock outside it for the multicast memberships. An unknown option gives
// -ENOPROTOOPT, which ip_setsockopt takes as the cue to ask the packet filter.
int do_ip_setsockopt(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen) {
  struct inet_sock *inet = inet_sk(sk);
  struct net_namespace *net = sock_net(sk);
  int val = 0, err;
  if (int_option(optname)) {
    err = read_int_value(optval, optlen, &val);
    if (err) return err;
  }
  // Handled before any lock is taken here: the registration is guarded by the namespace's
  // ra_mutex, and removing one waits for an RCU grace period.
  if (optname == IP_ROUTER_ALERT) return ip_router_alert_control(sk, val != 0, nullptr);
  // The membership range takes the routing-netlink lock, and takes it before the socket lock.
  // ip_getsockopt uses the same order; reversing it in one place could deadlock the two paths.
  bool needs_rtnl = optname >= 35 && optname <= 48;
  if (needs_rtnl) rtnl_lock();
  lock_sock(sk);
  err = 0;
  // From here on the cases leave by break and put their result in err, because both locks are
  // dropped after the switch. A return inside a case would leave the socket locked.
  switch (optname) {
  case IP_OPTIONS: {
    // An IPv4 header is at most 60 bytes long, 20 of them fixed, which leaves 40 for options.
    // ip_getsockopt sizes its stack buffer by the same limit.
    if (optlen > 40) {
      err = -EINVAL;
      break;
    }
    struct ip_option_info *opt = nullptr;
    err = ip_options_from_user(net, &opt, optval.is_kernel ? optval.kernel : (const void *)optval.user, (int)optlen,
                               optval.is_kernel);
    if (err) {
      kfree(opt);
      break;
    }
    // A connection socket's headers grow or shrink by the options, and its
    // segment size follows (an IPv6 one only while connected to a peer
    // other than the IPv4-over-IPv6 loopback 127.0.0.6).
    if (inet->is_conn_sock) {
      bool v4 = sk->common.family == AF_INET;
      bool moved = sk->common.state != TCP_LISTEN && sk->common.state != TCP_CLOSE &&
                   inet_daddr(sk) != __builtin_bswap32(0x7f000006u);
      if (v4 || moved) {
        struct connection_sock *icsk = inet_csk(sk);
        const auto *old = (const struct ip_option_info *)inet->ip_options;
        // The old length comes off before the new one goes on, so ext_hdr_len counts the current
        // options once. With 8 bytes of old options included and 12 new ones, a value of 8 goes to
        // 0 and then to 12. The segment size is recomputed afterwards because it depends on this
        // sum.
        if (old) icsk->ext_hdr_len = (u16)(icsk->ext_hdr_len - old->opt_len);
        if (opt) icsk->ext_hdr_len = (u16)(icsk->ext_hdr_len + opt->opt_len);
        icsk->sync_mss(sk, icsk->pmtu_cookie);
      }
    }
    // Senders read the options under RCU: the old ones go once they are done.
    struct ip_options_rcu *old_opt = inet->ip_options;
    // The release store makes the contents of the new block visible before the pointer to it. A
    // null opt is stored as well and clears the socket's options.
    __atomic_store_n(&inet->ip_options, (struct ip_options_rcu *)opt, __ATOMIC_RELEASE);
    if (old_opt) {
      // Waits for readers that may still hold the old pointer. This sleeps with the socket lock
      // held, so the option cannot be set from atomic context.
      synchronize_rcu();
      kfree(old_opt);
    }
    break;
  }
  case IP_PKTINFO: set_cmsg_bit(inet, IP_CMSG_PKTINFO, val); break;
  case IP_RECVTTL: set_cmsg_bit(inet, IP_CMSG_TTL, val); break;
  case IP_RECVTOS: set_cmsg_bit(inet, IP_CMSG_TOS, val); break;
  case IP_RECVOPTS: set_cmsg_bit(inet, IP_CMSG_RECVOPTS, val); break;
  case IP_RETOPTS: set_cmsg_bit(inet, IP_CMSG_RETOPTS, val); break;
  case IP_PASSSEC: set_cmsg_bit(inet, IP_CMSG_PASSSEC, val); break;
  case IP_ORIGDSTADDR: set_cmsg_bit(inet, IP_CMSG_ORIGDSTADDR, val); break;
  case IP_CHECKSUM:
    if (val) {
      // convert_csum is a counter, so it moves only when the flag really changes. Setting the
      // option twice adds one, and a later clear takes that one back.
      if (!(inet->cmsg_flags & IP_CMSG_CHECKSUM)) {
        inet->convert_csum++;
        inet->cmsg_flags |= IP_CMSG_CHECKSUM;
      }
    } else if (inet->cmsg_flags & IP_CMSG_CHECKSUM) {
      if (inet->convert_csum) inet->convert_csum--;
      inet->cmsg_flags &= (u16)~IP_CMSG_CHECKSUM;
    }
    break;
  case IP_RECVFRAGSIZE:
    if (sk->type != SOCK_RAW && sk->type != SOCK_DGRAM) err = -EINVAL;
    else set_cmsg_bit(inet, IP_CMSG_RECVFRAGSIZE, val);
    break;
  case IP_TOS:
    // The two low bits of the TOS byte are the ECN bits, which a stream socket keeps as they are.
    // With a stored tos of 0x02, a request for 0xbb gives 0xb8 | 0x02 = 0xba.
    if (sk->type == SOCK_STREAM) val = (val & ~3) | (inet->tos & 3);
    if (inet->tos != (u8)val) {
      inet->tos = (u8)val;
      // Bits 1 to 4 of the TOS byte select one of 16 priorities; a TOS of 0x10 gives index 8.
      sk->priority = ip_tos2prio[(val >> 1) & 15];
      // A route can depend on the TOS, so the cached one is given up when the value changes. An
      // unchanged value keeps the route.
      dst_release(sk->dst_cache);
      sk->dst_cache = nullptr;
    }
    break;
  case IP_TTL:
    // -1 is stored as it is and stands for the namespace's default TTL, which ip_getsockopt
    // reports in its place. The field is a signed 16-bit one so that -1 and 255 stay distinct.
    // Zero is refused.
    if (optlen < 1 || ((val < 1 || val > 255) && val != -1)) err = -EINVAL;
    else inet->ttl = (s16)val;
    break;
  case IP_HDRINCL:
    if (sk->type != SOCK_RAW) err = -ENOPROTOOPT;
    else inet->hdrincl = val != 0;
    break;
  case IP_NODEFRAG:
    if (sk->type != SOCK_RAW) err = -ENOPROTOOPT;
    else inet->nodefrag = val != 0;
    break;
  case IP_BIND_ADDRESS_NO_PORT: inet->bind_no_port = val != 0; break;
  case IP_MTU_DISCOVER:
    if (val < 0 || val > IP_PMTUDISC_OMIT) err = -EINVAL;
    else inet->pmtu_mode = (u8)val;
    break;
  case IP_RECVERR:
    inet->recverr = val != 0;
    // Switching the option off also discards the errors already queued, so a program that turns it
    // on again does not read old ones.
    if (!val) skb_queue_purge(&sk->error_queue);
    break;
  case IP_RECVERR_RFC4884:
    if (val < 0 || val > 1) err = -EINVAL;
    else inet->recverr_rfc4884 = val != 0;
    break;
  case IP_MULTICAST_TTL:
    if (sk->type == SOCK_STREAM || optlen < 1) {
      err = -EINVAL;
      break;
    }
    // -1 selects the multicast default of 1. Zero is accepted here, unlike for IP_TTL.
    if (val == -1) val = 1;
    if (val < 0 || val > 255) err = -EINVAL;
    else inet->mc_ttl = (u8)val;
    break;
  case IP_MULTICAST_LOOP:
    if (optlen < 1) err = -EINVAL;
    else inet->mc_loop = val != 0;
    break;
  case IP_MULTICAST_ALL:
    if (optlen < 1 || (val != 0 && val != 1)) err = -EINVAL;
    else inet->mc_all = (u8)val;
    break;
  case IP_UNICAST_IF: {
    // The length must be exactly four, as the value is an interface index in network byte order.
    // Interface 2 arrives on a little-endian machine as 0x02000000 and is swapped back to 2.
    if (optlen != 4) {
      err = -EINVAL;
      break;
    }
    int ifindex = (int)__builtin_bswap32((u32)val);
    if (!ifindex) {
      inet->uc_index = 0;
      break;
    }
    struct net_device *dev = dev_get_by_index(net, ifindex);
    if (!dev) {
      err = -EADDRNOTAVAIL;
      break;
    }
    // The L3 master is looked up under RCU while the device reference is still held. Only index
    // numbers are used after dev_put.
    rcu_read_lock();
    int master = l3mdev_master_ifindex_rcu(dev);
    rcu_read_unlock();
    dev_put(dev);
    // A bound socket takes only an interface whose L3 master is the bound device.
    if (sk->common.bound_ifindex && master != sk->common.bound_ifindex) err = -EINVAL;
    else inet->uc_index = ifindex;
    break;
  }
  case IP_MULTICAST_IF: {
    if (sk->type == SOCK_STREAM || optlen < 4) {
      err = -EINVAL;
      break;
    }
    u8 buf[12] = {};
    // Three layouts are told apart by length: 4 bytes are an interface address, 8 are a group and
    // an interface address, 12 add an interface index. A length in between is rounded down, so 10
    // reads as 8. The group is not used here.
    unsigned int n = optlen >= 12 ? 12 : optlen >= 8 ? 8 : 4;
    if (optval.is_kernel) memcpy(buf, optval.kernel, n);
    else if (_copy_from_user(buf, optval.user, n)) {
      err = -EFAULT;
      break;
    }
    __be32 addr;
    int ifindex = 0;
    // In the two longer forms the interface address follows the four-byte group.
    if (n == 4) memcpy(&addr, buf, 4);
    else memcpy(&addr, buf + 4, 4);
    if (n == 12) memcpy(&ifindex, buf + 8, 4);
    struct net_device *dev = nullptr;
    // An index takes precedence over the address. With neither given, the socket's multicast
    // interface is reset and no device is looked up.
    if (ifindex) {
      dev = dev_get_by_index(net, ifindex);
    } else if (!addr) {
      inet->mc_index = 0;
      inet->mc_addr = 0;
      break;
    } else {
      dev = __ip_dev_find(net, addr, true);
    }
    if (!dev) {
      err = -EADDRNOTAVAIL;
      break;
    }
    ifindex = dev->ifindex;
    rcu_read_lock();
    int master = l3mdev_master_ifindex_rcu(dev);
    rcu_read_unlock();
    // Pairs with the device reference from either lookup above; ifindex and master were read
    // before it.
    dev_put(dev);
    // A bound socket takes its device, or one whose L3 master it is.
    if (sk->common.bound_ifindex && sk->common.bound_ifindex != ifindex && sk->common.bound_ifindex != master) {
      err = -EINVAL;
      break;
    }
    inet->mc_index = ifindex;
    inet->mc_addr = addr;
    break;
  }
  case 35: case 36: case 37: case 38: case 39: case 40: case 41: case 42: case 43: case 44: case 45: case 46:
  case 47: case 48:  // multicast memberships and source filters
    err = ip_mc_setsockopt(sk, optname, optval, optlen);
    break;
  case IP_FREEBIND:
    if (optlen < 1) err = -EINVAL;
    else inet->freebind = val != 0;
    break;
  case 16: case 17:
    // The policy options need CAP_NET_ADMIN in the user namespace that owns the socket's network
    // namespace.
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) err = -EPERM;
    else err = xfrm_user_policy(sk, optname, optval.is_kernel ? optval.kernel : (const void *)optval.user,
                                (int)optlen, optval.is_kernel);
    break;
  case IP_TRANSPARENT:
    // Only switching the option on needs a capability, and either of the two will do. Clearing it
    // is open to any caller.
    if (val && !ns_capable(net->user_ns, CAP_NET_RAW) && !ns_capable(net->user_ns, CAP_NET_ADMIN)) err = -EPERM;
    else if (optlen < 1) err = -EINVAL;
    else inet->transparent = val != 0;
    break;
  case IP_MINTTL:
    if (optlen < 1) err = -EINVAL;
    else if (val < 0 || val > 255) err = -EINVAL;
    else inet->min_ttl = (u8)val;
    break;
  default: err = -ENOPROTOOPT; break;
  }
  // The locks are released in the reverse of the order in which they were taken.
  release_sock(sk);
  if (needs_rtnl) rtnl_unlock();
  return err;
}

// Returns an integer in the form the caller's buffer allows. A buffer of 1 to 3 bytes gets a
// single byte if the value fits in one, so 64 with len 2 writes one byte and reports 1. A value of
// 300 or -1 with len 2 writes the first two bytes of the int, and a longer buffer is cut to four.
// The length is written before the value, so a fault on the value leaves the length already
// updated.
int put_int_value(char __user *optval, int __user *optlen, int len, int val) {
  if (len < 4 && len > 0 && val >= 0 && val <= 255) {
    u8 b = (u8)val;
    len = 1;
    if (_copy_to_user(optlen, &len, 4) || _copy_to_user(optval, &b, 1)) return -EFAULT;
    return 0;
  }
  if (len > 4) len = 4;
  if (_copy_to_user(optlen, &len, 4) || _copy_to_user(optval, &val, (size_t)len)) return -EFAULT;
  return 0;
}

} // namespace

// Sends the multicast-routing range to its own handler and the rest to do_ip_setsockopt. That has
// dropped its locks by the time it returns, so the packet-filter handlers are called without the
// socket lock.
int ip_setsockopt(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen) {
  if (level != SOL_IP_LEVEL) return -ENOPROTOOPT;
  if (optname >= MRT_BASE && optname <= MRT_MAX) return ipmr_daemon_setsockopt(sk, optname, optval, optlen);
  int err = do_ip_setsockopt(sk, level, optname, optval, optlen);
  // Options this layer does not know may belong to a packet-filtering
  // module; header inclusion and the IPsec policies are this layer's own.
  if (err == -ENOPROTOOPT && optname != IP_HDRINCL && optname != 16 && optname != 17)
    err = nf_setsockopt(sk, NFPROTO_IPV4, optname, optval, optlen);
  return err;
}

// Reads the option under the socket lock but copies most results to the program after releasing
// it. Cases that answer through put_int_value break out of the switch, while those with their own
// format release the lock themselves and return. A wrong level gives -EOPNOTSUPP here, where
// ip_setsockopt gives -ENOPROTOOPT.
int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  if (level != SOL_IP_LEVEL) return -EOPNOTSUPP;
  if (optname >= MRT_BASE && optname <= MRT_MAX) return ipmr_daemon_getsockopt(sk, optname, optval, optlen);
  struct inet_sock *inet = inet_sk(sk);
  int len;
  if (_copy_from_user(&len, optlen, 4)) return -EFAULT;
  if (len < 0) return -EINVAL;
  int val;
  // Split off before the switch because they need the routing-netlink lock, which has to be taken
  // ahead of the socket lock.
  if (optname == 41 || optname == 48) {  // the source filters
    rtnl_lock();
    lock_sock(sk);
    int err = ip_mc_getsockopt(sk, optname, optval, optlen, len);
    release_sock(sk);
    rtnl_unlock();
    return err;
  }
  lock_sock(sk);
  switch (optname) {
  case IP_OPTIONS: {
    // The options are copied to the stack under the lock, so ip_options_restore works on the copy
    // and not on the block that senders may be reading. Zeroing the buffer makes opt_len 0 when
    // the socket has no options, and the caller then gets length 0.
    u8 buf[sizeof(struct ip_option_info) + 40] = {};
    auto *opt = (struct ip_option_info *)buf;
    if (sock_options(inet)) memcpy(buf, sock_options(inet), sizeof(*opt) + sock_options(inet)->opt_len);
    release_sock(sk);
    if (!opt->opt_len) {
      len = 0;
      return _copy_to_user(optlen, &len, 4) ? -EFAULT : 0;
    }
    ip_options_restore(opt);
    if (len > opt->opt_len) len = opt->opt_len;
    if (_copy_to_user(optlen, &len, 4) || _copy_to_user(optval, ip_opt_data(opt), (size_t)len)) return -EFAULT;
    return 0;
  }
  case IP_PKTINFO: val = (inet->cmsg_flags & IP_CMSG_PKTINFO) != 0; break;
  case IP_RECVTTL: val = (inet->cmsg_flags & IP_CMSG_TTL) != 0; break;
  case IP_RECVTOS: val = (inet->cmsg_flags & IP_CMSG_TOS) != 0; break;
  case IP_RECVOPTS: val = (inet->cmsg_flags & IP_CMSG_RECVOPTS) != 0; break;
  case IP_RETOPTS: val = (inet->cmsg_flags & IP_CMSG_RETOPTS) != 0; break;
  case IP_PASSSEC: val = (inet->cmsg_flags & IP_CMSG_PASSSEC) != 0; break;
  case IP_ORIGDSTADDR: val = (inet->cmsg_flags & IP_CMSG_ORIGDSTADDR) != 0; break;
  case IP_CHECKSUM: val = (inet->cmsg_flags & IP_CMSG_CHECKSUM) != 0; break;
  case IP_RECVFRAGSIZE: val = (inet->cmsg_flags & IP_CMSG_RECVFRAGSIZE) != 0; break;
  case IP_TOS: val = inet->tos; break;
  case IP_TTL: val = inet->ttl != -1 ? inet->ttl : inet_net_defaults(sock_net(sk))->ip_default_ttl; break;
  case IP_HDRINCL: val = inet->hdrincl; break;
  case IP_NODEFRAG: val = inet->nodefrag; break;
  case IP_BIND_ADDRESS_NO_PORT: val = inet->bind_no_port; break;
  case IP_MTU_DISCOVER: val = inet->pmtu_mode; break;
  case IP_MTU: {
    struct route_dst *dst = sk->dst_cache;
    if (!dst) {
      release_sock(sk);
      return -ENOTCONN;
    }
    // The MTU comes from the cached route, so a socket without one gets -ENOTCONN.
    val = (int)dst->ops->mtu(dst);
    break;
  }
  case IP_RECVERR: val = inet->recverr; break;
  case IP_RECVERR_RFC4884: val = inet->recverr_rfc4884; break;
  case IP_MULTICAST_TTL: val = inet->mc_ttl; break;
  case IP_MULTICAST_LOOP: val = inet->mc_loop; break;
  case IP_MULTICAST_ALL: val = inet->mc_all; break;
  // Swapped back to network byte order, so the value read equals the value that was set.
  case IP_UNICAST_IF: val = (int)__builtin_bswap32((u32)inet->uc_index); break;
  case IP_MULTICAST_IF: {
    // Only the address is reported. A socket whose multicast interface was chosen by index alone
    // reads back 0.0.0.0.
    __be32 addr = inet->mc_addr;
    release_sock(sk);
    if (len > 4) len = 4;
    if (_copy_to_user(optlen, &len, 4) || _copy_to_user(optval, &addr, (size_t)len)) return -EFAULT;
    return 0;
  }
  case IP_PKTOPTIONS: {
    // The control messages a stream socket asked for, as they stand for
    // the connection: its bound address and multicast interface, its
    // multicast TTL and the TOS last received.
    release_sock(sk);
    if (sk->type != SOCK_STREAM) return -ENOPROTOOPT;
    struct sock_msg msg = {};
    // The caller's buffer is used directly as a control-message area. put_cmsg reduces controllen
    // by what it uses, so the difference at the end is the number of bytes written: if 40 of 100
    // are left over, 60 is reported.
    msg.control_user = optval;
    msg.control_is_user = true;
    msg.controllen = (size_t)len;
    if (inet->cmsg_flags & IP_CMSG_PKTINFO) {
      struct in_pktinfo info = {inet->mc_index, inet_rcv_saddr(sk), inet_rcv_saddr(sk)};
      put_cmsg(&msg, SOL_IP_LEVEL, IP_PKTINFO, sizeof(info), &info);
    }
    if (inet->cmsg_flags & IP_CMSG_TTL) {
      int hlim = inet->mc_ttl;
      put_cmsg(&msg, SOL_IP_LEVEL, IP_TTL, sizeof(hlim), &hlim);
    }
    if (inet->cmsg_flags & IP_CMSG_TOS) {
      int tos = inet->rcv_tos;
      put_cmsg(&msg, SOL_IP_LEVEL, IP_TOS, sizeof(tos), &tos);
    }
    len -= (int)msg.controllen;
    return _copy_to_user(optlen, &len, 4) ? -EFAULT : 0;
  }
  case IP_FREEBIND: val = inet->freebind; break;
  case IP_TRANSPARENT: val = inet->transparent; break;
  case IP_MINTTL: val = inet->min_ttl; break;
  default:
    release_sock(sk);
    // Called after the socket lock is released, as on the setting side.
    return nf_getsockopt(sk, NFPROTO_IPV4, optname, optval, optlen);
  }
  release_sock(sk);
  return put_int_value(optval, optlen, len, val);
}

// The bytes the socket's IP options add to each header.
u32 ip_sock_options_len(const struct sock *sk) {
  const struct ip_option_info *opt = sock_options(inet_sk(sk));
  return opt ? opt->opt_len : 0;
}

// Applies the same rules as the IP_TOS option, for callers inside the kernel. Like the other
// ip_sock_set helpers it takes the socket lock itself, so the caller must not already hold it.
int ip_sock_set_tos(struct sock *sk, int val) {
  lock_sock(sk);
  struct inet_sock *inet = inet_sk(sk);
  if (sk->type == SOCK_STREAM) val = (val & ~3) | (inet->tos & 3);
  if (inet->tos != (u8)val) {
    inet->tos = (u8)val;
    sk->priority = ip_tos2prio[(val >> 1) & 15];
    dst_release(sk->dst_cache);
    sk->dst_cache = nullptr;
  }
  release_sock(sk);
  return 0;
}
void ip_sock_set_freebind(struct sock *sk) {
  lock_sock(sk);
  inet_sk(sk)->freebind = 1;
  release_sock(sk);
}
// Lets ip_local_error_queue record errors for this socket; without the flag that function returns
// at once.
void ip_sock_set_recverr(struct sock *sk) {
  lock_sock(sk);
  inet_sk(sk)->recverr = 1;
  release_sock(sk);
}
int ip_sock_set_mtu_discover(struct sock *sk, int val) {
  if (val < 0 || val > IP_PMTUDISC_OMIT) return -EINVAL;
  lock_sock(sk);
  inet_sk(sk)->pmtu_mode = (u8)val;
  release_sock(sk);
  return 0;
}
void ip_sock_set_pktinfo(struct sock *sk) {
  lock_sock(sk);
  inet_sk(sk)->cmsg_flags |= IP_CMSG_PKTINFO;
  release_sock(sk);
}

// ---- control messages --------------------------------------------------------------------------------------

int ip_cmsg_parse_send(struct sock *sk, struct sock_msg *msg, struct ip_send_cookie *ipc, bool allow_ipv6) {
  const u8 *p = (const u8 *)msg->control;
  size_t left = msg->controllen;
  while (left >= sizeof(struct cmsg_header)) {
    const auto *cm = (const struct cmsg_header *)p;
    // The length includes the header. A smaller one would make dlen wrap around, and a larger one
    // would read past the control buffer.
    if (cm->len < sizeof(*cm) || cm->len > left) return -EINVAL;
    const u8 *data = p + sizeof(*cm);
    unsigned int dlen = cm->len - (unsigned int)sizeof(*cm);
    if (allow_ipv6 && cm->level == SOL_IPV6_LEVEL && cm->type == IPV6_PKTINFO_TYPE) {
      if (dlen < 20) return -EINVAL;
      static const u8 mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      // Only an IPv4-mapped address (::ffff:a.b.c.d) can be used on an IPv4 send; its last four
      // bytes become the source address. The interface index follows the 16 address bytes.
      if (memcmp(data, mapped_prefix, 12)) return -EINVAL;
      int ifindex;
      memcpy(&ifindex, data + 16, 4);
      if (ifindex) ipc->oif = ifindex;
      memcpy(&ipc->addr, data + 12, 4);
    } else if (cm->level == SOL_SOCKET) {
      // The current settings go in and come back out, so whatever the socket-level message does
      // not change keeps its value. Nothing is copied back on an error.
      struct sock_send_params params = {ipc->transmit_time, ipc->mark, ipc->tsflags};
      int err = __sock_cmsg_send(sk, msg, cm, &params);
      if (err) return err;
      ipc->transmit_time = params.transmit_time;
      ipc->mark = params.mark;
      ipc->tsflags = params.tsflags;
    } else if (cm->level == SOL_IP_LEVEL) {
      switch (cm->type) {
      case IP_RETOPTS: {
        // Longer data is cut to the 40 bytes an IPv4 header can carry. The last argument marks the
        // data as kernel memory.
        int err = ip_options_from_user(sock_net(sk), &ipc->opt, data, dlen > 40 ? 40 : (int)dlen, true);
        if (err) return err;
        break;
      }
      case IP_PKTINFO: {
        if (dlen != sizeof(struct in_pktinfo)) return -EINVAL;
        struct in_pktinfo info;
        memcpy(&info, data, sizeof(info));
        // An index of zero leaves an output interface chosen earlier in place, whereas the source
        // address is overwritten even by zero.
        if (info.ipi_ifindex) ipc->oif = info.ipi_ifindex;
        ipc->addr = info.ipi_spec_dst;
        break;
      }
      case IP_TTL: {
        if (dlen != 4) return -EINVAL;
        int val;
        memcpy(&val, data, 4);
        // Unlike the socket option, a per-packet TTL has no -1 for the default; leaving the
        // message out does that.
        if (val < 1 || val > 255) return -EINVAL;
        ipc->ttl = (u8)val;
        break;
      }
      case IP_TOS: {
        int val;
        // Both an int and a single byte are accepted.
        if (dlen == 4) memcpy(&val, data, 4);
        else if (dlen == 1) val = data[0];
        else return -EINVAL;
        if (val < 0 || val > 255) return -EINVAL;
        ipc->tos = (s16)val;
        ipc->priority = ip_tos2prio[(val >> 1) & 15];
        break;
      }
      default: return -EINVAL;
      }
    }
    size_t step = cmsg_align(cm->len);
    // The last message may come without its alignment padding. Stopping here also keeps the
    // unsigned left from wrapping below zero.
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return 0;
}

// Saves in the control block what IP_PKTINFO needs from the route, then drops the route.
// ip_cmsg_recv_offset later reads the two saved fields without having to look at the route.
void ipv4_pktinfo_stash(const struct sock *sk, struct skbuff *skb) {
  auto *info = (struct in_pktinfo *)skb->control_block;
  // An IPv6 socket that asked for its packet information reads it from here for IPv4 datagrams.
  bool wanted = (inet_sk(sk)->cmsg_flags & IP_CMSG_PKTINFO) ||
                (sk->common.family == AF_INET6 && (inet6_sk(sk)->rx_opts_wanted & rx_pktinfo));
  struct ipv4_route *rt = skb_rtable(skb);
  if (wanted && rt) {
    int iif = IPCB(skb)->input_ifindex;
    // Looped back: the interface the route names, else the one it came in on.
    // Through an L3 master: the interface the route names, when it names one.
    if (iif == 1) iif = rt->route_ifindex ? rt->route_ifindex : skb->iif;
    else if ((IPCB(skb)->cb_flags & IPCB_L3_SLAVE) && rt->route_ifindex) iif = rt->route_ifindex;
    info->ipi_ifindex = iif;
    info->ipi_spec_dst = fib_specific_destination(skb);
  } else {
    // Zeroed explicitly, since ip_cmsg_recv_offset copies these bytes whatever the control block
    // held before.
    info->ipi_ifindex = 0;
    info->ipi_spec_dst = 0;
  }
  skb_dst_drop(skb);
}

// Emits one control message for each setting the socket asked for and the packet can supply. tlen
// is the length of the transport header, and offset is the number of bytes after it to leave out
// of the reported checksum.
void ip_cmsg_recv_offset(struct sock_msg *msg, struct sock *sk, struct skbuff *skb, int tlen, int offset) {
  struct inet_sock *inet = inet_sk(sk);
  unsigned int flags = inet->cmsg_flags;
  const struct ipv4_header *iph = ip_hdr(skb);
  if (flags & IP_CMSG_PKTINFO) {
    struct in_pktinfo info;
    // The eight bytes are the interface index and the local address; the third field, the
    // destination, is taken from the packet's header.
    memcpy(&info, skb->control_block, 8);
    info.ipi_addr = iph->daddr;
    put_cmsg(msg, SOL_IP_LEVEL, IP_PKTINFO, sizeof(info), &info);
  }
  if (flags & IP_CMSG_TTL) {
    int ttl = iph->ttl;
    put_cmsg(msg, SOL_IP_LEVEL, IP_TTL, sizeof(ttl), &ttl);
  }
  // The TOS is sent as one byte, whereas the TTL above is sent as an int.
  if (flags & IP_CMSG_TOS) put_cmsg(msg, SOL_IP_LEVEL, IP_TOS, 1, &iph->tos);
  if ((flags & IP_CMSG_RECVOPTS) && IPCB(skb)->options.opt_len)
    put_cmsg(msg, SOL_IP_LEVEL, IP_RECVOPTS, IPCB(skb)->options.opt_len, (const u8 *)iph + sizeof(*iph));
  if (flags & IP_CMSG_RETOPTS) {
    u8 buf[sizeof(struct ip_option_info) + 40];
    auto *opt = (struct ip_option_info *)buf;
    if (IPCB(skb)->options.opt_len == 0) {
      // Nothing to echo.
    } else if (ip_options_reply(sock_net(sk), opt, skb, &IPCB(skb)->options)) {
      // A reply that cannot be built is reported as truncated control data; the receive itself
      // goes on.
      msg->flags |= MSG_CTRUNC;
    } else {
      ip_options_restore(opt);
      put_cmsg(msg, SOL_IP_LEVEL, IP_RETOPTS, opt->opt_len, ip_opt_data(opt));
    }
  }
  // IP_CMSG_PASSSEC: no security modules label packets, so no message is made.
  if (flags & IP_CMSG_ORIGDSTADDR) {
    __be16 ports[2];
    // The first four transport bytes are taken as source and destination port. A packet too short
    // to hold them gets no message.
    if (!skb_copy_bits(skb, skb_transport_offset(skb), ports, 4)) {
      struct sockaddr_in sin = {};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = iph->daddr;
      sin.sin_port = ports[1];
      put_cmsg(msg, SOL_IP_LEVEL, IP_ORIGDSTADDR, sizeof(sin), &sin);
    }
  }
  if ((flags & IP_CMSG_CHECKSUM) && skb->ip_summed == CHECKSUM_COMPLETE) {
    __wsum csum = skb->csum;
    int tend_off = skb_transport_offset(skb) + tlen;
    // Subtracts the bytes the caller leaves out. With the transport header at offset 0, tlen 8 and
    // offset 100, the sum of bytes 8 to 107 is removed.
    if (offset != 0) csum = csum_sub(csum, skb_checksum(skb, tend_off, offset, 0));
    put_cmsg(msg, SOL_IP_LEVEL, IP_CHECKSUM, sizeof(__wsum), &csum);
  }
  if ((flags & IP_CMSG_RECVFRAGSIZE) && IPCB(skb)->largest_fragment) {
    int v = IPCB(skb)->largest_fragment;
    put_cmsg(msg, SOL_IP_LEVEL, IP_RECVFRAGSIZE, sizeof(v), &v);
  }
}

// ---- router alert -------------------------------------------------------------------------------------------

int ip_router_alert_control(struct sock *sk, bool on, void (*destructor)(struct sock *)) {
  if (sk->type != SOCK_RAW || inet_num(sk) == 255) return -EINVAL;
  struct ip_ra_entry *fresh = nullptr;
  if (on) {
    // Allocated before the mutex is taken; the duplicate case below has to free it again.
    fresh = (struct ip_ra_entry *)kzalloc(sizeof(*fresh), GFP_KERNEL);
    if (!fresh) return -ENOMEM;
  }
  struct net_namespace *net = sock_net(sk);
  mutex_lock(&net->ipv4.ra_mutex);
  struct ip_ra_entry **rap = &net->ipv4.ra_chain;
  for (; *rap; rap = &(*rap)->next) {
    if ((*rap)->sk != sk) continue;
    if (on) {
      mutex_unlock(&net->ipv4.ra_mutex);
      kfree(fresh);
      return -EADDRINUSE;
    }
    struct ip_ra_entry *ra = *rap;
    *rap = ra->next;
    mutex_unlock(&net->ipv4.ra_mutex);
    if (ra->destructor) ra->destructor(sk);
    // ip_router_alert_deliver uses ra->sk without a reference of its own, so both the socket
    // reference and the entry must outlive the readers still walking the chain.
    synchronize_rcu();
    sock_put(sk);
    kfree(ra);
    return 0;
  }
  if (!fresh) {
    mutex_unlock(&net->ipv4.ra_mutex);
    return -ENOBUFS;
  }
  // The loop ended without a match, so rap points at the last next field, or at the chain head if
  // the chain is empty. The entry is filled in and the socket held before it is linked.
  fresh->sk = sk;
  fresh->destructor = destructor;
  sock_hold(sk);
  *rap = fresh;
  mutex_unlock(&net->ipv4.ra_mutex);
  return 0;
}

// A packet with a router-alert option goes to the raw sockets on the chain
// that are bound to its protocol (and to its device, or none): a fragment is
// reassembled first, every matching socket but the last gets a clone, the
// last the packet itself. 1 when a socket took it.
int ip_router_alert_deliver(struct skbuff *skb) {
  u8 protocol = ip_hdr(skb)->protocol;
  struct net_device *dev = skb->dev;
  struct net_namespace *net = dev_net(dev);
  struct sock *last = nullptr;
  rcu_read_lock();
  for (struct ip_ra_entry *ra = READ_ONCE(net->ipv4.ra_chain); ra; ra = READ_ONCE(ra->next)) {
    struct sock *sk = ra->sk;
    if (!sk || inet_num(sk) != protocol) continue;
    if (sk->common.bound_ifindex && sk->common.bound_ifindex != dev->ifindex) continue;
    if (ip_is_fragment(ip_hdr(skb))) {
      // Non-zero means the fragment was taken for reassembly or dropped, so the packet is no
      // longer ours and counts as handled. On zero skb holds the whole datagram, and the test
      // above fails for the sockets that follow.
      if (ip_defrag(net, skb, IP_DEFRAG_CALL_RA_CHAIN)) {
        rcu_read_unlock();
        return 1;
      }
    }
    // Delivery runs one socket behind the walk, which is how the last match gets the original and
    // a single match costs no clone. If cloning fails, only that socket misses the packet.
    if (last) {
      struct skbuff *clone = skb_clone(skb, GFP_ATOMIC);
      if (clone) raw_receive_skb(last, clone);
    }
    last = sk;
  }
  if (last) {
    raw_receive_skb(last, skb);
    rcu_read_unlock();
    return 1;
  }
  rcu_read_unlock();
  // No socket matched, so the packet still belongs to the caller.
  return 0;
}

// ---- the error queue ------------------------------------------------------------------------------------------

void ip_icmp_error_queue(struct sock *sk, struct skbuff *skb, int err, __be16 port, u32 info, u8 *payload) {
  struct skbuff *clone = skb_clone(skb, GFP_ATOMIC);
  if (!clone) return;
  struct skb_err_cb *serr = skb_err(clone);
  const struct icmp_header *icmph = icmp_hdr(skb);
  serr->ee.ee_errno = (u32)err;
  serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
  serr->ee.ee_type = icmph->type;
  serr->ee.ee_code = icmph->code;
  serr->ee.ee_pad = 0;
  serr->ee.ee_info = info;
  serr->ee.ee_data = 0;
  // The address reported is the destination of the quoted packet, stored as an offset from the
  // outer IP header. With a 20-byte outer header and 8 bytes of ICMP, the quoted header starts at
  // 28 and its destination at 28 + 16 = 44.
  serr->addr_offset = (u16)((u8 *)&((struct ipv4_header *)skb->data)->daddr - skb_network_header(skb));
  serr->port = port;
  if (skb_pull(clone, (unsigned int)(payload - skb->data))) {
    if (inet_sk(sk)->recverr_rfc4884 &&
        (icmph->type == ICMP_DEST_UNREACH || icmph->type == ICMP_TIME_EXCEEDED || icmph->type == ICMP_PARAMETERPROB)) {
      struct sock_ee_data_rfc4884 rfc = {0, 0};
      // The second reserved byte gives the length of the quoted datagram in 32-bit words: 32 means
      // 128 bytes. The result goes into ee_data, which otherwise stays 0.
      ip_icmp_error_rfc4884(clone, &rfc, sizeof(struct icmp_header), icmph->un.reserved[1] * 4);
      memcpy(&serr->ee.ee_data, &rfc, sizeof(rfc));
    }
    skb_reset_transport_header(clone);
    // On success the error queue owns the clone; every other path falls through to the free.
    if (sock_queue_err_skb(sk, clone) == 0) return;
  }
  kfree_skb(clone);
}

// Queues an error raised on this host, for which there is no packet. It builds a bare IP header
// holding only the destination, so that the reader finds the address through addr_offset just as
// for an ICMP error.
void ip_local_error_queue(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info) {
  if (!inet_sk(sk)->recverr) return;
  struct skbuff *skb = alloc_skb(sizeof(struct ipv4_header), GFP_ATOMIC);
  if (!skb) return;
  skb_put(skb, sizeof(struct ipv4_header));
  skb_reset_network_header(skb);
  auto *iph = ip_hdr(skb);
  memset(iph, 0, sizeof(*iph));
  iph->daddr = daddr;
  struct skb_err_cb *serr = skb_err(skb);
  memset(serr, 0, sizeof(*serr));
  serr->ee.ee_errno = (u32)err;
  serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
  serr->ee.ee_info = info;
  serr->addr_offset = (u16)((u8 *)&iph->daddr - skb_network_header(skb));
  serr->port = port;
  // Moves the data pointer past the fake header. The buffer then has length 0, and the program
  // reads the error with no payload, while the header stays reachable through the network offset.
  __skb_pull(skb, (unsigned int)(skb->tail - skb->data));
  skb_reset_transport_header(skb);
  if (sock_queue_err_skb(sk, skb)) kfree_skb(skb);
}

// Takes one queued error and returns its payload as the data, the address concerned as the message
// name and the error record as an IP_RECVERR control message. The return value is the number of
// bytes copied: a 100-byte payload read into 40 bytes gives 40 with MSG_TRUNC. An empty queue
// gives -EAGAIN without waiting.
int ip_error_queue_receive(struct sock *sk, struct sock_msg *msg, int len, int *addr_len) {
  struct skbuff *skb = sock_dequeue_err_skb(sk);
  if (!skb) return -EAGAIN;
  int copied = (int)skb->len;
  if (copied > len) {
    msg->flags |= MSG_TRUNC;
    copied = len;
  }
  int err = skb_copy_datagram_msg(skb, 0, msg, copied);
  if (err) {
    // The error has already left the queue, so a failed copy loses it.
    kfree_skb(skb);
    return err;
  }
  sock_recv_stamps(msg, sk, skb);
  struct skb_err_cb *serr = skb_err(skb);
  struct {
    struct sock_ee_record ee;
    struct sockaddr_in offender;
  } errhdr;
  static_assert(sizeof(errhdr) == 32, "user ABI record");
  // The whole record goes to the program, so unused fields and padding must be zero. A zero
  // sin_family tells the program that there is no offender.
  memset(&errhdr, 0, sizeof(errhdr));
  errhdr.ee = serr->ee;
  // For other origins, such as time stamps, a zero port means that no address was recorded.
  bool has_addr = serr->ee.ee_origin == SO_EE_ORIGIN_ICMP || serr->ee.ee_origin == SO_EE_ORIGIN_LOCAL || serr->port;
  if (msg->name && has_addr) {
    auto *sin = (struct sockaddr_in *)msg->name;
    memset(sin, 0, sizeof(*sin));
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr.s_addr, skb_network_header(skb) + serr->addr_offset, 4);
    sin->sin_port = serr->port;
    *addr_len = (int)sizeof(*sin);
  }
  // The offender: an ICMP error's sender; none for a local error; for a
  // time stamp the packet's source, when the socket asked for control
  // messages with its stamps and the packet names an interface.
  bool offender = serr->ee.ee_origin == SO_EE_ORIGIN_ICMP;
  if (serr->ee.ee_origin != SO_EE_ORIGIN_ICMP && serr->ee.ee_origin != SO_EE_ORIGIN_LOCAL && serr->iif &&
      (sk->tsflags & SOF_TIMESTAMPING_OPT_CMSG)) {
    // The packet information of the stamp: the interface and the source.
    auto *info = (struct in_pktinfo *)skb->control_block;
    // Placed where ip_cmsg_recv_offset picks it up, so that IP_PKTINFO reports the packet's source
    // as its local address.
    info->ipi_spec_dst = ip_hdr(skb)->saddr;
    offender = true;
  }
  if (offender) {
    errhdr.offender.sin_family = AF_INET;
    errhdr.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
    if (inet_sk(sk)->cmsg_flags) ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
  }
  put_cmsg(msg, SOL_IP_LEVEL, IP_RECVERR, sizeof(errhdr), &errhdr);
  msg->flags |= MSG_ERRQUEUE;
  kfree_skb(skb);
  return copied;
}
