// CUBIC congestion control: its per-connection record, its parameters
// (module-style "tcp_cubic.*") and the pieces the tests reach.
#pragma once

#include "net/tcp_cong.h"

// Lives in the connection's congestion-control area.
struct cubic_state_record {
  u32 cnt;                           // grow cwnd by one after this many ACKed packets
  u32 last_max_cwnd;                 // cwnd before the last reduction (W_max)
  u32 last_cwnd;                     // cwnd at the last curve evaluation
  u32 last_time;                     // jiffies of the last curve evaluation
  u32 origin_point;                  // W at the plateau
  u32 bic_k;                         // epoch start to plateau, 1/1024 s
  u32 delay_min;                     // smallest RTT seen, µs; 0 none
  u32 epoch_start;                   // jiffies; 0 no epoch
  u32 ack_cnt;                       // packets ACKed in the epoch
  u32 tcp_cwnd;                      // what a Reno flow would have
  u8 sample_cnt;                     // RTT samples of this slow-start round
  u8 found;                          // hybrid slow start has ended slow start
  u32 round_start;                   // µs clock at the round's start
  u32 end_seq;                       // the round ends when this is acknowledged
  u32 last_ack;                      // µs clock of the last ACK of a train
  u32 curr_rtt;                      // smallest RTT of this round, µs; all ones none
};
static_assert(sizeof(struct cubic_state_record) <= sizeof(((struct connection_sock *)nullptr)->ca_private));

extern int cubic_fast_convergence, cubic_beta, cubic_initial_ssthresh, cubic_bic_scale, cubic_tcp_friendliness,
    cubic_hystart, cubic_hystart_detect, cubic_hystart_low_window, cubic_hystart_ack_delta_us;
extern struct tcp_congestion_ops cubictcp;

// The integer cube root the curve uses.
u32 cubic_root(u64 a);
u32 cubic_recalc_ssthresh(struct sock *sk);
void cubic_cong_avoid(struct sock *sk, u32 ack, u32 acked);
