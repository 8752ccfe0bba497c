// Per-remote peer records: key, rate-limit tokens, idle time.
#pragma once

#include "nolvo/rbtree.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"

inline constexpr unsigned int INET_PEER_MAXDEPTH = 32;

// IPv4 keys use two words: the address and the layer-3 master index.
struct inet_peer_key {
  u32 words[4];
  u16 family;
};

struct inet_peer {
  struct rb_tree_node node;
  struct inet_peer_key key;
  u32 metrics[17];
  u32 rate_tokens;
  u32 redirect_count;
  unsigned long last_refill;
  union {
    int frag_sequence;
    struct rcu_entry rcu;
  };
  u32 idle_since;
  refcount_t refcnt;
};

struct inet_peer_base {
  struct rb_tree_root root;
  u32 seq;  // even: stable
  spinlock_t lock;
  int total;
};

// One bucket of the IP identifier table: its counter and the tick it last
// advanced at.
struct ip_ident_bucket {
  u32 counter;
  u32 stamp;
};
static_assert(sizeof(struct ip_ident_bucket) == 8, "bucket size");
// Fills the counters of a zeroed table with random bytes.
void ip_idents_fill(struct ip_ident_bucket *table, unsigned long count);

extern int inet_peer_threshold, inet_peer_minttl, inet_peer_maxttl;

void inet_peer_base_init(struct inet_peer_base *base);
struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inet_peer_key *key, int create);
void inet_putpeer(struct inet_peer *p);
bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout);
void inetpeer_invalidate_tree(struct inet_peer_base *base);
