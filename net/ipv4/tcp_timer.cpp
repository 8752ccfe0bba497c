// When a connection's retransmissions have gone on long enough: the time a
// number of exponentially backed-off timeouts takes, the write timeout
// test, the orphan retry limit and the clamps a user timeout
// (TCP_USER_TIMEOUT) puts on the retransmit and zero-window probe timers.
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "tcp_input_internal.h"

// The time `boundary` retransmissions take when each timeout doubles from
// `rto_base` up to the cap, in ticks: 15 retries from 20 ticks make 92460
// ticks, about 924.6 s.
unsigned int tcp_model_timeout(unsigned int boundary, unsigned int rto_base) {
  unsigned int thresh = 0;
  while (rto_base && ((u64)rto_base << (thresh + 1)) <= TCP_RTO_MAX) thresh++;
  if (boundary <= thresh) return ((2u << boundary) - 1) * rto_base;
  return ((2u << thresh) - 1) * rto_base + (boundary - thresh) * TCP_RTO_MAX;
}

bool tcp_retransmits_timed_out(struct sock *sk, unsigned int boundary, unsigned int timeout_ms) {
  const struct connection_sock *icsk = inet_csk(sk);
  const struct tcp_sock *tp = tcp_sk(sk);
  if (!icsk->retransmits) return false;
  if (!timeout_ms) {
    const int state = sk->common.state;
    // Smallest form: the initial timeout is the default until BPF socket operations can choose it.
    const unsigned int rto_base =
        (state == TCP_SYN_SENT_STATE || state == TCP_SYN_RECV_STATE) ? TCP_TIMEOUT_INIT : TCP_RTO_MIN;
    timeout_ms = jiffies_to_msecs(tcp_model_timeout(boundary, rto_base));
  }
  return (s32)(tcp_ts_clock(tp) - tp->retrans_stamp - timeout_ms) >= 0;
}

int tcp_orphan_retries(struct sock *sk, bool alive) {
  int retries = READ_ONCE(tcp_net(sock_net(sk))->tcp_orphan_retries);
  // A soft error with an unresponsive peer: give up at once.
  if (sk->soft_error && !alive) retries = 0;
  // Zero means "the default", which is 8 while the peer still answers.
  if (!retries && alive) retries = 8;
  return retries;
}

u32 tcp_clamp_rto_to_user_timeout(const struct sock *sk) {
  const struct connection_sock *icsk = inet_csk(sk);
  const struct tcp_sock *tp = tcp_sk(sk);
  if (!icsk->user_timeout) return icsk->rto;
  s32 remaining = (s32)(icsk->user_timeout - (tcp_ts_clock(tp) - tp->retrans_stamp));
  if (remaining <= 0) return 1;
  return min(icsk->rto, (u32)__msecs_to_jiffies((unsigned int)remaining));
}

unsigned long tcp_clamp_probe0_to_user_timeout(const struct sock *sk, unsigned long when) {
  const struct connection_sock *icsk = inet_csk(sk);
  if (!icsk->user_timeout || !icsk->probes_tstamp) return when;
  s32 elapsed = (s32)((u32)jiffies - icsk->probes_tstamp);
  if (elapsed < 0) elapsed = 0;
  s32 remaining = (s32)__msecs_to_jiffies(icsk->user_timeout) - elapsed;
  if (remaining < (s32)TCP_TIMEOUT_MIN) remaining = TCP_TIMEOUT_MIN;
  return min(when, (unsigned long)remaining);
}
