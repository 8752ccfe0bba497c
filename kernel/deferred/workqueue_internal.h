// Records shared by the workqueue side (workqueue.cpp), the worker pools
// (worker_pool.cpp), the attribute files (workqueue_sysfs.cpp) and their
// tests.  One CPU: a pool's state is guarded by disabling interrupts;
// workqueue_pools_mutex guards the workqueue list, pool creation and
// attribute changes and is taken before a workqueue's own mutex.
#pragma once

#include "nolvo/completion.h"
#include "nolvo/idr.h"
#include "nolvo/mutex.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"

struct device;

// Pool flags.
#define POOL_MANAGER_ACTIVE 0x1u
#define POOL_DISASSOCIATED 0x4u

// Worker flags; a worker with any of WORKER_NOT_RUNNING set does not count
// in its pool's running_count.
#define WORKER_DIE 0x2u
#define WORKER_IDLE 0x4u
#define WORKER_PREP 0x8u
#define WORKER_CPU_HEAVY 0x40u
#define WORKER_UNBOUND 0x80u
#define WORKER_REBOUND 0x100u
#define WORKER_NOT_RUNNING (WORKER_PREP | WORKER_CPU_HEAVY | WORKER_UNBOUND | WORKER_REBOUND)
static_assert(WORKER_NOT_RUNNING == 0x1c8u);

// Ticks at 100 Hz.
constexpr unsigned long POOL_IDLE_TIMEOUT = 30000;  // 300 s
constexpr unsigned long POOL_RESCUE_FIRST = 2;
constexpr unsigned long POOL_RESCUE_AGAIN = 10;
constexpr long POOL_CREATE_RETRY = 100;             // 1 s between failed creations

constexpr unsigned int RUNNING_HASH_BITS = 6;
constexpr unsigned int UNBOUND_POOL_HASH_BITS = 6;
constexpr int POOL_ID_LIMIT = (int)WORK_NO_POOL;    // ids 0 to 134217726

struct wq_pool_attrs {
  int nice;
  unsigned long cpumask;
  bool numa_off;
};

struct wq_worker;

struct wq_pool {
  int cpu;   // -1 for an unbound pool
  int node;  // -1 when none
  int id;    // in pool_id_map, -1 until assigned
  unsigned int flags;
  unsigned long last_progress;  // jiffies when work last started or was queued on an empty list
  struct list_head pending_list;
  int worker_count;
  int idle_count;
  struct list_head idle_workers;  // most recently idle first
  struct wheel_timer trim_timer;  // deferrable: pool_idle_timeout
  struct wheel_timer rescue_timer;
  struct hlist_head running_hash[1u << RUNNING_HASH_BITS];  // workers running an item, by the item's address
  struct wq_worker *managing_worker;
  struct list_head workers;        // every attached worker
  struct completion *detach_done;  // completed when the last worker detaches
  struct ida worker_ids;
  struct wq_pool_attrs *attrs;
  struct hlist_node hash_link;     // in unbound_pool_table
  int refs;                        // unbound pools
  int running_count;
  struct rcu_entry rcu;
};

struct pool_workqueue;

struct wq_worker {
  struct list_head link;         // in the pool's idle list while idle
  struct hlist_node hash_link;   // in the pool's running hash while running an item
  struct work_item *current_item;
  work_func_t current_function;  // copied when the item starts
  struct pool_workqueue *current_pool_wq;
  struct list_head next_items;   // linked items, barriers and rescued items to run next
  struct task_struct *task;
  struct wq_pool *pool;          // the pool it is attached to
  struct list_head pool_link;    // in the pool's workers
  unsigned long idle_since;
  unsigned int flags;
  int id;
  bool asleep;
  char description[24];
  struct workqueue *rescued_wq;  // rescuers only
  work_func_t last_function;
};

struct alignas(256) pool_workqueue {
  struct wq_pool *pool;
  struct workqueue *wq;
  int queue_color;     // colour of newly queued items
  int flushing_color;  // colour being flushed, or -1
  int refs;            // one per queued item, one for the link, temporary ones
  int in_flight[WORK_NR_COLORS];
  int active;          // on the pool's list or running
  int active_limit;
  struct list_head inactive_list;
  struct list_head wq_link;      // in the workqueue's pool_wq_list
  struct list_head rescue_link;  // in the workqueue's rescue_requests
  struct work_item release_work;
  struct rcu_entry rcu;
};
static_assert(sizeof(struct pool_workqueue) == 256 && alignof(struct pool_workqueue) == 256);

// A flusher of a whole workqueue, on its stack.
struct flush_waiter {
  struct list_head link;
  int flushing_color;  // -1 until assigned
  struct completion done;
};

// A flush barrier queued behind an item, on the flusher's stack.
struct flush_barrier {
  struct work_item work;  // flush_barrier_function
  struct completion done;
  struct task_struct *task;
};

struct workqueue {
  struct list_head pool_wq_list;  // newest first
  struct list_head all_link;
  struct mutex mutex;             // "&wq->mutex": flush state and the pool workqueue list
  int queue_color;
  int flushing_color;             // oldest colour still being flushed
  int flush_pending_count;        // pool workqueues the current flush waits for (+1 while arming)
  struct flush_waiter *lead_flusher;
  struct list_head flush_wait_list;
  struct list_head flush_overflow_list;
  struct list_head rescue_requests;
  struct wq_worker *rescuer;
  int drain_depth;
  int requested_max_active;
  struct wq_pool_attrs *requested_attrs;  // unbound only
  struct pool_workqueue *default_pool_wq; // unbound only
  struct device *device;
  char name[24];
  struct rcu_entry rcu;
  unsigned int flags;
  struct pool_workqueue *per_cpu_pool_wq;  // bound
  struct pool_workqueue *node_pool_wq;     // unbound: the one items queue on
};

// ---- shared state --------------------------------------------------------------------

extern struct wq_pool cpu_pools[2];  // nice 0 and nice -20
extern struct idr pool_id_map;
extern struct list_head all_workqueues;
extern struct mutex workqueue_pools_mutex;
extern struct mutex worker_attach_mutex;
extern bool workqueue_online;
extern unsigned long unbound_cpumask;
extern struct kmem_cache *pool_workqueue_cache;
extern struct wq_pool_attrs *unbound_std_attrs[2];
extern struct wq_pool_attrs *ordered_wq_attrs[2];
extern bool wq_power_efficient;
extern bool wq_debug_force_rr_cpu;

// ---- the data word -------------------------------------------------------------------

static inline struct pool_workqueue *work_pool_wq(const struct work_item *work) {
  unsigned long data = READ_ONCE(work->data);
  return (data & WORK_ON_PWQ) ? (struct pool_workqueue *)(data & ~((1ul << WORK_PWQ_SHIFT) - 1)) : nullptr;
}
static inline int work_color(unsigned long data) { return (int)((data >> WORK_COLOR_SHIFT) & 0xf); }
// The pool the item sits on or last ran on, or null.  Interrupts off.
struct wq_pool *work_pool(const struct work_item *work);
int work_pool_id(const struct work_item *work);

// ---- pools and workers (worker_pool.cpp) ---------------------------------------------

// The worker of the pool running this item (same address and function), or null.
struct wq_worker *pool_running_worker(struct wq_pool *pool, struct work_item *work);
// Wakes the pool's most recently idle worker, if any.
void pool_wake_first_idle(struct wq_pool *pool);
// Work waits and nobody runs.
static inline bool pool_needs_more_worker(const struct wq_pool *pool) {
  return !list_empty(&pool->pending_list) && pool->running_count == 0;
}
static inline bool pool_needs_new_worker(const struct wq_pool *pool) {
  return pool_needs_more_worker(pool) && pool->idle_count == 0;
}
bool pool_too_many_idle(const struct wq_pool *pool);
// Moves the item and its linked followers to the tail of `head`; *nextp,
// if given, is moved past them for a safe walk.
void work_move_linked(struct work_item *work, struct list_head *head, struct work_item **nextp);
struct wq_worker *workqueue_create_worker_thread(struct wq_pool *pool);
int rescuer_init(struct workqueue *wq);
struct wq_worker *current_wq_worker(void);
void pool_idle_timeout(struct wheel_timer *timer);
void pool_rescue_timeout(struct wheel_timer *timer);

// Pool workqueues.
void pool_workqueue_init(struct pool_workqueue *pwq, struct workqueue *wq, struct wq_pool *pool);
// Drops a reference, interrupts off; the last one of an unbound pool
// workqueue queues its release.
void pool_workqueue_put(struct pool_workqueue *pwq);
void pool_workqueue_get(struct pool_workqueue *pwq);

// Attributes.
struct wq_pool_attrs *workqueue_attrs_alloc(void);
void workqueue_attrs_free(struct wq_pool_attrs *attrs);
void workqueue_attrs_copy(struct wq_pool_attrs *to, const struct wq_pool_attrs *from);
int workqueue_attrs_apply(struct workqueue *wq, const struct wq_pool_attrs *attrs);
int workqueue_attrs_apply_locked(struct workqueue *wq, const struct wq_pool_attrs *attrs);
int workqueue_unbound_cpumask_set(unsigned long mask);
// Takes a reference on the unbound pool with these attributes, made if
// missing; null on failure.  Under workqueue_pools_mutex.
struct wq_pool *unbound_pool_get(const struct wq_pool_attrs *attrs);
void unbound_pool_put(struct wq_pool *pool);

// ---- workqueues (workqueue.cpp) ------------------------------------------------------

// Finishing an item of this colour on the pool workqueue; interrupts off.
void pool_workqueue_work_done(struct pool_workqueue *pwq, int color);
void pool_workqueue_apply_max_active(struct pool_workqueue *pwq);
void pool_workqueue_link(struct pool_workqueue *pwq);
void workqueue_free_rcu(struct rcu_entry *rcu);
void flush_barrier_function(struct work_item *work);
// Publishes the workqueue on the "workqueue" bus, and takes it off again.
int workqueue_device_add(struct workqueue *wq);
void workqueue_device_remove(struct workqueue *wq);

// ---- the attribute files (workqueue_sysfs.cpp) ----------------------------------------
//
// Each show writes the file's text into a page-sized buffer and returns
// its length; each store returns the length written or a negative error.

long workqueue_per_cpu_show(struct workqueue *wq, char *buf);
long workqueue_max_active_show(struct workqueue *wq, char *buf);
long workqueue_max_active_store(struct workqueue *wq, const char *buf, size_t len);
long workqueue_pool_ids_show(struct workqueue *wq, char *buf);
long workqueue_nice_show(struct workqueue *wq, char *buf);
long workqueue_nice_store(struct workqueue *wq, const char *buf, size_t len);
long workqueue_cpumask_show(struct workqueue *wq, char *buf);
long workqueue_cpumask_store(struct workqueue *wq, const char *buf, size_t len);
long workqueue_numa_show(struct workqueue *wq, char *buf);
long workqueue_numa_store(struct workqueue *wq, const char *buf, size_t len);
long workqueue_bus_cpumask_show(char *buf);
long workqueue_bus_cpumask_store(const char *buf, size_t len);
