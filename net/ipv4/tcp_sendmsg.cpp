// The send path: user data copied into buffers on the write queue, each
// grown up to the size goal in page fragments (or, for a zero-copy send,
// the user's own pages lent as fragments under a completion record), and
// the decision to push them now or hold them back (Nagle, cork, MSG_MORE
// and auto-corking).
#include "net/tcp.h"
#include "af_inet_internal.h"
#include "net/checksum.h"
#include "net/netdevice.h"
#include "net/sock_cmsg.h"
#include "net/socket.h"
#include "net/stream.h"
#include "net/tcp_cong.h"
#include "net/tcp_recovery.h"
#include "net/skb_ext.h"
#include "net/zerocopy.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/uio.h"

// The network core's "max_skb_frags" setting.
extern int sysctl_max_skb_frags;

namespace {

constexpr unsigned int MSG_NO_SHARED_FRAGS = 0x80000;
constexpr unsigned int MSG_ZEROCOPY = 0x4000000;
constexpr unsigned int MSG_FASTOPEN = 0x20000000;
// Transmit-timestamp requests of the socket's time-stamping flags.
constexpr u16 TS_TX_HARDWARE = 0x1, TS_TX_SOFTWARE = 0x2, TS_TX_SCHED = 0x100, TS_TX_ACK = 0x200;
constexpr u16 TS_TX_RECORD_MASK = TS_TX_HARDWARE | TS_TX_SOFTWARE | TS_TX_SCHED | TS_TX_ACK;
// The page-fragment limit per buffer.
unsigned int max_skb_frags() { return (unsigned int)READ_ONCE(sysctl_max_skb_frags); }

void count_ext(struct sock *sk, unsigned int field) { inet_net_defaults(sock_net(sk))->mib.ext[field]++; }

bool forced_push(const struct tcp_sock *tp) { return after(tp->write_seq, tp->pushed_seq + (tp->max_snd_wnd >> 1)); }

void mark_push(struct tcp_sock *tp, struct skbuff *skb) {
  TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
  tp->pushed_seq = tp->write_seq;
}

bool should_autocork(struct sock *sk, struct skbuff *skb, int size_goal) {
  return (int)skb->len < size_goal && tcp_net(sock_net(sk))->tcp_autocorking && !tcp_rtx_queue_empty(sk) &&
         refcount_read(&sk->send_mem) > skb->true_size;
}

bool passive_fastopen(const struct sock *sk) {
  return sk->common.state == TCP_SYN_RECV_STATE && tcp_sk(sk)->fastopen_rsk != nullptr;
}

// Linear room left for data: none once the buffer has fragments, and never the kept-back tail.
int linear_room(const struct skbuff *skb) {
  int room = skb_tailroom(skb) - (int)skb->reserved_tailroom;
  return room > 0 ? room : 0;
}

void set_nospace(struct sock *sk) {
  if (sk->socket) set_bit(SOCK_NOSPACE, &sk->socket->flags);
}

} // namespace

void tcp_free_fastopen_request(struct tcp_sock *tp) {
  kfree(tp->fastopen_req);
  tp->fastopen_req = nullptr;
}

unsigned int tcp_send_size_goal(struct sock *sk, int *size_goal, int flags) {
  struct tcp_sock *tp = tcp_sk(sk);
  int mss_now = (int)tcp_current_mss(sk);
  if (flags & MSG_OOB) {
    *size_goal = mss_now;
    return (unsigned int)mss_now;
  }
  int goal = (int)sk->gso_max_size - 1 - (int)MAX_TCP_HEADER;
  // At most half the peer's largest window.
  int cutoff = tp->max_snd_wnd > TCP_MSS_DEFAULT ? (int)(tp->max_snd_wnd >> 1) : (int)tp->max_snd_wnd;
  if (cutoff && goal > cutoff) goal = max(cutoff, 68 - (int)tp->hdr_len);
  // The segment count is kept while the goal stays within one MSS of it.
  int size = tp->gso_max_segs * mss_now;
  if (goal < size || goal >= size + mss_now) {
    int segs = goal > 0 ? goal / mss_now : 0;
    tp->gso_max_segs = (u16)min(segs, (int)sk->gso_max_segs);
    size = tp->gso_max_segs * mss_now;
  }
  *size_goal = max(size, mss_now);
  return (unsigned int)mss_now;
}

namespace {

// Charges a new send buffer's true size: always with force_schedule, else as
// memory scheduling decides.  A refused charge frees the buffer.
bool charge_send_buffer(struct sock *sk, struct skbuff *skb, bool force_schedule) {
  if (force_schedule) {
    tcp_forced_mem_charge(sk, (int)skb->true_size);
    return true;
  }
  if (sk_wmem_schedule(sk, (int)skb->true_size)) return true;
  __kfree_skb(skb);
  return false;
}

} // namespace

struct skbuff *tcp_new_send_buffer(struct sock *sk, int size, gfp_t gfp, bool force_schedule) {
  struct skbuff *skb = sk->tx_skb_cache;
  if (!size && skb) {
    // The kept buffer, emptied: its whole data area counts again.  It was
    // uncharged when it left the queues, so it is charged like a new one.
    sk->tx_skb_cache = nullptr;
    skb->true_size = skb_truesize(skb_end_offset(skb));
    pskb_trim(skb, 0);
    skb->tcp_anchor = {nullptr, nullptr};
    skb_shinfo(skb)->txflags = 0;
    __builtin_memset(skb->control_block, 0, sizeof(skb->control_block));
    return charge_send_buffer(sk, skb, force_schedule) ? skb : nullptr;
  }
  size = (size + 3) & ~3;
  if (sk_under_memory_pressure(sk) && sk->prepaid_mem > SK_MEM_QUANTUM) {
    // Give back whole quanta of the reserve, keeping at least a byte.
    __sk_mem_reclaim(sk, (sk->prepaid_mem - 1) & ~(SK_MEM_QUANTUM - 1));
  }
  skb = alloc_skb_fclone((unsigned int)size + MAX_TCP_HEADER, gfp);
  if (!skb) {
    if (sk->common.proto->enter_memory_pressure) sk->common.proto->enter_memory_pressure(sk);
    if (!(sk->user_locks & SOCK_SNDBUF_LOCK))
      WRITE_ONCE(sk->send_buf, max(min(sk->send_buf, sk->queued_send >> 1), SOCK_MIN_SNDBUF));
    return nullptr;
  }
  if (!charge_send_buffer(sk, skb, force_schedule)) return nullptr;
  skb_reserve(skb, MAX_TCP_HEADER);
  // Exactly size bytes of linear room are the caller's; the rest is kept back.
  skb->reserved_tailroom = (u32)(skb_tailroom(skb) - size);
  __builtin_memset(skb->control_block, 0, sizeof(skb->control_block));
  return skb;
}

int tcp_copy_user_to_buffer(struct sock *sk, struct iov_iter *from, struct skbuff *skb, u8 *dest, int len) {
  if (skb->ip_summed == CHECKSUM_NONE) {
    // The data lands at the buffer's current end: its sum is added there.
    u32 csum = 0;
    if (csum_and_copy_from_iter(dest, (size_t)len, &csum, from) != (size_t)len) return -EFAULT;
    skb->csum = csum_block_add(skb->csum, csum, (int)skb->len);
  } else if (sk->route_caps & NETIF_F_NOCACHE_COPY) {
    if (_copy_from_iter_nocache(dest, (size_t)len, from) != (size_t)len) return -EFAULT;
  } else if (_copy_from_iter(dest, (size_t)len, from) != (size_t)len) {
    return -EFAULT;
  }
  return 0;
}

void tcp_tx_skb_cache_put(struct sock *sk, struct skbuff *skb) {
  if (READ_ONCE(sysctl_tcp_tx_skb_cache) && !sk->tx_skb_cache && !skb_cloned(skb)) {
    if (skb->ext_active) {
      __skb_ext_put(skb->ext);
      skb->ext_active = 0;
    }
    skb_tx_error(skb);
    skb_shinfo(skb)->zc_arg = nullptr;
    sk->tx_skb_cache = skb;
    return;
  }
  __kfree_skb(skb);
}

void tcp_queue_send_buffer(struct sock *sk, struct skbuff *skb) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  skb->csum = 0;
  cb->seq = cb->end_seq = tp->write_seq;
  cb->tcp_flags = TCPHDR_ACK;
  cb->sacked = 0;
  __skb_queue_tail(&sk->write_queue, skb);
  if (skb_queue_len(&sk->write_queue) == 1) tcp_chrono_start(sk, TCP_CHRONO_BUSY);
  sk->queued_send += (int)skb->true_size;
  sk_mem_charge(sk, (int)skb->true_size);
  tp->nonagle &= (u8)~NAGLE_PUSH;
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  if (tcp_net(sock_net(sk))->tcp_slow_start_after_idle && !tcp_packets_in_flight(tp) && !(ca && ca->cong_control)) {
    s32 delta = (s32)((u32)jiffies - tp->last_data_sent_time);
    if (delta > (s32)inet_csk(sk)->rto) tcp_cwnd_restart(sk, delta);
  }
}

void tcp_drop_empty_tail(struct sock *sk, struct skbuff *skb) {
  if (!skb || TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq) return;
  __skb_unlink(skb, &sk->write_queue);
  if (tcp_sk(sk)->snd_nxt == tcp_sk(sk)->write_seq) tcp_chrono_stop(sk, TCP_CHRONO_BUSY);
  skb->tcp_anchor = {nullptr, nullptr};
  tcp_wmem_free_skb(sk, skb);
}

void tcp_push_after_write(struct sock *sk, int flags, unsigned int mss_now, int nonagle, int size_goal) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct skbuff *skb = tcp_write_queue_tail(sk);
  if (!skb) return;
  if (!(flags & MSG_MORE) || forced_push(tp)) mark_push(tp, skb);
  if (flags & MSG_OOB) tp->snd_up = tp->write_seq;
  if (should_autocork(sk, skb, size_goal)) {
    // Data below TCP is still leaving: its completion pushes this later.
    if (!(READ_ONCE(tp->tsq_flags) & TSQ_THROTTLED)) {
      count_ext(sk, TCPEXT_TCPAUTOCORKING);
      __atomic_fetch_or(&tp->tsq_flags, TSQ_THROTTLED, __ATOMIC_SEQ_CST);
    }
    if (refcount_read(&sk->send_mem) > skb->true_size) return;
  }
  if (flags & MSG_MORE) nonagle = NAGLE_CORK;
  tcp_push_pending(sk, mss_now, nonagle);
}

void tcp_tx_timestamp_flags(struct sock *sk, u16 tsflags) {
  struct skbuff *skb = tcp_write_queue_tail(sk);
  if (!skb || !tsflags) return;
  struct shinfo *sh = skb_shinfo(skb);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  __sock_tx_timestamp(tsflags, &sh->txflags);
  if (tsflags & TS_TX_ACK) cb->txstamp_ack = 1;
  if (tsflags & TS_TX_RECORD_MASK) sh->tx_ts_key = cb->seq + skb->len - 1;
}

namespace {

// The Fast Open send: connect, with the data carried by the SYN.
int sendmsg_fastopen(struct sock *sk, struct sock_msg *msg, int *copied, size_t size, struct zc_record *uarg) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct inet_sock *inet = inet_sk(sk);
  auto *uaddr = (struct sockaddr *)msg->name;
  if (!(tcp_net(sock_net(sk))->tcp_fastopen & 1) ||
      (uaddr && msg->namelen >= (int)sizeof(uaddr->sa_family) && uaddr->sa_family == AF_UNSPEC))
    return -EOPNOTSUPP;
  if (tp->fastopen_req) return -EALREADY;
  auto *req = (struct tcp_fastopen_request *)kzalloc(sizeof(struct tcp_fastopen_request), sk->allocation);
  if (!req) return -ENOBUFS;
  tp->fastopen_req = req;
  req->data = msg;
  req->size = size;
  req->uarg = uarg;
  if (inet->defer_connect) {
    int err = tcp_connect(sk);
    if (err) {
      tcp_set_state(sk, TCP_CLOSE);
      inet_dport(sk) = 0;
      sk->route_caps = 0;
    }
  }
  int flags = (msg->flags & MSG_DONTWAIT) ? O_NONBLOCK : 0;
  int err = __inet_stream_connect(sk->socket, uaddr, msg->namelen, flags, 1);
  if (tp->fastopen_req) {
    *copied = req->copied;
    tcp_free_fastopen_request(tp);
    inet->defer_connect = 0;
  }
  return err;
}

} // namespace

int tcp_sendmsg_locked(struct sock *sk, struct sock_msg *msg, size_t size) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct zc_record *uarg = nullptr;
  struct skbuff *skb;
  int flags = (int)msg->flags, err, copied = 0, copied_syn = 0, size_goal = 0;
  int process_backlog = 0;
  bool zc = false;
  long timeo;
  unsigned int mss_now = 0;
  struct sock_send_params sockc = {0, sk->mark, sk->tsflags};

  if ((flags & MSG_ZEROCOPY) && size && sock_flag(sk, sk_flag::zerocopy)) {
    // The record of the write-queue tail is extended when the ids follow on.
    skb = tcp_write_queue_tail(sk);
    uarg = sock_zerocopy_realloc(sk, size, skb ? skb_zc_record(skb) : nullptr);
    if (!uarg) {
      err = -ENOBUFS;
      goto out_err;
    }
    // Without scatter-gather on the route the data is copied: the record
    // only reports completion, marked as copied.
    zc = (sk->route_caps & NETIF_F_SG) != 0;
    if (!zc) uarg->zerocopy = 0;
  }
  if (((flags & MSG_FASTOPEN) || inet_sk(sk)->defer_connect) && !tp->repair) {
    err = sendmsg_fastopen(sk, msg, &copied_syn, size, uarg);
    if (err == -EINPROGRESS && copied_syn > 0) goto out;
    if (err) goto out_err;
  }
  timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
  tcp_rate_check_app_limited(sk);  // the sender idles for want of data
  if (((1u << sk->common.state) & ~((1u << TCP_ESTABLISHED) | (1u << TCP_CLOSE_WAIT_STATE))) &&
      !passive_fastopen(sk)) {
    err = sk_stream_wait_connect(sk, &timeo);
    if (err != 0) goto do_error;
  }
  if (tp->repair) {
    // The receive queue: the data is injected as if it had arrived.
    if (tp->repair_queue == 1) {
      copied = tcp_repair_queue_rcv(sk, msg, size);
      sock_zerocopy_put(uarg);
      return copied;
    }
    if (tp->repair_queue == 0) {
      err = -EINVAL;
      goto out_err;
    }
  }
  if (msg->controllen) {
    err = sock_cmsg_send(sk, msg, &sockc);
    if (err) {
      err = -EINVAL;
      goto out_err;
    }
  }
  if (sk->wait_record) clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->wait_record->flags);
  copied = 0;

restart:
  mss_now = tcp_send_size_goal(sk, &size_goal, flags);
  err = -EPIPE;
  if (sk->pending_error || (sk->shutdown & SEND_SHUTDOWN)) goto do_error;

  while (iov_iter_count(&msg->iter)) {
    int copy = 0;
    skb = tcp_write_queue_tail(sk);
    if (skb) copy = size_goal - (int)skb->len;
    if (copy <= 0 || !tcp_skb_can_collapse_to(skb)) {
      bool first_skb;
    new_segment:
      if (sk->queued_send >= sk->send_buf || !tcp_stream_write_space_ok(sk, 0)) goto wait_for_space;
      // Every 16 new buffers the segments queued meanwhile are processed.
      if (process_backlog >= 16) {
        process_backlog = 0;
        if (sk->backlog.tail) {
          sock_backlog_flush(sk);
          goto restart;
        }
      }
      first_skb = tcp_rtx_and_write_queues_empty(sk);
      skb = tcp_new_send_buffer(sk, 0, sk->allocation, first_skb);
      if (!skb) goto wait_for_memory;
      process_backlog++;
      skb->ip_summed = CHECKSUM_PARTIAL;
      tcp_queue_send_buffer(sk, skb);
      copy = size_goal;
      if (tp->repair) TCP_SKB_CB(skb)->sacked |= SEG_REPAIRED;
    }
    if (copy > (int)iov_iter_count(&msg->iter)) copy = (int)iov_iter_count(&msg->iter);
    if (zc) {
      // The user's pages are lent to the buffer as fragments under the record.
      if (!sk_wmem_schedule(sk, copy)) goto wait_for_memory;
      err = skb_zerocopy_iter_stream(sk, skb, msg, copy, uarg);
      if (err == -EMSGSIZE || err == -EEXIST) {
        // Out of fragments, or the buffer carries another record.
        mark_push(tp, skb);
        goto new_segment;
      }
      if (err < 0) goto do_error;
      copy = err;
    } else if (linear_room(skb) > 0) {
      // Linear room the buffer was made with is filled first.
      copy = min(copy, linear_room(skb));
      err = tcp_copy_user_to_buffer(sk, &msg->iter, skb, skb->tail, copy);
      if (err) goto do_error;
      skb_put(skb, (unsigned int)copy);
    } else {
      struct page_frag *pfrag = sk_page_frag(sk);
      if (!sk_page_frag_refill(sk, pfrag)) goto wait_for_memory;
      struct shinfo *sh = skb_shinfo(skb);
      unsigned int i = sh->nr_frags;
      bool merge = i && sh->frags[i - 1].page == pfrag->page &&
                   sh->frags[i - 1].offset + sh->frags[i - 1].size == pfrag->offset;
      if (!merge && i >= max_skb_frags()) {
        mark_push(tp, skb);
        goto new_segment;
      }
      copy = min(copy, (int)pfrag->size - (int)pfrag->offset);
      if (!sk_wmem_schedule(sk, copy)) goto wait_for_memory;
      err = tcp_copy_user_to_buffer(sk, &msg->iter, skb, (u8 *)page_address(pfrag->page) + pfrag->offset, copy);
      if (err) goto do_error;
      if (merge) {
        sh->frags[i - 1].size += (u32)copy;
      } else {
        get_page(pfrag->page);
        skb_fill_frag(skb, i, pfrag->page, pfrag->offset, (unsigned int)copy);
        sh->nr_frags = (u8)(i + 1);
      }
      pfrag->offset = (u16)(pfrag->offset + copy);
      skb->len += (u32)copy;
      skb->paged_len += (u32)copy;
      skb->true_size += (u32)copy;
      sk->queued_send += copy;
      sk_mem_charge(sk, copy);
    }
    if (!copied) TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_PSH;
    tp->write_seq += (u32)copy;
    TCP_SKB_CB(skb)->end_seq += (u32)copy;
    TCP_SKB_CB(skb)->tcp_gso_segs = 0;
    copied += copy;
    if (!iov_iter_count(&msg->iter)) {
      if (flags & MSG_EOR) TCP_SKB_CB(skb)->eor = 1;
      goto out;
    }
    if ((int)skb->len < size_goal || (flags & MSG_OOB) || tp->repair) continue;
    if (forced_push(tp)) {
      mark_push(tp, skb);
      tcp_push_pending(sk, mss_now, NAGLE_PUSH);
    } else if (skb == tcp_send_head(sk)) {
      tcp_push_one(sk, mss_now);
    }
    continue;

  wait_for_space:
    set_nospace(sk);
  wait_for_memory:
    if (copied) tcp_push_after_write(sk, flags & ~(int)MSG_MORE, mss_now, NAGLE_PUSH, size_goal);
    err = sk_stream_wait_memory(sk, &timeo);
    if (err != 0) goto do_error;
    mss_now = tcp_send_size_goal(sk, &size_goal, flags);
  }

out:
  if (copied) {
    tcp_tx_timestamp_flags(sk, sockc.tsflags);
    tcp_push_after_write(sk, flags, mss_now, tp->nonagle, size_goal);
  }
  sock_zerocopy_put(uarg);
  return copied + copied_syn;

do_error:
  tcp_drop_empty_tail(sk, tcp_write_queue_tail(sk));
  if (copied + copied_syn) goto out;
out_err:
  if (uarg) sock_zerocopy_put_abort(uarg, true);
  err = sk_stream_error(sk, flags, err);
  if (err == -EAGAIN && tcp_rtx_and_write_queues_empty(sk)) {
    sk->write_space(sk);
    tcp_chrono_stop(sk, TCP_CHRONO_SNDBUF_LIMITED);
  }
  return err;
}

int tcp_sendmsg(struct sock *sk, struct sock_msg *msg, size_t size) {
  lock_sock(sk);
  int ret = tcp_sendmsg_locked(sk, msg, size);
  release_sock(sk);
  return ret;
}

// ---- page sends ----

namespace {

ssize_t do_tcp_sendpages(struct sock *sk, struct page *page, int offset, size_t size, int flags) {
  struct tcp_sock *tp = tcp_sk(sk);
  int mss_now, size_goal, err;
  ssize_t copied = 0;
  long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
  if (((1u << sk->common.state) & ~((1u << TCP_ESTABLISHED) | (1u << TCP_CLOSE_WAIT_STATE))) &&
      !passive_fastopen(sk)) {
    err = sk_stream_wait_connect(sk, &timeo);
    if (err != 0) goto out_err;
  }
  if (sk->wait_record) clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->wait_record->flags);
  mss_now = (int)tcp_send_size_goal(sk, &size_goal, flags);
  err = -EPIPE;
  if (sk->pending_error || (sk->shutdown & SEND_SHUTDOWN)) goto out_err;
  while (size > 0) {
    struct skbuff *skb = tcp_write_queue_tail(sk);
    int copy = 0;
    if (skb) copy = size_goal - (int)skb->len;
    {
      unsigned int i = skb ? skb_shinfo(skb)->nr_frags : 0;
      bool can_coalesce = skb && i && skb_shinfo(skb)->frags[i - 1].page == page &&
                          skb_shinfo(skb)->frags[i - 1].offset + skb_shinfo(skb)->frags[i - 1].size == (u32)offset;
      if (copy <= 0 || !tcp_skb_can_collapse_to(skb) || (!can_coalesce && i >= max_skb_frags())) {
        if (skb && copy > 0 && !can_coalesce && i >= max_skb_frags()) mark_push(tp, skb);
      new_segment:
        if (sk->queued_send >= sk->send_buf || !tcp_stream_write_space_ok(sk, 0)) goto wait_for_space;
        skb = tcp_new_send_buffer(sk, 0, sk->allocation, tcp_rtx_and_write_queues_empty(sk));
        if (!skb) goto wait_for_memory;
        tcp_queue_send_buffer(sk, skb);
        copy = size_goal;
        i = 0;
        can_coalesce = false;
      }
      if ((size_t)copy > size) copy = (int)size;
      if (!sk_wmem_schedule(sk, copy)) goto wait_for_memory;
      if (can_coalesce) {
        skb_shinfo(skb)->frags[i - 1].size += (u32)copy;
      } else {
        if (i >= max_skb_frags()) goto new_segment;
        get_page(page);
        skb_fill_frag(skb, i, page, (unsigned int)offset, (unsigned int)copy);
        skb_shinfo(skb)->nr_frags = (u8)(i + 1);
      }
    }
    if (!(flags & MSG_NO_SHARED_FRAGS)) skb_shinfo(skb)->txflags |= SKBTX_SHARED_FRAG;
    skb->len += (u32)copy;
    skb->paged_len += (u32)copy;
    skb->true_size += (u32)copy;
    sk->queued_send += copy;
    sk_mem_charge(sk, copy);
    skb->ip_summed = CHECKSUM_PARTIAL;
    tp->write_seq += (u32)copy;
    TCP_SKB_CB(skb)->end_seq += (u32)copy;
    TCP_SKB_CB(skb)->tcp_gso_segs = 0;
    if (!copied) TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_PSH;
    copied += copy;
    offset += copy;
    size -= (size_t)copy;
    if (!size) goto out;
    if ((int)skb->len < size_goal || (flags & MSG_OOB)) continue;
    if (forced_push(tp)) {
      mark_push(tp, skb);
      tcp_push_pending(sk, (unsigned int)mss_now, NAGLE_PUSH);
    } else if (skb == tcp_send_head(sk)) {
      tcp_push_one(sk, (unsigned int)mss_now);
    }
    continue;
  wait_for_space:
    set_nospace(sk);
  wait_for_memory:
    if (copied) tcp_push_after_write(sk, flags & ~(int)MSG_MORE, (unsigned int)mss_now, NAGLE_PUSH, size_goal);
    err = sk_stream_wait_memory(sk, &timeo);
    if (err != 0) goto do_error;
    mss_now = (int)tcp_send_size_goal(sk, &size_goal, flags);
  }
out:
  if (copied) {
    tcp_tx_timestamp_flags(sk, sk->tsflags);
    if (!(flags & MSG_SENDPAGE_NOTLAST)) tcp_push_after_write(sk, flags, (unsigned int)mss_now, tp->nonagle, size_goal);
  }
  return copied;
do_error:
  tcp_drop_empty_tail(sk, tcp_write_queue_tail(sk));
  if (copied) goto out;
out_err:
  err = sk_stream_error(sk, flags, err);
  if (err == -EAGAIN && tcp_rtx_and_write_queues_empty(sk)) {
    sk->write_space(sk);
    tcp_chrono_stop(sk, TCP_CHRONO_SNDBUF_LIMITED);
  }
  return err;
}

} // namespace

int tcp_sendpage_locked(struct sock *sk, struct page *page, int offset, size_t size, int flags) {
  if (!(sk->route_caps & NETIF_F_SG)) return sock_no_sendpage_locked(sk, page, offset, size, flags);
  tcp_rate_check_app_limited(sk);
  return (int)do_tcp_sendpages(sk, page, offset, size, flags);
}

int tcp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags) {
  lock_sock(sk);
  int ret = tcp_sendpage_locked(sk, page, offset, size, flags);
  release_sock(sk);
  return ret;
}
