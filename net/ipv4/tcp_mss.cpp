// The sending MSS of a connection: conversions between MTU and MSS, the
// cached MSS and its refresh when the path MTU changes, and the state of
// the path-MTU search that probing narrows.
#include "net/tcp.h"
#include "net/dst.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"

namespace {

const struct conn_af_ops *af(struct sock *sk) { return inet_csk(sk)->af_ops; }

// IPv6 adds a fragment header to every packet on a route with the all-fragments feature.
int frag_header_len(struct sock *sk) {
  constexpr u32 FEATURE_ALLFRAG = 0x8;
  if (!af(sk)->net_frag_header_len) return 0;
  const struct route_dst *dst = __sk_dst_get(sk);
  if (!dst || !(dst_metrics_ptr(dst)[RTAX_FEATURES - 1] & FEATURE_ALLFRAG)) return 0;
  return af(sk)->net_frag_header_len;
}

} // namespace

int tcp_mtu_to_mss_base(struct sock *sk, int pmtu) {
  int mss = pmtu - af(sk)->net_header_len - 20;
  mss -= frag_header_len(sk);
  if (mss > tcp_sk(sk)->rx_opt.mss_clamp) mss = tcp_sk(sk)->rx_opt.mss_clamp;
  mss -= inet_csk(sk)->ext_hdr_len;
  return max(mss, tcp_net(sock_net(sk))->tcp_min_snd_mss);
}

int tcp_mtu_to_mss(struct sock *sk, int pmtu) { return tcp_mtu_to_mss_base(sk, pmtu) - (tcp_sk(sk)->hdr_len - 20); }

int tcp_mss_to_mtu(struct sock *sk, int mss) {
  return mss + tcp_sk(sk)->hdr_len + inet_csk(sk)->ext_hdr_len + af(sk)->net_header_len + frag_header_len(sk);
}

void tcp_mtup_init(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  icsk->mtu_probe.enabled = tn->tcp_mtu_probing > 1;
  icsk->mtu_probe.search_high = tcp_sk(sk)->rx_opt.mss_clamp + 20 + af(sk)->net_header_len;
  icsk->mtu_probe.search_low = tcp_mss_to_mtu(sk, tn->tcp_base_mss);
  icsk->mtu_probe.probe_size = 0;
  if (icsk->mtu_probe.enabled) icsk->mtu_probe.probe_timestamp = (u32)jiffies;
}

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  if (icsk->mtu_probe.search_high > (int)pmtu) icsk->mtu_probe.search_high = (int)pmtu;
  int mss = tcp_mtu_to_mss(sk, (int)pmtu);
  // No segment larger than half the peer's largest window.
  int cutoff = tp->max_snd_wnd > TCP_MSS_DEFAULT ? (int)(tp->max_snd_wnd / 2) : (int)tp->max_snd_wnd;
  if (cutoff && mss > cutoff) mss = max(cutoff, 68 - (int)tp->hdr_len);
  icsk->pmtu_cookie = pmtu;
  if (icsk->mtu_probe.enabled) mss = min(mss, tcp_mtu_to_mss(sk, icsk->mtu_probe.search_low));
  tp->mss_cur = (u32)mss;
  return (unsigned int)mss;
}

unsigned int tcp_current_mss(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  u32 mss = tp->mss_cur;
  struct route_dst *dst = sk->dst_cache;
  if (dst && dst->ops && dst->ops->mtu) {
    u32 mtu = dst->ops->mtu(dst);
    if (mtu != inet_csk(sk)->pmtu_cookie) mss = tcp_sync_mss(sk, mtu);
  }
  struct tcp_option_set opts;
  unsigned int header_len = tcp_established_option_set(sk, nullptr, &opts) + 20;
  if (header_len != tp->hdr_len) mss -= header_len - tp->hdr_len;
  return mss;
}

int tcp_mtu_probe(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  if (!icsk->mtu_probe.enabled || icsk->mtu_probe.probe_size || icsk->ca_state != 0 || tp->snd_cwnd < 11 ||
      tp->rx_opt.num_sacks || tp->rx_opt.dsack)
    return -1;
  const unsigned int mss_now = tcp_current_mss(sk);
  int probe = tcp_mtu_to_mss(sk, (icsk->mtu_probe.search_high + icsk->mtu_probe.search_low) / 2);
  u32 size_needed = (u32)probe + (tp->reordering + 1) * tp->mss_cur;
  int interval = icsk->mtu_probe.search_high - icsk->mtu_probe.search_low;
  if (probe > tcp_mtu_to_mss(sk, icsk->mtu_probe.search_high) || interval < tn->tcp_probe_threshold) {
    // The search has narrowed: start again around the current MSS after the probe interval.
    u32 delta = (u32)jiffies - icsk->mtu_probe.probe_timestamp;
    if (delta >= tn->tcp_probe_interval * 100) {
      icsk->mtu_probe.probe_size = 0;
      icsk->mtu_probe.search_high = tp->rx_opt.mss_clamp + 20 + icsk->af_ops->net_header_len;
      icsk->mtu_probe.search_low = tcp_mss_to_mtu(sk, (int)mss_now);
      icsk->mtu_probe.probe_timestamp = (u32)jiffies;
    }
    return -1;
  }
  if (tp->write_seq - tp->snd_nxt < size_needed || tp->snd_wnd < size_needed) return -1;
  if ((s32)(tp->snd_nxt + size_needed - (tp->snd_una + tp->snd_wnd)) > 0) return 0;
  u32 in_flight = tp->packets_out - (tp->sacked_out + tp->lost_out) + tp->retrans_out;
  if (in_flight + 2 > tp->snd_cwnd) return in_flight ? 0 : -1;
  // The probe's bytes must be mergeable: no record end or timestamp request before the last buffer it takes.
  u32 len = 0;
  struct skbuff *skb, *next;
  for (skb = tcp_send_head(sk); skb; skb = skb_peek_next(skb, &sk->write_queue)) {
    if ((u32)probe - len <= skb->len) break;
    if (TCP_SKB_CB(skb)->eor || TCP_SKB_CB(skb)->txstamp_ack || (skb_shinfo(skb)->txflags & SKBTX_ANY_TSTAMP))
      return -1;
    len += skb->len;
  }
  if (!skb) return -1;
  struct skbuff *nskb = alloc_skb_fclone((unsigned int)probe + MAX_TCP_HEADER, GFP_ATOMIC);
  if (!nskb) return -1;
  if (!sk_wmem_schedule(sk, (int)nskb->true_size)) {
    __kfree_skb(nskb);
    return -1;
  }
  skb_reserve(nskb, MAX_TCP_HEADER);
  sk->queued_send += (int)nskb->true_size;
  sk_mem_charge(sk, (int)nskb->true_size);
  skb = tcp_send_head(sk);
  struct tcp_segment_cb *ncb = TCP_SKB_CB(nskb);
  __builtin_memset(ncb, 0, sizeof(*ncb));
  ncb->seq = TCP_SKB_CB(skb)->seq;
  ncb->end_seq = ncb->seq + (u32)probe;
  ncb->tcp_flags = TCPHDR_ACK;
  nskb->ip_summed = CHECKSUM_PARTIAL;
  __skb_queue_before(&sk->write_queue, skb, nskb);
  if (tp->highest_sack == skb) tp->highest_sack = nskb;
  len = 0;
  for (; skb && len < (u32)probe; skb = next) {
    next = skb_peek_next(skb, &sk->write_queue);
    u32 copy = min(skb->len, (u32)probe - len);
    skb_copy_bits(skb, 0, skb_put(nskb, copy), (int)copy);
    if (copy == skb->len) {
      // Taken whole: its flags, record end and timestamp request go to the probe.
      ncb->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
      ncb->eor = TCP_SKB_CB(skb)->eor;
      tcp_merge_tx_tstamp(nskb, skb);
      __skb_unlink(skb, &sk->write_queue);
      tcp_wmem_free_skb(sk, skb);
    } else {
      ncb->tcp_flags |= (u8)(TCP_SKB_CB(skb)->tcp_flags & ~(TCPHDR_FIN | TCPHDR_PSH));
      if (!skb_shinfo(skb)->nr_frags) {
        skb_pull(skb, copy);
        TCP_SKB_CB(skb)->seq += copy;
      } else {
        tcp_trim_segment_head(sk, skb, copy);
        tcp_set_segment_count(skb, mss_now);
      }
    }
    len += copy;
  }
  tcp_init_segment_count(nskb, nskb->len);
  if (!tcp_transmit_segment(sk, nskb, true, GFP_ATOMIC, tp->rcv_nxt)) {
    // The probe stands for two segments of the window.
    tp->snd_cwnd--;
    tcp_advance_send_head(sk, nskb);
    icsk->mtu_probe.probe_size = tcp_mss_to_mtu(sk, (int)nskb->len);
    tp->mtu_probe_seq.start = ncb->seq;
    tp->mtu_probe_seq.end = ncb->end_seq;
    return 1;
  }
  return -1;
}
