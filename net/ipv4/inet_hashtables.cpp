// The lookup tables of connection-oriented IPv4 sockets: the established
// table keyed by the 4-tuple, the two-level listen table, the bind table of
// local ports with their buckets, and the connect-time port choice.
#include "net/tcp.h"
#include "af_inet_internal.h"
#include "devinet_internal.h"
#include "net/l3mdev.h"
#include "net/netdevice.h"
#include "net/sock_reuseport.h"
#include "net/bpf_sock_ctx.h"
#include "nolvo/errno.h"
#include "nolvo/jhash.h"
#include "nolvo/kernel.h"
#include "nolvo/list_nulls.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"

u32 *table_perturb;

namespace {

u32 inet_ehash_secret;
bool inet_ehash_secret_set;
bool table_perturb_filled;

u16 host16(__be16 v) { return (u16)((v >> 8) | (v << 8)); }

// The interface rule of every lookup: a bound socket matches its interface
// or the packet's master; an unbound one when no master was crossed or
// "tcp_l3mdev_accept" is on.
bool inet_sk_bound_dev_eq(struct net_namespace *net, int bound, int dif, int sdif) {
  if (!bound) return !sdif || tcp_net(net)->tcp_l3mdev_accept;
  return bound == dif || bound == sdif;
}

struct hlist_head *first_listen_head(struct inet_hashinfo *h, struct net_namespace *net, u16 port) {
  return &h->listening_hash[(port + net->hash_mix) % 32].head;
}

} // namespace

u32 inet_ehashfn(const struct net_namespace *net, __be32 laddr, u16 lport, __be32 faddr, __be16 fport) {
  if (!inet_ehash_secret_set) {
    get_random_bytes(&inet_ehash_secret, sizeof(inet_ehash_secret));
    inet_ehash_secret_set = true;
  }
  return jhash_3words(laddr, faddr, (u32)lport << 16 | host16(fport), inet_ehash_secret + net->hash_mix);
}

u32 inet_bhashfn(const struct net_namespace *net, u16 port, u32 size) { return (port + net->hash_mix) & (size - 1); }

u32 inet_lhash_word(u32 word, u32 mix) { return jhash_1word(word, mix); }

u32 inet_lhash2fn(const struct net_namespace *net, __be32 addr, u16 port, u32 mask) {
  return (jhash_1word(addr, net->hash_mix) ^ port) & mask;
}

void inet_hashinfo_init(struct inet_hashinfo *h) {
  spin_lock_init(&h->lock);
  for (u32 i = 0; i < 32; i++) {
    h->listening_hash[i].count = 0;
    INIT_HLIST_HEAD(&h->listening_hash[i].head);
    h->listening_hash[i].marker = (1u << 29) + i;
  }
  h->lhash2 = nullptr;
  h->lhash2_mask = 0;
}

int inet_hashinfo2_init_mod(struct inet_hashinfo *h) {
  auto *buckets = (struct inet_listen_hashbucket *)kmalloc(32 * sizeof(struct inet_listen_hashbucket), GFP_KERNEL);
  if (!buckets) return -ENOMEM;
  for (u32 i = 0; i < 32; i++) {
    buckets[i].count = 0;
    INIT_HLIST_HEAD(&buckets[i].head);
  }
  h->lhash2 = buckets;
  h->lhash2_mask = 31;
  return 0;
}

int inet_ehash_locks_alloc(struct inet_hashinfo *h) {
  h->ehash_locks_mask = 0;
  return 0;
}

// ---- bind buckets ------------------------------------------------------------------------------------------

struct bind_bucket *inet_bind_bucket_create(struct kmem_cache *cache, struct net_namespace *net,
                                                 struct inet_bind_hashbucket *head, u16 snum, int l3mdev) {
  auto *tb = (struct bind_bucket *)kmem_cache_alloc(cache, GFP_ATOMIC);
  if (!tb) return nullptr;
  *tb = {};
  tb->bb_net = net;
  tb->bb_l3mdev = l3mdev;
  tb->bb_port = snum;
  tb->fastreuse = 0;
  tb->fastreuseport = 0;
  INIT_HLIST_HEAD(&tb->bb_owners);
  hlist_add_head(&tb->bb_node, &head->chain);
  return tb;
}

void inet_bind_bucket_destroy(struct kmem_cache *cache, struct bind_bucket *tb) {
  if (!hlist_empty(&tb->bb_owners)) return;
  __hlist_del(&tb->bb_node);
  kmem_cache_free(cache, tb);
}

void inet_bind_hash(struct sock *sk, struct bind_bucket *tb, u16 snum) {
  inet_num(sk) = snum;
  hlist_add_head(&sk->common.bind_link, &tb->bb_owners);
  inet_csk(sk)->bind_bucket_link = tb;
}

// Each bind chain has its own lock, taken with bottom halves off.
void inet_put_port(struct sock *sk) {
  struct inet_hashinfo *h = (struct inet_hashinfo *)sk->common.proto->h;
  struct inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(sock_net(sk), inet_num(sk), h->bhash_size)];
  spin_lock_bh(&head->lock);
  struct bind_bucket *tb = inet_csk(sk)->bind_bucket_link;
  if (tb) {
    __hlist_del(&sk->common.bind_link);
    INIT_HLIST_NODE(&sk->common.bind_link);
    inet_csk(sk)->bind_bucket_link = nullptr;
    inet_num(sk) = 0;
    inet_bind_bucket_destroy(h->bind_bucket_cache, tb);
  }
  spin_unlock_bh(&head->lock);
}

int __inet_inherit_port(const struct sock *sk, struct sock *child) {
  struct inet_hashinfo *h = (struct inet_hashinfo *)sk->common.proto->h;
  u16 port = inet_num(child);
  struct net_namespace *net = sock_net(sk);
  struct inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(net, port, h->bhash_size)];
  spin_lock(&head->lock);
  struct bind_bucket *tb = inet_csk(sk)->bind_bucket_link;
  if (!tb) {
    spin_unlock(&head->lock);
    return -ENOENT;
  }
  if (tb->bb_port != port) {
    // Redirected from another port: find or make that port's bucket.
    int l3mdev = inet_sk_bound_l3mdev(sk);
    struct bind_bucket *it;
    tb = nullptr;
    hlist_for_each_entry(it, &head->chain, bb_node) {
      if (it->bb_net == net && it->bb_l3mdev == l3mdev && it->bb_port == port) {
        tb = it;
        break;
      }
    }
    if (!tb) tb = inet_bind_bucket_create(h->bind_bucket_cache, net, head, port, l3mdev);
    if (!tb) {
      spin_unlock(&head->lock);
      return -ENOMEM;
    }
    inet_csk_update_fastreuse(tb, child);
  }
  inet_bind_hash(child, tb, port);
  spin_unlock(&head->lock);
  return 0;
}

// ---- established table -------------------------------------------------------------------------------------

namespace {

bool established_match(struct sock *sk, struct net_namespace *net, u32 hash, __be32 saddr, __be16 sport,
                       __be32 daddr, u16 hnum, int dif, int sdif) {
  return sk->common.hash == hash && sock_net(sk) == net && inet_dport(sk) == sport && inet_num(sk) == hnum &&
         inet_daddr(sk) == saddr && inet_rcv_saddr(sk) == daddr &&
         inet_sk_bound_dev_eq(net, sk->common.bound_ifindex, dif, sdif);
}

} // namespace

struct sock *__inet_lookup_established(struct net_namespace *net, struct inet_hashinfo *h, __be32 saddr,
                                       __be16 sport, __be32 daddr, u16 hnum, int dif, int sdif) {
  if (!h->ehash) return nullptr;
  u32 hash = inet_ehashfn(net, daddr, hnum, saddr, sport);
  unsigned int slot = hash & h->ehash_mask;
  struct inet_ehash_bucket *b = &h->ehash[slot];
  struct hlist_node *n;
  // No lock: sockets are freed into type-stable caches, so a socket met
  // here is checked again once a reference holds it.
  rcu_read_lock();
begin:
  hlist_nulls_for_each(n, &b->chain) {
    auto *sk = (struct sock *)container_of(n, struct sock_common, hash_link);
    if (!established_match(sk, net, hash, saddr, sport, daddr, hnum, dif, sdif)) continue;
    // A count already at 0: the socket is being freed.
    if (!refcount_inc_not_zero(&sk->common.refcnt)) goto none;
    if (!established_match(sk, net, hash, saddr, sport, daddr, hnum, dif, sdif)) {
      sock_gen_put(sk);  // reused for another connection meanwhile
      goto begin;
    }
    rcu_read_unlock();
    return sk;
  }
  // Ended on another bucket's marker (or on a node reset under the walk):
  // an entry moved while it was walked.
  if (n != hlist_nulls_marker(slot)) goto begin;
none:
  rcu_read_unlock();
  return nullptr;
}

namespace {

bool v6_mapped_addr(const u8 *a) {
  for (int i = 0; i < 10; i++)
    if (a[i]) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

// An IPv6 socket talking to an IPv6 peer is hashed by its IPv6 addresses;
// every other one (IPv4, or IPv6 with an IPv4-mapped peer) by the IPv4 ones.
bool sk_hashed_v6(const struct sock *sk) {
  return sk->common.family == AF_INET6 && !v6_mapped_addr(sk->common.v6_dest_addr);
}

u32 sk_ehashfn(struct sock *sk) {
  struct net_namespace *net = sock_net(sk);
  if (sk_hashed_v6(sk))
    return inet6_ehashfn(net, (const struct in6_addr *)sk->common.v6_bound_addr, inet_num(sk),
                         (const struct in6_addr *)sk->common.v6_dest_addr, inet_dport(sk));
  return inet_ehashfn(net, inet_rcv_saddr(sk), inet_num(sk), inet_daddr(sk), inet_dport(sk));
}

// Whether table entry a holds the 4-tuple of the new socket b (so that b cannot go in).
bool same_tuple(struct sock *a, struct sock *b) {
  if (a->common.hash != b->common.hash || sock_net(a) != sock_net(b) || inet_num(a) != inet_num(b) ||
      inet_dport(a) != inet_dport(b) || sk_hashed_v6(a) != sk_hashed_v6(b))
    return false;
  // The lookup's interface rule, with b's bound interface as the packet's.
  if (!inet_sk_bound_dev_eq(sock_net(a), a->common.bound_ifindex, b->common.bound_ifindex, 0)) return false;
  if (sk_hashed_v6(a))
    return !__builtin_memcmp(a->common.v6_dest_addr, b->common.v6_dest_addr, 16) &&
           !__builtin_memcmp(a->common.v6_bound_addr, b->common.v6_bound_addr, 16);
  return inet_daddr(a) == inet_daddr(b) && inet_rcv_saddr(a) == inet_rcv_saddr(b);
}

} // namespace

bool inet_ehash_insert(struct sock *sk, struct sock *osk, bool *found_dup) {
  struct inet_hashinfo *h = (struct inet_hashinfo *)sk->common.proto->h;
  WARN_ON_ONCE(!hlist_unhashed(&sk->common.hash_link));
  sk->common.hash = sk_ehashfn(sk);
  struct inet_ehash_bucket *b = &h->ehash[sk->common.hash & h->ehash_mask];
  bool ret = true;
  bool put_old = false;
  spin_lock_bh(&h->lock);
  if (osk) {
    WARN_ON_ONCE(sk->common.hash != osk->common.hash);
    if (hlist_unhashed(&osk->common.hash_link)) {
      ret = false;
    } else {
      hlist_nulls_del_init_rcu(&osk->common.hash_link);
      // A request or TIME-WAIT record held a reference for its place in the table.
      put_old = !sk_fullsock(osk);
    }
  } else if (found_dup) {
    struct hlist_node *n;
    hlist_nulls_for_each(n, &b->chain) {
      if (same_tuple((struct sock *)container_of(n, struct sock_common, hash_link), sk)) {
        *found_dup = true;
        ret = false;
        break;
      }
    }
  }
  if (ret) hlist_nulls_add_head_rcu(&sk->common.hash_link, &b->chain);
  spin_unlock_bh(&h->lock);
  if (put_old) sock_gen_put(osk);
  return ret;
}

bool inet_ehash_nolisten(struct sock *sk, struct sock *osk, bool *found_dup) {
  bool ok = inet_ehash_insert(sk, osk, found_dup);
  if (ok) {
    sock_prot_inuse_add(sock_net(sk), sk->common.proto, 1);
  } else {
    if (sk->common.proto->orphan_count) (*sk->common.proto->orphan_count)++;
    sk->common.state = TCP_CLOSE;
    sock_set_flag(sk, sk_flag::dead);
    inet_csk_destroy_sock(sk);
  }
  return ok;
}

// ---- listen table ------------------------------------------------------------------------------------------

namespace {

int compute_listener_score(struct sock *sk, struct net_namespace *net, u16 hnum, __be32 daddr, int dif, int sdif) {
  if (sock_net(sk) != net || inet_num(sk) != hnum || sk->common.ipv6_only) return -1;
  if (inet_rcv_saddr(sk) != daddr) return -1;
  if (!inet_sk_bound_dev_eq(net, sk->common.bound_ifindex, dif, sdif)) return -1;
  int score = sk->common.bound_ifindex ? 2 : 1;
  if (sk->common.family == AF_INET) score++;
  if (sk->common.incoming_cpu == 0) score++;
  return score;
}

// The best listener of one second-level bucket; one in a port-reuse group
// hands the packet to the member its 4-tuple hash picks.
struct sock *inet_lhash2_lookup(struct net_namespace *net, struct inet_listen_hashbucket *ilb2,
                                struct skbuff *skb, int doff, __be32 saddr, __be16 sport, __be32 daddr, u16 hnum,
                                int dif, int sdif) {
  struct sock *result = nullptr;
  int hiscore = 0;
  struct connection_sock *icsk;
  hlist_for_each_entry(icsk, &ilb2->head, listen_portaddr_node) {
    auto *sk = (struct sock *)icsk;
    int score = compute_listener_score(sk, net, hnum, daddr, dif, sdif);
    if (score <= hiscore) continue;
    if (sk->common.reuseport) {
      u32 phash = inet_ehashfn(net, daddr, hnum, saddr, sport);
      struct sock *member = reuseport_select_sock(sk, phash, skb, doff);
      if (member) return member;  // an error (a refusing group program) ends the lookup
    }
    result = sk;
    hiscore = score;
  }
  return result;
}

// A listener with SO_REUSEPORT joins the group of a like listener on its
// port: same family, IPv6-only flag, interface, bind bucket, owner and
// exactly the same local address; else it starts a group of its own.
int inet_reuseport_add_sock(struct sock *sk, struct hlist_head *first) {
  struct bind_bucket *tb = inet_csk(sk)->bind_bucket_link;
  u32 uid = sock_i_uid(sk);
  struct sock_common *c;
  hlist_for_each_entry(c, first, hash_link) {
    auto *sk2 = (struct sock *)c;
    if (sk2 == sk || sk2->common.family != sk->common.family || sk2->common.ipv6_only != sk->common.ipv6_only ||
        sk2->common.bound_ifindex != sk->common.bound_ifindex || inet_csk(sk2)->bind_bucket_link != tb ||
        !sk2->common.reuseport || sock_i_uid(sk2) != uid || !inet_rcv_saddr_equal(sk, sk2, false))
      continue;
    return reuseport_add_sock(sk, sk2, inet_rcv_saddr_any(sk));
  }
  return reuseport_alloc(sk, inet_rcv_saddr_any(sk));
}

void hlist_add_tail(struct hlist_node *n, struct hlist_head *h) {
  struct hlist_node **link = &h->first;
  while (*link) link = &(*link)->next;
  n->next = nullptr;
  n->pprev = link;
  WRITE_ONCE(*link, n);
}

} // namespace

struct sock *__inet_lookup_listener(struct net_namespace *net, struct inet_hashinfo *h, struct skbuff *skb,
                                    int doff, __be32 saddr, __be16 sport, __be32 daddr, u16 hnum, int dif,
                                    int sdif) {
  if (!h->lhash2) return nullptr;
  if (atomic_read(&bpf_sk_lookup_enabled) && h == &tcp_hashinfo) {
    struct sk_lookup_record rec = {AF_INET, IPPROTO_TCP_NUM, sport, hnum, saddr, daddr, nullptr, nullptr, nullptr,
                                   false};
    struct sock *chosen = bpf_sk_lookup_choose(net, &rec, inet_ehashfn(net, daddr, hnum, saddr, sport), skb, doff);
    if (chosen) return IS_ERR(chosen) ? nullptr : chosen;
  }
  spin_lock_bh(&h->lock);
  u32 hash2 = inet_lhash2fn(net, daddr, hnum, h->lhash2_mask);
  struct sock *result = inet_lhash2_lookup(net, &h->lhash2[hash2], skb, doff, saddr, sport, daddr, hnum, dif, sdif);
  if (!result) {
    hash2 = inet_lhash2fn(net, 0, hnum, h->lhash2_mask);
    result = inet_lhash2_lookup(net, &h->lhash2[hash2], skb, doff, saddr, sport, 0, hnum, dif, sdif);
  }
  spin_unlock_bh(&h->lock);
  return IS_ERR(result) ? nullptr : result;
}

u32 inet_lhash2_bucket_of(const struct sock *sk) {
  auto *s = (struct sock *)sk;
  struct inet_hashinfo *h = (struct inet_hashinfo *)sk->common.proto->h;
  if (sk->common.family == AF_INET6)
    return inet6_listen_bucket_hash(sock_net(s)->hash_mix, (const struct in6_addr *)sk->common.v6_bound_addr,
                                    inet_num(s)) &
           h->lhash2_mask;
  return inet_lhash2fn(sock_net(s), inet_rcv_saddr(s), inet_num(s), h->lhash2_mask);
}

// A socket not listening goes into the established table, replacing osk
// (a request or TIME-WAIT socket) when one is given; a listener into both
// listen tables, in its port-reuse group if it has one.
int __inet_hash(struct sock *sk, struct sock *osk) {
  if (sk->common.state != TCP_LISTEN) {
    inet_ehash_nolisten(sk, osk, nullptr);
    return 0;
  }
  struct inet_hashinfo *h = (struct inet_hashinfo *)sk->common.proto->h;
  struct net_namespace *net = sock_net(sk);
  WARN_ON(!hlist_unhashed(&sk->common.hash_link));
  spin_lock_bh(&h->lock);
  struct inet_listen_hashbucket *ilb2 = &h->lhash2[inet_lhash2_bucket_of(sk)];
  struct hlist_head *first = first_listen_head(h, net, inet_num(sk));
  if (sk->common.reuseport) {
    int err = inet_reuseport_add_sock(sk, first);
    if (err) {
      spin_unlock_bh(&h->lock);
      return err;
    }
  }
  // IPv6 listeners of a group go behind the IPv4 ones.
  if (sk->common.reuseport && sk->common.family == AF_INET6) {
    hlist_add_tail(&sk->common.hash_link, first);
    hlist_add_tail(&inet_csk(sk)->listen_portaddr_node, &ilb2->head);
  } else {
    hlist_add_head(&sk->common.hash_link, first);
    hlist_add_head(&inet_csk(sk)->listen_portaddr_node, &ilb2->head);
  }
  h->listening_hash[(inet_num(sk) + net->hash_mix) % 32].count++;
  ilb2->count++;
  sock_set_flag(sk, sk_flag::rcu_free);
  spin_unlock_bh(&h->lock);
  sock_prot_inuse_add(net, sk->common.proto, 1);
  return 0;
}

int inet_hash(struct sock *sk) {
  if (sk->common.state == TCP_CLOSE) return 0;
  return __inet_hash(sk, nullptr);
}

void inet_unhash(struct sock *sk) {
  if (hlist_unhashed(&sk->common.hash_link)) return;
  struct inet_hashinfo *h = (struct inet_hashinfo *)sk->common.proto->h;
  struct net_namespace *net = sock_net(sk);
  spin_lock_bh(&h->lock);
  if (sk->common.state == TCP_LISTEN) {
    struct connection_sock *icsk = inet_csk(sk);
    if (sk->reuseport_group) reuseport_detach_sock(sk);
    struct inet_listen_hashbucket *ilb2 = &h->lhash2[inet_lhash2_bucket_of(sk)];
    if (WARN_ON_ONCE(hlist_unhashed(&icsk->listen_portaddr_node))) {
    } else {
      hlist_del_init(&icsk->listen_portaddr_node);
      ilb2->count--;
    }
    h->listening_hash[(inet_num(sk) + net->hash_mix) % 32].count--;
    hlist_del_init(&sk->common.hash_link);
  } else {
    hlist_nulls_del_init_rcu(&sk->common.hash_link);
  }
  spin_unlock_bh(&h->lock);
  sock_prot_inuse_add(net, sk->common.proto, -1);
}

// ---- connect-time port choice ------------------------------------------------------------------------------

namespace {

inline constexpr u32 INET_TABLE_PERTURB_SIZE = 1u << 16;

} // namespace

int inet_check_established(struct inet_timewait_death_row *dr, struct sock *sk, u16 lport,
                           struct tcp_timewait_sock **twp) {
  struct inet_hashinfo *h = dr->hashinfo;
  struct net_namespace *net = sock_net(sk);
  // The bound device's L3 master counts as the secondary interface.
  rcu_read_lock();
  int sdif = l3mdev_master_ifindex_by_index(net, sk->common.bound_ifindex);
  rcu_read_unlock();
  u32 hash = inet_ehashfn(net, inet_rcv_saddr(sk), lport, inet_daddr(sk), inet_dport(sk));
  struct inet_ehash_bucket *b = &h->ehash[hash & h->ehash_mask];
  struct tcp_timewait_sock *tw = nullptr;
  spin_lock(&h->lock);
  struct hlist_node *n;
  hlist_nulls_for_each(n, &b->chain) {
    auto *sk2 = (struct sock *)container_of(n, struct sock_common, hash_link);
    if (!established_match(sk2, net, hash, inet_daddr(sk), inet_dport(sk), inet_rcv_saddr(sk), lport,
                           sk->common.bound_ifindex, sdif))
      continue;
    // Only a TIME-WAIT socket its protocol lets go (it then holds a reference for us).
    const struct timewait_sock_kind *twk = sk->common.proto->twsk_prot;
    if (sk2->common.state == TCP_TIME_WAIT && twk && twk->unique && twk->unique(sk, sk2, (void *)twp)) {
      tw = (struct tcp_timewait_sock *)sk2;
      break;
    }
    spin_unlock(&h->lock);
    return -EADDRNOTAVAIL;
  }
  // The identity is set before the socket shows in the chain.
  inet_num(sk) = lport;
  inet_sk(sk)->sport = tcp_swab16(lport);
  sk->common.hash = hash;
  WARN_ON(!hlist_unhashed(&sk->common.hash_link));
  hlist_nulls_add_head_rcu(&sk->common.hash_link, &b->chain);
  if (tw) {
    // The chain's reference becomes the one handed on.
    hlist_nulls_del_init_rcu(&tw->common.hash_link);
    refcount_dec(&tw->common.refcnt);
    inet_net_defaults(net)->mib.ext[TCPEXT_TWRECYCLED]++;
  }
  spin_unlock(&h->lock);
  sock_prot_inuse_add(net, sk->common.proto, 1);
  if (twp)
    *twp = tw;
  else if (tw)
    inet_twsk_deschedule_put(tw);
  return 0;
}

int inet_hash_connect(struct inet_timewait_death_row *dr, struct sock *sk) {
  u64 port_offset = 0;
  if (!inet_num(sk)) port_offset = secure_ipv4_port_ephemeral(inet_rcv_saddr(sk), inet_daddr(sk), inet_dport(sk));
  return __inet_hash_connect(dr, sk, port_offset, inet_check_established);
}

int __inet_hash_connect(struct inet_timewait_death_row *dr, struct sock *sk, u64 port_offset,
                        inet_check_established_t check_established) {
  struct inet_hashinfo *h = dr->hashinfo;
  struct net_namespace *net = sock_net(sk);
  u16 bound = inet_num(sk);
  if (bound) {
    // A bound port that no one else holds: nothing in the table can have the tuple.
    // Looked at under the port's bind chain lock: a TIME-WAIT socket may join the owners from softirq.
    struct inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(net, bound, h->bhash_size)];
    spin_lock_bh(&head->lock);
    struct bind_bucket *tb = inet_csk(sk)->bind_bucket_link;
    if (tb && tb->bb_owners.first == &sk->common.bind_link && !sk->common.bind_link.next) {
      inet_ehash_nolisten(sk, nullptr, nullptr);
      spin_unlock_bh(&head->lock);
      return 0;
    }
    spin_unlock(&head->lock);
    // Otherwise the tuple must be free, or held by a TIME-WAIT socket,
    // which is taken over and retired at once.
    int ret = check_established(dr, sk, bound, nullptr);
    local_bh_enable();
    return ret;
  }
  if (!table_perturb_filled) {
    get_random_bytes(table_perturb, INET_TABLE_PERTURB_SIZE * sizeof(u32));
    table_perturb_filled = true;
  }
  int low, high;
  inet_get_local_port_range(net, &low, &high);
  high++;
  u32 remaining = (u32)(high - low);
  if (remaining > 1) remaining &= ~1u;
  u32 index = (u32)port_offset & (INET_TABLE_PERTURB_SIZE - 1);
  u32 offset = (u32)((table_perturb[index] + (port_offset >> 32)) % remaining);
  // The connect search takes even offsets first (bind takes odd ones).
  offset &= ~1u;
  int l3mdev = inet_sk_bound_l3mdev(sk);
  // The second pass takes the other parity, when there is one.
  for (int pass = 0; pass < (remaining > 1 ? 2 : 1); pass++) {
    for (u32 i = 0; i < remaining; i += 2) {
      u16 port = (u16)(low + (offset + i) % remaining);
      if (inet_is_local_reserved_port(net, port)) continue;
      struct inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(net, port, h->bhash_size)];
      spin_lock_bh(&head->lock);
      struct bind_bucket *tb = nullptr, *it;
      struct tcp_timewait_sock *tw = nullptr;
      hlist_for_each_entry(it, &head->chain, bb_node) {
        if (it->bb_net == net && it->bb_l3mdev == l3mdev && it->bb_port == port) {
          tb = it;
          break;
        }
      }
      if (tb) {
        // A port taken by bind is never shared with connect.  The tuple is
        // checked (and the socket hashed) with the lock held: the bucket stays while it is.
        if (tb->fastreuse >= 0 || tb->fastreuseport >= 0) {
          spin_unlock_bh(&head->lock);
          _cond_resched();
          continue;
        }
        WARN_ON(hlist_empty(&tb->bb_owners));
        if (check_established(dr, sk, port, &tw)) {
          spin_unlock_bh(&head->lock);
          _cond_resched();
          continue;
        }
      } else {
        tb = inet_bind_bucket_create(h->bind_bucket_cache, net, head, port, l3mdev);
        if (!tb) {
          spin_unlock_bh(&head->lock);
          return -ENOMEM;
        }
        tb->fastreuse = -1;
        tb->fastreuseport = -1;
      }
      // Advance the perturbation so the next connect to this peer starts further on.
      table_perturb[index] += max(i, 2 * (get_random_u32() & 7)) + 2;
      inet_bind_hash(sk, tb, port);
      if (hlist_unhashed(&sk->common.hash_link)) {
        inet_sk(sk)->sport = tcp_swab16(port);
        inet_ehash_nolisten(sk, nullptr, nullptr);
      }
      // The TIME-WAIT socket taken over leaves the port, then its timer and the tables.
      if (tw) inet_twsk_bind_unhash(tw, h);
      spin_unlock_bh(&head->lock);
      if (tw) inet_twsk_deschedule_put(tw);
      return 0;
    }
    offset++;
  }
  return -EADDRNOTAVAIL;
}
