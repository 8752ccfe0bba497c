// Corked IPv4 datagrams: the data of one datagram is queued in buffers of
// the fragment size as the sender hands it over (so that fragmenting it
// later only puts headers in front), then joined into one packet with a
// chain of buffers, given its header and sent; and the one-shot form with
// a private queue, and the reply segments of control sockets.
#include "net/icmp.h"
#include "net/ip_cork.h"
#include "net/l3mdev.h"
#include "route_internal.h"
#include "net/inet_sock.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/socket.h"
#include "net/sock_cmsg.h"
#include "net/sock.h"
#include "net/zerocopy.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"

// Adds len bytes of page at offset to the buffer's page fragments, growing
// the last fragment when the bytes follow it in the same page.
bool cork_append_page_fragment(struct skbuff *skb, struct page *page, unsigned int offset, unsigned int len) {
  struct shinfo *sh = skb_shinfo(skb);
  unsigned int i = sh->nr_frags;
  if (i && sh->frags[i - 1].page == page && sh->frags[i - 1].offset + sh->frags[i - 1].size == offset) {
    sh->frags[i - 1].size += len;
    return true;
  }
  if (i >= MAX_SKB_FRAGS) return false;
  get_page(page);
  sh->frags[i] = {page, len, offset};
  sh->nr_frags = (u8)(i + 1);
  return true;
}

// Paged bytes added to a queued buffer count in its size and are charged to the sock.
void cork_account_paged(struct sock *sk, struct skbuff *skb, unsigned int len) {
  skb->len += len;
  skb->paged_len += len;
  skb->true_size += len;
  refcount_add((int)len, &sk->send_mem);
}

// Copies up to *copy bytes of the sender's data into the page-fragment
// cache's page and adds them to the buffer as page data; *copy becomes what
// fitted in the cache's page.
int cork_copy_to_page_fragment(struct sock *sk, struct skbuff *skb, struct page_frag *pfrag, ip_getfrag_fn getfrag,
                               void *from, int offset, int *copy, int *wmem_delta) {
  if (!sk_page_frag_refill(sk, pfrag)) return -ENOMEM;
  // A buffer whose slots are full takes no more, before anything is copied.
  const struct shinfo *sh = skb_shinfo(skb);
  unsigned int i = sh->nr_frags;
  bool extends = i && sh->frags[i - 1].page == pfrag->page &&
                 sh->frags[i - 1].offset + sh->frags[i - 1].size == (unsigned int)pfrag->offset;
  if (!extends && i >= MAX_SKB_FRAGS) return -EMSGSIZE;
  int len = *copy < pfrag->size - pfrag->offset ? *copy : pfrag->size - pfrag->offset;
  if (getfrag(from, (char *)page_address(pfrag->page) + pfrag->offset, offset, len, (int)skb->len, skb) < 0)
    return -EFAULT;
  cork_append_page_fragment(skb, pfrag->page, pfrag->offset, (unsigned int)len);
  pfrag->offset = (u16)(pfrag->offset + len);
  if (wmem_delta) {
    // Charged with the call's other additions when it ends.
    skb->len += (unsigned int)len;
    skb->paged_len += (unsigned int)len;
    skb->true_size += (unsigned int)len;
    *wmem_delta += len;
  } else {
    cork_account_paged(sk, skb, (unsigned int)len);
  }
  *copy = len;
  return 0;
}

// Points a buffer without a record at the send's record: the reference the
// record came with goes to the first such buffer, later ones take their own.
void cork_zc_attach(struct skbuff *skb, struct zc_record *rec, bool *have_ref) {
  if (skb_zcopy(skb)) return;
  if (*have_ref) *have_ref = false;
  else refcount_inc(&rec->refs);
  skb_shinfo(skb)->zc_arg = rec;
  skb_shinfo(skb)->txflags |= SKBTX_ZEROCOPY_FRAG;
}

namespace {

constexpr unsigned int IPCORK_OPT = 1;
constexpr u16 SOF_TIMESTAMPING_OPT_ID = 0x80;
constexpr unsigned int MSG_PROBE = 0x10;
constexpr unsigned int MSG_CONFIRM = 0x800;
constexpr unsigned int MSG_ZEROCOPY_SEND = 0x4000000;  // lend the user's pages instead of copying
constexpr int PAGED_LINEAR_PART = 176;      // linear bytes of a buffer whose data goes into pages
constexpr int LARGE_LINEAR_BUFFER = 16128;  // from this size on, a scatter-gather device gets page data
constexpr size_t CORK_OPTIONS_SIZE = sizeof(struct ip_option_info) + 40;

// Path MTU modes: use the path MTU, and ignore DF locally.
bool use_path_mtu(const struct inet_sock *inet) { return inet->pmtu_mode < 3; }
bool ignore_df_locally(const struct inet_sock *inet) {
  return inet->pmtu_mode == 0 || inet->pmtu_mode == 1 || inet->pmtu_mode == 5;
}

void cork_release(struct inet_cork_state *cork) {
  cork->flags &= ~IPCORK_OPT;
  kfree(cork->opt);
  cork->opt = nullptr;
  dst_release(cork->dst);
  cork->dst = nullptr;
}

int ip_cork_setup(struct sock *sk, struct inet_cork_state *cork, struct ip_send_cookie *ipc, struct ipv4_route **rtp) {
  struct ipv4_route *rt = *rtp;
  if (!rt) return -EFAULT;
  if (ipc->opt) {
    if (!cork->opt) {
      cork->opt = (struct ip_option_info *)kmalloc(CORK_OPTIONS_SIZE, sk->allocation);
      if (!cork->opt) return -ENOBUFS;
    }
    memcpy(cork->opt, ipc->opt, sizeof(struct ip_option_info) + ipc->opt->opt_len);
    cork->flags |= IPCORK_OPT;
    cork->addr = ipc->addr;
  }
  cork->fragsize = use_path_mtu(inet_sk(sk)) ? ipv4_route_mtu(&rt->dst) : rt->dst.dev->mtu;
  if (cork->fragsize < 68) return -ENETUNREACH;
  cork->gso_size = ipc->gso_size;
  cork->dst = &rt->dst;
  *rtp = nullptr;  // the cork owns the route now
  cork->length = 0;
  cork->ttl = ipc->ttl;
  cork->tos = ipc->tos;
  cork->mark = ipc->mark;
  cork->priority = ipc->priority;
  cork->transmit_time = ipc->transmit_time;
  cork->tx_flags = 0;
  __sock_tx_timestamp(ipc->tsflags, &cork->tx_flags);
  return 0;
}

// Appends length bytes of data (after transhdrlen bytes of transport header
// when this starts the datagram) to the queue, in buffers of the fragment
// size: into a buffer's own room on a device without scatter-gather, else
// into page fragments (the sock's page-fragment cache, or the user's own
// pages for a zero-copy send).
int ip_append_data_core(struct sock *sk, struct ipv4_flow_key *fl, struct skb_queue *queue,
                        struct inet_cork_state *cork, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen,
                        unsigned int flags) {
  struct inet_sock *inet = inet_sk(sk);
  struct ipv4_route *rt = (struct ipv4_route *)cork->dst;
  struct net_device *dev = rt->dst.dev;
  const struct ip_option_info *opt = (cork->flags & IPCORK_OPT) ? cork->opt : nullptr;
  unsigned int hh_len = ip_link_reserve(dev);
  int fragheaderlen = (int)sizeof(struct ipv4_header) + (opt ? opt->opt_len : 0);
  int mtu = cork->gso_size ? 65535 : (int)cork->fragsize;
  int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
  int maxnonfragsize = ignore_df_locally(inet) ? 65535 : mtu;
  if (cork->length + length > maxnonfragsize - fragheaderlen) {
    ip_local_error_queue(sk, EMSGSIZE, fl->destination, inet_dport(sk), (u32)(mtu - (opt ? opt->opt_len : 0)));
    return -EMSGSIZE;
  }
  u8 csummode = CHECKSUM_NONE;
  if (transhdrlen && length + fragheaderlen <= mtu && (dev->features & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM)) &&
      (!(flags & MSG_MORE) || cork->gso_size))
    csummode = CHECKSUM_PARTIAL;
  bool sg = (dev->features & NETIF_F_SG) != 0;
  bool paged = cork->gso_size != 0, zc = false, uarg_ref = false;
  struct skbuff *skb = skb_peek_tail(queue);
  struct zc_record *uarg = nullptr;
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
  struct page_frag *pfrag = sk_page_frag(sk);
  cork->length += length;
  int offset = 0, err = 0;
  bool first = !skb;
  while (length > 0) {
    int copy = skb ? mtu - (int)skb->len : 0;
    if (skb && copy < length) copy = maxfraglen - (int)skb->len;
    if (!skb || copy <= 0) {
      // A new buffer: the bytes of the previous one beyond the fragment size move over.
      struct skbuff *skb_prev = skb;
      int fraggap = skb_prev ? (int)skb_prev->len - maxfraglen : 0;
      int datalen = length + fraggap;
      if (datalen > mtu - fragheaderlen) datalen = maxfraglen - fragheaderlen;
      int fraglen = datalen + fragheaderlen;
      int extra = (int)hh_len + 15;
      if (datalen == length + fraggap) extra += rt->dst.trailer_len;  // the last buffer
      // The linear part; with paged data (and for large buffers on a
      // scatter-gather device) the rest goes into page fragments below.
      int alloclen, pagedlen = 0;
      if ((flags & MSG_MORE) && !sg) {
        alloclen = mtu;
      } else if (!paged && (fraglen + extra < LARGE_LINEAR_BUFFER || !sg)) {
        alloclen = fraglen;
      } else {
        alloclen = fraglen < PAGED_LINEAR_PART ? fraglen : PAGED_LINEAR_PART;
        pagedlen = fraglen - alloclen;
      }
      int chunk = datalen - transhdrlen - (fraggap > 0 ? fraggap : 0) - pagedlen;
      if (chunk < 0) {
        err = -EINVAL;
        goto error;
      }
      if (transhdrlen) {
        skb = sock_alloc_send_skb(sk, (unsigned long)(alloclen + extra), (flags & MSG_DONTWAIT) != 0, &err);
      } else {
        skb = nullptr;
        if (sk_wmem_alloc_get(sk) <= 2 * sk->send_buf) skb = alloc_skb((unsigned int)(alloclen + extra), sk->allocation);
        if (skb) skb_set_owner_w(skb, sk);
        else err = -ENOBUFS;
      }
      if (!skb) goto error;
      skb->ip_summed = csummode;
      skb->csum = 0;
      skb_reserve(skb, (int)hh_len);
      u8 *data = skb_put(skb, (unsigned int)(fraglen - pagedlen));
      skb_reset_network_header(skb);
      skb->transport_off = (u16)(skb->network_off + fragheaderlen);
      data += fragheaderlen;
      if (fraggap > 0) {
        skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, data + transhdrlen, fraggap);
        skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
        data += fraggap;
        pskb_trim(skb_prev, (unsigned int)maxfraglen);
      } else {
        fraggap = 0;
      }
      if (chunk > 0 && getfrag(from, (char *)data + transhdrlen, offset, chunk, fraggap, skb) < 0) {
        err = -EFAULT;
        kfree_skb(skb);
        goto error;
      }
      offset += chunk;
      length -= chunk + transhdrlen;
      transhdrlen = 0;
      csummode = CHECKSUM_NONE;
      if (first) {
        skb_shinfo(skb)->txflags = cork->tx_flags;
        // A socket that asked for identified time stamps numbers its datagrams.
        if ((cork->tx_flags & SKBTX_ANY_TSTAMP) && (sk->tsflags & SOF_TIMESTAMPING_OPT_ID))
          skb_shinfo(skb)->tx_ts_key = sk->tskey++;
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
      // Also where a buffer without scatter-gather has no room left: its
      // device gets the data made linear on the way out.
      err = cork_copy_to_page_fragment(sk, skb, pfrag, getfrag, from, offset, &copy);
      if (err) goto error;
    } else {
      cork_zc_attach(skb, uarg, &uarg_ref);
      err = skb_zerocopy_iter_dgram(skb, (struct sock_msg *)from, copy);
      if (err < 0) goto error;
    }
    offset += copy;
    length -= copy;
  }
  return 0;
error:
  if (uarg) sock_zerocopy_put_abort(uarg, uarg_ref);
  cork->length -= length;
  ip_stats_inc(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
  return err;
}

// Joins the queued buffers into one packet with its header; the cork is released.
struct skbuff *ip_make_packet(struct sock *sk, struct ipv4_flow_key *fl, struct skb_queue *queue,
                              struct inet_cork_state *cork) {
  struct skbuff *skb = __skb_dequeue(queue);
  if (!skb) goto out;
  {
    struct inet_sock *inet = inet_sk(sk);
    struct net_namespace *net = sock_net(sk);
    struct ipv4_route *rt = (struct ipv4_route *)cork->dst;
    struct skbuff **tail = &skb_shinfo(skb)->frag_chain;
    if (skb->data < skb_network_header(skb)) __skb_pull(skb, (unsigned int)skb_network_offset(skb));
    unsigned int hlen = (unsigned int)(skb->transport_off - skb->network_off);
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
    skb->local_frag_ok = ignore_df_locally(inet);
    bool df = inet->pmtu_mode == 2 || inet->pmtu_mode == 3 ||
              (skb->len <= ipv4_route_mtu(&rt->dst) && ip_dont_fragment(inet, &rt->dst));
    const struct ip_option_info *opt = (cork->flags & IPCORK_OPT) ? cork->opt : nullptr;
    int ttl = cork->ttl ? cork->ttl : rt->route_type == RTN_MULTICAST ? inet->mc_ttl : ip_select_ttl(inet, &rt->dst);
    struct ipv4_header *iph = ip_hdr(skb);
    iph->ver_ihl = 0x45;
    iph->tos = cork->tos != -1 ? (u8)cork->tos : inet->tos;
    iph->frag_off = df ? __builtin_bswap16(IP_DF) : 0;
    iph->ttl = (u8)ttl;
    iph->protocol = (u8)sk->protocol;
    iph->saddr = fl->source;
    iph->daddr = fl->destination;
    ip_select_ident_for_socket(net, skb, sk, 1);
    if (opt) {
      iph->ver_ihl = (u8)(0x40 | (5 + opt->opt_len / 4));
      ip_options_write(skb, opt, cork->addr, rt, false);
    }
    skb->priority = cork->tos != -1 ? cork->priority : sk->priority;
    skb->mark = cork->mark;
    skb->timestamp = cork->transmit_time;
    skb_dst_set(skb, cork->dst);
    cork->dst = nullptr;
    if (sk->protocol == 1) icmp_count_sent(net, icmp_hdr(skb)->type);
  }
out:
  cork_release(cork);
  return skb;
}

} // namespace

int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct skbuff *skb) {
  auto *msg = (struct sock_msg *)from;
  if (skb->ip_summed == CHECKSUM_PARTIAL) return _copy_from_iter_full(to, (size_t)len, &msg->iter) ? 0 : -EFAULT;
  u32 csum = 0;
  if (csum_and_copy_from_iter(to, (size_t)len, &csum, &msg->iter) != (size_t)len) return -EFAULT;
  skb->csum = csum_block_add(skb->csum, csum, odd);
  return 0;
}

int ip_append_to_socket(struct sock *sk, struct ipv4_flow_key *fl, ip_getfrag_fn getfrag, void *from, int length,
                        int transhdrlen, struct ip_send_cookie *cookie, struct ipv4_route **rtp, unsigned int flags) {
  struct inet_sock *inet = inet_sk(sk);
  if (flags & MSG_PROBE) return 0;
  if (skb_queue_empty(&sk->write_queue)) {
    int err = ip_cork_setup(sk, &inet->cork, cookie, rtp);
    if (err) return err;
  } else {
    transhdrlen = 0;
  }
  return ip_append_data_core(sk, fl, &sk->write_queue, &inet->cork, getfrag, from, length, transhdrlen, flags);
}

namespace {

u32 page_checksum(struct page *page, unsigned int offset, unsigned int len) {
  void *vaddr = kmap_atomic(page);
  u32 csum = csum_partial((const char *)vaddr + offset, (int)len, 0);
  kunmap_atomic(vaddr);
  return csum;
}

} // namespace

int ip_append_page_data(struct sock *sk, struct ipv4_flow_key *fl, struct page *page, int offset, size_t size,
                        unsigned int flags) {
  struct inet_sock *inet = inet_sk(sk);
  if (inet->hdrincl) return -EPERM;
  if (flags & MSG_PROBE) return 0;
  struct skbuff *skb = skb_peek_tail(&sk->write_queue);
  if (!skb) return -EINVAL;
  struct inet_cork_state *cork = &inet->cork;
  struct ipv4_route *rt = (struct ipv4_route *)cork->dst;
  struct net_device *dev = rt->dst.dev;
  if (!(dev->features & NETIF_F_SG)) return -EOPNOTSUPP;
  const struct ip_option_info *opt = (cork->flags & IPCORK_OPT) ? cork->opt : nullptr;
  unsigned int hh_len = ip_link_reserve(dev);
  int fragheaderlen = (int)sizeof(struct ipv4_header) + (opt ? opt->opt_len : 0);
  int mtu = cork->gso_size ? 65535 : (int)cork->fragsize;
  int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
  int maxnonfragsize = ignore_df_locally(inet) ? 65535 : mtu;
  if (size > 65535 || cork->length + (int)size > maxnonfragsize - fragheaderlen) {
    ip_local_error_queue(sk, EMSGSIZE, fl->destination, inet_dport(sk), (u32)(mtu - (opt ? opt->opt_len : 0)));
    return -EMSGSIZE;
  }
  cork->length += (int)size;
  int err = 0;
  while (size > 0) {
    int len = mtu - (int)skb->len;
    if (len < (int)size) len = maxfraglen - (int)skb->len;
    if (len <= 0) {
      // A continuation buffer: the bytes of the previous one beyond the fragment size move over.
      struct skbuff *skb_prev = skb;
      int fraggap = (int)skb_prev->len - maxfraglen;
      skb = sock_wmalloc(sk, (unsigned long)fragheaderlen + hh_len + fraggap + 15, 1, sk->allocation);
      if (!skb) {
        err = -ENOBUFS;
        goto error;
      }
      skb->ip_summed = CHECKSUM_NONE;
      skb->csum = 0;
      skb_reserve(skb, (int)hh_len);
      u8 *data = skb_put(skb, (unsigned int)(fragheaderlen + fraggap));
      skb_reset_network_header(skb);
      skb->transport_off = (u16)(skb->network_off + fragheaderlen);
      if (fraggap) {
        skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, data + fragheaderlen, fraggap);
        skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
        pskb_trim(skb_prev, (unsigned int)maxfraglen);
      }
      __skb_queue_tail(&sk->write_queue, skb);
      continue;
    }
    if (len > (int)size) len = (int)size;
    if (!cork_append_page_fragment(skb, page, (unsigned int)offset, (unsigned int)len)) {
      err = -EMSGSIZE;
      goto error;
    }
    if (skb->ip_summed == CHECKSUM_NONE)
      skb->csum = csum_block_add(skb->csum, page_checksum(page, (unsigned int)offset, (unsigned int)len), (int)skb->len);
    cork_account_paged(sk, skb, (unsigned int)len);
    offset += len;
    size -= (size_t)len;
  }
  return 0;
error:
  cork->length -= (int)size;
  ip_stats_inc(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
  return err;
}

int ip_send_packet(struct net_namespace *net, struct skbuff *skb) {
  int err = ip_local_out(net, skb->sk, skb);
  if (err > 0) err = err == 2 ? 0 : -ENOBUFS;  // congestion notified is no failure
  if (err) ip_stats_inc(net, IPSTATS_MIB_OUTDISCARDS);
  return err;
}

int ip_push_pending(struct sock *sk, struct ipv4_flow_key *fl) {
  struct skbuff *skb = ip_make_packet(sk, fl, &sk->write_queue, &inet_sk(sk)->cork);
  return skb ? ip_send_packet(sock_net(sk), skb) : 0;
}

struct skbuff *ip_finish_pending(struct sock *sk, struct ipv4_flow_key *fl) {
  return ip_make_packet(sk, fl, &sk->write_queue, &inet_sk(sk)->cork);
}

void ip_flush_pending(struct sock *sk) {
  while (struct skbuff *skb = __skb_dequeue(&sk->write_queue)) kfree_skb(skb);
  cork_release(&inet_sk(sk)->cork);
}

struct skbuff *ip_make_packet_oneshot(struct sock *sk, struct ipv4_flow_key *fl, ip_getfrag_fn getfrag, void *from,
                                      int length, int transhdrlen, struct ip_send_cookie *cookie,
                                      struct ipv4_route **rtp, struct inet_cork_state *cork, unsigned int flags) {
  if (flags & MSG_PROBE) return nullptr;
  struct skb_queue queue;
  skb_queue_head_init(&queue);
  cork->flags = 0;
  cork->addr = 0;
  cork->opt = nullptr;
  cork->dst = nullptr;
  int err = ip_cork_setup(sk, cork, cookie, rtp);
  if (!err) err = ip_append_data_core(sk, fl, &queue, cork, getfrag, from, length, transhdrlen, flags);
  if (err) {
    while (struct skbuff *skb = __skb_dequeue(&queue)) kfree_skb(skb);
    cork_release(cork);
    return (struct skbuff *)ERR_PTR(err);
  }
  return ip_make_packet(sk, fl, &queue, cork);
}

namespace {

// Copies the reply's bytes and sums them into the packet's running sum.
int ip_reply_copy(void *from, char *to, int offset, int len, int odd, struct skbuff *skb) {
  auto *arg = (const struct ip_reply_arg *)from;
  u32 csum = csum_partial_copy_generic((const u8 *)arg->data + offset, to, len);
  skb->csum = csum_block_add(skb->csum, csum, odd);
  return 0;
}

} // namespace

void ip_send_reply_segment(struct sock *sk, struct skbuff *skb, const struct ip_option_info *sopt, __be32 daddr,
                           __be32 saddr, const struct ip_reply_arg *arg, unsigned int len, u64 transmit_time) {
  struct net_namespace *net = sock_net(sk);
  u8 optbuf[sizeof(struct ip_option_info) + 40];
  auto *replyopts = (struct ip_option_info *)optbuf;
  if (ip_options_reply(net, replyopts, skb, sopt)) return;
  struct ip_send_cookie ipc = {};
  ipc.tos = -1;
  ipc.addr = daddr;
  ipc.transmit_time = transmit_time;
  if (replyopts->opt_len) {
    ipc.opt = replyopts;
    if (replyopts->srr_at) daddr = replyopts->first_hop;
  }
  // The reply's own interface, else the L3 master the packet came in through.
  struct ipv4_flow_key fl = {};
  fl.out_ifindex = arg->bound_dev_if;
  if (!fl.out_ifindex && netif_index_is_l3_master(net, skb->iif)) fl.out_ifindex = skb->iif;
  // With "fwmark_reflect" the reply carries the mark of what it answers.
  fl.mark = icmp_settings(net)->fwmark_reflect && skb->mark ? skb->mark : sk->mark;
  fl.tos = arg->tos & 0x1e;
  fl.scope = RT_SCOPE_UNIVERSE;
  fl.protocol = ip_hdr(skb)->protocol;
  fl.flow_flags = arg->flags;
  fl.destination = daddr;
  fl.source = saddr;
  fl.uid = arg->uid;
  const u8 *th = skb_transport_header(skb);
  memcpy(&fl.source_port, th + 2, 2);  // the received destination port
  memcpy(&fl.dest_port, th, 2);
  struct ipv4_route *rt = ip_route_output_flow(net, &fl, sk);
  if (IS_ERR(rt)) return;
  inet_sk(sk)->tos = arg->tos & ~3;
  sk->protocol = ip_hdr(skb)->protocol;
  sk->common.bound_ifindex = arg->bound_dev_if;
  sk->send_buf = sysctl_wmem_default;
  int err = ip_append_to_socket(sk, &fl, ip_reply_copy, (void *)arg, (int)len, 0, &ipc, &rt, MSG_DONTWAIT);
  if (err) {
    ip_flush_pending(sk);
  } else {
    struct skbuff *nskb = skb_peek(&sk->write_queue);
    if (nskb) {
      if (arg->csumoffset >= 0) {
        __sum16 *field = (__sum16 *)skb_transport_header(nskb) + arg->csumoffset;
        *field = csum_fold(csum_add(nskb->csum, arg->csum));
      }
      nskb->ip_summed = CHECKSUM_NONE;
      ip_push_pending(sk, &fl);
    }
  }
  ip_rt_put(rt);
}
