// Services of later parts of the system that the IPv4 socket calls reach,
// in their smallest forms (each says what it stands for).
#include "af_inet_internal.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/datagram.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "devinet_internal.h"
#include "fib_kernel_routes.h"
#include "route_internal.h"
#include "net/dst.h"


// Smallest form: stream sockets poll as datagram sockets until the TCP transport brings its poll.
unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table *wait) {
  return datagram_poll(file, sock, wait);
}
// Smallest form: datagram sockets poll generically until the UDP transport brings its poll.
unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table *wait) {
  return datagram_poll(file, sock, wait);
}
// Smallest form: no receive zero-copy map before the TCP transport brings it.
int tcp_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma) { return -ENODEV; }
// Smallest form: no stream splicing before the TCP transport brings it.
ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_info *pipe, size_t len, unsigned int flags) {
  return -EOPNOTSUPP;
}
// Smallest form: no stream data is queued before the TCP transport brings it.
int tcp_peek_len(struct socket *sock) { return 0; }
// Smallest form: no stream data is queued before the TCP transport brings it.
int tcp_read_sock(struct sock *sk, struct read_descriptor *desc, sk_read_actor_t recv_actor) { return -ENOTCONN; }
// Smallest form: no stream sending before the TCP transport brings it.
int tcp_sendpage_locked(struct sock *sk, struct page *page, int offset, size_t size, int flags) { return -EPIPE; }
// Smallest form: no stream sending before the TCP transport brings it.
int tcp_sendmsg_locked(struct sock *sk, struct sock_msg *msg, size_t size) { return -EPIPE; }
// Smallest form: the low-water mark is stored plainly until the TCP transport brings its setter.
int tcp_set_rcvlowat(struct sock *sk, int val) {
  sk->rcvlowat = val ? val : 1;
  return 0;
}

// Smallest form: a socket joins no multicast group before IPv4 multicast exists.
void ip_mc_drop_socket(struct sock *sk) {}



// Smallest form: no device offers large-receive offload before the offload features bring it.
void dev_disable_lro(struct net_device *dev) {}
// Smallest form: no layer-3 master devices exist before the VRF devices bring them.
int l3mdev_master_ifindex_rcu(const struct net_device *dev) { return 0; }
// Smallest form: no layer-3 master device exists before the VRF devices bring them, so none has a table.
u32 l3mdev_table_of(struct net_namespace *net, int master_ifindex) { return RT_TABLE_LOCAL_ID; }
// Smallest form: no device joins a multicast group until the IGMP device groups bring memberships.
int ip_multicast_member_check(struct in_device *in_dev, __be32 group, __be32 source, u8 protocol) { return 0; }

// Smallest form: the peer and source are fixed without caching the route or rehashing; IPv4 datagram connect brings them.
int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  auto *usin = (const struct sockaddr_in *)uaddr;
  if (addr_len < (int)sizeof(*usin)) return -EINVAL;
  if (usin->sin_family != AF_INET) return -EAFNOSUPPORT;
  lock_sock(sk);
  struct inet_sock *inet = inet_sk(sk);
  struct ipv4_flow_key fl = {};
  fl.out_ifindex = sk->common.bound_ifindex;
  fl.mark = sk->mark;
  fl.protocol = (u8)sk->protocol;
  fl.destination = usin->sin_addr.s_addr;
  fl.source = inet->saddr;
  fl.uid = sk->uid;
  struct ipv4_route *rt = ip_route_output_flow(sock_net(sk), &fl, sk);
  int err = 0;
  if (IS_ERR(rt)) {
    err = (int)PTR_ERR(rt);
  } else {
    if ((rt->route_flags & RTCF_BROADCAST) && !sock_flag(sk, sk_flag::broadcast)) {
      err = -EACCES;
    } else {
      if (!inet->saddr) inet->saddr = fl.source;
      if (!inet_rcv_saddr(sk)) inet_rcv_saddr(sk) = fl.source;
      inet_daddr(sk) = fl.destination;
      inet_dport(sk) = usin->sin_port;
      sk->common.state = TCP_ESTABLISHED;
    }
    ip_rt_put(rt);
  }
  release_sock(sk);
  return err;
}
// Smallest form: the peer is forgotten and the socket unhashed without rehashing; IPv4 datagram connect brings the rest.
int __udp_disconnect(struct sock *sk, int flags) {
  struct inet_sock *inet = inet_sk(sk);
  sk->common.state = 7;
  inet_daddr(sk) = 0;
  inet_dport(sk) = 0;
  sk->common.bound_ifindex = 0;
  if (!(sk->user_locks & SOCK_BINDADDR_LOCK)) inet->saddr = inet_rcv_saddr(sk) = 0;
  if (!(sk->user_locks & SOCK_BINDPORT_LOCK)) {
    sk->common.proto->unhash(sk);
    inet->sport = 0;
    inet_num(sk) = 0;
  }
  dst_release(sk->dst_cache);
  sk->dst_cache = nullptr;
  return 0;
}
// Smallest form: no connected socket caches a route yet, so none goes stale; IPv4 datagram connect brings it.
void ip4_datagram_release_cb(struct sock *sk) {}
