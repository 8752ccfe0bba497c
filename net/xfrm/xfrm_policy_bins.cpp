// Prefixed IPsec policies: bins per (namespace, if_id, family, direction,
// type), each with a list for policies whose addresses are too coarse for a
// tree, a tree of destination prefixes (each node with a subtree of source
// prefixes) and a tree of source prefixes, so that a lookup collects at most
// four short candidate lists.  Everything changes under the policy lock.
#include "net/net_namespace.h"
#include "net/xfrm.h"
#include "xfrm_internal.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/jhash.h"
#include "nolvo/printk.h"
#include "nolvo/rbtree.h"
#include "nolvo/rhashtable.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

struct policy_bin_key {
  struct net_namespace *net;
  u32 if_id;
  u16 family;
  u8 dir;
  u8 type;
};
static_assert(sizeof(policy_bin_key) == 12);

struct policy_inexact_bin {
  policy_bin_key key;
  struct rhash_head table_link;
  struct list_head any_list;
  u32 generation;
  struct rb_tree_root dst_tree;
  struct rb_tree_root src_tree;
  struct list_head bins_link;
  struct rcu_entry free_rcu;
};

struct policy_prefix_node {
  struct rb_tree_node tree_link;
  xfrm_address addr;
  u8 prefix_len;
  struct rb_tree_root subtree;
  struct list_head policies;
  struct rcu_entry free_rcu;
};

namespace {

struct rhashtable bin_table;
bool bin_table_ready;

u32 bin_key_hash(const policy_bin_key *k, u32 seed) {
  u32 words[3] = {(u32)k->type << 24 | (u32)k->dir << 16 | k->family, k->if_id, k->net->hash_mix};
  return jhash2(words, 3, seed);
}
u32 bin_hash(const void *data, u32, u32 seed) { return bin_key_hash((const policy_bin_key *)data, seed); }
u32 bin_obj_hash(const void *obj, u32, u32 seed) {
  return bin_key_hash(&((const policy_inexact_bin *)obj)->key, seed);
}
int bin_compare(struct rhashtable_compare_arg *arg, const void *obj) {
  const policy_bin_key *k = (const policy_bin_key *)arg->key;
  const policy_bin_key *b = &((const policy_inexact_bin *)obj)->key;
  return !(k->net == b->net && k->dir == b->dir && k->type == b->type && k->family == b->family &&
           k->if_id == b->if_id);
}

const struct rhashtable_config bin_table_config = {
    0,
    sizeof(policy_bin_key),
    offsetof(policy_inexact_bin, key),
    offsetof(policy_inexact_bin, table_link),
    0,
    0,
    true,
    bin_hash,
    bin_obj_hash,
    bin_compare,
};

// ---- addresses and prefixes -----------------------------------------------------------------------

bool prefix_uses_any_list(const xfrm_address *a, u8 n, u16 family) {
  if (xfrm_addr_any(a, family)) return true;
  return family == XFRM_AF_INET ? n < 16 : n < 48;
}

int cmp_words(u32 a, u32 b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

int policy_addr_delta(const xfrm_address *a, const xfrm_address *b, u8 prefix_len, u16 family) {
  if (family == XFRM_AF_INET) {
    if (prefix_len == 0) return 0;
    u32 mask = prefix_len >= 32 ? ~0u : ~0u << (32 - prefix_len);
    return cmp_words(xfrm_ntohl(a->a4) & mask, xfrm_ntohl(b->a4) & mask);
  }
  // An IPv6 address has 128 bits: a longer prefix compares all of them.
  if (prefix_len > 128) prefix_len = 128;
  unsigned int words = prefix_len / 32, bits = prefix_len % 32;
  if (words) {
    int d = memcmp(a->a6, b->a6, words * 4);
    if (d) return d < 0 ? -1 : 1;
  }
  if (bits) {
    u32 mask = ~0u << (32 - bits);
    return cmp_words(xfrm_ntohl(a->a6[words]) & mask, xfrm_ntohl(b->a6[words]) & mask);
  }
  return 0;
}

namespace {

policy_prefix_node *node_alloc(const xfrm_address *a, u8 n) {
  policy_prefix_node *node = (policy_prefix_node *)kzalloc(sizeof(*node), GFP_ATOMIC);
  if (!node) return nullptr;
  node->addr = *a;
  node->prefix_len = n;
  INIT_LIST_HEAD(&node->policies);
  return node;
}

void node_link(struct rb_tree_root *tree, policy_prefix_node *node, u16 family) {
  struct rb_tree_node **p = &tree->node, *parent = nullptr;
  while (*p) {
    parent = *p;
    policy_prefix_node *n = rb_entry(parent, policy_prefix_node, tree_link);
    int delta = policy_addr_delta(&node->addr, &n->addr, n->prefix_len < node->prefix_len ? n->prefix_len
                                                                                            : node->prefix_len,
                                  family);
    p = delta < 0 ? &parent->left : &parent->right;
  }
  rb_link_node(&node->tree_link, parent, p);
  rb_insert_color(&node->tree_link, tree);
}

// Re-inserts the flagged policies into a node's list, oldest first, after
// the last entry that sorts before them by priority, then position.  Every
// policy moved here belongs to the node's family and lies inside its prefix
// by one of its addresses; one that does not is a broken tree.
void inexact_list_reinsert(struct net_namespace *net, policy_prefix_node *node, u16 family) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  struct list_head *list = &node->policies;
  struct list_head *pos;
  for (pos = ns->policy_all.prev; pos != &ns->policy_all; pos = pos->prev) {
    xfrm_policy_walk_entry *e = container_of(pos, xfrm_policy_walk_entry, all_link);
    if (e->dead) continue;
    xfrm_policy *p = container_of(e, xfrm_policy, walk_entry);
    if (!p->needs_reinsert) continue;
    p->needs_reinsert = false;
    WARN_ON_ONCE(p->family != family ||
                 (policy_addr_delta(&p->selector.daddr, &node->addr, node->prefix_len, family) &&
                  policy_addr_delta(&p->selector.saddr, &node->addr, node->prefix_len, family)));
    struct list_head *after = list;
    xfrm_policy *q;
    list_for_each_entry(q, list, by_dst_link) {
      if (q->priority < p->priority || (q->priority == p->priority && q->position < p->position))
        after = &q->by_dst_link;
    }
    list_add(&p->by_dst_link, after);
  }
}

// Moves a node's policies into `to` (whose address and length are final).
void move_policies(struct net_namespace *net, struct list_head *from, policy_prefix_node *to, u16 family) {
  xfrm_policy *p, *n;
  list_for_each_entry_safe(p, n, from, by_dst_link) {
    p->needs_reinsert = true;
    list_del_init(&p->by_dst_link);
  }
  inexact_list_reinsert(net, to, family);
}

void node_free(policy_prefix_node *node) { kfree_rcu(node, free_rcu); }

void subtree_insert_node(struct net_namespace *net, struct rb_tree_root *tree, policy_prefix_node *w, u16 family);

// Merges node v (already out of its tree) into n: v's subtree nodes go into
// n's subtree, v's policies into n's list.
void node_merge(struct net_namespace *net, policy_prefix_node *v, policy_prefix_node *n, u16 family) {
  while (struct rb_tree_node *first = rb_first(&v->subtree)) {
    rb_erase(first, &v->subtree);
    subtree_insert_node(net, &n->subtree, rb_entry(first, policy_prefix_node, tree_link), family);
  }
  move_policies(net, &v->policies, n, family);
  node_free(v);
}

// Puts a node taken out of another subtree into `tree`: where it overlaps a
// node there (equal under the shorter of the two lengths), its policies move
// into that node, which takes the shorter length and is itself re-inserted
// when the length changed.
void subtree_insert_node(struct net_namespace *net, struct rb_tree_root *tree, policy_prefix_node *w, u16 family) {
  for (;;) {
    struct rb_tree_node *p = tree->node;
    policy_prefix_node *overlap = nullptr;
    while (p) {
      policy_prefix_node *n = rb_entry(p, policy_prefix_node, tree_link);
      u8 len = n->prefix_len < w->prefix_len ? n->prefix_len : w->prefix_len;
      int delta = policy_addr_delta(&w->addr, &n->addr, len, family);
      if (!delta) {
        overlap = n;
        break;
      }
      p = delta < 0 ? p->left : p->right;
    }
    if (!overlap) {
      node_link(tree, w, family);
      return;
    }
    // The node takes the shorter length before the policies move in, so
    // that each of them lies inside it; when the lengths differed it is
    // itself put back into the tree.
    bool changed = w->prefix_len != overlap->prefix_len;
    if (w->prefix_len < overlap->prefix_len) overlap->prefix_len = w->prefix_len;
    move_policies(net, &w->policies, overlap, family);
    while (struct rb_tree_node *first = rb_first(&w->subtree)) {
      rb_erase(first, &w->subtree);
      subtree_insert_node(net, &overlap->subtree, rb_entry(first, policy_prefix_node, tree_link), family);
    }
    node_free(w);
    if (!changed) return;
    rb_erase(&overlap->tree_link, tree);
    w = overlap;
  }
}

// The node for prefix (a, n), created or widened as needed; null when it
// cannot be allocated.
policy_prefix_node *prefix_tree_insert(struct net_namespace *net, struct rb_tree_root *tree, const xfrm_address *a,
                                       u8 n, u16 family) {
  policy_prefix_node *reused = nullptr;
restart:
  struct rb_tree_node **p = &tree->node, *parent = nullptr;
  while (*p) {
    parent = *p;
    policy_prefix_node *node = rb_entry(parent, policy_prefix_node, tree_link);
    int delta = policy_addr_delta(a, &node->addr, node->prefix_len, family);
    if (!delta && n >= node->prefix_len) {
      WARN_ON_ONCE(reused);
      return node;
    }
    if (n < node->prefix_len && !policy_addr_delta(a, &node->addr, n, family)) {
      // The node lies inside the new, shorter prefix.
      rb_erase(parent, tree);
      if (!reused) {
        reused = node;
        reused->addr = *a;
        reused->prefix_len = n;
      } else {
        node_merge(net, node, reused, family);
      }
      goto restart;
    }
    p = delta < 0 ? &parent->left : &parent->right;
  }
  policy_prefix_node *node = reused ? reused : node_alloc(a, n);
  if (!node) return nullptr;
  rb_link_node(&node->tree_link, parent, p);
  rb_insert_color(&node->tree_link, tree);
  return node;
}

policy_prefix_node *prefix_tree_lookup(const struct rb_tree_root *tree, const u32 *generation,
                                       const xfrm_address *a, u16 family) {
  for (;;) {
    u32 seq = seqcount_read_begin(generation);
    const struct rb_tree_node *p = READ_ONCE(tree->node);
    while (p) {
      policy_prefix_node *node = rb_entry(p, policy_prefix_node, tree_link);
      int delta = policy_addr_delta(a, &node->addr, node->prefix_len, family);
      if (!delta) return node;
      p = delta < 0 ? READ_ONCE(p->left) : READ_ONCE(p->right);
    }
    if (!seqcount_read_retry(generation, seq)) return nullptr;
  }
}

// Removes empty nodes (deepest first); true when the tree is empty after.
bool tree_prune(struct rb_tree_root *tree) {
  struct rb_tree_node *p = rb_first(tree);
  while (p) {
    struct rb_tree_node *next = rb_next(p);
    policy_prefix_node *node = rb_entry(p, policy_prefix_node, tree_link);
    tree_prune(&node->subtree);
    if (RB_EMPTY_ROOT(&node->subtree) && list_empty(&node->policies)) {
      rb_erase(p, tree);
      node_free(node);
    }
    p = next;
  }
  return RB_EMPTY_ROOT(tree);
}

void bin_free(policy_inexact_bin *bin) { kfree_rcu(bin, free_rcu); }

}  // namespace

int xfrm_policy_bins_start(void) {
  if (bin_table_ready) return 0;
  int err = rhashtable_init(&bin_table, &bin_table_config);
  if (!err) bin_table_ready = true;
  return err;
}

struct policy_inexact_bin *inexact_bin_lookup(struct net_namespace *net, u8 type, u16 family, int dir, u32 if_id) {
  policy_bin_key key = {net, if_id, family, (u8)dir, type};
  return rhashtable_lookup_fast<policy_inexact_bin>(&bin_table, &key);
}

policy_inexact_bin *inexact_bin_get(xfrm_policy *p, int dir) {
  policy_inexact_bin *bin = inexact_bin_lookup(p->net, p->type, p->family, dir, p->if_id);
  if (bin) return bin;
  bin = (policy_inexact_bin *)kzalloc(sizeof(*bin), GFP_ATOMIC);
  if (!bin) return nullptr;
  bin->key = {p->net, p->if_id, p->family, (u8)dir, p->type};
  INIT_LIST_HEAD(&bin->any_list);
  INIT_LIST_HEAD(&bin->bins_link);
  policy_inexact_bin *winner =
      (policy_inexact_bin *)__rhashtable_insert_fast(&bin_table, &bin->key, &bin->table_link);
  if (IS_ERR(winner)) {
    kfree(bin);
    return nullptr;
  }
  if (winner) {
    kfree(bin);
    return winner;
  }
  list_add(&bin->bins_link, &ipsec_net(p->net)->inexact_bins);
  return bin;
}

struct list_head *inexact_chain_alloc(policy_inexact_bin *bin, xfrm_policy *p, int) {
  const xfrm_selector *sel = &p->selector;
  bool dst_any = prefix_uses_any_list(&sel->daddr, sel->dst_prefix_len, p->family);
  bool src_any = prefix_uses_any_list(&sel->saddr, sel->src_prefix_len, p->family);
  if (dst_any && src_any) return &bin->any_list;
  struct list_head *chain = nullptr;
  seqcount_write_begin(&bin->generation);
  if (dst_any) {
    policy_prefix_node *n = prefix_tree_insert(p->net, &bin->src_tree, &sel->saddr, sel->src_prefix_len, p->family);
    if (n) chain = &n->policies;
  } else {
    policy_prefix_node *n = prefix_tree_insert(p->net, &bin->dst_tree, &sel->daddr, sel->dst_prefix_len, p->family);
    if (n && src_any) {
      chain = &n->policies;
    } else if (n) {
      policy_prefix_node *s = prefix_tree_insert(p->net, &n->subtree, &sel->saddr, sel->src_prefix_len, p->family);
      if (s) chain = &s->policies;
    }
  }
  seqcount_write_end(&bin->generation);
  return chain;
}

void inexact_bin_prune(struct policy_inexact_bin *bin, bool namespace_exit) {
  seqcount_write_begin(&bin->generation);
  bool dst_empty = tree_prune(&bin->dst_tree);
  bool src_empty = tree_prune(&bin->src_tree);
  seqcount_write_end(&bin->generation);
  if (!dst_empty || !src_empty || !list_empty(&bin->any_list)) {
    WARN_ON(namespace_exit);
    return;
  }
  if (rhashtable_remove_fast(&bin_table, &bin->table_link) == 0) {
    list_del(&bin->bins_link);
    bin_free(bin);
  }
}

void inexact_prune_all(struct net_namespace *net, bool namespace_exit) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  policy_inexact_bin *bin, *n;
  list_for_each_entry_safe(bin, n, &ns->inexact_bins, bins_link) inexact_bin_prune(bin, namespace_exit);
}

struct xfrm_policy *inexact_policy_insert(struct xfrm_policy *policy, int dir, bool exclusive) {
  struct ipsec_namespace_state *ns = ipsec_net(policy->net);
  policy_inexact_bin *bin = inexact_bin_get(policy, dir);
  if (!bin) return (xfrm_policy *)ERR_PTR(-ENOMEM);
  struct list_head *chain = inexact_chain_alloc(bin, policy, dir);
  if (!chain) {
    inexact_bin_prune(bin, false);
    return (xfrm_policy *)ERR_PTR(-ENOMEM);
  }
  struct list_head *after;
  xfrm_policy *replaced;
  int err = xfrm_policy_chain_place(chain, offsetof(xfrm_policy, by_dst_link), policy, exclusive, &after, &replaced);
  if (err) {
    inexact_bin_prune(bin, false);
    return (xfrm_policy *)ERR_PTR(err);
  }
  list_add(&policy->by_dst_link, after ? after : chain);

  // The direction's list keeps every prefixed policy in chain order; the
  // positions number it.
  xfrm_policy *ignored;
  xfrm_policy_chain_place(&ns->policy_inexact[dir], offsetof(xfrm_policy, inexact_link), policy, false, &after,
                          &ignored);
  list_add(&policy->inexact_link, after ? after : &ns->policy_inexact[dir]);
  u32 pos = 0;
  xfrm_policy *p;
  list_for_each_entry(p, &ns->policy_inexact[dir], inexact_link) p->position = pos++;
  // A replaced policy is unlinked by the caller; the bin is pruned then.
  return replaced;
}

bool inexact_candidates_find(struct inexact_candidates *c, struct policy_inexact_bin *bin, const xfrm_address *saddr,
                             const xfrm_address *daddr) {
  u16 family = bin->key.family;
  c->lists[INEXACT_ANY] = &bin->any_list;
  c->lists[INEXACT_BOTH] = c->lists[INEXACT_DST] = c->lists[INEXACT_SRC] = nullptr;
  policy_prefix_node *d = prefix_tree_lookup(&bin->dst_tree, &bin->generation, daddr, family);
  if (d) {
    c->lists[INEXACT_DST] = &d->policies;
    policy_prefix_node *b = prefix_tree_lookup(&d->subtree, &bin->generation, saddr, family);
    if (b) c->lists[INEXACT_BOTH] = &b->policies;
  }
  policy_prefix_node *s = prefix_tree_lookup(&bin->src_tree, &bin->generation, saddr, family);
  if (s) c->lists[INEXACT_SRC] = &s->policies;
  return true;
}
