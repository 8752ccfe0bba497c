// The records the performance-event core shares between its files: the
// pmu, the event, the task and CPU contexts, and the core's own steps.
#pragma once
#include "nolvo/perf_event.h"
#include "nolvo/atomic64.h"
#include "nolvo/device.h"
#include "nolvo/hw_breakpoint.h"
#include "nolvo/hrtimer.h"
#include "nolvo/irq_work.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/path.h"
#include "nolvo/rbtree.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"
#include "nolvo/x86/pmu_event.h"

struct perf_ctx;
struct perf_cpu_ctx;
struct perf_ring;
struct user_struct;
struct module;
struct pid_namespace;
struct fasync_entry;

// Event states.
enum : int {
  PERF_STATE_DEAD = -4,
  PERF_STATE_EXIT = -3,
  PERF_STATE_ERROR = -2,
  PERF_STATE_OFF = -1,
  PERF_STATE_INACTIVE = 0,
  PERF_STATE_ACTIVE = 1,
};

// pmu capability bits.
enum : int {
  PERF_PMU_CAP_NO_INTERRUPT = 0x1,
  PERF_PMU_CAP_NO_NMI = 0x2,
  PERF_PMU_CAP_AUX_NO_SG = 0x4,
  PERF_PMU_CAP_EXTENDED_REGS = 0x8,
  PERF_PMU_CAP_EXCLUSIVE = 0x10,
  PERF_PMU_CAP_ITRACE = 0x20,
  PERF_PMU_CAP_HETEROGENEOUS_CPUS = 0x40,
  PERF_PMU_CAP_NO_EXCLUDE = 0x80,
  PERF_PMU_CAP_AUX_OUTPUT = 0x100,
};

// Flags of add, start, stop and del; hardware state bits.
enum : int { PERF_EF_START = 1, PERF_EF_RELOAD = 2, PERF_EF_UPDATE = 4 };
enum : int { PERF_HES_STOPPED = 0x1, PERF_HES_UPTODATE = 0x2, PERF_HES_ARCH = 0x4 };

// Transaction kinds.
enum : unsigned int { PERF_PMU_TXN_ADD = 1, PERF_PMU_TXN_READ = 2 };

// Task-context kinds.
enum : int { perf_invalid_context = -1, perf_hw_context = 0, perf_sw_context = 1, perf_nr_task_contexts = 2 };

// Event and group traits.
enum : u32 { PERF_EV_SOFTWARE = 0x1, PERF_EV_READ_ANY_PKG = 0x2, PERF_EV_SIBLING_ONLY = 0x4 };

// Attachment flags.
enum : u32 {
  PERF_ATTACH_CONTEXT = 0x1,
  PERF_ATTACH_GROUP = 0x2,
  PERF_ATTACH_TASK = 0x4,
  PERF_ATTACH_TASK_DATA = 0x8,
  PERF_ATTACH_ITRACE = 0x10,
  PERF_ATTACH_SCHED_CB = 0x20,
};

// Event kinds of rescheduling.
enum : unsigned int { EVENT_FLEXIBLE = 0x1, EVENT_PINNED = 0x2, EVENT_ALL = 0x3, EVENT_TIME = 0x4, EVENT_CPU = 0x8 };

// One address filter of the set-filter command.
struct perf_addr_filter {
  struct list_head entry;
  struct path path;   // the file of a file filter
  bool is_file;
  unsigned long offset, size;
  int action;         // 0 stop, 1 start, 2 filter
};
struct perf_addr_filter_range {
  unsigned long start, size;
};

struct pmu {
  struct list_head pmu_list;
  struct module *owner_module;
  void *device;
  const void *sysfs_groups;
  const void *update_attr_groups;
  const char *name;
  int type;
  int capabilities;
  int disable_depth;                // one CPU: one counter
  struct perf_cpu_ctx *cpu_ctx;
  atomic_t exclusive_count;
  int task_ctx_kind;
  int mux_interval_ms;
  unsigned int nr_addr_filters;

  void (*enable)(struct pmu *pmu);
  void (*disable)(struct pmu *pmu);
  int (*event_init)(struct perf_event *event);
  void (*on_map)(struct perf_event *event, void *mm);
  void (*on_unmap)(struct perf_event *event, void *mm);
  int (*add)(struct perf_event *event, int flags);
  void (*del)(struct perf_event *event, int flags);
  void (*start)(struct perf_event *event, int flags);
  void (*stop)(struct perf_event *event, int flags);
  void (*read)(struct perf_event *event);
  void (*txn_begin)(struct pmu *pmu, unsigned int kind);
  int (*txn_commit)(struct pmu *pmu);
  void (*txn_cancel)(struct pmu *pmu);
  int (*user_counter_index)(struct perf_event *event);
  void (*context_switch)(struct perf_ctx *ctx, bool in);
  void *task_data_cache;
  void (*swap_task_data)(struct perf_ctx *prev, struct perf_ctx *next);
  void *(*aux_setup)(struct perf_event *event, void **pages, int nr_pages, bool overwrite);
  void (*aux_free)(void *priv);
  long (*aux_snapshot)(struct perf_event *event, void *cursor, unsigned long size);
  int (*filters_validate)(struct list_head *filters);
  void (*filters_sync)(struct perf_event *event);
  int (*aux_output_check)(struct perf_event *event);
  int (*event_filter)(struct perf_event *event);
  int (*validate_period)(struct perf_event *event, u64 value);

  // The core's own: the kind of the default transaction in progress, and
  // the events made on this PMU (under perf_pmu_events_lock), which its
  // unregistration detaches.
  unsigned int txn_kind;
  bool builtin_ctx;
  struct list_head events;
};

struct perf_event {
  struct list_head event_entry;     // the context's all_events
  struct list_head sibling_list;    // a leader's siblings
  struct list_head sibling_entry;   // a sibling's place there
  struct list_head active_entry;    // pinned_on or flexible_on
  struct rb_tree_node group_node;
  u64 group_seq;
  int group_cpu;                    // the tree key's CPU
  int sibling_count;
  struct perf_event *group_leader;
  struct pmu *pmu;
  struct perf_ctx *ctx;
  struct perf_open_attr attr;
  int state;
  int on_cpu;
  int cpu;
  u32 event_traits, group_traits, attach_flags;
  bool is_kernel_counter;
  atomic64_t count;
  atomic64_t child_count, child_time_enabled, child_time_running;
  u64 time_enabled, time_running, time_stamp;
  u64 id;
  atomic_long_t refcount;
  struct perf_event *parent;
  struct list_head child_list;
  struct list_head child_entry;
  struct mutex child_mutex;         // "&event->child_mutex"
  struct task_struct *task;         // followed task
  struct pid_namespace *pid_ns;     // the creating task's (a reference): the ids records carry
  struct task_struct *owner;
  struct list_head owner_entry;
  struct wait_queue_head waitq;     // "&event->waitq"
  int disable_pending_cpu;
  struct irq_work pending_work;     // deferred disabling
  long overflow_limit;

  // Hardware part shared with the drivers.
  u64 period, period_last;
  s64 period_remaining;
  u64 last_raw;
  int hw_state;
  int hw_idx;                       // the driver's counter, -1 none
  struct x86_hw_event x86;          // the x86 core PMU's counter state
  u64 prev_count;                   // clocks: the clock at the last update
  struct hrtimer clock_timer;
  u64 interrupts;
  u64 freq_last_count;
  u64 filters_gen_hw;
  struct list_head pmu_events_entry; // its PMU's list of events
  bool detach_held;                  // the unregistration of its PMU holds a reference (under its lock)
  struct list_head hash_entry;      // software hash bucket
  struct list_head pmu_entry;       // a driver's list of its active events

  // Address filters.
  struct list_head addr_filters;
  int nr_file_filters;
  u64 filters_gen;
  struct perf_addr_filter_range *filter_ranges;

  void (*on_destroy)(struct perf_event *event);
  void *pmu_private;                // the driver's record of the event
  perf_overflow_handler_t overflow_handler;
  void *overflow_handler_context;
  u64 (*clock)(void);
  u16 header_size, id_header_size;
  struct file *file;
  struct fasync_entry *fasync;
  struct rcu_entry rcu;

  // Output: the ring written into, its list entry, the mappings.
  struct perf_ring *ring;
  struct list_head ring_entry;
  struct list_head sb_entry;        // this CPU's side-band list
  bool sb_counted;
  bool chain_held;                  // holds a use of the call-chain buffers
  struct mutex mmap_mutex;          // "&event->mmap_mutex"
  atomic_t mmap_count;
  u64 interrupts_seq;               // the throttle sequence `interrupts` counts in
  u64 freq_stamp;                   // the last overflow of a frequency-mode event
  bool pending_wakeup;
  int pending_sigcode;              // 0, POLL_IN or POLL_HUP

  // Breakpoints: the architecture record and the place on the list of
  // task-bound breakpoints.
  struct x86_breakpoint_info bp_info;
  struct list_head bp_entry;

  // The AUX partner: the group leader whose AUX stream this event writes
  // into or samples (a reference is held).
  struct perf_event *aux_event;
};

struct perf_ctx {
  struct pmu *pmu;
  spinlock_t lock;
  struct mutex mutex;               // "&ctx->mutex"
  struct rb_tree_root pinned_tree, flexible_tree;
  u64 pinned_seq, flexible_seq;
  struct list_head all_events;
  struct list_head pinned_on, flexible_on;
  struct list_head active_ctx_entry;  // this CPU's list of contexts with active events
  int event_count, nr_on;
  unsigned int active_kinds;
  int nr_inherit_counts;
  int freq_count;
  bool no_rotate;
  bool rotate_wanted;
  refcount_t refcount;
  struct task_struct *task;         // none for a CPU context; PERF_TASK_TOMBSTONE once exited
  u64 clock_time, clock_stamp, clock_offset;
  struct perf_ctx *parent;
  u64 parent_generation;
  u64 generation;
  int pins;
  void *task_pmu_data;
  bool is_cpu_ctx;
  struct rcu_entry rcu;
};

#define PERF_TASK_TOMBSTONE ((struct task_struct *)-1L)

struct perf_cpu_ctx {
  struct perf_ctx ctx;
  int active_hw;
  bool exclusive_on;
  bool online;
  struct perf_ctx *current_task_ctx;
  struct hrtimer mux_timer;
  u64 mux_interval;
  bool mux_timer_active;
  int switch_hook_users;
  struct list_head hook_entry;
};

// ---- registry (pmu.cpp) ----
extern struct list_head perf_pmus;
extern struct mutex perf_pmus_lock;
// Readers of the PMU list and the type map (the PMU search).
extern struct srcu_struct perf_pmus_srcu;
int perf_pmu_register(struct pmu *pmu, const char *name, int type);
void perf_pmu_unregister(struct pmu *pmu);
void perf_pmu_disable_nested(struct pmu *pmu);
void perf_pmu_enable_nested(struct pmu *pmu);
void perf_pmu_switch_hook_get(struct pmu *pmu);
void perf_pmu_switch_hook_put(struct pmu *pmu);
void perf_pmu_reschedule(struct pmu *pmu);
struct pmu *perf_pmu_by_type(int type);
int perf_mux_interval_store(struct pmu *pmu, const char *text);
void perf_pmu_migrate_context(struct pmu *pmu, int src_cpu, int dst_cpu);
// An event joins its PMU's list when it is made; a PMU that is
// unregistered detaches the events on it.  Freeing an event first marks it
// (so that no unregistration takes it up) and leaves the list once it no
// longer touches its PMU.
void perf_pmu_event_link(struct perf_event *event);
void perf_pmu_event_freeing(struct perf_event *event);
void perf_pmu_event_unlink(struct perf_event *event);
// Whether the holder of an event's only reference frees it: mine (the
// count is now 0 and no unregistration can take the event up), left (an
// unregistration holds it too: the holder's reference is dropped and the
// unregistration's last put frees it) or unexpected (*refs other holders).
enum class perf_free_claim { mine, left, unexpected };
perf_free_claim perf_pmu_event_claim(struct perf_event *event, long *refs);
// The PMU and context of events whose PMU went away: operations that do
// nothing, a context of no processor.
extern struct pmu perf_gone_pmu;
// A PMU "events" attribute: its id and event string.
struct perf_pmu_events_attr {
  struct device_attribute_file attr;
  u64 id;
  const char *event_str;
};
ssize_t perf_event_sysfs_show(struct device *dev, struct device_attribute_file *attr, char *page);
// The hypervisor's guest-state callbacks the sampling code asks.
struct perf_guest_info_callbacks {
  int (*is_in_guest)(void);
  int (*is_user_mode)(void);
  unsigned long (*get_guest_ip)(void);
  // The processor-trace buffer interrupt while a guest runs; none: the
  // host's trace takes it.
  void (*handle_intel_pt_intr)(void);
};
int perf_register_guest_info_callbacks(struct perf_guest_info_callbacks *cbs);
int perf_unregister_guest_info_callbacks(struct perf_guest_info_callbacks *cbs);
// The registered callbacks, or none.
struct perf_guest_info_callbacks *perf_guest_callbacks(void);
extern struct list_head perf_hook_ctxs;
extern int perf_hook_users_total;

// ---- contexts (context.cpp) ----
u64 perf_clock(void);
extern struct list_head perf_active_ctxs;
void perf_ctx_init(struct perf_ctx *ctx, struct pmu *pmu);
struct perf_ctx *perf_ctx_alloc(struct pmu *pmu, struct task_struct *task);
void perf_ctx_get(struct perf_ctx *ctx);
void perf_ctx_put(struct perf_ctx *ctx);
struct perf_cpu_ctx *perf_cpu_ctx_of(struct perf_ctx *ctx);
void perf_ctx_update_time(struct perf_ctx *ctx);
u64 perf_ctx_time_now(struct perf_ctx *ctx);
void perf_event_update_times(struct perf_event *event);
// The leader's state when the leader is off or worse, else the event's own.
int perf_event_effective_state(const struct perf_event *event);
void perf_event_change_state(struct perf_event *event, int state);
void perf_ctx_add_event(struct perf_event *event, struct perf_ctx *ctx);
void perf_ctx_del_event(struct perf_event *event, struct perf_ctx *ctx);
void perf_group_join(struct perf_event *event);
void perf_group_detach(struct perf_event *event);
void perf_group_tree_del(struct perf_ctx *ctx, struct perf_event *event);
void perf_group_tree_add(struct perf_ctx *ctx, struct perf_event *event);
int perf_group_put_on(struct perf_event *leader, struct perf_cpu_ctx *cpuctx, struct perf_ctx *ctx);
void perf_group_take_off(struct perf_event *leader, struct perf_cpu_ctx *cpuctx, struct perf_ctx *ctx);
void perf_event_take_off(struct perf_event *event, struct perf_cpu_ctx *cpuctx, struct perf_ctx *ctx);
void perf_ctx_put_on(struct perf_ctx *ctx, struct perf_cpu_ctx *cpuctx, unsigned int kinds);
void perf_ctx_take_off(struct perf_ctx *ctx, struct perf_cpu_ctx *cpuctx, unsigned int kinds);
void perf_ctx_pair_put_on(struct perf_cpu_ctx *cpuctx, struct perf_ctx *task_ctx);
void perf_ctx_reschedule(struct perf_cpu_ctx *cpuctx, struct perf_ctx *task_ctx, unsigned int kinds);
bool perf_event_installable(struct perf_event *event, struct perf_ctx *ctx);
void perf_ctx_install_event(struct perf_ctx *ctx, struct perf_event *event, int cpu);
void perf_ctx_remove_event(struct perf_event *event, unsigned int flags);
void perf_event_enable_nolock(struct perf_event *event);
void perf_event_disable_nolock(struct perf_event *event);
int perf_event_period_nolock(struct perf_event *event, u64 value);
int perf_event_refresh_nolock(struct perf_event *event, int count);
struct perf_ctx *perf_event_lock_ctx(struct perf_event *event);
void perf_event_unlock_ctx(struct perf_event *event, struct perf_ctx *ctx);
int perf_event_period(struct perf_event *event, u64 value);
int perf_event_refresh(struct perf_event *event, int count);
u64 perf_event_pause(struct perf_event *event, bool reset);
void perf_event_disable_here(struct perf_event *event);
void perf_event_disable_deferred(struct perf_event *event);
void perf_event_pending_work(struct irq_work *work);
void perf_event_read_update(struct perf_event *event, bool group);
u64 perf_event_count(struct perf_event *event);
void perf_ctx_unclone(struct perf_ctx *ctx);
void perf_rotation_start(struct perf_cpu_ctx *cpuctx);
static inline bool perf_is_sampling(const struct perf_event *e) { return e->attr.sample_interval != 0; }
static inline bool perf_event_is_software(const struct perf_event *e) { return e->event_traits & PERF_EV_SOFTWARE; }

// ---- events (open.cpp) ----
extern atomic64_t perf_event_id_seq;
bool perf_caller_privileged(void);
int perf_attr_copy_in(const void *uattr, struct perf_open_attr *attr);
struct perf_event *perf_event_create(struct perf_open_attr *attr, int cpu, struct task_struct *task,
                                     struct perf_event *group_leader, struct perf_event *parent,
                                     perf_overflow_handler_t handler, void *context, int cgroup_fd);
struct pmu *perf_pmu_find_for_event(struct perf_event *event);
int perf_pmu_try_event(struct pmu *pmu, struct perf_event *event);
struct perf_ctx *perf_ctx_find_or_make(struct pmu *pmu, struct task_struct *task, struct perf_event *event);
void perf_event_free(struct perf_event *event);
void perf_event_get(struct perf_event *event);
void perf_event_put(struct perf_event *event);
void perf_event_free_unreferenced(struct perf_event *event);
unsigned int perf_event_read_size(const struct perf_event *event, int members);
// The header and identity sizes of an event (its attributes and group).
void perf_event_compute_sizes(struct perf_event *event);

// ---- the event file (file.cpp) ----
extern const struct file_ops perf_event_fops;
void perf_event_wake(struct perf_event *event);
// The set-filter command on a text already copied in (changed while parsed).
int perf_event_set_filter_text(struct perf_event *event, char *text);
void perf_event_addr_filters_sync(struct perf_event *event);
// The file filters' ranges in a new executable mapping of the current task.
void perf_addr_filters_adjust(struct vm_area_struct *area);
// The side-band record of a new mapping (or one made executable).
void perf_record_mmap_region(struct vm_area_struct *area);

// ---- software and clock events (swevent.cpp) ----
extern struct pmu perf_swevent_pmu, perf_cpu_clock_pmu, perf_task_clock_pmu;
int perf_sw_elapsed_periods(struct perf_event *event);
void perf_swevent_deliver(struct perf_event *event, u64 count, struct saved_regs *regs, u64 addr = 0);
int perf_event_overflow_at(struct perf_event *event, struct saved_regs *regs, bool throttle, u64 addr, u64 period);
int perf_swevent_get_recursion_context(void);
void perf_swevent_release_recursion(int level);
int perf_event_overflow(struct perf_event *event, struct saved_regs *regs, bool throttle);
// A starting CPU gets its software-event table while software events exist.
void perf_sw_hash_cpu_start(int cpu);

// ---- switches and the tick (switch.cpp) ----
void perf_freq_adjust_period(struct perf_event *event, u64 nsec, u64 count, bool restart);
void perf_cpu_start(int cpu);
enum hrtimer_restart perf_mux_timer_fn(struct hrtimer *timer);
void perf_cpu_stop(int cpu);
extern u64 perf_throttle_seq;
extern u64 perf_throttled_count;
// The CPUs started and not stopped (a bit per CPU), under the PMU lock.
extern unsigned long perf_online_cpus;
inline bool perf_cpu_is_online(int cpu) { return (READ_ONCE(perf_online_cpus) >> cpu) & 1; }
#define PERF_THROTTLED_MARKER (~0ull)

// ---- the ring buffer (ring.cpp) ----

// The user page at the start of a mapping (a user ABI).
struct perf_user_page {
  u32 layout_version;
  u32 compat_layout;
  u32 update_seq;
  u32 counter_index;
  s64 count_offset;
  u64 enabled_time;
  u64 running_time;
  u64 user_caps;
  u16 counter_width;
  u16 tc_shift;
  u32 tc_mult;
  u64 tc_offset;
  u64 tc_zero;
  u32 header_bytes;
  u32 reserved_76;
  u64 tc_cycles;
  u64 tc_mask;
  u8 reserved_96[928];
  u64 data_write_pos;
  u64 data_read_pos;
  u64 data_area_offset;
  u64 data_area_size;
  u64 aux_write_pos;
  u64 aux_read_pos;
  u64 aux_area_offset;
  u64 aux_area_size;
};
static_assert(__builtin_offsetof(struct perf_user_page, count_offset) == 16);
static_assert(__builtin_offsetof(struct perf_user_page, user_caps) == 40);
static_assert(__builtin_offsetof(struct perf_user_page, tc_zero) == 64);
static_assert(__builtin_offsetof(struct perf_user_page, header_bytes) == 72);
static_assert(__builtin_offsetof(struct perf_user_page, tc_mask) == 88);
static_assert(__builtin_offsetof(struct perf_user_page, data_write_pos) == 1024);
static_assert(__builtin_offsetof(struct perf_user_page, aux_area_size) == 1080);
static_assert(sizeof(struct perf_user_page) <= 4096);

struct perf_ring {
  refcount_t refcount;
  int nr_pages;
  bool overwrite;
  int paused;
  unsigned long head;
  int nest;
  long events;                      // records since the last wake-up by count
  unsigned long wakeup;
  atomic_long_t lost;
  unsigned long watermark;
  unsigned int poll_bits;
  spinlock_t event_lock;
  struct list_head event_list;
  atomic_t mmap_count;
  struct user_struct *mmap_user;
  unsigned long mmap_locked;        // pages charged to the user
  unsigned long mmap_pinned;        // pages charged to the address space
  struct perf_user_page *user_page;
  struct rcu_entry rcu;

  // The AUX area: its pages (a power of two), its first page offset in
  // the mapping, the head (a signed 32-bit count of bytes written), the
  // wake-up position and watermark, the driver's view.
  void **aux_pages;
  int aux_nr_pages;
  unsigned long aux_pgoff;
  long aux_head;
  unsigned long aux_wakeup;
  unsigned long aux_watermark;
  bool aux_overwrite;
  void *aux_priv;
  void (*aux_free)(void *priv);
  atomic_t aux_mmap_count;
  refcount_t aux_refcount;
  int aux_nest;                     // a writer is open
  int aux_in_sampling;
  unsigned long aux_mmap_locked;    // AUX pages charged to the user
  unsigned long aux_mmap_pinned;    // AUX pages charged to the address space

  void *data_pages[];
};

// Record types.
enum : u32 {
  PERF_RECORD_MMAP = 1, PERF_RECORD_LOST = 2, PERF_RECORD_COMM = 3, PERF_RECORD_EXIT = 4,
  PERF_RECORD_THROTTLE = 5, PERF_RECORD_UNTHROTTLE = 6, PERF_RECORD_FORK = 7, PERF_RECORD_READ = 8,
  PERF_RECORD_SAMPLE = 9, PERF_RECORD_MMAP2 = 10, PERF_RECORD_AUX = 11, PERF_RECORD_ITRACE_START = 12,
  PERF_RECORD_LOST_SAMPLES = 13, PERF_RECORD_SWITCH = 14, PERF_RECORD_SWITCH_CPU_WIDE = 15,
  PERF_RECORD_NAMESPACES = 16, PERF_RECORD_KSYMBOL = 17, PERF_RECORD_BPF_EVENT = 18, PERF_RECORD_TEXT_POKE = 20,
};
// Flags of the AUX record.
enum : u64 { PERF_AUX_FLAG_TRUNCATED = 0x1, PERF_AUX_FLAG_OVERWRITE = 0x2, PERF_AUX_FLAG_PARTIAL = 0x4 };
struct perf_record_header {
  u32 type;
  u16 misc;
  u16 size;
};
static_assert(sizeof(struct perf_record_header) == 8);

struct perf_output_cursor {
  struct perf_ring *ring;
  struct perf_event *event;
  unsigned long wakeup;
  char *addr;
  unsigned long size;               // bytes left in the current page; AUX: bytes the driver may write
  int page;
  unsigned long head;               // AUX: the head the driver writes at
  u64 aux_flags;
};

struct perf_sample_info;
extern int sysctl_perf_event_mlock_kb;
int perf_output_begin(struct perf_output_cursor *c, struct perf_sample_info *info, struct perf_event *event,
                      unsigned int size);
int perf_output_begin_forward(struct perf_output_cursor *c, struct perf_sample_info *info,
                              struct perf_event *event, unsigned int size);
int perf_output_begin_backward(struct perf_output_cursor *c, struct perf_sample_info *info,
                               struct perf_event *event, unsigned int size);
void perf_output_copy(struct perf_output_cursor *c, const void *data, unsigned long len);
void perf_output_skip(struct perf_output_cursor *c, unsigned long len);
void perf_output_end(struct perf_output_cursor *c);
void perf_event_update_userpage(struct perf_event *event);
// The architecture's part of a user-page update: counter reads, counter
// width and the time conversion, as of the perf clock `now`.
void arch_perf_update_userpage(struct perf_event *event, struct perf_user_page *up, u64 now);
struct perf_ring *perf_ring_get(struct perf_event *event);
void perf_ring_put(struct perf_ring *ring);
void perf_ring_attach(struct perf_event *event, struct perf_ring *ring);
int perf_event_redirect_output(struct perf_event *event, struct perf_event *output);
int perf_event_mmap(struct file *file, struct vm_area_struct *area);
// The file's poll bits: hang-up without a ring, else the ring's pending bits.
unsigned int perf_event_poll_bits(struct perf_event *event);
int perf_event_pause_output(struct perf_event *event, unsigned long arg);

// ---- overflow and samples (sample.cpp) ----

// The chain of a sample (never null; the empty chain when none is taken),
// at most `room` values long.
struct sysctl_table;
struct perf_callchain_entry *perf_sample_callchain(struct perf_event *event, struct saved_regs *regs, u32 room);
int perf_callchain_sysctl_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp,
                                  s64 *ppos);

// A branch-stack entry of a sample: flags bit 0 mispredicted, 1 predicted,
// 2 in transaction, 3 abort, bits 19-4 cycles.
struct perf_branch_entry {
  u64 from, to, flags;
};
static_assert(sizeof(struct perf_branch_entry) == 24);

// A piece of a sample's raw data: `size` bytes at `data`, copied with
// `copy` when it is given (it fills `len` bytes at dst from offset `off`
// of the piece), the next piece or none.
struct perf_raw_frag {
  const struct perf_raw_frag *next;
  const void *data;
  u32 size;
  void (*copy)(void *dst, const void *data, unsigned long off, unsigned long len);
};

struct perf_sample_info {
  u64 addr;
  u64 kinds;
  u64 period;
  u64 weight;
  u64 data_src;
  u64 txn;
  u64 ip;
  u32 pid, tid;
  u64 time;
  u64 id, stream_id;
  u32 cpu, cpu_reserved;
  u64 phys_addr;
  u64 user_abi, intr_abi;
  struct saved_regs *user_regs, *intr_regs;
  u64 stack_size;
  u64 aux_size;
  struct perf_callchain_entry *callchain;
  // The branch stack (sample kind branch stack): nr entries, newest first,
  // and the hardware index of the newest.
  u64 br_nr, br_hw_idx;
  const struct perf_branch_entry *br_entries;
  // The XMM registers of the interrupt registers (16 of two 64-bit
  // halves), or none.
  const u64 *intr_xmm;
  // Sample kinds whose fields the reporter filled itself (the time of a
  // processor-written record), kept by the core.
  u64 preset;
  // The raw data (sample kind raw), or none; the core sets its size in the
  // record (4 less than the field, a multiple of 8) and the zero bytes that
  // pad it.
  const struct perf_raw_frag *raw;
  u32 raw_size, raw_pad;
};
void perf_sample_init(struct perf_sample_info *info, u64 addr, u64 period);
// The architecture's sampled instruction pointer and the record flags of
// the interrupted context.
unsigned long perf_instruction_pointer(struct saved_regs *regs);
u16 perf_misc_flags(struct saved_regs *regs);
int perf_overflow_report(struct perf_event *event, struct perf_sample_info *info, struct saved_regs *regs);
int perf_overflow_account(struct perf_event *event);
int perf_output_sample(struct perf_event *event, struct perf_sample_info *info, struct saved_regs *regs);
// A sample in two steps, for a driver that writes many samples alike in one
// output: the header and sizes from the event and registers, then the
// record itself (as often as the output has room for).
struct perf_sample_layout {
  struct perf_record_header header;
  unsigned int read_size;
  struct saved_regs *uregs;
  u64 stack_size;
};
void perf_sample_prepare(struct perf_sample_layout *l, struct perf_sample_info *info, struct perf_event *event,
                         struct saved_regs *regs);
void perf_sample_write(struct perf_output_cursor *c, struct perf_sample_layout *l, struct perf_sample_info *info,
                       struct perf_event *event);
void perf_output_forward(struct perf_event *event, void *data, struct saved_regs *regs);
void perf_output_backward(struct perf_event *event, void *data, struct saved_regs *regs);
void perf_throttle_record(struct perf_event *event, bool unthrottle);
// The event's read values (the layout of its read_layout) and their size.
unsigned int perf_read_values_size(struct perf_event *event);
void perf_output_read_values(struct perf_output_cursor *c, struct perf_event *event);
void perf_lost_samples_record(struct perf_event *event, u64 lost);
// The identity trailer of a non-sample record.
void perf_identity_fill(struct perf_sample_info *info, struct perf_event *event);
// The process and thread ids of a task as the event's pid namespace sees
// them (its parent's for an inherited event): 0 where it is not seen, -1
// for a task that is gone.
u32 perf_event_pid(struct perf_event *event, struct task_struct *task);
u32 perf_event_tid(struct perf_event *event, struct task_struct *task);
void perf_identity_write(struct perf_output_cursor *c, struct perf_sample_info *info, struct perf_event *event);
int perf_max_samples_per_tick(void);
// The limiter: the PMU interrupt handler reports how long it took.
extern int sysctl_perf_cpu_time_max_percent;
extern u64 perf_sample_allowed_ns, perf_sample_period_ns;
void perf_sample_duration_report(u64 ns);
void perf_sample_limits_update(void);
// The event's enabled and running times as of now (folded children included).
void perf_event_times_now(struct perf_event *event, u64 *enabled, u64 *running);

// ---- the AUX area (aux.cpp) ----
// For PMU drivers: open the AUX area of the event's ring (its parent's for
// an inherited event); the driver's view, or none.
void *perf_aux_output_begin(struct perf_output_cursor *c, struct perf_event *event);
void perf_aux_output_end(struct perf_output_cursor *c, unsigned long size);
int perf_aux_output_skip(struct perf_output_cursor *c, unsigned long size);
void perf_aux_output_flag(struct perf_output_cursor *c, u64 flags);
void *perf_get_aux(struct perf_output_cursor *c);
// Copies the AUX range [from, to) (from == to: the whole area) into a record being written.
long perf_aux_copy_range(struct perf_output_cursor *aux, struct perf_output_cursor *out, unsigned long from,
                         unsigned long to);
// The mapping of the AUX area (a page offset > 0) and its last unmapping.
int perf_aux_mmap(struct perf_event *event, struct vm_area_struct *area);
void perf_aux_unmapped(struct perf_event *event, struct perf_ring *ring, struct mm_struct *mm);
void perf_aux_put(struct perf_ring *ring);
void *perf_aux_page(struct perf_ring *ring, unsigned long file_index);
// The leader becomes the event's AUX partner (open, inheritance): false when the rules refuse it.
bool perf_aux_partner_take(struct perf_event *event, struct perf_event *leader);
// The event leaves its group: partnerships with it go (its context locked).
void perf_aux_partner_drop(struct perf_event *event);
// A sample's AUX bytes: the size prepared and the copy.
u64 perf_aux_sample_size(struct perf_event *event, u64 size);
void perf_aux_sample_output(struct perf_event *event, struct perf_output_cursor *c, u64 size);

// ---- side-band records (events.cpp) ----
void perf_side_band_account(struct perf_event *event, bool add);
void perf_record_exit(struct task_struct *task, struct perf_ctx *task_ctx);
void perf_record_aux(struct perf_event *event, u64 offset, u64 size, u64 flags);
// An exiting task's copy of an event with inherit_counts: its values into the source event's ring.
void perf_record_read(struct perf_event *event, struct task_struct *task);
// A task switch: out of `task` (to `other`) or into it (from `other`).
void perf_record_switch(struct task_struct *task, struct task_struct *other, bool out);
extern atomic_t perf_sb_switch_users;
// Task switches call the core for this event: task events, switch
// listeners, branch stacks and events whose PMU keeps per-task data.
static inline bool perf_event_gates_switches(const struct perf_event *e) {
  return !e->parent && (e->task || (e->attr.flags & perf_attr_want_switch) ||
                        (e->attr.sample_kinds & perf_sample_with_branch_stack) ||
                        (e->attach_flags & PERF_ATTACH_TASK_DATA));
}
void perf_record_itrace_start(struct perf_event *event);
void perf_itrace_mark_started(struct perf_event *event);

// Whether a ring or AUX mapping of `extra` pages may be charged; *pinned:
// the pages beyond the per-user allowance, charged to the address space.
bool perf_mmap_charge_allowed(struct vm_area_struct *area, unsigned long extra, unsigned long *pinned);
