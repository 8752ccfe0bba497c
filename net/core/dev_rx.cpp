// The device receive path: the backlog that `netif_rx` fills, direct
// delivery with `netif_receive_skb`, and the ordered classification that
// hands a frame to the taps, an upper device's receive handler and the
// handlers of its protocol.  The last matching handler is returned to the
// caller, which calls it itself.
#include "dev_internal.h"
#include "net/dev_xdp.h"
#include "net/napi.h"
#include "net/net_namespace.h"
#include "net/netfilter.h"
#include "net/bpf_net.h"
#include "net/pkt_cls.h"
#include "net/qdisc.h"
#include "net/ipv6.h"
#include "net/route.h"
#include "net/xdp.h"
#include "net/net_ratelimit.h"
#include "net/packet_type.h"
#include "net/skb_vlan.h"
#include "nolvo/if_vlan.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/zerocopy.h"
#include "nolvo/bug.h"
#include "nolvo/dump_stack.h"
#include "nolvo/errno.h"
#include "nolvo/sched.h"
#include "nolvo/softirq.h"
#include "nolvo/timekeeping.h"

int netdev_max_backlog = 1000;
int netdev_tstamp_prequeue = 1;

bool net_timestamping_wanted(void);



namespace {

void net_timestamp_check(bool cond, struct skbuff *skb) {
  if (net_timestamping_wanted() && cond && !skb->timestamp) skb->timestamp = (u64)ktime_get_real();
}

bool is_vlan_proto(__be16 p) { return p == eth_proto(ETH_P_8021Q) || p == eth_proto(ETH_P_8021AD); }

int orphan_frags_rx(struct skbuff *skb) { return skb_zcopy(skb) ? skb_copy_ubufs(skb, SKB_ATOMIC) : 0; }

int deliver_skb(struct skbuff *skb, struct rx_protocol_handler *pt, struct net_device *orig_dev) {
  if (orphan_frags_rx(skb)) return -ENOMEM;
  refcount_inc(&skb->refs);
  return pt->receive_fn(skb, skb->dev, pt, orig_dev);
}

// Delivers to every handler of the list for this type; the last becomes prev.
void deliver_ptype_list(struct skbuff *skb, struct rx_protocol_handler **pt_prev, struct net_device *orig_dev,
                        __be16 type, struct list_head *head, int *ret) {
  struct rx_protocol_handler *pt;
  list_for_each_entry(pt, head, registry_link) {
    if (pt->proto_type != type) continue;
    if (*pt_prev) *ret = deliver_skb(skb, *pt_prev, orig_dev);
    *pt_prev = pt;
  }
}

// The ingress filters of the frame's device: the buffer, or null when a
// verdict took it; *another asks for another receive pass (a redirect back
// into this device's ingress).
struct skbuff *tc_ingress_classify(struct skbuff *skb, struct mini_Qdisc *miniq, bool *another) {
  ((u32 *)skb->control_block)[0] = skb->len;  // the qdisc length
  ((u32 *)skb->control_block)[1] = 0;         // the receive-size hint
  skb->at_tc_ingress = 1;
  tc_hook_count(miniq, skb);
  struct tcf_result res = {};
  switch (tcf_classify_ingress(skb, miniq->block, miniq->filter_list, &res, false)) {
  case TC_ACT_OK:
  case TC_ACT_RECLASSIFY:
    skb->tc_class_index = (u16)res.classid;
    return skb;
  case TC_ACT_SHOT:
    tc_hook_count_drop(miniq);
    kfree_skb(skb);
    return nullptr;
  case TC_ACT_STOLEN:
  case TC_ACT_QUEUED:
  case TC_ACT_TRAP:
    kfree_skb(skb);
    return nullptr;
  case TC_ACT_REDIRECT:
    // The link header goes back in front for the redirect's target.
    __skb_push(skb, skb->link_hdr_len);
    if (skb_apply_bpf_redirect(skb) == -EAGAIN) {
      __skb_pull(skb, skb->link_hdr_len);
      *another = true;
      return skb;
    }
    return nullptr;
  case TC_ACT_CONSUMED:
    return nullptr;
  default:
    return skb;
  }
}

} // namespace

// ---- the backlog -----------------------------------------------------------------------------------------

namespace {

// Queues the backlog instance (interrupts are off).
void backlog_schedule(struct napi_instance *napi) {
  if (test_and_set_bit(NAPI_ST_SCHED, &napi->napi_state)) return;
  list_add_tail(&napi->poll_link, &softnet_state.ready_napis);
  softirq_mark_pending(NET_RX_SOFTIRQ);
}

int backlog_enqueue(struct skbuff *skb) {
  net_timestamp_check(netdev_tstamp_prequeue, skb);
  struct cpu_net_state *sd = &softnet_state;
  unsigned long flags;
  local_irq_save(flags);
  if (netif_running(skb->dev)) {
    u32 qlen = skb_queue_len(&sd->backlog_input);
    if (qlen <= (u32)netdev_max_backlog) {
      if (!qlen) backlog_schedule(&sd->backlog_napi);
      __skb_queue_tail(&sd->backlog_input, skb);
      local_irq_restore(flags);
      return NET_RX_SUCCESS;
    }
  }
  sd->dropped_count++;
  local_irq_restore(flags);
  skb->dev->core_rx_dropped++;
  kfree_skb(skb);
  return NET_RX_DROP;
}

} // namespace

int netif_rx(struct skbuff *skb) { return backlog_enqueue(skb); }

int netif_rx_ni(struct skbuff *skb) {
  int err = backlog_enqueue(skb);
  if (softirq_pending()) softirq_run_pending_now();
  return err;
}

int netif_rx_any_context(struct skbuff *skb) {
  if (in_interrupt()) return netif_rx(skb);
  return netif_rx_ni(skb);
}

// ---- classification ------------------------------------------------------------------------------------------

namespace {

int netdev_receive_classify(struct skbuff **pskb, bool pfmemalloc, struct rx_protocol_handler **ppt_prev) {
  struct skbuff *skb = *pskb;
  struct rx_protocol_handler *pt, *pt_prev = nullptr;
  struct net_device *orig_dev = skb->dev;
  bool deliver_exact = false;
  int ret = NET_RX_DROP;

  net_timestamp_check(!netdev_tstamp_prequeue, skb);
  skb_reset_network_header(skb);
  if (!skb_transport_header_was_set(skb)) skb_reset_transport_header(skb);
  skb->link_hdr_len = (u16)(skb->network_off - skb->mac_off);

another_round:
  skb->iif = skb->dev->ifindex;
  softnet_state.processed_count++;
  if (generic_xdp_users > 0 && skb->dev->generic_xdp_prog) {
    int act;
    rcu_read_lock();
    act = do_xdp_generic((struct bpf_prog *)rcu_dereference(skb->dev->generic_xdp_prog), skb);
    rcu_read_unlock();
    if (act != XDP_PASS) {
      // The buffer was sent, redirected or freed there.
      skb = nullptr;
      ret = NET_RX_DROP;
      goto out;
    }
    skb_reset_network_header(skb);
    skb->link_hdr_len = (u16)(skb->network_off - skb->mac_off);
  }

  if (is_vlan_proto(skb->protocol)) {
    skb = skb_vlan_untag(skb);
    if (!skb) {
      ret = NET_RX_DROP;
      goto out;
    }
  }

  if (skb->classify_skip) {
    skb->classify_skip = 0;
    goto skip_taps;
  }

  if (!pfmemalloc) {
    list_for_each_entry(pt, &global_all_taps, registry_link) {
      if (pt_prev) ret = deliver_skb(skb, pt_prev, orig_dev);
      pt_prev = pt;
    }
    list_for_each_entry(pt, &skb->dev->all_taps, registry_link) {
      if (pt_prev) ret = deliver_skb(skb, pt_prev, orig_dev);
      pt_prev = pt;
    }
  }

  // The ingress stage, while some ingress hook exists: the traffic-control
  // ingress filters a classifier-only qdisc published on this device, then
  // netfilter's device ingress hooks.
  if (net_tc_ingress_wanted()) {
    if (struct mini_Qdisc *miniq = rcu_dereference(skb->dev->tc_ingress_filters)) {
      if (pt_prev) {
        ret = deliver_skb(skb, pt_prev, orig_dev);
        pt_prev = nullptr;
      }
      bool another = false;
      skb = tc_ingress_classify(skb, miniq, &another);
      if (another) goto another_round;
      if (!skb) goto out;
    }
    const struct nf_hook_entries *e = (const struct nf_hook_entries *)rcu_dereference(skb->dev->nf_ingress_hooks);
    if (e) {
      if (pt_prev) {
        ret = deliver_skb(skb, pt_prev, orig_dev);
        pt_prev = nullptr;
      }
      struct nf_hook_state state = {NF_NETDEV_INGRESS, NFPROTO_NETDEV, skb->dev, nullptr, nullptr, dev_net(skb->dev),
                                    nullptr};
      // Dropped (and freed) or kept by a hook: the frame goes no further.
      if (nf_hook_slow(skb, &state, e, 0) <= 0) {
        skb = nullptr;
        goto out;
      }
    }
  }
  skb->redirected = 0;

skip_taps:
  if (pfmemalloc) {
    __be16 p = skb->protocol;
    if (p != eth_proto(ETH_P_ARP) && p != eth_proto(ETH_P_IP) && p != eth_proto(ETH_P_IPV6) && !is_vlan_proto(p))
      goto drop;
  }

  if (skb->vlan_tag_present) {
    if (pt_prev) {
      ret = deliver_skb(skb, pt_prev, orig_dev);
      pt_prev = nullptr;
    }
    if (vlan_receive_tagged(&skb)) goto another_round;
    if (!skb) goto out;
  }

  if (rx_handler_func_t rx_handler = skb->dev->rx_handler) {
    if (pt_prev) {
      ret = deliver_skb(skb, pt_prev, orig_dev);
      pt_prev = nullptr;
    }
    switch (rx_handler(&skb)) {
    case RX_HANDLER_CONSUMED:
      ret = NET_RX_SUCCESS;
      goto out;
    case RX_HANDLER_ANOTHER:
      goto another_round;
    case RX_HANDLER_EXACT:
      deliver_exact = true;
      break;
    case RX_HANDLER_PASS:
      break;
    default:
      BUG();
    }
  }

  while (skb->vlan_tag_present) {
    if (skb->vlan_tag & 0xfff) {
      skb->pkttype = PACKET_OTHERHOST;
      skb->vlan_tag_present = 0;
    } else if (is_vlan_proto(skb->protocol)) {
      // A priority tag in front of a real one.
      skb->vlan_tag_present = 0;
      skb = skb_vlan_untag(skb);
      if (!skb) goto out;
      if (vlan_receive_tagged(&skb)) goto another_round;
      if (!skb) goto out;
    } else {
      skb->vlan_tag_present = 0;
    }
  }

  {
    __be16 type = skb->protocol;
    if (!deliver_exact)
      deliver_ptype_list(skb, &pt_prev, orig_dev, type,
                         &protocol_handler_table[eth_proto_host(type) & PTYPE_HASH_MASK], &ret);
    deliver_ptype_list(skb, &pt_prev, orig_dev, type, &orig_dev->device_taps, &ret);
    if (skb->dev != orig_dev)
      deliver_ptype_list(skb, &pt_prev, orig_dev, type, &skb->dev->device_taps, &ret);
  }

  if (pt_prev) {
    if (orphan_frags_rx(skb)) goto drop;
    *ppt_prev = pt_prev;
    goto out;
  }
drop:
  if (!deliver_exact)
    skb->dev->core_rx_dropped++;
  else
    skb->dev->core_rx_nohandler++;
  kfree_skb(skb);
  ret = NET_RX_DROP;
out:
  *pskb = skb;
  return ret;
}

// The handler's receive: IPv4's and IPv6's called directly.
int call_receive(struct rx_protocol_handler *pt, struct skbuff *skb, struct net_device *orig_dev) {
  if (pt->receive_fn == ipv4_receive_entry) return ipv4_receive_entry(skb, skb->dev, pt, orig_dev);
  if (pt->receive_fn == ipv6_receive_entry) return ipv6_receive_entry(skb, skb->dev, pt, orig_dev);
  return pt->receive_fn(skb, skb->dev, pt, orig_dev);
}

void call_receive_list(struct rx_protocol_handler *pt, struct list_head *head, struct net_device *orig_dev) {
  if (pt->receive_list_fn == ip_receive_list)
    ip_receive_list(head, pt, orig_dev);
  else if (pt->receive_list_fn == ipv6_receive_list)
    ipv6_receive_list(head, pt, orig_dev);
  else
    pt->receive_list_fn(head, pt, orig_dev);
}

} // namespace

int netdev_receive_one(struct skbuff *skb, bool pfmemalloc) {
  struct net_device *orig_dev = skb->dev;
  struct rx_protocol_handler *pt_prev = nullptr;
  int ret = netdev_receive_classify(&skb, pfmemalloc, &pt_prev);
  if (pt_prev) ret = call_receive(pt_prev, skb, orig_dev);
  return ret;
}

int netif_receive_skb_core(struct skbuff *skb) {
  rcu_read_lock();
  int ret = netdev_receive_one(skb, false);
  rcu_read_unlock();
  return ret;
}

namespace {
int receive_with_reserves(struct skbuff *skb) {
  if (sk_memalloc_socks() && skb->from_reserves) {
    unsigned int saved = current_task->flags & PF_MEMALLOC;
    current_task->flags |= PF_MEMALLOC;
    int ret = netdev_receive_one(skb, true);
    current_task->flags = (current_task->flags & ~PF_MEMALLOC) | saved;
    return ret;
  }
  return netdev_receive_one(skb, false);
}
} // namespace

int netif_receive_skb(struct skbuff *skb) {
  net_timestamp_check(netdev_tstamp_prequeue, skb);
  rcu_read_lock();
  int ret = receive_with_reserves(skb);
  rcu_read_unlock();
  return ret;
}

void netif_receive_skb_list(struct list_head *head) {
  if (list_empty(head)) return;
  struct skbuff *skb, *next;
  list_for_each_entry_safe(skb, next, head, list_link) {
    net_timestamp_check(netdev_tstamp_prequeue, skb);
  }
  // Runs of one handler and arrival device go to its list receive.
  rcu_read_lock();
  LIST_HEAD(sublist);
  struct rx_protocol_handler *od_pt = nullptr;
  struct net_device *od_dev = nullptr;
  auto flush = [&]() {
    if (list_empty(&sublist)) return;
    if (od_pt->receive_list_fn) {
      call_receive_list(od_pt, &sublist, od_dev);
      INIT_LIST_HEAD(&sublist);
      return;
    }
    struct skbuff *s, *n;
    list_for_each_entry_safe(s, n, &sublist, list_link) {
      skb_list_del_init(s);
      call_receive(od_pt, s, od_dev);
    }
  };
  // Runs of frames from the memory reserves are received with the task's
  // reserve flag set.
  const unsigned int saved = current_task->flags & PF_MEMALLOC;
  bool run_reserves = false;
  list_for_each_entry_safe(skb, next, head, list_link) {
    skb_list_del_init(skb);
    struct net_device *orig_dev = skb->dev;
    struct rx_protocol_handler *pt_prev = nullptr;
    bool reserves = sk_memalloc_socks() && skb->from_reserves;
    if (reserves != run_reserves) {
      flush();
      od_pt = nullptr;
      run_reserves = reserves;
      current_task->flags = (current_task->flags & ~PF_MEMALLOC) | (reserves ? PF_MEMALLOC : saved);
    }
    netdev_receive_classify(&skb, reserves, &pt_prev);
    if (!pt_prev) continue;
    if (pt_prev != od_pt || orig_dev != od_dev) {
      flush();
      od_pt = pt_prev;
      od_dev = orig_dev;
    }
    list_add_tail(&skb->list_link, &sublist);
  }
  flush();
  current_task->flags = (current_task->flags & ~PF_MEMALLOC) | saved;
  rcu_read_unlock();
}

// ---- the backlog poll ------------------------------------------------------------------------------------

int backlog_poll(struct napi_instance *napi, int quota) {
  struct cpu_net_state *sd = &softnet_state;
  int work = 0;
  napi->weight = dev_rx_weight;
  for (;;) {
    struct skbuff *skb;
    while ((skb = __skb_dequeue(&sd->backlog_work))) {
      rcu_read_lock();
      receive_with_reserves(skb);
      rcu_read_unlock();
      if (++work >= quota) return work;
    }
    local_irq_disable();
    if (skb_queue_empty(&sd->backlog_input)) {
      napi->napi_state = 0;
      local_irq_enable();
      return work;
    }
    // Moves the whole input queue behind the work queue.
    while ((skb = __skb_dequeue(&sd->backlog_input))) __skb_queue_tail(&sd->backlog_work, skb);
    local_irq_enable();
  }
}

void backlog_flush_dying(void) {
  struct cpu_net_state *sd = &softnet_state;
  struct skbuff *skb, *tmp;
  local_bh_disable();
  local_irq_disable();
  skb_queue_walk_safe(&sd->backlog_input, skb, tmp) {
    if (skb->dev->reg_state == NETREG_UNREGISTERING) {
      __skb_unlink(skb, &sd->backlog_input);
      __dev_kfree_skb_irq(skb, SKB_REASON_DROPPED);
    }
  }
  local_irq_enable();
  skb_queue_walk_safe(&sd->backlog_work, skb, tmp) {
    if (skb->dev->reg_state == NETREG_UNREGISTERING) {
      __skb_unlink(skb, &sd->backlog_work);
      kfree_skb(skb);
    }
  }
  local_bh_enable();
}

// ---- receive handlers of upper devices -------------------------------------------------------------------

int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t rx_handler, void *rx_handler_data) {
  DEV_ASSERT_RTNL();
  if (dev->rx_handler) return -EBUSY;
  if (dev->priv_flags & IFF_NO_RX_HANDLER) return -EINVAL;
  rcu_assign_pointer(dev->rx_handler_data, rx_handler_data);
  rcu_assign_pointer(dev->rx_handler, rx_handler);
  return 0;
}

void netdev_rx_handler_unregister(struct net_device *dev) {
  DEV_ASSERT_RTNL();
  dev->rx_handler = nullptr;
  synchronize_net();
  dev->rx_handler_data = nullptr;
}

bool netdev_is_rx_handler_busy(struct net_device *dev) {
  DEV_ASSERT_RTNL();
  return dev && dev->rx_handler;
}

void netdev_rx_csum_fault(struct net_device *dev, struct skbuff *skb) {
  if (!net_ratelimit()) return;
  pr_err("%s: hw csum failure\n", dev ? dev->name : "<unknown>");
  skb_dump(KERN_ERR, skb, true);
  dump_stack();
}
