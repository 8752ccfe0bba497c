// The IPv4 steps of a passive open: the full child made when a request's
// handshake completes, with its addresses, route, MSS and port.
#include "net/dst.h"
#include "nolvo/random.h"
#include "tcp_input_internal.h"

namespace {

constexpr int METRIC_ADVMSS = 8;

// The route's advertised MSS: its metric, else the route kind's default.
u32 route_advmss(const struct route_dst *dst) {
  u32 advmss = dst_metrics_ptr(dst)[METRIC_ADVMSS - 1];
  if (!advmss && dst->ops && dst->ops->default_advmss) advmss = dst->ops->default_advmss(dst);
  return advmss;
}

void listen_drop(const struct sock *sk) {
  atomic_add(1, &((struct sock *)sk)->drops);
  inet_net_defaults(sock_net(sk))->mib.ext[TCPEXT_LISTENDROPS]++;
}

} // namespace

struct sock *tcp_v4_syn_recv_sock(const struct sock *sk, struct skbuff *skb, struct request_sock *req, void *dstp,
                                  struct request_sock *req_unhash, bool *own_req) {
  auto *dst = (struct route_dst *)dstp;
  struct net_namespace *net = sock_net(sk);
  if (READ_ONCE(sk->ack_backlog) > READ_ONCE(sk->max_ack_backlog)) {
    inet_net_defaults(net)->mib.ext[TCPEXT_LISTENOVERFLOWS]++;
    dst_release(dst);
    listen_drop(sk);
    return nullptr;
  }
  struct sock *newsk = tcp_create_openreq_child(sk, req, skb);
  if (!newsk) {
    dst_release(dst);
    listen_drop(sk);
    return nullptr;
  }
  struct inet_sock *newinet = inet_sk(newsk);
  struct tcp_sock *newtp = tcp_sk(newsk);
  newsk->gso_type = SKB_GSO_TCPV4;
  ipv4_specific.sk_rx_dst_set(newsk, skb);
  inet_daddr(newsk) = req->common.dest_addr;
  inet_rcv_saddr(newsk) = newinet->saddr = req->common.bound_addr;
  // An IPv6 listener's child keeps the mapped forms (the request's), hashed as IPv4.
  __builtin_memcpy(newsk->common.v6_dest_addr, req->common.v6_dest_addr, 16);
  __builtin_memcpy(newsk->common.v6_bound_addr, req->common.v6_bound_addr, 16);
  newsk->common.bound_ifindex = req->ir_iif;
  // The SYN's options reversed: the request keeps them (its route needs
  // them below) until the child owns the request.
  newinet->ip_options = (struct ip_options_rcu *)req->req_opt;
  newinet->mc_index = skb_rtable(skb) && skb_rtable(skb)->route_ifindex ? skb_rtable(skb)->route_ifindex : skb->iif;
  newinet->mc_ttl = ip_hdr(skb)->ttl;
  newinet->rcv_tos = ip_hdr(skb)->tos;
  inet_csk(newsk)->ext_hdr_len = req->req_opt ? req->req_opt->opt_len : 0;
  newinet->ip_id = (u16)get_random_u32();
  // The SYN's TOS (not the final ACK's), without its ECN bits.
  if (tcp_net(net)->tcp_reflect_tos) newinet->tos = (u8)(req->req_syn_tos & ~3);
  if (!dst) {
    dst = inet_csk_route_child_sock(sk, newsk, req);
    if (!dst) goto put_and_exit;
  }
  sk_setup_caps(newsk, dst);
  tcp_ca_openreq_child(newsk, dst);
  tcp_sync_mss(newsk, dst->ops->mtu(dst));
  newtp->adv_mss = (u16)route_advmss(dst);
  if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < newtp->adv_mss)
    newtp->adv_mss = tcp_sk(sk)->rx_opt.user_mss;
  tcp_initialize_rcv_mss(newsk);
  if (__inet_inherit_port(sk, newsk) < 0) goto put_and_exit;
  {
    bool found_dup = false;
    *own_req = inet_ehash_nolisten(newsk, (struct sock *)req_unhash, req_unhash ? nullptr : &found_dup);
    if (*own_req) {
      newtp->saved_syn = req->req_saved_syn;
      req->req_saved_syn = nullptr;
      req->req_opt = nullptr;  // the child's now
      return newsk;
    }
    // The options stay the request's.
    newinet->ip_options = nullptr;
    if (!req_unhash && found_dup) {
      // Someone else made this connection first.
      spin_unlock(&newsk->owner_lock.slock);
      sock_put(newsk);
      return nullptr;
    }
  }
  return newsk;

put_and_exit:
  newinet->ip_options = nullptr;
  inet_csk_prepare_forced_close(newsk);
  tcp_done(newsk);
  listen_drop(sk);
  return nullptr;
}
