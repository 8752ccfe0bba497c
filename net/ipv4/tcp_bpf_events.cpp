// TCP's events for the socket-operations programs of a socket's control
// group: the record each event fills, the answers TCP reads back (initial
// timeout, initial receive window, ECN), and the header-option events that
// reserve, write and parse option bytes of the segments TCP builds and
// receives.
#include "net/tcp.h"
#include "net/sock.h"
#include "net/skbuff.h"
#include "net/bpf_sock_ctx.h"
#include "nolvo/bpf_cgroup.h"
#include "nolvo/string.h"

namespace {

// The socket whose group's programs run: a request socket's listener.
struct sock *event_owner(struct sock *sk) {
  if (sk->common.state == TCP_NEW_SYN_RECV) return ((struct request_sock *)sk)->req_listener;
  return sk;
}

int run_event(struct tcp_event_record *rec) {
  struct sock *owner = event_owner(rec->sk);
  if (!owner || !sk_fullsock(owner)) return -1;
  if (__cgroup_bpf_run_filter_sock_ops(owner, rec, CG_SOCK_OPS)) return -1;
  return (int)rec->args[0];
}

void init_record(struct tcp_event_record *rec, struct sock *sk, int op) {
  *rec = {};
  rec->sk = sk;
  rec->op = (u8)op;
  rec->is_fullsock = sk_fullsock(sk) ? 1 : 0;
}

// The flags of the connection, or of a request's listener.
u8 event_flags(const struct sock *sk) {
  if (sk->common.state == TCP_NEW_SYN_RECV) sk = ((const struct request_sock *)sk)->req_listener;
  if (!sk || !sk_fullsock(sk)) return 0;
  return tcp_sk(sk)->sock_ops_cb_flags;
}

}  // namespace

int tcp_call_bpf(struct sock *sk, int op, u32 nargs, const u32 *args) {
  if (!cgroup_bpf_enabled()) return -1;
  struct tcp_event_record rec;
  init_record(&rec, sk, op);
  for (u32 i = 0; i < nargs && i < 4; i++) rec.args[i] = args[i];
  return run_event(&rec);
}

int tcp_call_bpf_skb(struct sock *sk, int op, struct skbuff *skb) {
  if (!cgroup_bpf_enabled()) return -1;
  struct tcp_event_record rec;
  init_record(&rec, sk, op);
  if (skb) {
    const struct tcp_header *th = tcp_hdr(skb);
    u8 *end = (u8 *)th + tcp_doff(th) * 4;
    rec.skb = skb;
    // An empty range when the data pointer has already passed the header.
    rec.skb_data_end = end > skb->data ? end : skb->data;
  }
  return run_event(&rec);
}

bool tcp_bpf_cb_enabled(const struct sock *sk, u8 flag) {
  return cgroup_bpf_enabled() && (event_flags(sk) & flag);
}

u32 tcp_timeout_init(struct sock *sk) {
  int timeout = tcp_call_bpf(sk, TCP_EV_TIMEOUT_INIT, 0, nullptr);
  return timeout > 0 ? (u32)timeout : TCP_TIMEOUT_INIT;
}

u32 tcp_rwnd_init_bpf(struct sock *sk) {
  int rwnd = tcp_call_bpf(sk, TCP_EV_RWND_INIT, 0, nullptr);
  return rwnd > 0 ? (u32)rwnd : 0;
}

bool tcp_bpf_ca_needs_ecn(struct sock *sk) { return tcp_call_bpf(sk, TCP_EV_NEEDS_ECN, 0, nullptr) == 1; }

void tcp_bpf_parse_hdr_opt(struct sock *sk, struct skbuff *skb) {
  const struct tcp_sock *tp = tcp_sk(sk);
  u8 flags = tp->sock_ops_cb_flags;
  bool wanted =
      (flags & TCP_CB_PARSE_ALL_HDR_OPT) || ((flags & TCP_CB_PARSE_UNKNOWN_HDR_OPT) && tp->rx_opt.saw_unknown);
  if (!wanted || !cgroup_bpf_enabled()) return;
  int state = sk->common.state;
  if (state == TCP_SYN_SENT_STATE || state == TCP_SYN_RECV_STATE || state == TCP_LISTEN) return;
  tcp_call_bpf_skb(sk, TCP_EV_PARSE_HDR_OPT, skb);
}

unsigned int tcp_bpf_hdr_opt_reserve(struct sock *sk, struct skbuff *skb, struct skbuff *syn_skb,
                                     unsigned int remaining) {
  if (!remaining || !tcp_bpf_cb_enabled(sk, TCP_CB_WRITE_HDR_OPT)) return 0;
  struct tcp_event_record rec;
  init_record(&rec, sk, TCP_EV_HDR_OPT_LEN);
  rec.syn_skb = syn_skb;
  rec.remaining_opt_len = (u8)remaining;
  if (skb) {
    rec.skb = skb;
    rec.skb_data_end = skb->data + skb_headlen(skb);
  }
  run_event(&rec);
  unsigned int used = remaining - rec.remaining_opt_len;
  used = (used + 3) & ~3u;
  return used <= remaining ? used : remaining & ~3u;
}

void tcp_bpf_hdr_opt_write(struct sock *sk, struct skbuff *skb, struct skbuff *syn_skb, u8 *area, unsigned int len) {
  if (!len) return;
  // What the programs leave unwritten stays no-operation padding.
  memset(area, 1, len);
  struct tcp_event_record rec;
  init_record(&rec, sk, TCP_EV_WRITE_HDR_OPT);
  rec.syn_skb = syn_skb;
  rec.skb = skb;
  rec.skb_data_end = area + len;
  rec.opt_pos = area;
  rec.remaining_opt_len = (u8)len;
  run_event(&rec);
}
