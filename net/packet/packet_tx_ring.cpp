// The packet transmit ring: one sendmsg sends every slot the user marked,
// with the payload attached by reference to the ring's pages; a slot goes
// back to the user when the device releases its packet.
#include "internal.h"

#include "net/netdevice.h"
#include "net/sock_cmsg.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/mm.h"
#include "nolvo/printk.h"
#include "nolvo/signal.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace {


struct page *slot_page(const void *addr) {
  return is_vmalloc_addr(addr) ? vmalloc_to_page(addr) : virt_to_page(addr);
}

void pkt_ring_tx_release(struct skbuff *skb) {
  struct packet_socket *po = pkt_sk(skb->sk);
  void *ph = (void *)((unsigned long)skb_shinfo(skb)->zc_arg & ~1ul);
  if (po->tx_ring.block_vector && po->tx_ring.pending && ph) {
    if (*po->tx_ring.pending) --*po->tx_ring.pending;
    struct sec_nsec64 ts;
    u32 tsbit = 0;
    if (po->ts_sources) tsbit = pkt_frame_timestamp(skb, &ts, po->ts_sources);
    if (tsbit) {
      switch (po->ring_version) {
      case 0: {
        auto *f = (struct tpacket_frame_v1 *)ph;
        f->sec = (u32)ts.tv_sec;
        f->usec = (u32)(ts.tv_nsec / 1000);
        break;
      }
      case 1: {
        auto *f = (struct tpacket_frame_v2 *)ph;
        f->sec = (u32)ts.tv_sec;
        f->nsec = (u32)ts.tv_nsec;
        break;
      }
      default: {
        auto *f = (struct tpacket_frame_v3 *)ph;
        f->sec = (u32)ts.tv_sec;
        f->nsec = (u32)ts.tv_nsec;
        break;
      }
      }
    }
    pkt_frame_set_status(po, ph, TPACKET_ST_AVAILABLE | tsbit);
    if (!*po->tx_ring.pending) complete(&po->tx_drained);
  }
  sock_wfree(skb);
}

// The slot's length and data start; a negative error for a malformed slot.
int frame_parse(struct packet_socket *po, void *frame, int size_max, void **data) {
  struct sock *sk = &po->sk;
  u32 len;
  u32 off_mac, off_net;
  if (po->ring_version == 2) {
    auto *f = (struct tpacket_frame_v3 *)frame;
    if (f->next_offset) {
      pr_warn_once("variable sized slot not supported");
      return -EINVAL;
    }
    len = f->len;
    off_mac = f->mac;
    off_net = f->net;
  } else {
    auto *f = (struct tpacket_frame_v2 *)frame;  // versions 1 and 2 share these fields
    len = f->len;
    off_mac = f->mac;
    off_net = f->net;
  }
  if ((s32)len > size_max || (s32)len < 0) {
    pr_err("packet size is too long (%d > %d)\n", (int)len, size_max);
    return -EMSGSIZE;
  }
  u32 off = po->frame_header_len - sizeof(struct link_sockaddr);
  if (po->tx_frame_offsets) {
    u32 o = sk->type == SOCK_DGRAM ? off_net : off_mac;
    if (o < off || o > po->tx_ring.frame_size - len) return -EINVAL;
    off = o;
  }
  *data = (u8 *)frame + off;
  return (int)len;
}

int frame_to_packet(struct packet_socket *po, struct skbuff *skb, void *frame, struct net_device *dev, void *data,
                    int tp_len, __be16 proto, const u8 *addr, int hlen, int copylen,
                    const struct sock_send_params *params) {
  struct sock *sk = &po->sk;
  skb->protocol = proto;
  skb->dev = dev;
  skb->priority = sk->priority;
  skb->mark = sk->mark;
  skb->timestamp = params->transmit_time;
  pkt_tx_timestamp(sk, params->tsflags, skb);
  skb_shinfo(skb)->zc_arg = (void *)((unsigned long)frame | 1);
  skb_reserve(skb, hlen);
  skb_reset_network_header(skb);
  u8 *to_write = (u8 *)data;
  int remaining = tp_len;
  if (sk->type == SOCK_DGRAM) {
    if (dev->header_ops && dev->header_ops->create) {
      int err = dev->header_ops->create(skb, dev, eth_proto_host(proto), addr, nullptr, (unsigned int)tp_len);
      if (err < 0) return -EINVAL;
    }
  } else if (copylen) {
    skb_push(skb, dev->hard_header_len);
    skb->len = 0;
    skb->tail = skb->data;
    int n = copylen < tp_len ? copylen : tp_len;
    memcpy(skb_put(skb, (unsigned int)copylen), to_write, (size_t)n);
    if (copylen > n) skb_trim(skb, (unsigned int)n);
    if (!pkt_header_ok(dev, skb, (unsigned int)n)) return -EINVAL;
    skb_set_network_header(skb, (int)dev->hard_header_len);
    to_write += n;
    remaining -= n;
  }
  unsigned int nr = 0;
  skb->len += (u32)remaining;
  skb->paged_len += (u32)remaining;
  skb->true_size += (u32)remaining;
  refcount_add((unsigned int)remaining, &sk->send_mem);
  while (remaining > 0) {
    unsigned long off = (unsigned long)to_write & (PAGE_SIZE - 1);
    int chunk = (int)(PAGE_SIZE - off);
    if (chunk > remaining) chunk = remaining;
    if (nr >= MAX_SKB_FRAGS) {
      pr_err("Packet exceed the number of skb frags(%lu)\n", (unsigned long)MAX_SKB_FRAGS);
      return -EFAULT;
    }
    struct page *page = slot_page(to_write);
    get_page(page);
    skb_fill_frag(skb, nr++, page, (unsigned int)off, (unsigned int)chunk);
    skb_shinfo(skb)->nr_frags = (u8)nr;
    to_write += chunk;
    remaining -= chunk;
  }
  pkt_fill_protocol(skb, po);
  return tp_len;
}

} // namespace

int pkt_ring_send(struct packet_socket *po, struct sock_msg *msg) {
  struct sock *sk = &po->sk;
  struct net_device *dev = nullptr;
  __be16 proto;
  const u8 *addr = nullptr;
  int err, total = 0;
  mutex_lock(&po->pg_vec_lock);
  if (!po->tx_ring.block_vector) {
    err = -EBUSY;
    goto out;
  }
  err = pkt_send_target(po, msg, &dev, &proto, &addr);
  if (err) goto out;
  {
    struct sock_send_params params = {0, sk->mark, sk->tsflags};
    if (msg->controllen) {
      err = sock_cmsg_send(sk, msg, &params);
      if (err) goto out_put;
    }
    int reserve = sk->type == SOCK_RAW ? dev->hard_header_len : 0;
    int size_max = (int)po->tx_ring.frame_size - (int)(po->frame_header_len - sizeof(struct link_sockaddr));
    if (!po->vnet_header && size_max > (int)dev->mtu + reserve + 4) size_max = (int)dev->mtu + reserve + 4;
    reinit_completion(&po->tx_drained);
    bool wait = !(msg->flags & MSG_DONTWAIT);
    long timeo = sk->send_timeout;
    bool found;
    do {
      void *ph = pkt_frame_at(po, &po->tx_ring, po->tx_ring.head, TPACKET_ST_SEND_REQUEST);
      found = ph != nullptr;
      if (!ph) {
        if (wait && *po->tx_ring.pending) {
          timeo = wait_for_completion_interruptible_timeout(&po->tx_drained, (unsigned long)timeo);
          if (timeo <= 0) {
            err = !timeo ? -ETIMEDOUT : -ERESTARTSYS;
            goto out_put;
          }
        }
        continue;
      }
      void *data = nullptr;
      struct skbuff *skb = nullptr;
      int tp_len = frame_parse(po, ph, size_max, &data);
      int copylen = 0;
      struct vnet_header vh = {};
      if (tp_len >= 0 && po->vnet_header) {
        // The slot's data starts with a virtual-network header: read once, out of the shared page.
        if (tp_len < (int)sizeof(vh)) {
          tp_len = -EINVAL;
        } else {
          memcpy(&vh, data, sizeof(vh));
          data = (u8 *)data + sizeof(vh);
          tp_len -= (int)sizeof(vh);
          if (vnet_header_check(&vh, (size_t)tp_len))
            tp_len = -EINVAL;
          else
            copylen = vh.hdr_len;
        }
      }
      if (tp_len >= 0) {
        if (copylen < (int)dev->hard_header_len) copylen = dev->hard_header_len;
        int hlen = (int)pkt_send_headroom(dev);
        unsigned long size =
            (unsigned long)(hlen + dev->needed_tailroom + 20 + (copylen - (int)dev->hard_header_len));
        skb = sock_alloc_send_skb(sk, size, !wait, &err);
        if (!skb) {
          if (total > 0) err = total;
          goto out_put;
        }
        tp_len = frame_to_packet(po, skb, ph, dev, data, tp_len, proto, addr, hlen, sk->type == SOCK_RAW ? copylen : 0,
                                 &params);
        if (tp_len >= 0 && tp_len > (int)dev->mtu + reserve && !po->vnet_header && !pkt_frame_is_vlan(dev, skb))
          tp_len = -EMSGSIZE;
        if (tp_len >= 0 && po->vnet_header) {
          if (vnet_header_to_packet(skb, &vh))
            tp_len = -EINVAL;
          else
            vnet_header_set_protocol(skb, &vh);
        }
      }
      if (tp_len < 0) {
        if (po->tx_skip_bad_frames) {
          pkt_frame_set_status(po, ph, TPACKET_ST_AVAILABLE);
          po->tx_ring.head = po->tx_ring.head == po->tx_ring.frame_max ? 0 : po->tx_ring.head + 1;
          if (skb) {
            skb_shinfo(skb)->zc_arg = nullptr;
            kfree_skb(skb);
          }
          continue;
        }
        pkt_frame_set_status(po, ph, TPACKET_ST_WRONG_FORMAT);
        if (skb) {
          skb_shinfo(skb)->zc_arg = nullptr;
          kfree_skb(skb);
        }
        err = tp_len;
        goto out_put;
      }
      skb->destructor = pkt_ring_tx_release;
      pkt_frame_set_status(po, ph, TPACKET_ST_SENDING);
      ++*po->tx_ring.pending;
      int rc = po->transmit_fn(skb);
      if (rc > 0 && rc != 2) rc = -ENOBUFS;
      if (rc && rc != 2) {
        if (pkt_frame_status(po, ph) == TPACKET_ST_AVAILABLE) {
          pkt_frame_set_status(po, ph, TPACKET_ST_SEND_REQUEST);
          err = rc;
          goto out_put;
        }
      }
      po->tx_ring.head = po->tx_ring.head == po->tx_ring.frame_max ? 0 : po->tx_ring.head + 1;
      total += tp_len;
    } while (found || (wait && *po->tx_ring.pending));
    err = total;
  }
out_put:
  dev_put(dev);
out:
  mutex_unlock(&po->pg_vec_lock);
  return err;
}
