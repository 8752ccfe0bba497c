// What ACK processing asks of the SACK scoreboard, loss recovery, delivery
// rate sampling and RACK, with the records those share with it.
#pragma once

#include "net/tcp.h"
#include "net/tcp_cong.h"
#include "nolvo/jiffies.h"

// One ACK's delivery-rate sample.
struct rate_sample {
  u64 prior_mstamp;
  u32 prior_delivered;
  s32 delivered;
  long interval_us;                  // negative: no valid sample
  u32 snd_interval_us;
  u32 rcv_interval_us;
  long rtt_us;                       // negative: no RTT sample
  int losses;
  u32 acked_sacked;
  u32 prior_in_flight;
  u32 last_end_seq;                  // end_seq of the buffer that gave prior_*
  bool is_app_limited;
  bool is_retrans;
  bool is_ack_delayed;
};

// The SACK tagging state of one ACK.
struct sack_tag_state {
  u32 reord;
  u32 sack_delivered;
  int flag;
  unsigned int mss_now;
  struct rate_sample *rate;
  u64 first_sackt;                   // µs; 0: nothing newly SACKed
  u64 last_sackt;
};

// Recovery transmit requests.
inline constexpr int RETX_NONE = 0, RETX_LOST = 1, RETX_NEW = 2;

static inline void tcp_set_ca_state(struct sock *sk, u8 state) {
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  if (ca && ca->set_state) ca->set_state(sk, state);
  inet_csk(sk)->ca_state = state;
}

// Smallest form: received SACK blocks are ignored until the SACK scoreboard brings tcp_sack_tag_queue.
static inline int tcp_sack_tag_queue(struct sock *sk, const struct skbuff *ack_skb, u32 prior_snd_una,
                                     struct sack_tag_state *state) {
  return 0;
}

// Smallest form: duplicate ACKs start no recovery and Loss ends once snd_una passes high_seq, until loss recovery brings tcp_loss_state_machine.
static inline void tcp_loss_state_machine(struct sock *sk, u32 prior_snd_una, int num_dupack, int *flag,
                                          int *rexmit) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (inet_csk(sk)->ca_state == TCP_CA_LOSS && after(tp->snd_una, tp->high_seq)) {
    tp->snd_cwnd = tp->snd_cwnd > tp->snd_ssthresh ? tp->snd_cwnd : tp->snd_ssthresh;
    tcp_set_ca_state(sk, TCP_CA_OPEN);
  }
}

// Smallest form: nothing is retransmitted from an ACK until loss recovery brings tcp_recovery_transmit.
static inline void tcp_recovery_transmit(struct sock *sk, int rexmit) {}

// An ACK that reaches the loss probe's mark ends the probe.
// Smallest form: a probe that repaired a loss reduces no window until loss recovery brings tcp_tlp_ack_process.
static inline void tcp_tlp_ack_process(struct sock *sk, u32 ack, int flag) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!before(ack, tp->tlp_high_seq)) tp->tlp_high_seq = 0;
}

// Smallest form: cwnd is not reduced by proportional rate reduction until loss recovery brings tcp_prr_cwnd_update.
static inline void tcp_prr_cwnd_update(struct sock *sk, u32 newly_acked_sacked, int flag) {}

// A cumulative ACK of `acked` packets on a connection without SACK: they
// count as delivered (what the emulated SACKs did not count already) and
// leave the emulated count.
// Smallest form: the count's reordering limit is not checked until the SACK scoreboard brings tcp_remove_reno_sacks; nothing adds to the count before it.
static inline void tcp_remove_reno_sacks(struct sock *sk, int acked, bool ece) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (acked <= 0) return;
  u32 n = (u32)acked, newly = n > tp->sacked_out + 1 ? n - tp->sacked_out : 1;
  tp->delivered += newly;
  if (ece) tp->delivered_ce += newly;
  tp->sacked_out = n - 1 >= tp->sacked_out ? 0 : tp->sacked_out - (n - 1);
}

// Smallest form: the reordering metric stays until the SACK scoreboard brings tcp_reordering_update.
static inline void tcp_reordering_update(struct sock *sk, u32 low_seq, int ts) {}

// Smallest form: RACK keeps no state until delivery-rate sampling and RACK bring tcp_rack_adapt_window.
static inline void tcp_rack_adapt_window(struct sock *sk, const struct rate_sample *rs) {}

// Smallest form: RACK keeps no state until delivery-rate sampling and RACK bring tcp_rack_note_delivery.
static inline void tcp_rack_note_delivery(struct sock *sk, const struct skbuff *skb) {}

// Smallest form: buffers carry no delivery-rate state until delivery-rate sampling brings tcp_rate_skb_delivered.
static inline void tcp_rate_skb_delivered(struct sock *sk, struct skbuff *skb, struct rate_sample *rs) {}

// Smallest form: every rate sample is invalid until delivery-rate sampling brings tcp_rate_sample_build.
static inline void tcp_rate_sample_build(struct sock *sk, u32 delivered, u32 lost, bool is_sack_reneg,
                                         struct rate_sample *rs) {
  rs->delivered = (s32)delivered;
  rs->losses = (int)lost;
  rs->interval_us = -1;
}

// A retransmission timeout: every outstanding segment counts as lost, the
// threshold drops once per window and the window restarts from one segment.
// Smallest form: no reneging or RACK exemption, undo or F-RTO state, until loss recovery brings tcp_enter_loss_state.
static inline void tcp_enter_loss_state(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  const u8 state = icsk->ca_state;
  if (!tp->rx_opt.sack_ok) tp->sacked_out = 0;
  for (struct skbuff *skb = tcp_rtx_queue_head(sk); skb; skb = tcp_skb_tree_next(skb)) {
    struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
    const u32 pcount = (u32)tcp_skb_pcount(skb);
    if (cb->sacked & SEG_SACKED) continue;
    // A retransmission still out is lost with the rest.
    if (cb->sacked & SEG_RETRANS) {
      cb->sacked &= (u8)~SEG_RETRANS;
      tp->retrans_out -= pcount;
    }
    if (!(cb->sacked & SEG_LOST)) {
      cb->sacked |= SEG_LOST;
      tp->lost_out += pcount;
      tp->lost += pcount;
    }
  }
  tp->lost_skb_hint = tp->retransmit_skb_hint = nullptr;
  if (state <= TCP_CA_DISORDER || !after(tp->high_seq, tp->snd_una) ||
      (state == TCP_CA_LOSS && !icsk->retransmits)) {
    tp->prior_ssthresh = state == TCP_CA_CWR || state == TCP_CA_RECOVERY
                             ? tp->snd_ssthresh
                             : max(tp->snd_ssthresh, (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2));
    tp->prior_cwnd = tp->snd_cwnd;
    if (ca && ca->ssthresh) tp->snd_ssthresh = ca->ssthresh(sk);
    if (ca && ca->cwnd_event) ca->cwnd_event(sk, CA_EVENT_LOSS);
    tp->undo_marker = tp->snd_una;
    tp->undo_retrans = tp->retrans_out ? (s32)tp->retrans_out : -1;
  }
  tp->snd_cwnd = tcp_packets_in_flight(tp) + 1;
  tp->snd_cwnd_cnt = 0;
  tp->snd_cwnd_stamp = (u32)jiffies;
  tcp_set_ca_state(sk, TCP_CA_LOSS);
  tp->high_seq = tp->snd_nxt;
  if (tp->ecn_flags & ECN_OK) tp->ecn_flags |= ECN_QUEUE_CWR;
}

// Smallest form: no reordering timer is ever armed, so its expiry only re-arms the RTO, until delivery-rate sampling and RACK bring tcp_rack_reorder_timeout.
static inline void tcp_rack_reorder_timeout(struct sock *sk) {
  if (inet_csk(sk)->pending_event != TIMER_EVENT_RETRANS) tcp_rto_rearm(sk);
}
