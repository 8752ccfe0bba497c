// Corked IPv6 datagrams: the data of one datagram is queued in buffers
// sized so that each can become a fragment as it is (bytes past a buffer's
// 8-aligned fragment boundary move to the next one), then joined into one
// packet with a chain of buffers, given its extension headers and IPv6
// header and sent; and the one-shot form on a private queue.
#include "net/addrconf.h"
#include "net/ip_cork.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/sock_cmsg.h"
#include "net/socket.h"
#include "net/zerocopy.h"
#include "net/xfrm.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned int MSG_PROBE = 0x10;
constexpr unsigned int MSG_CONFIRM = 0x800;
constexpr u16 SOF_TIMESTAMPING_OPT_ID = 0x80;
constexpr unsigned int MSG_ZEROCOPY_SEND = 0x4000000;  // lend the user's pages instead of copying
constexpr u32 IPCORK_ALLFRAG = 0x2;                     // every packet of the datagram is fragmented
constexpr u32 RTAX_FEATURE_ALLFRAG = 0x8;
constexpr int MAX_UNJUMBO = 65535 + 40;     // the largest packet without a jumbo payload
constexpr int FRAG_HDR_LEN = 8;
constexpr int PAGED_LINEAR_PART = 176;      // linear bytes of a buffer whose data goes into pages
constexpr int LARGE_LINEAR_BUFFER = 16128;  // from this size on, a scatter-gather device gets page data

struct inet6_device *route_idev(struct route_dst *dst) {
  struct inet6_device *idev = rt6_of(dst)->idev;
  return idev ? idev : (dst->dev ? __in6_dev_get(dst->dev) : nullptr);
}

bool route_allfrag(const struct route_dst *dst) {
  return (dst_metrics_ptr(dst)[RTAX_FEATURES - 1] & RTAX_FEATURE_ALLFRAG) != 0;
}

// Path-MTU modes 0, 1 and 5 let the datagram be fragmented here.
bool local_frag_ok(const struct ipv6_sock_info *np) {
  return np->pmtu_mode == 0 || np->pmtu_mode == 1 || np->pmtu_mode == 5;
}

// A copy of one option header ((second byte + 1) * 8 bytes); true when
// there is none to copy or the copy was made.
bool dup_block(u8 **to, const u8 *from, gfp_t gfp) {
  *to = nullptr;
  if (!from) return true;
  size_t len = ((size_t)from[1] + 1) * 8;
  *to = (u8 *)kmalloc(len, gfp);
  if (!*to) return false;
  memcpy(*to, from, len);
  return true;
}

void options_free(struct ipv6_tx_options *opt) {
  if (!opt) return;
  kfree(opt->hopopt);
  kfree(opt->dst0opt);
  kfree(opt->srcrt);
  kfree(opt->dst1opt);
  kfree(opt);
}

void cork_release(struct inet_cork_state *cork, struct ipv6_cork_state *v6cork) {
  options_free(v6cork->opt);
  v6cork->opt = nullptr;
  dst_release(cork->dst);
  cork->dst = nullptr;
  cork->flags &= ~IPCORK_ALLFRAG;
  v6cork->fl = {};
}

int cork_setup(struct sock *sk, struct inet_cork_state *cork, struct ipv6_cork_state *v6cork,
               const struct ipv6_send_params *params, struct route_dst *dst, const struct flowi6 *fl6) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  if (const struct ipv6_tx_options *opt = params->opt) {
    if (WARN_ON(v6cork->opt)) return -EINVAL;
    auto *copy = (struct ipv6_tx_options *)kzalloc(sizeof(struct ipv6_tx_options), sk->allocation);
    if (!copy) return -ENOBUFS;
    // The record alone: its headers are separate allocations.
    copy->tot_len = (int)sizeof(struct ipv6_tx_options);
    copy->opt_flen = opt->opt_flen;
    copy->opt_nflen = opt->opt_nflen;
    if (!dup_block(&copy->dst0opt, opt->dst0opt, sk->allocation) ||
        !dup_block(&copy->dst1opt, opt->dst1opt, sk->allocation) ||
        !dup_block(&copy->hopopt, opt->hopopt, sk->allocation) ||
        !dup_block(&copy->srcrt, opt->srcrt, sk->allocation)) {
      options_free(copy);
      return -ENOBUFS;
    }
    v6cork->opt = copy;
  }
  dst_hold(dst);
  cork->dst = dst;
  cork->addr = 0;
  cork->opt = nullptr;
  v6cork->fl = *fl6;
  v6cork->hop_limit = (u8)params->hop_limit;
  v6cork->tclass = (u8)params->tclass;
  // A transport-mode bundle is sized by the route it ends in; a tunnel by its own entry.
  struct route_dst *sized = dst->xfrm && !(dst->flags & DST_XFRM_TUNNEL) ? xfrm_dst_of(dst)->path : dst;
  unsigned int mtu = np->pmtu_mode >= 3 ? dst->dev->mtu : sized->ops->mtu(sized);
  if (np->frag_limit && np->frag_limit < mtu) mtu = np->frag_limit;
  cork->fragsize = mtu;
  cork->gso_size = params->gso_size;
  cork->tx_flags = 0;
  __sock_tx_timestamp(params->tsflags, &cork->tx_flags);
  if (sock_flag(sk, sk_flag::wifi_status)) cork->tx_flags |= SKBTX_WIFI_STATUS;
  cork->mark = fl6->mark;
  // A bundle's all-fragment demand is its innermost route's.
  if (route_allfrag(dst->xfrm ? xfrm_dst_of(dst)->path : dst)) cork->flags |= IPCORK_ALLFRAG;
  cork->length = 0;
  cork->transmit_time = params->transmit_time;
  return 0;
}

// The room a buffer may fill: the whole MTU while the datagram fits it
// unfragmented, else up to the fragment boundary.
int buffer_limit(const struct inet_cork_state *cork, int mtu, int maxfraglen) {
  return cork->length <= mtu && !(cork->flags & IPCORK_ALLFRAG) ? mtu : maxfraglen;
}

int max_fraglen(int mtu, int fragheaderlen) { return ((mtu - fragheaderlen) & ~7) + fragheaderlen - FRAG_HDR_LEN; }

// The sock owns a plainly allocated buffer; its size is charged with the
// call's other additions when the call ends.
void own_buffer(struct skbuff *skb, struct sock *sk, int *wmem_delta) {
  if (!sk_fullsock(sk)) {
    skb_set_owner_w(skb, sk);
    return;
  }
  skb->sk = sk;
  skb->destructor = sock_wfree;
  if (sk->tx_hash) {
    skb->hash = sk->tx_hash;
    skb->hash_is_l4 = 1;
    skb->hash_is_sw = 0;
  }
  *wmem_delta += (int)skb->true_size;
}

// Appends length bytes (after transhdrlen bytes of transport header when
// this starts the datagram) to queue.
int append_to_queue(struct sock *sk, const struct flowi6 *fl6, struct skb_queue *queue,
                    struct inet_cork_state *cork, struct ipv6_cork_state *v6cork, struct page_frag *pfrag,
                    ip_getfrag_fn getfrag, void *from, int length, int transhdrlen, unsigned int flags,
                    const struct ipv6_send_params *params) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct route_dst *dst = cork->dst;
  struct rt6_entry *rt = rt6_of(dst);
  struct net_device *dev = dst->dev;
  const struct ipv6_tx_options *opt = v6cork->opt;
  struct skbuff *skb = skb_peek_tail(queue);
  int exthdrlen = 0, dst_exthdrlen = 0;
  if (!skb) {
    exthdrlen = opt ? opt->opt_flen : 0;
    dst_exthdrlen = (int)dst->header_len - (int)rt->nfheader_len;
  }
  bool paged = cork->gso_size != 0;
  int mtu = cork->gso_size ? MAX_UNJUMBO : (int)cork->fragsize;
  const int orig_mtu = mtu;
  // A socket that asked for identified time stamps numbers its sends, each
  // call one; the datagram's first buffer carries the number.
  u32 tskey = 0;
  if ((cork->tx_flags & SKBTX_ANY_TSTAMP) && (sk->tsflags & SOF_TIMESTAMPING_OPT_ID)) tskey = sk->tskey++;
  int hh_len = (int)ip6_link_reserve(dev);
  bool allfrag = route_allfrag(dst);
  int opt_flen = opt ? opt->opt_flen : 0, opt_nflen = opt ? opt->opt_nflen : 0;
  int fragheaderlen = 40 + (int)rt->nfheader_len + opt_nflen;
  int headersize = 40 + opt_flen + opt_nflen + (allfrag ? FRAG_HDR_LEN : 0) + (int)rt->nfheader_len;
  bool sg = (dev->features & NETIF_F_SG) != 0;
  int trailer = (int)dst->trailer_len;
  int maxfraglen = 0;
  bool dontfrag = params->dontfrag < 0 ? np->no_frag : params->dontfrag != 0;
  u8 csummode = CHECKSUM_NONE;
  bool zc = false, uarg_ref = false, first = !skb;
  struct zc_record *uarg = nullptr;
  struct skbuff *skb_prev = nullptr;
  int offset = 0, err = 0;
  int wmem_delta = 0;  // what this call adds to the sock's write memory

  if (mtu <= fragheaderlen || fragheaderlen + ((mtu - fragheaderlen) & ~7) <= FRAG_HDR_LEN ||
      headersize + transhdrlen > mtu)
    goto emsgsize;
  maxfraglen = max_fraglen(mtu, fragheaderlen);
  if (cork->length + length > mtu - headersize && dontfrag &&
      (sk->protocol == NEXTHDR_UDP || sk->protocol == 255)) {  // UDP or raw
    dgram_note_path_mtu(sk, fl6, (u32)(mtu - headersize + 40));
    goto emsgsize;
  }
  if (cork->length + length > (local_frag_ok(np) ? MAX_UNJUMBO : mtu) - headersize) goto emsgsize;
  if (transhdrlen && sk->protocol == NEXTHDR_UDP && headersize == 40 && length <= mtu - headersize &&
      (!(flags & MSG_MORE) || cork->gso_size) && (dev->features & (NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM)))
    csummode = CHECKSUM_PARTIAL;

  if ((flags & MSG_ZEROCOPY_SEND) && length && sock_flag(sk, sk_flag::zerocopy)) {
    struct zc_record *cur = skb ? skb_zc_record(skb) : nullptr;
    uarg = sock_zerocopy_realloc(sk, (size_t)length, cur);
    if (!uarg) return -ENOBUFS;
    uarg_ref = uarg != cur;
    if (sg && csummode == CHECKSUM_PARTIAL) {
      paged = zc = true;  // the user's pages are lent, not copied
    } else {
      uarg->zerocopy = 0;  // copied after all; the record still reports completion
      if (skb) cork_zc_attach(skb, uarg, &uarg_ref);
    }
  }

  cork->length += length;
  while (length > 0) {
    int copy = 0;
    if (skb) {
      copy = buffer_limit(cork, mtu, maxfraglen) - (int)skb->len;
      if (copy < length) copy = maxfraglen - (int)skb->len;
    }
    if (!skb || copy <= 0) {
      // A new buffer: the bytes of the previous one beyond its fragment boundary move over.
      int fraggap = skb ? (int)skb->len - maxfraglen : 0;
      if (fraggap < 0) fraggap = 0;
      if ((!skb || !skb_prev) && !(dst->flags & DST_XFRM_TUNNEL)) {
        // The first buffer leaves room for the route's own headers; a
        // tunnel route's MTU already does.
        mtu = skb ? orig_mtu : orig_mtu - (int)dst->header_len;
        maxfraglen = max_fraglen(mtu, fragheaderlen);
      }
      skb_prev = skb;
      int datalen = length + fraggap;
      if (datalen > buffer_limit(cork, mtu, maxfraglen) - fragheaderlen)
        datalen = maxfraglen - fragheaderlen - trailer;
      int fraglen = datalen + fragheaderlen;
      int extra = hh_len + dst_exthdrlen + trailer + FRAG_HDR_LEN;
      int alloclen, pagedlen = 0;
      if ((flags & MSG_MORE) && !sg) {
        alloclen = mtu;
      } else if (!paged && (fraglen + extra < LARGE_LINEAR_BUFFER || !sg)) {
        alloclen = fraglen;
      } else {
        alloclen = fraglen < PAGED_LINEAR_PART ? fraglen : PAGED_LINEAR_PART;
        pagedlen = fraglen - alloclen;
      }
      if (datalen != length + fraggap) {
        // Not the last buffer: the trailer's room holds data.
        datalen += trailer;
        fraglen = datalen + fragheaderlen;
      }
      copy = datalen - transhdrlen - fraggap - pagedlen;
      if (copy < 0) {
        err = -EINVAL;
        goto error;
      }
      if (transhdrlen) {
        skb = sock_alloc_send_skb(sk, (unsigned long)(alloclen + extra), (flags & MSG_DONTWAIT) != 0, &err);
      } else {
        skb = nullptr;
        if (sk_wmem_alloc_get(sk) + wmem_delta <= 2 * sk->send_buf)
          skb = alloc_skb((unsigned int)(alloclen + extra), sk->allocation);
        if (!skb) err = -ENOBUFS;
      }
      if (!skb) goto error;
      skb->protocol = eth_proto(ETH_P_IPV6);
      skb->ip_summed = csummode;
      skb->csum = 0;
      skb_reserve(skb, hh_len + FRAG_HDR_LEN + dst_exthdrlen);
      u8 *data = skb_put(skb, (unsigned int)(fraglen - pagedlen));
      skb_set_network_header(skb, exthdrlen);
      data += fragheaderlen;
      skb->transport_off = (u16)(skb->network_off + fragheaderlen);
      if (fraggap) {
        skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, data + transhdrlen, fraggap);
        skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
        data += fraggap;
        pskb_trim(skb_prev, (unsigned int)maxfraglen);
      }
      if (copy > 0 && getfrag(from, (char *)data + transhdrlen, offset, copy, fraggap, skb) < 0) {
        kfree_skb(skb);
        err = -EFAULT;
        goto error;
      }
      if (!skb->destructor) own_buffer(skb, sk, &wmem_delta);
      offset += copy;
      length -= copy + transhdrlen;
      transhdrlen = 0;
      exthdrlen = 0;
      dst_exthdrlen = 0;
      if (first) {
        skb_shinfo(skb)->txflags = cork->tx_flags;
        skb_shinfo(skb)->tx_ts_key = tskey;
        if (flags & MSG_CONFIRM) skb->neigh_confirm_pending = 1;
        first = false;
      }
      if (uarg) cork_zc_attach(skb, uarg, &uarg_ref);
      __skb_queue_tail(queue, skb);
      continue;
    }
    if (copy > length) copy = length;
    if (!sg && skb_tailroom(skb) >= copy) {
      unsigned int off = skb->len;
      if (getfrag(from, (char *)skb_put(skb, (unsigned int)copy), offset, copy, (int)off, skb) < 0) {
        skb_trim(skb, off);
        err = -EFAULT;
        goto error;
      }
    } else if (!zc) {
      err = cork_copy_to_page_fragment(sk, skb, pfrag, getfrag, from, offset, &copy, &wmem_delta);
      if (err) goto error;
    } else {
      cork_zc_attach(skb, uarg, &uarg_ref);
      err = skb_zerocopy_iter_dgram(skb, (struct sock_msg *)from, copy);
      if (err < 0) goto error;
      err = 0;
    }
    offset += copy;
    length -= copy;
  }
  if (wmem_delta) refcount_add(wmem_delta, &sk->send_mem);
  return 0;

error:
  if (uarg) sock_zerocopy_put_abort(uarg, uarg_ref);
  cork->length -= length;
  ip6_stats_inc(sock_net(sk), route_idev(dst), IP6_MIB_OUTDISCARDS);
  if (wmem_delta) refcount_add(wmem_delta, &sk->send_mem);
  return err;
emsgsize: {
  int pmtu = mtu - headersize + 40;
  dgram_queue_local_error(sk, EMSGSIZE, fl6, (u32)(pmtu > 0 ? pmtu : 0));
  return -EMSGSIZE;
}
}

void queue_purge(struct skb_queue *queue) {
  while (struct skbuff *skb = __skb_dequeue_tail(queue)) {
    if (skb_dst(skb)) {
      struct route_dst *dst = skb_dst(skb);
      ip6_stats_inc(dev_net(dst->dev), route_idev(dst), IP6_MIB_OUTDISCARDS);
    }
    kfree_skb(skb);
  }
}

} // namespace

int ip6_append_data(struct sock *sk, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen,
                    struct ipv6_send_params *params, struct flowi6 *fl6, struct route_dst *dst, unsigned int flags) {
  struct inet_sock *inet = inet_sk(sk);
  struct ipv6_sock_info *np = inet6_sk(sk);
  if (flags & MSG_PROBE) return 0;
  if (skb_queue_empty(&sk->write_queue)) {
    if (!dst) return -EINVAL;
    int err = cork_setup(sk, &inet->cork, &np->cork, params, dst, fl6);
    if (err) return err;
    if (params->opt) {
      length += params->opt->opt_flen;
      transhdrlen += params->opt->opt_flen;
    }
  } else {
    fl6 = &np->cork.fl;
    transhdrlen = 0;
  }
  return append_to_queue(sk, fl6, &sk->write_queue, &inet->cork, &np->cork, sk_page_frag(sk), getfrag, from,
                         length, transhdrlen, flags, params);
}

struct skbuff *ip6_build_corked_packet(struct sock *sk, struct skb_queue *queue, struct inet_cork_state *cork,
                                       struct ipv6_cork_state *v6cork) {
  struct skbuff *skb = __skb_dequeue(queue);
  if (skb) {
    struct net_namespace *net = sock_net(sk);
    struct ipv6_sock_info *np = inet6_sk(sk);
    struct route_dst *dst = cork->dst;
    struct inet6_device *idev = route_idev(dst);
    const struct flowi6 *fl6 = &v6cork->fl;
    if (skb->data < skb_network_header(skb)) __skb_pull(skb, (unsigned int)skb_network_offset(skb));
    unsigned int hlen = (unsigned int)(skb->transport_off - skb->network_off);
    struct skbuff **tail = &skb_shinfo(skb)->frag_chain;
    while (struct skbuff *tmp = __skb_dequeue(queue)) {
      __skb_pull(tmp, hlen);
      *tail = tmp;
      tail = &tmp->next;
      skb->len += tmp->len;
      skb->paged_len += tmp->len;
      skb->true_size += tmp->true_size;
      tmp->destructor = nullptr;
      tmp->sk = nullptr;
    }
    skb->local_frag_ok = local_frag_ok(np);
    struct in6_addr final_dst = fl6->daddr;
    struct in6_addr *daddr = &final_dst;
    __skb_pull(skb, hlen);
    u8 proto = fl6->proto;
    if (const struct ipv6_tx_options *opt = v6cork->opt) {
      if (opt->opt_flen) ipv6_push_frag_opts(skb, opt, &proto);
      if (opt->opt_nflen) exthdr_push_unfragmentable(skb, opt, &proto, &daddr);
    }
    u8 *h = skb_push(skb, 40);
    skb_reset_network_header(skb);
    __be32 label = ip6_flowlabel_for_packet(net, skb, fl6->flowlabel, ip6_auto_flowlabel_enabled(net, np), fl6);
    __be32 word = __builtin_bswap32(0x60000000u | ((u32)v6cork->tclass << 20)) | label;
    memcpy(h, &word, 4);
    h[4] = h[5] = 0;  // local output fills the payload length
    h[6] = proto;
    h[7] = v6cork->hop_limit;
    memcpy(h + 8, &fl6->saddr, 16);
    memcpy(h + 24, daddr, 16);
    skb->priority = sk->priority;
    skb->mark = cork->mark;
    skb->timestamp = cork->transmit_time;
    dst_hold(dst);
    skb_dst_set(skb, dst);
    ip6_stats_inc(net, idev, IP6_MIB_OUTPKTS);
    ip6_stats_add(net, idev, IP6_MIB_OUTOCTETS, skb->len);
    if (fl6->proto == NEXTHDR_ICMP) {
      u8 type = 0;
      if (!skb_copy_bits(skb, skb_transport_offset(skb), &type, 1)) icmp6_out_count(net, idev, type);
    }
  }
  cork_release(cork, v6cork);
  return skb;
}

int ip6_send_packet(struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  struct net_namespace *net = dev_net(dst->dev);
  struct inet6_device *idev = route_idev(dst);
  if (idev) in6_dev_hold(idev);
  int err = ip6_local_out(net, skb->sk, skb);
  if (err > 0) err = err == 2 ? 0 : -ENOBUFS;  // congestion notified is no failure
  if (err) ip6_stats_inc(net, idev, IP6_MIB_OUTDISCARDS);
  if (idev) in6_dev_put(idev);
  return err;
}

int ip6_push_pending_frames(struct sock *sk) {
  struct skbuff *skb = ip6_build_corked_packet(sk, &sk->write_queue, &inet_sk(sk)->cork, &inet6_sk(sk)->cork);
  return skb ? ip6_send_packet(skb) : 0;
}

void ip6_flush_pending_frames(struct sock *sk) {
  queue_purge(&sk->write_queue);
  cork_release(&inet_sk(sk)->cork, &inet6_sk(sk)->cork);
}

struct skbuff *ip6_make_packet(struct sock *sk, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen,
                               struct ipv6_send_params *params, struct flowi6 *fl6, struct route_dst *dst,
                               unsigned int flags, struct inet_cork_state *cork) {
  if (flags & MSG_PROBE) return nullptr;
  if (!dst) return (struct skbuff *)ERR_PTR(-EINVAL);
  struct skb_queue queue;
  skb_queue_head_init(&queue);
  struct ipv6_cork_state v6cork = {};
  cork->flags = 0;
  cork->addr = 0;
  cork->opt = nullptr;
  cork->dst = nullptr;
  int err = cork_setup(sk, cork, &v6cork, params, dst, fl6);
  if (err) {
    cork_release(cork, &v6cork);
    return (struct skbuff *)ERR_PTR(err);
  }
  if (params->dontfrag < 0) params->dontfrag = (s8)inet6_sk(sk)->no_frag;
  if (params->opt) {
    length += params->opt->opt_flen;
    transhdrlen += params->opt->opt_flen;
  }
  err = append_to_queue(sk, fl6, &queue, cork, &v6cork, sk_page_frag(sk), getfrag, from, length, transhdrlen, flags,
                        params);
  if (err) {
    queue_purge(&queue);
    cork_release(cork, &v6cork);
    return (struct skbuff *)ERR_PTR(err);
  }
  return ip6_build_corked_packet(sk, &queue, cork, &v6cork);
}
