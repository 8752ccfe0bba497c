// The socket calls over the test family, through the call table on user
// pages: descriptors and their flags, the multiplexed numbers against the
// direct slots, address copies in both directions, the listen backlog
// clamp, message headers (names, vectors, control blocks, result flags),
// the multiple-message calls with their batching, limits, time-outs and
// pending errors, accept with its peer address, and the option levels.
#include "sock_fixture.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs_struct.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/path.h"
#include "nolvo/proc_fs.h"
#include "nolvo/poll.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/time.h"
#include "../../../fs/tests/file_fixture.h"

using namespace sock_test;
using task_test::syscall;

namespace {

enum : unsigned long {
  NR_CLOSE = 6, NR_PIPE = 42, NR_SOCKETCALL = 102, NR_RECVMMSG_TIME32 = 337, NR_SENDMMSG = 345, NR_SOCKET = 359, NR_SOCKETPAIR = 360,
  NR_BIND = 361, NR_CONNECT = 362, NR_LISTEN = 363, NR_ACCEPT4 = 364, NR_GETSOCKOPT = 365, NR_SETSOCKOPT = 366,
  NR_GETSOCKNAME = 367, NR_GETPEERNAME = 368, NR_SENDTO = 369, NR_SENDMSG = 370, NR_RECVFROM = 371,
  NR_RECVMSG = 372, NR_SHUTDOWN = 373, NR_RECVMMSG = 417,
};

constexpr unsigned long UADDR = 0x37000000;
constexpr unsigned int PAGES = 20;

// A descriptor table and user pages of the case's own; user memory is
// handed out from the start of the pages.
struct scene {
  file_fixture::own_table table;
  ktest_user_window win;
  unsigned long next = 0;
  explicit scene(struct ktest *t) : table(t), win(t, UADDR, PAGES) {}
  explicit operator bool() const { return (bool)table && (bool)win; }
  unsigned long area(size_t n) {
    unsigned long u = UADDR + next;
    memset(&at<u8>(u), 0, n);
    next += (n + 7) & ~7ul;
    return u;
  }
  unsigned long copy(const void *p, size_t n) {
    unsigned long u = area(n);
    memcpy(&at<u8>(u), p, n);
    return u;
  }
  template <typename T> T &at(unsigned long u) { return win.obj<T>(u - UADDR); }
};

// The multiplexed call with its words in user memory.
template <typename... A> long socketcall(scene &s, unsigned long call, A... args) {
  unsigned long a[6] = {(unsigned long)args...};
  return syscall(NR_SOCKETCALL, call, s.copy(a, sizeof(a)));
}

struct socket *socket_at(int fd) {
  struct file *f = fget((unsigned int)fd);
  if (!f) return nullptr;
  struct socket *sock = (struct socket *)f->private_data;
  fput(f);
  return sock;
}

unsigned long addr_in(scene &s, char name, int *len) {
  struct sockaddr_storage a = addr_of(name, len);
  return s.copy(&a, (size_t)*len);
}

// A bound socket of the family: its descriptor.
int bound_socket(struct ktest *t, scene &s, char name, int type = SOCK_DGRAM) {
  long fd = syscall(NR_SOCKET, FAMILY, (unsigned long)type, 0);
  KT_EXPECT_GE(t, fd, 0);
  int len;
  unsigned long a = addr_in(s, name, &len);
  KT_EXPECT_EQ(t, syscall(NR_BIND, (unsigned long)fd, a, (unsigned long)len), 0);
  return (int)fd;
}

void t_descriptors(struct ktest *t) {
  if (!ready(t)) return;
  scene s(t);
  if (!s) return;
  long fd = syscall(NR_SOCKET, FAMILY, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  KT_ASSERT_GE(t, fd, 0);
  struct file *f = fget((unsigned int)fd);
  KT_ASSERT_TRUE(t, f);
  KT_EXPECT_EQ(t, (unsigned long)f->f_op, (unsigned long)&socket_file_ops);
  KT_EXPECT_TRUE(t, f->f_flags & O_NONBLOCK);
  KT_EXPECT_TRUE(t, fd_get_close_on_exec((unsigned int)fd));
  // /proc/self/fd shows it by its inode number.
  char want[64], name[32];
  snprintf(want, sizeof(want), "socket:[%lu]", file_inode(f)->i_ino);
  fput(f);
  struct mount *proc = kern_mount(&proc_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(proc));
  struct path link;
  snprintf(name, sizeof(name), "self/fd/%ld", fd);
  KT_EXPECT_EQ(t, vfs_path_lookup(proc->mnt_root, proc, name, 0, &link), 0);
  unsigned long ubuf = s.area(64);
  KT_EXPECT_EQ(t, vfs_readlink(link.dentry, (char __user *)ubuf, 64), (long)strlen(want));
  KT_EXPECT_MEMEQ(t, &s.at<char>(ubuf), want, strlen(want));
  path_put(&link);
  kern_unmount(proc);

  long fd2 = socketcall(s, 1, FAMILY, SOCK_DGRAM, 0);
  KT_EXPECT_EQ(t, fd2, fd + 1);
  KT_EXPECT_FALSE(t, fd_get_close_on_exec((unsigned int)fd2));
  KT_EXPECT_EQ(t, syscall(NR_SOCKET, FAMILY, 0x40000 | SOCK_DGRAM, 0), -EINVAL);
  KT_EXPECT_EQ(t, socketcall(s, 1, FAMILY, SOCK_DGRAM, 99), -EPROTONOSUPPORT);
  // A failed creation leaves the descriptor table as it was.
  KT_EXPECT_EQ(t, syscall(NR_SOCKET, FAMILY, SOCK_DGRAM, 0), fd2 + 1);

  // A pair: both numbers written, connected both ways.
  unsigned long sv = s.area(8);
  KT_ASSERT_EQ(t, syscall(NR_SOCKETPAIR, FAMILY, SOCK_DGRAM, 0, sv), 0);
  int a = s.at<int>(sv), b = s.at<int>(sv + 4);
  KT_EXPECT_EQ(t, b, a + 1);
  unsigned long data = s.copy("pair", 4), in = s.area(8);
  KT_EXPECT_EQ(t, syscall(NR_SENDTO, (unsigned long)a, data, 4, 0, 0, 0), 4);
  KT_EXPECT_EQ(t, syscall(NR_RECVFROM, (unsigned long)b, in, 8, MSG_DONTWAIT, 0, 0), 4);
  KT_EXPECT_MEMEQ(t, &s.at<char>(in), "pair", 4);
  KT_EXPECT_EQ(t, socketcall(s, 8, FAMILY, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  KT_EXPECT_TRUE(t, fd_get_close_on_exec((unsigned int)s.at<int>(sv + 4)));
  // The family's refusal gives both descriptors back.
  KT_EXPECT_EQ(t, syscall(NR_SOCKETPAIR, FAMILY, SOCK_DGRAM, 99, sv), -EPROTONOSUPPORT);
  int next = s.at<int>(sv);
  KT_EXPECT_EQ(t, syscall(NR_SOCKET, FAMILY, SOCK_DGRAM, 0), next);
}

void t_addresses(struct ktest *t) {
  if (!ready(t)) return;
  scene s(t);
  if (!s) return;
  long fd = syscall(NR_SOCKET, FAMILY, SOCK_DGRAM, 0);
  KT_ASSERT_GE(t, fd, 0);
  u8 raw[16] = {FAMILY, 0, 'w', 'i', 'd', 'e', '-', 'n', 'a', 'm', 'e', '.', '1', '6', 'b', '!'};
  unsigned long a = s.copy(raw, sizeof(raw));
  KT_EXPECT_EQ(t, syscall(NR_BIND, (unsigned long)fd, a, 129), -EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_BIND, (unsigned long)fd, a, (unsigned long)-1), -EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_BIND, (unsigned long)fd, UADDR + PAGES * 4096ul, 16), -EFAULT);
  KT_EXPECT_EQ(t, syscall(NR_BIND, (unsigned long)fd, a, 16), 0);

  // A short user length gets a short copy and the whole length back.
  unsigned long out = s.area(16), len = s.area(4);
  memset(&s.at<u8>(out), 0xa5, 16);
  s.at<int>(len) = 4;
  KT_EXPECT_EQ(t, syscall(NR_GETSOCKNAME, (unsigned long)fd, out, len), 0);
  KT_EXPECT_EQ(t, s.at<int>(len), 16);
  KT_EXPECT_MEMEQ(t, &s.at<u8>(out), raw, 4);
  KT_EXPECT_EQ(t, s.at<u8>(out + 4), 0xa5);
  s.at<int>(len) = -1;
  KT_EXPECT_EQ(t, socketcall(s, 6, fd, out, len), -EINVAL);
  s.at<int>(len) = 64;
  KT_EXPECT_EQ(t, socketcall(s, 6, fd, out, len), 0);
  KT_EXPECT_MEMEQ(t, &s.at<u8>(out), raw, 16);
  KT_EXPECT_EQ(t, syscall(NR_GETSOCKNAME, (unsigned long)fd, out, UADDR + PAGES * 4096ul), -EFAULT);
  KT_EXPECT_EQ(t, syscall(NR_GETPEERNAME, (unsigned long)fd, out, len), -ENOTCONN);

  int peer = bound_socket(t, s, 'p');
  int plen;
  unsigned long pa = addr_in(s, 'p', &plen);
  KT_EXPECT_EQ(t, socketcall(s, 3, fd, pa, plen), 0);
  s.at<int>(len) = 16;
  KT_EXPECT_EQ(t, socketcall(s, 7, fd, out, len), 0);
  KT_EXPECT_EQ(t, s.at<int>(len), 3);
  KT_EXPECT_EQ(t, s.at<u8>(out + 2), 'p');
  KT_EXPECT_EQ(t, syscall(NR_CONNECT, (unsigned long)peer, addr_in(s, 'x', &plen), (unsigned long)plen),
               -ECONNREFUSED);
}

void t_listen_backlog(struct ktest *t) {
  if (!ready(t)) return;
  scene s(t);
  if (!s) return;
  int fd = bound_socket(t, s, 'l');
  const struct { int backlog, seen; } cases[] = {{5, 5}, {4096, 4096}, {10000, 4096}, {-1, 4096}, {0, 0}};
  for (auto &c : cases) {
    log_reset();
    KT_EXPECT_EQ(t, syscall(NR_LISTEN, (unsigned long)fd, (unsigned long)c.backlog), 0);
    KT_EXPECT_EQ(t, flog.last_backlog, c.seen);
    log_reset();
    KT_EXPECT_EQ(t, socketcall(s, 4, fd, c.backlog), 0);
    KT_EXPECT_EQ(t, flog.last_backlog, c.seen);
  }
}

void t_send_receive(struct ktest *t) {
  if (!ready(t)) return;
  scene s(t);
  if (!s) return;
  int a = bound_socket(t, s, 'a'), b = bound_socket(t, s, 'b');
  int len;
  unsigned long to_b = addr_in(s, 'b', &len);
  unsigned long data = s.copy("0123456789", 10), in = s.area(16), from = s.area(16), fromlen = s.area(4);

  // Readiness through poll: writable, then readable once a message waits.
  struct pollfd_rec {
    int fd;
    short events, revents;
  };
  unsigned long pfd = s.area(sizeof(pollfd_rec));
  s.at<pollfd_rec>(pfd) = {b, (short)(POLLIN | POLLOUT), 0};
  KT_EXPECT_EQ(t, syscall(168, pfd, 1, 0), 1);
  KT_EXPECT_EQ(t, s.at<pollfd_rec>(pfd).revents, (short)POLLOUT);
  KT_EXPECT_EQ(t, syscall(NR_SENDTO, (unsigned long)a, data, 10, 0, to_b, (unsigned long)len), 10);
  KT_EXPECT_EQ(t, syscall(168, pfd, 1, 0), 1);
  KT_EXPECT_EQ(t, s.at<pollfd_rec>(pfd).revents, (short)(POLLIN | POLLOUT));
  s.at<int>(fromlen) = 16;
  KT_EXPECT_EQ(t, syscall(NR_RECVFROM, (unsigned long)b, in, 16, MSG_DONTWAIT, from, fromlen), 10);
  KT_EXPECT_MEMEQ(t, &s.at<char>(in), "0123456789", 10);
  KT_EXPECT_EQ(t, s.at<int>(fromlen), 3);
  KT_EXPECT_EQ(t, s.at<u8>(from + 2), 'a');
  // The multiplexed forms: sendto, recvfrom, then send and recv on a connection.
  KT_EXPECT_EQ(t, socketcall(s, 11, a, data, 4, 0, to_b, len), 4);
  KT_EXPECT_EQ(t, socketcall(s, 12, b, in, 16, MSG_DONTWAIT, from, fromlen), 4);
  KT_EXPECT_EQ(t, socketcall(s, 3, a, to_b, len), 0);
  log_reset();
  KT_EXPECT_EQ(t, socketcall(s, 9, a, data, 2, 0), 2);
  KT_EXPECT_EQ(t, flog.last_namelen, 0);
  KT_EXPECT_EQ(t, socketcall(s, 10, b, in, 16, MSG_DONTWAIT), 2);
  // An address copy-out failure replaces the result; the message is gone.
  KT_EXPECT_EQ(t, syscall(NR_SENDTO, (unsigned long)a, data, 3, 0, 0, 0), 3);
  KT_EXPECT_EQ(t, syscall(NR_RECVFROM, (unsigned long)b, in, 16, MSG_DONTWAIT, from, UADDR + PAGES * 4096ul),
               -EFAULT);
  KT_EXPECT_EQ(t, syscall(NR_RECVFROM, (unsigned long)b, in, 16, MSG_DONTWAIT, 0, 0), -EAGAIN);
  // A non-blocking file never waits.
  struct file *f = fget((unsigned int)b);
  f->f_flags |= O_NONBLOCK;
  fput(f);
  log_reset();
  KT_EXPECT_EQ(t, syscall(NR_RECVFROM, (unsigned long)b, in, 16, 0, 0, 0), -EAGAIN);
  KT_EXPECT_EQ(t, flog.last_recv_flags, MSG_DONTWAIT);
  KT_EXPECT_EQ(t, syscall(NR_SENDTO, (unsigned long)a, UADDR + PAGES * 4096ul - 2, 4, 0, 0, 0), -EFAULT);
  KT_EXPECT_EQ(t, syscall(NR_SENDTO, (unsigned long)a, 0xbffffffe, 4, 0, 0, 0), -EFAULT);
}

// A header in user memory: name, vector of `n` entries over `data`, control.
unsigned long header(scene &s, unsigned long name, int namelen, unsigned long iov, unsigned int n, unsigned long ctl,
                     unsigned int ctllen, unsigned int flags = 0) {
  struct sock_msg_header h = {};
  h.name = (void *)name;
  h.namelen = namelen;
  h.iov = (struct iovec *)iov;
  h.iovlen = n;
  h.control = (void *)ctl;
  h.controllen = ctllen;
  h.flags = flags;
  return s.copy(&h, sizeof(h));
}

void t_message_headers(struct ktest *t) {
  if (!ready(t)) return;
  scene s(t);
  if (!s) return;
  int a = bound_socket(t, s, 'c'), b = bound_socket(t, s, 'd');
  int len;
  unsigned long to = addr_in(s, 'd', &len);
  unsigned long d1 = s.copy("head-", 5), d2 = s.copy("tail", 4);
  struct iovec v[2] = {{(void *)d1, 5}, {(void *)d2, 4}};
  unsigned long iov = s.copy(v, sizeof(v));
  unsigned char ctl[64];
  for (unsigned int i = 0; i < sizeof(ctl); i++) ctl[i] = (unsigned char)i;
  unsigned long uctl = s.copy(ctl, sizeof(ctl));

  log_reset();
  unsigned long h = header(s, to, len, iov, 2, uctl, 8, MSG_EOR);
  KT_EXPECT_EQ(t, syscall(NR_SENDMSG, (unsigned long)a, h, 0), 9);
  // A small control block is the kernel's copy; the header's own flags do not count here.
  KT_EXPECT_FALSE(t, flog.last_control_is_user);
  KT_EXPECT_EQ(t, flog.last_controllen, 8u);
  KT_EXPECT_MEMEQ(t, flog.last_control, ctl, 8);
  KT_EXPECT_EQ(t, flog.last_send_flags & MSG_EOR, 0u);
  // A larger one comes from the option memory, which is given back.
  struct socket *sa = socket_at(a);
  KT_EXPECT_EQ(t, socketcall(s, 16, a, header(s, to, len, iov, 1, uctl, 64), 0), 5);
  KT_EXPECT_MEMEQ(t, flog.last_control, ctl, 64);
  KT_EXPECT_EQ(t, atomic_read(&sa->sk->option_mem), 0);
  const int optmem = sysctl_optmem_max;
  sysctl_optmem_max = 40;
  KT_EXPECT_EQ(t, syscall(NR_SENDMSG, (unsigned long)a, header(s, to, len, iov, 1, uctl, 64), 0), -ENOBUFS);
  sysctl_optmem_max = optmem;
  KT_EXPECT_EQ(t, syscall(NR_SENDMSG, (unsigned long)a, header(s, to, len, iov, 1, uctl, 0x80000000u), 0), -ENOBUFS);
  KT_EXPECT_EQ(t, syscall(NR_SENDMSG, (unsigned long)a, header(s, to, len, iov, 1, UADDR + PAGES * 4096ul, 8), 0),
               -EFAULT);
  // Name lengths: negative refused, above 128 cut to 128, none without a name.
  KT_EXPECT_EQ(t, syscall(NR_SENDMSG, (unsigned long)a, header(s, to, -1, iov, 1, 0, 0), 0), -EINVAL);
  unsigned long big = s.area(256);
  memcpy(&s.at<u8>(big), &s.at<u8>(to), 3);
  log_reset();
  KT_EXPECT_EQ(t, syscall(NR_SENDMSG, (unsigned long)a, header(s, big, 200, iov, 1, 0, 0), 0), -ECONNREFUSED);
  KT_EXPECT_EQ(t, flog.last_namelen, 128);
  KT_EXPECT_EQ(t, syscall(NR_SENDMSG, (unsigned long)a, header(s, 0, 200, iov, 1, 0, 0), 0), -EDESTADDRREQ);
  KT_EXPECT_EQ(t, flog.last_namelen, 0);
  // At most 1024 vector entries.
  unsigned long many = s.area(1025 * sizeof(struct iovec));
  KT_EXPECT_EQ(t, syscall(NR_SENDMSG, (unsigned long)a, header(s, to, len, many, 1025, 0, 0), 0), -EMSGSIZE);
  KT_EXPECT_EQ(t, syscall(NR_SENDMSG, (unsigned long)a, header(s, to, len, many, 1024, 0, 0), 0), 0);
  KT_EXPECT_EQ(t, syscall(NR_SENDMSG, (unsigned long)a, UADDR + PAGES * 4096ul - 20, 0), -EFAULT);

  // Receiving: the name, the result flags and the control bytes used come back in the header.
  unsigned long in = s.area(8), from = s.area(128), rctl = s.area(16);
  struct iovec rv = {(void *)in, 8};
  unsigned long riov = s.copy(&rv, sizeof(rv));
  unsigned long rh = header(s, from, 128, riov, 1, rctl, 16);
  KT_EXPECT_EQ(t, syscall(NR_RECVMSG, (unsigned long)b, rh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC), 8);
  auto &hdr = s.at<struct sock_msg_header>(rh);
  KT_EXPECT_MEMEQ(t, &s.at<char>(in), "head-tai", 8);
  KT_EXPECT_EQ(t, hdr.namelen, 3);
  KT_EXPECT_EQ(t, s.at<u8>(from + 2), 'c');
  KT_EXPECT_EQ(t, hdr.flags, MSG_TRUNC | MSG_CMSG_CLOEXEC);
  KT_EXPECT_EQ(t, hdr.controllen, 4u);
  KT_EXPECT_EQ(t, s.at<u32>(rctl), 0x434d5347u);
  rh = header(s, 0, 0, riov, 1, 0, 0);
  KT_EXPECT_EQ(t, socketcall(s, 17, b, rh, MSG_DONTWAIT), 5);
  KT_EXPECT_EQ(t, s.at<struct sock_msg_header>(rh).flags, 0u);
  KT_EXPECT_EQ(t, s.at<struct sock_msg_header>(rh).controllen, 0u);
  // The empty message of the 1024 empty entries.
  KT_EXPECT_EQ(t, syscall(NR_RECVMSG, (unsigned long)b, rh, MSG_DONTWAIT), 0);
  KT_EXPECT_EQ(t, syscall(NR_RECVMSG, (unsigned long)b, rh, MSG_DONTWAIT), -EAGAIN);
}

// n entries sending `bytes` bytes each to `name` (or on the connection).
unsigned long mmsg_vector(scene &s, unsigned int n, unsigned long name, int namelen, unsigned long data,
                          size_t bytes, unsigned int flags = 0) {
  struct iovec v = {(void *)data, bytes};
  unsigned long iov = s.copy(&v, sizeof(v));
  unsigned long vec = s.area(n * sizeof(struct sock_multi_msg_entry));
  for (unsigned int i = 0; i < n; i++) {
    auto &e = s.at<struct sock_multi_msg_entry>(vec + i * sizeof(struct sock_multi_msg_entry));
    e.hdr.name = (void *)name;
    e.hdr.namelen = namelen;
    e.hdr.iov = (struct iovec *)iov;
    e.hdr.iovlen = 1;
    e.hdr.flags = flags;
    e.len = 0xdeadbeef;
  }
  return vec;
}

void t_send_many(struct ktest *t) {
  if (!ready(t)) return;
  scene s(t);
  if (!s) return;
  int a = bound_socket(t, s, 'm');
  u8 sink[6] = {FAMILY, 0, 's', 'i', 'n', 'k'};
  unsigned long to = s.copy(sink, sizeof(sink)), data = s.copy("xyz", 3);
  log_reset();
  unsigned long vec = mmsg_vector(s, 3, to, 6, data, 3, MSG_EOR);
  KT_EXPECT_EQ(t, syscall(NR_SENDMMSG, (unsigned long)a, vec, 3, 0), 3);
  KT_EXPECT_EQ(t, s.at<struct sock_multi_msg_entry>(vec).len, 3u);
  KT_EXPECT_EQ(t, s.at<struct sock_multi_msg_entry>(vec + 64).len, 3u);
  // All but the last are marked as batched; the header's end-of-record bit counts here.
  KT_EXPECT_EQ(t, flog.send_flags[0], MSG_BATCH | MSG_EOR);
  KT_EXPECT_EQ(t, flog.send_flags[1], MSG_BATCH | MSG_EOR);
  KT_EXPECT_EQ(t, flog.send_flags[2], MSG_EOR);
  // At most 1024 messages a call.
  log_reset();
  vec = mmsg_vector(s, 1100, to, 6, data, 0);
  KT_EXPECT_EQ(t, syscall(NR_SENDMMSG, (unsigned long)a, vec, 2000, 0), 1024);
  KT_EXPECT_EQ(t, flog.sends, 1024u);
  // A failure after the first message: the count; a failure first: the error.
  unsigned long mixed = mmsg_vector(s, 2, to, 6, data, 3);
  s.at<struct sock_multi_msg_entry>(mixed + 32).hdr.namelen = -1;
  KT_EXPECT_EQ(t, socketcall(s, 20, a, mixed, 2, 0), 1);
  KT_EXPECT_EQ(t, socketcall(s, 20, a, mixed + 32, 1, 0), -EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_SENDMMSG, (unsigned long)a, vec, 0, 0), 0);
}

void t_receive_many(struct ktest *t) {
  if (!ready(t)) return;
  scene s(t);
  if (!s) return;
  int a = bound_socket(t, s, 'q'), b = bound_socket(t, s, 'r');
  int len;
  unsigned long to = addr_in(s, 'r', &len), data = s.copy("msg", 3), in = s.area(8);
  auto send = [&](int n) {
    for (int i = 0; i < n; i++) syscall(NR_SENDTO, (unsigned long)a, data, 3, 0, to, (unsigned long)len);
  };
  unsigned long vec = mmsg_vector(s, 5, 0, 0, in, 8);
  struct sock *skb_sock = socket_at(b)->sk;

  // Fewer than asked for: the count, and running dry leaves no error behind.
  send(3);
  KT_EXPECT_EQ(t, syscall(NR_RECVMMSG, (unsigned long)b, vec, 5, MSG_DONTWAIT, 0), 3);
  KT_EXPECT_EQ(t, s.at<struct sock_multi_msg_entry>(vec + 64).len, 3u);
  KT_EXPECT_EQ(t, skb_sock->pending_error, 0);
  // Another error after some messages waits for the next call.
  send(1);
  tsk(skb_sock)->recv_error = -EIO;
  KT_EXPECT_EQ(t, socketcall(s, 19, b, vec, 5, MSG_DONTWAIT, 0), 1);
  tsk(skb_sock)->recv_error = 0;
  KT_EXPECT_EQ(t, skb_sock->pending_error, EIO);
  send(1);
  KT_EXPECT_EQ(t, syscall(NR_RECVMMSG_TIME32, (unsigned long)b, vec, 5, MSG_DONTWAIT, 0), -EIO);
  // ... unless the caller reads the error queue.
  skb_sock->pending_error = EPIPE;
  KT_EXPECT_EQ(t, syscall(NR_RECVMMSG, (unsigned long)b, vec, 5, MSG_DONTWAIT | MSG_ERRQUEUE, 0), 1);
  KT_EXPECT_EQ(t, skb_sock->pending_error, EPIPE);
  skb_sock->pending_error = 0;
  // Count 0 receives nothing.
  send(1);
  KT_EXPECT_EQ(t, syscall(NR_RECVMMSG, (unsigned long)b, vec, 0, MSG_DONTWAIT, 0), 0);
  // Waiting for one: the following receives do not wait.
  send(1);
  log_reset();
  KT_EXPECT_EQ(t, syscall(NR_RECVMMSG, (unsigned long)b, vec, 5, MSG_WAITFORONE, 0), 2);
  KT_EXPECT_EQ(t, flog.last_recv_flags, MSG_DONTWAIT);
  // A zero time-out stops after the first message.
  send(2);
  struct user_timespec64 zero = {0, 0};
  unsigned long uts = s.copy(&zero, sizeof(zero));
  KT_EXPECT_EQ(t, syscall(NR_RECVMMSG, (unsigned long)b, vec, 5, MSG_DONTWAIT, uts), 1);
  KT_EXPECT_EQ(t, s.at<struct user_timespec64>(uts).tv_sec, 0);
  KT_EXPECT_EQ(t, s.at<struct user_timespec64>(uts).tv_nsec, 0);
  // A longer one is written back with what is left of it.
  struct old_timespec32 five = {5, 0};
  unsigned long uts32 = s.copy(&five, sizeof(five));
  KT_EXPECT_EQ(t, syscall(NR_RECVMMSG_TIME32, (unsigned long)b, vec, 5, MSG_DONTWAIT, uts32), 1);
  auto left = s.at<struct old_timespec32>(uts32);
  KT_EXPECT_TRUE(t, left.tv_sec <= 5 && left.tv_sec >= 4);
  KT_EXPECT_EQ(t, syscall(NR_RECVMMSG, (unsigned long)b, vec, 5, MSG_DONTWAIT, UADDR + PAGES * 4096ul), -EFAULT);
}

void t_accept(struct ktest *t) {
  if (!ready(t)) return;
  scene s(t);
  if (!s) return;
  int l = bound_socket(t, s, 'L');
  unsigned long peer = s.area(16), plen = s.area(4);
  s.at<int>(plen) = 16;
  log_reset();
  long n = syscall(NR_ACCEPT4, (unsigned long)l, peer, plen, SOCK_CLOEXEC);
  KT_ASSERT_GE(t, n, 0);
  KT_EXPECT_EQ(t, flog.accepts, 1u);
  KT_EXPECT_TRUE(t, fd_get_close_on_exec((unsigned int)n));
  KT_EXPECT_EQ(t, s.at<int>(plen), 3);
  KT_EXPECT_EQ(t, s.at<u8>(peer + 2), 'L');
  struct file *f = fget((unsigned int)n);
  KT_ASSERT_TRUE(t, f);
  KT_EXPECT_STREQ(t, (const char *)f->f_path.dentry->d_name.name, "TESTPROTO");
  KT_EXPECT_EQ(t, (unsigned long)((struct socket *)f->private_data)->ops, (unsigned long)&test_ops);
  fput(f);
  // The multiplexed forms: 5 has no flags, 18 takes them from its fourth word.
  long n5 = socketcall(s, 5, l, 0, 0);
  KT_EXPECT_GE(t, n5, 0);
  long n18 = socketcall(s, 18, l, 0, 0, SOCK_NONBLOCK);
  KT_ASSERT_GE(t, n18, 0);
  f = fget((unsigned int)n18);
  KT_EXPECT_TRUE(t, f->f_flags & O_NONBLOCK);
  fput(f);
  // The descriptor is looked up first, then the flags are checked, then
  // the file is taken for a socket.
  unsigned long pfd = s.area(8);
  KT_ASSERT_EQ(t, syscall(NR_PIPE, pfd), 0);
  const unsigned long pipe_fd = (unsigned long)s.at<int>(pfd), pipe_w = (unsigned long)s.at<int>(pfd + 4);
  const struct { unsigned long fd, flags; long want; } order[] = {
      {900, 0x1, -EBADF},       {900, 0, -EBADF},          {(unsigned long)l, 0x1, -EINVAL},
      {pipe_fd, 0x1, -EINVAL},  {pipe_fd, 0x40, -EINVAL},  {pipe_fd, SOCK_NONBLOCK, -ENOTSOCK},
  };
  log_reset();
  for (const auto &c : order) {
    KT_EXPECT_EQ(t, syscall(NR_ACCEPT4, c.fd, 0, 0, c.flags), c.want);
    KT_EXPECT_EQ(t, socketcall(s, 18, c.fd, 0, 0, c.flags), c.want);
  }
  KT_EXPECT_EQ(t, flog.accepts, 0u);
  syscall(NR_CLOSE, pipe_fd);
  syscall(NR_CLOSE, pipe_w);
  // No peer name: the accepted socket and its descriptor are dropped.
  tsk(socket_at(l)->sk)->getname_error = -EINVAL;
  KT_EXPECT_EQ(t, syscall(NR_ACCEPT4, (unsigned long)l, peer, plen, 0), -ECONNABORTED);
  KT_EXPECT_EQ(t, syscall(NR_ACCEPT4, (unsigned long)l, 0, 0, 0), n18 + 1);
  tsk(socket_at(l)->sk)->getname_error = 0;
}

void t_options_and_shutdown(struct ktest *t) {
  if (!ready(t)) return;
  scene s(t);
  if (!s) return;
  int fd = bound_socket(t, s, 'o');
  unsigned long val = s.area(4), vlen = s.area(4);
  s.at<int>(vlen) = 4;
  const struct { long level, want; } cases[] = {{SOL_SOCKET, -ENOPROTOOPT}, {99, 0}, {5, -ENOPROTOOPT}};
  // Option 22 is none of the generic level's.
  for (auto &c : cases) {
    KT_EXPECT_EQ(t, syscall(NR_SETSOCKOPT, (unsigned long)fd, (unsigned long)c.level, 22, val, 4), c.want);
    KT_EXPECT_EQ(t, socketcall(s, 14, fd, c.level, 22, val, 4), c.want);
    KT_EXPECT_EQ(t, syscall(NR_GETSOCKOPT, (unsigned long)fd, (unsigned long)c.level, 22, val, vlen), c.want);
    KT_EXPECT_EQ(t, socketcall(s, 15, fd, c.level, 22, val, vlen), c.want);
  }
  KT_EXPECT_EQ(t, syscall(NR_SETSOCKOPT, (unsigned long)fd, 99, 1, val, (unsigned long)-1), -EINVAL);
  // The direction goes to the family as given.
  log_reset();
  KT_EXPECT_EQ(t, syscall(NR_SHUTDOWN, (unsigned long)fd, 7), -EINVAL);
  KT_EXPECT_EQ(t, flog.last_shutdown, 7);
  KT_EXPECT_EQ(t, socketcall(s, 13, fd, SHUT_RD), 0);
  KT_EXPECT_EQ(t, flog.last_shutdown, SHUT_RD);
}

// The asynchronous engine's steps: no control data on sends, and control
// buffers on receives only for families whose control messages are data.
void t_engine_steps(struct ktest *t) {
  if (!ready(t)) return;
  scene s(t);
  if (!s) return;
  int a = bound_socket(t, s, 'e'), b = bound_socket(t, s, 'f');
  struct socket *sa = socket_at(a), *sb = socket_at(b);
  int len;
  unsigned long to = addr_in(s, 'f', &len), data = s.copy("engine", 6), ctl = s.area(16);
  struct iovec v = {(void *)data, 6};
  unsigned long iov = s.copy(&v, sizeof(v));

  struct sockaddr_storage address;
  struct iovec stack[UIO_FASTIOV], *vec = stack;
  struct sock_msg msg = {};
  msg.name = &address;
  KT_ASSERT_EQ(t, sock_import_send_msghdr(&msg, (struct sock_msg_header *)header(s, to, len, iov, 1, ctl, 16), &vec),
               0);
  KT_EXPECT_EQ(t, sock_sendmsg_prepared(sa, &msg, 0), -EINVAL);
  kfree(vec);
  vec = stack;
  msg = {};
  msg.name = &address;
  KT_ASSERT_EQ(t, sock_import_send_msghdr(&msg, (struct sock_msg_header *)header(s, to, len, iov, 1, 0, 0), &vec), 0);
  KT_EXPECT_EQ(t, sock_sendmsg_prepared(sa, &msg, 0), 6);
  kfree(vec);

  unsigned long in = s.area(8);
  struct iovec rv = {(void *)in, 8};
  unsigned long riov = s.copy(&rv, sizeof(rv));
  unsigned long rh = header(s, 0, 0, riov, 1, ctl, 16);
  void __user *uaddr = nullptr;
  vec = stack;
  msg = {};
  msg.name = &address;
  KT_ASSERT_EQ(t, sock_import_recv_msghdr(&msg, (struct sock_msg_header *)rh, &uaddr, &vec), 0);
  KT_EXPECT_EQ(t, sock_recvmsg_prepared(sb, &msg, (struct sock_msg_header *)rh, uaddr, MSG_DONTWAIT), -EINVAL);
  struct proto_ops data_only = test_ops;
  data_only.flags = PROTO_CMSG_DATA_ONLY;
  sb->ops = &data_only;
  KT_EXPECT_EQ(t, sock_recvmsg_prepared(sb, &msg, (struct sock_msg_header *)rh, uaddr, MSG_DONTWAIT), 6);
  sb->ops = &test_ops;
  kfree(vec);
  KT_EXPECT_MEMEQ(t, &s.at<char>(in), "engine", 6);
  KT_EXPECT_EQ(t, s.at<struct sock_msg_header>(rh).controllen, 4u);

  // Accept on an open file takes the engine's file flags and its own limit.
  struct file *lf = fget((unsigned int)b);
  long n = sock_accept_file(lf, O_NONBLOCK, nullptr, nullptr, 0, 1024);
  KT_EXPECT_GE(t, n, 0);
  KT_EXPECT_EQ(t, sock_accept_file(lf, 0, nullptr, nullptr, 0, (unsigned long)n + 1), -EMFILE);
  // The engine's flags are checked as the call's are: nothing is accepted.
  log_reset();
  KT_EXPECT_EQ(t, sock_accept_file(lf, 0, nullptr, nullptr, (int)O_APPEND, 1024), -EINVAL);
  KT_EXPECT_EQ(t, flog.accepts, 0u);
  fput(lf);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_descriptors),     KTEST_CASE(t_addresses),    KTEST_CASE(t_listen_backlog),
    KTEST_CASE(t_send_receive),    KTEST_CASE(t_message_headers), KTEST_CASE(t_send_many),
    KTEST_CASE(t_receive_many),    KTEST_CASE(t_accept),       KTEST_CASE(t_options_and_shutdown),
    KTEST_CASE(t_engine_steps),
};

} // namespace

KTEST_SUITE(socket_calls, cases);
