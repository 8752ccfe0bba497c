// TCP's offloads: cutting a super-segment into MSS-sized segments with
// their own sequence numbers, flags and checksums, and deciding which
// received segments receive coalescing may merge.
#include "net/gro.h"
#include "net/gso.h"
#include "net/inet_sock.h"
#include "net/route.h"
#include "net/tcp.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/string.h"

namespace {

// The 32-bit word at offset 12: data offset, flags and window, in network order.
inline constexpr u32 word_flag(u8 flag) { return (u32)flag << 16; }
inline constexpr u32 TCP_FLAG_CWR = word_flag(TCPHDR_CWR), TCP_FLAG_URG = word_flag(TCPHDR_URG),
                     TCP_FLAG_PSH = word_flag(TCPHDR_PSH), TCP_FLAG_RST = word_flag(TCPHDR_RST),
                     TCP_FLAG_SYN = word_flag(TCPHDR_SYN), TCP_FLAG_FIN = word_flag(TCPHDR_FIN);

u32 flag_word(const void *th) {
  u32 w;
  memcpy(&w, (const u8 *)th + 12, 4);
  return __builtin_bswap32(w);
}
void set_flag_word(void *th, u32 v) {
  v = __builtin_bswap32(v);
  memcpy((u8 *)th + 12, &v, 4);
}
u32 word_at(const void *p, unsigned int off) {
  u32 w;
  memcpy(&w, (const u8 *)p + off, 4);
  return w;
}

bool seq_before(u32 a, u32 b) { return (s32)(a - b) < 0; }

// The software stamp goes to the segment that carries the stamped byte.
void move_tx_stamp(struct skbuff *skb, u32 ts_seq, u32 seq, unsigned int mss) {
  for (; skb; skb = skb->next, seq += mss) {
    if (seq_before(ts_seq, seq + mss)) {
      skb_shinfo(skb)->txflags |= SKBTX_SW_TSTAMP;
      skb_shinfo(skb)->tx_ts_key = ts_seq;
      return;
    }
  }
}

// Completes a segment's checksum field holding the pseudo-header sum.
void finish_segment_check(struct skbuff *skb, struct tcp_header *th) {
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    skb->csum_begin_off = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_field_off = 16;
    gso_reset_checksum(skb, ~(__wsum)th->check);
  } else {
    th->check = gso_make_checksum(skb, ~(__wsum)th->check);
  }
}

__sum16 adjust_check(__sum16 check, u32 delta) {
  return (__sum16)~csum_fold(csum_add((__wsum)check, __builtin_bswap32(delta)));
}

} // namespace

struct skbuff *tcp_gso_segment(struct skbuff *skb, netdev_features_t features) {
  struct skbuff *segs = (struct skbuff *)ERR_PTR(-EINVAL);
  struct skbuff *gso_skb = skb;
  struct tcp_header *th = tcp_hdr(skb);
  unsigned int thlen = tcp_doff(th) * 4;
  u32 sum_truesize = 0;
  if (thlen < sizeof(struct tcp_header) || !pskb_may_pull(skb, thlen)) return segs;
  th = tcp_hdr(skb);
  u32 oldlen = (u16)~skb->len;
  __skb_pull(skb, thlen);
  unsigned int mss = skb_shinfo(skb)->gso_size;
  if (unlikely(skb->len <= mss)) return segs;

  if (skb_gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
    // The device segments it: only the count, which an untrusted source may have got wrong.
    skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(skb->len, mss);
    return nullptr;
  }

  bool copy_destructor = gso_skb->destructor == tcp_tx_buffer_free;
  bool queue_change_ok = gso_skb->queue_change_ok;
  skb->queue_change_ok = 0;

  segs = skb_segment(skb, features);
  if (IS_ERR(segs)) return segs;
  segs->queue_change_ok = queue_change_ok;
  // Segments that are themselves super-segments (partial segmentation).
  if (skb_shinfo(segs)->gso_size) mss *= skb_shinfo(segs)->gso_segs;

  u32 delta = oldlen + thlen + mss;
  skb = segs;
  th = tcp_hdr(skb);
  u32 seq = __builtin_bswap32(th->seq);
  if (skb_shinfo(gso_skb)->txflags & SKBTX_SW_TSTAMP) move_tx_stamp(segs, skb_shinfo(gso_skb)->tx_ts_key, seq, mss);

  __sum16 newcheck = adjust_check(th->check, delta);
  while (skb->next) {
    th->flags &= (u8)~(TCPHDR_FIN | TCPHDR_PSH);
    th->check = newcheck;
    finish_segment_check(skb, th);
    seq += mss;
    if (copy_destructor) {
      skb->destructor = gso_skb->destructor;
      skb->sk = gso_skb->sk;
      sum_truesize += skb->true_size;
    }
    skb = skb->next;
    th = tcp_hdr(skb);
    th->seq = __builtin_bswap32(seq);
    th->flags &= (u8)~TCPHDR_CWR;
  }

  // The socket is charged until the last segment is freed.
  if (copy_destructor) {
    struct sock *sk = gso_skb->sk;
    skb_destructor_fn d = gso_skb->destructor;
    gso_skb->sk = skb->sk;
    gso_skb->destructor = skb->destructor;
    skb->sk = sk;
    skb->destructor = d;
    sum_truesize += skb->true_size;
    int diff = (int)(sum_truesize - gso_skb->true_size);
    if (likely(diff >= 0))
      refcount_add(diff, &sk->send_mem);
    else
      WARN_ON_ONCE(refcount_sub_and_test(-diff, &sk->send_mem));
  }

  delta = oldlen + (u32)(skb->tail - skb_transport_header(skb)) + skb->paged_len;
  th->check = adjust_check(th->check, delta);
  finish_segment_check(skb, th);
  return segs;
}

struct skbuff *tcp4_gso_segment(struct skbuff *skb, netdev_features_t features) {
  if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV4)) return (struct skbuff *)ERR_PTR(-EINVAL);
  if (!pskb_may_pull(skb, sizeof(struct tcp_header))) return (struct skbuff *)ERR_PTR(-EINVAL);
  if (unlikely(skb->ip_summed != CHECKSUM_PARTIAL)) {
    const struct ipv4_header *iph = ip_hdr(skb);
    tcp_hdr(skb)->check = 0;
    skb->ip_summed = CHECKSUM_PARTIAL;
    __tcp_v4_send_check(skb, iph->saddr, iph->daddr);
  }
  return tcp_gso_segment(skb, features);
}

// ---- receive coalescing ------------------------------------------------------------------------------------

struct skbuff *tcp_gro_receive(struct list_head *head, struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb);
  struct skbuff *pp = nullptr, *p;
  const struct tcp_header *th, *th2;
  unsigned int off = (unsigned int)cb->parse_off, thlen, len, mss = 1;
  u32 flags;
  bool flush = true;

  th = (const struct tcp_header *)gro_header(skb, sizeof(struct tcp_header));
  if (!th) goto out;
  thlen = tcp_doff(th) * 4;
  if (thlen < sizeof(struct tcp_header)) goto out;
  th = (const struct tcp_header *)gro_header(skb, thlen);
  if (!th) goto out;
  gro_pull(skb, th, thlen);
  len = skb->len - (unsigned int)cb->parse_off;
  flags = flag_word(th);

  list_for_each_entry(p, head, list_link) {
    if (!gro_cb_of(p)->maybe_same_flow) continue;
    th2 = (const struct tcp_header *)(p->data + off);
    if (word_at(th, 0) != word_at(th2, 0)) {
      gro_cb_of(p)->maybe_same_flow = 0;
      continue;
    }
    goto found;
  }
  p = nullptr;
  goto out_check_final;

found: {
  struct gro_cb *pcb = gro_cb_of(p);
  u32 bad = pcb->no_merge;
  bad |= flags & TCP_FLAG_CWR;
  bad |= (flags ^ flag_word(th2)) & ~(TCP_FLAG_CWR | TCP_FLAG_FIN | TCP_FLAG_PSH);
  bad |= th->ack_seq ^ th2->ack_seq;
  for (unsigned int i = sizeof(struct tcp_header); i < thlen; i += 4) bad |= word_at(th, i) ^ word_at(th2, i);
  // A second packet whose id moved on: the flow's ids increment after all.
  if (pcb->ip_id_delta != 1 || pcb->seg_count != 1 || !pcb->ip_id_atomic)
    bad |= pcb->ip_id_delta;
  else
    pcb->ip_id_atomic = 0;
  mss = skb_shinfo(p)->gso_size;
  bad |= (len - 1) >= mss;
  bad |= (__builtin_bswap32(th2->seq) + (p->len - (unsigned int)pcb->parse_off)) ^ __builtin_bswap32(th->seq);
  if (bad || skb_gro_merge(p, skb)) {
    mss = 1;
    goto out_check_final;
  }
  set_flag_word((void *)th2, flag_word(th2) | (flags & (TCP_FLAG_FIN | TCP_FLAG_PSH)));
}

out_check_final:
  flush = len < mss;
  flush |= (flags & (TCP_FLAG_URG | TCP_FLAG_PSH | TCP_FLAG_RST | TCP_FLAG_SYN | TCP_FLAG_FIN)) != 0;
  if (p && (!cb->maybe_same_flow || flush)) pp = p;
out:
  if (flush) cb->no_merge = 1;
  return pp;
}

int tcp_gro_complete(struct skbuff *skb) {
  struct tcp_header *th = tcp_hdr(skb);
  skb->csum_begin_off = (u16)((u8 *)th - skb->head);
  skb->csum_field_off = 16;
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb_shinfo(skb)->gso_segs = gro_cb_of(skb)->seg_count;
  if (th->flags & TCPHDR_CWR) skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
  if (skb->encapsulated) skb->inner_transport_off = skb->transport_off;
  return 0;
}

namespace {

// The generic receive checksum rules with the IPv4 pseudo header.
bool tcp4_gro_checksum_ok(struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb);
  if (cb->csum_units) {
    cb->csum_units--;
    return true;
  }
  const struct ipv4_header *iph = ip_hdr(skb);
  __wsum pseudo = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - (unsigned int)cb->parse_off,
                                     IPPROTO_TCP_NUM, 0);
  if (cb->csum_ok) return csum_fold(csum_add(cb->gro_csum, pseudo)) == 0;
  cb->gro_csum = pseudo;
  return __skb_gro_checksum_complete(skb) == 0;
}

} // namespace

struct skbuff *tcp4_gro_receive(struct list_head *head, struct skbuff *skb) {
  if (!gro_cb_of(skb)->no_merge && !tcp4_gro_checksum_ok(skb)) {
    gro_cb_of(skb)->no_merge = 1;
    return nullptr;
  }
  return tcp_gro_receive(head, skb);
}

int tcp4_gro_complete(struct skbuff *skb, int thoff) {
  const struct ipv4_header *iph = ip_hdr(skb);
  skb_set_transport_header(skb, thoff);
  struct tcp_header *th = tcp_hdr(skb);
  th->check = (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - (unsigned int)thoff, IPPROTO_TCP_NUM, 0);
  skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV4 | (gro_cb_of(skb)->ip_id_atomic ? SKB_GSO_TCP_FIXEDID : 0);
  return tcp_gro_complete(skb);
}

// Registered by the IPv4 offload start-up.
const struct net_offload tcpv4_offload = {tcp4_gso_segment, tcp4_gro_receive, tcp4_gro_complete, 0};
