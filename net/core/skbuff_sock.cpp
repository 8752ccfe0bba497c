// Socket buffers meeting their socks: clones owned by the same sock, the
// socket error queue with transmit time stamps and wireless
// acknowledgements, splicing a buffer's bytes into a pipe and sending
// them through a sock.
#include "net/skbuff.h"
#include "skbuff_internal.h"
#include "net/dst.h"
#include "net/netdevice.h"
#include "net/sock.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/file.h"
#include "nolvo/printk.h"
#include "nolvo/splice.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uio.h"
#include "nolvo/user_namespace.h"

namespace {
// Turns transmit time stamps and wireless acknowledgements into records that are charged to the
// sock's receive memory and wait on its error queue, and frees the buffer when the queue refuses
// it. Taking a record off also keeps the sock's pending error in step with what is still queued.
// Splicing and sending walk a buffer in the same order: head data, fragments, chain. Splicing
// gathers page references into one batch for a pipe, while sending pushes the bytes into a sock
// until they are gone or it stops taking them.
constexpr int ENOMSG_NR = 42;
constexpr int SCM_TSTAMP_SND = 0;
// Time-stamping flags of a sock.
constexpr u16 SOF_TIMESTAMPING_OPT_ID = 0x80;
constexpr u16 SOF_TIMESTAMPING_OPT_TSONLY = 0x800;
constexpr u16 SOF_TIMESTAMPING_OPT_STATS = 0x1000;
constexpr u16 SOF_TIMESTAMPING_OPT_TX_SWHW = 0x4000;
constexpr u16 SOCK_STREAM_TYPE = 1;
constexpr u16 IPPROTO_TCP_NR = 6;
constexpr int CAP_NET_RAW_NR = 13;
constexpr unsigned int MSG_DONTWAIT_FLAG = 0x40;

bool sk_is_tcp_stream(const struct sock *sk) {
  return sk->type == SOCK_STREAM_TYPE && sk->protocol == IPPROTO_TCP_NR;
}
} // namespace

void sock_dump_owner(const char *level, struct sock *sk) {
  printk("%ssk family=%hu type=%u proto=%u\n", level, sk->common.family, sk->type, sk->protocol);
}

struct skbuff *skb_clone_sk(struct skbuff *skb) {
  struct sock *sk = skb->sk;
  // A count already at zero means the sock is being torn down and must not be revived, so such a
  // buffer gets no clone.
  if (!sk || !refcount_inc_not_zero(&sk->common.refcnt)) return nullptr;
  struct skbuff *clone = skb_clone(skb, SKB_ATOMIC);
  if (!clone) {
    sock_put(sk);
    return nullptr;
  }
  // The reference taken above now belongs to the clone, whose destructor gives it back.
  clone->sk = sk;
  clone->destructor = sock_efree;
  return clone;
}

// ---- the error queue -------------------------------------------------------------------------------

// The receive-memory charge of an error-queue buffer goes with it.
static void sock_rmem_free(struct skbuff *skb) { atomic_sub((int)skb->true_size, &skb->sk->backlog.recv_mem); }

// Returns 0 once the sock owns the buffer. On -12 nothing has changed and the caller still has to
// free it. The limit itself is refused: with 1000 bytes charged and a recv_buf of 1768, a buffer
// of true_size 768 does not fit.
int sock_queue_err_skb(struct sock *sk, struct skbuff *skb) {
  if ((unsigned int)atomic_read(&sk->backlog.recv_mem) + skb->true_size >= (unsigned int)READ_ONCE(sk->recv_buf))
    return -12;
  // An owner without a destructor would keep its charge forever.
  BUG_ON(skb->sk && !skb->destructor);
  // Settles the previous owner's charge through its destructor before the owner fields are
  // overwritten.
  skb_orphan(skb);
  skb->sk = sk;
  skb->destructor = sock_rmem_free;
  atomic_add((int)skb->true_size, &sk->backlog.recv_mem);
  skb->pkttype = PACKET_OUTGOING;
  // The route must outlive the current section: hold it for real.
  skb_dst_force(skb);
  // Queue last: from here a reader may dequeue and free the buffer at once, so its owner,
  // destructor and charge must already be in place.
  skb_queue_tail(&sk->error_queue, skb);
  if (!sock_flag(sk, sk_flag::dead)) sk->error_report(sk);
  return 0;
}

// Accepts null, which the dequeue below passes when the queue was empty.
static bool is_icmp_err_skb(struct skbuff *skb) {
  return skb && (skb_err(skb)->ee.ee_origin == SO_EE_ORIGIN_ICMP || skb_err(skb)->ee.ee_origin == SO_EE_ORIGIN_ICMP6);
}

// Makes pending_error follow the queue. With two ICMP records queued, taking the first sets it to
// the second's errno, and taking the second, with no ICMP record behind it, clears it to 0. Taking
// a record of another origin leaves it alone unless an ICMP record comes next.
struct skbuff *sock_dequeue_err_skb(struct sock *sk) {
  struct skb_queue *q = &sk->error_queue;
  struct skbuff *skb, *next = nullptr;
  bool icmp_next = false;
  {
    // The peek and the read of the next record need the same lock as the dequeue: once it is
    // dropped, another reader may take and free that record.
    spin_guard_irqsave g(&q->lock);
    skb = __skb_dequeue(q);
    if (skb && (next = skb_peek(q))) {
      icmp_next = is_icmp_err_skb(next);
      if (icmp_next) sk->pending_error = (int)skb_err(next)->ee.ee_errno;
    }
  }
  if (is_icmp_err_skb(skb) && !icmp_next) sk->pending_error = 0;
  if (next) sk->error_report(sk);
  return skb;
}

// ---- transmit time stamps -----------------------------------------------------------------------------

// "tstamp_allow_data": whether looped-back transmit time stamps may carry the packet's data.
int sysctl_tstamp_allow_data = 1;

// Stamps without packet data are allowed to everyone, as is data while the sysctl is on. Otherwise
// the opener of the socket's file needs the capability, and a sock without a socket or file is
// refused.
static bool skb_may_tx_timestamp(struct sock *sk, bool tsonly) {
  if (likely(READ_ONCE(sysctl_tstamp_allow_data) || tsonly)) return true;
  local_bh_disable();
  spin_lock(&sk->callback_lock);
  bool ret = sk->socket && sk->socket->file && file_ns_capable(sk->socket->file, &init_user_ns, CAP_NET_RAW_NR);
  spin_unlock(&sk->callback_lock);
  local_bh_enable();
  return ret;
}

// Consumes the buffer: it ends up on the error queue or is freed here.
static void skb_complete_tx_record(struct skbuff *skb, struct sock *sk, int tstype, bool opt_stats) {
  struct skb_err_cb *serr = skb_err(skb);
  memset(serr, 0, sizeof(*serr));
  serr->ee.ee_errno = ENOMSG_NR;
  serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
  serr->ee.ee_info = (u32)tstype;
  serr->has_opt_stats = opt_stats;
  serr->iif = skb->dev ? skb->dev->ifindex : 0;
  if (sk->tsflags & SOF_TIMESTAMPING_OPT_ID) {
    serr->ee.ee_data = skb_shinfo(skb)->tx_ts_key;
    // Makes the key relative to the sock's starting key: a tx_ts_key of 5000 with a tskey of 1000
    // reports 4000.
    if (sk_is_tcp_stream(sk)) serr->ee.ee_data -= sk->tskey;
  }
  if (sock_queue_err_skb(sk, skb)) kfree_skb(skb);
}

static struct skbuff *tcp_get_timestamping_opt_stats(const struct sock *sk, const struct skbuff *orig) {
  return tcp_opt_stats_record(sk, orig);
}

void __skb_tstamp_tx(struct skbuff *orig_skb, struct skb_hwtstamps *hwtstamps, struct sock *sk, int tstype) {
  if (!sk) return;
  // Without a hardware stamp while one is on its way, the device reports later.
  if (!hwtstamps && !(sk->tsflags & SOF_TIMESTAMPING_OPT_TX_SWHW) &&
      (skb_shinfo(orig_skb)->txflags & SKBTX_IN_PROGRESS))
    return;
  bool tsonly = sk->tsflags & SOF_TIMESTAMPING_OPT_TSONLY;
  if (!skb_may_tx_timestamp(sk, tsonly)) return;

  struct skbuff *skb;
  bool opt_stats = false;
  if (tsonly) {
    if (sk_is_tcp_stream(sk) && (sk->tsflags & SOF_TIMESTAMPING_OPT_STATS)) {
      skb = tcp_get_timestamping_opt_stats(sk, orig_skb);
      opt_stats = true;
    } else {
      skb = alloc_skb(0, SKB_ATOMIC);
    }
    if (!skb) return;
    // A fresh record has its own shinfo, so the flags and the key must be copied over; the clone
    // below shares the original's.
    skb_shinfo(skb)->txflags = skb_shinfo(orig_skb)->txflags & SKBTX_ANY_TSTAMP;
    skb_shinfo(skb)->tx_ts_key = skb_shinfo(orig_skb)->tx_ts_key;
  } else {
    skb = skb_clone(orig_skb, SKB_ATOMIC);
    if (!skb) return;
  }
  // One stamp is stored per record: the device's in shinfo, or else the current real time in the
  // buffer itself.
  if (hwtstamps)
    skb_shinfo(skb)->hw_timestamp = hwtstamps->hwtstamp;
  else
    skb->timestamp = (u64)ktime_get_real();
  skb_complete_tx_record(skb, sk, tstype, opt_stats);
}

void skb_tstamp_tx(struct skbuff *orig_skb, struct skb_hwtstamps *hwtstamps) {
  __skb_tstamp_tx(orig_skb, hwtstamps, orig_skb->sk, SCM_TSTAMP_SND);
}

// Consumes `skb` itself instead of a copy. It carries the packet's data, hence the false for the
// permission check.
void skb_complete_tx_timestamp(struct skbuff *skb, struct skb_hwtstamps *hwtstamps) {
  struct sock *sk = skb->sk;
  // Queueing orphans the buffer, which may drop its hold on the sock; this reference keeps the
  // sock alive until queueing is done.
  if (sk && skb_may_tx_timestamp(sk, false) && refcount_inc_not_zero(&sk->common.refcnt)) {
    skb_shinfo(skb)->hw_timestamp = hwtstamps->hwtstamp;
    skb_complete_tx_record(skb, sk, SCM_TSTAMP_SND, false);
    sock_put(sk);
    return;
  }
  kfree_skb(skb);
}

void skb_complete_wifi_ack(struct skbuff *skb, bool acked) {
  struct sock *sk = skb->sk;
  // Starts as a failure, so a buffer with no sock, or with one already going away, is freed below.
  int err = 1;
  skb->wifi_ack_valid = 1;
  skb->wifi_ack = acked;
  struct skb_err_cb *serr = skb_err(skb);
  memset(serr, 0, sizeof(*serr));
  serr->ee.ee_errno = ENOMSG_NR;
  serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
  if (sk && refcount_inc_not_zero(&sk->common.refcnt)) {
    err = sock_queue_err_skb(sk, skb);
    sock_put(sk);
  }
  if (err) kfree_skb(skb);
}

// ---- splicing ------------------------------------------------------------------------------------------------

namespace {

// Progress shared by the whole walk, chained buffers included: offset runs down to zero first,
// then len.
struct splice_walk {
  struct page_batch *spd;
  struct sock *sk;
  unsigned int offset;   // bytes still to skip
  unsigned int len;      // bytes still to collect
};

// Head bytes that cannot be lent in place go into the sock's page fragment.
struct page *linear_to_page(struct page *page, unsigned int *len, unsigned int *offset, struct sock *sk) {
  // May copy less than asked when the fragment has little room left; *len then tells the caller
  // how much, and its loop comes back for the rest.
  struct page_frag *pfrag = &sk->frag;
  if (!sk_page_frag_refill(sk, pfrag)) return nullptr;
  *len = min(*len, (unsigned int)(pfrag->size - pfrag->offset));
  memcpy((u8 *)page_address(pfrag->page) + pfrag->offset, (u8 *)page_address(page) + *offset, *len);
  *offset = pfrag->offset;
  // Moves past the copied bytes, so that later users of the fragment do not overwrite what the
  // pipe is going to read.
  pfrag->offset = (u16)(pfrag->offset + *len);
  return pfrag->page;
}

// True when the collection must end.
bool spd_fill_page(struct splice_walk *w, struct page *page, unsigned int *len, unsigned int offset, bool linear) {
  struct page_batch *spd = w->spd;
  if (unlikely(spd->nr_pages == (int)MAX_SKB_FRAGS)) return true;
  if (linear) {
    page = linear_to_page(page, len, &offset, w->sk);
    if (!page) return true;
  }
  int n = spd->nr_pages;
  // A piece that starts where the last entry ends extends that entry: offset 0 with length 100
  // takes in a piece at offset 100 of the same page. The entry already holds its page reference,
  // so no second one is taken.
  if (n && spd->pages[n - 1] == page && spd->partial[n - 1].offset + spd->partial[n - 1].len == offset) {
    spd->partial[n - 1].len += *len;
    return false;
  }
  get_page(page);
  spd->pages[n] = page;
  spd->partial[n].len = *len;
  spd->partial[n].offset = offset;
  spd->nr_pages = n + 1;
  return false;
}

// Skips first, then collects. With offset 100 and len 50, a 60-byte head is passed over and leaves
// offset 40; a 200-byte fragment then gives its bytes 40 to 89. Returns true when the walk must
// stop.
bool splice_segment(struct splice_walk *w, struct page *page, unsigned int poff, unsigned int plen, bool linear) {
  if (!w->len) return true;
  if (w->offset >= plen) {
    w->offset -= plen;
    return false;
  }
  poff += w->offset;
  plen -= w->offset;
  w->offset = 0;
  do {
    unsigned int flen = min(w->len, plen);
    if (spd_fill_page(w, page, &flen, poff, linear)) return true;
    poff += flen;
    plen -= flen;
    w->len -= flen;
  } while (w->len && plen);
  return false;
}

bool splice_bits(struct splice_walk *w, struct skbuff *skb) {
  // A page-fragment head whose data area nobody shares is lent in place.
  bool locked = !skb->head_is_frag || skb_cloned(skb);
  if (splice_segment(w, virt_to_page(skb->data), (unsigned int)((unsigned long)skb->data & ~PAGE_MASK),
                     skb_headlen(skb), locked))
    return true;
  struct shinfo *sh = skb_shinfo(skb);
  for (unsigned int i = 0; i < sh->nr_frags; i++) {
    struct frag_desc *f = &sh->frags[i];
    if (splice_segment(w, f->page, f->offset, f->size, false)) return true;
  }
  for (struct skbuff *it = sh->frag_chain; it; it = it->next)
    if (splice_bits(w, it)) return true;
  return false;
}

// Drops the reference spd_fill_page took, for an entry that does not reach the pipe.
void sock_spd_release(struct page_batch *spd, unsigned int i) { put_page(spd->pages[i]); }

} // namespace

int skb_splice_bits(struct skbuff *skb, struct sock *sk, unsigned int offset, struct pipe_info *pipe,
                    unsigned int len, unsigned int flags) {
  struct partial_page partial[MAX_SKB_FRAGS];
  struct page *pages[MAX_SKB_FRAGS];
  struct page_batch spd = {pages, partial, 0, MAX_SKB_FRAGS, &nosteal_pipe_buf_ops, sock_spd_release};
  struct splice_walk w = {&spd, sk, offset, len};
  // The result is not needed: a full batch or a failed copy only ends the collection early, and
  // what was gathered still goes out, so fewer than len bytes may be spliced.
  splice_bits(&w, skb);
  if (!spd.nr_pages) return 0;
  return (int)splice_to_pipe(pipe, &spd);
}

// ---- sending through a sock ----------------------------------------------------------------------------------

int skb_send_sock_locked(struct sock *sk, struct skbuff *skb, int offset, int len) {
  int orig_len = len, ret = 0;
  struct skbuff *head = skb;
  for (;;) {
    // The head data, as messages.
    while (offset < (int)skb_headlen(skb) && len) {
      int slen = min(len, (int)skb_headlen(skb) - offset);
      struct kvec kv = {skb->data + offset, (size_t)slen};
      struct sock_msg msg;
      memset(&msg, 0, sizeof(msg));
      msg.flags = MSG_DONTWAIT_FLAG;
      ret = kernel_sendmsg_locked(sk, &msg, &kv, 1, (size_t)slen);
      if (ret <= 0) goto error;
      offset += ret;
      len -= ret;
    }
    if (!len) break;

    // The fragments, as pages.
    offset -= (int)skb_headlen(skb);
    // The head loop ends with bytes left only once offset has reached the head's length, so it is
    // now a non-negative position within the fragments. For a 100-byte head and fragments of 200
    // and 300, offset 350 becomes 250, then 50 into the second fragment.
    struct shinfo *sh = skb_shinfo(skb);
    unsigned int i = 0;
    for (; i < sh->nr_frags; i++) {
      if (offset < (int)sh->frags[i].size) break;
      offset -= (int)sh->frags[i].size;
    }
    for (; len && i < sh->nr_frags; i++) {
      struct frag_desc *f = &sh->frags[i];
      int slen = min(len, (int)f->size - offset);
      while (slen) {
        ret = kernel_sendpage_locked(sk, f->page, (int)f->offset + offset, (size_t)slen, MSG_DONTWAIT_FLAG);
        if (ret <= 0) goto error;
        len -= ret;
        offset += ret;
        slen -= ret;
      }
      // Only the first fragment sent can start in its middle. If all were skipped instead, the
      // remaining offset carries on into the next chained buffer.
      offset = 0;
    }
    if (!len) break;

    // Then the chain of the first buffer, buffer by buffer.
    if (skb == head && skb_has_chain(skb))
      skb = skb_chain_first(skb);
    else if (skb != head && skb->next)
      skb = skb->next;
    else
      break;
  }
  // Less than asked for when the buffers ran out before len did.
  return orig_len - len;
error:
  // Once some bytes are sent, the caller gets their count instead of the error, so it can resume
  // after them.
  return orig_len == len ? ret : orig_len - len;
}
