// Socket options of level 1, common to every family: flag bits, buffer
// limits, time-outs, linger, time stamping, device binding, and the values
// only read (type, error, credentials, cookie, memory information).
#include "net/dst.h"
#include "net/netdevice.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/sock.h"
#include "net/sock_reuseport.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"

// Values enter through sockopt_copy_in, which reads kernel or user memory as is_kernel says and
// turns a short user copy into -EFAULT. sock_setsockopt sends option 25 to bind_device, reads an
// int for the others and runs set_locked under the owner lock, where options with larger records
// read their value again in full. Setters for kernel callers, such as sock_set_mark, change the
// same fields without the option parsing. sock_getsockopt_generic takes no owner lock itself; it
// gathers the answer in a small union, cuts it to the caller's length and writes that length back.
int sockopt_copy_in(void *dst, struct sockopt_value v, unsigned int len) {
  if (v.is_kernel) {
    memcpy(dst, v.kernel, len);
    return 0;
  }
  return _copy_from_user(dst, v.user, len) ? -EFAULT : 0;
}

void sock_set_max_pacing_rate(struct sock *sk, u32 rate) {
  // Only a status of 0 is moved to 1, so a pacing method already chosen stays. The rate 0xffffffff
  // means no limit and requests no pacing.
  u32 expected = 0;
  if (rate != 0xffffffffu)
    __atomic_compare_exchange_n(&sk->pacing_status, &expected, 1u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  sk->max_pacing_rate = rate;
  // A lower maximum takes effect on the current rate at once.
  if (sk->pacing_rate > rate) sk->pacing_rate = rate;
}

// Sets one of the two receive-stamp bits; the first of them on a sock of a
// network family switches system-wide receive stamping on once more.
void sock_enable_timestamp(struct sock *sk, sk_flag f) {
  if (sock_flag(sk, f)) return;
  // Read before the new flag is set; afterwards it would always be true and the system-wide switch
  // would never be reached.
  bool before = sock_flag(sk, sk_flag::timestamp) || sock_flag(sk, sk_flag::timestamping_rx_sw);
  sock_set_flag(sk, f);
  if (sk->common.family > 1 && !before) net_enable_timestamp();
}

namespace {

// The value of a time-out that never runs out.
inline constexpr long MAX_SCHEDULE_TIMEOUT_WORD = 0x7fffffff;
// The lower bounds apply after the requested size has been doubled.
inline constexpr int SOCK_MIN_SNDBUF = 4480;
inline constexpr int SOCK_MIN_RCVBUF = 2240;
inline constexpr int CAP_NET_RAW_BIT = 13;

// The layout with 32-bit fields, used by options 20 and 21; options 66 and 67 use the 64-bit one
// below.
struct old_timeval {
  s32 sec, usec;
};
struct new_timeval {
  s64 sec, usec;
};
struct linger_value {
  s32 onoff, linger;
};
struct ucred_value {
  u32 pid, uid, gid;
};
struct txtime_value {
  u32 clockid, flags;
};
// These records are copied to and from user memory byte for byte, so their sizes must not change.
static_assert(sizeof(old_timeval) == 8 && sizeof(new_timeval) == 16 && sizeof(linger_value) == 8 &&
                  sizeof(ucred_value) == 12 && sizeof(txtime_value) == 8,
              "user ABI records");

bool flag(struct sock *sk, sk_flag f) { return sock_flag(sk, f); }
void set_flag(struct sock *sk, sk_flag f, bool on) {
  if (on)
    sock_set_flag(sk, f);
  else
    sock_reset_flag(sk, f);
}

// The caller's capability in the user namespace of the sock's network
// namespace (whoever opened the socket).
bool net_ns_capable(const struct sock *sk, int cap) { return ns_capable(sock_net(sk)->user_ns, cap); }

// How many more negative time-outs are logged; set_timeout counts it down and goes quiet at 0.
int negative_notices = 10;

int set_timeout(long *timeo, struct sockopt_value v, unsigned int optlen, bool old) {
  s64 sec, usec;
  if (old) {
    struct old_timeval tv;
    if (optlen < sizeof(tv)) return -EINVAL;
    if (sockopt_copy_in(&tv, v, sizeof(tv))) return -EFAULT;
    sec = tv.sec;
    usec = tv.usec;
  } else {
    struct new_timeval tv;
    if (optlen < sizeof(tv)) return -EINVAL;
    if (sockopt_copy_in(&tv, v, sizeof(tv))) return -EFAULT;
    sec = tv.sec;
    usec = tv.usec;
  }
  // Checked before the sign of the seconds, so a bad microsecond part fails in either case and
  // leaves the time-out unchanged.
  if (usec < 0 || usec >= 1000000) return -EDOM;
  // A negative time is accepted and means not waiting at all.
  if (sec < 0) {
    *timeo = 0;
    if (negative_notices > 0 && net_ratelimit()) {
      negative_notices--;
      pr_info("sock: %s: `%s' (pid %d) tries to set negative timeout\n", "sock_set_timeout", current_task->comm,
              task_pid_vnr(current_task));
    }
    return 0;
  }
  *timeo = MAX_SCHEDULE_TIMEOUT_WORD;
  // Zero means waiting without limit, the value already stored above.
  if (sec == 0 && usec == 0) return 0;
  // A tick is 10 ms and fractions round up: 1 s and 1 us give 100 + 1 = 101 ticks. From 21474835
  // seconds on, the time-out stays unlimited instead of overflowing.
  if (sec < MAX_SCHEDULE_TIMEOUT_WORD / 100 - 1) *timeo = (long)(sec * 100 + (usec + 9999) / 10000);
  return 0;
}

// The inverse of set_timeout: an unlimited time reads as 0, and 101 ticks read as 1 s and 10000
// us. Returns the size of the layout written, and out must have room for 16 bytes.
int get_timeout(long timeo, void *out, bool old) {
  s64 sec = 0, usec = 0;
  if (timeo != MAX_SCHEDULE_TIMEOUT_WORD) {
    sec = timeo / 100;
    usec = (timeo % 100) * 10000;
  }
  if (old) {
    struct old_timeval tv = {(s32)sec, (s32)usec};
    memcpy(out, &tv, sizeof(tv));
    return sizeof(tv);
  }
  struct new_timeval tv = {sec, usec};
  memcpy(out, &tv, sizeof(tv));
  return sizeof(tv);
}

void set_rcv_timestamps(struct sock *sk, int optname, bool on) {
  // Switching off only ends delivery to the receiver; sk_flag::timestamp stays set, and with it
  // the sock's share in system-wide stamping.
  if (!on) {
    sock_reset_flag(sk, sk_flag::rcv_tstamp);
    sock_reset_flag(sk, sk_flag::rcv_tstamp_ns);
    return;
  }
  // Options 63 and 64 choose the new layout, 35 and 64 nanoseconds, so 64 sets both flags and 29
  // neither.
  set_flag(sk, sk_flag::tstamp_new, optname == 63 || optname == 64);
  set_flag(sk, sk_flag::rcv_tstamp_ns, optname == 35 || optname == 64);
  sock_set_flag(sk, sk_flag::rcv_tstamp);
  sock_enable_timestamp(sk, sk_flag::timestamp);
}

int set_timestamping(struct sock *sk, int optname, int val) {
  // Bits above the low fifteen are refused.
  if (val & ~0x7fff) return -EINVAL;
  // Refused before anything changes: a failed set leaves the key as it was.
  if ((val & 0x1000) && !(val & 0x800)) return -EINVAL;
  // The key restarts only when bit 0x80 goes from off to on; setting it again leaves a running
  // count alone.
  if ((val & 0x80) && !(sk->tsflags & 0x80)) {
    if (sk->protocol == 6 && sk->type == 1) {
      // States 7 and 10 are refused while tsflags is still unchanged.
      if (sk->common.state == 7 || sk->common.state == 10) return -EINVAL;
      sk->tskey = tcp_sk(sk)->snd_una;  // keys count from the first unacknowledged byte
    } else {
      sk->tskey = 0;
    }
  }
  sk->tsflags = (u16)val;
  set_flag(sk, sk_flag::tstamp_new, optname == 65);
  if (val & 0x8) {
    sock_enable_timestamp(sk, sk_flag::timestamping_rx_sw);
  } else if (flag(sk, sk_flag::timestamping_rx_sw)) {
    sock_reset_flag(sk, sk_flag::timestamping_rx_sw);
    // The counterpart of sock_enable_timestamp: system-wide stamping is released only when neither
    // receive-stamp bit remains.
    if (sk->common.family > 1 && !flag(sk, sk_flag::timestamp)) net_disable_timestamp();
  }
  return 0;
}

int sock_bind_ifindex_locked(struct sock *sk, int ifindex) {
  // The first binding is free, but changing or removing an existing one needs the capability.
  // Index 0 removes it.
  if (sk->common.bound_ifindex && !net_ns_capable(sk, CAP_NET_RAW_BIT)) return -EPERM;
  if (ifindex < 0) return -EINVAL;
  sk->common.bound_ifindex = ifindex;
  // The protocol may file socks by their bound device, so it gets the chance to move this one to
  // its new place.
  if (sk->common.proto->rehash) sk->common.proto->rehash(sk);
  // Exchanged with none; the transmit queue and pending confirmation go with it.
  sk_dst_reset(sk);
  return 0;
}

int bind_device(struct sock *sk, struct sockopt_value v, unsigned int optlen) {
  // Lengths above the int range are refused rather than shortened.
  if ((int)optlen < 0) return -EINVAL;
  char name[NETDEV_NAME_SIZE] = {};
  // At most NETDEV_NAME_SIZE - 1 bytes are copied into the zeroed array, so the name is always
  // terminated.
  unsigned int n = optlen < NETDEV_NAME_SIZE - 1 ? optlen : NETDEV_NAME_SIZE - 1;
  if (sockopt_copy_in(name, v, n)) return -EFAULT;
  int index = 0;
  // An empty name, or a length of 0, leaves index at 0 and so unbinds the sock.
  if (name[0]) {
    // The device is held only by this read section, so its index is copied out inside; after the
    // unlock the pointer is merely compared with null.
    rcu_read_lock();
    struct net_device *dev = dev_get_by_name_rcu(sock_net(sk), name);
    if (dev) index = dev->ifindex;
    rcu_read_unlock();
    if (!dev) return -ENODEV;
  }
  lock_sock(sk);
  int ret = sock_bind_ifindex_locked(sk, index);
  release_sock(sk);
  return ret;
}

// The caller holds the owner lock and has applied any sysctl limit.
void set_sndbuf(struct sock *sk, u32 val) {
  // Keeps the doubling within an int: 0x3fffffff becomes 0x7ffffffe.
  if (val > 0x3fffffff) val = 0x3fffffff;
  // Stops sk_stream_moderate_sndbuf from shrinking a size the user asked for.
  sk->user_locks |= SOCK_SNDBUF_LOCK;
  int v = (int)val * 2;
  // The doubling leaves room for bookkeeping overhead. A request for 1000 gives 2000, which is
  // raised to 4480.
  sk->send_buf = v > SOCK_MIN_SNDBUF ? v : SOCK_MIN_SNDBUF;
  // Waiting writers may fit under the new limit, so they are told.
  if (sk->write_space) sk->write_space(sk);
}

void set_rcvbuf(struct sock *sk, u32 val) {
  if (val > 0x3fffffff) val = 0x3fffffff;
  sk->user_locks |= SOCK_RCVBUF_LOCK;
  int v = (int)val * 2;
  // Works as for sending, with the lower floor: 1000 gives 2000, raised to 2240.
  sk->recv_buf = v > SOCK_MIN_RCVBUF ? v : SOCK_MIN_RCVBUF;
}

// The options that take the owner lock; the value is already read.
int set_locked(struct socket *sock, struct sock *sk, int optname, struct sockopt_value v, unsigned int optlen,
               int val) {
  bool on = val != 0;
  switch (optname) {
  case 1:
    // Only switching on needs the privilege; anyone may switch it off.
    if (on && !capable(CAP_NET_ADMIN)) return -EACCES;
    set_flag(sk, sk_flag::debug, on);
    return 0;
  case 2: sk->common.reuse = on; return 0;
  case 5:
    set_flag(sk, sk_flag::local_route, on);
    // The flag affects routing, so a route cached before the change must go.
    sk_dst_reset(sk);
    return 0;
  case 6: set_flag(sk, sk_flag::broadcast, on); return 0;
  case 7: {
    // Compared as unsigned, so a negative request counts as huge and gets the sysctl maximum.
    u32 u = (u32)val < (u32)sysctl_wmem_max ? (u32)val : (u32)sysctl_wmem_max;
    set_sndbuf(sk, u);
    return 0;
  }
  case 32:
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    // This variant skips the sysctl maximum; a negative value becomes 0 and ends at the minimum.
    set_sndbuf(sk, val < 0 ? 0 : (u32)val);
    return 0;
  case 8: {
    u32 u = (u32)val < (u32)sysctl_rmem_max ? (u32)val : (u32)sysctl_rmem_max;
    set_rcvbuf(sk, u);
    return 0;
  }
  case 33:
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    set_rcvbuf(sk, val < 0 ? 0 : (u32)val);
    return 0;
  case 9:
    // The protocol hook runs before the flag changes, so it can still compare the old state with
    // the new one.
    if (sk->common.proto->keepalive) sk->common.proto->keepalive(sk, on);
    set_flag(sk, sk_flag::keepalive, on);
    return 0;
  case 10: set_flag(sk, sk_flag::urg_inline, on); return 0;
  case 11: sk->no_check_tx = on; return 0;
  case 12:
    // Values 0 to 6 are open to everyone. A negative one is large as unsigned and needs the
    // capability too.
    if ((u32)val > 6 && !net_ns_capable(sk, CAP_NET_ADMIN)) return -EPERM;
    sk->priority = (u32)val;
    return 0;
  case 13: {
    struct linger_value ling;
    // The int read by sock_setsockopt covers only the first field, so the whole record is checked
    // and read here.
    if (optlen < sizeof(ling)) return -EINVAL;
    if (sockopt_copy_in(&ling, v, sizeof(ling))) return -EFAULT;
    if (!ling.onoff) {
      sock_reset_flag(sk, sk_flag::linger);
    } else {
      // Seconds become ticks of 10 ms, so 5 gives 500. Values over 21474835, and negative ones
      // through the unsigned cast, mean no limit.
      sk->linger_time = (u32)ling.linger > 21474835u ? MAX_SCHEDULE_TIMEOUT_WORD : (long)ling.linger * 100;
      sock_set_flag(sk, sk_flag::linger);
    }
    return 0;
  }
  // Accepted without effect; reading it back gives 0.
  case 14: return 0;
  case 15: sk->common.reuseport = on; return 0;
  case 16:
    if (on)
      set_bit(SOCK_PASSCRED, &sock->flags);
    else
      clear_bit(SOCK_PASSCRED, &sock->flags);
    return 0;
  case 34:
    if (on)
      set_bit(SOCK_PASSSEC, &sock->flags);
    else
      clear_bit(SOCK_PASSSEC, &sock->flags);
    return 0;
  case 18:
    if (val < 0) val = 0x7fffffff;
    // A family with its own handler takes over, and only negative values are adjusted for it;
    // otherwise 0 is stored as 1, so a receiver waits for at least one byte.
    if (sock->ops->set_rcvlowat) return sock->ops->set_rcvlowat(sk, val);
    sk->rcvlowat = val ? val : 1;
    return 0;
  case 20: case 21: case 66: case 67:
    // Numbers below 60 use the old 32-bit layout, so 20 and 66 set the same receive time-out from
    // different records.
    return set_timeout(optname == 20 || optname == 66 ? &sk->recv_timeout : &sk->send_timeout, v, optlen,
                       optname < 60);
  case 29: case 35: case 63: case 64:
    set_rcv_timestamps(sk, optname, on);
    return 0;
  case 37: case 65:
    return set_timestamping(sk, optname, val);
  case 36:
    if (!net_ns_capable(sk, CAP_NET_ADMIN)) return -EPERM;
    // The mark takes part in route selection, so the cached route is dropped, but only for a real
    // change.
    if ((u32)val != sk->mark) {
      sk->mark = (u32)val;
      sk_dst_reset(sk);
    }
    return 0;
  case 40: set_flag(sk, sk_flag::rxq_ovfl, on); return 0;
  case 41: set_flag(sk, sk_flag::wifi_status, on); return 0;
  case 42:
    if (!sock->ops->set_peek_off) return -EOPNOTSUPP;
    return sock->ops->set_peek_off(sk, val);
  case 43: set_flag(sk, sk_flag::nofcs, on); return 0;
  case 44:
    // The lock on the filter is one-way: once set, it cannot be cleared by this option.
    if (flag(sk, sk_flag::filter_locked) && !on) return -EPERM;
    set_flag(sk, sk_flag::filter_locked, on);
    return 0;
  case 45: set_flag(sk, sk_flag::select_err_queue, on); return 0;
  case 46:
    // Only raising the value needs the privilege. A negative value compares as huge, so an
    // unprivileged caller gets -EPERM and a privileged one -EINVAL.
    if ((u32)val > sk->busy_poll_usec && !capable(CAP_NET_ADMIN)) return -EPERM;
    if (val < 0) return -EINVAL;
    WRITE_ONCE(sk->busy_poll_usec, (u32)val);
    return 0;
  case 47: sock_set_max_pacing_rate(sk, (u32)val); return 0;
  case 49: WRITE_ONCE(sk->common.incoming_cpu, val); return 0;
  case 53:
    if (val == 1) {
      // A new transmit hash, and the cached route is asked whether it
      // still serves.
      if (sk->tx_hash) {
        u32 h;
        // Zero stands for no hash, so it is drawn again.
        do h = get_random_u32();
        while (!h);
        sk->tx_hash = h;
      }
      struct route_dst *dst = __sk_dst_get(sk);
      if (dst && dst->ops->negative_advice) {
        struct route_dst *ndst = dst->ops->negative_advice(dst);
        if (ndst != dst) {
          __atomic_store_n(&sk->dst_cache, ndst, __ATOMIC_RELEASE);
          // The transmit queue was chosen for the old route, and so was the pending confirmation;
          // both are reset with it.
          sk->common.tx_queue = 0xffff;
          WRITE_ONCE(sk->dst_pending_confirm, 0u);
        }
      }
    }
    return 0;
  case 60:
    // Families 2 and 10 qualify only as type 1 with protocol 6 or type 2 with protocol 17, family
    // 21 with any type; the value is looked at only after that.
    if (sk->common.family == 2 || sk->common.family == 10) {
      if (!((sk->type == 1 && sk->protocol == 6) || (sk->type == 2 && sk->protocol == 17))) return -524;
    } else if (sk->common.family != 21) {
      return -524;
    }
    if ((u32)val > 1) return -EINVAL;
    set_flag(sk, sk_flag::zerocopy, on);
    return 0;
  case 61: {
    struct txtime_value t;
    // The size must match exactly, unlike options that accept longer values.
    if (optlen != sizeof(t)) return -EINVAL;
    if (sockopt_copy_in(&t, v, sizeof(t))) return -EFAULT;
    if (t.flags & ~3u) return -EINVAL;
    // Clock 1 is open to all callers; any other needs the capability.
    if (t.clockid != 1 && !net_ns_capable(sk, CAP_NET_ADMIN)) return -EPERM;
    sock_set_flag(sk, sk_flag::txtime);
    sk->clockid = (u8)t.clockid;
    // Bit 0 and bit 1 are stored apart, so flags 2 sets only error reporting; reading option 61
    // joins them again.
    sk->txtime_deadline_mode = t.flags & 1;
    sk->txtime_report_errors = (t.flags >> 1) & 1;
    return 0;
  }
  case 62: return sock_bind_ifindex_locked(sk, val);
  case 68: return reuseport_detach_prog(sk);
  case 26: case 51: {
    struct classic_prog_desc fprog;
    int err = copy_bpf_fprog_from_user(&fprog, v, (int)optlen);
    if (err) return err;
    return optname == 26 ? sk_attach_filter(&fprog, sk) : sock_reuseport_attach_classic(&fprog, sk);
  }
  case 27: return sk_detach_filter(sk);
  case 50: case 52:
    // The descriptor is the int already read, so any other length is an error.
    if (optlen != sizeof(int)) return -EINVAL;
    return optname == 50 ? sock_attach_prog_fd(val, sk) : sock_reuseport_attach_prog_fd(val, sk);
  default:
    return -ENOPROTOOPT;
  }
}

} // namespace

// For callers that already hold the owner lock.
int sock_bindtoindex_locked(struct sock *sk, int ifindex) { return sock_bind_ifindex_locked(sk, ifindex); }

// ---- the setters kernel users call, each under the owner lock ----------------------------------------------

int sock_set_timeout(long *timeo, struct sockopt_value v, unsigned int optlen, bool old_layout) {
  return set_timeout(timeo, v, optlen, old_layout);
}

void sock_set_reuseaddr(struct sock *sk) {
  lock_sock(sk);
  sk->common.reuse = 1;
  release_sock(sk);
}

void sock_set_reuseport(struct sock *sk) {
  lock_sock(sk);
  sk->common.reuseport = 1;
  release_sock(sk);
}

void sock_no_linger(struct sock *sk) {
  lock_sock(sk);
  // Lingering is switched on with no time to wait, which differs from clearing the flag.
  sk->linger_time = 0;
  sock_set_flag(sk, sk_flag::linger);
  release_sock(sk);
}

void sock_set_priority(struct sock *sk, u32 priority) {
  lock_sock(sk);
  sk->priority = priority;
  release_sock(sk);
}

void sock_set_sndtimeo(struct sock *sk, s64 secs) {
  lock_sock(sk);
  // Zero, negative and very large values all mean no limit, whereas a negative time given to
  // set_timeout means no waiting. 5 seconds give 500 ticks.
  sk->send_timeout = secs > 0 && secs < MAX_SCHEDULE_TIMEOUT_WORD / 100 - 1 ? (long)secs * 100 : MAX_SCHEDULE_TIMEOUT_WORD;
  release_sock(sk);
}

void sock_set_keepalive(struct sock *sk) {
  lock_sock(sk);
  if (sk->common.proto->keepalive) sk->common.proto->keepalive(sk, true);
  sock_set_flag(sk, sk_flag::keepalive);
  release_sock(sk);
}

// As SO_RCVBUF, without the "rmem_max" limit.
void sock_set_rcvbuf(struct sock *sk, int bytes) {
  lock_sock(sk);
  // A negative count turns into a large unsigned one and is clamped to 0x3fffffff, giving a buffer
  // of 0x7ffffffe.
  set_rcvbuf(sk, (u32)bytes);
  release_sock(sk);
}

// As SO_MARK, without the capability check.
void sock_set_mark(struct sock *sk, u32 mark) {
  lock_sock(sk);
  if (mark != sk->mark) {
    sk->mark = mark;
    sk_dst_reset(sk);
  }
  release_sock(sk);
}

int sock_bindtoindex(struct sock *sk, int ifindex, bool lock_sk) {
  // Callers already holding the owner lock must pass false, since taking it again would block on
  // themselves.
  if (lock_sk) lock_sock(sk);
  int ret = sock_bind_ifindex_locked(sk, ifindex);
  if (lock_sk) release_sock(sk);
  return ret;
}

// As SO_TIMESTAMPNS switched on.
void sock_enable_timestamps(struct sock *sk) {
  lock_sock(sk);
  set_rcv_timestamps(sk, 35, true);
  release_sock(sk);
}

int sock_setsockopt(struct socket *sock, int level, int optname, struct sockopt_value optval, unsigned int optlen) {
  struct sock *sk = sock->sk;
  // Handled first because its value is a name that may be shorter than an int, such as "lo", and
  // because bind_device takes the owner lock itself.
  if (optname == 25) return bind_device(sk, optval, optlen);
  if (optlen < sizeof(int)) return -EINVAL;
  int val;
  // Read before the lock is taken, for every remaining option, even those that ignore the value.
  if (sockopt_copy_in(&val, optval, sizeof(val))) return -EFAULT;
  lock_sock(sk);
  int ret = set_locked(sock, sk, optname, optval, optlen, val);
  release_sock(sk);
  return ret;
}

int sock_getsockopt_generic(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen) {
  struct sock *sk = sock->sk;
  int len;
  if (_copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
  if (len < 0) return -EINVAL;
  union {
    int val;
    u64 val64;
    u8 bytes[36];
  } v;
  // Cleared so that no leftover stack bytes can reach the caller.
  memset(&v, 0, sizeof(v));
  // The size of the answer; cases with a larger value raise it.
  int lv = sizeof(int);
  switch (optname) {
  case 1: v.val = flag(sk, sk_flag::debug); break;
  case 2: v.val = sk->common.reuse; break;
  case 3: v.val = sk->type; break;
  case 4: {
    // Reading takes the error away. The soft error is fetched only when no pending one exists, so
    // it survives for a later read.
    int err = __atomic_exchange_n(&sk->pending_error, 0, __ATOMIC_SEQ_CST);
    if (!err) err = __atomic_exchange_n(&sk->soft_error, 0, __ATOMIC_SEQ_CST);
    v.val = err;
    break;
  }
  case 5: v.val = flag(sk, sk_flag::local_route); break;
  case 6: v.val = flag(sk, sk_flag::broadcast); break;
  case 7: v.val = sk->send_buf; break;
  case 8: v.val = sk->recv_buf; break;
  case 9: v.val = flag(sk, sk_flag::keepalive); break;
  case 10: v.val = flag(sk, sk_flag::urg_inline); break;
  case 11: v.val = sk->no_check_tx; break;
  case 12: v.val = (int)sk->priority; break;
  case 13: {
    // The time is given back in whole seconds, 500 ticks as 5.
    struct linger_value l = {flag(sk, sk_flag::linger), (s32)(sk->linger_time / 100)};
    memcpy(v.bytes, &l, sizeof(l));
    lv = sizeof(l);
    break;
  }
  case 14: v.val = 0; break;
  case 15: v.val = sk->common.reuseport; break;
  case 16: v.val = test_bit(SOCK_PASSCRED, &sock->flags); break;
  case 34: v.val = test_bit(SOCK_PASSSEC, &sock->flags); break;
  case 17: {
    // These values are returned when the peer is not known.
    struct ucred_value u = {0, (u32)-1, (u32)-1};
    if (sk->peer_pid) u.pid = (u32)pid_vnr(sk->peer_pid);
    if (sk->peer_cred) {
      // Ids are translated for the reader's user namespace, so two readers may see different
      // numbers for one peer.
      u.uid = from_kuid_munged(current_user_ns(), sk->peer_cred->euid);
      u.gid = from_kgid_munged(current_user_ns(), sk->peer_cred->egid);
    }
    // The copy is made here with its own limit, so the common end is skipped and only the length
    // is written.
    if (len > (int)sizeof(u)) len = sizeof(u);
    if (_copy_to_user(optval, &u, (unsigned long)len)) return -EFAULT;
    goto lenout;
  }
  case 18: v.val = sk->rcvlowat; break;
  case 19: v.val = 1; break;
  case 20: case 21: case 66: case 67:
    lv = get_timeout(optname == 20 || optname == 66 ? sk->recv_timeout : sk->send_timeout, v.bytes, optname < 60);
    break;
  case 25: {
    if (!sk->common.bound_ifindex) {
      len = 0;
      goto lenout;
    }
    // The whole name buffer is demanded, however short the name is; an unbound sock has already
    // returned length 0.
    if (len < (int)NETDEV_NAME_SIZE) return -EINVAL;
    char name[NETDEV_NAME_SIZE];
    int err = device_name_by_index(sock_net(sk), name, sk->common.bound_ifindex);
    if (err) return err;
    // The reported length includes the terminating zero.
    len = (int)strlen(name) + 1;
    if (_copy_to_user(optval, name, (unsigned long)len)) return -EFAULT;
    goto lenout;
  }
  case 28: {
    u8 addr[128];
    int alen = sock->ops->getname(sock, (struct sockaddr *)addr, 2);
    if (alen < 0) return -ENOTCONN;
    // A buffer longer than the address is an error here, while a shorter one receives a truncated
    // address.
    if (len > alen) return -EINVAL;
    if (_copy_to_user(optval, addr, (unsigned long)len)) return -EFAULT;
    goto lenout;
  }
  case 29: v.val = flag(sk, sk_flag::rcv_tstamp) && !flag(sk, sk_flag::tstamp_new) && !flag(sk, sk_flag::rcv_tstamp_ns); break;
  case 30: v.val = sk->common.state == 10; break;
  case 35: v.val = flag(sk, sk_flag::rcv_tstamp_ns) && !flag(sk, sk_flag::tstamp_new); break;
  case 36: v.val = (int)sk->mark; break;
  case 37: v.val = sk->tsflags; break;
  case 38: v.val = sk->protocol; break;
  case 39: v.val = sk->common.family; break;
  case 40: v.val = flag(sk, sk_flag::rxq_ovfl); break;
  case 41: v.val = flag(sk, sk_flag::wifi_status); break;
  case 42:
    if (!sock->ops->set_peek_off) return -EOPNOTSUPP;
    v.val = sk->peek_offset;
    break;
  case 43: v.val = flag(sk, sk_flag::nofcs); break;
  case 44: v.val = flag(sk, sk_flag::filter_locked); break;
  case 45: v.val = flag(sk, sk_flag::select_err_queue); break;
  case 46: v.val = (int)sk->busy_poll_usec; break;
  case 47: v.val = (int)sk->max_pacing_rate; break;
  case 48: v.val = 64; break;
  case 49: v.val = READ_ONCE(sk->common.incoming_cpu); break;
  case 55: {
    u32 meminfo[SK_MEMINFO_VARS];
    sock_memory_info_fill(sk, meminfo);
    lv = (int)sizeof(meminfo) < 36 ? (int)sizeof(meminfo) : 36;
    memcpy(v.bytes, meminfo, (size_t)lv);
    break;
  }
  // Ids below 2 are reported as 0.
  case 56: v.val = sk->napi_id >= 2 ? (int)sk->napi_id : 0; break;
  case 57:
    // The cookie is never cut, as half of it would identify nothing.
    if (len < 8) return -EINVAL;
    v.val64 = sock_cookie_get_or_assign(sk);
    lv = 8;
    break;
  case 59: {
    if (!sk->peer_cred) return -ENODATA;
    // The reference keeps the group list in place during the user copies; both outcomes of the
    // loop reach the cred_put below.
    const struct cred *cred = cred_get(sk->peer_cred);
    int n = cred->groups ? cred->groups->count : 0;
    int needed = 4 * n;
    int ret = 0;
    // With five groups 20 bytes are needed; a length of 8 yields -ERANGE and 20 written back, so
    // the caller can retry with enough room.
    if (len < needed) {
      len = needed;
      ret = -ERANGE;
    } else {
      for (int i = 0; i < n; i++) {
        u32 g = from_kgid_munged(current_user_ns(), cred->groups->gid[i]);
        if (_copy_to_user(optval + 4 * i, &g, 4)) {
          ret = -EFAULT;
          break;
        }
      }
      len = needed;
    }
    cred_put(cred);
    if (ret && ret != -ERANGE) return ret;
    if (_copy_to_user(optlen, &len, sizeof(len))) return -EFAULT;
    return ret;
  }
  case 60: v.val = flag(sk, sk_flag::zerocopy); break;
  case 61: {
    struct txtime_value t = {sk->clockid, (u32)(sk->txtime_deadline_mode | sk->txtime_report_errors << 1)};
    memcpy(v.bytes, &t, sizeof(t));
    lv = sizeof(t);
    break;
  }
  case 62: v.val = sk->common.bound_ifindex; break;
  // After option 64 is set, both 63 and 64 read as 1, while 29 and 35 read as 0.
  case 63: v.val = flag(sk, sk_flag::rcv_tstamp) && flag(sk, sk_flag::tstamp_new); break;
  case 64: v.val = flag(sk, sk_flag::rcv_tstamp_ns) && flag(sk, sk_flag::tstamp_new); break;
  case 26: {
    // The length counts instructions; the result is the count written back.
    int ret = sock_filter_copy_classic(sk, (struct classic_insn __user *)optval, (unsigned int)len);
    if (ret < 0) return ret;
    len = ret;
    goto lenout;
  }
  default:
    return -ENOPROTOOPT;
  }
  // A short buffer gets the leading bytes, and the length written back is the number copied, not
  // the full size.
  if (len > lv) len = lv;
  if (_copy_to_user(optval, v.bytes, (unsigned long)len)) return -EFAULT;
lenout:
  if (_copy_to_user(optlen, &len, sizeof(len))) return -EFAULT;
  return 0;
}
