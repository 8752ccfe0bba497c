// Packet sockets without rings: the plain and legacy receive functions,
// recvmsg with the virtual-network header, address and auxiliary data, the
// plain and legacy sends, the qdisc-bypassing transmit and the room check
// that rings and fanout groups share.
#include "internal.h"
#include "net/bpf_net.h"

#include "net/datagram.h"
#include "net/flow_dissector.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/nf_conntrack.h"
#include "net/route.h"
#include "net/scm.h"
#include "net/sock_cmsg.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"

namespace {

constexpr u8 VNET_F_NEEDS_CSUM = 1, VNET_F_DATA_VALID = 2;
constexpr u8 VNET_GSO_NONE = 0, VNET_GSO_TCPV4 = 1, VNET_GSO_UDP = 3, VNET_GSO_TCPV6 = 4, VNET_GSO_ECN = 0x80;

// The last control-block word: the drop count the socket layer reports.
void stamp_dropcount(struct sock *sk, struct skbuff *skb) {
  u32 v = sock_flag(sk, sk_flag::rxq_ovfl) ? (u32)atomic_read(&sk->drops) : 0;
  memcpy(skb->control_block + sizeof(skb->control_block) - 4, &v, 4);
}

void reset_ct(struct skbuff *skb) {
  if (skb_nfct(skb)) nf_conntrack_put(skb_nfct(skb));
  skb->conntrack = 0;
}

int dev_parse_hw(const struct skbuff *skb, const struct net_device *dev, u8 *haddr) {
  if (!dev->header_ops || !dev->header_ops->parse) return 0;
  return dev->header_ops->parse(skb, haddr);
}

} // namespace

unsigned int pkt_run_filter(struct packet_socket *po, struct skbuff *skb, unsigned int res) {
  rcu_read_lock();
  struct sk_filter *filter = rcu_dereference(po->sk.filter);
  if (filter) {
    struct sock *save = skb->sk;
    skb->sk = &po->sk;
    res = bpf_prog_run_scratch_cleared(filter->prog, skb);
    skb->sk = save;
  }
  rcu_read_unlock();
  return res;
}

// ---- the room check ---------------------------------------------------------------------------------------

namespace {

int ring_room(struct packet_socket *po, struct skbuff *skb) {
  if (po->rx_hook.receive_fn != tpacket_rcv) {
    int avail = READ_ONCE(po->sk.recv_buf) - atomic_read(&po->sk.backlog.recv_mem) - (skb ? (int)skb->true_size : 0);
    if (avail > (po->sk.recv_buf >> 2)) return ROOM_NORMAL;
    return avail > 0 ? ROOM_LOW : ROOM_NONE;
  }
  struct packet_ring *r = &po->rx_ring;
  if (po->ring_version == 2) {
    u32 n = r->block_count, k = r->bq.active_block;
    u32 idx = k + n / 4;
    if (idx >= n) idx -= n;
    auto *b = (struct tpacket_block_header *)(void *)r->block_vector[idx];
    if (!READ_ONCE(b->status)) return ROOM_NORMAL;
    b = (struct tpacket_block_header *)(void *)r->block_vector[k];
    return READ_ONCE(b->status) ? ROOM_NONE : ROOM_LOW;
  }
  u32 n = r->frame_max + 1, h = r->head;
  u32 idx = h + n / 4;
  if (idx >= n) idx -= n;
  if (pkt_frame_at(po, r, idx, TPACKET_ST_KERNEL)) return ROOM_NORMAL;
  return pkt_frame_at(po, r, h, TPACKET_ST_KERNEL) ? ROOM_LOW : ROOM_NONE;
}

} // namespace

int pkt_rx_room(struct packet_socket *po, struct skbuff *skb) {
  if (po->rx_hook.receive_fn == tpacket_rcv) {
    spin_lock_bh(&po->sk.receive_queue.lock);
    int r = ring_room(po, skb);
    spin_unlock_bh(&po->sk.receive_queue.lock);
    return r;
  }
  return ring_room(po, skb);
}

int pkt_rx_room_update(struct packet_socket *po, struct skbuff *skb) {
  int r = ring_room(po, skb);
  u32 pressure = r != ROOM_NORMAL;
  if (READ_ONCE(po->under_pressure) != pressure) WRITE_ONCE(po->under_pressure, pressure);
  return r;
}

// ---- the virtual-network header --------------------------------------------------------------------------------

int vnet_header_from_packet(const struct skbuff *skb, struct vnet_header *h) {
  memset(h, 0, sizeof(*h));
  const struct shinfo *si = skb_shinfo(skb);
  if (si->gso_size) {
    h->hdr_len = (u16)skb_headlen(skb);
    h->gso_size = si->gso_size;
    if (si->gso_type & SKB_GSO_TCPV4)
      h->gso_type = VNET_GSO_TCPV4;
    else if (si->gso_type & SKB_GSO_TCPV6)
      h->gso_type = VNET_GSO_TCPV6;
    else
      return -EINVAL;
    if (si->gso_type & SKB_GSO_TCP_ECN) h->gso_type |= VNET_GSO_ECN;
  }
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    h->flags = VNET_F_NEEDS_CSUM;
    h->csum_start = (u16)skb_checksum_start_offset(skb);
    h->csum_offset = skb->csum_field_off;
  } else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
    h->flags = VNET_F_DATA_VALID;
  }
  return 0;
}

int vnet_header_check(struct vnet_header *h, size_t remaining) {
  if ((h->flags & VNET_F_NEEDS_CSUM) && (u32)h->csum_start + h->csum_offset + 2 > h->hdr_len)
    h->hdr_len = (u16)(h->csum_start + h->csum_offset + 2);
  if (h->hdr_len > remaining) return -EINVAL;
  return 0;
}

int vnet_header_to_packet(struct skbuff *skb, const struct vnet_header *h) {
  u8 type = h->gso_type & (u8)~VNET_GSO_ECN;
  u32 gso = 0;
  switch (type) {
  case VNET_GSO_NONE: break;
  case VNET_GSO_TCPV4: gso = SKB_GSO_TCPV4; break;
  case VNET_GSO_TCPV6: gso = SKB_GSO_TCPV6; break;
  case VNET_GSO_UDP: gso = SKB_GSO_UDP; break;
  default: return -EINVAL;
  }
  if (type != VNET_GSO_NONE && !h->gso_size) return -EINVAL;
  if (h->flags & VNET_F_NEEDS_CSUM) {
    u32 thlen = type == VNET_GSO_UDP ? 8 : 20;
    u32 need = h->csum_start + (thlen > (u32)h->csum_offset + 2 ? thlen : (u32)h->csum_offset + 2);
    if (type != VNET_GSO_NONE && need > skb->len) return -EINVAL;
    if (!skb_partial_csum_set(skb, h->csum_start, h->csum_offset)) return -EINVAL;
  } else if (type != VNET_GSO_NONE) {
    // Without a checksum position the transport header is found by dissecting the frame.
    if (!skb->protocol) {
      __be16 want = eth_proto(type == VNET_GSO_TCPV6 ? ETH_P_IPV6 : ETH_P_IP);
      const struct net_device *dev = skb->dev;
      __be16 link = 0;
      if (dev && dev->header_ops && dev->header_ops->parse_protocol) {
        skb_reset_mac_header(skb);  // the frame starts with its link-layer header
        link = dev->header_ops->parse_protocol(skb);
      }
      if (link && link != want) return -EINVAL;
      skb->protocol = want;
    }
    struct flow_key_set_basic keys;
    for (;;) {
      memset(&keys, 0, sizeof(keys));
      if (__skb_flow_dissect(nullptr, skb, &flow_keys_basic_dissector, &keys, nullptr, 0, 0, 0, 0)) break;
      // A datagram does not say which IP version carries it: IPv6 is the second guess.
      if (type == VNET_GSO_UDP && skb->protocol == eth_proto(ETH_P_IP)) {
        skb->protocol = eth_proto(ETH_P_IPV6);
        continue;
      }
      return -EINVAL;
    }
    u32 thlen = type == VNET_GSO_UDP ? 8 : 20;
    u8 ip_proto = type == VNET_GSO_UDP ? 17 : 6;
    if (keys.basic.ip_proto != ip_proto || (u32)keys.control.thoff + thlen > skb->len) return -EINVAL;
    skb_set_transport_header(skb, keys.control.thoff);
  }
  if (type != VNET_GSO_NONE) {
    // A datagram's segment size may leave out its 8-byte header: it counts from the transport header.
    u32 payload = skb_transport_offset(skb) + (type == VNET_GSO_UDP ? 0 : 20);
    if (skb->len > payload && skb->len - payload > h->gso_size) {
      struct shinfo *si = skb_shinfo(skb);
      si->gso_size = h->gso_size;
      si->gso_type = gso | SKB_GSO_DODGY | ((h->gso_type & VNET_GSO_ECN) ? SKB_GSO_TCP_ECN : 0);
      si->gso_segs = 0;
    }
  }
  return 0;
}

void vnet_header_set_protocol(struct skbuff *skb, const struct vnet_header *h) {
  if (skb->protocol) return;
  switch (h->gso_type & (u8)~VNET_GSO_ECN) {
  case VNET_GSO_TCPV4:
  case VNET_GSO_UDP: skb->protocol = eth_proto(ETH_P_IP); break;
  case VNET_GSO_TCPV6: skb->protocol = eth_proto(ETH_P_IPV6); break;
  default: break;  // unsegmented: the link-layer header says what it carries
  }
}

void pkt_fill_protocol(struct skbuff *skb, struct packet_socket *po) {
  if (po->sk.type == SOCK_RAW && (skb->protocol == 0 || skb->protocol == eth_proto(ETH_P_ALL))) {
    // The frame starts with its link-layer header: that is where the device reads the protocol.
    skb_reset_mac_header(skb);
    const struct net_device *dev = skb->dev;
    skb->protocol = dev->header_ops && dev->header_ops->parse_protocol ? dev->header_ops->parse_protocol(skb) : 0;
  }
  if (!skb_transport_header_was_set(skb)) {
    struct flow_key_set_basic keys;
    memset(&keys, 0, sizeof(keys));
    if (__skb_flow_dissect(nullptr, skb, &flow_keys_basic_dissector, &keys, nullptr, 0, 0, 0, 0))
      skb_set_transport_header(skb, keys.control.thoff);
  }
}

// ---- receive -----------------------------------------------------------------------------------------------------

int pkt_receive(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                struct net_device *orig_dev) {
  struct sock *sk = pt->owner_socket;
  struct packet_socket *po = pkt_sk(sk);
  if (!((po->accepted_types >> skb->pkttype) & 1) || dev_net(dev) != sock_net(sk)) {
    kfree_skb(skb);
    return 0;
  }
  skb->dev = dev;
  u8 *skb_head = skb->data;
  unsigned int skb_len = skb->len;
  if (dev->header_ops && dev->header_ops->create) {
    if (sk->type != SOCK_DGRAM)
      skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
    else if (skb->pkttype == PACKET_OUTGOING)
      skb_pull(skb, (unsigned int)skb_network_offset(skb));
  }
  unsigned int snaplen = pkt_run_filter(po, skb, skb->len);
  if (!snaplen) goto drop_n_restore;
  if (atomic_read(&sk->backlog.recv_mem) >= sk->recv_buf) goto drop_n_acct;
  if (skb_shared(skb)) {
    struct skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    if (!nskb) goto drop_n_acct;
    if (skb_head != skb->data) {
      skb->data = skb_head;
      skb->len = skb_len;
    }
    kfree_skb(skb);
    skb = nskb;
  }
  {
    struct packet_cb *cb = PKT_CB(skb);
    memset(cb, 0, sizeof(struct link_sockaddr));
    struct link_sockaddr *sll = &cb->ll;
    sll->hatype = dev->type;
    sll->pkttype = skb->pkttype;
    sll->ifindex = po->report_orig_device ? orig_dev->ifindex : dev->ifindex;
    sll->halen = (u8)dev_parse_hw(skb, dev, sll->addr);
    cb->origlen = skb->len;  // overlays family and protocol until recvmsg
    if (snaplen < skb->len) {
      if (pskb_trim(skb, snaplen)) goto drop_n_acct;
    }
    skb_set_owner_r(skb, sk);
    skb->dev = nullptr;
    skb_dst_drop(skb);
    reset_ct(skb);
    spin_lock(&sk->receive_queue.lock);
    po->stats.packets++;
    stamp_dropcount(sk, skb);
    __skb_queue_tail(&sk->receive_queue, skb);
    spin_unlock(&sk->receive_queue.lock);
    sk->data_ready(sk);
    return 0;
  }
drop_n_acct:
  atomic_inc(&po->drop_count);
  atomic_inc(&sk->drops);
drop_n_restore:
  if (skb_head != skb->data && skb_shared(skb)) {
    skb->data = skb_head;
    skb->len = skb_len;
  }
  kfree_skb(skb);
  return 0;
}

int pkt_receive_legacy(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                       struct net_device *) {
  struct sock *sk = pt->owner_socket;
  struct packet_socket *po = pkt_sk(sk);
  if (!((po->accepted_types >> skb->pkttype) & 1) || dev_net(dev) != sock_net(sk)) goto out;
  if (skb_shared(skb)) {
    struct skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    kfree_skb(skb);
    if (!nskb) return 0;
    skb = nskb;
  }
  skb_dst_drop(skb);
  reset_ct(skb);
  skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
  {
    struct legacy_sockaddr *spkt = &PKT_CB(skb)->legacy;
    memset(spkt, 0, sizeof(*spkt));
    spkt->family = dev->type;
    strncpy(spkt->name, dev->name, 13);
    spkt->name[13] = 0;
    spkt->protocol = skb->protocol;
  }
  if (sock_queue_rcv_skb(sk, skb) == 0) return 0;
out:
  kfree_skb(skb);
  return 0;
}

// ---- recvmsg -------------------------------------------------------------------------------------------------------

int pkt_recvmsg(struct socket *sock, struct sock_msg *msg, size_t len, int flags) {
  struct sock *sk = sock->sk;
  struct packet_socket *po = pkt_sk(sk);
  if ((unsigned int)flags & ~(MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT | MSG_ERRQUEUE)) return -EINVAL;
  if (flags & MSG_ERRQUEUE) return sock_recv_errqueue(sk, msg, (int)len, PKT_SOCKOPT_LEVEL, 16);
  int err = 0;
  struct skbuff *skb = skb_recv_datagram(sk, (unsigned int)flags, flags & MSG_DONTWAIT, &err);
  if (!skb) return err;
  if (READ_ONCE(po->under_pressure)) pkt_rx_room_update(po, nullptr);
  int vnet_len = 0;
  if (po->vnet_header) {
    if (len < sizeof(struct vnet_header)) {
      err = -EINVAL;
      goto out_free;
    }
    len -= sizeof(struct vnet_header);
    struct vnet_header h;
    if (vnet_header_from_packet(skb, &h)) {
      err = -EINVAL;
      goto out_free;
    }
    if (_copy_to_iter(&h, sizeof(h), &msg->iter) != sizeof(h)) {
      err = -EFAULT;
      goto out_free;
    }
    vnet_len = sizeof(struct vnet_header);
  }
  {
    size_t copied = skb->len;
    if (copied > len) {
      copied = len;
      msg->flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->iter, (int)copied);
    if (err) goto out_free;
    u32 origlen = 0;
    if (sock->type != SOCK_PACKET) {
      struct packet_cb *cb = PKT_CB(skb);
      origlen = cb->origlen;
      cb->ll.family = AF_PACKET;
      cb->ll.protocol = skb->protocol;
    }
    __sock_recv_ts_and_drops(msg, sk, skb);
    if (msg->name) {
      if (sock->type == SOCK_PACKET) {
        msg->namelen = sizeof(struct legacy_sockaddr);
        memcpy(msg->name, &PKT_CB(skb)->legacy, sizeof(struct legacy_sockaddr));
      } else {
        struct link_sockaddr *sll = &PKT_CB(skb)->ll;
        int n = 12 + sll->halen;
        memcpy(msg->name, sll, (size_t)n);
        if (n < (int)sizeof(struct link_sockaddr)) {
          memset((u8 *)msg->name + n, 0, sizeof(struct link_sockaddr) - (size_t)n);
          n = sizeof(struct link_sockaddr);
        }
        msg->namelen = n;
      }
    }
    if (po->aux_data) {
      struct packet_aux_record aux = {};
      aux.status = TPACKET_ST_USER;
      if (skb->ip_summed == CHECKSUM_PARTIAL)
        aux.status |= TPACKET_ST_CSUM_NOT_READY;
      else if (skb->pkttype != PACKET_OUTGOING &&
               (skb->ip_summed == CHECKSUM_COMPLETE || skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_verified))
        aux.status |= TPACKET_ST_CSUM_VALID;
      aux.len = origlen;
      aux.snaplen = skb->len;
      aux.mac = 0;
      aux.net = (u16)skb_network_offset(skb);
      if (skb->vlan_tag_present) {
        aux.vlan_tci = skb->vlan_tag;
        aux.vlan_tpid = eth_proto_host(skb->vlan_tpid);
        aux.status |= TPACKET_ST_VLAN_VALID | TPACKET_ST_VLAN_TPID_VALID;
      }
      put_cmsg(msg, PKT_SOCKOPT_LEVEL, 8, sizeof(aux), &aux);
    }
    err = vnet_len + (int)((flags & MSG_TRUNC) ? skb->len : copied);
  }
out_free:
  skb_free_datagram(sk, skb);
  return err;
}

// ---- send --------------------------------------------------------------------------------------------------------

unsigned int pkt_send_headroom(const struct net_device *dev) {
  return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
}

bool pkt_frame_is_vlan(const struct net_device *dev, const struct skbuff *skb) {
  if (dev->type != 1 || skb->len < 14) return false;
  const u8 *eth = skb->data;
  return eth[12] == 0x81 && eth[13] == 0x00;
}

int pkt_send_target(struct packet_socket *po, struct sock_msg *msg, struct net_device **devp, __be16 *proto,
                    const u8 **addr) {
  struct net_device *dev;
  *addr = nullptr;
  if (!msg->name) {
    dev = READ_ONCE(po->cached_device);
    if (dev) dev_hold(dev);
    *proto = READ_ONCE(po->protocol);
  } else {
    auto *sll = (struct link_sockaddr *)msg->name;
    if (msg->namelen < (int)sizeof(struct link_sockaddr) || msg->namelen < 12 + sll->halen) return -EINVAL;
    *proto = sll->protocol;
    dev = dev_get_by_index(sock_net(&po->sk), sll->ifindex);
    if (po->sk.type == SOCK_DGRAM) {
      if (dev && msg->namelen < 12 + dev->addr_len) {
        dev_put(dev);
        return -EINVAL;
      }
      *addr = sll->addr;
    }
  }
  if (!dev) return -ENXIO;
  if (!(dev->flags & IFF_UP)) {
    dev_put(dev);
    return -ENETDOWN;
  }
  *devp = dev;
  return 0;
}

// A raw frame shorter than the device's header is accepted only when the
// caller may send raw I/O (the missing bytes become zero) or the device
// accepts the header.
bool pkt_header_ok(const struct net_device *dev, struct skbuff *skb, unsigned int len) {
  if (len >= dev->hard_header_len) return true;
  if (len < dev->min_header_len) return false;
  if (capable(CAP_SYS_RAWIO)) {
    memset(skb->data + len, 0, dev->hard_header_len - len);
    return true;
  }
  return dev->header_ops && dev->header_ops->validate && dev->header_ops->validate((const char *)skb->data, len);
}

namespace {

int pkt_send_plain(struct packet_socket *po, struct sock_msg *msg, size_t len) {
  struct sock *sk = &po->sk;
  struct net_device *dev = nullptr;
  __be16 proto;
  const u8 *addr;
  int err = pkt_send_target(po, msg, &dev, &proto, &addr);
  if (err) return err;
  struct sock_send_params params = {0, sk->mark, sk->tsflags};
  struct vnet_header vh = {};
  unsigned int reserve = 0, extra = 0;
  struct skbuff *skb = nullptr;
  size_t total = len;
  if (msg->controllen) {
    err = sock_cmsg_send(sk, msg, &params);
    if (err) goto out;
  }
  if (sk->type == SOCK_RAW) reserve = dev->hard_header_len;
  if (po->vnet_header) {
    err = -EINVAL;
    if (len < sizeof(vh)) goto out;
    err = -EFAULT;
    if (!_copy_from_iter_full(&vh, sizeof(vh), &msg->iter)) goto out;
    len -= sizeof(vh);
    err = vnet_header_check(&vh, len);
    if (err) goto out;
  }
  if (sock_flag(sk, sk_flag::nofcs)) {
    err = -EPROTONOSUPPORT;
    if (!(dev->priv_flags & IFF_SUPP_NOFCS)) goto out;
    extra = 4;
  }
  err = -EMSGSIZE;
  if (!vh.gso_type && len > dev->mtu + reserve + 4 + extra) goto out;
  {
    unsigned int hlen = pkt_send_headroom(dev), tlen = dev->needed_tailroom;
    // The link-layer header (or the vnet header's header length) is linear; a
    // frame of a page or more keeps the rest in page fragments.
    size_t linear = len < dev->hard_header_len ? len : dev->hard_header_len;
    if (vh.hdr_len > linear) linear = vh.hdr_len;
    if (hlen + tlen + len < PAGE_SIZE || !linear) linear = len;
    skb = sock_alloc_send_pskb(sk, hlen + tlen + linear, len - linear, msg->flags & MSG_DONTWAIT, &err, 0);
    if (!skb) goto out;
    skb_reserve(skb, (int)hlen);
    skb_reset_network_header(skb);
    err = -EINVAL;
    if (sk->type == SOCK_DGRAM) {
      if (dev->header_ops && dev->header_ops->create) {
        int off = dev->header_ops->create(skb, dev, eth_proto_host(proto), addr, nullptr, (unsigned int)len);
        if (off < 0) goto out_free;
      }
    } else if (reserve) {
      skb_push(skb, reserve);
      if (len < reserve + 40 && dev->min_header_len != dev->hard_header_len) skb_reset_network_header(skb);
      else skb_set_network_header(skb, (int)reserve);
      skb_trim(skb, 0);
      skb->len = 0;
      skb->tail = skb->data;
    }
    int offset = (int)skb->len;  // behind a link-layer header the device built
    skb_put(skb, (unsigned int)linear);
    skb->paged_len = (u32)(len - linear);
    skb->len += (u32)(len - linear);
    err = -EFAULT;
    if (skb_copy_datagram_from_iter(skb, offset, &msg->iter, (int)len)) goto out_free;
    if (sk->type == SOCK_RAW && !pkt_header_ok(dev, skb, (unsigned int)len)) {
      err = -EINVAL;
      goto out_free;
    }
    pkt_tx_timestamp(sk, params.tsflags, skb);
    if (!vh.gso_type && len > dev->mtu + reserve + extra && !pkt_frame_is_vlan(dev, skb)) {
      err = -EMSGSIZE;
      goto out_free;
    }
    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = sk->priority;
    skb->mark = params.mark;
    skb->timestamp = params.transmit_time;
    if (po->vnet_header) {
      if (vnet_header_to_packet(skb, &vh)) {
        err = -EINVAL;
        goto out_free;
      }
      vnet_header_set_protocol(skb, &vh);
    }
    pkt_fill_protocol(skb, po);
    if (extra) skb->omit_fcs = 1;
    err = po->transmit_fn(skb);
    skb = nullptr;
    if (err > 0 && err != 2) err = -ENOBUFS;
    if (err == 2) err = 0;
    if (err) goto out;
    dev_put(dev);
    return (int)total;
  }
out_free:
  kfree_skb(skb);
out:
  if (dev) dev_put(dev);
  return err;
}

} // namespace

int pkt_sendmsg(struct socket *sock, struct sock_msg *msg, size_t len) {
  struct packet_socket *po = pkt_sk(sock->sk);
  if (READ_ONCE(po->tx_ring.block_vector)) return pkt_ring_send(po, msg);
  return pkt_send_plain(po, msg, len);
}

int pkt_sendmsg_legacy(struct socket *sock, struct sock_msg *msg, size_t len) {
  struct sock *sk = sock->sk;
  if (!msg->name) return -ENOTCONN;
  if (msg->namelen < 16) return -EINVAL;
  auto *saddr = (struct legacy_sockaddr *)msg->name;
  __be16 proto = msg->namelen == (int)sizeof(struct legacy_sockaddr) ? saddr->protocol : 0;
  char name[15];
  memcpy(name, saddr->name, 14);
  name[13] = 0;
  name[14] = 0;
  struct skbuff *skb = nullptr;
  struct net_device *dev;
  unsigned int extra = 0;
  int err;
  rcu_read_lock();
  for (int pass = 0; pass < 2; pass++) {
    dev = dev_get_by_name_rcu(sock_net(sk), name);
    err = -ENODEV;
    if (!dev) goto out_unlock;
    err = -ENETDOWN;
    if (!(dev->flags & IFF_UP)) goto out_unlock;
    if (sock_flag(sk, sk_flag::nofcs)) {
      err = -EPROTONOSUPPORT;
      if (!(dev->priv_flags & IFF_SUPP_NOFCS)) goto out_unlock;
      extra = 4;
    }
    err = -EMSGSIZE;
    if (len > dev->mtu + dev->hard_header_len + 4 + extra) goto out_unlock;
    if (skb) break;
    unsigned int hlen = pkt_send_headroom(dev), tlen = dev->needed_tailroom;
    rcu_read_unlock();
    skb = sock_wmalloc(sk, len + hlen + tlen, 0, GFP_KERNEL);
    if (!skb) return -ENOBUFS;
    skb_reserve(skb, (int)hlen);
    skb_reset_network_header(skb);
    u8 *p = skb_put(skb, (unsigned int)len);
    if (!_copy_from_iter_full(p, len, &msg->iter)) {
      kfree_skb(skb);
      return -EFAULT;
    }
    if (dev->header_ops) {
      // The copied bytes begin with the link-layer header.
      if (len < dev->hard_header_len) skb_reset_network_header(skb);
      else skb_set_network_header(skb, dev->hard_header_len);
    }
    rcu_read_lock();
  }
  err = -EINVAL;
  if (!pkt_header_ok(dev, skb, (unsigned int)len)) goto out_unlock;
  if (len > dev->mtu + dev->hard_header_len + extra && !pkt_frame_is_vlan(dev, skb)) {
    err = -EMSGSIZE;
    goto out_unlock;
  }
  {
    struct sock_send_params params = {0, sk->mark, sk->tsflags};
    if (msg->controllen) {
      err = sock_cmsg_send(sk, msg, &params);
      if (err) goto out_unlock;
    }
    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = sk->priority;
    skb->mark = sk->mark;
    skb->timestamp = params.transmit_time;
    pkt_tx_timestamp(sk, params.tsflags, skb);
    if (extra) skb->omit_fcs = 1;
    pkt_fill_protocol(skb, pkt_sk(sk));
    dev_queue_xmit(skb);
    rcu_read_unlock();
    return (int)len;
  }
out_unlock:
  rcu_read_unlock();
  kfree_skb(skb);
  return err;
}

int pkt_xmit_direct(struct skbuff *skb) {
  struct net_device *dev = skb->dev;
  skb->queue_index = 1;  // receive queue 0 recorded
  u16 queue;
  if (dev->driver_ops && dev->driver_ops->ndo_select_queue) {
    int q = dev->driver_ops->ndo_select_queue(dev, skb, nullptr);
    if (q >= (int)dev->real_tx_queue_count) {
      if (net_ratelimit())
        pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, q,
                (int)dev->real_tx_queue_count);
      q = 0;
    }
    queue = (u16)q;
  } else {
    queue = netdev_pick_tx(dev, skb, nullptr);
  }
  return __dev_direct_xmit(skb, queue);
}
