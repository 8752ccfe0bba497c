// The IPv6 side of the connection tables TCP shares between the families:
// the IPv6 hashes, the established lookup, the scored listener lookup with
// port-reuse groups, and the tuple check of the connect-time port choice.
#include "net/l3mdev.h"
#include "net/ipv6.h"
#include "../ipv4/af_inet_internal.h"
#include "net/ipv6_sock.h"
#include "net/netdevice.h"
#include "net/secure_seq.h"
#include "net/sock_reuseport.h"
#include "net/bpf_sock_ctx.h"
#include "net/tcp.h"
#include "nolvo/jhash.h"
#include "nolvo/once.h"
#include "nolvo/random.h"

namespace {

u32 ehash_secret_a, ehash_secret_b;

void fill_ehash_secrets() {
  ehash_secret_a = get_random_u32();
  ehash_secret_b = get_random_u32();
}

// Both secrets are drawn once, behind the run-once gate, whose interrupts
// stay off until they are stored: a receive that reaches the hash while
// the first caller draws them waits for it and never draws them again.
void ehash_secrets_init() { DO_ONCE(fill_ehash_secrets); }

bool bound_dev_ok(struct net_namespace *net, int bound, int dif, int sdif) {
  if (!bound) return !sdif || tcp_net(net)->tcp_l3mdev_accept;
  return bound == dif || bound == sdif;
}

u32 port_pair(__be16 sport, u16 hnum) { return (u32)hnum << 16 | (u32)sport; }

bool established6_match(struct sock *sk, struct net_namespace *net, u32 hash, const struct in6_addr *saddr,
                        __be16 sport, const struct in6_addr *daddr, u16 hnum, int dif, int sdif) {
  return sk->common.hash == hash && sock_net(sk) == net && sk->common.family == AF_INET6 &&
         port_pair(inet_dport(sk), inet_num(sk)) == port_pair(sport, hnum) &&
         ipv6_addr_equal(sk_v6_daddr(sk), saddr) && ipv6_addr_equal(sk_v6_rcv_saddr(sk), daddr) &&
         bound_dev_ok(net, sk->common.bound_ifindex, dif, sdif);
}

int listener6_score(struct sock *sk, struct net_namespace *net, u16 hnum, const struct in6_addr *daddr, int dif,
                    int sdif) {
  if (sock_net(sk) != net || inet_num(sk) != hnum || sk->common.family != AF_INET6) return -1;
  if (!ipv6_addr_equal(sk_v6_rcv_saddr(sk), daddr)) return -1;
  if (!bound_dev_ok(net, sk->common.bound_ifindex, dif, sdif)) return -1;
  int score = sk->common.bound_ifindex ? 2 : 1;
  // One processor: every socket last received here.
  if (sk->common.incoming_cpu == 0) score++;
  return score;
}

// The best listener of one bucket for the scanned address; a port-reuse
// socket lets its group choose by the 4-tuple's hash.
struct sock *inet6_listener_bucket_scan(struct net_namespace *net, struct inet_listen_hashbucket *ilb2,
                                        struct skbuff *skb, int doff, const struct in6_addr *saddr, __be16 sport,
                                        const struct in6_addr *daddr, const struct in6_addr *scan, u16 hnum,
                                        int dif, int sdif) {
  struct sock *result = nullptr;
  int hiscore = 0;
  struct connection_sock *icsk;
  hlist_for_each_entry(icsk, &ilb2->head, listen_portaddr_node) {
    auto *sk = (struct sock *)icsk;
    int score = listener6_score(sk, net, hnum, scan, dif, sdif);
    if (score <= hiscore) continue;
    if (sk->common.reuseport) {
      u32 phash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
      struct sock *member = reuseport_select_sock(sk, phash, skb, doff);
      if (member) return member;
    }
    result = sk;
    hiscore = score;
  }
  return result;
}

} // namespace

u32 inet6_ehashfn(const struct net_namespace *net, const struct in6_addr *laddr, u16 lport,
                  const struct in6_addr *faddr, __be16 fport) {
  ehash_secrets_init();
  u32 f = jhash_3words(faddr->s6_addr32[0] ^ faddr->s6_addr32[1], faddr->s6_addr32[2], faddr->s6_addr32[3],
                       ehash_secret_b);
  return jhash_3words(laddr->s6_addr32[3], f, (u32)lport << 16 | (u32)fport, ehash_secret_a + net->hash_mix);
}

u32 inet6_listen_bucket_hash(u32 mix, const struct in6_addr *addr, u16 port) {
  // :: and IPv4-mapped addresses share the IPv4 buckets, so that dual-stack
  // listeners are found by IPv4 packets too.
  u32 h;
  if (ipv6_addr_any(addr))
    h = inet_lhash_word(0, mix);
  else if (ipv6_addr_v4mapped(addr))
    h = inet_lhash_word(addr->s6_addr32[3], mix);
  else
    h = jhash2((const u32 *)addr->s6_addr32, 4, mix);
  return h ^ port;
}

struct sock *__inet6_lookup_established(struct net_namespace *net, struct inet_hashinfo *h,
                                        const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
                                        u16 hnum, int dif, int sdif) {
  if (!h->ehash) return nullptr;
  u32 hash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
  unsigned int slot = hash & h->ehash_mask;
  struct inet_ehash_bucket *b = &h->ehash[slot];
  struct hlist_node *n;
  // No lock: sockets are freed into type-stable caches, so a socket met
  // here is checked again once a reference holds it.
  rcu_read_lock();
begin:
  hlist_nulls_for_each(n, &b->chain) {
    auto *sk = (struct sock *)container_of(n, struct sock_common, hash_link);
    if (!established6_match(sk, net, hash, saddr, sport, daddr, hnum, dif, sdif)) continue;
    // A count already at 0: the socket is being freed.
    if (!refcount_inc_not_zero(&sk->common.refcnt)) goto none;
    if (!established6_match(sk, net, hash, saddr, sport, daddr, hnum, dif, sdif)) {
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

struct sock *inet6_lookup_listener(struct net_namespace *net, struct inet_hashinfo *h, struct skbuff *skb, int doff,
                                   const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
                                   u16 hnum, int dif, int sdif) {
  if (!h->lhash2) return nullptr;
  if (atomic_read(&bpf_sk_lookup_enabled) && h == &tcp_hashinfo) {
    struct sk_lookup_record rec = {AF_INET6, IPPROTO_TCP_NUM, sport, hnum, 0, 0, saddr->s6_addr, daddr->s6_addr,
                                   nullptr, false};
    struct sock *chosen = bpf_sk_lookup_choose(net, &rec, inet6_ehashfn(net, daddr, hnum, saddr, sport), skb, doff);
    if (chosen) return IS_ERR(chosen) ? nullptr : chosen;
  }
  spin_lock_bh(&h->lock);
  u32 b = inet6_listen_bucket_hash(net->hash_mix, daddr, hnum) & h->lhash2_mask;
  struct sock *result =
      inet6_listener_bucket_scan(net, &h->lhash2[b], skb, doff, saddr, sport, daddr, daddr, hnum, dif, sdif);
  if (!result) {
    b = inet6_listen_bucket_hash(net->hash_mix, &in6addr_any, hnum) & h->lhash2_mask;
    result = inet6_listener_bucket_scan(net, &h->lhash2[b], skb, doff, saddr, sport, daddr, &in6addr_any, hnum,
                                        dif, sdif);
  }
  spin_unlock_bh(&h->lock);
  return IS_ERR(result) ? nullptr : result;
}

struct sock *inet6_lookup(struct net_namespace *net, struct inet_hashinfo *h, struct skbuff *skb, int doff,
                          const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr, __be16 dport,
                          int dif) {
  u16 hnum = (u16)((dport >> 8) | (dport << 8));
  struct sock *sk = __inet6_lookup_established(net, h, saddr, sport, daddr, hnum, dif, 0);
  if (sk) return sk;
  sk = inet6_lookup_listener(net, h, skb, doff, saddr, sport, daddr, hnum, dif, 0);
  if (sk && !refcount_inc_not_zero(&sk->common.refcnt)) sk = nullptr;
  return sk;
}

int inet6_hash(struct sock *sk) {
  if (sk->common.state == TCP_CLOSE) return 0;
  return __inet_hash(sk, nullptr);
}

int inet6_claim_established_tuple(struct inet_timewait_death_row *dr, struct sock *sk, u16 lport,
                                  struct tcp_timewait_sock **twp) {
  struct inet_hashinfo *h = dr->hashinfo;
  struct net_namespace *net = sock_net(sk);
  // The bound device's L3 master counts as the secondary interface.
  rcu_read_lock();
  int sdif = l3mdev_master_ifindex_by_index(net, sk->common.bound_ifindex);
  rcu_read_unlock();
  u32 hash = inet6_ehashfn(net, sk_v6_rcv_saddr(sk), lport, sk_v6_daddr(sk), inet_dport(sk));
  struct inet_ehash_bucket *b = &h->ehash[hash & h->ehash_mask];
  struct tcp_timewait_sock *tw = nullptr;
  spin_lock(&h->lock);
  struct hlist_node *n;
  hlist_nulls_for_each(n, &b->chain) {
    auto *sk2 = (struct sock *)container_of(n, struct sock_common, hash_link);
    if (!established6_match(sk2, net, hash, sk_v6_daddr(sk), inet_dport(sk), sk_v6_rcv_saddr(sk), lport,
                            sk->common.bound_ifindex, sdif))
      continue;
    // Only a TIME-WAIT entry its protocol lets go (it then holds a reference for us).
    const struct timewait_sock_kind *twk = sk->common.proto->twsk_prot;
    if (sk2->common.state == TCP_TIME_WAIT && twk && twk->unique && twk->unique(sk, sk2, (void *)twp)) {
      tw = (struct tcp_timewait_sock *)sk2;
      break;
    }
    spin_unlock(&h->lock);
    return -EADDRNOTAVAIL;
  }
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

int inet6_hash_connect(struct inet_timewait_death_row *dr, struct sock *sk) {
  u64 port_offset = 0;
  if (!inet_num(sk))
    port_offset = secure_ipv6_port_ephemeral(sk->common.v6_bound_addr, sk->common.v6_dest_addr, inet_dport(sk));
  return __inet_hash_connect(dr, sk, port_offset, inet6_claim_established_tuple);
}
