// The memory controller's records: memory groups, their per-node
// information, the hierarchical page counter that enforces every limit and
// protection, and the statistics with their per-processor batching.
//
// While `memory_cgrp_subsys_enabled_key` is off every statistic operation
// here is a no-op, pages stay uncharged and use their node's LRU lists.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/cgroup.h"
#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/rcupdate.h"
#include "nolvo/workqueue.h"
#include "nolvo/mmzone.h"
#include "nolvo/rbtree.h"
#include "nolvo/spinlock.h"
#include "nolvo/vmstat.h"
#include "nolvo/writeback.h"

struct mm_struct;
struct task_struct;

// The controller is enabled at all / bound to the unified hierarchy.
extern bool memory_cgrp_subsys_enabled_key;
extern bool memory_cgrp_subsys_on_dfl_key;
static inline bool mem_cgroup_disabled(void) { return !READ_ONCE(memory_cgrp_subsys_enabled_key); }

// ---- page counters ---------------------------------------------------------------

// The largest count and limit, in pages: "max".
#define PAGE_COUNTER_MAX 0x7fffffffUL

struct charge_counter {
  atomic_long_t usage;
  unsigned long min;
  unsigned long low;
  unsigned long high;
  unsigned long max;
  struct charge_counter *parent;
  unsigned long effective_min;
  atomic_long_t protected_min_usage;
  atomic_long_t children_protected_min;
  unsigned long effective_low;
  atomic_long_t protected_low_usage;
  atomic_long_t children_protected_low;
  unsigned long watermark;   // highest usage seen
  unsigned long failcnt;     // refused charges
};

// A counter without limits below parent (null for a root).
void charge_counter_init(struct charge_counter *c, struct charge_counter *parent);
static inline unsigned long charge_counter_read(struct charge_counter *c) {
  long v = atomic_long_read(&c->usage);
  return (unsigned long)v;
}
void charge_counter_charge(struct charge_counter *c, unsigned long nr);
// True when every level accepted; else false with the refusing level in *failed.
bool charge_counter_try_charge(struct charge_counter *c, unsigned long nr, struct charge_counter **failed);
void charge_counter_uncharge(struct charge_counter *c, unsigned long nr);
void charge_counter_cancel(struct charge_counter *c, unsigned long nr);
// 0, or -EBUSY when usage already exceeds nr.
int charge_counter_set_max(struct charge_counter *c, unsigned long nr);
void charge_counter_set_min(struct charge_counter *c, unsigned long nr);
void charge_counter_set_low(struct charge_counter *c, unsigned long nr);
// A limit written as text: the max word gives PAGE_COUNTER_MAX, else a
// size with K/M/G suffixes in bytes, in pages, capped.  0 or -EINVAL.
int charge_counter_parse(const char *text, const char *max_word, unsigned long *pages);
// A limit as shown: "max" for PAGE_COUNTER_MAX, else bytes in decimal.
// The length written.
int charge_counter_format_limit(char *buf, size_t size, unsigned long pages);

// ---- groups -------------------------------------------------------------------------

// Statistic items: the node counters, then swap, socket and per-CPU memory.
enum memcg_stat_item : int {
  MEMCG_SWAP = NR_VM_NODE_STAT_ITEMS,
  MEMCG_SOCK,
  MEMCG_PERCPU_B,
  MEMCG_NR_STAT,
};
static_assert(MEMCG_NR_STAT == 40);

enum memcg_memory_event : int {
  MEMCG_LOW,
  MEMCG_HIGH,
  MEMCG_MAX,
  MEMCG_OOM,
  MEMCG_OOM_KILL,
  MEMCG_SWAP_HIGH,
  MEMCG_SWAP_MAX,
  MEMCG_SWAP_FAIL,
  MEMCG_NR_MEMORY_EVENTS,
};

// Statistics and events move from the per-processor deltas to the group
// totals once a delta passes this many pages (times 4096 for byte items).
#define MEMCG_CHARGE_BATCH 32

// Per-processor deltas of a group (one copy on this processor).
struct memcg_cpu_stats {
  long stat[MEMCG_NR_STAT];
  unsigned long events[NR_VM_EVENT_ITEMS];
  unsigned long page_events;
  unsigned long targets[2];  // threshold, soft limit
};

struct mem_cgroup;
struct object_group;
struct kmem_cache;
struct memcg_shrinker_map;
struct memcg_threshold_array;

// A group's usage thresholds of one kind: the array read under RCU, and a
// spare with room for one entry fewer, both changed under thresholds_lock.
struct memcg_thresholds {
  struct memcg_threshold_array *primary;
  struct memcg_threshold_array *spare;
};

// Reclaim efficiency of the group itself and of its subtree, and the
// listeners told its pressure level.
struct memcg_pressure {
  unsigned long scanned;
  unsigned long reclaimed;
  unsigned long tree_scanned;
  unsigned long tree_reclaimed;
  struct list_head listeners;
  struct mutex events_lock;
  struct work_item work;
};

// The reclaim walk's shared position in a group's subtree.
struct memcg_reclaim_iter {
  struct mem_cgroup *position;
  unsigned int generation;
};

struct memcg_node_info {
  struct lru_set lru;
  long local[NR_VM_NODE_STAT_ITEMS];   // per-processor: everything added here
  long batch[NR_VM_NODE_STAT_ITEMS];   // per-processor: not yet in node_stats
  atomic_long_t node_stats[NR_VM_NODE_STAT_ITEMS];
  unsigned long lru_zone_size[MAX_NR_ZONES][NR_LRU_LISTS];
  struct memcg_reclaim_iter iter;
  struct memcg_shrinker_map *shrinker_map;   // none for the root
  struct rb_tree_node soft_limit_node;
  unsigned long usage_in_excess;
  bool on_tree;
  struct mem_cgroup *memcg;
};

constexpr int MEMCG_FOREIGN_RECORDS = 4;

// One memory group.  The work item, pressure record, notification
// handles, thresholds, OOM listeners, socket-pressure and writeback state
// and the event list join with the Parts that use them.
struct mem_cgroup {
  struct cgroup_css css;        // its count is the group's, its parent link the group's parent
  unsigned short id;            // 1..65534, 0 = none
  atomic_t id_refs;
  struct charge_counter memory;
  struct charge_counter swap;   // swap (unified hierarchy) or memory+swap
  struct charge_counter kmem;
  struct charge_counter kmem_tcp;
  unsigned long soft_limit;
  bool use_hierarchy;
  bool oom_group;
  bool subtree_oom_lock;
  int under_oom;
  int swappiness;
  int oom_kill_disable;
  unsigned long move_charge_at_immigrate;
  spinlock_t move_lock;
  unsigned long move_lock_flags;
  atomic_t moving_account;
  struct task_struct *move_lock_task;
  struct memcg_cpu_stats stats_local;
  struct memcg_cpu_stats stats_percpu;
  atomic_long_t stats[MEMCG_NR_STAT];
  atomic_long_t events[NR_VM_EVENT_ITEMS];
  atomic_long_t memory_events[MEMCG_NR_MEMORY_EVENTS];
  atomic_long_t memory_events_local[MEMCG_NR_MEMORY_EVENTS];
  bool kmem_tcp_active;         // first hierarchy: socket memory counted once a limit was set
  int kmem_tcp_pressure;        // first hierarchy: the last socket charge went over the limit
  unsigned long socket_pressure;  // tick until which the group's sockets are under pressure
  int kmem_id;                  // -1 when none
  int kmem_state;               // 0 none, 1 allocated, 2 online
  struct object_group *objcg;   // the group's current object group, none offline
  struct list_head objcg_list;  // object groups re-homed here from offline descendants
  struct work_item high_work;   // reclaims above the high limit for charges in interrupt context
  struct cgroup_file_slot events_file;        // "memory.events"
  struct cgroup_file_slot events_local_file;  // "memory.events.local"
  struct cgroup_file_slot swap_events_file;   // "memory.swap.events"
  struct list_head oom_notify;                // OOM listeners
  struct mutex thresholds_lock;
  struct memcg_thresholds thresholds;         // of memory usage
  struct memcg_thresholds memsw_thresholds;   // of memory+swap usage
  struct memcg_pressure pressure;
  struct list_head event_list;                // registrations through "cgroup.event_control"
  spinlock_t event_list_lock;
  // Devices and groups whose records this group's pages were dirtied against.
  struct memcg_foreign_dirty {
    u64 bdi_id;
    unsigned short memcg_id;
    u64 at;                                   // tick of the last dirtying, 0 when flushed
    struct wb_completion done;                // count 1 when no flush runs
  } foreign[MEMCG_FOREIGN_RECORDS];
  struct wait_queue_head foreign_waitq;
  struct list_head cgwb_list;                 // its writeback records on every device
  struct dirty_domain wb_domain;              // dirty limits of its records (not the root's)
  bool cgwb_dead;                             // offline: no more records are made for it
  struct memcg_node_info *nodeinfo[1];
};

// The root group: never freed, never limited.
extern struct mem_cgroup memcg_root;

static inline struct mem_cgroup *mem_cgroup_from_css(struct cgroup_css *css) {
  return css ? container_of(css, struct mem_cgroup, css) : nullptr;
}
// The parent by the memory counter (none at the root, or for a group
// without hierarchy on the first hierarchy).
static inline struct mem_cgroup *parent_mem_cgroup(struct mem_cgroup *memcg) {
  struct charge_counter *p = memcg->memory.parent;
  return p ? container_of(p, struct mem_cgroup, memory) : nullptr;
}
static inline struct memcg_node_info *memcg_node(struct mem_cgroup *memcg, int nid) {
  (void)nid;
  return memcg->nodeinfo[0];
}
// The group a page is charged to (none for an uncharged page or one whose
// group word holds an object-group vector).
static inline struct mem_cgroup *page_memcg(const struct page *page) {
  unsigned long word = page->mem_cgroup;
  return (word & 1) ? nullptr : (struct mem_cgroup *)word;
}
// The group that owns an LRU set, or none for a node's own set.
static inline struct mem_cgroup *lru_set_memcg(struct lru_set *set) {
  if (set == &NODE_DATA(0)->lru_set) return nullptr;
  return container_of(set, struct memcg_node_info, lru)->memcg;
}

// Registers the group's ID so memcg_from_id() finds it; 0 or a negative error.
int memcg_id_register(struct mem_cgroup *memcg);
// The two halves of registering: an ID taken for the group (0 or a
// negative error) and, once the group is built, made findable.
int memcg_id_reserve(struct mem_cgroup *memcg);
void memcg_id_publish(struct mem_cgroup *memcg);
void memcg_node_info_init(struct memcg_node_info *pn, struct mem_cgroup *memcg);
// Sets up the root's record (once; before the first page meets an LRU set).
void memcg_root_prepare(void);
void memcg_id_unregister(struct mem_cgroup *memcg);

// ---- statistics -------------------------------------------------------------------

void memcg_stat_add(struct mem_cgroup *memcg, int item, long delta);
void memcg_lruvec_stat_add(struct lru_set *set, int item, long delta);
void lruvec_stat_add(struct lru_set *set, int item, long delta);
void memcg_event_count_add(struct mem_cgroup *memcg, int event, unsigned long count);
// Counts one event for the memory group of mm's owner (interrupts off meanwhile).
void memcg_event_count_mm(struct mm_struct *mm, int event);
void lruvec_page_stat_add(void *obj, int item, long delta);
void memcg_obj_stat_add(void *obj, int item, long delta);
// A page's statistic: through its group's set on its node when it has one,
// else the node and the global counter.
void page_lruvec_stat_add(struct page *page, int item, long delta);
void memcg_stats_flush_cpu(struct mem_cgroup *memcg);
void memcg_events_flush_cpu(struct mem_cgroup *memcg);
// The LRU set a page belongs to.
struct lru_set *memcg_page_lru_set(struct page *page, struct pglist_data *node);
void mem_cgroup_update_lru_size(struct lru_set *set, int kind, int zone, long delta);
// The hierarchical / local value of a group statistic or event.
unsigned long memcg_stat_read(struct mem_cgroup *memcg, int item);
unsigned long memcg_stat_read_local(struct mem_cgroup *memcg, int item);
unsigned long memcg_events_read(struct mem_cgroup *memcg, int event);
unsigned long memcg_lruvec_stat_read(struct lru_set *set, int item);

// ---- lookups ----------------------------------------------------------------------

struct mem_cgroup *mem_cgroup_from_task(struct task_struct *task);
struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm);
struct mem_cgroup *get_mem_cgroup_from_page(struct page *page);
struct cgroup_css *memcg_css_of_page(struct page *page);
unsigned long memcg_page_inode_number(struct page *page);
struct mem_cgroup *memcg_from_id(unsigned short id);
unsigned long memcg_size(struct mem_cgroup *memcg);
static inline void mem_cgroup_put(struct mem_cgroup *memcg) {
  if (memcg) css_put(&memcg->css);
}
// True when memcg is root or lies in root's subtree (by the memory counter).
bool mem_cgroup_is_descendant(struct mem_cgroup *memcg, struct mem_cgroup *root);

// ---- the hierarchy walk -------------------------------------------------------------

struct memcg_reclaim_cookie {
  struct pglist_data *node;
  unsigned int generation;
};
struct mem_cgroup *memcg_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
                              struct memcg_reclaim_cookie *cookie);
void memcg_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev);
void memcg_invalidate_iterators(struct mem_cgroup *dead);

// ---- protection ---------------------------------------------------------------------

void memcg_calculate_protection(struct mem_cgroup *root, struct mem_cgroup *memcg);

// ---- charging and the page-state lock ----------------------------------------------

// Memory+swap is one counter (`swap`) on the first hierarchy with swap accounting.
bool memcg_memsw_account(void);
// Counts a memory event ("low", "high", "max", ...) for the group and its ancestors.
void memcg_memory_event(struct mem_cgroup *memcg, int event);
// Charges nr pages (a forced charge counts as success): 0 or -ENOMEM.
int memcg_try_charge(struct mem_cgroup *memcg, gfp_t gfp, unsigned int nr);
void memcg_cancel_charge(struct mem_cgroup *memcg, unsigned int nr);
// Pages that can still be charged before a limit is hit.
unsigned long memcg_margin(struct mem_cgroup *memcg);
// Gives back the stocked pages of root's subtree.
void memcg_stock_drain_all(struct mem_cgroup *root);
// Gives back this processor's stock and its group reference.
void memcg_stock_drain_local(void);
// The pages held in this processor's stock, and their group.
unsigned int memcg_stock_pages(struct mem_cgroup **group);
// Threshold and soft-limit work, every so many page events.
void memcg_events_tick(struct mem_cgroup *memcg, struct page *page);
// Charges a new page to the memory group of mm's owner (the current
// task's without mm): 0 or a negative error.
int memcg_page_charge(struct page *page, struct mm_struct *mm, gfp_t gfp);
// Gives the new page the old page's charge; the old one keeps its own until freed.
void memcg_migrate_charge(struct page *oldpage, struct page *newpage);
void mem_cgroup_migrate(struct page *oldpage, struct page *newpage);
void memcg_uncharge_page(struct page *page);
void memcg_uncharge_page_list(struct list_head *pages);
struct mem_cgroup *lock_page_memcg(struct page *page);
void unlock_page_memcg(struct page *page);
// Releases the page-state lock lock_page_memcg took on memcg (the page may have moved on).
void memcg_unlock_moved(struct mem_cgroup *memcg);

// ---- the soft limit ------------------------------------------------------------------------

// Puts the group and its ancestors in the soft-limit tree by their excess (or takes them out).
void memcg_soft_limit_update(struct mem_cgroup *memcg);
void memcg_soft_limit_remove(struct mem_cgroup *memcg);
// The group furthest above its soft limit, or none.
struct mem_cgroup *memcg_soft_limit_top(void);
// Node reclaim for soft limits (order 0 only): the pages reclaimed, the scanned in *scanned.
unsigned long memcg_soft_limit_reclaim(struct pglist_data *pgdat, int order, gfp_t alloc_flags,
                                       unsigned long *scanned);

// ---- charge moving -----------------------------------------------------------------------

struct cgroup_move_set;
// The control-group core's attach hooks: charge the destination in advance
// for the leader's pages (0 or -ENOMEM), give it back, move the charges.
int memcg_can_attach(struct cgroup_move_set *tset);
void memcg_cancel_attach(struct cgroup_move_set *tset);
void memcg_move_task(void);
// A charge over a limit of a group a move involves waits for the move: true when it waited.
bool memcg_wait_for_move(struct mem_cgroup *memcg);
// Reclaim of groups above their high limit: nr pages from each; the pages reclaimed.
unsigned long memcg_reclaim_high(struct mem_cgroup *memcg, unsigned int nr, gfp_t gfp);
void memcg_high_work(struct work_item *work);
// On the way back to user mode, for a task that charged above a high limit.
void memcg_handle_over_high(void);
void memcg_charge_setup(void);

// ---- lifetime: IDs, shrinker maps, boot options ------------------------------------

// Set by "cgroup.memory=nosocket" / "nokmem".
extern bool memcg_nosocket;
extern bool memcg_nokmem;
extern bool memcg_kmem_enabled_key;
// Groups that count socket memory.
extern int memcg_sockets_enabled_key;
// Kernel-memory cache IDs: the size of the list LRUs' per-group arrays,
// read under the ID lock.
extern int memcg_cache_id_count;
void memcg_cache_ids_read_lock(void);
void memcg_cache_ids_read_unlock(void);
// A cache ID (0..65534; the arrays grow when it does not fit) or a negative error.
int memcg_cache_id_get(void);
void memcg_cache_id_put(int id);
extern struct cgroup_subsys memory_cgrp_subsys;

// ---- control files ---------------------------------------------------------------------

// The unified and first hierarchy's file tables.
extern struct cgroup_file_type memcg_v2_files[];
extern struct cgroup_file_type memcg_v1_files[];
// The effective swappiness: the system's on the unified hierarchy and for the root.
int memcg_swappiness(struct mem_cgroup *memcg);
// The "memory.stat" texts of either hierarchy into buf (cut at its end): the length.
size_t memcg_stat_format(struct mem_cgroup *memcg, char *buf, size_t size);
size_t memcg_v1_stat_format(struct mem_cgroup *memcg, char *buf, size_t size);

// ---- events, thresholds, OOM control and pressure ----------------------------------------

struct kernfs_file_handle;
void memcg_memory_event_mm(struct mm_struct *mm, int event);
// Sets up a new group's listener lists, locks and pressure record.
void memcg_events_init(struct mem_cgroup *memcg);
// Detaches every registration of a group going offline.
void memcg_events_offline(struct mem_cgroup *memcg);
void memcg_thresholds_free(struct mem_cgroup *memcg);
struct eventfd_ctx;
// The registrations "cgroup.event_control" makes: a usage threshold in
// bytes ("-1" the largest) of memory or memory+swap; a pressure level
// with an optional mode ("low", "medium" or "critical", then ",default",
// ",hierarchy" or ",local").  0 or a negative error.
int memcg_threshold_register(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args, bool swap);
void memcg_threshold_unregister(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, bool swap);
int memcg_pressure_register(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
void memcg_pressure_unregister(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
// Signals the thresholds usage crossed, for the group and its ancestors.
void memcg_threshold_check(struct mem_cgroup *memcg);
// The "cgroup.event_control" write: "<event fd> <control fd> [args]".
ssize_t memcg_write_event_control(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off);

enum memcg_oom_result { MEMCG_OOM_SUCCESS, MEMCG_OOM_FAILED, MEMCG_OOM_SKIPPED };
// The OOM of a charge over the group's limit.
enum memcg_oom_result memcg_oom(struct mem_cgroup *memcg, gfp_t gfp, int order);
// The group's own OOM kill: true when the charge may be retried.
bool memcg_out_of_memory(struct mem_cgroup *memcg, gfp_t gfp, int order);
// Wakes tasks waiting for the group's OOM to resolve.
void memcg_oom_recover(struct mem_cgroup *memcg);
bool task_in_memcg_oom(struct task_struct *task);
// At the end of a page fault: a postponed group OOM is handled (or, with
// handle false, only forgotten); true when there was one.
bool memcg_finish_pending_oom(bool handle);
// For the OOM killer: a callback on every process of the subtree (stops
// at the first non-zero result); the highest group up to the OOM's own
// with "memory.oom.group" set, with a reference; the report lines; the
// pages badness is scaled to.
int memcg_walk_tasks(struct mem_cgroup *memcg, int (*fn)(struct task_struct *task, void *arg), void *arg);
struct mem_cgroup *memcg_find_oom_group(struct task_struct *victim, struct mem_cgroup *oom_domain);
void memcg_print_oom_group(struct mem_cgroup *memcg);
void memcg_print_oom_context(struct mem_cgroup *memcg, struct task_struct *victim);
void memcg_print_oom_meminfo(struct mem_cgroup *memcg);
unsigned long memcg_max_pages(struct mem_cgroup *memcg);

void memcg_pressure_init(struct memcg_pressure *p);
// Reclaim's scanned and reclaimed pages of a group (tree false) or of a
// whole reclaim target (tree true); a low priority counts as critical.
void memcg_pressure_report(gfp_t gfp, struct mem_cgroup *memcg, bool tree, unsigned long scanned,
                           unsigned long reclaimed);
void memcg_pressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio);
// The pressure in percent from scanned and reclaimed pages.
unsigned int memcg_pressure_percent(unsigned long scanned, unsigned long reclaimed);
// The words of "cgroup.memory=" (the string is cut up); always 1.
int memcg_parse_boot_words(char *s);
// An ID reference on the group, or on its nearest online ancestor when it
// is offline: the group that took it.
struct mem_cgroup *memcg_id_get_online(struct mem_cgroup *memcg);
// At 0 the ID leaves the table and the group reference it held is dropped.
void memcg_id_put_many(struct mem_cgroup *memcg, unsigned int n);
// Bytes of every group's shrinker bitmap.
extern unsigned int memcg_shrinker_map_size;
int memcg_shrinker_map_alloc(struct mem_cgroup *memcg);
void memcg_shrinker_map_free(struct mem_cgroup *memcg);
// The group's shrinker bits (read under RCU), none for the root.
unsigned long *memcg_shrinker_bits(struct mem_cgroup *memcg);
// Grows every map to hold bit new_id: 0 or -ENOMEM.
int memcg_expand_shrinker_maps(int new_id);
void memcg_set_shrinker_bit(struct mem_cgroup *memcg, int nid, int shrinker_id);
// The processor-removal hook ("mm/memctrl:dead"): the stock and every
// group's batched statistics and events of that processor are given back.
int memcg_cpu_dead(unsigned int cpu);

// ---- writeback domains ---------------------------------------------------------------

struct bdi_wb;
struct dirty_domain;
// The dirty domain of the record's memory group (none for the root group).
struct dirty_domain *memcg_wb_domain(struct bdi_wb *wb);
// The group's limits changed: its dirty domain starts again from them.
void memcg_wb_domain_size_changed(struct mem_cgroup *memcg);
// The group's file pages, headroom below its limits, dirty and writeback pages.
void memcg_wb_stats(struct bdi_wb *wb, unsigned long *filepages, unsigned long *headroom, unsigned long *dirty,
                    unsigned long *writeback);
// Notes a page dirtied by another group than the one its inode writes for; flushes such groups.
void memcg_track_foreign_dirty(struct page *page, struct bdi_wb *wb);
void memcg_flush_foreign(struct bdi_wb *wb);
// Sets up a new group's foreign-dirty records; waits for their flushes before the group is freed.
void memcg_foreign_init(struct mem_cgroup *memcg);
void memcg_foreign_wait(struct mem_cgroup *memcg);

// ---- kernel memory and sockets --------------------------------------------------------------

// What charged slab objects and per-CPU areas point at: it follows its
// group to the parent when the group goes offline, so objects may outlive
// the group they were charged to.
struct object_group {
  atomic_t refcnt;            // one processor: a plain count; the group's own reference until it goes offline
  struct mem_cgroup *memcg;   // changes when the group goes offline
  atomic_t charged_bytes;     // charged as whole pages, not used by objects
  union {
    struct list_head list;    // on the owning group's objcg_list
    struct rcu_entry rcu;
  };
};

// Kernel allocations of interrupt context are charged to this group when set.
extern struct mem_cgroup *interrupt_active_memcg;
// Sets the group allocations of this context are charged to; the previous one.
struct mem_cgroup *memcg_set_active(struct mem_cgroup *memcg);

// Runs when the last reference of an object group is gone.
void objcg_release(struct object_group *objcg);
static inline void objcg_get(struct object_group *objcg) { atomic_inc(&objcg->refcnt); }
static inline bool objcg_tryget(struct object_group *objcg) { return atomic_inc_not_zero(&objcg->refcnt); }
static inline void objcg_put(struct object_group *objcg) {
  if (atomic_dec_and_test(&objcg->refcnt)) objcg_release(objcg);
}
// The current group of an object group, with a reference.
struct mem_cgroup *objcg_memcg_get(struct object_group *objcg);
// A new object group for memcg (its current one): the group or none.
struct object_group *objcg_alloc(struct mem_cgroup *memcg);
// Points memcg's object group and those re-homed to it at parent and kills the former.
void memcg_reparent_objcgs(struct mem_cgroup *memcg, struct mem_cgroup *parent);

// The object group allocations of this context are charged to (with a reference), or none.
struct object_group *objcg_for_current_allocation(void);
// Charges size bytes to the object group: 0 or -ENOMEM.
int objcg_charge(struct object_group *objcg, gfp_t gfp, size_t size);
// Gives size bytes of objects back (through the byte stock).
void objcg_stock_adjust(struct object_group *objcg, size_t size);
// The bytes held in this processor's byte stock, and their object group.
unsigned int memcg_byte_stock(struct object_group **objcg);
// Puts nr charged pages of memcg into the page stock.
void memcg_stock_refill(struct mem_cgroup *memcg, unsigned int nr);

int memcg_kmem_charge_pages(struct mem_cgroup *memcg, gfp_t gfp, unsigned int nr);
void memcg_kmem_uncharge_pages(struct mem_cgroup *memcg, unsigned int nr);
// A page allocated with __GFP_ACCOUNT: charged to the context's group; 0 or -ENOMEM.
int memcg_kmem_charge_page(struct page *page, gfp_t gfp, unsigned int order);
void memcg_kmem_uncharge_page_order(struct page *page, unsigned int order);
// Gives the slab page its per-object group vector: 0 or -ENOMEM.
int slab_page_alloc_objcg_vector(struct page *page, struct kmem_cache *cache, gfp_t gfp);
// The group a kernel object or page is charged to, or none (under RCU).
struct mem_cgroup *memcg_from_object(const void *addr);
// Every tail page of a split block takes the head's group (and kernel-memory mark).
void memcg_split_page_owner(struct page *head, unsigned int nr);

// Slab objects: the charge of n objects before allocation (false when
// refused; *objcg is the object group, none when nothing is charged), the
// record of the n objects obtained afterwards (a null object's charge
// goes back; the allocation's reference is dropped), giving back the
// charge of n objects not obtained, and the uncharge when an object of a
// slab with a group vector is freed.
bool memcg_slab_pre_charge(struct kmem_cache *cache, gfp_t gfp, size_t n, struct object_group **objcg);
void memcg_slab_post_charge(struct kmem_cache *cache, gfp_t gfp, struct object_group *objcg, size_t n, void **p);
void memcg_slab_uncharge_unused(struct kmem_cache *cache, struct object_group *objcg, size_t n);
void memcg_slab_uncharge(struct kmem_cache *cache, struct page *page, void *obj);
// A slab page being freed gives up its group vector.
void memcg_slab_free_vector(struct page *page);

struct sock;
// Socket memory: binds a new socket to the current task's group, drops
// it, charges nr pages (false when over a limit: charged anyway), gives
// them back, and whether the group's sockets should hold back.
void memcg_socket_assign(struct sock *sk);
void memcg_socket_release(struct sock *sk);
bool memcg_socket_charge(struct mem_cgroup *memcg, unsigned int nr);
void memcg_socket_uncharge(struct mem_cgroup *memcg, unsigned int nr);
bool memcg_under_socket_pressure(struct mem_cgroup *memcg);
