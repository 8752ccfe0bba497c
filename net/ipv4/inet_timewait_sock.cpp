// TIME-WAIT sockets: the small record that holds a closed connection's
// 4-tuple and port, its place in the established chain and bind bucket, its
// lifetime timer, and the reference put that frees any kind of socket.
#include "net/tcp.h"
#include "net/ipv6_sock.h"
#include "af_inet_internal.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"

namespace {

void count_ext(struct net_namespace *net, unsigned int field) { inet_net_defaults(net)->mib.ext[field]++; }

void inet_twsk_free(struct tcp_timewait_sock *tw) {
  struct proto *prot = tw->common.proto;
  if (prot->twsk_prot->destructor) prot->twsk_prot->destructor((struct sock *)tw);
  kmem_cache_free(prot->twsk_prot->slab, tw);
}

// Unlinks from the established chain; true when it was linked.
bool inet_twsk_unhash(struct tcp_timewait_sock *tw) {
  if (hlist_unhashed(&tw->common.hash_link)) return false;
  hlist_nulls_del_init_rcu(&tw->common.hash_link);
  return true;
}

void inet_twsk_kill(struct tcp_timewait_sock *tw) {
  struct inet_hashinfo *h = (struct inet_hashinfo *)tw->common.proto->h;
  spin_lock(&h->lock);
  if (inet_twsk_unhash(tw)) refcount_dec(&tw->common.refcnt);
  spin_unlock(&h->lock);
  // The bind chain has its own lock.
  struct inet_bind_hashbucket *bhead =
      &h->bhash[inet_bhashfn(tw->common.net, tw->common.local_port, h->bhash_size)];
  spin_lock(&bhead->lock);
  inet_twsk_bind_unhash(tw, h);
  spin_unlock(&bhead->lock);
  atomic_dec(&tw->tw_dr->tw_count);
  inet_twsk_put(tw);
}

void tw_timer_expired(struct wheel_timer *timer) {
  struct tcp_timewait_sock *tw = container_of(timer, struct tcp_timewait_sock, tw_timer);
  count_ext(tw->common.net, tw->tw_kill ? TCPEXT_TWKILLED : TCPEXT_TW);
  inet_twsk_kill(tw);
}

} // namespace

void inet_twsk_put(struct tcp_timewait_sock *tw) {
  if (refcount_dec_and_test(&tw->common.refcnt)) inet_twsk_free(tw);
}

void inet_twsk_bind_unhash(struct tcp_timewait_sock *tw, struct inet_hashinfo *hashinfo) {
  struct bind_bucket *tb = tw->tw_tb;
  if (!tb) return;
  __hlist_del(&tw->common.bind_link);
  INIT_HLIST_NODE(&tw->common.bind_link);
  tw->tw_tb = nullptr;
  inet_bind_bucket_destroy(hashinfo->bind_bucket_cache, tb);
  // The bind chain's reference; the caller holds another.
  refcount_dec(&tw->common.refcnt);
}

struct tcp_timewait_sock *inet_twsk_alloc(const struct sock *sk, struct inet_timewait_death_row *dr, int state) {
  if (atomic_read(&dr->tw_count) >= dr->max_tw_buckets) return nullptr;
  struct proto *prot = sk->common.proto;
  auto *tw = (struct tcp_timewait_sock *)kmem_cache_alloc(prot->twsk_prot->slab, GFP_ATOMIC);
  if (!tw) return nullptr;
  __builtin_memset(tw, 0, sizeof(*tw));
  const struct inet_sock *inet = inet_sk(sk);
  tw->tw_dr = dr;
  tw->common.dest_addr = sk->common.dest_addr;
  tw->common.bound_addr = sk->common.bound_addr;
  tw->common.bound_ifindex = sk->common.bound_ifindex;
  tw->tw_tos = inet->tos;
  tw->common.local_port = sk->common.local_port;
  tw->tw_sport = inet->sport;
  tw->common.dest_port = sk->common.dest_port;
  tw->common.family = sk->common.family;
  tw->common.hash = sk->common.hash;
  tw->common.reuse = sk->common.reuse;
  tw->common.reuseport = sk->common.reuseport;
  tw->tw_transparent = inet->transparent;
  tw->common.proto = prot;
  atomic64_set(&tw->common.cookie, atomic64_read(&sk->common.cookie));
  tw->common.net = sk->common.net;
  tw->common.state = TCP_TIME_WAIT;
  tw->tw_substate = (u8)state;
  tw->common.ipv6_only = sk->common.ipv6_only;
  // An IPv6 connection's entry keeps its IPv6 tuple for the IPv6 lookups.
  __builtin_memcpy(tw->common.v6_dest_addr, sk->common.v6_dest_addr, 16);
  __builtin_memcpy(tw->common.v6_bound_addr, sk->common.v6_bound_addr, 16);
  if (sk->common.family == AF_INET6 && inet->pinet6) {
    const auto *np = (const struct ipv6_sock_info *)inet->pinet6;
    tw->tw_flowlabel = tcp_swab32(np->tx_flowlabel) & 0xFFFFF;
    tw->tw_tos = np->tx_tclass;
  }
  // IPv6 replies of the TIME-WAIT socket keep the connection's flow hash.
  if (sk->common.family == AF_INET6) tw->tw_txhash = sk->tx_hash;
  INIT_HLIST_NODE(&tw->common.hash_link);
  INIT_HLIST_NODE(&tw->common.bind_link);
  init_timer_key(&tw->tw_timer, tw_timer_expired, 0, "tw_timer", nullptr);
  // Published by the hash dance: no reference until then.
  refcount_set(&tw->common.refcnt, 0);
  return tw;
}

void __inet_twsk_schedule(struct tcp_timewait_sock *tw, int timeo, bool rearm) {
  tw->tw_kill = timeo <= 400;
  if (!rearm) {
    WARN_ON(timer_pending(&tw->tw_timer));
    mod_timer(&tw->tw_timer, jiffies + (unsigned long)timeo);
    atomic_inc(&tw->tw_dr->tw_count);
  } else {
    mod_timer_pending(&tw->tw_timer, jiffies + (unsigned long)timeo);
  }
}

void inet_twsk_hashdance(struct tcp_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *hashinfo) {
  local_bh_disable();
  // The port's bind chain first, then the established table.
  struct inet_bind_hashbucket *bhead =
      &hashinfo->bhash[inet_bhashfn(sock_net(sk), inet_num(sk), hashinfo->bhash_size)];
  spin_lock(&bhead->lock);
  struct bind_bucket *tb = inet_csk(sk)->bind_bucket_link;
  WARN_ON(!tb);
  if (tb) {
    tw->tw_tb = tb;
    hlist_add_head(&tw->common.bind_link, &tb->bb_owners);
  }
  spin_lock(&hashinfo->lock);
  struct inet_ehash_bucket *b = &hashinfo->ehash[sk->common.hash & hashinfo->ehash_mask];
  hlist_nulls_add_head_rcu(&tw->common.hash_link, &b->chain);
  bool was_linked = !hlist_unhashed(&sk->common.hash_link);
  if (was_linked) hlist_nulls_del_init_rcu(&sk->common.hash_link);
  spin_unlock(&hashinfo->lock);
  spin_unlock(&bhead->lock);
  if (was_linked) sock_prot_inuse_add(sock_net(sk), sk->common.proto, -1);
  // Bind chain, established chain and timer.
  refcount_set(&tw->common.refcnt, 3);
  local_bh_enable();
}

void inet_twsk_deschedule_put(struct tcp_timewait_sock *tw) {
  if (del_timer(&tw->tw_timer)) {
    local_bh_disable();
    inet_twsk_kill(tw);
    local_bh_enable();
  }
  inet_twsk_put(tw);
}

void inet_twsk_purge(struct inet_hashinfo *hashinfo, int family) {
  for (unsigned int slot = 0; slot <= hashinfo->ehash_mask; slot++) {
  restart:
    spin_lock_bh(&hashinfo->lock);
    struct hlist_node *n;
    hlist_nulls_for_each(n, &hashinfo->ehash[slot].chain) {
      auto *c = container_of(n, struct sock_common, hash_link);
      if (c->state != TCP_TIME_WAIT || c->family != family) continue;
      if (refcount_read(&c->net->count)) continue;
      auto *tw = (struct tcp_timewait_sock *)c;
      if (!refcount_inc_not_zero(&tw->common.refcnt)) continue;
      spin_unlock_bh(&hashinfo->lock);
      inet_twsk_deschedule_put(tw);
      goto restart;
    }
    spin_unlock_bh(&hashinfo->lock);
    _cond_resched();
  }
}

// A reference to a socket of any kind: TIME-WAIT, request or full.
void sock_gen_put(struct sock *sk) {
  if (!refcount_dec_and_test(&sk->common.refcnt)) return;
  if (sk->common.state == TCP_TIME_WAIT) {
    inet_twsk_free((struct tcp_timewait_sock *)sk);
  } else if (sk->common.state == TCP_NEW_SYN_RECV) {
    // The last reference of a request: as reqsk_put would free it.
    auto *req = (struct request_sock *)sk;
    refcount_set(&req->common.refcnt, 1);
    reqsk_put(req);
  } else {
    sk_free(sk);
  }
}
