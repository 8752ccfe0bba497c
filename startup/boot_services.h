// The set-up routines and services the start-up sequence calls, by owner.
// Owners that have no header of their own yet are declared here; each moves
// its declarations into its own header when it is built.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/file.h"
#include "nolvo/sched.h"

struct path;
struct file;
struct pid;
// Tasks (process creation, pids, signals).
void task_stack_end_mark(unsigned long *stack_lowest_word);
void pid_setup(void);
void fork_setup(void);
void proc_caches_setup(void);
void signals_setup(void);
#define PIDTYPE_PID 0
struct pid *get_task_pid(struct task_struct *task, int type);

// Scheduler, idle loop, scheduler clock.
void scheduler_init(void);
void sched_clock_setup(void);
void schedule_once_preempt_off(void);
void __noreturn idle_loop_enter(int hotplug_state);
void fair_granularity_init(void);

// Deferred execution.
void softirq_setup(void);
void workqueue_setup_early(void);
void workqueue_setup_late(void);

// RCU.
void rcu_setup(void);
void rcu_scheduler_starting(void);
void rcu_tasks_thread_start(void);
void rcu_barrier(void);

// Credentials, namespaces, control groups, performance events.
void cred_setup(void);
void uts_ns_setup(void);
void cgroup_setup_early(void);
void cgroup_setup(void);
void perf_events_setup(void);

// Interrupts and time.
void irq_setup_early(void);
void irq_proc_init(void);
void tick_setup(void);
void timer_wheel_setup(void);
void hrtimer_prepare(void);
void timekeeping_setup(void);
s64 ktime_get(void);

// Kernel log and consoles.
void log_buf_enlarge(bool early);
void console_init_table_run(void);

// CPU hot-plug states and processor masks.
#define CPUHP_ONLINE 219
void cpu_online_mark(unsigned int cpu, bool online);
void cpu_active_mark(unsigned int cpu, bool active);
void cpu_present_mark(unsigned int cpu, bool present);
void cpu_possible_mark(unsigned int cpu, bool possible);
void cpuhp_boot_state_set(int state);
unsigned long cpu_online_word(void);
unsigned long cpu_possible_word(void);
unsigned long cpu_present_word(void);

// User-mode helpers, delay loop.
void helper_set_disable_depth(int depth);
void calibrate_delay_loop(void);

// Support library.
void radix_tree_cache_setup(void);

// Memory.
void page_address_hash_setup(void);
void percpu_areas_setup(void);
void zonelists_build(void);
void page_alloc_cpuhp_setup(void);
void boot_memory_release(void);
void slab_start_up(void);
void vmalloc_setup(void);
void per_cpu_pagesets_setup(void);
void anon_vma_setup(void);
void page_alloc_late_setup(void);
void mm_internals_setup(void);
void *early_alloc(size_t size, size_t align);
extern bool init_on_alloc;
extern bool init_on_free;
extern unsigned long min_low_pfn;
extern unsigned int gfp_allowed_mask;
void page_cache_wait_setup(void);

// Filesystems.
void vfs_caches_setup_early(void);
void vfs_caches_setup(void);
void buffer_head_cache_setup(void);
void seq_file_setup(void);
int nsfs_setup(void);
void proc_root_setup(void);
#define LOOKUP_FOLLOW 0x0001
#define MAY_ACCESS 0x10
struct file *filp_open(const char *path, int flags, unsigned short mode);
int kern_path(const char *name, unsigned int flags, struct path *path);
int path_permission(const struct path *path, int mask);
void path_put(const struct path *path);
int exec_from_kernel(const char *filename, const char *const *argv, const char *const *envp);
void sysctl_apply_cmdline(void);
void prepare_root(void);
// What the mount machinery's start-up calls: the shared-memory filesystem
// and the root filesystem type.
void shmem_init(void);
void init_rootfs(void);
// Whether the initial root should be tmpfs: no "root=" and no "rootfstype="
// or one naming tmpfs.
bool root_wants_tmpfs(void);

// Devices, consoles, random pool, keys, ACPI.
void driver_core_setup(void);
struct line_discipline_ops;
extern struct line_discipline_ops n_tty_ops;
int tty_register_ldisc(int disc, struct line_discipline_ops *new_ldisc);

void key_cache_setup(void);
void acpi_early_setup(void);
void acpi_subsystem_init(void);

// The x86 platform.
void setup_architecture(char **command_line);
void x86_irq_setup(void);
void x86_time_setup(void);
extern void (*x86_late_time_hook)(void);
void boot_stack_canary_setup(void);
void text_poke_area_init(void);
void cpu_bugs_check(void);
void x86_post_acpi_check(void);
void local_timer_late_setup(void);
void release_init_memory(void);
void x86_protect_kernel_text(void);
