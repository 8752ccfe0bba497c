// /proc/net/tcp and /proc/net/tcp6: every TCP socket of the reader's
// namespace and of the file's family, one fixed-width line each - listeners
// first, then the established table with its request and TIME-WAIT sockets.
#include "net/tcp.h"
#include "net/net_namespace.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/user_namespace.h"
#include "nolvo/cred.h"
#include "nolvo/fs.h"
#include "nolvo/sprintf.h"
#include "nolvo/bpf_iter.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"

namespace {

// Lines, the header included, are padded to this width before their newline.
constexpr size_t TCP_PROC_LINE = 149;
constexpr unsigned int LISTEN_BUCKETS = 32;

enum tcp_seq_phase : int { TCP_SEQ_LISTENING = 0, TCP_SEQ_ESTABLISHED = 1 };

struct tcp_iter_state {
  struct seq_net_private p;
  int phase;
  const struct tcp_seq_afinfo *bpf_seq_afinfo;  // the BPF iterator's family filter; null for the files
  unsigned int bucket;
  unsigned int offset;   // items shown from the current bucket
  int num;               // running number
  loff_t last_pos;       // where the previous read stopped
  bool locked;
};

struct tcp_iter_state *state_of(struct seq_file *seq) { return (struct tcp_iter_state *)seq->private_data; }

// The family listed: the BPF iterator's filter (0: any), else the file's
// record, else IPv4.
u16 file_family(struct seq_file *seq) {
  if (state_of(seq)->bpf_seq_afinfo) return state_of(seq)->bpf_seq_afinfo->family;
  auto *af = (const struct tcp_seq_afinfo *)PDE_DATA(file_inode(seq->file));
  return af ? af->family : (u16)AF_INET;
}

bool wanted(struct seq_file *seq, const struct sock_common *c) {
  u16 family = file_family(seq);
  return (!family || c->family == family) && c->net == seq_file_net(seq);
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
      unsigned int seen = 0;
      st->offset = 0;
      for (struct hlist_node *n = head->first; n && !hlist_is_a_nulls(n); n = n->next) {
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
  for (struct hlist_node *n = cur->hash_link.next; n && !hlist_is_a_nulls(n); n = n->next) {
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

// An address and port as the file shows them: IPv4 as one host-order word,
// IPv6 as its four 32-bit words, each read in host order.
struct addr_text {
  char s[48];
};
addr_text addr_port(bool v6, __be32 a4, const u8 *a6, unsigned int port) {
  addr_text t;
  if (!v6) {
    snprintf(t.s, sizeof(t.s), "%08X:%04X", (u32)a4, port);
  } else {
    u32 w[4];
    __builtin_memcpy(w, a6, 16);
    snprintf(t.s, sizeof(t.s), "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], port);
  }
  return t;
}

void show_request(struct seq_file *f, const struct request_sock *req, int i) {
  const bool v6 = req->common.family == AF_INET6;
  u32 uid = req->req_listener ? from_kuid_munged(reader_ns(f), sock_i_uid(req->req_listener)) : 0;
  seq_printf(f, "%4d: %s %s %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK", i,
             addr_port(v6, req->common.bound_addr, req->common.v6_bound_addr, req->common.local_port).s,
             addr_port(v6, req->common.dest_addr, req->common.v6_dest_addr, tcp_swab16(req->common.dest_port)).s,
             (unsigned int)TCP_SYN_RECV_STATE, 0u, 0u, 1,
             (unsigned long)clock_delta(req->req_timer.expires), (unsigned int)req->num_timeout, uid, 0, 0u, 0, req);
}

void show_timewait(struct seq_file *f, const struct tcp_timewait_sock *tw, int i) {
  const bool v6 = tw->common.family == AF_INET6;
  seq_printf(f, "%4d: %s %s %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", i,
             addr_port(v6, tw->common.bound_addr, tw->common.v6_bound_addr, tcp_swab16(tw->tw_sport)).s,
             addr_port(v6, tw->common.dest_addr, tw->common.v6_dest_addr, tcp_swab16(tw->common.dest_port)).s,
             (unsigned int)tw->tw_substate, 0u, 0u, 3,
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
  const bool v6 = sk->common.family == AF_INET6;
  seq_printf(f, "%4d: %s %s %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d", i,
             addr_port(v6, inet_rcv_saddr(sk), sk->common.v6_bound_addr, tcp_swab16(inet->sport)).s,
             addr_port(v6, inet_daddr(sk), sk->common.v6_dest_addr, tcp_swab16(inet_dport(sk))).s,
             (unsigned int)state, tx_queue, (u32)rx_queue, timer_active,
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

const struct tcp_seq_afinfo tcp4_seq_afinfo = {AF_INET};

} // namespace

// One socket's line of either file; the IPv4 file pads its lines, the IPv6 one does not.
void tcp_seq_show_entry(struct seq_file *seq, void *v) {
  auto *c = (struct sock_common *)v;
  int num = state_of(seq)->num;
  if (c->state == TCP_NEW_SYN_RECV)
    show_request(seq, (const struct request_sock *)c, num);
  else if (c->state == TCP_TIME_WAIT)
    show_timewait(seq, (const struct tcp_timewait_sock *)c, num);
  else
    show_sock(seq, (struct sock *)c, num);
}

size_t tcp_seq_private_size(void) { return sizeof(struct tcp_iter_state); }

namespace {

int tcp4_seq_show(struct seq_file *seq, void *v) {
  seq_setwidth(seq, TCP_PROC_LINE);
  if (v == SEQ_START_TOKEN)
    seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
  else
    tcp_seq_show_entry(seq, v);
  seq_pad(seq, '\n');
  return 0;
}

const struct seq_ops tcp4_seq_ops = {tcp_seq_start, tcp_seq_stop, tcp_seq_next, tcp4_seq_show};

int tcp4_proc_init_net(struct net_namespace *net) {
  if (!proc_create_net_data("tcp", 0444, net->proc_net, &tcp4_seq_ops, sizeof(struct tcp_iter_state),
                            (void *)&tcp4_seq_afinfo))
    return -ENOMEM;
  return 0;
}
void tcp4_proc_exit_net(struct net_namespace *net) { remove_proc_entry("tcp", net->proc_net); }

struct pernet_ops_record tcp4_net_proc_ops = {{}, tcp4_proc_init_net, nullptr, tcp4_proc_exit_net, nullptr, nullptr, 0};

// ---- the BPF iterator "tcp" --------------------------------------------------------------------------------

// Runs the iterator's program on one socket of any kind (null: the final call).
int tcp_iter_run(struct seq_file *seq, const struct sock_common *c, u32 uid, bool in_stop) {
  u64 ctx[3] = {0, bpf_iter_slot(c), uid};
  return bpf_iter_seq_run(seq, ctx, in_stop);
}

int bpf_tcp_seq_show(struct seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) return SEQ_SKIP;
  auto *c = (const struct sock_common *)v;
  u32 uid = 0;
  if (c->state == TCP_NEW_SYN_RECV) {
    const struct sock *lsk = ((const struct request_sock *)c)->req_listener;
    if (lsk) uid = from_kuid_munged(reader_ns(seq), sock_i_uid((struct sock *)lsk));
  } else if (c->state != TCP_TIME_WAIT) {
    uid = from_kuid_munged(reader_ns(seq), sock_i_uid((struct sock *)c));
  }
  return tcp_iter_run(seq, c, uid, false);
}

void bpf_tcp_seq_stop(struct seq_file *seq, void *v) {
  if (!v) (void)tcp_iter_run(seq, nullptr, 0, true);
  tcp_seq_stop(seq, v);
}

const struct seq_ops bpf_tcp_seq_ops = {tcp_seq_start, bpf_tcp_seq_stop, tcp_seq_next, bpf_tcp_seq_show};

int bpf_tcp_seq_init(void *priv_data, struct bpf_iter_aux_info *) {
  auto *st = (struct tcp_iter_state *)priv_data;
  auto *af = (struct tcp_seq_afinfo *)kmalloc(sizeof(struct tcp_seq_afinfo), GFP_USER);
  if (!af) return -ENOMEM;
  af->family = 0;
  int err = seq_net_private_init(&st->p);
  if (err) {
    kfree(af);
    return err;
  }
  st->bpf_seq_afinfo = af;
  st->locked = false;
  return 0;
}

void bpf_tcp_seq_fini(void *priv_data) {
  auto *st = (struct tcp_iter_state *)priv_data;
  seq_net_private_fini(&st->p);
  kfree(st->bpf_seq_afinfo);
  st->bpf_seq_afinfo = nullptr;
}

const struct bpf_iter_seq_info tcp_iter_seq_info = {&bpf_tcp_seq_ops, bpf_tcp_seq_init, bpf_tcp_seq_fini,
                                                    sizeof(struct tcp_iter_state)};

// The context: the metadata, the socket (may be null) and the owner's uid.
const struct bpf_iter_target_info tcp_iter_target = {
    .target = "tcp",
    .attach_target = nullptr,
    .detach_target = nullptr,
    .show_fdinfo = nullptr,
    .fill_link_info = nullptr,
    .ctx_arg_info_size = 1,
    .ctx_arg_info = {{8, REG_BTF_ID_OR_NULL, 0}},
    .seq_info = &tcp_iter_seq_info,
};

} // namespace

int tcp4_proc_init(void) { return register_pernet_subsys(&tcp4_net_proc_ops); }
void tcp4_proc_exit(void) { unregister_pernet_subsys(&tcp4_net_proc_ops); }

void tcp_bpf_iter_register(void) {
  if (bpf_iter_register_target(&tcp_iter_target)) pr_warn("TCP: Warning: could not register bpf iterator tcp\n");
}
