// TCP over IPv6: the TCPv6 proto record and socket type, the two family
// operation tables of a connection socket (native IPv6 peers and
// IPv4-mapped ones), connect, the per-namespace control socket and
// /proc/net/tcp6.  The protocol work itself is TCP's.
#include "nolvo/bpf_cgroup.h"
#include "tcp_ipv6_internal.h"
#include "../ipv4/af_inet_internal.h"
#include "af_inet6_internal.h"
#include "ip6_flowlabel.h"
#include "net/checksum.h"
#include "net/dst.h"
#include "net/tcp_cong.h"
#include "net/tcp_recovery.h"
#include "net/ip6_dst.h"
#include "net/ipv6_netns.h"
#include "net/netdevice.h"
#include "net/l3mdev.h"
#include "net/secure_seq.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/random.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"

namespace {

// Joins TCP to IPv6: it opens active connections, computes checksums over IPv6 addresses,
// describes incoming requests and registers the protocol. tcp6_open_connection checks the address,
// then either hands an IPv4-mapped peer to tcp_v4_connect or routes the flow, hashes the socket
// and sends the SYN. A socket starts with tcp6_native_family_ops and moves to
// tcp6_mapped_family_ops, together with another backlog_rcv, when its peer is IPv4. The request
// tables lead TCP's handshake code back to the small hooks here. Each namespace stores one control
// socket, through which bare resets and ACKs leave.
constexpr u16 TCP6_MSS_CLAMP = 1220;  // 1280 - 40 - 20
constexpr __be32 LOOPBACK4_IPV6 = __builtin_bswap32(0x7f000006);  // 127.0.0.6: an IPv6 connection

int tcp6_connect_precheck(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  if (addr_len < (int)sizeof(struct sockaddr_in6)) return -EINVAL;
  return BPF_CGROUP_RUN_SK_ADDR(sk, uaddr, CG_INET6_CONNECT, nullptr);
}

// A new socket begins as native IPv6; tcp6_open_connection and tcp6_create_child change the table
// once an IPv4 peer is known.
int tcp6_sock_setup(struct sock *sk) {
  tcp_init_sock(sk);
  inet_csk(sk)->af_ops = &tcp6_native_family_ops;
  return 0;
}

void tcp6_sock_teardown(struct sock *sk) {
  tcp_v4_destroy_sock(sk);
  inet6_destroy_sock(sk);
}

// notsent is a u32 difference, so it survives sequence wrap. The socket's own limit wins unless it
// is zero. A wake of 1 doubles the count, so sleepers are woken later than writers are stopped:
// with a limit of 16384 and 8192 unsent bytes, wake 0 gives true and wake 1 gives false.
bool tcp6_stream_space_ok(const struct sock *sk, int wake) {
  const struct tcp_sock *tp = tcp_sk(sk);
  u32 lowat = tp->notsent_lowat ? tp->notsent_lowat : (u32)tcp_net(sock_net(sk))->tcp_notsent_lowat;
  u32 notsent = READ_ONCE(tp->write_seq) - READ_ONCE(tp->snd_nxt);
  return (notsent << wake) < lowat;
}

void set_mapped(struct in6_addr *a, __be32 v4) { ipv6_addr_set_v4mapped(v4, a); }

int tcp6_open_connection(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  auto *usin = (struct sockaddr_in6 *)uaddr;
  struct inet_sock *inet = inet_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  struct net_namespace *net = sock_net(sk);
  if (addr_len < (int)sizeof(struct sockaddr_in6)) return -EINVAL;
  if (usin->sin6_family != AF_INET6) return -EAFNOSUPPORT;
  struct flowi6 fl6 = {};
  // Example of the mask: flowinfo 0x0BB12345 becomes 0x0B812345, with the two ECN bits gone.
  // Without flowinfo_from_user the label stays zero.
  if (np->flowinfo_from_user) {
    // The label and the six DSCP bits; the ECN bits are the stack's.
    fl6.flowlabel = usin->sin6_flowinfo & tcp_swab32(0x0FCFFFFF);
    // A label must be leased when exclusive labels are in use.
    if ((fl6.flowlabel & tcp_swab32(0x000FFFFF)) && flow_label_exclusive_in_use(net)) {
      struct flow_label_entry *flowlabel = __fl6_sock_lookup(sk, fl6.flowlabel);
      if (!flowlabel) return -EINVAL;
      flow_label_release(flowlabel);
    }
  }
  struct in6_addr daddr = usin->sin6_addr;
  if (ipv6_addr_any(&daddr)) {
    // Connecting to :: means this host.
    if (ipv6_addr_v4mapped(sk_v6_rcv_saddr(sk)))
      set_mapped(&daddr, __builtin_bswap32(0x7f000001));
    else
      daddr = in6addr_loopback;
  }
  u32 addr_type = ipv6_addr_type(&daddr);
  if (addr_type & IPV6_ADDR_MULTICAST) return -ENETUNREACH;
  // A link-local peer means nothing without an interface. The scope id replaces a bound device
  // that is the scope's L3 master: bound to master 10 with scope 3, a slave of 10, the socket ends
  // up bound to 3.
  if (addr_type & IPV6_ADDR_LINKLOCAL) {
    if (addr_len >= (int)sizeof(struct sockaddr_in6) && usin->sin6_scope_id) {
      // A bound device must be the scope's device or its L3 master.
      int scope = (int)usin->sin6_scope_id;
      if (sk->common.bound_ifindex && sk->common.bound_ifindex != scope) {
        rcu_read_lock();
        bool slave = l3mdev_master_ifindex_by_index(net, scope) == sk->common.bound_ifindex;
        rcu_read_unlock();
        if (!slave) return -EINVAL;
      }
      sk->common.bound_ifindex = (int)usin->sin6_scope_id;
    }
    if (!sk->common.bound_ifindex) return -EINVAL;
  }
  // A socket reused for a different peer must forget the old peer's timestamps, or the new peer's
  // could be judged old against them. Zeroing write_seq makes the code further down draw a fresh
  // initial sequence.
  if (tp->rx_opt.ts_recent_stamp && !ipv6_addr_equal(sk_v6_daddr(sk), &daddr)) {
    tp->rx_opt.ts_recent = 0;
    tp->rx_opt.ts_recent_stamp = 0;
    WRITE_ONCE(tp->write_seq, 0);
  }
  *sk_v6_daddr(sk) = daddr;
  np->tx_flowlabel = fl6.flowlabel;

  if (addr_type & IPV6_ADDR_MAPPED) {
    if (sk->common.ipv6_only) return -ENETUNREACH;
    // The family table and backlog_rcv must be the IPv4 ones before tcp_v4_connect runs, as it
    // sends the SYN through them. On failure they and the saved ext_hdr_len are put back, so that
    // the socket can still try an IPv6 peer.
    u16 exthdrlen = icsk->ext_hdr_len;
    icsk->af_ops = &tcp6_mapped_family_ops;
    sk->backlog_rcv = tcp_v4_do_rcv;
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = usin->sin6_port;
    sin.sin_addr.s_addr = daddr.s6_addr32[3];
    int err = tcp_v4_connect(sk, (struct sockaddr *)&sin, sizeof(sin));
    if (err) {
      icsk->ext_hdr_len = exthdrlen;
      icsk->af_ops = &tcp6_native_family_ops;
      sk->backlog_rcv = tcp6_sock_receive;
      inet_dport(sk) = 0;
      sk->route_caps = 0;
      return err;
    }
    // The IPv4 source shows in its mapped form.
    set_mapped(sk_v6_rcv_saddr(sk), inet_rcv_saddr(sk));
    set_mapped(&np->tx_saddr, inet->saddr);
    return 0;
  }

  // A null saddr marks a socket with no bound source. The lookup then picks one into fl6.saddr,
  // which is stored below as both the bound and the sending address.
  const struct in6_addr *saddr = ipv6_addr_any(sk_v6_rcv_saddr(sk)) ? nullptr : sk_v6_rcv_saddr(sk);
  fl6.proto = IPPROTO_TCP_NUM;
  fl6.daddr = daddr;
  fl6.saddr = saddr ? *saddr : np->tx_saddr;
  fl6.oif = sk->common.bound_ifindex;
  fl6.mark = sk->mark;
  fl6.ports = (__be32)usin->sin6_port | ((__be32)inet->sport << 16);
  fl6.uid = sk->uid;
  struct in6_addr final;
  struct in6_addr *final_p = fl6_update_dst(&fl6, (const struct ipv6_tx_options *)np->tx_opts, &final);
  struct route_dst *dst = ip6_dst_lookup_flow(net, sk, &fl6, final_p);
  int err;
  if (IS_ERR(dst)) {
    err = (int)PTR_ERR(dst);
    goto failure;
  }
  if (!saddr) {
    *sk_v6_rcv_saddr(sk) = fl6.saddr;
    saddr = sk_v6_rcv_saddr(sk);
  }
  np->tx_saddr = *saddr;
  inet_rcv_saddr(sk) = LOOPBACK4_IPV6;
  sk->gso_type = SKB_GSO_TCPV6;
  tcp6_store_route(sk, dst);
  // The option headers are counted before tcp_connect, since they take room from the segments:
  // opt_flen 8 and opt_nflen 24 give an ext_hdr_len of 32.
  icsk->ext_hdr_len = 0;
  if (np->tx_opts) {
    auto *opt = (const struct ipv6_tx_options *)np->tx_opts;
    icsk->ext_hdr_len = (u16)(opt->opt_flen + opt->opt_nflen);
  }
  tp->rx_opt.mss_clamp = TCP6_MSS_CLAMP;
  inet_dport(sk) = usin->sin6_port;
  // Hashing comes before the sequence number because inet6_hash_connect may choose the source port
  // that secure_tcpv6_seq mixes in. From here on a failure must also return the state to
  // TCP_CLOSE, hence the second label.
  tcp_set_state(sk, TCP_SYN_SENT_STATE);
  err = inet6_hash_connect(&tcp_net(net)->tw_death_row, sk);
  if (err) goto late_failure;
  {
    u32 h = get_random_u32();
    sk->tx_hash = h ? h : 1;
  }
  // A socket under repair keeps the sequence it was given. Otherwise a non-zero write_seq left
  // from an earlier connection to the same peer is kept, and zero draws a new one.
  if (likely(!tp->repair)) {
    if (!tp->write_seq)
      WRITE_ONCE(tp->write_seq, secure_tcpv6_seq(np->tx_saddr.s6_addr, sk->common.v6_dest_addr, inet->sport,
                                                 inet_dport(sk)));
    tp->ts_offset = secure_tcpv6_ts_off(net, np->tx_saddr.s6_addr, sk->common.v6_dest_addr);
  }
  // When this is true the SYN waits for data: err is returned as it stands and the socket stays
  // hashed in SYN-SENT. When it is false, err may still hold a failure, hence the test that
  // follows.
  if (tcp_fastopen_defer_connect(sk, &err)) return err;
  if (err) goto late_failure;
  err = tcp_connect(sk);
  if (err) goto late_failure;
  return 0;

late_failure:
  tcp_set_state(sk, TCP_CLOSE);
failure:
  inet_dport(sk) = 0;
  sk->route_caps = 0;
  return err;
}

// ---- records and tables ---------------------------------------------------------------------------

struct timewait_sock_kind tcp6_timewait_kind_ops = {
    .slab = nullptr,
    .slab_name = nullptr,
    .obj_size = sizeof(struct tcp_timewait_sock),
    .unique = tcp_twsk_unique,
    .destructor = tcp_twsk_destructor,
};

const struct inet6_protocol_entry tcp6_protocol_entry = {tcp_ipv6_receive, tcp6_icmp_error,
                                                         INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};

struct inet_socket_type_entry tcp6_socket_type = {
    .link = {},
    .type = SOCK_STREAM,
    .protocol = IPPROTO_TCP_NUM,
    .prot = &tcpv6_prot,
    .ops = &inet6_stream_ops,
    .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
};

route_dst *tcp6_req_route(const struct sock *sk, struct request_sock *req) {
  struct flowi6 fl6;
  return inet6_csk_route_req(sk, &fl6, req, IPPROTO_TCP_NUM);
}

// Seen from the listener: the SYN's destination (byte 24 of the header) is our address and its
// source (byte 8) the peer's. The argument order, own end before peer, is the one
// tcp6_open_connection uses.
u32 tcp6_req_initial_seq(const struct skbuff *skb) {
  const u8 *nh = skb_network_header(skb);
  const struct tcp_header *th = tcp_hdr(skb);
  return secure_tcpv6_seq(nh + 24, nh + 8, th->dest, th->source);
}

u32 tcp6_req_ts_offset(const struct net_namespace *net, const struct skbuff *skb) {
  const u8 *nh = skb_network_header(skb);
  return secure_tcpv6_ts_off((struct net_namespace *)net, nh + 24, nh + 8);
}

// The request's addresses and interface, and the SYN kept when the
// listener wants its options with the connection.
void tcp6_req_fill(struct request_sock *req, const struct sock *lsk, struct skbuff *skb) {
  auto *sk = (struct sock *)lsk;
  const u8 *nh = skb_network_header(skb);
  memcpy(req->common.v6_dest_addr, nh + 8, 16);
  memcpy(req->common.v6_bound_addr, nh + 24, 16);
  req->common.bound_addr = req->common.dest_addr = 0;
  req->ir_iif = sk->common.bound_ifindex;
  // A SYN through an L3 master from a link-local peer keeps its interface even on a bound listener.
  const auto *h6 = (const struct ipv6_skb_cb *)TCP_SKB_CB(skb)->header.h6;
  bool l3_slave = h6->flags & IP6SKB_L3SLAVE;
  // An unbound listener and a link-local peer on interface 3 give ir_iif 3; two global addresses
  // leave it 0. A listener bound to master 10 whose slave 3 brought a link-local peer gives 3 as
  // well. tcp6_create_child binds the child to this interface.
  if ((!sk->common.bound_ifindex || l3_slave) && ipv6_addr_type((const struct in6_addr *)(nh + 8)) & IPV6_ADDR_LINKLOCAL)
    req->ir_iif = h6->iif;
  // A SYN to a link-local address is answered from it: the SYN-ACK and the
  // connection stay on that address's link (the one the SYN came in on).
  else if (!sk->common.bound_ifindex && ipv6_addr_type((const struct in6_addr *)(nh + 24)) & IPV6_ADDR_LINKLOCAL)
    req->ir_iif = h6->iif;
  req->common.bound_ifindex = req->ir_iif;
  // A SYN of a recycled TIME-WAIT pair keeps nothing.
  if (!TCP_SKB_CB(skb)->tcp_tw_isn) tcp6_req_keep_syn(req, sk, skb);
}

} // namespace

// ---- checksums and routes ------------------------------------------------------------------------

void tcp6_checksum_set(struct skbuff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr) {
  struct tcp_header *th = tcp_hdr(skb);
  // In this mode check holds just the folded pseudo-header sum, uncomplemented. The two offsets
  // say where summing starts and where the result goes; 16 is the place of check within the TCP
  // header. skb->len must already cover header and data.
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    // The device (or the software fallback) sums from the TCP header on.
    th->check = (__sum16)~csum_ipv6_magic(saddr->s6_addr, daddr->s6_addr, skb->len, IPPROTO_TCP_NUM, 0);
    skb->csum_begin_off = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_field_off = 16;
    return;
  }
  // The whole sum here: the header, the data's running sum, the pseudo-header.
  th->check = 0;
  th->check = csum_ipv6_magic(saddr->s6_addr, daddr->s6_addr, skb->len, IPPROTO_TCP_NUM,
                              csum_partial(th, (int)tcp_doff(th) * 4, skb->csum));
}

void tcp6_sock_checksum_set(struct sock *sk, struct skbuff *skb) {
  tcp6_checksum_set(skb, &inet6_sk(sk)->tx_saddr, sk_v6_daddr(sk));
}

// True means the segment is corrupt. A sum already verified returns at once, so repeated calls
// along the receive path stay cheap. Otherwise the pseudo-header sum seeds skb->csum and the
// segment is summed on top.
bool tcp_v6_checksum_bad(struct skbuff *skb) {
  if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_verified) return false;
  if (skb->ip_summed == CHECKSUM_PARTIAL) return skb->csum_begin_off > skb->transport_off;
  const u8 *nh = skb_network_header(skb);
  skb->csum = ~csum_unfold(csum_ipv6_magic(nh + 8, nh + 24, skb->len, IPPROTO_TCP_NUM, 0));
  return __skb_checksum_complete(skb) != 0;
}

// Caches the input route for later segments, with the interface and cookie by which
// tcp6_sock_receive judges whether it still fits. A former sk->rx_dst is overwritten without a
// release, so the field must be empty on entry. A route whose reference cannot be taken is not
// cached.
void tcp6_rx_route_remember(struct sock *sk, const struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  if (dst && dst_hold_safe(dst)) {
    sk->rx_dst = dst;
    inet_sk(sk)->rx_dst_ifindex = skb->iif;
    inet6_sk(sk)->rx_route_cookie = ipv6_route_cookie(rt6_of(dst));
  }
}

// The caller's reference to dst passes on with this call: neither tcp6_open_connection nor
// tcp6_create_child releases it afterwards, even when a later step fails. The cookie belongs to
// this very route and must change with it.
void tcp6_store_route(struct sock *sk, struct route_dst *dst) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  np->route_cookie = ipv6_route_cookie(rt6_of(dst));
  sk_setup_caps(sk, dst);
  np->route_daddr_ref = nullptr;
  np->route_saddr_ref = nullptr;
}

// Works from tp->mtu_info, where tcp6_icmp_error leaves the reported value, so it can run at once
// or after the socket's owner lets go. A report that would not shrink mss_cur is ignored, which
// makes duplicates harmless.
void tcp6_apply_reduced_mtu(struct sock *sk) {
  if ((1u << sk->common.state) & ((1u << TCP_LISTEN) | (1u << TCP_CLOSE))) return;
  u32 mtu = READ_ONCE(tcp_sk(sk)->mtu_info);
  if (tcp_mtu_to_mss(sk, (int)mtu) >= (int)tcp_sk(sk)->mss_cur) return;
  struct route_dst *dst = inet6_csk_update_pmtu(sk, mtu);
  if (!dst) return;
  unsigned int route_mtu = dst->ops->mtu(dst);
  if (inet_csk(sk)->pmtu_cookie > route_mtu) {
    tcp_sync_mss(sk, route_mtu);
    tcp_simple_retransmit(sk);
  }
}

// ---- the tables -----------------------------------------------------------------------------------

const struct conn_af_ops tcp6_native_family_ops = {
    .queue_xmit = inet6_csk_xmit,
    .send_check = tcp6_sock_checksum_set,
    .rebuild_header = inet6_sk_rebuild_header,
    .sk_rx_dst_set = tcp6_rx_route_remember,
    .conn_request = tcp6_accept_syn,
    .syn_recv_sock = tcp6_create_child,
    .net_header_len = 40,
    .net_frag_header_len = 8,
    .sockaddr_len = sizeof(struct sockaddr_in6),
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .addr2sockaddr = inet6_csk_addr2sockaddr,
    .mtu_reduced = tcp6_apply_reduced_mtu,
};

// For an IPv6 socket whose peer is IPv4. Sending and checksums are IPv4's, with a 20-byte network
// header, while options and addresses keep their IPv6 shape for the application. The SYN and child
// hooks are the native ones, since both look at the packet's protocol themselves.
const struct conn_af_ops tcp6_mapped_family_ops = {
    .queue_xmit = tcp_v4_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp6_accept_syn,
    .syn_recv_sock = tcp6_create_child,
    .net_header_len = 20,
    .net_frag_header_len = 0,
    .sockaddr_len = sizeof(struct sockaddr_in6),
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .addr2sockaddr = inet6_csk_addr2sockaddr,
    .mtu_reduced = tcp_v4_mtu_reduced,
};

const struct tcp_req_family_ops tcp6_req_family_ops = {
    .mss_clamp = TCP6_MSS_CLAMP,
    .init_req = tcp6_req_fill,
    .cookie_init_seq = syncookie6_packet_isn,
    .route_req = tcp6_req_route,
    .init_seq = tcp6_req_initial_seq,
    .init_ts_off = tcp6_req_ts_offset,
    .send_synack = tcp6_synack_hook,
};

struct request_sock_kind tcp6_request_kind_ops = {
    .family = AF_INET6,
    .obj_size = sizeof(struct request_sock),
    .slab = nullptr,
    .slab_name = nullptr,
    .rtx_syn_ack = tcp_rtx_synack,
    .send_ack = tcp6_req_send_ack,
    .send_reset = tcp6_reset_reply,
    .destructor = tcp6_req_destroy,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

// obj_size covers struct tcp6_sock, whose embedded IPv6 part child_ipv6_part relies on.
// SLAB_TYPESAFE_BY_RCU keeps freed memory a socket during lockless lookups, so a finder must check
// the identity again after taking a reference.
struct proto tcpv6_prot = {
    .close = tcp_close,
    .pre_connect = tcp6_connect_precheck,
    .connect = tcp6_open_connection,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp6_sock_setup,
    .destroy = tcp6_sock_teardown,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .keepalive = tcp_set_keepalive,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .sendpage = tcp_sendpage,
    .bind = nullptr,
    .bind_add = nullptr,
    .backlog_rcv = tcp6_sock_receive,
    .release_cb = tcp_release_cb,
    .hash = inet6_hash,
    .unhash = inet_unhash,
    .rehash = nullptr,
    .get_port = inet_csk_get_port,
    .inuse_idx = 0,
    .stream_memory_free = tcp6_stream_space_ok,
    .stream_memory_read = nullptr,
    .enter_memory_pressure = tcp_enter_memory_pressure,
    .leave_memory_pressure = tcp_leave_memory_pressure,
    .memory_allocated = &tcp_memory_allocated,
    .sockets_allocated = &tcp_sockets_allocated,
    .memory_pressure = &tcp_memory_pressure,
    .sysctl_mem = sysctl_tcp_mem,
    // The namespace's "tcp_wmem" and "tcp_rmem", as for IPv4.
    .sysctl_wmem_offset = __builtin_offsetof(struct net_namespace, ipv4.sysctl_tcp_wmem),
    .sysctl_rmem_offset = __builtin_offsetof(struct net_namespace, ipv4.sysctl_tcp_rmem),
    .max_header = 320,
    .no_autobind = true,
    .slab = nullptr,
    .obj_size = sizeof(struct tcp6_sock),
    .slab_flags = SLAB_TYPESAFE_BY_RCU,
    .useroffset = 0,
    .usersize = 0,
    .orphan_count = &tcp_orphan_count,
    .rsk_prot = &tcp6_request_kind_ops,
    .twsk_prot = &tcp6_timewait_kind_ops,
    .h = &tcp_hashinfo,
    .owner = nullptr,
    .name = "TCPv6",
    .node = {},
    .diag_destroy = tcp_abort,
};

// ---- /proc/net/tcp6 ----------------------------------------------------------------------------------

namespace {

const struct tcp_seq_afinfo tcp6_proc_family = {AF_INET6};

int tcp6_seq_show(struct seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN)
    seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                  "rx_queue tr tm->when retrnsmt   uid  timeout inode");
  else
    tcp_seq_show_entry(seq, v);
  seq_putc(seq, '\n');
  return 0;
}

const struct seq_ops tcp6_seq_ops = {tcp_seq_start, tcp_seq_stop, tcp_seq_next, tcp6_seq_show};

// ---- per namespace ----------------------------------------------------------------------------------

int tcp6_net_ctl_create(struct net_namespace *net) {
  struct sock *sk = nullptr;
  int err = inet_ctl_sock_create(&sk, AF_INET6, SOCK_RAW, IPPROTO_TCP_NUM, net);
  if (err) return err;
  ipv6_net(net)->tcp_ctl_sock = sk;
  return 0;
}

// The pointer is cleared before the socket is released, so the namespace no longer leads to a
// dying socket; tcp6_ctl_reply sends nothing while it is null.
void tcp6_net_ctl_release(struct net_namespace *net) {
  struct sock *sk = ipv6_net(net)->tcp_ctl_sock;
  ipv6_net(net)->tcp_ctl_sock = nullptr;
  if (sk) sock_release(sk->socket);
}

void tcp6_net_purge_timewait(struct list_head *) { inet_twsk_purge(&tcp_hashinfo, AF_INET6); }

struct pernet_ops_record tcp6_net_ops = {
    .list = {},
    .init = tcp6_net_ctl_create,
    .exit_early = nullptr,
    .exit = tcp6_net_ctl_release,
    .exit_many = tcp6_net_purge_timewait,
    .id = nullptr,
    .size = 0,
};

} // namespace

int tcp6_proc_net_add(struct net_namespace *net) {
  if (!proc_create_net_data("tcp6", 0444, net->proc_net, &tcp6_seq_ops, tcp_seq_private_size(),
                            (void *)&tcp6_proc_family))
    return -ENOMEM;
  return 0;
}

void tcp6_proc_net_remove(struct net_namespace *net) { remove_proc_entry("tcp6", net->proc_net); }

// ---- registration ------------------------------------------------------------------------------------

int tcp6_proto_register(void) { return proto_register(&tcpv6_prot, 1); }
void tcp6_proto_unregister(void) { proto_unregister(&tcpv6_prot); }

// Packet handler, socket type and per-namespace part are added in this order, and a failure undoes
// the earlier ones in reverse, so an error leaves nothing registered.
int tcp6_register(void) {
  int err = inet6_add_protocol(&tcp6_protocol_entry, IPPROTO_TCP_NUM);
  if (err) return err;
  err = inet6_register_protosw(&tcp6_socket_type);
  if (err) goto out_protocol;
  err = register_pernet_subsys(&tcp6_net_ops);
  if (err) goto out_protosw;
  return 0;
out_protosw:
  inet6_unregister_protosw(&tcp6_socket_type);
out_protocol:
  inet6_del_protocol(&tcp6_protocol_entry, IPPROTO_TCP_NUM);
  return err;
}

// Takes down in the reverse order of tcp6_register: the control sockets go first, the packet
// handler last.
void tcp6_unregister(void) {
  unregister_pernet_subsys(&tcp6_net_ops);
  inet6_unregister_protosw(&tcp6_socket_type);
  inet6_del_protocol(&tcp6_protocol_entry, IPPROTO_TCP_NUM);
}
