// The generic socket object: allocation and default initialisation,
// cloning for accepted connections, the two reference counts and freeing,
// the owner lock with its backlog, receive queueing for protocols without
// their own, the default wake-up callbacks, and the small per-sock
// operations (timers, capabilities, cookies, owner data).
#include "net/dst.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/sock.h"
#include "net/sock_reuseport.h"
#include "sock_neighbours.h"
#include "nolvo/bottom_half.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/filter.h"
#include "nolvo/interrupt.h"
#include "nolvo/mm.h"
#include "nolvo/module.h"
#include "nolvo/poll.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/busy_poll.h"
#include "nolvo/slab.h"
#include "nolvo/static_key.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"

// The "net.core" settings sockets start with.
int sysctl_wmem_default = 180224;
int sysctl_rmem_default = 180224;
int sysctl_wmem_max = 180224;
int sysctl_rmem_max = 180224;
int sysctl_optmem_max = 10240;
unsigned int sysctl_net_busy_read = 0;

namespace {

constexpr size_t HASH_LINK_START = __builtin_offsetof(struct sock, common.hash_link);
constexpr size_t HASH_LINK_END = HASH_LINK_START + sizeof(struct hlist_node);
// The span a clone does not copy: hash_link through refcnt.
constexpr size_t UNCOPIED_START = HASH_LINK_START;
constexpr size_t UNCOPIED_END = __builtin_offsetof(struct sock, common.refcnt) + sizeof(refcount_t);
static_assert(HASH_LINK_END <= UNCOPIED_END);

// Zeroes everything but hash_link's forward link, which a lookup still
// walking a chain may follow; the back link is only a writer's, and a new
// sock is in no chain.
void sk_prot_clear(struct sock *sk, unsigned int size) {
  memset(sk, 0, HASH_LINK_START);
  sk->common.hash_link.pprev = nullptr;
  memset((char *)sk + HASH_LINK_END, 0, size - HASH_LINK_END);
}

struct sock *sk_prot_alloc_obj(struct proto *prot, gfp_t priority) {
  struct sock *sk;
  if (prot->slab) {
    sk = (struct sock *)kmem_cache_alloc(prot->slab, priority & ~__GFP_ZERO);
    if (!sk) return nullptr;
    if (priority & __GFP_ZERO) sk_prot_clear(sk, prot->obj_size);
  } else {
    sk = (struct sock *)kmalloc(prot->obj_size, priority);
    if (!sk) return nullptr;
  }
  if (!try_module_get(prot->owner)) {
    if (prot->slab)
      kmem_cache_free(prot->slab, sk);
    else
      kfree(sk);
    return nullptr;
  }
  sk->common.tx_queue = 0xffff;
  return sk;
}

void sk_prot_free_obj(struct proto *prot, struct sock *sk) {
  struct module *owner = prot->owner;
  cgroup_socket_data_release(sk);
  memcg_socket_release(sk);
  if (prot->slab)
    kmem_cache_free(prot->slab, sk);
  else
    kfree(sk);
  module_put(owner);
}

void sock_init_owner_lock(struct sock *sk) {
  spin_lock_init(&sk->owner_lock.slock);
  sk->owner_lock.owned = 0;
  __init_waitqueue_head(&sk->owner_lock.wq, "&sk->sk_lock.wq", nullptr);
}

// The class id of the control-group data (its low 32 bits).  Once a socket
// carries a class id, its group reads as the default root group.
u32 sock_cgroup_classid(const struct sock *sk) { return (u32)sk->cgroup_data; }
void sock_cgroup_set_classid(struct sock *sk, u32 classid) {
  sk->cgroup_data = (sk->cgroup_data & ~0xffffffffull) | (u64)SOCK_CGROUP_CLASSID << 32 | classid;
}

// The current task's class id, 0 in interrupt context.
void sock_update_classid(struct sock *sk) {
  u32 classid = in_interrupt() ? 0 : task_cls_classid_current();
  if (classid != sock_cgroup_classid(sk)) sock_cgroup_set_classid(sk, classid);
}

constexpr unsigned long SK_FLAGS_TIMESTAMP =
    1ul << (unsigned int)sk_flag::timestamp | 1ul << (unsigned int)sk_flag::timestamping_rx_sw;

void sk_destruct_now(struct sock *sk) {
  if (sk->destruct) sk->destruct(sk);
  struct sk_filter *filter = sk->filter;
  if (filter) {
    sock_filter_drop(sk, filter);
    sk->filter = nullptr;
  }
  if (sk->common.flags & SK_FLAGS_TIMESTAMP) {
    sk->common.flags &= ~SK_FLAGS_TIMESTAMP;
    if (sk->common.family > AF_UNIX) net_disable_timestamp();
  }
  if (sk->bpf_storage) sk_storage_release_all(sk);
  if (sk->frag.page) {
    put_page(sk->frag.page);
    sk->frag.page = nullptr;
  }
  if (sk->peer_cred) cred_put(sk->peer_cred);
  put_pid(sk->peer_pid);
  if (sk->common.holds_net_ref) put_net(sock_net(sk));
  sk_prot_free_obj(sk->proto_creator, sk);
}

void sk_destruct_rcu(struct rcu_entry *head) { sk_destruct_now(container_of(head, struct sock, rcu)); }

} // namespace

void sk_destruct_dispatch(struct sock *sk) {
  if (sk->reuseport_group) {
    reuseport_detach_sock(sk);
    call_rcu(&sk->rcu, sk_destruct_rcu);
  } else if (sock_flag(sk, sk_flag::rcu_free)) {
    call_rcu(&sk->rcu, sk_destruct_rcu);
  } else {
    sk_destruct_now(sk);
  }
}

// ---- allocation -------------------------------------------------------------------------------------------

struct sock *sk_alloc(struct net_namespace *net, int family, gfp_t priority, struct proto *prot, int kern) {
  // Zeroed: what no initialisation below sets starts at 0 in a reused object too.
  struct sock *sk = sk_prot_alloc_obj(prot, priority | __GFP_ZERO);
  if (!sk) return nullptr;
  sk->common.family = (u16)family;
  sk->common.proto = prot;
  sk->proto_creator = prot;
  sk->kern_sock = kern ? 1 : 0;
  sock_init_owner_lock(sk);
  sk->common.holds_net_ref = kern ? 0 : 1;
  if (sk->common.holds_net_ref) {
    get_net(net);
    sock_inuse_add(net, 1);
  }
  sk->common.net = net;
  refcount_set(&sk->send_mem, 1);
  memcg_socket_assign(sk);
  cgroup_socket_data_attach(sk);
  sock_update_classid(sk);
  sk->common.tx_queue = 0xffff;
  return sk;
}

void sock_init_data(struct socket *sock, struct sock *sk) {
  skb_queue_head_init(&sk->receive_queue);
  skb_queue_head_init(&sk->write_queue);
  skb_queue_head_init(&sk->error_queue);
  sk->send_head = nullptr;
  init_timer_key(&sk->timer, nullptr, 0, "sk_timer", nullptr);
  sk->allocation = GFP_KERNEL;
  sk->recv_buf = READ_ONCE(sysctl_rmem_default);
  sk->send_buf = READ_ONCE(sysctl_wmem_default);
  sk->common.state = TCP_CLOSE;
  sk->socket = sock;
  sock_set_flag(sk, sk_flag::zapped);
  if (sock) {
    sk->type = (u16)sock->type;
    sk->wait_record = &sock->wq;
    sock->sk = sk;
    sk->uid = SOCK_INODE(sock)->i_uid;
  } else {
    sk->wait_record = nullptr;
    sk->uid = make_kuid(sock_net(sk)->user_ns, 0);
  }
  spin_lock_init(&sk->callback_lock);
  sk->state_change = sock_default_wakeup;
  sk->data_ready = sock_default_readable;
  sk->write_space = sock_default_write_space;
  sk->error_report = sock_default_error_report;
  sk->destruct = sock_default_destruct;
  sk->backlog_rcv = sk->common.proto->backlog_rcv;
  sk->frag.page = nullptr;
  sk->frag.offset = 0;
  sk->peek_offset = -1;
  sk->peer_pid = nullptr;
  sk->peer_cred = nullptr;
  sk->write_pending = 0;
  sk->rcvlowat = 1;
  sk->recv_timeout = 0x7fffffff;
  sk->send_timeout = 0x7fffffff;
  sk->rx_stamp = -1000000000ll;
  sk->rx_stamp_seq = 0;
  atomic_set(&sk->zckey, 0);
  sk->napi_id = 0;
  sk->busy_poll_usec = READ_ONCE(sysctl_net_busy_read);
  sk->max_pacing_rate = 0xffffffffu;
  sk->pacing_rate = 0xffffffffu;
  sk->pacing_shift = 10;
  sk->common.incoming_cpu = -1;
  // Visible to lookups only once everything above is in place.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  refcount_set(&sk->common.refcnt, 1);
  atomic_set(&sk->drops, 0);
}

// ---- cloning -------------------------------------------------------------------------------------------------

struct sock *sk_clone_lock(const struct sock *sk, gfp_t priority) {
  struct proto *prot = READ_ONCE(sk->common.proto);
  struct sock *newsk = sk_prot_alloc_obj(prot, priority);
  if (!newsk) return nullptr;
  // Everything but hash_link through refcnt, which lookups may still read.
  memcpy(newsk, sk, UNCOPIED_START);
  memcpy((char *)newsk + UNCOPIED_END, (const char *)sk + UNCOPIED_END, prot->obj_size - UNCOPIED_END);
  newsk->proto_creator = prot;
  // In no chain yet, whatever the object held before.
  newsk->common.hash_link.pprev = nullptr;
  // The child is a sock of its own for diagnostics: it gets a cookie of its own when asked.
  atomic64_set(&newsk->common.cookie, 0);
  // Counted before anything can fail: undoing the clone subtracts it again.
  if (newsk->common.holds_net_ref) {
    get_net(sock_net(newsk));
    sock_inuse_add(sock_net(newsk), 1);
  }
  // What the raw copy holds of the parent's and the undo would release as
  // the child's goes before anything can fail: the parent's port-reuse
  // group, its BPF storage and user data it keeps to itself (such as the
  // slot of a port-reuse array).  The receive-stamp switch is counted now
  // for the same reason, since freeing the child switches it off again.
  newsk->reuseport_group = nullptr;
  newsk->bpf_storage = nullptr;
  if ((unsigned long)newsk->user_data & 1ul) newsk->user_data = nullptr;
  if (newsk->common.family > AF_UNIX && (newsk->common.flags & SK_FLAGS_TIMESTAMP)) net_enable_timestamp();

  sock_init_owner_lock(newsk);
  spin_lock(&newsk->owner_lock.slock);
  newsk->backlog.head = newsk->backlog.tail = nullptr;
  newsk->backlog.len = 0;
  atomic_set(&newsk->backlog.recv_mem, 0);
  refcount_set(&newsk->send_mem, 1);
  atomic_set(&newsk->option_mem, 0);
  skb_queue_head_init(&newsk->receive_queue);
  skb_queue_head_init(&newsk->write_queue);
  skb_queue_head_init(&newsk->error_queue);
  spin_lock_init(&newsk->callback_lock);
  newsk->dst_cache = nullptr;
  newsk->rx_dst = nullptr;
  newsk->dst_pending_confirm = 0;
  newsk->queued_send = 0;
  newsk->prepaid_mem = 0;
  atomic_set(&newsk->drops, 0);
  newsk->send_head = nullptr;
  newsk->tx_skb_cache = newsk->rx_skb_cache = nullptr;
  newsk->user_locks = sk->user_locks & ~SOCK_BINDPORT_LOCK;
  atomic_set(&newsk->zckey, 0);
  sock_reset_flag(newsk, sk_flag::done);
  newsk->memcg = nullptr;
  cgroup_socket_data_clone(newsk);
  // The parent's page fragment and peer references stay the parent's: a
  // child that kept the copied pointers would drop references it never took.
  newsk->frag.page = nullptr;
  newsk->frag.offset = 0;
  newsk->frag.size = 0;
  newsk->peer_pid = nullptr;
  newsk->peer_cred = nullptr;

  {
    bool charged = true;
    struct sk_filter *filter = sk->filter;
    if (filter) charged = sock_filter_share(newsk, filter);
    newsk->filter = filter;
    if (unlikely(!charged || xfrm_sk_clone_policy(newsk, sk))) {
      // The raw copy's filter was never charged to the child.
      if (!charged) newsk->filter = nullptr;
      sk_free_unlock_clone(newsk);
      return nullptr;
    }
  }
  if (sk->bpf_storage && sk_storage_copy_to_clone(sk, newsk)) {
    sk_free_unlock_clone(newsk);
    return nullptr;
  }

  newsk->pending_error = 0;
  newsk->soft_error = 0;
  newsk->priority = 0;
  newsk->common.incoming_cpu = 0;
  __atomic_thread_fence(__ATOMIC_RELEASE);
  refcount_set(&newsk->common.refcnt, 2);
  newsk->socket = nullptr;
  newsk->wait_record = nullptr;
  newsk->common.tx_queue = 0xffff;
  if (prot->sockets_allocated) atomic_long_inc(prot->sockets_allocated);
  return newsk;
}

void sk_free_unlock_clone(struct sock *sk) {
  // Still a raw copy of the parent: its destructor must not run.
  sk->destruct = nullptr;
  spin_unlock(&sk->owner_lock.slock);
  sk_free(sk);
}

// ---- freeing ---------------------------------------------------------------------------------------------------

void sk_free(struct sock *sk) {
  // Transmit buffers still in flight keep the object until the last sock_wfree.
  if (refcount_dec_and_test(&sk->send_mem)) sk_final_free(sk);
}

void sk_final_free(struct sock *sk) {
  bool counted = sk->common.holds_net_ref;
  if (counted) sock_inuse_add(sock_net(sk), -1);
  if (counted && sock_diag_has_destroy_listeners(sk))
    sock_diag_destroy_notice(sk);
  else
    sk_destruct_dispatch(sk);
}

static void sock_orphan(struct sock *sk) {
  spin_lock_bh(&sk->callback_lock);
  sock_set_flag(sk, sk_flag::dead);
  sk->socket = nullptr;
  sk->wait_record = nullptr;
  spin_unlock_bh(&sk->callback_lock);
}

void sk_common_release(struct sock *sk) {
  if (sk->common.proto->destroy) sk->common.proto->destroy(sk);
  sk->common.proto->unhash(sk);
  sock_orphan(sk);
  xfrm_sk_free_policy(sk);
  sock_put(sk);
}

// ---- the owner lock ------------------------------------------------------------------------------------------

namespace {

// Sleeps until the owner releases; called and returns with the spin lock
// held and bottom halves disabled.
void sock_lock_wait(struct sock *sk) {
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  for (;;) {
    prepare_to_wait_exclusive(&sk->owner_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock_bh(&sk->owner_lock.slock);
    schedule();
    spin_lock_bh(&sk->owner_lock.slock);
    if (!sock_owned_by_user(sk)) break;
  }
  finish_wait(&sk->owner_lock.wq, &wait);
}

} // namespace

// Hands every backlogged packet to the receive callback, outside the spin
// lock; packets added meanwhile are drained too.  The length is reset only
// once the backlog stayed empty.
void sock_backlog_drain(struct sock *sk) {
  struct skbuff *skb;
  while ((skb = sk->backlog.head) != nullptr) {
    sk->backlog.head = sk->backlog.tail = nullptr;
    spin_unlock_bh(&sk->owner_lock.slock);
    do {
      struct skbuff *next = skb->next;
      skb->next = nullptr;
      sk_backlog_rcv(sk, skb);
      _cond_resched();
      skb = next;
    } while (skb);
    spin_lock_bh(&sk->owner_lock.slock);
  }
  sk->backlog.len = 0;
}

void lock_sock_nested(struct sock *sk, int subclass) {
  spin_lock_bh(&sk->owner_lock.slock);
  if (sock_owned_by_user(sk)) sock_lock_wait(sk);
  sk->owner_lock.owned = 1;
  spin_unlock_bh(&sk->owner_lock.slock);
}

void release_sock(struct sock *sk) {
  spin_lock_bh(&sk->owner_lock.slock);
  if (sk->backlog.tail) sock_backlog_drain(sk);
  if (sk->common.proto->release_cb) sk->common.proto->release_cb(sk);
  sk->owner_lock.owned = 0;
  if (waitqueue_active(&sk->owner_lock.wq)) wake_up(&sk->owner_lock.wq);
  spin_unlock_bh(&sk->owner_lock.slock);
}

bool lock_sock_fast(struct sock *sk) {
  spin_lock_bh(&sk->owner_lock.slock);
  if (!sock_owned_by_user(sk)) return false;
  sock_lock_wait(sk);
  sk->owner_lock.owned = 1;
  spin_unlock(&sk->owner_lock.slock);
  local_bh_enable();
  return true;
}

void sock_backlog_flush(struct sock *sk) {
  spin_lock_bh(&sk->owner_lock.slock);
  sock_backlog_drain(sk);
  spin_unlock_bh(&sk->owner_lock.slock);
}

// ---- receiving -----------------------------------------------------------------------------------------------

namespace {

bool sk_rcvqueues_full(const struct sock *sk, unsigned int limit) {
  unsigned int qsize = (unsigned int)sk->backlog.len + (unsigned int)atomic_read(&sk->backlog.recv_mem);
  return qsize > limit;
}

int sk_add_backlog(struct sock *sk, struct skbuff *skb, unsigned int limit) {
  if (sk_rcvqueues_full(sk, limit)) return -ENOBUFS;
  // Emergency-reserve buffers only for socks that serve memory reclaim.
  if (skb->from_reserves && !sock_flag(sk, sk_flag::memalloc)) return -ENOMEM;
  skb_dst_force(skb);
  if (!sk->backlog.tail)
    sk->backlog.head = skb;
  else
    sk->backlog.tail->next = skb;
  sk->backlog.tail = skb;
  skb->next = nullptr;
  sk->backlog.len += (int)skb->true_size;
  return 0;
}

// The drop count a receive queue reports, in the last word of the control block.
struct sock_skb_cb {
  u32 dropcount;
};
constexpr size_t SOCK_SKB_CB_OFFSET = sizeof(((struct skbuff *)nullptr)->control_block) - sizeof(struct sock_skb_cb);

void sock_skb_set_dropcount(const struct sock *sk, struct skbuff *skb) {
  auto *cb = (struct sock_skb_cb *)(skb->control_block + SOCK_SKB_CB_OFFSET);
  cb->dropcount = sock_flag(sk, sk_flag::rxq_ovfl) ? (u32)atomic_read(&sk->drops) : 0;
}

} // namespace

int __sk_backlog_rcv(struct sock *sk, struct skbuff *skb) {
  BUG_ON(!sock_flag(sk, sk_flag::memalloc));
  unsigned int saved = current_task->flags & PF_MEMALLOC;
  current_task->flags |= PF_MEMALLOC;
  int ret = sk->backlog_rcv(sk, skb);
  current_task->flags = (current_task->flags & ~PF_MEMALLOC) | saved;
  return ret;
}

int __sock_queue_rcv_skb(struct sock *sk, struct skbuff *skb) {
  if (atomic_read(&sk->backlog.recv_mem) >= sk->recv_buf) {
    atomic_inc(&sk->drops);
    return -ENOMEM;
  }
  // Only what the prepaid reserve lacks is reserved from the pool, in whole units.
  int lacking = (int)skb->true_size - sk->prepaid_mem;
  if (sk_has_account(sk) && lacking > 0 && !__sk_mem_schedule(sk, lacking, SK_MEM_RECV) && !skb->from_reserves) {
    atomic_inc(&sk->drops);
    return -ENOBUFS;
  }
  skb->dev = nullptr;
  skb_set_owner_r(skb, sk);
  skb_dst_force(skb);
  unsigned long flags;
  local_irq_save(flags);
  sock_skb_set_dropcount(sk, skb);
  __skb_queue_tail(&sk->receive_queue, skb);
  local_irq_restore(flags);
  if (!sock_flag(sk, sk_flag::dead)) sk->data_ready(sk);
  return 0;
}

int sock_queue_rcv_skb(struct sock *sk, struct skbuff *skb) {
  int err = sk_filter_trim_cap(sk, skb, 1);
  if (err) return err;
  return __sock_queue_rcv_skb(sk, skb);
}

int __sk_receive_skb(struct sock *sk, struct skbuff *skb, const int nested, unsigned int trim_cap, bool refcounted) {
  int rc = 0;
  if (sk_filter_trim_cap(sk, skb, trim_cap)) goto discard_and_relse;
  skb->dev = nullptr;
  if (sk_rcvqueues_full(sk, (unsigned int)sk->recv_buf)) {
    atomic_inc(&sk->drops);
    goto discard_and_relse;
  }
  spin_lock(&sk->owner_lock.slock);
  if (!sock_owned_by_user(sk)) {
    rc = sk_backlog_rcv(sk, skb);
  } else if (sk_add_backlog(sk, skb, (unsigned int)sk->recv_buf)) {
    spin_unlock(&sk->owner_lock.slock);
    atomic_inc(&sk->drops);
    goto discard_and_relse;
  }
  spin_unlock(&sk->owner_lock.slock);
out:
  if (refcounted) sock_put(sk);
  return rc;
discard_and_relse:
  kfree_skb(skb);
  goto out;
}

bool sk_wait_data(struct sock *sk, long *timeo, const struct skbuff *skb) {
  struct wait_entry wait;
  init_waitqueue_func_entry(&wait, woken_wake_function, current_task);
  struct wait_queue_head *wq = sk_sleep(sk);
  add_wait_queue(wq, &wait);
  if (sock_flag(sk, sk_flag::fasync)) set_bit(SOCKWQ_ASYNC_WAITDATA, &sk->wait_record->flags);
  release_sock(sk);
  if (skb_peek_tail(&sk->receive_queue) == skb) *timeo = wait_woken(&wait, TASK_INTERRUPTIBLE, *timeo);
  lock_sock(sk);
  bool rc = skb_peek_tail(&sk->receive_queue) != skb;
  if (sk->wait_record) clear_bit(SOCKWQ_ASYNC_WAITDATA, &sk->wait_record->flags);
  remove_wait_queue(wq, &wait);
  return rc;
}

// ---- default callbacks ------------------------------------------------------------------------------------------

namespace {
void sk_wake_async(const struct sock *sk, int how, int band) {
  if (sock_flag(sk, sk_flag::fasync)) sock_wake_async(sk->wait_record, how, band);
}
} // namespace

void sock_default_wakeup(struct sock *sk) {
  rcu_read_lock();
  struct socket_wq *wq = rcu_dereference(sk->wait_record);
  if (skwq_has_sleeper(wq)) wake_up_interruptible_all(&wq->wait);
  rcu_read_unlock();
}

void sock_default_readable(struct sock *sk) {
  rcu_read_lock();
  struct socket_wq *wq = rcu_dereference(sk->wait_record);
  if (skwq_has_sleeper(wq))
    __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, (void *)(unsigned long)(POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND));
  sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
  rcu_read_unlock();
}

void sock_default_write_space(struct sock *sk) {
  rcu_read_lock();
  // Only once at least half the send buffer is free again.
  if ((int)(refcount_read(&sk->send_mem) << 1) <= READ_ONCE(sk->send_buf)) {
    struct socket_wq *wq = rcu_dereference(sk->wait_record);
    if (skwq_has_sleeper(wq))
      __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));
    if ((int)refcount_read(&sk->send_mem) < READ_ONCE(sk->send_buf) >> 1) sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
  }
  rcu_read_unlock();
}

void sock_default_error_report(struct sock *sk) {
  rcu_read_lock();
  struct socket_wq *wq = rcu_dereference(sk->wait_record);
  if (skwq_has_sleeper(wq)) __wake_up(&wq->wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)POLLERR);
  sk_wake_async(sk, SOCK_WAKE_IO, POLL_ERR);
  rcu_read_unlock();
}

void sock_default_destruct(struct sock *sk) {}

void sk_send_sigurg(struct sock *sk) {
  if (sk->socket && sk->socket->file && send_sigurg(&sk->socket->file->f_owner)) sk_wake_async(sk, SOCK_WAKE_URG, POLL_PRI);
}

// ---- timers and the cached route ------------------------------------------------------------------------------------

void sk_reset_timer(struct sock *sk, struct wheel_timer *timer, unsigned long expires) {
  if (!mod_timer(timer, expires)) sock_hold(sk);
}

void sk_stop_timer(struct sock *sk, struct wheel_timer *timer) {
  if (del_timer(timer)) __sock_put(sk);
}

// On one processor the plain delete is the synchronous one.
void sk_stop_timer_sync(struct sock *sk, struct wheel_timer *timer) {
  if (del_timer(timer)) __sock_put(sk);
}

// The cached route is read under RCU or the socket lock; it is replaced by
// an exchange so that a reader never sees a released entry.
struct route_dst *__sk_dst_get(struct sock *sk) { return __atomic_load_n(&sk->dst_cache, __ATOMIC_ACQUIRE); }

struct route_dst *sk_dst_get(struct sock *sk) {
  rcu_read_lock();
  struct route_dst *dst = __sk_dst_get(sk);
  if (dst && !dst_hold_safe(dst)) dst = nullptr;
  rcu_read_unlock();
  return dst;
}

void __sk_dst_set(struct sock *sk, struct route_dst *dst) {
  sk->common.tx_queue = 0xffff;
  sk->dst_pending_confirm = 0;
  struct route_dst *old = __atomic_exchange_n(&sk->dst_cache, dst, __ATOMIC_ACQ_REL);
  dst_release(old);
}

void sk_dst_set(struct sock *sk, struct route_dst *dst) { __sk_dst_set(sk, dst); }

void __sk_dst_reset(struct sock *sk) { __sk_dst_set(sk, nullptr); }
void sk_dst_reset(struct sock *sk) { sk_dst_set(sk, nullptr); }

struct route_dst *__sk_dst_check(struct sock *sk, u32 cookie) {
  struct route_dst *dst = __sk_dst_get(sk);
  if (dst && dst->obsolete && (!dst->ops->check || !dst->ops->check(dst, cookie))) {
    __sk_dst_reset(sk);
    return nullptr;
  }
  return dst;
}

struct route_dst *sk_dst_check(struct sock *sk, u32 cookie) {
  struct route_dst *dst = sk_dst_get(sk);
  if (dst && dst->obsolete && (!dst->ops->check || !dst->ops->check(dst, cookie))) {
    sk_dst_reset(sk);
    dst_release(dst);
    return nullptr;
  }
  return dst;
}

void sk_setup_caps(struct sock *sk, struct route_dst *dst) {
  constexpr u64 GSO_BIT = 1ull << 11, GSO_SOFTWARE = 0x401d0000ull, GSO_MASK = ~0xffffull;
  sk_dst_set(sk, dst);
  sk->route_caps = (dst->dev ? dst->dev->features : 0) | sk->route_forced_caps;
  if (sk->route_caps & GSO_BIT) sk->route_caps |= GSO_SOFTWARE;
  sk->route_caps &= ~sk->route_nocaps;
  u64 gso_type_bits = (u64)sk->gso_type << 16;
  // A sock without a segmentation type (gso_type 0) is covered by any caps.
  if ((sk->route_caps & gso_type_bits) == gso_type_bits) {
    if (dst->header_len) {
      sk->route_caps &= ~GSO_MASK;
    } else {
      sk->route_caps |= 0x1 | 0x8;
      sk->gso_max_size = dst->dev->gso_size_limit;
      sk->gso_max_segs = dst->dev->gso_segment_limit ? dst->dev->gso_segment_limit : 1;
    }
  } else {
    sk->gso_max_segs = 1;
  }
}

// ---- capabilities, owners and the rest -------------------------------------------------------------------------

bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap) {
  struct socket *sock = sk->socket;
  return sock && sock->file && file_ns_capable(sock->file, user_ns, cap) && ns_capable(user_ns, cap);
}

bool sk_capable(const struct sock *sk, int cap) { return sk_ns_capable(sk, &init_user_ns, cap); }

bool sk_net_capable(const struct sock *sk, int cap) { return sk_ns_capable(sk, sock_net(sk)->user_ns, cap); }

u32 sock_i_uid(struct sock *sk) {
  spin_lock_bh(&sk->callback_lock);
  u32 uid = sk->socket ? SOCK_INODE(sk->socket)->i_uid : 0;
  spin_unlock_bh(&sk->callback_lock);
  return uid;
}

unsigned long sock_i_ino(struct sock *sk) {
  spin_lock_bh(&sk->callback_lock);
  unsigned long ino = sk->socket ? SOCK_INODE(sk->socket)->i_ino : 0;
  spin_unlock_bh(&sk->callback_lock);
  return ino;
}

bool sk_mc_loop(struct sock *sk) {
  if (dev_recursion_level()) return false;
  if (!sk) return true;
  switch (sk->common.family) {
  case AF_INET:
    return inet_sk_mc_loop(sk);
  case AF_INET6:
    return sk_fullsock(sk) ? inet6_sk_mc_loop(sk) : true;
  }
  WARN_ON_ONCE(1);
  return true;
}

bool sk_busy_loop_end(void *p, unsigned long start_time) {
  struct sock *sk = (struct sock *)p;
  if (!skb_queue_empty(&sk->receive_queue)) return true;
  unsigned long bp_usec = READ_ONCE(sk->busy_poll_usec);
  if (!bp_usec) return true;
  return (long)(start_time + bp_usec - busy_loop_current_time()) < 0;
}

void sk_set_memalloc(struct sock *sk) {
  sock_set_flag(sk, sk_flag::memalloc);
  sk->allocation |= __GFP_MEMALLOC;
  static_key_slow_inc(&memalloc_socks_key);
}

void sk_clear_memalloc(struct sock *sk) {
  sock_reset_flag(sk, sk_flag::memalloc);
  sk->allocation &= ~__GFP_MEMALLOC;
  static_key_slow_dec(&memalloc_socks_key);
  // The reserve may have been kept for the emergency: give back its whole units.
  sk_mem_reclaim(sk);
}

namespace {
atomic64_t cookie_forward;
atomic64_t cookie_backward;
int cookie_nesting;

// Each value once: an interrupting request takes its value from the other end.
u64 sock_cookie_next(void) {
  u64 v;
  if (__atomic_fetch_add(&cookie_nesting, 1, __ATOMIC_SEQ_CST) == 0)
    v = (u64)atomic64_inc_return(&cookie_forward);
  else
    v = (u64)atomic64_dec_return(&cookie_backward);
  __atomic_fetch_sub(&cookie_nesting, 1, __ATOMIC_SEQ_CST);
  return v;
}
} // namespace

u64 sock_cookie_get_or_assign(struct sock *sk) {
  u64 res = (u64)atomic64_read(&sk->common.cookie);
  if (res) return res;
  res = sock_cookie_next();
  // From 0 only: a racing request that stored first keeps its value.
  unsigned long flags;
  local_irq_save(flags);
  if (!atomic64_read(&sk->common.cookie)) atomic64_set(&sk->common.cookie, (s64)res);
  res = (u64)atomic64_read(&sk->common.cookie);
  local_irq_restore(flags);
  return res;
}

int sock_classid_update_file(const void *v, struct file *file, unsigned int fd) {
  int err;
  struct socket *sock = sock_from_file(file, &err);
  if (sock && sock->sk) {
    u32 classid = (u32)(unsigned long)v;
    if (sock_cgroup_classid(sock->sk) != classid) sock_cgroup_set_classid(sock->sk, classid);
  }
  return 0;
}

// A socket file that changed hands takes the receiver's control-group data.
void sock_update_owner_data(struct file *file) {
  int err;
  struct socket *sock = sock_from_file(file, &err);
  if (sock && sock->sk) sock_update_classid(sock->sk);
}

void sock_efree(struct skbuff *skb) { sock_put(skb->sk); }

void sock_pfree(struct skbuff *skb) {
  struct sock *sk = skb->sk;
  // Full socks freed through RCU lend their buffers no reference.
  if (!sk_fullsock(sk) || !sock_flag(sk, sk_flag::rcu_free)) sock_gen_put(sk);
}
