// The IPsec state database of a namespace: states (security associations)
// hashed by destination, by source and by SPI, the all-list for walks,
// temporary acquiring states, SPI allocation, lifetimes, and destruction a
// grace period after the last reference, with the keys zeroed.
#include "net/net_namespace.h"
#include "net/sock.h"
#include "net/xfrm.h"
#include "xfrm_internal.h"
#include "nolvo/bottom_half.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/jhash.h"
#include "nolvo/jiffies.h"
#include "nolvo/mm_types.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"

namespace {

struct kmem_cache *xfrm_state_cache;
// Shared by all namespaces and advanced atomically by xfrm_get_acqseq, without a lock.
u32 acquire_sequence;

DEFINE_SPINLOCK(state_gc_lock);
LIST_HEAD(state_gc_list);
void state_gc_work_fn(struct work_item *work);
DECLARE_WORK(state_gc_work, state_gc_work_fn);

constexpr s64 NSEC_PER_SECOND = 1000000000;

bool state_uses_spi(u8 proto) {
  return proto == IPPROTO_AH_XFRM || proto == IPPROTO_ESP_XFRM || proto == IPPROTO_COMP_XFRM ||
         proto == IPSEC_PROTO_ANY;
}

// 0 matches every protocol, and IPSEC_PROTO_ANY matches the three SPI-based ones but not itself.
// Any other value must be equal.
bool proto_matches(u8 want, u8 proto) {
  if (want == 0) return true;
  if (want == IPSEC_PROTO_ANY) return state_uses_spi(proto) && proto != IPSEC_PROTO_ANY;
  return want == proto;
}

// ---- hashing -----------------------------------------------------------------------------------

u32 addr_jhash6(const xfrm_address *a) { return jhash2((const u32 *)a->a6, 4, 0); }

// Both the sum and the XOR are symmetric, so the two directions between a pair of hosts get the
// same value. Lookups must therefore still compare the addresses.
u32 addr_hash(const xfrm_address *d, const xfrm_address *s, u16 family) {
  if (family == XFRM_AF_INET) return xfrm_ntohl(d->a4 + s->a4);
  if (family == XFRM_AF_INET6) return addr_jhash6(d) ^ addr_jhash6(s);
  return 0;
}

// The mask is the table size less one, with the size a power of two. Folding the upper half in
// lets those bits matter in a small table. The reqid takes part, so a search has to know it to
// find the right chain.
unsigned int dst_bucket(const xfrm_address *d, const xfrm_address *s, u32 reqid, u16 family, unsigned int mask) {
  u32 h = family ^ reqid ^ addr_hash(d, s, family);
  return (h ^ (h >> 16)) & mask;
}

unsigned int src_bucket(const xfrm_address *d, const xfrm_address *s, u16 family, unsigned int mask) {
  u32 h = family ^ addr_hash(d, s, family);
  return (h ^ (h >> 16)) & mask;
}

unsigned int spi_bucket(const xfrm_address *d, __be32 spi, u8 proto, u16 family, unsigned int mask) {
  u32 h = spi ^ proto;
  if (family == XFRM_AF_INET) h ^= xfrm_ntohl(d->a4);
  else if (family == XFRM_AF_INET6) h ^= addr_jhash6(d);
  return (h ^ (h >> 10) ^ (h >> 20)) & mask;
}

struct ipsec_namespace_state *pernet(const xfrm_state *x) { return ipsec_net(x->net); }

struct list_head *dst_chain(struct ipsec_namespace_state *ns, const xfrm_address *d, const xfrm_address *s,
                            u32 reqid, u16 family) {
  return &ns->state_by_dst[dst_bucket(d, s, reqid, family, ns->state_hash_mask)];
}

// ---- timers ------------------------------------------------------------------------------------

void lifetime_start_relative(xfrm_state *x, s64 seconds) {
  // The expiry is an absolute time on the boot clock, matching the clock given to hrtimer_init, so
  // time spent suspended counts as well.
  hrtimer_start(&x->lifetime_timer, ktime_get_boottime() + seconds * NSEC_PER_SECOND, HRT_ABS | HRT_SOFT);
}

enum hrtimer_restart state_lifetime_expire(struct hrtimer *timer) {
  xfrm_state *x = container_of(timer, xfrm_state, lifetime_timer);
  s64 now = ktime_get_real_seconds();
  s64 next = S64_MAX;
  bool warn = false;
  enum hrtimer_restart ret = HRT_NORESTART;

  // The timer runs in soft interrupt context, so the plain lock is enough here, while process
  // context takes this lock with bottom halves disabled.
  spin_lock(&x->lock);
  if (x->km.kind == XFRM_STATE_DEAD) goto out;
  // xfrm_state_check_expire sets this kind when a byte or packet limit is reached and fires the
  // timer at once, so that the deletion happens here.
  if (x->km.kind == XFRM_STATE_EXPIRED) goto expired;
  if (x->limits.hard_add_seconds) {
    s32 t = (s32)(x->limits.hard_add_seconds + x->usage.added_at - now);
    if (t <= 0) {
      // The wall clock may jump past the hard limit before the soft warning was given. With soft
      // 80 and hard 100, a jump of 200 seconds at the soft expiry moves added_at to now - 81 and
      // leaves t = 20. The soft test below then sees -1 and warns, and the hard expiry follows 20
      // seconds later.
      if (!(x->replay_flags & XFRM_REPLAY_FLAG_SOFT_ARMED)) goto expired;
      x->usage.added_at = now - x->saved_soft_timeout - 1;
      t = (s32)(x->limits.hard_add_seconds - x->saved_soft_timeout);
    }
    if (t < next) next = t;
  }
  if (x->limits.hard_use_seconds) {
    // A state not used yet has its use period counted from now, so the period does not run down
    // before the first use.
    s64 base = x->usage.used_at ? (s64)x->usage.used_at : now;
    s32 t = (s32)(x->limits.hard_use_seconds + base - now);
    if (t <= 0) goto expired;
    if (t < next) next = t;
  }
  if (!x->km.dying) {
    if (x->limits.soft_add_seconds) {
      s32 t = (s32)(x->limits.soft_add_seconds + x->usage.added_at - now);
      if (t <= 0) {
        warn = true;
        x->replay_flags &= ~XFRM_REPLAY_FLAG_SOFT_ARMED;
      } else if (t < next) {
        // The flag says that the timer is set for the soft limit, and the saved value is what the
        // clock-jump correction above works from. It is set only when the soft limit is the
        // nearest deadline so far.
        next = t;
        x->replay_flags |= XFRM_REPLAY_FLAG_SOFT_ARMED;
        x->saved_soft_timeout = t;
      }
    }
    if (x->limits.soft_use_seconds) {
      s64 base = x->usage.used_at ? (s64)x->usage.used_at : now;
      s32 t = (s32)(x->limits.soft_use_seconds + base - now);
      if (t <= 0) warn = true;
      else if (t < next) next = t;
    }
    x->km.dying = warn;
    if (warn) km_state_expired(x, 0, 0);
  }
  // next still holds S64_MAX when no time limit is set, and the timer is then not restarted.
  if (next != S64_MAX) {
    hrtimer_set_expires(&x->lifetime_timer, ktime_get_boottime() + next * NSEC_PER_SECOND);
    ret = HRT_RESTART;
  }
  goto out;

expired:
  if (x->km.kind == XFRM_STATE_ACQ && x->id.spi == 0) x->km.kind = XFRM_STATE_EXPIRED;
  // The delete drops the reference of the lists, which may be the last one. x can still be used
  // below because destruction is left to the work item, which cancels this timer and so waits for
  // the running callback. A state that was already dead is not announced again.
  if (!__xfrm_state_delete(x)) km_state_expired(x, 1, 0);
out:
  spin_unlock(&x->lock);
  return ret;
}

void replay_timer_expire(struct wheel_timer *timer) {
  xfrm_state *x = container_of(timer, xfrm_state, replay_timer);
  spin_lock(&x->lock);
  if (x->km.kind == XFRM_STATE_VALID && x->replay_ops) {
    // With nobody listening the timeout is only remembered, so that the first update after a
    // listener appears goes out as a timeout event.
    if (pernet(x)->km_event_listeners) x->replay_ops->notify(x, XFRM_AE_TIMEOUT);
    else x->replay_flags |= XFRM_REPLAY_FLAG_DEFERRED;
  }
  spin_unlock(&x->lock);
}

// ---- destruction -------------------------------------------------------------------------------

void state_destroy_now(xfrm_state *x) {
  // Cancelling waits for a running callback, which takes x->lock and reads the limits, so it has
  // to come before anything is freed.
  hrtimer_cancel(&x->lifetime_timer);
  del_timer(&x->replay_timer);
  // The algorithm records carry the keys: zero them on the way out.
  kfree_sensitive(x->aead);
  kfree_sensitive(x->auth);
  kfree_sensitive(x->cipher);
  kfree(x->compression);
  kfree(x->encap);
  kfree(x->care_of_address);
  kfree(x->replay_esn);
  kfree(x->replay_prev_esn);
  xfrm_state_release_type(x);
  if (x->page_frag.page) put_page(x->page_frag.page);
  kfree(x->security_context);
  xfrm_state_free(x);
}

// Takes the whole list in one step, so that a single grace period serves all states queued so far
// and the lock is not held while waiting. States queued later are handled by another run.
void state_gc_work_fn(struct work_item *) {
  LIST_HEAD(batch);
  spin_lock_bh(&state_gc_lock);
  list_splice_init(&state_gc_list, &batch);
  spin_unlock_bh(&state_gc_lock);
  if (list_empty(&batch)) return;
  synchronize_rcu();
  xfrm_state *x, *n;
  list_for_each_entry_safe(x, n, &batch, by_dst_link) state_destroy_now(x);
}

// ---- linking -----------------------------------------------------------------------------------

void grow_check(struct ipsec_namespace_state *ns, bool bucket_was_used) {
  // The count already includes the new state. With 8 buckets, the eighth state asks for a larger
  // table if it landed in an occupied bucket. The work is only scheduled, since the caller holds
  // the state lock and the allocation may sleep.
  if (bucket_was_used && ns->state_count > ns->state_hash_mask && ns->state_hash_mask + 1 < STATE_HASH_MAX)
    schedule_work(&ns->state_resize_work);
}

// The caller holds state_lock, which protects the tables, the mask and the count. The reference
// that x came with now belongs to the lists, and __xfrm_state_delete gives it back.
void state_link_locked(struct ipsec_namespace_state *ns, xfrm_state *x, bool *bucket_was_used) {
  list_add(&x->km.all_link, &ns->state_all);
  struct list_head *chain = dst_chain(ns, &x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family);
  *bucket_was_used = !list_empty(chain);
  list_add(&x->by_dst_link, chain);
  list_add(&x->by_src_link,
           &ns->state_by_src[src_bucket(&x->id.daddr, &x->props.saddr, x->props.family, ns->state_hash_mask)]);
  // A state without an SPI stays out of this table. xfrm_alloc_spi links it once it has chosen
  // one.
  if (x->id.spi)
    list_add(&x->by_spi_link, &ns->state_by_spi[spi_bucket(&x->id.daddr, x->id.spi, x->id.proto, x->props.family,
                                                           ns->state_hash_mask)]);
  ns->state_count++;
}

void state_insert_locked(xfrm_state *x) {
  struct ipsec_namespace_state *ns = pernet(x);
  bool used;
  state_link_locked(ns, x, &used);
  // The first run comes after one second and works out the real deadline from the limits, so
  // insertion needs no arithmetic of its own.
  hrtimer_start(&x->lifetime_timer, NSEC_PER_SECOND, HRT_REL | HRT_SOFT);
  if (x->replay_max_age) mod_timer(&x->replay_timer, jiffies + x->replay_max_age);
  grow_check(ns, used);
}

// Raises the generation of linked states that share addresses, reqid, interface id and mark with
// xnew, so whoever remembered the number can tell that something changed. On insertion it runs
// before linking and thus leaves xnew itself alone. After an update in place, the updated state is
// in the chain and is raised too.
void state_bump_generations(xfrm_state *xnew) {
  struct ipsec_namespace_state *ns = pernet(xnew);
  u16 family = xnew->props.family;
  u32 mark = xnew->mark.value & xnew->mark.mask;
  xfrm_state *x;
  list_for_each_entry(x, dst_chain(ns, &xnew->id.daddr, &xnew->props.saddr, xnew->props.reqid, family), by_dst_link) {
    if (x->props.family == family && x->props.reqid == xnew->props.reqid && x->if_id == xnew->if_id &&
        xfrm_mark_match(&x->mark, mark) && xfrm_addr_equal(&x->id.daddr, &xnew->id.daddr, family) &&
        xfrm_addr_equal(&x->props.saddr, &xnew->props.saddr, family))
      x->generation++;
  }
}

xfrm_state *lookup_spi_locked(struct ipsec_namespace_state *ns, u32 mark, const xfrm_address *daddr, __be32 spi,
                              u8 proto, u16 family) {
  xfrm_state *x;
  list_for_each_entry(x, &ns->state_by_spi[spi_bucket(daddr, spi, proto, family, ns->state_hash_mask)],
                      by_spi_link) {
    if (x->props.family != family || x->id.spi != spi || x->id.proto != proto ||
        !xfrm_addr_equal(&x->id.daddr, daddr, family) || !xfrm_mark_match(&x->mark, mark))
      continue;
    // xfrm_state_lookup comes here under RCU without the state lock, so the count may already have
    // reached zero. Such a state is on its way to destruction and is passed over. A state that is
    // returned carries a reference for the caller.
    if (!refcount_inc_not_zero(&x->refcount)) continue;
    return x;
  }
  return nullptr;
}

xfrm_state *lookup_addr_locked(struct ipsec_namespace_state *ns, u32 mark, const xfrm_address *daddr,
                               const xfrm_address *saddr, u8 proto, u16 family) {
  xfrm_state *x;
  list_for_each_entry(x, &ns->state_by_src[src_bucket(daddr, saddr, family, ns->state_hash_mask)], by_src_link) {
    if (x->props.family == family && x->id.proto == proto && xfrm_addr_equal(&x->id.daddr, daddr, family) &&
        xfrm_addr_equal(&x->props.saddr, saddr, family) && xfrm_mark_match(&x->mark, mark) &&
        refcount_inc_not_zero(&x->refcount))
      return x;
  }
  return nullptr;
}

// Finds the state that x would collide with: by destination, SPI and protocol where the protocol
// uses SPIs, and by the address pair otherwise. The result holds a reference that the caller must
// drop.
xfrm_state *state_locate_locked(struct ipsec_namespace_state *ns, xfrm_state *x, bool use_spi) {
  u32 mark = x->mark.value & x->mark.mask;
  if (use_spi) return lookup_spi_locked(ns, mark, &x->id.daddr, x->id.spi, x->id.proto, x->props.family);
  return lookup_addr_locked(ns, mark, &x->id.daddr, &x->props.saddr, x->id.proto, x->props.family);
}

void acquire_fill_selector(xfrm_selector *sel, const xfrm_address *daddr, const xfrm_address *saddr, u16 family) {
  if (family == XFRM_AF_INET) {
    sel->daddr.a4 = daddr->a4;
    sel->saddr.a4 = saddr->a4;
    sel->dst_prefix_len = sel->src_prefix_len = 32;
  } else {
    sel->daddr = *daddr;
    sel->saddr = *saddr;
    sel->dst_prefix_len = sel->src_prefix_len = 128;
  }
}

// Called with state_lock held. Reuses a temporary state that has no SPI yet, or makes one if
// create is set. The result is nullptr when nothing is found without create, or when the
// allocation fails. Otherwise the caller owns one reference.
xfrm_state *acquire_find_or_create(struct ipsec_namespace_state *ns, struct net_namespace *net,
                                   const xfrm_mark *mark, u8 mode, u32 reqid, u32 if_id, u8 proto,
                                   const xfrm_address *daddr, const xfrm_address *saddr, bool create, u16 family) {
  u32 m = mark->value & mark->mask;
  xfrm_state *x;
  list_for_each_entry(x, dst_chain(ns, daddr, saddr, reqid, family), by_dst_link) {
    if (x->props.reqid != reqid || x->props.mode != mode || x->props.family != family ||
        x->km.kind != XFRM_STATE_ACQ || x->id.spi != 0 || x->id.proto != proto || !xfrm_mark_match(&x->mark, m) ||
        !xfrm_addr_equal(&x->id.daddr, daddr, family) || !xfrm_addr_equal(&x->props.saddr, saddr, family))
      continue;
    xfrm_state_hold(x);
    return x;
  }
  if (!create) return nullptr;
  x = xfrm_state_alloc(net);
  if (!x) return nullptr;
  acquire_fill_selector(&x->selector, daddr, saddr, family);
  x->props.saddr = *saddr;
  x->id.daddr = *daddr;
  x->km.kind = XFRM_STATE_ACQ;
  x->id.proto = proto;
  x->props.family = family;
  x->props.mode = mode;
  x->props.reqid = reqid;
  x->if_id = if_id;
  x->mark = *mark;
  x->limits.hard_add_seconds = (u64)ns->sysctl_acq_expires;
  // The reference from the allocation goes to the lists, and this one goes to the caller.
  xfrm_state_hold(x);
  lifetime_start_relative(x, ns->sysctl_acq_expires);
  bool used;
  state_link_locked(ns, x, &used);
  grow_check(ns, used);
  return x;
}

// ---- hash doubling -----------------------------------------------------------------------------

void state_hash_resize_work(struct work_item *work) {
  // Reading the size without the lock is enough, because after set-up no other function here
  // changes the mask.
  struct ipsec_namespace_state *ns = container_of(work, struct ipsec_namespace_state, state_resize_work);
  unsigned int old_size = ns->state_hash_mask + 1;
  if (old_size >= STATE_HASH_MAX) return;
  unsigned int new_size = 2 * old_size, bytes = new_size * sizeof(struct list_head);
  // The tables are allocated before the spinlock is taken, since GFP_KERNEL may sleep. If one is
  // missing, the old tables stay in use and a later insertion can ask again.
  struct list_head *d = (struct list_head *)ipsec_hash_alloc(bytes);
  struct list_head *s = (struct list_head *)ipsec_hash_alloc(bytes);
  struct list_head *p = (struct list_head *)ipsec_hash_alloc(bytes);
  if (!d || !s || !p) {
    if (d) ipsec_hash_free(d, bytes);
    if (s) ipsec_hash_free(s, bytes);
    if (p) ipsec_hash_free(p, bytes);
    return;
  }
  for (unsigned int i = 0; i < new_size; i++) INIT_LIST_HEAD(&d[i]), INIT_LIST_HEAD(&s[i]), INIT_LIST_HEAD(&p[i]);
  unsigned int mask = new_size - 1;
  spin_lock_bh(&ns->state_lock);
  // state_find_for_template samples this counter before its search and gives up its result if a
  // move happened meanwhile.
  seqcount_write_begin(&ns->state_hash_generation);
  for (int i = (int)old_size - 1; i >= 0; i--) {
    xfrm_state *x, *n;
    // Each linked state is in the destination table, so walking that one reaches the entries of
    // all three. The SPI entry is moved only if the state has an SPI. The safe iterator is needed
    // because the body relinks x into another chain.
    list_for_each_entry_safe(x, n, &ns->state_by_dst[i], by_dst_link) {
      list_del(&x->by_dst_link);
      list_add(&x->by_dst_link, &d[dst_bucket(&x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family, mask)]);
      list_del(&x->by_src_link);
      list_add(&x->by_src_link, &s[src_bucket(&x->id.daddr, &x->props.saddr, x->props.family, mask)]);
      if (x->id.spi) {
        list_del(&x->by_spi_link);
        list_add(&x->by_spi_link, &p[spi_bucket(&x->id.daddr, x->id.spi, x->id.proto, x->props.family, mask)]);
      }
    }
  }
  struct list_head *od = ns->state_by_dst, *os = ns->state_by_src, *op = ns->state_by_spi;
  ns->state_by_dst = d, ns->state_by_src = s, ns->state_by_spi = p;
  ns->state_hash_mask = mask;
  seqcount_write_end(&ns->state_hash_generation);
  spin_unlock_bh(&ns->state_lock);
  // Readers inside an RCU section may still hold pointers to the old arrays, so these are freed
  // after the grace period, outside the lock.
  synchronize_rcu();
  unsigned int old_bytes = old_size * sizeof(struct list_head);
  ipsec_hash_free(od, old_bytes);
  ipsec_hash_free(os, old_bytes);
  ipsec_hash_free(op, old_bytes);
}

}  // namespace

// ---- addresses and selectors ---------------------------------------------------------------------

bool xfrm_addr_any(const xfrm_address *a, u16 family) {
  if (family == XFRM_AF_INET) return a->a4 == 0;
  if (family == XFRM_AF_INET6) return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
  return false;
}

// Any family other than IPv6 is compared by its first 32 bits alone.
bool xfrm_addr_equal(const xfrm_address *a, const xfrm_address *b, u16 family) {
  if (family == XFRM_AF_INET6) return !memcmp(a->a6, b->a6, 16);
  return a->a4 == b->a4;
}

namespace {
// Compares the first n bits word by word in host order. For n = 40 the first word is compared
// whole and the second under 0xff000000. With n = 0 the loop does not run and any address matches,
// which also avoids a shift by 32. IPv4 goes through a6[0], so it relies on a4 sharing that
// storage.
bool prefix_match(const xfrm_address *a, const xfrm_address *b, unsigned int n, u16 family) {
  unsigned int words = family == XFRM_AF_INET ? 1 : 4;
  for (unsigned int i = 0; i < words && n; i++) {
    unsigned int bits = n > 32 ? 32 : n;
    u32 mask = ~0u << (32 - bits);
    if ((xfrm_ntohl(a->a6[i]) ^ xfrm_ntohl(b->a6[i])) & mask) return false;
    n -= bits;
  }
  return true;
}
}  // namespace

namespace {
// The port values a selector compares for a flow of its protocol.
void flow_selector_ports(const struct xfrm_flow *flow, __be16 *sport, __be16 *dport) {
  // Protocols without ports borrow the port fields: ICMP type and code, or the two halves of the
  // GRE key, where key 0x00010002 gives source 1 and destination 2. Values are put in network
  // order, as the selector holds them. Other protocols yield 0, so a selector asking for a nonzero
  // port does not match them.
  switch (flow->proto) {
  case 6:
  case 17:
  case 132:
  case 136:
    *sport = flow->sport, *dport = flow->dport;
    return;
  case 1:
  case 58:
    *sport = __builtin_bswap16(flow->icmp_type), *dport = __builtin_bswap16(flow->icmp_code);
    return;
  case 135:
    *sport = __builtin_bswap16(flow->icmp_type), *dport = 0;
    return;
  case 47:
    *sport = __builtin_bswap16((u16)(xfrm_ntohl(flow->gre_key) >> 16));
    *dport = __builtin_bswap16((u16)xfrm_ntohl(flow->gre_key));
    return;
  default:
    *sport = *dport = 0;
  }
}
}  // namespace

// A zero prefix length, port mask, protocol or interface index in the selector leaves that part of
// the flow unchecked.
bool selector_match(const xfrm_selector *sel, const struct xfrm_flow *flow, u16 family) {
  if (family != XFRM_AF_INET && family != XFRM_AF_INET6) return false;
  __be16 sport, dport;
  flow_selector_ports(flow, &sport, &dport);
  return prefix_match(&sel->daddr, &flow->daddr, sel->dst_prefix_len, family) &&
         prefix_match(&sel->saddr, &flow->saddr, sel->src_prefix_len, family) &&
         !((dport ^ sel->dport) & sel->dport_mask) && !((sport ^ sel->sport) & sel->sport_mask) &&
         (flow->proto == sel->proto || !sel->proto) && (flow->oif == sel->ifindex || !sel->ifindex);
}

// ---- allocation and references -------------------------------------------------------------------

void *ipsec_hash_alloc(unsigned int bytes) {
  // Small tables come from the slab allocator and larger ones as whole pages, so 8192 bytes become
  // order 1. Both are zeroed, and nullptr means failure.
  if (bytes <= 4096) return kzalloc(bytes, GFP_KERNEL);
  unsigned int order = 0;
  while ((4096u << order) < bytes) order++;
  return (void *)__get_free_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_ZERO, order);
}

// The byte count decides which allocator gets the memory back, so it must be the one passed to
// ipsec_hash_alloc.
void ipsec_hash_free(void *array, unsigned int bytes) {
  if (bytes <= 4096) {
    kfree(array);
    return;
  }
  unsigned int order = 0;
  while ((4096u << order) < bytes) order++;
  free_pages((unsigned long)array, order);
}

// GFP_ATOMIC is needed because acquire_find_or_create calls this with a spinlock held. The state
// starts unlinked with one reference, owned by the caller. The caller must fill in addresses and
// protocol before linking, since the hash buckets depend on them.
struct xfrm_state *xfrm_state_alloc(struct net_namespace *net) {
  xfrm_state *x = (xfrm_state *)kmem_cache_zalloc(xfrm_state_cache, GFP_ATOMIC);
  if (!x) return nullptr;
  x->net = net;
  refcount_set(&x->refcount, 1);
  atomic_set(&x->tunnel_users, 0);
  INIT_LIST_HEAD(&x->km.all_link);
  INIT_LIST_HEAD(&x->by_dst_link);
  INIT_LIST_HEAD(&x->by_src_link);
  INIT_LIST_HEAD(&x->by_spi_link);
  spin_lock_init(&x->lock);
  hrtimer_init(&x->lifetime_timer, CLOCK_BOOTTIME, HRT_ABS | HRT_SOFT);
  x->lifetime_timer.callback = state_lifetime_expire;
  init_timer_key(&x->replay_timer, replay_timer_expire, 0, "xfrm_state_replay", nullptr);
  x->usage.added_at = ktime_get_real_seconds();
  // The object is zeroed, and a limit of 0 would count as reached on the first check, so the byte
  // and packet limits start as unlimited. The time limits can stay 0, which the timer reads as not
  // set.
  x->limits.soft_bytes = x->limits.hard_bytes = XFRM_INF;
  x->limits.soft_packets = x->limits.hard_packets = XFRM_INF;
  x->replay_max_age = 0;
  x->replay_max_diff = 0;
  return x;
}

void xfrm_state_free(struct xfrm_state *x) { kmem_cache_free(xfrm_state_cache, x); }

void xfrm_state_hold(struct xfrm_state *x) { refcount_inc(&x->refcount); }

// Dropping the last reference only queues the state, so this can be called from atomic context.
// The _sync variant waits for a grace period and must not be used under a spinlock.
void xfrm_state_put(struct xfrm_state *x) {
  if (refcount_dec_and_test(&x->refcount)) __xfrm_state_destroy(x, false);
}

void xfrm_state_put_sync(struct xfrm_state *x) {
  if (refcount_dec_and_test(&x->refcount)) __xfrm_state_destroy(x, true);
}

void __xfrm_state_destroy(struct xfrm_state *x, bool sync) {
  // By the time the last reference goes, the state must have been deleted, or marked dead by hand
  // if it was never linked. Any other kind points to a reference dropped too often.
  WARN_ON(x->km.kind != XFRM_STATE_DEAD);
  if (sync) {
    synchronize_rcu();
    state_destroy_now(x);
    return;
  }
  spin_lock_bh(&state_gc_lock);
  // The queue borrows the link of the destination table, which a deleted state no longer needs for
  // its chain.
  list_add_tail(&x->by_dst_link, &state_gc_list);
  spin_unlock_bh(&state_gc_lock);
  schedule_work(&state_gc_work);
}

void xfrm_flush_gc(void) { flush_work(&state_gc_work); }

// ---- insertion, add and update -------------------------------------------------------------------

void xfrm_state_insert(struct xfrm_state *x) {
  struct ipsec_namespace_state *ns = pernet(x);
  spin_lock_bh(&ns->state_lock);
  // Generations are raised under the same lock hold as the insertion, so no search under the lock
  // sees the new state next to unchanged old ones.
  state_bump_generations(x);
  state_insert_locked(x);
  spin_unlock_bh(&ns->state_lock);
}

int xfrm_state_add(struct xfrm_state *x) {
  struct ipsec_namespace_state *ns = pernet(x);
  bool use_spi = state_uses_spi(x->id.proto);
  xfrm_state *replaced = nullptr;
  u32 mark = x->mark.value & x->mark.mask;

  spin_lock_bh(&ns->state_lock);
  xfrm_state *existing = state_locate_locked(ns, x, use_spi);
  if (existing) {
    spin_unlock_bh(&ns->state_lock);
    xfrm_state_put(existing);
    return -EEXIST;
  }
  // If x answers an acquire request, the waiting temporary state is found by its sequence number.
  // The table is not indexed by that number, so all buckets are walked.
  if (use_spi && x->km.acquire_seq) {
    xfrm_state *a = nullptr, *y;
    for (unsigned int i = 0; i <= ns->state_hash_mask && !a; i++)
      list_for_each_entry(y, &ns->state_by_dst[i], by_dst_link) {
        if (y->km.kind == XFRM_STATE_ACQ && y->km.acquire_seq == x->km.acquire_seq && xfrm_mark_match(&y->mark, mark)) {
          xfrm_state_hold(y);
          a = y;
          break;
        }
      }
    if (a && (a->id.proto != x->id.proto || !xfrm_addr_equal(&a->id.daddr, &x->id.daddr, x->props.family))) {
      spin_unlock_bh(&ns->state_lock);
      xfrm_state_put(a);
      spin_lock_bh(&ns->state_lock);
      a = nullptr;
    }
    replaced = a;
  }
  // Without a match by number, a temporary state with the same addresses, mode and reqid is looked
  // for. With create false, none is made.
  if (use_spi && !replaced)
    replaced = acquire_find_or_create(ns, x->net, &x->mark, x->props.mode, x->props.reqid, x->if_id, x->id.proto,
                                      &x->id.daddr, &x->props.saddr, false, x->props.family);
  state_bump_generations(x);
  state_insert_locked(x);
  spin_unlock_bh(&ns->state_lock);
  // Deletion takes the lock of the state first and state_lock inside it, so state_lock has to be
  // released before. The delete drops the reference of the lists and the put drops the one from
  // the search.
  if (replaced) {
    xfrm_state_delete(replaced);
    xfrm_state_put(replaced);
  }
  return 0;
}

// Replaces a temporary state by x, or copies the settings of x into an existing valid state. On
// success x no longer belongs to the caller: it is either linked or released. On error it is
// untouched and remains the caller's to dispose of.
int xfrm_state_update(struct xfrm_state *x) {
  struct ipsec_namespace_state *ns = pernet(x);
  bool use_spi = state_uses_spi(x->id.proto);
  int err = -ESRCH;

  spin_lock_bh(&ns->state_lock);
  xfrm_state *old = state_locate_locked(ns, x, use_spi);
  if (!old) {
    spin_unlock_bh(&ns->state_lock);
    return -ESRCH;
  }
  // A state that serves as a tunnel for others is not changed, and the caller sees the same error
  // as for a duplicate.
  if (atomic_read(&old->tunnel_users)) {
    spin_unlock_bh(&ns->state_lock);
    xfrm_state_put(old);
    return -EEXIST;
  }
  if (old->km.kind == XFRM_STATE_ACQ) {
    // x goes in before the temporary state is removed, so there is no moment without either of
    // them in the tables.
    state_insert_locked(x);
    spin_unlock_bh(&ns->state_lock);
    xfrm_state_delete(old);
    xfrm_state_put(old);
    return 0;
  }
  spin_unlock_bh(&ns->state_lock);

  spin_lock_bh(&old->lock);
  err = -EINVAL;
  // The state was found under state_lock but may have expired or been deleted before its own lock
  // was taken, so its kind is tested again.
  if (old->km.kind != XFRM_STATE_VALID) goto out;
  // Encapsulation can be changed but neither added nor removed, and its type must stay the same.
  if ((x->encap == nullptr) != (old->encap == nullptr)) goto out;
  if (x->encap && old->encap) {
    if (x->encap->encap_type != old->encap->encap_type) goto out;
    *old->encap = *x->encap;
  }
  if (x->care_of_address && old->care_of_address) *old->care_of_address = *x->care_of_address;
  if (!use_spi && memcmp(&x->selector, &old->selector, sizeof(x->selector))) old->selector = x->selector;
  old->limits = x->limits;
  // Clearing dying lets the soft limit warn again under the new limits. The timer run in one
  // second then works out the new deadlines.
  old->km.dying = 0;
  hrtimer_start(&old->lifetime_timer, NSEC_PER_SECOND, HRT_REL | HRT_SOFT);
  // A state already in use may be over the new byte or packet limits, so they are checked now
  // instead of at the next packet.
  if (old->usage.used_at) xfrm_state_check_expire(old);
  if (x->props.output_mark.value || x->props.output_mark.mask || x->if_id) {
    // Searches compare the interface id under state_lock, so it is changed under that lock, nested
    // inside the lock of the state as in deletion.
    spin_lock_bh(&ns->state_lock);
    if (x->props.output_mark.value || x->props.output_mark.mask) old->props.output_mark = x->props.output_mark;
    if (x->if_id) old->if_id = x->if_id;
    state_bump_generations(old);
    spin_unlock_bh(&ns->state_lock);
  }
  err = 0;
  // x was never linked, so nothing else marks it dead, and the put would otherwise trip the
  // warning in __xfrm_state_destroy.
  x->km.kind = XFRM_STATE_DEAD;
  xfrm_state_put(x);
out:
  spin_unlock_bh(&old->lock);
  xfrm_state_put(old);
  return err;
}

// ---- deletion and flushing -----------------------------------------------------------------------

int __xfrm_state_delete(struct xfrm_state *x) {
  // The caller holds x->lock. The test lets just one caller through, so the count and the
  // reference of the lists are dropped once, and later callers get -ESRCH.
  if (x->km.kind == XFRM_STATE_DEAD) return -ESRCH;
  struct ipsec_namespace_state *ns = pernet(x);
  x->km.kind = XFRM_STATE_DEAD;
  // The lock order is the state first, then the table. Code holding state_lock therefore releases
  // it before it deletes a state.
  spin_lock_bh(&ns->state_lock);
  list_del_init(&x->km.all_link);
  list_del_init(&x->by_dst_link);
  list_del_init(&x->by_src_link);
  list_del_init(&x->by_spi_link);
  ns->state_count--;
  spin_unlock_bh(&ns->state_lock);
  if (x->encap_socket) {
    sock_put(x->encap_socket);
    x->encap_socket = nullptr;
  }
  xfrm_state_put(x);
  return 0;
}

int xfrm_state_delete(struct xfrm_state *x) {
  spin_lock_bh(&x->lock);
  int err = __xfrm_state_delete(x);
  spin_unlock_bh(&x->lock);
  return err;
}

namespace {
// Deletes the states that pick accepts, apart from those in use as tunnels. Returns 0 if at least
// one was deleted, otherwise the last error, which is -ESRCH when nothing matched.
int state_flush_matching(struct net_namespace *net, bool (*pick)(const xfrm_state *, const void *),
                         const void *arg, bool sync) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  int err = -ESRCH;
  bool deleted = false;
  spin_lock_bh(&ns->state_lock);
  for (unsigned int i = 0; i <= ns->state_hash_mask; i++) {
  restart:
    xfrm_state *x;
    list_for_each_entry(x, &ns->state_by_dst[i], by_dst_link) {
      if (atomic_read(&x->tunnel_users) || !pick(x, arg)) continue;
      // The reference keeps x valid while the table lock is released, which deletion needs because
      // it takes the lock of the state first.
      xfrm_state_hold(x);
      spin_unlock_bh(&ns->state_lock);
      err = xfrm_state_delete(x);
      if (!err) deleted = true;
      if (sync) xfrm_state_put_sync(x);
      else xfrm_state_put(x);
      spin_lock_bh(&ns->state_lock);
      // The chain may have changed while unlocked, so the bucket is started afresh. If the table
      // doubled meanwhile, entries of bucket i went to i or to i plus the old size, so none ended
      // up in a bucket already passed.
      goto restart;
    }
  }
  spin_unlock_bh(&ns->state_lock);
  return deleted ? 0 : err;
}

bool pick_proto(const xfrm_state *x, const void *arg) { return proto_matches(*(const u8 *)arg, x->id.proto); }
bool pick_device(const xfrm_state *x, const void *arg) { return x->offload.dev && x->offload.dev == arg; }
}  // namespace

int xfrm_state_flush(struct net_namespace *net, u8 proto, bool task_valid, bool sync) {
  return state_flush_matching(net, pick_proto, &proto, sync);
}

int xfrm_dev_state_flush(struct net_namespace *net, struct net_device *dev, bool task_valid) {
  return state_flush_matching(net, pick_device, dev, false);
}

void xfrm_state_delete_tunnel(struct xfrm_state *x) {
  xfrm_state *t = x->tunnel;
  if (!t) return;
  // A count of 2 means that one is left once the share of x is gone, and the tunnel is then
  // deleted along with its user. The final put may wait for a grace period, so the caller must be
  // able to sleep.
  if (atomic_read(&t->tunnel_users) == 2) xfrm_state_delete(t);
  atomic_dec(&t->tunnel_users);
  xfrm_state_put_sync(t);
  x->tunnel = nullptr;
}

// ---- lookups -------------------------------------------------------------------------------------

struct xfrm_state *xfrm_state_lookup(struct net_namespace *net, u32 mark, const xfrm_address *daddr, __be32 spi,
                                     u8 proto, u16 family) {
  rcu_read_lock();
  xfrm_state *x = lookup_spi_locked(ipsec_net(net), mark, daddr, spi, proto, family);
  rcu_read_unlock();
  return x;
}

struct xfrm_state *xfrm_state_lookup_byaddr(struct net_namespace *net, u32 mark, const xfrm_address *daddr,
                                            const xfrm_address *saddr, u8 proto, u16 family) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  spin_lock_bh(&ns->state_lock);
  xfrm_state *x = lookup_addr_locked(ns, mark, daddr, saddr, proto, family);
  spin_unlock_bh(&ns->state_lock);
  return x;
}

// Finds a valid state without a flow or policy. An unspecified source address on either side
// matches, but the chain is chosen by the given source, so only states hashed to that bucket are
// seen.
struct xfrm_state *xfrm_stateonly_find(struct net_namespace *net, u32 mark, u32 if_id, const xfrm_address *daddr,
                                       const xfrm_address *saddr, u16 family, u8 mode, u8 proto, u32 reqid) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  xfrm_state *found = nullptr, *x;
  spin_lock_bh(&ns->state_lock);
  list_for_each_entry(x, dst_chain(ns, daddr, saddr, reqid, family), by_dst_link) {
    if (x->props.family == family && x->props.reqid == reqid && x->if_id == if_id && x->props.mode == mode &&
        x->id.proto == proto && x->km.kind == XFRM_STATE_VALID && xfrm_mark_match(&x->mark, mark) &&
        !(x->props.flags & XFRM_STATE_WILDRECV) && xfrm_addr_equal(&x->id.daddr, daddr, family) &&
        (xfrm_addr_equal(&x->props.saddr, saddr, family) || xfrm_addr_any(saddr, family) ||
         xfrm_addr_any(&x->props.saddr, family))) {
      // A plain hold is enough under state_lock: a linked state still has the reference of the
      // lists, which is dropped only after unlinking.
      xfrm_state_hold(x);
      found = x;
      break;
    }
  }
  spin_unlock_bh(&ns->state_lock);
  return found;
}

struct xfrm_state *xfrm_state_lookup_byspi(struct net_namespace *net, __be32 spi, u16 family) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  xfrm_state *found = nullptr, *x;
  spin_lock_bh(&ns->state_lock);
  // There is no destination to compute a bucket from, so the list of all states is walked.
  list_for_each_entry(x, &ns->state_all, km.all_link) {
    if (x->km.kind == XFRM_STATE_DEAD) continue;  // walk cursors: deleted states leave the list
    if (x->props.family == family && x->id.spi == spi) {
      xfrm_state_hold(x);
      found = x;
      break;
    }
  }
  spin_unlock_bh(&ns->state_lock);
  return found;
}

struct xfrm_state *xfrm_find_acq(struct net_namespace *net, const xfrm_mark *mark, u8 mode, u32 reqid, u32 if_id,
                                 u8 proto, const xfrm_address *daddr, const xfrm_address *saddr, bool create,
                                 u16 family) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  spin_lock_bh(&ns->state_lock);
  xfrm_state *x = acquire_find_or_create(ns, net, mark, mode, reqid, if_id, proto, daddr, saddr, create, family);
  spin_unlock_bh(&ns->state_lock);
  return x;
}

struct xfrm_state *xfrm_find_acq_byseq(struct net_namespace *net, u32 mark, u32 seq) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  xfrm_state *found = nullptr, *x;
  spin_lock_bh(&ns->state_lock);
  // The break leaves the inner loop only, so the outer one tests found as well.
  for (unsigned int i = 0; i <= ns->state_hash_mask && !found; i++)
    list_for_each_entry(x, &ns->state_by_dst[i], by_dst_link) {
      if (x->km.acquire_seq == seq && x->km.kind == XFRM_STATE_ACQ && xfrm_mark_match(&x->mark, mark)) {
        xfrm_state_hold(x);
        found = x;
        break;
      }
    }
  spin_unlock_bh(&ns->state_lock);
  return found;
}

u32 xfrm_get_acqseq(void) {
  u32 seq;
  // 0 is skipped when the counter wraps, because xfrm_state_add reads a sequence number of 0 as no
  // acquire. Relaxed order suffices, since the numbers need only differ.
  do seq = __atomic_add_fetch(&acquire_sequence, 1, __ATOMIC_RELAXED);
  while (!seq);
  return seq;
}

// ---- the template search -------------------------------------------------------------------------

namespace {
// Gathers the outcome of one or two scans: the best usable state, whether a key request is already
// pending, and an error left by a failed or expired state.
struct consider_state {
  xfrm_state *best;
  bool acquire_in_progress;
  int error;
};

void state_consider(xfrm_state *x, const struct xfrm_template *tmpl, const struct xfrm_flow *flow, u16 family,
                    consider_state *c) {
  if (x->km.kind == XFRM_STATE_VALID) {
    if ((x->selector.family && x->selector.family != family) || !selector_match(&x->selector, flow, family))
      return;
    xfrm_state *b = c->best;
    // A state that has not reached its soft limit beats a dying one. Among equals the one added
    // later wins, so traffic moves to new keys while the old state still exists.
    if (!b || (b->km.dying && !x->km.dying) || (b->km.dying == x->km.dying && b->usage.added_at < x->usage.added_at))
      c->best = x;
  } else if (x->km.kind == XFRM_STATE_ACQ) {
    c->acquire_in_progress = true;
  } else if (x->km.kind == XFRM_STATE_ERROR || x->km.kind == XFRM_STATE_EXPIRED) {
    // A failed or expired state counts only if it covers this flow. It then keeps the caller from
    // starting another acquire when no valid state is found.
    if (!x->selector.family || selector_match(&x->selector, flow, family)) c->error = -ESRCH;
  }
}

void template_scan(struct ipsec_namespace_state *ns, const xfrm_address *daddr, const xfrm_address *saddr,
                   bool any_source, const struct xfrm_flow *flow, const struct xfrm_template *tmpl, u32 mark,
                   u32 if_id, u16 family, consider_state *c) {
  u16 f = tmpl->outer_family;
  xfrm_state *x;
  list_for_each_entry(x, dst_chain(ns, daddr, saddr, tmpl->reqid, f), by_dst_link) {
    if (x->props.family != f || x->props.reqid != tmpl->reqid || !xfrm_mark_match(&x->mark, mark) ||
        x->if_id != if_id || (x->props.flags & XFRM_STATE_WILDRECV) || !xfrm_addr_equal(&x->id.daddr, daddr, f))
      continue;
    // An unspecified source in the request or in the state matches any other. The wildcard pass
    // waives the source test altogether.
    if (!any_source && !xfrm_addr_equal(&x->props.saddr, saddr, f) && !xfrm_addr_any(saddr, f) &&
        !xfrm_addr_any(&x->props.saddr, f))
      continue;
    if (tmpl->mode != x->props.mode || tmpl->id.proto != x->id.proto || (tmpl->id.spi && tmpl->id.spi != x->id.spi))
      continue;
    state_consider(x, tmpl, flow, family, c);
  }
}
}  // namespace

struct xfrm_state *state_find_for_template(const xfrm_address *daddr, const xfrm_address *saddr,
                                           const struct xfrm_flow *flow, const struct xfrm_template *tmpl,
                                           struct xfrm_policy *policy, int *err, u16 family, u32 if_id) {
  struct net_namespace *net = policy->net;
  struct ipsec_namespace_state *ns = ipsec_net(net);
  u32 mark = policy->mark.value & policy->mark.mask;
  u16 f = tmpl->outer_family;
  consider_state c = {nullptr, false, 0};
  xfrm_state *x = nullptr;
  xfrm_address zero = {};

  // Sampled before the scan, so that the test at the end notices a table move at any point in
  // between.
  u32 seq = seqcount_read_begin(&ns->state_hash_generation);
  rcu_read_lock();
  template_scan(ns, daddr, saddr, false, flow, tmpl, mark, if_id, family, &c);
  // States with an unspecified source are hashed with a zero address and so can be in another
  // bucket, which needs a second pass. It is left out when the first pass found a state or a
  // pending request.
  if (!c.best && !c.acquire_in_progress) template_scan(ns, daddr, &zero, true, flow, tmpl, mark, if_id, family, &c);
  x = c.best;
  if (!x && !c.error && !c.acquire_in_progress) {
    xfrm_state *y;
    // The template asks for a fixed SPI and a state with that SPI exists but did not fit. A new
    // request would clash with it, so the search fails. The lookup took a reference, which is
    // dropped at once.
    if (tmpl->id.spi && (y = lookup_spi_locked(ns, mark, daddr, tmpl->id.spi, tmpl->id.proto, f))) {
      xfrm_state_put(y);
      c.error = -EEXIST;
      goto out;
    }
    km_event_info ev = {0, 0, 0, 0, net};
    // Without a live key manager nobody could answer a request, so no temporary state is made.
    if (!km_is_alive(&ev)) {
      c.error = -ESRCH;
      goto out;
    }
    x = xfrm_state_alloc(net);
    if (!x) {
      c.error = -ENOMEM;
      goto out;
    }
    // The temporary state covers exactly this flow: full-length prefixes, both ports under a full
    // mask, its protocol and its interface. Other flows do not match its selector.
    acquire_fill_selector(&x->selector, &flow->daddr, &flow->saddr, family);
    x->selector.family = family == XFRM_AF_INET6 ? XFRM_AF_INET6 : XFRM_AF_INET;
    flow_selector_ports(flow, &x->selector.sport, &x->selector.dport);
    x->selector.dport_mask = x->selector.sport_mask = 0xffff;
    x->selector.proto = flow->proto;
    x->selector.ifindex = flow->oif;
    x->id = tmpl->id;
    // Addresses that the template leaves open are taken from the arguments. They must be final
    // before linking, since they select the bucket.
    if (xfrm_addr_any(&x->id.daddr, f)) x->id.daddr = *daddr;
    x->props.saddr = tmpl->saddr;
    if (xfrm_addr_any(&x->props.saddr, f)) x->props.saddr = *saddr;
    x->props.mode = tmpl->mode;
    x->props.reqid = tmpl->reqid;
    x->props.family = f;
    x->mark = policy->mark;
    x->if_id = if_id;
    // The key manager is asked before the state is linked, so a refused request leaves nothing in
    // the tables and x can be dropped right here.
    if (!km_query(x, tmpl, policy)) {
      spin_lock_bh(&ns->state_lock);
      x->km.kind = XFRM_STATE_ACQ;
      bool used;
      state_link_locked(ns, x, &used);
      x->limits.hard_add_seconds = (u64)ns->sysctl_acq_expires;
      lifetime_start_relative(x, ns->sysctl_acq_expires);
      grow_check(ns, used);
      spin_unlock_bh(&ns->state_lock);
      // The new state is in the lists with their reference and goes to the
      // caller with one of its own.
      xfrm_state_hold(x);
    } else {
      // Needed before the put, because destroying a state that is not dead raises a warning.
      x->km.kind = XFRM_STATE_DEAD;
      xfrm_state_put(x);
      x = nullptr;
      c.error = -ESRCH;
    }
    goto out_found;
  }
  // The state was found under RCU alone and may have lost its last reference since. The caller is
  // told to try again.
  if (x && !refcount_inc_not_zero(&x->refcount)) {
    x = nullptr;
    c.error = -EAGAIN;
  }
out_found:
  // A pending acquire takes precedence over other errors, so the caller learns that keys may still
  // arrive.
  if (!x) c.error = c.acquire_in_progress ? -EAGAIN : c.error;
out:
  rcu_read_unlock();
  // If the tables were moved during the search, the result is dropped and the caller has to repeat
  // it.
  if (x && seqcount_read_retry(&ns->state_hash_generation, seq)) {
    xfrm_state_put(x);
    x = nullptr;
    c.error = -EAGAIN;
  }
  *err = x ? 0 : c.error;
  return x;
}

// ---- SPIs, use-time checks -----------------------------------------------------------------------

int verify_spi_info(u8 proto, u32 min, u32 max) {
  switch (proto) {
  case IPPROTO_AH_XFRM:
  case IPPROTO_ESP_XFRM:
    break;
  case IPPROTO_COMP_XFRM:
    // Compression identifiers have 16 bits, so the range must end below 0x10000.
    if (max >= 0x10000) return -EINVAL;
    break;
  default:
    return -EINVAL;
  }
  return min > max ? -EINVAL : 0;
}

int xfrm_alloc_spi(struct xfrm_state *x, u32 low, u32 high) {
  struct ipsec_namespace_state *ns = pernet(x);
  u32 mark = x->mark.value & x->mark.mask;
  int err = -ENOENT;
  // Bottom halves are disabled once for the whole function, so the locks inside can use the plain
  // variants, even when taken repeatedly in the loop.
  local_bh_disable();
  spin_lock(&x->lock);
  if (x->km.kind == XFRM_STATE_DEAD) goto out;
  err = 0;
  // A state that already has an SPI keeps it, and the call succeeds.
  if (x->id.spi) goto out;
  err = -ENOENT;
  {
    // The enclosing block keeps these initialized variables out of the scope of the label, since
    // C++ forbids a goto past an initialization.
    __be32 chosen = 0;
    auto in_use = [&](u32 spi) {
      spin_lock(&ns->state_lock);
      xfrm_state *y = lookup_spi_locked(ns, mark, &x->id.daddr, xfrm_htonl(spi), x->id.proto, x->props.family);
      spin_unlock(&ns->state_lock);
      if (y) xfrm_state_put(y);
      return y != nullptr;
    };
    if (low == high) {
      if (!in_use(low)) chosen = xfrm_htonl(low);
    } else {
      // As many draws as the range has values (2^32 for the whole space).
      u32 span = high - low;
      for (u64 i = 0; i <= span; i++) {
        u32 r = get_random_u32();
        // For 256 to 511 the span is 255, so r % 256 is added to 256. For the whole 32-bit space
        // span + 1 would be 0, and the draw is used as it is. low must not exceed high, which
        // verify_spi_info tests.
        u32 spi = low + (span == 0xffffffffu ? r : r % (span + 1));
        if (!in_use(spi)) {
          chosen = xfrm_htonl(spi);
          break;
        }
      }
    }
    if (chosen) {
      // The SPI is set and the state linked under one lock hold. state_hash_resize_work unlinks by
      // SPI whenever the SPI is nonzero, so it must not see one without the other.
      spin_lock(&ns->state_lock);
      x->id.spi = chosen;
      list_add(&x->by_spi_link, &ns->state_by_spi[spi_bucket(&x->id.daddr, x->id.spi, x->id.proto, x->props.family,
                                                             ns->state_hash_mask)]);
      spin_unlock(&ns->state_lock);
      err = 0;
    }
  }
out:
  spin_unlock(&x->lock);
  local_bh_enable();
  return err;
}

// Records the first use, from which the use-time limits count, and then tests the counters.
// xfrm_state_update calls it with the state locked.
int xfrm_state_check_expire(struct xfrm_state *x) {
  if (!x->usage.used_at) x->usage.used_at = ktime_get_real_seconds();
  if (x->usage.bytes >= x->limits.hard_bytes || x->usage.packets >= x->limits.hard_packets) {
    x->km.kind = XFRM_STATE_EXPIRED;
    // A delay of 0 runs the timer callback as soon as possible, and that does the deletion and the
    // hard-expiry notice. The caller only gets the error.
    hrtimer_start(&x->lifetime_timer, 0, HRT_REL | HRT_SOFT);
    return -EINVAL;
  }
  // dying makes the soft warning go out once, whether the counters or the timer reach their limit
  // first.
  if (!x->km.dying && (x->usage.bytes >= x->limits.soft_bytes || x->usage.packets >= x->limits.soft_packets)) {
    x->km.dying = 1;
    km_state_expired(x, 0, 0);
  }
  return 0;
}

// ---- walks ---------------------------------------------------------------------------------------

void xfrm_state_walk_init(struct xfrm_state_walk_cursor *walk, u8 proto, xfrm_address_filter *filter) {
  INIT_LIST_HEAD(&walk->all_link);
  // The cursor itself is linked into the list of all states. Its dead kind makes other walks and
  // searches step over it.
  walk->kind = XFRM_STATE_DEAD;
  walk->dying = 0;
  walk->proto = proto;
  walk->seq = 0;
  // The cursor takes over the filter, which xfrm_state_walk_done releases with kfree.
  walk->filter = filter;
}

namespace {
bool filter_accepts(const xfrm_address_filter *f, const xfrm_state *x) {
  // A filter without a known family accepts every state. Otherwise the family must agree, and a
  // prefix length of 0 leaves that address open.
  if (f->family != XFRM_AF_INET && f->family != XFRM_AF_INET6) return true;
  if (x->props.family != f->family) return false;
  return prefix_match(&x->props.saddr, &f->saddr, f->splen, f->family) &&
         prefix_match(&x->id.daddr, &f->daddr, f->dplen, f->family);
}
}  // namespace

// Passes the matching states to fn until it returns an error, and a later call resumes there. fn
// runs with state_lock held and must not sleep or take that lock.
int xfrm_state_walk(struct net_namespace *net, struct xfrm_state_walk_cursor *walk,
                    int (*fn)(struct xfrm_state *, int seq, void *), void *data) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  bool linked = !list_empty(&walk->all_link);
  // An unlinked cursor with a nonzero count belongs to a finished walk, so a further call returns
  // 0 instead of starting over.
  if (!linked && walk->seq != 0) return 0;
  int err = 0;
  spin_lock_bh(&ns->state_lock);
  struct list_head *pos = linked ? walk->all_link.next : ns->state_all.next;
  for (; pos != &ns->state_all; pos = pos->next) {
    // The entry may be a cursor, which has no surrounding state. Its kind is therefore read
    // through the part that both share, and the pointer is widened only afterwards.
    xfrm_state_km *km = container_of(pos, xfrm_state_km, all_link);
    if (km->kind == XFRM_STATE_DEAD) continue;  // killed states and cursors
    xfrm_state *x = container_of(km, xfrm_state, km);
    if (!proto_matches(walk->proto, x->id.proto)) continue;
    if (walk->filter && !filter_accepts(walk->filter, x)) continue;
    err = fn(x, (int)walk->seq, data);
    if (err) {
      list_del_init(&walk->all_link);
      // Adding at the tail relative to pos places the cursor just before the refused state, so
      // that state is the first one offered when the walk resumes.
      list_add_tail(&walk->all_link, pos);
      goto out;
    }
    walk->seq++;
  }
  // Nothing was accepted in the whole walk, which is reported as -ENOENT to tell it from a
  // completed one.
  if (walk->seq == 0) {
    err = -ENOENT;
    goto out;
  }
  list_del_init(&walk->all_link);
out:
  spin_unlock_bh(&ns->state_lock);
  return err;
}

void xfrm_state_walk_done(struct xfrm_state_walk_cursor *walk, struct net_namespace *net) {
  kfree(walk->filter);
  walk->filter = nullptr;
  // A cursor left in the list would be a dangling entry once its memory is gone, so an interrupted
  // walk must end here too.
  if (list_empty(&walk->all_link)) return;
  struct ipsec_namespace_state *ns = ipsec_net(net);
  spin_lock_bh(&ns->state_lock);
  list_del_init(&walk->all_link);
  spin_unlock_bh(&ns->state_lock);
}

void xfrm_sad_getinfo(struct net_namespace *net, struct xfrm_sad_info *out) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  spin_lock_bh(&ns->state_lock);
  out->bucket_count = ns->state_hash_mask + 1;
  out->hash_max = STATE_HASH_MAX;
  out->count = ns->state_count;
  spin_unlock_bh(&ns->state_lock);
}

// ---- namespace set-up ----------------------------------------------------------------------------

int state_namespace_init(struct net_namespace *net) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  // The object cache is shared by all namespaces and is made by the first one. SLAB_PANIC makes a
  // failure fatal, so no test follows.
  if (!xfrm_state_cache)
    xfrm_state_cache =
        kmem_cache_create("xfrm_state", XFRM_STATE_OBJECT_SIZE, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  INIT_LIST_HEAD(&ns->state_all);
  unsigned int bytes = 8 * sizeof(struct list_head);
  ns->state_by_dst = (struct list_head *)ipsec_hash_alloc(bytes);
  ns->state_by_src = (struct list_head *)ipsec_hash_alloc(bytes);
  ns->state_by_spi = (struct list_head *)ipsec_hash_alloc(bytes);
  if (!ns->state_by_dst || !ns->state_by_src || !ns->state_by_spi) {
    if (ns->state_by_dst) ipsec_hash_free(ns->state_by_dst, bytes);
    if (ns->state_by_src) ipsec_hash_free(ns->state_by_src, bytes);
    if (ns->state_by_spi) ipsec_hash_free(ns->state_by_spi, bytes);
    // Clearing the pointers lets state_namespace_exit see that there is nothing to release.
    ns->state_by_dst = ns->state_by_src = ns->state_by_spi = nullptr;
    return -ENOMEM;
  }
  for (unsigned int i = 0; i < 8; i++) {
    INIT_LIST_HEAD(&ns->state_by_dst[i]);
    INIT_LIST_HEAD(&ns->state_by_src[i]);
    INIT_LIST_HEAD(&ns->state_by_spi[i]);
  }
  // The mask must match the 8 buckets allocated above, and the size must remain a power of two for
  // the hash functions.
  ns->state_hash_mask = 7;
  ns->state_count = 0;
  INIT_WORK(&ns->state_resize_work, state_hash_resize_work);
  ns->state_hash_generation = 0;
  ns->sysctl_aevent_etime = 10;
  ns->sysctl_aevent_rseqth = 2;
  ns->sysctl_larval_drop = 1;
  ns->sysctl_acq_expires = 30;
  return 0;
}

void state_namespace_exit(struct net_namespace *net) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  if (!ns->state_by_dst) return;
  // A resize still running could replace the arrays and the mask, so it is finished before either
  // is used below.
  flush_work(&ns->state_resize_work);
  xfrm_flush_gc();
  // Protocol 0 selects all states, and the synchronous form destroys a state before going on if
  // its last reference is dropped here.
  xfrm_state_flush(net, 0, false, true);
  WARN_ON(!list_empty(&ns->state_all));
  WARN_ON(!list_empty(&ns->state_by_dst[0]) || !list_empty(&ns->state_by_src[0]) ||
          !list_empty(&ns->state_by_spi[0]));
  // The size comes from the present mask, not from the initial 8, because the tables may have
  // grown.
  unsigned int bytes = (ns->state_hash_mask + 1) * sizeof(struct list_head);
  ipsec_hash_free(ns->state_by_dst, bytes);
  ipsec_hash_free(ns->state_by_src, bytes);
  ipsec_hash_free(ns->state_by_spi, bytes);
  ns->state_by_dst = ns->state_by_src = ns->state_by_spi = nullptr;
}
