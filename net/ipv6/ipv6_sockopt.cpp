// Socket options of the IPv6 level (41) shared by every IPv6 socket: the
// receive-ancillary flags, hop limits, output interfaces, path-MTU modes,
// error reporting, group memberships and the router-alert socket list.
#include "net/l3mdev.h"
#include "net/exthdrs.h"
#include "net/netfilter.h"
#include "net/nf_sockopt.h"
#include "net/addrconf.h"
#include "net/anycast6.h"
#include "net/inet_sock.h"
#include "net/ip6_dst.h"
#include "net/ipv6.h"
#include "net/seg6.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/mcast6.h"
#include "net/tcp.h"
#include "ip6_flowlabel.h"
#include "tcp_ipv6_internal.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/raw.h"
#include "net/scm.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/xfrm.h"
#include "net/socket.h"
#include "net/udp.h"
#include "nolvo/bottom_half.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "net/mroute6.h"

namespace {

// Connected UDP sockets carry this state as well as TCP ones, which is why the conversion to IPv4
// can test it for both.
constexpr u8 STATE_ESTABLISHED = 1;
constexpr int IPPROTO_RAW_NUM = 255;

// ---- the simple flags ---------------------------------------------------------------------------------

enum class flag_kind : u8 { rx, mc_all, ra_isolate, sndflow, dontfrag, freebind };

// One row describes an on/off option completely, so flag_get and flag_set need no case per option
// name. The rx_bit counts only for the kind rx, where many options share one mask; it is 0 in the
// other rows.
struct flag_option {
  int name;
  flag_kind kind;
  u32 rx_bit;
  bool any_length;  // a value shorter than an int counts as 0 instead of being refused
};

// A name listed here is handled before the switches in set_switch and get_switch are reached, so a
// case for it there would never run.
constexpr flag_option flag_options[] = {
    {SOCK6_OLD_PKTINFO, flag_kind::rx, rx_pktinfo_old, false},
    {SOCK6_OLD_HOPOPTS, flag_kind::rx, rx_hopopts_old, false},
    {SOCK6_OLD_DSTOPTS, flag_kind::rx, rx_dstopts_old, false},
    {SOCK6_OLD_RTHDR, flag_kind::rx, rx_rthdr_old, false},
    {SOCK6_OLD_HOPLIMIT, flag_kind::rx, rx_hoplimit_old, false},
    {SOCK6_RECV_FLOWINFO, flag_kind::rx, rx_flowinfo, false},
    {SOCK6_MC_ALL, flag_kind::mc_all, 0, false},
    {SOCK6_RA_ISOLATE, flag_kind::ra_isolate, 0, false},
    {SOCK6_FLOWINFO_ON_SEND, flag_kind::sndflow, 0, false},
    {IPV6_RECVPKTINFO, flag_kind::rx, rx_pktinfo, false},
    {IPV6_RECVHOPLIMIT, flag_kind::rx, rx_hoplimit, false},
    {IPV6_RECVHOPOPTS, flag_kind::rx, rx_hopopts, false},
    {IPV6_RECVRTHDR, flag_kind::rx, rx_rthdr, false},
    {IPV6_RECVDSTOPTS, flag_kind::rx, rx_dstopts, false},
    {IPV6_RECVPATHMTU, flag_kind::rx, rx_path_mtu, false},
    {IPV6_DONTFRAG, flag_kind::dontfrag, 0, true},
    {IPV6_RECVTCLASS, flag_kind::rx, rx_tclass, false},
    {SOCK6_RECV_ORIG_DST, flag_kind::rx, rx_orig_dst, false},
    {SOCK6_RECV_FRAGSIZE, flag_kind::rx, rx_frag_size, true},
    {SOCK6_BIND_ANY, flag_kind::freebind, 0, false},
};

const flag_option *find_flag(int name) {
  for (const auto &f : flag_options)
    if (f.name == name) return &f;
  // Null means that the name is not a plain flag, and the callers go on to their switch.
  return nullptr;
}

bool flag_get(struct sock *sk, const flag_option *f) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  switch (f->kind) {
  case flag_kind::rx: return (np->rx_opts_wanted & f->rx_bit) != 0;
  case flag_kind::mc_all: return np->mc_all;
  case flag_kind::ra_isolate: return np->ra_isolate;
  case flag_kind::sndflow: return np->flowinfo_from_user;
  case flag_kind::dontfrag: return np->no_frag;
  case flag_kind::freebind: return inet_sk(sk)->freebind;
  }
  // Needed for a kind outside the enumeration; each listed kind has returned above.
  return false;
}

void flag_set(struct sock *sk, const flag_option *f, bool on) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  switch (f->kind) {
  case flag_kind::rx:
    // Only the option's own bit changes, so other ancillary data the socket asked for stays on.
    if (on) np->rx_opts_wanted |= f->rx_bit;
    else np->rx_opts_wanted &= ~f->rx_bit;
    break;
  case flag_kind::mc_all: np->mc_all = on; break;
  case flag_kind::ra_isolate: np->ra_isolate = on; break;
  case flag_kind::sndflow: np->flowinfo_from_user = on; break;
  case flag_kind::dontfrag: np->no_frag = on; break;
  case flag_kind::freebind: inet_sk(sk)->freebind = on; break;
  }
}

// ---- helpers ------------------------------------------------------------------------------------------

bool value_null(struct sockopt_value v) { return v.is_kernel ? !v.kernel : !v.user; }

// Names whose values must be at least an int long.
bool needs_int_length(int name) {
  // Without this test a short value would pass as 0, because ipv6_sockopt_set_switch reads the int
  // only when at least 4 bytes are given. Options missing here check their length in their own
  // case or take a record instead of an int.
  switch (name) {
  case IPV6_UNICAST_HOPS: case IPV6_MULTICAST_LOOP: case SOCK6_PMTU_MODE: case SOCK6_FRAG_MTU:
  case SOCK6_RECV_ERRORS: case SOCK6_ERRORS_EXT: case IPV6_TCLASS: case IPV6_ADDR_PREFERENCES:
  case SOCK6_MIN_HOPCOUNT: case SOCK6_ROUTER_ALERT: case IPV6_V6ONLY:
    return true;
  default:
    return false;
  }
}

bool takes_rtnl(int name) {
  // The listed options change group or anycast memberships, and SOCK6_TO_IPV4 belongs to them
  // because it drops them all. The last test is a range, so each option number between
  // MCAST_JOIN_GROUP and MCAST_MSFILTER also takes the lock.
  return name == SOCK6_TO_IPV4 || name == IPV6_JOIN_GROUP || name == IPV6_LEAVE_GROUP ||
         name == SOCK6_JOIN_ANYCAST || name == SOCK6_LEAVE_ANYCAST || (name >= MCAST_JOIN_GROUP && name <= MCAST_MSFILTER);
}

// The hop limit a socket's unicast sends use when it set none: the cached
// route's, else the namespace default.
int default_hop_limit(struct sock *sk) {
  // The value -1 stands for no answer, both when there is no cached route and when
  // ip6_dst_hoplimit returns something negative.
  int v = -1;
  rcu_read_lock();
  struct route_dst *dst = __sk_dst_get(sk);
  if (dst) v = ip6_dst_hoplimit(dst);
  rcu_read_unlock();
  if (v < 0) v = ipv6_net(sock_net(sk))->devconf_all->hop_limit;
  return v;
}

u32 cached_route_mtu(struct sock *sk) {
  // Returns 0 when the socket has no cached route; both readers of this value turn that into
  // -ENOTCONN.
  u32 mtu = 0;
  rcu_read_lock();
  struct route_dst *dst = __sk_dst_get(sk);
  if (dst) mtu = dst->ops->mtu(dst);
  rcu_read_unlock();
  return mtu;
}

// Source preferences (RFC 5014 flag values).
constexpr int PREFER_SRC_TMP = 0x1, PREFER_SRC_PUBLIC = 0x2, PREFER_SRC_COA = 0x4, PREFER_SRC_CGA = 0x8,
              PREFER_SRC_PUBTMP_DEFAULT = 0x100, PREFER_SRC_HOME = 0x400, PREFER_SRC_NONCGA = 0x800;
// The stored bits are numbered differently from the user's flags: the public preference is 2 in
// both, but the care-of address is 4 and the absence of a bit stands for the default or the home
// address.
constexpr u8 SRCPREF_TMP = 1, SRCPREF_PUBLIC = 2, SRCPREF_COA = 4;

// Each group of flags allows at most one member, and a group with none keeps its stored setting.
// With stored value 2 (public), the request 0x5 replaces public by temporary and adds the care-of
// bit, which gives 5. The request 0x3 names two members of the first group and is refused.
int set_addr_preferences(struct ipv6_sock_info *np, int val) {
  u8 prefs = np->src_prefs;
  switch (val & (PREFER_SRC_TMP | PREFER_SRC_PUBLIC | PREFER_SRC_PUBTMP_DEFAULT)) {
  case 0: break;
  case PREFER_SRC_TMP: prefs = (u8)((prefs & ~SRCPREF_PUBLIC) | SRCPREF_TMP); break;
  case PREFER_SRC_PUBLIC: prefs = (u8)((prefs & ~SRCPREF_TMP) | SRCPREF_PUBLIC); break;
  case PREFER_SRC_PUBTMP_DEFAULT: prefs = (u8)(prefs & ~(SRCPREF_TMP | SRCPREF_PUBLIC)); break;
  default: return -EINVAL;
  }
  switch (val & (PREFER_SRC_HOME | PREFER_SRC_COA)) {
  case 0: break;
  case PREFER_SRC_COA: prefs |= SRCPREF_COA; break;
  case PREFER_SRC_HOME: prefs = (u8)(prefs & ~SRCPREF_COA); break;
  default: return -EINVAL;
  }
  // The CGA flags are checked for contradiction but not stored, so a later read does not show
  // them.
  if ((val & (PREFER_SRC_CGA | PREFER_SRC_NONCGA)) == (PREFER_SRC_CGA | PREFER_SRC_NONCGA)) return -EINVAL;
  // The work is done on a copy and written only here, so a refused request leaves the socket's
  // preferences as they were.
  np->src_prefs = prefs & 7;
  return 0;
}

// Reports one flag from each stored group even when nothing was set: stored 5 gives 0x5, and
// stored 0 gives 0x500, the default source with the home address.
int get_addr_preferences(const struct ipv6_sock_info *np) {
  int v = (np->src_prefs & SRCPREF_TMP) ? PREFER_SRC_TMP
          : (np->src_prefs & SRCPREF_PUBLIC) ? PREFER_SRC_PUBLIC
                                            : PREFER_SRC_PUBTMP_DEFAULT;
  return v | ((np->src_prefs & SRCPREF_COA) ? PREFER_SRC_COA : PREFER_SRC_HOME);
}

// ---- memberships --------------------------------------------------------------------------------------

// The records of the group options: {interface, group} and {interface, group, source},
// each address a 128-byte socket-address slot.
constexpr unsigned int GROUP_REQ_LEN = 132, GROUP_SOURCE_REQ_LEN = 260, MSFILTER_HEADER_LEN = 140;

struct ipv6_mreq {
  struct in6_addr addr;
  int ifindex;
};
static_assert(sizeof(struct ipv6_mreq) == 20, "user ABI record");

u16 slot_family(const u8 *slot) {
  u16 f;
  // The slot sits in a byte array with no promised alignment, hence the copy in place of a cast.
  memcpy(&f, slot, 2);
  return f;
}

int group_join_leave(struct sock *sk, int name, struct sockopt_value optval, unsigned int optlen) {
  // The record has the interface at byte 0 and the group slot at byte 4, which makes 4 + 128 = 132
  // bytes. A longer value is accepted and its tail ignored.
  if (optlen < GROUP_REQ_LEN) return -EINVAL;
  u8 req[GROUP_REQ_LEN];
  if (sockopt_copy_in(req, optval, sizeof(req))) return -EFAULT;
  if (slot_family(req + 4) != AF_INET6) return -EADDRNOTAVAIL;
  int ifindex;
  memcpy(&ifindex, req, 4);
  struct in6_addr group;
  memcpy(&group, req + 4 + 8, 16);  // sin6_addr of the slot
  return name == MCAST_JOIN_GROUP ? ipv6_sock_mc_join(sk, ifindex, &group)
                                   : ipv6_sock_mc_drop(sk, ifindex, &group);
}

int group_source_change(struct sock *sk, int name, struct sockopt_value optval, unsigned int optlen) {
  if (optlen < GROUP_SOURCE_REQ_LEN) return -EINVAL;
  u8 req[GROUP_SOURCE_REQ_LEN];
  if (sockopt_copy_in(req, optval, sizeof(req))) return -EFAULT;
  // The second slot, the source, begins at byte 132 and its address at byte 140. Both slots have
  // to be IPv6.
  if (slot_family(req + 4) != AF_INET6 || slot_family(req + 132) != AF_INET6) return -EADDRNOTAVAIL;
  struct ipv6_group_source_req sreq;
  memcpy(&sreq.ifindex, req, 4);
  memcpy(&sreq.group, req + 4 + 8, 16);
  memcpy(&sreq.source, req + 132 + 8, 16);
  switch (name) {
  // Blocking adds a source to the exclude list and unblocking takes it off; joining and leaving a
  // source do the same with the include list.
  case MCAST_BLOCK_SOURCE: return ipv6_sock_source_change(true, MCAST_EXCLUDE, sk, &sreq);
  case MCAST_UNBLOCK_SOURCE: return ipv6_sock_source_change(false, MCAST_EXCLUDE, sk, &sreq);
  case MCAST_JOIN_SOURCE_GROUP: {
    int err = ipv6_sock_mc_join_with_mode(sk, sreq.ifindex, &sreq.group, MCAST_INCLUDE);
    // -EADDRINUSE means that the socket is already a member of the group, which is normal when it
    // adds a further source, so only other errors stop here.
    if (err && err != -EADDRINUSE) return err;
    return ipv6_sock_source_change(true, MCAST_INCLUDE, sk, &sreq);
  }
  default: return ipv6_sock_source_change(false, MCAST_INCLUDE, sk, &sreq);
  }
}

// The part of an option value from byte off on.
struct sockopt_value value_at(struct sockopt_value v, unsigned int off) {
  // The option value points either to kernel or to user memory, and just the pointer in use is
  // moved on.
  if (v.is_kernel) v.kernel = (u8 *)v.kernel + off;
  else v.user = (u8 __user *)v.user + off;
  return v;
}

int msfilter_set(struct sock *sk, struct sockopt_value optval, unsigned int optlen) {
  // The header holds the interface at 0, the group slot at 4, the mode at 132 and the source count
  // at 136. The source slots follow from byte 140, 128 bytes each, so three sources need 140 + 384
  // = 524 bytes.
  if (optlen < MSFILTER_HEADER_LEN) return -EINVAL;
  if (optlen > (unsigned int)sysctl_optmem_max) return -ENOBUFS;
  u8 head[MSFILTER_HEADER_LEN];
  if (sockopt_copy_in(head, optval, sizeof(head))) return -EFAULT;
  u32 count;  // after the interface, the group slot and the mode
  memcpy(&count, head + 136, 4);
  // From 0x1FFFFFF sources on, 140 + 128 * count no longer fits in 32 bits. The tighter limit in
  // practice is the configured maximum. Both are tested before the count is used for a size or an
  // offset.
  if (count >= 0x1FFFFFF || count > (u32)sysctl_mld_max_msf) return -ENOBUFS;
  if ((u64)optlen < MSFILTER_HEADER_LEN + 128ull * count) return -EINVAL;
  struct ipv6_group_filter gf;
  memcpy(&gf.ifindex, head, 4);
  memcpy(&gf.group, head + 4 + 8, 16);
  memcpy(&gf.fmode, head + 132, 4);
  gf.numsrc = count;
  struct in6_addr *srcs = nullptr;
  // A count of 0 is valid and passes a null list on.
  if (count) {
    srcs = (struct in6_addr *)kmalloc(count * sizeof(struct in6_addr), GFP_KERNEL_ACCOUNT);
    if (!srcs) return -ENOMEM;
    for (u32 i = 0; i < count; i++) {
      // The slots are copied one at a time, so the stack holds 128 bytes and the heap just the
      // 16-byte addresses, however long the list is.
      u8 slot[128];
      if (sockopt_copy_in(slot, value_at(optval, MSFILTER_HEADER_LEN + 128 * i), sizeof(slot))) {
        kfree(srcs);
        return -EFAULT;
      }
      memcpy(&srcs[i], slot + 8, 16);
    }
  }
  int err = ipv6_sock_filter_set(sk, &gf, srcs);
  // The list is freed whatever the outcome, so ipv6_sock_filter_set must not keep a pointer to it.
  kfree(srcs);
  return err;
}

// ---- turning a connected socket into an IPv4 one ---------------------------------------------------

int convert_to_ipv4(struct sock *sk, int val, unsigned int optlen) {
  // All refusals come before the first change, so a socket that gets an error is still a complete
  // IPv6 socket. From the release of the flow labels on nothing can fail.
  if (optlen < 4 || val != AF_INET) return -EINVAL;
  if (sk->type == SOCK_RAW) return -ENOPROTOOPT;
  struct proto *to;
  bool stream = false;
  if (sk->protocol == IPPROTO_UDP_NUM || sk->protocol == IPPROTO_UDPLITE_NUM) {
    // Corked data was started as an IPv6 datagram and could not be finished by the IPv4 code, so
    // the application has to send or drop it first.
    if (((struct udp_sock *)sk)->cork_pending == AF_INET6) return -EBUSY;
    to = sk->protocol == IPPROTO_UDP_NUM ? &udp_prot : &udplite_prot;
  } else if (sk->protocol == 6) {
    // A TCP connection to an IPv4-mapped peer already runs over IPv4.
    if (sk->common.proto != &tcpv6_prot) return -EBUSY;
    to = &tcp_prot;
    stream = true;
  } else {
    return -ENOPROTOOPT;
  }
  if (sk->common.state != STATE_ESTABLISHED) return -ENOTCONN;
  // Only a peer with an IPv4-mapped address can be reached after the change, and a socket
  // restricted to IPv6 may not leave it.
  if (sk->common.ipv6_only || !ipv6_addr_v4mapped(sk_v6_daddr(sk))) return -EADDRNOTAVAIL;
  flow_label_socket_release_all(sk);
  ipv6_sock_mc_leave_all_locked(sk);  // the routing lock is held (takes_rtnl)
  __ipv6_socket_anycast_close(sk);
  struct net_namespace *net = sock_net(sk);
  // Both counters are changed with bottom halves off, so the socket moves from one protocol's
  // in-use count to the other's without a softirq in between. The first call reads common.proto,
  // so it must come before the assignment below.
  local_bh_disable();
  sock_prot_inuse_add(net, sk->common.proto, -1);
  sock_prot_inuse_add(net, to, 1);
  local_bh_enable();
  sk->common.proto = to;
  if (stream) {
    if (sk->socket) sk->socket->ops = &inet_stream_ops;
    inet_csk(sk)->af_ops = &ipv4_specific;
    sk->common.family = AF_INET;
    // The segment size depends on the length of the network header, so it is worked out again once
    // af_ops points to the IPv4 operations.
    tcp_sync_mss(sk, inet_csk(sk)->pmtu_cookie);
  } else {
    if (sk->socket) sk->socket->ops = &inet_dgram_ops;
    sk->common.family = AF_INET;
  }
  // What only the IPv6 teardown would free goes now: the socket no longer
  // runs it.  The transmit options, the saved options packet and a kept
  // path-MTU notice.
  struct ipv6_sock_info *np = inet6_sk(sk);
  // A plain exchange: the IPv4 socket keeps its route and segment size.
  ipv6_tx_options_release(sk, (struct ipv6_tx_options *)__atomic_exchange_n(&np->tx_opts, nullptr, __ATOMIC_ACQ_REL));
  // The exchange reads and clears the pointer in one step, so no later reader finds the packet
  // that is freed here; a null result is harmless to kfree_skb.
  kfree_skb(__atomic_exchange_n(&np->saved_rx_pkt, nullptr, __ATOMIC_ACQ_REL));
  kfree_skb(__atomic_exchange_n(&np->pending_rxpmtu, nullptr, __ATOMIC_ACQ_REL));
  return 0;
}

// ---- setting ------------------------------------------------------------------------------------------

// A segment-routing header given as a sticky routing header: consistent,
// and exactly as long as the option.
bool srh_acceptable(const u8 *h, unsigned int len) {
  // The minimum of 8 bytes guarantees that the fixed part of the header can be read before
  // seg6_srh_check looks at it.
  return len >= 8 && len <= 2048 && seg6_srh_check((const struct ipv6_sr_hdr *)h, (int)len, false);
}

// Sets (or, with length 0, removes) one sticky extension header.
int set_sticky_header(struct sock *sk, int name, struct sockopt_value optval, unsigned int optlen) {
  struct net_namespace *net = sock_net(sk);
  // The routing header is the one sticky header that may be set without CAP_NET_RAW.
  if (name != IPV6_RTHDR && !ns_capable(net->user_ns, CAP_NET_RAW)) return -EPERM;
  u8 *hdr = nullptr;
  if (optlen) {
    if (value_null(optval)) return -EINVAL;
    // Extension headers come in units of 8 bytes, so other lengths are refused, and the 2-byte
    // minimum keeps hdr[1] inside the buffer.
    if (optlen < 2 || (optlen & 7) || optlen > 2040) return -EINVAL;
    hdr = (u8 *)kmalloc(optlen, GFP_KERNEL);
    if (!hdr) return -ENOMEM;
    if (sockopt_copy_in(hdr, optval, optlen)) {
      kfree(hdr);
      return -EFAULT;
    }
    // The second byte of an extension header gives its length in 8-byte units beyond the first. A
    // value of 2 means 24 bytes, which fits an option of 24 but not one of 16.
    if (((unsigned int)hdr[1] + 1) * 8 > optlen) {
      kfree(hdr);
      return -EINVAL;
    }
  }
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct ipv6_tx_options *old = (struct ipv6_tx_options *)np->tx_opts;
  // The change goes into a new block while the socket keeps the old one, so a failure here or in
  // the check below needs no undoing. A null hdr, from length 0, removes the header.
  struct ipv6_tx_options *opt = txoptions_rebuild(sk, old, name, hdr);
  // The rebuilt block must hold its own copy of the header, since the temporary one ends here.
  kfree(hdr);
  if (IS_ERR(opt)) return (int)PTR_ERR(opt);
  // Only segment-routing headers are sent from a socket's routing header.
  if (name == IPV6_RTHDR && opt && opt->srcrt && !srh_acceptable(opt->srcrt, optlen)) {
    // The new block was never attached to the socket, so releasing it leaves the former options in
    // force.
    ipv6_tx_options_release(sk, opt);
    return -EINVAL;
  }
  // The swap returns the block that was attached before, and its reference is dropped only after
  // the new one is in place.
  old = ipv6_tx_options_swap(sk, opt);
  ipv6_tx_options_release(sk, old);
  return 0;
}

// The sticky options as one control-message buffer (the old form): parsed
// into a block that holds the buffer; length 0 removes them.
int set_option_buffer(struct sock *sk, struct sockopt_value optval, unsigned int optlen) {
  struct ipv6_tx_options *opt = nullptr;
  if (optlen) {
    if (optlen > 65536) return -EINVAL;
    if (value_null(optval)) return -EFAULT;  // nothing to copy the buffer from
    // The block and the copied buffer form one allocation, with the buffer right behind the
    // structure at opt + 1. The parsed header pointers can therefore point into the buffer for as
    // long as the block lives.
    int size = (int)(sizeof(struct ipv6_tx_options) + optlen);
    opt = (struct ipv6_tx_options *)sock_kmalloc(sk, size, GFP_KERNEL);
    if (!opt) return -ENOBUFS;
    memset(opt, 0, sizeof(*opt));
    opt->refcount = 1;
    // The full size is recorded because the memory is charged to the socket and the release has to
    // give back the same amount.
    opt->tot_len = size;
    if (sockopt_copy_in(opt + 1, optval, optlen)) {
      ipv6_tx_options_release(sk, opt);
      return -EFAULT;
    }
    // The buffer is run through the parser used for control messages of a send. The flow is
    // scratch here and is discarded; what counts is what the parser enters in opt.
    struct sock_msg msg = {};
    msg.control = opt + 1;
    msg.controllen = optlen;
    struct flowi6 fl6 = {};
    fl6.oif = sk->common.bound_ifindex;
    fl6.mark = sk->mark;
    struct ipv6_cmsg_cookie ipc6;
    ipv6_cmsg_cookie_init(sk, &ipc6);
    ipc6.opt = opt;
    int err = ip6_datagram_send_ctl(sock_net(sk), sk, &msg, &fl6, &ipc6);
    if (err < 0) {
      ipv6_tx_options_release(sk, opt);
      return err;
    }
  }
  // With length 0 opt is still null, and the swap then leaves the socket without options.
  ipv6_tx_options_release(sk, ipv6_tx_options_swap(sk, opt));
  return 0;
}

int get_sticky_header(struct sock *sk, int name, char __user *optval, int __user *optlen) {
  int len;
  if (_copy_from_user(&len, optlen, 4)) return -EFAULT;
  if (len < 0) return -EINVAL;
  // The caller holds the socket lock.
  const auto *opt = (const struct ipv6_tx_options *)inet6_sk(sk)->tx_opts;
  const u8 *h = nullptr;
  if (opt) {
    switch (name) {
    case IPV6_HOPOPTS: h = opt->hopopt; break;
    case IPV6_RTHDRDSTOPTS: h = opt->dst0opt; break;
    case IPV6_RTHDR: h = opt->srcrt; break;
    // The remaining name that reaches this function is IPV6_DSTOPTS, the destination options
    // behind the routing header.
    default: h = opt->dst1opt; break;
    }
  }
  int n = 0;
  int err = 0;
  if (h) {
    // The header's own length byte gives the size, cut to the caller's buffer: a 16-byte header
    // read with length 10 yields 10 bytes and reports 10. Without such a header the call succeeds
    // and reports 0.
    n = ((int)h[1] + 1) * 8;
    if (n > len) n = len;
    if (_copy_to_user(optval, h, (size_t)n)) err = -EFAULT;
  }
  if (err) return err;
  return _copy_to_user(optlen, &n, 4) ? -EFAULT : 0;
}

// Runs with the socket lock held, and with the routing lock for the names in takes_rtnl. The
// argument val is the first int of the value, or 0 if fewer than 4 bytes were given, so the cases
// that depend on it check optlen themselves or rely on needs_int_length.
int set_switch(struct sock *sk, int name, struct sockopt_value optval, unsigned int optlen, int val) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct inet_sock *inet = inet_sk(sk);
  struct net_namespace *net = sock_net(sk);
  bool on = val != 0;
  // This also covers a socket already turned into an IPv4 one, which from then on has no options
  // of this level.
  if (sk->common.family != AF_INET6) return -ENOPROTOOPT;
  if (const flag_option *f = find_flag(name)) {
    if (optlen < 4 && !f->any_length) return -EINVAL;
    flag_set(sk, f, on);
    return 0;
  }
  if (needs_int_length(name) && optlen < 4) return -EINVAL;
  switch (name) {
  case SOCK6_TO_IPV4:
    return convert_to_ipv4(sk, val, optlen);
  case IPV6_UNICAST_HOPS:
    // -1 is stored as it is and means no own limit; get_switch then reports default_hop_limit.
    if (val < -1 || val > 255) return -EINVAL;
    np->uc_hops = (s16)val;
    return 0;
  case IPV6_MULTICAST_IF:
    if (sk->type == SOCK_STREAM) return -ENOPROTOOPT;
    if (optlen < 4) return -EINVAL;
    if (val) {
      rcu_read_lock();
      struct net_device *dev = dev_get_by_index_rcu(net, val);
      int master = l3mdev_master_ifindex_rcu(dev);
      // After the unlock dev is only compared with null and not followed, since the device may be
      // gone by then.
      rcu_read_unlock();
      if (!dev) return -ENODEV;
      // A bound socket takes another device only when the bound one is its L3 master.
      if (sk->common.bound_ifindex && sk->common.bound_ifindex != val && sk->common.bound_ifindex != master)
        return -EINVAL;
    }
    // The value 0 skips the device checks and takes the chosen interface back.
    np->mc_out_ifindex = val;
    return 0;
  case IPV6_MULTICAST_HOPS:
    if (sk->type == SOCK_STREAM) return -ENOPROTOOPT;
    if (optlen < 4 || val < -1 || val > 255) return -EINVAL;
    // Unlike the unicast limit, -1 is replaced at once, by the multicast default of 1.
    np->mc_hops = (s16)(val == -1 ? 1 : val);
    return 0;
  case IPV6_MULTICAST_LOOP:
    if (val != 0 && val != 1) return -EINVAL;
    np->mc_loop = on;
    return 0;
  case IPV6_JOIN_GROUP:
  case IPV6_LEAVE_GROUP: {
    if (optlen < sizeof(struct ipv6_mreq)) return -EINVAL;
    // Connection-oriented sockets cannot be members of a group.
    if (inet->is_conn_sock) return -EPROTO;
    struct ipv6_mreq mreq;
    if (sockopt_copy_in(&mreq, optval, sizeof(mreq))) return -EFAULT;
    return name == IPV6_JOIN_GROUP ? ipv6_sock_mc_join(sk, mreq.ifindex, &mreq.addr)
                                   : ipv6_sock_mc_drop(sk, mreq.ifindex, &mreq.addr);
  }
  case SOCK6_ROUTER_ALERT:
    return ip6_router_alert_control(sk, val);
  case SOCK6_PMTU_MODE:
    if (val < PMTU6_DONT || val > PMTU6_OMIT) return -EINVAL;
    np->pmtu_mode = (u8)val;
    return 0;
  case SOCK6_FRAG_MTU:
    // 1280 is the smallest MTU that IPv6 allows on a link; 0 is let through and clears the limit.
    if (val && val < 1280) return -EINVAL;
    np->frag_limit = (u32)val;
    return 0;
  case SOCK6_RECV_ERRORS:
    np->report_errors = on;
    // Errors queued so far are thrown away, so that they do not turn up after the application has
    // switched reporting off.
    if (!on) skb_queue_purge(&sk->error_queue);
    return 0;
  case IPV6_V6ONLY:
    // A socket with a local port number has already been checked for conflicts under the old
    // setting, so the option has to be set before binding.
    if (inet_num(sk)) return -EINVAL;
    sk->common.ipv6_only = on;
    return 0;
  case SOCK6_JOIN_ANYCAST:
  case SOCK6_LEAVE_ANYCAST:
  {
    if (optlen < sizeof(struct ipv6_mreq)) return -EINVAL;
    struct ipv6_mreq mreq;
    if (sockopt_copy_in(&mreq, optval, sizeof(mreq))) return -EFAULT;
    // The routing lock is held (takes_rtnl).
    return name == SOCK6_JOIN_ANYCAST ? ipv6_socket_anycast_join(sk, mreq.ifindex, &mreq.addr)
                                      : ipv6_socket_anycast_leave(sk, mreq.ifindex, &mreq.addr);
  }
  case SOCK6_ERRORS_EXT:
    if (val != 0 && val != 1) return -EINVAL;
    np->errors_ext = on;
    return 0;
  case SOCK6_FLOWLABEL_REQUEST:
    return flow_label_request_handle(sk, optval, optlen);
  case SOCK6_IPSEC_POLICY:
  case SOCK6_XFRM_POLICY:
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
    return xfrm_user_policy(sk, name, optval.is_kernel ? optval.kernel : (const void *)optval.user, (int)optlen,
                            optval.is_kernel);
  case MCAST_JOIN_GROUP:
  case MCAST_LEAVE_GROUP:
    return group_join_leave(sk, name, optval, optlen);
  case MCAST_BLOCK_SOURCE: case MCAST_UNBLOCK_SOURCE: case MCAST_JOIN_SOURCE_GROUP: case MCAST_LEAVE_SOURCE_GROUP:
    return group_source_change(sk, name, optval, optlen);
  case MCAST_MSFILTER:
    return msfilter_set(sk, optval, optlen);
  case IPV6_PKTINFO: {
    if (optlen < sizeof(struct in6_pktinfo) || value_null(optval)) return -EINVAL;
    struct in6_pktinfo info;
    if (sockopt_copy_in(&info, optval, sizeof(info))) return -EFAULT;
    // A bound socket takes another interface only when the bound one is its L3 master.
    if (sk->common.bound_ifindex && info.ipi6_ifindex && info.ipi6_ifindex != sk->common.bound_ifindex) {
      rcu_read_lock();
      // For example, a socket bound to an L3 master with index 7 may name interface 3 if 3 is
      // enslaved to 7, but not an unrelated interface 4.
      bool slave = l3mdev_master_ifindex_by_index(sock_net(sk), info.ipi6_ifindex) == sk->common.bound_ifindex;
      rcu_read_unlock();
      if (!slave) return -EINVAL;
    }
    np->pinned_pktinfo.ipi6_ifindex = info.ipi6_ifindex;
    np->pinned_pktinfo.ipi6_addr = info.ipi6_addr;
    return 0;
  }
  case SOCK6_OLD_PKTOPTIONS:
    return set_option_buffer(sk, optval, optlen);
  case IPV6_HOPOPTS: case IPV6_RTHDRDSTOPTS: case IPV6_RTHDR: case IPV6_DSTOPTS:
    return set_sticky_header(sk, name, optval, optlen);
  case IPV6_TCLASS:
    if (val < -1 || val > 255) return -EINVAL;
    // Here -1 means back to the default, and is stored as class 0.
    np->tx_tclass = (u8)(val == -1 ? 0 : val);
    return 0;
  case SOCK6_AUTO_FLOWLABEL:
    np->autoflowlabel = on;
    // Marks the setting as an explicit choice, so that switching it off can be told from never
    // having set it.
    np->autoflowlabel_set = 1;
    return 0;
  case IPV6_ADDR_PREFERENCES:
    return set_addr_preferences(np, val);
  case SOCK6_MIN_HOPCOUNT:
    if (val < 0 || val > 255) return -EINVAL;
    np->min_rx_hops = (u8)val;
    return 0;
  case SOCK6_TPROXY:
    // Privilege is needed only to switch the option on; anyone may switch it off.
    if (on && !ns_capable(net->user_ns, CAP_NET_RAW) && !ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
    if (optlen < 4) return -EINVAL;
    inet->transparent = on;
    return 0;
  case SOCK6_UNICAST_IF: {
    if (optlen != 4) return -EINVAL;
    // The index is passed in network byte order. On a little-endian machine interface 3 arrives as
    // 0x03000000 and is swapped back to 3; get_switch swaps it again.
    int ifindex = (int)__builtin_bswap32((u32)val);
    if (!ifindex) {
      np->uc_out_ifindex = 0;
      return 0;
    }
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
    rcu_read_unlock();
    if (!dev) return -EADDRNOTAVAIL;
    // A bound socket may clear the setting, which returned above, but cannot choose an interface,
    // not even the one it is bound to.
    if (sk->common.bound_ifindex) return -EINVAL;
    np->uc_out_ifindex = ifindex;
    return 0;
  }
  default:
    return -ENOPROTOOPT;
  }
}

int ipv6_sockopt_set_switch(struct sock *sk, int name, struct sockopt_value optval, unsigned int optlen) {
  int val = 0;
  // A value shorter than an int is not an error at this point, because some options accept one and
  // record options do their own copying.
  if (!value_null(optval) && optlen >= 4 && sockopt_copy_in(&val, optval, 4)) return -EFAULT;
  // The multicast routing options leave before any lock is taken, since mr6_setsockopt takes the
  // routing lock itself.
  if (name >= MRT6_BASE && name <= MRT6_MAX) return mr6_setsockopt(sk, name, optval, optlen);
  bool rtnl = takes_rtnl(name);
  // The routing lock goes outside the socket lock, here as in the getter. Taking them in the other
  // order on any path could deadlock.
  if (rtnl) rtnl_lock();
  lock_sock(sk);
  int err = set_switch(sk, name, optval, optlen, val);
  release_sock(sk);
  if (rtnl) rtnl_unlock();
  return err;
}

// ---- reading ------------------------------------------------------------------------------------------

int put_int_value(char __user *optval, int __user *optlen, int val) {
  int len;
  if (_copy_from_user(&len, optlen, 4)) return -EFAULT;
  // The unsigned comparison also catches negative lengths, which are therefore treated like 4 and
  // not refused.
  if ((unsigned int)len > 4) len = 4;
  if (_copy_to_user(optlen, &len, 4) || _copy_to_user(optval, &val, (size_t)len)) return -EFAULT;
  return 0;
}

// The old packet-options read of a stream socket: the ancillary data of the
// last segment that carried options it asked for, else what its state
// remembers of the last segments (the caller holds the socket lock).
int get_saved_options(struct sock *sk, char __user *optval, int __user *optlen) {
  if (sk->type != SOCK_STREAM) return -ENOPROTOOPT;
  int len;
  if (_copy_from_user(&len, optlen, 4)) return -EFAULT;
  if (len < 0) return -EINVAL;
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct sock_msg msg = {};
  // The caller's buffer is used directly as a control-message buffer, and each message written
  // lowers controllen by the space it took.
  msg.control_user = optval;
  msg.control_is_user = true;
  msg.controllen = (size_t)len;
  if (struct skbuff *skb = np->saved_rx_pkt) {
    ip6_datagram_recv_ctl(sk, &msg, skb);
  } else {
    struct {
      struct in6_addr addr;
      int ifindex;
    } info;
    static_assert(sizeof(info) == 20, "user ABI record");
    // With a multicast interface set, the peer's address and that interface are reported;
    // otherwise the address and interface pinned with IPV6_PKTINFO.
    info.addr = np->mc_out_ifindex ? *sk_v6_daddr(sk) : np->pinned_pktinfo.ipi6_addr;
    info.ifindex = np->mc_out_ifindex ? np->mc_out_ifindex : np->pinned_pktinfo.ipi6_ifindex;
    // The traffic class is bits 20 to 27 of the flow word in host order: 0x0B812345 shifted right
    // by 20 is 0xB8.
    int hops = np->mc_hops, tclass = (int)((__builtin_bswap32(np->rx_flowinfo_seen) >> 20) & 0xff);
    if (np->rx_opts_wanted & rx_pktinfo) put_cmsg(&msg, SOL_IPV6, IPV6_PKTINFO, sizeof(info), &info);
    if (np->rx_opts_wanted & rx_hoplimit) put_cmsg(&msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof(hops), &hops);
    if (np->rx_opts_wanted & rx_tclass) put_cmsg(&msg, SOL_IPV6, IPV6_TCLASS, sizeof(tclass), &tclass);
    if (np->rx_opts_wanted & rx_pktinfo_old) put_cmsg(&msg, SOL_IPV6, IPV6_2292PKTINFO, sizeof(info), &info);
    if (np->rx_opts_wanted & rx_hoplimit_old) put_cmsg(&msg, SOL_IPV6, IPV6_2292HOPLIMIT, sizeof(hops), &hops);
    if (np->rx_opts_wanted & rx_flowinfo)
      put_cmsg(&msg, SOL_IPV6, IPV6_FLOWINFO_CMSG, sizeof(np->rx_flowinfo_seen), &np->rx_flowinfo_seen);
  }
  // What is left in controllen was not used, so the difference is the length written: a buffer of
  // 100 with 60 left reports 40.
  len -= (int)msg.controllen;
  return _copy_to_user(optlen, &len, 4) ? -EFAULT : 0;
}

int get_switch(struct sock *sk, int name, char __user *optval, int __user *optlen) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct net_namespace *net = sock_net(sk);
  if (const flag_option *f = find_flag(name)) return put_int_value(optval, optlen, flag_get(sk, f));
  int val;
  switch (name) {
  case SOCK6_TO_IPV4:
    if (sk->protocol != 6 && sk->protocol != 17 && sk->protocol != 136) return -ENOPROTOOPT;
    if (sk->common.state != STATE_ESTABLISHED) return -ENOTCONN;
    // The setter's caller and the getter's caller both admit IPv6 sockets only, so a converted
    // socket never gets this far.
    val = sk->common.family;
    break;
  case SOCK6_OLD_PKTOPTIONS: return get_saved_options(sk, optval, optlen);
  case IPV6_UNICAST_HOPS:
    val = np->uc_hops >= 0 ? np->uc_hops : default_hop_limit(sk);
    break;
  case IPV6_MULTICAST_HOPS:
    val = np->mc_hops >= 0 ? np->mc_hops : default_hop_limit(sk);
    break;
  case IPV6_MULTICAST_IF: val = np->mc_out_ifindex; break;
  case IPV6_MULTICAST_LOOP: val = np->mc_loop; break;
  case SOCK6_PMTU_MODE: val = np->pmtu_mode; break;
  case SOCK6_FRAG_MTU:
    val = (int)cached_route_mtu(sk);
    // Here 0 means that there is no cached route; the option reads the route's MTU, not the limit
    // that was set under the same name.
    if (!val) return -ENOTCONN;
    break;
  case SOCK6_RECV_ERRORS: val = np->report_errors; break;
  case IPV6_V6ONLY: val = sk->common.ipv6_only; break;
  case SOCK6_ERRORS_EXT: val = np->errors_ext; break;
  case SOCK6_FLOWLABEL_REQUEST: {
    int len;
    struct flow_label_request req;
    if (_copy_from_user(&len, optlen, 4)) return -EFAULT;
    if (len < (int)sizeof(req)) return -EINVAL;
    // The option value is input as well as output: it carries the request, and the answer
    // overwrites it in the same buffer.
    if (_copy_from_user(&req, optval, sizeof(req))) return -EFAULT;
    if (req.action != 0) return -EINVAL;  // only a get reads
    int err = flow_label_query(sk, &req, req.flags);
    if (err) return err;
    len = (int)sizeof(req);
    if (_copy_to_user(optlen, &len, 4) || _copy_to_user(optval, &req, sizeof(req))) return -EFAULT;
    return 0;
  }
  case MCAST_MSFILTER: {
    int len;
    if (_copy_from_user(&len, optlen, 4)) return -EFAULT;
    if (len < (int)MSFILTER_HEADER_LEN) return -EINVAL;
    u8 head[MSFILTER_HEADER_LEN];
    if (_copy_from_user(head, optval, sizeof(head))) return -EFAULT;
    if (slot_family(head + 4) != AF_INET6) return -EADDRNOTAVAIL;
    struct ipv6_group_filter gf;
    memcpy(&gf.ifindex, head, 4);
    memcpy(&gf.group, head + 4 + 8, 16);
    memcpy(&gf.fmode, head + 132, 4);
    memcpy(&gf.numsrc, head + 136, 4);
    // Never more sources than the caller's buffer holds, whatever its count says.
    u32 room = (u32)(len - (int)MSFILTER_HEADER_LEN) / 128;
    // A buffer of 524 bytes has room for (524 - 140) / 128 = 3 sources, so a count of 10 is
    // lowered to 3 before the query.
    if (gf.numsrc > room) gf.numsrc = room;
    u32 asked = gf.numsrc;
    int err = ipv6_sock_filter_get(sk, &gf, optval + MSFILTER_HEADER_LEN);
    if (err) return err;
    // The query replaces gf.numsrc, and the smaller of the two counts is what the buffer really
    // received. If 2 were asked for and the query leaves 5, the length becomes 140 + 256 = 396
    // while the header still says 5.
    u32 copied = asked < gf.numsrc ? asked : gf.numsrc;
    len = (int)(MSFILTER_HEADER_LEN + 128 * copied);
    // Only the mode and the count are replaced; the interface and group go back as the caller sent
    // them.
    memcpy(head + 132, &gf.fmode, 4);
    memcpy(head + 136, &gf.numsrc, 4);
    if (_copy_to_user(optlen, &len, 4) || _copy_to_user(optval, head, sizeof(head))) return -EFAULT;
    return 0;
  }
  case IPV6_HOPOPTS: case IPV6_RTHDRDSTOPTS: case IPV6_RTHDR: case IPV6_DSTOPTS:
    return get_sticky_header(sk, name, optval, optlen);
  case IPV6_PATHMTU: {
    int len;
    if (_copy_from_user(&len, optlen, 4)) return -EFAULT;
    if (len < (int)sizeof(struct ip6_mtuinfo)) return -EINVAL;
    struct ip6_mtuinfo info = {};
    info.ip6m_mtu = cached_route_mtu(sk);
    if (!info.ip6m_mtu) return -ENOTCONN;
    len = (int)sizeof(info);
    if (_copy_to_user(optval, &info, sizeof(info)) || _copy_to_user(optlen, &len, 4)) return -EFAULT;
    return 0;
  }
  case IPV6_TCLASS: val = np->tx_tclass; break;
  case SOCK6_AUTO_FLOWLABEL:
    val = ip6_auto_flowlabel_enabled(net, np);
    break;
  case IPV6_ADDR_PREFERENCES: val = get_addr_preferences(np); break;
  case SOCK6_MIN_HOPCOUNT: val = np->min_rx_hops; break;
  case SOCK6_TPROXY: val = inet_sk(sk)->transparent; break;
  case SOCK6_UNICAST_IF: val = (int)__builtin_bswap32((u32)np->uc_out_ifindex); break;
  default:
    return -ENOPROTOOPT;
  }
  return put_int_value(optval, optlen, val);
}

int ipv6_sockopt_get_switch(struct sock *sk, int name, char __user *optval, int __user *optlen) {
  // Handled before the family test and outside the locks, because mr6_getsockopt does its own test
  // of the socket.
  if (name >= MRT6_BASE && name <= MRT6_MAX) return mr6_getsockopt(sk, name, optval, optlen);
  if (sk->common.family != AF_INET6) return -ENOPROTOOPT;
  bool rtnl = name == MCAST_MSFILTER;  // the membership lists change only under the routing lock
  if (rtnl) rtnl_lock();
  lock_sock(sk);
  int err = get_switch(sk, name, optval, optlen);
  release_sock(sk);
  if (rtnl) rtnl_unlock();
  return err;
}

// ---- the router-alert list ----------------------------------------------------------------------------

struct ra_chain_entry {
  struct ra_chain_entry *next;
  struct sock *sk;
  int sel;
};

// One list serves all namespaces, and it is read and changed only under ip6_ra_lock.
struct ra_chain_entry *ip6_ra_list;
// One processor: a lock taken with bottom halves off serves the readers in packet receive too.
DEFINE_SPINLOCK(ip6_ra_lock);

} // namespace

int ip6_router_alert_control(struct sock *sk, int sel) {
  // Only raw sockets of protocol 255 can be listed, which is why ip6_ra_chain_deliver may hand
  // packets to raw6_rcv_one without a further test.
  if (sk->type != SOCK_RAW || inet_num(sk) != IPPROTO_RAW_NUM) return -ENOPROTOOPT;
  struct ra_chain_entry *fresh = nullptr;
  if (sel >= 0) {
    // Allocated before the spinlock is taken, because GFP_KERNEL may sleep. A value of 0 or more
    // registers the socket, and a negative one removes it and needs no entry.
    fresh = (struct ra_chain_entry *)kzalloc(sizeof(*fresh), GFP_KERNEL);
    if (!fresh) return -ENOMEM;
  }
  spin_lock_bh(&ip6_ra_lock);
  // The walk keeps the address of the link, not of the entry. Removing then needs no special case
  // for the head, and after a full walk rap is the null link at the end, where a new entry is
  // appended.
  struct ra_chain_entry **rap = &ip6_ra_list;
  for (; *rap; rap = &(*rap)->next) {
    if ((*rap)->sk != sk) continue;
    if (sel >= 0) {
      spin_unlock_bh(&ip6_ra_lock);
      // A socket can be listed only once; the entry prepared in advance is dropped.
      kfree(fresh);
      return -EADDRINUSE;
    }
    struct ra_chain_entry *ra = *rap;
    *rap = ra->next;
    spin_unlock_bh(&ip6_ra_lock);
    // The entry is already unlinked and no reader can find it, so its reference and memory are
    // given back outside the lock.
    sock_put(sk);
    kfree(ra);
    return 0;
  }
  if (!fresh) {
    spin_unlock_bh(&ip6_ra_lock);
    // Reached when removal was asked for and the socket is not listed.
    return -ENOBUFS;
  }
  fresh->sk = sk;
  fresh->sel = sel;
  // The reference is taken before the entry becomes reachable through the list.
  sock_hold(sk);
  *rap = fresh;
  spin_unlock_bh(&ip6_ra_lock);
  return 0;
}

bool ip6_ra_chain_deliver(struct skbuff *skb, int sel) {
  struct net_device *dev = skb->dev;
  struct net_namespace *net = dev_net(dev);
  // Delivery runs one match behind: each earlier match gets a clone when the next is found, and
  // the last gets skb itself. Three matches thus cost two clones. True means that skb was handed
  // over; on false the caller still owns it. If a clone cannot be made, that socket misses the
  // packet and the others are still served.
  struct sock *last = nullptr;
  spin_lock_bh(&ip6_ra_lock);
  for (struct ra_chain_entry *ra = ip6_ra_list; ra; ra = ra->next) {
    struct sock *sk = ra->sk;
    if (ra->sel != sel || (sk->common.bound_ifindex && sk->common.bound_ifindex != dev->ifindex)) continue;
    // A socket receives packets from other namespaces too unless it set the isolate flag, since
    // the list is common to all of them.
    if (inet6_sk(sk)->ra_isolate && !net_eq(sock_net(sk), net)) continue;
    if (last) {
      struct skbuff *clone = skb_clone(skb, GFP_ATOMIC);
      if (clone) raw6_rcv_one(last, clone);
    }
    last = sk;
  }
  if (last) raw6_rcv_one(last, skb);
  // The lock is held across the deliveries, so that no socket can be unlisted and released while
  // last still points to it.
  spin_unlock_bh(&ip6_ra_lock);
  return last != nullptr;
}

int ipv6_setsockopt(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen) {
  if (level == 0) {
    // Level 0 is the IPv4 level. Its options go through the UDP protocol's handler whatever the
    // socket's own protocol is, except for raw IPv6 sockets, which are refused.
    if (sk->common.proto == &raw6_proto_desc) return -ENOPROTOOPT;
    return udp_prot.setsockopt(sk, level, optname, optval, optlen);
  }
  if (level != SOL_IPV6) return -ENOPROTOOPT;
  // -ENOPROTOOPT covers unknown names as well as known ones that do not suit the socket, so both
  // kinds are offered to the packet filter below. Any other result is final.
  int err = ipv6_sockopt_set_switch(sk, optname, optval, optlen);
  // Options this layer does not know may belong to a packet-filtering module (the policy ones never).
  if (err == -ENOPROTOOPT && optname != SOCK6_IPSEC_POLICY && optname != SOCK6_XFRM_POLICY)
    err = nf_setsockopt(sk, NFPROTO_IPV6, optname, optval, optlen);
  return err;
}
EXPORT_SYMBOL(ipv6_setsockopt);

int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  if (level == 0) {
    if (sk->common.proto == &raw6_proto_desc) return -ENOPROTOOPT;
    return udp_prot.getsockopt(sk, level, optname, optval, optlen);
  }
  if (level != SOL_IPV6) return -ENOPROTOOPT;
  // Works like the setter: this layer answers first, and a packet-filtering module is asked only
  // after -ENOPROTOOPT.
  int err = ipv6_sockopt_get_switch(sk, optname, optval, optlen);
  // The old packet options are this layer's alone.  The length is read
  // first: a bad one is a fault whether or not a module knows the name.
  if (err == -ENOPROTOOPT && optname != SOCK6_OLD_PKTOPTIONS) {
    int len;
    if (_copy_from_user(&len, optlen, 4)) return -EFAULT;
    err = nf_getsockopt(sk, NFPROTO_IPV6, optname, optval, optlen);
  }
  return err;
}
EXPORT_SYMBOL(ipv6_getsockopt);
