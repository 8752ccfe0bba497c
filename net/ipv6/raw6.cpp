// Raw IPv6 sockets: the "RAWv6" protocol record and its socket-type entry,
// the socket set-up, and the table of raw IPv6 sockets by protocol number
// (shared hashing with raw IPv4 sockets).  The kernel's own control
// sockets (ICMPv6, neighbour discovery, MLD) are raw IPv6 sockets.
#include "af_inet6_internal.h"
#include "net/datagram.h"
#include "net/inet_sock.h"
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/raw.h"
#include "net/sock.h"
#include "net/socket.h"
#include "net/sock_cmsg.h"
#include "net/udp.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

struct raw_hashinfo raw_v6_hashinfo;

namespace {

// A raw IPv6 socket: the checksum it computes on send and verifies on
// receive (at an offset into the transport data), the ICMPv6 types it does
// not want, and its IPv6 state at the end of the object.
struct raw6_sock {
  struct inet_sock inet;
  int checksum_on;
  int checksum_offset;
  u32 icmp_filter[8];  // word n bit b: ICMPv6 type 32 * n + b is blocked
  struct ipv6_sock_info ipv6;
};
static_assert(__builtin_offsetof(struct raw6_sock, ipv6) + sizeof(struct ipv6_sock_info) == sizeof(struct raw6_sock),
              "the IPv6 state ends the object");

struct raw6_sock *raw6_sk(struct sock *sk) { return (struct raw6_sock *)sk; }

int raw6_sock_setup(struct sock *sk) {
  struct raw6_sock *rp = raw6_sk(sk);
  switch (inet_num(sk)) {
  case 58:  // ICMPv6 always carries its checksum at offset 2
    rp->checksum_on = 1;
    rp->checksum_offset = 2;
    break;
  case 135:  // the mobility header carries it at offset 4
    rp->checksum_on = 1;
    rp->checksum_offset = 4;
    break;
  default:
    break;
  }
  return 0;
}

void raw6_close(struct sock *sk, long) { sk_common_release(sk); }

// A datagram still corked is dropped with the socket, and so is a kept notice.
void raw6_destroy(struct sock *sk) {
  lock_sock(sk);
  ip6_flush_pending_frames(sk);
  release_sock(sk);
  inet6_destroy_sock(sk);
}

// Smallest form: sends from raw IPv6 sockets are refused until the raw IPv6 socket calls come.
int raw6_send_message(struct sock *, struct sock_msg *, size_t) { return -EOPNOTSUPP; }

// Smallest form: no copies reach raw IPv6 sockets, so a receive finds nothing, until the raw IPv6 socket calls come.
int raw6_receive_message(struct sock *, struct sock_msg *, size_t, int, int, int *) { return -EAGAIN; }

// Smallest form: raw IPv6 sockets are not bound to an address until the raw IPv6 socket calls come.
int raw6_bind(struct sock *, struct sockaddr *, int) { return -EOPNOTSUPP; }

// Smallest form: raw IPv6 sockets do not connect until the raw IPv6 socket calls come.
int raw6_connect(struct sock *, struct sockaddr *, int) { return -EOPNOTSUPP; }

// Smallest form: raw IPv6 sockets have no options of their own until the raw IPv6 socket calls come.
int raw6_sockopt_set(struct sock *, int, int, struct sockopt_value, unsigned int) { return -ENOPROTOOPT; }
int raw6_sockopt_get(struct sock *, int, int, char __user *, int __user *) { return -ENOPROTOOPT; }

int raw6_queue_rcv(struct sock *sk, struct skbuff *skb) {
  kfree_skb(skb);
  return 0;
}

} // namespace

struct proto raw6_proto_desc = {
    .close = raw6_close,
    .pre_connect = nullptr,
    .connect = raw6_connect,
    .disconnect = __udp_disconnect,
    .accept = nullptr,
    .ioctl = nullptr,
    .init = raw6_sock_setup,
    .destroy = raw6_destroy,
    .shutdown = nullptr,
    .setsockopt = raw6_sockopt_set,
    .getsockopt = raw6_sockopt_get,
    .keepalive = nullptr,
    .sendmsg = raw6_send_message,
    .recvmsg = raw6_receive_message,
    .sendpage = nullptr,
    .bind = raw6_bind,
    .bind_add = nullptr,
    .backlog_rcv = raw6_queue_rcv,
    .release_cb = nullptr,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .rehash = nullptr,
    .get_port = nullptr,
    .inuse_idx = 0,
    .stream_memory_free = nullptr,
    .stream_memory_read = nullptr,
    .enter_memory_pressure = nullptr,
    .leave_memory_pressure = nullptr,
    .memory_allocated = nullptr,
    .sockets_allocated = nullptr,
    .memory_pressure = nullptr,
    .sysctl_mem = nullptr,
    .sysctl_wmem = nullptr,
    .sysctl_rmem = nullptr,
    .sysctl_wmem_offset = 0,
    .sysctl_rmem_offset = 0,
    .max_header = 0,
    .no_autobind = true,
    .slab = nullptr,
    .obj_size = sizeof(struct raw6_sock),
    .slab_flags = 0,
    .useroffset = __builtin_offsetof(struct raw6_sock, icmp_filter),
    .usersize = sizeof(((struct raw6_sock *)nullptr)->icmp_filter),
    .orphan_count = nullptr,
    .rsk_prot = nullptr,
    .twsk_prot = nullptr,
    .h = &raw_v6_hashinfo,
    .owner = nullptr,
    .name = "RAWv6",
    .node = {},
    .diag_destroy = raw_abort,
};

const struct proto_ops inet6_sockraw_ops = {
    .family = AF_INET6,
    .flags = 0,
    .owner = nullptr,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = datagram_poll,
    .ioctl = inet6_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = inet6_send_message,
    .recvmsg = inet6_receive_message,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
};

namespace {

struct inet_socket_type_entry raw6_socket_type = {
    {}, SOCK_RAW, 0, &raw6_proto_desc, &inet6_sockraw_ops, INET_PROTOSW_REUSE,
};

} // namespace

int raw6_register(void) {
  int err = proto_register(&raw6_proto_desc, 1);
  if (err) return err;
  err = inet6_register_protosw(&raw6_socket_type);
  if (err) proto_unregister(&raw6_proto_desc);
  return err;
}

void raw6_unregister(void) {
  inet6_unregister_protosw(&raw6_socket_type);
  proto_unregister(&raw6_proto_desc);
}

// Smallest form: user raw sockets get no copies of received packets until the raw IPv6 socket calls come.
bool raw6_deliver_local(struct skbuff *, u8) { return false; }
