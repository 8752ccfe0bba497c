// Bundles: the chains of routes an IPsec-protected flow is sent on, one entry
// per state to apply, ending in the plain route of the outermost packet.
// Templates of a policy are resolved into states here, bundles are built and
// checked, and packets wait on a policy's hold queue while states are missing.
#include "net/net_namespace.h"
#include "net/ip6_dst.h"
#include "net/ip6_route.h"
#include "net/netdevice.h"
#include "net/nf_conntrack.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "net/tcp.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/bug.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/timer.h"
#include "xfrm_internal.h"

namespace {

constexpr unsigned int POLICY_FAMILY_SLOTS = 11;
constexpr unsigned int HOLD_QUEUE_MAX = 100;
constexpr unsigned long HOLD_TIMEOUT_MIN = HZ / 10;
constexpr unsigned long HOLD_TIMEOUT_MAX = 60 * HZ;

struct xfrm_policy_family_ops *policy_afinfo[POLICY_FAMILY_SLOTS];
DEFINE_SPINLOCK(policy_afinfo_lock);

struct xfrm_policy_family_ops *policy_afinfo_get(unsigned int family) {
  if (family >= POLICY_FAMILY_SLOTS) return nullptr;
  return READ_ONCE(policy_afinfo[family]);
}

unsigned int route_mtu(const struct route_dst *dst) { return dst->ops->mtu ? dst->ops->mtu(dst) : 0; }

// The route's own check for routes that ask for one.
struct route_dst *route_check(struct route_dst *dst, u32 cookie) {
  if (dst->obsolete && dst->ops->check) return dst->ops->check(dst, cookie);
  return dst;
}

int discard_input(struct skbuff *skb) {
  kfree_skb(skb);
  return 0;
}

// ---- bundle route operations ----------------------------------------------------------------------

bool bundle_ok(struct xfrm_dst *first) {
  if (!route_check(first->path, first->path_cookie)) return false;
  struct net_device *dev = first->u.dst.dev;
  if (dev && !netif_running(dev)) return false;
  // A queueing bundle has no states and no MTU of its own, so a good path and a running device are
  // all it needs.
  if (first->u.dst.flags & DST_XFRM_QUEUE) return true;

  struct xfrm_dst *chain[XFRM_MAX_DEPTH];
  int count = 0, changed = -1;
  struct route_dst *dst = &first->u.dst;
  while (dst && dst_xfrm(dst) && count < XFRM_MAX_DEPTH) {
    struct xfrm_dst *x = xfrm_dst_of(dst);
    struct xfrm_state *st = dst_xfrm(dst);
    if (st->km.kind != XFRM_STATE_VALID || x->generation != st->generation) return false;
    // Policies are attached to the first entry only, so policy_count is 0 further down. The
    // recorded generation is that of policies[0].
    if (x->policy_count > 0 && x->policy_generation != (u32)atomic_read(&x->policies[0]->generation)) return false;
    if (!route_check(x->route, x->route_cookie)) return false;
    u32 m = route_mtu(x->child);
    if (x->child_mtu_cached != m) {
      changed = count;
      x->child_mtu_cached = m;
    }
    m = route_mtu(x->route);
    if (x->route_mtu_cached != m) {
      changed = count;
      x->route_mtu_cached = m;
    }
    chain[count++] = x;
    dst = x->child;
  }
  if (changed < 0) return true;
  // Rewrite the mtu metrics from the deepest changed entry up to the first.
  u32 mtu = chain[changed]->child_mtu_cached;
  // Say each of two states costs 60 bytes and the path's MTU fell from 1500 to 1400: entry 1
  // becomes 1340, entry 0 becomes 1280, each capped by its route's MTU. Writing 1340 into entry
  // 0's child_mtu_cached makes it agree with what its child now reports, so the next check finds
  // no change.
  for (int i = changed; i >= 0; i--) {
    struct xfrm_dst *x = chain[i];
    mtu = xfrm_state_mtu(dst_xfrm(&x->u.dst), (int)mtu);
    if (mtu > x->route_mtu_cached) mtu = x->route_mtu_cached;
    x->mtu = mtu;
    if (i > 0) chain[i - 1]->child_mtu_cached = mtu;
  }
  return true;
}

// Entries are created with DST_OBSOLETE_FORCE_CHK, a negative value, so holders of a cached bundle
// have it checked at each use; a value of 0 or more fails at once. The cookie passed in is ignored
// because the entries keep their own. Null tells the caller to look up afresh.
struct route_dst *bundle_check(struct route_dst *dst, u32) {
  if (dst->obsolete < 0 && bundle_ok(xfrm_dst_of(dst))) return dst;
  return nullptr;
}

// An mtu of 0 means none was computed, as in a queueing bundle, and the path's MTU stands in.
unsigned int bundle_mtu(const struct route_dst *dst) {
  const struct xfrm_dst *x = (const struct xfrm_dst *)dst;
  return x->mtu ? x->mtu : route_mtu(x->path);
}

// The path route's advertised-MSS metric, else its own default.
unsigned int bundle_default_advmss(const struct route_dst *dst) {
  constexpr int RTAX_ADVMSS = 8;
  const struct route_dst *path = ((const struct xfrm_dst *)dst)->path;
  if (u32 advmss = dst_metrics_ptr(path)[RTAX_ADVMSS - 1]) return advmss;
  return path->ops->default_advmss ? path->ops->default_advmss(path) : 0;
}

struct route_dst *bundle_negative_advice(struct route_dst *dst) {
  if (dst->obsolete) {
    dst_release(dst);
    return nullptr;
  }
  return dst;
}

void bundle_link_failure(struct skbuff *) {}

// The next hop's address: the outermost tunnel endpoint of the chain.
const void *bundle_next_hop(const struct route_dst *dst, const void *daddr) {
  // Later entries overwrite daddr, so the last endpoint in the chain decides: a tunnel to A
  // wrapped in a tunnel to B yields B. An entry whose type has just XFRM_TYPE_LOCAL_COADDR leaves
  // daddr as it was.
  for (; dst && dst_xfrm(dst); dst = ((const struct xfrm_dst *)dst)->child) {
    struct xfrm_state *st = dst_xfrm(dst);
    if (st->props.mode == XFRM_MODE_TRANSPORT) continue;
    u8 tflags = st->type ? st->type->flags : 0;
    if ((tflags & XFRM_TYPE_REMOTE_COADDR) && st->care_of_address) daddr = st->care_of_address;
    else if (!(tflags & XFRM_TYPE_LOCAL_COADDR)) daddr = &st->id.daddr;
  }
  return daddr;
}

struct neighbour *bundle_neigh_lookup(const struct route_dst *dst, struct skbuff *skb, const void *daddr) {
  const struct route_dst *path = ((const struct xfrm_dst *)dst)->path;
  if (!skb) daddr = bundle_next_hop(dst, daddr);
  return path->ops->neigh_lookup ? path->ops->neigh_lookup(path, skb, daddr) : nullptr;
}

void bundle_confirm_neigh(const struct route_dst *dst, const void *daddr) {
  const struct route_dst *path = ((const struct xfrm_dst *)dst)->path;
  daddr = bundle_next_hop(dst, daddr);
  if (path->ops->confirm_neigh) path->ops->confirm_neigh(path, daddr);
}

// ---- template resolution --------------------------------------------------------------------------

int resolve_one(struct xfrm_policy *policy, const struct xfrm_flow *fl, struct xfrm_state **out, u16 family) {
  struct net_namespace *net = policy->net;
  const xfrm_address *daddr = &fl->daddr, *saddr = &fl->saddr;
  // saddr may point into this array for the rest of the loop, so a chosen address needs storage
  // that outlives its own iteration. resolve_templates keeps template_count below XFRM_MAX_DEPTH,
  // which bounds the index.
  xfrm_address chosen[XFRM_MAX_DEPTH];
  int nx = 0, error = 0;
  for (int i = 0; i < policy->template_count; i++) {
    const struct xfrm_template *tmpl = &policy->templates[i];
    const xfrm_address *remote = daddr, *local = saddr;
    // Tunnel and BEET templates bring their own endpoints; other modes protect whatever pair the
    // previous template left.
    if (tmpl->mode == XFRM_MODE_TUNNEL || tmpl->mode == XFRM_MODE_BEET) {
      remote = &tmpl->id.daddr;
      local = &tmpl->saddr;
      if (xfrm_addr_any(local, tmpl->outer_family)) {
        struct xfrm_policy_family_ops *ops = policy_afinfo_get(tmpl->outer_family);
        memset(&chosen[i], 0, sizeof(chosen[i]));
        error = ops && ops->get_saddr ? ops->get_saddr(net, fl->oif, &chosen[i], remote, 0) : -EINVAL;
        if (error) goto fail;
        local = &chosen[i];
      }
    }
    error = 0;
    struct xfrm_state *x = state_find_for_template(remote, local, fl, tmpl, policy, &error, family, policy->if_id);
    if (x && x->km.kind == XFRM_STATE_VALID) {
      out[nx++] = x;
      // Later templates wrap the packet this one produces, so they start from its endpoints. With
      // a tunnel from A to B first, a following transport template looks for a state between A and
      // B.
      daddr = remote;
      saddr = local;
      continue;
    }
    if (x) {
      // -EAGAIN says the state is still being set up, which lets xfrm_lookup_with_ifid park the
      // packet; -EINVAL, for a state in error, is final.
      error = x->km.kind == XFRM_STATE_ERROR ? -EINVAL : -EAGAIN;
      xfrm_state_put(x);
    } else if (error == -ESRCH) {
      error = -EAGAIN;
    }
    // A skipped optional template adds no state and leaves the addresses alone, so the count
    // returned can be below template_count, even 0.
    if (!tmpl->optional) goto fail;
  }
  return nx;
fail:
  while (nx > 0) xfrm_state_put(out[--nx]);
  return error;
}

int resolve_templates(struct xfrm_policy **policies, int count, const struct xfrm_flow *fl, struct xfrm_state **out,
                      u16 family) {
  int cnx = 0;
  for (int i = 0; i < count; i++) {
    int err = -ENOBUFS;
    // The check comes before resolving since resolve_one writes to out without a bound of its own.
    // With 2 states held and 3 templates to come, XFRM_MAX_DEPTH must be at least 6.
    if (cnx + policies[i]->template_count >= XFRM_MAX_DEPTH) goto fail;
    err = resolve_one(policies[i], fl, out + cnx, family);
    if (err < 0) goto fail;
    cnx += err;
    continue;
  fail:
    while (cnx > 0) xfrm_state_put(out[--cnx]);
    return err;
  }
  return cnx;
}

// ---- bundle construction --------------------------------------------------------------------------

struct xfrm_dst *alloc_entry(struct net_namespace *net, u16 family) {
  struct route_dst_ops *ops = xfrm_bundle_ops(net, family);
  if (!ops || !policy_afinfo_get(family)) return (struct xfrm_dst *)ERR_PTR(-EINVAL);
  struct route_dst *dst = dst_alloc(ops, nullptr, 1, DST_OBSOLETE_FORCE_CHK, 0);
  if (!dst) return (struct xfrm_dst *)ERR_PTR(-ENOBUFS);
  struct xfrm_dst *x = xfrm_dst_of(dst);
  // dst_alloc has set up the route_dst at the front, so only the rest is cleared. Null pointers
  // there let xfrm_dst_destroy run on an entry abandoned at any step.
  memset((u8 *)x + sizeof(struct route_dst), 0, sizeof(*x) - sizeof(struct route_dst));
  if (family == XFRM_AF_INET6)
    INIT_LIST_HEAD(&x->u.rt6.uncached);
  else
    INIT_LIST_HEAD(&x->u.rt.uncached_link);
  return x;
}

// The entry shares the metrics of the route it rides on (it holds that route).
void share_metrics(struct route_dst *entry, const struct route_dst *route) {
  // The read-only mark tells xfrm_dst_destroy that these metrics are borrowed and must not be
  // freed with the entry.
  entry->metrics = (unsigned long)dst_metrics_ptr(route) | DST_METRICS_READ_ONLY;
}

int fill_entry(struct xfrm_dst *x, struct net_device *dev, const struct xfrm_flow *fl) {
  struct xfrm_policy_family_ops *ops = policy_afinfo_get(x->route->ops->family);
  if (!ops || !ops->fill_dst) return -EINVAL;
  return ops->fill_dst(x, dev, fl);
}

// Builds the chain from the innermost state outward and returns its first entry. The states'
// references are used up whatever the outcome: entries own those they received, and the error path
// drops the others. The caller's reference on dst is untouched. nx must be at least 1, which
// resolve_and_bundle sees to.
struct xfrm_dst *bundle_create(struct xfrm_policy *policy, struct xfrm_state **xfrm, int nx,
                               const struct xfrm_flow *fl, struct route_dst *dst) {
  struct net_namespace *net = policy->net;
  u16 family = policy->selector.family ? policy->selector.family : policy->family;
  xfrm_address saddr = fl->saddr, daddr = fl->daddr;
  int tos = family == XFRM_AF_INET ? (fl->tos & IPTOS_RT_MASK) : 0;
  int header_len = 0, nf_header_len = 0, trailer_len = 0;
  struct xfrm_dst *first = nullptr, *prev = nullptr, *chain[XFRM_MAX_DEPTH];
  int i = 0, err = 0;
  bool current_owned = true;  // the current route's reference is ours until linked

  dst_hold(dst);
  for (; i < nx; i++) {
    struct xfrm_dst *x = alloc_entry(net, family);
    if (IS_ERR(x)) {
      err = (int)PTR_ERR(x);
      goto put_states;
    }
    chain[i] = x;
    if (!first) first = x;
    else prev->child = &x->u.dst;  // the allocation's reference
    prev = x;

    struct xfrm_state *st = xfrm[i];
    // With no family in the state's selector, the flow decides: an IPv4 flow through an IPv6 state
    // uses inner_mode_other_family. The choice sets whose output function the entry gets below.
    const xfrm_mode_info *inner = st->selector.family ? &st->inner_mode
                                  : fl->family == st->props.family ? &st->inner_mode
                                                                   : &st->inner_mode_other_family;
    x->route = dst;  // takes the current reference
    current_owned = false;
    share_metrics(&x->u.dst, dst);
    if (st->props.mode != XFRM_MODE_TRANSPORT) {
      u32 mark = 0;
      // Bits under the mask come from the state, the others from the flow: flow mark 0x12, value
      // 0x05 and mask 0x0f give 0x10 | 0x05 = 0x15. Without an output mark the lookup uses 0, not
      // the flow's mark.
      if (st->props.output_mark.value || st->props.output_mark.mask)
        mark = (fl->mark & ~st->props.output_mark.mask) | (st->props.output_mark.value & st->props.output_mark.mask);
      family = st->props.family;
      const xfrm_address *s = &st->props.saddr, *d = &st->id.daddr;
      u8 tflags = st->type ? st->type->flags : 0;
      if ((tflags & XFRM_TYPE_LOCAL_COADDR) && st->care_of_address) {
        s = st->care_of_address;
        d = &daddr;
      } else if ((tflags & XFRM_TYPE_REMOTE_COADDR) && st->care_of_address) {
        s = &saddr;
        d = st->care_of_address;
      }
      struct route_dst *nd = __xfrm_dst_lookup(net, tos, fl->oif, s, d, family, mark);
      if (IS_ERR(nd)) {
        err = (int)PTR_ERR(nd);
        goto put_states;
      }
      xfrm_address ns = *s, nd_addr = *d;
      saddr = ns;
      daddr = nd_addr;
      dst = nd;
    } else {
      // Transport mode keeps the packet's addresses, so the next link uses the same route and
      // needs a reference of its own.
      dst_hold(dst);
    }
    current_owned = true;

    // The state's reference moves to the entry only after the lookup has succeeded. Set earlier, a
    // failed lookup would drop it twice, at put_states and when the entry is destroyed.
    x->u.dst.xfrm = st;
    x->generation = st->generation;
    x->u.dst.obsolete = DST_OBSOLETE_FORCE_CHK;
    x->u.dst.last_used = jiffies;
    x->u.dst.input = discard_input;
    struct xfrm_state_family_ops *sops = xfrm_state_afinfo_get_rcu(inner->family);
    x->u.dst.output = sops && sops->output ? sops->output : dst_discard_out;
    header_len += st->props.header_len;
    if (st->type && (st->type->flags & XFRM_TYPE_NON_FRAGMENT)) nf_header_len += st->props.header_len;
    trailer_len += st->props.trailer_len;
  }

  // The last entry's child takes the reference on the plain route. path, set next, is borrowed: it
  // stays valid because that child holds the route, and xfrm_dst_destroy does not release it.
  prev->child = dst;
  current_owned = false;
  for (int k = 0; k < nx; k++) chain[k]->path = dst;
  if (!dst->dev) {
    err = -ENODEV;
    goto free_dst;
  }
  // An IPv6 path is checked with its cookie, and IPv6 output keeps the
  // transforms' non-fragmentable headers in front of fragments.
  if (dst->ops->family == XFRM_AF_INET6) {
    first->path_cookie = ipv6_route_cookie(rt6_of(dst));
    first->u.rt6.nfheader_len = (u16)nf_header_len;
  }

  // This runs backwards because route_mtu of a child that is itself an entry returns the mtu set
  // one step before. For a path MTU of 1500 and 60 bytes per state, two entries get 1440 and then
  // 1380, unless their routes allow less.
  for (int k = nx - 1; k >= 0; k--) {
    struct xfrm_dst *x = chain[k];
    u32 mtu = route_mtu(x->child);
    x->child_mtu_cached = mtu;
    mtu = xfrm_state_mtu(dst_xfrm(&x->u.dst), (int)mtu);
    x->route_mtu_cached = route_mtu(x->route);
    x->mtu = mtu < x->route_mtu_cached ? mtu : x->route_mtu_cached;
  }
  for (int k = 0; k < nx; k++) {
    struct xfrm_dst *x = chain[k];
    err = fill_entry(x, dst->dev, fl);
    if (err) goto free_dst;
    // Each entry gets the room needed from itself outward: states of 24 and 8 header bytes give 32
    // for the first entry and 8 for the second.
    x->u.dst.header_len = (u16)header_len;
    x->u.dst.trailer_len = (u16)trailer_len;
    header_len -= dst_xfrm(&x->u.dst)->props.header_len;
    trailer_len -= dst_xfrm(&x->u.dst)->props.trailer_len;
  }
  return first;

put_states:
  // i is the first state no entry owns yet; those before it are dropped when the chain is
  // destroyed.
  for (; i < nx; i++) xfrm_state_put(xfrm[i]);
free_dst:
  if (current_owned) dst_release(dst);
  if (first) dst_release_immediate(&first->u.dst);
  return (struct xfrm_dst *)ERR_PTR(err);
}

// ---- the hold queue -------------------------------------------------------------------------------

void decode_with_policy_mark(struct skbuff *skb, struct xfrm_policy *pol, struct xfrm_flow *fl) {
  // The policy's own mark replaces the packet's during decoding so that the repeated lookup can
  // match the same policy again; the packet gets its mark back before it is sent.
  u32 mark = skb->mark;
  skb->mark = pol->mark.value;
  __xfrm_decode_session(skb, fl, skb_dst(skb)->ops->family, false);
  skb->mark = mark;
}

int hold_queue_output(struct net_namespace *, struct sock *, struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  struct xfrm_policy *pol = xfrm_dst_of(dst)->policies[0];
  struct xfrm_policy_queue *pq = &pol->hold_queue;
  // The fast clone sent from this socket before has not left yet.
  if (skb->fclone_state == SKB_FCLONE_ORIG) {
    const struct fclone_pair *pair = container_of(skb, struct fclone_pair, first);
    if (refcount_read(&pair->fclone_refs) > 1 && skb->sk && READ_ONCE(pair->second.sk) == skb->sk) {
      kfree_skb(skb);
      return 0;
    }
  }
  // The test is >, so a packet that finds 100 waiting is still taken.
  if (pq->packets.qlen > HOLD_QUEUE_MAX) {
    kfree_skb(skb);
    return -EAGAIN;
  }
  // The packet outlives the caller's borrowed route while it waits.
  if (skb->dst_ref & SKB_DST_NOREF) {
    if (!dst_hold_safe(dst)) {
      // The route is already being freed and no reference was gained; the field is cleared so that
      // kfree_skb does not release one.
      skb->dst_ref = 0;
      kfree_skb(skb);
      return -EAGAIN;
    }
    skb->dst_ref &= ~SKB_DST_NOREF;
  }
  spin_lock_bh(&pq->packets.lock);
  if (!pq->timeout) pq->timeout = HOLD_TIMEOUT_MIN;
  unsigned long next = jiffies + pq->timeout;
  // A pending timer owns one policy reference. Stopping it gives that back, and a mod_timer result
  // of 0, newly armed, takes it again.
  if (del_timer(&pq->hold_timer)) {
    // The earlier expiry wins, so a steady flow of packets cannot keep pushing the retry back.
    if (time_before(pq->hold_timer.expires, next)) next = pq->hold_timer.expires;
    xfrm_pol_put(pol);
  }
  __skb_queue_tail(&pq->packets, skb);
  if (!mod_timer(&pq->hold_timer, next)) xfrm_pol_hold(pol);
  spin_unlock_bh(&pq->packets.lock);
  return 0;
}

}  // namespace

// The hold timer: looks the queued flow up again and sends the packets once
// its states are there, backing off while they are not.
void hold_queue_process(struct wheel_timer *timer) {
  // The timer's policy reference now belongs to this run, and both out and purge end by dropping
  // it.
  struct xfrm_policy *pol = container_of(timer, xfrm_policy, hold_queue.hold_timer);
  struct xfrm_policy_queue *pq = &pol->hold_queue;
  struct net_namespace *net = pol->net;
  struct xfrm_flow fl;
  struct skb_queue list;

  spin_lock(&pq->packets.lock);
  struct skbuff *skb = skb_peek(&pq->packets);
  if (!skb) {
    spin_unlock(&pq->packets.lock);
    goto out;
  }
  {
    decode_with_policy_mark(skb, pol, &fl);
    struct sock *sk = skb->sk;
    struct route_dst *path = xfrm_dst_of(skb_dst(skb))->path;
    // xfrm_lookup uses up a reference on the route it is given, while path is only borrowed from
    // the waiting packet's bundle. It is taken before the unlock, after which the packet may no
    // longer be there.
    dst_hold(path);
    spin_unlock(&pq->packets.lock);
    struct route_dst *dst = xfrm_lookup(net, path, &fl, sk, XFRM_LOOKUP_QUEUE);
    if (IS_ERR(dst)) goto purge;
    if (dst->flags & DST_XFRM_QUEUE) {
      dst_release(dst);
      // The wait doubles from HOLD_TIMEOUT_MIN, 0.1 s, and the test is made before doubling: 51.2
      // s still becomes 102.4 s, and the expiry after that purges the queue. In all the first
      // packet waits up to about 204.7 s.
      if (pq->timeout >= HOLD_TIMEOUT_MAX) goto purge;
      pq->timeout <<= 1;
      if (!mod_timer(&pq->hold_timer, jiffies + pq->timeout)) xfrm_pol_hold(pol);
      goto out;
    }
    dst_release(dst);
  }

  // The packets move to a private list so that they are sent without the queue's lock, which
  // hold_queue_output takes.
  skb_queue_head_init(&list);
  spin_lock(&pq->packets.lock);
  pq->timeout = 0;
  while ((skb = __skb_dequeue(&pq->packets))) __skb_queue_tail(&list, skb);
  spin_unlock(&pq->packets.lock);
  while ((skb = __skb_dequeue(&list))) {
    decode_with_policy_mark(skb, pol, &fl);
    struct route_dst *path = xfrm_dst_of(skb_dst(skb))->path;
    dst_hold(path);
    // No queue flag this time: a packet whose own flow still lacks states is dropped rather than
    // parked again.
    struct route_dst *dst = xfrm_lookup(net, path, &fl, skb->sk, 0);
    if (IS_ERR(dst)) {
      kfree_skb(skb);
      continue;
    }
    nf_conntrack_put(skb_nfct(skb));
    skb->conntrack = 0;
    skb_dst_drop(skb);
    skb_dst_set(skb, dst);
    dst->output(net, skb->sk, skb);
  }
out:
  xfrm_pol_put(pol);
  return;
purge:
  pq->timeout = 0;
  skb_queue_purge(&pq->packets);
  xfrm_pol_put(pol);
}

namespace {

// Builds a one-entry bundle without a state whose output parks packets. route and child each need
// a reference on dst_orig; path borrows child's. On success the bundle takes over the caller's
// policy reference.
struct xfrm_dst *create_queueing_bundle(struct net_namespace *net, struct xfrm_policy *pol,
                                        const struct xfrm_flow *fl, u16 family, struct route_dst *dst_orig) {
  struct xfrm_dst *x = alloc_entry(net, family);
  if (IS_ERR(x)) return x;
  struct route_dst *dst = &x->u.dst;
  dst_hold(dst_orig);
  x->route = dst_orig;
  dst_hold(dst_orig);
  x->child = dst_orig;
  x->path = dst_orig;
  if (dst_orig->ops->family == XFRM_AF_INET6) x->path_cookie = ipv6_route_cookie(rt6_of(dst_orig));
  share_metrics(dst, dst_orig);
  dst->obsolete = DST_OBSOLETE_FORCE_CHK;
  dst->flags |= DST_XFRM_QUEUE;
  dst->last_used = jiffies;
  dst->input = discard_input;
  dst->output = hold_queue_output;
  x->policies[0] = pol;
  x->policy_count = 1;
  x->transform_count = pol->template_count;
  x->policy_generation = (u32)atomic_read(&pol->generation);
  int err = dst_orig->dev ? fill_entry(x, dst_orig->dev, fl) : -ENODEV;
  if (err) {
    x->policies[0] = nullptr;  // the caller still owns the policy
    x->policy_count = 0;
    dst_release_immediate(dst);
    return (struct xfrm_dst *)ERR_PTR(err);
  }
  return x;
}

// An empty bundle does not exist here: a lookup whose states are missing
// either parks packets on a queueing bundle or fails.
struct route_dst *lookup_fail(struct route_dst *dst_orig, int flags, int err) {
  // Failure normally uses up dst_orig. xfrm_lookup_route asks to keep it, since it may still turn
  // it into a blackhole route.
  if (!(flags & XFRM_LOOKUP_KEEP_DST_REF)) dst_release(dst_orig);
  return (struct route_dst *)ERR_PTR(err);
}

void mark_used(struct xfrm_policy *pol) { pol->usage.used_at = (u64)ktime_get_real_seconds(); }

}  // namespace

int xfrm_policy_register_afinfo(struct xfrm_policy_family_ops *ops, int family) {
  if (family < 0 || (unsigned int)family >= POLICY_FAMILY_SLOTS) {
    WARN_ON(1);
    return -EAFNOSUPPORT;
  }
  spin_lock(&policy_afinfo_lock);
  int err = 0;
  if (policy_afinfo[family]) {
    err = -EEXIST;
  } else {
    struct route_dst_ops *b = ops->bundle_ops;
    if (!b->kmem_cachep) b->kmem_cachep = xfrm_dst_cache;
    if (!b->check) b->check = bundle_check;
    if (!b->default_advmss) b->default_advmss = bundle_default_advmss;
    if (!b->mtu) b->mtu = bundle_mtu;
    if (!b->negative_advice) b->negative_advice = bundle_negative_advice;
    if (!b->link_failure) b->link_failure = bundle_link_failure;
    if (!b->neigh_lookup) b->neigh_lookup = bundle_neigh_lookup;
    if (!b->confirm_neigh) b->confirm_neigh = bundle_confirm_neigh;
    // Published last, so a reader that finds the family also finds its bundle operations complete.
    WRITE_ONCE(policy_afinfo[family], ops);
  }
  spin_unlock(&policy_afinfo_lock);
  return err;
}

void xfrm_policy_unregister_afinfo(struct xfrm_policy_family_ops *ops) {
  for (unsigned int i = 0; i < POLICY_FAMILY_SLOTS; i++)
    if (policy_afinfo[i] == ops) WRITE_ONCE(policy_afinfo[i], nullptr);
  // Readers that fetched the table before it was cleared must finish before its hooks go away.
  synchronize_rcu();
  struct route_dst_ops *b = ops->bundle_ops;
  b->kmem_cachep = nullptr;
  b->check = nullptr;
  b->negative_advice = nullptr;
  b->link_failure = nullptr;
}

struct route_dst *__xfrm_dst_lookup(struct net_namespace *net, int tos, int oif, const xfrm_address *saddr,
                                    const xfrm_address *daddr, int family, u32 mark) {
  struct xfrm_policy_family_ops *ops = family >= 0 ? policy_afinfo_get((unsigned int)family) : nullptr;
  if (!ops || !ops->dst_lookup) return (struct route_dst *)ERR_PTR(-EAFNOSUPPORT);
  return ops->dst_lookup(net, tos, oif, saddr, daddr, mark);
}

// Null means nothing to apply, as when every template was optional and had no state; otherwise a
// bundle or an error pointer comes back. The policies are attached only once the bundle exists, so
// on failure or null their references stay with the caller.
struct xfrm_dst *resolve_and_bundle(struct xfrm_policy **policies, int count, const struct xfrm_flow *flow,
                                    u16 family, struct route_dst *dst) {
  struct xfrm_state *xfrm[XFRM_MAX_DEPTH];
  int n = resolve_templates(policies, count, flow, xfrm, family);
  if (n <= 0) return n == 0 ? nullptr : (struct xfrm_dst *)ERR_PTR(n);
  struct xfrm_dst *x = bundle_create(policies[0], xfrm, n, flow, dst);
  if (IS_ERR(x)) return x;
  x->transform_count = n;
  x->policy_count = count;
  for (int i = 0; i < count && i < 2; i++) x->policies[i] = policies[i];
  x->policy_generation = (u32)atomic_read(&policies[0]->generation);
  return x;
}

void xfrm_dst_destroy(struct xfrm_dst *x) {
  // Metrics a bundle entry made writable are its own.
  struct route_dst *dst = &x->u.dst;
  if (!(dst->metrics & DST_METRICS_READ_ONLY)) __dst_destroy_metrics_generic(dst, dst->metrics);
  dst_release(x->child);
  dst_release(x->route);
  for (int i = 0; i < x->policy_count && i < 2; i++)
    if (x->policies[i]) xfrm_pol_put(x->policies[i]);
  if (x->u.dst.xfrm) xfrm_state_put(dst_xfrm(&x->u.dst));
  x->child = x->route = nullptr;
  x->u.dst.xfrm = nullptr;
}

void xfrm_dst_ifdown(struct route_dst *dst, struct net_device *dev) {
  struct net_device *lo = dev_net(dev)->loopback_dev;
  for (struct route_dst *d = xfrm_dst_of(dst)->child; d && d->xfrm && d->dev == dev; d = xfrm_dst_of(d)->child) {
    d->dev = lo;
    dev_hold(lo);
    dev_put(dev);
  }
}

// On success dst_orig's reference is used up: it is returned itself, or a bundle holding its own
// reference replaces it. On failure it is released unless XFRM_LOOKUP_KEEP_DST_REF is set. A
// socket's policy is tried first, then the namespace's.
struct route_dst *xfrm_lookup_with_ifid(struct net_namespace *net, struct route_dst *dst_orig,
                                        const struct xfrm_flow *fl, const struct sock *sk, int flags, u32 if_id) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  u16 family = fl->family;
  struct xfrm_policy *pol = nullptr;
  struct xfrm_dst *xdst = nullptr;
  int err;

  if (sk && sk->common.state == TCP_NEW_SYN_RECV) sk = ((const struct request_sock *)sk)->req_listener;
  if (sk && READ_ONCE(sk->xfrm_policy[XFRM_POLICY_OUT])) {
    pol = socket_policy_lookup(sk, XFRM_POLICY_OUT, fl, family, if_id);
    if (pol) {
      if (pol->action == XFRM_POLICY_BLOCK) goto prohibit;
      if (!pol->template_count) goto no_transform;
      xdst = resolve_and_bundle(&pol, 1, fl, family, dst_orig);
      if (IS_ERR(xdst)) {
        err = (int)PTR_ERR(xdst);
        xfrm_pol_put(pol);
        if (err == -EREMOTE) goto nopol;
        // Missing states of a socket policy fail the call at once; the queueing bundle is built
        // only for the policies looked up below.
        return lookup_fail(dst_orig, flags, err);
      }
      if (!xdst) goto no_transform;
      goto transformed;
    }
  }

  if (!if_id && ((dst_orig->flags & DST_NOXFRM) || !READ_ONCE(ns->policy_count[XFRM_POLICY_OUT]))) goto nopol;
  pol = policy_lookup_by_type(net, XFRM_POLICY_TYPE_MAIN, fl, family, XFRM_POLICY_OUT, if_id);
  if (!pol) goto nopol;
  if (IS_ERR(pol)) return lookup_fail(dst_orig, flags, (int)PTR_ERR(pol));
  if (pol->action == XFRM_POLICY_BLOCK) goto prohibit;
  if (!pol->template_count) goto no_transform;
  xdst = resolve_and_bundle(&pol, 1, fl, family, dst_orig);
  if (IS_ERR(xdst)) {
    err = (int)PTR_ERR(xdst);
    if (err == -EREMOTE) {
      xfrm_pol_put(pol);
      goto nopol;
    }
    if (err != -EAGAIN) {
      xfrm_pol_put(pol);
      return lookup_fail(dst_orig, flags, err);
    }
    // The states are being negotiated.
    if (!(flags & XFRM_LOOKUP_QUEUE) || READ_ONCE(ns->sysctl_larval_drop)) {
      xfrm_pol_put(pol);
      // -EREMOTE is what xfrm_lookup_route turns into a blackhole route, so with larval_drop set
      // packets vanish quietly while states are negotiated.
      return lookup_fail(dst_orig, flags, READ_ONCE(ns->sysctl_larval_drop) ? -EREMOTE : -EAGAIN);
    }
    xdst = create_queueing_bundle(net, pol, fl, family, dst_orig);
    if (IS_ERR(xdst)) {
      xfrm_pol_put(pol);
      return lookup_fail(dst_orig, flags, (int)PTR_ERR(xdst));
    }
  }
  if (!xdst) goto no_transform;

transformed:
  // The bundle owns the policy reference from here on.
  if ((flags & XFRM_LOOKUP_ICMP) && !(pol->flags & XFRM_POLICY_ICMP)) {
    // Releasing the bundle also drops the policy, which is why no xfrm_pol_put follows.
    dst_release(&xdst->u.dst);
    return lookup_fail(dst_orig, flags, -ENOENT);
  }
  mark_used(pol);
  // The bundle took its own references on dst_orig, so the caller's goes even when
  // XFRM_LOOKUP_KEEP_DST_REF is set.
  dst_release(dst_orig);
  if (dst_xfrm(&xdst->u.dst) && dst_xfrm(&xdst->u.dst)->props.mode == XFRM_MODE_TUNNEL)
    xdst->u.dst.flags |= DST_XFRM_TUNNEL;
  return &xdst->u.dst;

no_transform:
  if ((flags & XFRM_LOOKUP_ICMP) && !(pol->flags & XFRM_POLICY_ICMP)) {
    xfrm_pol_put(pol);
    return lookup_fail(dst_orig, flags, -ENOENT);
  }
  mark_used(pol);
  xfrm_pol_put(pol);
  return dst_orig;

prohibit:
  // An ICMP lookup blocked by a policy not marked for ICMP reports -ENOENT, no match, and does not
  // count as a use.
  err = (flags & XFRM_LOOKUP_ICMP) && !(pol->flags & XFRM_POLICY_ICMP) ? -ENOENT : -EPERM;
  if (err == -EPERM) mark_used(pol);
  xfrm_pol_put(pol);
  return lookup_fail(dst_orig, flags, err);

nopol:
  if ((!dst_orig->dev || !(dst_orig->dev->flags & IFF_LOOPBACK)) &&
      ns->default_policy[XFRM_POLICY_OUT] == XFRM_POLICY_BLOCK)
    return lookup_fail(dst_orig, flags, -EPERM);
  if (flags & XFRM_LOOKUP_ICMP) return lookup_fail(dst_orig, flags, -ENOENT);
  return dst_orig;
}

struct route_dst *xfrm_lookup(struct net_namespace *net, struct route_dst *dst, const struct xfrm_flow *flow,
                              const struct sock *sk, int flags) {
  return xfrm_lookup_with_ifid(net, dst, flow, sk, flags, 0);
}

struct route_dst *xfrm_lookup_route(struct net_namespace *net, struct route_dst *dst_orig,
                                    const struct xfrm_flow *flow, const struct sock *sk, int flags) {
  struct route_dst *dst = xfrm_lookup(net, dst_orig, flow, sk, flags | XFRM_LOOKUP_QUEUE | XFRM_LOOKUP_KEEP_DST_REF);
  if (IS_ERR(dst) && PTR_ERR(dst) == -EREMOTE) {
    struct xfrm_policy_family_ops *ops = policy_afinfo_get(dst_orig->ops->family);
    if (!ops || !ops->blackhole_route) {
      dst_release(dst_orig);
      return (struct route_dst *)ERR_PTR(-EINVAL);
    }
    return ops->blackhole_route(net, dst_orig);
  }
  if (IS_ERR(dst)) dst_release(dst_orig);
  return dst;
}

int __xfrm_route_forward(struct skbuff *skb, u16 family) {
  struct net_namespace *net = dev_net(skb->dev);
  struct xfrm_flow fl;
  if (__xfrm_decode_session(skb, &fl, family, false) < 0) return 0;
  struct route_dst *dst = skb_dst(skb);
  if (!dst) return 0;
  // The lookup uses up a reference, so a borrowed route must first become an owned one.
  if (skb->dst_ref & SKB_DST_NOREF) {
    if (!dst_hold_safe(dst)) {
      skb->dst_ref = 0;
      return 0;
    }
    skb->dst_ref &= ~SKB_DST_NOREF;
  }
  dst = xfrm_lookup(net, dst, &fl, nullptr, XFRM_LOOKUP_QUEUE);
  if (IS_ERR(dst)) {
    skb->dst_ref = 0;  // the lookup dropped the packet's reference
    return 0;
  }
  skb_dst_set(skb, dst);
  return 1;
}
