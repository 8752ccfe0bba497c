// The device transmit path: from "send this frame on device D" to the
// driver's transmit operation, through the queue's discipline or straight
// to the driver on queue-less devices; the copies to the packet taps; the
// release of buffers from interrupt context; and the transmit softirq.
#include "dev_internal.h"
#include "net/dst_metadata.h"
#include "net/checksum.h"
#include "net/dst.h"
#include "net/napi.h"
#include "net/net_ratelimit.h"
#include "net/packet_type.h"
#include "net/bpf_net.h"
#include "net/pkt_cls.h"
#include "net/pkt_sched.h"
#include "net/qdisc.h"
#include "../sched/sch_internal.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/zerocopy.h"
#include "nolvo/bitops.h"
#include "nolvo/bottom_half.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/random.h"
#include "nolvo/softirq.h"
#include "nolvo/timekeeping.h"

namespace {

// The global switches of the optional stages.
int timestamping_users;
// Counts of users and not flags: the transmit path skips the egress filters entirely while this is
// 0, which spares ordinary sends the lookup on the device.
int tc_egress_users;
int tc_ingress_users;

// A route marked SKB_DST_NOREF was only borrowed, so releasing it would drop a reference the
// buffer never took.
void dst_drop(struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  if (dst && !(skb->dst_ref & SKB_DST_NOREF)) dst_release(dst);
  skb->dst_ref = 0;
}


} // namespace

// The depth goes up around driver calls made for queue-less devices and direct sends, so a value
// above 0 means that the caller runs inside such a transmit.
int dev_recursion_level(void) { return softnet_state.xmit_depth; }
bool net_timestamping_wanted(void) { return READ_ONCE(timestamping_users) > 0; }
bool net_tc_ingress_wanted(void) { return READ_ONCE(tc_ingress_users) > 0; }
// Enables nest: after two enables and one disable the count is 1 and stamping stays on, so each
// enable needs exactly one disable.
void net_enable_timestamp(void) { __atomic_fetch_add(&timestamping_users, 1, __ATOMIC_SEQ_CST); }
void net_disable_timestamp(void) { __atomic_fetch_sub(&timestamping_users, 1, __ATOMIC_SEQ_CST); }
void net_inc_ingress_queue(void) { __atomic_fetch_add(&tc_ingress_users, 1, __ATOMIC_SEQ_CST); }
void net_dec_ingress_queue(void) { __atomic_fetch_sub(&tc_ingress_users, 1, __ATOMIC_SEQ_CST); }
void net_inc_egress_queue(void) { __atomic_fetch_add(&tc_egress_users, 1, __ATOMIC_SEQ_CST); }
void net_dec_egress_queue(void) { __atomic_fetch_sub(&tc_egress_users, 1, __ATOMIC_SEQ_CST); }

// Counts a super-packet as its number of segments, while the bytes are those of the buffer as it
// stands. Without per-CPU counters nothing is counted.
void tc_hook_count(struct mini_Qdisc *miniq, const struct skbuff *skb) {
  if (!miniq->cpu_bstats) return;
  const struct shinfo *sh = skb_shinfo((struct skbuff *)skb);
  miniq->cpu_bstats->bytes += skb->len;
  miniq->cpu_bstats->packets += sh->gso_size ? sh->gso_segs : 1;
}

void tc_hook_count_drop(struct mini_Qdisc *miniq) {
  if (miniq->cpu_qstats) miniq->cpu_qstats->drops++;
}

// Stirs the network noise word with a transmit's addresses and time.
void net_noise_stir(u32 w, u32 x, u32 y, u32 z) { prandom_add_noise(w, x, y, z); }

namespace {

void stir(const struct skbuff *skb, const struct net_device *dev, const struct tx_queue *txq, u32 z) {
  net_noise_stir((u32)(unsigned long)skb, (u32)(unsigned long)dev, (u32)(unsigned long)txq, z);
}

// The qdisc packet length: a super-packet counts every segment's headers.
void qdisc_pkt_len_init(struct skbuff *skb) {
  // The length is kept in the first word of the control block. It starts as the plain buffer
  // length, which stands whenever the code below cannot work out a better one.
  u32 *pkt_len = (u32 *)skb->control_block;
  *pkt_len = skb->len;
  struct shinfo *sh = skb_shinfo(skb);
  if (!sh->gso_size || skb->transport_off == SKB_OFFSET_UNSET) return;
  // Measures from the link header to the transport header, so the link header offset must be set
  // before; netdev_queue_transmit resets it first for this reason.
  unsigned int hdr_len = (unsigned int)(skb->transport_off - skb->mac_off);
  int toff = skb_transport_offset(skb);
  if (sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
    u8 th[20];
    const u8 *p = th;
    if ((int)skb_headlen(skb) >= toff + 20)
      p = skb->data + toff;
    else if (skb_copy_bits(skb, toff, th, sizeof(th)))
      p = nullptr;
    // The upper four bits of this byte give the TCP header length in 32-bit words: 0x80 means 8
    // words, or 32 bytes. If the header could not be read, it is left out of the sum.
    if (p) hdr_len += (unsigned int)(p[12] >> 4) * 4;
  } else {
    u8 uh[8];
    if ((int)skb_headlen(skb) >= toff + 8 || !skb_copy_bits(skb, toff, uh, sizeof(uh))) hdr_len += 8;
  }
  unsigned int segs = sh->gso_segs;
  // A segment count from a doubtful source is worked out again, rounding up. With a length of
  // 3054, 54 bytes of headers and a segment size of 1000, (3000 + 999) / 1000 gives 3.
  if (sh->gso_type & SKB_GSO_DODGY) segs = (skb->len - hdr_len + sh->gso_size - 1) / sh->gso_size;
  // One set of headers is already in the length, so only the other segments add theirs: 3054 + 2 *
  // 54 = 3162, which equals three frames of 1054 bytes.
  if (segs) *pkt_len += (segs - 1) * hdr_len;
}

// The egress filters of the device, when it has some: the buffer, or null
// when a verdict took it (*rc is the transmit result then).
struct skbuff *tc_egress_classify(struct skbuff *skb, struct net_device *dev, int *rc) {
  struct mini_Qdisc *miniq = rcu_dereference(dev->tc_egress_filters);
  if (!miniq) return skb;
  ((u32 *)skb->control_block)[1] = 0;  // the receive-size hint
  tc_hook_count(miniq, skb);
  struct tcf_result res = {};
  switch (tcf_classify(skb, miniq->filter_list, &res, false)) {
  case TC_ACT_OK:
  case TC_ACT_RECLASSIFY:
    // The class the filters chose travels with the buffer. Only these verdicts record it; a
    // verdict not listed here lets the buffer through without it.
    skb->tc_class_index = (u16)res.classid;
    return skb;
  case TC_ACT_SHOT:
    tc_hook_count_drop(miniq);
    kfree_skb(skb);
    *rc = NET_XMIT_DROP;
    return nullptr;
  case TC_ACT_STOLEN:
  // The stolen, queued and trap verdicts report success to the sender although the buffer is freed
  // here, since the filter took the frame on purpose. Only a shot is counted as a drop.
  case TC_ACT_QUEUED:
  case TC_ACT_TRAP:
    kfree_skb(skb);
    *rc = NET_XMIT_SUCCESS;
    return nullptr;
  case TC_ACT_REDIRECT:
    // The redirect the classifier's program chose takes the buffer.
    skb_apply_bpf_redirect(skb);
    *rc = NET_XMIT_SUCCESS;
    return nullptr;
  default:
    return skb;
  }
}

// Takes the buffer whatever the result. A queueing discipline may also reject other frames while
// it enqueues, so victims gather on to_free and are freed at the end, after the qdisc has run.
int dev_xmit_via_qdisc(struct skbuff *skb, struct Qdisc *q, struct net_device *dev, struct tx_queue *txq) {
  struct skbuff *to_free = nullptr;
  int rc;
  if (test_bit(QDISC_STATE_DEACTIVATED, &q->state)) {
    // Deactivated on its way out, lock-free or not: it takes nothing more.
    skb->next = to_free;
    to_free = skb;
    rc = NET_XMIT_DROP;
  } else if (q->flags & TCQ_F_NOLOCK) {
    rc = q->enqueue(skb, q, &to_free) & NET_XMIT_MASK;
    // With the driver queue stopped, running the qdisc would achieve nothing; the frame waits
    // there until a wake schedules the qdisc.
    if (!netif_xmit_frozen_or_stopped(txq)) {
      q->empty = false;
      if (qdisc_run_begin(q)) {
        qdisc_run_budgeted(q);
        qdisc_run_end(q);
      }
      // A start missed while the qdisc was running elsewhere leaves this bit set. Rescheduling
      // lets the softirq pick up a frame that would otherwise wait for the next send.
      if (test_and_clear_bit(QDISC_STATE_MISSED, &q->state)) __netif_schedule(q);
    }
  } else if ((q->flags & TCQ_F_CAN_BYPASS) && !q->q.qlen && qdisc_run_begin(q)) {
    // Empty and idle: straight to the driver.
    qdisc_bstats_update(q, skb);
    // Reached with the qdisc's running state held, which the condition above takes last, so that
    // it is not left taken when another test fails. Statistics are counted by hand because the
    // frame skips enqueue, and a nonzero result means there may be more to run.
    if (qdisc_direct_transmit(skb, q, dev, txq, nullptr, true)) qdisc_run_budgeted(q);
    qdisc_run_end(q);
    rc = NET_XMIT_SUCCESS;
  } else {
    rc = q->enqueue(skb, q, &to_free) & NET_XMIT_MASK;
    if (qdisc_run_begin(q)) {
      qdisc_run_budgeted(q);
      qdisc_run_end(q);
    }
  }
  if (to_free) kfree_skb_list(to_free);
  return rc;
}

} // namespace

bool dev_nit_active(struct net_device *dev) { return !list_empty(&global_all_taps) || !list_empty(&dev->all_taps); }

namespace {

// Keeps a tap from receiving what its own socket sent. A tap with a match function can claim
// further sockets as its own, and a buffer without a socket is never held back.
bool skb_loop_sk(const struct rx_protocol_handler *pt, const struct skbuff *skb) {
  if (!pt->owner_socket || !skb->sk) return false;
  if (pt->owner_match_fn && pt->owner_match_fn((struct rx_protocol_handler *)pt, skb->sk)) return true;
  return pt->owner_socket == skb->sk;
}

int orphan_frags(struct skbuff *skb) { return skb_zcopy(skb) ? skb_copy_ubufs(skb, SKB_ATOMIC) : 0; }

// The receive function uses up one reference, so one is added for it and the caller's stays. User
// pages are copied in first, because the tap may hold the buffer longer than the sender lends
// them.
int deliver_nit(struct skbuff *skb, struct rx_protocol_handler *pt) {
  if (orphan_frags(skb)) return -ENOMEM;
  refcount_inc(&skb->refs);
  return pt->receive_fn(skb, skb->dev, pt, skb->dev);
}

} // namespace

// However many taps listen, the frame is cloned once. Delivery lags one tap behind: each earlier
// tap gets an added reference, and the last one gets the clone's own reference, which saves a
// count and leaves nothing to free.
void dev_queue_xmit_nit(struct skbuff *skb, struct net_device *dev) {
  struct rx_protocol_handler *pt, *pt_prev = nullptr;
  struct skbuff *skb2 = nullptr;
  struct list_head *lists[] = {&global_all_taps, &dev->all_taps};
  rcu_read_lock();
  for (struct list_head *head : lists) {
    list_for_each_entry(pt, head, registry_link) {
      if (pt->skip_outgoing || skb_loop_sk(pt, skb)) continue;
      if (pt_prev) {
        deliver_nit(skb2, pt_prev);
        pt_prev = pt;
        continue;
      }
      skb2 = skb_clone(skb, SKB_ATOMIC);
      // A clone is made only while no tap is pending, so after a failure pt_prev is null and the
      // exit delivers nothing. The transmit itself is unaffected.
      if (!skb2) goto out;
      skb2->timestamp = net_timestamping_wanted() ? (u64)ktime_get_real() : 0;
      skb_reset_mac_header(skb2);
      // Taps rely on the network header lying within the data. An offset before the data or past
      // the tail is reported at a limited rate and moved to the start of the data.
      if (skb2->network_off < (u16)(skb2->data - skb2->head) || skb_network_header(skb2) > skb2->tail) {
        if (net_ratelimit())
          pr_crit("protocol %04x is buggy, dev %s\n", eth_proto_host(skb2->protocol), dev->name);
        skb_reset_network_header(skb2);
      }
      skb2->transport_off = skb2->network_off;
      skb2->pkttype = PACKET_OUTGOING;
      pt_prev = pt;
    }
  }
out:
  if (pt_prev) {
    if (!orphan_frags(skb2))
      pt_prev->receive_fn(skb2, skb2->dev, pt_prev, skb->dev);
    else
      kfree_skb(skb2);
  }
  rcu_read_unlock();
}

// Sends a chain of buffers and returns the part the driver did not take, or null when all went
// out. The result of the last attempt is left in *ret, and the returned buffers still belong to
// the caller.
struct skbuff *netdev_driver_transmit(struct skbuff *first, struct net_device *dev, struct tx_queue *txq, int *ret) {
  struct skbuff *skb = first;
  int rc = NETDEV_TX_OK;
  while (skb) {
    struct skbuff *next = skb->next;
    skb->next = nullptr;
    if (dev_nit_active(dev)) dev_queue_xmit_nit(skb, dev);
    stir(skb, dev, txq, skb->len + (u32)jiffies);
    // Tells the driver whether another frame follows at once, so that it can put off notifying the
    // hardware until the last one.
    softnet_state.xmit_more_hint = next != nullptr;
    rc = dev->driver_ops->ndo_start_xmit(skb, dev);
    // The queue's start time is written only while the queue has an owner. Devices that do their
    // own locking leave the owner at -1 and are skipped.
    if (rc == NETDEV_TX_OK && txq->lock_owner_cpu != -1) txq->last_start_jiffies = jiffies;
    if (!dev_xmit_complete(rc)) {
      // The link to the rest was cut before the call, so it is restored and the refused buffer
      // heads the returned chain.
      skb->next = next;
      goto out;
    }
    skb = next;
    if (netif_tx_queue_stopped(txq) && skb) {
      // The driver took the last frame but stopped its queue with more to send. Reporting busy
      // keeps the caller from reading the driver's OK as success for the whole chain.
      rc = NETDEV_TX_BUSY;
      break;
    }
  }
out:
  *ret = rc;
  return skb;
}

// Consumes the buffer on every path and returns a transmit result or a negative error. The work
// runs with bottom halves disabled, from the length calculation to the release, so the transmit
// softirq cannot cut in on this CPU.
int netdev_queue_transmit(struct skbuff *skb, struct net_device *sb_dev) {
  struct net_device *dev = skb->dev;
  int rc = -ENOMEM;
  struct tx_queue *txq;
  struct Qdisc *q;
  skb_reset_mac_header(skb);
  if (skb_shinfo(skb)->txflags & SKBTX_SCHED_TSTAMP) __skb_tstamp_tx(skb, nullptr, skb->sk, 1);
  local_bh_disable();
  qdisc_pkt_len_init(skb);
  skb->at_tc_ingress = 0;
  if (READ_ONCE(tc_egress_users) > 0) {
    skb = tc_egress_classify(skb, dev, &rc);
    if (!skb) goto out;
  }
  // Devices with this flag do not need the route, so it is released early. Otherwise a borrowed
  // route is turned into a counted one, because the buffer may wait in a queue after the
  // borrower's protection has ended.
  if (dev->priv_flags & IFF_XMIT_DST_RELEASE)
    dst_drop(skb);
  else
    skb_dst_force(skb);

  txq = netdev_choose_tx_queue(dev, skb, sb_dev);
  q = txq->active_qdisc;
  if (q && q->enqueue) {
    const struct qdisc_size_table *stab = (const struct qdisc_size_table *)rcu_dereference(q->stab);
    // A size table replaces the packet length worked out above, so it has to be applied before the
    // qdisc sees the frame.
    if (stab) __qdisc_calculate_pkt_len(skb, stab);
    rc = dev_xmit_via_qdisc(skb, q, dev, txq);
    goto out;
  }

  if (dev->flags & IFF_UP) {
    const int cpu = 0;
    // A queue-less device such as a tunnel may send again from inside its driver call. Finding the
    // queue already owned by this CPU, or the depth beyond the limit, means the devices loop, and
    // the frame is dropped instead of recursing on.
    if (txq->lock_owner_cpu != cpu && softnet_state.xmit_depth <= XMIT_RECURSION_LIMIT) {
      skb = validate_for_device(skb, dev);
      if (!skb) {
        rc = -ENOMEM;
        goto out;
      }
      bool lockless = dev->features & NETIF_F_LLTX;
      if (!lockless) txq->lock_owner_cpu = cpu;
      stir(skb, dev, txq, (u32)jiffies);
      if (!netif_xmit_stopped(txq)) {
        softnet_state.xmit_depth++;
        skb = netdev_driver_transmit(skb, dev, txq, &rc);
        softnet_state.xmit_depth--;
        // An incomplete result falls through to the drop below, because without a qdisc there is
        // no place to keep the remaining frames.
        if (dev_xmit_complete(rc)) {
          if (!lockless) txq->lock_owner_cpu = -1;
          goto out;
        }
      }
      if (!lockless) txq->lock_owner_cpu = -1;
      if (net_ratelimit()) pr_crit("Virtual device %s asks to queue packet!\n", dev->name);
    } else {
      if (net_ratelimit()) pr_crit("Dead loop on virtual device %s, fix it urgently!\n", dev->name);
    }
  }
  // Shared by every failure of the queue-less path: a device that is down, a stopped or busy queue
  // and a detected loop. Whatever is left of the chain is freed.
  rc = -ENETDOWN;
  dev->core_tx_dropped++;
  kfree_skb_list(skb);
out:
  local_bh_enable();
  return rc;
}

int dev_queue_xmit(struct skbuff *skb) { return netdev_queue_transmit(skb, nullptr); }
int dev_queue_xmit_accel(struct skbuff *skb, struct net_device *sb_dev) { return netdev_queue_transmit(skb, sb_dev); }

// Sends one buffer on a chosen queue, past the qdisc and the taps. When the driver is busy or the
// queue stopped, NETDEV_TX_BUSY comes back and the buffer is not freed here, so the caller still
// owns it; on the drop path it is freed.
int __dev_direct_xmit(struct skbuff *skb, u16 queue_id) {
  struct net_device *dev = skb->dev;
  struct skbuff *orig = skb;
  bool again = false;
  int ret = NETDEV_TX_BUSY;
  if (!netif_running(dev) || !netif_carrier_ok(dev)) goto drop;
  skb = validate_xmit_skb_list(skb, dev, &again);
  // Validation may hand back another buffer, a chain of segments or null. This path sends exactly
  // the buffer it was given, so any other outcome is dropped.
  if (skb != orig) goto drop;
  {
    skb->queue_index = queue_id;
    struct tx_queue *txq = netdev_get_tx_queue(dev, queue_id);
    bool lockless = dev->features & NETIF_F_LLTX;
    stir(skb, dev, txq, (u32)jiffies);
    local_bh_disable();
    softnet_state.xmit_depth++;
    if (!lockless) txq->lock_owner_cpu = 0;
    // Only a driver stop or a freeze holds the frame back; a stop by the byte limit is not tested.
    if (!(txq->queue_state & ((1ul << QUEUE_STATE_DRV_XOFF) | (1ul << QUEUE_STATE_FROZEN)))) {
      softnet_state.xmit_more_hint = 0;
      ret = dev->driver_ops->ndo_start_xmit(skb, dev);
      if (ret == NETDEV_TX_OK && txq->lock_owner_cpu != -1) txq->last_start_jiffies = jiffies;
    }
    if (!lockless) txq->lock_owner_cpu = -1;
    softnet_state.xmit_depth--;
    local_bh_enable();
  }
  return ret;
drop:
  dev->core_tx_dropped++;
  kfree_skb_list(skb);
  return NET_XMIT_DROP;
}

int dev_loopback_xmit(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  skb_reset_mac_header(skb);
  // The receive side expects the data to start at the network header, so everything before it is
  // pulled off.
  __skb_pull(skb, (unsigned int)skb_network_offset(skb));
  skb->pkttype = PACKET_LOOPBACK;
  // The frame never crosses a wire, so a missing checksum is marked as needing no verification
  // rather than making the receiver compute one.
  if (skb->ip_summed == CHECKSUM_NONE) skb->ip_summed = CHECKSUM_UNNECESSARY;
  WARN_ON(!skb_dst(skb));
  skb_dst_force(skb);
  netif_rx_ni(skb);
  return 0;
}

// Allows four bytes above the MTU and link header: with an MTU of 1500 and a 14-byte header the
// limit is 1518. A longer buffer passes only as a super-packet, which is cut into segments later.
bool is_skb_forwardable(const struct net_device *dev, const struct skbuff *skb) {
  if (!(dev->flags & IFF_UP)) return false;
  if (skb->len <= dev->mtu + dev->hard_header_len + 4) return true;
  return skb_shinfo(skb)->gso_size != 0;
}

// Lets the driver complete the tunnel metadata of a buffer, which it writes in place; metadata
// that others also reference must therefore be copied first. A buffer without tunnel metadata
// gives -ENOMEM, and metadata not meant for transmit -EINVAL.
int dev_fill_metadata_dst(struct net_device *dev, struct skbuff *skb) {
  if (!dev->driver_ops || !dev->driver_ops->ndo_fill_metadata_dst) return -EINVAL;
  struct metadata_dst *md = skb_metadata_dst(skb);
  if (!md || md->type != METADATA_IP_TUNNEL) return -ENOMEM;
  if (atomic_read(&md->dst.refcnt) > 1) {
    // Shared: the buffer gets a private copy, with a route cache of its own.
    const struct tunnel_metadata *info = &md->u.tun_info;
    struct metadata_dst *copy = metadata_dst_alloc(info->options_len, METADATA_IP_TUNNEL, GFP_ATOMIC);
    if (!copy) return -ENOMEM;
    memcpy(&copy->u.tun_info, info, sizeof(*info) + info->options_len);
    // The byte copy brought along the original's cache pointer. It is cleared before anything can
    // fail, so that freeing the copy does not touch a cache the original still uses.
    copy->u.tun_info.dst_cache.cache = nullptr;
    if (info->dst_cache.cache && dst_cache_init(&copy->u.tun_info.dst_cache, GFP_ATOMIC)) {
      metadata_dst_free(copy);
      return -ENOMEM;
    }
    // The old metadata is let go only after the copy is complete, since info points into it and an
    // earlier failure has to leave the buffer as it was.
    skb_dst_drop(skb);
    skb_dst_set(skb, &copy->dst);
    md = copy;
  }
  if (!(md->u.tun_info.mode & IP_TUNNEL_INFO_TX)) return -EINVAL;
  return dev->driver_ops->ndo_fill_metadata_dst(dev, skb);
}

namespace {
// Copies in a buffer's user pages unless they belong to a socket's zero-copy send.
int orphan_frags_unless_socket(struct skbuff *skb) {
  if (!skb_zcopy(skb)) return 0;
  // The low bit is tested before the value is followed, because an argument with that bit set is
  // not treated as a pointer to a record.
  unsigned long arg = (unsigned long)skb_shinfo(skb)->zc_arg;
  if (arg && !(arg & 1) && ((struct zc_record *)arg)->callback == sock_zerocopy_callback) return 0;
  return skb_copy_ubufs(skb, SKB_ATOMIC);
}
} // namespace

// Makes a sent frame look as if dev had just received it. On failure the buffer is already freed
// and counted as a receive drop, so the caller must not touch it; on success the caller still has
// to deliver it.
int __dev_forward_skb(struct net_device *dev, struct skbuff *skb) {
  if (orphan_frags_unless_socket(skb) || !is_skb_forwardable(dev, skb)) {
    dev->core_rx_dropped++;
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  skb_scrub_packet(skb, true);
  skb->priority = 0;
  skb->protocol = eth_type_trans(skb, dev);
  // The checksum state follows the pulled link header.
  unsigned int pulled = (unsigned int)(skb->data - skb_mac_header(skb));
  // A complete checksum covers the link header that was just pulled, so that part is subtracted. A
  // partial one whose start now lies before the data can no longer be finished and is given up.
  if (skb->ip_summed == CHECKSUM_COMPLETE)
    skb->csum = csum_sub(skb->csum, csum_partial(skb_mac_header(skb), (int)pulled, 0));
  else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
    skb->ip_summed = CHECKSUM_NONE;
  return 0;
}

int dev_forward_skb(struct net_device *dev, struct skbuff *skb) {
  int ret = __dev_forward_skb(dev, skb);
  return ret ? ret : netif_rx(skb);
}

// ---- releasing buffers from any context --------------------------------------------------------------------

void __dev_kfree_skb_irq(struct skbuff *skb, enum skb_free_reason reason) {
  if (!skb) return;
  // A sole owner can set the count to 0 without an atomic decrement. Either way it is 0 before the
  // buffer is queued, which the softirq checks, and a buffer with other holders is not queued at
  // all.
  if (refcount_read(&skb->refs) == 1) {
    refcount_set(&skb->refs, 0);
  } else if (!refcount_dec_and_test(&skb->refs)) {
    return;
  }
  *(int *)skb->control_block = reason;
  unsigned long flags;
  // The list is also fed from interrupt handlers on this CPU, so the two pointer writes must not
  // be interrupted.
  local_irq_save(flags);
  skb->next = softnet_state.completed_buffers;
  softnet_state.completed_buffers = skb;
  softirq_raise_irqs_off(NET_TX_SOFTIRQ);
  local_irq_restore(flags);
}

void __dev_kfree_skb_any(struct skbuff *skb, enum skb_free_reason reason) {
  if (in_hardirq() || irqs_disabled())
    __dev_kfree_skb_irq(skb, reason);
  else
    kfree_skb(skb);
}

// ---- scheduling qdiscs and the transmit softirq ---------------------------------------------------------------

void __netif_schedule(struct Qdisc *q) {
  // The bit is set while the qdisc waits on the output list. Since next_sched is its only link, a
  // second insertion would break the list, so later requests return at once.
  if (test_and_set_bit(QDISC_STATE_SCHED, &q->state)) return;
  unsigned long flags;
  local_irq_save(flags);
  q->next_sched = nullptr;
  *softnet_state.output_qdiscs_tail = q;
  softnet_state.output_qdiscs_tail = &q->next_sched;
  softirq_raise_irqs_off(NET_TX_SOFTIRQ);
  local_irq_restore(flags);
}

void netif_schedule_queue(struct tx_queue *txq) {
  if (!netif_xmit_stopped(txq) && txq->active_qdisc) __netif_schedule(txq->active_qdisc);
}

void netif_tx_wake_queue(struct tx_queue *txq) {
  // Only the call that really clears the stop bit schedules the qdisc, so repeated wakes of a
  // running queue cost nothing more.
  if (test_and_clear_bit(QUEUE_STATE_DRV_XOFF, &txq->queue_state) && txq->active_qdisc)
    __netif_schedule(txq->active_qdisc);
}

// Returns completed bytes to the queue's byte limit. The queue is restarted only if the limit now
// has room, and netif_schedule_queue still leaves it alone when the driver has stopped it too.
void netdev_tx_completed_queue(struct tx_queue *txq, unsigned int bytes) {
  if (!bytes) return;
  dql_completed(&txq->dql, bytes);
  barrier();
  if (dql_avail(&txq->dql) < 0) return;
  if (test_and_clear_bit(QUEUE_STATE_STACK_XOFF, &txq->queue_state)) netif_schedule_queue(txq);
}

// A reset also lifts a stop of the byte limit, and the frames it held back
// are sent: nothing else would wake a queue the driver did not stop.
void netdev_tx_reset_queue(struct tx_queue *txq) {
  dql_reset(&txq->dql);
  if (test_and_clear_bit(QUEUE_STATE_STACK_XOFF, &txq->queue_state)) netif_schedule_queue(txq);
}

void netif_tx_stop_all_queues(struct net_device *dev) {
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
}

void net_tx_softirq_action(struct softirq_action *h) {
  if (softnet_state.completed_buffers) {
    // The whole list is taken over in one step with interrupts off and freed with them on. Buffers
    // added meanwhile start a new list and raise the softirq again.
    local_irq_disable();
    struct skbuff *clist = softnet_state.completed_buffers;
    softnet_state.completed_buffers = nullptr;
    local_irq_enable();
    while (clist) {
      struct skbuff *skb = clist;
      clist = clist->next;
      WARN_ON(refcount_read(&skb->refs));
      // Buffers from the paired clone scheme are freed singly; the others are collected and
      // released together by the flush after the loop.
      if (skb->fclone_state != SKB_FCLONE_UNAVAILABLE)
        __kfree_skb(skb);
      else
        skb_defer_free(skb);
    }
    skb_defer_free_flush();
  }
  if (softnet_state.output_qdiscs) {
    local_irq_disable();
    struct Qdisc *head = softnet_state.output_qdiscs;
    softnet_state.output_qdiscs = nullptr;
    // The tail pointer must return to the list head along with it. Otherwise the next
    // __netif_schedule would append to a qdisc already taken off, and the new entry would be lost.
    softnet_state.output_qdiscs_tail = &softnet_state.output_qdiscs;
    local_irq_enable();
    while (head) {
      struct Qdisc *q = head;
      // The next entry is read before the scheduled bit is cleared, because from then on the qdisc
      // may be queued again and its link overwritten.
      head = head->next_sched;
      if ((q->flags & TCQ_F_NOLOCK) && test_bit(QDISC_STATE_DEACTIVATED, &q->state)) {
        clear_bit(QDISC_STATE_SCHED, &q->state);
        continue;
      }
      // Cleared before the run and not after it, so that a request arriving during the run queues
      // the qdisc again instead of being swallowed.
      clear_bit(QDISC_STATE_SCHED, &q->state);
      if (qdisc_run_begin(q)) {
        qdisc_run_budgeted(q);
        qdisc_run_end(q);
      }
      // A lock-free qdisc whose start was missed meanwhile runs again.
      if ((q->flags & TCQ_F_NOLOCK) && test_and_clear_bit(QDISC_STATE_MISSED, &q->state)) __netif_schedule(q);
    }
  }
}
