// What a received segment says about our sending side: the option parser
// with the timestamp rules, acceptance of an ACK with the send-window
// update, cleaning of the retransmit queue, RTT samples and the RTO, and
// the rate limits of challenge ACKs and out-of-window replies.
#include "net/tcp_recovery.h"
#include "net/dst.h"
#include "net/rtnetlink.h"
#include "nolvo/kernel.h"
#include "nolvo/math64.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/win_minmax.h"
#include "net/net_ratelimit.h"
#include "tcp_input_internal.h"

namespace {

// Takes a received ACK through a fixed series of stages in tcp_process_ack: judge its number,
// update the window and snd_una, tag SACKed segments, clean the retransmit queue, then run loss
// detection, timers, congestion control and retransmission. The stages pass their findings on in
// the ACKF flag word, and counters saved on entry yield the amounts delivered and lost by this
// ACK. Option parsing has to come first, because SACK, the timestamps and the window scale are
// read from what it stores. RTT samples from the cleaned queue set the RTO with which the timers
// are armed. Challenge ACKs draw on one budget for the host, besides a limit per socket.
u32 get_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
u16 get_be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

// The Fast Open cookie option: ignored unless asked for, on a SYN, with an even length.
void parse_fastopen_option(int len, const u8 *cookie, bool syn, struct fastopen_cookie *foc, bool exp) {
  if (!foc || !syn || len < 0 || (len & 1)) return;
  if (len >= 4 && len <= 16) {
    __builtin_memcpy(foc->val, cookie, (size_t)len);
  } else if (len != 0) {
    // An even length such as 2 or 18 is no valid cookie and becomes -1. A length of 0 passes
    // through unchanged and means that the peer asks for a cookie. An odd length returned above
    // without touching foc.
    len = -1;
  }
  foc->len = (s8)len;
  foc->exp = exp;
}

// The scaled window the header advertises.
u32 header_window(const struct tcp_sock *tp, const struct tcp_header *th) {
  u32 win = tcp_swab16(th->window);
  // The window in a SYN is unscaled by definition. In other segments a field of 512 with a scale
  // of 7 means 65536 bytes.
  if (!(th->flags & TCPHDR_SYN)) win <<= tp->rx_opt.snd_wscale;
  return win;
}

// The unsigned difference stays right when sequence numbers wrap: from 0xFFFFFF00 to 0x100 counts
// 512 bytes.
void tcp_snd_una_update(struct tcp_sock *tp, u32 ack) {
  tp->bytes_acked += ack - tp->snd_una;
  tp->snd_una = ack;
}

// snd_wl1 is the sequence number of the segment that last set the window. An older segment
// arriving late can't overwrite newer news, and a repeat with the same numbers may enlarge the
// window but not shrink it.
bool may_update_window(const struct tcp_sock *tp, u32 ack, u32 ack_seq, u32 nwin) {
  return after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) ||
         (ack_seq == tp->snd_wl1 && nwin > tp->snd_wnd);
}

int tcp_ack_update_window(struct sock *sk, const struct skbuff *skb, u32 ack, u32 ack_seq) {
  struct tcp_sock *tp = tcp_sk(sk);
  int flag = 0;
  u32 nwin = header_window(tp, tcp_hdr(skb));
  if (may_update_window(tp, ack, ack_seq, nwin)) {
    flag |= ACKF_WIN_UPDATE;
    tp->snd_wl1 = ack_seq;
    if (tp->snd_wnd != nwin) {
      tp->snd_wnd = nwin;
      // The prediction word is dropped once the window changes; tcp_fast_path_check then decides
      // whether the fast path may be used again.
      tp->pred_word = 0;
      tcp_fast_path_check(sk);
      const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
      // Data is waiting but nothing is in flight, so the sender has been idle. If that lasted
      // longer than the RTO, the old cwnd is stale and is restarted. A module with cong_control
      // manages cwnd itself and is left out.
      if (tp->write_seq != tp->snd_nxt && tcp_net(sock_net(sk))->tcp_slow_start_after_idle &&
          !tp->packets_out && !(ca && ca->cong_control)) {
        s32 delta = (s32)(tcp_now() - tp->last_data_sent_time);
        if (delta > (s32)inet_csk(sk)->rto) tcp_cwnd_restart(sk, delta);
      }
      if (nwin > tp->max_snd_wnd) {
        tp->max_snd_wnd = nwin;
        tcp_sync_mss(sk, inet_csk(sk)->pmtu_cookie);
      }
    }
  }
  // Comes last because may_update_window has to compare the ACK with the old snd_una.
  tcp_snd_una_update(tp, ack);
  return flag;
}

void tcp_in_ack_event(struct sock *sk, u32 flags) {
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  if (ca && ca->in_ack_event) ca->in_ack_event(sk, flags);
}

// The zero-window probe after an ACK that found nothing in flight.
void tcp_ack_probe(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  struct skbuff *head = skb_peek(&sk->write_queue);
  if (!head) return;
  // The window now holds the whole head segment, so normal sending can resume and the probe timer
  // is cancelled with its backoff.
  if (!after(TCP_SKB_CB(head)->end_seq, tp->snd_una + tp->snd_wnd)) {
    icsk->backoff = 0;
    icsk->probes_tstamp = 0;
    icsk->pending_event = 0;
    return;
  }
  u32 base = max(icsk->rto, TCP_RTO_MIN);
  // Doubles with each backoff step: 30 ticks with a backoff of 3 give 240. The 64-bit type keeps
  // large shifts from overflowing before the cap applies.
  u64 delay = (u64)base << icsk->backoff;
  if (delay > TCP_RTO_MAX) delay = TCP_RTO_MAX;
  delay = tcp_clamp_probe0_to_user_timeout(sk, (unsigned long)delay);
  u64 when = delay + tcp_pacing_delay(sk);
  if (when > TCP_RTO_MAX) when = TCP_RTO_MAX;
  tcp_reset_xmit_timer(sk, TIMER_EVENT_PROBE0, (unsigned long)when);
}

// The ACK of a buffer that asked for an acknowledgment time stamp: the
// report goes to the socket's error queue once the recorded byte is covered.
void tcp_ack_tstamp(struct sock *sk, struct skbuff *skb, u32 prior_snd_una) {
  constexpr int TSTAMP_ACK = 2;
  if (!TCP_SKB_CB(skb)->txstamp_ack) return;
  u32 key = skb_shinfo(skb)->tx_ts_key;
  // The recorded byte must lie between the old and the new snd_una, so one ACK reports it and
  // later ones don't. Moving from 1000 to 2000 reports 1999 but not yet 2000.
  if (!before(key, prior_snd_una) && before(key, tcp_sk(sk)->snd_una))
    __skb_tstamp_tx(skb, nullptr, sk, TSTAMP_ACK);
}

// Removes what the ACK covers from the retransmit queue and takes the RTT.
int tcp_clean_rtx_queue(struct sock *sk, const struct skbuff *ack_skb, u32 prior_fack, u32 prior_snd_una,
                        struct sack_tag_state *sack, bool ece_ack) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  u64 first_ackt = 0, last_ackt = 0;
  u32 prior_sacked = tp->sacked_out;
  u32 reord = tp->snd_nxt;
  bool fully_acked = true;
  long ca_rtt_us = -1, seq_rtt_us = -1, sack_rtt_us = -1;
  u32 last_in_flight = 0, pkts_acked = 0;
  int flag = 0;
  struct skbuff *skb, *next;
  bool rtt_update;
  for (skb = tcp_rtx_queue_head(sk); skb; skb = next) {
    struct tcp_segment_cb *scb = TCP_SKB_CB(skb);
    u8 sacked = scb->sacked;
    u32 acked_pcount;
    // Fetched early, because skb may be freed at the end of the round.
    next = tcp_skb_tree_next(skb);
    if (after(scb->end_seq, tp->snd_una)) {
      // A partly covered buffer can be trimmed when it holds several segments. If three segments
      // of 1000 bytes are acknowledged up to byte 2000, two are cut off and acked_pcount is 2; the
      // remainder stays queued and ends the loop after the accounting.
      if (tcp_skb_pcount(skb) == 1 || !after(tp->snd_una, scb->seq)) break;
      u32 segs_before = (u32)tcp_skb_pcount(skb);
      if (tcp_trim_segment_head(sk, skb, tp->snd_una - scb->seq)) break;
      acked_pcount = segs_before - (u32)tcp_skb_pcount(skb);
      if (!acked_pcount) break;
      fully_acked = false;
    } else {
      acked_pcount = tcp_skb_pcount(skb);
    }
    // It is unclear which transmission of a resent segment the ACK answers, so such a segment
    // yields no RTT sample.
    if (sacked & (SEG_RETRANS | SEG_EVER_RETRANS | SEG_REPAIRED)) {
      if (sacked & SEG_RETRANS) tp->retrans_out -= acked_pcount;
      flag |= ACKF_RETRANS_DATA_ACKED;
    } else if (!(sacked & SEG_SACKED)) {
      last_ackt = div_u64((u64)skb->timestamp, 1000);
      // first_ackt keeps the send time of the oldest segment covered and last_ackt that of the
      // newest.
      if (!first_ackt) first_ackt = last_ackt;
      last_in_flight = scb->header.tx.in_flight;
      if (before(scb->seq, reord)) reord = scb->seq;
      if (!after(scb->end_seq, tp->high_seq)) flag |= ACKF_ORIG_SACK_ACKED;
    }
    if (sacked & SEG_SACKED) {
      // A SACKed segment was counted as delivered when its SACK arrived; counting it here again
      // would inflate the delivery rate.
      tp->sacked_out -= acked_pcount;
    } else if (tp->rx_opt.sack_ok) {
      tp->delivered += acked_pcount;
      if (ece_ack) tp->delivered_ce += acked_pcount;
      // The echoed timestamp is older than the retransmission, so the ACK answers the original.
      // For a segment resent at 5000 ms and an echo of 4990, the resend time must not enter RACK.
      bool first_tx_proven = (sacked & SEG_RETRANS) && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
                             before(tp->rx_opt.rcv_tsecr, (u32)div_u64((u64)skb->timestamp, 1000000));
      if (!first_tx_proven) tcp_rack_note_delivery(tp, sacked, scb->end_seq, tcp_skb_sent_us(skb));
    }
    if (sacked & SEG_LOST) tp->lost_out -= acked_pcount;
    tp->packets_out -= acked_pcount;
    pkts_acked += acked_pcount;
    tcp_rate_segment_delivered(sk, skb, sack->rate);
    if (scb->tcp_flags & TCPHDR_SYN) {
      flag |= ACKF_SYN_ACKED;
      tp->retrans_stamp = 0;
    } else {
      flag |= ACKF_DATA_ACKED;
    }
    if (!fully_acked) break;
    tcp_ack_tstamp(sk, skb, prior_snd_una);
    // These pointers must not outlive the buffer freed below. The two hints are cleared, while
    // highest_sack moves on to the next segment.
    if (skb == tp->retransmit_skb_hint) tp->retransmit_skb_hint = nullptr;
    if (skb == tp->lost_skb_hint) tp->lost_skb_hint = nullptr;
    if (skb == tp->highest_sack) tp->highest_sack = next;
    tcp_rtx_queue_unlink_and_free(skb, sk);
  }
  if (RB_EMPTY_ROOT(&sk->rtx_queue)) tcp_chrono_stop(sk, TCP_CHRONO_BUSY);
  // The urgent pointer follows snd_una on every ACK that passes it, not only
  // on the one that empties the queue: left behind in a stream that never
  // drains, it puts the connection back in urgent mode once the sequence
  // numbers come round (2 GiB on, segments carry URG and the reader loses
  // the byte at snd_up, 4 GiB on).
  if (tcp_between(tp->snd_up, prior_snd_una, tp->snd_una)) tp->snd_up = tp->snd_una;
  skb = tcp_rtx_queue_head(sk);
  if (skb) {
    tcp_ack_tstamp(sk, skb, prior_snd_una);
    // The head is marked as SACKed and yet the cumulative ACK stops before it: the receiver seems
    // to have discarded data it had reported.
    if (TCP_SKB_CB(skb)->sacked & SEG_SACKED) flag |= ACKF_SACK_RENEGING;
  }
  u64 now = tp->mstamp_us;
  if (first_ackt && !(flag & ACKF_RETRANS_DATA_ACKED)) {
    // With segments sent at 100 ms and 104 ms and an ACK at 150 ms, the RTO sample is 50 ms from
    // the oldest and the congestion control sample 46 ms from the newest.
    seq_rtt_us = (long)(now - first_ackt);
    ca_rtt_us = now > last_ackt ? (long)(now - last_ackt) : 0;
    // One segment smaller than the MSS was alone in flight, the case in which a receiver tends to
    // delay its ACK. The flag keeps an inflated sample out of the minimum RTT.
    if (pkts_acked == 1 && last_in_flight > 0 && last_in_flight < tp->mss_cur && !prior_sacked && fully_acked &&
        sack->rate->prior_delivered + 1 == tp->delivered && !(flag & (ACKF_CA_ALERT | ACKF_SYN_ACKED)))
      flag |= ACKF_MAYBE_DELAYED;
  }
  if (sack->first_sackt) {
    sack_rtt_us = (long)(now - sack->first_sackt);
    ca_rtt_us = (long)(now - sack->last_sackt);
  }
  rtt_update = tcp_rtt_update_from_ack(sk, flag, seq_rtt_us, sack_rtt_us, ca_rtt_us, sack->rate);
  if (flag & ACKF_ACKED) {
    flag |= ACKF_SET_XMIT_TIMER;
    if (icsk->mtu_probe.probe_size && !after(tp->mtu_probe_seq.end, tp->snd_una)) {
      tp->prior_ssthresh = tcp_current_ssthresh(sk);
      // Keeps roughly the same number of bytes in the window with larger packets: a cwnd of 10 at
      // an MTU of 1500 becomes 5 after a successful probe of 3000.
      u64 cwnd = div_u64((u64)tp->snd_cwnd * (u32)tcp_mss_to_mtu(sk, (int)tp->mss_cur), (u32)icsk->mtu_probe.probe_size);
      tp->snd_cwnd = max(1u, (u32)cwnd);
      tp->snd_cwnd_cnt = 0;
      tp->snd_cwnd_stamp = tcp_now();
      tp->snd_ssthresh = tcp_current_ssthresh(sk);
      icsk->mtu_probe.search_low = icsk->mtu_probe.probe_size;
      icsk->mtu_probe.probe_size = 0;
      tcp_sync_mss(sk, icsk->pmtu_cookie);
      tcp_count_ext(sk, TCPEXT_TCPMTUPSUCCESS);
    }
    if (!tp->rx_opt.sack_ok) {
      tcp_remove_reno_sacks(sk, (int)pkts_acked, ece_ack);
      if (flag & ACKF_RETRANS_DATA_ACKED) flag &= ~ACKF_ORIG_SACK_ACKED;
    } else {
      // A segment that was never resent is acknowledged now although higher ones had been SACKed
      // before, so the network reordered rather than lost it.
      if (before(reord, prior_fack)) tcp_sack_reordering_update(sk, reord, false);
      u32 delta = prior_sacked - tp->sacked_out;
      // The decrement is capped at the hint's own value, so it doesn't drop below zero.
      tp->lost_cnt_hint -= (s32)min((u32)tp->lost_cnt_hint, delta);
    }
  } else if (skb && rtt_update && sack_rtt_us >= 0 &&
             sack_rtt_us > (long)(now - div_u64((u64)skb->timestamp, 1000))) {
    // Nothing was acknowledged cumulatively, but the SACKed segment is older than the last sending
    // of the head, so the timer has to be counted anew.
    flag |= ACKF_SET_XMIT_TIMER;
  }
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  if (ca && ca->pkts_acked) {
    struct ack_sample sample = {pkts_acked, (s32)sack->rate->rtt_us, last_in_flight};
    ca->pkts_acked(sk, &sample);
  }
  if (tp->rx_opt.sack_ok && !tp->packets_out) {
    // With nothing in flight these counts must be zero; resetting them stops a small error from
    // being carried along.
    tp->lost_out = tp->sacked_out = tp->retrans_out = 0;
  }
  if ((s32)tp->sacked_out < 0 || (s32)tp->lost_out < 0 || (s32)tp->retrans_out < 0 ||
      tp->lost_out + tp->sacked_out > tp->packets_out) {
    WARN_ON_ONCE(1);
  }
  return flag;
}

// On a path known to reorder more than the default, SACKed progress is enough for growth.
// Otherwise cumulatively acknowledged data is required.
bool tcp_may_raise_cwnd(const struct sock *sk, int flag) {
  const struct tcp_sock *tp = tcp_sk(sk);
  if ((int)tp->reordering > tcp_net(sock_net(sk))->tcp_reordering) return flag & ACKF_FORWARD_PROGRESS;
  return flag & ACKF_DATA_ACKED;
}

// A module with cong_control takes over completely, including the pacing rate, hence the early
// return. In CWR and recovery the PRR step sets cwnd, and cong_avoid is not called.
void tcp_cong_control(struct sock *sk, u32 ack, u32 acked_sacked, int flag, const struct rate_sample *rs) {
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  if (ca && ca->cong_control) {
    ca->cong_control(sk, rs);
    return;
  }
  u8 state = inet_csk(sk)->ca_state;
  if (state == TCP_CA_CWR || state == TCP_CA_RECOVERY) {
    tcp_prr_cwnd_update(sk, acked_sacked, flag);
  } else if (tcp_may_raise_cwnd(sk, flag)) {
    if (ca && ca->cong_avoid) ca->cong_avoid(sk, ack, acked_sacked);
    tp->snd_cwnd_stamp = tcp_now();
  }
  tcp_refresh_pacing_rate(sk);
}

// On a received buffer this field holds the offset of the SACK option from the TCP header, as
// stored by tcp_parse_options. A real offset is at least 20, so 0 can stand for no option.
bool tcp_segment_has_sack(const struct skbuff *skb) { return TCP_SKB_CB(skb)->sacked != 0; }

// Host-wide challenge-ACK budget, shared by every namespace.
u32 challenge_second;
// What is left for the second in challenge_second; tcp_challenge_ack refills it when that second
// changes.
u32 challenge_budget;

} // namespace

// ---- options ----

void tcp_parse_options(const struct net_namespace *net, const struct skbuff *skb, struct tcp_options_received *opt,
                       int established, struct fastopen_cookie *foc) {
  const struct tcp_header *th = tcp_hdr(skb);
  struct tcp_net_settings *tn = tcp_net((struct net_namespace *)net);
  int length = (int)tcp_doff(th) * 4 - (int)sizeof(struct tcp_header);
  const u8 *ptr = (const u8 *)(th + 1);
  bool syn = th->flags & TCPHDR_SYN;
  // Just these two flags are reset. The MSS, window scale and SACK fields keep their former values
  // when the segment lacks the option, so a caller with a new structure must initialise it.
  opt->saw_tstamp = 0;
  opt->saw_unknown = 0;
  while (length > 0) {
    int opcode = *ptr++;
    if (opcode == 0) return;
    if (opcode == 1) {
      length--;
      continue;
    }
    if (length < 2) return;
    int opsize = *ptr++;
    // An option shorter than its own kind and length bytes would stall the loop or move it
    // backwards, and one longer than the rest would be read past the header.
    if (opsize < 2 || opsize > length) return;
    switch (opcode) {
    case 2:
      if (opsize == 4 && syn && !established) {
        u16 in_mss = get_be16(ptr);
        if (in_mss) {
          // The smaller of the peer's offer and the user's limit wins; an offer of 0 is ignored.
          if (opt->user_mss && opt->user_mss < in_mss) in_mss = opt->user_mss;
          opt->mss_clamp = in_mss;
        }
      }
      break;
    case 3:
      if (opsize == 3 && syn && !established && tn->tcp_window_scaling) {
        u8 snd_wscale = *ptr;
        opt->wscale_ok = 1;
        if (snd_wscale > TCP_MAX_WSCALE) {
          if (net_ratelimit())
            pr_info("TCP: %s: Illegal window scaling value %d > %u received\n", "tcp_parse_options",
                               snd_wscale, TCP_MAX_WSCALE);
          snd_wscale = TCP_MAX_WSCALE;
        }
        opt->snd_wscale = snd_wscale & 0xf;
      }
      break;
    case 4:
      if (opsize == 2 && syn && !established && tn->tcp_sack) {
        opt->sack_ok = 1;
        opt->dsack = 0;
        opt->num_sacks = 0;
      }
      break;
    case 5:
      // Accepts 2 bytes plus whole blocks of 8, such as 10, 18 or 26. The option's position is
      // stored, not its blocks: after two padding bytes the offset is 22.
      if (opsize >= 10 && ((opsize - 2) % 8) == 0 && opt->sack_ok)
        TCP_SKB_CB(skb)->sacked = (u8)((ptr - 2) - (const u8 *)th);
      break;
    case 8:
      // On an established connection the negotiated result counts; during the handshake the
      // namespace setting does.
      if (opsize == 10 && (established ? opt->tstamp_ok : tn->tcp_timestamps)) {
        opt->saw_tstamp = 1;
        opt->rcv_tsval = get_be32(ptr);
        opt->rcv_tsecr = get_be32(ptr + 4);
      }
      break;
    case 34:
      parse_fastopen_option(opsize - 2, ptr, syn, foc, false);
      break;
    case 254:
      // The length test ensures that the two bytes compared exist. The cookie follows them, so an
      // option of 12 bytes carries a cookie of 8.
      if (opsize >= 4 && get_be16(ptr) == 0xF989)
        parse_fastopen_option(opsize - 4, ptr + 2, syn, foc, true);
      else
        opt->saw_unknown = 1;
      break;
    default:
      opt->saw_unknown = 1;
    }
    ptr += opsize - 2;
    length -= opsize;
  }
}

bool tcp_fast_parse_options(const struct net_namespace *net, const struct skbuff *skb, const struct tcp_header *th,
                            struct tcp_sock *tp) {
  if (tcp_doff(th) == 5) {
    tp->rx_opt.saw_tstamp = 0;
    return false;
  }
  // A header of 8 words has 12 bytes of options, exactly two paddings and a timestamp. This common
  // layout is read directly; others go through the full parser.
  if (tp->rx_opt.tstamp_ok && tcp_doff(th) == 8) {
    const u8 *p = (const u8 *)(th + 1);
    if (p[0] == 1 && p[1] == 1 && p[2] == 8 && p[3] == 10) {
      tp->rx_opt.saw_tstamp = 1;
      tp->rx_opt.rcv_tsval = get_be32(p + 4);
      u32 ecr = get_be32(p + 8);
      // Takes the per-connection offset off again, so the echo can be compared with the local
      // clock. An echo of 0 stays 0 because readers take that as absent.
      tp->rx_opt.rcv_tsecr = ecr ? ecr - tp->ts_offset : 0;
      return true;
    }
  }
  tcp_parse_options(net, skb, &tp->rx_opt, 1, nullptr);
  if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr) tp->rx_opt.rcv_tsecr -= tp->ts_offset;
  return true;
}

bool tcp_paws_ok(const struct tcp_options_received *opt, int window) {
  // The signed difference survives a wrap of the clock. With ts_recent 1000 and a received 999, a
  // window of 0 rejects the segment and a window of 1 lets it pass.
  if ((s32)(opt->ts_recent - opt->rcv_tsval) <= window) return true;
  // After about 24 days a millisecond clock may have gone through half its range, so the
  // comparison no longer tells old from new and the segment is let through.
  if ((s32)(tcp_seconds() - (u32)opt->ts_recent_stamp) >= (s32)TCP_PAWS_24DAYS) return true;
  // A TS.Recent of 0 was never taken from the peer: nothing to compare.
  return !opt->ts_recent;
}

void tcp_store_ts_recent(struct tcp_sock *tp) {
  tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
  tp->rx_opt.ts_recent_stamp = (s32)tcp_seconds();
}

// ---- RTT and the retransmit timer ----

// The minimum RTO in ticks: the socket's, unless the route locks its own (milliseconds).
u32 tcp_rto_min(const struct sock *sk) {
  constexpr int RTAX_RTO_MIN = 13;
  const struct route_dst *dst = READ_ONCE(sk->dst_cache);
  if (dst) {
    const u32 *m = dst_metrics_ptr(dst);
    // The route's value counts if its lock bit is set. The bit is numbered by the metric itself,
    // the array element by the metric less one.
    if (m[RTAX_LOCK - 1] & (1u << RTAX_RTO_MIN)) return (u32)__msecs_to_jiffies(m[RTAX_RTO_MIN - 1]);
  }
  return inet_csk(sk)->rto_min;
}

bool tcp_rtt_update_from_ack(struct sock *sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
                             struct rate_sample *rs) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  // Samples are tried in order of quality: the cumulative ACK, then SACK, then the timestamp echo,
  // which also needs newly acknowledged data.
  if (seq_rtt_us < 0) seq_rtt_us = sack_rtt_us;
  if (seq_rtt_us < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && (flag & ACKF_ACKED)) {
    u32 delta = tcp_ts_clock(tp) - tp->rx_opt.rcv_tsecr;
    // The limit keeps the result in microseconds inside a signed 32-bit range: 2147482 ms become
    // 2147482000. A difference of 0 counts as one millisecond.
    if (delta < 2147483u) seq_rtt_us = ca_rtt_us = (long)max(delta, 1u) * 1000;
  }
  rs->rtt_us = ca_rtt_us;
  if (seq_rtt_us < 0) return false;
  // The windowed minimum RTT, skipping a delayed ACK's inflated sample.
  u32 rtt_min_now = tp->rtt_min[0].v;
  if (!((flag & ACKF_MAYBE_DELAYED) && ca_rtt_us > (long)rtt_min_now)) {
    u32 wlen = (u32)tcp_net(sock_net(sk))->tcp_min_rtt_wlen * 100;
    long sample = ca_rtt_us >= 0 ? ca_rtt_us : seq_rtt_us;
    minmax_track_min((struct minmax_tracker *)tp->rtt_min, wlen, tcp_now(), sample ? (u32)sample : 10000u);
  }
  long m = seq_rtt_us;
  u32 rto_min_us = tcp_rto_min(sk) * 10000;
  u32 srtt = tp->srtt_us;
  if (srtt) {
    // srtt_us holds eight times the smoothed RTT, so adding the plain error moves the average by
    // an eighth. With 800000 stored and a sample of 140000 the error is 40000, and the new 840000
    // means 105 ms.
    m -= (long)(srtt >> 3);
    srtt += (u32)m;
    if (m < 0) {
      m = -m;
      m -= (long)(tp->mdev_us >> 2);
      // When the RTT falls, a growing deviation counts for an eighth, so that a sudden improvement
      // doesn't raise the RTO. A drop of 40000 with mdev_us 80000 adds 2500 instead of 20000.
      if (m > 0) m >>= 3;
    } else {
      m -= (long)(tp->mdev_us >> 2);
    }
    tp->mdev_us += (u32)m;
    if (tp->mdev_us > tp->mdev_max_us) {
      tp->mdev_max_us = tp->mdev_us;
      // The variance rises at once but falls by a quarter of the gap, at most once per round trip,
      // below.
      if (tp->mdev_max_us > tp->rttvar_us) tp->rttvar_us = tp->mdev_max_us;
    }
    if (after(tp->snd_una, tp->rtt_seq)) {
      if (tp->mdev_max_us < tp->rttvar_us) tp->rttvar_us -= (tp->rttvar_us - tp->mdev_max_us) >> 2;
      tp->rtt_seq = tp->snd_nxt;
      tp->mdev_max_us = rto_min_us;
      if (tcp_bpf_cb_enabled(sk, TCP_CB_RTT)) tcp_call_bpf(sk, TCP_EV_RTT, 0, nullptr);
    }
  } else {
    // A first sample of 100 ms stores 800000 and a deviation of 200000. With a minimum RTO of 200
    // ms the RTO becomes 100 + 200 = 300 ms, or 30 ticks.
    srtt = (u32)m << 3;
    tp->mdev_us = (u32)m << 1;
    tp->rttvar_us = max(tp->mdev_us, rto_min_us);
    tp->mdev_max_us = tp->rttvar_us;
    tp->rtt_seq = tp->snd_nxt;
    if (tcp_bpf_cb_enabled(sk, TCP_CB_RTT)) tcp_call_bpf(sk, TCP_EV_RTT, 0, nullptr);
  }
  // 0 marks the absence of a sample, so a measured value must be at least 1.
  tp->srtt_us = max(1u, srtt);
  u32 rto = usecs_to_ticks((u64)(tp->srtt_us >> 3) + tp->rttvar_us);
  icsk->rto = min(rto, TCP_RTO_MAX);
  icsk->backoff = 0;
  return true;
}

void tcp_synack_rtt_sample(struct sock *sk, struct request_sock *req) {
  struct rate_sample rs = {};
  long rtt_us = -1;
  // Only a SYN-ACK sent once gives an unambiguous sample.
  if (req && !req->num_retrans && req->synack_sent_time) {
    tcp_mstamp_refresh(tcp_sk(sk));
    rtt_us = (long)(tcp_sk(sk)->mstamp_us - req->synack_sent_time);
    // A clock that seems to run backwards gives 0 here, since a negative value would mean that
    // there is no sample.
    if (rtt_us < 0) rtt_us = 0;
  }
  tcp_rtt_update_from_ack(sk, ACKF_SYN_ACKED, rtt_us, -1, rtt_us, &rs);
}

unsigned long tcp_pacing_delay(const struct sock *sk) {
  const struct tcp_sock *tp = tcp_sk(sk);
  // Whole ticks of 10 ms, rounded down: a departure 25 ms ahead gives 2. A departure time already
  // past gives 0.
  s64 delta = (s64)(tp->next_departure_ns - tp->clock_cache_ns);
  return delta > 0 ? (unsigned long)div_u64((u64)delta, 10000000) : 0;
}

void tcp_reset_xmit_timer(struct sock *sk, u8 what, unsigned long when) {
  inet_csk_reset_xmit_timer(sk, what, when, TCP_RTO_MAX);
}

void tcp_rto_timer_set(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  unsigned long delay = icsk->rto;
  // The pending timer took the place of the RTO, so the time already waited must count. With the
  // head sent 80 ms ago and an RTO of 300 ms, 220 ms remain; an overdue head still gets a positive
  // delay.
  if (icsk->pending_event == TIMER_EVENT_REO_TIMEOUT || icsk->pending_event == TIMER_EVENT_LOSS_PROBE) {
    struct skbuff *head = tcp_rtx_queue_head(sk);
    if (head) {
      s64 left = (s64)div_u64((u64)head->timestamp, 1000) + (s64)icsk->rto * 10000 - (s64)tp->mstamp_us;
      delay = usecs_to_ticks((u64)max(left, (s64)1));
    }
  }
  delay += tcp_pacing_delay(sk);
  tcp_reset_xmit_timer(sk, TIMER_EVENT_RETRANS, min(delay, (unsigned long)TCP_RTO_MAX));
}

void tcp_rto_rearm(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  // The SYN-ACK timer set in create_child is still in charge of this child.
  if (tp->fastopen_rsk) return;
  if (!tp->packets_out) {
    inet_csk(sk)->pending_event = 0;
    return;
  }
  tcp_rto_timer_set(sk);
}

// Needs the value of tp->delivered saved before the ACK was processed; the difference is what this
// ACK delivered, by SACK or cumulatively.
u32 tcp_count_newly_delivered(struct sock *sk, u32 prior_delivered, int flag) {
  struct tcp_sock *tp = tcp_sk(sk);
  u32 delivered = tp->delivered - prior_delivered;
  inet_net_defaults(sock_net(sk))->mib.ext[TCPEXT_TCPDELIVERED] += delivered;
  if (flag & ACKF_ECE) inet_net_defaults(sock_net(sk))->mib.ext[TCPEXT_TCPDELIVEREDCE] += delivered;
  return delivered;
}

void tcp_refresh_pacing_rate(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  // The factor folds in microseconds per second, the eightfold srtt_us and the ratio in percent.
  // An MSS of 1000, a ratio of 200, a cwnd of 10 and an RTT of 100 ms give 200000 bytes per
  // second, twice the window per round trip.
  u64 rate = (u64)tp->mss_cur * 80000;
  if (tp->snd_cwnd < tp->snd_ssthresh / 2)
    rate *= (u64)tn->tcp_pacing_ss_ratio;
  else
    rate *= (u64)tn->tcp_pacing_ca_ratio;
  rate *= max(tp->snd_cwnd, tp->packets_out);
  if (tp->srtt_us) rate = div_u64(rate, tp->srtt_us);
  u64 cap = sk->max_pacing_rate;
  WRITE_ONCE(sk->pacing_rate, (u32)min(rate, cap));
}

// ---- ACK processing ----

int tcp_process_ack(struct sock *sk, struct skbuff *skb, int flag) {
  // Returns 1 for an accepted ACK, 0 for an old one and -1 for a number that is unacceptable.
  // These values must be read before later stages change them, as the differences at the end
  // depend on them.
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  struct rate_sample rs = {};
  struct sack_tag_state sack_state = {};
  sack_state.rate = &rs;
  sack_state.reord = tp->snd_nxt;
  u32 prior_snd_una = tp->snd_una;
  bool is_sack_reneg = tp->sack_reneg;
  u32 ack_seq = cb->seq;
  u32 ack = cb->ack_seq;
  int rexmit = RETX_NONE;
  int num_dupack = 0;
  u32 prior_fack, delivered, lost;
  u32 prior_packets = tp->packets_out;
  rs.prior_delivered = tp->delivered;
  u32 prior_lost = tp->lost;

  if (before(ack, prior_snd_una)) {
    // An ACK more than one maximum window behind is not plain reordering. It is refused, with a
    // challenge ACK unless the caller forbids it.
    if (before(ack, prior_snd_una - tp->max_snd_wnd)) {
      if (!(flag & ACKF_NO_CHALLENGE)) tcp_challenge_ack(sk);
      return -1;
    }
    // An ACK overtaken on the way can still report segments by SACK, so loss detection runs while
    // the window and snd_una stay as they are.
    if (tcp_segment_has_sack(skb)) {
      flag |= tcp_sack_tag_queue(sk, skb, prior_snd_una, &sack_state);
      tcp_loss_state_machine(sk, prior_snd_una, 0, &flag, &rexmit);
      tcp_count_newly_delivered(sk, rs.prior_delivered, flag);
      tcp_recovery_transmit(sk, rexmit);
    }
    return 0;
  }
  // Acknowledges data that has not been sent yet.
  if (after(ack, tp->snd_nxt)) return -1;
  if (after(ack, prior_snd_una)) {
    flag |= ACKF_SND_UNA_ADVANCED;
    icsk->retransmits = 0;
  }
  if (tp->rx_opt.sack_ok && tp->sacked_out)
    prior_fack = tp->highest_sack ? TCP_SKB_CB(tp->highest_sack)->seq : tp->snd_nxt;
  else
    prior_fack = prior_snd_una;
  rs.prior_in_flight = tcp_packets_in_flight(tp);

  // The timestamp is taken from a segment that starts no later than the last ACK we sent. One from
  // beyond a hole would make the echo too recent and the peer's RTT sample too small.
  if ((flag & ACKF_UPDATE_TS_RECENT) && tp->rx_opt.saw_tstamp && !after(cb->seq, tp->rcv_wup) &&
      tcp_paws_ok(&tp->rx_opt, 0))
    tcp_store_ts_recent(tp);

  // Without the slow path flag the window field is not read: snd_wnd stays, and snd_wl1 and
  // snd_una move.
  if ((flag & (ACKF_SLOWPATH | ACKF_SND_UNA_ADVANCED)) == ACKF_SND_UNA_ADVANCED) {
    tp->snd_wl1 = ack_seq;
    tcp_snd_una_update(tp, ack);
    flag |= ACKF_WIN_UPDATE;
    tcp_in_ack_event(sk, ACK_EV_WIN_UPDATE);
    tcp_count_ext(sk, TCPEXT_TCPHPACKS);
  } else {
    u32 ack_ev_flags = ACK_EV_SLOWPATH;
    if (ack_seq != cb->end_seq)
      flag |= ACKF_DATA;
    else
      tcp_count_ext(sk, TCPEXT_TCPPUREACKS);
    // Moves snd_una before the SACK blocks are tagged, which is why the old value is passed on
    // separately.
    flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
    if (tcp_segment_has_sack(skb)) flag |= tcp_sack_tag_queue(sk, skb, prior_snd_una, &sack_state);
    const struct tcp_header *th = tcp_hdr(skb);
    if ((th->flags & TCPHDR_ECE) && !(th->flags & TCPHDR_SYN) && (tp->ecn_flags & ECN_OK)) flag |= ACKF_ECE;
    if (sack_state.sack_delivered) {
      tp->delivered += sack_state.sack_delivered;
      if (flag & ACKF_ECE) tp->delivered_ce += sack_state.sack_delivered;
    }
    if (flag & ACKF_WIN_UPDATE) ack_ev_flags |= ACK_EV_WIN_UPDATE;
    if (flag & ACKF_ECE) ack_ev_flags |= ACK_EV_ECE;
    tcp_in_ack_event(sk, ack_ev_flags);
  }
  if (tcp_hdr(skb)->flags & TCPHDR_CWR) {
    tp->ecn_flags &= (u8)~ECN_DEMAND_CWR;
    // Data that carries CWR is acknowledged at once, so the peer soon sees that ECE has stopped.
    if (cb->seq != cb->end_seq) icsk->ack_state.ack_pending |= ACK_PENDING_NOW;
  }
  WRITE_ONCE(sk->soft_error, 0);
  icsk->probes_out = 0;
  tp->last_ack_rcvd_time = tcp_now();

  // Nothing was in flight on entry, so there is no queue to clean and no RTT to take. What remains
  // is the zero-window probe.
  if (!prior_packets) {
    if (flag & ACKF_DSACKING) {
      tcp_loss_state_machine(sk, prior_snd_una, 0, &flag, &rexmit);
      tcp_count_newly_delivered(sk, rs.prior_delivered, flag);
    }
    tcp_ack_probe(sk);
    if (tp->tlp_high_seq) tcp_tlp_ack_process(sk, ack, flag);
    return 1;
  }
  flag |= tcp_clean_rtx_queue(sk, skb, prior_fack, prior_snd_una, &sack_state, flag & ACKF_ECE);
  tcp_rack_adapt_window(sk, &rs);
  if (tp->tlp_high_seq) tcp_tlp_ack_process(sk, ack, flag);

  // A plain advance in the Open state skips the loss machine. Duplicates, alerts and other states
  // need it.
  if (!(flag & ACKF_NOT_DUP) || (flag & ACKF_CA_ALERT) || icsk->ca_state != TCP_CA_OPEN) {
    if (!(flag & (ACKF_SND_UNA_ADVANCED | ACKF_NOT_DUP | ACKF_DSACKING))) {
      num_dupack = 1;
      // A pure ACK may stand for several merged ones, and each counts as a duplicate.
      if (!(flag & ACKF_DATA)) num_dupack = tcp_rx_seg_count(skb);
    }
    tcp_loss_state_machine(sk, prior_snd_una, num_dupack, &flag, &rexmit);
  }
  if (flag & ACKF_SET_XMIT_TIMER) {
    // The loss probe is tried first, and the RTO is armed if none was scheduled.
    if (!tcp_schedule_loss_probe(sk, true)) tcp_rto_rearm(sk);
  }
  if ((flag & ACKF_FORWARD_PROGRESS) || !(flag & ACKF_NOT_DUP)) WRITE_ONCE(sk->dst_pending_confirm, 1u);
  // Taken after the loss stage, which may still change tp->delivered.
  delivered = tcp_count_newly_delivered(sk, rs.prior_delivered, flag);
  lost = tp->lost - prior_lost;
  rs.is_ack_delayed = flag & ACKF_MAYBE_DELAYED;
  tcp_rate_sample_build(sk, delivered, lost, is_sack_reneg, &rs);
  tcp_cong_control(sk, ack, delivered, flag, &rs);
  // Runs after congestion control, so retransmissions obey the new cwnd.
  tcp_recovery_transmit(sk, rexmit);
  return 1;
}

// ---- rate-limited replies ----

void tcp_challenge_ack(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  u32 now = tcp_now();
  int ratelimit = tcp_net(sock_net(sk))->tcp_invalid_ratelimit;
  if (tp->last_oow_ack_time) {
    s32 elapsed = (s32)(now - tp->last_oow_ack_time);
    // A negative difference, from a stored time that appears to lie ahead, doesn't suppress the
    // reply. A stored time of 0 means that none was sent before.
    if (elapsed >= 0 && elapsed < ratelimit) {
      tcp_count_ext(sk, TCPEXT_TCPACKSKIPPEDCHALLENGE);
      return;
    }
  }
  tp->last_oow_ack_time = now;
  u32 second = now / 100;
  if (second != challenge_second) {
    u32 limit = (u32)tcp_net(sock_net(sk))->tcp_challenge_ack_limit;
    challenge_second = second;
    // With a limit of 1000 the new budget lies between 500 and 1499. A limit of 0 gives a budget
    // of 0, which stops challenge ACKs and also avoids a division by zero.
    WRITE_ONCE(challenge_budget, (limit + 1) / 2 + (limit ? get_random_u32() % limit : 0));
  }
  if (challenge_budget > 0) {
    WRITE_ONCE(challenge_budget, challenge_budget - 1);
    tcp_count_ext(sk, TCPEXT_TCPCHALLENGEACK);
    tcp_send_ack(sk);
  }
}

bool tcp_oow_ack_limited(struct net_namespace *net, const struct skbuff *skb, unsigned int mib, u32 *last_oow) {
  const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  // Segments with data are exempt, since their sender needs the ACK to move on; a SYN is limited
  // even though it takes up sequence space.
  if (cb->seq != cb->end_seq && !(cb->tcp_flags & TCPHDR_SYN)) return false;
  if (*last_oow) {
    s32 elapsed = (s32)(tcp_now() - *last_oow);
    // A suppressed reply leaves *last_oow alone, so a steady stream of such segments still gets an
    // answer once per interval.
    if (elapsed >= 0 && elapsed < tcp_net(net)->tcp_invalid_ratelimit) {
      inet_net_defaults(net)->mib.ext[mib]++;
      return true;
    }
  }
  *last_oow = tcp_now();
  return false;
}
