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
#include "net/icmp.h"
#include "net/route.h"

// Smallest form: UDP and UDP-Lite register themselves; the raw, ping and TCP transports bring their socket types.
void inet_register_transports(void) {}

// Smallest form: stream sockets poll as datagram sockets until the TCP transport brings its poll.
unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table *wait) {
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
// Smallest form: no listening before the TCP transport brings its connection sockets.
int inet_csk_listen_start(struct sock *sk) { return -EOPNOTSUPP; }

// Smallest form: a socket joins no multicast group before IPv4 multicast exists.
void ip_mc_drop_socket(struct sock *sk) {}

// Smallest form: the neighbour table answers no ARP requests until the ARP layer brings them.
int arp_ioctl(struct net_namespace *net, unsigned int cmd, void __user *arg) { return -EINVAL; }


// Smallest form: the ARP table keeps no per-device parameter block until the ARP layer brings it.
struct neigh_parms *arp_parms_alloc(struct net_device *dev) { return nullptr; }
// Smallest form: no ARP parameter block exists until the ARP layer brings it.
void arp_parms_release(struct neigh_parms *parms) {}
// Smallest form: no ARP parameter block exists until the ARP layer brings it.
void arp_parms_mark_all_set(struct neigh_parms *parms) {}
// Smallest form: the ARP table holds no entries to flush until the ARP layer brings it.
void arp_ifdown(struct net_device *dev) {}
// Smallest form: no gratuitous ARP is sent until the ARP layer brings it.
void arp_send_gratuitous(struct net_device *dev, __be32 addr) {}
// Smallest form: no device offers large-receive offload before the offload features bring it.
void dev_disable_lro(struct net_device *dev) {}
// Smallest form: no layer-3 master devices exist before the VRF devices bring them.
int l3mdev_master_ifindex_rcu(const struct net_device *dev) { return 0; }
// Smallest form: no layer-3 master device exists before the VRF devices bring them, so none has a table.
u32 l3mdev_table_of(struct net_namespace *net, int master_ifindex) { return RT_TABLE_LOCAL_ID; }
// Smallest form: no device joins a multicast group until the IGMP device groups bring memberships.
int ip_multicast_member_check(struct in_device *in_dev, __be32 group, __be32 source, u8 protocol) { return 0; }
// Smallest form: the ARP table holds no entries to invalidate until the ARP layer brings it.
void arp_invalidate(struct net_device *dev, __be32 addr) {}

// Smallest form: no ICMP message is sent until the ICMP layer brings its errors.
void __icmp_send(struct skbuff *skb_in, int type, int code, __be32 info, const struct ip_option_info *opt) {}
// Smallest form: the destination-unreachable codes' errors the transports read; the ICMP layer brings the rest of its tables.
const struct icmp_err icmp_err_convert[] = {
    {ENETUNREACH, 0}, {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1}, {ECONNREFUSED, 1}, {EMSGSIZE, 0}, {EOPNOTSUPP, 0},
    {ENETUNREACH, 1}, {EHOSTDOWN, 1},    {64 /* ENONET */, 1},      {ENETUNREACH, 1},  {EHOSTUNREACH, 1}, {ENETUNREACH, 0},
    {EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
};
// Smallest form: no IP-level option is known until the IPv4 socket options bring them.
int ip_setsockopt(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen) {
  return -ENOPROTOOPT;
}
// Smallest form: no IP-level option is known until the IPv4 socket options bring them.
int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  return level ? -EOPNOTSUPP : -ENOPROTOOPT;
}
// Smallest form: IP-level control messages are passed over until the IPv4 control messages bring their parser.
int ip_cmsg_parse_send(struct sock *sk, struct sock_msg *msg, struct ip_send_cookie *ipc, bool allow_ipv6) { return 0; }
// Smallest form: no IP-level control message is delivered until the IPv4 control messages bring them.
void ip_cmsg_recv_offset(struct sock_msg *msg, struct sock *sk, struct skbuff *skb, int tlen, int offset) {}
// Smallest form: no packet-info is kept until the IPv4 control messages bring it; the route is dropped.
void ipv4_pktinfo_stash(const struct sock *sk, struct skbuff *skb) { skb_dst_drop(skb); }
// Smallest form: no error is queued until the IPv4 error queue brings it.
void ip_icmp_error_queue(struct sock *sk, struct skbuff *skb, int err, __be16 port, u32 info, u8 *payload) {}
// Smallest form: no error is queued until the IPv4 error queue brings it.
void ip_local_error_queue(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info) {}
// Smallest form: the error queue stays empty until the IPv4 error queue brings it.
int ip_error_queue_receive(struct sock *sk, struct sock_msg *msg, int len, int *addr_len) { return -EAGAIN; }
