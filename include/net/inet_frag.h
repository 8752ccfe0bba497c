// IP fragment queues: what IPv4 and IPv6 reassembly share.  A family
// describes its queue type once (`inet_frags`); each namespace keeps a
// fragment directory (`fqdir`): a resizable hash table of queues with a
// memory account and limits.  A queue collects the fragments of one
// datagram in a red-black tree of runs (fragments contiguous in offset that
// arrived in order; only a run's first fragment is in the tree), lives
// until it is joined, discarded or its timer fires, and is freed after an
// RCU grace period.
#pragma once

#include "net/route.h"
#include "net/skbuff.h"
#include "nolvo/atomic.h"
#include "nolvo/in6.h"
#include "nolvo/completion.h"
#include "nolvo/rbtree.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/rhashtable.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/workqueue.h"

struct net_namespace;
struct kmem_cache;
struct inet_frags;

// The IPv4 lookup key, compared bytewise.
struct ipv4_frag_key {
  __be32 saddr;
  __be32 daddr;
  u32 user;
  int vif;  // layer-3 master interface index
  __be16 id;
  u8 protocol;
  u8 pad;
};
static_assert(sizeof(struct ipv4_frag_key) == 20, "hashed as five words");

// Reassembly users of IPv4: local delivery, router-alert delivery, and the
// ranges whose time-outs send no error toward a non-local route.
inline constexpr u32 IP_DEFRAG_LOCAL_DELIVER = 0, IP_DEFRAG_CALL_RA_CHAIN = 1, IP_DEFRAG_CONNTRACK_IN = 2,
                     IP_DEFRAG_CONNTRACK_IN_END = 0x10001, IP_DEFRAG_CONNTRACK_BRIDGE_IN = 0x20002,
                     IP_DEFRAG_CONNTRACK_BRIDGE_IN_END = 0x30001, IP_DEFRAG_AF_PACKET = 0x30005;

// The IPv6 lookup key, compared bytewise over all eleven words.
struct ipv6_frag_key {
  struct in6_addr saddr;
  struct in6_addr daddr;
  u32 user;
  __be32 id;
  u32 iif;  // the receiving interface for multicast and link-local destinations, else 0
};
static_assert(sizeof(struct ipv6_frag_key) == 44, "hashed as eleven words");

struct fqdir {
  long high_thresh;  // bytes above which no new queue is made; 0: reassembly off
  long low_thresh;   // bounds the high threshold's setting only
  int timeout;       // ticks a queue may live
  int max_dist;      // a family setting
  struct inet_frags *f;
  struct net_namespace *net;
  bool dead;         // the namespace is going away
  struct rhashtable rhashtable;
  atomic_long_t mem;  // queue objects plus the true sizes of queued fragments
  struct work_item destroy_work;
};

// Queue flags.
inline constexpr u8 FRAG_FIRST_IN = 0x01, FRAG_LAST_IN = 0x02, FRAG_COMPLETE = 0x04,
                    FRAG_HASH_DEAD = 0x08;

struct inet_frag_queue {
  struct rhash_head node;
  union {
    struct ipv4_frag_key v4;
    struct ipv6_frag_key v6;
  } key;
  struct wheel_timer timer;
  spinlock_t lock;
  refcount_t refcnt;  // the table, the timer, the creator
  struct rb_tree_root rb_fragments;
  struct skbuff *fragments_tail;
  struct skbuff *last_run_head;
  u64 stamp;
  int len;   // total datagram length once known
  int meat;  // bytes received
  u8 flags;
  u16 max_size;  // largest fragment seen
  struct fqdir *fqdir;
  struct rcu_entry rcu;
};

struct inet_frags {
  unsigned int qsize;
  void (*constructor)(struct inet_frag_queue *q, const void *key);
  void (*destructor)(struct inet_frag_queue *q);
  void (*frag_expire)(struct wheel_timer *t);
  struct kmem_cache *frags_cachep;
  const char *frags_cache_name;
  struct rhashtable_config rhash_params;
  refcount_t refcnt;  // 1 for the family, one per live directory
  struct completion completion;
};

// Per-fragment state behind the IP layer's 24 bytes of the control block;
// the fragment's offset lives in the buffer's owner word (`reasm_offset`).
struct ipfrag_skb_cb {
  u8 ip_area[sizeof(struct ipv4_control_block)];
  struct skbuff *next_frag;  // the next fragment of the same run
  int frag_run_len;          // on a run's first fragment: the run's bytes
};
static_assert(sizeof(struct ipfrag_skb_cb) <= sizeof(((struct skbuff *)nullptr)->control_block));
static inline struct ipfrag_skb_cb *frag_cb(const struct skbuff *skb) {
  return (struct ipfrag_skb_cb *)skb->control_block;
}

// What inet_frag_queue_insert found.
inline constexpr int FRAG_INSERT_OK = 0, FRAG_INSERT_DUP = 1, FRAG_INSERT_OVERLAP = 2;

// Index: one bit per fragment's ECN codepoint (Not-ECT 1, ECT(1) 2, ECT(0) 4, CE 8);
// value 0 no change, 3 set CE, 0xff drop the datagram.
extern const u8 ip_frag_ecn_table[16];
inline constexpr u8 IPFRAG_ECN_NOT_ECT = 0x01, IPFRAG_ECN_ECT_1 = 0x02, IPFRAG_ECN_ECT_0 = 0x04,
                    IPFRAG_ECN_CE = 0x08;

int inet_frags_init(struct inet_frags *f);
void inet_frags_fini(struct inet_frags *f);
int fqdir_init(struct fqdir **fqdirp, struct inet_frags *f, struct net_namespace *net);
void fqdir_exit(struct fqdir *fqdir);
// No new queue from here on; those left are killed by fqdir_exit.
static inline void fqdir_pre_exit(struct fqdir *fqdir) {
  WRITE_ONCE(fqdir->high_thresh, 0);
  WRITE_ONCE(fqdir->dead, true);
}

// The queue of key with a reference, created when missing; null over the
// memory limit, with reassembly off or without memory.
struct inet_frag_queue *inet_frag_find(struct fqdir *fqdir, const void *key);
int inet_frag_queue_insert(struct inet_frag_queue *q, struct skbuff *skb, int offset, int end);
// Takes in the end of a fragment (last: the final one): false when it
// contradicts the length already known, which kills the queue.
bool inet_frag_set_end(struct inet_frag_queue *q, int end, bool last);
// Cuts skb's data to len bytes, keeping a complete checksum right: 0 or an error.
int inet_frag_trim(struct skbuff *skb, unsigned int len);
// Counts a fragment just inserted: its bytes, its time, its memory.
void inet_frag_account(struct inet_frag_queue *q, struct skbuff *skb);
// Both ends are in and nothing is missing between them.
static inline bool inet_frag_all_in(const struct inet_frag_queue *q) {
  return q->flags == (FRAG_FIRST_IN | FRAG_LAST_IN) && q->meat == q->len;
}
// Makes skb (the fragment that completed the datagram; parent the one before
// it in its run, or null) the head: the link position for finish, or null.
void *inet_frag_reasm_prepare(struct inet_frag_queue *q, struct skbuff *skb, struct skbuff *parent);
// Chains every fragment behind head; the queue holds none of them afterwards.
void inet_frag_reasm_finish(struct inet_frag_queue *q, struct skbuff *head, void *reasm_data, bool try_coalesce);
struct skbuff *inet_frag_pull_head(struct inet_frag_queue *q);
void inet_frag_kill(struct inet_frag_queue *q);
void inet_frag_destroy(struct inet_frag_queue *q);
unsigned int inet_frag_rbtree_purge(struct rb_tree_root *root);

static inline void inet_frag_put(struct inet_frag_queue *q) {
  if (refcount_dec_and_test(&q->refcnt)) inet_frag_destroy(q);
}

// Queues and bytes of a directory, as sockstat shows them.
unsigned int fqdir_queue_count(struct fqdir *fqdir);
static inline long frag_mem_limit(const struct fqdir *fqdir) { return atomic_long_read(&fqdir->mem); }

// For layers below IP: skb unchanged when it is no IPv4 fragment, the whole
// datagram when it completed one, else null (held or dropped).
struct skbuff *ip_check_defrag(struct net_namespace *net, struct skbuff *skb, u32 user);
