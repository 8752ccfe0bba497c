// The socket system calls: the multiplexed call and the direct ones.  They
// copy arguments, socket addresses and message headers between user and
// kernel memory, check lengths and flags, create and install descriptors,
// and call the socket's family operations.
#include "net/sock.h"
#include "nolvo/bpf_cgroup.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/module.h"
#include "nolvo/poll.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/syscall.h"

namespace {

// Carries the socket system calls from user registers to the family's operations and back. A
// wrapper at the end, or the multiplexed call, casts the arguments and enters a do_ function,
// which looks the descriptor up, copies addresses or headers in, calls through sock->ops and
// copies results out. The descriptor reference is held across the operation and dropped on each
// path after a successful lookup. Calls that make descriptors reserve the number first and install
// the file last, since an installed descriptor is visible to other threads. The exported steps for
// asynchronous I/O share the same message and accept code.
constexpr int MAX_SOCK_ADDR = (int)sizeof(struct sockaddr_storage);

// ---- shared steps --------------------------------------------------------------------------------------

// The socket of a descriptor for the length of a call, without a reference
// when the table is not shared: -EBADF, -ENOTSOCK.
struct socket *sock_lookup_fd_light(int fd, int *err, struct fd_ref *ref) {
  *ref = __fdget((unsigned int)fd);
  struct file *file = fd_file(*ref);
  if (!file) {
    *err = -EBADF;
    return nullptr;
  }
  struct socket *sock = sock_from_file(file, err);
  if (!sock) fdput(*ref);
  return sock;
}

int sock_copy_addr_from_user(const void __user *uaddr, int ulen, struct sockaddr_storage *kaddr) {
  // Compared as unsigned, so a length of -1 becomes 4294967295 and is refused along with lengths
  // that are merely too large.
  if ((unsigned int)ulen > (unsigned int)MAX_SOCK_ADDR) return -EINVAL;
  // With a zero length kaddr is left unwritten. Callers pass the length on with the address, and
  // it alone tells how many bytes are meaningful.
  if (ulen == 0) return 0;
  if (_copy_from_user(kaddr, uaddr, (unsigned long)ulen)) return -EFAULT;
  return 0;
}

// Copies the smaller of klen and the user's length, then stores klen.
int sock_copy_addr_to_user(const struct sockaddr_storage *kaddr, int klen, void __user *uaddr, int __user *ulen) {
  int len;
  if (_copy_from_user(&len, ulen, sizeof(len))) return -EFAULT;
  // The full length is stored even when the copy was cut short, which lets the user notice. With
  // klen 16 and a user length of 8, 8 bytes are copied and 16 is written back. A negative user
  // length stays below klen and reaches the -EINVAL test.
  if (len > klen) len = klen;
  if (len < 0) return -EINVAL;
  if (len && _copy_to_user(uaddr, kaddr, (unsigned long)len)) return -EFAULT;
  return _copy_to_user(ulen, &klen, sizeof(klen)) ? -EFAULT : 0;
}

// A socket without a sock has no namespace of its own, so the caller's is used.
struct net_namespace *socket_net(const struct socket *sock) { return sock->sk ? sock_net(sock->sk) : current_net(); }

// ---- creation ------------------------------------------------------------------------------------------------

// Checks the descriptor flags of a type argument: the flags, or -EINVAL.
int socket_type_flags(int type) {
  // What lies outside the type mask must be one of the two known flags. SOCK_STREAM | SOCK_CLOEXEC
  // yields SOCK_CLOEXEC, while a type of -1 has unknown bits set and is refused. A valid result is
  // therefore never negative, and callers can test the sign.
  int flags = type & ~SOCK_TYPE_MASK;
  if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) return -EINVAL;
  return flags;
}

// Consumes the socket in either outcome. The flags go unchanged to the descriptor and file code,
// which relies on the SOCK_ and O_ forms of the two flags having the same bits, as they do on x86.
long sock_map_fd(struct socket *sock, int flags) {
  int fd = get_unused_fd_flags((unsigned int)flags);
  if (fd < 0) {
    // No file exists yet, so the socket has to be released here by hand.
    sock_release(sock);
    return fd;
  }
  struct file *file = sock_alloc_file(sock, flags, nullptr);
  if (IS_ERR(file)) {
    // sock_alloc_file has already released the socket; the reserved number is what remains to give
    // back.
    put_unused_fd((unsigned int)fd);
    return PTR_ERR(file);
  }
  // The last step, because another thread can use or close the descriptor from this moment.
  // Nothing that can fail may follow.
  fd_install((unsigned int)fd, file);
  return fd;
}

long do_socket(int family, int type, int protocol) {
  int flags = socket_type_flags(type);
  if (flags < 0) return flags;
  struct socket *sock;
  // Creation sees the bare type; the flags matter again when the descriptor and file are made.
  int err = __sock_create(current_net(), family, type & SOCK_TYPE_MASK, protocol, &sock, 0);
  if (err < 0) return err;
  return sock_map_fd(sock, flags);
}

long do_socketpair(int family, int type, int protocol, int __user *usockvec) {
  int flags = socket_type_flags(type);
  if (flags < 0) return flags;
  type &= SOCK_TYPE_MASK;

  // Both numbers are reserved up front, so running out of descriptors is noticed before any socket
  // work is done.
  int fd1 = get_unused_fd_flags((unsigned int)flags);
  if (fd1 < 0) return fd1;
  int fd2 = get_unused_fd_flags((unsigned int)flags);
  if (fd2 < 0) {
    put_unused_fd((unsigned int)fd1);
    return fd2;
  }
  int err;
  struct socket *sock1, *sock2;
  struct file *file1, *file2;
  // Both numbers are written before any socket exists.
  int fds[2] = {fd1, fd2};
  // A bad user pointer is found while there are just two reserved numbers to undo. If a later step
  // fails, the user's array keeps numbers that were never installed, so it means something only
  // when the call returns 0.
  if (_copy_to_user(usockvec, fds, sizeof(fds))) {
    err = -EFAULT;
    goto out_put_unused;
  }
  err = __sock_create(current_net(), family, type, protocol, &sock1, 0);
  if (err < 0) goto out_put_unused;
  err = __sock_create(current_net(), family, type, protocol, &sock2, 0);
  if (err < 0) {
    sock_release(sock1);
    goto out_put_unused;
  }
  // The family joins the two while neither has a file, so a failure can still release both
  // directly.
  err = sock1->ops->socketpair(sock1, sock2);
  if (err < 0) {
    sock_release(sock2);
    sock_release(sock1);
    goto out_put_unused;
  }
  file1 = sock_alloc_file(sock1, flags, nullptr);
  if (IS_ERR(file1)) {
    err = (int)PTR_ERR(file1);
    // sock1 went away inside the failed sock_alloc_file, which leaves sock2 as the one to release.
    sock_release(sock2);
    goto out_put_unused;
  }
  file2 = sock_alloc_file(sock2, flags, nullptr);
  if (IS_ERR(file2)) {
    err = (int)PTR_ERR(file2);
    // The failed call has released sock2. sock1 now belongs to file1, so dropping the file
    // releases it; calling sock_release as well would release it twice.
    fput(file1);
    goto out_put_unused;
  }
  // From here on there is no failure path, so the user sees either both ends or neither.
  fd_install((unsigned int)fd1, file1);
  fd_install((unsigned int)fd2, file2);
  return 0;

out_put_unused:
  put_unused_fd((unsigned int)fd2);
  put_unused_fd((unsigned int)fd1);
  return err;
}

// ---- addresses and connections ------------------------------------------------------------------------------

long do_bind(int fd, const void __user *umyaddr, int addrlen) {
  struct fd_ref ref;
  int err;
  struct socket *sock = sock_lookup_fd_light(fd, &err, &ref);
  if (!sock) return err;
  struct sockaddr_storage address;
  err = sock_copy_addr_from_user(umyaddr, addrlen, &address);
  // The operation gets the on-stack kernel copy, so the user cannot change the address after it
  // has been checked.
  if (!err) err = sock->ops->bind(sock, (struct sockaddr *)&address, addrlen);
  fdput(ref);
  return err;
}

long do_listen(int fd, int backlog) {
  struct fd_ref ref;
  int err;
  struct socket *sock = sock_lookup_fd_light(fd, &err, &ref);
  if (!sock) return err;
  unsigned int somaxconn = (unsigned int)READ_ONCE(socket_net(sock)->sysctl_somaxconn);
  // The unsigned comparison also handles negative values: with a limit of 4096, a backlog of -1
  // counts as 4294967295 and becomes 4096. READ_ONCE gives one consistent value for the test and
  // the assignment, as the setting may change meanwhile.
  if ((unsigned int)backlog > somaxconn) backlog = (int)somaxconn;
  err = sock->ops->listen(sock, backlog);
  fdput(ref);
  return err;
}

long do_connect(int fd, const void __user *uservaddr, int addrlen) {
  struct fd_ref ref = __fdget((unsigned int)fd);
  struct file *file = fd_file(ref);
  if (!file) return -EBADF;
  struct sockaddr_storage address;
  // The address is copied before the file is known to be a socket, so a bad address on an ordinary
  // file reports -EFAULT or -EINVAL and not -ENOTSOCK.
  int err = sock_copy_addr_from_user(uservaddr, addrlen, &address);
  if (!err) {
    struct socket *sock = sock_from_file(file, &err);
    // The file flags go along so that the family can see O_NONBLOCK.
    if (sock) err = sock->ops->connect(sock, (struct sockaddr *)&address, addrlen, (int)file->f_flags);
  }
  fdput(ref);
  return err;
}

long do_getname(int fd, void __user *usockaddr, int __user *usockaddr_len, int peer) {
  struct fd_ref ref;
  int err;
  struct socket *sock = sock_lookup_fd_light(fd, &err, &ref);
  if (!sock) return err;
  struct sockaddr_storage address;
  // getname returns the address length, which becomes klen for the copy. On success err is then
  // replaced by the copy's 0.
  err = sock->ops->getname(sock, (struct sockaddr *)&address, peer);
  if (err >= 0) err = sock_copy_addr_to_user(&address, err, usockaddr, usockaddr_len);
  fdput(ref);
  return err;
}

long do_shutdown(int fd, int how) {
  struct fd_ref ref;
  int err;
  struct socket *sock = sock_lookup_fd_light(fd, &err, &ref);
  if (!sock) return err;
  err = sock->ops->shutdown(sock, how);
  fdput(ref);
  return err;
}

// Accept on an open file, below the open-file limit `nofile`.
long do_accept_file(struct file *file, unsigned int file_flags, void __user *upeer_sockaddr,
                    int __user *upeer_addrlen, int flags, unsigned long nofile) {
  // The call's descriptor was looked up already; the asynchronous engine's
  // accept comes here with its open file.  The flags come before the check
  // for a socket.
  if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) return -EINVAL;
  int err;
  struct socket *sock = sock_from_file(file, &err);
  if (!sock) return err;
  struct socket *newsock = sock_alloc();
  if (!newsock) return -ENFILE;
  newsock->type = sock->type;
  // The operations are set before accept, so from here sock_release and the file's release call
  // the family's release, even for a socket that has no sock yet.
  newsock->ops = sock->ops;
  // The new socket pins the operations' module until its release.
  __module_get(newsock->ops->owner);

  // The descriptor and the file are made before accept is called. A shortage of either is then
  // reported while the pending connection still sits in the listener's queue.
  int newfd = fd_alloc_below_limit((unsigned int)flags, nofile);
  if (newfd < 0) {
    sock_release(newsock);
    return newfd;
  }
  // The name comes from the listening socket, because the new one has no sock until accept
  // attaches it and would otherwise be named "".
  struct file *newfile = sock_alloc_file(newsock, flags, sock->sk ? sock->sk->proto_creator->name : "");
  if (IS_ERR(newfile)) {
    put_unused_fd((unsigned int)newfd);
    return PTR_ERR(newfile);
  }
  // file_flags adds flags for this call to those of the open file; do_accept4 adds none.
  err = sock->ops->accept(sock, newsock, (int)(file->f_flags | file_flags), false);
  if (err < 0) goto out_fd;
  if (upeer_sockaddr) {
    struct sockaddr_storage address;
    int len = newsock->ops->getname(newsock, (struct sockaddr *)&address, 2);
    if (len < 0) {
      // The connection was accepted but its peer address can no longer be read, so the caller gets
      // -ECONNABORTED whatever getname returned.
      err = -ECONNABORTED;
      goto out_fd;
    }
    err = sock_copy_addr_to_user(&address, len, upeer_sockaddr, upeer_addrlen);
    if (err < 0) goto out_fd;
  }
  fd_install((unsigned int)newfd, newfile);
  return newfd;

out_fd:
  // The file owns the new socket, so this also releases the accepted connection and the module
  // reference. The descriptor number was reserved but never installed, and is handed back
  // separately.
  fput(newfile);
  put_unused_fd((unsigned int)newfd);
  return err;
}

long do_accept4(int fd, void __user *upeer_sockaddr, int __user *upeer_addrlen, int flags) {
  // The descriptor first (-EBADF), then the flags and the socket.
  struct fd_ref ref = __fdget((unsigned int)fd);
  struct file *file = fd_file(ref);
  if (!file) return -EBADF;
  // The limit is read here, in the calling task, and passed down as a value, since do_accept_file
  // may also be entered with a limit chosen elsewhere.
  long ret = do_accept_file(file, 0, upeer_sockaddr, upeer_addrlen, flags, current_rlimit(RLIMIT_NOFILE));
  fdput(ref);
  return ret;
}

// ---- options ---------------------------------------------------------------------------------------------------

long do_setsockopt(int fd, int level, int optname, void __user *optval, int optlen) {
  if (optlen < 0) return -EINVAL;
  struct fd_ref ref;
  int err;
  struct socket *sock = sock_lookup_fd_light(fd, &err, &ref);
  if (!sock) return err;
  struct sockopt_value value = {};
  value.user = optval;
  value.is_kernel = false;
  char *kernel_optval = nullptr;
  if (cgroup_bpf_enabled()) {
    // The program may change level, optname and optlen, which is why their addresses are passed,
    // and may supply a replacement value in kernel memory.
    err = cgroup_bpf_run_setsockopt(sock->sk, &level, &optname, (char __user *)optval, &optlen, &kernel_optval);
    if (err) {
      fdput(ref);
      // A positive result means the program has dealt with the option itself: the call succeeds
      // and the socket code is not run.
      return err < 0 ? err : 0;
    }
    if (kernel_optval) {
      // value now points to kernel memory, and the flag tells the option code how to read it.
      value.kernel = kernel_optval;
      value.is_kernel = true;
    }
  }
  if (level == SOL_SOCKET)
    err = sock_setsockopt(sock, level, optname, value, (unsigned int)optlen);
  else if (!sock->ops->setsockopt)
    err = -EOPNOTSUPP;
  else
    err = sock->ops->setsockopt(sock, level, optname, value, (unsigned int)optlen);
  // Freed after the option code has finished reading it. Without a replacement the pointer is
  // null, which kfree ignores.
  kfree(kernel_optval);
  fdput(ref);
  return err;
}

long do_getsockopt(int fd, int level, int optname, char __user *optval, int __user *optlen) {
  struct fd_ref ref;
  int err;
  struct socket *sock = sock_lookup_fd_light(fd, &err, &ref);
  if (!sock) return err;
  int max_optlen = 0;
  bool run_bpf = cgroup_bpf_enabled();
  // The user's buffer size is saved before the option code runs, since that code overwrites optlen
  // with the length of its result. The program needs the original size.
  if (run_bpf && _copy_from_user(&max_optlen, optlen, sizeof(max_optlen))) {
    fdput(ref);
    return -EFAULT;
  }
  if (level == SOL_SOCKET)
    err = sock_getsockopt_generic(sock, level, optname, optval, optlen);
  else if (!sock->ops->getsockopt)
    err = -EOPNOTSUPP;
  else
    err = sock->ops->getsockopt(sock, level, optname, optval, optlen);
  // The program sees the handler's result, including an error, and its own return value replaces
  // it.
  if (run_bpf) err = cgroup_bpf_run_getsockopt(sock->sk, level, optname, optval, optlen, max_optlen, err);
  fdput(ref);
  return err;
}

// ---- data ------------------------------------------------------------------------------------------------------

bool file_nonblocking(const struct socket *sock) { return sock->file && (sock->file->f_flags & O_NONBLOCK); }

long do_sendto(int fd, void __user *buff, size_t len, unsigned int flags, const void __user *addr, int addr_len) {
  struct sock_msg msg = {};
  struct iovec iov;
  // The buffer is checked before the descriptor is looked up, so this error needs no fdput and
  // takes precedence over -EBADF.
  int err = import_single_range(WRITE, buff, len, &iov, &msg.iter);
  if (unlikely(err)) return err;
  struct fd_ref ref;
  struct socket *sock = sock_lookup_fd_light(fd, &err, &ref);
  if (!sock) return err;
  struct sockaddr_storage address;
  // Without an address the name stays null from the initialiser, and addr_len is ignored.
  if (addr) {
    err = sock_copy_addr_from_user(addr, addr_len, &address);
    if (err < 0) goto out_put;
    msg.name = &address;
    msg.namelen = addr_len;
  }
  if (file_nonblocking(sock)) flags |= MSG_DONTWAIT;
  msg.flags = flags;
  err = sock_sendmsg(sock, &msg);
out_put:
  fdput(ref);
  return err;
}

long do_recvfrom(int fd, void __user *ubuf, size_t size, unsigned int flags, void __user *addr,
                 int __user *addr_len) {
  struct sock_msg msg = {};
  struct iovec iov;
  int err = import_single_range(READ, ubuf, size, &iov, &msg.iter);
  if (unlikely(err)) return err;
  struct fd_ref ref;
  struct socket *sock = sock_lookup_fd_light(fd, &err, &ref);
  if (!sock) return err;
  struct sockaddr_storage address;
  // The family is given room for the sender's address only if the user asked for it. namelen
  // starts at 0, so a protocol that fills in no address reports a length of 0.
  msg.name = addr ? &address : nullptr;
  msg.namelen = 0;
  if (file_nonblocking(sock)) flags |= MSG_DONTWAIT;
  err = sock_recvmsg(sock, &msg, (int)flags);
  if (err >= 0 && addr) {
    int err2 = sock_copy_addr_to_user(&address, msg.namelen, addr, addr_len);
    // err keeps the byte count unless the address copy fails. In that case the data has already
    // been received, but the call reports the error.
    if (err2 < 0) err = err2;
  }
  fdput(ref);
  return err;
}

// Reads a message header; for sending the name is copied into kmsg->name,
// for receiving the user's name pointer goes to *save_addr.
int sock_copy_msghdr_from_user(struct sock_msg *kmsg, const struct sock_msg_header __user *umsg,
                               void __user **save_addr, struct iovec **iov) {
  struct sock_msg_header msg;
  if (_copy_from_user(&msg, umsg, sizeof(msg))) return -EFAULT;
  kmsg->control_user = msg.control;
  kmsg->control_is_user = true;
  kmsg->controllen = msg.controllen;
  kmsg->flags = msg.flags;
  kmsg->namelen = msg.namelen;
  // A null name makes the length irrelevant, so even a negative namelen is accepted with it.
  if (!msg.name) kmsg->namelen = 0;
  if (kmsg->namelen < 0) return -EINVAL;
  // Too long a name is cut here and not refused as in bind: 200 becomes 128, the size of
  // sockaddr_storage.
  if (kmsg->namelen > MAX_SOCK_ADDR) kmsg->namelen = MAX_SOCK_ADDR;
  if (save_addr) *save_addr = msg.name;
  if (msg.name && kmsg->namelen) {
    // save_addr tells the directions apart. A receive leaves the user's name unread, as that
    // buffer is for output; a send copies it into the storage that the caller placed in
    // kmsg->name.
    if (!save_addr) {
      int err = sock_copy_addr_from_user(msg.name, kmsg->namelen, (struct sockaddr_storage *)kmsg->name);
      if (err < 0) return err;
    }
  } else {
    kmsg->name = nullptr;
    kmsg->namelen = 0;
  }
  if (msg.iovlen > UIO_MAXIOV) return -EMSGSIZE;
  kmsg->iocb = nullptr;
  // On success iov is the array to free, or null when the caller's stack array was large enough.
  // The earlier returns above have allocated nothing.
  ssize_t n = import_iovec(save_addr ? READ : WRITE, msg.iov, msg.iovlen, UIO_FASTIOV, iov, &kmsg->iter);
  return n < 0 ? (int)n : 0;
}

// Control blocks up to this size are copied to the stack.
constexpr size_t CTL_STACK_BYTES = 32;

int sock_sendmsg_common(struct socket *sock, struct sock_msg *msg, unsigned int flags, unsigned int allowed_flags) {
  // The length is cast to int for sock_kmalloc and sock_kfree_s below, so anything above the
  // largest int is refused first.
  if (msg->controllen > 0x7fffffffu) return -ENOBUFS;
  // From the flags in the user's header, those in allowed_flags are taken over. sendmmsg allows
  // MSG_EOR; the other callers here pass 0, which ignores the header's flags.
  flags |= msg->flags & allowed_flags;
  unsigned char ctl[CTL_STACK_BYTES] __aligned(4);
  unsigned char *ctl_buf = ctl;
  size_t ctl_len = msg->controllen;
  int err;
  if (ctl_len) {
    if (ctl_len > sizeof(ctl)) {
      // Larger buffers are charged to the sock's option memory, so a socket without a sock cannot
      // have one. With 32 bytes the stack is used; 33 bytes go through here.
      ctl_buf = sock->sk ? (unsigned char *)sock_kmalloc(sock->sk, (int)ctl_len, GFP_KERNEL) : nullptr;
      if (!ctl_buf) return -ENOBUFS;
    }
    if (_copy_from_user(ctl_buf, msg->control_user, ctl_len)) {
      err = -EFAULT;
      goto out_freectl;
    }
    // From here control refers to the kernel copy, and the flag has to change with it so that the
    // family does not treat it as a user address.
    msg->control = ctl_buf;
    msg->control_is_user = false;
  }
  msg->flags = flags;
  if (file_nonblocking(sock)) msg->flags |= MSG_DONTWAIT;
  err = sock_sendmsg(sock, msg);
out_freectl:
  // The length must equal the one given to sock_kmalloc, as it is subtracted from the sock's
  // account again. The stack buffer is skipped.
  if (ctl_buf != ctl) sock_kfree_s(sock->sk, ctl_buf, (int)ctl_len);
  return err;
}

int sock_recvmsg_common(struct socket *sock, struct sock_msg *msg, struct sock_msg_header __user *umsg,
                        void __user *uaddr, unsigned int flags) {
  // Remembered because control_user is moved forward as control messages are written. The
  // difference at the end is the number of bytes used: from 0x1000 to 0x1018 gives 24.
  unsigned long cmsg_ptr = (unsigned long)msg->control_user;
  // The family always has an address buffer, copied out only when the user gave one.
  struct sockaddr_storage address;
  // Set again here because reading the header clears the name when the user gave none.
  msg->name = &address;
  msg->namelen = 0;
  // This field now serves as output: the family adds flags about the received message, and they
  // are copied to the user below. The request flags travel as an argument.
  msg->flags = flags & MSG_CMSG_CLOEXEC;
  if (file_nonblocking(sock)) flags |= MSG_DONTWAIT;
  int err = sock_recvmsg(sock, msg, (int)flags);
  if (err < 0) return err;
  int len = err;
  if (uaddr) {
    // The user's namelen field is both read, as the size of the buffer, and overwritten with the
    // real length.
    err = sock_copy_addr_to_user((struct sockaddr_storage *)msg->name, msg->namelen, uaddr, &umsg->namelen);
    if (err < 0) return err;
  }
  u32 out_flags = msg->flags;
  u32 used = (u32)((unsigned long)msg->control_user - cmsg_ptr);
  // The message has been taken from the socket by now, so a failed copy reports -EFAULT in place
  // of its length.
  if (_copy_to_user(&umsg->flags, &out_flags, sizeof(out_flags))) return -EFAULT;
  if (_copy_to_user(&umsg->controllen, &used, sizeof(used))) return -EFAULT;
  return len;
}

int sock_sendmsg_user(struct socket *sock, const struct sock_msg_header __user *umsg, struct sock_msg *msg,
                      unsigned int flags, unsigned int allowed_flags) {
  struct sockaddr_storage address;
  struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
  // The storage must be in place before the header is read, since the name is copied straight into
  // it.
  msg->name = &address;
  int err = sock_copy_msghdr_from_user(msg, umsg, nullptr, &iov);
  if (err < 0) return err;
  err = sock_sendmsg_common(sock, msg, flags, allowed_flags);
  // import_iovec replaces iov with null when the stack array was enough, so this frees a heap
  // array or nothing.
  kfree(iov);
  return err;
}

int sock_recvmsg_user(struct socket *sock, struct sock_msg_header __user *umsg, struct sock_msg *msg,
                      unsigned int flags) {
  struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
  void __user *uaddr;
  // msg->name is not needed yet; sock_recvmsg_common supplies its own address buffer and uses
  // uaddr for the copy out.
  int err = sock_copy_msghdr_from_user(msg, umsg, &uaddr, &iov);
  if (err < 0) return err;
  err = sock_recvmsg_common(sock, msg, umsg, uaddr, flags);
  kfree(iov);
  return err;
}

long do_sendmsg(int fd, const struct sock_msg_header __user *umsg, unsigned int flags) {
  struct fd_ref ref;
  int err;
  struct socket *sock = sock_lookup_fd_light(fd, &err, &ref);
  if (!sock) return err;
  struct sock_msg msg = {};
  err = sock_sendmsg_user(sock, umsg, &msg, flags, 0);
  fdput(ref);
  return err;
}

long do_recvmsg(int fd, struct sock_msg_header __user *umsg, unsigned int flags) {
  struct fd_ref ref;
  int err;
  struct socket *sock = sock_lookup_fd_light(fd, &err, &ref);
  if (!sock) return err;
  struct sock_msg msg = {};
  err = sock_recvmsg_user(sock, umsg, &msg, flags);
  fdput(ref);
  return err;
}

long do_sendmmsg(int fd, struct sock_multi_msg_entry __user *mmsg, unsigned int vlen, unsigned int flags) {
  // A larger count is shortened, not refused; the return value tells the user how many messages
  // were handled.
  if (vlen > UIO_MAXIOV) vlen = UIO_MAXIOV;
  struct fd_ref ref;
  int err;
  struct socket *sock = sock_lookup_fd_light(fd, &err, &ref);
  if (!sock) return err;
  unsigned int oflags = flags;
  // All but the last message tell the protocol that more follow.
  flags |= MSG_BATCH;
  unsigned int datagrams = 0;
  struct sock_multi_msg_entry __user *entry = mmsg;
  err = 0;
  while (datagrams < vlen) {
    // Restores the caller's flags for the final message, so that the protocol does not wait for
    // more. With vlen 3 the messages 0 and 1 carry MSG_BATCH and message 2 does not; with vlen 1
    // none does.
    if (datagrams == vlen - 1) flags = oflags;
    struct sock_msg msg = {};
    err = sock_sendmsg_user(sock, &entry->hdr, &msg, flags, MSG_EOR);
    if (err < 0) break;
    u32 sent = (u32)err;
    err = _copy_to_user(&entry->len, &sent, sizeof(sent)) ? -EFAULT : 0;
    ++entry;
    if (err) break;
    ++datagrams;
    // Data left in the iterator means the message was sent in part. It is counted, with its length
    // stored, and the batch stops there so that later messages do not follow a gap.
    if (iov_iter_count(&msg.iter)) break;
    _cond_resched();
  }
  fdput(ref);
  // An error after some messages is not returned; the user sees the short count. With vlen 0 the
  // loop is skipped and the result is 0.
  return datagrams ? (long)datagrams : err;
}

struct sec_nsec64 timespec64_sub(struct sec_nsec64 a, struct sec_nsec64 b) {
  struct sec_nsec64 r;
  // The nanosecond difference may be negative and is normalised: 5 s 200000000 ns minus 3 s
  // 700000000 ns is first 2 s and -500000000 ns, then 1 s 500000000 ns.
  set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, (s64)a.tv_nsec - b.tv_nsec);
  return r;
}

long do_recvmmsg_core(int fd, struct sock_multi_msg_entry __user *mmsg, unsigned int vlen, unsigned int flags,
                      struct sec_nsec64 *timeout) {
  struct sec_nsec64 end_time = {};
  // Turns the relative timeout into an absolute end time once, so the time spent on each message
  // counts against the whole call. An invalid timeout is refused before the descriptor is looked
  // up.
  if (timeout && poll_select_set_timeout(&end_time, timeout->tv_sec, timeout->tv_nsec)) return -EINVAL;
  struct fd_ref ref;
  int err;
  struct socket *sock = sock_lookup_fd_light(fd, &err, &ref);
  if (!sock) return err;
  long datagrams = 0;
  if (!(flags & MSG_ERRQUEUE) && sock->sk) {
    // Picks up an error left by an earlier call, such as the one stored at the end of this
    // function, and clears it. Reads of the error queue skip this so that they can still fetch the
    // details.
    err = sock_error(sock->sk);
    if (err) {
      fdput(ref);
      return err;
    }
  }
  struct sock_multi_msg_entry __user *entry = mmsg;
  err = 0;
  while ((unsigned long)datagrams < vlen) {
    struct sock_msg msg = {};
    // MSG_WAITFORONE concerns this loop alone and is removed before the flags reach the protocol.
    err = sock_recvmsg_user(sock, &entry->hdr, &msg, flags & ~MSG_WAITFORONE);
    if (err < 0) break;
    u32 got = (u32)err;
    err = _copy_to_user(&entry->len, &got, sizeof(got)) ? -EFAULT : 0;
    ++entry;
    if (err) break;
    ++datagrams;
    // After the first message only what is already there.
    if (flags & MSG_WAITFORONE) flags |= MSG_DONTWAIT;
    if (timeout) {
      struct sec_nsec64 now;
      ktime_get_ts64(&now);
      *timeout = timespec64_sub(end_time, now);
      if (timeout->tv_sec < 0) {
        timeout->tv_sec = 0;
        timeout->tv_nsec = 0;
        break;
      }
      if (timeout->tv_sec == 0 && timeout->tv_nsec == 0) break;
    }
    // Out-of-band data ends the batch, so the user can deal with it before reading on.
    if (msg.flags & MSG_OOB) break;
    _cond_resched();
  }
  if (err != 0) {
    if (datagrams == 0) {
      // With no message received the error itself is the result. Otherwise the count is returned,
      // and -EAGAIN is dropped because it just means that nothing more was waiting.
      datagrams = err;
    } else if (err != -EAGAIN && sock->sk) {
      // Reported by the next call.
      WRITE_ONCE(sock->sk->pending_error, -err);
    }
  }
  fdput(ref);
  return datagrams;
}

long do_recvmmsg(int fd, struct sock_multi_msg_entry __user *mmsg, unsigned int vlen, unsigned int flags,
                 void __user *timeout, bool time32) {
  if (!timeout) return do_recvmmsg_core(fd, mmsg, vlen, flags, nullptr);
  struct sec_nsec64 ts;
  // The two layouts differ in the width of their fields. Both are converted to the same kernel
  // form, and the remaining time goes back in the layout it came in.
  int err = time32 ? get_old_timespec32(&ts, (const struct old_timespec32 __user *)timeout)
                   : get_timespec64(&ts, (const struct user_timespec64 __user *)timeout);
  if (err) return -EFAULT;
  long datagrams = do_recvmmsg_core(fd, mmsg, vlen, flags, &ts);
  // With an error or no messages the user's timeout is left unchanged.
  if (datagrams <= 0) return datagrams;
  err = time32 ? put_old_timespec32(&ts, (struct old_timespec32 __user *)timeout)
               : put_timespec64(&ts, (struct user_timespec64 __user *)timeout);
  return err ? -EFAULT : datagrams;
}

} // namespace

// ---- the asynchronous I/O engine's steps ---------------------------------------------------------------------

int sock_import_send_msghdr(struct sock_msg *kmsg, const struct sock_msg_header __user *umsg, struct iovec **iov) {
  // Passing no save_addr selects the sending direction, so kmsg->name must already point to
  // address storage. The caller later frees iov.
  return sock_copy_msghdr_from_user(kmsg, umsg, nullptr, iov);
}

// The non-null uaddr selects the receiving direction; the user's address pointer is kept there for
// sock_recvmsg_prepared.
int sock_import_recv_msghdr(struct sock_msg *kmsg, const struct sock_msg_header __user *umsg, void __user **uaddr,
                            struct iovec **iov) {
  return sock_copy_msghdr_from_user(kmsg, umsg, uaddr, iov);
}

// No control data at all.
int sock_sendmsg_prepared(struct socket *sock, struct sock_msg *msg, unsigned int flags) {
  // With control data refused, sock_sendmsg_common skips its control step and makes no allocation.
  if (msg->control_user || msg->controllen) return -EINVAL;
  return sock_sendmsg_common(sock, msg, flags, 0);
}

// Control buffers only for families whose control messages are plain data.
int sock_recvmsg_prepared(struct socket *sock, struct sock_msg *msg, struct sock_msg_header __user *umsg,
                          void __user *uaddr, unsigned int flags) {
  // Even a null control pointer with a non-zero length counts as a control buffer.
  if ((msg->control_user || msg->controllen) && !(sock->ops->flags & PROTO_CMSG_DATA_ONLY)) return -EINVAL;
  return sock_recvmsg_common(sock, msg, umsg, uaddr, flags);
}

long sock_accept_file(struct file *file, unsigned int file_flags, void __user *upeer_sockaddr,
                      int __user *upeer_addrlen, int flags, unsigned long nofile) {
  // Here file_flags comes from the caller, who can ask for flags on one accept without changing
  // the file. The caller keeps its own reference on the file.
  return do_accept_file(file, file_flags, upeer_sockaddr, upeer_addrlen, flags, nofile);
}

namespace {

// ---- the multiplexed call ----------------------------------------------------------------------------------

// The bytes of argument words of each call number.
constexpr unsigned char sockcall_arg_bytes[21] = {0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16,
                                                  24, 24, 8, 20, 20, 12, 12, 16, 20, 16};

} // namespace

extern "C" long sockcall_demux(struct saved_regs *regs) {
  unsigned long call = regs->bx;
  // Zero is refused as well, so the first table entry is not used by a valid call.
  if (call < 1 || call > 20) return -EINVAL;
  // Clamped without a branch, so that a mispredicted check cannot index past the table.
  call &= syscall_index_mask(call, sizeof(sockcall_arg_bytes));
  unsigned long a[6];
  // Just the words belonging to this call are copied, so the rest of a is not initialised and a
  // case must not read beyond its count. The local copy also keeps later changes by the user from
  // having any effect.
  if (_copy_from_user(a, (const void __user *)regs->cx, sockcall_arg_bytes[call])) return -EFAULT;
  int a0 = (int)a[0];
  switch (call) {
  case 1: return do_socket(a0, (int)a[1], (int)a[2]);
  case 2: return do_bind(a0, (const void __user *)a[1], (int)a[2]);
  case 3: return do_connect(a0, (const void __user *)a[1], (int)a[2]);
  case 4: return do_listen(a0, (int)a[1]);
  // The older accept takes no flags, so it shares the code of the later form with 0.
  case 5: return do_accept4(a0, (void __user *)a[1], (int __user *)a[2], 0);
  case 6: return do_getname(a0, (void __user *)a[1], (int __user *)a[2], 0);
  case 7: return do_getname(a0, (void __user *)a[1], (int __user *)a[2], 1);
  case 8: return do_socketpair(a0, (int)a[1], (int)a[2], (int __user *)a[3]);
  // Send without an address is sendto with a null one; the receive below works the same way.
  case 9: return do_sendto(a0, (void __user *)a[1], a[2], (unsigned int)a[3], nullptr, 0);
  case 10: return do_recvfrom(a0, (void __user *)a[1], a[2], (unsigned int)a[3], nullptr, nullptr);
  case 11: return do_sendto(a0, (void __user *)a[1], a[2], (unsigned int)a[3], (const void __user *)a[4], (int)a[5]);
  case 12:
    return do_recvfrom(a0, (void __user *)a[1], a[2], (unsigned int)a[3], (void __user *)a[4], (int __user *)a[5]);
  case 13: return do_shutdown(a0, (int)a[1]);
  case 14: return do_setsockopt(a0, (int)a[1], (int)a[2], (void __user *)a[3], (int)a[4]);
  case 15: return do_getsockopt(a0, (int)a[1], (int)a[2], (char __user *)a[3], (int __user *)a[4]);
  case 16: return do_sendmsg(a0, (const struct sock_msg_header __user *)a[1], (unsigned int)a[2]);
  case 17: return do_recvmsg(a0, (struct sock_msg_header __user *)a[1], (unsigned int)a[2]);
  case 18: return do_accept4(a0, (void __user *)a[1], (int __user *)a[2], (int)a[3]);
  case 19:
    // This entry reads the timeout in the 32-bit layout; the 64-bit layout is reached through
    // sockcall_recvmmsg.
    return do_recvmmsg(a0, (struct sock_multi_msg_entry __user *)a[1], (unsigned int)a[2], (unsigned int)a[3],
                       (void __user *)a[4], true);
  case 20: return do_sendmmsg(a0, (struct sock_multi_msg_entry __user *)a[1], (unsigned int)a[2], (unsigned int)a[3]);
  }
  return -EINVAL;
}

// ---- the direct calls ---------------------------------------------------------------------------------------

extern "C" long sockcall_socket(struct saved_regs *regs) {
  return do_socket((int)regs->bx, (int)regs->cx, (int)regs->dx);
}
extern "C" long sockcall_socketpair(struct saved_regs *regs) {
  return do_socketpair((int)regs->bx, (int)regs->cx, (int)regs->dx, (int __user *)regs->si);
}
extern "C" long sockcall_bind(struct saved_regs *regs) {
  return do_bind((int)regs->bx, (const void __user *)regs->cx, (int)regs->dx);
}
extern "C" long sockcall_connect(struct saved_regs *regs) {
  return do_connect((int)regs->bx, (const void __user *)regs->cx, (int)regs->dx);
}
extern "C" long sockcall_listen(struct saved_regs *regs) { return do_listen((int)regs->bx, (int)regs->cx); }
// The flags are taken from si, so this entry has the four-argument form of accept.
extern "C" long sockcall_accept(struct saved_regs *regs) {
  return do_accept4((int)regs->bx, (void __user *)regs->cx, (int __user *)regs->dx, (int)regs->si);
}
extern "C" long sockcall_getsockopt(struct saved_regs *regs) {
  return do_getsockopt((int)regs->bx, (int)regs->cx, (int)regs->dx, (char __user *)regs->si, (int __user *)regs->di);
}
extern "C" long sockcall_setsockopt(struct saved_regs *regs) {
  return do_setsockopt((int)regs->bx, (int)regs->cx, (int)regs->dx, (void __user *)regs->si, (int)regs->di);
}
extern "C" long sockcall_getsockname(struct saved_regs *regs) {
  return do_getname((int)regs->bx, (void __user *)regs->cx, (int __user *)regs->dx, 0);
}
extern "C" long sockcall_getpeername(struct saved_regs *regs) {
  return do_getname((int)regs->bx, (void __user *)regs->cx, (int __user *)regs->dx, 1);
}
// The one direct send with six arguments; the address length arrives in bp.
extern "C" long sockcall_sendto(struct saved_regs *regs) {
  return do_sendto((int)regs->bx, (void __user *)regs->cx, regs->dx, (unsigned int)regs->si,
                   (const void __user *)regs->di, (int)regs->bp);
}
extern "C" long sockcall_sendmsg(struct saved_regs *regs) {
  return do_sendmsg((int)regs->bx, (const struct sock_msg_header __user *)regs->cx, (unsigned int)regs->dx);
}
extern "C" long sockcall_recvfrom(struct saved_regs *regs) {
  return do_recvfrom((int)regs->bx, (void __user *)regs->cx, regs->dx, (unsigned int)regs->si,
                     (void __user *)regs->di, (int __user *)regs->bp);
}
extern "C" long sockcall_recvmsg(struct saved_regs *regs) {
  return do_recvmsg((int)regs->bx, (struct sock_msg_header __user *)regs->cx, (unsigned int)regs->dx);
}
extern "C" long sockcall_shutdown(struct saved_regs *regs) { return do_shutdown((int)regs->bx, (int)regs->cx); }
// Differs from sockcall_recvmmsg in the last argument alone, which selects the layout in which the
// timeout is read and written back.
extern "C" long sockcall_recvmmsg_time32(struct saved_regs *regs) {
  return do_recvmmsg((int)regs->bx, (struct sock_multi_msg_entry __user *)regs->cx, (unsigned int)regs->dx,
                     (unsigned int)regs->si, (void __user *)regs->di, true);
}
extern "C" long sockcall_sendmmsg(struct saved_regs *regs) {
  return do_sendmmsg((int)regs->bx, (struct sock_multi_msg_entry __user *)regs->cx, (unsigned int)regs->dx,
                     (unsigned int)regs->si);
}
extern "C" long sockcall_recvmmsg(struct saved_regs *regs) {
  return do_recvmmsg((int)regs->bx, (struct sock_multi_msg_entry __user *)regs->cx, (unsigned int)regs->dx,
                     (unsigned int)regs->si, (void __user *)regs->di, false);
}
