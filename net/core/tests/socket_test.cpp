// Socket files and creation: what a new socket and its file are (inode,
// name, owner, namespace counts), the creation errors with the module
// requests they make, the kernel socket API over the test family, the
// socket file's read, write, poll, fasync and ioctl rules, asynchronous
// notification bits, the sockfs attributes, and the sockets line of the
// statistics file.
#include "sock_fixture.h"
#include "../socket_internal.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_struct.h"
#include "net/bridge.h"
#include "nolvo/if_vlan.h"
#include "nolvo/jiffies.h"
#include "nolvo/kmod.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mount.h"
#include "nolvo/nsfs.h"
#include "nolvo/poll.h"
#include "nolvo/seq_file.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/xattr.h"
#include "../../../fs/tests/file_fixture.h"
#include "../../../kernel/credentials/tests/cred_test_util.h"

using namespace sock_test;

namespace {

char requested[4][32];
int nrequested;
int note_request(const char *name) {
  if (nrequested < 4) strlcpy(requested[nrequested], name, sizeof(requested[0]));
  nrequested++;
  return -ENOENT;
}

// Module requests are noted, not run, while one lives.
struct request_log {
  request_log() {
    nrequested = 0;
    request_module_hook = note_request;
  }
  ~request_log() { request_module_hook = nullptr; }
};

// A socket of the family with its file.
struct file *make_file(struct ktest *t, int type = SOCK_DGRAM, unsigned int flags = 0) {
  struct socket *sock = make(t, type);
  if (!sock) return nullptr;
  struct file *f = sock_alloc_file(sock, (int)flags, nullptr);
  if (!KT_EXPECT_FALSE(t, IS_ERR(f))) return nullptr;
  return f;
}

void t_new_socket(struct ktest *t) {
  if (!ready(t)) return;
  int before = sock_inuse_get(&init_net);
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create(FAMILY, SOCK_DGRAM, 0, &sock), 0);
  struct inode *inode = SOCK_INODE(sock);
  KT_EXPECT_EQ(t, inode->i_mode, S_IFSOCK | 0777u);
  KT_EXPECT_EQ(t, inode->i_uid, current_cred()->fsuid);
  KT_EXPECT_EQ(t, sock->state, SS_UNCONNECTED);
  KT_EXPECT_EQ(t, sock->type, SOCK_DGRAM);
  KT_EXPECT_EQ(t, (unsigned long)sock->ops, (unsigned long)&test_ops);
  // A user's sock is counted in its namespace and holds a reference on it.
  KT_EXPECT_EQ(t, sock->sk->common.holds_net_ref, 1);
  KT_EXPECT_EQ(t, sock->sk->kern_sock, 0);
  KT_EXPECT_EQ(t, sock_inuse_get(&init_net), before + 1);
  KT_EXPECT_EQ(t, (unsigned long)sock->sk->wait_record, (unsigned long)&sock->wq);

  struct file *f = sock_alloc_file(sock, O_NONBLOCK, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  KT_EXPECT_EQ(t, (unsigned long)f->f_op, (unsigned long)&socket_file_ops);
  KT_EXPECT_EQ(t, f->f_flags & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);
  KT_EXPECT_TRUE(t, f->f_mode & FM_STREAM);
  KT_EXPECT_STREQ(t, (const char *)f->f_path.dentry->d_name.name, "TESTPROTO");
  // The name /proc/<pid>/fd shows.
  char buf[64], want[64];
  char *p = d_path(&f->f_path, buf, sizeof(buf));
  snprintf(want, sizeof(want), "socket:[%lu]", inode->i_ino);
  KT_EXPECT_FALSE(t, IS_ERR(p));
  if (!IS_ERR(p)) KT_EXPECT_STREQ(t, p, want);
  struct statfs_record st;
  KT_EXPECT_EQ(t, vfs_statfs(&f->f_path, &st), 0);
  KT_EXPECT_EQ(t, st.f_type, 0x534F434Bu);
  int err = 0;
  KT_EXPECT_EQ(t, (unsigned long)sock_from_file(f, &err), (unsigned long)sock);
  __fput_sync(f);
  KT_EXPECT_EQ(t, sock_inuse_get(&init_net), before);

  // A kernel sock neither counts nor holds a namespace reference.
  sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  KT_EXPECT_EQ(t, sock->sk->common.holds_net_ref, 0);
  KT_EXPECT_EQ(t, sock->sk->kern_sock, 1);
  KT_EXPECT_EQ(t, sock_inuse_get(&init_net), before);
  // Without a file, the release drops the inode itself.
  sock_release(sock);
}

void t_create_errors(struct ktest *t) {
  if (!ready(t)) return;
  struct {
    int family, type, protocol, want;
    const char *request;
  } cases[] = {
      {45, SOCK_DGRAM, 0, -EAFNOSUPPORT, nullptr},
      {-1, SOCK_DGRAM, 0, -EAFNOSUPPORT, nullptr},
      {44, SOCK_DGRAM, 0, -EAFNOSUPPORT, "net-pf-44"},
      {44, 11, 0, -EINVAL, nullptr},
      {FAMILY, -1, 0, -EINVAL, nullptr},
      // The family's own refusal.
      {FAMILY, SOCK_DGRAM, 99, -EPROTONOSUPPORT, nullptr},
  };
  for (auto &c : cases) {
    request_log rl;
    struct socket *sock = (struct socket *)0x1;
    KT_EXPECT_EQ(t, __sock_create(&init_net, c.family, c.type, c.protocol, &sock, 0), c.want);
    KT_EXPECT_EQ(t, (unsigned long)sock, 1ul);
    KT_EXPECT_EQ(t, nrequested, c.request ? 1 : 0);
    if (c.request) KT_EXPECT_STREQ(t, requested[0], c.request);
  }
  // A registered family asks for nothing.
  {
    request_log rl;
    struct socket *sock = make(t);
    KT_EXPECT_EQ(t, nrequested, 0);
    if (sock) sock_release(sock);
  }
  // The obsolete packet form is the packet family's (a legacy packet
  // socket, no module asked for), reported once.
  ktest_capture_buffer<512> cap;
  cap.start();
  for (int i = 0; i < 2; i++) {
    request_log rl;
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, __sock_create(&init_net, AF_INET, SOCK_PACKET, 0, &sock, 0), 0);
    KT_EXPECT_EQ(t, nrequested, 0);
    KT_EXPECT_EQ(t, sock ? sock->sk->common.family : 0, AF_PACKET);
    if (sock) sock_release(sock);
  }
  cap.stop();
  char line[64];
  snprintf(line, sizeof(line), "%s uses obsolete (PF_INET,SOCK_PACKET)", current_task->comm);
  KT_EXPECT_LE(t, cap.count(line), 1u);
}

void t_kernel_api(struct ktest *t) {
  struct socket *a = make(t), *b = make(t);
  KT_ASSERT_TRUE(t, a && b);
  KT_EXPECT_EQ(t, bind_to(a, 'a'), 0);
  KT_EXPECT_EQ(t, bind_to(b, 'b'), 0);
  int len;
  struct sockaddr_storage to = addr_of('b', &len);
  KT_EXPECT_EQ(t, kernel_connect(a, (struct sockaddr *)&to, len, 0), 0);

  struct sock_msg msg = {};
  char out[] = "hello", in[16] = {};
  struct kvec v = {out, 5};
  KT_EXPECT_EQ(t, kernel_sendmsg(a, &msg, &v, 1, 5), 5);
  struct sockaddr_storage from = {};
  struct sock_msg rmsg = {};
  rmsg.name = &from;
  struct kvec rv = {in, sizeof(in)};
  KT_EXPECT_EQ(t, kernel_recvmsg(b, &rmsg, &rv, 1, sizeof(in), MSG_DONTWAIT), 5);
  KT_EXPECT_STREQ(t, in, "hello");
  KT_EXPECT_EQ(t, rmsg.namelen, 3);
  KT_EXPECT_EQ(t, from.ss_data[0], 'a');
  // Nothing more: the receive does not wait.
  KT_EXPECT_EQ(t, kernel_recvmsg(b, &rmsg, &rv, 1, sizeof(in), MSG_DONTWAIT), -EAGAIN);

  struct sockaddr_storage name = {};
  KT_EXPECT_EQ(t, kernel_getsockname(a, (struct sockaddr *)&name), 3);
  KT_EXPECT_EQ(t, name.ss_data[0], 'a');
  KT_EXPECT_EQ(t, kernel_getpeername(a, (struct sockaddr *)&name), 3);
  KT_EXPECT_EQ(t, name.ss_data[0], 'b');
  KT_EXPECT_EQ(t, kernel_getpeername(b, (struct sockaddr *)&name), -ENOTCONN);

  // A family without a page sender gets the generic one: the page's bytes go as a message.
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page);
  memcpy((char *)page_address(page) + 100, "paged", 5);
  KT_EXPECT_EQ(t, kernel_sendpage(a, page, 100, 5, 0), 5);
  memset(in, 0, sizeof(in));
  KT_EXPECT_EQ(t, kernel_recvmsg(b, &rmsg, &rv, 1, sizeof(in), MSG_DONTWAIT), 5);
  KT_EXPECT_STREQ(t, in, "paged");
  // ... and no locked variants.
  KT_EXPECT_EQ(t, kernel_sendpage_locked(a->sk, page, 100, 5, 0), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, kernel_sendmsg_locked(a->sk, &msg, &v, 1, 5), -EOPNOTSUPP);
  __free_page(page);

  log_reset();
  KT_EXPECT_EQ(t, kernel_listen(b, 3), 0);
  KT_EXPECT_EQ(t, flog.last_backlog, 3);
  struct socket *c = nullptr;
  KT_EXPECT_EQ(t, kernel_accept(b, &c, 0), 0);
  KT_ASSERT_TRUE(t, c);
  KT_EXPECT_EQ(t, (unsigned long)c->ops, (unsigned long)&test_ops);
  KT_EXPECT_EQ(t, c->sk->kern_sock, 1);
  KT_EXPECT_EQ(t, kernel_sock_shutdown(a, SHUT_WR), 0);
  KT_EXPECT_EQ(t, flog.last_shutdown, SHUT_WR);
  KT_EXPECT_EQ(t, kernel_sock_ip_overhead(a->sk), 0u);
  KT_EXPECT_EQ(t, kernel_sock_ip_overhead(nullptr), 0u);
  sock_release(c);
  sock_release(b);
  sock_release(a);
}

struct socket *late_sender;
int send_late(void *) {
  schedule_timeout_uninterruptible(3);
  char word[] = "late";
  struct kvec v = {word, 4};
  struct sock_msg msg = {};
  kernel_sendmsg(late_sender, &msg, &v, 1, 4);
  return 0;
}

// A blocked receive sleeps until the sender's buffer wakes it.
void t_blocking_receive(struct ktest *t) {
  struct socket *a = make(t), *b = make(t);
  KT_ASSERT_TRUE(t, a && b);
  bind_to(a, 'x');
  bind_to(b, 'y');
  int len;
  struct sockaddr_storage to = addr_of('y', &len);
  kernel_connect(a, (struct sockaddr *)&to, len, 0);
  late_sender = a;
  struct task_struct *k = kthread_run(send_late, nullptr, "late-sender");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  b->sk->recv_timeout = 500;
  unsigned long start = jiffies;
  char in[8] = {};
  struct kvec rv = {in, sizeof(in)};
  struct sock_msg msg = {};
  KT_EXPECT_EQ(t, kernel_recvmsg(b, &msg, &rv, 1, sizeof(in), 0), 4);
  KT_EXPECT_STREQ(t, in, "late");
  KT_EXPECT_LT(t, jiffies - start, 400ul);
  schedule_timeout_uninterruptible(2);
  sock_release(a);
  sock_release(b);
}

// The file's read and write: the position, the empty request, the flags the family sees.
void t_file_io(struct ktest *t) {
  struct file *fa = make_file(t), *fb = make_file(t, SOCK_SEQPACKET, O_NONBLOCK);
  KT_ASSERT_TRUE(t, fa && fb);
  struct socket *a = (struct socket *)fa->private_data, *b = (struct socket *)fb->private_data;
  bind_to(a, 'r');
  bind_to(b, 's');
  int len;
  struct sockaddr_storage to = addr_of('r', &len);
  kernel_connect(b, (struct sockaddr *)&to, len, 0);

  char data[8] = "abcdefg";
  struct kvec v = {data, 7};
  struct iov_iter it;
  struct kiocb kio;
  log_reset();
  // A position that is not 0 is refused before the family is asked.
  iov_iter_kvec(&it, WRITE, &v, 1, 7);
  init_sync_kiocb(&kio, fb);
  kio.ki_pos = 1;
  KT_EXPECT_EQ(t, socket_file_ops.write_iter(&kio, &it), -ESPIPE);
  iov_iter_kvec(&it, READ, &v, 1, 7);
  init_sync_kiocb(&kio, fa);
  kio.ki_pos = 5;
  KT_EXPECT_EQ(t, socket_file_ops.read_iter(&kio, &it), -ESPIPE);
  KT_EXPECT_EQ(t, flog.sends + flog.recvs, 0u);

  // A sequenced-packet socket ends each write as a record; a non-blocking file does not wait.
  iov_iter_kvec(&it, WRITE, &v, 1, 7);
  init_sync_kiocb(&kio, fb);
  KT_EXPECT_EQ(t, socket_file_ops.write_iter(&kio, &it), 7);
  KT_EXPECT_EQ(t, flog.last_send_flags, MSG_EOR | MSG_DONTWAIT);
  KT_EXPECT_EQ(t, iov_iter_count(&it), 0u);

  // An empty read returns 0 without the family.
  iov_iter_kvec(&it, READ, &v, 1, 0);
  init_sync_kiocb(&kio, fa);
  KT_EXPECT_EQ(t, socket_file_ops.read_iter(&kio, &it), 0);
  KT_EXPECT_EQ(t, flog.recvs, 0u);
  char in[8] = {};
  struct kvec rv = {in, 7};
  iov_iter_kvec(&it, READ, &rv, 1, 7);
  init_sync_kiocb(&kio, fa);
  kio.ki_flags |= KI_NOWAIT;
  KT_EXPECT_EQ(t, socket_file_ops.read_iter(&kio, &it), 7);
  KT_EXPECT_EQ(t, flog.last_recv_flags, MSG_DONTWAIT);
  KT_EXPECT_STREQ(t, in, "abcdefg");

  // Poll reports the family's events; busy polling only for a sock that has a busy-poll time.
  KT_EXPECT_EQ(t, socket_file_ops.poll(fa, nullptr) & (POLLIN | POLL_BUSY_LOOP_BIT), 0u);
  struct sock_msg smsg = {};
  kernel_sendmsg(b, &smsg, &v, 1, 7);
  KT_EXPECT_EQ(t, socket_file_ops.poll(fa, nullptr) & (POLLIN | POLL_BUSY_LOOP_BIT), POLLIN);
  a->sk->busy_poll_usec = 50;
  KT_EXPECT_EQ(t, socket_file_ops.poll(fa, nullptr) & (POLLIN | POLL_BUSY_LOOP_BIT), POLLIN | POLL_BUSY_LOOP_BIT);
  a->sk->busy_poll_usec = 0;

  // Asynchronous notification keeps the sock's flag.
  KT_EXPECT_EQ(t, socket_file_ops.fasync(3, fa, 1), 0);
  KT_EXPECT_TRUE(t, sock_flag(a->sk, sk_flag::fasync));
  KT_EXPECT_EQ(t, socket_file_ops.fasync(3, fa, 0), 0);
  KT_EXPECT_FALSE(t, sock_flag(a->sk, sk_flag::fasync));
  KT_EXPECT_TRUE(t, a->wq.fasync_list == nullptr);
  __fput_sync(fa);
  __fput_sync(fb);
}

// The ioctl order: device ranges, owners, hooks, the namespace, time stamps, the family, then the device core.
void t_ioctls(struct ktest *t) {
  struct file *f = make_file(t);
  KT_ASSERT_TRUE(t, f);
  ktest_user_window w(t, 0x36000000);
  if (!w) return;
  const unsigned long arg = w.user(0), bad = w.user(4096);
  struct {
    unsigned int cmd;
    unsigned long arg;
    long want;
    const char *request;
  } cases[] = {
      {0x1234, arg, -ENOTTY, nullptr},            // unknown outside the device range
      {0x8906, arg, -ENOIOCTLCMD, nullptr},       // no time stamps in the family
      {0x8907, arg, -ENOIOCTLCMD, nullptr},
      {0x80108906, arg, -ENOIOCTLCMD, nullptr},
      {0x8905, arg, 7, nullptr},                  // the family's own
      {0x89ab, arg, -ENOTTY, nullptr},            // the interface-request path
      {0x89ab, bad, -EFAULT, nullptr},            // ... copies the request first
      {0x89f3, bad, -EFAULT, nullptr},            // device-private range
      {0x89f3, arg, -ENODEV, "netdev-"},         // ... for a device not there: its module is asked for
      {0x8912, bad, -EFAULT, nullptr},            // interface list
      {0x8912, arg, 0, nullptr},                  // ... an empty one
      {0x8b01, bad, -EFAULT, nullptr},            // wireless extensions copy the request first
      {0x8b01, arg, -ENODEV, "netdev-"},         // ... and look for its device, asking for its module
      {0x8940, arg, -ENOPKG, "bridge"},
      {0x89a1, arg, -ENOPKG, "bridge"},
      {0x8982, arg, -ENOPKG, "8021q"},
      {0x8980, arg, -ENOPKG, "dlci"},
      {0x8901, bad, -EFAULT, nullptr},
      {0x8903, bad, -EFAULT, nullptr},
  };
  // The VLAN and bridge handlers are built in: taken away while the table runs.
  vlan_ioctl_set(nullptr);
  brioctl_set(nullptr);
  for (auto &c : cases) {
    request_log rl;
    long got = socket_file_ops.ioctl(f, c.cmd, c.arg);
    if (!KT_EXPECT_EQ(t, got, c.want)) KT_FAIL(t, "ioctl %#x", c.cmd);
    // A missing device's module is asked for by both of its names.
    KT_EXPECT_EQ(t, nrequested, !c.request ? 0 : (c.cmd == 0x89f3 || c.cmd == 0x8b01) ? 2 : 1);
    if (c.request && nrequested) KT_EXPECT_STREQ(t, requested[0], c.request);
  }
  vlan_ioctl_set(vlan_ioctl_handler);
  {
    // Installed, it gets the request (and copies it itself).
    request_log rl;
    KT_EXPECT_EQ(t, socket_file_ops.ioctl(f, 0x8983, bad), -EFAULT);
    KT_EXPECT_EQ(t, nrequested, 0);
  }
  // The file layer turns the no-such-command code into ENOTTY.
  KT_EXPECT_EQ(t, vfs_ioctl(f, 0x8906, arg), -ENOTTY);

  // With a hook the hook answers, and no module is asked for.
  static long hook_cmd;
  brioctl_set([](struct net_namespace *, unsigned int cmd, void __user *) -> int {
    hook_cmd = cmd;
    return 42;
  });
  {
    request_log rl;
    KT_EXPECT_EQ(t, socket_file_ops.ioctl(f, 0x8941, arg), 42);
    KT_EXPECT_EQ(t, hook_cmd, 0x8941);
    KT_EXPECT_EQ(t, nrequested, 0);
  }
  brioctl_set(br_ioctl_nodev);

  // Setting and reading the owner.
  w.obj<int>(0) = (int)task_tgid_vnr(current_task);
  KT_EXPECT_EQ(t, socket_file_ops.ioctl(f, 0x8902, arg), 0);
  w.obj<int>(0) = 0;
  KT_EXPECT_EQ(t, socket_file_ops.ioctl(f, 0x8904, arg), 0);
  KT_EXPECT_EQ(t, w.obj<int>(0), (int)task_tgid_vnr(current_task));
  f_delown(f);

  // The namespace file needs network administration.
  {
    file_fixture::own_table table(t);
    long fd = socket_file_ops.ioctl(f, 0x894c, 0);
    KT_EXPECT_GE(t, fd, 0);
    if (fd >= 0) {
      struct file *ns = fget((unsigned int)fd);
      KT_EXPECT_TRUE(t, ns && namespace_of_file(ns) == &init_net.ns);
      if (ns) fput(ns);
    }
    cred_test::cred_restore cr;
    cred_test::commit_changed([](struct cred *n) { n->caps_effective &= ~cap_bit(CAP_NET_ADMIN); });
    KT_EXPECT_EQ(t, socket_file_ops.ioctl(f, 0x894c, 0), -EPERM);
  }
  __fput_sync(f);
}

void t_wake_async(struct ktest *t) {
  struct socket_wq wq = {};
  init_waitqueue_head(&wq.wait);
  KT_EXPECT_EQ(t, sock_wake_async(nullptr, SOCK_WAKE_IO, POLL_IN), -1);
  KT_EXPECT_EQ(t, sock_wake_async(&wq, SOCK_WAKE_IO, POLL_IN), -1);
  // A list whose entry has no file is signalled to nobody.
  struct fasync_entry fa = {};
  fa.magic = FASYNC_MAGIC;
  wq.fasync_list = &fa;
  set_bit(SOCKWQ_ASYNC_NOSPACE, &wq.flags);
  KT_EXPECT_EQ(t, sock_wake_async(&wq, SOCK_WAKE_SPACE, POLL_OUT), 0);
  KT_EXPECT_FALSE(t, test_bit(SOCKWQ_ASYNC_NOSPACE, &wq.flags));
  KT_EXPECT_EQ(t, sock_wake_async(&wq, SOCK_WAKE_SPACE, POLL_OUT), 0);
  set_bit(SOCKWQ_ASYNC_WAITDATA, &wq.flags);
  KT_EXPECT_EQ(t, sock_wake_async(&wq, SOCK_WAKE_WAITD, POLL_IN), 0);
  KT_EXPECT_TRUE(t, test_bit(SOCKWQ_ASYNC_WAITDATA, &wq.flags));
  KT_EXPECT_EQ(t, sock_wake_async(&wq, 9, 0), 0);
}

void t_sockfs_attributes(struct ktest *t) {
  struct file *f = make_file(t);
  KT_ASSERT_TRUE(t, f);
  struct dentry *d = f->f_path.dentry;
  const struct xattr_ns_handler *const *h = sockfs_xattr_table();
  KT_EXPECT_STREQ(t, h[0]->name, "system.sockprotoname");
  char buf[32];
  KT_EXPECT_EQ(t, h[0]->get(h[0], d, d->d_inode, "", nullptr, 0), 10);
  KT_EXPECT_EQ(t, h[0]->get(h[0], d, d->d_inode, "", buf, 9), -ERANGE);
  KT_EXPECT_EQ(t, h[0]->get(h[0], d, d->d_inode, "", buf, 10), 10);
  KT_EXPECT_MEMEQ(t, buf, "TESTPROTO", 10);
  KT_EXPECT_STREQ(t, h[1]->prefix, "security.");
  KT_EXPECT_EQ(t, h[1]->set(h[1], d, d->d_inode, "x", "v", 1, 0), -EAGAIN);
  KT_EXPECT_TRUE(t, h[2] == nullptr);

  KT_EXPECT_EQ(t, sockfs_listxattr(d, nullptr, 0), 21);
  KT_EXPECT_EQ(t, sockfs_listxattr(d, buf, 20), -ERANGE);
  KT_EXPECT_EQ(t, sockfs_listxattr(d, buf, 21), 21);
  KT_EXPECT_MEMEQ(t, buf, "system.sockprotoname", 21);

  // A new owner goes into the sock too; without a sock it cannot.
  struct socket *sock = (struct socket *)f->private_data;
  struct attr_request ar = {};
  ar.valid = AR_UID | AR_FORCE;
  ar.uid = 1234;
  inode_lock(d->d_inode);
  KT_EXPECT_EQ(t, sockfs_setattr(d, &ar), 0);
  inode_unlock(d->d_inode);
  KT_EXPECT_EQ(t, sock->sk->uid, 1234u);
  KT_EXPECT_EQ(t, sock_i_uid(sock->sk), 1234u);
  KT_EXPECT_EQ(t, sock_i_ino(sock->sk), d->d_inode->i_ino);
  struct sock *sk = sock->sk;
  sock->sk = nullptr;
  ar.uid = 99;
  inode_lock(d->d_inode);
  KT_EXPECT_EQ(t, sockfs_setattr(d, &ar), -ENOENT);
  inode_unlock(d->d_inode);
  // ... and asynchronous notification needs one.
  KT_EXPECT_EQ(t, socket_file_ops.fasync(3, f, 1), -EINVAL);
  sock->sk = sk;
  __fput_sync(f);
}

void t_lookups(struct ktest *t) {
  file_fixture::own_table table(t);
  struct file *f = make_file(t);
  KT_ASSERT_TRUE(t, f);
  int fd = table.install(f);
  KT_ASSERT_GE(t, fd, 0);
  int err = 0;
  struct socket *sock = sockfd_lookup(fd, &err);
  KT_EXPECT_EQ(t, (unsigned long)sock, (unsigned long)f->private_data);
  if (sock) sockfd_put(sock);
  KT_EXPECT_TRUE(t, sockfd_lookup(fd + 1, &err) == nullptr);
  KT_EXPECT_EQ(t, err, -EBADF);
  static struct file_fixture::node n;
  file_fixture::node_init(&n, 0);
  int other = table.open_fd(&n, O_RDONLY);
  KT_ASSERT_GE(t, other, 0);
  KT_EXPECT_TRUE(t, sockfd_lookup(other, &err) == nullptr);
  KT_EXPECT_EQ(t, err, -ENOTSOCK);
  KT_EXPECT_TRUE(t, sock_family_is_registered(FAMILY));
  KT_EXPECT_FALSE(t, sock_family_is_registered(44));
  KT_EXPECT_FALSE(t, sock_family_is_registered(45));
}

// The "sockets: used" line counts the sockets of the file's namespace,
// whoever reads it.
void t_sockstat_line(struct ktest *t) {
  static struct net_namespace other;
  static int total;
  total = 77;
  other.inuse.total = &total;
  static char text[64];
  struct seq_file m = {};
  m.buf = text;
  m.size = sizeof(text);
  m.private_data = &other;
  sock_sockstat_line(&m);
  text[m.count < sizeof(text) ? m.count : sizeof(text) - 1] = 0;
  KT_EXPECT_STREQ(t, text, "sockets: used 77\n");
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_sockstat_line),
    KTEST_CASE(t_new_socket),   KTEST_CASE(t_create_errors), KTEST_CASE(t_kernel_api),
    KTEST_CASE(t_file_io),      KTEST_CASE(t_ioctls),        KTEST_CASE(t_wake_async),
    KTEST_CASE(t_sockfs_attributes), KTEST_CASE(t_lookups),  KTEST_CASE(t_blocking_receive),
};

} // namespace

KTEST_SUITE(socket, cases);
