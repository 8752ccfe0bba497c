// Sockets as files: the "sockfs" pseudo filesystem whose inodes carry the
// sockets, socket creation through the family registry (loading a family
// module on demand), socket files, release, and the socket operations
// offered to kernel code.
#include "net/inet_sock.h"
#include "net/ipv6_sock.h"
#include "net/sock.h"
#include "net/net_ratelimit.h"
#include "sock_neighbours.h"
#include "net/ptp_classify.h"
#include "socket_internal.h"
#include "nolvo/bug.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_struct.h"
#include "nolvo/fs_super.h"
#include "nolvo/highmem.h"
#include "nolvo/init.h"
#include "nolvo/kmod.h"
#include "nolvo/libfs.h"
#include "nolvo/mm.h"
#include "nolvo/module.h"
#include "nolvo/mount.h"
#include "nolvo/page-flags.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/xattr.h"

// Turns sockets into files: the socket struct and its inode live in one slab object on a privately
// mounted filesystem, and the family's operations are attached afterwards. Creation runs from
// __sock_create through sock_alloc, the family table and the family's create; sock_alloc_file then
// puts an open file over the inode. Both kinds of release end in socket_release_inner. Once a
// socket is created, a set sock->ops goes with a held reference on the operations' module, and
// sock->file decides who drops the inode. The calls for kernel users dispatch through sock->ops.
#define SOCKFS_MAGIC 0x534F434Bu

// Indexed by address family, below AF_MAX; a null entry means that nothing is registered under
// that number. Readers go through RCU, and one that keeps using an entry after its read section
// needs a reference on the owner module first.
struct socket_family *net_family_table[AF_MAX];

namespace {

struct kmem_cache *sock_inode_cachep;
// Set by sock_init. sock_alloc and sock_alloc_file use it without a check, so the mount has to
// exist before the first socket is made.
struct mount *sock_mnt;

// ---- sockfs -----------------------------------------------------------------------------------------

struct inode *socket_inode_alloc(struct super_block *sb) {
  // Inode and socket come from one allocation, so the inode pointer returned below is enough to
  // find the socket again, and freeing the inode frees both.
  auto *ei = (struct socket_alloc *)kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL);
  if (!ei) return nullptr;
  struct socket *sock = &ei->socket;
  // The slab constructor prepares the inode half alone, and a reused object still holds values of
  // its last socket. These fields are therefore reset at each allocation; the type is filled in
  // later by the creator.
  __init_waitqueue_head(&sock->wq.wait, "&ei->socket.wq.wait", nullptr);
  sock->wq.fasync_list = nullptr;
  sock->wq.flags = 0;
  sock->state = SS_UNCONNECTED;
  sock->flags = 0;
  sock->ops = nullptr;
  sock->sk = nullptr;
  sock->file = nullptr;
  return &ei->vfs_inode;
}

void socket_inode_free(struct inode *inode) {
  kmem_cache_free(sock_inode_cachep, container_of(inode, struct socket_alloc, vfs_inode));
}

// Slab constructor: it runs when an object is first set up, not each time one is handed out.
void socket_inode_init_once(void *obj) { inode_init_once(&((struct socket_alloc *)obj)->vfs_inode); }

const struct super_ops sockfs_ops = {
    .alloc_inode = socket_inode_alloc,
    .free_inode = socket_inode_free,
    .statfs = simple_statfs,
};

// Builds the name when it is asked for, from the inode number: inode 4711 reads as
// "socket:[4711]". The dentry's stored name stays free to hold the protocol name.
char *sockfs_dynamic_name(struct dentry *dentry, char *buffer, int buflen) {
  return dynamic_dname(dentry, buffer, buflen, "socket:[%lu]", d_inode(dentry)->i_ino);
}

const struct dentry_ops sockfs_dentry_ops = {.dynamic_name = sockfs_dynamic_name};

constexpr char PROTONAME_XATTR[] = "system.sockprotoname";

// The value is the file's name, the protocol's, with its terminating zero.
int sockfs_protoname_get(const struct xattr_ns_handler *handler, struct dentry *dentry, struct inode *inode,
                         const char *suffix, void *value, size_t size) {
  const char *proto_name = (const char *)dentry->d_name.name;
  size_t len = strlen(proto_name) + 1;
  // A null value asks for the length alone. For a protocol named "TCP" the answer is 4, and a
  // buffer of 3 bytes gets -ERANGE with nothing copied.
  if (value) {
    if (len > size) return -ERANGE;
    memcpy(value, proto_name, len);
  }
  return (int)len;
}

int sockfs_protoname_set(const struct xattr_ns_handler *handler, struct dentry *dentry, struct inode *inode,
                         const char *suffix, const void *value, size_t size, int flags) {
  return -EOPNOTSUPP;
}

// Stores nothing. The -EAGAIN differs from the -EOPNOTSUPP of the protocol name, so a caller can
// tell the two refusals apart.
int sockfs_security_set(const struct xattr_ns_handler *handler, struct dentry *dentry, struct inode *inode,
                        const char *suffix, const void *value, size_t size, int flags) {
  return -EAGAIN;
}

const struct xattr_ns_handler sockfs_protoname_handler = {
    .name = PROTONAME_XATTR,
    .prefix = nullptr,
    .flags = 0,
    .list = nullptr,
    .get = sockfs_protoname_get,
    .set = sockfs_protoname_set,
};

const struct xattr_ns_handler sockfs_security_handler = {
    .name = nullptr,
    .prefix = XATTR_SECURITY_PREFIX,
    .flags = 0,
    .list = nullptr,
    .get = nullptr,
    .set = sockfs_security_set,
};

// The closing null ends the table for code that walks it.
const struct xattr_ns_handler *const sockfs_xattr_handlers[] = {
    &sockfs_protoname_handler,
    &sockfs_security_handler,
    nullptr,
};

// Mounting calls this to fill the pseudo filesystem's context. The inode operations must be in
// place here, because otherwise inodes would be allocated without the socket around them.
int sockfs_init_fs_context(struct fs_context *fc) {
  struct pseudo_context *ctx = init_pseudo(fc, SOCKFS_MAGIC);
  if (!ctx) return -ENOMEM;
  ctx->ops = &sockfs_ops;
  ctx->default_dentry_ops = &sockfs_dentry_ops;
  ctx->xattr = sockfs_xattr_handlers;
  return 0;
}

struct fs_type sock_fs_type = {
    .name = "sockfs",
    .init_fs_context = sockfs_init_fs_context,
    .kill_sb = kill_anon_super,
};

} // namespace

// The single name "system.sockprotoname" with its terminating zero.
ssize_t sockfs_listxattr(struct dentry *dentry, char *buffer, size_t size) {
  // As with the value itself, a null buffer asks for the size, which is 21: twenty characters and
  // the zero.
  if (buffer) {
    if (size < sizeof(PROTONAME_XATTR)) return -ERANGE;
    memcpy(buffer, PROTONAME_XATTR, sizeof(PROTONAME_XATTR));
  }
  return sizeof(PROTONAME_XATTR);
}

// The generic change; a new owner goes into the sock as well.
int sockfs_setattr(struct dentry *dentry, struct attr_request *attr) {
  int err = simple_setattr(dentry, attr);
  // The inode has already changed at this point. A socket whose sock is gone, as after a release,
  // has nowhere to record the owner and yields -ENOENT.
  if (!err && (attr->valid & AR_UID)) {
    struct socket *sock = SOCKET_I(d_inode(dentry));
    if (sock->sk)
      sock->sk->uid = attr->uid;
    else
      err = -ENOENT;
  }
  return err;
}

static const struct inode_ops sockfs_inode_ops = {
    .setattr = sockfs_setattr,
    .listxattr = sockfs_listxattr,
};

const struct xattr_ns_handler *const *sockfs_xattr_table(void) { return sockfs_xattr_handlers; }
struct mount *sockfs_mount(void) { return sock_mnt; }

// ---- sockets and their files --------------------------------------------------------------------------

struct socket *sock_alloc(void) {
  // The new socket has neither type, operations nor sock yet. The caller owns it and gives it back
  // with sock_release, until a file takes it over.
  struct inode *inode = new_inode_unlisted(sock_mnt->mnt_sb);
  if (!inode) return nullptr;
  struct socket *sock = SOCKET_I(inode);
  inode->i_ino = get_next_ino();
  inode->i_mode = S_IFSOCK | 0777;
  inode->i_uid = current_cred()->fsuid;
  inode->i_gid = current_cred()->fsgid;
  inode->i_op = &sockfs_inode_ops;
  return sock;
}

// Takes over the socket in either outcome: on failure it is already released, so callers must not
// release it again. The O_NONBLOCK test on flags works for socket type flags because SOCK_NONBLOCK
// has the same bit on x86.
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname) {
  if (!dname) dname = sock->sk ? sock->sk->proto_creator->name : "";
  struct file *file = alloc_file_pseudo(SOCK_INODE(sock), sock_mnt, dname,
                                        O_RDWR | ((unsigned int)flags & O_NONBLOCK), &socket_file_ops);
  if (IS_ERR(file)) {
    sock_release(sock);
    return file;
  }
  // From here the file holds the inode, and releasing the socket no longer drops it. private_data
  // is what sock_from_file hands back.
  sock->file = file;
  file->private_data = sock;
  stream_open(SOCK_INODE(sock), file);
  return file;
}

// Releases the family's part; with an inode (a closing file) under its lock.
static void socket_release_inner(struct socket *sock, struct inode *inode) {
  if (sock->ops) {
    // Read before the release, since ops is cleared below. The reference is dropped last because
    // the release function itself is code of that module.
    struct module *owner = sock->ops->owner;
    // Keeps an attribute change, which runs under the same lock, from finding sk while the family
    // is freeing it.
    if (inode) inode_lock(inode);
    sock->ops->release(sock);
    sock->sk = nullptr;
    if (inode) inode_unlock(inode);
    sock->ops = nullptr;
    module_put(owner);
  }
  if (sock->wq.fasync_list) pr_err("%s: fasync list not empty!\n", "__sock_release");
  // Without a file the socket holds the inode reference itself, and this iput may free the
  // socket's memory. With a file, the file's own teardown drops the inode.
  if (!sock->file) {
    iput(SOCK_INODE(sock));
    return;
  }
  sock->file = nullptr;
}

void sock_release(struct socket *sock) { socket_release_inner(sock, nullptr); }

int socket_file_release(struct inode *inode, struct file *file) {
  socket_release_inner(SOCKET_I(inode), inode);
  return 0;
}

struct socket *sock_from_file(struct file *file, int *err) {
  // The operations table identifies a socket file. err is written on failure alone, so callers
  // must not read it after a success.
  if (file->f_op == &socket_file_ops) return (struct socket *)file->private_data;
  *err = -ENOTSOCK;
  return nullptr;
}

// On success the reference taken by fget stays with the caller, who drops it with fput on
// sock->file.
struct socket *sockfd_lookup(int fd, int *err) {
  struct file *file = fget((unsigned int)fd);
  if (!file) {
    *err = -EBADF;
    return nullptr;
  }
  struct socket *sock = sock_from_file(file, err);
  if (!sock) fput(file);
  return sock;
}

// ---- creation ---------------------------------------------------------------------------------------------

int __sock_create(struct net_namespace *net, int family, int type, int protocol, struct socket **res, int kern) {
  // The unsigned casts turn negative numbers into huge ones, so one comparison covers both ends of
  // the range.
  if ((unsigned int)family >= AF_MAX) return -EAFNOSUPPORT;
  if ((unsigned int)type >= SOCK_MAX) return -EINVAL;
  // The obsolete packet form of the IPv4 family is the packet family's.
  if (family == AF_INET && type == SOCK_PACKET) {
    pr_info_once("%s uses obsolete (PF_INET,SOCK_PACKET)\n", current_task->comm);
    family = AF_PACKET;
  }

  struct socket *sock = sock_alloc();
  if (!sock) {
    if (net_ratelimit()) pr_warn("socket: no more sockets\n");
    return -ENFILE;
  }
  sock->type = (short)type;

  // The table is read again after the request, outside any RCU section.
  if (!rcu_access_pointer(net_family_table[family])) request_module("net-pf-%d", family);

  rcu_read_lock();
  const struct socket_family *pf = rcu_dereference(net_family_table[family]);
  // The module reference is taken inside the read section, while the entry cannot go away. It
  // keeps pf usable after the unlock, through create and up to module_put.
  if (!pf || !try_module_get(pf->owner)) {
    rcu_read_unlock();
    sock_release(sock);
    return -EAFNOSUPPORT;
  }
  rcu_read_unlock();

  int err = pf->create(net, sock, protocol, kern);
  if (err < 0) goto out_module_put;
  // The socket now pins the module of its operations instead of the family's.
  if (!try_module_get(sock->ops->owner)) {
    err = -EAFNOSUPPORT;
    goto out_module_put;
  }
  module_put(pf->owner);
  *res = sock;
  return 0;

out_module_put:
  // Clearing ops makes sock_release skip the family's release and its module_put, since no
  // reference on the operations' module is held on this path.
  sock->ops = nullptr;
  module_put(pf->owner);
  sock_release(sock);
  return err;
}

int sock_create(int family, int type, int protocol, struct socket **res) {
  return __sock_create(current_net(), family, type, protocol, res, 0);
}

int sock_create_kern(struct net_namespace *net, int family, int type, int protocol, struct socket **res) {
  return __sock_create(net, family, type, protocol, res, 1);
}

// Leaves ops and sk empty for the caller to fill in, as kernel_accept does.
int sock_create_lite(int family, int type, int protocol, struct socket **res) {
  struct socket *sock = sock_alloc();
  if (!sock) {
    *res = nullptr;
    return -ENOMEM;
  }
  sock->type = (short)type;
  *res = sock;
  return 0;
}

bool sock_family_is_registered(int family) {
  // The pointer is tested but not followed, so no read section is needed. The answer may be out of
  // date by the time it is used.
  return (unsigned int)family < AF_MAX && rcu_access_pointer(net_family_table[family]);
}

// ---- the kernel socket API ------------------------------------------------------------------------------

// The IPv4 and IPv6 operations, the common ones, are called directly.
int sock_sendmsg(struct socket *sock, struct sock_msg *msg) {
  size_t size = iov_iter_count(&msg->iter);
  auto send = sock->ops->sendmsg;
  // Comparing first replaces an indirect call, which is costly with branch mitigations, by a
  // direct one with the same arguments.
  if (send == inet_sendmsg) return inet_sendmsg(sock, msg, size);
  if (send == inet6_send_message) return inet6_send_message(sock, msg, size);
  return send(sock, msg, size);
}

int sock_recvmsg(struct socket *sock, struct sock_msg *msg, int flags) {
  size_t size = iov_iter_count(&msg->iter);
  auto recv = sock->ops->recvmsg;
  if (recv == inet_recvmsg) return inet_recvmsg(sock, msg, size, flags);
  if (recv == inet6_receive_message) return inet6_receive_message(sock, msg, size, flags);
  return recv(sock, msg, size, flags);
}

int kernel_sendmsg(struct socket *sock, struct sock_msg *msg, struct kvec *vec, size_t num, size_t size) {
  // size has to be the sum of the lengths in vec, because sock_sendmsg takes the message size from
  // the iterator.
  iov_iter_kvec(&msg->iter, WRITE, vec, num, size);
  return sock_sendmsg(sock, msg);
}

int kernel_recvmsg(struct socket *sock, struct sock_msg *msg, struct kvec *vec, size_t num, size_t size, int flags) {
  // The caller's control buffer is kernel memory, so the family must not write to it as a user
  // pointer.
  msg->control_is_user = false;
  iov_iter_kvec(&msg->iter, READ, vec, num, size);
  return sock_recvmsg(sock, msg, flags);
}

int kernel_sendmsg_locked(struct sock *sk, struct sock_msg *msg, struct kvec *vec, size_t num, size_t size) {
  struct socket *sock = sk->socket;
  // A family without a locked variant gets the generic fallback, before the iterator is set up.
  if (!sock->ops->sendmsg_locked) return sock_no_sendmsg_locked(sk, msg, size);
  iov_iter_kvec(&msg->iter, WRITE, vec, num, size);
  return sock->ops->sendmsg_locked(sk, msg, iov_iter_count(&msg->iter));
}

// A page the family may keep a reference to: not a slab page, and counted.
static bool sendpage_ok(struct page *page) { return !PageSlab(page) && page_count(page) >= 1; }

ssize_t kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags) {
  if (sock->ops->sendpage) {
    // The warning does not stop the call; the page still goes to the family.
    WARN_ONCE(!sendpage_ok(page), "improper page for zero-copy send");
    return sock->ops->sendpage(sock, page, offset, size, flags);
  }
  return sock_no_sendpage(sock, page, offset, size, flags);
}

int kernel_sendpage_locked(struct sock *sk, struct page *page, int offset, size_t size, int flags) {
  struct socket *sock = sk->socket;
  if (sock->ops->sendpage_locked) return sock->ops->sendpage_locked(sk, page, offset, size, flags);
  return sock_no_sendpage_locked(sk, page, offset, size, flags);
}

int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen) {
  return sock->ops->bind(sock, addr, addrlen);
}

int kernel_listen(struct socket *sock, int backlog) { return sock->ops->listen(sock, backlog); }

int kernel_accept(struct socket *sock, struct socket **newsock, int flags) {
  struct sock *sk = sock->sk;
  int err = sock_create_lite(sk->common.family, sk->type, sk->protocol, newsock);
  if (err < 0) return err;
  // ops of the new socket is still null here, so if accept fails, sock_release drops the inode
  // without calling the family.
  err = sock->ops->accept(sock, *newsock, flags, true);
  if (err < 0) {
    sock_release(*newsock);
    *newsock = nullptr;
    return err;
  }
  (*newsock)->ops = sock->ops;
  // No try is needed: the listening socket already pins this module, so the count cannot be zero.
  __module_get((*newsock)->ops->owner);
  return err;
}

int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags) {
  return sock->ops->connect(sock, addr, addrlen, flags);
}

int kernel_getsockname(struct socket *sock, struct sockaddr *addr) { return sock->ops->getname(sock, addr, 0); }
int kernel_getpeername(struct socket *sock, struct sockaddr *addr) { return sock->ops->getname(sock, addr, 1); }
int kernel_sock_shutdown(struct socket *sock, int how) { return sock->ops->shutdown(sock, how); }

u32 kernel_sock_ip_overhead(struct sock *sk) {
  if (!sk) return 0;
  switch (sk->common.family) {
  case AF_INET:
    // The fixed IPv4 header plus options: 12 bytes of options give 32.
    return 20 + ip_sock_options_len(sk);
  case AF_INET6:
    // The IPv6 options are read from full sockets alone; the small request and time-wait forms do
    // not have those fields.
    return 40 + (sk_fullsock(sk) ? ipv6_sock_txoptions_len(sk) : 0);
  default:
    return 0;
  }
}

// Returns -1 when nobody asked for signals and 0 otherwise, even if the case below decides to send
// none.
int sock_wake_async(struct socket_wq *wq, int how, int band) {
  if (!wq || !wq->fasync_list) return -1;
  switch (how) {
  case SOCK_WAKE_WAITD:
    // A reader already waiting for data is woken in the normal way and needs no signal.
    if (test_bit(SOCKWQ_ASYNC_WAITDATA, &wq->flags)) break;
    kill_fasync(&wq->fasync_list, SIGIO, band);
    break;
  case SOCK_WAKE_SPACE:
    // Signals after a sender has run out of room, and clears the mark so that one shortage gives
    // one signal.
    if (!test_and_clear_bit(SOCKWQ_ASYNC_NOSPACE, &wq->flags)) break;
    kill_fasync(&wq->fasync_list, SIGIO, band);
    break;
  case SOCK_WAKE_IO:
    kill_fasync(&wq->fasync_list, SIGIO, band);
    break;
  case SOCK_WAKE_URG:
    kill_fasync(&wq->fasync_list, SIGURG, band);
    break;
  }
  return 0;
}

// The count of the namespace the file belongs to, not the reader's.
void sock_sockstat_line(struct seq_file *seq) {
  seq_printf(seq, "sockets: used %d\n", sock_inuse_get(seq_file_single_net(seq)));
}

// ---- start-up ----------------------------------------------------------------------------------------------

static int __init sock_init(void) {
  int err = net_sysctl_start();
  if (err) return err;
  skb_caches_init();
  // The cache must exist before kern_mount, which allocates the root inode from it. SLAB_PANIC
  // stops the boot on failure, so the result is not checked.
  sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(struct socket_alloc), 0,
                                        SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT | SLAB_PANIC,
                                        socket_inode_init_once);
  err = register_filesystem(&sock_fs_type);
  if (err) return err;
  sock_mnt = kern_mount(&sock_fs_type);
  if (IS_ERR(sock_mnt)) {
    err = (int)PTR_ERR(sock_mnt);
    unregister_filesystem(&sock_fs_type);
    return err;
  }
  err = netfilter_start();
  if (err) return err;
  return ptp_classifier_init();
}
// Core initcalls run ahead of the later levels, so the mount is ready for code there that creates
// sockets.
core_initcall(sock_init);
