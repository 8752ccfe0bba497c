// The socket tests' datagram family.
#include "sock_fixture.h"
#include "nolvo/errno.h"
#include "nolvo/poll.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace sock_test {

// Shared by the operations below, which write their arguments and counts here so that a test can
// read back what reached the family. A call is logged before its checks, so refused sends, creates
// and shutdowns show up too. The counts run on from one test to the next until log_reset() clears
// them.
struct family_log flog;
void log_reset(void) { memset(&flog, 0, sizeof(flog)); }

atomic_long_t pool;
long pool_limits[3] = {1 << 20, 1 << 21, 1 << 22};
int rmem_limits[3] = {4096, 131072, 6291456};
int wmem_limits[3] = {4096, 16384, 4194304};
unsigned long pool_pressure;
atomic_long_t socks_allocated;
int refill_on_backlog;

namespace {

constexpr unsigned int MAX_BOUND = 16;
struct tsock *bound[MAX_BOUND];

// The sender's name travels in the buffer's control block.
struct name_cb {
  int namelen;
  u8 name[16];
};

// Length is part of the key: a three-byte name and a four-byte one that starts with it are
// different. Bound socks have lengths of 3 to 16, so the length test also keeps memcmp() within
// the stored name.
struct tsock *lookup(const void *name, int namelen) {
  for (struct tsock *t : bound)
    if (t && t->namelen == namelen && !memcmp(t->name, name, (size_t)namelen)) return t;
  return nullptr;
}

// Clears the sock's slot and then the peer pointers of bound socks that lead to it. t_release()
// calls this before it gives the sock up, since both tables hold plain pointers without a
// reference.
void unbind(struct tsock *t) {
  for (struct tsock *&b : bound)
    if (b == t) b = nullptr;
  for (struct tsock *b : bound)
    if (b && b->peer == t) b->peer = nullptr;
  t->peer = nullptr;
}

int t_release(struct socket *sock) {
  struct sock *sk = sock->sk;
  flog.releases++;
  if (!sk) return 0;
  unbind(tsk(sk));
  sock->sk = nullptr;
  sk_common_release(sk);
  return 0;
}

int t_bind(struct socket *sock, struct sockaddr *addr, int len) {
  struct tsock *t = tsk(sock->sk);
  // The two family bytes count towards the length, so 3 means a one-byte name and 16 fills tsock's
  // name array.
  if (len < 3 || len > 16 || addr->sa_family != FAMILY) return -EINVAL;
  if (lookup(addr, len)) return -EADDRINUSE;
  // Takes the first free slot. With all 16 in use the bind ends in -ENOMEM.
  for (struct tsock *&b : bound) {
    if (!b) {
      memcpy(t->name, addr, (size_t)len);
      t->namelen = len;
      b = t;
      return 0;
    }
  }
  return -ENOMEM;
}

int t_connect(struct socket *sock, struct sockaddr *addr, int len, int flags) {
  struct tsock *peer = lookup(addr, len);
  if (!peer) return -ECONNREFUSED;
  tsk(sock->sk)->peer = peer;
  sock->state = SS_CONNECTED;
  return 0;
}

int t_socketpair(struct socket *a, struct socket *b) {
  tsk(a->sk)->peer = tsk(b->sk);
  tsk(b->sk)->peer = tsk(a->sk);
  return 0;
}

// Waits for no connection: each call makes a fresh sock with the listener's name and
// getname_error. The new sock is not entered in the bound table, so lookups of that name still
// lead to the listener.
int t_accept(struct socket *sock, struct socket *newsock, int flags, bool kern) {
  flog.accepts++;
  struct sock *sk = sock->sk;
  struct sock *nsk = sk_alloc(sock_net(sk), FAMILY, GFP_KERNEL, &test_proto, kern);
  if (!nsk) return -ENOMEM;
  sock_init_data(newsock, nsk);
  memcpy(tsk(nsk)->name, tsk(sk)->name, sizeof(tsk(nsk)->name));
  tsk(nsk)->namelen = tsk(sk)->namelen;
  tsk(nsk)->getname_error = tsk(sk)->getname_error;
  newsock->state = SS_CONNECTED;
  return 0;
}

int t_getname(struct socket *sock, struct sockaddr *addr, int peer) {
  struct tsock *t = tsk(sock->sk);
  if (t->getname_error) return t->getname_error;
  // Only 1 asks for the peer; other values give the sock's own name.
  if (peer == 1) {
    if (!t->peer) return -ENOTCONN;
    t = t->peer;
  }
  memcpy(addr, t->name, (size_t)t->namelen);
  return t->namelen;
}

unsigned int t_poll(struct file *file, struct socket *sock, struct poll_table *wait) {
  struct sock *sk = sock->sk;
  // Joins the wait queue before looking at the state, so a packet that arrives in between still
  // wakes the poller.
  poll_wait(file, sk_sleep(sk), wait);
  unsigned int mask = 0;
  if (!skb_queue_empty(&sk->receive_queue)) mask |= POLLIN | POLLRDNORM;
  if (sk_wmem_alloc_get(sk) < sk->send_buf) mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
  return mask;
}

// 0x8905 is the family's own; nothing else is.
int t_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg) { return cmd == 0x8905 ? 7 : -ENOIOCTLCMD; }

int t_listen(struct socket *sock, int backlog) {
  flog.last_backlog = backlog;
  return 0;
}

// Logs the request and changes no state. SHUT_RDWR is 2, so a how of 3 is logged and then refused.
int t_shutdown(struct socket *sock, int how) {
  flog.last_shutdown = how;
  return how > SHUT_RDWR ? -EINVAL : 0;
}

int t_setsockopt(struct socket *sock, int level, int optname, struct sockopt_value optval, unsigned int optlen) {
  return level == 99 ? 0 : -ENOPROTOOPT;
}

int t_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen) {
  return level == 99 ? 0 : -ENOPROTOOPT;
}

void t_show_fdinfo(struct seq_file *m, struct socket *sock) { seq_printf(m, "testfam: %d\n", tsk(sock->sk)->namelen); }

int t_sendmsg(struct socket *sock, struct sock_msg *msg, size_t len) {
  struct sock *sk = sock->sk;
  // Flags are kept for the first eight sends; the counter goes on past that.
  if (flog.sends < 8) flog.send_flags[flog.sends] = msg->flags;
  flog.sends++;
  flog.last_send_flags = msg->flags;
  flog.last_namelen = msg->namelen;
  flog.last_len = len;
  flog.last_controllen = msg->controllen;
  flog.last_control_is_user = msg->control_is_user;
  // Only kernel control data is copied, cut to the log's 64 bytes; for user control data just the
  // length and kind are logged.
  if (msg->controllen && !msg->control_is_user)
    memcpy(flog.last_control, msg->control, min(msg->controllen, sizeof(flog.last_control)));
  // An explicit name wins over the connected peer.
  struct tsock *dest = msg->name ? lookup(msg->name, msg->namelen) : tsk(sk)->peer;
  // Six bytes are the family's two plus the four of "sink". This comes before the
  // missing-destination check, so nobody need be bound to that name, and the iterator is advanced
  // as if the data had been read.
  if (msg->name && msg->namelen == 6 && !memcmp((u8 *)msg->name + 2, "sink", 4)) {
    iov_iter_advance(&msg->iter, len);
    return (int)len;
  }
  if (!dest) return msg->name ? -ECONNREFUSED : -EDESTADDRREQ;
  int err;
  // The buffer is charged to the sender, so a full send buffer blocks here, or fails at once with
  // MSG_DONTWAIT.
  struct skbuff *skb = sock_alloc_send_skb(sk, len, msg->flags & MSG_DONTWAIT, &err);
  if (!skb) return err;
  if (copy_from_iter(skb_put(skb, (unsigned int)len), len, &msg->iter) != len) {
    kfree_skb(skb);
    return -EFAULT;
  }
  auto *cb = (struct name_cb *)skb->control_block;
  cb->namelen = tsk(sk)->namelen;
  memcpy(cb->name, tsk(sk)->name, sizeof(cb->name));
  err = sock_queue_rcv_skb(&dest->sk, skb);
  // A refused buffer still belongs to this function and must be freed; once queued, it is the
  // receiver's.
  if (err) {
    kfree_skb(skb);
    return err;
  }
  return (int)len;
}

int t_recvmsg(struct socket *sock, struct sock_msg *msg, size_t len, int flags) {
  struct sock *sk = sock->sk;
  flog.recvs++;
  flog.last_recv_flags = (unsigned int)flags;
  flog.last_len = len;
  struct skbuff *skb = skb_dequeue(&sk->receive_queue);
  if (!skb) {
    // Reached only with an empty queue: packets already waiting are delivered before recv_error is
    // reported.
    if (tsk(sk)->recv_error) return tsk(sk)->recv_error;
    if (flags & MSG_DONTWAIT) return -EAGAIN;
    long timeo = sk->recv_timeout;
    lock_sock(sk);
    // Ends on a packet, a used-up time-out or a signal; sk_wait_data() counts timeo down. The last
    // two both return -EAGAIN.
    while (!(skb = skb_dequeue(&sk->receive_queue)) && timeo && !task_signal_pending(current_task))
      sk_wait_data(sk, &timeo, nullptr);
    release_sock(sk);
    if (!skb) return -EAGAIN;
  }
  // One call takes one packet. Reading 100 bytes into 60 returns 60 with MSG_TRUNC set, and the
  // other 40 go when the buffer is freed.
  size_t copy = min(len, (size_t)skb->len);
  if (copy_to_iter(skb->data, copy, &msg->iter) != copy) {
    kfree_skb(skb);
    return -EFAULT;
  }
  if (copy < skb->len) msg->flags |= MSG_TRUNC;
  auto *cb = (struct name_cb *)skb->control_block;
  if (msg->name) {
    memcpy(msg->name, cb->name, (size_t)cb->namelen);
    msg->namelen = cb->namelen;
  }
  // One word of control data, when there is room.
  if (msg->control_is_user && msg->controllen >= 4) {
    u32 word = 0x434d5347;
    // Moves the pointer and shrinks the room, say from 20 to 16, so the caller can tell how much
    // was written. A failed copy leaves both alone and the receive still succeeds.
    if (!_copy_to_user(msg->control_user, &word, 4)) {
      msg->control_user = (u8 __user *)msg->control_user + 4;
      msg->controllen -= 4;
    }
  }
  kfree_skb(skb);
  return (int)copy;
}

int t_create(struct net_namespace *net, struct socket *sock, int protocol, int kern) {
  flog.creates++;
  // Gives tests a protocol number whose creation fails, before anything is allocated.
  if (protocol == 99) return -EPROTONOSUPPORT;
  struct sock *sk = sk_alloc(net, FAMILY, GFP_KERNEL, &test_proto, kern);
  if (!sk) return -ENOMEM;
  sock->ops = &test_ops;
  sock_init_data(sock, sk);
  sk->protocol = (u16)protocol;
  return 0;
}

const struct socket_family test_family = {.family = FAMILY, .create = t_create, .owner = nullptr};

void tp_destroy(struct sock *sk) {
  // Purging comes first because freeing received buffers returns their charge to the sock's
  // prepaid reserve, which the reclaim then hands back to the pool.
  skb_queue_purge(&sk->receive_queue);
  sk_mem_reclaim(sk);
}
void tp_unhash(struct sock *sk) {}
int tp_backlog_rcv(struct sock *sk, struct skbuff *skb) {
  flog.backlog_rcvs++;
  if (refill_on_backlog > 0) {
    // Counted down before the new packet is queued, so the chain ends even if that packet comes
    // straight back here. From 2, one packet can lead to three calls.
    refill_on_backlog--;
    struct skbuff *more = alloc_skb(64, GFP_ATOMIC);
    if (more) __sk_receive_skb(sk, more, 0, 1, false);
  }
  kfree_skb(skb);
  return 0;
}
void tp_release_cb(struct sock *sk) { flog.release_cbs++; }
void tp_enter_pressure(struct sock *sk) {
  flog.pressure_enters++;
  pool_pressure = 1;
}

bool registered;

} // namespace

const struct proto_ops test_ops = {
    .family = FAMILY,
    .flags = 0,
    .owner = nullptr,
    .release = t_release,
    .bind = t_bind,
    .connect = t_connect,
    .socketpair = t_socketpair,
    .accept = t_accept,
    .getname = t_getname,
    .poll = t_poll,
    .ioctl = t_ioctl,
    .gettstamp = nullptr,
    .listen = t_listen,
    .shutdown = t_shutdown,
    .setsockopt = t_setsockopt,
    .getsockopt = t_getsockopt,
    .show_fdinfo = t_show_fdinfo,
    .sendmsg = t_sendmsg,
    .recvmsg = t_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = nullptr,
    .splice_read = nullptr,
    .set_peek_off = sk_set_peek_off,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
};

// The accounting fields point at the variables above, so tests can change limits and pressure
// directly. The object size covers the whole tsock, whose first member is the sock; tsk() relies
// on both.
struct proto test_proto = {
    .destroy = tp_destroy,
    .backlog_rcv = tp_backlog_rcv,
    .release_cb = tp_release_cb,
    .unhash = tp_unhash,
    .enter_memory_pressure = tp_enter_pressure,
    .memory_allocated = &pool,
    .sockets_allocated = &socks_allocated,
    .memory_pressure = &pool_pressure,
    .sysctl_mem = pool_limits,
    .sysctl_wmem = wmem_limits,
    .sysctl_rmem = rmem_limits,
    .max_header = 16,
    .obj_size = sizeof(struct tsock),
    .name = "TESTPROTO",
};

// The flag is set only after both registrations succeed, and later calls then return at once.
bool ready(struct ktest *t) {
  if (registered) return true;
  int err = proto_register(&test_proto, 1);
  if (!KT_EXPECT_EQ(t, err, 0)) return false;
  err = sock_register(&test_family);
  if (!KT_EXPECT_EQ(t, err, 0)) return false;
  registered = true;
  return true;
}

// The caller owns the socket and ends it with sock_release(). Null means the failure has already
// been reported to the test.
struct socket *make(struct ktest *t, int type, int protocol) {
  if (!ready(t)) return nullptr;
  struct socket *sock = nullptr;
  int err = sock_create_kern(&init_net, FAMILY, type, protocol, &sock);
  if (!KT_EXPECT_EQ(t, err, 0)) return nullptr;
  return sock;
}

// The length is 3: two family bytes and the name, the shortest that t_bind() takes.
struct sockaddr_storage addr_of(char name, int *len) {
  struct sockaddr_storage a = {};
  a.ss_family = FAMILY;
  a.ss_data[0] = name;
  *len = 3;
  return a;
}

int bind_to(struct socket *sock, char name) {
  int len;
  struct sockaddr_storage a = addr_of(name, &len);
  return kernel_bind(sock, (struct sockaddr *)&a, len);
}

}  // namespace sock_test
