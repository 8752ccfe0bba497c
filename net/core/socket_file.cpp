// The operations of socket files: reading and writing through the family's
// receive and send, polling (with busy polling when the sock asks for it),
// the socket ioctls with the bridge, VLAN and DLCI hooks, mapping, page
// sending, splicing, asynchronous notification and release.
#include "net/dev_ioctl.h"
#include "net/iw_handler.h"
#include "net/napi.h"
#include "net/sock.h"
#include "sock_neighbours.h"
#include "socket_internal.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/kmod.h"
#include "nolvo/mutex.h"
#include "nolvo/nsfs.h"
#include "nolvo/poll.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/splice.h"
#include "nolvo/uaccess.h"

namespace {

// Relies on private_data holding the socket, so the operations below fit only files that were set
// up that way.
struct socket *file_socket(struct file *file) { return (struct socket *)file->private_data; }

// Receives through sock_recvmsg on a copy of the caller's iterator, then stores the copy back so
// the caller sees how far it advanced.
ssize_t socket_file_read_iter(struct kiocb *iocb, struct iov_iter *to) {
  struct file *file = iocb->ki_file;
  struct socket *sock = file_socket(file);
  // Sockets have no file position: a read at an offset fails, even one of zero length, because
  // this test comes first.
  if (iocb->ki_pos != 0) return -ESPIPE;
  struct sock_msg msg = {};
  msg.iter = *to;
  msg.iocb = iocb;
  if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KI_NOWAIT)) msg.flags = MSG_DONTWAIT;
  // A zero-length read ends here and never waits for data. The write path has no such shortcut, so
  // an empty write still reaches the family.
  if (!iov_iter_count(to)) return 0;
  int res = sock_recvmsg(sock, &msg, (int)msg.flags);
  *to = msg.iter;
  return res;
}

ssize_t socket_file_write_iter(struct kiocb *iocb, struct iov_iter *from) {
  struct file *file = iocb->ki_file;
  struct socket *sock = file_socket(file);
  if (iocb->ki_pos != 0) return -ESPIPE;
  struct sock_msg msg = {};
  msg.iter = *from;
  msg.iocb = iocb;
  if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KI_NOWAIT)) msg.flags = MSG_DONTWAIT;
  // Each write to a sequenced-packet socket ends a record. The bit is added after the assignment
  // above, which would otherwise overwrite it on a nonblocking file.
  if (sock->type == SOCK_SEQPACKET) msg.flags |= MSG_EOR;
  int res = sock_sendmsg(sock, &msg);
  *from = msg.iter;
  return res;
}

// Busy polling applies to a sock with a busy-poll time while no signal is pending.
bool sk_can_busy_loop(const struct sock *sk) {
  return sk && READ_ONCE(sk->busy_poll_usec) && !task_signal_pending(current_task);
}

// Returns the family's event mask, with the busy-loop bit added while the sock qualifies for busy
// polling.
unsigned int socket_file_poll(struct file *file, struct poll_table *wait) {
  struct socket *sock = file_socket(file);
  if (!sock->ops->poll) return 0;
  unsigned int flag = 0;
  if (sk_can_busy_loop(sock->sk)) {
    // Without a poll table every event counts as requested, the busy-loop bit included.
    unsigned int events = wait ? wait->key : ~0u;
    // Once, without an end condition, for instances that can be polled.
    if ((events & POLL_BUSY_LOOP_BIT) && READ_ONCE(sock->sk->napi_id) >= 2)
      napi_busy_loop(READ_ONCE(sock->sk->napi_id), nullptr, nullptr);
    // Set even when no spin took place in this call, so the caller learns that busy polling is
    // possible here.
    flag = POLL_BUSY_LOOP_BIT;
  }
  return sock->ops->poll(file, sock, wait) | flag;
}

// ---- ioctls ---------------------------------------------------------------------------------------------

DEFINE_MUTEX(br_ioctl_mutex);
// Null until brioctl_set installs a handler. Both the call and the change happen under
// br_ioctl_mutex, so a handler is not replaced while it runs.
int (*br_ioctl_hook)(struct net_namespace *net, unsigned int cmd, void __user *arg);
DEFINE_MUTEX(vlan_ioctl_mutex);
// Unlike the bridge hook, this one is not told which of its two commands arrived.
int (*vlan_ioctl_hook)(struct net_namespace *net, void __user *arg);
DEFINE_MUTEX(dlci_ioctl_mutex);
// Receives the command but no namespace.
int (*dlci_ioctl_hook)(unsigned int cmd, void __user *arg);

// The interface-request path: the record is copied back only when it changed.
long sock_ifreq_ioctl(struct net_namespace *net, unsigned int cmd, void __user *argp) {
  struct ifreq_record ifr;
  if (_copy_from_user(&ifr, argp, sizeof(ifr))) return -EFAULT;
  bool need_copyout = false;
  int err = device_ioctl(net, cmd, &ifr, &need_copyout);
  if (!err && need_copyout && _copy_to_user(argp, &ifr, sizeof(ifr))) return -EFAULT;
  return err;
}

// Copies the request in, lets the device core fill it with entries the size of one interface
// record, and copies the updated request out only on success.
long sock_ifconf_ioctl(struct net_namespace *net, void __user *argp) {
  struct ifconf_record ifc;
  if (_copy_from_user(&ifc, argp, sizeof(ifc))) return -EFAULT;
  int err = device_list_addresses(net, &ifc, (int)sizeof(struct ifreq_record));
  if (!err && _copy_to_user(argp, &ifc, sizeof(ifc))) return -EFAULT;
  return err;
}

// Callback for open_related_ns: takes a reference on the network namespace that embeds ns, so the
// pointer it returns is backed by that reference.
struct namespace_header *get_net_ns(struct namespace_header *ns) {
  get_net(container_of(ns, struct net_namespace, ns));
  return ns;
}

// Dispatches in order: two fixed ranges, the commands handled here, the family's own handler, and
// last the device core.
long socket_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct socket *sock = file_socket(file);
  // A socket without a sock falls back to the calling task's namespace.
  struct net_namespace *net = sock->sk ? sock_net(sock->sk) : current_net();
  void __user *argp = (void __user *)arg;

  // Both ranges are taken before the switch, so the family's ioctl never sees them. For example,
  // 0x89f5 goes straight to the interface-request path.
  if (cmd >= 0x89f0 && cmd <= 0x89ff) return sock_ifreq_ioctl(net, cmd, argp);
  if (cmd >= 0x8b00 && cmd <= 0x8bff) return wext_ioctl_dispatch(net, argp, cmd);

  long err;
  switch (cmd) {
  case 0x8901:
  case 0x8902: {
    int pid;
    if (_copy_from_user(&pid, argp, sizeof(pid))) return -EFAULT;
    return f_setown(file, pid, 1);
  }
  case 0x8903:
  case 0x8904: {
    int owner = (int)f_getown(file);
    return _copy_to_user(argp, &owner, sizeof(owner)) ? -EFAULT : 0;
  }
  case 0x8940:
  case 0x8941:
  case 0x89a0:
  case 0x89a1:
    // The module is requested before the mutex is taken, because a module registering through
    // brioctl_set needs that same mutex and would otherwise block. The unlocked read is only a
    // hint.
    if (!READ_ONCE(br_ioctl_hook)) request_module("bridge");
    mutex_lock(&br_ioctl_mutex);
    // Tested again under the lock: loading may have failed, or the hook may have been cleared
    // since. Either way the caller gets -ENOPKG.
    err = br_ioctl_hook ? br_ioctl_hook(net, cmd, argp) : -ENOPKG;
    mutex_unlock(&br_ioctl_mutex);
    return err;
  case 0x8982:
  case 0x8983:
    // Same order as for the bridge: load first without the lock, then test and call under it.
    if (!READ_ONCE(vlan_ioctl_hook)) request_module("8021q");
    mutex_lock(&vlan_ioctl_mutex);
    err = vlan_ioctl_hook ? vlan_ioctl_hook(net, argp) : -ENOPKG;
    mutex_unlock(&vlan_ioctl_mutex);
    return err;
  case 0x8980:
  case 0x8981:
    // Loading again comes before locking, since dlci_ioctl_set takes this mutex.
    if (!READ_ONCE(dlci_ioctl_hook)) request_module("dlci");
    mutex_lock(&dlci_ioctl_mutex);
    err = dlci_ioctl_hook ? dlci_ioctl_hook(cmd, argp) : -ENOPKG;
    mutex_unlock(&dlci_ioctl_mutex);
    return err;
  case 0x894c:
    // The capability is needed in the user namespace that owns this network namespace, not merely
    // in the caller's own.
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
    return open_related_ns(&net->ns, get_net_ns);
  case 0x8906:
  case 0x8907:
    if (!sock->ops->gettstamp) return -ENOIOCTLCMD;
    // The third argument tells the two commands of a pair apart, the fourth the two numberings:
    // 0x8906 passes true, true and 0x80108907 passes false, false.
    return sock->ops->gettstamp(sock, argp, cmd == 0x8906, true);
  case 0x80108906:
  case 0x80108907:
    if (!sock->ops->gettstamp) return -ENOIOCTLCMD;
    return sock->ops->gettstamp(sock, argp, cmd == 0x80108906, false);
  default:
    // Only -ENOIOCTLCMD means the family does not know the command. Any other result, errors
    // included, is final.
    err = sock->ops->ioctl ? sock->ops->ioctl(sock, cmd, arg) : -ENOIOCTLCMD;
    if (err != -ENOIOCTLCMD) return err;
    // Commands no family knows: the device core's, else none.
    if (cmd == 0x8912) return sock_ifconf_ioctl(net, argp);
    // The second-lowest byte decides: 0x8913 gives 0x89 and goes to the device core, while 0x5401
    // gives 0x54 and ends in -ENOTTY.
    if (((cmd >> 8) & 0xff) == 0x89) return sock_ifreq_ioctl(net, cmd, argp);
    return -ENOTTY;
  }
}

// ---- the other operations ------------------------------------------------------------------------------

int socket_file_mmap(struct file *file, struct vm_area_struct *area) {
  struct socket *sock = file_socket(file);
  return sock->ops->mmap(file, sock, area);
}

int socket_file_fasync(int fd, struct file *file, int on) {
  struct socket *sock = file_socket(file);
  struct sock *sk = sock->sk;
  if (!sk) return -EINVAL;
  // The sock lock keeps the list and the flag in step, so two concurrent calls cannot leave the
  // flag contradicting the list.
  lock_sock(sk);
  fasync_helper(fd, file, on, &sock->wq.fasync_list);
  // Derived from the list after the update rather than from on, so removing one entry keeps the
  // flag while others remain. sk_stream_wait_memory reads this flag.
  sock_valbool_flag(sk, sk_flag::fasync, sock->wq.fasync_list != nullptr);
  release_sock(sk);
  return 0;
}

// Nonblocking mode comes from the file's flags. The position pointer is not used.
ssize_t socket_file_sendpage(struct file *file, struct page *page, int offset, size_t size, loff_t *ppos, int more) {
  struct socket *sock = file_socket(file);
  int flags = (file->f_flags & O_NONBLOCK) ? (int)MSG_DONTWAIT : 0;
  // The caller's more-data-follows bits.
  flags |= more;
  return kernel_sendpage(sock, page, offset, size, flags);
}

ssize_t socket_file_splice_read(struct file *file, loff_t *ppos, struct pipe_info *pipe, size_t len,
                                unsigned int flags) {
  struct socket *sock = file_socket(file);
  // Families without their own splice use the generic version, which reads through this table's
  // read_iter.
  if (!sock->ops->splice_read) return generic_file_splice_read(file, ppos, pipe, len, flags);
  return sock->ops->splice_read(sock, ppos, pipe, len, flags);
}

void socket_file_show_fdinfo(struct seq_file *m, struct file *file) {
  struct socket *sock = file_socket(file);
  if (sock->ops->show_fdinfo) sock->ops->show_fdinfo(m, sock);
}

} // namespace

// Seeking is refused, in line with the position checks in read and write. Splicing into a socket
// goes through generic_splice_sendpage and so ends up in the sendpage operation here.
const struct file_ops socket_file_ops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read_iter = socket_file_read_iter,
    .write_iter = socket_file_write_iter,
    .poll = socket_file_poll,
    .ioctl = socket_file_ioctl,
    .mmap = socket_file_mmap,
    .release = socket_file_release,
    .fasync = socket_file_fasync,
    .sendpage = socket_file_sendpage,
    .splice_write = generic_splice_sendpage,
    .splice_read = socket_file_splice_read,
    .show_fdinfo = socket_file_show_fdinfo,
};

// Installs the handler, or removes it when given null. Ioctls call the hook with the mutex held,
// so once this returns the previous handler is no longer running through it.
void brioctl_set(int (*hook)(struct net_namespace *net, unsigned int cmd, void __user *arg)) {
  mutex_lock(&br_ioctl_mutex);
  br_ioctl_hook = hook;
  mutex_unlock(&br_ioctl_mutex);
}

// Waits for a VLAN ioctl in progress before swapping the handler; null removes it.
void vlan_ioctl_set(int (*hook)(struct net_namespace *net, void __user *arg)) {
  mutex_lock(&vlan_ioctl_mutex);
  vlan_ioctl_hook = hook;
  mutex_unlock(&vlan_ioctl_mutex);
}

// Follows the same rule under its own mutex, so a slow DLCI handler does not hold up the bridge or
// VLAN ones.
void dlci_ioctl_set(int (*hook)(unsigned int cmd, void __user *arg)) {
  mutex_lock(&dlci_ioctl_mutex);
  dlci_ioctl_hook = hook;
  mutex_unlock(&dlci_ioctl_mutex);
}
