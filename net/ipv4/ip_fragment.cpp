// IPv4 reassembly: the IPv4 queue type over the shared fragment queues,
// the per-fragment rules of ip_defrag (distance check, final-fragment
// bounds, overlaps), the header of the joined datagram and its limits, the
// time-out that reports "fragment reassembly time exceeded" to the sender,
// and each namespace's fragment directory with its settings under
// "net/ipv4".
#include "af_inet_internal.h"
#include "devinet_internal.h"
#include "inetpeer.h"
#include "route_internal.h"
#include "net/icmp.h"
#include "net/inet_frag.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/sock.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jhash.h"
#include "nolvo/jiffies.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"

namespace {

// The IPv4 queue: the shared queue, then the IPv4 state.
struct ipq {
  struct inet_frag_queue q;
  u8 ecn;            // one bit per ECN codepoint seen
  u16 max_df_size;   // largest fragment with DF set
  int iif;           // input interface of the last fragment
  unsigned int rid;  // the source's sequence when the last fragment came
  struct inet_peer *peer;
};

inline struct ipq *ipq_of(struct inet_frag_queue *q) { return container_of(q, struct ipq, q); }

inline void ipq_put(struct ipq *qp) { inet_frag_put(&qp->q); }

struct inet_frags ip4_frags;

// ---- the queue type ----------------------------------------------------------------------------------------

u32 ipv4_frag_key_hash(const void *data, u32, u32 seed) {
  return jhash2((const u32 *)data, sizeof(struct ipv4_frag_key) / sizeof(u32), seed);
}
u32 ipv4_frag_obj_hash(const void *obj, u32, u32 seed) {
  const struct inet_frag_queue *q = (const struct inet_frag_queue *)obj;
  return jhash2((const u32 *)&q->key.v4, sizeof(struct ipv4_frag_key) / sizeof(u32), seed);
}
int ipv4_frag_key_compare(struct rhashtable_compare_arg *arg, const void *obj) {
  const struct inet_frag_queue *q = (const struct inet_frag_queue *)obj;
  return !!memcmp(&q->key, arg->key, sizeof(struct ipv4_frag_key));
}

void ipv4_frag_init(struct inet_frag_queue *q, const void *a) {
  struct ipq *qp = ipq_of(q);
  const auto *key = (const struct ipv4_frag_key *)a;
  q->key.v4 = *key;
  qp->ecn = 0;
  qp->peer = nullptr;
  if (q->fqdir->max_dist) {
    struct inet_peer_base *base = inet_peer_base_of(q->fqdir->net);
    struct inet_peer_key pk = {{key->saddr, (u32)key->vif, 0, 0}, 2};
    if (base) qp->peer = inet_getpeer(base, &pk, 1);
  }
}

void ipv4_frag_free(struct inet_frag_queue *q) {
  struct ipq *qp = ipq_of(q);
  if (qp->peer) inet_putpeer(qp->peer);
}

// Users whose time-outs send no error for a datagram not addressed here.
bool expire_skips_icmp(u32 user) {
  return user == IP_DEFRAG_AF_PACKET || (user >= IP_DEFRAG_CONNTRACK_IN && user <= IP_DEFRAG_CONNTRACK_IN_END) ||
         (user >= IP_DEFRAG_CONNTRACK_BRIDGE_IN && user <= IP_DEFRAG_CONNTRACK_BRIDGE_IN_END);
}

void ipv4_frag_expire(struct wheel_timer *t) {
  struct inet_frag_queue *frag = container_of(t, struct inet_frag_queue, timer);
  struct ipq *qp = ipq_of(frag);
  struct net_namespace *net = frag->fqdir->net;
  struct skbuff *head = nullptr;
  rcu_read_lock();
  if (READ_ONCE(frag->fqdir->dead)) goto out_rcu_unlock;
  spin_lock(&frag->lock);
  if (frag->flags & FRAG_COMPLETE) goto out;
  inet_frag_kill(frag);
  ip_stats_inc(net, IPSTATS_MIB_REASMFAILS);
  ip_stats_inc(net, IPSTATS_MIB_REASMTIMEOUT);
  // Only the sender of the first fragment can be told which datagram was lost.
  if (!(frag->flags & FRAG_FIRST_IN)) goto out;
  head = inet_frag_pull_head(frag);
  if (!head) goto out;
  head->dev = dev_get_by_index_rcu(net, qp->iif);
  if (!head->dev) goto out;
  {
    struct ipv4_header *iph = ip_hdr(head);
    if (ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, head->dev)) goto out;
  }
  if (expire_skips_icmp(frag->key.v4.user) && skb_rtable(head)->route_type != RTN_LOCAL) goto out;
  spin_unlock(&frag->lock);
  icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
  goto out_rcu_unlock;
out:
  spin_unlock(&frag->lock);
out_rcu_unlock:
  rcu_read_unlock();
  kfree_skb(head);
  ipq_put(qp);
}

// ---- the rules of one fragment --------------------------------------------------------------------------------

// The per-source sequence moved on by more than "ipfrag_max_dist" since
// this queue's last fragment: the queue has waited too long among others.
bool frag_too_far(struct ipq *qp) {
  struct inet_peer *peer = qp->peer;
  unsigned int max = (unsigned int)qp->q.fqdir->max_dist;
  if (!peer || !max) return false;
  unsigned int start = qp->rid;
  unsigned int end = (unsigned int)__atomic_add_fetch(&peer->frag_sequence, 1, __ATOMIC_RELAXED);
  qp->rid = end;
  bool far = qp->q.fragments_tail && end - start > max;
  if (far) ip_stats_inc(qp->q.fqdir->net, IPSTATS_MIB_REASMFAILS);
  return far;
}

// Starts the queue over with a full time-out: 0, or -110 when its timer had already run out.
int frag_reinit(struct ipq *qp) {
  if (!mod_timer(&qp->q.timer, jiffies + (unsigned long)qp->q.fqdir->timeout)) {
    refcount_inc(&qp->q.refcnt);
    return -ETIMEDOUT;
  }
  unsigned int sum = inet_frag_rbtree_purge(&qp->q.rb_fragments);
  atomic_long_sub((long)sum, &qp->q.fqdir->mem);
  qp->q.flags = 0;
  qp->q.len = 0;
  qp->q.meat = 0;
  qp->q.rb_fragments = RB_ROOT;
  qp->q.fragments_tail = nullptr;
  qp->q.last_run_head = nullptr;
  qp->iif = 0;
  qp->ecn = 0;
  return 0;
}

// Joins the queue's fragments into skb (the fragment that completed it).
int frag_reasm(struct ipq *qp, struct skbuff *skb, struct skbuff *prev_tail, struct net_device *dev) {
  struct net_namespace *net = qp->q.fqdir->net;
  inet_frag_kill(&qp->q);
  int err = -EINVAL;
  u8 ecn = ip_frag_ecn_table[qp->ecn & 15];
  void *reasm_data;
  unsigned int len;
  if (ecn == 0xff) goto out_fail;
  err = -ENOMEM;
  reasm_data = inet_frag_reasm_prepare(&qp->q, skb, prev_tail);
  if (!reasm_data) goto out_fail;
  len = ip_ihl(ip_hdr(skb)) * 4 + (unsigned int)qp->q.len;
  err = -E2BIG;
  if (len > 65535) {
    if (net_ratelimit()) pr_info("IPv4: Oversized IP packet from %pI4\n", &qp->q.key.v4.saddr);
    goto out_fail;
  }
  // Only local delivery may merge the fragments' data into the head.
  inet_frag_reasm_finish(&qp->q, skb, reasm_data, qp->q.key.v4.user == IP_DEFRAG_LOCAL_DELIVER);
  skb->dev = dev;
  {
    struct ipv4_control_block *cb = IPCB(skb);
    cb->largest_fragment = qp->max_df_size > qp->q.max_size ? qp->max_df_size : qp->q.max_size;
    struct ipv4_header *iph = ip_hdr(skb);
    iph->tot_len = __builtin_bswap16((u16)len);
    iph->tos |= ecn;
    // All fragments DF and of one size: the sender's path MTU; forwarding keeps to it.
    if (qp->max_df_size == qp->q.max_size) {
      cb->cb_flags |= IPCB_FRAG_PMTU;
      iph->frag_off = __builtin_bswap16(IP_DF);
    } else {
      iph->frag_off = 0;
    }
    ip_send_check(iph);
  }
  ip_stats_inc(net, IPSTATS_MIB_REASMOKS);
  return 0;
out_fail:
  ip_stats_inc(net, IPSTATS_MIB_REASMFAILS);
  return err;
}

inline u8 ecn_bit(u8 tos) { return (u8)(1u << (tos & 3)); }

int frag_queue(struct ipq *qp, struct skbuff *skb) {
  struct net_namespace *net = qp->q.fqdir->net;
  int err = -ENOENT;
  if (qp->q.flags & FRAG_COMPLETE) goto err;
  if (!(IPCB(skb)->cb_flags & IPCB_FRAG_COMPLETE) && frag_too_far(qp)) {
    err = frag_reinit(qp);
    if (err) {
      inet_frag_kill(&qp->q);
      goto err;
    }
  }
  {
    struct ipv4_header *iph = ip_hdr(skb);
    u8 ecn = ecn_bit(iph->tos);
    unsigned int frag = __builtin_bswap16(iph->frag_off);
    int offset = (int)(frag & IP_OFFSET) << 3;
    unsigned int ihl = ip_ihl(iph) * 4;
    int end = offset + (int)skb->len - skb_network_offset(skb) - (int)ihl;
    err = -EINVAL;
    bool last = !(frag & IP_MF);
    if (!last && (end & 7)) {
      end &= ~7;
      if (skb->ip_summed != CHECKSUM_UNNECESSARY) skb->ip_summed = CHECKSUM_NONE;
    }
    if (!inet_frag_set_end(&qp->q, end, last)) goto discard_qp;
    if (end == offset) goto discard_qp;
    err = -ENOMEM;
    if (!pskb_pull(skb, (unsigned int)skb_network_offset(skb) + ihl)) goto discard_qp;
    err = inet_frag_trim(skb, (unsigned int)(end - offset));
    if (err) goto discard_qp;
    // The tree link overlays the device pointer.
    struct net_device *dev = skb->dev;
    barrier();
    struct skbuff *prev_tail = qp->q.fragments_tail;
    int ins = inet_frag_queue_insert(&qp->q, skb, offset, end);
    if (ins == FRAG_INSERT_DUP) {
      kfree_skb(skb);
      return -EINVAL;
    }
    if (ins == FRAG_INSERT_OVERLAP) {
      err = -EINVAL;
      ip_stats_inc(net, IPSTATS_MIB_REASM_OVERLAPS);
      goto discard_qp;
    }
    if (dev) qp->iif = dev->ifindex;
    inet_frag_account(&qp->q, skb);
    qp->ecn |= ecn;
    if (offset == 0) qp->q.flags |= FRAG_FIRST_IN;
    unsigned int fragsize = skb->len + ihl;
    if (fragsize > qp->q.max_size) qp->q.max_size = (u16)fragsize;
    if ((ip_hdr(skb)->frag_off & __builtin_bswap16(IP_DF)) && fragsize > qp->max_df_size)
      qp->max_df_size = (u16)fragsize;
    if (inet_frag_all_in(&qp->q)) {
      // The joined packet keeps the route of the fragment that completed it.
      unsigned long route = skb->dst_ref;
      skb->dst_ref = 0;
      err = frag_reasm(qp, skb, prev_tail, dev);
      skb->dst_ref = route;
      // On failure skb stays in the queue and is freed with it.
      if (err) inet_frag_kill(&qp->q);
      return err;
    }
    skb_dst_drop(skb);
    return -EINPROGRESS;
  }
discard_qp:
  inet_frag_kill(&qp->q);
  ip_stats_inc(net, IPSTATS_MIB_REASMFAILS);
err:
  kfree_skb(skb);
  return err;
}

// ---- per-namespace directories and settings -------------------------------------------------------------------

struct frag_net_state {
  struct fqdir *fqdir;
  struct sysctl_table_header *header;
  struct sysctl_table *copy;
};
unsigned int frag_net_id;

inline struct frag_net_state *frag_state(struct net_namespace *net) {
  return (struct frag_net_state *)net->gen->ptr[frag_net_id];
}

const unsigned long ulong_zero = 0;
const int int_zero = 0;

enum : unsigned int { E_HIGH, E_LOW, E_TIME, E_MAX_DIST, FRAG_ENTRIES };

// The entries point into the namespace's directory; the thresholds bound each other.
void fill_frag_table(struct sysctl_table *t, struct fqdir *fqdir) {
  t[E_HIGH] = {"ipfrag_high_thresh", &fqdir->high_thresh, sizeof(long), 0644, nullptr, proc_doulongvec_minmax,
               nullptr, &fqdir->low_thresh, nullptr};
  t[E_LOW] = {"ipfrag_low_thresh", &fqdir->low_thresh, sizeof(long), 0644, nullptr, proc_doulongvec_minmax,
              nullptr, (void *)&ulong_zero, &fqdir->high_thresh};
  t[E_TIME] = {"ipfrag_time", &fqdir->timeout, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr,
               nullptr, nullptr};
  t[E_MAX_DIST] = {"ipfrag_max_dist", &fqdir->max_dist, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
                   (void *)&int_zero, nullptr};
  t[FRAG_ENTRIES] = {};
}

struct sysctl_table ip4_frags_init_table[FRAG_ENTRIES + 1];

int ipv4_frags_init_net(struct net_namespace *net) {
  struct frag_net_state *st = frag_state(net);
  int err = fqdir_init(&st->fqdir, &ip4_frags, net);
  if (err) return err;
  struct fqdir *fqdir = st->fqdir;
  fqdir->high_thresh = 4 * 1024 * 1024;
  fqdir->low_thresh = 3 * 1024 * 1024;
  fqdir->timeout = 30 * HZ;
  fqdir->max_dist = 64;
  struct sysctl_table *t = ip4_frags_init_table;
  if (net != &init_net) {
    t = (struct sysctl_table *)kzalloc(sizeof(ip4_frags_init_table), GFP_KERNEL);
    if (!t) goto fail;
    st->copy = t;
  }
  fill_frag_table(t, fqdir);
  st->header = register_net_sysctl(net, "net/ipv4", t);
  if (st->header) return 0;
  kfree(st->copy);
  st->copy = nullptr;
fail:
  fqdir_pre_exit(fqdir);
  fqdir_exit(fqdir);
  st->fqdir = nullptr;
  return -ENOMEM;
}

void ipv4_frags_pre_exit_net(struct net_namespace *net) {
  struct fqdir *fqdir = frag_state(net)->fqdir;
  if (fqdir) fqdir_pre_exit(fqdir);
}

void ipv4_frags_exit_net(struct net_namespace *net) {
  struct frag_net_state *st = frag_state(net);
  if (st->header) unregister_net_sysctl_table(st->header);
  kfree(st->copy);
  if (st->fqdir) fqdir_exit(st->fqdir);
}

struct pernet_ops_record ip4_frags_ops = {
    .list = {},
    .init = ipv4_frags_init_net,
    .exit_early = ipv4_frags_pre_exit_net,
    .exit = ipv4_frags_exit_net,
    .exit_many = nullptr,
    .id = &frag_net_id,
    .size = sizeof(struct frag_net_state),
};

// Stored for the setting's readers and writers; nothing else reads it.
int ipfrag_secret_interval = 600 * HZ;

struct sysctl_table ip4_frags_global_table[] = {
    {"ipfrag_secret_interval", &ipfrag_secret_interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr,
     nullptr, nullptr},
    {},
};

} // namespace

struct fqdir *ipv4_fqdir(struct net_namespace *net) {
  // No directory exists before start-up registered the namespaces' state.
  return frag_net_id ? frag_state(net)->fqdir : nullptr;
}

int ip_defrag(struct net_namespace *net, struct skbuff *skb, u32 user) {
  struct net_device *dev = skb->dev ? skb->dev : (skb_dst(skb) ? skb_dst(skb)->dev : nullptr);
  int vif = dev ? l3mdev_master_ifindex_rcu(dev) : 0;
  ip_stats_inc(net, IPSTATS_MIB_REASMREQDS);
  skb_orphan(skb);
  skb->sk = nullptr;
  struct fqdir *fqdir = ipv4_fqdir(net);
  struct ipv4_header *iph = ip_hdr(skb);
  struct ipv4_frag_key key = {iph->saddr, iph->daddr, user, vif, iph->id, iph->protocol, 0};
  struct inet_frag_queue *q = fqdir ? inet_frag_find(fqdir, &key) : nullptr;
  if (q) {
    struct ipq *qp = ipq_of(q);
    spin_lock(&q->lock);
    int ret = frag_queue(qp, skb);
    spin_unlock(&q->lock);
    ipq_put(qp);
    return ret;
  }
  ip_stats_inc(net, IPSTATS_MIB_REASMFAILS);
  kfree_skb(skb);
  return -ENOMEM;
}

struct skbuff *ip_check_defrag(struct net_namespace *net, struct skbuff *skb, u32 user) {
  if (skb->protocol != __builtin_bswap16(0x0800)) return skb;
  struct ipv4_header iph;
  int netoff = skb_network_offset(skb);
  if (skb_copy_bits(skb, netoff, &iph, sizeof(iph)) < 0) return skb;
  unsigned int total = __builtin_bswap16(iph.tot_len);
  if (ip_ihl(&iph) < 5 || (iph.ver_ihl >> 4) != 4) return skb;
  if (skb->len < (unsigned int)netoff + total || total < ip_ihl(&iph) * 4) return skb;
  if (!ip_is_fragment(&iph)) return skb;
  if (skb_shared(skb)) {
    struct skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    kfree_skb(skb);
    if (!nskb) return nullptr;
    skb = nskb;
  }
  if (!pskb_may_pull(skb, (unsigned int)netoff + ip_ihl(&iph) * 4)) {
    kfree_skb(skb);
    return nullptr;
  }
  unsigned int keep = (unsigned int)netoff + total;
  if (skb->len > keep &&
      (skb->ip_summed == CHECKSUM_COMPLETE ? pskb_trim_rcsum_slow(skb, keep) : pskb_trim(skb, keep))) {
    kfree_skb(skb);
    return nullptr;
  }
  memset(skb->control_block, 0, sizeof(skb->control_block));
  if (ip_defrag(net, skb, user)) return nullptr;
  skb->hash = 0;
  skb->hash_is_l4 = 0;
  skb->hash_is_sw = 0;
  return skb;
}

int __init ipfrag_init(void) {
  ip4_frags.qsize = sizeof(struct ipq);
  ip4_frags.constructor = ipv4_frag_init;
  ip4_frags.destructor = ipv4_frag_free;
  ip4_frags.frag_expire = ipv4_frag_expire;
  ip4_frags.frags_cache_name = "ip4-frags";
  ip4_frags.rhash_params = {};
  ip4_frags.rhash_params.key_length = sizeof(struct ipv4_frag_key);
  ip4_frags.rhash_params.key_pos = __builtin_offsetof(struct inet_frag_queue, key);
  ip4_frags.rhash_params.link_pos = __builtin_offsetof(struct inet_frag_queue, node);
  ip4_frags.rhash_params.auto_shrink = true;
  ip4_frags.rhash_params.key_hash = ipv4_frag_key_hash;
  ip4_frags.rhash_params.object_hash = ipv4_frag_obj_hash;
  ip4_frags.rhash_params.object_compare = ipv4_frag_key_compare;
  if (inet_frags_init(&ip4_frags)) panic("IP: failed to allocate ip4_frags cache\n");
  register_net_sysctl(&init_net, "net/ipv4", ip4_frags_global_table);
  return register_pernet_subsys(&ip4_frags_ops);
}
