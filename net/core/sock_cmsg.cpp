// Socket-level control messages beyond credentials and files: the receive
// time stamps (old and new layouts, the time-stamping triple, packet
// information), wireless acknowledgements and drop counts, the transmit
// time-stamp flags, the send-side parsing of marks, time-stamping requests
// and transmit times, the error-queue read, and the last packet's stamp.
#include "net/datagram.h"
#include "net/netdevice.h"
#include "net/scm.h"
#include "net/sock.h"
#include "net/sock_cmsg.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/seqcount.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"

namespace {

constexpr int SCM_TIMESTAMP_OLD = 29, SCM_TIMESTAMPNS_OLD = 35, SO_MARK = 36, SCM_TIMESTAMPING_OLD = 37,
              SO_RXQ_OVFL = 40, SO_WIFI_STATUS = 41, SCM_TIMESTAMPING_OPT_STATS = 54, SCM_TIMESTAMPING_PKTINFO = 58,
              SCM_TXTIME = 61, SCM_TIMESTAMP_NEW = 63, SCM_TIMESTAMPNS_NEW = 64, SCM_TIMESTAMPING_NEW = 65;
constexpr u16 TS_SOFTWARE = 0x10, TS_RAW_HARDWARE = 0x40, TS_OPT_PKTINFO = 0x2000, TS_TX_MASK = 0x303;
constexpr s64 NSEC = 1000000000;

struct ts_old {
  s32 sec, frac;
};
struct ts_new {
  s64 sec, frac;
};
// These layouts are copied out as raw bytes, so a change in size or padding would change what the
// reader of the message gets.
static_assert(sizeof(ts_old) == 8 && sizeof(ts_new) == 16);

struct pktinfo {
  u32 ifindex, pkt_length, reserved[2];
};
static_assert(sizeof(pktinfo) == 16);

// The count sits in the last four bytes of the control block; memcpy reads it without assuming
// alignment. The value means something only while nothing else has filled that block.
u32 skb_dropcount(const struct skbuff *skb) {
  u32 v;
  memcpy(&v, skb->control_block + sizeof(skb->control_block) - sizeof(u32), sizeof(v));
  return v;
}

// Splits nanoseconds into whole seconds and a remainder that is kept within 0 to 999999999, for
// times before 1970 too. Division truncates toward zero, so -1500000000 first gives -1 and
// -500000000, then becomes -2 and 500000000.
void split(s64 ns, s64 *sec, s64 *rest) {
  *sec = ns / NSEC;
  *rest = ns % NSEC;
  if (*rest < 0) {
    *rest += NSEC;
    --*sec;
  }
}

} // namespace

// Slot 0 carries the software stamp and slot 2 the raw hardware one; the caller leaves slot 1 at
// zero. An empty slot goes out as zero seconds and zero nanoseconds. Seconds are narrowed to 32
// bits here, unlike in the 64-bit variant.
void put_cmsg_scm_timestamping(struct sock_msg *msg, const s64 triple[3]) {
  struct ts_old t[3];
  for (int i = 0; i < 3; i++) {
    s64 s, r;
    split(triple[i], &s, &r);
    t[i] = {(s32)s, (s32)r};
  }
  put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING_OLD, sizeof(t), t);
}

void put_cmsg_scm_timestamping64(struct sock_msg *msg, const s64 triple[3]) {
  struct ts_new t[3];
  for (int i = 0; i < 3; i++) split(triple[i], &t[i].sec, &t[i].frac);
  put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING_NEW, sizeof(t), t);
}

void __sock_recv_timestamp(struct sock_msg *msg, struct sock *sk, struct skbuff *skb) {
  bool made_on_receive = false;
  // A socket that wants receive stamps gets one even if the buffer came without it: the current
  // time is stored in the buffer, so the software slot below can use it too. The flag remembers
  // that this stamp was made here.
  if (sock_flag(sk, sk_flag::rcv_tstamp) && !skb->timestamp) {
    skb->timestamp = (u64)ktime_get_real();
    made_on_receive = true;
  }
  bool new_layout = sock_flag(sk, sk_flag::tstamp_new);
  if (sock_flag(sk, sk_flag::rcv_tstamp)) {
    s64 s, r;
    split((s64)skb->timestamp, &s, &r);
    if (sock_flag(sk, sk_flag::rcv_tstamp_ns)) {
      if (new_layout) {
        struct ts_new v = {s, r};
        put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPNS_NEW, sizeof(v), &v);
      } else {
        struct ts_old v = {(s32)s, (s32)r};
        put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPNS_OLD, sizeof(v), &v);
      }
    } else if (new_layout) {
      // The remainder becomes microseconds in this form: 1234567 nanoseconds are reported as 1234.
      struct ts_new v = {s, r / 1000};
      put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMP_NEW, sizeof(v), &v);
    } else {
      struct ts_old v = {(s32)s, (s32)(r / 1000)};
      put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMP_OLD, sizeof(v), &v);
    }
  }
  s64 triple[3] = {0, 0, 0};
  bool filled = false;
  bool from_errqueue = skb->pkttype == 4;
  if ((sk->tsflags & TS_SOFTWARE) && skb->timestamp) {
    triple[0] = (s64)skb->timestamp;
    filled = true;
  }
  u64 hw = skb_shinfo(skb)->hw_timestamp;
  // On an error-queue buffer, a software stamp it already carried suppresses the hardware one, so
  // a report delivers one or the other. A stamp made a few lines up does not count as carried, or
  // it would hide the hardware stamp.
  if ((sk->tsflags & TS_RAW_HARDWARE) && hw && !(from_errqueue && skb->timestamp && !made_on_receive)) {
    triple[2] = (s64)hw;
    filled = true;
    if ((sk->tsflags & TS_OPT_PKTINFO) && !from_errqueue && skb_mac_header_was_set(skb)) {
      struct net_device *dev = dev_get_by_napi_id(skb->rx_napi_id);
      // The length runs from the link-layer header to the end of the packet: with 14 header bytes
      // before data and len 100 it is 114. An index of 0 means the device was not found.
      struct pktinfo info = {dev ? (u32)dev->ifindex : 0, (u32)(skb->data + skb->len - skb_mac_header(skb)), {0, 0}};
      put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING_PKTINFO, sizeof(info), &info);
    }
  }
  if (filled) {
    if (new_layout)
      put_cmsg_scm_timestamping64(msg, triple);
    else
      put_cmsg_scm_timestamping(msg, triple);
    // A transmit report that carries TCP's option statistics hands them on.
    if (from_errqueue && skb->len && skb_headlen(skb) == skb->len && skb_err(skb)->has_opt_stats)
      put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING_OPT_STATS, (int)skb->len, skb->data);
  }
}

void __sock_recv_wifi_status(struct sock_msg *msg, struct sock *sk, struct skbuff *skb) {
  // Without a valid status nothing is sent, so a delivered 0 really means not acknowledged.
  if (!skb->wifi_ack_valid) return;
  int ack = skb->wifi_ack;
  put_cmsg(msg, SOL_SOCKET, SO_WIFI_STATUS, sizeof(ack), &ack);
}

// The stamp messages the sock asked for, else only the sock's last stamp.
void sock_recv_stamps(struct sock_msg *msg, struct sock *sk, struct skbuff *skb) {
  if (sock_flag(sk, sk_flag::rcv_tstamp) || (sk->tsflags & 0x8) || ((sk->tsflags & TS_SOFTWARE) && skb->timestamp) ||
      ((sk->tsflags & TS_RAW_HARDWARE) && skb_shinfo(skb)->hw_timestamp)) {
    __sock_recv_timestamp(msg, sk, skb);
  } else {
    // The sequence count lets sock_gettstamp read the 64-bit stamp without seeing half of an
    // update. A buffer without a stamp stores 0, which that reader takes as no stamp on the last
    // packet.
    seqcount_write_begin(&sk->rx_stamp_seq);
    sk->rx_stamp = (s64)skb->timestamp;
    seqcount_write_end(&sk->rx_stamp_seq);
  }
}

void __sock_recv_ts_and_drops(struct sock_msg *msg, struct sock *sk, struct skbuff *skb) {
  sock_recv_stamps(msg, sk, skb);
  if (sock_flag(sk, sk_flag::wifi_status)) __sock_recv_wifi_status(msg, sk, skb);
  u32 drops = skb_dropcount(skb);
  if (sock_flag(sk, sk_flag::rxq_ovfl) && drops) put_cmsg(msg, SOL_SOCKET, SO_RXQ_OVFL, sizeof(drops), &drops);
}

// Translates request bits into per-buffer flags and only ever adds to those already set: a request
// of 0x103 turns flags of 0 into 0x43.
void __sock_tx_timestamp(u16 tsflags, u8 *tx_flags) {
  u8 flags = *tx_flags;
  if (tsflags & 0x1) flags |= 0x1;
  if (tsflags & 0x2) flags |= 0x2;
  if (tsflags & 0x100) flags |= 0x40;
  *tx_flags = flags;
}

int __sock_cmsg_send(struct sock *sk, struct sock_msg *msg, const struct cmsg_header *cmsg,
                     struct sock_send_params *params) {
  (void)msg;
  switch (cmsg->type) {
  case SO_MARK:
    // The capability is checked in the user namespace that owns the socket's network namespace,
    // and before the length, so an unprivileged caller gets -EPERM even for a malformed mark.
    if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) return -EPERM;
    if (cmsg->len != sizeof(*cmsg) + sizeof(u32)) return -EINVAL;
    memcpy(&params->mark, cmsg + 1, sizeof(u32));
    return 0;
  case SCM_TIMESTAMPING_OLD: {
    if (cmsg->len != sizeof(*cmsg) + sizeof(u32)) return -EINVAL;
    u32 v;
    memcpy(&v, cmsg + 1, sizeof(v));
    if (v & ~(u32)TS_TX_MASK) return -EINVAL;
    // Only the transmit request bits are replaced; the reporting bits stay. With tsflags 0x2011, a
    // value of 0x2 gives 0x2012.
    params->tsflags = (u16)((params->tsflags & ~TS_TX_MASK) | v);
    return 0;
  }
  case SCM_TXTIME:
    if (!sock_flag(sk, sk_flag::txtime)) return -EINVAL;
    if (cmsg->len != sizeof(*cmsg) + sizeof(u64)) return -EINVAL;
    memcpy(&params->transmit_time, cmsg + 1, sizeof(u64));
    return 0;
  // The local family handles these.
  case SCM_RIGHTS:
  case SCM_CREDENTIALS: return 0;
  default: return -EINVAL;
  }
}

// Walks the control buffer and applies entries to params in order, skipping other levels. An error
// stops the walk, but what earlier entries wrote to params remains.
int sock_cmsg_send(struct sock *sk, struct sock_msg *msg, struct sock_send_params *params) {
  const char *p = (const char *)msg->control;
  size_t left = msg->controllen;
  while (left >= sizeof(struct cmsg_header)) {
    const struct cmsg_header *cm = (const struct cmsg_header *)p;
    if (cm->len < sizeof(*cm) || cm->len > left) return -EINVAL;
    if (cm->level == SOL_SOCKET) {
      int err = __sock_cmsg_send(sk, msg, cm, params);
      if (err) return err;
    }
    size_t step = cmsg_align(cm->len);
    // The last entry may lack its alignment padding. With 18 bytes left and a length of 18, the
    // step rounds up past the end, and subtracting it would wrap the unsigned count.
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return 0;
}

// Returns the number of bytes copied, or -EAGAIN on an empty queue. The buffer has left the queue
// by the time of the copy, so it is freed on failure as well and that report is not delivered
// again.
int sock_recv_errqueue(struct sock *sk, struct sock_msg *msg, int len, int level, int type) {
  struct skbuff *skb = skb_dequeue(&sk->error_queue);
  if (!skb) return -EAGAIN;
  int copied = (int)skb->len;
  if (copied > len) {
    msg->flags |= MSG_TRUNC;
    copied = len;
  }
  int err = skb_copy_datagram_msg(skb, 0, msg, copied);
  if (!err) {
    // Stamps only: the error record fills the control block, where a
    // received buffer keeps its drop count.
    sock_recv_stamps(msg, sk, skb);
    const struct skb_err_cb *serr = (const struct skb_err_cb *)skb->control_block;
    put_cmsg(msg, level, type, sizeof(serr->ee), &serr->ee);
    msg->flags |= MSG_ERRQUEUE;
    err = copied;
  }
  kfree_skb(skb);
  return err;
}

int sock_gettstamp(struct socket *sock, void __user *userstamp, bool timeval, bool time32) {
  struct sock *sk = sock->sk;
  // Counted, like the option: freeing the sock switches it off again.
  sock_enable_timestamp(sk, sk_flag::timestamp);
  s64 stamp;
  u32 seq;
  do {
    seq = seqcount_read_begin(&sk->rx_stamp_seq);
    stamp = sk->rx_stamp;
  } while (seqcount_read_retry(&sk->rx_stamp_seq, seq));
  s64 s, r;
  split(stamp, &s, &r);
  // Seconds of -1: the initial value, no packet yet; of 0: no stamp on the last one.
  if (s == -1) return -ENOENT;
  // The current time is stored as well as returned, so a repeated call gives the same answer until
  // another packet replaces it.
  if (s == 0) {
    stamp = ktime_get_real();
    seqcount_write_begin(&sk->rx_stamp_seq);
    sk->rx_stamp = stamp;
    seqcount_write_end(&sk->rx_stamp_seq);
    split(stamp, &s, &r);
  }
  if (timeval) r /= 1000;
  if (time32) {
    struct ts_old v = {(s32)s, (s32)r};
    return _copy_to_user(userstamp, &v, sizeof(v)) ? -EFAULT : 0;
  }
  struct ts_new v = {s, r};
  return _copy_to_user(userstamp, &v, sizeof(v)) ? -EFAULT : 0;
}
