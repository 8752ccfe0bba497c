// ICMPv6 echo sockets ("PINGv6", datagram sockets of protocol 58) on the
// shared echo-socket code: the protocol record and socket type, the IPv6
// send path, the IPv6 hooks the shared code calls, and /proc/net/icmp6.
#include "af_inet6_internal.h"
#include "net/addrconf.h"
#include "net/datagram.h"
#include "net/dst.h"
#include "net/icmp.h"
#include "net/ip6_dst.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/net_namespace.h"
#include "net/ping.h"
#include "net/sock.h"
#include "net/udp.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"

namespace {

constexpr u8 STATE_ESTABLISHED = 1;
constexpr unsigned int MSG_DONTWAIT_FLAG = 0x40;
constexpr unsigned int ICMP6_OUT_ERRORS = 4;

// An echo socket over IPv6: the inet socket, then its IPv6 state.
struct ping6_sock {
  struct inet_sock inet;
  struct ipv6_sock_info ipv6;
};
static_assert(__builtin_offsetof(struct ping6_sock, ipv6) + sizeof(struct ipv6_sock_info) == sizeof(struct ping6_sock),
              "the IPv6 state ends the object");

void count_out_error(struct net_namespace *net, struct route_dst *dst) {
  struct inet6_device *idev = dst && dst->dev ? __in6_dev_get(dst->dev) : nullptr;
  if (idev && idev->stats.icmpv6) idev->stats.icmpv6[ICMP6_OUT_ERRORS]++;
  if (ipv6_net(net)->mib.icmpv6) ipv6_net(net)->mib.icmpv6[ICMP6_OUT_ERRORS]++;
}

int ping6_send_message(struct sock *sk, struct sock_msg *msg, size_t len) {
  struct inet_sock *inet = inet_sk(sk);
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct net_namespace *net = sock_net(sk);
  u8 user_icmph[8];
  int err = ping_common_sendmsg(AF_INET6, msg, len, user_icmph, sizeof(user_icmph));
  if (err) return err;

  int oif = sk->common.bound_ifindex;
  const struct in6_addr *daddr;
  if (msg->name) {
    auto *u = (const struct sockaddr_in6 *)msg->name;
    if (msg->namelen < (int)sizeof(*u)) return -EINVAL;
    if (u->sin6_family != AF_INET6) return -EAFNOSUPPORT;
    daddr = &u->sin6_addr;
    if (u->sin6_scope_id && ipv6_addr_needs_scope(daddr)) oif = (int)u->sin6_scope_id;
  } else {
    if (sk->common.state != STATE_ESTABLISHED) return -EDESTADDRREQ;
    daddr = sk_v6_daddr(sk);
  }
  bool mcast = ipv6_addr_is_multicast(daddr);
  if (!oif) oif = sk->common.bound_ifindex;
  if (!oif) oif = np->pinned_pktinfo.ipi6_ifindex;
  if (!oif) oif = mcast ? np->mc_out_ifindex : np->uc_out_ifindex;
  if ((!oif && ipv6_addr_needs_scope(daddr)) || ipv6_addr_v4mapped(daddr) ||
      (oif && sk->common.bound_ifindex && oif != sk->common.bound_ifindex))
    return -EINVAL;

  struct flowi6 fl6 = {};
  fl6.proto = NEXTHDR_ICMP;
  fl6.saddr = np->tx_saddr;
  fl6.daddr = *daddr;
  fl6.oif = oif;
  fl6.mark = sk->mark;
  fl6.uid = sk->uid;
  fl6.ports = (u32)user_icmph[0] | (u32)user_icmph[1] << 8;
  fl6.flowlabel = __builtin_bswap32((u32)np->tx_tclass << 20);
  struct ipv6_send_params params = {};
  params.tclass = np->tx_tclass;
  params.dontfrag = (s8)np->no_frag;
  struct route_dst *dst = ip6_sk_dst_lookup_flow(sk, &fl6, nullptr, false);
  if (IS_ERR(dst)) return (int)PTR_ERR(dst);
  if (!fl6.oif) fl6.oif = mcast ? np->mc_out_ifindex : np->uc_out_ifindex;

  struct ping_fake_header pfh = {};
  pfh.icmph[0] = user_icmph[0];
  pfh.icmph[1] = user_icmph[1];
  memcpy(pfh.icmph + 4, &inet->sport, 2);  // the identifier is the socket's
  memcpy(pfh.icmph + 6, user_icmph + 6, 2);
  pfh.msg = msg;
  pfh.family = AF_INET6;
  int hlimit = mcast ? np->mc_hops : np->uc_hops;
  if (hlimit < 0) hlimit = ip6_dst_hoplimit(dst);
  params.hop_limit = (s16)hlimit;

  lock_sock(sk);
  // No transport header room: the copy callback leaves the echo header's 8 bytes itself.
  err = ip6_append_data(sk, ping_getfrag, &pfh, (int)len, 0, &params, &fl6, dst, MSG_DONTWAIT_FLAG);
  if (err) {
    count_out_error(net, dst);
    ip6_flush_pending_frames(sk);
  } else {
    icmpv6_finish_pending(sk, &fl6, pfh.icmph, (unsigned int)len);
  }
  release_sock(sk);
  dst_release(dst);
  return err ? err : (int)len;
}

void ping6_sock_teardown(struct sock *sk) { inet6_destroy_sock(sk); }

// ---- /proc/net/icmp6 --------------------------------------------------------------------------------

void *ping6_seq_start(struct seq_file *seq, loff_t *pos) { return ping_seq_start_family(seq, pos, AF_INET6); }

int ping6_seq_show_line(struct seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                  "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
    return 0;
  }
  auto *sk = (struct sock *)v;
  dgram_proc_line(seq, sk, inet_num(sk), (u16)__builtin_bswap16(inet_dport(sk)), sk_rmem_alloc_get(sk),
                  ping_seq_bucket(seq));
  return 0;
}

const struct seq_ops ping6_seq_ops = {ping6_seq_start, ping_seq_stop, ping_seq_next, ping6_seq_show_line};

int ping6_proc_net_add(struct net_namespace *net) {
  if (!proc_create_net("icmp6", 0444, net->proc_net, &ping6_seq_ops, ping_seq_private_size)) return -ENOMEM;
  return 0;
}
void ping6_proc_net_remove(struct net_namespace *net) { remove_proc_entry("icmp6", net->proc_net); }

struct pernet_ops_record ping6_proc_net_ops = {
    {}, ping6_proc_net_add, nullptr, ping6_proc_net_remove, nullptr, nullptr, 0};

} // namespace

struct proto pingv6_prot = {
    .close = ping_close,
    .pre_connect = nullptr,
    .connect = ip6_datagram_connect_v6_only,
    .disconnect = __udp_disconnect,
    .accept = nullptr,
    .ioctl = nullptr,
    .init = ping_init_sock,
    .destroy = ping6_sock_teardown,
    .shutdown = nullptr,
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .keepalive = nullptr,
    .sendmsg = ping6_send_message,
    .recvmsg = ping_recvmsg,
    .sendpage = nullptr,
    .bind = ping_bind,
    .bind_add = nullptr,
    .backlog_rcv = ping_queue_rcv_skb,
    .release_cb = nullptr,
    .hash = ping_hash,
    .unhash = ping_unhash,
    .rehash = nullptr,
    .get_port = ping_get_port,
    .inuse_idx = 0,
    .stream_memory_free = nullptr,
    .stream_memory_read = nullptr,
    .enter_memory_pressure = nullptr,
    .leave_memory_pressure = nullptr,
    .memory_allocated = nullptr,
    .sockets_allocated = nullptr,
    .memory_pressure = nullptr,
    .sysctl_mem = nullptr,
    .sysctl_wmem = nullptr,
    .sysctl_rmem = nullptr,
    .sysctl_wmem_offset = 0,
    .sysctl_rmem_offset = 0,
    .max_header = 0,
    .no_autobind = false,
    .slab = nullptr,
    .obj_size = sizeof(struct ping6_sock),
    .slab_flags = 0,
    .useroffset = 0,
    .usersize = 0,
    .orphan_count = nullptr,
    .rsk_prot = nullptr,
    .twsk_prot = nullptr,
    .h = nullptr,
    .owner = nullptr,
    .name = "PINGv6",
    .node = {},
    .diag_destroy = nullptr,
};

namespace {

struct inet_socket_type_entry ping6_socket_type = {
    {}, SOCK_DGRAM, NEXTHDR_ICMP, &pingv6_prot, &inet6_sockraw_ops, INET_PROTOSW_REUSE,
};

} // namespace

int ping6_proto_register(void) { return proto_register(&pingv6_prot, 1); }
void ping6_proto_unregister(void) { proto_unregister(&pingv6_prot); }

int ping6_register(void) {
  int err = register_pernet_subsys(&ping6_proc_net_ops);
  if (err) return err;
  pingv6_ops.ipv6_recv_error = ipv6_recv_error;
  pingv6_ops.ip6_datagram_recv_common_ctl = dgram_recv_ctl_common;
  pingv6_ops.ip6_datagram_recv_specific_ctl = dgram_recv_ctl_ipv6;
  pingv6_ops.ipv6_icmp_error = dgram_queue_icmp_error;
  pingv6_ops.icmpv6_err_convert = icmpv6_err_convert;
  pingv6_ops.ipv6_chk_addr = ipv6_chk_addr;
  err = inet6_register_protosw(&ping6_socket_type);
  if (err) {
    pingv6_ops_set_inert();
    unregister_pernet_subsys(&ping6_proc_net_ops);
  }
  return err;
}

void ping6_unregister(void) {
  pingv6_ops_set_inert();
  unregister_pernet_subsys(&ping6_proc_net_ops);
  inet6_unregister_protosw(&ping6_socket_type);
}
