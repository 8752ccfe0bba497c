// Local sockets (family 1): the socket record, its name, the control area
// of its buffers, the name table and the in-flight accounting of passed
// files with its collector.
#pragma once

#include "net/scm.h"
#include "net/sock.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/path.h"
#include "nolvo/refcount.h"
#include "nolvo/spinlock.h"
#include "nolvo/wait.h"

// The local address (user ABI): family and up to 108 path bytes.
inline constexpr int UNIX_PATH_MAX = 108;
struct sockaddr_un {
  u16 sun_family;
  char sun_path[UNIX_PATH_MAX];
};
static_assert(sizeof(struct sockaddr_un) == 110, "user ABI record");

// A bound name, shared by a listener and the sockets it accepted.
struct unix_name {
  refcount_t refs;
  int len;                       // bytes of the address used
  unsigned int hash_slot;        // table slot; 256 for path names
  struct sockaddr_un addr[];     // `len` bytes used
};

inline constexpr unsigned int UNIX_HASH_SIZE = 256;

struct unix_sock {
  struct sock sk;                // first: a unix_sock is a sock
  struct unix_name *bound_name;
  struct path bound_path;
  struct sock *peer_sock;
  struct mutex iolock;
  struct mutex bindlock;
  long inflight_count;           // under the collector lock
  struct list_head gc_link;
  unsigned long gc_bits;
  struct wait_queue_head peer_wait;
  struct wait_entry peer_wake_entry;
  u32 passed_fd_count;
  struct socket_wq accepted_wait;
  struct hlist_node table_link;
};

static inline struct unix_sock *unix_sk(const struct sock *sk) { return (struct unix_sock *)sk; }

inline constexpr unsigned long UNIX_GC_CANDIDATE = 0;
inline constexpr unsigned long UNIX_GC_MAYBE_CYCLE = 1;

// The control area of a local buffer.
struct unix_cb {
  struct pid *pid;               // referenced
  u32 uid;
  u32 gid;
  struct passed_file_list *fp;
  u32 consumed;                  // bytes of a stream buffer already read
};
static_assert(sizeof(struct unix_cb) <= 48, "the buffer's control block");
static inline struct unix_cb *unix_cb_of(const struct skbuff *skb) { return (struct unix_cb *)skb->control_block; }

extern struct hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
extern spinlock_t unix_table_lock;
extern atomic_long_t unix_sock_count;
extern unsigned int unix_tot_inflight;
extern struct proto unix_proto;

// The used length of a name (3..110 bytes; a path's terminator is written
// after the given bytes) and, for abstract names, its hash; or -EINVAL.
int unix_check_name(struct sockaddr_un *addr, int len, unsigned int *hashp);
struct sock *unix_peer_get(struct sock *sk);
int unix_inq_len(struct sock *sk);
int unix_outq_len(struct sock *sk);
struct sock *unix_find_peer(struct net_namespace *net, struct sockaddr_un *addr, int len, int type,
                            unsigned int hash, int *err);
// Auto-binds an unbound socket (the automatic "%05x" names): 0 or an error.
int unix_autobind(struct socket *sock);
// Datagram peer bookkeeping shared by connect and send.
void unix_dgram_lost_peer(struct sock *sk, struct sock *other);
void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other);
int unix_peer_wake_arm(struct sock *sk, struct sock *other);
bool unix_recvq_full(const struct sock *sk);
void unix_state_double_lock(struct sock *a, struct sock *b);
void unix_state_double_unlock(struct sock *a, struct sock *b);
static inline void unix_state_lock(struct sock *sk) { spin_lock(&sk->owner_lock.slock); }
static inline void unix_state_unlock(struct sock *sk) { spin_unlock(&sk->owner_lock.slock); }
static inline bool unix_may_send(struct sock *sk, struct sock *osk) {
  return unix_sk(osk)->peer_sock == nullptr || unix_sk(osk)->peer_sock == sk;
}
long unix_wait_peer_space(struct sock *other, long timeo);

// Data transfer (the family tables' data slots).
int unix_stream_op_sendmsg(struct socket *sock, struct sock_msg *msg, size_t len);
ssize_t unix_stream_op_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int unix_stream_op_recvmsg(struct socket *sock, struct sock_msg *msg, size_t size, int flags);
ssize_t unix_stream_op_splice_read(struct socket *sock, loff_t *ppos, struct pipe_info *pipe, size_t len,
                                   unsigned int flags);
int unix_dgram_op_sendmsg(struct socket *sock, struct sock_msg *msg, size_t len);
int unix_dgram_op_recvmsg(struct socket *sock, struct sock_msg *msg, size_t size, int flags);
int unix_seqpacket_op_sendmsg(struct socket *sock, struct sock_msg *msg, size_t len);
int unix_seqpacket_op_recvmsg(struct socket *sock, struct sock_msg *msg, size_t size, int flags);
unsigned int unix_stream_op_poll(struct file *file, struct socket *sock, struct poll_table *wait);
unsigned int unix_dgram_op_poll(struct file *file, struct socket *sock, struct poll_table *wait);
void unix_sock_write_space(struct sock *sk);

// Passed files and the collector.
struct sock *unix_get_socket(struct file *file);
int unix_attach_fds(struct scm_record *scm, struct skbuff *skb);
void unix_detach_fds(struct scm_record *scm, struct skbuff *skb);
void unix_destruct_scm(struct skbuff *skb);
int unix_attach_cmsg(struct scm_record *scm, struct skbuff *skb, bool with_fds);
void unix_add_sender_creds(struct skbuff *skb, const struct socket *sock, const struct sock *other);
void unix_fd_inflight(struct user_struct *user, struct file *file);
void unix_fd_landed(struct user_struct *user, struct file *file);
void unix_gc_throttle(void);
void unix_collect_garbage(void);
// The receive side of a message's credentials and files.
void unix_deliver_scm(struct socket *sock, struct sock_msg *msg, struct scm_record *scm, unsigned int flags);
