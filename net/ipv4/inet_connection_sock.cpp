// Connection sockets: local ports for bind and listen with the address-
// sharing rules of SO_REUSEADDR and SO_REUSEPORT, starting and stopping a
// listener, and accept with its wait.
#include "net/tcp.h"
#include "af_inet_internal.h"
#include "net/dst.h"
#include "net/stream.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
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

bool inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax,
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

bool sk_reuseport_match(const struct inet_bind_bucket *tb, struct sock *sk) {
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

void copy_reuseport_summary(struct inet_bind_bucket *tb, struct sock *sk) {
  tb->fastuid = sock_i_uid(sk);
  tb->fast_rcv_saddr = inet_rcv_saddr(sk);
  tb->fast_ipv6_only = sk->common.ipv6_only;
  tb->fast_sk_family = sk->common.family;
  for (int i = 0; i < 16; i++) tb->fast_v6_rcv_saddr[i] = sk->common.v6_bound_addr[i];
}

int sk_l3mdev(struct sock *sk) {
  // Smallest form: no layer-3 master devices exist before the VRF devices bring them.
  return 0;
}

struct inet_bind_bucket *find_bucket(struct inet_bind_hashbucket *head, struct net_namespace *net, int l3mdev,
                                     u16 port) {
  struct inet_bind_bucket *tb;
  hlist_for_each_entry(tb, &head->chain, bb_node) {
    if (tb->bb_net == net && tb->bb_l3mdev == l3mdev && tb->bb_port == port) return tb;
  }
  return nullptr;
}

// Picks a free or shareable port; on success returns with the table
// locked, the port in *port_ret and its bucket (null: none yet) in *tb_ret.
bool inet_csk_find_open_port(struct sock *sk, struct inet_bind_bucket **tb_ret, int *port_ret, int l3mdev) {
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
    spin_lock_bh(&h->lock);
    struct inet_bind_bucket *tb = find_bucket(head, net, l3mdev, (u16)port);
    if (!tb || !inet_csk_bind_conflict(sk, tb, relax, false)) {
      *tb_ret = tb;
      *port_ret = port;
      return true;
    }
    spin_unlock_bh(&h->lock);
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

void inet_csk_update_fastreuse(struct inet_bind_bucket *tb, struct sock *sk) {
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
  int l3mdev = tcp_net(net)->tcp_l3mdev_accept ? 0 : sk_l3mdev(sk);
  struct inet_bind_bucket *tb = nullptr;
  int port = snum;
  struct inet_bind_hashbucket *head;
  if (!port) {
    if (!inet_csk_find_open_port(sk, &tb, &port, l3mdev)) return 1;
    head = &h->bhash[inet_bhashfn(net, (u16)port, h->bhash_size)];
    if (tb) goto success;
  } else {
    head = &h->bhash[inet_bhashfn(net, (u16)port, h->bhash_size)];
    spin_lock_bh(&h->lock);
    tb = find_bucket(head, net, l3mdev, (u16)port);
  }
  if (!tb) {
    tb = inet_bind_bucket_create(h->bind_bucket_cache, net, head, (u16)port, l3mdev);
    if (!tb) {
      spin_unlock_bh(&h->lock);
      return 1;
    }
  } else if (!hlist_empty(&tb->bb_owners)) {
    if (sk->common.reuse == 2 || (tb->fastreuse > 0 && reuse) || sk_reuseport_match(tb, sk)) goto success;
    if (inet_csk_bind_conflict(sk, tb, true, true)) {
      spin_unlock_bh(&h->lock);
      return 1;
    }
  }
success:
  inet_csk_update_fastreuse(tb, sk);
  if (!inet_csk(sk)->bind_bucket_link) inet_bind_hash(sk, tb, (u16)port);
  WARN_ON(inet_csk(sk)->bind_bucket_link != tb);
  spin_unlock_bh(&h->lock);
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
  req->tcp_listener_counted = 0;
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

int inet_csk_listen_start(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  struct inet_sock *inet = inet_sk(sk);
  reqsk_queue_init(&icsk->accept_queue);
  sk->ack_backlog = 0;
  icsk->ack_state = {};
  // LISTEN before the port check; visible in the tables only after it.
  inet_sk_state_store(sk, TCP_LISTEN);
  int err = -EADDRINUSE;
  if (!sk->common.proto->get_port(sk, inet_num(sk))) {
    inet->sport = tcp_swab16(inet_num(sk));
    dst_release(sk->dst_cache);
    sk->dst_cache = nullptr;
    err = sk->common.proto->hash(sk);
    if (!err) return 0;
  }
  inet_sk_state_store(sk, TCP_CLOSE);
  return err;
}

namespace {

void inet_child_forget(struct sock *sk, struct request_sock *req, struct sock *child) {
  child->common.proto->disconnect(child, O_NONBLOCK);
  sock_set_flag(child, sk_flag::dead);
  child->socket = nullptr;
  child->wait_record = nullptr;
  if (child->common.proto->orphan_count) (*child->common.proto->orphan_count)++;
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
  release_sock(sk);
  reqsk_put(req);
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

void inet_csk_clear_xmit_timers(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  icsk->pending_event = 0;
  icsk->ack_state.ack_pending = 0;
  sk_stop_timer(sk, &icsk->retransmit_timer);
  sk_stop_timer(sk, &icsk->delack_timer);
  sk_stop_timer(sk, &sk->timer);
}

void inet_csk_destroy_sock(struct sock *sk) {
  WARN_ON(sk->common.state != TCP_CLOSE);
  WARN_ON(!sock_flag(sk, sk_flag::dead));
  sk->common.proto->destroy(sk);
  sk_stream_kill_queues(sk);
  if (sk->common.proto->orphan_count) (*sk->common.proto->orphan_count)--;
  sock_put(sk);
}
