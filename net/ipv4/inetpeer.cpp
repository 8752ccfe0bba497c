// IP identifiers and inet peers.  Packets not on a connected socket take
// their Identification from one of many hashed counters, each advancing by
// a random step that grows with its idle time; per-remote peer records
// with a token bucket live in a per-namespace balanced tree, reclaimed by
// idle time along insertion paths only.
#include "inetpeer.h"
#include "route_internal.h"
#include "net/net_namespace.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/mmzone.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/seqcount.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/mm_util.h"

namespace {

struct ip_ident_bucket *ip_idents;
u32 ip_idents_mask;

struct kmem_cache *peer_cachep;

int peer_compare(const struct inet_peer_key *a, const struct inet_peer_key *b) {
  int n = a->family == 2 ? 2 : 4;
  for (int i = 0; i < n; i++) {
    if (a->words[i] != b->words[i]) return a->words[i] < b->words[i] ? -1 : 1;
  }
  return 0;
}

// Walks the tree for key: the match (referenced) or null; parent and slot
// of the insertion point; up to 32 records passed remembered in stack.
struct inet_peer *lookup(const struct inet_peer_key *key, u32 seq, struct inet_peer_base *base,
                         struct inet_peer **stack, unsigned int *gc_cnt, struct rb_tree_node **parent_p,
                         struct rb_tree_node ***pp_p) {
  struct rb_tree_node **pp = &base->root.node, *parent = nullptr, *next;
  *gc_cnt = 0;
  while ((next = __atomic_load_n(pp, __ATOMIC_ACQUIRE))) {
    parent = next;
    struct inet_peer *p = rb_entry(parent, struct inet_peer, node);
    int cmp = peer_compare(key, &p->key);
    if (cmp == 0) {
      if (!refcount_inc_not_zero(&p->refcnt)) break;
      return p;
    }
    if (stack) {
      if (*gc_cnt < INET_PEER_MAXDEPTH) stack[(*gc_cnt)++] = p;
    } else if (seqcount_read_retry(&base->seq, seq)) {
      break;
    }
    pp = cmp < 0 ? &next->left : &next->right;
  }
  *parent_p = parent;
  *pp_p = pp;
  return nullptr;
}

void peer_free_rcu(struct rcu_entry *head) { kmem_cache_free(peer_cachep, container_of(head, struct inet_peer, rcu)); }

void peer_gc(struct inet_peer_base *base, struct inet_peer **stack, unsigned int count) {
  unsigned long ttl = 0;
  int threshold = inet_peer_threshold;
  if (base->total < threshold) {
    int maxttl = inet_peer_maxttl, minttl = inet_peer_minttl;
    ttl = (unsigned long)(maxttl - (maxttl - minttl) / 100 * base->total / threshold * 100);
  }
  for (unsigned int i = 0; i < count; i++) {
    struct inet_peer *p = stack[i];
    u32 delta = (u32)jiffies - __atomic_load_n(&p->idle_since, __ATOMIC_RELAXED);
    // Only a record the tree alone holds can go.
    if (delta < ttl || !refcount_dec_if_one(&p->refcnt)) stack[i] = nullptr;
  }
  for (unsigned int i = 0; i < count; i++) {
    struct inet_peer *p = stack[i];
    if (!p) continue;
    rb_erase(&p->node, &base->root);
    base->total--;
    call_rcu(&p->rcu, peer_free_rcu);
  }
}

} // namespace

// One request to the generator for the whole table (a value at a time
// would cost an extraction of the pool each while it is still empty);
// the stamps it also filled start at 0 again.
void ip_idents_fill(struct ip_ident_bucket *table, unsigned long count) {
  get_random_bytes(table, count * sizeof(*table));
  for (unsigned long i = 0; i < count; i++) table[i].stamp = 0;
}

int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;

u32 ip_idents_reserve(u32 hash, int segs) {
  struct ip_ident_bucket *b = &ip_idents[hash & ip_idents_mask];
  u32 now = (u32)jiffies, old = __atomic_load_n(&b->stamp, __ATOMIC_RELAXED), delta = 0;
  if (old != now && __atomic_compare_exchange_n(&b->stamp, &old, now, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    delta = (u32)(((u64)get_random_u32() * (u32)(now - old)) >> 32);
  return __atomic_add_fetch(&b->counter, (u32)segs + delta, __ATOMIC_SEQ_CST) - (u32)segs;
}

void __ip_select_ident(struct net_namespace *net, struct ipv4_header *iph, int segs) {
  struct ipv4_route_net *rn = ipv4_route_net_of(net);
  static const siphash_key_t zero = {};
  if (!__builtin_memcmp(&rn->ip_id_key, &zero, sizeof(zero))) get_random_bytes(&rn->ip_id_key, sizeof(rn->ip_id_key));
  u32 hash = (u32)siphash_3u32(iph->daddr, iph->saddr, iph->protocol, &rn->ip_id_key);
  iph->id = __builtin_bswap16((u16)ip_idents_reserve(hash, segs));
}

void inet_peer_base_init(struct inet_peer_base *base) {
  base->root = RB_ROOT;
  base->seq = 0;
  spin_lock_init(&base->lock);
  base->total = 0;
}

struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inet_peer_key *key, int create) {
  struct inet_peer *stack[INET_PEER_MAXDEPTH], *p;
  struct rb_tree_node *parent, **pp;
  unsigned int gc_cnt;
  rcu_read_lock();
  u32 seq = seqcount_read_begin(&base->seq);
  p = lookup(key, seq, base, nullptr, &gc_cnt, &parent, &pp);
  bool invalidated = seqcount_read_retry(&base->seq, seq);
  rcu_read_unlock();
  if (p) return p;
  if (!create && !invalidated) return nullptr;
  spin_lock_bh(&base->lock);
  seqcount_write_begin(&base->seq);
  p = lookup(key, 0, base, stack, &gc_cnt, &parent, &pp);
  if (!p && create) {
    p = (struct inet_peer *)kmem_cache_alloc(peer_cachep, GFP_ATOMIC);
    if (p) {
      __builtin_memset(p, 0, sizeof(*p));
      p->key = *key;
      p->idle_since = (u32)jiffies;
      refcount_set(&p->refcnt, 2);
      p->metrics[0] = ~0u;
      p->last_refill = jiffies - 60 * HZ;
      rb_link_node(&p->node, parent, pp);
      rb_insert_color(&p->node, &base->root);
      base->total++;
    }
  }
  if (gc_cnt) peer_gc(base, stack, gc_cnt);
  seqcount_write_end(&base->seq);
  spin_unlock_bh(&base->lock);
  return p;
}

void inet_putpeer(struct inet_peer *p) {
  __atomic_store_n(&p->idle_since, (u32)jiffies, __ATOMIC_RELAXED);
  if (refcount_dec_and_test(&p->refcnt)) call_rcu(&p->rcu, peer_free_rcu);
}

bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout) {
  if (!peer) return true;
  unsigned long now = jiffies;
  unsigned long token = peer->rate_tokens + (now - peer->last_refill);
  peer->last_refill = now;
  if (token > (unsigned long)(6 * timeout)) token = (unsigned long)(6 * timeout);
  bool allow = false;
  if (token >= (unsigned long)timeout) {
    token -= (unsigned long)timeout;
    allow = true;
  }
  peer->rate_tokens = (u32)token;
  return allow;
}

void inetpeer_invalidate_tree(struct inet_peer_base *base) {
  struct rb_tree_node *p = rb_first(&base->root);
  while (p) {
    struct inet_peer *peer = rb_entry(p, struct inet_peer, node);
    p = rb_next(p);
    rb_erase(&peer->node, &base->root);
    inet_putpeer(peer);
    _cond_resched();
  }
  base->total = 0;
}

namespace {

int peer_net_init(struct net_namespace *net) {
  auto *base = (struct inet_peer_base *)kmalloc(sizeof(struct inet_peer_base), GFP_KERNEL);
  if (!base) return -ENOMEM;
  inet_peer_base_init(base);
  ipv4_route_net_of(net)->peers = base;
  return 0;
}

void peer_net_exit(struct net_namespace *net) {
  struct ipv4_route_net *rn = ipv4_route_net_of(net);
  inetpeer_invalidate_tree(rn->peers);
  kfree(rn->peers);
  rn->peers = nullptr;
}

struct pernet_ops_record peer_net_ops = {
    .list = {}, .init = peer_net_init, .exit_early = nullptr, .exit = peer_net_exit, .exit_many = nullptr,
    .id = nullptr, .size = 0,
};

int __init ip_idents_init(void) {
  // One bucket per 64 KiB of memory, 2048 to 262144 of them.
  unsigned long n = totalram_pages() / 16, size = 2048;
  while (size < n && size < 262144) size <<= 1;
  ip_idents = (struct ip_ident_bucket *)kvzalloc(size * sizeof(struct ip_ident_bucket), GFP_KERNEL);
  if (!ip_idents) panic("IP: failed to allocate ip_idents\n");
  ip_idents_fill(ip_idents, size);
  ip_idents_mask = (u32)size - 1;
  // Small machines keep fewer peers.
  unsigned long pages = totalram_pages();
  if (pages <= 2048) inet_peer_threshold >>= 4;
  else if (pages <= 4096) inet_peer_threshold >>= 2;
  else if (pages <= 8192) inet_peer_threshold >>= 1;
  peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(struct inet_peer), 0, SLAB_HWCACHE_ALIGN, nullptr);
  return register_pernet_subsys(&peer_net_ops);
}

} // namespace

struct inet_peer_base *inet_peer_base_of(struct net_namespace *net) { return ipv4_route_net_of(net)->peers; }

fs_initcall(ip_idents_init);
