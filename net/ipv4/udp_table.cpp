// The UDP and UDP-Lite socket tables: a chain per local port and a chain
// per receive address and port, binding a sock to a given or ephemeral port
// under the reuse rules, moving it when its receive address changes, and
// finding the sock that takes an incoming datagram by score.
#include "net/udp.h"
#include "net/sock_reuseport.h"
#include "net/bpf_sock_ctx.h"
#include "net/net_namespace.h"
#include "net/tcp.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jhash.h"
#include "nolvo/kstrtox.h"
#include "nolvo/kernel.h"
#include "nolvo/large_hash.h"
#include "nolvo/once.h"
#include "nolvo/random.h"
#include "nolvo/sched.h"
#include "af_inet_internal.h"

// Binds UDP socks to ports and finds the sock for an incoming datagram, using two arrays of
// chains: one indexed by port, the other by a hash of receive address and port. A bound sock is
// linked on one chain of each, and its port_addr_hash tells which address chain that is.
// udp_lib_get_port checks for conflicts and links the sock, udp_lib_rehash moves it between
// address chains, and udp_lib_unhash takes it off both. Lookups walk address chains only. Chains
// are changed with bottom halves disabled, and links are published with release stores that pair
// with the lookups' acquire loads.
unsigned long nr_free_buffer_pages(void);

struct udp_table udp_table;
struct udp_table udplite_table;
unsigned long udp_hash_entries;

namespace {

constexpr int SCAN_SLOTS_LIMIT = 10;  // above this a port chain is long: use the address chains

inline u16 ntoh16(__be16 v) { return (u16)__builtin_bswap16(v); }
inline u32 net_mix(const struct net_namespace *net) { return net->hash_mix; }

// The port is added, not hashed, so the ports sharing a slot differ by multiples of the slot
// count. The ephemeral search in udp_lib_get_port and its bitmap depend on this.
struct udp_hash_slot *port_slot(struct udp_table *t, const struct net_namespace *net, unsigned int port) {
  return &t->port_slots[(port + net_mix(net)) & t->slot_mask];
}
struct udp_hash_slot *addr_slot(struct udp_table *t, unsigned int hash) { return &t->addr_slots[hash & t->slot_mask]; }

struct sock *sk_of_addr_node(struct hlist_node *n) {
  return &container_of(n, struct udp_sock, addr_chain_node)->inet.sk;
}
struct sock *sk_of_port_node(struct hlist_node *n) { return container_of(n, struct sock, common.hash_link); }

bool sk_is_ipv6(const struct sock *sk) { return sk->common.family == AF_INET6; }

// Tells whether o would clash with sk on the same port; the port itself is left to the callers. An
// interface index of 0 means unbound and clashes with a bound sock too.
bool conflict_candidate(struct sock *sk, struct sock *o, const struct net_namespace *net) {
  if (o == sk || sock_net(o) != net) return false;
  if (o->common.reuse && sk->common.reuse) return false;
  if (o->common.bound_ifindex && sk->common.bound_ifindex && o->common.bound_ifindex != sk->common.bound_ifindex)
    return false;
  // Both families' addresses, with the IPv6-only rules: an IPv6-only
  // wildcard leaves IPv4 addresses free and the reverse.
  return inet_rcv_saddr_equal(sk, o, true);
}

bool reuse_compatible(struct sock *sk, struct sock *o) {
  return o->common.reuseport && sk->common.reuseport && !sk->reuseport_group && sock_i_uid(o) == sock_i_uid(sk);
}

// The port chain's conflicts; with a bitmap every conflicting sock marks
// its port's bit and the walk goes on.
bool udp_port_conflicts(const struct net_namespace *net, unsigned int port, struct udp_hash_slot *slot,
                        unsigned long *bitmap, struct sock *sk, unsigned int shift) {
  // Without a bitmap, the first candidate on the wanted port settles the answer either way. With
  // one, the port argument is ignored and the result is false even when bits were set, so the
  // caller must read the bitmap.
  for (struct hlist_node *n = slot->head.first; n; n = n->next) {
    struct sock *o = sk_of_port_node(n);
    if (!bitmap && udp_sk(o)->bound_port != port) continue;
    if (!conflict_candidate(sk, o, net)) continue;
    if (reuse_compatible(sk, o)) {
      if (!bitmap) return false;
      continue;
    }
    if (!bitmap) return true;
    // Ports on one chain have equal low bits, so the shift gives each its own bit: with 256 slots
    // (shift 8), ports 1025 and 1281 mark bits 4 and 5.
    __set_bit(udp_sk(o)->bound_port >> shift, bitmap);
  }
  return false;
}

bool udp_addr_chain_conflicts(const struct net_namespace *net, unsigned int port, struct udp_hash_slot *slot,
                              struct sock *sk) {
  for (struct hlist_node *n = slot->head.first; n; n = n->next) {
    struct sock *o = sk_of_addr_node(n);
    if (udp_sk(o)->bound_port != port || !conflict_candidate(sk, o, net)) continue;
    return !reuse_compatible(sk, o);
  }
  return false;
}

// The port must already be stored in sk, because peers are matched by bound_port. If no peer fits,
// sk starts a group of its own. A nonzero result makes the bind fail.
int udp_join_reuse_group(struct sock *sk, struct udp_hash_slot *slot) {
  struct net_namespace *net = sock_net(sk);
  u32 uid = sock_i_uid(sk);
  for (struct hlist_node *n = slot->head.first; n; n = n->next) {
    struct sock *o = sk_of_port_node(n);
    if (o == sk || sock_net(o) != net || o->common.family != sk->common.family ||
        o->common.ipv6_only != sk->common.ipv6_only || udp_sk(o)->bound_port != udp_sk(sk)->bound_port ||
        o->common.bound_ifindex != sk->common.bound_ifindex || !o->common.reuseport || sock_i_uid(o) != uid ||
        !inet_rcv_saddr_equal(sk, o, false))
      continue;
    return reuseport_add_sock(sk, o, inet_rcv_saddr(sk) == 0);
  }
  return reuseport_alloc(sk, inet_rcv_saddr(sk) == 0);
}

void add_to_chain(struct hlist_node *n, struct hlist_head *h, bool tail) {
  if (!tail || !h->first) {
    n->next = h->first;
    n->pprev = &h->first;
    if (h->first) h->first->pprev = &n->next;
    // The node's own forward link is set before this store, so a reader arriving through the head
    // can walk on to the rest of the chain.
    __atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
    return;
  }
  struct hlist_node *last = h->first;
  while (last->next) last = last->next;
  n->next = nullptr;
  n->pprev = &last->next;
  __atomic_store_n(&last->next, n, __ATOMIC_RELEASE);
}

// Unlinks but keeps the node's forward pointer, so a reader standing on it walks on.
void del_from_chain(struct hlist_node *n) {
  struct hlist_node *next = n->next, **pprev = n->pprev;
  __atomic_store_n(pprev, next, __ATOMIC_RELEASE);
  if (next) next->pprev = pprev;
  n->pprev = nullptr;
}

int __init uhash_entries_setup(char *str) {
  if (!str) return 0;
  unsigned long v;
  if (_kstrtoul(str, 0, &v)) return 0;
  // At least 256 slots are needed because the bitmap in udp_lib_get_port has 256 bits, one for
  // each of the 65536 / 256 ports of a slot. Zero stays zero and leaves the size to the amount of
  // memory.
  udp_hash_entries = (v && v < 256) ? 256 : v;
  return 1;
}
__setup("uhash_entries=", uhash_entries_setup);

bool flow_secret_ready;
u32 hashrnd;
bool hashrnd_ready;

} // namespace

// ---- hashes ----------------------------------------------------------------------------------------------

u32 udp_flow_secret;

u32 udp_address_hash(const struct net_namespace *net, __be32 addr) {
  u32 w = (u32)addr;
  return jhash2(&w, 1, net_mix(net));
}

u32 udp_flow_hash(const struct net_namespace *net, __be32 laddr, u16 lport, __be32 raddr, __be16 rport) {
  if (!flow_secret_ready) {
    udp_flow_secret = get_random_u32();
    flow_secret_ready = true;
  }
  // The remote port as the header carries it (network order).
  u32 words[3] = {(u32)laddr, (u32)raddr, ((u32)lport << 16) | (u32)rport};
  return jhash2(words, 3, udp_flow_secret + net_mix(net));
}

u32 udp_flow_hashrnd(void) {
  if (!hashrnd_ready) {
    hashrnd = get_random_u32();
    hashrnd_ready = true;
  }
  return hashrnd;
}

// ---- the table ---------------------------------------------------------------------------------------------

void __init udp_table_setup(struct udp_table *table, const char *name) {
  unsigned int log2 = 0, mask = 0;
  // One bucket (a slot of each array) per 2 MiB of low memory unless a count was given.
  void *area = large_hash_table_alloc(name, 2 * sizeof(struct udp_hash_slot), udp_hash_entries, 21, HASH_ZERO,
                                      &log2, &mask, 256, 65536);
  table->slot_log = log2;
  table->slot_mask = mask;
  table->port_slots = (struct udp_hash_slot *)area;
  // Both arrays lie in one allocation, the port slots first. With mask 255 the address slots start
  // at index 256.
  table->addr_slots = table->port_slots + (mask + 1);
  for (u32 i = 0; i <= mask; i++) {
    INIT_HLIST_HEAD(&table->port_slots[i].head);
    table->port_slots[i].sock_count = 0;
    INIT_HLIST_HEAD(&table->addr_slots[i].head);
    table->addr_slots[i].sock_count = 0;
  }
}

// ---- binding -------------------------------------------------------------------------------------------------

int udp_lib_get_port(struct sock *sk, unsigned short snum, unsigned int hash2_nulladdr) {
  struct udp_table *t = udp_sock_table(sk);
  struct udp_sock *up = udp_sk(sk);
  struct net_namespace *net = sock_net(sk);
  struct udp_hash_slot *slot;

  if (!snum) {
    int low, high;
    inet_get_local_port_range(net, &low, &high);
    unsigned int remaining = (unsigned int)(high - low) + 1;
    u32 rand = prandom_u32();
    // Scales the random number into the range: with low 32768, high 60999 and rand 0x80000000,
    // remaining is 28232 and first becomes 32768 + 14116 = 46884.
    u16 first = (u16)(low + (int)(((u64)rand * remaining) >> 32));
    // A multiple of the slot count keeps snum on the same chain, and an odd multiple visits each
    // port of that chain once before it comes back to first.
    u16 step = (u16)((rand | 1) * (t->slot_mask + 1));
    // The outer loop tries each slot once. With 65536 slots last wraps round to first, and the
    // loop still runs in full because it compares only after the increment.
    u16 last = (u16)(first + t->slot_mask + 1);
    unsigned long bitmap[256 / BITS_PER_LONG];
    do {
      slot = port_slot(t, net, first);
      local_bh_disable();
      for (auto &w : bitmap) w = 0;
      udp_port_conflicts(net, snum, slot, bitmap, sk, t->slot_log);
      snum = first;
      do {
        if (low <= snum && snum <= high && !test_bit(snum >> t->slot_log, bitmap) &&
            !inet_is_local_reserved_port(net, snum))
          goto found;
        snum = (u16)(snum + step);
      } while (snum != first);
      local_bh_enable();
      _cond_resched();
    } while (++first != last);
    return 1;
  }

  slot = port_slot(t, net, snum);
  local_bh_disable();
  // With more than ten socks on the port chain, the chains of sk's own address and of the wildcard
  // address are searched instead, unless the own-address slot is longer than the port slot. If
  // both addresses fall in one slot, it is walked once.
  if (slot->sock_count > SCAN_SLOTS_LIMIT) {
    struct udp_hash_slot *s2 = addr_slot(t, (unsigned int)(up->port_addr_hash ^ snum));
    struct udp_hash_slot *sn = addr_slot(t, hash2_nulladdr);
    if (slot->sock_count >= s2->sock_count) {
      bool conflict = udp_addr_chain_conflicts(net, snum, s2, sk);
      if (!conflict && sn != s2) conflict = udp_addr_chain_conflicts(net, snum, sn, sk);
      if (conflict) goto fail;
      goto found;
    }
  }
  if (udp_port_conflicts(net, snum, slot, nullptr, sk, 0)) goto fail;

found:
  inet_num(sk) = snum;
  up->bound_port = snum;
  // On entry port_addr_hash covers the address alone; mixing in the port gives the hash that
  // selects the address slot. Exclusive-or undoes itself, so the failure path restores the old
  // value by repeating it.
  up->port_addr_hash ^= snum;
  if (sk_unhashed(sk)) {
    if (sk->common.reuseport && udp_join_reuse_group(sk, slot)) {
      inet_num(sk) = 0;
      up->bound_port = 0;
      up->port_addr_hash ^= snum;
      goto fail;
    }
    // One reference covers both chain links; udp_lib_unhash gives it back.
    sock_hold(sk);
    // The place on the chain matters, because udp_lookup_addr_chain keeps the first of equally
    // scored socks.
    bool tail = sk->common.reuseport && sk_is_ipv6(sk);
    add_to_chain(&sk->common.hash_link, &slot->head, tail);
    slot->sock_count++;
    sock_prot_inuse_add(net, sk->common.proto, 1);
    struct udp_hash_slot *s2 = addr_slot(t, up->port_addr_hash);
    add_to_chain(&up->addr_chain_node, &s2->head, tail);
    s2->sock_count++;
  }
  sock_set_flag(sk, sk_flag::rcu_free);
  local_bh_enable();
  return 0;
fail:
  local_bh_enable();
  return 1;
}

int udp4_get_port(struct sock *sk, unsigned short snum) {
  struct net_namespace *net = sock_net(sk);
  unsigned int hash2_nulladdr = udp_address_hash(net, 0) ^ snum;
  // Stored without the port, which udp_lib_get_port adds once it is chosen. Sixteen bits are
  // enough, since the table is set up with a limit of 65536 slots.
  udp_sk(sk)->port_addr_hash = (u16)udp_address_hash(net, inet_rcv_saddr(sk));
  return udp_lib_get_port(sk, snum, hash2_nulladdr);
}

// newhash must already include the port. It is stored even when the slot stays the same, because
// later calls find the chain through it. A sock in a reuseport group leaves the group in both
// cases, as its members share one address. The port chain is not touched.
void udp_lib_rehash(struct sock *sk, u16 newhash) {
  if (!udp_sk_hashed(sk)) return;
  struct udp_table *t = udp_sock_table(sk);
  struct udp_sock *up = udp_sk(sk);
  struct udp_hash_slot *old2 = addr_slot(t, up->port_addr_hash), *new2 = addr_slot(t, newhash);
  up->port_addr_hash = newhash;
  if (old2 == new2 && !sk->reuseport_group) return;
  local_bh_disable();
  if (sk->reuseport_group) reuseport_detach_sock(sk);
  if (old2 != new2) {
    del_from_chain(&up->addr_chain_node);
    old2->sock_count--;
    add_to_chain(&up->addr_chain_node, &new2->head, false);
    new2->sock_count++;
  }
  local_bh_enable();
}

void udp4_rehash(struct sock *sk) {
  u16 newhash = (u16)(udp_address_hash(sock_net(sk), inet_rcv_saddr(sk)) ^ inet_num(sk));
  udp_lib_rehash(sk, newhash);
}

// The slots are worked out again from bound_port and port_addr_hash, so both must still be what
// they were when the sock was linked. The caller needs its own reference, because __sock_put does
// not free the sock.
void udp_lib_unhash(struct sock *sk) {
  if (!udp_sk_hashed(sk)) return;
  struct udp_table *t = udp_sock_table(sk);
  struct udp_sock *up = udp_sk(sk);
  struct udp_hash_slot *slot = port_slot(t, sock_net(sk), up->bound_port);
  struct udp_hash_slot *s2 = addr_slot(t, up->port_addr_hash);
  local_bh_disable();
  if (sk->reuseport_group) reuseport_detach_sock(sk);
  if (!hlist_unhashed(&sk->common.hash_link)) {
    del_from_chain(&sk->common.hash_link);
    __sock_put(sk);
    slot->sock_count--;
    inet_num(sk) = 0;
    sock_prot_inuse_add(sock_net(sk), sk->common.proto, -1);
    del_from_chain(&up->addr_chain_node);
    s2->sock_count--;
  }
  local_bh_enable();
}

// Sockets enter the tables only through get_port.
int udp_lib_hash(struct sock *sk) {
  BUG();
  return 0;
}

// ---- lookup --------------------------------------------------------------------------------------------------

int udp_socket_score(struct sock *sk, struct net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr,
                     unsigned short hnum, int dif, int sdif) {
  // A result of -1 means no match. An IPv4 sock connected to this sender's address and port gets 2
  // + 4 + 4 = 10, while an unconnected, unbound one gets 2, each plus one if its incoming CPU is
  // 0.
  if (sock_net(sk) != net || udp_sk(sk)->bound_port != hnum || sk->common.ipv6_only) return -1;
  if (inet_rcv_saddr(sk) != daddr) return -1;
  int score = sk->common.family == AF_INET ? 2 : 1;
  if (inet_daddr(sk)) {
    if (inet_daddr(sk) != saddr) return -1;
    score += 4;
  }
  if (inet_dport(sk)) {
    if (inet_dport(sk) != sport) return -1;
    score += 4;
  }
  int bound = sk->common.bound_ifindex;
  if (bound) {
    if (bound != dif && bound != sdif) return -1;
    score += 4;
  } else if (sdif && !net->ipv4.sysctl_udp_l3mdev_accept) {
    return -1;
  }
  if (READ_ONCE(sk->common.incoming_cpu) == 0) score++;
  return score;
}

struct sock *udp_lookup_addr_chain(struct udp_hash_slot *slot, const struct udp_lookup_key *key, struct skbuff *skb) {
  struct sock *result = nullptr;
  int best = -1;
  for (struct hlist_node *n = __atomic_load_n(&slot->head.first, __ATOMIC_ACQUIRE); n;
       n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
    struct sock *sk = sk_of_addr_node(n);
    int score = key->score(sk, key);
    if (score <= best) continue;
    if (sk->common.reuseport && sk->common.state != TCP_ESTABLISHED) {
      // A group program's refusal is an error pointer: it stands as the
      // pass's answer like a member would, and the caller drops the packet.
      struct sock *member = reuseport_select_sock(sk, key->flow_hash(key), skb, (int)sizeof(struct udp_header));
      if (member) {
        // A group without connected members can answer at once. Otherwise the walk goes on, since
        // a connected sock further along may score higher than the member chosen by hash.
        if (!reuseport_has_conns(sk)) return member;
        result = member;
        best = score;
        continue;
      }
    }
    result = sk;
    best = score;
  }
  return result;
}

namespace {

// The IPv4 form of a lookup.
struct udp4_lookup_key {
  // Must stay the first member: the callbacks receive a pointer to it and cast that back to the
  // whole key.
  struct udp_lookup_key ops;
  struct net_namespace *net;
  __be32 saddr, daddr;
  __be16 sport;
  unsigned short hnum;
  int dif, sdif;
};

int udp4_key_score(struct sock *sk, const struct udp_lookup_key *k) {
  auto *key = (const struct udp4_lookup_key *)k;
  return udp_socket_score(sk, key->net, key->saddr, key->sport, key->daddr, key->hnum, key->dif, key->sdif);
}

// The packet's destination is the local end of the flow. In the wildcard pass daddr is 0, so
// groups there are selected with a local address of 0 in the hash.
u32 udp4_key_flow_hash(const struct udp_lookup_key *k) {
  auto *key = (const struct udp4_lookup_key *)k;
  return udp_flow_hash(key->net, key->daddr, key->hnum, key->saddr, key->sport);
}

} // namespace

struct sock *__udp4_lib_lookup(struct net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport,
                               int dif, int sdif, struct udp_table *table, struct skbuff *skb) {
  unsigned int hnum = ntoh16(dport);
  struct udp4_lookup_key key = {{udp4_key_score, udp4_key_flow_hash}, net, saddr, daddr, sport, (u16)hnum, dif, sdif};
  struct udp_hash_slot *s2 = addr_slot(table, udp_address_hash(net, daddr) ^ hnum);
  struct sock *result = udp_lookup_addr_chain(s2, &key.ops, skb);
  // A connected sock on the exact address wins outright. An unconnected match is held back until
  // the lookup programs have had their say, and is used if they choose nothing.
  if (!IS_ERR_OR_NULL(result) && result->common.state == TCP_ESTABLISHED) return result;
  if (atomic_read(&bpf_sk_lookup_enabled) && table == &udp_table) {
    struct sk_lookup_record rec = {AF_INET, IPPROTO_UDP_NUM, sport, (u16)hnum, saddr, daddr, nullptr, nullptr,
                                   nullptr, false};
    struct sock *chosen = bpf_sk_lookup_choose(net, &rec, udp4_key_flow_hash(&key.ops), skb,
                                               (int)sizeof(struct udp_header));
    if (chosen) return IS_ERR(chosen) ? nullptr : chosen;
  }
  // A group's refusal is an error pointer, not null, so it skips the wildcard pass and ends as a
  // null result.
  if (!result) {
    key.daddr = 0;
    s2 = addr_slot(table, udp_address_hash(net, 0) ^ hnum);
    result = udp_lookup_addr_chain(s2, &key.ops, skb);
  }
  return IS_ERR(result) ? nullptr : result;
}

struct sock *udp4_lib_lookup_skb_at(struct skbuff *skb, const struct ipv4_header *iph, __be16 sport, __be16 dport,
                                    int sdif) {
  struct ipv4_route *rt = skb_rtable(skb);
  int dif = (rt && rt->route_ifindex) ? rt->route_ifindex : skb->iif;
  return __udp4_lib_lookup(dev_net(skb->dev), iph->saddr, sport, iph->daddr, dport, dif, sdif, &udp_table, nullptr);
}

struct sock *udp4_lib_lookup_skb(struct skbuff *skb, __be16 sport, __be16 dport) {
  return udp4_lib_lookup_skb_at(skb, ip_hdr(skb), sport, dport, ip_l3_slave_index(skb));
}

struct sock *udp4_lib_lookup(struct net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport,
                             int dif) {
  struct sock *sk = __udp4_lib_lookup(net, saddr, sport, daddr, dport, dif, 0, &udp_table, nullptr);
  // __udp4_lib_lookup takes no reference. This variant does, for the caller to drop, and treats a
  // sock whose count has already reached zero as not found.
  if (sk && !refcount_inc_not_zero(&sk->common.refcnt)) sk = nullptr;
  return sk;
}
