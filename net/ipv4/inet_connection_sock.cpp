// Connection sockets: local ports for bind and listen with the address-
// sharing rules of SO_REUSEADDR and SO_REUSEPORT, starting and stopping a
// listener, accept with its wait, the SYN table of a listener's requests
// with their timers, cloning a child, route lookups and the per-socket
// timers.
#include "net/l3mdev.h"
#include "net/tcp.h"
#include "af_inet_internal.h"
#include "net/dst.h"
#include "net/stream.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/memcontrol.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/wait.h"

// ---- address equality --------------------------------------------------------------------------------------

bool ipv4_rcv_saddr_equal(__be32 addr1, __be32 addr2, bool addr2_ipv6only, bool match_wildcard1,
                          bool match_wildcard2) {
  if (addr2_ipv6only) return false;
  if (addr1 == addr2) return true;
  return (match_wildcard1 && !addr1) || (match_wildcard2 && !addr2);
}

namespace {

bool v6_any(const u8 *a) {
  for (int i = 0; i < 16; i++)
    if (a[i]) return false;
  return true;
}
bool v6_mapped(const u8 *a) {
  for (int i = 0; i < 10; i++)
    if (a[i]) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

bool ipv6_rcv_saddr_equal(const u8 *a1, const u8 *a2, __be32 s1, __be32 s2, bool v6only1, bool v6only2,
                          bool wild1, bool wild2) {
  bool mapped1 = v6_mapped(a1), mapped2 = !a2 || v6_mapped(a2);
  if (mapped1 && mapped2) return ipv4_rcv_saddr_equal(s1, s2, v6only2, wild1, wild2);
  bool any1 = v6_any(a1), any2 = a2 && v6_any(a2);
  if (any1 && any2) return true;
  if (any2 && wild2 && !(v6only2 && mapped1)) return true;
  if (any1 && wild1 && !(v6only1 && mapped2)) return true;
  if (!a2) return false;
  for (int i = 0; i < 16; i++)
    if (a1[i] != a2[i]) return false;
  return true;
}

} // namespace

bool inet_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2, bool match_wildcard) {
  auto *s = (struct sock *)sk, *s2 = (struct sock *)sk2;
  if (sk->common.family == AF_INET6)
    return ipv6_rcv_saddr_equal(sk->common.v6_bound_addr,
                                sk2->common.family == AF_INET6 ? sk2->common.v6_bound_addr : nullptr,
                                inet_rcv_saddr(s), inet_rcv_saddr(s2), sk->common.ipv6_only,
                                sk2->common.ipv6_only, match_wildcard, match_wildcard);
  return ipv4_rcv_saddr_equal(inet_rcv_saddr(s), inet_rcv_saddr(s2), sk2->common.ipv6_only, match_wildcard,
                              match_wildcard);
}

bool inet_rcv_saddr_any(const struct sock *sk) {
  if (sk->common.family == AF_INET6) return v6_any(sk->common.v6_bound_addr);
  return !inet_rcv_saddr((struct sock *)sk);
}

int inet_sk_bound_l3mdev(const struct sock *sk) {
  struct net_namespace *net = sock_net(sk);
  if (tcp_net(net)->tcp_l3mdev_accept) return 0;
  rcu_read_lock();
  int master = l3mdev_master_ifindex_by_index(net, sk->common.bound_ifindex);
  rcu_read_unlock();
  return master;
}

void inet_get_local_port_range(struct net_namespace *net, int *low, int *high) {
  const struct inet_net_defaults *d = inet_net_defaults(net);
  for (;;) {
    u32 seq = READ_ONCE(d->port_range_seq);
    if (seq & 1) {
      cpu_relax();
      continue;
    }
    barrier();
    *low = READ_ONCE(d->ip_local_port_range[0]);
    *high = READ_ONCE(d->ip_local_port_range[1]);
    barrier();
    if (READ_ONCE(d->port_range_seq) == seq) return;
  }
}

// ---- bind conflicts ----------------------------------------------------------------------------------------

namespace {

bool inet_csk_bind_conflict(const struct sock *sk, const struct bind_bucket *tb, bool relax,
                            bool reuseport_ok) {
  bool reuse = sk->common.reuse;
  bool reuseport = sk->common.reuseport && reuseport_ok;
  u32 uid = sock_i_uid((struct sock *)sk);
  struct sock_common *c;
  hlist_for_each_entry(c, &tb->bb_owners, bind_link) {
    auto *sk2 = (struct sock *)c;
    if (sk2 == sk) continue;
    if (sk->common.bound_ifindex && sk2->common.bound_ifindex &&
        sk->common.bound_ifindex != sk2->common.bound_ifindex)
      continue;
    bool tw2 = sk2->common.state == TCP_TIME_WAIT;
    // A TIME-WAIT owner has no full sock's owner id; it never blocks port reuse.
    u32 uid2 = tw2 ? uid : sock_i_uid(sk2);
    if ((!reuse || !sk2->common.reuse || sk2->common.state == TCP_LISTEN) &&
        (!reuseport || !sk2->common.reuseport || sk->reuseport_group || (!tw2 && uid != uid2))) {
      if (inet_rcv_saddr_equal(sk, sk2, true)) return true;
    }
    if (!relax && reuse && sk2->common.reuse && sk2->common.state != TCP_LISTEN) {
      if (inet_rcv_saddr_equal(sk, sk2, true)) return true;
    }
  }
  return false;
}

bool sk_reuseport_match(const struct bind_bucket *tb, struct sock *sk) {
  if (tb->fastreuseport <= 0) return false;
  if (!sk->common.reuseport || sk->reuseport_group) return false;
  if (tb->fastuid != sock_i_uid(sk)) return false;
  if (tb->fastreuseport == FASTREUSEPORT_ANY) return true;
  if (tb->fast_sk_family == AF_INET6)
    return ipv6_rcv_saddr_equal(tb->fast_v6_rcv_saddr,
                                sk->common.family == AF_INET6 ? sk->common.v6_bound_addr : nullptr,
                                tb->fast_rcv_saddr, inet_rcv_saddr(sk), tb->fast_ipv6_only, sk->common.ipv6_only,
                                true, false);
  return ipv4_rcv_saddr_equal(tb->fast_rcv_saddr, inet_rcv_saddr(sk), sk->common.ipv6_only, true, false);
}

void copy_reuseport_summary(struct bind_bucket *tb, struct sock *sk) {
  tb->fastuid = sock_i_uid(sk);
  tb->fast_rcv_saddr = inet_rcv_saddr(sk);
  tb->fast_ipv6_only = sk->common.ipv6_only;
  tb->fast_sk_family = sk->common.family;
  for (int i = 0; i < 16; i++) tb->fast_v6_rcv_saddr[i] = sk->common.v6_bound_addr[i];
}

struct bind_bucket *find_bucket(struct inet_bind_hashbucket *head, struct net_namespace *net, int l3mdev,
                                     u16 port) {
  struct bind_bucket *tb;
  hlist_for_each_entry(tb, &head->chain, bb_node) {
    if (tb->bb_net == net && tb->bb_l3mdev == l3mdev && tb->bb_port == port) return tb;
  }
  return nullptr;
}

// Picks a free or shareable port; on success returns with the port's bind
// chain locked (bottom halves off), the chain in *head_ret, the port in
// *port_ret and its bucket (null: none yet) in *tb_ret.
bool inet_csk_find_open_port(struct sock *sk, struct bind_bucket **tb_ret, int *port_ret,
                             struct inet_bind_hashbucket **head_ret, int l3mdev) {
  struct inet_hashinfo *h = (struct inet_hashinfo *)sk->common.proto->h;
  struct net_namespace *net = sock_net(sk);
  bool relax = false;
again:
  int attempt_half = sk->common.reuse == 1 ? 1 : 0;
other_half_scan:
  int low, high;
  inet_get_local_port_range(net, &low, &high);
  high++;
  if (high - low < 4) attempt_half = 0;
  if (attempt_half) {
    int half = low + (((high - low) >> 2) << 1);
    if (attempt_half == 1)
      high = half;
    else
      low = half;
  }
  int remaining = high - low;
  if (remaining > 1) remaining &= ~1;
  int offset = (int)(get_random_u32() % (u32)remaining);
  offset |= 1;
other_parity_scan:
  int port = low + offset;
  for (int i = 0; i < remaining; i += 2, port += 2) {
    if (port >= high) port -= remaining;
    if (inet_is_local_reserved_port(net, (u16)port)) continue;
    struct inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(net, (u16)port, h->bhash_size)];
    spin_lock_bh(&head->lock);
    struct bind_bucket *tb = find_bucket(head, net, l3mdev, (u16)port);
    if (!tb || !inet_csk_bind_conflict(sk, tb, relax, false)) {
      *tb_ret = tb;
      *port_ret = port;
      *head_ret = head;
      return true;
    }
    spin_unlock_bh(&head->lock);
    _cond_resched();
  }
  offset--;
  if (!(offset & 1)) goto other_parity_scan;
  if (attempt_half == 1) {
    attempt_half = 2;
    goto other_half_scan;
  }
  if (tcp_net(net)->ip_autobind_reuse && !relax) {
    relax = true;
    goto again;
  }
  return false;
}

} // namespace

void inet_csk_update_fastreuse(struct bind_bucket *tb, struct sock *sk) {
  bool reuse = sk->common.reuse && sk->common.state != TCP_LISTEN;
  if (hlist_empty(&tb->bb_owners)) {
    tb->fastreuse = reuse;
    if (sk->common.reuseport) {
      tb->fastreuseport = FASTREUSEPORT_ANY;
      copy_reuseport_summary(tb, sk);
    } else {
      tb->fastreuseport = 0;
    }
  } else {
    if (!reuse) tb->fastreuse = 0;
    if (sk->common.reuseport) {
      if (!sk_reuseport_match(tb, sk)) {
        tb->fastreuseport = FASTREUSEPORT_STRICT;
        copy_reuseport_summary(tb, sk);
      }
    } else {
      tb->fastreuseport = 0;
    }
  }
}

int inet_csk_get_port(struct sock *sk, unsigned short snum) {
  struct inet_hashinfo *h = (struct inet_hashinfo *)sk->common.proto->h;
  struct net_namespace *net = sock_net(sk);
  bool reuse = sk->common.reuse && sk->common.state != TCP_LISTEN;
  int l3mdev = inet_sk_bound_l3mdev(sk);
  struct bind_bucket *tb = nullptr;
  int port = snum;
  struct inet_bind_hashbucket *head;
  // Only the port's own bind chain is locked while it is looked at.
  if (!port) {
    if (!inet_csk_find_open_port(sk, &tb, &port, &head, l3mdev)) return 1;
    if (tb) goto success;
  } else {
    head = &h->bhash[inet_bhashfn(net, (u16)port, h->bhash_size)];
    spin_lock_bh(&head->lock);
    tb = find_bucket(head, net, l3mdev, (u16)port);
  }
  if (!tb) {
    tb = inet_bind_bucket_create(h->bind_bucket_cache, net, head, (u16)port, l3mdev);
    if (!tb) {
      spin_unlock_bh(&head->lock);
      return 1;
    }
  } else if (!hlist_empty(&tb->bb_owners)) {
    if (sk->common.reuse == 2 || (tb->fastreuse > 0 && reuse) || sk_reuseport_match(tb, sk)) goto success;
    if (inet_csk_bind_conflict(sk, tb, true, true)) {
      spin_unlock_bh(&head->lock);
      return 1;
    }
  }
success:
  inet_csk_update_fastreuse(tb, sk);
  if (!inet_csk(sk)->bind_bucket_link) inet_bind_hash(sk, tb, (u16)port);
  WARN_ON(inet_csk(sk)->bind_bucket_link != tb);
  spin_unlock_bh(&head->lock);
  return 0;
}

// ---- listening and accept ----------------------------------------------------------------------------------

void reqsk_queue_init(struct request_sock_queue *queue) {
  spin_lock_init(&queue->rskq_lock);
  spin_lock_init(&queue->fastopenq.lock);
  queue->fastopenq.rskq_rst_head = nullptr;
  queue->fastopenq.rskq_rst_tail = nullptr;
  queue->fastopenq.qlen = 0;
  queue->accept_head = nullptr;
  queue->accept_tail = nullptr;
}

void reqsk_put(struct request_sock *req) {
  if (!refcount_dec_and_test(&req->common.refcnt)) return;
  if (req->req_ops && req->req_ops->destructor) req->req_ops->destructor(req);
  if (req->req_listener) sock_put(req->req_listener);
  kfree(req->req_saved_syn);
  if (req->req_ops && req->req_ops->slab) kmem_cache_free(req->req_ops->slab, req);
}

void reqsk_fastopen_detach(struct sock *child, struct request_sock *req, bool reset) {
  struct sock *lsk = req->req_listener;
  struct request_sock_queue *q = &inet_csk(lsk)->accept_queue;
  tcp_sk(child)->fastopen_rsk = nullptr;
  spin_lock_bh(&q->fastopenq.lock);
  q->fastopenq.qlen--;
  // From now on accept (or the listener's close) releases the request as any other.
  req->fastopen_listener = 0;
  if (req->req_child) {
    spin_unlock_bh(&q->fastopenq.lock);
    return;
  }
  if (!reset || lsk->common.state != TCP_LISTEN) {
    spin_unlock_bh(&q->fastopenq.lock);
    reqsk_put(req);
    return;
  }
  // Held back for 60 s so it still counts against the fast-open limit.
  req->req_timer.expires = jiffies + 6000;
  req->next_in_queue = nullptr;
  if (!q->fastopenq.rskq_rst_head)
    q->fastopenq.rskq_rst_head = req;
  else
    q->fastopenq.rskq_rst_tail->next_in_queue = req;
  q->fastopenq.rskq_rst_tail = req;
  q->fastopenq.qlen++;
  spin_unlock_bh(&q->fastopenq.lock);
}

int inet_csk_listen_start(struct sock *sk, int) {
  struct connection_sock *icsk = inet_csk(sk);
  struct inet_sock *inet = inet_sk(sk);
  reqsk_queue_init(&icsk->accept_queue);
  sk->ack_backlog = 0;
  icsk->ack_state = {};
  // LISTEN before the port check; visible in the tables only after it.
  inet_sk_store_state(sk, TCP_LISTEN);
  int err = -EADDRINUSE;
  if (!sk->common.proto->get_port(sk, inet_num(sk))) {
    inet->sport = tcp_swab16(inet_num(sk));
    dst_release(sk->dst_cache);
    sk->dst_cache = nullptr;
    err = sk->common.proto->hash(sk);
    if (!err) return 0;
  }
  inet_sk_store_state(sk, TCP_CLOSE);
  return err;
}

namespace {

void inet_child_forget(struct sock *sk, struct request_sock *req, struct sock *child) {
  child->common.proto->disconnect(child, O_NONBLOCK);
  sock_set_flag(child, sk_flag::dead);
  child->socket = nullptr;
  child->wait_record = nullptr;
  if (child->common.proto->orphan_count) (*child->common.proto->orphan_count)++;
  if (sk->protocol == IPPROTO_TCP_NUM && req->fastopen_listener) {
    WARN_ON(tcp_sk(child)->fastopen_rsk != req);
    WARN_ON(req->req_listener != sk);
    tcp_sk(child)->fastopen_rsk = nullptr;
  }
  inet_csk_destroy_sock(child);
}

struct request_sock *reqsk_queue_remove(struct request_sock_queue *q, struct sock *parent) {
  spin_lock_bh(&q->rskq_lock);
  struct request_sock *req = q->accept_head;
  if (req) {
    parent->ack_backlog--;
    q->accept_head = req->next_in_queue;
    if (!q->accept_head) q->accept_tail = nullptr;
  }
  spin_unlock_bh(&q->rskq_lock);
  return req;
}

int inet_csk_wait_for_connect(struct sock *sk, long timeo) {
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  int err;
  for (;;) {
    struct wait_queue_head *wq = sk_sleep(sk);
    if (wq) prepare_to_wait_exclusive(wq, &wait, TASK_INTERRUPTIBLE);
    release_sock(sk);
    if (!READ_ONCE(inet_csk(sk)->accept_queue.accept_head)) timeo = schedule_timeout(timeo);
    lock_sock(sk);
    if (wq) finish_wait(wq, &wait);
    err = 0;
    if (inet_csk(sk)->accept_queue.accept_head) break;
    err = -EINVAL;
    if (sk->common.state != TCP_LISTEN) break;
    err = sock_intr_errno(timeo);
    if (task_signal_pending(current_task)) break;
    err = -EAGAIN;
    if (!timeo) break;
  }
  return err;
}

} // namespace

void inet_csk_listen_stop(struct sock *sk) {
  struct request_sock_queue *q = &inet_csk(sk)->accept_queue;
  struct request_sock *req;
  while ((req = reqsk_queue_remove(q, sk)) != nullptr) {
    struct sock *child = req->req_child;
    local_bh_disable();
    spin_lock(&child->owner_lock.slock);
    WARN_ON(sock_owned_by_user(child));
    sock_hold(child);
    inet_child_forget(sk, req, child);
    reqsk_put(req);
    spin_unlock(&child->owner_lock.slock);
    local_bh_enable();
    sock_put(child);
    _cond_resched();
  }
  spin_lock_bh(&q->fastopenq.lock);
  req = q->fastopenq.rskq_rst_head;
  q->fastopenq.rskq_rst_head = q->fastopenq.rskq_rst_tail = nullptr;
  spin_unlock_bh(&q->fastopenq.lock);
  while (req) {
    struct request_sock *next = req->next_in_queue;
    reqsk_put(req);
    req = next;
  }
  WARN_ON_ONCE(sk->ack_backlog);
}

struct sock *inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child) {
  struct request_sock_queue *q = &inet_csk(sk)->accept_queue;
  spin_lock(&q->rskq_lock);
  if (sk->common.state != TCP_LISTEN) {
    spin_unlock(&q->rskq_lock);
    inet_child_forget(sk, req, child);
    return nullptr;
  }
  req->req_child = child;
  req->next_in_queue = nullptr;
  if (!q->accept_head)
    q->accept_head = req;
  else
    q->accept_tail->next_in_queue = req;
  q->accept_tail = req;
  sk->ack_backlog++;
  spin_unlock(&q->rskq_lock);
  return child;
}

struct sock *inet_csk_accept(struct sock *sk, int flags, int *err, bool kern) {
  struct request_sock_queue *q = &inet_csk(sk)->accept_queue;
  lock_sock(sk);
  int error = -EINVAL;
  struct sock *newsk = nullptr;
  struct request_sock *req = nullptr;
  if (sk->common.state != TCP_LISTEN) goto out_err;
  if (!q->accept_head) {
    long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
    error = -EAGAIN;
    if (!timeo) goto out_err;
    error = inet_csk_wait_for_connect(sk, timeo);
    if (error) goto out_err;
  }
  req = reqsk_queue_remove(q, sk);
  newsk = req->req_child;
  if (sk->protocol == IPPROTO_TCP_NUM && req->fastopen_listener) {
    // The handshake's final ACK has not come: Fast Open frees the request later.
    spin_lock_bh(&q->fastopenq.lock);
    if (req->fastopen_listener) {
      req->req_child = nullptr;
      req = nullptr;
    }
    spin_unlock_bh(&q->fastopenq.lock);
  }
  release_sock(sk);
  // The child was made in receive processing, bound to no memory group:
  // it joins the caller's and is charged what it already holds.
  if (READ_ONCE(memcg_sockets_enabled_key) && newsk) {
    lock_sock(newsk);
    memcg_socket_assign(newsk);
    int amt = newsk->prepaid_mem + sk_rmem_alloc_get(newsk);
    if (newsk->memcg && amt > 0) memcg_socket_charge(newsk->memcg, (unsigned int)DIV_ROUND_UP(amt, PAGE_SIZE));
    release_sock(newsk);
  }
  if (req) reqsk_put(req);
  return newsk;
out_err:
  release_sock(sk);
  *err = error;
  return nullptr;
}

void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr) {
  auto *sin = (struct sockaddr_in *)uaddr;
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = inet_daddr(sk);
  sin->sin_port = inet_dport(sk);
}

// ---- the per-socket timers ---------------------------------------------------------------------------------

void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(struct wheel_timer *),
                               void (*delack_handler)(struct wheel_timer *),
                               void (*keepalive_handler)(struct wheel_timer *)) {
  struct connection_sock *icsk = inet_csk(sk);
  init_timer_key(&icsk->retransmit_timer, retransmit_handler, 0, "retransmit_timer", nullptr);
  init_timer_key(&icsk->delack_timer, delack_handler, 0, "delack_timer", nullptr);
  init_timer_key(&sk->timer, keepalive_handler, 0, "keepalive_timer", nullptr);
  icsk->pending_event = 0;
  icsk->ack_state.ack_pending = 0;
}

// Arming a pending timer keeps its reference; arming an idle one takes one.
void inet_csk_reset_xmit_timer(struct sock *sk, u8 what, unsigned long when, unsigned long max_when) {
  struct connection_sock *icsk = inet_csk(sk);
  if (when > max_when) when = max_when;
  if (what == ICSK_TIME_DACK) {
    icsk->ack_state.ack_pending |= ICSK_ACK_TIMER;
    icsk->ack_state.ack_timeout = jiffies + when;
    sk_reset_timer(sk, &icsk->delack_timer, icsk->ack_state.ack_timeout);
    return;
  }
  if (what != ICSK_TIME_RETRANS && what != ICSK_TIME_PROBE0 && what != ICSK_TIME_LOSS_PROBE &&
      what != ICSK_TIME_REO_TIMEOUT) {
    WARN_ONCE(true, "inet_csk BUG: unknown timer value\n");
    return;
  }
  icsk->pending_event = what;
  icsk->timeout = jiffies + when;
  sk_reset_timer(sk, &icsk->retransmit_timer, icsk->timeout);
}

// Only forgets the event: a timer that still fires finds nothing to do.
void inet_csk_clear_xmit_timer(struct sock *sk, u8 what) {
  struct connection_sock *icsk = inet_csk(sk);
  if (what == ICSK_TIME_DACK)
    icsk->ack_state.ack_pending = 0;
  else
    icsk->pending_event = 0;
}

void inet_csk_clear_xmit_timers(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  icsk->pending_event = 0;
  icsk->ack_state.ack_pending = 0;
  sk_stop_timer(sk, &icsk->retransmit_timer);
  sk_stop_timer(sk, &icsk->delack_timer);
  sk_stop_timer(sk, &sk->timer);
}

void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len) { sk_reset_timer(sk, &sk->timer, jiffies + len); }

void inet_csk_delete_keepalive_timer(struct sock *sk) { sk_stop_timer(sk, &sk->timer); }

// ---- destruction -------------------------------------------------------------------------------------------

void xfrm_sk_free_policy(struct sock *sk);

void inet_csk_destroy_sock(struct sock *sk) {
  WARN_ON(sk->common.state != TCP_CLOSE);
  WARN_ON(!sock_flag(sk, sk_flag::dead));
  WARN_ON(!hlist_unhashed(&sk->common.hash_link));
  WARN_ON(inet_num(sk) && !inet_csk(sk)->bind_bucket_link);
  sk->common.proto->destroy(sk);
  sk_stream_kill_queues(sk);
  xfrm_sk_free_policy(sk);
  if (sk->common.proto->orphan_count) (*sk->common.proto->orphan_count)--;
  sock_put(sk);
}

void inet_csk_prepare_forced_close(struct sock *sk) {
  spin_unlock(&sk->owner_lock.slock);
  sock_put(sk);
  sock_set_flag(sk, sk_flag::dead);
  if (sk->common.proto->orphan_count) (*sk->common.proto->orphan_count)++;
  // No port: destruction looks for no bind bucket.
  inet_num(sk) = 0;
}

// ---- requests on a listener --------------------------------------------------------------------------------

namespace {

inline constexpr u8 NUM_TIMEOUT_MAX = 127;  // the 7-bit counter saturates

// Unlinks a request from the established table: true when it was linked.
bool reqsk_queue_unlink(struct request_sock *req) {
  struct sock *lsk = req->req_listener;
  auto *h = (struct inet_hashinfo *)lsk->common.proto->h;
  bool found = false;
  spin_lock_bh(&h->lock);
  if (!hlist_unhashed(&req->common.hash_link)) {
    hlist_nulls_del_init_rcu(&req->common.hash_link);
    found = true;
  }
  spin_unlock_bh(&h->lock);
  return found;
}

// A request leaves the listener's counts (exactly once).
void reqsk_queue_removed(struct request_sock_queue *q, const struct request_sock *req) {
  if (req->num_timeout == 0) WRITE_ONCE(q->young, q->young - 1);
  WRITE_ONCE(q->qlen, q->qlen - 1);
}

// Whether the request gives up and whether it gets a SYN-ACK again, from
// its timeouts so far and the listener's TCP_DEFER_ACCEPT.
void syn_ack_recalc(const struct request_sock *req, int max_retries, u8 defer_accept, bool *expire,
                    bool *resend) {
  int n = req->num_timeout;
  if (!defer_accept) {
    *expire = n >= max_retries;
    *resend = true;
    return;
  }
  *expire = n >= max_retries && (!req->req_acked || n >= defer_accept);
  *resend = !req->req_acked || n >= defer_accept - 1;
}

// The SYN-ACK retransmission timer; its run holds the timer's reference.
void reqsk_timer_handler(struct wheel_timer *t) {
  struct request_sock *req = container_of(t, struct request_sock, req_timer);
  struct sock *lsk = req->req_listener;
  struct connection_sock *icsk = inet_csk(lsk);
  struct request_sock_queue *q = &icsk->accept_queue;
  if (lsk->common.state == TCP_LISTEN) {
    int max_retries = icsk->syn_retries ? icsk->syn_retries : tcp_net(sock_net(lsk))->tcp_synack_retries;
    // A crowded table: old requests give up sooner, young ones keep about half of it.
    int qlen = READ_ONCE(q->qlen);
    if ((qlen << 1) > (int)max(8u, READ_ONCE(lsk->max_ack_backlog))) {
      int young2 = READ_ONCE(q->young) << 1;
      while (max_retries > 2 && qlen >= young2) {
        max_retries--;
        young2 <<= 1;
      }
    }
    bool expire, resend;
    syn_ack_recalc(req, max_retries, READ_ONCE(q->defer_accept), &expire, &resend);
    if (req->req_ops && req->req_ops->syn_ack_timeout) req->req_ops->syn_ack_timeout(req);
    if (!expire && (!resend || !inet_rtx_syn_ack(lsk, req) || req->req_acked)) {
      if (req->num_timeout == 0) WRITE_ONCE(q->young, q->young - 1);
      if (req->num_timeout < NUM_TIMEOUT_MAX) req->num_timeout++;
      mod_timer(&req->req_timer, jiffies + tcp_request_timeout(req->num_timeout));
      return;
    }
  }
  inet_csk_reqsk_queue_drop_and_put(lsk, req);
}

} // namespace

int inet_rtx_syn_ack(const struct sock *parent, struct request_sock *req) {
  if (!req->req_ops || !req->req_ops->rtx_syn_ack) return -EOPNOTSUPP;
  int err = req->req_ops->rtx_syn_ack(parent, req);
  if (!err) req->num_retrans++;
  return err;
}

void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout) {
  // Bottom halves stay off until the count is set: the timer cannot run on a half-made record.
  local_bh_disable();
  init_timer_key(&req->req_timer, reqsk_timer_handler, WT_PINNED, "req_timer", nullptr);
  mod_timer(&req->req_timer, jiffies + timeout);
  inet_ehash_insert((struct sock *)req, nullptr, nullptr);
  // The table, the timer and the caller.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  refcount_set(&req->common.refcnt, 3);
  struct request_sock_queue *q = &inet_csk(sk)->accept_queue;
  WRITE_ONCE(q->young, q->young + 1);
  WRITE_ONCE(q->qlen, q->qlen + 1);
  local_bh_enable();
}

bool inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req) {
  bool unlinked = reqsk_queue_unlink(req);
  if (timer_pending(&req->req_timer) && del_timer(&req->req_timer)) reqsk_put(req);
  if (unlinked) {
    reqsk_queue_removed(&inet_csk(sk)->accept_queue, req);
    reqsk_put(req);
  }
  return unlinked;
}

void inet_csk_reqsk_queue_drop_and_put(struct sock *sk, struct request_sock *req) {
  inet_csk_reqsk_queue_drop(sk, req);
  reqsk_put(req);
}

struct sock *inet_csk_complete_hashdance(struct sock *sk, struct sock *child, struct request_sock *req,
                                         bool own_req) {
  if (own_req) {
    // The child already took the request's place in the table: this only stops the timer.
    inet_csk_reqsk_queue_drop(sk, req);
    reqsk_queue_removed(&inet_csk(sk)->accept_queue, req);
    if (inet_csk_reqsk_queue_add(sk, req, child)) return child;
  }
  spin_unlock(&child->owner_lock.slock);
  sock_put(child);
  return nullptr;
}

struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, gfp_t priority) {
  struct sock *newsk = sk_clone_lock(sk, priority);
  if (!newsk) return nullptr;
  struct connection_sock *newicsk = inet_csk(newsk);
  inet_sk_store_state(newsk, TCP_SYN_RECV_STATE);
  newicsk->bind_bucket_link = nullptr;
  INIT_HLIST_NODE(&newsk->common.bind_link);
  inet_dport(newsk) = req->common.dest_port;
  inet_num(newsk) = req->common.local_port;
  inet_sk(newsk)->sport = tcp_swab16(req->common.local_port);
  // Only listeners are freed through RCU.
  sock_reset_flag(newsk, sk_flag::rcu_free);
  inet_sk(newsk)->mc_list = nullptr;
  newsk->mark = req->req_mark;
  atomic64_set(&newsk->common.cookie, atomic64_read(&req->common.cookie));
  newicsk->retransmits = 0;
  newicsk->backoff = 0;
  newicsk->probes_out = 0;
  newicsk->probes_tstamp = 0;
  newicsk->accept_queue = {};
  INIT_HLIST_NODE(&newicsk->listen_portaddr_node);
  // The child shares the listener's upper-layer protocol; its clone decides what else is copied.
  const struct tcp_ulp_ops *ulp = (const struct tcp_ulp_ops *)newicsk->ulp_ops;
  if (ulp && ulp->clone) ulp->clone(req, newsk, priority);
  return newsk;
}

// ---- routes ------------------------------------------------------------------------------------------------

namespace {

// The flow of a request's replies: from the request's addresses and
// ports, out the interface the SYN came in on.
void request_flow(const struct sock *sk, struct ipv4_flow_key *fl, const struct request_sock *req,
                  const struct ip_option_info *opt) {
  const struct inet_sock *inet = inet_sk(sk);
  *fl = {};
  fl->out_ifindex = req->ir_iif;
  fl->mark = req->req_mark;
  fl->tos = (u8)((inet->tos & 0x1e) | (sock_flag(sk, sk_flag::local_route) ? RTO_ONLINK : 0));
  fl->scope = 0;
  fl->protocol = (u8)sk->protocol;
  fl->flow_flags = (inet->transparent || inet->hdrincl) ? FLOWI_ANY_SOURCE : 0;
  fl->destination = opt && opt->srr_at ? opt->first_hop : req->common.dest_addr;
  fl->source = req->common.bound_addr;
  fl->dest_port = req->common.dest_port;
  fl->source_port = tcp_swab16(req->common.local_port);
  fl->uid = sk->uid;
}

struct route_dst *route_request_flow(const struct sock *sk, struct ipv4_flow_key *fl,
                                     const struct request_sock *req) {
  struct net_namespace *net = sock_net(sk);
  const struct ip_option_info *opt = req->req_opt;
  request_flow(sk, fl, req, opt);
  struct ipv4_route *rt = ip_route_output_flow(net, fl, sk);
  if (IS_ERR(rt)) {
    ip_stats_inc(net, IPSTATS_MIB_OUTNOROUTES);
    return nullptr;
  }
  // A strict source route may not leave through a gateway.
  if (opt && (opt->flags & IPOPT_STRICT_ROUTE) && rt->uses_gateway) {
    ip_rt_put(rt);
    ip_stats_inc(net, IPSTATS_MIB_OUTNOROUTES);
    return nullptr;
  }
  return &rt->dst;
}

// Looks a connected socket's route up again from its addresses and installs it.
struct route_dst *inet_csk_rebuild_route(struct sock *sk) {
  struct inet_sock *inet = inet_sk(sk);
  struct ipv4_flow_key fl = {};
  rcu_read_lock();
  const auto *opt = (const struct ip_option_info *)rcu_dereference(inet->ip_options);
  fl.out_ifindex = sk->common.bound_ifindex;
  fl.mark = sk->mark;
  fl.tos = (u8)((inet->tos & 0x1e) | (sock_flag(sk, sk_flag::local_route) ? RTO_ONLINK : 0));
  fl.protocol = (u8)sk->protocol;
  fl.flow_flags = (inet->transparent || inet->hdrincl) ? FLOWI_ANY_SOURCE : 0;
  fl.destination = opt && opt->srr_at ? opt->first_hop : inet_daddr(sk);
  rcu_read_unlock();
  fl.source = inet->saddr;
  fl.dest_port = inet_dport(sk);
  fl.source_port = inet->sport;
  fl.uid = sk->uid;
  struct ipv4_route *rt = ip_route_output_flow(sock_net(sk), &fl, sk);
  if (IS_ERR(rt)) return nullptr;
  inet_cork_flow_save(sk, &fl);
  sk_setup_caps(sk, &rt->dst);
  return &rt->dst;
}

} // namespace

struct route_dst *inet_csk_route_req(const struct sock *sk, struct ipv4_flow_key *fl, const struct request_sock *req) {
  return route_request_flow(sk, fl, req);
}

struct route_dst *inet_csk_route_child_sock(const struct sock *sk, struct sock *newsk,
                                            const struct request_sock *req) {
  struct ipv4_flow_key fl;
  struct route_dst *dst = route_request_flow(sk, &fl, req);
  // The child keeps the flow for later rebuilds of its route.
  if (dst) inet_cork_flow_save(newsk, &fl);
  return dst;
}

struct route_dst *inet_csk_update_pmtu(struct sock *sk, u32 mtu) {
  struct route_dst *dst = __sk_dst_check(sk, 0);
  if (!dst) {
    dst = inet_csk_rebuild_route(sk);
    if (!dst) return nullptr;
  }
  if (dst->ops && dst->ops->update_pmtu) dst->ops->update_pmtu(dst, sk, nullptr, mtu, true);
  dst = __sk_dst_check(sk, 0);
  if (!dst) dst = inet_csk_rebuild_route(sk);
  return dst;
}
