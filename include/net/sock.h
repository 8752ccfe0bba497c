// The generic socket object: the protocol-side `sock` every family builds
// on (its queues, buffer limits, memory counters, callbacks and the owner
// lock that serialises process-context users against the receive path),
// the transport protocol descriptor `proto` and its registry, and the
// memory charges of socket buffers.
#pragma once

#include "net/net_namespace.h"
#include "net/skbuff.h"
#include "net/socket.h"
#include "nolvo/atomic.h"
#include "nolvo/atomic64.h"
#include "nolvo/bitops.h"
#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/once.h"
#include "nolvo/rbtree.h"
#include "nolvo/page_frag.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/wait.h"

struct cred;
struct kmem_cache;
struct mem_cgroup;
struct module;
struct page;
struct pid;
struct route_dst;
struct seq_file;
struct sk_filter;
struct sock_reuseport_group;
struct bpf_local_storage;
struct xfrm_policy;
struct request_sock_kind;
struct timewait_sock_kind;
struct proto;

// ---- the common part --------------------------------------------------------------------------------

// The head shared with short-lived connection records (TIME-WAIT, requests).
struct sock_common {
  __be32 dest_addr;
  __be32 bound_addr;
  u32 hash;
  __be16 dest_port;
  u16 local_port;
  u16 family;
  u8 state;                      // 7 closed at creation, 10 listening; 6 and 12: not a full sock
  u8 reuse : 4;
  u8 reuseport : 1;
  u8 ipv6_only : 1;
  u8 holds_net_ref : 1;          // counted in the namespace's sockets, holds a namespace reference
  int bound_ifindex;
  struct hlist_node bind_link;
  struct proto *proto;           // in use
  struct net_namespace *net;
  u8 v6_dest_addr[16];
  u8 v6_bound_addr[16];
  atomic64_t cookie;
  unsigned long flags;           // sk_flag bits
  // Neither cleared by allocation nor copied by a clone: lookups under RCU
  // on a reused object still see a valid chain end.
  struct hlist_node hash_link;
  u16 tx_queue;                  // 0xffff: none
  int incoming_cpu;              // -1: none
  refcount_t refcnt;
};

// Protocol states the core tests.
inline constexpr u8 TCP_ESTABLISHED = 1;
inline constexpr u8 TCP_TIME_WAIT = 6;
inline constexpr u8 TCP_CLOSE = 7;
inline constexpr u8 TCP_LISTEN = 10;
inline constexpr u8 TCP_NEW_SYN_RECV = 12;

// Bit numbers of the flags word.
enum class sk_flag : unsigned int {
  dead = 0,                 // orphaned: no process uses it
  done = 1,                 // the peer finished sending
  urg_inline = 2,
  keepalive = 3,
  linger = 4,
  broadcast = 6,
  timestamp = 7,            // software receive time stamps (counts towards the system-wide switch)
  zapped = 8,
  use_write_queue = 9,      // sock_wfree does not call write_space
  debug = 10,
  rcv_tstamp = 11,
  rcv_tstamp_ns = 12,
  local_route = 13,
  memalloc = 14,            // may use the emergency reserves
  timestamping_rx_sw = 15,
  fasync = 16,              // the wait record's async flags are kept
  rxq_ovfl = 17,            // report receive-queue drop counts
  zerocopy = 18,
  wifi_status = 19,
  nofcs = 20,
  filter_locked = 21,
  select_err_queue = 22,
  rcu_free = 23,            // freed after a grace period
  txtime = 24,
  tstamp_new = 26,
};

// Bits of user_locks.
inline constexpr u8 SOCK_SNDBUF_LOCK = 0x1;
inline constexpr u8 SOCK_RCVBUF_LOCK = 0x2;
inline constexpr u8 SOCK_BINDADDR_LOCK = 0x4;
inline constexpr u8 SOCK_BINDPORT_LOCK = 0x8;

// Shutdown bits.
inline constexpr u8 RCV_SHUTDOWN = 0x1;
inline constexpr u8 SEND_SHUTDOWN = 0x2;

// The owner lock: process-context users own the sock, softirq receivers
// take only the spin lock and queue to the backlog while it is owned.
struct sock_owner_lock {
  spinlock_t slock;
  int owned;
  struct wait_queue_head wq;
};

// Tags in the two low bits of cgroup_data's high half (the group's half):
// the socket carries a net_cls class id and its group reads as the default
// root group; the socket holds no group references.
inline constexpr u32 SOCK_CGROUP_CLASSID = 0x1, SOCK_CGROUP_NO_REFS = 0x2, SOCK_CGROUP_TAGS = 0x3;

struct sock {
  struct sock_common common;
  struct sock_owner_lock owner_lock;
  atomic_t drops;
  int rcvlowat;
  struct skb_queue error_queue;
  struct skb_queue receive_queue;
  struct skbuff *rx_skb_cache;       // one used-up receive buffer, freed later ("tcp_rx_skb_cache")
  struct {
    atomic_t recv_mem;               // bytes of receive buffers charged
    int len;                         // bytes queued on the backlog
    struct skbuff *head;
    struct skbuff *tail;
  } backlog;
  int prepaid_mem;                   // bytes reserved from the protocol's pool
  unsigned int busy_poll_usec;
  unsigned int napi_id;
  int recv_buf;
  struct sk_filter *filter;
  struct socket_wq *wait_record;
  struct xfrm_policy *xfrm_policy[2];
  struct route_dst *rx_dst;
  struct route_dst *dst_cache;
  atomic_t option_mem;
  int send_buf;
  int queued_send;
  refcount_t send_mem;               // transmit bytes in flight + 1
  struct skbuff *send_head;
  struct skb_queue write_queue;
  struct rb_tree_root rtx_queue;     // sent, not yet acknowledged stream buffers, by sequence
  struct skbuff *tx_skb_cache;       // one emptied send buffer kept for reuse ("tcp_tx_skb_cache")
  int peek_offset;
  u32 write_pending;
  u32 dst_pending_confirm;
  u32 pacing_status;
  long send_timeout;
  struct wheel_timer timer;
  u32 priority;
  u32 mark;
  u32 pacing_rate;
  u32 max_pacing_rate;
  struct page_frag frag;
  u64 route_caps;
  u64 route_nocaps;
  u64 route_forced_caps;
  u32 gso_type;
  unsigned int gso_max_size;
  gfp_t allocation;
  u32 tx_hash;
  u32 rx_hash;                       // hash of the last segment received
  u8 kern_sock : 1;
  u8 no_check_tx : 1;
  u8 no_check_rx : 1;
  u8 user_locks : 4;
  u8 pacing_shift;
  u16 type;
  u16 protocol;
  u16 gso_max_segs;
  long linger_time;
  struct proto *proto_creator;       // the proto the object came from
  spinlock_t callback_lock;          // socket, wait_record and the callbacks
  int pending_error;
  int soft_error;
  u32 ack_backlog;
  u32 max_ack_backlog;
  u32 uid;
  struct pid *peer_pid;
  const struct cred *peer_cred;
  long recv_timeout;
  s64 rx_stamp;                      // -1000000000: none yet; 0: take the time when asked
  u32 rx_stamp_seq;
  u16 tsflags;
  u8 shutdown;
  u32 tskey;
  atomic_t zckey;
  u8 clockid;
  u8 txtime_deadline_mode : 1;
  u8 txtime_report_errors : 1;
  struct socket *socket;
  void *user_data;                   // bit 0: a clone does not copy it
  u64 cgroup_data;                   // class id (low half), group and tags (high half)
  struct mem_cgroup *memcg;
  void (*state_change)(struct sock *sk);
  void (*data_ready)(struct sock *sk);
  void (*write_space)(struct sock *sk);
  void (*error_report)(struct sock *sk);
  int (*backlog_rcv)(struct sock *sk, struct skbuff *skb);
  void (*destruct)(struct sock *sk);
  struct sock_reuseport_group *reuseport_group;
  struct bpf_local_storage *bpf_storage;
  struct rcu_entry rcu;
};

static inline bool sock_flag(const struct sock *sk, sk_flag f) {
  return (READ_ONCE(sk->common.flags) >> (unsigned int)f) & 1;
}
static inline void sock_set_flag(struct sock *sk, sk_flag f) { set_bit((unsigned int)f, &sk->common.flags); }
static inline void sock_reset_flag(struct sock *sk, sk_flag f) { clear_bit((unsigned int)f, &sk->common.flags); }
static inline void sock_valbool_flag(struct sock *sk, sk_flag f, bool on) {
  if (on)
    sock_set_flag(sk, f);
  else
    sock_reset_flag(sk, f);
}

static inline struct net_namespace *sock_net(const struct sock *sk) { return sk->common.net; }
// A full sock, not a TIME-WAIT or request record.
static inline bool sk_fullsock(const struct sock *sk) {
  return sk->common.state != TCP_TIME_WAIT && sk->common.state != TCP_NEW_SYN_RECV;
}

static inline void sock_hold(struct sock *sk) { refcount_inc(&sk->common.refcnt); }
void sk_free(struct sock *sk);
static inline void sock_put(struct sock *sk) {
  if (refcount_dec_and_test(&sk->common.refcnt)) sk_free(sk);
}
// Drops a reference the caller knows is not the last.
static inline void __sock_put(struct sock *sk) { refcount_dec(&sk->common.refcnt); }

// ---- the transport protocol descriptor -----------------------------------------------------------------

inline constexpr int SK_MEM_SEND = 0;
inline constexpr int SK_MEM_RECV = 1;
inline constexpr int SK_MEM_QUANTUM = 4096;
inline constexpr int SK_MEM_QUANTUM_SHIFT = 12;

// One transport protocol (UDP, raw, TCP ...).
struct proto {
  void (*close)(struct sock *sk, long timeout);
  int (*pre_connect)(struct sock *sk, struct sockaddr *addr, int addr_len);
  int (*connect)(struct sock *sk, struct sockaddr *addr, int addr_len);
  int (*disconnect)(struct sock *sk, int flags);
  struct sock *(*accept)(struct sock *sk, int flags, int *err, bool kern);
  int (*ioctl)(struct sock *sk, int cmd, unsigned long arg);
  int (*init)(struct sock *sk);
  void (*destroy)(struct sock *sk);
  void (*shutdown)(struct sock *sk, int how);
  int (*setsockopt)(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen);
  int (*getsockopt)(struct sock *sk, int level, int optname, char __user *optval, int __user *option);
  void (*keepalive)(struct sock *sk, int valbool);
  int (*sendmsg)(struct sock *sk, struct sock_msg *msg, size_t len);
  int (*recvmsg)(struct sock *sk, struct sock_msg *msg, size_t len, int noblock, int flags, int *addr_len);
  int (*sendpage)(struct sock *sk, struct page *page, int offset, size_t size, int flags);
  int (*bind)(struct sock *sk, struct sockaddr *addr, int addr_len);
  int (*bind_add)(struct sock *sk, struct sockaddr *addr, int addr_len);
  int (*backlog_rcv)(struct sock *sk, struct skbuff *skb);
  void (*release_cb)(struct sock *sk);
  int (*hash)(struct sock *sk);
  void (*unhash)(struct sock *sk);
  void (*rehash)(struct sock *sk);
  int (*get_port)(struct sock *sk, unsigned short snum);
  unsigned int inuse_idx;
  bool (*stream_memory_free)(const struct sock *sk, int wake);
  bool (*stream_memory_read)(const struct sock *sk);
  void (*enter_memory_pressure)(struct sock *sk);
  void (*leave_memory_pressure)(struct sock *sk);
  atomic_long_t *memory_allocated;   // in 4096-byte units
  atomic_long_t *sockets_allocated;
  unsigned long *memory_pressure;
  long *sysctl_mem;                  // low, pressure, high (units)
  int *sysctl_wmem;                  // minimum, default, maximum
  int *sysctl_rmem;
  u32 sysctl_wmem_offset;            // inside the namespace, used instead when not 0
  u32 sysctl_rmem_offset;
  int max_header;
  bool no_autobind;
  struct kmem_cache *slab;
  unsigned int obj_size;
  unsigned int slab_flags;
  unsigned int useroffset;
  unsigned int usersize;
  unsigned int *orphan_count;
  struct request_sock_kind *rsk_prot;
  struct timewait_sock_kind *twsk_prot;
  void *h;                           // the protocol's lookup tables
  struct module *owner;
  char name[32];
  struct list_head node;             // on proto_registry_list
  int (*diag_destroy)(struct sock *sk, int err);
};
static_assert(__builtin_offsetof(struct proto, backlog_rcv) == 17 * 4);
static_assert(__builtin_offsetof(struct proto, inuse_idx) == 23 * 4);
static_assert(__builtin_offsetof(struct proto, memory_allocated) == 28 * 4);
static_assert(__builtin_offsetof(struct proto, max_header) == 36 * 4);
static_assert(__builtin_offsetof(struct proto, slab) == 38 * 4);
static_assert(__builtin_offsetof(struct proto, owner) == 47 * 4);
static_assert(__builtin_offsetof(struct proto, name) == 48 * 4);
static_assert(__builtin_offsetof(struct proto, node) == 56 * 4);
static_assert(sizeof(struct proto) == 59 * 4);

// The request and TIME-WAIT record kinds of a connection protocol.
struct request_sock_kind {
  u16 family;
  unsigned int obj_size;
  struct kmem_cache *slab;
  char *slab_name;
  int (*rtx_syn_ack)(const struct sock *sk, void *req);
  void (*send_ack)(const struct sock *sk, struct skbuff *skb, void *req);
  void (*send_reset)(const struct sock *sk, struct skbuff *skb);
  void (*destructor)(void *req);
  void (*syn_ack_timeout)(const void *req);
};
struct timewait_sock_kind {
  struct kmem_cache *slab;
  char *slab_name;
  unsigned int obj_size;
  int (*unique)(struct sock *sk, struct sock *sktw, void *twp);
  void (*destructor)(struct sock *sk);
};

// 0, -ENOBUFS (a cache could not be made) or -ENOSPC (no in-use index left).
int proto_register(struct proto *prot, int alloc_slab);
void proto_unregister(struct proto *prot);

// The namespace's in-use counters.
void sock_prot_inuse_add(struct net_namespace *net, struct proto *prot, int val);
int sock_prot_inuse_get(struct net_namespace *net, struct proto *prot);
int sock_inuse_get(struct net_namespace *net);
void sock_inuse_add(struct net_namespace *net, int val);

// The walk of the "protocols" file (under proto_registry_mutex from start to stop).
struct seq_ops;
extern const struct seq_ops proto_seq_ops;

// The generic options (level SOL_SOCKET).
int sock_setsockopt(struct socket *sock, int level, int optname, struct sockopt_value optval, unsigned int optlen);
// Binds an owned socket to a device index (0 unbinds): 0, -EPERM or -EINVAL.
int sock_bindtoindex_locked(struct sock *sk, int ifindex);
// The pacing cap (~0u: none); asking for one turns pacing on, the current rate is cut down to it.
void sock_set_max_pacing_rate(struct sock *sk, u32 rate);
// Sets sk_flag::timestamp or sk_flag::timestamping_rx_sw, counting the sock
// once towards the system-wide receive-stamp switch.
void sock_enable_timestamp(struct sock *sk, sk_flag f);
int sock_getsockopt_generic(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);

// The generic options' effects for kernel users, each under the owner lock.
// A time-out from a user time value in the old or new layout: 0, -EINVAL,
// -EFAULT or -EDOM.
int sock_set_timeout(long *timeo, struct sockopt_value v, unsigned int optlen, bool old_layout);
void sock_set_reuseaddr(struct sock *sk);
void sock_set_reuseport(struct sock *sk);
void sock_no_linger(struct sock *sk);
void sock_set_priority(struct sock *sk, u32 priority);
// 1..21474834 seconds; any other value: no time-out.
void sock_set_sndtimeo(struct sock *sk, s64 secs);
void sock_set_keepalive(struct sock *sk);
void sock_set_rcvbuf(struct sock *sk, int bytes);
void sock_set_mark(struct sock *sk, u32 mark);
int sock_bindtoindex(struct sock *sk, int ifindex, bool lock_sk);
void sock_enable_timestamps(struct sock *sk);

int sock_bind_add(struct sock *sk, struct sockaddr *addr, int addr_len);
int sk_set_peek_off(struct sock *sk, int val);

// ---- creation, cloning and freeing ---------------------------------------------------------------------

// Net settings the sockets start with ("net.core").
extern int sysctl_wmem_default, sysctl_rmem_default, sysctl_wmem_max, sysctl_rmem_max, sysctl_optmem_max;
extern unsigned int sysctl_net_busy_read;
inline constexpr int SOCK_MIN_SNDBUF = 4480;
inline constexpr int SOCK_MIN_RCVBUF = 2240;

struct sock *sk_alloc(struct net_namespace *net, int family, gfp_t priority, struct proto *prot, int kern);
void sock_init_data(struct socket *sock, struct sock *sk);
// Returned with its spin lock held (released by the caller), or null.
struct sock *sk_clone_lock(const struct sock *sk, gfp_t priority);
void sk_free_unlock_clone(struct sock *sk);
void sk_common_release(struct sock *sk);
// The last send_mem unit went: free the object.
void sk_final_free(struct sock *sk);
// Destructs and frees now, or after a grace period for socks read under RCU.
void sk_destruct_dispatch(struct sock *sk);

// Default callbacks.
void sock_default_wakeup(struct sock *sk);
void sock_default_readable(struct sock *sk);
void sock_default_write_space(struct sock *sk);
void sock_default_error_report(struct sock *sk);
void sock_default_destruct(struct sock *sk);
void sk_send_sigurg(struct sock *sk);

// ---- the owner lock ------------------------------------------------------------------------------------------

void lock_sock_nested(struct sock *sk, int subclass);
static inline void lock_sock(struct sock *sk) { lock_sock_nested(sk, 0); }
void release_sock(struct sock *sk);
// True when the slow path was taken (the sock is owned); false with the
// spin lock held and bottom halves disabled.
bool lock_sock_fast(struct sock *sk);
static inline void unlock_sock_fast(struct sock *sk, bool slow) {
  if (slow) {
    release_sock(sk);
  } else {
    spin_unlock(&sk->owner_lock.slock);
    local_bh_enable();
  }
}
void sock_backlog_flush(struct sock *sk);
// Runs the backlog of an owned socket without giving up ownership; called
// and returns with the spin lock held and bottom halves disabled.  The lock
// is dropped, and bottom halves enabled, while each batch runs: input that
// comes meanwhile joins the backlog and is run too.
void sock_backlog_drain(struct sock *sk);
static inline bool sock_owned_by_user(const struct sock *sk) { return sk->owner_lock.owned; }

// ---- receiving ------------------------------------------------------------------------------------------------

int __sk_backlog_rcv(struct sock *sk, struct skbuff *skb);
static inline int sk_backlog_rcv(struct sock *sk, struct skbuff *skb) {
  if (sock_flag(sk, sk_flag::memalloc) && skb->from_reserves) return __sk_backlog_rcv(sk, skb);
  return sk->backlog_rcv(sk, skb);
}
int __sk_receive_skb(struct sock *sk, struct skbuff *skb, const int nested, unsigned int trim_cap, bool refcounted);
static inline int sk_receive_skb(struct sock *sk, struct skbuff *skb, const int nested) {
  return __sk_receive_skb(sk, skb, nested, 1, true);
}
int sock_queue_rcv_skb(struct sock *sk, struct skbuff *skb);
int __sock_queue_rcv_skb(struct sock *sk, struct skbuff *skb);
bool sk_wait_data(struct sock *sk, long *timeo, const struct skbuff *skb);

// ---- timers, cached route, capabilities and the rest ---------------------------------------------------------

void sk_reset_timer(struct sock *sk, struct wheel_timer *timer, unsigned long expires);
void sk_stop_timer(struct sock *sk, struct wheel_timer *timer);
void sk_stop_timer_sync(struct sock *sk, struct wheel_timer *timer);
// The cached route: unreferenced (under RCU or the socket lock) or with a
// reference; set and reset release the previous one.
struct route_dst *__sk_dst_get(struct sock *sk);
struct route_dst *sk_dst_get(struct sock *sk);
void __sk_dst_set(struct sock *sk, struct route_dst *dst);
void sk_dst_set(struct sock *sk, struct route_dst *dst);
void __sk_dst_reset(struct sock *sk);
void sk_dst_reset(struct sock *sk);
// The cached route when still valid; a stale one is dropped (none).
struct route_dst *__sk_dst_check(struct sock *sk, u32 cookie);
struct route_dst *sk_dst_check(struct sock *sk, u32 cookie);
// Caches the route (its reference passes to the sock) and takes the device's offload capabilities.
void sk_setup_caps(struct sock *sk, struct route_dst *dst);
bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap);
bool sk_capable(const struct sock *sk, int cap);
bool sk_net_capable(const struct sock *sk, int cap);
u32 sock_i_uid(struct sock *sk);
unsigned long sock_i_ino(struct sock *sk);
bool sk_mc_loop(struct sock *sk);
bool sk_busy_loop_end(void *p, unsigned long start_time);
void sk_set_memalloc(struct sock *sk);
void sk_clear_memalloc(struct sock *sk);
u64 sock_cookie_get_or_assign(struct sock *sk);
int sock_classid_update_file(const void *v, struct file *file, unsigned int fd);
void sock_efree(struct skbuff *skb);
void sock_pfree(struct skbuff *skb);

// The pending error (positive), taken and cleared.
static inline int sock_error(struct sock *sk) {
  if (likely(!READ_ONCE(sk->pending_error))) return 0;
  return -__atomic_exchange_n(&sk->pending_error, 0, __ATOMIC_SEQ_CST);
}
static inline long sock_sndtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->send_timeout; }
static inline long sock_rcvtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->recv_timeout; }

// The sock's wait queue, or null when orphaned.
static inline struct wait_queue_head *sk_sleep(struct sock *sk) {
  return sk->wait_record ? &sk->wait_record->wait : nullptr;
}
static inline bool skwq_has_sleeper(struct socket_wq *wq) { return wq && waitqueue_active(&wq->wait); }

// ---- memory accounting ------------------------------------------------------------------------------------

// Counts the socks that may use the emergency reserves.
extern struct static_key memalloc_socks_key;
static inline bool sk_memalloc_socks(void) { return static_key_enabled(&memalloc_socks_key); }

static inline bool sk_has_account(const struct sock *sk) { return sk->common.proto->memory_allocated != nullptr; }
static inline int sk_mem_pages(int amt) { return (amt + SK_MEM_QUANTUM - 1) >> SK_MEM_QUANTUM_SHIFT; }

int __sk_mem_raise_allocated(struct sock *sk, int size, int amt, int kind);
int __sk_mem_schedule(struct sock *sk, int size, int kind);
void __sk_mem_reduce_allocated(struct sock *sk, int amount);
void __sk_mem_reclaim(struct sock *sk, int amount);

// The protocol's minimum receive and send buffers.
int sk_get_rmem0(const struct sock *sk, const struct proto *proto);
int sk_get_wmem0(const struct sock *sk, const struct proto *proto);
void sk_enter_memory_pressure(struct sock *sk);
void sk_leave_memory_pressure(struct sock *sk);
bool sk_under_memory_pressure(const struct sock *sk);

static inline bool sk_rmem_schedule(struct sock *sk, struct skbuff *skb, int size) {
  if (!sk_has_account(sk)) return true;
  return size <= sk->prepaid_mem || __sk_mem_schedule(sk, size, SK_MEM_RECV) ||
         skb->from_reserves;
}
static inline bool sk_wmem_schedule(struct sock *sk, int size) {
  if (!sk_has_account(sk)) return true;
  return size <= sk->prepaid_mem || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}
static inline void sk_mem_charge(struct sock *sk, int size) {
  if (sk_has_account(sk)) sk->prepaid_mem -= size;
}
// The reserve is bounded: at 2 MiB prepaid, 1 MiB goes back at once.
static inline void sk_mem_uncharge(struct sock *sk, int size) {
  if (!sk_has_account(sk)) return;
  sk->prepaid_mem += size;
  if (unlikely(sk->prepaid_mem >= 1 << 21)) __sk_mem_reclaim(sk, 1 << 20);
}
static inline void sk_mem_reclaim(struct sock *sk) {
  if (sk_has_account(sk) && sk->prepaid_mem >= SK_MEM_QUANTUM) __sk_mem_reclaim(sk, sk->prepaid_mem);
}

static inline int sk_rmem_alloc_get(const struct sock *sk) { return atomic_read(&sk->backlog.recv_mem); }
static inline int sk_wmem_alloc_get(const struct sock *sk) { return (int)refcount_read(&sk->send_mem) - 1; }

// Runs and clears the buffer's destructor.
static inline void skb_orphan(struct skbuff *skb) {
  if (skb->destructor) {
    skb->destructor(skb);
    skb->destructor = nullptr;
    skb->sk = nullptr;
  }
}

void skb_set_owner_w(struct skbuff *skb, struct sock *sk);
void skb_set_owner_r(struct skbuff *skb, struct sock *sk);
void sock_wfree(struct skbuff *skb);
void sock_wfree_simple(struct skbuff *skb);
void sock_rfree(struct skbuff *skb);
void sock_ofree(struct skbuff *skb);
void skb_orphan_partial(struct skbuff *skb);

struct skbuff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
struct skbuff *sock_omalloc(struct sock *sk, unsigned long size, gfp_t priority);
struct skbuff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
                                    int *errcode, int max_page_order);
static inline struct skbuff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode) {
  return sock_alloc_send_pskb(sk, size, 0, noblock, errcode, 0);
}
void *sock_kmalloc(struct sock *sk, int size, gfp_t priority);
void sock_kfree_s(struct sock *sk, void *mem, int size);
void sock_kzfree_s(struct sock *sk, void *mem, int size);
bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t gfp);
// "high_order_alloc_disable": page fragments come in single pages only.
extern bool net_high_order_alloc_disable;
bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag);
// The page-fragment cache a sock's send data is copied into: the running
// task's when the sock's allocations may sleep and enter the file system
// (and draw on no reserves), else the sock's own.
struct page_frag *sk_page_frag(struct sock *sk);
// The send buffer moderated down to half the queued bytes (at least the minimum).
void sk_stream_moderate_sndbuf(struct sock *sk);

// recv_mem, recv_buf, send_mem - 1, send_buf, prepaid_mem, queued_send,
// option_mem, backlog length, drops.
inline constexpr int SK_MEMINFO_VARS = 9;
void sock_memory_info_fill(const struct sock *sk, u32 *meminfo);
