// epoll: an instance file "[eventpoll]" that watches other files.  Each
// registered target hooks a wake callback of the instance into its wait
// queues, so readiness is pushed onto a ready list instead of scanned;
// waiting costs time in proportion to the ready items only.  Instances may
// watch instances: an add that could close a loop, nest too deep or make
// too many wake-up paths is checked under `epoll_mutex` first.
#include "nolvo/eventpoll.h"
#include "net/napi.h"
#include "net/sock.h"
#include "net/socket.h"
#include "nolvo/anon_inodes.h"
#include "nolvo/bug.h"
#include "nolvo/busy_poll.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/gfp.h"
#include "nolvo/hrtimer.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/mmzone.h"
#include "nolvo/mutex.h"
#include "nolvo/panic.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/rbtree.h"
#include "nolvo/rcupdate.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sysctl.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_struct.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/ptrace.h"

struct eventpoll_epi;

// Locks nest in the order `epoll_mutex`, `mtx`, ready_lock. `mtx` covers `items` and one transfer
// of the ready list at a time; the wake callback can't sleep on it, so whatever the callback
// touches (`ready_list`, `overflow_list`, `wq`) is changed with interrupts off or, inside a
// transfer, while the callback is steered away from it.
struct eventpoll {
  struct mutex mtx;                    // "&ep->mtx"
  struct wait_queue_head wq;           // "&ep->wq": tasks in the wait calls, exclusive
  struct wait_queue_head poll_wait;    // "&ep->poll_wait": pollers of the instance itself
  struct list_head ready_list;
  struct rb_tree_root_cached items;
  struct eventpoll_epi *overflow_list; // EP_UNACTIVE: no transfer running
  struct user_struct *user;
  struct file *file;
  // Equal to `epoll_loop_gen` once the current loop walk has visited this instance, so a shared
  // inner instance is walked once per check.
  u64 visit_gen;
  unsigned int napi_id;
};

// One watched (file, descriptor) pair. The item sits in the instance's tree, on the target's
// `f_ep_links` through `file_link`, and, while it may be ready, on a ready list through
// `ready_link`. The same `ready_link` serves the instance's list and a transfer's private list, so
// "linked" means either one.
struct eventpoll_epi {
  // The two uses never overlap: ep_rbtree_erase takes the item out of the tree before call_rcu
  // writes the `rcu` member.
  union {
    struct rb_tree_node tree_link;
    struct rcu_entry rcu;              // after removal
  };
  struct list_head ready_link;
  struct eventpoll_epi *overflow_next; // EP_UNACTIVE: not chained
  struct file *target_file;
  int target_fd;
  // Number of wait queues hooked, or -1 once allocating a hook has failed; ep_insert reads the
  // sign after the poll.
  int nwait;
  struct list_head hooks;
  struct eventpoll *ep;
  struct list_head file_link;
  u32 events;
  u64 data;
};
// Keeps the union at the size of the tree link, so delayed freeing costs an item no extra memory.
static_assert(sizeof(struct rcu_entry) <= sizeof(struct rb_tree_node));

// One hook in one wait queue of a target. `head` turns null when the queue announces its end with
// POLLFREE, and ep_unregister_pollwait then leaves that queue alone.
struct eventpoll_pwq {
  struct list_head link;
  struct eventpoll_epi *epi;
  struct wait_entry wait;
  struct wait_queue_head *head;
};

// The insert's poll table, with the item it hooks.
struct ep_pqueue {
  struct poll_table pt;
  struct eventpoll_epi *epi;
};

// A separate value is needed because nullptr already has a meaning: in `overflow_list` it is
// "transfer running, nothing chained yet", in `overflow_next` it is "last of the chain".
#define EP_UNACTIVE ((struct eventpoll_epi *)-1L)
static constexpr u32 EPOLLWAKEUP = 0x20000000u;
// These bits steer delivery and are not events. An item whose mask holds nothing else is switched
// off: that is the state EPOLLONESHOT leaves behind until EPOLL_CTL_MOD sets a new mask.
static constexpr u32 EP_PRIVATE_BITS = EPOLLWAKEUP | EPOLLONESHOT | EPOLLET | EPOLLEXCLUSIVE;
// An add that combines EPOLLEXCLUSIVE with a bit of this mask is refused with -EINVAL.
static constexpr u32 EPOLLEXCLUSIVE_OK_BITS_NOT = 0x4fffffe2u;
// Keeps the byte length of a full result within a signed 32-bit number: with 12-byte records,
// 178956970 * 12 = 2147483640, and one more record would pass 0x7fffffff.
static constexpr unsigned int EP_MAX_EVENTS = 0x7fffffffu / sizeof(struct epoll_event);
static_assert(EP_MAX_EVENTS == 178956970);
static constexpr int EP_MAX_NESTS = 4;

// Serialises everything that looks at more than one instance: the loop walk, the path count and
// the teardown of instances and targets. It also guards the generation, the check list and the
// counters below.
static DEFINE_MUTEX(epoll_mutex);
static u64 epoll_loop_gen;
// Plain files whose wake-up paths the running add could have lengthened. Each entry holds a file
// reference, which clear_check_list drops.
static LIST_HEAD(epoll_check_list);
static int epoll_path_count[EP_MAX_NESTS + 1];
// Indexed like `epoll_path_count` by the nesting of the walk. Entry 0 is not consulted, as
// path_count_inc returns early for it; a file reached through one inner instance counts at index
// 1, where path 501 is the first to be refused.
static const int epoll_path_limits[EP_MAX_NESTS + 1] = {1000, 500, 100, 50, 10};

// Limit on items per user, summed over the user's instances; set at start-up and adjustable
// through the sysctl table below.
unsigned long max_user_watches;
static unsigned long long_zero = 0, long_max = 0x7fffffff;

static struct kmem_cache *epi_cache, *pwq_cache;

extern const struct file_ops eventpoll_fops;

static inline bool is_file_epoll(const struct file *f) { return f->f_op == &eventpoll_fops; }
static inline void *poll_key(unsigned int bits) { return (void *)(unsigned long)bits; }
static inline bool ep_is_linked(const struct eventpoll_epi *epi) { return !list_empty(&epi->ready_link); }

// The ready-list lock: the wake callback is its only reader; writers and
// the reader alike run with interrupts off on this one processor.
static inline unsigned long ready_lock(void) { return arch_local_irq_save(); }
static inline void ready_unlock(unsigned long flags) { arch_local_irq_restore(flags); }

// Appends without the writer lock: the new entry's forward link is claimed
// first, then the tail pointer is exchanged, then the old tail is linked.
static void list_add_tail_lockless(struct list_head *entry, struct list_head *head) {
  // This store has to precede the exchange. Once the tail pointer names the new entry, the next
  // appender may write its own address into `entry->next`, and a later store of `head` would cut
  // that one off.
  entry->next = head;
  struct list_head *prev = __atomic_exchange_n(&head->prev, entry, __ATOMIC_ACQ_REL);
  entry->prev = prev;
  WRITE_ONCE(prev->next, entry);
}

// ---- nested calls ----------------------------------------------------------------------------

struct nested_call {
  // Lives on the stack of ep_call_nested for the time of one call; the chained records of a task
  // are its current path through the instances.
  struct nested_call *next;
  struct task_struct *task;
  void *cookie;
};
static struct nested_call *epoll_nest_list;

typedef int (*nested_fn)(void *priv, void *cookie, int call_nests);

// Runs fn unless the walk already holds `cookie` (a cycle) or is more than
// EP_MAX_NESTS calls deep: fn's result, or -1.
static int ep_call_nested(nested_fn fn, void *priv, void *cookie) {
  unsigned long flags;
  local_irq_save(flags);
  int nests = 0;
  for (struct nested_call *n = epoll_nest_list; n; n = n->next) {
    if (n->task != current_task) continue;
    // Besides finding a cycle, the count bounds the level passed to fn to 0..EP_MAX_NESTS, which
    // keeps it a valid index into the path arrays. With five records of this task on the list, the
    // sixth call fails.
    if (n->cookie == cookie || ++nests > EP_MAX_NESTS) {
      local_irq_restore(flags);
      return -1;
    }
  }
  struct nested_call rec = {epoll_nest_list, current_task, cookie};
  epoll_nest_list = &rec;
  local_irq_restore(flags);
  int ret = fn(priv, cookie, nests);
  local_irq_save(flags);
  // Popping by plain assignment needs the records to end in reverse order of their start. That
  // holds because both walks run under `epoll_mutex`, so records of two tasks don't interleave.
  epoll_nest_list = rec.next;
  local_irq_restore(flags);
  return ret;
}

// ---- the ready list --------------------------------------------------------------------------

typedef unsigned int (*scan_step)(struct eventpoll *ep, struct list_head *txlist, void *priv);

// Runs one transfer. The ready list moves to a private list, the step works through it with
// interrupts on and may sleep, and wake-ups that arrive meanwhile gather on `overflow_list`.
// Afterwards both the overflow and whatever the step left behind go back. `mtx_held` tells that
// the caller already owns `mtx`, which would otherwise deadlock on itself.
static unsigned int ep_scan_ready_list(struct eventpoll *ep, scan_step step, void *priv, bool mtx_held) {
  LIST_HEAD(txlist);
  if (!mtx_held) mutex_lock(&ep->mtx);
  unsigned long flags = ready_lock();
  list_splice_init(&ep->ready_list, &txlist);
  // From here until EP_UNACTIVE is stored again the callback leaves `ready_list` alone, which is
  // why ep_send_step can append to it without the ready lock.
  WRITE_ONCE(ep->overflow_list, nullptr);
  ready_unlock(flags);

  unsigned int res = step(ep, &txlist, priv);

  flags = ready_lock();
  for (struct eventpoll_epi *epi = READ_ONCE(ep->overflow_list), *next; epi; epi = next) {
    next = epi->overflow_next;
    epi->overflow_next = EP_UNACTIVE;
    // An item still on the private list or requeued by the step is skipped, since it will be
    // looked at anyway. The chain runs newest first, and adding each at the front turns it round:
    // wake-ups A, B are chained B, A and end up as A, B.
    if (!ep_is_linked(epi)) list_add(&epi->ready_link, &ep->ready_list);
  }
  WRITE_ONCE(ep->overflow_list, EP_UNACTIVE);
  // Leftovers go in front of everything else, so items that did not fit into one wait call are the
  // first served by the next.
  list_splice(&txlist, &ep->ready_list);
  // Wake-ups during the transfer and leftovers may concern another sleeper, so one more task is
  // woken if anything remains.
  if (!list_empty(&ep->ready_list) && waitqueue_active(&ep->wq)) __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
  ready_unlock(flags);
  if (!mtx_held) mutex_unlock(&ep->mtx);
  return res;
}

static unsigned int ep_item_poll(struct eventpoll_epi *epi, struct poll_table *pt, int depth);
static void ep_ptable_queue_proc(struct file *file, struct wait_queue_head *head, struct poll_table *pt);

// Whether anything on the list is really ready (one level deeper).
static unsigned int ep_read_step(struct eventpoll *, struct list_head *txlist, void *priv) {
  int depth = *(int *)priv + 1;
  struct poll_table pt;
  poll_table_init(&pt, nullptr);
  struct eventpoll_epi *epi, *tmp;
  list_for_each_entry_safe(epi, tmp, txlist, ready_link) {
    // One ready item answers the question, so the rest stays unpolled on the list and the scan
    // puts it back.
    if (ep_item_poll(epi, &pt, depth)) return POLLIN | POLLRDNORM;
    // Dropping a stale item loses nothing: a wake-up that comes in during the poll chains it on
    // `overflow_list`, from where the scan relinks it, and a later one appends it again.
    list_del_init(&epi->ready_link);  // stale
  }
  return 0;
}

// Asks a target for its present state, limited to the events the item wants. If `pt` carries a
// queue function, the poll also hooks the item in. An instance as target is scanned directly here
// rather than through its poll method, so that the lock state can be passed along.
static unsigned int ep_item_poll(struct eventpoll_epi *epi, struct poll_table *pt, int depth) {
  pt->key = epi->events;
  struct file *file = epi->target_file;
  if (!is_file_epoll(file)) return vfs_poll(file, pt) & epi->events;
  struct eventpoll *ep = (struct eventpoll *)file->private_data;
  poll_wait(file, &ep->poll_wait, pt);
  // The insert's table is the mark that epoll_control already holds the inner instance's `mtx`.
  // The other callers use a table without a queue function, and there the scan has to take it.
  bool locked = pt && pt->queue_proc == ep_ptable_queue_proc;
  return ep_scan_ready_list(ep, ep_read_step, &depth, locked) & epi->events;
}

// ---- busy polling ----------------------------------------------------------------------------

// With the busy-poll setting on, a wait with nothing ready spins on the
// network queue of the last socket target that produced an event.
static inline bool ep_busy_loop_on(void) { return READ_ONCE(sysctl_net_busy_poll) != 0; }

// Learns the queue id of a socket target (ids below 2 are none); ready_lock held.
static void ep_set_busy_poll_napi_id(struct eventpoll_epi *epi) {
  if (!ep_busy_loop_on()) return;
  int err;
  struct socket *sock = sock_from_file(epi->target_file, &err);
  if (!sock || !sock->sk) return;
  unsigned int id = READ_ONCE(sock->sk->napi_id);
  if (id < MIN_NAPI_ID || id == epi->ep->napi_id) return;
  WRITE_ONCE(epi->ep->napi_id, id);
}

// True also while a transfer runs, even if that leaves nothing behind, so it is a hint: ep_poll
// goes on waiting when the scan then delivers no event.
static inline bool ep_events_available(struct eventpoll *ep) {
  return !list_empty(&ep->ready_list) || READ_ONCE(ep->overflow_list) != EP_UNACTIVE;
}

static bool ep_busy_loop_end(void *p, unsigned long start_time) {
  return ep_events_available((struct eventpoll *)p) || busy_loop_timeout(start_time);
}

// Spins on the learned queue until events are available or the busy-poll
// time has passed: whether they are.  A queue that brought none is forgotten.
static bool ep_busy_loop(struct eventpoll *ep) {
  unsigned int id = READ_ONCE(ep->napi_id);
  if (id < MIN_NAPI_ID || !ep_busy_loop_on()) return false;
  napi_busy_loop(id, ep_busy_loop_end, ep);
  if (ep_events_available(ep)) return true;
  // The next event from a socket target sets the id again through ep_set_busy_poll_napi_id.
  WRITE_ONCE(ep->napi_id, 0u);
  return false;
}

// ---- wake-ups --------------------------------------------------------------------------------

static int ep_poll_callback(struct wait_entry *wait, unsigned int, int, void *key) {
  struct eventpoll_pwq *pwq = container_of(wait, struct eventpoll_pwq, wait);
  struct eventpoll_epi *epi = pwq->epi;
  struct eventpoll *ep = epi->ep;
  unsigned int pollflags = (unsigned int)(unsigned long)key;
  // Returned to whoever wakes the target's queue; for an exclusive hook, nonzero counts as a
  // waiter served and can end that wake-up.
  int ewake = 0;
  bool pwake = false;
  unsigned long flags = ready_lock();
  ep_set_busy_poll_napi_id(epi);
  // Nothing but private bits: a one-shot item that has fired and waits to be rearmed.
  if (!(epi->events & ~EP_PRIVATE_BITS)) goto out;
  // A key of 0 means the waker did not name its events. It is taken as a possible match, and the
  // poll during the transfer finds out what is true.
  if (pollflags && !(pollflags & epi->events)) goto out;
  if (READ_ONCE(ep->overflow_list) != EP_UNACTIVE) {
    // A target with several queues can fire twice during one transfer; the second call finds the
    // item chained and leaves it. Even the last of the chain is recognised, since its link is
    // nullptr and not EP_UNACTIVE.
    if (epi->overflow_next == EP_UNACTIVE) {
      epi->overflow_next = nullptr;
      epi->overflow_next = __atomic_exchange_n(&ep->overflow_list, epi, __ATOMIC_ACQ_REL);
    }
  } else if (!ep_is_linked(epi)) {
    list_add_tail_lockless(&epi->ready_link, &ep->ready_list);
  }
  if (waitqueue_active(&ep->wq)) {
    if ((epi->events & EPOLLEXCLUSIVE) && !(pollflags & POLLFREE)) {
      switch (pollflags & (POLLIN | POLLOUT)) {
      case POLLIN: ewake = (epi->events & POLLIN) ? 1 : 0; break;
      case POLLOUT: ewake = (epi->events & POLLOUT) ? 1 : 0; break;
      default: ewake = 0; break;
      }
    }
    __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
  }
  // Only noted here and done after the unlock, because a hook on `poll_wait` may be this same
  // callback for an outer instance. Readiness climbs nested instances that way, one call per
  // level.
  pwake = waitqueue_active(&ep->poll_wait);
out:
  ready_unlock(flags);
  if (pwake) __wake_up(&ep->poll_wait, TASK_NORMAL, 1, poll_key(POLLIN));
  if (!(epi->events & EPOLLEXCLUSIVE)) ewake = 1;
  if (pollflags & POLLFREE) {
    // The queue is going away: unhook, then forget the head (in that order).
    list_del_init(&wait->link);
    __atomic_store_n(&pwq->head, (struct wait_queue_head *)nullptr, __ATOMIC_RELEASE);
  }
  return ewake;
}

static void ep_ptable_queue_proc(struct file *, struct wait_queue_head *head, struct poll_table *pt) {
  // The target's poll calls this once for each wait queue it uses, so a file with separate read
  // and write queues gives the item two hooks and `nwait` 2.
  struct ep_pqueue *q = container_of(pt, struct ep_pqueue, pt);
  struct eventpoll_epi *epi = q->epi;
  // After a failed allocation no further queue is hooked; ep_insert undoes those already made.
  if (epi->nwait < 0) return;
  struct eventpoll_pwq *pwq = (struct eventpoll_pwq *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
  if (!pwq) {
    epi->nwait = -1;
    return;
  }
  init_waitqueue_func_entry(&pwq->wait, ep_poll_callback, nullptr);
  pwq->head = head;
  pwq->epi = epi;
  if (epi->events & EPOLLEXCLUSIVE)
    add_wait_queue_exclusive(head, &pwq->wait);
  else
    add_wait_queue(head, &pwq->wait);
  list_add_tail(&pwq->link, &epi->hooks);
  epi->nwait++;
}

static void ep_unregister_pollwait(struct eventpoll_epi *epi) {
  while (!list_empty(&epi->hooks)) {
    struct eventpoll_pwq *pwq = list_first_entry(&epi->hooks, struct eventpoll_pwq, link);
    list_del(&pwq->link);
    // Null means POLLFREE has already unhooked the entry and the queue must not be touched; only
    // the record is left to free.
    struct wait_queue_head *head = __atomic_load_n(&pwq->head, __ATOMIC_ACQUIRE);
    if (head) remove_wait_queue(head, &pwq->wait);
    kmem_cache_free(pwq_cache, pwq);
  }
}

// ---- the item tree ---------------------------------------------------------------------------

static int ep_cmp(const struct file *f1, int fd1, const struct file *f2, int fd2) {
  // The file comes first and the descriptor second, so one open file may be watched under several
  // descriptors, and a reused descriptor number with a new file is a new item.
  if ((unsigned long)f1 != (unsigned long)f2) return (unsigned long)f1 > (unsigned long)f2 ? 1 : -1;
  return fd1 - fd2;
}

static struct eventpoll_epi *ep_find(struct eventpoll *ep, struct file *file, int fd) {
  for (struct rb_tree_node *n = ep->items.root.node; n;) {
    struct eventpoll_epi *epi = rb_entry(n, struct eventpoll_epi, tree_link);
    int c = ep_cmp(file, fd, epi->target_file, epi->target_fd);
    if (c > 0)
      n = n->right;
    else if (c < 0)
      n = n->left;
    else
      return epi;
  }
  return nullptr;
}

static void ep_rbtree_insert(struct eventpoll *ep, struct eventpoll_epi *epi) {
  struct rb_tree_node **p = &ep->items.root.node, *parent = nullptr;
  bool leftmost = true;
  while (*p) {
    parent = *p;
    struct eventpoll_epi *e = rb_entry(parent, struct eventpoll_epi, tree_link);
    // Equal keys would go left, but epoll_control calls ep_find under the same `mtx` before it
    // inserts, so none arrive.
    if (ep_cmp(epi->target_file, epi->target_fd, e->target_file, e->target_fd) > 0) {
      p = &parent->right;
      leftmost = false;
    } else {
      p = &parent->left;
    }
  }
  rb_link_node(&epi->tree_link, parent, p);
  if (leftmost) ep->items.leftmost = &epi->tree_link;
  rb_insert_color(&epi->tree_link, &ep->items.root);
}

static void ep_rbtree_erase(struct eventpoll *ep, struct eventpoll_epi *epi) {
  // The successor has to be found before the erase, while the node's links are still valid.
  if (ep->items.leftmost == &epi->tree_link) ep->items.leftmost = rb_next(&epi->tree_link);
  rb_erase(&epi->tree_link, &ep->items.root);
}

static void epi_rcu_free(struct rcu_entry *head) {
  kmem_cache_free(epi_cache, container_of(head, struct eventpoll_epi, rcu));
}

// Removes an item (the instance's mtx held).
static int ep_remove(struct eventpoll *ep, struct eventpoll_epi *epi) {
  // Hooks go first: after this no wake callback can reach the item, so it can't return to the
  // ready list once it has been unlinked below.
  ep_unregister_pollwait(epi);
  list_del_init(&epi->file_link);
  ep_rbtree_erase(ep, epi);
  unsigned long flags = ready_lock();
  if (ep_is_linked(epi)) list_del_init(&epi->ready_link);
  ready_unlock(flags);
  call_rcu(&epi->rcu, epi_rcu_free);
  atomic_dec(&ep->user->epoll_watch_count);
  return 0;
}

// ---- loop and path checks --------------------------------------------------------------------

static int ep_loop_check_proc(void *priv, void *, int) {
  struct eventpoll *ep = (struct eventpoll *)priv;
  int error = 0;
  mutex_lock(&ep->mtx);
  // Marked before descending. The mark is also read by epoll_control, which sends an add on an
  // instance already visited down the checked path.
  ep->visit_gen = epoll_loop_gen;
  for (struct rb_tree_node *n = rb_first(&ep->items.root); n; n = rb_next(n)) {
    struct eventpoll_epi *epi = rb_entry(n, struct eventpoll_epi, tree_link);
    struct file *f = epi->target_file;
    if (is_file_epoll(f)) {
      struct eventpoll *inner = (struct eventpoll *)f->private_data;
      // A visited instance needs no second walk, as its own targets were collected the first time.
      if (inner->visit_gen != epoll_loop_gen) {
        error = ep_call_nested(ep_loop_check_proc, inner, inner);
        if (error) break;
      }
    } else if (list_empty(&f->f_tfile_llink) && atomic_inc_not_zero(&f->f_count)) {
      list_add(&f->f_tfile_llink, &epoll_check_list);
    }
  }
  mutex_unlock(&ep->mtx);
  return error;
}

static int ep_loop_check(struct eventpoll *ep, struct file *target) {
  // The walk starts at the new target but is recorded under the watching instance, so meeting that
  // instance again is the cycle. If A watches B and A is now to be added to B, the walk of A under
  // cookie B reaches B, and the add fails with -ELOOP.
  return ep_call_nested(ep_loop_check_proc, target->private_data, ep);
}

static int path_count_inc(int nests) {
  // Instances that watch a file directly and are themselves unwatched are not limited in number.
  if (nests == 0) return 0;
  if (++epoll_path_count[nests] > epoll_path_limits[nests]) return -1;
  return 0;
}

static int reverse_path_check_proc(void *priv, void *, int call_nests) {
  struct file *file = (struct file *)priv;
  int error = 0;
  struct eventpoll_epi *epi;
  // Goes upwards, from a file to the instances that watch it. One that nobody watches ends a path
  // and is counted at the current level; any other is climbed further.
  list_for_each_entry(epi, &file->f_ep_links, file_link) {
    struct file *child = epi->ep->file;
    if (!is_file_epoll(child)) {
      pr_err("reverse_path_check_proc: file is not an ep!\n");
      continue;
    }
    if (list_empty(&child->f_ep_links))
      error = path_count_inc(call_nests);
    else
      error = ep_call_nested(reverse_path_check_proc, child, child);
    if (error) break;
  }
  return error;
}

static int reverse_path_check(void) {
  struct file *f;
  list_for_each_entry(f, &epoll_check_list, f_tfile_llink) {
    // The limits hold for each file on its own, so the counters start again at 0.
    for (int &c : epoll_path_count) c = 0;
    int error = ep_call_nested(reverse_path_check_proc, f, f);
    if (error) return error;
  }
  return 0;
}

static void clear_check_list(void) {
  while (!list_empty(&epoll_check_list)) {
    struct file *f = list_first_entry(&epoll_check_list, struct file, f_tfile_llink);
    list_del_init(&f->f_tfile_llink);
    fput(f);
  }
}

// ---- insert and modify -----------------------------------------------------------------------

static int ep_insert(struct eventpoll *ep, const struct epoll_event *event, struct file *tfile, int fd,
                     bool full_check) {
  if ((unsigned long)atomic_read(&ep->user->epoll_watch_count) >= READ_ONCE(max_user_watches)) return -ENOSPC;
  struct eventpoll_epi *epi = (struct eventpoll_epi *)kmem_cache_alloc(epi_cache, GFP_KERNEL);
  if (!epi) return -ENOMEM;
  INIT_LIST_HEAD(&epi->ready_link);
  INIT_LIST_HEAD(&epi->hooks);
  epi->ep = ep;
  epi->target_file = tfile;
  epi->target_fd = fd;
  epi->events = event->events;
  epi->data = event->data;
  epi->nwait = 0;
  epi->overflow_next = EP_UNACTIVE;

  // The item is linked before the path check so that the check counts the new connection too.
  list_add_tail(&epi->file_link, &tfile->f_ep_links);
  ep_rbtree_insert(ep, epi);

  if (full_check && reverse_path_check()) {
    list_del_init(&epi->file_link);
    ep_rbtree_erase(ep, epi);
    // Can be freed at once: no hook has been made yet, so no callback knows the item.
    kmem_cache_free(epi_cache, epi);
    return -EINVAL;
  }

  struct ep_pqueue epq;
  epq.epi = epi;
  poll_table_init(&epq.pt, ep_ptable_queue_proc);
  // Hooks first and reports the present state in the same call, so an event before the hook shows
  // up in `revents` and one after it comes through the callback.
  unsigned int revents = ep_item_poll(epi, &epq.pt, 1);

  if (epi->nwait < 0) {
    ep_unregister_pollwait(epi);
    list_del_init(&epi->file_link);
    ep_rbtree_erase(ep, epi);
    unsigned long flags = ready_lock();
    // A hook made before the failed allocation may already have fired and queued the item.
    if (ep_is_linked(epi)) list_del_init(&epi->ready_link);
    ready_unlock(flags);
    call_rcu(&epi->rcu, epi_rcu_free);
    return -ENOMEM;
  }

  bool pwake = false;
  unsigned long flags = ready_lock();
  ep_set_busy_poll_napi_id(epi);
  // The callback may have queued the item between the poll and this point; a second add would
  // corrupt the list.
  if (revents && !ep_is_linked(epi)) {
    list_add_tail(&epi->ready_link, &ep->ready_list);
    if (waitqueue_active(&ep->wq)) __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
    pwake = waitqueue_active(&ep->poll_wait);
  }
  ready_unlock(flags);
  // Counted only on success, so the failure exits above have nothing to give back.
  atomic_inc(&ep->user->epoll_watch_count);
  if (pwake) __wake_up(&ep->poll_wait, TASK_NORMAL, 1, poll_key(POLLIN));
  return 0;
}

static int ep_modify(struct eventpoll *ep, struct eventpoll_epi *epi, const struct epoll_event *event) {
  // The new mask is stored before the poll: an event that comes later is judged by the callback
  // against the new mask, one that came earlier is found by the poll.
  WRITE_ONCE(epi->events, event->events);
  epi->data = event->data;
  struct poll_table pt;
  poll_table_init(&pt, nullptr);
  if (ep_item_poll(epi, &pt, 1)) {
    bool pwake = false;
    unsigned long flags = ready_lock();
    if (!ep_is_linked(epi)) {
      list_add_tail(&epi->ready_link, &ep->ready_list);
      if (waitqueue_active(&ep->wq)) __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
      pwake = waitqueue_active(&ep->poll_wait);
    }
    ready_unlock(flags);
    if (pwake) __wake_up(&ep->poll_wait, TASK_NORMAL, 1, poll_key(POLLIN));
  }
  return 0;
}

static inline int ep_lock(struct mutex *m, bool nonblock) {
  if (!nonblock) {
    mutex_lock(m);
    return 0;
  }
  return mutex_trylock(m) ? 0 : -EAGAIN;
}

int epoll_control(int epfd, int op, int fd, struct epoll_event *epds, bool nonblock) {
  int error = -EBADF;
  bool full_check = false;
  struct eventpoll *tep = nullptr;
  struct fd_ref f = __fdget((unsigned int)epfd);
  if (!fd_file(f)) return -EBADF;
  struct fd_ref tf = __fdget((unsigned int)fd);
  struct file *tfile = fd_file(tf);
  struct file *file = fd_file(f);
  struct eventpoll *ep;
  struct eventpoll_epi *epi;
  if (!tfile) goto out_f;
  error = -EPERM;
  if (!tfile->f_op->poll) goto out_tf;
  if (op != EPOLL_CTL_DEL) epds->events &= ~EPOLLWAKEUP;
  error = -EINVAL;
  if (file == tfile || !is_file_epoll(file)) goto out_tf;
  if (op != EPOLL_CTL_DEL && (epds->events & EPOLLEXCLUSIVE)) {
    if (op == EPOLL_CTL_MOD) goto out_tf;
    if (op == EPOLL_CTL_ADD && (is_file_epoll(tfile) || (epds->events & EPOLLEXCLUSIVE_OK_BITS_NOT))) goto out_tf;
  }
  ep = (struct eventpoll *)file->private_data;
  error = ep_lock(&ep->mtx, nonblock);
  if (error) goto out_tf;
  if (op == EPOLL_CTL_ADD) {
    // The short path is for a plain target of an instance that nobody watches and no walk has
    // visited: such an add can neither close a loop nor create a path that is counted.
    if (!list_empty(&file->f_ep_links) || ep->visit_gen == epoll_loop_gen || is_file_epoll(tfile)) {
      // `epoll_mutex` ranks above `mtx`, so `mtx` is released and taken again further down.
      mutex_unlock(&ep->mtx);
      error = ep_lock(&epoll_mutex, nonblock);
      if (error) goto out_tf;
      full_check = true;
      epoll_loop_gen++;
      if (is_file_epoll(tfile)) {
        if (ep_loop_check(ep, tfile) != 0) {
          error = -ELOOP;
          goto out_del;
        }
      } else {
        // The reference pairs with the fput in clear_check_list, which treats each entry alike.
        get_file(tfile);
        list_add(&tfile->f_tfile_llink, &epoll_check_list);
      }
      error = ep_lock(&ep->mtx, nonblock);
      if (error) goto out_del;
      if (is_file_epoll(tfile)) {
        tep = (struct eventpoll *)tfile->private_data;
        // Held through the insert because ep_item_poll scans the inner instance without locking it
        // again.
        error = ep_lock(&tep->mtx, nonblock);
        if (error) {
          mutex_unlock(&ep->mtx);
          tep = nullptr;
          goto out_del;
        }
      }
    }
  }
  // Looked up only now, since another task could have added the same pair while `mtx` was
  // released.
  epi = ep_find(ep, tfile, fd);
  error = -EINVAL;
  switch (op) {
  case EPOLL_CTL_ADD:
    if (!epi) {
      // Errors and hang-ups are reported whether asked for or not.
      epds->events |= POLLERR | POLLHUP;
      error = ep_insert(ep, epds, tfile, fd, full_check);
    } else {
      error = -EEXIST;
    }
    break;
  case EPOLL_CTL_DEL:
    error = epi ? ep_remove(ep, epi) : -ENOENT;
    break;
  case EPOLL_CTL_MOD:
    if (!epi) {
      error = -ENOENT;
    } else if (epi->events & EPOLLEXCLUSIVE) {
      error = -EINVAL;
    } else {
      epds->events |= POLLERR | POLLHUP;
      error = ep_modify(ep, epi, epds);
    }
    break;
  }
  if (tep) mutex_unlock(&tep->mtx);
  mutex_unlock(&ep->mtx);
out_del:
  if (full_check) {
    clear_check_list();
    // Moves on so that the marks left by this walk no longer match and later adds can take the
    // short path again.
    epoll_loop_gen++;
    mutex_unlock(&epoll_mutex);
  }
out_tf:
  fdput(tf);
out_f:
  fdput(f);
  return error;
}

// ---- waiting ---------------------------------------------------------------------------------

struct ep_send_args {
  struct epoll_event __user *events;
  int maxevents;
  int res;
};

static unsigned int ep_send_step(struct eventpoll *ep, struct list_head *txlist, void *priv) {
  struct ep_send_args *a = (struct ep_send_args *)priv;
  struct poll_table pt;
  poll_table_init(&pt, nullptr);
  a->res = 0;
  struct eventpoll_epi *epi, *tmp;
  list_for_each_entry_safe(epi, tmp, txlist, ready_link) {
    if (a->res >= a->maxevents) break;
    // Unlinked before the poll, so that an event arriving after the poll chains the item anew
    // instead of being lost.
    list_del_init(&epi->ready_link);
    unsigned int revents = ep_item_poll(epi, &pt, 1);
    if (!revents) continue;
    struct epoll_event rec;
    rec.events = revents;
    rec.data = epi->data;
    if (_copy_to_user(a->events + a->res, &rec, sizeof(rec))) {
      // The item returns to the list for a later call. Records already copied are still reported
      // as a count; -EFAULT comes back only if the very first copy failed.
      list_add(&epi->ready_link, txlist);
      if (!a->res) a->res = -EFAULT;
      break;
    }
    a->res++;
    if (epi->events & EPOLLONESHOT)
      epi->events &= EP_PRIVATE_BITS;
    else if (!(epi->events & EPOLLET))
      list_add_tail(&epi->ready_link, &ep->ready_list);
  }
  return 0;
}

static int ep_autoremove_wake(struct wait_entry *wait, unsigned int mode, int sync, void *key) {
  int ret = default_wake_function(wait, mode, sync, key);
  // Taking the entry off in the waker sends the next wake-up to another waiter, and lets ep_poll
  // see from the empty link that it was chosen.
  list_del_init(&wait->link);
  return ret;
}

static int ep_poll(struct eventpoll *ep, struct epoll_event __user *events, int maxevents, long timeout) {
  s64 expires = 0;
  s64 *to = nullptr;
  u64 slack = 0;
  bool timed_out = false;
  bool eavail;
  if (timeout > 0) {
    struct sec_nsec64 end;
    // The end is absolute and computed once, so repeated rounds of the loop don't lengthen the
    // wait. 1500 ms becomes 1 s and 500000000 ns. A negative timeout leaves `to` null, which means
    // no limit.
    poll_select_set_timeout(&end, timeout / 1000, (s64)(timeout % 1000) * 1000000);
    slack = select_estimate_accuracy(&end);
    expires = timespec64_to_ns(&end);
    to = &expires;
  } else if (timeout == 0) {
    timed_out = true;
    unsigned long flags = ready_lock();
    eavail = ep_events_available(ep);
    ready_unlock(flags);
    goto send_events;
  }
  for (;;) {
    // Nothing ready: spin on the learned network queue before sleeping.
    if (!ep_events_available(ep) && ep_busy_loop(ep)) {
      eavail = true;
      goto send_events;
    }
    {
      struct wait_entry wait;
      init_waitqueue_func_entry(&wait, ep_autoremove_wake, current_task);
      wait.flags = WQ_FLAG_EXCLUSIVE;
      int res = 0;
      unsigned long flags = ready_lock();
      // State, check and queueing happen with interrupts off as one step; a wake-up can't slip in
      // between finding nothing and being on the queue.
      __set_current_state(TASK_INTERRUPTIBLE);
      eavail = ep_events_available(ep);
      bool queued = false;
      if (!eavail) {
        if (task_signal_pending(current_task)) {
          res = -EINTR;
        } else {
          // At the front, so a wake-up of one task reaches the latest waiter first.
          list_add(&wait.link, &ep->wq.head);
          queued = true;
        }
      }
      ready_unlock(flags);
      if (res) {
        __set_current_state(TASK_RUNNING);
        return res;
      }
      if (queued && !schedule_hrtimeout_range(to, slack, HRT_ABS)) timed_out = true;
      __set_current_state(TASK_RUNNING);
      eavail = true;
      if (!list_empty(&wait.link)) {
        flags = ready_lock();
        // Timed out, yet the link is empty: a waker picked this task in the meantime. Its wake-up
        // is used up, so the events must still be fetched.
        if (timed_out) eavail = list_empty(&wait.link);
        list_del_init(&wait.link);
        ready_unlock(flags);
      }
    }
  send_events:
    if (task_fatal_signal_pending(current_task)) return -EINTR;
    if (eavail) {
      struct ep_send_args a = {events, maxevents, 0};
      ep_scan_ready_list(ep, ep_send_step, &a, false);
      // An empty result means another task took the events or the items were stale; unless the
      // time is over, the loop waits again. A task woken by a signal also comes round this way and
      // gets -EINTR above.
      if (a.res) return a.res;
    }
    if (timed_out) return 0;
  }
}

static int epoll_wait_events(int epfd, struct epoll_event __user *events, int maxevents, long timeout) {
  if (maxevents <= 0 || (unsigned int)maxevents > EP_MAX_EVENTS) return -EINVAL;
  unsigned long start = (unsigned long)events, len = (unsigned long)maxevents * sizeof(struct epoll_event);
  // The first comparison catches a sum that wraps round; 64 records, for example, need 768 bytes
  // below TASK_SIZE.
  if (start + len < start || start + len > TASK_SIZE) return -EFAULT;
  struct fd_ref f = __fdget((unsigned int)epfd);
  if (!fd_file(f)) return -EBADF;
  int error = -EINVAL;
  if (is_file_epoll(fd_file(f))) error = ep_poll((struct eventpoll *)fd_file(f)->private_data, events, maxevents, timeout);
  fdput(f);
  return error;
}

// ---- the instance file -----------------------------------------------------------------------

static unsigned int ep_eventpoll_poll(struct file *file, struct poll_table *wait) {
  struct eventpoll *ep = (struct eventpoll *)file->private_data;
  int depth = 0;
  poll_wait(file, &ep->poll_wait, wait);
  return ep_scan_ready_list(ep, ep_read_step, &depth, false);
}

static void ep_free(struct eventpoll *ep) {
  if (waitqueue_active(&ep->poll_wait)) __wake_up(&ep->poll_wait, TASK_NORMAL, 1, poll_key(POLLIN));
  mutex_lock(&epoll_mutex);
  // The first pass only unhooks, so by the time items are removed no target can call back into
  // this instance.
  for (struct rb_tree_node *n = rb_first(&ep->items.root); n; n = rb_next(n)) {
    ep_unregister_pollwait(rb_entry(n, struct eventpoll_epi, tree_link));
    _cond_resched();
  }
  mutex_lock(&ep->mtx);
  // Starts from the first node each time, since ep_remove has taken the previous one out of the
  // tree.
  while (struct rb_tree_node *n = rb_first(&ep->items.root)) {
    ep_remove(ep, rb_entry(n, struct eventpoll_epi, tree_link));
    _cond_resched();
  }
  mutex_unlock(&ep->mtx);
  mutex_unlock(&epoll_mutex);
  user_struct_put(ep->user);
  kfree(ep);
}

static int ep_eventpoll_release(struct inode *, struct file *file) {
  if (file->private_data) ep_free((struct eventpoll *)file->private_data);
  return 0;
}

static void ep_show_fdinfo(struct seq_file *m, struct file *file) {
  struct eventpoll *ep = (struct eventpoll *)file->private_data;
  mutex_lock(&ep->mtx);
  for (struct rb_tree_node *n = rb_first(&ep->items.root); n; n = rb_next(n)) {
    struct eventpoll_epi *epi = rb_entry(n, struct eventpoll_epi, tree_link);
    struct inode *inode = file_inode(epi->target_file);
    seq_printf(m, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%lx sdev:%x\n", epi->target_fd, epi->events,
               (unsigned long long)epi->data, (long long)epi->target_file->f_pos, (unsigned long)inode->i_ino,
               (unsigned int)inode->i_sb->s_dev);
    if (seq_has_overflowed(m)) break;
  }
  mutex_unlock(&ep->mtx);
}

extern const struct file_ops eventpoll_fops;
const struct file_ops eventpoll_fops = {
    .llseek = noop_llseek,
    .poll = ep_eventpoll_poll,
    .release = ep_eventpoll_release,
    .show_fdinfo = ep_show_fdinfo,
};

// Drops the items that watch `file` from their instances. `epoll_mutex` keeps each `ep` alive
// meanwhile, because ep_free needs it before it can free one; taking it before `mtx` keeps the
// lock order.
void epoll_forget_file(struct file *file) {
  mutex_lock(&epoll_mutex);
  while (!list_empty(&file->f_ep_links)) {
    struct eventpoll_epi *epi = list_first_entry(&file->f_ep_links, struct eventpoll_epi, file_link);
    struct eventpoll *ep = epi->ep;
    mutex_lock(&ep->mtx);
    ep_remove(ep, epi);
    mutex_unlock(&ep->mtx);
  }
  mutex_unlock(&epoll_mutex);
}

struct file *epoll_target_lookup(struct file *file, int tfd, unsigned long index) {
  if (!is_file_epoll(file)) return (struct file *)ERR_PTR(-EINVAL);
  struct eventpoll *ep = (struct eventpoll *)file->private_data;
  struct file *found = (struct file *)ERR_PTR(-ENOENT);
  mutex_lock(&ep->mtx);
  for (struct rb_tree_node *n = rb_first(&ep->items.root); n; n = rb_next(n)) {
    struct eventpoll_epi *epi = rb_entry(n, struct eventpoll_epi, tree_link);
    // One descriptor number can occur with several files, so `index` counts down on matches only:
    // for descriptor 7, index 1 gives the second such item in tree order. The file is returned
    // without an extra reference.
    if (epi->target_fd == tfd && index-- == 0) {
      found = epi->target_file;
      break;
    }
  }
  mutex_unlock(&ep->mtx);
  return found;
}

static long do_epoll_create(unsigned int flags) {
  if (flags & ~O_CLOEXEC) return -EINVAL;
  struct user_struct *user = user_struct_get(current_cred()->user);
  struct eventpoll *ep = (struct eventpoll *)kzalloc(sizeof(*ep), GFP_KERNEL);
  if (!ep) {
    user_struct_put(user);
    return -ENOMEM;
  }
  __mutex_init(&ep->mtx, "&ep->mtx", nullptr);
  __init_waitqueue_head(&ep->wq, "&ep->wq", nullptr);
  __init_waitqueue_head(&ep->poll_wait, "&ep->poll_wait", nullptr);
  INIT_LIST_HEAD(&ep->ready_list);
  ep->items = RB_ROOT_CACHED;
  ep->overflow_list = EP_UNACTIVE;
  ep->user = user;
  // Reserved before the file exists, so that nothing can fail any more once the file has been
  // made.
  int fd = get_unused_fd_flags(O_RDWR | (flags & O_CLOEXEC));
  if (fd < 0) {
    ep_free(ep);
    return fd;
  }
  struct file *file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
  if (IS_ERR(file)) {
    put_unused_fd((unsigned int)fd);
    ep_free(ep);
    return PTR_ERR(file);
  }
  // Set before the descriptor becomes visible, as reverse_path_check_proc climbs through this
  // pointer.
  ep->file = file;
  fd_install((unsigned int)fd, file);
  return fd;
}

// ---- calls -----------------------------------------------------------------------------------

// Flags.
extern "C" long sys_epoll_create1(struct saved_regs *regs) { return do_epoll_create((unsigned int)regs->bx); }

// Size (must be positive, otherwise ignored).
extern "C" long sys_epoll_create(struct saved_regs *regs) {
  if ((int)regs->bx <= 0) return -EINVAL;
  return do_epoll_create(0);
}

// Instance, operation, target, event record.
extern "C" long sys_epoll_ctl(struct saved_regs *regs) {
  int op = (int)regs->cx;
  struct epoll_event epds = {};
  // A delete takes no event record, so the user pointer is not read for it.
  if (op != EPOLL_CTL_DEL && _copy_from_user(&epds, (const void __user *)regs->si, sizeof(epds))) return -EFAULT;
  return epoll_control((int)regs->bx, op, (int)regs->dx, &epds, false);
}

// Instance, events, maximum, timeout in milliseconds.
extern "C" long sys_epoll_wait(struct saved_regs *regs) {
  return epoll_wait_events((int)regs->bx, (struct epoll_event __user *)regs->cx, (int)regs->dx, (long)(int)regs->si);
}

// The same with a temporary signal mask and its size.
extern "C" long sys_epoll_pwait(struct saved_regs *regs) {
  int err = user_sigmask_install_temporary((const void *)regs->di, (size_t)regs->bp);
  if (err) return err;
  int ret = epoll_wait_events((int)regs->bx, (struct epoll_event __user *)regs->cx, (int)regs->dx, (long)(int)regs->si);
  // Passes on whether the wait ended with -EINTR, the one result where a signal let in by the
  // temporary mask may still be pending.
  user_sigmask_restore(ret == -EINTR);
  return ret;
}

// ---- start-up --------------------------------------------------------------------------------

struct sysctl_table epoll_sysctls[] = {
    {.name = "max_user_watches", .data = &max_user_watches, .maxlen = sizeof(max_user_watches), .mode = 0644,
     .child = nullptr, .handler = proc_doulongvec_minmax, .poll = nullptr, .extra1 = &long_zero,
     .extra2 = &long_max},
    {},
};

static int __init eventpoll_init(void) {
  u32 low_pages = (u32)(totalram_pages() - totalhigh_pages());
  // 4 % of low memory, at 108 bytes for one item and one hook.
  max_user_watches = (u32)((low_pages / 25) * PAGE_SIZE) / 108u;
  epi_cache = kmem_cache_create("eventpoll_epi", sizeof(struct eventpoll_epi), 0,
                                SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
  pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(struct eventpoll_pwq), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
  if (!epi_cache || !pwq_cache) panic("eventpoll_init: cannot create the item caches\n");
  register_sysctl("fs/epoll", epoll_sysctls);
  return 0;
}
fs_initcall(eventpoll_init);
