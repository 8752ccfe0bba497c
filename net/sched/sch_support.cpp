// Shared qdisc services: size tables that change the length a qdisc counts
// for a packet, rate tables, the qdisc watchdog timer, class hashes, and the
// offload and non-work-conserving helpers.
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/pkt_sched.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/bottom_half.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/time.h"
#include "sch_internal.h"

namespace {

// Gives qdiscs shared tables, a wake-up timer, class lookup and offload helpers. Size and rate
// tables are reference counted on two lists: a get returns an existing table when the request
// matches it byte for byte, and each successful get needs one put. Lists and counts are changed
// without a lock here, so callers must serialize gets and puts. The other helpers keep their state
// in objects the caller passes in and share nothing with the tables.
inline constexpr netdev_features_t HW_TC_OFFLOAD = netif_f(49);

// Every size table in use; identical requests share one.
LIST_HEAD(stab_list);
// Every rate table in use, newest first.
struct qdisc_rate_table *rtab_list;

void nl_msg(struct netlink_extended_ack *extack, const char *msg) {
  if (extack) extack->msg = msg;
}

struct stab_policy_table {
  struct nla_policy p[3];
  constexpr stab_policy_table() : p{} {
    p[TCA_STAB_BASE].type = NLA_UNSPEC;  // at least the 24 bytes of the parameters
    p[TCA_STAB_BASE].len = sizeof(struct tc_sizespec);
    p[TCA_STAB_DATA].type = NLA_BINARY;
  }
};
constexpr stab_policy_table stab_policy;

// Wakes the active qdisc of the queue, not the watchdog's own, which may sit deeper in the tree.
// It fires once: another wake-up needs a new schedule call.
enum hrtimer_restart watchdog_fire(struct hrtimer *timer) {
  struct qdisc_watchdog *wd = container_of(timer, struct qdisc_watchdog, timer);
  __netif_schedule(wd->qdisc->dev_queue->active_qdisc);
  return HRT_NORESTART;
}

}  // namespace

// ---- size tables ----------------------------------------------------------------------------------

void __qdisc_calculate_pkt_len(struct skbuff *skb, const struct qdisc_size_table *stab) {
  s64 len = (s64)skb->len + stab->szopts.overhead;
  if (stab->szopts.tsize) {
    s64 slot = len + stab->szopts.cell_align;
    if (slot < 0) slot = 0;
    slot >>= stab->szopts.cell_log;
    u32 tsize = stab->szopts.tsize;
    // Inside the table, 100 bytes with overhead 4, cell_align -1 and cell_log 3 read slot 103 >> 3
    // = 12. Past its end the table repeats: with tsize 512, slot 600 gives 1 * data[511] +
    // data[88].
    if ((u64)slot < tsize)
      len = stab->data[slot];
    else
      len = (s64)stab->data[tsize - 1] * (s64)((u64)slot / tsize) + stab->data[(u64)slot % tsize];
    // Entries are 16 bits wide and the shift lets them stand for more: 1000 with a size_log of 3
    // gives 8000.
    len <<= stab->szopts.size_log;
  }
  if (len < 1) len = 1;
  if (len > 0xFFFFFFFFll) len = 0xFFFFFFFFll;
  *(u32 *)skb->control_block = (u32)len;
}

struct qdisc_size_table *qdisc_size_table_get(struct nlattr *opt, struct netlink_extended_ack *extack) {
  struct nlattr *tb[3];
  int err = nla_parse_nested_deprecated(tb, 2, opt, stab_policy.p, extack);
  if (err < 0) return (struct qdisc_size_table *)ERR_PTR(err);
  if (!tb[TCA_STAB_BASE] || nla_len(tb[TCA_STAB_BASE]) < (int)sizeof(struct tc_sizespec)) {
    nl_msg(extack, "Size table base attribute is missing");
    return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
  }
  struct tc_sizespec s;
  memcpy(&s, nla_data(tb[TCA_STAB_BASE]), sizeof(s));
  const u16 *tab = nullptr;
  if (s.tsize) {
    if (!tb[TCA_STAB_DATA]) {
      nl_msg(extack, "Size table data attribute is missing");
      return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
    }
    // Compared in 64 bits: a huge tsize cannot wrap onto a small length.
    if ((u64)s.tsize * 2 != (u64)nla_len(tb[TCA_STAB_DATA])) {
      nl_msg(extack, "Invalid size of size table");
      return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
    }
    tab = (const u16 *)nla_data(tb[TCA_STAB_DATA]);
  }
  struct qdisc_size_table *stab;
  list_for_each_entry(stab, &stab_list, list) {
    if (memcmp(&stab->szopts, &s, sizeof(s))) continue;
    if (s.tsize && memcmp(stab->data, tab, s.tsize * sizeof(u16))) continue;
    stab->refcnt++;
    return stab;
  }
  // Checked after the search, since every listed table has already passed this test. The limit
  // keeps the shifts in __qdisc_calculate_pkt_len defined.
  if (s.size_log > 30 || s.cell_log > 30) {
    nl_msg(extack, "Invalid logarithmic size of size table");
    return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
  }
  stab = (struct qdisc_size_table *)kmalloc(sizeof(*stab) + s.tsize * sizeof(u16), GFP_KERNEL);
  if (!stab) return (struct qdisc_size_table *)ERR_PTR(-ENOMEM);
  stab->refcnt = 1;
  stab->szopts = s;
  if (s.tsize) memcpy(stab->data, tab, s.tsize * sizeof(u16));
  list_add_tail(&stab->list, &stab_list);
  return stab;
}

void qdisc_put_stab(struct qdisc_size_table *tab) {
  if (!tab) return;
  if (--tab->refcnt == 0) {
    // Unlinked at once so that no new get finds it, but freed after a grace period for readers
    // still holding the pointer under RCU.
    list_del(&tab->list);
    kfree_rcu(tab, rcu);
  }
}

int qdisc_dump_stab(struct skbuff *skb, const struct qdisc_size_table *stab) {
  struct nlattr *nest = nla_nest_start_noflag(skb, 8);
  if (!nest || nla_put(skb, TCA_STAB_BASE, sizeof(stab->szopts), &stab->szopts)) return -1;
  nla_nest_end(skb, nest);
  return (int)skb->len;
}

// ---- rate tables ----------------------------------------------------------------------------------

namespace {

// 48 bytes is the payload of one ATM cell: 1 gives 48, 48 stays, 49 gives 96.
u32 round_up_48(u32 v) { return (v + 47) / 48 * 48; }

// Guesses the link layer from the table itself: over ATM, sizes that fill the same number of cells
// cost the same. With mpu 0 and cell_log 3 the entries compared are 0 and (48 >> 3) - 1 = 5; equal
// values mean ATM.
u8 detect_linklayer(const struct tc_ratespec *r, const u32 *rtab) {
  if (r->rate > 12500000u || rtab[0] == 0) return TC_LINKLAYER_ETHERNET;
  u32 low = round_up_48(r->mpu);
  u32 high = round_up_48(low + 1);
  u32 cell_low = low >> r->cell_log;
  u32 cell_high = (high >> r->cell_log) - 1;
  // With mpu 0 and a cell_log of 6, 48 >> 6 is 0 and the subtraction wraps to the largest u32,
  // which the test against 256 keeps from being used as an index.
  if (cell_high > cell_low && cell_high < 256 && rtab[cell_low] == rtab[cell_high]) return TC_LINKLAYER_ATM;
  return TC_LINKLAYER_ETHERNET;
}

}  // namespace

struct qdisc_rate_table *qdisc_get_rtab(struct tc_ratespec *r, struct nlattr *tab,
                                        struct netlink_extended_ack *extack) {
  // 1028 is the 4-byte attribute header plus 256 entries of 4 bytes; the compare and the copy of
  // 1024 bytes rely on it.
  if (!tab || !r->rate || !r->cell_log || r->cell_log > 31 || tab->len != 1028) {
    nl_msg(extack, "Invalid rate table parameters for searching");
    return nullptr;
  }
  for (struct qdisc_rate_table *rt = rtab_list; rt; rt = rt->next) {
    if (!memcmp(&rt->rate, r, sizeof(*r)) && !memcmp(rt->data, nla_data(tab), 1024)) {
      rt->refcnt++;
      return rt;
    }
  }
  struct qdisc_rate_table *rt = (struct qdisc_rate_table *)kmalloc(sizeof(*rt), GFP_KERNEL);
  if (!rt) {
    nl_msg(extack, "Failed to allocate new qdisc rate table");
    return nullptr;
  }
  rt->rate = *r;
  rt->refcnt = 1;
  memcpy(rt->data, nla_data(tab), 1024);
  // Set after rt->rate was copied: the stored copy keeps the value asked for, so the same request
  // matches again later, while the detected one goes back through r.
  if (r->linklayer == TC_LINKLAYER_UNAWARE) r->linklayer = detect_linklayer(r, rt->data);
  rt->next = rtab_list;
  rtab_list = rt;
  return rt;
}

void qdisc_put_rtab(struct qdisc_rate_table *tab) {
  if (!tab || --tab->refcnt) return;
  for (struct qdisc_rate_table **pp = &rtab_list; *pp; pp = &(*pp)->next) {
    if (*pp == tab) {
      *pp = tab->next;
      kfree(tab);
      return;
    }
  }
}

// ---- the qdisc watchdog ---------------------------------------------------------------------------

void qdisc_watchdog_init_clockid(struct qdisc_watchdog *wd, struct Qdisc *qdisc, s32 clockid) {
  hrtimer_init(&wd->timer, clockid, HRT_ABS | HRT_PINNED);
  wd->timer.callback = watchdog_fire;
  wd->qdisc = qdisc;
  wd->last_expires = 0;
}

void qdisc_watchdog_init(struct qdisc_watchdog *wd, struct Qdisc *qdisc) {
  qdisc_watchdog_init_clockid(wd, qdisc, CLOCK_MONOTONIC);
}

void qdisc_watchdog_schedule_range_ns(struct qdisc_watchdog *wd, u64 expires, u64 delta_ns) {
  struct Qdisc *root = wd->qdisc->dev_queue ? wd->qdisc->dev_queue->sleeping_qdisc : nullptr;
  // Once the queue is deactivated, no new wake-up is armed.
  if (root && (root->state & (1ul << QDISC_STATE_DEACTIVATED))) return;
  // A queued timer that already fires inside [expires, expires + delta] stays.
  if (hrtimer_is_queued(&wd->timer) && wd->last_expires - expires <= delta_ns) return;
  // The check above subtracts unsigned: last_expires 1000, expires 900 and delta 200 give 100 and
  // keep the timer, while last_expires 800 wraps to a huge value, so a timer that would fire too
  // early is restarted.
  wd->last_expires = expires;
  hrtimer_start_range_ns(&wd->timer, (s64)expires, delta_ns, HRT_ABS | HRT_PINNED);
}

void qdisc_watchdog_cancel(struct qdisc_watchdog *wd) { hrtimer_cancel(&wd->timer); }

// ---- class hashes ---------------------------------------------------------------------------------

struct qdisc_class_common *qdisc_class_find(const struct qdisc_class_hash *hash, u32 id) {
  if (!hash->hash) return nullptr;
  struct qdisc_class_common *cl;
  hlist_for_each_entry(cl, &hash->hash[qdisc_class_hash_bucket(id, hash->hashmask)], hnode) {
    if (cl->classid == id) return cl;
  }
  return nullptr;
}

// hashsize starts as a power of two and growing doubles it, so hashmask can stay hashsize - 1.
int qdisc_class_hash_init(struct qdisc_class_hash *clhash) {
  clhash->hash = (struct hlist_head *)kzalloc(4 * sizeof(struct hlist_head), GFP_KERNEL);
  if (!clhash->hash) return -ENOMEM;
  clhash->hashsize = 4;
  clhash->hashmask = 3;
  clhash->hashelems = 0;
  return 0;
}

void qdisc_class_hash_grow(struct Qdisc *sch, struct qdisc_class_hash *clhash) {
  // Grows above three quarters full: with 4 buckets, three classes give 12 <= 12 and stay, the
  // fourth gives 16 > 12 and doubles the table to 8.
  if (clhash->hashelems * 4 <= clhash->hashsize * 3) return;
  unsigned int nsize = clhash->hashsize * 2;
  if (nsize >= (1u << 30)) return;
  // Allocated before bottom halves go off, because GFP_KERNEL may sleep. On failure the old table
  // stays in use, with longer chains.
  struct hlist_head *nhash = (struct hlist_head *)kzalloc(nsize * sizeof(struct hlist_head), GFP_KERNEL);
  if (!nhash) return;
  unsigned int nmask = nsize - 1;
  struct hlist_head *ohash = clhash->hash;
  // The transmit path never sees a half-moved hash: bottom halves are off.
  local_bh_disable();
  for (unsigned int i = 0; i < clhash->hashsize; i++) {
    while (ohash[i].first) {
      struct qdisc_class_common *cl = hlist_entry(ohash[i].first, struct qdisc_class_common, hnode);
      hlist_del(&cl->hnode);
      hlist_add_head(&cl->hnode, &nhash[qdisc_class_hash_bucket(cl->classid, nmask)]);
    }
  }
  clhash->hash = nhash;
  clhash->hashsize = nsize;
  clhash->hashmask = nmask;
  local_bh_enable();
  kfree(ohash);
}

// Neither checks for a duplicate classid nor grows the table; both are left to the caller, through
// qdisc_class_find and qdisc_class_hash_grow.
void qdisc_class_hash_insert(struct qdisc_class_hash *clhash, struct qdisc_class_common *cl) {
  INIT_HLIST_NODE(&cl->hnode);
  hlist_add_head(&cl->hnode, &clhash->hash[qdisc_class_hash_bucket(cl->classid, clhash->hashmask)]);
  clhash->hashelems++;
}

void qdisc_class_hash_remove(struct qdisc_class_hash *clhash, struct qdisc_class_common *cl) {
  hlist_del(&cl->hnode);
  clhash->hashelems--;
}

// Frees the buckets, not the classes. The null pointer makes a later qdisc_class_find return
// nothing.
void qdisc_class_hash_destroy(struct qdisc_class_hash *clhash) {
  kfree(clhash->hash);
  clhash->hash = nullptr;
}

// ---- warnings and offload -------------------------------------------------------------------------

void qdisc_warn_nonwc(const char *txt, struct Qdisc *qdisc) {
  if (qdisc->flags & TCQ_F_WARN_NONWC) return;
  pr_warn("%s: %s qdisc %X: is non-work-conserving?\n", txt, qdisc->ops->id, qdisc->handle >> 16);
  qdisc->flags |= TCQ_F_WARN_NONWC;
}

bool qdisc_dev_offloads(const struct net_device *dev) {
  return dev && (dev->features & HW_TC_OFFLOAD) && dev->driver_ops && dev->driver_ops->ndo_setup_tc;
}

int qdisc_offload_dump_helper(struct Qdisc *sch, int type, void *type_data) {
  struct net_device *dev = qdisc_dev(sch);
  // Cleared first so that each dump reflects the driver's present answer; -EOPNOTSUPP leaves it
  // clear and is not reported as an error.
  sch->flags &= ~TCQ_F_OFFLOADED;
  if (!qdisc_dev_offloads(dev)) return 0;
  int err = dev->driver_ops->ndo_setup_tc(dev, type, type_data);
  if (err == -EOPNOTSUPP) return 0;
  if (!err) sch->flags |= TCQ_F_OFFLOADED;
  return err;
}

void qdisc_offload_graft_helper(struct net_device *dev, struct Qdisc *sch, struct Qdisc *new_q,
                                struct Qdisc *old, int type, void *type_data,
                                struct netlink_extended_ack *extack) {
  if (!qdisc_dev_offloads(dev)) return;
  int err = dev->driver_ops->ndo_setup_tc(dev, type, type_data);
  bool any_offloaded = (new_q && (new_q->flags & TCQ_F_OFFLOADED)) || (sch && (sch->flags & TCQ_F_OFFLOADED)) ||
                       (old && (old->flags & TCQ_F_OFFLOADED));
  // The driver's error is not returned to the caller. The message is set only when a real new
  // qdisc comes in and at least one of the three was offloaded.
  if (!err || !new_q || new_q == &noop_qdisc || !any_offloaded) return;
  nl_msg(extack, "Offloading graft operation failed.");
}
