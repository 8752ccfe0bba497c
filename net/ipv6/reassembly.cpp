// IPv6 fragment reassembly: the receive handler of the fragment header
// (next header 44) on the shared IP fragment queues. It checks each
// fragment, files it in the queue of its datagram (source, destination,
// identification and, for scoped destinations, interface), and when all of
// it is there rebuilds the datagram without the fragment header and hands
// it on. An overlap kills the queue; a queue that times out with its first
// fragment tells the sender "fragment reassembly time exceeded".
#include "net/reassembly.h"
#include "net/addrconf.h"
#include "net/checksum.h"
#include "net/inet_frag.h"
#include "net/ip6_fragment.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/l3mdev.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jhash.h"
#include "nolvo/jiffies.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"

namespace {

struct ipv6_frag_queue {
  struct inet_frag_queue q;
  int iif;      // the receiving interface of the latest fragment
  u16 nhoff;    // the byte that named the fragment header, from the first fragment
  u8 ecn;       // one bit per ECN codepoint seen
};

struct ipv6_frag_queue *fq_of(struct inet_frag_queue *q) { return container_of(q, struct ipv6_frag_queue, q); }
struct ipv6_skb_cb *cb_of(struct skbuff *skb) { return (struct ipv6_skb_cb *)skb->control_block; }

struct inet_frags ip6_frags;

u32 ipv6_frag_key_hash(const void *data, u32, u32 seed) {
  return jhash2((const u32 *)data, sizeof(struct ipv6_frag_key) / sizeof(u32), seed);
}
u32 ipv6_frag_obj_hash(const void *obj, u32, u32 seed) {
  const struct inet_frag_queue *q = (const struct inet_frag_queue *)obj;
  return jhash2((const u32 *)&q->key.v6, sizeof(struct ipv6_frag_key) / sizeof(u32), seed);
}
int ipv6_frag_obj_compare(struct rhashtable_compare_arg *arg, const void *obj) {
  const struct inet_frag_queue *q = (const struct inet_frag_queue *)obj;
  return !!memcmp(&q->key.v6, arg->key, sizeof(struct ipv6_frag_key));
}

void ipv6_frag_queue_init(struct inet_frag_queue *q, const void *a) {
  q->key.v6 = *(const struct ipv6_frag_key *)a;
  fq_of(q)->ecn = 0;
}

struct inet6_device *dev_idev(struct net_device *dev) { return dev ? __in6_dev_get(dev) : nullptr; }

// The queueing path counts on the IPv6 device of the packet's route.
struct inet6_device *route_idev(struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  return dst ? rt6_of(dst)->idev : nullptr;
}

// Where a rebuilt datagram is counted: its device, or for an L3 master the
// device it came in by.
struct inet6_device *reasm_idev(struct net_namespace *net, struct net_device *dev, struct skbuff *skb) {
  if (dev && netif_is_l3_master(dev)) {
    rcu_read_lock();
    struct net_device *in = dev_get_by_index_rcu(net, cb_of(skb)->iif);
    struct inet6_device *idev = dev_idev(in);
    rcu_read_unlock();
    return idev;
  }
  return dev_idev(dev);
}

void ipv6_frag_queue_expire(struct wheel_timer *t) {
  struct inet_frag_queue *q = container_of(t, struct inet_frag_queue, timer);
  struct ipv6_frag_queue *fq = fq_of(q);
  struct net_namespace *net = q->fqdir->net;
  struct skbuff *head = nullptr;
  rcu_read_lock();
  if (READ_ONCE(q->fqdir->dead)) goto out_rcu;
  spin_lock(&q->lock);
  if (q->flags & FRAG_COMPLETE) goto out;
  inet_frag_kill(q);
  {
    struct net_device *dev = dev_get_by_index_rcu(net, fq->iif);
    if (!dev) goto out;
    ip6_stats_inc(net, dev_idev(dev), IP6_MIB_REASMFAILS);
    ip6_stats_inc(net, dev_idev(dev), IP6_MIB_REASMTIMEOUT);
    // Only a queue holding the first fragment can quote the lost datagram.
    if (!(q->flags & FRAG_FIRST_IN)) goto out;
    head = inet_frag_pull_head(q);
    if (!head) goto out;
    head->dev = dev;
    spin_unlock(&q->lock);
    // The quote starts at the IPv6 header.
    skb_push(head, (unsigned int)(head->data - skb_network_header(head)));
    icmp6_send(head, 3, 1, 0, nullptr, nullptr);
    kfree_skb(head);
    goto out_rcu;
  }
out:
  spin_unlock(&q->lock);
out_rcu:
  rcu_read_unlock();
  inet_frag_put(q);
}

u8 ecn_bit(const u8 *iph) { return (u8)(1u << ((iph[1] >> 4) & 3)); }

// Joins the queue's fragments into skb, the fragment that completed it: 1, or -1 on failure.
int ipv6_frag_reasm(struct ipv6_frag_queue *fq, struct skbuff *skb, struct skbuff *prev_tail,
                    struct net_device *dev) {
  struct net_namespace *net = fq->q.fqdir->net;
  inet_frag_kill(&fq->q);
  u8 ecn = ip_frag_ecn_table[fq->ecn & 15];
  void *reasm_data;
  unsigned int payload_len;
  if (ecn == 0xff) goto out_fail;
  reasm_data = inet_frag_reasm_prepare(&fq->q, skb, prev_tail);
  if (!reasm_data) goto out_fail;
  payload_len = (unsigned int)(skb->data - skb_network_header(skb)) - 40 + (unsigned int)fq->q.len -
                (unsigned int)sizeof(struct ipv6_frag_header);
  if (payload_len > 65535) goto out_fail;
  {
    unsigned int nhoff = fq->nhoff;
    skb_network_header(skb)[nhoff] = skb_transport_header(skb)[0];
    // Everything in front of the fragment header moves 8 bytes on, over it.
    memmove(skb->head + sizeof(struct ipv6_frag_header), skb->head,
            (size_t)(skb->data - skb->head) - sizeof(struct ipv6_frag_header));
    if (skb_mac_header_was_set(skb)) skb->mac_off = (u16)(skb->mac_off + sizeof(struct ipv6_frag_header));
    skb->network_off = (u16)(skb->network_off + sizeof(struct ipv6_frag_header));
    skb_reset_transport_header(skb);
    inet_frag_reasm_finish(&fq->q, skb, reasm_data, true);
    skb->dev = dev;
    u8 *iph = skb_network_header(skb);
    iph[4] = (u8)(payload_len >> 8);
    iph[5] = (u8)payload_len;
    iph[1] |= (u8)(ecn << 4);
    if (skb->ip_summed == CHECKSUM_COMPLETE)
      skb->csum = csum_add(skb->csum,
                           csum_partial(iph, (int)(skb_transport_header(skb) - skb_network_header(skb)), 0));
    struct ipv6_skb_cb *cb = cb_of(skb);
    cb->nhoff = (u16)nhoff;
    cb->flags |= IP6SKB_FRAGMENTED;
    cb->frag_max_size = fq->q.max_size;
    ip6_stats_inc(net, reasm_idev(net, dev, skb), IP6_MIB_REASMOKS);
    return 1;
  }
out_fail:
  ip6_stats_inc(net, reasm_idev(net, dev, skb), IP6_MIB_REASMFAILS);
  inet_frag_kill(&fq->q);
  return -1;
}

// Files one fragment: 1 when it completed the datagram, -EINPROGRESS when
// queued, else an error. *prob_offset > 0 asks the caller for a Parameter
// Problem with that pointer (the packet is then still the caller's).
int ipv6_frag_queue_one(struct ipv6_frag_queue *fq, struct skbuff *skb, const struct ipv6_frag_header *fh,
                        unsigned int fh_off, u32 *prob_offset) {
  struct net_namespace *net = fq->q.fqdir->net;
  struct inet6_device *idev = route_idev(skb);
  int err = -ENOENT;
  if (fq->q.flags & FRAG_COMPLETE) goto err;
  {
    u8 *iph = skb_network_header(skb);
    unsigned int payload = (unsigned int)iph[4] << 8 | iph[5];
    int offset = __builtin_bswap16(fh->frag_off) & IP6_FRAG_OFFSET_MASK;
    int end = offset + (int)payload - (int)(fh_off + sizeof(struct ipv6_frag_header) - 40);
    if (end > 65535) {
      *prob_offset = fh_off + 2;
      return -1;
    }
    u8 ecn = ecn_bit(iph);
    if (skb->ip_summed == CHECKSUM_COMPLETE)
      skb->csum = csum_sub(skb->csum, csum_partial(iph, (int)(fh_off + sizeof(struct ipv6_frag_header)), 0));
    err = -EINVAL;
    bool last = !(fh->frag_off & __builtin_bswap16(IP6_FRAG_MORE));
    if (!last && (end & 7)) {
      *prob_offset = 4;  // the payload length
      return -1;
    }
    if (!inet_frag_set_end(&fq->q, end, last)) goto discard_fq;
    if (end == offset) goto discard_fq;
    err = -ENOMEM;
    int data_off = (int)(skb_network_header(skb) - skb->data) + (int)fh_off + (int)sizeof(struct ipv6_frag_header);
    if (data_off < 0 || !pskb_pull(skb, (unsigned int)data_off)) goto discard_fq;
    err = -EINVAL;
    if (inet_frag_trim(skb, (unsigned int)(end - offset))) goto discard_fq;
    // The tree link overlays the device pointer.
    struct net_device *dev = skb->dev;
    barrier();
    struct skbuff *prev_tail = fq->q.fragments_tail;
    int ins = inet_frag_queue_insert(&fq->q, skb, offset, end);
    if (ins == FRAG_INSERT_DUP) {
      // A copy of a range already held: the queue carries on.
      kfree_skb(skb);
      return -EINVAL;
    }
    if (ins == FRAG_INSERT_OVERLAP) {
      ip6_stats_inc(net, idev, IP6_MIB_REASM_OVERLAPS);
      err = -EINVAL;
      goto discard_fq;
    }
    if (dev) fq->iif = dev->ifindex;
    inet_frag_account(&fq->q, skb);
    fq->ecn |= ecn;
    unsigned int fragsize = (unsigned int)(-skb_network_offset(skb)) + skb->len;
    if (fragsize > fq->q.max_size) fq->q.max_size = (u16)fragsize;
    if (offset == 0) {
      fq->nhoff = cb_of(skb)->nhoff;
      fq->q.flags |= FRAG_FIRST_IN;
    }
    if (inet_frag_all_in(&fq->q)) {
      // The joined packet keeps the route of the fragment that completed it.
      unsigned long route = skb->dst_ref;
      skb->dst_ref = 0;
      err = ipv6_frag_reasm(fq, skb, prev_tail, dev);
      skb->dst_ref = route;
      return err;
    }
    skb_dst_drop(skb);
    return -EINPROGRESS;
  }
discard_fq:
  inet_frag_kill(&fq->q);
  ip6_stats_inc(net, idev, IP6_MIB_REASMFAILS);
err:
  kfree_skb(skb);
  return err;
}

// The first fragment must hold the headers up to and including the start of the upper-layer header.
bool first_fragment_truncated(struct skbuff *skb) {
  u8 nexthdr = NEXTHDR_FRAGMENT;
  __be16 frag_off;
  int start = (int)(skb_transport_header(skb) - skb->data);
  int offset = ipv6_skip_exthdr(skb, start, &nexthdr, &frag_off);
  if (offset < 0 || (frag_off & __builtin_bswap16(IP6_FRAG_OFFSET_MASK))) return false;
  switch (nexthdr) {
  case NEXTHDR_TCP:
    offset += 20;
    break;
  case NEXTHDR_UDP:
  case NEXTHDR_ICMP:
    offset += 8;
    break;
  default:
    offset += 1;
  }
  return (unsigned int)offset > skb->len;
}

// ---- per-namespace directories and settings -------------------------------------------------------------

struct frag6_net_state {
  struct fqdir *fqdir;
  struct sysctl_table_header *header;
  struct sysctl_table *copy;
};
unsigned int frag6_net_id;

struct frag6_net_state *frag6_state(struct net_namespace *net) {
  return (struct frag6_net_state *)net->gen->ptr[frag6_net_id];
}

const unsigned long ulong_zero = 0;
enum : unsigned int { E_HIGH, E_LOW, E_TIME, FRAG6_ENTRIES };

void fill_frag6_table(struct sysctl_table *t, struct fqdir *fqdir) {
  t[E_HIGH] = {"ip6frag_high_thresh", &fqdir->high_thresh, sizeof(long), 0644, nullptr, proc_doulongvec_minmax,
               nullptr, &fqdir->low_thresh, nullptr};
  t[E_LOW] = {"ip6frag_low_thresh", &fqdir->low_thresh, sizeof(long), 0644, nullptr, proc_doulongvec_minmax,
              nullptr, (void *)&ulong_zero, &fqdir->high_thresh};
  t[E_TIME] = {"ip6frag_time", &fqdir->timeout, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr,
               nullptr, nullptr};
  t[FRAG6_ENTRIES] = {};
}

struct sysctl_table ip6_frags_ns_table[FRAG6_ENTRIES + 1];

int ipv6_frag_netns_init(struct net_namespace *net) {
  struct frag6_net_state *st = frag6_state(net);
  int err = fqdir_init(&st->fqdir, &ip6_frags, net);
  if (err) return err;
  struct fqdir *fqdir = st->fqdir;
  fqdir->high_thresh = 4 * 1024 * 1024;
  fqdir->low_thresh = 3 * 1024 * 1024;
  fqdir->timeout = 60 * HZ;
  struct sysctl_table *t = ip6_frags_ns_table;
  if (net != &init_net) {
    t = (struct sysctl_table *)kzalloc(sizeof(ip6_frags_ns_table), GFP_KERNEL);
    if (!t) goto fail;
    st->copy = t;
  }
  fill_frag6_table(t, fqdir);
  st->header = register_net_sysctl(net, "net/ipv6", t);
  if (st->header) return 0;
  kfree(st->copy);
  st->copy = nullptr;
fail:
  fqdir_pre_exit(fqdir);
  fqdir_exit(fqdir);
  st->fqdir = nullptr;
  return -ENOMEM;
}

void ipv6_frag_netns_pre_exit(struct net_namespace *net) {
  struct fqdir *fqdir = frag6_state(net)->fqdir;
  if (fqdir) fqdir_pre_exit(fqdir);
}

void ipv6_frag_netns_exit(struct net_namespace *net) {
  struct frag6_net_state *st = frag6_state(net);
  if (st->header) unregister_net_sysctl_table(st->header);
  kfree(st->copy);
  st->copy = nullptr;
  if (st->fqdir) fqdir_exit(st->fqdir);
  st->fqdir = nullptr;
}

struct pernet_ops_record ip6_frags_ops = {
    .list = {},
    .init = ipv6_frag_netns_init,
    .exit_early = ipv6_frag_netns_pre_exit,
    .exit = ipv6_frag_netns_exit,
    .exit_many = nullptr,
    .id = &frag6_net_id,
    .size = sizeof(struct frag6_net_state),
};

// Accepted and shown; nothing reads it.
int ip6frag_secret_interval = 600 * HZ;
struct sysctl_table ip6_frags_global_table[] = {
    {"ip6frag_secret_interval", &ip6frag_secret_interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies,
     nullptr, nullptr, nullptr},
    {},
};
struct sysctl_table_header *global_header;

int ipv6_frag_receive(struct skbuff *skb);

const struct inet6_protocol_entry frag_protocol = {
    .handler = ipv6_frag_receive,
    .err_handler = nullptr,
    .flags = INET6_PROTO_NOPOLICY,
};

int ipv6_frag_receive(struct skbuff *skb) {
  struct net_namespace *net = dev_net(skb->dev);
  struct inet6_device *idev = dev_idev(skb->dev), *rt_idev = route_idev(skb);
  u8 *iph = skb_network_header(skb);
  unsigned int fh_off = (unsigned int)(skb_transport_header(skb) - iph);
  int toff = (int)(skb_transport_header(skb) - skb->data);
  if ((cb_of(skb)->flags & IP6SKB_FRAGMENTED) || (!iph[4] && !iph[5]) || toff < 0 ||
      !pskb_may_pull(skb, (unsigned int)toff + sizeof(struct ipv6_frag_header))) {
    ip6_stats_inc(net, idev, IP6_MIB_INHDRERRORS);
    icmpv6_send_param_problem(skb, 0, fh_off);
    return -1;
  }
  iph = skb_network_header(skb);
  struct ipv6_frag_header fh;
  memcpy(&fh, skb_transport_header(skb), sizeof(fh));
  ip6_stats_inc(net, rt_idev, IP6_MIB_REASMREQDS);
  if (!(fh.frag_off & __builtin_bswap16(IP6_FRAG_OFFSET_MASK | IP6_FRAG_MORE))) {
    // An atomic fragment: the datagram is whole.
    skb->transport_off = (u16)(skb->transport_off + sizeof(struct ipv6_frag_header));
    ip6_stats_inc(net, rt_idev, IP6_MIB_REASMOKS);
    cb_of(skb)->nhoff = (u16)fh_off;
    cb_of(skb)->flags |= IP6SKB_FRAGMENTED;
    cb_of(skb)->frag_max_size = (u16)(((unsigned int)iph[4] << 8 | iph[5]) + 40);
    return 1;
  }
  if (first_fragment_truncated(skb)) {
    ip6_stats_inc(net, idev, IP6_MIB_INHDRERRORS);
    icmpv6_send_param_problem(skb, 3, 0);
    return -1;
  }
  struct ipv6_frag_key key = {};
  memcpy(&key.saddr, iph + 8, 16);
  memcpy(&key.daddr, iph + 24, 16);
  key.id = fh.identification;
  u32 type = ipv6_addr_type(&key.daddr);
  if (type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL)) key.iif = (u32)skb->dev->ifindex;
  struct fqdir *fqdir = ipv6_fqdir(net);
  struct inet_frag_queue *q = fqdir ? inet_frag_find(fqdir, &key) : nullptr;
  if (!q) {
    ip6_stats_inc(net, rt_idev, IP6_MIB_REASMFAILS);
    kfree_skb(skb);
    return -1;
  }
  struct ipv6_frag_queue *fq = fq_of(q);
  u32 prob_offset = 0;
  spin_lock(&q->lock);
  fq->iif = skb->dev->ifindex;
  int ret = ipv6_frag_queue_one(fq, skb, &fh, fh_off, &prob_offset);
  spin_unlock(&q->lock);
  inet_frag_put(q);
  if (prob_offset) {
    ip6_stats_inc(net, idev, IP6_MIB_INHDRERRORS);
    icmpv6_send_param_problem(skb, 0, prob_offset);
  }
  return ret;
}

} // namespace

struct fqdir *ipv6_fqdir(struct net_namespace *net) { return frag6_net_id ? frag6_state(net)->fqdir : nullptr; }

int ipv6_frag_register(void) {
  ip6_frags.qsize = sizeof(struct ipv6_frag_queue);
  ip6_frags.constructor = ipv6_frag_queue_init;
  ip6_frags.destructor = nullptr;
  ip6_frags.frag_expire = ipv6_frag_queue_expire;
  ip6_frags.frags_cache_name = "ip6-frags";
  ip6_frags.rhash_params = {};
  ip6_frags.rhash_params.key_length = sizeof(struct ipv6_frag_key);
  ip6_frags.rhash_params.key_pos = __builtin_offsetof(struct inet_frag_queue, key);
  ip6_frags.rhash_params.link_pos = __builtin_offsetof(struct inet_frag_queue, node);
  ip6_frags.rhash_params.auto_shrink = true;
  ip6_frags.rhash_params.key_hash = ipv6_frag_key_hash;
  ip6_frags.rhash_params.object_hash = ipv6_frag_obj_hash;
  ip6_frags.rhash_params.object_compare = ipv6_frag_obj_compare;
  int err = inet_frags_init(&ip6_frags);
  if (err) return err;
  err = inet6_add_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
  if (err < 0) goto out_frags;
  global_header = register_net_sysctl(&init_net, "net/ipv6", ip6_frags_global_table);
  if (!global_header) {
    err = -ENOMEM;
    goto out_proto;
  }
  err = register_pernet_subsys(&ip6_frags_ops);
  if (err) goto out_table;
  return 0;
out_table:
  unregister_net_sysctl_table(global_header);
  global_header = nullptr;
out_proto:
  inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
out_frags:
  inet_frags_fini(&ip6_frags);
  return err;
}

void ipv6_frag_unregister(void) {
  if (global_header) unregister_net_sysctl_table(global_header);
  global_header = nullptr;
  unregister_pernet_subsys(&ip6_frags_ops);
  inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
  inet_frags_fini(&ip6_frags);
}
