// Pieces shared by the receive side's files: counters and clocks.
#pragma once

#include "af_inet_internal.h"
#include "net/tcp.h"
#include "net/tcp_cong.h"
#include "nolvo/jiffies.h"

static inline void tcp_count_ext(const struct sock *sk, unsigned int field) {
  inet_net_defaults(sock_net(sk))->mib.ext[field]++;
}
static inline void tcp_count_mib(const struct sock *sk, unsigned int field) {
  inet_net_defaults(sock_net(sk))->mib.tcp[field]++;
}
static inline u32 tcp_now(void) { return (u32)jiffies; }
// The timestamp option's clock: milliseconds of the microsecond clock.
static inline u32 tcp_ts_clock(const struct tcp_sock *tp) { return (u32)(tp->mstamp_us / 1000); }
// Seconds from the whole tick count: the low word alone wraps 300 s after
// boot, and seconds taken from it would jump back there.
static inline u32 tcp_seconds(void) { return (u32)(get_jiffies_64() / 100); }
static inline u32 usecs_to_ticks(u64 us) { return (u32)((us + 9999) / 10000); }
// Records the retransmit timer's next event.
void tcp_reset_xmit_timer(struct sock *sk, u8 what, unsigned long when);
// An ACK with snd_una - 1 (or snd_una when urgent) that the peer must answer; counts `statistic`.
int tcp_probe_segment(struct sock *sk, bool urgent, unsigned int statistic);
// Pacing delay before the next departure, in ticks.
unsigned long tcp_pacing_delay(const struct sock *sk);
// In-order payload moves from the out-of-order queue after a hole filled.
void tcp_ooo_queue_drain(struct sock *sk);
// Drops the SACK blocks that rcv_nxt now covers.
void tcp_sack_remove_covered(struct tcp_sock *tp);
// A retransmission of data already held: maybe pick a new path.
void tcp_rcv_spurious_retrans(struct sock *sk, const struct skbuff *skb);
// The IP options of a received SYN (in its TCP block) reversed for the
// replies of the connection it asks for: a record with its bytes, or null
// when it carried none or they cannot be echoed.
struct ip_option_info *tcp_v4_save_syn_options(struct net_namespace *net, struct skbuff *skb);
// A request's addresses from an IPv4 segment: the local and remote ones
// and their IPv4-mapped IPv6 forms (what a dual-stack listener's child is
// hashed by).
void tcp_v4_req_set_addrs(struct request_sock *req, const struct ipv4_header *iph);
