// The IPsec policy database of a namespace: exact policies in per-direction
// destination hashes, prefixed ones in per-direction ordered lists, every
// policy in the all-list and (main and sub policies) in the index hash;
// per-socket policies, lifetimes, and the doubling and re-layout of the hashes.
#include "net/ip6_fib.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "net/sock.h"
#include "net/xfrm.h"
#include "xfrm_internal.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jhash.h"
#include "nolvo/jiffies.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"

// Bundle entries of every family come from here.
struct kmem_cache *xfrm_dst_cache;

namespace {

// Slot number for net_generic, filled in when ipsec_net_ops is registered; ipsec_net gives nothing
// usable before that.
unsigned int ipsec_net_id;
u32 policy_index_generator;
// Keeps the doubling and the re-layout from overlapping, as both replace or relink the tables. It
// is shared by all namespaces and taken before policy_lock.
DEFINE_MUTEX(policy_hash_resize_mutex);

struct ipsec_namespace_state *pernet(struct xfrm_policy *p) { return ipsec_net(p->net); }

// ---- hashing -----------------------------------------------------------------------------------

u32 prefix_mask4(unsigned int n) { return n == 0 ? 0 : n >= 32 ? 0xffffffffu : ~0u << (32 - n); }

// Whole words are hashed and the leftover bits become the seed: a length of 60 hashes word 0 and
// seeds with word 1 masked by 0xfffffff0. At 128 there is no leftover, so the word past the end is
// not read.
u32 hash_prefix6(const xfrm_address *a, unsigned int n) {
  u32 words = n / 32;
  u32 initval = 0;
  if (n % 32) initval = xfrm_ntohl(a->a6[words]) & prefix_mask4(n % 32);
  return jhash2((const u32 *)a->a6, words, initval);
}

// Only the first dbits and sbits of the addresses count, so a selector at least that long and a
// packet it covers land in the same chain. A change of the lengths therefore calls for rehashing
// every entry. Other families get bucket 0.
u32 policy_hash(const xfrm_address *daddr, const xfrm_address *saddr, u16 family, unsigned int mask, u8 dbits,
                u8 sbits) {
  u32 h = 0;
  if (family == XFRM_AF_INET) {
    u32 words[2] = {xfrm_ntohl(daddr->a4) & prefix_mask4(dbits), xfrm_ntohl(saddr->a4) & prefix_mask4(sbits)};
    h = jhash2(words, 2, 0);
  } else if (family == XFRM_AF_INET6) {
    h = hash_prefix6(daddr, dbits) ^ hash_prefix6(saddr, sbits);
  }
  // Folds the upper half into the low bits the mask keeps: 0x00050003 with mask 7 gives 3 ^ 5 = 6.
  return (h ^ (h >> 16)) & mask;
}

void policy_thresholds(const xfrm_policy_hash *ph, u16 family, u8 *dbits, u8 *sbits) {
  if (family == XFRM_AF_INET6) {
    *dbits = ph->dst_bits6;
    *sbits = ph->src_bits6;
  } else {
    *dbits = ph->dst_bits4;
    *sbits = ph->src_bits4;
  }
}

// Whether a selector is prefixed under a direction's thresholds.
bool selector_prefixed(const xfrm_policy_hash *ph, const xfrm_selector *sel, u16 family) {
  u8 dbits, sbits;
  policy_thresholds(ph, family, &dbits, &sbits);
  // One short side is enough: under 32/32 thresholds, a selector from a /24 to a /32 goes to the
  // ordered lists.
  return sel->dst_prefix_len < dbits || sel->src_prefix_len < sbits;
}

// The exact chain a selector belongs to, or null when it is prefixed.
struct list_head *policy_exact_chain(struct ipsec_namespace_state *ns, const xfrm_selector *sel, u16 family,
                                     int dir) {
  // Table, mask and thresholds are replaced together by the work items, so a caller that uses the
  // chain must hold policy_lock.
  xfrm_policy_hash *ph = &ns->policy_by_dst[dir];
  u8 dbits, sbits;
  if (selector_prefixed(ph, sel, family)) return nullptr;
  policy_thresholds(ph, family, &dbits, &sbits);
  return &ph->table[policy_hash(&sel->daddr, &sel->saddr, family, ph->mask, dbits, sbits)];
}

// Indexes step by 8 and their low three bits are the direction, so the next byte is mixed in to
// spread them: 0x209 with mask 15 gives 0x209 ^ 0x2 = 0x20b, bucket 11.
unsigned int index_bucket(u32 index, unsigned int mask) { return (index ^ (index >> 8)) & mask; }

// ---- the chain rule ----------------------------------------------------------------------------

bool policy_matches(const xfrm_policy *a, const xfrm_policy *b) {
  // Priority is left out on purpose of the key: a policy that differs in priority alone counts as
  // the same one and is replaced. The selectors are compared byte for byte.
  return a->type == b->type && a->if_id == b->if_id && !memcmp(&a->selector, &b->selector, sizeof(a->selector)) &&
         a->mark.value == b->mark.value && a->mark.mask == b->mark.mask;
}

void chain_link(struct list_head *chain, struct list_head *node, struct list_head *after) {
  // A null `after` puts the node at the head of the chain.
  list_add(node, after ? after : chain);
}

// ---- linking -----------------------------------------------------------------------------------

bool policy_linked(const xfrm_policy *p) { return !list_empty(&p->walk_entry.all_link); }

// Call with policy_lock held. The list takes a reference of its own. New policies go to the front
// of policy_all, so a reverse walk sees the oldest first, which the rebuild relies on.
void policy_link(xfrm_policy *p, int dir) {
  struct ipsec_namespace_state *ns = pernet(p);
  list_add(&p->walk_entry.all_link, &ns->policy_all);
  ns->policy_count[dir]++;
  xfrm_pol_hold(p);
}

// Takes a policy out of every structure; null when it was not linked.
xfrm_policy *policy_unlink(xfrm_policy *p, int dir) {
  // Call with policy_lock held. The list's reference passes to the caller, who hands it to
  // policy_kill. When two deletions race, the second finds all_link empty and gets null, so that
  // reference is dropped once.
  struct ipsec_namespace_state *ns = pernet(p);
  if (!policy_linked(p)) return nullptr;
  // Socket policies are in none of these three lists, and list_del_init keeps the emptiness tests
  // valid afterwards.
  if (!list_empty(&p->by_dst_link)) list_del_init(&p->by_dst_link);
  if (!list_empty(&p->inexact_link)) list_del_init(&p->inexact_link);
  if (!list_empty(&p->by_index_link)) list_del_init(&p->by_index_link);
  list_del_init(&p->walk_entry.all_link);
  ns->policy_count[dir]--;
  return p;
}

bool index_in_use(struct ipsec_namespace_state *ns, u32 index) {
  xfrm_policy *p;
  list_for_each_entry(p, &ns->policy_by_index[index_bucket(index, ns->policy_index_mask)], by_index_link)
    if (p->index == index) return true;
  return false;
}

void hold_queue_move(xfrm_policy *old_policy, xfrm_policy *new_policy) {
  xfrm_policy_queue *oq = &old_policy->hold_queue;
  xfrm_policy_queue *nq = &new_policy->hold_queue;
  if (skb_queue_empty(&oq->packets)) return;
  // A pending hold timer owns a reference to its policy. Stopping it gives that one back, and
  // arming the new policy's timer takes another, unless it was already pending.
  if (del_timer(&oq->hold_timer)) xfrm_pol_put(old_policy);
  while (struct skbuff *skb = __skb_dequeue(&oq->packets)) __skb_queue_tail(&nq->packets, skb);
  nq->timeout = 10;
  if (!mod_timer(&nq->hold_timer, jiffies)) xfrm_pol_hold(new_policy);
}

// Expects a policy already taken out by policy_unlink and uses up the reference that call handed
// over. policy_lock must not be needed by the final put, so callers release it first.
void policy_kill(xfrm_policy *p) {
  spin_lock_bh(&p->lock);
  // Set under the policy's lock, so a lifetime handler that gets the lock later sees it and does
  // no more than drop its own reference.
  p->walk_entry.dead = 1;
  atomic_inc(&p->generation);
  if (del_timer(&p->hold_queue.hold_timer)) xfrm_pol_put(p);
  skb_queue_purge(&p->hold_queue.packets);
  // A non-zero result means the timer was pending and its reference is dropped here; a handler
  // already running drops its own.
  if (del_timer(&p->lifetime_timer)) xfrm_pol_put(p);
  spin_unlock_bh(&p->lock);
  xfrm_pol_put(p);
}

// Routes cached before a policy change may carry the wrong transforms, so they are invalidated.
// The IPv6 flush is a pointer that can be null, hence the test.
void route_generation_bump(struct net_namespace *net, u16 family) {
  if (family == XFRM_AF_INET) ip_route_cache_flush(net);
  else if (family == XFRM_AF_INET6 && __fib6_flush_trees) __fib6_flush_trees(net);
}

// ---- lifetimes ---------------------------------------------------------------------------------

unsigned long seconds_to_ticks(s64 seconds) {
  // Long waits are cut to a fixed number of ticks, which keeps the product from overflowing; the
  // timer then fires early, works out the rest and is armed again.
  if (seconds >= 21474835) return 0x7ffffffe;
  return (unsigned long)seconds * HZ;
}

void policy_lifetime_expire(struct wheel_timer *timer) {
  xfrm_policy *p = container_of(timer, xfrm_policy, lifetime_timer);
  // The direction is in the index's low three bits, for socket policies too, whose directions
  // start at XFRM_POLICY_MAX.
  int dir = p->index & 7;
  bool warn = false;
  s64 now = ktime_get_real_seconds();
  s64 next = S64_MAX;

  spin_lock(&p->lock);
  // The policy may have been killed while this handler waited for the lock, or just before it
  // armed the timer again, so the dead case ends here with the timer's reference dropped.
  if (p->walk_entry.dead) {
    spin_unlock(&p->lock);
    xfrm_pol_put(p);
    return;
  }
  // Until its first use, a policy's use limits count from the time it was added.
  s64 use_base = p->usage.used_at ? (s64)p->usage.used_at : (s64)p->usage.added_at;
  if (p->limits.hard_add_seconds) {
    // Seconds left: a limit of 3600 on a policy added at 1000 leaves 600 when now is 4000. Zero or
    // less means expired, and the smallest remainder sets the next run.
    s64 t = (s64)p->limits.hard_add_seconds + (s64)p->usage.added_at - now;
    if (t <= 0) goto expired;
    if (t < next) next = t;
  }
  if (p->limits.hard_use_seconds) {
    s64 t = (s64)p->limits.hard_use_seconds + use_base - now;
    if (t <= 0) goto expired;
    if (t < next) next = t;
  }
  if (p->limits.soft_add_seconds) {
    s64 t = (s64)p->limits.soft_add_seconds + (s64)p->usage.added_at - now;
    // A soft limit only warns. It stays passed, so the next run is at most 30 seconds away and the
    // warning repeats until a hard limit ends the policy or it is deleted.
    if (t <= 0) {
      warn = true;
      t = 30;
    }
    if (t < next) next = t;
  }
  if (p->limits.soft_use_seconds) {
    s64 t = (s64)p->limits.soft_use_seconds + use_base - now;
    if (t <= 0) {
      warn = true;
      t = 30;
    }
    if (t < next) next = t;
  }
  spin_unlock(&p->lock);
  if (warn) km_policy_expired(p, dir, 0, 0);
  // mod_timer returns 0 when the timer was not pending, and that new arming needs a reference; the
  // put below drops the one of the run now ending.
  if (next != S64_MAX && !mod_timer(&p->lifetime_timer, jiffies + seconds_to_ticks(next))) xfrm_pol_hold(p);
  xfrm_pol_put(p);
  return;

expired:
  // xfrm_policy_delete ends in policy_kill, which takes this same lock, so it is released first.
  // The hard expiry is announced only if this call was the one that removed the policy.
  spin_unlock(&p->lock);
  if (!xfrm_policy_delete(p, dir)) km_policy_expired(p, dir, 1, 0);
  xfrm_pol_put(p);
}


// ---- hash doubling and re-layout -----------------------------------------------------------------

// Moves one old bucket into a new table by passes: the first remaining entry
// leads each pass and those hashing alike follow it in their old order.
void policy_bucket_move(struct list_head *old_chain, struct list_head *table, unsigned int mask, int dir,
                        struct ipsec_namespace_state *ns) {
  xfrm_policy_hash *ph = &ns->policy_by_dst[dir];
  // For A, B, C where A and C share a new bucket, the first pass moves A and C and the second
  // moves B. The leader always moves itself, so each pass shortens the chain.
  while (!list_empty(old_chain)) {
    xfrm_policy *first = list_first_entry(old_chain, xfrm_policy, by_dst_link);
    u8 dbits, sbits;
    policy_thresholds(ph, first->family, &dbits, &sbits);
    unsigned int h0 = policy_hash(&first->selector.daddr, &first->selector.saddr, first->family, mask, dbits, sbits);
    // Starting at the bucket's head is enough: doubling adds one bit to the mask, so a new bucket
    // is fed by a single old one. Appending behind prev keeps the priority order.
    struct list_head *prev = &table[h0];
    xfrm_policy *p, *n;
    list_for_each_entry_safe(p, n, old_chain, by_dst_link) {
      policy_thresholds(ph, p->family, &dbits, &sbits);
      if (policy_hash(&p->selector.daddr, &p->selector.saddr, p->family, mask, dbits, sbits) != h0) continue;
      list_del(&p->by_dst_link);
      list_add(&p->by_dst_link, prev);
      prev = &p->by_dst_link;
    }
  }
}

void policy_hash_resize_work(struct work_item *work) {
  struct ipsec_namespace_state *ns = container_of(work, struct ipsec_namespace_state, policy_resize_work);
  mutex_lock(&policy_hash_resize_mutex);
  unsigned int total = 0;
  for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) total += ns->policy_count[dir];
  for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
    xfrm_policy_hash *ph = &ns->policy_by_dst[dir];
    // Growth starts when there are as many policies as buckets: with 8 buckets the mask is 7, and
    // the eighth policy makes 8 > 7.
    if (ns->policy_count[dir] <= ph->mask || ph->mask + 1 >= POLICY_HASH_MAX) continue;
    unsigned int new_size = 2 * (ph->mask + 1);
    struct list_head *table = (struct list_head *)ipsec_hash_alloc(new_size * sizeof(struct list_head));
    // Without memory the old table simply stays in use, and a later insert can schedule the work
    // again.
    if (!table) continue;
    for (unsigned int i = 0; i < new_size; i++) INIT_LIST_HEAD(&table[i]);
    struct list_head *old = ph->table;
    unsigned int old_size = ph->mask + 1;
    spin_lock_bh(&ns->policy_lock);
    // While entries move between tables, a lookup without the lock could miss a policy; the write
    // section makes such readers try again.
    seqcount_write_begin(&ns->policy_hash_generation);
    for (int i = (int)old_size - 1; i >= 0; i--) policy_bucket_move(&old[i], table, new_size - 1, dir, ns);
    ph->table = table;
    ph->mask = new_size - 1;
    seqcount_write_end(&ns->policy_hash_generation);
    spin_unlock_bh(&ns->policy_lock);
    // Readers under RCU may still be on the old bucket heads, so the memory is freed only after a
    // grace period.
    synchronize_rcu();
    ipsec_hash_free(old, old_size * sizeof(struct list_head));
  }
  // The index table is sized by the sum over the main directions, because they all share it;
  // socket policies are not in it and not in the total.
  if (total > ns->policy_index_mask && ns->policy_index_mask + 1 < POLICY_HASH_MAX) {
    unsigned int new_size = 2 * (ns->policy_index_mask + 1);
    struct list_head *table = (struct list_head *)ipsec_hash_alloc(new_size * sizeof(struct list_head));
    if (table) {
      for (unsigned int i = 0; i < new_size; i++) INIT_LIST_HEAD(&table[i]);
      struct list_head *old = ns->policy_by_index;
      unsigned int old_size = ns->policy_index_mask + 1;
      spin_lock_bh(&ns->policy_lock);
      for (unsigned int i = 0; i < old_size; i++) {
        xfrm_policy *p, *n;
        list_for_each_entry_safe(p, n, &old[i], by_index_link) {
          list_del(&p->by_index_link);
          // Order within an index chain does not matter, as lookups compare the whole index, so
          // entries just go to the front.
          list_add(&p->by_index_link, &table[index_bucket(p->index, new_size - 1)]);
        }
      }
      ns->policy_by_index = table;
      ns->policy_index_mask = new_size - 1;
      spin_unlock_bh(&ns->policy_lock);
      synchronize_rcu();
      ipsec_hash_free(old, old_size * sizeof(struct list_head));
    }
  }
  mutex_unlock(&policy_hash_resize_mutex);
}

void policy_hash_rebuild_work(struct work_item *work) {
  struct ipsec_namespace_state *ns = container_of(work, struct ipsec_namespace_state, hash_thresholds.rebuild_work);
  mutex_lock(&policy_hash_resize_mutex);
  u8 d4, s4, d6, s6;
  u32 seq;
  do {
    // The four lengths are set together by xfrm_policy_set_thresholds; reading again until the
    // sequence holds still avoids a mix of old and new ones.
    seq = seqcount_read_begin(&ns->hash_thresholds.lock);
    d4 = ns->hash_thresholds.out_dst_bits4;
    s4 = ns->hash_thresholds.out_src_bits4;
    d6 = ns->hash_thresholds.out_dst_bits6;
    s6 = ns->hash_thresholds.out_src_bits6;
  } while (seqcount_read_retry(&ns->hash_thresholds.lock, seq));

  // The thresholds each direction gets: in and forward swap the roles.
  xfrm_policy_hash wanted[XFRM_POLICY_MAX] = {};
  for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
    xfrm_policy_hash *w = &wanted[dir];
    if (dir == XFRM_POLICY_OUT) {
      w->dst_bits4 = d4, w->src_bits4 = s4, w->dst_bits6 = d6, w->src_bits6 = s6;
    } else {
      // Remote and local ends trade places on the way in: an outbound setting of destination 24
      // and source 32 becomes destination 32 and source 24.
      w->dst_bits4 = s4, w->src_bits4 = d4, w->dst_bits6 = s6, w->src_bits6 = d6;
    }
  }

  spin_lock_bh(&ns->policy_lock);
  seqcount_write_begin(&ns->policy_hash_generation);
  xfrm_policy *p;
  // Before anything is taken out, every bin and prefix node a policy needs
  // under the new thresholds is made (they stay until the final pruning), so
  // that putting the policies back cannot fail; when one cannot be made, the
  // old layout stays.
  list_for_each_entry_reverse(p, &ns->policy_all, walk_entry.all_link) {
    // This test has to come first: policy_all also holds the cursors of unfinished walks, marked
    // dead, and these are not policies, so no other field of p may be read for them.
    if (p->walk_entry.dead) continue;
    int dir = p->index & 7;
    // Socket policies have directions from XFRM_POLICY_MAX up and are found through their socket,
    // so they need no bin.
    if (dir >= XFRM_POLICY_MAX || !selector_prefixed(&wanted[dir], &p->selector, p->family)) continue;
    struct policy_inexact_bin *bin = inexact_bin_get(p, dir);
    if (!bin || !inexact_chain_alloc(bin, p, dir)) goto prune;
  }
  // Every lookup structure is emptied.
  for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
    xfrm_policy *n;
    list_for_each_entry_safe(p, n, &ns->policy_inexact[dir], inexact_link) {
      list_del_init(&p->inexact_link);
      list_del_init(&p->by_dst_link);
    }
    xfrm_policy_hash *ph = &ns->policy_by_dst[dir];
    for (unsigned int i = 0; i <= ph->mask; i++)
      list_for_each_entry_safe(p, n, &ph->table[i], by_dst_link) list_del_init(&p->by_dst_link);
    // The thresholds change while no policy is hashed; changing them with entries in place would
    // send lookups to the wrong chains.
    ph->dst_bits4 = wanted[dir].dst_bits4, ph->src_bits4 = wanted[dir].src_bits4;
    ph->dst_bits6 = wanted[dir].dst_bits6, ph->src_bits6 = wanted[dir].src_bits6;
  }
  // Oldest first, so that policies of equal priority, each placed behind its equals, end up in the
  // order they were added.
  list_for_each_entry_reverse(p, &ns->policy_all, walk_entry.all_link) {
    if (p->walk_entry.dead) continue;
    int dir = p->index & 7;
    if (dir >= XFRM_POLICY_MAX) continue;
    struct list_head *chain = policy_exact_chain(ns, &p->selector, p->family, dir);
    if (!chain) {
      xfrm_policy *r = inexact_policy_insert(p, dir, false);
      if (IS_ERR(r)) pr_warn_once("reinsert: %ld\n", PTR_ERR(r));
      continue;
    }
    struct list_head *after = nullptr;
    xfrm_policy *q;
    // Finds the last entry whose priority is not above the new one's: in 10, 20, 20, 30 a policy
    // of 20 goes behind the second 20.
    list_for_each_entry(q, chain, by_dst_link) if (q->priority <= p->priority) after = &q->by_dst_link;
    chain_link(chain, &p->by_dst_link, after);
  }
prune:
  // Reached both after a full re-layout and after a failed preparation; either way bins may have
  // been left without policies.
  inexact_prune_all(ns->net, false);
  seqcount_write_end(&ns->policy_hash_generation);
  spin_unlock_bh(&ns->policy_lock);
  mutex_unlock(&policy_hash_resize_mutex);
}

}  // namespace

// Finds where a policy goes and which one it replaces, without changing the chain. Lower priority
// values come first and equal ones keep their order of arrival. The caller holds policy_lock,
// links the new policy and then unlinks the replaced one.
int xfrm_policy_chain_place(struct list_head *chain, size_t link_offset, struct xfrm_policy *policy, bool exclusive,
                            struct list_head **after, struct xfrm_policy **replaced) {
  *after = nullptr;
  *replaced = nullptr;
  for (struct list_head *pos = chain->next; pos != chain; pos = pos->next) {
    // The offset says which list member the chain runs through, so one routine can serve chains
    // built on different links of a policy.
    xfrm_policy *p = (xfrm_policy *)((char *)pos - link_offset);
    if (policy_matches(p, policy)) {
      if (WARN_ON_ONCE(*replaced)) goto other;
      if (exclusive) return -EEXIST;
      *replaced = p;
      // The old entry is not taken as `after`, since it is about to leave. Example: A 10, B 20
      // (the match), C 30 and a new priority of 25: B is noted, C stops the search, and the new
      // policy goes behind A.
      if (policy->priority > p->priority) continue;
      break;
    }
  other:
    if (p->priority <= policy->priority) {
      *after = pos;
      continue;
    }
    // The place is settled once a higher value turns up, but the search goes on until the match is
    // found, because a duplicate may sit further down.
    if (*replaced) break;
  }
  return 0;
}

// ---- the interface -------------------------------------------------------------------------------

struct list_head *xfrm_policy_exact_chain(struct ipsec_namespace_state *ns, const xfrm_selector *sel, u16 family,
                                          int dir) {
  return policy_exact_chain(ns, sel, family, dir);
}

struct ipsec_namespace_state *ipsec_net(const struct net_namespace *net) {
  return (struct ipsec_namespace_state *)net_generic(net, ipsec_net_id);
}

// Returns a zeroed, unlinked policy with one reference, which is the caller's, or null without
// memory. The links must be initialised, because policy_unlink and policy_linked test them for
// emptiness.
struct xfrm_policy *xfrm_policy_alloc(struct net_namespace *net, gfp_t flags) {
  xfrm_policy *p = (xfrm_policy *)kzalloc(sizeof(*p), flags);
  if (!p) return nullptr;
  p->net = net;
  INIT_LIST_HEAD(&p->by_dst_link);
  INIT_LIST_HEAD(&p->by_index_link);
  INIT_LIST_HEAD(&p->inexact_link);
  INIT_LIST_HEAD(&p->walk_entry.all_link);
  refcount_set(&p->refcount, 1);
  spin_lock_init(&p->lock);
  skb_queue_head_init(&p->hold_queue.packets);
  init_timer_key(&p->lifetime_timer, policy_lifetime_expire, 0, "xfrm_policy_lifetime", nullptr);
  init_timer_key(&p->hold_queue.hold_timer, hold_queue_process, 0, "xfrm_policy_hold", nullptr);
  return p;
}

void xfrm_policy_destroy(struct xfrm_policy *policy) {
  BUG_ON(!policy->walk_entry.dead);
  // A pending timer holds a reference, so none can be pending once the last one is gone; a failure
  // here means the counting went wrong.
  BUG_ON(timer_pending(&policy->lifetime_timer) || timer_pending(&policy->hold_queue.hold_timer));
  kfree(policy->security_context);
  // Lookups under RCU may still be reading the policy, so the memory goes after a grace period.
  kfree_rcu(policy, free_rcu);
}

u32 policy_index_generate(struct net_namespace *net, int dir, u32 wanted) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  // The low bits of an index name the direction a policy is counted and
  // unlinked under: an offered index naming another one is not taken.
  if ((wanted & 7) != (u32)dir) wanted = 0;
  for (;;) {
    u32 candidate;
    // An offered index gets one try; if it is taken, the next round falls back to the generator.
    if (wanted) {
      candidate = wanted;
      wanted = 0;
    } else {
      // Steps of 8 leave the low three bits to the direction: a generator value of 16 and
      // direction 1 give 17.
      candidate = policy_index_generator | (u32)dir;
      policy_index_generator += 8;
    }
    // Index 0 stands for no index, as in a freshly allocated policy. It can come up only for
    // direction 0, and 8 names that direction too.
    if (candidate == 0) candidate = 8;
    if (!index_in_use(ns, candidate)) return candidate;
  }
}

// Adds a policy, or swaps it for one with the same key when exclusive is false. On error nothing
// has been linked and the caller's reference is untouched; on success the database holds its own.
int xfrm_policy_insert(int dir, struct xfrm_policy *policy, bool exclusive) {
  struct ipsec_namespace_state *ns = pernet(policy);
  xfrm_policy *replaced;

  spin_lock_bh(&ns->policy_lock);
  struct list_head *chain = policy_exact_chain(ns, &policy->selector, policy->family, dir);
  if (chain) {
    struct list_head *after;
    int err = xfrm_policy_chain_place(chain, offsetof(xfrm_policy, by_dst_link), policy, exclusive, &after,
                                      &replaced);
    if (err) {
      spin_unlock_bh(&ns->policy_lock);
      return err;
    }
    chain_link(chain, &policy->by_dst_link, after);
  } else {
    // Returns the policy being replaced, null when there is none, or an error pointer.
    replaced = inexact_policy_insert(policy, dir, exclusive);
    if (IS_ERR(replaced)) {
      spin_unlock_bh(&ns->policy_lock);
      return (int)PTR_ERR(replaced);
    }
  }
  policy_link(policy, dir);
  route_generation_bump(policy->net, policy->family);
  if (replaced) {
    // The waiting packets move over before the old policy is killed, for policy_kill throws away
    // what is left in its queue.
    hold_queue_move(replaced, policy);
    policy_unlink(replaced, dir);
    if (!chain) {
      struct policy_inexact_bin *bin =
          inexact_bin_lookup(policy->net, policy->type, policy->family, dir, policy->if_id);
      // Taking out the replaced policy may have left parts of the bin empty. The bin is looked up
      // again by the same key.
      if (bin) inexact_bin_prune(bin, false);
    }
  }
  // A replacement keeps the index, so whoever knows the policy by number still finds it. The old
  // entry has already left the index table, so the number is there once.
  policy->index = replaced ? replaced->index : policy_index_generate(policy->net, dir, policy->index);
  list_add(&policy->by_index_link, &ns->policy_by_index[index_bucket(policy->index, ns->policy_index_mask)]);
  policy->usage.added_at = ktime_get_real_seconds();
  policy->usage.used_at = 0;
  // The first run comes after a second, whatever the limits are; the handler then works out the
  // real wait, or stays idle if there are no limits.
  if (!mod_timer(&policy->lifetime_timer, jiffies + HZ)) xfrm_pol_hold(policy);
  spin_unlock_bh(&ns->policy_lock);

  // A replacement leaves the count as it was, so only a true addition can call for a larger table.
  if (replaced) policy_kill(replaced);
  else if (ns->policy_count[dir] > ns->policy_by_dst[dir].mask && ns->policy_by_dst[dir].mask + 1 < POLICY_HASH_MAX)
    schedule_work(&ns->policy_resize_work);
  return 0;
}

// Finds a policy by its full key. The result carries a reference for the caller, even when del has
// removed it. Not finding one gives null with *err left at 0, so callers must test the pointer.
struct xfrm_policy *xfrm_policy_bysel_ctx(struct net_namespace *net, const xfrm_mark *mark, u32 if_id, u8 type,
                                          int dir, const xfrm_selector *sel, void *ctx, bool del, int *err) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  xfrm_policy *found = nullptr, *p;
  *err = 0;
  spin_lock_bh(&ns->policy_lock);
  auto same = [&](xfrm_policy *q) {
    return q->type == type && q->if_id == if_id && q->mark.value == mark->value && q->mark.mask == mark->mask &&
           !memcmp(&q->selector, sel, sizeof(*sel));
  };
  struct list_head *chain = policy_exact_chain(ns, sel, sel->family, dir);
  if (chain) {
    list_for_each_entry(p, chain, by_dst_link) if (same(p)) {
      found = p;
      break;
    }
  } else if (struct policy_inexact_bin *bin = inexact_bin_lookup(net, type, sel->family, dir, if_id)) {
    // Each candidate list may hold it; the smallest position wins.
    inexact_candidates c;
    inexact_candidates_find(&c, bin, &sel->saddr, &sel->daddr);
    for (struct list_head *list : c.lists) {
      if (!list) continue;
      list_for_each_entry(p, list, by_dst_link) if (same(p)) {
        // An address pair can match several candidate lists, and each gives at most its first
        // match; the lowest position among them is the winner.
        if (!found || p->position < found->position) found = p;
        break;
      }
    }
    if (found) {
      xfrm_pol_hold(found);
      if (del) {
        policy_unlink(found, dir);
        // The bin is pruned under the same lock that took the policy out, before anything else can
        // use it.
        inexact_bin_prune(bin, false);
      }
    }
    spin_unlock_bh(&ns->policy_lock);
    // Done after the unlock. This drops the list's reference; the caller's own keeps the dead
    // policy readable.
    if (found && del) policy_kill(found);
    return found;
  }
  if (found) {
    xfrm_pol_hold(found);
    if (del) policy_unlink(found, dir);
  }
  spin_unlock_bh(&ns->policy_lock);
  if (found && del) policy_kill(found);
  return found;
}

struct xfrm_policy *xfrm_policy_byid(struct net_namespace *net, const xfrm_mark *mark, u32 if_id, u8 type, int dir,
                                     u32 index, bool del, int *err) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  xfrm_policy *found = nullptr, *p;
  *err = -ENOENT;
  // An index whose low bits name another direction cannot belong here. This is the case that
  // reports -ENOENT; a number that is just not in use gives null with *err at 0.
  if ((int)(index & 7) != dir) return nullptr;
  *err = 0;
  spin_lock_bh(&ns->policy_lock);
  list_for_each_entry(p, &ns->policy_by_index[index_bucket(index, ns->policy_index_mask)], by_index_link) {
    if (p->type == type && p->index == index && p->if_id == if_id && p->mark.value == mark->value &&
        p->mark.mask == mark->mask) {
      found = p;
      break;
    }
  }
  if (found) {
    xfrm_pol_hold(found);
    if (del) policy_unlink(found, dir);
  }
  spin_unlock_bh(&ns->policy_lock);
  if (found && del) policy_kill(found);
  return found;
}

// Timer, socket and management paths may all try to delete the same policy: the one that unlinks
// it gets 0, the others -ENOENT.
int xfrm_policy_delete(struct xfrm_policy *policy, int dir) {
  struct ipsec_namespace_state *ns = pernet(policy);
  spin_lock_bh(&ns->policy_lock);
  xfrm_policy *p = policy_unlink(policy, dir);
  spin_unlock_bh(&ns->policy_lock);
  if (!p) return -ENOENT;
  policy_kill(p);
  return 0;
}

int xfrm_policy_flush(struct net_namespace *net, u8 type, bool task_valid) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  bool deleted = false;
  spin_lock_bh(&ns->policy_lock);
again:
  xfrm_policy *p;
  list_for_each_entry(p, &ns->policy_all, walk_entry.all_link) {
    int dir = p->index & 7;
    // The dead test also skips walk cursors and must come before the type is read. Socket policies
    // are left to their sockets.
    if (p->walk_entry.dead || dir >= XFRM_POLICY_MAX || p->type != type) continue;
    policy_unlink(p, dir);
    spin_unlock_bh(&ns->policy_lock);
    policy_kill(p);
    deleted = true;
    spin_lock_bh(&ns->policy_lock);
    // The lock was dropped for the kill, so the next entry may be gone; the scan starts over from
    // the head. It ends because each round removes one policy.
    goto again;
  }
  if (deleted) inexact_prune_all(net, false);
  spin_unlock_bh(&ns->policy_lock);
  return deleted ? 0 : -ESRCH;
}

void xfrm_policy_walk_init(struct xfrm_policy_walk *walk, u8 type) {
  INIT_LIST_HEAD(&walk->walk.all_link);
  // Marks the cursor as no policy for everything that goes through policy_all.
  walk->walk.dead = 1;
  walk->type = type;
  walk->seq = 0;
}

// Calls fn for each policy of the wanted type and can stop and resume. fn runs with policy_lock
// held and bottom halves off, so it must not sleep or call back into functions that take the lock.
int xfrm_policy_walk(struct net_namespace *net, struct xfrm_policy_walk *walk,
                     int (*fn)(struct xfrm_policy *, int dir, int seq, void *), void *data) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  if (walk->type != XFRM_POLICY_TYPE_MAIN && walk->type != XFRM_POLICY_TYPE_SUB && walk->type != XFRM_POLICY_TYPE_ANY)
    return -EINVAL;
  bool linked = !list_empty(&walk->walk.all_link);
  // A count above zero without a linked cursor means an earlier call reached the end, so there is
  // nothing more to report.
  if (!linked && walk->seq != 0) return 0;
  int err = 0;
  spin_lock_bh(&ns->policy_lock);
  struct list_head *pos = linked ? walk->walk.all_link.next : ns->policy_all.next;
  for (; pos != &ns->policy_all; pos = pos->next) {
    xfrm_policy_walk_entry *e = container_of(pos, xfrm_policy_walk_entry, all_link);
    if (e->dead) continue;
    xfrm_policy *p = container_of(e, xfrm_policy, walk_entry);
    if (walk->type != XFRM_POLICY_TYPE_ANY && walk->type != p->type) continue;
    err = fn(p, p->index & 7, walk->seq, data);
    if (err) {
      list_del_init(&walk->walk.all_link);
      // The cursor goes in front of the policy fn refused, so the next call begins with that same
      // policy and none is lost or repeated, even if others are deleted meanwhile.
      list_add_tail(&walk->walk.all_link, &e->all_link);
      goto out;
    }
    walk->seq++;
  }
  if (walk->seq == 0) {
    err = -ENOENT;
    goto out;
  }
  list_del_init(&walk->walk.all_link);
out:
  spin_unlock_bh(&ns->policy_lock);
  return err;
}

void xfrm_policy_walk_done(struct xfrm_policy_walk *walk, struct net_namespace *net) {
  // Needed when a walk is given up halfway: the cursor lives in the caller's memory and would
  // otherwise stay linked in policy_all after that memory is gone.
  if (list_empty(&walk->walk.all_link)) return;
  struct ipsec_namespace_state *ns = ipsec_net(net);
  spin_lock_bh(&ns->policy_lock);
  list_del_init(&walk->walk.all_link);
  spin_unlock_bh(&ns->policy_lock);
}

void xfrm_policy_hash_rebuild(struct net_namespace *net) {
  schedule_work(&ipsec_net(net)->hash_thresholds.rebuild_work);
}

void xfrm_policy_set_thresholds(struct net_namespace *net, u8 dst4, u8 src4, u8 dst6, u8 src6) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  // Lets the rebuild take all four values as one set. The new layout is in force only after the
  // scheduled work has run, not when this returns.
  seqcount_write_begin(&ns->hash_thresholds.lock);
  ns->hash_thresholds.out_dst_bits4 = dst4;
  ns->hash_thresholds.out_src_bits4 = src4;
  ns->hash_thresholds.out_dst_bits6 = dst6;
  ns->hash_thresholds.out_src_bits6 = src6;
  seqcount_write_end(&ns->hash_thresholds.lock);
  xfrm_policy_hash_rebuild(net);
}

void xfrm_policy_flush_work(struct net_namespace *net) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  flush_work(&ns->policy_resize_work);
  flush_work(&ns->hash_thresholds.rebuild_work);
}

void xfrm_spd_getinfo(struct net_namespace *net, struct xfrm_spd_info *out) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  spin_lock_bh(&ns->policy_lock);
  // Counts 0 to 2 are the main directions; 3 to 5 are the same directions shifted by
  // XFRM_POLICY_MAX for socket policies.
  out->in_count = ns->policy_count[0];
  out->out_count = ns->policy_count[1];
  out->fwd_count = ns->policy_count[2];
  out->in_sock_count = ns->policy_count[3];
  out->out_sock_count = ns->policy_count[4];
  out->fwd_sock_count = ns->policy_count[5];
  out->index_mask = ns->policy_index_mask;
  out->hash_max = POLICY_HASH_MAX;
  spin_unlock_bh(&ns->policy_lock);
}

// ---- socket policies -----------------------------------------------------------------------------

int socket_policy_insert(struct sock *sk, int dir, struct xfrm_policy *policy) {
  struct net_namespace *net = sock_net(sk);
  struct ipsec_namespace_state *ns = ipsec_net(net);
  spin_lock_bh(&ns->policy_lock);
  // A null policy just removes the old one. The caller keeps its own reference to a new one, for
  // policy_link takes another.
  xfrm_policy *old = sk->xfrm_policy[dir];
  if (policy) {
    policy->usage.added_at = ktime_get_real_seconds();
    policy->index = policy_index_generate(net, XFRM_POLICY_MAX + dir, 0);
    policy_link(policy, XFRM_POLICY_MAX + dir);
  }
  // A sender may read the pointer without the lock, so it is replaced in one store, after the new
  // policy is fully linked and before the old one is unlinked.
  WRITE_ONCE(sk->xfrm_policy[dir], policy);
  if (old) {
    if (policy) hold_queue_move(old, policy);
    policy_unlink(old, XFRM_POLICY_MAX + dir);
  }
  spin_unlock_bh(&ns->policy_lock);
  if (old) policy_kill(old);
  return 0;
}

int socket_policy_clone(struct sock *newsk, const struct sock *oldsk) {
  for (int dir = 0; dir < 2; dir++) {
    const xfrm_policy *old = oldsk->xfrm_policy[dir];
    if (!old) continue;
    xfrm_policy *p = xfrm_policy_alloc(old->net, GFP_ATOMIC);
    if (!p) return -ENOMEM;
    p->selector = old->selector;
    p->limits = old->limits;
    p->usage = old->usage;
    p->mark = old->mark;
    p->if_id = old->if_id;
    p->action = old->action;
    p->flags = old->flags;
    p->template_count = old->template_count;
    // The index can be copied because socket policies are not in the index table; its low bits
    // already name the right direction.
    p->index = old->index;
    p->type = old->type;
    p->family = old->family;
    // The socket option refused a count above XFRM_MAX_DEPTH.
    memcpy(p->templates, old->templates, old->template_count * sizeof(xfrm_template));
    struct ipsec_namespace_state *ns = ipsec_net(old->net);
    spin_lock_bh(&ns->policy_lock);
    policy_link(p, XFRM_POLICY_MAX + dir);
    spin_unlock_bh(&ns->policy_lock);
    // Drops the reference from the allocation. The one policy_link took keeps the policy alive
    // until xfrm_sk_free_policy deletes it.
    xfrm_pol_put(p);
    newsk->xfrm_policy[dir] = p;
  }
  return 0;
}

// The network core's hooks: a socket's policies die with it, and a child of a
// listener copies them.
void xfrm_sk_free_policy(struct sock *sk) {
  for (int dir = 0; dir < 2; dir++) {
    xfrm_policy *p = sk->xfrm_policy[dir];
    if (!p) continue;
    xfrm_policy_delete(p, XFRM_POLICY_MAX + dir);
    sk->xfrm_policy[dir] = nullptr;
  }
}

int xfrm_sk_clone_policy(struct sock *sk, const struct sock *osk) {
  // The new socket may begin as a copy of the old one, and its pointers would then name policies
  // it holds no reference to; they are cleared before the copies are made.
  sk->xfrm_policy[0] = sk->xfrm_policy[1] = nullptr;
  if (!osk->xfrm_policy[0] && !osk->xfrm_policy[1]) return 0;
  return socket_policy_clone(sk, osk);
}

// ---- namespace set-up ----------------------------------------------------------------------------

namespace {

void policy_tables_free(struct ipsec_namespace_state *ns) {
  for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
    xfrm_policy_hash *ph = &ns->policy_by_dst[dir];
    // Null tables are skipped, so this also cleans up after an initialisation that failed halfway.
    if (ph->table) ipsec_hash_free(ph->table, (ph->mask + 1) * sizeof(struct list_head));
    ph->table = nullptr;
  }
  if (ns->policy_by_index) ipsec_hash_free(ns->policy_by_index, (ns->policy_index_mask + 1) * sizeof(struct list_head));
  ns->policy_by_index = nullptr;
}

struct list_head *list_table_alloc(unsigned int n) {
  struct list_head *t = (struct list_head *)ipsec_hash_alloc(n * sizeof(struct list_head));
  if (t)
    for (unsigned int i = 0; i < n; i++) INIT_LIST_HEAD(&t[i]);
  return t;
}

int policy_namespace_init(struct net_namespace *net) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  ns->net = net;
  ns->policy_index_mask = 7;
  ns->policy_by_index = list_table_alloc(8);
  if (!ns->policy_by_index) return -ENOMEM;
  for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
    xfrm_policy_hash *ph = &ns->policy_by_dst[dir];
    ph->mask = 7;
    ph->table = list_table_alloc(8);
    if (!ph->table) {
      policy_tables_free(ns);
      return -ENOMEM;
    }
    // Full-length thresholds: at first only host-to-host selectors are hashed, and everything
    // shorter goes to the ordered lists.
    ph->dst_bits4 = 32, ph->src_bits4 = 32, ph->dst_bits6 = 128, ph->src_bits6 = 128;
    INIT_LIST_HEAD(&ns->policy_inexact[dir]);
  }
  for (unsigned int &c : ns->policy_count) c = 0;
  ns->hash_thresholds.out_dst_bits4 = 32, ns->hash_thresholds.out_src_bits4 = 32;
  ns->hash_thresholds.out_dst_bits6 = 128, ns->hash_thresholds.out_src_bits6 = 128;
  INIT_LIST_HEAD(&ns->policy_all);
  INIT_LIST_HEAD(&ns->inexact_bins);
  INIT_WORK(&ns->policy_resize_work, policy_hash_resize_work);
  INIT_WORK(&ns->hash_thresholds.rebuild_work, policy_hash_rebuild_work);
  return 0;
}

void policy_namespace_exit(struct net_namespace *net) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  // Both work items use the tables freed below, so they must have finished first.
  flush_work(&ns->policy_resize_work);
  flush_work(&ns->hash_thresholds.rebuild_work);
  xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
  WARN_ON(!list_empty(&ns->policy_all));
  for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
    WARN_ON(!list_empty(&ns->policy_inexact[dir]));
    WARN_ON(!list_empty(&ns->policy_by_dst[dir].table[0]));
  }
  spin_lock_bh(&ns->policy_lock);
  // The flag is true here and nowhere else in this code: the namespace is going away, so the bins
  // go with it.
  inexact_prune_all(net, true);
  spin_unlock_bh(&ns->policy_lock);
  policy_tables_free(ns);
}

}  // namespace

int ipsec_namespace_init(struct net_namespace *net) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  // The locks are set up before the parts that may take them. When a later part fails, those
  // already set up are taken down in reverse order.
  spin_lock_init(&ns->state_lock);
  spin_lock_init(&ns->policy_lock);
  mutex_init(&ns->cfg_mutex);
  for (u8 &d : ns->default_policy) d = 2;
  ns->policy_hash_generation = 0;
  int err = state_namespace_init(net);
  if (err) return err;
  err = policy_namespace_init(net);
  if (err) {
    state_namespace_exit(net);
    return err;
  }
  err = ipsec_sysctl_namespace_init(net);
  if (err) {
    policy_namespace_exit(net);
    state_namespace_exit(net);
    return err;
  }
  err = xfrm_ipv4_namespace_init(net);
  if (err) {
    ipsec_sysctl_namespace_exit(net);
    policy_namespace_exit(net);
    state_namespace_exit(net);
    return err;
  }
  return 0;
}

// Undoes ipsec_namespace_init from the last part to the first, so a part goes before those it was
// built on.
void ipsec_namespace_exit(struct net_namespace *net) {
  xfrm_ipv4_namespace_exit(net);
  ipsec_sysctl_namespace_exit(net);
  policy_namespace_exit(net);
  state_namespace_exit(net);
}

namespace {

// Registering this makes the core reserve `size` bytes in each namespace, store the slot number in
// ipsec_net_id and run the init function, also for namespaces that already exist.
struct pernet_ops_record ipsec_net_ops = {
    .list = {},
    .init = ipsec_namespace_init,
    .exit_early = nullptr,
    .exit = ipsec_namespace_exit,
    .exit_many = nullptr,
    .id = &ipsec_net_id,
    .size = sizeof(struct ipsec_namespace_state),
};

int __init xfrm_start(void) {
  xfrm_dst_cache =
      kmem_cache_create("xfrm_dst_cache", XFRM_DST_OBJECT_SIZE, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  // The cache and the bin table are shared by all namespaces, so they must be there before the
  // registration below sets up the first one. SLAB_PANIC spares the cache a null test.
  if (xfrm_policy_bins_start()) panic("IPsec: cannot set up the policy bin table\n");
  xfrm_ipv4_start();
  if (register_pernet_subsys(&ipsec_net_ops)) panic("IPsec: failed to set up the namespace databases\n");
  xfrm_device_events_start();
  xfrm_input_start();
  return 0;
}
fs_initcall(xfrm_start);

}  // namespace
