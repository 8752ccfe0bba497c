// The multi-queue block layer: hardware dispatch queues (hctx) and per-CPU
// staging queues (sw_queue) of a request queue, tag sets and the tag maps
// that preallocate every request, dispatch to the driver, completion,
// requeueing, time-outs, polling, freezing and quiescing, flush sequencing
// and pass-through requests mapped onto user or kernel buffers.
#pragma once

#include "nolvo/blk_request.h"
#include "nolvo/kobject.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/sbitmap.h"
#include "nolvo/srcu.h"
#include "nolvo/workqueue.h"

struct iov_iter;
struct seq_file;

// ---- hardware-queue types, states and tag-set flags ------------------------------------------------

enum hctx_type : u16 { HCTX_TYPE_DEFAULT = 0, HCTX_TYPE_READ = 1, HCTX_TYPE_POLL = 2 };
// Must stay one above the highest hctx_type value (HCTX_TYPE_POLL is 2), because the enum directly
// indexes the arrays sized by it: sw_queue::rq_lists, index_hw and hctxs, and tag_set::map.
#define HCTX_MAX_TYPES 3

// hctx::state bits.
enum hctx_state_bit : unsigned int {
  // These are bit numbers for test_bit and its kin, not masks: HCTX_TAG_ACTIVE is 1, so it
  // occupies the bit of value 2 in hctx::state. OR-ing them into the word directly would hit the
  // wrong bits.
  HCTX_STOPPED = 0,
  HCTX_TAG_ACTIVE = 1,
  HCTX_SCHED_RESTART = 2,
  HCTX_INACTIVE = 3,
};

// tag_set::flags (and hctx::flags).
#define BLK_MQ_F_SHOULD_MERGE (1u << 0)
#define BLK_MQ_F_TAG_QUEUE_SHARED (1u << 1)
#define BLK_MQ_F_STACKING (1u << 2)
#define BLK_MQ_F_TAG_HCTX_SHARED (1u << 3)
#define BLK_MQ_F_BLOCKING (1u << 5)
#define BLK_MQ_F_NO_SCHED (1u << 6)
// The allocation policy is a small number packed into the flag word from bit 8 up, so single-bit
// flags must stay out of the bits that SHIFT and BITS cover.
#define BLK_MQ_F_ALLOC_POLICY_SHIFT 8
#define BLK_MQ_F_ALLOC_POLICY_BITS 1
#define BLK_TAG_ALLOC_RR 1
// Shifts the policy field down and masks it to BITS wide. Flags of 0x101 give 0x101 >> 8 = 1,
// which is BLK_TAG_ALLOC_RR; flags of 0x0ff give 0.
static inline unsigned int tag_set_alloc_policy(unsigned int flags) {
  return (flags >> BLK_MQ_F_ALLOC_POLICY_SHIFT) & ((1u << BLK_MQ_F_ALLOC_POLICY_BITS) - 1);
}

// Tag-set limits.
#define BLK_MQ_MAX_DEPTH 10240
#define BLK_MQ_MAX_SCHED_DEPTH 2048
#define BLK_MQ_CRASH_DUMP_DEPTH 64
#define BLK_MQ_DEFAULT_TIMEOUT 3000  // ticks: 30 s at 100 Hz

// Hotplug states of the layer.
#define CPUHP_BLOCK_SOFTIRQ_DEAD 21
#define CPUHP_BLK_MQ_DEAD 24
#define CPUHP_AP_BLK_MQ_ONLINE 151

// Request states.
enum mq_request_state : s32 { MQ_RQ_IDLE = 0, MQ_RQ_IN_FLIGHT = 1, MQ_RQ_COMPLETE = 2 };

// Driver time-out results.
enum mq_timeout_result : int { BLK_EH_DONE = 0, BLK_EH_RESET_TIMER = 1 };

// ---- records --------------------------------------------------------------------------------------

struct flush_queue;
struct tag_map;
struct sw_queue;

// Work, wait and hotplug hooks are embedded here rather than pointed to, so an hctx must not be
// freed while its run_work is pending or one of its nodes is still linked.
struct hctx {
  struct list_head dispatch;
  unsigned long state;
  struct delayed_work_item run_work;
  unsigned long cpumask;  // bit 0: CPU 0
  int next_cpu;
  int next_cpu_batch;
  // Holds BLK_MQ_F_* bits, so hctx_tags_shared and hctx_shared_bitmap can answer without going
  // through the tag set.
  unsigned long flags;
  void *sched_data;
  struct request_queue *queue;
  struct flush_queue *fq;
  void *driver_data;
  struct sbitmap ctx_map;  // one bit per mapped sw_queue
  struct sw_queue *dispatch_from;
  unsigned int dispatch_busy;
  u16 type;
  u16 nr_ctx;
  // Only entries 0 to nr_ctx - 1 are walked by hctx_for_each_ctx; nr_ctx has to match what is
  // filled in here.
  struct sw_queue **ctxs;
  struct sbq_waiter dispatch_wait;  // hooked on a tag bitmap when tags ran out
  atomic_t wait_index;
  // Driver tags and scheduler tags are separate number spaces, so the same number can be in use in
  // both maps. A cookie therefore carries BLK_QC_T_INTERNAL to tell which one its tag belongs to.
  struct tag_map *tags;
  struct tag_map *sched_tags;
  unsigned long queued;
  unsigned long run;
  unsigned long dispatched[7];
  unsigned int numa_node;
  // Cookies place this number in bits 16 to 30, below the internal flag, so it has to stay under
  // 32768.
  unsigned int queue_num;
  atomic_t nr_active;
  atomic_t elevator_queued;
  // Two nodes are needed because an hlist_node can be linked on only one list at a time.
  struct hlist_node cpuhp_online;
  struct hlist_node cpuhp_dead;
  struct kobject kobj;
  unsigned long poll_considered;
  unsigned long poll_invoked;
  unsigned long poll_success;
  struct list_head hctx_list;  // on the queue's retired list
  struct srcu_struct *srcu;    // blocking drivers only
};

struct swq_container;

// The arrays are indexed by hctx_type, which keeps default, read and polled requests staged apart
// even though they come from the same CPU.
struct sw_queue {
  struct list_head rq_lists[HCTX_MAX_TYPES];
  unsigned int cpu;
  u16 index_hw[HCTX_MAX_TYPES];
  // swq_hctx_for returns the slot unchecked, and a read selects slot 1 whatever tag_set::nr_maps
  // says. A type without a queue map of its own therefore still needs a usable entry here.
  struct hctx *hctxs[HCTX_MAX_TYPES];
  unsigned long rq_dispatched[2];
  unsigned long rq_merged;
  unsigned long rq_completed[2];
  struct request_queue *queue;
  struct swq_container *container;
  struct kobject kobj;
};

// The sw_queue area of a queue and the 'mq' object that owns it.
struct swq_container {
  struct kobject kobj;
  struct sw_queue *ctx;
};

// One record carries a whole allocation attempt and is passed by pointer to tag_take and
// tag_try_take, so a change to ctx or hctx made by either is seen by the caller.
struct mq_alloc_params {
  struct request_queue *q;
  unsigned int flags;          // BLK_MQ_REQ_*
  unsigned int shallow_depth;  // 0: no limit
  u32 op_flags;
  struct sw_queue *ctx;
  struct hctx *hctx;
};

struct tag_map {
  unsigned int nr_tags;
  unsigned int nr_reserved_tags;
  atomic_t active_queues;
  // Users reach the bitmaps through these pointers, which leaves room for a map to use either its
  // own pair below or the pair embedded in the tag_set when hardware queues share tags.
  struct sbitmap_queue *bitmap_tags;
  struct sbitmap_queue *breserved_tags;
  struct sbitmap_queue own_normal;
  struct sbitmap_queue own_reserved;
  struct request **rqs;
  struct request **static_rqs;
  struct list_head page_list;
};

// The lookup goes from CPU to queue: mq_map[cpu] is the queue index. Several CPUs may hold the
// same index.
struct mq_queue_map {
  unsigned int *mq_map;  // one hardware-queue index per CPU
  unsigned int nr_queues;
  unsigned int queue_offset;
};

// map is indexed by hctx_type and nr_maps tells how many leading entries count, so a value of 1
// leaves only the default type with a map of its own.
struct tag_set {
  struct mq_queue_map map[HCTX_MAX_TYPES];
  unsigned int nr_maps;
  const struct mq_ops *ops;
  unsigned int nr_hw_queues;
  unsigned int queue_depth;
  unsigned int reserved_tags;
  // Bytes of driver data that follow each request in memory. blk_mq_rq_to_pdu hands out the
  // address just past the request, so every request allocation has to include this much extra
  // room.
  unsigned int cmd_size;
  int numa_node;
  unsigned int timeout;
  unsigned int flags;
  void *driver_data;
  atomic_t active_queues_shared_sbitmap;
  struct sbitmap_queue shared_tags;
  struct sbitmap_queue shared_reserved_tags;
  struct tag_map **tags;
  struct mutex tag_list_lock;
  struct list_head tag_list;
};

// A flush queue: one per hardware queue.
struct flush_queue {
  // One bit wide, so both values are always valid indexes into flush_queue[2], and flipping one
  // alternates 0, 1, 0 with no range check.
  unsigned int flush_pending_idx : 1;
  unsigned int flush_running_idx : 1;
  blk_status_t rq_status;
  unsigned long flush_pending_since;
  struct list_head flush_queue[2];
  struct list_head flush_data_in_flight;
  struct request *flush_rq;
};

// Flush sequence steps.
#define REQ_FSEQ_PREFLUSH (1u << 0)
#define REQ_FSEQ_DATA (1u << 1)
#define REQ_FSEQ_POSTFLUSH (1u << 2)
#define REQ_FSEQ_DONE (1u << 3)
// The three steps combine to 1 | 2 | 4 = 7. REQ_FSEQ_DONE (8) lies outside the mask, so masking a
// step set with it leaves just the work steps.
#define REQ_FSEQ_ACTIONS (REQ_FSEQ_PREFLUSH | REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH)
// At the 100 Hz tick rate this is 5 seconds.
#define FLUSH_PENDING_TIMEOUT 500  // ticks

// Busy-iteration flags.
#define BT_TAG_ITER_RESERVED (1u << 0)
#define BT_TAG_ITER_STARTED (1u << 1)
#define BT_TAG_ITER_STATIC_RQS (1u << 2)

// ---- small helpers -----------------------------------------------------------------------------------

static inline struct hctx *queue_hctx(struct request_queue *q, unsigned int i) { return q->queue_hw_ctx[i]; }
// The bound is tested first, so the array is not read past its end. The statement expression
// yields 1 so that a null entry does not end the loop. With no hardware queues hctx is never
// assigned, and q is evaluated on each pass.
#define queue_for_each_hw_ctx(q, hctx, i) \
  for ((i) = 0; (i) < (q)->nr_hw_queues && ({ (hctx) = (q)->queue_hw_ctx[(i)]; 1; }); (i)++)
// Works like queue_for_each_hw_ctx, over the staging queues mapped to one hardware queue; with
// nr_ctx of 0 the body does not run and ctx keeps its old value.
#define hctx_for_each_ctx(hctx, ctx, i) \
  for ((i) = 0; (i) < (hctx)->nr_ctx && ({ (ctx) = (hctx)->ctxs[(i)]; 1; }); (i)++)

static inline bool hctx_stopped(const struct hctx *h) { return test_bit(HCTX_STOPPED, &h->state); }
// Looks at the staging bitmap alone; requests on h->dispatch do not show up here.
static inline bool hctx_has_pending_sw(const struct hctx *h) { return sbitmap_any_bit_set(&h->ctx_map); }
static inline bool blk_queue_quiesced(const struct request_queue *q) {
  return blk_queue_flag_test(q, QUEUE_FLAG_QUIESCED);
}
// Reads count as synchronous whatever their flags. Another operation needs one of the three flags:
// a plain write gives false, a write with REQ_FUA_WRITE gives true.
static inline bool request_is_sync(u32 op_flags) {
  return op_of(op_flags) == REQ_OP_READ || (op_flags & (REQ_SYNC_IO | REQ_FUA_WRITE | REQ_PREFLUSH));
}
static inline bool request_is_flush_fua(u32 op_flags) { return op_flags & (REQ_FUA_WRITE | REQ_PREFLUSH); }
// The polled test must come first: a polled read belongs on the poll queue, and testing the
// operation first would send it to the read queue.
static inline enum hctx_type op_hctx_type(u32 op_flags) {
  if (op_flags & REQ_POLLED) return HCTX_TYPE_POLL;
  if (op_of(op_flags) == REQ_OP_READ) return HCTX_TYPE_READ;
  return HCTX_TYPE_DEFAULT;
}
static inline struct hctx *swq_hctx_for(struct sw_queue *ctx, u32 op_flags) {
  return ctx->hctxs[op_hctx_type(op_flags)];
}
// The CPU's staging queue (there is one CPU).
static inline struct sw_queue *queue_cpu_ctx(struct request_queue *q) { return q->queue_ctx; }
// Pointer arithmetic steps by a whole struct request, so rq + 1 is the first byte after it.
// blk_mq_rq_from_pdu undoes this exactly and is valid only for a pointer obtained here.
static inline void *blk_mq_rq_to_pdu(struct request *rq) { return rq + 1; }
static inline struct request *blk_mq_rq_from_pdu(void *pdu) { return (struct request *)pdu - 1; }
// READ_ONCE forces a single load because another context may change the state meanwhile. The
// result is a snapshot and may be stale by the time the caller acts on it.
static inline enum mq_request_state blk_mq_rq_state(const struct request *rq) {
  return (enum mq_request_state)READ_ONCE(rq->state);
}
static inline bool hctx_tags_shared(const struct hctx *h) { return h->flags & BLK_MQ_F_TAG_QUEUE_SHARED; }
static inline bool hctx_shared_bitmap(const struct hctx *h) { return h->flags & BLK_MQ_F_TAG_HCTX_SHARED; }

// Completion cookies.
#define BLK_QC_T_SHIFT 16
// The top bit of a 32-bit cookie; it marks the tag as a scheduler tag.
#define BLK_QC_T_INTERNAL (1u << 31)
// A tag of -1 means no driver tag, and the request must then hold a scheduler tag. On queue 2,
// driver tag 5 gives 0x20005 and scheduler tag 5 gives 0x80020005. Tags must fit in 16 bits, which
// BLK_MQ_MAX_DEPTH (10240) respects.
static inline blk_qc_t request_to_cookie(struct hctx *h, struct request *rq) {
  if (rq->tag != -1) return (u32)rq->tag | (h->queue_num << BLK_QC_T_SHIFT);
  return (u32)rq->sched_tag | (h->queue_num << BLK_QC_T_SHIFT) | BLK_QC_T_INTERNAL;
}
// The internal flag has to be cleared before the shift: 0x80020005 would otherwise yield 0x8002
// instead of queue 2.
static inline unsigned int cookie_to_queue_num(blk_qc_t cookie) { return (cookie & ~BLK_QC_T_INTERNAL) >> BLK_QC_T_SHIFT; }
// Keeps the low 16 bits. The number alone is ambiguous, so cookie_is_internal decides whether it
// is looked up in the scheduler tags or the driver tags.
static inline unsigned int cookie_to_tag(blk_qc_t cookie) { return cookie & ((1u << BLK_QC_T_SHIFT) - 1); }
static inline bool cookie_is_internal(blk_qc_t cookie) { return cookie & BLK_QC_T_INTERNAL; }
// Uses the driver tag only and needs rq->hctx to be set. The mask keeps a tag of -1 from
// overwriting the queue number: on queue 2 it gives 0x2ffff, while tag 5 gives 0x20005.
static inline u32 blk_mq_unique_tag(struct request *rq) {
  return (rq->hctx->queue_num << 16) | ((u32)rq->tag & 0xffff);
}

// ---- allocation and submission ----------------------------------------------------------------------

struct request *blk_mq_alloc_request(struct request_queue *q, unsigned int op_flags, unsigned int flags);
struct request *blk_mq_alloc_request_hctx(struct request_queue *q, unsigned int op_flags, unsigned int flags,
                                          unsigned int hctx_idx);
void blk_mq_free_request(struct request *rq);
void mq_release_request(struct request *rq);
struct request *blk_mq_tag_to_rq(struct tag_map *tags, unsigned int tag);
unsigned int blk_mq_rq_cpu(struct request *rq);
bool mq_claim_driver_tag(struct request *rq);
bool mq_reset_for_requeue(struct request *rq);
void mq_try_issue_or_insert(struct hctx *h, struct request *rq, blk_qc_t *cookie);
void mq_issue_list_now(struct hctx *h, struct list_head *list);
void swq_insert_request(struct hctx *h, struct request *rq, bool at_head);
void swq_insert_list(struct hctx *h, struct sw_queue *ctx, struct list_head *list);
void hctx_dispatch_insert(struct request *rq, bool at_head, bool run_queue);
// The busy average of a hardware queue.
void hctx_busy_update(struct hctx *h, bool busy);

// ---- running and dispatch ------------------------------------------------------------------------------

void blk_mq_run_hw_queue(struct hctx *h, bool async);
void blk_mq_run_hw_queues(struct request_queue *q, bool async);
// The delay is in milliseconds, unlike the time-outs in this header, which are in ticks of 10 ms
// at 100 Hz.
void blk_mq_delay_run_hw_queue(struct hctx *h, unsigned long msecs);
void blk_mq_delay_run_hw_queues(struct request_queue *q, unsigned long msecs);
void blk_mq_stop_hw_queue(struct hctx *h);
void blk_mq_stop_hw_queues(struct request_queue *q);
void blk_mq_start_hw_queue(struct hctx *h);
void blk_mq_start_hw_queues(struct request_queue *q);
void blk_mq_start_stopped_hw_queue(struct hctx *h, bool async);
void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async);
bool blk_mq_queue_stopped(struct request_queue *q);
void blk_mq_sched_mark_restart_hctx(struct hctx *h);
void hctx_restart_if_marked(struct hctx *h);
void hctx_run_now(struct hctx *h);
// Gets only the work item, so the hctx has to be recovered from the address of its embedded
// run_work.
void hctx_run_work(struct work_item *work);
bool mq_dispatch_list(struct hctx *h, struct list_head *list, unsigned int nr_budgets);
void blk_mq_flush_busy_ctxs(struct hctx *h, struct list_head *list);
void blk_mq_start_request(struct request *rq);
// Has the wait-queue callback signature: the hctx is found from the embedded dispatch_wait entry,
// not from an argument.
int hctx_dispatch_waiter_wake(struct wait_entry *wait, unsigned int mode, int flags, void *key);
bool hctx_has_work(struct hctx *h);
// The dispatch read section of a hardware queue.
int hctx_read_lock(struct hctx *h);
// idx must be the value that the matching hctx_read_lock returned, and for the same hctx.
void hctx_read_unlock(struct hctx *h, int idx);

// ---- completion, requeue, time-outs, polling ------------------------------------------------------------

bool blk_mq_complete_request_remote(struct request *rq);
void blk_mq_complete_request(struct request *rq);
void blk_mq_end_request(struct request *rq, blk_status_t status);
void __blk_mq_end_request(struct request *rq, blk_status_t status);
void blk_mq_requeue_request(struct request *rq, bool kick);
void requeue_list_add(struct request *rq, bool at_head, bool kick);
void blk_mq_kick_requeue_list(struct request_queue *q);
void blk_mq_delay_kick_requeue_list(struct request_queue *q, unsigned long msecs);
void requeue_list_drain(struct work_item *work);
void expired_request_scan(struct work_item *work);
// The cookie names a hardware queue and a tag, not a request. Once that request has finished, the
// same tag may already belong to another one.
int blk_poll(struct request_queue *q, blk_qc_t cookie, bool spin);
bool blk_mq_queue_inflight(struct request_queue *q);
unsigned int mq_count_inflight(struct request_queue *q, struct disk_part *part);
// The array parameter is really a pointer, so the caller must supply room for two counters.
void mq_count_inflight_rw(struct request_queue *q, struct disk_part *part, unsigned int inflight[2]);
void request_ref_drop(struct request *rq);
// The block softirq: finishes the requests on the CPU's completion list.
void block_softirq_run(struct softirq_action *entry);
// The poll statistics bucket of a request (-1: not counted).
int poll_stats_bucket(const struct request *rq);

// ---- tags --------------------------------------------------------------------------------------------------

struct tag_map *tags_create(unsigned int nr_tags, unsigned int nr_reserved, int node, unsigned int set_flags);
// Pass the same set_flags as at creation, since BLK_MQ_F_TAG_HCTX_SHARED bears on which bitmaps
// the map owns.
void tags_destroy(struct tag_map *tags, unsigned int set_flags);
struct tag_map *tags_alloc_map(struct tag_set *set, unsigned int index, unsigned int nr_tags,
                               unsigned int nr_reserved, unsigned int set_flags);
void tags_free_map(struct tag_map *tags, unsigned int set_flags);
int tags_alloc_requests(struct tag_set *set, struct tag_map *tags, unsigned int index, unsigned int depth);
void tags_free_requests(struct tag_set *set, struct tag_map *tags, unsigned int index);
bool tag_set_alloc_index(struct tag_set *set, unsigned int index);
void tag_set_free_index(struct tag_set *set, unsigned int index);
int tag_set_init_shared_bitmaps(struct tag_set *set);
void tag_set_free_shared_bitmaps(struct tag_set *set);
int tag_take(struct mq_alloc_params *data);
// bt names the one bitmap to try, normal or reserved, so the choice between the two is made by the
// caller.
int tag_try_take(struct mq_alloc_params *data, struct sbitmap_queue *bt);
void tag_release(struct tag_map *tags, struct sw_queue *ctx, unsigned int tag);
void hctx_mark_tag_active(struct hctx *h);
void hctx_mark_tag_idle(struct hctx *h);
void tags_wake_all(struct tag_map *tags, bool include_reserve);
// Takes the address of the map pointer so that the map itself can be replaced; do not keep an
// older copy of the pointer across the call.
int tags_resize(struct hctx *h, struct tag_map **slot, unsigned int depth, bool may_grow);
void tag_set_resize_shared(struct tag_set *set, unsigned int depth);
// The fair share of tags of a hardware queue on shared tags (true: may take one more).
bool hctx_may_queue(struct hctx *h, struct sbitmap_queue *bt);
typedef bool (*busy_tag_iter_fn)(struct request *rq, void *data, bool reserved);
// Adds the hardware queue to what busy_tag_iter_fn receives, because a walk over one request queue
// goes hardware queue by hardware queue.
typedef bool (*busy_iter_fn)(struct hctx *h, struct request *rq, void *data, bool reserved);
void blk_mq_tagset_busy_iter(struct tag_set *set, busy_tag_iter_fn fn, void *data);
void busy_iter_tags(struct tag_map *tags, busy_tag_iter_fn fn, void *data);
void queue_busy_iter(struct request_queue *q, busy_iter_fn fn, void *data);
void blk_mq_tagset_wait_completed_request(struct tag_set *set);
struct request *tag_lookup_request_ref(struct tag_map *tags, unsigned int tag);

// ---- tag sets and queue set-up ----------------------------------------------------------------------------

int blk_mq_alloc_tag_set(struct tag_set *set);
// Queues are built on the set and keep using its tags, so they must be gone before the set is
// freed.
void blk_mq_free_tag_set(struct tag_set *set);
struct request_queue *blk_mq_init_queue_data(struct tag_set *set, void *driver_data);
struct request_queue *blk_mq_init_queue(struct tag_set *set);
// Takes the ops, depth and flags as arguments, whereas blk_mq_init_queue relies on a set that
// already carries them.
struct request_queue *blk_mq_init_sq_queue(struct tag_set *set, const struct mq_ops *ops, unsigned int depth,
                                           unsigned int flags);
struct request_queue *blk_mq_init_allocated_queue(struct tag_set *set, struct request_queue *q, bool elevator_init);
void blk_mq_update_nr_hw_queues(struct tag_set *set, int nr_hw_queues);
void queue_exit_hctxs(struct request_queue *q);
void queue_release_hctxs(struct request_queue *q);
int queue_set_nr_requests(struct request_queue *q, unsigned int nr);
void tag_set_mark_shared(struct tag_set *set, bool shared);
int blk_mq_map_queues(struct mq_queue_map *map);
struct pci_dev;
// Each queue of the map serves the CPUs of the device's interrupt vector
// offset + queue; without affinity information the CPU maps to queue 0.
int blk_mq_pci_map_queues(struct mq_queue_map *map, struct pci_dev *pdev, int offset);
// mq_map leads from CPU to queue, so going from a queue index back to a CPU and its node means
// searching the map.
int hw_queue_home_node(struct mq_queue_map *map, unsigned int index);
int hctx_cpu_online(unsigned int cpu, struct hlist_node *node);
int hctx_cpu_offline(unsigned int cpu, struct hlist_node *node);
int hctx_cpu_dead(unsigned int cpu, struct hlist_node *node);
int mq_request_done_irq_cpu_dead(unsigned int cpu);

// ---- freeze and quiesce -------------------------------------------------------------------------------------

long blk_mq_freeze_queue_wait_timeout(struct request_queue *q, unsigned long timeout);
void queue_freeze_and_wait(struct request_queue *q);
// Does not wait: a dispatch that started earlier may still be running on return. Use
// blk_mq_quiesce_queue when the caller depends on none being in progress.
void blk_mq_quiesce_queue_nowait(struct request_queue *q);
void blk_mq_quiesce_queue(struct request_queue *q);
void blk_mq_unquiesce_queue(struct request_queue *q);
void queue_wake_tag_waiters(struct request_queue *q);

// ---- scheduler glue (only "none" exists) ----------------------------------------------------------------------

void scheduler_enqueue_one(struct request *rq, bool at_head, bool run_queue, bool async);
void scheduler_enqueue_batch(struct hctx *h, struct sw_queue *ctx, struct list_head *list, bool run_async);
bool scheduler_absorb_bio(struct request_queue *q, struct bio *bio, unsigned int nr_segs);

// ---- flush sequencing --------------------------------------------------------------------------------------------

struct bdev;
int blkdev_issue_flush(struct bdev *bdev, gfp_t gfp);
void flush_insert(struct request *rq);
bool is_flush_request(struct request *rq);
// cmd_size is needed because flush_rq reaches the driver like other requests and must have the
// driver's data area behind it.
struct flush_queue *flush_queue_alloc(int node, int cmd_size, gfp_t flags);
void flush_queue_free(struct flush_queue *fq);

// ---- pass-through buffers and execution ----------------------------------------------------------------------------

// Reserve pages a driver lends to copied mappings.
struct rq_page_set {
  // Each of the nr_entries entries stands for a block of 2^page_order pages, so order 2 with 8
  // entries lends 32 pages.
  struct page **pages;
  int page_order;
  int nr_entries;
  unsigned long offset;
  int null_mapped;
  int from_user;
};
#define USER_COPY_MAX_SEGS 1024

int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct rq_page_set *map_data,
                        const struct iov_iter *iter, gfp_t gfp);
int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_page_set *map_data, void *ubuf,
                    unsigned long len, gfp_t gfp);
// Takes the bio rather than the request, so the caller must have kept that pointer from the time
// of mapping.
int blk_rq_unmap_user(struct bio *bio);
// kbuf must stay valid until the request has completed, not just until this call returns.
int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp);
// The double pointer lets the call substitute another bio; read *bio again afterwards instead of
// using a saved copy.
int blk_rq_append_bio(struct request *rq, struct bio **bio);
// Completion is reported through done, which may run before this call returns, so whatever it uses
// must be set up beforehand.
void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *disk, struct request *rq, bool at_head,
                           rq_end_io_fn done);
// Has no completion callback because it waits for the request itself; call it only where sleeping
// is allowed.
void blk_execute_rq(struct request_queue *q, struct gendisk *disk, struct request *rq, bool at_head);
