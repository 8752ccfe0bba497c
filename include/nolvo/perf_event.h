// Performance events: the attribute record of the event-open call (a user
// ABI), the command numbers of the event file, and what the rest of the
// kernel calls in the core.
#pragma once
#include "nolvo/types.h"

struct task_struct;
struct saved_regs;
struct perf_event;
struct file;

// ---- the attribute record -------------------------------------------------------------------

struct perf_open_attr {
  u32 type;
  u32 size;
  u64 config;
  u64 sample_interval;  // period, or frequency in Hz with use_frequency
  u64 sample_kinds;
  u64 read_layout;
  u64 flags;            // perf_attr_* bits
  u32 wakeup_threshold;
  u32 bp_kind;
  u64 config1;
  u64 config2;
  u64 branch_filter;
  u64 user_regs_mask;
  u32 user_stack_bytes;
  s32 clock_id;
  u64 intr_regs_mask;
  u32 aux_wakeup_bytes;
  u16 max_callchain_depth;
  u16 reserved_110;
  u32 aux_sample_bytes;
  u32 reserved_116;
};
static_assert(sizeof(struct perf_open_attr) == 120);
static_assert(__builtin_offsetof(struct perf_open_attr, flags) == 40);
static_assert(__builtin_offsetof(struct perf_open_attr, config1) == 56);
static_assert(__builtin_offsetof(struct perf_open_attr, user_stack_bytes) == 88);
static_assert(__builtin_offsetof(struct perf_open_attr, intr_regs_mask) == 96);
static_assert(__builtin_offsetof(struct perf_open_attr, max_callchain_depth) == 108);
static_assert(__builtin_offsetof(struct perf_open_attr, aux_sample_bytes) == 112);

#define PERF_ATTR_SIZE_VER0 64u
#define PERF_ATTR_SIZE_CURRENT 120u

// Type numbers.
enum : u32 {
  PERF_TYPE_HARDWARE = 0,
  PERF_TYPE_SOFTWARE = 1,
  PERF_TYPE_HW_CACHE = 3,
  PERF_TYPE_RAW = 4,
  PERF_TYPE_BREAKPOINT = 5,
  PERF_TYPE_DYNAMIC_FIRST = 6,
};

// Flag bits of the attribute record (offset 40).
enum : u64 {
  perf_attr_start_disabled = 1ull << 0,
  perf_attr_inherit_children = 1ull << 1,
  perf_attr_pinned = 1ull << 2,
  perf_attr_exclusive = 1ull << 3,
  perf_attr_skip_user = 1ull << 4,
  perf_attr_skip_kernel = 1ull << 5,
  perf_attr_skip_hypervisor = 1ull << 6,
  perf_attr_skip_idle = 1ull << 7,
  perf_attr_want_mmap = 1ull << 8,
  perf_attr_want_comm = 1ull << 9,
  perf_attr_use_frequency = 1ull << 10,
  perf_attr_inherit_counts = 1ull << 11,
  perf_attr_enable_at_exec = 1ull << 12,
  perf_attr_want_task = 1ull << 13,
  perf_attr_wakeup_by_bytes = 1ull << 14,
  perf_attr_precision_mask = 3ull << 15,  // requested skid level 0-3
  perf_attr_want_mmap_data = 1ull << 17,
  perf_attr_id_on_all_records = 1ull << 18,
  perf_attr_skip_host = 1ull << 19,
  perf_attr_skip_guest = 1ull << 20,
  perf_attr_skip_kernel_chain = 1ull << 21,
  perf_attr_skip_user_chain = 1ull << 22,
  perf_attr_want_mmap2 = 1ull << 23,
  perf_attr_want_exec_comm = 1ull << 24,
  perf_attr_use_clock_id = 1ull << 25,
  perf_attr_want_switch = 1ull << 26,
  perf_attr_write_backward = 1ull << 27,
  perf_attr_want_namespaces = 1ull << 28,
  perf_attr_want_ksymbol = 1ull << 29,
  perf_attr_want_bpf_event = 1ull << 30,
  perf_attr_aux_output = 1ull << 31,
  perf_attr_want_cgroup = 1ull << 32,
  perf_attr_want_text_poke = 1ull << 33,
  perf_attr_reserved_bits = ~0ull << 34,
  perf_attr_skip_any = perf_attr_skip_user | perf_attr_skip_kernel | perf_attr_skip_hypervisor | perf_attr_skip_idle |
                       perf_attr_skip_host | perf_attr_skip_guest,
};

// sample_kinds bits used by the core.
enum : u64 {
  perf_sample_with_ip = 1ull << 0,
  perf_sample_with_tid = 1ull << 1,
  perf_sample_with_time = 1ull << 2,
  perf_sample_with_addr = 1ull << 3,
  perf_sample_with_read = 1ull << 4,
  perf_sample_with_callchain = 1ull << 5,
  perf_sample_with_id = 1ull << 6,
  perf_sample_with_cpu = 1ull << 7,
  perf_sample_with_period = 1ull << 8,
  perf_sample_with_stream_id = 1ull << 9,
  perf_sample_with_raw = 1ull << 10,
  perf_sample_with_branch_stack = 1ull << 11,
  perf_sample_with_user_regs = 1ull << 12,
  perf_sample_with_user_stack = 1ull << 13,
  perf_sample_with_weight = 1ull << 14,
  perf_sample_with_data_source = 1ull << 15,
  perf_sample_with_identifier = 1ull << 16,
  perf_sample_with_transaction = 1ull << 17,
  perf_sample_with_intr_regs = 1ull << 18,
  perf_sample_with_phys_addr = 1ull << 19,
  perf_sample_with_aux = 1ull << 20,
  perf_sample_with_cgroup = 1ull << 21,
  perf_sample_invalid_bits = ~0ull << 22,
  // Internal: the driver collects the call chain in its interrupt and hands
  // it to the sample; the core does not collect it again.
  perf_sample_early_callchain = 1ull << 63,
};

// read_layout bits.
enum : u64 {
  perf_read_time_enabled = 1u << 0,
  perf_read_time_running = 1u << 1,
  perf_read_event_id = 1u << 2,
  perf_read_as_group = 1u << 3,
  perf_read_invalid_bits = ~0ull << 4,
};

// Open-call flags.
enum : unsigned long {
  perf_open_no_group = 1,
  perf_open_output_to_group_fd = 2,
  perf_open_pid_is_cgroup = 4,
  perf_open_close_on_exec = 8,
};

// Software event ids (config of type-1 events).
enum : u32 {
  PERF_COUNT_SW_CPU_CLOCK = 0,
  PERF_COUNT_SW_TASK_CLOCK = 1,
  PERF_COUNT_SW_PAGE_FAULTS = 2,
  PERF_COUNT_SW_CONTEXT_SWITCHES = 3,
  PERF_COUNT_SW_CPU_MIGRATIONS = 4,
  PERF_COUNT_SW_PAGE_FAULTS_MIN = 5,
  PERF_COUNT_SW_PAGE_FAULTS_MAJ = 6,
  PERF_COUNT_SW_MAX = 11,
};

// Commands of the event file.
enum : unsigned int {
  perf_cmd_enable = 0x2400,
  perf_cmd_disable = 0x2401,
  perf_cmd_refresh = 0x2402,
  perf_cmd_reset = 0x2403,
  perf_cmd_period = 0x40082404,
  perf_cmd_set_output = 0x2405,
  perf_cmd_set_filter = 0x40042406,
  perf_cmd_id = 0x80042407,
  perf_cmd_set_bpf = 0x40042408,
  perf_cmd_pause_output = 0x40042409,
  perf_cmd_query_bpf = 0xc004240a,
  perf_cmd_modify_attributes = 0x4004240b,
};
#define PERF_IOC_FLAG_GROUP 1u

// ---- settings -------------------------------------------------------------------------------

extern int sysctl_perf_event_paranoid;
extern int sysctl_perf_event_max_stack;
extern int sysctl_perf_event_max_sample_rate;
extern int sysctl_perf_event_max_contexts_per_stack;

// ---- call chains ----------------------------------------------------------------------------

// Context markers inside a chain: kernel frames follow, user frames follow.
constexpr u64 PERF_CONTEXT_KERNEL = (u64)-128;
constexpr u64 PERF_CONTEXT_USER = (u64)-512;

// A chain: the count, then the values (markers and return addresses).
struct perf_callchain_entry {
  u64 nr;
  u64 ip[];
};
static_assert(sizeof(struct perf_callchain_entry) == 8);

// One collection: what the walkers push into.
struct perf_chain_state {
  struct perf_callchain_entry *entry;
  u32 limit;       // addresses allowed
  u32 room;        // values (markers and addresses) allowed
  u32 stored;      // addresses stored
  u32 markers;     // markers stored
  bool markers_exhausted;
};

struct saved_regs;
int perf_callchain_buffers_get(int depth);
void perf_callchain_buffers_put(void);
// The chain of the registers' context, or null (recursion, no buffers).
// `room` caps the values stored (markers included).
struct perf_callchain_entry *perf_collect_callchain(struct saved_regs *regs, u32 initial, bool kernel, bool user,
                                                    u32 limit, bool crosstask, bool add_markers,
                                                    u32 room = 0xffffffffu);
int perf_chain_push(struct perf_chain_state *state, u64 address);
int perf_chain_push_marker(struct perf_chain_state *state, u64 marker);
// The architecture's walkers.
void perf_callchain_kernel(struct perf_chain_state *state, struct saved_regs *regs);
void perf_callchain_user(struct perf_chain_state *state, struct saved_regs *regs);

// ---- what the rest of the kernel calls ------------------------------------------------------

// Software-event switches: any event of that id exists.
extern int perf_sw_event_users[PERF_COUNT_SW_MAX];
// Task switches call the core while task events exist.
extern int perf_sched_gate;

void perf_sw_event_dispatch(u32 id, u64 count, struct saved_regs *regs, u64 addr);
void perf_sw_event_guarded(u32 id, u64 count, struct saved_regs *regs, u64 addr);
// A reporting site: nothing is paid while no event of the id exists.
static inline void perf_sw_event(u32 id, u64 count, struct saved_regs *regs, u64 addr) {
  if (__atomic_load_n(&perf_sw_event_users[id], __ATOMIC_RELAXED)) perf_sw_event_guarded(id, count, regs, addr);
}

void perf_task_switch_out(struct task_struct *prev, struct task_struct *next);
void perf_task_switch_in(struct task_struct *prev, struct task_struct *next);
void perf_tick(void);

// The current task executed a new image.
void perf_exec_hook(void);
// The task's command name changed (exec: by an exec).
void perf_record_comm(struct task_struct *task, bool exec);
// Kernel text at `address` changed from the old bytes to the new ones.
void perf_record_text_poke(const void *address, const void *old_bytes, u16 old_len, const void *new_bytes,
                           u16 new_len);
// A new task was created (the fork record, then its namespaces).
void perf_record_fork(struct task_struct *task);
// The task's namespaces (at fork and after a change).
void perf_record_task_namespaces(struct task_struct *task);
// A kernel symbol of generated code appeared or went: kinds 1 (BPF program) and 2 (out-of-line code).
enum : u16 { PERF_RECORD_KSYMBOL_TYPE_BPF = 1, PERF_RECORD_KSYMBOL_TYPE_OOL = 2 };
void perf_event_ksymbol(u16 kind, u64 address, u32 length, bool unregister, const char *name);
// A BPF program was loaded (kind 1) or unloaded (kind 2).
struct bpf_prog;
enum : u16 { PERF_BPF_EVENT_PROG_LOAD = 1, PERF_BPF_EVENT_PROG_UNLOAD = 2 };
void perf_record_bpf_prog_event(struct bpf_prog *prog, u16 kind, u16 flags);
// Drops the task's ownership of the events it created and its per-task events.
void perf_task_events_detach(struct task_struct *task);
// Fork: the child's copies of the inheritable events; 0 or an error.
int perf_task_init(struct task_struct *child);
// A fork that failed after perf_task_init.
void perf_task_free(struct task_struct *child);
// The task record is finally released.
void perf_task_delayed_put(struct task_struct *task);
// Process controls 31 and 32.
int perf_task_events_disable(void);
int perf_task_events_enable(void);

// Kernel counters.
typedef void (*perf_overflow_handler_t)(struct perf_event *event, void *data, struct saved_regs *regs);
struct perf_event *perf_event_create_kernel_counter(struct perf_open_attr *attr, int cpu, struct task_struct *task,
                                                    perf_overflow_handler_t handler, void *context);
int perf_event_release_kernel(struct perf_event *event);
u64 perf_event_read_value(struct perf_event *event, u64 *enabled, u64 *running);
int perf_event_read_here(struct perf_event *event, u64 *value, u64 *enabled, u64 *running);
struct file *perf_event_file_from_fd(int fd);
struct perf_event *perf_event_from_file(struct file *file);
const struct perf_open_attr *perf_event_attr_of(struct perf_event *event);
void perf_event_enable(struct perf_event *event);
void perf_event_disable(struct perf_event *event);
