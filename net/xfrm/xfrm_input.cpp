// Receiving through IPsec: the state of each transform header is found by
// its SPI, checked against its replay window and lifetimes, and its kind
// decrypts or verifies the packet; the mode's encapsulation is undone and
// every state applied is kept in the packet's security path.  Tunnel-mode
// packets re-enter the stack as received; transport-mode packets go back to
// their family.  IPv4 inner and outer headers (transport, tunnel and BEET
// modes); packets the GRO layer held resume here too.
#include "net/checksum.h"
#include "net/gro_cells.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/nf_conntrack.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/skb_ext.h"
#include "net/skbuff.h"
#include "net/xfrm.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/rcupdate.h"
#include "nolvo/softirq.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "xfrm_internal.h"

namespace {

// Takes a received packet through one pass per transform header: find the state, check it, run its
// transform, undo its mode, then read the protocol behind it. The passes end at a tunnel-like
// state or at a protocol that is not IPsec. A transform that finishes later returns through
// xfrm_input_resume, which picks up the last state in the security path and the sequence number
// kept in the control block. Registered family handlers are told of success or failure.
// Separately, a queue lets callers postpone a packet's finish function to a tasklet.
constexpr unsigned int INPUT_FAMILY_SLOTS = 11;
constexpr u8 XFRM_STATE_NOECN = 1, XFRM_STATE_DECAP_DSCP = 2;
constexpr u8 IPPROTO_BEETPH = 94;

// Decapsulated packets re-enter the stack through these cells, bound to a
// device of their own; without them the packets are received directly.
struct net_device gro_dev;
struct gro_cells input_gro_cells;
// Set last by xfrm_input_start, so a reader that sees it true can use the cells.
bool gro_ready;

int reenter(struct skbuff *skb) {
  if (!READ_ONCE(gro_ready)) return netif_rx(skb);
  return gro_cells_receive(&input_gro_cells, skb);
}

// The outer header's fields a BEET or tunnel header is rebuilt from.
struct mode_fields {
  __be16 id;
  __be16 frag_off;
  u8 header_len;
  u8 tos;
  u8 ttl;
  u8 optlen;
  u8 flow_lbl[3];
};

// Row 1 serves protocols 4 and 41, row 0 the others. Writers hold input_afinfo_lock, readers only
// the RCU read lock.
const struct xfrm_input_family_ops *input_afinfo[2][INPUT_FAMILY_SLOTS];
DEFINE_SPINLOCK(input_afinfo_lock);

// The re-injection queue (one processor: one queue) and what each packet on it is finished by.
struct xfrm_trans_cb {
  // Left untouched by the queue, so what a family keeps in these bytes is still there when finish
  // runs.
  u8 family_part[32];
  int (*finish)(struct net_namespace *, struct sock *, struct skbuff *);
  struct net_namespace *net;
};
// The record is laid over the packet's control block and must not outgrow it; with 4-byte pointers
// it takes 32 + 4 + 4 = 40 bytes.
static_assert(sizeof(xfrm_trans_cb) <= 40);
struct skb_queue trans_queue;
struct tasklet trans_tasklet;
bool trans_ready;

void trans_reinject(unsigned long) {
  struct skb_queue list;
  // The queue is emptied into a private list first, so packets queued by a finish function wait
  // for the next run instead of prolonging this one.
  skb_queue_head_init(&list);
  struct skbuff *skb;
  while ((skb = __skb_dequeue(&trans_queue))) __skb_queue_tail(&list, skb);
  while ((skb = __skb_dequeue(&list))) {
    auto *cb = (struct xfrm_trans_cb *)skb->control_block;
    cb->finish(cb->net, nullptr, skb);
  }
}

void drop_secpath(struct skbuff *skb) { __skb_ext_del(skb, SKB_EXT_SEC_PATH); }

// Incremental header checksum update for a changed 16-bit word.
void csum_word_update(struct ipv4_header *iph, u16 old_word, u16 new_word) {
  // Works on the complement of the checksum: add the complement of the old word and the new word,
  // fold the carries, complement again. With checksum 0x1234 and a word going from 0x4502 to
  // 0x4503: 0xedcb + 0xbafd + 0x4503 = 0x1edcb, folded 0xedcc, stored as 0x1233.
  u32 sum = (u16)~__builtin_bswap16(iph->check);
  sum += (u16)~old_word;
  sum += new_word;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  iph->check = __builtin_bswap16((u16)~sum);
}

int transport_input_ipv4(struct skbuff *skb) {
  // The transport offset marks where the IP header must end up, directly before the data, so the
  // distance between them is the header's length. With the network header at 0, the transport
  // header at 16 and the data at 36, 20 bytes move from 0 to 16 and close the gap the transform
  // header left.
  int ihl = (int)(skb->data - skb_transport_header(skb));
  if (skb->transport_off != skb->network_off) {
    memmove(skb_transport_header(skb), skb_network_header(skb), (size_t)ihl);
    skb->network_off = skb->transport_off;
  }
  ip_hdr(skb)->tot_len = __builtin_bswap16((u16)(skb->len + (unsigned int)ihl));
  // Must follow the move, which still needs the old transport offset as its destination.
  skb_reset_transport_header(skb);
  return 0;
}

int transport_input_ipv6(struct skbuff *skb) {
  int hlen = (int)(skb->data - skb_transport_header(skb));
  if (skb->transport_off != skb->network_off) {
    memmove(skb_transport_header(skb), skb_network_header(skb), (size_t)hlen);
    skb->network_off = skb->transport_off;
  }
  // The payload length excludes the 40-byte fixed header but counts extension headers: 48 header
  // bytes before 100 bytes of data give 108.
  unsigned int plen = skb->len + (unsigned int)hlen - 40;
  skb_network_header(skb)[4] = (u8)(plen >> 8);
  skb_network_header(skb)[5] = (u8)plen;
  skb_reset_transport_header(skb);
  return 0;
}

// Puts the link-layer header right in front of the data, where the new
// network header starts, and gives it the packet's protocol.
void move_mac_header(struct skbuff *skb) {
  if (!skb_mac_header_was_set(skb)) return;
  // The length comes from the old network offset, so callers must run this before they reset the
  // network header.
  unsigned int mac_len = skb->network_off - skb->mac_off;
  u8 *mac = skb_mac_header(skb);
  memmove(skb->data - mac_len, mac, mac_len);
  skb->mac_off = (u16)(skb->data - skb->head - mac_len);
  // Bytes 12 and 13 of an Ethernet header hold its type. The caller must have set skb->protocol to
  // the inner family by now.
  if (mac_len >= 14) memcpy(skb_mac_header(skb) + 12, &skb->protocol, 2);
}

int tunnel_input_ipv4(struct xfrm_state *x, struct skbuff *skb, u8 protocol, u8 outer_tos) {
  if (protocol != 4) return -EINVAL;
  if (!pskb_may_pull(skb, 20)) return -EINVAL;
  // The inner header is about to be edited, so a cloned packet first gets its own copy of the
  // data.
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, SKB_ATOMIC)) return -ENOMEM;
  struct ipv4_header *inner = (struct ipv4_header *)skb->data;
  // Version, header length and TOS share one 16-bit word, the unit in which the checksum is
  // updated.
  u16 old = (u16)(inner->ver_ihl << 8 | inner->tos);
  // Copies the outer DSCP but keeps the inner ECN bits: outer 0xb8 over inner 0x02 gives 0xba.
  if (x->props.flags & XFRM_STATE_DECAP_DSCP) inner->tos = (u8)((outer_tos & ~3) | (inner->tos & 3));
  // A congestion mark on the outer header (ECN 3) is carried inward when the inner packet is
  // ECN-capable: 2 becomes 3, while 0 stays 0.
  if (!(x->props.flags & XFRM_STATE_NOECN) && (outer_tos & 3) == 3 && (inner->tos & 3)) inner->tos |= 3;
  u16 now = (u16)(inner->ver_ihl << 8 | inner->tos);
  if (old != now) csum_word_update(inner, old, now);
  move_mac_header(skb);
  skb_reset_network_header(skb);
  return 0;
}

int tunnel_input_ipv6(struct xfrm_state *x, struct skbuff *skb, u8 protocol, u8 outer_tos) {
  if (protocol != 41) return -EINVAL;
  if (!pskb_may_pull(skb, 40)) return -EINVAL;
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, SKB_ATOMIC)) return -ENOMEM;
  u8 *h = skb->data;
  // The traffic class straddles two bytes: its high half is the low nibble of byte 0, its low half
  // the high nibble of byte 1.
  u8 tclass = (u8)((h[0] & 0x0f) << 4 | h[1] >> 4);
  u8 now = tclass;
  if (x->props.flags & XFRM_STATE_DECAP_DSCP) now = (u8)((outer_tos & ~3) | (now & 3));
  if (!(x->props.flags & XFRM_STATE_NOECN) && (outer_tos & 3) == 3 && (now & 3)) now |= 3;
  if (now != tclass) {
    u8 old01[2] = {h[0], h[1]};
    h[0] = (u8)(0x60 | now >> 4);
    h[1] = (u8)(now << 4 | (h[1] & 0x0f));
    // IPv6 has no header checksum, but a sum over the whole packet includes these two bytes, so
    // their old value is taken out and the new one added.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
      skb->csum = csum_add(csum_sub(skb->csum, csum_partial(old01, 2, 0)), csum_partial(h, 2, 0));
  }
  move_mac_header(skb);
  skb_reset_network_header(skb);
  return 0;
}

int beet_input_ipv6(struct xfrm_state *x, struct skbuff *skb, u8 protocol, const mode_fields *f) {
  unsigned int mac_len = skb_mac_header_was_set(skb) ? skb->network_off - skb->mac_off : 0;
  unsigned int need = 40 + mac_len;
  if (skb_headroom(skb) < need || skb_header_cloned(skb)) {
    // The shortfall is rounded up to a multiple of 64: with 30 bytes of headroom and a 14-byte
    // link header, 54 are needed, 24 are lacking and 64 are added. Enough room but a shared header
    // gives 0, which just makes a private copy.
    unsigned int grow = skb_headroom(skb) < need ? ((need - skb_headroom(skb)) + 63u) & ~63u : 0;
    if (pskb_expand_head(skb, (int)grow, 0, SKB_ATOMIC)) return -ENOMEM;
  }
  skb_push(skb, 40);
  move_mac_header(skb);
  skb_reset_network_header(skb);
  u8 *h = skb_network_header(skb);
  h[0] = (u8)(0x60 | f->tos >> 4);
  h[1] = (u8)(f->tos << 4 | (f->flow_lbl[0] & 0x0f));
  h[2] = f->flow_lbl[1];
  h[3] = f->flow_lbl[2];
  unsigned int plen = skb->len - 40;
  h[4] = (u8)(plen >> 8);
  h[5] = (u8)plen;
  h[6] = protocol;
  h[7] = f->ttl;
  memcpy(h + 8, x->selector.saddr.bytes, 16);
  memcpy(h + 24, x->selector.daddr.bytes, 16);
  return 0;
}

// BEET carries no inner header: the IPv4 one is rebuilt from the outer
// header's fields and the state's selector, with the options of an
// optional pseudo-header.
int beet_input_ipv4(struct xfrm_state *x, struct skbuff *skb, u8 protocol, const mode_fields *f) {
  unsigned int optlen = 0;
  if (protocol == IPPROTO_BEETPH) {
    if (!pskb_may_pull(skb, 4)) return -EINVAL;
    const u8 *ph = skb->data;
    // Byte 2 is padding and byte 1 the length in 8-byte units, less one. With length 1 and no
    // padding, phlen is 4 and the options take 1 * 8 + 8 - 4 = 12 bytes; padding of 4 would leave
    // 8.
    int phlen = 4 + ph[2];
    int len = ph[1] * 8 + 8 - phlen;
    if (len < 0 || (len & 3) || len > 250) return -EINVAL;
    if (!pskb_may_pull(skb, (unsigned int)(phlen + len))) return -EINVAL;
    // Read through skb->data again because the second pull may have moved the buffer under ph.
    protocol = skb->data[0];
    optlen = (unsigned int)len;
    // Removes the pseudo-header and padding but leaves the options at the front, so the 20-byte
    // header pushed next lies right before them.
    __skb_pull(skb, (unsigned int)phlen);
  }
  unsigned int mac_len = skb_mac_header_was_set(skb) ? skb->network_off - skb->mac_off : 0;
  if (skb_cow_head(skb, 20 + mac_len)) return -ENOMEM;
  skb_push(skb, 20);
  // The link-layer header goes first: it may lie where the new header is written.
  move_mac_header(skb);
  skb_reset_network_header(skb);
  struct ipv4_header *iph = ip_hdr(skb);
  // The length field counts 4-byte words: 12 bytes of options give 5 + 3 = 8, so the byte is 0x48.
  iph->ver_ihl = (u8)(0x40 | (5 + optlen / 4));
  iph->tos = f->tos;
  iph->id = f->id;
  iph->frag_off = f->frag_off;
  iph->ttl = f->ttl;
  iph->protocol = protocol;
  iph->tot_len = __builtin_bswap16((u16)skb->len);
  iph->saddr = x->selector.saddr.a4;
  iph->daddr = x->selector.daddr.a4;
  ip_send_check(iph);
  return 0;
}

// Returns 0 or a negative error, and leaves freeing the packet to the caller. Transport mode moves
// the existing header; tunnel mode exposes the inner one and BEET builds a new one. The inner mode
// picks the handler, the outer family how the old header is read.
int mode_input(struct xfrm_state *x, const xfrm_mode_info *inner, struct skbuff *skb, u8 protocol) {
  if (inner->mode == XFRM_MODE_TRANSPORT) {
    if (inner->family == XFRM_AF_INET) return transport_input_ipv4(skb);
    if (inner->family == XFRM_AF_INET6) return transport_input_ipv6(skb);
    return -EOPNOTSUPP;
  }
  if (inner->mode != XFRM_MODE_TUNNEL && inner->mode != XFRM_MODE_BEET) {
    WARN_ON_ONCE(1);
    return -EOPNOTSUPP;
  }
  // Copied by value before a handler runs, since the handlers may reallocate the buffer or write
  // over the outer header.
  mode_fields f;
  if (x->outer_mode.family == XFRM_AF_INET) {
    const struct ipv4_header *outer = ip_hdr(skb);
    f = {outer->id, outer->frag_off, 20, outer->tos, outer->ttl, (u8)((outer->ver_ihl & 0xf) * 4 - 20), {}};
  } else if (x->outer_mode.family == XFRM_AF_INET6) {
    const u8 *h = skb_network_header(skb);
    // The fixed IPv6 header has no identification or fragment field, so an IPv4 header rebuilt
    // from it gets id 0 and the don't-fragment flag.
    f = {0, __builtin_bswap16(0x4000), 40, (u8)((h[0] & 0x0f) << 4 | h[1] >> 4), h[7], 0,
         {(u8)(h[1] & 0x0f), h[2], h[3]}};
  } else {
    WARN_ON_ONCE(1);
    return -EAFNOSUPPORT;
  }
  if (inner->family == XFRM_AF_INET) {
    // Set before the handler is called, because move_mac_header copies it into the link-layer
    // header.
    skb->protocol = eth_proto(ETH_P_IP);
    if (inner->mode == XFRM_MODE_BEET) return beet_input_ipv4(x, skb, protocol, &f);
    return tunnel_input_ipv4(x, skb, protocol, f.tos);
  }
  if (inner->family == XFRM_AF_INET6) {
    skb->protocol = eth_proto(ETH_P_IPV6);
    if (inner->mode == XFRM_MODE_BEET) return beet_input_ipv6(x, skb, protocol, &f);
    return tunnel_input_ipv6(x, skb, protocol, f.tos);
  }
  WARN_ON_ONCE(1);
  return -EOPNOTSUPP;
}

}  // namespace

// A slot takes one handler; a second registration gets -EEXIST and leaves the first in place.
int xfrm_input_register_afinfo(const struct xfrm_input_family_ops *ops) {
  if (ops->family >= INPUT_FAMILY_SLOTS) {
    WARN_ON(1);
    return -EAFNOSUPPORT;
  }
  spin_lock_bh(&input_afinfo_lock);
  int err = 0;
  const struct xfrm_input_family_ops **slot = &input_afinfo[ops->is_ipip ? 1 : 0][ops->family];
  if (*slot) err = -EEXIST;
  else WRITE_ONCE(*slot, ops);
  spin_unlock_bh(&input_afinfo_lock);
  return err;
}

// An empty slot counts as success, and a slot held by another handler is left alone with -EINVAL.
int xfrm_input_unregister_afinfo(const struct xfrm_input_family_ops *ops) {
  if (ops->family >= INPUT_FAMILY_SLOTS) return -EAFNOSUPPORT;
  spin_lock_bh(&input_afinfo_lock);
  int err = 0;
  const struct xfrm_input_family_ops **slot = &input_afinfo[ops->is_ipip ? 1 : 0][ops->family];
  if (*slot == ops) WRITE_ONCE(*slot, nullptr);
  else if (*slot) err = -EINVAL;
  spin_unlock_bh(&input_afinfo_lock);
  // Waits for callbacks already running under the RCU read lock, so the caller may release ops
  // after the return. It can sleep, hence it comes after the unlock.
  synchronize_rcu();
  return err;
}

// err is 0 for a packet that was accepted and -1 for one about to be dropped. No handler, or a
// non-zero result from it, makes xfrm_input drop an accepted packet.
int input_family_callback(struct skbuff *skb, u16 family, u8 protocol, int err) {
  if (family >= INPUT_FAMILY_SLOTS) {
    WARN_ON_ONCE(1);
    return -EAFNOSUPPORT;
  }
  int ipip = protocol == 4 || protocol == 41;
  rcu_read_lock();
  const struct xfrm_input_family_ops *ops = READ_ONCE(input_afinfo[ipip][family]);
  int ret = ops ? ops->callback(skb, protocol, err) : -EAFNOSUPPORT;
  rcu_read_unlock();
  return ret;
}

struct secpath *secpath_set(struct skbuff *skb) {
  // Serves only to tell whether a path existed: a new one has its counts cleared, an existing one
  // keeps its entries. Use the returned pointer from then on.
  struct secpath *sp = (struct secpath *)skb_ext_find(skb, SKB_EXT_SEC_PATH);
  struct secpath *n = (struct secpath *)skb_ext_add(skb, SKB_EXT_SEC_PATH);
  if (!n) return nullptr;
  if (!sp) {
    n->len = 0;
    n->olen = 0;
    memset(n->ovec, 0, sizeof(n->ovec));
  }
  return n;
}

// Returns 0 with spi and seq filled in, 1 when the protocol is not an IPsec one, and -EINVAL when
// the packet is too short. xfrm_input relies on 1 to end its loop.
int xfrm_parse_spi(struct skbuff *skb, u8 nexthdr, __be32 *spi, __be32 *seq) {
  unsigned int off = (unsigned int)(skb_transport_header(skb) - skb->data), need;
  switch (nexthdr) {
  case IPPROTO_AH_XFRM:
    need = 12;
    break;
  case IPPROTO_ESP_XFRM:
    need = 8;
    break;
  case IPPROTO_COMP_XFRM:
    // IPComp has a 16-bit index in bytes 2 and 3 and no sequence number; the index is widened to a
    // 32-bit SPI in network order.
    if (!pskb_may_pull(skb, off + 4)) return -EINVAL;
    {
      const u8 *h = skb_transport_header(skb);
      *spi = __builtin_bswap32((u32)(h[2] << 8 | h[3]));
      *seq = 0;
    }
    return 0;
  default:
    return 1;
  }
  if (!pskb_may_pull(skb, off + need)) return -EINVAL;
  // Fetched after the pull, which may have moved the buffer.
  const u8 *h = skb_transport_header(skb);
  unsigned int spi_at = nexthdr == IPPROTO_AH_XFRM ? 4 : 0;
  memcpy(spi, h + spi_at, 4);
  memcpy(seq, h + spi_at + 4, 4);
  return 0;
}

// Takes over the packet: a drop frees it and still returns 0. With encap_type -1, nexthdr is the
// result of a finished transform, either the next protocol or a negative error; other negative
// values come from GRO. Both resumed kinds enter the loop in the middle, as their state is already
// in the path.
int xfrm_input(struct skbuff *skb, int nexthdr, __be32 spi, int encap_type) {
  struct net_namespace *net = dev_net(skb->dev);
  struct xfrm_spi_cb *cb = XFRM_SPI_CB(skb);
  struct xfrm_state *x = nullptr;
  __be32 seq = 0, seq_hi;
  bool async = false, decapsulated = false, crypto_done = false;
  u16 family = cb->family;
  // The tunnel device the packet came through, if any: only tunnel-like
  // states may decapsulate it.
  const void *tunnel = cb->tunnel;
  // Kept because each state may rewrite skb->mark, while every lookup uses the mark the packet
  // arrived with.
  u32 mark = skb->mark;
  const xfrm_address *daddr;
  struct secpath *sp;
  int err;

  if (encap_type < 0) {
    // Resumed: after an asynchronous transform (-1) or from the GRO layer,
    // which found the state already.
    sp = (struct secpath *)skb_ext_find(skb, SKB_EXT_SEC_PATH);
    if (!sp || !sp->len) {
      // The device reference taken before the asynchronous transform is still held, and this exit
      // bypasses the dev_put at resume. Packets from GRO hold none.
      if (encap_type == -1) dev_put(skb->dev);
      goto drop;
    }
    x = sp->xvec[sp->len - 1];
    if (x->km.kind != XFRM_STATE_VALID) {
      if (encap_type == -1) dev_put(skb->dev);
      goto drop;
    }
    family = x->outer_mode.family;
    if (encap_type == -1) {
      async = true;
      // Saved in the control block before the transform began; the replay recheck and advance need
      // it.
      seq = XFRM_SKB_CB(skb)->seq.input.low;
      err = nexthdr;
      goto resume;
    }
    encap_type = 0;
    seq = cb->seq;
    struct xfrm_offload_info *xo = xfrm_offload(skb);
    // The device has done the cryptography already, so only the transform's tail runs later,
    // provided the device reported success.
    if (xo && (xo->flags & XFRM_OFFLOAD_CRYPTO_DONE)) {
      crypto_done = true;
      family = cb->family;
      if (!(xo->status & XFRM_OFFLOAD_STATUS_SUCCESS)) {
        if (xo->status & XFRM_OFFLOAD_AUTH_FAILED_MASK) {
          spin_lock(&x->lock);
          x->stats.integrity_failed++;
          spin_unlock(&x->lock);
        }
        goto drop;
      }
    }
    if (xfrm_parse_spi(skb, (u8)nexthdr, &spi, &seq) != 0) goto drop;
    daddr = (const xfrm_address *)(skb_network_header(skb) + cb->daddroff);
    goto checks;
  }

  sp = secpath_set(skb);
  if (!sp) goto drop;
  // A caller that knows the SPI passes it in, and the sequence number then stays 0.
  if (!spi && xfrm_parse_spi(skb, (u8)nexthdr, &spi, &seq) != 0) {
    drop_secpath(skb);
    goto drop;
  }
  daddr = (const xfrm_address *)(skb_network_header(skb) + cb->daddroff);

  while (true) {
    // Bounds both the nesting of transforms and the writes to xvec.
    if (sp->len == (int)SEC_PATH_MAX) {
      drop_secpath(skb);
      goto drop;
    }
    x = xfrm_state_lookup(net, mark, daddr, spi, (u8)nexthdr, family);
    if (!x) {
      drop_secpath(skb);
      goto drop;
    }
    // Only the masked bits change: mark 0x12 with mask 0xf0 and value 0x30 becomes 0x32.
    skb->mark = (skb->mark & ~x->props.output_mark.mask) | (x->props.output_mark.value & x->props.output_mark.mask);
    // Recorded before the checks so that a later resume finds the state as the last entry. No exit
    // below releases it separately.
    sp->xvec[sp->len++] = x;
    if (skb->dst_ref & SKB_DST_NOREF) {
      // A borrowed route is valid only within the current RCU section, which an asynchronous
      // transform can outlive, so a real reference is taken. If that fails the field is cleared,
      // leaving nothing to release.
      if (!dst_hold_safe(skb_dst(skb))) {
        skb->dst_ref = 0;
        goto drop;
      }
      skb->dst_ref &= ~SKB_DST_NOREF;
    }

  checks:
    spin_lock(&x->lock);
    if (x->km.kind != XFRM_STATE_VALID) goto drop_unlock;
    // A state set up for encapsulation refuses bare packets, and a bare state refuses encapsulated
    // ones.
    if ((x->encap ? x->encap->encap_type : 0) != encap_type) goto drop_unlock;
    // Turns away replayed packets before the costly transform; the window itself moves only after
    // the transform succeeds.
    if (x->replay_ops && x->replay_ops->check(x, skb, seq)) goto drop_unlock;
    if (xfrm_state_check_expire(x)) goto drop_unlock;
    spin_unlock(&x->lock);
    if (tunnel && !(x->outer_mode.flags & XFRM_MODE_FLAG_TUNNEL)) goto drop;

    seq_hi = __builtin_bswap32(xfrm_replay_seqhi(x, seq));
    XFRM_SKB_CB(skb)->seq.input.low = seq;
    XFRM_SKB_CB(skb)->seq.input.hi = seq_hi;

    // Keeps the device alive while the transform may be running elsewhere; resume drops the
    // reference on either route.
    dev_hold(skb->dev);
    if (crypto_done) err = x->type_offload && x->type_offload->input_tail ? x->type_offload->input_tail(x, skb)
                                                                           : -EINVAL;
    else err = x->type && x->type->input ? x->type->input(x, skb) : -EINVAL;
    // The transform now owns the packet, so nothing here may touch it again.
    if (err == -EINPROGRESS) return 0;
  resume:
    dev_put(skb->dev);
    spin_lock(&x->lock);
    if (err < 0) {
      if (err == -EBADMSG) x->stats.integrity_failed++;
      goto drop_unlock;
    }
    // Encapsulation applies to the outermost header, so states further in must have none.
    encap_type = 0;
    // The lock was released while the transform ran, and other packets may have moved the window
    // since, so the number is tested again.
    if (async && x->replay_ops && x->replay_ops->recheck(x, skb, seq)) goto drop_unlock;
    // Reached only after successful verification, so a packet that fails it cannot move the
    // window.
    if (x->replay_ops) x->replay_ops->advance(x, seq);
    x->usage.bytes += skb->len;
    x->usage.packets++;
    spin_unlock(&x->lock);

    nexthdr = err;
    XFRM_MODE_CB(skb)->protocol = (u8)nexthdr;
    {
      const xfrm_mode_info *inner = &x->inner_mode;
      // A selector without a family admits both inner families. For an IPv4 state, protocol 4
      // keeps inner_mode and protocol 41 switches to the other family's mode.
      if (!x->selector.family && !((nexthdr == 4 && x->props.family == XFRM_AF_INET) ||
                                   (nexthdr == 41 && x->props.family == XFRM_AF_INET6)))
        inner = &x->inner_mode_other_family;
      if (mode_input(x, inner, skb, (u8)nexthdr)) goto drop;
    }
    if (x->outer_mode.flags & XFRM_MODE_FLAG_TUNNEL) {
      decapsulated = true;
      break;
    }
    // The next header belongs to the same packet, so its state is looked up by this state's
    // destination.
    daddr = &x->id.daddr;
    family = x->outer_mode.family;
    err = xfrm_parse_spi(skb, (u8)nexthdr, &spi, &seq);
    if (err < 0) goto drop;
    // For AH around ESP around TCP, the first pass yields 50 and loops; the second yields 6 and
    // stops here.
    if (err == 1) break;
    // The device's result covered the state just applied; the next one must run its own transform.
    crypto_done = false;
  }

  if (input_family_callback(skb, family, x->type->proto, 0)) goto drop;
  // The entry described the outer packet; clearing it lets the inner one be tracked afresh.
  nf_conntrack_put(skb_nfct(skb));
  skb->conntrack = 0;
  if (decapsulated) {
    // With no offload entries left, xfrm_offload returns null when the packet is received again.
    sp->olen = 0;
    skb_dst_drop(skb);
    // The decapsulated packet is received again, as from its device.
    reenter(skb);
    return 0;
  }
  {
    struct xfrm_offload_info *xo = xfrm_offload(skb);
    bool xfrm_gro = xo && (xo->flags & XFRM_OFFLOAD_GRO);
    struct xfrm_state_family_ops *ops = xfrm_state_afinfo_get_rcu(x->inner_mode.family);
    if (!ops || !ops->transport_finish) {
      kfree_skb(skb);
      return -EAFNOSUPPORT;
    }
    // The second argument tells the family that the packet is no longer in its original receive
    // call. For GRO the result is ignored and the packet re-enters the stack here.
    err = ops->transport_finish(skb, xfrm_gro || async);
    if (xfrm_gro) {
      sp->olen = 0;
      skb_dst_drop(skb);
      reenter(skb);
      return 0;
    }
    return err;
  }

drop_unlock:
  spin_unlock(&x->lock);
drop:
  // x is null when no state was found, in which case the header's own protocol selects the
  // handler.
  input_family_callback(skb, family, x && x->type ? x->type->proto : (u8)nexthdr, -1);
  kfree_skb(skb);
  return 0;
}

int xfrm_input_resume(struct skbuff *skb, int nexthdr) { return xfrm_input(skb, nexthdr, 0, -1); }

struct xfrm_offload_info *xfrm_offload(struct skbuff *skb) {
  struct secpath *sp = (struct secpath *)skb_ext_find(skb, SKB_EXT_SEC_PATH);
  // The counts match only while the newest state has an offload entry: 1 and 1 give ovec[0], but a
  // second state without one makes len 2 and the result null.
  if (!sp || !sp->olen || sp->olen != sp->len) return nullptr;
  return &sp->ovec[sp->olen - 1];
}

void xfrm_input_start(void) {
  init_dummy_netdev(&gro_dev);
  // On failure gro_ready stays false and reenter keeps using netif_rx.
  if (gro_cells_init(&input_gro_cells, &gro_dev)) return;
  WRITE_ONCE(gro_ready, true);
}

// Returns -ENOBUFS when the backlog is full; the packet is then neither queued nor freed and
// remains the caller's. The first call sets up the queue and tasklet.
int xfrm_trans_queue_net(struct net_namespace *net, struct skbuff *skb,
                         int (*finish)(struct net_namespace *, struct sock *, struct skbuff *)) {
  if (!READ_ONCE(trans_ready)) {
    skb_queue_head_init(&trans_queue);
    tasklet_init(&trans_tasklet, trans_reinject, 0);
    WRITE_ONCE(trans_ready, true);
  }
  if (trans_queue.qlen >= (u32)READ_ONCE(netdev_max_backlog)) return -ENOBUFS;
  auto *cb = (struct xfrm_trans_cb *)skb->control_block;
  cb->finish = finish;
  cb->net = net;
  __skb_queue_tail(&trans_queue, skb);
  tasklet_schedule(&trans_tasklet);
  return 0;
}

int xfrm_trans_queue(struct skbuff *skb, int (*finish)(struct net_namespace *, struct sock *, struct skbuff *)) {
  return xfrm_trans_queue_net(dev_net(skb->dev), skb, finish);
}
