// Packet ring buffers: set-up and tear-down of the receive and transmit
// rings, the version-3 block queue and its retire timer, the ring receive
// function, the mapping into user space and poll.
#include "internal.h"

#include "net/datagram.h"
#include "net/ethtool.h"
#include "net/flow_dissector.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "nolvo/bitmap.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/jiffies.h"
#include "nolvo/mm.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/vmalloc.h"

namespace {

constexpr u32 BLOCK_HDR_LEN = sizeof(struct tpacket_block_header);
constexpr u32 align16(u32 x) { return (x + 15) & ~15u; }
constexpr u32 align8(u32 x) { return (x + 7) & ~7u; }

struct tpacket_block_header *block_hdr(struct block_queue_core *bq, u32 i) {
  return (struct tpacket_block_header *)(void *)bq->blocks[i];
}

void now_ts(struct sec_nsec64 *ts) { ktime_get_real_ts64(ts); }

// ---- block allocation ------------------------------------------------------------------------------------------

void free_blocks(u8 **vec, const u8 *is_vm, u32 count, u32 order) {
  if (!vec) return;
  for (u32 i = 0; i < count; i++) {
    if (!vec[i]) continue;
    if (is_vm && is_vm[i])
      vfree(vec[i]);
    else
      free_pages((unsigned long)vec[i], order);
  }
  kfree(vec);
  kfree(is_vm);
}

u8 *alloc_one_block(u32 order, u8 *is_vm) {
  gfp_t gfp = GFP_KERNEL | __GFP_COMP | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY;
  *is_vm = 0;
  unsigned long p = __get_free_pages(gfp, order);
  if (p) return (u8 *)p;
  void *v = vzalloc((1ul << order) * PAGE_SIZE);
  if (v) {
    *is_vm = 1;
    return (u8 *)v;
  }
  p = __get_free_pages(GFP_KERNEL | __GFP_COMP | __GFP_ZERO | __GFP_NOWARN | __GFP_RETRY_MAYFAIL, order);
  return (u8 *)p;
}

u32 page_order_of(u32 size) {
  u32 order = 0;
  while ((PAGE_SIZE << order) < size) order++;
  return order;
}

// ---- the version-3 block queue ------------------------------------------------------------------------------------

void block_open(struct packet_socket *po, struct block_queue_core *bq) {
  struct tpacket_block_header *h = block_hdr(bq, bq->active_block);
  struct sec_nsec64 ts;
  now_ts(&ts);
  u32 start = BLOCK_HDR_LEN + align8(bq->private_size);
  h->seq = bq->next_sequence++;
  h->frame_count = 0;
  h->block_len = start;
  h->first_offset = start;
  h->private_offset = BLOCK_HDR_LEN;
  h->version = bq->version;
  h->first_sec = (u32)ts.tv_sec;
  h->first_nsec = (u32)ts.tv_nsec;
  bq->block_start = (u8 *)h;
  bq->next_frame_pos = bq->block_start + start;
  bq->prev_frame = bq->next_frame_pos;
  bq->block_end = bq->block_start + bq->block_size;
  bq->refill_pending = 0;
  mod_timer(&bq->retire_timer, jiffies + bq->retire_ticks);
  bq->last_seen_block = bq->active_block;
  (void)po;
}

void block_close(struct packet_socket *po, struct block_queue_core *bq, u32 extra) {
  struct tpacket_block_header *h = block_hdr(bq, bq->active_block);
  if (h->status) return;
  if (atomic_read(&po->drop_count)) extra |= TPACKET_ST_LOSING;
  if (h->frame_count) {
    auto *last = (struct tpacket_frame_v3 *)(void *)bq->prev_frame;
    last->next_offset = 0;
    h->last_sec = last->sec;
    h->last_nsec = last->nsec;
  } else {
    struct sec_nsec64 ts;
    now_ts(&ts);
    h->last_sec = (u32)ts.tv_sec;
    h->last_nsec = (u32)ts.tv_nsec;
  }
  __atomic_thread_fence(__ATOMIC_RELEASE);
  WRITE_ONCE(h->status, TPACKET_ST_USER | extra);
  po->sk.data_ready(&po->sk);
  bq->active_block = (u16)(bq->active_block + 1u == bq->block_total ? 0 : bq->active_block + 1);
}

// The first frame position of the next block, or null when the user still holds it.
u8 *block_dispatch_next(struct packet_socket *po, struct block_queue_core *bq) {
  if (READ_ONCE(block_hdr(bq, bq->active_block)->status) & TPACKET_ST_USER) {
    bq->refill_pending = 1;
    po->stats.freezes++;
    return nullptr;
  }
  block_open(po, bq);
  return bq->next_frame_pos;
}

void block_retire_timer(struct wheel_timer *t) {
  struct block_queue_core *bq = container_of(t, struct block_queue_core, retire_timer);
  struct packet_ring *ring = container_of(bq, struct packet_ring, bq);
  struct packet_socket *po = container_of(ring, struct packet_socket, rx_ring);
  spin_lock(&po->sk.receive_queue.lock);
  if (bq->timer_stopping) goto out;
  if (bq->last_seen_block == bq->active_block) {
    if (!bq->refill_pending) {
      struct tpacket_block_header *h = block_hdr(bq, bq->active_block);
      if (h->frame_count) {
        block_close(po, bq, TPACKET_ST_BLOCK_TIMEOUT);
        if (block_dispatch_next(po, bq)) goto out;
      }
    } else if (!(READ_ONCE(block_hdr(bq, bq->active_block)->status) & TPACKET_ST_USER)) {
      block_open(po, bq);
      goto out;
    }
  }
  mod_timer(&bq->retire_timer, jiffies + bq->retire_ticks);
  bq->last_seen_block = bq->active_block;
out:
  spin_unlock(&po->sk.receive_queue.lock);
}

u32 derived_timeout_ms(struct packet_socket *po, u32 block_size) {
  u32 ms = 8;
  rtnl_lock();
  struct net_device *dev = __dev_get_by_index(sock_net(&po->sk), po->bound_ifindex);
  if (dev) {
    struct link_settings_record ecmd;
    memset(&ecmd, 0, sizeof(ecmd));
    if (!__ethtool_get_link_ksettings(dev, &ecmd)) {
      u32 speed = ecmd.base.speed;
      if (speed >= 1000 && speed != 0xffffffffu) {
        s32 mbits = (s32)(block_size * 8) / (1024 * 1024);
        ms = (u32)mbits / (speed / 1000) + 1;
      }
    }
  }
  rtnl_unlock();
  return ms;
}

void block_queue_init(struct packet_socket *po, struct packet_ring *ring, const struct tpacket_ring_request *req) {
  struct block_queue_core *bq = &ring->bq;
  memset(bq, 0, sizeof(*bq));
  bq->next_sequence = 1;
  bq->blocks = ring->block_vector;
  bq->block_start = ring->block_vector[0];
  bq->block_size = req->block_size;
  bq->block_total = req->block_count;
  bq->header_len = (u16)po->frame_header_len;
  bq->version = (u16)po->ring_version;
  bq->last_seen_block = 0;
  po->stats.freezes = 0;
  bq->retire_timeout_ms = req->retire_timeout_ms ? (u16)req->retire_timeout_ms
                                                 : (u16)derived_timeout_ms(po, req->block_size);
  bq->retire_ticks = __msecs_to_jiffies(bq->retire_timeout_ms);
  bq->private_size = (u16)req->private_size;
  bq->max_frame_len = bq->block_size - BLOCK_HDR_LEN - align8(bq->private_size);
  bq->feature_flags = req->feature_flags;
  init_timer_key(&bq->retire_timer, block_retire_timer, 0, "pkt_block_retire_timer", nullptr);
  block_open(po, bq);
}

} // namespace

// ---- frame slots ------------------------------------------------------------------------------------------------

u32 pkt_frame_status(struct packet_socket *po, const void *frame) {
  if (po->ring_version == 2) return READ_ONCE(((const struct tpacket_frame_v3 *)frame)->status);
  return READ_ONCE(*(const u32 *)frame);
}

void pkt_frame_set_status(struct packet_socket *po, void *frame, u32 status) {
  __atomic_thread_fence(__ATOMIC_RELEASE);
  if (po->ring_version == 2)
    WRITE_ONCE(((struct tpacket_frame_v3 *)frame)->status, status);
  else
    WRITE_ONCE(*(u32 *)frame, status);
}

void *pkt_frame_at(struct packet_socket *po, struct packet_ring *ring, u32 index, u32 status) {
  if (!ring->block_vector || !ring->frames_per_block) return nullptr;
  u32 blk = index / ring->frames_per_block, off = (index % ring->frames_per_block) * ring->frame_size;
  u8 *frame = ring->block_vector[blk] + off;
  return pkt_frame_status(po, frame) == status ? frame : nullptr;
}

u32 pkt_frame_timestamp(const struct skbuff *skb, struct sec_nsec64 *ts, u32 sources) {
  u64 hw = skb_shinfo(skb)->hw_timestamp;
  if ((sources & PKT_TS_RAW_HARDWARE) && hw) {
    ts->tv_sec = (s64)(hw / 1000000000ull);
    ts->tv_nsec = (long)(hw % 1000000000ull);
    return TPACKET_ST_TS_RAW_HARDWARE;
  }
  if ((sources & PKT_TS_SOFTWARE) && skb->timestamp) {
    ts->tv_sec = (s64)(skb->timestamp / 1000000000ull);
    ts->tv_nsec = (long)(skb->timestamp % 1000000000ull);
    return TPACKET_ST_TS_SOFTWARE;
  }
  ktime_get_real_ts64(ts);
  return 0;
}

// ---- set-up and tear-down -----------------------------------------------------------------------------------------

int pkt_set_ring(struct sock *sk, struct tpacket_ring_request *req, bool closing, bool tx) {
  struct packet_socket *po = pkt_sk(sk);
  struct packet_ring *ring = tx ? &po->tx_ring : &po->rx_ring;
  struct skb_queue *rb_queue = tx ? &sk->write_queue : &sk->receive_queue;
  u8 **pg_vec = nullptr;
  u8 *is_vm = nullptr;
  unsigned long *owners = nullptr;
  u32 order = 0;
  int err = -EINVAL;
  if (!closing) {
    if (atomic_read(&po->map_count)) return -EBUSY;
    if (tx && po->tx_ring.pending && *po->tx_ring.pending) return -EBUSY;
  }
  if (req->block_count) {
    if (ring->block_vector) return -EBUSY;
    po->frame_header_len = po->ring_version == 2 ? 48 + 20 : 32 + 20;
    if ((int)req->block_size <= 0 || req->block_size % PAGE_SIZE) return -EINVAL;
    if (po->ring_version == 2) {
      u64 min = (u64)BLOCK_HDR_LEN + align8(req->private_size) + po->frame_header_len + po->frame_reserve;
      if (req->block_size < min) return -EINVAL;
    }
    if ((u64)req->frame_size < (u64)po->frame_header_len + po->frame_reserve) return -EINVAL;
    if (req->frame_size & 15) return -EINVAL;
    u32 fpb = req->block_size / req->frame_size;
    if (!fpb) return -EINVAL;
    u64 frames = (u64)fpb * req->block_count;
    if (frames > 0xffffffffu || frames != req->frame_count) return -EINVAL;
    order = page_order_of(req->block_size);
    if (req->block_count >= (1u << 30)) return -ENOMEM;
    pg_vec = (u8 **)kcalloc(req->block_count, sizeof(u8 *), GFP_KERNEL | __GFP_NOWARN);
    is_vm = (u8 *)kzalloc(req->block_count, GFP_KERNEL | __GFP_NOWARN);
    if (!pg_vec || !is_vm) {
      kfree(pg_vec);
      kfree(is_vm);
      return -ENOMEM;
    }
    for (u32 i = 0; i < req->block_count; i++) {
      pg_vec[i] = alloc_one_block(order, &is_vm[i]);
      if (!pg_vec[i]) {
        free_blocks(pg_vec, is_vm, req->block_count, order);
        return -ENOMEM;
      }
    }
    if (po->ring_version == 2) {
      if (tx && (req->retire_timeout_ms || req->private_size || req->feature_flags)) {
        free_blocks(pg_vec, is_vm, req->block_count, order);
        return -EINVAL;
      }
    } else if (!tx) {
      owners = (unsigned long *)kzalloc(BITS_TO_LONGS(req->frame_count) * sizeof(long), GFP_KERNEL);
      if (!owners) {
        free_blocks(pg_vec, is_vm, req->block_count, order);
        return -ENOMEM;
      }
    }
  } else {
    if (req->frame_count) return -EINVAL;
  }

  // Detach from the network while the vector changes.
  __be16 num = 0;
  bool was_hooked = false;
  spin_lock(&po->bind_lock);
  if (po->hooked) {
    was_hooked = true;
    num = po->protocol;
    WRITE_ONCE(po->protocol, 0);
    unregister_rx_hook(po, false);
  }
  spin_unlock(&po->bind_lock);
  synchronize_net();

  bool old_v3 = false;
  u32 old_count = 0, old_order = 0;
  err = -EBUSY;
  mutex_lock(&po->pg_vec_lock);
  if (closing || !atomic_read(&po->map_count)) {
    err = 0;
    old_v3 = !tx && po->ring_version == 2 && ring->block_vector;
    if (old_v3) {
      // Stop the retire timer of the block queue being replaced.
      spin_lock_bh(&sk->receive_queue.lock);
      ring->bq.timer_stopping = 1;
      spin_unlock_bh(&sk->receive_queue.lock);
      del_timer(&ring->bq.retire_timer);
    }
    spin_lock_bh(&rb_queue->lock);
    u8 **ov = ring->block_vector;
    u8 *ovm = ring->block_is_vmalloc;
    unsigned long *oown = ring->slot_owners;
    ring->block_vector = pg_vec;
    ring->block_is_vmalloc = is_vm;
    ring->slot_owners = owners;
    pg_vec = ov;
    is_vm = ovm;
    owners = oown;
    ring->frame_max = req->frame_count ? req->frame_count - 1 : 0;
    ring->head = 0;
    ring->frame_size = req->frame_size;
    spin_unlock_bh(&rb_queue->lock);
    old_order = ring->block_order;
    old_count = ring->block_count;
    ring->block_order = order;
    ring->block_count = req->block_count;
    ring->pages_per_block = req->block_size / PAGE_SIZE;
    ring->frames_per_block = req->frame_size ? req->block_size / req->frame_size : 0;
    if (!tx && ring->block_vector && po->ring_version == 2) block_queue_init(po, ring, req);
    po->rx_hook.receive_fn = po->rx_ring.block_vector ? tpacket_rcv : pkt_receive;
    skb_queue_purge(rb_queue);
    if (atomic_read(&po->map_count)) pr_err("packet_mmap: vma is busy: %d\n", atomic_read(&po->map_count));
  } else {
    old_count = req->block_count;
    old_order = order;
  }
  mutex_unlock(&po->pg_vec_lock);

  spin_lock(&po->bind_lock);
  if (was_hooked) {
    WRITE_ONCE(po->protocol, num);
    register_rx_hook(po);
  }
  spin_unlock(&po->bind_lock);

  free_blocks(pg_vec, is_vm, old_count, old_order);
  kfree(owners);
  return err;
}

// ---- the mapping ----------------------------------------------------------------------------------------------------

namespace {

struct packet_socket *area_socket(struct vm_area_struct *area) {
  int err;
  struct socket *sock = sock_from_file(area->file, &err);
  return sock && sock->sk ? pkt_sk(sock->sk) : nullptr;
}

void pkt_mapping_open(struct vm_area_struct *area) {
  struct packet_socket *po = area_socket(area);
  if (po) atomic_inc(&po->map_count);
}

void pkt_mapping_close(struct vm_area_struct *area) {
  struct packet_socket *po = area_socket(area);
  if (po) atomic_dec(&po->map_count);
}

const struct vm_operations_struct pkt_ring_vm_ops = {
    .open = pkt_mapping_open,
    .close = pkt_mapping_close,
};

struct page *block_page(const struct packet_ring *ring, u32 blk, u32 pg) {
  u8 *addr = ring->block_vector[blk] + (unsigned long)pg * PAGE_SIZE;
  return ring->block_is_vmalloc[blk] ? vmalloc_to_page(addr) : virt_to_page(addr);
}

} // namespace

int pkt_ring_mmap(struct file *, struct socket *sock, struct vm_area_struct *area) {
  struct packet_socket *po = pkt_sk(sock->sk);
  if (area->file_pgoff) return -EINVAL;
  int err = -EINVAL;
  mutex_lock(&po->pg_vec_lock);
  unsigned long expected = 0;
  struct packet_ring *rings[2] = {&po->rx_ring, &po->tx_ring};
  for (struct packet_ring *r : rings)
    if (r->block_vector) expected += (unsigned long)r->block_count * r->pages_per_block * PAGE_SIZE;
  if (!expected || expected != area->end - area->start) goto out;
  {
    unsigned long start = area->start;
    for (struct packet_ring *r : rings) {
      if (!r->block_vector) continue;
      for (u32 b = 0; b < r->block_count; b++) {
        for (u32 p = 0; p < r->pages_per_block; p++) {
          err = vm_insert_page(area, start, block_page(r, b, p));
          if (err) goto out;
          start += PAGE_SIZE;
        }
      }
    }
  }
  atomic_inc(&po->map_count);
  area->ops = &pkt_ring_vm_ops;
  err = 0;
out:
  mutex_unlock(&po->pg_vec_lock);
  return err;
}

unsigned int pkt_poll(struct file *file, struct socket *sock, struct poll_table *wait) {
  struct sock *sk = sock->sk;
  struct packet_socket *po = pkt_sk(sk);
  unsigned int mask = datagram_poll(file, sock, wait);
  spin_lock_bh(&sk->receive_queue.lock);
  struct packet_ring *r = &po->rx_ring;
  if (r->block_vector) {
    if (po->ring_version == 2) {
      u32 prev = r->bq.active_block ? r->bq.active_block - 1u : r->block_count - 1;
      if (READ_ONCE(((struct tpacket_block_header *)(void *)r->block_vector[prev])->status)) mask |= 0x41;
    } else {
      u32 prev = r->head ? r->head - 1 : r->frame_max;
      if (!pkt_frame_at(po, r, prev, TPACKET_ST_KERNEL)) mask |= 0x41;
    }
  }
  if (READ_ONCE(po->under_pressure) && pkt_rx_room_update(po, nullptr) == ROOM_NORMAL)
    WRITE_ONCE(po->under_pressure, 0);
  spin_unlock_bh(&sk->receive_queue.lock);
  spin_lock_bh(&sk->write_queue.lock);
  if (po->tx_ring.block_vector && pkt_frame_at(po, &po->tx_ring, po->tx_ring.head, TPACKET_ST_AVAILABLE))
    mask |= 0x104;
  spin_unlock_bh(&sk->write_queue.lock);
  return mask;
}

// ---- ring receive -------------------------------------------------------------------------------------------------

int tpacket_rcv(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                struct net_device *orig_dev) {
  struct sock *sk = pt->owner_socket;
  struct packet_socket *po = pkt_sk(sk);
  struct packet_ring *ring = &po->rx_ring;
  struct skbuff *copy_skb = nullptr;
  u8 *skb_head = skb->data;
  unsigned int skb_len = skb->len;
  u32 status = TPACKET_ST_USER;
  u8 *h = nullptr;
  bool do_vnet = po->vnet_header;
  struct vnet_header vh;
  unsigned int snaplen, macoff, netoff;
  struct sec_nsec64 ts;
  u32 tsbit;
  u32 slot = 0;
  struct link_sockaddr *sll;

  if (!((po->accepted_types >> skb->pkttype) & 1) || dev_net(dev) != sock_net(sk)) goto drop;
  if (dev->header_ops && dev->header_ops->create) {
    if (sk->type != SOCK_DGRAM)
      skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
    else if (skb->pkttype == PACKET_OUTGOING)
      skb_pull(skb, (unsigned int)skb_network_offset(skb));
  }
  snaplen = pkt_run_filter(po, skb, skb->len);
  if (!snaplen) goto drop_n_restore;
  if (pkt_rx_room(po, nullptr) == ROOM_NONE) {
    atomic_inc(&po->drop_count);
    goto drop_n_restore;
  }
  if (skb->ip_summed == CHECKSUM_PARTIAL)
    status |= TPACKET_ST_CSUM_NOT_READY;
  else if (skb->pkttype != PACKET_OUTGOING &&
           (skb->ip_summed == CHECKSUM_COMPLETE || skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_verified))
    status |= TPACKET_ST_CSUM_VALID;
  if (snaplen > skb->len) snaplen = skb->len;
  if (sk->type == SOCK_DGRAM) {
    macoff = netoff = align16(po->frame_header_len) + 16 + po->frame_reserve;
  } else {
    unsigned int maclen = (unsigned int)skb_network_offset(skb);
    netoff = align16(po->frame_header_len + (maclen < 16 ? 16 : maclen)) + po->frame_reserve;
    if (do_vnet) netoff += sizeof(struct vnet_header);
    macoff = netoff - maclen;
  }
  if (netoff > 0xffff) {
    atomic_inc(&po->drop_count);
    goto drop_n_restore;
  }
  if (po->ring_version <= 1) {
    if (macoff + snaplen > ring->frame_size) {
      if (po->copy_threshold && atomic_read(&sk->backlog.recv_mem) < sk->recv_buf) {
        if (skb_shared(skb)) {
          copy_skb = skb_clone(skb, GFP_ATOMIC);
        } else {
          // The second reference is the queued copy: it keeps the frame as the socket sees it.
          copy_skb = skb_get(skb);
          skb_head = skb->data;
        }
        if (copy_skb) {
          // The whole address is cleared: no earlier layer's control-block bytes reach the reader.
          memset(&PKT_CB(copy_skb)->ll, 0, sizeof(PKT_CB(copy_skb)->ll));
          skb_set_owner_r(copy_skb, sk);
        }
      }
      int s = (int)ring->frame_size - (int)macoff;
      if (s < 0) {
        s = 0;
        do_vnet = false;
      }
      snaplen = (unsigned int)s;
    }
  } else if (macoff + snaplen > ring->bq.max_frame_len) {
    unsigned int nval = ring->bq.max_frame_len - macoff;
    int s = (int)ring->bq.max_frame_len - (int)macoff;
    printk_once(KERN_ERR "tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n", snaplen, nval, macoff);
    if (s < 0) {
      s = 0;
      macoff = ring->bq.max_frame_len;
      do_vnet = false;
    }
    snaplen = (unsigned int)s;
  }

  // The header is made before a slot is taken: a frame it cannot describe takes none.
  if (do_vnet && vnet_header_from_packet(skb, &vh)) {
    spin_lock(&sk->receive_queue.lock);
    goto drop_n_account;
  }
  spin_lock(&sk->receive_queue.lock);
  if (po->ring_version <= 1) {
    h = (u8 *)pkt_frame_at(po, ring, ring->head, TPACKET_ST_KERNEL);
    if (!h || test_bit(ring->head, ring->slot_owners)) goto drop_n_account;
    __set_bit(ring->head, ring->slot_owners);
    slot = ring->head;
  } else {
    struct block_queue_core *bq = &ring->bq;
    if (bq->refill_pending) {
      if (READ_ONCE(block_hdr(bq, bq->active_block)->status) & TPACKET_ST_USER) goto drop_n_account;
      block_open(po, bq);
    }
    unsigned int need = align8(macoff + snaplen);
    if (bq->next_frame_pos + need < bq->block_end) {
      h = bq->next_frame_pos;
    } else {
      block_close(po, bq, 0);
      h = block_dispatch_next(po, bq);
      if (!h) goto drop_n_account;
    }
    // Add the frame to the active block.
    auto *f = (struct tpacket_frame_v3 *)(void *)h;
    struct tpacket_block_header *bh = block_hdr(bq, bq->active_block);
    f->next_offset = need;
    bq->prev_frame = h;
    bq->next_frame_pos += need;
    bh->block_len += need;
    bh->frame_count++;
    f->zero16 = 0;
    if (skb->vlan_tag_present) {
      f->vlan_tci = skb->vlan_tag;
      f->vlan_tpid = eth_proto_host(skb->vlan_tpid);
      f->status = TPACKET_ST_VLAN_VALID | TPACKET_ST_VLAN_TPID_VALID;
    } else {
      f->vlan_tci = 0;
      f->vlan_tpid = 0;
      f->status = 0;
    }
    if (bq->feature_flags & 1) {
      if (!skb->hash) __skb_get_hash(skb);
      f->rxhash = skb->hash;
    } else {
      f->rxhash = 0;
    }
  }
  if (do_vnet) memcpy(h + macoff - sizeof(vh), &vh, sizeof(vh));
  if (po->ring_version <= 1) {
    ring->head = ring->head == ring->frame_max ? 0 : ring->head + 1;
    if (atomic_read(&po->drop_count)) status |= TPACKET_ST_LOSING;
  }
  po->stats.packets++;
  if (copy_skb) {
    status |= TPACKET_ST_COPY;
    PKT_CB(copy_skb)->origlen = skb->len;
    __skb_queue_tail(&sk->receive_queue, copy_skb);
  }
  spin_unlock(&sk->receive_queue.lock);

  skb_copy_bits(skb, 0, h + macoff, (int)snaplen);
  tsbit = pkt_frame_timestamp(skb, &ts, po->ts_sources | PKT_TS_SOFTWARE);
  status |= tsbit;
  switch (po->ring_version) {
  case 0: {
    auto *f = (struct tpacket_frame_v1 *)(void *)h;
    f->len = skb->len;
    f->snaplen = snaplen;
    f->mac = (u16)macoff;
    f->net = (u16)netoff;
    f->sec = (u32)ts.tv_sec;
    f->usec = (u32)(ts.tv_nsec / 1000);
    break;
  }
  case 1: {
    auto *f = (struct tpacket_frame_v2 *)(void *)h;
    f->len = skb->len;
    f->snaplen = snaplen;
    f->mac = (u16)macoff;
    f->net = (u16)netoff;
    f->sec = (u32)ts.tv_sec;
    f->nsec = (u32)ts.tv_nsec;
    if (skb->vlan_tag_present) {
      f->vlan_tci = skb->vlan_tag;
      f->vlan_tpid = eth_proto_host(skb->vlan_tpid);
      status |= TPACKET_ST_VLAN_VALID | TPACKET_ST_VLAN_TPID_VALID;
    } else {
      f->vlan_tci = 0;
      f->vlan_tpid = 0;
    }
    f->zero = 0;
    break;
  }
  case 2: {
    auto *f = (struct tpacket_frame_v3 *)(void *)h;
    f->status |= status;
    f->len = skb->len;
    f->snaplen = snaplen;
    f->mac = (u16)macoff;
    f->net = (u16)netoff;
    f->sec = (u32)ts.tv_sec;
    f->nsec = (u32)ts.tv_nsec;
    memset(f->zero, 0, sizeof(f->zero));
    break;
  }
  default:
    WARN(1, "TPACKET version not supported.\n");
    BUG();
  }
  sll = (struct link_sockaddr *)(void *)(h + po->frame_header_len - sizeof(struct link_sockaddr));
  sll->halen = dev->header_ops && dev->header_ops->parse ? (u8)dev->header_ops->parse(skb, sll->addr) : 0;
  sll->family = AF_PACKET;
  sll->hatype = dev->type;
  sll->protocol = skb->protocol;
  sll->pkttype = skb->pkttype;
  sll->ifindex = po->report_orig_device ? orig_dev->ifindex : dev->ifindex;
  if (po->ring_version <= 1) {
    spin_lock(&sk->receive_queue.lock);
    pkt_frame_set_status(po, h, status);
    __clear_bit(slot, ring->slot_owners);
    spin_unlock(&sk->receive_queue.lock);
    sk->data_ready(sk);
  }
drop_n_restore:
  if (skb_head != skb->data && skb_shared(skb)) {
    skb->data = skb_head;
    skb->len = skb_len;
  }
drop:
  kfree_skb(skb);
  return 0;

drop_n_account:
  spin_unlock(&sk->receive_queue.lock);
  atomic_inc(&po->drop_count);
  sk->data_ready(sk);
  kfree_skb(copy_skb);
  goto drop_n_restore;
}
