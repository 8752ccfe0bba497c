// The IPv4 socket family: the socket-type table through which
// socket(2, type, protocol) finds its transport, the creation of the IPv4
// sock, and the family-level socket calls (addresses, binding, connect
// state, shutdown, ioctl dispatch) that hand the transport work on to the
// sock's proto record.
#include "nolvo/bpf_cgroup.h"
#include "net/igmp.h"
#include "net/ipv6.h"
#include "net/inet_sock.h"
#include "net/datagram.h"
#include "net/udp.h"
#include "net/tcp.h"
#include "net/dst.h"
#include "net/netdevice.h"
#include "net/sock_cmsg.h"
#include "net/net_namespace.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kmod.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/spinlock.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "nolvo/wait.h"
#include "net/arp.h"
#include "net/mroute.h"
#include "net/ping.h"
#include "net/raw.h"
#include "af_inet_internal.h"
#include "devinet_internal.h"
#include "route_internal.h"

namespace {

// Sits between the generic socket layer and the IPv4 transports. Transports enter their socket
// types in the inetsw lists; inet_create_socket picks an entry there, takes its proto_ops and
// proto record, and builds the sock. Later calls arrive through one of the three proto_ops tables,
// do the work common to the family (address checks, choice of a port, cgroup programs, socket
// state) and go on to sk->common.proto. Two states run side by side: sock->state for the socket
// and sk->common.state for the transport, and the connect, listen and shutdown paths keep them in
// step under the sock lock. inet_init brings everything up in a fixed order at boot.
constexpr u8 TCP_SYN_SENT = 2, TCP_SYN_RECV = 3, TCP_CLOSE_WAIT = 8;
constexpr int MSG_DONTWAIT_FLAG = 0x40;
// A raw socket opened with protocol 255 supplies its own IP headers. 263 is the first number
// refused, so 262 is the highest protocol that inet_create_socket lets through.
constexpr int IPPROTO_RAW_NUM = 255, IPPROTO_MAX_NUM = 263;

// One list per socket type, indexed by type. Writers hold inetsw_lock; inet_socket_type_find walks
// a list under rcu_read_lock instead. In each list the permanent entries form an unbroken run at
// the front, which inet_register_protosw relies on and preserves.
struct list_head inetsw[SOCK_MAX];
spinlock_t inetsw_lock;
bool inetsw_ready;

// Called from registration, from socket creation and from inet_init, so whichever comes first
// prepares the lists. The flag makes later calls do nothing; initialising the heads a second time
// would drop the entries already linked.
void inetsw_init() {
  if (inetsw_ready) return;
  for (auto &l : inetsw) INIT_LIST_HEAD(&l);
  spin_lock_init(&inetsw_lock);
  inetsw_ready = true;
}

// Swaps the two bytes to go from host to network order: port 80 is 0x0050 and becomes 0x5000.
inline __be16 to_be16(u16 v) { return (__be16)((v >> 8) | (v << 8)); }

} // namespace

// ---- the socket-type table ------------------------------------------------------------------------------

void inet_register_protosw(struct inet_socket_type_entry *p) {
  inetsw_init();
  if (p->type >= SOCK_MAX) {
    pr_err("IPv4: Ignoring attempt to register invalid socket type %d\n", p->type);
    return;
  }
  spin_lock_bh(&inetsw_lock);
  // With no permanent entry in the list this stays at the list head, so the new entry goes to the
  // very front.
  struct list_head *last_perm = &inetsw[p->type];
  struct inet_socket_type_entry *answer;
  list_for_each_entry(answer, &inetsw[p->type], link) {
    // The first non-permanent entry ends the run of permanent ones, so nothing beyond it can be a
    // permanent entry that the new one would override.
    if (!(answer->flags & INET_PROTOSW_PERMANENT)) break;
    if (answer->protocol == p->protocol) {
      spin_unlock_bh(&inetsw_lock);
      pr_err("IPv4: Attempt to override permanent protocol %d\n", p->protocol);
      return;
    }
    last_perm = &answer->link;
  }
  // After the permanent entries: a new entry wins over older non-permanent ones.
  list_add(&p->link, last_perm);
  spin_unlock_bh(&inetsw_lock);
}

void inet_unregister_protosw(struct inet_socket_type_entry *p) {
  if (p->flags & INET_PROTOSW_PERMANENT) {
    pr_err("IPv4: Attempt to unregister permanent protocol %d\n", p->protocol);
    return;
  }
  spin_lock_bh(&inetsw_lock);
  list_del(&p->link);
  spin_unlock_bh(&inetsw_lock);
  // Does not return until the list walks that were under rcu_read_lock at the time of the removal
  // have finished. It may sleep, which is why it comes after the lock is dropped.
  synchronize_net();
}

// Finds the entry for *protocol in one type's list. A protocol number matches its own entry or an
// entry with protocol 0, which accepts any; a request for 0 takes the first entry with a nonzero
// protocol and writes that number back. For example, 0 against a list that starts with protocol 6
// returns that entry and sets *protocol to 6. An empty list gives -ESOCKTNOSUPPORT, and a list
// without a match gives -EPROTONOSUPPORT.
int inet_socket_type_match(struct list_head *list, int *protocol, struct inet_socket_type_entry **found) {
  int err = -ESOCKTNOSUPPORT;
  struct inet_socket_type_entry *answer;
  list_for_each_entry(answer, list, link) {
    err = 0;
    if (*protocol == answer->protocol) {
      // Zero against zero is no match: neither side names a real protocol, so the walk goes on to
      // the next entry.
      if (*protocol) break;
    } else {
      if (*protocol == 0) {
        *protocol = answer->protocol;
        break;
      }
      if (answer->protocol == 0) break;
    }
    // Reached only when this entry was passed over; each further entry clears err again, so after
    // the loop it tells how the last one fared.
    err = -EPROTONOSUPPORT;
  }
  if (err) return err;
  // The walk ended on the list head: every entry was passed over.
  if (&answer->link == list) return -EPROTONOSUPPORT;
  *found = answer;
  return 0;
}

// Matches up to three times, with one module request after the first failure and a broader one
// after the second; the third failure is returned. *protocol is changed only on success, so the
// module names are built from the number the caller asked for.
int inet_socket_type_find(struct net_namespace *net, struct list_head *list, int family, int type, int *protocol,
                          int kern, struct inet_socket_type_entry **found) {
  int err;
  for (int try_loading = 0;; try_loading++) {
    int proto = *protocol;
    rcu_read_lock();
    err = inet_socket_type_match(list, &proto, found);
    // The read section ends before request_module is reached, because loading a module can sleep.
    rcu_read_unlock();
    if (!err) {
      *protocol = proto;
      break;
    }
    // First the module for this type and protocol, then one for the protocol.
    if (try_loading == 0)
      request_module("net-pf-%d-proto-%d-type-%d", family, *protocol, type);
    else if (try_loading == 1)
      request_module("net-pf-%d-proto-%d", family, *protocol);
    else
      return err;
  }
  // Raw sockets opened for user space need CAP_NET_RAW in the user namespace that owns the network
  // namespace; sockets opened by the kernel skip the test.
  if (type == SOCK_RAW && !kern && !ns_capable(net->user_ns, CAP_NET_RAW)) return -EPERM;
  return 0;
}

// ---- creation and destruction -----------------------------------------------------------------------------

int inet_create_socket(struct net_namespace *net, struct socket *sock, int protocol, int kern) {
  inetsw_init();
  if (protocol < 0 || protocol >= IPPROTO_MAX_NUM) return -EINVAL;
  if (sock->type < 0 || sock->type >= SOCK_MAX) return -ESOCKTNOSUPPORT;
  sock->state = SS_UNCONNECTED;

  struct inet_socket_type_entry *answer = nullptr;
  // Works on the local protocol, which may come back changed: a request for 0 leaves here with the
  // number of the entry chosen, and that is what sk->protocol gets.
  int err = inet_socket_type_find(net, &inetsw[sock->type], AF_INET, sock->type, &protocol, kern, &answer);
  if (err) return err;

  sock->ops = answer->ops;
  struct proto *answer_prot = answer->prot;
  u8 answer_flags = answer->flags;
  WARN_ON(!answer_prot->slab);

  struct sock *sk = sk_alloc(net, AF_INET, GFP_KERNEL, answer_prot, kern);
  if (!sk) return -ENOBUFS;
  struct inet_sock *inet = inet_sk(sk);
  if (answer_flags & INET_PROTOSW_REUSE) sk->common.reuse = 1;  // can-reuse
  inet->is_conn_sock = (answer_flags & INET_PROTOSW_ICSK) != 0;
  inet->nodefrag = 0;
  // A raw socket has no port, so its protocol number takes that place. A nonzero number here also
  // makes the hash step below run at creation, without waiting for a bind.
  if (sock->type == SOCK_RAW) {
    inet_num(sk) = (u16)protocol;
    if (protocol == IPPROTO_RAW_NUM) inet->hdrincl = 1;
  }
  inet->pmtu_mode = inet_net_defaults(net)->ip_no_pmtu_disc ? 0 : 1;
  inet->ip_id = 0;

  sock_init_data(sock, sk);
  // These fields are set after sock_init_data so that the family's own values stand, whatever the
  // general set-up has put there.
  sk->destruct = inet_sock_destruct;
  sk->protocol = (u16)protocol;
  sk->backlog_rcv = answer_prot->backlog_rcv;

  inet->pinet6 = nullptr;
  // -1 means that no TTL was chosen for this socket, so the default applies; multicast has its own
  // value, which starts at 1 and keeps packets on the local network.
  inet->ttl = -1;
  inet->mc_loop = 1;
  inet->mc_ttl = 1;
  inet->mc_all = 1;
  inet->mc_index = 0;
  inet->mc_list = nullptr;
  inet->rcv_tos = 0;

  err = 0;
  // The steps run in the order hash, init, cgroup program, and the first error stops the rest. The
  // program comes last and so sees a sock that is fully set up; it can still refuse it.
  if (inet_num(sk)) {
    inet->sport = to_be16(inet_num(sk));
    if (answer_prot->hash) err = answer_prot->hash(sk);
  }
  if (!err && answer_prot->init) err = answer_prot->init(sk);
  if (!err && !kern) err = BPF_CGROUP_RUN_SK(sk, CG_INET_SOCK_CREATE);
  if (err) {
    sk_common_release(sk);
    return err;
  }
  return 0;
}

// Last step in the life of an IPv4 sock, installed as sk->destruct. The queues are emptied before
// sk_mem_reclaim, since freeing the buffers is what hands back the memory charged to the sock. A
// stream sock that is not closed, or a sock not marked dead, is reported and left with its options
// and routes still held.
void inet_sock_destruct(struct sock *sk) {
  struct inet_sock *inet = inet_sk(sk);
  skb_queue_purge(&sk->receive_queue);
  kfree_skb(sk->rx_skb_cache);
  sk->rx_skb_cache = nullptr;
  skb_queue_purge(&sk->error_queue);
  sk_mem_reclaim(sk);
  if (sk->type == SOCK_STREAM && sk->common.state != TCP_CLOSE) {
    pr_err("IPv4: Attempt to release TCP socket in state %d %p\n", sk->common.state, sk);
    return;
  }
  if (!sock_flag(sk, sk_flag::dead)) {
    pr_err("IPv4: Attempt to release alive inet socket %p\n", sk);
    return;
  }
  WARN_ON(atomic_read(&sk->backlog.recv_mem));
  WARN_ON(sk_wmem_alloc_get(sk) > 0);  // the sock's own unit is gone by now: -1 is none left
  WARN_ON(sk->queued_send);
  WARN_ON(sk->prepaid_mem);
  inet_free_options(inet);
  inet->ip_options = nullptr;
  dst_release(sk->dst_cache);
  sk->dst_cache = nullptr;
  dst_release(sk->rx_dst);
  sk->rx_dst = nullptr;
}

// Opens a kernel socket and hands back its sock. On failure *result is not written. Allocations on
// the sock are switched to GFP_ATOMIC, so that sending from it does not sleep for memory.
int inet_ctl_sock_create(struct sock **result, unsigned short family, unsigned short type, unsigned char protocol,
                         struct net_namespace *net) {
  struct socket *sock;
  int rc = sock_create_kern(net, family, type, protocol, &sock);
  if (rc < 0) return rc;
  *result = sock->sk;
  (*result)->allocation = GFP_ATOMIC;
  // A control socket sends only: it never sits in the lookup tables.
  if ((*result)->common.proto->unhash) (*result)->common.proto->unhash(*result);
  return 0;
}

// Whether the socket's own multicast sends loop back ("IP_MULTICAST_LOOP").
bool inet_sk_mc_loop(const struct sock *sk) { return sk_fullsock(sk) ? inet_sk(sk)->mc_loop : true; }

// Milliseconds since midnight UTC, in network byte order. At 1.5 seconds past midnight secs %
// 86400 is 1 and nsec is 500000000, giving 1000 + 500 = 1500. The largest value is 86399999, which
// fits in 32 bits.
__be32 inet_current_timestamp(void) {
  s64 ns = ktime_get_real();
  u64 secs = (u64)ns / 1000000000u;
  u32 nsec = (u32)((u64)ns - secs * 1000000000u);
  u32 msecs = (u32)(secs % 86400) * 1000 + nsec / 1000000;
  return __builtin_bswap32(msecs);
}

// ---- the family-level socket calls ------------------------------------------------------------------------

int inet_release(struct socket *sock) {
  struct sock *sk = sock->sk;
  // No sock means there is nothing to close, so a second release of the same socket succeeds
  // without effect.
  if (!sk) return 0;
  if (!sk->kern_sock) BPF_CGROUP_RUN_SK(sk, CG_INET_SOCK_RELEASE);
  ip_mc_socket_drop_all(sk);
  long timeout = 0;
  // The close waits for unsent data only when lingering was asked for; an exiting task does not
  // wait, since that would hold up its exit.
  if (sock_flag(sk, sk_flag::linger) && !(current_task->flags & PF_EXITING)) timeout = sk->linger_time;
  // The transport closes a sock still grafted to its socket; only then does the socket let go of it.
  sk->common.proto->close(sk, timeout);
  sock->sk = nullptr;
  return 0;
}

namespace {

// Gives back the port get_port took for a bind that failed after it, so
// that the socket is left unbound: a connection socket leaves its bind
// bucket, any other leaves the transport's table.
void inet_bind_put_port(struct sock *sk) {
  if (inet_sk(sk)->is_conn_sock)
    inet_put_port(sk);
  else if (sk->common.proto->unhash)
    sk->common.proto->unhash(sk);
}

} // namespace

// Gives a sock its local address and port. The checks on the address and on the privilege for low
// ports run first; the state and port tests run under the sock lock when INET_BIND_LOCK is set,
// and otherwise the caller must already have exclusive use of the sock. A failed bind puts the
// addresses back to 0, so that it can be tried again.
int inet_do_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len, u32 flags) {
  struct sockaddr_in *addr = (struct sockaddr_in *)uaddr;
  struct inet_sock *inet = inet_sk(sk);
  struct net_namespace *net = sock_net(sk);
  if (addr->sin_family != AF_INET) {
    // Family 0 is accepted as AF_INET, but only together with the wildcard address.
    if (addr->sin_family != 0 || addr->sin_addr.s_addr != 0) return -EAFNOSUPPORT;
  }
  unsigned int chk_addr_ret = inet_bind_address_type(net, sk->common.bound_ifindex, addr->sin_addr.s_addr);
  const struct inet_net_defaults *d = inet_net_defaults(net);
  // Any one of the namespace setting, freebind or transparent allows an address that this host
  // does not have.
  bool nonlocal_ok = d->ip_nonlocal_bind || inet->freebind || inet->transparent;
  if (!nonlocal_ok && addr->sin_addr.s_addr != 0 && chk_addr_ret != RTN_LOCAL_TYPE &&
      chk_addr_ret != RTN_MULTICAST_TYPE && chk_addr_ret != RTN_BROADCAST_TYPE)
    return -EADDRNOTAVAIL;
  u16 snum = (u16)((addr->sin_port >> 8) | (addr->sin_port << 8));
  // With the limit at 1024, port 80 needs CAP_NET_BIND_SERVICE and port 8080 does not. Port 0
  // skips the test, because no particular port is being asked for.
  if (snum && snum < (u16)d->ip_unprivileged_port_start && !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
    return -EACCES;

  if (flags & INET_BIND_LOCK) lock_sock(sk);
  int err = -EINVAL;
  // Only an idle sock without a port can be bound, so a second bind, or one on a connected sock,
  // ends with -EINVAL.
  if (sk->common.state == TCP_CLOSE && !inet_num(sk)) {
    inet_rcv_saddr(sk) = inet->saddr = addr->sin_addr.s_addr;
    // A group or broadcast address can receive but cannot be the source of a packet. It stays as
    // the receive address, while saddr goes to 0 and leaves the source to routing.
    if (chk_addr_ret == RTN_MULTICAST_TYPE || chk_addr_ret == RTN_BROADCAST_TYPE) inet->saddr = 0;
    err = 0;
    // Port 0 normally has get_port choose a free port now. With bind_no_port or
    // INET_BIND_FORCE_ADDRESS_ONLY only the address is fixed and the port stays 0 until a later
    // step needs one. A nonzero port is claimed in either case.
    if (snum || !(inet->bind_no_port || (flags & INET_BIND_FORCE_ADDRESS_ONLY))) {
      if (sk->common.proto->get_port(sk, snum)) {
        inet->saddr = inet_rcv_saddr(sk) = 0;
        err = -EADDRINUSE;
      } else if (!(flags & INET_BIND_FROM_BPF)) {
        err = BPF_CGROUP_RUN_SK(sk, CG_INET4_POST_BIND);
        if (err) {
          // The program refused the bind after the port was claimed, so both the addresses and the
          // port have to be given back.
          inet->saddr = inet_rcv_saddr(sk) = 0;
          inet_bind_put_port(sk);
        }
      }
    }
    if (!err) {
      // These bits record what the user fixed. inet_sk_rebuild_header reads SOCK_BINDADDR_LOCK and
      // will not move such a sock to another source address.
      if (inet_rcv_saddr(sk)) sk->user_locks |= SOCK_BINDADDR_LOCK;
      if (snum) sk->user_locks |= SOCK_BINDPORT_LOCK;
      // Read back from the sock, not from snum, because get_port may have chosen the port itself.
      inet->sport = to_be16(inet_num(sk));
      inet_daddr(sk) = 0;
      inet_dport(sk) = 0;
      // A cached route may have been looked up for the earlier source address, so it is dropped.
      sk_dst_reset(sk);
    }
  }
  if (flags & INET_BIND_LOCK) release_sock(sk);
  return err;
}

int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len) {
  struct sock *sk = sock->sk;
  // A transport with its own bind takes over completely, including the check of addr_len.
  if (sk->common.proto->bind) return sk->common.proto->bind(sk, uaddr, addr_len);
  if (addr_len < (int)sizeof(struct sockaddr_in)) return -EINVAL;
  // The program gets uaddr itself and may rewrite it, so it has to run before inet_do_bind reads
  // and checks the address.
  int err = BPF_CGROUP_RUN_SK_ADDR(sk, uaddr, CG_INET4_BIND, nullptr);
  if (err) return err;
  return inet_do_bind(sk, uaddr, addr_len, INET_BIND_LOCK);
}

namespace {

int inet_bind_ephemeral(struct sock *sk) {
  lock_sock(sk);
  int err = 0;
  // Tested again under the lock, because callers look at the port without it. If another thread
  // has bound the sock meanwhile, its port is kept and the call succeeds.
  if (!inet_num(sk)) {
    if (sk->common.proto->get_port(sk, 0))
      err = -EAGAIN;
    else
      inet_sk(sk)->sport = to_be16(inet_num(sk));
  }
  release_sock(sk);
  return err;
}

} // namespace

int inet_send_prepare(struct sock *sk) {
  if (!inet_num(sk) && !sk->common.proto->no_autobind && inet_bind_ephemeral(sk)) return -EAGAIN;
  return 0;
}

// Connecting a datagram or raw sock sets its peer. Family 0 undoes that through disconnect, for
// which an address holding only the family field is long enough. A sock without a port gets one
// before the transport's connect runs.
int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags) {
  struct sock *sk = sock->sk;
  if (addr_len < (int)sizeof(uaddr->sa_family)) return -EINVAL;
  if (uaddr->sa_family == 0) return sk->common.proto->disconnect(sk, flags);
  if (cgroup_bpf_sock_enabled() && sk->common.proto->pre_connect) {
    int err = sk->common.proto->pre_connect(sk, uaddr, addr_len);
    if (err) return err;
  }
  if (!inet_num(sk) && inet_bind_ephemeral(sk)) return -EAGAIN;
  return sk->common.proto->connect(sk, uaddr, addr_len);
}

// Starts, continues or undoes a stream connect and, for a blocking socket, waits for the outcome.
// The caller must hold the sock lock, which is released only while sleeping. sock->state picks the
// entry: an unconnected socket starts the handshake, a connecting one joins the wait for the
// handshake already under way, and a connected one gets -EISCONN. A null uaddr skips the test for
// family 0.
int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags, int from_sendmsg) {
  struct sock *sk = sock->sk;
  int err;
  if (uaddr) {
    if (addr_len < (int)sizeof(uaddr->sa_family)) return -EINVAL;
    if (uaddr->sa_family == 0) {
      err = sk->common.proto->disconnect(sk, flags);
      sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
      return err;
    }
  }
  switch (sock->state) {
  case SS_CONNECTED: return -EISCONN;
  case SS_CONNECTING:
    // err is the answer only if the handshake is still unfinished and the call does not wait; a
    // blocking call goes on and can return success.
    if (inet_sk(sk)->defer_connect)
      err = from_sendmsg ? -EINPROGRESS : -EISCONN;
    else
      err = -EALREADY;
    break;
  case SS_UNCONNECTED:
    if (sk->common.state != TCP_CLOSE) return -EISCONN;
    if (cgroup_bpf_sock_enabled() && sk->common.proto->pre_connect) {
      err = sk->common.proto->pre_connect(sk, uaddr, addr_len);
      if (err) return err;
    }
    err = sk->common.proto->connect(sk, uaddr, addr_len);
    if (err < 0) return err;
    sock->state = SS_CONNECTING;
    // The transport has put off the handshake, so connect reports success at once while
    // sock->state stays SS_CONNECTING.
    if (!err && inet_sk(sk)->defer_connect) return 0;
    err = -EINPROGRESS;
    break;
  default: return -EINVAL;
  }

  long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
  if ((1u << sk->common.state) & ((1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV))) {
    // A non-blocking socket has a timeout of 0 and leaves with the code chosen above: -EINPROGRESS
    // for a handshake just started, -EALREADY for one already running.
    if (!timeo) return err;
    bool unlimited = timeo == MAX_SCHEDULE_TIMEOUT;
    // Fast Open data waiting to go: the SYN-ACK's answer waits for it rather than leaving as a bare ACK.
    const auto *tfo = sk->protocol == IPPROTO_TCP_NUM ? (const struct tcp_fastopen_request *)tcp_sk(sk)->fastopen_req
                                                      : nullptr;
    u32 writebias = tfo && tfo->data ? 1 : 0;
    sk->write_pending += writebias;
    struct wait_entry wait;
    init_wait_entry(&wait, 0);
    struct wait_queue_head *wq = sk_sleep(sk);
    while ((1u << sk->common.state) & ((1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV))) {
      // The task joins the wait queue before the sock lock is dropped. In the other order, a
      // wake-up arriving between the two steps would be lost. Dropping the lock lets incoming
      // segments change the state this loop tests.
      if (wq) prepare_to_wait(wq, &wait, TASK_INTERRUPTIBLE);
      release_sock(sk);
      timeo = schedule_timeout(timeo);
      lock_sock(sk);
      if (wq) finish_wait(wq, &wait);
      if (task_signal_pending(current_task) || !timeo) break;
    }
    // Takes back exactly what was added before the loop, ahead of every return below, so that the
    // count stays balanced.
    sk->write_pending -= writebias;
    // The time used up first, then a signal.
    if (!timeo) return err;
    // An unlimited wait can simply be restarted after the signal. A limited one cannot, as a
    // restart would begin the full timeout again, so it reports -EINTR.
    if (task_signal_pending(current_task)) return unlimited ? -ERESTARTSYS : -EINTR;
  }
  // The handshake failed. The sock's pending error is reported, or -ECONNABORTED if there is none,
  // and disconnect clears the sock so that the socket can be connected again.
  if (sk->common.state == TCP_CLOSE) {
    err = sock_error(sk);
    if (!err) err = -ECONNABORTED;
    sock->state = sk->common.proto->disconnect(sk, flags) ? SS_DISCONNECTING : SS_UNCONNECTED;
    return err;
  }
  sock->state = SS_CONNECTED;
  return 0;
}

int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags) {
  lock_sock(sock->sk);
  int err = __inet_stream_connect(sock, uaddr, addr_len, flags, 0);
  release_sock(sock->sk);
  return err;
}

namespace {

// A SYN-SENT socket whose source address is gone takes the new one its route gives.
int inet_sk_reselect_saddr(struct sock *sk, struct ipv4_flow_key *fl) {
  struct inet_sock *inet = inet_sk(sk);
  __be32 old_saddr = inet->saddr;
  // Source 0 leaves the choice of address to routing. The route from this first lookup is put back
  // at once, and only the one from the second lookup is kept for the sock.
  fl->source = 0;
  struct ipv4_route *rt = ip_route_output_key_hash(sock_net(sk), fl, nullptr);
  if (IS_ERR(rt)) return (int)PTR_ERR(rt);
  ip_rt_put(rt);
  rt = ip_route_output_flow(sock_net(sk), fl, sk);
  if (IS_ERR(rt)) return (int)PTR_ERR(rt);
  // The output takes the segments' addresses from the cork's flow, which goes with the new route.
  inet_cork_flow_save(sk, fl);
  sk_setup_caps(sk, &rt->dst);
  __be32 new_saddr = fl->source;
  // With the same address as before, the new route is all that was needed, and the sock keeps its
  // place in the tables.
  if (new_saddr == old_saddr) return 0;
  if (inet_net_defaults(sock_net(sk))->ip_dynaddr > 1)
    pr_info("IPv4: %s(): shifting inet->saddr from %pI4 to %pI4\n", "inet_sk_reselect_saddr", &old_saddr, &new_saddr);
  inet->saddr = inet_rcv_saddr(sk) = new_saddr;
  // The sock's place in the lookup tables depends on its local address, so it is taken out and
  // entered again under the new one.
  sk->common.proto->unhash(sk);
  sk->common.proto->hash(sk);
  return 0;
}

} // namespace

// Makes sure a connected sock has a usable route before it sends. A cached route that is still
// valid ends the call at once; otherwise the flow is rebuilt from the sock's own fields and looked
// up again. The result is 0 or a negative error, which is also stored as a positive soft_error.
int inet_sk_rebuild_header(struct sock *sk) {
  struct inet_sock *inet = inet_sk(sk);
  if (__sk_dst_check(sk, 0)) return 0;
  rcu_read_lock();
  const auto *opt = (const struct ip_option_info *)rcu_dereference(inet->ip_options);
  // With a source-route option the packet first goes to the option's first hop, so the route has
  // to lead there and not to the final destination. The option is read under RCU, and only this
  // address is used after the section ends.
  __be32 daddr = opt && opt->srr_at ? opt->first_hop : inet_daddr(sk);
  rcu_read_unlock();
  struct ipv4_flow_key fl = {};
  fl.out_ifindex = sk->common.bound_ifindex;
  fl.mark = sk->mark;
  // The mask clears the lowest bit of the TOS, so 0x13 becomes 0x12, and that bit is then free to
  // carry RTO_ONLINK.
  fl.tos = (u8)((inet->tos & 0x1e) | (sock_flag(sk, sk_flag::local_route) ? RTO_ONLINK : 0));
  fl.scope = RT_SCOPE_UNIVERSE;
  fl.protocol = (u8)sk->protocol;
  fl.flow_flags = (inet->transparent || inet->hdrincl) ? FLOWI_ANY_SOURCE : 0;
  fl.uid = sk->uid;
  fl.destination = daddr;
  fl.source = inet->saddr;
  fl.source_port = inet->sport;
  fl.dest_port = inet_dport(sk);
  struct ipv4_route *rt = ip_route_output_flow(sock_net(sk), &fl, sk);
  if (!IS_ERR(rt)) {
    inet_cork_flow_save(sk, &fl);
    sk_setup_caps(sk, &rt->dst);
    return 0;
  }
  int err = (int)PTR_ERR(rt);
  // The capabilities belonged to the route that is gone, so none may be assumed while the sock has
  // no route.
  sk->route_caps = 0;
  // The source may change only while the first SYN is unanswered, when no peer depends on it yet,
  // and only if ip_dynaddr is on and the user did not bind the address.
  if (inet_net_defaults(sock_net(sk))->ip_dynaddr && sk->common.state == TCP_SYN_SENT &&
      !(sk->user_locks & SOCK_BINDADDR_LOCK)) {
    err = inet_sk_reselect_saddr(sk, &fl);
    if (!err) return 0;
  }
  WRITE_ONCE(sk->soft_error, -err);
  return err;
}

// Ties the sock of an accepted connection to newsock. The transport's accept does any waiting and
// reports failure through err when it returns no sock.
int inet_accept(struct socket *sock, struct socket *newsock, int flags, bool kern) {
  struct sock *sk1 = sock->sk;
  int err = -EINVAL;
  struct sock *sk2 = sk1->common.proto->accept(sk1, flags, &err, kern);
  if (!sk2) return err;
  lock_sock(sk2);
  u8 st = sk2->common.state;
  // TCP_CLOSE is among the expected states, because a connection can end while it is still waiting
  // to be accepted.
  WARN_ON(st != TCP_ESTABLISHED && st != TCP_SYN_RECV && st != TCP_CLOSE_WAIT && st != TCP_CLOSE);
  // The wait record, the socket pointer and the uid change together under callback_lock, so that
  // code holding that lock does not see a half-joined pair.
  spin_lock_bh(&sk2->callback_lock);
  sk2->wait_record = &newsock->wq;
  sk2->socket = newsock;
  newsock->sk = sk2;
  sk2->uid = SOCK_INODE(newsock)->i_uid;
  spin_unlock_bh(&sk2->callback_lock);
  newsock->state = SS_CONNECTED;
  release_sock(sk2);
  return 0;
}

int inet_getname(struct socket *sock, struct sockaddr *uaddr, int peer) {
  struct sock *sk = sock->sk;
  struct inet_sock *inet = inet_sk(sk);
  struct sockaddr_in *sin = (struct sockaddr_in *)uaddr;
  // The address programs may rewrite the name and act on the sock: they run under its lock.
  bool hooks = cgroup_bpf_sock_enabled();
  if (hooks) lock_sock(sk);
  sin->sin_family = AF_INET;
  if (peer) {
    // A zero remote port means there is no peer. peer == 1 also refuses a sock that is closed or
    // still in SYN-SENT; other nonzero values skip that test and give the stored peer address.
    if (!inet_dport(sk) || (peer == 1 && ((1u << sk->common.state) & ((1u << TCP_CLOSE) | (1u << TCP_SYN_SENT))))) {
      if (hooks) release_sock(sk);
      return -ENOTCONN;
    }
    sin->sin_port = inet_dport(sk);
    sin->sin_addr.s_addr = inet_daddr(sk);
  } else {
    __be32 addr = inet_rcv_saddr(sk);
    sin->sin_port = inet->sport;
    // The bound address is preferred; if it is the wildcard, the source address the sock sends
    // from is reported instead.
    sin->sin_addr.s_addr = addr ? addr : inet->saddr;
  }
  if (hooks) {
    BPF_CGROUP_RUN_SK_ADDR(sk, uaddr, peer ? CG_INET4_GETPEERNAME : CG_INET4_GETSOCKNAME, nullptr);
    release_sock(sk);
  }
  // Cleared last, so that the padding does not carry leftover kernel memory out to the caller.
  for (auto &b : sin->sin_zero) b = 0;
  return (int)sizeof(*sin);
}

// Starts listening, or on a sock that already listens only changes the backlog and returns 0. A
// socket that is not an unconnected stream socket, or whose sock is neither closed nor listening,
// gets -EINVAL.
int inet_listen(struct socket *sock, int backlog) {
  struct sock *sk = sock->sk;
  lock_sock(sk);
  int err = -EINVAL;
  if (sock->state == SS_UNCONNECTED && sock->type == SOCK_STREAM) {
    u8 old_state = sk->common.state;
    if ((1u << old_state) & ((1u << TCP_CLOSE) | (1u << TCP_LISTEN))) {
      WRITE_ONCE(sk->max_ack_backlog, (u32)backlog);
      if (old_state != TCP_LISTEN) {
        // Fast Open for every listener when the namespace enables it without the socket option.
        int tfo = READ_ONCE(tcp_net(sock_net(sk))->tcp_fastopen);
        int *max_qlen = &inet_csk(sk)->accept_queue.fastopenq.max_qlen;
        // A queue length that is already set is kept. Otherwise the smaller limit wins: a backlog
        // of 511 with somaxconn at 128 gives 128.
        if ((tfo & TFO_SERVER_WO_SOCKOPT1) && (tfo & TFO_SERVER_ENABLE) && !*max_qlen) {
          *max_qlen = min(backlog, sock_net(sk)->sysctl_somaxconn);
          tcp_fastopen_net_key_init(sock_net(sk));
        }
      }
      err = old_state != TCP_LISTEN ? inet_csk_listen_start(sk, backlog) : 0;
      if (!err && old_state != TCP_LISTEN && sk->protocol == IPPROTO_TCP_NUM)
        tcp_call_bpf(sk, TCP_EV_LISTEN, 0, nullptr);
    }
  }
  release_sock(sk);
  return err;
}

int inet_shutdown(struct socket *sock, int how) {
  struct sock *sk = sock->sk;
  how++;  // 0..2 become the receive (1) and send (2) bits
  // After the increment, 3 has become 4 and fails the mask test, and -1 has become 0 and fails the
  // second test.
  if ((how & ~3) || !how) return -EINVAL;
  lock_sock(sk);
  u8 st = sk->common.state;
  // The socket may still say connecting although the handshake has ended, so its state is first
  // brought into line with that of the sock.
  if (sock->state == SS_CONNECTING)
    sock->state = ((1u << st) & ((1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV) | (1u << TCP_CLOSE))) ? SS_DISCONNECTING
                                                                                                   : SS_CONNECTED;
  int err = 0;
  bool shut = false;
  // The caller gets -ENOTCONN, yet the shutdown bits are set and the transport is told.
  // Unconnected datagram socks are in this state too, and their sleepers need the wake-up below.
  if (st == TCP_CLOSE) {
    err = -ENOTCONN;
    shut = true;
  } else if (st == TCP_LISTEN) {
    // Shutting the receive side stops the listener; shutting only the send side leaves it
    // listening, since a listener sends no data.
    if (how & 1) {
      sock->state = sk->common.proto->disconnect(sk, O_NONBLOCK) ? SS_DISCONNECTING : SS_UNCONNECTED;
    }
  } else if (st == TCP_SYN_SENT) {
    sock->state = sk->common.proto->disconnect(sk, O_NONBLOCK) ? SS_DISCONNECTING : SS_UNCONNECTED;
  } else {
    shut = true;
  }
  if (shut) {
    WRITE_ONCE(sk->shutdown, (u8)(sk->shutdown | how));
    if (sk->common.proto->shutdown) sk->common.proto->shutdown(sk, how);
  }
  // Called on every path that gets this far, so that sleepers and pollers look at the new state.
  sk->state_change(sk);
  release_sock(sk);
  return err;
}

int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg) {
  struct sock *sk = sock->sk;
  struct net_namespace *net = sock_net(sk);
  void __user *p = (void __user *)arg;
  // Routing, ARP and device requests are handled by the family for all its socket types; any other
  // command goes to the transport. -ENOIOCTLCMD tells the caller that nobody here knows the
  // command.
  switch (cmd) {
  case 0x890b:
  case 0x890c: {
    u8 rt[INET_RTENTRY_SIZE];
    if (_copy_from_user(rt, p, sizeof(rt))) return -EFAULT;
    return ip_rt_ioctl(net, cmd, rt);
  }
  case 0x890d: return -EINVAL;
  case 0x8953:
  case 0x8954:
  case 0x8955: return arp_ioctl_request(net, cmd, p);
  case 0x8915:
  case 0x8917:
  case 0x8919:
  case 0x891b:
  case 0x8935:
  case 0x8914:
  case 0x8916:
  case 0x8918:
  case 0x891a:
  case 0x891c:
  case 0x8934: {
    struct ifreq_record ifr;
    if (_copy_from_user(&ifr, p, sizeof(ifr))) return -EFAULT;
    int err = ipv4_device_ioctl(net, cmd, &ifr);
    bool get = cmd == 0x8915 || cmd == 0x8917 || cmd == 0x8919 || cmd == 0x891b || cmd == 0x8935;
    // Only the five commands in get return data, and the record is copied back only after the
    // request succeeded.
    if (get && !err && _copy_to_user(p, &ifr, sizeof(ifr))) return -EFAULT;
    return err;
  }
  default:
    return sk->common.proto->ioctl ? sk->common.proto->ioctl(sk, (int)cmd, arg) : -ENOIOCTLCMD;
  }
}

int inet_read_error_queue(struct sock *sk, struct sock_msg *msg, int len, int *addr_len) {
  // The sock's family decides, not the calling code, so IPv4 and IPv6 socks can share this entry
  // point.
  if (sk->common.family == AF_INET) return ip_error_queue_receive(sk, msg, len, addr_len);
  if (sk->common.family == AF_INET6) return ipv6_recv_error(sk, msg, len, addr_len);
  return -EINVAL;
}

int inet_sendmsg(struct socket *sock, struct sock_msg *msg, size_t size) {
  struct sock *sk = sock->sk;
  if (inet_send_prepare(sk)) return -EAGAIN;
  return sk->common.proto->sendmsg(sk, msg, size);
}

ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags) {
  struct sock *sk = sock->sk;
  if (inet_send_prepare(sk)) return -EAGAIN;
  if (sk->common.proto->sendpage) return sk->common.proto->sendpage(sk, page, offset, size, flags);
  return sock_no_sendpage(sock, page, offset, size, flags);
}

int inet_recvmsg(struct socket *sock, struct sock_msg *msg, size_t size, int flags) {
  struct sock *sk = sock->sk;
  int addr_len = 0;
  // The transport takes the non-blocking bit apart from the rest: flags of 0x42 arrive as 0x40 and
  // 0x02.
  int err = sk->common.proto->recvmsg(sk, msg, size, flags & MSG_DONTWAIT_FLAG, flags & ~MSG_DONTWAIT_FLAG,
                                      &addr_len);
  // addr_len starts at 0, so a transport that reports no sender address yields a name length of 0.
  // On error namelen is left alone.
  if (err >= 0) msg->namelen = addr_len;
  return err;
}

// ---- the three operation tables ------------------------------------------------------------------------------

const struct proto_ops inet_stream_ops = {
    .family = AF_INET,
    .flags = PROTO_CMSG_DATA_ONLY,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet_getname,
    .poll = tcp_poll,
    .ioctl = inet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = tcp_mmap,
    .sendpage = inet_sendpage,
    .splice_read = tcp_splice_read,
    .set_peek_off = nullptr,
    .peek_len = tcp_peek_len,
    .read_sock = tcp_read_sock,
    .sendpage_locked = tcp_sendpage_locked,
    .sendmsg_locked = tcp_sendmsg_locked,
    .set_rcvlowat = tcp_set_rcvlowat,
};

// Datagram sockets have no listening side, so listen and accept go to the refusing stubs.
const struct proto_ops inet_dgram_ops = {
    .family = AF_INET,
    .flags = 0,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = udp_poll,
    .ioctl = inet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .splice_read = nullptr,
    .set_peek_off = sk_set_peek_off,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
};

// Differs from the datagram table in two entries: poll is the general datagram_poll, and there is
// no set_peek_off.
const struct proto_ops inet_sockraw_ops = {
    .family = AF_INET,
    .flags = 0,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = datagram_poll,
    .ioctl = inet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
};

// ---- start-up ----------------------------------------------------------------------------------------------------

namespace {

// Through this record, registered by inet_init, a request for an AF_INET socket reaches
// inet_create_socket.
const struct socket_family inet_family = {AF_INET, inet_create_socket, nullptr};

// The /proc files of the transports and the statistics; a failure takes back
// those already made, in reverse.
int __init ipv4_proc_init(void) {
  if (raw_proc_init()) goto out_raw;
  if (tcp4_proc_init()) goto out_tcp;
  if (udp_proc_register()) goto out_udp;
  if (ping_proc_init()) goto out_ping;
  if (ip_misc_proc_init()) goto out_misc;
  return 0;
// The labels fall through, each undoing the step before the one that failed. If udp_proc_register
// fails, the jump to out_udp removes the TCP files and then the raw ones. Whatever the cause, the
// result is -ENOMEM.
out_misc:
  ping_proc_exit();
out_ping:
  udp_proc_unregister();
out_udp:
  tcp4_proc_exit();
out_tcp:
  raw_proc_exit();
out_raw:
  return -ENOMEM;
}

// Only the proto records and the family registration can make this return an error, and each such
// failure unregisters what was already registered, newest first. From then on nothing is rolled
// back: a failure stops the boot with panic, is logged, or is passed over.
int __init inet_init(void) {
  // 1. The transports' proto records: TCP, UDP, raw, then ping.
  int rc = tcp_proto_init();
  if (rc) return rc;
  rc = udp_proto_init();
  if (rc) {
    proto_unregister(&tcp_prot);
    return rc;
  }
  rc = raw_proto_init();
  if (rc) {
    proto_unregister(&udp_prot);
    proto_unregister(&tcp_prot);
    return rc;
  }
  rc = ping_proto_init();
  if (rc) {
    proto_unregister(&raw4_prot);
    proto_unregister(&udp_prot);
    proto_unregister(&tcp_prot);
    return rc;
  }
  // 2. The family.
  rc = sock_register(&inet_family);
  if (rc) {
    proto_unregister(&ping_prot);
    proto_unregister(&raw4_prot);
    proto_unregister(&udp_prot);
    proto_unregister(&tcp_prot);
    return rc;
  }
  // 3. The static settings.
  ip_static_sysctl_init();
  // 4. The receive handlers, in the order ICMP, UDP, TCP, IGMP; each failure is told and start-up goes on.
  if (icmp_add_protocol() < 0) pr_crit("IPv4: %s: Cannot add ICMP protocol\n", "inet_init");
  udp_add_protocol();
  tcp_add_protocol();
  igmp_add_protocol();
  // 5. The socket-type lists and their entries.
  inetsw_init();
  // The family is already registered at this point, but a type can be opened only once its list
  // has an entry; an empty list makes inet_socket_type_match answer -ESOCKTNOSUPPORT.
  tcp_register_type();
  udp_register_type();
  raw_register_type();
  ping_register_type();
  // 6. ARP (the IP layer's routing and peers start in their own init calls).
  arp_init();
  // 7. Every namespace's counter blocks.
  if (ipv4_mib_init()) panic("%s: Cannot init ipv4 mibs\n", "inet_init");
  // 8. TCP's tables and per-namespace parts, UDP, UDP-Lite, then raw
  // sockets' per-namespace settings (ping sockets start with a static table).
  tcp_init();
  udp_start();
  udplite4_register();
  raw_init();
  // 9. ICMP's control sockets.
  if (icmp_init() < 0) panic("Failed to create the ICMP control socket.\n");
  // 10. Multicast routing.
  if (ip_mr_init()) pr_crit("IPv4: %s: Cannot init ipv4 mroute\n", "inet_init");
  // 11. Every namespace's first settings.
  if (inet_net_defaults_init()) pr_crit("IPv4: %s: Cannot init ipv4 inet pernet ops\n", "inet_init");
  // Device addresses and IGMP: a device's IPv4 part takes the settings of its namespace.
  devinet_init();
  igmp_init();
  // 12. The /proc files.
  ipv4_proc_init();
  // 13. Reassembly: the IPv4 queue type and every namespace's fragment directory.
  ipfrag_init();
  // 14. The IPv4 packet type.
  ip_packet_type_init();
  // 15. The IP tunnel core.
  ip_tunnel_core_init();
  return 0;
}

} // namespace

// The offloads first, then the family (init calls of one level run in the order they are defined).
fs_initcall(ipv4_offload_init);
fs_initcall(inet_init);
