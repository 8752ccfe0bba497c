// TCP Fast Open: the cookie keys of namespaces and listeners, the server
// side that accepts data in a SYN and makes the child at once, the client
// side that sends data with its SYN, and the blackhole detector that
// pauses client Fast Open after signs that the path drops it.
#include "net/tcp.h"
#include "tcp_input_internal.h"
#include "net/dst.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "nolvo/errno.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

namespace {

// Turns addresses into cookies with secret keys and uses those cookies to let data travel in the
// opening SYN. On the server, tcp_fastopen_try_accept checks the settings and the queue limit,
// then the cookie, and builds the child through create_child; its foc argument brings the client's
// cookie in and carries the reply cookie out. On the client, a cached cookie decides whether data
// may go out early, and tcp_fastopen_synack_check writes what the SYN-ACK taught back to the
// cache. Blackhole notes raise a namespace counter that tcp_fastopen_paused reads before a
// connect. Key contexts are swapped under this lock, read under RCU and freed after a grace
// period.
DEFINE_SPINLOCK(tcp_fastopen_ctx_lock);

// Runs as an RCU callback, when readers such as cookie_check have let go of the context. The keys
// are wiped with memzero_explicit because a plain memset just before kfree could be optimised
// away.
void ctx_free(struct rcu_entry *head) {
  auto *ctx = container_of(head, struct tcp_fastopen_context, rcu);
  memzero_explicit(ctx, sizeof(*ctx));
  kfree(ctx);
}

// Returns a reference to the listener's slot, so the same expression serves for reading and for
// assignment. The writers here hold tcp_fastopen_ctx_lock around it.
struct tcp_fastopen_context *&listener_ctx(struct sock *sk) {
  return *(struct tcp_fastopen_context **)&inet_csk(sk)->accept_queue.fastopenq.ctx;
}

// The listener's own keys win and the namespace's are the fallback; null means neither has any.
// Call it and use the result inside one RCU read section, since tcp_fastopen_set_keys may retire
// the context at any moment.
const struct tcp_fastopen_context *ctx_of(const struct sock *listener) {
  auto *ctx = (const struct tcp_fastopen_context *)READ_ONCE(inet_csk(listener)->accept_queue.fastopenq.ctx);
  if (!ctx) ctx = READ_ONCE(tcp_net(sock_net(listener))->fastopen_ctx);
  return ctx;
}

// Starting from p[7] leaves p[0] in the lowest byte whatever the host's byte order, and reading
// single bytes needs no alignment: the bytes 02 01 followed by six zeros give 0x0102.
u64 le64_of(const u8 *p) {
  u64 v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
// Inverse of le64_of, so tcp_fastopen_get_keys returns exactly the bytes that were given to
// tcp_fastopen_set_keys.
void put_le64(u8 *p, u64 v) {
  for (int i = 0; i < 8; i++) p[i] = (u8)(v >> (8 * i));
}

// Route metric 17: Fast Open without cookies on this path.
constexpr int RTAX_FASTOPEN_NO_COOKIE = 17;

// Metric numbers start at 1 but the array starts at 0, so metric 17 is element 16. A missing route
// counts as metric not set.
bool no_cookie_metric(const struct route_dst *dst) {
  return dst && dst_metrics_ptr(dst)[RTAX_FASTOPEN_NO_COOKIE - 1];
}

// The pending-request limit of a listener; an expired reset request makes room.
bool queue_check(struct sock *sk) {
  struct request_sock_queue *q = &inet_csk(sk)->accept_queue;
  // A limit of 0 turns the listener's Fast Open off; that refusal is not counted as an overflow.
  if (q->fastopenq.max_qlen == 0) return false;
  if (q->fastopenq.qlen >= q->fastopenq.max_qlen) {
    spin_lock(&q->fastopenq.lock);
    struct request_sock *req1 = q->fastopenq.rskq_rst_head;
    // One look at the head decides: if its timer still lies in the future, no room is made and the
    // SYN goes the ordinary way.
    if (!req1 || time_after(req1->req_timer.expires, jiffies)) {
      spin_unlock(&q->fastopenq.lock);
      tcp_count_ext(sk, TCPEXT_TCPFASTOPENLISTENOVERFLOW);
      return false;
    }
    q->fastopenq.rskq_rst_head = req1->next_in_queue;
    // Head and tail must become empty together, or the tail would keep pointing at the request
    // released below.
    if (!q->fastopenq.rskq_rst_head) q->fastopenq.rskq_rst_tail = nullptr;
    // Gives back one place: with a limit of 5 and qlen 5 it drops to 4, and create_child brings it
    // to 5 again.
    q->fastopenq.qlen--;
    spin_unlock(&q->fastopenq.lock);
    // The reference is dropped after the unlock, so whatever release it triggers runs outside the
    // queue lock.
    reqsk_put(req1);
  }
  return true;
}

// Key index + 1 of the key that made the SYN's cookie, 0 when none did.
int cookie_check(struct sock *sk, struct skbuff *skb, const struct fastopen_cookie *orig,
                 struct fastopen_cookie *valid) {
  int ret = 0;
  rcu_read_lock();
  const struct tcp_fastopen_context *ctx = ctx_of(sk);
  if (ctx) {
    for (int i = 0; i < ctx->num; i++) {
      struct fastopen_cookie scratch;
      // The primary key's cookie is written into valid even when it does not match, so that the
      // caller can send it as a fresh one. The backup key's cookie goes to scratch and must not
      // overwrite it.
      struct fastopen_cookie *foc = i == 0 ? valid : &scratch;
      if (!tcp_fastopen_cookie_gen(&ctx->key[i], skb, foc)) break;
      // The length is compared first: a cookie of another size can't match, yet valid has already
      // been filled for the reply.
      if (orig->len == TCP_FASTOPEN_COOKIE_SIZE && memcmp(orig->val, foc->val, TCP_FASTOPEN_COOKIE_SIZE) == 0) {
        ret = i + 1;
        break;
      }
    }
  }
  rcu_read_unlock();
  return ret;
}

// Builds a full child socket from the SYN alone, before the handshake is complete. If
// syn_recv_sock fails it returns null with the queue count untouched.
struct sock *create_child(struct sock *sk, struct skbuff *skb, struct request_sock *req) {
  bool own_req;
  struct sock *child =
      inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr, nullptr, &own_req);
  if (!child) return nullptr;
  struct request_sock_queue *q = &inet_csk(sk)->accept_queue;
  spin_lock(&q->fastopenq.lock);
  q->fastopenq.qlen++;
  spin_unlock(&q->fastopenq.lock);
  struct tcp_sock *tp = tcp_sk(child);
  // While this pointer is set, tcp_rto_rearm returns early and leaves the child's SYN-ACK timer as
  // it is.
  tp->fastopen_rsk = req;
  req->fastopen_listener = 1;
  // The window of a SYN is not scaled, so a byte swap is enough here.
  tp->snd_wnd = tp->max_snd_wnd = tcp_swab16(tcp_hdr(skb)->window);
  // The child resends its SYN-ACK like a request would.
  tcp_reset_xmit_timer(child, TIMER_EVENT_RETRANS, TCP_TIMEOUT_INIT);
  refcount_set(&req->common.refcnt, 2);
  tcp_start_transfer(child, 5, skb);
  // The SYN itself takes one sequence number, and queued data moves rcv_nxt further. A SYN with
  // seq 1000 and 100 bytes first gives 1001, then 1101. The copies into req_rcv_nxt and rcv_wup
  // must therefore follow the queueing.
  tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
  tcp_fastopen_queue_syn_data(child, skb);
  req->req_rcv_nxt = tp->rcv_nxt;
  tp->rcv_wup = tp->rcv_nxt;
  return child;
}

// Data carried by a SYN or SYN-ACK goes to the receive queue.
void add_syn_data(struct sock *sk, struct skbuff *skb) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct skbuff *clone = skb_clone(skb, GFP_ATOMIC);
  // Without a clone rcv_nxt stays just behind the SYN, so the data remains unacknowledged and the
  // peer has to send it again.
  if (!clone) return;
  skb_dst_drop(clone);
  u32 segs = tcp_rx_seg_count(clone);
  tp->segs_in = segs;
  // The TCP header has to go before len is used: from here on it counts payload bytes alone, both
  // for data_segs_in and for bytes_received.
  __skb_pull(clone, tcp_doff(tcp_hdr(clone)) * 4);
  if (clone->len) tp->data_segs_in += segs;
  tcp_forced_mem_charge(sk, (int)clone->true_size);
  skb_set_owner_r(clone, sk);
  // Steps over the SYN's sequence number and clears its flag, so the queued buffer looks like
  // ordinary data starting at seq + 1.
  TCP_SKB_CB(clone)->seq++;
  TCP_SKB_CB(clone)->tcp_flags &= ~TCPHDR_SYN;
  tp->rcv_nxt = TCP_SKB_CB(clone)->end_seq;
  __skb_queue_tail(&sk->receive_queue, clone);
  tp->syn_data_acked = 1;
  tp->bytes_received = clone->len;
  // The FIN is handled last, once its data is in the receive queue and rcv_nxt covers it.
  if (TCP_SKB_CB(clone)->tcp_flags & TCPHDR_FIN) tcp_fin_received(sk);
}

} // namespace

// ---- keys -------------------------------------------------------------------------------------------------

int tcp_fastopen_set_keys(struct net_namespace *net, struct sock *sk, const void *primary, const void *backup) {
  // Allocated before the lock is taken, because GFP_KERNEL may sleep and a spinlock holder must
  // not.
  auto *ctx = (struct tcp_fastopen_context *)kzalloc(sizeof(struct tcp_fastopen_context), GFP_KERNEL);
  if (!ctx) return -ENOMEM;
  const u8 *p = (const u8 *)primary;
  ctx->key[0].key[0] = le64_of(p);
  ctx->key[0].key[1] = le64_of(p + 8);
  ctx->num = 1;
  // With a backup, cookies made by either key are accepted, while new ones come from key[0]. This
  // lets keys be rotated without refusing clients that hold cookies of the former primary key.
  if (backup) {
    const u8 *b = (const u8 *)backup;
    ctx->key[1].key[0] = le64_of(b);
    ctx->key[1].key[1] = le64_of(b + 8);
    ctx->num = 2;
  }
  spin_lock(&tcp_fastopen_ctx_lock);
  struct tcp_fastopen_context *old;
  if (sk) {
    old = listener_ctx(sk);
    // Publishes the context after its keys and num are filled in; a reader sees either the old
    // context or the complete new one.
    rcu_assign_pointer(listener_ctx(sk), ctx);
  } else {
    old = tcp_net(net)->fastopen_ctx;
    rcu_assign_pointer(tcp_net(net)->fastopen_ctx, ctx);
  }
  spin_unlock(&tcp_fastopen_ctx_lock);
  if (old) call_rcu(&old->rcu, ctx_free);
  return 0;
}

// Returns how many keys were written, 0 to 2, at 16 bytes apiece, so the caller's buffer needs
// room for 32 bytes. A null icsk asks for the namespace's keys.
int tcp_fastopen_get_keys(struct net_namespace *net, struct connection_sock *icsk, void *keys) {
  rcu_read_lock();
  const struct tcp_fastopen_context *ctx =
      icsk ? (const struct tcp_fastopen_context *)READ_ONCE(icsk->accept_queue.fastopenq.ctx) : nullptr;
  if (!ctx) ctx = READ_ONCE(tcp_net(net)->fastopen_ctx);
  int n = 0;
  if (ctx) {
    u8 *out = (u8 *)keys;
    for (n = 0; n < ctx->num; n++) {
      put_le64(out + n * 16, ctx->key[n].key[0]);
      put_le64(out + n * 16 + 8, ctx->key[n].key[1]);
    }
  }
  rcu_read_unlock();
  return n;
}

// Keys that are already set are kept. Otherwise one random primary key is installed; if that
// allocation fails, the namespace stays without keys and no cookie can be made from it.
void tcp_fastopen_net_key_init(struct net_namespace *net) {
  if (READ_ONCE(tcp_net(net)->fastopen_ctx)) return;
  u8 key[TCP_FASTOPEN_KEY_LENGTH];
  get_random_bytes(key, sizeof(key));
  tcp_fastopen_set_keys(net, nullptr, key, nullptr);
  // The context now holds its own copy, so the one on the stack is wiped.
  memzero_explicit(key, sizeof(key));
}

// Afterwards ctx_of falls back to the namespace's keys for this listener. The slot is cleared
// under the lock, so two droppers can't both queue the same context for freeing.
void tcp_fastopen_listener_ctx_drop(struct sock *sk) {
  spin_lock(&tcp_fastopen_ctx_lock);
  struct tcp_fastopen_context *old = listener_ctx(sk);
  listener_ctx(sk) = nullptr;
  spin_unlock(&tcp_fastopen_ctx_lock);
  if (old) call_rcu(&old->rcu, ctx_free);
}

void tcp_fastopen_net_ctx_drop(struct net_namespace *net) {
  spin_lock(&tcp_fastopen_ctx_lock);
  struct tcp_fastopen_context *old = tcp_net(net)->fastopen_ctx;
  tcp_net(net)->fastopen_ctx = nullptr;
  spin_unlock(&tcp_fastopen_ctx_lock);
  if (old) call_rcu(&old->rcu, ctx_free);
}

// The cookie hashes the two addresses and no ports, so a client's later connections to the same
// server address can reuse it from another port. For a protocol other than IPv4 and IPv6 it
// returns false and leaves foc untouched.
bool tcp_fastopen_cookie_gen(const siphash_key_t *key, const struct skbuff *syn, struct fastopen_cookie *foc) {
  if (syn->protocol == tcp_swab16(ETH_P_IPV6)) {
    // Source and destination as they stand in the IPv6 header: 32 bytes from offset 8.
    put_le64(foc->val, __siphash_unaligned(skb_network_header(syn) + 8, 32, key));
    foc->len = TCP_FASTOPEN_COOKIE_SIZE;
    return true;
  }
  if (syn->protocol != tcp_swab16(ETH_P_IP)) return false;
  const struct ipv4_header *iph = ip_hdr(syn);
  __be32 addrs[2] = {iph->saddr, iph->daddr};
  put_le64(foc->val, __siphash_unaligned(addrs, sizeof(addrs), key));
  foc->len = TCP_FASTOPEN_COOKIE_SIZE;
  return true;
}

// ---- the server -------------------------------------------------------------------------------------------

struct sock *tcp_fastopen_try_accept(struct sock *sk, struct skbuff *skb, struct request_sock *req,
                                     struct fastopen_cookie *foc, const struct route_dst *dst) {
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  // A bare SYN spans one sequence number, for example 1000 to 1001; a larger end means that
  // something came with it.
  bool syn_data = TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq + 1;
  struct fastopen_cookie valid = {};
  valid.len = -1;
  if (foc->len == 0) tcp_count_ext(sk, TCPEXT_TCPFASTOPENCOOKIEREQD);
  // queue_check stands last because it can evict a reset request; a SYN that fails the other tests
  // must not cause that.
  if (!((tn->tcp_fastopen & TFO_SERVER_ENABLE) && (syn_data || foc->len >= 0) && queue_check(sk))) {
    foc->len = -1;
    return nullptr;
  }
  int key_index = 0;
  struct sock *child;
  // These three switches waive the cookie but not the queue limit tested above. key_index stays 0,
  // so no cookie is sent back.
  if ((tn->tcp_fastopen & TFO_SERVER_COOKIE_NOT_REQD) || tcp_sk(sk)->fastopen_no_cookie || no_cookie_metric(dst))
    goto make_child;
  if (foc->len == 0) {
    rcu_read_lock();
    const struct tcp_fastopen_context *ctx = ctx_of(sk);
    if (ctx) tcp_fastopen_cookie_gen(&ctx->key[0], skb, &valid);
    rcu_read_unlock();
  } else if (foc->len > 0) {
    // 1 means the primary key matched and 2 the backup. On 0 the child is not made, but valid
    // holds the primary key's cookie, which the normal SYN-ACK can carry.
    key_index = cookie_check(sk, skb, foc, &valid);
    if (key_index) goto make_child;
    tcp_count_ext(sk, TCPEXT_TCPFASTOPENPASSIVEFAIL);
  }
  goto no_child;

make_child:
  child = create_child(sk, skb, req);
  if (!child) {
    tcp_count_ext(sk, TCPEXT_TCPFASTOPENPASSIVEFAIL);
    goto no_child;
  }
  if (key_index == 2) {
    // The backup key matched: hand out a cookie of the primary key.
    bool exp = foc->exp;
    rcu_read_lock();
    const struct tcp_fastopen_context *ctx = ctx_of(sk);
    if (!ctx || !tcp_fastopen_cookie_gen(&ctx->key[0], skb, foc)) foc->len = -1;
    rcu_read_unlock();
    foc->exp = exp;
    tcp_count_ext(sk, TCPEXT_TCPFASTOPENPASSIVEALTKEY);
  } else {
    foc->len = -1;
  }
  tcp_count_ext(sk, TCPEXT_TCPFASTOPENPASSIVE);
  return child;

no_child:
  // exp records which of the two option forms the SYN used; it is copied before foc is overwritten
  // so that the answer keeps the same form.
  valid.exp = foc->exp;
  *foc = valid;
  return nullptr;
}

void tcp_fastopen_queue_syn_data(struct sock *sk, struct skbuff *skb) {
  if (TCP_SKB_CB(skb)->end_seq == TCP_SKB_CB(skb)->seq + 1 && !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)) {
    tcp_sk(sk)->segs_in = 1;
    return;
  }
  add_syn_data(sk, skb);
}

// Expects rcv_nxt to stand just behind the peer's SYN already; a SYN-ACK that ends there brought
// no data.
void tcp_fastopen_take_syn_data(struct sock *sk, struct skbuff *skb) {
  if (TCP_SKB_CB(skb)->end_seq == tcp_sk(sk)->rcv_nxt) return;
  add_syn_data(sk, skb);
}

// ---- the client -------------------------------------------------------------------------------------------

bool tcp_fastopen_client_cookie_check(struct sock *sk, u16 *mss, struct fastopen_cookie *cookie) {
  const struct route_dst *dst = sk->dst_cache;
  // Comes before the pause test, so *mss is filled in on the paused path too.
  tcp_fastopen_cache_get(sk, mss, cookie);
  if (tcp_fastopen_paused(sk)) {
    // With -1 the SYN neither presents a cookie nor asks for one. The last return below leaves the
    // cached length alone, and tcp_fastopen_defer_connect turns that into a cookie request.
    cookie->len = -1;
    return false;
  }
  if ((tcp_net(sock_net(sk))->tcp_fastopen & TFO_CLIENT_NO_COOKIE) || tcp_sk(sk)->fastopen_no_cookie ||
      no_cookie_metric(dst)) {
    cookie->len = -1;
    return true;
  }
  if (cookie->len > 0) return true;
  tcp_sk(sk)->fastopen_client_fail = TFO_COOKIE_UNAVAILABLE;
  return false;
}

// True means that connect sends nothing yet and the SYN waits for the first data. False means that
// the connect goes ahead, unless *err has been set to -ENOBUFS.
bool tcp_fastopen_defer_connect(struct sock *sk, int *err) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!tp->fastopen_connect || tp->fastopen_req) return false;
  struct fastopen_cookie cookie = {};
  u16 mss;
  if (tcp_fastopen_client_cookie_check(sk, &mss, &cookie)) {
    inet_sk(sk)->defer_connect = 1;
    return true;
  }
  // No data goes with the SYN: it asks for a cookie.
  auto *req = (struct tcp_fastopen_request *)kzalloc(sizeof(struct tcp_fastopen_request), sk->allocation);
  if (!req) {
    *err = -ENOBUFS;
    return false;
  }
  req->cookie = cookie;
  tp->fastopen_req = req;
  return false;
}

bool tcp_fastopen_synack_check(struct sock *sk, struct skbuff *synack, struct fastopen_cookie *cookie) {
  struct tcp_sock *tp = tcp_sk(sk);
  // Non-null when the SYN carried data that is still in the retransmit queue, that is, not covered
  // by the SYN-ACK. The acknowledgment must have been processed before this call, or acknowledged
  // data would look lost.
  struct skbuff *data = tp->syn_data ? tcp_rtx_queue_head(sk) : nullptr;
  u16 mss = tp->rx_opt.mss_clamp;
  bool syn_drop = false;
  u16 try_exp = 0;
  // With a user limit of 536 and a peer that offers 1460, mss_clamp reads 536. The second parse
  // has no user limit, so 1460 goes to the cache.
  if (mss == tp->rx_opt.user_mss) {
    // The user's limit hides what the peer offered.
    struct tcp_options_received opt = {};
    tcp_parse_options(sock_net(sk), synack, &opt, 0, nullptr);
    mss = opt.mss_clamp;
  }
  if (!tp->syn_fastopen) {
    cookie->len = -1;
  } else if (tp->total_retrans) {
    // The SYN had to be repeated, and the answer has neither a cookie nor an acknowledgment of the
    // data: the cache is told that the SYN with data may have been dropped.
    syn_drop = cookie->len < 0 && data;
  } else if (cookie->len < 0 && !tp->syn_data) {
    // A cookie was asked for and none came. The value tells the cache which option form went
    // unanswered.
    try_exp = tp->syn_fastopen_exp ? 2 : 1;
  }
  tcp_fastopen_cache_set(sk, mss, cookie, syn_drop, try_exp);
  if (data) {
    tp->fastopen_client_fail = tp->total_retrans ? TFO_SYN_RETRANSMITTED : TFO_DATA_NOT_ACKED;
    for (struct skbuff *skb = data; skb; skb = tcp_skb_tree_next(skb))
      if (tcp_retransmit_segment_now(sk, skb, 1)) break;
    // Segments left over after a failed retransmission depend on this timer.
    tcp_rto_rearm(sk);
    tcp_count_ext(sk, TCPEXT_TCPFASTOPENACTIVEFAIL);
    return false;
  }
  tp->syn_data_acked = tp->syn_data;
  if (tp->syn_data_acked) {
    tcp_count_ext(sk, TCPEXT_TCPFASTOPENACTIVE);
    // The SYN and its data left as one packet but are counted as two deliveries, so 2 is corrected
    // to 1.
    if (tp->delivered > 1) tp->delivered--;
  }
  tcp_fastopen_take_syn_data(sk, synack);
  return true;
}

// ---- blackhole detection ------------------------------------------------------------------------------------

void tcp_fastopen_blackhole_note(struct sock *sk) {
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  if (!READ_ONCE(tn->tcp_fastopen_blackhole_timeout_sec)) return;
  WRITE_ONCE(tn->tfo_active_disable_stamp, jiffies);
  // Pairs with smp_rmb in tcp_fastopen_paused: a reader that sees the new count also sees the new
  // stamp. With the old stamp it could take the pause for already over.
  smp_mb();
  atomic_inc(&tn->tfo_active_disable_times);
  tcp_count_ext(sk, TCPEXT_TCPFASTOPENBLACKHOLE);
}

bool tcp_fastopen_paused(struct sock *sk) {
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  int timeout = READ_ONCE(tn->tcp_fastopen_blackhole_timeout_sec);
  if (!timeout) return false;
  int times = atomic_read(&tn->tfo_active_disable_times);
  if (!times) return false;
  smp_rmb();
  // The pause doubles with each note, up to 64 times the base. With a timeout of 3600 seconds the
  // first note pauses for 360000 ticks, the third for four times that, and the seventh and later
  // ones for 64 times.
  unsigned int mult = 1u << min(times - 1, 6);
  unsigned long until = READ_ONCE(tn->tfo_active_disable_stamp) + (unsigned long)timeout * mult * 100;
  if (time_before(jiffies, until)) return true;
  // The pause is over but the count stays. This marks the connection as a trial: data received on
  // it clears the count in tcp_fastopen_ooo_fin_check, while another note makes the next pause
  // longer.
  tcp_sk(sk)->syn_fastopen_ch = 1;
  return false;
}

void tcp_fastopen_ooo_fin_check(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!tp->syn_fastopen) return;
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  if (!tp->data_segs_in) {
    struct rb_tree_node *p = rb_first(&tp->ooo_queue);
    // Exactly one segment waits out of order and no data segment has been counted. If it carries
    // the FIN, what came before it went missing on the way.
    if (p && !rb_next(p)) {
      struct skbuff *skb = tcp_rtx_skb(p);
      if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) tcp_fastopen_blackhole_note(sk);
    }
  } else if (tp->syn_fastopen_ch && atomic_read(&tn->tfo_active_disable_times)) {
    const struct route_dst *dst = sk->dst_cache;
    // Only a loopback path proves nothing about the middleboxes.
    if (!(dst && dst->dev && (dst->dev->flags & IFF_LOOPBACK))) atomic_set(&tn->tfo_active_disable_times, 0);
  }
}

bool tcp_fastopen_timeout_blackhole_check(struct sock *sk, bool expired) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!(tp->syn_fastopen || tp->syn_data || tp->syn_data_acked)) return false;
  u8 timeouts = inet_csk(sk)->retransmits;
  // Testing for exactly 2 keeps the third and later timeouts of a connection from lengthening the
  // pause again. A connection that expires sooner is noted at that moment.
  if (timeouts == 2 || (timeouts < 2 && expired)) {
    tcp_fastopen_blackhole_note(sk);
    tcp_count_ext(sk, TCPEXT_TCPFASTOPENACTIVEFAIL);
    return true;
  }
  return false;
}
