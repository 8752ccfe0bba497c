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
  u32 reord;                         // lowest sequence found delivered out of order
  u32 sack_delivered;                // newly SACKed segments plus D-SACKed duplicates
  int flag;
  unsigned int mss_now;
  struct rate_sample *rate;
  u64 first_sackt;                   // µs send time of the first never-resent buffer newly SACKed; 0: none
  u64 last_sackt;
};

// Recovery transmit requests.
inline constexpr int RETX_NONE = 0, RETX_LOST = 1, RETX_NEW = 2;

static inline void tcp_set_ca_state(struct sock *sk, u8 state) {
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  if (ca && ca->set_state) ca->set_state(sk, state);
  inet_csk(sk)->ca_state = state;
}

// ---- the SACK scoreboard ----

// Tags the retransmit queue from the ACK's SACK option; the ACK flags found.
int tcp_sack_tag_queue(struct sock *sk, const struct skbuff *ack_skb, u32 prior_snd_una, struct sack_tag_state *state);
// Tags the buffers one block covers, from `skb` on; where the walk stopped.
struct skbuff *tcp_sack_walk(struct skbuff *skb, struct sock *sk, const struct tcp_sack_block *next_dup,
                             struct sack_tag_state *state, u32 start_seq, u32 end_seq, bool dup_sack);
// 1 covered (split to the block's MSS edge when needed), 0 not, negative when a split failed.
int tcp_sack_block_match_segment(struct sock *sk, struct skbuff *skb, u32 start_seq, u32 end_seq);
// The new scoreboard bits of a buffer (or part) the block covers.
u8 tcp_sack_tag_segment(struct sock *sk, struct sack_tag_state *state, u8 sacked, u32 start_seq, u32 end_seq,
                        bool dup_sack, int pcount, u64 xmit_time);
// Moves `shifted` SACKed bytes of `skb` onto `prev`; true when `skb` was emptied and freed.
bool tcp_sack_shifted_merge(struct sock *sk, struct skbuff *prev, struct skbuff *skb, struct sack_tag_state *state,
                            int pcount, int shifted, u32 mss, bool dup_sack);
// The highest sequence the peer holds: snd_una without SACKed data.
u32 tcp_highest_sack_seq(const struct tcp_sock *tp);
// Moves what fits of `bytes` of page data from `from` to the end of `to`; the bytes moved.
int tcp_sack_shift_fits(struct skbuff *to, struct skbuff *from, int pcount, int bytes);
// Data delivered out of order down to `low_seq`: the reordering metric grows.
void tcp_sack_reordering_update(struct sock *sk, u32 low_seq, bool from_timestamp);
// Emulated SACK without the option: duplicate ACKs count as SACKed segments.
void tcp_reno_dupack_add(struct sock *sk, int count, bool ece);
// A cumulative ACK of `acked` packets on a connection without SACK.
void tcp_remove_reno_sacks(struct sock *sk, int acked, bool ece);
static inline void tcp_reset_reno_sack(struct tcp_sock *tp) { tp->sacked_out = 0; }

// ---- loss detection, recovery and undo ----

// The threshold a reduction starts from: ssthresh while in CWR or Recovery,
// else at least three quarters of cwnd.
u32 tcp_current_ssthresh(const struct sock *sk);

void tcp_loss_state_machine(struct sock *sk, u32 prior_snd_una, int num_dupack, int *flag, int *rexmit);
void tcp_recovery_transmit(struct sock *sk, int rexmit);
void tcp_tlp_ack_process(struct sock *sk, u32 ack, int flag);
void tcp_prr_cwnd_update(struct sock *sk, u32 newly_acked_sacked, int flag);
void tcp_enter_loss_state(struct sock *sk);
void tcp_enter_recovery_state(struct sock *sk, bool ece);
void tcp_enter_cwr(struct sock *sk);
void tcp_revert_cwnd_reduction(struct sock *sk, bool unmark_loss);
bool tcp_undo_after_recovery(struct sock *sk);
bool tcp_undo_after_loss(struct sock *sk, bool frto_undo);
void tcp_keep_open_state(struct sock *sk);
void tcp_detect_losses(struct sock *sk, int *flag);
void tcp_mark_segment_lost(struct sock *sk, struct skbuff *skb);
void tcp_mark_head_lost(struct sock *sk, int packets, bool mark_head);
void tcp_simple_retransmit(struct sock *sk);
void tcp_clear_loss_counters(struct sock *sk);
// The handshake's first SYN was answered (its timestamp echoed): its retransmission was needless.
void tcp_try_undo_spurious_syn(struct sock *sk);

// ---- delivery-rate sampling and RACK ----

void tcp_rate_stamp_sent(struct sock *sk, struct skbuff *skb);
void tcp_rate_segment_delivered(struct sock *sk, struct skbuff *skb, struct rate_sample *rs);
void tcp_rate_sample_build(struct sock *sk, u32 delivered, u32 lost, bool is_sack_reneg, struct rate_sample *rs);
void tcp_rate_check_app_limited(struct sock *sk);
void tcp_rack_note_delivery(struct tcp_sock *tp, u8 sacked, u32 end_seq, u64 xmit_time_us);
bool tcp_rack_mark_losses(struct sock *sk);
void tcp_rack_scan_losses(struct sock *sk, u32 *wait_us);
s32 tcp_rack_time_left(const struct tcp_sock *tp, const struct skbuff *skb, u32 reo_wnd_us);
u32 tcp_rack_reo_wnd(const struct sock *sk);
void tcp_rack_reorder_timeout(struct sock *sk);
void tcp_rack_adapt_window(struct sock *sk, const struct rate_sample *rs);

// A sent buffer's departure time, in µs.
static inline u64 tcp_skb_sent_us(const struct skbuff *skb) { return (u64)skb->timestamp / 1000; }
