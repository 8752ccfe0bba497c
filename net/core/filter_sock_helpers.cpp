// The socket helpers of the socket program types: socket and namespace
// cookies, the identities of a packet's socket (cookie, owner, class id,
// realm, control groups), the full-socket, TCP-socket and listener casts and the release
// of a looked-up socket, the event callback flags and socket options of
// TCP-event programs, the message verdict counts, the socket-lookup
// selection and its run in the datagram and stream lookups, and each
// type's helper table.
#include "net/bpf_net.h"
#include "net/bpf_sock_ctx.h"
#include "net/net_namespace.h"
#include "net/netns_bpf.h"
#include "net/sock.h"
#include "net/inet_sock.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "net/ipv6.h"
#include "net/route.h"
#include "nolvo/in.h"
#include "nolvo/in6.h"
#include "nolvo/printk.h"
#include "../ipv4/af_inet_internal.h"
#include "net/skbuff.h"
#include "net/xdp.h"
#include "net/sock_reuseport.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"
#include "nolvo/jiffies.h"
#include "net/netdevice.h"
#include "net/tcp_cong.h"
#include "net/ipv6_sock.h"
#include "net/dst.h"
#include "nolvo/bpf_cgroup.h"
#include "nolvo/cgroup.h"
#include "nolvo/softirq.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_types.h"
#include "nolvo/user_namespace.h"
#include "../../kernel/bpf/bpf_array.h"

namespace {

// Builds a helper's description from its function, return kind and argument kinds. The argument
// kinds are the contract the helper bodies lean on: one that takes ARG_CTX dereferences the
// context without a null test.
#define PROTO(name, ret, fn, ...) const struct helper_proto name = make_helper_proto(fn, 0, ret, __VA_ARGS__)

// Helpers receive their arguments as 64-bit values whatever the pointer size, so both directions
// go through unsigned long. A null pointer becomes 0, the value the "or null" return kinds rely
// on.
template <typename T> T *ptr(u64 v) { return (T *)(unsigned long)v; }
u64 ptr_val(const void *p) { return (u64)(unsigned long)p; }

constexpr u16 AF_INET_FAMILY = 2, AF_INET6_FAMILY = 10;

// A request socket leads to its listener; a time-wait socket to nothing.
struct sock *full_of(struct sock *sk) {
  if (!sk) return nullptr;
  // A request or time-wait socket gives null here. full_of_any and skb_full_sock are the variants
  // that follow a request socket to its listener.
  return sk_fullsock(sk) ? sk : nullptr;
}
// True for sockets whose memory is freed after an RCU grace period and which are therefore handed
// out uncounted. The full-socket test comes first because the flags are not part of what request
// and time-wait sockets have. Lookup and release must both use this test, or the counts drift
// apart.
bool reference_free(const struct sock *sk) { return sk_fullsock(sk) && sock_flag(sk, sk_flag::rcu_free); }

// ---- identities ---------------------------------------------------------------------------------

u64 sock_cookie(u64 ctx, u64, u64, u64, u64) { return sock_cookie_get_or_assign(ptr<struct sock>(ctx)); }
u64 sock_addr_cookie(u64 ctx, u64, u64, u64, u64) {
  return sock_cookie_get_or_assign(ptr<struct bpf_sock_addr_kern>(ctx)->sk);
}
u64 sock_ops_cookie(u64 ctx, u64, u64, u64, u64) {
  return sock_cookie_get_or_assign(ptr<struct tcp_event_record>(ctx)->sk);
}
u64 sock_netns_cookie(u64 ctx, u64, u64, u64, u64) {
  struct sock *sk = ptr<struct sock>(ctx);
  // The context may be null, as the argument kind allows, and then stands for the initial
  // namespace.
  return net_cookie_get_or_assign(sk ? sock_net(sk) : &init_net);
}
u64 sock_addr_netns_cookie(u64 ctx, u64, u64, u64, u64) {
  auto *rec = ptr<struct bpf_sock_addr_kern>(ctx);
  return net_cookie_get_or_assign(rec ? sock_net(rec->sk) : &init_net);
}

PROTO(sock_cookie_proto, RET_SCALAR, sock_cookie, ARG_CTX);
PROTO(sock_addr_cookie_proto, RET_SCALAR, sock_addr_cookie, ARG_CTX);
PROTO(sock_ops_cookie_proto, RET_SCALAR, sock_ops_cookie, ARG_CTX);
PROTO(sock_netns_cookie_proto, RET_SCALAR, sock_netns_cookie, ARG_CTX_OR_NULL);
PROTO(sock_addr_netns_cookie_proto, RET_SCALAR, sock_addr_netns_cookie, ARG_CTX_OR_NULL);

// ---- identities of a packet's socket ------------------------------------------------------------

}  // namespace
u32 task_cls_classid_current(void);
namespace {

struct skbuff *skb_arg(u64 ctx) { return ptr<struct skbuff>(ctx); }

// The packet's socket as a full socket: a request socket's listener, else the socket when full.
struct sock *skb_full_sock(const struct skbuff *skb) {
  struct sock *sk = skb->sk;
  if (!sk) return nullptr;
  // The state lives in the common part, so it can be read before the socket's kind is known; only
  // this state makes the cast to a request socket valid. The listener may be null, hence the
  // second test below.
  if (sk->common.state == TCP_NEW_SYN_RECV) sk = ((struct request_sock *)sk)->req_listener;
  return sk && sk_fullsock(sk) ? sk : nullptr;
}

u64 skb_sock_cookie(u64 ctx, u64, u64, u64, u64) {
  struct sock *sk = skb_arg(ctx)->sk;
  // Any kind of socket has a cookie here, request sockets included; 0 means that the packet has no
  // socket.
  return sk ? sock_cookie_get_or_assign(sk) : 0;
}
u64 skb_sock_uid(u64 ctx, u64, u64, u64, u64) {
  struct sock *sk = skb_full_sock(skb_arg(ctx));
  // Without a full socket the answer is the overflow id. The cast through u32 keeps the upper half
  // of the 64-bit result clear.
  if (!sk) return (u64)(u32)overflowuid;
  return from_kuid_munged(sock_net(sk)->user_ns, sk->uid);
}
u64 skb_route_realm(u64 ctx, u64, u64, u64, u64) {
  struct route_dst *dst = skb_dst(skb_arg(ctx));
  return dst ? dst->tclassid : 0;
}
u64 skb_sock_classid(u64 ctx, u64, u64, u64, u64) {
  struct sock *sk = skb_full_sock(skb_arg(ctx));
  return sk ? (u32)sk->cgroup_data : 0;  // the low half keeps the class id
}
// The task's class id, except in a software interrupt, where no task stands behind the packet.
u64 skb_cgroup_classid(u64 ctx, u64 a, u64 b, u64 c, u64 d) {
  // A software interrupt runs on top of whatever task happened to be interrupted, so that task's
  // class says nothing about the packet; its socket is asked instead.
  if (in_serving_softirq()) return skb_sock_classid(ctx, a, b, c, d);
  return task_cls_classid_current();
}
u64 current_cgroup_classid(u64, u64, u64, u64, u64) { return task_cls_classid_current(); }

// The version-2 group of a full socket, its id and the id of its ancestor at a level.
u64 sock_cgroup_id_of(struct sock *sk) { return sk ? cgroup_id(sock_cgroup_ptr(sk)) : 0; }
u64 sock_ancestor_cgroup_id_of(struct sock *sk, u64 level) {
  if (!sk) return 0;
  struct cgroup *cgrp = sock_cgroup_ptr(sk);
  // The id path is filled down to the group's own level. For a group at level 2, levels 0 to 2
  // give an id and level 3 gives 0. Comparing as u64 also turns away very large values before they
  // can index the path.
  if (level > (u64)cgrp->level) return 0;
  return cgrp->ancestor_id_path[level];
}
struct sock *full_of_any(struct sock *sk) {
  if (sk && sk->common.state == TCP_NEW_SYN_RECV) sk = ((struct request_sock *)sk)->req_listener;
  return sk && sk_fullsock(sk) ? sk : nullptr;
}
u64 skb_cgroup_id(u64 ctx, u64, u64, u64, u64) { return sock_cgroup_id_of(skb_full_sock(skb_arg(ctx))); }
u64 skb_ancestor_cgroup_id(u64 ctx, u64 level, u64, u64, u64) {
  return sock_ancestor_cgroup_id_of(skb_full_sock(skb_arg(ctx)), level);
}
u64 sk_cgroup_id(u64 sk, u64, u64, u64, u64) { return sock_cgroup_id_of(full_of_any(ptr<struct sock>(sk))); }
u64 sk_ancestor_cgroup_id(u64 sk, u64 level, u64, u64, u64) {
  return sock_ancestor_cgroup_id_of(full_of_any(ptr<struct sock>(sk)), level);
}

// Whether the packet's socket lies in the group of a group-array slot (or below it).
u64 skb_under_cgroup(u64 ctx, u64 map_arg, u64 index, u64, u64) {
  struct sock *sk = skb_full_sock(skb_arg(ctx));
  auto *map = ptr<struct bpf_map>(map_arg);
  // The three failures differ: no full socket gives -ENOENT, an index beyond the array -E2BIG, an
  // empty slot -EAGAIN. The index is cut to 32 bits both in the test and in the access, so the two
  // agree.
  if (!sk) return (u64)(s64)-ENOENT;
  if ((u32)index >= map->max_entries) return (u64)(s64)-E2BIG;
  // A slot can be replaced while the program runs, so it is read once and the copy is used for
  // both the null test and the comparison.
  auto *cgrp = (struct cgroup *)READ_ONCE(array_ptrs(array_of(map))[(u32)index]);
  if (!cgrp) return (u64)(s64)-EAGAIN;
  return cgroup_is_descendant(sock_cgroup_ptr(sk), cgrp) ? 1 : 0;
}

PROTO(skb_sock_cookie_proto, RET_SCALAR, skb_sock_cookie, ARG_CTX);
PROTO(skb_sock_uid_proto, RET_SCALAR, skb_sock_uid, ARG_CTX);
PROTO(skb_route_realm_proto, RET_SCALAR, skb_route_realm, ARG_CTX);
PROTO(skb_cgroup_classid_proto, RET_SCALAR, skb_cgroup_classid, ARG_CTX);
PROTO(skb_sock_classid_proto, RET_SCALAR, skb_sock_classid, ARG_CTX);
// Written out because the helper takes no arguments: PROTO would leave a comma with nothing behind
// it.
const struct helper_proto current_cgroup_classid_proto = make_helper_proto(current_cgroup_classid, 0, RET_SCALAR);
PROTO(skb_cgroup_id_proto, RET_SCALAR, skb_cgroup_id, ARG_CTX);
PROTO(skb_ancestor_cgroup_id_proto, RET_SCALAR, skb_ancestor_cgroup_id, ARG_CTX, ARG_ANY);
PROTO(sk_cgroup_id_proto, RET_SCALAR, sk_cgroup_id, ARG_BTF_ID_SOCK_COMMON);
PROTO(sk_ancestor_cgroup_id_proto, RET_SCALAR, sk_ancestor_cgroup_id, ARG_BTF_ID_SOCK_COMMON, ARG_ANY);
PROTO(skb_under_cgroup_proto, RET_SCALAR, skb_under_cgroup, ARG_CTX, ARG_MAP_PTR, ARG_ANY);

// ---- socket pointers ------------------------------------------------------------------------------

u64 sk_release_helper(u64 sk, u64, u64, u64, u64) {
  struct sock *s = ptr<struct sock>(sk);
  // The counterpart of the lookups: sockets they return without a reference must not be put here,
  // or a count that nobody took would be dropped.
  if (!reference_free(s)) sock_gen_put(s);
  return 0;
}
u64 sk_fullsock_helper(u64 sk, u64, u64, u64, u64) { return ptr_val(full_of(ptr<struct sock>(sk))); }
u64 tcp_sock_helper(u64 sk, u64, u64, u64, u64) {
  struct sock *s = full_of(ptr<struct sock>(sk));
  return s && s->protocol == 6 ? ptr_val(s) : 0;
}
u64 listener_sock_helper(u64 sk, u64, u64, u64, u64) {
  struct sock *s = ptr<struct sock>(sk);
  // A request socket answers with its listener. A socket that listens itself is returned when it
  // is reference-free, since the result carries no reference; other states give null.
  if (s->common.state == TCP_NEW_SYN_RECV) return ptr_val(((struct request_sock *)s)->req_listener);
  return s->common.state == TCP_LISTEN && reference_free(s) ? ptr_val(s) : 0;
}

PROTO(sk_release_proto, RET_SCALAR, sk_release_helper, ARG_SOCKET);
PROTO(sk_fullsock_proto, RET_SOCKET_OR_NULL, sk_fullsock_helper, ARG_SOCK_COMMON);
PROTO(listener_sock_proto, RET_SOCKET_OR_NULL, listener_sock_helper, ARG_SOCK_COMMON);

// ---- TCP events -------------------------------------------------------------------------------------

u64 cb_flags_set(u64 ctx, u64 flags, u64, u64, u64) {
  auto *rec = ptr<struct tcp_event_record>(ctx);
  if (!rec->is_fullsock) return (u64)-EINVAL;
  // Seven flag bits are supported. The return value holds the bits that were not taken: flags of
  // 0x81 store 0x01 and return 0x80, and 0 means all of the lower 32 bits were accepted.
  tcp_sk(rec->sk)->sock_ops_cb_flags = (u8)(flags & 0x7f);
  return (u64)(s64)(s32)(flags & ~0x7fu);
}
PROTO(cb_flags_set_proto, RET_SCALAR, cb_flags_set, ARG_CTX, ARG_ANY);

constexpr int SOL_SOCKET_LEVEL = 1, SOL_IP_LEVEL = 0, SOL_IPV6_LEVEL = 41, SOL_TCP_LEVEL = 6;
constexpr long TICKS_PER_SECOND = 100;
constexpr unsigned long TCP_TICKS_MIN = 2, TCP_TICKS_DELACK_MAX = 20;

// A buffer option's size: twice the asked one, at least `floor`.
int doubled_buffer(int val, int floor) {
  // The cap keeps the doubling inside an int: 2 * 0x3fffffff is 0x7ffffffe.
  const int v = 2 * (val < 0x3fffffff ? val : 0x3fffffff);
  return v > floor ? v : floor;
}

int set_sock_level(struct sock *sk, int name, const void *value, u32 size) {
  if (name == 25) {  // bind to device: a name, empty to unbind
    char devname[NETDEV_NAME_SIZE] = {};
    // At most one byte less than the buffer is copied into a zeroed array, so the name ends in a
    // zero byte even when the program's string does not.
    memcpy(devname, value, size < NETDEV_NAME_SIZE - 1 ? size : NETDEV_NAME_SIZE - 1);
    int ifindex = 0;
    if (devname[0]) {
      struct net_device *dev = dev_get_by_name_rcu(sock_net(sk), devname);
      if (!dev) return -ENODEV;
      ifindex = dev->ifindex;
    }
    return sock_bindtoindex_locked(sk, ifindex);
  }
  // The device name above is the one option at this level with a free size, so it is handled
  // before this test; the others are 4-byte integers.
  if (size != 4) return -EINVAL;
  int val;
  memcpy(&val, value, 4);
  switch (name) {
  case 7:  // send buffer
    // The limit applies to the asked size, before doubling: with a limit of 200000, a request for
    // 300000 is stored as 400000. The lock bit records that the size was set explicitly.
    val = val < sysctl_wmem_max ? val : sysctl_wmem_max;
    sk->user_locks |= SOCK_SNDBUF_LOCK;
    WRITE_ONCE(sk->send_buf, doubled_buffer(val, SOCK_MIN_SNDBUF));
    return 0;
  case 8:  // receive buffer
    val = val < sysctl_rmem_max ? val : sysctl_rmem_max;
    sk->user_locks |= SOCK_RCVBUF_LOCK;
    WRITE_ONCE(sk->recv_buf, doubled_buffer(val, SOCK_MIN_RCVBUF));
    return 0;
  case 9:  // keep-alive
    if (sk->common.proto && sk->common.proto->keepalive) sk->common.proto->keepalive(sk, val != 0);
    if (val) sock_set_flag(sk, sk_flag::keepalive);
    else sock_reset_flag(sk, sk_flag::keepalive);
    return 0;
  case 12: sk->priority = (u32)val; return 0;
  // A negative value means the largest mark and 0 becomes 1, so the stored mark is at least one
  // byte.
  case 18: WRITE_ONCE(sk->rcvlowat, val < 0 ? 0x7fffffff : val ? val : 1); return 0;
  case 36:
    if (sk->mark != (u32)val) {
      sk->mark = (u32)val;
      // Routing can depend on the mark, so the cached route is dropped; setting the same mark
      // again keeps it.
      sk_dst_reset(sk);
    }
    return 0;
  case 47: sock_set_max_pacing_rate(sk, (u32)val); return 0;
  default: return -EINVAL;
  }
}

int set_tcp_level(struct sock *sk, int name, const void *value, u32 size) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (name == 13) {  // congestion control by name
    char ca_name[TCP_CA_NAME_MAX] = {};
    // As with the device name, one byte is held back so that the name is always terminated; a
    // longer name is cut.
    memcpy(ca_name, value, size < TCP_CA_NAME_MAX - 1 ? size : TCP_CA_NAME_MAX - 1);
    return tcp_set_congestion_control(sk, ca_name, false, true);
  }
  if (size != 4) return -EINVAL;
  int val;
  memcpy(&val, value, 4);
  switch (name) {
  case 4: return tcp_sock_set_keepidle_locked(sk, val);
  case 5:  // keep-alive interval, seconds
    // The upper bound keeps the product with the tick rate small: 32767 seconds become 3276700
    // ticks.
    if (val < 1 || val > 32767) return -EINVAL;
    tp->keepalive_intvl = (u32)(val * TICKS_PER_SECOND);
    return 0;
  case 6:
    if (val < 1 || val > 127) return -EINVAL;
    tp->keepalive_probes = (u8)val;
    return 0;
  case 7:
    if (val < 1 || val > 127) return -EINVAL;
    tp->csk.syn_retries = (u8)val;
    return 0;
  case 18:
    if (val < 0) return -EINVAL;
    tp->csk.user_timeout = (u32)val;
    return 0;
  case 25:  // not-sent low mark
    tp->notsent_lowat = (u32)val;
    // A changed mark can make the socket writable at once, so waiting writers are notified here
    // rather than at the next acknowledgement.
    if (sk->write_space) sk->write_space(sk);
    return 0;
  case 27:
    if (val < 0 || val > 1) return -EINVAL;
    tp->save_syn = (u8)val;
    return 0;
  case 1001:  // initial congestion window, before data beyond the SYN's
    // Data carried by the SYN does not count as data sent. With syn_data at 1, one data segment
    // still allows the change and a second one refuses it.
    if (val <= 0 || tp->data_segs_out > tp->syn_data) return -EINVAL;
    tp->snd_cwnd = (u32)val;
    return 0;
  case 1002:  // congestion window clamp
    if (val <= 0) return -EINVAL;
    tp->snd_cwnd_clamp = (u32)val;
    // The slow-start threshold follows the clamp, so setting the clamp also overwrites a threshold
    // found earlier.
    tp->snd_ssthresh = (u32)val;
    return 0;
  case 1003:    // delayed-ACK maximum, microseconds
  case 1004: {  // minimum retransmission timeout, microseconds
    if (val < 0) return -EINVAL;
    unsigned long ticks = __usecs_to_jiffies((unsigned int)val);
    // Both timers are kept in ticks, 100 to a second, and must lie between 2 and 20: 20000
    // microseconds give 2 and are accepted, 200000 give 20 and are the upper end, 300000 give 30
    // and are refused.
    if (ticks < TCP_TICKS_MIN || ticks > TCP_TICKS_DELACK_MAX) return -EINVAL;
    if (name == 1003) tp->csk.delack_max = (u32)ticks;
    else tp->csk.rto_min = (u32)ticks;
    return 0;
  }
  default: return -EINVAL;
  }
}

// A socket option set from a program on a full socket: 0 or a negative error.
int sock_setsockopt_from_prog(struct sock *sk, int level, int name, const void *value, u32 size) {
  if (!sk || !sk_fullsock(sk)) return -EINVAL;
  // The socket level branches off before the size test because its device name may have any
  // length. The congestion control name is the other such option, which is why the test below
  // makes an exception for it.
  if (level == SOL_SOCKET_LEVEL) return set_sock_level(sk, name, value, size);
  if (size != 4) {
    if (level != SOL_TCP_LEVEL || name != 13) return -EINVAL;
  }
  int val = 0;
  if (size == 4) memcpy(&val, value, 4);
  if (level == SOL_IP_LEVEL) {
    // The range admits -1, which resets the byte to 0, and otherwise the values of one byte. The
    // family is tested because the IPv4 part of the socket is written next.
    if (name != 1 || sk->common.family != AF_INET_FAMILY || val < -1 || val > 0xff) return -EINVAL;
    inet_sk(sk)->tos = (u8)(val == -1 ? 0 : val);
    return 0;
  }
  if (level == SOL_IPV6_LEVEL) {
    if (name != 67 || sk->common.family != AF_INET6_FAMILY || val < -1 || val > 0xff) return -EINVAL;
    inet6_sk(sk)->tx_tclass = (u8)(val == -1 ? 0 : val);
    return 0;
  }
  if (level != SOL_TCP_LEVEL || sk->protocol != IPPROTO_TCP_NUM) return -EINVAL;
  return set_tcp_level(sk, name, value, size);
}

// A socket option read from a program: 0 or -EINVAL, the buffer zero-filled on failure.
int sock_getsockopt_from_prog(struct sock *sk, int level, int name, void *out, u32 size) {
  if (sk && sk_fullsock(sk)) {
    if (level == SOL_TCP_LEVEL && sk->protocol == IPPROTO_TCP_NUM) {
      if (name == 13 && size > 1) {
        const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
        if (ca) {
          // Clearing the whole buffer first matters because the program hands it over
          // uninitialized and may read all of it afterwards. The last byte is then forced to zero
          // for names that fill it.
          memset(out, 0, size);
          strncpy((char *)out, ca->name, size);
          ((char *)out)[size - 1] = 0;
          return 0;
        }
      }
      auto *saved = (const struct saved_syn_record *)tcp_sk(sk)->saved_syn;
      // The saved headers are copied only when they can fill the buffer: with 74 bytes saved, a
      // request for 60 returns the first 60, while one for 80 fails and leaves zeros.
      if (name == 28 && size > 0 && saved &&
          size <= saved->mac_hdrlen + saved->network_hdrlen + saved->tcp_hdrlen) {
        memcpy(out, saved->data, size);
        return 0;
      }
    }
    // Stays -1 unless one of the two options matches; a stored byte is 0 or more, so the sign
    // tells success from failure.
    int val = -1;
    if (size == 4 && level == SOL_IP_LEVEL && name == 1 && sk->common.family == AF_INET_FAMILY)
      val = inet_sk(sk)->tos;
    if (size == 4 && level == SOL_IPV6_LEVEL && name == 67 && sk->common.family == AF_INET6_FAMILY)
      val = inet6_sk(sk)->tx_tclass;
    if (val >= 0) {
      memcpy(out, &val, 4);
      return 0;
    }
  }
  // Reached by each failure, including a missing or non-full socket, so the program does not see
  // old memory in its buffer.
  memset(out, 0, size);
  return -EINVAL;
}

u64 sock_ops_setsockopt(u64 ctx, u64 level, u64 name, u64 value, u64 size) {
  auto *rec = ptr<struct tcp_event_record>(ctx);
  if (!rec->is_fullsock) return (u64)-EINVAL;
  return (u64)(s64)sock_setsockopt_from_prog(rec->sk, (int)level, (int)name, ptr<void>(value), (u32)size);
}
u64 sock_ops_getsockopt(u64 ctx, u64 level, u64 name, u64 out, u64 size) {
  auto *rec = ptr<struct tcp_event_record>(ctx);
  // The SYN options are answered before the full-socket test, so they also work for events on a
  // request socket.
  if (level == SOL_TCP_LEVEL && name >= TCP_BPF_SYN && name <= TCP_BPF_SYN_MAC)
    return (u64)(s64)bpf_sock_ops_get_syn(rec, (int)name, ptr<void>(out), (u32)size);
  struct sock *sk = rec->is_fullsock ? rec->sk : nullptr;
  return (u64)(s64)sock_getsockopt_from_prog(sk, (int)level, (int)name, ptr<void>(out), (u32)size);
}
u64 sock_addr_setsockopt(u64 ctx, u64 level, u64 name, u64 value, u64 size) {
  auto *rec = ptr<struct bpf_sock_addr_kern>(ctx);
  return (u64)(s64)sock_setsockopt_from_prog(rec->sk, (int)level, (int)name, ptr<void>(value), (u32)size);
}
u64 sock_addr_getsockopt(u64 ctx, u64 level, u64 name, u64 out, u64 size) {
  auto *rec = ptr<struct bpf_sock_addr_kern>(ctx);
  return (u64)(s64)sock_getsockopt_from_prog(rec->sk, (int)level, (int)name, ptr<void>(out), (u32)size);
}
PROTO(sock_ops_setsockopt_proto, RET_SCALAR, sock_ops_setsockopt, ARG_CTX, ARG_ANY, ARG_ANY, ARG_MEM, ARG_SIZE);
PROTO(sock_ops_getsockopt_proto, RET_SCALAR, sock_ops_getsockopt, ARG_CTX, ARG_ANY, ARG_ANY, ARG_MEM_UNINIT,
      ARG_SIZE);
PROTO(sock_addr_setsockopt_proto, RET_SCALAR, sock_addr_setsockopt, ARG_CTX, ARG_ANY, ARG_ANY, ARG_MEM, ARG_SIZE);
PROTO(sock_addr_getsockopt_proto, RET_SCALAR, sock_addr_getsockopt, ARG_CTX, ARG_ANY, ARG_ANY, ARG_MEM_UNINIT,
      ARG_SIZE);

// ---- binding and lookups from socket-address programs ---------------------------------------------

u64 sock_addr_bind(u64 ctx, u64 addr, u64 size, u64, u64) {
  struct sock *sk = ptr<struct bpf_sock_addr_kern>(ctx)->sk;
  auto *sa = ptr<struct sockaddr>(addr);
  if (size < 2) return (u64)-EINVAL;
  u16 family;
  memcpy(&family, sa, 2);
  __be16 port;
  memcpy(&port, (const u8 *)sa + 2, 2);
  // A zero port asks for the address alone, with no port picked at this time. The other flag marks
  // the bind as coming from a program.
  u32 flags = INET_BIND_FROM_BPF | (port ? 0 : INET_BIND_FORCE_ADDRESS_ONLY);
  if (family == AF_INET_FAMILY) {
    if (size < sizeof(struct sockaddr_in)) return (u64)-EINVAL;
    return (u64)(s64)inet_do_bind(sk, sa, (int)size, flags);
  }
  if (family == AF_INET6_FAMILY) {
    if (size < sizeof(struct sockaddr_in6)) return (u64)-EINVAL;
    return (u64)(s64)ipv6_bpf_stub->inet6_bind(sk, sa, (int)size, flags);
  }
  return (u64)-EAFNOSUPPORT;
}
PROTO(sock_addr_bind_proto, RET_SCALAR, sock_addr_bind, ARG_CTX, ARG_MEM, ARG_SIZE);

// The lookup tuple programs pass: addresses and ports in network order.
struct tuple4 {
  __be32 saddr, daddr;
  __be16 sport, dport;
};
struct tuple6 {
  struct in6_addr saddr, daddr;
  __be16 sport, dport;
};
// The two sizes also select the family: sk_lookup_tuple tells IPv4 from IPv6 by 12 or 36 bytes
// alone, so the records must keep these sizes and stay different.
static_assert(sizeof(tuple4) == 12 && sizeof(tuple6) == 36, "program ABI record");

// The namespace a lookup searches: the caller's for a negative id, else the peer it knows by that id (referenced).
struct net_namespace *lookup_net(struct net_namespace *caller, u64 netns_id, bool *referenced) {
  *referenced = false;
  // The low 32 bits are read as signed, so 0xffffffff means the caller's own namespace. The next
  // test catches what is left above the range: 0x100000000 has a low half of 0 and gives null.
  if ((s32)netns_id < 0) return caller;
  if (netns_id > 0x7fffffffu) return nullptr;
  // A namespace found here comes with a reference, which the flag tells the caller to drop. The
  // caller's own namespace is returned without one.
  struct net_namespace *net = net_ns_lookup_by_id(caller, (int)netns_id);
  *referenced = net != nullptr;
  return net;
}

// The secondary interface of a packet that came through a device enslaved
// to an L3 master: the slave's index its IPv4 or IPv6 control block holds
// when flagged so, else 0 (also without a packet).
int lookup_sdif(const struct skbuff *skb, bool v6) {
  if (!skb) return 0;
  if (!v6) return ip_l3_slave_index(skb);
  const auto *cb = (const struct ipv6_skb_cb *)skb->control_block;
  return (cb->flags & IP6SKB_L3SLAVE) ? cb->iif : 0;
}

// The common lookup: a socket (referenced unless reference-free), or null.
// skb is the packet of a packet context (its control block gives the
// secondary interface), null for the others.
struct sock *sk_lookup_tuple(struct net_namespace *caller, const struct skbuff *skb, int dif, const void *tuple,
                             u32 len, u8 proto, u64 netns_id, u64 flags) {
  // No flags are defined, so a set bit fails the lookup instead of being ignored.
  if ((len != sizeof(tuple4) && len != sizeof(tuple6)) || flags) return nullptr;
  bool referenced;
  struct net_namespace *net = lookup_net(caller, netns_id, &referenced);
  if (!net) return nullptr;
  struct sock *sk = nullptr;
  bool counted = false;  // the established lookup takes a reference
  const int sdif = lookup_sdif(skb, len == sizeof(tuple6));
  if (len == sizeof(tuple4)) {
    auto *t = (const struct tuple4 *)tuple;
    // The TCP lookups take the destination port in host order, while the UDP lookups below receive
    // it as the program passed it: bytes 00 50 become 80 here.
    u16 hnum = (u16)__builtin_bswap16(t->dport);
    if (proto == IPPROTO_TCP_NUM) {
      sk = __inet_lookup_established(net, &tcp_hashinfo, t->saddr, t->sport, t->daddr, hnum, dif, sdif);
      counted = sk != nullptr;
      // A listener is tried after the established table, so an existing connection wins over the
      // socket that accepted it. The listener comes without a reference, hence counted stays
      // false.
      if (!sk)
        sk = __inet_lookup_listener(net, &tcp_hashinfo, nullptr, 0, t->saddr, t->sport, t->daddr, hnum, dif, sdif);
    } else {
      sk = __udp4_lib_lookup(net, t->saddr, t->sport, t->daddr, t->dport, dif, sdif, &udp_table, nullptr);
    }
  } else {
    auto *t = (const struct tuple6 *)tuple;
    u16 hnum = (u16)__builtin_bswap16(t->dport);
    if (proto == IPPROTO_TCP_NUM) {
      sk = __inet6_lookup_established(net, &tcp_hashinfo, &t->saddr, t->sport, &t->daddr, hnum, dif, sdif);
      counted = sk != nullptr;
      if (!sk)
        sk = inet6_lookup_listener(net, &tcp_hashinfo, nullptr, 0, &t->saddr, t->sport, &t->daddr, hnum, dif, sdif);
    } else if (ipv6_bpf_stub && ipv6_bpf_stub->udp6_lib_lookup) {
      sk = ipv6_bpf_stub->udp6_lib_lookup(net, &t->saddr, t->sport, &t->daddr, t->dport, dif, sdif, &udp_table,
                                          nullptr);
    }
  }
  // The namespace was needed for the search alone, so its reference goes as soon as that is over
  // and before the early return below.
  if (referenced) put_net(net);
  // A socket that is neither counted nor reference-free could go away while the program holds it,
  // so it is withheld. This keeps the promise sk_release_helper depends on: what is not
  // reference-free carries a reference.
  if (sk && !counted && !reference_free(sk)) {
    pr_warn_once("Found non-RCU, unreferenced socket!\n");
    return nullptr;
  }
  return sk;
}

// As sk_lookup_tuple, for full sockets only: a request socket leads to its listener.
struct sock *sk_lookup_full(struct net_namespace *caller, const struct skbuff *skb, int dif, const void *tuple,
                            u32 len, u8 proto, u64 netns_id, u64 flags) {
  struct sock *sk = sk_lookup_tuple(caller, skb, dif, tuple, len, proto, netns_id, flags);
  if (!sk || sk_fullsock(sk)) return sk;
  struct sock *listener = nullptr;
  // The listener is read out before the request socket is released, since that release may free
  // the request. A time-wait socket leaves listener null and is simply put back.
  if (sk->common.state == TCP_NEW_SYN_RECV) listener = ((struct request_sock *)sk)->req_listener;
  if (!reference_free(sk)) sock_gen_put(sk);
  // The listener is returned without taking a reference, which is valid for a reference-free
  // socket alone.
  if (listener && !reference_free(listener)) {
    pr_warn_once("Found non-RCU, unreferenced socket!\n");
    return nullptr;
  }
  return listener;
}

// Socket-address programs have no packet or device, so their lookups pass a null packet and
// interface 0 and take the namespace from the socket.
struct net_namespace *addr_ctx_net(u64 ctx) { return sock_net(ptr<struct bpf_sock_addr_kern>(ctx)->sk); }
u64 sock_addr_skc_lookup_tcp(u64 ctx, u64 tuple, u64 len, u64 netns, u64 flags) {
  return ptr_val(
      sk_lookup_tuple(addr_ctx_net(ctx), nullptr, 0, ptr<void>(tuple), (u32)len, IPPROTO_TCP_NUM, netns, flags));
}
u64 sock_addr_sk_lookup_tcp(u64 ctx, u64 tuple, u64 len, u64 netns, u64 flags) {
  return ptr_val(
      sk_lookup_full(addr_ctx_net(ctx), nullptr, 0, ptr<void>(tuple), (u32)len, IPPROTO_TCP_NUM, netns, flags));
}
u64 sock_addr_sk_lookup_udp(u64 ctx, u64 tuple, u64 len, u64 netns, u64 flags) {
  return ptr_val(
      sk_lookup_full(addr_ctx_net(ctx), nullptr, 0, ptr<void>(tuple), (u32)len, IPPROTO_UDP_NUM, netns, flags));
}
PROTO(sock_addr_skc_lookup_tcp_proto, RET_SOCK_COMMON_OR_NULL, sock_addr_skc_lookup_tcp, ARG_CTX, ARG_MEM, ARG_SIZE,
      ARG_ANY, ARG_ANY);
PROTO(sock_addr_sk_lookup_tcp_proto, RET_SOCKET_OR_NULL, sock_addr_sk_lookup_tcp, ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY,
      ARG_ANY);
PROTO(sock_addr_sk_lookup_udp_proto, RET_SOCKET_OR_NULL, sock_addr_sk_lookup_udp, ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY,
      ARG_ANY);

// The packet variants search the packet's device's namespace with its index (without a device, the
// packet's socket's namespace); the XDP variants the receive queue's device.
struct net_namespace *skb_lookup_net(const struct skbuff *skb, int *dif) {
  *dif = 0;
  if (skb->dev) {
    *dif = skb->dev->ifindex;
    return dev_net(skb->dev);
  }
  return skb->sk ? sock_net(skb->sk) : &init_net;
}
struct net_namespace *xdp_lookup_net(u64 ctx, int *dif) {
  const struct net_device *dev = ptr<struct xdp_run_buf>(ctx)->rx_queue->dev;
  *dif = dev->ifindex;
  return dev_net(dev);
}

// One body for the packet helpers: Full chooses between sk_lookup_full and sk_lookup_tuple, Proto
// the transport. The packet is passed on so that its control block can supply the secondary
// interface; the XDP twin below passes null.
template <bool Full, u8 Proto> u64 skb_lookup(u64 ctx, u64 tuple, u64 len, u64 netns, u64 flags) {
  int dif;
  const struct skbuff *skb = ptr<struct skbuff>(ctx);
  struct net_namespace *net = skb_lookup_net(skb, &dif);
  return ptr_val(Full ? sk_lookup_full(net, skb, dif, ptr<void>(tuple), (u32)len, Proto, netns, flags)
                      : sk_lookup_tuple(net, skb, dif, ptr<void>(tuple), (u32)len, Proto, netns, flags));
}
template <bool Full, u8 Proto> u64 xdp_lookup(u64 ctx, u64 tuple, u64 len, u64 netns, u64 flags) {
  int dif;
  struct net_namespace *net = xdp_lookup_net(ctx, &dif);
  return ptr_val(Full ? sk_lookup_full(net, nullptr, dif, ptr<void>(tuple), (u32)len, Proto, netns, flags)
                      : sk_lookup_tuple(net, nullptr, dif, ptr<void>(tuple), (u32)len, Proto, netns, flags));
}

// Differs from PROTO in the second argument to make_helper_proto, 1 instead of 0.
#define PKT_PROTO(name, ret, fn, ...) const struct helper_proto name = make_helper_proto(fn, 1, ret, __VA_ARGS__)
PKT_PROTO(skb_skc_lookup_tcp_proto, RET_SOCK_COMMON_OR_NULL, (skb_lookup<false, IPPROTO_TCP_NUM>), ARG_CTX, ARG_MEM,
          ARG_SIZE, ARG_ANY, ARG_ANY);
PKT_PROTO(skb_sk_lookup_tcp_proto, RET_SOCKET_OR_NULL, (skb_lookup<true, IPPROTO_TCP_NUM>), ARG_CTX, ARG_MEM, ARG_SIZE,
          ARG_ANY, ARG_ANY);
PKT_PROTO(skb_sk_lookup_udp_proto, RET_SOCKET_OR_NULL, (skb_lookup<true, IPPROTO_UDP_NUM>), ARG_CTX, ARG_MEM, ARG_SIZE,
          ARG_ANY, ARG_ANY);
PKT_PROTO(xdp_skc_lookup_tcp_proto, RET_SOCK_COMMON_OR_NULL, (xdp_lookup<false, IPPROTO_TCP_NUM>), ARG_CTX, ARG_MEM,
          ARG_SIZE, ARG_ANY, ARG_ANY);
PKT_PROTO(xdp_sk_lookup_tcp_proto, RET_SOCKET_OR_NULL, (xdp_lookup<true, IPPROTO_TCP_NUM>), ARG_CTX, ARG_MEM, ARG_SIZE,
          ARG_ANY, ARG_ANY);
PKT_PROTO(xdp_sk_lookup_udp_proto, RET_SOCKET_OR_NULL, (xdp_lookup<true, IPPROTO_UDP_NUM>), ARG_CTX, ARG_MEM, ARG_SIZE,
          ARG_ANY, ARG_ANY);

// ---- steering a packet to a socket (traffic control) -----------------------------------------------

u64 tc_sk_assign(u64 skb_arg, u64 sk_arg, u64 flags, u64, u64) {
  struct skbuff *skb = ptr<struct skbuff>(skb_arg);
  struct sock *sk = ptr<struct sock>(sk_arg);
  if (!sk || flags) return (u64)-EINVAL;
  if (!skb->at_tc_ingress) return (u64)-EOPNOTSUPP;
  if (!skb->dev || sock_net(sk) != dev_net(skb->dev)) return (u64)-ENETUNREACH;
  // Members of a port-reuse group are refused, which leaves the choice within such a group to the
  // port-reuse selection.
  if (sk_fullsock(sk) && READ_ONCE(sk->reuseport_group)) return (u64)-ESOCKTNOSUPPORT;
  // The reference for the packet is taken only if the count is not already 0; a socket on its way
  // out gives -ENOENT. This is the last step that can fail, so on any error the packet keeps its
  // previous owner.
  if (!reference_free(sk) && !refcount_inc_not_zero(&sk->common.refcnt)) return (u64)-ENOENT;
  // The previous owner has to be released before the pointer and destructor are replaced, or its
  // own destructor would not run.
  skb_orphan(skb);
  skb->sk = sk;
  skb->destructor = sock_pfree;
  return 0;
}
PROTO(tc_sk_assign_proto, RET_SCALAR, tc_sk_assign, ARG_CTX, ARG_SOCK_COMMON, ARG_ANY);

// ---- casts between socket views ---------------------------------------------------------------------

bool tcp_protocol_ops(const struct sock *sk) {
  const struct proto *p = sk->common.proto;
  // Recognizes TCP by the name of the protocol operations in the common part, because time-wait
  // and request sockets lack the protocol field that full sockets have.
  return p && (!strcmp(p->name, "TCP") || !strcmp(p->name, "TCPv6"));
}
u64 skc_to_tcp6(u64 v, u64, u64, u64, u64) {
  struct sock *sk = ptr<struct sock>(v);
  return sk && sk_fullsock(sk) && sk->protocol == IPPROTO_TCP_NUM && sk->common.family == AF_INET6_FAMILY ? v : 0;
}
u64 skc_to_tcp(u64 v, u64, u64, u64, u64) {
  struct sock *sk = ptr<struct sock>(v);
  return sk && sk_fullsock(sk) && sk->protocol == IPPROTO_TCP_NUM ? v : 0;
}
u64 skc_to_timewait(u64 v, u64, u64, u64, u64) {
  struct sock *sk = ptr<struct sock>(v);
  // The state is tested as well as the protocol, so the cast gives null once the connection is in
  // any other state.
  return sk && tcp_protocol_ops(sk) && sk->common.state == TCP_TIME_WAIT ? v : 0;
}
u64 skc_to_request(u64 v, u64, u64, u64, u64) {
  struct sock *sk = ptr<struct sock>(v);
  return sk && tcp_protocol_ops(sk) && sk->common.state == TCP_NEW_SYN_RECV ? v : 0;
}
u64 skc_to_udp6(u64 v, u64, u64, u64, u64) {
  struct sock *sk = ptr<struct sock>(v);
  // Type 2 is the datagram type; together with the protocol it excludes raw sockets opened for the
  // same protocol.
  return sk && sk_fullsock(sk) && sk->protocol == IPPROTO_UDP_NUM && sk->type == 2 &&
                 sk->common.family == AF_INET6_FAMILY
             ? v
             : 0;
}
// Without kernel type information the casts return the nearest socket views: the TCP view, the socket
// view, or the socket-common view of a time-wait or request socket.
PROTO(skc_to_tcp6_proto, RET_TCP_SOCK_OR_NULL, skc_to_tcp6, ARG_BTF_ID_SOCK_COMMON);
PROTO(skc_to_tcp_proto, RET_TCP_SOCK_OR_NULL, skc_to_tcp, ARG_BTF_ID_SOCK_COMMON);
PROTO(skc_to_timewait_proto, RET_SOCK_COMMON_OR_NULL, skc_to_timewait, ARG_BTF_ID_SOCK_COMMON);
PROTO(skc_to_request_proto, RET_SOCK_COMMON_OR_NULL, skc_to_request, ARG_BTF_ID_SOCK_COMMON);
PROTO(skc_to_udp6_proto, RET_SOCKET_OR_NULL, skc_to_udp6, ARG_BTF_ID_SOCK_COMMON);

// ---- messages -------------------------------------------------------------------------------------

u64 msg_apply_bytes(u64 ctx, u64 bytes, u64, u64, u64) {
  // The count is kept in 32 bits, so higher bits of the argument are lost.
  ptr<struct msg_record>(ctx)->apply_bytes = (u32)bytes;
  return 0;
}
u64 msg_cork_bytes(u64 ctx, u64 bytes, u64, u64, u64) {
  ptr<struct msg_record>(ctx)->cork_bytes = (u32)bytes;
  return 0;
}
PROTO(msg_apply_bytes_proto, RET_SCALAR, msg_apply_bytes, ARG_CTX, ARG_ANY);
PROTO(msg_cork_bytes_proto, RET_SCALAR, msg_cork_bytes, ARG_CTX, ARG_ANY);

// The fragment ring.
constexpr u32 MSG_FRAG_MAX = MSG_FRAG_SLOTS - 1;  // slots a message may use
// Slots are numbered in a ring, and start == end means an empty message. That is why a message may
// use one slot fewer than there are: a full ring would look empty.
u32 frag_next(u32 i) { return i + 1 == MSG_FRAG_SLOTS ? 0 : i + 1; }
// Adding the slot count first keeps the difference from going below zero. In a ring of 20 with
// start 18 and end 3, this gives (3 + 20 - 18) % 20 = 5.
u32 frags_used(const struct msg_record *m) { return (m->end + MSG_FRAG_SLOTS - m->start) % MSG_FRAG_SLOTS; }
u8 *frag_addr(const struct msg_frag *f) { return (u8 *)page_address(f->page) + f->offset; }
bool frag_copy(const struct msg_record *m, u32 i) { return m->copy >> i & 1; }
// A set bit says that the fragment's bytes must be copied before a program may touch them. The
// bits belong to slots, so moving a fragment has to move its bit along.
void frag_set_copy(struct msg_record *m, u32 i, bool on) { m->copy = (m->copy & ~(1u << i)) | (u32)on << i; }

// Moves the fragments from slot `at` to the end n slots on (n free slots
// must remain), leaving n empty slots at `at`.
void frags_open(struct msg_record *m, u32 at, u32 n) {
  u32 count = (m->end + MSG_FRAG_SLOTS - at) % MSG_FRAG_SLOTS;
  // Goes from the last fragment back, because the targets lie ahead of the sources and a forward
  // pass would overwrite fragments not yet moved. In a ring of 20 with at 18, end 1 and n 1, slot
  // 0 goes to 1, 19 to 0 and 18 to 19, and end becomes 2.
  for (u32 k = count; k-- > 0;) {
    u32 from = (at + k) % MSG_FRAG_SLOTS, to = (at + k + n) % MSG_FRAG_SLOTS;
    m->frags[to] = m->frags[from];
    frag_set_copy(m, to, frag_copy(m, from));
  }
  for (u32 k = 0; k < n; k++) {
    u32 i = (at + k) % MSG_FRAG_SLOTS;
    m->frags[i] = {};
    frag_set_copy(m, i, false);
  }
  m->end = (m->end + n) % MSG_FRAG_SLOTS;
}

// Removes the n fragments from slot `at` on (their pages already released),
// the later fragments moving n slots back.
void frags_close(struct msg_record *m, u32 at, u32 n) {
  // At least n fragments must lie from that slot on, or the unsigned count would wrap. Here the
  // moves run forward, as the targets lie behind the sources.
  u32 count = (m->end + MSG_FRAG_SLOTS - at) % MSG_FRAG_SLOTS - n;
  for (u32 k = 0; k < count; k++) {
    u32 from = (at + k + n) % MSG_FRAG_SLOTS, to = (at + k) % MSG_FRAG_SLOTS;
    m->frags[to] = m->frags[from];
    frag_set_copy(m, to, frag_copy(m, from));
  }
  m->end = (m->end + MSG_FRAG_SLOTS - n) % MSG_FRAG_SLOTS;
  // The slots freed at the end are cleared so that no stale page pointer or copy bit stays behind.
  // References are untouched, as the pages now belong to the moved entries.
  for (u32 k = 0; k < n; k++) {
    u32 i = (m->end + k) % MSG_FRAG_SLOTS;
    m->frags[i] = {};
    frag_set_copy(m, i, false);
  }
}

// The slot of the fragment holding byte `at` of the message, with the
// message offset of its first byte; false when the message is shorter.
bool frag_find(const struct msg_record *m, u32 at, u32 *slot, u32 *first) {
  u32 off = 0;
  for (u32 i = m->start; i != m->end; i = frag_next(i)) {
    // off does not exceed at during the walk, so the subtraction cannot wrap. With lengths 100 and
    // 50, byte 120 gives the second slot and first 100; byte 150 is past the end and gives false.
    if (at - off < m->frags[i].length) {
      *slot = i;
      *first = off;
      return true;
    }
    off += m->frags[i].length;
  }
  return false;
}

// A private block of whole pages for bytes (zeroed on request), as a fragment.
bool frag_block(u32 bytes, bool zero, struct msg_frag *f) {
  unsigned int order = 0;
  while ((PAGE_SIZE << order) < bytes) order++;
  // Helpers run where sleeping is not allowed, hence the atomic allocation, which can fail. The
  // compound flag makes the block one unit, so a single put_page releases all its pages.
  struct page *pg = alloc_pages(GFP_ATOMIC | __GFP_NOWARN | __GFP_COMP | (zero ? __GFP_ZERO : 0), order);
  if (!pg) return false;
  *f = {pg, 0, bytes};
  return true;
}

// The program's view of the message: its first fragment, unless that one
// must first be copied.
void msg_cover_first(struct msg_record *m) {
  // With no fragment, or a first one still marked for copying, both bounds are null and the
  // program sees no data until it calls msg_pull_data.
  if (m->start == m->end || frag_copy(m, m->start)) {
    m->data = m->data_end = nullptr;
    return;
  }
  m->data = frag_addr(&m->frags[m->start]);
  m->data_end = (u8 *)m->data + m->frags[m->start].length;
}

u64 msg_pull_data(u64 ctx, u64 start64, u64 end64, u64 flags, u64) {
  auto *m = ptr<struct msg_record>(ctx);
  u32 start = (u32)start64, end = (u32)end64;
  if (flags || start >= end) return (u64)-EINVAL;
  u32 first, off;
  if (!frag_find(m, start, &first, &off)) return (u64)-EINVAL;
  // The quick way: the range lies in one fragment the program may touch, so moving the bounds is
  // enough and nothing is copied. end is above start and start is not below off, so the
  // subtraction holds.
  if (!frag_copy(m, first) && end - off <= m->frags[first].length) {
    m->data = frag_addr(&m->frags[first]) + (start - off);
    m->data_end = (u8 *)m->data + (end - start);
    return 0;
  }
  // The fragments from the one holding start to the one holding end - 1.
  u32 bytes = 0, n = 0;
  // Adds up whole fragments until end is covered. With lengths 100, 50 and 80 and a range of 90 to
  // 120, two fragments are taken: n is 2 and bytes 150. The bounds then start 90 bytes into the
  // block and span 30.
  for (u32 i = first; i != m->end && off + bytes < end; i = frag_next(i), n++) bytes += m->frags[i].length;
  if (off + bytes < end) return (u64)-EINVAL;
  struct msg_frag block;
  // Length and memory are settled before any fragment is touched, so a failed pull leaves the
  // message as it was.
  if (!frag_block(bytes, false, &block)) return (u64)-ENOMEM;
  u8 *to = frag_addr(&block);
  for (u32 k = 0, i = first; k < n; k++, i = frag_next(i)) {
    memcpy(to, frag_addr(&m->frags[i]), m->frags[i].length);
    to += m->frags[i].length;
    // The bytes are in the block by now, so the old page's reference can go. The slot still names
    // that page until it is overwritten or closed below.
    put_page(m->frags[i].page);
  }
  m->frags[first] = block;
  frag_set_copy(m, first, false);
  // The block takes the first slot and the n - 1 others are now empty shells. Their pages were
  // released in the loop, as frags_close expects.
  if (n > 1) frags_close(m, frag_next(first), n - 1);
  m->data = frag_addr(&block) + (start - off);
  m->data_end = (u8 *)m->data + (end - start);
  return 0;
}

u64 msg_push_data(u64 ctx, u64 start64, u64 len64, u64 flags, u64) {
  auto *m = ptr<struct msg_record>(ctx);
  u32 start = (u32)start64, len = (u32)len64;
  if (flags) return (u64)-EINVAL;
  if (!len) return 0;
  u32 i, off;
  // The position must hold a byte, so data goes in before an existing one; a start equal to the
  // message length is refused.
  if (!frag_find(m, start, &i, &off)) return (u64)-EINVAL;
  struct msg_frag *f = &m->frags[i];
  u32 front = start - off, space = MSG_FRAG_MAX - frags_used(m);
  struct msg_frag block;
  // Inserting at a fragment's start takes one new slot, splitting a fragment takes two. With fewer
  // left, one larger block replaces the fragment and the slot count stays the same.
  if (!space || (space == 1 && front)) {
    // No room for new fragments: the fragment is rebuilt around the gap.
    if (!frag_block(len + f->length, false, &block)) return (u64)-ENOMEM;
    u8 *to = frag_addr(&block), *from = frag_addr(f);
    memcpy(to, from, front);
    memset(to + front, 0, len);
    memcpy(to + front + len, from + front, f->length - front);
    put_page(f->page);
    *f = block;
    frag_set_copy(m, i, false);
  } else {
    if (!frag_block(len, true, &block)) return (u64)-ENOMEM;
    if (!front) {
      frags_open(m, i, 1);
      m->frags[i] = block;
    } else {
      // The rear part is noted before the fragment is cut and before slots move. Pushing 10 bytes
      // at 30 into a fragment of 100 leaves 30, 10 and 70.
      struct msg_frag rest = {f->page, f->offset + front, f->length - front};
      bool copy = frag_copy(m, i);
      f->length = front;
      u32 b = frag_next(i), r = frag_next(b);
      frags_open(m, b, 2);
      m->frags[b] = block;
      // Front and rear now share one page, and each fragment's page is released on its own, so a
      // second reference is needed.
      get_page(rest.page);
      m->frags[r] = rest;
      frag_set_copy(m, r, copy);
    }
  }
  m->size += len;
  // The added bytes are charged to the socket's memory account, matching the credit in
  // msg_pop_data; a message without a socket is not accounted.
  if (m->sk) sk_mem_charge(m->sk, (int)len);
  // The old bounds may point into a released page or at moved data, so the view is always set
  // again after a change.
  msg_cover_first(m);
  return 0;
}

u64 msg_pop_data(u64 ctx, u64 start64, u64 len64, u64 flags, u64) {
  auto *m = ptr<struct msg_record>(ctx);
  u32 start = (u32)start64, pop = (u32)len64;
  if (flags) return (u64)-EINVAL;
  // Summed in 64 bits so that two large values cannot wrap past the test. A range that reaches the
  // end of the message is refused too, so at least one byte remains behind it.
  if ((u64)start + pop >= m->size) return (u64)-EINVAL;
  u32 i, off;
  if (!frag_find(m, start, &i, &off)) return (u64)-EINVAL;
  u32 front = start - off, popped = pop;
  if (front) {
    struct msg_frag *f = &m->frags[i];
    // Strictly less: when the range ends exactly with the fragment there is no rear part, and the
    // other branch merely shortens it.
    if (front + pop < f->length) {
      // The range ends inside the fragment: it is cut around the range.
      u32 rest = f->length - front - pop;
      // The cut needs one free slot for the rear part; without it the two remaining parts are
      // copied together into a new block.
      if (frags_used(m) < MSG_FRAG_MAX) {
        struct msg_frag tail = {f->page, f->offset + front + pop, rest};
        bool copy = frag_copy(m, i);
        f->length = front;
        u32 r = frag_next(i);
        frags_open(m, r, 1);
        get_page(tail.page);
        m->frags[r] = tail;
        frag_set_copy(m, r, copy);
      } else {
        struct msg_frag block;
        if (!frag_block(front + rest, false, &block)) return (u64)-ENOMEM;
        u8 *to = frag_addr(&block), *from = frag_addr(f);
        memcpy(to, from, front);
        memcpy(to + front, from + front + pop, rest);
        put_page(f->page);
        *f = block;
        frag_set_copy(m, i, false);
      }
      pop = 0;
    } else {
      // Counts off what this fragment gives up and leaves the rest to the loop below. With lengths
      // 100, 50 and 80, removing 70 bytes at 90 takes 10 here, then the whole 50, then 10 from the
      // front of the last, leaving 90 and 70.
      pop -= f->length - front;
      f->length = front;
      i = frag_next(i);
    }
  }
  while (pop && i != m->end) {
    struct msg_frag *f = &m->frags[i];
    if (f->length > pop) {
      f->offset += pop;
      f->length -= pop;
      pop = 0;
    } else {
      pop -= f->length;
      put_page(f->page);
      // The slot index stays where it is, because closing the gap pulls the next fragment into
      // this very slot.
      frags_close(m, i, 1);
    }
  }
  // Uses the saved total, as pop has been counted down to 0 by now.
  if (m->sk) sk_mem_uncharge(m->sk, (int)popped);
  m->size -= popped;
  msg_cover_first(m);
  return 0;
}
PROTO(msg_pull_data_proto, RET_SCALAR, msg_pull_data, ARG_CTX, ARG_ANY, ARG_ANY, ARG_ANY);
PROTO(msg_push_data_proto, RET_SCALAR, msg_push_data, ARG_CTX, ARG_ANY, ARG_ANY, ARG_ANY);
PROTO(msg_pop_data_proto, RET_SCALAR, msg_pop_data, ARG_CTX, ARG_ANY, ARG_ANY, ARG_ANY);

// ---- port-reuse selection ----------------------------------------------------------------------------

// Picks the member of the context's group stored in the map under the key.
u64 sk_select_reuseport(u64 ctx, u64 map_arg, u64 key, u64, u64) {
  auto *rec = ptr<struct reuseport_record>(ctx);
  struct bpf_map *map = ptr<struct bpf_map>(map_arg);
  auto *sk = (struct sock *)map->ops->map_lookup_elem(map, ptr<void>(key));
  if (!sk) return (u64)-ENOENT;
  // The acquire load makes the contents of the group visible together with its pointer; the
  // group's id is read right after it.
  struct sock_reuseport_group *g = __atomic_load_n(&sk->reuseport_group, __ATOMIC_ACQUIRE);
  if (!g) return (u64)(map->map_type == MAP_REUSEPORT_ARRAY ? -ENOENT : -EINVAL);
  // The chosen socket must belong to the group the packet was matched to. The tests inside only
  // refine the error: another protocol, another family, or the same kind of socket in a foreign
  // group.
  if (g->id != rec->reuseport_id) {
    if (sk->protocol != rec->sk->protocol) return (u64)-EPROTOTYPE;
    if (sk->common.family != rec->sk->common.family) return (u64)-EAFNOSUPPORT;
    return (u64)-EBADFD;
  }
  // Takes effect only if the program returns 1; reuseport_select_by_prog then hands this socket
  // out.
  rec->selected_sk = sk;
  return 0;
}
PROTO(sk_select_reuseport_proto, RET_SCALAR, sk_select_reuseport, ARG_CTX, ARG_MAP_PTR, ARG_MAP_KEY, ARG_ANY);

// ---- socket lookup ------------------------------------------------------------------------------------

constexpr u64 SK_LOOKUP_F_REPLACE = 1, SK_LOOKUP_F_NO_REUSEPORT = 2;

u64 sk_lookup_assign(u64 ctx, u64 sk_arg, u64 flags, u64, u64) {
  auto *rec = ptr<struct sk_lookup_record>(ctx);
  struct sock *sk = ptr<struct sock>(sk_arg);
  if (flags & ~(SK_LOOKUP_F_REPLACE | SK_LOOKUP_F_NO_REUSEPORT)) return (u64)-EINVAL;
  if (sk) {
    // The choice is carried through the lookup without a reference, so it has to be
    // reference-free. A connected socket is refused as well.
    if (!reference_free(sk) || sk->common.state == TCP_ESTABLISHED) return (u64)-ESOCKTNOSUPPORT;
    if (sk->protocol != rec->protocol) return (u64)-EPROTOTYPE;
    // An IPv6 socket that is not restricted to IPv6 can also serve an IPv4 lookup; the reverse is
    // not allowed.
    bool family_ok = sk->common.family == rec->family ||
                     (sk->common.family == AF_INET6_FAMILY && !sk->common.ipv6_only && rec->family == AF_INET_FAMILY);
    if (!family_ok) return (u64)-EAFNOSUPPORT;
  }
  // A null socket clears an earlier choice, and that too needs the replace flag when one is
  // present.
  if (rec->selected_sk && !(flags & SK_LOOKUP_F_REPLACE)) return (u64)-EEXIST;
  rec->selected_sk = sk;
  rec->no_reuseport = flags & SK_LOOKUP_F_NO_REUSEPORT;
  return 0;
}
PROTO(sk_lookup_assign_proto, RET_SCALAR, sk_lookup_assign, ARG_CTX, ARG_SOCKET_OR_NULL, ARG_ANY);

// ---- the helper tables ------------------------------------------------------------------------------

// What a socket type's own set leaves: the socket base set, then the generic set.
const struct helper_proto *common_sock_proto(s32 id, const struct bpf_prog *prog) {
  return bpf_sock_base_proto(id, prog);
}

}  // namespace

const struct helper_proto bpf_tcp_sock_proto =
    make_helper_proto(tcp_sock_helper, 0, RET_TCP_SOCK_OR_NULL, ARG_SOCK_COMMON);

// Socket-lookup programs in the order of their array over one lookup:
// whether they chose a socket (in *selected), refused the lookup, or left
// it to the tables.
enum sk_lookup_verdict bpf_sk_lookup_run_array(const struct bpf_prog_list_array *array, struct sk_lookup_record *rec,
                                               struct sock **selected, bool *no_reuseport) {
  *selected = nullptr;
  *no_reuseport = false;
  // Without an array there is nothing to ask, and the ordinary tables decide.
  if (!array) return SK_LOOKUP_CONTINUE;
  bool all_pass = true;
  for (const struct bpf_prog_list_item *item = array->items; item->prog; item++) {
    // Each program starts from the choice accepted so far, so a later one meets -EEXIST in
    // sk_lookup_assign unless it asks to replace it.
    rec->selected_sk = *selected;
    rec->no_reuseport = *no_reuseport;
    u32 ret = bpf_prog_run(item->prog, rec);
    if (ret == 1) {
      // A choice counts only from a program that returns 1, and a null choice does not undo an
      // earlier one.
      if (rec->selected_sk) {
        *selected = rec->selected_sk;
        *no_reuseport = rec->no_reuseport;
      }
    } else {
      all_pass = false;
    }
  }
  // A chosen socket outweighs a refusal: if one program selects and passes while another refuses,
  // the verdict is still selected. With no choice, a single refusal drops the lookup.
  if (*selected) return SK_LOOKUP_SELECTED;
  return all_pass ? SK_LOOKUP_CONTINUE : SK_LOOKUP_DROP;
}

// The socket-lookup programs of a namespace over one lookup.
enum sk_lookup_verdict bpf_sk_lookup_run(struct net_namespace *net, struct sk_lookup_record *rec,
                                         struct sock **selected, bool *no_reuseport) {
  // The array may be replaced at run time; the read section keeps the one fetched here alive until
  // the last program has run.
  rcu_read_lock();
  enum sk_lookup_verdict verdict =
      bpf_sk_lookup_run_array(rcu_dereference(net->bpf.run_array[NETNS_BPF_SK_LOOKUP]), rec, selected, no_reuseport);
  rcu_read_unlock();
  return verdict;
}

struct sock *bpf_sk_lookup_choose(struct net_namespace *net, struct sk_lookup_record *rec, u32 reuse_hash,
                                  struct skbuff *skb, int doff) {
  struct sock *selected;
  bool no_reuseport;
  enum sk_lookup_verdict verdict = bpf_sk_lookup_run(net, rec, &selected, &no_reuseport);
  // Callers get three kinds of answer: an error pointer to refuse, null to go on with the tables,
  // or a socket. A plain null test does not recognize the refusal.
  if (verdict == SK_LOOKUP_DROP) return (struct sock *)ERR_PTR(-ECONNREFUSED);
  if (verdict != SK_LOOKUP_SELECTED) return nullptr;
  if (!no_reuseport && selected->common.reuseport && selected->common.state != TCP_ESTABLISHED) {
    struct sock *member = reuseport_select_sock(selected, reuse_hash, skb, doff);
    // If the group yields no member, or an error, the program's own choice stands.
    if (!IS_ERR_OR_NULL(member)) return member;
  }
  return selected;
}

struct sock *reuseport_select_by_prog(struct sock_reuseport_group *g, struct sock *sk, struct bpf_prog *prog,
                                      struct skbuff *skb, u32 hash) {
  struct reuseport_record rec = {};
  rec.skb = skb;
  rec.sk = sk;
  // Covers the linear part of the packet only; bytes in its fragments lie beyond the end the
  // program sees.
  rec.data_end = skb->data + skb_headlen(skb);
  rec.hash = hash;
  rec.reuseport_id = g->id;
  rec.bind_inany = g->bind_any;
  u32 ret = bpf_prog_run(prog, &rec);
  if (ret != 1) return (struct sock *)ERR_PTR(-ECONNREFUSED);
  // Null when the program passed without choosing a member.
  return rec.selected_sk;
}

// The current task's identity and control-group storage for programs that run in task context.
static const struct helper_proto *task_identity_proto(s32 id, const struct bpf_prog *prog) {
  switch (id) {
  case 15: case 25: case 80: case 81: return cgroup_common_func_proto(id, prog);
  case 17: return &current_cgroup_classid_proto;
  case 14: case 16: case 123: return bpf_task_helper_proto(id);
  default: return nullptr;
  }
}

// Attach types of the IPv4 and IPv6 connect hooks, the only socket-address hooks that may set
// options and bind (a bind from the bind hook would run the hook again).
constexpr u32 ATTACH_INET4_CONNECT = 10, ATTACH_INET6_CONNECT = 11;

const struct helper_proto *cg_sock_func_proto(s32 id, const struct bpf_prog *prog) {
  if (id == 14 || id == 15 || id == 16 || id == 17 || id == 25 || id == 80 || id == 81 || id == 123)
    return task_identity_proto(id, prog);
  switch (id) {
  case 46: return &sock_cookie_proto;
  case 107: return &sk_storage_get_cg_sock_proto;
  case 122: return &sock_netns_cookie_proto;
  case 136: case 137: case 138: case 139: case 140: return nullptr;  // no socket base set for this type
  default: return common_sock_proto(id, prog);
  }
}

const struct helper_proto *cg_sock_addr_func_proto(s32 id, const struct bpf_prog *prog) {
  if (id == 14 || id == 15 || id == 16 || id == 17 || id == 25 || id == 80 || id == 81 || id == 123)
    return task_identity_proto(id, prog);
  if (id == 49 || id == 57 || id == 64) {
    // A missing program counts as not connecting, so the three helpers are then withheld.
    bool connect = prog && (prog->expected_attach == ATTACH_INET4_CONNECT || prog->expected_attach == ATTACH_INET6_CONNECT);
    if (!connect) return nullptr;
  }
  switch (id) {
  case 46: return &sock_addr_cookie_proto;
  case 122: return &sock_addr_netns_cookie_proto;
  case 49: return &sock_addr_setsockopt_proto;
  case 57: return &sock_addr_getsockopt_proto;
  case 64: return &sock_addr_bind_proto;
  case 107: return &sk_storage_get_proto;
  case 108: return &sk_storage_delete_proto;
  case 84: return &sock_addr_sk_lookup_tcp_proto;
  case 85: return &sock_addr_sk_lookup_udp_proto;
  case 99: return &sock_addr_skc_lookup_tcp_proto;
  case 86: return &sk_release_proto;
  default: return common_sock_proto(id, prog);
  }
}

const struct helper_proto *sock_ops_func_proto(s32 id, const struct bpf_prog *prog) {
  switch (id) {
  case 46: return &sock_ops_cookie_proto;
  case 49: return &sock_ops_setsockopt_proto;
  case 57: return &sock_ops_getsockopt_proto;
  case 59: return &cb_flags_set_proto;
  case 25: case 81: return cgroup_common_func_proto(id, prog);
  case 96: return &bpf_tcp_sock_proto;
  case 107: return &sk_storage_get_proto;
  case 108: return &sk_storage_delete_proto;
  case 142: case 143: case 144: return tcp_hdr_opt_proto(id);
  default: return common_sock_proto(id, prog);
  }
}

bool msg_helper_changes_packet_data(bpf_helper_fn fn) {
  // These three helpers replace or move the message's data bounds, so packet pointers a program
  // read before the call no longer hold. A new helper that changes the fragments belongs in this
  // list.
  return fn == msg_pull_data || fn == msg_push_data || fn == msg_pop_data;
}

const struct helper_proto *sk_msg_func_proto(s32 id, const struct bpf_prog *prog) {
  if (id == 14 || id == 15 || id == 17 || id == 25 || id == 80 || id == 123) return task_identity_proto(id, prog);
  switch (id) {
  case 61: return &msg_apply_bytes_proto;
  case 62: return &msg_cork_bytes_proto;
  case 63: return &msg_pull_data_proto;
  case 90: return &msg_push_data_proto;
  case 91: return &msg_pop_data_proto;
  case 107: return &sk_storage_get_proto;
  case 108: return &sk_storage_delete_proto;
  default: return common_sock_proto(id, prog);
  }
}

const struct helper_proto *sk_reuseport_func_proto(s32 id, const struct bpf_prog *prog) {
  // Has to come before the switch, whose default branch would pass these ids on to the base set.
  if (id >= 136 && id <= 140) return nullptr;  // no socket base set for this type
  switch (id) {
  case 26: return &reuseport_load_bytes_proto;
  case 68: return &reuseport_load_bytes_relative_proto;
  case 82: return &sk_select_reuseport_proto;
  default: return common_sock_proto(id, prog);
  }
}

const struct helper_proto *sk_lookup_func_proto(s32 id, const struct bpf_prog *prog) {
  switch (id) {
  case 124: return &sk_lookup_assign_proto;
  case 86: return &sk_release_proto;
  case 25: return cgroup_common_func_proto(id, prog);
  default: return common_sock_proto(id, prog);
  }
}

const struct helper_proto *bpf_skc_cast_proto(s32 id) {
  switch (id) {
  case 136: return &skc_to_tcp6_proto;
  case 137: return &skc_to_tcp_proto;
  case 138: return &skc_to_timewait_proto;
  case 139: return &skc_to_request_proto;
  case 140: return &skc_to_udp6_proto;
  default: return nullptr;
  }
}

const struct helper_proto *bpf_skb_sock_proto(s32 id, bool tc) {
  switch (id) {
  case 84: return &skb_sk_lookup_tcp_proto;
  case 85: return &skb_sk_lookup_udp_proto;
  case 86: return &sk_release_proto;
  case 95: return &sk_fullsock_proto;
  case 96: return &bpf_tcp_sock_proto;
  case 98: return &listener_sock_proto;
  case 99: return &skb_skc_lookup_tcp_proto;
  // The same table serves more than one program type; tc opens the SYN-cookie helpers and socket
  // assignment, and the other types get null for them.
  case 100: case 110: return tc ? bpf_syncookie_proto(id) : nullptr;
  case 124: return tc ? &tc_sk_assign_proto : nullptr;
  default: return nullptr;
  }
}

const struct helper_proto *bpf_skb_identity_proto(s32 id) {
  // Returns null for ids outside this group, so a caller can go on to ask another table.
  switch (id) {
  case 17: return &skb_cgroup_classid_proto;
  case 24: return &skb_route_realm_proto;
  case 33: return &skb_under_cgroup_proto;
  case 46: return &skb_sock_cookie_proto;
  case 47: return &skb_sock_uid_proto;
  case 79: return &skb_cgroup_id_proto;
  case 83: return &skb_ancestor_cgroup_id_proto;
  case 128: return &sk_cgroup_id_proto;
  case 129: return &sk_ancestor_cgroup_id_proto;
  case 151: return &skb_sock_classid_proto;
  default: return nullptr;
  }
}

const struct helper_proto *bpf_xdp_sock_proto(s32 id) {
  switch (id) {
  case 84: return &xdp_sk_lookup_tcp_proto;
  case 85: return &xdp_sk_lookup_udp_proto;
  case 86: return &sk_release_proto;
  case 99: return &xdp_skc_lookup_tcp_proto;
  case 100: case 110: return bpf_syncookie_proto(id);
  default: return nullptr;
  }
}
