// TCP over IPv4: the proto record and the IPv4 connection operations, the
// socket type and protocol handler, and the receive entry every IPv4
// segment for this host goes through.
#include "nolvo/bpf_cgroup.h"
#include "net/tcp.h"
#include "af_inet_internal.h"
#include "net/checksum.h"
#include "net/dst.h"
#include "net/netdevice.h"
#include "net/nf_conntrack.h"
#include "net/packet_type.h"
#include "net/stream.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

int sk_filter_trim_cap(struct sock *sk, struct skbuff *skb, unsigned int cap);

namespace {

void count_tcp(struct net_namespace *net, unsigned int field) { inet_net_defaults(net)->mib.tcp[field]++; }
void count_ext(struct net_namespace *net, unsigned int field) { inet_net_defaults(net)->mib.ext[field]++; }

void tcp_csum_error(struct net_namespace *net) {
  count_tcp(net, TCP_MIB_CSUMERRORS);
  count_tcp(net, TCP_MIB_INERRS);
}

void tcp_v4_fill_cb(struct skbuff *skb, const struct ipv4_header *iph, const struct tcp_header *th) {
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  struct ipv4_control_block ip = *IPCB(skb);
  cb->header.h4 = ip;
  cb->seq = tcp_swab32(th->seq);
  cb->end_seq = cb->seq + !!(th->flags & TCPHDR_SYN) + !!(th->flags & TCPHDR_FIN) + skb->len - tcp_doff(th) * 4;
  cb->ack_seq = tcp_swab32(th->ack_seq);
  cb->tcp_flags = th->flags;
  cb->tcp_tw_isn = 0;
  cb->sacked = 0;
  cb->ip_dsfield = iph->tos;
  cb->has_rx_tstamp = skb->timestamp != 0;
}

// Once filled, the TCP block holds the IPv4 control data in its header area
// (overlapping where the IP layer keeps it): this moves it back, so that the
// block can be filled again for another socket without reading TCP fields as
// IPv4 ones.
void tcp_v4_restore_cb(struct skbuff *skb) {
  memmove(skb->control_block, &TCP_SKB_CB(skb)->header.h4, sizeof(struct ipv4_control_block));
}

// A segment taken by a socket no longer needs its connection-tracking entry.
void drop_conntrack(struct skbuff *skb) {
  nf_conntrack_put(skb_nfct(skb));
  skb->conntrack = 0;
}

// ---- socket calls whose own work comes later ----

int tcp_ipv4_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  if (addr_len < (int)sizeof(struct sockaddr_in)) return -EINVAL;
  return BPF_CGROUP_RUN_SK_ADDR(sk, uaddr, CG_INET4_CONNECT, nullptr);
}


int tcp_ipv4_init_sock(struct sock *sk) {
  tcp_init_sock(sk);
  inet_csk(sk)->af_ops = &ipv4_specific;
  return 0;
}

} // namespace

// Verifies the checksum against the IPv4 pseudo-header; true when bad.  A
// segment whose checksum is still to be completed (looped back before any
// device filled it in) was built by this host and is taken as it is, as
// long as the checksum to complete starts at or before its TCP header.
bool tcp_v4_checksum_bad(struct skbuff *skb) {
  if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_verified) return false;
  if (skb->ip_summed == CHECKSUM_PARTIAL) return skb->csum_begin_off > skb->transport_off;
  const struct ipv4_header *iph = ip_hdr(skb);
  skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, IPPROTO_TCP_NUM, 0);
  return __skb_checksum_complete(skb) != 0;
}

bool tcp_checksum_bad(struct skbuff *skb) {
  if (skb->protocol == tcp_swab16(ETH_P_IPV6)) return tcp_v6_checksum_bad(skb);
  return tcp_v4_checksum_bad(skb);
}

// The checksum of an outgoing segment, left for the device (or the software
// fallback) to complete: the field holds the pseudo-header sum, and the sum
// starts at the TCP header with the field 16 bytes in.
void __tcp_v4_send_check(struct skbuff *skb, __be32 saddr, __be32 daddr) {
  struct tcp_header *th = tcp_hdr(skb);
  th->check = (__sum16)~csum_tcpudp_magic(saddr, daddr, skb->len, IPPROTO_TCP_NUM, 0);
  skb->csum_begin_off = (u16)(skb_transport_header(skb) - skb->head);
  skb->csum_field_off = 16;
}

void tcp_v4_send_check(struct sock *sk, struct skbuff *skb) {
  __tcp_v4_send_check(skb, inet_sk(sk)->saddr, inet_daddr(sk));
}

// The socket keeps its flow in the compact form of its cork; the IPv4
// output fills the full key when it routes and takes the source address
// from it, so the key is widened for the call and the result kept.
int tcp_v4_queue_xmit(struct sock *sk, struct skbuff *skb, void *fl) {
  const struct inet_flow_key *c = (const struct inet_flow_key *)fl;
  struct ipv4_flow_key key = {};
  key.out_ifindex = c->oif;
  key.mark = c->mark;
  key.tos = c->tos;
  key.scope = c->scope;
  key.protocol = c->proto;
  key.flow_flags = c->flags;
  key.destination = c->daddr;
  key.source = c->saddr;
  key.dest_port = c->dport;
  key.source_port = c->sport;
  key.uid = c->uid;
  int err = ip_queue_xmit(sk, skb, &key);
  if (c == &inet_sk(sk)->cork.fl) inet_cork_flow_save(sk, &key);
  return err;
}

void inet_sk_rx_dst_set(struct sock *sk, const struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  if (dst && dst_hold_safe(dst)) {
    sk->rx_dst = dst;
    inet_sk(sk)->rx_dst_ifindex = skb->iif;
  }
}

namespace {

void reqsk_send_ack(const struct sock *sk, struct skbuff *skb, void *req) {
  tcp_v4_reqsk_send_ack(sk, skb, (struct request_sock *)req);
}

struct request_sock_kind tcp_request_sock_ops = {
    .family = AF_INET,
    .obj_size = sizeof(struct request_sock),
    .slab = nullptr,
    .slab_name = nullptr,
    .rtx_syn_ack = tcp_rtx_synack,
    .send_ack = reqsk_send_ack,
    .send_reset = tcp_v4_reqsk_send_reset,
    .destructor = tcp_v4_reqsk_destructor,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

struct timewait_sock_kind tcp_timewait_sock_ops = {
    .slab = nullptr,
    .slab_name = nullptr,
    .obj_size = sizeof(struct tcp_timewait_sock),
    .unique = tcp_twsk_unique,
    .destructor = tcp_twsk_destructor,
};

const struct inet_protocol_handler tcp_protocol = {
    tcp_ipv4_receive, tcp_v4_err, INET_PROTO_NO_POLICY | INET_PROTO_NETNS_OK | INET_PROTO_ICMP_STRICT};

struct inet_socket_type_entry tcp_socket_type = {
    .link = {},
    .type = SOCK_STREAM,
    .protocol = IPPROTO_TCP_NUM,
    .prot = &tcp_prot,
    .ops = &inet_stream_ops,
    .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
};

} // namespace

const struct conn_af_ops ipv4_specific = {
    .queue_xmit = tcp_v4_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v4_conn_request,
    .syn_recv_sock = tcp_v4_syn_recv_sock,
    .net_header_len = 20,
    .net_frag_header_len = 0,
    .sockaddr_len = 16,
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .addr2sockaddr = inet_csk_addr2sockaddr,
    .mtu_reduced = tcp_v4_mtu_reduced,
};

struct proto tcp_prot = {
    .close = tcp_close,
    .pre_connect = tcp_ipv4_pre_connect,
    .connect = tcp_v4_connect,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp_ipv4_init_sock,
    .destroy = tcp_v4_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .keepalive = tcp_set_keepalive,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .sendpage = tcp_sendpage,
    .bind = nullptr,
    .bind_add = nullptr,
    .backlog_rcv = tcp_v4_do_rcv,
    .release_cb = tcp_release_cb,
    .hash = inet_hash,
    .unhash = inet_unhash,
    .rehash = nullptr,
    .get_port = inet_csk_get_port,
    .inuse_idx = 0,
    .stream_memory_free = tcp_stream_write_space_ok,
    .stream_memory_read = nullptr,
    .enter_memory_pressure = tcp_enter_memory_pressure,
    .leave_memory_pressure = tcp_leave_memory_pressure,
    .memory_allocated = &tcp_memory_allocated,
    .sockets_allocated = &tcp_sockets_allocated,
    .memory_pressure = &tcp_memory_pressure,
    .sysctl_mem = sysctl_tcp_mem,
    .sysctl_wmem = nullptr,
    .sysctl_rmem = nullptr,
    .sysctl_wmem_offset = 0,
    .sysctl_rmem_offset = 0,
    .max_header = 320,
    .no_autobind = true,
    .slab = nullptr,
    .obj_size = sizeof(struct tcp_sock),
    .slab_flags = SLAB_TYPESAFE_BY_RCU,
    .useroffset = 0,
    .usersize = 0,
    .orphan_count = &tcp_orphan_count,
    .rsk_prot = &tcp_request_sock_ops,
    .twsk_prot = &tcp_timewait_sock_ops,
    .h = &tcp_hashinfo,
    .owner = nullptr,
    .name = "TCP",
    .node = {},
    .diag_destroy = tcp_abort,
};

// ---- receive -----------------------------------------------------------------------------------------------

int tcp_filter(struct sock *sk, struct skbuff *skb) {
  const struct tcp_header *th = (const struct tcp_header *)skb->data;
  return sk_filter_trim_cap(sk, skb, tcp_doff(th) * 4);
}

int tcp_v4_do_rcv(struct sock *sk, struct skbuff *skb) {
  if (sk->common.state == TCP_ESTABLISHED) {
    sk->rx_hash = skb->hash;
    struct route_dst *dst = sk->rx_dst;
    if (dst && (inet_sk(sk)->rx_dst_ifindex != skb->iif || !dst->ops || !dst->ops->check || !dst->ops->check(dst, 0))) {
      sk->rx_dst = nullptr;
      dst_release(dst);
    }
    tcp_rcv_established(sk, skb);
    return 0;
  }
  if (tcp_v4_checksum_bad(skb)) {
    tcp_csum_error(sock_net(sk));
    kfree_skb(skb);
    return 0;
  }
  if (sk->common.state == TCP_LISTEN && !(tcp_hdr(skb)->flags & TCPHDR_SYN)) {
    // The final ACK of a handshake answered with a cookie.
    struct sock *nsk = cookie_v4_check(sk, skb);
    if (!nsk) {
      kfree_skb(skb);
      return 0;
    }
    if (nsk != sk) {
      if (tcp_child_process(sk, nsk, skb)) {
        tcp_v4_send_reset(nsk, skb);
        kfree_skb(skb);
      }
      return 0;
    }
  }
  // A listener keeps no receive hash: its segments belong to many flows.
  if (sk->common.state != TCP_LISTEN) sk->rx_hash = skb->hash;
  if (tcp_rcv_state_process(sk, skb)) {
    tcp_v4_send_reset(sk, skb);
    kfree_skb(skb);
  }
  return 0;
}

bool tcp_add_backlog(struct sock *sk, struct skbuff *skb) {
  struct net_namespace *net = sock_net(sk);
  // Small paged data moves into the head, so that the true size charged is the real one.
  skb_shrink_to_linear(skb);
  skb_dst_drop(skb);
  if (tcp_checksum_bad(skb)) {
    tcp_csum_error(net);
    return true;
  }
  const struct tcp_header *th = (const struct tcp_header *)skb->data;
  unsigned int hdrlen = tcp_doff(th) * 4;
  struct skbuff *tail = sk->backlog.tail;
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  if (tail) {
    struct tcp_segment_cb *tcb = TCP_SKB_CB(tail);
    const struct tcp_header *tth = (const struct tcp_header *)tail->data;
    const u8 bad = TCPHDR_SYN | TCPHDR_RST | TCPHDR_URG;
    const u8 same = TCPHDR_ECE | TCPHDR_CWR;
    bool opts_equal = tcp_doff(tth) == tcp_doff(th);
    for (unsigned int i = 20; opts_equal && i < hdrlen; i++)
      if (((const u8 *)tth)[i] != ((const u8 *)th)[i]) opts_equal = false;
    // A pure ACK that acknowledges what the tail does stays on its own: merged
    // into the ACK that moved snd_una it would not count as a duplicate, and
    // a peer without SACK would get its fast retransmit only from the RTO.
    const bool dup_ack = skb->len == hdrlen && cb->ack_seq == tcb->ack_seq;
    if (tcb->end_seq == cb->seq && tcb->ip_dsfield == cb->ip_dsfield && !((tcb->tcp_flags | cb->tcp_flags) & bad) &&
        (tcb->tcp_flags & cb->tcp_flags & TCPHDR_ACK) && !((tcb->tcp_flags ^ cb->tcp_flags) & same) &&
        opts_equal && !dup_ack) {
      // Each side's segment size: its offload size, else its payload.
      const unsigned int tail_hdrlen = tcp_doff(tth) * 4;
      const u16 tail_gso = skb_shinfo(tail)->gso_size ? skb_shinfo(tail)->gso_size : (u16)(tail->len - tail_hdrlen);
      const u16 skb_gso = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : (u16)(skb->len - hdrlen);
      const u32 skb_segs = tcp_rx_seg_count(skb);
      __skb_pull(skb, hdrlen);
      bool fragstolen = false;
      int delta = 0;
      if (skb_try_coalesce(tail, skb, &fragstolen, &delta)) {
        auto *tth_w = (struct tcp_header *)tail->data;
        tcb->end_seq = cb->end_seq;
        if ((s32)(cb->ack_seq - tcb->ack_seq) >= 0) {
          tcb->ack_seq = cb->ack_seq;
          tth_w->ack_seq = th->ack_seq;
          tth_w->window = th->window;
        }
        tcb->tcp_flags |= cb->tcp_flags;
        tth_w->flags |= th->flags & TCPHDR_FIN;
        if (cb->has_rx_tstamp) {
          tcb->has_rx_tstamp = 1;
          tail->timestamp = skb->timestamp;
        }
        skb_shinfo(tail)->gso_size = max(tail_gso, skb_gso);
        u32 segs = tcp_rx_seg_count(tail) + skb_segs;
        skb_shinfo(tail)->gso_segs = (u16)min(segs, 65535u);
        sk->backlog.len += delta;
        count_ext(net, TCPEXT_TCPBACKLOGCOALESCE);
        kfree_skb_partial(skb, fragstolen);
        return false;
      }
      __skb_push(skb, hdrlen);
    }
  }
  unsigned int limit = (unsigned int)READ_ONCE(sk->recv_buf) + (unsigned int)(READ_ONCE(sk->send_buf) >> 1) + 65536;
  unsigned int queued = (unsigned int)sk->backlog.len + (unsigned int)atomic_read(&sk->backlog.recv_mem);
  // Emergency-reserve buffers only for sockets that serve memory reclaim.
  if (queued > limit || (skb->from_reserves && !sock_flag(sk, sk_flag::memalloc))) {
    count_ext(net, TCPEXT_TCPBACKLOGDROP);
    return true;
  }
  // The route was dropped above, so the queued buffer holds none.
  if (!sk->backlog.tail)
    sk->backlog.head = skb;
  else
    sk->backlog.tail->next = skb;
  sk->backlog.tail = skb;
  skb->next = nullptr;
  sk->backlog.len += (int)skb->true_size;
  return false;
}

namespace {

// The receive entry after the header checks: the lookup and the per-socket
// rules.  Returns the handler's result; the packet is always consumed.
int tcp_v4_rcv_segment(struct net_namespace *net, struct skbuff *skb) {
  const struct tcp_header *th = (const struct tcp_header *)skb->data;
  const struct ipv4_header *iph = ip_hdr(skb);
  // Through an L3 master: the master's index, with the slave's as the secondary one.
  int sdif = ip_l3_slave_index(skb);
  int dif = sdif || !IPCB(skb)->input_ifindex ? skb->iif : IPCB(skb)->input_ifindex;
  struct sock *sk;
  bool refcounted;
  // Whether the TCP block holds the segment (and the IPv4 data in its header
  // area): every path that hands the segment to another socket restores it.
  bool cb_filled = false;
  // The initial sequence a TIME-WAIT socket chose for a new SYN, kept for the listener.
  u32 tw_isn = 0;
  // A socket attached before (early demultiplexing, or a program's choice)
  // comes with a reference, unless a program lent a full RCU-freed one.
  if (skb->sk) {
    sk = skb->sk;
    refcounted = !(skb->destructor == sock_pfree && sk_fullsock(sk) && sock_flag(sk, sk_flag::rcu_free));
    skb->sk = nullptr;
    skb->destructor = nullptr;
    goto found;
  }
lookup:
  th = (const struct tcp_header *)skb->data;
  iph = ip_hdr(skb);
  sk = __inet_lookup_established(net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr, tcp_swab16(th->dest),
                                 dif, sdif);
  refcounted = sk != nullptr;
  if (!sk)
    sk = __inet_lookup_listener(net, &tcp_hashinfo, skb, tcp_doff(th) * 4, iph->saddr, th->source, iph->daddr,
                                tcp_swab16(th->dest), dif, sdif);
found:
  // TIME-WAIT and request records are not connection records: nothing past
  // their common part may be read, so both are handled here.
  if (sk && sk->common.state == TCP_TIME_WAIT) {
    auto *tw = (struct tcp_timewait_sock *)sk;
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
      inet_twsk_put(tw);
      kfree_skb(skb);
      return 0;
    }
    tcp_v4_fill_cb(skb, iph, th);
    cb_filled = true;
    if (tcp_v4_checksum_bad(skb)) {
      inet_twsk_put(tw);
      tcp_csum_error(net);
      kfree_skb(skb);
      return 0;
    }
    switch (tcp_timewait_state_process(tw, skb, th)) {
    case TCP_TW_SYN: {
      struct sock *lsk = __inet_lookup_listener(net, &tcp_hashinfo, skb, tcp_doff(th) * 4, iph->saddr, th->source,
                                                iph->daddr, tcp_swab16(th->dest), dif, sdif);
      if (lsk) {
        // The pair is free again: the listener takes the SYN, with the ISS
        // the TIME-WAIT socket chose.
        inet_twsk_deschedule_put(tw);
        tw_isn = TCP_SKB_CB(skb)->tcp_tw_isn;
        tcp_v4_restore_cb(skb);
        cb_filled = false;
        sk = lsk;
        refcounted = false;
        goto process;
      }
      tcp_v4_timewait_ack(sk, skb);
      break;
    }
    case TCP_TW_ACK: tcp_v4_timewait_ack(sk, skb); break;
    case TCP_TW_RST:
      tcp_v4_send_reset(sk, skb);
      inet_twsk_deschedule_put(tw);
      break;
    case TCP_TW_SUCCESS: break;
    }
    kfree_skb(skb);
    return 0;
  }
  if (sk && sk->common.state == TCP_NEW_SYN_RECV) {
    auto *req = (struct request_sock *)sk;
    struct sock *lsk = req->req_listener;
    if (!xfrm4_policy_check(lsk, XFRM_POLICY_IN, skb)) {
      reqsk_put(req);
      tcp_drop_segment(lsk, skb);
      return 0;
    }
    if (tcp_v4_checksum_bad(skb)) {
      reqsk_put(req);
      tcp_csum_error(net);
      kfree_skb(skb);
      return 0;
    }
    if (lsk->common.state != TCP_LISTEN) {
      // The listener was closed: forget the request and look again.
      inet_csk_reqsk_queue_drop_and_put(lsk, req);
      if (cb_filled) tcp_v4_restore_cb(skb);
      cb_filled = false;
      goto lookup;
    }
    sock_hold(lsk);
    refcounted = true;
    struct sock *nsk = nullptr;
    bool req_stolen = false;
    if (!tcp_filter(lsk, skb)) {
      th = (const struct tcp_header *)skb->data;
      iph = ip_hdr(skb);
      if (!cb_filled) tcp_v4_fill_cb(skb, iph, th);
      cb_filled = true;
      nsk = tcp_check_req(lsk, skb, req, false, &req_stolen);
      if (nsk) drop_conntrack(skb);
    }
    if (!nsk) {
      reqsk_put(req);
      if (req_stolen) {
        // Another path made this connection: find it.
        if (cb_filled) tcp_v4_restore_cb(skb);
        cb_filled = false;
        sock_put(lsk);
        goto lookup;
      }
      tcp_drop_segment(lsk, skb);
      sock_put(lsk);
      return 0;
    }
    if (nsk == lsk) {
      reqsk_put(req);
      if (cb_filled) tcp_v4_restore_cb(skb);
      cb_filled = false;
      sk = lsk;
      goto process;
    }
    if (tcp_child_process(lsk, nsk, skb)) {
      tcp_v4_send_reset(nsk, skb);
      tcp_drop_segment(lsk, skb);
    }
    sock_put(lsk);
    return 0;
  }
  if (!sk) {
    if (cb_filled) tcp_v4_restore_cb(skb);
    cb_filled = false;
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
      kfree_skb(skb);
      return 0;
    }
    tcp_v4_fill_cb(skb, iph, th);
    if (tcp_v4_checksum_bad(skb))
      tcp_csum_error(net);
    else
      tcp_v4_send_reset(nullptr, skb);
    kfree_skb(skb);
    return 0;
  }
process:
  if (cb_filled) tcp_v4_restore_cb(skb);
  bool drop = false;
  if (iph->ttl < inet_sk(sk)->min_ttl) {
    count_ext(net, TCPEXT_TCPMINTTLDROP);
    drop = true;
  } else if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
    drop = true;
  }
  if (!drop) {
    drop_conntrack(skb);
    drop = tcp_filter(sk, skb);
  }
  if (drop) {
    tcp_drop_segment(sk, skb);
    if (refcounted) sock_put(sk);
    return 0;
  }
  th = (const struct tcp_header *)skb->data;
  tcp_v4_fill_cb(skb, ip_hdr(skb), th);
  if (tw_isn) TCP_SKB_CB(skb)->tcp_tw_isn = tw_isn;
  skb->dev = nullptr;
  if (sk->common.state == TCP_LISTEN) {
    int ret = tcp_v4_do_rcv(sk, skb);
    if (refcounted) sock_put(sk);
    return ret;
  }
  sk->common.incoming_cpu = 0;
  struct skbuff *to_free = nullptr;
  spin_lock(&sk->owner_lock.slock);
  tcp_segs_in(tcp_sk(sk), skb);
  if (!sock_owned_by_user(sk)) {
    // The buffer the reader left in the cache is freed here, after the segment.
    to_free = sk->rx_skb_cache;
    sk->rx_skb_cache = nullptr;
    tcp_v4_do_rcv(sk, skb);
  } else {
    drop = tcp_add_backlog(sk, skb);
  }
  spin_unlock(&sk->owner_lock.slock);
  kfree_skb(to_free);
  if (drop) tcp_drop_segment(sk, skb);
  if (refcounted) sock_put(sk);
  return 0;
}

} // namespace

int tcp_ipv4_rx_socket_hint(struct skbuff *skb) {
  if (skb->pkttype != PACKET_HOST) return 0;
  if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct tcp_header))) return 0;
  const struct ipv4_header *iph = ip_hdr(skb);
  const auto *th = (const struct tcp_header *)skb_transport_header(skb);
  if (tcp_doff(th) < 5) return 0;
  int dif = skb->iif;
  struct sock *sk = __inet_lookup_established(dev_net(skb->dev), &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
                                              tcp_swab16(th->dest), dif, ip_l3_slave_index(skb));
  if (!sk) return 0;
  skb->sk = sk;
  skb->destructor = sock_edemux;
  if (sk_fullsock(sk)) {
    // The cached input route serves when still valid and learnt on this interface.
    struct route_dst *dst = READ_ONCE(sk->rx_dst);
    if (dst && dst->obsolete) dst = dst->ops && dst->ops->check ? dst->ops->check(dst, 0) : nullptr;
    if (dst && inet_sk(sk)->rx_dst_ifindex == skb->iif) skb_dst_set_noref(skb, dst);
  }
  return 0;
}

struct net_namespace *tcp_receive_checks(struct skbuff *skb, bool (*checksum_bad)(struct skbuff *skb)) {
  struct net_device *dev = skb->dev;
  struct net_namespace *net = dev ? dev_net(dev) : &init_net;
  if (skb->pkttype != PACKET_HOST) {
    kfree_skb(skb);
    return nullptr;
  }
  // Counted before any check, bad segments too.
  count_tcp(net, TCP_MIB_INSEGS);
  if (!pskb_may_pull(skb, sizeof(struct tcp_header))) {
    kfree_skb(skb);
    return nullptr;
  }
  const struct tcp_header *th = (const struct tcp_header *)skb->data;
  if (tcp_doff(th) < 5) {
    // A bad header is an input error; it never earns a reset.
    count_tcp(net, TCP_MIB_INERRS);
    kfree_skb(skb);
    return nullptr;
  }
  if (!pskb_may_pull(skb, tcp_doff(th) * 4)) {
    kfree_skb(skb);
    return nullptr;
  }
  // Short segments are verified at once; longer ones when they are processed.
  if (skb->len <= 76 && checksum_bad(skb)) {
    tcp_csum_error(net);
    kfree_skb(skb);
    return nullptr;
  }
  return net;
}

int tcp_ipv4_receive(struct skbuff *skb) {
  struct net_namespace *net = tcp_receive_checks(skb, tcp_v4_checksum_bad);
  return net ? tcp_v4_rcv_segment(net, skb) : 0;
}

// ---- registration ------------------------------------------------------------------------------------------

// The family's start-up takes these three steps at their places in its order:
// the proto record first, the receive handler after UDP's, the socket type
// before UDP's.
int __init tcp_proto_init(void) { return proto_register(&tcp_prot, 1); }

void __init tcp_add_protocol(void) {
  if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP_NUM) < 0)
    pr_crit("IPv4: %s: Cannot add TCP protocol\n", "inet_init");
}

void __init tcp_register_type(void) { inet_register_protosw(&tcp_socket_type); }
