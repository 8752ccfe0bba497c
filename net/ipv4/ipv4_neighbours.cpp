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
