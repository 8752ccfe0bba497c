// /proc/net/tcp: every IPv4 TCP socket of the reader's namespace, one
// fixed-width line each - listeners first, then the established table
// with its request and TIME-WAIT sockets.
#include "net/tcp.h"
#include "net/net_namespace.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/user_namespace.h"
#include "nolvo/cred.h"
#include "nolvo/fs.h"

namespace {

// Lines, the header included, are padded to this width before their newline.
constexpr size_t TCP_PROC_LINE = 149;
constexpr unsigned int LISTEN_BUCKETS = 32;

enum tcp_seq_phase : int { TCP_SEQ_LISTENING = 0, TCP_SEQ_ESTABLISHED = 1 };

struct tcp_iter_state {
  struct seq_net_private p;
  int phase;
  unsigned int bucket;
  unsigned int offset;   // items shown from the current bucket
  int num;               // running number
  loff_t last_pos;       // where the previous read stopped
  bool locked;
};

struct tcp_iter_state *state_of(struct seq_file *seq) { return (struct tcp_iter_state *)seq->private_data; }

bool wanted(struct seq_file *seq, const struct sock_common *c) {
  return c->family == AF_INET && c->net == seq_file_net(seq);
}

struct hlist_head *bucket_head(int phase, unsigned int bucket) {
  return phase == TCP_SEQ_LISTENING ? &tcp_hashinfo.listening_hash[bucket].head : &tcp_hashinfo.ehash[bucket].chain;
}
unsigned int bucket_count(int phase) {
  return phase == TCP_SEQ_LISTENING ? LISTEN_BUCKETS : tcp_hashinfo.ehash_mask + 1;
}

// The first wanted item at or after the state's bucket, skipping `skip` items of that bucket.
struct sock_common *scan_from(struct seq_file *seq, unsigned int skip) {
  struct tcp_iter_state *st = state_of(seq);
  for (; st->phase <= TCP_SEQ_ESTABLISHED; st->phase++, st->bucket = 0) {
    if (st->phase == TCP_SEQ_ESTABLISHED && !tcp_hashinfo.ehash) break;
    for (; st->bucket < bucket_count(st->phase); st->bucket++, skip = 0) {
      struct hlist_head *head = bucket_head(st->phase, st->bucket);
      if (hlist_empty(head)) continue;
      unsigned int seen = 0;
      st->offset = 0;
      for (struct hlist_node *n = head->first; n; n = n->next) {
        auto *c = container_of(n, struct sock_common, hash_link);
        if (!wanted(seq, c)) continue;
        if (seen++ < skip) {
          st->offset++;
          continue;
        }
        return c;
      }
    }
  }
  return nullptr;
}

struct sock_common *next_item(struct seq_file *seq, struct sock_common *cur) {
  struct tcp_iter_state *st = state_of(seq);
  st->num++;
  st->offset++;
  for (struct hlist_node *n = cur->hash_link.next; n; n = n->next) {
    auto *c = container_of(n, struct sock_common, hash_link);
    if (wanted(seq, c)) return c;
  }
  st->bucket++;
  st->offset = 0;
  return scan_from(seq, 0);
}

void restart(struct tcp_iter_state *st) {
  st->phase = TCP_SEQ_LISTENING;
  st->bucket = 0;
  st->offset = 0;
  st->num = 0;
}

// Owners are shown as the reader's user namespace sees them.
struct user_namespace *reader_ns(struct seq_file *f) { return f->file->f_cred->userns; }

long clock_delta(unsigned long expires) {
  long d = (long)(expires - jiffies);
  return d > 0 ? d : 0;
}

void show_request(struct seq_file *f, const struct request_sock *req, int i) {
  u32 uid = req->req_listener ? from_kuid_munged(reader_ns(f), sock_i_uid(req->req_listener)) : 0;
  seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK", i,
             (u32)req->common.bound_addr, (unsigned int)req->common.local_port, (u32)req->common.dest_addr,
             (unsigned int)tcp_swab16(req->common.dest_port), (unsigned int)TCP_SYN_RECV_STATE, 0u, 0u, 1,
             (unsigned long)clock_delta(req->req_timer.expires), (unsigned int)req->num_timeout, uid, 0, 0u, 0, req);
}

void show_timewait(struct seq_file *f, const struct tcp_timewait_sock *tw, int i) {
  seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", i,
             (u32)tw->common.bound_addr, (unsigned int)tcp_swab16(tw->tw_sport), (u32)tw->common.dest_addr,
             (unsigned int)tcp_swab16(tw->common.dest_port), (unsigned int)tw->tw_substate, 0u, 0u, 3,
             (unsigned long)clock_delta(tw->tw_timer.expires), 0u, 0, 0, 0,
             (int)refcount_read(&tw->common.refcnt), tw);
}

void show_sock(struct seq_file *f, struct sock *sk, int i) {
  const struct tcp_sock *tp = tcp_sk(sk);
  const struct connection_sock *icsk = inet_csk(sk);
  const struct inet_sock *inet = inet_sk(sk);
  const u8 state = READ_ONCE(sk->common.state);
  int timer_active;
  unsigned long expires;
  u8 ev = icsk->pending_event;
  if (ev == ICSK_TIME_RETRANS || ev == ICSK_TIME_LOSS_PROBE || ev == TIMER_EVENT_REO_TIMEOUT) {
    timer_active = 1;
    expires = icsk->timeout;
  } else if (ev == ICSK_TIME_PROBE0) {
    timer_active = 4;
    expires = icsk->timeout;
  } else if (timer_pending(&sk->timer)) {
    timer_active = 2;
    expires = sk->timer.expires;
  } else {
    timer_active = 0;
    expires = jiffies;
  }
  int rx_queue = state == TCP_LISTEN ? (int)READ_ONCE(sk->ack_backlog)
                                     : max((int)(READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->read_seq)), 0);
  u32 tx_queue = READ_ONCE(tp->write_seq) - tp->snd_una;
  int last = state == TCP_LISTEN ? icsk->accept_queue.fastopenq.max_qlen
                                 : (tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH ? -1 : (int)tp->snd_ssthresh);
  seq_printf(f,
             "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d", i,
             (u32)inet_rcv_saddr(sk), (unsigned int)tcp_swab16(inet->sport), (u32)inet_daddr(sk),
             (unsigned int)tcp_swab16(inet_dport(sk)), (unsigned int)state, tx_queue, (u32)rx_queue, timer_active,
             (unsigned long)clock_delta(expires), (unsigned int)icsk->retransmits,
             from_kuid_munged(reader_ns(f), sock_i_uid(sk)), (int)icsk->probes_out, sock_i_ino(sk),
             (int)refcount_read(&sk->common.refcnt), sk, (unsigned long)icsk->rto,
             (unsigned long)icsk->ack_state.ato,
             (unsigned int)((icsk->ack_state.ack_quick << 1) | (icsk->ack_state.pingpong ? 1 : 0)), tp->snd_cwnd,
             last);
}

} // namespace

void *tcp_seq_start(struct seq_file *seq, loff_t *pos) {
  struct tcp_iter_state *st = state_of(seq);
  spin_lock_bh(&tcp_hashinfo.lock);
  st->locked = true;
  if (*pos == 0) {
    restart(st);
    st->last_pos = 0;
    return SEQ_START_TOKEN;
  }
  struct sock_common *c = nullptr;
  if (*pos == st->last_pos) {
    // Resume where the previous read stopped.
    c = scan_from(seq, st->offset);
  }
  if (!c) {
    restart(st);
    c = scan_from(seq, 0);
    for (loff_t n = *pos - 1; c && n > 0; n--) c = next_item(seq, c);
  }
  st->last_pos = *pos;
  return c;
}

void *tcp_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  struct tcp_iter_state *st = state_of(seq);
  struct sock_common *c;
  if (v == SEQ_START_TOKEN) {
    restart(st);
    c = scan_from(seq, 0);
  } else {
    c = next_item(seq, (struct sock_common *)v);
  }
  ++*pos;
  st->last_pos = *pos;
  return c;
}

void tcp_seq_stop(struct seq_file *seq, void *v) {
  struct tcp_iter_state *st = state_of(seq);
  if (st->locked) spin_unlock_bh(&tcp_hashinfo.lock);
  st->locked = false;
}

namespace {

int tcp4_seq_show(struct seq_file *seq, void *v) {
  seq_setwidth(seq, TCP_PROC_LINE);
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
  } else {
    auto *c = (struct sock_common *)v;
    int num = state_of(seq)->num;
    if (c->state == TCP_NEW_SYN_RECV)
      show_request(seq, (const struct request_sock *)c, num);
    else if (c->state == TCP_TIME_WAIT)
      show_timewait(seq, (const struct tcp_timewait_sock *)c, num);
    else
      show_sock(seq, (struct sock *)c, num);
  }
  seq_pad(seq, '\n');
  return 0;
}

const struct seq_ops tcp4_seq_ops = {tcp_seq_start, tcp_seq_stop, tcp_seq_next, tcp4_seq_show};

int tcp4_proc_init_net(struct net_namespace *net) {
  if (!proc_create_net_data("tcp", 0444, net->proc_net, &tcp4_seq_ops, sizeof(struct tcp_iter_state), nullptr))
    return -ENOMEM;
  return 0;
}
void tcp4_proc_exit_net(struct net_namespace *net) { remove_proc_entry("tcp", net->proc_net); }

struct pernet_ops_record tcp4_net_proc_ops = {{}, tcp4_proc_init_net, nullptr, tcp4_proc_exit_net, nullptr, nullptr, 0};

} // namespace

int tcp4_proc_init(void) { return register_pernet_subsys(&tcp4_net_proc_ops); }
