// Generic XDP: a device's generic-mode program run on socket buffers for
// drivers without native XDP, its verdicts, and the direct transmit of
// frames it sends back out.
#include "net/dev_xdp.h"
#include "net/napi.h"
#include "net/netdevice.h"
#include "net/skbuff.h"
#include "net/xdp.h"
#include "nolvo/filter.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"

// Runs a program on a socket buffer as if it were a driver's receive frame, then carries out its
// verdict. generic_xdp_run makes the buffer private and linear, describes it to the program and
// copies moved frame bounds back into the buffer; a head short by 100 bytes grows by 128, the next
// multiple of 64. do_xdp_generic then sends the frame out, redirects it or lets it pass. Ownership
// follows the verdict: drop and abort free the buffer inside the run, while pass, transmit and
// redirect leave it to the caller, the last two with the link header pushed back.
u32 generic_xdp_run(struct skbuff *skb, struct xdp_run_buf *xdp, struct bpf_prog *prog) {
  if (skb->redirected) return XDP_PASS;
  // The program needs a private, linear head with full headroom.
  if (skb_cloned(skb) || skb_is_nonlinear(skb) || skb_headroom(skb) < XDP_PACKET_HEADROOM) {
    int hroom = (int)XDP_PACKET_HEADROOM - (int)skb_headroom(skb);
    int troom = (int)skb->paged_len - (int)(skb->end - skb->tail);
    if (pskb_expand_head(skb, hroom > 0 ? (int)((hroom + 63) & ~63) : 0, troom > 0 ? troom + 128 : 0,
                         SKB_ATOMIC))
      goto do_drop;
    if (skb_linearize(skb)) goto do_drop;
  }
  {
    u32 mac_len = (u32)(skb->data - skb_mac_header(skb));
    u8 *hard_start = skb->head;
    xdp->frame_start = skb->data - mac_len;
    xdp->meta_start = xdp->frame_start;
    xdp->frame_end = xdp->frame_start + mac_len + skb_headlen(skb);
    xdp->buf_start = hard_start;
    xdp->tx_queue = nullptr;
    xdp->frame_sz = (u32)(skb->end - hard_start) + SKB_SHINFO_SPACE;
    u8 *orig_data = xdp->frame_start, *orig_data_end = xdp->frame_end;
    struct ethhdr_view {
      u8 dst[6], src[6];
      __be16 proto;
    };
    auto *eth = (const ethhdr_view *)xdp->frame_start;
    __be16 orig_proto = eth->proto;
    bool orig_bcast = eth->dst[0] & 1;

    struct net_device *dev = skb->dev;
    u32 index = 0;
    // The stored index is one higher than the queue, with 0 meaning none was recorded: a stored 3
    // selects queue 2. An index beyond the real queues falls back to queue 0.
    if (skb->queue_index) index = (u32)skb->queue_index - 1;
    if (index >= dev->real_rx_queue_count) {
      if (dev->real_rx_queue_count > 1)
        pr_warn_once("%s received packet on queue %u, but number of RX queues is %u\n", dev->name, index,
                     dev->real_rx_queue_count);
      index = 0;
    }
    xdp->rx_queue = &dev->rx_queue_array[index].xdp_rxq;

    u32 act = bpf_prog_run_xdp(prog, xdp);

    // The program may have moved the start or the end of the frame.
    s32 off = (s32)(xdp->frame_start - orig_data);
    if (off) {
      if (off > 0) __skb_pull(skb, (unsigned int)off);
      else __skb_push(skb, (unsigned int)-off);
      skb->mac_off = (u16)(skb->mac_off + off);
      skb_reset_network_header(skb);
    }
    s32 tail = (s32)(xdp->frame_end - orig_data_end);
    if (tail) {
      skb->tail = xdp->frame_end;
      skb->len = (u32)((s32)skb->len + tail);
    }
    eth = (const ethhdr_view *)xdp->frame_start;
    // The protocol and packet type were derived from the old link header, so a changed type or
    // group bit needs them derived again. The push puts the header back in front because
    // eth_type_trans pulls it.
    if (eth->proto != orig_proto || (bool)(eth->dst[0] & 1) != orig_bcast) {
      __skb_push(skb, 14);
      skb->protocol = eth_type_trans(skb, skb->dev);
    }
    switch (act) {
    case XDP_REDIRECT:
    case XDP_TX:
      __skb_push(skb, mac_len);
      break;
    case XDP_PASS:
      if (xdp->meta_start < xdp->frame_start)
        skb_shinfo(skb)->xdp_meta_len = (u8)(xdp->frame_start - xdp->meta_start);
      break;
    default:
      // Unknown verdicts are reported, then freed like an abort, and the return below turns them
      // into XDP_ABORTED so that callers see only known values.
      if (act > XDP_REDIRECT) bpf_warn_invalid_xdp_action(act);
      [[fallthrough]];
    case XDP_ABORTED:
    case XDP_DROP:
      kfree_skb(skb);
      break;
    }
    return act > XDP_REDIRECT ? XDP_ABORTED : act;
  }
do_drop:
  kfree_skb(skb);
  return XDP_DROP;
}

// Goes straight to the driver without the queue's discipline, so nothing can hold the frame back
// for later: if the queue is stopped or the driver answers busy, the frame is freed.
void xdp_generic_transmit(struct skbuff *skb, struct bpf_prog *) {
  struct net_device *dev = skb->dev;
  struct tx_queue *txq = netdev_choose_tx_queue(dev, skb, nullptr);
  bool lockless = dev->features & NETIF_F_LLTX;
  bool free_it = true;
  if (!lockless) txq->lock_owner_cpu = 0;
  if (!netif_xmit_stopped(txq)) {
    softnet_state.xmit_more_hint = 0;
    int rc = dev->driver_ops->ndo_start_xmit(skb, dev);
    if (rc == NETDEV_TX_OK) txq->last_start_jiffies = jiffies;
    // A complete result (a drop or congestion answer too) means the driver took the buffer.
    free_it = !dev_xmit_complete(rc);
  }
  if (!lockless) txq->lock_owner_cpu = -1;
  if (free_it) kfree_skb(skb);
}

// Returns just two answers: XDP_PASS, where the caller still owns the buffer, and XDP_DROP, where
// the buffer is gone, even if it was transmitted or redirected with success.
int do_xdp_generic(struct bpf_prog *prog, struct skbuff *skb) {
  if (!prog) return XDP_PASS;
  struct xdp_run_buf xdp = {};
  u32 act = generic_xdp_run(skb, &xdp, prog);
  if (act == XDP_PASS) return XDP_PASS;
  if (act == XDP_TX) {
    xdp_generic_transmit(skb, prog);
  } else if (act == XDP_REDIRECT) {
    int err = xdp_generic_redirect(skb->dev, skb, &xdp, prog);
    if (err) kfree_skb(skb);
  }
  return XDP_DROP;
}
