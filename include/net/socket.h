// Sockets as files: the file-level `socket` that lives in a "sockfs" inode,
// the family table every socket call goes through (`proto_ops`), the
// address-family registry, the kernel-side message record of every send and
// receive, and the socket operations offered to kernel code.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/fs.h"
#include "nolvo/rcupdate.h"
#include "nolvo/socket.h"
#include "nolvo/types.h"

#ifndef __user
#define __user
#endif
#include "nolvo/uio.h"
#include "nolvo/wait.h"

struct fasync_entry;
struct file;
struct inode;
struct kiocb;
struct module;
struct page;
struct pipe_info;
struct poll_table;
struct seq_file;
struct sock;
struct skbuff;
struct vm_area_struct;
struct net_namespace;

// ---- numbers -----------------------------------------------------------------------------------

// Socket types (the low 4 bits of the creating call's type argument).
inline constexpr int SOCK_STREAM = 1;
inline constexpr int SOCK_DGRAM = 2;
inline constexpr int SOCK_RAW = 3;
inline constexpr int SOCK_RDM = 4;
inline constexpr int SOCK_SEQPACKET = 5;
inline constexpr int SOCK_DCCP = 6;
inline constexpr int SOCK_PACKET = 10;
inline constexpr int SOCK_MAX = 11;
inline constexpr int SOCK_TYPE_MASK = 0xf;
// Descriptor flags carried in the type argument.
inline constexpr int SOCK_NONBLOCK = 0x800;
inline constexpr int SOCK_CLOEXEC = 0x80000;

// Socket states of the file-level socket.
inline constexpr int SS_FREE = 0;
inline constexpr int SS_UNCONNECTED = 1;
inline constexpr int SS_CONNECTING = 2;
inline constexpr int SS_CONNECTED = 3;
inline constexpr int SS_DISCONNECTING = 4;

// Message flags.
inline constexpr unsigned int MSG_OOB = 0x1;
inline constexpr unsigned int MSG_PEEK = 0x2;
inline constexpr unsigned int MSG_DONTROUTE = 0x4;
inline constexpr unsigned int MSG_CTRUNC = 0x8;
inline constexpr unsigned int MSG_TRUNC = 0x20;
inline constexpr unsigned int MSG_DONTWAIT = 0x40;
inline constexpr unsigned int MSG_EOR = 0x80;
inline constexpr unsigned int MSG_WAITALL = 0x100;
inline constexpr unsigned int MSG_NOSIGNAL = 0x4000;
inline constexpr unsigned int MSG_ERRQUEUE = 0x2000;
inline constexpr unsigned int MSG_MORE = 0x8000;
inline constexpr unsigned int MSG_WAITFORONE = 0x10000;
inline constexpr unsigned int MSG_SENDPAGE_NOTLAST = 0x20000;
inline constexpr unsigned int MSG_BATCH = 0x40000;
inline constexpr unsigned int MSG_CMSG_CLOEXEC = 0x40000000;

// Shutdown directions.
inline constexpr int SHUT_RD = 0;
inline constexpr int SHUT_WR = 1;
inline constexpr int SHUT_RDWR = 2;

// The socket option level of the generic options.
inline constexpr int SOL_SOCKET = 1;

// Poll bit of busy polling (asked for by the poller, reported back).
inline constexpr unsigned int POLL_BUSY_LOOP_BIT = 0x8000;

// ---- the file-level socket ----------------------------------------------------------------------

// Bits of a wait record's async flags.
inline constexpr unsigned int SOCKWQ_ASYNC_NOSPACE = 0;   // a writer wants SIGIO when space returns
inline constexpr unsigned int SOCKWQ_ASYNC_WAITDATA = 1;  // a reader is waiting for data

// The socket's waiters and asynchronous-notification list.
struct socket_wq {
  struct wait_queue_head wait;
  struct fasync_entry *fasync_list;
  unsigned long flags;  // SOCKWQ_ASYNC_*
  struct rcu_entry rcu;
};

// Socket-level bits of `flags` (socket::flags).
inline constexpr unsigned int SOCK_NOSPACE = 2;     // a sender found no buffer space
inline constexpr unsigned int SOCK_PASSCRED = 3;
inline constexpr unsigned int SOCK_PASSSEC = 4;

struct proto_ops;

struct socket {
  int state;                      // SS_*
  short type;                     // SOCK_*
  unsigned long flags;            // SOCK_NOSPACE, SOCK_PASS*
  struct file *file;
  struct sock *sk;
  const struct proto_ops *ops;
  struct socket_wq wq;
};

// A socket and its inode are one object: the inode follows the socket.
struct socket_alloc {
  struct socket socket;
  struct inode vfs_inode;
};
static inline struct socket *SOCKET_I(struct inode *inode) {
  return &container_of(inode, struct socket_alloc, vfs_inode)->socket;
}
static inline struct inode *SOCK_INODE(struct socket *sock) {
  return &container_of(sock, struct socket_alloc, socket)->vfs_inode;
}

// ---- the kernel-side message ---------------------------------------------------------------------

// What every send and receive passes down.
struct sock_msg {
  void *name;                 // peer address (a 128-byte kernel buffer) or null
  int namelen;
  struct iov_iter iter;       // the data
  union {
    void *control;            // kernel control buffer
    void __user *control_user;
  };
  bool control_is_user;
  size_t controllen;
  unsigned int flags;         // MSG_*
  struct kiocb *iocb;         // optional
};

// The message header of the message calls (user ABI).
struct sock_msg_header {
  void __user *name;          // peer address buffer, or 0
  int namelen;
  struct iovec __user *iov;   // 8-byte entries
  u32 iovlen;
  void __user *control;
  u32 controllen;             // rewritten on receive with the length used
  u32 flags;                  // rewritten on receive with the result flags
};
static_assert(sizeof(struct sock_msg_header) == 28, "user ABI record");
static_assert(__builtin_offsetof(struct sock_msg_header, controllen) == 20, "user ABI record");
static_assert(__builtin_offsetof(struct sock_msg_header, flags) == 24, "user ABI record");

// One entry of the multiple-message calls (user ABI): the bytes sent or
// received for it follow the header.
struct sock_multi_msg_entry {
  struct sock_msg_header hdr;
  u32 len;
};
static_assert(sizeof(struct sock_multi_msg_entry) == 32, "user ABI record");

// A socket option value: the user's buffer, or a kernel copy.
struct sockopt_value {
  union {
    void *kernel;
    void __user *user;
  };
  bool is_kernel;
};
// Copies len bytes of an option value: 0 or -EFAULT.
int sockopt_copy_in(void *dst, struct sockopt_value v, unsigned int len);

// ---- the family table ----------------------------------------------------------------------------

// Bit 0 of `flags`: this family's control messages are plain data.
inline constexpr unsigned int PROTO_CMSG_DATA_ONLY = 0x1;

// An in-kernel reader's progress: the bytes it still wants (the actor
// lowers `count`; reading stops at 0), what it wrote and its private data.
struct read_descriptor {
  size_t written;
  size_t count;
  union {
    void *data;
  } arg;
  int error;
};
typedef int (*sk_read_actor_t)(struct read_descriptor *desc, struct skbuff *skb, unsigned int offset, size_t len);

// A family's socket calls.  Slots a family does not support hold the
// sock_no_ defaults (or stay empty where the caller allows it).
struct proto_ops {
  int family;
  unsigned int flags;
  struct module *owner;
  int (*release)(struct socket *sock);
  int (*bind)(struct socket *sock, struct sockaddr *addr, int len);
  int (*connect)(struct socket *sock, struct sockaddr *addr, int len, int flags);
  int (*socketpair)(struct socket *a, struct socket *b);
  int (*accept)(struct socket *sock, struct socket *newsock, int flags, bool kern);
  // peer: 0 local, 1 peer, 2 peer for accept; the address length or an error.
  int (*getname)(struct socket *sock, struct sockaddr *addr, int peer);
  unsigned int (*poll)(struct file *file, struct socket *sock, struct poll_table *table);
  int (*ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
  int (*gettstamp)(struct socket *sock, void __user *buf, bool timeval, bool time32);
  int (*listen)(struct socket *sock, int backlog);
  int (*shutdown)(struct socket *sock, int how);
  int (*setsockopt)(struct socket *sock, int level, int optname, struct sockopt_value optval, unsigned int optlen);
  int (*getsockopt)(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
  void (*show_fdinfo)(struct seq_file *m, struct socket *sock);
  int (*sendmsg)(struct socket *sock, struct sock_msg *msg, size_t len);
  int (*recvmsg)(struct socket *sock, struct sock_msg *msg, size_t len, int flags);
  int (*mmap)(struct file *file, struct socket *sock, struct vm_area_struct *area);
  ssize_t (*sendpage)(struct socket *sock, struct page *page, int offset, size_t size, int flags);
  ssize_t (*splice_read)(struct socket *sock, loff_t *ppos, struct pipe_info *pipe, size_t len, unsigned int flags);
  int (*set_peek_off)(struct sock *sk, int val);
  int (*peek_len)(struct socket *sock);
  int (*read_sock)(struct sock *sk, struct read_descriptor *desc, sk_read_actor_t actor);
  int (*sendpage_locked)(struct sock *sk, struct page *page, int offset, size_t size, int flags);
  int (*sendmsg_locked)(struct sock *sk, struct sock_msg *msg, size_t size);
  int (*set_rcvlowat)(struct sock *sk, int val);
};
static_assert(__builtin_offsetof(struct proto_ops, release) == 3 * 4);
static_assert(__builtin_offsetof(struct proto_ops, getname) == 8 * 4);
static_assert(__builtin_offsetof(struct proto_ops, gettstamp) == 11 * 4);
static_assert(__builtin_offsetof(struct proto_ops, sendmsg) == 17 * 4);
static_assert(__builtin_offsetof(struct proto_ops, set_peek_off) == 22 * 4);
static_assert(sizeof(struct proto_ops) == 28 * 4);

// One entry of the address-family registry.
struct socket_family {
  int family;
  int (*create)(struct net_namespace *net, struct socket *sock, int protocol, int kern);
  struct module *owner;
};

// Families 0..AF_MAX-1, read under RCU.
extern struct socket_family *net_family_table[AF_MAX];

// ---- the registry and the ready-made operations -----------------------------------------------------

// 0, -EEXIST, or -ENOBUFS for a number outside 0..AF_MAX-1.
int sock_register(const struct socket_family *ops);
void sock_unregister(int family);
bool sock_family_is_registered(int family);

int sock_no_bind(struct socket *sock, struct sockaddr *addr, int len);
int sock_no_connect(struct socket *sock, struct sockaddr *addr, int len, int flags);
int sock_no_socketpair(struct socket *a, struct socket *b);
int sock_no_accept(struct socket *sock, struct socket *newsock, int flags, bool kern);
int sock_no_getname(struct socket *sock, struct sockaddr *addr, int peer);
int sock_no_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int sock_no_listen(struct socket *sock, int backlog);
int sock_no_shutdown(struct socket *sock, int how);
int sock_no_sendmsg(struct socket *sock, struct sock_msg *msg, size_t len);
int sock_no_sendmsg_locked(struct sock *sk, struct sock_msg *msg, size_t len);
int sock_no_recvmsg(struct socket *sock, struct sock_msg *msg, size_t len, int flags);
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *area);
ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int sock_no_sendpage_locked(struct sock *sk, struct page *page, int offset, size_t size, int flags);
int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
int sock_common_setsockopt(struct socket *sock, int level, int optname, struct sockopt_value optval,
                           unsigned int optlen);
int sock_common_recvmsg(struct socket *sock, struct sock_msg *msg, size_t size, int flags);

// ---- sockets and their files -------------------------------------------------------------------------

extern const struct file_ops socket_file_ops;

// A socket of the caller's namespace (kern 0), of the given one (kern 1).
int sock_create(int family, int type, int protocol, struct socket **res);
int sock_create_kern(struct net_namespace *net, int family, int type, int protocol, struct socket **res);
int __sock_create(struct net_namespace *net, int family, int type, int protocol, struct socket **res, int kern);
// A bare socket of the type: no family, no sock (-ENOMEM without an inode).
int sock_create_lite(int family, int type, int protocol, struct socket **res);
struct socket *sock_alloc(void);
// The socket's file (the name: its proto's, "" without a sock); on failure
// the socket is released and an error pointer returned.
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname);
void sock_release(struct socket *sock);
// The socket of a socket file, else null with -ENOTSOCK in *err.
struct socket *sock_from_file(struct file *file, int *err);
// With a file reference the caller drops with sockfd_put.
struct socket *sockfd_lookup(int fd, int *err);
static inline void sockfd_put(struct socket *sock);

int sock_sendmsg(struct socket *sock, struct sock_msg *msg);
int sock_recvmsg(struct socket *sock, struct sock_msg *msg, int flags);
int kernel_sendmsg(struct socket *sock, struct sock_msg *msg, struct kvec *vec, size_t num, size_t len);
int kernel_recvmsg(struct socket *sock, struct sock_msg *msg, struct kvec *vec, size_t num, size_t len, int flags);
int kernel_sendmsg_locked(struct sock *sk, struct sock_msg *msg, struct kvec *vec, size_t num, size_t len);
ssize_t kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int kernel_sendpage_locked(struct sock *sk, struct page *page, int offset, size_t size, int flags);
int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen);
int kernel_listen(struct socket *sock, int backlog);
int kernel_accept(struct socket *sock, struct socket **newsock, int flags);
int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags);
int kernel_getsockname(struct socket *sock, struct sockaddr *addr);
int kernel_getpeername(struct socket *sock, struct sockaddr *addr);
int kernel_sock_shutdown(struct socket *sock, int how);
u32 kernel_sock_ip_overhead(struct sock *sk);

// Asynchronous notification: how 0 I/O possible, 1 readable unless a
// reader waits, 2 writable when a writer asked, 3 urgent data.
inline constexpr int SOCK_WAKE_IO = 0;
inline constexpr int SOCK_WAKE_WAITD = 1;
inline constexpr int SOCK_WAKE_SPACE = 2;
inline constexpr int SOCK_WAKE_URG = 3;
int sock_wake_async(struct socket_wq *wq, int how, int band);

// The ioctl hooks of the bridge, VLAN and DLCI code.
void brioctl_set(int (*hook)(struct net_namespace *net, unsigned int cmd, void __user *arg));
void vlan_ioctl_set(int (*hook)(struct net_namespace *net, void __user *arg));
void dlci_ioctl_set(int (*hook)(unsigned int cmd, void __user *arg));

// The steps the asynchronous I/O engine takes for its socket requests:
// importing a user header (for receiving, the user's name pointer goes to
// *uaddr), sending or receiving an imported message, and accept on an open
// file with the engine's file flags and open-file limit.
int sock_import_send_msghdr(struct sock_msg *kmsg, const struct sock_msg_header __user *umsg, struct iovec **iov);
int sock_import_recv_msghdr(struct sock_msg *kmsg, const struct sock_msg_header __user *umsg, void __user **uaddr,
                            struct iovec **iov);
int sock_sendmsg_prepared(struct socket *sock, struct sock_msg *msg, unsigned int flags);
int sock_recvmsg_prepared(struct socket *sock, struct sock_msg *msg, struct sock_msg_header __user *umsg,
                          void __user *uaddr, unsigned int flags);
long sock_accept_file(struct file *file, unsigned int file_flags, void __user *upeer_sockaddr,
                      int __user *upeer_addrlen, int flags, unsigned long nofile);

// A socket file that changed hands takes the receiver's control-group data
// (nothing for other files).
void sock_update_owner_data(struct file *file);

// The "sockets: used %d" line of the IPv4 statistics file.
void sock_sockstat_line(struct seq_file *seq);

#include "nolvo/file.h"
static inline void sockfd_put(struct socket *sock) { fput(sock->file); }
